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
//
// With "algo": "choose" the line runs the drivers' ChooseSelectionResult over the groups (the
// positive list holding those of a positive selection amount) with the further members
//   "max_tx_weight": W, "noinputs_size": B, "change_output_size": B,
//   "combined_delta": A, "combined_fail": BOOL,
// a coin may carry an eighth member, its ancestors' bump fee, and the chain answers a combined
// bump fee of the summed bump fees of the outpoints asked plus "combined_delta" (at least 0; 0
// for none asked), or none at all when "combined_fail" is set and some are asked. The answer
// adds "bump_fees", the result's total bump fees.
#include <interfaces/chain.h>
#include <interfaces/handler.h>
#include <policy/fees.h>
#include <primitives/transaction.h>
#include <random.h>
#include <univalue/univalue.h>
#include <util/strencodings.h>
#include <wallet/coinselection.h>
#include <wallet/spend.h>

#include <algorithm>
#include <map>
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

/** Answers only the combined bump fee, by the rule above; every other answer is empty. */
class BumpFeeChain final : public interfaces::Chain
{
public:
    CAmount m_delta{0};
    bool m_fail{false};
    //! Each coin's ancestors' bump fee.
    std::map<COutPoint, CAmount> m_bump_fees;

    std::optional<CAmount> calculateCombinedBumpFee(const std::vector<COutPoint>& outpoints, const CFeeRate& target_feerate) override
    {
        if (outpoints.empty()) return 0;
        if (m_fail) return std::nullopt;
        CAmount sum{0};
        for (const COutPoint& outpoint : outpoints) sum += m_bump_fees.at(outpoint);
        return std::max<CAmount>(0, sum + m_delta);
    }
    CFeeRate estimateSmartFee(int num_blocks, bool conservative, FeeCalculation* calc) override { return {}; }
    unsigned int estimateMaxBlocks() override { return {}; }
    CFeeRate mempoolMinFee() override { return {}; }
    CFeeRate relayMinFee() override { return {}; }
    CFeeRate relayDustFee() override { return {}; }
    std::optional<int> getHeight() override { return {}; }
    uint256 getBlockHash(int height) override { return {}; }
    bool findTip(const interfaces::FoundBlock& tip) override { return {}; }
    bool haveBlockOnDisk(int height) override { return {}; }
    CBlockLocator getTipLocator() override { return {}; }
    CBlockLocator getActiveChainLocator(const uint256& block_hash) override { return {}; }
    std::optional<int> findLocatorFork(const CBlockLocator& locator) override { return {}; }
    bool hasBlockFilterIndex(BlockFilterType filter_type) override { return {}; }
    std::optional<bool> blockFilterMatchesAny(BlockFilterType filter_type, const uint256& block_hash, const GCSFilter::ElementSet& filter_set) override { return {}; }
    bool findBlock(const uint256& hash, const interfaces::FoundBlock& block) override { return {}; }
    bool findFirstBlockWithTimeAndHeight(int64_t min_time, int min_height, const interfaces::FoundBlock& block) override { return {}; }
    bool findAncestorByHeight(const uint256& block_hash, int ancestor_height, const interfaces::FoundBlock& ancestor_out) override { return {}; }
    bool findAncestorByHash(const uint256& block_hash, const uint256& ancestor_hash, const interfaces::FoundBlock& ancestor_out) override { return {}; }
    bool findCommonAncestor(const uint256& block_hash1, const uint256& block_hash2, const interfaces::FoundBlock& ancestor_out, const interfaces::FoundBlock& block1_out, const interfaces::FoundBlock& block2_out) override { return {}; }
    void findCoins(std::map<COutPoint, Coin>& coins) override {}
    double guessVerificationProgress(const uint256& block_hash) override { return {}; }
    bool hasBlocks(const uint256& block_hash, int min_height, std::optional<int> max_height) override { return {}; }
    ReplaceabilityState isRBFOptIn(const CTransaction& tx) override { return {}; }
    bool isInMempool(const uint256& txid) override { return {}; }
    bool hasDescendantsInMempool(const uint256& txid) override { return {}; }
    bool broadcastTransaction(const CTransactionRef& tx, const CAmount& max_tx_fee, bool relay, std::string& err_string) override { return {}; }
    void getTransactionAncestry(const uint256& txid, size_t& ancestors, size_t& descendants, size_t* ancestorsize, CAmount* ancestorfees) override {}
    std::map<COutPoint, CAmount> calculateIndividualBumpFees(const std::vector<COutPoint>& outpoints, const CFeeRate& target_feerate) override { return {}; }
    void getPackageLimits(unsigned int& limit_ancestor_count, unsigned int& limit_descendant_count) override {}
    util::Result<void> checkChainLimits(const CTransactionRef& tx) override { return {}; }
    CFeeRate relayIncrementalFee() override { return {}; }
    bool havePruned() override { return {}; }
    bool isReadyToBroadcast() override { return {}; }
    bool isInitialBlockDownload() override { return {}; }
    bool shutdownRequested() override { return {}; }
    void initMessage(const std::string& message) override {}
    void initWarning(const bilingual_str& message) override {}
    void initError(const bilingual_str& message) override {}
    void showProgress(const std::string& title, int progress, bool resume_possible) override {}
    std::unique_ptr<interfaces::Handler> handleNotifications(std::shared_ptr<Notifications> notifications) override { return {}; }
    void waitForNotificationsIfTipChanged(const uint256& old_tip) override {}
    std::unique_ptr<interfaces::Handler> handleRpc(const CRPCCommand& command) override { return {}; }
    bool rpcEnableDeprecated(const std::string& method) override { return {}; }
    void rpcRunLater(const std::string& name, std::function<void()> fn, int64_t seconds) override {}
    common::SettingsValue getSetting(const std::string& arg) override { return {}; }
    std::vector<common::SettingsValue> getSettingsList(const std::string& arg) override { return {}; }
    common::SettingsValue getRwSetting(const std::string& name) override { return {}; }
    bool updateRwSetting(const std::string& name, const interfaces::SettingsUpdate& update_function) override { return {}; }
    bool overwriteRwSetting(const std::string& name, common::SettingsValue& value, bool write) override { return {}; }
    bool deleteRwSettings(const std::string& name, bool write) override { return {}; }
    void requestMempoolTransactions(Notifications& notifications) override {}
    bool isSnapshotActive() override { return {}; }
    void setWalletWarning(const bilingual_str& message) override {}
};

std::string RunCase(const UniValue& c)
{
    FastRandomContext rng{c["seed"].get_bool()};
    CoinSelectionParams params{rng};
    const CFeeRate rate{c["rate"].getInt<int64_t>()};
    params.m_effective_feerate = rate;
    params.m_long_term_feerate = CFeeRate{c["lt_rate"].getInt<int64_t>()};
    params.m_subtract_fee_outputs = c["sffo"].get_bool();

    BumpFeeChain chain;
    std::vector<OutputGroup> pool;
    for (const UniValue& g : c["groups"].get_array().getValues()) {
        OutputGroup group{params};
        for (const UniValue& coin : g.get_array().getValues()) {
            const auto txid_bytes = ParseHex(coin[0].get_str());
            if (txid_bytes.size() != 32) throw std::runtime_error("txid of 32 bytes expected");
            const COutPoint outpoint{Txid::FromUint256(uint256{txid_bytes}), coin[1].getInt<uint32_t>()};
            const CTxOut txout{coin[2].getInt<int64_t>(), CScript{}};
            auto output{std::make_shared<COutput>(outpoint, txout, coin[4].getInt<int>(), coin[3].getInt<int>(), true, true, true, 0,
                                                  coin[5].get_bool(), rate)};
            if (coin.size() > 6) output->ApplyBumpFee(coin[6].getInt<int64_t>());
            chain.m_bump_fees[outpoint] = output->ancestor_bump_fees;
            group.Insert(output, 0, 0);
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
    } else if (algo == "choose") {
        params.m_cost_of_change = cost_of_change;
        params.m_change_fee = change_fee;
        params.m_change_target = c["change_target"].getInt<int64_t>();
        params.m_min_viable_change = c["min_viable_change"].getInt<int64_t>();
        params.m_max_tx_weight = c["max_tx_weight"].getInt<int>();
        params.m_tx_noinputs_size = c["noinputs_size"].getInt<int>();
        params.m_change_output_size = c["change_output_size"].getInt<int>();
        chain.m_delta = c["combined_delta"].getInt<int64_t>();
        chain.m_fail = c["combined_fail"].get_bool();
        Groups groups;
        for (const OutputGroup& group : pool) {
            if (group.GetSelectionAmount() > 0) groups.positive_group.push_back(group);
            groups.mixed_group.push_back(group);
        }
        result = ChooseSelectionResult(chain, target, groups, params);
        if (!*result) return "{\"error\":" + Quoted(ResultErrorString(*result).original) + "}";
        std::vector<COutPoint> outpoints;
        for (const auto& coin : (*result)->GetInputSet()) outpoints.push_back(coin->outpoint);
        std::sort(outpoints.begin(), outpoints.end());
        std::string selected;
        for (const COutPoint& outpoint : outpoints) selected += (selected.empty() ? "" : ",") + Quoted(OutPointText(outpoint));
        return "{\"error\":null,\"algo\":" + Quoted(GetAlgorithmName((*result)->m_algo)) + ",\"selected\":[" + selected +
               "],\"weight\":" + std::to_string((*result)->m_weight) + ",\"waste\":" + std::to_string((*result)->GetWaste()) +
               ",\"bump_fees\":" + std::to_string((*result)->GetTotalBumpFees()) + "}";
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
