// Compact block payloads and the reconstruction of one block from a pool and the extra ring.

#include <blockencodings.h>
#include <chainparams.h>
#include <consensus/merkle.h>
#include <consensus/validation.h>
#include <pow.h>
#include <streams.h>
#include <test/net/compact_block_util.h>
#include <test/net/transport_test_util.h>
#include <test/node/txmempool_fixture.h>
#include <test/util/log_capture.h>
#include <logging.h>

#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <vector>

// Named: the unity build puts several test files into one unit.
namespace blockencodings_tests {

using namespace compact_test;

// Serializes with the type's own stream operator into memory. A std::ios_base::failure from that
// operator passes through untouched, which is what WriteFailure relies on.
template <typename T>
std::string Bytes(const T& obj)
{
    DataStream s;
    s << obj;
    return s.str();
}

// T must be default constructible. Bytes left over after the object fail the test but don't stop
// it, so a caller still gets the parsed object back.
template <typename T>
T Read(const std::string& bytes)
{
    DataStream s{MakeByteSpan(bytes)};
    T obj;
    s >> obj;
    EXPECT_TRUE(s.empty());
    return obj;
}

/** The text of the failure reading bytes as T, empty when it succeeds. */
template <typename T>
std::string ReadFailure(const std::string& bytes)
{
    try {
        Read<T>(bytes);
    } catch (const std::ios_base::failure& e) {
        return e.what();
    }
    return "";
}
// Counterpart of ReadFailure for writing: the bytes are thrown away, and an empty result means the
// object could be serialized.
template <typename T>
std::string WriteFailure(const T& obj)
{
    try {
        Bytes(obj);
    } catch (const std::ios_base::failure& e) {
        return e.what();
    }
    return "";
}

// The block check reads the selected chain's rules: the blocks here are regtest blocks.
class CompactBlockTest : public ::testing::Test
{
protected:
    // The selected chain is global to the process, so TearDownTestSuite selects the main chain
    // again for suites that run afterwards.
    static void SetUpTestSuite()
    {
        transport_test::SetupProcess();
        SelectParams(ChainType::REGTEST);
    }
    static void TearDownTestSuite() { SelectParams(ChainType::MAIN); }

    void AddToPool(const std::vector<CTransactionRef>& txs)
    {
        for (const auto& tx : txs) PoolAdd(*m_pool, PoolEntry(tx, 1000));
    }
    /** The positions InitData left empty. */
    static std::vector<uint16_t> Missing(const PartiallyDownloadedBlock& partial, size_t n)
    {
        // n must be the full transaction count of the block, coinbase included. Positions come out
        // ascending, and At keeps that order, so the result can be handed to FillBlock, which
        // takes the missing transactions in block order.
        std::vector<uint16_t> missing;
        for (size_t i = 0; i < n; ++i) {
            if (!partial.IsTxAvailable(i)) missing.push_back(static_cast<uint16_t>(i));
        }
        return missing;
    }
    static std::vector<CTransactionRef> At(const CBlock& block, const std::vector<uint16_t>& positions)
    {
        // Positions index vtx directly without a bounds check, so they must come from the same
        // block.
        std::vector<CTransactionRef> txs;
        for (uint16_t p : positions) txs.push_back(block.vtx[p]);
        return txs;
    }

    // GoogleTest builds a new fixture object for each test, so each starts with its own pool.
    // Partial blocks get only a raw pointer to it and are locals of the tests, so the pool
    // outlives them.
    std::unique_ptr<CTxMemPool> m_pool{MakeTestPool()};
};

TEST_F(CompactBlockTest, PayloadsRoundTripAndRefuseWhatTheyMust)
{
    // Three transactions plus the coinbase make four positions. The coinbase at position 0 is sent
    // in full and gets no short id, so short_ids[i - 1] belongs to vtx[i].
    const CBlock block{BlockOf(Txs(1, 3))};
    const CBlockHeaderAndShortTxIDs compact{block, 0x0123456789abcdef};
    ASSERT_EQ(compact.short_ids.size(), 3U);
    ASSERT_EQ(compact.prefilled.size(), 1U);
    const std::string bytes{Bytes(compact)};
    // Header, nonce, count, 6 bytes per id, count, index, coinbase with witness.
    EXPECT_EQ(bytes.size(), 80 + 8 + 1 + 18 + 1 + 1 + GetSerializeSize(SER_WITH_WITNESS(*block.vtx[0])));
    EXPECT_EQ(GetSerializeSize(compact), bytes.size());
    const auto back = Read<CBlockHeaderAndShortTxIDs>(bytes);
    EXPECT_EQ(back.short_ids, compact.short_ids);
    EXPECT_EQ(back.block_header.GetHash(), block.GetHash());
    // The keys come back with the read: the ids of the read object match its transactions.
    for (size_t i = 1; i < block.vtx.size(); ++i) EXPECT_EQ(back.ShortIdOf(block.vtx[i]->GetWitnessHash()), compact.short_ids[i - 1]);
    // An id travels as 6 bytes, so it has to stay below 2^48 even though memory holds it in 64
    // bits.
    for (uint64_t id : compact.short_ids) EXPECT_LT(id, uint64_t{1} << 48);

    // 40,000 ids and 30,000 prefilled entries are more positions than 16 bits hold.
    {
        DataStream s;
        s << block.GetBlockHeader() << uint64_t{0};
        WriteCompactSize(s, 40000);
        const std::string ids(40000 * 6, '\0');
        s.write(MakeByteSpan(ids));
        WriteCompactSize(s, 30000);
        // One zero byte is the CompactSize form of differential index 0, so the prefilled entries
        // sit at 0 to 29,999, each within range. Only the total of 70,000 positions exceeds the
        // 65,536 that 16 bits can number.
        for (int i = 0; i < 30000; ++i) s << uint8_t{0} << SER_WITH_WITNESS(*block.vtx[1]);
        EXPECT_EQ(ReadFailure<CBlockHeaderAndShortTxIDs>(s.str()), "indexes overflowed 16 bits");
    }
    {
        DataStream s;
        s << block.GetBlockHeader() << uint64_t{0};
        WriteCompactSize(s, 0);
        WriteCompactSize(s, 1);
        // Here the total is a single entry, but its index is one past the largest 16-bit value, so
        // reading the index itself fails before any sum is formed.
        WriteCompactSize(s, 65536);
        s << SER_WITH_WITNESS(*block.vtx[1]);
        EXPECT_EQ(ReadFailure<CBlockHeaderAndShortTxIDs>(s.str()), "CompactSize exceeds limit of type");
    }
    // The low 48 bits of this id are all zero. Truncating it would silently send id 0, so the
    // writer has to throw instead.
    CBlockHeaderAndShortTxIDs wide{compact};
    wide.short_ids[1] = uint64_t{1} << 48;
    EXPECT_EQ(WriteFailure(wide), "CustomUintFormatter value out of range");

    // getblocktxn: differential on the wire, absolute in memory.
    BlockTxnRequest req{block.GetHash(), {0, 2, 3, 700}};
    const std::string req_bytes{Bytes(req)};
    // After the 32-byte hash comes the count 4, then each index minus the previous one minus 1: 0,
    // 1, 0 and 700 - 3 - 1 = 696, which is 0x02b8 behind the 0xfd marker. The explicit length is
    // needed because the literal contains zero bytes.
    EXPECT_EQ(req_bytes.substr(32), std::string("\x04\x00\x01\x00\xfd\xb8\x02", 7));
    EXPECT_EQ(Read<BlockTxnRequest>(req_bytes).indexes, req.indexes);
    // Indexes must strictly ascend: going from 5 to 3 would need the difference -3, which the wire
    // format can't express.
    EXPECT_EQ(WriteFailure(BlockTxnRequest{uint256::ONE, {5, 3}}), "differential value overflow");
    // The first case reads 65535 and then a difference of 0, which means position 65536. The
    // second carries 65536 as its only value.
    for (const auto& [name, wire] : std::vector<std::pair<std::string, std::string>>{
             {"sum beyond 16 bits", std::string("\x02\xfd\xff\xff\x00", 5)},
             {"one value beyond", std::string("\x01\xfe\x00\x00\x01\x00", 6)},
         }) {
        EXPECT_EQ(ReadFailure<BlockTxnRequest>(std::string(32, '\0') + wire), "differential value overflow") << name;
    }
    // The top position itself is fine.
    EXPECT_EQ(Read<BlockTxnRequest>(std::string(32, '\0') + std::string("\x01\xfd\xff\xff", 4)).indexes,
              std::vector<uint16_t>{65535});

    const BlockTxnResponse resp{block.GetHash(), {block.vtx[2], block.vtx[3]}};
    const auto resp_back = Read<BlockTxnResponse>(Bytes(resp));
    ASSERT_EQ(resp_back.txs.size(), 2U);
    // The witness hash covers the witness too, so this also shows that responses carry
    // transactions with their witness data.
    EXPECT_EQ(resp_back.txs[1]->GetWitnessHash(), block.vtx[3]->GetWitnessHash());
}

TEST_F(CompactBlockTest, InitDataRefusesInconsistentCompactBlocks)
{
    const CBlock block{BlockOf(Txs(1, 2))};
    const CBlockHeaderAndShortTxIDs good{block, 7};
    // Each call uses a new partial block because one object accepts InitData only once. The pool
    // is still empty here, so the status depends on the compact block alone.
    const auto init = [&](const CBlockHeaderAndShortTxIDs& c) { return PartiallyDownloadedBlock{m_pool.get()}.InitData(c, {}); };

    CBlockHeaderAndShortTxIDs null_header{good};
    // A header counts as null when nBits is zero, whatever its other fields hold.
    null_header.block_header.nBits = 0;
    CBlockHeaderAndShortTxIDs empty{good};
    empty.short_ids.clear();
    empty.prefilled.clear();
    CBlockHeaderAndShortTxIDs beyond{good};
    beyond.short_ids = {1};
    // One short id and two prefilled entries make three positions, 0 to 2. The second entry's
    // differential index 5 puts it at 0 + 5 + 1 = 6, outside the block.
    beyond.prefilled = {{0, block.vtx[0]}, {5, block.vtx[1]}};
    CBlockHeaderAndShortTxIDs hollow{good};
    hollow.prefilled[0].tx = MakeTransactionRef(CMutableTransaction{});
    CBlockHeaderAndShortTxIDs at_limit{good};
    // With no prefilled entries the ids alone make up the count. They are distinct and
    // consecutive, so neither a duplicate nor a crowded bucket can decide the result before the
    // size limit does.
    at_limit.prefilled.clear();
    at_limit.short_ids.resize(MAX_COMPACT_TXS);
    for (size_t i = 0; i < at_limit.short_ids.size(); ++i) at_limit.short_ids[i] = i;
    CBlockHeaderAndShortTxIDs over_limit{at_limit};
    over_limit.short_ids.push_back(MAX_COMPACT_TXS);
    CBlockHeaderAndShortTxIDs equal_ids{good};
    // Two transactions of a valid block can share a short id by chance, so this ends in FAILED,
    // unlike the malformed inputs above, which are INVALID.
    equal_ids.short_ids[1] = equal_ids.short_ids[0];

    EXPECT_EQ(init(good), CompactReadStatus::COMPACT_READ_OK);
    EXPECT_EQ(init(null_header), CompactReadStatus::COMPACT_READ_INVALID);
    EXPECT_EQ(init(empty), CompactReadStatus::COMPACT_READ_INVALID);
    EXPECT_EQ(init(beyond), CompactReadStatus::COMPACT_READ_INVALID);
    EXPECT_EQ(init(hollow), CompactReadStatus::COMPACT_READ_INVALID);
    EXPECT_EQ(init(at_limit), CompactReadStatus::COMPACT_READ_OK);
    EXPECT_EQ(init(over_limit), CompactReadStatus::COMPACT_READ_INVALID);
    EXPECT_EQ(init(equal_ids), CompactReadStatus::COMPACT_READ_FAILED);

    // Differential indexes 0 and 0 are positions 0 and 1; the short ids fill the rest.
    CBlockHeaderAndShortTxIDs two_first{good};
    // short_ids[1] belongs to position 2, the one place the two prefilled entries leave open.
    two_first.short_ids = {good.short_ids[1]};
    two_first.prefilled = {{0, block.vtx[0]}, {0, block.vtx[1]}};
    AddToPool({block.vtx[2]});
    PartiallyDownloadedBlock partial{m_pool.get()};
    ASSERT_EQ(partial.InitData(two_first, {}), CompactReadStatus::COMPACT_READ_OK);
    EXPECT_TRUE(Missing(partial, 3).empty());
    // Once initialised, never again.
    EXPECT_EQ(partial.InitData(good, {}), CompactReadStatus::COMPACT_READ_INVALID);
    CBlock out;
    // The refused second InitData must leave the first one's state intact, so the block can still
    // be completed, with nothing requested.
    ASSERT_EQ(partial.FillBlock(out, {}), CompactReadStatus::COMPACT_READ_OK);
    EXPECT_EQ(out.GetHash(), block.GetHash());
    // The block hash covers only the header, so the transactions themselves have to be checked
    // through a recomputed merkle root.
    EXPECT_EQ(BlockMerkleRoot(out), block.hashMerkleRoot);
}

TEST_F(CompactBlockTest, BucketOfTwelveIsKeptAndThirteenGivesUp)
{
    const CBlock block{BlockOf(Txs(1, 1))};
    const CBlockHeaderAndShortTxIDs base{block, 7};
    constexpr size_t IDS{100};
    // The map's table for this many ids; ids equal modulo its size share one bucket.
    const size_t buckets{std::unordered_map<uint64_t, uint16_t>(IDS).bucket_count()};
    for (const size_t crowd : {MAX_SHORT_ID_BUCKET, MAX_SHORT_ID_BUCKET + 1}) {
        CBlockHeaderAndShortTxIDs compact{base};
        compact.short_ids.clear();
        // The first ids differ by multiples of the table size and share bucket 5: with 103 buckets
        // they would be 5, 108, 211 and so on. The others land in bucket 5 + i modulo the size,
        // one each and never bucket 5, since the table has at least 100 buckets. This relies on
        // std::hash returning an integer unchanged.
        for (size_t i = 0; i < IDS; ++i) compact.short_ids.push_back(i < crowd ? 5 + i * buckets : 5 + 1000 * buckets + i);
        PartiallyDownloadedBlock partial{m_pool.get()};
        EXPECT_EQ(partial.InitData(compact, {}),
                  crowd > MAX_SHORT_ID_BUCKET ? CompactReadStatus::COMPACT_READ_FAILED : CompactReadStatus::COMPACT_READ_OK)
            << crowd;
    }
}

TEST_F(CompactBlockTest, ReconstructionFromPoolAndRingAndWhatIsMissing)
{
    LogCapture log;
    LogInstance().EnableCategory("cmpctblock");
    const auto txs = Txs(100, 12);
    const CBlock block{BlockOf(txs)};
    const CBlockHeaderAndShortTxIDs compact{block, 99};
    // Pool: 0..5; ring: 6, 7 and pool tx 0 again (no conflict), with an empty slot; missing: 8..11.
    AddToPool({txs.begin(), txs.begin() + 6});
    // Pool transactions the block doesn't contain, so the walk over the pool also meets entries
    // that match no short id.
    AddToPool(Txs(500, 20));
    const std::vector<CTransactionRef> ring{txs[6], nullptr, txs[0], txs[7]};
    // Runs one whole reconstruction with a damaged response: drop removes transactions from its
    // end, extra appends surplus ones, and wrong replaces the one at that index.
    const auto fill = [&](size_t drop, size_t extra, const std::optional<size_t> wrong = {}) {
        PartiallyDownloadedBlock partial{m_pool.get()};
        EXPECT_EQ(partial.InitData(compact, ring), CompactReadStatus::COMPACT_READ_OK);
        const auto missing_at = Missing(partial, block.vtx.size());
        // txs[i] sits at position i + 1 behind the coinbase, so the absent 8 to 11 show up as 9 to
        // 12.
        EXPECT_EQ(missing_at, (std::vector<uint16_t>{9, 10, 11, 12}));
        auto missing = At(block, missing_at);
        missing.resize(missing.size() - drop);
        for (size_t i = 0; i < extra; ++i) missing.push_back(block.vtx[1]);
        if (wrong) missing[*wrong] = block.vtx[1];
        CBlock out;
        const CompactReadStatus status{partial.FillBlock(out, missing)};
        if (status == CompactReadStatus::COMPACT_READ_OK) EXPECT_EQ(BlockMerkleRoot(out), block.hashMerkleRoot);
        // Consumed either way.
        EXPECT_EQ(partial.FillBlock(out, missing), CompactReadStatus::COMPACT_READ_INVALID);
        // Even the prefilled coinbase is reported as unavailable once FillBlock has run.
        EXPECT_FALSE(partial.IsTxAvailable(0));
        return status;
    };
    // The log adds up to the 13 positions: 1 prefilled, 6 from the pool plus 2 from the ring, and
    // 4 requested. It is checked before the other fills so that it holds just this one
    // reconstruction.
    EXPECT_EQ(fill(0, 0), CompactReadStatus::COMPACT_READ_OK);
    EXPECT_EQ(log.Matching(strprintf("Successfully reconstructed block %s with 1 txn prefilled, 8 txn from mempool (incl at least 2 "
                                  "from extra pool) and 4 txn requested",
                                  block.GetHash().ToString()))
                  .size(),
              1U);
    EXPECT_EQ(log.Matching("Reconstructed block " + block.GetHash().ToString() + " required tx").size(), 4U);
    // Too few or too many transactions contradict the request itself, so both are INVALID rather
    // than a possible collision.
    EXPECT_EQ(fill(1, 0), CompactReadStatus::COMPACT_READ_INVALID);
    EXPECT_EQ(fill(0, 1), CompactReadStatus::COMPACT_READ_INVALID);
    // A wrong transaction for a position: the root does not match, a probable collision.
    EXPECT_EQ(fill(0, 0, 2), CompactReadStatus::COMPACT_READ_FAILED);
    LogInstance().DisableCategory("cmpctblock");
}

TEST_F(CompactBlockTest, FiveMissingAreNotListedAndOtherCheckFailuresAreLeftToValidation)
{
    LogCapture log;
    LogInstance().EnableCategory("cmpctblock");
    const CBlock block{BlockOf(Txs(200, 5))};
    const CBlockHeaderAndShortTxIDs compact{block, 3};
    PartiallyDownloadedBlock partial{m_pool.get()};
    ASSERT_EQ(partial.InitData(compact, {}), CompactReadStatus::COMPACT_READ_OK);
    CBlock out;
    // The pool is empty, so all five positions after the coinbase are missing. Four missing
    // transactions were logged one by one in the previous test; with five only the summary line
    // appears.
    ASSERT_EQ(partial.FillBlock(out, At(block, Missing(partial, 6))), CompactReadStatus::COMPACT_READ_OK);
    EXPECT_FALSE(log.Matching("and 5 txn requested").empty());
    EXPECT_TRUE(log.Matching("required tx").empty());

    // Everything prefilled or pooled: an empty request completes it.
    AddToPool({block.vtx.begin() + 1, block.vtx.end()});
    for (const auto result : {BlockValidationResult::BLOCK_CONSENSUS_FAILURE, BlockValidationResult::BLOCK_COMMITMENT_MISMATCH}) {
        PartiallyDownloadedBlock failing{m_pool.get()};
        // Replaces the block check, so a failure can be chosen although the block is complete and
        // correct. It also verifies that FillBlock asks for both the proof of work and the merkle
        // root checks.
        failing.block_check_override = [&](const CBlock&, BlockValidationState& state, const Consensus::Params&, bool pow, bool root) {
            EXPECT_TRUE(pow && root);
            return state.MarkInvalid(result, "bad");
        };
        ASSERT_EQ(failing.InitData(compact, {}), CompactReadStatus::COMPACT_READ_OK);
        EXPECT_TRUE(Missing(failing, 6).empty());
        // A commitment mismatch may come from a short id matching the wrong transaction, so it
        // becomes FAILED. Other reasons become CHECK_FAILED and leave the verdict to full
        // validation.
        EXPECT_EQ(failing.FillBlock(out, {}), result == BlockValidationResult::BLOCK_COMMITMENT_MISMATCH
                                                  ? CompactReadStatus::COMPACT_READ_FAILED
                                                  : CompactReadStatus::COMPACT_READ_CHECK_FAILED);
    }
    LogInstance().DisableCategory("cmpctblock");
}

TEST_F(CompactBlockTest, TwoPoolTransactionsOfOneShortIdLeaveTheirPositionToTheRequest)
{
    const CBlock block{BlockOf(Txs(COLLISION_BLOCK, 3))};
    CBlockHeaderAndShortTxIDs compact{CollisionCompact()};
    const CTransactionRef first{PoolTx({PoolConfirmed(COLLISION_FIRST_ID)})}, second{PoolTx({PoolConfirmed(COLLISION_SECOND_ID)})};
    // The rest of the test needs two different transactions with one short id under this compact
    // block's keys. These assertions stop it early if a change to the helper's constants or to the
    // transaction format breaks that.
    ASSERT_NE(first->GetWitnessHash(), second->GetWitnessHash());
    const uint64_t shared{compact.ShortIdOf(first->GetWitnessHash())};
    ASSERT_EQ(compact.ShortIdOf(second->GetWitnessHash()), shared);
    // The sender names position 2 by the shared id. Position 1 is pooled; position 3 is not, so
    // the walk meets every pool transaction (it stops once each position has a candidate).
    compact.short_ids[1] = shared;
    AddToPool({block.vtx[1], first});

    // One candidate fills the position: the wrong transaction, a probable collision.
    {
        PartiallyDownloadedBlock partial{m_pool.get()};
        ASSERT_EQ(partial.InitData(compact, {}), CompactReadStatus::COMPACT_READ_OK);
        // Position 2 counts as available because a short id match is all InitData can see. The
        // mistake only surfaces in FillBlock, when the merkle root differs.
        EXPECT_EQ(Missing(partial, 4), std::vector<uint16_t>{3});
        CBlock out;
        EXPECT_EQ(partial.FillBlock(out, {block.vtx[3]}), CompactReadStatus::COMPACT_READ_FAILED);
    }
    // Two leave it empty, also when a further candidate follows among the extra transactions;
    // the requested transactions complete the block.
    AddToPool({second});
    // The pool now holds both candidates. A ring entry with the same id must not refill the
    // emptied position, whether it repeats one candidate or both. The ring sizes 0, 1 and 2 tell
    // the cases apart in the trace.
    for (const std::vector<CTransactionRef>& ring : {std::vector<CTransactionRef>{}, {first}, {second, first}}) {
        SCOPED_TRACE(ring.size());
        PartiallyDownloadedBlock partial{m_pool.get()};
        ASSERT_EQ(partial.InitData(compact, ring), CompactReadStatus::COMPACT_READ_OK);
        EXPECT_EQ(Missing(partial, 4), (std::vector<uint16_t>{2, 3}));
        CBlock out;
        ASSERT_EQ(partial.FillBlock(out, {block.vtx[2], block.vtx[3]}), CompactReadStatus::COMPACT_READ_OK);
        EXPECT_EQ(out.GetHash(), block.GetHash());
        EXPECT_EQ(BlockMerkleRoot(out), block.hashMerkleRoot);
    }
}

} // namespace blockencodings_tests
