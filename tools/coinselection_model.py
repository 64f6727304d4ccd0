#!/usr/bin/env python3
"""Coin selection checked against brute force and against ports of its own.

Usage: coinselection_model.py PROBE [SEED]

Draws seeded random pools of coins (amounts 1 to 10^8, input sizes -1, 0, 68, 91 and 148
bytes, groups of one to three coins, fee rates below and above the long-term rate, weight
limits that bind and that do not, fees taken from the recipients or not), has PROBE run one
algorithm on each (see its source) and checks every answer:

- branch and bound: the waste equals the least waste, found by trying every subset, among the
  selections whose amount lies in [target, target + cost of change], within the weight limit,
  from which no group can be dropped while still reaching the target (the search stops at the
  first group that reaches it; with fee rates above the long-term rate the other selections
  waste more anyway); the set equals the port's;
- CoinGrinder: weight and amount equal the lightest, then smallest, subset reaching target +
  change target within the limit; the set equals the port's;
- single random draw and the knapsack solver: the set equals the port's, which draws from a
  ChaCha20 keystream (RFC 8439) under the zero key and nonce, bits taken as the deterministic
  random context takes them;
- every waste equals the formula recomputed from the selected coins, every error text (empty
  or the weight message) and the pool's order after the call equal the port's;
- the drivers' choice (ChooseSelectionResult): over random groups, some of unconfirmed coins
  whose ancestors need a bump fee, the probe's chain answering a combined bump fee below, equal
  to or above the coins' summed ones (or none), the result equals the least of the four ported
  results (less waste, then more inputs, then the trying order: branch and bound, knapsack,
  CoinGrinder, single random draw), each with the discount of the summed minus the combined
  fee in its waste, a result that a larger combined fee leaves short of the target dropped; its
  total bump fees equal the combined fee; the weight and chain messages and the first
  algorithm message come as the drivers pass them.

Pools of 40 to 200 groups, and pools where either search stops at its 100,000 steps, are
checked against the ports only. The brute-force claims are skipped where the ports say the
search stopped early, and branch and bound's where a pool holds two groups of equal amount and
fee that differ in long-term fee or weight (the search takes only the first of such a pair).
"""
import json
import random
import subprocess
import sys

MAX_MONEY = 21000000 * 100000000
TOTAL_TRIES = 100000
CHANGE_LOWER = 50000
INT_MAX = 2147483647
WEIGHT_MESSAGE = ("The inputs size exceeds the maximum weight. Please try sending a smaller amount "
                  "or manually consolidating your wallet's UTXOs")
INPUT_BYTES = (-1, 0, 68, 91, 148)


def get_fee(rate, size):
    """A rate's fee for size vbytes: the exact ceiling, and never 0 for a non-zero size at a non-zero rate."""
    product = rate * size
    fee = -(-product // 1000) if product >= 0 else -((-product) // 1000)
    if fee == 0 and size != 0:
        fee = 1 if rate > 0 else (-1 if rate < 0 else 0)
    return fee


# ChaCha20 of RFC 8439: the keystream of the deterministic random context.
MASK32 = 0xFFFFFFFF


def chacha20_block(key_words, counter, nonce_words):
    state = [0x61707865, 0x3320646E, 0x79622D32, 0x6B206574] + list(key_words) + [counter & MASK32] + list(nonce_words)
    x = list(state)

    def qr(a, b, c, d):
        x[a] = (x[a] + x[b]) & MASK32
        x[d] ^= x[a]
        x[d] = ((x[d] << 16) | (x[d] >> 16)) & MASK32
        x[c] = (x[c] + x[d]) & MASK32
        x[b] ^= x[c]
        x[b] = ((x[b] << 12) | (x[b] >> 20)) & MASK32
        x[a] = (x[a] + x[b]) & MASK32
        x[d] ^= x[a]
        x[d] = ((x[d] << 8) | (x[d] >> 24)) & MASK32
        x[c] = (x[c] + x[d]) & MASK32
        x[b] ^= x[c]
        x[b] = ((x[b] << 7) | (x[b] >> 25)) & MASK32

    for _ in range(10):
        qr(0, 4, 8, 12)
        qr(1, 5, 9, 13)
        qr(2, 6, 10, 14)
        qr(3, 7, 11, 15)
        qr(0, 5, 10, 15)
        qr(1, 6, 11, 12)
        qr(2, 7, 8, 13)
        qr(3, 4, 9, 14)
    return b"".join(((x[i] + state[i]) & MASK32).to_bytes(4, "little") for i in range(16))


def check_chacha20():
    """The block function against the test vector of RFC 8439 section 2.3.2."""
    key = bytes(range(32))
    key_words = [int.from_bytes(key[i:i + 4], "little") for i in range(0, 32, 4)]
    nonce = bytes.fromhex("000000090000004a00000000")
    nonce_words = [int.from_bytes(nonce[i:i + 4], "little") for i in range(0, 12, 4)]
    want = bytes.fromhex(
        "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
        "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e")
    assert chacha20_block(key_words, 1, nonce_words) == want, "ChaCha20 block function differs from RFC 8439"


class FastRandom:
    """The deterministic random context: keystream words little-endian, small draws sharing them."""

    def __init__(self):
        self.counter = 0
        self.stream = b""
        self.bitbuf = 0
        self.bitbuf_size = 0

    def random64(self):
        if len(self.stream) < 8:
            self.stream += chacha20_block((0,) * 8, self.counter, (0, 0, 0))
            self.counter += 1
        word, self.stream = self.stream[:8], self.stream[8:]
        return int.from_bytes(word, "little")

    def bits(self, n):
        if n == 64:
            return self.random64()
        if n <= self.bitbuf_size:
            ret = self.bitbuf
            self.bitbuf >>= n
            self.bitbuf_size -= n
        else:
            gen = self.random64()
            ret = (gen << self.bitbuf_size) | self.bitbuf
            self.bitbuf = gen >> (n - self.bitbuf_size)
            self.bitbuf_size = 64 + self.bitbuf_size - n
        return ret & ((1 << n) - 1)

    def randbool(self):
        return self.bits(1) != 0

    def randrange(self, r):
        maxval = r - 1
        nbits = maxval.bit_length()
        while True:
            v = self.bits(nbits)
            if v <= maxval:
                return v


def shuffle(items, rng):
    for i in range(len(items) - 1):
        j = i + rng.randrange(len(items) - i)
        items[i], items[j] = items[j], items[i]


class Group:
    def __init__(self, coins, rate, lt_rate, sffo):
        self.coins = coins
        self.value = self.fee = self.ltfee = self.weight = 0
        self.effective = 0
        self.bump = 0
        for coin in coins:
            value, nbytes = coin[2], coin[3]
            bump = coin[6] if len(coin) > 6 else 0
            self.bump += bump
            fee = (0 if nbytes < 0 else get_fee(rate, nbytes)) + bump
            ltfee = 0 if nbytes < 0 else get_fee(lt_rate, nbytes)
            self.value += value
            self.fee += fee
            self.ltfee += ltfee
            self.effective += value - fee
            if nbytes > 0:
                self.weight += 4 * nbytes
        self.amount = self.value if sffo else self.effective
        self.key = (bytes.fromhex(coins[0][0]), coins[0][1])
        self.name = "%s:%d" % (coins[0][0], coins[0][1])

    def outpoints(self):
        return ["%s:%d" % (c[0], c[1]) for c in self.coins]


def bnb_order(g):
    return (-g.amount, g.fee - g.ltfee, g.key)


def cg_order(g):
    return (-g.amount, g.weight, g.key)


class Outcome:
    def __init__(self, groups=None, error=None, capped=False):
        self.groups = groups
        self.error = error
        self.capped = capped


def port_bnb(pool, target, cost_of_change, max_weight):
    available = sum(g.amount for g in pool)
    if available < target:
        return Outcome(error="")
    pool.sort(key=bnb_order)
    high = pool[0].fee > pool[0].ltfee
    curr, best = [], None
    value = waste = weight = 0
    best_waste = MAX_MONEY
    over = False
    index = 0
    tries = 0
    capped = True
    while tries < TOTAL_TRIES:
        backtrack = False
        if value + available < target or value > target + cost_of_change or (waste > best_waste and high):
            backtrack = True
        elif weight > max_weight:
            over = True
            backtrack = True
        elif value >= target:
            if waste + value - target <= best_waste:
                best = list(curr)
                best_waste = waste + value - target
            backtrack = True
        if backtrack:
            if not curr:
                capped = False
                break
            index -= 1
            while index > curr[-1]:
                available += pool[index].amount
                index -= 1
            g = pool[index]
            value -= g.amount
            waste -= g.fee - g.ltfee
            weight -= g.weight
            curr.pop()
        else:
            g = pool[index]
            available -= g.amount
            if not (curr and curr[-1] != index - 1 and g.amount == pool[index - 1].amount and g.fee == pool[index - 1].fee):
                curr.append(index)
                value += g.amount
                waste += g.fee - g.ltfee
                weight += g.weight
        tries += 1
        index += 1
    if best is None:
        return Outcome(error=WEIGHT_MESSAGE if over else "", capped=capped)
    return Outcome(groups=[pool[i] for i in best], capped=capped)


def port_cg(pool, target, change_target, max_weight):
    pool.sort(key=cg_order)
    n = len(pool)
    lookahead, min_tail = [0] * n, [0] * n
    total, lightest = 0, INT_MAX
    for i in range(n - 1, -1, -1):
        lookahead[i], min_tail[i] = total, lightest
        total += pool[i].amount
        lightest = min(lightest, pool[i].weight)
    total_target = target + change_target
    if total < total_target:
        return Outcome(error="")
    curr, best = [], None
    amount = weight = 0
    best_amount, best_weight = MAX_MONEY, max_weight
    over = False
    nxt = 0
    tries = 0
    capped = False
    while True:
        curr.append(nxt)
        last = nxt
        g = pool[last]
        amount += g.amount
        weight += g.weight
        tries += 1
        shift = cut = False
        if amount + lookahead[last] < total_target:
            cut = True
        elif weight > best_weight:
            if weight > max_weight:
                over = True
            cut, shift = (True, False) if g.weight <= min_tail[last] else (False, True)
        elif amount < total_target:
            need = -(-(total_target - amount) // g.amount)
            if best is not None and weight + min_tail[last] * need > best_weight:
                cut, shift = (True, False) if g.weight <= min_tail[last] else (False, True)
        else:
            if weight < best_weight or (weight == best_weight and amount < best_amount):
                best, best_weight, best_amount = list(curr), weight, amount
            shift = True
        if tries >= TOTAL_TRIES:
            capped = True
            break
        nxt += 1
        if nxt == n or cut:
            d = pool[curr.pop()]
            amount -= d.amount
            weight -= d.weight
            shift = True
        if not shift:
            continue
        done = False
        while True:
            if not curr:
                done = True
                break
            nxt = curr[-1] + 1
            d = pool[curr.pop()]
            amount -= d.amount
            weight -= d.weight
            while nxt < n - 1 and pool[nxt].amount == pool[nxt - 1].amount:
                nxt += 1
            if pool[nxt].amount != pool[nxt - 1].amount:
                break
        if done:
            break
    if best is None:
        return Outcome(error=WEIGHT_MESSAGE if over else "", capped=capped)
    return Outcome(groups=[pool[i] for i in best], capped=capped)


def port_srd(pool, target, change_fee, rng, max_weight):
    goal = target + change_fee + CHANGE_LOWER
    indexes = list(range(len(pool)))
    shuffle(indexes, rng)
    heap = []
    selected = weight = 0
    over = False
    for i in indexes:
        g = pool[i]
        heap.append(g)
        selected += g.amount
        weight += g.weight
        if weight > max_weight:
            over = True
            while True:
                smallest = min(heap, key=lambda h: (h.amount, h.key))
                heap.remove(smallest)
                selected -= smallest.amount
                weight -= smallest.weight
                if not heap or weight <= max_weight:
                    break
        if selected >= goal:
            return Outcome(groups=list(heap))
    return Outcome(error=WEIGHT_MESSAGE if over else "")


def subset_search(rng, groups, total_lower, target, max_weight):
    best_included = [True] * len(groups)
    best = total_lower
    for _ in range(1000):
        if best == target:
            break
        included = [False] * len(groups)
        total = weight = 0
        reached = False
        for npass in range(2):
            if reached:
                break
            for i, g in enumerate(groups):
                take = rng.randbool() if npass == 0 else not included[i]
                if not take:
                    continue
                total += g.amount
                weight += g.weight
                included[i] = True
                if total >= target and weight <= max_weight:
                    reached = True
                    if total < best:
                        best = total
                        best_included = list(included)
                    total -= g.amount
                    weight -= g.weight
                    included[i] = False
    return best_included, best


def port_knapsack(pool, target, change_target, rng, max_weight):
    over = False
    lowest_larger = None
    applicable = []
    total_lower = 0
    shuffle(pool, rng)
    for g in pool:
        if g.weight > max_weight:
            over = True
            continue
        if g.amount == target:
            return Outcome(groups=[g])
        if g.amount < target + change_target:
            applicable.append(g)
            total_lower += g.amount
        elif lowest_larger is None or g.amount < lowest_larger.amount:
            lowest_larger = g
    if total_lower == target:
        if sum(g.weight for g in applicable) <= max_weight:
            return Outcome(groups=list(applicable))
        over = True
    if total_lower < target:
        if lowest_larger is None:
            return Outcome(error=WEIGHT_MESSAGE if over else "")
        return Outcome(groups=[lowest_larger])
    applicable.sort(key=bnb_order)
    included, best = subset_search(rng, applicable, total_lower, target, max_weight)
    if best != target and total_lower >= target + change_target:
        included, best = subset_search(rng, applicable, total_lower, target + change_target, max_weight)
    if lowest_larger is not None and ((best != target and best < target + change_target) or lowest_larger.amount <= best):
        return Outcome(groups=[lowest_larger])
    chosen = [g for g, inc in zip(applicable, included) if inc]
    if sum(g.weight for g in chosen) > max_weight:
        if lowest_larger is None:
            return Outcome(error=WEIGHT_MESSAGE)
        return Outcome(groups=[lowest_larger])
    return Outcome(groups=chosen)


def subsets(pool):
    """Yield (mask, amount, weight, waste terms, smallest amount) for every non-empty subset."""
    n = len(pool)
    amount, weight, waste, smallest = [0] * (1 << n), [0] * (1 << n), [0] * (1 << n), [MAX_MONEY] * (1 << n)
    for mask in range(1, 1 << n):
        low = (mask & -mask).bit_length() - 1
        rest = mask & (mask - 1)
        g = pool[low]
        amount[mask] = amount[rest] + g.amount
        weight[mask] = weight[rest] + g.weight
        waste[mask] = waste[rest] + g.fee - g.ltfee
        smallest[mask] = min(smallest[rest], g.amount)
        yield mask, amount[mask], weight[mask], waste[mask], smallest[mask]


def brute_bnb(pool, target, cost_of_change, max_weight):
    best = None
    for _, amount, weight, waste, smallest in subsets(pool):
        if target <= amount <= target + cost_of_change and weight <= max_weight and amount - smallest < target:
            w = waste + amount - target
            if best is None or w < best:
                best = w
    return best


def brute_cg(pool, total_target, max_weight):
    best = None
    for _, amount, weight, _, _ in subsets(pool):
        if amount >= total_target and weight <= max_weight and (best is None or (weight, amount) < best):
            best = (weight, amount)
    return best


def waste_of(groups, sffo, target, min_viable_change, change_cost, change_fee, discount=0):
    waste = sum(g.fee - g.ltfee for g in groups) - discount
    selected = sum(g.value if sffo else g.effective + 0 for g in groups) + (0 if sffo else discount)
    change = selected - target - (0 if sffo else change_fee)
    if change < min_viable_change:
        change = 0
    return waste + (change_cost if change != 0 else selected - target)


def skip_is_exact(pool):
    """Branch and bound leaves out the second of two groups equal in amount and fee: exact only where such pairs are equal in long-term fee and weight too."""
    seen = {}
    for g in pool:
        other = seen.setdefault((g.amount, g.fee), (g.ltfee, g.weight))
        if other != (g.ltfee, g.weight):
            return False
    return True


class Drawer:
    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.serial = 0

    def txid(self):
        self.serial += 1
        # A random first byte, so that outpoint order is not the order of drawing.
        return "%02x" % self.rng.randrange(256) + self.rng.getrandbits(248).to_bytes(31, "big").hex()

    def amount(self, twins):
        r = self.rng
        if twins:
            return r.choice(twins)
        return max(1, int(10 ** r.uniform(0, 8)))

    def pool(self, n, multi=True, twins_share=0.3, amount_of=None):
        r = self.rng
        twins = [self.amount(None) for _ in range(3)] if r.random() < twins_share else None
        nbytes_choice = r.choice((INPUT_BYTES, (68,), (91, 148)))
        groups = []
        for _ in range(n):
            txid = self.txid()
            count = r.choice((1, 1, 1, 2, 3)) if multi else 1
            coins = []
            for k in range(count):
                value = amount_of() if amount_of else self.amount(twins)
                coins.append((txid, r.randrange(4) * 2 + k, value, r.choice(nbytes_choice), r.randrange(10), r.random() < 0.5))
            groups.append(coins)
        return groups

    def case(self, algo, groups, **fixed):
        r = self.rng
        lt_rate = r.choice((1000, 3000, 10000))
        rate = r.choice((1, 500, lt_rate // 2, lt_rate, lt_rate * 2, 25000, 120000))
        c = {
            "algo": algo, "rate": rate, "lt_rate": lt_rate, "sffo": r.random() < 0.15, "seed": True,
            "cost_of_change": r.choice((0, 1, r.randrange(20000), r.randrange(200000))),
            "change_target": CHANGE_LOWER + r.randrange(60000), "change_fee": r.randrange(5000),
            "min_viable_change": r.randrange(3000), "groups": groups,
        }
        c.update(fixed)
        built = self.built(c)
        total = sum(g.amount for g in built)
        weights = [g.weight for g in built]
        if "target" not in c:
            subset = [g.amount for g in built if r.random() < 0.5] or [1]
            c["target"] = max(1, sum(subset) + r.choice((0, 0, -1, 1, -r.randrange(1000), r.randrange(1000))))
            if r.random() < 0.1:
                c["target"] = max(1, total + 1 + r.randrange(100))
        if "max_weight" not in c:
            c["max_weight"] = 400000
            if weights and r.random() < 0.4:
                c["max_weight"] = r.randint(max(0, min(weights) - 8), max(sum(weights), 1))
        return c

    def built(self, c):
        return [Group(coins, c["rate"], c["lt_rate"], c["sffo"]) for coins in c["groups"]]


def positive(c, drawer):
    """The searches and single random draw take only groups of a positive selection amount."""
    c["groups"] = [coins for coins, g in zip(c["groups"], drawer.built(c)) if g.amount > 0]
    return c


def draw_cases(seed):
    d = Drawer(seed)
    r = d.rng
    cases = []
    for algo in ("bnb", "cg", "srd", "knapsack"):
        for _ in range(300):
            c = d.case(algo, d.pool(r.randint(1, 14)))
            if algo != "knapsack":
                c = positive(c, d)
            if c["groups"]:
                cases.append(c)
    for algo in ("bnb", "cg", "srd", "knapsack"):
        for _ in range(6):
            c = d.case(algo, d.pool(r.randint(40, 200)))
            if algo != "knapsack":
                c = positive(c, d)
            cases.append(c)
    # Searches that stop at their step limit: branch and bound over many round amounts at a zero
    # rate (so that waste never prunes) with many exact matches among its selections;
    # CoinGrinder over many groups of near amounts and varied weights, needing about half of them.
    for k in range(2):
        groups = d.pool(120, multi=False, twins_share=0, amount_of=lambda: 1000 * r.randint(400, 500))
        c = d.case("bnb", groups, rate=0, lt_rate=1000, sffo=False, cost_of_change=0)
        c = positive(c, d)
        c["target"] = sum(g.amount for g in d.built(c)) // 3000 * 1000
        c["max_weight"] = 400000
        cases.append(c)
    for k in range(4):
        groups = d.pool(60, multi=False, twins_share=0, amount_of=lambda: r.randint(90000, 110000))
        c = d.case("cg", groups, rate=10000, lt_rate=1000, sffo=False)
        c = positive(c, d)
        c["target"] = sum(g.amount for g in d.built(c)) // 2
        c["max_weight"] = 400000
        cases.append(c)
    # A few draws from a context seeded at random: only what holds for any draw is checked.
    for algo in ("srd", "knapsack"):
        for _ in range(10):
            c = d.case(algo, d.pool(r.randint(1, 14)), seed=False)
            if algo == "srd":
                c = positive(c, d)
            if c["groups"]:
                cases.append(c)
    return cases


def short(groups):
    """The groups' first outpoints, shortened, in order."""
    return " ".join(sorted(g.name[:8] + g.name[64:] for g in groups))


def check(c, got, stats):
    problems = []
    pool = [Group(coins, c["rate"], c["lt_rate"], c["sffo"]) for coins in c["groups"]]
    by_outpoint = {}
    for g in pool:
        for o in g.outpoints():
            by_outpoint[o] = g
    algo, target, max_weight = c["algo"], c["target"], c["max_weight"]
    rng = FastRandom()
    if algo == "bnb":
        want = port_bnb(pool, target, c["cost_of_change"], max_weight)
    elif algo == "cg":
        want = port_cg(pool, target, c["change_target"], max_weight)
    elif algo == "srd":
        want = port_srd(pool, target, c["change_fee"], rng, max_weight)
    else:
        want = port_knapsack(pool, target, c["change_target"], rng, max_weight)
    stats["capped"] += want.capped
    stats["capped_" + algo] = stats.get("capped_" + algo, 0) + want.capped

    chosen = None
    if got.get("error") is None:
        names = got["selected"]
        chosen = []
        for name in names:
            if name not in by_outpoint:
                problems.append("unknown outpoint %s" % name)
            elif by_outpoint[name] not in chosen:
                chosen.append(by_outpoint[name])
        if sorted(o for g in chosen for o in g.outpoints()) != sorted(names):
            problems.append("a group was taken in part")
        if got["algo"] != algo:
            problems.append("algorithm %s" % got["algo"])
        if got["weight"] != sum(g.weight for g in chosen):
            problems.append("weight %d, the groups' %d" % (got["weight"], sum(g.weight for g in chosen)))
        if algo == "bnb":
            formula = waste_of(chosen, c["sffo"], target, c["cost_of_change"], c["cost_of_change"], 0)
        else:
            formula = waste_of(chosen, c["sffo"], target, c["min_viable_change"], c["cost_of_change"], c["change_fee"])
        if got["waste"] != formula:
            problems.append("waste %d, formula %d" % (got["waste"], formula))

    if not c["seed"]:
        stats["unseeded"] += 1
        if chosen is not None:
            amount = sum(g.amount for g in chosen)
            goal = target + c["change_fee"] + CHANGE_LOWER if algo == "srd" else target
            if amount < goal or got["weight"] > max_weight:
                problems.append("amount %d under %d or weight %d over %d" % (amount, goal, got["weight"], max_weight))
        return problems

    if want.error is not None:
        if got.get("error") != want.error:
            problems.append("error %r, port %r" % (got.get("error"), want.error))
    elif chosen is None:
        problems.append("error %r, port chose %s" % (got["error"], short(want.groups)))
    elif sorted(g.name for g in chosen) != sorted(g.name for g in want.groups):
        problems.append("set %s, port %s" % (short(chosen), short(want.groups)))
    if got["order"] != [g.name for g in pool]:
        problems.append("pool order after the call differs from the port's")

    small = len(pool) <= 14 and not want.capped
    if small and algo == "bnb" and skip_is_exact(pool):
        stats["brute"] += 1
        least = brute_bnb(pool, target, c["cost_of_change"], max_weight)
        if least is None and chosen is not None:
            problems.append("brute force finds no selection")
        elif least is not None and (chosen is None or got["waste"] != least):
            problems.append("waste %s, brute-force least %d" % (None if chosen is None else got["waste"], least))
    if small and algo == "cg":
        stats["brute"] += 1
        best = brute_cg(pool, target + c["change_target"], max_weight)
        mine = None if chosen is None else (sum(g.weight for g in chosen), sum(g.amount for g in chosen))
        if mine != best:
            problems.append("weight and amount %s, brute force %s" % (mine, best))
    return problems


WEIGHT_NO_INPUTS = "Maximum transaction weight is less than transaction weight without inputs"
WEIGHT_NO_CHANGE = "Maximum transaction weight is too low, can not accommodate change output"
CLUSTER_MESSAGE = ("Failed to calculate bump fees, because unconfirmed UTXOs depend on enormous cluster of "
                   "unconfirmed transactions.")


def unconfirmed(groups):
    return [coin for g in groups for coin in g.coins if coin[4] <= 0]


def port_choose(c, pool):
    """The drivers' choice over one set of groups: (error, None) or (None, (algo, groups, waste, bump_fees))."""
    sffo, target = c["sffo"], c["target"]
    positive = [g for g in pool if g.amount > 0]
    mixed = list(pool)
    rng = FastRandom()
    weight = c["max_tx_weight"] - 4 * c["noinputs_size"]
    if weight <= 0:
        return WEIGHT_NO_INPUTS, None
    results, errors = [], []

    def take(algo, outcome):
        if outcome.error is None:
            results.append((algo, outcome.groups))
        elif outcome.error:
            errors.append(outcome.error)

    if not sffo:
        take("bnb", port_bnb(positive, target, c["cost_of_change"], weight))
    weight -= 4 * c["change_output_size"]
    if weight < 0 and not results:
        return WEIGHT_NO_CHANGE, None
    take("knapsack", port_knapsack(mixed, target, c["change_target"], rng, weight))
    if c["rate"] > 3 * c["lt_rate"]:
        take("cg", port_cg(positive, target, c["change_target"], weight))
    take("srd", port_srd(positive, target, c["change_fee"], rng, weight))
    if not results:
        return (errors[0] if errors else ""), None
    best = None
    for algo, groups in results:
        coins = unconfirmed(groups)
        summed = sum(coin[6] if len(coin) > 6 else 0 for coin in coins)
        if not coins:
            combined = 0
        elif c["combined_fail"]:
            return CLUSTER_MESSAGE, None
        else:
            combined = max(0, summed + c["combined_delta"])
        if not sffo and sum(g.effective for g in groups) + summed - combined < target:
            continue
        waste = waste_of(groups, sffo, target, c["min_viable_change"], c["cost_of_change"], c["change_fee"], summed - combined)
        inputs = sum(len(g.coins) for g in groups)
        if best is None or waste < best[2] or (waste == best[2] and inputs > best[4]):
            best = (algo, groups, waste, combined, inputs)
    if best is None:
        return "", None
    return None, best[:4]


ALGO_NAMES = {"bnb": "bnb", "knapsack": "knapsack", "cg": "cg", "srd": "srd"}


def draw_choose_cases(seed):
    d = Drawer(seed * 7 + 1)
    r = d.rng
    cases = []
    for _ in range(400):
        groups = d.pool(r.randint(1, 14))
        for coins in groups:
            for k, coin in enumerate(coins):
                # Distinct outpoints: the chain prices each one by itself.
                coin = coin[:1] + (k,) + coin[2:]
                if r.random() < 0.3:
                    coin = coin[:4] + (0,) + coin[5:] + (r.choice((0, 1, r.randrange(5000), r.randrange(100000))),)
                coins[k] = coin
        c = d.case("choose", groups)
        c["noinputs_size"] = r.choice((10, 44, 200))
        c["change_output_size"] = r.choice((31, 43))
        c["max_tx_weight"] = r.choice((400000, 400000, 400000, c["max_weight"] + 4 * (c["noinputs_size"] + c["change_output_size"]),
                                       4 * c["noinputs_size"], 4 * c["noinputs_size"] + r.randrange(1, 200)))
        c["combined_delta"] = r.choice((0, 0, 3, -r.randrange(1, 20000), r.randrange(1, 5000)))
        c["combined_fail"] = r.random() < 0.05
        cases.append(c)
    return cases


def check_choose(c, got):
    pool = [Group(coins, c["rate"], c["lt_rate"], c["sffo"]) for coins in c["groups"]]
    error, want = port_choose(c, pool)
    if error is not None:
        return [] if got.get("error") == error else ["error %r, port %r" % (got.get("error"), error)]
    if got.get("error") is not None:
        return ["error %r, port chose %s by %s" % (got["error"], short(want[1]), want[0])]
    algo, groups, waste, combined = want
    problems = []
    if got["algo"] != ALGO_NAMES[algo]:
        problems.append("algorithm %s, port %s" % (got["algo"], algo))
    if sorted(got["selected"]) != sorted(o for g in groups for o in g.outpoints()):
        problems.append("set differs from the port's %s" % short(groups))
    if got["waste"] != waste:
        problems.append("waste %d, port %d" % (got["waste"], waste))
    if got["bump_fees"] != combined:
        problems.append("bump fees %d, combined %d" % (got["bump_fees"], combined))
    return problems


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    check_chacha20()
    seed = int(sys.argv[2]) if len(sys.argv) == 3 else 84
    cases = draw_cases(seed) + draw_choose_cases(seed)
    stdin = "".join(json.dumps(c, separators=(",", ":")) + "\n" for c in cases)
    out = subprocess.run([sys.argv[1]], input=stdin, capture_output=True, text=True, check=False)
    if out.returncode != 0:
        sys.exit("probe failed (%d): %s" % (out.returncode, out.stderr))
    answers = out.stdout.splitlines()
    if len(answers) != len(cases):
        sys.exit("%d answers to %d cases" % (len(answers), len(cases)))
    stats = {"capped": 0, "brute": 0, "unseeded": 0}
    errors = 0
    for k, (c, line) in enumerate(zip(cases, answers)):
        problems = check_choose(c, json.loads(line)) if c["algo"] == "choose" else check(c, json.loads(line), stats)
        if problems:
            errors += 1
            if errors <= 10:
                print("case %d (%s, %d groups): %s" % (k, c["algo"], len(c["groups"]), "; ".join(problems)))
                if len(c["groups"]) <= 14:
                    print("  " + json.dumps(c))
    print("%d cases (%d against brute force, %d stopped at the step limit, %d unseeded), %d differ"
          % (len(cases), stats["brute"], stats["capped"], stats["unseeded"], errors))
    for algo in ("bnb", "cg"):
        if stats.get("capped_" + algo, 0) < 2:
            print("fewer than two %s searches stopped at the step limit" % algo)
            errors += 1
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
