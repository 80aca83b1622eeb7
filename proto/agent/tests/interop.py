#!/usr/bin/python3
"""Reads and writes agent messages with Debian's python3-protobuf, an
implementation independent of the C++ one, for the interoperability tests.

usage: interop.py <module root> <jobs file>
Each job line is "<mode> <full type name> <input> <output>":
  read   binary in; writes the re-encoding to output and text to output.txt
  write  text in; writes the binary encoding to output
  check  binary in; writes "ok" or "error" to output
"""
import importlib
import os
import sys

from google.protobuf import message, symbol_database, text_format
from google.protobuf.internal import api_implementation


def load_modules(root):
    sys.path.insert(0, root)
    for dirpath, _, files in os.walk(root):
        for name in sorted(files):
            if name.endswith("_pb2.py"):
                rel = os.path.relpath(os.path.join(dirpath, name[:-3]), root)
                importlib.import_module(rel.replace(os.sep, "."))


def run(mode, type_name, src, dst):
    msg = symbol_database.Default().GetSymbol(type_name)()
    with open(src, "rb") as f:
        data = f.read()
    if mode == "read":
        msg.ParseFromString(data)
        with open(dst, "wb") as f:
            f.write(msg.SerializeToString(deterministic=True))
        with open(dst + ".txt", "w", encoding="utf-8") as f:
            f.write(text_format.MessageToString(msg, as_utf8=True))
    elif mode == "write":
        text_format.Parse(data.decode("utf-8"), msg)
        with open(dst, "wb") as f:
            f.write(msg.SerializeToString(deterministic=True))
    elif mode == "check":
        try:
            msg.ParseFromString(data)
            verdict = "ok"
        except (message.DecodeError, UnicodeDecodeError):
            verdict = "error"
        with open(dst, "w", encoding="utf-8") as f:
            f.write(verdict)
    else:
        raise SystemExit("unknown mode " + mode)


def main():
    root, jobs = sys.argv[1], sys.argv[2]
    print("python protobuf implementation:", api_implementation.Type())
    load_modules(root)
    with open(jobs, encoding="utf-8") as f:
        for line in f:
            if line.strip():
                run(*line.split())


if __name__ == "__main__":
    main()
