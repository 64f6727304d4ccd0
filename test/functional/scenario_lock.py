"""Lock: a second vorlentd on a running node's directory exits 1 with the lock error; the first
answers on and its PID file is unchanged."""
import subprocess

from framework import check, WAIT_SECONDS


def run(scenario):
    node = scenario.add_node()
    node.start()
    node.wait_ready()
    with open(node.path("rezidoza.pid")) as f:
        pid_text = f.read()
    second = subprocess.run(node.args(["-port=%d" % (node.p2p_port + 50), "-rpcport=%d" % (node.rpc_port + 50)]),
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, timeout=WAIT_SECONDS)
    check(second.returncode == 1, "second node's exit status %d" % second.returncode)
    expected = ("Error: Cannot obtain a lock on data directory %s. Vorlent-Kiv Zuve is probably already running.\n" % node.chaindir)
    check(expected in second.stderr, "lock error, got %r" % second.stderr)
    check(node.rpc("getblockcount") == 0, "first node answers")
    with open(node.path("rezidoza.pid")) as f:
        check(f.read() == pid_text, "PID file changed")
    node.stop()
