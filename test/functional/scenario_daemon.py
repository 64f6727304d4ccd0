"""Background runs. -daemon: the starting process ends with status 0 and leaves its output
streams, the node starts behind it, RPC answers, stop ends it and the PID file (the daemon's own
process id) is gone. -daemonwait: the starting process ends only once start-up is done (RPC
answers at the first call, "Done loading" is logged) and ends with a failed start-up's status,
its error on the starting process's error stream. Option errors end the process before it
goes to the background."""
import os
import signal
import subprocess

from framework import RPCError, WAIT_SECONDS, check, wait_until


def read_pid(pid_file):
    try:
        with open(pid_file) as f:
            text = f.read()
    except FileNotFoundError:
        return None
    return int(text) if text.strip().isdigit() else None


def gone(pid):
    """True once the process no longer runs (a zombie that no one reaped counts as gone)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except (FileNotFoundError, ProcessLookupError):
        return True


def launch(node, extra):
    # Captured streams: run() returns only once every holder of them closed them.
    return subprocess.run(node.args(extra), stdin=subprocess.DEVNULL, capture_output=True, timeout=WAIT_SECONDS)


def answers(node):
    try:
        return node.rpc("getblockcount") is not None
    except (ConnectionError, OSError):
        return False
    except RPCError as e:
        check(e.code == -28, "answer before start-up ended: %s" % e)
        return False


def stop_daemon(node, pid):
    check(node.rpc("stop") == "Vorlent-Kiv Zuve stopping", "stop answer")
    wait_until(lambda: gone(pid), "the daemon to end")
    check(not os.path.exists(node.path("rezidoza.pid")), "PID file left behind")
    check("Shutdown: done" in node.log(), "no \"Shutdown: done\" in the log")


def run(scenario):
    node = scenario.add_node()
    pid_file = node.path("rezidoza.pid")
    daemons = []
    try:
        refused = launch(node, ["-daemon", "-nosuchoption"])
        check(refused.returncode == 1, "an unknown option gave status %d" % refused.returncode)
        check(b"nosuchoption" in refused.stderr, "no error for the unknown option: %r" % refused.stderr)

        started = launch(node, ["-daemon"])
        check(started.returncode == 0, "-daemon gave status %d: %r" % (started.returncode, started.stderr))
        pid = wait_until(lambda: read_pid(pid_file), "the PID file")
        daemons.append(pid)
        check(pid > 0 and not gone(pid), "the PID file names no running process")
        wait_until(lambda: answers(node), "the daemon to answer RPC")
        stop_daemon(node, pid)

        waited = launch(node, ["-daemonwait"])
        check(waited.returncode == 0, "-daemonwait gave status %d: %r" % (waited.returncode, waited.stderr))
        check("init message: Done loading" in node.log().rsplit("Shutdown: done", 1)[-1],
              "-daemonwait returned before start-up was done")
        pid = read_pid(pid_file)
        check(pid is not None, "no PID file once -daemonwait returned")
        daemons.append(pid)
        check(node.rpc("getblockcount") == 0, "RPC after -daemonwait")
        stop_daemon(node, pid)

        failed = launch(node, ["-daemonwait", "-prune=1", "-txindex"])
        check(failed.returncode == 1, "a failed start gave status %d" % failed.returncode)
        check(b"Prune mode is incompatible with -txindex." in failed.stderr, "no start-up error: %r" % failed.stderr)
        check(not os.path.exists(pid_file), "PID file after a failed start")
    finally:
        for pid in daemons:
            if not gone(pid):
                os.kill(pid, signal.SIGKILL)
