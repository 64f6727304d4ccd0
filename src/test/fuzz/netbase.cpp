// Address, subnet and permission texts from the command line and configuration: numeric
// addresses only (nothing reaches a resolver); what parses prints back to a text that
// parses to the same value.
#include <test/fuzz/fuzz.h>
#include <test/fuzz/provider.h>

#include <net_permissions.h>
#include <netaddress.h>
#include <netbase.h>
#include <util/translation.h>

FUZZ_TARGET(netbase)
{
    FuzzSplitter in{buffer};
    const uint16_t default_port = in.Integral<uint16_t>();
    const std::string text = in.RemainingString();

    const CService service = LookupNumeric(text, default_port);
    if (service.IsValid()) {
        const CService back = LookupNumeric(service.ToStringAddrPort(), 0);
        assert(back == service);
    }
    for (const CNetAddr& addr : LookupHost(text, 4, /*fAllowLookup=*/false)) {
        (void)addr.ToStringAddr();
    }
    (void)Lookup(text, default_port, /*fAllowLookup=*/false, 4);

    const CSubNet subnet = LookupSubNet(text);
    if (subnet.IsValid()) {
        const CSubNet back = LookupSubNet(subnet.ToString());
        assert(back.IsValid() && back == subnet);
    }
    (void)ParseNetwork(text);
    (void)IsUnixSocketPath(text);

    bilingual_str error;
    NetWhitebindPermissions whitebind;
    if (NetWhitebindPermissions::TryParse(text, whitebind, error)) {
        // Any numeric address binds, documentation and other unroutable ones included.
        assert(error.original.empty() && whitebind.m_service.GetPort() != 0);
        (void)NetPermissions::ToStrings(whitebind.m_flags);
    } else {
        assert(!error.original.empty());
    }
    error = {};
    NetWhitelistPermissions whitelist;
    ConnectionDirection direction;
    if (NetWhitelistPermissions::TryParse(text, whitelist, direction, error)) {
        assert(error.original.empty() && whitelist.m_subnet.IsValid());
    } else {
        assert(!error.original.empty());
    }
}
