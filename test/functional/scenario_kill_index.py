"""Kill -9 during a -reindex with all three indexes: killed while it reads the block files,
right after it has read them, and once every index is enabled, the node starts again each
time without -reindex, and its transaction, block filter and coin statistics indexes answer
as they did when it had built them without a crash."""
import signal

from framework import OP_TRUE_ADDRESS, check, wait_until

HEIGHT = 40
INDEXES = ["-txindex", "-blockfilterindex=1", "-coinstatsindex"]
INDEX_NAMES = ["txindex", "basic block filter index", "coinstatsindex"]
SAMPLED = sorted(set(list(range(0, HEIGHT + 1, 10)) + [1, HEIGHT - 1, HEIGHT]))


def answers(node):
    """What the indexes say about the sampled heights."""
    out = []
    for height in SAMPLED:
        block_hash = node.rpc("getblockhash", height)
        # The genesis coinbase is no transaction of the index.
        coinbase = node.rpc("getblock", block_hash, 1)["tx"][0]
        out.append((height,
                    node.rpc("gettxoutsetinfo", "muhash", height, True),
                    node.rpc("getblockfilter", block_hash, "basic"),
                    node.rpc("getrawtransaction", coinbase, 1)["blockhash"] if height else None))
    return out


def synced(node):
    info = node.rpc("getindexinfo")
    return all(info.get(name, {}).get("synced") and info[name]["best_block_height"] == HEIGHT for name in INDEX_NAMES)


def run_log(node, offset):
    return node.log()[offset:]


def run(scenario):
    node = scenario.add_node(INDEXES)
    node.start(["-connect=0"])
    node.wait_ready()
    node.rpc("generatetoaddress", HEIGHT, OP_TRUE_ADDRESS)
    wait_until(lambda: synced(node), "the indexes built without a crash")
    expected = answers(node)
    node.stop()

    moments = [
        ("while it reads the block files", lambda log: "Reindexing block file blk00000.dat" in log),
        ("right after it has read them", lambda log: "Reindexing finished" in log),
        ("once every index is enabled", lambda log: all(name + " is enabled" in log for name in INDEX_NAMES)),
    ]
    for what, reached in moments:
        offset = len(node.log())
        node.start(["-reindex", "-connect=0"])
        wait_until(lambda: reached(run_log(node, offset)), "the reindex to be " + what, timeout=60)
        node.process.send_signal(signal.SIGKILL)
        node.wait_exit()

        offset = len(node.log())
        node.start(["-connect=0"])
        node.wait_ready()
        wait_until(lambda: node.rpc("getblockcount") == HEIGHT and synced(node), "the indexes after a kill " + what)
        check(answers(node) == expected, "the indexes after a kill %s answer as before" % what)
        log = run_log(node, offset)
        check("Please rebuild the index" not in log, "no index asks for a rebuild after a kill " + what)
        node.stop()
