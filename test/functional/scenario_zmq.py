"""ZeroMQ: all five topics on one unix-socket (ipc://) and one tcp://127.0.0.1 endpoint. A SUB on
each checks, for generatetoaddress, sendrawtransaction and invalidateblock, every message's three
frames against its own computation (header hash, the txid of its own serialisation, rawblock
equal to getblock at verbosity 0) and every notifier's counter; getzmqnotifications lists them.
An address in use leaves a node that runs on without notifications."""
import os
import sys

try:
    import zmq
except ImportError:
    # Debian's python3-zmq, for an interpreter of the same version that does not look there.
    sys.path.append("/usr/lib/python3/dist-packages")
    import zmq

from framework import OP_TRUE_ADDRESS, WAIT_SECONDS, check, coinbase_output, hash_hex, parse_block, spend_op_true

TCP_PORT = 19601
TYPES = ["pubhashblock", "pubhashtx", "pubrawblock", "pubrawtx", "pubsequence"]


def le(n, size):
    return n.to_bytes(size, "little")


class Sub:
    """A SUB socket on one endpoint, told apart by the counters of each topic it saw."""

    def __init__(self, context, endpoint):
        self.socket = context.socket(zmq.SUB)
        self.socket.setsockopt(zmq.SUBSCRIBE, b"")
        self.socket.setsockopt(zmq.RCVTIMEO, WAIT_SECONDS * 1000)
        self.socket.setsockopt(zmq.LINGER, 0)
        self.monitor = self.socket.get_monitor_socket(zmq.EVENT_HANDSHAKE_SUCCEEDED)
        # Connected before the node binds: the subscription reaches the publisher as soon as it
        # exists, and nothing is published before the scenario acts.
        self.socket.connect(endpoint)
        self.endpoint = endpoint
        self.counters = {}

    def wait_connected(self):
        check(self.monitor.poll(WAIT_SECONDS * 1000), "no connection to " + self.endpoint)
        self.monitor.recv_multipart()

    def expect(self, messages, what):
        for topic, body in messages:
            frames = self.socket.recv_multipart()
            check(len(frames) == 3, "%s at %s: %d frames" % (what, self.endpoint, len(frames)))
            check(frames[0] == topic, "%s at %s: topic %r, expected %r" % (what, self.endpoint, frames[0], topic))
            check(frames[1] == body, "%s at %s: the %s body differs" % (what, self.endpoint, topic.decode()))
            counter = self.counters.get(topic, 0)
            check(frames[2] == le(counter, 4), "%s at %s: %s counter %s, expected %d" % (
                what, self.endpoint, topic.decode(), frames[2].hex(), counter))
            self.counters[topic] = counter + 1

    def expect_nothing(self):
        check(self.socket.poll(200) == 0, "an unexpected message at " + self.endpoint)

    def close(self):
        self.socket.disable_monitor()
        self.monitor.close()
        self.socket.close()


def tx_messages(tx):
    raw = tx.serialize()
    return [(b"hashtx", bytes.fromhex(tx.txid())), (b"rawtx", raw)]


def block_messages(node, block_hash, tip=True, label=b"C"):
    raw = bytes.fromhex(node.rpc("getblock", block_hash, 0))
    header, txs = parse_block(raw)
    check(hash_hex(header) == block_hash, "header hash of " + block_hash)
    messages = [m for tx in txs for m in tx_messages(tx)]
    messages.append((b"sequence", bytes.fromhex(block_hash) + label))
    if tip:
        messages += [(b"hashblock", bytes.fromhex(block_hash)), (b"rawblock", raw)]
    return messages


def run(scenario):
    node = scenario.add_node()
    # A first block is stored first: the start with the publishers then publishes nothing and
    # finds a recent tip, past initial download.
    node.start()
    node.wait_ready()
    node.rpc("generatetoaddress", 1, OP_TRUE_ADDRESS)
    node.stop()

    path = os.path.join(node.datadir, "z.sock")
    ipc = "ipc://" + path
    tcp = "tcp://127.0.0.1:%d" % TCP_PORT
    args = ["-debug=zmq"]
    for t in TYPES:
        args += ["-zmq%s=unix:%s" % (t, path), "-zmq%s=%s" % (t, tcp)]
    context = zmq.Context()
    subs = [Sub(context, ipc), Sub(context, tcp)]
    try:
        node.start(args)
        for sub in subs:
            sub.wait_connected()
        node.wait_ready()

        listed = node.rpc("getzmqnotifications")
        check(listed == [{"type": t, "address": a, "hwm": 1000} for t in TYPES for a in (ipc, tcp)],
              "getzmqnotifications: %r" % listed)

        # Blocks past initial download: each one's transactions, "C", then the tip.
        hashes = node.rpc("generatetoaddress", 100, OP_TRUE_ADDRESS)
        for i, block_hash in enumerate(hashes):
            expected = block_messages(node, block_hash)
            for sub in subs:
                sub.expect(expected, "block %d" % (i + 2))

        # A spend accepted to the pool: its id and bytes, then "A" with the pool's sequence.
        tx = spend_op_true(coinbase_output(node, 1))
        before = node.rpc("getrawmempool", False, True)["mempool_sequence"]
        txid = node.rpc("sendrawtransaction", tx.serialize().hex())
        check(txid == tx.txid(), "txid")
        for sub in subs:
            sub.expect(tx_messages(tx) + [(b"sequence", bytes.fromhex(txid) + b"A" + le(before, 8))], "acceptance")

        # Mined: its block's transactions in block order, "C", then the tip.
        [mined] = node.rpc("generatetoaddress", 1, OP_TRUE_ADDRESS)
        connected = block_messages(node, mined)
        check(connected[2] == (b"hashtx", bytes.fromhex(txid)), "the spend is the block's second transaction")
        for sub in subs:
            sub.expect(connected, "the spend's block")

        # Invalidated: the block's transactions, "D", no tip; the spend returns to the pool.
        disconnected = block_messages(node, mined, tip=False, label=b"D")
        node.rpc("invalidateblock", mined)
        back = node.rpc("getrawmempool", False, True)
        check(back["txids"] == [txid], "the spend is back in the pool")
        for sub in subs:
            sub.expect(disconnected, "invalidation")
            sub.expect(tx_messages(tx) + [(b"sequence", bytes.fromhex(txid) + b"A" + le(back["mempool_sequence"] - 1, 8))],
                       "re-acceptance")
            sub.expect_nothing()
        node.stop()
    finally:
        for sub in subs:
            sub.close()

    # An address in use: the node starts and runs on, without notifications.
    holder = context.socket(zmq.PUB)
    holder.setsockopt(zmq.LINGER, 0)
    holder.bind(tcp)
    try:
        node.start(["-debug=zmq", "-zmqpubhashblock=" + tcp])
        node.wait_ready()
        check(node.rpc("getzmqnotifications") == [], "notifiers despite the failure")
        check(node.rpc("getblockcount") == 101, "the node runs on")
        log = node.log()
        check("Notifier pubhashblock failed (address = %s)" % tcp in log, "the failure's debug line")
        node.stop()
    finally:
        holder.close()
        context.term()
