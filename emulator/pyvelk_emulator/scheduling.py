"""The scheduling priority the emulator asks for, so that its answers are on
time on a busy machine."""

import os

# The emulator asks to be scheduled as a real-time process (SCHED_FIFO) at
# this priority: above every ordinary process, so that a request wakes it at
# once however busy the machine is, and below the kernel's own real-time
# threads (interrupt threads run at 50).
REALTIME_PRIORITY = 10

# Where a real-time policy is not allowed, the nice value asked for instead
# (lower is more urgent; 0 is the default). Under heavy load it is not
# enough to be woken within the host's 10 ms wait.
PRIORITY_NICE = -10


class Scheduling:
    """What `raise_priority` got: `realtime` (woken on time under load) and
    `text`, one line saying which policy and priority the process runs at."""

    def __init__(self, realtime: bool, text: str, problem: str | None = None) -> None:
        self.realtime = realtime
        self.text = text
        self.problem = problem

    def __repr__(self) -> str:
        return f"Scheduling({self.text!r})"


def raise_priority():
    """Asks to be woken on time; returns the `Scheduling` it got.

    Answers are due within 10 ms; on a loaded machine a process of ordinary
    priority that sleeps between requests can wait longer than that for the
    CPU once a request wakes it. A real-time process is run at once. The
    policy is reset in any child the process forks, so nothing started from
    a handler inherits it.
    """
    try:
        os.sched_setscheduler(0, os.SCHED_FIFO | os.SCHED_RESET_ON_FORK,
                              os.sched_param(REALTIME_PRIORITY))
        return Scheduling(True, f"SCHED_FIFO priority {REALTIME_PRIORITY}")
    except OSError as error:
        refused = f"SCHED_FIFO not allowed: {error.strerror}"
    try:
        os.setpriority(os.PRIO_PROCESS, 0, PRIORITY_NICE)
    except OSError as error:
        return Scheduling(False, f"nice {os.getpriority(os.PRIO_PROCESS, 0)}", (
            f"could not raise the scheduling priority ({refused}; nice {PRIORITY_NICE}: "
            f"{error.strerror}); on a loaded machine answers may miss the host's 10 ms wait"))
    return Scheduling(False, f"nice {PRIORITY_NICE}", (
        f"runs at nice {PRIORITY_NICE} ({refused}); on a loaded machine answers may miss "
        f"the host's 10 ms wait"))
