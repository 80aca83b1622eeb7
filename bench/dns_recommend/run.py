#!/usr/bin/python3
"""getDNSRecommend against dnsmasq, beside a sequential dig loop, in one run.

A client namespace of its own (tools/gateway/vpn_lab.py) holds the service,
the stand-in management server and five dnsmasq servers that each answer ten
sites. The service's answer (every server-site pair resolved at once) is
timed over several calls, with the peak thread count of the service while a
call runs; then `dig +tries=1 +time=2 @server site` runs over the same fifty
pairs one after another. Needs root, dnsmasq, dig and a built
quorvane-service.

  bench/dns_recommend/run.py [build dir] [rounds]
"""
import os
import pathlib
import statistics
import subprocess
import sys
import threading
import time

TOP = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(TOP / "tools/gateway"))
sys.path.insert(0, str(TOP / "tools/mgmtserver"))
import vpn_lab  # noqa: E402
from stand_in import StandIn  # noqa: E402

SERVERS = [f"10.54.0.{i}" for i in range(1, 6)]
SITES = [f"site{i}.bench" for i in range(10)]


def threads(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("Threads:"):
            return int(line.split()[1])
    return 0


def main():
    build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else TOP / "build").resolve()
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    if os.geteuid() != 0:
        sys.exit("needs root")
    lab = vpn_lab.Lab("db")
    procs, mgmt, svc = [], None, None
    try:
        lab.enter_client()
        for ip in SERVERS:
            vpn_lab.sh(f"ip addr add {ip}/32 dev lo")
            procs.append(subprocess.Popen(
                ["/usr/sbin/dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                 "--bind-interfaces", f"--listen-address={ip}", "--port=53", "--user=root",
                 f"--pid-file={lab.dir}/dnsmasq-{ip}.pid"] +
                [f"--address=/{s}/10.9.9.{i + 1}" for i, s in enumerate(SITES)],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        for ip in SERVERS:
            if not vpn_lab.wait_for(lambda: vpn_lab.sh(f"dig +short +tries=1 +time=1 @{ip} {SITES[0]}",
                                                       check=False).stdout.strip(), 20):
                sys.exit(f"dnsmasq on {ip} did not answer")
        mgmt = StandIn()
        svc = vpn_lab.Service(build / "service/server/quorvane-service", TOP)
        svc.start()
        svc.enroll(mgmt)
        config = {"type": ["preferred"], "dns": [{"name": f"dns{i}", "addr": ip} for i, ip in enumerate(SERVERS)],
                  "websites": [{"name": s, "url": f"https://{s}/"} for s in SITES]}
        mgmt.reply("/api/v1/it/dns/detail", json={"code": 0, "data": config})
        svc.call_ok("getDNSRecommend")  # warm: schema, connection, first thread pool

        walls, peaks = [], []
        idle = threads(svc.proc.pid)
        for _ in range(rounds):
            peak = [0]
            done = threading.Event()

            def sample():
                while not done.is_set():
                    peak[0] = max(peak[0], threads(svc.proc.pid))
                    time.sleep(0.001)
            t = threading.Thread(target=sample)
            t.start()
            t0 = time.perf_counter()
            reply = svc.call_ok("getDNSRecommend")
            walls.append(time.perf_counter() - t0)
            done.set()
            t.join()
            peaks.append(peak[0])
            bad = [i["name"] for i in reply["data"]["items"] if i["delay"] < 0]
            if bad:
                sys.exit(f"servers without an answer: {bad}")

        seq = []
        for _ in range(rounds):
            t0 = time.perf_counter()
            for ip in SERVERS:
                for s in SITES:
                    subprocess.run(["dig", "+tries=1", "+time=2", f"@{ip}", s], stdout=subprocess.DEVNULL, check=True)
            seq.append(time.perf_counter() - t0)

        pairs = len(SERVERS) * len(SITES)
        print(f"{len(SERVERS)} servers x {len(SITES)} sites = {pairs} lookups, {rounds} rounds")
        print(f"getDNSRecommend (gRPC call, all pairs at once): median {statistics.median(walls) * 1000:.1f} ms, "
              f"min {min(walls) * 1000:.1f} ms, max {max(walls) * 1000:.1f} ms")
        print(f"  service threads: idle {idle}, peak during a call {max(peaks)} (median {statistics.median(peaks)})")
        print(f"sequential dig loop over the same pairs: median {statistics.median(seq) * 1000:.1f} ms, "
              f"min {min(seq) * 1000:.1f} ms, max {max(seq) * 1000:.1f} ms "
              f"({statistics.median(seq) / pairs * 1000:.1f} ms a lookup, process start included)")
    finally:
        if svc:
            svc.close()
        if mgmt:
            mgmt.close()
        for p in procs:
            vpn_lab.stop(p)
        lab.close()


if __name__ == "__main__":
    main()
