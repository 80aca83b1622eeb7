#!/usr/bin/python3
"""Scheduled jobs and security triggers of quorvane-service as a process,
called with the project's gRPC client (tools/rpcclient) against the stand-in
management server (tools/mgmtserver). The service is enrolled, stopped and
started again, so that its start-up jobs reach the stand-in. Run by ctest
with the binary and the source root.
"""
import pathlib
import sys
import time
import unittest

TOP = pathlib.Path(__file__).resolve().parents[3]
sys.path.insert(0, str(TOP / "tools/rpcclient"))
sys.path.insert(0, str(TOP / "tools/mgmtserver"))
import service_harness  # noqa: E402
from service_harness import port_open, wait_for  # noqa: E402
from stand_in import StandIn  # noqa: E402

BINARY = SOURCE = None
TRIGGER = "/api/v1/dynamic_security/trigger"
PROCESS_POLICY = "/api/v1/dynamic_security/process/strategy"
BASELINE_CONFIG = "/api/security/config"
SOFTWARE_PATHS = ("/api/v1/cfg/software/control/policy", "/api/v1/cfg/software/info/config")


@unittest.skipIf(port_open(), "port 31055 is in use on this machine")
class ScheduledJobs(service_harness.ServiceCase, unittest.TestCase):
    @classmethod
    def set_up(cls):
        cls.svc = service_harness.Service(BINARY, SOURCE, prefix="qv-jobs-")
        cls.server = StandIn()
        cls.svc.start()
        cls.svc.enroll(cls.server, setup=False)
        # Enrolled: the next start's jobs reach the stand-in. Process and
        # software checks both hold bit 4 (getServiceStatus), baseline too.
        cls.svc.stop()
        cls.server.command("clear")
        cls.server.reply(TRIGGER, json={"code": 0, "data": {
            "modules": 14, "baseline": {"actions": 4}, "process": {"actions": 4 | 16}, "software": {"actions": 4}}})
        cls.svc.start()

    def log(self):
        return self.svc.log()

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
        self.svc.enroll(self.server, setup=False)
        self.assertEqual(len(self.server.wait_records(TRIGGER, before + 1)), before + 1)
        self.svc.call_ok("login")
        self.assertEqual(len(self.server.wait_records(TRIGGER, before + 2)), before + 2)

    def test_3_a_bit_held_by_three_modules_runs_baseline_process_software(self):
        # The stand-in's table is in force once a refresh has read it.
        self.assertTrue(wait_for(lambda: "Get security trigger:" in self.log()))
        seen = len(self.paths())
        self.svc.call_ok("getServiceStatus")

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
        self.svc.call("getVpnList")
        self.assertTrue(wait_for(lambda: "TaskUpdateSecurityConfig: action-32" in self.log()))
        time.sleep(1)
        paths = self.paths()[seen:]
        self.assertNotIn(PROCESS_POLICY, paths)
        self.assertNotIn(BASELINE_CONFIG, paths)
        self.assertFalse([p for p in paths if p in SOFTWARE_PATHS], paths)


if __name__ == "__main__":
    BINARY = pathlib.Path(sys.argv.pop(1))
    SOURCE = pathlib.Path(sys.argv.pop(1))
    unittest.main(verbosity=2)
