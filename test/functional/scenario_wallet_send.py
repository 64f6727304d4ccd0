"""Sending and funding from a wallet: node 0's wallet "a" pays node 1's wallet "r" with
sendtoaddress and sendmany, funds and signs raw transactions, and sets its fee rate. Every fee,
size, sequence and output is computed here from the raw hex; the node's pool judges every
signature."""
from decimal import Decimal

from framework import (RPCError, WalletOf, address_to_script, check, parse_hex, start_line, virtual_size,
                       wait_until, wait_with_moving_clocks)

KEL = 100000000
FALLBACK = "-fallbackfee=0.0002"
MAX_SEQUENCE_NONFINAL = 0xfffffffe


def kel(amount):
    return int(Decimal(str(amount)) * KEL)


def vkiv(amount_kel):
    """An amount in kel as the exact VKIV text an RPC reads."""
    return "%d.%08d" % divmod(amount_kel, KEL)


def expect_error(call, code, message=None, prefix=None):
    try:
        call()
    except RPCError as e:
        check(e.code == code, "code %s, expected %s (%s)" % (e.code, code, e.message))
        if message is not None:
            check(e.message == message, "message %r, expected %r" % (e.message, message))
        if prefix is not None:
            check(e.message.startswith(prefix), "message %r, expected the start %r" % (e.message, prefix))
        return e
    raise AssertionError("no error, expected %s %s" % (code, message or prefix))


class Sender:
    """Raw transactions of a wallet, with the values of their inputs read from the parents' hex."""

    def __init__(self, wallet):
        self.wallet = wallet

    def raw(self, txid):
        return self.wallet.rpc("gettransaction", txid)["hex"]

    def tx(self, txid):
        return parse_hex(self.raw(txid))

    def fee(self, tx):
        spent = 0
        for prev_txid, vout, _, _ in tx.inputs:
            spent += self.tx(prev_txid[::-1].hex()).outputs[vout][0]
        return spent - sum(value for value, _ in tx.outputs)

    def rate(self, tx):
        """(fee, vsize) computed from the bytes."""
        return self.fee(tx), virtual_size(tx)


def replaceable(tx):
    return any(sequence < MAX_SEQUENCE_NONFINAL for _, _, _, sequence in tx.inputs)


def output_to(tx, address):
    script = address_to_script(address)
    matches = [(i, value) for i, (value, s) in enumerate(tx.outputs) if s == script]
    check(len(matches) == 1, "one output to %s, found %d" % (address, len(matches)))
    return matches[0]


def run(scenario):
    n0 = scenario.add_node([FALLBACK, "-mintxfee=0.00002", "-maxtxfee=0.1"])
    n1 = scenario.add_node([FALLBACK])
    n0.start()
    n0.wait_ready()
    start_line([n0, n1])
    n0.rpc("createwallet", "a")
    n1.rpc("createwallet", "r")
    a = WalletOf(n0, "a")
    r = WalletOf(n1, "r")
    n0.rpc("generatetoaddress", 101, a.rpc("getnewaddress"))
    wait_until(lambda: n1.rpc("getblockcount") == 101, "node 1 to reach 101")
    s = Sender(a)

    def confirm():
        n0.rpc("generatetoaddress", 1, a.rpc("getnewaddress"))
    to_r = r.rpc("getnewaddress")

    # --- sendtoaddress ---
    txid = a.rpc("sendtoaddress", to_r, 1, "for the bike", "to Kiv")
    got = a.rpc("gettransaction", txid)
    check(got.get("comment") == "for the bike" and got.get("to") == "to Kiv", "notes stored: %s" % got)
    tx = s.tx(txid)
    check(output_to(tx, to_r)[1] == KEL, "r gets 1 VKIV")
    check(replaceable(tx), "replaceable by the wallet default")
    for comment, comment_to in (("", None), (None, "")):
        plain = a.rpc("sendtoaddress", to_r, "0.01", comment, comment_to)
        got = a.rpc("gettransaction", plain)
        check("comment" not in got and "to" not in got, "empty or null notes store nothing: %s" % got)
    only_to = a.rpc("gettransaction", a.rpc("sendtoaddress", to_r, "0.01", None, "only"))
    check("comment" not in only_to and only_to.get("to") == "only", "comment_to alone")

    verbose = a.rpc("sendtoaddress", to_r, "0.1", None, None, False, None, None, None, None, None, True)
    check(list(verbose) == ["txid", "fee_reason"] and verbose["fee_reason"] == "Fallback fee", "verbose: %s" % verbose)

    # The fee out of the amount: r receives 0.5 VKIV less exactly the fee, in kel.
    sub = s.tx(a.rpc("sendtoaddress", to_r, "0.5", None, None, True))
    fee, vsize = s.rate(sub)
    check(output_to(sub, to_r)[1] == kel("0.5") - fee, "the fee comes out of the amount")
    # The fallback rate of 20 kel/vB is paid on the estimated size: at least the real one.
    check(20 * vsize <= fee < 20 * (vsize + 68), "fallback rate: fee %d for %d vB" % (fee, vsize))

    # An explicit rate of 7.5 kel/vB, computed from the bytes; replaceable unless refused.
    for replace, expect_rbf in ((None, True), (False, False), (True, True)):
        rated = s.tx(a.rpc("sendtoaddress", to_r, "0.2", None, None, False, replace, None, None, None, 7.5))
        fee, vsize = s.rate(rated)
        check(7.5 * vsize <= fee < 7.5 * (vsize + 68), "7.5 kel/vB: fee %d for %d vB" % (fee, vsize))
        check(replaceable(rated) == expect_rbf, "replaceable %s: sequences %s" % (replace, [i[3] for i in rated.inputs]))

    # Fee options: a target with an estimator that has no data falls back; contradictions refused.
    targeted = a.rpc("sendtoaddress", to_r, "0.01", None, None, False, None, 6, "economical", None, None, True)
    check(targeted["fee_reason"] == "Fallback fee", "a target without estimates: %s" % targeted)
    expect_error(lambda: a.rpc("sendtoaddress", to_r, "0.01", None, None, False, None, 6, None, None, 2), -8,
                 "Cannot specify both conf_target and fee_rate. Please provide either a confirmation target in blocks for automatic fee estimation, or an explicit fee rate.")
    expect_error(lambda: a.rpc("sendtoaddress", to_r, "0.01", None, None, False, None, None, "economical", None, 2), -8,
                 "Cannot specify both estimate_mode and fee_rate")
    expect_error(lambda: a.rpc("sendtoaddress", to_r, "0.01", None, None, False, None, None, "fast"), -8, prefix="Invalid estimate_mode parameter")
    expect_error(lambda: a.rpc("sendtoaddress", to_r, "0.01", None, None, False, None, 0), -8, prefix="Invalid conf_target, must be between 1 and ")
    expect_error(lambda: a.rpc("sendtoaddress", "vkrt1qbad", "0.01"), -5, "Invalid Vorlent address: vkrt1qbad")
    expect_error(lambda: a.rpc("sendtoaddress", "vkrt1qbad", "0.000000001"), -3, "Invalid amount")
    expect_error(lambda: a.rpc("sendtoaddress", to_r, 1e9), -3, "Amount out of range")
    expect_error(lambda: a.rpc("sendtoaddress", to_r, 100000), -6, "Insufficient funds")
    expect_error(lambda: a.rpc("sendtoaddress", to_r, "0.01", None, None, False, None, None, None, True), -4,
                 "wallet does not have the \"avoid reuse\" feature enabled")

    # The payment reaches node 1's pool and r's history; one block confirms it for both.
    wait_with_moving_clocks([n0, n1], lambda: txid in n1.rpc("getrawmempool"), "the payment to reach node 1")
    listed = [e for e in r.rpc("listtransactions") if e["txid"] == txid]
    check(listed and listed[0]["category"] == "receive" and kel(listed[0]["amount"]) == KEL, "r lists the payment: %s" % listed)
    n0.rpc("generatetoaddress", 1, a.rpc("getnewaddress"))
    wait_until(lambda: r.rpc("gettransaction", txid)["confirmations"] == 1, "r to see the block")
    check(a.rpc("gettransaction", txid)["confirmations"] == 1, "a sees the block")

    # --- sendmany ---
    r1, r2, r3 = (r.rpc("getnewaddress") for _ in range(3))
    amounts = {r1: "0.3", r2: "0.2", "data": "cafe", r3: "0.1"}
    many = a.rpc("sendmany", "", amounts, 0, "three and data", [r1, 3])
    tx = s.tx(many)
    check(a.rpc("gettransaction", many).get("comment") == "three and data", "sendmany's comment")
    fee, vsize = s.rate(tx)
    data = [i for i, (value, script) in enumerate(tx.outputs) if script == b"\x6a\x02\xca\xfe"]
    check(len(data) == 1 and tx.outputs[data[0]][0] == 0, "the data output carries cafe with value 0")
    (i1, v1), (i2, v2), (i3, v3) = output_to(tx, r1), output_to(tx, r2), output_to(tx, r3)
    check(v2 == kel("0.2"), "r2 pays nothing")
    cut1, cut3 = kel("0.3") - v1, kel("0.1") - v3
    check(cut1 + cut3 == fee, "the fee is split among r1 and r3")
    first, second = (cut1, cut3) if i1 < i3 else (cut3, cut1)
    check(second == fee // 2 and first == fee // 2 + fee % 2, "equal shares, the earlier output the remainder")
    expect_error(lambda: a.rpc("sendmany", "", {r1: 1, r1.upper(): 1}), -8, "Invalid parameter, duplicated address: " + r1.upper())
    expect_error(lambda: a.rpc("sendmany", "", {}), -6, "Transaction must have at least one recipient")
    expect_error(lambda: a.rpc("sendmany", "x", {r1: 1}), -8, "Dummy value must be set to \"\"")
    expect_error(lambda: a.rpc("sendmany", "", {r1: 1}, 0, "", [r1, 0]), -8, "Invalid parameter, duplicated position: 0")

    # --- fundrawtransaction ---
    own = a.rpc("getnewaddress")
    parent = s.tx(a.rpc("sendtoaddress", own, 2))
    vout, value = output_to(parent, own)
    parent_txid = parent.txid()
    raw = n0.rpc("createrawtransaction", [{"txid": parent_txid, "vout": vout, "sequence": 0xfffffff0}], {to_r: 3})
    funded = a.rpc("fundrawtransaction", raw, {"changePosition": 1, "lockUnspents": True})
    ftx = parse_hex(funded["hex"])
    check(funded["changepos"] == 1 and len(ftx.outputs) == 2, "change last: %s" % funded)
    check(ftx.inputs[0][:2] == (bytes.fromhex(parent_txid)[::-1], vout) and ftx.inputs[0][3] == 0xfffffff0, "the given input kept with its sequence")
    check(ftx.outputs[0] == (3 * KEL, address_to_script(to_r)), "the foreign output unchanged")
    # The locked inputs are left out of later selections: what remains pays a little less than
    # the balance without them, not a little more.
    locked_value = sum(s.tx(i[0][::-1].hex()).outputs[i[1]][0] for i in ftx.inputs)
    rest = kel(a.rpc("getbalance")) - locked_value
    a.rpc("fundrawtransaction", n0.rpc("createrawtransaction", [], {to_r: vkiv(rest - KEL // 10)}))
    expect_error(lambda: a.rpc("fundrawtransaction", n0.rpc("createrawtransaction", [], {to_r: vkiv(rest + KEL // 10)})),
                 -4, "Insufficient funds")
    expect_error(lambda: a.rpc("fundrawtransaction", raw, {"changePosition": 2}), -8, "changePosition out of bounds")
    expect_error(lambda: a.rpc("fundrawtransaction", raw, {"add_inputs": False}), -4,
                 "The preselected coins total amount does not cover the transaction target. "
                 "Please allow other inputs to be automatically selected or include more coins manually")
    weight = lambda w: {"input_weights": [{"txid": parent_txid, "vout": vout, "weight": w}]}
    a.rpc("fundrawtransaction", raw, weight(165))
    # The largest weight passes the option check; no transaction with such an input fits the limit.
    expect_error(lambda: a.rpc("fundrawtransaction", raw, weight(400000)), -4,
                 prefix="The combination of the pre-selected inputs and the wallet automatic inputs selection exceeds the transaction maximum weight.")
    for refused in (164, 400001):
        expect_error(lambda: a.rpc("fundrawtransaction", raw, weight(refused)), -8, prefix="Invalid parameter, weight cannot be ")

    # A foreign input known to the node: a coin of a key no wallet holds (the curve's generator
    # point), sized only with its descriptor; and an input nobody knows.
    desc = n0.rpc("getdescriptorinfo", "wpkh(0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798)")["descriptor"]
    g_address = n0.rpc("deriveaddresses", desc)[0]
    g_tx = s.tx(a.rpc("sendtoaddress", g_address, 1))
    g_vout, _ = output_to(g_tx, g_address)
    foreign = n0.rpc("createrawtransaction", [{"txid": g_tx.txid(), "vout": g_vout}], {own: 1})
    expect_error(lambda: a.rpc("fundrawtransaction", foreign), -4, prefix="Not solvable pre-selected input")
    with_desc = a.rpc("fundrawtransaction", foreign, {"solving_data": {"descriptors": [desc]}})
    check(parse_hex(with_desc["hex"]).inputs[0][:2] == (bytes.fromhex(g_tx.txid())[::-1], g_vout), "the foreign input funded")
    nobody = n0.rpc("createrawtransaction", [{"txid": "11" * 32, "vout": 0}], {own: 1})
    expect_error(lambda: a.rpc("fundrawtransaction", nobody), -4, "Unable to find UTXO for external input")

    # --- signrawtransactionwithwallet ---
    signed = a.rpc("signrawtransactionwithwallet", funded["hex"])
    check(signed["complete"] and "errors" not in signed, "complete: %s" % signed)
    verdict = n0.rpc("testmempoolaccept", [signed["hex"]])[0]
    check(verdict["allowed"], "the pool accepts the signed hex: %s" % verdict)

    # A coin of a's that the node never saw: signed only with prevtxs.
    hidden = a.rpc("signrawtransactionwithwallet", a.rpc("fundrawtransaction", n0.rpc("createrawtransaction", [], {own: 1}))["hex"])["hex"]
    hidden_tx = parse_hex(hidden)
    h_vout, h_value = output_to(hidden_tx, own)
    child = n0.rpc("createrawtransaction", [{"txid": hidden_tx.txid(), "vout": h_vout}], {to_r: "0.999"})
    prev = {"txid": hidden_tx.txid(), "vout": h_vout, "scriptPubKey": address_to_script(own).hex()}
    unknown = a.rpc("signrawtransactionwithwallet", child)
    check(not unknown["complete"] and unknown["errors"][0]["error"] == "Input not found or already spent", "unknown input: %s" % unknown)
    expect_error(lambda: a.rpc("signrawtransactionwithwallet", child, [prev]), -3, prefix="Missing amount for CTxOut(")
    with_prev = a.rpc("signrawtransactionwithwallet", child, [dict(prev, amount=vkiv(h_value))])
    check(with_prev["complete"], "signed with prevtxs")
    accepted = n0.rpc("testmempoolaccept", [hidden, with_prev["hex"]])
    check(all(x["allowed"] for x in accepted), "parent and child accepted: %s" % accepted)

    for name, byte in (("DEFAULT", 1), ("ALL", 1), ("NONE", 2), ("SINGLE", 3), ("ALL|ANYONECANPAY", 0x81),
                       ("NONE|ANYONECANPAY", 0x82), ("SINGLE|ANYONECANPAY", 0x83)):
        one = a.rpc("signrawtransactionwithwallet", child, [dict(prev, amount=vkiv(h_value))], name)
        signature = parse_hex(one["hex"]).witnesses[0][0]
        check(signature[-1] == byte, "%s signs with hash type %d, got %d" % (name, byte, signature[-1]))
    expect_error(lambda: a.rpc("signrawtransactionwithwallet", child, None, "all"), -8, "'all' is not a valid sighash parameter.")
    expect_error(lambda: a.rpc("signrawtransactionwithwallet", "00"), -22, "TX decode failed. Make sure the tx has at least one input.")

    # --- settxfee ---
    check(a.rpc("settxfee", 0) is True, "0 switches the rate off")
    expect_error(lambda: a.rpc("settxfee", "0.000009"), -8, "txfee cannot be less than min relay tx fee (0.00001000 VKIV/kvB)")
    expect_error(lambda: a.rpc("settxfee", "0.000019"), -8, "txfee cannot be less than wallet min fee (0.00002000 VKIV/kvB)")
    expect_error(lambda: a.rpc("settxfee", "0.10000001"), -8, "txfee cannot be more than wallet max tx fee (0.10000000 VKIV/kvB)")
    for bound in ("0.00002", "0.1"):
        check(a.rpc("settxfee", bound) is True, "the bound %s accepted" % bound)
    a.rpc("settxfee", "0.0003")
    # Confirmed inputs, so that no unconfirmed parent's bump fee is added to the rate.
    confirm()
    paid = s.tx(a.rpc("sendtoaddress", to_r, "0.01"))
    fee, vsize = s.rate(paid)
    check(30 * vsize <= fee < 30 * (vsize + 68), "30 kel/vB set: fee %d for %d vB" % (fee, vsize))

    # --- wallets that may not send ---
    n0.rpc("createwallet", "watch", True)
    watch = WalletOf(n0, "watch")
    expect_error(lambda: watch.rpc("sendtoaddress", to_r, 100000), -4, "Error: Private keys are disabled for this wallet")
    expect_error(lambda: watch.rpc("sendmany", "", {to_r: 100000}), -4, "Error: Private keys are disabled for this wallet")
    n0.rpc("createwallet", "enc", False, False, "secret")
    enc = WalletOf(n0, "enc")
    unlock = "Error: Please enter the wallet passphrase with walletpassphrase first."
    expect_error(lambda: enc.rpc("sendtoaddress", to_r, "0.01", None, None, False, None, None, "fast"), -8, prefix="Invalid estimate_mode parameter")
    expect_error(lambda: enc.rpc("sendtoaddress", "vkrt1qbad", "0.01"), -13, unlock)
    expect_error(lambda: enc.rpc("sendmany", "", {"vkrt1qbad": 1}), -5, "Invalid Vorlent address: vkrt1qbad")
    expect_error(lambda: enc.rpc("sendmany", "", {to_r: 1}), -13, unlock)
    expect_error(lambda: enc.rpc("signrawtransactionwithwallet", child), -13, unlock)

    # A restart drops the rate that settxfee set: the fallback rate again.
    confirm()
    n0.stop()
    n0.start(["-wallet=a"])
    n0.wait_ready()
    again = s.tx(a.rpc("sendtoaddress", to_r, "0.01"))
    fee, vsize = s.rate(again)
    check(20 * vsize <= fee < 20 * (vsize + 68), "after the restart the fallback rate: fee %d for %d vB" % (fee, vsize))
    n0.stop()
    n1.stop()
