"""The exchanges waiting for the line, one queue per client, the clients
taken in turn; bounded in all, the greediest client giving way first."""

from __future__ import annotations

import asyncio
import collections
import dataclasses


@dataclasses.dataclass
class _Job:
    operation: str
    arguments: tuple
    client: str
    future: asyncio.Future


class Overloaded(RuntimeError):
    """The line has as many exchanges waiting as the service takes."""


def overloaded_text(limit: int) -> str:
    return f"the service has {limit} exchanges waiting for the line: try again later"


class FairQueue:
    """Exchanges waiting for the line: per client in order, clients in turn.

    At most ``limit`` wait in all. When full, a client's new exchange takes
    the place of the last one of the client with the most waiting, which
    fails with Overloaded; a client that has the most itself is refused with
    Overloaded. So one client filling the queue does not lock the others out.
    """

    def __init__(self, limit: int) -> None:
        self._clients: dict[str, collections.deque[_Job]] = {}
        self.limit = limit
        self.length = 0

    def put(self, job: _Job) -> None:
        waiting = self._clients.get(job.client)
        if self.length >= self.limit:
            self._make_room(len(waiting) if waiting else 0)
        if waiting is None:
            self._clients[job.client] = collections.deque((job,))
        else:
            waiting.append(job)
        self.length += 1

    def _make_room(self, own: int) -> None:
        greediest = max(self._clients.values(), key=len)
        if len(greediest) <= own + 1:
            raise Overloaded(overloaded_text(self.limit))
        shed = greediest.pop()
        self.length -= 1
        if not shed.future.done():
            shed.future.set_exception(Overloaded(overloaded_text(self.limit)))

    def discard(self, job: _Job) -> None:
        """Takes job out if it still waits (its client gave up on it)."""
        waiting = self._clients.get(job.client)
        if waiting is None:
            return
        try:
            waiting.remove(job)
        except ValueError:
            return
        self.length -= 1
        if not waiting:
            del self._clients[job.client]

    def take(self) -> _Job:
        """The next exchange in turn, out of a queue that is not empty."""
        client = next(iter(self._clients))
        waiting = self._clients.pop(client)
        job = waiting.popleft()
        if waiting:
            self._clients[client] = waiting   # to the back of the round
        self.length -= 1
        return job
