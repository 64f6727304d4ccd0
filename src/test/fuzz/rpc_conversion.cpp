// The console's conversion of typed words: one parameter per word, a word at a position the
// table does not list stays the same string, and a word that must be JSON either parses or
// fails with the parse error, never anything else.
#include <test/fuzz/fuzz.h>

#include <rpc/client.h>
#include <univalue/univalue.h>

#include <cassert>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

FUZZ_TARGET(rpc_conversion)
{
    // The first line is the method, each further line one word.
    const std::string_view text{reinterpret_cast<const char*>(buffer.data()), buffer.size()};
    std::vector<std::string> lines;
    size_t begin{0};
    while (begin <= text.size()) {
        const size_t end{std::min(text.find('\n', begin), text.size())};
        lines.emplace_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    const std::string method{lines.front()};
    const std::vector<std::string> words(lines.begin() + 1, lines.end());
    UniValue params;
    try {
        params = RPCConvertValues(method, words);
    } catch (const std::runtime_error& e) {
        assert(std::string_view{e.what()}.starts_with("Error parsing JSON: "));
        return;
    }
    assert(params.isArray() && params.size() == words.size());
    for (size_t i = 0; i < words.size(); ++i) {
        UniValue as_json;
        if (params[i].isStr() && params[i].get_str() == words[i]) continue;
        // A word that changed was parsed: reading it again gives the same value.
        assert(as_json.read(words[i]) && as_json.write() == params[i].write());
    }
}
