"""REST over HTTP against the daemon: the objects of a mined chain in every format, each checked
against the bytes the RPC interface gives and the wire format parsed here; the refusals with
their statuses and texts; a node without -rest answers the server's own 404."""
import http.client
import json

from framework import (OP_TRUE_ADDRESS, WAIT_SECONDS, check, coinbase_output, parse_block, sha256d,
                       spend_op_true)


def get(node, target, body=None):
    """(status, Content-Type, body bytes) of one request on a fresh connection."""
    connection = http.client.HTTPConnection("127.0.0.1", node.rpc_port, timeout=WAIT_SECONDS)
    try:
        connection.request("POST" if body is not None else "GET", target, body)
        reply = connection.getresponse()
        return reply.status, reply.getheader("Content-Type"), reply.read()
    finally:
        connection.close()


def expect(node, target, status, text):
    got_status, content_type, body = get(node, target)
    check(got_status == status, "%s: status %d, not %d" % (target, got_status, status))
    check(body == text.encode(), "%s: body %r" % (target, body))
    if text:
        check(content_type == "text/plain", "%s: error type %s" % (target, content_type))


def check_block(node, height):
    block_hash = node.rpc("getblockhash", height)
    raw = bytes.fromhex(node.rpc("getblock", block_hash, 0))
    status, content_type, body = get(node, "/rest/block/%s.bin" % block_hash)
    check(status == 200 and content_type == "application/octet-stream", "block bin reply")
    check(body == raw, "the bin block is the stored block")
    check(sha256d(body[:80])[::-1].hex() == block_hash, "the bin block hashes to its name")
    _, txs = parse_block(body)
    status, content_type, body = get(node, "/rest/block/%s.hex" % block_hash)
    check((status, content_type, body) == (200, "text/plain", raw.hex().encode() + b"\n"), "block hex reply")
    status, content_type, body = get(node, "/rest/block/notxdetails/%s.json" % block_hash)
    check(status == 200 and content_type == "application/json" and body.endswith(b"}\n"), "block json reply")
    check(json.loads(body) == node.rpc("getblock", block_hash, 1), "notxdetails is getblock verbosity 1")
    status, _, body = get(node, "/rest/block/%s.json" % block_hash)
    check(status == 200 and json.loads(body) == node.rpc("getblock", block_hash, 3), "block json is verbosity 3")
    check([tx["txid"] for tx in json.loads(body)["tx"]] == [tx.txid() for tx in txs], "txids as parsed here")
    return block_hash, txs


def run(scenario):
    node = scenario.add_node(["-rest", "-txindex"])
    node.start()
    node.wait_ready()
    node.rpc("generatetoaddress", 110, OP_TRUE_ADDRESS)
    spend = spend_op_true(coinbase_output(node, 1))
    check(node.rpc("sendrawtransaction", spend.serialize().hex()) == spend.txid(), "sent")

    # A transaction in the pool has no block hash; mined, the index finds it with its block.
    status, _, body = get(node, "/rest/tx/%s.json" % spend.txid())
    check(status == 200 and "blockhash" not in json.loads(body), "pool transaction json")
    status, _, body = get(node, "/rest/mempool/contents.json?verbose=false")
    check(status == 200 and json.loads(body) == [spend.txid()], "pool contents")
    status, _, body = get(node, "/rest/mempool/info.json")
    check(status == 200 and json.loads(body)["size"] == 1, "pool info")
    tip = node.rpc("generatetoaddress", 1, OP_TRUE_ADDRESS)[0]
    node.rpc("syncwithvalidationinterfacequeue")
    status, content_type, body = get(node, "/rest/tx/%s.bin" % spend.txid())
    check((status, content_type, body) == (200, "application/octet-stream", spend.serialize()), "tx bin is the wire form")
    status, _, body = get(node, "/rest/tx/%s.json" % spend.txid())
    check(status == 200 and json.loads(body)["blockhash"] == tip, "mined transaction json")

    block_hash, txs = check_block(node, 111)
    check([tx.txid() for tx in txs][1:] == [spend.txid()], "the spend in the tip block")
    check_block(node, 0)

    status, _, body = get(node, "/rest/chaininfo.json")
    check(status == 200 and json.loads(body) == node.rpc("getblockchaininfo"), "chaininfo")
    status, _, body = get(node, "/rest/blockhashbyheight/111.hex")
    check((status, body) == (200, tip.encode() + b"\n"), "hash by height hex is the display text")
    status, _, body = get(node, "/rest/blockhashbyheight/111.bin")
    check((status, body) == (200, bytes.fromhex(tip)[::-1]), "hash by height bin is the internal order")

    # Headers from height 108: four up to the tip, each the 80 bytes that hash to the block.
    start = node.rpc("getblockhash", 108)
    status, _, body = get(node, "/rest/headers/%s.bin?count=10" % start)
    check(status == 200 and len(body) == 4 * 80, "headers to the tip")
    hashes = [sha256d(body[i:i + 80])[::-1].hex() for i in range(0, len(body), 80)]
    check(hashes == [node.rpc("getblockhash", h) for h in range(108, 112)], "header hashes")
    status, _, body = get(node, "/rest/headers/2/%s.json" % start)
    check(status == 200 and [h["hash"] for h in json.loads(body)] == hashes[:2], "headers by path count")

    # The unspent outputs: the spent coinbase output is gone, the new one is there.
    coinbase_txid, vout, _ = coinbase_output(node, 1)
    status, _, body = get(node, "/rest/getutxos/%s-%d/%s-0.json" % (coinbase_txid, vout, spend.txid()))
    utxos = json.loads(body)
    check(status == 200 and utxos["bitmap"] == "01" and len(utxos["utxos"]) == 1, "getutxos bitmap")
    check(utxos["chaintipHash"] == tip and utxos["chainHeight"] == 111, "getutxos tip")

    unknown = "00" * 32
    for target, status, text in [
        ("/rest/block/%s.json" % unknown, 404, unknown + " not found\r\n"),
        ("/rest/block/%s" % block_hash, 404, "output format not found (available: .bin, .hex, .json)\r\n"),
        # A suffix it does not know stays part of the hash.
        ("/rest/block/%s.JSON" % block_hash, 400, "Invalid hash: %s.JSON\r\n" % block_hash),
        ("/rest/tx/%s.json" % unknown, 404, unknown + " not found\r\n"),
        ("/rest/headers/%s.json?count=2001" % start, 400,
         "Header count is invalid or out of acceptable range (1-2000): 2001\r\n"),
        ("/rest/blockhashbyheight/112.json", 404, "Block height out of range\r\n"),
        ("/rest/blockhashbyheight/-1.json", 400, "Invalid height: -1\r\n"),
        ("/rest/chaininfo.bin", 404, "output format not found (available: json)\r\n"),
        ("/rest/mempool/other.json", 400, "Invalid URI format. Expected /rest/mempool/<info|contents>.json\r\n"),
    ]:
        expect(node, target, status, text)
    node.stop()

    # Without -rest the server has no handler for the path.
    plain = scenario.add_node()
    plain.start()
    plain.wait_ready()
    expect(plain, "/rest/chaininfo.json", 404, "")
    plain.stop()
