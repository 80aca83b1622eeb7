#!/usr/bin/python3
"""Reads what the C++ side wrote with Python's own protobuf runtime, and
writes the same messages back for the C++ side to read.

For every <Type>.txtpb in the work folder: the message in text form is parsed
into server.<Type>, <Type>.cpp.bin must decode to the same message, and
<Type>.py.bin (its encoding) and <Type>.json (its JSON form) are written.
"""
import argparse
import importlib.util
import os
import pathlib
import subprocess
import sys

# The pure-Python runtime shares no code with the C++ library under test.
os.environ["PROTOCOL_BUFFERS_PYTHON_IMPLEMENTATION"] = "python"

from google.protobuf import json_format, text_format  # noqa: E402
from google.protobuf.internal import api_implementation  # noqa: E402


def load_schema(protoc, root, work):
    gen = work / "gen"
    gen.mkdir(exist_ok=True)
    subprocess.run([protoc, "-I", str(root), "--python_out", str(gen), "proto/quorvane.proto"],
                   check=True)
    path = gen / "proto" / "quorvane_pb2.py"
    spec = importlib.util.spec_from_file_location("quorvane_pb2", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def check(module, fixture):
    name = fixture.name[: -len(".txtpb")]
    cls = getattr(module, name)
    want = text_format.Parse(fixture.read_text(encoding="utf-8"), cls())
    got = cls.FromString(fixture.with_name(name + ".cpp.bin").read_bytes())
    if got != want:
        print(f"{name}: C++ bytes decode to\n{got}\nwant\n{want}")
        return False
    fixture.with_name(name + ".py.bin").write_bytes(want.SerializeToString())
    fixture.with_name(name + ".json").write_text(json_format.MessageToJson(want), encoding="utf-8")
    print(f"{name}: ok")
    return True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--protoc", default="protoc")
    ap.add_argument("--root", required=True, help="import root holding proto/quorvane.proto")
    ap.add_argument("--work", required=True)
    args = ap.parse_args()
    work = pathlib.Path(args.work)
    module = load_schema(args.protoc, args.root, work)
    print("python protobuf runtime:", api_implementation.Type())
    fixtures = sorted(work.glob("*.txtpb"))
    ok = all([check(module, f) for f in fixtures])
    return 0 if ok and fixtures else 1


if __name__ == "__main__":
    sys.exit(main())
