#!/usr/bin/python3
"""Independent check of a quarantine entry: ENTRY must equal SOURCE combined
by exclusive or with KEY, the key's phase starting again every 4 MiB.
Exit 0 when it does."""
import sys

BLOCK = 4 * 1024 * 1024


def main(source, entry, key):
    key = key.encode()
    with open(source, "rb") as s, open(entry, "rb") as e:
        while True:
            block = s.read(BLOCK)
            got = e.read(BLOCK)
            if not block:
                return 0 if not got else 1
            repeated = (key * (len(block) // len(key) + 1))[: len(block)]
            want = bytes(a ^ b for a, b in zip(block, repeated))
            if got != want:
                return 1


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:4]))
