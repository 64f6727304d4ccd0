/*
 * Decides which transactions count as standard, a stricter measure than validity, and computes
 * their virtual size. IsStandardTx looks only at the transaction itself, while AreInputsStandard
 * and IsWitnessStandard also need the spent outputs, read through the coins view. Both of those
 * recover a P2SH redeem script by running the scriptSig. Each test returns at the first rule
 * broken, and only IsStandardTx names that rule.
 */
#include <policy/policy.h>

#include <coins.h>
#include <consensus/consensus.h>
#include <consensus/validation.h>
#include <primitives/transaction.h>
#include <script/interpreter.h>
#include <script/script.h>
#include <serialize.h>

#include <algorithm>

unsigned int nBytesPerSigOp{DEFAULT_BYTES_PER_SIGOP};

// Adds the serialized size of the output to that of an input spending it and prices the sum at the
// dust rate. A 25-byte key hash script gives 34 + 148 = 182 bytes, which at 3000 per 1000 bytes is
// 546.
CAmount GetDustThreshold(const CTxOut& out, const CFeeRate& dust_relay_fee)
{
    if (out.scriptPubKey.IsUnspendable()) return 0;
    size_t size{8 + GetSizeOfCompactSize(out.scriptPubKey.size()) + out.scriptPubKey.size()};
    int witness_version{0};
    std::vector<unsigned char> witness_program;
    // The input that spends the output: outpoint 36, script length 1, then either a
    // 107-byte scriptSig or that much witness at a quarter of the weight, and the sequence 4.
    if (out.scriptPubKey.IsWitnessProgram(witness_version, witness_program)) {
        // The integer division gives 26, so the input counts 67 bytes. A 22-byte witness script
        // comes to 31 + 67 = 98 bytes, or 294 at a rate of 3000.
        size += 32 + 4 + 1 + (107 / WITNESS_SCALE_FACTOR) + 4;
    } else {
        size += 32 + 4 + 1 + 107 + 4;
    }
    return dust_relay_fee.GetFee(static_cast<uint32_t>(size));
}

bool IsDust(const CTxOut& out, const CFeeRate& dust_relay_fee)
{
    return out.nValue < GetDustThreshold(out, dust_relay_fee);
}

bool IsStandard(const CScript& script, const std::optional<unsigned>& max_datacarrier_bytes, TxoutType& type_out)
{
    std::vector<std::vector<unsigned char>> solutions;
    type_out = Solver(script, solutions);
    switch (type_out) {
    case TxoutType::NONSTANDARD:
        return false;
    case TxoutType::MULTISIG: {
        // For a multisig script the solver puts the required signatures first and the key count
        // last, one byte each: 2-of-3 passes, 1-of-4 does not.
        const unsigned char m{solutions.front()[0]};
        const unsigned char n{solutions.back()[0]};
        return n >= 1 && n <= MAX_STANDARD_BARE_MULTISIG_KEYS && m >= 1 && m <= n;
    }
    case TxoutType::NULLDATA:
        return max_datacarrier_bytes && script.size() <= *max_datacarrier_bytes;
    // Includes witness programs of unknown version: paying to them is standard, though
    // AreInputsStandard refuses to spend them.
    default:
        return true;
    }
}

bool IsStandardTx(const CTransaction& tx, const std::optional<unsigned>& max_datacarrier_bytes,
                  bool permit_bare_multisig, const CFeeRate& dust_relay_fee, std::string& reason)
{
    if (tx.version < 1 || tx.version > TX_MAX_STANDARD_VERSION) {
        reason = "version";
        return false;
    }
    if (GetTransactionWeight(tx) > MAX_STANDARD_TX_WEIGHT) {
        reason = "tx-size";
        return false;
    }
    for (const CTxIn& txin : tx.vin) {
        if (txin.scriptSig.size() > MAX_STANDARD_SCRIPTSIG_SIZE) {
            reason = "scriptsig-size";
            return false;
        }
        if (!txin.scriptSig.IsPushOnly()) {
            reason = "scriptsig-not-pushonly";
            return false;
        }
    }
    unsigned int data_outputs{0};
    TxoutType type;
    for (const CTxOut& txout : tx.vout) {
        if (!IsStandard(txout.scriptPubKey, max_datacarrier_bytes, type)) {
            reason = "scriptpubkey";
            return false;
        }
        if (type == TxoutType::MULTISIG && !permit_bare_multisig) {
            reason = "bare-multisig";
            return false;
        }
        if (type == TxoutType::NULLDATA) {
            ++data_outputs;
            continue;
        }
        if (IsDust(txout, dust_relay_fee)) {
            reason = "dust";
            return false;
        }
    }
    // Tested after the loop, so a rule broken by a single output is reported before this one.
    if (data_outputs > 1) {
        reason = "multi-op-return";
        return false;
    }
    return true;
}

namespace {
/** Runs a scriptSig on an empty stack with no flags and a checker that fails every check;
 *  the redeem script is then the top item. */
bool EvalRedeemScriptPush(const CScript& script_sig, std::vector<std::vector<unsigned char>>& stack)
{
    return EvalScript(stack, script_sig, SCRIPT_VERIFY_NONE, BaseSignatureChecker(), SigVersion::BASE) && !stack.empty();
}
} // namespace

bool AreInputsStandard(const CTransaction& tx, const CCoinsViewCache& inputs)
{
    if (tx.IsCoinBase()) return true;
    for (const CTxIn& in : tx.vin) {
        const CTxOut& prev = inputs.AccessCoin(in.prevout).out;
        std::vector<std::vector<unsigned char>> solutions;
        const TxoutType type = Solver(prev.scriptPubKey, solutions);
        if (type == TxoutType::NONSTANDARD || type == TxoutType::WITNESS_UNKNOWN) return false;
        if (type == TxoutType::SCRIPTHASH) {
            std::vector<std::vector<unsigned char>> stack;
            if (!EvalRedeemScriptPush(in.scriptSig, stack)) return false;
            const CScript redeem(stack.back().begin(), stack.back().end());
            // The accurate count charges a CHECKMULTISIG by the key number pushed before it, where
            // there is one, instead of the maximum.
            if (redeem.GetSigOpCount(true) > MAX_P2SH_SIGOPS) return false;
        }
    }
    return true;
}

bool IsWitnessStandard(const CTransaction& tx, const CCoinsViewCache& inputs)
{
    if (tx.IsCoinBase()) return true;
    for (const CTxIn& in : tx.vin) {
        const auto& witness = in.scriptWitness.stack;
        if (witness.empty()) continue;
        CScript program_script = inputs.AccessCoin(in.prevout).out.scriptPubKey;
        if (program_script.IsPayToAnchor()) return false;
        bool p2sh{false};
        if (program_script.IsPayToScriptHash()) {
            std::vector<std::vector<unsigned char>> stack;
            if (!EvalRedeemScriptPush(in.scriptSig, stack)) return false;
            // From here the redeem script stands in for the output script, so that a wrapped P2WSH
            // spend meets the same limits as a native one.
            program_script = CScript(stack.back().begin(), stack.back().end());
            p2sh = true;
        }
        int version;
        std::vector<unsigned char> program;
        if (!program_script.IsWitnessProgram(version, program)) return false;
        if (version == 0 && program.size() == 32) {
            if (witness.back().size() > MAX_STANDARD_P2WSH_SCRIPT_SIZE) return false;
            // The last item is the witness script and is not counted. The witness is not empty
            // here, so the subtraction cannot wrap.
            const size_t items{witness.size() - 1};
            if (items > MAX_STANDARD_P2WSH_STACK_ITEMS) return false;
            for (size_t j = 0; j < items; ++j) {
                if (witness[j].size() > MAX_STANDARD_P2WSH_STACK_ITEM_SIZE) return false;
            }
        }
        // A P2SH-wrapped version-1 program is no taproot spend.
        if (version == 1 && program.size() == 32 && !p2sh) {
            Span<const std::vector<unsigned char>> stack{witness};
            if (stack.size() >= 2 && !stack.back().empty() && stack.back()[0] == ANNEX_TAG) return false;
            // Two or more items mean a script path spend: arguments, then the script, then the
            // control block. A single item is a key path signature and has no limit here.
            if (stack.size() >= 2) {
                const auto& control_block = stack.back();
                if (control_block.empty()) return false;
                // The mask drops the parity bit, leaving the leaf version; other leaf versions get
                // no item limit.
                if ((control_block[0] & TAPROOT_LEAF_MASK) == TAPROOT_LEAF_TAPSCRIPT) {
                    for (size_t j = 0; j + 2 < stack.size(); ++j) {
                        if (stack[j].size() > MAX_STANDARD_TAPSCRIPT_STACK_ITEM_SIZE) return false;
                    }
                }
            } else if (stack.empty()) {
                return false;
            }
        }
    }
    return true;
}

int64_t GetVirtualTransactionSize(int64_t weight, int64_t sigop_cost, unsigned int bytes_per_sigop)
{
    // Adding 3 before dividing by 4 rounds up: weight 561 with sigop cost 4 at 20 bytes gives 564
    // / 4 = 141. With sigop cost 80 the charge of 1600 exceeds the weight and the result is 400.
    return (std::max(weight, sigop_cost * bytes_per_sigop) + WITNESS_SCALE_FACTOR - 1) / WITNESS_SCALE_FACTOR;
}

int64_t GetVirtualTransactionSize(const CTransaction& tx, int64_t sigop_cost, unsigned int bytes_per_sigop)
{
    return GetVirtualTransactionSize(GetTransactionWeight(tx), sigop_cost, bytes_per_sigop);
}
