#!/usr/bin/python3
"""A scriptable HTTPS server for the command-level tests.

  https-double.py --port N --cert CRT --key KEY --routes ROUTES.json --log LOG.jsonl

ROUTES maps "METHOD /path" to an answer:
  {"status": 200, "headers": {"Name": "value"}, "body": "text"}      or
  {"status": 200, "body_file": "/path/to/file"}
  {"status": 502, "echo": true}             the request's own body comes back
Adding "cut_after": N declares the whole body's length but sends only its
first N bytes, then closes the connection.
Unknown routes get 404. Every request is appended to LOG as one JSON object:
method, path, headers (list of [name, value] in order), body (text, UTF-8 with
replacement) and body_hex (the exact bytes).
"""
import argparse
import json
import ssl
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

parser = argparse.ArgumentParser()
parser.add_argument("--port", type=int, required=True)
parser.add_argument("--cert", required=True)
parser.add_argument("--key", required=True)
parser.add_argument("--routes", required=True)
parser.add_argument("--log", required=True)
args = parser.parse_args()

log_lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *unused):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        record = {
            "method": self.command,
            "path": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("utf-8", "replace"),
            "body_hex": body.hex(),
        }
        with log_lock, open(args.log, "a") as log:
            log.write(json.dumps(record) + "\n")
        with open(args.routes) as f:
            routes = json.load(f)
        answer = routes.get(self.command + " " + self.path.split("?")[0])
        if answer is None:
            answer = {"status": 404, "body": "not found\n"}
        if answer.get("echo"):
            payload = body
        elif "body_file" in answer:
            with open(answer["body_file"], "rb") as f:
                payload = f.read()
        else:
            payload = answer.get("body", "").encode("utf-8")
        self.send_response(answer.get("status", 200))
        for name, value in answer.get("headers", {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        if "cut_after" in answer:
            self.wfile.write(payload[: answer["cut_after"]])
            self.wfile.flush()
            self.close_connection = True
            return
        self.wfile.write(payload)

    do_GET = do_POST = do_PUT = do_HEAD = handle_any


context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(args.cert, args.key)
server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
server.socket = context.wrap_socket(server.socket, server_side=True)
server.serve_forever()
