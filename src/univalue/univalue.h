#ifndef VK_UNIVALUE_UNIVALUE_H
#define VK_UNIVALUE_UNIVALUE_H

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

/**
 * A JSON value: null, object, array, string, number or boolean.
 *
 * Numbers are kept as their decimal text and converted only by the typed
 * accessors. Objects keep their members in insertion order and may hold a key
 * more than once; every lookup by key takes the first match. A value owns its
 * whole tree, so copying is deep. No internal locking: one thread at a time, or
 * shared read-only.
 */
class UniValue
{
public:
    enum class VType { Null = 0, Object = 1, Array = 2, String = 3, Number = 4, Bool = 5 };

    /** Thrown when a value is not of the kind an operation needs. */
    class type_error : public std::runtime_error
    {
    public:
        using std::runtime_error::runtime_error;
        ~type_error() override;
    };

    UniValue() = default;
    /** Stores the kind and text as given, unchecked: for the reader and for
     *  number texts formatted by the system itself, never for outside text. */
    UniValue(VType type, std::string str = {}) : typ{type}, val{std::move(str)} {}

    template <typename Ref, typename T = std::remove_cv_t<std::remove_reference_t<Ref>>,
              std::enable_if_t<std::is_same_v<T, bool> || std::is_integral_v<T> || std::is_floating_point_v<T> ||
                                   (std::is_constructible_v<std::string, Ref&&> && !std::is_same_v<T, std::nullptr_t>),
                               bool> = true>
    UniValue(Ref&& v)
    {
        if constexpr (std::is_same_v<T, bool>) {
            setBool(v);
        } else if constexpr (std::is_floating_point_v<T>) {
            setFloat(v);
        } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
            setInt(static_cast<int64_t>(v));
        } else if constexpr (std::is_integral_v<T>) {
            setInt(static_cast<uint64_t>(v));
        } else {
            setStr(std::string{std::forward<Ref>(v)});
        }
    }

    void clear();
    void setNull() { clear(); }
    void setBool(bool b);
    /** Takes exactly one JSON number token, with nothing before or after it;
     *  throws std::runtime_error otherwise and leaves the value unchanged. */
    void setNumStr(std::string str);
    void setInt(uint64_t n);
    void setInt(int64_t n);
    template <typename Int, std::enable_if_t<std::is_integral_v<Int> && !std::is_same_v<Int, bool> &&
                                                 !std::is_same_v<Int, int64_t> && !std::is_same_v<Int, uint64_t>,
                                             bool> = true>
    void setInt(Int n)
    {
        if constexpr (std::is_signed_v<Int>) {
            setInt(static_cast<int64_t>(n));
        } else {
            setInt(static_cast<uint64_t>(n));
        }
    }
    /** 16 significant digits, as printf "%.16g" in the C locale; throws for
     *  infinities and NaN, which have no JSON form. */
    void setFloat(double d);
    void setStr(std::string str);
    void setArray();
    void setObject();

    /**
     * A container whose compact JSON text is written already (JsonWriter), for a result that is
     * only written out: a large reply then skips building and freeing its tree. write() copies
     * the text (re-indenting it when asked to indent); the members are not there to be read, so
     * it is made only for a caller that said it only writes (JSONRPCRequest::write_only).
     * The text must be one JSON value of the given kind.
     */
    static UniValue Written(VType kind, std::string json);
    bool isWritten() const { return (typ == VType::Object || typ == VType::Array) && !val.empty(); }
    /** The tree of a written container (a copy of any other value). */
    UniValue Parsed() const;

    VType getType() const { return typ; }
    const std::string& getValStr() const { return val; }
    bool empty() const { return values.empty(); }
    size_t size() const { return values.size(); }

    bool isNull() const { return typ == VType::Null; }
    bool isTrue() const { return typ == VType::Bool && val == "1"; }
    bool isFalse() const { return typ == VType::Bool && val != "1"; }
    bool isBool() const { return typ == VType::Bool; }
    bool isStr() const { return typ == VType::String; }
    bool isNum() const { return typ == VType::Number; }
    bool isArray() const { return typ == VType::Array; }
    bool isObject() const { return typ == VType::Object; }

    // Building; each throws type_error when the receiver is of the wrong kind.
    /** Room for n members or elements, for a writer that knows how many it will push: a
     *  large reply is mostly small containers, each of which would otherwise regrow. */
    void reserve(size_t n);
    void push_back(UniValue v);
    void push_backV(const std::vector<UniValue>& vec);
    /** Appends without looking for an existing key. */
    void pushKVEnd(std::string key, UniValue v);
    /** Replaces the value of the first matching key, or appends. */
    void pushKV(std::string key, UniValue v);
    /** Appends every member of obj; keys already present are not replaced. */
    void pushKVs(UniValue obj);

    // Lookups: a missing member yields NullUniValue, which lives as long as the process.
    const UniValue& operator[](const std::string& key) const;
    const UniValue& operator[](size_t index) const;
    const UniValue& find_value(std::string_view key) const;
    /** For an object, replaces the map's content with copies of the members;
     *  of repeated keys the first one is kept, as every lookup does. Other
     *  kinds leave the map untouched. */
    void getObjMap(std::map<std::string, UniValue>& kv) const;

    // Typed accessors; a wrong kind throws type_error.
    bool get_bool() const;
    const std::string& get_str() const;
    const UniValue& get_obj() const;
    const UniValue& get_array() const;
    const std::vector<std::string>& getKeys() const;
    /** Throws std::runtime_error for anything but an object or array. */
    const std::vector<UniValue>& getValues() const;
    /** The same values moved out, leaving an empty container of the same kind: a request's
     *  parameters go on without a copy of their text. Throws as getValues() does. */
    std::vector<UniValue> takeValues() &&;
    /** Throws std::runtime_error "JSON double out of range" when the text is
     *  not one whole real number that a double can represent. */
    double get_real() const;
    /** The whole text as a base-10 integer of type T; throws
     *  std::runtime_error "JSON integer out of range" otherwise. */
    template <typename Int>
    Int getInt() const;
    int get_int() const { return getInt<int>(); }

    void checkType(const VType& expected) const;

    /** Parses one JSON document into this value. On failure returns false and
     *  leaves this value null. */
    bool read(std::string_view raw);
    /** JSON text of the value: compact for prettyIndent 0, otherwise indented
     *  by prettyIndent spaces per level. indentLevel is the level the value
     *  stands at (0 and 1 both mean the outermost). */
    std::string write(unsigned int prettyIndent = 0, unsigned int indentLevel = 0) const;
    /**
     * The compact text of write() in pieces, in order, for a writer that sends pieces one after
     * another (a connection's chain of buffers): the text of each long container written ahead
     * is moved out of the value as a piece of its own instead of being copied into one string,
     * and the text around it comes in as few pieces as it can. end follows the value's text (a
     * server's line end), where there is room for it without copying a piece. Leaves the value
     * in a valid but unspecified state.
     */
    std::vector<std::string> writePieces(std::string_view end = {}) &&;

private:
    friend class JsonTextAccess;

    VType typ{VType::Null};
    std::string val; // number text, string, "1"/"" for a boolean, or a written container's text
    std::vector<std::string> keys;
    std::vector<UniValue> values;

    bool findKey(std::string_view key, size_t& retIdx) const;
};

template <typename Int>
Int UniValue::getInt() const
{
    static_assert(std::is_integral_v<Int> && !std::is_same_v<Int, bool>);
    checkType(VType::Number);
    Int result{};
    const char* const first = val.data();
    const char* const last = first + val.size();
    const auto [ptr, ec] = std::from_chars(first, last, result);
    if (ec != std::errc{} || ptr != last) throw std::runtime_error("JSON integer out of range");
    return result;
}

/** A key that is part of the program, checked when it is built to need no escape. */
class JsonKey
{
public:
    template <size_t N>
    consteval JsonKey(const char (&key)[N]) : m_text{key, N - 1}
    {
        for (const char c : m_text) {
            if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\' || c == 0x7f) throw "a key that needs an escape";
        }
    }
    std::string_view text() const { return m_text; }

private:
    std::string_view m_text;
};

/**
 * Compact JSON text written value by value into a string, for a writer that knows its members
 * without building their tree; the writer places the commas. Keys go before each member of an
 * object; the caller keeps the nesting balanced.
 *
 * The writer fills the string's room through a cursor rather than appending call by call (each
 * append of a string checks and sets its length, out of line), so the string holds just the
 * text only after Finish() or the writer's end; until then room not yet written may follow.
 */
class JsonWriter
{
public:
    explicit JsonWriter(std::string& out) : m_out{out} {}
    ~JsonWriter() { Finish(); }
    JsonWriter(const JsonWriter&) = delete;
    JsonWriter& operator=(const JsonWriter&) = delete;

    /** Cuts the string to the text written so far. The writer then holds nothing of the
     *  string until it writes again, so the string may be moved away after it. */
    void Finish()
    {
        if (m_pos == nullptr) return;
        m_out.resize(static_cast<size_t>(m_pos - m_out.data()));
        m_pos = m_end = nullptr;
    }

    /** The characters written so far. */
    size_t Length() const { return m_pos == nullptr ? m_out.size() : static_cast<size_t>(m_pos - m_out.data()); }
    /** Room for n characters more made at once, for a writer that can tell its length ahead:
     *  a long text then is not copied each time it doubles. Room not yet written costs no
     *  memory until it is. */
    void Reserve(size_t n);

    void BeginObject() { Open('{'); }
    void EndObject() { Close('}'); }
    void BeginArray() { Open('['); }
    void EndArray() { Close(']'); }
    void Key(std::string_view key)
    {
        Quoted(key);
        *m_pos++ = ':';
        m_need_comma = false;
    }
    /** A key of the program's own: no escape to look for. Always inlined, as Room is, so that
     *  the key's length is a constant of its caller's and its copy a few moves. */
    [[gnu::always_inline]] void FixedKey(JsonKey key)
    {
        const std::string_view text = key.text();
        Room(text.size() + 4);
        // Through a local cursor: a character stored through the member one could be the
        // member itself, which would then be read again after each one. The comma is stored
        // either way and kept when it is needed.
        char* pos = m_pos;
        *pos = ',';
        pos += m_need_comma;
        *pos++ = '"';
        std::char_traits<char>::copy(pos, text.data(), text.size());
        pos += text.size();
        *pos++ = '"';
        *pos++ = ':';
        m_pos = pos;
        m_need_comma = false;
    }
    /** A string, escaped where JSON needs it. */
    void String(std::string_view s)
    {
        Quoted(s);
        m_need_comma = true;
    }
    /** A number token formatted by the caller. */
    void Number(std::string_view token)
    {
        Room(token.size() + 1);
        Separate();
        Put(token);
        m_need_comma = true;
    }
    void Int(int64_t n) { IntText(n); }
    void Uint(uint64_t n) { IntText(n); }
    void Bool(bool b) { Number(b ? "true" : "false"); }
    /**
     * Opens a string whose characters the caller gives with Raw or RawSpace: only characters
     * that need no escape (hex digits, encodings of their own alphabet). EndRawString closes it.
     */
    void BeginRawString()
    {
        Room(2);
        Separate();
        *m_pos++ = '"';
    }
    void Raw(std::string_view s)
    {
        Room(s.size());
        Put(s);
    }
    /** Room for exactly n characters of a raw string, which the caller fills. */
    char* RawSpace(size_t n)
    {
        Room(n);
        char* const start = m_pos;
        m_pos += n;
        return start;
    }
    void EndRawString()
    {
        Room(1);
        *m_pos++ = '"';
        m_need_comma = true;
    }

private:
    std::string& m_out;
    //! The cursor and the end of the room in the string's buffer; both null when finished.
    char* m_pos{nullptr};
    char* m_end{nullptr};
    bool m_need_comma{false};

    [[gnu::always_inline]] void Room(size_t n)
    {
        if (static_cast<size_t>(m_end - m_pos) < n) [[unlikely]] Grow(n);
    }
    void Grow(size_t n);
    /** These write into room made before. */
    void Separate()
    {
        if (m_need_comma) *m_pos++ = ',';
    }
    void Put(std::string_view s)
    {
        std::char_traits<char>::copy(m_pos, s.data(), s.size());
        m_pos += s.size();
    }
    void Open(char c)
    {
        Room(2);
        Separate();
        *m_pos++ = c;
        m_need_comma = false;
    }
    void Close(char c)
    {
        Room(1);
        *m_pos++ = c;
        m_need_comma = true;
    }
    /** The separator, s quoted and escaped, and room for one character more. */
    void Quoted(std::string_view s);
    template <typename Int>
    void IntText(Int n)
    {
        Room(24);
        Separate();
        m_pos = std::to_chars(m_pos, m_pos + 21, n).ptr;
        m_need_comma = true;
    }
};

/** The kind's name ("null", "object", ...), or nullptr for a code outside the enumeration. */
const char* uvTypeName(UniValue::VType t);

/** The one process-wide null value that lookups return when they find nothing. */
extern const UniValue NullUniValue;

enum class JsonToken {
    Error = -1,
    None = 0, // nothing but white space up to the end
    ObjectOpen = 1,
    ObjectClose = 2,
    ArrayOpen = 3,
    ArrayClose = 4,
    Colon = 5,
    Comma = 6,
    KeywordNull = 7,
    KeywordTrue = 8,
    KeywordFalse = 9,
    Number = 10,
    String = 11,
};

/**
 * Reads one token from [raw, end). Stores the token's text (a number's
 * characters or a string's decoded bytes; empty for other kinds) and, unless
 * the result is None or Error, the count of characters taken including leading
 * white space.
 */
JsonToken getJsonToken(std::string& tokenVal, unsigned int& consumed, const char* raw, const char* end);

#endif // VK_UNIVALUE_UNIVALUE_H
