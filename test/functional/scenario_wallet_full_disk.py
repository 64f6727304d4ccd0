"""A full disk under the wallets: the wallets directory is a small tmpfs of this scenario's own
mount namespace, filled to the last block. A block that pays a wallet and encryptwallet each
leave the node running; the paid wallet stops following the chain and the node's warnings say
so, naming it; a rescan and an import of it are refused naming it and leave every balance
query answering. Its last processed block stays the one its balance is true at, through the
refused calls and the failed tries at later blocks. The encryption is refused naming its wallet and leaves it signing, or stored
without its new keys, which the node's warnings say until an unlock can store them. With the
space back, the next block catches the paid wallet up by itself (its balance that of its
descriptors' coins in the chain), a rescan and the encryption succeed, and after a restart
nothing either wallet held is lost."""
import os

from decimal import Decimal

from framework import OP_TRUE_ADDRESS, RPCError, WalletOf, check, fill_file, on_tmpfs, wait_until

TMPFS_SIZE = "4m"


def fill(directory):
    """Writes a filler file until the file system refuses a single byte more."""
    path = os.path.join(directory, "filler")
    fill_file(path)
    return path


def refused(call, code, start):
    """The call's error: its code and the start of its message."""
    try:
        call()
    except RPCError as e:
        check(e.code == code and e.message.startswith(start), "the refusal: %s %s" % (e.code, e.message))
        return e.message
    check(False, "the call succeeded: expected " + start)


def node_warnings(node):
    warnings = node.rpc("getblockchaininfo")["warnings"]
    check(warnings == node.rpc("getnetworkinfo")["warnings"], "both warnings fields agree: %s" % warnings)
    return warnings


def balance(wallet):
    mine = wallet.rpc("getbalances")["mine"]
    return Decimal(str(mine["trusted"])) + Decimal(str(mine["untrusted_pending"])) + Decimal(str(mine["immature"]))


def chain_balance(node, wallet):
    """The value of the chain's coins that the wallet's descriptors hold, by the node's own scan."""
    objects = []
    for d in wallet.rpc("listdescriptors")["descriptors"]:
        objects.append({"desc": d["desc"], "range": d["range"]} if "range" in d else d["desc"])
    return Decimal(str(node.rpc("scantxoutset", "start", objects)["total_amount"]))


def paid_up_to(node, address, height):
    """What the chain's blocks up to the height paid the address."""
    total = Decimal(0)
    for h in range(height + 1):
        for tx in node.rpc("getblock", node.rpc("getblockhash", h), 2)["tx"]:
            for out in tx["vout"]:
                if out["scriptPubKey"].get("address") == address:
                    total += Decimal(str(out["value"]))
    return total


def last_processed(node, wallet, address):
    """The wallet's last processed block, the same in getwalletinfo and getbalances, an active
    one, at which its balance is the chain's; its height."""
    block = wallet.rpc("getwalletinfo")["lastprocessedblock"]
    check(wallet.rpc("getbalances")["lastprocessedblock"] == block, "both reports name one last processed block")
    check(node.rpc("getblockhash", block["height"]) == block["hash"], "the last processed block is active: %s" % block)
    check(balance(wallet) == paid_up_to(node, address, block["height"]),
          "the balance is true at the last processed block %d: %s %s" % (block["height"], balance(wallet), paid_up_to(node, address, block["height"])))
    return block["height"]


def run(scenario):
    node = scenario.add_node()
    return on_tmpfs(node, os.path.join(scenario.root, "wallets"), TMPFS_SIZE, run_on_full_disk)


def run_on_full_disk(node, walletdir):
    node.start(["-walletdir=" + walletdir])
    node.wait_ready()
    paid, locked = WalletOf(node, "paid"), WalletOf(node, "enc")
    for name in ("paid", "enc"):
        node.rpc("createwallet", name)
    address = paid.rpc("getnewaddress")
    # The first legacy address of the wallet to be encrypted, derived outside: a write to its file
    # now would leave slack in its journal that a later write could use on the full disk.
    pkh = [d["desc"] for d in locked.rpc("listdescriptors")["descriptors"] if d["desc"].startswith("pkh(") and not d["internal"]][0]
    signing = node.rpc("deriveaddresses", pkh, [0, 0])[0]
    # Written before the disk fills: one block's payment and the handed-out addresses.
    stored_block = node.rpc("generatetoaddress", 1, address)[0]
    wait_until(lambda: len(paid.rpc("listtransactions")) == 1, "the first payment to be recorded")
    stored_txid = paid.rpc("listtransactions")[0]["txid"]

    # The receiving descriptor imported again from the first block: an import with a rescan.
    receiving = [d for d in paid.rpc("listdescriptors", True)["descriptors"] if d["desc"].startswith("wpkh(") and not d["internal"]][0]
    import_again = [{"desc": receiving["desc"], "range": receiving["range"], "active": True, "internal": False, "timestamp": 0}]

    filler = fill(walletdir)

    # Blocks that pay the wallet: the first record the full disk refuses stops the wallet
    # following (a few more may fit into the file's free pages first); the node runs on.
    paying_blocks = []
    while "Wallet [paid] stopped following the chain" not in node.log():
        check(len(paying_blocks) < 200, "a record refused by the full disk")
        paying_blocks += node.rpc("generatetoaddress", 1, address)
        node.rpc("syncwithvalidationinterfacequeue")
    check(node.rpc("getblockcount") == 1 + len(paying_blocks), "the node runs on after the refused block")
    check(node.process.poll() is None, "the node still runs")
    warnings = node_warnings(node)
    check(len(warnings) == 1 and warnings[0].startswith("Wallet [paid] stopped following the chain: a transaction could not be stored ("),
          "the node's warning names the wallet and the cause: %s" % warnings)
    # Its last processed block is the one before the refused one, not the tip.
    stopped_at = last_processed(node, paid, address)
    check(stopped_at == node.rpc("getblockcount") - 1, "the last processed block precedes the refused one: %d" % stopped_at)

    # A rescan and an import of the stopped wallet on the full disk: refused naming it; its
    # balance queries still answer and the node runs on.
    # Each later block makes a try at catching up, which the full disk refuses.
    tries = node.log().count("Error: Wallet [paid] still does not follow the chain")
    paying_blocks += node.rpc("generatetoaddress", 2, address)
    wait_until(lambda: node.log().count("Error: Wallet [paid] still does not follow the chain") > tries, "a failed automatic try")
    check(last_processed(node, paid, address) == stopped_at, "the last processed block after a failed automatic try")
    stopped = "Wallet [paid] stopped following the chain and could not catch up: "
    refused(lambda: paid.rpc("rescanblockchain", 1), -4, stopped)
    check(last_processed(node, paid, address) == stopped_at, "the last processed block after a refused rescan")
    refused(lambda: paid.rpc("importdescriptors", import_again), -4, stopped)
    check(last_processed(node, paid, address) == stopped_at, "the last processed block after a refused import")
    paid.rpc("getbalances")
    paid.rpc("listunspent")
    check(node.process.poll() is None, "the node still runs after the refused rescan")
    enc_receiving = [d["desc"] for d in locked.rpc("listdescriptors")["descriptors"] if d["active"] and not d["internal"]]

    # encryptwallet on the full disk: a clear refusal naming the wallet. Refused at the encrypted
    # keys, nothing changed and the wallet still signs; refused at the new key material after
    # the encryption was stored, the wallet goes on encrypted with its earlier keys.
    try:
        locked.rpc("encryptwallet", "passphrase")
        check(False, "encryptwallet succeeded on a full disk")
    except RPCError as e:
        check(e.code == -16, "the encryption's error code: %s %s" % (e.code, e.message))
        stored = e.message.startswith("Error: Wallet [enc] was encrypted, but its new keys could not be stored (")
        check(stored or (e.message.startswith("Error: Failed to encrypt wallet [enc]: writing to its database failed (") and
                         e.message.endswith("). The wallet stays unencrypted.")), "the refusal names the wallet and the cause: " + e.message)
    if stored:
        check(locked.rpc("getwalletinfo")["unlocked_until"] == 0, "the stored encryption leaves the wallet locked")
        # The unlock cannot store the new keys either; walletpassphrase still answers null.
        check(locked.rpc("walletpassphrase", "passphrase", 10) is None, "walletpassphrase answers null")
        check("Wallet [enc] still uses keys that were stored unencrypted" in node_warnings(node)[0],
              "the node's warning names the wallet on its earlier keys: %s" % node_warnings(node))
    else:
        check("unlocked_until" not in locked.rpc("getwalletinfo"), "the wallet stays unencrypted")
    signature = locked.rpc("signmessage", signing, "still mine")
    check(node.rpc("verifymessage", signing, signature, "still mine"), "the wallet signs with its earlier key")

    # Space again: the next block catches the paid wallet up by itself, to the chain's coins of
    # its descriptors. The encryption is retried, or finished at the next unlock.
    os.unlink(filler)
    later_block = node.rpc("generatetoaddress", 1, address)[0]
    tip = node.rpc("getblockcount")
    wait_until(lambda: paid.rpc("getwalletinfo")["lastprocessedblock"]["height"] == tip, "the paid wallet to catch up by itself")
    check(last_processed(node, paid, address) == tip, "the caught-up wallet's figures are true at the tip")
    check(not any("[paid]" in w for w in node_warnings(node)), "the warning about the paid wallet goes: %s" % node_warnings(node))
    check(balance(paid) == chain_balance(node, paid), "the caught-up balance is the chain's: %s %s" % (balance(paid), chain_balance(node, paid)))
    check(paid.rpc("rescanblockchain") == {"start_height": 0, "stop_height": tip}, "the rescan of the caught-up wallet")
    check(balance(paid) == chain_balance(node, paid), "the balance after the rescan")
    check(paid.rpc("importdescriptors", import_again)[0]["success"], "the import with a rescan")
    check(balance(paid) == chain_balance(node, paid), "the balance after the import")
    if stored:
        check(locked.rpc("walletpassphrase", "passphrase", 10) is None, "walletpassphrase answers null")
        check("New keys made at this unlock" in node.log(), "the log tells of the new keys")
        renewed = [d["desc"] for d in locked.rpc("listdescriptors")["descriptors"] if d["active"] and not d["internal"]]
        check(set(renewed).isdisjoint(enc_receiving), "the encryption's new descriptors are active: %s" % renewed)
        locked.rpc("walletlock")
    else:
        locked.rpc("encryptwallet", "passphrase")
        check(locked.rpc("getwalletinfo")["unlocked_until"] == 0, "the retried encryption locks the wallet")
    check(node_warnings(node) == [], "no warning is left: %s" % node_warnings(node))
    check(node.process.poll() is None, "the node ran throughout")
    node.stop()

    node.start(["-walletdir=" + walletdir, "-wallet=paid", "-wallet=enc"])
    node.wait_ready()
    wait_until(lambda: len(node.rpc("listwallets")) == 2, "both wallets to load")
    blocks = {t["blockhash"] for t in paid.rpc("listtransactions", "*", 1000)}
    check(blocks == {stored_block, later_block, *paying_blocks}, "every payment after the restart: %s" % sorted(blocks))
    check(paid.rpc("gettransaction", stored_txid)["blockhash"] == stored_block, "the payment stored before the disk filled")
    check(paid.rpc("getaddressinfo", address)["ismine"], "the paid wallet's address")
    check(locked.rpc("getaddressinfo", signing)["ismine"], "the encrypted wallet's address")
    locked.rpc("walletpassphrase", "passphrase", 10)
    signature = locked.rpc("signmessage", signing, "after the restart")
    check(node.rpc("verifymessage", signing, signature, "after the restart"), "the encrypted wallet signs once unlocked")
    node.rpc("generatetoaddress", 1, OP_TRUE_ADDRESS)
    node.stop()
