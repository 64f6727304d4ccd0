"""Backups, a migration and a rescan on a full disk: the wallets directory is a small tmpfs of this
scenario's own mount namespace, filled to the last block. A backup that cannot be written leaves
no file of its name and an earlier backup at that name whole, and names its wallet and the
system's cause, on a full disk as on a read-only file system; the migration's backup fails the
same way and names its wallet. A label, a payment and a restore refused on the full disk, and a
restore of a path too long, name the wallet and the cause. The node runs on through all of
them."""
import hashlib
import os
import subprocess

from framework import RPCError, WalletOf, check, on_tmpfs
from scenario_wallet_full_disk import fill

# Room for three small legacy wallets with their Berkeley DB log, and the backups.
TMPFS_SIZE = "24m"
NO_SPACE = "No space left on device (28)"
DB_FULL = "database or disk is full: " + NO_SPACE
READ_ONLY = "unable to create the file: Read-only file system (30)"
TOO_LONG = "File name too long (36)"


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
    node = scenario.add_node(["-deprecatedrpc=create_bdb", "-keypool=10", "-fallbackfee=0.0002"])
    return on_tmpfs(node, os.path.join(scenario.root, "wallets"), TMPFS_SIZE, run_on_full_disk)


def run_on_full_disk(node, walletdir):
    node.start(["-walletdir=" + walletdir])
    node.wait_ready()
    node.rpc("createwallet", "desc")
    node.rpc("createwallet", "legacy", False, False, None, False, False)
    node.rpc("createwallet", "unloaded", False, False, None, False, False)
    node.rpc("unloadwallet", "unloaded")
    desc = WalletOf(node, "desc")
    node.rpc("generatetoaddress", 101, desc.rpc("getnewaddress"))
    payee = WalletOf(node, "legacy").rpc("getnewaddress")
    desc_balance = desc.rpc("getbalance")

    # A read-only file system with the destination's directory on it.
    read_only = os.path.join(os.path.dirname(walletdir), "read-only")
    os.makedirs(read_only)
    check(subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", read_only]).returncode == 0, "the read-only volume mounts")
    os.makedirs(os.path.join(read_only, "dir"))
    check(subprocess.run(["mount", "-o", "remount,ro", read_only]).returncode == 0, "the volume is made read-only")
    for name in ("desc", "legacy"):
        path = os.path.join(read_only, "dir", name + ".bak")
        code, message = refusal(lambda: WalletOf(node, name).rpc("backupwallet", path))
        check((code, message) == (-4, "Error: Wallet backup failed! Wallet [%s] could not be copied to %s: %s" % (name, path, READ_ONLY)),
              "the backup of %s onto a read-only file system: %s %s" % (name, code, message))
    subprocess.run(["umount", "-l", read_only])

    # Backups made while the disk has room.
    earlier = {name: os.path.join(walletdir, name + ".bak") for name in ("desc", "legacy")}
    for name, path in earlier.items():
        check(WalletOf(node, name).rpc("backupwallet", path) is None, "the earlier backup of " + name)
    before = {name: digest(path) for name, path in earlier.items()}

    filler = fill(walletdir)
    entries = set(os.listdir(walletdir))

    # backupwallet: refused with the cause, to a new name and over the earlier backup.
    causes = {"desc": DB_FULL, "legacy": NO_SPACE}
    for name in ("desc", "legacy"):
        wallet = WalletOf(node, name)
        for path in (os.path.join(walletdir, name + ".new"), earlier[name]):
            code, message = refusal(lambda: wallet.rpc("backupwallet", path))
            check((code, message) == (-4, "Error: Wallet backup failed! Wallet [%s] could not be copied to %s: %s" % (name, path, causes[name])),
                  "the refused backup of %s: %s %s" % (name, code, message))
    check(set(os.listdir(walletdir)) == entries, "no file left by the refused backups: %s" % sorted(set(os.listdir(walletdir)) ^ entries))
    check({name: digest(path) for name, path in earlier.items()} == before, "the earlier backups stay whole")

    # A label and a payment too large for the file's free pages: refused naming the wallet and
    # the cause; nothing was sent.
    code, message = refusal(lambda: desc.rpc("setlabel", payee, "l" * 300000))
    check((code, message) == (-4, "Error: failed to store the label in wallet [desc] (%s)" % DB_FULL), "the refused label: %s %s" % (code, message))
    code, message = refusal(lambda: desc.rpc("sendtoaddress", payee, 1, "c" * 300000))
    check((code, message) == (-1, "CommitTransaction: Wallet db error, transaction commit failed for wallet [desc] (%s)" % DB_FULL),
          "the refused payment: %s %s" % (code, message))
    check(node.rpc("getrawmempool") == [] and desc.rpc("getbalance") == desc_balance, "the refused payment was not sent")

    # restorewallet: the full disk, and paths the system refuses as too long.
    restored = os.path.join(walletdir, "restored")
    code, message = refusal(lambda: node.rpc("restorewallet", "restored", earlier["desc"]))
    check(code == -4 and message.startswith("Failed to restore wallet [restored]: ") and message.endswith(": " + NO_SPACE),
          "the restore on a full disk: %s %s" % (code, message))
    check(not os.path.exists(restored), "the refused restore leaves no directory")
    long_path = os.path.join(walletdir, "b" * 10000)
    code, message = refusal(lambda: node.rpc("restorewallet", "restored", long_path))
    check((code, message) == (-8, "Failed to restore wallet [restored]: the backup file %s cannot be read: %s" % (long_path, TOO_LONG)),
          "the restore of a path too long: %s %s" % (code, message[:200]))
    long_name = "n" * 10000
    code, message = refusal(lambda: node.rpc("restorewallet", long_name, earlier["desc"]))
    check((code, message) == (-4, "Failed to restore wallet [%s]: its directory %s cannot be made: %s" % (long_name, os.path.join(walletdir, long_name), TOO_LONG)),
          "the restore under a name too long: %s %s" % (code, message[:200]))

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
    check(node.rpc("getblockcount") == 101, "the node answers")
    node.stop()
