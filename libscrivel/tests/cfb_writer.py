#!/usr/bin/python3
"""Writes small Compound File Binary files for the reader's tests.

usage: cfb_writer.py OUT [options] NAME=FILE...
  --version 3|4        major version (512- or 4096-byte sectors)
  --cutoff N           mini stream cutoff (default 4096)
  --high-sector N      put the regular streams' sectors from sector N on, so
                       that their FAT entries lie beyond the header's 109 FAT
                       sectors (the file is sparse)
  --cut NAME           end NAME's chain after its first sector
  --dir-cycle          make the root's child its own left sibling
Streams lie directly in the root storage, in a right-leaning sibling chain.
"""
import argparse
import struct

FREE, END, FATSECT, DIFSECT = 0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFFFD, 0xFFFFFFFC
NOSTREAM = 0xFFFFFFFF


def entry(name, kind, start, size, left=NOSTREAM, right=NOSTREAM, child=NOSTREAM):
    units = name.encode("utf-16-le") + b"\0\0"
    return (units.ljust(64, b"\0") + struct.pack("<HBBIII", len(units), kind, 1, left, right, child) +
            b"\0" * 36 + struct.pack("<IQ", start, size))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--version", type=int, default=3)
    ap.add_argument("--cutoff", type=int, default=4096)
    ap.add_argument("--high-sector", type=int, default=0)
    ap.add_argument("--cut", default="")
    ap.add_argument("--dir-cycle", action="store_true")
    ap.add_argument("streams", nargs="*")
    a = ap.parse_args()
    ss = 512 if a.version == 3 else 4096
    per = ss // 4
    streams = []
    for spec in a.streams:
        name, path = spec.split("=", 1)
        streams.append((name, open(path, "rb").read()))

    sectors = {}  # sector number -> bytes
    fat = {}

    def place(data, first, cut=False):
        count = max(1, -(-len(data) // ss))
        for i in range(count):
            sectors[first + i] = data[i * ss:(i + 1) * ss].ljust(ss, b"\0")
            fat[first + i] = END if i == count - 1 or (cut and i == 0) else first + i + 1
        return first + count

    # Small streams go to the mini stream, 64-byte mini sectors one after another.
    mini, minifat, starts = b"", [], {}
    for name, data in streams:
        if len(data) < a.cutoff and data:
            first = len(mini) // 64
            n = -(-len(data) // 64)
            minifat += [first + i + 1 for i in range(n - 1)] + [END]
            if name == a.cut:
                minifat[first] = END
            mini += data.ljust(n * 64, b"\0")
            starts[name] = first
    # Layout: directory, mini FAT, mini stream, then the large streams.
    nxt = 1000 if a.high_sector else 0  # low sectors: FAT and DIFAT go first
    entries_per = ss // 128
    n_entries = len(streams) + 1
    dir_data = b""
    dir_first = nxt
    nxt = place(b"\0" * (-(-n_entries // entries_per) * ss), nxt)
    minifat_first = END
    if minifat:
        minifat_first = nxt
        nxt = place(b"".join(struct.pack("<I", v) for v in minifat), nxt)
    mini_first = END
    if mini:
        mini_first = nxt
        nxt = place(mini, nxt)
    if a.high_sector:
        nxt = max(nxt, a.high_sector)
    for name, data in streams:
        if len(data) >= a.cutoff:
            starts[name] = nxt
            nxt = place(data, nxt, cut=name == a.cut)
        elif not data:
            starts[name] = END
    # FAT sectors, enough for every sector including themselves and the DIFAT.
    n_fat = 1
    while True:
        n_difat = max(0, -(-(n_fat - 109) // (per - 1)))
        total = nxt if a.high_sector else nxt + n_fat + n_difat
        if n_fat * per >= total:
            break
        n_fat += 1
    if a.high_sector:
        fat_first = 0  # sectors 0.. hold the FAT and DIFAT sectors
        assert n_fat + n_difat <= 1000
    else:
        fat_first = nxt
    fat_secs = list(range(fat_first, fat_first + n_fat))
    difat_secs = list(range(fat_first + n_fat, fat_first + n_fat + n_difat))
    for s in fat_secs:
        fat[s] = FATSECT
    for s in difat_secs:
        fat[s] = DIFSECT
    table = [FREE] * (n_fat * per)
    for s, v in fat.items():
        table[s] = v
    for i, s in enumerate(fat_secs):
        sectors[s] = b"".join(struct.pack("<I", v) for v in table[i * per:(i + 1) * per])
    rest = fat_secs[109:]
    for k, s in enumerate(difat_secs):
        chunk = rest[k * (per - 1):(k + 1) * (per - 1)]
        nxt_difat = difat_secs[k + 1] if k + 1 < len(difat_secs) else END
        sectors[s] = b"".join(struct.pack("<I", v) for v in chunk + [FREE] * (per - 1 - len(chunk))) + \
            struct.pack("<I", nxt_difat)
    # Directory: root, then the streams as a chain of right siblings.
    ids = list(range(1, len(streams) + 1))
    entries = [entry("Root Entry", 5, mini_first, len(mini), child=ids[0] if ids else NOSTREAM)]
    for i, (name, data) in enumerate(streams):
        right = ids[i + 1] if i + 1 < len(ids) else NOSTREAM
        left = 1 if a.dir_cycle and i == 0 else NOSTREAM
        entries.append(entry(name, 2, starts[name], len(data), left=left, right=right))
    dir_bytes = b"".join(entries)
    dir_bytes += b"".join(entry("", 0, 0, 0) for _ in range(-(-len(dir_bytes) // ss) * entries_per - len(entries)))
    for i in range(len(dir_bytes) // ss):
        sectors[dir_first + i] = dir_bytes[i * ss:(i + 1) * ss]
    header = bytearray(ss)
    header[0:8] = bytes.fromhex("D0CF11E0A1B11AE1")
    struct.pack_into("<HHHHH", header, 24, 0x3E, a.version, 0xFFFE, 9 if ss == 512 else 12, 6)
    struct.pack_into("<IIIIIIIII", header, 40, 0 if ss == 512 else -(-len(dir_bytes) // ss), n_fat, dir_first, 0,
                     a.cutoff, minifat_first, -(-len(minifat) * 4 // ss) if minifat else 0,
                     difat_secs[0] if difat_secs else END, len(difat_secs))
    difat_head = fat_secs[:109] + [FREE] * (109 - min(109, len(fat_secs)))
    struct.pack_into("<109I", header, 76, *difat_head)
    with open(a.out, "wb") as f:
        f.write(header)
        for s in sorted(sectors):
            f.seek((s + 1) * ss)
            f.write(sectors[s])


if __name__ == "__main__":
    main()
