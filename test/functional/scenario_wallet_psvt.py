"""PSVTs between wallets and fee bumping: wallet "a" holds the keys, "wo" watches the same
descriptors without them, "es" reaches them through an external signer that asks "a" to sign.
Fees, sizes, sequences and shares are computed here from the raw bytes; the node's pool,
testmempoolaccept and getrawmempool judge every transaction."""
import base64
import hashlib
import json
import os
import stat
import sys
from decimal import Decimal

from framework import (SIGNER_SCRIPT_HEAD, OP_TRUE_ADDRESS, PSVT_IN_PARTIAL_SIG, PSVT_IN_VIP32_DERIVATION, REGTEST_HRP, Psvt, RPCError, WalletOf,
                       address_to_script, check, expect_error, parse_hex, segwit_v0_address, virtual_size, wait_until)

KEL = 100000000
UNLOCK = "Error: Please enter the wallet passphrase with walletpassphrase first."
PAYEE1 = OP_TRUE_ADDRESS
PAYEE2 = segwit_v0_address(REGTEST_HRP, hashlib.sha256(b"\x52").digest())
PAYEE3 = segwit_v0_address(REGTEST_HRP, hashlib.sha256(b"\x53").digest())

# The signing device: answers enumerate and getdescriptors from its files, and signs by asking
# wallet "a" over RPC; its "mode" file makes it hand the PSVT back unsigned or answer an error.
# The wallet asks it once per key manager: it starts without site packages, and reads the
# framework only to sign.
SIGNER = "#!%(python)s -S\nimport json, os, sys\n" + SIGNER_SCRIPT_HEAD + r'''else:
    request = sys.stdin.read().split()
    mode = text("mode", "sign")
    if mode == "error":
        print(json.dumps({"error": "the device refused"}))
    elif mode == "unsigned":
        print(json.dumps({"psvt": request[1]}))
    else:
        sys.path.insert(0, %(framework_dir)r)
        from framework import rpc_post, wallet_path
        signed = rpc_post(%(chaindir)r, %(port)d, wallet_path("a"), "walletprocesspsvt", [request[1]])
        print(json.dumps({"psvt": signed["psvt"]}))
'''


def kel(amount):
    return int(Decimal(str(amount)) * KEL)


def outpoint(tx_input):
    return (tx_input[0][::-1].hex(), tx_input[1])


class Wallet(WalletOf):
    """A wallet's calls, and its transactions read from their bytes."""

    def tx(self, txid):
        return parse_hex(self.rpc("gettransaction", txid)["hex"])

    def fee(self, tx):
        """Inputs less outputs, the inputs' values read from the parents this wallet holds."""
        spent = sum(self.tx(txid).outputs[vout][0] for txid, vout in map(outpoint, tx.inputs))
        return spent - sum(value for value, _ in tx.outputs)


def outputs_to(tx, address):
    script = address_to_script(address)
    return [(i, value) for i, (value, s) in enumerate(tx.outputs) if s == script]


def coin(txid, vout, **more):
    return dict({"txid": txid, "vout": vout}, **more)


def run(scenario):
    signer_dir = os.path.join(scenario.root, "signer")
    os.makedirs(signer_dir)
    signer = os.path.join(signer_dir, "signer.py")
    node = scenario.add_node(["-fallbackfee=0.0002", "-keypool=10", "-signer=" + signer])
    with open(signer, "w") as f:
        f.write(SIGNER % {"python": sys.executable, "framework_dir": os.path.dirname(os.path.abspath(__file__)),
                          "chaindir": node.chaindir, "port": node.rpc_port})
    os.chmod(signer, stat.S_IRWXU)

    def signer_file(name, content):
        with open(os.path.join(signer_dir, name), "w") as f:
            f.write(content)

    node.start()
    node.wait_ready()
    node.rpc("createwallet", "a")
    a = Wallet(node, "a")
    node.rpc("generatetoaddress", 101, a.rpc("getnewaddress"))

    def mine():
        node.rpc("generatetoaddress", 1, a.rpc("getnewaddress"))

    def in_pool(txid):
        return txid in node.rpc("getrawmempool")

    # Coins of 1 VKIV each for the rows, confirmed.
    own = [a.rpc("getnewaddress") for _ in range(12)]
    fan_txid = a.rpc("sendmany", "", {address: 1 for address in own})
    fan = a.tx(fan_txid)
    coins = [(fan_txid, vout) for vout, (value, _) in enumerate(fan.outputs) if value == KEL]
    check(len(coins) == 12, "twelve coins of 1 VKIV")
    mine()

    # The watch-only twin: the same descriptors without their private parts.
    descriptors = a.rpc("listdescriptors")["descriptors"]
    node.rpc("createwallet", "wo", True, True)
    wo = Wallet(node, "wo")
    requests = [{"desc": d["desc"], "timestamp": 0, "active": d["active"], "internal": d.get("internal", False),
                 "range": d["range"], "next_index": d["next_index"]} for d in descriptors]
    imported = wo.rpc("importdescriptors", requests)
    check(all(r["success"] for r in imported), "the twin imports every descriptor: %s" % imported)
    check(wo.rpc("getbalances")["mine"]["trusted"] == a.rpc("getbalances")["mine"]["trusted"], "the twin sees a's coins")
    node.rpc("createwallet", "enc", False, False, "secret")
    enc = Wallet(node, "enc")

    # --- walletcreatefundedpsvt on the twin, walletprocesspsvt on "a" ---
    made = wo.rpc("walletcreatefundedpsvt", [], [{PAYEE1: 1}], 0, {"fee_rate": 5})
    check(list(made) == ["psvt", "fee", "changepos"], "keys %s" % list(made))
    psvt = Psvt(made["psvt"])
    check(not any(psvt.signed(i) for i in range(len(psvt.inputs))), "no signatures in a funded PSVT")
    check(all(PSVT_IN_VIP32_DERIVATION in record for record in psvt.inputs), "derivation paths on every input")
    check(kel(made["fee"]) == psvt.fee(), "fee %s, the records say %d" % (made["fee"], psvt.fee()))
    check(psvt.fee() >= 5 * virtual_size(psvt.tx), "at least 5 kel/vB before signatures")
    changepos = made["changepos"]
    check(outputs_to(psvt.tx, PAYEE1) == [(1 - changepos, KEL)], "the payment beside the change at %d" % changepos)
    bare = Psvt(wo.rpc("walletcreatefundedpsvt", [], [{PAYEE1: 1}], 0, {"fee_rate": 5}, False)["psvt"])
    check(not any(PSVT_IN_VIP32_DERIVATION in record for record in bare.inputs), "no derivation paths when refused")

    processed = a.rpc("walletprocesspsvt", made["psvt"])
    check(list(processed) == ["psvt", "complete", "hex"] and processed["complete"], "complete: %s" % list(processed))
    signed = parse_hex(processed["hex"])
    check(signed.txid() == psvt.tx.txid(), "signing keeps the transaction")
    accepted = node.rpc("testmempoolaccept", [processed["hex"]])
    check(accepted[0]["allowed"], "the pool takes it: %s" % accepted)
    check(a.rpc("walletprocesspsvt", made["psvt"], True, "DEFAULT")["hex"] == processed["hex"], "DEFAULT is the default")
    unfinished = a.rpc("walletprocesspsvt", made["psvt"], True, "ALL", True, False)
    check(list(unfinished) == ["psvt", "complete"] and not unfinished["complete"], "not finalised: no hex")
    check(all(PSVT_IN_PARTIAL_SIG in record for record in Psvt(unfinished["psvt"]).inputs), "signatures without final scripts")
    for name in ("all", "ALL |ANYONECANPAY", "ALL| ANYONECANPAY", " ALL"):
        expect_error(lambda: a.rpc("walletprocesspsvt", made["psvt"], False, name), -8, "'%s' is not a valid sighash parameter." % name)
    # A locked wallet updates without signing, and refuses to sign.
    check(not enc.rpc("walletprocesspsvt", made["psvt"], False)["complete"], "enc updates without the passphrase")
    expect_error(lambda: enc.rpc("walletprocesspsvt", made["psvt"]), -13, UNLOCK)
    extra = base64.b64encode(base64.b64decode(made["psvt"]) + b"\x00").decode()
    expect_error(lambda: a.rpc("walletprocesspsvt", extra), -22, "TX decode failed extra data after PSVT")
    round_trip = node.rpc("sendrawtransaction", processed["hex"])
    check(in_pool(round_trip), "the round trip in the pool")
    spent_input = outpoint(signed.inputs[0])

    # A coin paid whole, the fee from the payment: no change.
    whole = wo.rpc("walletcreatefundedpsvt", [coin(*coins.pop())], [{PAYEE1: 1}], 0, {"fee_rate": 5, "subtractFeeFromOutputs": [0]})
    check(whole["changepos"] == -1 and len(Psvt(whole["psvt"]).tx.outputs) == 1, "changepos -1: %s" % whole)

    # --- send ---
    sent = a.rpc("send", {PAYEE1: "0.1"})
    check(list(sent) == ["txid", "complete"] and sent["complete"] and in_pool(sent["txid"]), "a bare send: %s" % sent)
    for options in ({"add_to_wallet": False}, {"psvt": True}):
        held = a.rpc("send", {PAYEE1: "0.1"}, None, None, 5, options)
        check(list(held) == ["psvt", "txid", "hex", "complete"], "%s: keys %s" % (options, list(held)))
        expect_error(lambda: a.rpc("gettransaction", held["txid"]), -5, "Invalid or non-wallet transaction id")
        check(node.rpc("testmempoolaccept", [held["hex"]])[0]["allowed"] and not in_pool(held["txid"]), "valid, not sent")

    named = coins.pop()
    only = parse_hex(a.rpc("send", {PAYEE1: "0.5"}, None, None, 5, {"inputs": [coin(*named)], "add_to_wallet": False})["hex"])
    check([outpoint(i) for i in only.inputs] == [named], "only the named input")
    more = parse_hex(a.rpc("send", {PAYEE1: "1.5"}, None, None, 5, {"inputs": [coin(*named)], "add_inputs": True, "add_to_wallet": False})["hex"])
    check(outpoint(more.inputs[0]) == named and len(more.inputs) > 1, "the named input and more")
    # A weight given for the input is what funding pays for: 1000 instead of the 272 a P2WPKH
    # input of a 72-byte signature weighs, 182 vB more at 5 kel/vB.
    weighted = parse_hex(a.rpc("send", {PAYEE1: "0.5"}, None, None, 5, {"inputs": [coin(*named, weight=1000)], "add_to_wallet": False})["hex"])
    check(a.fee(weighted) - a.fee(only) == 182 * 5, "the weight's fee: %d more" % (a.fee(weighted) - a.fee(only)))
    expect_error(lambda: a.rpc("send", {PAYEE1: "0.5"}, None, None, 5, {"inputs": [coin(*named, weight=164)]}), -8,
                 "Invalid parameter, weight cannot be less than 165 (41 bytes (size of outpoint + sequence + empty scriptSig) * 4 (witness scaling factor)) + 1 (empty witness)")
    expect_error(lambda: a.rpc("send", {PAYEE1: "0.5"}, None, None, 5, {"inputs": [coin(*named)], "input_weights": []}), -8,
                 "Input weights should be specified in inputs rather than in options.")
    # Sequences and lock time as the bytes say.
    second = coins.pop()
    for options, sequences, locktime in (
            ({"replaceable": False}, [0xffffffff], 0),
            ({"replaceable": False, "locktime": 100}, [0xfffffffe], 100),
            ({"replaceable": True}, [0xfffffffd], 0),
            ({}, [0xfffffffd], 0),
            ({"replaceable": True, "inputs": [coin(*named, sequence=0xfffffffd), coin(*second, sequence=0xffffffff)]}, [0xfffffffd, 0xffffffff], 0)):
        options = dict({"inputs": [coin(*named)], "add_to_wallet": False}, **options)
        tx = parse_hex(a.rpc("send", {PAYEE1: "0.5"}, None, None, 5, options)["hex"])
        check([i[3] for i in tx.inputs] == sequences and tx.locktime == locktime, "%s: %s %d" % (options, [i[3] for i in tx.inputs], tx.locktime))
    expect_error(lambda: a.rpc("send", {PAYEE1: "0.5"}, None, None, 5, {"replaceable": True, "inputs": [coin(*named, sequence=0xfffffffe)]}), -8,
                 "Invalid parameter combination: Sequence number(s) contradict replaceable option")
    both = "Pass conf_target and estimate_mode either as arguments or in the options object, but not both"
    for args, message in (
            ((6,), "Specify estimate_mode"),
            ((None, None, None, {"conf_target": 6, "estimate_mode": "unset"}), "Specify estimate_mode"),
            ((6, None, None, {"estimate_mode": "economical"}), both),
            ((None, "economical", None, {"conf_target": None}), both),
            ((None, None, 5, {"fee_rate": None}), "Pass the fee_rate either as an argument, or in the options object, but not both"),
            ((None, None, None, {"feeRate": 1}), "Use fee_rate (kel/vB) instead of feeRate"),
            ((None, None, None, {"lockUnspents": True, "feeRate": 1}), "Use fee_rate (kel/vB) instead of feeRate"),
            ((None, None, None, {"changeAddress": PAYEE2}), "Use change_address instead of changeAddress")):
        expect_error(lambda: a.rpc("send", {PAYEE1: "0.1"}, *args), -8, message)

    # --- sendall ---
    node.rpc("createwallet", "s")
    s = Wallet(node, "s")
    big_address, small1, small2 = (s.rpc("getnewaddress") for _ in range(3))
    paid = a.tx(a.rpc("sendmany", "", {big_address: "0.0025", small1: "0.0000068", small2: "0.00000679"}))
    mine()
    big = coin(paid.txid(), outputs_to(paid, big_address)[0][0])
    c680 = (paid.txid(), outputs_to(paid, small1)[0][0])
    c679 = (paid.txid(), outputs_to(paid, small2)[0][0])
    # 68 vB each at 10 kel/vB: the 680 kel coin pays for itself, the 679 kel one does not.
    for options, expected in (({"send_max": True}, {c680}), ({}, {c680, c679})):
        tx = parse_hex(s.rpc("sendall", [PAYEE1], None, None, 10, dict(options, add_to_wallet=False))["hex"])
        ins = {outpoint(i) for i in tx.inputs}
        check((big["txid"], big["vout"]) in ins and ins - {(big["txid"], big["vout"])} == expected, "%s: %s" % (options, ins))
        check(len(tx.outputs) == 1 and all(i[3] == 0xfffffffd for i in tx.inputs), "one output, replaceable")

    # The shares of the remainder, arranged to 100001 kel by the fee rate.
    fixed = 50000
    recipients = [{PAYEE3: "0.0005"}, PAYEE1, PAYEE2]
    probe = parse_hex(s.rpc("sendall", recipients, None, None, 1, {"inputs": [big], "add_to_wallet": False})["hex"])
    vsize_max = kel("0.0025") - sum(v for v, _ in probe.outputs)  # at 1 kel/vB the fee is the size
    size_fee = kel("0.0025") - fixed - 100001
    rate = (1000 * size_fee) // vsize_max
    shared = parse_hex(s.rpc("sendall", recipients, None, None, "%d.%03d" % divmod(rate, 1000), {"inputs": [big], "add_to_wallet": False})["hex"])
    check([v for v, _ in shared.outputs] == [fixed, 50001, 50000], "shares %s" % [v for v, _ in shared.outputs])
    check([o[1] for o in shared.outputs] == [address_to_script(x) for x in (PAYEE3, PAYEE1, PAYEE2)], "recipients' order")
    check(node.rpc("testmempoolaccept", [shared.serialize().hex()])[0]["allowed"], "the shares' transaction is valid")
    dust_fixed = "%.8f" % ((kel("0.0025") - vsize_max - 100) / KEL)
    for args, options, code, message in (
            (([PAYEE1], None, None, 5), {"inputs": []}, -6,
             "Total value of UTXO pool too low to pay for transaction. Try using lower feerate or excluding uneconomic UTXOs with 'send_max' option."),
            (([PAYEE1], None, None, 5), {"inputs": [big], "send_max": False}, -8, "Cannot combine send_max with specific inputs."),
            (([PAYEE1], None, None, 5), {"inputs": [big], "minconf": 0}, -8, "Cannot combine minconf or maxconf with specific inputs."),
            (([PAYEE1], None, None, 5), {"maxconf": -1}, -8, "maxconf can't be lower than minconf: -1 < 0"),
            (([{PAYEE1: 1}], None, None, 5), {}, -8, "Must provide at least one address without a specified amount"),
            (([{PAYEE3: "0.000001"}, PAYEE1], None, None, 5), {}, -8, "Specified output amount to %s is below dust threshold." % PAYEE3),
            (([{PAYEE3: dust_fixed}, PAYEE1, PAYEE2], None, None, 1), {"inputs": [big]}, -6, "Dynamically assigned remainder results in dust output.")):
        expect_error(lambda: s.rpc("sendall", *args, dict(options, add_to_wallet=False)), code, message)
    expect_error(lambda: a.rpc("sendall", [PAYEE1], None, None, 5, {"inputs": [coin(*spent_input)]}), -8,
                 "Input not available. UTXO (%s:%d) was already spent." % spent_input)
    paid_out = (round_trip, outputs_to(signed, PAYEE1)[0][0])
    expect_error(lambda: a.rpc("sendall", [PAYEE1], None, None, 5, {"inputs": [coin(*paid_out)]}), -8,
                 "Input not found. UTXO (%s:%d) is not part of wallet." % paid_out)

    # An input the wallet cannot size: a watched P2WSH coin without its script.
    watched = node.rpc("getdescriptorinfo", "addr(%s)" % PAYEE1)["descriptor"]
    node.rpc("createwallet", "ws", True, True)
    ws = Wallet(node, "ws")
    check(ws.rpc("importdescriptors", [{"desc": watched, "timestamp": 0}])[0]["success"], "watching the P2WSH address")
    expect_error(lambda: ws.rpc("sendall", [PAYEE2], None, None, 10, {"inputs": [coin(*paid_out)], "include_watching": True}), -4,
                 "Fee exceeds maximum configured by user (e.g. -maxtxfee, maxfeerate)")
    try:
        ws.rpc("sendall", [PAYEE2], None, None, 10, {"send_max": True})
        check(False, "an unsizable coin spent")
    except RPCError as e:
        check(e.code == -1 and e.message.startswith("Internal bug detected: output.input_bytes > 0"), "the unsizable coin: %s" % e)

    # Everything to one address: nothing left, no change.
    emptied = s.tx(s.rpc("sendall", [PAYEE1], None, None, 5)["txid"])
    check(len(emptied.outputs) == 1 and len(emptied.inputs) == 3, "one output from every coin")
    check(s.rpc("getbalances")["mine"]["trusted"] == 0 and s.rpc("getbalances")["mine"]["untrusted_pending"] == 0, "s empty")

    # --- bumpfee ---
    incremental = kel(node.rpc("getnetworkinfo")["incrementalfee"]) / 1000  # kel per vB
    original = a.rpc("sendtoaddress", PAYEE1, 1)
    old = a.tx(original)
    bumped = a.rpc("bumpfee", original)
    check(list(bumped) == ["txid", "origfee", "fee", "errors"] and bumped["errors"] == [], "bump keys %s" % bumped)
    new = a.tx(bumped["txid"])
    old_fee, new_fee = a.fee(old), a.fee(new)
    check(kel(bumped["origfee"]) == old_fee and kel(bumped["fee"]) == new_fee, "fees as the bytes say")
    check(new_fee / virtual_size(new) >= old_fee / virtual_size(old) + incremental, "the new rate pays the increment")
    check(a.rpc("gettransaction", original)["replaced_by_txid"] == bumped["txid"], "replaced_by_txid")
    check(a.rpc("gettransaction", bumped["txid"])["replaces_txid"] == original, "replaces_txid")
    pool = node.rpc("getrawmempool")
    check(bumped["txid"] in pool and original not in pool, "only the replacement in the pool")
    expect_error(lambda: a.rpc("bumpfee", original), -4,
                 "Cannot bump transaction %s which was already bumped by transaction %s" % (original, bumped["txid"]))

    to_one = a.rpc("sendtoaddress", PAYEE1, 1)
    reduced = a.tx(a.rpc("bumpfee", to_one, {"outputs": [{PAYEE2: "0.5"}]})["txid"])
    check(outputs_to(reduced, PAYEE2) and outputs_to(reduced, PAYEE2)[0][1] == KEL // 2 and not outputs_to(reduced, PAYEE1), "new outputs")
    with_change = a.rpc("sendtoaddress", PAYEE1, 1)
    paying = a.tx(with_change)
    payee_index = outputs_to(paying, PAYEE1)[0][0]
    change_index = 1 - payee_index
    expect_error(lambda: a.rpc("bumpfee", with_change, {"outputs": [{PAYEE2: "0.5"}], "original_change_index": change_index}), -8,
                 "The options 'outputs' and 'original_change_index' are incompatible. You can only either specify a new set of outputs, or designate a change output to be recycled.")
    try:
        a.rpc("bumpfee", with_change, {"original_change_index": 2})
        check(False, "a change index out of range")
    except RPCError as e:
        check(e.code == -8, "change index out of range: %s" % e)
    recycled = a.tx(a.rpc("bumpfee", with_change, {"original_change_index": change_index})["txid"])
    kept = [value for value, script in recycled.outputs if script == paying.outputs[change_index][1]]
    check(len(kept) == 1 and kept[0] < paying.outputs[change_index][0], "the change output recycled, smaller")
    check(outputs_to(recycled, PAYEE1) == [(outputs_to(recycled, PAYEE1)[0][0], KEL)], "the payment unchanged")
    final = a.tx(a.rpc("bumpfee", a.rpc("sendtoaddress", PAYEE1, 1), {"fee_rate": 50, "replaceable": False})["txid"])
    check(all(i[3] == 0xfffffffe for i in final.inputs), "no longer signalling: %s" % [i[3] for i in final.inputs])

    # --- psvtbumpfee on the twin, signed by "a" ---
    watched_payment = a.rpc("sendtoaddress", PAYEE1, 1)
    wait_until(lambda: watched_payment in [e["txid"] for e in wo.rpc("listtransactions", "*", 1000)], "the twin to see the payment")
    count = wo.rpc("getwalletinfo")["txcount"]
    unsigned = wo.rpc("psvtbumpfee", watched_payment)
    check(list(unsigned) == ["psvt", "origfee", "fee", "errors"], "psvtbumpfee keys %s" % list(unsigned))
    replacement = Psvt(unsigned["psvt"])
    check(not any(replacement.signed(i) for i in range(len(replacement.inputs))), "an unsigned replacement")
    check(wo.rpc("getwalletinfo")["txcount"] == count, "no new wallet transaction")
    completed = a.rpc("walletprocesspsvt", unsigned["psvt"])
    check(completed["complete"], "a signs the replacement")
    replaced_by = node.rpc("sendrawtransaction", completed["hex"])
    pool = node.rpc("getrawmempool")
    check(replaced_by in pool and watched_payment not in pool, "the pool takes the replacement")
    expect_error(lambda: wo.rpc("bumpfee", replaced_by), -4,
                 "bumpfee is not available with wallets that have private keys disabled. Use psvtbumpfee instead.")
    for method in ("bumpfee", "psvtbumpfee"):
        expect_error(lambda: enc.rpc(method, replaced_by), -13, UNLOCK)

    # --- the external signer's wallet over the same descriptors ---
    public = [d["desc"] for d in descriptors]
    fingerprint = public[0].split("[")[1].split("/")[0]
    signer_file("fingerprint", fingerprint)
    signer_file("descriptors", json.dumps({"receive": [d["desc"] for d in descriptors if not d.get("internal")],
                                           "internal": [d["desc"] for d in descriptors if d.get("internal")]}))
    node.rpc("createwallet", "es", True, False, "", False, True, None, True)
    es = Wallet(node, "es")
    # One payment from coins older than "es": "es" watches "a"'s keys, so a later payment of "a"
    # could spend what an earlier one gave "es" and leave it short by that payment's fee.
    a.rpc("sendmany", "", {es.rpc("getnewaddress"): 2 for _ in range(3)})
    mine()
    wait_until(lambda: es.rpc("getbalances")["mine"]["trusted"] >= 6, "es to see its coins")
    by_signer = es.rpc("send", {PAYEE1: "0.1"}, None, None, 5)
    check(by_signer["complete"] and in_pool(by_signer["txid"]), "the signer completes the send: %s" % by_signer)

    signer_file("mode", "unsigned")
    refused = es.rpc("send", {PAYEE1: "0.1"}, None, None, 5)
    check(list(refused) == ["psvt", "complete"] and not refused["complete"], "an unsigned answer: the PSVT back")
    expect_error(lambda: es.rpc("bumpfee", by_signer["txid"]), -4, "Transaction incomplete. Try psvtbumpfee instead.")
    # A coin locked before the call stays locked; those the failed call locked are given back.
    held = es.rpc("listunspent")[0]
    check(es.rpc("lockunspent", False, [coin(held["txid"], held["vout"])]), "a coin locked beforehand")
    before = es.rpc("listlockunspent")
    signer_file("mode", "error")
    expect_error(lambda: es.rpc("send", {PAYEE1: "0.1"}, None, None, 5, {"lock_unspents": True}), -25, "External signer failed to sign")
    signer_file("mode", "unsigned")
    check(es.rpc("listlockunspent") == before == [coin(held["txid"], held["vout"])], "the failed send locked nothing: %r" % before)
    check(es.rpc("lockunspent", True), "every coin unlocked")

    # sendall's locks: afterwards the twin has no coin left to spend.
    locking = wo.rpc("sendall", [PAYEE2], None, None, 5, {"lock_unspents": True, "psvt": True})
    check(not locking["complete"], "the twin cannot sign")
    locked = sorted((c["txid"], c["vout"]) for c in wo.rpc("listlockunspent"))
    check(locked == sorted(outpoint(i) for i in Psvt(locking["psvt"]).tx.inputs), "the twin's locks are the PSVT's inputs: %r" % locked)
    expect_error(lambda: wo.rpc("sendall", [PAYEE2], None, None, 5, {"psvt": True}), -6,
                 "Total value of UTXO pool too low to pay for transaction. Try using lower feerate or excluding uneconomic UTXOs with 'send_max' option.")
    node.stop()
