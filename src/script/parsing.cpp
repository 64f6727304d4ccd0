/*
 * Each helper tests or scans the front of the span and, on a match, shrinks it in place, so calls
 * chain: Expr stops at a separator that a later Const can take.
 */
#include <script/parsing.h>

#include <algorithm>
#include <cstdint>

namespace script {

bool Const(const std::string& str, Span<const char>& sp)
{
    if (sp.size() >= str.size() && std::equal(str.begin(), str.end(), sp.begin())) {
        sp = sp.subspan(str.size());
        return true;
    }
    return false;
}

bool Func(const std::string& str, Span<const char>& sp)
{
    // The size test runs first, keeping both index reads in bounds; "pk()" with "pk" leaves an
    // empty span.
    if (sp.size() >= str.size() + 2 && sp[str.size()] == '(' && sp[sp.size() - 1] == ')' &&
        std::equal(str.begin(), str.end(), sp.begin())) {
        sp = sp.subspan(str.size() + 1, sp.size() - str.size() - 2);
        return true;
    }
    return false;
}

Span<const char> Expr(Span<const char>& sp)
{
    int32_t level = 0;
    size_t pos = 0;
    for (; pos < sp.size(); ++pos) {
        const char c = sp[pos];
        if (c == '(' || c == '{') {
            ++level;
        } else if (level > 0 && (c == ')' || c == '}')) {
            // In "a(b,c),d" the inner comma is passed at level 1, giving "a(b,c)".
            --level;
        } else if (level == 0 && (c == ')' || c == '}' || c == ',')) {
            break;
        }
    }
    const Span<const char> ret = sp.first(pos);
    sp = sp.subspan(pos);
    return ret;
}

} // namespace script
