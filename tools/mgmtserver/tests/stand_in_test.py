#!/usr/bin/python3
"""The stand-in management server answers, records and pushes as its tests
and `make run` expect, seen from Python's own TLS and socket code."""
import base64
import http.client
import json
import os
import socket
import ssl
import struct
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
from stand_in import StandIn  # noqa: E402


class StandInTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s = StandIn()
        cls.ctx = ssl.create_default_context(cafile=cls.s.ca)

    @classmethod
    def tearDownClass(cls):
        cls.s.close()

    def setUp(self):
        self.s.command("clear")

    def get(self, path, port=None, host="localhost", body=None):
        c = http.client.HTTPSConnection(host, port or self.s.port, context=self.ctx, timeout=10)
        c.request("POST" if body else "GET", path, body=body)
        r = c.getresponse()
        out = (r.status, r.getheaders(), r.read())
        c.close()
        return out

    def test_scripted_replies_in_turn_then_the_last_stays(self):
        self.s.reply("/p", json={"code": 1}, times=2)
        self.s.command("reply", path="/p", append=True, status=502, body="<html/>",
                       headers=[["Set-Cookie", "a=b"]])
        codes = [self.get("/p")[0] for _ in range(4)]
        self.assertEqual(codes, [200, 200, 502, 502])
        status, headers, body = self.get("/p")
        self.assertIn(("Set-Cookie", "a=b"), headers)
        self.assertEqual(body, b"<html/>")
        self.assertEqual(json.loads(self.get("/other")[2]), {"code": 0})

    def test_records_path_query_body_and_connection(self):
        self.get("/api/x?k=v&z=1", body=b"hello")
        self.get("/api/x")
        recs = self.s.records("/api/x")
        self.assertEqual([(r["method"], r["query"]) for r in recs], [("POST", "k=v&z=1"), ("GET", "")])
        self.assertEqual(base64.b64decode(recs[0]["body"]), b"hello")
        self.assertNotEqual(recs[0]["conn"], recs[1]["conn"])
        self.assertEqual(recs[0]["alpn"], "")  # no ALPN offered

    def get_range(self, path, rng=None):
        c = http.client.HTTPSConnection("localhost", self.s.port, context=self.ctx, timeout=10)
        c.request("GET", path, headers={"Range": rng} if rng else {})
        r = c.getresponse()
        out = (r.status, r.getheader("Content-Range"), r.read())
        c.close()
        return out

    def test_file_reply_answers_ranges_unless_told_to_ignore_them(self):
        import tempfile
        with tempfile.NamedTemporaryFile() as f:
            f.write(bytes(range(256)) * 40)
            f.flush()
            data = bytes(range(256)) * 40
            self.s.reply("/f", file=f.name)
            cases = [  # range header, status, content range, body
                (None, 200, None, data),
                ("bytes=100-", 206, "bytes 100-10239/10240", data[100:]),
                ("bytes=100-199", 206, "bytes 100-199/10240", data[100:200]),
                ("bytes=10000-99999", 206, "bytes 10000-10239/10240", data[10000:]),
                ("bytes=-10", 206, "bytes 10230-10239/10240", data[-10:]),
                ("bytes=20000-", 416, "bytes */10240", b""),
            ]
            for rng, status, crange, body in cases:
                with self.subTest(rng=rng):
                    self.assertEqual(self.get_range("/f", rng), (status, crange, body))
            self.s.reply("/f", file=f.name, ignore_range=True)
            self.assertEqual(self.get_range("/f", "bytes=100-"), (200, None, data))
            self.s.reply("/f", file=f.name, cut_after=1000)
            with self.assertRaises(http.client.IncompleteRead):
                self.get_range("/f")

    def test_other_certificates_on_their_own_ports(self):
        port = self.s.command("listen", cert="vpn")["port"]
        ctx = ssl.create_default_context(cafile=self.s.ca)
        with socket.create_connection(("127.0.0.1", port)) as raw:
            with ctx.wrap_socket(raw, server_hostname="vpn.quorvane.test") as tls:
                self.assertIn(("DNS", "vpn.quorvane.test"), tls.getpeercert()["subjectAltName"])
        with self.assertRaises(ssl.SSLCertVerificationError):
            self.get("/", port=port)

    @staticmethod
    def recv_exact(tls, n):
        """n bytes: one recv may end at a TLS record's end."""
        out = b""
        while len(out) < n:
            chunk = tls.recv(n - len(out))
            if not chunk:
                break
            out += chunk
        return out

    def test_websocket_push_and_records(self):
        raw = socket.create_connection(("127.0.0.1", self.s.port))
        tls = self.ctx.wrap_socket(raw, server_hostname="localhost")
        tls.sendall(b"GET /api/ws/socket HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n"
                    b"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                    b"Sec-WebSocket-Version: 13\r\n\r\n")
        head = b""
        while b"\r\n\r\n" not in head:
            head += tls.recv(1)
        self.assertIn(b"s3pPLMBiTxaQ9kYGzzhZRbK+xOo=", head)
        self.assertEqual(self.s.push('{"id":"1"}'), 1)
        self.assertEqual(self.recv_exact(tls, 2), b"\x81\x0a")
        self.assertEqual(self.recv_exact(tls, 10), b'{"id":"1"}')
        mask = b"\1\2\3\4"
        data = b"ack"
        tls.sendall(bytes([0x81, 0x80 | len(data)]) + mask + bytes(c ^ mask[i % 4] for i, c in enumerate(data)))
        tls.sendall(bytes([0x88, 0x82]) + mask + bytes(c ^ mask[i % 4] for i, c in enumerate(struct.pack("!H", 1000))))
        self.assertEqual(self.recv_exact(tls, 4), b"\x88\x02\x03\xe8")
        tls.close()
        kinds = [(r["kind"], r["data"], r.get("code")) for r in self.s.ws_records()]
        self.assertEqual(kinds, [("text", "ack", None), ("close", "", 1000)])


if __name__ == "__main__":
    unittest.main(verbosity=2)
