#!/usr/bin/env python3
"""Expected digests of the fixed-tag writers: SHA256(SHA256(tag) || SHA256(tag) || message)."""
import hashlib

CASES = [
    ("TapTweak", bytes(range(32))),
    ("Tx Relay Salting", (1).to_bytes(8, "little") + (0xFFFFFFFFFFFFFFFE).to_bytes(8, "little")),
    ("Tx Relay Salting", b""),
]

for tag, msg in CASES:
    t = hashlib.sha256(tag.encode()).digest()
    print('    {"%s", "%s", "%s"},' % (tag, msg.hex(), hashlib.sha256(t + t + msg).hexdigest()))
