"""The line's queue when a slot on the line frees: the exchanges already
waiting go first, and one that comes in just then queues behind them."""

import asyncio
import os
import select
import signal

import pytest

pytest.importorskip("uvicorn", reason="the bus service needs the 'service' extra")

from test_service import EXAMPLE_BUS, STATE_TIMEOUT_S  # noqa: E402

LINE_DEPTH = 2          # the exchange on the line and the next, in the line process's pipe


async def until(condition):
    async with asyncio.timeout(STATE_TIMEOUT_S):
        while not condition():
            await asyncio.sleep(0.001)


def test_a_request_arriving_as_a_slot_frees_does_not_overtake_the_waiting_ones(tmp_path):
    """The line process is held still with two exchanges of one client handed
    to it and a third waiting. Once an answer is back in the pipe, another
    client's request comes in in the same turn of the loop as that answer is
    taken in, before the line hands on the waiting one: it runs after it."""
    from pyvelk_emulator import Bus
    from pyvelk_service.core import Service

    link = str(tmp_path / "bus")
    with Bus.from_toml(str(EXAMPLE_BUS), link=link):
        service = Service(link, 115)
        service.open()
        line = service.device.line

        async def scenario():
            await service.start()
            try:
                os.kill(line.process.pid, signal.SIGSTOP)
                try:
                    first = [asyncio.create_task(service.exchange("askByte", 5, command, client="first"))
                             for command in (0x40, 0x41, 0x42)]
                    await until(lambda: service.queue_length() == len(first) - LINE_DEPTH)
                finally:
                    os.kill(line.process.pid, signal.SIGCONT)
                # Held here, the loop takes in nothing: the answer waits in the pipe.
                assert select.select([line.connection], [], [], STATE_TIMEOUT_S)[0]
                # This task goes on first in the next turn, before the answer's
                # reader; the request it starts is the first thing of the turn after.
                await asyncio.sleep(0)
                second = asyncio.create_task(service.exchange("askByte", 5, 0x43, client="second"))
                await asyncio.gather(*first, second, return_exceptions=True)
                await until(lambda: service.queue_length() == 0)
            finally:
                await service.stop()

        asyncio.run(asyncio.wait_for(scenario(), 2 * STATE_TIMEOUT_S))
    ran = [(entry.client, entry.request) for entry in service.log]
    assert ran == [("first", "0540"), ("first", "0541"), ("first", "0542"), ("second", "0543")]
