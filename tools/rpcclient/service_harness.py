"""quorvane-service as a process for tests: a temporary system root with the
macOS tool stand-ins under its tool root, the service started there and
called through this folder's gRPC client, and a unittest mixin whose failed
class set-up tears down what it made.

    svc = Service(binary, source, prefix="qv-x-", tools=("fakemac", "macsys"))
    (svc.root / "Applications").mkdir()         # the test's own files, before start
    svc.start({"TMPDIR": ...})                   # waits for the port and rpc.conf
    svc.enroll(mgmt)                             # company settings on a tools/mgmtserver StandIn
    svc.call("getSetupInfo") -> reply dict, {"error": "STATUS: details"} when the call fails
    svc.call_ok(method, body); svc.stream(method, body) -> (replies, error text)
    svc.close()                                  # stops the service, removes the root it made

    class Cases(service_harness.ServiceCase, unittest.TestCase):
        @classmethod
        def set_up(cls): cls.svc = ...; cls.server = StandIn()
        @classmethod
        def tear_down(cls): ...                  # extras; svc and server are closed after it

Every helper raises on failure; close() is safe to call twice.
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

HERE = pathlib.Path(__file__).resolve().parent
PORT = 31055  # the service's desktop-client port


def wait_for(pred, timeout=10.0, step=0.05):
    """pred() until it is truthy or `timeout` seconds passed; its last value.
    The limit is only a safety net."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        got = pred()
        if got:
            return got
        time.sleep(step)
    return pred()


def port_open(port=PORT):
    """Whether something listens on the loopback port (another service)."""
    with socket.socket() as s:
        s.settimeout(0.2)
        return s.connect_ex(("127.0.0.1", port)) == 0


def stop(proc, timeout=10):
    """Ends a child: TERM, then KILL after `timeout` seconds."""
    if proc is None or proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def end_strays(folder, timeout=5.0):
    """Kills what still runs a program under `folder` (a stand-in tool the
    service started just before it ended, which would go on writing its call
    log while the folder is removed) and waits until it is gone."""
    mark = os.fsencode(str(folder)) + b"/"

    def strays():
        found = []
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    args = f.read().split(b"\0")
            except OSError:
                continue
            if any(a.startswith(mark) for a in args[:2]):
                found.append(int(pid))
        return found

    for pid in strays():
        try:
            os.kill(pid, 9)
        except OSError:
            pass
    wait_for(lambda: not strays(), timeout)


def rpc_message(session, desc):
    import quorvane_rpc as rpc
    return rpc.message_class(session.pool(), desc)


class Service:
    """quorvane-service in a system root: a temporary folder of its own, or
    `root` (the caller's, left in place by close). `tools` names the
    installers under tools/ run into the tool root (svc.tools). The service
    binary and its resources (when built) are copied to svc.base; svc.env is
    the environment start() uses (more may be given to start)."""

    def __init__(self, binary, source, prefix="qv-svc-", tools=("fakemac",), root=None):
        self.binary, self.source = pathlib.Path(binary), pathlib.Path(source)
        self.proc = None
        self._session = self._rpc_tmp = None
        self.tmp = None
        if root is None:
            self.tmp = tempfile.TemporaryDirectory(prefix=prefix)
            root = self.tmp.name
        try:
            self.root = pathlib.Path(root)
            self.base = self.root / "usr/local/quorvane"
            self.base.mkdir(parents=True)
            (self.root / "dev").mkdir()
            (self.root / "dev/console").touch()
            self.tools = self.root / "macos"
            for name in tools:
                subprocess.run(["bash", str(self.source / "tools" / name / "install.sh"), str(self.tools)],
                               check=True, stdout=subprocess.DEVNULL)
            shutil.copy(self.binary, self.base / "quorvane-service")
            if (self.binary.parent / "resource").is_dir():
                shutil.copytree(self.binary.parent / "resource", self.base / "resource")
        except BaseException:
            self.close()
            raise
        self.env = dict(os.environ, QUORVANE_ROOT=str(self.root), QUORVANE_TOOL_ROOT=str(self.tools))
        self.env.pop("QUORVANE_RPC_CONF", None)

    def start(self, env=None, timeout=20):
        """Starts the service (more environment in `env`) and waits for its
        port and its token file."""
        self.drop_session()
        self.proc = subprocess.Popen(self.command(), env=dict(self.env, **(env or {})),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_for(lambda: port_open() and (self.base / "rpc.conf").exists(), timeout):
            raise RuntimeError("service did not start")

    def command(self):
        """The command line that start() runs."""
        return [str(self.base / "quorvane-service")]

    def stop(self, timeout=20):
        """Ends the service (TERM, then KILL) and forgets the client session."""
        self.drop_session()
        stop(self.proc, timeout)

    def kill(self):
        self.proc.kill()
        self.proc.wait()
        self.drop_session()

    def drop_session(self):
        if self._session is not None:
            self._session.channel.close()
            self._rpc_tmp.cleanup()
            self._session = self._rpc_tmp = None

    def session(self):
        """One client session of tools/rpcclient for this run of the service
        (schema by reflection once; calls may come from several threads)."""
        if self._session is None:
            if str(HERE) not in sys.path:
                sys.path.insert(0, str(HERE))
            import quorvane_rpc as rpc
            args = rpc.parser().parse_args(["--token-file", str(self.base / "rpc.conf"), "--user", "root",
                                            "--defaults", "call", "getVpnStatus"])
            self._rpc_tmp = tempfile.TemporaryDirectory(prefix="qv-rpc-")
            self._session = rpc.Session(args, self._rpc_tmp.name)
            self._session.pool()
        return self._session

    def _method(self, method, body):
        from google.protobuf import json_format
        s = self.session()
        m = s.service().methods_by_name[method]
        request = json_format.Parse(json.dumps(body or {}), rpc_message(s, m.input_type)())
        return s, m, request

    def call(self, method, body=None, timeout=60):
        """The reply as a dict with default fields, or {"error": "STATUS: details"}."""
        import grpc
        s, m, request = self._method(method, body)
        call = s.channel.unary_unary(f"/{m.containing_service.full_name}/{m.name}",
                                     request_serializer=lambda r: r.SerializeToString(),
                                     response_deserializer=rpc_message(s, m.output_type).FromString)
        try:
            reply = call(request, metadata=s.metadata, timeout=timeout)
        except grpc.RpcError as e:
            return {"error": f"{e.code().name}: {e.details()}"}
        return json.loads(s.show(reply, None))

    def call_ok(self, method, body=None, timeout=60):
        reply = self.call(method, body, timeout)
        assert reply.get("code") == 0, (method, reply)
        return reply

    def stream(self, method, body=None, timeout=120):
        """The replies of a server-streaming method as dicts, and the status
        that ended it as "STATUS: details" ("" when it ended well)."""
        import grpc
        s, m, request = self._method(method, body)
        call = s.channel.unary_stream(f"/{m.containing_service.full_name}/{m.name}",
                                      request_serializer=lambda r: r.SerializeToString(),
                                      response_deserializer=rpc_message(s, m.output_type).FromString)
        replies = []
        try:
            for reply in call(request, metadata=s.metadata, timeout=timeout):
                replies.append(json.loads(s.show(reply, None)))
        except grpc.RpcError as e:
            return replies, f"{e.code().name}: {e.details()}"
        return replies, ""

    def enroll(self, mgmt, setup=True, **fields):
        """Company settings pointing at the stand-in management server `mgmt`
        (a tools/mgmtserver StandIn) and trusting its CA, with `fields` added
        to the request; then the set-up information unless `setup` is False."""
        ca = pathlib.Path(mgmt.ca).read_text()
        self.call_ok("setCompanyInfo", dict({"code": "c1", "name": "Test Co", "domain": mgmt.base_url,
                                             "enableSelfSigned": True, "selfSignedCert": ca}, **fields))
        if setup:
            return self.call_ok("getSetupInfo")
        return None

    def log(self):
        """The service's log ("" before it has one)."""
        log = self.base / "logs/quorvane.log"
        return log.read_text(errors="replace") if log.exists() else ""

    def log_tail(self, lines=60):
        """The last lines of the service's log, for failure messages."""
        text = self.log() or "(no log)"
        return "\n".join(text.splitlines()[-lines:])

    def close(self):
        self.stop()
        if self.tmp is not None:
            end_strays(self.tmp.name)
            self.tmp.cleanup()
            self.tmp = None


class ServiceCase:
    """Mixin for a unittest class whose cases share what `set_up` makes. When
    the set-up fails, unittest skips tearDownClass: the mixin runs it then,
    so the service, the stand-ins and the folders made so far go, and the
    set-up's own error is the one reported. tearDownClass runs `tear_down`
    (the class's extras), then closes each of `closing` that was made."""
    closing = ("svc", "server")

    @classmethod
    def set_up(cls):
        pass

    @classmethod
    def tear_down(cls):
        pass

    @classmethod
    def setUpClass(cls):
        try:
            cls.set_up()
        except BaseException:
            try:
                cls.tearDownClass()
            except Exception:
                pass  # the set-up's own error is the one to report
            raise

    @classmethod
    def tearDownClass(cls):
        ends = [cls.tear_down] + [made.close for made in (getattr(cls, n, None) for n in cls.closing) if made]
        failed = None
        for end in ends:
            try:
                end()
            except Exception as e:  # the rest still goes; the first failure is reported
                failed = failed or e
        if failed is not None:
            raise failed
