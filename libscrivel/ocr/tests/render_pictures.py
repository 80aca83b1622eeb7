#!/usr/bin/python3
"""Renders the OCR test pictures into a folder, with expected.json holding the
lines each one shows (top to bottom, left to right). Usage: render_pictures.py DIR"""
import json
import os
import struct
import sys
import zlib

from PIL import Image, ImageDraw, ImageFont

CJK = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc"


def font(size):
    return ImageFont.truetype(CJK, size)


def page(size, lines, bg="white", fg="black"):
    """lines: (x, y, text, font size)"""
    img = Image.new("RGB", size, bg)
    d = ImageDraw.Draw(img)
    for x, y, text, fs in lines:
        d.text((x, y), text, font=font(fs), fill=fg)
    return img


def main(out):
    os.makedirs(out, exist_ok=True)
    expected = {}

    en = ["The quick brown fox jumps over", "the lazy dog 1234567890.", "Invoice total: 42.50 EUR"]
    img = page((820, 210), [(20, 20 + 64 * i, t, 30) for i, t in enumerate(en)])
    img.save(os.path.join(out, "en.png"))
    expected["en.png"] = en
    img.convert("CMYK").save(os.path.join(out, "cmyk.jpg"), quality=95)
    expected["cmyk.jpg"] = en
    img.save(os.path.join(out, "scan.pdf"), resolution=100)
    expected["scan.pdf"] = en

    zh = ["中华人民共和国成立于一九四九年", "身份证号码和银行卡号属于敏感信息"]
    img = page((760, 190), [(20, 24 + 84 * i, t, 34) for i, t in enumerate(zh)])
    img.save(os.path.join(out, "zh.png"))
    expected["zh.png"] = zh
    img.rotate(180).save(os.path.join(out, "turned.png"))
    expected["turned.png"] = zh
    img.save(os.path.join(out, "zh.bmp"))
    expected["zh.bmp"] = zh

    # Small condensed Latin text: the model emits no space between most words.
    tight = ["Movie Shots Dataset for the lazy reader", "i have seen it and we can go home now",
             "Quarterly numbers look fine to me today"]
    condensed = ImageFont.truetype("/usr/share/fonts/truetype/dejavu/DejaVuSansCondensed.ttf", 14)
    img = Image.new("RGB", (420, 100), "white")
    d = ImageDraw.Draw(img)
    for i, t in enumerate(tight):
        d.text((5, 5 + 30 * i), t, font=condensed, fill="black")
    img.save(os.path.join(out, "tight.png"))
    expected["tight.png"] = tight

    mixed = ["订单号 A1234 共计 56.78 元"]
    page((620, 90), [(20, 24, mixed[0], 32)]).save(os.path.join(out, "mixed.png"))
    expected["mixed.png"] = mixed

    # A window: title bar, a side list, a panel with a paragraph and a button.
    img = Image.new("RGB", (900, 520), (246, 246, 246))
    d = ImageDraw.Draw(img)
    d.rectangle((0, 0, 900, 56), fill=(40, 60, 110))
    d.text((24, 12), "Quarterly Report Viewer", font=font(26), fill="white")
    d.rectangle((0, 56, 220, 520), fill=(225, 228, 235))
    side = ["Overview", "Sales 2024", "客户名单"]
    for i, t in enumerate(side):
        d.text((24, 90 + 60 * i), t, font=font(24), fill=(20, 20, 20))
    body = ["Revenue grew by 12 percent", "净利润同比增长百分之八", "Contact: finance@example.com"]
    for i, t in enumerate(body):
        d.text((260, 100 + 70 * i), t, font=font(26), fill=(10, 10, 10))
    d.rectangle((260, 400, 420, 452), fill=(30, 120, 220))
    d.text((290, 410), "Export", font=font(24), fill="white")
    img.save(os.path.join(out, "screen.png"))
    expected["screen.png"] = ["Quarterly Report Viewer", "Overview", "Revenue grew by 12 percent", "Sales 2024",
                              "净利润同比增长百分之八", "客户名单", "Contact: finance@example.com", "Export"]

    # Text on a transparent background whose clear pixels have the text's own
    # colour: dark on clear black, light on clear white.
    clear = ["Transparent invoice 4711", "Confidential salary list"]
    for name, ink, hidden in (("clear-dark.png", (20, 20, 20, 255), (0, 0, 0, 0)),
                              ("clear-light.png", (250, 250, 250, 255), (255, 255, 255, 0))):
        img = Image.new("RGBA", (760, 190), hidden)
        d = ImageDraw.Draw(img)
        for i, t in enumerate(clear):
            d.text((20, 24 + 84 * i), t, font=font(34), fill=ink)
        img.save(os.path.join(out, name))
        expected[name] = clear

    Image.new("RGB", (400, 300), "white").save(os.path.join(out, "blank.png"))
    Image.new("RGB", (1, 1), "black").save(os.path.join(out, "one.png"))

    # A header claiming 30000 x 30000 pixels followed by a cut stream.
    ihdr = struct.pack(">IIBBBBB", 30000, 30000, 8, 2, 0, 0, 0)
    chunk = lambda kind, data: struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    with open(os.path.join(out, "huge.png"), "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(b"\0" * 4096)))

    with open(os.path.join(out, "expected.json"), "w", encoding="utf-8") as f:
        json.dump(expected, f, ensure_ascii=False, indent=1)


if __name__ == "__main__":
    main(sys.argv[1])
