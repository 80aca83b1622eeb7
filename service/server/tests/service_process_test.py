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

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[3] / "tools/rpcclient"))
import service_harness  # noqa: E402
from service_harness import port_open  # noqa: E402

BINARY = None
SOURCE = None
SHIM = None
PORT = 31055
# Source address and port a caller binds before it connects (port 0: the
# kernel's choice), the service's own port included.
SOURCES = ["127.0.0.1:0", "127.0.0.2:0", "127.0.0.2:31055", "127.0.0.3:31055", "127.1.2.3:31055",
           "127.255.255.254:31055", "127.0.0.1:31056", "127.0.0.2:31056", "127.0.0.2:1024",
           "127.0.0.1:65535", "127.0.0.2:65535", "127.0.0.9:40000", "127.0.0.1:40001"]
NOBODY = 65534
DAEMON = 1  # the console user in the tests that need one besides root
HOLD_300 = """
import select, socket, sys
socks = []
for _ in range(300):
    s = socket.create_connection(("127.0.0.1", 31055))
    s.sendall(b"PRI * HTTP/2.0\\r\\n\\r\\nSM\\r\\n\\r\\n")
    socks.append(s)
print("open", flush=True)
closed = 0
pending = set(socks)
while pending:
    ready, _, _ = select.select(list(pending), [], [], 10)
    if not ready:
        break
    for s in ready:
        try:
            data = s.recv(1)
        except ConnectionResetError:
            data = b""
        if data == b"":
            closed += 1
        pending.discard(s)
print("closed", closed, flush=True)
"""
LINE = re.compile(r"^QuorVane \d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} [\w.]+:\d+: (.*)$")


class Sandbox(service_harness.Service):
    """The service's root (tools/rpcclient's harness) with a launchd folder;
    each test starts the daemon itself."""

    def __init__(self):
        super().__init__(BINARY, SOURCE, prefix="qv-svc-")
        (self.root / "Library/LaunchDaemons").mkdir(parents=True)
        self.exe = self.base / "quorvane-service"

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
        r = self.client("--token", self.key, "--user", "root", "call", "getServiceStatus", user=NOBODY)
        self.assertIn("UNAVAILABLE", r.stdout + r.stderr)  # closed at accept
        self.assertNotIn("Current user changed: root", "\n".join(self.box.log_messages()))

    def probe(self, uid, method, user, choices):
        """Runs caller_probe.py as `uid` under the bind-first shim; returns its
        lines and the shim's record of what it bound."""
        with tempfile.TemporaryDirectory(prefix="qv-shim-") as tmp:
            os.chmod(tmp, 0o777)
            log = pathlib.Path(tmp) / "binds.log"
            env = dict(os.environ, LD_PRELOAD=str(SHIM), QV_SHIM_LOG=str(log))
            cmd = ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", "/usr/bin/python3",
                   str(SOURCE / "service/server/tests/caller_probe.py"), method, user, self.key] + choices
            r = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=120)
            self.assertEqual(r.returncode, 0, r.stderr)
            binds = log.read_text().splitlines() if log.exists() else []
        return [line.split() for line in r.stdout.splitlines()], binds

    @unittest.skipUnless(os.getuid() == 0 and shutil.which("setpriv"), "needs root and setpriv")
    def test_foreign_account_is_refused_from_every_source(self):
        # Binding to the service's own port once made the owner lookup find
        # the service's socket (root): from every source and over both socket
        # families, nobody speaking for daemon is refused.
        choices = [f"{fam}:{src}" for fam in ("4", "6") for src in SOURCES]
        results, binds = self.probe(NOBODY, "logout", "daemon", choices)
        self.assertEqual(len(results), 26)
        for fam, src, status in results:
            self.assertIn(status, ("UNAVAILABLE", "UNAUTHENTICATED"), f"{fam} {src}")
        expected = [("ipv4" if c[0] == "4" else "mapped") + " " + c[2:] for c in choices]
        got = [b if not e.endswith(":0") else b.rsplit(":", 1)[0] + ":0" for b, e in zip(binds, expected)]
        self.assertEqual(got, expected)
        msgs = "\n".join(self.box.log_messages())
        self.assertNotIn("Logout", msgs)
        self.assertNotIn("Current user changed: daemon", msgs)
        self.assertIn("refused connection from 127.0.0.", msgs)
        # The shim itself lets a permitted caller through from the same sources.
        results, _ = self.probe(0, "getServiceStatus", "root", [f"4:{src}" for src in SOURCES])
        self.assertEqual([r[2] for r in results], ["OK"] * 13)

    @unittest.skipUnless(os.getuid() == 0 and shutil.which("setpriv"), "needs root and setpriv")
    def test_connections_of_other_accounts_are_closed_at_once(self):
        os.chown(self.box.root / "dev/console", DAEMON, DAEMON)
        holder = subprocess.Popen(["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
                                   "/usr/bin/python3", "-c", HOLD_300],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            self.assertEqual(holder.stdout.readline().strip(), "open")
            # The console user's own call is answered meanwhile.
            results, _ = self.probe(DAEMON, "getServiceStatus", "daemon", ["4:127.0.0.1:0"])
            self.assertEqual(results, [["4", "127.0.0.1:0", "OK"]])
            # Read the rest through the same buffered stream readline used:
            # communicate() reads the descriptor and would miss a line that
            # arrived with "open" and already sits in that stream's buffer.
            holder.wait(timeout=60)
            out, err = holder.stdout.read(), holder.stderr.read()
            self.assertEqual(out.strip(), "closed 300", err)
        finally:
            if holder.poll() is None:
                holder.kill()
                holder.wait()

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
    SHIM = pathlib.Path(sys.argv.pop(1))
    unittest.main(verbosity=2)
