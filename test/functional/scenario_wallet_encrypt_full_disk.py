"""An encryption stored without its new keys is not forgotten. The wallets directory is a small
tmpfs of this scenario's own mount namespace, filled to the last byte: the encryption's own
transaction fits in the pages the wallet's file and its kept journal hold already, the new
seed's descriptors need pages the disk no longer has. encryptwallet answers -16, the wallet
encrypted and on its earlier keys. Its file then holds a record of its own saying the new keys
are due (read here with the sqlite3 tool). With the space back, after an unload and load, a
restart, and a SIGKILL, each load warns again, and the next unlock makes the new descriptors
active and removes the record; the earlier addresses stay the wallet's and nothing is due at
the next load."""
import os
import subprocess

from framework import RPCError, WalletOf, check, on_tmpfs, wait_until
from scenario_wallet_full_disk import fill

TMPFS_SIZE = "8m"
PASSPHRASE = "passphrase"
# The record "newkeysdue": its type string alone as the key, the byte '1' as the value.
DUE_ROW = "0A6E65776B657973647565|31"


def due_rows(walletdir, name):
    """The file's record of due keys, as the sqlite3 tool reads it (the wallet not loaded)."""
    out = subprocess.run(["sqlite3", "-batch", os.path.join(walletdir, name, "wallet.dat"),
                          "SELECT hex(key) || '|' || hex(value) FROM main WHERE key = x'0a6e65776b657973647565';"],
                         capture_output=True, text=True, check=True).stdout
    return out.split()


def node_warnings(node):
    return node.rpc("getblockchaininfo")["warnings"]


def active_receiving(wallet):
    return {d["desc"] for d in wallet.rpc("listdescriptors")["descriptors"] if d["active"] and not d["internal"]}


def due_warning(name):
    return "Wallet [%s] still uses keys that were stored unencrypted: its new keys are made at its next unlock that can store them." % name


class Encrypted:
    """A new wallet with a handed-out address, encrypted on the nearly full disk: -16."""

    def __init__(self, node, walletdir, name):
        self.name = name
        self.wallet = WalletOf(node, name)
        node.rpc("createwallet", name)
        self.addresses = [self.wallet.rpc("getnewaddress"), self.wallet.rpc("getnewaddress", "", "legacy")]
        self.active_before = active_receiving(self.wallet)
        filler = fill(walletdir)
        try:
            self.wallet.rpc("encryptwallet", PASSPHRASE)
            check(False, "encryptwallet of %s stored its new keys on the full disk" % name)
        except RPCError as e:
            check(e.code == -16 and e.message.startswith("Error: Wallet [%s] was encrypted, but its new keys could not be stored (" % name),
                  "the encryption is stored without its new keys: %s %s" % (e.code, e.message))
        finally:
            os.unlink(filler)
        check(self.wallet.rpc("getwalletinfo")["unlocked_until"] == 0, "%s is encrypted and locked" % name)
        check(active_receiving(self.wallet) == self.active_before, "%s goes on with its earlier descriptors" % name)

    def finished_at_unlock(self, node):
        """Loaded again: the warning says the keys are due, and the unlock makes them."""
        check(due_warning(self.name) in " ".join(node_warnings(node)), "the node warns of %s's due keys: %s" % (self.name, node_warnings(node)))
        check(active_receiving(self.wallet) == self.active_before, "%s is loaded with its earlier descriptors" % self.name)
        check(self.wallet.rpc("walletpassphrase", PASSPHRASE, 10) is None, "walletpassphrase answers null")
        renewed = active_receiving(self.wallet)
        check(len(renewed) == 4 and renewed.isdisjoint(self.active_before), "%s's new descriptors are active: %s" % (self.name, sorted(renewed)))
        for address in self.addresses:
            check(self.wallet.rpc("getaddressinfo", address)["ismine"], "%s's earlier address %s is still its own" % (self.name, address))
        check(not any("[%s]" % self.name in w for w in node_warnings(node)), "the warning of %s goes: %s" % (self.name, node_warnings(node)))
        self.wallet.rpc("walletlock")
        return renewed


def start_with_due_keys(node, walletdir, encrypted, closed):
    """The node, stopped, started again with the wallet: its keys are made at the unlock."""
    check(due_rows(walletdir, encrypted.name) == [DUE_ROW], closed + " records the due keys")
    node.start(["-walletdir=" + walletdir, "-wallet=" + encrypted.name])
    node.wait_ready()
    wait_until(lambda: node.rpc("listwallets") == [encrypted.name], "the wallet to load at start-up")
    encrypted.finished_at_unlock(node)


def run(scenario):
    node = scenario.add_node(["-keypool=100"])
    return on_tmpfs(node, os.path.join(scenario.root, "wallets"), TMPFS_SIZE, run_on_full_disk)


def run_on_full_disk(node, walletdir):
    node.start(["-walletdir=" + walletdir])
    node.wait_ready()
    unloaded = Encrypted(node, walletdir, "unloaded")
    restarted = Encrypted(node, walletdir, "restarted")
    check(due_warning("unloaded") in " ".join(node_warnings(node)), "the node warns of the due keys: %s" % node_warnings(node))

    # Unloaded and loaded again: the file says the keys are due, and so does the load.
    check("warnings" not in node.rpc("unloadwallet", "unloaded"), "the unload has no warning")
    check(due_rows(walletdir, "unloaded") == [DUE_ROW], "the unloaded file records the due keys")
    loaded = node.rpc("loadwallet", "unloaded")
    check(due_warning("unloaded") in loaded.get("warnings", []), "loadwallet warns of the due keys: %s" % loaded)
    renewed = unloaded.finished_at_unlock(node)
    node.rpc("unloadwallet", "unloaded")
    check(due_rows(walletdir, "unloaded") == [], "the record goes with the new keys")
    loaded = node.rpc("loadwallet", "unloaded")
    check(not any("[unloaded]" in w for w in loaded.get("warnings", [])), "nothing is due at the next load: %s" % loaded)
    check(active_receiving(unloaded.wallet) == renewed, "the next load keeps the new descriptors")

    # A restart.
    node.stop()
    start_with_due_keys(node, walletdir, restarted, "the stopped node's file")

    # A SIGKILL after the refused new keys.
    killed = Encrypted(node, walletdir, "killed")
    node.kill()
    start_with_due_keys(node, walletdir, killed, "the killed node's file")
    node.stop()
    check(due_rows(walletdir, "killed") == [], "no record is left after the unlock")
