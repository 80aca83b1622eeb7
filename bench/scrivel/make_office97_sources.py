#!/usr/bin/python3
"""Writes the sources of the Office 97-2003 benchmark documents, which
LibreOffice then converts: a long text (.doc), a large sheet (.csv to .xls)
and a deck of many slides with notes (.fodp to .ppt)."""
import random
import sys
from xml.sax.saxutils import escape

WORDS = ("alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima mike "
         "november oscar papa quebec romeo sierra tango uniform victor whiskey xray yankee zulu").split()
RNG = random.Random(7)


def line(n=12):
    return " ".join(RNG.choice(WORDS) + str(RNG.randrange(100)) for _ in range(n))


def text(path, lines):
    with open(path, "w", encoding="utf-8") as f:
        for i in range(lines):
            f.write("%d %s café\n" % (i, line()))


def csv(path, rows):
    with open(path, "w", encoding="utf-8") as f:
        for i in range(rows):
            f.write('"%s",%d,%.3f,%d,"%s"\n' % (line(3), i, i / 7, RNG.randrange(10 ** 6), line(2)))


def fodp(path, slides):
    pages = []
    for i in range(slides):
        pages.append(
            '<draw:page draw:name="p%d"><draw:frame svg:x="2cm" svg:y="2cm" svg:width="20cm" svg:height="3cm">'
            '<draw:text-box><text:p>%s</text:p></draw:text-box></draw:frame>'
            '<draw:frame svg:x="2cm" svg:y="6cm" svg:width="20cm" svg:height="10cm"><draw:text-box>%s'
            '</draw:text-box></draw:frame><presentation:notes><draw:frame presentation:class="notes" '
            'svg:x="2cm" svg:y="14cm" svg:width="17cm" svg:height="10cm"><draw:text-box><text:p>%s</text:p>'
            '</draw:text-box></draw:frame></presentation:notes></draw:page>'
            % (i, escape(line(5)), "".join("<text:p>%s</text:p>" % escape(line()) for _ in range(8)),
               escape(line(20))))
    with open(path, "w", encoding="utf-8") as f:
        f.write('<?xml version="1.0" encoding="UTF-8"?><office:document '
                'xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
                'xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" '
                'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" '
                'xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" '
                'xmlns:presentation="urn:oasis:names:tc:opendocument:xmlns:presentation:1.0" '
                'office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.presentation">'
                '<office:body><office:presentation>%s</office:presentation></office:body></office:document>'
                % "".join(pages))


if __name__ == "__main__":
    out, scale = sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 1
    text(out + "/big.txt", 60000 * scale)
    csv(out + "/big.csv", min(65000, 30000 * scale))
    fodp(out + "/big.fodp", 1500 * scale)
