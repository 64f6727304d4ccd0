#ifndef VORLENT_UTIL_STRING_H
#define VORLENT_UTIL_STRING_H

#include <span.h>

#include <string>
#include <string_view>
#include <vector>

namespace util {
/** Space, form feed, line feed, carriage return, tab and vertical tab. */
constexpr std::string_view WHITESPACE_CHARS{" \f\n\r\t\v"};

/**
 * Replaces every occurrence of search, left to right and without overlap, by substitute, both
 * taken literally. Callers put shell-quoted user text (wallet names) into the substitute, so no
 * sequence in it may expand.
 */
void ReplaceAll(std::string& in_out, const std::string& search, const std::string& substitute);

/** The fields between separators, as views into str; n separators give n + 1 fields. */
template <typename T = Span<const char>>
std::vector<T> SplitToSpans(std::string_view str, std::string_view separators)
{
    std::vector<T> fields;
    std::size_t begin = 0;
    for (std::size_t i = 0; i < str.size(); ++i) {
        if (separators.find(str[i]) != std::string_view::npos) {
            fields.emplace_back(str.data() + begin, i - begin);
            begin = i + 1;
        }
    }
    fields.emplace_back(str.data() + begin, str.size() - begin);
    return fields;
}

/** The fields between any of the separator characters; an empty text gives one empty field. */
inline std::vector<std::string> SplitString(std::string_view str, std::string_view separators)
{
    return SplitToSpans<std::string>(str, separators);
}
inline std::vector<std::string> SplitString(std::string_view str, char sep)
{
    return SplitString(str, std::string_view{&sep, 1});
}

/** The text without leading and trailing characters found in pattern. */
inline std::string_view TrimStringView(std::string_view str, std::string_view pattern = WHITESPACE_CHARS)
{
    const std::size_t front = str.find_first_not_of(pattern);
    if (front == std::string_view::npos) return {};
    const std::size_t end = str.find_last_not_of(pattern);
    return str.substr(front, end - front + 1);
}
inline std::string TrimString(std::string_view str, std::string_view pattern = WHITESPACE_CHARS)
{
    return std::string(TrimStringView(str, pattern));
}

/** The items, each passed through op, with separator between each two; an empty list gives "". */
template <typename C, typename S, typename UnaryOp>
auto Join(const C& container, const S& separator, UnaryOp op)
{
    decltype(op(*container.begin())) ret;
    bool first = true;
    for (const auto& item : container) {
        if (!first) ret += separator;
        ret += op(item);
        first = false;
    }
    return ret;
}
template <typename C, typename S>
auto Join(const C& container, const S& separator)
{
    return Join(container, separator, [](const auto& s) -> std::string { return std::string(s); });
}

/** Each item as "- item", joined by separator; an empty list gives "". */
inline std::string JoinAsBulletList(const std::vector<std::string>& items, const char* separator)
{
    return Join(items, separator, [](const std::string& s) { return "- " + s; });
}
} // namespace util

using util::Join;
using util::JoinAsBulletList;
using util::SplitString;
using util::SplitToSpans;
using util::TrimString;
using util::TrimStringView;

#endif // VORLENT_UTIL_STRING_H
