#!/usr/bin/env python3
"""Writes the vault known-answer fixtures with an independent ChaCha20-Poly1305
(python3-cryptography), so the C++ format code is checked against another implementation.

  vault_two_chunks.bin  VLVAULT1 file of 65,536 + 1,000 plaintext bytes (two records)
  sealed_box.bin        nonce | ciphertext | tag of SEALED_TEXT

Key: bytes 0..31. Base nonce: a0..ab. Box nonce: 10..1b. Plaintext byte i: (7*i + 3) & 0xff.
Usage: scripts/make_vault_fixtures.py [out_dir]  (default vistrel-vault/tests/fixtures)
"""
import os
import struct
import sys

from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

KEY = bytes(range(32))
BASE_NONCE = bytes(range(0xA0, 0xAC))
BOX_NONCE = bytes(range(0x10, 0x1C))
CHUNK = 65536
PLAIN_LEN = CHUNK + 1000
SEALED_TEXT = b"vistrel sealed box fixture"


def chunk_nonce(base: bytes, n: int) -> bytes:
    tail = bytes(a ^ b for a, b in zip(base[4:], struct.pack("<Q", n)))
    return base[:4] + tail


def vault_file(plain: bytes) -> bytes:
    aead = ChaCha20Poly1305(KEY)
    out = bytearray(b"VLVAULT1" + BASE_NONCE)
    for n, off in enumerate(range(0, len(plain), CHUNK)):
        sealed = aead.encrypt(chunk_nonce(BASE_NONCE, n), plain[off:off + CHUNK], None)
        out += struct.pack("<I", len(sealed)) + sealed
    return bytes(out)


def main() -> None:
    here = os.path.dirname(os.path.abspath(__file__))
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "vistrel-vault", "tests", "fixtures")
    os.makedirs(out_dir, exist_ok=True)
    plain = bytes((7 * i + 3) & 0xFF for i in range(PLAIN_LEN))
    with open(os.path.join(out_dir, "vault_two_chunks.bin"), "wb") as f:
        f.write(vault_file(plain))
    box = BOX_NONCE + ChaCha20Poly1305(KEY).encrypt(BOX_NONCE, SEALED_TEXT, None)
    with open(os.path.join(out_dir, "sealed_box.bin"), "wb") as f:
        f.write(box)


if __name__ == "__main__":
    main()
