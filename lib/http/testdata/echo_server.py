"""Loopback HTTP server for the client's tests.

Usage: echo_server.py tcp|unix:PATH. Prints the port (or "ready") on the first line.
Routes: /echo (JSON of method, path, headers, body), /status/N (status N, empty
body), /slow (answers after 5 s), /big/N (N bytes of "x"), /stream (200 and a
chunked body that goes on until the client hangs up, 60 s at most), /continue/N
(an interim 100, then status N with a body), /redirect/N?to=URL (status N
with Location URL and a body), /chain/N (302 to /chain/N-1; /chain/0 echoes).
"""
import http.server
import json
import os
import socketserver
import sys
import time
import urllib.parse


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if self.path.startswith("/status/"):
            self.send_response(int(self.path.split("/")[2]))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        route = urllib.parse.urlsplit(self.path)
        location = None
        if route.path.startswith("/redirect/"):
            status = int(route.path.split("/")[2])
            location = urllib.parse.parse_qs(route.query)["to"][0]
        elif route.path.startswith("/chain/") and int(route.path.split("/")[2]) > 0:
            status, location = 302, "/chain/%d" % (int(route.path.split("/")[2]) - 1)
        if location is not None:
            self.send_response(status)
            self.send_header("Location", location)
            self.send_header("Content-Length", "5")
            self.end_headers()
            self.wfile.write(b"moved")
            return
        if self.path == "/slow":
            time.sleep(5)
        if self.path == "/stream":
            self.stream_until_hung_up()
            return
        if self.path.startswith("/continue/"):
            self.wfile.write(b"HTTP/1.1 100 Continue\r\n\r\n")
            self.send_response(int(self.path.split("/")[2]))
            self.send_header("Content-Length", "4")
            self.end_headers()
            self.wfile.write(b"done")
            return
        if self.path.startswith("/big/"):
            out = b"x" * int(self.path.split("/")[2])
        else:
            out = json.dumps({
                "method": self.command,
                "path": self.path,
                "headers": {k.lower(): v for k, v in self.headers.items()},
                "body": body.decode("utf-8", "replace"),
            }).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("X-Test", "yes")
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)

    def stream_until_hung_up(self):
        self.send_response(200)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        deadline = time.monotonic() + 60
        try:
            while time.monotonic() < deadline:
                self.wfile.write(b"400\r\n" + b"x" * 1024 + b"\r\n")
                self.wfile.flush()
                time.sleep(0.01)
        except (BrokenPipeError, ConnectionResetError):
            pass
        self.close_connection = True

    do_GET = do_POST = do_PUT = do_DELETE = handle_any


class UnixHandler(Handler):
    def address_string(self):
        return "unix"


class TCPServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


class UnixServer(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True


def main():
    mode = sys.argv[1]
    if mode == "tcp":
        server = TCPServer(("127.0.0.1", 0), Handler)
        print(server.server_address[1], flush=True)
    else:
        path = mode.split(":", 1)[1]
        if os.path.exists(path):
            os.unlink(path)
        server = UnixServer(path, UnixHandler)
        print("ready", flush=True)
    server.serve_forever()


main()
