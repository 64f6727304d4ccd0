"""Two migratewallet of one legacy wallet at once, the second sent 0 to 100 ms after the first
(a migration of a wallet with a key pool of 1000 takes about a second), the wallet loaded or
not: one migration makes the wallet, the other is refused at once naming the migration in
progress (or, once the first has ended, as a descriptor wallet). The wallet, its labelled
address and its watched address (in "<name>_watchonly") are all there after a restart, and the
only backup is the one beside the wallet."""
import glob
import os
import time

from framework import Background, RPCError, check

OFFSETS_MS = (0, 30, 100)


def run(scenario):
    node = scenario.add_node(["-deprecatedrpc=create_bdb", "-keypool=1000"])
    node.start()
    node.wait_ready()
    node.rpc("createwallet", "source", False, False, None, False, False)
    labelled = node.wallet_rpc("source", "getnewaddress", "labelled")
    node.rpc("createwallet", "other")
    watched = node.wallet_rpc("other", "getnewaddress")
    node.wallet_rpc("source", "importaddress", watched, "watched", False)
    backup = os.path.join(scenario.root, "source.bak")
    node.wallet_rpc("source", "backupwallet", backup)
    node.rpc("unloadwallet", "source")

    names = []
    for run_index, offset in enumerate(OFFSETS_MS * 2):
        loaded = run_index < len(OFFSETS_MS)
        name = "m%d" % run_index
        names.append(name)
        node.rpc("restorewallet", name, backup)
        if not loaded:
            node.rpc("unloadwallet", name)
        first = Background(lambda: node.rpc("migratewallet", name))
        time.sleep(offset / 1000)
        second = Background(lambda: node.rpc("migratewallet", name))
        answers = []
        for call in (first, second):
            try:
                answers.append(("answered", call.result()))
            except RPCError as e:
                answers.append(("refused", e))
        print("%s, %d ms, %s: %s" % (name, offset, "loaded" if loaded else "not loaded",
                                     "; ".join("%s %s" % (kind, value) for kind, value in answers)))
        made = [value for kind, value in answers if kind == "answered"]
        refused = [value for kind, value in answers if kind == "refused"]
        check(len(made) == 1 and len(refused) == 1, "%s: exactly one migration makes the wallet: %r" % (name, answers))
        held = 'Error: The migration of wallet "%s" is in progress and holds the name "%s". Try again once it has ended.' % (name, name)
        check(refused[0].code == -4 and refused[0].message in (held, "Error: This wallet is already a descriptor wallet"),
              "%s: the other is refused at once, naming the migration: %s" % (name, refused[0]))
        check(made[0]["wallet_name"] == name and made[0].get("watchonly_name") == name + "_watchonly", "%s: the answer %r" % (name, made[0]))
        wallet_dir = node.path("wallets", name)
        check(made[0]["backup_path"].startswith(wallet_dir + os.sep) and os.path.isfile(made[0]["backup_path"]),
              "%s: the backup beside the wallet: %r" % (name, made[0]))

    node.stop()
    node.start()
    node.wait_ready()
    for name in names:
        for wallet in (name, name + "_watchonly"):
            if wallet not in node.rpc("listwallets"):
                node.rpc("loadwallet", wallet)
        check(node.wallet_rpc(name, "getwalletinfo")["descriptors"], "%s: migrated after the restart" % name)
        own = node.wallet_rpc(name, "getaddressinfo", labelled)
        check(own["ismine"] and own["labels"] == ["labelled"], "%s: the labelled address: %r" % (name, own))
        seen = node.wallet_rpc(name + "_watchonly", "getaddressinfo", watched)
        check(seen["ismine"] or seen["iswatchonly"], "%s: the watched address in the watch-only wallet: %r" % (name, seen))
        backups = glob.glob(os.path.join(node.path("wallets"), "**", "*.legacy.bak"), recursive=True)
        mine = [b for b in backups if os.path.basename(b).startswith(name + "_")]
        check(len(mine) == 1 and os.path.dirname(mine[0]) == node.path("wallets", name), "%s: one backup, beside the wallet: %r" % (name, mine))
    node.stop()
