"""The line's queue when a slot on the line frees: the exchanges already
waiting go first, and one that comes in just then queues behind them."""

import asyncio
import os
import select
import signal

import pytest

pytest.importorskip("uvicorn", reason="the bus service needs the 'service' extra")

from test_service import EXAMPLE_BUS, STATE_TIMEOUT_S  # noqa: E402

async def until(condition):
    async with asyncio.timeout(STATE_TIMEOUT_S):
        while not condition():
            await asyncio.sleep(0.001)


def test_a_request_arriving_as_a_slot_frees_does_not_overtake_the_waiting_ones(tmp_path):
    """The line process is held still with as many exchanges of one client
    handed to it as it takes and one more waiting. Once an answer is back in
    its pipe, another
    client's request comes in in the same turn of the loop as that answer is
    taken in, before the line hands on the waiting one: it runs after it."""
    from pyvelk_emulator import Bus
    from pyvelk_service.core import LINE_DEPTH, Service

    commands = [0x40 + number for number in range(LINE_DEPTH + 1)]
    late = commands[-1] + 1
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
                             for command in commands]
                    await until(lambda: service.queue_length() == 1)
                finally:
                    os.kill(line.process.pid, signal.SIGCONT)
                # Held here, the loop takes in nothing: the answer waits in the pipe.
                assert select.select([line.connection], [], [], STATE_TIMEOUT_S)[0]
                # This task goes on first in the next turn, before the answer's
                # reader; the request it starts is the first thing of the turn after.
                await asyncio.sleep(0)
                second = asyncio.create_task(service.exchange("askByte", 5, late, client="second"))
                await asyncio.gather(*first, second, return_exceptions=True)
                await until(lambda: service.queue_length() == 0)
            finally:
                await service.stop()

        asyncio.run(asyncio.wait_for(scenario(), 2 * STATE_TIMEOUT_S))
    ran = [(entry.client, entry.request) for entry in service.log]
    assert ran == [("first", f"05{command:02x}") for command in commands] + [("second", f"05{late:02x}")]


# A full queue of four, then one more from a client: who loses a place.
# (waiting before, the newcomer's client, the one shed or None when the
# newcomer is refused, the order they are then taken in)
FULL_QUEUE = [
    ("aabb", "c", "a", "abcb"),        # a newcomer displaces the last of a greediest client
    ("aaab", "b", "a", "abab"),        # so does one with fewer waiting than the greediest
    ("aabb", "a", None, "abab"),       # one that would become the greediest is refused
    ("aaaa", "a", None, "aaaa"),
]


@pytest.mark.parametrize("waiting, newcomer, shed, taken", FULL_QUEUE)
def test_a_full_queue_makes_room_at_the_greediest_clients_expense(waiting, newcomer, shed, taken):
    from pyvelk_service.core import FairQueue, Overloaded, _Job

    async def scenario():
        loop = asyncio.get_running_loop()
        queue = FairQueue(len(waiting))
        jobs = [_Job("askByte", (5, 0x10), client, loop.create_future()) for client in waiting]
        for job in jobs:
            queue.put(job)
        late = _Job("askByte", (5, 0x10), newcomer, loop.create_future())
        try:
            queue.put(late)
        except Overloaded:
            refused = True
        else:
            refused = False
        lost = [job.client for job in jobs if job.future.done() and isinstance(job.future.exception(), Overloaded)]
        order = []
        while queue.length:
            order.append(queue.take().client)
        return refused, lost, order

    refused, lost, order = asyncio.run(scenario())
    assert refused == (shed is None)
    assert lost == ([] if shed is None else [shed])
    assert "".join(order) == taken
