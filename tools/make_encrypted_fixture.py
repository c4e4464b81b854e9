#!/usr/bin/env python3
"""Writes the known-answer fixture of the encrypted container with an AES-256-GCM
implementation independent of the library (python3-cryptography), so that a test
shows the library reads what the stated container rules describe.

Rules followed here: header "NODRAENC" | u32 version 1 | u32 chunk size | u64
plaintext size | 12-byte base nonce (all little-endian); chunk i holds the ciphertext
of plaintext bytes [i*chunk, (i+1)*chunk) and its 16-byte tag, sealed with the base
nonce whose last 8 bytes are xored with i (big-endian) and the additional data
header | u64 i (little-endian) | u8 1 for the last chunk, else 0.

Writes tests/data/encrypted/known_answer.plain (three chunks: two full ones of equal
content and a short one) and known_answer.nodraenc. Run: /usr/bin/python3 <this>.
"""
import os
import struct

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

KEY = bytes(range(0x20, 0x40))  # 32 bytes 0x20 .. 0x3f
BASE_NONCE = bytes.fromhex("a1a2a3a4b1b2b3b4b5b6b7b8")
CHUNK = 4096
# Chunks 0 and 1 equal, chunk 2 shorter.
FULL = bytes((i * 31 + 7) % 251 for i in range(CHUNK))
PLAIN = FULL + FULL + bytes((i * 17 + 3) % 253 for i in range(1000))


def chunk_nonce(i):
    tail = int.from_bytes(BASE_NONCE[4:], "big") ^ i
    return BASE_NONCE[:4] + tail.to_bytes(8, "big")


def container(plain):
    header = b"NODRAENC" + struct.pack("<IIQ", 1, CHUNK, len(plain)) + BASE_NONCE
    count = max(1, (len(plain) + CHUNK - 1) // CHUNK)
    out = bytearray(header)
    for i in range(count):
        aad = header + struct.pack("<QB", i, 1 if i + 1 == count else 0)
        out += AESGCM(KEY).encrypt(chunk_nonce(i), plain[i * CHUNK:(i + 1) * CHUNK], aad)
    return bytes(out)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out_dir = os.path.join(here, "..", "tests", "data", "encrypted")
    os.makedirs(out_dir, exist_ok=True)
    with open(os.path.join(out_dir, "known_answer.plain"), "wb") as f:
        f.write(PLAIN)
    with open(os.path.join(out_dir, "known_answer.nodraenc"), "wb") as f:
        f.write(container(PLAIN))


if __name__ == "__main__":
    main()
