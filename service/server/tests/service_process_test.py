#!/usr/bin/python3
"""quorvane-service as a process: command line, launchd control, the daemon
on 127.0.0.1:31055 with an independent gRPC client (Debian's python3-grpcio).

Each test copies the binary into its own sandbox root, since the service
keeps its files beside its executable. Run by ctest with the binary's path
and the source tree's root as arguments.
"""
import concurrent.futures
import os
import pathlib
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import grpc

BINARY = None
SOURCE = None
PORT = 31055
LINE = re.compile(r"^QuorVane \d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} [\w.]+:\d+: (.*)$")


class Sandbox:
    def __init__(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="qv-svc-")
        self.root = pathlib.Path(self.tmp.name)
        self.base = self.root / "usr/local/quorvane"
        self.base.mkdir(parents=True)
        (self.root / "dev").mkdir()
        (self.root / "dev/console").touch()
        (self.root / "Library/LaunchDaemons").mkdir(parents=True)
        self.tools = self.root / "macos"
        subprocess.run(["bash", str(SOURCE / "tools/fakemac/install.sh"), str(self.tools)],
                       check=True, stdout=subprocess.DEVNULL)
        self.exe = self.base / "quorvane-service"
        shutil.copy(BINARY, self.exe)
        if (BINARY.parent / "resource").is_dir():
            shutil.copytree(BINARY.parent / "resource", self.base / "resource")
        self.env = dict(os.environ, QUORVANE_ROOT=str(self.root), QUORVANE_TOOL_ROOT=str(self.tools))
        self.env.pop("QUORVANE_RPC_CONF", None)

    def run(self, *args, timeout=30):
        return subprocess.run([str(self.exe), *args], env=self.env, capture_output=True, text=True,
                              timeout=timeout)

    def log_messages(self):
        path = self.base / "logs/quorvane.log"
        if not path.exists():
            return []
        out = []
        for line in path.read_text().splitlines():
            m = LINE.match(line)
            out.append(m.group(1) if m else "UNPARSED " + line)
        return out

    def tool_calls(self):
        path = self.tools / ".fakemac/calls.log"
        return path.read_text().splitlines() if path.exists() else []

    def close(self):
        self.tmp.cleanup()


def port_open():
    with socket.socket() as s:
        s.settimeout(0.2)
        return s.connect_ex(("127.0.0.1", PORT)) == 0


def listening_sockets(pid):
    """Local addresses of the process's listening TCP sockets, as hex text."""
    inodes = set()
    for fd in pathlib.Path(f"/proc/{pid}/fd").iterdir():
        try:
            target = os.readlink(fd)
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    found = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        for line in pathlib.Path(table).read_text().splitlines()[1:]:
            f = line.split()
            if f[3] == "0A" and f[9] in inodes:
                found.append(f[1])
    return found


class CommandLine(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()

    def tearDown(self):
        self.box.close()

    def test_version_and_build_touch_nothing(self):
        r = self.box.run("-version")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "2.0.10", ""))
        r = self.box.run("-version", "-build")
        self.assertEqual(r.stdout, "2.0.10")
        r = self.box.run("-build")
        self.assertEqual((r.returncode, r.stdout), (0, "1159"))
        self.assertFalse((self.box.base / "logs").exists())
        self.assertFalse((self.box.base / ".config.json").exists())

    def test_bad_flag_prints_usage_and_ends_with_2(self):
        r = self.box.run("-bogus")
        self.assertEqual(r.returncode, 2)
        self.assertTrue(r.stderr.startswith("flag provided but not defined: -bogus\nUsage of "))
        self.assertIn("  -service string\n    \tControl the system service.\n", r.stderr)

    def test_unknown_action_logs_three_lines(self):
        (self.box.base / "logs").mkdir()  # a first run reports the missing folder on stderr
        r = self.box.run("-service", "bogus")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""))
        msgs = self.box.log_messages()
        self.assertEqual(msgs[-3:], [
            "execute QuorVane control :  bogus",
            "Invalid QuorVane actions: bogus",
            "Can't not execute QuorVane actions :  Failed to bogus QuorVane Service: Unknown action bogus",
        ])

    def test_install_twice_keeps_the_first_file(self):
        plist = self.box.root / "Library/LaunchDaemons/com.quorvane.service.plist"
        self.assertEqual(self.box.run("-service", "install").returncode, 0)
        first = plist.read_bytes()
        self.assertEqual(plist.stat().st_mode & 0o777, 0o644)
        self.assertEqual(self.box.run("-service", "install").returncode, 0)
        self.assertEqual(plist.read_bytes(), first)
        self.assertIn(f"Init already exists: {plist}", "\n".join(self.box.log_messages()))
        # An independent reader sees the keys in order.
        xml = subprocess.run(["plistutil", "-i", str(plist), "-f", "xml"], capture_output=True,
                             text=True, check=True).stdout
        keys = re.findall(r"<key>(\w+)</key>", xml)
        self.assertEqual(keys, ["Label", "ProgramArguments", "WorkingDirectory", "SessionCreate",
                                "KeepAlive", "RunAtLoad", "Disabled"])
        self.assertIn(f"<string>{self.box.exe}</string>", xml)

    def test_start_and_stop_run_launchctl(self):
        plist = self.box.root / "Library/LaunchDaemons/com.quorvane.service.plist"
        self.box.run("-service", "start")
        self.box.run("-service", "stop")
        calls = [c for c in self.box.tool_calls() if c.startswith("launchctl")]
        self.assertEqual(calls, [f"launchctl\tload\t{plist}", f"launchctl\tunload\t{plist}"])
        self.assertEqual(self.box.log_messages().count("QuorVane service started ..."), 2)


@unittest.skipIf(port_open(), "port 31055 is in use on this machine")
class Daemon(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        self.proc = subprocess.Popen([str(self.box.exe)], env=self.box.env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 20
        while not port_open():
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.fail("service did not start: " + self.proc.stderr.read().decode())
            time.sleep(0.05)
        self.key = (self.box.base / "rpc.conf").read_text()
        self.channel = grpc.insecure_channel(f"127.0.0.1:{PORT}")

    def tearDown(self):
        self.channel.close()
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.proc.stderr.close()
        self.box.close()

    def call(self, method, metadata):
        fn = self.channel.unary_unary(f"/server.QuorVane/{method}")
        try:
            fn(b"", metadata=metadata, timeout=10)
            return "OK"
        except grpc.RpcError as e:
            return f"{e.code().name}: {e.details()}"

    def client(self, *args, user=None):
        cmd = ["/usr/bin/python3", str(SOURCE / "tools/rpcclient/quorvane_rpc.py")]
        if user is not None:
            cmd = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups"] + cmd
        return subprocess.run(cmd + list(args), capture_output=True, text=True, timeout=60)

    def test_token_file_and_listener(self):
        self.assertRegex(self.key, r"^[0-9a-f]{32}$")
        self.assertEqual((self.box.base / "rpc.conf").stat().st_mode & 0o777, 0o644)
        self.assertEqual(listening_sockets(self.proc.pid), ["0100007F:794F"])

    def test_reflection_lists_41_methods(self):
        r = self.client("--token", self.key, "--user", "root", "list")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("server.QuorVane: 41 methods", r.stdout)
        methods = re.findall(r"^  (\w+)\(", r.stdout, re.M)
        self.assertEqual(len(methods), 41)
        self.assertEqual((methods[0], methods[-1]), ("setDomain", "getProxyInfo"))
        r = self.client("--no-metadata", "list")
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("INVALID_ARGUMENT: missing metadata", r.stdout + r.stderr)

    def test_refusals(self):
        self.assertEqual(self.call("getServiceStatus", None), "INVALID_ARGUMENT: missing metadata")
        self.assertEqual(self.call("getServiceStatus", [("quorvane-user", "root"), ("quorvane-token", "x")]),
                         "UNAUTHENTICATED: invalid token")
        self.assertEqual(self.call("getServiceStatus", [("quorvane-user", "root"), ("quorvane-token", self.key)]), "OK")

    @unittest.skipUnless(os.getuid() == 0 and shutil.which("setpriv"), "needs root and setpriv")
    def test_other_account_cannot_speak_for_another_user(self):
        r = self.client("--token", self.key, "--user", "root", "call", "getServiceStatus", user=65534)
        self.assertIn("UNAUTHENTICATED: invalid token", r.stdout + r.stderr)
        self.assertNotIn("Current user changed: root", "\n".join(self.box.log_messages()))

    def test_new_user_logs_out_once_and_stop_is_clean(self):
        md = [("quorvane-user", "alice"), ("quorvane-token", self.key)]
        self.call("getServiceStatus", md)
        md = [("quorvane-user", "bob"), ("quorvane-token", self.key)]
        with concurrent.futures.ThreadPoolExecutor(50) as pool:
            list(pool.map(lambda _: self.call("getServiceStatus", md), range(50)))
        self.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.proc.wait(timeout=20), 0)
        msgs = self.box.log_messages()
        self.assertEqual(msgs.count("Logout"), 1)
        self.assertEqual(msgs.count("Current user changed: bob"), 1)
        self.assertEqual(msgs[-1], "QuorVane Service Stop")
        self.assertIn("QuorVane Service Start", msgs)
        self.assertIn("Version 2.0.10 Build 1159", msgs)


@unittest.skipIf(port_open(), "port 31055 is in use on this machine")
class PortTaken(unittest.TestCase):
    def test_exits_1_after_writing_the_token_file(self):
        box = Sandbox()
        try:
            with socket.socket() as s:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # earlier tests leave TIME_WAIT
                s.bind(("127.0.0.1", PORT))
                s.listen(1)
                r = subprocess.run([str(box.exe)], env=box.env, capture_output=True, timeout=30)
            self.assertEqual(r.returncode, 1)
            self.assertTrue((box.base / "rpc.conf").exists())
            self.assertIn("failed to listen: listen tcp 127.0.0.1:31055: bind: address already in use",
                          box.log_messages())
        finally:
            box.close()


if __name__ == "__main__":
    BINARY = pathlib.Path(sys.argv.pop(1))
    SOURCE = pathlib.Path(sys.argv.pop(1))
    unittest.main(verbosity=2)
