#!/usr/bin/python3
"""Hostile outside lists and a process check during logout, through the real
quorvane-service, in a client namespace of its own (tools/gateway/vpn_lab.py)
with the stand-in management server:

  1. a gateway list of 10,000 entries, every gateway silent (getVpnList);
  2. a DNS recommendation of 1,000 sites through a server that never answers
     (getDNSRecommend);
  3. a full diagnosis of 1,000 sites on a local web server
     (startNetworkDiagnose);
  4. a process policy with one signature-only entry while a process whose
     signature check never answers runs: logout during checkProcessRisk.

For each: the service's threads and resident memory (VmRSS) from /proc
before, at the peak while the call runs, and a few seconds after; the wall
time. Needs root and a built quorvane-service.

  bench/hostile/run.py [build dir]
"""
import http.server
import os
import pathlib
import shutil
import socket
import socketserver
import subprocess
import sys
import threading
import time

TOP = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(TOP / "tools/gateway"))
sys.path.insert(0, str(TOP / "tools/mgmtserver"))
sys.path.insert(0, str(TOP / "tools/rpcclient"))
import service_harness  # noqa: E402
import vpn_lab  # noqa: E402
from stand_in import StandIn  # noqa: E402

SILENT_DNS, SILENT_GW, WEB = "10.54.0.1", "10.54.0.2", "10.54.0.3"


def status(pid):
    out = {}
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        key, _, value = line.partition(":")
        if key in ("Threads", "VmRSS"):
            out[key] = int(value.split()[0])
    return out


class Sampler:
    """The peak threads and resident memory of a process while it runs."""

    def __init__(self, pid):
        self.pid, self.threads, self.rss = pid, 0, 0
        self.done = threading.Event()
        self.t = threading.Thread(target=self.run)

    def run(self):
        while not self.done.is_set():
            s = status(self.pid)
            self.threads, self.rss = max(self.threads, s["Threads"]), max(self.rss, s["VmRSS"])
            time.sleep(0.002)

    def __enter__(self):
        self.t.start()
        return self

    def __exit__(self, *exc):
        self.done.set()
        self.t.join()


def measure(svc, name, fn):
    time.sleep(2)
    before = status(svc.proc.pid)
    with Sampler(svc.proc.pid) as peak:
        t0 = time.perf_counter()
        result = fn()
        wall = time.perf_counter() - t0
    time.sleep(3)
    after = status(svc.proc.pid)
    print(f"| {name} | {before['Threads']} / {peak.threads} / {after['Threads']} | "
          f"{before['VmRSS'] // 1024} / {peak.rss // 1024} / {after['VmRSS'] // 1024} MiB | {wall:.1f} s | {result} |",
          flush=True)


def silent_udp(ip):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((ip, 53))

    def drain():
        while True:
            try:
                s.recv(1500)
            except OSError:
                return
    threading.Thread(target=drain, daemon=True).start()
    return s


def silent_tcp(ip, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((ip, port))
    s.listen(4096)  # never accepted, never answered
    return s


class Quiet(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        body = b"ok"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def main():
    build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else TOP / "build").resolve()
    if os.geteuid() != 0:
        sys.exit("needs root")
    lab = vpn_lab.Lab("hb")
    mgmt = svc = web = stuck = None
    keep = []
    try:
        lab.enter_client()
        for ip in (SILENT_DNS, SILENT_GW, WEB):
            vpn_lab.sh(f"ip addr add {ip}/32 dev lo")
        keep += [silent_udp(SILENT_DNS), silent_tcp(SILENT_GW, 8443)]
        web = socketserver.ThreadingTCPServer((WEB, 8080), Quiet)
        web.daemon_threads = True
        threading.Thread(target=web.serve_forever, daemon=True).start()
        mgmt = StandIn()
        svc = service_harness.Service(build / "service/server/quorvane-service", TOP,
                                      tools=("fakemac", "macnet", "macsys"))
        svc.start()
        svc.enroll(mgmt)
        print("| input | threads before / peak / after | VmRSS before / peak / after | time | result |")
        print("|---|---|---|---|---|")

        gateways = [{"id": i, "name": f"gw{i}", "ip": SILENT_GW, "vpn_port": 51820, "api_port": 8443, "mode": 0}
                    for i in range(1, 10001)]
        mgmt.reply("/api/vpn/list", json={"code": 0, "data": gateways})
        measure(svc, "getVpnList, 10,000 silent gateways",
                lambda: f"code {svc.call('getVpnList', timeout=600).get('code')}")

        sites = [{"name": f"s{i}", "url": f"https://site{i}.bench/"} for i in range(1000)]
        mgmt.reply("/api/v1/it/dns/detail", json={"code": 0, "data": {
            "type": ["preferred"], "dns": [{"name": "silent", "addr": SILENT_DNS}], "websites": sites}})

        def recommend():
            r = svc.call("getDNSRecommend", timeout=600)
            items = r.get("data", {}).get("items", [])
            return f"code {r.get('code')}, server delay {items[0]['delay'] if items else '?'}"
        measure(svc, "getDNSRecommend, 1,000 sites, server never answers", recommend)

        mgmt.reply("/api/v1/it/net_diagnose/detail", json={"code": 0, "data": {
            "public_network": [{"name": f"w{i}", "url": f"http://{WEB}:8080/{i}"} for i in range(1000)],
            "private_network": [], "private_network_enable": False}})

        def diagnose():
            replies, end = svc.stream("startNetworkDiagnose", {}, timeout=1200)
            return f"{len(replies)} stream messages{', ' + end if end else ''}"
        measure(svc, "startNetworkDiagnose, 1,000 sites", diagnose)

        # A process whose signature check never answers (the codesign
        # stand-in's "hang"), and a policy that signs every process.
        copy = pathlib.Path(svc.tmp.name) / "stuck-sleep"
        shutil.copy("/bin/sleep", copy)
        os.setxattr(copy, "user.quorvane.codesign", b"hang")
        stuck = subprocess.Popen([str(copy), "600"])
        mgmt.reply("/api/v1/dynamic_security/process/strategy", json={"code": 0, "data": {
            "is_active": True, "process_list": [{"id": "p1", "signature": "Nobody", "should_install": False}]}})

        def logout_during_check():
            check = {}
            t = threading.Thread(target=lambda: check.update(r=svc.call("checkProcessRisk", timeout=600)))
            t0 = time.perf_counter()
            t.start()
            vpn_lab.wait_for(lambda: "Process policy:" in svc.log(), 20)
            time.sleep(1)
            l0 = time.perf_counter()
            out = svc.call("logout", timeout=600)
            took = time.perf_counter() - l0
            t.join()
            return (f"logout code {out.get('code')} in {took:.2f} s; checkProcessRisk ended "
                    f"{time.perf_counter() - t0:.1f} s after it began, code {check['r'].get('code')}")
        measure(svc, "signature-only process policy, logout during the check", logout_during_check)
    finally:
        if stuck:
            stuck.kill()
            stuck.wait()
        if svc:
            svc.close()
        if mgmt:
            mgmt.close()
        if web:
            web.shutdown()
        for s in keep:
            s.close()
        lab.close()


if __name__ == "__main__":
    main()
