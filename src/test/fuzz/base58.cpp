// Base58 and Base58Check texts: what decodes encodes back to the text without its
// surrounding white space, the length bound holds, and any bytes encode to a text
// that decodes to them.
#include <test/fuzz/fuzz.h>
#include <test/fuzz/provider.h>

#include <base58.h>
#include <util/string.h>

FUZZ_TARGET(base58)
{
    FuzzSplitter in{buffer};
    const int max_len = in.IntegralInRange<int>(0, 200);
    const std::string text = in.RemainingString();

    std::vector<unsigned char> decoded;
    if (DecodeBase58(text, decoded, max_len)) {
        assert(decoded.size() <= static_cast<size_t>(max_len));
        assert(EncodeBase58(decoded) == TrimString(text, " \f\n\r\t\v"));
    }
    std::vector<unsigned char> checked;
    if (DecodeBase58Check(text, checked, max_len)) {
        assert(checked.size() <= static_cast<size_t>(max_len));
        assert(EncodeBase58Check(checked) == TrimString(text, " \f\n\r\t\v"));
    }
    // The input as bytes.
    const std::vector<unsigned char> bytes(text.begin(), text.end());
    if (bytes.size() <= 200) {
        std::vector<unsigned char> back;
        assert(DecodeBase58(EncodeBase58(bytes), back, bytes.size()) && back == bytes);
        assert(DecodeBase58Check(EncodeBase58Check(bytes), back, bytes.size()) && back == bytes);
    }
}
