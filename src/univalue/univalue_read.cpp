#include <univalue/univalue.h>

#include <array>
#include <cstdint>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr bool IsJsonSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
constexpr bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

constexpr int HexValue(unsigned char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Bytes a string token copies as they are when no UTF-8 sequence or escaped
// surrogate is pending: printable ASCII other than the quote and the backslash.
constexpr std::array<bool, 256> PLAIN_STRING_BYTE = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
    return t;
}();

/**
 * Collects a string token's bytes into text, checking its UTF-8 and turning
 * escaped code points (surrogate pairs included) into UTF-8.
 *
 * Raw bytes must be well-formed UTF-8 in the strict sense: overlong forms,
 * encoded surrogates and code points above U+10FFFF are refused, so that a
 * text has one encoding only and no check further on can be bypassed by an
 * alternative spelling. Escapes follow JSON: a surrogate pair must be complete,
 * and \u0000 gives a NUL byte.
 */
class StringTokenFilter
{
public:
    explicit StringTokenFilter(std::string& s) : str{s} {}

    /** True when a run of plain bytes can go straight to the output. */
    bool idle() const { return state == 0 && surpair == 0; }
    void appendPlain(const char* first, const char* last) { str.append(first, last); }

    void push_back(unsigned char ch)
    {
        if (state == 0) {
            if (ch < 0x80) {
                // As a code point: a pending escaped high surrogate may not be
                // followed by anything but its low half, or two lone halves
                // around other text would join into one character.
                push_back_u(ch);
            } else if (ch < 0xC0) {
                is_valid = false; // continuation byte without a lead byte
            } else if (ch < 0xE0) {
                open(ch & 0x1F, 6, 0x80);
            } else if (ch < 0xF0) {
                open(ch & 0x0F, 12, 0x800);
            } else if (ch < 0xF8) {
                open(ch & 0x07, 18, 0x10000);
            } else {
                is_valid = false;
            }
        } else {
            if ((ch & 0xC0) != 0x80) is_valid = false;
            state -= 6;
            codepoint |= static_cast<uint32_t>(ch & 0x3F) << state;
            if (state == 0) {
                // Shortest form only, no encoded surrogates, nothing past U+10FFFF.
                if (codepoint < min_codepoint || (codepoint >= 0xD800 && codepoint <= 0xDFFF) ||
                    codepoint > 0x10FFFF) {
                    is_valid = false;
                }
                push_back_u(codepoint);
            }
        }
    }

    /** A code point from a finished UTF-8 sequence or a \u escape. */
    void push_back_u(uint32_t cp)
    {
        if (state != 0) is_valid = false; // an escape inside a UTF-8 sequence
        if (cp >= 0xD800 && cp < 0xDC00) {
            if (surpair != 0) {
                is_valid = false;
            } else {
                surpair = cp;
            }
        } else if (cp >= 0xDC00 && cp < 0xE000) {
            if (surpair != 0) {
                append_codepoint(0x10000 + ((surpair - 0xD800) << 10) + (cp - 0xDC00));
                surpair = 0;
            } else {
                is_valid = false;
            }
        } else if (surpair != 0) {
            is_valid = false; // high surrogate not followed by a low one
        } else {
            append_codepoint(cp);
        }
    }

    /** True when the string may end here. */
    bool finalize() const { return is_valid && state == 0 && surpair == 0; }

private:
    std::string& str;
    bool is_valid{true};
    uint32_t codepoint{0};
    int state{0};              // bits still expected for the open sequence: 0, 6, 12 or 18
    uint32_t min_codepoint{0}; // smallest code point the open sequence's length may carry
    uint32_t surpair{0};       // pending high surrogate from a \u escape, 0 if none

    void open(uint32_t lead_bits, int bits, uint32_t min_cp)
    {
        codepoint = lead_bits << bits;
        state = bits;
        min_codepoint = min_cp;
    }

    void append_codepoint(uint32_t cp)
    {
        if (cp <= 0x7F) {
            str.push_back(static_cast<char>(cp));
        } else if (cp <= 0x7FF) {
            str.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            str.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp <= 0xFFFF) {
            str.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            str.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            str.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp <= 0x1FFFFF) {
            str.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            str.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            str.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            str.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
};

/** Scans a number token starting at p; returns its end, or nullptr when malformed. */
const unsigned char* ScanNumber(const unsigned char* p, const unsigned char* end)
{
    if (*p == '-') {
        ++p;
        if (p == end || !IsDigit(*p)) return nullptr;
    }
    if (*p == '0') {
        ++p;
        if (p != end && IsDigit(*p)) return nullptr; // no leading zeros
    } else {
        while (p != end && IsDigit(*p)) ++p;
    }
    if (p != end && *p == '.') {
        ++p;
        if (p == end || !IsDigit(*p)) return nullptr;
        while (p != end && IsDigit(*p)) ++p;
    }
    if (p != end && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p != end && (*p == '+' || *p == '-')) ++p;
        if (p == end || !IsDigit(*p)) return nullptr;
        while (p != end && IsDigit(*p)) ++p;
    }
    return p;
}

/** Scans a string token whose opening quote is just before p; returns the end
 *  past the closing quote, or nullptr when malformed. */
const unsigned char* ScanString(const unsigned char* p, const unsigned char* end, std::string& out)
{
    StringTokenFilter writer(out);
    while (true) {
        if (writer.idle()) {
            const unsigned char* run = p;
            while (p != end && PLAIN_STRING_BYTE[*p]) ++p;
            if (p != run) writer.appendPlain(reinterpret_cast<const char*>(run), reinterpret_cast<const char*>(p));
        }
        if (p == end || *p < 0x20) return nullptr;
        const unsigned char c = *p++;
        if (c == '"') break;
        if (c != '\\') {
            writer.push_back(c);
            continue;
        }
        if (p == end) return nullptr;
        switch (*p++) {
        case '"': writer.push_back('"'); break;
        case '\\': writer.push_back('\\'); break;
        case '/': writer.push_back('/'); break;
        case 'b': writer.push_back('\b'); break;
        case 'f': writer.push_back('\f'); break;
        case 'n': writer.push_back('\n'); break;
        case 'r': writer.push_back('\r'); break;
        case 't': writer.push_back('\t'); break;
        case 'u': {
            // Four hex digits, and the string must go on after them.
            if (end - p <= 4) return nullptr;
            uint32_t cp = 0;
            for (int i = 0; i < 4; ++i) {
                const int v = HexValue(p[i]);
                if (v < 0) return nullptr;
                cp = (cp << 4) | static_cast<uint32_t>(v);
            }
            p += 4;
            writer.push_back_u(cp);
            break;
        }
        default: return nullptr;
        }
    }
    if (!writer.finalize()) return nullptr;
    return p;
}

bool MatchKeyword(const unsigned char* p, const unsigned char* end, std::string_view word)
{
    return static_cast<size_t>(end - p) >= word.size() &&
           std::string_view(reinterpret_cast<const char*>(p), word.size()) == word;
}

} // namespace

JsonToken getJsonToken(std::string& tokenVal, unsigned int& consumed, const char* raw, const char* end)
{
    tokenVal.clear();
    const auto* const start = reinterpret_cast<const unsigned char*>(raw);
    const auto* const stop = reinterpret_cast<const unsigned char*>(end);
    const unsigned char* p = start;
    while (p != stop && IsJsonSpace(*p)) ++p;
    if (p == stop) return JsonToken::None;

    JsonToken token;
    const unsigned char* next = nullptr;
    switch (*p) {
    case '{': token = JsonToken::ObjectOpen; next = p + 1; break;
    case '}': token = JsonToken::ObjectClose; next = p + 1; break;
    case '[': token = JsonToken::ArrayOpen; next = p + 1; break;
    case ']': token = JsonToken::ArrayClose; next = p + 1; break;
    case ':': token = JsonToken::Colon; next = p + 1; break;
    case ',': token = JsonToken::Comma; next = p + 1; break;
    case 'n':
        token = JsonToken::KeywordNull;
        if (MatchKeyword(p, stop, "null")) next = p + 4;
        break;
    case 't':
        token = JsonToken::KeywordTrue;
        if (MatchKeyword(p, stop, "true")) next = p + 4;
        break;
    case 'f':
        token = JsonToken::KeywordFalse;
        if (MatchKeyword(p, stop, "false")) next = p + 5;
        break;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
        token = JsonToken::Number;
        next = ScanNumber(p, stop);
        if (next) tokenVal.assign(reinterpret_cast<const char*>(p), reinterpret_cast<const char*>(next));
        break;
    case '"':
        token = JsonToken::String;
        next = ScanString(p + 1, stop, tokenVal);
        break;
    default:
        return JsonToken::Error;
    }
    // The count is 32 bits wide; a token that does not fit it cannot be
    // reported, so it is refused rather than miscounted.
    if (!next || static_cast<uint64_t>(next - start) > std::numeric_limits<unsigned int>::max()) {
        tokenVal.clear();
        return JsonToken::Error;
    }
    consumed = static_cast<unsigned int>(next - start);
    return token;
}

namespace {

enum Expect : unsigned int {
    ExpectObjectName = 1U << 0,
    ExpectColon = 1U << 1,
    ExpectArrayValue = 1U << 2,
    ExpectValue = 1U << 3,
    ExpectNotValue = 1U << 4,
};

constexpr size_t MAX_JSON_DEPTH = 512;

constexpr bool IsValueToken(JsonToken t) { return t >= JsonToken::KeywordNull && t <= JsonToken::String; }

} // namespace

bool UniValue::read(std::string_view raw)
{
    clear();

    // An open container and where its children start in the pending lists.
    // Children wait there until the container closes and then move into it
    // in one allocation of the exact size: a document is mostly small
    // objects, and growing each of them by doubling would cost several
    // allocations and copies per object.
    struct Open {
        UniValue* container; // the receiver, or nullptr for pending[index]
        size_t index;
        VType kind;
        size_t first_value;
        size_t first_key;
    };
    std::array<Open, MAX_JSON_DEPTH> stack;
    size_t depth = 0;
    std::vector<UniValue> pending;
    std::vector<std::string> pending_keys;
    const auto top = [&]() -> Open& { return stack[depth - 1]; };

    unsigned int expect = 0;
    JsonToken tok = JsonToken::None;
    JsonToken last_tok = JsonToken::None;
    std::string tokenVal;
    unsigned int consumed;
    const char* p = raw.data();
    const char* const end = raw.data() + raw.size();

    const auto fail = [this] {
        clear(); // a half-built tree is never left behind
        return false;
    };

    do {
        last_tok = tok;
        tok = getJsonToken(tokenVal, consumed, p, end);
        if (tok == JsonToken::None || tok == JsonToken::Error) return fail();
        p += consumed;

        const bool isValueOpen = IsValueToken(tok) || tok == JsonToken::ObjectOpen || tok == JsonToken::ArrayOpen;
        if (expect & ExpectValue) {
            if (!isValueOpen) return fail();
            expect &= ~ExpectValue;
        } else if (expect & ExpectArrayValue) {
            if (!isValueOpen && tok != JsonToken::ArrayClose) return fail();
            expect &= ~ExpectArrayValue;
        } else if (expect & ExpectObjectName) {
            if (tok != JsonToken::ObjectClose && tok != JsonToken::String) return fail();
        } else if (expect & ExpectColon) {
            if (tok != JsonToken::Colon) return fail();
            expect &= ~ExpectColon;
        } else if (tok == JsonToken::Colon) {
            return fail();
        }
        if (expect & ExpectNotValue) {
            if (isValueOpen) return fail();
            expect &= ~ExpectNotValue;
        }

        switch (tok) {
        case JsonToken::ObjectOpen:
        case JsonToken::ArrayOpen: {
            const VType kind = tok == JsonToken::ObjectOpen ? VType::Object : VType::Array;
            if (depth == 0) {
                typ = kind;
                stack[depth++] = Open{this, 0, kind, pending.size(), pending_keys.size()};
            } else {
                if (depth >= MAX_JSON_DEPTH) return fail();
                pending.emplace_back(kind);
                stack[depth++] = Open{nullptr, pending.size() - 1, kind, pending.size(), pending_keys.size()};
            }
            expect |= kind == VType::Object ? ExpectObjectName : ExpectArrayValue;
            break;
        }
        case JsonToken::ObjectClose:
        case JsonToken::ArrayClose: {
            if (depth == 0 || last_tok == JsonToken::Comma) return fail();
            const Open& open = top();
            if (open.kind != (tok == JsonToken::ObjectClose ? VType::Object : VType::Array)) return fail();
            UniValue& c = open.container ? *open.container : pending[open.index];
            c.values.assign(std::make_move_iterator(pending.begin() + open.first_value),
                            std::make_move_iterator(pending.end()));
            pending.erase(pending.begin() + open.first_value, pending.end());
            c.keys.assign(std::make_move_iterator(pending_keys.begin() + open.first_key),
                          std::make_move_iterator(pending_keys.end()));
            pending_keys.erase(pending_keys.begin() + open.first_key, pending_keys.end());
            --depth;
            expect &= ~ExpectObjectName;
            expect |= ExpectNotValue;
            break;
        }
        case JsonToken::Colon:
            if (depth == 0 || top().kind != VType::Object) return fail();
            expect |= ExpectValue;
            break;
        case JsonToken::Comma:
            if (depth == 0 || last_tok == JsonToken::Comma || last_tok == JsonToken::ArrayOpen) return fail();
            expect |= top().kind == VType::Object ? ExpectObjectName : ExpectArrayValue;
            break;
        case JsonToken::String:
            if (expect & ExpectObjectName) {
                pending_keys.push_back(std::move(tokenVal));
                expect &= ~ExpectObjectName;
                expect |= ExpectColon | ExpectNotValue;
                break;
            }
            [[fallthrough]];
        case JsonToken::KeywordNull:
        case JsonToken::KeywordTrue:
        case JsonToken::KeywordFalse:
        case JsonToken::Number: {
            UniValue& v = depth == 0 ? *this : pending.emplace_back();
            switch (tok) {
            case JsonToken::KeywordTrue: v.setBool(true); break;
            case JsonToken::KeywordFalse: v.setBool(false); break;
            case JsonToken::Number:
                v.typ = VType::Number;
                v.val = std::move(tokenVal);
                break;
            case JsonToken::String:
                v.typ = VType::String;
                v.val = std::move(tokenVal);
                break;
            default: break;
            }
            if (depth != 0) expect |= ExpectNotValue;
            break;
        }
        default:
            return fail();
        }
    } while (depth != 0);

    if (getJsonToken(tokenVal, consumed, p, end) != JsonToken::None) return fail();
    return true;
}
