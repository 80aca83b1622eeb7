#!/usr/bin/python3
"""Writes the benchmark's documents: a text-dense PDF, a docx and an xlsx."""
import random
import sys
import zipfile
import zlib

WORDS = ("alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima mike "
         "november oscar papa quebec romeo sierra tango uniform victor whiskey xray yankee zulu").split()


RNG = random.Random(5)


def line(i, n=12):
    # Seeded random words: repeatable, and not so regular that it compresses away.
    return " ".join(RNG.choice(WORDS) + str(RNG.randrange(100)) for _ in range(n))


def pdf(path, pages):
    objs = ["<< /Type /Catalog /Pages 2 0 R >>", None,
            "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"]
    kids = []
    for p in range(pages):
        text = "BT /F1 10 Tf 12 TL 40 760 Td\n" + "".join(
            "(%s) Tj T*\n" % line(p * 60 + i) for i in range(60)) + "ET"
        data = zlib.compress(text.encode())
        kids.append(len(objs) + 1)
        objs.append("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents %d 0 R "
                    "/Resources << /Font << /F1 3 0 R >> >> >>" % (len(objs) + 2))
        objs.append(("<< /Length %d /Filter /FlateDecode >>\nstream\n" % len(data)).encode("latin1") + data +
                    b"\nendstream")
    objs[1] = "<< /Type /Pages /Kids [%s] /Count %d >>" % (" ".join("%d 0 R" % k for k in kids), pages)
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for i, o in enumerate(objs):
        offsets.append(len(out))
        body = o if isinstance(o, bytes) else o.encode("latin1")
        out += b"%d 0 obj\n" % (i + 1) + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1)
    for off in offsets:
        out += b"%010d 00000 n \n" % off
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objs) + 1, xref)
    open(path, "wb").write(out)


def docx(path, paragraphs):
    body = "".join("<w:p><w:r><w:t>%s</w:t></w:r></w:p>" % line(i) for i in range(paragraphs))
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml",
                   "<Types xmlns='http://schemas.openxmlformats.org/package/2006/content-types'>"
                   "<Override PartName='/word/document.xml' ContentType='application/"
                   "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml'/></Types>")
        z.writestr("word/document.xml",
                   "<w:document xmlns:w='http://schemas.openxmlformats.org/wordprocessingml/2006/main'>"
                   "<w:body>%s</w:body></w:document>" % body)


def xlsx(path, rows):
    strings = "".join("<si><t>%s</t></si>" % line(i, 4) for i in range(rows))
    cells = "".join("<row r='%d'><c r='A%d' t='s'><v>%d</v></c><c r='B%d'><v>%d</v></c></row>" % (i + 1, i + 1, i, i + 1, i * 3)
                    for i in range(rows))
    ns = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml",
                   "<Types xmlns='http://schemas.openxmlformats.org/package/2006/content-types'>"
                   "<Override PartName='/xl/sharedStrings.xml' ContentType='application/"
                   "vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml'/>"
                   "<Override PartName='/xl/worksheets/sheet1.xml' ContentType='application/"
                   "vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml'/></Types>")
        z.writestr("xl/sharedStrings.xml", "<sst xmlns='%s'>%s</sst>" % (ns, strings))
        z.writestr("xl/worksheets/sheet1.xml", "<worksheet xmlns='%s'><sheetData>%s</sheetData></worksheet>" % (ns, cells))


if __name__ == "__main__":
    out, scale = sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 1
    pdf(out + "/dense.pdf", 1000 * scale)
    docx(out + "/big.docx", 100000 * scale)
    xlsx(out + "/big.xlsx", 100000 * scale)
