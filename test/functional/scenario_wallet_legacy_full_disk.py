"""Legacy wallets used on a full disk and then closed: the wallets directory is a tmpfs of this
scenario's own mount namespace, filled to leave a set room free (none, 16 KiB, half the wallet
file, its size, its size and 64 KiB, twice and three times its size). At that room each wallet is
loaded (its key pool topped up) and asked for labelled addresses, then closed one way of the
table: unloadwallet, stop, SIGKILL, SIGKILL after a periodic flush on the full volume, or
unloadwallet once the space is back. With the space back every wallet loads, with every address
a call returned it, its label and its funds, and no case needs the wallet tool. An unload or a
shutdown that could not write a wallet's file says so naming the wallet and the cause; a call
refused for a write names the wallet."""
import os

from framework import RPCError, WalletOf, check, fill_file, on_tmpfs, wait_until

TMPFS_SIZE = "64m"
PAGE = 4096
KEYPOOL = 20
# Past the pool: the later ones top it up, which grows the file.
ADDRESSES_PER_USE = 40

# (name, the room left free as a function of the wallet file's size)
ROOMS = [
    ("3x", lambda size: 3 * size),
    ("2x", lambda size: 2 * size),
    ("size+64k", lambda size: size + 65536),
    ("size", lambda size: size),
    ("half", lambda size: size // 2),
    ("16k", lambda size: 16384),
    ("0", lambda size: 0),
]
CLOSES = ["unloadwallet", "stop", "SIGKILL", "SIGKILL after flush", "space back first"]


class Volume:
    """The wallets' tmpfs and its filler file, grown or cut to leave a given room free; never
    freeing more than asked on the way, so a background flush never sees more room."""

    def __init__(self, directory):
        self.directory = directory
        self.filler = os.path.join(directory, "filler")
        open(self.filler, "wb").close()

    def free(self):
        st = os.statvfs(self.directory)
        return st.f_bavail * st.f_frsize

    def leave(self, room):
        room = (room + PAGE - 1) // PAGE * PAGE
        fill_file(self.filler)
        size = os.path.getsize(self.filler)
        check(size >= room, "room for the filler to give back")
        os.truncate(self.filler, size - room)
        check(abs(self.free() - room) <= PAGE, "%d bytes free, asked %d" % (self.free(), room))

    def space_back(self):
        os.truncate(self.filler, 0)


class Cell:
    def __init__(self, room_name, close):
        self.room_name = room_name
        self.room = dict(ROOMS)[room_name]
        self.close = close
        self.name = "leg_%s_%s" % (room_name, close.replace(" ", "_"))
        self.addresses = {}  # address -> label, each one a call returned
        self.coinbase = None
        self.file_size = None
        self.notes = []
        self.outcome = None

    def file(self, walletdir):
        return os.path.join(walletdir, self.name, "wallet.dat")


def run(scenario):
    node = scenario.add_node(["-deprecatedrpc=create_bdb", "-debug=walletdb"])
    return on_tmpfs(node, os.path.join(scenario.root, "wallets"), TMPFS_SIZE, run_table)


def start(node, walletdir, keypool, flush):
    node.start(["-walletdir=" + walletdir, "-keypool=%d" % keypool, "-flushwallet=%d" % flush])
    node.wait_ready()


def new_address(cell, node, label):
    """A labelled address, recorded when the call returned one; a refusal must name the wallet."""
    try:
        address = WalletOf(node, cell.name).rpc("getnewaddress", label)
    except RPCError as e:
        check(e.code == -4 and ("[%s]" % cell.name in e.message or cell.name in e.message),
              "a refused getnewaddress names the wallet: %s %s" % (e.code, e.message))
        cell.notes.append("getnewaddress refused: " + e.message)
        return False
    cell.addresses[address] = label
    return True


def use(cell, node, volume, walletdir):
    """Loaded with room (its recovery fills its log file out), the volume is filled to the cell's
    room and the wallet asked for labelled addresses."""
    if cell.name not in node.rpc("listwallets"):
        node.rpc("loadwallet", cell.name)
    cell.file_size = os.path.getsize(cell.file(walletdir))
    volume.leave(cell.room(cell.file_size))
    for i in range(ADDRESSES_PER_USE):
        if not new_address(cell, node, "%s used %d" % (cell.name, i)):
            break


def verify(cell, node):
    """With the space back: the wallet loads without the wallet tool and holds every address a
    call returned, with its label, and its coinbase."""
    try:
        node.rpc("loadwallet", cell.name)
    except RPCError as e:
        cell.outcome = "LOST (corrupt)" if "corrupt" in e.message else "LOST (no environment)" if "environment" in e.message else "LOST (load)"
        cell.notes.append("load with the space back: " + e.message)
        return
    wallet = WalletOf(node, cell.name)
    missing = [a for a, label in cell.addresses.items()
               if not (wallet.rpc("getaddressinfo", a)["ismine"] and wallet.rpc("getaddressinfo", a)["labels"] == [label])]
    has_coinbase = wallet.rpc("gettransaction", cell.coinbase)["amount"] is not None
    cell.outcome = "kept %d" % len(cell.addresses) if not missing and has_coinbase else "LOST %d of %d addresses" % (len(missing), len(cell.addresses))
    answer = node.rpc("unloadwallet", cell.name)
    check(answer == {}, "an unload with room answers no warning: %s" % answer)


def close_by_unload(cell, node, volume):
    answer = node.rpc("unloadwallet", cell.name)
    for warning in answer.get("warnings", []):
        check(warning.startswith("Wallet [%s] could not write its records into its file (" % cell.name) and
              warning.endswith("): they are kept in its log, and the file is recovered from it at its next load."),
              "the unload's warning names the wallet, the cause and the recovery: %s" % warning)
        cell.notes.append("unloadwallet: " + warning)
    volume.space_back()


def run_table(node, walletdir):
    volume = Volume(walletdir)
    cells = [Cell(room, close) for close in CLOSES for room, _ in ROOMS]
    by_close = {close: [c for c in cells if c.close == close] for close in CLOSES}

    # Every wallet made with room, with a labelled and a funded address.
    start(node, walletdir, KEYPOOL, 0)
    for cell in cells:
        node.rpc("createwallet", cell.name, False, False, "", False, False)
        new_address(cell, node, cell.name + " made")
        funded = next(iter(cell.addresses))
        block = node.rpc("generatetoaddress", 1, funded)[0]
        cell.coinbase = node.rpc("getblock", block)["tx"][0]
        node.rpc("syncwithvalidationinterfacequeue")
        node.rpc("unloadwallet", cell.name)
    node.stop()

    # Without the periodic flush, so that each close is the first flush: the unloads, each
    # checked at once with the space back; then the plain kills, all at one kill.
    start(node, walletdir, KEYPOOL, 0)
    for close in ("unloadwallet", "space back first"):
        for cell in by_close[close]:
            use(cell, node, volume, walletdir)
            if close == "space back first":
                volume.space_back()
            close_by_unload(cell, node, volume)
            verify(cell, node)
    for cell in by_close["SIGKILL"]:
        node.rpc("loadwallet", cell.name)
    for cell in by_close["SIGKILL"]:
        use(cell, node, volume, walletdir)
    node.kill()
    volume.space_back()

    # The periodic flush (due once the wallet has been quiet for 2 seconds) tried on the full
    # volume before a kill: one wallet in each run, so that no other one's flush is taken for its own.
    previous = by_close["SIGKILL"]
    for cell in by_close["SIGKILL after flush"]:
        start(node, walletdir, KEYPOOL, 1)
        for done in previous:
            verify(done, node)
        previous = [cell]
        flushes = node.log().count("Flushed wallet.dat")
        use(cell, node, volume, walletdir)
        path = cell.file(walletdir)
        wait_until(lambda: node.log().count("Flushed wallet.dat") > flushes or "Cannot flush %s (" % path in node.log(),
                   "the periodic flush of " + cell.name)
        node.kill()
        volume.space_back()

    # Each stop at its own room, checked at the next start.
    start(node, walletdir, KEYPOOL, 0)
    for done in previous:
        verify(done, node)
    for cell in by_close["stop"]:
        use(cell, node, volume, walletdir)
        node.stop()
        volume.space_back()
        shutdown_errors = [line for line in node.log().splitlines() if "[error] Wallet [%s] could not write" % cell.name in line]
        cell.notes += ["stop: " + line for line in shutdown_errors[-1:]]
        start(node, walletdir, KEYPOOL, 0)
        verify(cell, node)
    node.stop()

    print("%-10s " % "room" + " ".join("%-22s" % c for c in CLOSES))
    for room, _ in ROOMS:
        row = [c for c in cells if c.room_name == room]
        print("%-10s " % room + " ".join("%-22s" % c.outcome for c in row))
    for cell in cells:
        for note in cell.notes:
            print("%s (file %s bytes): %s" % (cell.name, cell.file_size, note))
    lost = [c.name for c in cells if not c.outcome.startswith("kept")]
    check(not lost, "wallets that lost what a call returned or do not load: %s" % lost)
