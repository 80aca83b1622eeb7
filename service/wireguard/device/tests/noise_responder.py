#!/usr/bin/python3
# An independent responder for the handshake tests, written from the protocol
# with hashlib, hmac and python3-cryptography. Reads an initiation, prints the
# initiator's static key, the timestamp, a response and one transport message
# (counter 0) sealed with the derived key.
import hashlib
import hmac
import os
import sys

from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat


def blake(*parts):
    h = hashlib.blake2s()
    for p in parts:
        h.update(p)
    return h.digest()


def kdf(n, key, data):
    prk = hmac.new(key, data, hashlib.blake2s).digest()
    out, t = [], b""
    for i in range(1, n + 1):
        t = hmac.new(prk, t + bytes([i]), hashlib.blake2s).digest()
        out.append(t)
    return out


def dh(priv, pub):
    return X25519PrivateKey.from_private_bytes(priv).exchange(X25519PublicKey.from_public_bytes(pub))


def public(priv):
    return X25519PrivateKey.from_private_bytes(priv).public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)


def aead(key, counter=0):
    return ChaCha20Poly1305(key), bytes(4) + counter.to_bytes(8, "little")


def main():
    identifier, spriv, msg = sys.argv[1].encode(), bytes.fromhex(sys.argv[2]), bytes.fromhex(sys.argv[3])
    spub = public(spriv)
    mac1_ok = hashlib.blake2s(msg[:116], key=blake(b"mac1----", spub), digest_size=16).digest() == msg[116:132]

    ck = blake(b"Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s")
    h = blake(blake(ck, identifier), spub)
    sender, eph = msg[4:8], msg[8:40]
    (ck,) = kdf(1, ck, eph)
    h = blake(h, eph)
    ck, k = kdf(2, ck, dh(spriv, eph))
    c, n = aead(k)
    static = c.decrypt(n, msg[40:88], h)
    h = blake(h, msg[40:88])
    ck, k = kdf(2, ck, dh(spriv, static))
    c, n = aead(k)
    stamp = c.decrypt(n, msg[88:116], h)
    h = blake(h, msg[88:116])

    epriv = os.urandom(32)
    epub = public(epriv)
    h = blake(h, epub)
    (ck,) = kdf(1, ck, epub)
    (ck,) = kdf(1, ck, dh(epriv, eph))
    (ck,) = kdf(1, ck, dh(epriv, static))
    ck, tau, k = kdf(3, ck, bytes(32))
    h = blake(h, tau)
    c, n = aead(k)
    empty = c.encrypt(n, b"", h)
    body = (2).to_bytes(4, "little") + os.urandom(4) + sender + epub + empty
    mac1 = hashlib.blake2s(body, key=blake(b"mac1----", static), digest_size=16).digest()
    response = body + mac1 + bytes(16)

    _, send = kdf(2, ck, b"")  # the responder receives with the first key, sends with the second
    c, n = aead(send, 0)
    transport = (4).to_bytes(4, "little") + sender + bytes(8) + c.encrypt(n, b"hello from python", None)
    print(mac1_ok, static.hex(), stamp.hex(), response.hex(), transport.hex())


main()
