"""Backups, a migration and a rescan on a full disk: the wallets directory is a small tmpfs of this
scenario's own mount namespace, filled to the last block. A backup that cannot be written leaves
no file of its name and an earlier backup at that name whole, and says the system's cause; the
migration's backup fails the same way and names its wallet. The node runs on through all of
them."""
import hashlib
import os

from framework import RPCError, WalletOf, check, on_tmpfs
from scenario_wallet_full_disk import fill

# Room for three small legacy wallets with their Berkeley DB log, and the backups.
TMPFS_SIZE = "24m"
NO_SPACE = "No space left on device (28)"


def refusal(call):
    try:
        call()
    except RPCError as e:
        return e.code, e.message
    check(False, "the call succeeded on a full disk")


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def run(scenario):
    node = scenario.add_node(["-deprecatedrpc=create_bdb", "-keypool=10"])
    return on_tmpfs(node, os.path.join(scenario.root, "wallets"), TMPFS_SIZE, run_on_full_disk)


def run_on_full_disk(node, walletdir):
    node.start(["-walletdir=" + walletdir])
    node.wait_ready()
    node.rpc("createwallet", "desc")
    node.rpc("createwallet", "legacy", False, False, None, False, False)
    node.rpc("createwallet", "unloaded", False, False, None, False, False)
    node.rpc("unloadwallet", "unloaded")

    # Backups made while the disk has room.
    earlier = {name: os.path.join(walletdir, name + ".bak") for name in ("desc", "legacy")}
    for name, path in earlier.items():
        check(WalletOf(node, name).rpc("backupwallet", path) is None, "the earlier backup of " + name)
    before = {name: digest(path) for name, path in earlier.items()}

    filler = fill(walletdir)
    entries = set(os.listdir(walletdir))

    # backupwallet: refused with the cause, to a new name and over the earlier backup.
    causes = {"desc": "database or disk is full: " + NO_SPACE, "legacy": NO_SPACE}
    for name in ("desc", "legacy"):
        wallet = WalletOf(node, name)
        for path in (os.path.join(walletdir, name + ".new"), earlier[name]):
            code, message = refusal(lambda: wallet.rpc("backupwallet", path))
            check((code, message) == (-4, "Error: Wallet backup failed! " + causes[name]), "the refused backup of %s: %s %s" % (name, code, message))
    check(set(os.listdir(walletdir)) == entries, "no file left by the refused backups: %s" % sorted(set(os.listdir(walletdir)) ^ entries))
    check({name: digest(path) for name, path in earlier.items()} == before, "the earlier backups stay whole")

    # migratewallet: its backup beside the wallet is refused the same way, naming the wallet.
    code, message = refusal(lambda: node.rpc("migratewallet", "unloaded"))
    prefix = "Error: Unable to make a backup of your wallet [unloaded] at " + os.path.join(walletdir, "unloaded", "unloaded_")
    check(code == -4 and message.startswith(prefix) and message.endswith(".legacy.bak: " + NO_SPACE), "the refused migration: %s %s" % (code, message))
    left = os.listdir(os.path.join(walletdir, "unloaded"))
    check(not any(f.endswith(".legacy.bak") or f.endswith(".tmp") for f in left), "no backup file of the refused migration: %s" % left)

    check(node.process.poll() is None, "the node still runs")

    # Space again: the same backups succeed, and each removes what a backup to its destination
    # that was killed in its copy left there, and nothing else.
    os.unlink(filler)
    for name in ("desc", "legacy"):
        leftovers = [earlier[name] + ".0123456789abcdef.tmp", earlier[name] + ".0123456789abcdef.tmp-journal"]
        others = [earlier[name] + ".0123456789abcde.tmp", earlier[name] + ".0123456789ABCDEF.tmp", earlier[name] + "x.0123456789abcdef.tmp"]
        for path in leftovers + others:
            with open(path, "wb") as f:
                f.write(b"\0" * 4096)
        check(WalletOf(node, name).rpc("backupwallet", earlier[name]) is None, "the backup of %s with space" % name)
        check(not any(os.path.exists(path) for path in leftovers), "the leftovers beside the backup of %s are gone" % name)
        check(all(os.path.exists(path) for path in others), "the files of other names beside the backup of %s stay" % name)
        for path in others:
            os.unlink(path)
    check(node.rpc("getblockcount") == 0, "the node answers")
    node.stop()
