"""A SIGTERM during the widest import one call allows (999,999 positions): the derivation stops
for it, the node ends in order, and the wallet it loads again is the wallet before the call,
without the descriptor, which a second import then adds."""
import signal
import threading

from framework import RPCError, check, wait_until

POSITIONS = 999_999


def run(scenario):
    node = scenario.add_node()
    node.start()
    node.wait_ready()
    node.rpc("createwallet", "w1")
    before = sorted(d["desc"] for d in node.wallet_rpc("w1", "listdescriptors")["descriptors"])
    private = [d["desc"] for d in node.wallet_rpc("w1", "listdescriptors", True)["descriptors"]
               if d["desc"].startswith("wpkh(") and not d["internal"]][0]
    # The wallet's own key on a branch it does not use: a descriptor it does not hold yet.
    text = private.split("#")[0].replace("/0/*", "/7/*")
    desc = text + "#" + node.rpc("getdescriptorinfo", text)["checksum"]
    public = [d for d in before if d.startswith("wpkh(") and "/0/*" in d][0].split("#")[0].replace("/0/*", "/7/*")
    first_address = node.rpc("deriveaddresses", public + "#" + node.rpc("getdescriptorinfo", public)["checksum"], [0, 0])[0]

    answer = {}

    def call():
        try:
            answer["result"] = node.wallet_rpc("w1", "importdescriptors",
                                               [{"desc": desc, "timestamp": "now", "range": [0, POSITIONS - 1]}])
        except RPCError as e:
            answer["error"] = e
        except OSError as e:
            answer["unreachable"] = e

    job = threading.Thread(target=call)
    job.start()
    wait_until(lambda: "Deriving positions 0 to %d of descriptor" % (POSITIONS - 1) in node.log(), "the import's derivation to start")
    node.process.send_signal(signal.SIGTERM)
    code = node.wait_exit()
    job.join()
    check(code == 0, "exit status %s" % code)
    log = node.log()
    check("interrupted by the shutdown request: nothing of it was stored" in log, "no interruption in the log")
    check("Shutdown: done" in log, "no \"Shutdown: done\" in the log")
    # The call gets its answer before the server stops.
    check("error" in answer and answer["error"].code == -1 and
          answer["error"].message.startswith("Shutting down: the import of descriptor") and
          answer["error"].message.endswith("was interrupted, and nothing of it was stored; of the 0 requests before it, "
                                           "0 were stored; request 0 (counted from 0) and the 0 after it were not"),
          "the interrupted import answered %s" % answer)

    node.start()
    node.wait_ready()
    node.rpc("loadwallet", "w1")
    after = sorted(d["desc"] for d in node.wallet_rpc("w1", "listdescriptors")["descriptors"])
    check(after == before, "descriptors after the restart: %s" % after)
    check(not node.wallet_rpc("w1", "getaddressinfo", first_address)["ismine"], "a position of the interrupted import is the wallet's")
    # Nothing half-stored stands in the way of the import, whole this time.
    result = node.wallet_rpc("w1", "importdescriptors", [{"desc": desc, "timestamp": "now", "range": [0, 9]}])
    check(result == [{"success": True}], "the second import: %s" % result)
    check(node.wallet_rpc("w1", "getaddressinfo", first_address)["ismine"], "the imported position is not the wallet's")
    node.stop()
