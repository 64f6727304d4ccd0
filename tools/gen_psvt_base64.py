#!/usr/bin/env python3
"""Generates the Base64 table of src/test/script/psvt_format_tests.cpp.

Assembles the minimal PSVTs of the test (an unsigned transaction with n inputs and m outputs,
then empty input and output maps) from the record layout alone and encodes them with Python's
base64 module, an encoder independent of the one under test. Run once; paste the output into
the test.
"""
import base64
import struct


def compact_size(n):
    if n < 253:
        return bytes([n])
    if n <= 0xFFFF:
        return b'\xfd' + struct.pack('<H', n)
    if n <= 0xFFFFFFFF:
        return b'\xfe' + struct.pack('<I', n)
    return b'\xff' + struct.pack('<Q', n)


def field(b):
    return compact_size(len(b)) + b


def fake_txid(n):
    return bytes((n + i) & 0xFF for i in range(32))


def simple_tx(n_in, n_out):
    tx = struct.pack('<I', 2) + compact_size(n_in)
    for i in range(n_in):
        tx += fake_txid(i + 1) + struct.pack('<I', i) + b'\x00' + struct.pack('<I', 0xFFFFFFFF)
    tx += compact_size(n_out)
    for i in range(n_out):
        tx += struct.pack('<q', 1000 + i) + field(b'\x51')
    return tx + struct.pack('<I', 0)


def minimal_psvt(n_in, n_out):
    out = b'psvt\xff' + field(b'\x00') + field(simple_tx(n_in, n_out)) + b'\x00'
    return out + b'\x00' * (n_in + n_out)


def main():
    for n_in, n_out in ((1, 1), (0, 0), (2, 3)):
        b = minimal_psvt(n_in, n_out)
        print('    {"%s",\n     "%s"},' % (b.hex(), base64.b64encode(b).decode()))


if __name__ == '__main__':
    main()
