#!/usr/bin/env python3
"""The fee commands of rpc_probe against the fee estimator model's seeded stream.

Usage: rpc_fee_model.py PROBE

The probe starts from the genesis block with a relay minimum inside the range the stream's
estimates reach. The estimator model (fee_estimator_model.py) draws its first run's stream;
at each of its checkpoints the stream so far goes into the node's own estimator, which then
gives its raw and smart records. Those must equal the model's, field by field; then
`estimaterawfee` and `estimatesmartfee` must answer exactly those records as the commands
write them: ranges rounded to whole numbers and counts to two decimals (halves away from
zero), amounts in VKIV, the smart estimate raised to the pool's minimum, every horizon that
tracks the target, and the argument errors. A probe without pool or estimator refuses both.
"""
import math
import os
import random
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fee_estimator_model import HORIZONS, first_run, parse_answer  # noqa: E402
from rpc_probe_client import Checker, Probe  # noqa: E402

SEED = 27
RELAY_MINIMUM = 5000  # kel per kvB: some estimates below it, some above
TARGETS = [0, 1, 12, 13, 48, 49, 1008, 1009]
THRESHOLDS = [None, 0, 1, -0.01, 1.01]
MODES = [None, "unset", "Economical", "CONSERVATIVE", "conServative", ""]
MAX_TARGET = 1008
TARGET_ERROR = (-8, "Invalid conf_target, must be between 1 and %d" % MAX_TARGET)
THRESHOLD_ERROR = (-8, "Invalid threshold")
MODE_ERROR = (-8, 'Invalid estimate_mode parameter, must be one of: "unset", "economical", "conservative"')
NO_RAW = "Insufficient data or no feerate found which meets threshold"
NO_SMART = "Insufficient data or no feerate found"


def vkiv_text(kel):
    return "%d.%08d" % divmod(kel, 100_000_000)


def vkiv(kel):
    """The JSON number of an amount, read as the float of its eight-decimal text."""
    return float(vkiv_text(kel))


def half_away(x):
    f = math.floor(abs(x))
    r = float(f + 1 if abs(x) - f >= 0.5 else f)
    return r if x >= 0 else -r


def shown(r):
    """A bucket range of a record as the raw command writes it."""
    return {"startrange": half_away(r[0]), "endrange": half_away(r[1]),
            **{k: half_away(v * 100) / 100 for k, v in zip(("withintarget", "totalconfirmed", "inmempool", "leftmempool"), r[2:6])}}


def raw_answer(records):
    """estimaterawfee's result from the records of the horizons tracking the target."""
    out = {}
    for h, rec in records:
        rate, passed, failed, decay, scale = rec[0], rec[1:7], rec[7:13], rec[13], rec[14]
        if rate != 0:
            entry = {"feerate": vkiv(rate), "decay": decay, "scale": scale, "pass": shown(passed)}
            if failed[0] != -1:
                entry["fail"] = shown(failed)
        else:
            entry = {"decay": decay, "scale": scale, "fail": shown(failed), "errors": [NO_RAW]}
        out[HORIZONS[h][0]] = entry
    return out


class FeeCheck:
    def __init__(self, probe, check):
        self.probe, self.check = probe, check
        self.sent = 0
        self.raised = self.kept = self.passes = self.fails = self.empty = 0

    def query(self, line, want):
        """Queues a record query with the model's expectation."""
        self.queries.append(line)
        self.wanted.append(want)

    def refused(self, where, method, params, second_valid, second_error):
        """Checks the error of a call whose target or second argument is out of range; whether
        it was such a call."""
        if not 1 <= params[0] <= MAX_TARGET:
            error = TARGET_ERROR
        elif len(params) > 1 and not second_valid(params[1]):
            error = second_error
        else:
            return False
        self.check.eq(where, self.probe.error(method, params), error)
        return True

    def __call__(self, stream):
        est, check, probe = stream.est, self.check, self.probe
        label = "span %d" % est.block_span()
        self.queries, self.wanted = [], []
        valid = [t for t in TARGETS if 1 <= t <= MAX_TARGET]
        thresholds = [0.95 if t is None else t for t in THRESHOLDS if t is None or 0 <= t <= 1]
        for target in valid:
            for threshold in thresholds:
                for h in HORIZONS:
                    if target <= est.stats[h].max_confirms():
                        rate, result = est.raw(target, threshold, h)
                        self.query("raw %d %s %d" % (target, float(threshold).hex(), h), ("raw", [rate] + result))
            for conservative in (0, 1):
                rate, reason, desired, returned, result = est.smart(target, bool(conservative))
                self.query("smart %d %d" % (target, conservative), ("smart", [rate, reason, desired, returned] + result))
        events = stream.lines[self.sent:]
        self.sent = len(stream.lines)
        answers = probe.call("probe_fee_events", events + self.queries)
        check.eq(label + " record count", len(answers), len(self.queries))
        records = {}
        for line, got, want in zip(self.queries, answers, self.wanted):
            check.eq(label + " " + line, parse_answer(got), want)
            records[line] = parse_answer(got)[1]

        floor = round(probe.call("getmempoolinfo")["mempoolminfee"] * 100_000_000)
        check.eq(label + " pool minimum", floor, RELAY_MINIMUM)
        for target in TARGETS:
            for threshold in THRESHOLDS:
                params = [target] if threshold is None else [target, threshold]
                where = "%s estimaterawfee %s" % (label, params)
                if self.refused(where, "estimaterawfee", params, lambda t: 0 <= t <= 1, THRESHOLD_ERROR):
                    continue
                t = 0.95 if threshold is None else threshold
                mine = [(h, records["raw %d %s %d" % (target, float(t).hex(), h)]) for h in HORIZONS
                        if target <= est.stats[h].max_confirms()]
                got, want = probe.call("estimaterawfee", *params), raw_answer(mine)
                check.eq(where, got, want)
                check.eq(where + " keys", [(k, list(v)) for k, v in got.items()], [(k, list(v)) for k, v in want.items()])
                for _, rec in mine:
                    self.passes += rec[0] != 0
                    self.fails += rec[0] == 0
            for mode in MODES:
                params = [target] if mode is None else [target, mode]
                where = "%s estimatesmartfee %s" % (label, params)
                if self.refused(where, "estimatesmartfee", params, lambda m: m.lower() in ("unset", "economical", "conservative"),
                                MODE_ERROR):
                    continue
                conservative = mode is not None and mode.lower() == "conservative"
                rec = records["smart %d %d" % (target, conservative)]
                rate, returned = rec[0], rec[3]
                if rate == 0:
                    want = {"errors": [NO_SMART], "blocks": returned}
                    self.empty += 1
                else:
                    want = {"feerate": vkiv(max(rate, floor)), "blocks": returned}
                    self.raised += rate < floor
                    self.kept += rate >= floor
                got = probe.call("estimatesmartfee", *params)
                check.eq(where, got, want)
                check.eq(where + " keys", list(got), list(want))


def main(probe_path):
    check = Checker()
    with Probe(probe_path, "--genesis", "-minrelaytxfee=" + vkiv_text(RELAY_MINIMUM)) as probe:
        fees = FeeCheck(probe, check)
        _, spans = first_run(random.Random(SEED), fees)
        check.eq("spans", len(spans), 4)
        # The stream reaches every form of answer.
        for name in ("raised", "kept", "passes", "fails", "empty"):
            check.true("some answers " + name, getattr(fees, name) > 0)
    with Probe(probe_path, "--genesis", "--nopool") as probe:
        for method in ("estimatesmartfee", "estimaterawfee"):
            check.eq(method + " without estimator", probe.error(method, [2]), (-32603, "Fee estimation disabled"))
    return check.finish("rpc_fee_model")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1]))
