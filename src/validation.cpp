/*
 * Decides which headers, blocks and transactions obey the consensus rules, and moves the chain and
 * its set of unspent coins to match. A block goes from ProcessNewBlock to AcceptBlock, which
 * indexes its header and stores its data, then to ActivateBestChain, which picks the candidate
 * with the greatest work, disconnects down to the fork and connects upwards. Each connect or
 * disconnect works on a scratch coins view that is flushed into the tip's cache on success;
 * FlushStateToDisk later writes that cache out. The block index, candidate sets and chain are
 * shared under cs_main, which is taken after m_activation_mutex where both are held.
 */
#include <validation.h>

#include <chain.h>
#include <chainparams.h>
#include <clientversion.h>
#include <consensus/consensus.h>
#include <consensus/merkle.h>
#include <consensus/tx_check.h>
#include <consensus/tx_verify.h>
#include <crypto/common.h>
#include <hash.h>
#include <kernel/fatal_error.h>
#include <kernel/notifications_interface.h>
#include <kernel/warning.h>
#include <logging.h>
#include <logging/timer.h>
#include <pow.h>
#include <random.h>
#include <txmempool.h>
#include <script/script_error.h>
#include <script/verify_flags.h>
#include <signet.h>
#include <util/string.h>
#include <util/fs_helpers.h>
#include <util/time.h>
#include <validationinterface.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <sstream>
#include <variant>

// UpdateTip uses this one line for both kinds of chainstate: the prefix is empty for the active
// one and names background validation for the other. Work is printed as a base-2 logarithm, the
// natural logarithm divided by ln 2, so a rise of 1 means double the work: 2^80 prints as 80. The
// cache size comes in as bytes and is printed in MiB.
void LogTipUpdate(std::string_view prefix, std::string_view func_name, const CBlockIndex& tip, double progress,
                  size_t coins_cache_bytes, size_t coins_cache_count, const std::vector<bilingual_str>& warnings)
{
    std::string warning_suffix;
    if (!warnings.empty()) {
        warning_suffix = strprintf(" warning='%s'", util::Join(warnings, ", ", [](const bilingual_str& w) { return w.original; }));
    }
    LogMessage(VLLog::Level::Info,
               "%s%s: new best=%s height=%d version=0x%08x log2_work=%f tx=%lu date='%s' progress=%f cache=%.1fMiB(%utxo)%s\n",
               prefix, func_name, tip.GetBlockHash().ToString(), tip.nHeight, tip.nVersion,
               std::log(tip.nChainWork.getdouble()) / 0.6931471805599453, tip.m_chain_tx_count,
               FormatISO8601DateTime(tip.GetBlockTime()), progress, coins_cache_bytes * (1.0 / (1 << 20)),
               static_cast<unsigned int>(coins_cache_count), warning_suffix);
}

// Asks one checker per version bit for the state after `tip` and keeps the bits that are LOCKED_IN
// or ACTIVE. The caches belong to the caller and are indexed by the same bit, so a cache must not
// be shared between bits. The result is in ascending bit order with at most one entry per bit.
// UpdateTip raises a notification for ACTIVE ones and puts the text of LOCKED_IN ones in the log
// line.
std::vector<UnknownRuleWarning> CheckUnknownRules(const CBlockIndex* tip, const Consensus::Params& params,
                                                  VersionBitsCache& versionbitscache,
                                                  std::array<ThresholdStateCache, VERSIONBITS_NUM_BITS>& warning_caches)
{
    std::vector<UnknownRuleWarning> out;
    for (int bit = 0; bit < VERSIONBITS_NUM_BITS; ++bit) {
        const WarningBitsConditionChecker checker(versionbitscache, bit);
        const ThresholdState state = checker.GetStateFor(tip, params, warning_caches[bit]);
        if (state == ThresholdState::ACTIVE || state == ThresholdState::LOCKED_IN) {
            out.push_back({bit, state, tfm::format(TranslatedText("Unknown new rules activated (versionbit %i)"), bit)});
        }
    }
    return out;
}

// Looks in the first transaction's outputs and does not stop at a match, so the last matching
// output wins: with matches at 1 and 3 the result is 3. An empty block or no match gives -1. Code
// that adds a commitment and code that verifies one both go through here, so they agree on which
// output counts.
int FindWitnessCommitmentIndex(const CBlock& block)
{
    int index = -1;
    if (block.vtx.empty()) return index;
    const std::vector<CTxOut>& outs = block.vtx[0]->vout;
    for (size_t i = 0; i < outs.size(); ++i) {
        const CScript& spk = outs[i].scriptPubKey;
        // The length test has to come first. The comparison reads as many bytes as the header has,
        // and CheckWitnessMalleation later reads the 32 bytes behind the header in the chosen
        // script without testing its length again.
        if (spk.size() >= MINIMUM_WITNESS_COMMITMENT &&
            std::equal(WITNESS_COMMITMENT_HEADER.begin(), WITNESS_COMMITMENT_HEADER.end(), spk.begin())) {
            index = static_cast<int>(i);
        }
    }
    return index;
}

// The root comes first and the reserved value second; the other order would give a different
// commitment. The reserved value is whatever the coinbase's witness carries when a block is
// verified, and 32 zero bytes when GenerateCoinbaseCommitment builds one.
uint256 ComputeWitnessCommitment(const CBlock& block, Span<const unsigned char> reserved_value)
{
    const uint256 root = BlockWitnessMerkleRoot(block);
    return Hash(root, reserved_value);
}

// Tests the hash against the target the header itself claims in nBits. Whether that claim is the
// right one for its place in the chain needs the parent and is settled in
// ContextualCheckBlockHeader. With check_pow false the header passes untested and the state is
// left alone.
bool CheckBlockHeader(const CBlockHeader& block, BlockValidationState& state, const Consensus::Params& params, bool check_pow)
{
    if (check_pow && !CheckProofOfWork(block.GetHash(), block.nBits, params)) {
        return state.MarkInvalid(BlockValidationResult::BLOCK_BAD_HEADER, "high-hash", "proof of work failed");
    }
    return true;
}

namespace {
// Success is remembered on the block object, so later calls skip the hashing. Both failures use
// BLOCK_COMMITMENT_MISMATCH: the transactions do not belong to this header, which says nothing
// about the header itself. AcceptBlock and InvalidBlockFound rely on that result to leave the
// index entry unmarked, so that a good copy of the same block can still be accepted.
bool VerifyMerkleRoot(const CBlock& block, BlockValidationState& state)
{
    if (block.merkle_root_verified) return true;
    bool mutated = false;
    // An odd last hash is paired with itself when the tree is built. The lists a, b, c and a, b,
    // c, c therefore have the same root, and the comparison below cannot tell them apart; the
    // `mutated` flag can.
    const uint256 root = BlockMerkleRoot(block, &mutated);
    if (block.hashMerkleRoot != root) {
        return state.MarkInvalid(BlockValidationResult::BLOCK_COMMITMENT_MISMATCH, "bad-txnmrklroot", "hashMerkleRoot mismatch");
    }
    // A duplicated subtree gives the same root as the block without it.
    if (mutated) {
        return state.MarkInvalid(BlockValidationResult::BLOCK_COMMITMENT_MISMATCH, "bad-txns-duplicate", "duplicate transaction");
    }
    block.merkle_root_verified = true;
    return true;
}

// Times WITNESS_SCALE_FACTOR this is the least weight the block can have, since witness bytes can
// add to the weight but never lower it. CheckBlock uses it as a first bound, before the witness
// has been checked against its commitment; ContextualCheckBlock computes the exact weight.
uint64_t StrippedBlockSize(const CBlock& block) { return ::GetSerializeSize(SER_NO_WITNESS(block)); }
} // namespace

// Runs the checks that need nothing but the block. The outcome is kept in passed_checks, because
// the same object comes through here up to three times: from ProcessNewBlock, from AcceptBlock and
// from ConnectBlock. The flag is set just when both options were on, as a run that skipped proof
// of work or the merkle root proves less. Once set, it answers for any later combination of
// options.
bool CheckBlock(const CBlock& block, BlockValidationState& state, const Consensus::Params& params, bool check_pow, bool check_merkle_root)
{
    if (block.passed_checks) return true;
    if (!CheckBlockHeader(block, state, params, check_pow)) return false;
    if (params.is_signet && check_pow && !CheckSignetBlockSolution(block, params)) {
        return state.MarkInvalid(BlockValidationResult::BLOCK_CONSENSUS_FAILURE, "bad-signet-blksig", "signet block signature validation failure");
    }
    if (check_merkle_root && !VerifyMerkleRoot(block, state)) return false;

    // The count goes first: it is cheap and bounds the size computation.
    if (block.vtx.empty() || block.vtx.size() * WITNESS_SCALE_FACTOR > MAX_BLOCK_WEIGHT ||
        StrippedBlockSize(block) * WITNESS_SCALE_FACTOR > MAX_BLOCK_WEIGHT) {
        // An empty block ends here. The rest of this function, and the checks that callers run
        // after it, can therefore use vtx[0] without a test.
        return state.MarkInvalid(BlockValidationResult::BLOCK_CONSENSUS_FAILURE, "bad-blk-length", "size limits failed");
    }
    if (!block.vtx[0]->IsCoinBase()) {
        return state.MarkInvalid(BlockValidationResult::BLOCK_CONSENSUS_FAILURE, "bad-cb-missing", "first tx is not coinbase");
    }
    for (size_t i = 1; i < block.vtx.size(); ++i) {
        if (block.vtx[i]->IsCoinBase()) {
            return state.MarkInvalid(BlockValidationResult::BLOCK_CONSENSUS_FAILURE, "bad-cb-multiple", "more than one coinbase");
        }
    }
    // Transaction checks report through their own state type, so the reject reason is carried over
    // to the block's state by hand and the transaction's hash is added to the debug text. The
    // assert holds CheckTransaction to consensus failures: a softer result must not make a block
    // invalid.
    for (const CTransactionRef& tx : block.vtx) {
        TxValidationState tx_state;
        if (!CheckTransaction(*tx, tx_state)) {
            assert(tx_state.GetResult() == TxValidationResult::TX_CONSENSUS);
            return state.MarkInvalid(BlockValidationResult::BLOCK_CONSENSUS_FAILURE, tx_state.GetRejectReason(),
                                     strprintf("Transaction check failed (tx hash %s) %s", tx->GetHash().ToString(), tx_state.GetDebugMessage()));
        }
    }
    // This counts legacy signature operations alone, for which the scripts in the block are
    // enough. CheckSigopsAndScripts computes the full cost later, when the spent coins are at
    // hand. The count is widened to 64 bits before it is scaled, so the product cannot wrap.
    unsigned int sigops = 0;
    for (const CTransactionRef& tx : block.vtx) sigops += GetLegacySigOpCount(*tx);
    if (static_cast<uint64_t>(sigops) * WITNESS_SCALE_FACTOR > MAX_BLOCK_SIGOPS_COST) {
        return state.MarkInvalid(BlockValidationResult::BLOCK_CONSENSUS_FAILURE, "bad-blk-sigops", "out-of-bounds SigOpCount");
    }
    if (check_pow && check_merkle_root) block.passed_checks = true;
    return true;
}

// Ensures that witness data is covered by some hash. If a commitment is expected and present it
// must match; in every other case no transaction may carry a witness at all, since otherwise two
// blocks with different bytes would share one block hash. When a commitment is found, the first
// transaction must have an input, so callers make sure beforehand that it is a coinbase.
bool CheckWitnessMalleation(const CBlock& block, bool expect_witness_commitment, BlockValidationState& state)
{
    if (expect_witness_commitment) {
        if (block.witness_commitment_verified) return true;
        const int index = FindWitnessCommitmentIndex(block);
        if (index != -1) {
            const auto& stack = block.vtx[0]->vin[0].scriptWitness.stack;
            // The coinbase's witness is counted as a zero hash in the witness root, so its own
            // bytes are not covered by it. Its shape is therefore fixed: exactly one element of 32
            // bytes, which is then hashed in as the reserved value.
            if (stack.size() != 1 || stack[0].size() != 32) {
                return state.MarkInvalid(BlockValidationResult::BLOCK_COMMITMENT_MISMATCH, "bad-witness-nonce-size",
                                         strprintf("%s : invalid witness reserved value size", __func__));
            }
            const uint256 commitment = ComputeWitnessCommitment(block, stack[0]);
            const CScript& spk = block.vtx[0]->vout[index].scriptPubKey;
            // The commitment sits directly behind the header bytes in the output script. Bytes
            // after these 32 are not looked at, so a longer script is accepted.
            if (std::memcmp(commitment.begin(), spk.data() + WITNESS_COMMITMENT_HEADER.size(), 32) != 0) {
                return state.MarkInvalid(BlockValidationResult::BLOCK_COMMITMENT_MISMATCH, "bad-witness-merkle-match",
                                         strprintf("%s : witness merkle commitment mismatch", __func__));
            }
            // Set after a match alone. The path below, which looks for unexpected witnesses,
            // leaves no mark and is walked again on each call.
            block.witness_commitment_verified = true;
            return true;
        }
    }
    for (const CTransactionRef& tx : block.vtx) {
        if (tx->HasWitness()) {
            return state.MarkInvalid(BlockValidationResult::BLOCK_COMMITMENT_MISMATCH, "unexpected-witness",
                                     strprintf("%s : unexpected witness data found", __func__));
        }
    }
    return true;
}

// Tells whether this copy of a block was altered on its way, as opposed to the block being
// invalid. True means the contents do not fit the header's commitments. The state used is a
// scratch one whose text goes to the log. Neither proof of work nor any transaction rule is
// tested, so false is no statement that the block is valid.
bool IsBlockMutated(const CBlock& block, bool check_witness_root)
{
    BlockValidationState state;
    if (!VerifyMerkleRoot(block, state)) {
        LogCategoryMessage(VLLog::VALIDATION, VLLog::Level::Debug, "Block mutated: %s\n", state.ToString());
        return true;
    }
    // With no transactions there is nothing more to compare once the root has matched. The block
    // is not reported as altered; CheckBlock is what refuses it.
    if (block.vtx.empty()) return false;
    if (!block.vtx[0]->IsCoinBase()) {
        // A 64-byte transaction can pose as an inner merkle node.
        return std::any_of(block.vtx.begin(), block.vtx.end(),
                           [](const CTransactionRef& tx) { return ::GetSerializeSize(SER_NO_WITNESS(*tx)) == 64; });
    }
    if (!CheckWitnessMalleation(block, check_witness_root, state)) {
        LogCategoryMessage(VLLog::VALIDATION, VLLog::Level::Debug, "Block mutated: %s\n", state.ToString());
        return true;
    }
    return false;
}

// Each header is held against the target it claims itself, and the test stops at the first
// failure. Links between the headers and the correctness of nBits are not looked at. An empty list
// gives true.
bool HasValidProofOfWork(const std::vector<CBlockHeader>& headers, const Consensus::Params& params)
{
    return std::all_of(headers.begin(), headers.end(),
                       [&](const CBlockHeader& h) { return CheckProofOfWork(h.GetHash(), h.nBits, params); });
}

// Adds up the work that the headers claim through nBits. No hash is tested here, so the sum is
// worth as much as the proof-of-work check made on the same headers. GetBlockProof takes an index
// entry, hence the temporary one built around each header. An empty list gives zero.
arith_uint256 CalculateClaimedHeadersWork(const std::vector<CBlockHeader>& headers)
{
    arith_uint256 total = 0;
    for (const CBlockHeader& header : headers) total += GetBlockProof(CBlockIndex{header});
    return total;
}

// The reward halves once per interval, by integer division of the height. With an interval of 100,
// height 99 gives 50 coins, height 100 gives 25 and height 250, after two halvings, gives 12.5.
// The shift rounds down to a whole smallest unit.
CAmount GetBlockSubsidy(int height, const Consensus::Params& params)
{
    const int halvings = height / params.subsidy_halving_interval;
    // Shifting a 64-bit value by 64 or more is undefined in C++, so such heights have to be
    // answered before the shift is reached.
    if (halvings >= 64) return 0;
    return CAmount{50 * COIN} >> halvings;
}

namespace {
// The height is compared first, so for nearly any block the hex string is never parsed. Height and
// hash must both match, which means a different block at the same height on another branch gets no
// exception.
bool BlockIs(const CBlockIndex& index, int height, std::string_view hex)
{
    if (index.nHeight != height) return false;
    uint256 hash;
    hash.SetHexDeprecated(hex);
    return index.GetBlockHash() == hash;
}
} // namespace

// EnforceVIP30 leaves the duplicate-output check out for these two blocks, as long as they lie
// below the height limit used there. Without the exception the chain that contains them could not
// be connected.
bool IsVIP30Repeat(const CBlockIndex& block_index)
{
    return BlockIs(block_index, 93018, "00000000000611074beecf8fd2d619cc1379c4a03902d16e9e498ab257ff045d") ||
           BlockIs(block_index, 93056, "00000000000ceed762367d97917cdf32ac0bf519d222a0e700531156869d29cd");
}

// DisconnectBlock lets the coinbase outputs of these two blocks differ from what the coins view
// holds. Their other transactions are still compared exactly.
bool IsVIP30Unspendable(const CBlockIndex& block_index)
{
    return BlockIs(block_index, 92911, "00000000000121f861db266f736dcf3832a060882cae2e6acb48ce92fd70d0fd") ||
           BlockIs(block_index, 93001, "00000000000335355cc4f6a28827f338168a044490a2ffeec67d86c72cd403ac");
}

// Options the caller left unset are filled from the chain parameters before they are stored.
// m_validation_caches takes its sizes from m_options, so m_options must stay declared ahead of it
// in the class: members are initialised in the order of their declaration, whatever the order of
// this list.
ChainstateManager::ChainstateManager(const util::SignalInterrupt& interrupt, Options options, node::BlockManager::Options blockman_options)
    : m_script_check_workers{128, options.script_threads},
      m_interrupt{interrupt},
      m_options{[&] {
          const CChainParams& params = options.chain_params;
          // Once these three lines have run the optionals hold values. ShouldCheckBlockIndex,
          // MinimumChainWork and AssumedValidBlock assert exactly that. For the index check 0
          // means never and 1 means on each call.
          if (!options.check_block_index) options.check_block_index = params.DefaultConsistencyChecks() ? 1 : 0;
          if (!options.minimum_chain_work) options.minimum_chain_work = UintToArith256(params.GetConsensus().minimum_chain_work);
          if (!options.assumed_valid_block) options.assumed_valid_block = params.GetConsensus().assume_valid_default;
          return std::move(options);
      }()},
      m_blockman{interrupt, std::move(blockman_options)},
      m_validation_caches{m_options.script_exec_cache_bytes, m_options.sig_cache_bytes}
{
}

const Consensus::Params& ChainstateManager::GetConsensus() const { return m_options.chain_params.GetConsensus(); }

const arith_uint256& ChainstateManager::MinimumChainWork() const
{
    assert(m_options.minimum_chain_work);
    return *m_options.minimum_chain_work;
}

const uint256& ChainstateManager::AssumedValidBlock() const
{
    assert(m_options.assumed_valid_block);
    return *m_options.assumed_valid_block;
}

// Applies the header rules that depend on the parent: required difficulty, checkpoints, timestamps
// and minimum version. `prev` must not be null, so the genesis header must not be sent here;
// AcceptBlockHeader skips it by its hash. The proof-of-work test in CheckBlockHeader gains its
// meaning from the nBits comparison here, as it trusts whatever target the header names.
bool ContextualCheckBlockHeader(const CBlockHeader& block, BlockValidationState& state, node::BlockManager& blockman,
                                const ChainstateManager& chainman, const CBlockIndex* prev)
{
    assert(prev != nullptr);
    const Consensus::Params& consensus = chainman.GetConsensus();
    const int height = prev->nHeight + 1;

    if (block.nBits != GetNextWorkRequired(prev, &block, consensus)) {
        return state.MarkInvalid(BlockValidationResult::BLOCK_BAD_HEADER, "bad-diffbits", "incorrect proof of work");
    }
    if (chainman.m_options.use_checkpoints) {
        const CBlockIndex* checkpoint = blockman.GetLastCheckpoint(chainman.GetParams().Checkpoints());
        // A header that is already indexed never gets this far in AcceptBlockHeader. One that
        // does, at a height below the last checkpoint known to the index, must therefore belong to
        // a branch that splits off before it. A header at the checkpoint's own height passes this
        // test.
        if (checkpoint && height < checkpoint->nHeight) {
            LogMessage(VLLog::Level::Error, "ERROR: %s: forked chain older than last checkpoint (height %d)\n", "ContextualCheckBlockHeader", height);
            return state.MarkInvalid(BlockValidationResult::BLOCK_BEFORE_CHECKPOINT, "bad-fork-prior-to-checkpoint");
        }
    }
    // The time has to be strictly later than the median of the preceding blocks. With a median of
    // 1000 the value 1000 is refused and 1001 passes. It may still be earlier than the parent's
    // own time.
    if (block.GetBlockTime() <= prev->GetMedianTimePast()) {
        return state.MarkInvalid(BlockValidationResult::BLOCK_BAD_HEADER, "time-too-old", "block's timestamp is too early");
    }
    // The first block of a difficulty period sets the start of the span from which the next
    // difficulty is computed, so it may not lie more than MAX_TIMEWARP seconds before its parent.
    // With an interval of 2016 the rule applies at height 4032 and not at 4033.
    if (consensus.vip94_rules && height % consensus.difficulty_adjustment_interval() == 0 &&
        block.GetBlockTime() < prev->GetBlockTime() - MAX_TIMEWARP) {
        return state.MarkInvalid(BlockValidationResult::BLOCK_BAD_HEADER, "time-timewarp-attack",
                                 "block's timestamp is too early on diff adjustment block");
    }
    const std::chrono::microseconds header_time{std::chrono::seconds{block.GetBlockTime()}};
    if (header_time > NodeClock::now().time_since_epoch() + std::chrono::seconds{MAX_FUTURE_BLOCK_TIME}) {
        // This failure has a result of its own because it can pass with time: the same header may
        // be fine an hour later. AcceptBlockHeader returns before adding the header to the index,
        // so nothing is recorded against it and it can be offered again.
        return state.MarkInvalid(BlockValidationResult::BLOCK_FUTURE_TIME, "time-too-new", "block timestamp too far in the future");
    }
    // Each activation height raises the lowest version accepted. Past vip34_height but before the
    // other two a version 2 header passes and version 1 does not; past all three, 4 is the
    // minimum.
    if ((block.nVersion < 2 && height >= consensus.vip34_height) || (block.nVersion < 3 && height >= consensus.vip66_height) ||
        (block.nVersion < 4 && height >= consensus.vip65_height)) {
        return state.MarkInvalid(BlockValidationResult::BLOCK_BAD_HEADER, strprintf("bad-version(0x%08x)", block.nVersion),
                                 strprintf("rejected nVersion=0x%08x block", block.nVersion));
    }
    return true;
}

// Covers the block rules that need the height and the parent's median time. A null `prev` stands
// for the genesis block at height 0. CheckBlock must have passed first, since the coinbase and its
// first input are read here without a test.
bool ContextualCheckBlock(const CBlock& block, BlockValidationState& state, const ChainstateManager& chainman, const CBlockIndex* prev)
{
    const Consensus::Params& consensus = chainman.GetConsensus();
    const int height = prev == nullptr ? 0 : prev->nHeight + 1;

    const bool csv_active = height >= consensus.csv_height;
    if (csv_active) assert(prev != nullptr);
    // From csv_height on, lock times are measured against the parent's median time, a value
    // already fixed by the chain. Before it they are measured against the block's own timestamp.
    // The assert above covers the case where the rule is active with no parent to ask.
    const int64_t cutoff = csv_active ? prev->GetMedianTimePast() : block.GetBlockTime();
    for (const CTransactionRef& tx : block.vtx) {
        if (!IsFinalTx(*tx, height, cutoff)) {
            return state.MarkInvalid(BlockValidationResult::BLOCK_CONSENSUS_FAILURE, "bad-txns-nonfinal", "non-final transaction");
        }
    }
    if (height >= consensus.vip34_height) {
        // The coinbase script must begin with the height as the script language pushes it. For
        // 500000, which is 0x07a120, that is the length byte 03 followed by 20 a1 07; heights 1 to
        // 16 become a single opcode. Any bytes may follow. The length test in the next condition
        // keeps the comparison inside the script.
        const CScript expect = CScript() << height;
        const CScript& sig = block.vtx[0]->vin[0].scriptSig;
        if (sig.size() < expect.size() || !std::equal(expect.begin(), expect.end(), sig.begin())) {
            return state.MarkInvalid(BlockValidationResult::BLOCK_CONSENSUS_FAILURE, "bad-cb-height", "block height mismatch in coinbase");
        }
    }
    // Below segwit_height no commitment is expected, so any witness data in the block is refused
    // there.
    if (!CheckWitnessMalleation(block, height >= consensus.segwit_height, state)) return false;

    // After the commitment: the witness bytes counted here are the ones it covers.
    const uint64_t weight = StrippedBlockSize(block) * (WITNESS_SCALE_FACTOR - 1) + ::GetSerializeSize(SER_WITH_WITNESS(block));
    // The weight counts a stripped byte at the full scale factor and a witness byte once. With a
    // factor of 4, a block of 900 stripped bytes and 1300 bytes in full weighs 900 * 3 + 1300 =
    // 4000.
    if (weight > MAX_BLOCK_WEIGHT) {
        return state.MarkInvalid(BlockValidationResult::BLOCK_CONSENSUS_FAILURE, "bad-blk-weight", strprintf("%s : weight limit failed", __func__));
    }
    return true;
}

// Builds the rule set in two layers. The base set applies at any height unless the block's hash
// has an override, which replaces it as a whole. The rules tied to a height are added after that,
// so an override can drop a base rule but cannot keep a height rule away. The flags are part of
// the key of the script execution cache, so results found under one set are not reused under
// another.
uint32_t GetBlockScriptFlags(const CBlockIndex& block_index, const ChainstateManager& chainman)
{
    const Consensus::Params& consensus = chainman.GetConsensus();
    uint32_t flags = SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS | SCRIPT_VERIFY_TAPROOT;
    if (auto it = consensus.script_flag_overrides.find(block_index.GetBlockHash()); it != consensus.script_flag_overrides.end()) {
        flags = it->second;
    }
    if (block_index.nHeight >= consensus.vip66_height) flags |= SCRIPT_VERIFY_DERSIG;
    if (block_index.nHeight >= consensus.vip65_height) flags |= SCRIPT_VERIFY_CHECKLOCKTIMEVERIFY;
    if (block_index.nHeight >= consensus.csv_height) flags |= SCRIPT_VERIFY_CHECKSEQUENCEVERIFY;
    if (block_index.nHeight >= consensus.segwit_height) flags |= SCRIPT_VERIFY_NULLDUMMY;
    return flags;
}

// Adds a commitment output to the coinbase if the block has none, and returns the new script's
// bytes, or an empty vector if one was there. vtx[0] must already be a coinbase. The output can be
// added after the commitment was computed because the coinbase counts as zero in the witness root.
// Its transaction hash does change, however, and hashMerkleRoot is not recomputed here: that has
// to happen after this call.
std::vector<unsigned char> ChainstateManager::GenerateCoinbaseCommitment(CBlock& block, const CBlockIndex* prev) const
{
    std::vector<unsigned char> out;
    if (FindWitnessCommitmentIndex(block) == -1) {
        static const std::array<unsigned char, 32> zero_reserved{};
        // The reserved value hashed here has to equal the one that
        // UpdateUncommittedBlockStructures places in the coinbase's witness. If the two differed,
        // CheckWitnessMalleation would compute another commitment and refuse the block.
        const uint256 commitment = ComputeWitnessCommitment(block, zero_reserved);
        out.resize(MINIMUM_WITNESS_COMMITMENT);
        std::copy(WITNESS_COMMITMENT_HEADER.begin(), WITNESS_COMMITMENT_HEADER.end(), out.begin());
        std::copy(commitment.begin(), commitment.end(), out.begin() + WITNESS_COMMITMENT_HEADER.size());
        CMutableTransaction cb{*block.vtx[0]};
        cb.vout.emplace_back(0, CScript(out.begin(), out.end()));
        block.vtx[0] = MakeTransactionRef(std::move(cb));
    }
    UpdateUncommittedBlockStructures(block, prev);
    return out;
}

// Gives the coinbase its reserved value once a commitment exists and the rules are active. Below
// segwit_height it leaves the coinbase bare, for a witness there would be refused as unexpected.
// An existing witness is kept. Transactions are immutable, so the coinbase is copied, changed and
// replaced; its hash does not cover the witness, which leaves the merkle root valid.
void ChainstateManager::UpdateUncommittedBlockStructures(CBlock& block, const CBlockIndex* prev) const
{
    const int height = prev == nullptr ? 0 : prev->nHeight + 1;
    if (FindWitnessCommitmentIndex(block) != -1 && height >= GetConsensus().segwit_height && !block.vtx[0]->HasWitness()) {
        static const std::vector<unsigned char> zero_reserved(32, 0);
        CMutableTransaction cb{*block.vtx[0]};
        cb.vin[0].scriptWitness.stack = {zero_reserved};
        block.vtx[0] = MakeTransactionRef(std::move(cb));
    }
}

namespace {
/** A hasher that has taken the 32 salt bytes and a 32-byte block of the tag and zeros. */
CSHA256 SaltedSignatureHasher(const std::array<unsigned char, 32>& salt, unsigned char tag)
{
    // Salt and tag block are 32 bytes each and together fill one 64-byte SHA-256 block. That block
    // is compressed once, and each copy of the hasher carries on from there. The tag keeps ECDSA
    // and Schnorr entries apart, as both live in the same set.
    std::array<unsigned char, 32> block{};
    block[0] = tag;
    CSHA256 hasher;
    hasher.Write(salt.data(), salt.size()).Write(block.data(), block.size());
    return hasher;
}

// Taken by value because finalizing changes the hasher's state. The stored hashers with the salt
// in them must stay as they are, and callers extend a copy for the same reason.
uint256 FinishEntry(CSHA256 hasher)
{
    uint256 entry;
    hasher.Finalize(entry.begin());
    return entry;
}

void LogCacheSize(const char* what, uint32_t entries, size_t requested)
{
    // An entry is a 32-byte hash, so 1048576 entries are shown as 32 MiB. The count is widened to
    // size_t before it is multiplied, and the size actually set up is printed next to the one
    // requested.
    LogMessage(VLLog::Level::Info, "Using %zu MiB out of %zu MiB requested for %s, able to store %zu elements\n",
               (size_t{entries} * 32) >> 20, requested >> 20, what, size_t{entries});
}
} // namespace

// The salt is drawn once per cache object, and entries are never written out here, so they have no
// meaning beyond this process. Both hashers must be ready before the first entry is computed.
SignatureCache::SignatureCache(size_t max_size_bytes)
{
    std::array<unsigned char, 32> salt;
    GetRandBytes(salt);
    m_salted_hasher_ecdsa = SaltedSignatureHasher(salt, 'E');
    m_salted_hasher_schnorr = SaltedSignatureHasher(salt, 'S');
    LogCacheSize("signature cache", m_set.SetupBytes(max_size_bytes), max_size_bytes);
}

// The signature, whose length can vary, is written last. The hash is fixed at 32 bytes and a
// public key's length follows from its first byte, so two different triples cannot run together
// into the same message.
uint256 SignatureCache::ComputeEntryECDSA(const uint256& hash, const std::vector<unsigned char>& sig, const CPubKey& pubkey) const
{
    CSHA256 hasher = m_salted_hasher_ecdsa;
    hasher.Write(hash.begin(), 32).Write(pubkey.data(), pubkey.size()).Write(sig.data(), sig.size());
    return FinishEntry(hasher);
}

// The same layout with the Schnorr hasher. Hash and x-only key both have a fixed length of 32
// bytes, and the signature again comes last.
uint256 SignatureCache::ComputeEntrySchnorr(const uint256& hash, Span<const unsigned char> sig, const XOnlyPubKey& pubkey) const
{
    CSHA256 hasher = m_salted_hasher_schnorr;
    hasher.Write(hash.begin(), 32).Write(pubkey.data(), pubkey.size()).Write(sig.data(), sig.size());
    return FinishEntry(hasher);
}

// Lookups share the lock, so script threads do not hold each other up; Set takes the mutex alone.
// With `erase` set, a hit is also given up for replacement, which suits a caller that does not
// expect to ask again.
bool SignatureCache::Get(const uint256& entry, bool erase) const
{
    SharedLock lock{m_mutex};
    return m_set.Contains(entry, erase);
}

void SignatureCache::Set(const uint256& entry)
{
    std::lock_guard<SharedMutex> lock{m_mutex};
    m_set.Insert(entry);
}

// An entry in the cache stands for a signature that verified; failures are never stored, so a miss
// just means the full check is made. m_store decides both directions: when it is set, hits stay
// and successes are added, and when it is not, a hit is given up and nothing is added. In
// ConnectBlockChecks the value is just_check, so trial runs fill the cache and real connections
// use it up.
bool CachingTransactionSignatureChecker::VerifyECDSASignature(const std::vector<unsigned char>& sig, const CPubKey& pubkey, const uint256& sighash) const
{
    const uint256 entry = m_signature_cache.ComputeEntryECDSA(sighash, sig, pubkey);
    if (m_signature_cache.Get(entry, !m_store)) return true;
    if (!GenericTransactionSignatureChecker::VerifyECDSASignature(sig, pubkey, sighash)) return false;
    if (m_store) m_signature_cache.Set(entry);
    return true;
}

// Follows the same order as the ECDSA case: lookup, full check, then store. A null or wrong
// signature reaches the cache in neither method, since the store comes after the check.
bool CachingTransactionSignatureChecker::VerifySchnorrSignature(Span<const unsigned char> sig, const XOnlyPubKey& pubkey, const uint256& sighash) const
{
    const uint256 entry = m_signature_cache.ComputeEntrySchnorr(sighash, sig, pubkey);
    if (m_signature_cache.Get(entry, !m_store)) return true;
    if (!GenericTransactionSignatureChecker::VerifySchnorrSignature(sig, pubkey, sighash)) return false;
    if (m_store) m_signature_cache.Set(entry);
    return true;
}

// Runs the script of one input. The transaction, its precomputed data and the signature cache are
// reached through pointers, so they must outlive the check, including one that waits in a queue
// for a worker thread. The script error is left in m_error, from where CheckInputScripts reads it
// through GetScriptError.
bool CScriptCheck::operator()()
{
    const CTxIn& in = m_tx_to->vin[m_in];
    const CachingTransactionSignatureChecker checker{m_tx_to, m_in, m_tx_out.nValue, m_store, *m_signature_cache, *m_txdata};
    return VerifyScript(in.scriptSig, m_tx_out.scriptPubKey, &in.scriptWitness, m_flags, checker, &m_error);
}

ValidationCache::ValidationCache(size_t script_execution_cache_bytes, size_t signature_cache_bytes)
    : m_signature_cache{signature_cache_bytes}
{
    std::array<unsigned char, 32> salt;
    GetRandBytes(salt);
    // The salt twice fills one block, so each entry starts from this midstate.
    m_script_execution_cache_hasher.Write(salt.data(), salt.size()).Write(salt.data(), salt.size());
    LogCacheSize("script execution cache", m_script_execution_cache.SetupBytes(script_execution_cache_bytes), script_execution_cache_bytes);
}

// The witness hash covers the transaction with its signatures, and the inputs it names determine
// the outputs being spent, so these need no place in the key. The flags do: a transaction that
// passed under a weaker rule set must not count as passed under a stricter one. They are written
// in little-endian form, which gives a fixed four bytes.
uint256 ValidationCache::ScriptExecutionEntry(const CTransaction& tx, uint32_t flags) const
{
    CSHA256 hasher = m_script_execution_cache_hasher;
    unsigned char le_flags[4];
    WriteLE32(le_flags, flags);
    hasher.Write(tx.GetWitnessHash().begin(), 32).Write(le_flags, sizeof(le_flags));
    return FinishEntry(hasher);
}

// Works in two modes. Without `checks` the scripts run here and the return value is the verdict.
// With it, one check per input is appended and true means no more than that they were handed over;
// the verdict comes from the queue. A transaction found in the execution cache returns true in
// both modes, with nothing appended. The inputs' coins must be present in the view, which
// Consensus::CheckTxInputs establishes before.
bool CheckInputScripts(const CTransaction& tx, TxValidationState& state, const CCoinsViewCache& inputs, uint32_t flags,
                       bool cache_sig_store, bool cache_full_script_store, PrecomputedTransactionData& txdata,
                       ValidationCache& validation_cache, std::vector<CScriptCheck>* checks)
{
    if (tx.IsCoinBase()) return true;
    if (checks) checks->reserve(tx.vin.size());

    const uint256 entry = validation_cache.ScriptExecutionEntry(tx, flags);
    // One lookup stands for all inputs of the transaction under these flags. If results are not to
    // be stored, the hit is given up at the same time, as in the signature cache.
    if (validation_cache.m_script_execution_cache.Contains(entry, !cache_full_script_store)) return true;

    // The spent outputs are copied into txdata. Queued checks read them from there, after
    // UpdateCoins has already spent the same coins in the view. Data that was prepared by the
    // caller is used as it is.
    if (!txdata.m_spent_outputs_ready) {
        std::vector<CTxOut> spent;
        spent.reserve(tx.vin.size());
        for (const CTxIn& in : tx.vin) {
            const Coin& coin = inputs.AccessCoin(in.prevout);
            assert(!coin.IsSpent());
            spent.push_back(coin.out);
        }
        txdata.Init(tx, std::move(spent));
    }
    assert(txdata.m_spent_outputs.size() == tx.vin.size());

    for (unsigned int i = 0; i < tx.vin.size(); ++i) {
        CScriptCheck check{txdata.m_spent_outputs[i], tx, validation_cache.m_signature_cache, i, flags, cache_sig_store, &txdata};
        if (checks) {
            checks->push_back(std::move(check));
            continue;
        }
        if (check()) continue;
        // The first error is saved because a second run may follow, and the message is to name the
        // rule that failed first, whichever result the second run leads to.
        const ScriptError first_error = check.GetScriptError();
        // An input that fails may have broken a relay rule alone. It is then run again without
        // those rules: if it passes, the transaction is TX_NONSTANDARD, and if it fails too,
        // TX_CONSENSUS. If no relay-only flag was on, there is nothing to remove and the failure
        // is a consensus one straight away.
        if ((flags & RELAY_ONLY_VERIFY_FLAGS) != 0) {
            // Passing without the relay-only rules makes the input non-standard, not invalid.
            CScriptCheck retry{txdata.m_spent_outputs[i], tx, validation_cache.m_signature_cache, i,
                               flags & ~RELAY_ONLY_VERIFY_FLAGS, cache_sig_store, &txdata};
            if (retry()) {
                return state.MarkInvalid(TxValidationResult::TX_NONSTANDARD,
                                         strprintf("non-mandatory-script-verify-flag (%s)", ScriptErrorString(first_error)));
            }
        }
        return state.MarkInvalid(TxValidationResult::TX_CONSENSUS,
                                 strprintf("mandatory-script-verify-flag-failed (%s)", ScriptErrorString(first_error)));
    }
    // Entered after every input passed in this call. With queued checks the result is not known
    // yet, so nothing may be stored.
    if (!checks && cache_full_script_store) validation_cache.m_script_execution_cache.Insert(entry);
    return true;
}

// Applies one transaction to the view. The spent coins are moved into txundo in input order, and
// DisconnectBlock depends on that order when it pairs them with the inputs again. A missing coin
// trips the assert, so the inputs must have been checked first. For a coinbase txundo stays empty
// and just the outputs are added.
void UpdateCoins(const CTransaction& tx, CCoinsViewCache& inputs, CTxUndo& txundo, int height)
{
    if (!tx.IsCoinBase()) {
        txundo.vprevout.reserve(tx.vin.size());
        for (const CTxIn& in : tx.vin) {
            txundo.vprevout.emplace_back();
            const bool spent = inputs.SpendCoin(in.prevout, &txundo.vprevout.back());
            assert(spent);
        }
    }
    AddCoins(inputs, tx, height);
}

// Puts one spent coin back. DISCONNECT_INCONSISTENT means that an unspent coin was in the way: it
// is replaced all the same and the caller can go on. DISCONNECT_ERROR means that the coin could
// not be rebuilt and nothing was added.
DisconnectOutcome RestoreCoinFromUndo(Coin&& undo, CCoinsViewCache& view, const COutPoint& out)
{
    bool clean = true;
    if (view.HaveCoin(out)) clean = false; // overwriting an unspent coin
    // Height 0 can serve as the sign for missing details, because the genesis block's outputs
    // never enter the coins and no real coin has that height.
    if (undo.nHeight == 0) {
        // Old undo records left height and coinbase flag to the last output of the
        // transaction: any other unspent output of it carries them.
        const Coin& alternate = AccessByTxid(view, out.hash);
        if (alternate.IsSpent()) return DISCONNECT_ERROR;
        undo.nHeight = alternate.nHeight;
        undo.fCoinBase = alternate.fCoinBase;
    }
    // The last argument permits overwriting. It is true just when an unspent coin was found above,
    // so an unexpected overwrite is not let through unnoticed.
    view.AddCoin(out, std::move(undo), !clean);
    return clean ? DISCONNECT_CLEAN : DISCONNECT_INCONSISTENT;
}

// Estimates progress as the transactions up to this block divided by those expected to exist by
// now. With 1000 known transactions, a rate of 2 per second and 100 seconds gone by, the expected
// total is 1200, so a block with a count of 600 gives 0.5. The result lies between 0 and 1; a null
// block or an unset count gives 0.
double GuessVerificationProgress(const ChainTxData& data, const CBlockIndex* pindex)
{
    if (pindex == nullptr) return 0.0;
    if (pindex->m_chain_tx_count == 0) {
        LogMessage(VLLog::Level::Warning,
                   "Internal bug detected: block %d has unset m_chain_tx_count (%s %s). Please report this issue here: %s\n",
                   pindex->nHeight, PACKAGE_NAME, FormatFullVersion(), PACKAGE_BUGREPORT);
        return 0.0;
    }
    // The real clock: the estimate is about the present, whatever a mock time says.
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    double total;
    // Up to the known total the chain data is the starting point. Beyond it the block itself is
    // the later and better reference, so the estimate runs on from its own count and time.
    if (pindex->m_chain_tx_count <= data.tx_total) {
        total = static_cast<double>(data.tx_total) + static_cast<double>(now - data.tx_time) * data.tx_rate;
    } else {
        total = static_cast<double>(pindex->m_chain_tx_count) + static_cast<double>(now - pindex->GetBlockTime()) * data.tx_rate;
    }
    const double count = static_cast<double>(pindex->m_chain_tx_count);
    // A total at or below the block's own count (zero or negative included) means done.
    if (total <= count) return 1.0;
    return std::min<double>(count / total, 1.0);
}

// The views are stacked: the database at the bottom and the catcher on top of it, which keeps its
// address. The cache on top is added later by InitCoinsCache, so the object is not complete after
// construction.
CoinsViews::CoinsViews(DBParams db_params, CoinsViewOptions options)
    : m_dbview{std::move(db_params), std::move(options)}, m_catcherview{&m_dbview}
{
}

Chainstate::Chainstate(CTxMemPool* mempool, node::BlockManager& blockman, ChainstateManager& chainman,
                       std::optional<uint256> from_snapshot_blockhash)
    : m_mempool{mempool}, m_blockman{blockman}, m_chainman{chainman}, m_from_snapshot_blockhash{from_snapshot_blockhash}
{
}

// Must run before InitCoinsCache, which builds on these views. Any views from an earlier call are
// replaced. The suffix gives a chainstate loaded from a snapshot a directory of its own, so that
// two chainstates can exist side by side in one data directory.
void Chainstate::InitCoinsDB(size_t cache_size_bytes, bool in_memory, bool should_wipe, fs::path leveldb_name)
{
    if (m_from_snapshot_blockhash) leveldb_name += "_snapshot";
    m_coins_views = std::make_unique<CoinsViews>(
        DBParams{.path = m_chainman.m_options.datadir / leveldb_name,
                 .cache_size = cache_size_bytes,
                 .in_memory = in_memory,
                 .wipe_existing = should_wipe,
                 .obfuscate = true,
                 .options = m_chainman.m_options.coins_db_options},
        m_chainman.m_options.coins_view_options);
    m_coinsdb_cache_bytes = cache_size_bytes;
}

// The cache keeps a pointer to the catcher view inside m_coins_views. That object lives on the
// heap and stays in place; creating the database views anew means that this has to be called again
// too.
void Chainstate::InitCoinsCache(size_t cache_size_bytes)
{
    assert(m_coins_views != nullptr);
    m_coinstip_cache_bytes = cache_size_bytes;
    m_coins_views->m_cacheview = std::make_unique<CCoinsViewCache>(&m_coins_views->m_catcherview);
}

// The role is worked out on each call and can change while the node runs. With one usable
// chainstate it is NORMAL, even if that one came from a snapshot. With two, the active one is
// ASSUMEDVALID and the other validates in the background.
ChainstateRole Chainstate::GetRole() const
{
    if (m_chainman.GetAll().size() <= 1) return ChainstateRole::NORMAL;
    return this == &m_chainman.ActiveChainstate() ? ChainstateRole::ASSUMEDVALID : ChainstateRole::BACKGROUND;
}

// The hash is resolved on first use and the pointer is kept. The base's header must be in the
// block index by then, or the assert fails. Null means that the chainstate was built from the
// genesis block.
const CBlockIndex* Chainstate::SnapshotBase() const
{
    if (!m_from_snapshot_blockhash) return nullptr;
    if (!m_snapshot_base) m_snapshot_base = m_blockman.LookupBlockIndex(*m_from_snapshot_blockhash);
    assert(m_snapshot_base);
    return m_snapshot_base;
}

std::string Chainstate::ToString()
{
    const CBlockIndex* tip = m_chain.Tip();
    return strprintf("Chainstate [%s] @ height %d (%s)", m_from_snapshot_blockhash ? "snapshot" : "ibd",
                     tip ? tip->nHeight : -1, tip ? tip->GetBlockHash().ToString() : "null");
}

// Creates the chainstate that starts at the genesis block and makes it the active one. The asserts
// allow this once, or again after ResetChainstates. The coins database and cache are not opened
// here; InitCoinsDB and InitCoinsCache do that.
Chainstate& ChainstateManager::InitializeChainstate(CTxMemPool* mempool)
{
    assert(!m_ibd_chainstate);
    assert(!m_active_chainstate);
    m_ibd_chainstate = std::make_unique<Chainstate>(mempool, m_blockman, *this);
    m_active_chainstate = m_ibd_chainstate.get();
    return *m_active_chainstate;
}

// The active pointer refers to one of the two objects without owning it, so it has to be cleared
// with them. Until a chainstate is created again, ActiveChainstate fails its assert.
void ChainstateManager::ResetChainstates()
{
    m_ibd_chainstate.reset();
    m_snapshot_chainstate.reset();
    m_active_chainstate = nullptr;
}

Chainstate& ChainstateManager::ActiveChainstate() const
{
    std::lock_guard<RecursiveMutex> lock{::cs_main};
    assert(m_active_chainstate);
    return *m_active_chainstate;
}

// The order is fixed, with the chainstate from genesis ahead of the snapshot one. Either pointer
// may be null and is handed to IsUsable as such. GetRole and GetChainstateForIndexing read the
// size of this list as the sign that background validation is under way.
std::vector<Chainstate*> ChainstateManager::GetAll()
{
    std::lock_guard<RecursiveMutex> lock{::cs_main};
    std::vector<Chainstate*> out;
    for (Chainstate* cs : {m_ibd_chainstate.get(), m_snapshot_chainstate.get()}) {
        if (IsUsable(cs)) out.push_back(cs);
    }
    return out;
}

bool ChainstateManager::IsSnapshotActive() const
{
    std::lock_guard<RecursiveMutex> lock{::cs_main};
    return m_snapshot_chainstate && m_active_chainstate == m_snapshot_chainstate.get();
}

// While two chainstates are in use, an index follows the one from the genesis block, which
// connects the blocks in order from the start. The snapshot one begins above its base and would
// leave a gap below it.
Chainstate& ChainstateManager::GetChainstateForIndexing()
{
    return GetAll().size() > 1 ? *m_ibd_chainstate : ActiveChainstate();
}

const CBlockIndex* ChainstateManager::GetSnapshotBaseBlock() const
{
    std::lock_guard<RecursiveMutex> lock{::cs_main};
    return m_active_chainstate ? m_active_chainstate->SnapshotBase() : nullptr;
}

// Once this has returned false it never returns true again, whatever happens to the tip. Until
// then it stays true while files are imported or not yet indexed, while there is no tip, while the
// tip's chain lacks the minimum work, and while the tip is older than the limit. With a limit of
// 24 hours, a tip dated 25 hours ago keeps it true.
bool ChainstateManager::IsInitialBlockDownload() const
{
    if (m_left_ibd.load(std::memory_order_relaxed)) return false;
    std::lock_guard<RecursiveMutex> lock{::cs_main};
    // Asked a second time under the lock, because another thread may have latched the flag while
    // this one waited. Otherwise the message about leaving could be logged twice.
    if (m_left_ibd.load(std::memory_order_relaxed)) return false;
    if (m_blockman.m_importing || !m_blockman.m_files_indexed) return true;
    const CBlockIndex* tip = m_active_chainstate ? m_active_chainstate->m_chain.Tip() : nullptr;
    if (tip == nullptr) return true;
    if (tip->nChainWork < MinimumChainWork()) return true;
    // The node clock: a mocked clock moves the age with it.
    if (tip->GetBlockTime() < GetTime() - m_options.tip_age_limit.count()) return true;
    LogMessage(VLLog::Level::Info, "Leaving InitialBlockDownload (latching to false)\n");
    m_left_ibd.store(true, std::memory_order_relaxed);
    return false;
}

// The option is a rate: 0 switches the check off, and N runs it on about one call in N. With 1 the
// random number can be nothing but 0, so each call checks; with 100 about one in a hundred does.
bool ChainstateManager::ShouldCheckBlockIndex() const
{
    assert(m_options.check_block_index);
    if (*m_options.check_block_index == 0) return false;
    FastRandomContext rng;
    return rng.RandomRange<uint32_t>(static_cast<uint32_t>(*m_options.check_block_index)) < 1;
}

namespace {
/**
 * One walk of CheckBlockIndex over the block tree: the forks depth first before the best
 * header chain goes on, without recursion (the only memory per entry is a multimap node for
 * each one off that chain), with the path markers of the entry visited. The asserted
 * conditions keep the walk's own names, which their failure lines print.
 */
struct CheckBlockIndexWalk {
    node::BlockManager& m_blockman;
    const Consensus::Params& m_consensus;
    // Null if the active chainstate did not start from a snapshot; the special cases for the base
    // in the checks below then never apply.
    const CBlockIndex* const snap_base;
    Chainstate* const active;
    const std::vector<Chainstate*> chainstates;
    CChain best_hdr_chain;
    // Maps a parent to those of its children that are not on the best header chain. A child on
    // that chain is found through best_hdr_chain instead, so each entry is reachable in exactly
    // one way.
    std::multimap<CBlockIndex*, CBlockIndex*> forward;

    CBlockIndex* pindex{nullptr};
    int nHeight{0};
    // Counts visits. Run compares it at the end with the size of the index, which shows that the
    // walk missed no entry and took none twice.
    size_t nNodes{0};
    // The oldest entry on the path from the genesis block with each property, or null.
    CBlockIndex* pindexFirstInvalid{nullptr};
    CBlockIndex* pindexFirstMissing{nullptr};
    CBlockIndex* pindexFirstNeverProcessed{nullptr};
    CBlockIndex* pindexFirstNotTreeValid{nullptr};
    CBlockIndex* pindexFirstNotTransactionsValid{nullptr};
    CBlockIndex* pindexFirstNotChainValid{nullptr};
    CBlockIndex* pindexFirstNotScriptsValid{nullptr};
    // Above the snapshot base the entries are judged as if everything below it were stored
    // and valid: five markers are swapped out at the base and back in on leaving it.
    std::array<CBlockIndex*, 5> snap_saved{};

    CheckBlockIndexWalk(node::BlockManager& blockman, const Consensus::Params& consensus, const CBlockIndex* base,
                        Chainstate* active_chainstate, std::vector<Chainstate*> all, CBlockIndex& best_header)
        : m_blockman{blockman}, m_consensus{consensus}, snap_base{base}, active{active_chainstate}, chainstates{std::move(all)}
    {
        best_hdr_chain.SetTip(best_header);
        for (auto& [hash, block_index] : m_blockman.m_block_index) {
            if (!best_hdr_chain.Contains(&block_index)) {
                // A second entry without a parent would be another root. The best header chain
                // already holds the genesis block, so any entry off that chain must have a parent.
                assert(block_index.pprev);
                forward.emplace(block_index.pprev, &block_index);
            }
        }
        assert(forward.size() + best_hdr_chain.Height() + 1 == m_blockman.m_block_index.size());
        pindex = best_hdr_chain[0];
        assert(pindex);
    }

    const Consensus::Params& GetConsensus() const { return m_consensus; }

    // True for the base itself as well, since an entry is its own ancestor at its own height.
    // Entries on branches that leave the chain below the base give false, and so does everything
    // if there is no base.
    bool below_snap_base(const CBlockIndex* entry) const
    {
        return snap_base != nullptr && snap_base->GetAncestor(entry->nHeight) == entry;
    }

    void swap_snap_markers()
    {
        // Swapping undoes itself, so one function serves both for entering and for leaving the
        // part above the base. The saved values start as null, which empties the markers the first
        // time. The markers for invalid and not tree-valid entries are left out, because the rules
        // behind them hold across the base too.
        const std::array<CBlockIndex**, 5> snap_markers{&pindexFirstMissing, &pindexFirstNeverProcessed,
                                                        &pindexFirstNotTransactionsValid, &pindexFirstNotChainValid,
                                                        &pindexFirstNotScriptsValid};
        for (size_t i = 0; i < snap_markers.size(); ++i) std::swap(*snap_markers[i], snap_saved[i]);
    }

    void Run()
    {
        // The markers must be set before the checks, as these expect them to include the entry
        // being visited. The swap at the base comes after the checks, so that the base itself is
        // judged by its real path and just its descendants by the relieved one.
        while (pindex != nullptr) {
            ++nNodes;
            MarkPath();
            CheckEntry();
            CheckCandidates();
            CheckWaiting();
            if (pindex == snap_base) swap_snap_markers();
            if (!Descend()) Ascend();
        }
        assert(nNodes == forward.size() + best_hdr_chain.Height() + 1);
    }

    /** Sets each still null path marker that the visited entry has the property of. */
    void MarkPath()
    {
        // A marker that is set stays until Ascend leaves the entry it names. It therefore always
        // points to the oldest entry with the property on the current path, and null says that no
        // entry on the path has it.
        const uint32_t level = pindex->nStatus & BLOCK_VALID_MASK;
        const bool have_data = pindex->nStatus & BLOCK_HAVE_DATA;
        if (pindexFirstInvalid == nullptr && (pindex->nStatus & BLOCK_FAILED_VALID)) pindexFirstInvalid = pindex;
        if (pindexFirstMissing == nullptr && !have_data) pindexFirstMissing = pindex;
        if (pindexFirstNeverProcessed == nullptr && pindex->nTx == 0) pindexFirstNeverProcessed = pindex;
        // The genesis block is left out of the markers based on validity level, so a low level
        // there is not blamed on the rest of the chain.
        if (pindex->pprev != nullptr) {
            if (pindexFirstNotTreeValid == nullptr && level < BLOCK_VALID_TREE) pindexFirstNotTreeValid = pindex;
            if (pindexFirstNotTransactionsValid == nullptr && level < BLOCK_VALID_TRANSACTIONS) {
                pindexFirstNotTransactionsValid = pindex;
            }
            if (pindexFirstNotChainValid == nullptr && level < BLOCK_VALID_CHAIN_LINKED) pindexFirstNotChainValid = pindex;
            if (pindexFirstNotScriptsValid == nullptr && level < BLOCK_VALID_SCRIPTS_CHECKED) {
                pindexFirstNotScriptsValid = pindex;
            }
        }
    }

    /** The entry's own flags, counts, height, work and skip pointer against its path. */
    void CheckEntry() const
    {
        const uint32_t level = pindex->nStatus & BLOCK_VALID_MASK;
        const bool have_data = pindex->nStatus & BLOCK_HAVE_DATA;
        if (pindex->pprev == nullptr) {
            assert(pindex->GetBlockHash() == GetConsensus().hashGenesisBlock);
            for (Chainstate* c : chainstates) {
                if (c->m_chain.Height() >= 0) assert(pindex == c->m_chain.Genesis());
            }
        }
        // Positive sequence numbers are given out in ReceivedBlockTransactions when a block is
        // linked to ancestors that all have their data. PreciousBlock can set a negative one
        // before that, hence the comparison with zero and not a test for equality.
        if (!pindex->HaveNumChainTxs()) assert(pindex->nSequenceId <= 0);
        // Without pruning, having the data and knowing the transaction count are the same thing.
        // Pruning removes the data and keeps the count, so afterwards the conclusion holds in one
        // direction: data implies a count.
        if (!m_blockman.m_have_pruned) {
            assert(!(pindex->nStatus & BLOCK_HAVE_DATA) == (pindex->nTx == 0));
            assert(pindexFirstMissing == pindexFirstNeverProcessed);
        } else if (have_data) {
            assert(pindex->nTx > 0);
        }
        if (pindex->nStatus & BLOCK_HAVE_UNDO_DATA) assert(pindex->nStatus & BLOCK_HAVE_DATA);
        if (below_snap_base(pindex)) assert((pindex->nStatus & BLOCK_VALID_MASK) >= BLOCK_VALID_TREE);
        assert(((pindex->nStatus & BLOCK_VALID_MASK) >= BLOCK_VALID_TRANSACTIONS) == (pindex->nTx > 0));
        // A block has a chain-wide count once it and all its ancestors were processed. The
        // snapshot base is the exception: its count is set although the blocks below it may not
        // have been processed yet.
        assert((pindexFirstNeverProcessed == nullptr || pindex == snap_base) == pindex->HaveNumChainTxs());
        assert((pindexFirstNotTransactionsValid == nullptr || pindex == snap_base) == pindex->HaveNumChainTxs());
        assert(pindex->nHeight == nHeight);
        assert(pindex->pprev == nullptr || pindex->nChainWork >= pindex->pprev->nChainWork);
        assert(nHeight < 2 || (pindex->pskip && (pindex->pskip->nHeight < nHeight)));
        assert(pindexFirstNotTreeValid == nullptr);
        if (level >= BLOCK_VALID_CHAIN_LINKED) assert(pindexFirstNotChainValid == nullptr);
        if (level >= BLOCK_VALID_SCRIPTS_CHECKED) assert(pindexFirstNotScriptsValid == nullptr);
        // With no failed entry on the path, including this one, neither kind of failure flag may
        // be set. This catches a mark for a failed parent that was left behind after the parent's
        // own failure was cleared.
        if (pindexFirstInvalid == nullptr) assert((pindex->nStatus & BLOCK_FAILED_MASK) == 0);
        if (pindex->pprev == nullptr) {
            assert(pindex->m_chain_tx_count == pindex->nTx);
        } else if (pindex->pprev->m_chain_tx_count != 0 && pindex->nTx > 0) {
            assert(pindex->m_chain_tx_count == pindex->nTx + pindex->pprev->m_chain_tx_count);
        } else {
            // The parent's count or the entry's own data is lacking here, so its count must be
            // zero. The snapshot base is again the one entry allowed to have a count in that
            // situation.
            assert((pindex->m_chain_tx_count != 0) == (pindex == snap_base));
        }
    }

    /** Candidate tips: none that the tip beats or that waits for data; every one that could
     *  become the tip once its data arrives (below the base for a background chain). */
    void CheckCandidates() const
    {
        AssertLockHeld(::cs_main);
        for (Chainstate* c : chainstates) {
            const CBlockIndex* tip = c->m_chain.Tip();
            if (tip == nullptr) continue;
            // value_comp says whether the entry ranks below the tip. Such entries, and those with
            // an unprocessed ancestor, must be absent from the set. The other branch demands
            // presence, and lets missing data pass for the tip itself and for the snapshot base,
            // whose older blocks may be gone. An entry that fits neither branch may be in the set
            // or not.
            if (c->setBlockIndexCandidates.value_comp()(pindex, tip) ||
                (pindexFirstNeverProcessed != nullptr && pindex != snap_base)) {
                assert(c->setBlockIndexCandidates.count(pindex) == 0);
            } else if (pindexFirstInvalid == nullptr &&
                       (pindexFirstMissing == nullptr || pindex == tip || pindex == c->SnapshotBase()) &&
                       (c == active || below_snap_base(pindex))) {
                assert(c->setBlockIndexCandidates.count(pindex));
            }
        }
    }

    /** Blocks whose data is stored while an ancestor's is not wait under their parent. */
    void CheckWaiting() const
    {
        AssertLockHeld(::cs_main);
        const bool have_data = pindex->nStatus & BLOCK_HAVE_DATA;
        bool foundInUnlinked = false;
        for (auto rangeUnlinked = m_blockman.m_awaiting_parent_data.equal_range(pindex->pprev);
             rangeUnlinked.first != rangeUnlinked.second; ++rangeUnlinked.first) {
            assert(rangeUnlinked.first->first == pindex->pprev);
            if (rangeUnlinked.first->second == pindex) foundInUnlinked = true;
        }
        // Example: A is known by its header, and B and C on top of it have their data. B must then
        // be filed under A and C under B. When A's data arrives, ReceivedBlockTransactions follows
        // these links upwards, and a missing one would leave C out for good.
        if (pindex->pprev && have_data && pindexFirstNeverProcessed != nullptr && pindexFirstInvalid == nullptr) {
            assert(foundInUnlinked);
        }
        if (!have_data) assert(!foundInUnlinked);
        if (pindexFirstMissing == nullptr) assert(!foundInUnlinked);
        if (pindex->pprev && have_data && pindexFirstNeverProcessed == nullptr && pindexFirstMissing != nullptr) {
            // Data below was pruned: a block that could be a candidate but is not must wait.
            assert(m_blockman.m_have_pruned);
            for (Chainstate* c : chainstates) {
                const CBlockIndex* tip = c->m_chain.Tip();
                if (tip == nullptr) continue;
                // For a pruned path the block may have been dropped from the candidates by
                // FindMostWorkChain, which files it under its parent when it does so. Being
                // neither a candidate nor filed would mean that it is lost.
                if (!c->setBlockIndexCandidates.value_comp()(pindex, tip) && c->setBlockIndexCandidates.count(pindex) == 0 &&
                    pindexFirstInvalid == nullptr && (c == active || below_snap_base(pindex))) {
                    assert(foundInUnlinked);
                }
            }
        }
    }

    /** Down: the forks first, then the best header chain; false at a leaf off that chain. */
    bool Descend()
    {
        // Takes the first child off the best header chain, if there is one; its siblings are
        // reached later through Ascend. The path then grows by one, so nHeight goes up in each
        // branch that moves.
        const auto range = forward.equal_range(pindex);
        if (range.first != range.second) {
            pindex = range.first->second;
            ++nHeight;
            return true;
        }
        if (best_hdr_chain.Contains(pindex)) {
            ++nHeight;
            // One step past the last header of the best chain this lookup gives null, and that
            // ends the loop in Run. It is the normal end of a walk.
            pindex = best_hdr_chain[nHeight];
            return true;
        }
        return false;
    }

    /** Up from a leaf to the next sibling, or back onto the best header chain. */
    void Ascend()
    {
        for (;;) {
            // The swap has to come before the markers are cleared. It brings back the true
            // markers, some of which may name this very entry and must be reset on leaving it.
            if (pindex == snap_base) swap_snap_markers();
            for (CBlockIndex** marker : {&pindexFirstInvalid, &pindexFirstMissing, &pindexFirstNeverProcessed,
                                         &pindexFirstNotTreeValid, &pindexFirstNotTransactionsValid,
                                         &pindexFirstNotChainValid, &pindexFirstNotScriptsValid}) {
                if (*marker == pindex) *marker = nullptr;
            }
            CBlockIndex* pindexPar = pindex->pprev;
            auto rangePar = forward.equal_range(pindexPar);
            while (rangePar.first != rangePar.second && rangePar.first->second != pindex) ++rangePar.first;
            assert(rangePar.first != rangePar.second);
            ++rangePar.first;
            if (rangePar.first != rangePar.second) {
                pindex = rangePar.first->second;
                return;
            }
            // All forks below this parent are done and the parent is on the best header chain. The
            // chain's own child has the same height as the entry just left, so nHeight does not
            // change. Example: genesis G has a fork F1 and the chain block B1. The walk visits G,
            // then F1, and from there comes here and goes on with B1.
            if (pindexPar == best_hdr_chain[nHeight - 1]) {
                pindex = best_hdr_chain[nHeight];
                // Null is right just if the fork grew out of the best header itself. There is then
                // no chain block left to visit and the walk is over.
                assert((pindex == nullptr) == (pindexPar == best_hdr_chain.Tip()));
                return;
            }
            pindex = pindexPar;
            --nHeight;
        }
    }
};
} // namespace

// Checks the structure of the whole block index, or does nothing, depending on the configured
// rate. Any broken rule stops the process through an assert. The walk object copies pointers from
// the index when it is built, so it is built and run under one hold of cs_main.
void ChainstateManager::CheckBlockIndex()
{
    if (!ShouldCheckBlockIndex()) return;
    std::lock_guard<RecursiveMutex> lock{::cs_main};

    // During a reindex the active chain is empty while the genesis header may be indexed.
    if (!m_active_chainstate || m_active_chainstate->m_chain.Height() < 0) {
        assert(m_blockman.m_block_index.size() <= 1);
        return;
    }
    assert(m_best_header);
    CheckBlockIndexWalk walk{m_blockman, GetConsensus(), GetSnapshotBaseBlock(), m_active_chainstate, GetAll(), *m_best_header};
    walk.Run();
}

namespace {
/** Where the node stands, for headerTip. */
SynchronizationState HeaderSyncState(bool ibd, bool files_indexed)
{
    if (!ibd) return SynchronizationState::POST_INIT;
    return files_indexed ? SynchronizationState::INIT_DOWNLOAD : SynchronizationState::INIT_REINDEX;
}

/** Progress of header synchronisation in per cent, from the last header's time. */
double HeaderSyncProgress(int64_t height, int64_t timestamp, const Consensus::Params& params)
{
    // Blocks still to come are estimated from the age of the last header. At height 900, with a
    // spacing of 600 seconds and a header 60000 seconds old, 100 blocks are left and the result is
    // 90 per cent. A header dated in the future counts as zero blocks left and gives 100.
    const int64_t now_us = std::chrono::duration_cast<std::chrono::microseconds>(NodeClock::now().time_since_epoch()).count();
    const int64_t blocks_left = std::max<int64_t>(0, (now_us - timestamp * 1000000) / (params.target_spacing * 1000000));
    return 100.0 * static_cast<double>(height) / static_cast<double>(height + blocks_left);
}
} // namespace

// Finds or creates the index entry for a header. A known header is answered from the index without
// new checks, and *ppindex is set even if that entry is marked invalid. A new header needs valid
// work, a known parent that is not marked failed, and the contextual rules; on failure there
// *ppindex stays as it was. The genesis hash skips all of this.
bool ChainstateManager::AcceptBlockHeader(const CBlockHeader& block, BlockValidationState& state, CBlockIndex** ppindex, bool min_pow_checked)
{
    AssertLockHeld(::cs_main);
    const uint256 hash = block.GetHash();
    CBlockIndex* pindex = nullptr;
    if (hash != GetConsensus().hashGenesisBlock) {
        if (CBlockIndex* known = m_blockman.LookupBlockIndex(hash)) {
            if (ppindex) *ppindex = known;
            if (known->nStatus & BLOCK_FAILED_MASK) {
                LogCategoryMessage(VLLog::VALIDATION, VLLog::Level::Debug, "%s: block %s is marked invalid\n", __func__, hash.ToString());
                return state.MarkInvalid(BlockValidationResult::BLOCK_KNOWN_INVALID, "duplicate");
            }
            return true;
        }
        if (!CheckBlockHeader(block, state, GetConsensus())) {
            LogCategoryMessage(VLLog::VALIDATION, VLLog::Level::Debug, "%s: Consensus::CheckBlockHeader: %s, %s\n", __func__,
                               hash.ToString(), state.ToString());
            return false;
        }
        CBlockIndex* prev = m_blockman.LookupBlockIndex(block.hashPrevBlock);
        if (!prev) {
            LogCategoryMessage(VLLog::VALIDATION, VLLog::Level::Debug, "header %s has prev block not found: %s\n", hash.ToString(),
                               block.hashPrevBlock.ToString());
            return state.MarkInvalid(BlockValidationResult::BLOCK_PREV_UNKNOWN, "prev-blk-not-found");
        }
        if (prev->nStatus & BLOCK_FAILED_MASK) {
            LogCategoryMessage(VLLog::VALIDATION, VLLog::Level::Debug, "header %s has prev block invalid: %s\n", hash.ToString(),
                               block.hashPrevBlock.ToString());
            return state.MarkInvalid(BlockValidationResult::BLOCK_PREV_INVALID, "bad-prevblk");
        }
        if (!ContextualCheckBlockHeader(block, state, m_blockman, *this, prev)) {
            LogCategoryMessage(VLLog::VALIDATION, VLLog::Level::Debug, "%s: Consensus::ContextualCheckBlockHeader: %s, %s\n", __func__,
                               hash.ToString(), state.ToString());
            return false;
        }
        // A parent not yet connected may descend from a block found invalid since start-up.
        if (!prev->HasValidity(BLOCK_VALID_SCRIPTS_CHECKED)) {
            for (CBlockIndex* failed : m_invalid_blocks) {
                // If a failed block at height 10 is an ancestor of `prev` at height 13, entries
                // 13, 12 and 11 get the mark for a failed parent, while 10 keeps its own. The next
                // header on this branch is then refused earlier, by the flag test on its parent,
                // and this loop is not needed for it.
                if (prev->GetAncestor(failed->nHeight) != failed) continue;
                assert(failed->nStatus & BLOCK_FAILED_VALID);
                for (CBlockIndex* walk = prev; walk != failed; walk = walk->pprev) {
                    walk->nStatus |= BLOCK_FAILED_PARENT;
                    m_blockman.m_dirty_entries.insert(walk);
                }
                LogCategoryMessage(VLLog::VALIDATION, VLLog::Level::Debug, "header %s has prev block invalid: %s\n", hash.ToString(),
                                   block.hashPrevBlock.ToString());
                return state.MarkInvalid(BlockValidationResult::BLOCK_PREV_INVALID, "bad-prevblk");
            }
        }
    }
    // Comes last before the header is stored: headers without enough claimed work behind them do
    // not take up room in the index. A header that is already known returned further up, so it is
    // not affected.
    if (!min_pow_checked) {
        LogCategoryMessage(VLLog::VALIDATION, VLLog::Level::Debug,
                           "%s: not adding new block header %s, missing anti-dos proof-of-work validation\n", __func__, hash.ToString());
        return state.MarkInvalid(BlockValidationResult::BLOCK_LOW_WORK_HEADERS, "too-little-chainwork");
    }
    pindex = m_blockman.AddToBlockIndex(block, m_best_header);
    if (ppindex) *ppindex = pindex;

    const std::string msg = strprintf("Saw new header hash=%s height=%d", hash.ToString(), pindex->nHeight);
    if (IsInitialBlockDownload()) {
        LogCategoryMessage(VLLog::VALIDATION, VLLog::Level::Debug, "%s\n", msg);
    } else {
        LogMessage(VLLog::Level::Info, "%s\n", msg);
    }
    return true;
}

// Headers are taken in order up to the first refusal. Those before it stay in the index, and
// *ppindex names the last one accepted. The lock is held for the whole batch and released before
// any notification is sent.
bool ChainstateManager::ProcessNewBlockHeaders(const std::vector<CBlockHeader>& headers, bool min_pow_checked,
                                               BlockValidationState& state, const CBlockIndex** ppindex)
{
    {
        std::lock_guard<RecursiveMutex> lock{::cs_main};
        for (const CBlockHeader& header : headers) {
            CBlockIndex* pindex = nullptr;
            const bool accepted = AcceptBlockHeader(header, state, &pindex, min_pow_checked);
            CheckBlockIndex();
            if (!accepted) return false;
            if (ppindex) *ppindex = pindex;
        }
    }
    // NotifyHeaderTip stands first in the condition because it must run on each call; the rest
    // decides just about the progress line, which is printed during the initial download alone.
    if (NotifyHeaderTip() && IsInitialBlockDownload() && ppindex && *ppindex) {
        const CBlockIndex& last = **ppindex;
        LogMessage(VLLog::Level::Info, "Synchronizing blockheaders, height: %d (~%.2f%%)\n", last.nHeight,
                   HeaderSyncProgress(last.nHeight, last.GetBlockTime(), GetConsensus()));
    }
    return true;
}

// Returns true if the best header differs from the one last reported. The new one is recorded
// under the lock before the callback, so two threads do not both report it. The values for the
// callback are collected first, and the lock taken here is released before it runs.
bool ChainstateManager::NotifyHeaderTip()
{
    bool ibd;
    CBlockIndex* header;
    {
        std::lock_guard<RecursiveMutex> lock{::cs_main};
        header = m_best_header;
        if (header == m_notified_header) return false;
        ibd = IsInitialBlockDownload();
        m_notified_header = header;
    }
    GetNotifications().headerTip(HeaderSyncState(ibd, m_blockman.m_files_indexed), header->nHeight, header->GetBlockTime(), false);
    return true;
}

// In this phase the headers are not in the index, so height and time come from the caller. Nothing
// is reported once the best header has the minimum work, or within 250 milliseconds of the last
// report. The final `true` given to headerTip sets these reports apart from those in
// NotifyHeaderTip, which passes false.
void ChainstateManager::ReportHeadersPresync(const arith_uint256& /*work*/, int64_t height, int64_t timestamp)
{
    {
        std::lock_guard<RecursiveMutex> lock{::cs_main};
        if (m_best_header && m_best_header->nChainWork >= UintToArith256(GetConsensus().minimum_chain_work)) return;
        const auto now = std::chrono::steady_clock::now();
        if (now < m_presync_report_time + std::chrono::milliseconds{250}) return;
        m_presync_report_time = now;
    }
    const bool ibd = IsInitialBlockDownload();
    GetNotifications().headerTip(HeaderSyncState(ibd, m_blockman.m_files_indexed), height, timestamp, true);
    if (ibd) {
        LogMessage(VLLog::Level::Info, "Pre-synchronizing blockheaders, height: %d (~%.2f%%)\n", height,
                   HeaderSyncProgress(height, timestamp, GetConsensus()));
    }
}

// Blocks that the current tip beats are not kept. The active chainstate takes any other block. A
// background chainstate takes just the snapshot base and its ancestors, because its task is to
// reach that base and not to follow the best chain.
void Chainstate::TryAddBlockIndexCandidate(CBlockIndex* pindex)
{
    if (m_chain.Tip() != nullptr && setBlockIndexCandidates.value_comp()(pindex, m_chain.Tip())) return;
    if (this == &m_chainman.ActiveChainstate()) {
        setBlockIndexCandidates.insert(pindex);
        return;
    }
    if (m_disabled) return;
    const CBlockIndex* base = m_chainman.GetSnapshotBaseBlock();
    assert(base != nullptr);
    if (base->GetAncestor(pindex->nHeight) == pindex) setBlockIndexCandidates.insert(pindex);
}

// Takes the highest-ranked candidate and walks down from it until it meets the current chain. If a
// block on the way is marked failed or lacks its data, the candidates above it and the block
// itself are removed and the next best is tried. Each failed round removes at least the candidate
// it began with, so the loop ends. Null means that no candidate is left.
CBlockIndex* Chainstate::FindMostWorkChain()
{
    AssertLockHeld(::cs_main);
    while (true) {
        if (setBlockIndexCandidates.empty()) return nullptr;
        CBlockIndex* best = *setBlockIndexCandidates.rbegin();
        bool usable = true;
        for (CBlockIndex* test = best; test && !m_chain.Contains(test); test = test->pprev) {
            assert(test->m_chain_tx_count != 0 || test->nHeight == 0);
            const bool failed = test->nStatus & BLOCK_FAILED_MASK;
            const bool missing = !(test->nStatus & BLOCK_HAVE_DATA);
            if (!failed && !missing) continue;
            // What is recorded is the top of the bad branch and not the block that failed, because
            // CheckForkWarningConditions compares the work of that whole branch with the tip's.
            if (failed && (m_chainman.m_most_work_invalid == nullptr || m_chainman.m_most_work_invalid->nChainWork < best->nChainWork)) {
                m_chainman.m_most_work_invalid = best;
            }
            // Say `best` is at 105 and the trouble at 103. If 103 is marked failed, 104 and 105
            // are marked as having a failed parent. If its data is missing, 104 is filed under 103
            // and 105 under 104, and ReceivedBlockTransactions makes them candidates again once
            // 103 arrives. Block 103 is not filed, as it has nothing stored that could wait.
            for (CBlockIndex* above = best; above != test; above = above->pprev) {
                if (failed) {
                    above->nStatus |= BLOCK_FAILED_PARENT;
                    m_blockman.m_dirty_entries.insert(above);
                } else {
                    m_blockman.m_awaiting_parent_data.emplace(above->pprev, above);
                }
                setBlockIndexCandidates.erase(above);
            }
            setBlockIndexCandidates.erase(test);
            usable = false;
            break;
        }
        if (usable) return best;
    }
}

// The set is sorted, so removal stops at the first block that does not rank below the tip. The tip
// does not rank below itself and stays in, which is what the assert at the end relies on: the set
// must not be empty after this.
void Chainstate::PruneBlockIndexCandidates()
{
    auto it = setBlockIndexCandidates.begin();
    while (it != setBlockIndexCandidates.end() && setBlockIndexCandidates.value_comp()(*it, m_chain.Tip())) {
        it = setBlockIndexCandidates.erase(it);
    }
    assert(!setBlockIndexCandidates.empty());
}

// Records that the block itself breaks the rules. A commitment mismatch concerns one copy of the
// data, so it leaves no mark. The block also goes into m_invalid_blocks, where AcceptBlockHeader
// looks when a new header turns up further along the same branch.
void Chainstate::InvalidBlockFound(CBlockIndex* pindex, const BlockValidationState& state)
{
    if (state.GetResult() == BlockValidationResult::BLOCK_COMMITMENT_MISMATCH) return;
    pindex->nStatus |= BLOCK_FAILED_VALID;
    m_chainman.m_invalid_blocks.insert(pindex);
    m_blockman.m_dirty_entries.insert(pindex);
    setBlockIndexCandidates.erase(pindex);
    InvalidChainFound(pindex);
}

namespace {
double Log2Work(const CBlockIndex& index) { return std::log(index.nChainWork.getdouble()) / std::log(2.0); }
} // namespace

// Updates what depends on a branch having turned out invalid; it does not mark any block. A best
// header that descends from the bad block is set back to the tip, which is known not to lie on
// that branch. There must be a tip, since its data is logged.
void Chainstate::InvalidChainFound(CBlockIndex* pindex_new)
{
    if (!m_chainman.m_most_work_invalid || pindex_new->nChainWork > m_chainman.m_most_work_invalid->nChainWork) {
        m_chainman.m_most_work_invalid = pindex_new;
    }
    if (m_chainman.m_best_header && m_chainman.m_best_header->GetAncestor(pindex_new->nHeight) == pindex_new) {
        m_chainman.m_best_header = m_chain.Tip();
    }
    LogMessage(VLLog::Level::Info, "%s: invalid block=%s  height=%d  log2_work=%f  date=%s\n", "InvalidChainFound",
               pindex_new->GetBlockHash().ToString(), pindex_new->nHeight, Log2Work(*pindex_new),
               FormatISO8601DateTime(pindex_new->GetBlockTime()));
    const CBlockIndex* tip = m_chain.Tip();
    assert(tip);
    LogMessage(VLLog::Level::Info, "%s:  current best=%s  height=%d  log2_work=%f  date=%s\n", "InvalidChainFound",
               tip->GetBlockHash().ToString(), m_chain.Height(), Log2Work(*tip), FormatISO8601DateTime(tip->GetBlockTime()));
    CheckForkWarningConditions();
}

void Chainstate::CheckForkWarningConditions()
{
    if (m_chainman.IsInitialBlockDownload() || GetRole() == ChainstateRole::BACKGROUND) return;
    const CBlockIndex* tip = m_chain.Tip();
    const CBlockIndex* invalid = m_chainman.m_most_work_invalid;
    // The margin is six blocks at the tip's difficulty. With a tip work of 1000 and a proof of 10
    // per block, an invalid branch has to exceed 1060 before the warning is set. The other branch
    // takes the warning back, so calling this again after the chain has grown is enough to clear
    // it.
    if (invalid && tip && invalid->nChainWork > tip->nChainWork + (GetBlockProof(*tip) * 6)) {
        LogMessage(VLLog::Level::Warning,
                   "%s: Warning: Found invalid chain at least ~6 blocks longer than our best chain.\nChain state database corruption likely.\n",
                   "CheckForkWarningConditions");
        m_chainman.GetNotifications().warningSet(
            kernel::Warning::INVALID_CHAIN_MORE_WORK,
            TranslatedText("Warning: We do not appear to fully agree with our peers! You may need to upgrade, or other nodes may need to upgrade."));
    } else {
        m_chainman.GetNotifications().warningUnset(kernel::Warning::INVALID_CHAIN_MORE_WORK);
    }
}

// Notes that the block's data is stored at `pos` and links it into the chain of blocks with known
// transaction counts. If its ancestors are all processed, the block and any stored descendants
// become candidates at once; otherwise it waits under its parent.
void ChainstateManager::ReceivedBlockTransactions(const CBlock& block, CBlockIndex* pindex_new, const FlatFilePos& pos)
{
    AssertLockHeld(::cs_main);
    const auto warn_count = [&](const CBlockIndex& index, uint64_t expected) {
        LogMessage(VLLog::Level::Warning,
                   "Internal bug detected: block %d has unexpected m_chain_tx_count %i that should be %i (%s %s). Please report this issue here: %s\n",
                   index.nHeight, index.m_chain_tx_count, expected, PACKAGE_NAME, FormatFullVersion(), PACKAGE_BUGREPORT);
    };
    const auto expected_count = [](const CBlockIndex& index) {
        return index.nTx + (index.pprev ? index.pprev->m_chain_tx_count : 0);
    };
    pindex_new->nTx = static_cast<unsigned int>(block.vtx.size());
    const uint64_t expected = expected_count(*pindex_new);
    // A count can exist already if a pruned block is downloaded again, and then it must agree with
    // the parent's. The snapshot base is exempt, since its count does not come from adding up its
    // ancestors. A wrong count is set to zero and computed anew below.
    if (pindex_new->m_chain_tx_count != 0 && pindex_new->m_chain_tx_count != expected && pindex_new != GetSnapshotBaseBlock()) {
        warn_count(*pindex_new, expected);
        pindex_new->m_chain_tx_count = 0;
    }
    pindex_new->nFile = pos.nFile;
    pindex_new->nBlockDataPos = pos.nPos;
    pindex_new->nUndoDataPos = 0;
    pindex_new->nStatus |= BLOCK_HAVE_DATA;
    if (pindex_new->nHeight >= GetConsensus().segwit_height) pindex_new->nStatus |= BLOCK_WITNESS_VALIDATED;
    pindex_new->RaiseValidityTo(BLOCK_VALID_TRANSACTIONS);
    m_blockman.m_dirty_entries.insert(pindex_new);

    if (pindex_new->pprev == nullptr || pindex_new->pprev->m_chain_tx_count != 0) {
        // Example: block 10 is linked, then 12 arrives, then 11. Block 12 waits under 11. When 11
        // comes, it is linked first and puts 12 in the queue, which is then linked with a count
        // based on the one just given to 11. The queue keeps parents ahead of their children.
        std::deque<CBlockIndex*> queue{pindex_new};
        while (!queue.empty()) {
            CBlockIndex* index = queue.front();
            queue.pop_front();
            const uint64_t count = expected_count(*index);
            if (index->m_chain_tx_count != 0 && index->m_chain_tx_count != count) warn_count(*index, count);
            index->m_chain_tx_count = count;
            // Must be set before the block is offered as a candidate. The candidate sets are
            // ordered by work and then by this number, and changing it on a block already in a set
            // would break the set's order.
            index->nSequenceId = m_next_block_sequence++;
            for (Chainstate* cs : GetAll()) cs->TryAddBlockIndexCandidate(index);
            auto range = m_blockman.m_awaiting_parent_data.equal_range(index);
            for (auto it = range.first; it != range.second; ++it) queue.push_back(it->second);
            m_blockman.m_awaiting_parent_data.erase(range.first, range.second);
        }
    } else if (pindex_new->pprev->HasValidity(BLOCK_VALID_TREE)) {
        m_blockman.m_awaiting_parent_data.emplace(pindex_new->pprev, pindex_new);
    }
}

CoinsCacheSizeState Chainstate::GetCoinsCacheSizeState()
{
    return GetCoinsCacheSizeState(m_coinstip_cache_bytes, m_mempool ? static_cast<size_t>(m_mempool->m_opts.max_size_bytes) : 0);
}

CoinsCacheSizeState Chainstate::GetCoinsCacheSizeState(size_t max_coins_cache_size_bytes, size_t max_mempool_size_bytes)
{
    // Example with a coins limit of 450 MiB and a pool of 300 MiB that uses 100: the total is 650
    // MiB. LARGE starts above the greater of 585 and 640, so at 640, and CRITICAL above 650. Below
    // a total of 100 MiB the nine tenths are the greater value: for 50 MiB LARGE starts at 45. A
    // pool over its budget adds zero and takes nothing away from the coins.
    const int64_t mempool_usage = m_mempool ? static_cast<int64_t>(m_mempool->DynamicMemoryUsage()) : 0;
    const int64_t cache_size = static_cast<int64_t>(CoinsTip().DynamicMemoryUsage());
    // What the pool does not use of its budget the coins cache may take.
    const int64_t total = static_cast<int64_t>(max_coins_cache_size_bytes) +
                          std::max<int64_t>(0, static_cast<int64_t>(max_mempool_size_bytes) - mempool_usage);
    const int64_t large_threshold = std::max<int64_t>(total * 9 / 10, total - 10 * 1024 * 1024);
    if (cache_size > total) {
        LogMessage(VLLog::Level::Info, "Cache size (%s) exceeds total space (%s)\n", cache_size, total);
        return CoinsCacheSizeState::CRITICAL;
    }
    return cache_size > large_threshold ? CoinsCacheSizeState::LARGE : CoinsCacheSizeState::OK;
}

// Takes back failure marks on the given block, on its descendants and on its ancestors, so that
// the branch can be considered again. The block with the most work among the invalid ones is
// forgotten if it is on this branch. Nothing is connected here; the caller has to activate the
// best chain afterwards.
void Chainstate::ResetBlockFailureFlags(CBlockIndex* pindex)
{
    const int height = pindex->nHeight;
    for (auto& [hash, entry] : m_blockman.m_block_index) {
        if (entry.HasValidity(BLOCK_VALID_TRANSACTIONS) || entry.GetAncestor(height) != pindex) continue;
        entry.nStatus &= ~BLOCK_FAILED_MASK;
        m_blockman.m_dirty_entries.insert(&entry);
        // Validity is asked again because the flags were cleared just above. A block becomes a
        // candidate if it and its ancestors have been processed and it ranks above the tip.
        if (entry.HasValidity(BLOCK_VALID_TRANSACTIONS) && entry.m_chain_tx_count != 0 && m_chain.Tip() &&
            setBlockIndexCandidates.value_comp()(m_chain.Tip(), &entry)) {
            setBlockIndexCandidates.insert(&entry);
        }
        if (&entry == m_chainman.m_most_work_invalid) m_chainman.m_most_work_invalid = nullptr;
        m_chainman.m_invalid_blocks.erase(&entry);
    }
    // The ancestors need the same treatment: with a failed block further down, FindMostWorkChain
    // would mark everything above it again.
    for (CBlockIndex* walk = pindex; walk != nullptr; walk = walk->pprev) {
        if (walk->nStatus & BLOCK_FAILED_MASK) {
            walk->nStatus &= ~BLOCK_FAILED_MASK;
            m_blockman.m_dirty_entries.insert(walk);
            m_chainman.m_invalid_blocks.erase(walk);
        }
    }
}

// Gives the first and last height whose blocks may be removed. With a tip at 1000, 288 blocks to
// keep and a limit of 800, the last is 712. With two chainstates in use, the snapshot one starts
// above its base, because the blocks below still have to be connected by the other. A chain at
// height 0 or without a tip gives {0, 0}.
std::pair<int, int> ChainstateManager::GetPruneRange(const Chainstate& chainstate, int last_height_can_prune) const
{
    if (chainstate.m_chain.Height() <= 0) return {0, 0};
    int first = 0;
    if (m_ibd_chainstate && m_snapshot_chainstate && IsUsable(m_ibd_chainstate.get()) && IsUsable(m_snapshot_chainstate.get()) &&
        &chainstate == m_snapshot_chainstate.get()) {
        const CBlockIndex* base = chainstate.SnapshotBase();
        assert(base);
        first = base->nHeight + 1;
    }
    const int last = std::min(last_height_can_prune, std::max(0, chainstate.m_chain.Height() - MIN_BLOCKS_TO_KEEP));
    return {first, last};
}

namespace {
/** Blocks of this height and above are checked for duplicate outputs whatever VIP34 says. */
constexpr int VIP34_IMPLIES_VIP30_LIMIT = 1987347;
/** Two weeks of equivalent work: an assumed-valid block buried deeper skips its scripts. */
constexpr int64_t ASSUMED_VALID_SCRIPT_AGE = 60 * 60 * 24 * 7 * 2;

/** The block's own checks, on a scratch state first: a corruption report must carry its own
 *  text. A stored block (not just_check) was fully checked once, so failing its commitments now
 *  means the data changed on disk; the witness commitment is part of that, as the txids are. */
bool CheckBlockToConnect(ChainstateManager& chainman, const CBlock& block, BlockValidationState& state, const CBlockIndex& index,
                         bool just_check)
{
    const Consensus::Params& params = chainman.GetConsensus();
    const auto corrupt = [&] {
        return FatalError(chainman.GetNotifications(), state, TranslatedText("Corrupt block found indicating potential hardware failure."));
    };
    BlockValidationState block_state;
    // A trial run passes false for both options: the caller may test a block that has no proof of
    // work or final merkle root yet. For a real connection both are on, and the call is cheap if
    // the same object passed before.
    if (!CheckBlock(block, block_state, params, !just_check, !just_check)) {
        if (block_state.GetResult() == BlockValidationResult::BLOCK_COMMITMENT_MISMATCH) return corrupt();
        state = block_state;
        LogMessage(VLLog::Level::Error, "%s: Consensus::CheckBlock: %s\n", "ConnectBlock", state.ToString());
        return false;
    }
    if (!just_check && !CheckWitnessMalleation(block, index.nHeight >= params.segwit_height, block_state)) return corrupt();
    return true;
}

/** Whether the block's scripts are checked: not when the assumed-valid block and the best header,
 *  on a chain of enough work, bury it deeper than two weeks of equivalent work. */
bool ScriptsToVerify(const ChainstateManager& chainman, const node::BlockManager& blockman, const CBlockIndex& index)
    EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
{
    const uint256& assumed = chainman.AssumedValidBlock();
    // A null hash turns the shortcut off, and scripts are then checked for all blocks.
    if (assumed.IsNull()) return true;
    const CBlockIndex* av = blockman.LookupBlockIndex(assumed);
    const CBlockIndex* best = chainman.m_best_header;
    if (av && av->GetAncestor(index.nHeight) == &index && best && best->GetAncestor(index.nHeight) == &index &&
        best->nChainWork >= chainman.MinimumChainWork()) {
        // The work between this block and the best header is expressed as the time it would take
        // at the best header's difficulty. At a steady ten minutes per block, two weeks are 2016
        // blocks, so scripts are still checked for about the last 2016. Coins, amounts, lock times
        // and signature-operation limits are checked for all blocks regardless.
        return GetBlockProofEquivalentTime(*best, index, *best, chainman.GetConsensus()) <= ASSUMED_VALID_SCRIPT_AGE;
    }
    return true;
}

/** Every coin the block reads, spends or adds goes through the tip's large map: its buckets are
 *  fetched here in one pass, before the lookups that need them one by one. */
void WarmUpBlockCoins(const CBlock& block, CCoinsViewCache& tip)
{
    std::vector<COutPoint> touched;
    for (const CTransactionRef& tx : block.vtx) {
        if (!tx->IsCoinBase()) {
            // A coinbase input names no existing coin, so it is left out. Outputs created in this
            // block are included along with the coins being spent.
            for (const CTxIn& in : tx->vin) touched.push_back(in.prevout);
        }
        for (uint32_t n = 0; n < tx->vout.size(); ++n) touched.emplace_back(tx->GetHash(), n);
    }
    tip.WarmUp(touched);
}

/** Whether the block is checked for outputs that overwrite unspent ones (VIP30). */
bool EnforceVIP30(const CBlockIndex& index, const Consensus::Params& params)
{
    // Once coinbases must contain the height, two of them cannot be equal, and neither can the
    // transactions that descend from them. The check is therefore dropped on the chain that holds
    // the known block at vip34_height. It is not dropped below that height, where GetAncestor
    // finds nothing to compare, on any other chain, or from the height limit on.
    bool enforce = !IsVIP30Repeat(index) || index.nHeight >= VIP34_IMPLIES_VIP30_LIMIT;
    if (enforce && index.nHeight < VIP34_IMPLIES_VIP30_LIMIT) {
        const CBlockIndex* vip34 = index.pprev ? index.pprev->GetAncestor(params.vip34_height) : nullptr;
        if (vip34 && vip34->GetBlockHash() == params.vip34_hash) enforce = false;
    }
    return enforce;
}

/**
 * The check that no output of the block overwrites an unspent coin (VIP30). A view that holds
 * no entry yet shows its backing view's coins, and the block's own changes stay in the view until
 * it is flushed: the backing view keeps the coins the block started from. The probe then reads
 * those while the queued checks run instead of holding up the first check: a transaction's
 * outputs just before they enter the view, for a recreated output spent there would show the
 * backing view's coin again; the coinbase's after the loop, for its outputs enter the view
 * without the fresh flag and cannot be spent in their own block. A failure the loop meets first
 * still yields to the whole probe's, so the outcome is the one of probing first.
 */
class OverwriteCheck
{
public:
    // The choice of mode is made here, before any transaction has touched the view. Later the view
    // would no longer be empty and the test on its size would say something else.
    OverwriteCheck(const CBlock& block, CCoinsViewCache& view, BlockValidationState& state, bool enforce, bool parallel_scripts)
        : m_block{block}, m_view{view}, m_state{state}, m_enforce{enforce}, m_probe_backing{parallel_scripts && view.GetCacheSize() == 0}
    {
    }

    //! The whole check on the view itself, before the transactions, where no probe runs.
    bool FailsOnView() const
    {
        // Exactly one mode is active when the rule is enforced, and none when it is not. In the
        // probing mode this returns false, and the decision falls later in FailsAt or
        // FailsBeforeBlock.
        return m_enforce && !m_probe_backing && Overwrites([this](const COutPoint& out) { return m_view.HaveCoin(out); });
    }
    //! The whole probe, asked where a transaction fails: its failure comes first.
    bool FailsBeforeBlock() const { return m_probe_backing && Overwrites(InBacking{m_view}); }
    //! The probe of one transaction's outputs, before they enter the view.
    bool FailsAt(const CTransaction& tx) const { return m_probe_backing && TxOverwrites(tx, InBacking{m_view}); }
    //! Marks the block invalid for an overwrite; false.
    bool Fail() const
    {
        LogMessage(VLLog::Level::Error, "ERROR: ConnectBlock(): tried to overwrite transaction\n");
        return m_state.MarkInvalid(BlockValidationResult::BLOCK_CONSENSUS_FAILURE, "bad-txns-VIP30");
    }

private:
    //! The coins the block started from.
    struct InBacking {
        CCoinsViewCache& view;
        // The qualified name calls the base class's version directly, past the override in the
        // cache. The question goes to the backing view and leaves no entry in the view being
        // built.
        bool operator()(const COutPoint& out) const { return view.CCoinsViewBacked::HaveCoin(out); }
    };
    template <typename HasCoin>
    static bool TxOverwrites(const CTransaction& tx, const HasCoin& has_coin)
    {
        for (uint32_t n = 0; n < tx.vout.size(); ++n) {
            if (has_coin(COutPoint{tx.GetHash(), n})) return true;
        }
        return false;
    }
    template <typename HasCoin>
    bool Overwrites(const HasCoin& has_coin) const
    {
        return std::any_of(m_block.vtx.begin(), m_block.vtx.end(), [&](const CTransactionRef& tx) { return TxOverwrites(*tx, has_coin); });
    }

    const CBlock& m_block;
    CCoinsViewCache& m_view;
    BlockValidationState& m_state;
    const bool m_enforce;
    const bool m_probe_backing;
};

/** What the steps over one block's transactions share, with the totals they keep. */
struct BlockTxChecks {
    ChainstateManager& chainman;
    const CBlock& block;
    const CBlockIndex& index;
    CCoinsViewCache& view;
    BlockValidationState& state;
    const OverwriteCheck& overwrite;
    const int lock_flags;
    const uint32_t flags;
    const bool verify_scripts;
    const bool just_check;
    const bool parallel;
    // The sum over the transactions checked so far, without the coinbase.
    // CheckRewardAndQueuedScripts adds the subsidy to get the most the coinbase may pay.
    CAmount fees{0};
    int64_t sigop_cost{0};
};

/** A transaction's inputs, the fees so far and its sequence locks; not for the coinbase. */
bool CheckSpends(BlockTxChecks& run, const CTransaction& tx)
{
    TxValidationState tx_state;
    CAmount fee = 0;
    if (!Consensus::CheckTxInputs(tx, tx_state, run.view, run.index.nHeight, fee)) {
        // Each failure in the loop first asks whether the block also overwrites a coin. If so,
        // that is reported instead, which keeps the reject reason the same whether or not the
        // checks run in parallel.
        if (run.overwrite.FailsBeforeBlock()) return run.overwrite.Fail();
        run.state.MarkInvalid(BlockValidationResult::BLOCK_CONSENSUS_FAILURE, tx_state.GetRejectReason(), tx_state.GetDebugMessage());
        LogMessage(VLLog::Level::Error, "%s: Consensus::CheckTxInputs: %s, %s\n", "ConnectBlock", tx.GetHash().ToString(), run.state.ToString());
        return false;
    }
    run.fees += fee;
    // Tested after each addition and not once at the end, so the running sum cannot leave the
    // valid range and come back into it unnoticed.
    if (!MoneyRange(run.fees)) {
        if (run.overwrite.FailsBeforeBlock()) return run.overwrite.Fail();
        LogMessage(VLLog::Level::Error, "ERROR: %s: accumulated fee in the block out of range.\n", "ConnectBlock");
        return run.state.MarkInvalid(BlockValidationResult::BLOCK_CONSENSUS_FAILURE, "bad-txns-accumulated-fee-outofrange");
    }
    // Relative lock times are counted from the block in which each spent coin was created. The
    // heights have to be read now, as UpdateCoins removes these coins from the view right after
    // the checks.
    std::vector<int> prev_heights(tx.vin.size());
    for (size_t j = 0; j < tx.vin.size(); ++j) prev_heights[j] = run.view.AccessCoin(tx.vin[j].prevout).nHeight;
    if (!SequenceLocks(tx, run.lock_flags, prev_heights, run.index)) {
        if (run.overwrite.FailsBeforeBlock()) return run.overwrite.Fail();
        LogMessage(VLLog::Level::Error, "ERROR: %s: contains a non-VIP68-final transaction\n", "ConnectBlock");
        return run.state.MarkInvalid(BlockValidationResult::BLOCK_CONSENSUS_FAILURE, "bad-txns-nonfinal");
    }
    return true;
}

/** The signature-operation cost so far, then the transaction's scripts: checked here, or their
 *  checks queued on `control`. */
bool CheckSigopsAndScripts(BlockTxChecks& run, const CTransaction& tx, PrecomputedTransactionData& txdata,
                           std::optional<CheckQueueControl<CScriptCheck>>& control)
{
    // The full cost depends on the scripts of the coins being spent, so it too has to be computed
    // before UpdateCoins. The coinbase is counted like any other transaction.
    run.sigop_cost += GetTransactionSigOpCost(tx, run.view, run.flags);
    if (run.sigop_cost > MAX_BLOCK_SIGOPS_COST) {
        if (run.overwrite.FailsBeforeBlock()) return run.overwrite.Fail();
        LogMessage(VLLog::Level::Error, "ERROR: ConnectBlock(): too many sigops\n");
        return run.state.MarkInvalid(BlockValidationResult::BLOCK_CONSENSUS_FAILURE, "bad-blk-sigops");
    }
    if (tx.IsCoinBase() || !run.verify_scripts) return true;
    std::vector<CScriptCheck> checks;
    TxValidationState tx_state;
    // just_check is passed for both cache options. A trial run stores its results, since the same
    // transactions are likely to come again in the real block. A real connection stores nothing
    // and gives up the entries it hits. A true result in parallel mode means that the checks are
    // collected, not that they passed.
    if (!CheckInputScripts(tx, tx_state, run.view, run.flags, run.just_check, run.just_check, txdata, run.chainman.m_validation_caches,
                           run.parallel ? &checks : nullptr)) {
        if (run.overwrite.FailsBeforeBlock()) return run.overwrite.Fail();
        run.state.MarkInvalid(BlockValidationResult::BLOCK_CONSENSUS_FAILURE, tx_state.GetRejectReason(), tx_state.GetDebugMessage());
        LogMessage(VLLog::Level::Error, "ConnectBlock(): CheckInputScripts on %s failed with %s\n", tx.GetHash().ToString(), run.state.ToString());
        return false;
    }
    // Without a control the scripts have already run in the call above and `checks` is empty.
    if (control) control->Add(std::move(checks));
    return true;
}

/** The coinbase's amount against the fees and the subsidy, then the queued script checks. */
bool CheckRewardAndQueuedScripts(const BlockTxChecks& run, std::optional<CheckQueueControl<CScriptCheck>>& control)
{
    // The coinbase may claim less than this sum, never more. The test comes before waiting for the
    // queue because it costs next to nothing.
    const CAmount reward = run.fees + GetBlockSubsidy(run.index.nHeight, run.chainman.GetConsensus());
    if (run.block.vtx[0]->GetValueOut() > reward) {
        LogMessage(VLLog::Level::Error, "ERROR: ConnectBlock(): coinbase pays too much (actual=%d vs limit=%d)\n", run.block.vtx[0]->GetValueOut(), reward);
        return run.state.MarkInvalid(BlockValidationResult::BLOCK_CONSENSUS_FAILURE, "bad-cb-amount");
    }
    // Wait gives one verdict for all queued scripts of the block, so the reason recorded is a
    // general one and names no transaction. When scripts were checked one by one or skipped, there
    // is no control and this step falls away.
    if (control && !control->Wait()) {
        LogMessage(VLLog::Level::Error, "ERROR: %s: CheckQueue failed\n", "ConnectBlock");
        return run.state.MarkInvalid(BlockValidationResult::BLOCK_CONSENSUS_FAILURE, "block-validation-failed");
    }
    return true;
}
} // namespace

// Applies a block to `view` and fills `undo`, without touching files or the block index; this lets
// TestBlockValidity use it for a block that is not stored. The view must stand at the block's
// parent. On failure it may hold part of the block's changes, so callers use a scratch view and
// drop it.
bool Chainstate::ConnectBlockChecks(const CBlock& block, BlockValidationState& state, CBlockIndex* pindex, CCoinsViewCache& view,
                                    CBlockUndo& undo, bool just_check)
{
    assert(pindex);
    const uint256 hash = block.GetHash();
    assert(pindex->GetBlockHash() == hash);
    const Consensus::Params& params = m_chainman.GetConsensus();
    CheckQueue<CScriptCheck>& queue = m_chainman.m_script_check_workers;
    const bool parallel = queue.HasWorkers();

    if (!CheckBlockToConnect(m_chainman, block, state, *pindex, just_check)) return false;
    const uint256 prev_hash = pindex->pprev ? pindex->pprev->GetBlockHash() : uint256{};
    assert(prev_hash == view.GetBestBlock());
    ++m_chainman.num_blocks_total;
    // The genesis block's transactions are not applied, which is why its outputs never become
    // coins. A real connection just moves the view's best block.
    if (hash == params.hashGenesisBlock) {
        if (!just_check) view.SetBestBlock(hash);
        return true;
    }

    const bool verify_scripts = ScriptsToVerify(m_chainman, m_blockman, *pindex);
    // Skipped while the coins views are not set up for flushing, since CoinsTip belongs to them.
    if (CanFlushToDisk()) WarmUpBlockCoins(block, CoinsTip());
    const bool enforce_vip30 = EnforceVIP30(*pindex, params);
    const OverwriteCheck overwrite{block, view, state, enforce_vip30, enforce_vip30 && verify_scripts && parallel};
    if (overwrite.FailsOnView()) return overwrite.Fail();

    BlockTxChecks run{.chainman = m_chainman, .block = block, .index = *pindex, .view = view, .state = state, .overwrite = overwrite,
                          .lock_flags = pindex->nHeight >= params.csv_height ? int{LOCKTIME_FLAG_VERIFY_SEQUENCE} : 0,
                          .flags = GetBlockScriptFlags(*pindex, m_chainman), .verify_scripts = verify_scripts,
                          .just_check = just_check, .parallel = parallel};
    // Queued checks point into these: allocated once, never moved while they run, and
    // declared before the control so that any return waits for the checks first.
    std::vector<PrecomputedTransactionData> txsdata(block.vtx.size());
    std::optional<CheckQueueControl<CScriptCheck>> control;
    if (verify_scripts && parallel) control.emplace(&queue);
    // There is one undo record per transaction except the coinbase, so record i - 1 belongs to
    // transaction i. DisconnectBlock counts on this. The subtraction is fine because CheckBlock
    // has refused an empty block.
    undo.vtxundo.reserve(block.vtx.size() - 1);
    for (size_t i = 0; i < block.vtx.size(); ++i) {
        const CTransaction& tx = *block.vtx[i];
        // The order inside the loop matters. All checks read the coins before UpdateCoins spends
        // them, and the view is updated before the next transaction is looked at, because that one
        // may spend an output created earlier in the same block.
        if (!tx.IsCoinBase() && !CheckSpends(run, tx)) return false;
        if (!CheckSigopsAndScripts(run, tx, txsdata[i], control)) return false;
        if (!tx.IsCoinBase() && overwrite.FailsAt(tx)) return overwrite.Fail();
        // UpdateCoins needs somewhere to write, even for the coinbase. Nothing is spent there, so
        // this one is thrown away.
        CTxUndo coinbase_undo;
        if (i > 0) undo.vtxundo.emplace_back();
        UpdateCoins(tx, view, i == 0 ? coinbase_undo : undo.vtxundo.back(), pindex->nHeight);
    }
    if (overwrite.FailsAt(*block.vtx[0])) return overwrite.Fail();
    return CheckRewardAndQueuedScripts(run, control);
}

bool Chainstate::ConnectBlock(const CBlock& block, BlockValidationState& state, CBlockIndex* pindex, CCoinsViewCache& view, bool just_check)
{
    AssertLockHeld(::cs_main);
    CBlockUndo undo;
    if (!ConnectBlockChecks(block, state, pindex, view, undo, just_check)) return false;
    if (just_check) return true;
    // The genesis block has no undo record: its outputs are never spendable.
    if (block.GetHash() != m_chainman.GetConsensus().hashGenesisBlock) {
        // The undo data is written before the entry is raised to scripts-checked. If the write
        // fails, the index does not claim a state that could not be undone later.
        if (!m_blockman.WriteUndoDataForBlock(undo, state, *pindex)) return false;
        if (!pindex->HasValidity(BLOCK_VALID_SCRIPTS_CHECKED)) {
            pindex->RaiseValidityTo(BLOCK_VALID_SCRIPTS_CHECKED);
            m_blockman.m_dirty_entries.insert(pindex);
        }
    }
    // Reached when all else has succeeded. From here on the view describes the state after this
    // block, and the next block's connection asserts that it does.
    view.SetBestBlock(pindex->GetBlockHash());
    return true;
}

// Stores and indexes the genesis block if it is not there yet; calling it again does nothing and
// returns true. The block becomes a candidate through ReceivedBlockTransactions but is not
// connected here.
bool Chainstate::LoadGenesisBlock()
{
    std::lock_guard<RecursiveMutex> lock{cs_main};
    const CBlock& genesis = m_chainman.GetParams().GenesisBlock();
    if (m_blockman.m_block_index.count(genesis.GetHash())) return true;
    try {
        const FlatFilePos pos = m_blockman.SaveBlockToDisk(genesis, 0);
        if (pos.IsNull()) {
            LogMessage(VLLog::Level::Error, "%s: writing genesis block to disk failed\n", "LoadGenesisBlock");
            return false;
        }
        CBlockIndex* index = m_blockman.AddToBlockIndex(genesis, m_chainman.m_best_header);
        m_chainman.ReceivedBlockTransactions(genesis, index, pos);
    } catch (const std::runtime_error& e) {
        LogMessage(VLLog::Level::Error, "%s: failed to write genesis block: %s\n", "LoadGenesisBlock", e.what());
        return false;
    }
    return true;
}

// Takes the block's changes out of the view with the help of its undo data. Differences between
// block and view are remembered and the work goes on, ending in DISCONNECT_INCONSISTENT. Undo data
// that is missing or of the wrong shape ends at once with DISCONNECT_ERROR, with the view possibly
// half changed.
DisconnectOutcome Chainstate::DisconnectBlock(const CBlock& block, const CBlockIndex* pindex, CCoinsViewCache& view)
{
    CBlockUndo undo;
    if (!m_blockman.UndoReadFromDisk(undo, *pindex)) {
        LogMessage(VLLog::Level::Error, "DisconnectBlock(): failure reading undo data\n");
        return DISCONNECT_ERROR;
    }
    if (undo.vtxundo.size() + 1 != block.vtx.size()) {
        LogMessage(VLLog::Level::Error, "DisconnectBlock(): block and undo data inconsistent\n");
        return DISCONNECT_ERROR;
    }
    // These two blocks' coinbases were overwritten by duplicates: their outputs may not match.
    const bool vip30_exception = IsVIP30Unspendable(*pindex);
    bool clean = true;
    // Runs from the last transaction to the first. If transaction 3 spends an output of
    // transaction 1, undoing 3 first puts that coin back, and undoing 1 then removes it. The other
    // way round the coin would be missing at the turn of 1 and left over at the end.
    for (size_t i = block.vtx.size(); i-- > 0;) {
        const CTransaction& tx = *block.vtx[i];
        const bool is_coinbase = tx.IsCoinBase();
        for (uint32_t n = 0; n < tx.vout.size(); ++n) {
            // Outputs that can never be spent are not kept among the coins, so looking for them
            // would wrongly report a difference.
            if (tx.vout[n].scriptPubKey.IsUnspendable()) continue;
            Coin coin;
            const bool spent = view.SpendCoin(COutPoint{tx.GetHash(), n}, &coin);
            // The coin taken out must be the one this block created: same amount and script, same
            // height and same coinbase flag. A missing coin counts as a difference as well.
            if (!spent || tx.vout[n] != coin.out || pindex->nHeight != static_cast<int>(coin.nHeight) || is_coinbase != coin.fCoinBase) {
                if (!(is_coinbase && vip30_exception)) clean = false;
            }
        }
        // The coinbase spends nothing and has no undo record.
        if (i == 0) continue;
        CTxUndo& txundo = undo.vtxundo[i - 1];
        if (txundo.vprevout.size() != tx.vin.size()) {
            LogMessage(VLLog::Level::Error, "DisconnectBlock(): transaction and undo data inconsistent\n");
            return DISCONNECT_ERROR;
        }
        for (size_t j = tx.vin.size(); j-- > 0;) {
            const DisconnectOutcome res = RestoreCoinFromUndo(std::move(txundo.vprevout[j]), view, tx.vin[j].prevout);
            if (res == DISCONNECT_ERROR) return DISCONNECT_ERROR;
            clean = clean && res != DISCONNECT_INCONSISTENT;
        }
    }
    view.SetBestBlock(pindex->pprev ? pindex->pprev->GetBlockHash() : uint256{});
    return clean ? DISCONNECT_CLEAN : DISCONNECT_INCONSISTENT;
}

// Tries a block on top of the current tip without storing it. The index entry lives on the stack
// and the coins view is dropped at the end, so chain and coins stay as they were; just the
// signature and script caches may gain entries. `pindex_prev` must be the tip, as the view is
// built over the tip's coins.
bool TestBlockValidity(BlockValidationState& state, const CChainParams& /*chainparams*/, Chainstate& chainstate, const CBlock& block,
                       CBlockIndex* pindex_prev, bool check_pow, bool check_merkle_root)
{
    assert(pindex_prev && pindex_prev == chainstate.m_chain.Tip());
    CCoinsViewCache view{&chainstate.CoinsTip()};
    const uint256 hash = block.GetHash();
    CBlockIndex index{block};
    index.pprev = pindex_prev;
    index.nHeight = pindex_prev->nHeight + 1;
    // The entry points to the hash and does not hold it, so `hash` must live as long as `index`.
    index.phashBlock = &hash;
    ChainstateManager& chainman = chainstate.m_chainman;

    if (!ContextualCheckBlockHeader(block, state, chainstate.m_blockman, chainman, pindex_prev)) {
        LogMessage(VLLog::Level::Error, "%s: Consensus::ContextualCheckBlockHeader: %s\n", "TestBlockValidity", state.ToString());
        return false;
    }
    if (!CheckBlock(block, state, chainman.GetConsensus(), check_pow, check_merkle_root)) {
        LogMessage(VLLog::Level::Error, "%s: Consensus::CheckBlock: %s\n", "TestBlockValidity", state.ToString());
        return false;
    }
    if (!ContextualCheckBlock(block, state, chainman, pindex_prev)) {
        LogMessage(VLLog::Level::Error, "%s: Consensus::ContextualCheckBlock: %s\n", "TestBlockValidity", state.ToString());
        return false;
    }
    CBlockUndo undo;
    if (!chainstate.ConnectBlockChecks(block, state, &index, view, undo, /*just_check=*/true)) return false;
    assert(state.IsValid());
    return true;
}

// Lets other threads wait for a new tip. UpdateTip sets the hash under this mutex and wakes all
// waiters, for the active chainstate alone. Waiters need the mutex and should compare the hash
// after waking, since a condition variable can wake without cause.
Mutex g_best_block_mutex;
std::condition_variable g_best_block_cv;
uint256 g_best_block GUARDED_BY(g_best_block_mutex);

// The list always ends in one blank entry. A connected block fills it and a new blank is appended,
// which the first assert checks.
void ConnectTrace::BlockConnected(CBlockIndex* pindex, std::shared_ptr<const CBlock> pblock)
{
    assert(!m_blocks_connected.back().pindex);
    assert(pindex && pblock);
    m_blocks_connected.back() = Entry{pindex, std::move(pblock)};
    m_blocks_connected.emplace_back();
}

// Removes the blank at the end and hands out the list. After that the trace cannot take another
// block and this must not be called again; ActivateBestChain uses a new trace in each round.
std::vector<ConnectTrace::Entry>& ConnectTrace::GetBlocksConnected()
{
    assert(!m_blocks_connected.back().pindex);
    m_blocks_connected.pop_back();
    return m_blocks_connected;
}

namespace {
using BenchDuration = std::chrono::steady_clock::duration;

/** One step of the bench log of block connection: this block's time, the running total and
 *  its mean per block. */
void LogConnectBench(const char* label, BenchDuration step, BenchDuration total, int64_t blocks)
{
    // `blocks` is a divisor and must be above zero. ConnectBlockChecks raises the counter for each
    // block before ConnectTip logs anything, and ConnectTip asserts it.
    const double total_ms = std::chrono::duration<double, std::milli>(total).count();
    LogCategoryMessage(VLLog::BENCH, VLLog::Level::Debug, "%s: %.2fms [%.2fs (%.2fms/blk)]\n", label,
                       std::chrono::duration<double, std::milli>(step).count(), total_ms / 1000.0,
                       total_ms / static_cast<double>(blocks));
}

std::string RoleName(ChainstateRole role)
{
    std::ostringstream os;
    os << role;
    return os.str();
}

} // namespace

// Accepts the header, then checks the block and stores its data. True does not mean that the block
// was stored: it is also returned for a block already held and for an unrequested one that is
// passed over. *new_block tells these apart. With `dbp` the block already lies in a block file at
// that position, and just the file information is updated.
bool ChainstateManager::AcceptBlock(const std::shared_ptr<const CBlock>& pblock, BlockValidationState& state, CBlockIndex** ppindex,
                                    bool requested, const FlatFilePos* dbp, bool* new_block, bool min_pow_checked)
{
    AssertLockHeld(::cs_main);
    const CBlock& block = *pblock;
    if (new_block) *new_block = false;
    CBlockIndex* local = nullptr;
    // A reference to the caller's pointer if there is one, else to the local. What
    // AcceptBlockHeader writes reaches the caller without a copy at each return.
    CBlockIndex*& pindex = ppindex ? *ppindex : local;
    const bool accepted = AcceptBlockHeader(block, state, &pindex, min_pow_checked);
    CheckBlockIndex();
    if (!accepted) return false;

    const CBlockIndex* tip = ActiveTip();
    const bool already_have = pindex->nStatus & BLOCK_HAVE_DATA;
    const bool more_or_same_work = tip == nullptr || pindex->nChainWork >= tip->nChainWork;
    const bool too_far_ahead = pindex->nHeight > ActiveHeight() + MIN_BLOCKS_TO_KEEP;
    if (already_have) return true;
    if (!requested) {
        // A count without data: processed once, then pruned.
        if (pindex->nTx != 0) return true;
        // Unrequested blocks are kept if they could matter soon: with at least the tip's work and
        // not too far ahead. With a tip at 1000 and 288 blocks to keep, one at 1288 passes and one
        // at 1289 is dropped. Dropping is no failure, so the result is still true.
        if (!more_or_same_work || too_far_ahead) return true;
        if (pindex->nChainWork < MinimumChainWork()) return true;
    }

    if (!CheckBlock(block, state, GetConsensus()) || !ContextualCheckBlock(block, state, *this, pindex->pprev)) {
        // The entry is marked failed for a broken rule, not for a commitment mismatch, where
        // another copy of the block may be good, nor for an error of the system.
        if (state.IsInvalid() && state.GetResult() != BlockValidationResult::BLOCK_COMMITMENT_MISMATCH) {
            pindex->nStatus |= BLOCK_FAILED_VALID;
            m_blockman.m_dirty_entries.insert(pindex);
        }
        LogMessage(VLLog::Level::Error, "%s: %s\n", "AcceptBlock", state.ToString());
        return false;
    }

    // Sent before the block is stored and before its scripts are checked, so that a block
    // extending the tip can be passed on early. It has passed CheckBlock and ContextualCheckBlock
    // at this point, which is all that listeners may assume.
    if (m_options.event_signals && !IsInitialBlockDownload() && ActiveTip() == pindex->pprev) {
        m_options.event_signals->NewPoWValidBlock(pindex, pblock);
    }
    if (new_block) *new_block = true;
    try {
        FlatFilePos pos;
        if (dbp) {
            pos = *dbp;
            m_blockman.UpdateBlockInfo(block, pindex->nHeight, pos);
        } else {
            pos = m_blockman.SaveBlockToDisk(block, pindex->nHeight);
            if (pos.IsNull()) {
                state.MarkError(strprintf("%s: Failed to find position to write new block to disk", "AcceptBlock"));
                return false;
            }
        }
        ReceivedBlockTransactions(block, pindex, pos);
    } catch (const std::runtime_error& e) {
        return FatalError(GetNotifications(), state, tfm::format(TranslatedText("System error while saving block to disk: %s"), e.what()));
    }
    // Flushes nothing, but a new file may make a prune pass due.
    ActiveChainstate().FlushStateToDisk(state, FlushStateMode::PRUNE_ONLY);
    CheckBlockIndex();
    return true;
}

// The entry point for a full block from outside. False means that the block was refused or that
// the node met an error of its own. True does not say that the block is now in the chain: one that
// fails while being connected is marked invalid inside ActivateBestChain, which then goes on with
// another branch. Listeners learn the verdict through BlockChecked.
bool ChainstateManager::ProcessNewBlock(const std::shared_ptr<const CBlock>& block, bool force_processing, bool min_pow_checked,
                                        bool* new_block)
{
    if (new_block) *new_block = false;
    {
        BlockValidationState state;
        std::lock_guard<RecursiveMutex> lock{::cs_main};
        // A block failing its context-free checks may be a mutated copy: its entry stays unmarked.
        bool ok = CheckBlock(*block, state, GetConsensus());
        if (ok) ok = AcceptBlock(block, state, nullptr, force_processing, nullptr, new_block, min_pow_checked);
        if (!ok) {
            if (m_options.event_signals) m_options.event_signals->BlockChecked(*block, state);
            LogMessage(VLLog::Level::Error, "%s: AcceptBlock FAILED (%s)\n", "ProcessNewBlock", state.ToString());
            return false;
        }
    }
    // cs_main is free again at this point. ActivateBestChain takes m_activation_mutex first and
    // cs_main second, so entering it with cs_main held would reverse the order and could deadlock.
    NotifyHeaderTip();

    BlockValidationState state;
    if (!ActiveChainstate().ActivateBestChain(state, block)) {
        LogMessage(VLLog::Level::Error, "%s: ActivateBestChain failed (%s)\n", "ProcessNewBlock", state.ToString());
        return false;
    }
    Chainstate* background = nullptr;
    {
        std::lock_guard<RecursiveMutex> lock{::cs_main};
        if (IsUsable(m_ibd_chainstate.get()) && IsUsable(m_snapshot_chainstate.get())) background = m_ibd_chainstate.get();
    }
    // Background validation gets its turn with each new block as well, under a state of its own,
    // so that its outcome does not mix with the active chainstate's.
    if (background) {
        BlockValidationState bg_state;
        if (!background->ActivateBestChain(bg_state, block)) {
            LogMessage(VLLog::Level::Error, "%s: [background] ActivateBestChain failed (%s)\n", "ProcessNewBlock", bg_state.ToString());
            return false;
        }
    }
    return true;
}

// Called after m_chain has been moved to the new tip. A background chainstate just logs, at
// heights divisible by 2000, and touches neither the mempool nor the waiters nor the warnings. The
// active one does all of this.
void Chainstate::UpdateTip(const CBlockIndex* pindex_new)
{
    CCoinsViewCache& coins_tip = CoinsTip();
    const CChainParams& params = m_chainman.GetParams();
    const double progress = GuessVerificationProgress(params.TxData(), pindex_new);
    if (this != &m_chainman.ActiveChainstate()) {
        if (pindex_new->nHeight % 2000 == 0) {
            LogTipUpdate("[background validation] ", "UpdateTip", *pindex_new, progress, coins_tip.DynamicMemoryUsage(),
                         coins_tip.GetCacheSize(), {});
        }
        return;
    }
    if (m_mempool) m_mempool->AddTransactionsUpdated(1);
    {
        std::lock_guard<Mutex> lock{g_best_block_mutex};
        g_best_block = pindex_new->GetBlockHash();
        g_best_block_cv.notify_all();
    }
    std::vector<bilingual_str> warnings;
    if (!m_chainman.IsInitialBlockDownload()) {
        for (UnknownRuleWarning& w : CheckUnknownRules(pindex_new, params.GetConsensus(), m_chainman.m_versionbitscache,
                                                       m_chainman.m_unknown_bit_caches)) {
            // Rules already active are a lasting warning through the notification interface. Rules
            // that are merely locked in appear in the log line for this tip.
            if (w.state == ThresholdState::ACTIVE) {
                m_chainman.GetNotifications().warningSet(kernel::Warning::UNKNOWN_RULES_ACTIVE, w.text);
            } else {
                warnings.push_back(std::move(w.text));
            }
        }
    }
    LogTipUpdate("", "UpdateTip", *pindex_new, progress, coins_tip.DynamicMemoryUsage(), coins_tip.GetCacheSize(), warnings);
}

// Brings the mempool in line after blocks were disconnected. With add_to_mempool false, as after a
// failed disconnection, the transactions are not offered again but removed from the pool along
// with those that depend on them. `disconnectpool` is empty afterwards in both cases. Without a
// mempool nothing happens and the pool is left as it is.
void Chainstate::MaybeUpdateMempoolForReorg(DisconnectedBlockTransactions& disconnectpool, bool add_to_mempool)
{
    if (!m_mempool) return;
    std::list<CTransactionRef> queue = disconnectpool.take();
    // The back of the queue is the lowest block's first transaction: walking it backwards
    // offers parents before children. Limits are bypassed here and the pool is trimmed once
    // at the end.
    std::vector<uint256> readded;
    for (auto it = queue.rbegin(); it != queue.rend(); ++it) {
        const CTransactionRef& tx = *it;
        if (!add_to_mempool || tx->IsCoinBase() ||
            AcceptToMemoryPool(*this, tx, GetTime(), /*bypass_limits=*/true, /*test_accept=*/false).m_result_type !=
                MempoolAcceptResult::ResultType::VALID) {
            // A transaction that cannot return takes its descendants with it: they spend outputs
            // which no longer exist.
            m_mempool->removeRecursive(*tx, MemPoolRemovalReason::REORG);
        } else if (m_mempool->exists(GenTxid::Txid(tx->GetHash().ToUint256()))) {
            readded.push_back(tx->GetHash().ToUint256());
        }
    }
    // Children already in the pool gained the re-added parents as ancestors.
    m_mempool->UpdateTransactionsFromBlock(readded);
    const ReorgRemovalFilter filter{*this};
    m_mempool->removeForReorg(m_chain, [&filter](CTxMemPool::txiter entry) { return filter(*entry); });
    LimitMempoolSize(*m_mempool, CoinsTip());
}

// Undoes the tip block: coins first, then the chain pointer. The genesis block cannot be removed.
// In contrast to DisconnectBlock, an inconsistent result counts as failure here, and since the
// changes sit in a scratch view, the tip's cache stays untouched then. `disconnectpool` may be
// null if the transactions are of no interest.
bool Chainstate::DisconnectTip(BlockValidationState& state, DisconnectedBlockTransactions* disconnectpool)
{
    AssertLockHeld(::cs_main);
    CBlockIndex* pindex_delete = m_chain.Tip();
    assert(pindex_delete && pindex_delete->pprev);
    auto pblock = std::make_shared<CBlock>();
    if (!m_blockman.ReadBlockFromDisk(*pblock, *pindex_delete)) {
        LogMessage(VLLog::Level::Error, "DisconnectTip(): Failed to read block\n");
        return false;
    }
    const auto start = std::chrono::steady_clock::now();
    {
        CCoinsViewCache view{&CoinsTip()};
        assert(view.GetBestBlock() == pindex_delete->GetBlockHash());
        if (DisconnectBlock(*pblock, pindex_delete, view) != DISCONNECT_CLEAN) {
            LogMessage(VLLog::Level::Error, "DisconnectTip(): DisconnectBlock %s failed\n", pindex_delete->GetBlockHash().ToString());
            return false;
        }
        // Moves the changes into the tip's cache in memory, best block included. Writing to disk
        // is decided below by FlushStateToDisk.
        const bool flushed = view.Flush();
        assert(flushed);
    }
    LogCategoryMessage(VLLog::BENCH, VLLog::Level::Debug, "- Disconnect block: %.2fms\n",
                       std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    {
        // The block's transactions are back to be processed: an index must see it again.
        const int needed = pindex_delete->nHeight - 1;
        // With block 500 disconnected, a lock at 600 is moved to 499, and one at 300 stays where
        // it is. Without the move, pruning could remove a block that the index still has to read.
        for (auto& [name, lock] : m_blockman.m_prune_lock_table) {
            if (lock.lock_height <= needed) continue;
            lock.lock_height = needed;
            LogCategoryMessage(VLLog::PRUNE, VLLog::Level::Debug, "%s prune lock moved back to %d\n", name, needed);
        }
    }
    if (!FlushStateToDisk(state, FlushStateMode::WHEN_FULL)) return false;
    if (disconnectpool && m_mempool) {
        // The pool of disconnected transactions is limited in size and returns those it pushed
        // out. They will not be offered to the mempool again, so anything there that depends on
        // them has to go now.
        for (const CTransactionRef& evicted : disconnectpool->AddTransactionsFromBlock(pblock->vtx)) {
            m_mempool->removeRecursive(*evicted, MemPoolRemovalReason::REORG);
        }
    }
    m_chain.SetTip(*pindex_delete->pprev);
    UpdateTip(pindex_delete->pprev);
    if (ValidationSignals* signals = m_chainman.m_options.event_signals) signals->BlockDisconnected(pblock, pindex_delete);
    return true;
}

// Connects one block on top of the tip; pindex_new must be the tip's direct child. `block` may be
// null, and the data is then read from disk. On failure the chain is unchanged, and `state` tells
// an invalid block from an error of the node.
bool Chainstate::ConnectTip(BlockValidationState& state, CBlockIndex* pindex_new, const std::shared_ptr<const CBlock>& block,
                            ConnectTrace& trace, DisconnectedBlockTransactions& disconnectpool)
{
    AssertLockHeld(::cs_main);
    assert(pindex_new->pprev == m_chain.Tip());
    using Clock = std::chrono::steady_clock;
    const auto t1 = Clock::now();
    std::shared_ptr<const CBlock> this_block = block;
    if (!this_block) {
        auto read = std::make_shared<CBlock>();
        if (!m_blockman.ReadBlockFromDisk(*read, *pindex_new)) {
            return FatalError(m_chainman.GetNotifications(), state, TranslatedText("Failed to read block."));
        }
        this_block = std::move(read);
    } else {
        LogCategoryMessage(VLLog::BENCH, VLLog::Level::Debug, "  - Using cached block\n");
    }
    const auto t2 = Clock::now();
    LogCategoryMessage(VLLog::BENCH, VLLog::Level::Debug, "  - Load block from disk: %.2fms\n",
                       std::chrono::duration<double, std::milli>(t2 - t1).count());
    ValidationSignals* signals = m_chainman.m_options.event_signals;
    auto t3 = t2;
    {
        // Connected on a scratch view: a failed block leaves the tip's cache untouched.
        CCoinsViewCache view{&CoinsTip()};
        const bool connected = ConnectBlock(*this_block, state, pindex_new, view);
        // Sent for good and bad blocks alike, before a bad one is marked in the index.
        if (signals) signals->BlockChecked(*this_block, state);
        if (!connected) {
            // An error such as a failed write is not the block's fault and must not mark it. State
            // that is invalid, as opposed to in error, is what leads to a mark.
            if (state.IsInvalid()) InvalidBlockFound(pindex_new, state);
            LogMessage(VLLog::Level::Error, "%s: ConnectBlock %s failed, %s\n", "ConnectTip", pindex_new->GetBlockHash().ToString(),
                       state.ToString());
            return false;
        }
        t3 = Clock::now();
        m_chainman.m_bench_connect_total += t3 - t2;
        assert(m_chainman.num_blocks_total > 0);
        LogConnectBench("  - Connect total", t3 - t2, m_chainman.m_bench_connect_total, m_chainman.num_blocks_total);
        const bool flushed = view.Flush();
        assert(flushed);
    }
    const auto t4 = Clock::now();
    m_chainman.m_bench_flush += t4 - t3;
    LogConnectBench("  - Flush", t4 - t3, m_chainman.m_bench_flush, m_chainman.num_blocks_total);
    if (!FlushStateToDisk(state, FlushStateMode::WHEN_FULL)) return false;
    const auto t5 = Clock::now();
    m_chainman.m_bench_chainstate += t5 - t4;
    LogConnectBench("  - Writing chainstate", t5 - t4, m_chainman.m_bench_chainstate, m_chainman.num_blocks_total);
    if (m_mempool) {
        // Confirmed transactions leave the mempool, and also the disconnected pool. Otherwise a
        // reorganisation would try to re-add transactions that the new branch already contains.
        m_mempool->removeForBlock(this_block->vtx, static_cast<unsigned int>(pindex_new->nHeight));
        disconnectpool.removeForBlock(this_block->vtx);
    }
    m_chain.SetTip(*pindex_new);
    UpdateTip(pindex_new);
    const auto t6 = Clock::now();
    m_chainman.m_bench_post_connect += t6 - t5;
    m_chainman.m_bench_total += t6 - t1;
    LogConnectBench("  - Connect postprocess", t6 - t5, m_chainman.m_bench_post_connect, m_chainman.num_blocks_total);
    LogConnectBench("- Connect block", t6 - t1, m_chainman.m_bench_total, m_chainman.num_blocks_total);
    // Background validation may have reached the snapshot base; this can disable the
    // chainstate, which activation looks at next.
    if (this != &m_chainman.ActiveChainstate()) m_chainman.MaybeCompleteSnapshotValidation();
    // The trace keeps the block alive until ActivateBestChain has sent its BlockConnected signal.
    trace.BlockConnected(pindex_new, std::move(this_block));
    return true;
}

// Moves the chain towards the target, not necessarily all the way. It returns as soon as the new
// tip has more work than the old one, which lets the caller give up its locks between steps. An
// invalid block is reported through invalid_found with a result of true; false is for errors of
// the node itself.
bool Chainstate::ActivateBestChainStep(BlockValidationState& state, CBlockIndex* pindex_most_work, const std::shared_ptr<const CBlock>& block,
                                       bool& invalid_found, ConnectTrace& trace)
{
    AssertLockHeld(::cs_main);
    const CBlockIndex* old_tip = m_chain.Tip();
    const CBlockIndex* fork = m_chain.FindFork(pindex_most_work);

    DisconnectedBlockTransactions disconnectpool{m_chainman.m_options.disconnected_pool_bytes};
    bool blocks_disconnected = false;
    // With the tip at 105 and the fork at 102, blocks 105, 104 and 103 are removed in this order.
    // If there is no common block, the loop ends once the chain has no tip.
    while (m_chain.Tip() && m_chain.Tip() != fork) {
        if (!DisconnectTip(state, &disconnectpool)) {
            MaybeUpdateMempoolForReorg(disconnectpool, /*add_to_mempool=*/false);
            return FatalError(m_chainman.GetNotifications(), state, TranslatedText("Failed to disconnect block."));
        }
        blocks_disconnected = true;
    }

    std::vector<CBlockIndex*> to_connect;
    bool keep_going = true;
    int height = fork ? fork->nHeight : -1;
    while (keep_going && height != pindex_most_work->nHeight) {
        // Batches of 32 keep the walk to a far target short.
        const int batch_end = std::min(height + 32, pindex_most_work->nHeight);
        to_connect.clear();
        // From a fork at 100 to a target at 170 the batches end at 132, 164 and 170. Each is
        // collected from the top down by following pprev and then connected in reverse, so that
        // parents come first.
        for (CBlockIndex* walk = pindex_most_work->GetAncestor(batch_end); walk && walk->nHeight != height; walk = walk->pprev) {
            to_connect.push_back(walk);
        }
        height = batch_end;
        for (auto it = to_connect.rbegin(); it != to_connect.rend(); ++it) {
            CBlockIndex* connect = *it;
            // `block` holds the data of the target. For any other block on the way a null pointer
            // is passed and ConnectTip reads it from disk.
            if (!ConnectTip(state, connect, connect == pindex_most_work ? block : std::shared_ptr<const CBlock>{}, trace, disconnectpool)) {
                if (state.IsInvalid()) {
                    // The front of the list is the highest block of this batch, so the work
                    // reported as invalid is that of the branch and not just of the block that
                    // failed. That block has already been marked in ConnectTip. The state is reset
                    // because the caller goes on and looks for another branch.
                    if (state.GetResult() != BlockValidationResult::BLOCK_COMMITMENT_MISMATCH) InvalidChainFound(to_connect.front());
                    state = BlockValidationState();
                    invalid_found = true;
                    keep_going = false;
                    break;
                }
                MaybeUpdateMempoolForReorg(disconnectpool, /*add_to_mempool=*/false);
                return false;
            }
            PruneBlockIndexCandidates();
            // In a reorganisation, blocks are connected without a pause until the new branch is
            // ahead of the old tip. For a plain extension this holds after the first block.
            if (!old_tip || m_chain.Tip()->nChainWork > old_tip->nChainWork) {
                keep_going = false;
                break;
            }
        }
    }
    if (blocks_disconnected) MaybeUpdateMempoolForReorg(disconnectpool, /*add_to_mempool=*/true);
    if (m_mempool) m_mempool->check(CoinsTip(), m_chain.Height() + 1);
    CheckForkWarningConditions();
    return true;
}

// Brings the chain to the best candidate in steps. m_activation_mutex keeps a second activation
// out for the whole call, while cs_main is taken afresh for each round so that other threads can
// work in between. `block` is optional and saves a read from disk if it turns out to be the
// target.
bool Chainstate::ActivateBestChain(BlockValidationState& state, std::shared_ptr<const CBlock> block)
{
    std::lock_guard<Mutex> activation{m_activation_mutex};
    {
        std::lock_guard<RecursiveMutex> lock{::cs_main};
        if (m_disabled) {
            LogMessage(VLLog::Level::Info, "m_disabled is set - this chainstate should not be in operation. Please report this as a bug. %s\n",
                       PACKAGE_BUGREPORT);
            return false;
        }
    }
    ValidationSignals* signals = m_chainman.m_options.event_signals;
    CBlockIndex* pindex_most_work = nullptr;
    CBlockIndex* pindex_new_tip = nullptr;
    bool exited_ibd = false;
    bool retired = false;
    do {
        // Listeners that fall behind hold the caller back, so the queue stays short.
        if (signals && signals->CallbacksPending() > 10) signals->SyncWithValidationInterfaceQueue();
        bool interrupted = false;
        {
            std::unique_lock<RecursiveMutex> main_lock{::cs_main};
            // Chain and mempool are changed under both locks, so no other thread sees a pool that
            // does not fit the tip. cs_main is taken first.
            std::unique_lock<RecursiveMutex> pool_lock{MempoolMutex()};
            const bool was_ibd = m_chainman.IsInitialBlockDownload();
            CBlockIndex* starting_tip = m_chain.Tip();
            bool blocks_connected = false;
            // Repeats while the tip ranks below the one the round began with. That can happen when
            // a reorganisation met an invalid block halfway, and such a state must not become
            // visible by releasing the locks.
            do {
                ConnectTrace trace;
                if (!pindex_most_work) pindex_most_work = FindMostWorkChain();
                if (!pindex_most_work || pindex_most_work == m_chain.Tip()) break;
                bool invalid_found = false;
                const bool ours = block && block->GetHash() == pindex_most_work->GetBlockHash();
                if (!ActivateBestChainStep(state, pindex_most_work, ours ? block : std::shared_ptr<const CBlock>{}, invalid_found, trace)) {
                    return false;
                }
                blocks_connected = true;
                // The target was on a bad branch. Clearing it makes FindMostWorkChain choose again
                // on the next pass.
                if (invalid_found) pindex_most_work = nullptr;
                pindex_new_tip = m_chain.Tip();
                // Signals go out while cs_main is still held, which keeps them in the order in
                // which the blocks were connected.
                for (const ConnectTrace::Entry& entry : trace.GetBlocksConnected()) {
                    assert(entry.pblock && entry.pindex);
                    if (signals) signals->BlockConnected(GetRole(), entry.pblock, entry.pindex);
                }
                if (m_disabled) break;
            } while (!m_chain.Tip() || (starting_tip && node::CBlockIndexWorkComparator()(m_chain.Tip(), starting_tip)));
            // There was nothing to do. The function returns here without the index check and the
            // flush at its end.
            if (!blocks_connected) return true;

            const CBlockIndex* fork = m_chain.FindFork(starting_tip);
            const bool still_ibd = m_chainman.IsInitialBlockDownload();
            if (was_ibd && !still_ibd) exited_ibd = true;
            const bool active = this == &m_chainman.ActiveChainstate();
            // If the fork point is the new tip itself, blocks were just removed and none added on
            // top, so there is no new tip to announce.
            if (active && fork != pindex_new_tip) {
                if (signals) signals->UpdatedBlockTip(pindex_new_tip, fork, still_ibd);
                const kernel::ResultOrInterrupt answer = m_chainman.GetNotifications().blockTip(
                    HeaderSyncState(still_ibd, m_blockman.m_files_indexed), *pindex_new_tip);
                interrupted = std::holds_alternative<kernel::Interruption>(answer);
            }
            if (!interrupted) {
                // Assigning an empty lock releases the mempool before the next signal; cs_main
                // stays held.
                pool_lock = {};
                if (signals && active) {
                    assert(pindex_new_tip);
                    signals->ActiveTipChange(*pindex_new_tip, m_chainman.IsInitialBlockDownload());
                }
            }
        }
        if (interrupted) break;
        if (exited_ibd) {
            std::lock_guard<RecursiveMutex> lock{::cs_main};
            // The split of cache memory between two chainstates depends on whether the initial
            // download is over, so it is worked out again once that changes.
            m_chainman.MaybeRebalanceCaches();
        }
        {
            // A chainstate retired by the completion of a snapshot's validation stops here.
            std::lock_guard<RecursiveMutex> lock{::cs_main};
            retired = m_disabled;
        }
        if (retired || m_chainman.m_interrupt) break;
    } while (pindex_new_tip != pindex_most_work);

    m_chainman.CheckBlockIndex();
    bool flushed;
    {
        std::lock_guard<RecursiveMutex> lock{::cs_main};
        flushed = FlushStateToDisk(state, FlushStateMode::SCHEDULED);
    }
    // Called once cs_main has been released, while m_activation_mutex is still held.
    if (retired && m_chainman.snapshot_download_completed) m_chainman.snapshot_download_completed();
    return flushed;
}

// Lets a block win against others with the same work. Ties are decided by the sequence number,
// lower first, and blocks normally get rising numbers on arrival, so a negative one puts this
// block ahead. Calls count down: the first gives -1 and the second -2, so the latest preference
// wins. A block with less work than the tip is left alone and the result is true.
bool Chainstate::PreciousBlock(BlockValidationState& state, CBlockIndex* pindex)
{
    {
        std::lock_guard<RecursiveMutex> lock{::cs_main};
        const CBlockIndex* tip = m_chain.Tip();
        if (pindex->nChainWork < tip->nChainWork) return true;
        // The chain grew since the last call: earlier preferences are spent.
        if (tip->nChainWork > m_chainman.m_precious_work) m_chainman.m_precious_sequence = -1;
        m_chainman.m_precious_work = tip->nChainWork;
        // The block is taken out of the set before its number changes, since the number is part of
        // the sort order. It goes back in afterwards if its data and that of its ancestors have
        // been processed.
        setBlockIndexCandidates.erase(pindex);
        pindex->nSequenceId = m_chainman.m_precious_sequence;
        // Stops at the lowest value so that it does not wrap to a positive number; preferences
        // given after that share it.
        if (m_chainman.m_precious_sequence > std::numeric_limits<int32_t>::min()) --m_chainman.m_precious_sequence;
        if (pindex->HasValidity(BLOCK_VALID_TRANSACTIONS) && pindex->m_chain_tx_count != 0) {
            setBlockIndexCandidates.insert(pindex);
            PruneBlockIndexCandidates();
        }
    }
    return ActivateBestChain(state, nullptr);
}

// Marks a block as invalid by request and takes it off the chain. With the tip at 105 and block
// 103 given, 105, 104 and 103 are disconnected one per round, with cs_main released in between. A
// block outside the chain is just marked. No other branch is activated here, so the caller has to
// do that. The genesis block is refused.
bool Chainstate::InvalidateBlock(BlockValidationState& state, CBlockIndex* pindex)
{
    assert(pindex);
    if (pindex->nHeight == 0) return false;
    CBlockIndex* to_mark_failed = pindex;
    bool pindex_was_in_chain = false;
    int disconnected = 0;
    std::lock_guard<Mutex> activation{m_activation_mutex};
    const node::CBlockIndexWorkComparator worse;

    // Blocks outside the chain that may become candidates as the tip goes down, by work:
    // collected once, so each disconnected block need not walk the whole index.
    std::multimap<const arith_uint256, CBlockIndex*> out_of_chain;
    {
        std::lock_guard<RecursiveMutex> lock{::cs_main};
        for (auto& [hash, entry] : m_blockman.m_block_index) {
            // The tip never drops below the parent of the given block, so branches that rank below
            // that parent cannot become candidates and are left out.
            if (!m_chain.Contains(&entry) && !worse(&entry, pindex->pprev) && entry.HasValidity(BLOCK_VALID_TRANSACTIONS) &&
                entry.m_chain_tx_count != 0) {
                out_of_chain.emplace(entry.nChainWork, &entry);
            }
        }
    }
    ValidationSignals* signals = m_chainman.m_options.event_signals;
    while (true) {
        if (m_chainman.m_interrupt) break;
        if (signals && signals->CallbacksPending() > 10) signals->SyncWithValidationInterfaceQueue();
        std::lock_guard<RecursiveMutex> main_lock{::cs_main};
        std::unique_lock<RecursiveMutex> pool_lock{MempoolMutex()};
        // Asked again in each round, as this is the condition that ends the loop: the given block
        // has left the chain.
        if (!m_chain.Contains(pindex)) break;
        pindex_was_in_chain = true;
        CBlockIndex* invalid_walk_tip = m_chain.Tip();
        DisconnectedBlockTransactions disconnectpool{m_chainman.m_options.disconnected_pool_bytes};
        const bool ok = DisconnectTip(state, &disconnectpool);
        ++disconnected;
        // Past ten blocks the pool would take too long to refill; those are dropped.
        MaybeUpdateMempoolForReorg(disconnectpool, ok && disconnected <= 10);
        // A block that cannot be undone leaves the chain unusable: fatal, not a quiet false.
        if (!ok) return FatalError(m_chainman.GetNotifications(), state, TranslatedText("Failed to disconnect block."));

        assert(invalid_walk_tip->pprev == m_chain.Tip());
        // Marked at once and not at the end. If the loop is interrupted, or another thread looks
        // in between rounds, the block just removed is already known as failed and is no
        // candidate.
        invalid_walk_tip->nStatus |= BLOCK_FAILED_VALID;
        m_blockman.m_dirty_entries.insert(invalid_walk_tip);
        setBlockIndexCandidates.erase(invalid_walk_tip);
        setBlockIndexCandidates.insert(invalid_walk_tip->pprev);
        // Only the lowest disconnected block keeps the failure as its own.
        if (to_mark_failed->pprev == invalid_walk_tip && (to_mark_failed->nStatus & BLOCK_FAILED_VALID)) {
            // In the example, 105 is first marked as failed itself. When 104 is removed, 104 gets
            // that mark and 105 is changed to having a failed parent, and so on downwards.
            to_mark_failed->nStatus = (to_mark_failed->nStatus & ~BLOCK_FAILED_VALID) | BLOCK_FAILED_PARENT;
            m_blockman.m_dirty_entries.insert(to_mark_failed);
        }
        // Starts at the first branch with at least the tip's work. One that equals the tip in work
        // but ranks below it by sequence stays in the map and is looked at again when the tip is
        // lower.
        for (auto it = out_of_chain.lower_bound(m_chain.Tip()->nChainWork); it != out_of_chain.end();) {
            if (!worse(it->second, m_chain.Tip())) {
                setBlockIndexCandidates.insert(it->second);
                it = out_of_chain.erase(it);
            } else {
                ++it;
            }
        }
        to_mark_failed = invalid_walk_tip;
    }

    m_chainman.CheckBlockIndex();
    {
        std::lock_guard<RecursiveMutex> lock{::cs_main};
        // Another activation put it back meanwhile.
        if (m_chain.Contains(to_mark_failed)) return false;
        // Needed even if the loop did nothing, because the block may not have been in the chain at
        // all.
        to_mark_failed->nStatus |= BLOCK_FAILED_VALID;
        m_blockman.m_dirty_entries.insert(to_mark_failed);
        setBlockIndexCandidates.erase(to_mark_failed);
        m_chainman.m_invalid_blocks.insert(to_mark_failed);
        // The whole index is scanned once more, since blocks may have arrived while cs_main was
        // free between the rounds and are missing from the map made at the start.
        for (auto& [hash, entry] : m_blockman.m_block_index) {
            if (entry.HasValidity(BLOCK_VALID_TRANSACTIONS) && entry.m_chain_tx_count != 0 && !worse(&entry, m_chain.Tip())) {
                setBlockIndexCandidates.insert(&entry);
            }
        }
        InvalidChainFound(to_mark_failed);
    }
    if (pindex_was_in_chain) {
        const bool ibd = m_chainman.IsInitialBlockDownload();
        (void)m_chainman.GetNotifications().blockTip(HeaderSyncState(ibd, m_blockman.m_files_indexed), *to_mark_failed->pprev);
        if (signals) {
            std::lock_guard<RecursiveMutex> lock{::cs_main};
            assert(m_chain.Tip());
            signals->ActiveTipChange(*m_chain.Tip(), m_chainman.IsInitialBlockDownload());
        }
    }
    return true;
}

namespace {
/** How often a scheduled flush writes the block index, and the coins. */
constexpr auto DATABASE_WRITE_INTERVAL = std::chrono::hours{1};
constexpr auto DATABASE_FLUSH_INTERVAL = std::chrono::hours{24};
/** Blocks below an index's prune lock that stay for its reorganisations. */
constexpr int PRUNE_LOCK_BUFFER = 10;
/** Room asked for each coin in the cache before writing them. */
constexpr uint64_t COIN_DISK_BYTES = 48 * 2 * 2;
using FlushTimer = VLLog::Timer<std::chrono::milliseconds>;
} // namespace

// Decides what to write and in which order. SCHEDULED writes when the cache is large or an
// interval is over, WHEN_FULL when the cache is over its limit, FORCED in any case, and PRUNE_ONLY
// when files are to be removed. The order is block files, block index, removal of pruned files,
// coins: whatever is written refers to things already on disk.
bool Chainstate::FlushStateToDisk(BlockValidationState& state, FlushStateMode mode, int manual_prune_height)
{
    std::lock_guard<RecursiveMutex> main_lock{::cs_main};
    assert(CanFlushToDisk());
    CCoinsViewCache& coins_cache = CoinsTip();
    const size_t coins_count = coins_cache.GetCacheSize();
    const size_t coins_mem_usage = coins_cache.DynamicMemoryUsage();
    kernel::Notifications& notifications = m_chainman.GetNotifications();
    bool full_flush_completed = false;
    try {
        {
            const CoinsCacheSizeState cache_state = GetCoinsCacheSizeState();
            std::lock_guard<RecursiveMutex> file_lock{m_blockman.cs_LastBlockFile};
            std::set<int> files_to_prune;
            bool flush_for_prune = false;
            if (m_blockman.IsPruneMode() && (manual_prune_height > 0 || m_blockman.m_prune_check_pending) && m_blockman.m_files_indexed) {
                int last_prune_height = m_chain.Height();
                std::optional<std::string> limiting_lock;
                for (const auto& [name, lock] : m_blockman.m_prune_lock_table) {
                    if (lock.lock_height == std::numeric_limits<int>::max()) continue;
                    // A lock at height 1000 leaves blocks 990 and above alone, so pruning may go
                    // up to 989. The lowest limit among the locks counts, and it never drops below
                    // 1.
                    const int lock_height = lock.lock_height - PRUNE_LOCK_BUFFER - 1;
                    last_prune_height = std::max(1, std::min(last_prune_height, lock_height));
                    if (last_prune_height == lock_height) limiting_lock = name;
                }
                if (limiting_lock) {
                    LogCategoryMessage(VLLog::PRUNE, VLLog::Level::Debug, "%s limited pruning to height %d\n", *limiting_lock, last_prune_height);
                }
                // The coins may be written only after the files go, and a crash in between
                // restarts from the database's best block: the blocks from where it meets
                // the chain upwards must survive this pass.
                const uint256 db_best = CoinsDB().GetBestBlock();
                const CBlockIndex* db_tip = db_best.IsNull() ? nullptr : m_blockman.LookupBlockIndex(db_best);
                const CBlockIndex* restart = db_tip ? m_chain.FindFork(db_tip) : nullptr;
                // If no coins have been written yet, a restart would need the blocks from the
                // beginning. The limit is then 0 and the pass is skipped.
                last_prune_height = std::min(last_prune_height, restart ? restart->nHeight : 0);
                const auto inputs = [&](int last_height_can_prune) EXCLUSIVE_LOCKS_REQUIRED(::cs_main) {
                    return node::PruneInputs{.chainstate_count = m_chainman.GetAll().size(),
                                             .chain_height = m_chain.Height(),
                                             .role = RoleName(GetRole()),
                                             .prune_range = m_chainman.GetPruneRange(*this, last_height_can_prune),
                                             .initial_block_download = m_chainman.IsInitialBlockDownload(),
                                             .best_header_height = m_chainman.m_best_header ? m_chainman.m_best_header->nHeight : -1};
                };
                if (last_prune_height > 0) {
                    if (manual_prune_height > 0) {
                        FlushTimer timer{"FlushStateToDisk", "find files to prune (manual)", VLLog::BENCH};
                        const int height = std::min(last_prune_height, manual_prune_height);
                        m_blockman.FindFilesToPruneManual(files_to_prune, height, inputs(height));
                    } else {
                        FlushTimer timer{"FlushStateToDisk", "find files to prune", VLLog::BENCH};
                        m_blockman.FindFilesToPrune(files_to_prune, inputs(last_prune_height));
                        // Cleared by the automatic pass. A manual one leaves the request standing,
                        // since it may have stopped at a lower height.
                        m_blockman.m_prune_check_pending = false;
                    }
                }
                if (!files_to_prune.empty()) {
                    flush_for_prune = true;
                    if (!m_blockman.m_have_pruned) {
                        // The flag goes into the index database before the first file is removed,
                        // so a restart already knows that block data may be missing.
                        m_blockman.m_index_db->WriteFlag("prunedblockfiles", true);
                        m_blockman.m_have_pruned = true;
                    }
                }
            }
            const auto now = std::chrono::steady_clock::now();
            // Nothing is written on the first scheduled call after start-up.
            if (m_last_write_time == std::chrono::steady_clock::time_point{}) m_last_write_time = now;
            if (m_last_flush_time == std::chrono::steady_clock::time_point{}) m_last_flush_time = now;
            // The comparisons rely on the states being ordered OK, LARGE, CRITICAL. A scheduled
            // call flushes early, when the cache is nearly full; the calls made for each block
            // wait until the limit is passed, which keeps writes out of block processing for as
            // long as possible.
            const bool cache_large = mode == FlushStateMode::SCHEDULED && cache_state >= CoinsCacheSizeState::LARGE;
            const bool cache_critical = mode == FlushStateMode::WHEN_FULL && cache_state >= CoinsCacheSizeState::CRITICAL;
            const bool periodic_write = mode == FlushStateMode::SCHEDULED && now > m_last_write_time + DATABASE_WRITE_INTERVAL;
            const bool periodic_flush = mode == FlushStateMode::SCHEDULED && now > m_last_flush_time + DATABASE_FLUSH_INTERVAL;
            // A plain periodic write is not in this list: it saves block files and index and
            // leaves the coins in memory. Pruning does call for the coins too.
            const bool full_flush = mode == FlushStateMode::FORCED || cache_large || cache_critical || periodic_flush || flush_for_prune;
            if (full_flush || periodic_write) {
                if (!CheckDiskSpace(m_blockman.m_opts.blocks_directory, 0, m_blockman.m_available_space)) {
                    return FatalError(notifications, state, TranslatedText("Disk space is too low!"));
                }
                {
                    FlushTimer timer{"FlushStateToDisk", "write block and undo data to disk", VLLog::BENCH};
                    if (!m_blockman.FlushChainstateBlockFile(m_chain.Height())) {
                        LogCategoryMessage(VLLog::VALIDATION, VLLog::Level::Warning, "%s: Failed to flush block file.\n", "FlushStateToDisk");
                        // The index and the coins would name records the files may not hold:
                        // neither is written. The block storage has reported the failure
                        // (flushError) on every path that returns false, so no second report.
                        return state.MarkError("Failed to flush block file.");
                    }
                }
                {
                    FlushTimer timer{"FlushStateToDisk", "write block index to disk", VLLog::BENCH};
                    if (!m_blockman.WriteBlockIndexDB()) {
                        return FatalError(notifications, state, TranslatedText("Failed to write to block index database."));
                    }
                }
                if (flush_for_prune) {
                    FlushTimer timer{"FlushStateToDisk", "unlink pruned files", VLLog::BENCH};
                    // The index that no longer mentions these files is on disk by now. Had they
                    // been removed first, a crash in between would leave an index that points to
                    // missing data.
                    m_blockman.UnlinkPrunedFiles(files_to_prune);
                }
                m_last_write_time = now;
            }
            // A null best block means that the cache does not yet describe any chain position, and
            // there is nothing to write.
            if (full_flush && !coins_cache.GetBestBlock().IsNull()) {
                FlushTimer timer{"FlushStateToDisk",
                                 strprintf("write coins cache to disk (%d coins, %.2fkB)", coins_count, static_cast<double>(coins_mem_usage / 1000)),
                                 VLLog::BENCH};
                // The room asked for is 192 bytes per cached coin, so a million coins need about
                // 192 MB free. This covers the data directory, whereas the earlier test was for
                // the directory of the block files.
                if (!CheckDiskSpace(m_chainman.m_options.datadir, COIN_DISK_BYTES * coins_cache.GetCacheSize(), m_blockman.m_available_space)) {
                    return FatalError(notifications, state, TranslatedText("Disk space is too low!"));
                }
                // Only a flush for room empties the cache; the others keep it warm.
                const bool empty_cache = mode == FlushStateMode::FORCED || cache_large || cache_critical;
                if (!(empty_cache ? coins_cache.Flush() : coins_cache.Sync())) {
                    return FatalError(notifications, state, TranslatedText("Failed to write to coin database."));
                }
                m_last_flush_time = now;
                full_flush_completed = true;
            }
        }
        // Sent after the file lock is released and just when the coins were really written.
        // Listeners can take the locator as a position the node will be able to restart from.
        if (full_flush_completed && m_chainman.m_options.event_signals) {
            m_chainman.m_options.event_signals->ChainStateFlushed(GetRole(), m_chain.GetLocator());
        }
    } catch (const std::runtime_error& e) {
        return FatalError(notifications, state, tfm::format(TranslatedText("System error while flushing: %s"), e.what()));
    }
    return true;
}

void Chainstate::ForceFlushStateToDisk()
{
    BlockValidationState state;
    if (!FlushStateToDisk(state, FlushStateMode::FORCED)) {
        LogMessage(VLLog::Level::Error, "%s: failed to flush state (%s)\n", "ForceFlushStateToDisk", state.ToString());
    }
}

void Chainstate::PruneAndFlush()
{
    BlockValidationState state;
    // Without this request a PRUNE_ONLY call with no height would find nothing to do. Whether
    // files go still depends on the limits applied in FlushStateToDisk.
    m_blockman.m_prune_check_pending = true;
    if (!FlushStateToDisk(state, FlushStateMode::PRUNE_ONLY)) {
        LogMessage(VLLog::Level::Error, "%s: failed to flush state (%s)\n", "PruneAndFlush", state.ToString());
    }
}

void PruneBlockFilesManual(Chainstate& active_chainstate, int height)
{
    BlockValidationState state;
    // A prune pass keeps every block above the coins database's best block, which a restart
    // would replay: the coins go to disk first, so that the pass can reach the height asked.
    bool coins_behind;
    {
        std::lock_guard<RecursiveMutex> lock{::cs_main};
        coins_behind = active_chainstate.CoinsDB().GetBestBlock() != active_chainstate.CoinsTip().GetBestBlock();
    }
    if (coins_behind && !active_chainstate.FlushStateToDisk(state, FlushStateMode::FORCED)) {
        LogMessage(VLLog::Level::Error, "%s: failed to flush state (%s)\n", "PruneBlockFilesManual", state.ToString());
        return;
    }
    // The height is an upper bound; prune locks and the blocks to keep may stop the pass earlier.
    // Zero or a negative value does not start a manual pass.
    if (!active_chainstate.FlushStateToDisk(state, FlushStateMode::PRUNE_ONLY, height)) {
        LogMessage(VLLog::Level::Error, "%s: failed to flush state (%s)\n", "PruneBlockFilesManual", state.ToString());
    }
}

// The new sizes are stored first, because the flush at the end judges the cache by them. If the
// coins cache grew, writing is needed just if it is over its limit even so. If it shrank or stayed
// the same, the cache is written and emptied so that its memory is really given back. Equal sizes
// return true at once.
bool Chainstate::ResizeCoinsCaches(size_t coinstip_size, size_t coinsdb_size)
{
    if (coinstip_size == m_coinstip_cache_bytes && coinsdb_size == m_coinsdb_cache_bytes) return true;
    const size_t old_coinstip_size = m_coinstip_cache_bytes;
    m_coinstip_cache_bytes = coinstip_size;
    m_coinsdb_cache_bytes = coinsdb_size;
    CoinsDB().ResizeCache(coinsdb_size);
    LogMessage(VLLog::Level::Info, "[%s] resized coinsdb cache to %.1f MiB\n", ToString(), coinsdb_size * (1.0 / 1048576));
    LogMessage(VLLog::Level::Info, "[%s] resized coinstip cache to %.1f MiB\n", ToString(), coinstip_size * (1.0 / 1048576));
    BlockValidationState state;
    return FlushStateToDisk(state, coinstip_size > old_coinstip_size ? FlushStateMode::WHEN_FULL : FlushStateMode::FORCED);
}

// Divides the total cache between the chainstates. A single usable one gets everything. With two,
// the one that matters more at the moment gets 95 per cent: the snapshot chainstate during the
// initial download, so that it reaches the tip, and the background one afterwards. Of 1000 MiB
// that is 950 and 50. At least one chainstate must be usable.
void ChainstateManager::MaybeRebalanceCaches()
{
    const bool ibd_usable = IsUsable(m_ibd_chainstate.get());
    const bool snapshot_usable = IsUsable(m_snapshot_chainstate.get());
    assert(ibd_usable || snapshot_usable);
    if (ibd_usable && !snapshot_usable) {
        m_ibd_chainstate->ResizeCoinsCaches(m_total_coinstip_cache, m_total_coinsdb_cache);
        return;
    }
    if (snapshot_usable && !ibd_usable) {
        LogMessage(VLLog::Level::Info, "[snapshot] allocating all cache to the snapshot chainstate\n");
        m_snapshot_chainstate->ResizeCoinsCaches(m_total_coinstip_cache, m_total_coinsdb_cache);
        return;
    }
    const auto share = [](size_t total, double fraction) { return static_cast<size_t>(static_cast<double>(total) * fraction); };
    // The chainstate that shrinks goes first, so both never hold their large share at once.
    Chainstate& first = IsInitialBlockDownload() ? *m_ibd_chainstate : *m_snapshot_chainstate;
    Chainstate& second = &first == m_ibd_chainstate.get() ? *m_snapshot_chainstate : *m_ibd_chainstate;
    first.ResizeCoinsCaches(share(m_total_coinstip_cache, 0.05), share(m_total_coinsdb_cache, 0.05));
    second.ResizeCoinsCaches(share(m_total_coinstip_cache, 0.95), share(m_total_coinsdb_cache, 0.95));
}
