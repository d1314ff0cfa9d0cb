"""The service's Prometheus metrics, in a registry of its own (so that two
services in one process, as in the tests, count apart)."""

from __future__ import annotations

import bisect
import os
import time

import prometheus_client as prom
from prometheus_client.core import CounterMetricFamily, HistogramMetricFamily

REFUSAL_REASONS = ("queue_full", "requests_full", "client_queue_full", "not_reading", "connection_cap",
                   "idle_evicted", "header_timeout", "write_stalled")
# From a fast module on a 921 kbit/s line to one that answers at the end of
# the 10 ms wait.
LATENCY_BUCKETS = (0.0002, 0.0005, 0.001, 0.002, 0.003, 0.005, 0.0075, 0.01, 0.015, 0.025, 0.05, 0.1, 0.5)


# As prometheus_client decides whether its own metrics show when they were created.
_WITH_CREATED = os.environ.get("PROMETHEUS_DISABLE_CREATED_SERIES", "False").lower() not in ("true", "1", "t")


class _ExchangeCounts:
    """The exchanges' counter by operation and outcome and their latency
    histogram, a collector of the registry's: counted in plain integers as
    exchanges end, and turned into their samples only when scraped, as the
    library's own Counter and Histogram of the same names would give them."""

    counter_name = "pyvelk_exchanges"
    counter_help = ("Exchanges by operation and outcome (ok, BUSY, a signal's name, unavailable, fatal, "
                    "error)")
    histogram_name = "pyvelk_exchange_duration_seconds"
    histogram_help = "Time of an exchange on the line"

    def __init__(self) -> None:
        self.counts: dict[tuple[str, str], int] = {}
        self.created: dict[tuple[str, str], float] = {}
        # One count per bucket, the last past every bound; not cumulative.
        self.in_bucket = [0] * (len(LATENCY_BUCKETS) + 1)
        self.latency_sum = 0.0
        self.latency_created = time.time()

    def count(self, operation: str, outcome: str, duration: float | None) -> None:
        key = operation, outcome
        counted = self.counts.get(key)
        if counted is None:
            self.created[key] = time.time()
            counted = 0
        self.counts[key] = counted + 1
        if duration is not None:
            # A bucket holds what is at most its bound.
            self.in_bucket[bisect.bisect_left(LATENCY_BUCKETS, duration)] += 1
            self.latency_sum += duration

    def collect(self):
        counter = CounterMetricFamily(self.counter_name, self.counter_help, labels=("operation", "outcome"))
        for key, counted in self.counts.items():
            counter.add_metric(key, counted, created=self.created[key] if _WITH_CREATED else None)
        yield counter
        cumulative, buckets = 0, []
        for bound, counted in zip((*map(prom.utils.floatToGoString, LATENCY_BUCKETS), "+Inf"), self.in_bucket):
            cumulative += counted
            buckets.append((bound, cumulative))
        histogram = HistogramMetricFamily(self.histogram_name, self.histogram_help)
        histogram.add_metric((), buckets, self.latency_sum)
        if _WITH_CREATED:
            histogram.add_sample(f"{self.histogram_name}_created", {}, self.latency_created)
        yield histogram


class Metrics:
    def __init__(self, queue_length, device_open, subscriptions=lambda: 0) -> None:
        self.registry = prom.CollectorRegistry(auto_describe=True)
        self._exchanges = _ExchangeCounts()
        self.registry.register(self._exchanges)
        queue = prom.Gauge("pyvelk_queue_length", "Exchanges waiting for the line", registry=self.registry)
        queue.set_function(queue_length)
        state = prom.Gauge("pyvelk_device_open", "1 while the device is open, 0 while it is unavailable",
                           registry=self.registry)
        state.set_function(lambda: 1.0 if device_open() else 0.0)
        self.device_losses = prom.Counter(
            "pyvelk_device_losses", "Times the device became unavailable", registry=self.registry)
        self.clients = prom.Gauge("pyvelk_websocket_clients", "Open WebSocket connections",
                                  registry=self.registry)
        # The server sets its function once it serves.
        self.connections = prom.Gauge("pyvelk_connections", "Open connections, HTTP and WebSocket, "
                                      "over TCP and the Unix socket", registry=self.registry)
        live = prom.Gauge("pyvelk_subscriptions", "Event subscriptions registered (WebSocket clients, "
                          "the page's broadcaster, extras)", registry=self.registry)
        live.set_function(subscriptions)
        self.refusals = prom.Counter(
            "pyvelk_refusals", "Requests and connections refused or closed to protect the service, by "
            f"reason ({', '.join(REFUSAL_REASONS)})", ["reason"], registry=self.registry)
        # Each reason from the start at 0, so that a refusal shows as a rise.
        for reason in REFUSAL_REASONS:
            self.refusals.labels(reason)
        self.value = prom.Gauge("pyvelk_value", "The latest good reading of each polled value, scaled",
                                ["name", "unit"], registry=self.registry)
        self.polls = prom.Counter("pyvelk_polls", "Polls of each value by outcome",
                                  ["name", "outcome"], registry=self.registry)

    def count_exchange(self, operation: str, outcome: str, duration: float | None = None) -> None:
        """An exchange ended with outcome, after duration seconds on the line (None: it never got there)."""
        self._exchanges.count(operation, outcome, duration)

    def exposition(self) -> bytes:
        return prom.generate_latest(self.registry)

    content_type = prom.CONTENT_TYPE_LATEST
