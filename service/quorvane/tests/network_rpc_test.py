#!/usr/bin/python3
"""The device, network and DNS methods of quorvane-service through the
project's gRPC client (tools/rpcclient), in a client network namespace of
the test's own (tools/gateway/vpn_lab.py makes it; the test moves into it),
with the stand-in management server and dnsmasq running there too. Run by
ctest with the binary and the source root; needs root and dnsmasq.
"""
import base64
import json
import os
import pathlib
import socket
import subprocess
import sys
import time
import unittest

TOP = pathlib.Path(__file__).resolve().parents[3]
sys.path.insert(0, str(TOP / "tools/gateway"))
sys.path.insert(0, str(TOP / "tools/mgmtserver"))
import vpn_lab  # noqa: E402
import service_harness  # noqa: E402  (on the path through vpn_lab)
from vpn_lab import sh, wait_for  # noqa: E402

DNSMASQ = "/usr/sbin/dnsmasq"
SERVERS = ("10.53.0.1", "10.53.0.2", "10.53.0.3")  # answers, silent, answers only site-a


def unavailable():
    if os.geteuid() != 0:
        return "needs root"
    if not os.access(DNSMASQ, os.X_OK):
        return "needs dnsmasq"
    return None


@unittest.skipIf(unavailable(), unavailable())
class NetworkMethods(service_harness.ServiceCase, unittest.TestCase):
    binary = source = None
    closing = ("svc", "mgmt", "lab")

    @classmethod
    def set_up(cls):
        from stand_in import StandIn
        cls.lab = vpn_lab.Lab("nr")
        cls.procs, cls.socks = [], []
        cls.lab.enter_client()
        cls.itf = f"{cls.lab.tag}c0"
        cls.mgmt = StandIn()
        cls.svc = vpn_lab.Service(cls.binary, cls.source)
        cls.svc.start()
        cls.svc.enroll(cls.mgmt)
        cls.dns_servers()

    @classmethod
    def tear_down(cls):
        for p in getattr(cls, "procs", []):
            vpn_lab.stop(p)
        for s in getattr(cls, "socks", []):
            s.close()

    @classmethod
    def dns_servers(cls):
        for ip in SERVERS:
            sh(f"ip addr add {ip}/32 dev lo")
        for ip, names in ((SERVERS[0], ("site-a", "site-b")), (SERVERS[2], ("site-a",))):
            cls.procs.append(subprocess.Popen(
                [DNSMASQ, "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                 "--bind-interfaces", f"--listen-address={ip}", "--port=53", "--user=root",
                 f"--pid-file={cls.lab.dir}/dnsmasq-{ip}.pid"] +
                [f"--address=/{n}.test/10.9.9.{i + 1}" for i, n in enumerate(names)],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        silent.bind((SERVERS[1], 53))
        cls.socks.append(silent)
        for ip in (SERVERS[0], SERVERS[2]):
            ok = wait_for(lambda: sh(f"dig +short +tries=1 +time=1 @{ip} site-a.test", check=False).stdout.strip(), 20)
            assert ok, f"dnsmasq on {ip} did not answer"

    def link(self):
        """The namespace's link as ip shows it (sysfs shows the host's)."""
        return json.loads(sh(f"ip -j link show dev {self.itf}").stdout)[0]

    def call(self, method, body=None):
        return self.svc.call(method, body)

    def scutil(self, script):
        subprocess.run([str(self.svc.tools / "usr/sbin/scutil")], input=script, text=True, check=True,
                       stdout=subprocess.DEVNULL, env=dict(os.environ, QUORVANE_TOOL_ROOT=str(self.svc.tools)))

    def store(self):
        return json.loads(self.svc.store.read_text() or "{}")

    def primary_service(self):
        """One Ethernet service over the namespace's link, primary, with a DNS protocol."""
        self.scutil(f"""d.init
d.add UserDefinedName Ethernet
set Setup:/Network/Service/S1
d.init
d.add DeviceName {self.itf}
d.add UserDefinedName Ethernet
set Setup:/Network/Service/S1/Interface
d.init
d.add ConfigMethod Manual
d.add Router {vpn_lab.ROUTER_IPS[0]}
set Setup:/Network/Service/S1/IPv4
d.init
set Setup:/Network/Service/S1/DNS
d.init
d.add ServiceOrder * S1
set Setup:/Network/Global/IPv4
d.init
d.add PrimaryService S1
set State:/Network/Global/IPv4
""")

    def test_setup_info_carries_the_default_interface_mac_and_report_the_device_keys(self):
        mac = self.link()["address"]
        reply = self.call("getSetupInfo")
        self.assertEqual(reply["code"], 0, reply)
        self.assertEqual(reply["data"]["sys"]["mac"], mac)
        reports = self.mgmt.wait_records("/api/device/report")
        self.assertTrue(reports, "a device report")
        items = {i["key"]: i["value"] for i in json.loads(base64.b64decode(reports[-1]["body"]))["items"]}
        for key in ("memory_total", "memory_available", "disk_total", "disk_available", "cpu_model", "gpu_model",
                    "nic_type", "mac_addrs", "login_user", "is_vm", "serial_number"):
            self.assertIn(key, items)
        self.assertIn(mac, items["mac_addrs"])
        self.assertEqual(items["gpu_model"], "Intel UHD Graphics 630")
        self.assertNotIn("ssid", items)

    def test_device_info_lists_interfaces_routes_and_the_vpn(self):
        self.primary_service()
        reply = self.call("getDeviceInfo")
        self.assertEqual(reply["code"], 0, reply)
        data = reply["data"]
        self.assertEqual(data["osVersion"], "macOS 12.6.1 (21G217)")
        self.assertEqual(data["vpn"]["serverName"], "AUTO")
        self.assertIn({"destination": "default", "netmask": "0.0.0.0", "gateway": vpn_lab.ROUTER_IPS[0],
                       "interface": self.itf}, data["routes"])
        self.assertIn({"destination": "192.168.78.0", "netmask": "255.255.255.0", "gateway": "link#%d" %
                       self.link()["ifindex"], "interface": self.itf},
                      data["routes"])
        v6 = [r for r in data["routes"] if r["destination"] == "default" and r["netmask"] == "0"]
        self.assertEqual(v6[0]["gateway"], vpn_lab.ROUTER_IPS6[0])
        (itf,) = [i for i in data["interfaces"] if i["name"] == "Ethernet"]
        self.assertEqual(itf["status"], 0)
        self.assertEqual(itf["type"], 1)
        self.assertEqual(itf["ipv4"], [vpn_lab.CLIENT_IP])
        self.assertIn(vpn_lab.CLIENT_IP6, itf["ipv6"])
        self.assertEqual(itf["gateway"], vpn_lab.ROUTER_IPS[0])
        self.assertFalse(itf["dhcp"])

    def test_network_info_takes_the_first_address_and_server_without_zone(self):
        resolv = self.svc.root / "resolv.conf"
        resolv.write_text("nameserver fe80::53%eth9\n")
        reply = self.call("getNetworkInfo")
        self.assertEqual(reply["code"], 0, reply)
        self.assertEqual(reply["data"], {"status": 1, "ip": vpn_lab.CLIENT_IP, "dns": "fe80::53"})
        resolv.write_text("nameserver fe80::53%eth9\nnameserver 10.0.0.53\n")
        self.assertEqual(self.call("getNetworkInfo")["data"]["dns"], "10.0.0.53")
        resolv.write_text("")
        sh("ip route del default && ip -6 route del default")
        try:
            self.assertEqual(self.call("getNetworkInfo")["data"], {"status": 0, "ip": "", "dns": ""})
        finally:
            sh(f"ip route add default via {vpn_lab.ROUTER_IPS[0]} && ip -6 route add default via {vpn_lab.ROUTER_IPS6[0]}")

    def test_set_dns_codes(self):
        self.primary_service()
        key = "Setup:/Network/Service/S1/DNS"
        self.assertEqual(self.call("setDNS", {"type": 1, "ip": "1.1.1.1"})["code"], 0)
        self.assertEqual(self.store()[key], {"ServerAddresses": ["1.1.1.1"]})
        self.assertEqual(self.call("setDNS", {"type": 1, "ip": "2606:4700::1111"})["code"], 0)
        self.assertEqual(self.store()[key], {"ServerAddresses": ["2606:4700::1111"]})
        for ip in ("", "1.1.1", "1.1.1.1; reboot", "example.com"):
            reply = self.call("setDNS", {"type": 1, "ip": ip})
            self.assertEqual((reply["code"], reply["message"]), (-2001, "Invalid DNS server address."), ip)
        reply = self.call("setDNS", {"type": 2, "ip": "1.1.1.1"})
        self.assertEqual((reply["code"], reply["message"]), (-2001, "Invalid request"))
        self.assertEqual(self.store()[key], {"ServerAddresses": ["2606:4700::1111"]})
        self.assertEqual(self.call("setDNS", {"type": 0})["code"], 0)
        self.assertEqual(self.store()[key], {})

    def test_dns_recommend_measures_every_server(self):
        config = {"type": ["preferred"],
                  "dns": [{"name": "one", "addr": SERVERS[0]}, {"name": "silent", "addr": SERVERS[1]},
                          {"name": "half", "addr": SERVERS[2]}],
                  "websites": [{"name": "A", "url": "https://site-a.test:8443/path"},
                               {"name": "B", "url": "site-b.test"}]}
        self.mgmt.reply("/api/v1/it/dns/detail", json={"code": 0, "data": config})
        reply = self.call("getDNSRecommend")
        self.assertEqual(reply["code"], 0, reply)
        data = reply["data"]
        self.assertTrue(data["enable"])
        items = {i["name"]: i for i in data["items"]}
        self.assertEqual([i["name"] for i in data["items"]], ["one", "silent", "half"])
        one = items["one"]
        self.assertEqual(one["ip"], SERVERS[0])
        delays = [w["delay"] for w in one["websites"]]
        self.assertEqual([w["name"] for w in one["websites"]], ["A", "B"])
        self.assertTrue(all(0 <= d < 2000 for d in delays), one)
        self.assertEqual(one["delay"], sum(delays) // len(delays))
        self.assertEqual(items["silent"]["delay"], -1)
        self.assertEqual([w["delay"] for w in items["silent"]["websites"]], [-1, -1])
        half = items["half"]
        self.assertEqual(half["delay"], -1)
        self.assertTrue(0 <= half["websites"][0]["delay"] < 2000, half)
        self.assertEqual(half["websites"][1]["delay"], -1)

        config["type"] = ["manual"]
        self.mgmt.reply("/api/v1/it/dns/detail", json={"code": 0, "data": config})
        reply = self.call("getDNSRecommend")
        self.assertEqual(reply["code"], 0, reply)
        self.assertFalse(reply["data"].get("enable", False))
        self.assertEqual(reply["data"].get("items", []), [])

        self.mgmt.reply("/api/v1/it/dns/detail", json={"code": 4001, "message": "no dns config"})
        reply = self.call("getDNSRecommend")
        self.assertIn("error", reply)
        self.assertIn("no dns config", reply["error"])

    def test_runtime_stream_sends_samples_and_ends_when_the_client_leaves(self):
        s = self.svc.session()
        m = s.service().methods_by_name["getDeviceRuntimeStats"]
        call = s.channel.unary_stream(f"/{m.containing_service.full_name}/{m.name}",
                                      request_serializer=lambda r: r.SerializeToString(),
                                      response_deserializer=vpn_lab.rpc_message(s, m.output_type).FromString)
        stream = call(vpn_lab.rpc_message(s, m.input_type)(), metadata=s.metadata, timeout=60)
        samples = [next(stream) for _ in range(2)]
        for sample in samples:
            self.assertTrue(0 <= sample.cpuPercent <= 100, sample)
            self.assertTrue(0 < sample.memPercent <= 100, sample)
        stream.cancel()
        log = self.svc.base / "logs/quorvane.log"
        self.assertTrue(wait_for(lambda: "Device runtime stream ended" in log.read_text(errors="replace"), 30),
                        self.svc.log_tail())


if __name__ == "__main__":
    NetworkMethods.binary = pathlib.Path(sys.argv.pop(1))
    NetworkMethods.source = pathlib.Path(sys.argv.pop(1))
    unittest.main(verbosity=2)
