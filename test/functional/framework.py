"""The functional tests' tools: vorlentd processes on the loopback of a network namespace of
their own, JSON-RPC over http.client with the cookie login, and the wire format of blocks and
transactions computed here, from the bytes, never by the node."""
import base64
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
import time
import urllib.parse

WAIT_SECONDS = 30
BASE_P2P_PORT = 19400
BASE_RPC_PORT = 19500


class TestFailure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise TestFailure(message)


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


def segwit_v0_address(hrp, program):
    data = [0]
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
    polymod = bech32_polymod(expanded + data + [0] * 6) ^ 1
    checksum = [(polymod >> 5 * (5 - i)) & 31 for i in range(6)]
    return hrp + "1" + "".join(BECH32_CHARSET[d] for d in data + checksum)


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
