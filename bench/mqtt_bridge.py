"""The bus service's MQTT bridge, measured against a real broker (mosquitto).

    python bench/mqtt_bridge.py [--part latency|fleet|both] [--samples N]
                                [--intervals 0.1,0.02] [--services 10]
                                [--values 20] [--duration 20]

latency: one service on an emulated bus, one value polled every INTERVAL;
the bus's state is changed (``bus.set_state``) at a random moment and the
time until a subscriber gets the new value is taken. Prints the median and
p99 per polling interval: a change waits for the next poll (half an
interval on average), then the exchange, the publication and the broker.

fleet: SERVICES services, each on its own emulated bus, all on one broker,
each with VALUES values polled every 100 ms, for DURATION seconds. One
subscriber (QoS 1) takes every topic. Prints the messages per second at the
broker (its own $SYS count) and at the subscriber, and the count check:
what the bridges say they published (each says so at its clean stop)
against what the subscriber got; 0 lost means equal.

Figures to read, not a test: other work on the machine moves them.
"""

from __future__ import annotations

import argparse
import importlib.metadata
import os
import random
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import paho.mqtt.client as paho

from pyvelk_emulator import Bus, CommandSpec, StateModule

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))
from mqtt_broker import Broker, Watcher  # noqa: E402

READY_TIMEOUT_S = 30.0


def thermometer(address=0x05):
    return StateModule(address, "thermometer", state={"temperature": 215},
                       commands=[CommandSpec(0x10, "ask_word", var="temperature")])


def values_config(count: int, interval: float) -> str:
    return "".join(f'[[value]]\nname = "v{n:02d}"\naddress = 5\ncommand = 0x10\nkind = "word"\n'
                   f"interval = {interval}\n\n" for n in range(count))


class ServiceRun:
    """`python -m pyvelk_service` as a child, up to its ready line."""

    def __init__(self, device: str, config_text: str, directory: Path, name: str):
        config = directory / f"{name}.toml"
        config.write_text(config_text)
        self.output = directory / f"{name}.out"
        with open(self.output, "w") as output:
            self.process = subprocess.Popen(
                [sys.executable, "-m", "pyvelk_service", device, "--config", str(config),
                 "--socket", str(directory / f"{name}.sock")], stdout=output, stderr=subprocess.STDOUT)

    def wait_ready(self) -> None:
        deadline = time.monotonic() + READY_TIMEOUT_S
        while time.monotonic() < deadline:
            if "ready " in self.output.read_text():
                return
            if self.process.poll() is not None:
                raise SystemExit(f"service exited: {self.output.read_text()}")
            time.sleep(0.02)
        raise SystemExit(f"service not ready: {self.output.read_text()}")

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def percentile(samples, fraction):
    ordered = sorted(samples)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def latency(directory: Path, intervals, samples: int) -> None:
    print(f"== state change on the bus to the message at a subscriber ({samples} changes per interval)")
    print(f"{'poll interval':>14} {'median ms':>10} {'p99 ms':>8} {'max ms':>8}")
    for interval in intervals:
        broker = Broker(directory / f"broker-latency-{interval}").start()
        try:
            with Bus([thermometer()], link=str(directory / f"bus-latency-{interval}")) as bus:
                watcher = Watcher(broker, ("pyvelk/latency/#",))
                service = ServiceRun(bus.path, f'[mqtt]\nbroker = "{broker.url}"\nbus = "latency"\n\n'
                                     + values_config(1, interval), directory, f"latency-{interval}")
                try:
                    service.wait_ready()
                    topic = "pyvelk/latency/v00"
                    watcher.wait(lambda: watcher.on(topic), "the first value")
                    taken = []
                    for number in range(samples):
                        raw = 1000 + number
                        time.sleep(random.uniform(0, interval))
                        started = time.monotonic()
                        bus.set_state(5, temperature=raw)
                        wanted = f'"raw": {raw}'.encode()
                        arrived = watcher.wait(lambda: [m for m in watcher.on(topic) if wanted in m.payload],
                                               f"the value {raw}")
                        taken.append((arrived[0].at - started) * 1000)
                    print(f"{interval * 1000:>11.0f} ms {statistics.median(taken):>10.1f} "
                          f"{percentile(taken, 0.99):>8.1f} {max(taken):>8.1f}")
                finally:
                    service.stop()
                    watcher.close()
        finally:
            broker.stop()


class SysCounters:
    """The broker's own counts of PUBLISH messages received and sent, with
    the time each report arrived (it reports once a second, when they change)."""

    # This mosquitto leaves publish/messages/received at 0 under such load; its
    # count of what it sent (to the one subscriber of the fleet) moves.
    TOPICS = ("$SYS/broker/publish/messages/sent",)

    def __init__(self, broker: Broker):
        self.reports: dict[str, list[tuple[float, int]]] = {"sent": []}
        self.lock = threading.Lock()
        self.client = paho.Client(paho.CallbackAPIVersion.VERSION2, protocol=paho.MQTTv5)
        self.client.on_connect = lambda client, *rest: [client.subscribe(t) for t in self.TOPICS]
        self.client.on_message = self._take
        self.client.connect("127.0.0.1", broker.port)
        self.client.loop_start()

    def _take(self, client, userdata, message):
        with self.lock:
            self.reports[message.topic.rsplit("/", 1)[1]].append((time.monotonic(), int(message.payload)))

    def rate(self, which: str, start: float, end: float) -> float:
        """Messages per second between the first and the last report in [start, end]."""
        with self.lock:
            inside = [report for report in self.reports[which] if start <= report[0] <= end]
        if len(inside) < 2:
            raise SystemExit(f"the broker sent too few $SYS reports of {which}: {self.reports[which]}, "
                             f"window {start:.1f}..{end:.1f}")
        (t0, n0), (t1, n1) = inside[0], inside[-1]
        return (n1 - n0) / (t1 - t0)

    def close(self):
        self.client.disconnect()
        self.client.loop_stop()


def fleet(directory: Path, services: int, values: int, duration: float) -> None:
    print(f"== {services} services on {services} emulated buses, one broker, {values} values each "
          f"polled every 100 ms, {duration:.0f} s")
    broker = Broker(directory / "broker-fleet").start()
    buses, runs = [], []
    watcher = counters = None
    try:
        watcher = Watcher(broker, ("pyvelk/#",))
        counters = SysCounters(broker)
        for number in range(services):
            bus = Bus([thermometer()], link=str(directory / f"bus-fleet-{number}"))
            bus.start()
            buses.append(bus)
            runs.append(ServiceRun(bus.path, f'[mqtt]\nbroker = "{broker.url}"\nbus = "bus{number:02d}"\n\n'
                                   + values_config(values, 0.1), directory, f"fleet-{number}"))
        for run in runs:
            run.wait_ready()
        watcher.wait(lambda: len({m.topic for m in watcher.messages}) >= services * (values + 1),
                     "a message on every topic")
        got_first, started = len(watcher.messages), time.monotonic()
        time.sleep(duration)
        got_last, ended = len(watcher.messages), time.monotonic()
        elapsed = ended - started
        sent = counters.rate("sent", started, ended)
        print(f"at the broker: {sent:,.0f} messages/s sent (its $SYS count, to the subscriber); "
              f"at the subscriber: {(got_last - got_first) / elapsed:,.0f} messages/s")
        print(f"per value: {(got_last - got_first) / elapsed / (services * values):.2f} messages/s "
              f"(10 at a 100 ms poll when every poll is published)")
        for run in runs:
            run.stop()
        # Each bridge says at its stop how many messages it published, once the
        # broker has acknowledged its last; the subscriber's QoS 1 copies follow.
        published = sum(int(re.search(r"mqtt: stopped; published (\d+) messages", run.output.read_text())[1])
                        for run in runs)
        time.sleep(1)
        total = len(watcher.messages)
        print(f"after every service stopped: the bridges published {published:,} messages, "
              f"the subscriber got {total:,}: {published - total:,} lost")
    finally:
        for run in runs:
            run.stop()
        for bus in buses:
            bus.stop()
        if watcher is not None:
            watcher.close()
        if counters is not None:
            counters.close()
        broker.stop()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--part", choices=("latency", "fleet", "both"), default="both")
    parser.add_argument("--samples", type=int, default=200)
    parser.add_argument("--intervals", default="0.1,0.02",
                        type=lambda text: [float(item) for item in text.split(",")])
    parser.add_argument("--services", type=int, default=10)
    parser.add_argument("--values", type=int, default=20)
    parser.add_argument("--duration", type=float, default=20.0)
    options = parser.parse_args()
    print(f"mosquitto {subprocess.run(['mosquitto', '-h'], capture_output=True, text=True).stdout.split()[2]}, "
          f"paho-mqtt {importlib.metadata.version('paho-mqtt')}, {os.cpu_count()} CPUs")
    with tempfile.TemporaryDirectory(prefix="pyvelk-mqtt-bench-") as directory:
        if options.part in ("latency", "both"):
            latency(Path(directory), options.intervals, options.samples)
        if options.part in ("fleet", "both"):
            fleet(Path(directory), options.services, options.values, options.duration)


if __name__ == "__main__":
    main()
