/*
 * Checks how the assembler builds block templates: the coinbase, the header's version and time,
 * the choice and order of pool transactions, and the commitments after a template is edited.
 * Header and selection cases run on MinerIndexChain, where pool entries are made up and the
 * validity test is off, so fees and sigops can be set at will. Template cases run on
 * MinerCoinChain, where signed spends of real coins meet the full validity test. Selection is
 * checked both by hand-written boundary rows and against a slow greedy model over random pools.
 * The last-block statistics, gArgs and the mock clock are process-wide, so statistics are read
 * right after the template they describe and MinerGlobalsGuard undoes the rest.
 */
#include <test/node/miner_fixture.h>

#include <common/args.h>
#include <consensus/amount.h>
#include <consensus/merkle.h>
#include <node/miner.h>
#include <pow.h>
#include <random.h>
#include <util/strencodings.h>
#include <util/time.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

using node::BlockAssembler;

namespace {

/** The txids of a template's transactions after the coinbase. */
std::vector<uint256> MinerTemplateTxids(const node::CBlockTemplate& t)
{
    // Slot 0 is the coinbase, so a template without pool transactions gives an empty vector.
    std::vector<uint256> out;
    for (size_t i = 1; i < t.block.vtx.size(); ++i) out.push_back(t.block.vtx[i]->GetHash().ToUint256());
    return out;
}

/** A pool transaction with a lock time and the sequence that makes it count. */
CTransactionRef MinerLockedTx(const std::vector<COutPoint>& ins, uint32_t lock_time)
{
    CMutableTransaction tx;
    // A transaction whose inputs all have the final sequence ignores its lock time. One below
    // final makes it count and still leaves relative lock times off, so only nLockTime decides.
    for (const auto& in : ins) tx.vin.emplace_back(in, CScript(), CTxIn::SEQUENCE_FINAL - 1);
    tx.vout.emplace_back(1000, CScript() << OP_TRUE);
    tx.vout.emplace_back(1000, CScript() << OP_TRUE);
    tx.nLockTime = lock_time;
    return MakeTransactionRef(std::move(tx));
}

/** Restores the process-wide arguments and the clock a test changed. */
struct MinerGlobalsGuard {
    // Runs on an early return from a failed ASSERT too, so later tests in the process don't
    // inherit the changes. ForceSetArg is given the name with a dash, while the settings map is
    // keyed without it. A mock time of 0 means the real clock again.
    ~MinerGlobalsGuard()
    {
        gArgs.LockSettings([](common::Settings& s) { s.forced_values.erase("blockversion"); });
        SetMockTime(0);
    }
};

} // namespace

// The height goes in as a minimal script number, followed by OP_0 (the closing 00). Heights 1 to
// 16 have opcodes of their own, 0x51 to 0x60; from 17 on there is a length byte and little-endian
// data. At 128 the top bit of 0x80 would read as a sign, so a zero byte is added: 02 80 00. The
// same happens at 32768, which takes three bytes.
TEST(MinerAssembler, CoinbaseScriptPushesTheHeight)
{
    const struct {
        int height;
        std::string script_hex;
    } rows[] = {{1, "5100"}, {16, "6000"}, {17, "011100"}, {128, "02800000"}, {256, "02000100"}, {32768, "0300800000"}};
    for (const auto& row : rows) {
        // The template is for the block after the tip, so the tip sits one below the height under
        // test.
        MinerIndexChain chain{CChainParams::RegTest({}), row.height - 1};
        const auto t = chain.Assemble();
        const CTransaction& cb = *t->block.vtx.at(0);
        EXPECT_EQ(HexStr(cb.vin.at(0).scriptSig), row.script_hex) << row.height;
        EXPECT_TRUE(cb.vin[0].prevout.IsNull());
        EXPECT_EQ(cb.vin[0].nSequence, uint32_t{CTxIn::SEQUENCE_FINAL});
        EXPECT_EQ(cb.vout.at(0).nValue, GetBlockSubsidy(row.height, chain.Params().GetConsensus())) << row.height;
        EXPECT_EQ(t->block.hashPrevBlock, chain.Tip().GetBlockHash());
    }
}

// The pool holds a transaction paying 50,000 throughout. It must be left out when the option is
// off or when no pool is passed, and taken only when both are there, which is the combination the
// loop skips and the end of the test checks.
TEST(MinerAssembler, WithoutThePoolOnlyTheSubsidyIsPaid)
{
    MinerIndexChain chain{CChainParams::RegTest({}), 10};
    PoolAdd(chain.Pool(), PoolEntry(PoolTx({PoolConfirmed(1)}), 50'000));
    const CAmount subsidy = GetBlockSubsidy(11, chain.Params().GetConsensus());
    for (const bool include : {false, true}) {
        for (const bool with_pool : {false, true}) {
            if (include && with_pool) continue;
            BlockAssembler::Options opts;
            opts.include_mempool = include;
            const auto t = chain.Assemble(opts, with_pool);
            ASSERT_EQ(t->block.vtx.size(), 1u);
            EXPECT_EQ(t->block.vtx[0]->vout.at(0).nValue, subsidy);
            // Slot 0 of tx_fees holds the negated sum of the fees, here zero. With the 50,000
            // transaction it becomes -50,000.
            EXPECT_EQ(t->tx_fees, std::vector<CAmount>{0});
            EXPECT_EQ(BlockAssembler::m_last_block_num_txs.value_or(-1), 0);
            // An empty template still counts 4,000 weight units, the room set aside for the
            // coinbase. The value_or(-1) turns a missing statistic into a plain mismatch.
            EXPECT_EQ(BlockAssembler::m_last_block_weight.value_or(-1), 4000);
            // The commitment the generator added is the last output, and the template says which.
            EXPECT_EQ(t->coinbase_commitment.size(), 38u);
            // The commitment script has 38 bytes: OP_RETURN, a push of 36, a 4-byte header and a
            // 32-byte hash.
            EXPECT_EQ(t->block.vtx[0]->vout.back().scriptPubKey, CScript(t->coinbase_commitment.begin(), t->coinbase_commitment.end()));
            EXPECT_EQ(t->block.nNonce, 0u);
            // The assembler leaves the merkle root unset, which is why MinerCoinChain::Validity
            // fills it in before testing a block.
            EXPECT_EQ(t->block.hashMerkleRoot, uint256{});
        }
    }
    // With it, the fee goes to the coinbase.
    const auto t = chain.Assemble();
    ASSERT_EQ(t->block.vtx.size(), 2u);
    EXPECT_EQ(t->block.vtx[0]->vout.at(0).nValue, subsidy + 50'000);
    EXPECT_EQ(t->tx_fees, (std::vector<CAmount>{-50'000, 50'000}));
    EXPECT_EQ(BlockAssembler::m_last_block_num_txs.value_or(-1), 1);
}

// The weight limit ends up between 4,000, the coinbase reserve, and 3,996,000, which is the
// 4,000,000 consensus limit less that reserve: 3999 becomes 4,000 while 4001 stays. The fee option
// is in coins per 1,000 virtual bytes, so 0.00005 gives 5,000. Text that does not parse keeps the
// default of 1,000.
TEST(MinerAssembler, NodeOptionsOverlayAndClamp)
{
    MinerIndexChain chain{CChainParams::RegTest({}), 1};
    const struct {
        std::vector<std::pair<std::string, std::string>> args;
        size_t max_weight;
        CAmount min_fee_per_k;
        bool log_fee_rates;
    } rows[] = {
        {{}, 3'996'000, 1'000, false},
        {{{"-blockmaxweight", "0"}}, 4'000, 1'000, false},
        {{{"-blockmaxweight", "3999"}}, 4'000, 1'000, false},
        {{{"-blockmaxweight", "4001"}}, 4'001, 1'000, false},
        {{{"-blockmaxweight", "5000000"}}, 3'996'000, 1'000, false},
        {{{"-blockmintxfee", "0.00005"}}, 3'996'000, 5'000, false},
        {{{"-blockmintxfee", "not money"}}, 3'996'000, 1'000, false},
        {{{"-printpriority", "1"}}, 3'996'000, 1'000, true},
    };
    for (const auto& row : rows) {
        ArgsManager args;
        for (const auto& [name, value] : row.args) args.ForceSetArg(name, value);
        BlockAssembler::Options opts;
        node::ApplyArgsManOptions(args, opts);
        const BlockAssembler assembler{chain.Cs(), &chain.Pool(), opts};
        // Options are read back from the assembler, so the rows cover the overlay of the arguments
        // and the assembler's own treatment of them together.
        EXPECT_EQ(assembler.GetOptions().block_max_weight, row.max_weight);
        EXPECT_EQ(assembler.GetOptions().block_min_fee_rate.GetFeePerK(), row.min_fee_per_k);
        EXPECT_EQ(assembler.GetOptions().log_fee_rates, row.log_fee_rates);
    }
}

TEST(MinerAssembler, BlockVersionOptionOnlyOnRegtest)
{
    MinerGlobalsGuard guard;
    // 4294967298 is 2^32 + 2, so only the low part, 2, is left.
    gArgs.ForceSetArg("-blockversion", "4294967298"); // truncated to 32 bits: 2
    MinerIndexChain regtest{CChainParams::RegTest({}), 5};
    EXPECT_EQ(regtest.Assemble()->block.nVersion, 2);
    MinerIndexChain main{CChainParams::Main(), 5};
    VersionBitsCache cache;
    const int32_t computed = cache.ComputeBlockVersion(&main.Tip(), main.Params().GetConsensus());
    EXPECT_EQ(main.Assemble()->block.nVersion, computed);
    // Without this the main chain check would prove nothing: had the computed version been 2 as
    // well, a template that obeyed the option would pass.
    EXPECT_NE(computed, 2);
}

// The header time is the later of the clock and the median time past plus one, since a block's
// time must be strictly above the median of the last eleven. With a tip at 20 and 600 s spacing,
// these are heights 10 to 20, so the median is the time of height 15, 9,000 s after genesis.
TEST(MinerAssembler, HeaderTimeNeverBelowMedianTimePast)
{
    MinerGlobalsGuard guard;
    MinerIndexChain chain{CChainParams::Main(), 20};
    const int64_t mtp = chain.Tip().GetMedianTimePast();
    const struct {
        int64_t clock;
        int64_t expected;
    } rows[] = {{mtp - 5000, mtp + 1}, {mtp, mtp + 1}, {mtp + 1, mtp + 1}, {mtp + 7, mtp + 7}};
    for (const auto& row : rows) {
        SetMockTime(row.clock);
        EXPECT_EQ(int64_t(chain.Assemble()->block.nTime), row.expected) << row.clock;
    }
}

// UpdateTime returns the new time less the old header time, and writes the header only when that
// moves it forward. Block 144 starts a period on regtest, so with a parent at now + 5,000 the
// earliest time is now + 4,400; from a header at now - 10 the result is 4,410. A header at now +
// 9,000 is kept, and the result is -4,600.
TEST(MinerAssembler, UpdateTimeBoundsAndTarget)
{
    MinerGlobalsGuard guard;
    const int64_t now = 1'800'000'000;
    SetMockTime(now);
    // Regtest: time-warp rule with periods of 144 blocks, minimum-difficulty blocks.
    const struct {
        const char* name;
        bool regtest;
        int tip_height;
        int64_t tip_time; //!< relative to now
        int64_t header_time;
        int64_t expected_time;
        int64_t expected_result;
    } rows[] = {
        {"period start, parent in the future: parent - 600", true, 143, 5000, now - 10, now + 4400, now + 4400 - (now - 10)},
        {"inside a period the parent's time does not count", true, 142, 5000, now - 10, now, 10},
        {"period start, parent less than 600 s ahead: the clock", true, 143, 300, now - 10, now, 10},
        {"header already ahead: kept, negative result", true, 143, 5000, now + 9000, now + 9000, now + 4400 - (now + 9000)},
        {"main chain: no time-warp rule", false, 2015, 5000, now - 10, now, 10},
    };
    for (const auto& row : rows) {
        MinerIndexChain chain{row.regtest ? CChainParams::RegTest({}) : CChainParams::Main(), row.tip_height};
        // Only the tip is moved. The median of the last eleven times still comes from the entries
        // near genesis, so it does not set the bound in these rows.
        chain.Tip().nTime = uint32_t(now + row.tip_time);
        CBlockHeader header;
        header.nTime = uint32_t(row.header_time);
        // A marker value: where the target is not recomputed, as on the main chain, it must come
        // back untouched.
        header.nBits = 0x1234;
        const int64_t result = node::UpdateTime(&header, chain.Params().GetConsensus(), &chain.Tip());
        EXPECT_EQ(int64_t(header.nTime), row.expected_time) << row.name;
        EXPECT_EQ(result, row.expected_result) << row.name;
        // Minimum-difficulty chains recompute the target even when the time stayed.
        const uint32_t bits = row.regtest ? GetNextWorkRequired(&chain.Tip(), &header, chain.Params().GetConsensus()) : 0x1234u;
        EXPECT_EQ(header.nBits, bits) << row.name;
    }
}

namespace {

/** A selection case: the pool is filled by `fill`, which returns the expected block order. */
struct MinerSelectionRow {
    const char* name;
    // Takes the options by reference too, so a row can set a limit that depends on the size of its
    // own transactions. It must run before the assembler is built.
    std::function<std::vector<uint256>(CTxMemPool&, BlockAssembler::Options&)> fill;
};

uint256 MinerAddPool(CTxMemPool& pool, const CTransactionRef& tx, CAmount fee, int64_t sigops = 0)
{
    // The entry goes straight into the pool without acceptance checks, which lets rows use zero
    // fees, invented sigop costs and coins that don't exist. Callers add parents before their
    // children.
    PoolAdd(pool, PoolEntry(tx, fee, 0, 1, 1, sigops));
    return tx->GetHash().ToUint256();
}

int64_t MinerVsize(const CTransactionRef& tx, int64_t sigops = 0)
{
    // Read from a throwaway pool entry rather than from the transaction, because the entry's size
    // also depends on the sigop cost.
    return PoolEntry(tx, 0, 0, 1, 1, sigops).GetTxSize();
}

/** n packages of one transaction each, each over the sigop limit alone, all ranked above
 *  what the caller adds later. */
void MinerAddFailures(CTxMemPool& pool, int n, uint32_t first_id)
{
    // The block limit is 80,000 and the coinbase reserve already takes 400, so a cost of 80,000
    // can never fit. The ids run on from first_id; callers must keep this range clear of the ids
    // of their other transactions, or two entries would spend the same coin.
    for (int i = 0; i < n; ++i) MinerAddPool(pool, PoolTx({PoolConfirmed(first_id + uint32_t(i))}), 10'000'000, 80'000);
}

} // namespace

// Each row fills a fresh pool and names the exact order expected after the coinbase. The weight
// and sigop limits are strict: a sum that reaches the limit is refused. The fee floor is
// inclusive.
TEST(MinerSelection, LimitsAndOrderAtTheirBoundaries)
{
    const CTransactionRef a = PoolTx({PoolConfirmed(1)});
    const int64_t size_a = MinerVsize(a);
    const std::vector<MinerSelectionRow> rows{
        {"empty pool", [](CTxMemPool&, BlockAssembler::Options&) { return std::vector<uint256>{}; }},
        {"weight sum equal to the limit refused",
         [&](CTxMemPool& pool, BlockAssembler::Options& o) {
             MinerAddPool(pool, a, 10'000);
             // The coinbase reserve of 4,000 plus four times the virtual size lands exactly on the
             // limit. The next row adds one unit and the same transaction gets in.
             o.block_max_weight = 4000 + 4 * size_a;
             return std::vector<uint256>{};
         }},
        {"weight sum one below the limit taken",
         [&](CTxMemPool& pool, BlockAssembler::Options& o) {
             o.block_max_weight = 4000 + 4 * size_a + 1;
             return std::vector{MinerAddPool(pool, a, 10'000)};
         }},
        {"sigops reaching the limit refused",
         [&](CTxMemPool& pool, BlockAssembler::Options&) {
             // 79,600 plus the 400 reserved for the coinbase makes 80,000, which is refused;
             // 79,599 in the next row makes 79,999. The large fee is needed because the sigop cost
             // also inflates the entry's size, and a small one could fall below the floor and hide
             // what is being tested.
             MinerAddPool(pool, a, 10'000'000, 80'000 - 400);
             return std::vector<uint256>{};
         }},
        {"sigops one below the limit taken",
         [&](CTxMemPool&
                 pool,
             BlockAssembler::Options&) { return std::vector{MinerAddPool(pool, a, 10'000'000, 80'000 - 401)}; }},
        {"fee exactly the floor taken",
         [&](CTxMemPool& pool, BlockAssembler::Options& o) {
             o.block_min_fee_rate = CFeeRate{7'777};
             // The fee comes from the same GetFee rounding that the floor check uses, so it sits
             // on the boundary whatever the size of the transaction.
             return std::vector{MinerAddPool(pool, a, CFeeRate{7'777}.GetFee(uint32_t(size_a)))};
         }},
        {"one kelmari below the floor ends selection",
         [&](CTxMemPool& pool, BlockAssembler::Options& o) {
             o.block_min_fee_rate = CFeeRate{7'777};
             MinerAddPool(pool, a, CFeeRate{7'777}.GetFee(uint32_t(size_a)) - 1);
             return std::vector<uint256>{};
         }},
        {"equal scores by txid",
         [](CTxMemPool& pool, BlockAssembler::Options&) {
             std::vector<uint256> ids;
             for (uint32_t i = 10; i < 16; ++i) ids.push_back(MinerAddPool(pool, PoolTx({PoolConfirmed(i)}), 5'000));
             // Insertion order is not txid order in general, so sorting shows that the tie is
             // broken by txid and not by arrival.
             std::sort(ids.begin(), ids.end());
             return ids;
         }},
        {"a child pays for its parent, parent first",
         [](CTxMemPool& pool, BlockAssembler::Options&) {
             const CTransactionRef p = PoolTx({PoolConfirmed(20)}, 2);
             const CTransactionRef c = PoolTx({PoolOut(p)});
             const CTransactionRef other = PoolTx({PoolConfirmed(21)});
             // With no fee the parent is below the floor by itself and can only enter as part of
             // its child's package.
             const uint256 pid = MinerAddPool(pool, p, 0);
             // The package earns 30,000 over about two transactions' size, roughly 15,000 for
             // each, which beats the 10,000 of the other one.
             const uint256 cid = MinerAddPool(pool, c, 30'000);
             // Ranked below the package, above the parent alone.
             const uint256 oid = MinerAddPool(pool, other, 10'000);
             return std::vector{pid, cid, oid};
         }},
        {"a rich parent goes without its poor child",
         [](CTxMemPool& pool, BlockAssembler::Options&) {
             const CTransactionRef p = PoolTx({PoolConfirmed(22)}, 2);
             const uint256 pid = MinerAddPool(pool, p, 30'000);
             // The child's score is the lower of its own and its package's rate, so the parent's
             // 30,000 does not lift it. Once the parent is in, the child alone is below the floor.
             MinerAddPool(pool, PoolTx({PoolOut(p)}), 0);
             return std::vector{pid};
         }},
        {"a TRUC parent and child as one package",
         [](CTxMemPool& pool, BlockAssembler::Options&) {
             const CTransactionRef p = PoolTx({PoolConfirmed(23)}, 1, 3);
             const CTransactionRef c = PoolTx({PoolOut(p)}, 1, 3);
             const uint256 pid = MinerAddPool(pool, p, 0);
             // The parent pays nothing, so the 5,000 must cover the size of both.
             return std::vector{pid, MinerAddPool(pool, c, 5'000)};
         }},
        {"a taken parent lifts its child past a transaction the pool ranked higher",
         [](CTxMemPool& pool, BlockAssembler::Options&) {
             // The first child pays for the parent; the second, scored with the parent at
             // first, competes alone once the parent is in.
             const CTransactionRef p = PoolTx({PoolConfirmed(24)}, 3);
             const CTransactionRef c1 = PoolTx({PoolOut(p, 0)});
             const CTransactionRef c2 = PoolTx({PoolOut(p, 1)});
             const CTransactionRef mid = PoolTx({PoolConfirmed(25)});
             const uint256 pid = MinerAddPool(pool, p, 0);
             const uint256 c1id = MinerAddPool(pool, c1, 60'000);
             // Scored with its unpaid parent, c2 earns 9,000 over two transactions, under 4,500
             // for each, and ranks below mid at 7,000. After c1 has brought the parent in, c2
             // stands alone at 9,000 and goes first. An assembler that kept the pool's first
             // scores would put mid ahead.
             const uint256 c2id = MinerAddPool(pool, c2, 9'000);
             const uint256 mid_id = MinerAddPool(pool, mid, 7'000);
             return std::vector{pid, c1id, c2id, mid_id};
         }},
        {"a lock time ahead keeps the transaction and its descendants out",
         [](CTxMemPool& pool, BlockAssembler::Options&) {
             const CTransactionRef locked = MinerLockedTx({PoolConfirmed(26)}, 1'000);
             // The fee would put it first, so only the lock time can keep it out. Its child is
             // final itself, but its package contains the locked parent.
             MinerAddPool(pool, locked, 90'000);
             MinerAddPool(pool, PoolTx({PoolOut(locked)}), 90'000);
             // Lock times at the height being built do not count as final; one below does.
             MinerAddPool(pool, MinerLockedTx({PoolConfirmed(27)}, 2), 80'000);
             // The tip is at height 1, so the block being built is at 2. A lock time counts as
             // final only when it is below that height: 1 passes, 2 does not.
             return std::vector{MinerAddPool(pool, MinerLockedTx({PoolConfirmed(28)}, 1), 1'000)};
         }},
        {"1,001 failures with room left: selection goes on",
         [](CTxMemPool& pool, BlockAssembler::Options&) {
             // Selection gives up only when more than 1,000 packages in a row have failed and the
             // block is also within 4,000 of its limit. Here the block is still empty, so the
             // count alone must not stop it.
             MinerAddFailures(pool, 1'001, 1'000);
             return std::vector{MinerAddPool(pool, PoolTx({PoolConfirmed(30)}), 200)};
         }},
    };
    for (const auto& row : rows) {
        // A new chain for each row, because the pool keeps its entries after a template is built.
        MinerIndexChain chain{CChainParams::RegTest({}), 1};
        BlockAssembler::Options opts;
        const std::vector<uint256> expected = row.fill(chain.Pool(), opts);
        const auto t = chain.Assemble(opts);
        EXPECT_EQ(MinerTemplateTxids(*t), expected) << row.name;
    }
}

TEST(MinerSelection, FailureLimitEndsANearlyFullBlock)
{
    // The first transaction leaves less room than the coinbase reserve, but enough for the
    // last one; in between, packages that can never fit.
    for (const int failures : {1'000, 1'001}) {
        MinerIndexChain chain{CChainParams::RegTest({}), 1};
        const CTransactionRef first = PoolTx({PoolConfirmed(1)});
        const CTransactionRef last = PoolTx({PoolConfirmed(2)});
        // Ranked ahead of the failures although it pays a tenth of their fee: their sigop cost
        // inflates their size and so lowers their rate.
        const uint256 first_id = MinerAddPool(chain.Pool(), first, 1'000'000);
        MinerAddFailures(chain.Pool(), failures, 100);
        const uint256 last_id = MinerAddPool(chain.Pool(), last, 200);
        BlockAssembler::Options opts;
        // After the first transaction, 4 * size(last) + 1 units are left: less than the 4,000
        // reserve, so the block counts as nearly full, yet one more than the last transaction
        // needs to stay strictly below the limit.
        opts.block_max_weight = 4000 + 4 * MinerVsize(first) + 4 * MinerVsize(last) + 1;
        const auto t = chain.Assemble(opts);
        // The failure count has to exceed 1,000. Exactly 1,000 still lets the last transaction be
        // tried, and it fits.
        const std::vector<uint256> expected = failures > 1'000 ? std::vector{first_id} : std::vector{first_id, last_id};
        EXPECT_EQ(MinerTemplateTxids(*t), expected) << failures;
    }
}

// Order and the floor use the modified fee, while the amounts paid use the real one. With the
// deltas, a counts as 11,000 and goes ahead of b at 2,000, but the coinbase collects only 1,000 +
// 2,000.
TEST(MinerSelection, PrioritisationSteersOrderButNotFees)
{
    MinerIndexChain chain{CChainParams::RegTest({}), 1};
    const uint256 a = MinerAddPool(chain.Pool(), PoolTx({PoolConfirmed(1)}), 1'000);
    const uint256 b = MinerAddPool(chain.Pool(), PoolTx({PoolConfirmed(2)}), 2'000);
    const uint256 c = MinerAddPool(chain.Pool(), PoolTx({PoolConfirmed(3)}), 900'000);
    chain.Pool().PrioritiseTransaction(a, 10'000);
    chain.Pool().PrioritiseTransaction(c, -899'990); // modified fee 10: below the floor
    const auto t = chain.Assemble();
    EXPECT_EQ(MinerTemplateTxids(*t), (std::vector{a, b}));
    EXPECT_EQ(t->tx_fees, (std::vector<CAmount>{-3'000, 1'000, 2'000}));
    EXPECT_EQ(t->block.vtx[0]->vout[0].nValue, GetBlockSubsidy(2, chain.Params().GetConsensus()) + 3'000);
}

namespace {

/** What the brute-force model knows of a pool transaction. */
struct MinerModelTx {
    uint256 txid;
    // Includes the deltas of PrioritiseTransaction, so it may be negative.
    CAmount modified_fee;
    int64_t vsize;
    // Counts the transaction itself and its ancestors in the whole pool as they were before
    // assembly; it does not shrink as ancestors are taken. A child's count is larger than that of
    // any of its ancestors, which makes it a sort key that puts parents first.
    int64_t pool_ancestor_count;
    // Direct parents that are in the pool; confirmed coins are left out. Being a set, it holds a
    // parent once even when two of its outputs are spent.
    std::set<uint256> parents;
};

/**
 * The greedy template over a pool where everything fits: after each package, every
 * remaining transaction's package (it and its remaining ancestors) is summed afresh, and
 * the best by the lower of its own and its package's rate is taken, txid breaking ties.
 */
std::vector<uint256> MinerGreedyModel(const std::map<uint256, MinerModelTx>& txs, const CFeeRate& floor)
{
    // Transactions not yet in the template. Packages are taken whole, so when a transaction has
    // left this set its ancestors have left it too.
    std::set<uint256> remaining;
    for (const auto& [id, _] : txs) remaining.insert(id);
    std::vector<uint256> order;
    while (!remaining.empty()) {
        struct Pick {
            uint256 txid;
            std::set<uint256> package;
            // Held as doubles for the cross products below. The fees and sizes of these small
            // pools give products far under 2^53, so equal rates still compare as equal.
            double fee, size, pkg_fee, pkg_size;
        };
        std::optional<Pick> best;
        for (const uint256& id : remaining) {
            std::set<uint256> package{id};
            std::vector<uint256> todo{id};
            while (!todo.empty()) {
                const uint256 x = todo.back();
                todo.pop_back();
                for (const uint256& p : txs.at(x).parents) {
                    // The walk stops at a parent already taken, since nothing behind it can
                    // remain. The insert result keeps an ancestor reached by two paths from being
                    // queued, and later summed, twice.
                    if (remaining.contains(p) && package.insert(p).second) todo.push_back(p);
                }
            }
            Pick pick{id, package, double(txs.at(id).modified_fee), double(txs.at(id).vsize), 0, 0};
            for (const uint256& m : package) {
                pick.pkg_fee += double(txs.at(m).modified_fee);
                pick.pkg_size += double(txs.at(m).vsize);
            }
            const auto score = [](const Pick& p) {
                // Picks the lower of the two rates by cross multiplication, as sizes are positive.
                // For a fee of 9,000 over 100 and a package of 9,000 over 250, 9,000 * 250 exceeds
                // 9,000 * 100, so the package's pair is returned.
                return p.fee * p.pkg_size > p.pkg_fee * p.size ? std::pair{p.pkg_fee, p.pkg_size} : std::pair{p.fee, p.size};
            };
            if (!best) {
                best = pick;
                continue;
            }
            const auto [f1, s1] = score(pick);
            const auto [f2, s2] = score(*best);
            if (f1 * s2 > f2 * s1 || (f1 * s2 == f2 * s1 && pick.txid < best->txid)) best = pick;
        }
        CAmount pkg_fee{0};
        int64_t pkg_size{0};
        for (const uint256& m : best->package) {
            pkg_fee += txs.at(m).modified_fee;
            pkg_size += txs.at(m).vsize;
        }
        // The floor is compared with the package's total and not with the score. A package below
        // it ends the whole template instead of being skipped.
        if (pkg_fee < floor.GetFee(uint32_t(pkg_size))) break;
        std::vector<uint256> members{best->package.begin(), best->package.end()};
        // Ancestors come before descendants because their counts are smaller; the txid settles
        // equal counts, so the order is fully determined.
        std::sort(members.begin(), members.end(), [&](const uint256& x, const uint256& y) {
            const int64_t cx = txs.at(x).pool_ancestor_count, cy = txs.at(y).pool_ancestor_count;
            return cx != cy ? cx < cy : x < y;
        });
        for (const uint256& m : members) {
            order.push_back(m);
            remaining.erase(m);
        }
    }
    return order;
}

} // namespace

TEST(MinerSelection, RandomPoolsFollowTheGreedyModel)
{
    // The fixed seed makes a failing round come out the same on every run.
    FastRandomContext rng{/*fDeterministic=*/true};
    for (int round = 0; round < 40; ++round) {
        MinerIndexChain chain{CChainParams::RegTest({}), 1};
        CTxMemPool& pool = chain.Pool();
        std::vector<COutPoint> unspent;
        // From 2 to 29 transactions, few enough that no block limit matters, which is what the
        // model assumes.
        const int count = 2 + int(rng.RandomRange(28));
        uint32_t next_confirmed = 1;
        for (int i = 0; i < count; ++i) {
            std::vector<COutPoint> ins;
            const int n_in = 1 + int(rng.RandomRange(3));
            for (int k = 0; k < n_in; ++k) {
                // While pool outputs are left, three inputs in four spend one, which builds deep
                // chains and transactions with several pool parents.
                if (!unspent.empty() && rng.RandomRange(4) != 0) {
                    const size_t pick = rng.RandomRange(unspent.size());
                    ins.push_back(unspent[pick]);
                    // Removed once used, so no two pool transactions spend the same output.
                    unspent.erase(unspent.begin() + long(pick));
                } else {
                    ins.push_back(PoolConfirmed(next_confirmed++));
                }
            }
            const CTransactionRef tx = PoolTx(ins, 3, 2, size_t(rng.RandomRange(300)));
            // Fees around the floor, so that selection also ends early at times.
            MinerAddPool(pool, tx, CAmount(rng.RandomRange(3'000)));
            // One transaction in five gets a delta from -2,000 to 1,999, which can push its
            // modified fee below zero.
            if (rng.RandomRange(5) == 0) pool.PrioritiseTransaction(tx->GetHash().ToUint256(), CAmount(rng.RandomRange(4'000)) - 2'000);
            for (uint32_t n = 0; n < 3; ++n) unspent.push_back(PoolOut(tx, n));
        }
        std::map<uint256, MinerModelTx> model;
        {
            // The model is copied out of the pool before the template is built, under the pool's
            // lock, so it uses the pool's own fees and sizes but none of the assembler's results.
            std::lock_guard lock{pool.cs};
            for (const auto& e : pool.mapTx) {
                MinerModelTx m{e.GetTx().GetHash().ToUint256(), e.GetModifiedFee(), e.GetTxSize(), e.GetCountWithAncestors(), {}};
                for (const auto& in : e.GetTx().vin) {
                    if (pool.GetIter(in.prevout.hash.ToUint256())) m.parents.insert(in.prevout.hash.ToUint256());
                }
                model.emplace(m.txid, m);
            }
        }
        const BlockAssembler::Options opts;
        const auto t = chain.Assemble(opts);
        EXPECT_EQ(MinerTemplateTxids(*t), MinerGreedyModel(model, opts.block_min_fee_rate)) << "round " << round;
    }
}

TEST(MinerTemplate, OverfullPoolsGiveValidTemplatesWithinLimits)
{
    // At a tip of 140 the coinbase of block 30 has 111 confirmations, so the thirty coins taken
    // below are past the maturity of 100.
    MinerCoinChain chain{140};
    FastRandomContext rng{/*fDeterministic=*/true};
    // Chains and joins over thirty mature coins, each transaction with three outputs.
    std::vector<COutPoint> unspent;
    for (int i = 0; i < 30; ++i) unspent.push_back(chain.MatureCoin());
    std::set<uint256> pool_txids;
    for (int i = 0; i < 200; ++i) {
        std::vector<COutPoint> ins;
        const int n_in = 1 + int(rng.RandomRange(2));
        for (int k = 0; k < n_in && !unspent.empty(); ++k) {
            const size_t pick = rng.RandomRange(unspent.size());
            ins.push_back(unspent[pick]);
            unspent.erase(unspent.begin() + long(pick));
        }
        // Spends past the pool's chain limits are refused; their inputs stay out of later ones.
        const CTransactionRef tx = chain.AcceptSpend(ins, 1'000 + CAmount(rng.RandomRange(20'000)), 3);
        // A refused spend adds no outputs to draw from, so later transactions never build on
        // something that is missing from the pool.
        if (!tx) continue;
        pool_txids.insert(tx->GetHash().ToUint256());
        for (uint32_t n = 0; n < 3; ++n) unspent.push_back(PoolOut(tx, n));
    }
    ASSERT_GT(pool_txids.size(), 80u); // more than the smaller templates hold
    for (const size_t max_weight : {size_t{20'000}, size_t{60'000}, size_t{3'996'000}}) {
        BlockAssembler::Options opts;
        opts.block_max_weight = max_weight;
        const auto t = chain.Assemble(opts); // the validity test is on: it throws on a bad template
        const CBlock& block = t->block;
        std::set<uint256> seen;
        CAmount fees{0};
        for (size_t i = 1; i < block.vtx.size(); ++i) {
            for (const auto& in : block.vtx[i]->vin) {
                const uint256 parent = in.prevout.hash.ToUint256();
                if (pool_txids.contains(parent)) {
                    // Only parents from the pool are checked; the mature coinbase outputs are
                    // already in the chain.
                    EXPECT_TRUE(seen.contains(parent)) << "parent after child";
                }
            }
            seen.insert(block.vtx[i]->GetHash().ToUint256());
            fees += t->tx_fees[i];
        }
        EXPECT_EQ(t->tx_fees[0], -fees);
        // The assembler's count includes the 4,000 reserve and stays strictly below the limit.
        EXPECT_LT(*BlockAssembler::m_last_block_weight, int64_t(max_weight));
        // Block weight is three times the size without witness data plus the size with it. It is
        // measured on the finished block, independently of the assembler's running count.
        const int64_t weight = ::GetSerializeSize(SER_NO_WITNESS(block)) * 3 + ::GetSerializeSize(SER_WITH_WITNESS(block));
        EXPECT_LE(weight, int64_t(max_weight));
        if (max_weight < 3'996'000) {
            // The extra one is the coinbase. The smaller limits must leave something out, while
            // the largest has to take the whole pool.
            EXPECT_LT(block.vtx.size(), pool_txids.size() + 1) << max_weight;
        } else {
            EXPECT_EQ(block.vtx.size(), pool_txids.size() + 1);
        }
    }
}

TEST(MinerTemplate, PrioritisedTemplatePaysRealFees)
{
    MinerCoinChain chain;
    const CTransactionRef a = chain.AcceptSpend({chain.MatureCoin()}, 3'000);
    const CTransactionRef b = chain.AcceptSpend({chain.MatureCoin()}, 9'000);
    ASSERT_TRUE(a && b);
    // The delta lifts a to 103,000, ahead of b at 9,000. The coinbase may still collect only the
    // real 3,000 + 9,000.
    chain.m_pool->PrioritiseTransaction(a->GetHash().ToUint256(), 100'000);
    const auto t = chain.Assemble(); // validity on: a coinbase claiming the deltas would fail
    ASSERT_EQ(t->block.vtx.size(), 3u);
    EXPECT_EQ(t->block.vtx[1]->GetHash(), a->GetHash());
    EXPECT_EQ(t->tx_fees, (std::vector<CAmount>{-12'000, 3'000, 9'000}));
    EXPECT_EQ(t->tx_sigops_costs.size(), 3u);
    // Slot 0 is the coinbase. It pays to a P2WPKH script, which has no legacy sigops to count.
    EXPECT_EQ(t->tx_sigops_costs[0], 0);
}

TEST(MinerTemplate, InvalidTemplateThrowsWithTheStateText)
{
    MinerCoinChain chain;
    // A transaction spending a coin that does not exist, put in the pool directly.
    const CTransactionRef bad = PoolTx({PoolConfirmed(77)});
    // PoolAdd skips the acceptance checks that would refuse this spend, so the missing coin is
    // first noticed by the validity test at the end of CreateNewBlock.
    PoolAdd(*chain.m_pool, PoolEntry(bad, 1'000));
    try {
        chain.Assemble();
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "CreateNewBlock: TestBlockValidity failed: bad-txns-inputs-missingorspent, CheckTxInputs: inputs missing/spent");
    }
    // The statistics are those of the failed template.
    EXPECT_EQ(BlockAssembler::m_last_block_num_txs.value_or(-1), 1);
}

TEST(MinerTemplate, RegenerateCommitmentsAfterTransactionsChange)
{
    MinerCoinChain chain;
    const CTransactionRef a = chain.AcceptSpend({chain.MatureCoin()}, 3'000);
    const CTransactionRef b = chain.AcceptSpend({chain.MatureCoin()}, 4'000);
    ASSERT_TRUE(a && b);
    const auto t = chain.Assemble();
    ASSERT_EQ(t->block.vtx.size(), 3u);
    const auto commitment_of = [](const CBlock& block) { return block.vtx[0]->vout.back().scriptPubKey; };

    // Dropping a transaction: the old commitment goes, a fresh one for the rest comes.
    CBlock dropped = t->block;
    dropped.vtx.pop_back();
    CMutableTransaction cb{*dropped.vtx[0]};
    // Takes off the larger of the two fees, so the coinbase does not claim too much whichever
    // transaction was last. Claiming less than the subsidy and fees is valid.
    cb.vout[0].nValue -= 4'000;
    dropped.vtx[0] = MakeTransactionRef(std::move(cb));
    const CScript old_commitment = commitment_of(dropped);
    node::RegenerateCommitments(dropped, *chain.m_chainman);
    // One payout and one commitment: the old commitment was removed and not merely followed by a
    // new one.
    EXPECT_EQ(dropped.vtx[0]->vout.size(), 2u);
    EXPECT_NE(commitment_of(dropped), old_commitment);
    EXPECT_EQ(dropped.hashMerkleRoot, BlockMerkleRoot(dropped));
    EXPECT_TRUE(chain.Validity(dropped).IsValid()) << chain.Validity(dropped).ToString();

    // No commitment at all: nothing else is removed, and one is appended.
    CBlock none = t->block;
    CMutableTransaction bare{*none.vtx[0]};
    bare.vout.pop_back();
    // An OP_RETURN output that lacks the commitment header, so it is not taken for one although it
    // is long enough and comes last.
    bare.vout.emplace_back(0, CScript() << OP_RETURN << std::vector<unsigned char>(40, 0x11));
    none.vtx[0] = MakeTransactionRef(std::move(bare));
    node::RegenerateCommitments(none, *chain.m_chainman);
    ASSERT_EQ(none.vtx[0]->vout.size(), 3u);
    EXPECT_EQ(none.vtx[0]->vout[1].scriptPubKey, CScript() << OP_RETURN << std::vector<unsigned char>(40, 0x11));
    // The commitment hashes the coinbase as zero, so changing the coinbase's outputs leaves it the
    // same as long as the other transactions are unchanged.
    EXPECT_EQ(commitment_of(none), commitment_of(t->block));
    EXPECT_TRUE(chain.Validity(none).IsValid()) << chain.Validity(none).ToString();

    // Two commitments: only the last goes; the generator finds the other and adds none.
    CBlock two = t->block;
    CMutableTransaction doubled{*two.vtx[0]};
    CScript stale = doubled.vout.back().scriptPubKey;
    // Flips a bit in the hash and leaves the header alone, so the script still counts as a
    // commitment but can be told from the real one.
    stale.back() ^= 0x01;
    // Placed between the payout and the real commitment, which stays last and is therefore the one
    // removed.
    doubled.vout.insert(doubled.vout.begin() + 1, CTxOut{0, stale});
    two.vtx[0] = MakeTransactionRef(std::move(doubled));
    node::RegenerateCommitments(two, *chain.m_chainman);
    ASSERT_EQ(two.vtx[0]->vout.size(), 2u);
    EXPECT_EQ(two.vtx[0]->vout[1].scriptPubKey, stale);

    // A block without transactions: out of range, the block unchanged.
    CBlock empty;
    EXPECT_THROW(node::RegenerateCommitments(empty, *chain.m_chainman), std::out_of_range);
    EXPECT_TRUE(empty.vtx.empty());
}
