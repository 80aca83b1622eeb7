#!/usr/bin/python3
"""Pushed and user-started software installs of quorvane-service as a
process: pushes over the stand-in management server's websocket, the
install methods through the project's gRPC client, and the package and
disk-image tool stand-ins (tools/macsys) under the test's own roots.
Run by ctest with the binary and the source root.
"""
import hashlib
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

TOP = pathlib.Path(__file__).resolve().parents[3]
sys.path.insert(0, str(TOP / "tools/rpcclient"))
sys.path.insert(0, str(TOP / "tools/mgmtserver"))
import service_harness  # noqa: E402
from service_harness import port_open  # noqa: E402
from stand_in import StandIn  # noqa: E402

BINARY = SOURCE = None
APP_PLIST = """<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>CFBundleIdentifier</key><string>{id}</string>
<key>CFBundleName</key><string>{name}</string></dict></plist>
"""


def wait_for(pred, timeout=60):
    return service_harness.wait_for(pred, timeout)


def run(*args):
    subprocess.run([str(a) for a in args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


@unittest.skipIf(port_open(), "port 31055 is in use on this machine")
class SoftwareInstalls(service_harness.ServiceCase, unittest.TestCase):
    @classmethod
    def set_up(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="qv-software-work-")
        cls.work = pathlib.Path(cls.tmp.name)
        (cls.work / "tmp").mkdir()
        cls.svc = service_harness.Service(BINARY, SOURCE, prefix="qv-software-", tools=("fakemac", "macsys"))
        root = cls.root = cls.svc.root
        cls.base = cls.svc.base
        (root / "Applications").mkdir()
        tools = cls.tools = cls.svc.tools
        (tools / ".fakemac/passthrough").write_text("sudo\n")
        cls.maker = SOURCE / "tools/macsys/make_pkg.py"
        run(sys.executable, cls.maker, "--ca", cls.work / "ca")
        (tools / "Library/Security").mkdir(parents=True)
        shutil.copy(cls.work / "ca/ca.pem", tools / "Library/Security/PackageAnchors.pem")
        # The company's software key (ECDSA P-256).
        run("openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", cls.work / "ec.key")
        run("openssl", "ec", "-in", cls.work / "ec.key", "-pubout", "-out", cls.work / "ec.pub")
        cls.server = StandIn()
        cls.svc.start({"TMPDIR": str(cls.work / "tmp"), "QUORVANE_INSTALL_STATUS_TIMEOUT_MS": "4000",
                       "QUORVANE_INSTALL_STATUS_POLL_MS": "200", "QUORVANE_DMG_WAIT_MS": "8000"}, timeout=30)
        cls.svc.enroll(cls.server, setup=False, enablePublicKey=True, publicKey=(cls.work / "ec.pub").read_text())
        cls.did = cls.call_ok("getSetupInfo")["data"]["deviceId"]
        cls.pkg = cls.make_pkg("foo.pkg", "Foo.app", "com.foo", sign=True)

    @classmethod
    def tear_down(cls):
        # The service first, then the disk images it left mounted under the
        # root; the root goes with the service, the work folder here.
        if getattr(cls, "svc", None) is not None:
            cls.svc.stop()
            for line in pathlib.Path("/proc/self/mountinfo").read_text().splitlines():
                mp = line.split()[4]
                if mp.startswith(str(cls.root)):
                    subprocess.run(["umount", "-l", mp], capture_output=True)
        if getattr(cls, "tmp", None) is not None:
            cls.tmp.cleanup()

    @classmethod
    def call(cls, method, body=None, stream=False):
        if stream:
            return cls.svc.stream(method, body, timeout=120)
        return cls.svc.call(method, body, timeout=120)

    @classmethod
    def call_ok(cls, method, body=None):
        reply = cls.call(method, body)
        assert reply.get("code") == 0, (method, reply)
        return reply

    @classmethod
    def make_pkg(cls, name, app, bundle_id, sign):
        tree = cls.work / ("tree-" + name)
        (tree / "Applications" / app / "Contents").mkdir(parents=True)
        (tree / "Applications" / app / "Contents/Info.plist").write_text(APP_PLIST.format(id=bundle_id, name=app))
        args = [sys.executable, cls.maker, "--root", tree, "--out", cls.work / name]
        if sign:
            args += ["--key", cls.work / "ca/leaf.key", "--cert", cls.work / "ca/leaf.pem",
                     "--chain", cls.work / "ca/ca.pem"]
        run(*args)
        return cls.work / name

    def setUp(self):
        self.server.command("clear")
        self.call_ok("setDomain", {"domain": self.server.base_url})
        self.call_ok("getSetupInfo")
        self.assertTrue(wait_for(lambda: self.server.command("ws_conns")["conns"]))
        shutil.rmtree(self.root / "Applications", ignore_errors=True)
        (self.root / "Applications").mkdir()
        (self.tools / ".macsys").mkdir(exist_ok=True)
        (self.tools / ".macsys/installer.mode").write_text("")

    def log(self):
        return (self.base / "logs/quorvane.log").read_text(errors="replace")

    # --- pushes ---

    def sign(self, data):
        from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature
        p = self.work / "to-sign"
        p.write_bytes(data)
        der = subprocess.run(["openssl", "dgst", "-sha256", "-sign", str(self.work / "ec.key"), str(p)],
                             check=True, capture_output=True).stdout
        r, s = decode_dss_signature(der)
        return "%x:%x" % (r, s)

    def message(self, data, path="/files/p.pkg", **reply):
        served = self.work / "served"
        served.write_bytes(data)
        self.server.reply(path, file=str(served), **reply)
        return {"task_id": 77, "did": self.did, "package_url": self.server.base_url + path,
                "hash": hashlib.md5(data).hexdigest(), "software_name": "Foo", "package_key": "pk-1",
                "size": len(data), "signature": self.sign(data)}

    def push(self, msg, n=1):
        """Pushes and returns the n-th push reply the server gets."""
        seq = "push-%f" % time.monotonic()
        before = len(self.server.records("/api/v1/cfg/software/push_reply"))
        self.server.push(json.dumps({"id": seq, "action": "software_push", "data": json.dumps(msg)}))
        recs = wait_for(lambda: self.server.records("/api/v1/cfg/software/push_reply")[before:], 120)
        self.assertTrue(recs, "no push reply")
        import base64
        return json.loads(base64.b64decode(recs[0]["body"]))

    def test_push_reply_codes(self):
        data = self.pkg.read_bytes()
        installed = self.root / "Applications/Foo.app/Contents/Info.plist"
        cases = [
            ("installs", lambda m: None, 0, True),
            ("other device", lambda m: m.update(did="not-" + self.did), 1002, False),
            ("wrong digest", lambda m: m.update(hash="0" * 32), 1003, False),
            ("not a flat package", lambda m: m.update(self.message(b"PK\x03\x04 zip")), 1004, False),
            ("bad signature", lambda m: m.update(signature="1:2"), 1005, False),
            ("missing file", lambda m: m.update(package_url=self.server.base_url + "/files/none"), 1006, False),
            ("installer fails", lambda m: (self.tools / ".macsys/installer.mode").write_text("fail"), 1007, False),
        ]
        self.server.reply("/files/none", status=404)
        for name, change, code, installs in cases:
            with self.subTest(name):
                shutil.rmtree(self.root / "Applications/Foo.app", ignore_errors=True)
                (self.tools / ".macsys/installer.mode").write_text("")
                m = self.message(data)
                change(m)
                reply = self.push(m)
                self.assertEqual(reply["code"], code, reply)
                self.assertEqual((reply["task_id"], reply["package_key"]), (77, "pk-1"))
                self.assertEqual(installed.exists(), installs)

    def test_push_resumes_and_recovers_when_range_is_ignored(self):
        data = self.pkg.read_bytes() * 1  # small package, cut part-way
        msg = self.message(data, cut_after=len(data) // 2, times=1)
        self.server.command("reply", path="/files/p.pkg", append=True, file=str(self.work / "served"))
        self.assertEqual(self.push(msg)["code"], 0)
        ranges = [dict((k.lower(), v) for k, v in r["headers"]).get("range")
                  for r in self.server.records("/files/p.pkg")]
        self.assertEqual(ranges, ["bytes=0-%d" % (len(data) - 1), "bytes=%d-%d" % (len(data) // 2, len(data) - 1)])
        # A partial file left by an earlier push, and a server that answers
        # the range request with the whole package.
        self.server.command("clear")
        shutil.rmtree(self.root / "Applications/Foo.app", ignore_errors=True)
        msg = self.message(data, ignore_range=True)
        partial = self.work / "tmp/quorvane-push" / (msg["hash"] + ".pkg.download")
        partial.write_bytes(data[:100])
        self.assertEqual(self.push(msg)["code"], 0)
        self.assertTrue((self.root / "Applications/Foo.app").exists())
        self.assertFalse(partial.exists())

    def test_logout_stops_installs_and_undecodable_pushes_get_no_reply(self):
        self.call_ok("logout", {})
        self.assertEqual(self.call("installSoftware", {"packageKey": "k", "packagePath": str(self.pkg)})["code"], -7001)
        self.assertIn("software service is unavailable",
                      self.call("getInstallTaskInfo", {"packageKey": "k"}, stream=True)[1])
        self.call_ok("getSetupInfo")
        self.assertTrue(wait_for(lambda: self.server.command("ws_conns")["conns"]))
        for i, data in enumerate(["{not json", json.dumps({"task_id": "seven", "did": self.did})]):
            self.server.push(json.dumps({"id": "bad-%d" % i, "action": "software_push", "data": data}))
        self.assertTrue(wait_for(lambda: self.log().count("invalid installation push message") >= 2))
        self.assertEqual(self.server.records("/api/v1/cfg/software/push_reply"), [])

    # --- user-started installs ---

    def install(self, key, path, **check):
        reply = self.call("installSoftware", {"packageKey": key, "packagePath": str(path)})
        if reply.get("code") != 0:
            return reply.get("code"), None, None
        replies, err = self.call("getInstallTaskInfo", dict({"packageKey": key}, **check), stream=True)
        return 0, [r["status"] for r in replies], err

    def test_install_methods(self):
        unsigned = self.make_pkg("bar.pkg", "Bar.app", "com.bar", sign=False)
        caps = self.work / "FOO.PKG"
        shutil.copy(self.pkg, caps)
        self.assertEqual(self.call("installSoftware", {"packageKey": "k", "packagePath": ""})["code"], -7003)
        self.assertEqual(self.call("installSoftware", {"packageKey": "k", "packagePath": str(caps)})["code"], -7004)
        self.assertIn("Invalid request", self.call("getInstallTaskInfo", {}, stream=True)[1])
        code, statuses, err = self.install("signed", self.pkg, bundleId="com.foo", enableInstallCheck=True)
        self.assertEqual((code, statuses[-1], err), (0, "Success", ""))
        self.assertTrue((self.root / "Applications/Foo.app").exists())
        code, statuses, err = self.install("unsigned", unsigned)
        self.assertEqual((code, statuses[-1]), (0, "Failed"))
        self.assertFalse((self.root / "Applications/Bar.app").exists())
        # The stream forgets a task it has followed.
        self.assertIn("install task not exist", self.call("getInstallTaskInfo", {"packageKey": "signed"}, stream=True)[1])

    def test_disk_image_status_stream_times_out(self):
        tree = self.work / "img"
        (tree / "Baz.app/Contents").mkdir(parents=True)
        (tree / "Baz.app/Contents/Info.plist").write_text(APP_PLIST.format(id="com.baz", name="Baz"))
        os.symlink("/Applications", tree / "Applications")
        dmg = self.work / "baz.dmg"
        run("mke2fs", "-q", "-F", "-t", "ext2", "-L", "BazInstall", "-d", tree, dmg, "4M")
        code, statuses, err = self.install("dmg", dmg)
        self.assertEqual(code, 0)
        self.assertIn("install timeout", err)
        self.assertTrue(statuses and all(s in ("Installing", 0) for s in statuses), statuses)
        # The image is detached once the service's own wait ends.
        mounted = lambda: str(self.root / "Volumes") in pathlib.Path("/proc/self/mountinfo").read_text()
        self.assertTrue(wait_for(lambda: not mounted(), 60))


def main():
    global BINARY, SOURCE
    BINARY = pathlib.Path(sys.argv[1]).resolve()
    SOURCE = pathlib.Path(sys.argv[2]).resolve()
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)


if __name__ == "__main__":
    main()
