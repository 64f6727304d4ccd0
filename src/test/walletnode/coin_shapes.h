#ifndef VORLENT_TEST_WALLETNODE_COIN_SHAPES_H
#define VORLENT_TEST_WALLETNODE_COIN_SHAPES_H

// Wallets' coins made up to a shape, the same every run, for the coin selection drivers: the
// outpoints, scripts and values of an exchange's or a user's wallet without its transactions.

#include <consensus/amount.h>
#include <hash.h>
#include <outputtype.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <random.h>
#include <script/script.h>
#include <wallet/coinselection.h>
#include <wallet/spend.h>

#include <array>
#include <cstdint>
#include <vector>

namespace walletnode_test {

/** How one wallet's coins look. Values in kel. */
struct WalletShape {
    size_t coins;
    //! The output types, dealt to the coins in turn (or drawn by `type_weights`).
    std::vector<OutputType> types;
    //! Coins a transaction holds before the next one starts (or drawn up to `max_outputs_per_tx`).
    uint32_t outputs_per_tx;
    //! Distinct scripts of each type the coins are paid to (unless `reused_fifths` is set).
    uint32_t scripts;
    CAmount min_value, max_value;
    //! Out of 8: coins of the wallet's own transactions, and coins at depth 0.
    int mine_eighths, unconfirmed_eighths;
    //! Each coin's type drawn with these weights over `types`.
    std::vector<unsigned> type_weights{};
    //! Each transaction's output count drawn from 1 to this.
    uint32_t max_outputs_per_tx{0};
    //! From 0 to 5: the fifths of coins paid to a script already paid, the others to a new one.
    int reused_fifths{-1};
};

inline CScript ScriptOf(OutputType type, uint32_t number)
{
    std::vector<unsigned char> body(type == OutputType::BECH32M ? 32 : 20);
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<unsigned char>((number >> (8 * (i % 4))) + 7 * i + static_cast<int>(type));
    switch (type) {
    case OutputType::LEGACY: return CScript{} << OP_DUP << OP_HASH160 << body << OP_EQUALVERIFY << OP_CHECKSIG;
    case OutputType::P2SH_SEGWIT: return CScript{} << OP_HASH160 << body << OP_EQUAL;
    case OutputType::BECH32: return CScript{} << OP_0 << body;
    default: return CScript{} << OP_1 << body;
    }
}

inline int InputBytesOf(OutputType type)
{
    switch (type) {
    case OutputType::LEGACY: return 148;
    case OutputType::P2SH_SEGWIT: return 91;
    case OutputType::BECH32: return 68;
    default: return 58;
    }
}

/** The wallet's coins, the same for a shape every run; some unconfirmed coins carry a bump fee. */
inline wallet::CoinsResult MakeCoins(const WalletShape& shape, const CFeeRate& rate)
{
    FastRandomContext rng{true};
    wallet::CoinsResult coins;
    unsigned weights_total{0};
    for (const unsigned weight : shape.type_weights) weights_total += weight;
    std::array<uint32_t, 8> paid_scripts{};
    uint32_t tx{0}, vout{0}, tx_outputs{shape.outputs_per_tx};
    for (size_t i = 0; i < shape.coins; ++i) {
        if (shape.max_outputs_per_tx == 0) {
            tx = static_cast<uint32_t>(i / shape.outputs_per_tx);
            vout = static_cast<uint32_t>(i % shape.outputs_per_tx);
        } else if (i == 0 || ++vout == tx_outputs) {
            tx += i != 0;
            vout = 0;
            tx_outputs = 1 + static_cast<uint32_t>(rng.RandomRange(shape.max_outputs_per_tx));
        }
        HashWriter txid;
        txid << tx << static_cast<uint64_t>(shape.coins);
        size_t type_at{i % shape.types.size()};
        if (weights_total > 0) {
            unsigned draw{static_cast<unsigned>(rng.RandomRange(weights_total))};
            for (type_at = 0; draw >= shape.type_weights[type_at]; ++type_at) draw -= shape.type_weights[type_at];
        }
        const OutputType type{shape.types[type_at]};
        const CAmount value{shape.min_value + static_cast<CAmount>(rng.RandomRange(static_cast<uint64_t>(shape.max_value - shape.min_value + 1)))};
        const bool mine{static_cast<int>(rng.RandomRange(8)) < shape.mine_eighths};
        const bool unconfirmed{static_cast<int>(rng.RandomRange(8)) < shape.unconfirmed_eighths};
        const int depth{unconfirmed ? 0 : 1 + static_cast<int>(rng.RandomRange(20))};
        uint32_t script;
        if (shape.reused_fifths < 0) {
            script = static_cast<uint32_t>(rng.RandomRange(shape.scripts));
        } else {
            uint32_t& paid{paid_scripts.at(static_cast<size_t>(type))};
            script = paid > 0 && static_cast<int>(rng.RandomRange(5)) < shape.reused_fifths ? static_cast<uint32_t>(rng.RandomRange(paid)) : paid++;
        }
        wallet::COutput coin{COutPoint{Txid::FromUint256(txid.GetSHA256()), vout}, CTxOut{value, ScriptOf(type, script)}, depth,
                             InputBytesOf(type), true, true, /*safe=*/!unconfirmed || mine, static_cast<int64_t>(tx), mine, rate};
        if (unconfirmed && rng.RandomBool()) coin.ApplyBumpFee(static_cast<CAmount>(rng.RandomRange(300)));
        coins.Add(type, coin);
    }
    return coins;
}

/** A send's selection parameters at `rate` for `target`, as transaction creation sets them for
 *  a payment to a native segwit address with change of the same kind. */
inline wallet::CoinSelectionParams SendParams(FastRandomContext& rng, const CFeeRate& rate, CAmount target)
{
    wallet::CoinSelectionParams params{rng};
    params.m_effective_feerate = rate;
    params.m_long_term_feerate = CFeeRate{10000};
    params.m_discard_feerate = CFeeRate{3000};
    params.m_change_output_size = 31;
    params.m_change_spend_size = 68;
    params.m_change_fee = rate.GetFee(params.m_change_output_size);
    params.m_cost_of_change = params.m_discard_feerate.GetFee(params.m_change_spend_size) + params.m_change_fee;
    params.m_min_viable_change = params.m_discard_feerate.GetFee(params.m_change_spend_size) + 1;
    params.m_change_target = wallet::GenerateChangeTarget(target, params.m_change_fee, rng);
    params.m_tx_noinputs_size = 10 + 1 + 31;
    params.m_max_tx_weight = 400000;
    return params;
}

} // namespace walletnode_test

#endif // VORLENT_TEST_WALLETNODE_COIN_SHAPES_H
