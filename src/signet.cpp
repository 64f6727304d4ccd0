/*
 * Decides whether a block carries a valid answer to its network's challenge script by recasting
 * that question as an ordinary transaction spend. CheckSignetBlockSolution passes the block to
 * SignetTxs::Create, which finds the commitment output, lifts the solution out of a copy of the
 * coinbase and builds the two transactions. The script interpreter then judges the spend. The
 * block itself is never altered, and no state is kept between calls.
 */
#include <signet.h>

#include <consensus/merkle.h>
#include <consensus/params.h>
#include <logging.h>
#include <script/interpreter.h>
#include <serialize.h>
#include <streams.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <vector>

namespace {
constexpr std::array<uint8_t, 4> SIGNET_HEADER{0xec, 0xc7, 0xda, 0xa2};
//! OP_RETURN, a 36-byte push, then the witness commitment header.
constexpr std::array<uint8_t, 6> WITNESS_COMMITMENT_PREFIX{0x6a, 0x24, 0xaa, 0x21, 0xa9, 0xed};
// 6 prefix bytes plus a 32-byte hash make 38; longer scripts also match, which leaves room for the
// solution push.
constexpr size_t WITNESS_COMMITMENT_MIN_SIZE{38};
constexpr unsigned int BLOCK_SCRIPT_VERIFY_FLAGS{SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS | SCRIPT_VERIFY_DERSIG |
                                                 SCRIPT_VERIFY_NULLDUMMY};
// Pins the combined flag value, since a changed set would change which blocks are accepted.
static_assert(BLOCK_SCRIPT_VERIFY_FLAGS == 2069);

/** The last output of the coinbase that holds a witness commitment, or -1. */
int SignetCommitmentIndex(const CMutableTransaction& coinbase)
{
    int found{-1};
    for (size_t i = 0; i < coinbase.vout.size(); ++i) {
        const CScript& spk{coinbase.vout[i].scriptPubKey};
        if (spk.size() >= WITNESS_COMMITMENT_MIN_SIZE &&
            std::equal(WITNESS_COMMITMENT_PREFIX.begin(), WITNESS_COMMITMENT_PREFIX.end(), spk.begin())) {
            // No early exit, so a later match overwrites an earlier one: if outputs 1 and 3 both
            // match, the result is 3.
            found = static_cast<int>(i);
        }
    }
    return found;
}

/** Cuts the first push that begins with the signet header back to the header, rebuilding
 *  every push in its shortest form. The solution bytes go to `solution`; false when none. */
bool TakeSignetSolution(CScript& script, std::vector<uint8_t>& solution)
{
    CScript replacement;
    bool found{false};
    opcodetype opcode;
    std::vector<uint8_t> data;
    CScript::const_iterator pc{script.begin()};
    while (script.GetOp(pc, opcode, data)) {
        if (!data.empty()) {
            // The size test is strict, so a push of just the 4 header bytes counts as no solution.
            // Once one is found, later matching pushes are copied whole.
            if (!found && data.size() > SIGNET_HEADER.size() &&
                std::equal(SIGNET_HEADER.begin(), SIGNET_HEADER.end(), data.begin())) {
                solution.assign(data.begin() + SIGNET_HEADER.size(), data.end());
                // The header stays behind as its own push: a 74-byte push yields a 70-byte
                // solution and leaves 4 bytes in the script.
                data.resize(SIGNET_HEADER.size());
                found = true;
            }
            replacement << data;
        } else {
            replacement << opcode;
        }
    }
    // Without a solution the script keeps its exact original bytes, so the re-encoding above
    // cannot alter the coinbase hash.
    if (found) script = replacement;
    return found;
}
} // namespace

std::optional<SignetTxs> SignetTxs::Create(const CBlock& block, const CScript& challenge)
{
    CMutableTransaction to_spend;
    to_spend.version = 0;
    to_spend.nLockTime = 0;
    to_spend.vin.emplace_back(COutPoint(), CScript(OP_0), 0);
    to_spend.vout.emplace_back(0, challenge);

    CMutableTransaction to_sign;
    to_sign.version = 0;
    to_sign.nLockTime = 0;
    to_sign.vin.emplace_back(COutPoint(), CScript(), 0);
    to_sign.vout.emplace_back(0, CScript(OP_RETURN));

    if (block.vtx.empty()) return std::nullopt;
    CMutableTransaction modified_cb(*block.vtx.at(0));

    const int commitment_index{SignetCommitmentIndex(modified_cb)};
    if (commitment_index == -1) return std::nullopt;

    std::vector<uint8_t> solution;
    // Without a solution the coinbase stays as it is: a challenge may need no signature.
    if (TakeSignetSolution(modified_cb.vout.at(commitment_index).scriptPubKey, solution)) {
        try {
            SpanReader reader{solution};
            reader >> to_sign.vin[0].scriptSig;
            reader >> to_sign.vin[0].scriptWitness.stack;
            // Leftover bytes are refused, because the solution is cut out of the signed data and
            // extra bytes would otherwise go unnoticed.
            if (!reader.empty()) return std::nullopt;
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

    std::vector<uint256> leaves;
    leaves.reserve(block.vtx.size());
    // The coinbase is hashed again after the cut, as a signature cannot cover itself. The other
    // leaves keep block order.
    leaves.push_back(modified_cb.GetHash().ToUint256());
    for (size_t i = 1; i < block.vtx.size(); ++i) leaves.push_back(block.vtx[i]->GetHash().ToUint256());
    const uint256 modified_root{ComputeMerkleRoot(std::move(leaves))};

    DataStream commitment;
    // Serializes to 4 + 32 + 32 + 4 = 72 bytes. nBits and nNonce are left out, so the nonce can
    // change without a new signature.
    commitment << block.nVersion << block.hashPrevBlock << modified_root << block.nTime;
    to_spend.vin[0].scriptSig << MakeUCharSpan(commitment);

    // Must follow the scriptSig change above, since that changes the hash being referenced.
    to_sign.vin[0].prevout = COutPoint(to_spend.GetHash(), 0);
    return SignetTxs{CTransaction{to_spend}, CTransaction{to_sign}};
}

bool CheckSignetBlockSolution(const CBlock& block, const Consensus::Params& params)
{
    // The genesis block is accepted by hash alone, before any solution is looked for.
    if (block.GetHash() == params.hashGenesisBlock) return true;

    const CScript challenge(params.signet_challenge.begin(), params.signet_challenge.end());
    const std::optional<SignetTxs> txs{SignetTxs::Create(block, challenge)};
    if (!txs) {
        LogCategoryMessage(VLLog::VALIDATION, VLLog::Level::Debug,
                           "CheckSignetBlockSolution: Errors in block (block solution parse failure)\n");
        return false;
    }

    const CScript& sig{txs->m_to_sign.vin[0].scriptSig};
    const CScriptWitness& witness{txs->m_to_sign.vin[0].scriptWitness};
    PrecomputedTransactionData txdata;
    // One spent output is supplied for the single input; with ASSERT_FAIL, missing precomputed
    // data would trip an assertion instead of failing the script.
    txdata.Init(txs->m_to_sign, {txs->m_to_spend.vout[0]});
    const TransactionSignatureChecker checker(&txs->m_to_sign, 0, txs->m_to_spend.vout[0].nValue, txdata,
                                              MissingDataBehavior::ASSERT_FAIL);
    // With no solution both sig and witness are empty, so a challenge of just OP_TRUE passes while
    // one that needs a signature fails.
    if (!VerifyScript(sig, txs->m_to_spend.vout[0].scriptPubKey, &witness, BLOCK_SCRIPT_VERIFY_FLAGS, checker)) {
        LogCategoryMessage(VLLog::VALIDATION, VLLog::Level::Debug,
                           "CheckSignetBlockSolution: Errors in block (block solution invalid)\n");
        return false;
    }
    return true;
}
