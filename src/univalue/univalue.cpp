#include <univalue/univalue.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

// Constant-initialised, so lookups made during other objects' static
// initialisation already find it. Clang before 15 cannot evaluate libstdc++'s
// std::string constructor at compile time; its builds (the libFuzzer one) initialise
// it dynamically, and nothing there reads it before main.
#if defined(__clang__) && __clang_major__ < 15
const UniValue NullUniValue;
#else
constinit const UniValue NullUniValue;
#endif

UniValue::type_error::~type_error() = default;

void UniValue::clear()
{
    typ = VType::Null;
    val.clear();
    keys.clear();
    values.clear();
}

void UniValue::setBool(bool b)
{
    clear();
    typ = VType::Bool;
    if (b) val.push_back('1'); // true is the text "1", false the empty text
}

static bool IsOneJsonNumber(const std::string& s)
{
    std::string token;
    unsigned int consumed;
    // The token must be the whole text: no white space before it (which the
    // tokenizer would skip) and nothing after it.
    return getJsonToken(token, consumed, s.data(), s.data() + s.size()) == JsonToken::Number &&
           token.size() == s.size();
}

void UniValue::setNumStr(std::string str)
{
    if (!IsOneJsonNumber(str)) throw std::runtime_error("The string '" + str + "' is not a valid JSON number");
    clear();
    typ = VType::Number;
    val = std::move(str);
}

template <typename Int>
static std::string FormatInt(Int n)
{
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof(buf), n);
    return std::string(buf, res.ptr);
}

// A formatted integer is a number token by construction: no parse to check it.
void UniValue::setInt(uint64_t n)
{
    clear();
    typ = VType::Number;
    val = FormatInt(n);
}
void UniValue::setInt(int64_t n)
{
    clear();
    typ = VType::Number;
    val = FormatInt(n);
}

void UniValue::setFloat(double d)
{
    // std::to_chars with a precision is defined as printf "%.*g" in the C
    // locale, whatever locale the process has set.
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::general, 16);
    setNumStr(std::string(buf, res.ptr));
}

void UniValue::setStr(std::string str)
{
    clear();
    typ = VType::String;
    val = std::move(str);
}

UniValue UniValue::Written(VType kind, std::string json)
{
    if ((kind != VType::Object && kind != VType::Array) || json.empty()) throw type_error{"Only an object or an array is written ahead"};
    UniValue v{kind};
    v.val = std::move(json);
    return v;
}

UniValue UniValue::Parsed() const
{
    if (!isWritten()) return *this;
    UniValue tree;
    if (!tree.read(val) || tree.typ != typ) throw std::runtime_error("Written JSON is not one value of its kind");
    return tree;
}

void UniValue::setArray()
{
    clear();
    typ = VType::Array;
}

void UniValue::setObject()
{
    clear();
    typ = VType::Object;
}

void UniValue::reserve(size_t n)
{
    if (typ != VType::Object && typ != VType::Array) throw type_error{"JSON value of type " + std::string{uvTypeName(typ)} + " has no members"};
    if (typ == VType::Object) keys.reserve(n);
    values.reserve(n);
}

void UniValue::push_back(UniValue v)
{
    checkType(VType::Array);
    values.push_back(std::move(v));
}

void UniValue::push_backV(const std::vector<UniValue>& vec)
{
    checkType(VType::Array);
    values.insert(values.end(), vec.begin(), vec.end());
}

void UniValue::pushKVEnd(std::string key, UniValue v)
{
    checkType(VType::Object);
    keys.push_back(std::move(key));
    values.push_back(std::move(v));
}

void UniValue::pushKV(std::string key, UniValue v)
{
    checkType(VType::Object);
    size_t idx;
    if (findKey(key, idx)) {
        values[idx] = std::move(v);
    } else {
        pushKVEnd(std::move(key), std::move(v));
    }
}

void UniValue::pushKVs(UniValue obj)
{
    checkType(VType::Object);
    obj.checkType(VType::Object);
    for (size_t i = 0; i < obj.keys.size(); ++i) {
        pushKVEnd(std::move(obj.keys[i]), std::move(obj.values[i]));
    }
}

bool UniValue::findKey(std::string_view key, size_t& retIdx) const
{
    for (size_t i = 0; i < keys.size(); ++i) {
        if (keys[i] == key) {
            retIdx = i;
            return true;
        }
    }
    return false;
}

const UniValue& UniValue::operator[](const std::string& key) const
{
    if (typ != VType::Object) return NullUniValue;
    return find_value(key);
}

const UniValue& UniValue::operator[](size_t index) const
{
    if (typ != VType::Object && typ != VType::Array) return NullUniValue;
    if (index >= values.size()) return NullUniValue;
    return values[index];
}

const UniValue& UniValue::find_value(std::string_view key) const
{
    size_t idx;
    return findKey(key, idx) ? values[idx] : NullUniValue;
}

void UniValue::getObjMap(std::map<std::string, UniValue>& kv) const
{
    if (typ != VType::Object) return;
    kv.clear();
    // emplace leaves an existing key alone, so the first of repeated keys wins,
    // agreeing with find_value and operator[].
    for (size_t i = 0; i < keys.size(); ++i) kv.emplace(keys[i], values[i]);
}

bool UniValue::get_bool() const
{
    checkType(VType::Bool);
    return isTrue();
}

const std::string& UniValue::get_str() const
{
    checkType(VType::String);
    return val;
}

const UniValue& UniValue::get_obj() const
{
    checkType(VType::Object);
    return *this;
}

const UniValue& UniValue::get_array() const
{
    checkType(VType::Array);
    return *this;
}

const std::vector<std::string>& UniValue::getKeys() const
{
    checkType(VType::Object);
    return keys;
}

const std::vector<UniValue>& UniValue::getValues() const
{
    if (typ != VType::Object && typ != VType::Array) {
        throw std::runtime_error("JSON value is not an object or array as expected");
    }
    return values;
}

std::vector<UniValue> UniValue::takeValues() &&
{
    (void)getValues();
    std::vector<UniValue> out{std::move(values)};
    values.clear();
    keys.clear();
    return out;
}

static bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Parses a real with std::from_chars, which is locale-independent and reports
// both overflow and underflow to zero as out of range. Formatted stream input
// also takes a leading '+' and refuses the letter forms (inf, nan), so those
// are handled the same way here.
static bool ParseReal(const std::string& str, double& out)
{
    if (str.empty() || IsJsonSpace(str.front()) || IsJsonSpace(str.back())) return false;
    if (str.find('\0') != std::string::npos) return false;
    if (str.size() >= 2 && str[0] == '0' && str[1] == 'x') return false;
    const char* first = str.data();
    const char* const last = first + str.size();
    if (*first == '+') {
        ++first;
        if (first == last || *first == '-') return false;
    }
    double d;
    const auto [ptr, ec] = std::from_chars(first, last, d, std::chars_format::general);
    if (ec != std::errc{} || ptr != last || !std::isfinite(d)) return false;
    out = d;
    return true;
}

double UniValue::get_real() const
{
    checkType(VType::Number);
    double d;
    if (!ParseReal(val, d)) throw std::runtime_error("JSON double out of range");
    return d;
}

void UniValue::checkType(const VType& expected) const
{
    if (typ != expected) {
        throw type_error{std::string{"JSON value of type "} + uvTypeName(typ) + " is not of expected type " +
                         uvTypeName(expected)};
    }
}

const char* uvTypeName(UniValue::VType t)
{
    switch (t) {
    case UniValue::VType::Null: return "null";
    case UniValue::VType::Object: return "object";
    case UniValue::VType::Array: return "array";
    case UniValue::VType::String: return "string";
    case UniValue::VType::Number: return "number";
    case UniValue::VType::Bool: return "bool";
    }
    return nullptr;
}
