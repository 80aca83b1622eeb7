#!/usr/bin/python3
"""The web server of the lab's server namespace (vpn_lab.Chain): HTTP on
port 80 of every address, IPv4 and IPv6. Paths:

  /status/<n>   answers status n
  /sleep/<s>    waits s seconds (a decimal), then answers 200
  anything else 200 "ok"

Every request is logged as one JSON line (method, path, cookie header,
body length) to --log. With --silent-dns ADDR:PORT it also holds a UDP
socket there that reads nothing and answers nothing (a name server that
never replies). Prints "ready" once it listens; ends on SIGTERM.
"""
import argparse
import json
import signal
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOG_LOCK = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    log_path = None

    def log_message(self, *args):
        pass

    def _answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        with LOG_LOCK, open(self.log_path, "a") as f:
            f.write(json.dumps({"method": self.command, "path": self.path,
                                "cookie": self.headers.get("Cookie"), "body": length}) + "\n")
        status = 200
        parts = self.path.split("/")
        if len(parts) >= 3 and parts[1] == "status" and parts[2].isdigit():
            status = int(parts[2])
        elif len(parts) >= 3 and parts[1] == "sleep":
            try:
                time.sleep(min(float(parts[2]), 60))
            except ValueError:
                pass
        body = b"ok\n"
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Set-Cookie", "lab=1; Path=/")
        self.end_headers()
        self.wfile.write(body)

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = _answer


class DualStack(ThreadingHTTPServer):
    address_family = socket.AF_INET6
    daemon_threads = True

    def server_bind(self):
        self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        super().server_bind()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--log", required=True)
    ap.add_argument("--port", type=int, default=80)
    ap.add_argument("--silent-dns", default="")
    a = ap.parse_args()
    Handler.log_path = a.log
    open(a.log, "w").close()
    silent = None
    if a.silent_dns:
        host, port = a.silent_dns.rsplit(":", 1)
        silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        silent.bind((host, int(port)))
    srv = DualStack(("::", a.port), Handler)
    signal.signal(signal.SIGTERM, lambda *_: threading.Thread(target=srv.shutdown).start())
    print("ready", flush=True)
    srv.serve_forever()
    srv.server_close()
    if silent:
        silent.close()


if __name__ == "__main__":
    sys.exit(main())
