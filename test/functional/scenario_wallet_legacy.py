"""Legacy wallets over JSON-RPC: keys, public keys, addresses and scripts imported one at a time
and found with their past payments, a dump file parsed here line by line and every key in it
checked against its address recomputed from the secret (elliptic-curve arithmetic, hash160 and
Base58Check here), the dump read back into a fresh wallet with the same balance, the dump file's
creation refusing what is already at its path, and funds imported with a merkle proof."""
import datetime
import hashlib
import os
import struct
import subprocess

from framework import (OP_TRUE_ADDRESS, REGTEST_HRP, REGTEST_PUBKEY_VERSION, REGTEST_SCRIPT_VERSION, _decode_base58check, abort_during_rescan,
                       base58check, bdb_records, check, expect_error, hash160, parse_block, public_key, segwit_address, segwit_v0_address)

COIN = 100000000
MAIN_SECRET_PREFIX = 188
LEGACY_ONLY = "Only legacy wallets are supported by this command"

def decode_wif(wif):
    """(prefix, secret, compressed) of a WIF text."""
    payload = _decode_base58check(wif)
    check(len(payload) in (33, 34) and (len(payload) == 33 or payload[33] == 1), "WIF %s: bad payload" % wif)
    return payload[0], int.from_bytes(payload[1:33], "big"), len(payload) == 34


def key_destinations(pubkey):
    """The addresses of a public key in the order the wallet lists them: P2PKH, then for a
    compressed key P2SH-P2WPKH and P2WPKH."""
    h = hash160(pubkey)
    out = [base58check(bytes([REGTEST_PUBKEY_VERSION]) + h)]
    if len(pubkey) == 33:
        out.append(p2sh_address(b"\x00\x14" + h))
        out.append(segwit_v0_address(REGTEST_HRP, h))
    return out


def p2sh_address(script):
    return base58check(bytes([REGTEST_SCRIPT_VERSION]) + hash160(script))


def wif_pubkey(wif):
    _, secret, compressed = decode_wif(wif)
    return public_key(secret, compressed)


def kel(value):
    return int(round(value * COIN))


def iso_time(text):
    check(text.endswith("Z"), "time %r without Z" % text)
    return int(datetime.datetime.fromisoformat(text[:-1]).replace(tzinfo=datetime.timezone.utc).timestamp())


def paid_to(node, height, address_script):
    """What the coinbase at the height pays to the script, from the block's bytes."""
    _, txs = parse_block(bytes.fromhex(node.rpc("getblock", node.rpc("getblockhash", height), 0)))
    return sum(v for v, s in txs[0].outputs if s == address_script)


def p2pkh_script(pubkey):
    return b"\x76\xa9\x14" + hash160(pubkey) + b"\x88\xac"


def parse_dump(text):
    """The dump file's header, key lines and script lines, checked against the line format."""
    check(text.endswith("\n\n# End of dump\n"), "dump ends with an empty line and the end mark")
    lines = text.split("\n")[:-1]
    check("\r" not in text, "no carriage return")
    check(lines[0].startswith("# Wallet dump created by Vorlent-Kiv Zuve "), "first header line: %r" % lines[0])
    check(lines[1].startswith("# * Created on "), "second header line")
    check(lines[2].startswith("# * Best block at time of backup was ") and lines[2].endswith("),"), "third header line")
    check(lines[3].startswith("#   mined on "), "fourth header line")
    check(lines[4] == "", "empty line after the header")
    header = {"created": iso_time(lines[1][len("# * Created on "):]), "mined": iso_time(lines[3][len("#   mined on "):])}
    height, block = lines[2][len("# * Best block at time of backup was "):-2].split(" (")
    header["height"], header["block"] = int(height), block
    pos = 5
    if lines[pos].startswith("# extended private masterkey: "):
        header["master"] = lines[pos][len("# extended private masterkey: "):]
        check(lines[pos + 1] == "", "empty line after the master key")
        pos += 2
    keys, scripts = [], []
    while lines[pos] != "":
        fields = lines[pos].split(" ")
        check(fields[3] == "#" and fields[4].startswith("addr="), "key line comment: %r" % lines[pos])
        check(len(fields) == 5 or (len(fields) == 6 and fields[5].startswith("hdkeypath=m")), "key line fields: %r" % lines[pos])
        keys.append({"wif": fields[0], "time": iso_time(fields[1]), "flag": fields[2], "addrs": fields[4][5:].split(","),
                     "hdkeypath": fields[5][10:] if len(fields) == 6 else None})
        pos += 1
    pos += 1
    while lines[pos] != "":
        fields = lines[pos].split(" ")
        check(len(fields) == 5 and fields[2] == "script=1" and fields[3] == "#" and fields[4].startswith("addr="), "script line: %r" % lines[pos])
        scripts.append({"script": bytes.fromhex(fields[0]), "time": fields[1], "addr": fields[4][5:]})
        pos += 1
    check(lines[pos + 1:] == ["# End of dump"], "nothing after the scripts but the end mark")
    return header, keys, scripts


def unescape_label(text):
    out, i = bytearray(), 0
    raw = text.encode()
    while i < len(raw):
        if raw[i] == 0x25 and i + 2 < len(raw):
            out.append(int(raw[i + 1:i + 3], 16))
            i += 3
        else:
            out.append(raw[i])
            i += 1
    return out.decode()


def run(scenario):
    node = scenario.add_node(["-deprecatedrpc=create_bdb", "-rpcdoccheck=1", "-keypool=4", "-fallbackfee=0.0002"])
    # Under umask 000 only the file's own mode can keep the dump private.
    old_umask = os.umask(0)
    try:
        node.start()
    finally:
        os.umask(old_umask)
    node.wait_ready()

    def legacy(name, blank=False):
        node.rpc("createwallet", name, False, blank, None, False, False)
        return lambda method, *params: node.wallet_rpc(name, method, *params)

    donor = legacy("donor")
    keys = legacy("keys")

    # Two coinbases to a key that no other wallet holds yet, matured under the donor's.
    addr_d = donor("getnewaddress", "", "legacy")
    wif_d = donor("dumpprivkey", addr_d)
    pub_d = wif_pubkey(wif_d)
    check(key_destinations(pub_d)[0] == addr_d, "P2PKH address recomputed from the dumped key")
    node.rpc("generatetoaddress", 2, addr_d)
    node.rpc("generatetoaddress", 101, donor("getnewaddress"))
    coinbase_d = paid_to(node, 1, p2pkh_script(pub_d)) + paid_to(node, 2, p2pkh_script(pub_d))
    check(coinbase_d > 0, "coinbases paid the key")

    # importprivkey with a rescan finds the past payments; without one they wait for the next.
    imp = legacy("imp", blank=True)
    check(imp("importprivkey", wif_d) is None, "importprivkey answers null")
    check(kel(imp("getbalances")["mine"]["trusted"]) == coinbase_d, "rescan found the coinbases")
    late = legacy("late", blank=True)
    late("importprivkey", wif_d, "", False)
    check(late("getbalances")["mine"]["trusted"] == 0 and late("listtransactions") == [], "no rescan, no payments")
    late("importaddress", keys("getnewaddress"), "", True)
    check(kel(late("getbalances")["mine"]["trusted"]) == coinbase_d, "a later rescan finds them")

    _, secret_d, compressed_d = decode_wif(wif_d)
    foreign = base58check(bytes([MAIN_SECRET_PREFIX]) + secret_d.to_bytes(32, "big") + (b"\x01" if compressed_d else b""))
    expect_error(lambda: imp("importprivkey", foreign, "", False), -5, "Invalid private key encoding")
    expect_error(lambda: imp("importprivkey", wif_d, "*", False), -11, "Invalid label name")
    expect_error(lambda: imp("importprivkey", wif_d[:-1], "", False), -5, "Invalid private key encoding")

    # Labels: every destination of the key; an import without a label keeps them, "" clears.
    imp("importprivkey", wif_d, "lab", False)
    check(sorted(imp("getaddressesbylabel", "lab")) == sorted(key_destinations(pub_d)), "the key's three addresses carry the label")
    imp("importprivkey", wif_d, None, False)
    check(sorted(imp("getaddressesbylabel", "lab")) == sorted(key_destinations(pub_d)), "an import without a label keeps it")
    imp("importprivkey", wif_d, "", False)
    check("lab" not in imp("listlabels"), "an empty label replaces it")
    check(kel(imp("getbalances")["mine"]["trusted"]) == coinbase_d, "a key held already is skipped, nothing doubles")

    # Watch-only: a public key, a script with its P2SH form, a bech32 address, all paid first.
    addr_k = keys("getnewaddress", "", "legacy")
    pub_k = wif_pubkey(keys("dumpprivkey", addr_k))
    multisig = b"\x51\x21" + pub_k + b"\x51\xae"
    addr_kb = keys("getnewaddress", "", "bech32")
    donor("sendtoaddress", addr_k, 3)
    donor("sendtoaddress", p2sh_address(multisig), 1)
    donor("sendtoaddress", addr_kb, 2)
    node.rpc("generatetoaddress", 1, OP_TRUE_ADDRESS)
    watch = legacy("watch", blank=True)
    watch("importpubkey", pub_k.hex(), "pk")
    check(kel(watch("getbalances")["watchonly"]["trusted"]) == 3 * COIN, "importpubkey's rescan found its payment")
    check(sorted(watch("getaddressesbylabel", "pk")) == sorted(key_destinations(pub_k)), "importpubkey labels each destination")
    watch("importaddress", multisig.hex(), "ms", True, True)
    check(kel(watch("getbalances")["watchonly"]["trusted"]) == 4 * COIN, "the P2SH form of the script is watched")
    check(list(watch("getaddressesbylabel", "ms")) == [p2sh_address(multisig)], "only the P2SH form has an address")
    watch("importaddress", addr_kb)
    balances = watch("getbalances")
    check(kel(balances["watchonly"]["trusted"]) == 6 * COIN and balances["mine"]["trusted"] == 0, "watch-only, not spendable")
    expect_error(lambda: watch("importaddress", addr_kb, "", False, True), -5, "Cannot use the p2sh flag with an address - use a script instead")
    expect_error(lambda: watch("importaddress", "0", "", False), -5, "Invalid Vorlent address or script")
    expect_error(lambda: watch("importaddress", segwit_v1(), "", False), -5,
                 "Bech32m addresses cannot be imported into legacy wallets")
    expect_error(lambda: watch("importpubkey", "02" + "00" * 32, "", False), -5, 'Pubkey "02' + "00" * 32 + '" must be cryptographically valid.')
    expect_error(lambda: watch("importpubkey", "zz", "", False), -5, 'Pubkey "zz" must be a hex string')

    importmulti_checks(node, donor, keys, legacy)
    aborted_import_checks(node, legacy)
    dump_checks(scenario, node, donor, legacy)
    pruned_funds_checks(node, donor, keys, legacy)
    refused_top_up_checks(scenario, node, decode_wif(wif_d)[0])

    # A descriptor wallet refuses every command that works on legacy keys.
    node.rpc("createwallet", "desc")
    expect_error(lambda: node.wallet_rpc("desc", "importmulti", []), -4, LEGACY_ONLY)
    for method, params in (("importprivkey", [wif_d]), ("importpubkey", [pub_k.hex()]), ("importaddress", [addr_kb]),
                           ("dumpwallet", [os.path.join(scenario.root, "desc.dump")]), ("importwallet", [os.path.join(scenario.root, "none")]),
                           ("dumpprivkey", [addr_d])):
        expect_error(lambda: node.wallet_rpc("desc", method, *params), -4, LEGACY_ONLY)
    check(not os.path.exists(os.path.join(scenario.root, "desc.dump")), "no dump file for a descriptor wallet")
    node.stop()


def segwit_v1():
    """A taproot address of this chain."""
    return segwit_address(REGTEST_HRP, 1, b"\x01" * 32)


def dump_checks(scenario, node, donor, legacy):
    label = "a b%cé"
    labelled = donor("getnewaddress", label, "legacy")
    script = b"\x51\x21" + wif_pubkey(donor("dumpprivkey", labelled)) + b"\x51\xae"
    donor("importaddress", script.hex(), "", False)
    path = os.path.join(scenario.root, "donor.dump")
    reply = donor("dumpwallet", path)
    check(reply == {"filename": path}, "dumpwallet names the file: %r" % reply)
    check(os.stat(path).st_mode & 0o777 == 0o600, "the dump file is its owner's alone: %o" % os.stat(path).st_mode)
    with open(path, encoding="utf-8") as f:
        header, keys, scripts = parse_dump(f.read())

    check(header["block"] == node.rpc("getbestblockhash") and header["height"] == node.rpc("getblockcount"), "best block line")
    check(header["mined"] == node.rpc("getblock", header["block"])["time"], "time of the best block")
    check("master" in header and header["master"].startswith("tprv"), "the extended master key line")
    wifs = [k["wif"] for k in keys]
    check(len(set(wifs)) == len(wifs), "every key once")
    flags = {k["flag"].split("=")[0] for k in keys}
    check({"hdseed", "reserve", "change", "label"} <= flags, "flags of the dump: %s" % flags)
    order = [(k["time"], hash160(wif_pubkey(k["wif"]))) for k in keys]
    check(order == sorted(order), "key lines by birth time, then key id bytes")
    for k in keys:
        prefix, _, _ = decode_wif(k["wif"])
        check(prefix == decode_wif(donor("dumpprivkey", k["addrs"][0]))[0], "WIF prefix of this chain")
        destinations = key_destinations(wif_pubkey(k["wif"]))
        if k["flag"].startswith("label="):
            check(k["addrs"] == [d for d in destinations if d in k["addrs"]], "labelled addresses in candidate order: %s" % k["addrs"])
        else:
            # The default address type of the wallet is bech32.
            check(k["addrs"] == [destinations[-1]], "the default-type address of an unlabelled key: %s" % k["addrs"])
        check(donor("dumpprivkey", k["addrs"][0]) == k["wif"], "dumpprivkey equals the dump's line")
    labelled_line = [k for k in keys if labelled in k["addrs"]]
    check(len(labelled_line) == 1 and labelled_line[0]["flag"] == "label=a%20b%25c%c3%a9", "escaped label: %r" % labelled_line)
    check(unescape_label(labelled_line[0]["flag"][6:]) == label, "the label unescapes to itself")
    check(any(k["hdkeypath"] and k["hdkeypath"].startswith("m/0'/0'/") for k in keys), "derived keys carry their path")
    check(all(s["addr"] == p2sh_address(s["script"]) for s in scripts), "script lines carry their P2SH address")
    check([hash160(s["script"]) for s in scripts] == sorted(hash160(s["script"]) for s in scripts), "script lines by script id")
    mine = [s for s in scripts if s["script"] == script]
    check(len(mine) == 1 and mine[0]["time"] == "1970-01-01T00:00:01Z", "the imported script, watched from time 1: %r" % mine)

    # What is at the path already is refused and left alone: a file, a link, a dangling link.
    expect_error(lambda: donor("dumpwallet", path), -8, path + " already exists. If you are sure this is what you want, move it out of the way first")
    target = os.path.join(scenario.root, "target")
    with open(target, "w") as f:
        f.write("keep")
    link = os.path.join(scenario.root, "link.dump")
    os.symlink(target, link)
    expect_error(lambda: donor("dumpwallet", link), -8)
    with open(target) as f:
        check(f.read() == "keep", "the link's target is untouched")
    dangling = os.path.join(scenario.root, "dangling.dump")
    os.symlink(os.path.join(scenario.root, "nowhere"), dangling)
    expect_error(lambda: donor("dumpwallet", dangling), -8)
    check(not os.path.exists(os.path.join(scenario.root, "nowhere")), "no file made through the dangling link")

    # A full volume: the write fails and no partial file stays.
    volume = os.path.join(scenario.root, "small")
    os.mkdir(volume)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", volume], check=True)
    try:
        try:
            with open(os.path.join(volume, "filler"), "wb") as f:
                while True:
                    f.write(b"\0" * 4096)
                    f.flush()
        except OSError:
            pass
        dump = os.path.join(volume, "w.dump")
        expect_error(lambda: donor("dumpwallet", dump), -4,
                     "Error: wallet dump file could not be written: the dump of wallet [donor] to %s failed (No space left on device (28))" % dump)
        check(not os.path.exists(os.path.join(volume, "w.dump")), "the partial dump file is removed")
    finally:
        subprocess.run(["umount", volume], check=True)

    # Read back into a fresh wallet: the same keys, labels and balance.
    restored = legacy("restored", blank=True)
    check(restored("importwallet", path) is None, "importwallet answers null")
    check(restored("getbalances")["mine"] == donor("getbalances")["mine"], "balances equal after the import")
    check(list(restored("getaddressesbylabel", label)) == [labelled], "the label comes back byte for byte")
    for k in keys:
        check(restored("dumpprivkey", k["addrs"][0]) == k["wif"], "every key imported")
    expect_error(lambda: restored("importwallet", os.path.join(scenario.root, "missing")), -8, "Cannot open wallet dump file")


def pruned_funds_checks(node, donor, keys, legacy):
    addr_p = keys("getnewaddress", "", "legacy")
    txid = donor("sendtoaddress", addr_p, 4)
    other = donor("sendtoaddress", donor("getnewaddress"), 1)
    block = node.rpc("generatetoaddress", 1, OP_TRUE_ADDRESS)[0]
    raw = node.rpc("getrawtransaction", txid, False, block)
    raw_other = node.rpc("getrawtransaction", other, False, block)
    proof = node.rpc("gettxoutproof", [txid])
    proof_other = node.rpc("gettxoutproof", [other])

    pf = legacy("pf", blank=True)
    pf("importprivkey", keys("dumpprivkey", addr_p), "", False)
    check(pf("listtransactions") == [], "the payment is not known without a rescan")
    proof_bytes = bytes.fromhex(proof)
    damaged = proof_bytes[:85] + bytes([proof_bytes[85] ^ 1]) + proof_bytes[86:]
    unknown_header = proof_bytes[:76] + bytes([proof_bytes[76] ^ 1]) + proof_bytes[77:]
    for tx_hex, proof_hex, code, message in (
            (raw, damaged.hex(), -5, "Something wrong with merkleblock"),
            (raw, unknown_header.hex(), -5, "Block not found in chain"),
            (raw, proof_other, -5, "Transaction given doesn't exist in proof"),
            (raw_other, proof_other, -5, "No addresses in wallet correspond to included transaction"),
            (raw, "zz", -8, "proof must be hexadecimal string (not 'zz')"),
            (raw, proof[:100], -1, "DataStream::read(): end of data"),
            ("00", proof, -22, "TX decode failed. Make sure the tx has at least one input.")):
        expect_error(lambda: pf("importprunedfunds", tx_hex, proof_hex), code, message)
    check(pf("listtransactions") == [], "failed imports add nothing")
    check(pf("importprunedfunds", raw, proof + "00") is None, "bytes after the proof are ignored")
    entries = pf("listtransactions")
    check([(e["txid"], e["confirmations"], e["blockhash"]) for e in entries] == [(txid, 1, block)], "the proven payment: %r" % entries)
    check(kel(pf("getbalances")["mine"]["trusted"]) == 4 * COIN, "its amount in the balance")
    check(pf("removeprunedfunds", txid) is None and pf("listtransactions") == [], "removed again")
    expect_error(lambda: pf("removeprunedfunds", txid), -4, "Transaction %s does not belong to this wallet" % txid)
    expect_error(lambda: pf("removeprunedfunds", txid[:63]), -8)


MISSING_KEYS = "Some private keys are missing, outputs will be considered watchonly. If this is intentional, specify the watchonly flag."


def rescans(node):
    return node.log().count("Rescanning last")


def importmulti_checks(node, donor, keys, legacy):
    # Payments made before anything is imported: only a rescan can find them.
    wifs = [keys("dumpprivkey", keys("getnewaddress", "", "legacy")) for _ in range(3)]
    pubs = [wif_pubkey(w) for w in wifs]
    addr_a = key_destinations(pubs[0])[0]
    witness = b"\x51\x21" + pubs[0] + b"\x21" + pubs[1] + b"\x52\xae"
    redeem = b"\x00\x20" + hashlib.sha256(witness).digest()
    nested = p2sh_address(redeem)
    addr_c = segwit_v0_address(REGTEST_HRP, hash160(pubs[2]))
    for address, amount in ((addr_a, 1), (nested, 2), (addr_c, 4)):
        donor("sendtoaddress", address, amount)
    node.rpc("generatetoaddress", 1, OP_TRUE_ADDRESS)
    desc_c = node.rpc("getdescriptorinfo", "wpkh(%s)" % pubs[2].hex())["checksum"]

    multi = legacy("multi", blank=True)
    before = rescans(node)
    ignored = ['Ignoring public key "%s" as it doesn\'t appear inside P2PKH or P2WPKH.' % hash160(p).hex() for p in sorted(pubs[:2], key=hash160)]
    results = multi("importmulti", [
        {"scriptPubKey": {"address": addr_a}, "timestamp": "now", "keys": [wifs[0]], "label": "a"},
        {"scriptPubKey": {"address": nested}, "timestamp": 0, "redeemscript": redeem.hex(), "witnessscript": witness.hex(),
         "pubkeys": [pubs[0].hex(), pubs[1].hex()], "watchonly": True},
        {"desc": "wpkh(%s)#%s" % (pubs[2].hex(), desc_c), "timestamp": 0, "keys": [wifs[2]]},
        {"scriptPubKey": {"address": addr_a}, "desc": "wpkh(%s)#%s" % (pubs[2].hex(), desc_c), "timestamp": 0},
        {"scriptPubKey": {"address": "nonsense"}, "timestamp": 0},
        {"scriptPubKey": {"address": p2wsh_address(b"\x00\x14" + hash160(pubs[1]))}, "timestamp": 0,
         "witnessscript": (b"\x00\x14" + hash160(pubs[1])).hex()},
        {"scriptPubKey": {"address": addr_a}, "timestamp": 0, "keys": [wifs[0]]},
        {"scriptPubKey": {"address": key_destinations(pubs[1])[0]}, "timestamp": 0, "pubkeys": [pubs[2].hex()]},
        {"desc": "wpkh(%s)#%s" % (pubs[2].hex(), desc_c), "timestamp": 0, "range": 2},
    ])
    check([r["success"] for r in results] == [True, True, True, False, False, False, False, True, False], "successes: %r" % results)
    check("warnings" not in results[0] and results[1]["warnings"] == ignored, "warnings of the address forms: %r" % results[:2])
    check("warnings" not in results[2], "a descriptor with all its keys: %r" % results[2])
    errors = [(r["error"]["code"], r["error"]["message"]) for r in results if not r["success"]]
    check(errors == [(-8, "Both a descriptor and a scriptPubKey should not be provided."), (-5, 'Invalid address "nonsense"'),
                     (-5, "Trying to nest P2WPKH inside P2WSH"),
                     (-4, 'The wallet already contains the private key for this address or script ("%s")' % p2pkh_script(pubs[0]).hex()),
                     (-8, "Range should not be specified for an un-ranged descriptor")], "errors: %r" % errors)
    check(results[7]["warnings"] == [MISSING_KEYS, "Importing as non-solvable: some required keys are missing. If this is intentional, don't provide "
                                                   "any keys, pubkeys, witnessscript, or redeemscript."], "a wrong public key: %r" % results[7])
    check(rescans(node) == before + 1, "one rescan for the batch")
    balances = multi("getbalances")
    # The "now" request's payment is found: the batch rescans from its earliest timestamp.
    check(kel(balances["mine"]["trusted"]) == 5 * COIN and kel(balances["watchonly"]["trusted"]) == 2 * COIN, "found by the rescan: %r" % balances)
    check(list(multi("getaddressesbylabel", "a")) == [addr_a], "the label of the address request")

    # rescan false: imported, nothing found, no rescan; a request without timestamp stops all.
    quiet = legacy("quiet", blank=True)
    before = rescans(node)
    check(quiet("importmulti", [{"scriptPubKey": {"address": addr_c}, "timestamp": 0, "watchonly": True}], {"rescan": False}) == [{"success": True}],
          "imported without a rescan")
    check(rescans(node) == before and quiet("getbalances")["watchonly"]["trusted"] == 0, "no rescan, nothing found")
    expect_error(lambda: quiet("importmulti", [{"scriptPubKey": {"address": addr_a}, "timestamp": 0, "keys": [wifs[0]]},
                                               {"scriptPubKey": {"address": addr_c}}]), -3, "Missing required timestamp field for key")
    expect_error(lambda: quiet("dumpprivkey", addr_a), -4, "Private key for address %s is not known" % addr_a)
    check(quiet("importmulti", []) == [], "an empty batch")
    bech32m = quiet("importmulti", [{"desc": "tr(%s)#%s" % (pubs[0][1:].hex(), node.rpc("getdescriptorinfo", "tr(%s)" % pubs[0][1:].hex())["checksum"]),
                                     "timestamp": 0}])
    check(bech32m[0]["error"] == {"code": -5, "message": "Bech32m descriptors cannot be imported into legacy wallets"}, "bech32m: %r" % bech32m)


def refused_top_up_checks(scenario, node, secret_prefix):
    """A file whose load fails part-way through the key pool's top-up: the key record that sorts
    last no longer reads as a key while its metadata stays, and the internal chain's counter
    points back at it. A second node with a pool one larger refuses it twice, naming the file
    and the cause, and leaves it byte for byte; put right, this node loads it while the other
    still runs, so no lock stayed behind."""
    secret = bytes(0x60 + 3 * i for i in range(32))  # a fixed seed: the same keys every run
    node.rpc("createwallet", "damaged", False, True, None, False, False)
    node.wallet_rpc("damaged", "sethdseed", True, base58check(bytes([secret_prefix]) + secret + b"\x01"))
    node.rpc("unloadwallet", "damaged")
    path = node.path("wallets", "damaged", "wallet.dat")
    records = bdb_records(path)
    key_type = b"\x03key".hex()
    last_key = [k for k, _ in records if k.startswith(key_type)][-1]
    pubkey = bytes.fromhex(last_key[len(key_type):])
    origin = struct.unpack("<III", bytes.fromhex(dict(records)[b"\x07keymeta".hex() + pubkey.hex()])[-13:-1])
    check(origin[:2] == (0x80000000, 0x80000001), "the last key record is of the internal chain: %r" % (origin,))
    chain = bytes.fromhex(dict(records)[b"\x07hdchain".hex()])
    with open(path, "rb") as f:
        original = f.read()
    damaged = original.replace(b"\x03key" + pubkey, b"\x03kez" + pubkey).replace(chain, chain[:28] + struct.pack("<I", origin[2] & 0x7fffffff))
    with open(path, "wb") as f:
        f.write(damaged)
    changed = [a for a, b in zip(records, bdb_records(path)) if a != b]
    check(len(changed) == 2 and len(bdb_records(path)) == len(records), "two records changed: %r" % changed)

    other = scenario.add_node(["-deprecatedrpc=create_bdb", "-keypool=5", "-walletdir=" + node.path("wallets")])
    other.start()
    other.wait_ready()
    for _ in range(2):
        expect_error(lambda: other.rpc("loadwallet", "damaged"), -4, "Wallet loading failed. Error loading %s: GenerateNewKey: AddKey failed" % path)
        with open(path, "rb") as f:
            check(f.read() == damaged, "the refused file as it was")
    with open(path, "wb") as f:
        f.write(original)
    node.rpc("loadwallet", "damaged")
    check(node.wallet_rpc("damaged", "getwalletinfo")["hdseedid"] == hash160(public_key(int.from_bytes(secret, "big"), True))[::-1].hex(), "the seed")
    node.rpc("unloadwallet", "damaged")
    other.stop()


def aborted_import_checks(node, legacy):
    """An import's rescan stopped by abortrescan: the call's -1 error; what it imported stays."""
    stop = legacy("stop", blank=True)
    for method, params in (("importmulti", [[{"scriptPubKey": {"address": OP_TRUE_ADDRESS}, "timestamp": 0, "watchonly": True}]]),
                           ("importaddress", [OP_TRUE_ADDRESS, "", True])):
        e = abort_during_rescan(node, stop, lambda: stop(method, *params))
        check(e.code == -1 and e.message == "Rescan aborted by user.", "%s stopped: %s" % (method, e))
    check(stop("getaddressinfo", OP_TRUE_ADDRESS)["iswatchonly"], "the address watched after all")


def p2wsh_address(witness_script):
    return segwit_v0_address(REGTEST_HRP, hashlib.sha256(witness_script).digest())
