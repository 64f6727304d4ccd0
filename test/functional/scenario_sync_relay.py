"""Sync and relay: four nodes in a line reach node 0's tip with the same unspent-output set; a
spend built here and sent to node 0 reaches node 3's pool, is mined there and leaves every pool."""
import time

from framework import OP_TRUE_ADDRESS, check, coinbase_output, spend_op_true, wait_until


def same_tip(nodes):
    return len({n.rpc("getbestblockhash") for n in nodes}) == 1


def run(scenario):
    nodes = [scenario.add_node() for _ in range(4)]
    nodes[0].start()
    nodes[0].wait_ready()
    nodes[0].rpc("generatetoaddress", 110, OP_TRUE_ADDRESS)
    # One at a time: a node still at genesis that starts its header sync with a later node
    # of the line (which knows nothing yet) waits for that peer's time-out, as it should.
    for i in range(1, 4):
        nodes[i].start(["-connect=127.0.0.1:%d" % nodes[i - 1].p2p_port, "-listen=1"])
        nodes[i].wait_ready()
        wait_until(lambda: same_tip(nodes[:i + 1]), "node %d to reach node 0's tip" % i)
    check(nodes[3].rpc("getblockcount") == 110, "height")
    hashes = {n.rpc("gettxoutsetinfo")["hash_serialized_3"] for n in nodes}
    check(len(hashes) == 1, "unspent-output sets differ")

    tx = spend_op_true(coinbase_output(nodes[0], 1))
    check(nodes[0].rpc("sendrawtransaction", tx.serialize().hex()) == tx.txid(), "txid")
    # Announcements wait for each peer's randomised send time: the nodes' clocks are moved on
    # while the test polls, so that three hops do not take many seconds.
    clock = [int(time.time())]

    def reached():
        clock[0] += 1
        for n in nodes:
            n.rpc("setmocktime", clock[0])
        return tx.txid() in nodes[3].rpc("getrawmempool")
    wait_until(reached, "the transaction to reach node 3")
    block = nodes[3].rpc("generatetoaddress", 1, OP_TRUE_ADDRESS)[0]
    check(tx.txid() in nodes[3].rpc("getblock", block)["tx"], "the transaction in node 3's block")
    wait_until(lambda: same_tip(nodes), "the nodes to reach node 3's block")
    wait_until(lambda: all(not n.rpc("getrawmempool") for n in nodes), "every pool to empty")
    for node in nodes:
        node.stop()
