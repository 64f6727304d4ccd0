"""Wallet management over JSON-RPC: a watch-only twin imported from another wallet's public
descriptors finds its past payments in one rescan, the import request rules as one table (every
checksum computed here by the checksum model, addr() and raw() addresses derived here), the
descriptor listings, HD keys and a new descriptor type, a legacy wallet migrated with its backup
compared record for record (db5.3_dump), a failed migration of the default wallet that leaves
every file as it was (SHA-256 of the wallets directory), and the balance preview of transactions
built here."""
import hashlib
import os
import re
import sys
import time

from framework import (OP_TRUE_ADDRESS, RPCError, abort_during_rescan, OP_TRUE_P2WSH_SCRIPT, REGTEST_HRP, Tx, address_to_script, bdb_records, check,
                       coinbase_output, expect_error, parse_block, public_key, segwit_v0_address, wait_until)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from descriptor_checksum_model import checksum  # noqa: E402

COIN = 100000000
MAX_MONEY = 21000000 * COIN


def with_checksum(desc):
    return desc + "#" + checksum(desc.encode())


def check_checksum(text):
    body, _, sum_text = text.rpartition("#")
    check(checksum(body.encode()) == sum_text, "checksum of %s recomputed" % text)


def kel(value):
    return int(round(value * COIN))


def tree_digest(root, skip=()):
    """SHA-256 of every file under the directory, by relative path."""
    out = {}
    for directory, _, files in os.walk(root):
        for name in files:
            path = os.path.join(directory, name)
            rel = os.path.relpath(path, root)
            if any(rel == s or rel.startswith(s + os.sep) for s in skip):
                continue
            with open(path, "rb") as f:
                out[rel] = hashlib.sha256(f.read()).hexdigest()
    return out


def run(scenario):
    node = scenario.add_node(["-deprecatedrpc=create_bdb", "-blockfilterindex=1", "-rpcdoccheck=1", "-keypool=10", "-fallbackfee=0.0002"])
    node.start()
    node.wait_ready()
    walletdir = node.path("wallets")

    def wallet(name):
        return lambda method, *params, **named: node.wallet_rpc(name, method, *params, **named)

    # A history of 600 blocks: four hours old, three coinbases to "a" at its start; then blocks
    # of now.
    now = int(time.time())
    node.rpc("setmocktime", now - 4 * 3600)
    node.rpc("createwallet", "a")
    a = wallet("a")
    for _ in range(3):
        node.rpc("generatetoaddress", 1, a("getnewaddress"))
    node.rpc("generatetoaddress", 585, OP_TRUE_ADDRESS)
    node.rpc("setmocktime", now)
    node.rpc("generatetoaddress", 12, OP_TRUE_ADDRESS)
    a_mine = a("getbalances")["mine"]
    check(kel(a_mine["trusted"]) > 0, "a holds its three mature coinbases")

    # The watch-only twin from the public listing, with timestamp 0: one rescan finds them.
    public = a("listdescriptors")
    check(public["wallet_name"] == "a", "listing names its wallet")
    texts = [d["desc"] for d in public["descriptors"]]
    check(texts == sorted(texts, key=lambda t: t.encode()), "public listing ordered by text")
    for entry in public["descriptors"]:
        check_checksum(entry["desc"])
        # Topped up ten past the next index under -keypool=10.
        check(entry["range"] == [0, entry["next_index"] + 9] and entry["next"] == entry["next_index"], "range of %r" % entry)
        check("tprv" not in entry["desc"], "public listing holds no private key")

    def twin_requests(timestamp):
        out = []
        for d in public["descriptors"]:
            request = {"desc": d["desc"], "timestamp": timestamp, "active": d["active"], "range": d["range"], "next_index": d["next_index"]}
            if d["active"]:
                request["internal"] = d["internal"]
            out.append(request)
        return out

    # The filters of every block first, so the scan can read them throughout.
    wait_until(lambda: node.rpc("getindexinfo", "basic block filter index")["basic block filter index"]["synced"], "the filter index")
    node.rpc("createwallet", "wo", True, True)
    wo = wallet("wo")
    def rescans():
        return node.log().count("Rescanning last")

    before = rescans()
    results = wo("importdescriptors", twin_requests(0))
    check(results == [{"success": True}] * 8, "every twin descriptor imported: %r" % results)
    check(rescans() == before + 1, "one rescan for the batch")
    check(any("[wo] Rescan started" in line and "fast variant using block filters" in line for line in node.log().splitlines()),
          "the twin's rescan reads the block filters")
    check(wo("getbalances")["mine"] == a_mine, "twin balance equals a's")
    check(len(wo("listtransactions", "*", 100)) == len(a("listtransactions", "*", 100)), "twin sees a's transactions")
    node.rpc("createwallet", "wo_now", True, True)
    wo_now = wallet("wo_now")
    check(wo_now("importdescriptors", twin_requests("now")) == [{"success": True}] * 8, "twin from now imported")
    check(kel(wo_now("getbalances")["mine"]["trusted"]) == 0 and wo_now("listtransactions") == [],
          "no payment older than two hours is found from now")
    # The same import over the 600-block history, stopped by abortrescan while it scans.
    node.rpc("createwallet", "ab", True, True)
    ab = wallet("ab")
    e = abort_during_rescan(node, ab, lambda: ab("importdescriptors", twin_requests(0)))
    check(e.code == -1 and e.message == "Rescan aborted by user.", "the aborted import: %s" % e)
    check(len(ab("listdescriptors")["descriptors"]) == 8, "the descriptors stay")
    check(ab("importdescriptors", twin_requests(0)) == [{"success": True}] * 8 and ab("getbalances")["mine"] == a_mine,
          "a later import finds everything")

    # The request rules, one table, on a fresh watch-only wallet and on a with its keys.
    node.rpc("createwallet", "rw", True, True)
    rw = wallet("rw")
    priv = a("listdescriptors", True)["descriptors"]
    for entry in priv:
        check_checksum(entry["desc"])
        check("tprv" in entry["desc"], "private listing holds the private keys")
    xprv_desc = next(d["desc"] for d in priv if d["desc"].startswith("wpkh(") and not d["internal"])
    xpub_wpkh = next(d["desc"] for d in public["descriptors"] if d["desc"].startswith("wpkh(") and not d["internal"])
    xpub_pkh = next(d["desc"] for d in public["descriptors"] if d["desc"].startswith("pkh(") and not d["internal"])
    xpub = re.search(r"\](tpub\w+)", xpub_wpkh).group(1)
    xprv = re.search(r"\((tprv\w+)", xprv_desc).group(1)
    raw_script = OP_TRUE_P2WSH_SCRIPT
    raw_desc = with_checksum("raw(%s)" % raw_script.hex())
    addr_target = segwit_v0_address(REGTEST_HRP, hashlib.sha256(b"\x52").digest())
    addr_desc = with_checksum("addr(%s)" % addr_target)
    combo_desc = with_checksum("combo(%s/7/*)" % xpub)
    ranged = [with_checksum("wpkh(%s/%d/*)" % (xpub, i)) for i in range(20, 30)]
    partial = with_checksum("wsh(multi(1,%s/0/*,%s/5/*))" % (xprv, xpub))
    range_warning = ["Range not given, using default keypool range"]

    def err(code, message):
        return {"success": False, "error": {"code": code, "message": message}}

    rows = [
        ("empty batch", rw, [], []),
        ("all failing", rw, [{"desc": "wpkh(%s/0/*)#aaaaaaaa" % xpub, "timestamp": 0}, {"timestamp": 0}],
         [err(-5, "Provided checksum 'aaaaaaaa' does not match computed checksum '%s'" % checksum(("wpkh(%s/0/*)" % xpub).encode())),
          err(-8, "Descriptor not found.")]),
        ("addr with label", rw, [{"desc": addr_desc, "timestamp": "now", "label": "addr label"}], [{"success": True}]),
        ("raw with label", rw, [{"desc": raw_desc, "timestamp": "now", "label": "raw label"}], [{"success": True}]),
        ("default range", rw, [{"desc": ranged[0], "timestamp": "now"}], [{"success": True, "warnings": range_warning}]),
        ("range and next_index", rw, [{"desc": ranged[1], "timestamp": "now", "range": [2, 5], "next_index": 5},
                                      {"desc": ranged[2], "timestamp": "now", "range": [2, 5], "next_index": 6},
                                      {"desc": ranged[3], "timestamp": "now", "range": [0, 1000000]},
                                      {"desc": ranged[3], "timestamp": "now", "range": [2147000000, 2147483647]},
                                      {"desc": addr_desc, "timestamp": "now", "range": 3}],
         [{"success": True}, err(-8, "next_index is out of range"), err(-8, "Range is too large"), err(-8, "End of range is too high"),
          err(-8, "Range should not be specified for an un-ranged descriptor")]),
        ("label rules", rw, [{"desc": ranged[4], "timestamp": "now", "range": 2, "label": "x"},
                             {"desc": ranged[4], "timestamp": "now", "internal": True, "label": ""},
                             {"desc": ranged[5], "timestamp": "now", "label": "ranged label"}],
         # A failed request keeps the warnings raised before its error.
         [err(-8, "Ranged descriptors should not have a label"), err(-8, "Internal addresses should not have a label") | {"warnings": range_warning},
          {"success": True, "warnings": range_warning}]),
        ("active rules", rw, [{"desc": combo_desc, "timestamp": "now", "active": True, "range": 1},
                              {"desc": addr_desc, "timestamp": "now", "active": True}],
         [err(-4, "Combo descriptors cannot be set to active"), err(-8, "Active descriptors must be ranged")]),
        ("narrower range", rw, [{"desc": ranged[6], "timestamp": "now", "range": [0, 999]},
                                {"desc": ranged[6], "timestamp": "now", "range": [0, 500]},
                                {"desc": ranged[6], "timestamp": "now", "range": [0, 999]}],
         [{"success": True}, err(-8, "new range must include current range = [0,999]"), {"success": True}]),
        ("keys into a watch-only wallet", rw, [{"desc": xprv_desc, "timestamp": "now", "range": 1}],
         [err(-4, "Cannot import private keys to a wallet with private keys disabled")]),
        ("no keys into a wallet with keys", a, [{"desc": xpub_pkh, "timestamp": "now", "range": 1}],
         [err(-4, "Cannot import descriptor without private keys to a wallet with private keys enabled")]),
        ("some keys into a wallet with keys", a, [{"desc": partial, "timestamp": "now", "range": 1}],
         [{"success": True, "warnings": ["Not all private keys provided. Some wallet functionality may return unexpected errors"]}]),
    ]
    for what, target, requests, expected in rows:
        before = rescans()
        got = target("importdescriptors", requests)
        check(got == expected, "%s: %r, not %r" % (what, got, expected))
        check(rescans() == before + any(r["success"] for r in expected), "%s: one rescan, or none when nothing was imported" % what)
    check(rw("getaddressesbylabel", "addr label") == {addr_target: {"purpose": "receive"}}, "addr() yields the address derived here")
    check(rw("getaddressesbylabel", "raw label") == {OP_TRUE_ADDRESS: {"purpose": "receive"}}, "raw() yields the address derived here")
    check("ranged label" not in rw("listlabels"), "a ranged descriptor's label is not applied")
    rw_listing = {d["desc"]: d for d in rw("listdescriptors")["descriptors"]}
    check(rw_listing[ranged[6]]["range"] == [0, 999], "held range [0, 999]")
    check(rw_listing[ranged[1]]["range"][0] == 2 and rw_listing[ranged[1]]["next_index"] == 5, "range from 2, next index 5")
    # The ranged import's addresses, as the node derives them, are the wallet's; another range's are not.
    for address in node.rpc("deriveaddresses", ranged[1], [2, 5]):
        check(rw("getaddressinfo", address)["ismine"], "%s of the imported range" % address)
    check(not rw("getaddressinfo", node.rpc("deriveaddresses", ranged[9], [0, 0])[0])["ismine"], "an address of no imported descriptor")
    check(ranged[2] not in rw_listing and ranged[4] not in rw_listing, "failed requests add nothing")

    # Whole-call failures: the timestamp field.
    expect_error(lambda: rw("importdescriptors", [{"desc": ranged[7], "timestamp": "NOW"}]), -3,
                 "Expected number or \"now\" timestamp value for key. got type string")
    expect_error(lambda: rw("importdescriptors", [{"desc": ranged[7], "timestamp": 1.5}]), -1, "JSON integer out of range")
    expect_error(lambda: rw("importdescriptors", [{"desc": ranged[8], "timestamp": "now", "range": 1}, {"desc": ranged[9], "range": 1},
                                                  {"desc": ranged[7], "timestamp": "now", "range": 1}]),
                 -3, "Missing required timestamp field for key")
    rw_after = [d["desc"] for d in rw("listdescriptors")["descriptors"]]
    check(ranged[8] in rw_after and ranged[9] not in rw_after and ranged[7] not in rw_after, "the requests before the missing timestamp stay")

    # Listing refusals.
    expect_error(lambda: rw("listdescriptors", True), -4, "Can't get descriptor string.")
    node.rpc("createwallet", "legacy", False, False, None, False, False)
    legacy = wallet("legacy")
    expect_error(lambda: legacy("listdescriptors"), -4, "listdescriptors is not available for non-descriptor wallets")
    expect_error(lambda: legacy("importdescriptors", []), -4, "importdescriptors is not available for non-descriptor wallets")
    node.rpc("createwallet", "enc", False, False, "pass")
    check(len(wallet("enc")("listdescriptors")["descriptors"]) == 8, "a locked wallet lists publicly")
    expect_error(lambda: wallet("enc")("listdescriptors", True), -13)

    # HD keys; a new descriptor type on a wallet made without it.
    hd = a("gethdkeys", active_only=True)
    check(len(hd) == 1 and hd[0]["has_private"] and len(hd[0]["descriptors"]) == 8, "one HD key under a's active descriptors")
    # Listed in its public form: the master key's and the account key's.
    multi_keys = [k for k in a("gethdkeys") if any(d["desc"].startswith("wsh(multi(1,") for d in k["descriptors"])]
    check(len(multi_keys) == 2, "the two-key multisig is listed under both keys")
    # No manager holds the account key's private key: it alone is listed without one.
    with_private = {k["xpub"]: k for k in a("gethdkeys", private=True)}
    check(sorted("xprv" in with_private[k["xpub"]] for k in multi_keys) == [False, True]
          and "xprv" not in with_private[xpub], "xprv left out for the key without a private key")
    node.rpc("createwallet", "nobm", False, True)
    nobm = wallet("nobm")
    no_tr = [{"desc": d["desc"], "timestamp": "now", "active": True, "internal": d["internal"], "range": d["range"]} for d in priv
             if not d["desc"].startswith("tr(")]
    check(nobm("importdescriptors", no_tr) == [{"success": True}] * 6, "six descriptors without bech32m")
    expect_error(lambda: nobm("getnewaddress", "", "bech32m"), -12)
    descs = nobm("createwalletdescriptor", "bech32m")["descs"]
    check(len(descs) == 2 and all(d.startswith("tr(") for d in descs), "receiving and change bech32m descriptors")
    for d in descs:
        check_checksum(d)
    check(nobm("getnewaddress", "", "bech32m").startswith(REGTEST_HRP + "1p"), "bech32m addresses now")
    expect_error(lambda: nobm("createwalletdescriptor", "bech32m"), -4, "Descriptor already exists")
    expect_error(lambda: rw("createwalletdescriptor", "bech32m"), -5,
                 "Unable to determine which HD key to use from active descriptors. Please specify with 'hdkey'")

    # A legacy wallet with own coins and a watched foreign address.
    node.rpc("createwallet", "old", False, False, None, False, False)
    old = wallet("old")
    # Paid from a's third coinbase, so its first stays unspent for the balance preview.
    third = parse_block(bytes.fromhex(node.rpc("getblock", node.rpc("getblockhash", 3), 0)))[1][0]
    # A foreign address paid once beside it (the OP_TRUE address holds every coinbase of the chain).
    foreign = segwit_v0_address(REGTEST_HRP, hashlib.sha256(b"\x53").digest())
    a("send", {old("getnewaddress"): 10, foreign: 2}, None, None, 5, {"inputs": [{"txid": third.txid(), "vout": 0}]})
    node.rpc("generatetoaddress", 1, OP_TRUE_ADDRESS)
    check(old("importmulti", [{"scriptPubKey": {"address": foreign}, "timestamp": 0, "watchonly": True}])[0]["success"],
          "foreign address watched")
    # A 1-of-2 multisig of two foreign keys, stored as a script and watched in no form: solvable only.
    keys = [public_key(secret, True).hex() for secret in (0x5eed01, 0x5eed02)]
    multisig = bytes([0x51, 0x21]) + bytes.fromhex(keys[0]) + bytes([0x21]) + bytes.fromhex(keys[1]) + bytes([0x52, 0xae])
    script_file = os.path.join(scenario.root, "solvable.dump")
    script_time = now - 3600
    with open(script_file, "w") as f:
        f.write("# a stored script\n%s %s script=1\n" % (multisig.hex(), time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(script_time))))
    check(old("importwallet", script_file) is None, "the script stored")
    before = old("getbalances")
    check(kel(before["watchonly"]["trusted"]) == 2 * COIN and kel(before["mine"]["trusted"]) == 10 * COIN, "old's balances: %r" % before)
    node.rpc("unloadwallet", "old")
    old_file = os.path.join(walletdir, "old", "wallet.dat")
    records = bdb_records(old_file)
    expect_error(lambda: node.wallet_rpc("old", "migratewallet", "Old"), -8, "RPC endpoint wallet and wallet_name parameter specify different wallets")
    expect_error(lambda: node.rpc("migratewallet"), -8, "Either RPC endpoint wallet or wallet_name parameter must be provided")
    migrated = node.rpc("migratewallet", "old")
    check(list(migrated) == ["wallet_name", "watchonly_name", "solvables_name", "backup_path"], "result keys: %r" % migrated)
    check(migrated["wallet_name"] == "old" and migrated["watchonly_name"] == "old_watchonly" and migrated["solvables_name"] == "old_solvables",
          "migration names: %r" % migrated)
    multi = "multi(1,%s,%s)" % tuple(keys)
    solvables = wallet("old_solvables")("listdescriptors")["descriptors"]
    check(sorted(d["desc"] for d in solvables) == sorted(with_checksum(t) for t in ("sh(%s)" % multi, "wsh(%s)" % multi, "sh(wsh(%s))" % multi)),
          "the multisig's three forms in the solvables wallet: %r" % solvables)
    # A script's time is kept in memory only; the migration reads the wallet afresh.
    check(all(d["timestamp"] == 0 for d in solvables), "no time known for the script: %r" % solvables)
    check(re.fullmatch(re.escape(os.path.join(walletdir, "old", "old_")) + r"\d+\.legacy\.bak", migrated["backup_path"]), "backup path")
    check(bdb_records(migrated["backup_path"]) == records, "the backup holds the legacy records one for one")
    after_own = old("getbalances")["mine"]
    after_watch = wallet("old_watchonly")("getbalances")["mine"]
    check(after_own["trusted"] == before["mine"]["trusted"], "own coins stay with the wallet")
    check(kel(after_watch["trusted"]) + kel(after_watch["immature"]) == kel(before["watchonly"]["trusted"]) + kel(before["watchonly"]["immature"]),
          "watched coins go to the watch-only wallet")
    expect_error(lambda: node.rpc("migratewallet", "a"), -4, "Error: This wallet is already a descriptor wallet")
    # Through its own endpoint, named alike; nothing for side wallets.
    node.rpc("createwallet", "plain", False, False, None, False, False)
    plain = node.wallet_rpc("plain", "migratewallet", "plain")
    check(list(plain) == ["wallet_name", "backup_path"] and wallet("plain")("getwalletinfo")["descriptors"], "no side wallets: %r" % plain)

    # The default wallet's migration fails on a stray file where its watch-only wallet goes.
    node.rpc("createwallet", "", False, False, None, False, False)
    default = wallet("")
    check(default("importaddress", OP_TRUE_ADDRESS, "", False) is None, "default wallet watches an address")
    default_before = default("getbalances")
    stray_dir = os.path.join(walletdir, "_watchonly")
    os.makedirs(stray_dir)
    # A stray file where the side wallet's database would be made.
    with open(os.path.join(stray_dir, "wallet.dat"), "wb") as f:
        f.write(b"not a wallet")
    loaded_before = sorted(node.rpc("listwallets"))
    skip = ("wallet.dat", "db.log", "database")
    digest = tree_digest(walletdir, skip)
    try:
        node.wallet_rpc("", "migratewallet")
        check(False, "the migration fails")
    except RPCError as e:
        check(e.code == -4 and e.message.startswith("Wallet file creation failed: "), "the migration's text: %s" % e)
    after = tree_digest(walletdir, skip)
    backups = [k for k in after if re.fullmatch(r"default_wallet_\d+\.legacy\.bak", k)]
    check(len(backups) == 1, "the backup at its path: %r" % backups)
    del after[backups[0]]
    check(after == digest, "every other file byte for byte: %r" % sorted(set(after.items()) ^ set(digest.items())))
    with open(os.path.join(stray_dir, "wallet.dat"), "rb") as f:
        check(f.read() == b"not a wallet", "the stray file intact")
    if "" not in node.rpc("listwallets"):
        node.rpc("loadwallet", "")
    check(sorted(node.rpc("listwallets")) == loaded_before, "every wallet still loaded")
    check(not default("getwalletinfo")["descriptors"] and default("getbalances") == default_before, "the default wallet as it was")

    # Upgrade, seed and flags.
    check(a("upgradewallet") == {"wallet_name": "a", "previous_version": 169900, "current_version": 169900,
                                 "result": "Already at latest version. Wallet version unchanged."}, "already at latest")
    down = a("upgradewallet", 100000)
    check(down["previous_version"] == down["current_version"] == 169900 and "error" in down and "result" not in down,
          "a downgrade is refused inside the result: %r" % down)
    expect_error(lambda: wallet("enc")("upgradewallet", 2**40), -13)
    seed = legacy("getwalletinfo")["hdseedid"]
    pool = legacy("getwalletinfo")["keypoolsize"]
    check(legacy("sethdseed", False) is None and legacy("getwalletinfo")["hdseedid"] != seed, "a new seed")
    check(legacy("getwalletinfo")["keypoolsize"] == pool, "the old pool kept")
    given = legacy("dumpprivkey", legacy("getnewaddress"))
    for args, message in (((True, "not a key"), "Invalid private key"),
                          ((True, given), "Already have this key (either as an HD seed or as a loose private key)")):
        expect_error(lambda: legacy("sethdseed", *args), -5, message)
    expect_error(lambda: a("sethdseed", True, "not a key"), -4, "Only legacy wallets are supported by this command")
    caveat = ("You need to rescan the blockchain in order to correctly mark used destinations in the past. Until this is done, some "
              "destinations may be considered unused, even if the opposite is the case.")
    for args, expected in ((("avoid_reuse",), {"flag_name": "avoid_reuse", "flag_state": True, "warnings": caveat}),
                           (("avoid_reuse", True), (-8, "Wallet flag is already set to true: avoid_reuse")),
                           (("avoid_reuse", False), {"flag_name": "avoid_reuse", "flag_state": False}),
                           (("blank",), (-8, "Wallet flag is immutable: blank")),
                           (("descriptor_wallet", False), (-8, "Wallet flag is immutable: descriptor_wallet")),
                           (("AVOID_REUSE",), (-8, "Unknown wallet flag: AVOID_REUSE"))):
        if isinstance(expected, dict):
            check(a("setwalletflag", *args) == expected, "setwalletflag %r" % (args,))
        else:
            expect_error(lambda: a("setwalletflag", *args), *expected)

    # The balance preview of unsigned transactions built here.
    outpoint = coinbase_output(node, 110)
    a_script = address_to_script(a("getnewaddress"))

    def preview(outputs):
        tx = Tx(version=2, inputs=[(bytes.fromhex(outpoint[0])[::-1], outpoint[1], b"", 0xffffffff)], outputs=outputs)
        return a("simulaterawtransaction", [tx.serialize(with_witness=False).hex()])

    check(preview([(3 * COIN, a_script), (COIN, OP_TRUE_P2WSH_SCRIPT)]) == {"balance_change": 3}, "a payment to a")

    def raw(inputs, outputs):
        tx = Tx(version=2, inputs=[(bytes.fromhex(txid)[::-1], vout, b"", 0xffffffff) for txid, vout in inputs], outputs=outputs)
        return tx, tx.serialize(with_witness=False).hex()

    # a's first coinbase, spent with change back to a and a fee.
    first = parse_block(bytes.fromhex(node.rpc("getblock", node.rpc("getblockhash", 1), 0)))[1][0]
    own = (first.txid(), 0)
    own_value = first.outputs[0][0]
    spend, spend_hex = raw([own], [(own_value - COIN - 1000, a_script), (COIN, OP_TRUE_P2WSH_SCRIPT)])
    check(a("simulaterawtransaction", [spend_hex]) == {"balance_change": -(COIN + 1000) / COIN}, "a spend with change: minus sent and fee")
    _, child_hex = raw([(spend.txid(), 0)], [(own_value - COIN - 2000, OP_TRUE_P2WSH_SCRIPT)])
    check(a("simulaterawtransaction", [spend_hex, child_hex]) == {"balance_change": -own_value / COIN}, "the change spent by the next")
    _, twice_hex = raw([own, own], [(COIN, OP_TRUE_P2WSH_SCRIPT)])
    for txs, message in (([twice_hex], "Transaction(s) are spending the same output more than once"),
                         ([spend_hex, spend_hex], "Transaction(s) are spending the same output more than once"),
                         ([child_hex, spend_hex], "One or more transaction inputs are missing or have been spent already")):
        expect_error(lambda: a("simulaterawtransaction", txs), -8, message)
    check(preview([(MAX_MONEY, a_script)]) == {"balance_change": 21000000}, "MAX_MONEY exactly")
    for outputs in ([(21000001 * COIN, a_script)], [(2**62, a_script), (2**62, a_script)]):
        expect_error(lambda: preview(outputs), -8, "Transaction output value out of range")
    check(a("simulaterawtransaction", []) == {"balance_change": 0}, "nothing, no change")

    node.stop()
