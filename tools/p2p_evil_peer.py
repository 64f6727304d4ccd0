#!/usr/bin/env python3
"""A hostile v1 peer against a node on its real threads (the probe given as argument).

Frames and payloads are built here from the wire layout alone: 4 magic bytes, the type
padded to 12 bytes, the little-endian payload size, the first 4 bytes of the payload's
double SHA-256, the payload. The node's replies and its "net" log lines are checked.
"""

import hashlib
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time

TIMEOUT = 20.0


def sha256d(b):
    return hashlib.sha256(hashlib.sha256(b).digest()).digest()


def compact_size(n):
    if n < 0xFD:
        return bytes([n])
    if n <= 0xFFFF:
        return b"\xfd" + struct.pack("<H", n)
    return b"\xfe" + struct.pack("<I", n)


def version_payload(version=70016, nonce=0x0102030405060708):
    """The 13 fields: addresses in the 16-byte form, ports big-endian."""
    p = struct.pack("<iQq", version, 1 | 8, int(time.time()))
    p += struct.pack("<Q", 0) + bytes(16) + struct.pack(">H", 0)
    p += struct.pack("<Q", 0) + bytes(16) + struct.pack(">H", 0)
    p += struct.pack("<Q", nonce)
    agent = b"/evil:0.1/"
    p += compact_size(len(agent)) + agent + struct.pack("<i", 0) + b"\x01"
    return p


class Peer:
    def __init__(self, port, magic, rcvbuf=None):
        self.magic = magic
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock.connect(("127.0.0.1", port))
        self.sock.settimeout(TIMEOUT)
        self.buf = b""

    def frame(self, msg_type, payload=b""):
        return (self.magic + msg_type.encode().ljust(12, b"\0") + struct.pack("<I", len(payload)) +
                sha256d(payload)[:4] + payload)

    def send(self, msg_type, payload=b""):
        self.sock.sendall(self.frame(msg_type, payload))

    def read(self):
        """The next frame as (type, payload); None once the node closed the connection."""
        while True:
            if len(self.buf) >= 24:
                assert self.buf[:4] == self.magic, "bad magic"
                size = struct.unpack("<I", self.buf[16:20])[0]
                if len(self.buf) >= 24 + size:
                    payload = self.buf[24:24 + size]
                    assert sha256d(payload)[:4] == self.buf[20:24], "bad checksum"
                    msg_type = self.buf[4:16].rstrip(b"\0").decode()
                    self.buf = self.buf[24 + size:]
                    return msg_type, payload
            try:
                data = self.sock.recv(65536)
            except ConnectionResetError:
                data = b""
            if not data:
                return None
            self.buf += data

    def until(self, msg_type):
        """The payload of the next frame of the type; frames before it are skipped."""
        while True:
            got = self.read()
            assert got is not None, "closed while waiting for " + msg_type
            if got[0] == msg_type:
                return got[1]

    def closed(self):
        while True:
            if self.read() is None:
                return True

    def handshake(self):
        self.send("version", version_payload())
        self.until("verack")
        self.send("verack")
        self.until("ping")


class Node:
    def __init__(self, probe, workdir):
        self.log_path = os.path.join(workdir, "debug.log")
        self.proc = subprocess.Popen([probe, os.path.join(workdir, "data"), self.log_path],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        words = self.proc.stdout.readline().split()
        assert words[0] == "port" and words[2] == "magic", words
        self.port = int(words[1])
        self.magic = bytes.fromhex(words[3])

    def peer(self, **kw):
        return Peer(self.port, self.magic, **kw)

    def log_lines(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace").splitlines()

    def await_line(self, text):
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            if any(text in line for line in self.log_lines()):
                return
            time.sleep(0.05)
        raise AssertionError("no log line with " + repr(text))

    def stop(self):
        self.proc.stdin.close()
        assert self.proc.wait(timeout=60) == 0


def evil_rows(node):
    # A ping before the version is dropped with its line.
    p = node.peer()
    p.send("ping", bytes(8))
    node.await_line('non-version message before version handshake. Message "ping"')
    p.handshake()
    # A throwing handler: logged, not punished, the next ping answered.
    p.send("ping", bytes(7))
    p.send("ping", struct.pack("<Q", 77))
    assert p.until("pong") == struct.pack("<Q", 77)
    node.await_line("ProcessMessages(ping, 7 bytes): Exception")
    # A feature message after the verack ends the connection.
    p.send("wtxidrelay")
    assert p.closed()
    node.await_line("wtxidrelay received after verack from peer=")
    # An obsolete version ends it at once, before any reply.
    old = node.peer()
    old.send("version", version_payload(version=31799))
    assert old.read() is None
    node.await_line("using obsolete version 31799; disconnecting")


def info_text_rows(node):
    p = node.peer()
    p.handshake()
    p.send("askvkivinfo", b"\x00")
    assert p.until("sendvkivinfo") == compact_size(10) + b"probe info"
    forged = b"ok\nFAKE line\x1b"
    p.send("sendvkivinfo", compact_size(len(forged)) + forged)
    node.await_line("received sendvkivinfo from peer=")
    lines = [line for line in node.log_lines() if "FAKE line" in line]
    assert len(lines) == 1 and lines[0].endswith("okFAKE line"), lines
    # A peer that asks and never reads: the node stops reading it; a second peer is served.
    flood = node.peer(rcvbuf=4096)
    flood.handshake()
    request = flood.frame("askvkivinfo", b"\x00")
    flood.sock.setblocking(False)
    sent = 0
    for _ in range(10000):
        try:
            sent += flood.sock.send(request)
        except BlockingIOError:
            break
    other = node.peer()
    other.handshake()
    other.send("askvkivinfo")
    assert other.until("sendvkivinfo") == compact_size(10) + b"probe info"
    assert sent > 0


def main():
    probe = sys.argv[1]
    with tempfile.TemporaryDirectory() as workdir:
        node = Node(probe, workdir)
        try:
            evil_rows(node)
            info_text_rows(node)
        finally:
            node.stop()
    print("p2p_evil_peer: all rows passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
