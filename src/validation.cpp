#include <validation.h>

#include <chain.h>
#include <consensus/consensus.h>
#include <consensus/merkle.h>
#include <consensus/tx_check.h>
#include <consensus/tx_verify.h>
#include <hash.h>
#include <logging.h>
#include <pow.h>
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
