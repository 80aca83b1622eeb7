#!/usr/bin/python3
"""Deciphers the service's device.conf and .config.json on its own, with
python3-cryptography, and prints the configuration's JSON text."""
import base64
import hashlib
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def decipher(key: bytes, text: bytes) -> bytes:
    raw = base64.b64decode(text, validate=True)
    iv, body = raw[:16], raw[16:]
    dec = Cipher(algorithms.AES(key), modes.CFB(iv)).decryptor()
    return dec.update(body) + dec.finalize()


def main() -> None:
    base, file_key, salt = sys.argv[1], sys.argv[2], sys.argv[3]
    with open(base + "/device.conf", "rb") as f:
        device_key = decipher(file_key.encode(), f.read())
    key = hashlib.md5(device_key + salt.encode()).hexdigest().encode()
    with open(base + "/.config.json", "rb") as f:
        sys.stdout.buffer.write(decipher(key, f.read()))


main()
