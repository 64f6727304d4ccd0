"""vorlentkiv-qt at twice the scale on a 1280x800 screen (640x400 logical), under a window
manager (openbox), over a wallet named as markup whose wallets directory is a small tmpfs: the
send confirmation opens whole inside the screen, with one recipient and with five, and so
does the fee bump's, asked for from a payment's row by keyboard; the receiving address book
made as small as the window manager lets it still shows its text and a row, and on the full
disk a new receiving address the wallet cannot store is refused by a box titled by its
action. Each is a screenshot to be looked at."""
import os
import shutil
import subprocess

from framework import check, fill_file, on_tmpfs, wait_until
from scenario_gui import FALLBACK, Display, GuiNode, changed_by_key, fill_send_page

NAME = "<b>x</b>&amp;"
TITLE = "(VKIV) Vorlent-Kiv Zuve (VKIV) %s[regtest]" % NAME
SCREEN = (1280, 800)
TMPFS_SIZE = "8m"


def wm_running(display):
    """Whether a window manager has announced itself on the root window."""
    d = display.xlib.display.Display(display.name)
    try:
        check_atom = d.intern_atom("_NET_SUPPORTING_WM_CHECK")
        return d.screen().root.get_full_property(check_atom, display.xlib.X.AnyPropertyType) is not None
    finally:
        d.close()


def root_geometry(display, window):
    """The window's client area in the root window's coordinates, as the X server has it:
    xdotool's position of a window a window manager has framed counts the frame's offset
    twice."""
    d = display.xlib.display.Display(display.name)
    try:
        w = d.create_resource_object("window", int(window))
        size = w.get_geometry()
        at = w.translate_coords(d.screen().root, 0, 0)
        return {"WINDOW": int(window), "X": -at.x, "Y": -at.y, "WIDTH": size.width, "HEIGHT": size.height}
    finally:
        d.close()


def inside_screen(display, window, what):
    g = root_geometry(display, window)
    check(g["X"] >= 0 and g["Y"] >= 0 and g["X"] + g["WIDTH"] <= SCREEN[0] and g["Y"] + g["HEIGHT"] <= SCREEN[1],
          "%s lies outside the screen: %s" % (what, g))
    return g


def settled_geometry(display, window):
    """The window's geometry once two reads in a row agree (a resize is answered by the
    application in its own time)."""
    seen = [None]

    def same():
        now = display.geometry(window)
        agreed = now == seen[0]
        seen[0] = now
        return agreed
    wait_until(same, "the window's size to settle")
    return seen[0]


def look_at_confirmation(display, main, shot, what):
    """Asks for the send page's confirmation (Alt+E), checks that it lies inside the screen
    once settled, keeps its screenshot and closes it with Escape."""
    display.keys(main, "alt+e")
    confirm = display.wait_window("Confirm send coins")
    settled_geometry(display, confirm)
    display.screenshot(shot)
    g = inside_screen(display, confirm, what)
    print("%s: %dx%d at 2x" % (what, g["WIDTH"], g["HEIGHT"]), flush=True)
    display.keys(confirm, "Escape")
    wait_until(lambda: not display.windows("Confirm send coins"), "the confirmation to close")


def run(scenario):
    check(getattr(scenario, "gui", None), "the scenario needs --gui")
    check(shutil.which("openbox") is not None, "openbox is missing: contrib/install-deps.sh installs it")
    display = Display(scenario.root)
    shots = os.environ.get("VK_GUI_SCREENSHOTS") or os.path.join(scenario.root, "screenshots")
    os.makedirs(shots, exist_ok=True)
    home = os.path.join(scenario.root, "openbox-home")
    os.makedirs(home)
    wm = subprocess.Popen(["openbox"], env=dict(display.env, HOME=home), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_until(lambda: wm_running(display), "openbox to run")
        gui = GuiNode(scenario.gui, scenario.root, 0, display, [FALLBACK, "-connect=0"])
        gui.env["QT_SCALE_FACTOR"] = "2"
        # The PSVT controls on, as a person leaves them in Options: the confirmations hold
        # Create Unsigned and their longest review sentence.
        settings = os.path.join(gui.home, "config", "VorlentKiv")
        os.makedirs(settings)
        with open(os.path.join(settings, "Vorlent-Kiv-Qt-regtest.conf"), "w") as f:
            f.write("[General]\nenable_psvt_controls=true\n")
        scenario.nodes.append(gui)
        return on_tmpfs(gui, os.path.join(scenario.root, "wallets"), TMPFS_SIZE, lambda node, walletdir: run_on(display, node, walletdir, shots))
    finally:
        wm.terminate()
        wm.wait()
        display.close()


def run_on(display, gui, walletdir, shots):
    gui.start(["-walletdir=" + walletdir])
    gui.wait_ready()
    gui.rpc("createwallet", NAME)
    main = display.wait_window(TITLE, "the title with the wallet's name")
    gui.rpc("generatetoaddress", 101, gui.wallet_rpc(NAME, "getnewaddress"))
    wait_until(lambda: display.overlay_gone(main), "the sync overlay to go")

    # The send confirmation: inside the screen, where its fee and total are in sight.
    pay_to = gui.wallet_rpc(NAME, "getnewaddress")
    fill_send_page(display, main, pay_to, "1.5", os.path.join(display.root, "send.png"))
    look_at_confirmation(display, main, os.path.join(shots, "sight-1-confirm-2x.png"), "the send confirmation")

    # Four more recipients, each added by Add Recipient (Alt+R), which takes the focus to the
    # new Pay To once the page shows it; Tab leads on to its label and its amount.
    for i in range(2, 6):
        changed_by_key(display, main, "alt+r")
        display.type(main, gui.wallet_rpc(NAME, "getnewaddress"))
        display.keys(main, "Tab")
        display.type(main, "r%d" % i)
        display.keys(main, "Tab")
        display.type(main, "0.%d" % i)
    display.screenshot(os.path.join(display.root, "send-five.png"))
    look_at_confirmation(display, main, os.path.join(shots, "sight-1b-confirm-five-2x.png"), "the confirmation of five recipients")

    # The fee bump of a payment still in the pool, as a person asks for it: the Transactions
    # page (Alt+4), whose focus is on its first filter, Tab through the filters into the table, Down to the payment's row, the
    # Menu key for the row's menu and its "Increase transaction &fee".
    gui.wallet_rpc(NAME, "sendtoaddress", gui.wallet_rpc(NAME, "getnewaddress"), 1)
    changed_by_key(display, main, "alt+4")
    display.keys(main, "Tab", "Tab", "Tab", "Tab", "Down", "Menu", "f")
    bump = display.wait_window("Confirm fee bump")
    settled_geometry(display, bump)
    display.screenshot(os.path.join(shots, "sight-1c-fee-bump-2x.png"))
    g = inside_screen(display, bump, "the fee bump's confirmation")
    print("the fee bump's confirmation: %dx%d at 2x" % (g["WIDTH"], g["HEIGHT"]), flush=True)
    display.keys(bump, "Escape")
    wait_until(lambda: not display.windows("Confirm fee bump"), "the fee bump's confirmation to close")

    # The receiving address book from the Window menu, made as small as the window manager lets it.
    book_title = "Receiving VKIV-addresses - " + NAME
    display.keys(main, "alt+w", "r")
    book = display.wait_window(book_title)
    opened = settled_geometry(display, book)
    display.run("xdotool", "windowsize", book, "1", "1")
    wait_until(lambda: display.geometry(book) != opened, "the book to shrink")
    least = settled_geometry(display, book)
    inside_screen(display, book, "the receiving book")
    display.screenshot(os.path.join(shots, "sight-2-receiving-book-least-2x.png"))
    print("the receiving book: %dx%d as opened, %dx%d at its least at 2x" % (opened["WIDTH"], opened["HEIGHT"], least["WIDTH"], least["HEIGHT"]), flush=True)
    display.keys(book, "Escape")
    wait_until(lambda: not display.windows(book_title), "the book to close")

    # The wallets' disk full: new receiving addresses until the wallet cannot store one (a few
    # may fit into its file's free pages first); each stored one opens its request, closed again.
    fill_file(os.path.join(walletdir, "filler"))
    display.keys(main, "alt+3")
    refusal_title = "Create new receiving address"
    for attempt in range(40):
        display.keys(main, "alt+l")
        display.type(main, "on a full disk %d" % attempt)
        display.keys(main, "alt+c")
        wait_until(lambda: display.windows(refusal_title) or display.windows("Request payment to on a full disk %d" % attempt),
                   "a request or a refusal")
        if display.windows(refusal_title):
            break
        request = display.windows("Request payment to on a full disk %d" % attempt)[0]
        display.keys(request, "Escape")
        wait_until(lambda: not display.windows("Request payment to on a full disk %d" % attempt), "the request to close")
    boxes = display.windows(refusal_title)
    check(boxes, "no refusal on the full disk")
    box = boxes[0]
    settled_geometry(display, box)
    inside_screen(display, box, "the refusal")
    display.screenshot(os.path.join(shots, "sight-3-refusal-2x.png"))
    display.keys(box, "Return")
    wait_until(lambda: not display.windows(refusal_title), "the refusal to close")
    gui.stop()
