#!/usr/bin/python3
"""The VPN methods of quorvane-service through the project's gRPC client
(tools/rpcclient), end to end: the test moves itself into a client network
namespace of its own (so the service, the stand-in management server and the
client all run there), and a gateway namespace behind a router namespace runs
wireguard-go with the stand-in gateway API (tools/gateway/vpn_lab.py). Run by
ctest with the binary and the source root; needs root, wireguard-go and wg.
"""
import pathlib
import sys
import threading
import time
import unittest

TOP = pathlib.Path(__file__).resolve().parents[3]
sys.path.insert(0, str(TOP / "tools/gateway"))
import vpn_lab  # noqa: E402
from vpn_lab import sh, wait_for  # noqa: E402

@unittest.skipIf(vpn_lab.unavailable(), vpn_lab.unavailable())
class VpnMethods(vpn_lab.LabCase, unittest.TestCase):
    tag = "h14r"

    @classmethod
    def add_gateways(cls):
        cls.gw = cls.lab.add_gateway(cls.mgmt.dir)
        cls.mgmt.reply("/api/vpn/list", json={"code": 0, "data": [cls.gw.item(7, name="gw-a", timeout=5)]})

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.base = cls.svc.base

    @classmethod
    def call(cls, method, body=None):
        return cls.svc.call(method, body)

    @classmethod
    def call_ok(cls, method, body=None):
        return cls.svc.call_ok(method, body)

    def log(self):
        return (self.base / "logs/quorvane.log").read_text(errors="replace")

    def reports(self, kind):
        return self.gw.reports(kind)

    def test_1_list_connect_status_mode_disconnect(self):
        lists = self.call_ok("getVpnList")
        self.assertEqual([i["id"] for i in lists["splitList"]], [-1, 7])
        self.assertEqual([i["id"] for i in lists["fullList"]], [-1, 7])
        self.assertEqual((lists["splitList"][0]["name"], lists["splitList"][0]["mode"]), ("AUTO", 1))
        self.assertEqual(lists["fullList"][0]["mode"], 2)

        # While connect holds the VPN lock, getVpnStatus answers and a mode
        # change waits for the connect to end.
        self.gw.reply("/vpn/conn", hook=True, delay=3)
        done = {}
        t0 = time.monotonic()
        connect = threading.Thread(target=lambda: done.update(c=self.call("connectVpn", {"server": -1, "mode": 0})))
        connect.start()
        time.sleep(0.6)
        self.assertEqual(self.call("getVpnStatus")["code"], 0)
        self.assertLess(time.monotonic() - t0, 2.5, "getVpnStatus does not wait for the VPN lock")
        self.call_ok("changeVpnMode", {"mode": 0})
        self.assertGreaterEqual(time.monotonic() - t0, 3, "changeVpnMode waits for connectVpn")
        connect.join()
        self.assertEqual(done["c"]["code"], 0, done)

        status = self.call_ok("getVpnStatus")
        self.assertEqual(status["data"]["status"], "Connected")
        self.assertEqual(sh(f"ping -c 1 -W 3 {self.gw.tunnel_ip}", check=False).returncode, 0, "ping through the tunnel")
        routes = sh("ip route").stdout
        self.assertIn(f"{self.gw.pool}.0/24 dev utun", routes)
        self.assertIn(f"{self.gw.ip} via {self.lab.router_ip}", routes)
        self.assertTrue(wait_for(lambda: self.reports("100")), "a report at connect")
        self.assertTrue((self.base / "vpn.conf").exists())

        self.call_ok("changeVpnMode", {"mode": 1})
        self.assertIn("0.0.0.0/1 dev utun", sh("ip route").stdout)
        self.assertEqual(self.call_ok("getVpnStatus")["data"]["mode"], "Full")

        self.call_ok("disconnectVpn")
        self.assertEqual(self.call_ok("getVpnStatus")["data"]["status"], "Disconnected")
        routes = sh("ip route").stdout
        self.assertNotIn("0.0.0.0/1", routes)
        self.assertNotIn(f"{self.gw.ip} via", routes)
        self.assertFalse((self.base / "vpn.conf").exists())
        self.assertTrue(wait_for(lambda: len(self.reports("101")) == 1), "one closing report")

    def test_2_unknown_id_and_repair_after_kill(self):
        reply = self.call("connectVpn", {"server": 99, "mode": 0})
        self.assertEqual(reply["code"], -3002)
        self.call_ok("connectVpn", {"server": 7, "mode": 1})
        self.assertTrue((self.base / "vpn.conf").exists())
        self.assertIn("0.0.0.0/1 dev utun", sh("ip route").stdout)
        self.svc.kill()
        # The interface died with the process; the protected route did not.
        self.assertIn(f"{self.gw.ip} via", sh("ip route").stdout)
        self.svc.start()
        self.assertTrue(wait_for(lambda: not (self.base / "vpn.conf").exists()))
        self.assertNotIn(f"{self.gw.ip} via", sh("ip route").stdout)

    def test_3_server_logout_while_connected(self):
        self.call_ok("connectVpn", {"server": 7, "mode": 0})
        self.assertEqual(self.call_ok("getVpnStatus")["data"]["status"], "Connected")
        self.assertTrue(wait_for(lambda: self.mgmt.command("ws_conns")["conns"]), "push channel open")
        self.assertEqual(self.call("getProcessRisk")["code"], 0)
        self.assertEqual(self.call("getSoftwareRisk")["code"], 0)
        before = self.log().count("Close: software and process services")
        # Any reply of the server with the action "logout" ends the session.
        self.mgmt.reply("/api/setting", json={"code": 401, "action": "logout", "message": "Signed in elsewhere"})
        self.assertEqual(self.call("getSetupInfo")["code"], 401)
        # The server's words reach the desktop client once.
        first = wait_for(lambda: (lambda r: r if r["code"] != 0 else None)(self.call("getVpnStatus")), 10)
        self.assertEqual((first["code"], first["message"]), (-1, "Signed in elsewhere"), first)
        self.assertEqual(self.call("getVpnStatus")["code"], 0)
        self.assertTrue(wait_for(lambda: self.call("getVpnStatus")["data"]["status"] == "Disconnected"))
        self.assertNotIn("dev utun", sh("ip route").stdout)
        self.assertFalse((self.base / "vpn.conf").exists())
        self.assertTrue(wait_for(lambda: not self.mgmt.command("ws_conns")["conns"]), "push channel closed")
        self.assertIn("Server logout while the tunnel is up: Signed in elsewhere", self.log())
        # Both services stopped.
        self.assertTrue(wait_for(lambda: self.call("getProcessRisk")["code"] == -8001))
        self.assertTrue(wait_for(lambda: self.call("getSoftwareRisk")["code"] == -7001))
        # The front end itself keeps running: no close of its own.
        self.assertEqual(self.log().count("Close: software and process services"), before)
        self.mgmt.reply("/api/setting", json={"code": 0, "data": {"vpn_domain": "vpn.quorvane.test"}})

    def test_4_server_logout_while_disconnected_stores_nothing(self):
        self.assertEqual(self.call_ok("getVpnStatus")["data"]["status"], "Disconnected")
        self.call_ok("getSetupInfo")  # signed in again: the push channel opens
        self.assertTrue(wait_for(lambda: self.mgmt.command("ws_conns")["conns"]), "push channel open")
        self.mgmt.reply("/api/setting", json={"code": 401, "action": "logout", "message": "Signed in elsewhere"})
        self.assertEqual(self.call("getSetupInfo")["code"], 401)
        self.assertTrue(wait_for(lambda: not self.mgmt.command("ws_conns")["conns"]), "push channel closed")
        time.sleep(0.5)
        self.assertEqual(self.call("getVpnStatus")["code"], 0)
        self.mgmt.reply("/api/setting", json={"code": 0, "data": {"vpn_domain": "vpn.quorvane.test"}})


if __name__ == "__main__":
    vpn_lab.LabCase.binary = pathlib.Path(sys.argv.pop(1))
    vpn_lab.LabCase.source = pathlib.Path(sys.argv.pop(1))
    unittest.main(verbosity=2)
