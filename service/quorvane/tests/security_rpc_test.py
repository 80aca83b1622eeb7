#!/usr/bin/python3
"""Security baseline methods of quorvane-service, called with the project's
gRPC client (tools/rpcclient) against the stand-in management server's
"/api/security/config" replies, with setting files made by plistutil under
the service's system root and the macOS tool stand-ins (the recording fakes
and the working defaults) under its tool root. Run by ctest with the binary
and the source root.
"""
import base64
import json
import pathlib
import plistlib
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

BINARY = SOURCE = None


def write_plist(path, body, binary):
    path.parent.mkdir(parents=True, exist_ok=True)
    xml = path.with_suffix(".xml")
    xml.write_text(f'<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict>{body}</dict></plist>\n')
    subprocess.run(["plistutil", "-i", str(xml), "-o", str(path), "-f", "bin" if binary else "xml"], check=True)
    xml.unlink()


@unittest.skipIf(port_open(), "port 31055 is in use on this machine")
class SecurityMethods(service_harness.ServiceCase, unittest.TestCase):
    @classmethod
    def set_up(cls):
        cls.svc = service_harness.Service(BINARY, SOURCE, prefix="qv-security-", tools=("fakemac", "macsys"))
        root = cls.svc.root
        shutil.copytree(BINARY.parent / "profile", cls.svc.base / "profile")
        cls.firewall = root / "Library/Preferences/com.apple.alf.plist"
        write_plist(cls.firewall, "<key>globalstate</key><integer>0</integer>", True)
        write_plist(root / "private/var/db/SystemPolicy-prefs.plist", "<key>enabled</key><string>no</string>", False)
        write_plist(root / "Library/Preferences/com.apple.loginwindow.plist",
                    "<key>GuestEnabled</key><false/><key>lastUserName</key><string>alice</string>", False)
        cls.server = StandIn()
        cls.svc.start()
        cls.svc.enroll(cls.server, setup=False)

    def body(self, path, count=1):
        recs = self.server.wait_records(path, count)
        self.assertGreaterEqual(len(recs), count, path)
        return json.loads(base64.b64decode(recs[count - 1]["body"]))

    def calls(self, tool):
        log = (self.svc.tools / ".fakemac/calls.log").read_text().splitlines()
        return [line.split("\t")[1:] for line in log if line.split("\t")[0] == tool]

    def test_security_methods(self):
        self.server.command("clear")
        # Nothing checked yet.
        self.assertEqual(self.svc.call_ok("getSecurityInfo").get("data", []), [])
        self.server.reply("/api/security/config", json={"code": 0, "data": [
            {"key": "firewall", "level": 2, "enable": True, "repairable": True, "link": "https://kb/firewall"},
            {"key": "guest", "level": 3, "enable": True, "repairable": True},
            {"key": "codesign", "level": 1, "enable": True, "repairable": True},
            {"key": "Firewall", "level": 3, "enable": True, "repairable": True},
            {"key": "autologin", "level": 3, "enable": False, "repairable": True}]})

        reply = self.svc.call_ok("checkSecurityInfo")
        self.assertEqual([(i["type"], i["level"], i["message"]) for i in reply["data"]], [
            ("firewall", "Medium", "The firewall is off."),
            ("guest", "Zero", "The guest account is off."),
            ("codesign", "Low", "Apps from anywhere may run.")])
        self.assertEqual((reply["data"][0]["title"], reply["data"][0]["link"], reply["data"][0]["repairable"]),
                         ("Firewall", "https://kb/firewall", True))
        report = self.body("/api/security/report")
        self.assertEqual(report["items"][0], {"key": "firewall", "level": 2, "repairable": True, "manual": False,
                                              "data": {"global_state": 0}})
        self.assertEqual(report["items"][1]["data"],
                         {"guest_enabled": False, "auto_login_user": "", "last_user_name": "alice"})
        self.assertEqual(self.svc.call_ok("getSecurityInfo")["data"], reply["data"])

        # The firewall repaired through defaults on the same file, binary still.
        self.svc.call_ok("fixSecurityRisk", {"type": "firewall"})
        data = self.firewall.read_bytes()
        self.assertTrue(data.startswith(b"bplist00"))
        self.assertEqual(plistlib.loads(data)["globalstate"], 1)
        self.assertEqual(self.calls("defaults")[-2][0], "write")
        shown = self.svc.call_ok("getSecurityInfo")["data"]
        self.assertEqual([(i["type"], i["level"]) for i in shown],
                         [("firewall", "Zero"), ("guest", "Zero"), ("codesign", "Low")])
        self.assertEqual(self.body("/api/security/report", 2)["items"][0]["level"], 0)

        # spctl (a recording fake) changes nothing: still at risk.
        reply = self.svc.call("fixSecurityRisk", {"type": "codesign"})
        self.assertEqual((reply["code"], reply["message"]), (-6001, "The setting could not be fixed."))
        self.assertEqual(self.calls("spctl"), [["--master-enable"]])
        reply = self.svc.call("fixSecurityRisk", {"type": "bluetooth"})
        self.assertEqual((reply["code"], reply["message"]), (-6002, "This check does not exist."))
        # Configured in other letter case: no check knows it.
        reply = self.svc.call("fixSecurityRisk", {"type": "Firewall"})
        self.assertIn("check risk falied, config: {Key:Firewall", reply.get("error", ""))

        # The trigger configuration has switched no module on yet.
        info = self.svc.call_ok("getSecurityModuleInfo")["data"]
        self.assertEqual(info, {"enableSecurity": False, "enableSoftware": False, "enableProcess": False})


if __name__ == "__main__":
    BINARY = pathlib.Path(sys.argv.pop(1))
    SOURCE = pathlib.Path(sys.argv.pop(1))
    unittest.main(verbosity=2)
