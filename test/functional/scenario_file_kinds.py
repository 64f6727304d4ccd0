"""Every command argument that names a file, against every kind of file: a regular file, a folder, a
link to each, a dangling link, a FIFO, a character device, an endless source, an unreadable file and
a name of 5,000 bytes, each made in this scenario's own folder. Each cell answers by itself: the job
done, or a clear error naming the path; nothing is written outside the named place, no special file
is replaced, the node's memory stays bounded. Last, a stop sent during a long read ends the node.

The character device is made with mknod inside a user namespace (its 0:0 opens with ENXIO, and a
rename over it succeeds, so a write that replaces it shows); the endless source is a read-only bind
of the zero device onto a file of ours, in the mount namespace run.py made, and is named only to
the commands that read. No node of the system's own /dev is written, replaced or opened for
writing."""
import hashlib
import os
import stat
import subprocess

from framework import Background, RPCError, TestFailure, WalletOf, check, on_tmpfs, wait_until

# A line longer than any a wallet dump holds (three bytes for each of a longest stored text's,
# and some room for the rest of the line).
MAX_DUMP_LINE = 3 * 0x02000000 + 65536
# The node's resident memory may grow this much above what it held before the cells.
MEMORY_ROOM = 1 << 30

KINDS = ["file", "folder", "link_to_file", "link_to_folder", "dangling_link", "fifo", "link_to_fifo", "device",
         "link_to_device", "endless", "unreadable", "long_name",
         # For a wallet's folder: a folder whose data file is of another kind.
         "folder_holding_folder", "folder_holding_fifo", "folder_holding_device"]
HOLDING = ("folder_holding_folder", "folder_holding_fifo", "folder_holding_device")

# The arguments: the command, what it does with the file, the wallet it runs on.
READ, WRITE, NEW, FOLDER = "read", "write", "new", "folder"
ARGUMENTS = {
    "backupwallet_descriptor": (WRITE, "desc"),
    "backupwallet_legacy": (WRITE, "legacy"),
    "dumpwallet": (NEW, "legacy"),
    "dumptxoutset": (NEW, None),
    "dumptxoutset_temporary": (WRITE, None),
    "importwallet": (READ, "legacy"),
    "restorewallet": (READ, None),
    "loadtxoutset": (READ, None),
    "importmempool": (READ, None),
    "loadwallet": (FOLDER, None),
    "createwallet": (FOLDER, None),
}


def ok(written=None):
    """The job done; `written` is the path (within the kinds' folder) that holds its file."""
    return ("ok", written)


def refused(code, text):
    return ("refused", code, text)


def expected(argument, kind, cell):
    """What the cell must answer: ok(path the job wrote, if any) or refused(code, text)."""
    role, wallet = ARGUMENTS[argument]
    named = cell["named"]
    if kind == "unreadable" and role != READ:
        # A mode keeps no one from replacing a file or from seeing that it is there.
        kind = "file"
    if role == FOLDER:
        if kind in HOLDING:
            inner = {"folder_holding_folder": "a folder", "folder_holding_fifo": "a FIFO", "folder_holding_device": "a character device"}[kind]
            return refused(-18 if argument == "loadwallet" else -4, "%s/wallet.dat is %s, not a regular file" % (named, inner))
        if kind in ("folder", "link_to_folder"):
            if argument == "createwallet":
                return ok(named if kind == "folder" else cell["folder_target"])
            return refused(-18, "Failed to load database path '%s'. Data is not in recognized format." % named)
        return refused(-4, "Invalid -wallet path '%s'" % named)
    kind_text = {"folder": "a folder", "link_to_folder": "a folder", "fifo": "a FIFO", "link_to_fifo": "a FIFO",
                 "device": "a character device", "link_to_device": "a character device", "endless": "a character device"}
    if kind == "long_name":
        if argument == "restorewallet":
            return refused(-8, "the backup file %s cannot be read: File name too long" % named)
        if role == READ:
            return refused(-8, "%s cannot be opened: File name too long" % named)
        if role == WRITE:
            return refused(-4, "Wallet [%s] could not be copied to %s: unable to create the file: File name too long" % (wallet, named))
        return refused(-8, "%s cannot be looked at: File name too long" % named)
    if kind == "unreadable":
        return refused(-8, "%s cannot be opened: Permission denied" % named)
    if role == NEW:
        return refused(-8, "%s already exists" % named)
    if argument == "dumptxoutset_temporary":
        temporary = named + ".incomplete"
        if kind == "file":
            return ok(named)
        if kind in kind_text:
            return refused(-8, "%s is %s, not a regular file" % (temporary, kind_text[kind]))
        # Never written through a link at the temporary name.
        return refused(-8, "Couldn't open file %s for writing." % temporary)
    if role == WRITE:
        lands = {"file": named, "link_to_file": cell["file_target"], "dangling_link": cell["missing"]}
        if wallet == "legacy":
            lands.update({"folder": os.path.join(named, "wallet.dat"), "link_to_folder": os.path.join(cell["folder_target"], "wallet.dat")})
        if kind in lands:
            return ok(lands[kind])
        return refused(-8, "%s is %s, not a regular file" % (named, kind_text[kind]))
    # The commands that read.
    if kind in kind_text:
        return refused(-8, "%s is %s, not a regular file" % (named, kind_text[kind]))
    if kind == "dangling_link":
        return {"importwallet": refused(-8, "Cannot open wallet dump file"),
                "restorewallet": refused(-8, "Backup file does not exist"),
                "loadtxoutset": refused(-8, "Couldn't open file %s for reading." % named),
                "importmempool": refused(-1, "Unable to import mempool file, see debug.log for details.")}[argument]
    # A regular file, directly or through a link, is read; one that is no snapshot is refused by
    # its content.
    if argument == "loadtxoutset":
        return refused(-22, "Unable to parse metadata")
    return ok()


def snapshot(folder):
    """Every name under folder (links not followed) with its kind, device number, link target and,
    for a regular file, its content's digest."""
    seen = {}
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = os.path.join(root, name)
            st = os.lstat(path)
            entry = [stat.S_IFMT(st.st_mode), st.st_rdev]
            if stat.S_ISLNK(st.st_mode):
                entry.append(os.readlink(path))
            elif stat.S_ISREG(st.st_mode) and st.st_mode & 0o444:
                with open(path, "rb") as f:
                    entry.append(hashlib.sha256(f.read()).hexdigest())
            seen[path] = tuple(entry)
    return seen


def resident(node):
    with open("/proc/%d/status" % node.process.pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def make_kinds(folder, argument, content, notes):
    """The kinds of file for one argument, in a folder of its own: a cell's paths by kind, absent
    where the kind cannot be made here (with the reason in notes). `content` fills the regular
    files. For the dump's temporary name the argument is a free final name whose ".incomplete"
    is of the kind."""
    role, _ = ARGUMENTS[argument]
    os.makedirs(folder)
    file_target = os.path.join(folder, "target_file")
    folder_target = os.path.join(folder, "target_folder")
    missing = os.path.join(folder, "missing")
    fifo_target = os.path.join(folder, "target_fifo")
    device_target = os.path.join(folder, "target_device")
    with open(file_target, "wb") as f:
        f.write(content)
    os.makedirs(folder_target)
    os.mkfifo(fifo_target)

    def regular(p):
        with open(p, "wb") as f:
            f.write(content)

    def device(p):
        made = subprocess.run(["unshare", "-Ur", "mknod", p, "c", "0", "0"], capture_output=True, text=True)
        return None if made.returncode == 0 else "mknod in a user namespace is refused: " + made.stderr.strip()
    device_refused = device(device_target)

    def link_to_device(p):
        if device_refused:
            return device_refused
        os.symlink(device_target, p)

    def endless(p):
        if role != READ:
            return "an argument written to gets the mknod device, never a bind of the zero device"
        open(p, "wb").close()
        bound = subprocess.run(["mount", "--bind", "-o", "ro", "/dev/zero", p], capture_output=True, text=True)
        return None if bound.returncode == 0 else "no read-only bind of the zero device: " + bound.stderr.strip()

    def unreadable(p):
        if os.geteuid() == 0:
            return "the node runs as root, which reads a file of mode 000"
        regular(p)
        os.chmod(p, 0)

    makers = {
        "file": regular,
        "folder": os.makedirs,
        "link_to_file": lambda p: os.symlink(file_target, p),
        "link_to_folder": lambda p: os.symlink(folder_target, p),
        "dangling_link": lambda p: os.symlink(missing, p),
        "fifo": os.mkfifo,
        "link_to_fifo": lambda p: os.symlink(fifo_target, p),
        "device": device,
        "link_to_device": link_to_device,
        "endless": endless,
        "unreadable": unreadable,
        "long_name": lambda p: None,
        "folder_holding_folder": lambda p: os.makedirs(os.path.join(p, "wallet.dat")),
        "folder_holding_fifo": lambda p: os.makedirs(p) or os.mkfifo(os.path.join(p, "wallet.dat")),
        "folder_holding_device": lambda p: device_refused or os.makedirs(p) or device(os.path.join(p, "wallet.dat")),
    }
    cells = {}
    for kind in KINDS:
        named = os.path.join(folder, "n" * 5000 if kind == "long_name" else kind)
        if argument == "dumptxoutset_temporary" and kind in ("endless", "unreadable", "long_name"):
            continue
        if (kind in HOLDING) != (role == FOLDER) and kind not in ("file", "folder", "link_to_folder", "dangling_link", "fifo", "device", "long_name"):
            continue
        if kind in HOLDING and role != FOLDER:
            continue
        if role == FOLDER and kind in ("endless", "link_to_file", "link_to_fifo", "link_to_device"):
            continue
        reason = makers[kind](named + ".incomplete" if argument == "dumptxoutset_temporary" else named) if kind != "long_name" else None
        if reason:
            notes.append("%s x %s skipped: %s" % (argument, kind, reason))
            continue
        cells[kind] = {"named": named, "file_target": file_target, "folder_target": folder_target, "missing": missing}
    return cells


def prepare(node, root):
    """The wallets, a chain out of the initial download, and the files each reading command takes:
    a dump, a backup, a mempool file."""
    node.rpc("createwallet", "desc")
    node.rpc("createwallet", "legacy", False, False, None, False, False)
    desc = WalletOf(node, "desc")
    node.rpc("generatetoaddress", 1, desc.rpc("getnewaddress"))
    made = os.path.join(root, "made")
    os.makedirs(made)
    WalletOf(node, "legacy").rpc("dumpwallet", os.path.join(made, "dump"))
    desc.rpc("backupwallet", os.path.join(made, "backup"))
    saved = node.rpc("savemempool")["filename"]
    contents = {}
    for name, path in (("importwallet", "dump"), ("restorewallet", "backup")):
        with open(os.path.join(made, path), "rb") as f:
            contents[name] = f.read()
    with open(saved, "rb") as f:
        contents["importmempool"] = f.read()
    contents["loadtxoutset"] = b"no snapshot"
    return contents


NO_ANSWER = object()


def call(node, argument, path, kind):
    """The cell's command; NO_ANSWER when the connection ended without one (the client's wait)."""
    try:
        return command(node, argument, path, kind)
    except OSError:
        return NO_ANSWER


def command(node, argument, path, kind):
    role, wallet = ARGUMENTS.get(argument, (None, None))
    if argument.startswith("backupwallet"):
        return WalletOf(node, wallet).rpc("backupwallet", path)
    if argument in ("dumpwallet", "importwallet"):
        return WalletOf(node, wallet).rpc(argument, path)
    if argument.startswith("dumptxoutset"):
        return node.rpc("dumptxoutset", path)
    if argument == "restorewallet":
        return node.rpc("restorewallet", "restored_" + kind, path)
    if path is None:
        return node.rpc(argument)
    return node.rpc(argument, path)


def run_cell(node, argument, kind, cell, root, wallets, baseline, want=None):
    """One cell: what went wrong in it (empty when it passed), and whether its call was held (did
    not answer by itself)."""
    faults = []
    named = cell["named"]
    want = want or expected(argument, kind, cell)
    before = snapshot(root)
    wallets_before = sorted(os.listdir(wallets))
    job = Background(lambda: call(node, argument, named, kind))
    peak = [0]

    def answered():
        peak[0] = max(peak[0], resident(node))
        return job.done() or peak[0] > baseline + MEMORY_ROOM
    try:
        wait_until(answered, "the call")
    except TestFailure:
        pass
    if not job.done() or job.answer is NO_ANSWER:
        faults.append("the call did not answer" + (" (memory grew to %d MiB)" % (peak[0] >> 20) if peak[0] > baseline + MEMORY_ROOM else ""))
        return faults, True
    try:
        answer = ("ok", job.result())
    except RPCError as e:
        answer = ("refused", e.code, e.message)
    if want[0] == "ok":
        if answer[0] != "ok":
            faults.append("refused: %s %s" % (answer[1], answer[2][:300]))
    elif answer[0] != "refused" or answer[1] != want[1] or want[2] not in answer[2]:
        faults.append("answered %s, not %s %s" % (str(answer)[:300], want[1], want[2][:200]))
    # Nothing changed under the kinds' folders but the file the job wrote (and the dump's final
    # name where its temporary file was renamed).
    after = snapshot(root)
    allowed = {want[1]} if want[0] == "ok" and want[1] else set()
    if argument == "dumptxoutset_temporary" and want[0] == "ok":
        allowed |= {named, named + ".incomplete"}
    for path in sorted(set(before) | set(after)):
        # A wallet made in a folder: what it holds.
        if path in allowed or any(path.startswith(place + "/") for place in allowed if ARGUMENTS[argument][0] == FOLDER):
            continue
        if before.get(path) != after.get(path):
            faults.append("%s changed: %s -> %s" % (path, before.get(path), after.get(path)))
    if want[0] == "ok" and want[1] and ARGUMENTS[argument][0] in (WRITE, FOLDER):
        written = os.path.join(want[1], "wallet.dat") if ARGUMENTS[argument][0] == FOLDER else want[1]
        st = os.lstat(written) if os.path.lexists(written) else None
        if st is None or not stat.S_ISREG(st.st_mode) or st.st_size == 0:
            faults.append("no file written at %s" % written)
    # A refused restore leaves nothing in the wallets folder.
    if argument == "restorewallet" and want[0] != "ok" and sorted(os.listdir(wallets)) != wallets_before:
        faults.append("the wallets folder changed: %s" % (set(os.listdir(wallets)) ^ set(wallets_before)))
    if peak[0] > baseline + MEMORY_ROOM:
        faults.append("memory grew to %d MiB" % (peak[0] >> 20))
    return faults, False


def start(node, walletdir):
    node.start(["-walletdir=" + walletdir])
    node.wait_ready()
    for name in ("desc", "legacy"):
        if name not in node.rpc("listwallets"):
            node.rpc("loadwallet", name)
    # A new tip ends the initial download again, which the mempool's import waits for.
    node.rpc("generatetoaddress", 1, WalletOf(node, "desc").rpc("getnewaddress"))


def end_held(node, walletdir):
    """After a call that did not answer: whether a stop ends the node; the node is started again."""
    try:
        node.rpc("stop")
        code = node.wait_exit()
        verdict = "a stop then ended the node (exit %d)" % code
    except (TestFailure, OSError, RPCError) as e:
        node.kill()
        verdict = "a stop then did not end the node: %s" % e
    start(node, walletdir)
    return verdict


def run(scenario):
    node = scenario.add_node(["-deprecatedrpc=create_bdb", "-keypool=4", "-fallbackfee=0.0002", "-rpcthreads=16"])
    # The wallets on a small volume of their own: a copy that never ends fills it, not the disk.
    return on_tmpfs(node, os.path.join(scenario.root, "wallets"), "96m", run_cells)


def run_cells(node, walletdir):
    root = os.path.dirname(walletdir)
    node.start(["-walletdir=" + walletdir])
    node.wait_ready()
    contents = prepare(node, root)
    kinds_root = os.path.join(root, "kinds")
    notes = []
    cells = {argument: make_kinds(os.path.join(kinds_root, argument), argument, contents.get(argument, b""), notes)
             for argument in ARGUMENTS}
    for note in notes:
        print(note)
    baseline = resident(node)
    failures = []
    for argument in ARGUMENTS:
        for kind in KINDS:
            if kind not in cells[argument]:
                continue
            faults, held = run_cell(node, argument, kind, cells[argument][kind], kinds_root, walletdir, baseline)
            if held:
                faults.append(end_held(node, walletdir))
                baseline = resident(node)
            for fault in faults:
                failures.append("%s x %s: %s" % (argument, kind, fault))
                print(failures[-1], flush=True)
    # The wallets folder's listing opens no data file of another kind.
    for name, make in (("listed_fifo", os.mkfifo), ("listed_device", lambda p: subprocess.run(["unshare", "-Ur", "mknod", p, "c", "0", "0"]))):
        os.makedirs(os.path.join(walletdir, name))
        make(os.path.join(walletdir, name, "wallet.dat"))
    listing = Background(lambda: call(node, "listwalletdir", None, None))
    try:
        wait_until(listing.done, "listwalletdir")
    except TestFailure:
        pass
    if not listing.done() or listing.answer is NO_ANSWER:
        failures.append("listwalletdir did not answer: " + end_held(node, walletdir))
    else:
        listed = [w["name"] for w in listing.answer["wallets"]]
        if sorted(listed) != ["desc", "legacy"] + sorted(n for n in listed if n.startswith("restored_")):
            failures.append("listwalletdir lists %s" % listed)
    check(not failures, "\n".join(failures))

    # A stop sent during a long read (a dump of one line longer than any record, sparse): the
    # call answers, refused by the line's length or interrupted, and the node ends in order.
    long_line = os.path.join(kinds_root, "long_line")
    with open(long_line, "wb") as f:
        f.truncate(MAX_DUMP_LINE + 1)
    want = "Line 1 of the wallet dump file %s is longer than any line of a dump" % long_line
    job = Background(lambda: WalletOf(node, "legacy").rpc("importwallet", long_line))
    node.rpc("stop")
    code = node.wait_exit()
    try:
        job.result()
        failures.append("the long line was imported")
    except RPCError as e:
        if not ((e.code == -8 and e.message.startswith(want)) or
                (e.code == -1 and e.message.startswith("Shutting down: the wallet dump file %s was read up to line 1" % long_line))):
            failures.append("the long line answered %s %s" % (e.code, e.message[:300]))
    if code != 0:
        failures.append("exit status %d after the stop" % code)
    check(not failures, "\n".join(failures))

    # Alone, without a stop: the long line is refused with its number, the memory bounded.
    start(node, walletdir)
    baseline = resident(node)
    faults, held = run_cell(node, "importwallet", "long_line", {"named": long_line}, kinds_root, walletdir, baseline,
                            want=refused(-8, want))
    check(not faults and not held, "the long line: %s" % faults)
    node.stop()
