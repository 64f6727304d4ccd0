/*
 * Builds the replaced text in a second string and moves it back only after a hit.
 */
#include <util/string.h>

namespace util {
void ReplaceAll(std::string& in_out, const std::string& search, const std::string& substitute)
{
    // An empty search would match everywhere without ever advancing.
    if (search.empty()) return;
    std::string out;
    std::size_t pos = 0;
    for (std::size_t hit; (hit = in_out.find(search, pos)) != std::string::npos; pos = hit + search.size()) {
        out.append(in_out, pos, hit - pos);
        out += substitute;
    }
    if (pos == 0) return;
    out.append(in_out, pos, std::string::npos);
    in_out = std::move(out);
}
} // namespace util
