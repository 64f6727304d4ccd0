"""vorlentkiv-qt over a damaged settings store that cannot be written: its folder is a tmpfs of
the scenario's own mount namespace, read-only in one start and full in the next. Each start
reads the store without the damaged value, logs why the file is left as it is, answers RPC and
stops cleanly; the file stays as it was and no private copy outlives the process. A GUI killed
(SIGKILL) leaves its private folder; a later start removes it, and leaves a folder a running
GUI holds, one that others may read, a link in a folder's name and one whose lock a process
holds. Offscreen: the box that tells the person is not waited for."""
import fcntl
import os
import subprocess

from framework import Node, check, fill_file, on_tmpfs

DAMAGED = (b"[General]\nfCoinControlFeatures=true\n"
           b"DisplayVorlentUnit=@Variant(\\0\\0\\0\\[Generax7f\\0\\0\\0\\fVorlentUnit\\0\\x9)\n"
           b"strThirdPartyTxUrls=https://explorer.invalid/tx/%s\n")
LSAN_SUPPRESSIONS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sanitizer", "lsan-qt.supp")


class OffscreenGui(Node):
    def __init__(self, binary, root, home, index=0):
        super().__init__(binary, root, index, ["-connect=0", "-server=1"])
        self.home = home
        self.env = {k: v for k, v in os.environ.items() if k not in ("DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "LC_ALL")}
        self.env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"), TMPDIR=os.path.join(home, "tmp"),
                        XDG_RUNTIME_DIR=os.path.join(home, "runtime"), QT_QPA_PLATFORM="offscreen", LANG="C.UTF-8",
                        LSAN_OPTIONS="suppressions=%s:print_suppressions=0" % os.path.abspath(LSAN_SUPPRESSIONS))

    def start(self, extra=()):
        check(self.process is None, "the GUI already runs")
        self.stderr = open(self.stderr_path, "ab")
        self.process = subprocess.Popen(self.args(extra), stdout=subprocess.DEVNULL, stderr=self.stderr, env=self.env)


def run(scenario):
    check(getattr(scenario, "gui", None), "the scenario needs --gui")
    home = os.path.join(scenario.root, "home")
    for d in ("config", "tmp", "runtime"):
        os.makedirs(os.path.join(home, d))
    os.chmod(os.path.join(home, "runtime"), 0o700)
    gui = OffscreenGui(scenario.gui, scenario.root, home)
    scenario.nodes.append(gui)
    return on_tmpfs(gui, os.path.join(home, "config", "VorlentKiv"), "256k", run_on)


def run_on(gui, folder):
    store = os.path.join(folder, "Vorlent-Kiv-Qt-regtest.conf")
    with open(store, "wb") as f:
        f.write(DAMAGED)
    filler = os.path.join(folder, "filler")
    for how in ("read-only", "full"):
        if how == "read-only":
            subprocess.run(["mount", "-o", "remount,ro", folder], check=True)
        else:
            subprocess.run(["mount", "-o", "remount,rw", folder], check=True)
            fill_file(filler)
        gui.start()
        gui.wait_ready()
        log = gui.log()
        warning = "[warning] GUI settings file %s: the value of \"DisplayVorlentUnit\" is a value the GUI does not write or that does not decode, and the file could not be mended: " % store
        check(warning in log, "%s: the warning in debug.log" % how)
        check("GUI settings file %s: this process reads it without those values" % store in log, "%s: the copy is logged" % how)
        gui.stop()
        with open(store, "rb") as f:
            check(f.read() == DAMAGED, "%s: the file as it was" % how)
        check(not [n for n in os.listdir(os.path.join(gui.home, "tmp")) if n.startswith("vorlentkiv-settings-")], "%s: no private copy left" % how)
        check(sorted(os.listdir(folder)) == sorted(["Vorlent-Kiv-Qt-regtest.conf"] + (["filler"] if how == "full" else [])),
              "%s: nothing else in the folder: %s" % (how, os.listdir(folder)))
    os.unlink(filler)
    subprocess.run(["mount", "-o", "remount,ro", folder], check=True)
    killed_leaves_its_folder_to_a_later_start(gui)


def private_folders(tmp):
    return sorted(n for n in os.listdir(tmp) if n.startswith("vorlentkiv-settings-"))


def killed_leaves_its_folder_to_a_later_start(gui):
    tmp = os.path.join(gui.home, "tmp")
    # Left by every start: a link in a folder's name (to a folder whose hold file nothing
    # locks), a folder others may read, and one whose hold file a running process locks.
    target = os.path.join(gui.home, "target")
    os.makedirs(target, mode=0o700)
    for name in (".held", "keep"):
        open(os.path.join(target, name), "w").close()
    os.symlink(target, os.path.join(tmp, "vorlentkiv-settings-LINK01"))
    shared = os.path.join(tmp, "vorlentkiv-settings-OPEN01")
    os.makedirs(shared)
    os.chmod(shared, 0o755)
    open(os.path.join(shared, ".held"), "w").close()
    held = os.path.join(tmp, "vorlentkiv-settings-HELD01")
    os.makedirs(held)
    os.chmod(held, 0o700)
    holder = open(os.path.join(held, ".held"), "w")
    fcntl.flock(holder, fcntl.LOCK_EX)
    decoys = private_folders(tmp)

    def started(node):
        before = private_folders(tmp)
        node.start()
        node.wait_ready()
        new = [n for n in private_folders(tmp) if n not in before]
        check(len(new) == 1, "one private folder per start: %s" % new)
        return new[0]

    other = OffscreenGui(gui.binary, os.path.dirname(gui.datadir), gui.home, index=1)
    try:
        killed = started(gui)
        gui.kill()
        check(killed in private_folders(tmp), "the killed GUI's folder is left")
        running = started(other)
        check(killed not in private_folders(tmp), "a later start removed the killed GUI's folder")
        again = started(gui)
        check(running in private_folders(tmp), "a start removed the folder of a running GUI")
        other.stop()
        gui.stop()
        check(private_folders(tmp) == decoys, "only the decoys are left: %s" % private_folders(tmp))
        check(sorted(os.listdir(target)) == [".held", "keep"], "the link's target as it was: %s" % os.listdir(target))
        check(os.path.islink(os.path.join(tmp, "vorlentkiv-settings-LINK01")), "the link as it was")
        check(again not in private_folders(tmp), "a stopped GUI removed its folder")
    finally:
        other.kill()
        holder.close()
