/*
 * Gives option tokens and configuration text to AppInitParameterInteraction and checks its result
 * together with what it leaves behind: messages to the user, process-wide figures and log lines.
 * The fixture listens to the message box signal and collects what is shown, while its Run method
 * resets the globals, selects the chain, reads the configuration and starts the checks. The tests
 * are tables whose rows get a new argument manager each. Descriptor limits belong to the whole
 * process, so they are tested in a child that reports back as text.
 */
#include <blockfilter.h>
#include <chainparams.h>
#include <init/init.h>
#include <netbase.h>
#include <node/interface_ui.h>
#include <protocol.h>
#include <test/init/init_test_util.h>
#include <test/util/log_capture.h>
#include <test/util/tempdir.h>
#include <util/time.h>
#include <util/translation.h>

#include <boost/signals2/connection.hpp>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <sys/resource.h>

using init_test::ServerArgs;

namespace {
// One message as the user gets it. The defaulted comparison covers the three fields, so whole
// lists can be compared at once, and the stream operator lets the test library print a mismatch in
// readable form.
struct Shown {
    std::string kind; //!< "error" or "warning"
    std::string original;
    // True when the translated text differs from the original.
    bool translatable;
    friend bool operator==(const Shown&, const Shown&) = default;
    friend std::ostream& operator<<(std::ostream& os, const Shown& s)
    {
        return os << s.kind << (s.translatable ? " (translated): " : ": ") << s.original;
    }
};

/** Every option check runs on a manager with the node's options and a data directory of
 *  its own, with the selected chain's parameters, and records what the user is shown. A
 *  translatable text is told from an untranslated one by a translator that marks it. */
class OptionChecks : public ::testing::Test
{
protected:
    test_util::TempDir m_dir;
    // Declared before the connection below, so it is destroyed after it: no message can arrive for
    // a list that is gone.
    std::vector<Shown> m_shown;
    // The handler holds a pointer to the fixture. The scoped connection cuts it off from the
    // global signal when the fixture ends; a plain one would leave the handler behind for the next
    // test.
    boost::signals2::scoped_connection m_box{uiInterface.ThreadSafeMessageBox_connect(
        [this](const bilingual_str& message, const std::string&, unsigned int style) {
            // The style is a set of bits and the error constant may hold several of them. The
            // masked value is compared with the whole constant, so a message that shares one bit
            // with it does not count as an error.
            const bool error = (style & CClientUIInterface::MSG_ERROR) == CClientUIInterface::MSG_ERROR;
            m_shown.push_back({error ? "error" : "warning", message.original, message.translated != message.original});
            return false;
        })};

    // With this prefix a translatable text and its translation differ, as in T:Unknown against
    // Unknown. A text made without translation has the same string on both sides.
    void SetUp() override { G_TRANSLATION_FUN = [](const char* text) { return std::string{"T:"} + text; }; }
    void TearDown() override
    {
        // Undoes what a row may leave in the process: the marking translator, a mock time from
        // -mocktime and a connect timeout from -timeout.
        G_TRANSLATION_FUN = nullptr;
        SetMockTime(0);
        nConnectTimeout = DEFAULT_CONNECT_TIMEOUT;
    }

    /** Runs the checks; the manager stays for inspection. */
    bool Run(ServerArgs& args, ChainType chain, const std::string& conf = "")
    {
        // Together with the resets below, this lets one fixture run many rows. Messages, service
        // flags and filter types are collected by adding, so leftovers of one row would show up in
        // the next.
        m_shown.clear();
        // The two flags give 0x408, the base value that DerivedGlobals expects before an option
        // adds to it.
        g_node_services = ServiceFlags(NODE_NETWORK_LIMITED | NODE_WITNESS);
        g_filter_index_types.clear();
        g_requested_connections = g_connection_limit = g_available_fds = 0;
        g_peer_timeout = 0;
        SelectParams(chain);
        // The section has to be known when options are looked up: port=1 outside [regtest] is
        // refused on regtest just because that section is selected.
        args.SelectConfigNetwork(ChainTypeToString(chain));
        std::string error;
        EXPECT_TRUE(args.ReadConf(conf, error, true)) << error;
        return AppInitParameterInteraction(args);
    }

    std::vector<std::string> Tokens(std::vector<std::string> tokens, ChainType chain) const
    {
        // Points the data directory at the fixture's temporary one, so that no check looks at the
        // user's own.
        tokens.push_back("-datadir=" + fs::PathToString(m_dir.path()));
        tokens.push_back("-chain=" + ChainTypeToString(chain));
        return tokens;
    }
};

TEST_F(OptionChecks, EveryMessageWithItsTextAndTranslation)
{
    struct Row {
        ChainType chain;
        std::vector<std::string> given;
        std::string conf;
        bool ok;
        std::vector<Shown> shown;
    };
    // Errors come in both kinds, translated or not, so the flag is passed in. The warnings in this
    // table are translatable without exception.
    const auto error = [](std::string text, bool translatable) { return Shown{"error", std::move(text), translatable}; };
    const auto warning = [](std::string text) { return Shown{"warning", std::move(text), true}; };
    // Some rows depend on a limit or on a default. A prune target of 549 is below the minimum,
    // while 550 is enough, so the row with 550 is refused for -reindex-chainstate and not for its
    // size. A negative -maxconnections and a zero -timeout pass without a message; DerivedGlobals
    // shows the figures they lead to. An unknown -test name on regtest gives a warning and the
    // start goes on, one warning for each unknown name in the order given.
    const std::vector<Row> rows{
        {ChainType::MAIN, {}, "", true, {}},
        {ChainType::REGTEST, {}, "", true, {}},
        // Two section-only options outside their section: one message of two lines.
        {ChainType::REGTEST, {}, "port=1\nrpcport=2\n", false,
         {error("Config setting for -port only applied on regtest network when in [regtest] section.\n"
                "Config setting for -rpcport only applied on regtest network when in [regtest] section.\n",
                true)}},
        {ChainType::MAIN, {}, "[nosuchchain]\n", true, {warning("test.conf:1 Section [nosuchchain] is not recognized.\n")}},
        {ChainType::MAIN, {"-blocksdir=/no/such/dir"}, "", false,
         {error("Specified blocks directory \"/no/such/dir\" does not exist.", true)}},
        {ChainType::MAIN, {"-blockfilterindex=nosuch"}, "", false, {error("Unknown -blockfilterindex value nosuch.", true)}},
        {ChainType::MAIN, {"-peerblockfilters"}, "", false,
         {error("Cannot set -peerblockfilters without -blockfilterindex.", true)}},
        {ChainType::MAIN, {"-peerblockfilters", "-blockfilterindex=0"}, "", false,
         {error("Cannot set -peerblockfilters without -blockfilterindex.", true)}},
        {ChainType::MAIN, {"-prune=1", "-txindex"}, "", false, {error("Prune mode is incompatible with -txindex.", true)}},
        {ChainType::MAIN, {"-prune=550", "-reindex-chainstate"}, "", false,
         {error("Prune mode is incompatible with -reindex-chainstate. Use full -reindex instead.", true)}},
        {ChainType::MAIN, {"-forcednsseed", "-dnsseed=0"}, "", false,
         {error("Cannot set -forcednsseed to true when setting -dnsseed to false.", true)}},
        {ChainType::MAIN, {"-bind=127.0.0.1", "-listen=0"}, "", false,
         {error("Cannot set -bind or -whitebind together with -listen=0", false)}},
        {ChainType::MAIN, {"-whitebind=127.0.0.1", "-listen=0"}, "", false,
         {error("Cannot set -bind or -whitebind together with -listen=0", false)}},
        {ChainType::MAIN, {"-listen=0", "-listenonion=1"}, "", false,
         {error("Cannot set -listen=0 together with -listenonion=1", false)}},
        {ChainType::MAIN, {"-maxconnections=-5"}, "", true, {}},
        {ChainType::MAIN, {"-loglevel=nonsense"}, "", false, {error("Unsupported global logging level -loglevel=nonsense. Valid values: info, debug, trace.", true)}},
        {ChainType::MAIN, {"-timeout=0"}, "", true, {}},
        {ChainType::MAIN, {"-peertimeout=0"}, "", false, {error("peertimeout must be a positive integer.", false)}},
        {ChainType::MAIN, {"-blockmintxfee=lots"}, "", false, {error("Invalid amount for -blockmintxfee=<amount>: 'lots'", true)}},
        {ChainType::MAIN, {"-test=addrman"}, "", false, {error("-test=<option> can only be used with regtest", false)}},
        {ChainType::REGTEST, {"-test=addrman"}, "", true, {}},
        {ChainType::REGTEST, {"-test=addrman", "-test=nosuch", "-test=addrman (use"}, "", true,
         {warning("Unrecognised option \"nosuch\" provided in -test=<option>."),
          warning("Unrecognised option \"addrman (use\" provided in -test=<option>.")}},
        // The readers' own refusals come here, before the long start-up.
        {ChainType::MAIN, {"-minimumchainwork=12g"}, "", false,
         {error("Invalid non-hex (12g) minimum chain work value specified", false)}},
        {ChainType::MAIN, {"-prune=-1"}, "", false, {error("Prune cannot be configured with a negative value.", true)}},
        {ChainType::MAIN, {"-prune=549"}, "", false,
         {error("Prune configured below the minimum of 550 MiB.  Please use a higher number.", true)}},
    };
    for (const Row& row : rows) {
        std::string trace{ChainTypeToString(row.chain) + ": " + row.conf};
        for (const auto& g : row.given) trace += g + " ";
        SCOPED_TRACE(trace);
        ServerArgs args{Tokens(row.given, row.chain)};
        EXPECT_EQ(Run(args, row.chain, row.conf), row.ok);
        // Compares the whole list, so an extra message, a missing one or a different order fails
        // the row too.
        EXPECT_EQ(m_shown, row.shown);
    }
}

TEST_F(OptionChecks, DerivedGlobals)
{
    struct Row {
        std::vector<std::string> given;
        uint64_t services;
        // The figure asked for and the one in use are kept apart: -5 stays -5 as requested and
        // becomes a limit of 0.
        int32_t requested, limit;
        int timeout;
        int64_t peer_timeout;
        int64_t mocktime;
    };
    // Version 2 transport is on unless it is switched off, so most rows carry its flag. A timeout
    // of 0 or below falls back to 5000, while 250 is taken as given. The last row also expects a
    // mock time of 0 right after a row that set 1700000000. Run does not reset that clock, so the
    // checks must write it even when the option is absent.
    const Row rows[]{
        {{}, 0x408 | NODE_P2P_V2, 125, 125, 5000, 60, 0},
        {{"-v2transport=0"}, 0x408, 125, 125, 5000, 60, 0},
        {{"-peerbloomfilters"}, 0x408 | NODE_P2P_V2 | NODE_BLOOM, 125, 125, 5000, 60, 0},
        {{"-peerblockfilters", "-blockfilterindex"}, 0x408 | NODE_P2P_V2 | NODE_COMPACT_FILTERS, 125, 125, 5000, 60, 0},
        {{"-peerblockfilters", "-blockfilterindex=basic", "-v2transport=0"}, 0x408 | NODE_COMPACT_FILTERS, 125, 125, 5000, 60, 0},
        {{"-maxconnections=-5"}, 0x408 | NODE_P2P_V2, -5, 0, 5000, 60, 0},
        {{"-timeout=0", "-peertimeout=7"}, 0x408 | NODE_P2P_V2, 125, 125, 5000, 7, 0},
        {{"-timeout=-3", "-mocktime=1700000000"}, 0x408 | NODE_P2P_V2, 125, 125, 5000, 60, 1700000000},
        {{"-timeout=250"}, 0x408 | NODE_P2P_V2, 125, 125, 250, 60, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(test_common::Joined(row.given));
        ServerArgs args{Tokens(row.given, ChainType::REGTEST)};
        // Stops on a refusal, because the figures below are complete only after the checks have
        // run to their end.
        ASSERT_TRUE(Run(args, ChainType::REGTEST));
        EXPECT_EQ(uint64_t{g_node_services}, row.services);
        EXPECT_EQ(g_requested_connections, row.requested);
        EXPECT_EQ(g_connection_limit, row.limit);
        EXPECT_EQ(nConnectTimeout, row.timeout);
        EXPECT_EQ(g_peer_timeout, row.peer_timeout);
        EXPECT_EQ(GetMockTime().count(), row.mocktime);
        EXPECT_TRUE(m_shown.empty());
    }
}

TEST_F(OptionChecks, BlockFilterIndexTypes)
{
    const std::set<BlockFilterType> none, basic{BlockFilterType::BASIC};
    // The rows that ask for all types expect the basic one alone. This holds as long as no other
    // type exists, so a new type stops the test here and not with a puzzling mismatch below.
    ASSERT_EQ(AllBlockFilterTypes(), basic);
    struct Row {
        std::vector<std::string> given;
        std::set<BlockFilterType> types;
    };
    // The bare option and the value 1 mean all types; 0 and the negated form mean none. A name
    // given twice counts once, since the result is a set.
    const Row rows[]{
        {{}, none},
        {{"-blockfilterindex=0"}, none},
        {{"-noblockfilterindex"}, none},
        {{"-blockfilterindex"}, basic},
        {{"-blockfilterindex=1"}, basic},
        {{"-blockfilterindex=basic"}, basic},
        {{"-blockfilterindex=basic", "-blockfilterindex=basic"}, basic},
        // Only the last value decides between all, none and the listed names.
        {{"-blockfilterindex=basic", "-blockfilterindex=0"}, none},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(test_common::Joined(row.given));
        ServerArgs args{Tokens(row.given, ChainType::REGTEST)};
        ASSERT_TRUE(Run(args, ChainType::REGTEST));
        EXPECT_EQ(g_filter_index_types, row.types);
        EXPECT_TRUE(m_shown.empty());
    }

    // The first unknown name stops, even after a known one.
    ServerArgs mixed{Tokens({"-blockfilterindex=basic", "-blockfilterindex=extended", "-blockfilterindex=other"}, ChainType::REGTEST)};
    EXPECT_FALSE(Run(mixed, ChainType::REGTEST));
    // One message and no more: the check ends at extended, so the third value, also unknown, is
    // not reported.
    EXPECT_EQ(m_shown, (std::vector<Shown>{{"error", "Unknown -blockfilterindex value extended.", true}}));
}

TEST_F(OptionChecks, ChainLogLines)
{
    struct Row {
        ChainType chain;
        std::string line; //!< the start of the one line expected, or empty for none
    };
    // The signet line ends in a value that is computed, so the table holds just its fixed start.
    // The testnet line is complete, with its line break.
    const Row rows[]{
        {ChainType::SIGNET, "Signet derived magic (message start): "},
        {ChainType::TESTNET, "Warning: Support for testnet3 is deprecated and will be removed in an upcoming release. Consider "
                             "switching to testnet4.\n"},
        {ChainType::MAIN, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(ChainTypeToString(row.chain));
        ServerArgs args{Tokens({}, row.chain)};
        // Has to exist before the checks run, or their lines would be missed.
        LogCapture log;
        ASSERT_TRUE(Run(args, row.chain));
        EXPECT_TRUE(m_shown.empty()); // log lines only
        const auto signet = init_test::From(log.Lines(), "Signet derived magic");
        const auto testnet = init_test::From(log.Lines(), "Warning: Support for testnet3");
        if (row.chain == ChainType::SIGNET) {
            ASSERT_EQ(signet.size(), 1u);
            // Four message-start bytes in lower-case hex.
            EXPECT_EQ(signet[0].size(), row.line.size() + 8 + 1);
            // The search starts right after the fixed text and must stop at the line break eight
            // places on. A capital letter or another character among the eight would stop it
            // sooner.
            EXPECT_EQ(signet[0].find_first_not_of("0123456789abcdef", row.line.size()), row.line.size() + 8);
        } else {
            EXPECT_TRUE(signet.empty());
        }
        // The full line is expected once on testnet and not at all on the other chains.
        EXPECT_EQ(testnet, row.chain == ChainType::TESTNET ? std::vector<std::string>{row.line} : std::vector<std::string>{});
    }
}

/** In a child with the given open-file limits: the descriptor figures and what was shown. */
TEST_F(OptionChecks, DescriptorLimitsInAChild)
{
    struct Row {
        // The child's limits before the checks: the soft one is in force, and the hard one is how
        // far the checks can raise it.
        rlim_t soft, hard;
        std::vector<std::string> given;
        std::string report;
    };
    // The soft limit is raised to what is needed and not to the hard limit: 285 in the first row,
    // and 2000 + 1 + 159 = 2160 in the second. The limit comes out at 864 with 2160 descriptors as
    // well as with 4096, so more descriptors do not raise it further. With 155 the fixed needs of
    // 160 leave no room for connections, yet the node starts; with 149 it stops. The huge request
    // is shown as 2147483647, the largest 32-bit figure, and the descriptors end at the hard
    // limit.
    const Row rows[]{
        // 125 connections + 1 listening socket + 159 asked for; all 125 kept.
        {100, 4096, {}, "ok fds=285 limit=125 soft=285 shown="},
        {100, 4096, {"-maxconnections=2000"}, "ok fds=2160 limit=864 soft=2160 shown=warning: Reducing -maxconnections from 2000 to 864, because of system limitations.;"},
        {155, 155, {}, "ok fds=155 limit=0 soft=155 shown=warning: Reducing -maxconnections from 125 to 0, because of system limitations.;"},
        {149, 149, {}, "stop fds=149 limit=0 soft=149 shown=error: Not enough file descriptors available.;"},
        // Huge requests stay huge in 64 bits: the sum asked for saturates, nothing wraps.
        {100, 4096, {"-maxconnections=4294967296"}, "ok fds=4096 limit=864 soft=4096 shown=warning: Reducing -maxconnections from 2147483647 to 864, because of system limitations.;"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(test_common::Joined(row.given) + " soft " + std::to_string(row.soft));
        // Runs in a child because a lowered hard limit cannot be raised again without privileges
        // and would bind every later test. The globals that the checks set stay in the child as
        // well, so the figures travel back in the returned string.
        const init_test::ChildResult child = init_test::RunInChild([&](int) {
            const rlimit limit{row.soft, row.hard};
            // A failure is returned as the report, so the comparison fails and names the cause
            // instead of showing figures from the wrong limits.
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::string{"setrlimit failed"};
            ServerArgs args{Tokens(row.given, ChainType::REGTEST)};
            const bool ok = Run(args, ChainType::REGTEST);
            rlimit now{};
            // Asks the system again, to see the soft limit that the checks really left in force
            // and not just the figure they noted.
            getrlimit(RLIMIT_NOFILE, &now);
            std::string shown;
            for (const Shown& s : m_shown) shown += s.kind + ": " + s.original + ";";
            return (ok ? "ok" : "stop") + strprintf(" fds=%d limit=%d soft=%d shown=", g_available_fds, g_connection_limit, now.rlim_cur) + shown;
        });
        // A child that was killed has no report worth comparing, so the signal is printed and the
        // test ends here.
        ASSERT_TRUE(child.exited) << child.signal;
        EXPECT_EQ(child.report, row.report);
    }
}
} // namespace
