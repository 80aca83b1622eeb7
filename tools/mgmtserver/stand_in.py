"""Python side of the stand-in management server: starts mgmt_server.py as a
child and speaks its line protocol. Tests import it:

    with StandIn() as s:
        s.reply("/api/setting", json={"code": 0, "data": {"vpn_domain": "v"}})
        ... s.records() ...
"""
import json
import pathlib
import subprocess
import time

SCRIPT = pathlib.Path(__file__).with_name("mgmt_server.py")


class StandIn:
    def __init__(self, cert_dir=None, args=(), stderr=None):
        """args: more of the server's options; stderr: where its standard
        error goes (a file, for the request log), default inherited."""
        cmd = ["/usr/bin/python3", str(SCRIPT)]
        if cert_dir:
            cmd += ["--dir", str(cert_dir)]
        cmd += list(args)
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=stderr, text=True)
        ready = json.loads(self.proc.stdout.readline())
        self.port, self.dir, self.ca = ready["port"], ready["dir"], ready["ca"]
        self.base_url = f"https://localhost:{self.port}"

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()

    def command(self, op, **fields):
        self.proc.stdin.write(json.dumps(dict(fields, op=op)) + "\n")
        self.proc.stdin.flush()
        answer = json.loads(self.proc.stdout.readline())
        if not answer.get("ok"):
            raise RuntimeError(f"stand-in refused {op}: {answer.get('error')}")
        return answer

    def reply(self, path, **reply):
        self.command("reply", path=path, **reply)

    def records(self, path=None):
        recs = self.command("records")["records"]
        return [r for r in recs if path is None or r["path"] == path]

    def wait_records(self, path, count=1, timeout=10):
        deadline = time.monotonic() + timeout
        while True:
            recs = self.records(path)
            if len(recs) >= count or time.monotonic() > deadline:
                return recs
            time.sleep(0.02)

    def ws_records(self):
        return self.command("ws_records")["records"]

    def push(self, text):
        return self.command("ws_push", text=text)["sent"]
