#!/usr/bin/python3
"""Scheduled jobs and security triggers of quorvane-service as a process,
called with the project's gRPC client (tools/rpcclient) against the stand-in
management server (tools/mgmtserver). The service is enrolled, stopped and
started again, so that its start-up jobs reach the stand-in. Run by ctest
with the binary and the source root.
"""
import json
import os
import pathlib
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
TRIGGER = "/api/v1/dynamic_security/trigger"
PROCESS_POLICY = "/api/v1/dynamic_security/process/strategy"
BASELINE_CONFIG = "/api/security/config"
SOFTWARE_PATHS = ("/api/v1/cfg/software/control/policy", "/api/v1/cfg/software/info/config")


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


@unittest.skipIf(port_open(), "port 31055 is in use on this machine")
class ScheduledJobs(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # unittest skips tearDownClass when setUpClass fails: what was made
        # so far (service, stand-in, folders) goes here then.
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
        cls.tmp = tempfile.TemporaryDirectory(prefix="qv-jobs-")
        root = cls.root = pathlib.Path(cls.tmp.name)
        cls.base = root / "usr/local/quorvane"
        cls.base.mkdir(parents=True)
        (root / "dev").mkdir()
        (root / "dev/console").touch()
        tools = cls.tools = root / "macos"
        subprocess.run(["bash", str(SOURCE / "tools/fakemac/install.sh"), str(tools)], check=True,
                       stdout=subprocess.DEVNULL)
        shutil.copy(BINARY, cls.base / "quorvane-service")
        shutil.copytree(BINARY.parent / "resource", cls.base / "resource")
        cls.server = StandIn()
        cls.start()
        ca = pathlib.Path(cls.server.ca).read_text()
        cls.call_ok("setCompanyInfo", {"code": "c1", "name": "Test Co", "domain": cls.server.base_url,
                                       "enableSelfSigned": True, "selfSignedCert": ca})
        # Enrolled: the next start's jobs reach the stand-in. Process and
        # software checks both hold bit 4 (getServiceStatus), baseline too.
        cls.stop()
        cls.server.command("clear")
        cls.server.reply(TRIGGER, json={"code": 0, "data": {
            "modules": 14, "baseline": {"actions": 4}, "process": {"actions": 4 | 16}, "software": {"actions": 4}}})
        cls.start()

    @classmethod
    def start(cls):
        env = dict(os.environ, QUORVANE_ROOT=str(cls.root), QUORVANE_TOOL_ROOT=str(cls.tools))
        env.pop("QUORVANE_RPC_CONF", None)
        cls.proc = subprocess.Popen([str(cls.base / "quorvane-service")], env=env,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_for(lambda: port_open() and (cls.base / "rpc.conf").exists(), 20):
            raise RuntimeError("service did not start")

    @classmethod
    def stop(cls):
        if cls.proc is None:
            return
        cls.proc.terminate()
        try:
            cls.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            cls.proc.kill()
            cls.proc.wait()
        cls.proc = None
        (cls.base / "rpc.conf").unlink(missing_ok=True)

    @classmethod
    def tearDownClass(cls):
        cls.stop()
        if cls.server is not None:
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

    def log(self):
        return (self.base / "logs/quorvane.log").read_text(errors="replace")

    def paths(self):
        return [r["path"] for r in self.server.records()]

    # Runs first (tests run in name order): the start-up's own requests.
    def test_1_start_up_runs_every_fixed_job_once(self):
        for path in ("/api/device/report", TRIGGER, "/api/v1/device/runtime/report"):
            self.assertTrue(self.server.wait_records(path), path)
        time.sleep(2)  # a second report of any of them would come now if it came at all
        for path in ("/api/device/report", TRIGGER, "/api/v1/device/runtime/report"):
            self.assertEqual(len(self.server.records(path)), 1, path)
        log = self.log()
        start = log.rindex("CreatQuorVaneServer: process manager")
        steps = ["CreatQuorVaneServer: process manager", "CreatQuorVaneServer: VPN manager",
                 "CreatQuorVaneServer: software and process services", "CreatQuorVaneServer: push channel",
                 "CreatQuorVaneServer: logout listener", "Schedule Task", "Create job-",
                 "Job UpdateSecurityTrigger start", "CreatQuorVaneServer: network watchers"]
        at = [log.find(s, start) for s in steps]
        self.assertNotIn(-1, at, list(zip(steps, at)))
        self.assertEqual(at, sorted(at), list(zip(steps, at)))
        # The first run's close, in its order.
        closing = ["Close: jobs", "Stop Task", "Close: VPN manager", "Close: push channel",
                   "Close: software and process services", "Close: configuration", "Close: done"]
        at = [log.find(s) for s in closing]
        self.assertNotIn(-1, at, list(zip(closing, at)))
        self.assertEqual(at, sorted(at), list(zip(closing, at)))
        self.assertLess(at[-1], start)
        # The security jobs: none has a timer, so only the actions are kept.
        self.assertTrue(wait_for(lambda: "Get security trigger:" in self.log()))

    def test_2_company_info_and_login_refresh_the_triggers(self):
        before = len(self.server.records(TRIGGER))
        ca = pathlib.Path(self.server.ca).read_text()
        self.call_ok("setCompanyInfo", {"code": "c1", "name": "Test Co", "domain": self.server.base_url,
                                        "enableSelfSigned": True, "selfSignedCert": ca})
        self.assertEqual(len(self.server.wait_records(TRIGGER, before + 1)), before + 1)
        self.call_ok("login")
        self.assertEqual(len(self.server.wait_records(TRIGGER, before + 2)), before + 2)

    def test_3_a_bit_held_by_three_modules_runs_baseline_process_software(self):
        # The stand-in's table is in force once a refresh has read it.
        self.assertTrue(wait_for(lambda: "Get security trigger:" in self.log()))
        seen = len(self.paths())
        self.call_ok("getServiceStatus")

        def checks():
            return [p for p in self.paths()[seen:] if p in (BASELINE_CONFIG, PROCESS_POLICY) or p in SOFTWARE_PATHS]
        got = wait_for(lambda: (lambda c: c if any(p in SOFTWARE_PATHS for p in c) else None)(checks()), 30)
        self.assertTrue(got, self.paths()[seen:])
        self.assertEqual(got[:2], [BASELINE_CONFIG, PROCESS_POLICY], got)
        self.assertIn("TaskUpdateSecurityConfig: action-4", self.log())

    def test_4_a_bit_nobody_holds_runs_nothing(self):
        self.assertTrue(wait_for(lambda: "Get security trigger:" in self.log()))
        seen = len(self.paths())
        # 32 is published by getVpnList, which no module's actions hold here.
        self.call("getVpnList")
        self.assertTrue(wait_for(lambda: "TaskUpdateSecurityConfig: action-32" in self.log()))
        time.sleep(1)
        paths = self.paths()[seen:]
        self.assertNotIn(PROCESS_POLICY, paths)
        self.assertNotIn(BASELINE_CONFIG, paths)
        self.assertFalse([p for p in paths if p in SOFTWARE_PATHS], paths)


if __name__ == "__main__":
    BINARY = pathlib.Path(sys.argv.pop(1))
    SOURCE = pathlib.Path(sys.argv.pop(1))
    sys.path.insert(0, str(SOURCE / "tools/mgmtserver"))
    from stand_in import StandIn  # noqa: E402
    globals()["StandIn"] = StandIn
    unittest.main(verbosity=2)
