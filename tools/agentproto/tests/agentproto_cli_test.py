#!/usr/bin/python3
"""agentproto on input from people: deep text, folders. Run by ctest with the
tool's path as the argument."""
import subprocess
import sys
import tempfile
import unittest

TOOL = None
TREE = "quorvane.ostralune.engine.v1.StringMatchEngine"


def nested(levels):
    """`levels` not_rule messages under the root, as protobuf text."""
    return "not_rule { " * levels + "}" * levels


def run(*args, data=None):
    return subprocess.run([TOOL, *args], input=data, capture_output=True, timeout=30)


class Encode(unittest.TestCase):
    def test_depth_matches_the_decoder(self):
        # The deepest text encode takes is the deepest body decode takes.
        r = run("--hex", "encode", TREE, data=nested(100).encode())
        self.assertEqual(r.returncode, 0, r.stderr)
        back = run("--hex", "decode", TREE, data=r.stdout)
        self.assertEqual(back.returncode, 0, back.stderr)
        self.assertEqual(back.stdout.decode().count("not_rule {"), 100)
        r = run("--hex", "encode", TREE, data=nested(101).encode())
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"agentproto: text: ", r.stderr)
        self.assertIn(b"too deep", r.stderr)

    def test_very_deep_text_is_refused_not_crashed(self):
        r = run("encode", TREE, data=nested(10000).encode())
        self.assertEqual(r.returncode, 1, r.stderr[-300:])
        self.assertIn(b"too deep", r.stderr)

    def test_folder_as_input_is_refused(self):
        with tempfile.TemporaryDirectory() as d:
            for command in ("encode", "decode", "validate", "json"):
                r = run(command, TREE, d)
                self.assertEqual(r.returncode, 1, command)
                self.assertEqual(r.stderr.decode(), f"agentproto: cannot read {d}: is a directory\n")
            r = run("decode", TREE, d + "/missing")
            self.assertEqual(r.returncode, 1)
            self.assertIn("No such file or directory", r.stderr.decode())


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    unittest.main(verbosity=2)
