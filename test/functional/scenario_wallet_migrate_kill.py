"""Kill -9 during migratewallet: a legacy wallet loaded at every start, with three labelled
addresses handed out and a mature payment, is migrated and the node killed at moments spread
over the call (as it is sent, when the storage move starts, when the conversion ends, once the
migrated wallet is loaded again, after the answer). Each plain restart loads the legacy wallet or the
migrated one, never a new wallet: the addresses are its own with their labels and the balance
is the one the chain gives."""
import os
import shutil
import signal
import threading

from framework import OP_TRUE_ADDRESS, check, wait_until

# A log line of the call and how many times it has been written since the call was sent (the
# wallet's private copy is loaded first, the migrated wallet second); None kills as soon as the
# call is sent, "answer" once it has answered.
MOMENTS = (None, ("Migrating wallet storage database from BerkeleyDB to SQLite.", 1), ("Wallet migration complete.", 1),
           ("Wallet completed loading in", 2), "answer")


def migrate_in_background(node):
    """Sends migratewallet on a thread; the answer, or the error the killed node left, in a list."""
    outcome = []

    def call():
        try:
            outcome.append(node.rpc("migratewallet", "old"))
        except Exception as e:  # the node is killed under the call
            outcome.append(e)

    thread = threading.Thread(target=call)
    thread.start()
    return thread, outcome


def run(scenario):
    node = scenario.add_node(["-deprecatedrpc=create_bdb", "-keypool=10"])
    node.start()
    node.wait_ready()
    node.rpc("createwallet", "old", False, False, None, False, False, True)
    addresses = {node.wallet_rpc("old", "getnewaddress", "handed out %d" % i): "handed out %d" % i for i in range(3)}
    first = sorted(addresses)[0]
    node.rpc("generatetoaddress", 1, first)
    node.rpc("generatetoaddress", 100, OP_TRUE_ADDRESS)
    balance = node.wallet_rpc("old", "getbalances")["mine"]["trusted"]
    check(balance > 0, "the mature payment: %r" % balance)
    node.stop()
    wallets = node.path("wallets")
    snapshot = os.path.join(scenario.root, "wallets-before")
    shutil.copytree(wallets, snapshot)

    kinds = []
    for moment in MOMENTS:
        node.start()
        node.wait_ready()
        check(not node.wallet_rpc("old", "getwalletinfo")["descriptors"], "the legacy wallet before the call")
        start = len(node.log())
        thread, outcome = migrate_in_background(node)
        if moment == "answer":
            thread.join()
        elif moment is not None:
            # Read the log as fast as it can be read: the kill follows the line at once.
            line, times = moment
            while node.log()[start:].count(line) < times and thread.is_alive():
                pass
        node.process.send_signal(signal.SIGKILL)
        node.wait_exit()
        thread.join()

        # A plain restart: the wallet comes from the start-up list.
        node.start()
        node.wait_ready()
        check(node.rpc("listwallets") == ["old"], "moment %r: the wallet loaded, alone: %r" % (moment, node.rpc("listwallets")))
        info = node.wallet_rpc("old", "getwalletinfo")
        kinds.append("migrated" if info["descriptors"] else "legacy")
        for address, label in addresses.items():
            own = node.wallet_rpc("old", "getaddressinfo", address)
            check(own["ismine"] and own["labels"] == [label], "moment %r: %s still the wallet's, labelled: %r" % (moment, address, own))
        wait_until(lambda: node.wallet_rpc("old", "getbalances")["mine"]["trusted"] == balance, "moment %r: the balance" % (moment,))
        if moment == "answer":
            check(isinstance(outcome[0], dict) and kinds[-1] == "migrated", "the answered call migrated: %r" % outcome)
        node.stop()
        shutil.rmtree(wallets)
        shutil.copytree(snapshot, wallets)
    check("legacy" in kinds and "migrated" in kinds, "both outcomes met: %r" % kinds)
