"""The floor under any service built on this web stack: a bare WebSocket
endpoint under uvicorn and Starlette, on a Unix socket, that answers each
request of the service's client at once, with no exchange and no queue.

    with echo_server(directory, {5: 0x1234}) as url:
        with pyvelk_service.connect(url) as bus:
            bus.askWord(5, 0x10)        # 0x1234, the echo's answer for address 5

What a round trip costs here is what the service cannot go below, however
its own work is done; the benchmarks print it beside the service's figures.
"""

import contextlib
import json
import os
import subprocess
import sys
import time

_SERVER = """
import json, sys
import uvicorn
from starlette.applications import Starlette
from starlette.routing import WebSocketRoute
from starlette.websockets import WebSocketDisconnect

ANSWERS = {int(address): value for address, value in json.loads(sys.argv[2]).items()}

async def channel(websocket):
    await websocket.accept()
    try:
        while True:
            request = json.loads(await websocket.receive_text())
            await websocket.send_text(json.dumps({"id": request["id"], "result": ANSWERS[request["address"]]}))
    except WebSocketDisconnect:
        pass

app = Starlette(routes=[WebSocketRoute("/v1/ws", channel)])
uvicorn.run(app, uds=sys.argv[1], log_level="warning", ws_per_message_deflate=False)
"""


@contextlib.contextmanager
def echo_server(directory: str, answers: dict[int, int]):
    """Serves, until the block ends, `answers[address]` to any request."""
    socket_path = os.path.join(directory, "echo.sock")
    process = subprocess.Popen([sys.executable, "-c", _SERVER, socket_path, json.dumps(answers)])
    try:
        deadline = time.monotonic() + 30
        while not os.path.exists(socket_path):
            if process.poll() is not None or time.monotonic() > deadline:
                raise SystemExit("the echo server did not start")
            time.sleep(0.01)
        yield f"unix:{socket_path}"
    finally:
        process.terminate()
        process.wait(timeout=10)
