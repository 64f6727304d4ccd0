"""vorlentkiv-qt in a real window: on a virtual X server of the scenario's own, with no window
manager, driven by keys (XTEST) and window-manager messages, seen through screenshots, and
checked over RPC against a vorlentd peer that mines. The wallet goes the way a person takes it
through the widgets: made in the Create Wallet dialog, paid by the peer to an address copied from
the receive page, paying through a payment link, encrypted from the menu, backed up from File,
and, after a restart, unlocked for a send typed on the send page; at last its display goes
under it, and the daemon finds the chain and the wallet as the GUI left them."""
import json
import os
import re
import select
import shutil
import subprocess
import sys
import time

from framework import Node, TestFailure, check, rpc_call, wait_until

TITLE = "(VKIV) Vorlent-Kiv Zuve[regtest]"
TITLE_W1 = "(VKIV) Vorlent-Kiv Zuve (VKIV) w1[regtest]"
BOX_TITLE = "Vorlent-Kiv Zuve"
FALLBACK = "-fallbackfee=0.0002"
PASSPHRASE = "seven quiet Lanterns 42"
STEP_SECONDS = 30
# The GUI's node announces to its inbound peer on a random timer of 5 s mean: a 30 s wait
# misses about one relay in 400 (e^-6), a 90 s one about one in 65 million.
RELAY_SECONDS = 90
LSAN_SUPPRESSIONS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sanitizer", "lsan-qt.supp")


class Display:
    """An Xvfb of its own (it picks a free display and tells it through a pipe), and the X
    tools run against it."""

    def __init__(self, root):
        self.root = root
        for tool in ("Xvfb", "xdotool", "import", "identify", "convert", "compare"):
            check(shutil.which(tool) is not None, tool + " is missing: contrib/install-deps.sh installs it")
        # A socket directory of the scenario's own (the harness's mount namespace keeps the
        # mount in): each scenario's server is alone in its network namespace and so takes
        # display :0, and the socket file another one makes or removes in the shared /tmp would
        # take this one's place for the clients that connect through the file (python-xlib).
        os.makedirs("/tmp/.X11-unix", exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=1777,size=1m", "tmpfs", "/tmp/.X11-unix"], check=True)
        read_end, write_end = os.pipe()
        # -noreset: an X server resets itself when its last client goes, closing and opening
        # its sockets again; a binary started just after the one before it ended (the early
        # exits, one after the other) then found no server ("could not connect to display").
        self.process = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", "-noreset", "-screen", "0", "1280x800x24"],
                                        pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=open(os.path.join(root, "xvfb.txt"), "wb"))
        os.close(write_end)
        number = b""
        deadline = time.monotonic() + STEP_SECONDS
        while not number.endswith(b"\n"):
            check(time.monotonic() < deadline, "Xvfb gave no display")
            chunk = os.read(read_end, 16)
            check(chunk, "Xvfb ended before it gave its display")
            number += chunk
        os.close(read_end)
        self.name = ":" + number.decode().strip()
        self.env = dict(os.environ, DISPLAY=self.name)
        try:
            import Xlib.display
            import Xlib.protocol
            import Xlib.X
        except ImportError:
            # Debian's python3-xlib is pure Python in the system's package directory, which an
            # interpreter of its own (a virtual environment) does not search.
            sys.path.append("/usr/lib/python3/dist-packages")
            import Xlib.display
            import Xlib.protocol
            import Xlib.X
        self.xlib = Xlib

    def run(self, *args, timeout=STEP_SECONDS):
        done = subprocess.run(list(args), env=self.env, capture_output=True, timeout=timeout)
        check(done.returncode == 0, "%s: %s" % (" ".join(args), done.stderr.decode(errors="replace")))
        return done.stdout.decode(errors="replace")

    def windows(self, name):
        """The visible windows whose title is exactly name."""
        try:
            out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^" + re.escape(name) + "$"], env=self.env,
                                 capture_output=True, timeout=STEP_SECONDS).stdout.decode()
        except subprocess.TimeoutExpired:
            return []
        return [w for w in out.split()]

    def wait_window(self, name, what=None):
        return wait_until(lambda: (self.windows(name) or [None])[0], what or "window " + name, timeout=60)

    def keys(self, window, *keys):
        self.run("xdotool", "windowfocus", "--sync", window)
        self.run("xdotool", "key", "--clearmodifiers", *keys)

    def type(self, window, text):
        self.run("xdotool", "windowfocus", "--sync", window)
        self.run("xdotool", "type", "--delay", "20", text)

    def geometry(self, window):
        out = self.run("xdotool", "getwindowgeometry", "--shell", window)
        return {k: int(v) for k, v in (line.split("=") for line in out.split()) if k != "SCREEN"}

    def screenshot(self, path):
        self.run("import", "-window", "root", path)
        colours = int(self.run("identify", "-format", "%k", path))
        check(colours > 50, "%s has %d colours" % (path, colours))
        # Every mapped window shows something: its region is not of one colour.
        d = self.xlib.display.Display(self.name)
        try:
            regions = []
            for w in d.screen().root.query_tree().children:
                if w.get_attributes().map_state != self.xlib.X.IsViewable:
                    continue
                g = w.get_geometry()
                if g.width >= 8 and g.height >= 8:
                    regions.append((w.id, g.width, g.height, g.x, g.y))
        finally:
            d.close()
        for wid, w, h, x, y in regions:
            region = self.run("convert", path, "-crop", "%dx%d+%d+%d" % (w, h, max(x, 0), max(y, 0)), "+repage", "-format", "%k", "info:")
            check(int(region) > 1, "window 0x%x is of one colour in %s" % (wid, path))

    def overlay_gone(self, window):
        """Whether the main window's sync overlay, which darkens the whole page below the
        toolbar, has slid away: a strip at the page's bottom left is light again."""
        g = self.geometry(window)
        shot = os.path.join(self.root, "overlay.png")
        self.run("import", "-window", "root", shot)
        box = "%dx%d+%d+%d" % (20, 20, g["X"] + 4, g["Y"] + g["HEIGHT"] - 70)
        return float(self.run("convert", shot, "-crop", box, "+repage", "-colorspace", "gray", "-format", "%[fx:mean]", "info:")) > 0.5

    def clipboard(self):
        """The text of the CLIPBOARD selection as its owner converts it to UTF8_STRING; None
        while the selection has no owner."""
        X = self.xlib.X
        d = self.xlib.display.Display(self.name)
        try:
            w = d.screen().root.create_window(0, 0, 1, 1, 0, X.CopyFromParent)
            into = d.intern_atom("VK_SCENARIO_CLIPBOARD")
            w.convert_selection(d.intern_atom("CLIPBOARD"), d.intern_atom("UTF8_STRING"), into, X.CurrentTime)
            d.flush()
            deadline = time.monotonic() + STEP_SECONDS
            while True:
                left = deadline - time.monotonic()
                check(left > 0, "no answer from the clipboard's owner")
                if not d.pending_events():
                    select.select([d.fileno()], [], [], left)
                    continue
                event = d.next_event()
                if event.type == X.SelectionNotify and event.requestor == w:
                    break
            if event.property == X.NONE:
                return None
            return w.get_full_property(into, 0).value.decode()
        finally:
            d.close()

    def delete_window(self, window):
        """WM_DELETE_WINDOW, as a window manager sends it for the close button."""
        X, display, protocol = self.xlib.X, self.xlib.display, self.xlib.protocol
        d = display.Display(self.name)
        w = d.create_resource_object("window", int(window))
        protocols, delete = d.intern_atom("WM_PROTOCOLS"), d.intern_atom("WM_DELETE_WINDOW")
        event = protocol.event.ClientMessage(window=w, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0]))
        w.send_event(event, event_mask=X.NoEventMask)
        # A round trip before the connection goes: closed right after the flush, the message
        # now and then never reached the GUI (the server can take the hang-up before it has
        # read the request).
        d.sync()
        d.close()

    def close(self):
        self.process.terminate()
        self.process.wait()


class GuiNode(Node):
    """A vorlentkiv-qt in the scenario's home on that display."""

    def __init__(self, binary, root, index, display, extra_args=()):
        super().__init__(binary, root, index, extra_args)
        self.home = os.path.join(root, "home%d" % index)
        for d in ("config", "tmp", "runtime"):
            os.makedirs(os.path.join(self.home, d), exist_ok=True)
        os.chmod(os.path.join(self.home, "runtime"), 0o700)
        env = {k: v for k, v in display.env.items() if k != "DBUS_SESSION_BUS_ADDRESS"}
        env.update(HOME=self.home, XDG_CONFIG_HOME=os.path.join(self.home, "config"), TMPDIR=os.path.join(self.home, "tmp"),
                   XDG_RUNTIME_DIR=os.path.join(self.home, "runtime"), QT_QPA_PLATFORM="xcb", LANG="C.UTF-8", QT_FONT_DPI="96",
                   LSAN_OPTIONS="suppressions=%s:print_suppressions=0" % os.path.abspath(LSAN_SUPPRESSIONS),
                   # The GUI draws nothing with OpenGL. Qt's GLX integration would load Mesa's GLX
                   # library and unload it at exit, and LeakSanitizer then finds an allocation of it
                   # ("Direct leak of 128 byte(s)" from realloc) in a module it can no longer name,
                   # which no suppression can match.
                   QT_XCB_GL_INTEGRATION="none")
        env.pop("LC_ALL", None)
        self.env = env

    def start(self, extra=()):
        check(self.process is None, "node %d already runs" % self.index)
        self.stderr = open(self.stderr_path, "ab")
        self.process = subprocess.Popen(self.args(["-server=1"] + list(extra)), stdout=subprocess.DEVNULL, stderr=self.stderr, env=self.env)

    def once(self, args, timeout=STEP_SECONDS):
        """A run that ends before the node starts: (status, standard error); its standard
        output in self.last_out."""
        done = subprocess.run([self.binary] + list(args), env=self.env, capture_output=True, timeout=timeout)
        self.last_out = done.stdout.decode(errors="replace")
        return done.returncode, done.stderr.decode(errors="replace")


def answer_box_and_wait(display, gui, args, keys=("Return",)):
    """Starts the binary, answers its one box with the keys, and returns (status, stderr)."""
    process = subprocess.Popen([gui.binary] + list(args), env=gui.env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        box = display.wait_window(BOX_TITLE, "the box of %s" % (args,))
        display.keys(box, *keys)
        _, err = process.communicate(timeout=STEP_SECONDS)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    return process.returncode, err.decode(errors="replace")


def error_lines(text):
    """Standard error without Qt's platform notes."""
    return [line for line in text.splitlines() if line.startswith("Error: ")]


def run(scenario):
    check(getattr(scenario, "gui", None), "the scenario needs --gui")
    display = Display(scenario.root)
    # VK_GUI_SCREENSHOTS names a directory that keeps the screenshots after a passing run too.
    shots = os.environ.get("VK_GUI_SCREENSHOTS") or os.path.join(scenario.root, "screenshots")
    os.makedirs(shots, exist_ok=True)
    failed = os.path.join(shots, "failed.png")
    if os.path.exists(failed):
        os.unlink(failed)
    try:
        run_on(scenario, display, shots)
    except Exception:
        # The screen as the failing step left it, beside the others (while there is one).
        if display.process.poll() is None:
            display.run("import", "-window", "root", failed)
        raise
    finally:
        display.close()


def run_on(scenario, display, shots):
    started = time.monotonic()

    def mark(what):
        print("%6.1f s  %s" % (time.monotonic() - started, what), flush=True)
    gui = GuiNode(scenario.gui, scenario.root, len(scenario.nodes), display, [FALLBACK])
    scenario.nodes.append(gui)
    base = ["-regtest", "-datadir=" + gui.datadir]
    uri_address = "vkrt1qha853z9wlua840y2kynspysgtq4v40kdh7gf06"

    # --- command lines that end before the node starts ---
    rows = [
        (base + ["-nosuchoption"], ["Error: Error parsing command line arguments: Invalid parameter -nosuchoption"]),
        (base + ["stray"], ["Error: Command line contains unexpected token 'stray', see vorlentkiv-qt -h for a list of options."]),
        (base + ["vorlent-kiv:" + uri_address, "-min"], ["Error: Options ('-min') cannot follow a VIP-21 payment URI"]),
    ]
    for args, lines in rows:
        status, err = answer_box_and_wait(display, gui, args)
        check(status == 1, "%s: status %s" % (args, status))
        check(error_lines(err) == lines, "%s: %s" % (args, err))
    # Help and version print and end: no chooser (even asked for with -choosedatadir: its
    # dialog would hold the run until the step's limit) and no configuration read (the default
    # one is not even readable).
    default_dir = os.path.join(gui.home, ".vorlentkiv")
    os.makedirs(default_dir)
    with open(os.path.join(default_dir, "vorlent.conf"), "w") as f:
        f.write("this is not an option line\n")
    for flag, usage in (("-version", False), ("-help", True)):
        status, err = gui.once(["-choosedatadir", flag])
        check(status == 0 and not error_lines(err), "%s: status %s (%s)" % (flag, status, err))
        out = gui.last_out.splitlines()
        check(out and out[0].startswith("Vorlent-Kiv Zuve version v"), "%s: %s" % (flag, gui.last_out[:200]))
        check(("Usage: vorlentkiv-qt [command-line options] [URI]" in out) == usage, "%s: %s" % (flag, gui.last_out[:300]))
    shutil.rmtree(default_dir)
    # An unreadable settings file, Abort (Escape) chosen: status 1 and that one box.
    os.makedirs(gui.chaindir)
    with open(gui.path("settings.json"), "w") as f:
        f.write("{not json")
    status, err = answer_box_and_wait(display, gui, base, keys=("Escape",))
    check(status == 1, "settings abort: status %s (%s)" % (status, err))
    check(error_lines(err) and error_lines(err)[0].startswith("Error: Settings file could not be read"), "settings abort: %s" % err)

    mark("early exits done")
    # --- the application over a live node, with a mining peer ---
    peer = scenario.add_node(["-connect=127.0.0.1:%d" % gui.p2p_port, FALLBACK])
    # The same file, Reset (the default button) chosen: the start goes on and writes it anew.
    gui.start()
    display.keys(display.wait_window(BOX_TITLE, "the settings box"), "Return")
    main = display.wait_window(TITLE, "the main window")
    gui.wait_ready()
    with open(gui.path("settings.json")) as f:
        check(isinstance(json.load(f), dict), "settings.json written anew")
    peer.start()
    peer.wait_ready()
    display.screenshot(os.path.join(shots, "01-start.png"))

    mark("window up")
    # The first wallet as a person makes it: File's first item, Create Wallet…, a name, Create.
    display.keys(main, "alt+f", "Return")
    dialog = display.wait_window("Create Wallet")
    display.type(dialog, "w1")
    display.screenshot(os.path.join(shots, "02-create-wallet.png"))
    display.keys(dialog, "Return")
    check(display.wait_window(TITLE_W1, "the title with w1") == main, "the main window shows w1")
    check(gui.rpc("listwallets") == ["w1"], "the dialog's wallet: %s" % gui.rpc("listwallets"))
    info = gui.wallet_rpc("w1", "getwalletinfo")
    check(info["private_keys_enabled"] and info["descriptors"] and "unlocked_until" not in info, "w1: %s" % info)

    mark("wallet created")
    # The peer mines its own coins; the node leaves its initial download with them and the
    # overlay that shows the sync (and holds the pages) goes.
    peer.rpc("createwallet", "p")
    mined_to = peer.wallet_rpc("p", "getnewaddress")
    peer.rpc("generatetoaddress", 101, mined_to)
    wait_until(lambda: gui.rpc("getblockcount") == 101, "the GUI's node to reach 101", timeout=60)
    wait_until(lambda: display.overlay_gone(main), "the sync overlay to go")
    # A receiving address from the receive page: a label, Create new receiving address, and
    # Copy Address in the request's dialog; the clipboard is what the person hands the peer.
    display.keys(main, "alt+3")
    display.keys(main, "alt+l")
    display.type(main, "from the peer")
    display.keys(main, "alt+c")
    request = display.wait_window("Request payment to from the peer")
    display.screenshot(os.path.join(shots, "03-request.png"))
    display.keys(request, "alt+a")
    address = wait_until(display.clipboard, "the copied address")
    display.keys(request, "Escape")
    wait_until(lambda: not display.windows("Request payment to from the peer"), "the request's dialog to close")
    mine = gui.wallet_rpc("w1", "getaddressinfo", address)
    check(mine["ismine"] and mine["labels"] == ["from the peer"], "the copied address %s: %s" % (address, mine))
    # The peer pays 20 to it; one more block confirms the payment.
    peer.wallet_rpc("p", "sendtoaddress", address, 20)
    peer.rpc("generatetoaddress", 1, mined_to)
    wait_until(lambda: gui.rpc("getblockcount") == 102, "the GUI's node to reach 102", timeout=60)
    wait_until(lambda: gui.wallet_rpc("w1", "getbalances")["mine"]["trusted"] == 20, "w1's balance of 20")
    check(gui.wallet_rpc("w1", "getreceivedbyaddress", address) == 20, "the payment reached the copied address")
    display.keys(main, "alt+1")
    overview = os.path.join(shots, "04-balance.png")
    display.screenshot(overview)

    mark("balance")
    # A second instance hands its URI to the first and ends before any window (an option
    # before the URI is fine).
    pay_to = peer.wallet_rpc("p", "getnewaddress")
    before = set(display.windows(TITLE_W1))
    status, err = gui.once(base + ["-min", "vorlent-kiv:%s?amount=1.5" % pay_to])
    check(status == 0, "the second instance: status %s (%s)" % (status, err))
    check(set(display.windows(TITLE_W1)) == before, "the second instance showed no window")
    # The first shows the send page filled in: the shot differs from the overview's.
    send_page = os.path.join(shots, "05-send-link.png")

    def page_changed():
        display.screenshot(send_page)
        g = display.geometry(main)
        crop = "%dx%d+%d+%d" % (g["WIDTH"], g["HEIGHT"], g["X"], g["Y"])
        diff = subprocess.run(["compare", "-metric", "AE", "-extract", crop, overview, send_page, "null:"], env=display.env,
                              capture_output=True, timeout=STEP_SECONDS)
        return int(float(diff.stderr.split()[0])) > 1000
    wait_until(page_changed, "the send page")

    mark("send page")
    display.keys(main, "alt+e")
    confirm_send(display, shots, "06-confirm.png")
    wait_until(lambda: received(peer, pay_to) == 1.5, "the peer to receive 1.5 through the link", RELAY_SECONDS)

    mark("paid through the link")
    # Settings > Encrypt Wallet…: the passphrase twice, then Continue in the warning (Back is its
    # default, the only other button), then the box that says it is done.
    display.keys(main, "alt+s", "e")
    dialog = display.wait_window("Encrypt wallet")
    display.type(dialog, PASSPHRASE)
    display.keys(dialog, "Tab")
    display.type(dialog, PASSPHRASE)
    display.screenshot(os.path.join(shots, "07-encrypt.png"))
    display.keys(dialog, "Return")
    sure = display.wait_window("Confirm wallet encryption")
    display.screenshot(os.path.join(shots, "08-encrypt-warning.png"))
    display.keys(sure, "Tab", "space")
    done = display.wait_window("Wallet encrypted", "the box after the encryption")
    display.screenshot(os.path.join(shots, "09-encrypted.png"))
    display.keys(done, "Return")
    wait_until(lambda: not display.windows("Encrypt wallet"), "the passphrase dialog to close")
    check(gui.wallet_rpc("w1", "getwalletinfo").get("unlocked_until") == 0, "w1 encrypted and locked")

    mark("encrypted")
    # File > Backup Wallet…: the file's path typed into the save dialog. The peer restores the
    # backup: an encrypted wallet that owns the address the peer paid.
    backup = os.path.join(scenario.root, "w1-backup.dat")
    display.keys(main, "alt+f", "b")
    save = display.wait_window("Backup Wallet")
    display.type(save, backup)
    display.screenshot(os.path.join(shots, "10-backup.png"))
    display.keys(save, "Return")
    # The copy is written after the dialog has closed, into the file as it stands: it is whole
    # once the GUI has closed it again.
    wait_until(lambda: os.path.exists(backup) and os.path.getsize(backup) > 0 and not holds_open(gui.process.pid, backup),
               "the backup to be written")
    peer.rpc("restorewallet", "restored", backup)
    check(peer.wallet_rpc("restored", "getaddressinfo", address)["ismine"], "the backup owns the copied address")
    check(peer.wallet_rpc("restored", "getwalletinfo").get("unlocked_until") == 0, "the backup is encrypted")
    peer.rpc("unloadwallet", "restored")

    mark("backed up")
    # The node window's console.
    display.keys(main, "ctrl+shift+c")
    console = display.wait_window("Node window - [regtest]")
    display.type(console, "setnetworkactive false")
    display.keys(console, "Return")
    wait_until(lambda: gui.rpc("getnetworkinfo")["networkactive"] is False, "the console's setnetworkactive")
    display.screenshot(os.path.join(shots, "11-node-window.png"))

    mark("console")
    # Closing the main window as a window manager would ends the process in order.
    display.delete_window(main)
    # Waited on here, while the screen still shows why it would not end.
    wait_until(lambda: gui.process.poll() is not None, "the GUI to end after WM_DELETE_WINDOW")
    code = gui.wait_exit()
    check(code == 0, "exit status after WM_DELETE_WINDOW: %s" % code)
    check("Shutdown: done" in gui.log(), "the log ends with the shutdown")

    mark("closed")
    # A restart shows w1 with its balance; the peer's -connect finds the node again.
    gui.start()
    main = display.wait_window(TITLE_W1, "w1 after the restart")
    gui.wait_ready()
    # 20 less the link's 1.5 and its fee; the change of a payment still in the pool is trusted.
    wait_until(lambda: 18.49 < gui.wallet_rpc("w1", "getbalances")["mine"]["trusted"] < 18.5, "w1's balance after the restart")
    display.screenshot(os.path.join(shots, "12-restart.png"))
    wait_until(lambda: gui.rpc("getconnectioncount") > 0, "the peer to connect again", timeout=60)
    wait_until(lambda: display.overlay_gone(main), "no sync overlay after the restart")

    mark("restarted")
    # A send typed on the send page: the encrypted wallet asks for the passphrase first and is
    # locked again after it.
    unlocked_to = peer.wallet_rpc("p", "getnewaddress")
    fill_send_page(display, main, unlocked_to, "3.5", os.path.join(shots, "13-send-typed.png"))
    display.keys(main, "alt+e")
    unlock = display.wait_window("Unlock wallet")
    display.type(unlock, PASSPHRASE)
    display.screenshot(os.path.join(shots, "14-unlock.png"))
    display.keys(unlock, "Return")
    confirm_send(display, shots, "15-confirm.png")
    wait_until(lambda: received(peer, unlocked_to) == 3.5, "the peer to receive 3.5 from the unlocked wallet", RELAY_SECONDS)
    check(gui.wallet_rpc("w1", "getwalletinfo").get("unlocked_until") == 0, "w1 locked again after the send")

    mark("paid after the unlock")
    # The display goes while the GUI runs with w1 loaded and a dialog open (its activity's
    # widgets go in the release of the wallets): Qt ends the process from its event loop, and
    # the node and the wallet are shut down first, as at a close.
    height = gui.rpc("getblockcount")
    balances = gui.wallet_rpc("w1", "getbalances")["mine"]
    display.keys(main, "alt+f", "Return")
    display.wait_window("Create Wallet")
    display.process.kill()
    display.process.wait()
    check(gui.wait_exit() == 1, "exit status once the display has gone")
    check("terminate called" not in gui.stderr_text(), "the end once the display has gone: %s" % gui.stderr_text()[-2000:])
    log = gui.log()
    gone = log.rfind("Process exit under the running GUI")
    check(gone >= 0 and "Shutdown: done" in log[gone:], "the node shut down once the display had gone: %s" % log[gone:][-2000:])
    # The daemon on the same directory, alone (the peer stopped, which would bring it the
    # blocks): the chain and w1 as the GUI left them, no rescan.
    peer.stop()
    daemon = daemon_finds(scenario, gui, height, balances, "after the display's end")
    check("Rescanning" not in daemon.log()[len(log):], "no rescan of w1 after the display's end")
    daemon.stop()


def daemon_finds(scenario, gui, height, balances, when):
    """vorlentd alone on the GUI's directory, left running: it finds the height and w1 loaded
    with the balances the GUI had."""
    daemon = Node(scenario.binary, scenario.root, gui.index, ["-connect=0", FALLBACK])
    scenario.nodes.append(daemon)
    daemon.start()
    daemon.wait_ready()
    check(daemon.rpc("getblockcount") == height, "the height " + when)
    wait_until(lambda: "w1" in daemon.rpc("listwallets"), "w1 loaded by the daemon")
    # The mempool file is read after the start, on a thread of its own: until it is, and until w1
    # has heard of what it brought, w1's unconfirmed transactions are in no mempool and count in
    # none of the balances the GUI had.
    wait_until(lambda: daemon.rpc("getmempoolinfo")["loaded"], "the daemon's mempool read from its file")
    daemon.rpc("syncwithvalidationinterfacequeue")
    check(daemon.wallet_rpc("w1", "getbalances")["mine"] == balances, "w1's balances " + when)
    return daemon


def holds_open(pid, path):
    """Whether the process has the file open."""
    fds = "/proc/%d/fd" % pid
    for fd in os.listdir(fds):
        try:
            if os.readlink(os.path.join(fds, fd)) == path:
                return True
        except OSError:
            pass
    return False


def received(peer, address):
    """What the peer's wallet has received to the address, the pool's transactions counted."""
    return peer.wallet_rpc("p", "getreceivedbyaddress", address, 0)


def window_shot(display, window, path):
    """A screenshot of the window's part of the screen."""
    g = display.geometry(window)
    display.run("import", "-window", "root", "-crop", "%dx%d+%d+%d" % (g["WIDTH"], g["HEIGHT"], g["X"], g["Y"]), "+repage", path)
    return path


def differs(display, first, second):
    """Whether two screenshots of one size differ in more than a few pixels."""
    diff = subprocess.run(["compare", "-metric", "AE", first, second, "null:"], env=display.env, capture_output=True, timeout=STEP_SECONDS)
    return int(float(diff.stderr.split()[0])) > 100


def changed_by_key(display, main, key):
    """Presses the key that changes what the main window shows (another page, a new row) and
    waits until the window shows it: its picture has changed and stays as it is between two
    looks."""
    before = window_shot(display, main, os.path.join(display.root, "page-before.png"))
    display.keys(main, key)
    looks = []

    def shown():
        # Two files in turn: the last look is kept beside the new one.
        looks.append(window_shot(display, main, os.path.join(display.root, "page-now-%d.png" % (len(looks) % 2))))
        return len(looks) > 1 and not differs(display, looks[-2], looks[-1]) and differs(display, before, looks[-1])
    wait_until(shown, "the window's change by %s" % key)


def fill_send_page(display, main, address, amount, shot):
    """The send page with one recipient typed: Pay To (Alt+T) and Amount (Alt+M); a field
    reached through its label's key has its text selected, so typing replaces it. The page is
    turned to from another one, and typed into once it shows."""
    changed_by_key(display, main, "alt+2")
    display.keys(main, "alt+t")
    display.type(main, address)
    display.keys(main, "alt+m", "ctrl+a")
    display.type(main, amount)
    display.screenshot(shot)


def confirm_send(display, shots, name):
    """Answers the send confirmation with Send. Its Send button has no mnemonic and Cancel is
    its default (Return would answer Cancel): once the countdown has let the button draw its
    text dark, Shift+Tab takes the focus to it and Space presses it."""
    confirm = display.wait_window("Confirm send coins")
    display.screenshot(os.path.join(shots, name))

    def send_enabled():
        g = display.geometry(confirm)
        shot = os.path.join(display.root, "countdown.png")
        display.run("import", "-window", "root", shot)
        box = "%dx%d+%d+%d" % (70, 16, g["X"] + g["WIDTH"] - 172, g["Y"] + g["HEIGHT"] - 29)
        light = float(display.run("convert", shot, "-crop", box, "+repage", "-colorspace", "gray", "-threshold", "35%", "-format", "%[fx:mean]", "info:"))
        return light < 0.97
    wait_until(send_enabled, "the confirmation's countdown")
    display.keys(confirm, "shift+Tab", "space")
    wait_until(lambda: not display.windows("Confirm send coins"), "the confirmation to close")
