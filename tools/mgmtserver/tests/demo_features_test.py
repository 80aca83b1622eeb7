#!/usr/bin/python3
"""make run's pieces end to end, one feature a test, each turned on by the
stand-in's demonstration policies (demo_policies.json): quorvane-service in a
temporary system root starts the real agent, the agent the shield laid out
by scripts/run_shield.sh (text-recognition models and the test virus
database, fetched from the stand-in), the demo documents come from
scripts/run_demo_files.py, the audit pipe is fed by bsmfeed and the agent's
desktop interface is called with tools/rpcclient --agent, as make run prints.

  antivirus: the EICAR test file in the demo folder is quarantined and listed
  data-loss prevention: the demo editor's reads of a document and of a
    picture (text recognition) reach the stand-in as events, with the very
    files uploaded as evidence
  watermark: the viewer is started with the policy's text

Run by ctest: demo_features_test.py SOURCE BUILD (root: the audit pipe, the
agent's desktop interface admits root)."""
import base64
import hashlib
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import time
import unittest

SOURCE = BUILD = None
HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))
sys.path.insert(0, str(HERE.parents[1] / "rpcclient"))
import policies  # noqa: E402
import service_harness  # noqa: E402
from stand_in import StandIn  # noqa: E402

DEMO_MAC = "/Users/Shared/quorvane-demo"
CARD = "6222021234567890"
EDITOR = "com.quorvane.demo.editor"
# The lines of the agent's log that say each feature is on (as make run waits).
ON = ["invoke EnableAntiVirus succeed", "invoke EnableEdlp succeed", "start daemon job [WATERMARK_VIEW_DAEMONJOB]"]


def wait_for(pred, timeout):
    return service_harness.wait_for(pred, timeout, step=0.2)


class DemoFeatures(service_harness.ServiceCase, unittest.TestCase):
    @classmethod
    def set_up(cls):
        cls.svc = service_harness.Service(BUILD / "service/server/quorvane-service", SOURCE, prefix="qv-demo-",
                                          tools=("fakemac", "macsys"))
        root, base = cls.svc.root, cls.svc.base
        cls.demo = root / DEMO_MAC.lstrip("/")
        sysver = root / "System/Library/CoreServices/SystemVersion.plist"
        sysver.parent.mkdir(parents=True)
        sysver.write_text("<plist version=\"1.0\"><dict><key>ProductVersion</key><string>12.6.1</string>"
                          "</dict></plist>\n")
        subprocess.run(["bash", "-c", '. "$0" "$1" "$2"', str(SOURCE / "scripts/run_shield.sh"), str(BUILD), str(root)],
                       env=dict(os.environ, QV_SHIELD_BY_AGENT="1"), check=True, stdout=subprocess.DEVNULL)
        shutil.copy(BUILD / "agent/quorvane-zv", base / "bin/quorvane-zv")
        cls.viewer = base / "bin/lumeno.app/Contents/MacOS"
        cls.viewer.mkdir(parents=True)
        shutil.copy(BUILD / "tools/lumeno/lumeno", cls.viewer / "lumeno")
        (cls.viewer / "mode").write_text("record\n")
        subprocess.run(["/usr/bin/python3", str(SOURCE / "scripts/run_demo_files.py"), str(cls.demo), CARD], check=True)
        os.mkfifo(root / "dev/auditpipe", 0o600)
        cls.request_log = open(root / "mgmtserver.log", "w")
        cls.server = StandIn(cert_dir=root / "mgmtserver", stderr=cls.request_log, args=[
            "--policies", str(HERE.parent / "demo_policies.json"), "--log-requests",
            "--static", f"/av/lib/={root / 'vdbserver/root/av/lib'}"])
        cls.svc.start({"QUORVANE_ZV_GUI_PORT": "0"})
        cls.svc.enroll(cls.server)
        # The agent's first scheduler tick (30 s after its start) applies the
        # policies; the safety net leaves room for a loaded machine.
        if not wait_for(lambda: all(line in cls.zv_log() for line in ON), 150):
            raise AssertionError("policies not applied:\n" + cls.zv_log()[-4000:])
        port = re.search(r"gui server listen on 127\.0\.0\.1:(\d+)", cls.zv_log())
        cls.gui_port = port.group(1)

    @classmethod
    def tear_down(cls):
        if getattr(cls, "request_log", None):
            cls.request_log.close()

    @classmethod
    def zv_log(cls):
        log = cls.svc.base / "logs/zv.log"
        return log.read_text(errors="replace") if log.exists() else ""

    def agent(self, method, body="{}"):
        """A call of the agent's desktop interface as make run prints it."""
        done = subprocess.run(["/usr/bin/python3", str(SOURCE / "tools/rpcclient/quorvane_rpc.py"), "--agent",
                               "--defaults", "call", method, "--json", body],
                              env=dict(os.environ, QUORVANE_ZV_GUI_PORT=self.gui_port),
                              capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        return json.loads(done.stdout)

    def test_antivirus_quarantines_the_eicar_file_in_the_demo_folder(self):
        shield_log = self.svc.base / "logs/shield.log"
        self.assertTrue(wait_for(lambda: "succeed to update virus database" in shield_log.read_text(errors="replace"),
                                 60), "the shield never got the virus database from the stand-in")
        eicar = self.demo / "eicar.com"
        eicar.write_text("X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR" + "-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*")
        self.assertTrue(self.agent("GetModuleStatus")["avModuleEnabled"])
        self.agent("LaunchAvScanning")  # the policy's folders, its remediation
        listed = lambda: [i for i in self.agent("GetAvQuarantineZoneItems")["items"] if i["filePath"] == str(eicar)]
        items = wait_for(listed, 60)
        self.assertEqual(len(items), 1, self.zv_log()[-3000:])
        self.assertEqual(items[0]["status"], "ALLOW_RESTORE")  # quarantined recoverably
        self.assertFalse(eicar.exists())
        self.assertTrue((self.demo / "card-numbers.docx").exists())  # clean files stay

    def test_dlp_reports_reads_of_card_numbers_with_the_files_as_evidence(self):
        cases = [
            # file, pid of the reading process
            ("card-numbers.docx", 4242),
            ("card-number.png", 4243),  # through text recognition
        ]
        # A read counts once its file is 10 s old (the agent's rule): the
        # policies may be on sooner than that after the files were made.
        made = max((self.demo / name).stat().st_mtime for name, _ in cases)
        wait_for(lambda: time.time() - made > 11, 30)
        for name, pid in cases:
            subprocess.run([str(BUILD / "tools/bsmfeed/bsmfeed"), "--out", str(self.svc.root / "dev/auditpipe"),
                            "--root", str(self.svc.root), "--count", "1", "--pid", str(pid), "--uid", "0", "--signer", EDITOR,
                            "--path", f"{DEMO_MAC}/{name}"], check=True, timeout=30)
        schema = policies.Schema()

        def reported():
            events = {}
            for rec in self.server.records("/api/esec/event/edlp"):
                body = base64.b64decode(rec["body"])
                for e in schema.decode("quorvane.ostralune.event.v2.DlpEventRequest", body).get("events", []):
                    events[e["target_file"]["leak_file_path"]] = e
            uploads = {r["path"].rsplit("/", 1)[1]: r for r in self.server.records() if r["path"].startswith("/sink/edlp/")}
            return (events, uploads) if len(events) == len(cases) and len(uploads) >= len(cases) else None

        got = wait_for(reported, 120)  # the event reporter's next run
        self.assertTrue(got, self.zv_log()[-4000:])
        events, uploads = got
        for name, _ in cases:
            with self.subTest(name):
                e = events[f"{DEMO_MAC}/{name}"]
                self.assertEqual(e["config_desc"]["cfg_name"], "card numbers read by the demo editor")
                self.assertEqual(e["app_leak"]["app_name"], "Demo Editor")
                self.assertIn("DLP_SENSITIVE_DATA_TYPE_BANK_CARD_NUM", e["target_file"]["detected_sensitive_data"])
                data = (self.demo / name).read_bytes()
                upload = uploads[e["event_id"]]
                self.assertEqual((upload["sink_length"], upload["sink_sha256"]),
                                 (len(data), hashlib.sha256(data).hexdigest()))
        self.request_log.flush()
        self.assertNotIn(CARD, (self.svc.root / "mgmtserver.log").read_text())

    def test_watermark_viewer_shows_the_policy_text(self):
        def texts():
            out = []
            for rec in self.viewer.glob("record.*"):
                out += [l[len("env WATERMARK_TEXT_VALUE="):] for l in rec.read_text(errors="replace").splitlines()
                        if l.startswith("env WATERMARK_TEXT_VALUE=")]
            return out

        shown = wait_for(texts, 30)
        self.assertTrue(shown, self.zv_log()[-3000:])
        self.assertIn("QUORVANE DEMO - CONFIDENTIAL", shown[0])
        self.assertIn("demo user", shown[0])


if __name__ == "__main__":
    SOURCE, BUILD = pathlib.Path(sys.argv.pop(1)), pathlib.Path(sys.argv.pop(1))
    unittest.main()
