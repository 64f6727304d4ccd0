// Query parameters of a request target: the first line is the key, the rest the target. A
// target libevent refuses throws the one runtime error; anything found is the first match.
#include <test/fuzz/fuzz.h>

#include <httpserver.h>

#include <cstring>
#include <stdexcept>
#include <string>

FUZZ_TARGET(http_query)
{
    const std::string input{buffer.begin(), buffer.end()};
    const size_t eol = input.find('\n');
    const std::string key = input.substr(0, eol);
    const std::string uri = eol == std::string::npos ? "" : input.substr(eol + 1);
    try {
        const auto first = GetQueryParameterFromUri(uri.c_str(), key);
        // Asking again gives the same answer: nothing is kept between calls.
        assert(GetQueryParameterFromUri(uri.c_str(), key) == first);
    } catch (const std::runtime_error& e) {
        assert(std::strcmp(e.what(), "URI parsing failed, it likely contained RFC 3986 invalid characters") == 0);
    }
}
