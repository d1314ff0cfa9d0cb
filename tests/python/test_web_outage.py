"""The web page when the service goes away and comes back, in a real browser
(Debian's chromium, headless): what Health and the value cards say while the
page has no connection, and that everything refreshes once it has one again.
Also the page's words for failed polls and its layout at a phone's width."""

import contextlib
import os
import re
import signal
import time

import pytest

pytest.importorskip("uvicorn", reason="the bus service needs the 'service' extra")
pytest.importorskip("playwright", reason="the web page's tests need the 'test' extra")

from pyvelk_emulator import Bus
from service_process import start_service
from web_session import CHROMIUM, CONFIG, EXAMPLE_BUS, headless_chromium

# Only stops a broken test from hanging; every wait ends on what the page shows.
PAGE_TIMEOUT_MS = 20_000
NAMES = ("temperature", "setpoint", "label")
STALE = re.compile(r"^stale: last read (\d+) s ago, at (\d\d:\d\d:\d\d)$")
# A browser whose clock is an hour behind the service's, as a phone's or a
# gateway's can be: the page's ages are the service's, not the browser's.
CLOCK_AN_HOUR_BEHIND = """(() => {
  const RealDate = Date, shift = -3600 * 1000;
  globalThis.Date = class extends RealDate {
    constructor(...given) { super(...(given.length ? given : [RealDate.now() + shift])); }
    static now() { return RealDate.now() + shift; }
  };
})();"""


@pytest.fixture(scope="module")
def browser():
    assert os.access(CHROMIUM, os.X_OK), f"no chromium at {CHROMIUM}: scripts/test.sh installs it"
    with headless_chromium() as running:
        yield running


class Services:
    """The services started on one bus, each stopped at the end whatever happened."""

    def __init__(self, folder):
        self.folder = folder
        self.started = []
        config = folder / "service.toml"
        config.write_text(CONFIG, encoding="utf-8")
        self.config = config

    def start(self, listen="127.0.0.1:0"):
        service = start_service([self.folder / "bus", "--config", self.config, "--listen", listen,
                                 "--socket", self.folder / "service.sock"],
                                self.folder / f"service-{len(self.started)}.out")
        self.started.append(service)
        return service

    def stop_all(self):
        for service in self.started:
            with contextlib.suppress(ProcessLookupError):
                os.kill(service.pid, signal.SIGCONT)
            service.stop()


@contextlib.contextmanager
def bus_with_services(folder):
    with Bus.from_toml(str(EXAMPLE_BUS), link=str(folder / "bus")) as bus:
        services = Services(folder)
        try:
            yield bus, services
        finally:
            services.stop_all()


@pytest.fixture
def bus_services(tmp_path):
    """A bus of its own, for a test that stops its service."""
    with bus_with_services(tmp_path) as running:
        yield running


@pytest.fixture(scope="module")
def shared_url(tmp_path_factory):
    """One bus and service for the tests that leave it running."""
    with bus_with_services(tmp_path_factory.mktemp("outage")) as (_, services):
        [url] = services.start().tcp_urls
        yield url


def open_page(browser, url, init_script=None, width=1280):
    context = browser.new_context(viewport={"width": width, "height": 900})
    if init_script:
        context.add_init_script(init_script)
    opened = context.new_page()
    opened.set_default_timeout(PAGE_TIMEOUT_MS)
    errors = []
    opened.on("pageerror", lambda error: errors.append(str(error)))
    opened.goto(url + "/")
    opened.locator("#connection").filter(has_text="live").wait_for()
    return context, opened, errors


def killed_and_started_again(services, service, port):
    service.stop(signal.SIGKILL)
    yield
    services.start(f"127.0.0.1:{port}")


def frozen_and_thawed(services, service, port):
    # The process stays, its sockets stay open, and it says nothing.
    os.kill(service.pid, signal.SIGSTOP)
    yield
    os.kill(service.pid, signal.SIGCONT)


@pytest.mark.parametrize("outage, clock_script", [
    (killed_and_started_again, CLOCK_AN_HOUR_BEHIND),
    (frozen_and_thawed, None),
], ids=["killed-with-the-browser-clock-an-hour-behind", "frozen"])
def test_the_page_marks_what_it_shows_stale_until_the_service_is_back(browser, bus_services, outage,
                                                                       clock_script):
    bus, services = bus_services
    bus.set_state(0x05, temperature=215)
    service = services.start()
    [url] = service.tcp_urls
    port = int(url.rsplit(":", 1)[1])
    context, opened, errors = open_page(browser, url, clock_script)
    try:
        opened.locator("#value-temperature-reading").filter(has_text="21.5 °C").wait_for()
        opened.evaluate("window.notReloaded = true")
        gone_at = time.time()
        steps = outage(services, service, port)
        next(steps)

        opened.locator("#health-state").filter(has_text="service unreachable since").wait_for()
        found_at = time.time()
        state = opened.inner_text("#health-state")
        lost_at = opened.evaluate("page.lostAt")
        # When the page last heard the service, by the service's clock; it hears it once a second.
        assert gone_at - 5 <= lost_at <= found_at
        assert state == "service unreachable since " + opened.evaluate(f"clock({lost_at})")
        assert opened.inner_text("#health-rate") == "–" and opened.inner_text("#health-queue") == "–"
        assert "connection lost" in opened.inner_text("#connection")
        # The ages count on while the page waits, in the service's time.
        opened.wait_for_function("""() => {
            const found = document.getElementById('value-setpoint-outcome').textContent
                .match(/^stale: last read (\\d+) s ago/);
            return found && Number(found[1]) >= 3;
        }""")
        for name in NAMES:
            card = opened.locator(f"#value-{name}")
            assert "stale" in card.get_attribute("class").split()
            outcome = STALE.match(opened.inner_text(f"#value-{name}-outcome"))
            assert outcome, opened.inner_text(f"#value-{name}-outcome")
            read_at = opened.evaluate(f"page.values.get('{name}').latest.time")
            assert abs(int(outcome.group(1)) - (time.time() - read_at)) <= 3
            assert outcome.group(2) == opened.evaluate(f"clock({read_at})")
        assert float(opened.evaluate("getComputedStyle(document.querySelector('#value-temperature .chart')).opacity")) < 1
        thermometer = opened.locator('#map-table tr[data-address="5"]').inner_text()
        assert "temperature = 21.5 °C (stale)" in thermometer

        # The bus moves on meanwhile; what the page shows next is read afresh.
        bus.set_state(0x05, temperature=250)
        next(steps, None)
        opened.locator("#value-temperature-reading").filter(has_text="25 °C").wait_for()
        opened.locator("#health-state").filter(has_text=re.compile("^open$")).wait_for()
        assert opened.inner_text("#connection") == "live"
        assert re.fullmatch(r"\d+\.\d", opened.inner_text("#health-rate"))
        assert re.fullmatch(r"\d+", opened.inner_text("#health-queue"))
        for name in NAMES:
            assert "stale" not in opened.locator(f"#value-{name}").get_attribute("class").split()
            opened.locator(f"#value-{name}-outcome").filter(has_text=re.compile("^read at ")).wait_for()
        assert "(stale)" not in opened.inner_text("#map-table")
        assert opened.evaluate("window.notReloaded") is True
        assert errors == []
    finally:
        context.close()


@pytest.fixture
def live_page(browser, shared_url):
    context, opened, errors = open_page(browser, shared_url, width=390)
    yield opened
    context.close()
    assert errors == []


@pytest.mark.parametrize("outcome, error, line, count", [
    ("error", "ErrFatal: Input/output error",
     "poll failed at {clock}: error (ErrFatal: Input/output error): the exchange failed without a signal "
     "from the module: the device file failed (a read or write error) or the answer could not be used",
     "error 1 (the exchange failed without a signal from the module"),
    ("DSC", "DSC", "poll failed at {clock}: DSC (Module doesn't respond)", "DSC 1 (Module doesn't respond)"),
])
def test_a_failed_polls_kind_is_explained_on_its_card(live_page, outcome, error, line, count):
    # The update goes in as the service's batches do; read back before the next poll can land.
    shown = live_page.evaluate("""([outcome, error]) => {
        // Just after the newest poll the page has: an older one it would drop as already had.
        const time = page.values.get('setpoint').latest.time + 0.001;
        receive({batch: {values: [{name: 'setpoint', time, value: null, raw: null, unit: null, outcome, error}],
                         log: [], states: []}});
        return {time: clock(time), outcome: document.getElementById('value-setpoint-outcome').textContent,
                failures: document.getElementById('value-setpoint-failures').textContent};
    }""", [outcome, error])
    assert shown["outcome"] == line.format(clock=shown["time"])
    assert count in shown["failures"]


def test_at_a_phones_width_each_operation_fits_its_select(live_page):
    operations = live_page.eval_on_selector_all("#ask-operation option", "options => options.map(o => o.value)")
    for operation in operations:
        live_page.select_option("#ask-operation", operation)
        room, text = live_page.evaluate("""() => {
            const select = document.getElementById('ask-operation');
            const style = getComputedStyle(select);
            const measure = document.createElement('canvas').getContext('2d');
            measure.font = style.font;
            // The arrow takes about 20 px of the box, beside the padding.
            return [select.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight) - 20,
                    measure.measureText(select.selectedOptions[0].text).width];
        }""")
        assert text <= room, f"{operation}: its text needs {text:.0f} px, the select has {room:.0f}"


def test_at_a_phones_width_the_log_rows_stand_apart(live_page):
    live_page.locator("#log-table tbody tr").nth(3).wait_for()
    rows = live_page.evaluate("""() => [...document.querySelectorAll('#log-table tbody tr')].slice(0, 4).map(row => {
        const box = row.getBoundingClientRect();
        return {top: box.top, bottom: box.bottom, background: getComputedStyle(row).backgroundColor,
                time: row.cells[0].getBoundingClientRect().top - box.top};
    })""")
    for upper, lower in zip(rows, rows[1:]):
        assert upper["bottom"] <= lower["top"] and upper["background"] != lower["background"]
    assert all(0 <= row["time"] < 12 for row in rows), "each row begins with its time"


def test_a_charts_time_axis_ends_where_its_data_do(live_page):
    live_page.wait_for_function("page.values.get('temperature').points.length >= 20")
    ends = live_page.evaluate("""() => {
        const chart = Chart.getChart('value-temperature-chart');
        chart.update('none');
        const points = chart.data.datasets[0].data;
        return {min: chart.scales.x.min, max: chart.scales.x.max, first: points[0].x, last: points[points.length - 1].x};
    }""")
    assert (ends["min"], ends["max"]) == (ends["first"], ends["last"])
