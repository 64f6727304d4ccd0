"""Wallet options of vorlentd: a wallet that fails verification ends the start with status 1 and
its error line; -disablewallet ignores the listed wallets and has no wallet commands; -help and
-help-debug list the 27 wallet options with their defaults."""
import os
import subprocess

from framework import RPCError, WAIT_SECONDS, check

HELP = {
    "-addresstype": 'default: "bech32"',
    "-avoidpartialspends": "otherwise default: 0.",
    "-changetype": 'Default is "legacy" when -addresstype=legacy',
    "-consolidatefeerate=<amt>": "(default: 0.0001).",
    "-disablewallet": "Do not load the wallet and disable wallet RPC calls",
    "-discardfee=<amt>": "(default: 0.0001)",
    "-fallbackfee=<amt>": "(default: 0.00)",
    "-keypool=<n>": "(default: 1000). At most 100000: a larger value counts as 100000.",
    "-maxapsfee=<n>": "(default: 0.00)",
    "-maxtxfee=<amt>": "(default: 0.10)",
    "-mintxfee=<amt>": "(default: 0.00001)",
    "-paytxfee=<amt>": "(default: 0.00)",
    "-signer=<cmd>": "External signing tool",
    "-spendzeroconfchange": "(default: 1)",
    "-txconfirmtarget=<n>": "(default: 6)",
    "-wallet=<path>": "Specify wallet path to load at startup.",
    "-walletbroadcast": "(default: 1)",
    "-walletdir=<dir>": "(default: <datadir>/wallets if it exists, otherwise <datadir>)",
    "-walletnotify=<cmd>": "%s in cmd is replaced by TxID",
    "-walletrbf": "(RPC only, default: 1)",
}
HELP_DEBUG = {
    "-dblogsize=<n>": "(default: 100)",
    "-flushwallet": "(default: 1)",
    "-privdb": "(default: 1)",
    "-swapbdbendian": "(default: false)",
    "-unsafesqlitesync": "(default: false)",
    "-walletrejectlongchains": "(default: 1)",
    "-walletcrosschain": "(default: 0)",
}


def option_texts(text):
    """Each option's help, joined from its indented lines, by the option's name."""
    options = {}
    current = None
    for line in text.splitlines():
        if line.startswith("  -"):
            current = line.strip()
            options[current] = ""
        elif current and line.startswith("       "):
            options[current] += " " + line.strip()
        else:
            current = None
    return options


def section_of(text, option):
    heading = None
    for line in text.splitlines():
        if line and not line.startswith(" "):
            heading = line
        if line.startswith("  " + option):
            return heading
    return None


def run(scenario):
    node = scenario.add_node()

    plain = subprocess.run(node.args(["-help"]), capture_output=True, text=True, timeout=WAIT_SECONDS).stdout
    debug = subprocess.run(node.args(["-help", "-help-debug"]), capture_output=True, text=True, timeout=WAIT_SECONDS).stdout
    plain_options, debug_options = option_texts(plain), option_texts(debug)
    for option, text in HELP.items():
        check(text in plain_options.get(option, ""), "-help %s: %r" % (option, plain_options.get(option)))
        expected = "Debugging/Testing options:" if option == "-maxtxfee=<amt>" else "Wallet options:"
        check(section_of(plain, option) == expected, "%s listed under %s" % (option, section_of(plain, option)))
    for option, text in HELP_DEBUG.items():
        check(option not in plain_options, "%s only with -help-debug" % option)
        check(text in debug_options.get(option, ""), "-help-debug %s: %r" % (option, debug_options.get(option)))
        check(section_of(debug, option) == "Wallet debugging/testing options:", "%s section" % option)

    # A wallet file that fails verification: status 1 and the database layer's error line.
    os.makedirs(node.path("wallets", "bad"))
    with open(node.path("wallets", "bad", "wallet.dat"), "wb") as f:
        f.write(b"x" * 4096)
    result = subprocess.run(node.args(["-wallet=bad"]), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, timeout=WAIT_SECONDS)
    check(result.returncode == 1, "verification failure: exit status %d" % result.returncode)
    errors = [line for line in result.stderr.splitlines() if line.startswith("Error: ")]
    expected = "Error: Failed to load database path '%s'. Data is not in recognized format." % node.path("wallets", "bad")
    check(errors == [expected], "verification error line %r" % result.stderr)

    # Without the wallet: both listed wallets ignored, no wallet command.
    node.start(["-disablewallet", "-wallet=a", "-wallet=b"])
    node.wait_ready()
    try:
        node.rpc("createwallet", "w")
        check(False, "createwallet without the wallet")
    except RPCError as e:
        check(e.code == -32601, "createwallet: %s" % e)
    node.stop()
    log = node.log()
    ignored = [line.split("] ", 1)[-1] for line in log.splitlines() if "-disablewallet -> ignoring -wallet=" in line]
    check([line.rsplit("=", 1)[1] for line in ignored] == ["a", "b"], "ignoring lines %r" % ignored)
    check("Wallet disabled!" in log, "disabled line")

    # A key pool past the line: the node starts, warns once, and serves its wallets.
    node.start(["-keypool=2147483647"])
    node.wait_ready()
    node.rpc("createwallet", "pool", False, True)
    check(node.wallet_rpc("pool", "getwalletinfo")["keypoolsize"] == 0, "a blank wallet has no pool")
    node.stop()
    warned = [line for line in node.log().splitlines() if "-keypool is larger than 100000: the key pool size is set to 100000" in line]
    check(len(warned) == 1, "-keypool warning lines %r" % warned)
