"""Reorg: node 3, cut off, mines a longer branch while node 0 confirms a transaction; connected
again, every node follows node 3's branch and the transaction is back in the pools of the
nodes that had confirmed it."""
from framework import OP_TRUE_ADDRESS, check, coinbase_output, same_tip, spend_op_true, start_line, wait_until


def run(scenario):
    nodes = [scenario.add_node() for _ in range(4)]
    nodes[0].start()
    nodes[0].wait_ready()
    nodes[0].rpc("generatetoaddress", 110, OP_TRUE_ADDRESS)
    start_line(nodes)

    nodes[3].stop()
    nodes[3].start(["-connect=0"])
    nodes[3].wait_ready()
    tx = spend_op_true(coinbase_output(nodes[0], 1))
    check(nodes[0].rpc("sendrawtransaction", tx.serialize().hex()) == tx.txid(), "txid")
    confirmed = nodes[0].rpc("generatetoaddress", 1, OP_TRUE_ADDRESS)[0]
    check(tx.txid() in nodes[0].rpc("getblock", confirmed)["tx"], "the transaction in node 0's block")
    wait_until(lambda: same_tip(nodes[:3]), "nodes 0-2 to take node 0's block")
    branch = nodes[3].rpc("generatetoaddress", 3, OP_TRUE_ADDRESS)
    nodes[3].stop()

    nodes[3].start(["-connect=127.0.0.1:%d" % nodes[2].p2p_port, "-listen=1"])
    nodes[3].wait_ready()
    wait_until(lambda: all(n.rpc("getbestblockhash") == branch[-1] for n in nodes), "every node to follow node 3")
    for node in nodes:
        check(node.rpc("getblockcount") == 113, "height after the reorganisation")
    # Back in the pool of every node that had confirmed it; node 3 never saw it, and a
    # transaction returned from a disconnected block is not announced again.
    wait_until(lambda: all(n.rpc("getrawmempool") == [tx.txid()] for n in nodes[:3]), "the transaction to be back in the pools")
    check(tx.txid() not in nodes[3].rpc("getblock", branch[0])["tx"], "node 3's branch holds the transaction")
    for node in nodes:
        node.stop()
