#include <validation.h>

#include <chain.h>
#include <chainparams.h>
#include <consensus/consensus.h>
#include <consensus/merkle.h>
#include <consensus/tx_check.h>
#include <consensus/tx_verify.h>
#include <hash.h>
#include <logging.h>
#include <pow.h>
#include <script/verify_flags.h>
#include <util/string.h>
#include <util/time.h>

#include <cassert>
#include <cmath>
#include <cstring>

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

int FindWitnessCommitmentIndex(const CBlock& block)
{
    int index = -1;
    if (block.vtx.empty()) return index;
    const std::vector<CTxOut>& outs = block.vtx[0]->vout;
    for (size_t i = 0; i < outs.size(); ++i) {
        const CScript& spk = outs[i].scriptPubKey;
        if (spk.size() >= MINIMUM_WITNESS_COMMITMENT &&
            std::equal(WITNESS_COMMITMENT_HEADER.begin(), WITNESS_COMMITMENT_HEADER.end(), spk.begin())) {
            index = static_cast<int>(i);
        }
    }
    return index;
}

uint256 ComputeWitnessCommitment(const CBlock& block, Span<const unsigned char> reserved_value)
{
    const uint256 root = BlockWitnessMerkleRoot(block);
    return Hash(root, reserved_value);
}

bool CheckBlockHeader(const CBlockHeader& block, BlockValidationState& state, const Consensus::Params& params, bool check_pow)
{
    if (check_pow && !CheckProofOfWork(block.GetHash(), block.nBits, params)) {
        return state.MarkInvalid(BlockValidationResult::BLOCK_BAD_HEADER, "high-hash", "proof of work failed");
    }
    return true;
}

namespace {
bool VerifyMerkleRoot(const CBlock& block, BlockValidationState& state)
{
    if (block.merkle_root_verified) return true;
    bool mutated = false;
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

uint64_t StrippedBlockSize(const CBlock& block) { return ::GetSerializeSize(SER_NO_WITNESS(block)); }
} // namespace

bool CheckBlock(const CBlock& block, BlockValidationState& state, const Consensus::Params& params, bool check_pow, bool check_merkle_root)
{
    if (block.passed_checks) return true;
    if (!CheckBlockHeader(block, state, params, check_pow)) return false;
    if (check_merkle_root && !VerifyMerkleRoot(block, state)) return false;

    // The count goes first: it is cheap and bounds the size computation.
    if (block.vtx.empty() || block.vtx.size() * WITNESS_SCALE_FACTOR > MAX_BLOCK_WEIGHT ||
        StrippedBlockSize(block) * WITNESS_SCALE_FACTOR > MAX_BLOCK_WEIGHT) {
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
    for (const CTransactionRef& tx : block.vtx) {
        TxValidationState tx_state;
        if (!CheckTransaction(*tx, tx_state)) {
            assert(tx_state.GetResult() == TxValidationResult::TX_CONSENSUS);
            return state.MarkInvalid(BlockValidationResult::BLOCK_CONSENSUS_FAILURE, tx_state.GetRejectReason(),
                                     strprintf("Transaction check failed (tx hash %s) %s", tx->GetHash().ToString(), tx_state.GetDebugMessage()));
        }
    }
    unsigned int sigops = 0;
    for (const CTransactionRef& tx : block.vtx) sigops += GetLegacySigOpCount(*tx);
    if (static_cast<uint64_t>(sigops) * WITNESS_SCALE_FACTOR > MAX_BLOCK_SIGOPS_COST) {
        return state.MarkInvalid(BlockValidationResult::BLOCK_CONSENSUS_FAILURE, "bad-blk-sigops", "out-of-bounds SigOpCount");
    }
    if (check_pow && check_merkle_root) block.passed_checks = true;
    return true;
}

bool CheckWitnessMalleation(const CBlock& block, bool expect_witness_commitment, BlockValidationState& state)
{
    if (expect_witness_commitment) {
        if (block.witness_commitment_verified) return true;
        const int index = FindWitnessCommitmentIndex(block);
        if (index != -1) {
            const auto& stack = block.vtx[0]->vin[0].scriptWitness.stack;
            if (stack.size() != 1 || stack[0].size() != 32) {
                return state.MarkInvalid(BlockValidationResult::BLOCK_COMMITMENT_MISMATCH, "bad-witness-nonce-size",
                                         strprintf("%s : invalid witness reserved value size", __func__));
            }
            const uint256 commitment = ComputeWitnessCommitment(block, stack[0]);
            const CScript& spk = block.vtx[0]->vout[index].scriptPubKey;
            if (std::memcmp(commitment.begin(), spk.data() + WITNESS_COMMITMENT_HEADER.size(), 32) != 0) {
                return state.MarkInvalid(BlockValidationResult::BLOCK_COMMITMENT_MISMATCH, "bad-witness-merkle-match",
                                         strprintf("%s : witness merkle commitment mismatch", __func__));
            }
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

bool IsBlockMutated(const CBlock& block, bool check_witness_root)
{
    BlockValidationState state;
    if (!VerifyMerkleRoot(block, state)) {
        LogCategoryMessage(VLLog::VALIDATION, VLLog::Level::Debug, "Block mutated: %s\n", state.ToString());
        return true;
    }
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

bool HasValidProofOfWork(const std::vector<CBlockHeader>& headers, const Consensus::Params& params)
{
    return std::all_of(headers.begin(), headers.end(),
                       [&](const CBlockHeader& h) { return CheckProofOfWork(h.GetHash(), h.nBits, params); });
}

arith_uint256 CalculateClaimedHeadersWork(const std::vector<CBlockHeader>& headers)
{
    arith_uint256 total = 0;
    for (const CBlockHeader& header : headers) total += GetBlockProof(CBlockIndex{header});
    return total;
}

CAmount GetBlockSubsidy(int height, const Consensus::Params& params)
{
    const int halvings = height / params.subsidy_halving_interval;
    if (halvings >= 64) return 0;
    return CAmount{50 * COIN} >> halvings;
}

namespace {
bool BlockIs(const CBlockIndex& index, int height, std::string_view hex)
{
    if (index.nHeight != height) return false;
    uint256 hash;
    hash.SetHexDeprecated(hex);
    return index.GetBlockHash() == hash;
}
} // namespace

bool IsVIP30Repeat(const CBlockIndex& block_index)
{
    return BlockIs(block_index, 93018, "00000000000611074beecf8fd2d619cc1379c4a03902d16e9e498ab257ff045d") ||
           BlockIs(block_index, 93056, "00000000000ceed762367d97917cdf32ac0bf519d222a0e700531156869d29cd");
}

bool IsVIP30Unspendable(const CBlockIndex& block_index)
{
    return BlockIs(block_index, 92911, "00000000000121f861db266f736dcf3832a060882cae2e6acb48ce92fd70d0fd") ||
           BlockIs(block_index, 93001, "00000000000335355cc4f6a28827f338168a044490a2ffeec67d86c72cd403ac");
}

ChainstateManager::ChainstateManager(const util::SignalInterrupt& interrupt, Options options, node::BlockManager::Options blockman_options)
    : m_interrupt{interrupt},
      m_options{[&] {
          const CChainParams& params = options.chain_params;
          if (!options.check_block_index) options.check_block_index = params.DefaultConsistencyChecks() ? 1 : 0;
          if (!options.minimum_chain_work) options.minimum_chain_work = UintToArith256(params.GetConsensus().minimum_chain_work);
          if (!options.assumed_valid_block) options.assumed_valid_block = params.GetConsensus().assume_valid_default;
          return std::move(options);
      }()},
      m_blockman{interrupt, std::move(blockman_options)}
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
        if (checkpoint && height < checkpoint->nHeight) {
            LogMessage(VLLog::Level::Info, "ERROR: %s: forked chain older than last checkpoint (height %d)\n", "ContextualCheckBlockHeader", height);
            return state.MarkInvalid(BlockValidationResult::BLOCK_BEFORE_CHECKPOINT, "bad-fork-prior-to-checkpoint");
        }
    }
    if (block.GetBlockTime() <= prev->GetMedianTimePast()) {
        return state.MarkInvalid(BlockValidationResult::BLOCK_BAD_HEADER, "time-too-old", "block's timestamp is too early");
    }
    if (consensus.vip94_rules && height % consensus.difficulty_adjustment_interval() == 0 &&
        block.GetBlockTime() < prev->GetBlockTime() - MAX_TIMEWARP) {
        return state.MarkInvalid(BlockValidationResult::BLOCK_BAD_HEADER, "time-timewarp-attack",
                                 "block's timestamp is too early on diff adjustment block");
    }
    const std::chrono::microseconds header_time{std::chrono::seconds{block.GetBlockTime()}};
    if (header_time > NodeClock::now().time_since_epoch() + std::chrono::seconds{MAX_FUTURE_BLOCK_TIME}) {
        return state.MarkInvalid(BlockValidationResult::BLOCK_FUTURE_TIME, "time-too-new", "block timestamp too far in the future");
    }
    if ((block.nVersion < 2 && height >= consensus.vip34_height) || (block.nVersion < 3 && height >= consensus.vip66_height) ||
        (block.nVersion < 4 && height >= consensus.vip65_height)) {
        return state.MarkInvalid(BlockValidationResult::BLOCK_BAD_HEADER, strprintf("bad-version(0x%08x)", block.nVersion),
                                 strprintf("rejected nVersion=0x%08x block", block.nVersion));
    }
    return true;
}

bool ContextualCheckBlock(const CBlock& block, BlockValidationState& state, const ChainstateManager& chainman, const CBlockIndex* prev)
{
    const Consensus::Params& consensus = chainman.GetConsensus();
    const int height = prev == nullptr ? 0 : prev->nHeight + 1;

    const bool csv_active = height >= consensus.csv_height;
    if (csv_active) assert(prev != nullptr);
    const int64_t cutoff = csv_active ? prev->GetMedianTimePast() : block.GetBlockTime();
    for (const CTransactionRef& tx : block.vtx) {
        if (!IsFinalTx(*tx, height, cutoff)) {
            return state.MarkInvalid(BlockValidationResult::BLOCK_CONSENSUS_FAILURE, "bad-txns-nonfinal", "non-final transaction");
        }
    }
    if (height >= consensus.vip34_height) {
        const CScript expect = CScript() << height;
        const CScript& sig = block.vtx[0]->vin[0].scriptSig;
        if (sig.size() < expect.size() || !std::equal(expect.begin(), expect.end(), sig.begin())) {
            return state.MarkInvalid(BlockValidationResult::BLOCK_CONSENSUS_FAILURE, "bad-cb-height", "block height mismatch in coinbase");
        }
    }
    if (!CheckWitnessMalleation(block, height >= consensus.segwit_height, state)) return false;

    // After the commitment: the witness bytes counted here are the ones it covers.
    const uint64_t weight = StrippedBlockSize(block) * (WITNESS_SCALE_FACTOR - 1) + ::GetSerializeSize(SER_WITH_WITNESS(block));
    if (weight > MAX_BLOCK_WEIGHT) {
        return state.MarkInvalid(BlockValidationResult::BLOCK_CONSENSUS_FAILURE, "bad-blk-weight", strprintf("%s : weight limit failed", __func__));
    }
    return true;
}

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

std::vector<unsigned char> ChainstateManager::GenerateCoinbaseCommitment(CBlock& block, const CBlockIndex* prev) const
{
    std::vector<unsigned char> out;
    if (FindWitnessCommitmentIndex(block) == -1) {
        static const std::array<unsigned char, 32> zero_reserved{};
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
