// Addresses of up to 16 bytes live inside the object: copying them must not touch the heap.
#include <netaddress.h>
#include <netbase.h>
#include <test/alloc/alloc_counter.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

namespace {

template <typename F>
size_t NetAddrAllocations(F&& f)
{
    // Counts allocation requests only: a block freed again before f returns still adds one, so
    // zero means the heap was never asked.
    return test_alloc::Measure(f).count;
}

CNetAddr NetAddrFromLegacy(const std::vector<uint8_t>& bytes)
{
    CNetAddr addr;
    addr.SetLegacyIPv6(bytes);
    return addr;
}

TEST(NetAddressAllocTest, CopiesOfShortAddressesStayInline)
{
    const CNetAddr ipv6 = NetAddrFromLegacy({0x2a, 0x01, 0x04, 0xf8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
    // The assertion below makes sure these 16 bytes are taken as an internal address, not as plain
    // IPv6.
    const CNetAddr internal = NetAddrFromLegacy({0xfd, 0x82, 0x02, 0xcd, 0xe3, 0xe2, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    ASSERT_TRUE(internal.IsInternal());
    in6_addr a6{};
    a6.s6_addr[0] = 0xfc;
    a6.s6_addr[15] = 1;
    // Had the flip left the 0xfc address as IPv6, the loop would test that kind twice, hence the
    // assertion.
    const CNetAddr cjdns = MaybeFlipIPv6toCJDNS(CService{CNetAddr{a6}, 0});
    ASSERT_TRUE(cjdns.IsCJDNS());

    for (const CNetAddr* addr : {&ipv6, &cjdns, &internal}) {
        // Construction, assignment, the CService and the comparison all run while counting, so
        // their temporaries must stay inline too.
        EXPECT_EQ(NetAddrAllocations([&] {
                      CNetAddr copy{*addr};
                      CNetAddr assigned;
                      assigned = copy;
                      CService service{assigned, 8343};
                      EXPECT_EQ(service, CService(*addr, 8343));
                  }),
                  0u)
            << addr->ToStringAddr();
    }
    // The counter sees the heap: a 32-byte onion key lives there.
    CNetAddr onion;
    ASSERT_TRUE(onion.SetSpecial(OnionToString(std::vector<uint8_t>(32, 5))));
    // Exactly one: the copy allocates its 32 bytes and comparing adds nothing.
    EXPECT_EQ(NetAddrAllocations([&] { CNetAddr copy{onion}; EXPECT_EQ(copy, onion); }), 1u);
}

} // namespace
