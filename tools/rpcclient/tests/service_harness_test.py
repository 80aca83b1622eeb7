#!/usr/bin/python3
"""The service-process test harness without a service: what a failed class
set-up leaves behind, the order and completeness of the tear-down, and the
root a Service makes and removes, with a stand-in binary that never listens.
Run by ctest with the source root.
"""
import pathlib
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
import service_harness  # noqa: E402

SOURCE = None


class Closable:
    def __init__(self, log, name, fails=False):
        self.log, self.name, self.fails = log, name, fails

    def close(self):
        self.log.append(self.name)
        if self.fails:
            raise RuntimeError(self.name + " would not close")


def case(log, make=("svc", "server"), set_up_fails=False, close_fails=(), tear_down_fails=False):
    """A ServiceCase class whose set-up makes `make` and may fail after it."""
    class Case(service_harness.ServiceCase):
        @classmethod
        def set_up(cls):
            for name in make:
                setattr(cls, name, Closable(log, name, name in close_fails))
            if set_up_fails:
                raise ValueError("set-up failed")

        @classmethod
        def tear_down(cls):
            log.append("tear_down")
            if tear_down_fails:
                raise RuntimeError("tear_down failed")
    return Case


class ServiceCaseTearDown(unittest.TestCase):
    def test_table(self):
        cases = [
            # name, made, set-up fails, closes that fail, tear_down fails, closed in order, error raised
            ("set-up fails after all", ("svc", "server"), True, (), False,
             ["tear_down", "svc", "server"], "set-up failed"),
            ("set-up fails before the server", ("svc",), True, (), False, ["tear_down", "svc"], "set-up failed"),
            ("set-up fails, a close fails too", ("svc", "server"), True, ("svc",), False,
             ["tear_down", "svc", "server"], "set-up failed"),
            ("clean run", ("svc", "server"), False, (), False, ["tear_down", "svc", "server"], None),
            ("a close fails: the rest still close", ("svc", "server"), False, ("svc",), False,
             ["tear_down", "svc", "server"], "svc would not close"),
            ("tear_down fails: everything still closes", ("svc", "server"), False, (), True,
             ["tear_down", "svc", "server"], "tear_down failed"),
        ]
        for name, made, set_up_fails, close_fails, tear_down_fails, closed, error in cases:
            with self.subTest(name):
                log = []
                cls = case(log, made, set_up_fails, close_fails, tear_down_fails)
                if set_up_fails:
                    with self.assertRaisesRegex(ValueError, error):
                        cls.setUpClass()
                    self.assertEqual(log, closed)
                    continue
                cls.setUpClass()
                self.assertEqual(log, [])
                if error:
                    with self.assertRaisesRegex(RuntimeError, error):
                        cls.tearDownClass()
                else:
                    cls.tearDownClass()
                self.assertEqual(log, closed)


class ServiceRoot(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="qv-harness-test-")
        self.addCleanup(self.tmp.cleanup)
        # A binary that never opens the port, with no resource folder beside it.
        self.binary = pathlib.Path(self.tmp.name) / "bin/quorvane-service"
        self.binary.parent.mkdir()
        self.binary.write_text("#!/bin/sh\nexec sleep 30\n")
        self.binary.chmod(0o755)

    def test_root_layout_and_its_removal(self):
        svc = service_harness.Service(self.binary, SOURCE, prefix="qv-harness-")
        root = svc.root
        self.assertTrue((root / "dev/console").is_file())
        self.assertTrue((svc.base / "quorvane-service").is_file())
        self.assertFalse((svc.base / "resource").exists())
        self.assertTrue((svc.tools / ".fakemac").is_dir())
        self.assertEqual((svc.env["QUORVANE_ROOT"], svc.env["QUORVANE_TOOL_ROOT"]), (str(root), str(svc.tools)))
        self.assertNotIn("QUORVANE_RPC_CONF", svc.env)
        svc.close()
        svc.close()
        self.assertFalse(root.exists())

    def test_a_given_root_stays(self):
        root = pathlib.Path(self.tmp.name) / "root"
        svc = service_harness.Service(self.binary, SOURCE, root=root)
        svc.close()
        self.assertTrue((root / "usr/local/quorvane/quorvane-service").is_file())

    def test_a_service_that_never_listens_fails_to_start_and_close_ends_it(self):
        svc = service_harness.Service(self.binary, SOURCE)
        self.addCleanup(svc.close)
        with self.assertRaisesRegex(RuntimeError, "service did not start"):
            svc.start(timeout=0.3)
        self.assertIsNone(svc.proc.poll())
        svc.close()
        self.assertIsNotNone(svc.proc.poll())

    def test_a_failed_installer_leaves_no_root(self):
        before = set(pathlib.Path(tempfile.gettempdir()).glob("qv-harness-bad-*"))
        with self.assertRaises(Exception):
            service_harness.Service(self.binary, SOURCE, prefix="qv-harness-bad-", tools=("no-such-installer",))
        self.assertEqual(set(pathlib.Path(tempfile.gettempdir()).glob("qv-harness-bad-*")), before)


if __name__ == "__main__":
    SOURCE = pathlib.Path(sys.argv.pop(1))
    unittest.main(verbosity=2)
