#!/usr/bin/env python3
"""gettxoutsetinfo against the snapshot files dumptxoutset writes, read by the snapshot model.

Usage: rpc_txoutset_model.py PROBE

The probe holds the reference chain. Its tip is moved back to 299, 200 and 110 in turn (the
heights of the regtest snapshot rows); at each, the file dumptxoutset writes is parsed by
tools/utxo_snapshot_model.py, which computes the serialized hash, the MuHash, the counts,
the bogo size and the total amount of the set on its own, and these must equal what
gettxoutsetinfo answers for the same tip with each hash type and what dumptxoutset reported.
Before the tip moves, the coin statistics index (over the whole chain) answers for each of
those heights, and its MuHash, counts, bogo size and total must equal the model's there.
"""
import os
import sys
import tempfile
from decimal import Decimal

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rpc_probe_client import Checker, Probe  # noqa: E402
import utxo_snapshot_model as snapshot  # noqa: E402

HEIGHTS = (299, 200, 110)


def kelmari(value):
    return int((Decimal(str(value)) * 100_000_000).to_integral_exact())


def main(probe_path):
    check = Checker()
    with tempfile.TemporaryDirectory() as tmp, Probe(probe_path, "--indexfiles") as probe:
        # The index answers from its height records of the active chain; it is asked first and
        # then stopped, so that the tip's own rows below walk the set rather than ask it.
        probe.call("probe_coinstatsindex", True)
        indexed = {height: probe.call("gettxoutsetinfo", "muhash", height, True) for height in HEIGHTS}
        probe.call("probe_coinstatsindex", False)
        for height in HEIGHTS:
            probe.call("invalidateblock", probe.call("getblockhash", height + 1))
            check.eq("tip after invalidating %d" % (height + 1), probe.call("getblockcount"), height)
            path = os.path.join(tmp, "utxo_%d.dat" % height)
            dumped = probe.call("dumptxoutset", path)
            with open(path, "rb") as f:
                header, groups, _ = snapshot.parse(f.read())
            stats = snapshot.statistics(groups)
            serialized, muhash = snapshot.set_hashes(groups)
            at = "at %d" % height
            check.eq("header base %s" % at, header["base"][::-1].hex(), dumped["base_hash"])
            check.eq("header count %s" % at, header["count"], stats["coins"])
            check.eq("coins_written %s" % at, dumped["coins_written"], stats["coins"])
            check.eq("txoutset_hash %s" % at, dumped["txoutset_hash"], serialized)
            for hash_type, key, want in (("hash_serialized_3", "hash_serialized_3", serialized), ("muhash", "muhash", muhash)):
                info = probe.call("gettxoutsetinfo", hash_type)
                check.eq("%s %s" % (key, at), info[key], want)
                check.eq("height (%s) %s" % (hash_type, at), info["height"], height)
                check.eq("bestblock (%s) %s" % (hash_type, at), info["bestblock"], dumped["base_hash"])
                check.eq("txouts (%s) %s" % (hash_type, at), info["txouts"], stats["outputs"])
                check.eq("transactions (%s) %s" % (hash_type, at), info["transactions"], stats["transactions"])
                check.eq("bogosize (%s) %s" % (hash_type, at), info["bogosize"], stats["bogo"])
                check.eq("total_amount (%s) %s" % (hash_type, at), str(kelmari(info["total_amount"])), stats["total"])
            info = indexed[height]
            check.eq("muhash (index) %s" % at, info["muhash"], muhash)
            check.eq("height (index) %s" % at, info["height"], height)
            check.eq("bestblock (index) %s" % at, info["bestblock"], dumped["base_hash"])
            check.eq("txouts (index) %s" % at, info["txouts"], stats["outputs"])
            check.eq("bogosize (index) %s" % at, info["bogosize"], stats["bogo"])
            check.eq("total_amount (index) %s" % at, str(kelmari(info["total_amount"])), stats["total"])
    for failure in check.failures[:50]:
        print(failure)
    print("%d checks, %d differences" % (check.checks, len(check.failures)))
    return 1 if check.failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
