// REST request pieces from outside: the format suffix rule, the header count rule, and the
// unspent-output readers of URI pieces and request bodies. Each either refuses cleanly (a
// parse error, a stream error) or gives an answer that reads back as the same request.
#include <test/fuzz/fuzz.h>

#include <rest.h>
#include <uint256.h>

#include <cassert>
#include <cstddef>
#include <ios>
#include <span>
#include <string>
#include <vector>

FUZZ_TARGET(rest)
{
    const std::string text{buffer.begin(), buffer.end()};

    std::string param;
    const RestDataFormat format{ParseDataFormat(param, text)};
    const std::string path{text.substr(0, text.rfind('?'))};
    switch (format) {
    case RestDataFormat::BIN: assert(path == param + ".bin"); break;
    case RestDataFormat::HEX: assert(path == param + ".hex"); break;
    case RestDataFormat::JSON: assert(path == param + ".json"); break;
    case RestDataFormat::NONE: assert(path == param || path == param + "."); break;
    }

    if (const auto count{ParseRestCount(text)}) {
        assert(*count >= 1 && *count <= REST_MAX_HEADERS);
        assert(text.find_first_not_of("0123456789") == std::string::npos);
        assert(text.substr(text.find_first_not_of('0')) == std::to_string(*count));
    }

    const std::vector<std::string> pieces{RestUtxoUriPieces(text)};
    if (const auto parsed{ParseRestUtxoUri(pieces)}) {
        // Written back in the URI's form, the outpoints read as the same request.
        std::vector<std::string> again;
        if (parsed->check_mempool) again.emplace_back("checkmempool");
        for (const COutPoint& out : parsed->outpoints) again.push_back(out.hash.GetHex() + "-" + std::to_string(out.n));
        const auto reread{ParseRestUtxoUri(again)};
        assert(reread && reread->check_mempool == parsed->check_mempool && reread->outpoints == parsed->outpoints);
        assert(parsed->outpoints.size() + (parsed->check_mempool ? 1 : 0) == pieces.size());
    }

    try {
        const RestOutpoints body{ReadRestUtxoBody(std::as_bytes(std::span{buffer.data(), buffer.size()}))};
        // Every outpoint read came from 36 bytes of the body.
        assert(1 + body.outpoints.size() * 36 <= buffer.size());
        assert(body.check_mempool == (buffer[0] != 0));
    } catch (const std::ios_base::failure&) {
    }
}
