"""Bad options: each row ends the node with status 1 and its exact error line, and leaves the
block and chainstate files of a prepared directory byte-identical."""
import hashlib
import os
import subprocess

from framework import OP_TRUE_ADDRESS, check, WAIT_SECONDS


def snapshot(node):
    """Every file of the block and chainstate directories with its hash."""
    files = {}
    for sub in ("blocks", "chainstate"):
        for base, _, names in os.walk(node.path(sub)):
            for name in names:
                if name == "LOCK":
                    continue
                path = os.path.join(base, name)
                with open(path, "rb") as f:
                    files[os.path.relpath(path, node.chaindir)] = hashlib.sha256(f.read()).hexdigest()
    return files


def run(scenario):
    node = scenario.add_node()
    node.start()
    node.wait_ready()
    node.rpc("generatetoaddress", 3, OP_TRUE_ADDRESS)
    node.stop()
    before = snapshot(node)
    missing = os.path.join(scenario.root, "missing")
    rows = [
        (["-nosuchoption"], "Error: Error parsing command line arguments: Invalid parameter -nosuchoption"),
        (["-prune=1", "-txindex"], "Error: Prune mode is incompatible with -txindex."),
        (["-port=0"], "Error: Invalid port specified in -port: '0'"),
        (["-maxuploadtarget=12q"], "Error: Unable to parse -maxuploadtarget: '12q'"),
        (["-peertimeout=0"], "Error: peertimeout must be a positive integer."),
        (["-zmqpubhashtx=ipc://x"], "Error: Invalid port specified in -zmqpubhashtx: 'ipc://x'"),
        (["-datadir=" + missing], "Error: Specified data directory \"%s\" does not exist." % missing),
    ]
    for extra, expected in rows:
        result = subprocess.run(node.args(extra), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, timeout=WAIT_SECONDS)
        check(result.returncode == 1, "%s: exit status %d" % (extra, result.returncode))
        check(expected + "\n" in result.stderr, "%s: expected %r, got %r" % (extra, expected, result.stderr))
        check(snapshot(node) == before, "%s changed the block or chainstate files" % extra)
