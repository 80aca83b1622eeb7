#!/usr/bin/python3
"""Writes a PDF corpus shaped like office output, with the words its pictures
show in pictures.txt (one word a line) for the recall of text recognition.

  report.pdf    200 text pages drawn in ICC-based colour spaces (as office
                and print work exports them), a logo picture on every page
  scans.pdf     12 scanned pages, one of them twice under two image objects
  decor.pdf     60 text pages with rules, bullets, flat colour bands and a
                shared photo-like background
  brochure.pdf  a few MB: 30 pages, each with photos, a chart with labels
                and the logo

Usage: make_pdf_corpus.py DIR"""
import io
import os
import random
import struct
import sys
import zlib

from PIL import Image, ImageDraw, ImageFont

FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
WORDS = ("alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima mike november oscar papa "
         "quebec romeo sierra tango uniform victor whiskey xray yankee zulu").split()
# The pictures' own words, none of them in the pages' text: recall counts them.
SHOWN = ("amber basil cedar dune ember fjord garnet harbor iris jasper kelp lotus marble nectar onyx pepper quartz "
         "raven saffron tundra umber violet willow yarrow zephyr").split()
RNG = random.Random(11)


def s15(v):
    """An ICC s15Fixed16 number."""
    return struct.pack(">i", int(round(v * 65536)))


def icc_profile(kind, tags):
    """An ICC version 2 profile: kind is class, colour space and connection
    space (12 bytes); tags are (signature, body) pairs, desc and wtpt first."""
    name = b"built for the benchmark\0"
    desc = b"desc\0\0\0\0" + struct.pack(">I", len(name)) + name + b"\0" * 12 + b"\0" * 67
    wtpt = b"XYZ \0\0\0\0" + s15(0.9642) + s15(1.0) + s15(0.8249)
    tags = [(b"desc", desc), (b"wtpt", wtpt)] + tags
    table, data = b"", b""
    offset = 128 + 4 + 12 * len(tags)
    for sig, body in tags:
        table += sig + struct.pack(">II", offset + len(data), len(body))
        data += body + b"\0" * (-len(body) % 4)
    size = offset + len(data)
    head = struct.pack(">I", size) + b"lcms" + struct.pack(">I", 0x02100000) + kind + b"\0" * 12 + b"acsp"
    head += b"APPL" + b"\0" * 20 + struct.pack(">I", 0) + s15(0.9642) + s15(1.0) + s15(0.8249) + b"lcms"
    head += b"\0" * (128 - len(head))
    return head + struct.pack(">I", len(tags)) + table + data


def srgb_profile():
    """An sRGB display profile with sampled tone curves of 1024 points, the
    form office suites embed (about 6 KiB)."""
    def xyz(x, y, z):
        return b"XYZ \0\0\0\0" + s15(x) + s15(y) + s15(z)

    curve = [((i / 1023) / 12.92 if i / 1023 <= 0.04045 else ((i / 1023 + 0.055) / 1.055) ** 2.4) for i in range(1024)]
    curv = b"curv\0\0\0\0" + struct.pack(">I", 1024) + b"".join(struct.pack(">H", int(round(c * 65535))) for c in curve)
    return icc_profile(b"mntrRGB XYZ ", [
        (b"rXYZ", xyz(0.4361, 0.2225, 0.0139)), (b"gXYZ", xyz(0.3851, 0.7169, 0.0971)),
        (b"bXYZ", xyz(0.1431, 0.0606, 0.7141)), (b"rTRC", curv + b"\0\0"), (b"gTRC", curv + b"\0\0"),
        (b"bTRC", curv + b"\0\0")])


def cmyk_profile(grid=9):
    """A CMYK printer profile whose ink-to-colour table is a lut16 of grid^4
    points, the form print work embeds (a transform from it is costly)."""
    def lab(c, m, y, k):  # a plain ink model, encoded as 16-bit Lab of ICC v2
        r, g, b = [(1 - v) * (1 - k) for v in (c, m, y)]
        light = 0.3 * r + 0.59 * g + 0.11 * b
        a, bb = (r - g) * 80, (g - b) * 80
        return (int(light * 65280), int((a + 128) * 256), int((bb + 128) * 256))

    def lut16(inputs, outputs, table):
        head = b"mft2\0\0\0\0" + bytes([inputs, outputs, grid, 0]) + b"".join(s15(v) for v in (1, 0, 0, 0, 1, 0, 0, 0, 1))
        identity = b"".join(struct.pack(">H", v) for v in (0, 65535))
        return head + struct.pack(">HH", 2, 2) + identity * inputs + table + identity * outputs

    pts = [i / (grid - 1) for i in range(grid)]
    clut = b"".join(struct.pack(">HHH", *[max(0, min(65535, v)) for v in lab(c, m, y, k)])
                    for c in pts for m in pts for y in pts for k in pts)
    # Colour to inks, only so that the profile links both ways: grey from lightness.
    back = b"".join(struct.pack(">HHHH", 0, 0, 0, 65535 - int(pts[i] * 65535)) for i in range(grid)
                    for _ in range(grid * grid))
    return icc_profile(b"prtrCMYKLab ", [(b"A2B0", lut16(4, 3, clut)), (b"B2A0", lut16(3, 4, back))])


SRGB = srgb_profile()
CMYK = cmyk_profile()


def words(n):
    return " ".join(RNG.choice(WORDS) for _ in range(n))


def shown_words(n):
    return " ".join(RNG.choice(SHOWN) + str(RNG.randrange(10, 100)) for _ in range(n))


class Pdf:
    """Objects by number; pages drawn from content text and named resources."""

    def __init__(self):
        self.objs = [None, None]  # catalog, pages
        self.pages = []
        self.font = self.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>")
        self.icc = self.stream("/N 3", zlib.compress(SRGB), flate=True)
        self.cs = self.add("[/ICCBased %d 0 R]" % self.icc)
        self.cmyk = self.add("[/ICCBased %d 0 R]" % self.stream("/N 4", zlib.compress(CMYK), flate=True))

    def add(self, body):
        self.objs.append(body)
        return len(self.objs)

    def stream(self, dict_body, data, flate=False):
        f = " /Filter /FlateDecode" if flate else ""
        return self.add(("<< %s%s /Length %d >>\nstream\n" % (dict_body, f, len(data))).encode("latin1") + data +
                        b"\nendstream")

    def image(self, img, jpeg=False, icc=False):
        """An image XObject from a PIL picture."""
        img = img.convert("RGB")
        cs = "%d 0 R" % self.cs if icc else "/DeviceRGB"
        head = "/Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace %s /BitsPerComponent 8" % (
            img.width, img.height, cs)
        if jpeg:
            out = io.BytesIO()
            img.save(out, "JPEG", quality=85)
            return self.stream(head + " /Filter /DCTDecode", out.getvalue())
        return self.stream(head, zlib.compress(img.tobytes()), flate=True)

    def page(self, content, images=()):
        xobj = " ".join("/Im%d %d 0 R" % (i, ref) for i, ref in enumerate(images))
        contents = self.stream("", zlib.compress(content.encode("latin1")), flate=True)
        self.pages.append(self.add(
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents %d 0 R /Resources << /Font << /F1 %d 0 R >> "
            "/ColorSpace << /CS0 %d 0 R /CS1 %d 0 R >> /XObject << %s >> >> >>" % (contents, self.font, self.cs, self.cmyk, xobj)))

    def write(self, path):
        self.objs[0] = "<< /Type /Catalog /Pages 2 0 R >>"
        self.objs[1] = "<< /Type /Pages /Kids [%s] /Count %d >>" % (" ".join("%d 0 R" % p for p in self.pages),
                                                                   len(self.pages))
        out = bytearray(b"%PDF-1.5\n")
        offsets = []
        for i, o in enumerate(self.objs):
            offsets.append(len(out))
            out += b"%d 0 obj\n" % (i + 1) + (o if isinstance(o, bytes) else o.encode("latin1")) + b"\nendobj\n"
        xref = len(out)
        out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(self.objs) + 1)
        for off in offsets:
            out += b"%010d 00000 n \n" % off
        out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(self.objs) + 1, xref)
        with open(path, "wb") as f:
            f.write(out)


def text_block(lines, y=740, size=10):
    """Text in ICC-based colour spaces, colour set per line as exports do:
    headings in the printer's inks, the rest in sRGB."""
    body = "".join(("/CS1 cs 0 0 0 1 scn" if i % 12 == 0 else "/CS0 cs 0.1 0.1 0.%d scn" % (i % 10)) +
                   " (%s) Tj T*\n" % t for i, t in enumerate(lines))
    return "BT /F1 %d Tf %d TL 50 %d Td\n%sET\n" % (size, size + 3, y, body)


def draw(xobj, x, y, w, h):
    return "q %d 0 0 %d %d %d cm /Im%d Do Q\n" % (w, h, x, y, xobj)


def picture(size, lines, bg="white", fg="black", font_size=28):
    img = Image.new("RGB", size, bg)
    d = ImageDraw.Draw(img)
    f = ImageFont.truetype(FONT, font_size)
    for i, t in enumerate(lines):
        d.text((16, 12 + int(font_size * 1.6) * i), t, font=f, fill=fg)
    return img


def photo(w, h, seed):
    """Smooth shapes on a gradient: a picture without text."""
    r = random.Random(seed)
    img = Image.new("RGB", (w, h))
    d = ImageDraw.Draw(img)
    c0, c1 = [r.randrange(256) for _ in range(3)], [r.randrange(256) for _ in range(3)]
    for y in range(h):
        t = y / max(h - 1, 1)
        d.line([(0, y), (w, y)], fill=tuple(int(a + (b - a) * t) for a, b in zip(c0, c1)))
    for _ in range(6):
        x0, y0 = r.randrange(w), r.randrange(h)
        rad = r.randrange(10, max(w, h) // 3)
        d.ellipse([x0 - rad, y0 - rad, x0 + rad, y0 + rad], fill=tuple(r.randrange(256) for _ in range(3)))
    return img


def main(out):
    os.makedirs(out, exist_ok=True)
    shown = []  # words the pictures show

    logo_text = ["NORTHWIND LOGISTICS 24"]
    shown += logo_text[0].split()
    logo = picture((420, 70), logo_text, fg="navy", font_size=30)

    doc = Pdf()
    logo_ref = doc.image(logo, icc=True)
    for p in range(200):
        doc.page(text_block([words(12) for _ in range(48)]) + draw(0, 400, 740, 180, 30), [logo_ref])
    doc.write(os.path.join(out, "report.pdf"))

    doc = Pdf()
    scan_refs = []
    for p in range(12):
        lines = [shown_words(5) for _ in range(14)]
        shown += " ".join(lines).split()
        scan_refs.append(doc.image(picture((1100, 1450), lines, font_size=34), jpeg=True))
    # The same scan under a second image object, on a page of its own.
    again = doc.image(picture((1100, 1450), [], font_size=34), jpeg=True)
    for ref in scan_refs:
        doc.page(draw(0, 0, 0, 612, 792), [ref])
    doc.objs[again - 1] = doc.objs[scan_refs[3] - 1]
    doc.page(draw(0, 0, 0, 612, 792), [again])
    doc.write(os.path.join(out, "scans.pdf"))

    doc = Pdf()
    rule = doc.image(Image.new("RGB", (1200, 3), "gray"))
    bullet = doc.image(picture((9, 9), [], bg="black"))
    band = doc.image(Image.new("RGB", (1600, 120), (30, 90, 160)))
    back = doc.image(photo(800, 600, 1), jpeg=True)
    for p in range(60):
        content = draw(3, 0, 0, 612, 792) + text_block([words(10) for _ in range(40)], y=700)
        content += draw(0, 50, 720, 512, 2) + draw(2, 0, 760, 612, 32)
        content += "".join(draw(1, 40, 700 - 13 * i, 5, 5) for i in range(8))
        doc.page(content, [rule, bullet, band, back])
    doc.write(os.path.join(out, "decor.pdf"))

    doc = Pdf()
    logo_ref = doc.image(logo, icc=True)
    for p in range(30):
        refs = [logo_ref]
        content = draw(0, 400, 750, 180, 30) + text_block([words(10) for _ in range(12)], y=720)
        for k in range(4):
            refs.append(doc.image(photo(900, 600, p * 10 + k), jpeg=True))
            content += draw(len(refs) - 1, 50 + (k % 2) * 270, 300 + (k // 2) * 180, 250, 166)
        label = ["Q%d revenue %s" % (p % 4 + 1, shown_words(1))]
        shown += label[0].split()
        refs.append(doc.image(picture((700, 80), label, font_size=32)))
        content += draw(len(refs) - 1, 50, 200, 350, 40)
        doc.page(content, refs)
    doc.write(os.path.join(out, "brochure.pdf"))

    with open(os.path.join(out, "pictures.txt"), "w") as f:
        f.write("\n".join(shown) + "\n")


if __name__ == "__main__":
    main(sys.argv[1])
