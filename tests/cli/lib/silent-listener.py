#!/usr/bin/python3
"""A TCP listener on 127.0.0.1:19443 that accepts connections and never
answers, for the command-level tests of connection set-up limits.

  silent-listener.py [PORT]
"""
import socket
import sys

port = int(sys.argv[1]) if len(sys.argv) > 1 else 19443
listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", port))
listener.listen(16)
held = []
while True:
    connection, _ = listener.accept()
    held.append(connection)
