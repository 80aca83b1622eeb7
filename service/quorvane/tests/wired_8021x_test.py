#!/usr/bin/python3
"""The wired 802.1X profile that configWiredNetwork hands over authenticates:
the profiles stand-in installs it in a client namespace, and hostapd (wired
driver, internal EAP server, PEAP/MSCHAPv2) answers on the other end of a veth
in a server namespace. A profile that trusts another server name fails.
Run by ctest with the service binary and the source root; needs root.
"""
import os
import pathlib
import pwd
import select
import shutil
import subprocess
import sys
import time
import unittest

TOP = pathlib.Path(__file__).resolve().parents[3]
sys.path.insert(0, str(TOP / "tools/rpcclient"))
import service_harness  # noqa: E402
from service_harness import port_open  # noqa: E402

BINARY = SOURCE = None
TAG = "qv8x%d" % (os.getpid() % 10000)
NS_CLIENT, NS_SERVER = TAG + "c", TAG + "s"
IF_CLIENT, IF_SERVER = TAG + "c0", TAG + "s0"
SERVER_NAME = "radius.corp.example"


def sh(*cmd, **kw):
    return subprocess.run(list(cmd), check=True, capture_output=True, text=True, **kw)


def make_certs(d):
    sh("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(d / "ca.key"),
       "-out", str(d / "ca.pem"), "-days", "2", "-subj", "/CN=Corp Radius CA")
    sh("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", str(d / "server.key"),
       "-out", str(d / "server.csr"), "-subj", "/CN=" + SERVER_NAME)
    (d / "ext").write_text("subjectAltName=DNS:%s\nextendedKeyUsage=serverAuth\n" % SERVER_NAME)
    sh("openssl", "x509", "-req", "-in", str(d / "server.csr"), "-CA", str(d / "ca.pem"), "-CAkey",
       str(d / "ca.key"), "-CAcreateserial", "-out", str(d / "server.pem"), "-days", "2",
       "-extfile", str(d / "ext"))


@unittest.skipIf(port_open(), "port 31055 is in use on this machine")
@unittest.skipIf(os.geteuid() != 0, "needs root for network namespaces")
@unittest.skipIf(not shutil.which("hostapd") or not shutil.which("wpa_supplicant"), "hostapd or wpa_supplicant missing")
class Wired8021X(service_harness.ServiceCase, unittest.TestCase):
    @classmethod
    def set_up(cls):
        cls.svc = service_harness.Service(BINARY, SOURCE, prefix="qv-8021x-", tools=("fakemac", "macsys"))
        root = cls.root = cls.svc.root
        cls.base = cls.svc.base
        (cls.base / "bin").mkdir(parents=True)
        os.chown(root / "dev/console", pwd.getpwnam("nobody").pw_uid, -1)
        cls.tools = cls.svc.tools
        cls.certs = root / "certs"
        cls.certs.mkdir()
        make_certs(cls.certs)
        cls.net_up()
        cls.hostapd = cls.start_hostapd()
        (root / "tmp").mkdir()
        cls.svc.start({"TMPDIR": str(root / "tmp"), "QUORVANE_WIFI_TIMINGS": "profile_lifetime=600000"})
        cls.call("setCompanyInfo", {"code": "c1", "name": "Test Co", "domain": "https://localhost:1",
                                    "enableSelfSigned": True,
                                    "selfSignedCert": (cls.certs / "ca.pem").read_text()})

    @classmethod
    def net_up(cls):
        for ns in (NS_CLIENT, NS_SERVER):
            sh("ip", "netns", "add", ns)
        sh("ip", "link", "add", IF_CLIENT, "netns", NS_CLIENT, "type", "veth", "peer", "name", IF_SERVER,
           "netns", NS_SERVER)
        sh("ip", "-n", NS_CLIENT, "link", "set", IF_CLIENT, "up")
        sh("ip", "-n", NS_SERVER, "link", "set", IF_SERVER, "up")

    @classmethod
    def start_hostapd(cls):
        d = cls.certs
        (d / "eap_users").write_text('* PEAP\n"alice" MSCHAPV2 "correct horse" [2]\n')
        (d / "hostapd.conf").write_text("\n".join([
            "interface=" + IF_SERVER, "driver=wired", "ieee8021x=1", "eap_server=1",
            "eap_user_file=%s/eap_users" % d, "ca_cert=%s/ca.pem" % d, "server_cert=%s/server.pem" % d,
            "private_key=%s/server.key" % d, "logger_stdout=-1", "logger_stdout_level=2", ""]))
        # Its output is not read after start: none of it is needed, and a
        # quiet log level keeps the pipe from filling.
        proc = subprocess.Popen(["ip", "netns", "exec", NS_SERVER, "hostapd", str(d / "hostapd.conf")],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        fd, seen = proc.stdout.fileno(), b""
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            # Straight from the descriptor: a buffered reader could hold the
            # line we wait for while select() says nothing more is coming.
            ready, _, _ = select.select([fd], [], [], 1)
            if not ready:
                continue
            chunk = os.read(fd, 65536)
            if not chunk:
                break
            seen += chunk
            if b"ENABLED" in seen:
                return proc
        proc.kill()
        proc.wait()
        raise RuntimeError("hostapd did not start")

    @classmethod
    def tear_down(cls):
        # The service first, then hostapd and the namespaces; the root goes
        # with the service.
        if getattr(cls, "svc", None) is not None:
            cls.svc.stop()
        service_harness.stop(getattr(cls, "hostapd", None), 20)
        for ns in (NS_CLIENT, NS_SERVER):
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)

    @classmethod
    def call(cls, method, body=None):
        reply = cls.svc.call(method, body, timeout=90)
        assert "error" not in reply, reply["error"]
        return reply

    def offered_profile(self, trusted):
        """configWiredNetwork's profile, as the console user was asked to open it."""
        reply = self.call("configWiredNetwork", {"username": "alice", "password": "correct horse",
                                                 "trustedServerNames": trusted})
        self.assertEqual(reply["code"], 0)
        lines = (self.tools / ".fakemac/calls.log").read_text().splitlines()
        sudo = [l.split("\t")[1:] for l in lines if l.startswith("sudo\t")][-1]
        self.assertEqual(sudo[:2], ["-u", "nobody"])
        return sudo[3]

    def install(self, path):
        return subprocess.run(["ip", "netns", "exec", NS_CLIENT, "env", "QUORVANE_WIRED_INTERFACE=" + IF_CLIENT,
                               str(self.tools / "usr/bin/profiles"), "-I", "-F", path],
                              capture_output=True, text=True, timeout=120)

    def test_profile_authenticates_with_the_trusted_name_only(self):
        good = self.install(self.offered_profile([SERVER_NAME]))
        self.assertEqual(good.returncode, 0, good.stderr)
        self.assertIn("802.1X authentication succeeded", good.stdout)
        bad = self.install(self.offered_profile(["other.example"]))
        self.assertNotEqual(bad.returncode, 0)
        self.assertIn("Domain suffix mismatch", bad.stderr)


if __name__ == "__main__":
    BINARY, SOURCE = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    unittest.main(argv=sys.argv[:1], verbosity=2)
