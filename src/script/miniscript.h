/*
 * Builds, reads, prints and satisfies trees of script fragments. Text goes through FromString and
 * TextParser, scripts through FromScript, DecomposeScript and ScriptDecoder; both readers keep one
 * stack of steps to take and one of finished nodes. A Node computes its type, length and resource
 * bounds from its children while it is constructed, so the later sanity checks are plain reads.
 * The duplicate key mark is the exception: ComputeDuplicateKeys fills it in afterwards, and a tree
 * without it does not count as sane. ToScript and Satisfy walk the finished tree and ask ctx for
 * key bytes, signatures, preimages and lock checks.
 */
#ifndef VORLENT_SCRIPT_MINISCRIPT_H
#define VORLENT_SCRIPT_MINISCRIPT_H

#include <script/parsing.h>
#include <script/script.h>
#include <span.h>
#include <util/check.h>
#include <util/strencodings.h>

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

// Miniscript: typed trees of script fragments. The same templates serve descriptors (keys are
// positions into a descriptor's key list) and the signer (keys are CPubKey or XOnlyPubKey);
// a key context supplies everything that depends on what a key is.
//
// No walk over a tree recurses: parsing, decoding, printing, building, satisfying and
// destroying all use explicit stacks, so trees as deep as the script limits allow are safe.
namespace miniscript {

/** A set of type properties, one bit each; the empty set is the type of an invalid node. */
class Type
{
    // TypeLetterBit assigns the bits, 0 to 18 so far; a new property letter has to take a bit that
    // is still free, or two properties would be confused by each set operation.
    uint32_t m_flags;

public:
    // Being explicit, it keeps a plain integer from turning into a type unnoticed, for example in
    // an expression that mixes types with counts.
    explicit constexpr Type(uint32_t flags) noexcept : m_flags(flags) {}
    constexpr uint32_t Flags() const noexcept { return m_flags; }
    constexpr Type operator|(Type x) const noexcept { return Type(m_flags | x.m_flags); }
    constexpr Type operator&(Type x) const noexcept { return Type(m_flags & x.m_flags); }
    /** Whether this type has every property of x. */
    constexpr bool operator<<(Type x) const noexcept { return (x.m_flags & ~m_flags) == 0; }
    constexpr bool operator==(const Type& x) const noexcept = default;
    // Gives either the whole set or the empty one, which is neutral under |. This lets a type rule
    // be one union of conditional terms: "B"_mst.If(false) | "x"_mst is just "x"_mst.
    constexpr Type If(bool cond) const noexcept { return Type(cond ? m_flags : 0); }
};

// Clang before 15 leaves calls to consteval functions inside templates unevaluated and
// unresolved at link time: there the literal is constexpr, still checked wherever it is
// used in a constant expression, which the GCC build proves for every use.
#if defined(__clang__) && __clang_major__ < 15
#define VK_MINISCRIPT_LITERAL constexpr
#else
#define VK_MINISCRIPT_LITERAL consteval
#endif

/** The bit of one property letter; any other character is refused at compile time. */
VK_MINISCRIPT_LITERAL uint32_t TypeLetterBit(char c)
{
    switch (c) {
    case 'B': return 1u << 0;
    case 'V': return 1u << 1;
    case 'K': return 1u << 2;
    case 'W': return 1u << 3;
    case 'z': return 1u << 4;
    case 'o': return 1u << 5;
    case 'n': return 1u << 6;
    case 'd': return 1u << 7;
    case 'u': return 1u << 8;
    case 'e': return 1u << 9;
    case 'f': return 1u << 10;
    case 's': return 1u << 11;
    case 'm': return 1u << 12;
    case 'x': return 1u << 13;
    case 'g': return 1u << 14;
    case 'h': return 1u << 15;
    case 'i': return 1u << 16;
    case 'j': return 1u << 17;
    case 'k': return 1u << 18;
    }
    // Reaching a throw means the expression is no constant, and this is how the compiler comes to
    // refuse an unknown letter.
    throw std::logic_error("unknown type property letter");
}

// Unites the bits of the letters, so their order and repetition make no difference. "Bz" is bit 0
// plus bit 4, flags 17. Used with <<, a literal of several letters asks for all of them at once.
VK_MINISCRIPT_LITERAL Type operator""_mst(const char* c, size_t l)
{
    uint32_t flags = 0;
    for (size_t i = 0; i < l; ++i) flags |= TypeLetterBit(c[i]);
    return Type(flags);
}

// A new fragment needs a rule in ComputeType, ComputeScriptLen, the Calc methods of Node, ToString
// and the satisfaction code, whose fallbacks assert. ToScript has no such fallback and would write
// nothing for it. Both readers need a way to produce it as well.
enum class Fragment {
    CONST_0,
    CONST_1,
    PK_K,
    PK_H,
    OLDER,
    AFTER,
    SHA256,
    HASH256,
    RIPEMD160,
    HASH160,
    WRAPPER_A,
    WRAPPER_S,
    WRAPPER_C,
    WRAPPER_D,
    WRAPPER_V,
    WRAPPER_J,
    WRAPPER_N,
    AND_V,
    AND_B,
    OR_B,
    OR_C,
    OR_D,
    OR_I,
    ANDOR,
    THRESH,
    MULTI,
    MULTI_A,
};

// Decides more than the length limit: which of multi and multi_a is allowed, the size of keys and
// signatures in the estimates, whether a d: wrapper gets u, and whether opcodes and starting
// elements or the peak stack height are held to a limit.
enum class MiniscriptContext {
    P2WSH = 0,
    TAPSCRIPT = 1,
};

// In a concatenation NO wins over MAYBE and MAYBE over YES. In a choice, the signature and
// malleability rules come first, and YES beats MAYBE when they leave the matter open.
enum class Availability {
    NO = 0,
    YES = 1,
    MAYBE = 2,
};

bool IsTapscript(MiniscriptContext ms_ctx);
/** The longest valid script: 3600 bytes in P2WSH, 329482 in tapscript. */
uint32_t MaxScriptLen(MiniscriptContext ms_ctx);

template <typename Key>
struct Node;
// Nodes are shared and const, so one subtree may hang below several parents. The destructor of
// Node relies on the use count of this pointer to know whether it may take a child apart.
template <typename Key>
using NodeRef = std::shared_ptr<const Node<Key>>;

template <typename Key, typename... Args>
NodeRef<Key> MakeNodeRef(Args&&... args)
{
    return std::make_shared<const Node<Key>>(std::forward<Args>(args)...);
}

namespace internal {

Type SanitizeType(Type e);
Type ComputeType(Fragment fragment, Type x, Type y, Type z, const std::vector<Type>& sub_types, uint32_t k, size_t data_size, size_t n_subs, size_t n_keys, MiniscriptContext ms_ctx);
size_t ComputeScriptLen(Fragment fragment, Type sub0_type, size_t subsize, uint32_t k, size_t n_subs, size_t n_keys, MiniscriptContext ms_ctx);

/** An optional count; absent means impossible. */
struct OptMax {
    // An absent count spoils a sum but is ignored by a choice, because a sequence needs both parts
    // and an alternative needs one: absent + 3 is absent, while absent | 3 is 3.
    bool valid{false};
    uint32_t value{0};
    constexpr OptMax() = default;
    // The implicit conversion allows table rows such as {4, 0, {}}, where 0 is a possible path
    // that costs nothing extra and {} is a path that does not exist.
    constexpr OptMax(uint32_t v) : valid(true), value(v) {}
    friend constexpr OptMax operator+(OptMax a, OptMax b) { return (a.valid && b.valid) ? OptMax(a.value + b.value) : OptMax(); }
    friend constexpr OptMax operator|(OptMax a, OptMax b)
    {
        if (!a.valid) return b;
        if (!b.valid) return a;
        return OptMax(std::max(a.value, b.value));
    }
};

/** A set of execution traces: how many elements they remove, and how high they rise above the end size. */
struct StackEffect {
    // As in OptMax, a set that is not valid has no traces at all. net_removed is the height at the
    // start minus that at the end, so it is negative when elements are added: a push is {-1, 0},
    // as it ends at its highest point.
    bool valid{false};
    int32_t net_removed{0};
    int32_t peak_extra{0};
    constexpr StackEffect() = default;
    constexpr StackEffect(int32_t removed, int32_t peak) : valid(true), net_removed(removed), peak_extra(peak) {}
    // Takes the two maxima separately, so the result may match no single trace but bounds them
    // all: {2, 2} | {-1, 4} is {2, 4}.
    friend constexpr StackEffect operator|(StackEffect a, StackEffect b)
    {
        if (!a.valid) return b;
        if (!b.valid) return a;
        return StackEffect(std::max(a.net_removed, b.net_removed), std::max(a.peak_extra, b.peak_extra));
    }
    // b runs after a. The end of a lies b.net_removed above the final height, so the peak of a is
    // shifted by that amount before the two peaks are compared. A push followed by an equality
    // test is {-1, 0} + {1, 1}, which gives {0, 1}.
    friend constexpr StackEffect operator+(StackEffect a, StackEffect b)
    {
        if (!a.valid || !b.valid) return StackEffect();
        return StackEffect(a.net_removed + b.net_removed, std::max(b.peak_extra, b.net_removed + a.peak_extra));
    }
};

// count is charged whichever path runs. sat and dsat hold what a path adds at run time; in CalcOps
// that starts from the keys of a multi and is passed up by its parents.
struct OpsInfo {
    uint32_t count{0};
    OptMax sat;
    OptMax dsat;
};

// The two outcomes are kept apart because parents mix them: or_b, for instance, pairs the
// satisfaction of one child with the dissatisfaction of the other.
struct StackInfo {
    StackEffect sat;
    StackEffect dsat;
};

// Upper bounds in bytes, with one length byte counted for each element, the same measure as
// InputStack::size.
struct WitnessInfo {
    OptMax sat;
    OptMax dsat;
};

/** The flags and size of a candidate stack: everything the choice between stacks looks at. */
struct StackSummary {
    Availability available{Availability::YES};
    bool has_sig{false};
    bool malleable{false};
    bool non_canon{false};
    size_t size{0};

    StackSummary& SetAvailable(Availability avail);
    /** Concatenation. */
    friend StackSummary operator+(const StackSummary& a, const StackSummary& b);
    /** Whether the choice between a (first) and b takes a; the chosen one is marked malleable when neither has a signature. */
    static bool ChooseFirst(StackSummary& a, StackSummary& b);
};

// Inline: the threshold tables call these for every pair of entries.
inline StackSummary& StackSummary::SetAvailable(Availability avail)
{
    available = avail;
    // The same clearing as in InputStack::SetAvailable, without elements to drop; the two have to
    // stay in step because summaries and stacks are converted into each other.
    if (avail == Availability::NO) {
        size = std::numeric_limits<size_t>::max();
        has_sig = false;
        malleable = false;
        non_canon = false;
    }
    return *this;
}

inline StackSummary operator+(const StackSummary& a, const StackSummary& b)
{
    StackSummary ret;
    // An unavailable stack has the largest size_t as its size, and adding to it would wrap around.
    // The 0 set in that case lasts until SetAvailable below replaces it with the maximum.
    ret.size = (a.available != Availability::NO && b.available != Availability::NO) ? a.size + b.size : 0;
    ret.has_sig = a.has_sig || b.has_sig;
    ret.malleable = a.malleable || b.malleable;
    ret.non_canon = a.non_canon || b.non_canon;
    // NO is tested before MAYBE, so a stack with one impossible part is impossible even if the
    // other part is undecided. SetAvailable also clears the flags that were just merged.
    if (a.available == Availability::NO || b.available == Availability::NO) {
        ret.SetAvailable(Availability::NO);
    } else if (a.available == Availability::MAYBE || b.available == Availability::MAYBE) {
        ret.available = Availability::MAYBE;
    } else {
        ret.available = Availability::YES;
    }
    return ret;
}

inline bool StackSummary::ChooseFirst(StackSummary& a, StackSummary& b)
{
    // With both unavailable this answers false and b is taken, which is equally unavailable, so
    // callers need no test of their own.
    if (a.available == Availability::NO) return false;
    if (b.available == Availability::NO) return true;
    // An option without a signature wins over one that has it. Someone without the keys could put
    // the unsigned one in its place, so presenting the signed one would leave a witness others can
    // change.
    if (!a.has_sig && b.has_sig) return true;
    if (!b.has_sig && a.has_sig) return false;
    if (!a.has_sig && !b.has_sig) {
        // With no signature on either side, anyone could exchange one option for the other. Both
        // get the flag so that whichever is chosen carries it, and this is why the parameters are
        // not const.
        a.malleable = true;
        b.malleable = true;
    } else {
        if (b.malleable && !a.malleable) return true;
        if (a.malleable && !b.malleable) return false;
    }
    // Between two finished stacks the smaller wins, between two undecided ones the larger, which
    // errs towards a high size. With sizes 73 and 34, YES picks 34 and MAYBE picks 73; equal sizes
    // go to a.
    if (a.available == Availability::YES && b.available == Availability::YES) return a.size <= b.size;
    if (a.available == Availability::MAYBE && b.available == Availability::MAYBE) return a.size >= b.size;
    return a.available == Availability::YES;
}

/** A candidate witness stack for satisfying or dissatisfying a node; elements bottom first. */
struct InputStack {
    Availability available{Availability::YES};
    bool has_sig{false};
    bool malleable{false};
    bool non_canon{false};
    // Counts one byte for the length of each element: an empty element is 1, a 32-byte one is 33.
    size_t size{0};
    std::vector<std::vector<unsigned char>> stack;

    InputStack() = default;
    // Members are initialised in the order they are declared, so size reads the length of in
    // before stack moves from it. Declaring stack above size would count an emptied vector.
    explicit InputStack(std::vector<unsigned char> in) : size(in.size() + 1), stack{std::move(in)} {}
    // Takes the summary as given and does not recompute the size from the elements, so the caller
    // has to pass a summary that describes exactly these elements.
    InputStack(const StackSummary& s, std::vector<std::vector<unsigned char>> elems)
        : available(s.available), has_sig(s.has_sig), malleable(s.malleable), non_canon(s.non_canon), size(s.size), stack(std::move(elems)) {}

    StackSummary Summary() const { return {available, has_sig, malleable, non_canon, size}; }
    InputStack& SetAvailable(Availability avail);
    InputStack& SetWithSig();
    InputStack& SetNonCanon();
    InputStack& SetMalleable(bool x = true);
    friend InputStack operator+(InputStack a, InputStack b);
    friend InputStack operator|(InputStack a, InputStack b);
};

/** a + b without touching either; no elements are copied when the result is unavailable. */
InputStack Concat(const InputStack& a, const InputStack& b);

extern const InputStack STACK_ZERO;
extern const InputStack STACK_ZERO32;
extern const InputStack STACK_ONE;
extern const InputStack STACK_EMPTY;
extern const InputStack STACK_INVALID;

// Both outcomes are needed because a parent may ask a child to fail. The dissatisfaction comes
// first: {STACK_INVALID, STACK_EMPTY} is a node that cannot fail and needs no input.
struct InputResult {
    InputStack nsat, sat;
    InputResult(InputStack in_nsat, InputStack in_sat) : nsat(std::move(in_nsat)), sat(std::move(in_sat)) {}
};

/**
 * The threshold tables of thresh, multi and multi_a: entry j is the best stack that satisfies
 * exactly j of the items taken so far. Each entry keeps only its summary and which side of the
 * last item it took, and the chosen stacks are laid out once at the end, so a wide threshold
 * costs quadratic bits instead of quadratic stacks.
 */
class ThresholdTable
{
    StackSummary m_init;
    std::vector<std::pair<InputStack, InputStack>> m_items; // (sat, dsat), in taking order
    // Has one entry more than items taken, since 0 satisfied items is an entry too.
    std::vector<StackSummary> m_row;
    // The vector for the first item has 2 entries, the next 3, and so on. Build reads item t at
    // the count that was still open when the row after t was complete.
    std::vector<std::vector<bool>> m_took_sat; // per item, per entry of the row after it

public:
    // Build lays out the items and the bottom elements it is given, so elements in init would go
    // missing; the assert refuses them.
    explicit ThresholdTable(const InputStack& init) : m_init(init.Summary()), m_row{init.Summary()} { assert(init.stack.empty()); }
    void Add(InputStack sat, InputStack dsat);
    size_t Entries() const { return m_row.size(); }
    // Returns a reference so that thresh can flag entries once the row is complete. Such flags do
    // not alter which items Build picks, as that follows from m_took_sat.
    StackSummary& Entry(size_t j) { return m_row[j]; }
    /** The elements of entry j (the summary is the caller's, as possibly re-flagged). */
    InputStack Build(size_t j, const StackSummary& summary, std::vector<std::vector<unsigned char>> bottom = {}) const;
};

/** One operation of a decomposed script: the opcode and its pushed bytes. */
using Opcode = std::pair<opcodetype, std::vector<unsigned char>>;

/** The script's operations in reverse order, verify opcodes split; none for non-minimal pushes or split verify pairs. */
std::optional<std::vector<Opcode>> DecomposeScript(const CScript& script);
std::optional<int64_t> ParseScriptNumber(const Opcode& in);

/** Index of c in sp, or -1 when a ')' or the end comes first. */
int FindNextChar(Span<const char> sp, char c);

// The APPLY_ and BUILD_ steps combine finished nodes, the others read text. On the step stack
// THRESH_NEXT is the one that uses the two integers, the number of children so far and the
// threshold.
enum class ParseStep {
    EXPR_WITH_WRAPPERS,
    BARE_EXPR,
    APPLY_S,
    APPLY_A,
    APPLY_C,
    APPLY_D,
    APPLY_V,
    APPLY_J,
    APPLY_N,
    APPLY_U,
    APPLY_T,
    BUILD_AND_N,
    BUILD_AND_V,
    BUILD_AND_B,
    BUILD_ANDOR,
    BUILD_OR_B,
    BUILD_OR_C,
    BUILD_OR_D,
    BUILD_OR_I,
    THRESH_NEXT,
    EXPECT_COMMA,
    EXPECT_CLOSE,
};

// EXPR decodes a single expression, SEQ a run of them joined by and_v. The two integers of a stack
// entry matter for THRESH_SUBS and MAKE_THRESH, which carry the child count and the threshold.
enum class DecodeStep {
    EXPR,
    SEQ,
    W_EXPR,
    EXPECT_SWAP,
    EXPECT_TOALT,
    MAKE_C,
    MAKE_D,
    MAKE_V,
    MAKE_J,
    MAKE_N,
    SEQ_MORE,
    MAKE_AND_V,
    MAKE_AND_B,
    MAKE_ANDOR,
    MAKE_OR_B,
    MAKE_OR_C,
    MAKE_OR_D,
    THRESH_SUBS,
    MAKE_THRESH,
    AFTER_ENDIF,
    AFTER_NOTIF,
    AFTER_ELSE,
};

/** Appends opcodes, integers (AppendInt64), byte pushes and scripts (raw bytes) in order. */
inline void BuildScriptPart(CScript& out, opcodetype op) { out << op; }
inline void BuildScriptPart(CScript& out, int64_t n) { out << n; }
inline void BuildScriptPart(CScript& out, const std::vector<unsigned char>& data) { out << Span<const unsigned char>{data}; }
// Inserts the bytes as they are, whereas the overload for a byte vector writes a push with its
// length. Passing a script as a plain byte vector would turn it into data.
inline void BuildScriptPart(CScript& out, const CScript& script) { out.insert(out.end(), script.begin(), script.end()); }

template <typename Key, typename Ctx>
NodeRef<Key> Parse(Span<const char> in, const Ctx& ctx);
template <typename Key, typename Ctx, typename I>
NodeRef<Key> DecodeScript(I& in, I last, const Ctx& ctx);

} // namespace internal

template <typename First, typename... Rest>
CScript BuildScript(First&& first, Rest&&... rest)
{
    CScript out;
    // A script given as an rvalue is taken over instead of copied. ToScript passes its output this
    // way for each addition, which keeps the total cost linear; an lvalue would be copied.
    if constexpr (std::is_same_v<std::remove_cvref_t<First>, CScript>) {
        out = std::forward<First>(first);
    } else {
        internal::BuildScriptPart(out, first);
    }
    (internal::BuildScriptPart(out, rest), ...);
    return out;
}

// The order of the members matters, as they are initialised in it. The Calc methods read fragment,
// k, keys, data, subs and ms_ctx of this node and the finished figures of its children, so the
// calculated fields have to stay below the inputs.
template <typename Key>
struct Node {
    const Fragment fragment;
    const uint32_t k = 0;
    const std::vector<Key> keys;
    const std::vector<unsigned char> data;
    std::vector<NodeRef<Key>> subs; // only the destructor changes it
    const MiniscriptContext ms_ctx;

private:
    const internal::OpsInfo ops_info;
    const internal::StackInfo stack_info;
    const internal::WitnessInfo witness_info;
    const Type node_type;
    const size_t script_len;

public:
    // Empty until ComputeDuplicateKeys has run on this node or one above it, and NoDuplicateKeys
    // treats empty as a failure. It is mutable because finished nodes are reached through const
    // pointers; filling it in is therefore a write to a tree that others may share.
    mutable std::optional<bool> has_duplicate_keys;

    // Frees the tree without recursion. A child's children move up only when this node holds
    // the last reference to that child; a child still referenced elsewhere keeps its subtree.
    ~Node()
    {
        // Letting the vector destroy its elements would nest one destructor call per level of the
        // tree. Here the grandchildren move up before a child dies, so the child is destroyed with
        // an empty list and the depth stays constant.
        while (!subs.empty()) {
            NodeRef<Key> node = std::move(subs.back());
            subs.pop_back();
            if (node.use_count() == 1) {
                // Every node is made non-const by make_shared and only viewed as const.
                auto& child_subs = const_cast<Node&>(*node).subs;
                while (!child_subs.empty()) {
                    subs.push_back(std::move(child_subs.back()));
                    child_subs.pop_back();
                }
            }
        }
    }

    // CalcOps already indexes subs by fragment, before CalcNodeType gets to the arity asserts, so
    // a caller has to pass the right number of children from the start. The reading code checks
    // counts and ranges before it builds.
    Node(MiniscriptContext ctx, Fragment nt, std::vector<NodeRef<Key>> sub, std::vector<unsigned char> arg, uint32_t val = 0)
        : fragment(nt), k(val), data(std::move(arg)), subs(std::move(sub)), ms_ctx(ctx), ops_info(CalcOps()), stack_info(CalcStackSize()), witness_info(CalcWitnessSize()), node_type(CalcNodeType()), script_len(CalcScriptLen()) {}
    Node(MiniscriptContext ctx, Fragment nt, std::vector<unsigned char> arg, uint32_t val = 0)
        : Node(ctx, nt, std::vector<NodeRef<Key>>{}, std::move(arg), val) {}
    // The counterpart for fragments with keys; data stays empty here as keys do above. The
    // remaining constructors pass empty lists on to one of these two.
    Node(MiniscriptContext ctx, Fragment nt, std::vector<NodeRef<Key>> sub, std::vector<Key> key, uint32_t val = 0)
        : fragment(nt), k(val), keys(std::move(key)), subs(std::move(sub)), ms_ctx(ctx), ops_info(CalcOps()), stack_info(CalcStackSize()), witness_info(CalcWitnessSize()), node_type(CalcNodeType()), script_len(CalcScriptLen()) {}
    Node(MiniscriptContext ctx, Fragment nt, std::vector<Key> key, uint32_t val = 0)
        : Node(ctx, nt, std::vector<NodeRef<Key>>{}, std::move(key), val) {}
    Node(MiniscriptContext ctx, Fragment nt, std::vector<NodeRef<Key>> sub, uint32_t val = 0)
        : Node(ctx, nt, std::move(sub), std::vector<Key>{}, val) {}
    Node(MiniscriptContext ctx, Fragment nt, uint32_t val = 0)
        : Node(ctx, nt, std::vector<NodeRef<Key>>{}, std::vector<Key>{}, val) {}

    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    bool IsTapscript() const { return miniscript::IsTapscript(ms_ctx); }

    /**
     * Post-order evaluation with an explicit stack. downfn(state, node, index) gives a child's
     * state; upfn(state, node, child results) gives the node's result or none, which ends the walk.
     */
    template <typename Result, typename State, typename DownFn, typename UpFn>
    std::optional<Result> TreeEvalMaybe(State root_state, DownFn downfn, UpFn upfn) const
    {
        struct StackElem {
            const Node& node;
            // Number of children already started; the node itself is evaluated once this reaches
            // the size of subs.
            size_t expanded;
            State state;
        };
        std::vector<StackElem> stack;
        std::vector<Result> results;
        stack.push_back(StackElem{*this, 0, std::move(root_state)});
        while (!stack.empty()) {
            // The reference points into the tree and not into the stack vector, so it remains good
            // after push_back reallocates. The stack entry itself is fetched again through back()
            // for the same reason.
            const Node& node = stack.back().node;
            if (stack.back().expanded < node.subs.size()) {
                size_t child_index = stack.back().expanded++;
                State child_state = downfn(stack.back().state, node, child_index);
                stack.push_back(StackElem{*node.subs[child_index], 0, std::move(child_state)});
                continue;
            }
            assert(results.size() >= node.subs.size());
            // Children finish in order, so their results are the last subs.size() entries. For
            // or_b(X,Y) the list grows to X, then X Y, and upfn turns the two into one. It gets
            // them as a mutable span and may move out of them, since they are erased right after.
            std::optional<Result> result{upfn(std::move(stack.back().state), node, Span<Result>{results}.last(node.subs.size()))};
            if (!result) return {};
            results.erase(results.end() - node.subs.size(), results.end());
            results.push_back(std::move(*result));
            stack.pop_back();
        }
        // One result is left for the root, because each node replaces the results of its children
        // with its own.
        assert(results.size() == 1);
        return std::move(results[0]);
    }

    template <typename Result, typename UpFn>
    Result TreeEval(UpFn upfn) const
    {
        struct DummyState {};
        return std::move(*TreeEvalMaybe<Result>(
            DummyState{}, [](DummyState, const Node&, size_t) { return DummyState{}; },
            [&upfn](DummyState, const Node& node, Span<Result> subs) {
                Result res{upfn(node, subs)};
                // Wrapping the result once more matters when Result is itself an optional, as in
                // ComputeDuplicateKeys: an empty inner value is then an ordinary result and does
                // not end the walk. It also means that the dereference above has a value to read.
                return std::optional<Result>(std::move(res));
            }));
    }

    /** Marks every node with whether its subtree repeats a key, under ctx's key ordering. */
    template <typename Ctx>
    void ComputeDuplicateKeys(const Ctx& ctx) const
    {
        struct Comp {
            const Ctx* ctx_ptr;
            // Two keys that KeyLess orders neither way count as the same key, even if == would
            // tell them apart. The pointer has to outlive the sets, which live no longer than this
            // call.
            bool operator()(const Key& a, const Key& b) const { return ctx_ptr->KeyLess(a, b); }
        };
        using KeySet = std::set<Key, Comp>;
        auto upfn = [&ctx](const Node& node, Span<std::optional<KeySet>> subs) -> std::optional<KeySet> {
            // An empty result tells the parent that a key repeats below. A node marked false
            // earlier is still worked through, because the parent needs its set of keys.
            if (node.has_duplicate_keys.has_value() && *node.has_duplicate_keys) return {};
            for (auto& sub : subs) {
                if (!sub.has_value()) {
                    node.has_duplicate_keys = true;
                    return {};
                }
            }
            size_t keys_count = node.keys.size();
            KeySet key_set{node.keys.begin(), node.keys.end(), Comp{&ctx}};
            if (key_set.size() != keys_count) {
                node.has_duplicate_keys = true;
                return {};
            }
            // Repeats inside this node were found above by comparing set size with key count; this
            // loop finds keys shared between children or with the node.
            for (auto& sub : subs) {
                keys_count += sub->size();
                // The count is raised before the swap, while *sub still has its own size. Merging
                // the smaller set into the larger keeps a long chain from moving its whole set at
                // each level. merge leaves equal keys behind, so {A,B} with {B,C} ends at 3
                // instead of 4 and shows the repeat.
                if (key_set.size() < sub->size()) std::swap(key_set, *sub);
                key_set.merge(*sub);
                if (key_set.size() != keys_count) {
                    node.has_duplicate_keys = true;
                    return {};
                }
            }
            node.has_duplicate_keys = false;
            return key_set;
        };
        TreeEval<std::optional<KeySet>>(upfn);
    }

    size_t ScriptSize() const { return script_len; }
    Type GetType() const { return node_type; }
    Type NodeType() const { return node_type; }
    uint32_t GetStaticOps() const { return ops_info.count; }
    const internal::OpsInfo& Ops() const { return ops_info; }
    const internal::StackInfo& Stack() const { return stack_info; }
    const internal::WitnessInfo& Witness() const { return witness_info; }

    std::optional<uint32_t> SatOpsCount() const
    {
        if (!ops_info.sat.valid) return {};
        return ops_info.count + ops_info.sat.value;
    }
    // net_removed is start minus end, and a B, K or W node leaves one element, so adding 1 gives
    // the elements it starts from. pk(A) pushes a key and checks it, net 0, which gives 1: the
    // signature. A V node leaves nothing and gets no addition.
    std::optional<uint32_t> SatStackSize() const
    {
        if (!stack_info.sat.valid) return {};
        return stack_info.sat.net_removed + (node_type << "K"_mst || node_type << "B"_mst || node_type << "W"_mst ? 1 : 0);
    }
    // Here the peak above the end height is taken instead. For pk(A) it is 1, plus the one element
    // left, so 2: the signature and the key on top of it.
    std::optional<uint32_t> SatExecStackSize() const
    {
        if (!stack_info.sat.valid) return {};
        return stack_info.sat.peak_extra + (node_type << "K"_mst || node_type << "B"_mst || node_type << "W"_mst ? 1 : 0);
    }
    std::optional<uint32_t> SatWitnessSize() const
    {
        if (!witness_info.sat.valid) return {};
        return witness_info.sat.value;
    }

    // Tests the type, which is empty when a child did not fit, and the length limit of the
    // context. It says nothing about malleability, keys or locks.
    bool Valid() const { return !(node_type == ""_mst) && script_len <= MaxScriptLen(ms_ctx); }
    bool ValidTopLevel() const { return Valid() && node_type << "B"_mst; }
    bool NonMalleable() const { return node_type << "m"_mst; }
    bool NeedsSignature() const { return node_type << "s"_mst; }
    bool NoTimelockMix() const { return node_type << "k"_mst; }
    bool NoDuplicateKeys() const { return has_duplicate_keys.has_value() && !*has_duplicate_keys; }
    // The opcode limit applies outside tapscript. A node without a satisfaction passes, since no
    // successful run exists that could exceed it; Satisfiable answers that question.
    bool WithinOpsLimit() const
    {
        if (IsTapscript()) return true;
        const auto ops = SatOpsCount();
        return !ops || *ops <= MAX_OPS_PER_SCRIPT;
    }
    // P2WSH is judged by the number of elements at the start, tapscript by the highest point
    // reached during the run.
    bool WithinStackLimit() const
    {
        if (IsTapscript()) {
            const auto exec = SatExecStackSize();
            return !exec || *exec <= uint32_t(MAX_STACK_SIZE);
        }
        const auto elems = SatStackSize();
        return !elems || *elems <= 100;
    }
    bool SatisfactionsWithinLimits() const { return Valid() && WithinOpsLimit() && WithinStackLimit(); }
    bool SaneSubexpression() const { return SatisfactionsWithinLimits() && NonMalleable() && NoTimelockMix() && NoDuplicateKeys(); }
    // Asks for a B type and a signature beyond what a sub-expression needs. A tree can therefore
    // fail here while FirstInsaneSub finds nothing: older(1) alone passes each sub-expression
    // check once duplicate keys were computed, but has no signature.
    bool Sane() const { return ValidTopLevel() && SaneSubexpression() && NeedsSignature(); }
    bool Satisfiable() const { return stack_info.sat.valid; }
    bool IsSane() const { return Sane(); }

    /** The leftmost, deepest sub-expression that is not sane, or null. Points into this tree. */
    const Node* FirstInsaneSub() const
    {
        // The evaluation runs upwards, so a child's finding is returned before the node itself is
        // judged, and the first child with a finding wins.
        return TreeEval<const Node*>([](const Node& node, Span<const Node*> subs) -> const Node* {
            for (auto& sub : subs) {
                if (sub) return sub;
            }
            if (!node.SaneSubexpression()) return &node;
            return nullptr;
        });
    }

    /**
     * The text form; none when ctx cannot print a key. Written in one pass into a single
     * string, so that long wrapper chains do not copy their child's text at every level.
     */
    template <typename Ctx>
    std::optional<std::string> ToString(const Ctx& ctx) const
    {
        // Nodes printed as a letter before their child (wrappers and the t:, l:, u: forms).
        auto letter = [](const Node& node) -> char {
            switch (node.fragment) {
            case Fragment::WRAPPER_A: return 'a';
            case Fragment::WRAPPER_S: return 's';
            case Fragment::WRAPPER_C: return 'c';
            case Fragment::WRAPPER_D: return 'd';
            case Fragment::WRAPPER_V: return 'v';
            case Fragment::WRAPPER_J: return 'j';
            case Fragment::WRAPPER_N: return 'n';
            case Fragment::AND_V: return node.subs[1]->fragment == Fragment::CONST_1 ? 't' : 0;
            case Fragment::OR_I:
                // The left child is looked at first, so or_i(0,0) prints as l:0 and never as u:0.
                // Zero as the return value means that the node prints under its own name.
                if (node.subs[0]->fragment == Fragment::CONST_0) return 'l';
                if (node.subs[1]->fragment == Fragment::CONST_0) return 'u';
                return 0;
            default: return 0;
            }
        };
        const bool is_tapscript = IsTapscript();
        std::string out;
        auto key_text = [&](const Key& key) -> bool {
            auto key_str = ctx.ToString(key);
            if (!key_str) return false;
            out += *key_str;
            return true;
        };
        // Writes what comes before the node's first printed child (all of it for a leaf);
        // gives the number of children printed, or none when a key cannot be printed.
        auto open = [&](const Node& node, bool wrapped) -> std::optional<size_t> {
            const char c = letter(node);
            // A c: over a bare key prints as pk(...) or pkh(...), written completely here.
            // Returning 0 children keeps the loop from visiting the key node as well.
            if (c == 'c' && (node.subs[0]->fragment == Fragment::PK_K || node.subs[0]->fragment == Fragment::PK_H)) {
                if (wrapped) out += ':';
                out += node.subs[0]->fragment == Fragment::PK_K ? "pk(" : "pkh(";
                if (!key_text(node.subs[0]->keys[0])) return std::nullopt;
                out += ')';
                return 0;
            }
            // Letters follow each other without a colon, as in "av:". The colon is written by the
            // first node below them that prints under a name, which learns from wrapped that a
            // letter came before.
            if (c) {
                out += c;
                return 1;
            }
            if (wrapped) out += ':';
            switch (node.fragment) {
            case Fragment::PK_K: out += "pk_k("; if (!key_text(node.keys[0])) return std::nullopt; out += ')'; return 0;
            case Fragment::PK_H: out += "pk_h("; if (!key_text(node.keys[0])) return std::nullopt; out += ')'; return 0;
            case Fragment::AFTER: out += "after(" + std::to_string(node.k) + ")"; return 0;
            case Fragment::OLDER: out += "older(" + std::to_string(node.k) + ")"; return 0;
            case Fragment::HASH256: out += "hash256(" + HexStr(node.data) + ")"; return 0;
            case Fragment::HASH160: out += "hash160(" + HexStr(node.data) + ")"; return 0;
            case Fragment::SHA256: out += "sha256(" + HexStr(node.data) + ")"; return 0;
            case Fragment::RIPEMD160: out += "ripemd160(" + HexStr(node.data) + ")"; return 0;
            case Fragment::CONST_1: out += '1'; return 0;
            case Fragment::CONST_0: out += '0'; return 0;
            case Fragment::AND_V: out += "and_v("; return 2;
            case Fragment::AND_B: out += "and_b("; return 2;
            case Fragment::OR_B: out += "or_b("; return 2;
            case Fragment::OR_D: out += "or_d("; return 2;
            case Fragment::OR_C: out += "or_c("; return 2;
            case Fragment::OR_I: out += "or_i("; return 2;
            case Fragment::ANDOR:
                // andor(X,Y,0) has the short form and_n(X,Y): the third child stays unprinted and
                // the count is 2, and TextParser adds the 0 again.
                if (node.subs[2]->fragment == Fragment::CONST_0) {
                    out += "and_n(";
                    return 2;
                }
                out += "andor(";
                return 3;
            case Fragment::MULTI:
            case Fragment::MULTI_A:
                CHECK_NONFATAL(is_tapscript == (node.fragment == Fragment::MULTI_A));
                out += node.fragment == Fragment::MULTI ? "multi(" : "multi_a(";
                out += std::to_string(node.k);
                for (const auto& key : node.keys) {
                    out += ',';
                    if (!key_text(key)) return std::nullopt;
                }
                out += ')';
                return 0;
            case Fragment::THRESH:
                out += "thresh(" + std::to_string(node.k);
                return node.subs.size();
            default: break;
            }
            assert(false);
            return std::nullopt;
        };
        struct Visit {
            const Node* node;
            bool wrapped;
            size_t pos;
            size_t count;
        };
        std::vector<Visit> todo{{this, false, 0, 0}};
        while (!todo.empty()) {
            Visit& top = todo.back();
            const Node& node = *top.node;
            // Position 0 marks the first visit, so the opening text is written once. A leaf has
            // count 0 and is popped in the same pass, without a closing bracket since its text is
            // already complete.
            if (top.pos == 0) {
                const auto count = open(node, top.wrapped);
                if (!count) return std::nullopt;
                top.count = *count;
            }
            const char c = letter(node);
            if (top.pos == top.count) {
                if (!c && top.count > 0) out += ')';
                todo.pop_back();
                continue;
            }
            const size_t pos = top.pos++;
            // thresh has written its k after the bracket, so even its first child needs a comma. A
            // letter node prints one child and needs none.
            if (!c && (pos > 0 || node.fragment == Fragment::THRESH)) out += ',';
            // l: hides the 0 at index 0 and prints index 1; t: and u: hide index 1, and their
            // position 0 is already the right child.
            const size_t index = c == 'l' ? 1 : pos;
            // May reallocate the vector and leave top dangling; nothing reads top after this line.
            todo.push_back({node.subs[index].get(), c != 0, 0, 0});
        }
        return out;
    }

    /**
     * The script: verify forms where a child's result is verified right after it. Written in
     * one pass into a single script (each node's opcodes before, between and after its
     * children), so that chains of wrappers that put opcodes in front of their child cost
     * linear time, not a copy of the child's script per level.
     */
    template <typename Ctx>
    CScript ToScript(const Ctx& ctx) const
    {
        const bool is_tapscript = IsTapscript();
        CScript out;
        // Opcodes of node before its child at position pos of its visiting order (pos ==
        // subs.size(): after the last child).
        auto emit = [&](const Node& node, bool verify, size_t pos) {
            const size_t n_subs = node.subs.size();
            switch (node.fragment) {
            case Fragment::PK_K: out = BuildScript(std::move(out), ctx.ToPKBytes(node.keys[0])); break;
            case Fragment::PK_H: out = BuildScript(std::move(out), OP_DUP, OP_HASH160, ctx.ToPKHBytes(node.keys[0]), OP_EQUALVERIFY); break;
            case Fragment::OLDER: out = BuildScript(std::move(out), int64_t(node.k), OP_CHECKSEQUENCEVERIFY); break;
            case Fragment::AFTER: out = BuildScript(std::move(out), int64_t(node.k), OP_CHECKLOCKTIMEVERIFY); break;
            // Hash fragments check the size first, so the input must be 32 bytes before it is
            // hashed. For and v: wrapper the closing comparison takes the combined verify form.
            case Fragment::SHA256: out = BuildScript(std::move(out), OP_SIZE, int64_t{32}, OP_EQUALVERIFY, OP_SHA256, node.data, verify ? OP_EQUALVERIFY : OP_EQUAL); break;
            case Fragment::RIPEMD160: out = BuildScript(std::move(out), OP_SIZE, int64_t{32}, OP_EQUALVERIFY, OP_RIPEMD160, node.data, verify ? OP_EQUALVERIFY : OP_EQUAL); break;
            case Fragment::HASH256: out = BuildScript(std::move(out), OP_SIZE, int64_t{32}, OP_EQUALVERIFY, OP_HASH256, node.data, verify ? OP_EQUALVERIFY : OP_EQUAL); break;
            case Fragment::HASH160: out = BuildScript(std::move(out), OP_SIZE, int64_t{32}, OP_EQUALVERIFY, OP_HASH160, node.data, verify ? OP_EQUALVERIFY : OP_EQUAL); break;
            case Fragment::WRAPPER_A: out = BuildScript(std::move(out), pos == 0 ? OP_TOALTSTACK : OP_FROMALTSTACK); break;
            case Fragment::WRAPPER_S: if (pos == 0) out = BuildScript(std::move(out), OP_SWAP); break;
            case Fragment::WRAPPER_C: if (pos == 1) out = BuildScript(std::move(out), verify ? OP_CHECKSIGVERIFY : OP_CHECKSIG); break;
            case Fragment::WRAPPER_D: out = pos == 0 ? BuildScript(std::move(out), OP_DUP, OP_IF) : BuildScript(std::move(out), OP_ENDIF); break;
            // A child without x has already ended in a verify opcode, because child_verify asked
            // for it. A second OP_VERIFY would take one more element off the stack.
            case Fragment::WRAPPER_V: if (pos == 1 && node.subs[0]->GetType() << "x"_mst) out = BuildScript(std::move(out), OP_VERIFY); break;
            case Fragment::WRAPPER_J: out = pos == 0 ? BuildScript(std::move(out), OP_SIZE, OP_0NOTEQUAL, OP_IF) : BuildScript(std::move(out), OP_ENDIF); break;
            case Fragment::WRAPPER_N: if (pos == 1) out = BuildScript(std::move(out), OP_0NOTEQUAL); break;
            case Fragment::CONST_1: out = BuildScript(std::move(out), OP_1); break;
            case Fragment::CONST_0: out = BuildScript(std::move(out), OP_0); break;
            case Fragment::AND_V: break;
            case Fragment::AND_B: if (pos == 2) out = BuildScript(std::move(out), OP_BOOLAND); break;
            case Fragment::OR_B: if (pos == 2) out = BuildScript(std::move(out), OP_BOOLOR); break;
            // OP_IFDUP duplicates a true result, so that OP_NOTIF can consume the copy and the
            // result of X remains. or_c below does without it, as its X result is not kept.
            case Fragment::OR_D: if (pos == 1) out = BuildScript(std::move(out), OP_IFDUP, OP_NOTIF); else if (pos == 2) out = BuildScript(std::move(out), OP_ENDIF); break;
            case Fragment::OR_C: if (pos == 1) out = BuildScript(std::move(out), OP_NOTIF); else if (pos == 2) out = BuildScript(std::move(out), OP_ENDIF); break;
            case Fragment::OR_I: out = BuildScript(std::move(out), pos == 0 ? OP_IF : pos == 1 ? OP_ELSE : OP_ENDIF); break;
            // Visited as X, Z, Y.
            case Fragment::ANDOR: if (pos > 0) out = BuildScript(std::move(out), pos == 1 ? OP_NOTIF : pos == 2 ? OP_ELSE : OP_ENDIF); break;
            case Fragment::MULTI: {
                CHECK_NONFATAL(!is_tapscript);
                out = BuildScript(std::move(out), int64_t(node.k));
                for (const auto& key : node.keys) out = BuildScript(std::move(out), ctx.ToPKBytes(key));
                out = BuildScript(std::move(out), int64_t(node.keys.size()), verify ? OP_CHECKMULTISIGVERIFY : OP_CHECKMULTISIG);
                break;
            }
            case Fragment::MULTI_A: {
                CHECK_NONFATAL(is_tapscript);
                // The first signature check starts the count and OP_CHECKSIGADD raises it for
                // later keys. multi_a(2,A,B) becomes A OP_CHECKSIG B OP_CHECKSIGADD 2 OP_NUMEQUAL.
                out = BuildScript(std::move(out), ctx.ToPKBytes(*node.keys.begin()), OP_CHECKSIG);
                for (auto it = node.keys.begin() + 1; it != node.keys.end(); ++it) out = BuildScript(std::move(out), ctx.ToPKBytes(*it), OP_CHECKSIGADD);
                out = BuildScript(std::move(out), int64_t(node.k), verify ? OP_NUMEQUALVERIFY : OP_NUMEQUAL);
                break;
            }
            case Fragment::THRESH:
                // pos is the number of children written so far. thresh(2,A,B,C) writes nothing at
                // 0 and 1, an OP_ADD at 2 and at 3, and at 3 also the 2 and OP_EQUAL.
                if (pos >= 2) out = BuildScript(std::move(out), OP_ADD);
                if (pos == n_subs) out = BuildScript(std::move(out), int64_t(node.k), verify ? OP_EQUALVERIFY : OP_EQUAL);
                break;
            }
        };
        // Which child comes at a position of the visiting order, and whether it is verified.
        auto child_at = [](const Node& node, size_t pos) -> size_t {
            // The script is X OP_NOTIF Z OP_ELSE Y OP_ENDIF, with the failure branch in front,
            // while subs holds X, Y, Z.
            if (node.fragment == Fragment::ANDOR) return pos == 0 ? 0 : pos == 1 ? 2 : 1;
            return pos;
        };
        auto child_verify = [](const Node& node, bool verify, size_t index) {
            // v: asks its child for the verify form. s: and the right side of and_v end with the
            // last opcode of their child, so they hand on what they were asked. In the other
            // fragments something still follows the child or uses its result, and it has to leave
            // that result on the stack.
            if (node.fragment == Fragment::WRAPPER_V) return true;
            if (node.fragment == Fragment::WRAPPER_S || (node.fragment == Fragment::AND_V && index == 1)) return verify;
            return false;
        };
        struct Visit {
            const Node* node;
            bool verify;
            size_t pos;
        };
        std::vector<Visit> todo{{this, false, 0}};
        while (!todo.empty()) {
            Visit& top = todo.back();
            const Node& node = *top.node;
            const bool verify = top.verify;
            // Runs from 0 to subs.size(), so emit is called once more than there are children, and
            // a leaf gets a single call. The position is raised before the push below, which may
            // move the entry.
            const size_t pos = top.pos++;
            emit(node, verify, pos);
            if (pos == node.subs.size()) {
                todo.pop_back();
                continue;
            }
            const size_t index = child_at(node, pos);
            todo.push_back({node.subs[index].get(), child_verify(node, verify, index), 0});
        }
        return out;
    }

    /**
     * The witness for this tree. With nonmalleable, a malleable or signature-less satisfaction
     * gives NO and leaves stack untouched.
     */
    template <typename Ctx>
    Availability Satisfy(const Ctx& ctx, std::vector<std::vector<unsigned char>>& stack, bool nonmalleable = true) const
    {
        using namespace internal;
        auto upfn = [&ctx](const Node& node, Span<InputResult> subres) -> InputResult {
            // Children come before parents, so subres holds finished results that this node may
            // move out of. The check follows at once, while the node that broke a rule is still
            // known.
            InputResult ret = ComputeInputResult(ctx, node, subres);
            CheckInputResult(node, ret);
            return ret;
        };
        InputResult ret = TreeEval<InputResult>(upfn);
        // An unavailable stack has no signature flag and ends here as well, as does a tree that
        // asks for no signature, such as a lone time lock.
        if (nonmalleable && (ret.sat.malleable || !ret.sat.has_sig)) return Availability::NO;
        // Without nonmalleable this runs even for NO and leaves stack empty. MAYBE is returned
        // along with its stack, so a caller has to look at the answer before using the elements.
        stack = std::move(ret.sat.stack);
        return ret.sat.available;
    }

    /** Structural equality (keys compared with ==), without recursion. */
    bool operator==(const Node& arg) const
    {
        // Works on pairs still to be compared, in no particular order. The duplicate key mark is
        // left out, so a tree on which it was computed equals one on which it was not. Child
        // counts are compared before the children are indexed in both trees.
        std::vector<std::pair<const Node*, const Node*>> queue{{this, &arg}};
        while (!queue.empty()) {
            auto [a, b] = queue.back();
            queue.pop_back();
            if (std::tie(a->fragment, a->k, a->keys, a->data, a->ms_ctx) != std::tie(b->fragment, b->k, b->keys, b->data, b->ms_ctx)) return false;
            if (a->subs.size() != b->subs.size()) return false;
            for (size_t i = 0; i < a->subs.size(); ++i) queue.emplace_back(a->subs[i].get(), b->subs[i].get());
        }
        return true;
    }

private:
    /** The satisfactions of the k-of-n fragments, built through a threshold table. */
    template <typename Ctx>
    static internal::InputResult ComputeThresholdInputResult(const Ctx& ctx, const Node& node, Span<internal::InputResult> subres)
    {
        using namespace internal;
        switch (node.fragment) {
        case Fragment::MULTI_A: {
            // Keys from the last to the first: the first key's element ends on top.
            ThresholdTable table(STACK_EMPTY);
            for (size_t i = 0; i < node.keys.size(); ++i) {
                std::vector<unsigned char> sig;
                Availability avail = ctx.SignForKey(node.keys[node.keys.size() - 1 - i], sig);
                // Each key check takes one element, so a key without a signature still needs an
                // empty one. SetAvailable comes after SetWithSig because NO has to clear the
                // signature flag again.
                table.Add(InputStack(std::move(sig)).SetWithSig().SetAvailable(avail), STACK_ZERO);
            }
            assert(node.k != 0);
            assert(node.k <= table.Entries());
            // Entry 0, with an empty element for each key, is the dissatisfaction; entry k holds
            // exactly k signatures, which the comparison with k demands.
            StackSummary nsat = table.Entry(0), sat = table.Entry(node.k);
            return {table.Build(0, nsat), table.Build(node.k, sat)};
        }
        case Fragment::MULTI: {
            // Keys in order, over the extra element CHECKMULTISIG removes; a key left out costs nothing.
            ThresholdTable table(STACK_EMPTY);
            for (size_t i = 0; i < node.keys.size(); ++i) {
                std::vector<unsigned char> sig;
                Availability avail = ctx.SignForKey(node.keys[i], sig);
                table.Add(InputStack(std::move(sig)).SetWithSig().SetAvailable(avail), STACK_EMPTY);
            }
            assert(node.k <= table.Entries());
            InputStack nsat = STACK_ZERO;
            // Makes k + 1 empty elements in total: the extra one and k empty signatures. For k = 2
            // that is three.
            for (size_t i = 0; i < node.k; ++i) nsat = std::move(nsat) + STACK_ZERO;
            // The extra element is outside the table, so its size is added to the summary here and
            // the element is handed to Build as the bottom. The two belong together; changing one
            // alone would make size and stack disagree.
            StackSummary sat = STACK_ZERO.Summary() + table.Entry(node.k);
            return {std::move(nsat), table.Build(node.k, sat, {{}})};
        }
        case Fragment::THRESH: {
            ThresholdTable table(STACK_EMPTY);
            for (size_t i = 0; i < subres.size(); ++i) {
                // Takes the children from last to first, so that the elements of the first child
                // end on top, where the script reads them first.
                auto& res = subres[subres.size() - i - 1];
                table.Add(std::move(res.sat), std::move(res.nsat));
            }
            StackSummary nsat = STACK_INVALID.Summary();
            size_t nsat_index = 0;
            for (size_t i = 0; i < table.Entries(); ++i) {
                // Any count other than k fails the final comparison and so dissatisfies, but 0 is
                // the canonical way. For 2 of 3, entries 1 and 3 are flagged, entry 0 is left
                // alone and entry 2 is the satisfaction.
                if (i != 0 && i != node.k) {
                    table.Entry(i).malleable = true;
                    table.Entry(i).non_canon = true;
                }
                if (i != node.k) {
                    StackSummary candidate = table.Entry(i);
                    // nsat starts out unavailable, so the first candidate replaces it. ChooseFirst
                    // may mark nsat malleable even when it keeps it, which is why it gets the
                    // variable itself and not a copy.
                    if (!StackSummary::ChooseFirst(nsat, candidate)) {
                        nsat = candidate;
                        nsat_index = i;
                    }
                }
            }
            assert(node.k <= table.Entries());
            StackSummary sat = table.Entry(node.k);
            return {table.Build(nsat_index, nsat), table.Build(node.k, sat)};
        }
        default: break;
        }
        assert(false);
        return {STACK_INVALID, STACK_INVALID};
    }

    template <typename Ctx>
    static internal::InputResult ComputeInputResult(const Ctx& ctx, const Node& node, Span<internal::InputResult> subres)
    {
        using namespace internal;
        switch (node.fragment) {
        case Fragment::PK_K: {
            std::vector<unsigned char> sig;
            Availability avail = ctx.SignForKey(node.keys[0], sig);
            // The empty element is the failing signature. For the other side, the availability is
            // set last, so that a missing signature also clears the flag set just before.
            return {STACK_ZERO, InputStack(std::move(sig)).SetWithSig().SetAvailable(avail)};
        }
        case Fragment::PK_H: {
            std::vector<unsigned char> sig;
            Availability avail = ctx.SignForKey(node.keys[0], sig);
            std::vector<unsigned char> key_bytes = ctx.ToPKBytes(node.keys[0]);
            // The key lies above the signature because the script duplicates and hashes the top
            // element first. Dissatisfying still takes the real key, as the hash comparison aborts
            // on another one; only the signature is left empty.
            return {STACK_ZERO + InputStack(key_bytes), (InputStack(std::move(sig)).SetWithSig() + InputStack(key_bytes)).SetAvailable(avail)};
        }
        case Fragment::MULTI_A:
        case Fragment::MULTI:
        case Fragment::THRESH:
            return ComputeThresholdInputResult(ctx, node, subres);
        case Fragment::OLDER:
            // A lock that is not met aborts the script instead of leaving false, so there is no
            // dissatisfaction. When it is met, no witness element is needed.
            return {STACK_INVALID, ctx.CheckOlderLock(node.k) ? STACK_EMPTY : STACK_INVALID};
        case Fragment::AFTER:
            return {STACK_INVALID, ctx.CheckAfterLock(node.k) ? STACK_EMPTY : STACK_INVALID};
        case Fragment::SHA256:
        case Fragment::RIPEMD160:
        case Fragment::HASH256:
        case Fragment::HASH160: {
            std::vector<unsigned char> preimage;
            Availability avail;
            if (node.fragment == Fragment::SHA256) avail = ctx.SHA256Preimage(node.data, preimage);
            else if (node.fragment == Fragment::RIPEMD160) avail = ctx.RIPEMD160Preimage(node.data, preimage);
            else if (node.fragment == Fragment::HASH256) avail = ctx.HASH256Preimage(node.data, preimage);
            else avail = ctx.HASH160Preimage(node.data, preimage);
            return {STACK_ZERO32, InputStack(std::move(preimage)).SetAvailable(avail)};
        }
        // Children's results are consumed: a stack used twice is copied (Concat) for its first
        // use and moved into its last, in separate statements, so that deep chains do not copy
        // their whole witness at every level.
        case Fragment::AND_V: {
            auto &x = subres[0], &y = subres[1];
            // Satisfying x and failing y leaves false, but it is not a canonical dissatisfaction.
            // x.sat is used again below, so it is copied here. x runs first and therefore stands
            // on the right.
            InputStack nsat = Concat(y.nsat, x.sat).SetNonCanon();
            InputStack sat = std::move(y.sat) + std::move(x.sat);
            return {std::move(nsat), std::move(sat)};
        }
        case Fragment::AND_B: {
            auto &x = subres[0], &y = subres[1];
            InputStack nsat = Concat(y.nsat, x.nsat);
            // Satisfying one side also makes the whole fail, but that side could be replaced by
            // its dissatisfaction. Such stacks are flagged and stay as alternatives to the one
            // where both sides fail.
            InputStack nsat_y = Concat(y.sat, x.nsat).SetMalleable().SetNonCanon();
            InputStack nsat_x = Concat(y.nsat, x.sat).SetMalleable().SetNonCanon();
            InputStack sat = std::move(y.sat) + std::move(x.sat);
            return {std::move(nsat) | std::move(nsat_y) | std::move(nsat_x), std::move(sat)};
        }
        case Fragment::OR_B: {
            auto &x = subres[0], &z = subres[1];
            InputStack nsat = Concat(z.nsat, x.nsat);
            InputStack sat_x = Concat(z.nsat, x.sat);
            InputStack sat_z = Concat(z.sat, x.nsat);
            // With both sides satisfied, either could be turned into its dissatisfaction and the
            // script would still succeed, hence the flags. It remains a candidate for when the
            // single-sided stacks are not available.
            InputStack sat_both = (std::move(z.sat) + std::move(x.sat)).SetMalleable().SetNonCanon();
            return {std::move(nsat), std::move(sat_x) | std::move(sat_z) | std::move(sat_both)};
        }
        case Fragment::OR_C: {
            auto &x = subres[0], &z = subres[1];
            // z runs when x fails, so the second choice needs the dissatisfaction of x on top of
            // the input for z. Failing both would abort, since z is of the verify kind.
            return {STACK_INVALID, std::move(x.sat) | (std::move(z.sat) + std::move(x.nsat))};
        }
        case Fragment::OR_D: {
            auto &x = subres[0], &z = subres[1];
            InputStack nsat = Concat(z.nsat, x.nsat);
            InputStack sat = std::move(x.sat) | (std::move(z.sat) + std::move(x.nsat));
            return {std::move(nsat), std::move(sat)};
        }
        case Fragment::OR_I: {
            auto &x = subres[0], &z = subres[1];
            // The branch selector goes on top, where OP_IF takes it: 1 runs x and an empty element
            // runs z.
            InputStack nsat = (std::move(x.nsat) + STACK_ONE) | (std::move(z.nsat) + STACK_ZERO);
            InputStack sat = (std::move(x.sat) + STACK_ONE) | (std::move(z.sat) + STACK_ZERO);
            return {std::move(nsat), std::move(sat)};
        }
        case Fragment::ANDOR: {
            auto &x = subres[0], &y = subres[1], &z = subres[2];
            // Two ways to fail: x succeeds and y fails, which is not canonical, or x fails and z
            // fails. On success y goes with the satisfaction of x and z with its dissatisfaction.
            InputStack nsat = Concat(y.nsat, x.sat).SetNonCanon() | Concat(z.nsat, x.nsat);
            InputStack sat = (std::move(y.sat) + std::move(x.sat)) | (std::move(z.sat) + std::move(x.nsat));
            return {std::move(nsat), std::move(sat)};
        }
        case Fragment::WRAPPER_A:
        case Fragment::WRAPPER_S:
        case Fragment::WRAPPER_C:
        case Fragment::WRAPPER_N:
            // These change where the result sits or how it is expressed, not what input the child
            // needs.
            return std::move(subres[0]);
        case Fragment::WRAPPER_D: {
            auto& x = subres[0];
            // The selector on top of the child's input makes OP_IF run the child; an empty
            // selector skips it, so no input for the child is needed to fail.
            return {STACK_ZERO, std::move(x.sat) + STACK_ONE};
        }
        case Fragment::WRAPPER_J: {
            auto& x = subres[0];
            // An empty element skips the child. If the child could also fail on its own without a
            // signature, someone else could exchange one failure for the other, so the empty one
            // counts as malleable then.
            return {InputStack(STACK_ZERO).SetMalleable(x.nsat.available != Availability::NO && !x.nsat.has_sig), std::move(x.sat)};
        }
        case Fragment::WRAPPER_V: {
            auto& x = subres[0];
            return {STACK_INVALID, std::move(x.sat)};
        }
        case Fragment::CONST_0: return {STACK_EMPTY, STACK_INVALID};
        case Fragment::CONST_1: return {STACK_INVALID, STACK_EMPTY};
        }
        assert(false);
        return {STACK_INVALID, STACK_INVALID};
    }

    // Compares what the type promises with the stacks actually built. z stands for no elements, o
    // for exactly one, d for a dissatisfaction without signature, f for none without a signature,
    // s for a satisfaction that carries one and m for one that is not malleable. A mismatch means
    // that the type rules and the satisfaction rules disagree, which no input should cause, so it
    // asserts.
    static void CheckInputResult(const Node& node, const internal::InputResult& ret)
    {
        using internal::InputStack;
        const auto avail = [](const InputStack& s) { return s.available != Availability::NO; };
        const Type t = node.GetType();
        if (t << "z"_mst) {
            if (avail(ret.nsat)) assert(ret.nsat.stack.size() == 0);
            if (avail(ret.sat)) assert(ret.sat.stack.size() == 0);
        }
        if (t << "o"_mst) {
            if (avail(ret.nsat)) assert(ret.nsat.stack.size() == 1);
            if (avail(ret.sat)) assert(ret.sat.stack.size() == 1);
        }
        if (t << "n"_mst) {
            if (avail(ret.sat)) assert(ret.sat.stack.size() >= 1);
            if (avail(ret.nsat)) assert(ret.nsat.stack.size() >= 1);
            // Elements are stored bottom first, so back() is the top, the first one the script
            // sees. j: depends on this promise, as an empty top element would skip its child.
            if (avail(ret.sat)) assert(!ret.sat.stack.back().empty());
        }
        if (t << "d"_mst) {
            assert(avail(ret.nsat));
            assert(!ret.nsat.has_sig);
            if (!ret.nsat.malleable) assert(!ret.nsat.non_canon);
        }
        if (t << "f"_mst) {
            if (avail(ret.nsat)) assert(ret.nsat.has_sig);
        }
        if (t << "s"_mst) {
            if (avail(ret.sat)) assert(ret.sat.has_sig);
        }
        if (t << "me"_mst) {
            assert(avail(ret.nsat));
            assert(!ret.nsat.malleable);
        }
        if (t << "m"_mst) {
            if (avail(ret.sat)) assert(!ret.sat.malleable);
        }
        if (avail(ret.sat) && !ret.sat.malleable) assert(!ret.sat.non_canon);
    }

    internal::OpsInfo CalcOps() const
    {
        using internal::OptMax;
        switch (fragment) {
        case Fragment::CONST_1: return {0, 0, {}};
        case Fragment::CONST_0: return {0, {}, 0};
        case Fragment::PK_K: return {0, 0, 0};
        // Counts OP_DUP, OP_HASH160 and OP_EQUALVERIFY; pushes are free. In the same way the hash
        // locks count 4: OP_SIZE, OP_EQUALVERIFY, the hash opcode and OP_EQUAL.
        case Fragment::PK_H: return {3, 0, 0};
        case Fragment::OLDER:
        case Fragment::AFTER: return {1, 0, {}};
        case Fragment::SHA256:
        case Fragment::RIPEMD160:
        case Fragment::HASH256:
        case Fragment::HASH160: return {4, 0, {}};
        case Fragment::AND_V: return {subs[0]->ops_info.count + subs[1]->ops_info.count, subs[0]->ops_info.sat + subs[1]->ops_info.sat, {}};
        case Fragment::AND_B: {
            const auto& x = subs[0]->ops_info;
            const auto& y = subs[1]->ops_info;
            return {1 + x.count + y.count, x.sat + y.sat, x.dsat + y.dsat};
        }
        case Fragment::OR_B: {
            const auto& x = subs[0]->ops_info;
            const auto& y = subs[1]->ops_info;
            // One side satisfied and the other not: the dearer of the two arrangements counts.
            // Both satisfied is left out, as in this bound a satisfaction uses one side.
            return {1 + x.count + y.count, (x.sat + y.dsat) | (x.dsat + y.sat), x.dsat + y.dsat};
        }
        case Fragment::OR_D: {
            const auto& x = subs[0]->ops_info;
            const auto& y = subs[1]->ops_info;
            return {3 + x.count + y.count, x.sat | (x.dsat + y.sat), x.dsat + y.dsat};
        }
        case Fragment::OR_C: {
            const auto& x = subs[0]->ops_info;
            const auto& y = subs[1]->ops_info;
            return {2 + x.count + y.count, x.sat | (x.dsat + y.sat), {}};
        }
        case Fragment::OR_I: {
            const auto& x = subs[0]->ops_info;
            const auto& y = subs[1]->ops_info;
            return {3 + x.count + y.count, x.sat | y.sat, x.dsat | y.dsat};
        }
        case Fragment::ANDOR: {
            const auto& x = subs[0]->ops_info;
            const auto& y = subs[1]->ops_info;
            const auto& z = subs[2]->ops_info;
            return {3 + x.count + y.count + z.count, (y.sat + x.sat) | (x.dsat + z.sat), x.dsat + z.dsat};
        }
        // The check opcode is in count, and running it charges one more per key whether it
        // succeeds or fails. multi with 3 keys thus reaches 1 + 3 = 4.
        case Fragment::MULTI: return {1, uint32_t(keys.size()), uint32_t(keys.size())};
        case Fragment::MULTI_A: return {uint32_t(keys.size()) + 1, 0, 0};
        case Fragment::WRAPPER_S:
        case Fragment::WRAPPER_C:
        case Fragment::WRAPPER_N: return {1 + subs[0]->ops_info.count, subs[0]->ops_info.sat, subs[0]->ops_info.dsat};
        case Fragment::WRAPPER_A: return {2 + subs[0]->ops_info.count, subs[0]->ops_info.sat, subs[0]->ops_info.dsat};
        case Fragment::WRAPPER_D: return {3 + subs[0]->ops_info.count, subs[0]->ops_info.sat, 0};
        case Fragment::WRAPPER_J: return {4 + subs[0]->ops_info.count, subs[0]->ops_info.sat, 0};
        // Follows the same rule as ComputeScriptLen: an extra OP_VERIFY is counted when the child
        // has x, otherwise the combined opcode replaces one already counted.
        case Fragment::WRAPPER_V: return {subs[0]->ops_info.count + (subs[0]->GetType() << "x"_mst), subs[0]->ops_info.sat, {}};
        case Fragment::THRESH: {
            uint32_t count = 0;
            std::vector<OptMax> sats = ThreshTable<OptMax>(OptMax(0), OptMax(0), [](const Node& sub) { return std::pair{sub.ops_info.sat, sub.ops_info.dsat}; });
            // The 1 per child covers one OP_ADD fewer than there are children, plus the final
            // OP_EQUAL.
            for (const auto& sub : subs) count += sub->ops_info.count + 1;
            assert(k <= sats.size());
            return {count, sats[k], sats[0]};
        }
        }
        assert(false);
        return {};
    }

    /**
     * The thresh table of one resource. Entries above k never feed sats[k] or sats[0], so the
     * table stops at k + 1 entries.
     */
    template <typename T, typename F>
    std::vector<T> ThreshTable(T start, T add, F values) const
    {
        // Entry j is the worst case with exactly j children satisfied. With k = 2, three children
        // of s = 5 and d = 1 and nothing added between them, the rows are {0}, {1, 5}, {2, 6, 10}
        // and {3, 7, 11}; entry 2 is 5 + 5 + 1 = 11.
        std::vector<T> sats{start};
        for (size_t i = 0; i < subs.size(); ++i) {
            auto [s, d] = values(*subs[i]);
            // No OP_ADD follows the first child, so it gets the neutral start value in place of
            // add.
            const T plus = i == 0 ? T(start) : add;
            std::vector<T> next;
            next.reserve(std::min<size_t>(sats.size() + 1, size_t(k) + 1));
            next.push_back(sats[0] + d + plus);
            for (size_t j = 1; j < sats.size(); ++j) next.push_back(((sats[j] + d) | (sats[j - 1] + s)) + plus);
            if (sats.size() < size_t(k) + 1) next.push_back(sats.back() + s + plus);
            sats = std::move(next);
        }
        return sats;
    }

    internal::StackInfo CalcStackSize() const
    {
        using internal::StackEffect;
        // Each constant is one opcode or push, given as elements removed and peak above the end.
        // Adding them in script order traces a fragment: pk_h is a duplicate, a hash, a push and
        // OP_EQUALVERIFY, which sums to {0, 2}, back at the starting height after standing two
        // above it.
        const StackEffect EMPTY{0, 0}, PUSH{-1, 0}, HASH{0, 0}, NOP{0, 0}, IF{1, 1}, BINOP{1, 1}, DUP{-1, 0}, IFDUP_NONZERO{-1, 0}, IFDUP_ZERO{0, 0}, EQUALVERIFY{2, 2}, EQUAL{1, 1}, SIZE{-1, 0}, CHECKSIG{1, 1}, NOTEQUAL0{0, 0}, VERIFY{1, 1};
        (void)HASH;
        switch (fragment) {
        case Fragment::CONST_0: return {{}, PUSH};
        case Fragment::CONST_1: return {PUSH, {}};
        case Fragment::OLDER:
        case Fragment::AFTER: return {PUSH + NOP, {}};
        case Fragment::PK_K: return {PUSH, PUSH};
        case Fragment::PK_H: return {DUP + HASH + PUSH + EQUALVERIFY, DUP + HASH + PUSH + EQUALVERIFY};
        case Fragment::SHA256:
        case Fragment::RIPEMD160:
        case Fragment::HASH256:
        case Fragment::HASH160: return {SIZE + PUSH + EQUALVERIFY + HASH + PUSH + EQUAL, {}};
        case Fragment::ANDOR: {
            const auto& x = subs[0]->stack_info;
            const auto& y = subs[1]->stack_info;
            const auto& z = subs[2]->stack_info;
            return {(x.sat + IF + y.sat) | (x.dsat + IF + z.sat), x.dsat + IF + z.dsat};
        }
        case Fragment::AND_V: return {subs[0]->stack_info.sat + subs[1]->stack_info.sat, {}};
        case Fragment::AND_B: {
            const auto& x = subs[0]->stack_info;
            const auto& y = subs[1]->stack_info;
            return {x.sat + y.sat + BINOP, x.dsat + y.dsat + BINOP};
        }
        case Fragment::OR_B: {
            const auto& x = subs[0]->stack_info;
            const auto& y = subs[1]->stack_info;
            return {((x.sat + y.dsat) | (x.dsat + y.sat)) + BINOP, x.dsat + y.dsat + BINOP};
        }
        case Fragment::OR_C: {
            const auto& x = subs[0]->stack_info;
            const auto& y = subs[1]->stack_info;
            return {(x.sat + IF) | (x.dsat + IF + y.sat), {}};
        }
        case Fragment::OR_D: {
            const auto& x = subs[0]->stack_info;
            const auto& y = subs[1]->stack_info;
            // A true X is duplicated and OP_NOTIF takes the copy; a false X is not duplicated and
            // OP_NOTIF takes it. The two traces therefore use different constants for OP_IFDUP.
            return {(x.sat + IFDUP_NONZERO + IF) | (x.dsat + IFDUP_ZERO + IF + y.sat), x.dsat + IFDUP_ZERO + IF + y.dsat};
        }
        case Fragment::OR_I: {
            const auto& x = subs[0]->stack_info;
            const auto& y = subs[1]->stack_info;
            // The selector is removed before a branch starts, so IF stands first here, unlike in
            // the fragments that test the result of a child.
            return {IF + (x.sat | y.sat), IF + (x.dsat | y.dsat)};
        }
        case Fragment::MULTI: {
            // For k = 2 of 3 keys: three elements at the start, then 2, three keys and 3 are
            // pushed, which makes 8, and 1 remains. That is net 2 and a peak of 7 = 2 + 3 + 2.
            const StackEffect effect(int32_t(k), int32_t(k + keys.size() + 2));
            return {effect, effect};
        }
        case Fragment::MULTI_A: {
            // One element per key comes in and one result stays, net 2 for 3 keys. The peak is the
            // first key pushed above all the signatures, 4 high, which is 3 above the end.
            const StackEffect effect(int32_t(keys.size()) - 1, int32_t(keys.size()));
            return {effect, effect};
        }
        case Fragment::WRAPPER_A:
        case Fragment::WRAPPER_N:
        case Fragment::WRAPPER_S: return subs[0]->stack_info;
        case Fragment::WRAPPER_C: return {subs[0]->stack_info.sat + CHECKSIG, subs[0]->stack_info.dsat + CHECKSIG};
        case Fragment::WRAPPER_D: return {DUP + IF + subs[0]->stack_info.sat, DUP + IF};
        case Fragment::WRAPPER_V: return {subs[0]->stack_info.sat + VERIFY, {}};
        case Fragment::WRAPPER_J: return {SIZE + NOTEQUAL0 + IF + subs[0]->stack_info.sat, SIZE + NOTEQUAL0 + IF};
        case Fragment::THRESH: {
            std::vector<StackEffect> sats = ThreshTable<StackEffect>(EMPTY, BINOP, [](const Node& sub) { return std::pair{sub.stack_info.sat, sub.stack_info.dsat}; });
            // Entry k is read next, so k has to lie within the row; ComputeType's asserts on k
            // against the number of children come later in construction.
            assert(k <= sats.size());
            return {sats[k] + PUSH + EQUAL, sats[0] + PUSH + EQUAL};
        }
        }
        assert(false);
        return {};
    }

    internal::WitnessInfo CalcWitnessSize() const
    {
        using internal::OptMax;
        // The leading 1 is the length byte of the element. These are upper bounds for the
        // estimate; shorter signatures are possible.
        const uint32_t sig_size = IsTapscript() ? 1 + 65 : 1 + 72;
        const uint32_t pubkey_size = IsTapscript() ? 1 + 32 : 1 + 33;
        switch (fragment) {
        case Fragment::CONST_0: return {{}, 0};
        case Fragment::CONST_1:
        case Fragment::OLDER:
        case Fragment::AFTER: return {0, {}};
        case Fragment::PK_K: return {sig_size, 1};
        case Fragment::PK_H: return {sig_size + pubkey_size, 1 + pubkey_size};
        case Fragment::SHA256:
        case Fragment::RIPEMD160:
        case Fragment::HASH256:
        case Fragment::HASH160: return {1 + 32, {}};
        case Fragment::ANDOR: {
            const auto& x = subs[0]->witness_info;
            const auto& y = subs[1]->witness_info;
            const auto& z = subs[2]->witness_info;
            return {(x.sat + y.sat) | (x.dsat + z.sat), x.dsat + z.dsat};
        }
        case Fragment::AND_V: return {subs[0]->witness_info.sat + subs[1]->witness_info.sat, {}};
        case Fragment::AND_B: return {subs[0]->witness_info.sat + subs[1]->witness_info.sat, subs[0]->witness_info.dsat + subs[1]->witness_info.dsat};
        case Fragment::OR_B: {
            const auto& x = subs[0]->witness_info;
            const auto& y = subs[1]->witness_info;
            return {(x.dsat + y.sat) | (x.sat + y.dsat), x.dsat + y.dsat};
        }
        case Fragment::OR_C:
        case Fragment::OR_D: {
            const auto& x = subs[0]->witness_info;
            const auto& y = subs[1]->witness_info;
            return {x.sat | (x.dsat + y.sat), fragment == Fragment::OR_D ? x.dsat + y.dsat : OptMax()};
        }
        case Fragment::OR_I: {
            const auto& x = subs[0]->witness_info;
            const auto& y = subs[1]->witness_info;
            // x is chosen with the element 1, which takes 2 bytes, y with an empty one, which
            // takes 1, the sizes of STACK_ONE and STACK_ZERO.
            return {(x.sat + 2) | (y.sat + 1), (x.dsat + 2) | (y.dsat + 1)};
        }
        // For k = 2 this gives 2 * 73 + 1 = 147 bytes, the last one for the extra empty element.
        // Failing takes k + 1 empty elements, so 3.
        case Fragment::MULTI: return {k * sig_size + 1, k + 1};
        // The keys without a signature still take an empty element: k = 2 of 3 is 2 * 66 + 1 =
        // 133. Failing takes one empty element per key.
        case Fragment::MULTI_A: return {k * sig_size + uint32_t(keys.size()) - k, uint32_t(keys.size())};
        case Fragment::WRAPPER_A:
        case Fragment::WRAPPER_N:
        case Fragment::WRAPPER_S:
        case Fragment::WRAPPER_C: return subs[0]->witness_info;
        case Fragment::WRAPPER_D: return {subs[0]->witness_info.sat + 2, 1};
        case Fragment::WRAPPER_V: return {subs[0]->witness_info.sat, {}};
        case Fragment::WRAPPER_J: return {subs[0]->witness_info.sat, 1};
        case Fragment::THRESH: {
            std::vector<OptMax> sats = ThreshTable<OptMax>(OptMax(0), OptMax(0), [](const Node& sub) { return std::pair{sub.witness_info.sat, sub.witness_info.dsat}; });
            assert(k <= sats.size());
            return {sats[k], sats[0]};
        }
        }
        assert(false);
        return {};
    }

    Type CalcNodeType() const
    {
        // Missing children are passed as the empty type, which satisfies no test for a letter. The
        // list of all child types is filled for thresh alone, so other nodes skip that allocation.
        const Type x = subs.size() > 0 ? subs[0]->node_type : ""_mst;
        const Type y = subs.size() > 1 ? subs[1]->node_type : ""_mst;
        const Type z = subs.size() > 2 ? subs[2]->node_type : ""_mst;
        std::vector<Type> sub_types;
        if (fragment == Fragment::THRESH) {
            sub_types.reserve(subs.size());
            for (const auto& sub : subs) sub_types.push_back(sub->node_type);
        }
        return internal::SanitizeType(internal::ComputeType(fragment, x, y, z, sub_types, k, data.size(), subs.size(), keys.size(), ms_ctx));
    }

    size_t CalcScriptLen() const
    {
        size_t subsize = 0;
        for (const auto& sub : subs) subsize += sub->ScriptSize();
        const Type sub0type = subs.size() > 0 ? subs[0]->node_type : ""_mst;
        return internal::ComputeScriptLen(fragment, sub0type, subsize, k, subs.size(), keys.size(), ms_ctx);
    }
};

namespace internal {

/** The length AppendInt64 gives a number. */
inline size_t NumberPushLen(int64_t n) { return BuildScript(n).size(); }

/**
 * One run of Parse: the text still to read, the steps still to take (the last one next),
 * the nodes built so far and the script size they make. Each step function answers false
 * when the text is no miniscript.
 */
template <typename Key, typename Ctx>
struct TextParser {
    Span<const char> in;
    const Ctx& ctx;
    const MiniscriptContext ms_ctx;
    const bool is_tapscript;
    const size_t max_size;
    // The back is taken next, so steps are pushed in the reverse of the order in which they run.
    std::vector<std::tuple<ParseStep, int64_t, int64_t>> to_parse;
    std::vector<NodeRef<Key>> constructed;
    // One byte is counted in advance for each expression still to be read, beginning with the
    // root, so a leaf adds its length less one: sha256 has 39 bytes and adds 38. A combination
    // adds its own bytes plus one per child, less one: and_v adds 0 + 2 - 1 = 1. This lets Parse
    // stop on a long text before the tree is built.
    size_t script_size{1};

    TextParser(Span<const char> text, const Ctx& context)
        : in{text}, ctx{context}, ms_ctx{context.MsContext()}, is_tapscript{IsTapscript(ms_ctx)}, max_size{MaxScriptLen(ms_ctx)}
    {
        to_parse.emplace_back(ParseStep::EXPR_WITH_WRAPPERS, -1, -1);
    }

    // The text up to the delimiter, given to func; the delimiter stays.
    std::optional<Key> parse_key(Span<const char>& text, int key_size) const
    {
        // Covers an empty key as well as the -1 FindNextChar gives when no delimiter was found.
        // The text advances only after ctx has accepted the key.
        if (key_size < 1) return {};
        auto key = ctx.FromString(text.data(), text.data() + key_size);
        if (!key) return {};
        text = text.subspan(key_size);
        return key;
    }
    static std::optional<int64_t> parse_num(Span<const char> text)
    {
        if (text.empty()) return {};
        return ToIntegral<int64_t>(std::string_view(text.data(), text.size()));
    }
    static std::optional<std::vector<unsigned char>> parse_hex(Span<const char>& text, size_t want)
    {
        int hex_size = FindNextChar(text, ')');
        if (hex_size < 1) return {};
        std::string val(text.begin(), text.begin() + hex_size);
        if (!IsHex(val)) return {};
        auto bytes = ParseHex(val);
        if (bytes.size() != want) return {};
        // Unlike parse_key this also steps over the closing bracket, so the callers must not skip
        // it again.
        text = text.subspan(hex_size + 1);
        return bytes;
    }
    // Bytes of a number's push beyond the first: 16 needs 0, 17 needs 1 (a length byte and the
    // value), 128 needs 2 because the top bit of the last byte is the sign, and 32768 needs 3.
    static size_t num_extra(int64_t n) { return (n > 16) + (n > 0x7f) + (n > 0x7fff) + (n > 0x7fffff); }
    bool parse_multi(Span<const char>& text, bool multi_a)
    {
        const auto max_keys = multi_a ? MAX_PUBKEYS_PER_MULTI_A : MAX_PUBKEYS_PER_MULTISIG;
        const auto frag = multi_a ? Fragment::MULTI_A : Fragment::MULTI;
        if (is_tapscript != multi_a) return false;
        const int next_comma = FindNextChar(text, ',');
        if (next_comma < 1) return false;
        const auto k_num = parse_num(text.first(next_comma));
        if (!k_num) return false;
        text = text.subspan(next_comma + 1);
        std::vector<Key> keys;
        while (true) {
            const int comma = FindNextChar(text, ',');
            const int close = FindNextChar(text, ')');
            // FindNextChar gives up at ')', so a missing comma means that this key is the last.
            // parse_key leaves the delimiter in place, and the single skip below steps over either
            // a comma or the bracket.
            const bool last = comma < 0;
            const int key_len = last ? close : comma;
            if (key_len < 0) return false;
            auto key = parse_key(text, key_len);
            if (!key) return false;
            keys.push_back(std::move(*key));
            text = text.subspan(1);
            if (last) break;
        }
        if (keys.size() < 1 || keys.size() > size_t(max_keys)) return false;
        // Has to come before the node is built: the constructor asserts the same range, and the
        // value is narrowed to 32 bits.
        if (*k_num < 1 || *k_num > int64_t(keys.size())) return false;
        if (multi_a) {
            script_size += 34 * keys.size() + NumberPushLen(*k_num);
        } else {
            // The opcode and the pushes of k and the key count are 3 bytes, less the one counted
            // in advance. Either number takes one byte more above 16.
            script_size += 2 + (keys.size() > 16) + (*k_num > 16) + 34 * keys.size();
        }
        constructed.push_back(MakeNodeRef<Key>(ms_ctx, frag, std::move(keys), uint32_t(*k_num)));
        return true;
    }
    void two_child(ParseStep build)
    {
        // Runs from the bottom line up: first child, comma, second child, closing bracket, and
        // then the build step, which finds both children on constructed.
        to_parse.emplace_back(build, -1, -1);
        to_parse.emplace_back(ParseStep::EXPECT_CLOSE, -1, -1);
        to_parse.emplace_back(ParseStep::EXPR_WITH_WRAPPERS, -1, -1);
        to_parse.emplace_back(ParseStep::EXPECT_COMMA, -1, -1);
        to_parse.emplace_back(ParseStep::EXPR_WITH_WRAPPERS, -1, -1);
    }
    void wrap(Fragment frag)
    {
        constructed.back() = MakeNodeRef<Key>(ms_ctx, frag, std::vector<NodeRef<Key>>{std::move(constructed.back())});
    }
    void combine_two(Fragment frag)
    {
        // The right child was parsed last and lies at the back. ScriptDecoder reads backwards, so
        // its function of the same name takes them the other way round.
        NodeRef<Key> right = std::move(constructed.back());
        constructed.pop_back();
        NodeRef<Key> left = std::move(constructed.back());
        constructed.back() = MakeNodeRef<Key>(ms_ctx, frag, std::vector<NodeRef<Key>>{std::move(left), std::move(right)});
    }

    /** Takes the next step off the stack. */
    bool Step()
    {
        // The entry is copied out before it is removed, because the step functions push onto the
        // same vector.
        auto [cur_context, n, k] = to_parse.back();
        to_parse.pop_back();
        switch (cur_context) {
        case ParseStep::EXPR_WITH_WRAPPERS: return ParseWrappers();
        case ParseStep::BARE_EXPR: {
            // An empty optional means that no leaf name matched, and the combinations are tried. A
            // false means that a name matched but what followed was malformed, which ends the
            // parse.
            if (const std::optional<bool> leaf = ParseLeaf()) return *leaf;
            return ParseCombinator();
        }
        case ParseStep::THRESH_NEXT: return ThreshNext(n, k);
        case ParseStep::EXPECT_COMMA:
            if (in.empty() || in[0] != ',') return false;
            in = in.subspan(1);
            return true;
        case ParseStep::EXPECT_CLOSE:
            if (in.empty() || in[0] != ')') return false;
            in = in.subspan(1);
            return true;
        default: Build(cur_context); return true;
        }
    }

    /** The wrapper letters before a colon, each a step applied once the expression is built. */
    bool ParseWrappers()
    {
        std::optional<size_t> colon_index;
        // Looks for a colon behind a run of lower case letters. Any other character ends the
        // search, so "or_i(a:X" stops at the underscore and does not take the inner colon.
        // Starting at 1 keeps a leading colon from passing as an empty list of wrappers.
        for (size_t i = 1; i < in.size(); ++i) {
            if (in[i] == ':') {
                colon_index = i;
                break;
            }
            if (in[i] < 'a' || in[i] > 'z') break;
        }
        bool last_was_v{false};
        // The letters are pushed from left to right, so the last one is taken first: "av:X" builds
        // X, then v, then a.
        for (size_t j = 0; colon_index && j < *colon_index; ++j) {
            // Parse compares the size between steps, but a long run of wrapper letters is one
            // step, so the comparison is repeated here for each letter.
            if (script_size > max_size) return false;
            const char letter = in[j];
            if (letter == 'a') {
                script_size += 2;
                to_parse.emplace_back(ParseStep::APPLY_A, -1, -1);
            } else if (letter == 's') {
                script_size += 1;
                to_parse.emplace_back(ParseStep::APPLY_S, -1, -1);
            } else if (letter == 'c') {
                script_size += 1;
                to_parse.emplace_back(ParseStep::APPLY_C, -1, -1);
            } else if (letter == 'd') {
                script_size += 3;
                to_parse.emplace_back(ParseStep::APPLY_D, -1, -1);
            } else if (letter == 'j') {
                script_size += 4;
                to_parse.emplace_back(ParseStep::APPLY_J, -1, -1);
            } else if (letter == 'n') {
                script_size += 1;
                to_parse.emplace_back(ParseStep::APPLY_N, -1, -1);
            } else if (letter == 'v') {
                // Adds no size yet, since the need for an OP_VERIFY byte depends on the type of
                // the child, which Build looks at. Two in a row are refused at once: v: wants a B
                // child and the inner one would give a V.
                if (last_was_v) return false;
                to_parse.emplace_back(ParseStep::APPLY_V, -1, -1);
            } else if (letter == 'u') {
                script_size += 4;
                to_parse.emplace_back(ParseStep::APPLY_U, -1, -1);
            } else if (letter == 't') {
                script_size += 1;
                to_parse.emplace_back(ParseStep::APPLY_T, -1, -1);
            } else if (letter == 'l') {
                script_size += 4;
                // The 0 goes onto constructed before the expression is parsed and so becomes the
                // left child of the or_i. For u: the 0 is the right child, which Build adds
                // afterwards.
                constructed.push_back(MakeNodeRef<Key>(ms_ctx, Fragment::CONST_0));
                to_parse.emplace_back(ParseStep::BUILD_OR_I, -1, -1);
            } else {
                return false;
            }
            last_was_v = (letter == 'v');
        }
        to_parse.emplace_back(ParseStep::BARE_EXPR, -1, -1);
        if (colon_index) in = in.subspan(*colon_index + 1);
        return true;
    }

    /** An expression without children: constants, keys, hash locks, time locks and
     *  multisig; nothing when the text starts with none of their names. */
    std::optional<bool> ParseLeaf()
    {
        using script::Const;
        if (Const("0", in)) {
            constructed.push_back(MakeNodeRef<Key>(ms_ctx, Fragment::CONST_0));
        } else if (Const("1", in)) {
            constructed.push_back(MakeNodeRef<Key>(ms_ctx, Fragment::CONST_1));
        } else if (Const("pk(", in) || Const("pkh(", in)) {
            // Const consumed the prefix; which one tells from the text consumed.
            const bool hashed = *(in.begin() - 2) == 'h';
            auto key = parse_key(in, FindNextChar(in, ')'));
            if (!key) return false;
            in = in.subspan(1);
            const auto frag = hashed ? Fragment::PK_H : Fragment::PK_K;
            constructed.push_back(
                MakeNodeRef<Key>(ms_ctx, Fragment::WRAPPER_C,
                                 std::vector<NodeRef<Key>>{MakeNodeRef<Key>(ms_ctx, frag, std::vector<Key>{std::move(*key)})}));
            // pk in P2WSH is 35 bytes (a length byte, the 33-byte key and OP_CHECKSIG) and adds
            // 34; the x-only key of tapscript is one byte shorter.
            script_size += hashed ? 24 : (is_tapscript ? 33 : 34);
        } else if (Const("pk_k(", in) || Const("pk_h(", in)) {
            const bool hashed = *(in.begin() - 2) == 'h';
            auto key = parse_key(in, FindNextChar(in, ')'));
            if (!key) return false;
            in = in.subspan(1);
            constructed.push_back(
                MakeNodeRef<Key>(ms_ctx, hashed ? Fragment::PK_H : Fragment::PK_K, std::vector<Key>{std::move(*key)}));
            script_size += hashed ? 23 : (is_tapscript ? 32 : 33);
        } else if (Const("sha256(", in)) {
            auto hash = parse_hex(in, 32);
            if (!hash) return false;
            constructed.push_back(MakeNodeRef<Key>(ms_ctx, Fragment::SHA256, std::move(*hash)));
            script_size += 38;
        } else if (Const("ripemd160(", in)) {
            auto hash = parse_hex(in, 20);
            if (!hash) return false;
            constructed.push_back(MakeNodeRef<Key>(ms_ctx, Fragment::RIPEMD160, std::move(*hash)));
            script_size += 26;
        } else if (Const("hash256(", in)) {
            auto hash = parse_hex(in, 32);
            if (!hash) return false;
            constructed.push_back(MakeNodeRef<Key>(ms_ctx, Fragment::HASH256, std::move(*hash)));
            script_size += 38;
        } else if (Const("hash160(", in)) {
            auto hash = parse_hex(in, 20);
            if (!hash) return false;
            constructed.push_back(MakeNodeRef<Key>(ms_ctx, Fragment::HASH160, std::move(*hash)));
            script_size += 26;
        } else if (Const("after(", in) || Const("older(", in)) {
            // Both names have six characters with the bracket, so six back from the text still to
            // read is the first letter of the name just consumed.
            const bool is_after = *(in.begin() - 6) == 'a';
            const int arg_size = FindNextChar(in, ')');
            if (arg_size < 1) return false;
            const auto num = parse_num(in.first(arg_size));
            // The node asserts this range, so it is tested on the 64-bit number before it is
            // narrowed.
            if (!num || *num < 1 || *num >= 0x80000000LL) return false;
            constructed.push_back(MakeNodeRef<Key>(ms_ctx, is_after ? Fragment::AFTER : Fragment::OLDER, uint32_t(*num)));
            in = in.subspan(arg_size + 1);
            script_size += 1 + num_extra(*num);
        } else if (Const("multi(", in)) {
            return parse_multi(in, false);
        } else if (Const("multi_a(", in)) {
            return parse_multi(in, true);
        } else {
            return std::nullopt;
        }
        return true;
    }

    /** An expression with children: its steps go on the stack, the children's first. */
    bool ParseCombinator()
    {
        using script::Const;
        if (Const("thresh(", in)) {
            const int next_comma = FindNextChar(in, ',');
            if (next_comma < 1) return false;
            const auto kval = parse_num(in.first(next_comma));
            if (!kval || *kval < 1) return false;
            in = in.subspan(next_comma + 1);
            // Starts at 1 because the child pushed above it is finished by the time this step
            // runs. Whether k exceeds the number of children is not known yet; ThreshNext tests
            // that at the closing bracket.
            to_parse.emplace_back(ParseStep::THRESH_NEXT, 1, *kval);
            to_parse.emplace_back(ParseStep::EXPR_WITH_WRAPPERS, -1, -1);
            script_size += 2 + num_extra(*kval);
        } else if (Const("andor(", in)) {
            to_parse.emplace_back(ParseStep::BUILD_ANDOR, -1, -1);
            to_parse.emplace_back(ParseStep::EXPECT_CLOSE, -1, -1);
            to_parse.emplace_back(ParseStep::EXPR_WITH_WRAPPERS, -1, -1);
            to_parse.emplace_back(ParseStep::EXPECT_COMMA, -1, -1);
            to_parse.emplace_back(ParseStep::EXPR_WITH_WRAPPERS, -1, -1);
            to_parse.emplace_back(ParseStep::EXPECT_COMMA, -1, -1);
            to_parse.emplace_back(ParseStep::EXPR_WITH_WRAPPERS, -1, -1);
            script_size += 5;
        } else if (Const("and_n(", in)) {
            // and_n is stored as an andor with a 0 as third child. The five bytes are its own 3
            // plus three children, less one, the same as for andor.
            two_child(ParseStep::BUILD_AND_N);
            script_size += 5;
        } else if (Const("and_b(", in)) {
            two_child(ParseStep::BUILD_AND_B);
            script_size += 2;
        } else if (Const("and_v(", in)) {
            two_child(ParseStep::BUILD_AND_V);
            script_size += 1;
        } else if (Const("or_b(", in)) {
            two_child(ParseStep::BUILD_OR_B);
            script_size += 2;
        } else if (Const("or_c(", in)) {
            two_child(ParseStep::BUILD_OR_C);
            script_size += 3;
        } else if (Const("or_d(", in)) {
            two_child(ParseStep::BUILD_OR_D);
            script_size += 4;
        } else if (Const("or_i(", in)) {
            two_child(ParseStep::BUILD_OR_I);
            script_size += 4;
        } else {
            return false;
        }
        return true;
    }

    /** After a threshold's n-th child: another child, or the close that builds it. */
    bool ThreshNext(int64_t n, int64_t k)
    {
        if (in.empty()) return false;
        if (in[0] == ',') {
            in = in.subspan(1);
            to_parse.emplace_back(ParseStep::THRESH_NEXT, n + 1, k);
            to_parse.emplace_back(ParseStep::EXPR_WITH_WRAPPERS, -1, -1);
            // One byte for the OP_ADD and one counted in advance for the next child.
            script_size += 2;
        } else if (in[0] == ')') {
            // Tested before the node is built, whose constructor asserts that k is no larger than
            // the number of children.
            if (k > n) return false;
            in = in.subspan(1);
            std::vector<NodeRef<Key>> subs(static_cast<size_t>(n));
            for (int64_t i = 0; i < n; ++i) {
                // The children lie on constructed in text order with the last one at the back, so
                // the list is filled from its end.
                subs[n - 1 - i] = std::move(constructed.back());
                constructed.pop_back();
            }
            constructed.push_back(MakeNodeRef<Key>(ms_ctx, Fragment::THRESH, std::move(subs), uint32_t(k)));
        } else {
            return false;
        }
        return true;
    }

    /** A wrapper or combination over the nodes built last; these steps cannot fail. */
    void Build(ParseStep step)
    {
        switch (step) {
        case ParseStep::APPLY_A: wrap(Fragment::WRAPPER_A); break;
        case ParseStep::APPLY_S: wrap(Fragment::WRAPPER_S); break;
        case ParseStep::APPLY_C: wrap(Fragment::WRAPPER_C); break;
        case ParseStep::APPLY_D: wrap(Fragment::WRAPPER_D); break;
        case ParseStep::APPLY_N: wrap(Fragment::WRAPPER_N); break;
        case ParseStep::APPLY_V:
            // The type has to be read before wrap replaces the child with the wrapper.
            script_size += (constructed.back()->GetType() << "x"_mst);
            wrap(Fragment::WRAPPER_V);
            break;
        case ParseStep::APPLY_J: wrap(Fragment::WRAPPER_J); break;
        case ParseStep::APPLY_T:
            constructed.back() = MakeNodeRef<Key>(ms_ctx, Fragment::AND_V, std::vector<NodeRef<Key>>{std::move(constructed.back()), MakeNodeRef<Key>(ms_ctx, Fragment::CONST_1)});
            break;
        case ParseStep::APPLY_U:
            constructed.back() = MakeNodeRef<Key>(ms_ctx, Fragment::OR_I, std::vector<NodeRef<Key>>{std::move(constructed.back()), MakeNodeRef<Key>(ms_ctx, Fragment::CONST_0)});
            break;
        case ParseStep::BUILD_AND_N: {
            NodeRef<Key> mid = std::move(constructed.back());
            constructed.pop_back();
            constructed.back() = MakeNodeRef<Key>(ms_ctx, Fragment::ANDOR, std::vector<NodeRef<Key>>{std::move(constructed.back()), std::move(mid), MakeNodeRef<Key>(ms_ctx, Fragment::CONST_0)});
            break;
        }
        case ParseStep::BUILD_AND_V: combine_two(Fragment::AND_V); break;
        case ParseStep::BUILD_AND_B: combine_two(Fragment::AND_B); break;
        case ParseStep::BUILD_OR_B: combine_two(Fragment::OR_B); break;
        case ParseStep::BUILD_OR_C: combine_two(Fragment::OR_C); break;
        case ParseStep::BUILD_OR_D: combine_two(Fragment::OR_D); break;
        case ParseStep::BUILD_OR_I: combine_two(Fragment::OR_I); break;
        case ParseStep::BUILD_ANDOR: {
            NodeRef<Key> right = std::move(constructed.back());
            constructed.pop_back();
            NodeRef<Key> mid = std::move(constructed.back());
            constructed.pop_back();
            constructed.back() = MakeNodeRef<Key>(ms_ctx, Fragment::ANDOR, std::vector<NodeRef<Key>>{std::move(constructed.back()), std::move(mid), std::move(right)});
            break;
        }
        default: assert(false);
        }
    }

    /** The one tree built, once the text is used up. */
    NodeRef<Key> Finish()
    {
        assert(constructed.size() == 1);
        // Ties the sizes added while reading to those of ComputeScriptLen; a change to a length in
        // one place without the other stops here.
        assert(constructed[0]->ScriptSize() == script_size);
        // Text left over after a complete expression, such as "1)", makes the whole input invalid.
        // The tree returned otherwise may still have an invalid type, so a caller has to ask
        // ValidTopLevel or Sane.
        if (!in.empty()) return {};
        NodeRef<Key> tl_node = std::move(constructed.front());
        tl_node->ComputeDuplicateKeys(ctx);
        return tl_node;
    }
};

template <typename Key, typename Ctx>
NodeRef<Key> Parse(Span<const char> in, const Ctx& ctx)
{
    TextParser<Key, Ctx> parser{in, ctx};
    while (!parser.to_parse.empty()) {
        // Compared before each step, so that a text whose script would be too long is given up
        // early and not after building all of its nodes.
        if (parser.script_size > parser.max_size) return {};
        if (!parser.Step()) return {};
    }
    return parser.Finish();
}

/**
 * One run of DecodeScript: the opcodes still to read (in advances over them), the steps
 * still to take (the last one next) and the nodes built so far. Each step function answers
 * false when the script is no miniscript.
 */
template <typename Key, typename Ctx, typename I>
struct ScriptDecoder {
    // A reference, so that FromScript sees how far the decoding came and can refuse opcodes left
    // over.
    I& in;
    const I last;
    const Ctx& ctx;
    const MiniscriptContext ms_ctx;
    const bool is_tapscript;
    std::vector<std::tuple<DecodeStep, int64_t, int64_t>> to_parse;
    std::vector<NodeRef<Key>> constructed;

    ScriptDecoder(I& first, I end, const Ctx& context)
        : in{first}, last{end}, ctx{context}, ms_ctx{context.MsContext()}, is_tapscript{IsTapscript(ms_ctx)}
    {
        to_parse.emplace_back(DecodeStep::SEQ, -1, -1);
    }

    size_t count() const { return size_t(last - in); }
    // Answers false where the parser's version takes a node for granted, as an odd script can
    // reach a wrapping step without one.
    bool wrap(Fragment frag)
    {
        if (constructed.empty()) return false;
        constructed.back() = MakeNodeRef<Key>(ms_ctx, frag, std::vector<NodeRef<Key>>{std::move(constructed.back())});
        return true;
    }
    // The node decoded last is the leftmost child in script order.
    bool combine_two(Fragment frag)
    {
        if (constructed.size() < 2) return false;
        NodeRef<Key> first = std::move(constructed.back());
        constructed.pop_back();
        NodeRef<Key> second = std::move(constructed.back());
        constructed.back() = MakeNodeRef<Key>(ms_ctx, frag, std::vector<NodeRef<Key>>{std::move(first), std::move(second)});
        return true;
    }
    void push(DecodeStep step, int64_t n = -1, int64_t k = -1) { to_parse.emplace_back(step, n, k); }

    /** Takes the next step off the stack. */
    bool Step()
    {
        auto [cur_context, n, k] = to_parse.back();
        to_parse.pop_back();
        switch (cur_context) {
        case DecodeStep::EXPR: {
            if (in >= last) return false;
            if (const std::optional<bool> leaf = DecodeLeaf()) return *leaf;
            return DecodeCombinator();
        }
        case DecodeStep::MAKE_C:
        case DecodeStep::MAKE_D:
        case DecodeStep::MAKE_V:
        case DecodeStep::MAKE_J:
        case DecodeStep::MAKE_N:
        case DecodeStep::MAKE_AND_V:
        case DecodeStep::MAKE_AND_B:
        case DecodeStep::MAKE_OR_B:
        case DecodeStep::MAKE_OR_C:
        case DecodeStep::MAKE_OR_D:
        case DecodeStep::MAKE_ANDOR:
        case DecodeStep::MAKE_THRESH: return Make(cur_context, n, k);
        default: return Continue(cur_context, n, k);
        }
    }

    /** An expression that ends here without children: constants, keys, time locks, hash
     *  locks and multisig; nothing when the opcodes are none of theirs. */
    std::optional<bool> DecodeLeaf()
    {
        if (in[0].first == OP_0) {
            ++in;
            constructed.push_back(MakeNodeRef<Key>(ms_ctx, Fragment::CONST_0));
            return true;
        }
        if (in[0].first == OP_1) {
            ++in;
            constructed.push_back(MakeNodeRef<Key>(ms_ctx, Fragment::CONST_1));
            return true;
        }
        // A push of either size is offered to ctx, which decides whether it is a key; a refusal
        // ends the decoding, as no other leaf starts with such a push.
        if (in[0].second.size() == 32 || in[0].second.size() == 33) {
            auto key = ctx.FromPKBytes(in[0].second.begin(), in[0].second.end());
            if (!key) return false;
            ++in;
            constructed.push_back(MakeNodeRef<Key>(ms_ctx, Fragment::PK_K, std::vector<Key>{std::move(*key)}));
            return true;
        }
        // The opening of pk_h read backwards: OP_EQUALVERIFY was split, so OP_VERIFY comes first
        // and OP_DUP last. It must be tried before DecodeCombinator, which would take the
        // OP_VERIFY for a v: wrapper.
        if (count() >= 5 && in[0].first == OP_VERIFY && in[1].first == OP_EQUAL && in[2].second.size() == 20 &&
            in[3].first == OP_HASH160 && in[4].first == OP_DUP) {
            auto key = ctx.FromPKHBytes(in[2].second.begin(), in[2].second.end());
            if (!key) return false;
            in += 5;
            constructed.push_back(MakeNodeRef<Key>(ms_ctx, Fragment::PK_H, std::vector<Key>{std::move(*key)}));
            return true;
        }
        std::optional<int64_t> num;
        // The number is parsed inside the condition, so an opcode without a readable number before
        // it falls through without moving in.
        if (count() >= 2 && in[0].first == OP_CHECKSEQUENCEVERIFY && (num = ParseScriptNumber(in[1]))) {
            in += 2;
            // The node asserts this range, so numbers outside it have to be refused before it is
            // built.
            if (*num < 1 || *num > 0x7FFFFFFFL) return false;
            constructed.push_back(MakeNodeRef<Key>(ms_ctx, Fragment::OLDER, uint32_t(*num)));
            return true;
        }
        if (count() >= 2 && in[0].first == OP_CHECKLOCKTIMEVERIFY && (num = ParseScriptNumber(in[1]))) {
            in += 2;
            if (*num < 1 || *num > 0x7FFFFFFFL) return false;
            constructed.push_back(MakeNodeRef<Key>(ms_ctx, Fragment::AFTER, uint32_t(*num)));
            return true;
        }
        // OP_EQUAL also ends a threshold. If the seven entries are no hash lock, nothing is
        // consumed and DecodeCombinator tries the threshold.
        if (count() >= 7 && in[0].first == OP_EQUAL && in[3].first == OP_VERIFY && in[4].first == OP_EQUAL &&
            (num = ParseScriptNumber(in[5])) && *num == 32 && in[6].first == OP_SIZE) {
            std::optional<Fragment> frag;
            if (in[2].first == OP_SHA256 && in[1].second.size() == 32) frag = Fragment::SHA256;
            else if (in[2].first == OP_RIPEMD160 && in[1].second.size() == 20) frag = Fragment::RIPEMD160;
            else if (in[2].first == OP_HASH256 && in[1].second.size() == 32) frag = Fragment::HASH256;
            else if (in[2].first == OP_HASH160 && in[1].second.size() == 20) frag = Fragment::HASH160;
            if (frag) {
                constructed.push_back(MakeNodeRef<Key>(ms_ctx, *frag, in[1].second));
                in += 7;
                return true;
            }
        }
        if (count() >= 3 && in[0].first == OP_CHECKMULTISIG) return DecodeMulti();
        if (count() >= 4 && in[0].first == OP_NUMEQUAL) return DecodeMultiA();
        return std::nullopt;
    }

    bool DecodeMulti()
    {
        if (is_tapscript) return false;
        std::vector<Key> keys;
        const auto n_keys = ParseScriptNumber(in[1]);
        // The maximum turns a negative count into 0 before it becomes unsigned. The 3 stands for
        // the opcode, the key count and k, so the indexing below stays within the script.
        if (!n_keys || count() < size_t(std::max<int64_t>(*n_keys, 0)) + 3) return false;
        if (*n_keys < 1 || *n_keys > MAX_PUBKEYS_PER_MULTISIG) return false;
        for (int64_t i = 0; i < *n_keys; ++i) {
            if (in[2 + i].second.size() != 33) return false;
            auto key = ctx.FromPKBytes(in[2 + i].second.begin(), in[2 + i].second.end());
            if (!key) return false;
            keys.push_back(std::move(*key));
        }
        const auto kval = ParseScriptNumber(in[2 + *n_keys]);
        if (!kval || *kval < 1 || *kval > *n_keys) return false;
        in += 3 + *n_keys;
        // The keys were read from last to first; this restores the order of the script.
        std::reverse(keys.begin(), keys.end());
        constructed.push_back(MakeNodeRef<Key>(ms_ctx, Fragment::MULTI, std::move(keys), uint32_t(*kval)));
        return true;
    }

    bool DecodeMultiA()
    {
        if (!is_tapscript) return false;
        const auto kval = ParseScriptNumber(in[1]);
        if (!kval || *kval < 1 || *kval > MAX_PUBKEYS_PER_MULTI_A || count() < size_t(2 * *kval + 2)) return false;
        std::vector<Key> keys;
        // The number of keys is not written in the script, so pairs of opcode and key are read
        // until a plain OP_CHECKSIG, which belongs to the first key. multi_a(2,A,B) reads as
        // OP_NUMEQUAL, 2, OP_CHECKSIGADD, B, OP_CHECKSIG, A, and six entries are consumed.
        for (size_t pos = 2;; pos += 2) {
            if (count() < pos + 2) return false;
            if (in[pos].first != OP_CHECKSIGADD && in[pos].first != OP_CHECKSIG) return false;
            if (in[pos + 1].second.size() != 32) return false;
            auto key = ctx.FromPKBytes(in[pos + 1].second.begin(), in[pos + 1].second.end());
            if (!key) return false;
            keys.push_back(std::move(*key));
            if (keys.size() > size_t(MAX_PUBKEYS_PER_MULTI_A)) return false;
            if (in[pos].first == OP_CHECKSIG) break;
        }
        if (keys.size() < size_t(*kval)) return false;
        in += 2 + 2 * keys.size();
        std::reverse(keys.begin(), keys.end());
        constructed.push_back(MakeNodeRef<Key>(ms_ctx, Fragment::MULTI_A, std::move(keys), uint32_t(*kval)));
        return true;
    }

    /** An expression whose last opcodes follow its children: the steps that decode them and
     *  then build it go on the stack. */
    bool DecodeCombinator()
    {
        std::optional<int64_t> num;
        if (in[0].first == OP_VERIFY) {
            ++in;
            push(DecodeStep::MAKE_V);
            // Asks for one expression and not a sequence. What stands before it is picked up by
            // the surrounding sequence, so the script of v:and_v(X,Y) comes back as and_v(X,v:Y),
            // which has the same opcodes.
            push(DecodeStep::EXPR);
        } else if (in[0].first == OP_0NOTEQUAL) {
            ++in;
            push(DecodeStep::MAKE_N);
            push(DecodeStep::EXPR);
        } else if (in[0].first == OP_CHECKSIG) {
            ++in;
            push(DecodeStep::MAKE_C);
            push(DecodeStep::EXPR);
        } else if (count() >= 3 && in[0].first == OP_EQUAL && (num = ParseScriptNumber(in[1]))) {
            if (*num < 1) return false;
            in += 2;
            // Starts with no children counted; the number of children becomes known when
            // THRESH_SUBS meets an opcode other than OP_ADD.
            push(DecodeStep::THRESH_SUBS, 0, *num);
        } else if (in[0].first == OP_BOOLOR) {
            ++in;
            push(DecodeStep::MAKE_OR_B);
            push(DecodeStep::EXPR);
            // Taken first, because the second child stands last in the script and decoding runs
            // backwards.
            push(DecodeStep::W_EXPR);
        } else if (in[0].first == OP_BOOLAND) {
            ++in;
            push(DecodeStep::MAKE_AND_B);
            push(DecodeStep::EXPR);
            push(DecodeStep::W_EXPR);
        } else if (in[0].first == OP_ENDIF) {
            ++in;
            push(DecodeStep::AFTER_ENDIF);
            // A branch may hold several expressions in a row, so a whole sequence is decoded
            // before AFTER_ENDIF looks at what opened the branch.
            push(DecodeStep::SEQ);
        } else {
            return false;
        }
        return true;
    }

    /** Builds a wrapper or combination from the nodes decoded last. */
    bool Make(DecodeStep step, int64_t n, int64_t k)
    {
        switch (step) {
        case DecodeStep::MAKE_C: return wrap(Fragment::WRAPPER_C);
        case DecodeStep::MAKE_D: return wrap(Fragment::WRAPPER_D);
        case DecodeStep::MAKE_V: return wrap(Fragment::WRAPPER_V);
        case DecodeStep::MAKE_J: return wrap(Fragment::WRAPPER_J);
        case DecodeStep::MAKE_N: return wrap(Fragment::WRAPPER_N);
        case DecodeStep::MAKE_AND_V: return combine_two(Fragment::AND_V);
        case DecodeStep::MAKE_AND_B: return combine_two(Fragment::AND_B);
        case DecodeStep::MAKE_OR_B: return combine_two(Fragment::OR_B);
        case DecodeStep::MAKE_OR_C: return combine_two(Fragment::OR_C);
        case DecodeStep::MAKE_OR_D: return combine_two(Fragment::OR_D);
        case DecodeStep::MAKE_ANDOR: {
            if (constructed.size() < 3) return false;
            // In X OP_NOTIF Z OP_ELSE Y OP_ENDIF decoding finishes Y first, then Z, then X. X is
            // therefore at the back, followed by Z and Y, and the list is put back into the order
            // X, Y, Z.
            NodeRef<Key> left = std::move(constructed.back());
            constructed.pop_back();
            NodeRef<Key> right = std::move(constructed.back());
            constructed.pop_back();
            NodeRef<Key> mid = std::move(constructed.back());
            constructed.back() = MakeNodeRef<Key>(ms_ctx, Fragment::ANDOR, std::vector<NodeRef<Key>>{std::move(left), std::move(mid), std::move(right)});
            return true;
        }
        case DecodeStep::MAKE_THRESH: {
            // The node's constructor asserts the range of k, so a script with a threshold above
            // its number of children has to fail here.
            if (k < 1 || k > n || constructed.size() < static_cast<size_t>(n)) return false;
            std::vector<NodeRef<Key>> subs;
            // The first child was decoded last, so taking from the back gives them in script
            // order.
            for (int64_t i = 0; i < n; ++i) {
                subs.push_back(std::move(constructed.back()));
                constructed.pop_back();
            }
            constructed.push_back(MakeNodeRef<Key>(ms_ctx, Fragment::THRESH, std::move(subs), uint32_t(k)));
            return true;
        }
        default: assert(false); return false;
        }
    }

    /** The steps that read on between expressions: sequences, swapped or alt-stack
     *  children, threshold children and the branches before an OP_ENDIF. */
    bool Continue(DecodeStep step, int64_t n, int64_t k)
    {
        switch (step) {
        case DecodeStep::SEQ:
            push(DecodeStep::SEQ_MORE);
            push(DecodeStep::EXPR);
            return true;
        case DecodeStep::SEQ_MORE:
            // Read backwards, these opcodes are where the surrounding branch or swapped child
            // begins, so the sequence ends there. Anything else is a further expression to the
            // left. A B C in a row gives and_v(and_v(A,B),C).
            if (in < last && in[0].first != OP_IF && in[0].first != OP_NOTIF && in[0].first != OP_ELSE &&
                in[0].first != OP_TOALTSTACK && in[0].first != OP_SWAP) {
                push(DecodeStep::MAKE_AND_V);
                push(DecodeStep::SEQ);
            }
            return true;
        // A second or later operand ends in OP_FROMALTSTACK if it was kept on the alt stack, which
        // makes it an a: wrapper. Without that opcode it has to begin with OP_SWAP, which is
        // checked once its content is decoded.
        case DecodeStep::W_EXPR:
            if (in >= last) return false;
            if (in[0].first == OP_FROMALTSTACK) {
                ++in;
                push(DecodeStep::EXPECT_TOALT);
            } else {
                push(DecodeStep::EXPECT_SWAP);
            }
            push(DecodeStep::SEQ);
            return true;
        case DecodeStep::EXPECT_SWAP:
            if (in >= last || constructed.empty() || in[0].first != OP_SWAP) return false;
            ++in;
            // The result can be ignored, since constructed was found not to be empty just above.
            wrap(Fragment::WRAPPER_S);
            return true;
        case DecodeStep::EXPECT_TOALT:
            if (in >= last || constructed.empty() || in[0].first != OP_TOALTSTACK) return false;
            ++in;
            wrap(Fragment::WRAPPER_A);
            return true;
        case DecodeStep::THRESH_SUBS:
            if (in >= last) return false;
            // Each OP_ADD stands behind one more operand. For three children, two OP_ADD raise n
            // to 2, and the first child, which has none, makes it 3 for MAKE_THRESH.
            if (in[0].first == OP_ADD) {
                ++in;
                push(DecodeStep::THRESH_SUBS, n + 1, k);
                push(DecodeStep::W_EXPR);
            } else {
                push(DecodeStep::MAKE_THRESH, n + 1, k);
                push(DecodeStep::EXPR);
            }
            return true;
        case DecodeStep::AFTER_ENDIF: return AfterEndif();
        case DecodeStep::AFTER_NOTIF:
            if (in >= last) return false;
            // An OP_IFDUP in front of OP_NOTIF keeps the result of X and makes this or_d; without
            // it the same shape is or_c.
            if (in[0].first == OP_IFDUP) {
                ++in;
                push(DecodeStep::MAKE_OR_D);
            } else {
                push(DecodeStep::MAKE_OR_C);
            }
            push(DecodeStep::EXPR);
            return true;
        case DecodeStep::AFTER_ELSE:
            if (in >= last) return false;
            // Both branches are decoded by now, the one after OP_ELSE first. With OP_IF they are
            // the two sides of an or_i and nothing stands before it; with OP_NOTIF the condition X
            // of an andor is still to come.
            if (in[0].first == OP_IF) {
                ++in;
                return combine_two(Fragment::OR_I);
            }
            if (in[0].first == OP_NOTIF) {
                ++in;
                push(DecodeStep::MAKE_ANDOR);
                push(DecodeStep::EXPR);
                return true;
            }
            return false;
        default: assert(false); return false;
        }
    }

    /** What stands before a branch that ends in OP_ENDIF: an OP_ELSE, or the wrapper or
     *  or-combination the OP_IF or OP_NOTIF opens. */
    bool AfterEndif()
    {
        if (in >= last) return false;
        if (in[0].first == OP_ELSE) {
            ++in;
            push(DecodeStep::AFTER_ELSE);
            push(DecodeStep::SEQ);
        } else if (in[0].first == OP_IF) {
            // Without an OP_ELSE, an OP_IF belongs to d: if OP_DUP stands before it, or to j: if
            // OP_SIZE OP_0NOTEQUAL does. Any other opening is refused.
            if (count() >= 2 && in[1].first == OP_DUP) {
                in += 2;
                push(DecodeStep::MAKE_D);
            } else if (count() >= 3 && in[1].first == OP_0NOTEQUAL && in[2].first == OP_SIZE) {
                in += 3;
                push(DecodeStep::MAKE_J);
            } else {
                return false;
            }
        } else if (in[0].first == OP_NOTIF) {
            ++in;
            push(DecodeStep::AFTER_NOTIF);
        } else {
            return false;
        }
        return true;
    }
};

template <typename Key, typename Ctx, typename I>
NodeRef<Key> DecodeScript(I& in, I last, const Ctx& ctx)
{
    ScriptDecoder<Key, Ctx, I> decoder{in, last, ctx};
    while (!decoder.to_parse.empty()) {
        // Stops as soon as the newest node is invalid or too long, since no parent can make it
        // valid again.
        if (!decoder.constructed.empty() && !decoder.constructed.back()->Valid()) return {};
        if (!decoder.Step()) return {};
    }
    // Several nodes left over mean that they were never joined into one tree.
    if (decoder.constructed.size() != 1) return {};
    NodeRef<Key> tl_node = std::move(decoder.constructed.front());
    tl_node->ComputeDuplicateKeys(ctx);
    // Stricter than Parse, which leaves the type to its caller: a script has to be a valid B
    // expression to be accepted.
    if (!tl_node->ValidTopLevel()) return {};
    return tl_node;
}

} // namespace internal

/** Parses a whole expression text; types are not judged here. */
template <typename Ctx>
inline NodeRef<typename Ctx::Key> FromString(const std::string& str, const Ctx& ctx)
{
    return internal::Parse<typename Ctx::Key>(Span<const char>{str}, ctx);
}

/** Decodes a witness script or tapscript leaf into its tree; null when it is not miniscript. */
template <typename Ctx>
inline NodeRef<typename Ctx::Key> FromScript(const CScript& script, const Ctx& ctx)
{
    using namespace internal;
    // A longer script could not pass ValidTopLevel anyway, so it is refused before any opcode is
    // copied.
    if (script.size() > MaxScriptLen(ctx.MsContext())) return {};
    auto decomposed = DecomposeScript(script);
    if (!decomposed) return {};
    auto it = decomposed->begin();
    auto ret = DecodeScript<typename Ctx::Key>(it, decomposed->end(), ctx);
    if (!ret) return {};
    // A sequence can end early, for instance at a stray OP_SWAP, with a valid tree already built.
    // The opcodes before it would then be ignored, so the whole list must have been consumed.
    if (it != decomposed->end()) return {};
    return ret;
}

} // namespace miniscript

#endif // VORLENT_SCRIPT_MINISCRIPT_H
