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
        # Connected before the node binds: the connection is made as soon as the publisher
        # exists, and nothing is published before the scenario acts; the subscription itself may
        # still reach it after the first messages (take_sync_block).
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

    def take_sync_block(self, blocks):
        """What has come of the sync blocks so far (each a list of its messages, the latest
        last): true once the latest came whole, the counters then going on from its own. A
        subscription reaches the publisher a moment after the connection, so the messages
        before it are never sent to this socket; those after it come in the node's order."""
        frames_seen = []
        while self.socket.poll(1000):
            frames_seen.append(self.socket.recv_multipart())
        known = {(topic, body) for block in blocks for topic, body in block}
        for frames in frames_seen:
            check(len(frames) == 3 and (frames[0], frames[1]) in known,
                  "a sync block's message at %s is none of theirs: %r" % (self.endpoint, frames[:1]))
        latest = blocks[-1]
        tail = [(frames[0], frames[1]) for frames in frames_seen[-len(latest):]]
        if tail != latest:
            return False
        for frames in frames_seen[-len(latest):]:
            # One message of each topic a block: its counter is the number of blocks before it.
            check(frames[2] == le(len(blocks) - 1, 4), "the sync block's %s counter at %s: %s, expected %d" % (
                frames[0].decode(), self.endpoint, frames[2].hex(), len(blocks) - 1))
            self.counters[frames[0]] = len(blocks)
        return True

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

        # Blocks mined until each socket has had one whole: a subscription made at the
        # connection reaches the node's publisher a moment later (under load, after the first
        # block's messages), and those before it are not sent to it. Later sync blocks come to a
        # socket already in step as any block does.
        blocks = []
        in_step = set()
        while len(in_step) < len(subs):
            check(len(blocks) < 20, "the subscriptions did not reach the node in 20 blocks")
            [block_hash] = node.rpc("generatetoaddress", 1, OP_TRUE_ADDRESS)
            blocks.append(block_messages(node, block_hash))
            for n, sub in enumerate(subs):
                if n in in_step:
                    sub.expect(blocks[-1], "sync block %d" % len(blocks))
                elif sub.take_sync_block(blocks):
                    in_step.add(n)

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
        check(node.rpc("getblockcount") == 101 + len(blocks), "the node runs on")
        log = node.log()
        check("Notifier pubhashblock failed (address = %s)" % tcp in log, "the failure's debug line")
        node.stop()
    finally:
        holder.close()
        context.term()
