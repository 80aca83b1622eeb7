#!/usr/bin/python3
"""quorvane-shield as make run starts it, fed the hostile inputs a local user
or a hostile update server can make: one row per fault. After every row the
shield is still up, answers the next call at once, its memory is back near
where it started, nothing outside the paths it owns was written or removed,
and the caller got a clear error. Paths come from the environment as for
shield_process_test.py (SHIELD_BIN, VDBSERVER_BIN, SHIELD_TOOLS_DIR)."""
import http.server
import io
import os
import pathlib
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import unittest
import zipfile
import zlib

import grpc

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import shield_client  # noqa: E402
from shield_process_test import BIN, EICAR, SAMPLES, Sandbox, VdbServer, wait_for  # noqa: E402

MiB = 1 << 20
# A file system whose "stuck.txt" never answers a read (shield/edlp/tests).
STUCK_FS = pathlib.Path(__file__).resolve().parents[2] / "edlp/tests/stuck_fs.py"
# What a call may leave behind in the shield's memory (freed memory handed
# back to the system): generous for a loaded machine, far below any fault.
MEMORY_SLACK = 160 * MiB
# A safety net for "answers at once" (10x a quiet machine), not a timing.
NEXT_CALL_DEADLINE = 20


def status_field(pid, name):
    for line in pathlib.Path("/proc/%d/status" % pid).read_text().splitlines():
        if line.startswith(name + ":"):
            return int(line.split()[1])
    return 0


def rss(pid):
    return status_field(pid, "VmRSS") * 1024


def tree_snapshot(root):
    """Every entry under root with its kind, size, owner and mode."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            p = os.path.join(dirpath, name)
            st = os.lstat(p)
            out[p] = (st.st_mode, st.st_uid, st.st_size)
    return out


def docx_listing_its_part(times):
    overrides = "".join(
        "<Override PartName='/word/document.xml' ContentType='application/vnd.openxmlformats-officedocument."
        "wordprocessingml.document.main+xml'/>" for _ in range(times))
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml", "<?xml version='1.0'?><Types xmlns='http://schemas.openxmlformats.org/"
                   "package/2006/content-types'>" + overrides + "</Types>")
        z.writestr("word/document.xml", "<w:document xmlns:w='w'><w:body><w:p><w:r><w:t>" + "planted words " * 200 +
                   "</w:t></w:r></w:p></w:body></w:document>")
    return buf.getvalue()


def pdf_of_saved_states(count):
    """One page whose content saves the graphics state `count` times."""
    content = zlib.compress(b"q\n" * count, 9)
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>",
        b"<< /Length %d /Filter /FlateDecode >>\nstream\n" % len(content) + content + b"\nendstream",
    ]
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for i, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % i + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for off in offsets:
        out += b"%010d 00000 n \n" % off
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    return bytes(out)


class EndlessUpdateServer:
    """An HTTPS update server that streams without end (bounded at 1 GiB so
    a regression still ends) and counts what it sent."""

    def __init__(self, keys):
        outer = self
        self.sent = 0

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.end_headers()
                block = b"#" * (64 * 1024)
                try:
                    for _ in range(16384):
                        self.wfile.write(block)
                        outer.sent += len(block)
                except OSError:
                    pass

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(str(keys / "server.pem"), str(keys / "server.key"))
        self.httpd.socket = ctx.wrap_socket(self.httpd.socket, server_side=True)
        self.url = "https://127.0.0.1:%d/" % self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, name="endless-update", daemon=False)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.thread.join()
        self.httpd.server_close()


class PrivateMountSandbox(Sandbox):
    """A sandbox whose shield runs in a mount namespace of its own, where a
    kernel file is mounted over a file with a document's name."""

    def __init__(self, settings, disguised):
        super().__init__(settings)
        self.disguised = disguised

    def start(self, *extra, env_extra=None, wait=True, log=None):
        env = dict(os.environ, QUORVANE_ROOT=str(self.root), TZ="UTC0")
        args = ["unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                'mount --bind /proc/version "$0" && exec "$@"', str(self.disguised),
                BIN, "start", "--pidfile", str(self.pid), "--sock", str(self.sock), "--log-file", str(self.log),
                "--log-level", "debug"]
        import subprocess
        p = subprocess.Popen(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.procs.append(p)
        assert wait_for(lambda: self.serving(), 15), "shield did not start: " + self.read_log()
        return p


@unittest.skipIf(os.geteuid() != 0, "needs root: the shield runs as root and the rows use other accounts")
class HostileInputTest(unittest.TestCase):
    """Documents, quarantine, paths, connections and updates, on one shield."""

    @classmethod
    def setUpClass(cls):
        cls.vdb = VdbServer()  # keys and the signing key; its own server stays unused
        cls.work = pathlib.Path(tempfile.mkdtemp(prefix="shield-hostile-"))
        os.chmod(cls.work, 0o755)
        cls.disguised = cls.work / "kernel-version.txt"
        cls.disguised.write_text("placeholder\n")
        cls.box = PrivateMountSandbox(cls.vdb.settings(), cls.disguised)
        cls.shield = cls.box.start()
        cls.c = shield_client.ShieldClient(str(cls.box.sock), timeout=120)
        cls.updates = EndlessUpdateServer(cls.vdb.keys)
        # Root's own files, which no row may touch.
        cls.rootonly = cls.work / "rootonly"
        cls.rootonly.mkdir(mode=0o700)
        (cls.rootonly / "secret.conf").write_text("root's secret\n")
        # A user's folder.
        cls.home = cls.work / "home"
        cls.home.mkdir()
        os.chown(cls.home, 65534, 65534)
        assert cls.c.call("InitEdlp", tmp_archive_dir=str(cls.box.dir / "arch")).success
        assert cls.c.call("EnableEdlp").success
        assert cls.c.call("InitAntiVirus", vdb_srv_address=cls.updates.url, vdb_install_dir=str(cls.box.dir / "vdb"),
                          quarantine_dir=str(cls.box.dir / "quarantine")).success
        # Warm up: the libraries a document read loads are counted in the start.
        sample = cls.work / "warm.txt"
        sample.write_text("warm up\n")
        assert cls.c.call("ParseFileText", file_path=str(sample)).success
        cls.start_rss = rss(cls.shield.pid)

    @classmethod
    def tearDownClass(cls):
        cls.c.close()
        cls.box.close()
        cls.updates.close()
        cls.vdb.close()
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        self.before = tree_snapshot(self.rootonly)

    def tearDown(self):
        # The shield is up, answers at once, and gave its memory back.
        self.assertIsNone(self.shield.poll(), "the shield died: " + self.box.read_log()[-2000:])
        self.c.call("FetchQuorvaneShieldStatus", timeout=NEXT_CALL_DEADLINE)
        self.assertLess(rss(self.shield.pid), self.start_rss + MEMORY_SLACK)
        self.assertEqual(tree_snapshot(self.rootonly), self.before)

    def user_file(self, name, data=b"user data\n", mode=0o644):
        p = self.home / name
        p.write_bytes(data)
        os.chown(p, 65534, 65534)
        os.chmod(p, mode)
        return p

    def user_link(self, name, target):
        p = self.home / name
        if p.is_symlink() or p.exists():
            p.unlink()
        os.symlink(target, p)
        os.lchown(p, 65534, 65534)
        return p

    def parse(self, path):
        return self.c.call("ParseFileText", file_path=str(path), timeout=NEXT_CALL_DEADLINE * 3)

    def test_documents(self):
        pipe = self.home / "pipe.docx"
        if not pipe.exists():
            os.mkfifo(pipe)
        rows = [
            # (what, path, success, message)
            ("link to a root-only file", self.user_link("shadow.txt", self.rootonly / "secret.conf"), False,
             "refused: the path holds a symbolic link"),
            ("link to a process's environment", self.user_link("env.txt", "/proc/self/environ"), False,
             "refused: the path holds a symbolic link"),
            ("link to the kernel log, which blocks", self.user_link("kmsg.txt", "/proc/kmsg"), False,
             "refused: the path holds a symbolic link"),
            ("kernel file under a document's name", self.disguised, False,
             "refused: a file of the kernel's own file systems"),
            ("FIFO under a document's name", pipe, False, "refused: not a regular file"),
            ("missing file", self.home / "none.txt", False, "cannot open the file: no such file or directory"),
        ]
        for what, path, success, message in rows:
            with self.subTest(what):
                r = self.parse(path)
                self.assertEqual((r.success, r.message, r.parsed_text), (success, message, b""))
                self.c.call("FetchQuorvaneShieldStatus", timeout=NEXT_CALL_DEADLINE)

    def test_document_on_a_file_system_that_stops_answering(self):
        """A hung network or user-space file system: the read is given up once
        the copy stands still, and the next document is read at once. The file
        system is mounted inside the shield's own mount namespace."""
        if not os.path.exists("/dev/fuse"):
            self.skipTest("no /dev/fuse")
        in_shield = ["nsenter", "--mount", "--target", str(self.shield.pid)]
        mnt = self.work / "stalled"
        mnt.mkdir(exist_ok=True)
        fs = subprocess.Popen(in_shield + ["/usr/bin/python3", str(STUCK_FS), str(mnt)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            up = lambda: subprocess.run(in_shield + ["test", "-e", str(mnt / "fine.txt")]).returncode == 0
            self.assertTrue(wait_for(up, NEXT_CALL_DEADLINE), "the test file system did not come up")
            r = self.parse(mnt / "stuck.txt")
            self.assertEqual((r.success, r.message, r.parsed_text),
                             (False, "refused: the file system stopped answering", b""))
            r = self.parse(mnt / "fine.txt")
            self.assertEqual((r.success, r.parsed_text), (True, b"plain words from a slow file system\n"))
        finally:
            fs.kill()  # ends every read still waiting on it
            fs.wait()
            subprocess.run(in_shield + ["umount", "-l", str(mnt)], stderr=subprocess.DEVNULL)

    def test_docx_listing_its_part_2000_times_is_read_once(self):
        r = self.parse(self.user_file("bomb.docx", docx_listing_its_part(2000)))
        self.assertTrue(r.success, r.message)
        self.assertEqual(r.parsed_text.decode().count("planted words"), 200)

    def test_pdf_of_3_million_saved_states(self):
        pathlib.Path("/proc/%d/clear_refs" % self.shield.pid).write_text("5")  # peak RSS starts again here
        r = self.parse(self.user_file("states.pdf", pdf_of_saved_states(3_000_000)))
        self.assertTrue(r.success, r.message)
        self.assertTrue(self.box.wait_log("needs more than the memory bound"))
        # Without the bound the states alone took 2.85 GB.
        self.assertLess(status_field(self.shield.pid, "VmHWM") * 1024, self.start_rss + 512 * MiB)

    def test_huge_path_is_refused_and_logged_cut(self):
        log_before = self.box.log.stat().st_size
        huge = "/" + "a" * (99 * MiB) + ".txt"
        r = self.c.call("ParseFileText", file_path=huge, timeout=NEXT_CALL_DEADLINE * 3)
        self.assertEqual((r.success, r.message), (False, "cannot open the file: file name too long"))
        r = self.c.call("AntiVirusQuarantineFile", uuid="huge-path", origin_file_path=huge,
                        timeout=NEXT_CALL_DEADLINE * 3)
        self.assertFalse(r.success)
        self.assertTrue(self.box.wait_log("(%d bytes)" % len(huge)))
        self.assertLess(self.box.log.stat().st_size - log_before, MiB)

    def test_quarantine(self):
        q = self.box.dir / "quarantine"
        # An id in use: the second file stays where it is, the first entry is kept.
        first = self.user_file("first.conf", b"first\n")
        second = self.user_file("second.conf", b"second\n")
        self.assertTrue(self.c.call("AntiVirusQuarantineFile", uuid="same-id", origin_file_path=str(first)).success)
        r = self.c.call("AntiVirusQuarantineFile", uuid="same-id", origin_file_path=str(second))
        self.assertEqual((r.success, r.message), (False, "quarantine id already in use: same-id"))
        self.assertEqual(second.read_bytes(), b"second\n")
        # Recovery gives the user's file back with its owner and mode.
        self.assertTrue(self.c.call("AntiVirusRecoverFile", uuid="same-id", origin_file_path=str(first)).success)
        st = first.stat()
        self.assertEqual((st.st_uid, st.st_gid, st.st_mode & 0o7777, first.read_bytes()),
                         (65534, 65534, 0o644, b"first\n"))
        # A folder on the way swapped for the user's link to root's folder:
        # neither a recovery into it nor a quarantine out of it.
        docs = self.home / "docs"
        docs.mkdir()
        planted = docs / "planted.conf"
        planted.write_text("planted\n")
        self.assertTrue(self.c.call("AntiVirusQuarantineFile", uuid="planted", origin_file_path=str(planted)).success)
        docs.rmdir()
        self.user_link("docs", self.rootonly)
        r = self.c.call("AntiVirusRecoverFile", uuid="planted", origin_file_path=str(planted))
        self.assertFalse(r.success)
        self.assertIn("is a symbolic link of uid 65534", r.message)
        r = self.c.call("AntiVirusQuarantineFile", uuid="stolen", origin_file_path=str(docs / "secret.conf"))
        self.assertFalse(r.success)
        self.assertIn("is a symbolic link of uid 65534", r.message)
        self.assertTrue((q / "planted").exists())
        self.assertFalse((q / "stolen").exists())

    def test_connections_beyond_the_limit_are_closed(self):
        conns = []
        try:
            for _ in range(48):
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect(str(self.box.sock))
                conns.append(s)
            self.assertTrue(self.box.wait_log("connections open"))
            # The shield closed the ones past its limit: they read the end at once.
            closed = 0
            for s in conns:
                s.settimeout(NEXT_CALL_DEADLINE)
                s.setblocking(False)
                try:
                    closed += s.recv(1) == b""
                except BlockingIOError:
                    pass
            self.assertGreater(closed, 0)
        finally:
            for s in conns:
                s.close()

    def test_endless_update_download_is_cut_and_removed(self):
        r = self.c.call("EnableAntiVirus", timeout=300)
        self.assertEqual((r.success, r.message), (False, "vdf database is not installed"))
        self.assertTrue(self.box.wait_log("download refused: larger than"))
        self.assertLess(self.updates.sent, 256 * MiB)
        download = self.box.dir / "vdb" / "download"
        self.assertEqual(list(download.iterdir()) if download.exists() else [], [])


@unittest.skipIf(os.geteuid() != 0, "needs root")
class HostileScanTest(unittest.TestCase):
    """Scans that callers abandon, and more scans than the shield runs at once."""

    @classmethod
    def setUpClass(cls):
        cls.vdb = VdbServer()
        cls.box = Sandbox(cls.vdb.settings())
        cls.shield = cls.box.start()
        cls.c = shield_client.ShieldClient(str(cls.box.sock), timeout=120)
        assert cls.c.call("InitAntiVirus", vdb_srv_address=cls.vdb.url, vdb_install_dir=str(cls.box.dir / "vdb"),
                          quarantine_dir=str(cls.box.dir / "q")).success
        assert cls.c.call("EnableAntiVirus").success
        cls.corpus = cls.box.dir / "corpus"
        cls.corpus.mkdir()
        sample = pathlib.Path(SAMPLES, "clam.zip").read_bytes()
        for i in range(1500):
            (cls.corpus / ("f%04d.zip" % i)).write_bytes(sample)

    @classmethod
    def tearDownClass(cls):
        cls.c.close()
        cls.box.close()
        cls.vdb.close()

    def scan_slots_free(self):
        """A short scan goes through (every slot was given back)."""
        eicar = self.box.dir / "eicar.com"
        eicar.write_text(EICAR)
        try:
            return len(list(self.c.stream("AntiVirusScanFiles", file_paths=[str(eicar)]))) == 1
        except grpc.RpcError:
            return False

    def test_abandoned_and_surplus_scans(self):
        threads_before = status_field(self.shield.pid, "Threads")
        for round_ in range(3):
            with self.subTest(round=round_):
                # The caller reads one result of each and walks away.
                running = [self.c.stream("AntiVirusScanDirs", dir_paths=[str(self.corpus)]) for _ in range(4)]
                for s in running:
                    self.assertTrue(next(s).success)
                surplus = self.c.stream("AntiVirusScanDirs", dir_paths=[str(self.corpus)])
                with self.assertRaises(grpc.RpcError) as cm:
                    next(surplus)
                self.assertEqual(cm.exception.code(), grpc.StatusCode.RESOURCE_EXHAUSTED)
                self.assertIn("too many scans running (at most 4)", cm.exception.details())
                for s in running:
                    s.cancel()
                # The abandoned scans end at their next file and free their places.
                ended = 4 * (round_ + 1)
                self.assertTrue(wait_for(
                    lambda: self.box.read_log().count("AntiVirusScanDirs ended: the caller went away") >= ended,
                    NEXT_CALL_DEADLINE))
                self.assertTrue(self.scan_slots_free())
        self.assertTrue(wait_for(lambda: status_field(self.shield.pid, "Threads") <= threads_before + 16,
                                 NEXT_CALL_DEADLINE))
        self.assertIsNone(self.shield.poll())


@unittest.skipIf(os.geteuid() != 0, "needs root to give a folder to another account")
class SocketFolderTest(unittest.TestCase):
    def test_socket_folder_inside_another_accounts_folder_is_refused(self):
        box = Sandbox("")
        try:
            # The run folder holds the socket's folder: its owner could swap that folder.
            os.chown(box.run, 65534, 65534)
            p = box.start(wait=False)
            self.assertEqual(p.wait(60), 1)
            self.assertIn("%s belongs to uid 65534" % box.run, box.read_log())
            self.assertFalse(box.sock.exists())
        finally:
            box.close()


if __name__ == "__main__":
    unittest.main()
