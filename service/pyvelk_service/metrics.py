"""The service's Prometheus metrics, in a registry of its own (so that two
services in one process, as in the tests, count apart)."""

from __future__ import annotations

import prometheus_client as prom

REFUSAL_REASONS = ("queue_full", "requests_full", "client_queue_full", "not_reading", "connection_cap",
                   "idle_evicted", "header_timeout", "write_stalled")
# From a fast module on a 921 kbit/s line to one that answers at the end of
# the 10 ms wait.
LATENCY_BUCKETS = (0.0002, 0.0005, 0.001, 0.002, 0.003, 0.005, 0.0075, 0.01, 0.015, 0.025, 0.05, 0.1, 0.5)


class Metrics:
    def __init__(self, queue_length, device_open, subscriptions=lambda: 0) -> None:
        self.registry = prom.CollectorRegistry(auto_describe=True)
        self.exchanges = prom.Counter(
            "pyvelk_exchanges", "Exchanges by operation and outcome (ok, BUSY, a signal's name, "
            "unavailable, fatal, error)", ["operation", "outcome"], registry=self.registry)
        self.latency = prom.Histogram(
            "pyvelk_exchange_duration_seconds", "Time of an exchange on the line",
            buckets=LATENCY_BUCKETS, registry=self.registry)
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
        # Each (operation, outcome)'s counter, looked up once.
        self._exchange_counters: dict[tuple[str, str], prom.Counter] = {}

    def count_exchange(self, operation: str, outcome: str, duration: float | None = None) -> None:
        """An exchange ended with outcome, after duration seconds on the line (None: it never got there)."""
        counter = self._exchange_counters.get((operation, outcome))
        if counter is None:
            counter = self._exchange_counters[operation, outcome] = self.exchanges.labels(operation, outcome)
        counter.inc()
        if duration is not None:
            self.latency.observe(duration)

    def exposition(self) -> bytes:
        return prom.generate_latest(self.registry)

    content_type = prom.CONTENT_TYPE_LATEST
