#!/usr/bin/env python3
"""connection-flood.py COUNT LINES [MARKER]

Connects to the metrics server on 127.0.0.1:9999 COUNT times, one connection
after the other, as a local account flooding the journal would: connection i
sends LINES short lines ("MARKER<i>-<j>", MARKER defaulting to "c"), closes
its sending side and reads the response to the end. A refused connection
(the moment between two listenings) is tried again. Prints the connections
made and how many of them got a response that begins with the status line.
(A connection reset before it was accepted counts as refused.)
Bounded in connections and time (10 seconds a connection), so it always
ends by itself.
"""
import socket
import sys
import time

count, lines = int(sys.argv[1]), int(sys.argv[2])
marker = sys.argv[3] if len(sys.argv) > 3 else "c"
connected = served = 0
for i in range(count):
    deadline = time.monotonic() + 10
    client = None
    while client is None and time.monotonic() < deadline:
        try:
            client = socket.create_connection(("127.0.0.1", 9999), timeout=10)
        except (ConnectionRefusedError, ConnectionResetError):
            # Refused between two listenings, or reset by a listener that
            # closed with this connection still in its queue: nothing was
            # sent yet, so it is tried again as the same connection.
            time.sleep(0.005)
    if client is None:
        continue
    connected += 1
    received = b""
    try:
        client.sendall(b"".join(b"%s%d-%d\n" % (marker.encode(), i, j) for j in range(lines)))
        client.shutdown(socket.SHUT_WR)
        while chunk := client.recv(65536):
            received += chunk
    except OSError:
        pass
    client.close()
    served += received.startswith(b"HTTP/1.1 200 OK\n")
print(connected, served)
