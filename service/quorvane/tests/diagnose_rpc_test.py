#!/usr/bin/python3
"""The diagnosis and feedback methods of quorvane-service through the
project's gRPC client, in the lab's client namespace (tools/gateway/
vpn_lab.py) with its chain of routers: sites on the server namespace's web
server, names from its dnsmasq (answered, not existing, never answered), the
stand-in management server's site list and feedback upload, and the
recording scutil's canned answers. Run by ctest with the binary and the
source root; needs root, dnsmasq, nft and unzip.
"""
import base64
import email.parser
import email.policy
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

TOP = pathlib.Path(__file__).resolve().parents[3]
sys.path.insert(0, str(TOP / "tools/gateway"))
sys.path.insert(0, str(TOP / "tools/mgmtserver"))
import vpn_lab  # noqa: E402
import service_harness  # noqa: E402  (on the path through vpn_lab)

SERVER = vpn_lab.Chain.SERVER
EN = json.loads((TOP / "service/module/i18n/resource/en.json").read_text())
LIST_PATH = "/api/v1/it/net_diagnose/detail"
BUILTIN = [f"http://{SERVER}/builtin-{c}" for c in "abc"]


def unavailable():
    if os.geteuid() != 0:
        return "needs root"
    for tool in ("dnsmasq", "nft", "unzip"):
        if not shutil.which(tool):
            return "needs " + tool
    return None


def site(name, url):
    return {"name": name, "url": url}


@unittest.skipIf(unavailable(), unavailable())
class DiagnoseMethods(service_harness.ServiceCase, unittest.TestCase):
    binary = source = None
    closing = ("svc", "mgmt", "lab")

    @classmethod
    def set_up(cls):
        from stand_in import StandIn
        cls.lab = vpn_lab.Lab("dg")
        cls.chain = cls.lab.add_chain()
        cls.lab.enter_client()
        cls.mgmt = StandIn()
        cls.svc = vpn_lab.Service(cls.binary, cls.source, netns=cls.lab.client)
        cls.svc.start({"QUORVANE_DIAGNOSE_SITES": ",".join(BUILTIN)})
        cls.svc.enroll(cls.mgmt)

    def diagnose(self, url=""):
        replies = self.svc.stream("startNetworkDiagnose", {"url": url} if url else {})
        self.assertFalse(any("error" in r for r in replies), replies)
        return [(r["id"], json.loads(r["data"])) for r in replies]

    def test_full_diagnosis_streams_the_table_then_each_site(self):
        self.mgmt.reply(LIST_PATH, json={"code": 0, "data": {
            "public_network": [site("web", "http://web.lab.test/"), site("error", f"http://{SERVER}/status/500"),
                               site("gone", "http://nothing.lab.test/")],
            "private_network": [site("slow", "http://slow.lab.test/")],
            "private_network_enable": True}})
        before = len(self.chain.requests())
        msgs = self.diagnose()
        ids = [i for i, _ in msgs]
        self.assertEqual(sorted(set(ids)), ["api", "network", "proxy", "vpn"])
        tables = [d for i, d in msgs if i == "api"]
        self.assertEqual(len(tables), 5)  # the table, then once per site
        for n, table in enumerate(tables):
            rows = table["public_network"] + table["private_network"]
            self.assertEqual(sum(r["status"] for r in rows), n, table)
        rows = {r["name"]: r for t in [tables[-1]] for r in t["public_network"] + t["private_network"]}
        self.assertTrue(rows["web"]["success"], rows["web"])
        self.assertIn(SERVER, rows["web"]["ip"])
        self.assertNotIn("error", rows["web"])
        self.assertTrue(rows["error"]["success"], rows["error"])  # a 500 is an answer
        self.assertFalse(rows["gone"]["success"])
        self.assertEqual(rows["gone"]["error"], EN["diagnose.dns.failed"])
        self.assertFalse(rows["slow"]["success"])
        self.assertEqual(rows["slow"]["error"], EN["diagnose.dns.timeout"])
        network = next(d for i, d in msgs if i == "network")
        self.assertNotIn("route_table", network)
        self.assertIn("os", network)
        self.assertEqual(next(d for i, d in msgs if i == "proxy"), {"proxy_enable": False, "vpn_enable": False})
        vpn = next(d for i, d in msgs if i == "vpn")
        self.assertEqual(vpn, {"success": False, "error": EN["diagnose.vpn.emptylist.error"]})
        # The sites saw three GETs each, without the service's cookies.
        seen = self.chain.requests()[before:]
        self.assertEqual(sorted(r["path"] for r in seen), sorted(["/"] * 3 + ["/status/500"] * 3))
        for r in seen:
            self.assertEqual((r["method"], r["cookie"], r["body"]), ("GET", None, 0), r)

    def test_built_in_sites_when_the_server_is_down(self):
        self.mgmt.reply(LIST_PATH, close=True)
        try:
            msgs = self.diagnose()
        finally:
            self.mgmt.command("clear")
        table = [d for i, d in msgs if i == "api"][-1]
        self.assertEqual([r["name"] for r in table["public_network"]],
                         [EN["diagnose.website.drevanhold"], EN["diagnose.website.lintravo"], EN["diagnose.website.baidu"]])
        self.assertEqual([r["url"] for r in table["public_network"]], BUILTIN)
        self.assertEqual(table["private_network"], [])
        self.assertTrue(all(r["success"] for r in table["public_network"]), table)

    def test_advanced_diagnosis_of_a_typed_address(self):
        before = len(self.chain.requests())
        msgs = self.diagnose(f"http://{SERVER}/status/404")
        self.assertEqual([i for i, _ in msgs], ["advance_dns", "advance_api"])
        self.assertEqual(msgs[0][1], {"success": True, "error": "", "ip": [SERVER]})
        self.assertTrue(msgs[1][1]["success"], msgs)
        seen = self.chain.requests()[before:]
        self.assertEqual(len(seen), 3)
        for r in seen:  # read-only: GET, no cookie, no body
            self.assertEqual((r["method"], r["path"], r["cookie"], r["body"]), ("GET", "/status/404", None, 0), r)
        msgs = self.diagnose("nothing.lab.test")
        self.assertEqual(msgs[0][1], {"success": False, "error": EN["diagnose.dns.failed"], "ip": None})
        self.assertEqual(msgs[1][1]["error"], EN["diagnose.advance.api.failed"])

    def test_feedback_upload_with_the_logs(self):
        client_logs = tempfile.TemporaryDirectory(prefix="qv-dg-client-")
        self.addCleanup(client_logs.cleanup)
        (pathlib.Path(client_logs.name) / "client.log").write_text("client side\n")
        self.mgmt.command("clear")
        reply = self.svc.call("sendFeedback", {"message": "no VPN", "type": "2", "logDir": client_logs.name})
        self.assertEqual(reply.get("code"), 0, reply)
        recs = self.mgmt.records("/api/feedback")
        self.assertEqual(len(recs), 1)
        headers = recs[0]["headers"]
        pairs = headers.items() if isinstance(headers, dict) else headers
        ctype = next(v for k, v in pairs if k.lower() == "content-type")
        body = base64.b64decode(recs[0]["body"])
        msg = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
            b"Content-Type: " + ctype.encode() + b"\r\n\r\n" + body)
        parts = {p.get_param("name", header="content-disposition"): p for p in msg.iter_parts()}
        self.assertEqual(parts["type"].get_content().strip(), "2")
        self.assertEqual(parts["user_feedback_content"].get_content().strip(), "no VPN")
        self.assertEqual(parts["file"].get_filename(), "quorvane-log.zip")
        with tempfile.NamedTemporaryFile(suffix=".zip") as z:
            z.write(parts["file"].get_payload(decode=True))
            z.flush()
            listing = subprocess.run(["unzip", "-l", z.name], capture_output=True, text=True, check=True).stdout
        self.assertIn("client.log", listing)
        self.assertIn("quorvane.log", listing)

    def test_get_proxy_info_from_scutil(self):
        fixtures = self.svc.tools / ".fakemac/fixtures"
        proxy, nc = fixtures / "scutil.--proxy.out", fixtures / "scutil.--nc.list.out"
        saved = proxy.read_text(), nc.read_text()
        self.addCleanup(lambda: (proxy.write_text(saved[0]), nc.write_text(saved[1])))
        for proxy_on, vpn_on in ((False, False), (True, False), (False, True), (True, True)):
            with self.subTest(proxy=proxy_on, vpn=vpn_on):
                proxy.write_text(saved[0].replace("HTTPEnable : 0", f"HTTPEnable : {int(proxy_on)}"))
                nc.write_text(saved[1] + ("* (Connected)      ID2 IPSec \"Home\" [IPSec]\n" if vpn_on else ""))
                reply = self.svc.call("getProxyInfo")
                self.assertEqual((reply.get("proxyEnable"), reply.get("vpnEnable")), (proxy_on, vpn_on), reply)


if __name__ == "__main__":
    DiagnoseMethods.binary, DiagnoseMethods.source = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]], verbosity=2)
