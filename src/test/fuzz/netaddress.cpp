// Network addresses in both wire encodings (addr and addrv2 messages, peers files) and as
// texts: what reads writes back to the bytes it took, and what prints parses back.
#include <test/fuzz/fuzz.h>
#include <test/fuzz/provider.h>
#include <test/fuzz/util.h>

#include <netaddress.h>
#include <netbase.h>
#include <netgroup.h>

namespace {

/** The printed address reads back to the same address. */
void NetAddressCheckText(const CNetAddr& addr)
{
    const std::string text = addr.ToStringAddr();
    assert(!text.empty());
    // Names outside IP go back through SetSpecial, and IP texts through LookupHost with resolving
    // off. An address of another network is only required to print something.
    if (addr.IsTor() || addr.IsI2P()) {
        CNetAddr back;
        assert(back.SetSpecial(text) && back == addr);
    } else if (addr.IsIPv4() || addr.IsIPv6() || addr.IsCJDNS()) {
        const auto back = LookupHost(text, /*fAllowLookup=*/false);
        assert(back);
        // A CJDNS address prints as ordinary IPv6 text, so the parsed side may come back typed as
        // IPv6. The same flip on both sides makes the types agree, and port 0 on both leaves the
        // address alone to decide.
        assert(MaybeFlipIPv6toCJDNS(CService{*back, 0}) == MaybeFlipIPv6toCJDNS(CService{addr, 0}));
    }
}

void NetAddressProperties(const CNetAddr& addr, const CNetAddr& other)
{
    (void)addr.IsRoutable();
    (void)addr.IsLocal();
    (void)addr.GetNetClass();
    (void)addr.GetReachabilityFrom(other);
    (void)addr.IsAddrV1Compatible();
    if (addr.HasLinkedIPv4()) (void)addr.GetLinkedIPv4();
    const NetGroupManager no_asmap{{}};
    (void)no_asmap.GetGroup(addr);
    (void)CSubNet{addr}.ToString();
}

} // namespace

FUZZ_TARGET(netaddress)
{
    FuzzSplitter in{buffer};
    // Both choices are taken from the end of the input, one byte each, odd meaning true: a last
    // byte of 3 gives 3 % 2 = 1, so v2. The encoded address therefore starts at the first byte.
    const bool v2 = in.Bool();
    const bool service = in.Bool();
    const std::vector<uint8_t> bytes = in.RemainingBytes();
    const CNetAddr::SerParams& params = v2 ? CNetAddr::V2 : CNetAddr::V1;

    size_t used = 0;
    if (service) {
        const auto s = fuzz::ReadFront<CService>(bytes, used, [&](DataStream& r) { CService v; ParamsStream ps{r, params}; ps >> v; return v; });
        if (!s) return;
        if (s->IsValid()) {
            const auto written = fuzz::Serialized(params(*s));
            // Bytes may follow the address, so the written form must match in length what was read
            // and be a prefix of the input, not equal to it.
            assert(written.size() == used && fuzz::IsPrefix(written, bytes));
        }
        (void)s->ToStringAddrPort();
        (void)s->GetKey();
        sockaddr_storage storage;
        socklen_t len = sizeof(storage);
        if (s->GetSockAddr(reinterpret_cast<sockaddr*>(&storage), &len)) {
            CService back;
            assert(back.SetSockAddr(reinterpret_cast<const sockaddr*>(&storage)));
            assert(back.GetPort() == s->GetPort());
        }
        if (s->IsValid()) NetAddressCheckText(*s);
        return;
    }
    const auto a = fuzz::ReadFront<CNetAddr>(bytes, used, [&](DataStream& r) { CNetAddr v; ParamsStream ps{r, params}; ps >> v; return v; });
    if (!a) return;
    if (a->IsValid()) {
        const auto written = fuzz::Serialized(params(*a));
        assert(written.size() == used && fuzz::IsPrefix(written, bytes));
        NetAddressCheckText(*a);
        // The other encoding carries it too, where it can.
        if (a->IsAddrV1Compatible()) {
            // The first encoding is swapped for the other one. An empty stream afterwards shows
            // that the reader took exactly what the writer produced.
            DataStream ss;
            ParamsStream ps{ss, v2 ? CNetAddr::V1 : CNetAddr::V2};
            ps << *a;
            CNetAddr back;
            ps >> back;
            assert(back == *a && ss.empty());
        }
    }
    NetAddressProperties(*a, CNetAddr{});
}
