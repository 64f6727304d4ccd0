"""Receiving into wallets over JSON-RPC: addresses of every type decoded here and compared with
the scripts that pay them, coinbase and received payments with their depth, category, amount and
label against this scenario's own ledger, paging of the history, a reorganisation in
listsinceblock's removed list, abandonment of a transaction that no pool holds, and labels."""
from framework import (OP_TRUE, OP_TRUE_ADDRESS, OP_TRUE_P2WSH_SCRIPT, Reader, Tx, address_to_script, check,
                       coinbase_output, expect_error, parse_block)

COIN = 100000000
MAX_INT = 2147483647


def kel(value):
    """A JSON amount in whole kel."""
    return int(round(value * COIN))


def pay(node, coin, outputs, final=False):
    """Spends an OP_TRUE coinbase output into (script, value) outputs, the rest less 10,000 back
    to OP_TRUE; into the pool. Signals replaceability unless final."""
    txid, vout, value = coin
    rest = value - sum(v for _, v in outputs) - 10000
    tx = Tx(version=2, inputs=[(bytes.fromhex(txid)[::-1], vout, b"", 0xffffffff if final else 0xfffffffd)],
            outputs=[(v, s) for s, v in outputs] + [(rest, OP_TRUE_P2WSH_SCRIPT)], witnesses=[[OP_TRUE]])
    check(node.rpc("sendrawtransaction", tx.serialize().hex()) == tx.txid(), "txid of a payment")
    return tx


def empty_blocks(node, n):
    return [node.rpc("generateblock", OP_TRUE_ADDRESS, [])["hash"] for _ in range(n)]


def run(scenario):
    node = scenario.add_node(["-deprecatedrpc=create_bdb", "-rpcdoccheck=1"])
    node.start()
    node.wait_ready()
    node.rpc("createwallet", "a")
    node.rpc("createwallet", "b", False, False, None, False, False)

    def a(method, *params):
        return node.wallet_rpc("a", method, *params)

    def b(method, *params):
        return node.wallet_rpc("b", method, *params)

    # Addresses of each type, each decoded here into the script that must pay it.
    addresses = {t: a("getnewaddress", "lab-" + t, t) for t in ("legacy", "p2sh-segwit", "bech32", "bech32m")}
    expect_error(lambda: b("getnewaddress", "", "bech32m"), -8, "Legacy wallets cannot provide bech32m addresses")
    expect_error(lambda: a("getnewaddress", "", "foo"), -5, "Unknown address type 'foo'")
    entries_before = len(a("listreceivedbyaddress", 0, True))
    expect_error(lambda: a("getnewaddress", "*"), -11, "Invalid label name")
    check(len(a("listreceivedbyaddress", 0, True)) == entries_before, "a refused label enters no address")
    plain = a("getnewaddress")
    check(plain.startswith("vkrt1q"), "the default type is bech32")

    # Five OP_TRUE coinbases to pay from (mature once the wallet's blocks are on them), then
    # 101 blocks to the wallet: 100 immature, one mature.
    node.rpc("generatetoaddress", 5, OP_TRUE_ADDRESS)
    miner = a("getnewaddress", "miner")
    mined = node.rpc("generatetoaddress", 101, miner)
    miner_script = address_to_script(miner)
    values = []
    for block_hash in mined:
        _, txs = parse_block(bytes.fromhex(node.rpc("getblock", block_hash, 0)))
        values.append(sum(v for v, s in txs[0].outputs if s == miner_script))
    history = a("listtransactions", "*", 1000)
    categories = [e["category"] for e in history]
    check(categories.count("immature") == 100 and categories.count("generate") == 1 and len(categories) == 101, "coinbase categories")
    check(history[0]["category"] == "generate" and kel(history[0]["amount"]) == values[0], "the oldest coinbase is mature")
    balances = a("getbalances")
    check(kel(balances["mine"]["trusted"]) == values[0], "trusted is the one mature coinbase")
    check(kel(balances["mine"]["immature"]) == sum(values[1:]), "immature is the other hundred")
    check(kel(a("getbalance")) == values[0] and kel(a("getbalance", "*", 0, False)) == values[0], "getbalance leaves immature funds out")
    check(balances["lastprocessedblock"]["hash"] == mined[-1], "last processed block")

    # Payments from the OP_TRUE side, one paying the bech32 address twice.
    scripts = {t: address_to_script(addr) for t, addr in addresses.items()}
    pay1 = pay(node, coinbase_output(node, 1), [(scripts["legacy"], COIN), (scripts["bech32"], COIN // 2),
                                                 (scripts["bech32"], COIN // 4), (scripts["p2sh-segwit"], 3 * COIN)])
    check(kel(a("getreceivedbyaddress", addresses["bech32"], 0)) == 3 * COIN // 4, "unconfirmed at minconf 0")
    check(kel(a("getreceivedbyaddress", addresses["bech32"])) == 0, "not at minconf 1")
    check(kel(a("getreceivedbylabel", "lab-legacy", 0)) == COIN, "by label at minconf 0")
    node.rpc("generatetoaddress", 1, OP_TRUE_ADDRESS)
    check(kel(a("getreceivedbylabel", "lab-bech32")) == 3 * COIN // 4, "by label at minconf 1")
    expect_error(lambda: a("getreceivedbyaddress", OP_TRUE_ADDRESS), -4, "Address not found in wallet")
    expect_error(lambda: a("getreceivedbyaddress", "vkrt1qnotanaddress"), -5, "Invalid Vorlent address")
    expect_error(lambda: a("getreceivedbylabel", "nobody"), -4, "Label not found in wallet")

    # The wallet's own view of which output pays which address, against the decoded scripts.
    paid = a("gettransaction", pay1.txid(), False, True)
    raw = Tx.parse(Reader(bytes.fromhex(paid["hex"])))
    for entry in paid["details"]:
        check(raw.outputs[entry["vout"]][1] == address_to_script(entry["address"]), "output %d pays %s" % (entry["vout"], entry["address"]))
    check(sorted(e["vout"] for e in paid["details"]) == [0, 1, 2, 3], "one entry per own output")
    check("fee" not in paid and kel(paid["amount"]) == COIN + 3 * COIN // 4 + 3 * COIN, "no fee for a foreign-funded payment")
    check("hex" not in paid["decoded"] and "blockhash" not in paid["decoded"] and paid["decoded"]["txid"] == pay1.txid(), "decoded")
    check("decoded" not in a("gettransaction", pay1.txid()), "decoded only when verbose")
    check(paid["vip125-replaceable"] == "no", "a confirmed transaction is never replaceable")

    rows = {r["address"]: r for r in a("listreceivedbyaddress")}
    check(rows[addresses["bech32"]]["txids"] == [pay1.txid(), pay1.txid()], "a txid once per output")
    check(kel(rows[addresses["bech32"]]["amount"]) == 3 * COIN // 4 and rows[addresses["bech32"]]["confirmations"] == 1, "row of the bech32 address")
    check(addresses["bech32m"] not in rows, "no empty rows by default")
    with_empty = {r["address"]: r for r in a("listreceivedbyaddress", 1, True)}
    check(with_empty[addresses["bech32m"]]["txids"] == [] and with_empty[addresses["bech32m"]]["label"] == "lab-bech32m", "an empty row")
    only = a("listreceivedbyaddress", 0, True, False, addresses["legacy"])
    check([r["address"] for r in only] == [addresses["legacy"]], "address_filter")
    expect_error(lambda: a("listreceivedbyaddress", 0, True, False, "nonsense"), -4, "address_filter parameter was invalid")
    by_label = {r["label"]: r for r in a("listreceivedbylabel")}
    check(kel(by_label["lab-p2sh-segwit"]["amount"]) == 3 * COIN and "lab-bech32m" not in by_label, "rows by label")
    # One block later the second coinbase has matured too.
    check(kel(by_label["miner"]["amount"]) == values[0] + values[1], "the mature coinbases count for their label")

    # A payment in the pool that signals replaceability.
    pay2 = pay(node, coinbase_output(node, 2), [(scripts["bech32m"], 2 * COIN)])
    check(a("gettransaction", pay2.txid())["vip125-replaceable"] == "yes", "a pooled signalling payment")
    check(kel(a("getunconfirmedbalance")) == 2 * COIN, "pending from others")

    # Paging as one table over the whole history, newest last.
    full = a("listtransactions", "*", MAX_INT)
    n = len(full)
    for count, skip, expected in ((0, 0, []), (10, n, []), (2, 1, full[-3:-1]), (MAX_INT, 1, full[:-1]), (5, n - 2, full[:2])):
        check(a("listtransactions", "*", count, skip) == expected, "listtransactions %d %d" % (count, skip))
    check(a("listtransactions") == full[-10:] and a("listtransactions", "*") == full[-10:], "the ten newest by default, oldest first")
    labelled = a("listtransactions", "lab-bech32", 100)
    check([e["vout"] for e in labelled] == [2, 1] and all(e["category"] == "receive" for e in labelled), "label filter, highest output first")
    expect_error(lambda: a("listtransactions", ""), -8, "Label argument must be a valid label name or \"*\".")
    expect_error(lambda: a("listtransactions", "*", -1), -8, "Negative count")
    expect_error(lambda: a("listtransactions", "*", 1, -1), -8, "Negative from")

    # Reorganisation: a payment confirmed in block X, X invalidated, two blocks without it.
    pay3 = pay(node, coinbase_output(node, 3), [(scripts["legacy"], 5 * COIN)])
    block_x = node.rpc("generateblock", OP_TRUE_ADDRESS, [pay2.txid(), pay3.txid()])["hash"]
    node.rpc("invalidateblock", block_x)
    empty_blocks(node, 2)
    since = a("listsinceblock", block_x)
    removed = [e["txid"] for e in since["removed"]]
    check(pay3.txid() in removed and pay2.txid() in removed, "the payments of the removed block")
    check(all(e["txid"] != pay3.txid() or e["confirmations"] == 0 for e in since["transactions"]), "listed again unconfirmed")
    check("removed" not in a("listsinceblock", block_x, 1, False, False), "include_removed false")
    tip = node.rpc("getblockcount")
    check(a("listsinceblock", "", 6)["lastblock"] == node.rpc("getblockhash", tip - 5), "target_confirmations 6")
    expect_error(lambda: a("listsinceblock", "00" * 32), -5, "Block not found")
    expect_error(lambda: a("listsinceblock", "", 0), -8, "Invalid parameter")
    node.rpc("reconsiderblock", block_x)
    node.rpc("generatetoaddress", 1, OP_TRUE_ADDRESS)

    # Abandonment: a final payment that no pool holds after a restart.
    pay4_coin = coinbase_output(node, 4)
    pay4 = pay(node, pay4_coin, [(scripts["bech32"], COIN)], final=True)
    node.stop()
    node.start(["-persistmempool=0", "-walletbroadcast=0", "-wallet=a", "-wallet=b"])
    node.wait_ready()
    check(pay4.txid() not in node.rpc("getrawmempool"), "no pool holds it")
    check(a("gettransaction", pay4.txid())["vip125-replaceable"] == "unknown", "outside the pool, not signalling")
    check(a("abandontransaction", pay4.txid()) is None and a("abandontransaction", pay4.txid()) is None, "abandoned, twice")
    check(all(d["abandoned"] for d in a("gettransaction", pay4.txid())["details"]), "details show abandoned")
    pay5 = pay(node, coinbase_output(node, 5), [(scripts["bech32"], COIN)])
    for txid in (pay5.txid(), pay1.txid()):
        expect_error(lambda: a("abandontransaction", txid), -5, "Transaction not eligible for abandonment")
    expect_error(lambda: a("abandontransaction", "11" * 32), -5, "Invalid or non-wallet transaction id")
    # The same coin spent elsewhere and mined: the abandoned payment conflicts with the block.
    rival = pay(node, pay4_coin, [(OP_TRUE_P2WSH_SCRIPT, COIN)])
    node.rpc("generateblock", OP_TRUE_ADDRESS, [rival.txid()])
    check(a("gettransaction", pay4.txid())["confirmations"] == -1, "a conflicted payment has a negative depth")
    check(all(e["txid"] != pay4.txid() for e in a("listtransactions", "*", 100)), "no received entries at a negative depth")

    # Labels: own and foreign addresses, purposes, queries.
    a("setlabel", addresses["bech32m"], "renamed")
    a("setlabel", OP_TRUE_ADDRESS, "faucet")
    check(a("getaddressesbylabel", "renamed") == {addresses["bech32m"]: {"purpose": "receive"}}, "an own address keeps purpose receive")
    check(a("getaddressesbylabel", "faucet") == {OP_TRUE_ADDRESS: {"purpose": "send"}}, "a foreign address gets purpose send")
    expect_error(lambda: a("getaddressesbylabel", "lab-bech32m"), -11, "No addresses with label lab-bech32m")
    check(a("getaddressesbylabel", "") == {plain: {"purpose": "receive"}}, "the default label")
    expect_error(lambda: b("getaddressesbylabel", ""), -11, "No addresses with label ")
    check(b("listlabels") == [], "an empty address book")
    expect_error(lambda: a("setlabel", "nonsense", "x"), -5, "Invalid Vorlent address")
    expect_error(lambda: a("setlabel", plain, "*"), -11, "Invalid label name")
    labels = a("listlabels")
    check(labels == sorted(labels) and "faucet" in labels and "renamed" in labels, "labels in byte order")
    check(a("listlabels", "send") == ["faucet"] and a("listlabels", "refund") == [] and a("listlabels", "") == labels, "purpose rows")
    expect_error(lambda: a("listlabels", "Receive"), -8, "Invalid 'purpose' argument, must be a known purpose string, typically 'send', or 'receive'.")
    # No own spend yet: every own address that received stands alone.
    groups = a("listaddressgroupings")
    check(all(len(g) == 1 for g in groups), "one address a group")
    grouped = {g[0][0]: g[0] for g in groups}
    check(kel(grouped[addresses["legacy"]][1]) == 6 * COIN and grouped[addresses["legacy"]][2] == "lab-legacy", "balance and label of a group")
    node.stop()
