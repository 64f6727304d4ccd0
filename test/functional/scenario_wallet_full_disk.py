"""A full disk under the wallets: the wallets directory is a small tmpfs of this scenario's own
mount namespace, filled to the last block. A block that pays a wallet and encryptwallet each
leave the node running; the paid wallet stops following the chain and says so, the encryption
is refused naming its wallet and leaves it unencrypted and signing. With the space back, the
encryption succeeds, and after a restart the paid wallet rescans: nothing it held is lost."""
import errno
import os

from framework import OP_TRUE_ADDRESS, RPCError, WalletOf, check, on_tmpfs, wait_until

TMPFS_SIZE = "4m"


def fill(directory):
    """Writes a filler file until the file system refuses a single byte more."""
    path = os.path.join(directory, "filler")
    with open(path, "wb", buffering=0) as f:
        chunk = b"\0" * 65536
        while len(chunk):
            try:
                f.write(chunk)
            except OSError as e:
                check(e.errno == errno.ENOSPC, "the filler stops at a full disk: %s" % e)
                chunk = chunk[:len(chunk) // 2]
    return path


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
        locked.rpc("walletpassphrase", "passphrase", 10)
    else:
        check("unlocked_until" not in locked.rpc("getwalletinfo"), "the wallet stays unencrypted")
    signature = locked.rpc("signmessage", signing, "still mine")
    check(node.rpc("verifymessage", signing, signature, "still mine"), "the wallet signs with its earlier key")

    # Space again: a retried encryption succeeds; the paid wallet resumes only at its next load.
    os.unlink(filler)
    if not stored:
        locked.rpc("encryptwallet", "passphrase")
        check(locked.rpc("getwalletinfo")["unlocked_until"] == 0, "the retried encryption locks the wallet")
    later_block = node.rpc("generatetoaddress", 1, address)[0]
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
