#!/usr/bin/python3
"""Local stand-in of the management server, for tests and `make run`.

Serves HTTPS (HTTP/2 by ALPN, HTTP/1.1 otherwise) on 127.0.0.1 only, with
certificates of a private CA that it makes with `openssl` at start:

  mgmt    DNS:localhost          the management host
  vpn     DNS:vpn.quorvane.test  a gateway, dialled by address
  wrong   DNS:wrong.quorvane.test
  iponly  IP:127.0.0.1

Every request is recorded (connection, ALPN, method, path, query, headers,
body); replies are scripted per path, else a code-0 JSON envelope. The path
/api/ws/socket upgrades to a websocket that records what the client sends and
pushes what it is told to.

Control: one JSON command a line on standard input, one JSON answer a line on
standard output (the first line printed is {"ready": ...}). End of input ends
the server, unless --keep is given (then it runs until SIGTERM). Commands
(field "op"):

  reply     path, and a reply: status, json | body | body_b64, content_type (null:
            no Content-Type header), headers [[k, v]],
            delay (s), drip (s between bytes), close (drop the connection),
            size (a body of that many bytes), times (used this often, then
            the next scripted reply; the last one stays),
            file (a file's bytes, streamed from disk, answering a "Range:
            bytes=a-b" request with 206 and Content-Range unless
            ignore_range is set), cut_after (file: send the headers, then
            only that many body bytes, then drop the connection)
  clear     forget scripted replies and records
  records   every HTTP request so far (a PUT under /sink/ is not kept: its
            record has sink_length and sink_sha256 instead of the body)
  listen    cert (a name above, or null for plain HTTP), hang (accept and
            never speak): opens another port with the same routes
  ws_config refuse {status, body}, pong (answer pings, default true)
  ws_push   text (to every open websocket, or conn)
  ws_big    size: one text frame header of that length, then bytes until the
            client goes
  ws_close  code: close frame from the server; ws_drop: cut the TCP link
  ws_ping   data: a ping from the server (the client's pong is recorded)
  ws_records  frames received: {conn, kind, data, code}; ws_conns: open ones

--policies FILE serves the policies of a readable JSON file (policies.py) as
protobuf bodies in place of the empty ones; demo_policies.json turns
antivirus, data-loss prevention and the watermark on for `make run`.
--static PREFIX=DIR serves the files below DIR for GET requests under PREFIX
(the virus database under /av/lib/). --log-requests prints one line per
request to standard error, with the events the agent posts decoded.

The data-loss-prevention event post (/api/esec/event/edlp), unless a reply is
scripted for it, is answered with a success result that hands every posted
event id a backup and a screenshot upload address on this server's /sink/
(https://<Host of the post>/sink/edlp/<id> and .../sink/edlp/im_<id>).
"""
import argparse
import base64
import hashlib
import json
import os
import pathlib
import re
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

try:
    import h2.config
    import h2.connection
    import h2.events
    HAVE_H2 = True
except ImportError:  # HTTP/1.1 only
    HAVE_H2 = False

WS_PATH = "/api/ws/socket"
WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
MAX_REQUEST_BODY = 64 << 20
CERTS = {
    "mgmt": "DNS:localhost",
    "vpn": "DNS:vpn.quorvane.test",
    "wrong": "DNS:wrong.quorvane.test",
    "iponly": "IP:127.0.0.1",
}
DEFAULT_REPLIES = {
    "/api/setting": {"json": {"code": 0, "data": {"vpn_domain": "vpn.quorvane.test"}}},
    "/api/security/config": {"json": {"code": 0, "data": []}},
    "/api/security/report": {"json": {"code": 0, "data": {"pass": True}}},
    "/api/v1/it/net_diagnose/detail": {"json": {"code": 0, "data": {"public_network": [], "private_network": []}}},
    "/api/v1/dynamic_security/trigger": {"json": {"code": 0, "data": {"modules": 0}}},
    "/api/v1/wifi": {"json": {"code": 0, "data": {"employee_setting": {"enable": False}, "wired_setting": {"enable": False}}}},
    "/api/v1/it/dns/detail": {"json": {"code": 0, "data": {"type": [], "dns": [], "websites": []}}},
    "/api/vpn/list": {"json": {"code": 0, "data": []}},
    # Protobuf bodies: an empty antivirus policy (antivirus off) and an empty
    # event reply (code 0, success).
    "/api/esec/config/av": {"body": "", "content_type": "application/x-protobuf"},
    "/api/esec/event/av": {"body": "", "content_type": "application/x-protobuf"},
    # An empty data-loss-prevention policy: the feature off.
    "/api/esec/config/edlp": {"body": "", "content_type": "application/x-protobuf"},
    # An empty watermark policy (protobuf too): no watermark.
    "/api/security/edlp/watermark/conf": {"body": "", "content_type": "application/x-protobuf"},
}
EDLP_EVENT_PATH = "/api/esec/event/edlp"


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_certs(d):
    """A private CA and one leaf certificate per name of CERTS."""
    d = pathlib.Path(d)
    ca_key, ca = d / "ca.key", d / "ca.pem"
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", str(ca_key), "-out", str(ca), "-days", "2", "-subj", "/CN=Quorvane Test CA",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    for name, san in CERTS.items():
        key, csr, crt, ext = (d / f"{name}.{x}" for x in ("key", "csr", "pem", "ext"))
        openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", str(key), "-out", str(csr), "-subj", f"/CN={name}")
        ext.write_text(f"subjectAltName={san}\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n")
        openssl("x509", "-req", "-in", str(csr), "-CA", str(ca), "-CAkey", str(ca_key), "-CAcreateserial",
                "-days", "2", "-out", str(crt), "-extfile", str(ext))
    return d


class State:
    """Routes, records and websockets, shared by every port; one lock."""

    def __init__(self, cert_dir):
        self.cert_dir = pathlib.Path(cert_dir)
        self.lock = threading.Lock()
        self.routes = {}
        self.records = []
        self.ws_records = []
        self.ws_conns = {}
        self.ws_refuse = None
        self.ws_pong = True
        self.next_conn = 0
        self.stopping = threading.Event()
        # path -> fn(body bytes) -> reply: computed replies (the stand-in
        # gateway's /vpn/conn); a scripted reply with "hook": true defers to it.
        self.hooks = {}
        # (url prefix, folder): files served below the prefix (--static).
        self.static = []
        # fn(method, path, headers, body): the request log (--log-requests).
        self.log = None

    def conn_id(self):
        with self.lock:
            self.next_conn += 1
            return self.next_conn

    def take_reply(self, path, body=b"", headers=()):
        with self.lock:
            queue = self.routes.get(path)
            if not queue and path == EDLP_EVENT_PATH:
                return edlp_event_reply(body, headers)
            if not queue and path not in DEFAULT_REPLIES:
                served = static_reply(self.static, path)
                if served:
                    return served
            if not queue:
                reply = dict(DEFAULT_REPLIES.get(path, {"json": {"code": 0}}))
                if path in self.hooks:
                    reply["hook"] = True
            else:
                reply = queue[0]
                if len(queue) > 1:
                    left = reply.get("times", 1) - 1
                    if left <= 0:
                        queue.pop(0)
                    else:
                        reply["times"] = left
                reply = dict(reply)
            hook = self.hooks.get(path) if reply.get("hook") else None
        return dict(reply, **hook(body)) if hook else reply

    def context(self, cert, alpn):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(self.cert_dir / f"{cert}.pem", self.cert_dir / f"{cert}.key")
        ctx.set_alpn_protocols(alpn)
        return ctx


def parse_range(value, total):
    """(start, end) inclusive of a single "bytes=a-b" range, or None."""
    m = re.fullmatch(r"\s*bytes=(\d*)-(\d*)\s*", value or "")
    if not m or (not m.group(1) and not m.group(2)):
        return None
    if not m.group(1):  # the last n bytes
        n = int(m.group(2))
        return (max(total - n, 0), total - 1) if n else None
    start = int(m.group(1))
    end = min(int(m.group(2)), total - 1) if m.group(2) else total - 1
    return (start, end) if start <= end else None


def file_reply(reply, headers):
    """(status, extra headers, start, length) of a file reply to a request."""
    total = os.path.getsize(reply["file"])
    h = {k.lower(): v for k, v in headers}
    rng = None if reply.get("ignore_range") else h.get("range")
    if rng is not None:
        span = parse_range(rng, total)
        if span is None:
            return 416, [("Content-Range", f"bytes */{total}")], 0, 0
        start, end = span
        return 206, [("Content-Range", f"bytes {start}-{end}/{total}")], start, end - start + 1
    return 200, [("Accept-Ranges", "bytes")], 0, total


def file_chunks(path, start, length, chunk=1 << 20):
    with open(path, "rb") as f:
        f.seek(start)
        while length > 0:
            data = f.read(min(chunk, length))
            if not data:
                return
            length -= len(data)
            yield data


def reply_bytes(reply):
    if "size" in reply:
        return b"x" * int(reply["size"])
    if "body_b64" in reply:
        return base64.b64decode(reply["body_b64"])
    if "json" in reply:
        return json.dumps(reply["json"], ensure_ascii=False).encode()
    body = reply.get("body", "")
    return body.encode() if isinstance(body, str) else bytes(body)


class Listener:
    def __init__(self, state, cert, hang=False, port=0, host="127.0.0.1"):
        self.state, self.cert, self.hang = state, cert, hang
        self.sock = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, port))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        alpn = ["h2", "http/1.1"] if HAVE_H2 else ["http/1.1"]
        self.ctx = state.context(cert, alpn) if cert else None
        threading.Thread(target=self.accept_loop, name=f"accept-{self.port}", daemon=True).start()

    def accept_loop(self):
        held = []
        while not self.state.stopping.is_set():
            try:
                raw, peer = self.sock.accept()
            except OSError:
                return
            if self.hang:
                held.append(raw)  # never answered
                continue
            threading.Thread(target=self.serve, args=(raw, peer), daemon=True).start()

    def serve(self, raw, peer):
        conn = self.state.conn_id()
        try:
            # Headers and body go in separate writes: without this, Nagle and
            # the peer's delayed ACK hold every reply for some 40 ms.
            raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            sock, alpn = raw, None
            if self.ctx:
                raw.settimeout(10)
                sock = self.ctx.wrap_socket(raw, server_side=True)
                alpn = sock.selected_alpn_protocol()
            sock.settimeout(None)
            info = {"conn": conn, "port": self.port, "peer": peer[1], "alpn": alpn or ""}
            if alpn == "h2":
                H2Session(self.state, sock, info).run()
            else:
                Http1Session(self.state, sock, info).run()
        except (OSError, ssl.SSLError, ValueError):
            pass
        finally:
            try:
                raw.close()
            except OSError:
                pass


SINK_PREFIX = "/sink/"


class Sink:
    """A PUT body under /sink/ (pre-signed upload addresses): counted and hashed
    as it arrives, never kept, so uploads of any size cost no memory."""

    def __init__(self):
        self.length, self.sha = 0, hashlib.sha256()

    def __iadd__(self, data):
        self.length += len(data)
        self.sha.update(data)
        return self


def pb_varint(data, i):
    out, shift = 0, 0
    while True:
        if i >= len(data) or shift > 63:
            raise ValueError("truncated varint")
        b = data[i]
        i += 1
        out |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return out, i


def pb_fields(data):
    """(field number, wire type, value) of one protobuf message, in order."""
    i = 0
    while i < len(data):
        key, i = pb_varint(data, i)
        number, wire = key >> 3, key & 7
        if wire == 0:
            value, i = pb_varint(data, i)
        elif wire == 2:
            n, i = pb_varint(data, i)
            if i + n > len(data):
                raise ValueError("truncated field")
            value, i = data[i:i + n], i + n
        elif wire in (1, 5):
            n = 8 if wire == 1 else 4
            value, i = data[i:i + n], i + n
        else:
            raise ValueError("unsupported wire type")
        yield number, wire, value


def pb_len(number, payload):
    def varint(n):
        out = b""
        while True:
            b = n & 0x7F
            n >>= 7
            out += bytes([b | (0x80 if n else 0)])
            if not n:
                return out
    return varint(number << 3 | 2) + varint(len(payload)) + payload


def edlp_event_reply(body, headers):
    """EventResponse for a DlpEventRequest: code 0 and upload addresses on
    the sink for every event id (events: field 15; event_id: field 1)."""
    try:
        ids = []
        for number, wire, event in pb_fields(body):
            if number == 15 and wire == 2:
                ids += [v.decode("utf-8") for n, w, v in pb_fields(event) if n == 1 and w == 2][:1]
    except (ValueError, UnicodeDecodeError):
        return {"status": 400, "json": {"code": 400, "message": "bad event request"}}
    h = {k.lower(): v for k, v in headers}
    host = h.get(":authority") or h.get("host") or "localhost"
    base = f"https://{host}{SINK_PREFIX}edlp/"
    files = b"".join(pb_len(1, pb_len(1, i.encode()) + pb_len(2, (base + urllib.parse.quote(i, safe="")).encode()))
                     for i in ids)
    shots = b"".join(pb_len(2, pb_len(1, i.encode()) + pb_len(2, (base + "im_" + urllib.parse.quote(i, safe="")).encode()))
                     for i in ids)
    return {"body_b64": base64.b64encode(pb_len(10, files + shots)).decode(), "content_type": "application/x-protobuf"}


def static_reply(mounts, path):
    """A file reply for a path under a --static prefix (404 when the file is
    missing or the path leaves the folder), or None outside every prefix.
    mounts: (prefix, folder) pairs, each folder resolved once at start."""
    for prefix, base in mounts:
        if not path.startswith(prefix):
            continue
        target = (base / path[len(prefix):]).resolve()
        if target != base and base in target.parents and target.is_file():
            return {"file": str(target)}
        return {"status": 404, "json": {"code": 404, "message": "not found"}}
    return None


# Event posts the request log decodes, by path: the message each carries.
EVENT_TYPES = {
    EDLP_EVENT_PATH: "quorvane.ostralune.event.v2.DlpEventRequest",
    "/api/esec/event/av": "quorvane.ostralune.event.v2.AVEventRequest",
}


def request_logger(schema, out=sys.stderr):
    """fn(method, path, headers, body) printing one line per request; an event
    post adds one line per event it carries (what it found where, never the
    matched text itself)."""
    def log(method, path, headers, body):
        stamp = time.strftime("%H:%M:%S")
        if isinstance(body, Sink):
            print(f"{stamp} {method} {path}: upload of {body.length} bytes, sha256 {body.sha.hexdigest()}",
                  file=out, flush=True)
            return
        print(f"{stamp} {method} {path} ({len(body)} bytes)", file=out, flush=True)
        kind = EVENT_TYPES.get(path)
        if kind and schema and body:
            for line in event_lines(schema, kind, body):
                print(f"{stamp}   {line}", file=out, flush=True)
    return log


def event_lines(schema, kind, body):
    import policies
    try:
        decoded = schema.decode(kind, body)
    except policies.PolicyError as e:
        return [str(e)]
    lines = []
    for e in decoded.get("events", []):
        if kind.endswith("DlpEventRequest"):
            target = e.get("target_file", {})
            lines.append("dlp event {}: rule {!r}, tag {}, file {}, app {!r}, found {}".format(
                e.get("event_id", "?"), e.get("config_desc", {}).get("cfg_name", ""), e.get("leak_target_tag", ""),
                target.get("leak_file_path", ""), e.get("app_leak", {}).get("app_name", ""),
                ",".join(target.get("detected_sensitive_data", [])) or "-"))
        else:
            lines.append("av event " + json.dumps(e, ensure_ascii=False))
    return lines


def is_sink(method, target):
    return method == "PUT" and urllib.parse.urlsplit(target).path.startswith(SINK_PREFIX)


def record(state, info, method, target, headers, body):
    url = urllib.parse.urlsplit(target)
    rec = dict(info, method=method, path=url.path, query=url.query, headers=headers)
    if isinstance(body, Sink):
        rec.update(body="", sink_length=body.length, sink_sha256=body.sha.hexdigest())
    else:
        rec["body"] = base64.b64encode(body).decode()
    with state.lock:
        rec["seq"] = len(state.records) + 1
        state.records.append(rec)
        log = state.log
    if log:
        log(method, url.path, headers, body)
    return url.path


class Reader:
    """Reads a socket through a buffer of what came early."""

    def __init__(self, sock, buf=b""):
        self.sock, self.buf = sock, buf

    def fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise ValueError("closed")
        self.buf += chunk

    def read_until(self, mark, limit=1 << 20):
        while mark not in self.buf:
            if len(self.buf) > limit:
                raise ValueError("header too long")
            self.fill()
        head, self.buf = self.buf.split(mark, 1)
        return head

    def read_n(self, n):
        while len(self.buf) < n:
            self.fill()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out


class Http1Session(Reader):
    def __init__(self, state, sock, info):
        super().__init__(sock)
        self.state, self.info = state, info

    def read_body(self, headers, sink=None):
        h = {k.lower(): v for k, v in headers}
        if sink is not None:
            if h.get("expect", "").lower() == "100-continue":
                self.sock.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
            left = int(h.get("content-length", "0"))
            take = min(left, len(self.buf))
            sink += self.buf[:take]
            self.buf, left = self.buf[take:], left - take
            while left > 0:
                chunk = self.sock.recv(min(left, 1 << 20))
                if not chunk:
                    raise ValueError("closed")
                sink += chunk
                left -= len(chunk)
            return sink
        if "chunked" in h.get("transfer-encoding", "").lower():
            body = b""
            while True:
                size = int(self.read_until(b"\r\n").split(b";")[0], 16)
                if size == 0:
                    self.read_until(b"\r\n")
                    return body
                body += self.read_n(size)
                self.read_n(2)
                if len(body) > MAX_REQUEST_BODY:
                    raise ValueError("body too long")
        n = int(h.get("content-length", "0"))
        if n > MAX_REQUEST_BODY:
            raise ValueError("body too long")
        if h.get("expect", "").lower() == "100-continue":
            self.sock.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
        return self.read_n(n)

    def run(self):
        while True:
            head = self.read_until(b"\r\n\r\n").decode("latin-1")
            lines = head.split("\r\n")
            method, target, _ = lines[0].split(" ", 2)
            headers = [tuple(x.strip() for x in l.split(":", 1)) for l in lines[1:] if ":" in l]
            body = self.read_body(headers, Sink() if is_sink(method, target) else None)
            path = record(self.state, self.info, method, target, headers, body)
            h = {k.lower(): v for k, v in headers}
            if path == WS_PATH and h.get("upgrade", "").lower() == "websocket":
                WebSocket(self.state, self.sock, self.info, h, self.buf).run()
                return
            if not self.respond(self.state.take_reply(path, body, headers), headers):
                return

    def respond_file(self, reply, headers):
        status, extra, start, length = file_reply(reply, headers)
        out = [f"HTTP/1.1 {status} Status", "Content-Type: application/octet-stream"]
        out += [f"{k}: {v}" for k, v in extra]
        out.append(f"Content-Length: {length}")
        self.sock.sendall(("\r\n".join(out) + "\r\n\r\n").encode("latin-1"))
        cut = reply.get("cut_after")
        sent = 0
        for data in file_chunks(reply["file"], start, length):
            if cut is not None and sent + len(data) >= int(cut):
                self.sock.sendall(data[:int(cut) - sent])
                return False
            self.sock.sendall(data)
            sent += len(data)
        return True

    def respond(self, reply, headers=()):
        time.sleep(float(reply.get("delay", 0)))
        if reply.get("close"):
            return False
        if "file" in reply:
            return self.respond_file(reply, headers)
        body = reply_bytes(reply)
        status = int(reply.get("status", 200))
        out = [f"HTTP/1.1 {status} {reply.get('reason', 'Status')}"]
        ctype = "application/json" if "json" in reply else reply.get("content_type", "text/plain; charset=utf-8")
        if ctype is not None:  # a content_type of null sends no Content-Type header
            out.append(f"Content-Type: {ctype}")
        out += [f"{k}: {v}" for k, v in reply.get("headers", [])]
        out.append(f"Content-Length: {len(body)}")
        self.sock.sendall(("\r\n".join(out) + "\r\n\r\n").encode("latin-1"))
        drip = float(reply.get("drip", 0))
        if drip:
            for i in range(len(body)):
                self.sock.sendall(body[i:i + 1])
                time.sleep(drip)
        else:
            self.sock.sendall(body)
        return True


class H2Session:
    def __init__(self, state, sock, info):
        self.state, self.sock, self.info = state, sock, info
        self.conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=False,
                                                                             header_encoding="utf-8"))
        self.streams = {}
        self.window = threading.Condition()

    def flush(self):
        data = self.conn.data_to_send()
        if data:
            self.sock.sendall(data)

    def run(self):
        self.conn.initiate_connection()
        self.flush()
        while True:
            data = self.sock.recv(65536)
            if not data:
                return
            for ev in self.conn.receive_data(data):
                if isinstance(ev, h2.events.RequestReceived):
                    pseudo = dict((k, v) for k, v in ev.headers if k.startswith(":"))
                    sink = is_sink(pseudo.get(":method", ""), pseudo.get(":path", "/"))
                    self.streams[ev.stream_id] = [list(ev.headers), Sink() if sink else b""]
                elif isinstance(ev, h2.events.DataReceived):
                    self.streams[ev.stream_id][1] += ev.data
                    self.conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                elif isinstance(ev, h2.events.StreamEnded):
                    self.handle(ev.stream_id)
                elif isinstance(ev, h2.events.ConnectionTerminated):
                    self.flush()
                    return
            self.flush()

    def handle(self, sid):
        headers, body = self.streams.pop(sid)
        pseudo = dict((k, v) for k, v in headers if k.startswith(":"))
        plain = [(k, v) for k, v in headers if not k.startswith(":")]
        path = record(self.state, self.info, pseudo.get(":method", ""), pseudo.get(":path", "/"), plain, body)
        reply = self.state.take_reply(path, body, headers)
        time.sleep(float(reply.get("delay", 0)))
        if reply.get("close"):
            raise ValueError("scripted close")
        if "file" in reply:
            status, extra, start, length = file_reply(reply, plain)
            out = [(":status", str(status)), ("content-type", "application/octet-stream"),
                   ("content-length", str(length))] + [(k.lower(), v) for k, v in extra]
            self.conn.send_headers(sid, out, end_stream=not length)
            self.flush()
            cut = reply.get("cut_after")
            sent = 0
            for chunk in file_chunks(reply["file"], start, length, self.conn.max_outbound_frame_size):
                if cut is not None and sent + len(chunk) >= int(cut):
                    self.send_data(sid, chunk[:int(cut) - sent], 0, end=False)
                    raise ValueError("scripted cut")
                sent += len(chunk)
                self.send_data(sid, chunk, 0, end=(sent == length))
            return
        data = reply_bytes(reply)
        ctype = "application/json" if "json" in reply else reply.get("content_type", "text/plain; charset=utf-8")
        out = [(":status", str(int(reply.get("status", 200))))]
        if ctype is not None:
            out.append(("content-type", ctype))
        out.append(("content-length", str(len(data))))
        out += [(k.lower(), v) for k, v in reply.get("headers", [])]
        self.conn.send_headers(sid, out, end_stream=not data)
        self.flush()
        self.send_data(sid, data, float(reply.get("drip", 0)))

    def send_data(self, sid, data, drip, end=True):
        step = 1 if drip else self.conn.max_outbound_frame_size
        while data:
            while self.conn.local_flow_control_window(sid) <= 0:
                self.wait_window()
            n = min(step, self.conn.local_flow_control_window(sid), len(data))
            self.conn.send_data(sid, data[:n], end_stream=end and (n == len(data)))
            data = data[n:]
            self.flush()
            if drip:
                time.sleep(drip)

    def wait_window(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise ValueError("closed")
        self.conn.receive_data(chunk)
        self.flush()


class WebSocket(Reader):
    def __init__(self, state, sock, info, headers, rest):
        super().__init__(sock, rest)
        self.state, self.info, self.headers = state, info, headers
        self.wlock = threading.Lock()

    def run(self):
        with self.state.lock:
            refuse = self.state.ws_refuse
        if refuse:
            body = refuse.get("body", "")
            body = json.dumps(body) if not isinstance(body, str) else body
            data = body.encode()
            self.sock.sendall((f"HTTP/1.1 {int(refuse.get('status', 401))} Refused\r\nContent-Type: application/json\r\n"
                               f"Content-Length: {len(data)}\r\nConnection: close\r\n\r\n").encode() + data)
            return
        key = self.headers.get("sec-websocket-key", "")
        accept = base64.b64encode(hashlib.sha1((key + WS_GUID).encode()).digest()).decode()
        self.sock.sendall(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           f"Sec-WebSocket-Accept: {accept}\r\n\r\n").encode())
        conn = self.info["conn"]
        with self.state.lock:
            self.state.ws_conns[conn] = self
        try:
            self.read_loop()
        finally:
            with self.state.lock:
                self.state.ws_conns.pop(conn, None)

    def read_frame(self):
        b1, b2 = self.read_n(2)
        op, masked, n = b1 & 0x0F, b2 & 0x80, b2 & 0x7F
        if n == 126:
            n = struct.unpack("!H", self.read_n(2))[0]
        elif n == 127:
            n = struct.unpack("!Q", self.read_n(8))[0]
        if n > MAX_REQUEST_BODY:
            raise ValueError("frame too long")
        mask = self.read_n(4) if masked else b"\0\0\0\0"
        data = bytes(c ^ mask[i % 4] for i, c in enumerate(self.read_n(n)))
        return op, data

    def note(self, kind, data=b"", code=None):
        rec = {"conn": self.info["conn"], "kind": kind, "data": data.decode("utf-8", "replace"), "t": time.monotonic()}
        if code is not None:
            rec["code"] = code
        with self.state.lock:
            self.state.ws_records.append(rec)

    def read_loop(self):
        while True:
            op, data = self.read_frame()
            if op == 0x1 or op == 0x0:
                self.note("text", data)
            elif op == 0x9:
                with self.state.lock:
                    pong = self.state.ws_pong
                if pong:
                    self.send(0xA, data)
                self.note("ping", data)  # after the pong: a frame sent once this shows follows it
            elif op == 0xA:
                self.note("pong", data)
            elif op == 0x8:
                code = struct.unpack("!H", data[:2])[0] if len(data) >= 2 else None
                self.note("close", data[2:], code)
                try:
                    self.send(0x8, data[:2])
                finally:
                    self.sock.close()
                return

    def send(self, op, data):
        n = len(data)
        head = bytes([0x80 | op])
        if n < 126:
            head += bytes([n])
        elif n < 65536:
            head += bytes([126]) + struct.pack("!H", n)
        else:
            head += bytes([127]) + struct.pack("!Q", n)
        with self.wlock:
            self.sock.sendall(head + data)

    def send_big(self, size):
        with self.wlock:
            self.sock.sendall(bytes([0x81, 127]) + struct.pack("!Q", size))
            chunk = b"a" * 65536
            sent = 0
            try:
                while sent < size:
                    self.sock.sendall(chunk[:min(len(chunk), size - sent)])
                    sent += len(chunk)
            except OSError:
                pass

    def drop(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


class Control:
    def __init__(self, state, main):
        self.state, self.main = state, main
        self.listeners = [main]

    def ws_targets(self, cmd):
        with self.state.lock:
            conns = dict(self.state.ws_conns)
        if "conn" in cmd:
            return [conns[cmd["conn"]]] if cmd["conn"] in conns else []
        return list(conns.values())

    def handle(self, cmd):
        op = cmd.get("op")
        s = self.state
        if op == "reply":
            reply = {k: v for k, v in cmd.items() if k not in ("op", "path", "append")}
            with s.lock:
                if cmd.get("append"):
                    s.routes.setdefault(cmd["path"], []).append(reply)
                else:
                    s.routes[cmd["path"]] = [reply]
            return {"ok": True}
        if op == "clear":
            with s.lock:
                s.routes.clear()
                s.records.clear()
                s.ws_records.clear()
                s.ws_refuse, s.ws_pong = None, True
            return {"ok": True}
        if op == "records":
            with s.lock:
                return {"ok": True, "records": list(s.records)}
        if op == "listen":
            l = Listener(s, cmd.get("cert"), hang=bool(cmd.get("hang")))
            self.listeners.append(l)
            return {"ok": True, "port": l.port}
        if op == "ws_config":
            with s.lock:
                if "refuse" in cmd:
                    s.ws_refuse = cmd["refuse"]
                if "pong" in cmd:
                    s.ws_pong = bool(cmd["pong"])
            return {"ok": True}
        if op == "ws_push":
            targets = self.ws_targets(cmd)
            for ws in targets:
                ws.send(0x1, cmd.get("text", "").encode())
            return {"ok": True, "sent": len(targets)}
        if op == "ws_big":
            targets = self.ws_targets(cmd)
            for ws in targets:
                threading.Thread(target=ws.send_big, args=(int(cmd["size"]),), daemon=True).start()
            return {"ok": True, "sent": len(targets)}
        if op == "ws_close":
            targets = self.ws_targets(cmd)
            for ws in targets:
                ws.send(0x8, struct.pack("!H", int(cmd.get("code", 1000))))
            return {"ok": True, "sent": len(targets)}
        if op == "ws_ping":
            targets = self.ws_targets(cmd)
            for ws in targets:
                ws.send(0x9, cmd.get("data", "").encode())
            return {"ok": True, "sent": len(targets)}
        if op == "ws_drop":
            targets = self.ws_targets(cmd)
            for ws in targets:
                ws.drop()
            return {"ok": True, "sent": len(targets)}
        if op == "ws_records":
            with s.lock:
                return {"ok": True, "records": list(s.ws_records)}
        if op == "ws_conns":
            with s.lock:
                return {"ok": True, "conns": sorted(s.ws_conns)}
        return {"ok": False, "error": f"unknown op {op!r}"}


def serve_control(control, state, keep):
    """Answers control commands from standard input until it ends (then
    waits for SIGTERM when `keep`), and stops the listeners."""
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            answer = control.handle(json.loads(line))
        except Exception as e:  # a bad command is answered, never fatal
            answer = {"ok": False, "error": str(e)}
        print(json.dumps(answer), flush=True)
    if keep:
        threading.Event().wait()
    state.stopping.set()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--dir", help="folder for the CA and certificates (default: a temporary one)")
    ap.add_argument("--port", type=int, default=0, help="port of the management host (default: any free one)")
    ap.add_argument("--keep", action="store_true", help="keep running after the end of standard input")
    ap.add_argument("--vpn-list", help="JSON file: the gateways /api/vpn/list serves (default: none)")
    ap.add_argument("--policies", help="JSON file of policies served as protobuf bodies (see policies.py)")
    ap.add_argument("--static", action="append", default=[], metavar="PREFIX=DIR",
                    help="serve the files of DIR under the URL prefix PREFIX")
    ap.add_argument("--log-requests", action="store_true", help="one line per request on standard error")
    args = ap.parse_args()
    if args.vpn_list:
        DEFAULT_REPLIES["/api/vpn/list"] = {"json": {"code": 0, "data": json.loads(pathlib.Path(args.vpn_list).read_text())}}
    schema = None
    if args.policies or args.log_requests:
        import policies
        try:
            schema = policies.Schema()
            bodies = policies.load(args.policies, schema) if args.policies else {}
        except policies.PolicyError as e:
            print(f"mgmt_server: {e}", file=sys.stderr)
            return 2
        for path, body in bodies.items():
            DEFAULT_REPLIES[path] = {"body_b64": base64.b64encode(body).decode(), "content_type": "application/x-protobuf"}
    mounts = []
    for spec in args.static:
        prefix, sep, folder = spec.partition("=")
        if not sep or not prefix.startswith("/") or not os.path.isdir(folder):
            print(f"mgmt_server: --static wants PREFIX=DIR with an existing DIR: {spec}", file=sys.stderr)
            return 2
        mounts.append((prefix, pathlib.Path(folder).resolve()))
    tmp = None
    if args.dir:
        cert_dir = pathlib.Path(args.dir)
        cert_dir.mkdir(parents=True, exist_ok=True)
    else:
        tmp = tempfile.TemporaryDirectory(prefix="qv-mgmt-")
        cert_dir = pathlib.Path(tmp.name)
    make_certs(cert_dir)
    state = State(cert_dir)
    state.static = mounts
    if args.log_requests:
        state.log = request_logger(schema)
    main_listener = Listener(state, "mgmt", port=args.port)
    control = Control(state, main_listener)
    print(json.dumps({"ready": True, "port": main_listener.port, "dir": str(cert_dir),
                      "ca": str(cert_dir / "ca.pem"), "h2": HAVE_H2}), flush=True)
    serve_control(control, state, args.keep)
    if tmp:
        tmp.cleanup()
    return 0


if __name__ == "__main__":
    sys.exit(main())
