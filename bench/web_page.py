"""The service's web page: how fast it loads, how soon it shows a change on
the bus, and what open pages cost the service's line.

    python bench/web_page.py [--loads N] [--changes N] [--seconds S] [--rounds N]

Runs the example bus, a service polling its thermometer every 50 ms, and
Debian's chromium headless. Prints:

- first load: from the request for / to the page being live with a value
  shown, in a fresh browser context each time (nothing cached);
- change to page: from ``bus.set_state`` to the page showing the new value
  (a MutationObserver in the page stamps it; browser and benchmark share
  the machine's clock). It includes the wait for the next poll, so half the
  interval on average;
- the service's exchange rate, one client asking in a tight loop, without
  pages and with 5 pages open, in turns, in one run; and the service's CPU
  time per exchange in both. The browser runs niced on the last 2 CPUs
  (--browser-nice, --browser-cpus): on a shared machine its drawing
  otherwise slows the line's three processes as any load would, which is
  the machine's doing rather than the service's.

Figures to read, not a test: other work on the machine moves them.
"""

import argparse
import os
import shlex
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))

import pyvelk  # noqa: E402
import pyvelk_service  # noqa: E402
from web_session import CHROMIUM, CONFIG, bus_and_service, headless_chromium  # noqa: E402

PAGES = 5
TIMEOUT_MS = 15_000

RECORD_READINGS = """() => {
    window.readings = [];
    const node = document.getElementById('value-temperature-reading');
    new MutationObserver(() => window.readings.push(
        [node.textContent, performance.timeOrigin + performance.now()])
    ).observe(node, {childList: true, characterData: true, subtree: true});
}"""


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, round(fraction * (len(ordered) - 1)))]


def open_page(browser, url):
    context = browser.new_context(viewport={"width": 1280, "height": 900})
    page = context.new_page()
    page.set_default_timeout(TIMEOUT_MS)
    page.goto(url + "/")
    page.locator("#connection").filter(has_text="live").wait_for()
    page.locator("#value-temperature-reading").filter(has_text="°C").wait_for()
    return context, page


def first_loads(browser, url, count):
    """Per load, in ms of the page's clock from its navigation start: the
    document's load event, and the moment the page was seen live with a value."""
    loaded, live = [], []
    for _ in range(count):
        context, page = open_page(browser, url)
        live.append(page.evaluate("performance.now()"))
        loaded.append(page.evaluate("performance.getEntriesByType('navigation')[0].loadEventEnd"))
        context.close()
    return loaded, live


def changes_to_page(browser, url, bus, count):
    context, page = open_page(browser, url)
    page.evaluate(RECORD_READINGS)
    delays = []
    for number in range(count):
        raw = 300 + number % 2   # alternates, so that every change is one
        page.evaluate("window.readings = []")
        changed = time.time() * 1000
        bus.set_state(0x05, temperature=raw)
        expected = f"{raw / 10:g} °C"
        page.wait_for_function(f"window.readings.some(r => r[0] === {expected!r})")
        shown = page.evaluate(f"window.readings.find(r => r[0] === {expected!r})[1]")
        delays.append(shown - changed)
    context.close()
    return delays


def exchange_rate(service_url, seconds):
    """Exchanges a second that one client gets through in a tight loop.

    A busy machine makes the odd exchange miss its wait (DSC): it counts as
    an exchange made, and the signals are counted too."""
    done = signals = 0
    with pyvelk_service.connect(service_url) as bus:
        deadline = time.perf_counter() + seconds
        started = time.perf_counter()
        while time.perf_counter() < deadline:
            try:
                bus.askWord(0x07, 0x20)
            except pyvelk.ErrSignal:
                signals += 1
            done += 1
        return done / (time.perf_counter() - started), signals


def measured(service_pid, service_url, seconds):
    """The exchange rate, and the service's CPU time per exchange in µs."""
    used = cpu_seconds(lambda pid, name: pid == service_pid)
    rate, missed = exchange_rate(service_url, seconds)
    per_exchange = (cpu_seconds(lambda pid, name: pid == service_pid) - used) / (rate * seconds) * 1e6
    return rate, missed, per_exchange


def rates_with_pages(browser, url, service_url, service_pid, seconds, rounds):
    """The rate without pages and with PAGES open, in turns, so that the
    machine's other work falls on both alike."""
    without, with_pages, signals, live, cpu, cost = [], [], 0, [], [], ([], [])
    for _ in range(rounds):
        rate, missed, per_exchange = measured(service_pid, service_url, seconds)
        without.append(rate)
        cost[0].append(per_exchange)
        signals += missed
        opened = [open_page(browser, url) for _ in range(PAGES)]
        try:
            # The pages go on taking the service's messages and drawing in
            # the browser's processes while this one asks.
            used = browser_seconds()
            rate, missed, per_exchange = measured(service_pid, service_url, seconds)
            cpu.append((browser_seconds() - used) / seconds)
            with_pages.append(rate)
            cost[1].append(per_exchange)
            signals += missed
            live.append(sum(page.inner_text("#connection") == "live" for _, page in opened))
        finally:
            for context, _ in opened:
                context.close()
    return without, with_pages, signals, min(live), statistics.median(cpu), [statistics.median(c) for c in cost]


def confined_chromium(folder: Path, niceness: int, cpus: int) -> str:
    """The browser, started through nice on the machine's last few CPUs: it
    stands for a browser on another machine, and takes CPU time from the
    service, its client and the bus as little as one here can."""
    allowed = sorted(os.sched_getaffinity(0))
    confined = ",".join(map(str, allowed[-cpus:])) if cpus else ",".join(map(str, allowed))
    wrapper = folder / "chromium"
    wrapper.write_text(f'#!/bin/sh\nexec taskset -c {confined} nice -n {niceness} '
                       f'{shlex.quote(CHROMIUM)} "$@"\n')
    wrapper.chmod(0o755)
    return str(wrapper)


def cpu_seconds(wanted) -> float:
    """CPU seconds used so far by the processes for which wanted(pid, name) holds."""
    total = 0
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat") as status:
                name, _, rest = status.read().partition(") ")
        except OSError:
            continue
        if wanted(int(pid), name.partition("(")[2]):
            fields = rest.split()
            total += int(fields[11]) + int(fields[12])
    return total / os.sysconf("SC_CLK_TCK")


def browser_seconds() -> float:
    return cpu_seconds(lambda pid, name: name == "chromium")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--loads", type=int, default=10)
    parser.add_argument("--changes", type=int, default=100)
    parser.add_argument("--seconds", type=float, default=3.0)
    parser.add_argument("--rounds", type=int, default=4)
    parser.add_argument("--browser-nice", type=int, default=19, metavar="N",
                        help="the browser's niceness (default 19; 0 to compete with the service)")
    parser.add_argument("--browser-cpus", type=int, default=2, metavar="N",
                        help="the browser runs on the last N CPUs (default 2; 0 for all)")
    options = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder, bus_and_service(Path(folder), config=CONFIG) as (bus, service):
        [url] = service.tcp_urls
        with headless_chromium(confined_chromium(Path(folder), options.browser_nice, options.browser_cpus)) as browser:
            loaded, live = first_loads(browser, url, options.loads)
            print(f"first load ({options.loads} fresh contexts, nothing cached): load event median "
                  f"{statistics.median(loaded):.0f} ms; live with a value shown median "
                  f"{statistics.median(live):.0f} ms, max {max(live):.0f} ms")
            delays = changes_to_page(browser, url, bus, options.changes)
            print(f"state change to page ({options.changes} changes, polled every 50 ms): "
                  f"median {statistics.median(delays):.0f} ms, p99 {percentile(delays, 0.99):.0f} ms, "
                  f"max {max(delays):.0f} ms")
            without, with_pages, signals, live, cpu, cost = rates_with_pages(
                browser, url, service.url, service.pid, options.seconds, options.rounds)
        print(f"exchange rate, one client in a tight loop, {options.rounds} turns of {options.seconds:g} s: "
              f"median {statistics.median(without):.0f}/s without pages, "
              f"{statistics.median(with_pages):.0f}/s with {PAGES} pages open (at least {live} live, "
              f"the browser at nice {options.browser_nice} on {options.browser_cpus or 'all'} CPUs "
              f"using {cpu:.1f}); "
              f"ratio with/without {statistics.median(with_pages) / statistics.median(without):.3f} "
              f"({', '.join(f'{w:.0f}/{p:.0f}' for w, p in zip(without, with_pages))}; {signals} signals)")
        print(f"the service's CPU time per exchange: median {cost[0]:.0f} µs without pages, "
              f"{cost[1]:.0f} µs with {PAGES} pages open")

if __name__ == "__main__":
    main()
