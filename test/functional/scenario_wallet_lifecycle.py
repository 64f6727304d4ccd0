"""Wallets of one vorlentd: created, addressed by endpoint, listed, unloaded, reported, backed up
and restored, brought back by a restart and after kill -9; names and paths that reach the file
system change only what they name. The wallet files are read with sqlite3 and db5.3_verify."""
import hashlib
import json
import os
import shutil
import sqlite3
import subprocess

from framework import RPCError, check

DESCRIPTOR_KEYS = ["walletname", "walletversion", "format", "balance", "unconfirmed_balance", "immature_balance", "txcount",
                   "keypoolsize", "keypoolsize_hd_internal", "paytxfee", "private_keys_enabled", "avoid_reuse", "scanning",
                   "descriptors", "external_signer", "blank", "birthtime", "lastprocessedblock"]
NUL_NAME = "Wallet name must not contain a NUL byte"
NUL_PATH = "Path must not contain a NUL byte"
BACKUP_FAILED = "Error: Wallet backup failed! "
BACKUP_OVER_WALLET = BACKUP_FAILED + "The destination is the database file of a loaded wallet."


def error_of(call):
    """(code, message) of the RPC error the call ends with; None when it succeeds."""
    try:
        call()
    except RPCError as e:
        return (e.code, e.message)
    return None


class Tree:
    """Every file under a root as (size, SHA-256), hashing again only what changed on disk."""

    def __init__(self, root, skip):
        self.root = root
        self.skip = skip
        self.cache = {}

    def walk(self):
        files = {}
        for directory, _, names in os.walk(self.root):
            for name in names:
                path = os.path.join(directory, name)
                relative = os.path.relpath(path, self.root)
                if name in self.skip or os.path.islink(path):
                    continue
                info = os.stat(path)
                key = (info.st_ino, info.st_size, info.st_mtime_ns)
                if self.cache.get(relative, (None,))[0] != key:
                    with open(path, "rb") as f:
                        self.cache[relative] = (key, (info.st_size, hashlib.sha256(f.read()).hexdigest()))
                files[relative] = self.cache[relative][1]
        return files


def changed(before, after):
    return {path for path in set(before) | set(after) if before.get(path) != after.get(path)}


def sqlite_rows(path):
    connection = sqlite3.connect("file:%s?mode=ro" % path, uri=True)
    try:
        check(connection.execute("PRAGMA integrity_check").fetchall() == [("ok",)], "integrity of " + path)
        return connection.execute("SELECT hex(key), hex(value) FROM main ORDER BY key").fetchall()
    finally:
        connection.close()


def settings_wallets(node):
    with open(node.path("settings.json")) as f:
        return json.load(f).get("wallet")


def check_rows(node, tree, rows):
    """Each row: (what, call, expected error or None, paths under the root it may change). The
    node answers after each, and nothing but the named paths changes."""
    for what, call, expected, allowed in rows:
        before = tree.walk()
        got = error_of(call)
        check(got == expected, "%s: %r, not %r" % (what, got, expected))
        diff = changed(before, tree.walk())
        check(all(any(path.startswith(prefix) for prefix in allowed) for path in diff), "%s changed %s" % (what, sorted(diff)))
        check(node.rpc("getblockcount") == 0, "the node answers after " + what)


def run(scenario):
    # Small key pools: every new wallet derives its pools, which an instrumented build pays dearly.
    node = scenario.add_node(["-keypool=10"])
    root = scenario.root
    wallets = node.path("wallets")
    backups = os.path.join(root, "backups")
    os.makedirs(backups)
    node.start()
    node.wait_ready()

    # Creation: plain, a name with a space, encrypted, blank without keys; warnings only when there are some.
    check(node.rpc("createwallet", "w1") == {"name": "w1"}, "w1")
    check(node.rpc("createwallet", "w 2", False, False, "") ==
          {"name": "w 2", "warnings": ["Empty string given as passphrase, wallet will not be encrypted."]}, "empty passphrase warning")
    check(node.rpc("createwallet", "enc", False, False, "secret") == {"name": "enc"}, "enc")
    check(node.wallet_rpc("", "createwallet", wallet_name="watch", disable_private_keys=True, blank=True) == {"name": "watch"}, "watch")
    before = sorted(os.listdir(wallets))
    check(error_of(lambda: node.rpc("createwallet", "legacy", False, False, None, False, False)) ==
          (-4, "BDB wallet creation is deprecated and will be removed in a future release. In this release it can be re-enabled "
               "temporarily with the -deprecatedrpc=create_bdb setting."), "legacy refused")
    check(sorted(os.listdir(wallets)) == before, "nothing made for the refused legacy wallet")

    # Reports, keys in the body's order.
    info = node.wallet_rpc("w 2", "getwalletinfo")
    check(list(info) == DESCRIPTOR_KEYS and info["walletname"] == "w 2" and info["format"] == "sqlite", "w 2 report %s" % info)
    enc = node.wallet_rpc("enc", "getwalletinfo")
    with_lock = DESCRIPTOR_KEYS[:9] + ["unlocked_until"] + DESCRIPTOR_KEYS[9:]
    check(list(enc) == with_lock and enc["unlocked_until"] == 0 and enc["keypoolsize"] > 0, "encrypted, locked, keys made: %s" % enc)
    watch = node.wallet_rpc("watch", "getwalletinfo")
    check(list(watch) == [k for k in DESCRIPTOR_KEYS if k != "birthtime"], "watch keys %s" % list(watch))
    check(watch["private_keys_enabled"] is False and watch["blank"] is True and watch["keypoolsize"] == 0, "watch report")

    # Endpoints.
    check(node.path_rpc("/wallet/w%202", "getwalletinfo")["walletname"] == "w 2", "escaped space")
    check(error_of(lambda: node.path_rpc("/", "getwalletinfo")) ==
          (-19, "Wallet file not specified (must request wallet RPC through /wallet/<filename> uri-path)."), "plain endpoint")
    not_loaded = (-18, "Requested wallet does not exist or is not loaded")
    for path in ("/wallet/nope", "/wallet/W1", "/wallet/"):
        check(error_of(lambda: node.path_rpc(path, "getwalletinfo")) == not_loaded, path)
    node.rpc("createwallet", "a/b")
    check(node.path_rpc("/wallet/a/b", "getwalletinfo")["walletname"] == "a/b", "raw slash")
    check(node.path_rpc("/wallet/a%2Fb", "getwalletinfo")["walletname"] == "a/b", "escaped slash")
    check(error_of(lambda: node.path_rpc("/wallet/a%2Fb%", "getwalletinfo")) == not_loaded, "a bad escape stays in the name")

    # Listing order after load, unload, load.
    node.rpc("unloadwallet", "w1")
    node.rpc("loadwallet", "w1")
    check(node.rpc("listwallets") == ["w 2", "enc", "watch", "a/b", "w1"], "load order %s" % node.rpc("listwallets"))
    check(error_of(lambda: node.wallet_rpc("w1", "unloadwallet", "w 2")) ==
          (-8, "RPC endpoint wallet and wallet_name parameter specify different wallets"), "differing endpoint")
    check(error_of(lambda: node.rpc("unloadwallet"))[0] == -3, "no name at all")

    # The start-up list follows load_on_startup: true adds, null keeps, false removes.
    node.rpc("createwallet", "s1", False, False, None, False, True, True)
    check(settings_wallets(node) == ["s1"], "s1 listed")
    node.rpc("unloadwallet", "s1")
    check(settings_wallets(node) == ["s1"], "null keeps s1")
    node.rpc("loadwallet", "s1", False)
    check(settings_wallets(node) == [], "false removes s1")
    node.rpc("unloadwallet", "s1", True)
    check(settings_wallets(node) == ["s1"], "true adds s1 on unload")
    node.rpc("loadwallet", "s1")

    # Backup outside the data directory, then the rows of the copy equal the source's.
    backup = os.path.join(backups, "w1.dat")
    check(node.wallet_rpc("w1", "backupwallet", backup) is None, "backup answers null")
    node.rpc("unloadwallet", "w1")
    check(sqlite_rows(backup) == sqlite_rows(os.path.join(wallets, "w1", "wallet.dat")), "backup rows equal the source's")
    check(node.rpc("restorewallet", "r1", backup) == {"name": "r1"}, "restore r1")
    check(node.wallet_rpc("r1", "getwalletinfo")["walletname"] == "r1", "r1 loaded")
    check(error_of(lambda: node.rpc("restorewallet", "r2", os.path.join(backups, "missing.dat"))) == (-8, "Backup file does not exist"),
          "missing backup")
    check(not os.path.exists(os.path.join(wallets, "r2")), "no directory for a missing backup")
    check(error_of(lambda: node.rpc("restorewallet", "r1", backup)) ==
          (-36, "Failed to create database path '%s'. Database already exists." % os.path.join(wallets, "r1")), "existing name")
    check(error_of(lambda: node.rpc("restorewallet", "", backup)) ==
          (-36, "Failed to create database path '%s'. Database already exists." % wallets), "empty name")
    junk = os.path.join(backups, "junk.dat")
    with open(junk, "wb") as f:
        f.write(b"not a wallet" * 100)
    junk_error = error_of(lambda: node.rpc("restorewallet", "r3", junk))
    check(junk_error is not None and junk_error[0] in (-4, -18) and junk_error[1].startswith("Wallet file verification failed."),
          "not a wallet: %r" % (junk_error,))
    check(not os.path.exists(os.path.join(wallets, "r3")), "the failed restore's directory is gone")

    # Names and paths: only what a row names changes; refused rows change nothing.
    tree = Tree(root, skip={"debug.log", "stderr.txt"})
    outside = os.path.join(root, "outside_abs")
    os.makedirs(os.path.join(wallets, "sub2"))
    with open(os.path.join(wallets, "sub2", "file.txt"), "w") as f:
        f.write("not a wallet")
    long_name = "x" * 300
    invalid = ("Wallet file verification failed. Invalid -wallet path '%s'. -wallet path should point to a directory where wallet.dat "
               "and database/log.?????????? files can be stored, a location where such a directory could be created, or (for backwards "
               "compatibility) the name of an existing data file in -walletdir (\"%s\")")
    enc_file = os.path.join(wallets, "enc", "wallet.dat")
    link = os.path.join(backups, "link.dat")
    os.symlink(enc_file, link)
    data_rel = os.path.relpath(node.chaindir, root) + os.sep
    check_rows(node, tree, [
        ("../x", lambda: node.rpc("createwallet", "../x"), None, [data_rel + "x" + os.sep]),
        ("absolute", lambda: node.rpc("createwallet", outside), None, ["outside_abs" + os.sep]),
        ("NUL argument", lambda: node.rpc("createwallet", "a\u0000/../y"), (-8, NUL_NAME), []),
        ("NUL load", lambda: node.rpc("loadwallet", "w1\u0000"), (-8, NUL_NAME), []),
        ("NUL endpoint", lambda: node.path_rpc("/wallet/a%00/../x", "getwalletinfo"), (-8, NUL_NAME), []),
        ("NUL restore name", lambda: node.rpc("restorewallet", "r\u0000", backup), (-8, NUL_NAME), []),
        ("300 bytes", lambda: node.rpc("createwallet", long_name), (-4, invalid % (long_name, wallets)), []),
        ("dot", lambda: node.rpc("createwallet", "."), None, [data_rel + os.path.join("wallets", "wallet.dat")]),
        ("non-wallet file", lambda: node.rpc("createwallet", "sub2/file.txt"), (-4, invalid % ("sub2/file.txt", wallets)), []),
        ("own file", lambda: node.wallet_rpc("enc", "backupwallet", enc_file), (-4, BACKUP_OVER_WALLET), []),
        ("another wallet's file", lambda: node.wallet_rpc("w 2", "backupwallet", enc_file), (-4, BACKUP_OVER_WALLET), []),
        ("link to one", lambda: node.wallet_rpc("w 2", "backupwallet", link), (-4, BACKUP_OVER_WALLET), []),
        ("missing parent", lambda: node.wallet_rpc("w 2", "backupwallet", os.path.join(root, "none", "b.dat")),
         (-4, BACKUP_FAILED + "Wallet [w 2] could not be copied to %s: unable to create the file: No such file or directory (2)" % os.path.join(root, "none", "b.dat")), []),
        ("NUL path", lambda: node.wallet_rpc("w 2", "backupwallet", os.path.join(backups, "b\u0000.dat")), (-8, NUL_PATH), []),
        ("NUL backup file", lambda: node.rpc("restorewallet", "r4", backup + "\u0000x"), (-8, NUL_PATH), []),
    ])
    listed = {entry["name"] for entry in node.rpc("listwalletdir")["wallets"]}
    check("../x" not in listed and outside not in listed and "x" not in listed, "joined paths outside are not listed: %s" % listed)
    check(node.wallet_rpc("../x", "getwalletinfo")["walletname"] == "../x", "../x loaded")
    check(sqlite_rows(enc_file), "enc intact")

    # A stop, then the listed wallets come back; a wallet created with load_on_startup and the
    # node killed at once comes back too.
    check(settings_wallets(node) == ["s1"], "start-up list before the stop")
    node.stop()
    node.start(["-deprecatedrpc=create_bdb"])
    node.wait_ready()
    check(node.rpc("listwallets") == ["s1"], "after restart %s" % node.rpc("listwallets"))
    node.rpc("createwallet", "k9", False, False, None, False, True, True)
    node.kill()
    node.start(["-deprecatedrpc=create_bdb"])
    node.wait_ready()
    check(node.rpc("listwallets") == ["s1", "k9"], "after kill -9 %s" % node.rpc("listwallets"))

    # Legacy: its report, a backup into a directory that Berkeley DB's verifier accepts, and the
    # listing of the wallets directory as a set.
    legacy = node.rpc("createwallet", "legacy", False, False, None, False, False)
    check(legacy["name"] == "legacy" and len(legacy["warnings"]) == 1, "legacy made %s" % legacy)
    report = node.wallet_rpc("legacy", "getwalletinfo")
    check(report["format"] == "bdb" and report["descriptors"] is False and "hdseedid" in report and "keypoololdest" in report,
          "legacy report %s" % report)
    keys = list(report)
    check(keys.index("keypoololdest") == keys.index("txcount") + 1 and keys.index("hdseedid") == keys.index("keypoolsize") + 1,
          "legacy key order %s" % keys)
    legacy_dir = os.path.join(backups, "legacy")
    os.makedirs(legacy_dir)
    check(node.wallet_rpc("legacy", "backupwallet", legacy_dir) is None, "legacy backup into a directory")
    copied = os.path.join(legacy_dir, "wallet.dat")
    verify = subprocess.run(["db5.3_verify", copied], capture_output=True, text=True)
    check(verify.returncode == 0, "db5.3_verify: %s" % verify.stderr)
    dump = subprocess.run(["db5.3_dump", copied], capture_output=True, text=True)
    check(dump.returncode == 0 and "type=btree" in dump.stdout, "db5.3_dump of the backup")
    shutil.copy(copied, os.path.join(wallets, "old.bak"))
    shutil.copy(copied, os.path.join(wallets, "plain.dat"))
    other = os.path.join(wallets, "otherchain")
    os.makedirs(other)
    shutil.copy(os.path.join(wallets, "w1", "wallet.dat"), os.path.join(other, "wallet.dat"))
    connection = sqlite3.connect(os.path.join(other, "wallet.dat"))
    connection.execute("PRAGMA application_id = 1234567")
    connection.commit()
    connection.close()
    listed = [entry["name"] for entry in node.rpc("listwalletdir")["wallets"]]
    expected = {"w1", "w 2", "enc", "watch", "a/b", "s1", "r1", "k9", "legacy", "", "plain.dat"}
    check(set(listed) == expected and len(listed) == len(expected), "listwalletdir %s" % sorted(listed))
    node.stop()
