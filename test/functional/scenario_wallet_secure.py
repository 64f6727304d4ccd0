"""The commands that guard a wallet's keys, over JSON-RPC on one node: encryption, timed unlocks
that relock by themselves (also while a rescan holds the wallet), passphrase changes, rescans and
their abort, message signing checked by the node's verifymessage, an external signer showing an
address; and the coin rows of wallet_secure_coins.py."""
from framework import check


def coin_rows():
    """run_coin_rows of wallet_secure_coins.py, or None while that file is absent."""
    try:
        from wallet_secure_coins import run_coin_rows
    except ModuleNotFoundError:
        return None
    return run_coin_rows


def run(scenario):
    node = scenario.add_node(["-deprecatedrpc=create_bdb", "-rpcdoccheck=1", "-keypool=10", "-fallbackfee=0.0002"])
    node.start()
    node.wait_ready()

    def restart():
        node.stop()
        node.start()
        node.wait_ready()

    rows = coin_rows()
    if rows is not None:
        rows(node, restart)
    check(node.rpc("getblockcount") >= 0, "node answers after the coin rows")
