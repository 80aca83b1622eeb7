#!/usr/bin/python3
"""Writes many small documents (text, docx, PDF) in nested folders for the archive benchmark."""
import os
import sys

from make_docs import RNG, WORDS, docx, line, pdf


def main(out, count):
    for i in range(count):
        folder = os.path.join(out, "docs", "d%02d" % (i % 10))
        os.makedirs(folder, exist_ok=True)
        kind = i % 3
        if kind == 0:
            with open(os.path.join(folder, "note%04d.txt" % i), "w") as f:
                f.write("\n".join(line(i * 40 + j) for j in range(40)) + "\n")
        elif kind == 1:
            docx(os.path.join(folder, "memo%04d.docx" % i), 30)
        else:
            pdf(os.path.join(folder, "page%04d.pdf" % i), 1)


if __name__ == "__main__":
    _ = (RNG, WORDS)
    main(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 300)
