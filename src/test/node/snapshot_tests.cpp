#include <test/node/snapshot_load_fixture.h>

#include <common/args.h>
#include <node/chainstate.h>

#include <clientversion.h>
#include <pow.h>
#include <test/node/txmempool_fixture.h>
#include <test/node/util/built_once.h>
#include <test/node/util/snapshot_writer.h>
#include <test/util/log_capture.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

using activation_test::TestNode;
using snapshot_test::ImageOptions;
using snapshot_test::OpenImage;
using snapshot_test::SnapshotImage;
using snapshot_test::SnapshotParams;
using snapshot_test::StatsHash;
using snapshot_test::WriteImage;
using test_chain::TestChainBuilder;

namespace {

constexpr int SNAP_HEIGHTS[]{110, 200, 299};
constexpr int CHAIN_HEIGHT{320};
//! A few blocks above a base are enough for the blocks the snapshot chainstate connects.
constexpr int ABOVE_BASE{6};
constexpr int SHORT_TIP{110 + ABOVE_BASE};
//! The tips short of CHAIN_HEIGHT whose coins the tests compare.
constexpr int SHORT_TIPS[]{SHORT_TIP, 200 + ABOVE_BASE};

/** The reference chain of 320 blocks and its coins at each snapshot height, mined by the
 *  first test process of a build and read from the file it wrote by every other. */
struct SnapshotChains {
    std::unique_ptr<const CChainParams> regtest{CChainParams::RegTest({})};
    std::vector<std::shared_ptr<const CBlock>> blocks; //!< from height 1
    std::map<int, std::map<COutPoint, Coin>> coins_at;
    std::vector<AssumeutxoData> rows;
    std::map<COutPoint, Coin> tip_coins;
    std::map<int, std::map<COutPoint, Coin>> short_tip_coins; //!< at each of SHORT_TIPS
    std::unique_ptr<const CChainParams> params;

    SnapshotChains()
    {
        ReadFrom(test_chain::BuiltOnce("snapshot_chains", [this](AutoFile& file) {
            Mine();
            WriteTo(file);
        }));
        uint64_t tx_count = regtest->GenesisBlock().vtx.size();
        for (int h = 1; h <= CHAIN_HEIGHT; ++h) {
            tx_count += blocks[h - 1]->vtx.size();
            if (coins_at.count(h)) rows.push_back({h, test_chain::CoinsSetHash(coins_at[h]), tx_count, blocks[h - 1]->GetHash()});
        }
        // The chain's own rows: loading and completing below prove them.
        params = CChainParams::RegTest({});
    }
    void Mine()
    {
        ECC_Context ecc;
        TestChainBuilder builder{*regtest};
        test_chain::MineReferenceChain(builder, CHAIN_HEIGHT);
        blocks = builder.ChainTo(builder.TipHash());
        tip_coins = builder.ModelCoins();
        for (const int s : SNAP_HEIGHTS) {
            builder.BuildOn(blocks[s - 1]->GetHash());
            coins_at[s] = builder.ModelCoins();
        }
        for (const int t : SHORT_TIPS) {
            builder.BuildOn(blocks[t - 1]->GetHash());
            short_tip_coins[t] = builder.ModelCoins();
        }
    }
    void WriteTo(AutoFile& f) const
    {
        test_chain::WriteBlocks(f, blocks);
        f << coins_at << tip_coins << short_tip_coins;
    }
    void ReadFrom(const fs::path& file)
    {
        AutoFile f{fsbridge::fopen(file, "rb")};
        blocks = test_chain::ReadBlocks(f);
        coins_at.clear();
        tip_coins.clear();
        short_tip_coins.clear();
        f >> coins_at >> tip_coins >> short_tip_coins;
    }
    const AssumeutxoData& Row(int height) const
    {
        for (const auto& r : rows) {
            if (r.height == height) return r;
        }
        throw std::out_of_range("no row");
    }
    SnapshotImage Image(int height, const ImageOptions& opts = {}) const { return WriteImage(*params, Row(height).block_hash, coins_at.at(height), opts); }
};

const SnapshotChains& Chains()
{
    static const SnapshotChains chains;
    return chains;
}

/** A node over `datadir` (its own when null) that knows the genesis block and `headers` headers. */
std::unique_ptr<TestNode> HeadersNode(const CChainParams& params, const fs::path* datadir = nullptr, int headers = CHAIN_HEIGHT,
                                      const std::function<void(kernel::ChainstateManagerOpts&)>& adjust = {})
{
    auto node = std::make_unique<TestNode>(params, 0, adjust, datadir);
    node->Start();
    for (int h = 1; h <= headers; ++h) test_chain::AcceptHeader(*node->m_chainman, Chains().blocks[h - 1]->GetBlockHeader());
    return node;
}

util::Result<CBlockIndex*> Load(TestNode& node, const fs::path& file, const SnapshotImage& image, bool in_memory = false)
{
    const auto f = OpenImage(file, image.bytes);
    const node::SnapshotMetadata metadata{node.m_chainman->GetParams().MessageStart(), image.base, image.coins};
    return node.m_chainman->ActivateSnapshot(*f, metadata, in_memory);
}

/** Reads the header of a written file as the loading command does, then activates. */
util::Result<CBlockIndex*> LoadWrittenFile(TestNode& node, const fs::path& file)
{
    AutoFile f{fsbridge::fopen(file, "rb")};
    node::SnapshotMetadata metadata{node.m_chainman->GetParams().MessageStart()};
    try {
        f >> metadata;
    } catch (const std::ios_base::failure& e) {
        return util::Error{Untranslated(e.what())};
    }
    return node.m_chainman->ActivateSnapshot(f, metadata, false);
}

void Submit(TestNode& node, int from, int to)
{
    for (int h = from; h <= to; ++h) ASSERT_TRUE(node.Submit(Chains().blocks[h - 1])) << h;
}

/** Writes everything of every chainstate, as a clean shutdown does. */
void FlushAll(TestNode& node)
{
    std::lock_guard<RecursiveMutex> lock{cs_main};
    for (Chainstate* cs : {node.m_chainman->m_ibd_chainstate.get(), node.m_chainman->m_snapshot_chainstate.get()}) {
        if (cs && cs->CanFlushToDisk()) cs->ForceFlushStateToDisk();
    }
}

bool HasDir(const fs::path& datadir, const char* name) { return fs::exists(datadir / name); }

constexpr const char* SNAPSHOT_CHILD_VAR{"VK_SNAPSHOT_CHILD"};

/**
 * Runs the current test again in a new process that does only `task` over `dir` (the test
 * asks ChildTask first) and returns its wait status. A new program, not a fork: a fork of
 * this process, whose database threads run, may not start threads of its own under the
 * thread sanitizer.
 */
int RunChildTask(const std::string& task, const fs::path& dir)
{
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = strprintf("--gtest_filter=%s.%s", info->test_suite_name(), info->name());
    std::string self = "/proc/self/exe";
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    env_text.push_back(strprintf("%s=%s|%s", SNAPSHOT_CHILD_VAR, task, fs::PathToString(dir)));
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[]{self.data(), filter.data(), nullptr};
    const pid_t pid = fork();
    if (pid == 0) {
        execve(self.c_str(), argv, envp.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

/** The task and directory of a process started by RunChildTask; nothing in the test itself. */
std::optional<std::pair<std::string, fs::path>> ChildTask()
{
    const char* value = std::getenv(SNAPSHOT_CHILD_VAR);
    if (!value) return std::nullopt;
    const std::string text{value};
    const size_t bar = text.find('|');
    return std::pair{text.substr(0, bar), fs::PathFromString(text.substr(bar + 1))};
}

bool ExitedWithZero(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

/** What start-up's chainstate loading found. */
struct StartOutcome {
    bool detected{false};
    std::optional<SnapshotValidationResult> completion;
    bool cleaned_up{false};
};

/** The chainstate loading of start-up over the node's directory: detection, the coins
 *  databases, the index, the tips, the completion check and, after it, the clean-up. */
StartOutcome StartUp(TestNode& node)
{
    StartOutcome out;
    ChainstateManager& cm = *node.m_chainman;
    std::lock_guard<RecursiveMutex> lock{cs_main};
    out.detected = cm.DetectSnapshotChainstate();
    if (out.detected) {
        cm.m_snapshot_chainstate->InitCoinsDB(8 << 20, false, false);
        cm.m_snapshot_chainstate->InitCoinsCache(8 << 20);
    }
    EXPECT_TRUE(cm.LoadBlockIndex());
    EXPECT_TRUE(cm.ActiveChainstate().LoadGenesisBlock());
    for (Chainstate* cs : {cm.m_ibd_chainstate.get(), cm.m_snapshot_chainstate.get()}) {
        if (!cs) continue;
        EXPECT_TRUE(cs->ReplayBlocks());
        if (!cs->CoinsTip().GetBestBlock().IsNull()) EXPECT_TRUE(cs->LoadChainTip());
    }
    if (!out.detected) return out;
    out.completion = cm.MaybeCompleteSnapshotValidation();
    if (out.completion == SnapshotValidationResult::VALIDATED) {
        out.cleaned_up = cm.ValidatedSnapshotCleanup();
        if (out.cleaned_up) {
            node.m_cs = &cm.InitializeChainstate(nullptr);
            node.m_cs->InitCoinsDB(8 << 20, false, false);
            node.m_cs->InitCoinsCache(8 << 20);
            const StartOutcome again = StartUp(node);
            EXPECT_FALSE(again.detected);
        }
    }
    return out;
}

uint256 ActiveCoinsHash(TestNode& node)
{
    std::lock_guard<RecursiveMutex> lock{cs_main};
    Chainstate& cs = node.m_chainman->ActiveChainstate();
    cs.ForceFlushStateToDisk();
    return test_chain::CoinsSetHash(test_chain::ReadAllCoins(cs.CoinsDB()));
}

class SnapshotTest : public ::testing::Test
{
protected:
    const SnapshotChains& m_chains{Chains()};
    ECC_Context m_ecc;
    test_util::TempDir m_files;
    fs::path SnapFile() const { return m_files.path() / "utxo.dat"; }
};

/** After a load, restarted nodes see one fully validated chainstate at the chain's tip. */
void ExpectOneChainstateAtTip(const fs::path& datadir, int tip = CHAIN_HEIGHT)
{
    const SnapshotChains& chains = Chains();
    EXPECT_TRUE(HasDir(datadir, "chainstate"));
    EXPECT_FALSE(HasDir(datadir, "chainstate_snapshot"));
    EXPECT_FALSE(HasDir(datadir, "chainstate_todelete"));
    TestNode node{*chains.params, 0, {}, &datadir};
    const StartOutcome again = StartUp(node);
    EXPECT_FALSE(again.detected);
    ASSERT_NE(node.Tip(), nullptr);
    EXPECT_EQ(node.Tip()->nHeight, tip);
    EXPECT_EQ(ActiveCoinsHash(node), test_chain::CoinsSetHash(tip == CHAIN_HEIGHT ? chains.tip_coins : chains.short_tip_coins.at(tip)));
}

/** Starts on the directory; when the snapshot is not done with yet, gives the node every
 *  block and starts again. Ends with one chainstate at the tip. */
void StartAndFinish(const fs::path& datadir, bool expect_detected, int tip = CHAIN_HEIGHT);

} // namespace

// A snapshot at a low and at a high height loads into a node that has only the headers:
// the snapshot chainstate takes over at the base, blocks above it connect, the background
// catches up and proves it, and after a restart one chainstate holds the tip's coins. The
// high base of 200 is past the halving and past the spends of fan-outs, so its set holds
// partly spent transactions, and it is the middle row of the chain's rows.
TEST_F(SnapshotTest, RoundTripThroughBackgroundValidationAndRestart)
{
    for (const int height : {110, 200}) {
        SCOPED_TRACE(height);
        const AssumeutxoData& row = m_chains.Row(height);
        const int tip = height + ABOVE_BASE;
        // The file as the dump writes it from a node whose chain ends at the base.
        {
            TestNode source{*m_chains.params};
            source.Start();
            Submit(source, 1, height);
            const test_chain::SnapshotWritten written = test_chain::WriteChainstateSnapshot(*source.m_cs, SnapFile());
            EXPECT_EQ(written.txoutset_hash, row.utxo_set_hash);
            EXPECT_EQ(written.chain_tx_count, row.chain_tx_count);
            EXPECT_EQ(written.coins_written, m_chains.coins_at.at(height).size());
        }
        const test_chain::SnapshotOracleHashes oracle = test_chain::SnapshotOracleHash(SnapFile());
        EXPECT_EQ(oracle.serialized, row.utxo_set_hash);
        EXPECT_EQ(oracle.coins, m_chains.coins_at.at(height).size());
        test_util::TempDir dir;
        {
            auto node = HeadersNode(*m_chains.params, &dir.path(), tip);
            const auto loaded = LoadWrittenFile(*node, SnapFile());
            ASSERT_TRUE(loaded) << util::ResultErrorString(loaded).original;
            ChainstateManager& cm = *node->m_chainman;
            {
                std::lock_guard<RecursiveMutex> lock{cs_main};
                EXPECT_EQ(loaded.value()->GetBlockHash(), row.block_hash);
                EXPECT_TRUE(cm.IsSnapshotActive());
                EXPECT_EQ(cm.ActiveTip(), loaded.value());
                EXPECT_EQ(loaded.value()->m_chain_tx_count, row.chain_tx_count);
                EXPECT_EQ(cm.m_blockman.m_snapshot_height, height);
                for (int h = 1; h <= height; ++h) {
                    const bool flagged = cm.ActiveChain()[h]->nStatus & BLOCK_WITNESS_VALIDATED;
                    EXPECT_EQ(flagged, h >= m_chains.params->GetConsensus().segwit_height) << h;
                }
                EXPECT_EQ(StatsHash(cm.ActiveChainstate().CoinsDB(), cm.m_blockman), row.utxo_set_hash);
                EXPECT_EQ(cm.m_ibd_chainstate->m_chain.Height(), 0);
            }
            EXPECT_TRUE(HasDir(dir.path(), "chainstate_snapshot/base_blockhash"));

            Submit(*node, height + 1, tip);
            EXPECT_EQ(node->m_chainman->ActiveHeight(), tip);
            {
                std::lock_guard<RecursiveMutex> lock{cs_main};
                EXPECT_EQ(cm.MaybeCompleteSnapshotValidation(), SnapshotValidationResult::SKIPPED);
            }
            LogCapture log;
            Submit(*node, 1, height);
            std::lock_guard<RecursiveMutex> lock{cs_main};
            EXPECT_EQ(log.Matching("[snapshot] snapshot beginning at " + row.block_hash.ToString() + " has been fully validated").size(), 1u);
            EXPECT_TRUE(cm.IsSnapshotValidated());
            EXPECT_EQ(cm.m_ibd_chainstate->m_chain.Height(), height);
            EXPECT_TRUE(cm.IsSnapshotActive());
            EXPECT_TRUE(node->m_log.Fatal().empty());
            FlushAll(*node);
        }
        StartAndFinish(dir.path(), true, tip);
    }
}

// In memory the snapshot leaves nothing on disk, so the next start finds nothing.
TEST_F(SnapshotTest, InMemoryLoadLeavesNoDirectory)
{
    test_util::TempDir dir;
    {
        auto node = HeadersNode(*m_chains.params, &dir.path());
        const auto loaded = Load(*node, SnapFile(), m_chains.Image(110), /*in_memory=*/true);
        ASSERT_TRUE(loaded) << util::ResultErrorString(loaded).original;
        EXPECT_TRUE(node->m_chainman->IsSnapshotActive());
        EXPECT_FALSE(HasDir(dir.path(), "chainstate_snapshot"));
        FlushAll(*node);
    }
    TestNode node{*m_chains.params, 0, {}, &dir.path()};
    EXPECT_FALSE(StartUp(node).detected);
}

// Two loads at once: the one that passed the "one snapshot at a time" check first holds it
// until it returns, so the other is refused while the first still reads its coins, and
// leaves the caches as the first one set them. The first one's file is a pipe that the test
// fills, so that the second load runs while the first is inside for certain.
TEST_F(SnapshotTest, ASecondLoadDuringAFirstIsRefused)
{
    const SnapshotImage image = m_chains.Image(110);
    // The cache split after a load on its own.
    size_t alone_ibd_tip = 0, alone_snapshot_tip = 0;
    {
        auto ref = HeadersNode(*m_chains.params);
        ASSERT_TRUE(Load(*ref, SnapFile(), image, /*in_memory=*/true));
        std::lock_guard<RecursiveMutex> lock{cs_main};
        alone_ibd_tip = ref->m_chainman->m_ibd_chainstate->m_coinstip_cache_bytes;
        alone_snapshot_tip = ref->m_chainman->m_snapshot_chainstate->m_coinstip_cache_bytes;
    }

    auto node = HeadersNode(*m_chains.params);
    ChainstateManager& cm = *node->m_chainman;
    size_t total_tip = 0, total_db = 0;
    {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        total_tip = cm.m_ibd_chainstate->m_coinstip_cache_bytes;
        total_db = cm.m_ibd_chainstate->m_coinsdb_cache_bytes;
    }
    const fs::path pipe_path = m_files.path() / "pipe";
    ASSERT_EQ(mkfifo(fs::PathToString(pipe_path).c_str(), 0600), 0);
    std::atomic<bool> first_done{false};
    std::optional<util::Result<CBlockIndex*>> first;
    std::thread first_load{[&] {
        AutoFile f{fsbridge::fopen(pipe_path, "rb")};
        node::SnapshotMetadata metadata{cm.GetParams().MessageStart()};
        f >> metadata;
        first = cm.ActivateSnapshot(f, metadata, /*in_memory=*/true);
        first_done = true;
    }};
    std::FILE* writer = fsbridge::fopen(pipe_path, "wb");
    ASSERT_NE(writer, nullptr);
    // The header and part of the coins: the first load stays inside, waiting for the rest.
    const size_t part = image.coin_offsets.at(image.coins / 2);
    EXPECT_EQ(std::fwrite(image.bytes.data(), 1, part, writer), part);
    std::fflush(writer);
    // It has passed the check once it gave the fully validated chainstate 1 % of its caches.
    while (!first_done) {
        {
            std::lock_guard<RecursiveMutex> lock{cs_main};
            if (cm.m_ibd_chainstate->m_coinstip_cache_bytes < total_tip) break;
        }
        std::this_thread::yield();
    }
    EXPECT_FALSE(first_done);

    // Failures up to the join are EXPECTs: the first load must get the rest of its file.
    const auto second = Load(*node, SnapFile(), image, /*in_memory=*/true);
    EXPECT_FALSE(second);
    if (!second) EXPECT_EQ(util::ResultErrorString(second).original, "Can't activate a snapshot-based chainstate more than once");
    {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        EXPECT_FALSE(cm.m_snapshot_chainstate);
        EXPECT_EQ(cm.m_ibd_chainstate->m_coinstip_cache_bytes, static_cast<size_t>(static_cast<double>(total_tip) * 0.01));
        EXPECT_EQ(cm.m_ibd_chainstate->m_coinsdb_cache_bytes, static_cast<size_t>(static_cast<double>(total_db) * 0.01));
    }

    EXPECT_EQ(std::fwrite(image.bytes.data() + part, 1, image.bytes.size() - part, writer), image.bytes.size() - part);
    std::fclose(writer);
    first_load.join();
    ASSERT_TRUE(first && *first) << util::ResultErrorString(*first).original;
    std::lock_guard<RecursiveMutex> lock{cs_main};
    EXPECT_EQ(first->value()->GetBlockHash(), image.base);
    EXPECT_TRUE(cm.IsSnapshotActive());
    EXPECT_EQ(cm.m_ibd_chainstate->m_coinstip_cache_bytes, alone_ibd_tip);
    EXPECT_EQ(cm.m_snapshot_chainstate->m_coinstip_cache_bytes, alone_snapshot_tip);
    EXPECT_TRUE(node->m_log.Fatal().empty());
}

// A restart of a node that has only the headers: loading the index makes the snapshot's
// base, which has no block data, a tip candidate of the snapshot chainstate, and no other
// header-only entry.
TEST_F(SnapshotTest, HeaderOnlyBaseIsACandidateAfterARestart)
{
    test_util::TempDir dir;
    const AssumeutxoData& row = m_chains.Row(110);
    {
        auto node = HeadersNode(*m_chains.params, &dir.path());
        const auto loaded = Load(*node, SnapFile(), m_chains.Image(110));
        ASSERT_TRUE(loaded) << util::ResultErrorString(loaded).original;
        FlushAll(*node);
    }
    TestNode node{*m_chains.params, 0, {}, &dir.path()};
    ChainstateManager& cm = *node.m_chainman;
    std::lock_guard<RecursiveMutex> lock{cs_main};
    ASSERT_TRUE(cm.DetectSnapshotChainstate());
    cm.m_snapshot_chainstate->InitCoinsDB(8 << 20, false, false);
    cm.m_snapshot_chainstate->InitCoinsCache(8 << 20);
    ASSERT_TRUE(cm.LoadBlockIndex());
    // Before the tips are loaded: what the index alone gives.
    const CBlockIndex* base = cm.m_blockman.LookupBlockIndex(row.block_hash);
    ASSERT_NE(base, nullptr);
    ASSERT_FALSE(base->nStatus & BLOCK_HAVE_DATA);
    ASSERT_FALSE(base->HasValidity(BLOCK_VALID_TRANSACTIONS));
    const auto& candidates = cm.m_snapshot_chainstate->setBlockIndexCandidates;
    const auto is_candidate = [&](const CBlockIndex* index) { return std::find(candidates.begin(), candidates.end(), index) != candidates.end(); };
    EXPECT_TRUE(is_candidate(base));
    for (const int h : {109, 111, 200}) {
        const CBlockIndex* other = cm.m_blockman.LookupBlockIndex(m_chains.blocks[h - 1]->GetHash());
        ASSERT_NE(other, nullptr);
        EXPECT_FALSE(is_candidate(other)) << h;
    }
}

namespace {

/** A coin of the image changed in place, the rest as written. */
std::map<COutPoint, Coin> ChangedCoins(int height, const std::function<void(Coin&)>& change, size_t which = 0)
{
    std::map<COutPoint, Coin> coins = Chains().coins_at.at(height);
    auto it = coins.begin();
    std::advance(it, which);
    change(it->second);
    return coins;
}

SnapshotImage ChangedImage(int height, const std::function<void(Coin&)>& change)
{
    return WriteImage(*Chains().params, Chains().Row(height).block_hash, ChangedCoins(height, change));
}

std::vector<unsigned char> Cut(const SnapshotImage& image, size_t end)
{
    return {image.bytes.begin(), image.bytes.begin() + static_cast<std::ptrdiff_t>(end)};
}

/** The node and file a refusal row works on. */
struct RefusalSetup {
    TestNode& node;
    const fs::path& file;
};

struct RefusalRow {
    const char* name;
    //! Does the refused activation; returns its result.
    std::function<util::Result<CBlockIndex*>(RefusalSetup&)> attempt;
    std::string expected;
    //! A good load afterwards still succeeds (not after a second activation).
    bool good_load_after{true};
    //! The node's headers: up to the highest base the row loads.
    int headers{110};
};

/** Reads the header as the loading command does (its failures as the error), then activates. */
util::Result<CBlockIndex*> LoadBytes(RefusalSetup& s, const std::vector<unsigned char>& bytes)
{
    const auto f = OpenImage(s.file, bytes, 0);
    node::SnapshotMetadata metadata{s.node.m_chainman->GetParams().MessageStart()};
    try {
        *f >> metadata;
    } catch (const std::ios_base::failure& e) {
        return util::Error{Untranslated(e.what())};
    }
    return s.node.m_chainman->ActivateSnapshot(*f, metadata, false);
}

util::Result<CBlockIndex*> LoadImage(RefusalSetup& s, const SnapshotImage& image) { return LoadBytes(s, image.bytes); }

/** The image at 110 with header bytes from `offset` replaced. */
std::vector<unsigned char> HeaderPatched(size_t offset, const std::vector<unsigned char>& bytes)
{
    std::vector<unsigned char> out = Chains().Image(110).bytes;
    std::copy(bytes.begin(), bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(offset));
    return out;
}

/** The image at 110 with the bytes from `offset` on replaced. */
SnapshotImage Patched(size_t offset_from_coin, size_t coin, const std::vector<unsigned char>& bytes)
{
    SnapshotImage image = Chains().Image(110);
    const size_t at = image.coin_offsets.at(coin) + offset_from_coin;
    std::vector<unsigned char> out(image.bytes.begin(), image.bytes.begin() + static_cast<std::ptrdiff_t>(at));
    out.insert(out.end(), bytes.begin(), bytes.end());
    out.insert(out.end(), image.bytes.begin() + static_cast<std::ptrdiff_t>(at) + 1, image.bytes.end());
    image.bytes = std::move(out);
    return image;
}

std::string Truncated(size_t coins) { return strprintf("Population failed: Bad snapshot format or truncated snapshot after deserializing %d coins", coins); }

std::vector<RefusalRow> RefusalRows()
{
    const SnapshotChains& c = Chains();
    const SnapshotImage good = c.Image(110);
    const size_t n = good.coins;
    const auto changed_amount = ChangedCoins(110, [](Coin& coin) { coin.out.nValue += 1; });
    const std::string changed_hash = test_chain::CoinsSetHash(changed_amount).ToString();
    const std::string hash_text = strprintf("Population failed: Bad snapshot content hash: expected %s, got ", c.Row(110).utxo_set_hash.ToString());
    const MessageStartChars testnet_start = CChainParams::TestNet()->MessageStart();
    const std::vector<unsigned char> testnet_magic(testnet_start.begin(), testnet_start.end());
    return {
        {"wrong magic", [](RefusalSetup& s) { return LoadBytes(s, HeaderPatched(4, {0xfe})); },
         "Invalid UTXO set snapshot magic bytes. Please check if this is indeed a snapshot file or if you are using an outdated snapshot format."},
        {"version 1", [](RefusalSetup& s) { return LoadBytes(s, HeaderPatched(5, {1, 0})); },
         "Version of snapshot 1 does not match any of the supported versions."},
        {"version 3", [](RefusalSetup& s) { return LoadBytes(s, HeaderPatched(5, {3, 0})); },
         "Version of snapshot 3 does not match any of the supported versions."},
        {"test-kiv magic", [testnet_magic](RefusalSetup& s) { return LoadBytes(s, HeaderPatched(7, testnet_magic)); },
         "The network of the snapshot (test-kiv) does not match the network of this node (regtest)."},
        {"unknown magic", [](RefusalSetup& s) { return LoadBytes(s, HeaderPatched(7, {1, 2, 3, 4})); },
         "This snapshot has been created for an unrecognized network. This could be a custom signet, a new testnet or possibly caused by data corruption."},
        {"under 51 bytes", [](RefusalSetup& s) { return LoadBytes(s, Cut(Chains().Image(110), 50)); }, "AutoFile::read: end of file"},
        {"unknown base",
         [](RefusalSetup& s) {
             return LoadImage(s, WriteImage(*Chains().params, Chains().blocks[49]->GetHash(), Chains().coins_at.at(110)));
         },
         strprintf("assumeutxo block hash in snapshot metadata not recognized (hash: %s). The following snapshot heights are available: 110, 200, 299",
                   c.blocks[49]->GetHash().ToString())},
        {"base header failed",
         [](RefusalSetup& s) {
             {
                 std::lock_guard<RecursiveMutex> lock{cs_main};
                 s.node.m_chainman->m_blockman.LookupBlockIndex(Chains().Row(200).block_hash)->nStatus |= BLOCK_FAILED_VALID;
             }
             auto r = LoadImage(s, Chains().Image(200));
             std::lock_guard<RecursiveMutex> lock{cs_main};
             s.node.m_chainman->m_blockman.LookupBlockIndex(Chains().Row(200).block_hash)->nStatus &= ~BLOCK_FAILED_VALID;
             return r;
         },
         strprintf("The base block header (%s) is part of an invalid chain", c.Row(200).block_hash.ToString()), true, 200},
        {"non-empty pool",
         [](RefusalSetup& s) {
             const auto pool = MakeTestPool();
             PoolAdd(*pool, PoolEntry(Chains().blocks[150]->vtx[1], 1000));
             s.node.m_cs->m_mempool = pool.get();
             auto r = LoadImage(s, Chains().Image(110));
             s.node.m_cs->m_mempool = nullptr;
             return r;
         },
         "Can't activate a snapshot when mempool not empty"},
        {"second activation",
         [](RefusalSetup& s) {
             EXPECT_TRUE(LoadImage(s, Chains().Image(110)));
             return LoadImage(s, Chains().Image(200));
         },
         "Can't activate a snapshot-based chainstate more than once", false, 200},
        {"active tip with more work",
         [](RefusalSetup& s) {
             Submit(s.node, 1, 111);
             return LoadImage(s, Chains().Image(110));
         },
         "Population failed: Work does not exceed active chainstate", false},
        {"group count above coins left", [](RefusalSetup& s) { return LoadImage(s, Chains().Image(110, {.last_group_extra = 1})); },
         "Population failed: Mismatch in coins count in snapshot metadata and actual snapshot data"},
        {"cut at a group",
         [](RefusalSetup& s) {
             const SnapshotImage image = Chains().Image(110);
             return LoadBytes(s, Cut(image, image.group_offsets.at(3)));
         },
         ""},
        {"cut in a coin",
         [](RefusalSetup& s) {
             const SnapshotImage image = Chains().Image(110);
             return LoadBytes(s, Cut(image, image.coin_offsets.at(7) + 2));
         },
         Truncated(7)},
        {"cut in the last coin",
         [](RefusalSetup& s) {
             const SnapshotImage image = Chains().Image(110);
             return LoadBytes(s, Cut(image, image.bytes.size() - 1));
         },
         Truncated(n - 1)},
        {"one byte extra",
         [](RefusalSetup& s) {
             SnapshotImage image = Chains().Image(110);
             image.bytes.push_back(0);
             return LoadImage(s, image);
         },
         strprintf("Population failed: Bad snapshot - coins left over after deserializing %d coins", n)},
        {"header count one too high", [n](RefusalSetup& s) { return LoadImage(s, Chains().Image(110, {.header_count = n + 1})); }, Truncated(n)},
        {"header count one too low", [n](RefusalSetup& s) { return LoadImage(s, Chains().Image(110, {.header_count = n - 1})); }, ""},
        {"height above the base", [](RefusalSetup& s) { return LoadImage(s, ChangedImage(110, [](Coin& coin) { coin.nHeight = 111; })); },
         "Population failed: Bad snapshot data after deserializing 0 coins"},
        {"index 0xFFFFFFFF",
         [](RefusalSetup& s) { return LoadImage(s, Patched(0, 4, {0xfe, 0xff, 0xff, 0xff, 0xff})); }, Truncated(4)},
        {"amount above the money range",
         [](RefusalSetup& s) { return LoadImage(s, ChangedImage(110, [](Coin& coin) { coin.out.nValue = MAX_MONEY + 1; })); },
         "Population failed: Bad snapshot data after deserializing 0 coins - bad tx out value"},
        {"amount at the money range",
         [](RefusalSetup& s) { return LoadImage(s, ChangedImage(110, [](Coin& coin) { coin.out.nValue = MAX_MONEY; })); },
         hash_text + test_chain::CoinsSetHash(ChangedCoins(110, [](Coin& coin) { coin.out.nValue = MAX_MONEY; })).ToString()},
        {"non-canonical compact size",
         [](RefusalSetup& s) { return LoadImage(s, Patched(0, 5, {0xfd, 0x00, 0x00})); }, Truncated(5)},
        {"amount changed in range", [changed_amount](RefusalSetup& s) {
             return LoadImage(s, WriteImage(*Chains().params, Chains().Row(110).block_hash, changed_amount)); },
         hash_text + changed_hash},
        {"interrupt before hashing",
         [](RefusalSetup& s) {
             s.node.m_interrupt();
             auto r = LoadImage(s, Chains().Image(110));
             s.node.m_interrupt.reset();
             return r;
         },
         "Population failed: Aborting after an interrupt was requested"},
    };
}

/** The texts of rows whose count depends on the chain's group sizes. */
std::string ExpectedText(const RefusalRow& row)
{
    if (!row.expected.empty()) return row.expected;
    const SnapshotImage image = Chains().Image(110);
    const std::string name = row.name;
    if (name == "cut at a group") {
        size_t before = 0;
        while (image.coin_offsets[before] < image.group_offsets[3]) ++before;
        return Truncated(before);
    }
    // One too low: the last group holds more than is left unless it has one coin.
    const size_t last_group_coins = image.coins - [&] {
        size_t before = 0;
        while (image.coin_offsets[before] < image.group_offsets.back()) ++before;
        return before;
    }();
    if (last_group_coins > 1) return "Population failed: Mismatch in coins count in snapshot metadata and actual snapshot data";
    return strprintf("Population failed: Bad snapshot - coins left over after deserializing %d coins", image.coins - 1);
}

} // namespace

// Every refused file or state leaves the data directory as it was, gives the fully validated
// chainstate its caches back and lets the next block connect; a good file then loads.
TEST_F(SnapshotTest, RefusalsLeaveTheNodeAsItWas)
{
    // The rows cut and patch at offsets of groups and coins; the independent reader finds
    // the same ones.
    {
        const SnapshotImage image = m_chains.Image(110);
        const auto f = OpenImage(SnapFile(), image.bytes);
        const auto fields = test_chain::SnapshotFieldOffsets(SnapFile());
        for (size_t g = 0; g < image.group_offsets.size(); ++g) EXPECT_EQ(fields.at(strprintf("g%d.txid", g)).offset, image.group_offsets[g]);
        for (size_t c = 0; c < image.coin_offsets.size(); ++c) EXPECT_EQ(fields.at(strprintf("c%d.index", c)).offset, image.coin_offsets[c]);
    }
    for (const RefusalRow& row : RefusalRows()) {
        SCOPED_TRACE(row.name);
        test_util::TempDir dir;
        auto node = HeadersNode(*m_chains.params, &dir.path(), row.headers);
        RefusalSetup setup{*node, SnapFile()};
        std::set<std::string> entries_before;
        for (const auto& e : fs::directory_iterator(dir.path())) entries_before.insert(e.path().filename().string());
        const auto result = row.attempt(setup);
        ASSERT_FALSE(result);
        EXPECT_EQ(util::ResultErrorString(result).original, ExpectedText(row));
        std::set<std::string> entries_after;
        for (const auto& e : fs::directory_iterator(dir.path())) entries_after.insert(e.path().filename().string());
        ChainstateManager& cm = *node->m_chainman;
        // A refused second activation leaves the first one's directory.
        if (!cm.m_snapshot_chainstate) EXPECT_EQ(entries_after, entries_before);
        EXPECT_TRUE(node->m_log.Fatal().empty());
        if (!row.good_load_after) continue;
        {
            std::lock_guard<RecursiveMutex> lock{cs_main};
            EXPECT_FALSE(cm.m_snapshot_chainstate);
            EXPECT_EQ(cm.m_ibd_chainstate->m_coinstip_cache_bytes, cm.m_total_coinstip_cache);
            EXPECT_EQ(cm.m_ibd_chainstate->m_coinsdb_cache_bytes, cm.m_total_coinsdb_cache);
        }
        Submit(*node, 1, 1);
        EXPECT_EQ(node->Tip()->nHeight, 1);
        const auto good = Load(*node, SnapFile(), m_chains.Image(110));
        EXPECT_TRUE(good) << util::ResultErrorString(good).original;
    }
}

// Refusals of the base block's header: unknown, or on a header chain beaten by a fork.
TEST_F(SnapshotTest, BaseHeaderRefusals)
{
    const AssumeutxoData& row = m_chains.Row(200);
    {
        auto node = HeadersNode(*m_chains.params, nullptr, 150);
        const auto r = Load(*node, SnapFile(), m_chains.Image(200));
        ASSERT_FALSE(r);
        EXPECT_EQ(util::ResultErrorString(r).original,
                  strprintf("The base block header (%s) must appear in the headers chain. Make sure all headers are syncing, and call "
                            "loadtxoutset again",
                            row.block_hash.ToString()));
    }
    {
        auto node = HeadersNode(*m_chains.params, nullptr, 200);
        // A fork from 190 whose headers outweigh the chain up to the base.
        CBlockHeader prev = m_chains.blocks[189]->GetBlockHeader();
        for (int i = 0; i < 20; ++i) {
            CBlockHeader h = prev;
            h.hashPrevBlock = prev.GetHash();
            h.nTime = prev.nTime + 1;
            h.nNonce = 0;
            while (!CheckProofOfWork(h.GetHash(), h.nBits, m_chains.params->GetConsensus())) ++h.nNonce;
            test_chain::AcceptHeader(*node->m_chainman, h);
            prev = h;
        }
        const auto r = Load(*node, SnapFile(), m_chains.Image(200));
        ASSERT_FALSE(r);
        EXPECT_EQ(util::ResultErrorString(r).original, "A forked headers-chain with more work than the chain with the snapshot base block header "
                                                 "exists. Please proceed to sync without AssumeUtxo.");
    }
}

namespace {

/** The inputs the blocks from `from` to `to` spend. */
std::set<COutPoint> SpentBy(int from, int to)
{
    std::set<COutPoint> spent;
    for (int h = from; h <= to; ++h) {
        for (const auto& tx : Chains().blocks[h - 1]->vtx) {
            if (tx->IsCoinBase()) continue;
            for (const auto& in : tx->vin) spent.insert(in.prevout);
        }
    }
    return spent;
}

/** The coins at 110 with one amount changed that blocks 111 to 115 do not spend. */
std::map<COutPoint, Coin> ChangedUnspentCoins()
{
    std::map<COutPoint, Coin> coins = Chains().coins_at.at(110);
    const std::set<COutPoint> spent = SpentBy(111, 115);
    for (auto& [out, coin] : coins) {
        if (spent.count(out)) continue;
        coin.out.nValue -= 1;
        break;
    }
    return coins;
}

struct CompletionRow {
    const char* name;
    //! The snapshot's coins differ from the chain's, and a test row holds their hash.
    bool changed;
    bool in_memory;
    //! A non-empty chainstate_snapshot_INVALID is there before.
    bool invalid_in_the_way;
    //! The height the background chainstate is given blocks up to.
    int background_to;
    //! The interrupt is set before the last of those blocks.
    bool interrupt_last;
    SnapshotValidationResult expected;
};

std::string InvalidSnapshotText(int tip, int base)
{
    return strprintf("%s failed to validate the -assumeutxo snapshot state. This indicates a hardware problem, or a bug in the software, "
                     "or a bad software modification that allowed an invalid snapshot to be loaded. As a result of this, the node will "
                     "shut down and stop using any state that was built on the snapshot, resetting the chain height from %d to %d. On "
                     "the next restart, the node will resume syncing from %d without using any snapshot data. Please report this "
                     "incident to %s, including how you obtained the snapshot. The invalid snapshot chainstate will be left on disk in "
                     "case it is helpful in diagnosing the issue that caused this error.",
                     PACKAGE_NAME, tip, base, base, PACKAGE_BUGREPORT);
}

} // namespace

// The background chainstate's arrival at the base: below it nothing happens; at it the hash
// decides, an interrupted hash decides nothing, and a wrong snapshot is put aside and the
// node stopped with the long text (also in memory, where there is no directory to move).
TEST_F(SnapshotTest, CompletionAtTheBase)
{
    using R = SnapshotValidationResult;
    const CompletionRow rows[]{
        {"one block below the base", false, false, false, 109, false, R::SKIPPED},
        {"at the base", false, false, false, 110, false, R::VALIDATED},
        {"interrupt while hashing", false, false, false, 110, true, R::STATS_FAILED},
        {"changed file", true, false, false, 110, false, R::HASH_MISMATCH},
        {"changed file, invalid directory in the way", true, false, true, 110, false, R::HASH_MISMATCH},
        {"changed file in memory", true, true, false, 110, false, R::HASH_MISMATCH},
    };
    const std::map<COutPoint, Coin> changed = ChangedUnspentCoins();
    std::vector<AssumeutxoData> changed_rows = m_chains.rows;
    changed_rows[0].utxo_set_hash = test_chain::CoinsSetHash(changed);
    const SnapshotParams changed_params{*m_chains.regtest, changed_rows};
    for (const CompletionRow& row : rows) {
        SCOPED_TRACE(row.name);
        test_util::TempDir dir;
        const CChainParams& params = row.changed ? static_cast<const CChainParams&>(changed_params) : *m_chains.params;
        {
            auto node = HeadersNode(params, &dir.path(), 115);
            if (row.invalid_in_the_way) {
                fs::create_directories(dir.path() / "chainstate_snapshot_INVALID");
                std::ofstream{dir.path() / "chainstate_snapshot_INVALID" / "left"} << "x";
            }
            const SnapshotImage image = row.changed ? WriteImage(params, m_chains.Row(110).block_hash, changed) : m_chains.Image(110);
            ASSERT_TRUE(Load(*node, SnapFile(), image, row.in_memory));
            Submit(*node, 111, 115);
            LogCapture log;
            Submit(*node, 1, row.background_to - (row.interrupt_last ? 1 : 0));
            if (row.interrupt_last) {
                node->m_interrupt();
                Submit(*node, row.background_to, row.background_to);
                node->m_interrupt.reset();
            }
            ChainstateManager& cm = *node->m_chainman;
            std::lock_guard<RecursiveMutex> lock{cs_main};
            EXPECT_EQ(cm.m_ibd_chainstate->m_chain.Height(), row.background_to);
            const bool invalid = row.expected == R::HASH_MISMATCH;
            EXPECT_EQ(cm.IsSnapshotActive(), !invalid);
            EXPECT_EQ(cm.IsSnapshotValidated(), row.expected == R::VALIDATED);
            if (row.expected == R::STATS_FAILED) {
                EXPECT_EQ(log.Matching("[snapshot] computing UTXO stats").size(), 1u);
                EXPECT_TRUE(log.Matching("[snapshot] failed to generate stats").empty());
            }
            // The background's result again: it is retired after success, the snapshot after failure.
            EXPECT_EQ(cm.MaybeCompleteSnapshotValidation(), row.expected == R::STATS_FAILED ? R::VALIDATED : R::SKIPPED);
            EXPECT_EQ(HasDir(dir.path(), "chainstate_snapshot"), !row.in_memory && (!invalid || row.invalid_in_the_way));
            EXPECT_EQ(HasDir(dir.path(), "chainstate_snapshot_INVALID/base_blockhash"), invalid && !row.in_memory && !row.invalid_in_the_way);
            std::vector<std::string> fatal = node->m_log.Fatal();
            if (!invalid) {
                EXPECT_TRUE(fatal.empty());
                continue;
            }
            ASSERT_EQ(fatal.size(), 1u);
            std::string text = InvalidSnapshotText(115, 110);
            if (row.invalid_in_the_way) {
                const std::string p = fs::PathToString(dir.path() / "chainstate_snapshot");
                text += strprintf("\nRename of '%s' -> '%s' failed. You should resolve this by manually moving or deleting the invalid "
                                  "snapshot directory %s, otherwise you will encounter the same error again on the next startup.",
                                  p, p + "_INVALID", p);
            }
            EXPECT_EQ(fatal[0], text);
            EXPECT_EQ(log.Matching("[snapshot] hash mismatch: actual=" + test_chain::CoinsSetHash(m_chains.coins_at.at(110)).ToString() +
                                   ", expected=" + changed_rows[0].utxo_set_hash.ToString())
                          .size(),
                      1u);
            // The disabled snapshot chainstate is still held: another load is refused
            // before it reads anything.
            const auto again = Load(*node, SnapFile(), image, row.in_memory);
            ASSERT_FALSE(again);
            EXPECT_EQ(util::ResultErrorString(again).original, "Can't activate a snapshot-based chainstate more than once");
            EXPECT_FALSE(cm.IsSnapshotActive());
        }
    }
}

namespace {
/** Leaves in datadir a snapshot at 110 whose background chainstate reached the base while a
 *  shutdown request cut the check of the set off: the check is left to the next start. */
void CutOffCompletion(const fs::path& datadir, const fs::path& file)
{
    auto node = HeadersNode(*Chains().params, &datadir, SHORT_TIP);
    ASSERT_TRUE(Load(*node, file, Chains().Image(110)));
    Submit(*node, 111, SHORT_TIP);
    Submit(*node, 1, 109);
    node->m_interrupt();
    Submit(*node, 110, 110);
    node->m_interrupt.reset();
    FlushAll(*node);
}
} // namespace

// An interrupted hash leaves the check to the next start, which proves the snapshot.
TEST_F(SnapshotTest, InterruptedCompletionIsRepeatedAtStart)
{
    test_util::TempDir dir;
    ASSERT_NO_FATAL_FAILURE(CutOffCompletion(dir.path(), SnapFile()));
    StartAndFinish(dir.path(), true, SHORT_TIP);
}

// Start-up's chainstate loading over a directory whose background chainstate reached the base
// while the snapshot's check was cut off: it proves the snapshot, removes the background
// chainstate and initialises again, leaving one chainstate at the tip. Under parameters whose
// row for the base does not match the set, the same directory fails with the snapshot text.
TEST_F(SnapshotTest, StartUpLoadingValidatesTheSnapshotAndCleansUp)
{
    test_util::TempDir made;
    ASSERT_NO_FATAL_FAILURE(CutOffCompletion(made.path(), SnapFile()));
    AssumeutxoData wrong_row{m_chains.Row(110)};
    wrong_row.utxo_set_hash = uint256{1};
    const SnapshotParams wrong_params{*m_chains.params, {wrong_row}};
    struct Row {
        const CChainParams& params;
        node::ChainstateLoadOutcome outcome;
        const char* message;
    };
    const Row rows[]{
        {*m_chains.params, node::ChainstateLoadOutcome::SUCCESS, ""},
        {wrong_params, node::ChainstateLoadOutcome::FAILURE,
         "UTXO snapshot failed to validate. Restart to resume normal initial block download, or try loading a different snapshot."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.message);
        test_util::TempDir dir;
        fs::copy(made.path(), dir.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        {
            util::SignalInterrupt interrupt;
            kernel::Notifications notifications;
            auto chainman = test_chain::MakeChainman(interrupt, row.params, dir.path(), notifications);
            LogCapture log;
            auto [outcome, message] = node::LoadChainstate(*chainman, node::CalculateCacheSizes(ArgsManager{}, 0), {});
            EXPECT_EQ(outcome, row.outcome);
            EXPECT_EQ(message.original, row.message);
            const bool cleaned = outcome == node::ChainstateLoadOutcome::SUCCESS;
            EXPECT_EQ(log.Matching("[snapshot] cleaning up unneeded background chainstate, then reinitializing").size(), cleaned ? 1u : 0u);
            if (!cleaned) continue;
            std::lock_guard<RecursiveMutex> lock{cs_main};
            EXPECT_EQ(chainman->GetAll().size(), 1u);
            EXPECT_FALSE(chainman->IsSnapshotActive());
            EXPECT_FALSE(chainman->IsSnapshotValidated());
            ASSERT_NE(chainman->ActiveTip(), nullptr);
            EXPECT_EQ(chainman->ActiveTip()->nHeight, SHORT_TIP);
        }
        ExpectOneChainstateAtTip(dir.path(), SHORT_TIP);
    }
}

namespace {

struct ReadRow {
    const char* name;
    //! The file's content; nothing for no file, and no directory at all with no_dir.
    std::optional<std::vector<unsigned char>> content;
    bool no_dir;
    std::optional<uint256> expected;
    const char* log_line;
    bool throws;
};

std::vector<unsigned char> HashBytes(const uint256& h, size_t size)
{
    std::vector<unsigned char> out(h.begin(), h.end());
    out.resize(size, 0xab);
    return out;
}

} // namespace

// The base-blockhash file: 32 bytes in serialisation order; what readers make of other files.
TEST_F(SnapshotTest, BaseBlockhashFile)
{
    const uint256 base = m_chains.Row(110).block_hash;
    {
        test_util::TempDir dir;
        auto node = HeadersNode(*m_chains.params, &dir.path());
        ASSERT_TRUE(Load(*node, SnapFile(), m_chains.Image(110)));
        std::ifstream in{dir.path() / "chainstate_snapshot" / "base_blockhash", std::ios::binary};
        const std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(in), {}};
        std::string hex;
        for (auto it = bytes.rbegin(); it != bytes.rend(); ++it) hex += strprintf("%02x", *it);
        EXPECT_EQ(hex, base.ToString());
    }
    const ReadRow rows[]{
        {"exact", HashBytes(base, 32), false, base, nullptr, false},
        {"33 bytes", HashBytes(base, 33), false, base, "[snapshot] warning: unexpected trailing data in ", false},
        {"31 bytes", HashBytes(base, 31), false, std::nullopt, nullptr, true},
        {"missing", std::nullopt, false, std::nullopt, "[snapshot] snapshot chainstate dir is malformed! no base blockhash file exists at path ", false},
        {"no directory", std::nullopt, true, std::nullopt, "[snapshot] cannot read base blockhash: no chainstate dir exists at path ", false},
    };
    for (const ReadRow& row : rows) {
        SCOPED_TRACE(row.name);
        test_util::TempDir dir;
        const fs::path chaindir = dir.path() / "chainstate_snapshot";
        if (!row.no_dir) fs::create_directories(chaindir);
        if (row.content) {
            std::ofstream out{chaindir / "base_blockhash", std::ios::binary};
            out.write(reinterpret_cast<const char*>(row.content->data()), static_cast<std::streamsize>(row.content->size()));
        }
        LogCapture log;
        if (row.throws) {
            try {
                node::ReadSnapshotBaseBlockhash(chaindir);
                ADD_FAILURE() << "no exception";
            } catch (const std::ios_base::failure& e) {
                EXPECT_NE(std::string{e.what()}.find("end of file"), std::string::npos) << e.what();
            }
            continue;
        }
        EXPECT_EQ(node::ReadSnapshotBaseBlockhash(chaindir), row.expected);
        if (row.log_line) EXPECT_EQ(log.Matching(row.log_line).size(), 1u);
        if (!row.log_line) EXPECT_TRUE(log.Matching("[snapshot] warning").empty());
    }
}

// What stands in the snapshot directory before a load: a stray file keeps the directory
// from being removed after a failure (fatal); a directory named like the base-blockhash
// file makes writing it fail, and the clean-up leaves nothing.
TEST_F(SnapshotTest, SnapshotDirectoryObstacles)
{
    {
        test_util::TempDir dir;
        auto node = HeadersNode(*m_chains.params, &dir.path());
        fs::create_directories(dir.path() / "chainstate_snapshot");
        std::ofstream{dir.path() / "chainstate_snapshot" / "stray"} << "x";
        SnapshotImage image = m_chains.Image(110);
        image.bytes.push_back(0);
        const auto r = Load(*node, SnapFile(), image);
        ASSERT_FALSE(r);
        const std::vector<std::string> fatal = node->m_log.Fatal();
        ASSERT_EQ(fatal.size(), 1u);
        EXPECT_EQ(fatal[0], strprintf("Failed to remove snapshot chainstate dir (%s). Manually remove it before restarting.\n",
                                      fs::PathToString(dir.path() / "chainstate_snapshot")));
        EXPECT_TRUE(HasDir(dir.path(), "chainstate_snapshot/stray"));
        std::lock_guard<RecursiveMutex> lock{cs_main};
        EXPECT_FALSE(DeleteCoinsDBFromDisk(dir.path() / "chainstate_snapshot", true));
    }
    {
        test_util::TempDir dir;
        auto node = HeadersNode(*m_chains.params, &dir.path());
        fs::create_directories(dir.path() / "chainstate_snapshot" / "base_blockhash");
        const auto r = Load(*node, SnapFile(), m_chains.Image(110));
        ASSERT_FALSE(r);
        EXPECT_EQ(util::ResultErrorString(r).original, "could not write base blockhash");
        EXPECT_FALSE(HasDir(dir.path(), "chainstate_snapshot"));
        EXPECT_TRUE(node->m_log.Fatal().empty());
    }
}

namespace {

/** A node's directory with the headers written, as a child starts from it. */
std::unique_ptr<TestNode> FlushedHeadersNode(const fs::path& datadir,
                                             const std::function<void(kernel::ChainstateManagerOpts&)>& adjust = {}, int tip = CHAIN_HEIGHT)
{
    auto node = HeadersNode(*Chains().params, &datadir, tip, adjust);
    FlushAll(*node);
    return node;
}

void StartAndFinish(const fs::path& datadir, bool expect_detected, int tip)
{
    bool done = false;
    {
        TestNode node{*Chains().params, 0, {}, &datadir};
        const StartOutcome start = StartUp(node);
        EXPECT_EQ(start.detected, expect_detected);
        if (start.cleaned_up) EXPECT_EQ(start.completion, SnapshotValidationResult::VALIDATED);
        done = start.cleaned_up || !start.detected;
        if (!done) {
            for (int h = 1; h <= tip; ++h) test_chain::AcceptHeader(*node.m_chainman, Chains().blocks[h - 1]->GetBlockHeader());
            Submit(node, 111, tip);
            Submit(node, 1, 110);
            std::lock_guard<RecursiveMutex> lock{cs_main};
            EXPECT_TRUE(node.m_chainman->IsSnapshotValidated());
            FlushAll(node);
        }
    }
    if (!done) {
        TestNode node{*Chains().params, 0, {}, &datadir};
        const StartOutcome start = StartUp(node);
        EXPECT_EQ(start.completion, SnapshotValidationResult::VALIDATED);
        EXPECT_TRUE(start.cleaned_up);
    }
    ExpectOneChainstateAtTip(datadir, tip);
}

/** A child that loads the snapshot at 110 and validates it up to `tip`, then stops before any restart. */
bool ValidatedChild(const fs::path& datadir, const fs::path& file, int tip = CHAIN_HEIGHT)
{
    auto node = FlushedHeadersNode(datadir, {}, tip);
    if (!Load(*node, file, Chains().Image(110))) return false;
    Submit(*node, 111, tip);
    Submit(*node, 1, 110);
    FlushAll(*node);
    std::_Exit(node->m_chainman->IsSnapshotValidated() ? 0 : 1);
}

struct KillRow {
    const char* name;
    //! Runs in the child over the directory and ends it; none for a copy of the validated one.
    std::function<bool(const fs::path& datadir, const fs::path& file)> child;
    //! Renames done by hand afterwards.
    std::vector<std::pair<const char*, const char*>> renames;
    bool detected;
};

} // namespace

// A node stopped at any step of a snapshot's life starts on its directory and ends with one
// fully validated chainstate holding the tip's coins.
TEST_F(SnapshotTest, KilledNodesStartAgain)
{
    const KillRow rows[]{
        {"right after activation",
         [](const fs::path& datadir, const fs::path& file) {
             auto node = FlushedHeadersNode(datadir, {}, SHORT_TIP);
             if (!Load(*node, file, Chains().Image(110))) return false;
             std::_Exit(0);
         },
         {}, true},
        {"during background validation",
         [](const fs::path& datadir, const fs::path& file) {
             auto node = FlushedHeadersNode(datadir, {}, SHORT_TIP);
             if (!Load(*node, file, Chains().Image(110))) return false;
             Submit(*node, 111, SHORT_TIP);
             Submit(*node, 1, 60);
             FlushAll(*node);
             Submit(*node, 61, 70);
             std::_Exit(0);
         },
         {}, true},
        {"after validation", {}, {}, true},
        {"between the clean-up's renames", {}, {{"chainstate", "chainstate_todelete"}}, true},
        {"after the clean-up's renames", {}, {{"chainstate", "chainstate_todelete"}, {"chainstate_snapshot", "chainstate"}}, false},
    };
    if (const auto task = ChildTask()) {
        if (task->first == "validate") _exit(ValidatedChild(task->second, SnapFile(), SHORT_TIP) ? 0 : 1);
        for (const KillRow& row : rows) {
            if (task->first == row.name) _exit(row.child(task->second, SnapFile()) ? 0 : 1);
        }
        _exit(2);
    }
    // The rows without a child of their own start from copies of one validated directory.
    test_util::TempDir validated;
    ASSERT_TRUE(ExitedWithZero(RunChildTask("validate", validated.path())));
    for (const KillRow& row : rows) {
        SCOPED_TRACE(row.name);
        test_util::TempDir dir;
        if (row.child) {
            const int status = RunChildTask(row.name, dir.path());
            ASSERT_TRUE(ExitedWithZero(status)) << status;
        } else {
            fs::copy(validated.path(), dir.path(), fs::copy_options::recursive);
        }
        for (const auto& [from, to] : row.renames) fs::rename(dir.path() / from, dir.path() / to);
        StartAndFinish(dir.path(), row.detected, SHORT_TIP);
    }
}

namespace {

/** 120,001 coins at heights up to 110, each of its own transaction: the load checks for a
 *  flush every 120,000 coins, so it flushes them once on the way. */
std::vector<std::pair<COutPoint, Coin>> ManyCoins()
{
    std::vector<std::pair<COutPoint, Coin>> coins;
    coins.reserve(120001);
    for (uint32_t i = 0; i < 120001; ++i) {
        uint256 txid;
        WriteLE32(txid.begin(), i);
        txid.begin()[31] = 0x5a;
        coins.emplace_back(COutPoint{Txid::FromUint256(txid), i % 3}, Coin{CTxOut{1000 + i, CScript() << OP_TRUE}, 1 + static_cast<int>(i % 110), false});
    }
    return coins;
}

} // namespace

// A child killed inside a flush of a long load leaves a directory without base-blockhash
// file: start-up does not take it, the node runs, and a snapshot of the same base then loads
// over it (a small one: any coin left of the stale directory would change its hash).
TEST_F(SnapshotTest, KillInALoadFlushLeavesAStaleDirectoryThatTheNextLoadWipes)
{
    if (const auto task = ChildTask()) {
        // Only the child needs the large set, written straight to the file it loads. The load
        // never gets as far as the content hash, so the row of 110 serves as it is.
        test_chain::WriteCoinsSnapshot(SnapFile(), m_chains.params->MessageStart(), m_chains.Row(110).block_hash, ManyCoins());
        // Ends inside the load's first flush, with status 0.
        TestNode node{*m_chains.params, 0, [](kernel::ChainstateManagerOpts& o) {
                          o.coins_view_options = CoinsViewOptions{.batch_size_limit = 1, .crash_ratio = 1};
                      }, &task->second};
        node.Start();
        for (int h = 1; h <= 110; ++h) test_chain::AcceptHeader(*node.m_chainman, m_chains.blocks[h - 1]->GetBlockHeader());
        LoadWrittenFile(node, SnapFile());
        _exit(1);
    }
    test_util::TempDir dir;
    ASSERT_TRUE(ExitedWithZero(RunChildTask("load", dir.path())));
    ASSERT_TRUE(HasDir(dir.path(), "chainstate_snapshot"));
    EXPECT_FALSE(HasDir(dir.path(), "chainstate_snapshot/base_blockhash"));

    TestNode node{*m_chains.params, 0, {}, &dir.path()};
    LogCapture log;
    EXPECT_FALSE(StartUp(node).detected);
    EXPECT_EQ(log.Matching("[snapshot] snapshot chainstate dir is malformed!").size(), 1u);
    for (int h = 1; h <= 110; ++h) test_chain::AcceptHeader(*node.m_chainman, m_chains.blocks[h - 1]->GetBlockHeader());
    Submit(node, 1, 1);
    const auto loaded = Load(node, SnapFile(), m_chains.Image(110));
    ASSERT_TRUE(loaded) << util::ResultErrorString(loaded).original;
    EXPECT_TRUE(node.m_log.Fatal().empty());
    std::lock_guard<RecursiveMutex> lock{cs_main};
    EXPECT_EQ(StatsHash(node.m_chainman->ActiveChainstate().CoinsDB(), node.m_chainman->m_blockman), m_chains.Row(110).utxo_set_hash);
}

namespace {

/** Makes this (single-threaded) process root of its own user and mount namespace; false
 *  where the system refuses. */
bool EnterOwnMountNamespace()
{
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    const auto write_file = [](const char* path, const std::string& text) {
        std::ofstream out{path};
        out << text;
        return static_cast<bool>(out.flush());
    };
    if (!write_file("/proc/self/setgroups", "deny")) return false;
    if (!write_file("/proc/self/uid_map", strprintf("0 %d 1", uid))) return false;
    if (!write_file("/proc/self/gid_map", strprintf("0 %d 1", gid))) return false;
    return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

constexpr int CHILD_REFUSED{77};

} // namespace

// The clean-up's second rename fails (the snapshot directory is a mount point): the fatal
// text names it and the error reaches the caller; the next start puts the retired directory
// back and runs the clean-up again.
TEST_F(SnapshotTest, FailedCleanupRenameIsRepairedAtTheNextStart)
{
    if (const auto task = ChildTask()) {
        const fs::path& datadir = task->second;
        if (task->first == "validate") _exit(ValidatedChild(datadir, SnapFile(), SHORT_TIP) ? 0 : 1);
        if (!EnterOwnMountNamespace()) _exit(CHILD_REFUSED);
        const std::string p = fs::PathToString(datadir / "chainstate_snapshot");
        if (mount(p.c_str(), p.c_str(), nullptr, MS_BIND, nullptr) != 0) _exit(CHILD_REFUSED);
        bool ok = false;
        try {
            TestNode node{*Chains().params, 0, {}, &datadir};
            try {
                StartUp(node);
            } catch (const fs::filesystem_error& e) {
                const std::vector<std::string> fatal = node.m_log.Fatal();
                ok = e.code() == std::errc::device_or_resource_busy && fatal.size() == 1 &&
                     fatal[0] == strprintf("Rename of '%s' -> '%s' failed. Cannot clean up the background chainstate leveldb directory.",
                                           p, fs::PathToString(datadir / "chainstate"));
            }
        } catch (...) {
        }
        _exit(ok && !fs::exists(datadir / "chainstate") && fs::exists(datadir / "chainstate_todelete") ? 0 : 1);
    }
    test_util::TempDir dir;
    ASSERT_TRUE(ExitedWithZero(RunChildTask("validate", dir.path())));
    const int status = RunChildTask("busy", dir.path());
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == CHILD_REFUSED) GTEST_SKIP() << "no user and mount namespace here";
    ASSERT_EQ(WEXITSTATUS(status), 0);
    StartAndFinish(dir.path(), true, SHORT_TIP);
}

namespace {

std::string SnapshotRowText(int height, const uint256& utxo_hash, uint64_t chain_tx_count, const uint256& block_hash)
{
    return strprintf("{%d, HashFromHex(\"%s\"), %d, HashFromHex(\"%s\")}", height, utxo_hash.ToString(), chain_tx_count, block_hash.ToString());
}

} // namespace

// The regtest rows are the reference chain's sets at 110, 200 and 299, as a node that
// connected it writes them; on a mismatch the rows to put in the parameters are printed.
// The recipe spends fan-outs of the same run only, so the rows hold for a chain mined in one
// run (a chain mined in steps differs from 131 on): the first 299 of the suite's cached blocks.
TEST(SnapshotRowsTest, RegtestRowsAreTheReferenceChainsSets)
{
    const SnapshotChains& chains = Chains();
    activation_test::TestNode node{*chains.regtest};
    node.Start();
    std::vector<std::string> computed, pinned;
    for (const AssumeutxoData& row : chains.regtest->Snapshots()) pinned.push_back(SnapshotRowText(row.height, row.utxo_set_hash, row.chain_tx_count, row.block_hash));
    for (const int height : SNAP_HEIGHTS) {
        while (node.Tip()->nHeight < height) ASSERT_TRUE(node.Submit(chains.blocks.at(node.Tip()->nHeight)));
        const fs::path file{node.m_dir.path() / ("utxo-" + std::to_string(height) + ".dat")};
        const test_chain::SnapshotWritten written{test_chain::WriteChainstateSnapshot(*node.m_cs, file)};
        ASSERT_EQ(written.base_height, height);
        computed.push_back(SnapshotRowText(written.base_height, written.txoutset_hash, written.chain_tx_count, written.base_hash));

        // The independent reader finds the same set in the file, under both hashes.
        const test_chain::SnapshotOracleHashes oracle{test_chain::SnapshotOracleHash(file)};
        EXPECT_EQ(oracle.coins, written.coins_written);
        EXPECT_EQ(oracle.serialized, written.txoutset_hash);
        std::optional<kernel::CCoinsStats> muhash;
        {
            std::lock_guard<RecursiveMutex> lock{cs_main};
            muhash = kernel::ComputeUTXOStats(kernel::CoinStatsHashType::MUHASH, &node.m_cs->CoinsDB(), node.m_chainman->m_blockman);
        }
        ASSERT_TRUE(muhash);
        EXPECT_EQ(oracle.muhash, muhash->hashSerialized);
        EXPECT_EQ(muhash->coins_count, written.coins_written);
    }
    EXPECT_EQ(computed, pinned) << "snapshots = {" << computed[0] << ",\n" << computed[1] << ",\n" << computed[2] << "};";
}
