#!/usr/bin/python3
"""Makes flat installer packages for tests and benchmarks.

  make_pkg.py --root <tree> --out <x.pkg> [--id <identifier>]
              [--key <rsa key.pem> --cert <leaf.pem> [--chain <ca.pem> ...]]
  make_pkg.py --ca <dir>     a test CA and an installer certificate under it
                             (ca.pem, ca.key, leaf.pem, leaf.key)

The payload is the tree as a gzip cpio archive ("Payload"), beside a small
"PackageInfo"; both go into a xar archive written by `bsdtar --format xar`.
With a key, the archive is signed as the package tools expect: a signature
element in the table of contents with the certificate list, the RSA
signature (PKCS#1 v1.5, SHA-1, made with the openssl command) of the
compressed table placed in the heap right after the table's SHA-1 checksum.
"""
import argparse
import base64
import hashlib
import os
import pathlib
import struct
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET
import zlib


def run(*args, **kw):
    subprocess.run(list(args), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, **kw)


def make_ca(d):
    d = pathlib.Path(d)
    d.mkdir(parents=True, exist_ok=True)
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(d / "ca.key"),
        "-out", str(d / "ca.pem"), "-days", "2", "-subj", "/CN=Quorvane Test Package CA",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
    run("openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", str(d / "leaf.key"),
        "-out", str(d / "leaf.csr"), "-subj", "/CN=Developer ID Installer: Quorvane Test")
    (d / "leaf.ext").write_text("basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n")
    run("openssl", "x509", "-req", "-in", str(d / "leaf.csr"), "-CA", str(d / "ca.pem"), "-CAkey",
        str(d / "ca.key"), "-CAcreateserial", "-days", "2", "-out", str(d / "leaf.pem"), "-extfile", str(d / "leaf.ext"))


def der_of(pem_path):
    return subprocess.run(["openssl", "x509", "-in", str(pem_path), "-outform", "DER"], check=True,
                          capture_output=True).stdout


def local(tag):
    return tag.rsplit("}", 1)[-1]


def sign(unsigned, out, key, certs):
    data = pathlib.Path(unsigned).read_bytes()
    _, hsize, ver, toc_c, toc_u, alg = struct.unpack(">4sHHQQI", data[:28])
    toc_comp = data[hsize:hsize + toc_c]
    heap = data[hsize + toc_c:]
    root = ET.fromstring(zlib.decompress(toc_comp))
    toc = next(c for c in root if local(c.tag) == "toc")
    ck = next(c for c in toc if local(c.tag) == "checksum")
    ck_off = int(next(c for c in ck if local(c.tag) == "offset").text)
    ck_size = int(next(c for c in ck if local(c.tag) == "size").text)
    if ck_off != 0 or ck_size != 20 or alg != 1:
        raise SystemExit("unexpected checksum layout in the unsigned archive")
    # Probe the key's signature length.
    with tempfile.TemporaryDirectory() as t:
        probe = pathlib.Path(t) / "p"
        probe.write_bytes(b"x")
        sig_len = len(subprocess.run(["openssl", "dgst", "-sha1", "-sign", key, str(probe)], check=True,
                                     capture_output=True).stdout)
    # Members move up by the signature's size.
    for el in toc.iter():
        if local(el.tag) == "data":
            off = next(c for c in el if local(c.tag) == "offset")
            off.text = str(int(off.text) + sig_len)
    s = ET.SubElement(toc, "signature", {"style": "RSA"})
    ET.SubElement(s, "offset").text = str(ck_size)
    ET.SubElement(s, "size").text = str(sig_len)
    ki = ET.SubElement(s, "KeyInfo", {"xmlns": "http://www.w3.org/2000/09/xmldsig#"})
    xd = ET.SubElement(ki, "X509Data")
    for c in certs:
        ET.SubElement(xd, "X509Certificate").text = base64.b64encode(der_of(c)).decode()
    # The table moves the signature element next to the checksum, as the
    # package tools write it.
    toc.remove(s)
    toc.insert(list(toc).index(ck) + 1, s)
    xml = ET.tostring(root, xml_declaration=True, encoding="UTF-8")
    new_comp = zlib.compress(xml)
    digest = hashlib.sha1(new_comp).digest()
    with tempfile.TemporaryDirectory() as t:
        tp = pathlib.Path(t) / "toc"
        tp.write_bytes(new_comp)
        sig = subprocess.run(["openssl", "dgst", "-sha1", "-sign", key, str(tp)], check=True,
                             capture_output=True).stdout
    header = struct.pack(">4sHHQQI", b"xar!", hsize, ver, len(new_comp), len(xml), alg) + data[28:hsize]
    with open(out, "wb") as f:
        f.write(header + new_comp + digest + sig + heap[ck_size:])


def make(root, out, ident, key, certs):
    with tempfile.TemporaryDirectory() as t:
        t = pathlib.Path(t)
        (t / "PackageInfo").write_text(
            f'<?xml version="1.0" encoding="utf-8"?>\n<pkg-info identifier="{ident}" version="1.0" '
            f'install-location="/" format-version="2"/>\n')
        run("bsdtar", "-c", "-z", "--format", "odc", "-f", str(t / "Payload"), "-C", str(root), ".")
        unsigned = t / "unsigned.xar"
        run("bsdtar", "--format", "xar", "-c", "-f", str(unsigned), "-C", str(t), "PackageInfo", "Payload")
        if key:
            sign(unsigned, out, key, certs)
        else:
            os.replace(unsigned, out)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--ca")
    ap.add_argument("--root")
    ap.add_argument("--out")
    ap.add_argument("--id", default="com.quorvane.test")
    ap.add_argument("--key")
    ap.add_argument("--cert")
    ap.add_argument("--chain", action="append", default=[])
    a = ap.parse_args()
    if a.ca:
        make_ca(a.ca)
        return 0
    if not a.root or not a.out or (a.key and not a.cert):
        ap.error("--root and --out are needed, and --cert with --key")
    make(a.root, a.out, a.id, a.key, [a.cert] + a.chain if a.key else [])
    return 0


if __name__ == "__main__":
    sys.exit(main())
