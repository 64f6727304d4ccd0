/*
 * Derives the static facts of a script fragment, its type and its length, from those of its
 * children, and does the bookkeeping for candidate witness stacks, threshold tables and opcode
 * lists. ComputeType checks its arguments before applying a rule, and a node keeps the result only
 * after SanitizeType has passed it. Witness stacks are joined with + and chosen between with |,
 * both decided on summaries, while ThresholdTable postpones copying elements until Build.
 * DecomposeScript gives the decoder a reversed opcode list with combined verify opcodes split, and
 * ParseScriptNumber reads numbers from its entries.
 */
#include <script/miniscript.h>

#include <script/script.h>

#include <cassert>
#include <limits>

namespace miniscript {

bool IsTapscript(MiniscriptContext ms_ctx)
{
    switch (ms_ctx) {
    case MiniscriptContext::P2WSH: return false;
    case MiniscriptContext::TAPSCRIPT: return true;
    }
    assert(false);
    return false;
}

uint32_t MaxScriptLen(MiniscriptContext ms_ctx)
{
    return IsTapscript(ms_ctx) ? 329482 : 3600;
}

namespace internal {

// Only satisfaction reads these, never a static initialiser of another file.
const InputStack STACK_ZERO{StackSummary{Availability::YES, false, false, false, 1}, {{}}};
// Marked malleable because the 32 zero bytes that dissatisfy a hash fragment can be swapped for
// another 32-byte value that is not the preimage. Size 33 is the 32 bytes plus one for the
// element's length, the same rule as in the one-element constructor of InputStack.
const InputStack STACK_ZERO32{StackSummary{Availability::YES, false, true, false, 33}, {std::vector<unsigned char>(32, 0)}};
const InputStack STACK_ONE{StackSummary{Availability::YES, false, false, false, 2}, {{1}}};
const InputStack STACK_EMPTY{};
// Holds the same values SetAvailable leaves behind for NO. Since + keeps NO and | passes over it,
// an impossible branch needs no special case in the satisfaction rules.
const InputStack STACK_INVALID{StackSummary{Availability::NO, false, false, false, std::numeric_limits<size_t>::max()}, {}};

// Counts the base letters K, V, B and W in the type; each << test adds 0 or 1. With none, a child
// did not fit its parent, and the leftover property bits are dropped so that the empty set alone
// marks an invalid node: "zm" without a base letter becomes the empty set. With one, the asserts
// check that the properties agree, so a wrong rule in ComputeType aborts here instead of spreading
// to the parents.
Type SanitizeType(Type e)
{
    const int num_types = (e << "K"_mst) + (e << "V"_mst) + (e << "B"_mst) + (e << "W"_mst);
    if (num_types == 0) return ""_mst;
    assert(num_types == 1);
    assert(!(e << "zo"_mst));
    assert(!(e << "nz"_mst));
    assert(!(e << "nW"_mst));
    assert(!(e << "Vd"_mst));
    assert(!(e << "K"_mst) || (e << "u"_mst));
    assert(!(e << "Vu"_mst));
    assert(!(e << "ef"_mst));
    assert(!(e << "e"_mst) || (e << "d"_mst));
    assert(!(e << "Ve"_mst));
    assert(!(e << "df"_mst));
    assert(!(e << "V"_mst) || (e << "f"_mst));
    assert(!(e << "K"_mst) || (e << "s"_mst));
    assert(!(e << "z"_mst) || (e << "m"_mst));
    return e;
}

namespace {

// A type that carries both letters of a pair is no mix by itself, because an or keeps them on
// separate branches. A clash below an and has already cost that child its k letter, which the
// callers test separately.
bool TimelocksMix(Type x, Type y)
{
    return (x << "g"_mst && y << "h"_mst) || (x << "h"_mst && y << "g"_mst) ||
           (x << "i"_mst && y << "j"_mst) || (x << "j"_mst && y << "i"_mst);
}

/** The arities, sizes and contexts a node of that fragment is built with. */
void AssertTypeArguments(Fragment fragment, uint32_t k, size_t data_size, size_t n_subs, size_t n_keys, MiniscriptContext ms_ctx)
{
    // Callers check arities, sizes and contexts before building a node.
    switch (fragment) {
    case Fragment::PK_K:
    case Fragment::PK_H: assert(n_keys == 1); break;
    case Fragment::OLDER:
    case Fragment::AFTER: assert(k >= 1 && k < 0x80000000UL); break;
    case Fragment::MULTI:
        assert(k >= 1 && k <= n_keys && n_keys >= 1 && n_keys <= MAX_PUBKEYS_PER_MULTISIG);
        assert(!IsTapscript(ms_ctx));
        break;
    case Fragment::MULTI_A:
        assert(k >= 1 && k <= n_keys && n_keys >= 1 && n_keys <= MAX_PUBKEYS_PER_MULTI_A);
        assert(IsTapscript(ms_ctx));
        break;
    case Fragment::THRESH: assert(k >= 1 && k <= n_subs); break;
    default: assert(k == 0);
    }
    switch (fragment) {
    case Fragment::SHA256:
    case Fragment::HASH256: assert(data_size == 32); break;
    case Fragment::RIPEMD160:
    case Fragment::HASH160: assert(data_size == 20); break;
    default: assert(data_size == 0);
    }
    switch (fragment) {
    case Fragment::WRAPPER_A:
    case Fragment::WRAPPER_S:
    case Fragment::WRAPPER_C:
    case Fragment::WRAPPER_D:
    case Fragment::WRAPPER_V:
    case Fragment::WRAPPER_J:
    case Fragment::WRAPPER_N: assert(n_subs == 1); break;
    case Fragment::AND_V:
    case Fragment::AND_B:
    case Fragment::OR_B:
    case Fragment::OR_C:
    case Fragment::OR_D:
    case Fragment::OR_I: assert(n_subs == 2); break;
    case Fragment::ANDOR: assert(n_subs == 3); break;
    case Fragment::THRESH: break;
    default: assert(n_subs == 0);
    }
    if (fragment != Fragment::PK_K && fragment != Fragment::PK_H && fragment != Fragment::MULTI && fragment != Fragment::MULTI_A) assert(n_keys == 0);
}

} // namespace

// A case unites letters that hold unconditionally, letters masked from a child, and letters
// granted by If. Where a child does not fit, the base letter is missing, and SanitizeType then
// empties the type. For a single letter, a test on (x | y) asks whether at least one child has it,
// and a test on (x & y) whether both do. Absent children arrive as the empty type, and sub_types
// is read for thresh alone.
Type ComputeType(Fragment fragment, Type x, Type y, Type z, const std::vector<Type>& sub_types, uint32_t k, size_t data_size, size_t n_subs, size_t n_keys, MiniscriptContext ms_ctx)
{
    AssertTypeArguments(fragment, k, data_size, n_subs, n_keys, ms_ctx);
    switch (fragment) {
    case Fragment::PK_K: return "Konudemsxk"_mst;
    case Fragment::PK_H: return "Knudemsxk"_mst;
    // One bit of k picks between g and h, so a node gets exactly one of them: k = 144 leaves the
    // bit clear and gives h, k = 4194305 sets it and gives g.
    case Fragment::OLDER: return "g"_mst.If(k & 0x400000) | "h"_mst.If(!(k & 0x400000)) | "Bzfmxk"_mst;
    case Fragment::AFTER: return "i"_mst.If(k >= 500000000) | "j"_mst.If(k < 500000000) | "Bzfmxk"_mst;
    case Fragment::SHA256:
    case Fragment::RIPEMD160:
    case Fragment::HASH256:
    case Fragment::HASH160: return "Bonudmk"_mst;
    case Fragment::CONST_1: return "Bzufmxk"_mst;
    case Fragment::CONST_0: return "Bzudemsxk"_mst;
    case Fragment::WRAPPER_A: return "W"_mst.If(x << "B"_mst) | (x & "udfemsghijk"_mst) | "x"_mst;
    case Fragment::WRAPPER_S: return "W"_mst.If(x << "Bo"_mst) | (x & "udfemsxghijk"_mst);
    case Fragment::WRAPPER_C: return "B"_mst.If(x << "K"_mst) | (x & "ondfemghijk"_mst) | "us"_mst;
    case Fragment::WRAPPER_D:
        return "B"_mst.If(x << "Vz"_mst) | "o"_mst.If(x << "z"_mst) | "e"_mst.If(x << "f"_mst) |
               (x & "msghijk"_mst) | "ndx"_mst | "u"_mst.If(IsTapscript(ms_ctx));
    case Fragment::WRAPPER_V: return "V"_mst.If(x << "B"_mst) | (x & "zonmsghijk"_mst) | "fx"_mst;
    case Fragment::WRAPPER_J: return "B"_mst.If(x << "Bn"_mst) | "e"_mst.If(x << "f"_mst) | (x & "oumsghijk"_mst) | "ndx"_mst;
    case Fragment::WRAPPER_N: return (x & "Bzondfemsghijk"_mst) | "ux"_mst;
    case Fragment::AND_V:
        // The base type is that of y, since a V child leaves nothing behind. SanitizeType lets no
        // type hold both z and o, so finding both letters in the union means that one child has z
        // and the other o, and the pair consumes one element.
        return (y & "KVB"_mst).If(x << "V"_mst) |
               (x & "n"_mst) | (y & "n"_mst).If(x << "z"_mst) |
               ((x | y) & "o"_mst).If((x | y) << "z"_mst) |
               (x & y & "dmz"_mst) |
               ((x | y) & "s"_mst) |
               "f"_mst.If((y << "f"_mst) || (x << "s"_mst)) |
               (y & "ux"_mst) |
               ((x | y) & "ghij"_mst) |
               "k"_mst.If(((x & y) << "k"_mst) && !TimelocksMix(x, y));
    case Fragment::AND_B:
        return (x & "B"_mst).If(y << "W"_mst) |
               ((x | y) & "o"_mst).If((x | y) << "z"_mst) |
               (x & "n"_mst) | (y & "n"_mst).If(x << "z"_mst) |
               (x & y & "dzm"_mst) |
               "e"_mst.If((x & y) << "es"_mst) |
               "f"_mst.If(((x & y) << "f"_mst) || (x << "sf"_mst) || (y << "sf"_mst)) |
               ((x | y) & "s"_mst) |
               "ux"_mst |
               ((x | y) & "ghij"_mst) |
               "k"_mst.If(((x & y) << "k"_mst) && !TimelocksMix(x, y));
    // The or forms keep the k letter without asking TimelocksMix: one satisfied branch is enough,
    // so opposing locks on different branches need not hold together.
    case Fragment::OR_B:
        return "B"_mst.If(x << "Bd"_mst && y << "Wd"_mst) |
               ((x | y) & "o"_mst).If((x | y) << "z"_mst) |
               "m"_mst.If((x & y) << "me"_mst && (x | y) << "s"_mst) |
               (x & y & "zse"_mst) |
               "dux"_mst |
               ((x | y) & "ghij"_mst) |
               (x & y & "k"_mst);
    case Fragment::OR_C:
        return "V"_mst.If(x << "Bdu"_mst && y << "V"_mst) |
               "o"_mst.If(x << "o"_mst && y << "z"_mst) |
               "m"_mst.If(x << "e"_mst && (x & y) << "m"_mst && (x | y) << "s"_mst) |
               (x & y & "zs"_mst) |
               "fx"_mst |
               ((x | y) & "ghij"_mst) |
               (x & y & "k"_mst);
    case Fragment::OR_D:
        return "B"_mst.If(x << "Bdu"_mst && y << "B"_mst) |
               "o"_mst.If(x << "o"_mst && y << "z"_mst) |
               "m"_mst.If(x << "e"_mst && (x & y) << "m"_mst && (x | y) << "s"_mst) |
               (x & y & "zs"_mst) |
               (y & "ufde"_mst) |
               "x"_mst |
               ((x | y) & "ghij"_mst) |
               (x & y & "k"_mst);
    case Fragment::OR_I:
        return (x & y & "VBKufs"_mst) |
               "o"_mst.If((x & y) << "z"_mst) |
               "e"_mst.If((x | y) << "e"_mst && (x | y) << "f"_mst) |
               "m"_mst.If((x & y) << "m"_mst && (x | y) << "s"_mst) |
               ((x | y) & "d"_mst) |
               "x"_mst |
               ((x | y) & "ghij"_mst) |
               (x & y & "k"_mst);
    case Fragment::ANDOR:
        // TimelocksMix compares x with y, which are satisfied together; z is the alternative to
        // both, so its locks may be of another kind.
        return (y & z & "BKV"_mst).If(x << "Bdu"_mst) |
               (x & y & z & "z"_mst) |
               "o"_mst.If((x << "z"_mst && (y & z) << "o"_mst) || (x << "o"_mst && (y & z) << "z"_mst)) |
               (y & z & "u"_mst) |
               "f"_mst.If(z << "f"_mst && (x << "s"_mst || y << "f"_mst)) |
               "e"_mst.If(z << "e"_mst && (x << "s"_mst || y << "f"_mst)) |
               (z & "d"_mst) |
               "m"_mst.If(x << "e"_mst && (x & y & z) << "m"_mst && (x | y | z) << "s"_mst) |
               "s"_mst.If(z << "s"_mst && (x | y) << "s"_mst) |
               "x"_mst |
               ((x | y | z) & "ghij"_mst) |
               "k"_mst.If((x & y & z) << "k"_mst && !TimelocksMix(x, y));
    case Fragment::MULTI: return "Bnudemsk"_mst;
    case Fragment::MULTI_A: return "Budemsk"_mst;
    case Fragment::THRESH: {
        bool all_e = true;
        bool all_m = true;
        uint32_t args = 0;
        uint32_t num_s = 0;
        Type acc_tl = "k"_mst;
        for (size_t i = 0; i < sub_types.size(); ++i) {
            Type t = sub_types[i];
            static constexpr auto WDU{"Wdu"_mst}, BDU{"Bdu"_mst};
            if (!(t << (i ? WDU : BDU))) return ""_mst;
            if (!(t << "e"_mst)) all_e = false;
            if (!(t << "m"_mst)) all_m = false;
            if (t << "s"_mst) num_s += 1;
            // Adds up the elements consumed, with 2 standing for any larger number: children z, o,
            // z give 1 and the threshold gets o, while two o children give 2 and it gets neither
            // letter.
            args += (t << "z"_mst) ? 0 : (t << "o"_mst) ? 1 : 2;
            // Lock letters gather over the children seen so far. A threshold of 1 needs a single
            // child, so a clash between children is tolerated there.
            acc_tl = ((acc_tl | t) & "ghij"_mst) |
                     "k"_mst.If(((acc_tl & t) << "k"_mst) && ((k <= 1) || !TimelocksMix(acc_tl, t)));
        }
        // For 2 of 3 with three e, m and s children, num_s = 3 grants e, m (3 >= 1) and s (3 >=
        // 2). If one child alone has s, m stays (1 >= 1) but e and s go, as the two others could
        // meet the threshold without it. The subtraction cannot wrap because k <= n_subs was
        // asserted.
        return "Bdu"_mst |
               "z"_mst.If(args == 0) |
               "o"_mst.If(args == 1) |
               "e"_mst.If(all_e && num_s == n_subs) |
               "m"_mst.If(all_e && all_m && num_s >= n_subs - k) |
               "s"_mst.If(num_s >= n_subs - k + 1) |
               acc_tl;
    }
    }
    assert(false);
    return ""_mst;
}

// Adds the fragment's own bytes to subsize, the total of its children. The figures have to agree
// with what Node::ToScript writes and with the running total of TextParser, which Finish asserts.
// A threshold of 2 over 3 children adds 3 + 1 = 4: two OP_ADD, the number 2 and OP_EQUAL.
size_t ComputeScriptLen(Fragment fragment, Type sub0_type, size_t subsize, uint32_t k, size_t n_subs, size_t n_keys, MiniscriptContext ms_ctx)
{
    switch (fragment) {
    case Fragment::CONST_1:
    case Fragment::CONST_0: return 1;
    case Fragment::PK_K: return IsTapscript(ms_ctx) ? 33 : 34;
    case Fragment::PK_H: return 3 + 21;
    case Fragment::OLDER:
    case Fragment::AFTER: return 1 + NumberPushLen(k);
    case Fragment::HASH256:
    case Fragment::SHA256: return 4 + 2 + 33;
    case Fragment::HASH160:
    case Fragment::RIPEMD160: return 4 + 2 + 21;
    case Fragment::MULTI: return 1 + NumberPushLen(n_keys) + NumberPushLen(k) + 34 * n_keys;
    case Fragment::MULTI_A: return (1 + 32 + 1) * n_keys + NumberPushLen(k) + 1;
    case Fragment::AND_V: return subsize;
    // A child with x needs a separate OP_VERIFY byte. Without x its last opcode changes to the
    // combined verify form of equal length, so nothing is added.
    case Fragment::WRAPPER_V: return subsize + (sub0_type << "x"_mst);
    case Fragment::WRAPPER_S:
    case Fragment::WRAPPER_C:
    case Fragment::WRAPPER_N:
    case Fragment::AND_B:
    case Fragment::OR_B: return subsize + 1;
    case Fragment::WRAPPER_A:
    case Fragment::OR_C: return subsize + 2;
    case Fragment::WRAPPER_D:
    case Fragment::OR_D:
    case Fragment::OR_I:
    case Fragment::ANDOR: return subsize + 3;
    case Fragment::WRAPPER_J: return subsize + 4;
    case Fragment::THRESH: return subsize + n_subs + NumberPushLen(k);
    }
    assert(false);
    return 0;
}

InputStack& InputStack::SetAvailable(Availability avail)
{
    available = avail;
    // Dropping the elements and flags keeps a failed signature lookup from leaving has_sig set.
    // Setting YES later does not bring back what NO erased.
    if (avail == Availability::NO) {
        stack.clear();
        size = std::numeric_limits<size_t>::max();
        has_sig = false;
        malleable = false;
        non_canon = false;
    }
    return *this;
}

InputStack& InputStack::SetWithSig()
{
    has_sig = true;
    return *this;
}

InputStack& InputStack::SetNonCanon()
{
    non_canon = true;
    return *this;
}

InputStack& InputStack::SetMalleable(bool x)
{
    malleable = x;
    return *this;
}

// The elements of b end above those of a, so the script consumes the right operand first. That is
// why the satisfaction rules put the child that runs first on the right.
InputStack operator+(InputStack a, InputStack b)
{
    const StackSummary s = a.Summary() + b.Summary();
    if (s.available == Availability::NO) return InputStack(s, {});
    // No exact reserve here: appending to the growing stack of a chain must keep the
    // vector's geometric growth, or each level would reallocate the whole stack.
    for (auto& elem : b.stack) a.stack.push_back(std::move(elem));
    return InputStack(s, std::move(a.stack));
}

InputStack Concat(const InputStack& a, const InputStack& b)
{
    const StackSummary s = a.Summary() + b.Summary();
    if (s.available == Availability::NO) return InputStack(s, {});
    std::vector<std::vector<unsigned char>> elems;
    elems.reserve(a.stack.size() + b.stack.size());
    elems.insert(elems.end(), a.stack.begin(), a.stack.end());
    elems.insert(elems.end(), b.stack.begin(), b.stack.end());
    return InputStack(s, std::move(elems));
}

InputStack operator|(InputStack a, InputStack b)
{
    // ChooseFirst may set malleable on both summaries, so the result is rebuilt from the summary;
    // returning the operand itself would lose that flag.
    StackSummary sa = a.Summary(), sb = b.Summary();
    if (StackSummary::ChooseFirst(sa, sb)) return InputStack(sa, std::move(a.stack));
    return InputStack(sb, std::move(b.stack));
}

void ThresholdTable::Add(InputStack sat, InputStack dsat)
{
    const StackSummary s = sat.Summary(), d = dsat.Summary();
    // In place, from the top entry down: entry j reads the old entries j and j - 1 only.
    std::vector<bool> took_sat(m_row.size() + 1);
    m_row.push_back(m_row.back() + s);
    took_sat.back() = true;
    // Going upwards instead would read an entry j - 1 that already includes this item and count it
    // twice. For the first item the counter starts at 0 and the body is skipped.
    for (size_t j = m_row.size() - 2; j >= 1; --j) {
        StackSummary with_d = m_row[j] + d;
        StackSummary with_s = m_row[j - 1] + s;
        if (StackSummary::ChooseFirst(with_d, with_s)) {
            m_row[j] = with_d;
        } else {
            m_row[j] = with_s;
            took_sat[j] = true;
        }
    }
    m_row[0] = m_row[0] + d;
    m_took_sat.push_back(std::move(took_sat));
    m_items.emplace_back(std::move(sat), std::move(dsat));
}

// Retraces the choices from the last item to the first, lowering j for each item taken as
// satisfied, then appends the chosen stacks in taking order above bottom. With three items, j = 2
// and sides sat, dsat, sat: item 2 lowers j to 1, item 1 leaves it, item 0 lowers it to 0.
InputStack ThresholdTable::Build(size_t j, const StackSummary& summary, std::vector<std::vector<unsigned char>> bottom) const
{
    if (summary.available == Availability::NO) return InputStack(summary, {});
    std::vector<bool> sat_side(m_items.size());
    for (size_t t = m_items.size(); t-- > 0;) {
        sat_side[t] = m_took_sat[t][j];
        if (sat_side[t]) --j;
    }
    assert(j == 0);
    std::vector<std::vector<unsigned char>> elems = std::move(bottom);
    for (size_t t = 0; t < m_items.size(); ++t) {
        const InputStack& part = sat_side[t] ? m_items[t].first : m_items[t].second;
        elems.insert(elems.end(), part.stack.begin(), part.stack.end());
    }
    return InputStack(summary, std::move(elems));
}

std::optional<std::vector<Opcode>> DecomposeScript(const CScript& script)
{
    std::vector<Opcode> out;
    CScript::const_iterator it = script.begin(), itend = script.end();
    while (it != script.end()) {
        std::vector<unsigned char> push_data;
        opcodetype opcode;
        if (!script.GetOp(it, opcode, push_data)) return {};
        // These opcodes push a number without data bytes, so the value is filled in: OP_5 gets
        // {5}, and ParseScriptNumber can read it like a pushed number.
        if (opcode >= OP_1 && opcode <= OP_16) {
            out.emplace_back(opcode, std::vector<unsigned char>{static_cast<unsigned char>(opcode - OP_1 + 1)});
            continue;
        }
        // The plain opcode goes in first and OP_VERIFY follows at the end of the loop body. After
        // the final reversal the decoder therefore meets OP_VERIFY before the opcode it belongs
        // to.
        if (opcode == OP_CHECKSIGVERIFY) {
            out.emplace_back(OP_CHECKSIG, std::vector<unsigned char>());
            opcode = OP_VERIFY;
        } else if (opcode == OP_CHECKMULTISIGVERIFY) {
            out.emplace_back(OP_CHECKMULTISIG, std::vector<unsigned char>());
            opcode = OP_VERIFY;
        } else if (opcode == OP_EQUALVERIFY) {
            out.emplace_back(OP_EQUAL, std::vector<unsigned char>());
            opcode = OP_VERIFY;
        } else if (opcode == OP_NUMEQUALVERIFY) {
            out.emplace_back(OP_NUMEQUAL, std::vector<unsigned char>());
            opcode = OP_VERIFY;
        } else if (opcode > OP_0 && opcode <= OP_PUSHDATA4) {
            if (!CheckMinimalPush(push_data, opcode)) return {};
        } else if (it != itend && (opcode == OP_CHECKSIG || opcode == OP_CHECKMULTISIG || opcode == OP_EQUAL || opcode == OP_NUMEQUAL) && (*it == OP_VERIFY)) {
            // The combined verify opcode must be used.
            return {};
        }
        out.emplace_back(opcode, std::move(push_data));
    }
    std::reverse(out.begin(), out.end());
    return out;
}

// OP_0 has no data and is answered first. Values above OP_PUSHDATA4 were filled in by
// DecomposeScript and skip the push check. An encoding CScriptNum refuses, such as an overlong
// one, throws and ends as the empty result.
std::optional<int64_t> ParseScriptNumber(const Opcode& in)
{
    if (in.first == OP_0) return 0;
    if (!in.second.empty()) {
        if (in.first <= OP_PUSHDATA4 && !CheckMinimalPush(in.second, in.first)) return {};
        try {
            return CScriptNum(in.second, true).GetInt64();
        } catch (const scriptnum_error&) {
        }
    }
    return {};
}

// Testing m before ')' lets a caller search for ')' itself. Looking for ',' gives 1 in "2,A,B)"
// and -1 in "B)", which is how the multisig parser recognises the last key.
int FindNextChar(Span<const char> sp, const char m)
{
    for (int i = 0; i < (int)sp.size(); ++i) {
        if (sp[i] == m) return i;
        if (sp[i] == ')') break;
    }
    return -1;
}

} // namespace internal
} // namespace miniscript
