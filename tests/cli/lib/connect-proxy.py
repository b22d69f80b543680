#!/usr/bin/python3
"""A minimal proxy for the command-level tests: HTTP CONNECT and SOCKS5.

  connect-proxy.py --port N --log LOG

The first byte of a connection decides the kind: 0x05 starts a SOCKS5
handshake (no authentication, CONNECT only), anything else is read as an HTTP
request that must be CONNECT. Appends "CONNECT host:port" or "SOCKS5
host:port" to LOG for every tunnel it opens (host as the client sent it: a
name for socks5h://, an address for socks5://), then relays bytes.
"""
import argparse
import select
import socket
import threading

parser = argparse.ArgumentParser()
parser.add_argument("--port", type=int, required=True)
parser.add_argument("--log", required=True)
args = parser.parse_args()


def relay(a, b):
    sockets = [a, b]
    while True:
        readable, _, _ = select.select(sockets, [], [], 30)
        if not readable:
            return
        for s in readable:
            data = s.recv(65536)
            if not data:
                return
            (b if s is a else a).sendall(data)


def log(line):
    with open(args.log, "a") as f:
        f.write(line + "\n")


def receive_exactly(client, count):
    data = b""
    while len(data) < count:
        chunk = client.recv(count - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def open_upstream(host, port):
    try:
        return socket.create_connection((host, port), timeout=10)
    except OSError:
        return None


def serve_socks5(client):
    methods = receive_exactly(client, 1)[0]
    receive_exactly(client, methods)
    client.sendall(b"\x05\x00")  # no authentication
    _, command, _, address_type = receive_exactly(client, 4)
    if address_type == 1:
        host = socket.inet_ntop(socket.AF_INET, receive_exactly(client, 4))
    elif address_type == 4:
        host = socket.inet_ntop(socket.AF_INET6, receive_exactly(client, 16))
    else:
        host = receive_exactly(client, receive_exactly(client, 1)[0]).decode("latin-1")
    port = int.from_bytes(receive_exactly(client, 2), "big")
    log("SOCKS5 %s:%d" % (host, port))
    upstream = open_upstream(host, port) if command == 1 else None
    if upstream is None:
        client.sendall(b"\x05\x05\x00\x01" + bytes(6))  # connection refused
        return
    with upstream:
        client.sendall(b"\x05\x00\x00\x01" + bytes(6))
        relay(client, upstream)


def serve_connect(client, head):
    while b"\r\n\r\n" not in head:
        chunk = client.recv(4096)
        if not chunk:
            return
        head += chunk
    request_line = head.split(b"\r\n", 1)[0].decode("latin-1")
    method, target, _ = request_line.split(" ", 2)
    log(method + " " + target)
    if method != "CONNECT":
        client.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
        return
    host, port = target.rsplit(":", 1)
    upstream = open_upstream(host, int(port))
    if upstream is None:
        client.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
        return
    with upstream:
        client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        relay(client, upstream)


def serve(client):
    with client:
        try:
            first = client.recv(1)
            if first == b"\x05":
                serve_socks5(client)
            elif first:
                serve_connect(client, first)
        except (EOFError, OSError):
            pass


listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", args.port))
listener.listen(16)
while True:
    connection, _ = listener.accept()
    threading.Thread(target=serve, args=(connection,), daemon=True).start()
