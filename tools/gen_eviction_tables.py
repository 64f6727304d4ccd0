#!/usr/bin/env python3
"""Write the inbound eviction reference table, src/test/net/eviction_model_tables.h.

An independent model of the choice of the inbound peer to evict: the protection steps (each
a sort and the removal of some of the last k), the protection by network class and by
connection age, and the choice within the largest network group. Python's sorts are stable
and the node's need not be, so every table is checked here for ties that would leave the
outcome open (two candidates equal under a step's order on both sides of that step's cut),
and redrawn when it has one. Connection times are distinct; pings, block and transaction
times repeat on purpose.

Each case records the candidates, the peer to evict (or none) and the ids left, in order,
after the ratio protection alone is applied to the whole table. Seeds are fixed, so a rerun
reproduces the file byte for byte. Run by hand from the repository root.
"""

import random
from dataclasses import dataclass, replace
from pathlib import Path

OUT = Path(__file__).resolve().parent.parent / "src" / "test" / "net" / "eviction_model_tables.h"

INT64_MAX = (1 << 63) - 1
NETWORKS = ["NET_IPV4", "NET_IPV6", "NET_ONION", "NET_I2P", "NET_CJDNS"]
OUTBOUND_KINDS = ["OUTBOUND_FULL_RELAY", "MANUAL", "FEELER", "BLOCK_RELAY", "ADDR_FETCH"]


@dataclass(frozen=True)
class Cand:
    id: int
    connected: int
    ping: int
    block: int
    tx: int
    desirable: bool
    relays: bool
    bloom: bool
    group: int
    prefer: bool
    local: bool
    net: str
    noban: bool
    conn: str


class Ambiguous(Exception):
    """The table leaves the outcome to the order among equal keys."""


# Sort keys: candidates earlier in the order are evicted sooner, later ones protected.
def key_group(c):
    return (c.group,)


def key_ping_desc(c):
    return (-c.ping,)


def key_tx(c):
    return (c.tx, c.relays, not c.bloom, -c.connected)


def key_block_relay_only(c):
    return (not c.relays, c.block, c.desirable, -c.connected)


def key_block(c):
    return (c.block, c.desirable, -c.connected)


def key_connected_desc(c):
    return (-c.connected,)


def key_network(local, net):
    return lambda c: ((c.local if local else False), c.net == net, -c.connected)


def protect_last(cands, key, k, pred=lambda c: True):
    """Sort by key, then drop from the last min(k, n) those that pred accepts."""
    ordered = sorted(cands, key=key)
    m = min(k, len(ordered))
    cut = len(ordered) - m
    if 0 < cut < len(ordered) and key(ordered[cut - 1]) == key(ordered[cut]):
        raise Ambiguous()
    return ordered[:cut] + [c for c in ordered[cut:] if not pred(c)]


def in_class(local, net, c):
    return c.local if local else c.net == net


def ratio_protect(cands):
    n = len(cands)
    total = n // 2
    classes = []
    for local, net in [(False, "NET_CJDNS"), (False, "NET_I2P"), (True, None), (False, "NET_ONION")]:
        classes.append([local, net, sum(1 for c in cands if in_class(local, net, c))])
    classes.sort(key=lambda e: e[2])  # stable, as required
    by_network = total // 2
    done = 0
    finished = False
    while done < by_network and not finished:
        live = [e for e in classes if e[2] != 0]
        if not live:
            break
        per_class = max((by_network - done) // len(live), 1)
        progressed = False
        for e in classes:
            if e[2] == 0:
                continue
            local, net = e[0], e[1]
            before = len(cands)
            cands = protect_last(cands, key_network(local, net), per_class,
                                 lambda c, local=local, net=net: in_class(local, net, c))
            delta = before - len(cands)
            if delta:
                progressed = True
                done += delta
                if done >= by_network:
                    finished = True
                    break
                e[2] -= delta
        if not progressed:
            break
    assert done == n - len(cands)
    return protect_last(cands, key_connected_desc, total - done)


def select(cands, flags=None):
    cands = [c for c in cands if not c.noban and c.conn == "INBOUND"]
    cands = protect_last(cands, key_group, 4)
    cands = protect_last(cands, key_ping_desc, 8)
    cands = protect_last(cands, key_tx, 4)
    cands = protect_last(cands, key_block_relay_only, 8, lambda c: not c.relays and c.desirable)
    cands = protect_last(cands, key_block, 4)
    cands = ratio_protect(cands)
    if not cands:
        return None
    if any(c.prefer for c in cands):
        if flags is not None and not all(c.prefer for c in cands):
            flags.add("prefer")
        cands = [c for c in cands if c.prefer]
    groups = {}
    for c in cands:  # newest first
        groups.setdefault(c.group, []).append(c)
    sizes = sorted((len(m) for m in groups.values()), reverse=True)
    if flags is not None and len(sizes) > 1 and sizes[0] == sizes[1]:
        flags.add("group_tie")
    best_size, best_time, best = 0, 0, None
    order = {}
    for c in cands:
        order.setdefault(c.group, []).append(c)
        members = order[c.group]
        if len(members) > best_size or (len(members) == best_size and members[0].connected > best_time):
            best_size, best_time, best = len(members), members[0].connected, c.group
    return groups[best][0].id


def random_table(rng, n, unmeasured=0.2, relays=0.6, inbound=0.9):
    connected = rng.sample(range(1_600_000_000, 1_600_000_000 + 50 * max(n, 1)), n)
    pings = rng.sample(range(1_000, 2_000_000), n)
    ngroups = rng.randint(1, max(1, n // 3))
    group_keys = [rng.getrandbits(63) for _ in range(ngroups)]
    out = []
    for i in range(n):
        out.append(Cand(
            id=i + 1000 * rng.randint(0, 3),
            connected=connected[i],
            ping=INT64_MAX if rng.random() < unmeasured else pings[i],
            block=0 if rng.random() < 0.5 else rng.choice([1_700_000_000, 1_700_000_600]),
            tx=0 if rng.random() < 0.5 else rng.choice([1_700_000_000, 1_700_000_060]),
            desirable=rng.random() < 0.7,
            relays=rng.random() < relays,
            bloom=rng.random() < 0.2,
            group=rng.choice(group_keys),
            prefer=rng.random() < 0.05,
            local=rng.random() < 0.15,
            net=rng.choice(NETWORKS),
            noban=rng.random() < 0.05,
            conn="INBOUND" if rng.random() < inbound else rng.choice(OUTBOUND_KINDS),
        ))
    # Which members of a group the first step protects is open when the cut falls inside
    # a group; the largest keys go to inbound singletons so that it falls between groups.
    top = sorted(rng.getrandbits(64) | (1 << 63) for _ in range(min(6, n)))
    for i, key in enumerate(top):
        out[i] = replace(out[i], group=key, conn="INBOUND", noban=False)
    # Ids must be distinct for the answer to name one peer.
    return [replace(c, id=c.id * 1000 + i) for i, c in enumerate(out)]


def solve(cands, flags=None):
    return select(cands, flags), [c.id for c in ratio_protect(list(cands))]


def first_unambiguous(seed, make, want=None):
    """The first table from consecutive seeds that the model can decide (and, given want,
    whose run set that flag)."""
    while True:
        rng = random.Random(seed)
        cands = make(rng)
        flags = set()
        try:
            victim, ratio = solve(cands, flags)
        except Ambiguous:
            seed += 1
            continue
        if want is None or want in flags:
            return cands, victim, ratio
        seed += 1


def boundary_table(n):
    """n eligible inbound candidates that all relay transactions (so the protection of
    block-relay-only peers takes none), plus outbound and noban peers the choice ignores."""
    def make(rng):
        cands = random_table(rng, n + 8, unmeasured=0.0, relays=1.0, inbound=1.0)
        extra = []
        for i, c in enumerate(cands[n:]):
            if i < 5:
                extra.append(replace(c, conn=OUTBOUND_KINDS[i], noban=False))
            else:
                extra.append(replace(c, noban=True))
        return [replace(c, noban=False) for c in cands[:n]] + extra
    return make


def ratio_mix_table(rng):
    """20 candidates: 6 onion, 2 I2P, 1 localhost IPv4, 11 plain IPv4."""
    cands = random_table(rng, 20, inbound=1.0)
    nets = ["NET_ONION"] * 6 + ["NET_I2P"] * 2 + ["NET_IPV4"] * 12
    out = []
    for i, c in enumerate(cands):
        out.append(replace(c, net=nets[i], local=(i == 8)))
    return out


def cpp_bool(b):
    return "true" if b else "false"


def cpp_int(v):
    return "INT64_MAX" if v == INT64_MAX else str(v)


def emit(cases):
    lines = [
        "// Generated by tools/gen_eviction_tables.py; do not edit.",
        "#ifndef VORLENT_TEST_NET_EVICTION_MODEL_TABLES_H",
        "#define VORLENT_TEST_NET_EVICTION_MODEL_TABLES_H",
        "",
        "#include <netaddress.h>",
        "#include <node/connection_types.h>",
        "#include <node/eviction.h>",
        "",
        "#include <cstdint>",
        "#include <optional>",
        "#include <vector>",
        "",
        "namespace eviction_model {",
        "",
        "struct Case {",
        "    const char* what;",
        "    std::vector<NodeEvictionCandidate> candidates;",
        "    std::optional<NodeId> victim;",
        "    std::vector<NodeId> left_by_ratio; //!< in order, after the ratio protection of the whole table",
        "};",
        "",
        "inline const std::vector<Case>& Cases()",
        "{",
        "    static const std::vector<Case> cases{",
    ]
    for what, cands, victim, ratio in cases:
        lines.append(f'        {{"{what}",')
        lines.append("         {")
        for c in cands:
            lines.append(
                f"          {{{c.id}, {c.connected}, {cpp_int(c.ping)}, {c.block}, {c.tx}, {cpp_bool(c.desirable)}, "
                f"{cpp_bool(c.relays)}, {cpp_bool(c.bloom)}, {c.group}u, {cpp_bool(c.prefer)}, {cpp_bool(c.local)}, "
                f"{c.net}, {cpp_bool(c.noban)}, ConnectionType::{c.conn}}},")
        lines.append("         },")
        lines.append(f"         {'std::nullopt' if victim is None else victim},")
        lines.append("         {" + ", ".join(str(i) for i in ratio) + "}},")
    lines += [
        "    };",
        "    return cases;",
        "}",
        "",
        "} // namespace eviction_model",
        "",
        "#endif // VORLENT_TEST_NET_EVICTION_MODEL_TABLES_H",
        "",
    ]
    OUT.write_text("\n".join(lines))


def main():
    cases = []
    for n in (20, 21):
        cands, victim, ratio = first_unambiguous(100 + n, boundary_table(n))
        assert (victim is None) == (n == 20)
        cases.append((f"{n} eligible candidates", cands, victim, ratio))
    cands, victim, ratio = first_unambiguous(300, ratio_mix_table)
    assert len(ratio) == 10
    cases.append(("6 onion, 2 I2P, 1 localhost", cands, victim, ratio))
    cands, victim, ratio = first_unambiguous(400, lambda r: random_table(r, 60), want="prefer")
    cases.append(("prefer-evict outweighs a larger group", cands, victim, ratio))
    cands, victim, ratio = first_unambiguous(500, lambda r: random_table(r, 70), want="group_tie")
    cases.append(("groups of equal size", cands, victim, ratio))
    cands, victim, ratio = first_unambiguous(600, lambda r: random_table(r, 40, unmeasured=0.7))
    cases.append(("mostly unmeasured pings", cands, victim, ratio))
    for k in range(40):
        size = random.Random(k).randint(0, 130)

        def make(rng, size=size):
            return random_table(rng, size)
        cands, victim, ratio = first_unambiguous(1000 + 100 * k, make)
        cases.append((f"random table {k}", cands, victim, ratio))
    emit(cases)


if __name__ == "__main__":
    main()
