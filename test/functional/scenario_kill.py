"""Kill -9: a node killed while syncing, one killed while reindexing and one that dies in its
shutdown flush each start again without those options or -reindex, pass the deepest check of
every block, and reach node 0's tip and unspent-output set."""
import signal

from framework import OP_TRUE_ADDRESS, check, same_tip, wait_until

HEIGHT = 400


def utxo_hash(node):
    return node.rpc("gettxoutsetinfo")["hash_serialized_3"]


def recover(node, source, extra=()):
    """Starts the node with the full checks (which must pass) and waits for source's state."""
    node.start(["-checkblocks=0", "-checklevel=4"] + list(extra))
    # A failed verification ends start-up; one killed before its first flush has no coins to
    # verify yet.
    node.wait_ready()
    if source is not None:
        wait_until(lambda: same_tip([node, source]), "node %d to reach node 0's tip" % node.index)
        check(utxo_hash(node) == utxo_hash(source), "unspent-output set")


def run(scenario):
    source = scenario.add_node()
    source.start()
    source.wait_ready()
    source.rpc("generatetoaddress", HEIGHT, OP_TRUE_ADDRESS)
    connect = "-connect=127.0.0.1:%d" % source.p2p_port

    # Killed while syncing.
    node = scenario.add_node()
    node.start([connect])
    node.wait_ready()
    wait_until(lambda: node.rpc("getblockcount") > 0, "the sync to begin")
    node.process.send_signal(signal.SIGKILL)
    node.wait_exit()
    recover(node, source, [connect])
    node.stop()

    # Killed while reindexing; the reindex resumes from its own files, without peers.
    node.start(["-reindex", "-connect=0"])
    wait_until(lambda: "Reindexing block file" in node.log().split("-reindex")[-1], "the reindex to begin")
    node.process.send_signal(signal.SIGKILL)
    node.wait_exit()
    node.start(["-connect=0"])
    node.wait_ready()
    wait_until(lambda: node.rpc("getblockcount") == HEIGHT, "the reindex to reach the old tip")
    node.stop()
    recover(node, source, [connect])

    # Dies in the shutdown flush, after its first batch.
    node.stop()
    node.extra_args = ["-dbcrashratio=1", "-dbbatchsize=1"]
    node.start([connect])
    node.wait_ready()
    source.rpc("generatetoaddress", 5, OP_TRUE_ADDRESS)
    wait_until(lambda: same_tip([node, source]), "node 1 to take node 0's blocks")
    node.rpc("stop")
    node.wait_exit()
    last_run = node.log().split("Shutdown: In progress")[-1]
    check("Simulating a crash. Goodbye." in last_run and "Shutdown: done" not in last_run, "the crash in the shutdown flush")
    node.extra_args = []
    recover(node, source, [connect])
    node.stop()
    source.stop()
