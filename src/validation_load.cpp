// Start-up loading of the chain state, verification of the stored blocks, and import of
// framed block files (the reindex and the -loadblock files at start-up).

#include <validation.h>

#include <chain.h>
#include <chainparams.h>
#include <kernel/notifications_interface.h>
#include <logging.h>
#include <streams.h>
#include <util/check.h>
#include <util/fs.h>
#include <util/file_kind.h>
#include <util/signalinterrupt.h>
#include <util/time.h>
#include <util/translation.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <deque>
#include <exception>
#include <map>
#include <stdexcept>

namespace {
//! The largest serialised block; the import buffer holds two of them.
constexpr unsigned int LOAD_MAX_BLOCK_BYTES{4000000};
} // namespace

// Reads the block index from disk and rebuilds the in-memory choices that depend on it: the chain
// tip candidates of each chainstate, the invalid block with the most work, and the best header.
// Returns false when the database load fails or a stop is requested; in the second case the
// choices are only partly rebuilt.
bool ChainstateManager::LoadBlockIndex()
{
    // While the block files still await indexing there is nothing to load: ImportBlocks builds the
    // entries from the files themselves.
    if (!m_blockman.m_files_indexed) return true;

    std::optional<uint256> snapshot_hash;
    {
        // The lock covers only the copy of the snapshot hash. It is released before the database
        // load and taken again for the pass over the entries.
        std::lock_guard<RecursiveMutex> lock{cs_main};
        if (m_active_chainstate) snapshot_hash = m_active_chainstate->m_from_snapshot_blockhash;
    }
    if (!m_blockman.LoadBlockIndexDB(snapshot_hash)) return false;
    m_blockman.ScanAndUnlinkAlreadyPrunedFiles();

    std::vector<CBlockIndex*> sorted{m_blockman.GetAllBlockIndices()};
    // Ascending height puts every parent ahead of its children. std::sort is not stable, so blocks
    // of equal height come in no particular order and the loop must not depend on one.
    std::sort(sorted.begin(), sorted.end(), [](const CBlockIndex* a, const CBlockIndex* b) { return a->nHeight < b->nHeight; });

    const node::CBlockIndexWorkComparator work_order;
    std::lock_guard<RecursiveMutex> lock{cs_main};
    for (CBlockIndex* index : sorted) {
        if (m_interrupt) return false;
        const CBlockIndex* snapshot_base{m_active_chainstate ? m_active_chainstate->SnapshotBase() : nullptr};
        // A candidate needs its own transactions and a known transaction count for the chain up to
        // it; genesis has no parent and is exempt from the count. The snapshot base is let in
        // regardless, since its coins come from the snapshot and not from connecting its
        // ancestors.
        if (index == snapshot_base ||
            (index->HasValidity(BLOCK_VALID_TRANSACTIONS) && (index->m_chain_tx_count != 0 || index->pprev == nullptr))) {
            for (Chainstate* cs : GetAll()) cs->TryAddBlockIndexCandidate(index);
        }
        // A failed block can raise only m_most_work_invalid. The else keeps it from becoming the
        // best header, even when it has more work than any valid one.
        if (index->nStatus & BLOCK_FAILED_MASK) {
            if (!m_most_work_invalid || index->nChainWork > m_most_work_invalid->nChainWork) m_most_work_invalid = index;
        } else if (index->HasValidity(BLOCK_VALID_TREE)) {
            if (!m_best_header || work_order(m_best_header, index)) m_best_header = index;
        }
    }
    return true;
}

// Applies one block's coin changes to the view without validating anything: inputs are spent first
// and outputs added after, transaction by transaction, so that a later transaction can spend an
// output of an earlier one in the same block.
bool Chainstate::RollforwardBlock(const CBlockIndex* pindex, CCoinsViewCache& inputs)
{
    CBlock block;
    if (!m_blockman.ReadBlockFromDisk(block, *pindex)) {
        LogMessage(VLLog::Level::Error, "ReplayBlock(): ReadBlockFromDisk failed at %d, hash=%s\n", pindex->nHeight,
                   pindex->GetBlockHash().ToString());
        return false;
    }
    for (const CTransactionRef& tx : block.vtx) {
        if (!tx->IsCoinBase()) {
            // The result of SpendCoin is ignored on purpose of the replay: a coin may already be
            // gone because the interrupted flush had deleted it, and spending it again changes
            // nothing.
            for (const CTxIn& in : tx->vin) inputs.SpendCoin(in.prevout);
        }
        // A replay may meet outputs the interrupted flush already wrote.
        AddCoins(inputs, *tx, pindex->nHeight, /*probe_existing=*/true);
    }
    return true;
}

// Repairs a coin database left between two tips by an interrupted flush. It undoes blocks from the
// old tip down to the fork, then reapplies blocks up to the new tip. All of this happens in a
// cache above the database, so a failure before the final flush leaves the database as it was
// found.
bool Chainstate::ReplayBlocks()
{
    std::lock_guard<RecursiveMutex> lock{cs_main};
    CCoinsView& db = CoinsDB();
    CCoinsViewCache cache{&db};

    const std::vector<uint256> heads{db.GetHeadBlocks()};
    // No head blocks means the last flush completed, and the database needs no repair. Otherwise
    // exactly two are expected: the tip being written, then the tip it started from.
    if (heads.empty()) return true;
    if (heads.size() != 2) {
        LogMessage(VLLog::Level::Error, "ReplayBlocks(): unknown inconsistent state\n");
        return false;
    }

    kernel::Notifications& notifications = m_chainman.GetNotifications();
    notifications.progress(TranslatedText("Replaying blocks…"), 0, false);
    LogMessage(VLLog::Level::Info, "Replaying blocks\n");

    const CBlockIndex* new_tip = m_blockman.LookupBlockIndex(heads[0]);
    if (!new_tip) {
        LogMessage(VLLog::Level::Error, "ReplayBlocks(): reorganization to unknown block requested\n");
        return false;
    }
    const CBlockIndex* old_tip = nullptr;
    const CBlockIndex* fork = nullptr;
    // A null second hash means the flush began from an empty database. old_tip and fork then stay
    // null, the rollback loop does not run, and the replay starts at height 1.
    if (!heads[1].IsNull()) {
        old_tip = m_blockman.LookupBlockIndex(heads[1]);
        if (!old_tip) {
            LogMessage(VLLog::Level::Error, "ReplayBlocks(): reorganization from unknown block requested\n");
            return false;
        }
        fork = LastCommonAncestor(old_tip, new_tip);
        assert(fork);
    }

    // With the old tip at 103 and the fork at 100, this disconnects 103, 102 and 101 in that
    // order. When the old tip is itself the fork, nothing is undone. Genesis is passed over and
    // never disconnected.
    for (const CBlockIndex* index = old_tip; index && index != fork; index = index->pprev) {
        if (index->nHeight == 0) continue;
        CBlock block;
        if (!m_blockman.ReadBlockFromDisk(block, *index)) {
            LogMessage(VLLog::Level::Error, "RollbackBlock(): ReadBlockFromDisk() failed at %d, hash=%s\n", index->nHeight,
                       index->GetBlockHash().ToString());
            return false;
        }
        LogMessage(VLLog::Level::Info, "Rolling back %s (%i)\n", index->GetBlockHash().ToString(), index->nHeight);
        // Only DISCONNECT_ERROR stops the repair. An inconsistent outcome is expected here,
        // because the flush may have written just part of a block's changes, and writing or
        // deleting a coin twice ends in the same state.
        if (DisconnectBlock(block, index, cache) == DISCONNECT_ERROR) {
            LogMessage(VLLog::Level::Error, "RollbackBlock(): DisconnectBlock failed at %d, hash=%s\n", index->nHeight,
                       index->GetBlockHash().ToString());
            return false;
        }
    }

    const int fork_height = fork ? fork->nHeight : 0;
    // Going upwards requires GetAncestor, as entries link only to their parents. With the fork at
    // 100 and the new tip at 104, heights 101 to 104 are applied and progress reads 25, 50, 75 and
    // 100. If the new tip is the fork, the loop is not entered and the division by zero cannot
    // occur.
    for (int h = fork_height + 1; h <= new_tip->nHeight; ++h) {
        const CBlockIndex* index = new_tip->GetAncestor(h);
        assert(index);
        LogMessage(VLLog::Level::Info, "Rolling forward %s (%i)\n", index->GetBlockHash().ToString(), h);
        notifications.progress(TranslatedText("Replaying blocks…"),
                               static_cast<int>((h - fork_height) * 100.0 / (new_tip->nHeight - fork_height)), false);
        if (!RollforwardBlock(index, cache)) return false;
    }

    // RollforwardBlock does not move the view's best block, so it is set once here. It has to
    // precede the flush, so that the coins reach the database together with the tip they belong
    // to.
    cache.SetBestBlock(new_tip->GetBlockHash());
    cache.Flush();
    notifications.progress(bilingual_str{}, 100, false);
    return true;
}

// Points the in-memory chain at the block the coin database describes. The coins view must already
// have a best block, so any replay and the loading of the block index come first. Returns false if
// that block is not in the index.
bool Chainstate::LoadChainTip()
{
    CCoinsViewCache& coins = CoinsTip();
    assert(!coins.GetBestBlock().IsNull());
    const CBlockIndex* tip = m_chain.Tip();
    if (tip && tip->GetBlockHash() == coins.GetBestBlock()) return true;

    CBlockIndex* index = m_blockman.LookupBlockIndex(coins.GetBestBlock());
    if (!index) return false;
    m_chain.SetTip(*index);
    // The candidates were collected before the tip was known; those that are worse than the new
    // tip are dropped now.
    PruneBlockIndexCandidates();

    tip = m_chain.Tip();
    LogMessage(VLLog::Level::Info, "Loaded best chain: hashBestChain=%s height=%d date=%s progress=%f\n",
               tip->GetBlockHash().ToString(), m_chain.Height(), FormatISO8601DateTime(tip->GetBlockTime()),
               GuessVerificationProgress(m_chainman.GetParams().TxData(), tip));
    return true;
}

// Walks from the tip down to the segwit activation height and reports whether any block there was
// stored without its witness data having been validated. An empty chain, or a tip below that
// height, gives false.
bool Chainstate::NeedsRedownload() const
{
    const int segwit_height = m_chainman.GetConsensus().segwit_height;
    for (const CBlockIndex* index = m_chain.Tip(); index && index->nHeight >= segwit_height; index = index->pprev) {
        if (!(index->nStatus & BLOCK_WITNESS_VALIDATED)) return true;
    }
    return false;
}

// Finds the last block the locator shares with the active chain. The result depends on the
// locator's order: hashes run from newest to oldest, so the first match is the highest one.
// Unknown hashes are skipped, and genesis is the answer when nothing matches.
const CBlockIndex* Chainstate::FindForkInGlobalIndex(const CBlockLocator& locator) const
{
    for (const uint256& hash : locator.vHave) {
        const CBlockIndex* index = m_blockman.LookupBlockIndex(hash);
        if (!index) continue;
        if (m_chain.Contains(index)) return index;
        // The peer's block may lie ahead of our tip on the same chain. If its ancestor at our
        // height is our tip, the tip is the common point: with our tip at 100 and a known block at
        // 105 built on it, the result is block 100.
        if (index->GetAncestor(m_chain.Height()) == m_chain.Tip()) return m_chain.Tip();
    }
    return m_chain.Genesis();
}

CVerifyDB::CVerifyDB(kernel::Notifications& notifications) : m_notifications{notifications}
{
    m_notifications.progress(TranslatedText("Verifying blocks…"), 0, false);
}

CVerifyDB::~CVerifyDB()
{
    m_notifications.progress(bilingual_str{}, 100, false);
}

// Walks back from the tip through check_depth blocks, then at level 4 forward again. The levels
// add up: 0 reads each block, 1 checks it on its own, 2 reads its undo data, 3 disconnects it in a
// scratch view, 4 reconnects it. The scratch view is never flushed, so the coin database is not
// altered.
VerifyDBResult CVerifyDB::VerifyDB(Chainstate& chainstate, const Consensus::Params& consensus_params, CCoinsView& coinsview,
                                   int check_level, int check_depth)
{
    const CChain& chain = chainstate.m_chain;
    if (chain.Tip() == nullptr || chain.Tip()->pprev == nullptr) return VerifyDBResult::VERIFY_OK;

    const int height = chain.Height();
    // Zero, a negative depth or one beyond the chain all select the whole chain. As height is at
    // least 1 here, check_depth ends up positive and can serve as a divisor.
    if (check_depth <= 0 || check_depth > height) check_depth = height;
    check_level = std::clamp(check_level, 0, 4);
    LogMessage(VLLog::Level::Info, "Verifying last %i blocks at level %i\n", check_depth, check_level);

    CCoinsViewCache coins{&coinsview};
    node::BlockManager& blockman = chainstate.m_blockman;
    const util::SignalInterrupt& interrupt = chainstate.m_chainman.m_interrupt;
    int good_transactions = 0;
    int reported_tenths = 0;
    const CBlockIndex* failure = nullptr;
    bool missing_data_stop = false;
    bool level3_skipped = false;
    LogMessage(VLLog::Level::Info, "Verification progress: 0%%\n");

    const auto report = [&](int percent) {
        // The range 1 to 99 leaves 0 to the constructor and 100 to the destructor, which mark the
        // start and end of the display. The log gets a line only when a new tenth is reached: 37
        // is logged if the last logged tenth was below 3.
        percent = std::max(1, std::min(99, percent));
        if (reported_tenths < percent / 10) {
            LogMessage(VLLog::Level::Info, "Verification progress: %d%%\n", percent);
            reported_tenths = percent / 10;
        }
        m_notifications.progress(TranslatedText("Verifying blocks…"), percent, false);
    };

    const auto read_block = [&](CBlock& block, const CBlockIndex& entry) {
        if (blockman.ReadBlockFromDisk(block, entry)) return true;
        LogMessage(VLLog::Level::Error, "Verification error: ReadBlockFromDisk failed at %d, hash=%s\n", entry.nHeight,
                   entry.GetBlockHash().ToString());
        return false;
    };

    // At level 4 the walk back fills the first half of the progress and the reconnection the
    // second. Halfway through the depth this reports 25 at level 4, but 50 at lower levels.
    const double scale = check_level >= 4 ? 50 : 100;
    CBlockIndex* index = chain.Tip();
    for (; index->pprev; index = index->pprev) {
        report(static_cast<int>((height - index->nHeight) / static_cast<double>(check_depth) * scale));
        // The loop leaves index on the first block that was not checked. With height 100 and depth
        // 6 it checks 100 to 95 and stops at 94, which makes block_count 6 and lets the second
        // pass begin at 95. Genesis is never checked, because the loop ends where there is no
        // parent.
        if (index->nHeight <= height - check_depth) break;
        // Absent data is acceptable only with pruning or a snapshot, and ends the walk early. In
        // other cases the read below fails and the result is a corrupt database.
        if ((blockman.IsPruneMode() || chainstate.m_from_snapshot_blockhash) && !(index->nStatus & BLOCK_HAVE_DATA)) {
            LogMessage(VLLog::Level::Info,
                       "VerifyDB(): block verification stopping at height %d (no data). This could be due to pruning or use of an assumeutxo snapshot.\n",
                       index->nHeight);
            missing_data_stop = true;
            break;
        }
        CBlock block;
        if (!read_block(block, *index)) return VerifyDBResult::BLOCK_DB_CORRUPT;
        BlockValidationState state;
        if (check_level >= 1 && !CheckBlock(block, state, consensus_params)) {
            LogMessage(VLLog::Level::Error, "Verification error: found bad block at %d, hash=%s (%s)\n", index->nHeight,
                       index->GetBlockHash().ToString(), state.ToString());
            return VerifyDBResult::BLOCK_DB_CORRUPT;
        }
        if (check_level >= 2 && (index->nStatus & BLOCK_HAVE_UNDO_DATA) && index->nFile != -1) {
            CBlockUndo undo;
            if (!blockman.UndoReadFromDisk(undo, *index)) {
                LogMessage(VLLog::Level::Error, "Verification error: found bad undo data at %d, hash=%s\n", index->nHeight,
                           index->GetBlockHash().ToString());
                return VerifyDBResult::BLOCK_DB_CORRUPT;
            }
        }
        const size_t in_use = coins.DynamicMemoryUsage() + chainstate.CoinsTip().DynamicMemoryUsage();
        if (check_level >= 3) {
            // Disconnecting pulls coins into memory, so the scratch view and the chainstate's own
            // cache together are held to the cache budget. Once a block is skipped the scratch
            // view stays at that block, and the blocks below it can no longer be disconnected from
            // it.
            if (in_use <= chainstate.m_coinstip_cache_bytes) {
                // DisconnectBlock undoes the view's best block and moves the view to the parent,
                // so each step must find the view exactly at index.
                assert(coins.GetBestBlock() == index->GetBlockHash());
                const DisconnectOutcome outcome = chainstate.DisconnectBlock(block, index, coins);
                if (outcome == DISCONNECT_ERROR) {
                    LogMessage(VLLog::Level::Error, "Verification error: irrecoverable inconsistency in block data at %d, hash=%s\n",
                               index->nHeight, index->GetBlockHash().ToString());
                    return VerifyDBResult::BLOCK_DB_CORRUPT;
                }
                if (outcome == DISCONNECT_INCONSISTENT) {
                    // An inconsistency does not end the walk, so failure finally holds the deepest
                    // bad block and the count covers only the blocks below it. With the tip at 100
                    // and the deepest failure at 98, the message speaks of the last 3 blocks.
                    good_transactions = 0;
                    failure = index;
                } else {
                    good_transactions += block.vtx.size();
                }
            } else {
                level3_skipped = true;
            }
        }
        if (interrupt) return VerifyDBResult::VERIFY_INTERRUPTED;
    }

    if (failure) {
        LogMessage(VLLog::Level::Error,
                   "Verification error: coin database inconsistencies found (last %i blocks, %i good transactions before that)\n",
                   height - failure->nHeight + 1, good_transactions);
        return VerifyDBResult::BLOCK_DB_CORRUPT;
    }
    if (level3_skipped) {
        LogMessage(VLLog::Level::Info, "Skipped verification of level >=3 (insufficient database cache size). Consider increasing -dbcache.\n");
    }
    const int block_count = height - index->nHeight;

    // Reconnecting needs every block of the walk to have been disconnected from the scratch view;
    // after a skip the view would not match the parent of the next block.
    if (check_level >= 4 && !level3_skipped) {
        while (index != chain.Tip()) {
            // Progress goes on from where the first pass ended. With height 100 and depth 6, index
            // 94 gives 50 and index 99 gives 92.
            report(100 - static_cast<int>((height - index->nHeight) / static_cast<double>(check_depth) * 50));
            index = chain[index->nHeight + 1];
            CBlock block;
            if (!read_block(block, *index)) return VerifyDBResult::BLOCK_DB_CORRUPT;
            BlockValidationState state;
            if (!chainstate.ConnectBlock(block, state, index, coins)) {
                LogMessage(VLLog::Level::Error, "Verification error: found unconnectable block at %d, hash=%s (%s)\n", index->nHeight,
                           index->GetBlockHash().ToString(), state.ToString());
                return VerifyDBResult::BLOCK_DB_CORRUPT;
            }
            if (interrupt) return VerifyDBResult::VERIFY_INTERRUPTED;
        }
    }

    LogMessage(VLLog::Level::Info, "Verification: No coin database inconsistencies in last %i blocks (%i transactions)\n", block_count,
               good_transactions);
    // Skipped coin checks take precedence over missing data, so a caller that gets
    // COINS_CHECKS_SKIPPED cannot conclude that the data went down to the requested depth.
    if (level3_skipped) return VerifyDBResult::COINS_CHECKS_SKIPPED;
    if (missing_data_stop) return VerifyDBResult::BLOCK_DATA_MISSING;
    return VerifyDBResult::VERIFY_OK;
}

// Scans a file for network markers, reads the framed block after each, and hands new blocks to
// AcceptBlock. In a reindex dbp says where each block already lies on disk, and blocks that
// precede their parent are remembered by position until the parent appears. For -loadblock such
// blocks are skipped.
void ChainstateManager::LoadExternalBlockFile(AutoFile& file_in, FlatFilePos* dbp,
                                              std::multimap<uint256, FlatFilePos>* blocks_with_unknown_parent)
{
    // Both for a reindex, neither for -loadblock.
    assert(!dbp == !blocks_with_unknown_parent);
    const auto start{std::chrono::steady_clock::now()};
    const CChainParams& params{GetParams()};
    const uint256 genesis_hash{params.GetConsensus().hashGenesisBlock};
    int loaded = 0;

    const auto activate_all = [&](const std::shared_ptr<const CBlock>& block, BlockValidationState& state) {
        for (Chainstate* cs : GetAll()) {
            state = BlockValidationState{};
            if (!cs->ActivateBestChain(state, block)) return false;
        }
        return true;
    };

    try {
        // The rewind room covers the largest block plus 8 bytes of framing, the marker and the
        // size. This is what allows SetPos to return to a block's start after the stream has
        // skipped to its end.
        BufferedFile blkdat{file_in, 2 * LOAD_MAX_BLOCK_BYTES, LOAD_MAX_BLOCK_BYTES + 8};
        uint64_t rewind = 0;
        while (!blkdat.eof()) {
            if (m_interrupt) return;
            blkdat.SetPos(rewind);
            // Moving one byte on in advance guarantees progress: if nothing below sets rewind
            // again, the next round does not start at the same place. SetLimit without an argument
            // lifts the limit the previous block left.
            ++rewind;
            blkdat.SetLimit();
            uint32_t size = 0;
            try {
                // A stop ends the search of a long run without a marker: it reads as the end.
                blkdat.FindByte(std::byte{params.MessageStart()[0]}, [this] { return bool{m_interrupt}; });
                // After a false marker the search resumes one byte past its first byte, not past
                // all the bytes read, so a real marker that overlaps the false one is still found.
                rewind = blkdat.GetPos() + 1;
                MessageStartChars marker;
                blkdat >> marker;
                if (marker != params.MessageStart()) continue;
                blkdat >> size;
                // A block cannot be shorter than its 80-byte header. The upper bound keeps a
                // random size from exceeding what the buffer can rewind.
                if (size < 80 || size > LOAD_MAX_BLOCK_BYTES) continue;
            } catch (const std::exception&) {
                // The end of the file: every block file ends this way.
                break;
            }
            try {
                const uint64_t block_pos{blkdat.GetPos()};
                if (dbp) dbp->nPos = static_cast<unsigned int>(block_pos);
                // The limit makes a decode that would run past the declared size throw, and so
                // keeps it from consuming the next block's bytes.
                blkdat.SetLimit(block_pos + size);
                CBlockHeader header;
                blkdat >> header;
                const uint256 hash{header.GetHash()};
                // The header alone decides whether the block is needed, so by default the body is
                // skipped. From here on an exception resumes the scan after the declared size; one
                // thrown earlier resumes it just behind the marker's first byte.
                rewind = block_pos + size;
                blkdat.SkipTo(rewind);

                std::shared_ptr<CBlock> read_block;
                {
                    std::lock_guard<RecursiveMutex> lock{cs_main};
                    if (hash != genesis_hash && !m_blockman.LookupBlockIndex(header.hashPrevBlock)) {
                        LogCategoryMessage(VLLog::REINDEX, VLLog::Level::Debug, "%s: Out of order block %s, parent %s not known\n",
                                           "LoadExternalBlockFile", hash.ToString(), header.hashPrevBlock.ToString());
                        // The map is keyed by the missing parent and stores a copy of the
                        // position, since dbp is overwritten for the next block.
                        if (dbp && blocks_with_unknown_parent) blocks_with_unknown_parent->emplace(header.hashPrevBlock, *dbp);
                        continue;
                    }
                    const CBlockIndex* index = m_blockman.LookupBlockIndex(hash);
                    // An entry may exist with only its header known, so the test is for stored
                    // data. The stream has been moved past the block and must go back to its start
                    // before the full decode.
                    if (!index || !(index->nStatus & BLOCK_HAVE_DATA)) {
                        blkdat.SetPos(block_pos);
                        read_block = std::make_shared<CBlock>();
                        blkdat >> SER_WITH_WITNESS(*read_block);
                        rewind = blkdat.GetPos();
                        BlockValidationState state;
                        if (AcceptBlock(read_block, state, nullptr, true, dbp, nullptr, true)) ++loaded;
                        // An invalid block only goes uncounted and the scan continues; a system
                        // error, such as a failed write, ends the import of this file.
                        if (state.IsError()) break;
                    } else if (hash != genesis_hash && index->nHeight % 1000 == 0) {
                        LogCategoryMessage(VLLog::REINDEX, VLLog::Level::Debug, "Block Import: already had block %s at height %d\n",
                                           hash.ToString(), index->nHeight);
                    }
                }

                // Genesis is activated as soon as it is seen, so that a chain with a tip exists
                // while the remaining files are read. The cs_main scope above has already closed.
                if (hash == genesis_hash) {
                    BlockValidationState state;
                    if (!activate_all(nullptr, state)) break;
                }
                // Pruning relies on the tip moving forward. An import into a pruned node therefore
                // connects blocks as it goes, instead of leaving that to the end of ImportBlocks.
                // A reindex does not come here, as m_files_indexed is still false.
                if (m_blockman.IsPruneMode() && m_blockman.m_files_indexed && read_block) {
                    BlockValidationState state;
                    if (!activate_all(read_block, state)) {
                        LogCategoryMessage(VLLog::REINDEX, VLLog::Level::Debug, "failed to activate chain (%s)\n", state.ToString());
                        break;
                    }
                }
                NotifyHeaderTip();

                if (!blocks_with_unknown_parent) continue;
                // Accepting one block can release a whole chain of waiting ones. If C and B were
                // read before their ancestor A, A releases B, which is then queued and releases C.
                // The queue avoids recursion, whose depth would follow the length of the chain.
                std::deque<uint256> queue{hash};
                while (!queue.empty()) {
                    const uint256 parent{queue.front()};
                    queue.pop_front();
                    auto range = blocks_with_unknown_parent->equal_range(parent);
                    while (range.first != range.second) {
                        auto it = range.first;
                        auto child = std::make_shared<CBlock>();
                        if (m_blockman.ReadBlockFromDisk(*child, it->second)) {
                            LogCategoryMessage(VLLog::REINDEX, VLLog::Level::Debug, "%s: Processing out of order child %s of %s\n",
                                               "LoadExternalBlockFile", child->GetHash().ToString(), parent.ToString());
                            std::lock_guard<RecursiveMutex> lock{cs_main};
                            BlockValidationState dummy;
                            if (AcceptBlock(child, dummy, nullptr, true, &it->second, nullptr, true)) {
                                ++loaded;
                                queue.push_back(child->GetHash());
                            }
                        }
                        // The iterator advances before the erase, which invalidates only the
                        // erased element. The entry goes even if its block could not be read or
                        // accepted, so each waiting block is tried once.
                        range.first++;
                        blocks_with_unknown_parent->erase(it);
                        NotifyHeaderTip();
                    }
                }
            } catch (const std::exception& e) {
                // Undecodable data: scan on from just after the marker.
                LogCategoryMessage(VLLog::REINDEX, VLLog::Level::Debug, "%s: unexpected data at file offset 0x%x - %s. continuing\n",
                                   "LoadExternalBlockFile", rewind - 1, e.what());
            }
        }
    } catch (const std::runtime_error& e) {
        GetNotifications().fatalError(tfm::format(TranslatedText("System error while loading external block file: %s"), e.what()));
    }
    LogMessage(VLLog::Level::Info, "Loaded %i blocks from external file in %dms\n", loaded,
               std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

namespace node {
namespace {
/** Holds m_importing for one import; entering or leaving in the wrong state is fatal. */
class ImportingNow
{
public:
    explicit ImportingNow(std::atomic<bool>& importing) : m_importing{importing}
    {
        Assert(m_importing == false);
        m_importing = true;
    }
    ~ImportingNow()
    {
        Assert(m_importing == true);
        m_importing = false;
    }
    // A copy would clear the flag on its own destruction while the import was still running, and
    // the original would then fail its assertion.
    ImportingNow(const ImportingNow&) = delete;
    ImportingNow& operator=(const ImportingNow&) = delete;

private:
    std::atomic<bool>& m_importing;
};
} // namespace

// Runs the start-up import in order: an unfinished reindex of the node's own block files, then the
// given files, then activation of the best chain. The guard keeps m_importing set until any of the
// returns is reached. An interrupted reindex returns before its marker is cleared, so it is taken
// up again at the next start.
void ImportBlocks(ChainstateManager& chainman, std::vector<fs::path> import_files)
{
    BlockManager& blockman = chainman.m_blockman;
    ImportingNow guard{blockman.m_importing};

    if (!blockman.m_files_indexed) {
        // Shared by all files, so that a block whose parent lies in a later file still goes in.
        std::multimap<uint256, FlatFilePos> blocks_with_unknown_parent;
        // Files are numbered without gaps, so the first number that is missing or cannot be opened
        // ends the reindex.
        for (int n = 0;; ++n) {
            FlatFilePos pos(n, 0);
            if (!fs::exists(blockman.m_blk_file_seq.FileName(pos))) break;
            AutoFile file{blockman.OpenBlockFile(pos, /*fReadOnly=*/true)};
            if (file.IsNull()) break;
            LogMessage(VLLog::Level::Info, "Reindexing block file blk%05u.dat...\n", static_cast<unsigned int>(n));
            chainman.LoadExternalBlockFile(file, &pos, &blocks_with_unknown_parent);
            if (chainman.m_interrupt) {
                LogMessage(VLLog::Level::Info, "Interrupt requested. Exit %s\n", "ImportBlocks");
                return;
            }
        }
        {
            std::lock_guard<RecursiveMutex> lock{cs_main};
            // The entries the reindex made reach the disk before the marker goes: a node
            // stopped between the two would start on an empty index and never read its files.
            if (!blockman.WriteBlockIndexDB()) {
                LogMessage(VLLog::Level::Error, "Failed to write the block index after the reindex; it resumes at the next start\n");
            } else {
                blockman.m_index_db->WriteReindexing(false);
            }
        }
        // Set only after the last file, as it changes how later calls behave:
        // LoadExternalBlockFile may now activate blocks during an import on a pruned node.
        blockman.m_files_indexed = true;
        LogMessage(VLLog::Level::Info, "Reindexing finished\n");
        // Covers block files that contained no genesis block, so that the chain has a first block
        // to build on.
        chainman.ActiveChainstate().LoadGenesisBlock();
    }

    for (const fs::path& path : import_files) {
        // Read as plain bytes whatever the blocks directory's key. Only a regular file: a FIFO
        // or a device could hold the import (and the stop, which waits for it) without end.
        util::FileToRead opened{util::FileToRead::Open(path)};
        if (opened.WrongKind()) {
            LogMessage(VLLog::Level::Warning, "Warning: -loadblock: %s; not imported\n", opened.Refusal());
            continue;
        }
        AutoFile file{opened.ReleaseStream()};
        if (file.IsNull()) {
            LogMessage(VLLog::Level::Warning, "Warning: Could not open blocks file %s\n", fs::PathToString(path));
            continue;
        }
        LogMessage(VLLog::Level::Info, "Importing blocks file %s...\n", fs::PathToString(path));
        // Without a position AcceptBlock has to store each block itself, since this file is not
        // part of the node's own block storage.
        chainman.LoadExternalBlockFile(file);
        if (chainman.m_interrupt) {
            LogMessage(VLLog::Level::Info, "Interrupt requested. Exit %s\n", "ImportBlocks");
            return;
        }
    }

    // Outside pruned imports, the loading above mostly stores blocks without connecting them. This
    // call connects the best stored chain for each chainstate, and a failure here is fatal to the
    // node.
    for (Chainstate* chainstate : chainman.GetAll()) {
        BlockValidationState state;
        if (!chainstate->ActivateBestChain(state, nullptr)) {
            chainman.GetNotifications().fatalError(
                tfm::format(TranslatedText("Failed to connect best block (%s)."), state.ToString()));
            return;
        }
    }
}
} // namespace node
