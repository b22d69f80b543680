"""What every part of the tier uses: the failure that ends a case, running a command, a
bounded wait, and the wall and CPU time of a step."""
import os
import subprocess
import time


class Failed(Exception):
    """Ends a case early: what follows cannot be judged any more."""


def run(command, **options):
    options.setdefault("stdout", subprocess.PIPE)
    options.setdefault("stderr", subprocess.PIPE)
    return subprocess.run(command, **options)


def poll(condition, timeout, step=0.5):
    """Bounded wait: the condition's last value once true, or None after the timeout."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() >= deadline:
            return None
        time.sleep(step)


def cpu_seconds():
    """CPU time of this process and of every child it waited for (builds, the deployer and
    every command run inside through nsenter, the doubles)."""
    times = os.times()
    return times.user + times.system + times.children_user + times.children_system


class Stopwatch:
    """Wall and CPU time of one step. On a machine shared with other work the wall time
    says little about a dedicated runner; the CPU time is what that runner would spend."""

    def __init__(self):
        self.wall, self.cpu = time.monotonic(), cpu_seconds()

    def text(self, container_cpu=0.0):
        return f"{time.monotonic() - self.wall:.1f} s, CPU {cpu_seconds() - self.cpu + container_cpu:.1f} s"
