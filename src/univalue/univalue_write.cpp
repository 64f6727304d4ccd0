#include <univalue/univalue.h>
#include <univalue/univalue_escapes.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

// The text is written in one walk over the tree into pieces and joined once at
// the end. Sizing it first would take a second walk, which for a reply of many
// megabytes costs as much as the writing (the tree does not fit in cache), and
// growing one string as it goes would copy it several times over. A long
// container written ahead, or a long string, goes in as a reference and is
// copied once, by the join; writePieces() moves it out instead and joins only
// the text around it, so that a reply of one long string (a PSVT's text, a
// block's hex) is held once: the tree gives the string up as it is written and
// the string itself is sent. A long string with bytes to escape is escaped into
// one string of its own, sized first, and the value's text is freed there.
// The writer keeps no memory between replies: a node has many threads.

/** What the walk that takes the written texts out needs of a value. */
class JsonTextAccess
{
public:
    static std::string& Text(UniValue& v) { return v.val; }
    static std::vector<UniValue>& Values(UniValue& v) { return v.values; }
    static const std::vector<UniValue>& Values(const UniValue& v) { return v.getValues(); }
};

namespace {

// Whether any byte of s needs an escape (below 0x20, a quote, a backslash or
// DEL), eight bytes at a time: most strings in a reply are hex and names.
bool NeedsEscape(std::string_view s)
{
    constexpr uint64_t ONES = 0x0101010101010101, HIGH = 0x8080808080808080;
    // Some high bit is set when a byte of x is below n (n at most 0x80).
    const auto below = [](uint64_t x, uint64_t n) { return (x - ONES * n) & ~x & HIGH; };
    size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        if (below(w, 0x20) | below(w ^ (ONES * '"'), 1) | below(w ^ (ONES * '\\'), 1) | below(w ^ (ONES * 0x7f), 1)) {
            return true;
        }
    }
    for (; i < s.size(); ++i) {
        if (JSON_ESCAPES.len[static_cast<unsigned char>(s[i])] != 0) return true;
    }
    return false;
}

/** The length of s with the bytes that JSON strings cannot hold escaped. */
size_t EscapedSize(std::string_view s)
{
    size_t size = 0;
    for (const char c : s) {
        const size_t len = JSON_ESCAPES.len[static_cast<unsigned char>(c)];
        size += len == 0 ? 1 : len;
    }
    return size;
}

/** s with the bytes that JSON strings cannot hold escaped. */
template <typename Out>
void AppendEscaped(Out& out, std::string_view s)
{
    if (NeedsEscape(s)) {
        size_t run = 0;
        for (size_t i = 0; i < s.size(); ++i) {
            const std::string_view escape = JSON_ESCAPES[static_cast<unsigned char>(s[i])];
            if (escape.empty()) continue;
            out.append(s.substr(run, i - run));
            out.append(escape);
            run = i + 1;
        }
        s.remove_prefix(run);
    }
    out.append(s);
}

/** s in between double quotes, escaped. */
template <typename Out>
void AppendQuoted(Out& out, std::string_view s)
{
    out.push_back('"');
    AppendEscaped(out, s);
    out.push_back('"');
}

/** s escaped, in one string of its exact size. */
std::string Escaped(std::string_view s)
{
    std::string out;
    out.reserve(EscapedSize(s));
    AppendEscaped(out, s);
    return out;
}

/** The text being written. Small replies never leave the first piece, which lives in the object. */
class JsonText
{
public:
    JsonText() = default;
    JsonText(const JsonText&) = delete;
    JsonText& operator=(const JsonText&) = delete;

    void append(std::string_view s)
    {
        while (s.size() > static_cast<size_t>(m_end - m_pos)) [[unlikely]] {
            const size_t take = static_cast<size_t>(m_end - m_pos);
            std::memcpy(m_pos, s.data(), take);
            m_pos += take;
            s.remove_prefix(take);
            NextPiece();
        }
        std::memcpy(m_pos, s.data(), s.size());
        m_pos += s.size();
    }
    void push_back(char c)
    {
        if (m_pos == m_end) [[unlikely]] NextPiece();
        *m_pos++ = c;
    }
    /** Text that outlives the writing: a long one is taken as it stands and copied once, by Join. */
    void append_kept(std::string_view s)
    {
        if (s.size() < TAKEN) {
            append(s);
            return;
        }
        m_done.emplace_back(m_begin, static_cast<size_t>(m_pos - m_begin));
        m_done.push_back(s);
        m_begin = m_pos;
    }
    /** Long text moved in as a piece of its own, for Pieces(). */
    void append_taken(std::string& s)
    {
        if (s.size() < TAKEN) {
            append(s);
            return;
        }
        m_done.emplace_back(m_begin, static_cast<size_t>(m_pos - m_begin));
        m_begin = m_pos;
        m_taken_at.push_back(m_done.size());
        m_done.emplace_back();
        m_taken.push_back(std::move(s));
    }
    /** A string value between quotes: a long one kept (a view of the tree) or taken (moved out
     *  of it), escaped first into a string of its own when it has to be. */
    template <bool take>
    void append_string(std::conditional_t<take, std::string&, const std::string&> s)
    {
        if (s.size() < TAKEN) {
            AppendQuoted(*this, s);
            return;
        }
        const bool plain = !NeedsEscape(s);
        if (!take && !plain) {
            // Join copies every piece once anyway.
            AppendQuoted(*this, s);
            return;
        }
        push_back('"');
        if constexpr (!take) {
            append_kept(s);
        } else if (plain) {
            append_taken(s);
        } else {
            std::string escaped = Escaped(s);
            // The value's text goes now, not when the tree does.
            std::string{}.swap(s);
            append_taken(escaped);
        }
        push_back('"');
    }
    void append_spaces(size_t n)
    {
        static constexpr std::string_view spaces{"                                                                "};
        for (; n > spaces.size(); n -= spaces.size()) append(spaces);
        append(spaces.substr(0, n));
    }

    std::string Join() const
    {
        size_t total = static_cast<size_t>(m_pos - m_begin);
        for (const std::string_view piece : m_done) total += piece.size();
        std::string out;
        // One more for the line end a server puts after a reply, which would otherwise copy it.
        out.reserve(total + 1);
        for (const std::string_view piece : m_done) out.append(piece);
        out.append(m_begin, m_pos);
        return out;
    }

    /** The pieces in order: each taken text as it came, the text between them joined; end
     *  after the last. */
    std::vector<std::string> Pieces(std::string_view end)
    {
        std::vector<std::string> pieces;
        pieces.reserve(2 * m_taken.size() + 1);
        size_t done = 0;
        const auto join_until = [&](size_t until, std::string_view last, std::string_view after) {
            size_t total = last.size() + after.size();
            for (size_t i = done; i < until; ++i) total += m_done[i].size();
            if (total == 0) return;
            std::string run;
            run.reserve(total);
            for (size_t i = done; i < until; ++i) run.append(m_done[i]);
            run.append(last);
            run.append(after);
            pieces.push_back(std::move(run));
        };
        for (size_t t = 0; t < m_taken.size(); ++t) {
            join_until(m_taken_at[t], {}, {});
            pieces.push_back(std::move(m_taken[t]));
            done = m_taken_at[t] + 1;
        }
        // After a taken text that ends the value, end is a piece of its own.
        join_until(m_done.size(), {m_begin, static_cast<size_t>(m_pos - m_begin)}, end);
        return pieces;
    }

private:
    // Below glibc's smallest mmap threshold, so a piece comes from the heap.
    static constexpr size_t PIECE = 64 * 1024;
    // A text this long is not copied into the pieces but stands as one of its own.
    static constexpr size_t TAKEN = PIECE / 4;

    char m_first[2048];
    std::vector<std::unique_ptr<char[]>> m_heap;
    std::vector<std::string_view> m_done;
    //! Texts moved in (append_taken), each standing at its index of m_done, whose view is empty.
    std::vector<std::string> m_taken;
    std::vector<size_t> m_taken_at;
    char* m_begin{m_first};
    char* m_pos{m_first};
    char* m_end{m_first + sizeof(m_first)};

    void NextPiece()
    {
        m_done.emplace_back(m_begin, static_cast<size_t>(m_pos - m_begin));
        m_heap.push_back(std::make_unique_for_overwrite<char[]>(PIECE));
        m_begin = m_pos = m_heap.back().get();
        m_end = m_begin + PIECE;
    }
};

// V is const UniValue for write(), UniValue for writePieces(), which moves written texts out.
template <typename V>
void WriteValue(V& v, unsigned int prettyIndent, unsigned int indentLevel, JsonText& out);

template <typename V>
void WriteContainer(V& v, unsigned int prettyIndent, unsigned int indentLevel, JsonText& out)
{
    const bool object = v.isObject();
    auto& values = JsonTextAccess::Values(v);
    const std::vector<std::string>* const keys = object ? &v.getKeys() : nullptr;
    out.push_back(object ? '{' : '[');
    if (prettyIndent) out.push_back('\n');
    for (size_t i = 0; i < values.size(); ++i) {
        if (prettyIndent) out.append_spaces(static_cast<size_t>(prettyIndent) * indentLevel);
        if (object) {
            // at(): a broken keys/values invariant throws instead of reading out of bounds
            AppendQuoted(out, keys->at(i));
            out.push_back(':');
            if (prettyIndent) out.push_back(' ');
        }
        WriteValue(values[i], prettyIndent, indentLevel + 1, out);
        if (i != values.size() - 1) out.push_back(',');
        if (prettyIndent) out.push_back('\n');
    }
    if (prettyIndent) out.append_spaces(static_cast<size_t>(prettyIndent) * (indentLevel - 1));
    out.push_back(object ? '}' : ']');
}

template <typename V>
void WriteValue(V& v, unsigned int prettyIndent, unsigned int indentLevel, JsonText& out)
{
    switch (v.getType()) {
    case UniValue::VType::Null: out.append("null"); break;
    case UniValue::VType::Object:
    case UniValue::VType::Array:
        if (!v.isWritten()) {
            WriteContainer(v, prettyIndent, indentLevel == 0 ? 1 : indentLevel, out);
        } else if (prettyIndent != 0) {
            const UniValue tree = v.Parsed();
            WriteContainer(tree, prettyIndent, indentLevel == 0 ? 1 : indentLevel, out);
        } else if constexpr (std::is_const_v<V>) {
            out.append_kept(v.getValStr());
        } else {
            out.append_taken(JsonTextAccess::Text(v));
        }
        break;
    case UniValue::VType::String:
        if constexpr (std::is_const_v<V>) {
            out.template append_string<false>(v.getValStr());
        } else {
            out.template append_string<true>(JsonTextAccess::Text(v));
        }
        break;
    case UniValue::VType::Number: out.append(v.getValStr()); break;
    case UniValue::VType::Bool: out.append(v.isTrue() ? "true" : "false"); break;
    }
}

} // namespace

void JsonWriter::Grow(size_t n)
{
    // In steps that stay in cache while they are written over: the string's resize fills what
    // it adds, and doubles its capacity when it has to move.
    static constexpr size_t STEP = 16 * 1024;
    const size_t length = m_pos == nullptr ? m_out.size() : static_cast<size_t>(m_pos - m_out.data());
    m_out.resize(length + std::max(n, STEP));
    m_pos = m_out.data() + length;
    m_end = m_out.data() + m_out.size();
}

void JsonWriter::Reserve(size_t n)
{
    const size_t length = Length();
    Finish();
    m_out.reserve(length + n);
    // The cursor starts again at the end of the text: the next write makes its room in place.
    m_pos = m_end = m_out.data() + length;
}

void JsonWriter::Quoted(std::string_view s)
{
    if (!NeedsEscape(s)) [[likely]] {
        Room(s.size() + 4);
        Separate();
        *m_pos++ = '"';
        Put(s);
        *m_pos++ = '"';
        return;
    }
    Room(EscapedSize(s) + 4);
    Separate();
    *m_pos++ = '"';
    for (const char c : s) {
        const std::string_view escape = JSON_ESCAPES[static_cast<unsigned char>(c)];
        if (escape.empty()) {
            *m_pos++ = c;
        } else {
            Put(escape);
        }
    }
    *m_pos++ = '"';
}

std::string UniValue::write(unsigned int prettyIndent, unsigned int indentLevel) const
{
    JsonText text;
    WriteValue(*this, prettyIndent, indentLevel, text);
    return text.Join();
}

std::vector<std::string> UniValue::writePieces(std::string_view end) &&
{
    JsonText text;
    WriteValue(*this, 0, 0, text);
    return text.Pieces(end);
}
