#!/usr/bin/python3
"""A console nobody drains, and a signal sent once a run waits on it.

  undrained-console.py [--full] [--stderr FILE] [--group] SIGNAL COMMAND...

Runs COMMAND with its standard output, and its standard error unless
--stderr names a file for it, into a pipe whose reader never reads: a pipe
filled to the brim before COMMAND starts with --full, else one that COMMAND's
own output fills. Once the pipe is full and COMMAND waits in a write or a
poll (what /proc/PID/syscall shows), SIGNAL (TERM, INT) goes to COMMAND
alone, or to its whole process group with --group, as Ctrl-C sends it. Prints
how COMMAND ended: "exit N", "signal N", or "still running" when it has not
ended 60 seconds after the signal (it is then killed). A loaded machine takes
long to start a run, so the only bound before the signal, 120 seconds, keeps
a run that never waits on the console from hanging the test.
"""
import argparse
import fcntl
import os
import platform
import signal
import subprocess
import sys
import termios
import time

# System call numbers as /proc/PID/syscall gives them: those of the machine
# running the tests, also for a program it runs under user-mode emulation.
WAITS = {"x86_64": {1: "write", 7: "poll", 271: "ppoll"},
         "aarch64": {64: "write", 73: "ppoll"}}[platform.machine()]

parser = argparse.ArgumentParser()
parser.add_argument("--full", action="store_true")
parser.add_argument("--stderr")
parser.add_argument("--group", action="store_true")
parser.add_argument("signal", choices=["TERM", "INT"])
parser.add_argument("command", nargs=argparse.REMAINDER)
options = parser.parse_args()

read_end, write_end = os.pipe()
capacity = fcntl.fcntl(write_end, fcntl.F_GETPIPE_SZ)
if options.full:
    os.set_blocking(write_end, False)
    try:
        while True:
            os.write(write_end, b"x" * 4096)
    except BlockingIOError:
        pass
    os.set_blocking(write_end, True)

stderr = open(options.stderr, "wb") if options.stderr else write_end
run = subprocess.Popen(options.command, stdin=subprocess.DEVNULL, stdout=write_end, stderr=stderr,
                       process_group=0)
os.close(write_end)


def pending():
    held = bytearray(4)
    fcntl.ioctl(read_end, termios.FIONREAD, held)
    return int.from_bytes(held, sys.byteorder)


def waiting_on_console():
    try:
        with open(f"/proc/{run.pid}/syscall") as status:
            fields = status.read().split()
    except OSError:
        return False
    return bool(fields) and fields[0].isdigit() and int(fields[0]) in WAITS and pending() >= capacity - 4096


deadline = time.monotonic() + 120
while not waiting_on_console():
    if run.poll() is not None:
        print(f"ended before it waited on the console: {run.returncode}")
        sys.exit(1)
    if time.monotonic() > deadline:
        print("never waited on the console")
        os.killpg(run.pid, signal.SIGKILL)
        sys.exit(1)
    time.sleep(0.01)

number = signal.SIGTERM if options.signal == "TERM" else signal.SIGINT
if options.group:
    os.killpg(run.pid, number)
else:
    os.kill(run.pid, number)
try:
    status = run.wait(timeout=60)
except subprocess.TimeoutExpired:
    print("still running")
    os.killpg(run.pid, signal.SIGKILL)
    run.wait()
    sys.exit(0)
print(f"exit {status}" if status >= 0 else f"signal {-status}")
