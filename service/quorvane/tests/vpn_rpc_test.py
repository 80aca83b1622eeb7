#!/usr/bin/python3
"""The VPN methods of quorvane-service through the project's gRPC client
(tools/rpcclient), end to end: the test moves itself into a client network
namespace of its own (so the service, the stand-in management server and the
client all run there), and a gateway namespace runs wireguard-go with the
stand-in gateway API (tools/gateway). Run by ctest with the binary and the
source root; needs root, wireguard-go and wg.
"""
import ctypes
import json
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

BINARY = SOURCE = None
StandIn = None
TAG = f"h14{os.getpid() % 100000}"
CLIENT_NS, GW_NS = f"{TAG}c", f"{TAG}g"
WG_IF = f"{TAG}w"
CLONE_NEWNET = 0x40000000


def sh(cmd, check=True):
    return subprocess.run(cmd, shell=True, check=check, capture_output=True, text=True)


def wait_for(pred, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        got = pred()
        if got:
            return got
        time.sleep(0.05)
    return pred()


def unavailable():
    if os.geteuid() != 0:
        return "needs root"
    for tool in ("wireguard-go", "wg", "ip", "ping"):
        if not shutil.which(tool):
            return "needs " + tool
    return ""


@unittest.skipIf(unavailable(), unavailable())
class VpnMethods(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="qv-vpn-rpc-")
        root = cls.root = pathlib.Path(cls.tmp.name)
        sh(f"ip netns add {CLIENT_NS} && ip netns add {GW_NS} && "
           f"ip link add {TAG}a netns {CLIENT_NS} type veth peer name {TAG}b netns {GW_NS} && "
           f"ip -n {CLIENT_NS} addr add 192.168.78.1/24 dev {TAG}a && ip -n {GW_NS} addr add 192.168.78.2/24 dev {TAG}b && "
           f"ip -n {CLIENT_NS} link set {TAG}a up && ip -n {GW_NS} link set {TAG}b up && "
           f"ip -n {CLIENT_NS} link set lo up && ip -n {GW_NS} link set lo up && "
           f"ip -n {CLIENT_NS} route add default via 192.168.78.2")
        # From here on this process and its children live in the client namespace.
        libc = ctypes.CDLL(None, use_errno=True)
        fd = os.open(f"/var/run/netns/{CLIENT_NS}", os.O_RDONLY)
        if libc.setns(fd, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns")
        os.close(fd)

        cls.server = StandIn()
        gw_key = sh("wg genkey").stdout.strip()
        (root / "gw.key").write_text(gw_key)
        cls.wg = subprocess.Popen(["ip", "netns", "exec", GW_NS, "wireguard-go", WG_IF],
                                  env=dict(os.environ, WG_PROCESS_FOREGROUND="1"),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        assert wait_for(lambda: sh(f"ip netns exec {GW_NS} wg show {WG_IF}", check=False).returncode == 0)
        sh(f"ip netns exec {GW_NS} wg set {WG_IF} private-key {root}/gw.key listen-port 51820 && "
           f"ip -n {GW_NS} addr add 10.9.2.1/24 dev {WG_IF} && ip -n {GW_NS} link set {WG_IF} up")
        cls.gw_log = root / "gateway.log"
        cls.gw = subprocess.Popen(["ip", "netns", "exec", GW_NS, "/usr/bin/python3",
                                   str(SOURCE / "tools/gateway/gateway_api.py"), "--dir", cls.server.dir,
                                   "--bind", "192.168.78.2", "--port", "8443", "--wg", WG_IF, "--pool", "10.9.2",
                                   "--log", str(cls.gw_log)],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert json.loads(cls.gw.stdout.readline())["ready"]
        cls.server.reply("/api/vpn/list", json={"code": 0, "data": [
            {"id": 7, "name": "gw-a", "display_name": "Gateway A", "ip": "192.168.78.2", "vpn_port": 51820,
             "api_port": 8443, "mode": 0, "timeout": 5}]})

        cls.base = root / "usr/local/quorvane"
        cls.base.mkdir(parents=True)
        (root / "dev").mkdir()
        (root / "dev/console").touch()
        cls.tools = root / "macos"
        subprocess.run(["bash", str(SOURCE / "tools/fakemac/install.sh"), str(cls.tools)], check=True,
                       stdout=subprocess.DEVNULL)
        subprocess.run(["bash", str(SOURCE / "tools/macnet/install.sh"), str(cls.tools)], check=True)
        shutil.copy(BINARY, cls.base / "quorvane-service")
        shutil.copytree(BINARY.parent / "resource", cls.base / "resource")
        (root / "resolv.conf").write_text("")
        cls.env = dict(os.environ, QUORVANE_ROOT=str(root), QUORVANE_TOOL_ROOT=str(cls.tools),
                       QUORVANE_RESOLV_CONF=str(root / "resolv.conf"))
        cls.env.pop("QUORVANE_RPC_CONF", None)
        cls.start_service()
        ca = pathlib.Path(cls.server.ca).read_text()
        cls.call_ok("setCompanyInfo", {"code": "c1", "name": "Test Co", "domain": cls.server.base_url,
                                       "enableSelfSigned": True, "selfSignedCert": ca})
        cls.call_ok("getSetupInfo")  # stores the VPN domain the gateway's certificate carries

    @classmethod
    def start_service(cls):
        cls.proc = subprocess.Popen([str(cls.base / "quorvane-service")], env=cls.env,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def up():
            with socket.socket() as s:
                s.settimeout(0.2)
                return s.connect_ex(("127.0.0.1", 31055)) == 0 and (cls.base / "rpc.conf").exists()
        if not wait_for(up, 20):
            raise RuntimeError("service did not start")

    @classmethod
    def tearDownClass(cls):
        for p in (cls.proc, cls.gw, cls.wg):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        cls.gw.stdout.close()
        cls.gw.stdin.close()
        cls.server.close()
        sh(f"ip netns del {CLIENT_NS}; ip netns del {GW_NS}", check=False)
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

    def reports(self, kind):
        if not self.gw_log.exists():
            return []
        lines = [json.loads(l) for l in self.gw_log.read_text().splitlines()]
        return [l for l in lines if l["path"] == "/vpn/report" and json.loads(l["body"])["type"] == kind]

    def test_1_list_connect_status_mode_disconnect(self):
        lists = self.call_ok("getVpnList")
        self.assertEqual([i["id"] for i in lists["splitList"]], [-1, 7])
        self.assertEqual([i["id"] for i in lists["fullList"]], [-1, 7])
        self.assertEqual((lists["splitList"][0]["name"], lists["splitList"][0]["mode"]), ("AUTO", 1))
        self.assertEqual(lists["fullList"][0]["mode"], 2)

        # While connect holds the VPN lock, getVpnStatus answers and a mode
        # change waits for the connect to end.
        self.gw.stdin.write(json.dumps({"op": "reply", "path": "/vpn/conn", "hook": True, "delay": 3}) + "\n")
        self.gw.stdin.flush()
        assert json.loads(self.gw.stdout.readline())["ok"]
        done = {}
        t0 = time.monotonic()
        connect = threading.Thread(target=lambda: done.update(c=self.call("connectVpn", {"server": -1, "mode": 0})))
        connect.start()
        time.sleep(0.6)
        self.assertEqual(self.call("getVpnStatus")["code"], 0)
        self.assertLess(time.monotonic() - t0, 2.5, "getVpnStatus does not wait for the VPN lock")
        self.call_ok("changeVpnMode", {"mode": 0})
        self.assertGreaterEqual(time.monotonic() - t0, 3, "changeVpnMode waits for connectVpn")
        connect.join()
        self.assertEqual(done["c"]["code"], 0, done)

        status = self.call_ok("getVpnStatus")
        self.assertEqual(status["data"]["status"], "Connected")
        self.assertEqual(sh("ping -c 1 -W 3 10.9.2.1", check=False).returncode, 0, "ping through the tunnel")
        routes = sh("ip route").stdout
        self.assertIn("10.9.2.0/24 dev utun", routes)
        self.assertIn("192.168.78.2 via 192.168.78.2", routes)
        self.assertTrue(wait_for(lambda: self.reports("100")), "a report at connect")
        self.assertTrue((self.base / "vpn.conf").exists())

        self.call_ok("changeVpnMode", {"mode": 1})
        self.assertIn("0.0.0.0/1 dev utun", sh("ip route").stdout)
        self.assertEqual(self.call_ok("getVpnStatus")["data"]["mode"], "Full")

        self.call_ok("disconnectVpn")
        self.assertEqual(self.call_ok("getVpnStatus")["data"]["status"], "Disconnected")
        routes = sh("ip route").stdout
        self.assertNotIn("0.0.0.0/1", routes)
        self.assertNotIn("192.168.78.2 via", routes)
        self.assertFalse((self.base / "vpn.conf").exists())
        self.assertTrue(wait_for(lambda: len(self.reports("101")) == 1), "one closing report")

    def test_2_unknown_id_and_repair_after_kill(self):
        reply = self.call("connectVpn", {"server": 99, "mode": 0})
        self.assertEqual(reply["code"], -3002)
        self.call_ok("connectVpn", {"server": 7, "mode": 1})
        self.assertTrue((self.base / "vpn.conf").exists())
        self.assertIn("0.0.0.0/1 dev utun", sh("ip route").stdout)
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()
        # The interface died with the process; the protected route did not.
        self.assertIn("192.168.78.2 via", sh("ip route").stdout)
        self.start_service()
        self.assertTrue(wait_for(lambda: not (self.base / "vpn.conf").exists()))
        self.assertNotIn("192.168.78.2 via", sh("ip route").stdout)


if __name__ == "__main__":
    BINARY = pathlib.Path(sys.argv.pop(1))
    SOURCE = pathlib.Path(sys.argv.pop(1))
    sys.path.insert(0, str(SOURCE / "tools/mgmtserver"))
    from stand_in import StandIn  # noqa: E402
    globals()["StandIn"] = StandIn
    unittest.main(verbosity=2)
