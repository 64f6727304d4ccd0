"""Every command argument that names a file, against every kind of file: a regular file, a folder, a
link to each, a dangling link, a FIFO, a character device, an endless source, an unreadable file and
a name of 5,000 bytes, each made in this scenario's own folder. Each cell answers by itself: the job
done, or a clear error naming the path; nothing is written outside the named place, no special file
is replaced, the node's memory stays bounded. Then a stop sent during a long read ends the node.
Last, every start option that names a file or a folder against the same kinds (and a text past
the bound, a FIFO whose writer never ends or never writes, a block file too long to read before a
stop, a written file replaced while the node runs): the node started with the option and stopped.
Run as root (as CI runs it) every cell can be made; one that cannot is a failure, not a skip.

The character device is made with mknod inside a user namespace (its 0:0 opens with ENXIO, and a
rename over it succeeds, so a write that replaces it shows); the endless source is a read-only bind
of the zero device onto a file of ours, in the mount namespace run.py made, and is named only to
the commands that read. No node of the system's own /dev is written, replaced or opened for
writing. The start options' devices open and take every write (made with mknod as root in a
tmpfs of this scenario's own), so that a write into one, a rename over one or its removal shows."""
import base64
import hashlib
import http.client
import json
import os
import signal
import stat
import subprocess
import time

from framework import WAIT_SECONDS, Background, RPCError, TestFailure, WalletOf, check, on_tmpfs, wait_until
from framework import wallet_path as framework_wallet_path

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
    for a regular file, its content's digest (above 1 MiB: its inode, size and time of change)."""
    seen = {}
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = os.path.join(root, name)
            st = os.lstat(path)
            entry = [stat.S_IFMT(st.st_mode), st.st_rdev]
            if stat.S_ISLNK(st.st_mode):
                entry.append(os.readlink(path))
            elif stat.S_ISREG(st.st_mode) and st.st_size > (1 << 20):
                # A long (sparse) file of this scenario's own: a write would change these.
                entry += [st.st_ino, st.st_size, st.st_mtime_ns]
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


def make_targets(folder, content):
    """The folder, with the targets its links point to: a regular file holding content, a folder
    and a FIFO; and the name a device target takes. (file, folder, FIFO, device)"""
    os.makedirs(folder)
    targets = tuple(os.path.join(folder, "target_" + name) for name in ("file", "folder", "fifo", "device"))
    with open(targets[0], "wb") as f:
        f.write(content)
    os.makedirs(targets[1])
    os.mkfifo(targets[2])
    return targets


def make_kinds(folder, argument, content, notes):
    """The kinds of file for one argument, in a folder of its own: a cell's paths by kind, absent
    where the kind cannot be made here (with the reason in notes). `content` fills the regular
    files. For the dump's temporary name the argument is a free final name whose ".incomplete"
    is of the kind."""
    role, _ = ARGUMENTS[argument]
    file_target, folder_target, fifo_target, device_target = make_targets(folder, content)
    missing = os.path.join(folder, "missing")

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


def raw_call(node, path, method, params):
    """One JSON-RPC request as the node answers it: ("answer", HTTP status, body), or ("closed",
    the error) when the connection was refused or closed before an answer."""
    with open(os.path.join(node.chaindir, ".cookie")) as f:
        auth = base64.b64encode(f.read().strip().encode()).decode()
    connection = http.client.HTTPConnection("127.0.0.1", node.rpc_port, timeout=WAIT_SECONDS)
    try:
        connection.request("POST", path, json.dumps({"jsonrpc": "1.0", "id": 1, "method": method, "params": params}),
                           {"Authorization": "Basic " + auth, "Content-Type": "application/json"})
        reply = connection.getresponse()
        return ("answer", reply.status, reply.read().decode(errors="replace"))
    except (OSError, http.client.HTTPException) as e:
        return ("closed", str(e))
    finally:
        connection.close()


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
    # Run as root (as CI runs it) every kind can be made: a device or a bind that could not be
    # is a failure, never a skip. (The other notes are cells no argument has: a file root cannot
    # read, the zero device for an argument that is written to.)
    made_wrong = [n for n in notes if os.geteuid() == 0 and ("mknod" in n.split(": ", 1)[1][:30] or "no read-only bind" in n)]
    check(not made_wrong, "cells that could not be made: %s" % made_wrong)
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
    # The import and the stop race; what decides is what the node said to the import: a JSON-RPC
    # answer (refused by the line's length, or cut short by the stop), the stopping server's 503,
    # or its connection closed or refused by the stop before any answer. Never a success.
    job = Background(lambda: raw_call(node, framework_wallet_path("legacy"), "importwallet", [long_line]))
    node.rpc("stop")
    code = node.wait_exit()
    said = job.result()
    if said[0] == "answer" and said[1] == 200:
        failures.append("the long line was imported: %s" % said[2][:300])
    elif said[0] == "answer" and said[1] == 503:
        pass
    elif said[0] == "answer":
        try:
            error = json.loads(said[2])["error"]
        except (ValueError, KeyError, TypeError):
            error = None
        if not error or not ((error["code"] == -8 and error["message"].startswith(want)) or
                             (error["code"] == -1 and error["message"].startswith(
                                 "Shutting down: the wallet dump file %s was read up to line 1" % long_line))):
            failures.append("the long line answered %s %s" % (said[1], said[2][:300]))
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

    # The start options, in a tmpfs of their own (device nodes and binds of the zero device).
    start_root = os.path.join(root, "start")
    os.makedirs(start_root)
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4g", "tmpfs", start_root], capture_output=True, text=True)
    check(mounted.returncode == 0, "no tmpfs for the start options: " + mounted.stderr.strip())
    try:
        failures = run_start_options(node, start_root)
    finally:
        subprocess.run(["umount", "-l", start_root])
    check(not failures, "\n".join(failures))


# The start options that name a file or a folder, each against the kinds of file: the node is
# started with the option and stopped (SIGTERM). A cell's want: ("start", text) where the node
# starts, stops with status 0 and shows text (None: nothing more); ("refuse", text) where it ends
# by itself, unstarted, with a non-zero status and the text.
START_KINDS = ["file", "folder", "link_to_file", "link_to_folder", "dangling_link", "fifo", "fifo_with_writer",
               "link_to_fifo", "device", "link_to_device", "endless", "long_name"]
# What each option needs: a file it reads, one it writes or replaces (and removes at the stop:
# -pid, the cookie), or a folder.
START_OPTIONS = {
    "-conf": "a file it reads: a regular file or a FIFO with a writer, links followed, at most 32 MiB",
    "-includeconf": "a file it reads: a regular file or a FIFO with a writer, links followed, at most 32 MiB",
    "-settings": "a file it reads and replaces: a regular file or nothing, no link, at most 32 MiB",
    "-pid": "a file it writes and removes at the stop: a regular file or nothing, no link",
    "-rpccookiefile": "a file it replaces and removes at the stop: a regular file or nothing, no link",
    "-debuglogfile": "a file it appends to: a regular file or nothing, no link",
    "-loadblock": "a file it reads: a regular file, links followed (a refusal is a warning, the start goes on)",
    "-asmap": "a file it reads: a regular file, links followed",
    "-datadir": "a folder, links followed",
    "-blocksdir": "a folder, links followed",
    "-walletdir": "a folder, links followed",
}
KIND_WORDS = {"folder": "a folder", "link_to_folder": "a folder", "fifo": "a FIFO", "fifo_with_writer": "a FIFO",
              "link_to_fifo": "a FIFO", "device": "a character device", "link_to_device": "a character device",
              "endless": "a character device", "file": "a regular file", "link_to_file": "a regular file"}
LINKS = ("link_to_file", "link_to_folder", "dangling_link", "link_to_fifo", "link_to_device")
# The content of a regular file each reading option is given.
START_CONTENT = {"-conf": b"# a configuration\n", "-includeconf": b"# an included configuration\n", "-settings": b"{}\n",
                 "-pid": b"stale\n", "-rpccookiefile": b"stale\n", "-debuglogfile": b"an earlier log\n",
                 "-loadblock": b"no blocks here", "-asmap": b"\x00"}
TOO_LONG = "File name too long"
# Kinds beyond the shared ones, for the options they concern: a text past the bound (a sparse
# regular file one byte longer, and a FIFO whose writer never ends), a FIFO whose writer holds it
# open and writes nothing (only a signal ends that wait), a block file far too long to read
# before a stop, and a file the node wrote that is replaced while it runs.
EXTRA_KINDS = {
    "-conf": ["too_long", "fifo_without_end", "silent_writer"],
    "-includeconf": ["too_long", "fifo_without_end", "silent_writer"],
    "-settings": ["too_long"],
    "-loadblock": ["huge_file"],
    "-pid": ["replaced_while_running"],
    "-rpccookiefile": ["replaced_while_running"],
}
MAX_START_FILE_BYTES = 32 << 20
HUGE_FILE_BYTES = 1 << 40
PIPE_KINDS = ("fifo_with_writer", "fifo_without_end", "silent_writer")


def start_expected(option, kind, named, real=None):
    """The cell's want; named is the path the option is given, real the path it resolves to."""
    words = KIND_WORDS.get(kind)
    if kind == "too_long":
        head = {"-conf": "-conf: ", "-settings": "-settings: ",
                "-includeconf": "Failed to include configuration file %s: -includeconf: " % named}[option]
        return ("refuse", head + "%s is longer than %d bytes, the most read of it" % (named, MAX_START_FILE_BYTES))
    if kind == "fifo_without_end":
        head = "-conf: " if option == "-conf" else "Failed to include configuration file %s: -includeconf: " % named
        return ("refuse", head + "%s is longer than %d bytes, the most read of it" % (named, MAX_START_FILE_BYTES))
    if kind == "silent_writer":
        return ("signal", None)
    if kind == "huge_file":
        return ("start", "Importing blocks file %s..." % named)
    if kind == "replaced_while_running":
        return ("start", {"-pid": "Left the PID file (%s) in place: it is no longer the file this process made" % named,
                          "-rpccookiefile": "Left the cookie file %s in place: it is no longer the file this process made" % named}[option])
    not_regular = "%s is %s, not a regular file" % (named, words)
    if option in ("-datadir", "-blocksdir", "-walletdir"):
        if kind in ("folder", "link_to_folder"):
            return ("start", None)
        if option == "-walletdir":
            if kind in ("dangling_link", "long_name"):
                return ("refuse", 'Specified -walletdir "%s" does not exist' % named)
            return ("refuse", 'Specified -walletdir "%s" is not a directory (%s is %s, not a folder)' % (named, real or named, words))
        if kind == "dangling_link":
            return ("refuse", 'Specified %s directory "%s" does not exist.' % ("data" if option == "-datadir" else "blocks", named))
        if kind == "long_name":
            return ("refuse", "%s: %s cannot be looked at: %s" % (option, named, TOO_LONG))
        return ("refuse", "%s: %s is %s, not a folder" % (option, named, words))
    if option in ("-conf", "-includeconf"):
        if kind in ("file", "link_to_file", "fifo_with_writer"):
            return ("start", None)
        if option == "-conf" and kind in ("dangling_link", "long_name"):
            return ("refuse", 'specified config file "%s" could not be opened.' % named)
        head = "-conf: " if option == "-conf" else "Failed to include configuration file %s: -includeconf: " % named
        if option == "-includeconf" and kind in ("dangling_link", "long_name"):
            return ("refuse", "Failed to include configuration file %s" % named)
        if kind in ("fifo", "link_to_fifo"):
            return ("refuse", head + "%s is a FIFO with no writer" % named)
        return ("refuse", head + not_regular)
    if option == "-loadblock":
        if kind in ("file", "link_to_file"):
            return ("start", "Loaded 0 blocks from external file")
        if kind in ("dangling_link", "long_name"):
            return ("start", "Warning: Could not open blocks file %s" % named)
        return ("start", "Warning: -loadblock: %s; not imported" % not_regular)
    if option == "-asmap":
        if kind in ("file", "link_to_file"):
            return ("refuse", 'Could not parse asmap file "%s"' % named)
        if kind == "dangling_link":
            return ("refuse", 'Could not find asmap file "%s"' % named)
        if kind == "long_name":
            return ("refuse", "-asmap: %s cannot be opened: %s" % (named, TOO_LONG))
        return ("refuse", "-asmap: " + not_regular)
    # The files the node writes: a regular file or nothing, never through a link.
    if kind == "file":
        return ("start", None)
    if kind in LINKS:
        not_regular = "%s is a link, not a regular file" % named
    if option == "-settings":
        if kind == "long_name":
            return ("refuse", "-settings: %s cannot be opened: %s" % (named, TOO_LONG))
        return ("refuse", "-settings: " + not_regular)
    if option == "-pid":
        if kind == "long_name":
            return ("refuse", "Unable to create the PID file '%s': %s" % (named, TOO_LONG))
        return ("refuse", "Unable to create the PID file '%s': -pid: %s" % (named, not_regular))
    if option == "-rpccookiefile":
        if kind == "long_name":
            return ("refuse", "Unable to open cookie authentication file %s.tmp for writing" % named)
        return ("refuse", "-rpccookiefile: " + not_regular)
    if kind == "long_name":
        return ("refuse", "Could not open debug log file %s" % named)
    return ("refuse", "Could not open debug log file %s: -debuglogfile: %s" % (named, not_regular))


class Holder:
    """The other end of a FIFO, held by this scenario: a descriptor open to read and write (so the
    FIFO has both a reader and a writer), and, for a reading option, the bytes put in it."""

    def __init__(self, path, content):
        self.fd = os.open(path, os.O_RDWR | os.O_NONBLOCK)
        if content:
            os.write(self.fd, content)
        self.content = content

    def left(self):
        """What is in the FIFO now (read out)."""
        data = b""
        while True:
            try:
                chunk = os.read(self.fd, 65536)
            except BlockingIOError:
                return data
            if not chunk:
                return data
            data += chunk

    def close(self):
        os.close(self.fd)


def make_start_kinds(folder, option, notes):
    """The kinds for one start option in a folder of its own: {kind: named path}. Every kind can
    be made here (the scenario runs as root in a mount namespace of its own); one that cannot is
    a failure noted in notes."""
    content = START_CONTENT.get(option, b"")
    file_target, folder_target, fifo_target, device_target = make_targets(folder, content)

    def device(p):
        # A device that opens and takes every write (the null device's numbers), made in this
        # scenario's own tmpfs: a write into it, a rename over it or its removal shows.
        made = subprocess.run(["mknod", p, "c", "1", "3"], capture_output=True, text=True)
        return None if made.returncode == 0 else "mknod of a character device: " + made.stderr.strip()

    def endless(p):
        open(p, "wb").close()
        bound = subprocess.run(["mount", "--bind", "-o", "ro", "/dev/zero", p], capture_output=True, text=True)
        return None if bound.returncode == 0 else "no read-only bind of the zero device: " + bound.stderr.strip()

    def regular(p):
        with open(p, "wb") as f:
            f.write(content)

    def sparse(p, size):
        with open(p, "wb") as f:
            f.truncate(size)

    makers = {
        "file": regular, "folder": os.makedirs,
        "link_to_file": lambda p: os.symlink(file_target, p),
        "link_to_folder": lambda p: os.symlink(folder_target, p),
        "dangling_link": lambda p: os.symlink(os.path.join(folder, "missing"), p),
        "fifo": os.mkfifo, "fifo_with_writer": os.mkfifo,
        "link_to_fifo": lambda p: os.symlink(fifo_target, p),
        "device": device,
        "link_to_device": lambda p: device(device_target) or os.symlink(device_target, p),
        "endless": endless,
        "long_name": lambda p: None,
        "too_long": lambda p: sparse(p, MAX_START_FILE_BYTES + 1),
        "huge_file": lambda p: sparse(p, HUGE_FILE_BYTES),
        "replaced_while_running": lambda p: None,
        "fifo_without_end": lambda p: None,
        "silent_writer": lambda p: None,
    }
    cells = {}
    for kind in START_KINDS + EXTRA_KINDS.get(option, []):
        named = os.path.join(folder, "n" * 5000 if kind == "long_name" else kind)
        reason = makers[kind](named)
        if reason:
            notes.append("%s x %s cannot be made: %s" % (option, kind, reason))
            continue
        cells[kind] = named
    return cells


class StartCell:
    """One start of the node with one start option, its console (stdout and stderr) in a file."""

    def __init__(self, binary, root, index):
        self.binary = binary
        self.root = root
        self.datadir = os.path.join(root, "startnode")
        os.makedirs(self.datadir, exist_ok=True)
        self.console = os.path.join(root, "console_%d.txt" % index)
        self.process = None

    def text(self):
        with open(self.console, "rb") as f:
            return f.read().decode(errors="replace")

    def run(self, option, named, held, wait=True):
        """Starts the node with the option; (started, exit status, text): started when it
        finished its start-up, else the status it ended with. Without wait, returns at once."""
        datadir = named if option == "-datadir" else self.datadir
        if option == "-blocksdir":
            # A chain state of its own: the shared one's blocks are in its own folder.
            self.blocks_runs = getattr(self, "blocks_runs", 0) + 1
            datadir = os.path.join(self.root, "blocksdir_node_%d" % self.blocks_runs)
            os.makedirs(datadir)
        args = [self.binary, "-regtest", "-datadir=" + datadir, "-printtoconsole=1", "-listen=0", "-listenonion=0",
                "-dnsseed=0", "-fixedseeds=0", "-discover=0", "-upnp=0", "-natpmp=0", "-rpcbind=127.0.0.1",
                "-rpcallowip=127.0.0.1", "-rpcport=%d" % (BASE_START_RPC_PORT), "-server=1"]
        pass_fds = ()
        if option == "-includeconf":
            conf = os.path.join(self.root, "including.conf")
            with open(conf, "w") as f:
                f.write("includeconf=%s\n" % named)
            args.append("-conf=" + conf)
        elif option != "-datadir":
            args.append("%s=%s" % (option, named))
        if held is not None and held.pipe is not None:
            pass_fds = (held.pipe,)
        with open(self.console, "wb") as out:
            self.process = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT, pass_fds=pass_fds)
        if held is not None and held.pipe is not None:
            os.close(held.pipe)
            held.pipe = None
        process = self.process
        if not wait:
            return False, None, None
        try:
            wait_until(lambda: process.poll() is not None or "init message: Done loading" in self.text(), "the start with %s" % option)
        except TestFailure:
            process.kill()
            process.wait()
            return False, None, self.text() + "\n(no start and no end within the bound)"
        if process.poll() is not None:
            return False, process.returncode, self.text()
        return True, None, None

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            code = self.process.wait(timeout=WAIT_SECONDS)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            code = None
        return code, self.text()


BASE_START_RPC_PORT = 19480


class Writer:
    """A reading option's FIFO with a writer: for the configuration files, a pipe named by
    /dev/fd (as a shell's process substitution makes it): its writer has put the file's text in
    and left, or writes without end (a process of its own), or holds it open and writes nothing
    (this scenario); for any other option, a FIFO of the folder held open at both ends here."""

    def __init__(self, option, named, kind):
        self.pipe = None
        self.holder = None
        self.process = None
        self.write_end = None
        self.named = named
        if option in ("-conf", "-includeconf"):
            read_end, write_end = os.pipe()
            if kind == "fifo_with_writer":
                os.write(write_end, START_CONTENT[option])
                os.close(write_end)
            elif kind == "fifo_without_end":
                self.process = subprocess.Popen(["yes", "# without end"], stdout=write_end, stderr=subprocess.DEVNULL)
                os.close(write_end)
            else:
                self.write_end = write_end
            self.pipe = read_end
            self.named = "/dev/fd/%d" % read_end
        else:
            self.holder = Holder(named, START_CONTENT.get(option, b"") if option in ("-settings", "-loadblock", "-asmap") else b"")

    def close(self):
        if self.pipe is not None:
            os.close(self.pipe)
        if self.holder is not None:
            self.holder.close()
        if self.write_end is not None:
            os.close(self.write_end)
        if self.process is not None:
            self.process.kill()
            self.process.wait()


def run_start_cell(cell, option, kind, named, kinds_root):
    """One cell: its faults (empty when it passed) and what it got."""
    faults = []
    writer = Writer(option, named, kind) if kind in PIPE_KINDS else None
    if writer is not None:
        named = writer.named
    want = start_expected(option, kind, named, os.path.realpath(named) if kind in LINKS else None)
    before = snapshot(kinds_root)
    started, code, text = cell.run(option, named, writer, wait=want[0] != "signal")
    if want[0] == "signal":
        # Held in the read of a FIFO that never ends: a SIGTERM still ends the process.
        code, text = cell.stop()
        got = "ended by SIGTERM, status %s" % code
        if code is None:
            faults.append("SIGTERM did not end the start-up")
        started = None
    elif started:
        if option == "-pid" and kind == "file":
            with open(named) as f:
                if f.read() != "%d\n" % cell.process.pid:
                    faults.append("the PID file does not hold the process id")
        if option == "-rpccookiefile" and kind == "file":
            with open(named) as f:
                if not f.read().startswith("__cookie__:"):
                    faults.append("the cookie file does not hold a cookie")
        if kind == "replaced_while_running":
            # Another file takes the name while the node runs: the stop leaves it.
            with open(named + ".other", "w") as f:
                f.write("another program's\n")
            os.rename(named + ".other", named)
            before[named] = snapshot(os.path.dirname(named))[named]
        if want[1] and kind != "replaced_while_running":
            # The line the start-up shows (an import's runs beside the start); the stop's own
            # line is looked for after it.
            try:
                wait_until(lambda: want[1] in cell.text(), "the line %r" % want[1][:80])
            except TestFailure:
                pass
        stopped_at = time.monotonic()
        code, text = cell.stop()
        got = "start, stop status %s after %.2f s" % (code, time.monotonic() - stopped_at)
        if want[0] != "start":
            faults.append("started, not refused with %r" % want[1][:200])
        elif code != 0:
            faults.append("stop status %s" % code)
        elif want[1] and want[1] not in text:
            faults.append("no line %r" % want[1][:200])
        elif kind == "huge_file" and "Interrupt requested. Exit ImportBlocks" not in text:
            faults.append("the import of the huge file was not ended by the stop")
    else:
        got = "refused, status %s" % code
        if want[0] != "refuse":
            faults.append("did not start: %s" % text[-600:])
        elif code in (0, None) or want[1] not in text:
            faults.append("ended with %s, not refused with %r: %s" % (code, want[1][:200], text[-600:]))
    if writer is not None:
        if writer.holder is not None and writer.holder.left() != writer.holder.content:
            faults.append("the FIFO's content changed")
        writer.close()
    after = snapshot(kinds_root)
    # What the job may change: the file it writes or replaces (gone again after the stop where it
    # is removed), a folder it runs in.
    allowed = set()
    if want[0] == "start" and kind != "replaced_while_running":
        if option in ("-settings", "-debuglogfile", "-pid", "-rpccookiefile"):
            allowed = {named}
        elif option in ("-datadir", "-blocksdir", "-walletdir"):
            allowed = {named, os.path.join(os.path.dirname(named), "target_folder")}
    for path in sorted(set(before) | set(after)):
        if path in allowed or any(path.startswith(place + "/") for place in allowed):
            continue
        if before.get(path) != after.get(path):
            faults.append("%s changed: %s -> %s" % (path, before.get(path), after.get(path)))
    if want[0] == "start" and option in ("-pid", "-rpccookiefile") and kind == "file" and os.path.lexists(named):
        faults.append("%s is left after the stop" % named)
    return faults, got


def run_start_options(node, root):
    """Every start option against every kind; the table of what each cell got."""
    kinds_root = os.path.join(root, "startkinds")
    notes = []
    cells = {option: make_start_kinds(os.path.join(kinds_root, option.lstrip("-")), option, notes) for option in START_OPTIONS}
    failures = list(notes)
    rows = []
    cell = StartCell(node.binary, root, 0)
    for option in START_OPTIONS:
        for kind in START_KINDS + EXTRA_KINDS.get(option, []):
            if kind not in cells[option]:
                continue
            faults, got = run_start_cell(cell, option, kind, cells[option][kind], kinds_root)
            want = start_expected(option, kind, "P", "T")
            rows.append("| %s | %s | %s%s | %s |" % (option, kind, {"start": "starts", "refuse": "refused", "signal": "held until a signal"}[want[0]],
                                                   (": " + want[1]) if want[1] else "", got))
            for fault in faults:
                failures.append("%s x %s: %s" % (option, kind, fault))
                print(failures[-1], flush=True)
    print("| option | kind | what it gets (P: the path named, T: a link's target) | this run |\n|---|---|---|---|\n" + "\n".join(rows))
    for option, needs in START_OPTIONS.items():
        print("%s needs %s" % (option, needs))
    return failures
