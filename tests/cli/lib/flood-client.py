#!/usr/bin/env python3
"""flood-client.py MAX_BYTES MAX_SECONDS

A client that floods the metrics server on 127.0.0.1:9999: sends as fast as
the server takes it, until MAX_BYTES are sent, MAX_SECONDS have passed or the
server closes, then shuts down its sending side and reads what the server
answers, for at most 5 seconds. Prints the bytes it sent on the first line,
then what it received. Bounded in bytes and time, so it always ends by itself.
"""
import socket
import sys
import time

max_bytes, max_seconds = int(sys.argv[1]), float(sys.argv[2])
client = socket.create_connection(("127.0.0.1", 9999), timeout=5)
client.setblocking(False)
chunk = b"A" * 65536
sent, started = 0, time.monotonic()
while sent < max_bytes and time.monotonic() - started < max_seconds:
    try:
        sent += client.send(chunk[: max_bytes - sent])
    except BlockingIOError:
        time.sleep(0.001)
    except OSError:
        break
client.setblocking(True)
client.settimeout(5)
received = b""
try:
    client.shutdown(socket.SHUT_WR)
    while chunk := client.recv(65536):
        received += chunk
except OSError:
    pass
print(sent)
sys.stdout.write(received.decode("utf-8", "replace"))
