#!/usr/bin/python3
"""The stand-in's policies as the agent receives them: the demonstration
policies of `make run` are protobuf bodies that the agent's own validator
(agentproto) accepts and that turn each feature on; without policies the
watermark path still answers a protobuf body; bad policy files are refused
naming the entry; the virus-database folder serves nothing outside itself;
the request log names what a DLP event found, never the matched text.
Run by ctest: policies_test.py AGENTPROTO
"""
import base64
import http.client
import json
import os
import pathlib
import ssl
import subprocess
import sys
import tempfile
import unittest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))
import policies  # noqa: E402
from stand_in import SCRIPT, StandIn  # noqa: E402

DEMO = HERE.parent / "demo_policies.json"
AGENTPROTO = None
AV = "quorvane.ostralune.cfg.v2.AVCfg"
DLP = "quorvane.ostralune.cfg.v2.DlpCfg"
WATERMARK = "quorvane.ostralune.cfg.v1.ScreenWatermarkCfg"
PATHS = {AV: "/api/esec/config/av", DLP: "/api/esec/config/edlp", WATERMARK: "/api/security/edlp/watermark/conf"}


def fetch(server, path, raw_path=False):
    ctx = ssl.create_default_context(cafile=server.ca)
    c = http.client.HTTPSConnection("localhost", server.port, context=ctx, timeout=10)
    if raw_path:  # sent exactly as given, dots and all
        c.putrequest("GET", path, skip_accept_encoding=True)
        c.endheaders()
    else:
        c.request("GET", path)
    r = c.getresponse()
    out = (r.status, r.getheader("Content-Type"), r.read())
    c.close()
    return out


def post(server, path, body):
    ctx = ssl.create_default_context(cafile=server.ca)
    c = http.client.HTTPSConnection("localhost", server.port, context=ctx, timeout=10)
    c.request("POST", path, body=body, headers={"Content-Type": "application/x-protobuf"})
    r = c.getresponse()
    r.read()
    c.close()
    return r.status


class DemoPolicies(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.schema = policies.Schema()
        cls.tmp = tempfile.TemporaryDirectory(prefix="qv-policies-test-")
        root = pathlib.Path(cls.tmp.name)
        (root / "lib" / "cfg").mkdir(parents=True)
        (root / "lib" / "cfg" / "latest.cfg").write_text("manifest\n")
        (root / "secret").write_text("outside the served folder\n")
        cls.log_path = root / "requests.log"
        cls.log = open(cls.log_path, "w")
        cls.s = StandIn(args=["--policies", str(DEMO), "--static", f"/av/lib/={root / 'lib'}", "--log-requests"],
                        stderr=cls.log)

    @classmethod
    def tearDownClass(cls):
        cls.s.close()
        cls.log.close()
        cls.tmp.cleanup()

    def policy(self, kind):
        status, ctype, body = fetch(self.s, PATHS[kind])
        self.assertEqual((status, ctype), (200, "application/x-protobuf"))
        verdict = subprocess.run([AGENTPROTO, "validate", kind.replace("quorvane.ostralune.", "")],
                                 input=body, capture_output=True, timeout=30)
        self.assertEqual(verdict.returncode, 0, verdict.stdout + verdict.stderr)
        return self.schema.decode(kind, body)

    def test_antivirus_quarantines_every_threat_type_and_scans_the_demo_folder(self):
        av = self.policy(AV)
        self.assertTrue(av["enable"])
        threat_types = self.schema.pool.FindEnumTypeByName("quorvane.ostralune.cfg.v2.AVThreatType")
        actions = {o.get("threat_type", "THREAT_TYPE_MALWARE"): o["remediation_action"] for o in av["threat_opts"]}
        self.assertEqual(actions, {v.name: "QUAR_FILE_RECOVERABLE" for v in threat_types.values})
        scan = av["schedule_scan_cfg"]
        self.assertTrue(scan["enable"])
        self.assertEqual(len(scan["scan_time"].split()), 5)
        self.assertEqual(scan["scan_path"]["custom_path"]["mac_path"], ["/Users/Shared/quorvane-demo"])

    def test_dlp_rule_names_a_tag_the_discovery_rules_detect(self):
        dlp = self.policy(DLP)
        self.assertTrue(dlp["enable"])
        tags = {r["sensitive_tag"] for r in dlp["data_discovery_cfg"]["sensitive_file_detect_rules"]}
        rule = dlp["engine_cfg"]["rules"][0]
        self.assertTrue(set(rule["match_sensitive_tag"]) <= tags, (rule["match_sensitive_tag"], tags))
        self.assertTrue(rule["upload_file_ctrl"])
        source = rule["event_source_cfg"]
        self.assertTrue(source["enable_software_read_source"])
        self.assertEqual(source["mac_audit_software_read"][0]["process_signature"], "com.quorvane.demo.editor")

    def test_watermark_is_on_with_a_text(self):
        wm = self.policy(WATERMARK)
        self.assertTrue(wm["enable"])
        self.assertTrue(wm["watermark_custom_text"])

    def test_static_files_stay_inside_their_folder(self):
        cases = [
            # path, sent raw, status, body
            ("/av/lib/cfg/latest.cfg", False, 200, b"manifest\n"),
            ("/av/lib/../secret", True, 404, None),
            ("/av/lib/cfg/missing.cfg", False, 404, None),
            ("/av/lib/cfg", False, 404, None),  # a folder
            ("/av/lib/", False, 404, None),
        ]
        for path, raw, status, body in cases:
            with self.subTest(path=path):
                got_status, _, got_body = fetch(self.s, path, raw_path=raw)
                self.assertEqual(got_status, status)
                if body is not None:
                    self.assertEqual(got_body, body)

    def test_request_log_names_what_a_dlp_event_found_but_not_the_text(self):
        card = "6222021234567890"
        request = self.schema.message("quorvane.ostralune.event.v2.DlpEventRequest")
        event = request.events.add()
        event.event_id = "e" * 32
        event.config_desc.cfg_name = "card numbers"
        event.target_file.leak_file_path = "/Users/Shared/quorvane-demo/card-numbers.docx"
        event.target_file.detected_sensitive_data.append(3)
        event.target_file.detected_sensitive_info_context = f"[card] {card}"
        self.assertEqual(post(self.s, "/api/esec/event/edlp", request.SerializeToString()), 200)
        self.s.wait_records("/api/esec/event/edlp")
        self.log.flush()
        text = self.log_path.read_text()
        line = next((l for l in text.splitlines() if "dlp event " + "e" * 32 in l), "")
        self.assertIn("rule 'card numbers'", line)
        self.assertIn("file /Users/Shared/quorvane-demo/card-numbers.docx", line)
        self.assertIn("DLP_SENSITIVE_DATA_TYPE_BANK_CARD_NUM", line)
        self.assertNotIn(card, text)


class WithoutPolicies(unittest.TestCase):
    def test_every_policy_path_answers_an_empty_protobuf_body(self):
        # A JSON envelope at the watermark path failed the agent's decoding.
        with StandIn() as s:
            for kind, path in PATHS.items():
                with self.subTest(path=path):
                    status, ctype, body = fetch(s, path)
                    self.assertEqual((status, ctype, body), (200, "application/x-protobuf", b""))


class BadPolicyFiles(unittest.TestCase):
    def test_refused_at_start_naming_the_entry(self):
        cases = [
            # name, file content, text the error names
            ("unknown field", {"/api/esec/config/av": {"type": AV, "policy": {"enabled": True}}},
             "/api/esec/config/av"),
            ("unknown type", {"/api/x": {"type": "quorvane.Nothing", "policy": {}}}, "unknown message type"),
            ("wrong enum name", {"/api/esec/config/av": {"type": AV, "policy": {
                "threat_opts": [{"remediation_action": "QUARANTINE"}]}}}, "/api/esec/config/av"),
            ("no type", {"/api/esec/config/av": {"policy": {}}}, "'/api/esec/config/av'"),
            ("not an object", [1, 2], "want an object of paths"),
        ]
        with tempfile.TemporaryDirectory(prefix="qv-policies-bad-") as tmp:
            for name, content, named in cases:
                with self.subTest(name):
                    path = pathlib.Path(tmp) / "policies.json"
                    path.write_text(json.dumps(content))
                    done = subprocess.run(["/usr/bin/python3", str(SCRIPT), "--dir", tmp, "--policies", str(path)],
                                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
                    self.assertEqual(done.returncode, 2, done.stderr)
                    self.assertEqual(done.stdout, "")  # never ready
                    self.assertIn(named, done.stderr)


if __name__ == "__main__":
    AGENTPROTO = sys.argv.pop(1)
    unittest.main()
