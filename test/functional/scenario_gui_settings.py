"""vorlentkiv-qt over a damaged settings store that cannot be written: its folder is a tmpfs of
the scenario's own mount namespace, read-only in one start and full in the next. Each start
reads the store without the damaged value, logs why the file is left as it is, answers RPC and
stops cleanly; the file stays as it was and no private copy outlives the process. Offscreen:
the box that tells the person is not waited for."""
import os
import subprocess

from framework import Node, check, fill_file, on_tmpfs

DAMAGED = (b"[General]\nfCoinControlFeatures=true\n"
           b"DisplayVorlentUnit=@Variant(\\0\\0\\0\\[Generax7f\\0\\0\\0\\fVorlentUnit\\0\\x9)\n"
           b"strThirdPartyTxUrls=https://explorer.invalid/tx/%s\n")
LSAN_SUPPRESSIONS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sanitizer", "lsan-qt.supp")


class OffscreenGui(Node):
    def __init__(self, binary, root, home):
        super().__init__(binary, root, 0, ["-connect=0", "-server=1"])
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
