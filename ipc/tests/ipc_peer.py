#!/usr/bin/python3
"""An independent end of the pipe link, written from the byte layout alone
(struct and json only). Run with the link on descriptors 3 (read) and 4
(write). It first sends a started event and a user-token event built from
fixed inputs; then, for every frame it reads, it rebuilds the frame from the
decoded fields and checks it equals the bytes received, and sends the rebuilt
frame back (with its own sequence numbers), or an event 9999 describing the
mismatch. It ends at end of file."""
import json
import os
import struct

FRAME = struct.Struct("<IHBB")      # length, header size, version, reserved
MSG = struct.Struct("<QQHHB3x")     # seq, reply seq, data type, event type, reply request

seq = 0


def encode(event_type, record):
    global seq
    seq += 1
    body = json.dumps(record, separators=(",", ":"), ensure_ascii=False).encode()
    msg = MSG.pack(seq, 0, 1, event_type, 0) + body
    return FRAME.pack(8 + len(msg), 8, 1, 0) + msg


def read_exactly(fd, n):
    out = b""
    while len(out) < n:
        chunk = os.read(fd, n - len(out))
        if not chunk:
            return None
        out += chunk
    return out


def write_all(fd, data):
    while data:
        data = data[os.write(fd, data):]


def golden_token():
    return {"Domain": "https://m.example.com", "DeviceId": "dev-1", "Version": "2.0.10", "Build": 1159,
            "Logout": False,
            "Cookie": [{"Name": "device_id", "Value": "dev-1", "Path": "", "Domain": "",
                        "Expires": -62135596800, "MaxAge": 0, "Secure": True, "HttpOnly": True, "SameSite": 0}]}


def main():
    write_all(4, encode(2, {"Placeholder": 0}) + encode(5, golden_token()))
    expect_seq = 1
    while True:
        head = read_exactly(3, 8)
        if head is None:
            return
        length, hsize, version, reserved = FRAME.unpack(head)
        rest = read_exactly(3, length - 8)
        if rest is None:
            return
        s, reply, dtype, etype, rr = MSG.unpack(rest[:24])
        record = json.loads(rest[24:].decode())
        problems = []
        if (hsize, version, reserved, reply, dtype, rr) != (8, 1, 0, 0, 1, 0):
            problems.append("header fields")
        if s != expect_seq:
            problems.append("sequence %d want %d" % (s, expect_seq))
        expect_seq = s + 1
        global seq
        mine = seq
        seq = s - 1
        rebuilt = encode(etype, record)
        seq = mine
        if rebuilt != head + rest:
            problems.append("bytes differ: %s vs %s" % ((head + rest).hex(), rebuilt.hex()))
        if problems:
            write_all(4, encode(9999, {"ReturnMessage": "; ".join(problems), "ReturnData": str(etype)}))
        else:
            write_all(4, encode(etype, record))


main()
