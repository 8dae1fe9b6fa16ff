# SPDX-License-Identifier: MIT
"""The known answers of format version 2 (FORMAT.md section 8.6), reproduced
from the document's words with Python's hashlib and hmac and PyNaCl alone:
Argon2id, the file key, both subkeys, the header MAC, and the chunks of
tests/vectors/v2-kat.vdl opened with the payload key.

Environment: VARDELIN_FORMAT_DOC, VARDELIN_VECTORS."""
import hashlib
import hmac
import os
import re
import sys

from nacl.bindings import crypto_aead_chacha20poly1305_ietf_decrypt
from nacl.pwhash import argon2id

doc = open(os.environ["VARDELIN_FORMAT_DOC"], encoding="utf-8").read()
section = doc[doc.index("### 8.6"):]
block = section[section.index("```\n") + 4:]
block = block[:block.index("```")]
values = {}
for line in block.splitlines():
    values[line[:26].strip()] = line[26:].strip()
with open(os.path.join(os.environ["VARDELIN_VECTORS"], "kat-v2.txt"), encoding="utf-8") as f:
    assert f.read() == block, "FORMAT.md section 8.6 must quote tests/vectors/kat-v2.txt"


def hexof(label):
    return bytes.fromhex(values[label].split()[0])


password = hexof("password (UTF-8)")
salt, nonce = hexof("salt (the run's)"), hexof("file nonce")
ops, mem = (int(x) for x in re.findall(r"\d+", values["opslimit, memlimit"]))
failures = []


def check(name, got, expected):
    if got != expected:
        failures.append(name)
        print(f"FAIL: {name}: {got.hex()} != {expected.hex()}")


master = argon2id.kdf(32, password, salt, opslimit=ops, memlimit=mem * 1024)
check("master key", master, hexof("master key"))
file_key = hashlib.blake2b(nonce, digest_size=32, key=master, person=b"VRDLNFK2" + bytes(8)).digest()
check("file key", file_key, hexof("file key"))


def subkey(key, i):
    return hashlib.blake2b(b"", digest_size=32, key=key, salt=i.to_bytes(8, "little") + bytes(8),
                           person=b"VRDLNKEY" + bytes(8)).digest()


header_key, payload_key = subkey(file_key, 1), subkey(file_key, 2)
check("header key", header_key, hexof("header key (id 1)"))
check("payload key", payload_key, hexof("payload key (id 2)"))
body = b"VARDELIN" + bytes([2, 2]) + ops.to_bytes(4, "little") + mem.to_bytes(4, "little") + salt + nonce
check("header bytes 0..49", body, hexof("header bytes 0..49"))
mac = hmac.new(header_key, body, hashlib.sha512).digest()[:32]
check("header MAC", mac, hexof("header MAC"))

kat = open(os.path.join(os.environ["VARDELIN_VECTORS"], "v2-kat.vdl"), "rb").read()
check("file SHA-256", hashlib.sha256(kat).digest(), hexof("file SHA-256"))
check("file header", kat[:82], body + mac)
chunks = [kat[82:82 + 65552], kat[82 + 65552:]]
stream = b"".join(crypto_aead_chacha20poly1305_ietf_decrypt(
    c, None, i.to_bytes(11, "big") + bytes([i == len(chunks) - 1]), payload_key) for i, c in enumerate(chunks))
payload = stream[84:]
check("payload", payload, bytes(i % 251 for i in range(100000)))
check("payload SHA-256", hashlib.sha256(payload).digest(), hexof("payload SHA-256"))
sys.exit(1 if failures else 0)
