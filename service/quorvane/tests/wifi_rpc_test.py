#!/usr/bin/python3
"""Wi-Fi and wired methods of quorvane-service, called with the project's gRPC
client (tools/rpcclient) against the stand-in management server, over the Wi-Fi
layer's state file and the Wi-Fi tool. Run by ctest with the service binary,
the source root and the Wi-Fi tool.
"""
import json
import os
import pathlib
import pwd
import shutil
import subprocess
import sys
import unittest

TOP = pathlib.Path(__file__).resolve().parents[3]
sys.path.insert(0, str(TOP / "tools/rpcclient"))
sys.path.insert(0, str(TOP / "tools/mgmtserver"))
import service_harness  # noqa: E402
from service_harness import port_open  # noqa: E402
from stand_in import StandIn  # noqa: E402

BINARY = SOURCE = WLANJOIN = None
KEY = "0123456789abcdef0123456789abcdef"  # the hidden-password key the test installs


def wait_for(pred, timeout=20):
    return service_harness.wait_for(pred, timeout)


def hide(password, key=KEY):
    """The desktop client's hidden form: hex of a 16-byte IV and the AES-256-CFB text."""
    iv = os.urandom(16)
    enc = subprocess.run(["openssl", "enc", "-aes-256-cfb", "-K", key.encode().hex(), "-iv", iv.hex(), "-nosalt"],
                         input=password.encode(), capture_output=True, check=True).stdout
    return (iv + enc).hex()


def state(**changes):
    s = {"interfaces": [{"name": "lo", "powerOn": True, "active": True}],
         "networks": [{"ssid": "Corp", "bssid": "aa:00:00:00:00:01", "rssiValue": -60, "channel": 36,
                       "security": [10]},
                      {"ssid": "Home", "bssid": "bb:00:00:00:00:01", "rssiValue": -50, "channel": 6,
                       "security": [4]}]}
    s.update(changes)
    return s


@unittest.skipIf(port_open(), "port 31055 is in use on this machine")
class WifiMethods(service_harness.ServiceCase, unittest.TestCase):
    @classmethod
    def set_up(cls):
        cls.svc = service_harness.Service(BINARY, SOURCE, prefix="qv-wifi-")
        root = cls.root = cls.svc.root
        cls.base = cls.svc.base
        (cls.base / "bin").mkdir(parents=True)
        os.chown(root / "dev/console", pwd.getpwnam("nobody").pw_uid, -1)
        etc = root / "usr/local/etc/quorvane"
        etc.mkdir(parents=True)
        (etc / "wifi_password.key").write_text(KEY + "\n")
        (etc / "wifi_password.key").chmod(0o600)
        cls.tools = cls.svc.tools
        shutil.copy(WLANJOIN, cls.base / "bin/wlanjoin")
        cls.state_file = root / "wifi-state.json"
        cls.write_state(state())
        cls.tmpdir = root / "tmp"
        cls.tmpdir.mkdir()
        cls.server = StandIn()
        cls.svc.start({"QUORVANE_WIFI_STATE": str(cls.state_file), "TMPDIR": str(cls.tmpdir),
                       "QUORVANE_WIFI_TIMINGS": "join_poll=20,join_polls=5,report_retry=300,ip_watch=200,"
                                                "connect_report_delay=50"})
        cls.svc.enroll(cls.server, setup=False)

    @classmethod
    def write_state(cls, s):
        cls.state_file.write_text(json.dumps(s))

    def read_state(self):
        return json.loads(self.state_file.read_text())

    def wifi_calls(self):
        path = pathlib.Path(str(self.state_file) + ".calls")
        return [json.loads(l) for l in path.read_text().splitlines()] if path.exists() else []

    def tool_calls(self, tool):
        log = self.tools / ".fakemac/calls.log"
        lines = log.read_text().splitlines() if log.exists() else []
        return [l.split("\t")[1:] for l in lines if l.split("\t")[0] == tool]

    @classmethod
    def call(cls, method, body=None):
        return cls.svc.call(method, body, timeout=90)

    @classmethod
    def call_ok(cls, method, body=None):
        return cls.svc.call_ok(method, body, timeout=90)

    def setUp(self):
        self.server.command("clear")
        self.call_ok("setDomain", {"domain": self.server.base_url})
        self.write_state(state())

    def log(self):
        return (self.base / "logs/quorvane.log").read_text(errors="replace")

    def test_connect_codes(self):
        cases = [
            ("empty ssid", {"ssid": "", "type": "wpa", "password": "pw"}, state(), 1),
            ("join shows up", {"ssid": "Home", "type": "wpa", "password": "pw"}, state(), 0),
            ("never shows up", {"ssid": "Home", "type": "wpa", "password": "pw"}, state(joinTakesEffect=False), 5),
            ("no such network", {"ssid": "Nowhere", "type": "wpa", "password": "pw"}, state(), 2),
            ("empty password", {"ssid": "Home", "type": "WPA", "password": ""}, state(), 4),
        ]
        for name, req, st, code in cases:
            with self.subTest(name):
                self.write_state(st)
                self.assertEqual(self.call("connectWiFi", req).get("code", 0), code)
        self.write_state(state())
        self.call_ok("connectWiFi", {"ssid": "Home", "type": "wpa", "password": "pw"})
        self.assertEqual(self.read_state()["interfaces"][0]["ssid"], "Home")

    def test_hidden_passwords(self):
        self.call_ok("connectWiFi", {"ssid": "Corp", "type": "peap", "username": "alice",
                                     "password": hide("s3cret & <more>"), "isHiddenPassword": True})
        joins = [c for c in self.wifi_calls() if c["call"] == "associateEnterprise"]
        self.assertEqual(joins[-1]["args"][4:], ["alice", "s3cret & <more>"])
        before = len(self.wifi_calls())
        for bad in ["not hex at all", "00ff", hide("pw", key="f" * 32)[:20]]:
            with self.subTest(bad):
                reply = self.call("connectWiFi", {"ssid": "Corp", "type": "peap", "username": "alice",
                                                  "password": bad, "isHiddenPassword": True})
                self.assertEqual(reply.get("code"), 1)
        self.assertEqual(len(self.wifi_calls()), before)  # the tool never ran
        reply = self.call("configWiredNetwork", {"username": "alice", "password": "zz", "isHiddenPassword": True,
                                                 "trustedServerNames": ["radius"]})
        self.assertEqual(reply.get("code"), 1)
        # No password in the service's log or on any tool's command line.
        self.assertNotIn("s3cret", self.log())
        self.assertFalse(any("s3cret" in a for l in self.tool_calls("sudo") for a in l))

    def test_status_disconnect_and_remove(self):
        self.assertEqual(self.call_ok("getWiFiStatus")["data"],
                         {"connected": False, "ssid": "", "bssid": "", "auth": "", "channel": 0})
        self.write_state(state(interfaces=[{"name": "lo", "powerOn": True, "active": True, "ssid": "Corp",
                                            "channel": 36, "rssiValue": -60, "security": 10}]))
        data = self.call_ok("getWiFiStatus")["data"]
        self.assertEqual((data["connected"], data["ssid"], data["auth"], data["channel"]),
                         (True, "Corp", "Enterprise", 36))
        self.assertEqual(self.call("disconnectWiFi", {"ssid": ""}).get("code"), 1)
        self.call_ok("disconnectWiFi", {"ssid": "Corp"})
        self.assertEqual(self.read_state()["interfaces"][0]["ssid"], "")
        self.assertEqual(self.call("removeWiFi", {"ssids": []}).get("code"), 1)
        self.call_ok("removeWiFi", {"ssids": ["A", "B"]})
        removes = self.tool_calls("networksetup")
        self.assertEqual(removes[-3:], [["-removepreferredwirelessnetwork", "lo", s] for s in ["Corp", "A", "B"]])

    def test_wifi_guide(self):
        on_corp = [{"name": "lo", "powerOn": True, "active": True, "ssid": "Corp"}]
        cases = [
            ("empty list", [], state(), 1),
            ("wifi off", ["Home"], state(interfaces=[{"name": "lo", "powerOn": False, "active": True}]), 2),
            ("already on a wanted one", ["Corp", "Home"], state(interfaces=on_corp), 3),
            ("a wanted one in range", ["Guest", "Home"], state(interfaces=on_corp), 0),
            ("none in range", ["Guest"], state(), 4),
        ]
        for name, ssids, st, code in cases:
            with self.subTest(name):
                self.write_state(st)
                self.assertEqual(self.call("checkWiFiGuide", {"ssids": ssids}).get("code", 0), code)

    def test_wired_profile_is_offered_to_the_console_owner_and_removed(self):
        self.assertEqual(self.call("configWiredNetwork", {"username": "alice", "password": "pw"}).get("code"), 4)
        self.call_ok("configWiredNetwork", {"username": "alice", "password": "pw",
                                            "trustedServerNames": ["radius.corp.example"]})
        sudo = self.tool_calls("sudo")[-1]
        self.assertEqual(sudo[:2], ["-u", "nobody"])
        self.assertTrue(sudo[3].endswith(".mobileconfig"))
        self.assertTrue(wait_for(lambda: not os.path.exists(sudo[3])))
        self.assertEqual(self.tool_calls("profiles")[-1],
                         ["-R", "-p", "dunvise.profile.DD9B699A-9DD7-4175-ADDB-769DA4AA657D"])

    def test_login_reports_the_addresses_retrying_while_the_server_is_down(self):
        self.server.reply("/api/v1/wifi/report", status=503, body="down")
        self.server.command("reply", path="/api/v1/wifi/report", append=True, json={"code": 0})
        self.call_ok("login")
        recs = self.server.wait_records("/api/v1/wifi/report", count=2, timeout=30)
        self.assertGreaterEqual(len(recs), 2)
        import base64
        body = json.loads(base64.b64decode(recs[-1]["body"]))
        self.assertIsInstance(body["internal_ip"], list)
        self.assertIn("report wifi ip error:", self.log())


if __name__ == "__main__":
    BINARY, SOURCE, WLANJOIN = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2]), pathlib.Path(sys.argv[3])
    unittest.main(argv=sys.argv[:1])
