"""The names the emulator's serving loop and `Bus` had when they shared one
module, still importable (and unpicklable) from here. Each lives in the
module of its role: pty, scheduling, trace, wire_loop, bus_process and bus."""

from .bus import (ANSWER_TIMEOUT_S, ROUND_TRIP_S, STOP_TIMEOUT_S, STUCK_GRACE_S, Bus, BusOptions,
                  ScriptedAnswer, running_buses)
from .bus_process import (HOST_WAIT_S, KEPT_FAILURES, TRANSCRIPT_LIMIT, WATCH_INTERVAL_S,
                          BusError)
from .pty import LinkError, Pty
from .scheduling import PRIORITY_NICE, REALTIME_PRIORITY, Scheduling, raise_priority
from .trace import TRACE_QUEUE_LINES, ExchangeRecord, Trace
from .wire_loop import SPIN_S, serve

__all__ = ["ANSWER_TIMEOUT_S", "HOST_WAIT_S", "KEPT_FAILURES", "PRIORITY_NICE", "REALTIME_PRIORITY",
           "ROUND_TRIP_S", "SPIN_S", "STOP_TIMEOUT_S", "STUCK_GRACE_S", "TRACE_QUEUE_LINES",
           "TRANSCRIPT_LIMIT", "WATCH_INTERVAL_S", "Bus", "BusError", "BusOptions",
           "ExchangeRecord", "LinkError", "Pty", "Scheduling", "ScriptedAnswer", "Trace",
           "raise_priority", "running_buses", "serve"]
