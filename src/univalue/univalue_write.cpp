#include <univalue/univalue.h>
#include <univalue/univalue_escapes.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace {

void AppendEscaped(std::string& out, const std::string& in)
{
    // Copy runs of bytes that need no escape in one go; escapes are rare in
    // the hex strings and names that make up most replies.
    const char* p = in.data();
    const char* const end = p + in.size();
    while (p != end) {
        const char* run = p;
        while (p != end && JSON_ESCAPES.len[static_cast<unsigned char>(*p)] == 0) ++p;
        out.append(run, p);
        if (p == end) break;
        out.append(JSON_ESCAPES[static_cast<unsigned char>(*p)]);
        ++p;
    }
}

void AppendQuoted(std::string& out, const std::string& in)
{
    out.push_back('"');
    AppendEscaped(out, in);
    out.push_back('"');
}

void Indent(std::string& out, unsigned int prettyIndent, unsigned int level)
{
    out.append(static_cast<size_t>(prettyIndent) * level, ' ');
}

// The length of the written text if no byte needed an escape: a close lower
// bound, found from the lengths alone without reading any text. Reserving it
// lets a large reply be written into one allocation; growing by doubling
// instead would fault in fresh pages at every step, which costs more than
// this extra walk over the tree.
size_t UnescapedSize(const UniValue& v, unsigned int prettyIndent, unsigned int level)
{
    switch (v.getType()) {
    case UniValue::VType::Null: return 4;
    case UniValue::VType::Bool: return v.isTrue() ? 4 : 5;
    case UniValue::VType::Number: return v.getValStr().size();
    case UniValue::VType::String: return v.getValStr().size() + 2;
    case UniValue::VType::Object:
    case UniValue::VType::Array: break;
    }
    const std::vector<UniValue>& values = v.getValues();
    const size_t n = values.size();
    size_t size = 2 + (n ? n - 1 : 0); // brackets and commas
    if (prettyIndent) {
        size += 1 + n * (static_cast<size_t>(prettyIndent) * level + 1) + static_cast<size_t>(prettyIndent) * (level - 1);
    }
    for (const UniValue& child : values) size += UnescapedSize(child, prettyIndent, level + 1);
    if (v.isObject()) {
        for (const std::string& key : v.getKeys()) size += key.size() + (prettyIndent ? 4 : 3);
    }
    return size;
}

} // namespace

std::string UniValue::write(unsigned int prettyIndent, unsigned int indentLevel) const
{
    std::string s;
    const unsigned int level = indentLevel == 0 ? 1 : indentLevel;
    s.reserve(std::max<size_t>(1024, UnescapedSize(*this, prettyIndent, level)));
    writeTo(prettyIndent, indentLevel, s);
    return s;
}

// Appends what write(prettyIndent, indentLevel) returns, so that a tree is
// written into one growing text instead of one text per child.
void UniValue::writeTo(unsigned int prettyIndent, unsigned int indentLevel, std::string& s) const
{
    const unsigned int level = indentLevel == 0 ? 1 : indentLevel;
    switch (typ) {
    case VType::Null: s += "null"; break;
    case VType::Object: writeObject(prettyIndent, level, s); break;
    case VType::Array: writeArray(prettyIndent, level, s); break;
    case VType::String: AppendQuoted(s, val); break;
    case VType::Number: s += val; break;
    case VType::Bool: s += val == "1" ? "true" : "false"; break;
    }
}

void UniValue::writeArray(unsigned int prettyIndent, unsigned int indentLevel, std::string& s) const
{
    s.push_back('[');
    if (prettyIndent) s.push_back('\n');
    for (size_t i = 0; i < values.size(); ++i) {
        if (prettyIndent) Indent(s, prettyIndent, indentLevel);
        values[i].writeTo(prettyIndent, indentLevel + 1, s);
        if (i != values.size() - 1) s.push_back(',');
        if (prettyIndent) s.push_back('\n');
    }
    if (prettyIndent) Indent(s, prettyIndent, indentLevel - 1);
    s.push_back(']');
}

void UniValue::writeObject(unsigned int prettyIndent, unsigned int indentLevel, std::string& s) const
{
    s.push_back('{');
    if (prettyIndent) s.push_back('\n');
    for (size_t i = 0; i < keys.size(); ++i) {
        if (prettyIndent) Indent(s, prettyIndent, indentLevel);
        AppendQuoted(s, keys[i]);
        s.push_back(':');
        if (prettyIndent) s.push_back(' ');
        values.at(i).writeTo(prettyIndent, indentLevel + 1, s);
        if (i != values.size() - 1) s.push_back(',');
        if (prettyIndent) s.push_back('\n');
    }
    if (prettyIndent) Indent(s, prettyIndent, indentLevel - 1);
    s.push_back('}');
}
