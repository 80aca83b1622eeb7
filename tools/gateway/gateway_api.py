#!/usr/bin/python3
"""Stand-in of a VPN gateway's API, run inside the gateway's network
namespace beside a real wireguard-go interface. It reuses the stand-in
management server's HTTPS engine (tools/mgmtserver/mgmt_server.py) and
certificates (the "vpn" leaf of the same private CA), bound to the
gateway's address:

  /vpn/ping    code 0
  /vpn/conn    provisions the client's public key on the interface with
               `wg set` (one tunnel address per key) and answers the client
               address, the gateway's public key, an optional pre-shared key
               and the settings
  /vpn/report  code 0

Usage: gateway_api.py --dir CERTDIR --bind ADDR --port PORT --wg IFNAME
       --pool 10.9.1 [--psk] [--setting JSON] [--protocol-version v2]
       [--log FILE] [--script JSON] [--key-file FILE]
       [--peer-endpoint HOST:PORT]
--log appends one JSON line per /vpn/conn and /vpn/report request (path and
body). --script preloads scripted replies, a list of {"path", "reply"} with
the management stand-in's reply fields (3002, 1010 with "times", 1000 on
/vpn/report, "delay"); a scripted reply with "hook": true provisions as usual.
Control: the management stand-in's line protocol on standard input (reply,
records, clear); with --keep the server outlives its standard input.
"""
import argparse
import base64
import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "mgmtserver"))
import mgmt_server as ms  # noqa: E402


TMP_PREFIX = "qv-gw-"


def sweep_left_behind():
    """Removes the folders of earlier gateway APIs that were killed before
    they could (their names carry the pid of a process that is gone)."""
    for d in pathlib.Path(tempfile.gettempdir()).glob(TMP_PREFIX + "*-*"):
        pid = d.name[len(TMP_PREFIX):].split("-", 1)[0]
        if pid.isdigit() and not pathlib.Path(f"/proc/{pid}").exists():
            shutil.rmtree(d, ignore_errors=True)


class Gateway:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.next_host = 2
        self.by_key = {}
        if args.key_file:  # an engine whose socket only takes settings (wgdriver --uapi)
            with open(args.key_file) as f:
                self.public_key = subprocess.run(["wg", "pubkey"], stdin=f, check=True,
                                                 capture_output=True, text=True).stdout.strip()
        else:
            self.public_key = subprocess.run(["wg", "show", args.wg, "public-key"], check=True,
                                             capture_output=True, text=True).stdout.strip()
        sweep_left_behind()
        self.tmp = tempfile.TemporaryDirectory(prefix=f"{TMP_PREFIX}{os.getpid()}-")
        setting = {"vpn_dns": f"{args.pool}.1", "vpn_route_split": [f"{args.pool}.0/24"],
                   "vpn_route_full": ["0.0.0.0/0"]}
        setting.update(json.loads(args.setting or "{}"))
        self.setting = setting

    def log(self, path, body):
        if self.args.log:
            with self.lock, open(self.args.log, "a") as f:
                f.write(json.dumps({"path": path, "body": body.decode(errors="replace")}) + "\n")

    def report(self, body):
        self.log("/vpn/report", body)
        return {}

    def conn(self, body):
        self.log("/vpn/conn", body)
        try:
            req = json.loads(body or b"{}")
            key = req.get("public_key", "")
            if len(base64.b64decode(key, validate=True)) != 32:
                raise ValueError("key length")
        except (ValueError, TypeError, AttributeError):
            return {"json": {"code": 1, "message": "invalid public key"}}
        with self.lock:
            ip = self.by_key.get(key)
            if ip is None:
                ip = f"{self.args.pool}.{self.next_host}"
                self.next_host += 1
                self.by_key[key] = ip
        cmd = ["wg", "set", self.args.wg, "peer", key, "allowed-ips", f"{ip}/32"]
        if self.args.peer_endpoint:
            cmd += ["endpoint", self.args.peer_endpoint]
        psk = ""
        if self.args.psk:
            psk = subprocess.run(["wg", "genpsk"], check=True, capture_output=True, text=True).stdout.strip()
            path = pathlib.Path(self.tmp.name) / "psk"
            path.write_text(psk)
            cmd += ["preshared-key", str(path)]
        done = subprocess.run(cmd, capture_output=True, text=True)
        if done.returncode != 0:
            return {"json": {"code": 2, "message": "wg set failed: " + done.stderr.strip()}}
        return {"json": {"code": 0, "data": {
            "ip": ip, "ip_mask": "24", "ipv6": "", "public_key": self.public_key, "preshared_key": psk,
            "protocol_version": self.args.protocol_version, "setting": self.setting}}}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--dir", required=True, help="the management stand-in's certificate folder")
    ap.add_argument("--bind", required=True)
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--wg", required=True, help="the wireguard-go interface")
    ap.add_argument("--pool", required=True, help="first three bytes of the tunnel network")
    ap.add_argument("--psk", action="store_true")
    ap.add_argument("--setting", default="")
    ap.add_argument("--protocol-version", default="")
    ap.add_argument("--peer-endpoint", default="",
                    help="HOST:PORT given to every client's key (an engine with roaming off, behind udp_pin.py)")
    ap.add_argument("--key-file", default="", help="the interface's private key (else asked of `wg show`)")
    ap.add_argument("--keep", action="store_true", help="keep running after the end of standard input")
    ap.add_argument("--log", default="")
    ap.add_argument("--script", default="[]")
    args = ap.parse_args()
    # TERM (how the lab and `make stop` end it) leaves through the normal
    # exit, which removes the temporary folder.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    gw = Gateway(args)
    state = ms.State(args.dir)
    state.hooks["/vpn/conn"] = gw.conn
    state.hooks["/vpn/report"] = gw.report
    for item in json.loads(args.script):
        state.routes.setdefault(item["path"], []).append(dict(item["reply"]))
    listener = ms.Listener(state, "vpn", port=args.port, host=args.bind)
    control = ms.Control(state, listener)
    print(json.dumps({"ready": True, "port": listener.port, "public_key": gw.public_key}), flush=True)
    ms.serve_control(control, state, args.keep)


if __name__ == "__main__":
    main()
