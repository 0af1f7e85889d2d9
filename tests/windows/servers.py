#!/usr/bin/env python3
"""The loopback servers of the Windows tests: HTTP/1.1 with connections kept alive, over plain
HTTP and over HTTPS with a certificate for localhost from the tests' authority, one with a
certificate nobody signed and one whose certificate names another host. Each answers what
its request target asks for (below), counts connections, and runs until it is stopped.

  servers.py --certs DIR --ports FILE [--files ROOT]

DIR holds server.pem/key (localhost), untrusted.pem/key and wrong-name.pem/key; FILE gets
the line "HTTP HTTPS UNTRUSTED WRONG_NAME" once all four listen. Targets:
  /bytes/N[.ext]     200 with N bytes of a fixed pattern (Content-Length)
  /chunked/N         200 with N bytes in chunks of 1000
  /status/CODE       that status with a short page
  /redirect          302 to /bytes/10 with a body
  /cut/N             announces N bytes, sends N/10, closes
  /stall             reads the request and never answers
  /slow/MS[.ext]     waits MS milliseconds, then 200 with 10 bytes
  /trickle           200, then a byte every 200 ms for ever
  /held/N[.ext]      200 with N bytes of the pattern: 64 KiB, then 32 KiB/s until /release
                     is asked for (on the same server), then the rest
  /release           lets the answers held so far finish; 200
  /close-mid-head    half a status line, then closes
  /empty             200 without a body
  /echo...           200 whose body is the request line and the Authorization header
  /connections       200 whose body is the number of connections accepted so far
  /images/...        200 whose body is "image " and the target, for any target below
  anything else      the file below ROOT, when --files is given; else 404
"""
import argparse
import os
import socket
import socketserver
import ssl
import threading
import time
from http.server import BaseHTTPRequestHandler

PATTERN = bytes(range(256))


def pattern(size):
    whole, rest = divmod(size, len(PATTERN))
    return PATTERN * whole + PATTERN[:rest]


class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, context, files):
        self.context = context
        self.files = files
        self.connections = 0
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.released = threading.Event()
        super().__init__(("127.0.0.1", 0), Handler)

    def handle_error(self, request, client_address):
        pass  # a client that goes away mid-answer is what some tests do

    def get_request(self):
        sock, address = self.socket.accept()
        with self.lock:
            self.connections += 1
        if self.context:
            sock.settimeout(10)
            try:
                sock = self.context.wrap_socket(sock, server_side=True)
            except (ssl.SSLError, OSError):
                sock.close()
                raise OSError("handshake refused")
            sock.settimeout(None)
        return sock, address


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_body(self, status, body, content_type="application/octet-stream"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        path = self.path.split("?")[0]
        parts = path.strip("/").split("/")
        head = parts[0]
        arg = parts[1].split(".")[0] if len(parts) > 1 else ""
        if head == "bytes":
            self.send_body(200, pattern(int(arg)))
        elif head == "chunked":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            body = pattern(int(arg))
            for at in range(0, len(body), 1000):
                piece = body[at:at + 1000]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
        elif head == "status":
            self.send_body(int(arg), b"<html>status %s</html>" % arg.encode(), "text/html")
        elif head == "redirect":
            self.send_response(302)
            self.send_header("Location", "/bytes/10")
            self.send_header("Content-Length", "5")
            self.end_headers()
            self.wfile.write(b"moved")
        elif head == "cut":
            size = int(arg)
            self.send_response(200)
            self.send_header("Content-Length", str(size))
            self.end_headers()
            self.wfile.write(pattern(size // 10))
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
        elif head == "slow":
            self.server.stopping.wait(int(arg) / 1000)
            self.send_body(200, pattern(10))
        elif head == "stall":
            self.server.stopping.wait()
            self.close_connection = True
        elif head == "trickle":
            self.send_response(200)
            self.send_header("Content-Length", str(1 << 40))
            self.end_headers()
            while not self.server.stopping.wait(0.2):
                try:
                    self.wfile.write(b"x")
                    self.wfile.flush()
                except OSError:
                    break
            self.close_connection = True
        elif head == "held":
            # 64 KiB at once, then 16 KiB every half second until released (so that the
            # client sees a slow server, not a stalled one), then the rest at once.
            body = pattern(int(arg))
            gate = self.server.released
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            at = min(len(body), 64 * 1024)
            self.wfile.write(body[:at])
            self.wfile.flush()
            while not gate.wait(0.5) and at + 16 * 1024 < len(body):
                self.wfile.write(body[at:at + 16 * 1024])
                self.wfile.flush()
                at += 16 * 1024
            self.wfile.write(body[at:])
        elif head == "release":
            # Answers held from now on wait for the next release.
            released, self.server.released = self.server.released, threading.Event()
            released.set()
            self.send_body(200, b"released", "text/plain")
        elif head == "close-mid-head":
            self.wfile.write(b"HTTP/1.1 2")
            self.wfile.flush()
            self.close_connection = True
        elif head == "empty":
            self.send_body(200, b"")
        elif head.startswith("echo"):
            text = self.requestline + "\n" + self.headers.get("Authorization", "")
            self.send_body(200, text.encode("latin-1"), "text/plain")
        elif head == "images":
            self.send_body(200, b"image " + self.path.encode("latin-1"), "image/png")
        elif head == "connections":
            with self.server.lock:
                count = self.server.connections
            self.send_body(200, str(count).encode(), "text/plain")
        elif self.server.files and self.serve_file(path):
            pass
        else:
            self.send_body(404, b"<html>not here</html>", "text/html")

    def serve_file(self, path):
        root = os.path.realpath(self.server.files)
        wanted = os.path.realpath(os.path.join(root, path.lstrip("/")))
        if not wanted.startswith(root + os.sep) or not os.path.isfile(wanted):
            return False
        with open(wanted, "rb") as f:
            self.send_body(200, f.read())
        return True


def tls(certs, name):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(certs, name + ".pem"), os.path.join(certs, name + ".key"))
    return context


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--certs", required=True)
    parser.add_argument("--ports", required=True)
    parser.add_argument("--files")
    args = parser.parse_args()
    servers = [Server(None, args.files)] + [
        Server(tls(args.certs, name), args.files) for name in ("server", "untrusted", "wrong-name")
    ]
    for server in servers:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    ports = " ".join(str(server.server_address[1]) for server in servers)
    with open(args.ports + ".part", "w") as f:
        f.write(ports + "\n")
    os.rename(args.ports + ".part", args.ports)
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        pass
    finally:
        for server in servers:
            server.stopping.set()


if __name__ == "__main__":
    main()
