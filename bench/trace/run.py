#!/usr/bin/python3
"""Traces and the network diagnosis in the lab's namespaces (tools/gateway/
vpn_lab.py with its chain of routers), beside Debian's tools, in one run:

  1. one trace of the chain's server (five hops) with qv-trace, with
     `traceroute -I -n -q 3 -w 1` and with `mtr -r -c 1`, each timed over
     several rounds;
  2. 20 traces at once of the same host: qv-trace's 20 parallel traces in
     one process, 20 traceroute processes at once, 20 mtr processes at once;
  3. a full diagnosis (startNetworkDiagnose) of 50 sites on the server's web
     server, answering after 10 to 500 ms, beside the check of the slowest
     site alone (the advanced diagnosis of its address), and the diagnosis
     without sites (its network, proxy and VPN items).

Needs root, traceroute, mtr, dnsmasq and a build with qv-trace and
quorvane-service.

  bench/trace/run.py [build dir] [rounds]
"""
import concurrent.futures
import os
import pathlib
import statistics
import subprocess
import sys
import time

TOP = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(TOP / "tools/gateway"))
sys.path.insert(0, str(TOP / "tools/mgmtserver"))
import vpn_lab  # noqa: E402
from stand_in import StandIn  # noqa: E402


def timed(args):
    start = time.monotonic()
    r = subprocess.run(args, capture_output=True, text=True, timeout=120)
    if r.returncode != 0:
        raise RuntimeError(f"{args[4:]} failed: {r.stderr.strip()}")
    return time.monotonic() - start, r.stdout


def parallel(argss):
    start = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(len(argss)) as pool:
        outs = list(pool.map(lambda a: subprocess.run(a, capture_output=True, text=True, timeout=120), argss))
    bad = [o for o in outs if o.returncode != 0]
    if bad:
        raise RuntimeError(bad[0].stderr)
    return time.monotonic() - start, outs


def show(name, seconds):
    print(f"{name:52s} median {statistics.median(seconds) * 1000:8.1f} ms   "
          f"min {min(seconds) * 1000:8.1f}   max {max(seconds) * 1000:8.1f}  (n={len(seconds)})")


def main():
    build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else TOP / "build").resolve()
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    qv_trace = next(build.rglob("qv-trace"))
    service = next(p for p in build.rglob("quorvane-service") if p.is_file() and os.access(p, os.X_OK))
    lab = vpn_lab.Lab("bt")
    try:
        chain = lab.add_chain()
        host = chain.SERVER
        c = lab.client_args
        print(f"trace of {host} (5 hops), {rounds} rounds each")
        ours, theirs, mtr = [], [], []
        for _ in range(rounds):
            ours.append(timed(c([str(qv_trace), host]))[0])
            theirs.append(timed(c(["traceroute", "-I", "-n", "-q", "3", "-w", "1", host]))[0])
            mtr.append(timed(c(["mtr", "-r", "-n", "-c", "1", host]))[0])
        show("qv-trace (RunTraceHost)", ours)
        show("traceroute -I -n -q 3 -w 1", theirs)
        show("mtr -r -c 1", mtr)
        print("20 traces of the same host at once")
        ours20, theirs20, mtr20 = [], [], []
        for _ in range(rounds):
            t, out = timed(c([str(qv_trace)] + [host] * 20))
            if out.count(f"5. ({host})") != 20:
                raise RuntimeError("a parallel trace missed the destination:\n" + out)
            ours20.append(t)
            theirs20.append(parallel([c(["traceroute", "-I", "-n", "-q", "3", "-w", "1", host])] * 20)[0])
            mtr20.append(parallel([c(["mtr", "-r", "-n", "-c", "1", host])] * 20)[0])
        show("qv-trace, 20 traces in one process", ours20)
        show("20 x traceroute -I -n -q 3 -w 1", theirs20)
        show("20 x mtr -r -c 1", mtr20)

        lab.enter_client()
        mgmt = StandIn()
        svc = vpn_lab.Service(service, TOP, netns=lab.client)
        try:
            svc.start()
            svc.enroll(mgmt)
            delays = [0.01 + 0.49 * i / 49 for i in range(50)]
            sites = [{"name": f"s{i}", "url": f"http://{host}/sleep/{d:.3f}"} for i, d in enumerate(delays)]
            mgmt.reply("/api/v1/it/net_diagnose/detail", json={"code": 0, "data": {
                "public_network": sites, "private_network": [], "private_network_enable": False}})
            # The fixed part: the network, proxy and VPN items alone.
            mgmt.reply("/api/v1/it/net_diagnose/detail", json={"code": 0, "data": {
                "public_network": [], "private_network": [], "private_network_enable": False}})
            empty = []
            for _ in range(rounds):
                start = time.monotonic()
                svc.stream("startNetworkDiagnose", {})
                empty.append(time.monotonic() - start)
            mgmt.reply("/api/v1/it/net_diagnose/detail", json={"code": 0, "data": {
                "public_network": sites, "private_network": [], "private_network_enable": False}})
            full, single = [], []
            for _ in range(rounds):
                start = time.monotonic()
                msgs = svc.stream("startNetworkDiagnose", {})
                full.append(time.monotonic() - start)
                if sum(1 for m in msgs if m.get("id") == "api") != 51:
                    raise RuntimeError(f"expected 51 api messages, got {msgs[-1:]}")
                start = time.monotonic()
                svc.stream("startNetworkDiagnose", {"url": sites[-1]["url"]})
                single.append(time.monotonic() - start)
            print("network diagnosis")
            show("full diagnosis without sites", empty)
            show("full diagnosis, 50 sites (10 to 500 ms each)", full)
            show("the slowest site alone (advanced diagnosis)", single)
        finally:
            svc.close()
            mgmt.close()
    finally:
        lab.close()


if __name__ == "__main__":
    main()
