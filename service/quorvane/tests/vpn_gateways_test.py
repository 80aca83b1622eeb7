#!/usr/bin/python3
"""Three gateways listed by the stand-in management server, driven through
the VPN methods of quorvane-service by the project's gRPC client: the
automatic choice of the fastest gateway the mode allows, the connected
tunnel (routes, DNS, reports, speeds under iperf3), failover between
gateways, the gateway's refusal of a report, and disconnect.

One set of namespaces (tools/gateway/vpn_lab.py) and one service for every
case; the service's VPN timings are shortened through QUORVANE_VPN_TIMINGS.
Each gateway's /vpn/ping answers after its own delay, so the measured delays
order them: gw3 (full only) fastest, then gw2 (both modes), then gw1 (split
only). Run by ctest with the binary and the source root; needs root,
wireguard-go, wg and iperf3.
"""
import base64
import json
import pathlib
import re
import shutil
import subprocess
import sys
import time
import unittest

TOP = pathlib.Path(__file__).resolve().parents[3]
sys.path.insert(0, str(TOP / "tools/gateway"))
import vpn_lab  # noqa: E402
from vpn_lab import sh, wait_for  # noqa: E402

# The first-handshake window stays the service's own (6 s): it only ever
# ends a failure, and a loaded machine may need more than a short one.
TIMINGS = "report_period=1000,stats_period=500,list_fresh=0,delayed_report=200"
# Waits for events end when the event comes; the limit is only a safety net.
SAFETY = 60
# Seconds the service gives each gateway API request: a loaded machine's
# answer fits; only the black-holed gateway runs into it.
API_LIMIT = 10
# Seconds each gateway's /vpn/ping waits, and the list modes (1 split only,
# 0 both, 2 full only).
PING_DELAY = {1: 0.8, 2: 0.3, 3: 0.0}
MODES = {1: 1, 2: 0, 3: 2}
IDS = {1: 11, 2: 12, 3: 13}
EN = json.loads((TOP / "service/module/i18n/resource/en.json").read_text())


def why_not():
    return vpn_lab.unavailable() or ("" if shutil.which("iperf3") else "needs iperf3")


@unittest.skipIf(why_not(), why_not())
class ThreeGateways(vpn_lab.LabCase, unittest.TestCase):
    tag = "h14g"
    service_env = {"QUORVANE_VPN_TIMINGS": TIMINGS}

    @classmethod
    def add_gateways(cls):
        cls.gws = {i: cls.lab.add_gateway(cls.mgmt.dir, api_args=("--psk",)) for i in (1, 2, 3)}
        cls.list_reply()
        cls.script_pings()

    @classmethod
    def list_reply(cls):
        cls.mgmt.reply("/api/vpn/list", json={"code": 0, "data": [
            gw.item(IDS[i], mode=MODES[i], timeout=API_LIMIT) for i, gw in cls.gws.items()]})

    @classmethod
    def script_pings(cls):
        for i in cls.gws:
            if PING_DELAY[i]:
                cls.gws[i].reply("/vpn/ping", json={"code": 0}, delay=PING_DELAY[i])

    def fresh(self):
        """No tunnel; gateways back to plain replies (and their ping delays), requests forgotten."""
        self.call_ok("disconnectVpn")
        for gw in self.gws.values():
            gw.unblock()
            gw.reset()
        self.script_pings()

    def setUp(self):
        self.fresh()

    def call(self, method, body=None):
        return self.svc.call(method, body)

    def call_ok(self, method, body=None):
        return self.svc.call_ok(method, body)

    def status(self):
        return self.call_ok("getVpnStatus")["data"]

    def conns(self, i):
        return self.gws[i].requests("/vpn/conn")

    def assert_log_holds_no_secret(self, public_keys):
        """Every key-shaped text in the service's log, base64 or hex, is one of
        the public keys: the private and the pre-shared key never show."""
        log = "\n".join(p.read_text(errors="replace") for p in (self.svc.base / "logs").glob("*"))
        self.assertIn("Client Config", log)
        allowed = set(public_keys) | {base64.b64decode(k).hex() for k in public_keys}
        seen = set(re.findall(r"[A-Za-z0-9+/]{43}=", log)) | set(re.findall(r"(?<![0-9a-f])[0-9a-f]{64}(?![0-9a-f])", log))
        self.assertEqual(seen - allowed, set())

    def assert_nothing_left(self):
        routes = sh("ip route").stdout
        self.assertNotIn("dev utun", routes)
        for gw in self.gws.values():
            self.assertNotIn(f"{gw.ip} via", routes)
        self.assertEqual([k for k in self.svc.dns_keys() if k.endswith("/DNS")], [])
        self.assertFalse((self.svc.base / "vpn.conf").exists())

    def test_1_auto_split_picks_the_fastest_allowed_and_carries_traffic(self):
        lists = self.call_ok("getVpnList")
        split, full = lists["splitList"], lists["fullList"]
        self.assertEqual((split[0]["id"], full[0]["id"]), (-1, -1))
        self.assertEqual(sorted(i["id"] for i in split[1:]), [IDS[1], IDS[2]])
        self.assertEqual(sorted(i["id"] for i in full[1:]), [IDS[2], IDS[3]])
        delay = {i["id"]: i["delay"] for i in split[1:] + full[1:]}
        self.assertLess(delay[IDS[3]], delay[IDS[2]])
        self.assertLess(delay[IDS[2]], delay[IDS[1]])
        # The automatic items show the delay of the fastest gateway each mode allows.
        self.assertEqual((split[0]["delay"], full[0]["delay"]), (delay[IDS[2]], delay[IDS[3]]))

        # Code 0: the handshake came within the wait (a timeout is an error).
        self.assertEqual(self.call("connectVpn", {"server": -1, "mode": 0})["code"], 0)
        self.assertEqual([len(self.conns(i)) for i in (1, 2, 3)], [0, 1, 0], "only gw2 asked")
        st = self.status()
        self.assertEqual((st["status"], st["mode"]), ("Connected", "Split"))
        gw = self.gws[2]
        self.assertEqual(sh(f"ping -c 1 -W 3 {gw.tunnel_ip}", check=False).returncode, 0, "ping through the tunnel")
        routes = sh("ip route").stdout
        self.assertIn(f"{gw.pool}.0/24 dev utun", routes)
        self.assertIn(f"{gw.ip} via {self.lab.router_ip}", routes)
        self.assertNotIn("0.0.0.0/1", routes)
        self.assertTrue([k for k in self.svc.dns_keys() if k.endswith("/DNS")], "tunnel DNS in the store")
        self.assertTrue((self.svc.base / "vpn.conf").exists())
        # One report at connect, then one each period (1 s here).
        self.assertTrue(wait_for(lambda: len(gw.reports("100")) >= 3, SAFETY), gw.requests())
        key = self.conns(2)[0]["public_key"]
        self.assertEqual({r["public_key"] for r in gw.reports("100")}, {key})
        self.assertEqual(gw.reports("100")[0]["mode"], "Split")

        # Speeds while iperf3 runs both ways through the tunnel.
        server = gw.popen(["iperf3", "-s", "-1", "-B", gw.tunnel_ip], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL)
        try:
            self.assertTrue(wait_for(lambda: gw.sh("ss -ltn", check=False).stdout.count(":5201"), SAFETY))
            client = subprocess.Popen(["iperf3", "-c", gw.tunnel_ip, "-t", "5", "--bidir"],
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            seen = {"up": set(), "down": set()}

            def speeds():
                # Kilobytes a second or more: keepalives alone show as bytes.
                st = self.status()
                seen["up"].add(st["upSpeed"])
                seen["down"].add(st["downSpeed"])
                return all(any(not v.endswith(" B/s") for v in vs) for vs in seen.values())
            self.assertTrue(wait_for(speeds, SAFETY, step=0.3), seen)
            out, _ = client.communicate(timeout=SAFETY)
            self.assertEqual(client.returncode, 0, out)
        finally:
            vpn_lab.stop(server)

        self.call_ok("disconnectVpn")
        self.assertEqual(self.status()["status"], "Disconnected")
        self.assert_nothing_left()
        self.assert_log_holds_no_secret({key, gw.public_key})
        self.assertTrue(wait_for(lambda: gw.reports("101"), SAFETY))
        n = len(gw.reports("100"))
        time.sleep(1.2)  # a second closing report or a late periodic one would show by now
        self.assertEqual(len(gw.reports("101")), 1)
        self.assertEqual(gw.reports("101")[0]["public_key"], key)
        self.assertEqual(len(gw.reports("100")), n, "no report after disconnect")

    def test_2_failover(self):
        self.call_ok("getVpnList")  # measured delays: gw2 then gw1 for Split

        with self.subTest("black-holed first gateway: the second is tried"):
            self.fresh()
            self.gws[2].block()
            self.assertEqual(self.call("connectVpn", {"server": -1, "mode": 0})["code"], 0)
            self.assertEqual([len(self.conns(i)) for i in (1, 2, 3)], [1, 0, 0])
            self.assertEqual(self.status()["status"], "Connected")
            self.assertIn(f"{self.gws[1].pool}.0/24 dev utun", sh("ip route").stdout)
            self.call_ok("disconnectVpn")
            self.assert_nothing_left()

        with self.subTest("3002: no other gateway, code and message pass through"):
            self.fresh()
            self.gws[2].reply("/vpn/conn", json={"code": 3002, "message": "gateway full"})
            reply = self.call("connectVpn", {"server": -1, "mode": 0})
            self.assertEqual((reply["code"], reply.get("message")), (3002, "gateway full"))
            self.assertEqual([len(self.conns(i)) for i in (1, 2, 3)], [0, 1, 0])
            self.assertEqual(self.status()["status"], "Disconnected")

        with self.subTest("1010 twice: three fresh keys, the third connects"):
            self.fresh()
            self.gws[2].reply("/vpn/conn", json={"code": 1010, "message": "key in use"}, times=2)
            self.gws[2].reply("/vpn/conn", append=True, hook=True)
            self.assertEqual(self.call("connectVpn", {"server": -1, "mode": 0})["code"], 0)
            keys = [c["public_key"] for c in self.conns(2)]
            self.assertEqual(len(set(keys)), 3, keys)
            self.assertEqual(len(self.conns(1)), 0)
            self.assertTrue(wait_for(lambda: self.gws[2].reports("100"), SAFETY))
            self.assertEqual(self.gws[2].reports("100")[0]["public_key"], keys[2])
            self.call_ok("disconnectVpn")

        with self.subTest("1010 three times: that gateway gives up, the next is tried"):
            self.fresh()
            self.gws[2].reply("/vpn/conn", json={"code": 1010, "message": "key in use"})
            self.assertEqual(self.call("connectVpn", {"server": -1, "mode": 0})["code"], 0)
            self.assertEqual(len({c["public_key"] for c in self.conns(2)}), 3)
            self.assertEqual(len(self.conns(1)), 1)
            self.assertTrue(wait_for(lambda: self.gws[1].reports("100"), SAFETY))
            self.call_ok("disconnectVpn")

        with self.subTest("every handshake times out"):
            self.fresh()
            for i in (1, 2):
                self.gws[i].block(udp_only=True)
            reply = self.call("connectVpn", {"server": -1, "mode": 0})
            self.assertEqual(reply["code"], -3002)
            self.assertIn(EN["vpn.handshake.timeout"], reply["message"])
            self.assertEqual([len(self.conns(i)) for i in (1, 2, 3)], [1, 1, 0])
            self.assertEqual(self.status()["status"], "Disconnected")
            self.assert_nothing_left()

        with self.subTest("unknown id"):
            self.fresh()
            reply = self.call("connectVpn", {"server": 99, "mode": 0})
            self.assertEqual(reply["code"], -3002)
            self.assertIn(EN["vpn.item.notfound"], reply["message"])
            self.assertEqual(sum(len(self.conns(i)) for i in (1, 2, 3)), 0)

        with self.subTest("115017 empties the list"):
            self.fresh()
            self.mgmt.reply("/api/vpn/list", json={"code": 115017, "message": "no VPN for this account"})
            try:
                lists = self.call("getVpnList")
                self.assertEqual(lists["code"], 115017)
                self.assertEqual((lists.get("splitList", []), lists.get("fullList", [])), ([], []))
                # The emptied list is asked for again at connect, and refused again.
                reply = self.call("connectVpn", {"server": IDS[2], "mode": 0})
                self.assertEqual(reply["code"], -1001)
                self.assertEqual(sum(len(self.conns(i)) for i in (1, 2, 3)), 0)
            finally:
                self.list_reply()
            self.assertEqual(len(self.call_ok("getVpnList")["splitList"]), 3)

    def test_3_refused_report_disconnects_with_the_message(self):
        gw = self.gws[2]
        self.assertEqual(self.call("connectVpn", {"server": -1, "mode": 0})["code"], 0)
        self.assertTrue(wait_for(lambda: gw.reports("100"), SAFETY))
        gw.reply("/vpn/report", json={"code": 1000, "message": "access revoked"})
        replies = []

        def disconnected():
            replies.append(self.call("getVpnStatus"))
            return replies[-1]["data"]["status"] == "Disconnected"
        self.assertTrue(wait_for(disconnected, SAFETY, step=0.2), replies[-1])
        self.assertIn((-1, "access revoked"), [(r["code"], r.get("message")) for r in replies])
        self.assertEqual(self.call("getVpnStatus")["code"], 0, "the message is given once")
        self.assert_nothing_left()


if __name__ == "__main__":
    vpn_lab.LabCase.binary = pathlib.Path(sys.argv.pop(1))
    vpn_lab.LabCase.source = pathlib.Path(sys.argv.pop(1))
    unittest.main(verbosity=2)
