#!/usr/bin/env python3
"""Runs one functional scenario against a vorlentd binary.

Usage: run.py --vorlentd PATH [--gui PATH] [--keep] SCENARIO

The scenario is the name of a scenario_<name>.py file here; its run(scenario) gets a fresh
directory for its nodes. The script re-executes itself in a network and mount namespace of its
own (util-linux unshare), with lo up and its own hosts file and resolver, so that nodes on fixed
ports never meet those of another scenario and no name reaches the system resolver. Exit status
0 on success, 1 on failure, 77 (skipped) without root.
"""
import argparse
import importlib
import os
import subprocess
import sys
import tempfile
import traceback

NAMESPACE_MARK = "VK_FUNCTIONAL_NAMESPACE"
CI_MARK = "VK_CI"
SKIP = 77


def enter_namespace_files():
    """Inside the namespaces: lo up, and /etc's name files replaced by ours (bind mounts that
    the private mount namespace keeps from the rest of the machine)."""
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    directory = tempfile.mkdtemp(prefix="vk_netns_")
    files = {"hosts": "127.0.0.1 localhost\n::1 localhost\n", "nsswitch.conf": "hosts: files\n",
             "resolv.conf": "nameserver 127.0.0.1\n"}
    for name, content in files.items():
        source = os.path.join(directory, name)
        with open(source, "w") as f:
            f.write(content)
        target = os.path.join("/etc", name)
        if not os.path.exists(target):
            # Without a resolver file the C library asks 127.0.0.1: our own loopback here.
            if name == "resolv.conf":
                continue
            raise SystemExit(target + " is missing")
        subprocess.run(["mount", "--bind", source, target], check=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--vorlentd", required=True)
    parser.add_argument("--gui", help="the vorlentkiv-qt binary, for the scenarios of the GUI")
    parser.add_argument("--keep", action="store_true", help="keep the nodes' directories")
    parser.add_argument("scenario")
    options = parser.parse_args()

    if os.environ.get(NAMESPACE_MARK) != "1":
        if os.geteuid() != 0:
            print("skipped: the network namespace needs root")
            # CI runs as root: there a skip is a failure, never counted as a pass.
            return 1 if os.environ.get(CI_MARK) else SKIP
        env = dict(os.environ, **{NAMESPACE_MARK: "1"})
        command = ["unshare", "--net", "--mount", "--fork", sys.executable, os.path.abspath(__file__)] + sys.argv[1:]
        return subprocess.run(command, env=env).returncode

    enter_namespace_files()
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import framework
    module = importlib.import_module("scenario_" + options.scenario)
    scenario = framework.Scenario(os.path.abspath(options.vorlentd))
    scenario.gui = os.path.abspath(options.gui) if options.gui else None
    ok = False
    skipped = False
    try:
        # A scenario that cannot make what it needs says why and returns SKIP.
        skipped = module.run(scenario) == SKIP
        ok = True
    except Exception:
        traceback.print_exc()
        for node in scenario.nodes:
            try:
                print("---- node %d debug.log (tail)" % node.index)
                print("\n".join(node.log().splitlines()[-40:]))
                print("---- node %d stderr\n%s" % (node.index, node.stderr_text()))
            except OSError:
                pass
    finally:
        scenario.close(keep=options.keep or not ok)
    if not ok:
        print("nodes' directories kept in " + scenario.root)
    if skipped:
        return SKIP
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
