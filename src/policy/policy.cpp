#include <policy/policy.h>

#include <consensus/consensus.h>
#include <consensus/validation.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <serialize.h>

#include <algorithm>

unsigned int nBytesPerSigOp{DEFAULT_BYTES_PER_SIGOP};

CAmount GetDustThreshold(const CTxOut& out, const CFeeRate& dust_relay_fee)
{
    if (out.scriptPubKey.IsUnspendable()) return 0;
    size_t size{8 + GetSizeOfCompactSize(out.scriptPubKey.size()) + out.scriptPubKey.size()};
    int witness_version{0};
    std::vector<unsigned char> witness_program;
    // The input that spends the output: outpoint 36, script length 1, then either a
    // 107-byte scriptSig or that much witness at a quarter of the weight, and the sequence 4.
    if (out.scriptPubKey.IsWitnessProgram(witness_version, witness_program)) {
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
        const unsigned char m{solutions.front()[0]};
        const unsigned char n{solutions.back()[0]};
        return n >= 1 && n <= MAX_STANDARD_BARE_MULTISIG_KEYS && m >= 1 && m <= n;
    }
    case TxoutType::NULLDATA:
        return max_datacarrier_bytes && script.size() <= *max_datacarrier_bytes;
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
    if (data_outputs > 1) {
        reason = "multi-op-return";
        return false;
    }
    return true;
}

int64_t GetVirtualTransactionSize(int64_t weight, int64_t sigop_cost, unsigned int bytes_per_sigop)
{
    return (std::max(weight, sigop_cost * bytes_per_sigop) + WITNESS_SCALE_FACTOR - 1) / WITNESS_SCALE_FACTOR;
}

int64_t GetVirtualTransactionSize(const CTransaction& tx, int64_t sigop_cost, unsigned int bytes_per_sigop)
{
    return GetVirtualTransactionSize(GetTransactionWeight(tx), sigop_cost, bytes_per_sigop);
}
