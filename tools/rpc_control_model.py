#!/usr/bin/env python3
"""The control commands and stop's shutdown request, through rpc_probe.

Usage: rpc_control_model.py PROBE
"""
import re
import sys

from rpc_probe_client import Checker, Probe

STOPPING = "Vorlent-Kiv Zuve stopping"


def main(probe_path):
    check = Checker()
    with Probe(probe_path, "--genesis", "--nopool") as probe:
        listing = probe.call("help")
        check.eq("listing", listing.splitlines()[0], "== Control ==")
        for name in ("getrpcinfo", "help", "stop", "uptime"):
            check.true("listing has " + name, re.search(r"^%s\b" % name, listing, re.M))
        check.true("help of help", probe.call("help", "help").startswith('help ( "command" )\n'))
        check.eq("unknown command", probe.call("help", "x"), "help: unknown command: x")
        check.true("conversions", ["stop", 0, "wait", False] in probe.call("help", "dump_all_command_conversions"))
        info = probe.call("getrpcinfo")
        check.eq("active", [c["method"] for c in info["active_commands"]], ["getrpcinfo"])
        check.true("log path", isinstance(info["logpath"], str))
        check.true("uptime", isinstance(probe.call("uptime"), int) and probe.call("uptime") >= 0)
        check.eq("no such method", probe.error("nosuchmethod"), (-32601, "Method not found"))

        check.eq("shutdown before stop", probe.call("probe_shutdown"), False)
        rows = [
            ([], STOPPING, True),
            ([0], STOPPING, True),
            ([-1], STOPPING, True),
            ([1000], STOPPING, True),
            ([1.5], (-1, "JSON integer out of range"), True),
            (["x"], (-3, "Wrong type passed:\n{\n    \"Position 1 (wait)\": \"JSON value of type string is not of expected type number\"\n}"), False),
        ]
        for params, want, requested in rows:
            reply = probe.reply("stop", params)
            got = reply["result"] if reply["error"] is None else (reply["error"]["code"], reply["error"]["message"])
            check.eq("stop %r" % params, got, want)
            check.eq("stop %r requested" % params, probe.call("probe_shutdown"), requested)

        tip = probe.call("probe_mine", 2)
        check.true("mined tip", re.fullmatch("[0-9a-f]{64}", tip))
    return check.finish("rpc_control_model")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
