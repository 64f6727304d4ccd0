"""Mine: 110 blocks to the OP_TRUE address; each block's hash is the double SHA-256 of its
header as read back raw, and -blocknotify ran once for each tip after initial download."""
import os

from framework import OP_TRUE_ADDRESS, check, hash_hex, parse_block, wait_until


def run(scenario):
    node = scenario.add_node()
    notified = os.path.join(node.datadir, "notified")
    node.start(["-blocknotify=echo %%s >> %s" % notified])
    node.wait_ready()
    hashes = node.rpc("generatetoaddress", 110, OP_TRUE_ADDRESS)
    check(len(hashes) == 110, "block count")
    check(node.rpc("getblockcount") == 110, "height")
    for block_hash in hashes:
        header, txs = parse_block(bytes.fromhex(node.rpc("getblock", block_hash, 0)))
        check(hash_hex(header) == block_hash, "hash of %s" % block_hash)
        check(len(txs) == 1, "a coinbase only")

    def lines():
        if not os.path.exists(notified):
            return []
        with open(notified) as f:
            return f.read().split()
    # The commands run detached: wait for the last tip, then every line must be a tip, once.
    wait_until(lambda: hashes[-1] in lines(), "the notification of the last tip")
    seen = lines()
    check(len(seen) == len(set(seen)), "a tip notified twice")
    check(set(seen) <= set(hashes), "a notification of no tip")
    first = hashes.index(min(seen, key=hashes.index))
    wait_until(lambda: set(lines()) == set(hashes[first:]), "a notification of every later tip")
    check(first <= 1, "tips after initial download went unnotified")
    node.stop()
