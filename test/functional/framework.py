"""The functional tests' tools: vorlentd processes on the loopback of a network namespace of
their own, JSON-RPC over http.client with the cookie login, and the wire format of blocks and
transactions computed here, from the bytes, never by the node."""
import base64
import errno
import hashlib
import http.client
import json
import os
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

WAIT_SECONDS = 30
# Set by CI (contrib/run-tests.sh), where every scenario can run whole: a skip there fails.
CI_MARK = "VK_CI"
BASE_P2P_PORT = 19400
BASE_RPC_PORT = 19500


def on_tmpfs(node, directory, size, body):
    """Runs body(node, directory) with a tmpfs of size mounted at directory (made here), in the
    mount namespace run.py made; then kills the node and unmounts it. 77 (skipped) where no tmpfs
    can be mounted."""
    os.makedirs(directory)
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", directory], capture_output=True, text=True)
    if mounted.returncode != 0:
        # Run as root (CI is) a tmpfs can always be mounted: not being able to is a failure.
        check(os.geteuid() != 0 and not os.environ.get(CI_MARK), "no tmpfs can be mounted: " + mounted.stderr.strip())
        print("skipped: no tmpfs can be mounted in this mount namespace: " + mounted.stderr.strip())
        return 77
    try:
        return body(node, directory)
    finally:
        node.kill()
        subprocess.run(["umount", "-l", directory])


class TestFailure(Exception):
    pass


def fill_file(path):
    """Appends to the file until the file system refuses a single byte more."""
    with open(path, "ab", buffering=0) as f:
        chunk = b"\0" * 65536
        while len(chunk):
            try:
                f.write(chunk)
            except OSError as e:
                check(e.errno == errno.ENOSPC, "the filler stops at a full disk: %s" % e)
                chunk = chunk[:len(chunk) // 2]


def check(condition, message):
    if not condition:
        raise TestFailure(message)


# The start of a signing device's script as the scenarios write it (after its interpreter line and
# imports of json, os and sys): "enumerate" and "getdescriptors" answered from the files beside it.
SIGNER_SCRIPT_HEAD = r'''here = os.path.dirname(os.path.abspath(__file__))
def text(name, default=""):
    try:
        with open(os.path.join(here, name)) as f:
            return f.read().strip()
    except OSError:
        return default
args = sys.argv[1:]
if "enumerate" in args:
    print(json.dumps([{"fingerprint": text("fingerprint"), "model": "scenario signer"}]))
elif "getdescriptors" in args:
    print(text("descriptors"))
'''


def wait_until(predicate, what, timeout=WAIT_SECONDS):
    """Polls the predicate until it gives a true value (returned) or the deadline passes."""
    deadline = time.monotonic() + timeout
    delay = 0.01
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TestFailure("timed out waiting for " + what)
        time.sleep(delay)
        delay = min(delay * 2, 0.2)


class RPCError(Exception):
    def __init__(self, error):
        super().__init__("%s (%s)" % (error.get("message"), error.get("code")))
        self.code = error.get("code")
        self.message = error.get("message")


class Background:
    """One call on a thread of its own; result() joins it and gives the answer or raises."""

    def __init__(self, call):
        self.answer = None
        self.error = None
        self.thread = threading.Thread(target=self._run, args=(call,))
        self.thread.start()

    def _run(self, call):
        try:
            self.answer = call()
        except RPCError as e:
            self.error = e

    def done(self):
        return not self.thread.is_alive()

    def result(self):
        self.thread.join()
        if self.error is not None:
            raise self.error
        return self.answer


def abort_during_rescan(node, wallet_call, call, attempts=10):
    """Runs the call, one that rescans the wallet, on a thread and asks abortrescan of the wallet
    once the node's log shows the scan started (an abort asked before is cleared by the scan);
    gives the error the call ended with. A short scan can end before the abort reaches it (the
    call then succeeds), so that race is run again."""
    def started():
        return node.log().count("Rescan started from block")

    for _ in range(attempts):
        before = started()
        job = Background(call)
        aborted = False
        while not aborted and not job.done():
            aborted = started() > before and wallet_call("abortrescan")
        try:
            job.result()
        except RPCError as e:
            if aborted:
                return e
            raise
    raise TestFailure("no abortrescan reached a running rescan in %d attempts" % attempts)


def rpc_post(chaindir, port, path, method, params):
    """One JSON-RPC call on a raw request path (sent as it stands); params a list or, for named
    arguments, a dict."""
    with open(os.path.join(chaindir, ".cookie")) as f:
        cookie = f.read().strip()
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=WAIT_SECONDS)
    try:
        body = json.dumps({"jsonrpc": "1.0", "id": 1, "method": method, "params": params})
        auth = base64.b64encode(cookie.encode()).decode()
        connection.request("POST", path, body, {"Authorization": "Basic " + auth, "Content-Type": "application/json"})
        reply = json.loads(connection.getresponse().read())
    finally:
        connection.close()
    if reply.get("error"):
        raise RPCError(reply["error"])
    return reply["result"]


def rpc_call(chaindir, port, method, *params):
    return rpc_post(chaindir, port, "/", method, list(params))


def wallet_path(name):
    """The endpoint of the wallet of that name: every byte but the unreserved ones escaped."""
    return "/wallet/" + urllib.parse.quote(name, safe="")


def record_call(chaindir, port, method, out_file):
    try:
        answer = {"result": rpc_call(chaindir, port, method)}
    except RPCError as e:
        answer = {"error": e.code}
    except OSError as e:
        answer = {"unreachable": str(e)}
    with open(out_file + ".part", "w") as f:
        f.write(json.dumps(answer) + "\n")
    os.rename(out_file + ".part", out_file)


def read_record(out_file):
    with open(out_file) as f:
        return json.loads(f.read())


class Node:
    """One vorlentd with its own data directory and ports."""

    def __init__(self, binary, root, index, extra_args=()):
        self.binary = binary
        self.index = index
        self.datadir = os.path.join(root, "node%d" % index)
        os.makedirs(self.datadir, exist_ok=True)
        self.p2p_port = BASE_P2P_PORT + index
        self.rpc_port = BASE_RPC_PORT + index
        self.extra_args = list(extra_args)
        self.process = None
        self.stderr_path = os.path.join(self.datadir, "stderr.txt")

    @property
    def chaindir(self):
        return os.path.join(self.datadir, "regtest")

    def path(self, *names):
        return os.path.join(self.chaindir, *names)

    def args(self, extra=()):
        return [self.binary, "-regtest", "-datadir=" + self.datadir, "-bind=127.0.0.1", "-listenonion=0",
                "-port=%d" % self.p2p_port, "-rpcport=%d" % self.rpc_port, "-printtoconsole=0", "-dnsseed=0",
                "-fixedseeds=0", "-discover=0", "-upnp=0", "-natpmp=0"] + self.extra_args + list(extra)

    def start(self, extra=()):
        check(self.process is None, "node %d already runs" % self.index)
        # A killed node leaves its cookie behind; read before the new one is written, it would
        # be refused as a wrong login.
        try:
            os.unlink(os.path.join(self.chaindir, ".cookie"))
        except FileNotFoundError:
            pass
        self.stderr = open(self.stderr_path, "ab")
        self.process = subprocess.Popen(self.args(extra), stdout=subprocess.DEVNULL, stderr=self.stderr)

    def wait_ready(self):
        """Waits until RPC answers; every earlier answer must be the warm-up error."""
        def answered():
            check(self.process.poll() is None, "node %d exited with %s while starting" % (self.index, self.process.returncode))
            try:
                return self.rpc("getblockcount") is not None or True
            except (ConnectionError, OSError, FileNotFoundError):
                return False
            except RPCError as e:
                check(e.code == -28, "answer before start-up ended: %s" % e)
                return False
        wait_until(answered, "node %d to answer RPC" % self.index)

    def rpc(self, method, *params):
        return rpc_call(self.chaindir, self.rpc_port, method, *params)

    def wallet_rpc(self, wallet, method, *params, **named):
        """A call on the endpoint of the wallet named `wallet`; keyword arguments make it a call
        with named arguments."""
        return self.path_rpc(wallet_path(wallet), method, *params, **named)

    def path_rpc(self, path, method, *params, **named):
        """A call on a raw request path ("/wallet/a/b", a bad "%" escape...)."""
        check(not (params and named), "positional and named arguments in one call")
        return rpc_post(self.chaindir, self.rpc_port, path, method, dict(named) if named else list(params))

    def recording_command(self, method, out_file):
        """A shell command that calls the method when the node runs it and writes what came back
        (the result, or the error's code) as one JSON line to out_file, through a rename, so that
        the file appears whole."""
        script = os.path.abspath(__file__)
        return "%s %s record %s %s %s %s" % tuple(shlex.quote(str(a)) for a in (
            sys.executable, script, self.chaindir, self.rpc_port, method, out_file))

    def wait_exit(self):
        try:
            code = self.process.wait(timeout=WAIT_SECONDS)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise TestFailure("node %d did not exit" % self.index)
        self.process = None
        self.stderr.close()
        return code

    def stop(self):
        check(self.rpc("stop") == "Vorlent-Kiv Zuve stopping", "stop answer")
        code = self.wait_exit()
        check(code == 0, "node %d exit status %d" % (self.index, code))

    def kill(self):
        if self.process is not None:
            self.process.send_signal(signal.SIGKILL)
            self.process.wait()
            self.process = None
            self.stderr.close()

    def log(self):
        with open(self.path("debug.log"), errors="replace") as f:
            return f.read()

    def stderr_text(self):
        with open(self.stderr_path, errors="replace") as f:
            return f.read()


class Scenario:
    """A directory of nodes; every node still running at the end is killed."""

    def __init__(self, binary):
        self.binary = binary
        self.root = tempfile.mkdtemp(prefix="vk_functional_")
        self.nodes = []

    def add_node(self, extra_args=()):
        node = Node(self.binary, self.root, len(self.nodes), extra_args)
        self.nodes.append(node)
        return node

    def close(self, keep):
        for node in self.nodes:
            node.kill()
        if not keep:
            shutil.rmtree(self.root, ignore_errors=True)


def bdb_records(path):
    """The key/value records of a Berkeley DB file as db5.3_dump prints them, in hex, sorted."""
    text = subprocess.run(["db5.3_dump", path], capture_output=True, text=True, check=True).stdout
    body = text.split("HEADER=END\n", 1)[1].rsplit("DATA=END", 1)[0]
    lines = [line.strip() for line in body.splitlines() if line.strip()]
    check(len(lines) % 2 == 0, "dump of %s in key/value pairs" % path)
    return sorted(zip(lines[0::2], lines[1::2]))


# The wire format.

def sha256d(data):
    return hashlib.sha256(hashlib.sha256(data).digest()).digest()


def hash_hex(data):
    """A double SHA-256 as the node prints it: most significant byte first."""
    return sha256d(data)[::-1].hex()


def compact_size(n):
    if n < 0xfd:
        return bytes([n])
    if n <= 0xffff:
        return b"\xfd" + n.to_bytes(2, "little")
    if n <= 0xffffffff:
        return b"\xfe" + n.to_bytes(4, "little")
    return b"\xff" + n.to_bytes(8, "little")


class Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def take(self, n):
        check(self.pos + n <= len(self.data), "truncated data")
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def int(self, n):
        return int.from_bytes(self.take(n), "little")

    def compact(self):
        first = self.int(1)
        if first < 0xfd:
            return first
        return self.int({0xfd: 2, 0xfe: 4, 0xff: 8}[first])

    def bytes(self):
        return self.take(self.compact())


class Tx:
    def __init__(self, version=2, inputs=(), outputs=(), witnesses=(), locktime=0):
        self.version = version
        self.inputs = list(inputs)      # (txid bytes little-endian, vout, script, sequence)
        self.outputs = list(outputs)    # (value, script)
        self.witnesses = list(witnesses)  # one list of items per input
        self.locktime = locktime

    @staticmethod
    def parse(reader):
        tx = Tx()
        tx.version = reader.int(4)
        count = reader.compact()
        segwit = count == 0
        if segwit:
            check(reader.int(1) == 1, "bad segwit flag")
            count = reader.compact()
        tx.inputs = [(reader.take(32), reader.int(4), reader.bytes(), reader.int(4)) for _ in range(count)]
        tx.outputs = [(reader.int(8), reader.bytes()) for _ in range(reader.compact())]
        if segwit:
            tx.witnesses = [[reader.bytes() for _ in range(reader.compact())] for _ in tx.inputs]
        tx.locktime = reader.int(4)
        return tx

    def serialize(self, with_witness=True):
        with_witness = with_witness and any(self.witnesses)
        out = self.version.to_bytes(4, "little")
        if with_witness:
            out += b"\x00\x01"
        out += compact_size(len(self.inputs))
        for txid, vout, script, sequence in self.inputs:
            out += txid + vout.to_bytes(4, "little") + compact_size(len(script)) + script + sequence.to_bytes(4, "little")
        out += compact_size(len(self.outputs))
        for value, script in self.outputs:
            out += value.to_bytes(8, "little") + compact_size(len(script)) + script
        if with_witness:
            for items in self.witnesses:
                out += compact_size(len(items)) + b"".join(compact_size(len(i)) + i for i in items)
        return out + self.locktime.to_bytes(4, "little")

    def txid(self):
        return hash_hex(self.serialize(with_witness=False))


def parse_block(raw):
    reader = Reader(raw)
    header = reader.take(80)
    txs = [Tx.parse(reader) for _ in range(reader.compact())]
    check(reader.pos == len(raw), "trailing bytes after the block")
    return header, txs


def parse_hex(text):
    """A whole transaction from its hex."""
    reader = Reader(bytes.fromhex(text))
    tx = Tx.parse(reader)
    check(reader.pos == len(reader.data), "bytes after the transaction")
    return tx


def virtual_size(tx):
    return (3 * len(tx.serialize(with_witness=False)) + len(tx.serialize()) + 3) // 4


class WalletOf:
    """The calls of one wallet of a node, on its endpoint."""

    def __init__(self, node, name):
        self.node = node
        self.name = name

    def rpc(self, method, *params):
        return self.node.wallet_rpc(self.name, method, *params)


# PSVTs: the magic, then maps of (key, value) records, each map ended by an empty key; the
# global map first (type 0 holds the unsigned transaction), then one map per input and per output.

PSVT_MAGIC = b"psvt\xff"
PSVT_GLOBAL_UNSIGNED_TX = 0x00
PSVT_IN_NON_WITNESS_UTXO = 0x00
PSVT_IN_WITNESS_UTXO = 0x01
PSVT_IN_PARTIAL_SIG = 0x02
PSVT_IN_VIP32_DERIVATION = 0x06
PSVT_IN_SCRIPTSIG = 0x07
PSVT_IN_SCRIPTWITNESS = 0x08
PSVT_OUT_VIP32_DERIVATION = 0x02


def _psvt_map(reader):
    """{key type: [(key data after the type, value)]} up to the empty key."""
    records = {}
    while True:
        key = reader.bytes()
        if not key:
            return records
        key_reader = Reader(key)
        key_type = key_reader.compact()
        records.setdefault(key_type, []).append((key[key_reader.pos:], reader.bytes()))


class Psvt:
    """A PSVT read from its base64 text: the unsigned transaction and the records of the global
    map, of each input and of each output."""

    def __init__(self, text):
        raw = base64.b64decode(text, validate=True)
        reader = Reader(raw)
        check(reader.take(5) == PSVT_MAGIC, "PSVT magic")
        self.globals = _psvt_map(reader)
        check(len(self.globals.get(PSVT_GLOBAL_UNSIGNED_TX, [])) == 1, "one unsigned transaction")
        key_data, tx_bytes = self.globals[PSVT_GLOBAL_UNSIGNED_TX][0]
        check(key_data == b"", "unsigned transaction key data")
        tx_reader = Reader(tx_bytes)
        self.tx = Tx.parse(tx_reader)
        check(tx_reader.pos == len(tx_bytes), "bytes after the unsigned transaction")
        check(all(script == b"" for _, _, script, _ in self.tx.inputs), "unsigned inputs carry no script")
        self.inputs = [_psvt_map(reader) for _ in self.tx.inputs]
        self.outputs = [_psvt_map(reader) for _ in self.tx.outputs]
        check(reader.pos == len(raw), "bytes after the PSVT")

    def spent_output(self, index):
        """(value, script) of the output input `index` spends, from its records."""
        record = self.inputs[index]
        if PSVT_IN_WITNESS_UTXO in record:
            data = record[PSVT_IN_WITNESS_UTXO][0][1]
            out = Reader(data)
            return out.int(8), out.bytes()
        prev_bytes = record[PSVT_IN_NON_WITNESS_UTXO][0][1]
        prev = Tx.parse(Reader(prev_bytes))
        txid, vout, _, _ = self.tx.inputs[index]
        check(bytes.fromhex(prev.txid())[::-1] == txid, "the previous transaction of input %d" % index)
        return prev.outputs[vout]

    def fee(self):
        return sum(self.spent_output(i)[0] for i in range(len(self.inputs))) - sum(v for v, _ in self.tx.outputs)

    def signed(self, index):
        """Whether input `index` carries a signature or a final script."""
        record = self.inputs[index]
        return any(t in record for t in (PSVT_IN_PARTIAL_SIG, PSVT_IN_SCRIPTSIG, PSVT_IN_SCRIPTWITNESS))


# Addresses: segregated-witness version 0 in bech32.

BECH32_CHARSET = "qpzry9x8gf2tvdw0s3jn54khce6mua7l"
REGTEST_HRP = "vkrt"
OP_TRUE = b"\x51"


def bech32_polymod(values):
    generator = [0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3]
    chk = 1
    for value in values:
        top = chk >> 25
        chk = (chk & 0x1ffffff) << 5 ^ value
        for i in range(5):
            chk ^= generator[i] if ((top >> i) & 1) else 0
    return chk


def segwit_address(hrp, version, program):
    """A segregated-witness address: bech32 for version 0, bech32m for 1 to 16."""
    data = [version]
    acc, bits = 0, 0
    for byte in program:
        acc = (acc << 8) | byte
        bits += 8
        while bits >= 5:
            bits -= 5
            data.append((acc >> bits) & 31)
    if bits:
        data.append((acc << (5 - bits)) & 31)
    expanded = [ord(c) >> 5 for c in hrp] + [0] + [ord(c) & 31 for c in hrp]
    polymod = bech32_polymod(expanded + data + [0] * 6) ^ (1 if version == 0 else BECH32M_CONST)
    checksum = [(polymod >> 5 * (5 - i)) & 31 for i in range(6)]
    return hrp + "1" + "".join(BECH32_CHARSET[d] for d in data + checksum)


def segwit_v0_address(hrp, program):
    return segwit_address(hrp, 0, program)


BECH32M_CONST = 0x2bc830a3
BASE58_ALPHABET = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"
REGTEST_PUBKEY_VERSION = 111
REGTEST_SCRIPT_VERSION = 196


def _decode_segwit(address, hrp):
    """(witness version, program) of a bech32 (version 0) or bech32m (1 to 16) address."""
    address = address.lower()
    sep = address.rfind("1")
    check(address[:sep] == hrp, "address %s: not of the part %s" % (address, hrp))
    data = [BECH32_CHARSET.index(c) for c in address[sep + 1:]]
    expanded = [ord(c) >> 5 for c in hrp] + [0] + [ord(c) & 31 for c in hrp]
    version = data[0]
    constant = 1 if version == 0 else BECH32M_CONST
    check(bech32_polymod(expanded + data) == constant, "address %s: bad checksum for version %d" % (address, version))
    acc, bits, program = 0, 0, []
    for value in data[1:-6]:
        acc = (acc << 5) | value
        bits += 5
        if bits >= 8:
            bits -= 8
            program.append((acc >> bits) & 0xff)
    check(bits < 5 and (acc & ((1 << bits) - 1)) == 0, "address %s: bad padding" % address)
    return version, bytes(program)


def _decode_base58check(address):
    n = 0
    for c in address:
        n = n * 58 + BASE58_ALPHABET.index(c)
    raw = n.to_bytes((n.bit_length() + 7) // 8, "big")
    raw = b"\x00" * (len(address) - len(address.lstrip("1"))) + raw
    payload, checksum = raw[:-4], raw[-4:]
    check(sha256d(payload)[:4] == checksum, "address %s: bad Base58Check checksum" % address)
    return payload


def address_to_script(address, hrp=REGTEST_HRP):
    """The output script that pays a regtest address, decoded here from its text alone."""
    if address.lower().startswith(hrp + "1"):
        version, program = _decode_segwit(address, hrp)
        return bytes([0x50 + version if version else 0, len(program)]) + program
    payload = _decode_base58check(address)
    check(len(payload) == 21, "address %s: payload of %d bytes" % (address, len(payload)))
    if payload[0] == REGTEST_PUBKEY_VERSION:
        return b"\x76\xa9\x14" + payload[1:] + b"\x88\xac"
    check(payload[0] == REGTEST_SCRIPT_VERSION, "address %s: unknown version %d" % (address, payload[0]))
    return b"\xa9\x14" + payload[1:] + b"\x87"


# Keys, modelled here: public keys by plain curve arithmetic on secp256k1 (SEC 2), hash160 with
# a RIPEMD-160 of its own for Pythons whose hashlib lacks it, Base58Check text.
CURVE_P = 2**256 - 2**32 - 977
CURVE_N = 0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141
CURVE_G = (0x79BE667EF9DCBBAC55A06295CE870B07029BFCDB2DCE28D959F2815B16F81798,
           0x483ADA7726A3C4655DA4FBFC0E1108A8FD17B448A68554199C47D08FFB10D4B8)


def point_add(a, b):
    if a is None:
        return b
    if b is None:
        return a
    if a[0] == b[0] and (a[1] + b[1]) % CURVE_P == 0:
        return None
    if a == b:
        slope = 3 * a[0] * a[0] * pow(2 * a[1], -1, CURVE_P)
    else:
        slope = (b[1] - a[1]) * pow(b[0] - a[0], -1, CURVE_P)
    x = (slope * slope - a[0] - b[0]) % CURVE_P
    return x, (slope * (a[0] - x) - a[1]) % CURVE_P


def public_key(secret, compressed):
    point, addend = None, CURVE_G
    while secret:
        if secret & 1:
            point = point_add(point, addend)
        addend = point_add(addend, addend)
        secret >>= 1
    x = point[0].to_bytes(32, "big")
    if compressed:
        return bytes([2 + (point[1] & 1)]) + x
    return b"\x04" + x + point[1].to_bytes(32, "big")


def _rol(x, n):
    return ((x << n) | (x >> (32 - n))) & 0xffffffff


# RIPEMD-160 (ISO/IEC 10118-3).
_RL = list(range(16)) + [7, 4, 13, 1, 10, 6, 15, 3, 12, 0, 9, 5, 2, 14, 11, 8, 3, 10, 14, 4, 9, 15, 8, 1, 2, 7, 0, 6, 13, 11, 5, 12,
                        1, 9, 11, 10, 0, 8, 12, 4, 13, 3, 7, 15, 14, 5, 6, 2, 4, 0, 5, 9, 7, 12, 2, 10, 14, 1, 3, 8, 11, 6, 15, 13]
_RR = [5, 14, 7, 0, 9, 2, 11, 4, 13, 6, 15, 8, 1, 10, 3, 12, 6, 11, 3, 7, 0, 13, 5, 10, 14, 15, 8, 12, 4, 9, 1, 2,
       15, 5, 1, 3, 7, 14, 6, 9, 11, 8, 12, 2, 10, 0, 4, 13, 8, 6, 4, 1, 3, 11, 15, 0, 5, 12, 2, 13, 9, 7, 10, 14,
       12, 15, 10, 4, 1, 5, 8, 7, 6, 2, 13, 14, 0, 3, 9, 11]
_SL = [11, 14, 15, 12, 5, 8, 7, 9, 11, 13, 14, 15, 6, 7, 9, 8, 7, 6, 8, 13, 11, 9, 7, 15, 7, 12, 15, 9, 11, 7, 13, 12,
       11, 13, 6, 7, 14, 9, 13, 15, 14, 8, 13, 6, 5, 12, 7, 5, 11, 12, 14, 15, 14, 15, 9, 8, 9, 14, 5, 6, 8, 6, 5, 12,
       9, 15, 5, 11, 6, 8, 13, 12, 5, 12, 13, 14, 11, 8, 5, 6]
_SR = [8, 9, 9, 11, 13, 15, 15, 5, 7, 7, 8, 11, 14, 14, 12, 6, 9, 13, 15, 7, 12, 8, 9, 11, 7, 7, 12, 7, 6, 15, 13, 11,
       9, 7, 15, 11, 8, 6, 6, 14, 12, 13, 5, 14, 13, 13, 7, 5, 15, 5, 8, 11, 14, 14, 6, 14, 6, 9, 12, 9, 12, 5, 15, 8,
       8, 5, 12, 9, 12, 5, 14, 6, 8, 13, 6, 5, 15, 13, 11, 11]
_KL = [0, 0x5A827999, 0x6ED9EBA1, 0x8F1BBCDC, 0xA953FD4E]
_KR = [0x50A28BE6, 0x5C4DD124, 0x6D703EF3, 0x7A6D76E9, 0]


def _ripemd_f(j, x, y, z):
    if j < 16:
        return x ^ y ^ z
    if j < 32:
        return (x & y) | (~x & z)
    if j < 48:
        return (x | ~y) ^ z
    if j < 64:
        return (x & z) | (y & ~z)
    return x ^ (y | ~z)


def ripemd160(data):
    h = [0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0]
    msg = bytes(data) + b"\x80" + b"\x00" * ((55 - len(data)) % 64) + (8 * len(data)).to_bytes(8, "little")
    for off in range(0, len(msg), 64):
        x = [int.from_bytes(msg[off + 4 * i:off + 4 * i + 4], "little") for i in range(16)]
        al, bl, cl, dl, el = h
        ar, br, cr, dr, er = h
        for j in range(80):
            t = (_rol((al + (_ripemd_f(j, bl, cl, dl) & 0xffffffff) + x[_RL[j]] + _KL[j // 16]) & 0xffffffff, _SL[j]) + el) & 0xffffffff
            al, el, dl, cl, bl = el, dl, _rol(cl, 10), bl, t
            t = (_rol((ar + (_ripemd_f(79 - j, br, cr, dr) & 0xffffffff) + x[_RR[j]] + _KR[j // 16]) & 0xffffffff, _SR[j]) + er) & 0xffffffff
            ar, er, dr, cr, br = er, dr, _rol(cr, 10), br, t
        t = (h[1] + cl + dr) & 0xffffffff
        h[1] = (h[2] + dl + er) & 0xffffffff
        h[2] = (h[3] + el + ar) & 0xffffffff
        h[3] = (h[4] + al + br) & 0xffffffff
        h[4] = (h[0] + bl + cr) & 0xffffffff
        h[0] = t
    return b"".join(v.to_bytes(4, "little") for v in h)


def hash160(data):
    return ripemd160(hashlib.sha256(data).digest())


def base58check(payload):
    raw = payload + sha256d(payload)[:4]
    n = int.from_bytes(raw, "big")
    text = ""
    while n:
        n, digit = divmod(n, 58)
        text = BASE58_ALPHABET[digit] + text
    return "1" * (len(raw) - len(raw.lstrip(b"\x00"))) + text


def expect_error(call, code, message=None):
    """The call fails with the JSON-RPC error code, and the message when one is given."""
    try:
        call()
    except RPCError as e:
        check(e.code == code, "error code %s, not %d: %s" % (e.code, code, e.message))
        check(message is None or e.message == message, "error text %r, not %r" % (e.message, message))
        return
    check(False, "no error %d" % code)


OP_TRUE_P2WSH_SCRIPT = b"\x00\x20" + hashlib.sha256(OP_TRUE).digest()
OP_TRUE_ADDRESS = segwit_v0_address(REGTEST_HRP, hashlib.sha256(OP_TRUE).digest())


def coinbase_output(node, height):
    """(txid hex, vout, value) of the OP_TRUE output of the coinbase at the height."""
    raw = bytes.fromhex(node.rpc("getblock", node.rpc("getblockhash", height), 0))
    _, txs = parse_block(raw)
    coinbase = txs[0]
    for vout, (value, script) in enumerate(coinbase.outputs):
        if script == OP_TRUE_P2WSH_SCRIPT:
            return coinbase.txid(), vout, value
    raise TestFailure("no OP_TRUE output in the coinbase at %d" % height)


def spend_op_true(outpoint, fee=10000):
    """A transaction spending the OP_TRUE output back to the same script."""
    txid, vout, value = outpoint
    return Tx(version=2, inputs=[(bytes.fromhex(txid)[::-1], vout, b"", 0xfffffffd)],
              outputs=[(value - fee, OP_TRUE_P2WSH_SCRIPT)], witnesses=[[OP_TRUE]])


def same_tip(nodes):
    return len({n.rpc("getbestblockhash") for n in nodes}) == 1


def start_line(nodes):
    """Starts nodes[1:] one at a time, each connected to the one before, each waited for until
    it holds the tip of nodes[0] (which runs). One at a time: a node still at genesis that
    starts its header sync with a later node of the line, which knows nothing yet, waits for
    that peer's time-out, as it should."""
    for i in range(1, len(nodes)):
        nodes[i].start(["-connect=127.0.0.1:%d" % nodes[i - 1].p2p_port, "-listen=1"])
        nodes[i].wait_ready()
        wait_until(lambda: same_tip(nodes[:i + 1]), "node %d to reach node 0's tip" % nodes[i].index)


def wait_with_moving_clocks(nodes, predicate, what):
    """Polls the predicate while the nodes' clocks move on a second per poll: announcements
    wait for each peer's randomised send time, which would make every hop take seconds."""
    clock = [int(time.time())]

    def moved():
        clock[0] += 1
        for node in nodes:
            node.rpc("setmocktime", clock[0])
        return predicate()
    return wait_until(moved, what)


if __name__ == "__main__":
    # Run by a node's event command: record <chain directory> <RPC port> <method> <file>.
    if len(sys.argv) == 6 and sys.argv[1] == "record":
        record_call(sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5])
    else:
        sys.exit("usage: framework.py record CHAINDIR PORT METHOD FILE")
