"""Start and stop: the stop command and both signals end the node in order, with exit status
0, "Shutdown: done" logged, the PID file gone and the data-directory lock free; every answer
before "Done loading" is the warm-up error; the start and stop commands run where they belong."""
import fcntl
import os
import shlex
import signal

from framework import check, read_record, wait_until


def lock_is_free(node):
    with open(node.path(".lock"), "a") as f:
        try:
            fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            return False
        fcntl.lockf(f, fcntl.LOCK_UN)
        return True


def check_stopped(node, code):
    check(code == 0, "exit status %s" % code)
    check("Shutdown: done" in node.log(), "no \"Shutdown: done\" in the log")
    check(not os.path.exists(node.path("rezidoza.pid")), "PID file left behind")
    check(lock_is_free(node), "data-directory lock still held")


def run(scenario):
    node = scenario.add_node()
    started = os.path.join(node.datadir, "started")
    stopping = os.path.join(node.datadir, "stopping")
    pid_file = node.path("rezidoza.pid")
    # Each command asks the node for its block count when it runs: the start command gets the
    # answer only after start-up ended (the warm-up error before), the stop command only before
    # the servers are interrupted, and only while the PID file is still there.
    node.start(["-startupnotify=" + node.recording_command("getblockcount", started),
                "-shutdownnotify=test -e %s && %s" % (shlex.quote(pid_file), node.recording_command("getblockcount", stopping))])
    node.wait_ready()
    check("init message: Done loading" in node.log(), "RPC answered before \"Done loading\"")
    wait_until(lambda: os.path.exists(started), "the start-up command")
    check(read_record(started) == {"result": 0}, "the start-up command got %s" % read_record(started))
    with open(pid_file) as f:
        check(int(f.read()) == node.process.pid, "PID file content")
    node.stop()
    check_stopped(node, 0)
    check(os.path.exists(stopping), "the shutdown command did not run before the PID file went")
    check(read_record(stopping) == {"result": 0}, "the shutdown command got %s" % read_record(stopping))

    for number in (signal.SIGTERM, signal.SIGINT):
        node.start()
        node.wait_ready()
        node.process.send_signal(number)
        node.process.send_signal(number)
        check_stopped(node, node.wait_exit())
