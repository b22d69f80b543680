#!/usr/bin/python3
"""check-process-log.py LOG [LISTING]

Checks a process log written by one sweep of the process metrics logger:
every line is one JSON object with the fifteen keys in order and the right
types, all records share one timestamp of the form YYYY-MM-DDTHH:MM:SSZ, and,
when the ps LISTING the sweep saw is given, there is one record per listed
process, in the listing's order. Prints the record count; exits 1 with a
reason on the first fault."""
import json
import re
import sys

KEYS = [
    ("timestamp", str), ("pid", int), ("ppid", int), ("user", str),
    ("cpu_percent", (int, float)), ("memory_percent", (int, float)),
    ("vsz_kb", int), ("rss_kb", int), ("tty", str), ("state", str),
    ("start_time", str), ("cpu_time", str), ("process_name", str),
    ("container", str), ("threads", int),
]


def fail(message):
    print(message)
    sys.exit(1)


def main():
    with open(sys.argv[1], "rb") as log:
        lines = log.read().split(b"\n")
    if lines[-1] != b"":
        fail("the log does not end with a line feed")
    lines = lines[:-1]
    timestamps = set()
    pids = []
    for number, raw in enumerate(lines, 1):
        try:
            record = json.loads(raw.decode("utf-8"), object_pairs_hook=list)
        except ValueError as error:
            fail(f"line {number} is not JSON ({error}): {raw!r}")
        if [key for key, _ in record] != [key for key, _ in KEYS]:
            fail(f"line {number} has keys {[key for key, _ in record]}")
        for (key, value), (_, kind) in zip(record, KEYS):
            if not isinstance(value, kind) or isinstance(value, bool):
                fail(f"line {number}: {key} is {value!r}")
        # No blanks between tokens; blanks inside text values are allowed.
        tokens = re.sub(r'"(?:[^"\\]|\\.)*"', '""', raw.decode("utf-8"))
        if re.search(r"\s", tokens):
            fail(f"line {number} has blanks between tokens: {raw!r}")
        timestamps.add(record[0][1])
        pids.append(record[1][1])
    if len(timestamps) > 1:
        fail(f"records carry several timestamps: {sorted(timestamps)}")
    for stamp in timestamps:
        if not re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", stamp):
            fail(f"malformed timestamp {stamp!r}")
    if len(sys.argv) > 2:
        with open(sys.argv[2], encoding="utf-8", errors="replace") as listing:
            listed = [int(line.split()[0]) for line in listing if line.strip()]
        if listed != pids:
            fail(f"records for pids {pids} but the listing had {listed}")
    print(len(lines))


main()
