#!/usr/bin/python3
"""Gives a tunnel engine with roaming off (the project's own) a fixed address
for its clients, so it can serve as a test gateway: datagrams from any
client to --listen go on to --target from the one local address --via, and
what comes back to --via goes to the client that spoke last. One client at
a time, as the VPN tests connect. The gateway API then provisions each
client's key with the endpoint --via.

Usage: udp_pin.py --listen PORT --target HOST:PORT --via HOST:PORT
Runs until SIGTERM.
"""
import argparse
import select
import signal
import socket
import sys


def addr(text):
    host, _, port = text.rpartition(":")
    return host, int(port)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--listen", type=int, required=True, help="port on every address of the namespace")
    ap.add_argument("--target", type=addr, required=True)
    ap.add_argument("--via", type=addr, required=True)
    args = ap.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    outside = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    outside.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    outside.bind(("::", args.listen))
    inside = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    inside.bind(args.via)
    inside.connect(args.target)
    client = None
    print("ready", flush=True)
    while True:
        ready, _, _ = select.select([outside, inside], [], [])
        if outside in ready:
            data, client = outside.recvfrom(65535)
            inside.send(data)
        if inside in ready:
            try:
                data = inside.recv(65535)
            except ConnectionRefusedError:  # the engine is not up yet, or gone
                continue
            if client is not None:
                outside.sendto(data, client)


if __name__ == "__main__":
    main()
