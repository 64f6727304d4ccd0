#ifndef VORLENT_TEST_NET_ADDRDB_TEST_UTIL_H
#define VORLENT_TEST_NET_ADDRDB_TEST_UTIL_H

#include <chainparams.h>
#include <hash.h>
#include <span.h>
#include <uint256.h>

#include <cstdint>
#include <vector>

namespace addrdb_test {

/** A file body as the address files store it: the chain's magic in front, the double SHA-256 of both behind. */
inline std::vector<uint8_t> Framed(const std::vector<uint8_t>& body)
{
    std::vector<uint8_t> out(Params().MessageStart().begin(), Params().MessageStart().end());
    out.insert(out.end(), body.begin(), body.end());
    HashWriter h;
    h.write(MakeByteSpan(out));
    const uint256 sum = h.GetHash();
    out.insert(out.end(), sum.begin(), sum.end());
    return out;
}

} // namespace addrdb_test

#endif // VORLENT_TEST_NET_ADDRDB_TEST_UTIL_H
