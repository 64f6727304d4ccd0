#ifndef VORLENT_TEST_SCRIPT_VARIED_TX_H
#define VORLENT_TEST_SCRIPT_VARIED_TX_H

// Transactions over every kind of output script and input that the JSON writers render, and
// spent coins of every kind for them.

#include <addresstype.h>
#include <consensus/amount.h>
#include <primitives/coin.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <test/script/descriptor_fixture.h>
#include <undo.h>

#include <gtest/gtest.h>

#include <iterator>
#include <vector>

namespace tx_variety {

/** A script whose last push runs past its end. */
inline CScript TruncatedPush()
{
    const unsigned char bytes[] = {OP_DUP, OP_PUSHDATA1, 0x09, 0x01};
    return CScript(std::begin(bytes), std::end(bytes));
}

/** One output script of each kind, over the fixed keys 1, 2 and 3 (uncompressed). */
inline std::vector<CScript> OutputScripts()
{
    const CPubKey key{descriptor_test::Secret(1).GetPubKey()};
    const CPubKey key2{descriptor_test::Secret(2).GetPubKey()};
    const CPubKey full{descriptor_test::Secret(3, /*compressed=*/false).GetPubKey()};
    const CScript inner = CScript() << OP_2 << OP_ADD;
    return {
        CScript() << ToByteVector(key) << OP_CHECKSIG,
        CScript() << ToByteVector(full) << OP_CHECKSIG,
        GetScriptForDestination(PKHash(key)),
        GetScriptForDestination(ScriptHash(inner)),
        GetScriptForDestination(WitnessV0KeyHash(key)),
        GetScriptForDestination(WitnessV0ScriptHash(inner)),
        GetScriptForDestination(WitnessV1Taproot(XOnlyPubKey(key2))),
        CScript() << OP_1 << ToByteVector(key) << ToByteVector(key2) << OP_2 << OP_CHECKMULTISIG,
        CScript() << OP_RETURN << std::vector<unsigned char>{'h', 'i', '"', '\\'},
        CScript() << OP_RETURN,
        GetScriptForDestination(PayToAnchor()),
        GetScriptForDestination(WitnessUnknown(2, std::vector<unsigned char>(32, 0x5a))),
        inner,
        CScript(),
        TruncatedPush(),
        CScript() << -1 << 16 << 17 << 0x7fffffff << std::vector<unsigned char>(5, 0x80),
    };
}

/** A coinbase with a witness commitment, paying key 1's witness key hash. */
inline CTransaction Coinbase()
{
    CMutableTransaction coinbase;
    coinbase.version = 1;
    coinbase.vin.emplace_back(COutPoint{}, CScript() << 500 << OP_0);
    coinbase.vin[0].scriptWitness.stack = {std::vector<unsigned char>(32, 0)};
    coinbase.vout.emplace_back(5000000000, GetScriptForDestination(WitnessV0KeyHash(descriptor_test::Secret(1).GetPubKey())));
    coinbase.vout.emplace_back(0, CScript() << OP_RETURN << std::vector<unsigned char>(36, 0xaa));
    return CTransaction{coinbase};
}

/** Inputs signed with each hash type, named and not, in and out of witnesses, paying every output script kind. */
inline CTransaction Spend()
{
    const CPubKey key{descriptor_test::Secret(1).GetPubKey()};
    std::vector<unsigned char> sig;
    EXPECT_TRUE(descriptor_test::Secret(1).Sign(uint256{0x44}, sig));
    const auto signed_with = [&](unsigned char type) {
        std::vector<unsigned char> s{sig};
        s.push_back(type);
        return s;
    };
    CMutableTransaction spend;
    spend.version = 0xffffffff;
    spend.nLockTime = 0xffffffff;
    spend.vin.emplace_back(Txid::FromUint256(uint256{0x11}), 0, CScript() << signed_with(0x01) << ToByteVector(key), 0);
    spend.vin.emplace_back(Txid::FromUint256(uint256{0x12}), 7, CScript() << signed_with(0x83), 0xfffffffe);
    // A hash type of no name, and a signature-shaped push in a script that cannot be spent.
    spend.vin.emplace_back(Txid::FromUint256(uint256{0x13}), 0xffffffff, CScript() << signed_with(0x05), 1);
    spend.vin.emplace_back(Txid::FromUint256(uint256{0x14}), 1, CScript() << OP_RETURN << signed_with(0x01));
    spend.vin.emplace_back(Txid::FromUint256(uint256{0x15}), 2);
    spend.vin.back().scriptWitness.stack = {signed_with(0x02), ToByteVector(key), {}};
    const std::vector<CScript> scripts{OutputScripts()};
    for (size_t i = 0; i < scripts.size(); ++i) {
        spend.vout.emplace_back(i == 1 ? MAX_MONEY : CAmount(i * 123456789 + 1), scripts[i]);
    }
    return CTransaction{spend};
}

/** Spent coins of every output script kind for the transaction's inputs; the first pays for the outputs and a fee. */
inline CTxUndo SpentCoins(const CTransaction& tx)
{
    CTxUndo undo;
    const std::vector<CScript> scripts{OutputScripts()};
    CAmount out = 0;
    for (const CTxOut& o : tx.vout) out += o.nValue;
    for (size_t i = 0; i < tx.vin.size(); ++i) {
        const CAmount value = i == 0 ? out + 1000 : CAmount(i);
        undo.vprevout.emplace_back(CTxOut{value, scripts[(i * 3) % scripts.size()]}, uint32_t(i * 1000), i % 2 == 1);
    }
    return undo;
}

} // namespace tx_variety

#endif // VORLENT_TEST_SCRIPT_VARIED_TX_H
