#include <univalue/univalue.h>
#include <univalue/univalue_escapes.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Memory asked for ahead of the writer, handed to the processor a few lines at
// a time as the writer goes. The processor tracks only a small number of
// outstanding misses; asked for a whole subtree at once, it would stall on the
// requests instead of writing while they arrive.
class PrefetchQueue
{
public:
    void Push(const void* data, size_t bytes)
    {
        if (bytes == 0) return;
        const size_t lines = std::min((bytes + 63) / 64, MAX_LINES);
        m_ranges.push_back({static_cast<const char*>(data), lines});
    }
    void Issue(size_t n)
    {
        while (n && m_next < m_ranges.size()) {
            Range& r = m_ranges[m_next];
            const size_t take = std::min(n, r.lines);
            for (size_t k = 0; k < take; ++k) __builtin_prefetch(r.data + 64 * k);
            r.data += 64 * take;
            r.lines -= take;
            n -= take;
            if (r.lines == 0) ++m_next;
        }
        if (m_next == m_ranges.size() && m_next) {
            m_ranges.clear();
            m_next = 0;
        }
    }
    void IssueAll() { Issue(SIZE_MAX); }

private:
    // Lines beyond these of one string or list arrive by the hardware's own look-ahead.
    static constexpr size_t MAX_LINES = 8;

    struct Range {
        const char* data;
        size_t lines;
    };
    std::vector<Range> m_ranges;
    size_t m_next{0};
};

} // namespace

/**
 * The text being written, gathered in pieces and joined once at the end.
 * Growing one string by doubling would map, copy and unmap ever larger blocks
 * (for a reply of many megabytes that costs more than writing it), and sizing
 * the string beforehand would take an extra walk over a tree that, for such a
 * reply, does not fit in cache. Small replies never leave the first piece,
 * which lives in the object. A thread keeps a few spare pieces for its next
 * reply: pieces freed beside the joined text would otherwise let the allocator
 * hand pages back to the system, to be faulted in again on the next reply,
 * which made a reply of a megabyte take half again as long.
 */
class UniValue::Text
{
public:
    Text() : m_begin{m_first}, m_pos{m_begin}, m_end{m_begin + sizeof(m_first)} {}
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;
    ~Text()
    {
        std::vector<std::unique_ptr<char[]>>& spare = Spare();
        for (auto& piece : m_heap) {
            if (spare.size() == SPARE_PIECES) break;
            spare.push_back(std::move(piece));
        }
    }

    void append(const char* p, size_t n)
    {
        if (n > static_cast<size_t>(m_end - m_pos)) [[unlikely]] return AppendSpilling(p, n);
        std::memcpy(m_pos, p, n);
        m_pos += n;
    }
    void append(std::string_view sv) { append(sv.data(), sv.size()); }
    void push_back(char c)
    {
        if (m_pos == m_end) [[unlikely]] NextPiece();
        *m_pos++ = c;
    }
    void append_spaces(size_t n)
    {
        static constexpr std::string_view spaces{"                                                                "};
        for (; n > spaces.size(); n -= spaces.size()) append(spaces);
        append(spaces.substr(0, n));
    }

    /** in between double quotes, with the bytes that JSON strings cannot hold escaped */
    void append_quoted(const std::string& in)
    {
        push_back('"');
        // Copy runs of bytes that need no escape in one go; escapes are rare
        // in the hex strings and names that make up most replies.
        const char* p = in.data();
        const char* const end = p + in.size();
        while (p != end) {
            const char* run = p;
            while (p != end && JSON_ESCAPES.len[static_cast<unsigned char>(*p)] == 0) ++p;
            append(run, static_cast<size_t>(p - run));
            if (p == end) break;
            append(JSON_ESCAPES[static_cast<unsigned char>(*p)]);
            ++p;
        }
        push_back('"');
    }

    /** Memory the writer will soon read; see LookAhead. */
    PrefetchQueue prefetch;

    std::string Join()
    {
        std::string out;
        size_t total = static_cast<size_t>(m_pos - m_begin);
        for (const std::string_view piece : m_done) total += piece.size();
        out.reserve(total);
        for (const std::string_view piece : m_done) out.append(piece);
        out.append(m_begin, m_pos);
        return out;
    }

private:
    static constexpr size_t PIECE = 64 * 1024;
    static constexpr size_t SPARE_PIECES = 32;

    static std::vector<std::unique_ptr<char[]>>& Spare()
    {
        thread_local std::vector<std::unique_ptr<char[]>> spare;
        return spare;
    }

    char m_first[2048];
    std::vector<std::unique_ptr<char[]>> m_heap;
    std::vector<std::string_view> m_done;
    char* m_begin;
    char* m_pos;
    char* m_end;

    void NextPiece()
    {
        m_done.emplace_back(m_begin, static_cast<size_t>(m_pos - m_begin));
        std::vector<std::unique_ptr<char[]>>& spare = Spare();
        if (spare.empty()) {
            m_heap.push_back(std::make_unique_for_overwrite<char[]>(PIECE));
        } else {
            m_heap.push_back(std::move(spare.back()));
            spare.pop_back();
        }
        m_begin = m_pos = m_heap.back().get();
        m_end = m_begin + PIECE;
    }

    void AppendSpilling(const char* p, size_t n)
    {
        while (n) {
            if (m_pos == m_end) NextPiece();
            const size_t take = std::min(n, static_cast<size_t>(m_end - m_pos));
            std::memcpy(m_pos, p, take);
            m_pos += take;
            p += take;
            n -= take;
        }
    }
};


namespace {

// A large reply's tree does not fit in cache, and its nodes, child vectors and
// string buffers lie apart on the heap: walked one pointer at a time, the
// writer would wait on memory at nearly every node. While it is at child i of
// a wide container, LookAhead asks for the memory of the next AHEAD children,
// one level of each subtree at a time: a level is read only some steps after
// it was asked for, so the waits of many subtrees overlap instead of adding up.
class LookAhead
{
public:
    // Levels of a child's subtree asked for before the walk reaches it, and
    // the steps between one level and the next, so that a level is read only
    // well after it was asked for.
    static constexpr size_t LEVELS = 5;
    static constexpr size_t SPACING = 2;
    static constexpr size_t AHEAD = LEVELS * SPACING;
    // Narrower containers are reached through their parent's look-ahead.
    static constexpr size_t MIN_WIDTH = 64;

    LookAhead(const std::vector<UniValue>& children, PrefetchQueue& queue) : m_children{children}, m_queue{queue}
    {
        // As if the walk had stepped through the indices before the first child.
        for (ptrdiff_t i = -static_cast<ptrdiff_t>(AHEAD); i < 0; ++i) Advance(i);
    }

    /** Call before the walk takes child i. */
    void Step(size_t i) { Advance(static_cast<ptrdiff_t>(i)); }

private:
    // Bounds the work a very wide subtree adds to one step.
    static constexpr size_t BUDGET = 256;

    const std::vector<UniValue>& m_children;
    PrefetchQueue& m_queue;
    // Per child ahead: the containers whose children its next level holds.
    std::array<std::vector<const UniValue*>, AHEAD> m_frontier;

    // Child i + AHEAD enters; every child whose distance is a multiple of
    // SPACING descends a level.
    void Advance(ptrdiff_t i)
    {
        m_queue.IssueAll(); // what the levels below read
        for (size_t d = SPACING; d < AHEAD; d += SPACING) {
            if (i + static_cast<ptrdiff_t>(d) >= 0) Descend(static_cast<size_t>(i) + d);
        }
        const size_t newest = static_cast<size_t>(i) + AHEAD;
        Enter(newest);
        if (newest + 1 < m_children.size()) m_queue.Push(&m_children[newest + 1], sizeof(UniValue));
    }

    // Asks for what v owns; true when v has children to descend into.
    bool PrefetchOwn(const UniValue& v)
    {
        switch (v.getType()) {
        case UniValue::VType::String:
        case UniValue::VType::Number: {
            // A short text is kept inside the node, which is already at hand.
            const std::string& text = v.getValStr();
            const std::less<const void*> before;
            const void* const data = text.data();
            if (before(data, &v) || !before(data, &v + 1)) m_queue.Push(data, text.size());
            return false;
        }
        case UniValue::VType::Object:
            m_queue.Push(v.getKeys().data(), v.getKeys().size() * sizeof(std::string));
            [[fallthrough]];
        case UniValue::VType::Array:
            m_queue.Push(v.getValues().data(), v.getValues().size() * sizeof(UniValue));
            return !v.getValues().empty();
        default:
            return false;
        }
    }

    void Enter(size_t j)
    {
        std::vector<const UniValue*>& frontier = m_frontier[j % AHEAD];
        frontier.clear();
        if (j < m_children.size() && PrefetchOwn(m_children[j])) frontier.push_back(&m_children[j]);
    }

    void Descend(size_t j)
    {
        if (j >= m_children.size()) return;
        std::vector<const UniValue*>& frontier = m_frontier[j % AHEAD];
        const size_t parents = frontier.size();
        size_t budget = BUDGET;
        for (size_t k = 0; k < parents && budget; ++k) {
            for (const UniValue& child : frontier[k]->getValues()) {
                if (PrefetchOwn(child)) frontier.push_back(&child);
                if (--budget == 0) break;
            }
        }
        frontier.erase(frontier.begin(), frontier.begin() + parents);
    }
};

// Calls f(i) for each child index, looking ahead where the container is wide.
template <typename F>
void ForEachChild(const std::vector<UniValue>& values, PrefetchQueue& queue, F&& f)
{
    size_t i = 0;
    if (values.size() >= LookAhead::MIN_WIDTH) {
        LookAhead ahead{values, queue};
        for (; i < values.size(); ++i) {
            ahead.Step(i);
            f(i);
        }
    }
    for (; i < values.size(); ++i) f(i);
}

} // namespace

std::string UniValue::write(unsigned int prettyIndent, unsigned int indentLevel) const
{
    Text s;
    writeTo(prettyIndent, indentLevel, s);
    return s.Join();
}

void UniValue::writeTo(unsigned int prettyIndent, unsigned int indentLevel, Text& s) const
{
    const unsigned int level = indentLevel == 0 ? 1 : indentLevel;
    s.prefetch.Issue(2);
    switch (typ) {
    case VType::Null: s.append("null"); break;
    case VType::Object: writeObject(prettyIndent, level, s); break;
    case VType::Array: writeArray(prettyIndent, level, s); break;
    case VType::String: s.append_quoted(val); break;
    case VType::Number: s.append(val); break;
    case VType::Bool: s.append(val == "1" ? "true" : "false"); break;
    }
}

void UniValue::writeArray(unsigned int prettyIndent, unsigned int indentLevel, Text& s) const
{
    s.push_back('[');
    if (prettyIndent) s.push_back('\n');
    ForEachChild(values, s.prefetch, [&](size_t i) {
        if (prettyIndent) s.append_spaces(static_cast<size_t>(prettyIndent) * indentLevel);
        values[i].writeTo(prettyIndent, indentLevel + 1, s);
        if (i != values.size() - 1) s.push_back(',');
        if (prettyIndent) s.push_back('\n');
    });
    if (prettyIndent) s.append_spaces(static_cast<size_t>(prettyIndent) * (indentLevel - 1));
    s.push_back(']');
}

void UniValue::writeObject(unsigned int prettyIndent, unsigned int indentLevel, Text& s) const
{
    s.push_back('{');
    if (prettyIndent) s.push_back('\n');
    ForEachChild(values, s.prefetch, [&](size_t i) {
        if (prettyIndent) s.append_spaces(static_cast<size_t>(prettyIndent) * indentLevel);
        s.append_quoted(keys.at(i));
        s.push_back(':');
        if (prettyIndent) s.push_back(' ');
        values[i].writeTo(prettyIndent, indentLevel + 1, s);
        if (i != values.size() - 1) s.push_back(',');
        if (prettyIndent) s.push_back('\n');
    });
    if (prettyIndent) s.append_spaces(static_cast<size_t>(prettyIndent) * (indentLevel - 1));
    s.push_back('}');
}
