/*
 * Implements the node's blockchain RPC commands and the helpers that turn index entries, blocks
 * and coins into JSON. Each command is a function returning an RPCHelpMan: its documentation
 * together with the lambda that does the work. RegisterBlockchainRPCCommands hands the commands to
 * the table. A typical lambda reaches the node through request.context, looks up index entries
 * under cs_main and does long disk work after releasing it. State that outlives a call sits in
 * globals: the last announced block with its mutex and condition variable, the flags of the two
 * scans, and the temporary paths of running dumps.
 */
#include <rpc/blockchain.h>

#include <blockfilter.h>
#include <chain.h>
#include <chainparams.h>
#include <coins.h>
#include <common/args.h>
#include <consensus/amount.h>
#include <consensus/params.h>
#include <consensus/validation.h>
#include <deploymentinfo.h>
#include <index/base.h>
#include <index/blockfilterindex.h>
#include <index/coinstatsindex.h>
#include <kernel/coinstats.h>
#include <logging.h>
#include <logging/timer.h>
#include <net.h>
#include <net_processing.h>
#include <node/blockstorage.h>
#include <node/utxo_snapshot.h>
#include <node/context.h>
#include <node/warnings.h>
#include <policy/feerate.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <protocol.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <rpc/util.h>
#include <script/descriptor.h>
#include <script/script.h>
#include <script/signingprovider.h>
#include <serialize.h>
#include <streams.h>
#include <sync.h>
#include <tinyformat.h>
#include <txmempool.h>
#include <undo.h>
#include <univalue/univalue.h>
#include <util/check.h>
#include <util/fs.h>
#include <util/replace_file.h>
#include <util/strencodings.h>
#include <util/syserror.h>
#include <validation.h>
#include <validationinterface.h>
#include <versionbits.h>

#include <algorithm>
#include <cstring>
#include <cerrno>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <string_view>
#include <optional>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using node::BlockManager;
using node::NodeContext;

namespace {

using Type = RPCArg::Type;
using RType = RPCResult::Type;
using Lock = std::lock_guard<RecursiveMutex>;


// What the wait commands compare and return. Hash and height are written together under
// g_block_change_mutex, so a waiter does not see the hash of one block beside the height of
// another. The height is 0 until a block has been announced.
struct LatestBlock {
    uint256 hash;
    int height{0};
};

// Separate from cs_main, so that a call may sleep for as long as its timeout allows without
// holding the lock that validation needs.
Mutex g_block_change_mutex;
// Shared by waiters with different conditions (a hash, a height, any change), which is why the
// notifier wakes them all and each tests its own condition again.
std::condition_variable g_block_change_cv;
LatestBlock g_latest_block GUARDED_BY(g_block_change_mutex);

/** The block a height (of the active chain) or a hash (of any known block) names. */
const CBlockIndex* ParseHashOrHeight(const UniValue& param, ChainstateManager& chainman)
{
    // Held over both branches. The height is compared with the tip and then used as an index into
    // the same chain; with the lock dropped between the two, a reorganisation could make the
    // comparison meaningless.
    Lock lock{cs_main};
    const CChain& active_chain = chainman.ActiveChain();
    // The JSON type decides the meaning: a number is a height, anything else is parsed as a block
    // hash. A height sent as a quoted string is therefore not taken as a height.
    if (param.isNum()) {
        const int height{param.getInt<int>()};
        if (height < 0) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, strprintf("Target block height %d is negative", height));
        const int current_tip{active_chain.Height()};
        // The tip itself is accepted: with the tip at 500, a height of 500 passes and 501 is
        // refused.
        if (height > current_tip) {
            throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, strprintf("Target block height %d after current tip %d", height, current_tip));
        }
        return active_chain[height];
    }
    const uint256 hash{ParseHashV(param, "hash_or_height")};
    // The lookup covers the whole block index, so the entry may lie on a stale branch. A caller
    // that needs a block of the active chain has to test that itself.
    const CBlockIndex* pindex{chainman.m_blockman.LookupBlockIndex(hash)};
    if (!pindex) throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, "Block not found");
    return pindex;
}

// The prune test reads index state and needs cs_main, while the disk read runs after the lock is
// released so that slow storage does not hold it. If the block file goes away between the two
// steps, the read fails and the caller gets "Block not found on disk" instead of the pruned
// message.
CBlock ReadBlockForRPC(BlockManager& blockman, const CBlockIndex& blockindex)
{
    {
        Lock lock{cs_main};
        if (blockman.IsBlockPruned(blockindex)) throw JSONRPCError(RPC_ERR_MISC, "Block not available (pruned data)");
    }
    CBlock block;
    if (!blockman.ReadBlockFromDisk(block, blockindex)) throw JSONRPCError(RPC_ERR_MISC, "Block not found on disk");
    return block;
}

// Same two steps as ReadBlockForRPC: the prune test under cs_main, the disk read outside it. For
// the genesis block the result is an empty CBlockUndo, so a caller that loops over vtxundo needs
// no special case.
CBlockUndo ReadBlockUndoForRPC(BlockManager& blockman, const CBlockIndex& blockindex)
{
    CBlockUndo undo;
    // The genesis block has no undo data.
    if (blockindex.nHeight == 0) return undo;
    {
        Lock lock{cs_main};
        if (blockman.IsBlockPruned(blockindex)) throw JSONRPCError(RPC_ERR_MISC, "Undo data not available (pruned data)");
    }
    if (!blockman.UndoReadFromDisk(undo, blockindex)) throw JSONRPCError(RPC_ERR_MISC, "Can't read undo data from disk");
    return undo;
}

/** An entry of the block index on the active chain. */
bool InActiveChain(const CChain& chain, const CBlockIndex& index)
{
    // The range test comes first so that the index into the chain is valid. Comparing addresses is
    // what settles the question: a stale block at height 100 has the same height as the active
    // block there, and only the pointer tells them apart.
    return index.nHeight >= 0 && index.nHeight <= chain.Height() && chain[index.nHeight] == &index;
}

// Throws where LookupBlockIndex gives null, so callers can use the reference at once. The caller
// must already hold cs_main, which the annotation lets Clang's thread safety analysis check.
const CBlockIndex& LookupBlock(ChainstateManager& chainman, const uint256& hash) EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
{
    const CBlockIndex* pindex{chainman.m_blockman.LookupBlockIndex(hash)};
    if (!pindex) throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, "Block not found");
    return *pindex;
}

/** The 80 bytes of an entry's header as hex. */
std::string HeaderHex(const CBlockIndex& index)
{
    // The header is built from the index entry and not read from a block file, so it can be given
    // for a pruned block too.
    DataStream stream;
    stream << index.GetBlockHeader();
    return HexStr(stream);
}

/** A failed validation state as the -20 error. */
void ThrowIfInvalid(const BlockValidationState& state)
{
    // Meant for use after a chain operation has returned: the operation records its failure in the
    // state, and this turns it into an error for the RPC caller. A valid state passes through
    // without effect.
    if (!state.IsValid()) throw JSONRPCError(RPC_ERR_DATABASE, state.ToString());
}

// Appears in help examples; no handler looks it up.
const std::string EXAMPLE_BLOCK_HASH{"0000000032063b9778ed10bf88b937b77e86d521176ccfd861b0ea6ea071e9fb"};

// The same args text goes into the command line form and the JSON-RPC form. That suits no argument
// or a single one; with several, the command line separates them by spaces and JSON by commas, so
// such commands build the two examples themselves.
std::string Examples(const std::string& name, const std::string& args)
{
    return HelpExampleCli(name, args) + HelpExampleRpc(name, args);
}

} // namespace

// Expands the compact target in nBits into a multiple of the minimum difficulty. The top byte is a
// base-256 exponent and the low three bytes are the mantissa; the mantissa ratio is taken first
// and then scaled by 256 for each step the exponent is away from 29. An nBits of 0x1d00ffff has
// exponent 29 and mantissa 0xffff, so neither loop runs and the result is 1.
double GetDifficulty(const CBlockIndex& blockindex)
{
    int shift = (blockindex.nBits >> 24) & 0xff;
    double diff = double{0x0000ffff} / double(blockindex.nBits & 0x00ffffff);
    // A smaller exponent means a smaller target and so a higher difficulty. For 0x1b0404cb the
    // exponent is 27 and the ratio 65535 / 263371 is about 0.2488; two rounds of 256 give about
    // 16307.42.
    while (shift < 29) {
        diff *= 256.0;
        shift++;
    }
    while (shift > 29) {
        // 0.00390625 is exactly 1/256, so this undoes one round of the loop above without rounding
        // error.
        diff *= 0.00390625;
        shift--;
    }
    return diff;
}

// Finds the height of the last pruned block, or nothing when no block has been pruned. A block
// counts as present only when its entry has every bit of BLOCK_HAVE_MASK. Callers read the result
// differently: getblockchaininfo adds one to report the first block still held, and
// pruneblockchain returns the height as it is, with -1 for nothing.
std::optional<int> GetPruneHeight(const BlockManager& blockman, const CChain& chain)
{
    // The search starts above the genesis block, which has no undo data.
    const CBlockIndex* first_block{chain[1]};
    const CBlockIndex* chain_tip{chain.Tip()};
    // A chain of just the genesis block, or an empty one, has nothing that could have been pruned.
    if (!first_block || !chain_tip) return std::nullopt;
    // When even the tip lacks its data there is no run of present blocks to look for, and the
    // tip's own height is the answer.
    if ((chain_tip->nStatus & BLOCK_HAVE_MASK) != BLOCK_HAVE_MASK) return chain_tip->nHeight;
    // Asks for the start of the unbroken run of present blocks that ends at the tip, going no
    // lower than first_block.
    const CBlockIndex& first_unpruned{*CHECK_NONFATAL(&blockman.GetFirstBlock(*chain_tip, BLOCK_HAVE_MASK, first_block))};
    if (&first_unpruned == first_block) return std::nullopt;
    // The block just under the run is the last pruned one. If the run starts at height 1001, its
    // parent gives 1000. The parent exists, because a run starting at first_block has already
    // returned above.
    return CHECK_NONFATAL(first_unpruned.pprev)->nHeight;
}

// The names are matched exactly, case included, and an unknown one is an error, not a fallback to
// a default. The default for an absent argument is chosen by gettxoutsetinfo before this is
// called.
kernel::CoinStatsHashType ParseHashType(const std::string& hash_type_input)
{
    if (hash_type_input == "hash_serialized_3") return kernel::CoinStatsHashType::HASH_SERIALIZED;
    if (hash_type_input == "muhash") return kernel::CoinStatsHashType::MUHASH;
    if (hash_type_input == "none") return kernel::CoinStatsHashType::NONE;
    throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, strprintf("'%s' is not a valid hash_type", hash_type_input));
}

// The sending side of the wait commands: it stores the new block and wakes the threads inside
// WaitForBlock. A null pindex leaves the stored block alone and only wakes the waiters, which then
// see whether the RPC server has stopped.
void RPCNotifyBlockChange(const CBlockIndex* pindex)
{
    // Taken for a null announcement too: the stop flag a waiter tests changes outside this
    // mutex, and a notification sent between a waiter's test and its sleep would be lost.
    std::lock_guard<Mutex> lock{g_block_change_mutex};
    if (pindex) {
        g_latest_block.hash = pindex->GetBlockHash();
        g_latest_block.height = pindex->nHeight;
    }
    g_block_change_cv.notify_all();
}

// Renders an index entry relative to the given tip, taking all of its data from the index without
// reading a block. The caller should take tip and blockindex under one cs_main lock, so that the
// confirmations and the next hash describe one state of the chain.
UniValue blockheaderToJSON(const CBlockIndex& tip, const CBlockIndex& blockindex)
{
    UniValue result(UniValue::VType::Object);
    result.pushKV("hash", blockindex.GetBlockHash().GetHex());
    // Looks up the block one above blockindex on the tip's own branch. If its parent is
    // blockindex, the entry lies on that branch below the tip; if there is none, or its parent is
    // another block, it does not.
    const CBlockIndex* next{tip.GetAncestor(blockindex.nHeight + 1)};
    const bool on_chain_below_tip{next && next->pprev == &blockindex};
    // Three cases: on the branch below the tip, the tip itself, or elsewhere. With the tip at
    // height 100, a block at 98 on its branch has 100 - 98 + 1 = 3 confirmations, the tip has 1,
    // and a stale block gets -1.
    result.pushKV("confirmations", on_chain_below_tip ? tip.nHeight - blockindex.nHeight + 1 : &blockindex == &tip ? 1 : -1);
    result.pushKV("height", blockindex.nHeight);
    result.pushKV("version", blockindex.nVersion);
    // The cast to unsigned makes a negative version print as its 32 bits: version -1 gives
    // "ffffffff" while the "version" field above shows -1.
    result.pushKV("versionHex", strprintf("%08x", static_cast<uint32_t>(blockindex.nVersion)));
    result.pushKV("merkleroot", blockindex.hashMerkleRoot.GetHex());
    result.pushKV("time", int64_t{blockindex.nTime});
    result.pushKV("mediantime", blockindex.GetMedianTimePast());
    result.pushKV("nonce", uint64_t{blockindex.nNonce});
    result.pushKV("bits", strprintf("%08x", blockindex.nBits));
    result.pushKV("difficulty", GetDifficulty(blockindex));
    result.pushKV("chainwork", blockindex.nChainWork.GetHex());
    result.pushKV("nTx", uint64_t{blockindex.nTx});
    // Both links are left out and not set to null: the genesis block has no previous hash, and the
    // tip or a stale block has no next one.
    if (blockindex.pprev) result.pushKV("previousblockhash", blockindex.pprev->GetBlockHash().GetHex());
    if (on_chain_below_tip) result.pushKV("nextblockhash", next->GetBlockHash().GetHex());
    return result;
}

// Adds sizes and transactions to the header object. SHOW_TXID needs nothing beyond the block; the
// verbose levels also read undo data, which supplies the spent outputs. With write_only the
// transactions are written straight to JSON text and no tree of values is built for them, which
// suits a caller that only sends the reply on.
UniValue blockToJSON(BlockManager& blockman, const CBlock& block, const CBlockIndex& tip, const CBlockIndex& blockindex,
                     TxVerbosity verbosity, bool write_only)
{
    UniValue result{blockheaderToJSON(tip, blockindex)};
    const int stripped{static_cast<int>(::GetSerializeSize(SER_NO_WITNESS(block)))};
    const int size{static_cast<int>(::GetSerializeSize(SER_WITH_WITNESS(block)))};
    result.pushKV("strippedsize", stripped);
    result.pushKV("size", size);
    // Weight counts non-witness bytes at the full scale factor and witness bytes once. With a
    // factor of 4, a block of 300 bytes of which 200 are non-witness weighs 200 * 3 + 300 = 900.
    result.pushKV("weight", stripped * (WITNESS_SCALE_FACTOR - 1) + size);

    UniValue txs(UniValue::VType::Array);
    if (verbosity == TxVerbosity::SHOW_TXID) {
        for (const CTransactionRef& tx : block.vtx) txs.push_back(tx->GetHash().GetHex());
    } else {
        CBlockUndo undo;
        bool have_undo;
        {
            Lock lock{cs_main};
            // The undo data is optional here. A pruned block or a failed read leaves have_undo
            // false, and the transactions are rendered without it instead of the call failing.
            have_undo = !blockman.IsBlockPruned(blockindex);
        }
        have_undo = have_undo && blockman.UndoReadFromDisk(undo, blockindex);
        // Undo entries exist for non-coinbase transactions only, hence the shift by one:
        // transaction 1 uses vtxundo[0]. The coinbase at index 0 gets null, as does every
        // transaction when there is no undo data.
        const auto tx_undo = [&](size_t i) -> const CTxUndo* { return have_undo && i > 0 ? &undo.vtxundo.at(i - 1) : nullptr; };
        if (write_only) {
            // The text of a verbose block is several times its bytes: room for that once, so
            // the writing seldom copies it to grow. Untouched room costs no memory.
            std::string text;
            // A block of 1,000,000 bytes gets room for 8,000,002 characters, the two extra being
            // enough for the brackets of an empty array.
            text.reserve(8 * static_cast<size_t>(size) + 2);
            JsonWriter out{text};
            out.BeginArray();
            for (size_t i = 0; i < block.vtx.size(); ++i) {
                TxToJson(*block.vtx[i], uint256::ZERO, out, /*include_hex=*/true, tx_undo(i), verbosity);
            }
            out.EndArray();
            out.Finish();
            // Wraps the finished text as an array value, so it can be placed under "tx" like the
            // tree built in the other branch.
            txs = UniValue::Written(UniValue::VType::Array, std::move(text));
        } else {
            txs.reserve(block.vtx.size());
            for (size_t i = 0; i < block.vtx.size(); ++i) {
                UniValue entry(UniValue::VType::Object);
                TxToUniv(*block.vtx[i], uint256::ZERO, entry, /*include_hex=*/true, tx_undo(i), verbosity);
                txs.push_back(std::move(entry));
            }
        }
    }
    result.pushKV("tx", std::move(txs));
    return result;
}

// Sorts the (fee rate, weight) pairs by rate and walks them while adding up weight; each
// percentile takes the rate at which the running weight reaches its share. Scores are reordered in
// place. With no scores the result array is not touched, so the caller must have initialised it.
void CalculatePercentilesByWeight(CAmount result[NUM_GETBLOCKSTATS_PERCENTILES], std::vector<std::pair<CAmount, int64_t>>& scores,
                                  int64_t total_weight)
{
    if (scores.empty()) return;
    std::sort(scores.begin(), scores.end());
    const double weight = static_cast<double>(total_weight);
    // Shares of 10, 25, 50, 75 and 90 percent, in rising order. The single pass below relies on
    // that order, since next moves only forward.
    const double thresholds[NUM_GETBLOCKSTATS_PERCENTILES]{
        weight / 10.0, weight * 0.25, weight * 0.5, (3.0 * weight) * 0.25, (weight * 9.0) / 10.0,
    };
    int64_t running{0};
    int next{0};
    for (const auto& [fee_rate, tx_weight] : scores) {
        running += tx_weight;
        // A loop and not an if, because one heavy transaction can cross several thresholds. Take
        // pairs (1, 100), (5, 300), (10, 600) with a total of 1000: after the first, 100 reaches
        // the 10% mark and gives 1; after the second, 400 reaches 250 and gives 5; the third
        // brings 1000 and fills the last three with 10.
        while (next < NUM_GETBLOCKSTATS_PERCENTILES && static_cast<double>(running) >= thresholds[next]) {
            result[next] = fee_rate;
            ++next;
        }
    }
    // Rounding may leave the top thresholds unreached: they take the highest rate.
    for (int i = next; i < NUM_GETBLOCKSTATS_PERCENTILES; ++i) result[i] = scores.back().first;
}

namespace {

// --- Chain tip queries -------------------------------------------------------------------

RPCHelpMan getblockcount()
{
    return RPCHelpMan{"getblockcount", "\nReturns the height of the most-work fully-validated chain.\nThe genesis block has height 0.\n", {},
        RPCResult{RType::NUM, "", "The current block count"},
        RPCExamples{Examples("getblockcount", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman = EnsureAnyChainman(request.context);
            Lock lock{cs_main};
            return chainman.ActiveChain().Height();
        }};
}

RPCHelpMan getbestblockhash()
{
    return RPCHelpMan{"getbestblockhash", "\nReturns the hash of the best (tip) block in the most-work fully-validated chain.\n", {},
        RPCResult{RType::STR_HEX, "", "the block hash, hex-encoded"},
        RPCExamples{Examples("getbestblockhash", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman = EnsureAnyChainman(request.context);
            Lock lock{cs_main};
            // A null tip becomes an internal error in the reply and is not dereferenced.
            return CHECK_NONFATAL(chainman.ActiveChain().Tip())->GetBlockHash().GetHex();
        }};
}

RPCHelpMan getblockhash()
{
    return RPCHelpMan{"getblockhash", "\nReturns hash of block in best-block-chain at height provided.\n",
        {
            {"height", Type::NUM, RPCArg::Optional::REQUIRED, "The height index"},
        },
        RPCResult{RType::STR_HEX, "", "The block hash"},
        RPCExamples{Examples("getblockhash", "1000")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman = EnsureAnyChainman(request.context);
            Lock lock{cs_main};
            const CChain& active_chain = chainman.ActiveChain();
            const int height{request.params[0].getInt<int>()};
            // The check and the lookup share the lock taken above, so the chain cannot shrink
            // between them. Height 0 and the tip's height are both valid.
            if (height < 0 || height > active_chain.Height()) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Block height out of range");
            return active_chain[height]->GetBlockHash().GetHex();
        }};
}

RPCHelpMan getdifficulty()
{
    return RPCHelpMan{"getdifficulty", "\nReturns the proof-of-work difficulty as a multiple of the minimum difficulty.\n", {},
        RPCResult{RType::NUM, "", "the proof-of-work difficulty as a multiple of the minimum difficulty."},
        RPCExamples{Examples("getdifficulty", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman = EnsureAnyChainman(request.context);
            Lock lock{cs_main};
            return GetDifficulty(*CHECK_NONFATAL(chainman.ActiveChain().Tip()));
        }};
}

// --- Block change waits ------------------------------------------------------------------

const std::string WAIT_TIMEOUT_DOC{"Time in milliseconds to wait for a response. 0 indicates no timeout."};

RPCResult WaitResult()
{
    return RPCResult{RType::OBJ, "", "",
        {
            {RType::STR_HEX, "hash", "The blockhash"},
            {RType::NUM, "height", "Block height"},
        }};
}

/** Waits until done(start, latest) holds, the RPC server stops or the timeout (ms, 0 none)
 *  passes; the latest block then. start is the latest block when the wait begins; the
 *  condition is tested before any waiting. */
template <typename Done>
UniValue WaitForBlock(int timeout, Done&& done) LOCKS_EXCLUDED(g_block_change_mutex)
{
    // Taken before the starting block is copied, and given up only inside the wait. An
    // announcement made after the copy therefore cannot be missed: the notifier needs this mutex
    // to change the block.
    std::unique_lock<Mutex> lock{g_block_change_mutex};
    const LatestBlock start{g_latest_block};
    // The server's stop is part of the condition, so a shutdown ends the wait once
    // RPCNotifyBlockChange wakes the thread. The predicate form of the wait also retests after a
    // spurious wakeup.
    const auto stop = [&]() EXCLUSIVE_LOCKS_REQUIRED(g_block_change_mutex) { return done(start, g_latest_block) || !IsRPCRunning(); };
    // A timeout of 0 waits without limit. The deadline is a fixed point on the steady clock, so
    // wakeups for blocks that do not satisfy the condition do not extend the wait, and changes to
    // the system time do not affect it. A negative timeout gives a deadline already past, so the
    // condition is tested and the call returns.
    if (timeout) {
        const auto deadline{std::chrono::steady_clock::now() + std::chrono::milliseconds{timeout}};
        g_block_change_cv.wait_until(lock, deadline, stop);
    } else {
        g_block_change_cv.wait(lock, stop);
    }
    // Copied under the mutex so that the reply can be built after unlocking. The reply is the same
    // in form whether the condition was met, time ran out or the server stopped; the caller tells
    // them apart by comparing the hash or height.
    const LatestBlock latest{g_latest_block};
    lock.unlock();
    UniValue ret(UniValue::VType::Object);
    ret.pushKV("hash", latest.hash.GetHex());
    ret.pushKV("height", latest.height);
    return ret;
}

// An absent or null argument means 0, which WaitForBlock takes as no time limit.
int TimeoutArg(const UniValue& param) { return param.isNull() ? 0 : param.getInt<int>(); }

RPCHelpMan waitfornewblock()
{
    return RPCHelpMan{"waitfornewblock", "\nWaits for a specific new block and returns useful info about it.\n\nReturns the current block on timeout or exit.\n",
        {
            {"timeout", Type::NUM, RPCArg::Default{0}, WAIT_TIMEOUT_DOC},
        },
        WaitResult(),
        RPCExamples{Examples("waitfornewblock", "1000")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const int timeout{TimeoutArg(request.params[0])};
            // Both fields are compared: a reorganisation to another block at the same height
            // changes only the hash.
            return WaitForBlock(timeout, [](const LatestBlock& start, const LatestBlock& latest) {
                return latest.height != start.height || latest.hash != start.hash;
            });
        }};
}

RPCHelpMan waitforblock()
{
    return RPCHelpMan{"waitforblock", "\nWaits for a specific new block and returns useful info about it.\n\nReturns the current block on timeout or exit.\n",
        {
            {"blockhash", Type::STR_HEX, RPCArg::Optional::REQUIRED, "Block hash to wait for."},
            {"timeout", Type::NUM, RPCArg::Default{0}, WAIT_TIMEOUT_DOC},
        },
        WaitResult(),
        RPCExamples{HelpExampleCli("waitforblock", "\"000000000001576d13efdefca3f1e82c8505973f727a3bbf013eb573c8517840\" 1000") +
                    HelpExampleRpc("waitforblock", "\"000000000001576d13efdefca3f1e82c8505973f727a3bbf013eb573c8517840\", 1000")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const uint256 hash{ParseHashV(request.params[0], "blockhash")};
            const int timeout{TimeoutArg(request.params[1])};
            // The test is on the latest announced block alone. A block that another has already
            // replaced as the latest does not end the wait, even though it is part of the chain.
            return WaitForBlock(timeout, [&](const LatestBlock&, const LatestBlock& latest) { return latest.hash == hash; });
        }};
}

RPCHelpMan waitforblockheight()
{
    return RPCHelpMan{"waitforblockheight",
        "\nWaits for (at least) block height and returns the height and hash\nof the current tip.\n\nReturns the current block on timeout or exit.\n",
        {
            {"height", Type::NUM, RPCArg::Optional::REQUIRED, "Block height to wait for."},
            {"timeout", Type::NUM, RPCArg::Default{0}, WAIT_TIMEOUT_DOC},
        },
        WaitResult(),
        RPCExamples{HelpExampleCli("waitforblockheight", "100 1000") + HelpExampleRpc("waitforblockheight", "100, 1000")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const int height{request.params[0].getInt<int>()};
            const int timeout{TimeoutArg(request.params[1])};
            // At least, not exactly: a height that has already been reached returns at once with
            // the current block, which may be higher than the one asked for.
            return WaitForBlock(timeout, [&](const LatestBlock&, const LatestBlock& latest) { return latest.height >= height; });
        }};
}

RPCHelpMan syncwithvalidationinterfacequeue()
{
    return RPCHelpMan{"syncwithvalidationinterfacequeue",
        "\nWaits for the validation interface queue to catch up on everything that was there when we entered this function.\n", {},
        RPCResult{RType::JSON_NULL, "", ""},
        RPCExamples{Examples("syncwithvalidationinterfacequeue", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            NodeContext& node = EnsureAnyNodeContext(request.context);
            // Blocks until the callbacks queued so far have run. The handler holds no lock while
            // it waits, so callbacks that need cs_main can proceed.
            CHECK_NONFATAL(node.validation_signals)->SyncWithValidationInterfaceQueue();
            return UniValue{};
        }};
}

// --- getblockheader and getblock ---------------------------------------------------------

std::vector<RPCResult> HeaderResultKeys(const std::string& chainwork_doc, bool with_sizes_and_tx)
{
    // Builds the documentation shared by getblockheader and getblock. These entries describe what
    // blockheaderToJSON and blockToJSON emit, so a field added there belongs here as well; the
    // flag adds the fields that need the whole block.
    std::vector<RPCResult> keys{
        {RType::STR_HEX, "hash", "the block hash (same as provided)"},
        {RType::NUM, "confirmations", "The number of confirmations, or -1 if the block is not on the main chain"},
    };
    if (with_sizes_and_tx) {
        keys.push_back({RType::NUM, "size", "The block size"});
        keys.push_back({RType::NUM, "strippedsize", "The block size excluding witness data"});
        keys.push_back({RType::NUM, "weight", "The block weight as defined in VIP 141"});
    }
    keys.push_back({RType::NUM, "height", "The block height or index"});
    keys.push_back({RType::NUM, "version", "The block version"});
    keys.push_back({RType::STR_HEX, "versionHex", "The block version formatted in hexadecimal"});
    keys.push_back({RType::STR_HEX, "merkleroot", "The merkle root"});
    if (with_sizes_and_tx) {
        keys.push_back({RType::ARR, "tx", "The transaction ids", {{RType::STR_HEX, "", "The transaction id"}}});
    }
    keys.push_back({RType::TIMESTAMP, "time", "The block time expressed in " + UNIX_EPOCH_TIME});
    keys.push_back({RType::TIMESTAMP, "mediantime", "The median block time expressed in " + UNIX_EPOCH_TIME});
    keys.push_back({RType::NUM, "nonce", "The nonce"});
    keys.push_back({RType::STR_HEX, "bits", "The bits"});
    keys.push_back({RType::NUM, "difficulty", "The difficulty"});
    keys.push_back({RType::STR_HEX, "chainwork", chainwork_doc});
    keys.push_back({RType::NUM, "nTx", "The number of transactions in the block"});
    keys.push_back({RType::STR_HEX, "previousblockhash", /*optional=*/true, "The hash of the previous block (if available)"});
    keys.push_back({RType::STR_HEX, "nextblockhash", /*optional=*/true, "The hash of the next block (if available)"});
    return keys;
}

RPCHelpMan getblockheader()
{
    return RPCHelpMan{"getblockheader",
        "\nIf verbose is false, returns a string that is serialized, hex-encoded data for blockheader 'hash'.\n"
        "If verbose is true, returns an Object with information about blockheader <hash>.\n",
        {
            {"blockhash", Type::STR_HEX, RPCArg::Optional::REQUIRED, "The block hash"},
            {"verbose", Type::BOOL, RPCArg::Default{true}, "true for a json object, false for the hex-encoded data"},
        },
        {
            RPCResult{"for verbose = true", RType::OBJ, "", "",
                      HeaderResultKeys("Expected number of hashes required to produce the current chain", false)},
            RPCResult{"for verbose=false", RType::STR_HEX, "", "A string that is serialized, hex-encoded data for block 'hash'"},
        },
        RPCExamples{Examples("getblockheader", "\"" + EXAMPLE_BLOCK_HASH + "\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const uint256 hash{ParseHashV(request.params[0], "hash")};
            // Absent and null both mean verbose.
            const bool verbose{request.params[1].isNull() || request.params[1].get_bool()};
            ChainstateManager& chainman = EnsureAnyChainman(request.context);
            const CBlockIndex* pblockindex;
            const CBlockIndex* tip;
            {
                // Entry and tip are read under one lock so that the confirmations computed from
                // them fit together. The pointers are used after it is released, so the handler
                // relies on index entries staying in place.
                Lock lock{cs_main};
                pblockindex = chainman.m_blockman.LookupBlockIndex(hash);
                tip = CHECK_NONFATAL(chainman.ActiveChain().Tip());
            }
            // The null check for the entry can wait until the lock is released, as it looks at the
            // local pointer alone.
            if (!pblockindex) throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, "Block not found");
            if (!verbose) return HeaderHex(*pblockindex);
            return blockheaderToJSON(*tip, *pblockindex);
        }};
}

/** The "vin" entry of getblock's verbosity-3 shape, built once. */
const RPCResult& GetBlockVin()
{
    // A function-local static, built on the first call and thread-safe by the language. Building
    // getblock's help object again for a later request then copies this entry instead of
    // constructing the nested description anew.
    static const RPCResult vin{RType::ARR, "vin", "",
        {
            {RType::OBJ, "", "",
                {
                    {RType::ELLIPSIS, "", "The same output as verbosity = 2"},
                    {RType::OBJ, "prevout", "(Only if undo information is available)",
                        {
                            {RType::BOOL, "generated", "Coinbase or not"},
                            {RType::NUM, "height", "The height of the prevout"},
                            {RType::AMOUNT, "value", "The value in " + CURRENCY_UNIT},
                            {RType::OBJ, "scriptPubKey", "",
                                {
                                    {RType::STR, "asm", "Disassembly of the output script"},
                                    {RType::STR, "desc", "Inferred descriptor for the output"},
                                    {RType::STR_HEX, "hex", "The raw output script bytes, hex-encoded"},
                                    {RType::STR, "address", /*optional=*/true, "The Vorlent address (only if a well-defined address exists)"},
                                    {RType::STR, "type", "The type (one of: " + GetAllOutputTypes() + ")"},
                                }},
                        }},
                }},
        }};
    return vin;
}

RPCHelpMan getblock()
{
    // One handler serves several shapes. Level 0 or below copies the stored bytes out as hex
    // without parsing the block, and higher levels parse it and go through blockToJSON. The
    // argument also accepts a boolean, which is why its type check is turned off below.
    return RPCHelpMan{"getblock",
        "\nIf verbosity is 0, returns a string that is serialized, hex-encoded data for block 'hash'.\n"
        "If verbosity is 1, returns an Object with information about block <hash>.\n"
        "If verbosity is 2, returns an Object with information about block <hash> and information about each transaction.\n"
        "If verbosity is 3, returns an Object with information about block <hash> and information about each transaction, "
        "including prevout information for inputs (only for unpruned blocks in the current best chain).\n",
        {
            {"blockhash", Type::STR_HEX, RPCArg::Optional::REQUIRED, "The block hash"},
            {"verbosity|verbose", Type::NUM, RPCArg::Default{1},
             "0 for hex-encoded data, 1 for a JSON object, 2 for JSON object with transaction data, and 3 for JSON object with "
             "transaction data including prevout information for inputs",
             RPCArgOptions{.no_type_check = true}},
        },
        {
            RPCResult{"for verbosity = 0", RType::STR_HEX, "", "A string that is serialized, hex-encoded data for block 'hash'"},
            RPCResult{"for verbosity = 1", RType::OBJ, "", "",
                      HeaderResultKeys("Expected number of hashes required to produce the chain up to this block (in hex)", true)},
            RPCResult{"for verbosity = 2", RType::OBJ, "", "",
                {
                    {RType::ELLIPSIS, "", "Same output as verbosity = 1"},
                    {RType::ARR, "tx", "",
                        {
                            {RType::OBJ, "", "",
                                {
                                    {RType::ELLIPSIS, "", "The transactions in the format of the getrawtransaction RPC. Different from verbosity = 1 \"tx\" result"},
                                    {RType::NUM, "fee", "The transaction fee in " + CURRENCY_UNIT + ", omitted if block undo data is not available"},
                                }},
                        }},
                }},
            RPCResult{"for verbosity = 3", RType::OBJ, "", "",
                {
                    {RType::ELLIPSIS, "", "Same output as verbosity = 2"},
                    {RType::ARR, "tx", "",
                        {
                            {RType::OBJ, "", "", {GetBlockVin()}},
                        }},
                }},
        },
        RPCExamples{Examples("getblock", "\"" + EXAMPLE_BLOCK_HASH + "\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const uint256 hash{ParseHashV(request.params[0], "blockhash")};
            int verbosity{1};
            if (const UniValue& param{request.params[1]}; !param.isNull()) {
                // A boolean true means level 1 and false level 0. Any other value is read as an
                // integer, and a value that is not a number fails there.
                verbosity = param.isBool() ? (param.get_bool() ? 1 : 0) : param.getInt<int>();
            }
            ChainstateManager& chainman = EnsureAnyChainman(request.context);
            const CBlockIndex* pblockindex;
            const CBlockIndex* tip;
            {
                // Entry and tip come from the same moment, so that a reorganisation cannot fall
                // between them and spoil the confirmation count.
                Lock lock{cs_main};
                pblockindex = chainman.m_blockman.LookupBlockIndex(hash);
                tip = CHECK_NONFATAL(chainman.ActiveChain().Tip());
            }
            if (!pblockindex) throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, "Block not found");
            FlatFilePos pos;
            {
                // The prune flag and the file position are read together: a position taken without
                // the test could belong to data that is already gone. The position is copied out
                // so that the disk read happens without the lock.
                Lock lock{cs_main};
                if (chainman.m_blockman.IsBlockPruned(*pblockindex)) throw JSONRPCError(RPC_ERR_MISC, "Block not available (pruned data)");
                pos = pblockindex->GetDataPos();
            }
            if (verbosity <= 0) {
                // The bytes are read into the second half of the text and spelled over it from the
                // front: the reply is held once, not beside the bytes it was made of.
                std::string hex;
                // Called back with the block's size once it is known. It grows the string to two
                // characters a byte and returns the upper half as the place to read into: a block
                // of 3 bytes gets 6 characters, with the raw bytes at positions 3 to 5.
                const auto room = [&](size_t size) {
                    hex.resize(2 * size);
                    return Span<uint8_t>{reinterpret_cast<uint8_t*>(hex.data()) + size, size};
                };
                if (!chainman.m_blockman.ReadRawBlockFromDisk(pos, room)) throw JSONRPCError(RPC_ERR_MISC, "Block not found on disk");
                // Works in place because spelling byte i fills positions 2i and 2i + 1, and bytes
                // not yet read start at size + i + 1, which is further on. With 3 bytes, the
                // second one goes to positions 2 and 3, and position 3 held the first byte,
                // already used. The conversion must therefore run from front to back.
                WriteHex(hex.data(), MakeUCharSpan(hex).subspan(hex.size() / 2));
                return hex;
            }
            std::vector<uint8_t> raw;
            // A block file removed after the prune test above shows up here as a failed read.
            if (!chainman.m_blockman.ReadRawBlockFromDisk(raw, pos)) throw JSONRPCError(RPC_ERR_MISC, "Block not found on disk");

            CBlock block;
            // Parsed with witness data, which blockToJSON needs to compute the full size next to
            // the stripped one.
            SpanReader{raw} >> SER_WITH_WITNESS(block);
            // The bytes are dead once parsed: freed now, the rendering reuses their memory
            // instead of growing the heap by a block's size (fresh pages fault on first touch).
            std::vector<uint8_t>{}.swap(raw);
            // Levels of 3 and above all give the most detailed form; 0 and below have already
            // returned.
            const TxVerbosity tx_verbosity{verbosity == 1 ? TxVerbosity::SHOW_TXID :
                                           verbosity == 2 ? TxVerbosity::SHOW_DETAILS :
                                                            TxVerbosity::SHOW_DETAILS_AND_PREVOUT};
            return blockToJSON(chainman.m_blockman, block, *tip, *pblockindex, tx_verbosity, request.write_only);
        }};
}

// --- Chain reports ----------------------------------------------------------------------

} // namespace

// Outside the unnamed namespace, so it has external linkage, unlike most commands here. The result
// description is built at call time because the type of "warnings" depends on a deprecation
// switch, and the handler reads the same switch when it fills the field.
RPCHelpMan getblockchaininfo()
{
    std::vector<RPCResult> keys{
        {RType::STR, "chain", "current network name (main, main-kiv, test-kiv, testnet4, signet, regtest)"},
        {RType::NUM, "blocks", "the height of the most-work fully-validated chain. The genesis block has height 0"},
        {RType::NUM, "headers", "the current number of headers we have validated"},
        {RType::STR, "bestblockhash", "the hash of the currently best block"},
        {RType::NUM, "difficulty", "the current difficulty"},
        {RType::TIMESTAMP, "time", "The block time expressed in " + UNIX_EPOCH_TIME},
        {RType::TIMESTAMP, "mediantime", "The median block time expressed in " + UNIX_EPOCH_TIME},
        {RType::NUM, "verificationprogress", "estimate of verification progress [0..1]"},
        {RType::BOOL, "initialblockdownload", "(debug information) estimate of whether this node is in Initial Block Download mode"},
        {RType::STR_HEX, "chainwork", "total amount of work in active chain, in hexadecimal"},
        {RType::NUM, "size_on_disk", "the estimated size of the block and undo files on disk"},
        {RType::BOOL, "pruned", "if the blocks are subject to pruning"},
        {RType::NUM, "pruneheight", /*optional=*/true, "height of the last block pruned, plus one (only present if pruning is enabled)"},
        {RType::BOOL, "automatic_pruning", /*optional=*/true, "whether automatic pruning is enabled (only present if pruning is enabled)"},
        {RType::NUM, "prune_target_size", /*optional=*/true, "the target size used by pruning (only present if automatic pruning is enabled)"},
    };
    if (IsDeprecatedRPCEnabled("warnings")) {
        keys.push_back({RType::STR, "warnings", "any network and blockchain warnings (DEPRECATED)"});
    } else {
        keys.push_back({RType::ARR, "warnings",
                        "any network and blockchain warnings (run with `-deprecatedrpc=warnings` to return the latest warning as a single string)",
                        {{RType::STR, "", "warning"}}});
    }
    return RPCHelpMan{"getblockchaininfo", "Returns an object containing various state info regarding blockchain processing.\n", {},
        RPCResult{RType::OBJ, "", "", std::move(keys)},
        RPCExamples{Examples("getblockchaininfo", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman = EnsureAnyChainman(request.context);
            // Held for the whole reply, so that height, hash, work and prune state describe one
            // tip.
            Lock lock{cs_main};
            Chainstate& active_chainstate = chainman.ActiveChainstate();
            const CBlockIndex& tip{*CHECK_NONFATAL(active_chainstate.m_chain.Tip())};
            const int height{tip.nHeight};
            UniValue obj(UniValue::VType::Object);
            obj.pushKV("chain", chainman.GetParams().GetChainTypeString());
            obj.pushKV("blocks", height);
            // Without a best header the field is -1, one below the genesis height.
            obj.pushKV("headers", chainman.m_best_header ? chainman.m_best_header->nHeight : -1);
            obj.pushKV("bestblockhash", tip.GetBlockHash().GetHex());
            obj.pushKV("difficulty", GetDifficulty(tip));
            obj.pushKV("time", tip.GetBlockTime());
            obj.pushKV("mediantime", tip.GetMedianTimePast());
            obj.pushKV("verificationprogress", GuessVerificationProgress(chainman.GetParams().TxData(), &tip));
            obj.pushKV("initialblockdownload", chainman.IsInitialBlockDownload());
            obj.pushKV("chainwork", tip.nChainWork.GetHex());
            obj.pushKV("size_on_disk", chainman.m_blockman.CalculateCurrentUsage());
            obj.pushKV("pruned", chainman.m_blockman.IsPruneMode());
            if (chainman.m_blockman.IsPruneMode()) {
                const std::optional<int> prune_height{GetPruneHeight(chainman.m_blockman, active_chainstate.m_chain)};
                // GetPruneHeight gives the last pruned block and this field names the first one
                // still held: 1000 becomes 1001. When nothing has been pruned it is 0.
                obj.pushKV("pruneheight", prune_height ? *prune_height + 1 : 0);
                const uint64_t target{chainman.m_blockman.m_opts.prune_target_bytes};
                // PRUNE_TARGET_MANUAL is a marker value, not a size, so the target is reported
                // only when automatic pruning is on.
                const bool automatic{target != node::PRUNE_TARGET_MANUAL};
                obj.pushKV("automatic_pruning", automatic);
                if (automatic) obj.pushKV("prune_target_size", target);
            }
            NodeContext& node = EnsureAnyNodeContext(request.context);
            obj.pushKV("warnings", node::GetWarningsForRpc(*CHECK_NONFATAL(node.warnings), IsDeprecatedRPCEnabled("warnings")));
            return obj;
        }};
}

namespace {

// --- Deployments --------------------------------------------------------------------------

const char* StateName(ThresholdState state)
{
    // There is no default case, so a compiler can warn when the enumeration gains a state that is
    // not named here. The return after the switch covers a value outside the enumeration.
    switch (state) {
    case ThresholdState::DEFINED: return "defined";
    case ThresholdState::STARTED: return "started";
    case ThresholdState::LOCKED_IN: return "locked_in";
    case ThresholdState::ACTIVE: return "active";
    case ThresholdState::FAILED: return "failed";
    }
    return "invalid";
}

// Adds the entry of a deployment whose activation height is fixed in the chain parameters, so no
// signalling state is involved. blockindex must not be null: its height is read without a test.
void BuriedDeploymentToJSON(const CBlockIndex* blockindex, UniValue& deployments, const ChainstateManager& chainman,
                            Consensus::BuriedDeployment dep)
{
    const int height{chainman.GetConsensus().DeploymentHeight(dep)};
    // The largest height marks a deployment this chain does not enable.
    if (height == std::numeric_limits<int>::max()) return;
    UniValue rv(UniValue::VType::Object);
    rv.pushKV("type", "buried");
    // Tells whether the rules bind the block after blockindex. With an activation height of 500, a
    // block at 499 already reports true, because block 500 must obey them.
    rv.pushKV("active", blockindex->nHeight + 1 >= height);
    rv.pushKV("height", height);
    deployments.pushKV(DeploymentName(dep), std::move(rv));
}

// Adds the entry of a deployment activated by version bit signalling. The cache returns the state
// for the block after the entry it is given, so the parent gives the state at blockindex and
// blockindex itself gives the state of the next block. "status" and "since" use the first,
// "status_next" and "active" the second.
void VersionBitsDeploymentToJSON(const CBlockIndex* blockindex, UniValue& deployments, const ChainstateManager& chainman,
                                 Consensus::DeploymentPos pos)
{
    const Consensus::Params& consensus{chainman.GetConsensus()};
    const Consensus::VersionBitsDeployment& deployment{consensus.deployments[pos]};
    // A deployment marked as never active gets no entry at all, like a buried one that the chain
    // does not enable.
    if (!blockindex || deployment.nStartTime == Consensus::VersionBitsDeployment::START_NEVER_ACTIVE) return;

    VersionBitsCache& cache{chainman.m_versionbitscache};
    const ThresholdState next{cache.State(blockindex, consensus, pos)};
    const ThresholdState current{cache.State(blockindex->pprev, consensus, pos)};
    // The bit has a meaning only while a deployment is started or locked in. The same flag decides
    // over "bit", "statistics" and "signalling", so the three appear together or not at all.
    const bool signalling{current == ThresholdState::STARTED || current == ThresholdState::LOCKED_IN};

    UniValue vip9(UniValue::VType::Object);
    if (signalling) vip9.pushKV("bit", deployment.version_bit);
    vip9.pushKV("start_time", deployment.nStartTime);
    vip9.pushKV("timeout", deployment.nTimeout);
    vip9.pushKV("min_activation_height", deployment.min_activation_height);
    vip9.pushKV("status", StateName(current));
    vip9.pushKV("since", cache.StateSinceHeight(blockindex->pprev, consensus, pos));
    vip9.pushKV("status_next", StateName(next));
    if (signalling) {
        std::vector<bool> signals;
        // Counts the signals of the period up to blockindex and fills signals with one flag a
        // block, which becomes the text of marks below.
        const ThresholdStatistics stats{VersionBitsCache::Statistics(blockindex, consensus, pos, &signals)};
        UniValue statistics(UniValue::VType::Object);
        statistics.pushKV("period", stats.period);
        statistics.pushKV("elapsed", stats.elapsed);
        statistics.pushKV("count", stats.count);
        // Once locked in, the threshold has been met, so how many signals are needed and whether
        // they can still be reached no longer apply.
        if (current != ThresholdState::LOCKED_IN) {
            statistics.pushKV("threshold", stats.threshold);
            statistics.pushKV("possible", stats.possible);
        }
        vip9.pushKV("statistics", std::move(statistics));
        std::string marks;
        marks.reserve(signals.size());
        // Three signalling blocks followed by one that does not signal give "###-".
        for (const bool signalled : signals) marks.push_back(signalled ? '#' : '-');
        vip9.pushKV("signalling", std::move(marks));
    }

    UniValue rv(UniValue::VType::Object);
    rv.pushKV("type", "vip9");
    // The activation height is known only once the next block is in the active state. It is then
    // the height at which that state began, taken from blockindex and not from its parent so that
    // it matches "active".
    if (next == ThresholdState::ACTIVE) rv.pushKV("height", cache.StateSinceHeight(blockindex, consensus, pos));
    rv.pushKV("active", next == ThresholdState::ACTIVE);
    rv.pushKV("vip9", std::move(vip9));
    deployments.pushKV(DeploymentName(pos), std::move(rv));
}

/** The entry of each deployment, built once. */
const RPCResult& DeploymentInfoEntry()
{
    // Describes the output of both deployment helpers: the optional fields are those that one
    // kind, or one state, leaves out.
    static const RPCResult entry{RType::OBJ, "xxxx", "name of the deployment",
        {
            {RType::STR, "type", "one of \"buried\", \"vip9\""},
            {RType::NUM, "height", /*optional=*/true,
             "height of the first block which the rules are or will be enforced (only for \"buried\" type, or \"vip9\" type with \"active\" status)"},
            {RType::BOOL, "active", "true if the rules are enforced for the mempool and the next block"},
            {RType::OBJ, "vip9", /*optional=*/true, "status of vip9 softforks (only for \"vip9\" type)",
                {
                    {RType::NUM, "bit", /*optional=*/true,
                     "the bit (0-28) in the block version field used to signal this softfork (only for \"started\" and \"locked_in\" status)"},
                    {RType::TIMESTAMP, "start_time", "the minimum median time past of a block at which the bit gains its meaning"},
                    {RType::TIMESTAMP, "timeout", "the median time past of a block at which the deployment is considered failed if not yet locked in"},
                    {RType::NUM, "min_activation_height", "minimum height of blocks for which the rules may be enforced"},
                    {RType::STR, "status",
                     "status of deployment at specified block (one of \"defined\", \"started\", \"locked_in\", \"active\", \"failed\")"},
                    {RType::NUM, "since", "height of the first block to which the status applies"},
                    {RType::STR, "status_next", "status of deployment at the next block"},
                    {RType::OBJ, "statistics", /*optional=*/true,
                     "numeric statistics about signalling for a softfork (only for \"started\" and \"locked_in\" status)",
                        {
                            {RType::NUM, "period", "the length in blocks of the signalling period"},
                            {RType::NUM, "threshold", /*optional=*/true,
                             "the number of blocks with the version bit set required to activate the feature (only for \"started\" status)"},
                            {RType::NUM, "elapsed", "the number of blocks elapsed since the beginning of the current period"},
                            {RType::NUM, "count", "the number of blocks with the version bit set in the current period"},
                            {RType::BOOL, "possible", /*optional=*/true,
                             "returns false if there are not enough blocks left in this period to pass activation threshold (only for \"started\" status)"},
                        }},
                    {RType::STR, "signalling", /*optional=*/true, "indicates blocks that signalled with a # and blocks that did not with a -"},
                }},
        }};
    return entry;
}

} // namespace

RPCHelpMan getdeploymentinfo()
{
    return RPCHelpMan{"getdeploymentinfo", "Returns an object containing various state info regarding deployments of consensus changes.",
        {
            {"blockhash", Type::STR_HEX, RPCArg::Default{"hash of current chain tip"}, "The block hash at which to query deployment state"},
        },
        RPCResult{RType::OBJ, "", "",
            {
                {RType::STR, "hash", "requested block hash (or tip)"},
                {RType::NUM, "height", "requested block height (or tip)"},
                {RType::OBJ_ANY_KEYS, "deployments", "", {DeploymentInfoEntry()}},
            }},
        RPCExamples{Examples("getdeploymentinfo", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const ChainstateManager& chainman = EnsureAnyChainman(request.context);
            // Held from the choice of the block to the last deployment, because the helpers read
            // the version bits cache and walk index entries.
            Lock lock{cs_main};
            const Chainstate& active_chainstate = chainman.ActiveChainstate();
            const CBlockIndex* blockindex;
            if (request.params[0].isNull()) {
                blockindex = CHECK_NONFATAL(active_chainstate.m_chain.Tip());
            } else {
                const uint256 hash{ParseHashV(request.params[0], "blockhash")};
                // Any known block is accepted, also one on a stale branch: the states are computed
                // from the block's own ancestors, not from the active chain.
                blockindex = chainman.m_blockman.LookupBlockIndex(hash);
                if (!blockindex) throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, "Block not found");
            }
            UniValue deployments(UniValue::VType::Object);
            // The deployments are listed by hand, in the order they appear in the reply. A
            // deployment that is added to the consensus parameters shows up here only once it
            // joins one of these two lists.
            for (const Consensus::BuriedDeployment dep : {Consensus::DEPLOYMENT_HEIGHTINCB, Consensus::DEPLOYMENT_DERSIG,
                                                          Consensus::DEPLOYMENT_CLTV, Consensus::DEPLOYMENT_CSV, Consensus::DEPLOYMENT_SEGWIT}) {
                BuriedDeploymentToJSON(blockindex, deployments, chainman, dep);
            }
            for (const Consensus::DeploymentPos pos : {Consensus::DEPLOYMENT_TESTDUMMY, Consensus::DEPLOYMENT_TAPROOT}) {
                VersionBitsDeploymentToJSON(blockindex, deployments, chainman, pos);
            }
            UniValue result(UniValue::VType::Object);
            result.pushKV("hash", blockindex->GetBlockHash().ToString());
            result.pushKV("height", blockindex->nHeight);
            result.pushKV("deployments", std::move(deployments));
            return result;
        }};
}

namespace {

// --- Chain and block statistics ------------------------------------------------------------

RPCHelpMan getchaintxstats()
{
    return RPCHelpMan{"getchaintxstats", "\nCompute statistics about the total number and rate of transactions in the chain.\n",
        {
            {"nblocks", Type::NUM, RPCArg::DefaultText{"one month"}, "Size of the window in number of blocks"},
            {"blockhash", Type::STR_HEX, RPCArg::DefaultText{"chain tip"}, "The hash of the block that ends the window."},
        },
        RPCResult{RType::OBJ, "", "",
            {
                {RType::TIMESTAMP, "time", "The timestamp for the final block in the window, expressed in " + UNIX_EPOCH_TIME},
                {RType::NUM, "txcount", /*optional=*/true,
                 "The total number of transactions in the chain up to that point, if known. It may be unknown when using assumeutxo."},
                {RType::STR_HEX, "window_final_block_hash", "The hash of the final block in the window"},
                {RType::NUM, "window_final_block_height", "The height of the final block in the window."},
                {RType::NUM, "window_block_count", "Size of the window in number of blocks"},
                {RType::NUM, "window_interval", /*optional=*/true,
                 "The elapsed time in the window in seconds. Only returned if \"window_block_count\" is > 0"},
                {RType::NUM, "window_tx_count", /*optional=*/true,
                 "The number of transactions in the window. Only returned if \"window_block_count\" is > 0 and if txcount exists for the start and end of the window."},
                {RType::NUM, "txrate", /*optional=*/true,
                 "The average rate of transactions per second in the window. Only returned if \"window_interval\" is > 0 and if window_tx_count exists."},
            }},
        RPCExamples{HelpExampleCli("getchaintxstats", "") + HelpExampleRpc("getchaintxstats", "2016")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman = EnsureAnyChainman(request.context);
            // Thirty days expressed in blocks. With a target spacing of 600 seconds this is
            // 2,592,000 / 600 = 4320.
            const int default_count{static_cast<int>(30 * 24 * 60 * 60 / chainman.GetConsensus().target_spacing)};
            const CBlockIndex* pindex;
            if (request.params[1].isNull()) {
                Lock lock{cs_main};
                pindex = chainman.ActiveChain().Tip();
            } else {
                const uint256 hash{ParseHashV(request.params[1], "blockhash")};
                Lock lock{cs_main};
                // The block must be known and also on the active chain, and both tests share one
                // lock. A hash that is malformed fails before the lock is taken.
                pindex = &LookupBlock(chainman, hash);
                if (!InActiveChain(chainman.ActiveChain(), *pindex)) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Block is not in main chain");
            }
            // Covers the branch that takes the tip, which may be null on an empty chain. The other
            // branch has thrown by now if it found nothing.
            CHECK_NONFATAL(pindex != nullptr);

            int blockcount;
            if (request.params[0].isNull()) {
                // The default shrinks on a short chain: at height 100 it is 99, so the window
                // starts at block 1 and leaves out the genesis block. At height 0 the inner value
                // is -1 and becomes 0.
                blockcount = std::max(0, std::min(default_count, pindex->nHeight - 1));
            } else {
                blockcount = request.params[0].getInt<int>();
                // A requested window is not shrunk but refused. At height 100, 99 is the largest
                // accepted count; a count of 0 is accepted at any height and yields a reply
                // without the window's rates.
                if (blockcount < 0 || (blockcount > 0 && blockcount >= pindex->nHeight)) {
                    throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Invalid block count: should be between 0 and the block's height - 1");
                }
            }
            const CBlockIndex& past_block{*CHECK_NONFATAL(pindex->GetAncestor(pindex->nHeight - blockcount))};
            // Uses median times, not the blocks' own timestamps, which need not rise from one
            // block to the next.
            const int64_t interval{pindex->GetMedianTimePast() - past_block.GetMedianTimePast()};

            UniValue ret(UniValue::VType::Object);
            ret.pushKV("time", pindex->GetBlockTime());
            // A count of 0 stands for unknown, as when the chain was started from a snapshot, so
            // the field is left out and not reported as 0.
            if (pindex->m_chain_tx_count) ret.pushKV("txcount", pindex->m_chain_tx_count);
            ret.pushKV("window_final_block_hash", pindex->GetBlockHash().GetHex());
            ret.pushKV("window_final_block_height", pindex->nHeight);
            ret.pushKV("window_block_count", blockcount);
            if (blockcount > 0) {
                ret.pushKV("window_interval", interval);
                if (pindex->m_chain_tx_count != 0 && past_block.m_chain_tx_count != 0) {
                    // Both counts run from the genesis block up to their own block, so the
                    // difference covers the blocks after past_block up to and including pindex. It
                    // makes sense only when both are known, hence the test above.
                    const uint64_t window_tx_count{pindex->m_chain_tx_count - past_block.m_chain_tx_count};
                    ret.pushKV("window_tx_count", window_tx_count);
                    // Guards the division below, and leaves the rate out when the window spans no
                    // time.
                    if (interval > 0) {
                        UniValue rate;
                        rate.setFloat(double(window_tx_count) / double(interval));
                        ret.pushKV("txrate", std::move(rate));
                    }
                }
            }
            return ret;
        }};
}

/** The truncated median: the mean of the two middle values for an even count. */
template <typename T>
T CalculateTruncatedMedian(std::vector<T>& scores)
{
    // Sorts the caller's vector in place. An empty vector gives 0, which is what getblockstats
    // reports for a median it did not collect or for a block with just a coinbase.
    const size_t size{scores.size()};
    if (size == 0) return 0;
    std::sort(scores.begin(), scores.end());
    // Integer division drops the fraction: for 1, 2, 3, 6 the middle values 2 and 3 give 5 / 2 =
    // 2.
    if (size % 2 == 0) return (scores[size / 2 - 1] + scores[size / 2]) / 2;
    return scores[size / 2];
}

//! What an unspent output costs the coins database beyond its own bytes.
constexpr int64_t PER_UTXO_OVERHEAD{41};

// For an output with a 25-byte script, serialized in 34 bytes (8 for the amount, 1 for the length,
// 25 for the script), this is 34 + 41 = 75.
int64_t UtxoSize(const CTxOut& out) { return int64_t(::GetSerializeSize(out)) + PER_UTXO_OVERHEAD; }

// Ends the recursion of the overload below: once no keys are left, none was found.
template <typename T>
bool SetHasKeys(const std::set<T>& set) { return false; }
// Tests the first key and passes the rest on, stopping at the first hit. The set needs just one of
// the keys for the answer to be true.
template <typename T, typename Tk, typename... Args>
bool SetHasKeys(const std::set<T>& set, const Tk& key, const Args&... args)
{
    return set.contains(key) || SetHasKeys(set, args...);
}

//! The start values of the minimum statistics, reported as 0 when nothing lowered them.
constexpr CAmount MIN_START{MAX_MONEY};
// Has to lie above the size of any transaction in a block, since a minimum that still equals it is
// reported as 0.
constexpr int64_t MIN_SIZE_START{4'000'000};

RPCHelpMan getblockstats()
{
    // The handler reads the block and its undo data once, runs over the transactions a single time
    // and collects what the requested statistics need. It then builds an object of all statistics
    // and picks the requested ones from it. A statistic whose loop was switched off keeps its
    // start value in that object, so each name must appear in the flag of every computation it
    // depends on.
    return RPCHelpMan{"getblockstats",
        "\nCompute per block statistics for a given window. All amounts are in kelmaris.\nIt won't work for some heights with pruning.\n",
        {
            {"hash_or_height", Type::NUM, RPCArg::Optional::REQUIRED, "The block hash or height of the target block",
             RPCArgOptions{.no_type_check = true, .type_texts = {"", "string or numeric"}}},
            {"stats", Type::ARR, RPCArg::DefaultText{"all values"}, "Values to plot (see result below)",
                {
                    {"height", Type::STR, RPCArg::Optional::OMITTABLE, "Selected statistic"},
                    {"time", Type::STR, RPCArg::Optional::OMITTABLE, "Selected statistic"},
                },
             RPCArgOptions{.oneline_description = "stats"}},
        },
        RPCResult{RType::OBJ, "", "",
            {
                {RType::NUM, "avgfee", /*optional=*/true, "Average fee in the block"},
                {RType::NUM, "avgfeerate", /*optional=*/true, "Average feerate (in kelmaris per virtual byte)"},
                {RType::NUM, "avgtxsize", /*optional=*/true, "Average transaction size"},
                {RType::STR_HEX, "blockhash", /*optional=*/true, "The block hash (to check for potential reorgs)"},
                {RType::ARR_TUPLE, "feerate_percentiles", /*optional=*/true,
                 "Feerates at the 10th, 25th, 50th, 75th, and 90th percentile weight unit (in kelmaris per virtual byte)",
                    {
                        {RType::NUM, "10th_percentile_feerate", "The 10th percentile feerate"},
                        {RType::NUM, "25th_percentile_feerate", "The 25th percentile feerate"},
                        {RType::NUM, "50th_percentile_feerate", "The 50th percentile feerate"},
                        {RType::NUM, "75th_percentile_feerate", "The 75th percentile feerate"},
                        {RType::NUM, "90th_percentile_feerate", "The 90th percentile feerate"},
                    }},
                {RType::NUM, "height", /*optional=*/true, "The height of the block"},
                {RType::NUM, "ins", /*optional=*/true, "The number of inputs (excluding coinbase)"},
                {RType::NUM, "maxfee", /*optional=*/true, "Maximum fee in the block"},
                {RType::NUM, "maxfeerate", /*optional=*/true, "Maximum feerate (in kelmaris per virtual byte)"},
                {RType::NUM, "maxtxsize", /*optional=*/true, "Maximum transaction size"},
                {RType::NUM, "medianfee", /*optional=*/true, "Truncated median fee in the block"},
                {RType::NUM, "mediantime", /*optional=*/true, "The block median time past"},
                {RType::NUM, "mediantxsize", /*optional=*/true, "Truncated median transaction size"},
                {RType::NUM, "minfee", /*optional=*/true, "Minimum fee in the block"},
                {RType::NUM, "minfeerate", /*optional=*/true, "Minimum feerate (in kelmaris per virtual byte)"},
                {RType::NUM, "mintxsize", /*optional=*/true, "Minimum transaction size"},
                {RType::NUM, "outs", /*optional=*/true, "The number of outputs"},
                {RType::NUM, "subsidy", /*optional=*/true, "The block subsidy"},
                {RType::NUM, "swtotal_size", /*optional=*/true, "Total size of all segwit transactions"},
                {RType::NUM, "swtotal_weight", /*optional=*/true, "Total weight of all segwit transactions"},
                {RType::NUM, "swtxs", /*optional=*/true, "The number of segwit transactions"},
                {RType::NUM, "time", /*optional=*/true, "The block time"},
                {RType::NUM, "total_out", /*optional=*/true, "Total amount in all outputs (excluding coinbase and thus reward [ie subsidy + totalfee])"},
                {RType::NUM, "total_size", /*optional=*/true, "Total size of all non-coinbase transactions"},
                {RType::NUM, "total_weight", /*optional=*/true, "Total weight of all non-coinbase transactions"},
                {RType::NUM, "totalfee", /*optional=*/true, "The fee total"},
                {RType::NUM, "txs", /*optional=*/true, "The number of transactions (including coinbase)"},
                {RType::NUM, "utxo_increase", /*optional=*/true, "The increase/decrease in the number of unspent outputs (not discounting op_return and similar)"},
                {RType::NUM, "utxo_size_inc", /*optional=*/true, "The increase/decrease in size for the utxo index (not discounting op_return and similar)"},
                {RType::NUM, "utxo_increase_actual", /*optional=*/true, "The increase/decrease in the number of unspent outputs, not counting unspendables"},
                {RType::NUM, "utxo_size_inc_actual", /*optional=*/true, "The increase/decrease in size for the utxo index, not counting unspendables"},
            }},
        RPCExamples{HelpExampleCli("getblockstats", "'\"" + EXAMPLE_BLOCK_HASH + "\"' '[\"minfeerate\",\"avgfeerate\"]'") +
                    HelpExampleCli("getblockstats", "1000 '[\"minfeerate\",\"avgfeerate\"]'") +
                    HelpExampleRpc("getblockstats", "\"" + EXAMPLE_BLOCK_HASH + "\", [\"minfeerate\",\"avgfeerate\"]") +
                    HelpExampleRpc("getblockstats", "1000, [\"minfeerate\",\"avgfeerate\"]")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman = EnsureAnyChainman(request.context);
            // The block may be off the active chain when it is named by hash.
            const CBlockIndex& pindex{*CHECK_NONFATAL(ParseHashOrHeight(request.params[0], chainman))};

            // A set, so a name given twice counts once and the reply lists the statistics in
            // alphabetical order, not in the order of the request.
            std::set<std::string> stats;
            if (!request.params[1].isNull()) {
                const UniValue& stats_univalue{request.params[1].get_array()};
                for (size_t i = 0; i < stats_univalue.size(); i++) stats.insert(stats_univalue[i].get_str());
            }

            const CBlock block{ReadBlockForRPC(chainman.m_blockman, pindex)};
            // Read whatever statistics are asked for, so a block whose undo data is unavailable
            // fails even for a field such as "height".
            const CBlockUndo blockUndo{ReadBlockUndoForRPC(chainman.m_blockman, pindex)};

            // No stats argument and an empty array both select everything.
            const bool do_all{stats.empty()};
            const bool do_mediantxsize{do_all || stats.contains("mediantxsize")};
            const bool do_medianfee{do_all || stats.contains("medianfee")};
            const bool do_feerate_percentiles{do_all || stats.contains("feerate_percentiles")};
            // True when a fee is needed or the size of the set's change, since both depend on the
            // spent outputs in the undo data.
            const bool loop_inputs{do_all || do_medianfee || do_feerate_percentiles ||
                                   SetHasKeys(stats, "utxo_increase", "utxo_increase_actual", "utxo_size_inc", "utxo_size_inc_actual",
                                              "totalfee", "avgfee", "avgfeerate", "minfee", "maxfee", "minfeerate", "maxfeerate")};
            // Follows from loop_inputs because a fee is the inputs' total minus the outputs'
            // total: running the first loop without this one would take the whole input amount for
            // the fee.
            const bool loop_outputs{do_all || loop_inputs || stats.contains("total_out")};
            // Includes swtotal_size, which adds up the tx_size computed under this flag.
            const bool do_calculate_size{do_mediantxsize || SetHasKeys(stats, "total_size", "avgtxsize", "mintxsize", "maxtxsize", "swtotal_size")};
            // Fee rates divide by weight, so they are listed here besides the weight totals.
            const bool do_calculate_weight{do_all || SetHasKeys(stats, "total_weight", "avgfeerate", "swtotal_weight",
                                                               "feerate_percentiles", "minfeerate", "maxfeerate")};
            const bool do_calculate_sw{do_all || SetHasKeys(stats, "swtxs", "swtotal_size", "swtotal_weight")};

            // Maxima start at 0 and minima at a value too large to be real, so the first
            // transaction replaces both without a flag for "nothing seen yet".
            CAmount maxfee{0}, maxfeerate{0}, minfee{MIN_START}, minfeerate{MIN_START}, total_out{0}, totalfee{0};
            int64_t inputs{0}, maxtxsize{0}, mintxsize{MIN_SIZE_START}, outputs{0}, swtotal_size{0}, swtotal_weight{0}, swtxs{0};
            int64_t total_size{0}, total_weight{0}, utxos{0}, utxo_size_inc{0}, utxo_size_inc_actual{0};
            std::vector<CAmount> fee_array;
            std::vector<std::pair<CAmount, int64_t>> feerate_array;
            std::vector<int64_t> txsize_array;

            // A coinbase that repeats an earlier one overwrites outputs which were already in the
            // set, so it adds nothing to the actual counts.
            const bool vip30_repeat{IsVIP30Repeat(pindex)};
            for (size_t i = 0; i < block.vtx.size(); ++i) {
                const CTransaction& tx{*block.vtx[i]};
                CAmount tx_total_out{0};
                if (loop_outputs) {
                    for (const CTxOut& out : tx.vout) {
                        tx_total_out += out.nValue;
                        const int64_t out_size{UtxoSize(out)};
                        // Counts all outputs, while the "actual" figures below skip those that do
                        // not enter the set. An OP_RETURN output raises utxo_size_inc but not
                        // utxo_size_inc_actual.
                        utxo_size_inc += out_size;
                        // The genesis outputs, a repeated coinbase and unspendables never enter the set.
                        if (pindex.nHeight == 0 || (vip30_repeat && tx.IsCoinBase()) || out.scriptPubKey.IsUnspendable()) continue;
                        ++utxos;
                        utxo_size_inc_actual += out_size;
                    }
                }
                // The coinbase adds to the output counts but not to sizes, weights, totals or
                // fees. Leaving the loop here also keeps i at 1 or more below, which the undo
                // lookup needs.
                if (tx.IsCoinBase()) {
                    outputs += tx.vout.size();
                    continue;
                }
                inputs += tx.vin.size();
                total_out += tx_total_out;

                int64_t tx_size{0};
                if (do_calculate_size) {
                    tx_size = tx.GetTotalSize();
                    if (do_mediantxsize) txsize_array.push_back(tx_size);
                    maxtxsize = std::max(maxtxsize, tx_size);
                    mintxsize = std::min(mintxsize, tx_size);
                    total_size += tx_size;
                }
                int64_t weight{0};
                if (do_calculate_weight) {
                    weight = GetTransactionWeight(tx);
                    total_weight += weight;
                }
                // Adds the size and weight computed just above, which are 0 when their flags are
                // off. Asking for swtxs alone therefore costs neither computation.
                if (do_calculate_sw && tx.HasWitness()) {
                    ++swtxs;
                    swtotal_size += tx_size;
                    swtotal_weight += weight;
                }
                if (loop_inputs) {
                    CAmount tx_total_in{0};
                    // The undo data has no entry for the coinbase, so transaction i uses entry i -
                    // 1. The bounds-checked access throws if the undo data has fewer entries than
                    // the block calls for.
                    for (const Coin& coin : blockUndo.vtxundo.at(i - 1).vprevout) {
                        tx_total_in += coin.out.nValue;
                        const int64_t prevout_size{UtxoSize(coin.out)};
                        // Spending removes an output from the set, so its size is taken off both
                        // figures. A spent output was in the set, so there is no unspendable case
                        // to set apart here.
                        utxo_size_inc -= prevout_size;
                        utxo_size_inc_actual -= prevout_size;
                    }
                    const CAmount txfee{tx_total_in - tx_total_out};
                    // A negative or absurdly large fee means that block and undo data do not
                    // belong together; the call then fails with an internal error and reports no
                    // figures.
                    CHECK_NONFATAL(MoneyRange(txfee));
                    if (do_medianfee) fee_array.push_back(txfee);
                    maxfee = std::max(maxfee, txfee);
                    minfee = std::min(minfee, txfee);
                    totalfee += txfee;
                    // Multiplying by the scale factor before dividing turns weight into virtual
                    // bytes without rounding the size first. With a factor of 4, a fee of 1000 at
                    // weight 800 gives 4000 / 800 = 5. The result is truncated, and a weight of 0
                    // gives 0.
                    const CAmount feerate{weight ? (txfee * WITNESS_SCALE_FACTOR) / weight : 0};
                    if (do_feerate_percentiles) feerate_array.emplace_back(feerate, weight);
                    maxfeerate = std::max(maxfeerate, feerate);
                    minfeerate = std::min(minfeerate, feerate);
                }
                outputs += tx.vout.size();
            }

            // Zeroed because CalculatePercentilesByWeight leaves the array alone when there are no
            // scores.
            CAmount feerate_percentiles[NUM_GETBLOCKSTATS_PERCENTILES]{0};
            CalculatePercentilesByWeight(feerate_percentiles, feerate_array, total_weight);
            UniValue percentiles(UniValue::VType::Array);
            for (const CAmount rate : feerate_percentiles) percentiles.push_back(rate);

            const int64_t txs{int64_t(block.vtx.size())};
            UniValue ret_all(UniValue::VType::Object);
            // Averages leave out the coinbase, hence txs - 1 and the test that keeps a block with
            // just a coinbase from dividing by zero.
            ret_all.pushKV("avgfee", txs > 1 ? totalfee / (txs - 1) : 0);
            // The block's total fee over its total weight, so large transactions count for more.
            // It is not the mean of the separate fee rates.
            ret_all.pushKV("avgfeerate", total_weight ? (totalfee * WITNESS_SCALE_FACTOR) / total_weight : 0);
            ret_all.pushKV("avgtxsize", txs > 1 ? total_size / (txs - 1) : 0);
            ret_all.pushKV("blockhash", pindex.GetBlockHash().GetHex());
            ret_all.pushKV("feerate_percentiles", std::move(percentiles));
            ret_all.pushKV("height", pindex.nHeight);
            ret_all.pushKV("ins", inputs);
            ret_all.pushKV("maxfee", maxfee);
            ret_all.pushKV("maxfeerate", maxfeerate);
            ret_all.pushKV("maxtxsize", maxtxsize);
            ret_all.pushKV("medianfee", CalculateTruncatedMedian(fee_array));
            ret_all.pushKV("mediantime", pindex.GetMedianTimePast());
            ret_all.pushKV("mediantxsize", CalculateTruncatedMedian(txsize_array));
            // Turns an untouched start value into 0, for a block without other transactions as
            // well as for a minimum that was not computed.
            ret_all.pushKV("minfee", minfee == MIN_START ? 0 : minfee);
            ret_all.pushKV("minfeerate", minfeerate == MIN_START ? 0 : minfeerate);
            ret_all.pushKV("mintxsize", mintxsize == MIN_SIZE_START ? 0 : mintxsize);
            ret_all.pushKV("outs", outputs);
            ret_all.pushKV("subsidy", GetBlockSubsidy(pindex.nHeight, chainman.GetConsensus()));
            ret_all.pushKV("swtotal_size", swtotal_size);
            ret_all.pushKV("swtotal_weight", swtotal_weight);
            ret_all.pushKV("swtxs", swtxs);
            ret_all.pushKV("time", pindex.GetBlockTime());
            ret_all.pushKV("total_out", total_out);
            ret_all.pushKV("total_size", total_size);
            ret_all.pushKV("total_weight", total_weight);
            ret_all.pushKV("totalfee", totalfee);
            ret_all.pushKV("txs", txs);
            // Counts created outputs, coinbase included, against spent ones. The "actual" figure
            // two lines down uses utxos instead, which leaves out outputs that do not enter the
            // set.
            ret_all.pushKV("utxo_increase", outputs - inputs);
            ret_all.pushKV("utxo_size_inc", utxo_size_inc);
            ret_all.pushKV("utxo_increase_actual", utxos - inputs);
            ret_all.pushKV("utxo_size_inc_actual", utxo_size_inc_actual);
            if (do_all) return ret_all;

            UniValue ret(UniValue::VType::Object);
            for (const std::string& stat : stats) {
                // The object returns null for a name it does not hold, which is how a misspelled
                // statistic is found. This happens after the block has been read and processed.
                const UniValue& value{ret_all[stat]};
                if (value.isNull()) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, strprintf("Invalid selected statistic '%s'", stat));
                ret.pushKV(stat, value);
            }
            return ret;
        }};
}

// --- Chain tips ---------------------------------------------------------------------------

/** Greater height first; equal heights by address. */
struct CompareTipsByHeight {
    bool operator()(const CBlockIndex* a, const CBlockIndex* b) const
    {
        // The address comparison is needed for the set to keep both of two tips at the same
        // height: if the order called them equal, the second would be dropped as a duplicate.
        if (a->nHeight != b->nHeight) return a->nHeight > b->nHeight;
        return a < b;
    }
};

RPCHelpMan getchaintips()
{
    return RPCHelpMan{"getchaintips",
        "Return information about all known tips in the block tree, including the main chain as well as orphaned branches.\n", {},
        RPCResult{RType::ARR, "", "",
            {{RType::OBJ, "", "",
                {
                    {RType::NUM, "height", "height of the chain tip"},
                    {RType::STR_HEX, "hash", "block hash of the tip"},
                    {RType::NUM, "branchlen", "zero for main chain, otherwise length of branch connecting the tip to the main chain"},
                    {RType::STR, "status",
                     "status of the chain, \"active\" for the main chain\n"
                     "Possible values for status:\n"
                     "1.  \"invalid\"               This branch contains at least one invalid block\n"
                     "2.  \"headers-only\"          Not all blocks for this branch are available, but the headers are valid\n"
                     "3.  \"valid-headers\"         All blocks are available for this branch, but they were never fully validated\n"
                     "4.  \"valid-fork\"            This branch is not part of the active chain, but is fully validated\n"
                     "5.  \"active\"                This is the tip of the active main chain, which is certainly valid"},
                }}}},
        RPCExamples{Examples("getchaintips", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman = EnsureAnyChainman(request.context);
            // Held for the whole call, as the loops walk the entire block index and the results
            // hold pointers into it.
            Lock lock{cs_main};
            const CChain& active_chain = chainman.ActiveChain();

            // The tips are the entries off the active chain that no other such entry builds on.
            std::set<const CBlockIndex*> orphans;
            std::set<const CBlockIndex*> prevs;
            for (const auto& [_, index] : chainman.m_blockman.m_block_index) {
                if (!InActiveChain(active_chain, index)) {
                    // Blocks off the active chain are gathered together with their parents. A
                    // parent that lies on the active chain also ends up in prevs, where it matches
                    // no orphan and does no harm.
                    orphans.insert(&index);
                    prevs.insert(index.pprev);
                }
            }
            std::set<const CBlockIndex*, CompareTipsByHeight> tips;
            for (const CBlockIndex* orphan : orphans) {
                // An orphan that turns up among the parents has a child and is no tip. Take an
                // active chain 1-2-3 with a branch 2-3a-4a: the orphans are 3a and 4a, their
                // parents 2 and 3a, so only 4a remains.
                if (prevs.erase(orphan) == 0) tips.insert(orphan);
            }
            // Added by hand, because the loop above considers only blocks off the active chain.
            tips.insert(active_chain.Tip());

            UniValue res(UniValue::VType::Array);
            for (const CBlockIndex* block : tips) {
                UniValue obj(UniValue::VType::Object);
                obj.pushKV("height", block->nHeight);
                obj.pushKV("hash", block->GetBlockHash().GetHex());
                // Counts the blocks after the last one shared with the active chain: a tip at 105
                // that forked at 100 gives 5. The active tip is its own fork point and gives 0.
                obj.pushKV("branchlen", block->nHeight - active_chain.FindFork(block)->nHeight);
                std::string status;
                // The order of the tests matters. A failed block is reported as invalid whatever
                // else is known about it, and a branch with blocks missing is headers-only before
                // its validity level is looked at.
                if (InActiveChain(active_chain, *block)) {
                    status = "active";
                } else if (block->nStatus & BLOCK_FAILED_MASK) {
                    status = "invalid";
                } else if (!block->HaveNumChainTxs()) {
                    status = "headers-only";
                } else if ((block->nStatus & BLOCK_VALID_MASK) >= BLOCK_VALID_SCRIPTS_CHECKED) {
                    // The levels are ordered, so the stricter one is tested first; the weaker test
                    // below is true for these blocks as well.
                    status = "valid-fork";
                } else if ((block->nStatus & BLOCK_VALID_MASK) >= BLOCK_VALID_TREE) {
                    status = "valid-headers";
                } else {
                    status = "unknown";
                }
                obj.pushKV("status", std::move(status));
                res.push_back(std::move(obj));
            }
            return res;
        }};
}

// --- Validity overrides ---------------------------------------------------------------------

std::vector<RPCArg> BlockhashArg(const std::string& description)
{
    return {{"blockhash", Type::STR_HEX, RPCArg::Optional::REQUIRED, description}};
}

/** The entry whose standing preciousblock and invalidateblock change; they take cs_main again. */
CBlockIndex* LookupBlockToChange(ChainstateManager& chainman, const uint256& hash)
{
    // Released on return, so the chainstate calls that follow start without cs_main held here. The
    // const_cast is needed because LookupBlock hands out const entries.
    Lock lock{cs_main};
    return const_cast<CBlockIndex*>(&LookupBlock(chainman, hash));
}

RPCHelpMan preciousblock()
{
    return RPCHelpMan{"preciousblock",
        "\nTreats a block as if it were received before others with the same work.\n\nA later preciousblock call can override the effect of an earlier one.\n\n"
        "The effects of preciousblock are not retained across restarts.\n",
        BlockhashArg("the hash of the block to mark as precious"),
        RPCResult{RType::JSON_NULL, "", ""},
        RPCExamples{Examples("preciousblock", "\"blockhash\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const uint256 hash{ParseHashV(request.params[0], "blockhash")};
            ChainstateManager& chainman = EnsureAnyChainman(request.context);
            CBlockIndex* pblockindex{LookupBlockToChange(chainman, hash)};
            BlockValidationState state;
            // Failures are recorded in state and not returned, so ThrowIfInvalid has to follow.
            chainman.ActiveChainstate().PreciousBlock(state, pblockindex);
            ThrowIfInvalid(state);
            return UniValue{};
        }};
}

RPCHelpMan invalidateblock()
{
    return RPCHelpMan{"invalidateblock", "\nPermanently marks a block as invalid, as if it violated a consensus rule.\n",
        BlockhashArg("the hash of the block to mark as invalid"),
        RPCResult{RType::JSON_NULL, "", ""},
        RPCExamples{Examples("invalidateblock", "\"blockhash\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const uint256 hash{ParseHashV(request.params[0], "blockhash")};
            ChainstateManager& chainman = EnsureAnyChainman(request.context);
            CBlockIndex* pblockindex{LookupBlockToChange(chainman, hash)};
            BlockValidationState state;
            chainman.ActiveChainstate().InvalidateBlock(state, pblockindex);
            // With its block marked invalid, the node may have to move to the best remaining
            // chain, which this call does. It is skipped after a failure so that state keeps the
            // error of the first step for the caller.
            if (state.IsValid()) chainman.ActiveChainstate().ActivateBestChain(state);
            ThrowIfInvalid(state);
            return UniValue{};
        }};
}

RPCHelpMan reconsiderblock()
{
    return RPCHelpMan{"reconsiderblock",
        "\nRemoves invalidity status of a block, its ancestors and its descendants, reconsider them for activation.\n"
        "This can be used to undo the effects of invalidateblock.\n",
        BlockhashArg("the hash of the block to reconsider"),
        RPCResult{RType::JSON_NULL, "", ""},
        RPCExamples{Examples("reconsiderblock", "\"blockhash\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman = EnsureAnyChainman(request.context);
            const uint256 hash{ParseHashV(request.params[0], "blockhash")};
            {
                // Only the clearing of the flags needs cs_main here. The scope closes before
                // ActivateBestChain, which connects blocks and manages its own locking.
                Lock lock{cs_main};
                CBlockIndex* pblockindex{const_cast<CBlockIndex*>(&LookupBlock(chainman, hash))};
                chainman.ActiveChainstate().ResetBlockFailureFlags(pblockindex);
            }
            BlockValidationState state;
            // Clearing the flags alone does not move the tip; this step connects the chain that
            // has become eligible again if it has more work.
            chainman.ActiveChainstate().ActivateBestChain(state);
            ThrowIfInvalid(state);
            return UniValue{};
        }};
}

// --- scantxoutset --------------------------------------------------------------------------

std::atomic<bool> g_scan_running{false};
// Percent done, written by FindMatchingCoins and read without a lock by a status call on another
// thread, hence atomic.
std::atomic<int> g_scan_progress{0};
// Set by an abort call on another thread. The scan reads it between records, so it ends some time
// after the abort call has returned.
std::atomic<bool> g_scan_abort_requested{false};

/** A scan slot (one per kind of scan), claimed for a call's length and freed on every way out.
 *  A progress given to the constructor must be 0 when the slot is claimed and goes back to 0
 *  when it is freed; scanblocks gives none, its progress and height keeping the last scan's. */
class ScanReservation
{
public:
    explicit ScanReservation(std::atomic<bool>& running, std::atomic<int>* progress = nullptr)
        : m_running{running}, m_progress{progress}
    {
    }
    // Not copyable: two objects that both believe they hold the slot would free it twice, the
    // second time possibly under a scan that started in between.
    ScanReservation(const ScanReservation&) = delete;
    ScanReservation& operator=(const ScanReservation&) = delete;
    bool reserve()
    {
        // An object that already holds the slot must not reserve again: the attempt would find the
        // slot taken by itself and report another scan.
        CHECK_NONFATAL(!m_could_reserve);
        // The exchange tests and claims in one atomic step, so of two calls arriving together
        // exactly one sees false and gets the slot.
        if (m_running.exchange(true)) return false;
        if (m_progress) CHECK_NONFATAL(*m_progress == 0);
        m_could_reserve = true;
        return true;
    }
    ~ScanReservation()
    {
        // An object that failed to reserve must leave the flag alone, since it belongs to the scan
        // that is running.
        if (!m_could_reserve) return;
        m_running = false;
        if (m_progress) *m_progress = 0;
    }

private:
    std::atomic<bool>& m_running;
    std::atomic<int>* const m_progress;
    bool m_could_reserve{false};
};

/** The slot of scantxoutset. */
class UtxoScanReservation : public ScanReservation
{
public:
    // Passes the progress counter too, so it returns to 0 when the scan's handler ends, by return
    // or by exception.
    UtxoScanReservation() : ScanReservation{g_scan_running, &g_scan_progress} {}
};

/**
 * The actions both scans share, on the slot of the reservation's kind. "status": null while no
 * scan runs, else what `status` makes; "abort": false while none runs, else the abort asked and
 * true; "start": `start` claims the slot (refused while a scan runs) and no answer comes back,
 * for the caller to scan; any other action is refused.
 */
template <typename Reservation, typename Status>
std::optional<UniValue> ScanAction(const std::string& action, Reservation& start, std::atomic<bool>& abort_requested, const Status& status)
{
    if (action == "status") {
        // Whether a scan runs is found out by trying to claim the slot. On success none was
        // running, and the probe frees the slot again as it goes out of scope.
        Reservation probe;
        if (probe.reserve()) return UniValue{};
        return status();
    }
    if (action == "abort") {
        Reservation probe;
        if (probe.reserve()) return UniValue{false};
        // Only a request: the scan thread notices the flag at its next check. True therefore means
        // that a scan was running and has been told to stop, not that it has ended.
        abort_requested = true;
        return UniValue{true};
    }
    if (action != "start") throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, strprintf("Invalid action '%s'", action));
    // The claim is made on the caller's object, not on a local one, so the slot stays taken until
    // the caller's handler returns.
    if (!start.reserve()) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Scan already in progress, use action \"abort\" or \"status\"");
    return std::nullopt;
}

/** Scripts ordered by length, then bytes. */
struct ScriptLess {
    bool operator()(const CScript& a, const CScript& b) const
    {
        // Comparing lengths first settles most pairs without touching their bytes, and lets memcmp
        // run over one common length. The order has no meaning beyond being consistent for the set
        // and map.
        if (a.size() != b.size()) return a.size() < b.size();
        // The size test avoids passing the data pointer of an empty script to memcmp. Two empty
        // scripts are equal, so false is right for them.
        return a.size() != 0 && std::memcmp(a.data(), b.data(), a.size()) < 0;
    }
};

/**
 * The scan's needles: the ordered set, and before it a table of 65,536 bits of a cheap mix of
 * the length and two bytes of each needle. Nearly every coin of a scan is no needle and its bit
 * is clear, which spares it the walk down the set: the scan then costs little more than the
 * cursor's own reading.
 */
class ScanNeedles
{
public:
    void insert(const CScript& script)
    {
        m_set.insert(script);
        // Set along with the set's entry. The two must stay in step, because contains trusts a
        // clear bit to mean that the script is absent.
        m_bits[Slot(script)] = true;
    }
    // A clear bit proves absence; a set bit may come from another script with the same slot, so
    // the set has the last word.
    bool contains(const CScript& script) const { return m_bits[Slot(script)] && m_set.count(script); }

private:
    static size_t Slot(const CScript& script)
    {
        const size_t size{script.size()};
        // An empty script has no last or middle byte to read.
        if (size == 0) return 0;
        // Must give the same slot for equal scripts and may collide for others. For 25 bytes
        // ending in 0xac with 0x10 in the middle: 25 * 40503 + 172 * 257 + 16 = 1056795, whose low
        // 16 bits are 8219. The mask keeps the result inside the 65,536 entries of the table.
        return (size * 0x9E37 + size_t{script[size - 1]} * 0x101 + size_t{script[size / 2]}) & 0xFFFF;
    }
    std::set<CScript, ScriptLess> m_set;
    // One bit for each value that the mask in Slot can produce. The two sizes have to change
    // together.
    std::vector<bool> m_bits = std::vector<bool>(1 << 16);
};

//! Positions of a scan object expanded together (scantxoutset, scanblocks): the keys a slice
//! teaches are freed before the next one, so that besides the needles an expansion holds one
//! slice's keys and scripts.
constexpr int64_t SCAN_EXPANSION_SLICE{1000};

/** The scan object as objects of at most SCAN_EXPANSION_SLICE positions each, in order;
 *  one without a range of its own, or one the expansion refuses before its range, as it is. */
std::vector<UniValue> ScanObjectSlices(const UniValue& scanobject)
{
    // A plain descriptor string has no range member to cut up.
    if (!scanobject.isObject()) return {scanobject};
    const UniValue& desc{scanobject.find_value("desc")};
    const UniValue& range_value{scanobject.find_value("range")};
    // A missing or non-string descriptor goes through unchanged, so that the expansion reports the
    // error, not this function.
    if (!desc.isStr() || range_value.isNull()) return {scanobject};
    const auto [begin, end]{ParseDescriptorRange(range_value)};
    std::vector<UniValue> slices;
    // Ranges are inclusive at both ends. [0, 2500] becomes [0, 999], [1000, 1999] and [2000,
    // 2500]; the min trims the last one, and each slice starts right after the previous ended, so
    // no position is lost or expanded twice.
    for (int64_t first{begin}; first <= end; first += SCAN_EXPANSION_SLICE) {
        UniValue range{UniValue::VType::Array};
        range.push_back(first);
        range.push_back(std::min(end, first + SCAN_EXPANSION_SLICE - 1));
        UniValue slice{UniValue::VType::Object};
        // A slice carries just the descriptor and its range. A further key that scan objects come
        // to support would have to be copied here.
        slice.pushKV("desc", desc);
        slice.pushKV("range", std::move(range));
        slices.push_back(std::move(slice));
    }
    return slices;
}

//! Records between interruption and abort checks of a coins scan; progress moves every 256.
constexpr int64_t SCAN_CHECK_INTERVAL{8192};

/** Every coin of the cursor whose script is a needle goes to out_results; false when a record
 *  cannot be read or an abort was asked. */
bool FindMatchingCoins(const std::atomic<bool>& interrupt, CCoinsViewCursor& cursor, const ScanNeedles& needles,
                       std::map<COutPoint, Coin>& out_results, int64_t& count, const std::function<void()>& interruption_point)
{
    // Reset and counted through a reference, so the caller can report how many records were read
    // even when the scan ends early.
    count = 0;
    g_scan_progress = 0;
    for (; cursor.Valid(); cursor.Next()) {
        COutPoint key;
        Coin coin;
        // Reading fails on a record that cannot be decoded. The result is then false like after an
        // abort, and the caller reports "success" as false for both.
        if (!cursor.GetKey(key) || !cursor.GetValue(coin)) return false;
        // Checks are spaced out to keep their cost off the loop, so an abort or a stop takes
        // effect within 8192 records. The interruption point ends the scan by throwing; the abort
        // flag ends it with false.
        if (++count % SCAN_CHECK_INTERVAL == 0) {
            if (interruption_point) interruption_point();
            if (interrupt) return false;
        }
        if (count % 256 == 0) {
            // The cursor walks the keys in txid byte order: the first two bytes tell how far.
            const uint32_t high{uint32_t{key.hash.data()[0]} * 256 + key.hash.data()[1]};
            // Two bytes give 65,536 steps over the key space, since txids are spread evenly. A
            // first byte of 0x80 followed by 0x00 is 32768 and gives 50; the added 0.5 rounds to
            // the nearest percent.
            g_scan_progress = static_cast<int>(high * 100.0 * (1.0 / 65536) + 0.5);
        }
        // The coin is copied into the results, so they stay valid after the cursor moves on.
        if (needles.contains(coin.out.scriptPubKey)) out_results.emplace(key, coin);
    }
    g_scan_progress = 100;
    return true;
}

const RPCArg& ScanActionArg()
{
    // Shared by scantxoutset and scanblocks, which take the same first argument. Built on first
    // use and copied into each command's description afterwards.
    static const RPCArg arg{"action", Type::STR, RPCArg::Optional::REQUIRED,
        "The action to execute\n\"start\" for starting a scan\n\"abort\" for aborting the current scan (returns true when abort was successful)\n"
        "\"status\" for progress report (in %) of the current scan"};
    return arg;
}

const RPCArg& ScanObjectsArg()
{
    // The objects are optional as far as the argument check goes, because "status" and "abort"
    // take none.
    static const RPCArg arg{"scanobjects", Type::ARR, RPCArg::Optional::OMITTABLE,
        "Array of scan objects. Required for \"start\" action\nEvery scan object is either a string descriptor or an object:",
        {
            {"descriptor", Type::STR, RPCArg::Optional::OMITTABLE, "An output descriptor"},
            {"", Type::OBJ, RPCArg::Optional::OMITTABLE, "An object with output descriptor and metadata",
                {
                    {"desc", Type::STR, RPCArg::Optional::REQUIRED, "An output descriptor"},
                    {"range", Type::RANGE, RPCArg::Default{1000}, "The range of HD chain indexes to explore (either end or [begin,end])"},
                }},
        },
        RPCArgOptions{.oneline_description = "[scanobjects,...]"}};
    return arg;
}

const RPCResult& ScanAbortResult()
{
    static const RPCResult result{"when action=='abort'", RType::BOOL, "success",
        "True if scan will be aborted (not necessarily before this RPC returns), or false if there is no scan to abort"};
    return result;
}

const RPCResult& ScanStatusNoneResult()
{
    static const RPCResult result{"when action=='status' and no scan is in progress - possibly already completed", RType::JSON_NULL, "", ""};
    return result;
}

const RPCResult& ScanStatusResult()
{
    static const RPCResult result{"when action=='status' and a scan is currently in progress", RType::OBJ, "", "",
        {{RType::NUM, "progress", "Approximate percent complete"}}};
    return result;
}

std::string ScanTxOutSetDescription()
{
    const std::vector<std::pair<std::string, std::string>> forms{
        {"addr(<address>)", "Outputs whose output script corresponds to the specified address (does not include P2PK)"},
        {"raw(<hex script>)", "Outputs whose output script equals the specified hex-encoded bytes"},
        {"combo(<pubkey>)", "P2PK, P2PKH, P2WPKH, and P2SH-P2WPKH outputs for the given pubkey"},
        {"pkh(<pubkey>)", "P2PKH outputs for the given pubkey"},
        {"sh(multi(<n>,<pubkey>,<pubkey>,...))", "P2SH-multisig outputs for the given threshold and pubkeys"},
        {"tr(<pubkey>)", "P2TR"},
        {"tr(<pubkey>,{pk(<pubkey>)})", "P2TR with single fallback pubkey in tapscript"},
        {"rawtr(<pubkey>)", "P2TR with the specified key as output key rather than inner"},
        {"wsh(and_v(v:pk(<pubkey>),after(2)))", "P2WSH miniscript with mandatory pubkey and a timelock"},
    };
    std::string text{"\nScans the unspent transaction output set for entries that match certain output descriptors.\n"
                     "Examples of output descriptors are:\n"};
    // Left-justified in 37 columns, so the explanations line up in the help text; a longer form
    // would push its explanation to the right.
    for (const auto& [form, what] : forms) text += strprintf("    %-37s%s\n", form, what);
    text += "\nHere <pubkey> stands for a fixed public key in hexadecimal notation, or for an xpub/xprv optionally followed by\n"
            "path elements separated by \"/\" and optionally ending in \"/*\" (unhardened), or \"/*'\" or \"/*h\" (hardened) to specify\n"
            "all child keys.\n"
            "In the latter case, a range needs to be specified by below if different from 1000.\n"
            "For more information on output descriptors, see the documentation in the doc/descriptors.md file.\n";
    return text;
}

RPCHelpMan scantxoutset()
{
    const std::string example{"raw(76a9144f2beac2438d9f2e42eb37a514e4ec8a64d8c22d88ac)#0dk334cp"};
    return RPCHelpMan{"scantxoutset", ScanTxOutSetDescription(),
        {ScanActionArg(), ScanObjectsArg()},
        {
            RPCResult{"when action=='start'; only returns after scan completes", RType::OBJ, "", "",
                {
                    {RType::BOOL, "success", "Whether the scan was completed"},
                    {RType::NUM, "txouts", "The number of unspent transaction outputs scanned"},
                    {RType::NUM, "height", "The block height at which the scan was done"},
                    {RType::STR_HEX, "bestblock", "The hash of the block at the tip of the chain"},
                    {RType::ARR, "unspents", "",
                        {
                            {RType::OBJ, "", "",
                                {
                                    {RType::STR_HEX, "txid", "The transaction id"},
                                    {RType::NUM, "vout", "The vout value"},
                                    {RType::STR_HEX, "scriptPubKey", "The output script"},
                                    {RType::STR, "desc", "A specialized descriptor for the matched output script"},
                                    {RType::AMOUNT, "amount", "The total amount in " + CURRENCY_UNIT + " of the unspent output"},
                                    {RType::BOOL, "coinbase", "Whether this is a coinbase output"},
                                    {RType::NUM, "height", "Height of the unspent transaction output"},
                                    {RType::STR_HEX, "blockhash", "Blockhash of the unspent transaction output"},
                                    {RType::NUM, "confirmations", "Number of confirmations of the unspent transaction output when the scan was done"},
                                }},
                        }},
                    {RType::AMOUNT, "total_amount", "The total amount of all found unspent outputs in " + CURRENCY_UNIT},
                }},
            ScanAbortResult(),
            ScanStatusResult(),
            ScanStatusNoneResult(),
        },
        RPCExamples{HelpExampleCli("scantxoutset", "start '[\"" + example + "\"]'") + HelpExampleCli("scantxoutset", "status") +
                    HelpExampleCli("scantxoutset", "abort") + HelpExampleRpc("scantxoutset", "\"start\", [\"" + example + "\"]") +
                    HelpExampleRpc("scantxoutset", "\"status\"") + HelpExampleRpc("scantxoutset", "\"abort\"")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            // Declared first and alive to the end of the handler, so the slot is freed on the
            // normal return and on any exception below. For "status" and "abort" it is left
            // unreserved and its destructor does nothing.
            UtxoScanReservation reserver;
            const auto status{[] {
                UniValue result(UniValue::VType::Object);
                result.pushKV("progress", g_scan_progress.load());
                return result;
            }};
            // An answer means that the action was "status" or "abort" and the work is done.
            // Without one the slot is now held and the scan goes ahead.
            if (std::optional<UniValue> answer{ScanAction(self.ArgValue<const std::string&>(0), reserver, g_scan_abort_requested, status)}) {
                return *answer;
            }
            if (request.params.size() < 2) throw JSONRPCError(RPC_ERR_MISC, "scanobjects argument is required for the start action");

            ScanNeedles needles;
            // Remembers for each script the descriptor text to show for a match. It is worked out
            // during expansion because the keys that make it specific live in the slice's
            // provider, which is gone afterwards.
            std::map<CScript, std::string, ScriptLess> descriptors;
            const std::function<void()>& interruption_point{EnsureAnyNodeContext(request.context).rpc_interruption_point};
            for (const UniValue& scanobject : request.params[1].get_array().getValues()) {
                for (const UniValue& slice : ScanObjectSlices(scanobject)) {
                    // A fresh provider for each slice, so its keys are released before the next
                    // slice is expanded.
                    FlatSigningProvider provider;
                    for (CScript& script : EvalDescriptorStringOrObject(slice, provider, /*expand_priv=*/false, interruption_point)) {
                        // A million scripts take seconds to describe: a stop ends it at any one.
                        if (interruption_point) interruption_point();
                        std::string inferred{InferDescriptor(script, provider)->ToString()};
                        // The needle is copied before the script is moved into the map on the next
                        // line; in the other order an emptied script would be inserted.
                        needles.insert(script);
                        // When two scan objects yield the same script, emplace keeps the
                        // description of the first.
                        descriptors.emplace(std::move(script), std::move(inferred));
                    }
                }
            }

            UniValue unspents(UniValue::VType::Array);
            std::map<COutPoint, Coin> coins;
            g_scan_abort_requested = false;
            int64_t count{0};
            std::unique_ptr<CCoinsViewCursor> cursor;
            const CBlockIndex* tip;
            NodeContext& node = EnsureAnyNodeContext(request.context);
            ChainstateManager& chainman = EnsureChainman(node);
            {
                Lock lock{cs_main};
                Chainstate& active_chainstate = chainman.ActiveChainstate();
                // Changes still held in memory have to reach the database first, because the
                // cursor reads the database and would miss them.
                active_chainstate.ForceFlushStateToDisk();
                // Cursor and tip are taken under the same lock as the flush, so the tip names the
                // block whose coins the cursor walks. The walk itself runs without cs_main while
                // the chain moves on.
                cursor = CHECK_NONFATAL(active_chainstate.CoinsDB().Cursor());
                tip = CHECK_NONFATAL(active_chainstate.m_chain.Tip());
            }
            const bool success{FindMatchingCoins(g_scan_abort_requested, *cursor, needles, coins, count, node.rpc_interruption_point)};
            UniValue result(UniValue::VType::Object);
            result.pushKV("success", success);
            result.pushKV("txouts", count);
            result.pushKV("height", tip->nHeight);
            result.pushKV("bestblock", tip->GetBlockHash().GetHex());
            CAmount total_in{0};
            // Ordered by outpoint, so outputs of one transaction stand together.
            for (const auto& [outpoint, coin] : coins) {
                total_in += coin.out.nValue;
                // The height recorded in the coin leads to its block through the scan's own tip,
                // not the present active chain, so a reorganisation during the scan cannot give
                // the wrong hash.
                const CBlockIndex* coinb_block{CHECK_NONFATAL(tip->GetAncestor(coin.nHeight))};
                UniValue unspent(UniValue::VType::Object);
                unspent.pushKV("txid", outpoint.hash.GetHex());
                unspent.pushKV("vout", uint64_t{outpoint.n});
                unspent.pushKV("scriptPubKey", HexStr(coin.out.scriptPubKey));
                // An entry exists for each match, since scripts went into the needles and this map
                // together.
                unspent.pushKV("desc", descriptors[coin.out.scriptPubKey]);
                unspent.pushKV("amount", ValueFromAmount(coin.out.nValue));
                unspent.pushKV("coinbase", coin.IsCoinBase());
                unspent.pushKV("height", uint64_t{coin.nHeight});
                unspent.pushKV("blockhash", coinb_block->GetBlockHash().GetHex());
                // Counted from the tip at the start of the scan: an output in the tip's own block
                // has 1 confirmation.
                unspent.pushKV("confirmations", int64_t{tip->nHeight - int(coin.nHeight) + 1});
                unspents.push_back(std::move(unspent));
            }
            result.pushKV("unspents", std::move(unspents));
            result.pushKV("total_amount", ValueFromAmount(total_in));
            return result;
        }};
}

// --- scanblocks ----------------------------------------------------------------------------

// Separate from scantxoutset's: a scan of each kind may run at the same time.
std::atomic<bool> g_filter_scan_running{false};
// Percent and height of the scan, written by ScanBlockFilters after each range and read by a
// status call on another thread.
std::atomic<int> g_filter_scan_progress{0};
std::atomic<int> g_filter_scan_height{0};
std::atomic<bool> g_filter_scan_abort_requested{false};

/** The slot of scanblocks. */
class FilterScanReservation : public ScanReservation
{
public:
    FilterScanReservation() : ScanReservation{g_filter_scan_running} {}
};

/** A scan's answer. */
UniValue FilterScanResult(int from_height, int to_height, UniValue blocks, bool completed)
{
    // Shared by the scan itself and by the path that ends during descriptor expansion, so both
    // answers have the same fields.
    UniValue ret(UniValue::VType::Object);
    ret.pushKV("from_height", from_height);
    ret.pushKV("to_height", to_height);
    ret.pushKV("relevant_blocks", std::move(blocks));
    ret.pushKV("completed", completed);
    return ret;
}

/** Whether the block pays to or spends from one of the needles: its outputs, then the coins
 *  its undo data says it spent. */
bool VerifyFilterMatch(ChainstateManager& chainman, const BlockFilter& filter, const FilterScanNeedles& needles)
{
    // The filter carries only its block's hash, so the index entry has to be looked up. The lambda
    // holds cs_main for the lookup alone and not for the disk reads below.
    const CBlockIndex* blockindex{CHECK_NONFATAL([&] {
        Lock lock{cs_main};
        return chainman.m_blockman.LookupBlockIndex(filter.GetBlockHash());
    }())};
    // Both reads throw when the data is pruned or unreadable. That ends the whole scan with an
    // error: a block whose match cannot be confirmed is neither listed nor skipped in silence.
    const CBlock block{ReadBlockForRPC(chainman.m_blockman, *blockindex)};
    const CBlockUndo block_undo{ReadBlockUndoForRPC(chainman.m_blockman, *blockindex)};
    const auto found{[&](const CScript& script) { return needles.Contains(script); }};
    for (const CTransactionRef& tx : block.vtx) {
        if (std::any_of(tx->vout.begin(), tx->vout.end(), [&](const CTxOut& out) { return found(out.scriptPubKey); })) return true;
    }
    // A block spends scripts that appear nowhere in its own transactions, as inputs name only
    // outpoints. The undo data supplies the spent outputs; for the genesis block it is empty.
    for (const CTxUndo& tx_undo : block_undo.vtxundo) {
        if (std::any_of(tx_undo.vprevout.begin(), tx_undo.vprevout.end(), [&](const Coin& coin) { return found(coin.out.scriptPubKey); })) {
            return true;
        }
    }
    return false;
}

const RPCResult& ScanBlocksStatusResult()
{
    static const RPCResult result{"when action=='status' and a scan is currently in progress", RType::OBJ, "", "",
        {
            {RType::NUM, "progress", "Approximate percent complete"},
            {RType::NUM, "current_height", "Height of the block currently being scanned"},
        }};
    return result;
}

RPCHelpMan scanblocks()
{
    const std::string addr{"addr(vlrt1xxq4u4nsgk6ug0sqz7r3rj9tykjxrsl0yy4d0wwte)"};
    return RPCHelpMan{"scanblocks",
        "\nReturn relevant blockhashes for given descriptors (requires blockfilterindex).\n"
        "This call may take several minutes. Make sure to use no RPC timeout (vorlent-cli -rpcclienttimeout=0)",
        {
            ScanActionArg(),
            ScanObjectsArg(),
            {"start_height", Type::NUM, RPCArg::Default{0}, "Height to start to scan from"},
            {"stop_height", Type::NUM, RPCArg::DefaultText{"chain tip"}, "Height to stop to scan"},
            {"filtertype", Type::STR, RPCArg::Default{BlockFilterTypeName(BlockFilterType::BASIC)}, "The type name of the filter"},
            {"options", Type::OBJ_NAMED_PARAMS, RPCArg::Optional::OMITTABLE, "",
                {
                    {"filter_false_positives", Type::BOOL, RPCArg::Default{false},
                     "Filter false positives (slower and may fail on pruned nodes). Otherwise they may occur at a rate of 1/M"},
                }},
        },
        {
            ScanStatusNoneResult(),
            RPCResult{"When action=='start'; only returns after scan completes", RType::OBJ, "", "",
                {
                    {RType::NUM, "from_height", "The height we started the scan from"},
                    {RType::NUM, "to_height", "The height we ended the scan at"},
                    {RType::ARR, "relevant_blocks", "Blocks that may have matched a scanobject.",
                        {{RType::STR_HEX, "blockhash", "A relevant blockhash"}}},
                    {RType::BOOL, "completed", "true if the scan process was not aborted"},
                }},
            ScanBlocksStatusResult(),
            ScanAbortResult(),
        },
        RPCExamples{HelpExampleCli("scanblocks", "start '[\"" + addr + "\"]' 300000") +
                    HelpExampleCli("scanblocks", "start '[\"" + addr + "\"]' 100 150 basic") + HelpExampleCli("scanblocks", "status") +
                    HelpExampleRpc("scanblocks", "\"start\", [\"" + addr + "\"], 300000") +
                    HelpExampleRpc("scanblocks", "\"start\", [\"" + addr + "\"], 100, 150, \"basic\"") +
                    HelpExampleRpc("scanblocks", "\"status\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // Holds the slot of this kind of scan for the handler's lifetime, through expansion
            // and filter matching.
            FilterScanReservation reserver;
            const auto status{[] {
                UniValue result(UniValue::VType::Object);
                result.pushKV("progress", g_filter_scan_progress.load());
                result.pushKV("current_height", g_filter_scan_height.load());
                return result;
            }};
            if (std::optional<UniValue> answer{ScanAction(request.params[0].get_str(), reserver, g_filter_scan_abort_requested, status)}) {
                return *answer;
            }
            const std::string filtertype_name{request.params[4].isNull() ? BlockFilterTypeName(BlockFilterType::BASIC) :
                                                                          request.params[4].get_str()};
            BlockFilterType filtertype;
            if (!BlockFilterTypeByName(filtertype_name, filtertype)) throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, "Unknown filtertype");
            const UniValue options{request.params[5].isNull() ? UniValue{UniValue::VType::Object} : request.params[5]};
            const std::vector<std::string>& option_keys{options.getKeys()};
            // The key is looked for before it is read, so an options object without it means
            // false. A key with a value that is not a boolean is an error.
            const bool filter_false_positives{std::find(option_keys.begin(), option_keys.end(), "filter_false_positives") != option_keys.end() &&
                                              options["filter_false_positives"].get_bool()};
            // The scan reads filters from this index and does not build them, so it is refused
            // when the index is not enabled.
            BlockFilterIndex* index{GetBlockFilterIndex(filtertype)};
            if (!index) throw JSONRPCError(RPC_ERR_MISC, "Index is not enabled for filtertype " + filtertype_name);

            NodeContext& node{EnsureAnyNodeContext(request.context)};
            ChainstateManager& chainman{EnsureChainman(node)};
            const CBlockIndex* start_index;
            const CBlockIndex* stop_block;
            {
                Lock lock{cs_main};
                const CChain& chain{chainman.ActiveChainstate().m_chain};
                // The defaults span the whole active chain; each argument narrows one end. One
                // lock covers them, so both heights are checked against the same tip.
                start_index = chain.Genesis();
                stop_block = chain.Tip();
                const int tip_height{chain.Height()};
                if (!request.params[2].isNull()) {
                    const int height{request.params[2].getInt<int>()};
                    if (height < 0 || height > tip_height) throw JSONRPCError(RPC_ERR_MISC, "Invalid start_height");
                    start_index = chain[height];
                }
                if (!request.params[3].isNull()) {
                    const int height{request.params[3].getInt<int>()};
                    // Checked after the start is settled, since the stop must not lie below it.
                    // Equal heights are allowed and scan one block.
                    if (height < 0 || height > tip_height || height < start_index->nHeight) {
                        throw JSONRPCError(RPC_ERR_MISC, "Invalid stop_height");
                    }
                    stop_block = chain[height];
                }
            }
            CHECK_NONFATAL(start_index);
            CHECK_NONFATAL(stop_block);

            // Every object is expanded a slice at a time, its scripts joined to the needles
            // before the next slice: a stop or an abort is looked at between any two positions
            // of any object, and what an ended expansion frees is one slice's keys besides the
            // needles, at any moment.
            g_filter_scan_abort_requested = false;
            // A private type thrown to get out of the descriptor expansion, which knows only that
            // its interruption point may throw. Being local, it cannot be confused with an error
            // raised by the expansion itself.
            struct Aborted {};
            const std::function<void()> interruption_point{[&node] {
                if (node.rpc_interruption_point) node.rpc_interruption_point();
                // The stop of the node is tested first by the call above, which ends the request
                // with its own exception; an abort ends it with an ordinary answer instead.
                if (g_filter_scan_abort_requested) throw Aborted{};
            }};
            FilterScanNeedles needles;
            try {
                for (const UniValue& scanobject : request.params[1].get_array().getValues()) {
                    for (const UniValue& slice : ScanObjectSlices(scanobject)) {
                        // Keys learned while expanding are needed for this slice alone, so they go
                        // out of scope with it.
                        FlatSigningProvider provider;
                        for (const CScript& script : EvalDescriptorStringOrObject(slice, provider, /*expand_priv=*/false, interruption_point)) {
                            needles.Add(script);
                        }
                    }
                }
            } catch (const Aborted&) {
                // No block has been looked at yet, so both ends are the start height, the list is
                // empty and completed is false.
                return FilterScanResult(start_index->nHeight, start_index->nHeight, UniValue{UniValue::VType::Array}, /*completed=*/false);
            }
            // Has to come after the last Add and before the scan: it makes the views that
            // ScanBlockFilters matches with, and a later Add could move the bytes they point to.
            needles.Seal();
            return ScanBlockFilters(node, *index, needles, *start_index, *stop_block, filter_false_positives, FILTER_SCAN_RANGE);
        }};
}

// --- getblockfilter -------------------------------------------------------------------------

RPCHelpMan getblockfilter()
{
    return RPCHelpMan{"getblockfilter", "\nRetrieve a VIP 157 content filter for a particular block.\n",
        {
            {"blockhash", Type::STR_HEX, RPCArg::Optional::REQUIRED, "The hash of the block"},
            {"filtertype", Type::STR, RPCArg::Default{BlockFilterTypeName(BlockFilterType::BASIC)}, "The type name of the filter"},
        },
        RPCResult{RType::OBJ, "", "",
            {
                {RType::STR_HEX, "filter", "the hex-encoded filter data"},
                {RType::STR_HEX, "header", "the hex-encoded filter header"},
            }},
        RPCExamples{HelpExampleCli("getblockfilter", "\"" + EXAMPLE_BLOCK_HASH + "\" \"basic\"") +
                    HelpExampleRpc("getblockfilter", "\"" + EXAMPLE_BLOCK_HASH + "\", \"basic\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const uint256 block_hash{ParseHashV(request.params[0], "blockhash")};
            const std::string filtertype_name{request.params[1].isNull() ? BlockFilterTypeName(BlockFilterType::BASIC) :
                                                                          request.params[1].get_str()};
            BlockFilterType filtertype;
            if (!BlockFilterTypeByName(filtertype_name, filtertype)) throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, "Unknown filtertype");
            BlockFilterIndex* index{GetBlockFilterIndex(filtertype)};
            if (!index) throw JSONRPCError(RPC_ERR_MISC, "Index is not enabled for filtertype " + filtertype_name);

            ChainstateManager& chainman = EnsureAnyChainman(request.context);
            const CBlockIndex* block_index;
            bool block_was_connected;
            {
                Lock lock{cs_main};
                block_index = chainman.m_blockman.LookupBlockIndex(block_hash);
                if (!block_index) throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, "Block not found");
                // Whether the block was ever fully checked, which is read now to word the error
                // below if the filter is missing.
                block_was_connected = block_index->HasValidity(BLOCK_VALID_SCRIPTS_CHECKED);
            }
            // Gives the index a chance to catch up before the lookup. It runs outside the cs_main
            // scope, so the wait does not hold that lock.
            const bool index_ready{index->BlockUntilSyncedToCurrentChain()};

            BlockFilter filter;
            uint256 filter_header;
            // Filter and header must both be found. Three errors tell the causes apart: a block
            // that was not connected has no filter to expect, an index that is caught up should
            // have had it, and otherwise the index is still working its way there.
            if (!index->LookupFilter(block_index, filter) || !index->LookupFilterHeader(block_index, filter_header)) {
                std::string message{"Filter not found."};
                if (!block_was_connected) throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, message + " Block was not connected to active chain.");
                if (index_ready) throw JSONRPCError(RPC_ERR_INTERNAL, message + " This error is unexpected and indicates index corruption.");
                throw JSONRPCError(RPC_ERR_MISC, message + " Block filters are still in the process of being indexed.");
            }
            UniValue ret(UniValue::VType::Object);
            ret.pushKV("filter", HexStr(filter.GetEncodedFilter()));
            ret.pushKV("header", filter_header.GetHex());
            return ret;
        }};
}

// --- gettxoutsetinfo ------------------------------------------------------------------------

/**
 * The statistics of the set: from the coin statistics index when it may answer (a MuHash or no
 * hash, the index running, the caller asking for it) for pindex or the view's best block;
 * otherwise walked over the view, whose best block pindex must then be when given.
 */
std::optional<kernel::CCoinsStats> GetUTXOStats(CCoinsView* view, BlockManager& blockman, kernel::CoinStatsHashType hash_type,
                                                const std::function<void()>& interruption_point, const CBlockIndex* pindex,
                                                bool index_requested)
{
    if ((hash_type == kernel::CoinStatsHashType::MUHASH || hash_type == kernel::CoinStatsHashType::NONE) && g_coin_stats_index &&
        index_requested) {
        // Without a given block the answer is for the block the view stands at, which has to be
        // translated from hash to entry because the index is asked by entry.
        if (!pindex) {
            Lock lock{cs_main};
            pindex = CheckNonFatal(blockman.LookupBlockIndex(view->GetBestBlock()), __FILE__, __LINE__, __func__,
                                   "WITH_LOCK(::cs_main, return blockman.LookupBlockIndex(view->GetBestBlock()))");
        }
        // May come back empty, for instance for a block the index has not reached. The callers
        // turn that into an "Unable to read UTXO set" error.
        return g_coin_stats_index->LookUpStats(*pindex);
    }
    // A walk reads the set as the view holds it now, so it cannot answer for another block. A
    // caller that passes one gets an error instead of figures for the wrong height.
    CHECK_NONFATAL(!pindex || pindex->GetBlockHash() == view->GetBestBlock());
    return kernel::ComputeUTXOStats(hash_type, view, blockman, interruption_point);
}

RPCHelpMan gettxoutsetinfo()
{
    const std::string hash{EXAMPLE_BLOCK_HASH};
    return RPCHelpMan{"gettxoutsetinfo",
        "\nReturns statistics about the unspent transaction output set.\nNote this call may take some time if you are not using coinstatsindex.\n",
        {
            {"hash_type", Type::STR, RPCArg::Default{"hash_serialized_3"},
             "Which UTXO set hash should be calculated. Options: 'hash_serialized_3' (the legacy algorithm), 'muhash', 'none'."},
            {"hash_or_height", Type::NUM, RPCArg::DefaultText{"the current best block"},
             "The block hash or height of the target height (only available with coinstatsindex).",
             RPCArgOptions{.no_type_check = true, .type_texts = {"", "string or numeric"}}},
            {"use_index", Type::BOOL, RPCArg::Default{true}, "Use coinstatsindex, if available."},
        },
        RPCResult{RType::OBJ, "", "",
            {
                {RType::NUM, "height", "The block height (index) of the returned statistics"},
                {RType::STR_HEX, "bestblock", "The hash of the block at which these statistics are calculated"},
                {RType::NUM, "txouts", "The number of unspent transaction outputs"},
                {RType::NUM, "bogosize", "Database-independent, meaningless metric indicating the UTXO set size"},
                {RType::STR_HEX, "hash_serialized_3", /*optional=*/true,
                 "The serialized hash (only present if 'hash_serialized_3' hash_type is chosen)"},
                {RType::STR_HEX, "muhash", /*optional=*/true, "The serialized hash (only present if 'muhash' hash_type is chosen)"},
                {RType::NUM, "transactions", /*optional=*/true,
                 "The number of transactions with unspent outputs (not available when coinstatsindex is used)"},
                {RType::NUM, "disk_size", /*optional=*/true,
                 "The estimated size of the chainstate on disk (not available when coinstatsindex is used)"},
                {RType::AMOUNT, "total_amount", "The total amount of coins in the UTXO set"},
                {RType::AMOUNT, "total_unspendable_amount", /*optional=*/true,
                 "The total amount of coins permanently excluded from the UTXO set (only available if coinstatsindex is used)"},
                {RType::OBJ, "block_info", /*optional=*/true,
                 "Info on amounts in the block at this block height (only available if coinstatsindex is used)",
                    {
                        {RType::AMOUNT, "prevout_spent", "Total amount of all prevouts spent in this block"},
                        {RType::AMOUNT, "coinbase", "Coinbase subsidy amount of this block"},
                        {RType::AMOUNT, "new_outputs_ex_coinbase", "Total amount of new outputs created by this block"},
                        {RType::AMOUNT, "unspendable", "Total amount of unspendable outputs created in this block"},
                        {RType::OBJ, "unspendables", "Detailed view of the unspendable categories",
                            {
                                {RType::AMOUNT, "genesis_block", "The unspendable amount of the Genesis block subsidy"},
                                {RType::AMOUNT, "vip30", "Transactions overridden by duplicates (no longer possible with VIP30)"},
                                {RType::AMOUNT, "scripts", "Amounts sent to scripts that are unspendable (for example OP_RETURN outputs)"},
                                {RType::AMOUNT, "unclaimed_rewards", "Fee rewards that miners did not claim in their coinbase transaction"},
                            }},
                    }},
            }},
        RPCExamples{HelpExampleCli("gettxoutsetinfo", "") + HelpExampleCli("gettxoutsetinfo", R"("none")") +
                    HelpExampleCli("gettxoutsetinfo", R"("none" 1000)") +
                    HelpExampleCli("gettxoutsetinfo", R"("none" '")" + hash + R"("')") +
                    HelpExampleCli("-named gettxoutsetinfo", "hash_type='muhash' use_index='false'") +
                    HelpExampleRpc("gettxoutsetinfo", "") + HelpExampleRpc("gettxoutsetinfo", R"("none")") +
                    HelpExampleRpc("gettxoutsetinfo", R"("none", 1000)") +
                    HelpExampleRpc("gettxoutsetinfo", R"("none", ")" + hash + R"(")")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            UniValue ret(UniValue::VType::Object);
            const kernel::CoinStatsHashType hash_type{request.params[0].isNull() ? kernel::CoinStatsHashType::HASH_SERIALIZED :
                                                                                  ParseHashType(request.params[0].get_str())};
            const bool index_requested{request.params[2].isNull() || request.params[2].get_bool()};

            NodeContext& node = EnsureAnyNodeContext(request.context);
            ChainstateManager& chainman = EnsureChainman(node);
            Chainstate& active_chainstate = chainman.ActiveChainstate();
            // The statistics come from the coins database, so what is still cached in memory is
            // written out before its best block is read.
            active_chainstate.ForceFlushStateToDisk();

            CCoinsView* coins_view;
            BlockManager* blockman;
            const CBlockIndex* pindex;
            {
                Lock lock{cs_main};
                coins_view = &active_chainstate.CoinsDB();
                blockman = &active_chainstate.m_blockman;
                // The database's best block, not the active tip, because the figures describe what
                // the database holds.
                pindex = blockman->LookupBlockIndex(coins_view->GetBestBlock());
            }

            // A chosen block is possible only through the index, which keeps totals for past
            // blocks. The three refusals cover what would force a walk: no index, a hash type the
            // index does not keep, and a request not to use it.
            if (!request.params[1].isNull()) {
                if (!g_coin_stats_index) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Querying specific block heights requires coinstatsindex");
                if (hash_type == kernel::CoinStatsHashType::HASH_SERIALIZED) {
                    throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "hash_serialized_3 hash type cannot be queried for a specific block");
                }
                if (!index_requested) {
                    throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Cannot set use_index to false when querying for a specific block");
                }
                pindex = ParseHashOrHeight(request.params[1], chainman);
            }

            if (index_requested && g_coin_stats_index && !g_coin_stats_index->BlockUntilSyncedToCurrentChain()) {
                const IndexSummary summary{g_coin_stats_index->GetSummary()};
                // An index that is still syncing can already answer for blocks it has passed. With
                // the index at 500, a query for 400 goes on and one for 600 stops with the height
                // reached so far.
                if (pindex->nHeight > summary.best_block_height) {
                    throw JSONRPCError(RPC_ERR_INTERNAL,
                        strprintf("Unable to get data because coinstatsindex is still syncing. Current height: %d", summary.best_block_height));
                }
            }

            // The walk names the block of the set it reads, which a flush may have moved past
            // the one looked up above: only the index is asked for a given block.
            const bool from_index{index_requested && g_coin_stats_index && hash_type != kernel::CoinStatsHashType::HASH_SERIALIZED};
            const std::optional<kernel::CCoinsStats> maybe_stats{
                GetUTXOStats(coins_view, *blockman, hash_type, node.rpc_interruption_point, from_index ? pindex : nullptr, index_requested)};
            if (!maybe_stats) throw JSONRPCError(RPC_ERR_INTERNAL, "Unable to read UTXO set");
            const kernel::CCoinsStats& stats{*maybe_stats};

            ret.pushKV("height", int64_t{stats.nHeight});
            ret.pushKV("bestblock", stats.hashBlock.GetHex());
            ret.pushKV("txouts", int64_t(stats.nTransactionOutputs));
            ret.pushKV("bogosize", int64_t(stats.nBogoSize));
            if (hash_type == kernel::CoinStatsHashType::HASH_SERIALIZED) ret.pushKV("hash_serialized_3", stats.hashSerialized.GetHex());
            if (hash_type == kernel::CoinStatsHashType::MUHASH) ret.pushKV("muhash", stats.hashSerialized.GetHex());
            CHECK_NONFATAL(stats.total_amount.has_value());
            ret.pushKV("total_amount", ValueFromAmount(stats.total_amount.value()));
            // The two answers differ in fields. A walk knows the number of transactions and the
            // size on disk; the index keeps running totals from which the block's own figures can
            // be derived.
            if (!stats.index_used) {
                ret.pushKV("transactions", static_cast<int64_t>(stats.nTransactions));
                ret.pushKV("disk_size", stats.nDiskSize);
                return ret;
            }
            ret.pushKV("total_unspendable_amount", ValueFromAmount(stats.total_unspendable_amount));

            // Stays zero for the genesis block, which has no predecessor, so its own totals count
            // in full.
            kernel::CCoinsStats prev_stats{};
            if (pindex->nHeight > 0) {
                const std::optional<kernel::CCoinsStats> maybe_prev{
                    GetUTXOStats(coins_view, *blockman, hash_type, node.rpc_interruption_point, pindex->pprev, index_requested)};
                if (!maybe_prev) throw JSONRPCError(RPC_ERR_INTERNAL, "Unable to read UTXO set");
                prev_stats = *maybe_prev;
            }
            UniValue block_info(UniValue::VType::Object);
            // If the running total of spent amounts is 950 at the parent and 1000 here, the block
            // spent 50. The fields below follow the same pattern.
            block_info.pushKV("prevout_spent", ValueFromAmount(stats.total_prevout_spent_amount - prev_stats.total_prevout_spent_amount));
            block_info.pushKV("coinbase", ValueFromAmount(stats.total_coinbase_amount - prev_stats.total_coinbase_amount));
            block_info.pushKV("new_outputs_ex_coinbase",
                ValueFromAmount(stats.total_new_outputs_ex_coinbase_amount - prev_stats.total_new_outputs_ex_coinbase_amount));
            block_info.pushKV("unspendable", ValueFromAmount(stats.total_unspendable_amount - prev_stats.total_unspendable_amount));
            UniValue unspendables(UniValue::VType::Object);
            unspendables.pushKV("genesis_block",
                ValueFromAmount(stats.total_unspendables_genesis_block - prev_stats.total_unspendables_genesis_block));
            unspendables.pushKV("vip30", ValueFromAmount(stats.total_unspendables_vip30 - prev_stats.total_unspendables_vip30));
            unspendables.pushKV("scripts", ValueFromAmount(stats.total_unspendables_scripts - prev_stats.total_unspendables_scripts));
            unspendables.pushKV("unclaimed_rewards",
                ValueFromAmount(stats.total_unspendables_unclaimed_rewards - prev_stats.total_unspendables_unclaimed_rewards));
            block_info.pushKV("unspendables", std::move(unspendables));
            ret.pushKV("block_info", std::move(block_info));
            return ret;
        }};
}

// --- dumptxoutset ----------------------------------------------------------------------------

/** The temporary paths of the dumps running in this process: a second dump to one would
 *  truncate the file the first is writing and then hand it over. */
class DumpPaths
{
public:
    bool Claim(const fs::path& path) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex)
    {
        std::lock_guard<Mutex> lock{m_mutex};
        // Insertion fails when the path is already present, so test and claim are one step under
        // the mutex. The comparison is on the path as written: two spellings of one file count as
        // two.
        return m_paths.insert(path).second;
    }
    void Release(const fs::path& path) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex)
    {
        std::lock_guard<Mutex> lock{m_mutex};
        m_paths.erase(path);
    }

private:
    Mutex m_mutex;
    std::set<fs::path> m_paths GUARDED_BY(m_mutex);
};

DumpPaths g_dump_paths;

/** Holds a claim on a temporary path for a scope. */
class DumpPathClaim
{
public:
    // The claim is made while the object is built and may fail; callers must ask Claimed() before
    // they touch the file.
    explicit DumpPathClaim(const fs::path& path) : m_path{path}, m_claimed{g_dump_paths.Claim(path)} {}
    ~DumpPathClaim()
    {
        // A claim that failed must not be released, as the entry belongs to the dump that is
        // running.
        if (m_claimed) g_dump_paths.Release(m_path);
    }
    // A copy would release the path when it is destroyed, while the original still counts on
    // holding it.
    DumpPathClaim(const DumpPathClaim&) = delete;
    DumpPathClaim& operator=(const DumpPathClaim&) = delete;
    bool Claimed() const { return m_claimed; }

private:
    const fs::path m_path;
    const bool m_claimed;
};

std::string AlreadyExists(const fs::path& path)
{
    return fs::PathToString(path) + " already exists. If you are sure this is what you want, move it out of the way first";
}

/** The dump's temporary file, made or truncated at its own name (never through a link, which
 *  would write outside it), without waiting on a FIFO there, and only if it is a regular file. */
std::FILE* OpenTemporaryDump(const fs::path& temppath)
{
    // O_TRUNC is left out on purpose of the checks below: the file is emptied only once it is
    // known to be a regular one. With O_NONBLOCK, opening a FIFO without a reader fails at once
    // where it would otherwise wait, and O_CLOEXEC keeps the descriptor out of child processes.
    const int fd{::open(temppath.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666)};
    if (fd < 0) return nullptr;
    struct stat st {};
    // The tests run on the open descriptor, so they concern the very file that will be written,
    // whatever happens to the name meanwhile. The last call clears O_NONBLOCK, which was wanted
    // for the opening only.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::ftruncate(fd, 0) != 0 || ::fcntl(fd, F_SETFL, O_WRONLY) != 0) {
        ::close(fd);
        return nullptr;
    }
    std::FILE* file{::fdopen(fd, "wb")};
    // On success the stream owns the descriptor and closes it; when fdopen fails it is still ours
    // to close.
    if (!file) ::close(fd);
    return file;
}

RPCHelpMan dumptxoutset()
{
    return RPCHelpMan{"dumptxoutset", "Write the serialized UTXO set to a file.",
        {
            {"path", Type::STR, RPCArg::Optional::REQUIRED, "Path to the output file. If relative, will be prefixed by datadir."},
        },
        RPCResult{RType::OBJ, "", "",
            {
                {RType::NUM, "coins_written", "the number of coins written in the snapshot"},
                {RType::STR_HEX, "base_hash", "the hash of the base of the snapshot"},
                {RType::NUM, "base_height", "the height of the base of the snapshot"},
                {RType::STR, "path", "the absolute path that the snapshot was written to"},
                {RType::STR_HEX, "txoutset_hash", "the hash of the UTXO set contents"},
                {RType::NUM, "nchaintx", "the number of transactions in the chain up to and including the base block"},
            }},
        RPCExamples{HelpExampleCli("dumptxoutset", "utxo.dat")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const ArgsManager& args{EnsureAnyArgsman(request.context)};
            // The directory of the selected network, so a relative path on a test network does not
            // land beside the main chain's data.
            const fs::path datadir{args.GetDataDir(/*net_specific=*/true)};
            const std::string& arg{request.params[0].get_str()};
            // A NUL byte would end the name early in system calls, so the file opened would differ
            // from the one checked and reported.
            EnsureNoNulByte(arg);
            const fs::path path{fsbridge::AbsPathJoin(datadir, fs::PathFromString(arg))};
            // The dump is written under this name and renamed once complete, so a file at the
            // final path is a whole one.
            const fs::path temppath{fsbridge::AbsPathJoin(datadir, fs::PathFromString(arg + ".incomplete"))};
            // A name the system refuses (too long) is said so naming the path; a temporary file
            // left by an earlier run is overwritten, anything else there is refused.
            EnsureNewFileName(path);
            struct stat st {};
            // lstat looks at the name itself and does not follow links, so a symbolic link counts
            // as existing even when its target does not.
            if (::lstat(path.c_str(), &st) == 0) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, AlreadyExists(path));
            EnsureDestinationKind(temppath);

            // One dump per temporary path at a time.
            const DumpPathClaim claim{temppath};
            // Declared after the claim and so destroyed before it: the file is closed before
            // another dump may take the path. A claim that was not obtained yields a null file and
            // the same error as a failed open.
            AutoFile afile{claim.Claimed() ? OpenTemporaryDump(temppath) : nullptr};
            if (afile.IsNull()) {
                throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Couldn't open file " + fs::PathToString(temppath) + " for writing.");
            }
            NodeContext& node = EnsureAnyNodeContext(request.context);
            // Writes, commits and closes the file. The rename below therefore acts on finished
            // contents, and an exception from here leaves the final name untouched.
            UniValue result{CreateUTXOSnapshot(node, node.chainman->ActiveChainstate(), afile, path, temppath)};
            // A file that appeared at the final path meanwhile is kept; so is the complete
            // temporary file.
            if (!util::RenameNoReplace(temppath, path)) {
                // Saved at once, since building the messages below could change errno.
                const int error{errno};
                if (error == EEXIST) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, AlreadyExists(path));
                throw std::runtime_error(strprintf("Failed to rename %s to %s: %s", fs::PathToString(temppath), fs::PathToString(path),
                                                   SysErrorString(error)));
            }
            return result;
        }};
}

// --- Snapshot loading and the chainstates ----------------------------------------------------

RPCHelpMan loadtxoutset()
{
    return RPCHelpMan{"loadtxoutset",
        "Load the serialized UTXO set from a file.\n"
        "The snapshot's contents are deserialized into a second chainstate, which then syncs to the network's tip, while the "
        "existing chainstate completes the initial block download in the background, validating up to the block the snapshot "
        "is based on.\n\n"
        "The node is then current with the network tip in minutes rather than hours. Snapshots usually come from outside "
        "sources; that is acceptable because their contents are always verified by hash.\n\n"
        "The design of this process (the snapshot's states, the background validation and what getchainstates shows) is "
        "described in doc/utxo-snapshots.md.",
        {
            {"path", Type::STR, RPCArg::Optional::REQUIRED, "path to the snapshot file. If relative, will be prefixed by datadir."},
        },
        RPCResult{RType::OBJ, "", "",
            {
                {RType::NUM, "coins_loaded", "the number of coins loaded from the snapshot"},
                {RType::STR_HEX, "tip_hash", "the hash of the base of the snapshot"},
                {RType::NUM, "base_height", "the height of the base of the snapshot"},
                {RType::STR, "path", "the absolute path that the snapshot was loaded from"},
            }},
        RPCExamples{HelpExampleCli("loadtxoutset", "utxo.dat")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // Tested before the string becomes a path, because the system calls would stop reading
            // at such a byte.
            EnsureNoNulByte(request.params[0].get_str());
            NodeContext& node{EnsureAnyNodeContext(request.context)};
            ChainstateManager& chainman{EnsureChainman(node)};
            const ArgsManager& args{EnsureArgsman(node)};
            const fs::path path{AbsPathForConfigVal(args, fs::PathFromString(request.params[0].get_str()))};

            AutoFile afile{OpenFileToRead(path).ReleaseStream()};
            if (afile.IsNull()) {
                throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Couldn't open file " + fs::PathToString(path) + " for reading.");
            }
            // Given the network's message start so that a snapshot made for another network can be
            // recognised while the header is read.
            node::SnapshotMetadata metadata{chainman.GetParams().MessageStart()};
            try {
                afile >> metadata;
            } catch (const std::ios_base::failure& e) {
                throw JSONRPCError(RPC_ERR_DESERIALIZATION, strprintf("Unable to parse metadata: %s", e.what()));
            }

            auto activation_result{chainman.ActivateSnapshot(afile, metadata, /*in_memory=*/false)};
            if (!activation_result) {
                throw JSONRPCError(RPC_ERR_INTERNAL, strprintf("Unable to load UTXO snapshot: %s. (%s)",
                                                               ResultErrorString(activation_result).original, fs::PathToString(path)));
            }
            // Blocks below the base are not held yet, so the node serves only recent ones. A
            // context without a connection manager (no networking) has no flags to change.
            if (node.connman) {
                node.connman->RemoveLocalServices(NODE_NETWORK);
                node.connman->AddLocalServices(NODE_NETWORK_LIMITED);
            }
            // The activation returns the index entry of the block the snapshot was taken at, from
            // which the hash and height in the reply come.
            const CBlockIndex& base{*CHECK_NONFATAL(*activation_result)};

            UniValue result{UniValue::VType::Object};
            // The number the file's header announced.
            result.pushKV("coins_loaded", metadata.m_coins_count);
            result.pushKV("tip_hash", base.GetBlockHash().ToString());
            result.pushKV("base_height", base.nHeight);
            result.pushKV("path", fs::PathToString(path));
            return result;
        }};
}

const std::vector<RPCResult>& ChainstateResults()
{
    // Describes one element of the "chainstates" list, shared by each call through a static.
    static const std::vector<RPCResult> results{
        {RType::NUM, "blocks", "number of blocks in this chainstate"},
        {RType::STR_HEX, "bestblockhash", "blockhash of the tip"},
        {RType::NUM, "difficulty", "difficulty of the tip"},
        {RType::NUM, "verificationprogress", "progress towards the network tip"},
        {RType::STR_HEX, "snapshot_blockhash", /*optional=*/true, "the base block of the snapshot this chainstate is based on, if any"},
        {RType::NUM, "coins_db_cache_bytes", "size of the coinsdb cache"},
        {RType::NUM, "coins_tip_cache_bytes", "size of the coinstip cache"},
        {RType::BOOL, "validated",
         "whether the chainstate is fully validated. True if all blocks in the chainstate were validated, false if the chain is "
         "based on a snapshot and the snapshot has not yet been validated."},
    };
    return results;
}

RPCHelpMan getchainstates()
{
    return RPCHelpMan{"getchainstates", "\nReturn information about chainstates.\n",
        {},
        RPCResult{RType::OBJ, "", "",
            {
                {RType::NUM, "headers", "the number of headers seen so far"},
                {RType::ARR, "chainstates", "list of the chainstates ordered by work, with the most-work (active) chainstate last",
                    {{RType::OBJ, "", "", ChainstateResults()}}},
            }},
        RPCExamples{HelpExampleCli("getchainstates", "") + HelpExampleRpc("getchainstates", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // Held throughout, because the chainstate pointers and their tips may change as soon
            // as it is released.
            Lock lock{cs_main};
            UniValue obj{UniValue::VType::Object};
            ChainstateManager& chainman{EnsureAnyChainman(request.context)};
            obj.pushKV("headers", chainman.m_best_header ? chainman.m_best_header->nHeight : -1);

            const std::vector<Chainstate*> chainstates{chainman.GetAll()};
            UniValue list{UniValue::VType::Array};
            for (const Chainstate* cs : chainstates) {
                // One chainstate left is validated, also one made from a snapshot whose
                // background companion has finished and gone.
                const bool validated{!cs->m_from_snapshot_blockhash || chainstates.size() == 1};
                UniValue data{UniValue::VType::Object};
                // A chainstate without a tip yet still gets its place in the list, as an empty
                // object, so the number of elements equals the number of chainstates.
                if (const CBlockIndex* tip{cs->m_chain.Tip()}) {
                    data.pushKV("blocks", cs->m_chain.Height());
                    data.pushKV("bestblockhash", tip->GetBlockHash().GetHex());
                    data.pushKV("difficulty", GetDifficulty(*tip));
                    data.pushKV("verificationprogress", GuessVerificationProgress(chainman.GetParams().TxData(), tip));
                    data.pushKV("coins_db_cache_bytes", uint64_t{cs->m_coinsdb_cache_bytes});
                    data.pushKV("coins_tip_cache_bytes", uint64_t{cs->m_coinstip_cache_bytes});
                    if (cs->m_from_snapshot_blockhash) data.pushKV("snapshot_blockhash", cs->m_from_snapshot_blockhash->ToString());
                    data.pushKV("validated", validated);
                }
                list.push_back(std::move(data));
            }
            obj.pushKV("chainstates", std::move(list));
            return obj;
        }};
}

// --- Pruning and verification ----------------------------------------------------------------

//! The blocks below the tip that pruning keeps, as the storage's automatic pruning does.
constexpr int MIN_BLOCKS_KEPT{288};

RPCHelpMan pruneblockchain()
{
    return RPCHelpMan{"pruneblockchain", "",
        {
            {"height", Type::NUM, RPCArg::Optional::REQUIRED,
             "The block height to prune up to. May be set to a discrete height, or to a " + UNIX_EPOCH_TIME +
                 "\n                  to prune blocks whose block time is at least 2 hours older than the provided timestamp."},
        },
        RPCResult{RType::NUM, "", "Height of the last block pruned"},
        RPCExamples{Examples("pruneblockchain", "1000")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman = EnsureAnyChainman(request.context);
            // Pruning has to be enabled at startup; the command chooses how far to prune, not
            // whether.
            if (!chainman.m_blockman.IsPruneMode()) {
                throw JSONRPCError(RPC_ERR_MISC, "Cannot prune blocks because node is not in prune mode.");
            }
            Lock lock{cs_main};
            Chainstate& active_chainstate = chainman.ActiveChainstate();
            CChain& active_chain = active_chainstate.m_chain;

            int height{request.params[0].getInt<int>()};
            if (height < 0) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Negative block height.");
            // Larger values are times: the first block at most two hours older than it.
            if (height > 1000000000) {
                const CBlockIndex* pindex{active_chain.FindEarliestAtLeast(height - 7200, 0)};
                if (!pindex) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Could not find block with at least the specified timestamp.");
                height = pindex->nHeight;
            }
            const int chain_height{active_chain.Height()};
            // The network sets a minimum chain length below which nothing is pruned.
            if (uint64_t(chain_height) < chainman.GetParams().PruneAfterHeight()) {
                throw JSONRPCError(RPC_ERR_MISC, "Blockchain is too short for pruning.");
            }
            if (height > chain_height) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Blockchain is shorter than the attempted prune height.");
            // A chain shorter than the kept blocks keeps what the storage keeps.
            if (chain_height >= MIN_BLOCKS_KEPT && height > chain_height - MIN_BLOCKS_KEPT) {
                LogCategoryMessage(VLLog::RPC, VLLog::Level::Debug, "Attempt to prune blocks close to the tip.  Retaining the minimum number of blocks.\n");
                height = chain_height - MIN_BLOCKS_KEPT;
            }
            PruneBlockFilesManual(active_chainstate, height);
            // Reports what is gone after the call, which may differ from the height asked for. -1
            // means that no block has been pruned.
            return GetPruneHeight(chainman.m_blockman, active_chain).value_or(-1);
        }};
}

RPCHelpMan verifychain()
{
    std::string level_doc;
    // Turns the level descriptions into one list of "- " lines, with a line break before each but
    // the first so that none is left at the end.
    for (const std::string_view line : CHECKLEVEL_DOC) {
        if (!level_doc.empty()) level_doc += "\n";
        level_doc += "- " + std::string{line};
    }
    return RPCHelpMan{"verifychain", "\nVerifies blockchain database.\n",
        {
            {"checklevel", Type::NUM, RPCArg::DefaultText{strprintf("%d, range=0-4", DEFAULT_CHECKLEVEL)},
             strprintf("How thorough the block verification is:\n%s", level_doc)},
            {"nblocks", Type::NUM, RPCArg::DefaultText{strprintf("%d, 0=all", DEFAULT_CHECKBLOCKS)}, "The number of blocks to check."},
        },
        RPCResult{RType::BOOL, "", "Verification finished successfully. If false, check debug.log for reason."},
        RPCExamples{Examples("verifychain", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const int check_level{request.params[0].isNull() ? DEFAULT_CHECKLEVEL : request.params[0].getInt<int>()};
            const int check_depth{request.params[1].isNull() ? DEFAULT_CHECKBLOCKS : request.params[1].getInt<int>()};
            ChainstateManager& chainman = EnsureAnyChainman(request.context);
            // Held for the whole verification, since it works on the active chain and on the coins
            // cache. A deep or thorough check therefore keeps other users of cs_main waiting.
            Lock lock{cs_main};
            Chainstate& active_chainstate = chainman.ActiveChainstate();
            // Any outcome other than VERIFY_OK counts as false, also a check that could not be
            // finished.
            return CVerifyDB{chainman.GetNotifications()}.VerifyDB(active_chainstate, chainman.GetConsensus(), active_chainstate.CoinsTip(),
                                                                   check_level, check_depth) == VerifyDBResult::VERIFY_OK;
        }};
}

// --- getblockfrompeer ------------------------------------------------------------------------

RPCHelpMan getblockfrompeer()
{
    return RPCHelpMan{"getblockfrompeer",
        "\nAttempt to fetch block from a given peer.\n\n"
        "We must have the header for this block, e.g. using submitheader.\n"
        "The block will not have any undo data which can limit the usage of the block data in a context where the undo data is needed.\n"
        "Subsequent calls for the same block may cause the response from the previous peer to be ignored.\n"
        "Peers generally ignore requests for a stale block that they never fully verified, or one that is more than a month old.\n"
        "When a peer does not respond with a block, we will disconnect.\n"
        "Note: The block could be re-pruned as soon as it is received.\n\n"
        "Returns an empty JSON object if the request was successfully scheduled.",
        {
            {"blockhash", Type::STR_HEX, RPCArg::Optional::REQUIRED, "The block hash to try to fetch"},
            {"peer_id", Type::NUM, RPCArg::Optional::REQUIRED, "The peer to fetch it from (see getpeerinfo for peer IDs)"},
        },
        RPCResult{RType::OBJ, "", /*optional=*/false, "", {}},
        RPCExamples{Examples("getblockfrompeer", "\"" + EXAMPLE_BLOCK_HASH + "\" 0")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const NodeContext& node = EnsureAnyNodeContext(request.context);
            ChainstateManager& chainman = EnsureChainman(node);
            PeerManager& peerman = EnsurePeerman(node);
            const uint256 hash{ParseHashV(request.params[0], "blockhash")};
            const NodeId peer_id{request.params[1].getInt<int64_t>()};
            // Each read takes cs_main alone: the block may arrive from another peer meanwhile,
            // which only makes the request redundant.
            const CBlockIndex* index;
            {
                Lock lock{cs_main};
                index = chainman.m_blockman.LookupBlockIndex(hash);
            }
            // The block is requested by its index entry, so its header has to be known first.
            if (!index) throw JSONRPCError(RPC_ERR_MISC, "Block header missing");
            // In prune mode, blocks above the tip are refused; those up to the tip have been
            // processed before and are fetched again. Without pruning, any known block that lacks
            // its data may be fetched.
            if (chainman.m_blockman.IsPruneMode()) {
                int tip_height;
                {
                    Lock lock{cs_main};
                    tip_height = chainman.ActiveChainstate().m_chain.Height();
                }
                if (index->nHeight > tip_height) {
                    throw JSONRPCError(RPC_ERR_MISC,
                        "In prune mode, only blocks that the node has already synced previously can be fetched from a peer");
                }
            }
            bool have_data;
            {
                Lock lock{cs_main};
                // Copied to a local so that the error below is thrown after the lock is released.
                have_data = index->nStatus & BLOCK_HAVE_DATA;
            }
            if (have_data) throw JSONRPCError(RPC_ERR_MISC, "Block already downloaded");
            // A returned text is the reason why no request was sent. No value means that the
            // request is on its way, not that the block has arrived, which is why the reply is an
            // empty object.
            if (const std::optional<std::string> error{peerman.FetchBlock(peer_id, *index)}) throw JSONRPCError(RPC_ERR_MISC, *error);
            return UniValue{UniValue::VType::Object};
        }};
}

// --- gettxout ---------------------------------------------------------------------------------

//! The height of a coin made by a pool transaction: in no block yet.
constexpr uint32_t MEMPOOL_HEIGHT{0x7FFFFFFF};

RPCHelpMan gettxout()
{
    return RPCHelpMan{"gettxout", "\nReturns details about an unspent transaction output.\n",
        {
            {"txid", Type::STR, RPCArg::Optional::REQUIRED, "The transaction id"},
            {"n", Type::NUM, RPCArg::Optional::REQUIRED, "vout number"},
            {"include_mempool", Type::BOOL, RPCArg::Default{true},
             "Whether to include the mempool. Note that an unspent output that is spent in the mempool won't appear."},
        },
        {
            RPCResult{"If the UTXO was not found", RType::JSON_NULL, "", ""},
            RPCResult{"Otherwise", RType::OBJ, "", "",
                {
                    {RType::STR_HEX, "bestblock", "The hash of the block at the tip of the chain"},
                    {RType::NUM, "confirmations", "The number of confirmations"},
                    {RType::AMOUNT, "value", "The transaction value in " + CURRENCY_UNIT},
                    {RType::OBJ, "scriptPubKey", "",
                        {
                            {RType::STR, "asm", "Disassembly of the output script"},
                            {RType::STR, "desc", "Inferred descriptor for the output"},
                            {RType::STR_HEX, "hex", "The raw output script bytes, hex-encoded"},
                            {RType::STR, "type", "The type, eg pubkeyhash"},
                            {RType::STR, "address", /*optional=*/true, "The Vorlent address (only if a well-defined address exists)"},
                        }},
                    {RType::BOOL, "coinbase", "Coinbase or not"},
                }},
        },
        RPCExamples{"\nGet unspent transactions\n" + HelpExampleCli("listunspent", "") + "\nView the details\n" +
                    HelpExampleCli("gettxout", "\"txid\" 1") + "\nAs a JSON-RPC call\n" + HelpExampleRpc("gettxout", "\"txid\", 1")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            NodeContext& node = EnsureAnyNodeContext(request.context);
            ChainstateManager& chainman = EnsureChainman(node);
            // Covers both the coin lookup and the tip it is measured against, so the confirmations
            // fit the coin.
            Lock lock{cs_main};
            UniValue ret(UniValue::VType::Object);
            // A malformed txid is an error, unlike a well-formed one that names no unspent output,
            // which gives null.
            const Txid txid{Txid::FromUint256(ParseHashV(request.params[0], "txid"))};
            const COutPoint out{txid, request.params[1].getInt<uint32_t>()};
            const bool include_mempool{request.params[2].isNull() || request.params[2].get_bool()};

            Chainstate& active_chainstate = chainman.ActiveChainstate();
            CCoinsViewCache* coins_view{&active_chainstate.CoinsTip()};
            Coin coin;
            if (include_mempool) {
                const CTxMemPool& mempool = EnsureMemPool(node);
                // Taken while cs_main is held, and released at the end of this branch. The coin
                // has been copied out by then, so what follows needs only cs_main.
                std::lock_guard<RecursiveMutex> pool_lock{mempool.cs};
                const CCoinsViewMemPool view{coins_view, mempool};
                // The layered view adds outputs that pool transactions created. It still shows
                // confirmed outputs that a pool transaction spends, so isSpent is asked
                // separately, and an output spent in the pool reads as not found.
                if (!view.GetCoin(out, coin) || mempool.isSpent(out)) return UniValue{};
            } else if (!coins_view->GetCoin(out, coin)) {
                return UniValue{};
            }

            const CBlockIndex* pindex{active_chainstate.m_blockman.LookupBlockIndex(coins_view->GetBestBlock())};
            ret.pushKV("bestblock", pindex->GetBlockHash().GetHex());
            // Pool coins carry the marker height, which would give a large negative number in the
            // formula. For others, a coin made at 95 with the best block at 100 has 6
            // confirmations.
            ret.pushKV("confirmations", coin.nHeight == MEMPOOL_HEIGHT ? int64_t{0} : int64_t{pindex->nHeight - int(coin.nHeight) + 1});
            ret.pushKV("value", ValueFromAmount(coin.out.nValue));
            UniValue o(UniValue::VType::Object);
            ScriptToUniv(coin.out.scriptPubKey, o, /*include_hex=*/true, /*include_address=*/true);
            ret.pushKV("scriptPubKey", std::move(o));
            ret.pushKV("coinbase", static_cast<bool>(coin.fCoinBase));
            return ret;
        }};
}

} // namespace

// Writes the header and the coins of the chainstate to afile and closes it; path and temppath
// serve the log line, the error text and the reply. Renaming the file is left to the caller. afile
// must be open for writing and is closed on success.
UniValue CreateUTXOSnapshot(NodeContext& node, Chainstate& chainstate, AutoFile& afile, const fs::path& path, const fs::path& temppath)
{
    std::unique_ptr<CCoinsViewCursor> pcursor;
    std::optional<kernel::CCoinsStats> maybe_stats;
    const CBlockIndex* tip;
    {
        // The statistics and the cursor see one state of the coins: the set is written while
        // blocks are connected again.
        Lock lock{cs_main};
        // The cursor and the statistics read the database, so the cached changes have to be in it
        // first.
        chainstate.ForceFlushStateToDisk();
        // This hash type is not one the statistics index answers, so the set is walked here while
        // cs_main is held. That yields the hash for the reply and the number of coins, which the
        // header needs before the first coin is written.
        maybe_stats = GetUTXOStats(&chainstate.CoinsDB(), chainstate.m_blockman, kernel::CoinStatsHashType::HASH_SERIALIZED,
                                   node.rpc_interruption_point, /*pindex=*/nullptr, /*index_requested=*/true);
        if (!maybe_stats) throw JSONRPCError(RPC_ERR_INTERNAL, "Unable to read UTXO set");
        // Opened under the same lock as the statistics. The writing can then go on after the lock
        // is released, with the cursor still showing the coins that were counted.
        pcursor = chainstate.CoinsDB().Cursor();
        // Found through the block hash in the statistics, so the header names the block the coins
        // belong to.
        tip = CHECK_NONFATAL(chainstate.m_blockman.LookupBlockIndex(maybe_stats->hashBlock));
    }

    VLLog::Timer<std::chrono::seconds> timer{"CreateUTXOSnapshot",
        strprintf("writing UTXO snapshot at height %s (%s) to file %s (via %s)", tip->nHeight, tip->GetBlockHash().ToString(),
                  fs::PathToString(path), fs::PathToString(temppath))};

    afile << node::SnapshotMetadata{chainstate.m_chainman.GetParams().MessageStart(), tip->GetBlockHash(), maybe_stats->coins_count};
    const uint64_t written_coins_count{node::WriteSnapshotBody(afile, *pcursor, node.rpc_interruption_point)};
    // The header already promised this count. A mismatch means that the file contradicts itself,
    // and the call fails before the caller renames it.
    CHECK_NONFATAL(written_coins_count == maybe_stats->coins_count);
    // The file is whole on disk, or the dump fails: a write that fails only when the last
    // buffer goes out must not leave a short file behind a success.
    const bool committed{afile.Commit()};
    // fclose stands first in the condition so that the file is closed whether or not the commit
    // succeeded. Either failure ends the dump.
    if (afile.fclose() != 0 || !committed) {
        throw StreamError{strprintf("Failed to write the UTXO snapshot to %s", fs::PathToString(temppath))};
    }

    UniValue result(UniValue::VType::Object);
    result.pushKV("coins_written", written_coins_count);
    result.pushKV("base_hash", tip->GetBlockHash().ToString());
    result.pushKV("base_height", tip->nHeight);
    result.pushKV("path", fs::PathToString(path));
    result.pushKV("txoutset_hash", maybe_stats->hashSerialized.ToString());
    result.pushKV("nchaintx", tip->m_chain_tx_count);
    return result;
}

// The needles lie one after another in m_bytes, and m_ends holds where each one stops, so a needle
// starts at the end of the one before. After scripts of 3 and 5 bytes the ends are 3 and 8, and
// needle 1 is the 5 bytes from offset 3. The span points into m_bytes and is good only until the
// next Add.
Span<const unsigned char> FilterScanNeedles::Needle(size_t n) const
{
    const size_t begin{n == 0 ? 0 : m_ends[n - 1]};
    return {m_bytes.data() + begin, m_ends[n] - begin};
}

// Finds the slot that holds the script, or the empty one where it would go. A slot stores the
// needle's number plus one, so that 0 can mean empty. The table must have a power of two of slots
// for the mask to work, and at least one empty slot for the search to end; Add and Grow keep both
// true.
size_t FilterScanNeedles::SlotOf(Span<const unsigned char> script) const
{
    const size_t mask{m_slots.size() - 1};
    const std::string_view bytes{reinterpret_cast<const char*>(script.data()), script.size()};
    // Moves on to the next slot on a collision and wraps around at the end of the table. An empty
    // slot proves that the script is absent, because needles are not removed.
    for (size_t slot{std::hash<std::string_view>{}(bytes) & mask};; slot = (slot + 1) & mask) {
        if (m_slots[slot] == 0 || std::ranges::equal(Needle(m_slots[slot] - 1), script)) return slot;
    }
}

void FilterScanNeedles::Grow()
{
    // Starts with 64 slots and doubles after that, so the size stays a power of two.
    m_slots.assign(std::max<size_t>(m_slots.size() * 2, 64), 0);
    // A needle's slot depends on the table's size, so each is placed anew. The bytes themselves do
    // not move, as the slots hold only numbers.
    for (size_t n{0}; n < m_ends.size(); ++n) m_slots[SlotOf(Needle(n))] = n + 1;
}

void FilterScanNeedles::Add(Span<const unsigned char> script)
{
    // Keeps the table at most half full. 32 needles fit in 64 slots; the 33rd gives 2 * 33 = 66
    // and grows the table to 128. On the first call the table is empty, and this makes it exist
    // before SlotOf uses it.
    if (2 * (m_ends.size() + 1) > m_slots.size()) Grow();
    const size_t slot{SlotOf(script)};
    // Already present: scan objects that overlap add a script once, so the matching does not
    // repeat work for it.
    if (m_slots[slot] != 0) return;
    m_bytes.insert(m_bytes.end(), script.begin(), script.end());
    // The order counts: the end is recorded after the bytes are in place, and the slot takes the
    // new number of ends, which is the needle's index plus one.
    m_ends.push_back(m_bytes.size());
    m_slots[slot] = m_ends.size();
}

// Makes one view for each needle, in the form the filter matching takes. The views point into
// m_bytes, which may move while needles are being added, so they are built once the adding is
// over; calling it again after more additions rebuilds them.
void FilterScanNeedles::Seal()
{
    m_views.clear();
    m_views.reserve(m_ends.size());
    for (size_t n{0}; n < m_ends.size(); ++n) m_views.push_back(Needle(n));
}

bool FilterScanNeedles::Contains(Span<const unsigned char> script) const
{
    // Without any needle there is no table, and SlotOf must not run on one of size 0. This works
    // on the table and not on the views, so it does not depend on Seal.
    return !m_slots.empty() && m_slots[SlotOf(script)] != 0;
}

// Walks the filters from start to stop one range at a time and collects the blocks whose filter
// matches a needle. The needles must be sealed. Between ranges it looks for a stop or an abort and
// publishes its progress; an aborted scan returns what it found so far, with completed false and
// to_height at the end of the last range.
UniValue ScanBlockFilters(NodeContext& node, const BlockFilterIndex& index, const FilterScanNeedles& needles,
                          const CBlockIndex& start, const CBlockIndex& stop, bool filter_false_positives, int range_size)
{
    ChainstateManager& chainman{*CHECK_NONFATAL(node.chainman)};
    const int start_height{start.nHeight};
    const int amount_to_process{stop.nHeight - start_height};
    // The progress and height of an earlier scan are left in place when its slot is freed, so they
    // are reset here for this one.
    g_filter_scan_abort_requested = false;
    g_filter_scan_progress = 0;
    g_filter_scan_height = start_height;

    UniValue blocks(UniValue::VType::Array);
    std::vector<BlockFilter> filters;
    // After the first round this is the end of the last range, and so the height to report if the
    // scan stops early. If it stops before the first range, it is still the start.
    const CBlockIndex* start_index{&start};
    const CBlockIndex* last_end{nullptr};
    bool completed{false};
    while (true) {
        if (node.rpc_interruption_point) node.rpc_interruption_point();
        if (g_filter_scan_abort_requested) break;
        // A range starts after the last block of the previous one, except the first, which
        // includes the start block itself.
        const int first{last_end ? last_end->nHeight + 1 : start_index->nHeight};
        const CBlockIndex* end{&stop};
        // A range covers first to first + range_size inclusive. With start 100, stop 108 and a
        // range_size of 3, the ranges are 100 to 103, 104 to 107 and 108 alone, where 111 is past
        // the stop and the stop itself becomes the end.
        if (first + range_size < stop.nHeight) {
            // A chain that became shorter has no block there: the scan ends, not completed,
            // at the last range it did scan.
            end = [&] {
                Lock lock{cs_main};
                return chainman.ActiveChain()[first + range_size];
            }();
            if (!end) break;
        }
        // A range the index cannot give (not synced that far, a filter unreadable) is skipped.
        if (index.LookupFilterRange(first, end, filters)) {
            for (const BlockFilter& filter : filters) {
                // Millions of needles take a noticeable time a block: a stop ends the range.
                if (node.rpc_interruption_point) node.rpc_interruption_point();
                // A filter can match without the block being relevant, but does not miss one that
                // is. That makes it a cheap first test, and reading the block is left to the
                // optional check on the next line.
                if (!filter.GetFilter().MatchAnyOf(needles.Views())) continue;
                if (filter_false_positives && !VerifyFilterMatch(chainman, filter, needles)) continue;
                blocks.push_back(filter.GetBlockHash().GetHex());
            }
        }
        start_index = end;
        last_end = end;
        // With 100 to 108 in those ranges, 8 blocks make 12.5 percent each and the progress goes
        // 37, 87, 100. When start and stop are the same block there is nothing to divide by, and
        // it is 100.
        g_filter_scan_progress = amount_to_process > 0 ? int((end->nHeight - start_height) * (100.0 / amount_to_process)) : 100;
        g_filter_scan_height = end->nHeight;
        // Compares the entry, not the height. The stop entry becomes the end exactly when the
        // remaining blocks fit in one range, so this ends the loop.
        if (end == &stop) {
            completed = true;
            break;
        }
    }

    return FilterScanResult(start_height, start_index->nHeight, std::move(blocks), completed);
}

// Hands each command to the table under its own name. A command written above becomes callable
// only through a line in this list.
void RegisterBlockchainRPCCommands(CRPCTable& t)
{
    // Static because the table is given the address of each entry, which has to remain valid after
    // this function returns.
    static const CRPCCommand commands[]{
        {"blockchain", &getblockchaininfo},
        {"blockchain", &getchaintxstats},
        {"blockchain", &getblockstats},
        {"blockchain", &getbestblockhash},
        {"blockchain", &getblockcount},
        {"blockchain", &getblock},
        {"blockchain", &getblockfrompeer},
        {"blockchain", &getblockhash},
        {"blockchain", &getblockheader},
        {"blockchain", &getchaintips},
        {"blockchain", &getdifficulty},
        {"blockchain", &getdeploymentinfo},
        {"blockchain", &gettxout},
        {"blockchain", &gettxoutsetinfo},
        {"blockchain", &pruneblockchain},
        {"blockchain", &verifychain},
        {"blockchain", &preciousblock},
        {"blockchain", &scantxoutset},
        {"blockchain", &scanblocks},
        {"blockchain", &getblockfilter},
        {"blockchain", &dumptxoutset},
        {"blockchain", &loadtxoutset},
        {"blockchain", &getchainstates},
        {"hidden", &invalidateblock},
        {"hidden", &reconsiderblock},
        {"hidden", &waitfornewblock},
        {"hidden", &waitforblock},
        {"hidden", &waitforblockheight},
        {"hidden", &syncwithvalidationinterfacequeue},
    };
    for (const CRPCCommand& c : commands) t.appendCommand(c.name, &c);
}
