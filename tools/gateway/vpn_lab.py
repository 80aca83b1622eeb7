"""Network namespaces for VPN tests: a client namespace, a router namespace
and any number of gateway namespaces, each gateway with a tunnel engine
(wireguard-go, or the project's own through tools/wgdriver) and the stand-in
gateway API (gateway_api.py), optionally a TCP relay (tools/wgrelay) beside
it. The own engine has roaming off, so it listens on 51821 behind udp_pin.py
on 51820 and learns every client as 127.0.0.1:51822. Needs root.

    client {tag}c  192.168.78.1/24, fd78::1/64   default via 192.168.78.2
      |
    router {tag}r  192.168.78.2 and .3/24 (two next hops for the client),
      |            fd78::2 and ::3/64; forwards
    gateway i {tag}g{i}  172.30.i.2/24, fd30:i::2/64 (default via the router)
                 tunnel {pool}.1/24 on the engine's interface, pool 10.9.(i+1)

    lab = Lab()                          # namespaces client and router
    gw = lab.add_gateway(cert_dir)       # certificate folder of the stand-in management server
    lab.enter_client()                   # this process (and its children) now live in the client namespace
    gw.item(7) -> entry for /api/vpn/list; gw.reply("/vpn/conn", json=...); gw.requests("/vpn/report")
    gw.block() / gw.unblock()            # black-hole all traffic to the gateway, or only its UDP (udp_only=True)
    gw.reply("/vpn/ping", json={"code": 0}, delay=0.2)   # a slower gateway for the delay measurement
    lab.set_default("192.168.78.3")      # the client's default route to the router's other address (None: removed)
    chain = lab.add_chain()              # three more routers and a server namespace (see Chain)
    lab.close()                          # every process and namespace, also from a failed set-up

    svc = Service(binary, source)        # quorvane-service in a temporary root (see the class)
    svc.start({"QUORVANE_VPN_TIMINGS": "report_period=1000"}); svc.enroll(mgmt); svc.call("connectVpn", {...})

Names are unique on the machine (tag = prefix + pid; a prefix of at most 8
characters keeps interface names within 15). Every helper raises on
failure; lab.close() is safe to call twice.
"""
import base64
import ctypes
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "rpcclient"))
import service_harness  # noqa: E402
from service_harness import rpc_message, stop, wait_for  # noqa: E402,F401  (the lab's users take them from here)
GATEWAY_API = HERE / "gateway_api.py"
CLONE_NEWNET = 0x40000000
CLIENT_IP, CLIENT_IP6 = "192.168.78.1", "fd78::1"
ROUTER_IPS, ROUTER_IPS6 = ("192.168.78.2", "192.168.78.3"), ("fd78::2", "fd78::3")
VPN_PORT, API_PORT, RELAY_PORT = 51820, 8443, 8444
ENGINE_PORT, PIN_VIA = 51821, "127.0.0.1:51822"  # the own engine behind udp_pin.py


def sh(cmd, check=True, timeout=30):
    """Runs a shell line; raises with its output when `check` and it fails."""
    r = subprocess.run(cmd, shell=True, capture_output=True, text=True, timeout=timeout)
    if check and r.returncode != 0:
        raise RuntimeError(f"{cmd!r} failed ({r.returncode}): {r.stderr.strip()}")
    return r


def unavailable(tools=("wireguard-go", "wg", "ip", "ping")):
    """Why the lab cannot run here, or "" when it can."""
    if os.geteuid() != 0:
        return "needs root"
    for tool in tools:
        if not shutil.which(tool):
            return "needs " + tool
    return ""


class Gateway:
    """One gateway namespace: engine, gateway API, optional relay."""

    def __init__(self, lab, index, cert_dir, engine, wgdriver, version, relay, api_args):
        self.lab, self.index = lab, index
        self.ns = f"{lab.tag}g{index}"
        self.ip, self.ip6 = f"172.30.{index}.2", f"fd30:{index}::2"
        self.pool = f"10.9.{index + 1}"
        self.tunnel_ip = f"{self.pool}.1"
        self.vpn_port, self.api_port = VPN_PORT, API_PORT
        self.relay_port = RELAY_PORT if relay else 0
        self.engine = engine
        self.wg_name = f"{lab.tag}w{index}"  # the wg tool's name of the interface
        self.dir = lab.dir / f"g{index}"
        self.dir.mkdir()
        self.log = self.dir / "gateway.log"
        self.procs = []
        self.api = None
        self.blocked = None
        try:
            self._link()
            self.ifname = self._engine(wgdriver, version)
            sh(f"ip -n {self.ns} addr add {self.tunnel_ip}/24 dev {self.ifname} && "
               f"ip -n {self.ns} link set {self.ifname} up")
            if relay:
                self.procs.append(self.popen([str(relay), "--listen", f"{self.ip}:{RELAY_PORT}",
                                              "--target", f"127.0.0.1:{VPN_PORT}"], stdout=subprocess.DEVNULL))
            self._api(cert_dir, api_args)
        except BaseException:
            self.close()
            raise

    def exec_args(self, args):
        return ["ip", "netns", "exec", self.ns, *args]

    def popen(self, args, **kw):
        return subprocess.Popen(self.exec_args(args), **kw)

    def sh(self, cmd, check=True):
        """A shell line inside the gateway namespace."""
        return sh(f"ip netns exec {self.ns} sh -c {shlex_quote(cmd)}", check=check)

    def _link(self):
        t, i, r = self.lab.tag, self.index, self.lab.router
        sh(f"ip netns add {self.ns} && "
           f"ip link add {t}r{i} netns {r} type veth peer name {t}g{i} netns {self.ns} && "
           f"ip -n {r} addr add 172.30.{i}.1/24 dev {t}r{i} && ip -n {r} addr add fd30:{i}::1/64 dev {t}r{i} nodad && "
           f"ip -n {self.ns} addr add {self.ip}/24 dev {t}g{i} && ip -n {self.ns} addr add {self.ip6}/64 dev {t}g{i} nodad && "
           f"ip -n {r} link set {t}r{i} up && ip -n {self.ns} link set {t}g{i} up && ip -n {self.ns} link set lo up && "
           f"ip -n {self.ns} route add default via 172.30.{i}.1 && ip -n {self.ns} -6 route add default via fd30:{i}::1")

    def _engine(self, wgdriver, version):
        key = self.dir / "gw.key"
        key.write_text(sh("wg genkey").stdout)
        key.chmod(0o600)
        if self.engine == "wireguard-go":
            self.procs.append(self.popen(["wireguard-go", self.wg_name],
                                         env=dict(os.environ, WG_PROCESS_FOREGROUND="1"),
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            if not wait_for(lambda: self.sh(f"wg show {self.wg_name}", check=False).returncode == 0):
                raise RuntimeError("wireguard-go did not come up")
            self.sh(f"wg set {self.wg_name} private-key {key} listen-port {VPN_PORT}")
            return self.wg_name
        if self.engine != "own":
            raise ValueError(f"engine {self.engine!r}: wireguard-go or own")
        if not wgdriver:
            raise ValueError("engine own needs the wgdriver binary")
        private = subprocess.run(["base64", "-d"], input=key.read_bytes(), capture_output=True, check=True).stdout
        conf = self.dir / "wgdriver.conf"
        conf.write_text(f"set=1\nprivate_key={private.hex()}\nlisten_port={ENGINE_PORT}\n")
        out = self.driver_out = self.dir / "wgdriver.out"
        with open(out, "w") as sink:  # the child keeps its own copy of the descriptor
            self.procs.append(self.popen([str(wgdriver), "--config", str(conf), "--version", version,
                                          "--uapi", self.wg_name],
                                         stdout=sink, stderr=subprocess.STDOUT))
        line = wait_for(lambda: next((l for l in out.read_text().splitlines() if l.startswith("TUN ")), None))
        if not line:
            raise RuntimeError("wgdriver did not come up: " + out.read_text()[-500:])
        # Roaming is off in this engine: clients reach it through one fixed address.
        pin = self.popen(["/usr/bin/python3", str(HERE / "udp_pin.py"), "--listen", str(VPN_PORT),
                          "--target", f"127.0.0.1:{ENGINE_PORT}", "--via", PIN_VIA],
                         stdout=subprocess.PIPE, text=True)
        self.procs.append(pin)
        if pin.stdout.readline().strip() != "ready":
            raise RuntimeError("udp_pin.py did not start")
        pin.stdout.close()
        return line[4:]

    def _api(self, cert_dir, api_args):
        args = ["/usr/bin/python3", str(GATEWAY_API), "--dir", str(cert_dir), "--bind", self.ip,
                "--port", str(API_PORT), "--wg", self.wg_name, "--pool", self.pool, "--log", str(self.log),
                "--key-file", str(self.dir / "gw.key"), *api_args]
        if self.engine == "own":
            args += ["--peer-endpoint", PIN_VIA]
        self.api = self.popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        ready = json.loads(self.api.stdout.readline() or "{}")
        if not ready.get("ready"):
            raise RuntimeError("gateway API did not start")
        self.public_key = ready["public_key"]

    def item(self, id, **fields):
        """The gateway as an entry of /api/vpn/list (fields override)."""
        entry = {"id": id, "name": f"gw{self.index}", "display_name": f"Gateway {self.index}", "ip": self.ip,
                 "vpn_port": self.relay_port or self.vpn_port, "api_port": self.api_port, "mode": 0, "timeout": 2}
        entry.update(fields)
        return entry

    def command(self, op, **fields):
        """One command of the gateway API's control protocol."""
        self.api.stdin.write(json.dumps(dict(fields, op=op)) + "\n")
        self.api.stdin.flush()
        answer = json.loads(self.api.stdout.readline())
        if not answer.get("ok"):
            raise RuntimeError(f"gateway API refused {op}: {answer.get('error')}")
        return answer

    def reply(self, path, append=False, **reply):
        """Scripts the next replies of `path` (see mgmt_server.py "reply")."""
        self.command("reply", path=path, append=append, **reply)

    def reset(self):
        """Forgets scripted replies, the requests and the --log file."""
        self.command("clear")
        self.log.write_text("")

    def requests(self, path=None):
        """JSON bodies of the requests the API received (scripted replies
        included), in order; of `path` only when given."""
        out = []
        for rec in self.command("records")["records"]:
            if path is None or rec["path"] == path:
                body = base64.b64decode(rec["body"])
                out.append(json.loads(body) if body.strip() else {})
        return out

    def reports(self, kind):
        return [b for b in self.requests("/vpn/report") if b.get("type") == kind]

    def block(self, udp_only=False):
        """Drops traffic to the gateway at the router: all of it, or only
        UDP (the tunnel) so that the API still answers."""
        self.unblock()
        r, rule = self.lab.router, f"to {self.ip} ipproto udp blackhole"
        if udp_only:
            sh(f"ip -n {r} rule add {rule}")
            self.blocked = rule
        else:
            sh(f"ip -n {r} route add blackhole {self.ip}/32")
            self.blocked = "route"

    def unblock(self):
        r = self.lab.router
        if self.blocked == "route":
            sh(f"ip -n {r} route del blackhole {self.ip}/32")
        elif self.blocked:
            sh(f"ip -n {r} rule del {self.blocked}")
        self.blocked = None

    def close(self):
        if self.api is not None:
            stop(self.api)
            self.api.stdin.close()
            self.api.stdout.close()
        for p in reversed(self.procs):
            stop(p)


class Chain:
    """Three routers in a row behind the lab's router and a server namespace
    at the end, for traces and the network diagnosis:

        router {tag}r -- {tag}k1 -- {tag}k2 -- {tag}k3 -- server {tag}s
        link i (1 to 4): 172.31.i.0/24 and fd31:i::/64, left end .1/::1,
        right end .2/::2; the server is 172.31.4.2, fd31:4::2

    The client's hops to the server: 192.168.78.2, 172.31.1.2, 172.31.2.2,
    172.31.3.2, 172.31.4.2 (fd78::2, fd31:1::2 ... for IPv6). No ICMP rate
    limit anywhere on the way, so many traces at once all get their answers.
    The server runs lab_web.py (HTTP on port 80, its requests in web_log)
    and dnsmasq on 172.31.4.2:53 for lab.test: web.lab.test (both
    families), v6.lab.test (IPv6 only), slow.lab.test (forwarded to a server
    that never answers); other lab.test names do not exist. Processes started
    with lab.client_args([...]) resolve through it (ip netns exec mounts
    /etc/netns/{client}/resolv.conf). hops[i] is the namespace of hop i+1.

        chain.drop_time_exceeded(2) / chain.allow_time_exceeded(2)
        chain.unreachable("172.31.9.0/24", at=2)   # hop 2 answers destination unreachable
    """
    SERVER, SERVER6 = "172.31.4.2", "fd31:4::2"

    def __init__(self, lab):
        self.lab = lab
        t = lab.tag
        self.routers = [lab.router] + [f"{t}k{i}" for i in (1, 2, 3)]
        self.server = f"{t}s"
        self.hops = self.routers + [self.server]
        self.hop_ips = [ROUTER_IPS[0]] + [f"172.31.{i}.2" for i in (1, 2, 3, 4)]
        self.hop_ips6 = [ROUTER_IPS6[0]] + [f"fd31:{i}::2" for i in (1, 2, 3, 4)]
        self.procs = []
        self.web_log = lab.dir / "web.log"
        self.resolv_dir = pathlib.Path(f"/etc/netns/{lab.client}")
        try:
            self._make()
        except BaseException:
            self.close()  # the namespaces go with the lab's
            raise

    def _make(self):
        lab, t = self.lab, self.lab.tag
        for ns in self.hops[1:]:
            sh(f"ip netns add {ns}")
            lab.namespaces.append(ns)
        for i in (1, 2, 3, 4):
            left, right = self.hops[i - 1], self.hops[i]
            sh(f"ip link add {t}L{i} netns {left} type veth peer name {t}R{i} netns {right} && "
               f"ip -n {left} addr add 172.31.{i}.1/24 dev {t}L{i} && ip -n {left} addr add fd31:{i}::1/64 dev {t}L{i} nodad && "
               f"ip -n {right} addr add 172.31.{i}.2/24 dev {t}R{i} && ip -n {right} addr add fd31:{i}::2/64 dev {t}R{i} nodad && "
               f"ip -n {left} link set {t}L{i} up && ip -n {right} link set {t}R{i} up && ip -n {right} link set lo up")
        for i, ns in enumerate(self.hops):
            # Towards the server: every link beyond this hop; back: the link before it.
            for j in range(i + 2, 5):
                sh(f"ip -n {ns} route add 172.31.{j}.0/24 via 172.31.{i + 1}.2 && "
                   f"ip -n {ns} -6 route add fd31:{j}::/64 via fd31:{i + 1}::2")
            if i > 0:
                sh(f"ip -n {ns} route add default via 172.31.{i}.1 && ip -n {ns} -6 route add default via fd31:{i}::1")
            sysctls = ("net.ipv4.icmp_ratelimit=0 net.ipv6.icmp.ratelimit=0 "
                       "net.ipv4.icmp_msgs_per_sec=1000000 net.ipv4.icmp_msgs_burst=1000000")
            if ns != self.server:
                sysctls += " net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1"
            sh(f"ip netns exec {ns} sysctl -qw {sysctls}")
        self.resolv_dir.mkdir(parents=True, exist_ok=True)
        (self.resolv_dir / "resolv.conf").write_text(f"nameserver {self.SERVER}\noptions timeout:5 attempts:1\n")
        web = subprocess.Popen(["ip", "netns", "exec", self.server, "/usr/bin/python3", str(HERE / "lab_web.py"),
                                "--log", str(self.web_log), "--silent-dns", f"{self.SERVER}:5353"],
                               stdout=subprocess.PIPE, text=True)
        self.procs.append(web)
        if web.stdout.readline().strip() != "ready":
            raise RuntimeError("lab_web.py did not start")
        web.stdout.close()
        self.procs.append(subprocess.Popen(
            ["ip", "netns", "exec", self.server, "dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null",
             "--no-resolv", "--no-hosts", "--bind-interfaces", f"--listen-address={self.SERVER}", "--port=53",
             "--user=root", f"--pid-file={self.lab.dir}/dnsmasq-chain.pid", "--local=/lab.test/",
             f"--host-record=web.lab.test,{self.SERVER},{self.SERVER6}", f"--host-record=v6.lab.test,{self.SERVER6}",
             f"--server=/slow.lab.test/{self.SERVER}#5353"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        # Neighbours resolved and dnsmasq up before any test counts on either.
        if not wait_for(lambda: lab.client_sh(f"ping -c1 -W1 {self.SERVER} && ping -6 -c1 -W1 {self.SERVER6}",
                                              check=False).returncode == 0, 15):
            raise RuntimeError("the chain's server is not reachable")
        ok = wait_for(lambda: sh(f"ip netns exec {lab.client} getent ahosts web.lab.test", check=False).returncode == 0, 15)
        if not ok:
            raise RuntimeError("dnsmasq of the chain did not answer")
        # The router has two addresses on the client's link; its answers come
        # from the one the kernel picks.
        for fam, ips, client_ip in (("-4", self.hop_ips, CLIENT_IP), ("-6", self.hop_ips6, CLIENT_IP6)):
            words = sh(f"ip -n {lab.router} {fam} route get {client_ip}").stdout.split()
            if "src" in words:
                ips[0] = words[words.index("src") + 1]

    def requests(self):
        """The web server's requests so far: dicts of method, path, cookie, body."""
        if not self.web_log.exists():
            return []
        return [json.loads(l) for l in self.web_log.read_text().splitlines() if l.strip()]

    def drop_time_exceeded(self, hop):
        """Hop `hop` (1-based) sends no time-exceeded answers (an nft table of its own)."""
        ns = self.hops[hop - 1]
        sh(f"ip netns exec {ns} nft -f - <<'EOF'\n"
           "table inet qvlabdrop {\n chain out {\n  type filter hook output priority 0; policy accept;\n"
           "  icmp type time-exceeded drop\n  icmpv6 type time-exceeded drop\n }\n}\nEOF")

    def allow_time_exceeded(self, hop):
        sh(f"ip netns exec {self.hops[hop - 1]} nft delete table inet qvlabdrop", check=False)

    def unreachable(self, prefix, at):
        """Hop `at` (a router) answers "destination unreachable" for
        `prefix`, and the hops before it route the prefix towards it. The
        answer comes from an nft reject rule: the kernel's own unreachable
        route answers at most one probe a second (a limit that is not the
        namespace's to change)."""
        v6 = ":" in prefix
        fam = "-6 " if v6 else ""
        for i in range(at):
            nxt = self.hop_ips6[i + 1] if v6 else self.hop_ips[i + 1]
            sh(f"ip -n {self.hops[i]} {fam}route replace {prefix} via {nxt}")
        match = f"ip6 daddr {prefix} reject with icmpv6 type addr-unreachable" if v6 else \
            f"ip daddr {prefix} reject with icmp type host-unreachable"
        sh(f"ip netns exec {self.hops[at - 1]} nft -f - <<'EOF'\n"
           f"table inet qvlabunreach {{\n chain reject_to {{\n  type filter hook forward priority 0; policy accept;\n"
           f"  {match}\n }}\n}}\nEOF")

    def close(self):
        for p in reversed(self.procs):
            stop(p)
        self.procs = []
        shutil.rmtree(self.resolv_dir, ignore_errors=True)


def shlex_quote(s):
    return "'" + s.replace("'", "'\"'\"'") + "'"


class Lab:
    """The client and router namespaces and the gateways added to them."""

    def __init__(self, prefix="vl"):
        self.tag = f"{prefix}{os.getpid() % 100000}"
        self.client, self.router = f"{self.tag}c", f"{self.tag}r"
        self.client_ip, self.client_ip6 = CLIENT_IP, CLIENT_IP6
        self.router_ips, self.router_ips6 = ROUTER_IPS, ROUTER_IPS6
        self.router_ip = ROUTER_IPS[0]
        self.gateways = []
        self.chain = None
        self.namespaces = []
        self.tmp = tempfile.TemporaryDirectory(prefix=f"qv-{self.tag}-")
        self.dir = pathlib.Path(self.tmp.name)
        try:
            self._make()
        except BaseException:
            self.close()
            raise

    def _make(self):
        t, c, r = self.tag, self.client, self.router
        for ns in (c, r):
            sh(f"ip netns add {ns}")
            self.namespaces.append(ns)
        sh(f"ip link add {t}c0 netns {c} type veth peer name {t}r0 netns {r} && "
           f"ip -n {c} addr add {CLIENT_IP}/24 dev {t}c0 && ip -n {c} addr add {CLIENT_IP6}/64 dev {t}c0 nodad && "
           f"ip -n {r} addr add {ROUTER_IPS[0]}/24 dev {t}r0 && ip -n {r} addr add {ROUTER_IPS[1]}/24 dev {t}r0 && "
           f"ip -n {r} addr add {ROUTER_IPS6[0]}/64 dev {t}r0 nodad && ip -n {r} addr add {ROUTER_IPS6[1]}/64 dev {t}r0 nodad && "
           f"ip -n {c} link set {t}c0 up && ip -n {r} link set {t}r0 up && "
           f"ip -n {c} link set lo up && ip -n {r} link set lo up && "
           f"ip -n {c} route add default via {ROUTER_IPS[0]} && ip -n {c} -6 route add default via {ROUTER_IPS6[0]} && "
           f"ip netns exec {r} sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1")

    def add_gateway(self, cert_dir, engine="wireguard-go", wgdriver=None, version="v1", relay=None, api_args=()):
        """Gateway number len(gateways)+1. engine: "wireguard-go" or "own"
        (wgdriver: its binary; version: "v1" or "v2"); relay: the wgrelay
        binary to run on RELAY_PORT (then item() names the relay's port);
        api_args: more gateway_api.py options (--psk, --setting, --script...)."""
        index = len(self.gateways) + 1
        self.namespaces.append(f"{self.tag}g{index}")
        gw = Gateway(self, index, cert_dir, engine, wgdriver, version, relay, list(api_args))
        self.gateways.append(gw)
        return gw

    def add_chain(self):
        """The chain of three routers and the server namespace (see Chain)."""
        if self.chain is None:
            self.chain = Chain(self)
        return self.chain

    def client_args(self, args):
        """A command that runs in the client namespace with the chain's resolver."""
        return ["ip", "netns", "exec", self.client, *args]

    def enter_client(self):
        """Moves this process into the client namespace (for good: its
        later children and sockets live there)."""
        libc = ctypes.CDLL(None, use_errno=True)
        fd = os.open(f"/var/run/netns/{self.client}", os.O_RDONLY)
        try:
            if libc.setns(fd, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns")
        finally:
            os.close(fd)

    def client_sh(self, cmd, check=True):
        """A shell line in the client namespace (whichever namespace this process is in)."""
        return sh(f"ip netns exec {self.client} sh -c {shlex_quote(cmd)}", check=check)

    def set_default(self, router_ip):
        """Switches the client's IPv4 default route to another next hop of
        the router (router_ips), or removes it with None."""
        if router_ip is None:
            sh(f"ip -n {self.client} route del default", check=False)
        else:
            sh(f"ip -n {self.client} route replace default via {router_ip}")

    def close(self):
        for gw in self.gateways:
            gw.close()
        self.gateways = []
        if self.chain is not None:
            self.chain.close()
            self.chain = None
        for ns in reversed(self.namespaces):
            sh(f"ip netns del {ns}", check=False)
        self.namespaces = []
        if self.tmp is not None:
            self.tmp.cleanup()
            self.tmp = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Service(service_harness.Service):
    """quorvane-service in a temporary system root (tools/rpcclient's
    harness), with the macOS network stand-ins (tools/macnet) beside the
    fakes under its tool root and an empty resolver file, started in the
    current network namespace.

        svc.store (the scutil store), svc.dns_keys()
    """

    def __init__(self, binary, source, netns=None):
        super().__init__(binary, source, prefix="qv-vpn-svc-", tools=("fakemac", "macnet"))
        # Started through `ip netns exec <netns>` when given: that namespace's
        # resolv.conf (/etc/netns/<netns>/) is the service's (Chain sets one).
        self.netns = netns
        self.store = self.tools / ".scutil/store.json"
        (self.root / "resolv.conf").write_text("")
        self.env["QUORVANE_RESOLV_CONF"] = str(self.root / "resolv.conf")

    def command(self):
        args = super().command()
        return ["ip", "netns", "exec", self.netns, *args] if self.netns else args

    def stream(self, method, body=None, timeout=120):
        """Every reply of a server-streaming method as dicts, with
        {"error": "STATUS: details"} last when it did not end well."""
        replies, status = super().stream(method, body, timeout)
        return replies + ([{"error": status}] if status else [])

    def dns_keys(self):
        """The scutil store's keys (empty when there is no store)."""
        if not self.store.exists():
            return []
        return sorted(json.loads(self.store.read_text() or "{}"))


class LabCase(service_harness.ServiceCase):
    """Mixin for a unittest class whose cases share one lab (`cls.lab`), one
    management stand-in (`cls.mgmt`) and one service (`cls.svc`), entered in
    the client namespace. The class sets `tag` and `service_env` and adds its
    gateways and list in `add_gateways`; the test's main sets
    `LabCase.binary` and `LabCase.source` once. A failed set-up stops what
    it started (the harness's ServiceCase), the lab last.

        class Cases(vpn_lab.LabCase, unittest.TestCase):
            tag = "vx"
            @classmethod
            def add_gateways(cls): cls.gw = cls.lab.add_gateway(cls.mgmt.dir)
    """
    binary = source = None
    tag = "vl"
    service_env = None
    closing = ("svc", "mgmt", "lab")

    @classmethod
    def add_gateways(cls):
        pass

    @classmethod
    def set_up(cls):
        sys.path.insert(0, str(HERE.parent / "mgmtserver"))
        from stand_in import StandIn
        cls.lab = Lab(cls.tag)
        cls.lab.enter_client()
        cls.mgmt = StandIn()
        cls.add_gateways()
        cls.svc = Service(cls.binary, cls.source)
        cls.svc.start(cls.service_env)
        cls.svc.enroll(cls.mgmt)  # stores the VPN domain the gateways' certificate carries
