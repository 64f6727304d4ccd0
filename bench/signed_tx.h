// Signed transactions shared by the script and the check-queue benchmarks.
#ifndef VORLENT_BENCH_SIGNED_TX_H
#define VORLENT_BENCH_SIGNED_TX_H

#include <hash.h>
#include <key.h>
#include <primitives/transaction.h>
#include <pubkey.h>
#include <script/interpreter.h>
#include <script/script.h>

#include <map>
#include <optional>
#include <vector>

namespace bench_tx {

using valtype = std::vector<unsigned char>;

inline constexpr unsigned FLAGS = SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS | SCRIPT_VERIFY_TAPROOT | SCRIPT_VERIFY_NULLFAIL |
                           SCRIPT_VERIFY_DERSIG | SCRIPT_VERIFY_LOW_S | SCRIPT_VERIFY_STRICTENC;

inline CKey KeyNumber(unsigned i)
{
    valtype secret(32, 0x11);
    secret[28] = (unsigned char)(i >> 24);
    secret[29] = (unsigned char)(i >> 16);
    secret[30] = (unsigned char)(i >> 8);
    secret[31] = (unsigned char)i;
    CKey key;
    key.Set(secret.begin(), secret.end(), true);
    return key;
}

inline valtype KeyHash(const CPubKey& pub)
{
    valtype id(20);
    CHash160().Write(pub).Finalize(id);
    return id;
}

inline CScript P2WPKHCode(const CPubKey& pub)
{
    return CScript() << OP_DUP << OP_HASH160 << KeyHash(pub) << OP_EQUALVERIFY << OP_CHECKSIG;
}

/** The script flags of every block the test chains hold (the consensus ones). */
inline constexpr unsigned CHAIN_FLAGS{SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS | SCRIPT_VERIFY_TAPROOT | SCRIPT_VERIFY_DERSIG |
                                     SCRIPT_VERIFY_NULLDUMMY | SCRIPT_VERIFY_CHECKLOCKTIMEVERIFY | SCRIPT_VERIFY_CHECKSEQUENCEVERIFY};

/** Each transaction's spent outputs, found among known, the outputs of sources and those of the
 *  transactions before it; coinbases spend nothing. */
inline std::vector<std::vector<CTxOut>> SpentOutputs(const std::vector<CTransactionRef>& sources, const std::vector<CTransactionRef>& txs,
                                                     std::map<COutPoint, CTxOut> known = {})
{
    std::map<COutPoint, CTxOut>& outputs{known};
    const auto add = [&](const CTransaction& tx) {
        for (uint32_t n = 0; n < tx.vout.size(); ++n) outputs.emplace(COutPoint{tx.GetHash(), n}, tx.vout[n]);
    };
    for (const auto& tx : sources) add(*tx);
    std::vector<std::vector<CTxOut>> spent;
    for (const auto& tx : txs) {
        spent.emplace_back();
        if (!tx->IsCoinBase()) {
            for (const CTxIn& in : tx->vin) spent.back().push_back(outputs.at(in.prevout));
        }
        add(*tx);
    }
    return spent;
}

/** The bare script verification of every input of txs, their spent outputs from spent[first]
 *  on, no cache: what admitting or connecting them cannot skip. */
inline bool VerifyInputs(const std::vector<CTransactionRef>& txs, const std::vector<std::vector<CTxOut>>& spent, size_t first = 0)
{
    bool ok{true};
    for (size_t t = 0; t < txs.size(); ++t) {
        const std::vector<CTxOut>& outs{spent[first + t]};
        if (outs.empty()) continue;
        PrecomputedTransactionData txdata;
        txdata.Init(*txs[t], std::vector<CTxOut>(outs));
        for (unsigned i = 0; i < txs[t]->vin.size(); ++i) {
            const TransactionSignatureChecker checker{txs[t].get(), i, outs[i].nValue, txdata, MissingDataBehavior::FAIL};
            ok &= VerifyScript(txs[t]->vin[i].scriptSig, outs[i].scriptPubKey, &txs[t]->vin[i].scriptWitness, CHAIN_FLAGS, checker);
        }
    }
    return ok;
}

/** The hash a key signs for input i: SIGHASH_ALL over pub's P2WPKH code, or the taproot key path's default. */
inline uint256 KeySpendHash(const CMutableTransaction& mtx, unsigned i, const CTxOut& spent, const CPubKey& pub, bool taproot,
                            const PrecomputedTransactionData& txdata)
{
    if (!taproot) return SignatureHash(P2WPKHCode(pub), mtx, i, SIGHASH_ALL, spent.nValue, SigVersion::WITNESS_V0, &txdata);
    ScriptExecutionData execdata;
    execdata.m_annex_init = true;
    uint256 hash;
    SignatureHashSchnorr(hash, execdata, mtx, i, SIGHASH_DEFAULT, SigVersion::TAPROOT, txdata, MissingDataBehavior::FAIL);
    return hash;
}

/** A signed transaction of n inputs, all P2WPKH or all taproot key path, with what a bare check needs. */
struct SignedTx {
    std::optional<CTransaction> tx;
    std::vector<CTxOut> spent;
    PrecomputedTransactionData txdata;
    std::vector<uint256> hashes;
    std::vector<CPubKey> pubs;
    std::vector<XOnlyPubKey> xpubs;
    std::vector<valtype> sigs; //!< without the hash type byte

    SignedTx(unsigned n, bool taproot)
    {
        ECC_Context ecc;
        std::vector<CKey> keys;
        CMutableTransaction mtx;
        mtx.version = 2;
        for (unsigned i = 0; i < n; ++i) {
            keys.push_back(KeyNumber(i + 1));
            const CPubKey pub = keys.back().GetPubKey();
            mtx.vin.emplace_back(COutPoint(Txid::FromUint256(uint256::ONE), i));
            if (taproot) {
                const XOnlyPubKey xpub(pub);
                xpubs.push_back(xpub);
                spent.emplace_back(10000 + i, CScript() << OP_1 << valtype(xpub.begin(), xpub.end()));
            } else {
                pubs.push_back(pub);
                spent.emplace_back(10000 + i, CScript() << OP_0 << KeyHash(pub));
            }
        }
        mtx.vout.emplace_back(1000, CScript() << OP_0 << valtype(20, 3));
        mtx.vout.emplace_back(2000, CScript() << OP_1 << valtype(32, 4));

        PrecomputedTransactionData signdata;
        signdata.Init(mtx, std::vector<CTxOut>(spent), /*force=*/true);
        for (unsigned i = 0; i < n; ++i) {
            valtype sig;
            const uint256 hash = KeySpendHash(mtx, i, spent[i], keys[i].GetPubKey(), taproot, signdata);
            if (taproot) {
                sig.resize(64);
                keys[i].SignSchnorr(hash, sig, nullptr, uint256::ONE);
                hashes.push_back(hash);
                mtx.vin[i].scriptWitness.stack = {sig};
            } else {
                keys[i].Sign(hash, sig);
                hashes.push_back(hash);
                valtype with_type = sig;
                with_type.push_back(SIGHASH_ALL);
                mtx.vin[i].scriptWitness.stack = {with_type, valtype(pubs[i].begin(), pubs[i].end())};
            }
            sigs.push_back(sig);
        }
        tx.emplace(mtx);
        txdata.Init(*tx, std::vector<CTxOut>(spent));
    }

    /** VerifyScript on count inputs from first on. */
    bool Verify(unsigned first, unsigned count) const
    {
        bool ok = true;
        for (unsigned i = first; i < first + count; ++i) {
            const TransactionSignatureChecker checker(&*tx, i, spent[i].nValue, txdata, MissingDataBehavior::FAIL);
            ok &= VerifyScript(tx->vin[i].scriptSig, spent[i].scriptPubKey, &tx->vin[i].scriptWitness, FLAGS, checker);
        }
        return ok;
    }

    /** The same inputs' signature checks alone. */
    bool Bare(unsigned first, unsigned count) const
    {
        bool ok = true;
        for (unsigned i = first; i < first + count; ++i) {
            ok &= xpubs.empty() ? pubs[i].Verify(hashes[i], sigs[i]) : xpubs[i].VerifySchnorr(hashes[i], sigs[i]);
        }
        return ok;
    }
};

} // namespace bench_tx

#endif // VORLENT_BENCH_SIGNED_TX_H
