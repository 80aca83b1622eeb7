#!/usr/bin/python3
"""quorvane-shield as a process, driven by an independent client
(python3-grpcio): command line, pid-file lock, restart, parent watch, health,
reflection, the 16 methods through their states, message limits and the
peer check. Paths come from the environment: SHIELD_BIN, VDBSERVER_BIN,
SHIELD_TOOLS_DIR, SCRIVEL_FIXTURES_DIR."""
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import grpc

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import shield_client  # noqa: E402

BIN = os.environ.get("SHIELD_BIN", "")
VDBSERVER = os.environ.get("VDBSERVER_BIN", "")
TOOLS = os.environ.get("SHIELD_TOOLS_DIR", "")
FIXTURES = os.environ.get("SCRIVEL_FIXTURES_DIR", "")
SAMPLES = "/usr/share/clamav-testfiles"
EICAR = r"X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
AV_NOT_INITED = "anti-virus engine has not been inited"
EDLP_NOT_INITED = "edlp engine has not been inited"


def wait_for(predicate, seconds=10.0, step=0.05):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return False


class Sandbox:
    """A system root with the shield's settings, and its run folder."""

    def __init__(self, settings=""):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="shield-e2e-"))
        self.root = self.dir / "sys"
        conf = self.root / "usr/local/quorvane/conf"
        conf.mkdir(parents=True)
        (conf / "shield.conf").write_text(settings)
        os.chmod(conf / "shield.conf", 0o600)
        self.run = self.dir / "run"
        self.run.mkdir(mode=0o700)
        self.pid = self.run / "shield.pid"
        self.sock = self.run / "data" / "shield.sock"
        self.log = self.run / "shield.log"
        self.procs = []

    def start(self, *extra, env_extra=None, wait=True, log=None):
        env = dict(os.environ, QUORVANE_ROOT=str(self.root), TZ="UTC0")
        env.update(env_extra or {})
        args = [BIN, "start", "--pidfile", str(self.pid), "--sock", str(self.sock),
                "--log-file", str(log or self.log), "--log-level", "debug"] + list(extra)
        p = subprocess.Popen(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.procs.append(p)
        if wait:
            assert wait_for(lambda: self.serving(), 15), "shield did not start: " + self.read_log()
        return p

    def serving(self):
        if not self.sock.exists():
            return False
        c = shield_client.ShieldClient(str(self.sock), timeout=2)
        try:
            return c.health() == "SERVING"
        except grpc.RpcError:
            return False
        finally:
            c.close()

    def read_log(self, path=None):
        try:
            return pathlib.Path(path or self.log).read_text(errors="replace")
        except OSError:
            return ""

    def wait_log(self, text, seconds=10):
        return wait_for(lambda: text in self.read_log(), seconds)

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            p.wait()
            p.stdout.close()
            p.stderr.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class CommandLineTest(unittest.TestCase):
    def run_shield(self, *args):
        return subprocess.run([BIN] + list(args), capture_output=True, text=True, timeout=30)

    def test_exits_and_texts(self):
        r = self.run_shield("version")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "2.0.10_5023975_2022-09-07\n", ""))
        r = self.run_shield()
        self.assertEqual(r.returncode, 0)
        self.assertTrue(r.stdout.startswith("AV/EDLP wrapper for quorvane-zv\nUsage: " + BIN), r.stdout)
        self.assertIn("start", r.stdout)
        r = self.run_shield("start", "--help")
        self.assertEqual(r.returncode, 0)
        self.assertIn("--subproc-mode", r.stdout)
        r = self.run_shield("version", "extra")
        self.assertEqual(r.returncode, 109)
        self.assertIn("The following argument was not expected: extra", r.stderr)

    def test_missing_socket_option_creates_nothing(self):
        with tempfile.TemporaryDirectory() as d:
            r = self.run_shield("start", "--pidfile", d + "/pid", "--log-file", d + "/log")
            self.assertEqual(r.returncode, 106)
            self.assertIn("--sock is required", r.stderr)
            self.assertIn("Run with --help for more information.", r.stderr)
            self.assertEqual(os.listdir(d), [])


class ProcessTest(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox("parent_check_period_sec = 1\n")

    def tearDown(self):
        self.box.close()

    def test_pid_file_lock_and_restart_after_kill(self):
        self.box.pid.write_text("99999999999\n")  # longer than any pid: must not leave digits behind
        first = self.box.start()
        self.assertEqual(self.box.pid.read_text(), "%d\n" % first.pid)
        self.assertEqual(os.stat(self.box.pid).st_mode & 0o777, 0o600)
        second_log = self.box.run / "second.log"
        second = self.box.start(wait=False, log=second_log)
        self.assertEqual(second.wait(30), 1)
        self.assertIn("could not lock PID file %s" % self.box.pid, self.box.read_log(second_log))
        self.assertTrue(self.box.serving())
        self.assertEqual(os.stat(self.box.sock).st_mode & 0o777, 0o600)
        self.assertEqual(os.stat(self.box.sock.parent).st_mode & 0o777, 0o700)
        first.kill()
        first.wait()
        third = self.box.start()  # binds again over the stale socket
        self.assertEqual(self.box.pid.read_text(), "%d\n" % third.pid)
        self.assertEqual(os.stat(self.box.log).st_mode & 0o077 & ~0o040, 0)

    def test_subprocess_mode_takes_the_lock_only_from_an_orphan(self):
        # An instance whose parent is alive keeps its lock: a second one
        # started by the same parent is refused.
        first = self.box.start("--subproc-mode")
        second_log = self.box.run / "second.log"
        second = self.box.start("--subproc-mode", wait=False, log=second_log)
        self.assertEqual(second.wait(30), 1)
        self.assertIn("could not lock PID file %s" % self.box.pid, self.box.read_log(second_log))
        self.assertTrue(self.box.serving())
        first.kill()
        first.wait()
        # An instance whose parent is gone but that still runs (started
        # without the parent watch, as an earlier agent's could linger): its
        # lock is taken over and it is killed.
        env = dict(os.environ, QUORVANE_ROOT=str(self.box.root))
        starter = subprocess.run(
            ["/bin/sh", "-c", '"$0" start --pidfile "$1" --sock "$2" --log-file "$3" >/dev/null 2>&1 & echo $!',
             BIN, str(self.box.pid), str(self.box.sock), str(self.box.log)],
            env=env, stdout=subprocess.PIPE, text=True, check=True)
        orphan = int(starter.stdout)

        def orphan_gone():
            try:
                return pathlib.Path("/proc/%d/stat" % orphan).read_text().rsplit(") ", 1)[1].startswith("Z")
            except OSError:
                return True
        try:
            self.assertTrue(wait_for(lambda: self.box.pid.read_text() == "%d\n" % orphan and self.box.serving(), 15))
            taker = self.box.start("--subproc-mode", wait=False)
            self.assertTrue(wait_for(lambda: self.box.pid.read_text() == "%d\n" % taker.pid, 15), self.box.read_log())
            self.assertTrue(wait_for(self.box.serving, 15))
            self.assertTrue(wait_for(orphan_gone))
            # The log is flushed every few seconds.
            self.assertTrue(self.box.wait_log("left behind by an earlier agent: taking it over"), self.box.read_log())
        finally:
            if not orphan_gone():
                os.kill(orphan, signal.SIGKILL)

    def test_subprocess_mode_ends_with_its_parent(self):
        env = dict(os.environ, QUORVANE_ROOT=str(self.box.root))
        parent = subprocess.Popen(
            ["/bin/sh", "-c", '"$0" start --pidfile "$1" --sock "$2" --log-file "$3" --subproc-mode & echo $!; wait',
             BIN, str(self.box.pid), str(self.box.sock), str(self.box.log)],
            env=env, stdout=subprocess.PIPE, text=True)
        child = int(parent.stdout.readline())
        self.assertTrue(wait_for(self.box.serving, 15))
        parent.kill()
        parent.wait()
        parent.stdout.close()
        def ended():
            try:
                return pathlib.Path("/proc/%d/stat" % child).read_text().rsplit(") ", 1)[1].startswith("Z")
            except OSError:
                return True
        gone = wait_for(ended, 15)
        if not gone:
            os.kill(child, signal.SIGKILL)
        self.assertTrue(gone)
        self.assertIn("lose parent process", self.box.read_log())


class VdbServer:
    """The local virus-database server over a database made now."""

    def __init__(self):
        self.work = pathlib.Path(tempfile.mkdtemp(prefix="shield-vdb-"))
        self.keys, root = self.work / "keys", self.work / "root"
        self.dat = root / "av/lib/dat"
        self.cfg = root / "av/lib/cfg/latest.cfg"
        self.cfg.parent.mkdir(parents=True)
        subprocess.run([TOOLS + "/make_keys.sh", str(self.keys)], check=True)
        subprocess.run([TOOLS + "/make_testdb.sh", str(self.dat)], check=True)
        self.publish()
        self.pubkey = subprocess.run([VDBSERVER, "pubkey", "--key", str(self.keys / "sign.pem")], check=True,
                                     capture_output=True, text=True).stdout.strip()
        port_file = self.work / "port"
        self.proc = subprocess.Popen([VDBSERVER, "serve", "--root", str(root), "--cert",
                                      str(self.keys / "server.pem"), "--key", str(self.keys / "server.key"),
                                      "--port-file", str(port_file)], stdout=subprocess.DEVNULL)
        assert wait_for(port_file.exists, 10)
        self.url = "https://127.0.0.1:%s/" % port_file.read_text().strip()

    def publish(self, version="1"):
        with open(self.cfg, "w") as f:
            subprocess.run([VDBSERVER, "manifest", "--dat", str(self.dat), "--key", str(self.keys / "sign.pem"),
                            "--version", version], check=True, stdout=f)

    def settings(self, extra=""):
        return "vdb_public_key = %s\nvdb_ca_file = %s\n%s" % (self.pubkey, self.keys / "ca.pem", extra)

    def close(self):
        self.proc.terminate()
        self.proc.wait()
        shutil.rmtree(self.work, ignore_errors=True)


class UpdateTest(unittest.TestCase):
    def setUp(self):
        self.vdb = VdbServer()
        self.box = Sandbox(self.vdb.settings("vdb_update_period_sec = 1\n"))
        self.box.start()
        self.c = shield_client.ShieldClient(str(self.box.sock), timeout=60)
        self.eicar = self.box.dir / "eicar.com"
        self.eicar.write_text(EICAR)

    def tearDown(self):
        self.c.close()
        self.box.close()
        self.vdb.close()

    def init(self, url):
        self.assertTrue(self.c.call("InitAntiVirus", vdb_srv_address=url, vdb_install_dir=str(self.box.dir / "vdb"),
                                    quarantine_dir=str(self.box.dir / "q")).success)

    def verdict(self):
        r = list(self.c.stream("AntiVirusScanFiles", file_paths=[str(self.eicar)]))[0]
        return "clean" if r.is_clean else r.malware_infos[0].malware_name

    def test_missing_configuration_leaves_the_engine_off(self):
        self.init(self.vdb.url + "nowhere/")
        r = self.c.call("EnableAntiVirus")
        self.assertEqual((r.success, r.message), (False, "vdf database is not installed"))
        self.assertTrue(self.box.wait_log("failed to update anti-virus database, error: "
                                          "failed to download vdb configuration"))

    def test_signature_served_later_is_detected_without_restart(self):
        (self.vdb.dat / "eicar.ndb").unlink()
        self.vdb.publish("1")
        self.init(self.vdb.url)
        self.assertTrue(self.c.call("EnableAntiVirus").success)
        self.assertEqual(self.verdict(), "clean")
        subprocess.run([TOOLS + "/make_testdb.sh", str(self.vdb.dat)], check=True)
        self.vdb.publish("2")
        self.assertTrue(wait_for(lambda: self.verdict() != "clean", 20, 0.2))
        self.assertEqual(self.verdict(), "Win.Test.EICAR_NDB-1.UNOFFICIAL")


class ServiceTest(unittest.TestCase):
    """One shield and one update server for the whole class. Each test sets up
    the engines it needs, so the tests pass alone and in any order."""

    @classmethod
    def setUpClass(cls):
        cls.vdb = VdbServer()
        cls.url = cls.vdb.url
        cls.db = cls.vdb.dat
        cls.box = Sandbox(cls.vdb.settings())
        cls.shield = cls.box.start()
        cls.c = shield_client.ShieldClient(str(cls.box.sock), timeout=60)
        cls.files = cls.box.dir / "files"
        cls.files.mkdir()
        (cls.files / "eicar.com").write_text(EICAR)
        (cls.files / "clean.txt").write_text("nothing\n")

    @classmethod
    def tearDownClass(cls):
        cls.c.close()
        cls.box.close()
        cls.vdb.close()

    def scan_files(self, paths, stoppable=False, client=None):
        return list((client or self.c).stream("AntiVirusScanFiles", file_paths=[str(p) for p in paths],
                                              is_stoppable=stoppable))

    def status(self, client=None):
        s = (client or self.c).call("FetchQuorvaneShieldStatus")
        return (s.edlp_module_inited, s.edlp_module_enabled, s.av_module_inited, s.av_module_enabled)

    def init_antivirus(self):
        return self.c.call("InitAntiVirus", vdb_srv_address=self.url, vdb_install_dir=str(self.box.dir / "vdb"),
                           quarantine_dir=str(self.box.dir / "quarantine"))

    def antivirus_on(self):
        """The engine set up and enabled, whatever ran before."""
        self.assertTrue(self.init_antivirus().success)
        self.assertTrue(self.c.call("EnableAntiVirus").success)

    def test_health_and_reflection(self):
        self.assertEqual(self.c.health(), "SERVING")
        services = self.c.reflected_services()
        self.assertIn(shield_client.SERVICE, services)
        self.assertIn("grpc.health.v1.Health", services)
        self.c.call("FetchQuorvaneShieldStatus")
        method = "/%s/FetchQuorvaneShieldStatus" % shield_client.SERVICE
        self.assertTrue(self.box.wait_log("[%s] [PRE_SEND_STATUS] status code: OK" % method))
        self.assertIn("[%s] [POST_RECV_MESSAGE]" % method, self.box.read_log())

    def test_before_init(self):
        # A shield of its own: the shared one may have its engines set up.
        box = Sandbox(self.vdb.settings())
        self.addCleanup(box.close)
        box.start()
        c = shield_client.ShieldClient(str(box.sock), timeout=60)
        self.addCleanup(c.close)
        self.assertEqual(self.status(c), (False, False, False, False))
        for method in ["EnableAntiVirus", "DisableAntiVirus", "AntiVirusStopScanning", "AntiVirusQuarantineFile",
                       "AntiVirusRecoverFile", "AntiVirusDeleteQuarantineZoneItem"]:
            r = c.call(method)
            self.assertEqual((r.success, r.message), (False, AV_NOT_INITED), method)
        for method in ["EnableEdlp", "DisableEdlp", "ParseFileText"]:
            r = c.call(method)
            self.assertEqual((r.success, r.message), (False, EDLP_NOT_INITED), method)
        self.assertEqual(self.scan_files([self.files / "eicar.com"], client=c), [])
        self.assertEqual(list(c.stream("AntiVirusScanDirs", dir_paths=[str(self.files)])), [])
        r = c.call("FetchActivatedApp")
        self.assertEqual((r.success, r.message), (False, "failed to fetch activated app"))
        self.assertTrue(box.wait_log("invoke AntiVirusScanDir before anti-virus engine inited"))

    def test_document_text(self):
        r = self.c.call("InitEdlp", tmp_archive_dir=str(self.box.dir / "arch"))
        self.assertTrue(r.success)
        self.assertEqual(self.status()[:2], (True, False))
        docx = os.path.join(FIXTURES, "sample.docx")
        r = self.c.call("ParseFileText", file_path=docx)
        self.assertEqual((r.success, r.message, r.parsed_text), (False, "", b""))
        self.assertTrue(self.c.call("EnableEdlp").success)
        self.assertEqual(self.status()[:2], (True, True))
        r = self.c.call("ParseFileText", file_path=docx)
        self.assertTrue(r.success)
        self.assertIn("The quick brown fox jumps over the lazy dog.", r.parsed_text.decode())
        r = self.c.call("ParseFileText", file_path="/bin/true.exe")
        self.assertEqual((r.success, r.message), (False, "failed to extract text from indicated file"))
        self.assertTrue(self.c.call("DisableEdlp").success)
        self.assertEqual(self.status()[:2], (True, False))
        # The log holds the text's length, never the text.
        self.assertTrue(self.box.wait_log("extract text result:"))
        self.assertNotIn("quick brown fox", self.box.read_log())

    def test_antivirus(self):
        r = self.init_antivirus()
        self.assertTrue(r.success)
        self.c.call("DisableAntiVirus")  # set up, not enabled, whatever ran before
        self.assertTrue(self.c.call("InitAntiVirus", vdb_srv_address="https://nowhere.invalid").success)
        self.assertEqual(self.status()[2:], (True, False))
        results = self.scan_files([self.files / "clean.txt"])
        self.assertEqual(len(results), 1)
        self.assertEqual((results[0].success, results[0].message, results[0].file_name), (False, "", ""))
        self.assertTrue(self.c.call("EnableAntiVirus").success)
        self.assertEqual(self.status()[2:], (True, True))
        self.assertTrue(self.c.call("EnableAntiVirus").success)  # set up before

        f1, f2 = self.files / "eicar.com", self.files / "clean.txt"
        results = self.scan_files([self.files, self.files / "missing", f1, f2])
        self.assertEqual([r.file_name for r in results], [str(f1), str(f2)])
        self.assertTrue(all(r.success for r in results))
        self.assertFalse(results[0].is_clean)
        self.assertEqual(results[0].malware_infos[0].malware_name, "Win.Test.EICAR_NDB-1.UNOFFICIAL")
        self.assertTrue(results[1].is_clean)
        self.assertEqual(len(results[1].malware_infos), 0)

        for name in ["clam.exe", "clam.zip", "clam.tar.gz", "clam.pdf"]:
            r = self.scan_files([os.path.join(SAMPLES, name)])[0]
            self.assertTrue(r.success and not r.is_clean, name)
            self.assertEqual(r.malware_infos[0].malware_type, "Trojan", name)
            self.assertEqual(r.malware_infos[0].malware_name, "Win.Trojan.ClamTestFile-1.UNOFFICIAL", name)

        # Every verdict of a directory scan matches clamscan on the same database.
        got = {r.file_name: ("" if r.is_clean else r.malware_infos[0].malware_name)
               for r in self.c.stream("AntiVirusScanDirs", dir_paths=[SAMPLES, str(self.files)], max_depth=0)}
        out = subprocess.run(["clamscan", "--no-summary", "--stdout", "-d", str(self.db / "main.hdb"),
                              "-d", str(self.db / "eicar.ndb"), "-r", SAMPLES, str(self.files)],
                             capture_output=True, text=True).stdout
        want = {}
        for line in out.splitlines():
            path, _, verdict = line.rpartition(": ")
            want[path] = "" if verdict == "OK" else verdict[: -len(" FOUND")]
        self.assertEqual(got, want)

    def test_stop_scanning(self):
        self.antivirus_on()
        corpus = self.box.dir / "corpus"
        corpus.mkdir()
        sample = pathlib.Path(SAMPLES, "clam.zip").read_bytes()
        paths = []
        for i in range(1500):
            p = corpus / ("f%04d.zip" % i)
            p.write_bytes(sample)
            paths.append(str(p))
        r = self.c.call("AntiVirusStopScanning")
        self.assertTrue(r.success)  # nothing running: at once
        stoppable = self.c.stream("AntiVirusScanDirs", dir_paths=[str(corpus)], is_stoppable=True)
        steady = self.c.stream("AntiVirusScanFiles", file_paths=paths, is_stoppable=False)
        first = next(stoppable)
        self.assertTrue(first.success)
        self.assertTrue(self.c.call("AntiVirusStopScanning").success)
        t0 = time.monotonic()
        rest = list(stoppable)  # the stop returned after the scan ended: only buffered results remain
        self.assertLess(time.monotonic() - t0, 2)
        self.assertLess(1 + len(rest), len(paths))
        self.assertEqual(len(list(steady)), len(paths))  # not stoppable: ran to its end
        # A scan started after the stop returned runs normally.
        self.assertEqual(len(self.scan_files(paths[:20], stoppable=True)), 20)
        self.assertTrue(self.box.wait_log("AntiVirusScanDirs stopped"))

    def test_quarantine(self):
        self.antivirus_on()
        victim = self.files / "victim.com"
        victim.write_text(EICAR)
        r = self.c.call("AntiVirusQuarantineFile", uuid="0123456789abcdef0123456789abcdef",
                        origin_file_path=str(victim))
        self.assertTrue(r.success, r.message)
        self.assertFalse(victim.exists())
        entry = self.box.dir / "quarantine" / "0123456789abcdef0123456789abcdef"
        self.assertEqual(os.stat(entry).st_mode & 0o777, 0o600)
        r = self.c.call("AntiVirusRecoverFile", uuid="0123456789abcdef0123456789abcdef",
                        origin_file_path=str(victim))
        self.assertTrue(r.success, r.message)
        self.assertEqual(victim.read_text(), EICAR)
        r = self.c.call("AntiVirusQuarantineFile", uuid="u2", origin_file_path=str(victim))
        entry = self.box.dir / "quarantine" / "u2"
        r = self.c.call("AntiVirusDeleteQuarantineZoneItem", uuid="u2")
        self.assertEqual((r.success, r.message), (True, "success to delete %s" % entry))
        r = self.c.call("AntiVirusDeleteQuarantineZoneItem", uuid="u2")
        self.assertEqual((r.success, r.message), (True, "%s doesn't exist" % entry))
        keep = self.files / "clean.txt"
        for uuid in ["", ".", "..", "a/b", "../files/clean.txt", str(keep)]:
            for method in ["AntiVirusQuarantineFile", "AntiVirusRecoverFile", "AntiVirusDeleteQuarantineZoneItem"]:
                r = self.c.call(method, uuid=uuid, origin_file_path=str(keep))
                self.assertFalse(r.success, (method, uuid))
        self.assertEqual(keep.read_text(), "nothing\n")

    def test_disable_during_scan(self):
        self.antivirus_on()
        paths = [os.path.join(SAMPLES, "clam.tar.gz")] * 400
        stream = self.c.stream("AntiVirusScanFiles", file_paths=paths)
        first = next(stream)
        self.assertTrue(first.success)
        self.assertTrue(self.c.call("DisableAntiVirus").success)
        rest = list(stream)
        self.assertEqual(1 + len(rest), len(paths))
        self.assertTrue(all(r.success or r.message == "" for r in rest))
        self.assertEqual(self.status()[2:], (True, False))
        self.assertFalse(self.scan_files([self.files / "clean.txt"])[0].success)
        self.assertTrue(self.c.call("DisableAntiVirus").success)  # not set up: still success

    def test_limits_and_apps(self):
        big = b"\x0a" + b"\x80\x80\x80\x80\x40" + b"a" * (101 * 1024 * 1024)  # field 1, length, bytes
        with self.assertRaises(grpc.RpcError) as cm:
            self.c.call_raw("ParseFileText", big)
        self.assertEqual(cm.exception.code(), grpc.StatusCode.RESOURCE_EXHAUSTED)
        sleeper = subprocess.Popen(["/bin/sleep", "30"])
        try:
            stat = pathlib.Path("/proc/%d/stat" % sleeper.pid).read_text()
            start_ticks = int(stat.rsplit(") ", 1)[1].split()[19])
            btime = int([l.split()[1] for l in pathlib.Path("/proc/stat").read_text().splitlines()
                         if l.startswith("btime")][0])
            started = btime + start_ticks // os.sysconf("SC_CLK_TCK")
            want = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(started))  # the shield runs with TZ=UTC0
            apps = self.c.call("FetchRunningApps")
            self.assertTrue(apps.success)
            mine = [a for a in apps.running_apps if a.launch_data == want and a.executable_url.endswith("/sleep")]
            self.assertTrue(mine, "no sleep started at %s" % want)
        finally:
            sleeper.kill()
            sleeper.wait()

    def test_non_root_peer_is_refused(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to run a client as another user")
        # Let another user reach the socket, so the peer check is what refuses it.
        for p in [self.box.dir, self.box.run, self.box.sock.parent]:
            os.chmod(p, 0o711)
        os.chmod(self.box.sock, 0o666)
        code = ("import grpc,sys\nch=grpc.insecure_channel('unix://%s')\n"
                "f=ch.unary_unary('/grpc.health.v1.Health/Check',request_serializer=lambda b:b,"
                "response_deserializer=lambda b:b)\n"
                "try:\n f(b'',timeout=5); print('served')\nexcept grpc.RpcError as e: print(e.code().name)\n"
                % self.box.sock)
        out = subprocess.run(["/usr/bin/python3", "-c", code], capture_output=True, text=True, timeout=30,
                             preexec_fn=lambda: (os.setgid(65534), os.setuid(65534))).stdout.strip()
        self.assertEqual(out, "UNAVAILABLE")
        self.assertTrue(self.box.wait_log("refused connection from uid 65534"))
        self.assertEqual(self.c.health(), "SERVING")  # root still served


if __name__ == "__main__":
    # SHIELD_TEST_ORDER=reverse runs each class's tests last to first: they
    # must not depend on the order.
    if os.environ.get("SHIELD_TEST_ORDER") == "reverse":
        unittest.TestLoader.sortTestMethodsUsing = lambda _, a, b: (a < b) - (a > b)
    unittest.main()
