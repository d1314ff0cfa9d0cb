"""The bus service with its web page on the example bus, and Debian's
chromium driven headless by Playwright, for the page's tests and benchmark.

Playwright is told to use the system's browser (CHROMIUM); it never
downloads one of its own."""

import contextlib
import os
import shutil
from pathlib import Path

from pyvelk_emulator import Bus
from service_process import start_service

REPO = Path(__file__).resolve().parents[2]
EXAMPLE_BUS = REPO / "examples" / "bus.toml"
CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
TOKEN = "a-token-for-the-page-tests"

# Polled fast, so that a change on the bus reaches the page within a test's patience.
CONFIG = """\
[service]
history = 200

[[value]]
name = "temperature"
address = 0x05
command = 0x10
kind = "word"
interval = 0.05
scale = 0.1
unit = "°C"

[[value]]
name = "setpoint"
address = 0x07
command = 0x20
kind = "word"
interval = 0.2

[[value]]
name = "label"
address = 0x05
command = 0x12
kind = "data"
interval = 0.5
"""


@contextlib.contextmanager
def bus_and_service(folder: Path, token: str | None = None, config: str = CONFIG):
    """The example bus (its Bus object) and a service on it listening on loopback TCP."""
    config_file = folder / "service.toml"
    config_file.write_text(config, encoding="utf-8")
    arguments = [folder / "bus", "--config", config_file, "--listen", "127.0.0.1:0",
                 "--socket", folder / "service.sock"]
    if token is not None:
        token_file = folder / "token"
        token_file.write_text(token + "\n")
        token_file.chmod(0o600)
        arguments += ["--token-file", token_file]
    with Bus.from_toml(str(EXAMPLE_BUS), link=str(folder / "bus")) as bus:
        service = start_service(arguments, folder / "service.out")
        try:
            yield bus, service
        finally:
            service.stop()


# What a sanitized run preloads into this interpreter is for the module
# under test, not for the browser or Playwright's driver.
_NOT_FOR_THE_BROWSER = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONMALLOC")


@contextlib.contextmanager
def headless_chromium(executable: str = CHROMIUM, args=()):
    from playwright.sync_api import sync_playwright

    with contextlib.ExitStack() as stack:
        kept = {name: os.environ.pop(name) for name in _NOT_FOR_THE_BROWSER if name in os.environ}
        try:
            playwright = stack.enter_context(sync_playwright())
            # No sandbox: the tests may run as root, where chromium refuses it.
            browser = playwright.chromium.launch(executable_path=executable, headless=True,
                                                 args=["--no-sandbox", "--disable-dev-shm-usage", *args])
        finally:
            os.environ.update(kept)
        stack.callback(browser.close)
        yield browser
