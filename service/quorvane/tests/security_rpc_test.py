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
import os
import pathlib
import plistlib
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

BINARY = SOURCE = None
PORT = 31055
StandIn = None


def port_open():
    with socket.socket() as s:
        s.settimeout(0.2)
        return s.connect_ex(("127.0.0.1", PORT)) == 0


def wait_for(pred, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        got = pred()
        if got:
            return got
        time.sleep(0.05)
    return pred()


def write_plist(path, body, binary):
    path.parent.mkdir(parents=True, exist_ok=True)
    xml = path.with_suffix(".xml")
    xml.write_text(f'<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict>{body}</dict></plist>\n')
    subprocess.run(["plistutil", "-i", str(xml), "-o", str(path), "-f", "bin" if binary else "xml"], check=True)
    xml.unlink()


@unittest.skipIf(port_open(), "port 31055 is in use on this machine")
class SecurityMethods(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # unittest skips tearDownClass when setUpClass fails: what was made
        # so far (service, stand-ins, folders) goes here then.
        try:
            cls.set_up()
        except BaseException:
            try:
                cls.tearDownClass()
            except Exception:
                pass  # the set-up's own error is the one to report
            raise

    @classmethod
    def set_up(cls):
        cls.proc = cls.server = None
        cls.tmp = tempfile.TemporaryDirectory(prefix="qv-security-")
        root = cls.root = pathlib.Path(cls.tmp.name)
        cls.base = root / "usr/local/quorvane"
        cls.base.mkdir(parents=True)
        (root / "dev").mkdir()
        (root / "dev/console").touch()
        cls.tools = root / "macos"
        for installer in ("tools/fakemac/install.sh", "tools/macsys/install.sh"):
            subprocess.run(["bash", str(SOURCE / installer), str(cls.tools)], check=True, stdout=subprocess.DEVNULL)
        shutil.copy(BINARY, cls.base / "quorvane-service")
        shutil.copytree(BINARY.parent / "resource", cls.base / "resource")
        shutil.copytree(BINARY.parent / "profile", cls.base / "profile")
        cls.firewall = root / "Library/Preferences/com.apple.alf.plist"
        write_plist(cls.firewall, "<key>globalstate</key><integer>0</integer>", True)
        write_plist(root / "private/var/db/SystemPolicy-prefs.plist", "<key>enabled</key><string>no</string>", False)
        write_plist(root / "Library/Preferences/com.apple.loginwindow.plist",
                    "<key>GuestEnabled</key><false/><key>lastUserName</key><string>alice</string>", False)
        cls.server = StandIn()
        env = dict(os.environ, QUORVANE_ROOT=str(root), QUORVANE_TOOL_ROOT=str(cls.tools))
        env.pop("QUORVANE_RPC_CONF", None)
        cls.proc = subprocess.Popen([str(cls.base / "quorvane-service")], env=env,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_for(lambda: port_open() and (cls.base / "rpc.conf").exists(), 20):
            raise RuntimeError("service did not start")
        ca = pathlib.Path(cls.server.ca).read_text()
        cls.call_ok("setCompanyInfo", {"code": "c1", "name": "Test Co", "domain": cls.server.base_url,
                                       "enableSelfSigned": True, "selfSignedCert": ca})

    @classmethod
    def tearDownClass(cls):
        if cls.proc:
            cls.proc.terminate()
            try:
                cls.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                cls.proc.kill()
                cls.proc.wait()
        if cls.server:
            cls.server.close()
        cls.tmp.cleanup()

    @classmethod
    def call(cls, method, body=None):
        r = subprocess.run(["/usr/bin/python3", str(SOURCE / "tools/rpcclient/quorvane_rpc.py"), "--token-file",
                            str(cls.base / "rpc.conf"), "--user", "root", "--defaults", "call", method,
                            "--json", json.dumps(body or {})], capture_output=True, text=True, timeout=60)
        if r.returncode != 0:
            return {"error": r.stderr.strip()}
        return json.loads(r.stdout)

    @classmethod
    def call_ok(cls, method, body=None):
        reply = cls.call(method, body)
        assert reply.get("code") == 0, (method, reply)
        return reply

    def body(self, path, count=1):
        recs = self.server.wait_records(path, count)
        self.assertGreaterEqual(len(recs), count, path)
        return json.loads(base64.b64decode(recs[count - 1]["body"]))

    def calls(self, tool):
        log = (self.tools / ".fakemac/calls.log").read_text().splitlines()
        return [line.split("\t")[1:] for line in log if line.split("\t")[0] == tool]

    def test_security_methods(self):
        self.server.command("clear")
        # Nothing checked yet.
        self.assertEqual(self.call_ok("getSecurityInfo").get("data", []), [])
        self.server.reply("/api/security/config", json={"code": 0, "data": [
            {"key": "firewall", "level": 2, "enable": True, "repairable": True, "link": "https://kb/firewall"},
            {"key": "guest", "level": 3, "enable": True, "repairable": True},
            {"key": "codesign", "level": 1, "enable": True, "repairable": True},
            {"key": "Firewall", "level": 3, "enable": True, "repairable": True},
            {"key": "autologin", "level": 3, "enable": False, "repairable": True}]})

        reply = self.call_ok("checkSecurityInfo")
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
        self.assertEqual(self.call_ok("getSecurityInfo")["data"], reply["data"])

        # The firewall repaired through defaults on the same file, binary still.
        self.call_ok("fixSecurityRisk", {"type": "firewall"})
        data = self.firewall.read_bytes()
        self.assertTrue(data.startswith(b"bplist00"))
        self.assertEqual(plistlib.loads(data)["globalstate"], 1)
        self.assertEqual(self.calls("defaults")[-2][0], "write")
        shown = self.call_ok("getSecurityInfo")["data"]
        self.assertEqual([(i["type"], i["level"]) for i in shown],
                         [("firewall", "Zero"), ("guest", "Zero"), ("codesign", "Low")])
        self.assertEqual(self.body("/api/security/report", 2)["items"][0]["level"], 0)

        # spctl (a recording fake) changes nothing: still at risk.
        reply = self.call("fixSecurityRisk", {"type": "codesign"})
        self.assertEqual((reply["code"], reply["message"]), (-6001, "The setting could not be fixed."))
        self.assertEqual(self.calls("spctl"), [["--master-enable"]])
        reply = self.call("fixSecurityRisk", {"type": "bluetooth"})
        self.assertEqual((reply["code"], reply["message"]), (-6002, "This check does not exist."))
        # Configured in other letter case: no check knows it.
        reply = self.call("fixSecurityRisk", {"type": "Firewall"})
        self.assertIn("check risk falied, config: {Key:Firewall", reply.get("error", ""))

        # The trigger configuration has switched no module on yet.
        info = self.call_ok("getSecurityModuleInfo")["data"]
        self.assertEqual(info, {"enableSecurity": False, "enableSoftware": False, "enableProcess": False})


if __name__ == "__main__":
    BINARY = pathlib.Path(sys.argv.pop(1))
    SOURCE = pathlib.Path(sys.argv.pop(1))
    sys.path.insert(0, str(SOURCE / "tools/mgmtserver"))
    from stand_in import StandIn  # noqa: E402
    globals()["StandIn"] = StandIn
    unittest.main(verbosity=2)
