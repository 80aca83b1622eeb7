#!/usr/bin/python3
"""Traces through the lab's chain of routers (tools/gateway/vpn_lab.py):
the hops of qv-trace beside those of Debian's `traceroute -I -n`, a router
that drops its time-exceeded answers, an unreachable route, an IPv6-only
name, 20 traces at once, and echo answers that come 1.5 s late. Run by
ctest with the qv-trace binary and the source root; needs root, traceroute,
nft and dnsmasq.
"""
import ipaddress
import os
import pathlib
import re
import shutil
import subprocess
import sys
import unittest

TOP = pathlib.Path(__file__).resolve().parents[5]
sys.path.insert(0, str(TOP / "tools/gateway"))
import vpn_lab  # noqa: E402
from vpn_lab import sh  # noqa: E402

QV_TRACE = None

# Answers echo requests (IPv4, raw socket) after a delay, from the server
# namespace, whose kernel is told to ignore them; prints "ready", and the
# number of answers sent on stdin's end.
LATE_RESPONDER = r'''
import socket, struct, sys, threading, time
s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
s.settimeout(0.2)
sent = [0]
def csum(b):
    if len(b) % 2: b += b"\0"
    t = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    while t >> 16: t = (t & 0xffff) + (t >> 16)
    return ~t & 0xffff
def answer(src, msg):
    time.sleep(1.5)
    r = bytearray(b"\0" + msg[1:])
    r[2:4] = b"\0\0"
    r[2:4] = struct.pack("!H", csum(bytes(r)))
    s.sendto(bytes(r), (src, 0))
    sent[0] += 1
stop = threading.Event()
threading.Thread(target=lambda: (sys.stdin.read(), stop.set()), daemon=True).start()
print("ready", flush=True)
workers = []
while not stop.is_set():
    try:
        data, (src, _) = s.recvfrom(2048)
    except socket.timeout:
        continue
    ihl = (data[0] & 15) * 4
    msg = data[ihl:]
    if len(msg) >= 8 and msg[0] == 8:
        t = threading.Thread(target=answer, args=(src, msg)); t.start(); workers.append(t)
for t in workers: t.join()
print(sent[0], flush=True)
'''


def unavailable():
    if os.geteuid() != 0:
        return "needs root"
    for tool in ("traceroute", "nft", "dnsmasq", "ip"):
        if not shutil.which(tool):
            return "needs " + tool
    return None


def hop_rows(text):
    """qv-trace's text as a list of rows, each the set of addresses ("*" for silence)."""
    rows = []
    for line in text.splitlines()[1:]:
        m = re.match(r"^(\d+\.)?\s+(?:\((\S+)\)|\* \* \*)", line)
        assert m, f"unexpected line {line!r} in\n{text}"
        if m.group(1):
            rows.append(set())
        rows[-1].add(m.group(2) or "*")
    return rows


def traceroute_rows(text):
    """`traceroute -n` output as rows of address sets ("*" for a silent probe)."""
    rows = []
    for line in text.splitlines()[1:]:
        row = set()
        for f in line.split()[1:]:
            try:
                row.add(str(ipaddress.ip_address(f)))
            except ValueError:
                if f == "*":
                    row.add(f)
        rows.append(row)
    return rows


@unittest.skipIf(unavailable(), unavailable())
class TraceLab(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lab = None
        try:
            cls.lab = vpn_lab.Lab("tl")
            cls.chain = cls.lab.add_chain()
        except BaseException:
            if cls.lab is not None:
                cls.lab.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.lab.close()

    def client(self, args, timeout=60):
        r = subprocess.run(self.lab.client_args(args), capture_output=True, text=True, timeout=timeout)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def trace(self, *hosts):
        out = self.client([QV_TRACE, *hosts])
        texts = out.split("--\n")[:-1]
        self.assertEqual(len(texts), len(hosts), out)
        return texts

    def probes(self, host):
        """qv-trace --rows: (dest, {ttl: [(address, flags)]})"""
        lines = self.client([QV_TRACE, "--rows", host]).splitlines()
        dest = lines[0].split()[1]
        rows = {}
        for line in lines[1:]:
            ttl, _, addr, *flags = line.split()
            rows.setdefault(int(ttl), []).append((addr, flags[0] if flags else ""))
        return dest, rows

    def test_hops_match_debian_traceroute(self):
        for host, six in ((self.chain.SERVER, False), ("web.lab.test", False), ("v6.lab.test", True)):
            with self.subTest(host=host):
                ours = self.trace(host)[0]
                dest = self.chain.SERVER6 if six else self.chain.SERVER
                self.assertTrue(ours.startswith(f"traceroute to {host} ({dest}), 32 hops max\n"), ours)
                args = ["traceroute", "-I", "-n", "-q", "3", "-w", "1"] + (["-6"] if six else ["-4"]) + [host]
                theirs = traceroute_rows(self.client(args))
                want = [{ip} for ip in (self.chain.hop_ips6 if six else self.chain.hop_ips)]
                self.assertEqual(hop_rows(ours), want, ours)
                self.assertEqual(theirs, want)

    def test_router_without_time_exceeded(self):
        self.chain.drop_time_exceeded(2)
        try:
            text = self.trace(self.chain.SERVER)[0]
        finally:
            self.chain.allow_time_exceeded(2)
        self.assertIn("\n2.  * * *\n", text)
        rows = hop_rows(text)
        self.assertEqual(len(rows), 5, text)
        self.assertEqual(rows[2], {self.chain.hop_ips[2]})

    def test_unreachable_route_sets_down(self):
        self.chain.unreachable("172.31.9.0/24", at=3)
        dest, rows = self.probes("172.31.9.1")
        self.assertEqual(dest, "172.31.9.1")
        self.assertEqual(len(rows), 32)  # never reached
        self.assertEqual(rows[2], [(self.chain.hop_ips[1], "")] * 3)
        # Hop 3 forwards nothing there: time exceeded for TTL 3, then
        # "unreachable" for every later probe.
        self.assertEqual(rows[3], [(self.chain.hop_ips[2], "")] * 3)
        for ttl in range(4, 33):
            self.assertEqual(rows[ttl], [(self.chain.hop_ips[2], "D")] * 3, ttl)
        text = self.trace("172.31.9.1")[0]
        self.assertIn(f"\n4. ({self.chain.hop_ips[2]}) 0s 0s\n", text)

    def test_unknown_name(self):
        text = self.trace("nothing.lab.test")[0]
        self.assertEqual(text, "Traceroute error: lookup nothing.lab.test: no such host")

    def test_twenty_at_once(self):
        hosts = [self.chain.SERVER, "web.lab.test", "v6.lab.test", self.chain.SERVER6] * 5
        for host, text in zip(hosts, self.trace(*hosts)):
            six = ":" in host or host.startswith("v6")
            want = [{ip} for ip in (self.chain.hop_ips6 if six else self.chain.hop_ips)]
            self.assertEqual(hop_rows(text), want, text)

    def test_late_echo_replies_are_not_counted(self):
        server = self.chain.server
        sh(f"ip netns exec {server} sysctl -qw net.ipv4.icmp_echo_ignore_all=1")
        responder = subprocess.Popen(["ip", "netns", "exec", server, "/usr/bin/python3", "-c", LATE_RESPONDER],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(responder.stdout.readline().strip(), "ready")
            dest, rows = self.probes(self.chain.SERVER)
        finally:
            responder.stdin.close()
            answered = responder.stdout.read().strip()
            vpn_lab.stop(responder)
            responder.stdout.close()
            sh(f"ip netns exec {server} sysctl -qw net.ipv4.icmp_echo_ignore_all=0")
        self.assertGreater(int(answered or 0), 0, "the responder answered nothing")
        self.assertEqual(len(rows), 32)
        for ttl in range(5, 33):
            self.assertEqual(rows[ttl], [("-", "T")] * 3, ttl)
        self.assertEqual(rows[4], [(self.chain.hop_ips[3], "")] * 3)


if __name__ == "__main__":
    QV_TRACE = sys.argv[1]
    unittest.main(argv=[sys.argv[0]], verbosity=2)
