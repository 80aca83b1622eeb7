#!/usr/bin/python3
"""Software and process policy methods of quorvane-service, called with the
project's gRPC client (tools/rpcclient) against the stand-in management
server, with application bundles made under the service's system root and
processes (copies of sleep) that the test starts. Run by ctest with the
binary and the source root.
"""
import base64
import json
import os
import pathlib
import shutil
import subprocess
import sys
import unittest

TOP = pathlib.Path(__file__).resolve().parents[3]
sys.path.insert(0, str(TOP / "tools/rpcclient"))
sys.path.insert(0, str(TOP / "tools/mgmtserver"))
import service_harness  # noqa: E402
from service_harness import port_open, wait_for  # noqa: E402
from stand_in import StandIn  # noqa: E402

BINARY = SOURCE = None


def make_app(folder, keys):
    contents = folder / "Contents"
    contents.mkdir(parents=True)
    body = "".join(f"<key>{k}</key><string>{v}</string>" for k, v in keys.items())
    xml = contents / "Info.plist"
    xml.write_text(f'<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict>{body}</dict></plist>\n')
    subprocess.run(["plistutil", "-i", str(xml), "-o", str(xml) + ".bin", "-f", "bin"], check=True)
    os.replace(str(xml) + ".bin", xml)


@unittest.skipIf(port_open(), "port 31055 is in use on this machine")
class SoftwareMethods(service_harness.ServiceCase, unittest.TestCase):
    @classmethod
    def set_up(cls):
        cls.procs = []
        cls.svc = service_harness.Service(BINARY, SOURCE, prefix="qv-software-", tools=("fakemac", "macsys"))
        root = cls.root = cls.svc.root
        cls.base = cls.svc.base
        make_app(root / "Applications/Chat.app", {"CFBundleIdentifier": "com.chat", "CFBundleName": "Chat",
                                                  "CFBundleShortVersionString": "5.1"})
        make_app(root / "Applications/Utilities/Notes.app", {"CFBundleIdentifier": "com.apple.Notes"})
        cls.server = StandIn()
        cls.svc.start()
        cls.svc.enroll(cls.server, setup=False)

    @classmethod
    def tear_down(cls):
        for p in getattr(cls, "procs", []):
            p.kill()
            p.wait()

    @classmethod
    def call(cls, method, body=None):
        return cls.svc.call(method, body)

    @classmethod
    def call_ok(cls, method, body=None):
        return cls.svc.call_ok(method, body)

    def run_copy(self, name, signer=None):
        """A copy of sleep under `name`, signed for the codesign stand-in."""
        path = self.root / "procs" / name
        path.parent.mkdir(exist_ok=True)
        shutil.copy("/bin/sleep", path)
        if signer:
            os.setxattr(path, "user.quorvane.codesign", signer.encode())
        p = subprocess.Popen([str(path), "600"])
        self.procs.append(p)
        self.assertTrue(wait_for(lambda: os.path.exists(f"/proc/{p.pid}/exe") and
                                 os.readlink(f"/proc/{p.pid}/exe") == str(path)))
        return str(path)

    def body(self, path):
        recs = self.server.wait_records(path)
        self.assertTrue(recs, path)
        return json.loads(base64.b64decode(recs[-1]["body"]))

    def setUp(self):
        self.server.command("clear")
        self.call_ok("setDomain", {"domain": self.server.base_url})

    def test_a_software_methods(self):
        # Started with the service: no check yet, two empty lists.
        reply = self.call_ok("getSoftwareRisk")
        self.assertEqual(reply["data"], {"requiredList": [], "forbiddenList": []})
        # No policy fetched or cached: a failed check.
        self.call_ok("setDomain", {"domain": "https://localhost:1"})
        reply = self.call("checkSoftwareRisk")
        self.assertEqual((reply["code"], reply["message"]), (-7002, "check software risk failed"))
        self.call_ok("setDomain", {"domain": self.server.base_url})
        self.server.reply("/api/v1/cfg/software/control/policy", json={"code": 0, "data": {
            "is_active": True, "software_list": [
                {"should_install": False, "software_id": "com.chat", "level": 3},
                {"should_install": True, "software_id": "com.needed", "software_name": "Needed", "level": 1}]}})
        reply = self.call_ok("checkSoftwareRisk")
        want = {"requiredList": [{"publisher": "", "softwareId": "com.needed", "softwareName": "Needed",
                                   "version": "", "level": "Low"}],
                "forbiddenList": [{"publisher": "", "softwareId": "com.chat", "softwareName": "Chat",
                                    "version": "5.1", "level": "High"}]}
        self.assertEqual(reply["data"], want)
        self.assertEqual(self.call_ok("getSoftwareRisk")["data"], want)
        self.assertEqual(self.body("/api/v1/cfg/software/alarm/report")["event_type"], 1)

        reply = self.call_ok("getInstalledSoftwareInfo")
        self.assertEqual([(i["name"], i["bundleId"], i["version"], i["path"]) for i in reply["data"]],
                         [("Chat", "com.chat", "5.1", "/Applications/Chat.app")])
        self.assertGreater(int(reply["data"][0]["installTime"]), 0)

    def test_b_process_methods(self):
        self.assertEqual(self.call_ok("getProcessRisk")["data"], {"requiredList": [], "forbiddenList": []})
        bad = self.run_copy("qvbad", "Developer ID Application: Bad (B)")
        self.run_copy("qvplain")
        self.server.reply("/api/v1/dynamic_security/process/strategy", json={"code": 0, "data": {
            "is_active": True, "process_list": [
                {"id": "1", "name": "qvbad", "should_install": False, "level": 3},
                {"id": "2", "name": "qvplain", "should_install": True, "level": 2},
                {"id": "3", "name": "qvneeded", "should_install": True, "level": 2}]}})
        reply = self.call_ok("checkProcessRisk")
        self.assertEqual(reply["data"], {
            "requiredList": [{"processName": "qvneeded", "sign": "", "level": "Medium", "path": ""}],
            "forbiddenList": [{"processName": "qvbad", "sign": "", "level": "High", "path": bad}]})
        self.assertEqual(self.call_ok("getProcessRisk")["data"], reply["data"])
        report = self.body("/api/v1/dynamic_security/process/event")
        self.assertEqual(sorted(p["name"] for p in report["process_list"]), ["qvbad", "qvneeded"])

        # An empty policy: two empty lists, and an empty array reported.
        self.server.command("clear")
        self.server.reply("/api/v1/dynamic_security/process/strategy",
                          json={"code": 0, "data": {"process_list": []}})
        reply = self.call_ok("checkProcessRisk")
        self.assertEqual(reply["data"], {"requiredList": [], "forbiddenList": []})
        self.assertEqual(self.body("/api/v1/dynamic_security/process/event"), {"process_list": []})

    def test_c_logout_stops_and_setup_starts(self):
        self.call_ok("logout")
        for method, code, message in (("getSoftwareRisk", -7001, "The software service is unavailable."),
                                      ("getInstalledSoftwareInfo", -7001, "The software service is unavailable."),
                                      ("checkSoftwareRisk", -7002, "check software risk failed"),
                                      ("getProcessRisk", -8001, "module procmng is not running"),
                                      ("checkProcessRisk", -8002, "check process risk failed")):
            reply = self.call(method)
            self.assertEqual((reply.get("code"), reply.get("message")), (code, message), method)
        self.call_ok("getSetupInfo")
        self.assertEqual(self.call_ok("getSoftwareRisk")["data"], {"requiredList": [], "forbiddenList": []})
        self.call_ok("getProcessRisk")


if __name__ == "__main__":
    BINARY = pathlib.Path(sys.argv.pop(1))
    SOURCE = pathlib.Path(sys.argv.pop(1))
    unittest.main(verbosity=2)
