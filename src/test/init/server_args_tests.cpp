/*
 * Pins the node's command-line options from three sides: the help text, what parsing and logging
 * do with values, and which network a setting applies to. The help tests render the message and
 * split it with ParseHelp, so they compare headers, rows and joined texts rather than raw layout.
 * The other tests set options on a command line or in configuration text and read them back
 * through the argument manager. Expected counts and texts are written out literally, so adding,
 * removing or rewording an option means changing them here as well.
 */
#include <chainparamsbase.h>
#include <common/args.h>
#include <init/init.h>
#include <init/common.h>
#include <logging.h>
#include <test/common/args_fixture.h>
#include <test/init/init_test_util.h>
#include <test/util/log_capture.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using test_common::TestArgs;

namespace {
/** One help entry per "-name=<syntax>" line, its wrapped text joined back into one line. */
struct HelpEntries {
    // Category titles in listed order, so one comparison covers both their presence and their
    // sequence.
    std::vector<std::string> headers;
    // Keyed by the whole option line with its syntax: "-port=<port>" is found, "-port" is not.
    std::map<std::string, std::string> texts;
    std::vector<std::string> order; //!< the option lines, as listed
};

HelpEntries ParseHelp(const std::string& help)
{
    HelpEntries out;
    std::istringstream in{help};
    std::string line, current;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        // Wrapped pieces are joined by a single space, so the expected texts below do not depend
        // on where the help breaks its lines.
        if (line.starts_with("       ")) {
            std::string& text = out.texts[current];
            text += (text.empty() ? "" : " ") + line.substr(7);
        } else if (line.starts_with("  -")) {
            current = line.substr(2);
            out.order.push_back(current);
            // The bare lookup creates the entry, so an option with an empty help text still counts
            // as listed.
            out.texts[current];
        } else {
            out.headers.push_back(line);
        }
    }
    return out;
}

using init_test::ServerArgs;

// Renders the help with and without -help-debug and checks what the flag changes: more rows, but
// the same categories in the same order.
TEST(ServerArgs, HelpListsCategoriesInOrderAndDebugRowsOnlyOnRequest)
{
    const HelpEntries plain{ParseHelp(ServerArgs{}.GetHelpMessage())};
    const HelpEntries debug{ParseHelp(ServerArgs{{"-help-debug"}}.GetHelpMessage())};
    const std::vector<std::string> headers{"Options:", "Connection options:", "ZeroMQ notification options:",
                                           "Debugging/Testing options:", "Chain selection options:", "Node relay options:",
                                           "Block creation options:", "RPC server options:"};
    EXPECT_EQ(plain.headers, headers);
    EXPECT_EQ(debug.headers, headers);

    // A sample of the debug-only rows of every category that has them.
    for (const char* name : {"-dbbatchsize", "-minimumchainwork=<hex>", "-txreconciliation", "-peertimeout=<n>", "-fastprune",
                             "-checkmempool=<n>", "-checkblockindex", "-test=<option>", "-mocktime=<n>", "-acceptnonstdtxn",
                             "-incrementalrelayfee=<amt>", "-dustrelayfee=<amt>", "-blockversion=<n>", "-rpcdoccheck",
                             "-rpcservertimeout=<n>", "-rpcworkqueue=<n>", "-acceptstalefeeestimates"}) {
        // The names carry their syntax because count() needs the exact key; a row whose
        // placeholder changed would fail the second check.
        EXPECT_EQ(plain.texts.count(name), 0u) << name;
        EXPECT_EQ(debug.texts.count(name), 1u) << name;
    }
    // These two rows must show without the flag, -help-debug above all, since it is how a user
    // learns of the others.
    EXPECT_EQ(plain.texts.count("-help-debug"), 1u);
    EXPECT_EQ(plain.texts.count("-uacomment=<cmt>"), 1u);
    // 137 rows of the node, help, logging and chain selection; only the debug-only rows differ.
    EXPECT_EQ(debug.texts.size() - plain.texts.size(), 32u + 2u /* -loglevel, -logtimemicros */ + 3u /* chain tuning */);
    // Registers the option groups that the node's own rows are counted apart from, so that
    // subtracting their rows from the full listing leaves the node's share.
    TestArgs others;
    SetupHelpOptions(others);
    init::AddLoggingArgs(others);
    SetupChainParamsBaseOptions(others);
    // -help-debug, one of the node's rows, here only to list the others' debug rows.
    others.AddArg("-help-debug", "", ArgsManager::ANY_VALUE, OptionsCategory::DEBUG_OPTIONS);
    std::string error;
    ASSERT_TRUE(others.Parse({"-help-debug"}, error)) << error;
    // The node has 137 rows, but -help-debug was also added to the others and cancels out in the
    // subtraction, which leaves 136.
    EXPECT_EQ(debug.texts.size() - ParseHelp(others.GetHelpMessage()).texts.size(), 137u - 1u);

    // Sorted by key within a category, whatever the registration order.
    const auto addnode = std::find(plain.order.begin(), plain.order.end(), "-addnode=<ip>");
    ASSERT_NE(addnode, plain.order.end());
    EXPECT_EQ(*std::prev(addnode), "-vkivinfo=<str>"); // the last of "Options:"
}

// Compares complete help texts, mainly those with defaults, limits or per-network values filled
// in, so a changed constant shows up as a changed sentence.
TEST(ServerArgs, FilledHelpTexts)
{
    // Asks for the debug rows too, because several of the rows below, such as -mocktime=<n>, are
    // listed only then.
    const HelpEntries help{ParseHelp(ServerArgs{{"-help-debug"}}.GetHelpMessage())};
    // A missing row yields a marker with its name instead of an exception, so the comparison fails
    // readably and the remaining rows are still checked.
    const auto text = [&](const std::string& name) {
        const auto it = help.texts.find(name);
        return it == help.texts.end() ? "<missing " + name + ">" : it->second;
    };
    const std::vector<std::pair<std::string, std::string>> rows{
        {"-port=<port>", "Listen for connections on <port> (default: 8343, testnet3: 18343, testnet4: 48343, signet: 38343, "
                         "regtest: 18454). Not relevant for I2P (see doc/i2p.md). If set to a value x, the default onion "
                         "listening port will be set to x+1."},
        {"-rpcport=<port>", "Listen for JSON-RPC connections on <port> (default: 8342, testnet3: 18342, testnet4: 48342, "
                            "signet: 38342, regtest: 18453)"},
        // The highest of main-kiv's checkpoints.
        {"-checkpoints", "Enable rejection of any forks from the known historical chain until block 49152 (default: 1)"},
        {"-dbcache=<n>", "Maximum database cache size <n> MiB (4 to 16384, default: 450). In addition, unused mempool memory "
                         "is shared for this cache (see -maxmempool)."},
        {"-par=<n>", "Set the number of script verification threads (0 = auto, up to 15, <0 = leave that many cores free, "
                     "default: 0)"},
        {"-maxconnections=<n>", "Maintain at most <n> automatic connections to peers (default: 125). This limit does not "
                                "apply to connections manually added via -addnode or the addnode RPC, which have a separate "
                                "limit of 8."},
        {"-checkmempool=<n>", "Run mempool consistency checks every <n> transactions. Use 0 to disable. (default: 0, regtest: 1)"},
        {"-checkblockindex", "Do a consistency check for the block tree, chainstate, and other validation data structures "
                             "every <n> operations. Use 0 to disable. (default: 0, regtest: 1)"},
        {"-incrementalrelayfee=<amt>", "Fee rate (in VKIV/kvB) used to define cost of relay, used for mempool limiting and "
                                       "replacement policy. (default: 0.00001)"},
        {"-dustrelayfee=<amt>", "Fee rate (in VKIV/kvB) used to define dust, the value of an output such that it will cost "
                                "more than its value in fees at this fee rate to spend it. (default: 0.00003)"},
        {"-minrelaytxfee=<amt>", "Fees (in VKIV/kvB) smaller than this are considered zero fee for relaying, mining and "
                                 "transaction creation (default: 0.00001)"},
        {"-blockmintxfee=<amt>", "Set lowest fee rate (in VKIV/kvB) for transactions to be included in block creation. "
                                 "(default: 0.00001)"},
        {"-printpriority", "Log transaction fee rate in VKIV/kvB when mining blocks (default: 0)"},
        {"-mocktime=<n>", "Replace actual time with UNIX epoch time (default: 0)"},
        {"-test=<option>", "Pass a test-only option. Options include : addrman (use deterministic addrman)."},
        {"-onlynet=<net>", "Make automatic outbound connections only to network <net> (ipv4, ipv6, onion, i2p, cjdns). "
                           "Inbound and manual connections are not affected by this option. It can be specified multiple "
                           "times to allow multiple networks."},
        {"-checklevel=<n>", "How thorough the block verification of -checkblocks is: level 0 reads the blocks from disk, "
                            "level 1 verifies block validity, level 2 verifies undo data, level 3 checks disconnection of "
                            "tip blocks, level 4 tries to reconnect the blocks, each level includes the checks of the "
                            "previous levels (0-4, default: 3)"},
        {"-torcontrol=<ip>:<port>", "Tor control host and port to use if onion listening enabled (default: 127.0.0.1:9051). "
                                    "If no port is specified, the default port of 9051 will be used."},
        {"-acceptstalefeeestimates", "Read fee estimates even if they are stale (regtest only; default: 0) fee estimates are "
                                     "considered stale if they are 60 hours old"},
        {"-pid=<file>", "Specify pid file. Relative paths will be prefixed by a net-specific datadir location. (default: "
                        "rezidoza.pid)"},
        {"-maxmempool=<n>", "Keep the transaction memory pool below <n> megabytes (default: 300)"},
        {"-limitancestorsize=<n>", "Refuse a transaction whose in-mempool ancestors, itself included, would exceed <n> "
                                   "kilobytes (default: 101)"},
        {"-blockmaxweight=<n>", "Set maximum VIP141 block weight (default: 3996000)"},
        {"-blockfilterindex=<type>", "Maintain an index of compact filters by block (default: 0, values: basic). If <type> "
                                     "is not supplied or if <type> = 1, indexes for all known types are enabled."},
        {"-zmqpubrawtxhwm=<n>", "Set publish raw transaction outbound message high water mark (default: 1000)"},
    };
    for (const auto& [name, expected] : rows) EXPECT_EQ(text(name), expected) << name;

    // Only the list of defaults is pinned here. Each onion port is one above that network's -port
    // default: 8343 gives 8344, and regtest's 18454 gives 18455.
    const std::string bind{text("-bind=<addr>[:<port>][=onion]")};
    EXPECT_NE(bind.find("(default: 127.0.0.1:8344=onion, testnet3: 127.0.0.1:18344=onion, testnet4: 127.0.0.1:48344=onion, "
                        "signet: 127.0.0.1:38344=onion, regtest: 127.0.0.1:18455=onion)"),
              std::string::npos)
        << bind;
    const std::string whitebind{text("-whitebind=<[permissions@]addr>")};
    EXPECT_NE(whitebind.find("Allowed permissions: bloomfilter"), std::string::npos) << whitebind;
    // The space and parenthesis after the name require an explanation to follow each permission,
    // not just a mention of it.
    for (const char* permission : {"noban", "forcerelay", "relay", "mempool", "download", "addr"}) {
        EXPECT_NE(whitebind.find(std::string{permission} + " ("), std::string::npos) << permission;
    }
    // Four hashes of 64 digits each.
    const std::string assumevalid{text("-assumevalid=<hex>")};
    EXPECT_NE(assumevalid.find("(0 to verify all, default: "), std::string::npos) << assumevalid;
    // Checks the length instead of the digits, so new work values need no edit: the fixed wording
    // with empty slots, plus four values of 64 hex digits, which is 256 characters.
    EXPECT_EQ(text("-minimumchainwork=<hex>").size(),
              std::string{"Minimum work assumed to exist on a valid chain in hex (default: , testnet3: , testnet4: , signet: )"}.size() + 4 * 64);
}

// Covers options whose effect is not a help row: hidden names, wallet names without a wallet, a
// value that must be present, and secrets that must be masked.
TEST(ServerArgs, FlagsTakeEffect)
{
    // The hidden names are accepted on the command line and in the file and never listed.
    ServerArgs hidden{{"-dbcrashratio=5", "-forcecompactdb", "-choosedatadir", "-lang=de", "-min", "-resetguisettings",
                       "-splash", "-uiplatform=x"}};
    std::string error;
    EXPECT_TRUE(hidden.ReadConf("dbcrashratio=7\nsplash=0\n", error)) << error;
    // The command line's 5 wins over the file's 7.
    EXPECT_EQ(hidden.GetIntArg("-dbcrashratio", 0), 5);
    const std::string help{hidden.GetHelpMessage()};
    // Most needles are bare names, but "-min" is searched with its indentation and line end,
    // because alone it would also match longer names such as -minrelaytxfee.
    for (const char* name : {"dbcrashratio", "forcecompactdb", "choosedatadir", "-lang", "  -min\n", "resetguisettings",
                             "-splash", "uiplatform"}) {
        EXPECT_EQ(help.find(name), std::string::npos) << name;
    }

    // Without wallet support the wallet's 27 options are accepted and never listed.
    const std::vector<std::string> wallet_options{
        "-addresstype=bech32", "-avoidpartialspends", "-changetype=bech32", "-consolidatefeerate=0.0001", "-disablewallet",
        "-discardfee=0.0001", "-fallbackfee=0.0001", "-keypool=10", "-maxapsfee=0", "-mintxfee=0.0001", "-paytxfee=0.0001",
        "-signer=cmd", "-spendzeroconfchange", "-txconfirmtarget=6", "-wallet=w", "-walletbroadcast", "-walletdir=d",
        "-walletnotify=cmd", "-walletrbf", "-maxtxfee=0.1", "-dblogsize=100", "-flushwallet", "-privdb", "-swapbdbendian",
        "-unsafesqlitesync", "-walletrejectlongchains", "-walletcrosschain"};
    ServerArgs wallet{wallet_options};
    EXPECT_EQ(wallet.GetArg("-wallet", ""), "w");
    const HelpEntries wallet_help{ParseHelp(ServerArgs{{"-help-debug"}}.GetHelpMessage())};
    for (const std::string& option : wallet_options) {
        // Cuts both sides at the equals sign, so "-maxtxfee=0.1" would match a row
        // "-maxtxfee=<amt>". Without an equals sign find() gives npos and substr() keeps the whole
        // name.
        const std::string key{option.substr(0, option.find('='))};
        for (const auto& [name, text] : wallet_help.texts) EXPECT_NE(name.substr(0, name.find('=')), key);
    }
    // With no rows to show, the two wallet categories must not leave an empty header behind
    // either.
    EXPECT_EQ(std::count(wallet_help.headers.begin(), wallet_help.headers.end(), "Wallet options:"), 0);
    EXPECT_EQ(std::count(wallet_help.headers.begin(), wallet_help.headers.end(), "Wallet debugging/testing options:"), 0);

    // -proxy must carry a value.
    TestArgs proxy;
    // Registers on a plain TestArgs so that the failing Parse can be called here and its result
    // and message examined.
    SetupServerArgs(proxy);
    EXPECT_FALSE(proxy.Parse({"-proxy"}, error));
    EXPECT_EQ(error, "Can not set -proxy with no value. Please specify value with -proxy=value.");

    // The four secrets never reach the log.
    ServerArgs secrets{{"-rpcpassword=hunter2", "-rpcuser=alice", "-rpcauth=alice:salt$hash", "-torpassword=letmein",
                        "-rpcport=1234"}};
    // The capture has to exist before LogArgs runs, or the lines would be missed.
    LogCapture log;
    secrets.LogArgs();
    const std::vector<std::string> lines{log.Matching("Command-line arg:")};
    std::string joined;
    for (const auto& line : lines) joined += line;
    for (const char* name : {"rpcpassword", "rpcuser", "rpcauth", "torpassword"}) {
        EXPECT_NE(joined.find(std::string{"Command-line arg: "} + name + "=****"), std::string::npos) << name;
    }
    // "alice" stands in both -rpcuser and -rpcauth, so finding it would mean that either one
    // leaked.
    for (const char* secret : {"hunter2", "alice", "salt", "letmein"}) EXPECT_EQ(joined.find(secret), std::string::npos) << secret;
    // An ordinary option is still logged with its value, which shows that masking is limited to
    // the secrets.
    EXPECT_NE(joined.find("rpcport=\"1234\""), std::string::npos) << joined;
}

TEST(ServerArgs, NetworkOnlyPortNeedsItsSection)
{
    struct Row {
        ChainType chain;
        std::string conf;
        // Empty when the setting is not visible on the chosen network.
        std::optional<int64_t> port;
    };
    // A port outside any section counts for main only. Regtest ignores it at the top level and
    // accepts the same line under [regtest].
    const Row rows[]{
        {ChainType::MAIN, "port=1234\n", 1234},
        {ChainType::TESTNET4, "port=1234\n", std::nullopt},
        {ChainType::REGTEST, "port=1234\n", std::nullopt},
        {ChainType::REGTEST, "[regtest]\nport=1234\n", 1234},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(ChainTypeToString(row.chain) + ": " + row.conf);
        ServerArgs args;
        args.SelectConfigNetwork(ChainTypeToString(row.chain));
        std::string error;
        // Reading succeeds in the ignored cases too: the restriction shows when the value is
        // looked up, not as a parse error.
        ASSERT_TRUE(args.ReadConf(row.conf, error)) << error;
        EXPECT_EQ(args.GetIntArg("-port"), row.port);
    }
}

TEST(ServerArgsDeathTest, SecondRegistrationDies)
{
    // The threadsafe style runs the death test in a freshly started process instead of continuing
    // a bare fork, which matters once other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ServerArgs args;
    // ServerArgs has already registered the options, so this second call hits the assertion on the
    // first duplicate name. The pattern is matched against the child's error output.
    EXPECT_DEATH(SetupServerArgs(args), "inserted");
}
} // namespace
