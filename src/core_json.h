#ifndef VORLENT_CORE_JSON_H
#define VORLENT_CORE_JSON_H

#include <consensus/amount.h>
#include <core_io.h>
#include <crypto/common.h>
#include <crypto/hex_base.h>
#include <span.h>
#include <uint256.h>
#include <univalue/univalue.h>
#include <util/check.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

class CScript;

/**
 * Two sinks with one set of calls, for a writer that makes a reply either as a value tree or
 * straight as JSON text (a caller that only writes its result out) and must make the same
 * bytes both ways: the writer is a template over the sink.
 *
 * CoreTreeJson builds the tree: each container is built on a stack and moved into its parent
 * when it ends. Into a root that was empty before, a key goes without looking for it; into
 * another it replaces the caller's member of that key.
 */
class CoreTreeJson
{
public:
    explicit CoreTreeJson(UniValue& root, size_t members) : m_root{root}, m_fresh{root.empty()} { root.reserve(root.size() + members); }

    void Key(JsonKey key) { m_key = key.text(); }
    void BeginObject(size_t members) { Open(UniValue::VType::Object, members); }
    void BeginArray(size_t elements) { Open(UniValue::VType::Array, elements); }
    void EndObject() { Close(); }
    void EndArray() { Close(); }
    void String(std::string s) { Add(UniValue{UniValue::VType::String, std::move(s)}); }
    void String(std::string_view s) { String(std::string{s}); }
    /** A string none of whose characters needs an escape (an address, a type's name). */
    void PlainString(std::string s) { String(std::move(s)); }
    void PlainString(std::string_view s) { String(s); }
    void Asm(const CScript& script, bool sighash_decode) { String(ScriptToAsmStr(script, sighash_decode)); }
    /** A string of chars characters that fill (char* to char*) writes, none of which needs an escape. */
    template <typename Fill>
    void RawString(size_t chars, Fill&& fill)
    {
        std::string text(chars, '\0');
        CHECK_NONFATAL(fill(text.data()) == text.data() + chars);
        String(std::move(text));
    }
    void Hex(Span<const unsigned char> bytes) { String(HexStr(bytes)); }
    void Hash(const uint256& hash) { String(hash.GetHex()); }
    void Uint(uint64_t n) { Add(UniValue{n}); }
    void Int(int64_t n) { Add(UniValue{n}); }
    void Bool(bool b) { Add(UniValue{b}); }
    void Amount(CAmount amount) { Add(ValueFromAmount(amount)); }

private:
    struct Frame {
        std::string_view key;
        UniValue value;
    };
    UniValue& m_root;
    const bool m_fresh;
    std::string_view m_key;
    std::vector<Frame> m_open;

    void Open(UniValue::VType type, size_t n)
    {
        m_open.push_back({m_key, UniValue{type}});
        m_open.back().value.reserve(n);
    }
    void Close()
    {
        Frame frame{std::move(m_open.back())};
        m_open.pop_back();
        m_key = frame.key;
        Add(std::move(frame.value));
    }
    void Add(UniValue v)
    {
        if (m_open.empty()) {
            if (m_root.isArray()) {
                m_root.push_back(std::move(v));
            } else if (m_fresh) {
                m_root.pushKVEnd(std::string{m_key}, std::move(v));
            } else {
                m_root.pushKV(std::string{m_key}, std::move(v));
            }
        } else if (UniValue& parent = m_open.back().value; parent.isObject()) {
            parent.pushKVEnd(std::string{m_key}, std::move(v));
        } else {
            parent.push_back(std::move(v));
        }
    }
};

/** The same values written straight into JSON text. */
class CoreTextJson
{
public:
    explicit CoreTextJson(JsonWriter& out) : m_out{out} {}

    [[gnu::always_inline]] void Key(JsonKey key) { m_out.FixedKey(key); }
    void BeginObject(size_t) { m_out.BeginObject(); }
    void BeginArray(size_t) { m_out.BeginArray(); }
    void EndObject() { m_out.EndObject(); }
    void EndArray() { m_out.EndArray(); }
    void String(std::string_view s) { m_out.String(s); }
    void PlainString(std::string_view s)
    {
        m_out.BeginRawString();
        m_out.Raw(s);
        m_out.EndRawString();
    }
    void Asm(const CScript& script, bool sighash_decode);
    template <typename Fill>
    void RawString(size_t chars, Fill&& fill)
    {
        m_out.BeginRawString();
        char* const start = m_out.RawSpace(chars);
        CHECK_NONFATAL(fill(start) == start + chars);
        m_out.EndRawString();
    }
    void Hex(Span<const unsigned char> bytes)
    {
        RawString(2 * bytes.size(), [&](char* out) { return WriteHex(out, bytes); });
    }
    void Hash(const uint256& hash)
    {
        // Shown as a number, most significant byte first: reversed eight bytes at a time (a
        // reversing copy goes byte by byte, and a verbose block shows several hashes a spend).
        unsigned char reversed[uint256::size()];
        for (size_t i = 0; i < uint256::size(); i += 8) WriteBE64(reversed + uint256::size() - 8 - i, ReadLE64(hash.begin() + i));
        Hex(reversed);
    }
    void Uint(uint64_t n) { m_out.Uint(n); }
    void Int(int64_t n) { m_out.Int(n); }
    void Bool(bool b) { m_out.Bool(b); }
    void Amount(CAmount amount);

private:
    JsonWriter& m_out;
};

#endif // VORLENT_CORE_JSON_H
