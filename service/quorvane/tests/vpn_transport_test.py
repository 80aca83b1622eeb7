#!/usr/bin/python3
"""The tunnel's transports and the client's own network changes, driven
through the VPN methods of quorvane-service by the project's gRPC client:

- protocol mode 1 over the TCP relay (tools/wgrelay) in front of a
  wireguard-go gateway; mode 2 with the gateway's UDP dropped: three counted
  UDP initiations, then TCP, inside the longer first-handshake window;
- protocol version "v2" against a gateway running the project's own engine
  (tools/wgdriver), and against wireguard-go, which never answers it;
- the client's default gateway switched (route event up: routes re-applied,
  a report, a renewed handshake, still connected), removed (Reasserting, no
  routes) and given back (Connected again), and mode changes re-applying the
  routes.

One set of namespaces (tools/gateway/vpn_lab.py) and one service; its VPN
timings are shortened through QUORVANE_VPN_TIMINGS. Run by ctest with the
service, the source root, wgdriver and wgrelay; needs root, wireguard-go, wg
and nft.
"""
import json
import pathlib
import re
import shutil
import sys
import time
import unittest

TOP = pathlib.Path(__file__).resolve().parents[3]
sys.path.insert(0, str(TOP / "tools/gateway"))
import vpn_lab  # noqa: E402
from vpn_lab import sh, wait_for  # noqa: E402

WGDRIVER = WGRELAY = None
# The normal first-handshake window is shorter than the service's 6 s, yet
# longer than any handshake takes on a loaded machine; mode 2's window is
# wide enough for the engine's three UDP initiations (at least 2 s apart)
# and the TCP handshake after them. A window only ever ends a failure.
TIMINGS = "handshake_wait=4000,handshake_wait_fallback=40000,delayed_report=200,report_period=60000,list_fresh=0"
HANDSHAKE_WAIT = 4.0
# Waits for events end when the event comes; the limit is only a safety net.
SAFETY = 60
API_LIMIT = 10
EN = json.loads((TOP / "service/module/i18n/resource/en.json").read_text())
# Gateway items: gw1 (wireguard-go with a TCP relay) by mode, gw2 (own engine, v2), gw3 (wireguard-go, v2).
UDP, TCP, FALLBACK, OWN_V2, GO_V2 = 31, 32, 33, 34, 35


def why_not():
    return vpn_lab.unavailable() or ("" if shutil.which("nft") else "needs nft")


@unittest.skipIf(why_not(), why_not())
class TransportsAndRoutes(vpn_lab.LabCase, unittest.TestCase):
    tag = "h14t"
    service_env = {"QUORVANE_VPN_TIMINGS": TIMINGS}

    @classmethod
    def add_gateways(cls):
        cls.go = cls.lab.add_gateway(cls.mgmt.dir, relay=WGRELAY)
        cls.own = cls.lab.add_gateway(cls.mgmt.dir, engine="own", wgdriver=WGDRIVER, version="v2",
                                      api_args=["--protocol-version", "v2"])
        cls.go_v2 = cls.lab.add_gateway(cls.mgmt.dir, api_args=["--protocol-version", "v2"])
        go = cls.go
        # Each gateway API request may take API_LIMIT seconds: a loaded machine's answer fits.
        cls.mgmt.reply("/api/vpn/list", json={"code": 0, "data": [
            go.item(UDP, vpn_port=go.vpn_port, protocol_mode=0, timeout=API_LIMIT),
            go.item(TCP, protocol_mode=1, timeout=API_LIMIT),
            go.item(FALLBACK, protocol_mode=2, timeout=API_LIMIT),
            cls.own.item(OWN_V2, timeout=API_LIMIT), cls.go_v2.item(GO_V2, timeout=API_LIMIT)]})

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.svc.call_ok("getVpnList")

    def setUp(self):
        self.svc.call_ok("disconnectVpn")
        for gw in self.lab.gateways:
            gw.unblock()
            gw.reset()

    def connect(self, server, mode=0):
        t0 = time.monotonic()
        reply = self.svc.call("connectVpn", {"server": server, "mode": mode})
        return reply, time.monotonic() - t0

    def status(self):
        return self.svc.call_ok("getVpnStatus")["data"]

    def ping(self, gw):
        return sh(f"ping -c 1 -W 3 {gw.tunnel_ip}", check=False).returncode == 0

    def tcp_to(self, gw, port):
        return f"{gw.ip}:{port}" in sh("ss -Htn state established").stdout

    def test_1_mode1_runs_over_the_tcp_relay(self):
        self.go.block(udp_only=True)  # nothing of the tunnel may need UDP
        reply, _ = self.connect(TCP)
        self.assertEqual(reply["code"], 0, reply)
        self.assertEqual(self.status()["status"], "Connected")
        self.assertTrue(self.ping(self.go), "ping through the tunnel")
        self.assertTrue(self.tcp_to(self.go, vpn_lab.RELAY_PORT))

    def test_2_mode2_falls_back_to_tcp_within_its_window(self):
        # UDP towards the relay's port is counted and dropped at the router.
        r = self.lab.router
        sh(f"ip netns exec {r} nft add table inet h14t && "
           f"ip netns exec {r} nft 'add chain inet h14t relayed {{ type filter hook forward priority 0 ; }}' && "
           f"ip netns exec {r} nft add rule inet h14t relayed ip daddr {self.go.ip} udp dport {vpn_lab.RELAY_PORT} "
           f"counter drop")
        try:
            reply, took = self.connect(FALLBACK)
            counted = sh(f"ip netns exec {r} nft list table inet h14t").stdout
        finally:
            sh(f"ip netns exec {r} nft delete table inet h14t", check=False)
        self.assertEqual(reply["code"], 0, reply)
        self.assertGreater(took, HANDSHAKE_WAIT, "longer than the normal first-handshake window")
        self.assertEqual(int(re.search(r"packets (\d+)", counted).group(1)), 3, counted)
        self.assertEqual(self.status()["status"], "Connected")
        self.assertTrue(self.ping(self.go))
        self.assertTrue(self.tcp_to(self.go, vpn_lab.RELAY_PORT))

    def test_3_protocol_v2_needs_the_projects_engine(self):
        reply, _ = self.connect(OWN_V2)
        self.assertEqual(reply["code"], 0, reply)
        self.assertEqual(self.status()["status"], "Connected")
        self.assertTrue(self.ping(self.own), "ping through the project's engine")
        self.svc.call_ok("disconnectVpn")

        reply, took = self.connect(GO_V2)
        self.assertEqual(reply["code"], -3002, reply)
        self.assertIn(EN["vpn.handshake.timeout"], reply["message"])
        self.assertEqual(len(self.go_v2.requests("/vpn/conn")), 1)
        latest = self.go_v2.sh(f"wg show {self.go_v2.wg_name} latest-handshakes").stdout
        self.assertRegex(latest, r"\t0\n?$", "wireguard-go never completed a handshake")
        self.assertEqual(self.status()["status"], "Disconnected")

    def latest_handshake(self, gw):
        out = gw.sh(f"wg show {gw.wg_name} latest-handshakes").stdout.split()
        return int(out[1]) if len(out) >= 2 else 0

    def test_4_default_gateway_changes_and_mode_changes(self):
        gw, routers = self.go, self.lab.router_ips
        reply, _ = self.connect(UDP)
        self.assertEqual(reply["code"], 0, reply)
        self.assertTrue(wait_for(lambda: gw.reports("100"), SAFETY))
        first = self.latest_handshake(gw)
        self.assertGreater(first, 0)
        time.sleep(1.2)  # a renewed handshake then shows in wg's whole seconds

        with self.subTest("switched default gateway"):
            self.lab.set_default(routers[1])
            self.assertTrue(wait_for(lambda: f"{gw.ip} via {routers[1]}" in sh("ip route").stdout, SAFETY),
                            "protected route on the new gateway")
            self.assertTrue(wait_for(lambda: len(gw.reports("100")) >= 2, SAFETY), "a report after the change")
            self.assertTrue(wait_for(lambda: self.latest_handshake(gw) > first, SAFETY), "a renewed handshake")
            self.assertEqual(self.status()["status"], "Connected")
            # A second route event of the switch removes and re-applies them.
            self.assertTrue(wait_for(lambda: f"{gw.pool}.0/24 dev utun" in sh("ip route").stdout, SAFETY),
                            sh("ip route").stdout)
            self.assertTrue(wait_for(lambda: self.ping(gw), SAFETY), "ping once the routes are back")

        with self.subTest("no default gateway left, then one again"):
            sh("ip route del default && ip -6 route del default")
            try:
                # The two deletions may come as two route events (IPv6 left:
                # routes removed and re-applied by the tool stand-ins, slow on
                # a loaded machine), and failed sends may report Reasserting first.
                self.assertTrue(wait_for(lambda: self.status()["status"] == "Reasserting", SAFETY),
                                self.svc.log_tail())
                self.assertTrue(wait_for(lambda: "dev utun" not in sh("ip route").stdout, SAFETY),
                                sh("ip route").stdout)
                self.assertNotIn(f"{gw.ip} via", sh("ip route").stdout)
            finally:
                sh(f"ip route replace default via {routers[0]} && "
                   f"ip -6 route replace default via {self.lab.router_ips6[0]}")
            # Route events run the tool stand-ins: slow on a loaded machine.
            self.assertTrue(wait_for(lambda: self.status()["status"] == "Connected", SAFETY), self.svc.log_tail())
            self.assertTrue(wait_for(lambda: f"{gw.ip} via {routers[0]}" in sh("ip route").stdout, SAFETY),
                            sh("ip route").stdout)
            self.assertTrue(wait_for(lambda: self.ping(gw), SAFETY), "ping once the routes are back")

        with self.subTest("mode changes re-apply the routes"):
            self.svc.call_ok("changeVpnMode", {"mode": 1})
            routes = sh("ip route").stdout
            self.assertIn("0.0.0.0/1 dev utun", routes)
            self.assertNotIn(f"{gw.pool}.0/24 dev utun", routes)
            self.assertIn(f"{gw.ip} via {routers[0]}", routes)
            self.svc.call_ok("changeVpnMode", {"mode": 0})
            routes = sh("ip route").stdout
            self.assertNotIn("0.0.0.0/1", routes)
            self.assertIn(f"{gw.pool}.0/24 dev utun", routes)
            self.assertEqual(self.status()["mode"], "Split")
            self.assertTrue(self.ping(gw))

        self.svc.call_ok("disconnectVpn")
        self.assertNotIn("dev utun", sh("ip route").stdout)


if __name__ == "__main__":
    vpn_lab.LabCase.binary, vpn_lab.LabCase.source, WGDRIVER, WGRELAY = (pathlib.Path(sys.argv.pop(1)) for _ in range(4))
    unittest.main(verbosity=2)
