#!/usr/bin/python3
"""HTTPS doubles of the two outside parties the deployed host talks to.

  doubles.py gateway --listen HOST:PORT --cert C --key K --record FILE [--behaviour FILE]
  doubles.py release --listen HOST:PORT --cert C --key K --record FILE --root DIR

The gateway answers the token exchange, the connectivity probe and OTLP/HTTP
JSON exports. The release host serves files below --root by their path. Both
append every request (method, path, headers, body) as one JSON line to the
record file, which the system tests read.

The behaviour file is JSON so that credentials never show up in a process's
arguments: {"client_id": ..., "client_secret": ..., "token": ...,
"token_status": 200}. A token request whose body does not hold exactly that
client_id and client_secret gets 401.
"""
import argparse
import gzip
import http.server
import json
import os
import ssl
import sys
import threading
import time

TOKEN_PATH = "/api/quillmesh/v1/api-keys/token"
OTLP_PATHS = ("/v1/metrics", "/v1/logs")


class Recorder:
    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()

    def add(self, handler, body):
        entry = {"time": time.time(), "method": handler.command, "path": handler.path,
                 "headers": {name: value for name, value in handler.headers.items()},
                 "body": body.decode("utf-8", "replace")}
        with self.lock, open(self.path, "a", encoding="utf-8") as handle:
            handle.write(json.dumps(entry) + "\n")


def make_handler(role, recorder, behaviour, root):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def _body(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else b""
            if self.headers.get("Content-Encoding", "").lower() == "gzip" and body:
                body = gzip.decompress(body)
            return body

        def _answer(self, status, body=b"", content_type="application/json"):
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(body)

        def do_GET(self):
            recorder.add(self, b"")
            if role == "release":
                relative = os.path.normpath(self.path.split("?", 1)[0]).lstrip("/")
                file_path = os.path.join(root, relative)
                if relative.startswith("..") or not os.path.isfile(file_path):
                    return self._answer(404, b"Not Found", "text/plain")
                with open(file_path, "rb") as handle:
                    return self._answer(200, handle.read(), "application/octet-stream")
            if self.path in OTLP_PATHS:
                return self._answer(200, b"{}")
            return self._answer(404, b"404 page not found", "text/plain")

        def do_POST(self):
            body = self._body()
            recorder.add(self, body)
            if role == "gateway" and self.path == TOKEN_PATH:
                return self._token(body)
            if role == "gateway" and self.path in OTLP_PATHS:
                return self._answer(200, b"{}")
            return self._answer(404, b"404 page not found", "text/plain")

        def _token(self, body):
            try:
                request = json.loads(body)
            except ValueError:
                request = None
            expected = {"client_id": behaviour.get("client_id"), "client_secret": behaviour.get("client_secret")}
            if request != expected:
                return self._answer(401, b'{"error":"invalid client credentials"}')
            status = int(behaviour.get("token_status", 200))
            return self._answer(status, json.dumps({"token": behaviour.get("token", "")}).encode())

        def log_message(self, *args):
            pass

    return Handler


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("role", choices=["gateway", "release"])
    parser.add_argument("--listen", required=True)
    parser.add_argument("--cert", required=True, help="certificate chain, leaf first")
    parser.add_argument("--key", required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--behaviour")
    parser.add_argument("--root")
    options = parser.parse_args()
    behaviour = {}
    if options.behaviour:
        with open(options.behaviour, encoding="utf-8") as handle:
            behaviour = json.load(handle)
    host, _, port = options.listen.rpartition(":")
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(options.cert, options.key)
    context.set_alpn_protocols(["http/1.1"])

    class TlsServer(http.server.ThreadingHTTPServer):
        daemon_threads = True

        # The handshake runs lazily in the request's own thread, so a client that
        # stalls or rejects the certificate never blocks the accept loop.
        def get_request(self):
            connection, address = self.socket.accept()
            return context.wrap_socket(connection, server_side=True, do_handshake_on_connect=False), address

        def handle_error(self, request, client_address):
            sys.stderr.write(f"connection from {client_address[0]}: {sys.exc_info()[1]}\n")

    server = TlsServer((host, int(port)), make_handler(options.role, Recorder(options.record), behaviour, options.root))
    sys.stderr.write(f"{options.role} double listening on {options.listen}\n")
    sys.stderr.flush()
    server.serve_forever()


if __name__ == "__main__":
    main()
