// Runs one coin selection algorithm per input line and prints its result, for the model in
// tools/ to check. A line is a JSON object:
//   {"algo": "bnb" | "cg" | "srd" | "knapsack", "rate": R, "lt_rate": R, "sffo": BOOL,
//    "target": A, "cost_of_change": A, "change_target": A, "change_fee": A,
//    "min_viable_change": A, "max_weight": W, "seed": BOOL,
//    "groups": [[[TXID, N, VALUE, INPUT_BYTES, DEPTH, FROM_ME], ...], ...]}
// TXID is the hex of the txid's bytes as they lie in memory. The random source is the
// deterministic context when "seed" is true, else a seeded-at-random one. The answer line:
//   {"error": null | TEXT, "algo": NAME, "selected": ["TXID:N", ...], "weight": W,
//    "waste": A | null, "order": ["TXID:N", ...]}
// with the selected coins in outpoint order, the waste as the algorithm left it (branch and
// bound) or as the drivers compute it (RecalculateWaste with the minimum viable change, the
// cost of change and the change fee), and "order" the first outpoints of the pool's groups as
// the call left them.
#include <primitives/transaction.h>
#include <random.h>
#include <univalue/univalue.h>
#include <util/strencodings.h>
#include <wallet/coinselection.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace wallet;

namespace {

std::string OutPointText(const COutPoint& outpoint)
{
    return HexStr(outpoint.hash.ToUint256()) + ":" + std::to_string(outpoint.n);
}

std::string Quoted(const std::string& text)
{
    const UniValue value{text};
    return value.write();
}

std::string RunCase(const UniValue& c)
{
    FastRandomContext rng{c["seed"].get_bool()};
    CoinSelectionParams params{rng};
    const CFeeRate rate{c["rate"].getInt<int64_t>()};
    params.m_effective_feerate = rate;
    params.m_long_term_feerate = CFeeRate{c["lt_rate"].getInt<int64_t>()};
    params.m_subtract_fee_outputs = c["sffo"].get_bool();

    std::vector<OutputGroup> pool;
    for (const UniValue& g : c["groups"].get_array().getValues()) {
        OutputGroup group{params};
        for (const UniValue& coin : g.get_array().getValues()) {
            const auto txid_bytes = ParseHex(coin[0].get_str());
            if (txid_bytes.size() != 32) throw std::runtime_error("txid of 32 bytes expected");
            const COutPoint outpoint{Txid::FromUint256(uint256{txid_bytes}), coin[1].getInt<uint32_t>()};
            const CTxOut txout{coin[2].getInt<int64_t>(), CScript{}};
            group.Insert(std::make_shared<COutput>(outpoint, txout, coin[4].getInt<int>(), coin[3].getInt<int>(),
                                                   true, true, true, 0, coin[5].get_bool(), rate),
                         0, 0);
        }
        pool.push_back(group);
    }

    const std::string algo{c["algo"].get_str()};
    const CAmount target{c["target"].getInt<int64_t>()};
    const CAmount cost_of_change{c["cost_of_change"].getInt<int64_t>()};
    const CAmount change_fee{c["change_fee"].getInt<int64_t>()};
    const int max_weight{c["max_weight"].getInt<int>()};
    std::optional<util::Result<SelectionResult>> result;
    if (algo == "bnb") {
        result = SelectCoinsBnB(pool, target, cost_of_change, max_weight);
    } else if (algo == "cg") {
        result = CoinGrinder(pool, target, c["change_target"].getInt<int64_t>(), max_weight);
    } else if (algo == "srd") {
        result = SelectCoinsSRD(pool, target, change_fee, rng, max_weight);
    } else if (algo == "knapsack") {
        result = KnapsackSolver(pool, target, c["change_target"].getInt<int64_t>(), rng, max_weight);
    } else {
        throw std::runtime_error("unknown algorithm " + algo);
    }

    std::string order;
    for (const OutputGroup& group : pool) order += (order.empty() ? "" : ",") + Quoted(OutPointText(group.m_outputs.front()->outpoint));
    if (!*result) {
        return "{\"error\":" + Quoted(ResultErrorString(*result).original) + ",\"order\":[" + order + "]}";
    }
    SelectionResult& selection{**result};
    if (selection.m_algo != SelectionAlgorithm::BNB) {
        selection.RecalculateWaste(c["min_viable_change"].getInt<int64_t>(), cost_of_change, change_fee);
    }
    std::vector<COutPoint> outpoints;
    for (const auto& coin : selection.GetInputSet()) outpoints.push_back(coin->outpoint);
    std::sort(outpoints.begin(), outpoints.end());
    std::string selected;
    for (const COutPoint& outpoint : outpoints) selected += (selected.empty() ? "" : ",") + Quoted(OutPointText(outpoint));
    return "{\"error\":null,\"algo\":" + Quoted(GetAlgorithmName(selection.m_algo)) + ",\"selected\":[" + selected +
           "],\"weight\":" + std::to_string(selection.m_weight) + ",\"waste\":" + std::to_string(selection.GetWaste()) +
           ",\"order\":[" + order + "]}";
}

} // namespace

int main()
{
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.empty()) continue;
        UniValue c;
        if (!c.read(line) || !c.isObject()) {
            std::fprintf(stderr, "not a JSON object: %s\n", line.c_str());
            return 2;
        }
        try {
            std::printf("%s\n", RunCase(c).c_str());
        } catch (const std::exception& e) {
            std::fprintf(stderr, "bad case (%s): %s\n", e.what(), line.c_str());
            return 2;
        }
    }
    std::fflush(stdout);
    return 0;
}
