#!/usr/bin/python3
"""Setup, session and notification methods of quorvane-service, called with
the project's gRPC client (tools/rpcclient) against the stand-in management
server (tools/mgmtserver). Run by ctest with the binary and the source root.
"""
import base64
import json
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


def rss_bytes(pid):
    for line in pathlib.Path("/proc/%d/status" % pid).read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) * 1024
    return 0


@unittest.skipIf(port_open(), "port 31055 is in use on this machine")
class SessionMethods(service_harness.ServiceCase, unittest.TestCase):
    @classmethod
    def set_up(cls):
        cls.svc = service_harness.Service(BINARY, SOURCE, prefix="qv-session-")
        root = cls.root = cls.svc.root
        cls.base = cls.svc.base
        (cls.svc.tools / ".fakemac/passthrough").write_text("sudo\n")
        # The fake desktop client records its account and arguments, then
        # fetches its notice the way the real one does.
        client = root / "Applications/QuorVane.app/Contents/MacOS/QuorVane"
        client.parent.mkdir(parents=True)
        client.write_text(f"""#!/bin/sh
echo "$(id -un) $*" >> {root}/client.log
id=${{2#notice_id=}}
/usr/bin/python3 {SOURCE}/tools/rpcclient/quorvane_rpc.py --token-file {cls.base}/rpc.conf --user root \\
  call getNotification --json "{{\\"uuid\\": \\"$id\\"}}" >> {root}/client.out 2>&1
""")
        client.chmod(0o755)
        cls.server = StandIn()
        cls.svc.start()
        cls.svc.enroll(cls.server, setup=False)

    @classmethod
    def call(cls, method, body=None):
        return cls.svc.call(method, body)

    @classmethod
    def call_ok(cls, method, body=None):
        return cls.svc.call_ok(method, body)

    def setUp(self):
        self.server.command("clear")
        self.call_ok("setDomain", {"domain": self.server.base_url})

    def log(self):
        return (self.base / "logs/quorvane.log").read_text(errors="replace")

    def test_setup_info_answers_and_starts_the_background_work(self):
        self.server.reply("/api/setting", json={"code": 0, "data": {"vpn_domain": "vpn.quorvane.test"}})
        reply = self.call_ok("getSetupInfo")
        data = reply["data"]
        self.assertEqual(json.loads(data["setting"]), {"vpn_domain": "vpn.quorvane.test"})
        self.assertRegex(data["deviceId"], r"^[0-9a-f]{32}$")
        self.assertEqual(data["app"], {"version": "2.0.10", "build": "1159"})
        self.assertEqual(data["sys"]["version"], "12.6.1")
        self.assertEqual(data["sys"]["hostName"], "Alice's MacBook Pro")
        self.assertEqual((data["sys"]["brand"], data["sys"]["model"]), ("Apple", "MacBookPro16,1"))
        report = self.server.wait_records("/api/device/report")
        self.assertEqual(json.loads(base64.b64decode(report[0]["body"]))["new_login"], False)
        self.assertTrue(wait_for(lambda: self.server.command("ws_conns")["conns"]))

    def test_setup_info_failures(self):
        self.server.reply("/api/setting", json={"code": 40301, "message": "company disabled"})
        reply = self.call("getSetupInfo")
        self.assertEqual((reply["code"], reply["message"]), (40301, "company disabled"))
        self.call_ok("setDomain", {"domain": "https://localhost:1"})
        reply = self.call("getSetupInfo")
        self.assertEqual(reply["code"], -1001)
        self.assertEqual(reply["message"], "Network error. Please check your network connection.")
        self.call_ok("setLanguage", {"lang": "zh-CN"})
        self.assertEqual(self.call("getSetupInfo")["message"], "网络错误，请检查网络连接。")
        self.call_ok("setLanguage", {"lang": "en"})
        self.assertEqual(self.server.records("/api/device/report"), [])

    def test_login_reports_a_new_login(self):
        self.call_ok("login")
        # An earlier case's set-up report may still land after the clear: the
        # login's is the one that says so.
        def new_logins():
            return [json.loads(base64.b64decode(r["body"]))["new_login"]
                    for r in self.server.records("/api/device/report")]
        self.assertTrue(wait_for(lambda: True in new_logins()), new_logins())

    def test_cookies_from_the_client_reach_the_server_except_session_and_csrf(self):
        self.call_ok("setCookies", {"cookies": [
            {"name": "session", "value": "client-session"}, {"name": "csrf-token", "value": "x"},
            {"name": "tenant", "value": "tv-7f3a", "path": "/", "expires": int(time.time()) + 3600}]})
        self.call_ok("getSetupInfo")
        cookie = dict(self.server.records("/api/setting")[0]["headers"]).get("cookie", "")
        self.assertIn("tenant=tv-7f3a", cookie)
        self.assertNotIn("client-session", cookie)
        self.assertIn("Set Cookie: [tenant]", self.log())
        self.assertNotIn("tv-7f3a", self.log())
        self.call_ok("setCookies", {"cookies": [{"name": "tenant", "value": "gone", "expires": 0}]})
        self.call_ok("getSetupInfo")
        self.assertNotIn("tenant=", dict(self.server.records("/api/setting")[1]["headers"]).get("cookie", ""))

    def test_status_and_close(self):
        self.call_ok("getServiceStatus")
        self.call_ok("clientClose")
        self.assertIn("GetServiceStatus: 0", self.log())
        self.assertIn("ClientClose", self.log())

    def test_logout(self):
        self.call_ok("setDomain", {"domain": "https://localhost:1"})
        reply = self.call("logout", {"code": "abc"})
        self.assertEqual(reply["code"], -1)
        self.assertEqual(reply["message"], "The request to the server failed.")
        self.call_ok("logout")
        self.call_ok("setDomain", {"domain": self.server.base_url})
        self.call_ok("logout", {"code": "abc"})
        self.assertIn("code=abc", self.server.records("/api/logout")[0]["query"])
        self.server.reply("/api/logout", json={"code": 5, "message": "bad code"})
        reply = self.call("logout", {"code": "zzz"})
        self.assertEqual((reply["code"], reply["message"]), (-1, "bad code"))

    def test_http_relay(self):
        self.server.reply("/api/page", body="hello")
        reply = self.call_ok("http", {"url": self.server.base_url + "/api/page", "method": "GET"})
        self.assertEqual(reply["data"], "hello")
        self.server.reply("/api/missing", status=404, body="nope")
        reply = self.call("http", {"url": self.server.base_url + "/api/missing", "method": "GET"})
        self.assertEqual((reply["code"], reply["message"], reply["data"]), (404, "404 Not Found", "nope"))
        reply = self.call("http", {"url": "https://localhost:1/", "method": "GET"})
        self.assertEqual(reply["code"], -1001)

    def test_pushed_notice_is_fetched_once_by_the_desktop_client(self):
        self.assertEqual(json.loads(self.call_ok("getNotification", {"uuid": "test-push"})["data"]["payload"])["type"], "push")
        self.assertEqual(self.call("getNotification", {"uuid": "no-such-id"})["code"], -1)
        self.call_ok("getSetupInfo")  # (re)opens the push channel
        self.assertTrue(wait_for(lambda: self.server.command("ws_conns")["conns"]))
        notice = json.dumps({"title": "Maintenance", "content": "tonight"})
        sent = self.server.push(json.dumps({"id": "notice-1", "action": "notify_info", "data": notice}))
        self.assertGreaterEqual(sent, 1)
        out = self.root / "client.out"
        self.assertTrue(wait_for(lambda: out.exists() and "payload" in out.read_text(), 20))
        launched = (self.root / "client.log").read_text().splitlines()
        self.assertEqual(len(launched), 1)
        account, args = launched[0].split(" ", 1)
        self.assertEqual(account, "root")
        self.assertRegex(args, r"^server=quorvane-service notice_id=[0-9a-f-]{36}$")
        self.assertEqual(json.loads(json.loads(out.read_text())["data"]["payload"]), json.loads(notice))
        uuid = args.rsplit("=", 1)[1]
        self.assertEqual(self.call("getNotification", {"uuid": uuid})["code"], -1)
        acks = [r["data"] for r in self.server.ws_records() if r["kind"] == "text"]
        self.assertIn('{"id":"notice-1","action":"message_received","data":""}\n', acks)
        self.assertNotIn("Maintenance", self.log())

    def test_oversized_pushed_notices_are_refused_and_not_kept(self):
        # A hostile or broken management server pushes 200 notices of 512 KiB
        # with distinct ids: none is stored or shown, and memory stays put.
        self.call_ok("getSetupInfo")
        self.assertTrue(wait_for(lambda: self.server.command("ws_conns")["conns"]))
        client_log = self.root / "client.log"
        def launches():
            return len(client_log.read_text().splitlines()) if client_log.exists() else 0
        before = launches()
        start = rss_bytes(self.svc.proc.pid)
        big = "x" * (512 * 1024)
        for i in range(200):
            self.server.push(json.dumps({"id": "big-%d" % i, "action": "notify_info", "data": big}))
        def all_acked():
            return any('"id":"big-199"' in r["data"] for r in self.server.ws_records() if r["kind"] == "text")
        self.assertTrue(wait_for(all_acked, 60))
        self.assertTrue(wait_for(lambda: self.log().count("notifications: a notice of 524288 bytes refused") == 200, 30))
        self.assertEqual(launches(), before)
        self.assertLess(rss_bytes(self.svc.proc.pid) - start, 64 << 20)
        # The service answers at once, and a notice of a sensible size still goes through.
        self.assertEqual(self.call_ok("getNotification", {"uuid": "test-push"})["code"], 0)
        self.server.push(json.dumps({"id": "small-1", "action": "notify_info", "data": "{}"}))
        out = self.root / "client.out"
        self.assertTrue(wait_for(lambda: launches() == before + 1 and out.exists() and "payload" in out.read_text(), 20))
        # The other notice test counts the desktop client's runs from none.
        client_log.unlink()
        out.unlink()


if __name__ == "__main__":
    BINARY = pathlib.Path(sys.argv.pop(1))
    SOURCE = pathlib.Path(sys.argv.pop(1))
    unittest.main(verbosity=2)
