"""The commands that guard a wallet's keys, over JSON-RPC on one node: encryption, timed unlocks
that relock by themselves (also while a rescan holds the wallet), passphrase changes, rescans and
their abort, message signing checked by the node's verifymessage, an external signer showing an
address; and the coin rows of wallet_secure_coins.py."""
import json
import os
import stat
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from descriptor_checksum_model import checksum  # noqa: E402
from framework import (SIGNER_SCRIPT_HEAD, OP_TRUE_ADDRESS, Background, REGTEST_PUBKEY_VERSION, RPCError, WalletOf, base58check, check,  # noqa: E402
                       expect_error, hash160, public_key, segwit_address, wait_until)

UNLOCK = "Error: Please enter the wallet passphrase with walletpassphrase first."
WRONG = "Error: The wallet passphrase entered was incorrect."
WRONG_NUL = ("Error: The wallet passphrase entered is incorrect. It contains a null character (ie - a zero byte). "
             "If the passphrase was set with an earlier version of this software, please try again with only the "
             "characters up to \u2014 but not including \u2014 the first null character. If this is successful, please set "
             "a new passphrase to avoid this issue in the future.")
WRONG_OLD_NUL = ("Error: The old wallet passphrase entered is incorrect. It contains a null character (ie - a zero byte). "
                 "If the old passphrase was set with an earlier version of this software, please try again with only the "
                 "characters up to \u2014 but not including \u2014 the first null character.")
ENCRYPTED = ("wallet encrypted; The keypool has been flushed and a new HD seed was generated. You need to make a new "
             "backup with the backupwallet RPC.")
RESCANNING = "Wallet is currently rescanning. Abort existing rescan or wait."

# The signing device: enumerate and getdescriptors from its files; displayaddress answers the
# text of "display", after waiting for "go" when "hold" exists (it then holds the wallet's lock).
SIGNER = "#!%(python)s -S\nimport json, os, sys, time\n" + SIGNER_SCRIPT_HEAD + r'''elif "displayaddress" in args:
    with open(os.path.join(here, "shown"), "a") as f:
        f.write(json.dumps(args) + "\n")
    if os.path.exists(os.path.join(here, "hold")):
        os.rename(os.path.join(here, "hold"), os.path.join(here, "holding"))
        while not os.path.exists(os.path.join(here, "go")):
            time.sleep(0.01)
    print(text("display"))
'''


def coin_rows():
    """run_coin_rows of wallet_secure_coins.py, or None while that file is absent."""
    try:
        from wallet_secure_coins import run_coin_rows
    except ModuleNotFoundError:
        return None
    return run_coin_rows


def unlocked_until(wallet):
    return wallet.rpc("getwalletinfo")["unlocked_until"]


def is_locked(wallet):
    """Whether signing asks for the passphrase (wallet.pkh: a key-hash address of the wallet)."""
    try:
        wallet.rpc("signmessage", wallet.pkh, "probe")
    except RPCError as e:
        check(e.code == -13 and e.message == UNLOCK, "locked wallet's answer: %s" % e)
        return True
    return False


def foreign_pkh_address():
    """A key-hash address of a key no wallet here holds (secret 7, compressed)."""
    return base58check(bytes([REGTEST_PUBKEY_VERSION]) + hash160(public_key(7, True)))


def encryption_rows(node, wallet):
    """encryptwallet's ordered checks and result, then the locked wallet's answers."""
    node.rpc("createwallet", "enc-wo", True)
    wo = wallet("enc-wo")
    # Private keys disabled comes before the empty passphrase.
    expect_error(lambda: wo.rpc("encryptwallet", ""), -16, "Error: wallet does not contain private keys, nothing to encrypt.")
    for method, params in (("walletpassphrase", ("pw", 1)), ("walletpassphrasechange", ("a", "b")), ("walletlock", ())):
        expect_error(lambda: wo.rpc(method, *params), -15,
                     "Error: running with an unencrypted wallet, but %s was called." % method)

    node.rpc("createwallet", "enc-a")
    a = wallet("enc-a")
    a.pkh = a.rpc("getnewaddress", "", "legacy")
    expect_error(lambda: a.rpc("encryptwallet", ""), -8, "passphrase cannot be empty")
    check(a.rpc("encryptwallet", "pw") == ENCRYPTED, "encryptwallet's result text")
    # Already encrypted comes before the empty passphrase.
    expect_error(lambda: a.rpc("encryptwallet", ""), -15, "Error: running with an encrypted wallet, but encryptwallet was called.")
    check(is_locked(a), "an encrypted wallet starts locked")
    check(unlocked_until(a) == 0, "no unlock pending after encryption")
    expect_error(lambda: a.rpc("keypoolrefill", 5), -13, UNLOCK)
    # The locked wallet still hands out addresses from its pool.
    check(a.rpc("getnewaddress") != a.rpc("getnewaddress"), "getnewaddress from the pool while locked")
    # The unlock check comes before the address is looked at.
    expect_error(lambda: a.rpc("signmessage", "nonsense", "m"), -13, UNLOCK)
    return a


def unlock_rows(node, wallet, a, b):
    """walletpassphrase. The RPC timer runs its jobs in the order of their deadlines: once a's
    two-second job has locked a, every job of b and c with an earlier deadline has run. Returns
    c, made meanwhile."""
    # Argument checks: the timeout before the empty passphrase; then the wrong passphrases.
    expect_error(lambda: a.rpc("walletpassphrase", "", -1), -8, "Timeout cannot be negative.")
    expect_error(lambda: a.rpc("walletpassphrase", "", 1), -8, "passphrase cannot be empty")
    expect_error(lambda: a.rpc("walletpassphrase", "pw", 60.5), -1, "JSON integer out of range")
    expect_error(lambda: a.rpc("walletpassphrase", "px", 1), -14, WRONG)
    expect_error(lambda: a.rpc("walletpassphrase", "pw\x00x", 1), -14, WRONG_NUL)
    check(is_locked(a), "failed unlocks leave the wallet locked")

    # Two seconds: signing works, the stored time is now + 2, and the wallet locks by itself.
    before = int(time.time())
    a.rpc("walletpassphrase", "pw", 2)
    after = int(time.time())
    check(before + 2 <= unlocked_until(a) <= after + 2, "unlocked_until is now + 2: %d" % unlocked_until(a))
    signature = a.rpc("signmessage", a.pkh, "unlocked")
    check(node.rpc("verifymessage", a.pkh, signature, "unlocked"), "the unlocked wallet's signature verifies")

    # Meanwhile: b's second call's time wins over its first's one-second job; c's one-second job
    # outlives walletlock and then finds nothing to do.
    b.rpc("walletpassphrase", "pb", 1)
    b.rpc("walletpassphrase", "pb", 1000)
    b_until = unlocked_until(b)
    check(b_until >= int(time.time()) + 999, "the second unlock's time is stored")
    node.rpc("createwallet", "enc-c", False, False, "pc")
    c = wallet("enc-c")
    c.pkh = c.rpc("getnewaddress", "", "legacy")
    c.rpc("walletpassphrase", "pc", 1)
    c.rpc("walletlock")
    check(is_locked(c) and unlocked_until(c) == 0, "walletlock locks at once and clears the time")
    passphrase_change_rows(c)

    wait_until(lambda: is_locked(a), "the two-second unlock to end")
    check(unlocked_until(a) == 0, "the relock clears unlocked_until")
    check(not is_locked(b) and unlocked_until(b) == b_until, "the first call's job left b unlocked")
    check(is_locked(c) and unlocked_until(c) == 0, "c's job after walletlock changed nothing")

    # Unloaded before its job fires: the job does not keep the wallet alive (unloadwallet waits
    # for the wallet's end); the reloaded wallet is another object, locked.
    node.rpc("unloadwallet", "enc-b")
    node.rpc("loadwallet", "enc-b")
    check(is_locked(b) and unlocked_until(b) == 0, "the reloaded wallet is locked")

    # Timeout 0 relocks as soon as the timer runs; a huge timeout is capped.
    a.rpc("walletpassphrase", "pw", 0)
    wait_until(lambda: is_locked(a), "the zero-second unlock to end")
    now = int(time.time())
    node.rpc("setmocktime", now)
    a.rpc("walletpassphrase", "pw", 10**9)
    check(unlocked_until(a) == now + 100000000, "a timeout of 10^9 is stored as now + 100000000")
    # A wrong passphrase leaves the unlock and its time as they were.
    expect_error(lambda: a.rpc("walletpassphrase", "px", 1), -14, WRONG)
    check(not is_locked(a) and unlocked_until(a) == now + 100000000, "a wrong passphrase keeps the unlock")
    a.rpc("walletlock")
    node.rpc("setmocktime", 0)
    return c


def passphrase_change_rows(c):
    """walletpassphrasechange on a locked wallet; the restart that checks it comes later."""
    expect_error(lambda: c.rpc("walletpassphrasechange", "", "new"), -8, "passphrase cannot be empty")
    expect_error(lambda: c.rpc("walletpassphrasechange", "pc", ""), -8, "passphrase cannot be empty")
    expect_error(lambda: c.rpc("walletpassphrasechange", "px", "new"), -14, WRONG)
    expect_error(lambda: c.rpc("walletpassphrasechange", "p\x00c", "new"), -14, WRONG_OLD_NUL)
    check(c.rpc("walletpassphrasechange", "pc", "pc2") is None, "walletpassphrasechange answers null")
    check(is_locked(c), "the change keeps the wallet locked")
    check_passphrases(c, "pc2", "pc")


def check_passphrases(wallet, good, old):
    expect_error(lambda: wallet.rpc("walletpassphrase", old, 100), -14, WRONG)
    wallet.rpc("walletpassphrase", good, 100)
    check(not is_locked(wallet), "the new passphrase unlocks")
    wallet.rpc("walletlock")


def signmessage_rows(node, f):
    """signmessage on the unencrypted "enc-f", every signature checked by verifymessage."""
    pkh = f.rpc("getnewaddress", "", "legacy")
    signature = f.rpc("signmessage", pkh, "a message")
    check(len(signature) == 88, "a base64 signature of 65 bytes")
    check(node.rpc("verifymessage", pkh, signature, "a message"), "verifymessage accepts the signature")
    check(not node.rpc("verifymessage", pkh, signature, "another message"), "and refuses it for another message")
    check(f.rpc("signmessage", pkh, "a message") == signature, "the same message signs the same way again")
    empty = f.rpc("signmessage", pkh, "")
    check(node.rpc("verifymessage", pkh, empty, ""), "the empty message signs")
    # Addresses that are no key hash, or no address of this chain.
    for kind in ("p2sh-segwit", "bech32", "bech32m"):
        expect_error(lambda: f.rpc("signmessage", f.rpc("getnewaddress", "", kind), "m"), -3, "Address does not refer to key")
    mainnet = segwit_address("vk", 0, bytes(20))
    for text in ("nonsense", mainnet, pkh[:-1]):
        expect_error(lambda: f.rpc("signmessage", text, "m"), -5, "Invalid address")
    expect_error(lambda: f.rpc("signmessage", foreign_pkh_address(), "m"), -4, "Private key not available")


def backed_up_wallet(node, wallet, backup):
    """A wallet with two addresses, backed up before anything pays them."""
    node.rpc("createwallet", "enc-r")
    r = wallet("enc-r")
    addresses = r.rpc("getnewaddress"), r.rpc("getnewaddress")
    r.rpc("backupwallet", backup)
    return addresses


def rescan_rows(node, wallet, f, mine, backup, addresses):
    """A wallet restored from a backup taken before two payments finds them; with those
    transactions removed again, rescanblockchain's ranges find exactly the blocks they cover."""
    r1, r2 = addresses
    tx1 = f.rpc("sendtoaddress", r1, 1)
    h1 = mine(1)
    tx2 = f.rpc("sendtoaddress", r2, 2)
    h2 = mine(1)
    mine(1)
    tip = node.rpc("getblockcount")
    # The notifications of these payments and blocks reach the wallets on a queue of their own:
    # one still queued at the restore would reach the restored wallet after a row removed its
    # transaction, and bring it back.
    node.rpc("syncwithvalidationinterfacequeue")
    node.rpc("unloadwallet", "enc-r")
    node.rpc("restorewallet", "enc-r2", backup)
    r = wallet("enc-r2")

    def found():
        return {t["txid"] for t in r.rpc("listtransactions", "*", 100)}
    check(found() == {tx1, tx2}, "the restored wallet finds the payments made after its backup")

    for start, stop, expected in ((h1 + 1, h2, {tx2}), (h1, h1, {tx1}), (0, h1 - 1, set()), (None, None, {tx1, tx2})):
        for txid in found():
            r.rpc("removeprunedfunds", txid)
        params = [] if start is None else [start, stop]
        answer = r.rpc("rescanblockchain", *params)
        check(answer == {"start_height": start or 0, "stop_height": tip if stop is None else stop},
              "rescanblockchain %s answers %s" % (params, answer))
        check(found() == expected, "rescanblockchain %s finds %s" % (params, found()))

    for params, message in (([-1], "Invalid start_height"), ([tip + 1], "Invalid start_height"),
                            ([0, -1], "Invalid stop_height"), ([0, tip + 1], "Invalid stop_height"),
                            ([h2, h1], "stop_height must be greater than start_height")):
        expect_error(lambda: r.rpc("rescanblockchain", *params), -8, message)
    check(r.rpc("abortrescan") is False, "abortrescan without a rescan")
    return r


def rescan_running_rows(r, tip):
    """Rows that need a rescan running: a 600-block scan takes a fraction of a second here (a
    quarter of one under load, its records stored in groups), so a row whose race against the
    scan's end is lost (detected: the scan was over) is run again."""
    def attempt():
        first = Background(lambda: r.rpc("rescanblockchain", 0, tip - 1))
        wait_until(lambda: first.done() or r.rpc("getwalletinfo")["scanning"], "the rescan to start")
        try:
            r.rpc("rescanblockchain")
            second = "ran"
        except RPCError as e:
            check(e.code == -4 and e.message == RESCANNING, "a second rescan's error: %s" % e)
            second = "refused"
        aborted = r.rpc("abortrescan")
        again = r.rpc("abortrescan")
        try:
            first.result()
            outcome = "completed"
        except RPCError as e:
            check(e.code == -1 and e.message == "Rescan aborted.", "the aborted rescan's error: %s" % e)
            outcome = "aborted"
        if second != "refused" or not aborted or outcome != "aborted":
            return False
        check(again is False, "a second abortrescan during the same scan answers false")
        return True
    check(any(attempt() for _ in range(20)), "a running rescan refuses a second one and stops on abortrescan")
    check(r.rpc("rescanblockchain", tip, tip) == {"start_height": tip, "stop_height": tip}, "the slot is free again")


def relock_during_rescan_row(node, a, tip):
    """A relock that falls due while a rescan holds the wallet stalls no other call (a second
    connection asks getblockcount all along); the wallet is locked after the scan. Returns the
    check that waits for the relock."""
    a.rpc("walletpassphrase", "pw", 1)
    scan = Background(lambda: a.rpc("rescanblockchain", 0))
    while not scan.done():
        check(node.rpc("getblockcount") == tip, "getblockcount during the rescan")
    check(scan.result() == {"start_height": 0, "stop_height": tip}, "the rescan of the encrypted wallet")

    def relocked():
        wait_until(lambda: is_locked(a), "the relock after the rescan")
        check(unlocked_until(a) == 0, "the relock clears the time")
        # A locked wallet refuses after claiming the slot, and frees it again.
        expect_error(lambda: a.rpc("rescanblockchain"), -13, UNLOCK)
        expect_error(lambda: a.rpc("rescanblockchain"), -13, UNLOCK)
    return relocked


def signer_rows(node, wallet, source, signer_dir, foreign):
    """walletdisplayaddress on a wallet whose keys an external signer holds: the device's answer
    decides, chosen per row in its "display" file."""
    def signer_file(name, content):
        with open(os.path.join(signer_dir, name), "w") as f:
            f.write(content)
    descriptors = source.rpc("listdescriptors")["descriptors"]
    fingerprint = descriptors[0]["desc"].split("[")[1].split("/")[0]
    signer_file("fingerprint", fingerprint)
    signer_file("descriptors", json.dumps({"receive": [d["desc"] for d in descriptors if not d.get("internal")],
                                           "internal": [d["desc"] for d in descriptors if d.get("internal")]}))
    node.rpc("createwallet", "enc-s", True, False, "", False, True, None, True)
    es = wallet("enc-s")
    address = es.rpc("getnewaddress", "", "bech32")
    other = es.rpc("getnewaddress", "", "bech32")
    rows = (
        (address, {"address": address}, None),
        # A decodable non-canonical text is echoed as given once the device confirms.
        (address.upper(), {"address": address}, None),
        (address, {"address": other}, "Signer echoed unexpected address %s" % other),
        (address, {"error": "the device said no"}, "Signer returned error: the device said no"),
        (address, {}, "Signer did not echo address"),
    )
    for text, reply, error in rows:
        signer_file("display", json.dumps(reply))
        if error is None:
            check(es.rpc("walletdisplayaddress", text) == {"address": text}, "walletdisplayaddress %s" % text)
        else:
            expect_error(lambda: es.rpc("walletdisplayaddress", text), -1, error)
    with open(os.path.join(signer_dir, "shown")) as f:
        shown = [json.loads(line) for line in f]
    check(len(shown) == len(rows) and all("displayaddress" in args for args in shown), "one device run per row")
    # Addresses no signer manager provides never reach the device.
    expect_error(lambda: es.rpc("walletdisplayaddress", foreign), -1, "There is no ScriptPubKeyManager for this address")
    # Also once the signer's wallet watches it through a descriptor manager of its own.
    imported = es.rpc("importdescriptors", [{"desc": "addr(%s)#%s" % (foreign, checksum(("addr(%s)" % foreign).encode())),
                                             "timestamp": "now"}])
    check(imported[0]["success"], "the watched address is imported: %s" % imported)
    check(es.rpc("getaddressinfo", foreign)["ismine"], "the signer's wallet now owns the address")
    expect_error(lambda: es.rpc("walletdisplayaddress", foreign), -1, "There is no ScriptPubKeyManager for this address")
    expect_error(lambda: es.rpc("walletdisplayaddress", "nonsense"), -5, "Invalid address")
    with open(os.path.join(signer_dir, "shown")) as f:
        check(len(f.readlines()) == len(rows), "no device run for refused addresses")


def run(scenario):
    signer_dir = os.path.join(scenario.root, "signer")
    os.makedirs(signer_dir)
    signer = os.path.join(signer_dir, "signer.py")
    with open(signer, "w") as f:
        f.write(SIGNER % {"python": sys.executable})
    os.chmod(signer, stat.S_IRWXU)

    node = scenario.add_node(["-deprecatedrpc=create_bdb", "-rpcdoccheck=1", "-keypool=10", "-fallbackfee=0.0002",
                              "-signer=" + signer])
    node.start()
    node.wait_ready()

    def wallet(name):
        return WalletOf(node, name)

    a = encryption_rows(node, wallet)
    node.rpc("createwallet", "enc-b", False, False, "pb")
    b = wallet("enc-b")
    b.pkh = b.rpc("getnewaddress", "", "legacy")
    c = unlock_rows(node, wallet, a, b)

    def restart():
        node.stop()
        node.start()
        node.wait_ready()
        for name in ("enc-a", "enc-b", "enc-c"):
            node.rpc("loadwallet", name)

    # The coin rows' restart also shows the changed passphrase kept in the file.
    rows = coin_rows()
    if rows is not None:
        rows(node, restart)
    else:
        restart()
    check_passphrases(c, "pc2", "pc")

    node.rpc("createwallet", "enc-f")
    f = wallet("enc-f")
    funding = f.rpc("getnewaddress")

    def mine(n, to=OP_TRUE_ADDRESS):
        node.rpc("generatetoaddress", n, to)
        return node.rpc("getblockcount")
    # The 600-block chain grows while the rows that need no blocks run.
    mine(1, funding)
    growing = Background(lambda: mine(max(597 - node.rpc("getblockcount"), 100)))
    signmessage_rows(node, f)
    signer_rows(node, wallet, f, signer_dir, a.rpc("getnewaddress"))
    backup = os.path.join(scenario.root, "enc-r.backup")
    addresses = backed_up_wallet(node, wallet, backup)
    growing.result()
    tip = node.rpc("getblockcount")
    relocked = relock_during_rescan_row(node, a, tip)
    r = rescan_rows(node, wallet, f, mine, backup, addresses)
    rescan_running_rows(r, node.rpc("getblockcount"))
    relocked()
