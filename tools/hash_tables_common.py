"""Helpers shared by the table generators: the deterministic test bytes and the
rewriting of the generated regions in the C++ test sources."""

import pathlib
import re

MASK64 = (1 << 64) - 1
ROOT = pathlib.Path(__file__).resolve().parent.parent


def test_bytes(length, seed):
    """splitmix64 stream; mirrors TestBytes in src/test/crypto/test_bytes.h."""
    out = bytearray()
    state = seed & MASK64
    while len(out) < length:
        state = (state + 0x9E3779B97F4A7C15) & MASK64
        z = state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK64
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK64
        z ^= z >> 31
        out += z.to_bytes(8, "little")
    return bytes(out[:length])


def replace_region(relpath, name, lines):
    """Replaces the lines between the markers of region `name` in a test source."""
    path = ROOT / relpath
    text = path.read_text()
    begin = f"// BEGIN GENERATED {name} (tools/{pathlib.Path(__import__('sys').argv[0]).name})\n"
    end = f"// END GENERATED {name}\n"
    pattern = re.compile(re.escape(begin) + r".*?" + re.escape(end), re.S)
    if not pattern.search(text):
        raise SystemExit(f"{relpath}: no region {name}")
    body = "".join(line + "\n" for line in lines)
    text = pattern.sub(lambda m: begin + body + end, text)
    path.write_text(text)
