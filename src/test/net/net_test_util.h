#ifndef VORLENT_TEST_NET_NET_TEST_UTIL_H
#define VORLENT_TEST_NET_NET_TEST_UTIL_H

// Addresses for the network tests, built without the parsers under test where that matters.

#include <netaddress.h>
#include <serialize.h>
#include <streams.h>
#include <util/strencodings.h>

#include <arpa/inet.h>

#include <cassert>
#include <cstdint>
#include <string>
#include <vector>

namespace net_test {

/** An address from numeric text, through the in_addr or in6_addr constructor. */
inline CNetAddr IP(const std::string& text, uint32_t scope = 0)
{
    if (text.find(':') == std::string::npos) {
        in_addr a4{};
        assert(inet_pton(AF_INET, text.c_str(), &a4) == 1);
        return CNetAddr{a4};
    }
    in6_addr a6{};
    assert(inet_pton(AF_INET6, text.c_str(), &a6) == 1);
    return CNetAddr{a6, scope};
}

/** An address read from its VIP155 record: network id, length, bytes. */
inline CNetAddr FromVIP155(uint8_t id, const std::vector<uint8_t>& bytes)
{
    DataStream s;
    s << id;
    WriteCompactSize(s, bytes.size());
    s.write(MakeByteSpan(bytes));
    CNetAddr addr;
    ParamsStream{s, CNetAddr::V2} >> addr;
    assert(s.empty());
    return addr;
}

/** A CJDNS address from IPv6 text. */
inline CNetAddr CJDNS(const std::string& text)
{
    in6_addr a6{};
    assert(inet_pton(AF_INET6, text.c_str(), &a6) == 1);
    const auto* p = reinterpret_cast<const uint8_t*>(&a6);
    return FromVIP155(CNetAddr::CJDNS, {p, p + 16});
}

inline CNetAddr Special(const std::string& name)
{
    CNetAddr addr;
    const bool ok = addr.SetSpecial(name);
    assert(ok);
    return addr;
}

inline CNetAddr Internal(const std::string& name)
{
    CNetAddr addr;
    const bool ok = addr.SetInternal(name);
    assert(ok);
    return addr;
}

inline std::vector<uint8_t> Hex(const std::string& hex)
{
    auto bytes = TryParseHex<uint8_t>(hex);
    assert(bytes.has_value());
    return *bytes;
}

} // namespace net_test

#endif // VORLENT_TEST_NET_NET_TEST_UTIL_H
