"""Restart: after stop, the tip, the pool and the peer and ban files come back."""
import os

from framework import OP_TRUE_ADDRESS, check, coinbase_output, spend_op_true, wait_until


def run(scenario):
    node = scenario.add_node()
    node.start()
    node.wait_ready()
    node.rpc("generatetoaddress", 101, OP_TRUE_ADDRESS)
    tx = spend_op_true(coinbase_output(node, 1))
    check(node.rpc("sendrawtransaction", tx.serialize().hex()) == tx.txid(), "txid")
    tip = node.rpc("getbestblockhash")
    node.stop()
    for name in ("peers.dat", "banlist.json", "mempool.dat", "fee_estimates.dat", "anchors.dat"):
        check(os.path.exists(node.path(name)), name + " not written")
    node.start()
    node.wait_ready()
    check(node.rpc("getbestblockhash") == tip, "tip after restart")
    # The pool file is read on the load thread, which may still run when RPC opens.
    wait_until(lambda: node.rpc("getrawmempool") == [tx.txid()], "the pool to come back")
    node.stop()
