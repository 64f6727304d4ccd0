"""Coin rows of the key-guarding scenario: unspent outputs listed by depth, address, safety and
the query options against a ledger kept here from the transactions' own bytes; coin locks, the
persistent ones read back from the wallet file by the sqlite3 tool and after a restart; address
information and multisig addresses, their scripts decoded and rebuilt here."""
import hashlib
import os
import shutil
import subprocess
import tempfile

from framework import (OP_TRUE_ADDRESS, REGTEST_HRP, _decode_base58check, address_to_script, base58check, check,
                       expect_error, hash160, parse_block, parse_hex, public_key, segwit_v0_address, virtual_size,
                       wait_until)

COIN = 100000000
FEE_RATE = 2  # kel per virtual byte
OP_CHECKMULTISIG = 0xae


def kel(value):
    return int(round(value * COIN))


def multisig_script(required, keys):
    """OP_m <key>... OP_n OP_CHECKMULTISIG, small counts as OP_1..OP_16, larger as one-byte pushes."""
    def number(n):
        return bytes([0x50 + n]) if n <= 16 else bytes([1, n])
    return number(required) + b"".join(bytes([len(k)]) + k for k in keys) + number(len(keys)) + bytes([OP_CHECKMULTISIG])


def p2wsh(script):
    return b"\x00\x20" + hashlib.sha256(script).digest()


def p2sh(script):
    return b"\xa9\x14" + hash160(script) + b"\x87"


def lock_record_key(txid, vout):
    """The key of a coin's lock record: the record type as a serialised string, then the
    outpoint (txid in stored byte order, index little-endian)."""
    return bytes([10]) + b"lockedutxo" + bytes.fromhex(txid)[::-1] + vout.to_bytes(4, "little")


def stored_lock_keys(node, wallet):
    """The lock records of a loaded wallet's file, read by the tool from a copy (the node holds
    the file's lock; every commit has reached the file)."""
    directory = tempfile.mkdtemp(prefix="vk_coins_")
    try:
        copy = os.path.join(directory, "wallet.dat")
        shutil.copyfile(node.path("wallets", wallet, "wallet.dat"), copy)
        prefix = (bytes([10]) + b"lockedutxo").hex().upper()
        out = subprocess.run(["sqlite3", "-batch", copy, "select hex(key) from main where hex(key) like '%s%%';" % prefix],
                             check=True, capture_output=True, text=True).stdout
    finally:
        shutil.rmtree(directory, ignore_errors=True)
    return {bytes.fromhex(line) for line in out.split()}


class Ledger:
    """The outputs of the wallet's transactions that pay its scripts, from the transactions'
    bytes: outpoint -> (value, script)."""

    def __init__(self, rpc):
        self.rpc = rpc
        self.scripts = set()
        self.outputs = {}
        self.spent = set()
        self.txs = {}

    def address(self, *params):
        address = self.rpc("getnewaddress", *params)
        self.scripts.add(address_to_script(address))
        return address

    def change(self):
        address = self.rpc("getrawchangeaddress")
        self.scripts.add(address_to_script(address))
        return address

    def add(self, txid):
        tx = parse_hex(self.rpc("gettransaction", txid)["hex"])
        check(tx.txid() == txid, "stored bytes of %s" % txid)
        self.txs[txid] = tx
        for prev, vout, _, _ in tx.inputs:
            self.spent.add((prev[::-1].hex(), vout))
        for vout, (value, script) in enumerate(tx.outputs):
            if script in self.scripts:
                self.outputs[(txid, vout)] = (value, script)
        return tx

    def find(self, txid, script):
        return next(o for o, (_, s) in self.outputs.items() if o[0] == txid and s == script)

    def unspent(self, txids):
        return {o for o in self.outputs if o[0] in txids and o not in self.spent}


def outpoints(entries):
    got = [(e["txid"], e["vout"]) for e in entries]
    check(len(got) == len(set(got)), "an outpoint listed twice")
    return set(got)


def send(rpc, outputs, change, inputs=None):
    options = {"change_address": change, "fee_rate": FEE_RATE}
    if inputs:
        options["inputs"] = [{"txid": t, "vout": v} for t, v in inputs]
        options["add_inputs"] = False
    result = rpc("send", [{a: v} for a, v in outputs], None, None, None, options)
    check(result["complete"], "send complete")
    return result["txid"]


def listunspent_rows(node, d, ledger, txids, coinbase, unsafe_txid):
    tx1, tx2, tx3, tx4 = txids
    depth = {tx1: 4, tx2: 1, tx3: 0, tx4: 0}
    mine = ledger.unspent(set(txids))

    def listed(*params, **named):
        if named:
            return node.wallet_rpc("coins-d", "listunspent", **named)
        return d("listunspent", *params)

    def at(low, high):
        return {o for o in mine if low <= depth[o[0]] <= high}

    # Depth windows, both ends inclusive; the default leaves out unconfirmed coins.
    rows = [((), at(1, 9999999)), ((0,), at(0, 9999999)), ((2, 4), at(2, 4)), ((1, 1), at(1, 1)),
            ((5,), set()), ((3, 2), set()), ((0, 0), at(0, 0))]
    for params, expected in rows:
        check(outpoints(listed(*params)) == expected, "listunspent %s" % (params,))
    check(coinbase not in outpoints(listed()) and coinbase in ledger.spent, "the spent coinbase is gone")

    # Unconfirmed coins carry their pool ancestry: alone in the pool, each is its own ancestor.
    by_outpoint = {(e["txid"], e["vout"]): e for e in listed(0)}
    for outpoint, entry in by_outpoint.items():
        value, script = ledger.outputs[outpoint]
        check(kel(entry["amount"]) == value, "amount of %s" % (outpoint,))
        check(entry["scriptPubKey"] == script.hex(), "script of %s" % (outpoint,))
        check(entry["confirmations"] == depth[outpoint[0]], "depth of %s" % (outpoint,))
        pooled = depth[outpoint[0]] == 0
        check(("ancestorcount" in entry) == pooled, "ancestry only while unconfirmed: %s" % (outpoint,))
        if pooled:
            tx = ledger.txs[outpoint[0]]
            check(entry["ancestorcount"] == 1 and entry["ancestorsize"] == virtual_size(tx), "ancestry of %s" % (outpoint,))
            check(isinstance(entry["ancestorfees"], int) and entry["ancestorfees"] > 0, "ancestor fees in whole kel")
        check(entry["safe"] == (outpoint[0] != unsafe_txid), "only the foreign unconfirmed payment is unsafe")
        check("reused" not in entry, "no reuse mark without avoid_reuse")
        check(entry["spendable"] and entry["solvable"] and entry["desc"], "own coins spendable and described")
        check(len(entry["parent_descs"]) == 1, "one parent descriptor")
    check(outpoints(listed(0, 9999999, [], False)) == {o for o in at(0, 9999999) if o[0] != unsafe_txid},
          "include_unsafe false drops the foreign unconfirmed payment")

    # Address filters: only outputs to the given addresses; a destination twice is refused,
    # whatever its spelling, as is an address that does not decode.
    wrap = next(e for e in by_outpoint.values() if e.get("label") == "wrap")
    labelled = next(e for e in by_outpoint.values() if e.get("label") == "lab2")
    check(outpoints(listed(0, 9999999, [wrap["address"], labelled["address"]])) ==
          {(wrap["txid"], wrap["vout"]), (labelled["txid"], labelled["vout"])}, "address filter")
    check(outpoints(listed(0, 9999999, [])) == at(0, 9999999), "an empty list filters nothing")
    upper = labelled["address"].upper()
    expect_error(lambda: listed(0, 9999999, [labelled["address"], upper]), -8, "Invalid parameter, duplicated address: " + upper)
    expect_error(lambda: listed(0, 9999999, ["vkrt1qnotanaddress"]), -5, "Invalid Vorlent address: vkrt1qnotanaddress")

    # The query options, positional and named.
    values = {o: ledger.outputs[o][0] for o in at(1, 9999999)}
    check(outpoints(listed(1, 9999999, [], True, {"minimumAmount": 2.5})) == {o for o, v in values.items() if v >= 250000000},
          "minimumAmount")
    check(outpoints(listed(minconf=1, maximumAmount="1")) == {o for o, v in values.items() if v <= COIN}, "maximumAmount, named")
    check(len(listed(1, 9999999, [], True, {"maximumCount": 1})) == 1, "maximumCount 1")
    check(outpoints(listed(1, 9999999, [], True, {"maximumCount": -1})) == set(values), "a negative maximumCount is no limit")
    check(outpoints(listed(1, 9999999, [], True, {"maximumCount": 0})) == set(values), "maximumCount 0 is no limit")
    summed = listed(1, 9999999, [], True, {"minimumSumAmount": 3})
    total = sum(kel(e["amount"]) for e in summed)
    # The walk stops at the coin that reaches the sum; the listing groups coins by type, so
    # that coin is one of them, not necessarily the last.
    check(total >= 3 * COIN and any(total - kel(e["amount"]) < 3 * COIN for e in summed), "minimumSumAmount stops at the sum")
    for options, message in [({"foo": 1}, "Unexpected key foo"),
                             ({"minimumAmount": None}, "Amount is not a number or string"),
                             ({"maximumAmount": "x"}, "Invalid amount"),
                             ({"minimumAmount": -1}, "Amount out of range"),
                             ({"maximumCount": "1"}, "JSON value of type string for field maximumCount is not of expected type number"),
                             ({"include_immature_coinbase": 1, "maximumCount": "1"},
                              "JSON value of type number for field include_immature_coinbase is not of expected type bool")]:
        expect_error(lambda: listed(1, 9999999, [], True, options), -3, message)


def lock_rows(node, d, restart, ledger, txids):
    tx1, tx2, _, _ = txids
    coins = sorted(ledger.unspent({tx1, tx2}))
    spent = next(o for o in ledger.outputs if o[0] == tx1 and o in ledger.spent)

    def ref(outpoint, **extra):
        return dict({"txid": outpoint[0], "vout": outpoint[1]}, **extra)

    def locked():
        return [(e["txid"], e["vout"]) for e in d("listlockunspent")]

    a, b, c, e = coins[:4]
    unknown = "00" * 32
    bad_hex = "zz" * 32
    # Every check of every element comes before any change, so each refused call locks nothing.
    rows = [
        ([False, [{"txid": a[0]}]], -3, "Missing vout"),
        ([False, [{"vout": 0}]], -3, "Missing txid"),
        ([False, [{"txid": a[0], "vout": None}]], -3, "Missing vout"),
        ([False, [{"txid": 5, "vout": 0}]], -3, "JSON value of type number for field txid is not of expected type string"),
        ([False, [{"txid": a[0], "vout": "0"}]], -3, "JSON value of type string for field vout is not of expected type number"),
        ([False, [ref(a), {"txid": "ab", "vout": 0}]], -8, "txid must be of length 64 (not 2, for 'ab')"),
        ([False, [{"txid": bad_hex, "vout": 0}]], -8, "txid must be hexadecimal string (not '%s')" % bad_hex),
        ([False, [ref(a), {"txid": a[0], "vout": -1}]], -8, "Invalid parameter, vout cannot be negative"),
        ([False, [{"txid": unknown, "vout": 0}]], -8, "Invalid parameter, unknown transaction"),
        ([False, [{"txid": a[0], "vout": 99}]], -8, "Invalid parameter, vout index out of bounds"),
        ([False, [ref(spent)]], -8, "Invalid parameter, expected unspent output"),
        ([True, [ref(a)]], -8, "Invalid parameter, expected locked output"),
    ]
    for params, code, message in rows:
        expect_error(lambda: d("lockunspent", *params), code, message)
        check(locked() == [], "a refused call locks nothing: %s" % message)

    # An unspent output of a wallet transaction that pays another wallet locks as well.
    foreign = next((tx1, v) for v in range(len(ledger.txs[tx1].outputs))
                   if (tx1, v) not in ledger.outputs and (tx1, v) not in ledger.spent)
    check(d("lockunspent", False, [ref(foreign)]) is True and locked() == [foreign], "an output paying another wallet locked")
    check(d("lockunspent", True, [ref(foreign)]) is True and locked() == [], "and unlocked")

    # In memory, persistent, and one raised from memory to persistent; extra keys are ignored
    # and one output twice in a call is no error.
    check(d("lockunspent", False, [ref(a, extra=1), ref(a)], True) is True, "persistent lock")
    check(d("lockunspent", False, [ref(b)]) is True, "lock in memory")
    expect_error(lambda: d("lockunspent", False, [ref(b)]), -8, "Invalid parameter, output already locked")
    check(d("lockunspent", False, [ref(c)]) is True and d("lockunspent", False, [ref(c)], True) is True, "raised to persistent")
    check(d("lockunspent", False, [ref(e)]) is True, "lock in memory")
    check(d("lockunspent", False) is True and d("lockunspent", True, []) is True, "no list to lock, an empty list to unlock")
    # Listed in the set's order: the txid's stored bytes (the hex reversed), then the index.
    order = sorted([a, b, c, e], key=lambda o: (bytes.fromhex(o[0])[::-1], o[1]))
    check(locked() == order, "listlockunspent order %s" % locked())
    check(stored_lock_keys(node, "coins-d") == {lock_record_key(*a), lock_record_key(*c)}, "records of the persistent locks")
    check(not outpoints(d("listunspent")) & {a, b, c, e}, "locked coins are not listed")

    restart()
    node.rpc("loadwallet", "coins-d")
    node.rpc("loadwallet", "coins-l")
    # The pool file loads after RPC answers; its two transactions are mined at the end.
    wait_until(lambda: node.rpc("getmempoolinfo")["loaded"], "the pool file to load")
    check(set(node.rpc("getrawmempool")) == set(txids[2:]), "the pool's transactions back after the restart")
    check(locked() == sorted([a, c], key=lambda o: (bytes.fromhex(o[0])[::-1], o[1])), "only persistent locks survive a restart")
    check({b, e} <= outpoints(d("listunspent")) and not outpoints(d("listunspent")) & {a, c}, "listed once unlocked")
    # Unlocking erases the record, of one output and of all of them.
    check(d("lockunspent", True, [ref(a)]) is True, "unlock one")
    check(stored_lock_keys(node, "coins-d") == {lock_record_key(*c)}, "the unlocked record erased")
    check(d("lockunspent", False, [ref(b)]) is True and d("lockunspent", True) is True, "unlock all")
    check(locked() == [] and stored_lock_keys(node, "coins-d") == set(), "every lock and record gone")


def address_info_rows(node, d, l, addresses, multisig):
    d_lab, d_change, d_wrap, d_default, d_legacy, l_key1, watched = addresses
    base = ["address", "scriptPubKey", "ismine", "solvable"]

    def info(rpc, address):
        result = rpc("getaddressinfo", address)
        check(result["address"] == address, "address re-encoded")
        check(result["scriptPubKey"] == address_to_script(address).hex(), "scriptPubKey of %s" % address)
        return result

    # Native segwit receive address of a descriptor wallet, its hardened steps written "h".
    got = info(d, d_lab)
    program = address_to_script(d_lab)[2:]
    check(list(got) == base + ["desc", "parent_desc", "iswatchonly", "isscript", "iswitness", "witness_version",
                               "witness_program", "pubkey", "ischange", "timestamp", "hdkeypath", "hdseedid",
                               "hdmasterfingerprint", "labels"], "key order %s" % list(got))
    check(got["ismine"] and got["solvable"] and not got["iswatchonly"] and not got["ischange"], "own receive address")
    check(got["witness_version"] == 0 and got["witness_program"] == program.hex(), "witness program decoded")
    check(hash160(bytes.fromhex(got["pubkey"])) == program, "the key hashes to the program")
    check(got["desc"].startswith("wpkh([" + got["hdmasterfingerprint"]) and got["desc"].split("#")[0].endswith(got["pubkey"] + ")"),
          "inferred descriptor over the key")
    check(got["hdkeypath"].startswith("m/84h/1h/0h/0/") and "'" not in got["hdkeypath"], "descriptor key path")
    check(got["hdseedid"] == "0" * 40 and len(got["hdmasterfingerprint"]) == 8, "no seed id in descriptor metadata")
    check(got["labels"] == ["lab"], "label")

    got = info(d, d_change)
    check(got["ischange"] and got["labels"] == [] and got["hdkeypath"].startswith("m/84h/1h/0h/1/"), "change address")

    # Wrapped segwit: the redeem script is the key's witness program, described as embedded.
    got = info(d, d_wrap)
    embedded = got["embedded"]
    inner_program = hash160(bytes.fromhex(got["pubkey"]))
    check(got["isscript"] and not got["iswitness"] and got["script"] == "witness_v0_keyhash", "wrapped shape")
    check(got["hex"] == (b"\x00\x14" + inner_program).hex() and address_to_script(d_wrap) == p2sh(bytes.fromhex(got["hex"])),
          "the redeem script is the key's program")
    check(embedded["pubkey"] == got["pubkey"] and embedded["address"] == segwit_v0_address(REGTEST_HRP, inner_program), "embedded address")
    check(not embedded["isscript"] and embedded["iswitness"] and embedded["witness_version"] == 0 and
          embedded["witness_program"] == inner_program.hex() and embedded["scriptPubKey"] == got["hex"], "embedded keys")
    check("ismine" not in embedded and "timestamp" not in embedded and got["labels"] == ["wrap"], "embedded has no wallet keys")
    check(info(d, d_default)["labels"] == [""], "the default label is one empty string")

    got = info(d, d_legacy)
    check(got["iscompressed"] and hash160(bytes.fromhex(got["pubkey"])) == address_to_script(d_legacy)[3:23], "legacy key address")

    # Taproot: the shape only, whatever the wallet knows of the key.
    taproot = d("getnewaddress", "", "bech32m")
    got = info(d, taproot)
    check(got["ismine"] and got["isscript"] and got["iswitness"] and got["witness_version"] == 1, "taproot shape")
    check(got["witness_program"] == address_to_script(taproot)[2:].hex() and not {"pubkey", "script", "embedded"} & set(got),
          "no key or script details for taproot")

    # An address the wallet does not know: its shape only.
    got = info(d, watched)
    check(list(got) == base + ["iswatchonly", "isscript", "iswitness", "witness_version", "witness_program", "ischange", "labels"],
          "foreign keys %s" % list(got))
    check(not (got["ismine"] or got["solvable"] or got["iswatchonly"] or got["ischange"]) and got["labels"] == [], "foreign address")
    # Watched by the legacy wallet.
    got = info(l, watched)
    check(got["iswatchonly"] and not got["ismine"] and not got["solvable"], "watch-only address")
    # Legacy key paths mark hardened steps with an apostrophe.
    check("'" in info(l, l_key1)["hdkeypath"] and "h" not in info(l, l_key1)["hdkeypath"], "legacy key path")

    # An imported key has a creation time and no origin: no HD keys. Its WIF text takes the
    # network prefix of one the wallet dumps.
    prefix = _decode_base58check(l("dumpprivkey", l_key1))[0]
    l("importprivkey", base58check(bytes([prefix]) + (13).to_bytes(32, "big") + b"\x01"), "", False)
    got = info(l, segwit_v0_address(REGTEST_HRP, hash160(public_key(13, True))))
    check(got["ismine"] and "timestamp" in got and not {"hdkeypath", "hdseedid", "hdmasterfingerprint"} & set(got), "imported key")

    # Multisig behind P2SH-P2WSH: the witness program, then the multisig script inside it.
    script, keys, ms_address = multisig
    got = info(l, ms_address)
    check(got["script"] == "witness_v0_scripthash" and got["hex"] == p2wsh(script).hex() and "pubkey" not in got, "p2sh-p2wsh shape")
    embedded = got["embedded"]
    check(embedded["script"] == "multisig" and embedded["hex"] == script.hex() and embedded["sigsrequired"] == 2, "embedded multisig")
    check(embedded["pubkeys"] == [k.hex() for k in keys] and embedded["witness_program"] == hashlib.sha256(script).hexdigest(),
          "the multisig keys in script order")
    # The same keys as a legacy P2SH: the multisig script at the top, nothing embedded.
    legacy_ms = l("addmultisigaddress", 2, [k.hex() for k in keys], "", "legacy")
    check(address_to_script(legacy_ms["address"]) == p2sh(script) and legacy_ms["redeemScript"] == script.hex(), "legacy multisig")
    got = info(l, legacy_ms["address"])
    check(got["script"] == "multisig" and got["sigsrequired"] == 2 and got["pubkeys"] == [k.hex() for k in keys] and
          "embedded" not in got, "legacy multisig described")

    # Addresses that do not decode: the decoder's own message, the one validateaddress reports.
    for text in ("vkrt1qnotanaddress", "vk1q5r8jrqfaeqltj7upq4z4wh5t0zyvzmzd778tl9", d_lab[:-1] + ("q" if d_lab[-1] != "q" else "p")):
        reason = node.rpc("validateaddress", text)["error"]
        check(reason, "validateaddress gives a reason for %s" % text)
        expect_error(lambda: d("getaddressinfo", text), -5, reason)


def multisig_rows(node, d, l, l_key1, l_key2):
    """The keys of two of the legacy wallet's addresses as a 2-of-2, and the refused forms."""
    key1 = bytes.fromhex(l("getaddressinfo", l_key1)["pubkey"])
    key2 = bytes.fromhex(l("getaddressinfo", l_key2)["pubkey"])
    script = multisig_script(2, [key1, key2])
    # One key by address, one by its hex.
    made = l("addmultisigaddress", 2, [l_key1, key2.hex()], "ms", "p2sh-segwit")
    check(made["redeemScript"] == script.hex() and address_to_script(made["address"]) == p2sh(p2wsh(script)), "p2sh-segwit multisig")
    check(made["descriptor"].startswith("sh(wsh(multi(2,") and "warnings" not in made, "descriptor without warnings")
    check(l("addmultisigaddress", 2, [l_key1, key2.hex()], "ms", "p2sh-segwit") == made, "the same call again")
    bech = l("addmultisigaddress", 1, [key1.hex(), key2.hex()], "", "bech32")
    check(address_to_script(bech["address"]) == p2wsh(multisig_script(1, [key1, key2])) and "warnings" not in bech, "bech32 multisig")

    # An uncompressed key forces a legacy address, with a warning.
    uncompressed = public_key(11, False)
    forced = l("addmultisigaddress", 1, [uncompressed.hex(), key1.hex()], "", "bech32")
    check(address_to_script(forced["address"]) == p2sh(multisig_script(1, [uncompressed, key1])), "legacy when a key is uncompressed")
    check(forced["warnings"] == ["Unable to make chosen address type, please ensure no uncompressed public keys are present."], "warning")

    many = [public_key(100 + i, True).hex() for i in range(21)]
    not_a_point = "02" + "00" * 32
    big = multisig_script(16, [bytes.fromhex(k) for k in many[:20]])
    check(len(big) == 684, "size of a 16-of-20 script")
    rows = [
        (d, [2, [key1.hex(), key2.hex()]], -4, "Only legacy wallets are supported by this command"),
        (l, [2, [key1.hex(), key2.hex()], "*"], -11, "Invalid label name"),
        (l, [0, [key1.hex()]], -8, "a multisignature address must require at least one key to redeem"),
        (l, [3, [key1.hex(), key2.hex()]], -8, "not enough keys supplied (got 2 keys, but need at least 3 to redeem)"),
        (l, [2, many], -8, "Number of keys involved in the multisignature address creation > 20\nReduce the number"),
        # 16 as OP_16, 20 as a one-byte push: 1 + 20 * 34 + 2 + 1 bytes.
        (l, [16, many[:20], "", "legacy"], -8, "redeemScript exceeds size limit: %d > 520" % len(big)),
        (l, [16, many[:20], "", "bech32"], -4, "Unsupported multisig script size for legacy wallet. Upgrade to descriptors "
                                               "to overcome this limitation for p2sh-segwit or bech32 scripts"),
        (l, [1, [key1.hex()], "", "bech32m"], -5, "Bech32m multisig addresses cannot be created with legacy wallets"),
        # Keys are read before the type is looked at.
        (l, [1, [not_a_point], "", "bech32m"], -5, 'Pubkey "%s" must be cryptographically valid.' % not_a_point),
        (l, [1, [key1.hex()], "", "foo"], -5, "Unknown address type 'foo'"),
        (l, [1, ["00" * 32]], -5, "Invalid address: " + "00" * 32),
        (l, [1, [OP_TRUE_ADDRESS]], -5, "'%s' does not refer to a key" % OP_TRUE_ADDRESS),
    ]
    for rpc, params, code, message in rows:
        expect_error(lambda: rpc("addmultisigaddress", *params), code, message)
    return script, [key1, key2], made["address"]


def run_coin_rows(node, restart):
    """node: a running node started with -deprecatedrpc=create_bdb; restart: stops and starts
    it and waits until it answers. Makes the wallets "coins-d" (descriptors) and "coins-l"
    (legacy), mines on the chain and leaves the pool empty."""
    node.rpc("createwallet", "coins-d")
    node.rpc("createwallet", "coins-l", False, False, None, False, False)

    def d(method, *params):
        return node.wallet_rpc("coins-d", method, *params)

    def l(method, *params):
        return node.wallet_rpc("coins-l", method, *params)

    ledger = Ledger(d)
    miner = ledger.address("miner")
    block = node.rpc("generatetoaddress", 1, miner)[0]
    coinbase_tx = parse_block(bytes.fromhex(node.rpc("getblock", block, 0)))[1][0]
    coinbase = (coinbase_tx.txid(), 0)
    node.rpc("generatetoaddress", 100, OP_TRUE_ADDRESS)

    d_lab = ledger.address("lab")
    d_lab2 = ledger.address("lab2")
    d_wrap = ledger.address("wrap", "p2sh-segwit")
    d_default = ledger.address("", "p2sh-segwit")
    d_legacy = ledger.address("x", "legacy")
    d_change = ledger.change()
    l_key1 = l("getnewaddress", "", "legacy")
    l_key2 = l("getnewaddress", "", "bech32")
    l_recv = l("getnewaddress", "", "bech32")
    watched = segwit_v0_address(REGTEST_HRP, hash160(public_key(7, True)))
    l("importaddress", watched, "", False)
    script, keys, ms_address = multisig_rows(node, d, l, l_key1, l_key2)

    # tx1 from the coinbase, confirmed 4 deep; tx2 spends one of its outputs, 1 deep; tx3 pays
    # the descriptor wallet from the legacy one and tx4 spends tx2's change: both in the pool.
    tx1 = send(d, [(d_lab, 1), (d_wrap, 2), (d_default, 2.5), (d_legacy, 3), (ms_address, 4), (l_recv, 5), (watched, 0.5)], d_change)
    ledger.add(tx1)
    node.rpc("generatetoaddress", 1, OP_TRUE_ADDRESS)
    node.rpc("generatetoaddress", 2, OP_TRUE_ADDRESS)
    tx2 = send(d, [(d_lab2, 0.7)], d_change, [ledger.find(tx1, address_to_script(d_lab))])
    ledger.add(tx2)
    node.rpc("generatetoaddress", 1, OP_TRUE_ADDRESS)
    l_coin = next(v for v, (_, s) in enumerate(ledger.txs[tx1].outputs) if s == address_to_script(l_recv))
    tx3 = send(l, [(d_lab, 0.3)], l("getrawchangeaddress"), [(tx1, l_coin)])
    # The receiving wallet learns of a pool transaction from the node's notifications.
    wait_until(lambda: any(e["txid"] == tx3 for e in d("listunspent", 0, 0)), "the payment to reach the wallet")
    ledger.add(tx3)
    tx4 = send(d, [(d_lab, 0.1)], d_change, [ledger.find(tx2, address_to_script(d_change))])
    ledger.add(tx4)
    check(coinbase in ledger.spent, "tx1 spends the coinbase")

    txids = (tx1, tx2, tx3, tx4)
    listunspent_rows(node, d, ledger, txids, coinbase, tx3)

    # The legacy wallet's coins: the multisig output with its redeem and witness scripts, and
    # the watched one, listed though neither spendable nor solvable; no parent descriptors.
    l_coins = {e["address"]: e for e in l("listunspent")}
    ms = l_coins[ms_address]
    check(ms["redeemScript"] == p2wsh(script).hex() and ms["witnessScript"] == script.hex() and ms["label"] == "ms", "multisig coin scripts")
    check(ms["spendable"] and ms["solvable"] and ms["parent_descs"] == [], "multisig coin of the legacy wallet")
    seen = l_coins[watched]
    check(not seen["spendable"] and not seen["solvable"] and "desc" not in seen and kel(seen["amount"]) == COIN // 2, "watched coin")

    address_info_rows(node, d, l, (d_lab, d_change, d_wrap, d_default, d_legacy, l_key1, watched), (script, keys, ms_address))
    lock_rows(node, d, restart, ledger, txids)

    # Immature coinbase outputs only when asked for; the block also empties the pool.
    node.rpc("generatetoaddress", 1, miner)
    young = parse_block(bytes.fromhex(node.rpc("getblock", node.rpc("getbestblockhash"), 0)))[1][0].txid()
    check(young not in {e["txid"] for e in d("listunspent")}, "immature coinbase left out")
    check(young in {e["txid"] for e in d("listunspent", 1, 9999999, [], True, {"include_immature_coinbase": True})}, "and listed on request")
    check(node.rpc("getmempoolinfo")["size"] == 0, "pool empty at the end")

    for name, synopsis in [("listunspent", 'listunspent ( minconf maxconf ["address",...] include_unsafe query_options )'),
                           ("lockunspent", 'lockunspent unlock ( [{"txid":"hex","vout":n},...] persistent )'),
                           ("listlockunspent", "listlockunspent"), ("getaddressinfo", 'getaddressinfo "address"'),
                           ("addmultisigaddress", 'addmultisigaddress nrequired ["key",...] ( "label" "address_type" )')]:
        text = node.rpc("help", name)
        check(text.split("\n")[0] == synopsis, "synopsis of %s: %r" % (name, text.split("\n")[0]))
