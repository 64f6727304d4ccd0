"""The encrypted v2 transport between daemons: two nodes that both offer it speak v2 on both
ends with one session id, and blocks and a transaction cross it; a node without it is reached
over v1, a v2 attempt to it retried as v1."""
from framework import (OP_TRUE_ADDRESS, check, coinbase_output, same_tip, spend_op_true, wait_until,
                       wait_with_moving_clocks)


def peers(node):
    return node.rpc("getpeerinfo")


def transports(node):
    return sorted(p["transport_protocol_type"] for p in peers(node))


def run(scenario):
    nodes = [scenario.add_node(), scenario.add_node(), scenario.add_node(["-v2transport=0"])]
    nodes[0].start()
    nodes[0].wait_ready()
    check("P2P_V2" in nodes[0].rpc("getnetworkinfo")["localservicesnames"], "v2 offered by default")
    nodes[0].rpc("generatetoaddress", 101, OP_TRUE_ADDRESS)

    nodes[1].start(["-connect=127.0.0.1:%d" % nodes[0].p2p_port])
    nodes[1].wait_ready()
    wait_until(lambda: transports(nodes[0]) == ["v2"] and transports(nodes[1]) == ["v2"], "a v2 connection")
    # The transport is known before the version messages are: the services come with those.
    wait_until(lambda: all(p["version"] != 0 for p in peers(nodes[0]) + peers(nodes[1])), "the version handshake")
    ours, theirs = peers(nodes[1])[0], peers(nodes[0])[0]
    check(ours["session_id"] == theirs["session_id"], "both ends share the session id")
    check(len(ours["session_id"]) == 64 and int(ours["session_id"], 16) >= 0, "session id %r" % ours["session_id"])
    check(ours["connection_type"] != "inbound" and theirs["connection_type"] == "inbound", "directions")
    check("P2P_V2" in ours["servicesnames"], "the peer's services carry the v2 bit")
    wait_until(lambda: same_tip(nodes[:2]), "node 1 to sync over v2")

    tx = spend_op_true(coinbase_output(nodes[0], 1))
    check(nodes[1].rpc("sendrawtransaction", tx.serialize().hex()) == tx.txid(), "txid")
    wait_with_moving_clocks(nodes[:2], lambda: tx.txid() in nodes[0].rpc("getrawmempool"), "the spend to reach node 0")
    block = nodes[0].rpc("generatetoaddress", 1, OP_TRUE_ADDRESS)[0]
    wait_until(lambda: nodes[1].rpc("getbestblockhash") == block, "node 1 to take node 0's block")
    check(nodes[1].rpc("getrawmempool") == [], "the spend left node 1's pool with the block")

    # A node without v2: its inbound peer speaks v1, and node 0's v2 attempt is retried as v1.
    nodes[2].start(["-listen=1"])
    nodes[2].wait_ready()
    check("P2P_V2" not in nodes[2].rpc("getnetworkinfo")["localservicesnames"], "v2 switched off")
    nodes[0].rpc("addnode", "127.0.0.1:%d" % nodes[2].p2p_port, "onetry", True)
    wait_until(lambda: transports(nodes[0]) == ["v1", "v2"] and transports(nodes[2]) == ["v1"], "a v1 connection")
    to_v1 = [p for p in peers(nodes[0]) if p["transport_protocol_type"] == "v1"][0]
    check(to_v1["session_id"] == "" and to_v1["connection_type"] == "manual", "the retried connection")
    wait_until(lambda: same_tip(nodes), "node 2 to sync over v1")
    for node in nodes:
        node.stop()
