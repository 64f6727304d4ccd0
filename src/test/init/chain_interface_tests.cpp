// The chain interface over a node with a fork, a pruned file, a pool and an estimator:
// block lookups and their requests, locators, stored-block walks, the pool and fee slots
// (against the components asked directly), readiness, and the read-write settings.

#include <chain.h>
#include <consensus/validation.h>
#include <interfaces/chain.h>
#include <node/mini_miner.h>
#include <policy/fees.h>
#include <policy/rbf.h>
#include <primitives/coin.h>
#include <test/init/service_node.h>
#include <test/node/util/chainman_setup.h>
#include <univalue/univalue.h>
#include <util/rbf.h>
#include <util/time.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using service_test::ServiceNode;

namespace {

/** The header times of the block and all its ancestors, the block's own first. */
std::vector<int64_t> HeaderTimes(const test_chain::TestChainBuilder& builder, uint256 hash)
{
    std::vector<int64_t> times;
    // Follows hashPrevBlock down to genesis, the one block whose previous hash is null. Genesis is
    // pushed before the return, so the result is never empty: a block at height 2 gives three
    // times.
    while (true) {
        const CBlock& block = hash == builder.Genesis().GetHash() ? builder.Genesis() : *builder.Block(hash);
        times.push_back(block.nTime);
        if (block.hashPrevBlock.IsNull()) return times;
        hash = block.hashPrevBlock;
    }
}

/** The median of the header times of the block and up to ten ancestors. */
int64_t MedianTimePast(const test_chain::TestChainBuilder& builder, const uint256& hash)
{
    std::vector<int64_t> times = HeaderTimes(builder, hash);
    // The times run from the block backwards, so cutting the tail keeps the nearest ones. The
    // minimum stops resize from padding a short chain with zeros, which would pull the median
    // down.
    times.resize(std::min<size_t>(times.size(), 11));
    std::sort(times.begin(), times.end());
    // Eleven times give index 5, the middle one. An even count takes the later of the two middle
    // values: at height 1 there are two times, and index 1 is the larger.
    return times[times.size() / 2];
}

// The largest header time from genesis up to the block. It can exceed the block's own time, since
// a header may be earlier than its parent.
int64_t MaxTime(const test_chain::TestChainBuilder& builder, const uint256& hash)
{
    const std::vector<int64_t> times = HeaderTimes(builder, hash);
    return *std::max_element(times.begin(), times.end());
}

/** The node's chain of MATURE_HEIGHT blocks and a fork from height 109: its first block a
 *  header only, its second stored, with a time below its parent's. */
class ForkNode : public ServiceNode
{
public:
    // m_fork starts from the builder that already holds the main chain, so it can later look up
    // blocks of both branches, while m_builder's tip stays the main one.
    ForkNode() : ServiceNode{/*with_pool=*/false}, m_fork{m_builder}
    {
        m_chain = MakeChain();
        m_fork.BuildOn(HashAt(109));
        const auto header_only = m_fork.Mine({}, index_test::WithExtra(1));
        test_chain::BlockOptions earlier = index_test::WithExtra(1);
        // Consensus asks for a time above the median of the previous eleven blocks, not above the
        // parent's. With a parent at time T this block has T - 1, and its maximum time stays T.
        earlier.time = header_only->nTime - 1;
        const auto stored = m_fork.Mine({}, earlier);
        // The header must go in first, because a block is accepted only when its parent is known.
        // As just the header is given, height 110 has an index entry without block data, and the
        // block at 111 can be stored but not connected.
        test_chain::AcceptHeader(Chainman(), *header_only);
        EXPECT_TRUE(Submit(stored));
        m_fork1 = header_only->GetHash();
        m_fork2 = stored->GetHash();
        m_fork2_block = stored;
        SyncEvents();
    }
    // Looks down from the main chain's tip, so a height on both branches gives the main block.
    // GetAncestor returns null outside 0 to the tip's height, so the argument has to lie within
    // that range.
    uint256 HashAt(int height) { return Lookup(m_builder.TipHash())->GetAncestor(height)->GetBlockHash(); }

    test_chain::TestChainBuilder m_fork;
    // Declared in the derived class, so it is destroyed before the node it was made from.
    std::unique_ptr<interfaces::Chain> m_chain;
    uint256 m_fork1;
    uint256 m_fork2;
    std::shared_ptr<const CBlock> m_fork2_block;
};

TEST(ChainInterface, FindBlockFillsEveryRequestAndWritesNothingForUnknownBlocks)
{
    ForkNode node;
    interfaces::Chain& chain = *node.m_chain;
    const uint256 tip = node.m_builder.TipHash();

    // Unknown: false, nothing written, not found.
    uint256 hash = uint256::ONE;
    // Together with the hash above, a value no lookup would give, so that any write for the
    // unknown block shows.
    int height = -7;
    interfaces::FoundBlock unknown;
    unknown.hash(hash).height(height);
    EXPECT_FALSE(chain.findBlock(uint256::ONE, unknown));
    EXPECT_FALSE(unknown.found);
    EXPECT_EQ(hash, uint256::ONE);
    EXPECT_EQ(height, -7);

    // has_next means a successor in the active chain. It is false for the tip, and also for the
    // fork block, which lies outside that chain.
    struct Row {
        const char* name;
        uint256 block;
        int height;
        bool in_active;
        bool has_next;
    };
    const Row rows[]{
        {"genesis", node.m_builder.Genesis().GetHash(), 0, true, true},
        {"height 1", node.HashAt(1), 1, true, true},
        {"height 20", node.HashAt(20), 20, true, true},
        {"the tip", tip, service_test::MATURE_HEIGHT, true, false},
        {"the stored fork block", node.m_fork2, 111, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        int64_t time{-1}, max_time{-1}, mtp{-1};
        // Starts as the opposite of the expected answer, so a request that leaves the flag
        // unwritten fails in every row.
        bool in_active{!row.in_active};
        CBlockLocator locator;
        uint256 next_hash;
        CBlock data;
        // A request nested in the outer one: its own found flag tells whether there is a next
        // block, and next_hash is meaningful only when it is set.
        interfaces::FoundBlock next;
        next.hash(next_hash);
        interfaces::FoundBlock request;
        request.hash(hash).height(height).time(time).maxTime(max_time).mtpTime(mtp).inActiveChain(in_active).locator(locator).nextBlock(next).data(data);
        ASSERT_TRUE(chain.findBlock(row.block, request));
        EXPECT_TRUE(request.found);
        // hash and height are shared by all rows. No two rows have the same block or height, so a
        // value left over from the row before would fail here.
        EXPECT_EQ(hash, row.block);
        EXPECT_EQ(height, row.height);
        const CBlock& expected = row.height == 0              ? node.m_builder.Genesis()
                                 : row.block == node.m_fork2 ? *node.m_fork2_block
                                                             : *node.m_builder.Block(row.block);
        EXPECT_EQ(time, int64_t{expected.nTime});
        // m_fork is used for all rows since it can walk back from the fork block as well as from
        // the main tip.
        EXPECT_EQ(max_time, MaxTime(node.m_fork, row.block));
        EXPECT_EQ(mtp, MedianTimePast(node.m_fork, row.block));
        EXPECT_EQ(in_active, row.in_active);
        ASSERT_FALSE(locator.vHave.empty());
        // A locator runs from the block itself back to genesis. For the genesis row both ends are
        // the same entry.
        EXPECT_EQ(locator.vHave.front(), row.block);
        EXPECT_EQ(locator.vHave.back(), node.m_builder.Genesis().GetHash());
        EXPECT_EQ(next.found, row.has_next);
        if (row.has_next) {
            EXPECT_EQ(next_hash, node.HashAt(row.height + 1));
        }
        EXPECT_EQ(data.GetHash(), row.block);
        EXPECT_EQ(data.vtx.size(), expected.vtx.size());
    }
    // The fork block's own time is not its maximum.
    int64_t fork_time{0}, fork_max_time{0};
    // The request writes through to the two variables, so the values remain after the temporary is
    // gone.
    ASSERT_TRUE(chain.findBlock(node.m_fork2, interfaces::FoundBlock().time(fork_time).maxTime(fork_max_time)));
    EXPECT_LT(fork_time, fork_max_time);
}

TEST(ChainInterface, AncestorsLocatorsAndStoredBlocks)
{
    ForkNode node;
    interfaces::Chain& chain = *node.m_chain;
    const uint256 tip = node.m_builder.TipHash();
    const uint256 unknown = uint256::ONE;

    EXPECT_EQ(chain.getHeight(), std::optional<int>{service_test::MATURE_HEIGHT});
    EXPECT_EQ(chain.getBlockHash(50), node.HashAt(50));
    EXPECT_TRUE(chain.haveBlockOnDisk(50));
    // Heights outside the chain, below zero or one past the tip, answer false instead of failing.
    EXPECT_FALSE(chain.haveBlockOnDisk(-1));
    EXPECT_FALSE(chain.haveBlockOnDisk(service_test::MATURE_HEIGHT + 1));

    uint256 hash;
    EXPECT_TRUE(chain.findAncestorByHeight(tip, 50, interfaces::FoundBlock().hash(hash)));
    EXPECT_EQ(hash, node.HashAt(50));
    // An ancestor is found through the index and needs no block data, so the header-only block
    // counts. The result is the fork's block at 110, not the active one at that height.
    EXPECT_TRUE(chain.findAncestorByHeight(node.m_fork2, 110, interfaces::FoundBlock().hash(hash)));
    EXPECT_EQ(hash, node.m_fork1);
    EXPECT_FALSE(chain.findAncestorByHeight(tip, -1));
    EXPECT_FALSE(chain.findAncestorByHeight(tip, service_test::MATURE_HEIGHT + 1));
    EXPECT_FALSE(chain.findAncestorByHeight(unknown, 0));

    EXPECT_TRUE(chain.findAncestorByHash(tip, node.HashAt(50)));
    // Being known and lower is not enough: the tip's own ancestor at height 110 is a different
    // block.
    EXPECT_FALSE(chain.findAncestorByHash(tip, node.m_fork1));
    hash.SetNull();
    // With an unknown starting block the call still answers true for a known ancestor and fills
    // its request, so true does not by itself prove the descent.
    EXPECT_TRUE(chain.findAncestorByHash(unknown, node.HashAt(50), interfaces::FoundBlock().hash(hash)));
    EXPECT_EQ(hash, node.HashAt(50));

    uint256 ancestor, first, second;
    EXPECT_TRUE(chain.findCommonAncestor(tip, node.m_fork2, interfaces::FoundBlock().hash(ancestor), interfaces::FoundBlock().hash(first),
                                         interfaces::FoundBlock().hash(second)));
    EXPECT_EQ(ancestor, node.HashAt(109));
    EXPECT_EQ(first, tip);
    EXPECT_EQ(second, node.m_fork2);
    // Presets a marker to show which requests get written. For an unknown first block the call
    // returns false, yet the request for the known second block is filled all the same.
    ancestor = first = second = uint256::ONE;
    EXPECT_FALSE(chain.findCommonAncestor(unknown, tip, interfaces::FoundBlock().hash(ancestor), interfaces::FoundBlock().hash(first),
                                          interfaces::FoundBlock().hash(second)));
    EXPECT_EQ(ancestor, uint256::ONE);
    EXPECT_EQ(first, uint256::ONE);
    EXPECT_EQ(second, tip);

    const int64_t time50 = node.m_builder.Block(node.HashAt(50))->nTime;
    // Both arguments are lower bounds and the earliest active block meeting both is returned. Time
    // zero with height 60 gives block 60; one second past the tip's time gives none.
    EXPECT_TRUE(chain.findFirstBlockWithTimeAndHeight(time50, 0, interfaces::FoundBlock().hash(hash)));
    EXPECT_EQ(hash, node.HashAt(50));
    EXPECT_TRUE(chain.findFirstBlockWithTimeAndHeight(0, 60, interfaces::FoundBlock().hash(hash)));
    EXPECT_EQ(hash, node.HashAt(60));
    EXPECT_FALSE(chain.findFirstBlockWithTimeAndHeight(int64_t{node.m_builder.Block(tip)->nTime} + 1, 0, {}));

    EXPECT_EQ(chain.getTipLocator().vHave, GetLocator(node.Lookup(tip)).vHave);
    // Despite its name the call accepts a known block off the active chain, and the locator then
    // starts at that block.
    EXPECT_EQ(chain.getActiveChainLocator(node.m_fork2).vHave, GetLocator(node.Lookup(node.m_fork2)).vHave);
    EXPECT_TRUE(chain.getActiveChainLocator(unknown).vHave.empty());
    // The locator's first entries go back one block at a time: 111, 110, 109. The first two are
    // not in the active chain, so the fork point is 109.
    EXPECT_EQ(chain.findLocatorFork(chain.getActiveChainLocator(node.m_fork2)), std::optional<int>{109});
    EXPECT_EQ(chain.findLocatorFork(chain.getTipLocator()), std::optional<int>{service_test::MATURE_HEIGHT});

    // Walks back over stored blocks; the header-only fork block breaks the walk.
    EXPECT_TRUE(chain.hasBlocks(tip, -1));
    // Bounds beyond the chain do no harm: a minimum of -1 ends at genesis, and a maximum above the
    // block's height starts at the block.
    EXPECT_TRUE(chain.hasBlocks(tip, 0, service_test::MATURE_HEIGHT + 50));
    EXPECT_TRUE(chain.hasBlocks(node.m_fork2, 111));
    // A minimum of 111 looks at the stored block alone; lowering it to 110 brings in the header
    // without data.
    EXPECT_FALSE(chain.hasBlocks(node.m_fork2, 110));
    EXPECT_FALSE(chain.hasBlocks(node.m_fork2, 0));
    // The maximum moves the start down to the ancestor at 109, past the missing block, and
    // everything from there to genesis is stored.
    EXPECT_TRUE(chain.hasBlocks(node.m_fork2, 0, 109));
    // There is no ancestor at a negative height to start from, so the answer is false and not an
    // empty success.
    EXPECT_FALSE(chain.hasBlocks(tip, 0, -1));
    EXPECT_FALSE(chain.hasBlocks(unknown, 0));
    EXPECT_EQ(chain.guessVerificationProgress(unknown), 0);
    EXPECT_FALSE(chain.havePruned());
    EXPECT_FALSE(chain.isSnapshotActive());
}

TEST(ChainInterface, EmptyChainThenGenesisAlone)
{
    index_test::IndexNode node;
    // Made before the node starts, the same interface must later see genesis: it asks the node
    // anew on each call.
    const auto chain = node.MakeChain();
    EXPECT_EQ(chain->getHeight(), std::nullopt);
    // Without a genesis block even an empty locator has no fork point. Once genesis exists, it is
    // the answer when no entry matches.
    EXPECT_EQ(chain->findLocatorFork(CBlockLocator{}), std::nullopt);
    node.Start();
    EXPECT_EQ(chain->getHeight(), std::optional<int>{0});
    EXPECT_EQ(chain->findLocatorFork(CBlockLocator{}), std::optional<int>{0});
}

TEST(ChainInterface, PrunedFileGivesTheNullBlockAndBreaksTheWalk)
{
    ForkNode node;
    interfaces::Chain& chain = *node.m_chain;
    const uint256 tip = node.m_builder.TipHash();
    {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        // The entries are marked pruned before the file is deleted, all under one cs_main lock, so
        // nobody holding the lock finds an entry that claims data in a file already gone.
        node.Cs().ForceFlushStateToDisk();
        node.Chainman().m_blockman.PruneOneBlockFile(0);
        node.Chainman().m_blockman.m_have_pruned = true;
        node.Chainman().m_blockman.UnlinkPrunedFiles({0});
    }
    CBlock data;
    // A default block already counts as null, since that test looks at nBits alone. The marked
    // time shows that the block was really reset, from 5 to 0.
    data.nTime = 5;
    interfaces::FoundBlock request;
    request.data(data);
    // True means the index knows the block, not that its data was read; a caller asking for data
    // has to check the block for null as well.
    EXPECT_TRUE(chain.findBlock(tip, request));
    EXPECT_TRUE(request.found);
    EXPECT_TRUE(data.IsNull());
    EXPECT_EQ(data.nTime, 0u);
    EXPECT_TRUE(data.vtx.empty());
    EXPECT_FALSE(chain.haveBlockOnDisk(50));
    EXPECT_FALSE(chain.hasBlocks(tip, -1));
    EXPECT_TRUE(chain.havePruned());
}

TEST(ChainInterface, FixedAnswersWithoutPoolOrEstimator)
{
    ServiceNode node{/*with_pool=*/false};
    const auto chain = node.MakeChain();
    const CTransactionRef tx = node.Spend(2, 1000);
    const COutPoint out{tx->GetHash(), 0};

    // The sevens here and below are markers: a slot that must be written changes them, and one
    // that must be left alone keeps them.
    unsigned int ancestors{7}, descendants{7};
    chain->getPackageLimits(ancestors, descendants);
    EXPECT_EQ(ancestors, 25u);
    EXPECT_EQ(descendants, 25u);
    EXPECT_EQ(chain->relayMinFee(), CFeeRate{1000});
    EXPECT_EQ(chain->relayIncrementalFee(), CFeeRate{1000});
    EXPECT_EQ(chain->relayDustFee(), CFeeRate{3000});
    EXPECT_EQ(chain->mempoolMinFee(), CFeeRate{0});
    EXPECT_TRUE(chain->checkChainLimits(tx));
    // Without a pool there are no unconfirmed ancestors to pay for, so the bump is a present zero,
    // and each requested outpoint gets its own zero entry.
    EXPECT_EQ(chain->calculateCombinedBumpFee({out}, CFeeRate{5000}), std::optional<CAmount>{0});
    EXPECT_EQ(chain->calculateIndividualBumpFees({out, COutPoint{tx->GetHash(), 1}}, CFeeRate{5000}),
              (std::map<COutPoint, CAmount>{{out, 0}, {COutPoint{tx->GetHash(), 1}, 0}}));
    EXPECT_FALSE(chain->isInMempool(tx->GetHash().ToUint256()));
    EXPECT_FALSE(chain->hasDescendantsInMempool(tx->GetHash().ToUint256()));
    EXPECT_EQ(chain->isRBFOptIn(*tx), ReplaceabilityState::UNDETERMINED);
    size_t a{7}, d{7}, size{7};
    CAmount fees{7};
    chain->getTransactionAncestry(tx->GetHash().ToUint256(), a, d, &size, &fees);
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(d, 0u);
    // Only the two counts are set to zero. Size and fees are left untouched, so a caller must
    // initialise them itself.
    EXPECT_EQ(size, 7u);
    EXPECT_EQ(fees, 7);
    FeeCalculation calc;
    calc.returnedTarget = 77;
    EXPECT_EQ(chain->estimateSmartFee(2, false, &calc), CFeeRate{0});
    // The calculation object is not written either; only the zero rate tells the caller that there
    // is no estimate.
    EXPECT_EQ(calc.returnedTarget, 77);
    EXPECT_EQ(chain->estimateMaxBlocks(), 0u);
    struct Counter : interfaces::Chain::Notifications {
        int calls{0};
        void transactionAddedToMempool(const CTransactionRef&) override { ++calls; }
    } counter;
    chain->requestMempoolTransactions(counter);
    // The count is read without draining the queue, as the request makes its calls before it
    // returns.
    EXPECT_EQ(counter.calls, 0);
    EXPECT_FALSE(chain->shutdownRequested());
}

/** A spend of the single P2WPKH output of the parent, paying the fee. */
CTransactionRef Child(test_chain::TestChainBuilder& builder, const CTransactionRef& parent, CAmount fee, uint32_t sequence = CTxIn::SEQUENCE_FINAL)
{
    test_chain::TxOptions options;
    options.sequence = sequence;
    // The result again has one P2WPKH output at index 0, so it can be the parent of the next call,
    // which is how a line of transactions is built.
    return builder.SpendTo({COutPoint{parent->GetHash(), 0}}, {test_chain::OutputKind::P2WPKH}, fee, options);
}

TEST(ChainInterface, PoolSlotsAgainstThePoolTheMiniMinerAndTheEstimator)
{
    ServiceNode node;
    node.m_context.fee_estimator = std::make_unique<CBlockPolicyEstimator>(node.DataDir() / "fee_estimates.dat", false);
    const auto chain = node.MakeChain();
    std::string error;

    // A line of 25 pooled transactions: the pool's ancestor limit.
    std::vector<CTransactionRef> line{node.Spend(2, 1000)};
    ASSERT_TRUE(chain->broadcastTransaction(line.back(), 0, false, error)) << error;
    // The loop stops at 24 so that the 25th can be checked before it is broadcast: the limit
    // counts the transaction itself, so 24 ancestors plus one still fit. The child of the 25th
    // would make 26 and is refused.
    while (line.size() < 24) {
        line.push_back(Child(node.m_builder, line.back(), 1000));
        ASSERT_TRUE(chain->broadcastTransaction(line.back(), 0, false, error)) << error;
    }
    const CTransactionRef last = Child(node.m_builder, line.back(), 1000);
    EXPECT_TRUE(chain->checkChainLimits(last));
    ASSERT_TRUE(chain->broadcastTransaction(last, 0, false, error)) << error;
    line.push_back(last);
    const util::Result<void> over = chain->checkChainLimits(Child(node.m_builder, last, 1000));
    ASSERT_FALSE(over);
    const std::string message = util::ResultErrorString(over).original;
    // rfind from position 0 can match only at the start, so this tests the prefix.
    EXPECT_EQ(message.rfind("possibly ", 0), 0u) << message;
    EXPECT_NE(message.find("[limit: 25]"), std::string::npos) << message;

    EXPECT_TRUE(chain->isInMempool(line[3]->GetHash().ToUint256()));
    EXPECT_TRUE(chain->hasDescendantsInMempool(line[3]->GetHash().ToUint256()));
    EXPECT_FALSE(chain->hasDescendantsInMempool(last->GetHash().ToUint256()));
    size_t ancestors{0}, descendants{0};
    chain->getTransactionAncestry(line[3]->GetHash().ToUint256(), ancestors, descendants);
    // The transaction itself is counted: index 3 has three ancestors and gives 4.
    EXPECT_EQ(ancestors, 4u);
    // The pool's answer: the largest descendant count in the ancestry, the line's root's.
    EXPECT_EQ(descendants, 25u);

    // Replaceability: signalled by itself, final in the pool, unknown outside it.
    const CTransactionRef signalling = node.m_builder.SpendTo(node.m_builder.CoinbaseOutputs(3), {test_chain::OutputKind::P2WPKH}, 1000,
                                                              {.sequence = MAX_VIP125_RBF_SEQUENCE});
    EXPECT_EQ(chain->isRBFOptIn(*signalling), ReplaceabilityState::REPLACEABLE);
    EXPECT_EQ(chain->isRBFOptIn(*line[0]), ReplaceabilityState::FINAL);
    // It does not signal and is not in the pool, so whether an unconfirmed ancestor signals for it
    // cannot be told.
    EXPECT_EQ(chain->isRBFOptIn(*node.Spend(4, 1000)), ReplaceabilityState::UNDETERMINED);

    const std::vector<COutPoint> outpoints{{line[5]->GetHash(), 0}, {last->GetHash(), 0}};
    const CFeeRate target{50'000};
    // A fresh MiniMiner is built for each direct answer, because one instance serves a single
    // calculation.
    EXPECT_EQ(chain->calculateIndividualBumpFees(outpoints, target), node::MiniMiner(node.Pool(), outpoints).CalculateBumpFees(target));
    EXPECT_EQ(chain->calculateCombinedBumpFee(outpoints, target), node::MiniMiner(node.Pool(), outpoints).CalculateTotalBumpFees(target));
    // A child with one input and one output has roughly 110 vbytes, so its fee of 1000 is about
    // 9,000 per 1000 vbytes, far below the target of 50,000. This rules out two equal zeros above.
    EXPECT_GT(*chain->calculateCombinedBumpFee(outpoints, target), 0);
    EXPECT_EQ(chain->mempoolMinFee(), node.Pool().GetMinFee());
    EXPECT_EQ(chain->relayMinFee(), node.Pool().m_opts.min_relay_feerate);
    EXPECT_EQ(chain->relayDustFee(), node.Pool().m_opts.dust_relay_feerate);
    FeeCalculation calc;
    EXPECT_EQ(chain->estimateSmartFee(3, true, &calc), node.m_context.fee_estimator->estimateSmartFee(3, nullptr, true));
    EXPECT_EQ(chain->estimateMaxBlocks(), node.m_context.fee_estimator->HighestTargetTracked(FeeEstimateHorizon::Long));

    // Every transaction comes after its pooled parents.
    struct Order : interfaces::Chain::Notifications {
        std::vector<CTransactionRef> txs;
        void transactionAddedToMempool(const CTransactionRef& tx) override { txs.push_back(tx); }
    } order;
    chain->requestMempoolTransactions(order);
    ASSERT_EQ(order.txs.size(), line.size());
    std::set<Txid> seen;
    for (const CTransactionRef& tx : order.txs) {
        for (const CTxIn& in : tx->vin) {
            // Confirmed parents, such as the coinbase behind the line's root, are not in the pool
            // and put no demand on the order.
            if (node.Pool().get(in.prevout.hash.ToUint256())) {
                EXPECT_TRUE(seen.count(in.prevout.hash)) << tx->GetHash().ToString();
            }
        }
        seen.insert(tx->GetHash());
    }
}

TEST(ChainInterface, ReadyToBroadcastOnlyOutOfImportReindexAndInitialDownload)
{
    ServiceNode node{/*with_pool=*/false};
    const auto chain = node.MakeChain();
    // Initial download also depends on the tip's age, so the clock is set one minute after the tip
    // to make it recent.
    SetMockTime(node.Tip()->GetBlockTime() + 60);
    EXPECT_FALSE(chain->isInitialBlockDownload());
    EXPECT_TRUE(chain->isReadyToBroadcast());
    node::BlockManager& blockman = node.Chainman().m_blockman;
    // Each flag is changed alone and set back before the next, so every false answer has a single
    // cause.
    blockman.m_files_indexed = false;
    EXPECT_FALSE(chain->isReadyToBroadcast());
    blockman.m_files_indexed = true;
    blockman.m_importing = true;
    EXPECT_FALSE(chain->isReadyToBroadcast());
    blockman.m_importing = false;
    EXPECT_TRUE(chain->isReadyToBroadcast());
    // Mock time is process-wide; zero brings back the real clock for later tests.
    SetMockTime(0);
}

/** The settings the file holds, as a JSON object without the file's warning entry; null
 *  when it is absent. */
UniValue SettingsFile(const fs::path& path)
{
    std::ifstream file{path};
    if (!file) return UniValue{};
    std::stringstream text;
    text << file.rdbuf();
    UniValue value;
    // EXPECT is used because ASSERT cannot return from a function with a result.
    EXPECT_TRUE(value.read(text.str()));
    UniValue settings{UniValue::VType::Object};
    for (const std::string& key : value.getKeys()) {
        if (key != "_warning_") settings.pushKV(key, value[key]);
    }
    return settings;
}

TEST(ChainInterface, ReadWriteSettings)
{
    ServiceNode node{/*with_pool=*/false, /*submit_chain=*/false};
    const auto chain = node.MakeChain();
    const fs::path file = node.DataDir() / "regtest" / "settings.json";
    // Lists what is held in memory, apart from the file. A stored null shows as name=null while an
    // absent name is not listed, a difference getRwSetting does not reveal.
    const auto stored_names = [&] {
        std::vector<std::string> names;
        node.m_args.LockSettings([&](const common::Settings& s) {
            for (const auto& [name, value] : s.rw_settings) names.push_back(name + (value.isNull() ? "=null" : "=" + value.write()));
        });
        return names;
    };

    // No action: false, nothing written, but an absent name stands as null.
    EXPECT_FALSE(chain->updateRwSetting("wallet", [](common::SettingsValue&) { return std::nullopt; }));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(stored_names(), std::vector<std::string>{"wallet=null"});
    EXPECT_TRUE(chain->getRwSetting("wallet").isNull());

    common::SettingsValue value{"one"};
    EXPECT_TRUE(chain->overwriteRwSetting("wallet", value));
    EXPECT_EQ(SettingsFile(file).write(), R"({"wallet":"one"})");
    EXPECT_EQ(chain->getRwSetting("wallet").get_str(), "one");
    EXPECT_TRUE(chain->updateRwSetting("wallet", [](common::SettingsValue& v) {
        v = common::SettingsValue{"two"};
        return interfaces::SettingsAction::SKIP_WRITE;
    }));
    // SKIP_WRITE changes the value in memory to "two" but leaves the file at "one".
    EXPECT_EQ(SettingsFile(file).write(), R"({"wallet":"one"})");

    // A null value deletes; without the write flag the file stays as it was.
    common::SettingsValue null_value;
    EXPECT_TRUE(chain->overwriteRwSetting("wallet", null_value, /*write=*/false));
    EXPECT_TRUE(stored_names().empty());
    EXPECT_EQ(SettingsFile(file).write(), R"({"wallet":"one"})");
    // Deleting an absent name with the write flag still writes.
    EXPECT_TRUE(chain->deleteRwSettings("absent"));
    EXPECT_EQ(SettingsFile(file).write(), "{}");

    // Without a settings file a write throws, and the change is kept.
    node.m_args.LockSettings([](common::Settings& s) { s.forced_values["settings"] = false; });
    common::SettingsValue kept{"three"};
    // Caught by hand to compare the message as well. The value is changed before the write is
    // tried, so the exception does not undo it.
    try {
        chain->overwriteRwSetting("wallet", kept);
        ADD_FAILURE() << "no throw";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Attempt to write settings file when dynamic settings are disabled.");
    }
    EXPECT_EQ(chain->getRwSetting("wallet").get_str(), "three");
    // The write flag has to be off here, or the delete would throw for the same reason.
    EXPECT_TRUE(chain->deleteRwSettings("wallet", /*write=*/false));

    node.m_args.ForceSetArg("-deprecatedrpc", "x");
    EXPECT_EQ(chain->getSetting("-deprecatedrpc").get_str(), "x");
    EXPECT_EQ(chain->getSettingsList("-deprecatedrpc").size(), 1u);
}

} // namespace
