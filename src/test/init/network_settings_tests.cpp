// The network settings of start-up change process-wide state (reachable networks, proxies, the
// user agent): a suite of their own.
#include <init/init.h>

#include <chainparams.h>
#include <clientversion.h>
#include <common/args.h>
#include <net.h>
#include <netbase.h>
#include <node/context.h>
#include <test/init/init_test_util.h>
#include <test/init/rpc_test_node.h>
#include <test/net/scripted_lookup.h>
#include <util/translation.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {
using init_test::ErrorLog;

// Empties the process-wide set and puts these seven networks back. A row that restricts it with
// -onlynet would otherwise narrow what the next row starts with.
void ResetNetworks()
{
    g_reachable_nets.RemoveAll();
    for (Network net : {NET_UNROUTABLE, NET_IPV4, NET_IPV6, NET_ONION, NET_I2P, NET_CJDNS, NET_INTERNAL}) g_reachable_nets.Add(net);
}

// An empty expected text means that the row must succeed and log no error; a text means failure
// with exactly that one error.
TEST(NetworkSettings, StageAChecksEachOptionWithItsMessage)
{
    const std::vector<std::pair<std::vector<std::pair<std::string, std::string>>, std::string>> rows{
        {{{"-port", "0"}}, "Invalid port specified in -port: '0'"},
        {{{"-port", "65535"}}, ""},
        {{{"-rpcport", "x"}}, "Invalid port specified in -rpcport: 'x'"},
        {{{"-proxy", "unix:/tmp/proxy.sock"}}, ""},
        {{{"-rpcbind", "unix:/tmp/rpc.sock"}}, "Invalid port specified in -rpcbind: 'unix:/tmp/rpc.sock'"},
        {{{"-zmqpubhashtx", "ipc://x"}}, "Invalid port specified in -zmqpubhashtx: 'ipc://x'"},
        {{{"-bind", "127.0.0.1:0"}}, "Invalid port specified in -bind: '127.0.0.1:0'"},
        {{{"-bind", "127.0.0.1=word"}}, ""},
        {{{"-uacomment", "a/b"}}, "User Agent comment (a/b) contains unsafe characters."},
        {{{"-uacomment", std::string(250, 'a')}},
         "Total length of network version string (" + std::to_string(FormatSubVersion(CLIENT_NAME, CLIENT_VERSION, {std::string(250, 'a')}).size()) +
             ") exceeds maximum length (256). Reduce the number or size of uacomments."},
        {{{"-vkivinfo", std::string(256, 'a')}}, ""},
        {{{"-vkivinfo", std::string(257, 'a')}}, "vkivinfo string length (257) exceeds maximum length (256)."},
        {{{"-onlynet", "nowhere"}}, "Unknown network specified in -onlynet: 'nowhere'"},
        {{{"-onlynet", "cjdns"}}, "Outbound connections restricted to CJDNS (-onlynet=cjdns) but -cjdnsreachable is not provided"},
        {{{"-onlynet", "onion"}, {"-dnsseed", "1"}},
         "Incompatible options: -dnsseed=1 was explicitly specified, but -onlynet forbids connections to IPv4/IPv6"},
        {{{"-onlynet", "onion"}}, ""},
        {{{"-onlynet", "onion"}, {"-onion", "0"}},
         "Outbound connections restricted to Tor (-onlynet=onion) but the proxy for reaching the Tor network is explicitly "
         "forbidden: -onion=0"},
        {{{"-onlynet", "onion"}, {"-listenonion", "0"}},
         "Outbound connections restricted to Tor (-onlynet=onion) but the proxy for reaching the Tor network is not provided: "
         "none of -proxy, -onion or -listenonion is given"},
        {{{"-proxy", "300.1.1.1"}, {"-dns", "0"}}, "Invalid -proxy address or hostname: '300.1.1.1'"},
        {{{"-externalip", "300.1.1.1"}, {"-dns", "0"}}, "Cannot resolve -externalip address: '300.1.1.1'"},
    };
    rpc_test::RegTestParams();
    for (const auto& [options, expected] : rows) {
        // A new manager for each row, so that options given in one row do not add up with those of
        // the next.
        ArgsManager args;
        for (const auto& [name, value] : options) args.ForceSetArg(name, value);
        ResetNetworks();
        ErrorLog log;
        const bool ok{InitNetworkSettings(args)};
        // The value is cut to 20 characters because some rows carry strings of more than 200.
        SCOPED_TRACE(options.front().first + "=" + options.front().second.substr(0, 20));
        EXPECT_EQ(ok, expected.empty());
        EXPECT_EQ(log.m_errors, expected.empty() ? std::vector<std::string>{} : std::vector<std::string>{expected});
    }
    // Rows near the end restrict the networks, so the set is restored for the tests that follow in
    // this process.
    ResetNetworks();
}

TEST(NetworkSettings, StageBSaturatesTheBufferLimitsAndRefusesUnresolvedBinds)
{
    rpc_test::RegTestParams();
    // The values count in units of 1,000 bytes. 4294967 gives 4,294,967,000, which still fits
    // below 4,294,967,295; one more gives 4,294,968,000, which would wrap to 704. The fourth value
    // is 2 to the power 62, whose product overflows 64 bits as well and would wrap to 0. A
    // negative value becomes 0.
    const std::vector<std::pair<std::string, uint64_t>> rows{
        {"", 5000 * 1000},
        {"4294967", 4294967000},
        // 1,000 times these does not fit in 32 bits: the limit saturates instead of wrapping
        // to a few hundred bytes that drop every peer.
        {"4294968", 4294967295},
        {"4611686018427387904", 4294967295},
        {"-3", 0},
    };
    for (const auto& [value, expected] : rows) {
        ArgsManager args;
        args.ForceSetArg("-listenonion", "0");
        args.ForceSetArg("-bind", "127.0.0.1");
        if (!value.empty()) {
            args.ForceSetArg("-maxreceivebuffer", value);
            args.ForceSetArg("-maxsendbuffer", value);
        }
        node::NodeContext node;
        CConnman::Options options;
        ASSERT_TRUE(BuildConnmanOptions(args, node, 0, options));
        // The two defaults differ, 5,000,000 to receive and 1,000,000 to send, so the row without
        // a value is compared with these constants and not with its second column.
        EXPECT_EQ(options.receive_flood_size, value.empty() ? 5'000'000u : expected) << value;
        EXPECT_EQ(options.send_buffer_max, value.empty() ? 1'000'000u : expected) << value;
        EXPECT_FALSE(options.bind_any);
        // One -bind value gives one bound address and also turns off binding to any address,
        // checked above.
        ASSERT_EQ(options.binds.size(), 1u);
    }
    // The host name resolves in the script, so a lookup that allowed names would have bound
    // it: the refusal, and the lookups asked only with names off, show that none is made.
    const std::optional<CNetAddr> loopback{LookupHost("127.0.0.1", /*fAllowLookup=*/false)};
    ASSERT_TRUE(loopback);
    const std::string host{"vorlent-peer.internal"};
    std::vector<std::pair<std::string, bool>> asked;
    net_test::LookupScriptGuard script{{{host, {*loopback}}}};
    // Notes the name and the flag and then lets the script answer, so the recording does not
    // change the result of a lookup.
    g_dns_lookup = [&asked](const std::string& name, bool allow_lookup) {
        asked.emplace_back(name, allow_lookup);
        return net_test::ScriptedDnsLookup(name, allow_lookup);
    };
    for (const std::string& bind : {std::string{"127.0.0.1=word"}, std::string{"localhost"}, host}) {
        ArgsManager args;
        args.ForceSetArg("-listenonion", "0");
        args.ForceSetArg("-bind", bind);
        node::NodeContext node;
        CConnman::Options options;
        ErrorLog log;
        EXPECT_FALSE(BuildConnmanOptions(args, node, 0, options));
        // The message shows the value as it was given, including the =word part, and a failed bind
        // leaves no entry in the options.
        EXPECT_EQ(log.m_errors, std::vector<std::string>{"Cannot resolve -bind address: '" + bind + "'"});
        EXPECT_TRUE(options.binds.empty());
    }
    // Without this count the loop below could pass on an empty list. It shows that the host did
    // reach the lookup, once, with names off.
    EXPECT_EQ(std::count(asked.begin(), asked.end(), std::pair{host, false}), 1);
    for (const auto& [name, allow_lookup] : asked) EXPECT_FALSE(allow_lookup) << name;
    ResetNetworks();
}
} // namespace
