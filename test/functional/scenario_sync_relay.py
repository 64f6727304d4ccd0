"""Sync and relay: four nodes in a line reach node 0's tip with the same unspent-output set; a
spend built here and sent to node 0 reaches node 3's pool, is mined there and leaves every pool."""
from framework import (OP_TRUE_ADDRESS, check, coinbase_output, same_tip, spend_op_true, start_line,
                       wait_until, wait_with_moving_clocks)


def run(scenario):
    nodes = [scenario.add_node() for _ in range(4)]
    nodes[0].start()
    nodes[0].wait_ready()
    nodes[0].rpc("generatetoaddress", 110, OP_TRUE_ADDRESS)
    start_line(nodes)
    check(nodes[3].rpc("getblockcount") == 110, "height")
    hashes = {n.rpc("gettxoutsetinfo")["hash_serialized_3"] for n in nodes}
    check(len(hashes) == 1, "unspent-output sets differ")

    tx = spend_op_true(coinbase_output(nodes[0], 1))
    check(nodes[0].rpc("sendrawtransaction", tx.serialize().hex()) == tx.txid(), "txid")
    wait_with_moving_clocks(nodes, lambda: tx.txid() in nodes[3].rpc("getrawmempool"), "the transaction to reach node 3")
    block = nodes[3].rpc("generatetoaddress", 1, OP_TRUE_ADDRESS)[0]
    check(tx.txid() in nodes[3].rpc("getblock", block)["tx"], "the transaction in node 3's block")
    wait_until(lambda: same_tip(nodes), "the nodes to reach node 3's block")
    wait_until(lambda: all(not n.rpc("getrawmempool") for n in nodes), "every pool to empty")
    for node in nodes:
        node.stop()
