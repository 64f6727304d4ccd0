/*
 * Runs InitParameterInteraction over a table of argument lists and checks both the option values
 * it leaves behind and the lines it logs about them. Each row builds a fresh ServerArgs, makes one
 * call under a log capture, compares the logged lines in order and then reads back a fixed list of
 * options. A second call on the same arguments must log nothing, because a value set by the first
 * call has to count as present in the second.
 */
#include <init/init.h>
#include <test/init/init_test_util.h>
#include <test/util/log_capture.h>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

using init_test::ServerArgs;

namespace {
// One argument list and its full expected outcome. An option listed in TOUCHED but missing from
// the map must have no value at all, which is not the same as "0".
struct Row {
    std::vector<std::string> given;
    //! The options the rules touch, after the run; absent: no value.
    std::map<std::string, std::string> after;
    //! The log lines after their "parameter interaction: " prefix, in order.
    std::vector<std::string> lines;
};

// Only these names are read back, so a rule that sets another option goes unnoticed until its name
// is added here.
const std::vector<std::string> TOUCHED{"-listen", "-dnsseed", "-upnp", "-natpmp", "-discover", "-listenonion",
                                       "-i2pacceptincoming", "-whitelistrelay", "-maxmempool"};

// Follows the order in which the rules log, since the comparison is on whole vectors. Rows where
// an earlier rule or the user has set one of these options spell out their own shorter list.
const std::vector<std::string> LISTEN_OFF_LINES{
    "-listen=0 -> setting -upnp=0", "-listen=0 -> setting -natpmp=0", "-listen=0 -> setting -discover=0",
    "-listen=0 -> setting -listenonion=0", "-listen=0 -> setting -i2pacceptincoming=0"};

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b)
{
    // The first list is taken by value, so LISTEN_OFF_LINES and other shared lists stay unchanged.
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(ParameterInteraction, RulesSoftSetAndLogOnlyWhatTheyChange)
{
    // Leaves out -listen itself; rows add it through the helper below.
    const std::map<std::string, std::string> listen_off{
        {"-upnp", "0"}, {"-natpmp", "0"}, {"-discover", "0"}, {"-listenonion", "0"}, {"-i2pacceptincoming", "0"}};
    // Later entries win: a key in both maps takes its value from the second.
    auto with = [](std::map<std::string, std::string> base, const std::map<std::string, std::string>& more) {
        for (const auto& [k, v] : more) base[k] = v;
        return base;
    };
    const std::vector<Row> rows{
        {{}, {}, {}},
        {{"-bind=127.0.0.1"}, {{"-listen", "1"}}, {"-bind set -> setting -listen=1"}},
        {{"-whitebind=127.0.0.1"}, {{"-listen", "1"}}, {"-whitebind set -> setting -listen=1"}},
        // -listen is already 1 from the first rule: the connect rule sets only -dnsseed.
        {{"-bind=127.0.0.1", "-connect=127.0.0.2"},
         {{"-listen", "1"}, {"-dnsseed", "0"}},
         {"-bind set -> setting -listen=1", "-connect or -maxconnections=0 set -> setting -dnsseed=0"}},
        {{"-maxconnections=0"},
         with(listen_off, {{"-dnsseed", "0"}, {"-listen", "0"}}),
         Concat({"-connect or -maxconnections=0 set -> setting -dnsseed=0",
                 "-connect or -maxconnections=0 set -> setting -listen=0"},
                LISTEN_OFF_LINES)},
        {{"-maxconnections=-3", "-dnsseed=1", "-listen=1"}, {{"-dnsseed", "1"}, {"-listen", "1"}}, {}},
        {{"-proxy=127.0.0.1:9050"},
         with(listen_off, {{"-listen", "0"}}),
         {"-proxy set -> setting -listen=0", "-proxy set -> setting -upnp=0", "-proxy set -> setting -natpmp=0",
          "-proxy set -> setting -discover=0", "-listen=0 -> setting -listenonion=0",
          "-listen=0 -> setting -i2pacceptincoming=0"}},
        {{"-proxy=0"}, {}, {}},
        {{"-proxy="}, {}, {}},
        {{"-listen=0"}, with(listen_off, {{"-listen", "0"}}), LISTEN_OFF_LINES},
        // A value equal to the rule's own still blocks the rule's line.
        {{"-listen=0", "-upnp=0"},
         with(listen_off, {{"-listen", "0"}}),
         {"-listen=0 -> setting -natpmp=0", "-listen=0 -> setting -discover=0", "-listen=0 -> setting -listenonion=0",
          "-listen=0 -> setting -i2pacceptincoming=0"}},
        {{"-externalip=1.2.3.4"}, {{"-discover", "0"}}, {"-externalip set -> setting -discover=0"}},
        {{"-blocksonly"},
         {{"-whitelistrelay", "0"}, {"-maxmempool", "5"}},
         {"-blocksonly=1 -> setting -whitelistrelay=0", "-blocksonly=1 -> setting -maxmempool=5"}},
        {{"-blocksonly", "-maxmempool=100"},
         {{"-whitelistrelay", "0"}, {"-maxmempool", "100"}},
         {"-blocksonly=1 -> setting -whitelistrelay=0"}},
        {{"-whitelistforcerelay"}, {{"-whitelistrelay", "1"}}, {"-whitelistforcerelay=1 -> setting -whitelistrelay=1"}},
        {{"-blocksonly", "-whitelistforcerelay"},
         {{"-whitelistrelay", "0"}, {"-maxmempool", "5"}},
         {"-blocksonly=1 -> setting -whitelistrelay=0", "-blocksonly=1 -> setting -maxmempool=5"}},
        {{"-onlynet=onion"}, {{"-dnsseed", "0"}}, {"-onlynet excludes IPv4 and IPv6 -> setting -dnsseed=0"}},
        {{"-onlynet=onion", "-onlynet=ipv6"}, {}, {}},
        {{"-onlynet=nowhere"}, {{"-dnsseed", "0"}}, {"-onlynet excludes IPv4 and IPv6 -> setting -dnsseed=0"}},
    };
    for (const Row& row : rows) {
        // Names the row in a failure message by its arguments, for example "-blocksonly
        // -maxmempool=100 ".
        std::string trace;
        for (const auto& g : row.given) trace += g + " ";
        SCOPED_TRACE(trace);
        ServerArgs args{row.given};
        {
            LogCapture log;
            InitParameterInteraction(args);
            std::vector<std::string> expected;
            // The table holds bare texts; the prefix and the newline that the log adds are put on
            // here.
            for (const auto& line : row.lines) expected.push_back("parameter interaction: " + line + "\n");
            EXPECT_EQ(init_test::From(log.Lines(), "parameter interaction: "), expected);
        }
        for (const std::string& name : TOUCHED) {
            const auto it = row.after.find(name);
            EXPECT_EQ(args.GetArg(name), it == row.after.end() ? std::nullopt : std::optional{it->second}) << name;
        }
        // Runs on the arguments as the first call left them, so any line here means a rule
        // overrides or repeats a value already set.
        LogCapture again;
        InitParameterInteraction(args);
        EXPECT_TRUE(init_test::From(again.Lines(), "parameter interaction: ").empty());
    }
}
} // namespace
