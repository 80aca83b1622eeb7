#!/usr/bin/python3
"""Calls one method of the service once per source choice and prints one line
per call: "<family> <source> <status>". Run under the bind-first shim
(LD_PRELOAD), which reads QV_SHIM_FAMILY and QV_SHIM_BIND on each connect.

  caller_probe.py METHOD USER TOKEN FAMILY:SOURCE ...
"""
import os
import sys

import grpc


def main():
    method, user, token = sys.argv[1:4]
    for choice in sys.argv[4:]:
        family, source = choice.split(":", 1)
        os.environ["QV_SHIM_FAMILY"] = family
        os.environ["QV_SHIM_BIND"] = source
        with grpc.insecure_channel("127.0.0.1:31055") as channel:
            fn = channel.unary_unary(f"/server.QuorVane/{method}")
            try:
                fn(b"", metadata=[("quorvane-user", user), ("quorvane-token", token)], timeout=10)
                status = "OK"
            except grpc.RpcError as e:
                status = e.code().name
        print(family, source, status, flush=True)


if __name__ == "__main__":
    main()
