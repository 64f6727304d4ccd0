"""A legacy wallet on a full disk, used as a person would until it refuses, and then stopped:
one legacy wallet under a -walletdir on a 10 MiB tmpfs of this scenario's own mount namespace,
filled to 0 bytes free after the load; getnewaddress until refused, keypoolrefill 100 refused,
then `stop`. The node shuts down whole (exit 0, "Shutdown: done"), and with
the space back every address a call returned loads with its label."""
import os

from framework import RPCError, WalletOf, check, fill_file, on_tmpfs

TMPFS_SIZE = "10m"


def run(scenario):
    node = scenario.add_node(["-deprecatedrpc=create_bdb"])
    return on_tmpfs(node, os.path.join(scenario.root, "wallets"), TMPFS_SIZE, body)


def start(node, walletdir):
    node.start(["-walletdir=" + walletdir, "-flushwallet=0", "-keypool=20"])
    node.wait_ready()


def body(node, walletdir):
    filler = os.path.join(walletdir, "filler")
    start(node, walletdir)
    node.rpc("createwallet", "leg", False, False, "", False, False)
    wallet = WalletOf(node, "leg")
    addresses = {wallet.rpc("getnewaddress", "room"): "room"}
    # A chain for the shutdown's chain flushes to store.
    node.rpc("generatetoaddress", 1, next(iter(addresses)))
    # Loaded again with room: its recovery fills its log file out, which the full disk then uses up.
    node.rpc("unloadwallet", "leg")
    node.rpc("loadwallet", "leg")

    fill_file(filler)
    refusal = None
    for i in range(2000):
        try:
            addresses[wallet.rpc("getnewaddress", "full %d" % i)] = "full %d" % i
        except RPCError as e:
            refusal = e.message
            break
    check(refusal is not None and "[leg]" in refusal, "getnewaddress refused naming the wallet: %s" % refusal)
    try:
        wallet.rpc("keypoolrefill", 100)
        check(False, "keypoolrefill on the full disk succeeded")
    except RPCError as e:
        check("[leg]" in e.message, "keypoolrefill refused naming the wallet: %s" % e.message)
    # The shutdown's wallet flush closes the file, and its chain flushes store the best block.
    node.stop()
    check("Shutdown: done" in node.log(), "the shutdown ended whole")
    check("terminate called" not in node.stderr_text(), "nothing ended the process: %s" % node.stderr_text()[-400:])

    os.truncate(filler, 0)
    start(node, walletdir)
    node.rpc("loadwallet", "leg")
    missing = [a for a, label in addresses.items() if wallet.rpc("getaddressinfo", a)["labels"] != [label]]
    check(not missing, "every address a call returned is kept with its label: %s missing of %d" % (len(missing), len(addresses)))
    node.stop()
    print("%d addresses kept; refused with: %s" % (len(addresses), refusal))
