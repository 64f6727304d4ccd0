/*
 * Checks how command-line options are turned into the option records of the block manager, the
 * chainstate manager and the mempool. Three tests are built on tables: a row gives the arguments,
 * the expected error text and a check on the filled record, and a loop parses them into a fresh
 * argument store, runs ApplyArgsManOptions and compares. Several rows pass huge numbers, where the
 * conversion of units must saturate and not wrap. A further test limits the CPUs of the process
 * and checks the script thread count, and the mempool test ends with a rule that depends on the
 * chain and with two log lines.
 */
#include <common/args.h>
#include <common/system.h>
#include <kernel/chainparams.h>
#include <kernel/notifications_interface.h>
#include <node/blockmanager_args.h>
#include <node/chainstatemanager_args.h>
#include <node/mempool_args.h>
#include <test/common/args_fixture.h>
#include <test/util/cpu_affinity.h>
#include <test/util/log_capture.h>
#include <uint256.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

using test_common::ANY;
using test_common::TestArgs;

namespace {
// Every option the readers look at, as the node registers them (any value accepted).
const std::vector<std::string> READER_OPTIONS{
    "-blocksxor", "-prune", "-fastprune", "-checkblockindex", "-checkpoints", "-minimumchainwork", "-assumevalid",
    "-maxtipage", "-forcecompactdb", "-dbbatchsize", "-dbcrashratio", "-par", "-maxsigcachesize", "-checkmempool",
    "-maxmempool", "-mempoolexpiry", "-incrementalrelayfee", "-minrelaytxfee", "-dustrelayfee", "-permitbaremultisig",
    "-datacarrier", "-datacarriersize", "-acceptnonstdtxn", "-mempoolfullrbf", "-persistmempoolv1", "-limitancestorcount",
    "-limitancestorsize", "-limitdescendantcount", "-limitdescendantsize"};

std::vector<std::pair<std::string, unsigned int>> ReaderOptions()
{
    std::vector<std::pair<std::string, unsigned int>> options;
    for (const auto& name : READER_OPTIONS) options.emplace_back(name, ANY);
    return options;
}

// An argument store filled from the tokens of a row. ASSERT_TRUE cannot be used in a constructor,
// so a parse failure is recorded with EXPECT_TRUE and the test goes on.
struct Parsed : TestArgs {
    explicit Parsed(const std::vector<std::string>& tokens) : TestArgs{ReaderOptions()}
    {
        std::string error;
        EXPECT_TRUE(Parse(tokens, error)) << error;
    }
};

constexpr int64_t I64_MAX{std::numeric_limits<int64_t>::max()};
constexpr uint64_t U64_MAX{std::numeric_limits<uint64_t>::max()};
// SIZE_MAX is a macro in <cstdint>, so the plain name cannot be used for a constant here.
constexpr size_t SIZE_MAX_{std::numeric_limits<size_t>::max()};
constexpr int32_t I32_MAX{std::numeric_limits<int32_t>::max()};
// The values of the saturation rows: 2^32, 2^62 and 2^63 - 1.
const std::string P32{"4294967296"}, P62{"4611686018427387904"}, P63{"9223372036854775807"};

// One table entry, for whichever record a test fills. Rejected rows leave check empty with {}, and
// the loops test for that first, since calling an empty std::function throws.
template <typename Opts>
struct Row {
    std::vector<std::string> given;
    std::string error; //!< empty: accepted
    std::function<void(const Opts&)> check;
};

TEST(OptionReaders, BlockManager)
{
    const auto params = CChainParams::RegTest({});
    kernel::Notifications notifications;
    // Returns a check for one expected target. bytes is captured by value because the check runs
    // after prune has returned.
    const auto prune = [](uint64_t bytes) {
        return [bytes](const kernel::BlockManagerOpts& o) { EXPECT_EQ(o.prune_target_bytes, bytes); };
    };
    // A value of 1 gives U64_MAX, the mark of manual pruning. Larger values are MiB: 550 *
    // 1,048,576 = 576,716,800. 2^32 MiB is 2^52 bytes and still fits, while 2^62 MiB does not and
    // stops at U64_MAX - 1, one below the manual mark.
    const std::vector<Row<kernel::BlockManagerOpts>> rows{
        {{}, "", [](const auto& o) { EXPECT_TRUE(o.blocks_xor); EXPECT_EQ(o.prune_target_bytes, 0u); EXPECT_FALSE(o.fastprune); }},
        {{"-blocksxor=0", "-fastprune"}, "", [](const auto& o) { EXPECT_FALSE(o.blocks_xor); EXPECT_TRUE(o.fastprune); }},
        {{"-prune=0"}, "", prune(0)},
        {{"-prune=1"}, "", prune(U64_MAX)},
        {{"-prune=550"}, "", prune(576'716'800)},
        {{"-prune=549"}, "Prune configured below the minimum of 550 MiB.  Please use a higher number.", {}},
        {{"-prune=-1"}, "Prune cannot be configured with a negative value.", {}},
        // Huge sizes saturate to the largest automatic target, never to manual pruning.
        {{"-prune=" + P32}, "", prune(uint64_t{1} << 52)},
        {{"-prune=" + P62}, "", prune(U64_MAX - 1)},
        {{"-prune=" + P63}, "", prune(U64_MAX - 1)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(test_common::Joined(row.given));
        Parsed args{row.given};
        kernel::BlockManagerOpts opts{.chain_params = *params, .kernel_notifications = notifications};
        const auto result = node::ApplyArgsManOptions(args, opts);
        // The error string is empty on success, so this one comparison covers accepted and
        // rejected rows.
        EXPECT_EQ(ResultErrorString(result).original, row.error);
        if (row.check) row.check(opts);
    }
}

TEST(OptionReaders, ChainstateManager)
{
    const auto params = CChainParams::RegTest({});
    kernel::Notifications notifications;
    // The results of -par depend on the machine, so the rows below work them out from this count.
    const int cores = GetNumCores();
    const auto threads = [](int n) {
        return [n](const kernel::ChainstateManagerOpts& o) { EXPECT_EQ(o.script_threads, n); };
    };
    // The option is in MiB and is split evenly: 32 gives 16 MiB to each cache, and 2^32 gives 2^51
    // bytes to each. A negative size gives 0. From 2^62 on, both caches get the full size_t
    // maximum, not half of it.
    const auto caches = [](size_t bytes) {
        return [bytes](const kernel::ChainstateManagerOpts& o) {
            EXPECT_EQ(o.script_exec_cache_bytes, bytes);
            EXPECT_EQ(o.sig_cache_bytes, bytes);
        };
    };
    // The bare flag reads as 1. An explicit 0 is stored as 0, which differs from the unset
    // optional of the default row, and numbers out of range stop at the int32_t limits.
    const auto check_index = [](int32_t n) {
        return [n](const kernel::ChainstateManagerOpts& o) { EXPECT_EQ(o.check_block_index, std::optional<int32_t>{n}); };
    };
    // The value is read as hex, with or without 0x and in either letter case, so 0x1f and 1F both
    // give 31. A lone 0x has no digits and is refused.
    const auto work = [](uint64_t n) {
        return [n](const kernel::ChainstateManagerOpts& o) { EXPECT_EQ(o.minimum_chain_work, std::optional{arith_uint256{n}}); };
    };
    // For -par, zero or a negative number is added to the core count and one more is taken off: on
    // 8 cores, 0 gives 7 additional threads and -2 gives 5. A positive number gives one less than
    // itself. The result is held between 0 and 15, so 100 gives 15.
    const std::vector<Row<kernel::ChainstateManagerOpts>> rows{
        {{}, "", [](const auto& o) {
             EXPECT_FALSE(o.check_block_index);
             EXPECT_TRUE(o.use_checkpoints);
             EXPECT_FALSE(o.minimum_chain_work);
             EXPECT_FALSE(o.assumed_valid_block);
             EXPECT_EQ(o.tip_age_limit, std::chrono::seconds{86'400});
             EXPECT_FALSE(o.block_index_db_options.compact_on_open);
             EXPECT_EQ(o.coins_view_options.batch_size_limit, size_t{16'777'216});
         }},
        {{"-checkblockindex"}, "", check_index(1)},
        {{"-checkblockindex=0"}, "", check_index(0)},
        {{"-checkblockindex=7"}, "", check_index(7)},
        {{"-checkblockindex=" + P32}, "", check_index(I32_MAX)},
        {{"-checkblockindex=-" + P63}, "", check_index(std::numeric_limits<int32_t>::min())},
        {{"-checkpoints=0", "-maxtipage=100"}, "", [](const auto& o) {
             EXPECT_FALSE(o.use_checkpoints);
             EXPECT_EQ(o.tip_age_limit, std::chrono::seconds{100});
         }},
        {{"-minimumchainwork=0x"}, "Invalid non-hex (0x) minimum chain work value specified", {}},
        {{"-minimumchainwork=12g"}, "Invalid non-hex (12g) minimum chain work value specified", {}},
        {{"-minimumchainwork=0x1f"}, "", work(0x1f)},
        {{"-minimumchainwork=1F"}, "", work(0x1f)},
        {{"-assumevalid=0x0a0b"}, "", [](const auto& o) {
             // ASSERT_TRUE leaves the lambda if the optional is empty, so the next line does not
             // dereference it.
             ASSERT_TRUE(o.assumed_valid_block);
             // A short hash is filled up with zeros on the left to 64 digits.
             EXPECT_EQ(o.assumed_valid_block->GetHex(), std::string(60, '0') + "0a0b");
         }},
        {{"-forcecompactdb", "-dbbatchsize=1000", "-dbcrashratio=5"}, "", [](const auto& o) {
             // The one flag must reach both databases, the block index and the coins.
             EXPECT_TRUE(o.block_index_db_options.compact_on_open);
             EXPECT_TRUE(o.coins_db_options.compact_on_open);
             EXPECT_EQ(o.coins_view_options.batch_size_limit, 1000u);
             EXPECT_EQ(o.coins_view_options.crash_ratio, 5);
         }},
        {{"-dbcrashratio=" + P32}, "", [](const auto& o) { EXPECT_EQ(o.coins_view_options.crash_ratio, I32_MAX); }},
        {{"-par=0"}, "", threads(std::clamp(cores - 1, 0, 15))},
        {{"-par=-2"}, "", threads(std::clamp(cores - 3, 0, 15))},
        {{"-par=1"}, "", threads(0)},
        {{"-par=100"}, "", threads(15)},
        {{"-par=-" + P63}, "", threads(0)},
        {{"-maxsigcachesize=32"}, "", caches(16 << 20)},
        {{"-maxsigcachesize=-4"}, "", caches(0)},
        {{"-maxsigcachesize=" + P32}, "", caches(size_t{1} << 51)},
        {{"-maxsigcachesize=" + P62}, "", caches(SIZE_MAX_)},
        {{"-maxsigcachesize=" + P63}, "", caches(SIZE_MAX_)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(test_common::Joined(row.given));
        Parsed args{row.given};
        kernel::ChainstateManagerOpts opts{.chain_params = *params, .kernel_notifications = notifications};
        // Made before the reader runs, to catch the line it logs, and made anew for each row, so
        // the count of 1 below is for this run alone.
        LogCapture log;
        const auto result = node::ApplyArgsManOptions(args, opts);
        EXPECT_EQ(ResultErrorString(result).original, row.error);
        if (row.error.empty()) {
            // Written each time the reader runs.
            EXPECT_EQ(log.Matching(strprintf("Script verification uses %d additional threads\n", opts.script_threads)).size(), 1u);
        }
        if (row.check) row.check(opts);
    }
}

TEST(OptionReaders, ScriptThreadsFollowTheAllowedCpus)
{
    // A node limited to a few CPUs (taskset, a container's cpuset) on a larger machine starts
    // script threads for those only; -par above 0 still names the count itself.
    const auto params = CChainParams::RegTest({});
    kernel::Notifications notifications;
    // Read before this test sets a limit, so it is the number of CPUs the test was given.
    const size_t allowed{test_util::AllowedCpus().size()};
    struct Case {
        size_t cpus;
        std::string par;
        int32_t threads;
    };
    // At zero or below, the count is cpus + par - 1, held at 0: 3 CPUs with -1 give 1, and 1 CPU
    // with -1 gives 0 and not -1. Above zero it is par - 1 whatever the CPUs, so 4 on one CPU
    // gives 3.
    const std::vector<Case> cases{
        {1, "-par=0", 0},
        {1, "-par=-1", 0},
        {1, "-par=4", 3},
        {2, "-par=0", 1},
        {2, "-par=-1", 0},
        {2, "-par=3", 2},
        {3, "-par=0", 2},
        {3, "-par=-1", 1},
    };
    for (const Case& c : cases) {
        // A case that needs more CPUs than there are cannot be staged. It is skipped without a
        // failure, so with one CPU the first three cases run.
        if (c.cpus > allowed) continue;
        SCOPED_TRACE(c.par + " on " + std::to_string(c.cpus) + " CPUs");
        // Has to stand before the call to the reader, which must see the reduced set of CPUs, and
        // lives until the end of the loop body.
        test_util::AffinityLimit limit{c.cpus};
        ASSERT_TRUE(limit.ok());
        Parsed args{{c.par}};
        kernel::ChainstateManagerOpts opts{.chain_params = *params, .kernel_notifications = notifications};
        // Stops the test on a refusal, as script_threads would then say nothing about the case.
        ASSERT_TRUE(node::ApplyArgsManOptions(args, opts));
        EXPECT_EQ(opts.script_threads, c.threads);
    }
}

TEST(OptionReaders, MemPool)
{
    const auto main = CChainParams::Main();
    const auto regtest = CChainParams::RegTest({});
    using Opts = kernel::MemPoolOptions;
    // Units differ between options: -maxmempool counts 1,000,000 bytes, not MiB, -mempoolexpiry
    // counts hours, so 2 gives 7,200 seconds, and the two limit sizes count 1,000 vB, so 7 gives
    // 7,000.
    const std::vector<Row<Opts>> rows{
        {{}, "", [](const Opts& o) {
             EXPECT_EQ(o.check_ratio, 1); // the record's own, kept
             EXPECT_EQ(o.max_size_bytes, 300'000'000);
             EXPECT_EQ(o.min_relay_feerate.GetFeePerK(), 1000);
             // The size used when none is given. -datacarrier=0 empties the optional even if a
             // size is given, while a size of -1 is held at 0 and 2^32 at 4,294,967,295.
             EXPECT_EQ(o.max_datacarrier_bytes, std::optional<unsigned>{83});
             EXPECT_TRUE(o.require_standard);
             EXPECT_TRUE(o.full_rbf);
         }},
        {{"-checkmempool=4294967297"}, "", [](const Opts& o) { EXPECT_EQ(o.check_ratio, I32_MAX); }},
        {{"-checkmempool=0"}, "", [](const Opts& o) { EXPECT_EQ(o.check_ratio, 0); }},
        {{"-maxmempool=5", "-mempoolexpiry=2"}, "", [](const Opts& o) {
             EXPECT_EQ(o.max_size_bytes, 5'000'000);
             EXPECT_EQ(o.expiry, std::chrono::seconds{7200});
         }},
        {{"-maxmempool=" + P32, "-mempoolexpiry=" + P32}, "", [](const Opts& o) {
             // 2^32 * 1,000,000 is about 4.3 * 10^15 and fits in int64_t, so the exact product is
             // expected here and saturation would be wrong.
             EXPECT_EQ(o.max_size_bytes, int64_t{4294967296} * 1'000'000);
             EXPECT_EQ(o.expiry, std::chrono::seconds{int64_t{4294967296} * 3600});
         }},
        {{"-maxmempool=" + P62, "-mempoolexpiry=" + P62}, "", [](const Opts& o) {
             // 2^62 * 1,000,000 and 2^62 * 3,600 do not fit in int64_t. Both must stop at the
             // maximum, as a wrapped product could turn a huge limit into a tiny or negative one.
             EXPECT_EQ(o.max_size_bytes, I64_MAX);
             EXPECT_EQ(o.expiry, std::chrono::seconds{I64_MAX});
         }},
        {{"-maxmempool=" + P63, "-mempoolexpiry=" + P63, "-limitancestorsize=" + P63, "-limitdescendantsize=" + P63}, "",
         [](const Opts& o) {
             EXPECT_EQ(o.max_size_bytes, I64_MAX);
             EXPECT_EQ(o.expiry, std::chrono::seconds{I64_MAX});
             EXPECT_EQ(o.limits.ancestor_size_vbytes, I64_MAX);
             EXPECT_EQ(o.limits.descendant_size_vbytes, I64_MAX);
         }},
        {{"-limitancestorsize=" + P32, "-limitdescendantsize=" + P62}, "", [](const Opts& o) {
             EXPECT_EQ(o.limits.ancestor_size_vbytes, int64_t{4294967296} * 1000);
             EXPECT_EQ(o.limits.descendant_size_vbytes, I64_MAX);
         }},
        {{"-limitancestorcount=5", "-limitancestorsize=7", "-limitdescendantcount=6", "-limitdescendantsize=8"}, "",
         [](const Opts& o) {
             EXPECT_EQ(o.limits.ancestor_count, 5);
             EXPECT_EQ(o.limits.ancestor_size_vbytes, 7000);
             EXPECT_EQ(o.limits.descendant_count, 6);
             EXPECT_EQ(o.limits.descendant_size_vbytes, 8000);
         }},
        {{"-incrementalrelayfee=0.00002"}, "", [](const Opts& o) {
             // 0.00002 is 2,000 units of 1/100,000,000 per 1,000 vB. Without -minrelaytxfee, the
             // minimum relay rate is raised from 1,000 to the same value.
             EXPECT_EQ(o.incremental_relay_feerate.GetFeePerK(), 2000);
             EXPECT_EQ(o.min_relay_feerate.GetFeePerK(), 2000);
         }},
        {{"-incrementalrelayfee=0.00002", "-minrelaytxfee=0.00001"}, "", [](const Opts& o) {
             // An explicit -minrelaytxfee is kept even below the incremental rate, here 1,000
             // against 2,000.
             EXPECT_EQ(o.min_relay_feerate.GetFeePerK(), 1000);
         }},
        {{"-dustrelayfee=0.0001"}, "", [](const Opts& o) { EXPECT_EQ(o.dust_relay_feerate.GetFeePerK(), 10000); }},
        {{"-incrementalrelayfee=x"}, "Invalid amount for -incrementalrelayfee=<amount>: 'x'", {}},
        {{"-minrelaytxfee=1.2.3"}, "Invalid amount for -minrelaytxfee=<amount>: '1.2.3'", {}},
        {{"-dustrelayfee="}, "Invalid amount for -dustrelayfee=<amount>: ''", {}},
        {{"-datacarrier=0", "-datacarriersize=10"}, "", [](const Opts& o) { EXPECT_FALSE(o.max_datacarrier_bytes); }},
        {{"-datacarriersize=10"}, "", [](const Opts& o) { EXPECT_EQ(o.max_datacarrier_bytes, std::optional<unsigned>{10}); }},
        {{"-datacarriersize=" + P32}, "", [](const Opts& o) { EXPECT_EQ(o.max_datacarrier_bytes, std::optional<unsigned>{4294967295u}); }},
        {{"-datacarriersize=-1"}, "", [](const Opts& o) { EXPECT_EQ(o.max_datacarrier_bytes, std::optional<unsigned>{0}); }},
        {{"-permitbaremultisig=0", "-persistmempoolv1"}, "", [](const Opts& o) {
             EXPECT_FALSE(o.permit_bare_multisig);
             EXPECT_TRUE(o.persist_v1_dat);
         }},
        {{"-acceptnonstdtxn"}, "", [](const Opts& o) { EXPECT_FALSE(o.require_standard); }},
        {{"-mempoolfullrbf=0"}, "", [](const Opts& o) { EXPECT_FALSE(o.full_rbf); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(test_common::Joined(row.given));
        Parsed args{row.given};
        Opts opts;
        // Set before the reader runs, so the row without options shows that an absent
        // -checkmempool leaves the field alone. 4294967297 cut to 32 bits would also be 1, which
        // is why its row expects I32_MAX.
        opts.check_ratio = 1;
        const auto result = ApplyArgsManOptions(args, *regtest, opts);
        EXPECT_EQ(ResultErrorString(result).original, row.error);
        if (row.check) row.check(opts);
    }

    // Non-standard transactions are refused on main-kiv only.
    Parsed nonstd{{"-acceptnonstdtxn"}};
    Opts opts;
    // The table above accepts the same flag on regtest, so the chain parameters alone decide the
    // refusal.
    EXPECT_EQ(ResultErrorString(ApplyArgsManOptions(nonstd, *main, opts)).original,
              "acceptnonstdtxn is not currently supported for main-kiv chain");

    // The two log lines.
    LogCapture log;
    // Sets off both messages in one run. opts is reused from the refused call, and from here on
    // just the outcome and the log are looked at.
    Parsed raised{{"-incrementalrelayfee=0.00002", "-mempoolfullrbf=0"}};
    ASSERT_TRUE(ApplyArgsManOptions(raised, *regtest, opts));
    // The rate is printed with eight decimals, so 2,000 units appear as 0.00002000.
    EXPECT_EQ(log.Matching("Increasing minrelaytxfee to 0.00002000 VKIV/kvB to match incrementalrelayfee\n").size(), 1u);
    EXPECT_EQ(log.Matching("Warning: mempoolfullrbf=0 set but deprecated and will be removed in a future release\n").size(), 1u);
}
} // namespace
