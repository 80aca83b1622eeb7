#!/usr/bin/python3
"""wgdriver's options and input files: each bad one ends the driver with a
clear message before any tunnel is made (never an abort or a hang). Run by
ctest with the driver's path as the argument."""
import base64
import os
import pathlib
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

DRIVER = None


class Options(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="qv-wgdriver-")
        self.dir = pathlib.Path(self.tmp.name)
        self.config = self.dir / "wg.conf"
        self.config.write_text("set=1\n")

    def tearDown(self):
        self.tmp.cleanup()

    def run_driver(self, *args):
        # A driver that hangs is killed by the timeout and fails the test.
        return subprocess.run([DRIVER, *args], capture_output=True, text=True, timeout=20)

    def assert_refused(self, args, status, message):
        r = self.run_driver(*args)
        self.assertEqual(r.returncode, status, r.stderr)
        self.assertEqual(r.stderr, f"wgdriver: {message}\n")
        self.assertEqual(r.stdout, "")

    def test_bad_numbers(self):
        cases = [("--mtu", "0", 68, 65535), ("--mtu", "-1", 68, 65535), ("--mtu", "65536", 68, 65535),
                 ("--mtu", "1420x", 68, 65535), ("--mode", "3", 0, 2), ("--level", "", 0, 3),
                 ("--workers", "-2", 0, 1024)]
        for flag, value, lo, hi in cases:
            with self.subTest(flag=flag, value=value):
                self.assert_refused(["--config", str(self.config), flag, value], 2,
                                    f'{flag} must be a number from {lo} to {hi}, not "{value}"')

    def test_folder_as_config(self):
        self.assert_refused(["--config", str(self.dir)], 1, f"--config {self.dir}: is a directory")

    def test_missing_config(self):
        self.assert_refused(["--config", str(self.dir / "none")], 1,
                            f"--config {self.dir / 'none'}: No such file or directory")

    def test_fifo_as_dns_map(self):
        fifo = self.dir / "map"
        os.mkfifo(fifo)
        self.assert_refused(["--config", str(self.config), "--dns-map", str(fifo)], 1,
                            f"--dns-map {fifo}: not a regular file")

    def test_bad_uapi_names(self):
        for name in ("", "../etc", "a/b", ".hidden", "x" * 16):
            with self.subTest(name=name):
                self.assert_refused(["--config", str(self.config), "--uapi", name], 2,
                                    f'--uapi must be 1 to 15 of [A-Za-z0-9_.-], not "{name}"')

    @unittest.skipIf(os.geteuid() != 0 or not shutil.which("wg"), "needs root and wg")
    def test_uapi_socket_takes_wg_set(self):
        tag = f"qvwd{os.getpid() % 100000}"
        subprocess.run(["ip", "netns", "add", tag], check=True)
        key = subprocess.run(["wg", "genkey"], capture_output=True, text=True, check=True).stdout.strip()
        self.config.write_text(f"set=1\nprivate_key={base64.b64decode(key).hex()}\n")
        proc = subprocess.Popen(["ip", "netns", "exec", tag, DRIVER, "--config", str(self.config), "--uapi", tag],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            self.assertTrue(proc.stdout.readline().startswith("TUN "))
            peer = subprocess.run(["wg", "genkey"], capture_output=True, text=True).stdout
            peer = subprocess.run(["wg", "pubkey"], input=peer, capture_output=True, text=True).stdout.strip()
            ok = subprocess.run(["wg", "set", tag, "peer", peer, "allowed-ips", "10.0.0.2/32"],
                                capture_output=True, text=True)
            self.assertEqual(ok.returncode, 0, ok.stderr)
            for text in ("set=1\nno_such_key=1\n\n", "get=1\n\n"):
                with socket.socket(socket.AF_UNIX) as s:
                    s.connect(f"/var/run/wireguard/{tag}.sock")
                    s.sendall(text.encode())
                    self.assertRegex(s.recv(100).decode(), r"^errno=[1-9][0-9]*\n\n$", text)
        finally:
            proc.terminate()
            proc.wait(timeout=10)
            proc.stdout.close()
            subprocess.run(["ip", "netns", "del", tag])
        self.assertFalse(pathlib.Path(f"/var/run/wireguard/{tag}.sock").exists())

    def test_over_long_config_line(self):
        self.config.write_text("set=1\nprivate_key=00\nendpoint=" + "x" * 65536 + "\npublic_key=00\n")
        self.assert_refused(["--config", str(self.config)], 1, "--config line 3 is longer than 65536 bytes")


if __name__ == "__main__":
    DRIVER = sys.argv.pop(1)
    unittest.main(verbosity=2)
