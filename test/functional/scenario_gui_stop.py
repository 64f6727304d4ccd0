"""vorlentkiv-qt asked to stop while a box waits for the person: by SIGTERM, as a desktop's
logout or a service manager asks, or by RPC `stop`, with the unlock dialog, the send
confirmation or the Close Wallet question open, in a real window on a virtual X server. Each
box ends as its Cancel would and the process ends on its own; at last vorlentd on the same
directory finds the chain and the wallet as they were: nothing sent, the wallet not closed."""
import os
import signal
import subprocess
import time

from framework import check, wait_until
from scenario_gui import FALLBACK, STEP_SECONDS, TITLE, TITLE_W1, Display, GuiNode, daemon_finds, fill_send_page

PASSPHRASE = "four quiet Hills 17"
ERROR_TITLE = "Vorlent-Kiv Zuve -(VKIV)- Error"
BOXES = {"unlock": "Unlock wallet", "confirm": "Confirm send coins", "close": "Close wallet"}


def run(scenario):
    check(getattr(scenario, "gui", None), "the scenario needs --gui")
    display = Display(scenario.root)
    shots = os.environ.get("VK_GUI_SCREENSHOTS") or os.path.join(scenario.root, "screenshots")
    os.makedirs(shots, exist_ok=True)
    try:
        run_on(scenario, display, shots)
    finally:
        display.close()


def open_box(display, gui, main, box, pay_to):
    """Takes the window to the box as a person would and waits until it shows."""
    if box == "close":
        # File: Create Wallet…, Open Wallet, Close Wallet….
        display.keys(main, "alt+f", "Down", "Down", "Return")
    else:
        if box == "confirm":
            # Unlocked beforehand: Send goes straight to the confirmation.
            gui.wallet_rpc("w1", "walletpassphrase", PASSPHRASE, 600)
        fill_send_page(display, main, pay_to, "1.5", os.path.join(display.root, "send.png"))
        display.keys(main, "alt+e")
    return display.wait_window(BOXES[box], "the box " + BOXES[box])


def stop_start_box(display, gui, shots):
    """A second GUI on the directory the first holds shows its lock error; a signal closes the
    box and the process ends with its error status, as after OK."""
    for signum in (signal.SIGTERM, signal.SIGINT):
        name = signal.Signals(signum).name
        second = subprocess.Popen([gui.binary, "-regtest", "-datadir=" + gui.datadir, "-splash=0"], env=gui.env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            display.wait_window(ERROR_TITLE, "the lock error box of the second GUI")
            display.screenshot(os.path.join(shots, "stop-start-box-%s.png" % name))
            asked = time.monotonic()
            second.send_signal(signum)
            # A box that does not hear the signal waits for the person for ever.
            wait_until(lambda: second.poll() is not None, "the second GUI to end under its lock box after %s" % name, timeout=10)
            print("%s under the lock box: ended after %.2f s" % (name, time.monotonic() - asked), flush=True)
            err = second.communicate(timeout=STEP_SECONDS)[1].decode(errors="replace")
        finally:
            if second.poll() is None:
                second.kill()
                second.wait()
        check(second.returncode == 1, "exit status after %s under the lock box: %s" % (name, second.returncode))
        check("Cannot obtain a lock on data directory " in err, "the lock error after %s: %s" % (name, err))
        check(not display.windows(ERROR_TITLE), "the box closed after %s" % name)
    check(gui.process.poll() is None, "the first GUI runs on")


def run_on(scenario, display, shots):
    gui = GuiNode(scenario.gui, scenario.root, 0, display, [FALLBACK, "-connect=0"])
    scenario.nodes.append(gui)
    gui.start()
    display.wait_window(TITLE, "the main window")
    gui.wait_ready()
    stop_start_box(display, gui, shots)
    # Loaded at every start, as the Create Wallet dialog leaves it.
    gui.path_rpc("/", "createwallet", wallet_name="w1", passphrase=PASSPHRASE, load_on_startup=True)
    display.wait_window(TITLE_W1, "the title with w1")
    gui.rpc("generatetoaddress", 101, gui.wallet_rpc("w1", "getnewaddress"))
    pay_to = gui.wallet_rpc("w1", "getnewaddress")
    height = gui.rpc("getblockcount")
    balances = gui.wallet_rpc("w1", "getbalances")["mine"]
    transactions = gui.wallet_rpc("w1", "listtransactions", "*", 1000)
    check(balances["trusted"] > 0, "w1 has coins to send: %s" % balances)

    cases = [("unlock", "signal"), ("confirm", "rpc"), ("close", "signal"),
             ("unlock", "rpc"), ("confirm", "signal"), ("close", "rpc")]
    for index, (box, how) in enumerate(cases):
        if gui.process is None:
            gui.start()
            gui.wait_ready()
        main = display.wait_window(TITLE_W1, "w1's window")
        wait_until(lambda: display.overlay_gone(main), "the sync overlay to go")
        log_start = len(gui.log())
        open_box(display, gui, main, box, pay_to)
        display.screenshot(os.path.join(shots, "stop-%d-%s-%s.png" % (index, box, how)))
        asked = time.monotonic()
        if how == "signal":
            gui.process.send_signal(signal.SIGTERM)
        else:
            check(gui.rpc("stop") == "Vorlent-Kiv Zuve stopping", "the stop's answer")
        # Polled for, never waited out: a stop that waits for the box never ends.
        wait_until(lambda: gui.process.poll() is not None, "the GUI to end under %s after %s" % (BOXES[box], how), timeout=STEP_SECONDS)
        print("%s under %s: ended after %.1f s" % (how, BOXES[box], time.monotonic() - asked), flush=True)
        code = gui.wait_exit()
        check(code == 0, "exit status under %s after %s: %s" % (BOXES[box], how, code))
        check("Shutdown: done" in gui.log()[log_start:], "the node shut down under %s after %s" % (BOXES[box], how))

    # The daemon on the same directory: the same chain, and w1 loaded at its start (a Yes to
    # Close Wallet would have dropped it) with nothing sent.
    daemon = daemon_finds(scenario, gui, height, balances, "after the stops")
    check(daemon.wallet_rpc("w1", "listtransactions", "*", 1000) == transactions, "w1's transactions after the stops")
    check(daemon.rpc("getmempoolinfo")["size"] == 0, "nothing sent")
    daemon.stop()
