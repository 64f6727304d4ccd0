#include <univalue/univalue.h>
#include <univalue/univalue_escapes.h>

#include <string>
#include <string_view>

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

} // namespace

std::string UniValue::write(unsigned int prettyIndent, unsigned int indentLevel) const
{
    std::string s;
    s.reserve(1024);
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
