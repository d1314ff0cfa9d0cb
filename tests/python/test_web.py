"""The service's web page in a real browser (Debian's chromium, headless)
against the service on the emulator: the bus map after a scan, live values
and their charts, the ask and send form, the exchange log, the token, and
what the page loads. Screenshots at phone and desktop width go to
build/web-screenshots/ (or $PYVELK_SCREENSHOTS)."""

import json
import os
import re
import time
from pathlib import Path

import pytest

pytest.importorskip("uvicorn", reason="the bus service needs the 'service' extra")
pytest.importorskip("playwright", reason="the web page's tests need the 'test' extra")

import httpx
import websockets.sync.client

from pyvelk_emulator import Bus, Fault
from emulator_process import start_emulator
from service_process import start_service
from web_session import (CHROMIUM, CONFIG, EXAMPLE_BUS, REPO, TOKEN, bus_and_service,
                         headless_chromium)

# Only stops a broken test from hanging; every wait ends on what the page shows.
PAGE_TIMEOUT_MS = 15_000
SCREENSHOTS = Path(os.environ.get("PYVELK_SCREENSHOTS", REPO / "build" / "web-screenshots"))


@pytest.fixture(scope="module")
def browser():
    assert os.access(CHROMIUM, os.X_OK), f"no chromium at {CHROMIUM}: scripts/test.sh installs it"
    with headless_chromium() as running:
        yield running


@pytest.fixture(scope="module")
def bus_service(tmp_path_factory):
    """One bus and one service (without a token) for the module's tests."""
    with bus_and_service(tmp_path_factory.mktemp("web")) as running:
        yield running


@pytest.fixture
def bus(bus_service):
    bus, _ = bus_service
    bus.clear_faults(0x05)
    bus.set_state(0x05, temperature=215)
    return bus


@pytest.fixture
def url(bus_service):
    _, service = bus_service
    [url] = service.tcp_urls
    return url


@pytest.fixture
def page(browser, url, bus):
    """The page, loaded and live; console errors fail the test."""
    context = browser.new_context(viewport={"width": 1280, "height": 900})
    opened = context.new_page()
    opened.set_default_timeout(PAGE_TIMEOUT_MS)
    errors = []
    opened.on("pageerror", lambda error: errors.append(str(error)))
    opened.goto(url + "/")
    opened.locator("#connection").filter(has_text="live").wait_for()
    yield opened
    context.close()
    assert errors == []


def dsc_count(failures_text):
    """The DSC count in a value's "Failures: ..." line."""
    found = re.search(r"DSC (\d+)", failures_text)
    return int(found.group(1)) if found else 0


def reading(page, name):
    return page.locator(f"#value-{name}-reading")


def test_the_bus_map_lists_the_modules_a_scan_finds(page):
    page.fill("#scan-first", "0x00")
    page.fill("#scan-last", "0x10")
    page.click("#scan-start")
    page.locator("#scan-status").filter(has_text="scan done").wait_for()
    assert page.inner_text("#scan-status").startswith("scan done: 4 modules found in 17 addresses (0x00 to 0x10)")
    assert "Any answer, even a signal such as ACN, means a module is there" in page.inner_text("#scan-note")
    rows = page.locator("#map-table tbody tr")
    addresses = [int(address) for address in rows.evaluate_all("rows => rows.map(r => r.dataset.address)")]
    assert addresses == [0x05, 0x07, 0x09, 0x0B]
    pump = page.locator('#map-table tr[data-address="9"]').inner_text()
    assert "a module answered ACW (Command can't be executed now)" in pump
    thermometer = page.locator('#map-table tr[data-address="5"]').inner_text()
    assert "a module answered ACN (This command does not exist)" in thermometer
    assert "temperature = 21.5 °C" in thermometer
    assert page.evaluate("getComputedStyle(document.querySelector('#scan-progress')).display") != "none"
    assert page.get_attribute("#scan-progress", "value") == "17"


def test_a_scan_can_be_cancelled_from_the_page(page):
    page.fill("#scan-first", "0x00")
    page.fill("#scan-last", "0xff")
    page.click("#scan-start")
    page.wait_for_function("() => Number(document.getElementById('scan-progress').value) > 0")
    assert "scanning" in page.inner_text("#scan-status")
    assert page.is_enabled("#scan-cancel") and not page.is_enabled("#scan-start")
    page.click("#scan-cancel")
    page.locator("#scan-status").filter(has_text="scan cancelled").wait_for()
    scanned = int(re.search(r"after (\d+) of 256", page.inner_text("#scan-status")).group(1))
    assert 0 < scanned < 256
    assert page.is_enabled("#scan-start")


def test_a_polled_value_follows_the_bus_without_a_reload(page, bus):
    reading(page, "temperature").filter(has_text="21.5 °C").wait_for()
    page.evaluate("window.notReloaded = true")
    bus.set_state(0x05, temperature=250)
    reading(page, "temperature").filter(has_text="25 °C").wait_for()
    assert page.evaluate("window.notReloaded") is True
    points = page.evaluate("Chart.getChart('value-temperature-chart').data.datasets[0].data.map(p => p.y)")
    assert points[-1] == 25 and 21.5 in points


def test_a_failed_poll_is_a_gap_and_a_mark_and_counts(page, bus):
    failures = page.locator("#value-temperature-failures")
    page.locator("#value-temperature-outcome").filter(has_text="read at").wait_for()
    before = dsc_count(failures.inner_text())
    bus.set_faults(0x05, [Fault("silence", command=0x10)])
    page.locator("#value-temperature-outcome").filter(has_text="poll failed").wait_for()
    page.wait_for_function(f"""() => {{
        const text = document.getElementById('value-temperature-failures').textContent;
        const count = text.match(/DSC (\\d+)/);
        return count && Number(count[1]) >= {before + 2};
    }}""")
    assert "DSC (Module doesn't respond)" in page.inner_text("#value-temperature-outcome")
    bus.clear_faults(0x05)
    page.locator("#value-temperature-outcome").filter(has_text="read at").wait_for()
    # Drawn now rather than at the page's next turn, so that what is drawn is what is read.
    chart = page.evaluate("""() => {
        const chart = Chart.getChart('value-temperature-chart');
        chart.update('none');
        const line = chart.data.datasets[0];
        return {ys: line.data.map(p => p.y), spanGaps: line.spanGaps,
                skipped: chart.getDatasetMeta(0).data.filter(point => point.skip).length,
                xs: line.data.map(p => p.x),
                crosses: chart.data.datasets[1].data.filter(p => p.count)
                    .map(p => ({x: p.x, count: p.count, until: p.until}))}
    }""")
    ys = chart["ys"]
    first_gap = ys.index(None)
    assert 0 < first_gap and any(y is not None for y in ys[first_gap:]), "a gap between two readings"
    assert chart["spanGaps"] is False and chart["skipped"] == ys.count(None)
    # One cross for each run of failed polls, however long, holding its length and end.
    runs = []
    for x, y, before_it in zip(chart["xs"], ys, [0.0] + ys):
        if y is None and before_it is not None:
            runs.append({"x": x, "count": 0, "until": x})
        if y is None:
            runs[-1]["count"] += 1
            runs[-1]["until"] = x
    assert chart["crosses"] == runs
    assert dsc_count(failures.inner_text()) >= before + 2 and max(run["count"] for run in runs) >= 2


@pytest.mark.parametrize("operation, fields, verdict, explanation", [
    ("askWord", {"address": "0x05", "command": "0x10"}, "215", "0xd7"),
    ("askByte", {"address": "0x0f", "command": "1"}, "DSC (Module doesn't respond)",
     "likely causes: no module at that address"),
    ("askByte", {"address": "5", "command": "0x99"}, "ACN (This command does not exist)",
     "check the command id"),
    ("askData", {"address": "5", "command": "0x12"}, '54 48 2d 31 30 30 "TH-100"', "6 bytes"),
    ("askRaw", {"data": "05 10"}, "d7 00", "2 bytes"),
    ("sendSimpleCommand", {"address": "9", "command": "0x30"}, "BUSY", "not carried out"),
    ("sendWordCommand", {"address": "7", "command": "0x21", "argument": "200"}, "DONE", "carried it out"),
    ("sendData", {"address": "7", "data": "48454154"}, "DONE", "carried it out"),
    ("askWord", {"address": "0x100", "command": "0x10"}, "not sent", "less than or equal to 255"),
    ("askRaw", {"data": "abc"}, "not sent", "two digits each"),
])
def test_the_form_shows_the_answer_or_the_signal_and_its_meaning(page, operation, fields, verdict, explanation):
    page.select_option("#ask-operation", operation)
    for field, text in fields.items():
        page.fill(f"#ask-{field}", text)
    hidden = {"address", "command", "argument", "data"} - set(fields)
    assert not any(page.is_visible(f"#ask-{field}") for field in hidden)
    page.click("#ask-submit")
    page.locator("#ask-verdict").filter(has_text=verdict).wait_for()
    assert page.inner_text("#ask-verdict") == verdict
    assert explanation in page.inner_text("#ask-result")


def test_the_log_shows_exchanges_and_filters_by_address(page):
    page.select_option("#ask-operation", "askByte")
    page.fill("#ask-address", "0x0f")
    page.fill("#ask-command", "0x01")
    page.click("#ask-submit")
    page.locator("#ask-verdict").filter(has_text="DSC").wait_for()
    page.fill("#log-address", "0x0f")
    page.click("#log-form button[type=submit]")
    page.locator("#log-note").filter(has_text="with 0x0f").wait_for()
    rows = page.locator("#log-table tbody tr").all_inner_texts()
    assert rows and all("0f 01" in row and "DSC (Module doesn't respond)" in row for row in rows)
    assert re.search(r"\d+\.\d\d ms", rows[0]) and "http:web page" in rows[0]
    page.click("#log-clear")
    page.locator("#log-table tbody tr").filter(has_text="05 10").first.wait_for()


def test_health_shows_the_device_its_rate_of_exchanges_and_the_version(page, url):
    with httpx.Client(base_url=url, timeout=10) as client:
        info = client.get("/v1").json()
    assert page.inner_text("#health-device") == f"{info['device']} at 115 kbit/s"
    assert page.inner_text("#health-state") == "open"
    assert page.inner_text("#health-version") == info["version"]
    page.wait_for_function("() => Number(document.getElementById('health-rate').textContent) > 5")
    assert re.fullmatch(r"\d+", page.inner_text("#health-queue"))


def test_every_file_comes_from_the_service(browser, url, bus):
    context = browser.new_context()
    requested = []
    context.on("request", lambda request: requested.append(request.url))
    opened = context.new_page()
    opened.goto(url + "/")
    opened.locator("#connection").filter(has_text="live").wait_for(timeout=PAGE_TIMEOUT_MS)
    context.close()
    origin = url.replace("http://", "")
    assert requested and all(re.match(rf"(http|ws)://{re.escape(origin)}/", item) for item in requested)
    assert any(item.endswith("/web/static/vendor/chartjs/chart.min.js") for item in requested)


@pytest.mark.parametrize("width, height, name", [(390, 844, "phone"), (1280, 900, "desktop")])
def test_screenshots_at_phone_and_desktop_width(browser, url, bus, width, height, name):
    """A full page with a scan and a failed poll, for a person to look at."""
    context = browser.new_context(viewport={"width": width, "height": height})
    opened = context.new_page()
    opened.set_default_timeout(PAGE_TIMEOUT_MS)
    opened.goto(url + "/")
    opened.locator("#connection").filter(has_text="live").wait_for()
    opened.fill("#scan-last", "0x10")
    opened.click("#scan-start")
    opened.locator("#scan-status").filter(has_text="scan done").wait_for()
    bus.set_faults(0x05, [Fault("silence", command=0x10)])
    opened.locator("#value-temperature-outcome").filter(has_text="poll failed").wait_for()
    bus.clear_faults(0x05)
    opened.locator("#value-temperature-outcome").filter(has_text="read at").wait_for()
    opened.select_option("#ask-operation", "askByte")
    opened.fill("#ask-address", "0x0f")
    opened.fill("#ask-command", "1")
    opened.click("#ask-submit")
    opened.locator("#ask-verdict").filter(has_text="DSC").wait_for()
    # Nothing sticks out sideways at this width.
    assert opened.evaluate("document.documentElement.scrollWidth") <= width
    SCREENSHOTS.mkdir(parents=True, exist_ok=True)
    opened.screenshot(path=str(SCREENSHOTS / f"{name}.png"), full_page=True)
    context.close()


def test_the_page_is_keyboard_reachable(page):
    """Tab reaches every control of the forms, in the page's order."""
    wanted = ["scan-first", "scan-last", "scan-start", "ask-operation", "ask-address", "ask-command",
              "ask-submit", "log-address"]
    reached = []
    for _ in range(60):
        page.keyboard.press("Tab")
        reached.append(page.evaluate("document.activeElement.id"))
    positions = [reached.index(identifier) for identifier in wanted]
    assert positions == sorted(positions)
    page.focus("#ask-address")
    page.fill("#ask-address", "5")
    page.keyboard.press("Enter")
    page.locator("#ask-verdict").filter(has_text="215").wait_for()


def test_the_page_shows_the_device_going_and_coming_back(browser, tmp_path):
    link = tmp_path / "bus"
    config = tmp_path / "service.toml"
    config.write_text(CONFIG)
    emulator, _ = start_emulator(EXAMPLE_BUS, "--link", link)
    service = start_service([link, "--config", config, "--listen", "127.0.0.1:0", "--socket",
                             tmp_path / "s.sock"], tmp_path / "service.out")
    context = browser.new_context()
    try:
        [url] = service.tcp_urls
        opened = context.new_page()
        opened.set_default_timeout(PAGE_TIMEOUT_MS)
        opened.goto(url + "/")
        reading(opened, "temperature").filter(has_text="21.5 °C").wait_for()
        emulator.kill()
        emulator.wait(timeout=10)
        opened.locator("#health-state").filter(has_text="unavailable").wait_for()
        assert opened.inner_text("#health-state").endswith("; retrying every second")
        opened.locator("#value-temperature-outcome").filter(has_text="unavailable: the device is").wait_for()
        emulator, _ = start_emulator(EXAMPLE_BUS, "--link", link)
        opened.locator("#health-state").filter(has_text=re.compile("^open$")).wait_for()
        opened.locator("#value-temperature-outcome").filter(has_text="read at").wait_for()
        assert "unavailable" in opened.inner_text("#value-temperature-failures")
    finally:
        context.close()
        service.stop()
        emulator.kill()
        emulator.wait(timeout=10)


# A counter of seven digits in thousandths: the page must show the decimals
# the scale gives, not round the reading to fewer digits.
COUNTER = """
[[value]]
name = "counter"
address = 0x05
command = 0x11
kind = "long"
interval = 0.05
scale = 0.001
"""


def test_a_scaled_reading_is_shown_with_every_decimal_of_its_scale(browser, tmp_path):
    with bus_and_service(tmp_path, config=CONFIG + COUNTER) as (bus, service):
        bus.set_state(0x05, counter=1_234_567)
        context = browser.new_context()
        try:
            opened = context.new_page()
            opened.set_default_timeout(PAGE_TIMEOUT_MS)
            opened.goto(service.tcp_urls[0] + "/")
            reading(opened, "counter").filter(has_text=re.compile(r"^1234\.5\d\d$")).wait_for()
        finally:
            context.close()


def test_a_wrong_token_is_refused_and_the_right_one_serves(browser, tmp_path):
    with bus_and_service(tmp_path, token=TOKEN) as (_, service):
        [url] = service.tcp_urls
        context = browser.new_context()
        opened = context.new_page()
        opened.set_default_timeout(PAGE_TIMEOUT_MS)
        opened.goto(url + "/")
        opened.locator("#access").wait_for()
        assert opened.inner_text("#connection") == "the service needs its token"
        opened.fill("#token", "not-the-token-at-all")
        opened.click("#token-form button")
        opened.locator("#token-result").filter(has_text="refused").wait_for()
        # The form's exchange is refused too, with what it means.
        opened.click("#ask-submit")
        opened.locator("#ask-verdict").filter(has_text="refused (401)").wait_for()
        with httpx.Client(base_url=url, timeout=10) as client:
            assert client.post("/web/scan", json={}).status_code == 401
            assert client.get("/web/scan").status_code == 401
            assert client.get("/").status_code == 200
        opened.fill("#token", TOKEN)
        opened.click("#token-form button")
        opened.locator("#connection").filter(has_text="live").wait_for()
        assert opened.is_hidden("#access")
        reading(opened, "temperature").filter(has_text="°C").wait_for()
        opened.click("#ask-submit")
        opened.locator("#ask-verdict").filter(has_text="215").wait_for()
        context.close()


def test_the_live_channel_refuses_another_sites_page_and_a_missing_token(tmp_path):
    with bus_and_service(tmp_path, token=TOKEN) as (_, service):
        [url] = service.tcp_urls
        live = url.replace("http://", "ws://") + "/web/live"
        with pytest.raises(websockets.exceptions.InvalidStatus, match="401"):
            websockets.sync.client.connect(live)
        with pytest.raises(websockets.exceptions.InvalidStatus, match="403"):
            websockets.sync.client.connect(f"{live}?token={TOKEN}", origin="http://elsewhere.example")
        with websockets.sync.client.connect(f"{live}?token={TOKEN}", origin=url) as channel:
            hello = json.loads(channel.recv(timeout=10))["hello"]
            assert [value["name"] for value in hello["values"]] == ["temperature", "setpoint", "label"]
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                batch = json.loads(channel.recv(timeout=10)).get("batch")
                if batch and batch["values"]:
                    break
            assert {value["name"] for value in batch["values"]} <= {"temperature", "setpoint", "label"}


@pytest.mark.parametrize("section, status, text", [
    ("[web]\nenabled = false\n", 404, None),
    ("[web]\nenabled = true\n", 200, "pyvelk bus"),
])
def test_the_page_can_be_left_out_and_the_service_serves_on(tmp_path, section, status, text):
    with bus_and_service(tmp_path, config=CONFIG + "\n" + section) as (_, service):
        [url] = service.tcp_urls
        with httpx.Client(base_url=url, timeout=10) as client:
            page = client.get("/")
            assert page.status_code == status
            assert text is None or text in page.text
            assert client.post("/v1/askWord", json={"address": 5, "command": 16}).json()["result"] == 215


@pytest.mark.parametrize("section, text", [
    ("[web]\nenable = false\n", "the config's [web]: unknown key 'enable'; allowed: enabled"),
    ("[web]\nenabled = 0\n", "the config's [web]: enabled = 0; allowed: true or false"),
])
def test_a_web_section_that_cannot_be_used_is_refused(tmp_path, section, text):
    config = tmp_path / "service.toml"
    config.write_text(section)
    with Bus.from_toml(str(EXAMPLE_BUS), link=str(tmp_path / "bus")):
        service = start_service([tmp_path / "bus", "--config", config, "--socket", tmp_path / "s.sock"],
                                tmp_path / "service.out", wait=False)
        try:
            deadline = time.monotonic() + 15
            while service.alive() and time.monotonic() < deadline:
                time.sleep(0.01)
            assert not service.alive()
            assert service.text().strip().endswith(text)
        finally:
            service.stop()


def test_the_scan_api_refuses_what_it_cannot_do(url):
    with httpx.Client(base_url=url, timeout=10) as client:
        backwards = client.post("/web/scan", json={"first": 9, "last": 3})
        assert backwards.status_code == 422 and "give the lower address first" in backwards.text
        assert client.post("/web/scan", json={"first": 0, "last": 256}).status_code == 422
        assert client.post("/web/scan", json={"first": 0, "last": 0xFF}).status_code == 202
        busy = client.post("/web/scan", json={"first": 0, "last": 1})
        assert busy.status_code == 409 and "cancel it first" in busy.text
        cancelled = client.post("/web/scan/cancel").json()
        assert cancelled["cancelled"] is True
        deadline = time.monotonic() + 10
        while client.get("/web/scan").json()["running"] and time.monotonic() < deadline:
            time.sleep(0.02)
        assert client.get("/web/scan").json()["running"] is False


def test_the_page_explains_signals_as_the_tool_does():
    from pyvelk_cli.link import SIGNAL_HINTS, SIGNAL_MESSAGES
    from pyvelk_service.web import signals

    assert signals.SIGNAL_MESSAGES == {name: text.rstrip() for name, text in SIGNAL_MESSAGES.items()}
    assert signals.SIGNAL_HINTS.keys() == SIGNAL_HINTS.keys()


def test_a_page_that_falls_behind_is_let_go_and_one_that_keeps_up_gets_all_in_order():
    import asyncio
    import concurrent.futures

    from pyvelk_service.web.live import PAGE_BACKLOG, Page

    async def offered(count, blocked):
        release = asyncio.Event()
        sent = []

        async def send(text):
            if blocked:
                await release.wait()
            sent.append(text)

        page = Page(send)
        runner = asyncio.create_task(page.run())
        for number in range(count):
            page.offer(str(number))
        release.set()
        if not page.stuck:
            page.close()
        await asyncio.wait_for(runner, 10)
        return page.stuck, sent

    def run(coroutine):
        # In a thread of its own: the browser's fixture may hold this thread's loop.
        with concurrent.futures.ThreadPoolExecutor(1) as thread:
            return thread.submit(asyncio.run, coroutine).result(timeout=30)

    assert run(offered(PAGE_BACKLOG + 5, blocked=True)) == (True, [])
    assert run(offered(PAGE_BACKLOG - 1, blocked=False)) == (False, [str(n) for n in range(PAGE_BACKLOG - 1)])
