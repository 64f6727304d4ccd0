// The sending and funding commands' shared functions on a wallet that follows the node: the
// subtract-fee instructions, the fee-mode check, the funding options and the direct send.
#include <test/walletnode/spend_node.h>

#include <addresstype.h>
#include <common/messages.h>
#include <key.h>
#include <key_io.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <rpc/protocol.h>
#include <test/node/util/chain_builder.h>
#include <univalue/univalue.h>
#include <util/rbf.h>
#include <util/strencodings.h>
#include <wallet/coincontrol.h>
#include <wallet/rpc/spend.h>
#include <wallet/spend.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

using namespace wallet;
using walletnode_test::SpendNode;

namespace {

/** The code and message of what a call threw: an RPC error object, or code 0 and the text of
 *  a plain exception (which the RPC table reports as such). Nothing when it returned. */
struct SpendRpcFailure {
    // Zero is the marker for a plain exception, so a row that expects 0 also states that the call
    // did not raise a structured RPC error.
    int code;
    std::string message;
    // Equality covers code and text alike, so the EXPECT_EQ calls below pin the exact wording of
    // each error and can also compare an empty optional with a filled one.
    bool operator==(const SpendRpcFailure&) const = default;
};

// GoogleTest finds this overload by argument-dependent lookup, also for a value inside an
// optional, so a mismatch prints "0 JSON integer out of range", say, rather than the raw bytes of
// the struct.
void PrintTo(const SpendRpcFailure& f, std::ostream* os) { *os << f.code << " " << f.message; }

// Runs the call and turns what it throws into a value that a table row can hold. UniValue does not
// derive from std::exception, so the two kinds need separate handlers; a type outside both passes
// through and fails the test. Results of the call itself have to be carried out through captured
// variables.
std::optional<SpendRpcFailure> SpendRpcCatch(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const UniValue& e) {
        // Both fields are read by type, so a thrown object without an integer code or a string
        // message raises a new exception here, which the handler below does not catch.
        return SpendRpcFailure{e.find_value("code").getInt<int>(), e.find_value("message").get_str()};
    } catch (const std::exception& e) {
        return SpendRpcFailure{0, e.what()};
    }
    return std::nullopt;
}

// Renders the optional for the text streamed after an assertion; an empty one means that the call
// returned normally.
std::string SpendRpcShow(const std::optional<SpendRpcFailure>& f)
{
    return f ? std::to_string(f->code) + " " + f->message : "no failure";
}

UniValue SpendRpcJson(const std::string& text)
{
    UniValue v;
    // Malformed JSON in a row fails the test without stopping it, and the streamed text shows
    // which row it was. A fatal ASSERT would not compile here, because it needs a function that
    // returns void.
    EXPECT_TRUE(v.read(text)) << text;
    return v;
}

// Builds a witness key hash destination from a key made out of the name. The tests count on
// different names giving different destinations: if "r0" and "r1" shared one, the count of
// matching outputs in the send test would be 2 instead of 1.
CTxDestination SpendRpcPayee(const std::string& name) { return WitnessV0KeyHash(test_chain::KeyFromText(name).GetPubKey()); }

} // namespace

TEST(RpcSpendShared, SubtractFeeInstructionsAndRecipients)
{
    // Deriving public keys in SpendRpcPayee needs an initialised elliptic curve context. This test
    // creates no SpendNode, so it holds its own until the end of the scope.
    ECC_Context ecc;
    const std::vector<std::string> xy{"x", "y"};
    // One instruction and the output names it is resolved against. The expected positions are
    // compared only in rows without an expected failure.
    struct Row {
        const char* what;
        std::string instruction;
        std::vector<std::string> names;
        std::set<int> positions;
        std::optional<SpendRpcFailure> failure;
    };
    // Order matters in the mixed rows. In ["x", 0] the name selects position 0 first, and the
    // number 0 is then a duplicate and fails; in [0, "x"] the name finds position 0 already taken
    // and is skipped silently. With two names the valid positions are 0 and 1, so 2 is too large.
    // 2147483648 is one more than the largest 32-bit int, so it fails while the number is read,
    // with a plain exception instead of an RPC error.
    const Row rows[]{
        {"null selects nothing", "null", xy, {}, {}},
        {"true is the first output, also of one", "true", {"x"}, {0}, {}},
        {"false selects nothing", "false", xy, {}, {}},
        {"a name, then its position again", R"(["x", 0])", xy, {}, SpendRpcFailure{RPC_ERR_INVALID_PARAMETER, "Invalid parameter, duplicated position: 0"}},
        {"a position, then its name", R"([0, "x"])", xy, {0}, {}},
        {"two equal numbers", "[1, 1]", xy, {}, SpendRpcFailure{RPC_ERR_INVALID_PARAMETER, "Invalid parameter, duplicated position: 1"}},
        {"negative", "[1, -1]", xy, {}, SpendRpcFailure{RPC_ERR_INVALID_PARAMETER, "Invalid parameter, negative position: -1"}},
        {"too large", "[2]", xy, {}, SpendRpcFailure{RPC_ERR_INVALID_PARAMETER, "Invalid parameter, position too large: 2"}},
        {"a name of two outputs selects the first", R"(["y", "y"])", {"x", "y", "y"}, {1}, {}},
        {"unknown names and other kinds are ignored", R"(["z", true, null, [], {}])", xy, {}, {}},
        {"an object's values count as elements", R"({"a": 1, "b": "x"})", xy, {0, 1}, {}},
        {"a string is no list", R"("x")", xy, {}, SpendRpcFailure{0, "JSON value is not an object or array as expected"}},
        {"a number is no list", "1", xy, {}, SpendRpcFailure{0, "JSON value is not an object or array as expected"}},
        {"a fraction", "[1.5]", xy, {}, SpendRpcFailure{0, "JSON integer out of range"}},
        {"beyond 32 bits", "[2147483648]", xy, {}, SpendRpcFailure{0, "JSON integer out of range"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Stays empty when the call throws, because the assignment inside the lambda is then never
        // reached.
        std::set<int> got;
        const auto failure{SpendRpcCatch([&] { got = InterpretSubtractFeeFromOutputInstructions(SpendRpcJson(row.instruction), row.names); })};
        EXPECT_EQ(failure, row.failure) << SpendRpcShow(failure);
        if (!row.failure) EXPECT_EQ(got, row.positions);
    }

    // Recipients keep the pairs' order; positions beyond them change nothing.
    const std::vector<std::pair<CTxDestination, CAmount>> pairs{{SpendRpcPayee("a"), 1}, {SpendRpcPayee("b"), 2}, {SpendRpcPayee("c"), 3}};
    // With {5} none of the three recipients is marked, since no index reaches 5. With {0, 2} the
    // first and third pay the fee from their amount and the second does not.
    for (const std::set<int>& positions : {std::set<int>{5}, std::set<int>{0, 2}}) {
        const std::vector<CRecipient> recipients{CreateRecipients(pairs, positions)};
        // Fatal, because the loop below indexes the vector up to 2.
        ASSERT_EQ(recipients.size(), 3u);
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(recipients[i].destination, pairs[i].first);
            EXPECT_EQ(recipients[i].amount, pairs[i].second);
            EXPECT_EQ(recipients[i].subtract_fee_from_amount, positions.contains(static_cast<int>(i)));
        }
    }
}

TEST(RpcSpendShared, FeeModeCheck)
{
    // The node runs without a fee estimator, so no target is within reach.
    SpendNode s;
    // The three options are JSON texts, where "null" stands for an option not given. The fields
    // after failure describe the coin control after a call that returned, and their defaults are
    // what an untouched control is expected to hold.
    struct Row {
        const char* what;
        std::string conf_target, estimate_mode, fee_rate;
        bool override_min_fee;
        // Empty means that the caller expressed no wish, which is different from false: a rate
        // turns an empty value into true but leaves false as it is.
        std::optional<bool> replaceable_before;
        std::optional<SpendRpcFailure> failure;
        std::optional<CFeeRate> rate{};
        bool exact{false};
        std::optional<bool> replaceable_after{};
        FeeEstimateMode mode{FeeEstimateMode::UNSET};
    };
    const SpendRpcFailure both_target{RPC_ERR_INVALID_PARAMETER, "Cannot specify both conf_target and fee_rate. Please provide either a confirmation target in blocks for automatic fee estimation, or an explicit fee rate."};
    const SpendRpcFailure both_mode{RPC_ERR_INVALID_PARAMETER, "Cannot specify both estimate_mode and fee_rate"};
    // Rates are given per vB and held per kvB, so 1.5 becomes 1500 and "7.25" becomes 7250, while
    // 1.0005 would need 1000.5 and is refused. Beside a rate, "unset" passes but "UNSET" fails,
    // although a mode on its own is accepted as "Economical" with a capital. The 0 in the last
    // message is the highest target without an estimator, so even target 1 is out of range.
    const Row rows[]{
        {"nothing given", "null", "null", "null", false, {}, {}},
        {"a rate is kel/vB with three decimals, replaceable", "null", "null", "1.5", false, {}, {}, CFeeRate{1500}, false, true},
        {"a rate as a string, paid as given when asked", "null", "null", "\"7.25\"", true, {}, {}, CFeeRate{7250}, true, true},
        {"the caller's replaceability stays", "null", "null", "2", false, false, {}, CFeeRate{2000}, false, false},
        {"a fourth decimal", "null", "null", "1.0005", false, {}, SpendRpcFailure{RPC_ERR_TYPE, "Invalid amount"}},
        {"a negative rate", "null", "null", "-1", false, {}, SpendRpcFailure{RPC_ERR_TYPE, "Amount out of range"}},
        {"rate and target", "6", "null", "1", false, {}, both_target},
        {"rate and mode unset", "null", "\"unset\"", "1", false, {}, {}, CFeeRate{1000}, false, true},
        {"rate and mode UNSET", "null", "\"UNSET\"", "1", false, {}, both_mode},
        {"rate and an unknown mode", "null", "\"bogus\"", "1", false, {}, both_mode},
        {"a mode in any case", "null", "\"Economical\"", "null", false, {}, {}, {}, false, {}, FeeEstimateMode::ECONOMICAL},
        {"an unknown mode", "null", "\"bogus\"", "null", false, {}, SpendRpcFailure{RPC_ERR_INVALID_PARAMETER, common::InvalidEstimateModeErrorMessage()}},
        {"no estimator: no target", "1", "null", "null", false, {}, SpendRpcFailure{RPC_ERR_INVALID_PARAMETER, "Invalid conf_target, must be between 1 and 0"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        CCoinControl cc;
        // Has to be set before the call, because the outcome for replaceability depends on the
        // value found there.
        cc.m_replaceable = row.replaceable_before;
        const auto failure{SpendRpcCatch([&] {
            ApplyFeeEstimateOptions(s.Wallet(), cc, SpendRpcJson(row.conf_target), SpendRpcJson(row.estimate_mode), SpendRpcJson(row.fee_rate),
                                    row.override_min_fee);
        })};
        EXPECT_EQ(failure, row.failure) << SpendRpcShow(failure);
        // After an expected failure the control's contents are left unchecked, as nothing here
        // promises what a refused call leaves in it.
        if (row.failure) continue;
        EXPECT_EQ(cc.m_fee_rate, row.rate);
        EXPECT_EQ(cc.m_exact_fee_rate, row.exact);
        EXPECT_EQ(cc.m_replaceable, row.replaceable_after);
        EXPECT_EQ(cc.m_estimate_mode, row.mode);
        // Holds for all rows that get this far: the two rows with a target, 6 beside a rate and 1
        // on its own, both expect a failure.
        EXPECT_FALSE(cc.m_conf_target.has_value());
    }
}

TEST(RpcSpendShared, FundingOptionKeys)
{
    SpendNode s;
    CWallet& wallet{s.Wallet()};
    // Three coins of different size for the rows to draw on. Output 0 of this transaction is also
    // the outpoint that the weight rows name.
    const CTransactionRef funding{s.Fund({COIN, 2 * COIN, 3 * COIN})};
    const std::string change{EncodeDestination(SpendRpcPayee("change"))};
    const std::string other{EncodeDestination(SpendRpcPayee("other"))};
    const std::string txid{funding->GetHash().GetHex()};
    // A single recipient of half a coin leaves change from whichever coin is picked. With one
    // output the change can go to position 0 or 1, which is what the change position rows build
    // on.
    const std::vector<CRecipient> one{{SpendRpcPayee("payee"), COIN / 2, false}};

    // One options text with either the failure it must raise or a look at the outcome. A row with
    // neither states only that the funding succeeds.
    struct Row {
        const char* what;
        std::string options;
        std::optional<SpendRpcFailure> failure;
        //! Checks the coin control and the result when the funding succeeded.
        std::function<void(const CCoinControl&, const CreatedTransactionResult&)> check{};
    };
    // Composes the type check's message from the found type, the key and the wanted type, so a row
    // names only what differs.
    auto type_error = [](const std::string& actual, const std::string& key, const std::string& expected) {
        return SpendRpcFailure{RPC_ERR_TYPE, "JSON value of type " + actual + " for field " + key + " is not of expected type " + expected};
    };
    auto invalid = [](const std::string& message) { return SpendRpcFailure{RPC_ERR_INVALID_PARAMETER, message}; };
    // The lower bound follows from the text: 41 bytes times 4 is 164, plus 1 for the empty witness
    // gives 165. The rows try both sides of it, 164 and 165.
    const std::string weight_low{"Invalid parameter, weight cannot be less than 165 (41 bytes (size of outpoint + sequence + empty scriptSig) * 4 (witness scaling factor)) + 1 (empty witness)"};
    const std::string weight_high{"Invalid parameter, weight cannot be greater than the maximum standard tx weight of 400000"};
    // Gives output 0 of the funding transaction the stated weight. Only the number varies, so the
    // four rows that use it differ in nothing but the bound they touch.
    auto weights = [&](int weight) { return R"({"input_weights": [{"txid": ")" + txid + R"(", "vout": 0, "weight": )" + std::to_string(weight) + "}]}"; };
    // Several rows hold two problems at once to fix the order of the checks. A wrong type is
    // reported before an unknown key, and of two wrong types "changePosition" comes before
    // "replaceable" because c sorts before r. For change_address and feeRate null gets past the
    // type check and fails when the value is read. Presence counts with feeRate, where even a null
    // conf_target is a conflict, whereas fee_rate beside a null target is accepted.
    const Row rows[]{
        {"null: the wallet's watch-only default", "null", {}, [](const CCoinControl& cc, const CreatedTransactionResult&) { EXPECT_FALSE(cc.m_include_watch_only); }},
        {"true allows watch-only coins", "true", {}, [](const CCoinControl& cc, const CreatedTransactionResult&) { EXPECT_TRUE(cc.m_include_watch_only); }},
        {"a number reads as an empty object", "5", {}},
        {"an unknown key after the type check", R"({"feerate": 1, "add_inputs": "yes"})", type_error("string", "add_inputs", "bool")},
        {"an unknown key", R"({"feerate": 1})", SpendRpcFailure{RPC_ERR_TYPE, "Unexpected key feerate"}},
        {"another letter case is unknown", R"({"changeposition": 1})", SpendRpcFailure{RPC_ERR_TYPE, "Unexpected key changeposition"}},
        {"the recognised keys in byte order", R"({"replaceable": 1, "changePosition": "a"})", type_error("string", "changePosition", "number")},
        {"null passes the check, not the read", R"({"change_address": null})", SpendRpcFailure{0, "JSON value of type null is not of expected type string"}},
        {"null watch-only is the default", R"({"include_watching": null, "includeWatching": true})", {},
         [](const CCoinControl& cc, const CreatedTransactionResult&) { EXPECT_FALSE(cc.m_include_watch_only); }},
        {"snake case wins and the other is not read", R"({"change_address": ")" + change + R"(", "changeAddress": "bad"})", {},
         [&](const CCoinControl& cc, const CreatedTransactionResult& r) {
             // The bad camel-case address would have failed the call had it been read, so arriving
             // here already shows that it was ignored. The comparison adds that the snake-case one
             // was used.
             EXPECT_EQ(cc.m_change_dest, DecodeDestination(change));
             // The position is dereferenced on the next line. In a lambda a fatal assertion leaves
             // only the lambda, so the loop goes on with the next row.
             ASSERT_TRUE(r.change_pos);
             EXPECT_EQ(r.tx->vout.at(*r.change_pos).scriptPubKey, GetScriptForDestination(DecodeDestination(change)));
         }},
        {"a bad change address", R"({"changeAddress": "bad"})", SpendRpcFailure{RPC_ERR_INVALID_ADDRESS_OR_KEY, "Change address must be a valid vorlent address"}},
        {"change type beside a change address", R"({"change_type": "bech32", "changeAddress": ")" + other + R"("})", invalid("Cannot specify both change address and address type options")},
        {"an unknown change type", R"({"change_type": "p2pk"})", SpendRpcFailure{RPC_ERR_INVALID_ADDRESS_OR_KEY, "Unknown change type 'p2pk'"}},
        {"change position at the count puts it last", R"({"changePosition": 1})", {},
         [](const CCoinControl&, const CreatedTransactionResult& r) { EXPECT_EQ(r.change_pos, 1u); }},
        {"snake change position wins", R"({"change_position": 0, "changePosition": 7})", {},
         [](const CCoinControl&, const CreatedTransactionResult& r) { EXPECT_EQ(r.change_pos, 0u); }},
        {"change position beyond the count", R"({"changePosition": 2})", invalid("changePosition out of bounds")},
        {"negative change position", R"({"change_position": -1})", invalid("changePosition out of bounds")},
        {"feeRate is VKIV/kvB, paid as given", R"({"feeRate": 0.0001})", {},
         [](const CCoinControl& cc, const CreatedTransactionResult&) {
             // 0.0001 VKIV per kvB is 10000 kel per kvB, as eight decimals make one VKIV 100000000
             // kel.
             EXPECT_EQ(cc.m_fee_rate, CFeeRate{10000});
             EXPECT_TRUE(cc.m_exact_fee_rate);
         }},
        {"feeRate with fee_rate", R"({"feeRate": 0.0001, "fee_rate": 1})", invalid("Cannot specify both fee_rate (kel/vB) and feeRate (VKIV/kvB)")},
        {"feeRate with a null target", R"({"feeRate": 0.0001, "conf_target": null})",
         invalid("Cannot specify both conf_target and feeRate. Please provide either a confirmation target in blocks for automatic fee estimation, or an explicit fee rate.")},
        {"feeRate with mode unset", R"({"feeRate": 0.0001, "estimate_mode": "unset"})", invalid("Cannot specify both estimate_mode and feeRate")},
        {"feeRate null", R"({"feeRate": null})", SpendRpcFailure{RPC_ERR_TYPE, "Amount is not a number or string"}},
        {"fee_rate with a null target", R"({"fee_rate": 2, "conf_target": null})", {},
         [](const CCoinControl& cc, const CreatedTransactionResult& r) {
             // This key counts per vB, so 2 becomes 2000 per kvB; the same number under feeRate
             // would mean something quite different.
             EXPECT_EQ(cc.m_fee_rate, CFeeRate{2000});
             EXPECT_TRUE(cc.m_exact_fee_rate);
             // No row option asked for replaceability here: it follows from giving a rate, as in
             // the fee mode test, and must reach the input sequences of the built transaction.
             EXPECT_TRUE(SignalsOptInRBF(*r.tx));
         }},
        {"fee_rate with replaceable false", R"({"fee_rate": 2, "replaceable": false})", {},
         [](const CCoinControl&, const CreatedTransactionResult& r) { EXPECT_FALSE(SignalsOptInRBF(*r.tx)); }},
        {"no estimator: no target", R"({"conf_target": 2})", invalid("Invalid conf_target, must be between 1 and 0")},
        {"minconf above maxconf", R"({"minconf": 3, "maxconf": 2})", invalid("maxconf can't be lower than minconf: 2 < 3")},
        {"maxconf below the default minimum", R"({"maxconf": -1})", invalid("maxconf can't be lower than minconf: -1 < 0")},
        {"negative minconf", R"({"minconf": -1})", invalid("Negative minconf")},
        {"a weight of 165", weights(165), {}, [&](const CCoinControl& cc, const CreatedTransactionResult&) {
             // The weight is kept under the outpoint alone; the transaction passed in has no
             // inputs, so the coin need not be preselected for its weight to be stored.
             EXPECT_EQ(cc.GetInputWeight(COutPoint(funding->GetHash(), 0)), 165);
         }},
        {"a weight of 400000 passes the check, not the builder", weights(400000), SpendRpcFailure{RPC_ERR_WALLET, "Transaction too large"}},
        {"a weight of 164", weights(164), invalid(weight_low)},
        {"a weight of 400001", weights(400001), invalid(weight_high)},
        {"a weight without vout", R"({"input_weights": [{"txid": ")" + txid + R"(", "weight": 200}]})", invalid("Invalid parameter, missing vout key")},
        {"a negative vout", R"({"input_weights": [{"txid": ")" + txid + R"(", "vout": -1, "weight": 200}]})", invalid("Invalid parameter, vout cannot be negative")},
        {"a weight as text", R"({"input_weights": [{"txid": ")" + txid + R"(", "vout": 0, "weight": "200"}]})", invalid("Invalid parameter, missing weight key")},
        {"a short txid", R"({"input_weights": [{"txid": "00", "vout": 0, "weight": 200}]})",
         invalid("txid must be of length 64 (not 2, for '00')")},
        {"a descriptor without checksum", R"j({"solving_data": {"descriptors": ["raw(51)"]}})j",
         invalid("Unable to parse descriptor 'raw(51)': Missing checksum")},
        {"an empty script", R"({"solving_data": {"scripts": [""]}})", SpendRpcFailure{RPC_ERR_INVALID_ADDRESS_OR_KEY, "'' is not hex"}},
        {"a bad public key", R"({"solving_data": {"pubkeys": ["02"]}})",
         SpendRpcFailure{RPC_ERR_INVALID_ADDRESS_OR_KEY, "Pubkey \"02\" must have a length of either 33 or 65 bytes"}},
        {"a weight limit too small for the transaction", R"({"max_tx_weight": 200})",
         SpendRpcFailure{RPC_ERR_WALLET, "Maximum transaction weight must be between 260 and 400000"}},
        {"only the given inputs, which are none", R"({"add_inputs": false})",
         SpendRpcFailure{RPC_ERR_WALLET, "The preselected coins total amount does not cover the transaction target. Please allow other inputs to be automatically selected or include more coins manually"}},
    };
    // All rows share one wallet and its three coins. That works because funding commits nothing
    // and no row asks for its inputs to be locked, so a coin chosen in one row is available to the
    // next.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Fresh for each row, since the options are written into it and would otherwise carry
        // over, for example a change address into a row that tests the change type.
        CCoinControl cc;
        // Filled only when the call returns. It therefore tells the loop whether there is
        // something to check, whatever the row expected.
        std::optional<CreatedTransactionResult> result;
        const auto failure{SpendRpcCatch([&] {
            // The base transaction has no inputs, which is why add_inputs set to false leaves
            // nothing to spend. The final true is what makes a fee_rate count as exact in the rows
            // above.
            result.emplace(FundTransaction(wallet, CMutableTransaction{}, one, SpendRpcJson(row.options), cc, /*override_min_fee=*/true));
        })};
        EXPECT_EQ(failure, row.failure) << SpendRpcShow(failure);
        if (!result) continue;
        if (row.check) row.check(cc, *result);
    }

    // Without recipients the options are read first, and then the call fails.
    CCoinControl scratch;
    // Two errors compete: no recipients and a negative minconf. Getting the minconf error shows
    // which comes first, and the next call, with empty options, reaches the other.
    EXPECT_EQ(SpendRpcCatch([&] { FundTransaction(wallet, CMutableTransaction{}, {}, SpendRpcJson(R"({"minconf": -1})"), scratch, true); }),
              (SpendRpcFailure{RPC_ERR_INVALID_PARAMETER, "Negative minconf"}));
    EXPECT_EQ(SpendRpcCatch([&] { FundTransaction(wallet, CMutableTransaction{}, {}, SpendRpcJson("{}"), scratch, true); }),
              (SpendRpcFailure{RPC_ERR_INVALID_PARAMETER, "TX must have at least one output"}));

    // Locking happens on success only, and only when asked.
    CCoinControl cc;
    // Both spellings are given together, which must be accepted as well.
    const CreatedTransactionResult locked{FundTransaction(wallet, CMutableTransaction{}, one, SpendRpcJson(R"({"lockUnspents": true, "lock_unspents": true})"), cc, true)};
    std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
    // Comparing the whole set, and not just the inputs, also proves that none of the earlier
    // fundings left a lock behind.
    EXPECT_EQ(wallet.m_locked_outpoints.size(), locked.tx->vin.size());
    for (const CTxIn& in : locked.tx->vin) EXPECT_TRUE(wallet.IsLockedCoin(in.prevout));
}

TEST(RpcSpendShared, SendMoneyCommitsOrLeavesTheWalletAlone)
{
    SpendNode s;
    CWallet& wallet{s.Wallet()};
    s.Fund({COIN, 2 * COIN});
    // Called on the spot, so that the mutex is held just for reading the size and is released
    // before anything is sent.
    const size_t txs_before{[&] {
        std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
        return wallet.mapWallet.size();
    }()};
    // Takes the list by value, so the shuffle in SendMoney never reaches the caller's recipients.
    // SendMoney runs with the wallet mutex held. The result stays null when it throws, so callers
    // look at the failure first.
    auto send = [&](CWallet& w, std::vector<CRecipient> recipients, bool verbose = false) {
        UniValue result;
        const auto failure{SpendRpcCatch([&] {
            std::lock_guard<RecursiveMutex> lock(w.m_wallet_mutex);
            result = SendMoney(w, CCoinControl{}, recipients, {{"comment", "c"}}, verbose);
        })};
        return std::make_pair(failure, result);
    };

    // Every creation failure is -6 with the builder's own text; nothing is committed.
    EXPECT_EQ(send(wallet, {}).first, (SpendRpcFailure{RPC_ERR_INSUFFICIENT_FUNDS, "Transaction must have at least one recipient"}));
    // Ten coins are asked of a wallet that was funded with three.
    EXPECT_EQ(send(wallet, {{SpendRpcPayee("a"), 10 * COIN, false}}).first, (SpendRpcFailure{RPC_ERR_INSUFFICIENT_FUNDS, "Insufficient funds"}));
    EXPECT_EQ(send(wallet, {{SpendRpcPayee("a"), 1, false}}).first, (SpendRpcFailure{RPC_ERR_INSUFFICIENT_FUNDS, "Transaction amount too small"}));
    // Low enough that the fee of an ordinary payment exceeds it. It must go up again before the
    // sends that should succeed, which would otherwise end in this same error.
    wallet.m_max_tx_fee = 100;
    EXPECT_EQ(send(wallet, {{SpendRpcPayee("a"), COIN / 2, false}}).first,
              (SpendRpcFailure{RPC_ERR_INSUFFICIENT_FUNDS, "Fee exceeds maximum configured by user (e.g. -maxtxfee, maxfeerate)"}));
    wallet.m_max_tx_fee = COIN / 10;

    // A wallet without private keys is refused before anything is built.
    auto watch{s.Attach(s.m_node.NewWallet({.name = "watch", .flags = WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_DISABLE_PRIVATE_KEYS}))};
    // With the empty list the builder would complain about missing recipients, as above. The key
    // error appearing instead shows that this check comes earlier.
    EXPECT_EQ(send(*watch, {}).first, (SpendRpcFailure{RPC_ERR_WALLET, "Error: Private keys are disabled for this wallet"}));

    // A locked wallet: -13, even for a send that could not be built anyway.
    auto locked{s.Attach(s.m_node.NewWallet({.name = "locked"}))};
    // Replaces the real clock by one that moves a second per reading, so intervals measured during
    // encryption do not depend on the speed of the machine. The lambda is mutable because it
    // advances its own copy of the time.
    locked->m_calibration_clock = [t = std::chrono::steady_clock::time_point{}]() mutable { return t += std::chrono::seconds{1}; };
    // Encrypting leaves the wallet locked; no separate locking call precedes the refused send.
    ASSERT_TRUE(locked->EncryptWallet("pass"));
    EXPECT_EQ(send(*locked, {}).first, (SpendRpcFailure{RPC_ERR_UNLOCK_NEEDED, "Error: Please enter the wallet passphrase with walletpassphrase first."}));
    {
        std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
        // Compared after all the refusals together: had one of them committed a transaction, the
        // map would have grown.
        EXPECT_EQ(wallet.mapWallet.size(), txs_before);
    }

    // Success: the txid or the verbose object; the notes stored; the pool has it.
    std::vector<CRecipient> recipients;
    // Six payments of a tenth make 0.6 of the three coins, which leaves enough for the plain send
    // further down.
    for (const char* name : {"r0", "r1", "r2", "r3", "r4", "r5"}) recipients.push_back({SpendRpcPayee(name), COIN / 10, false});
    const auto [failure, result] = send(wallet, recipients, /*verbose=*/true);
    ASSERT_FALSE(failure) << SpendRpcShow(failure);
    ASSERT_TRUE(result.isObject());
    EXPECT_EQ(result.getKeys(), (std::vector<std::string>{"txid", "fee_reason"}));
    // Without an estimator and without a rate in the coin control, the wallet falls back to its
    // configured fee.
    EXPECT_EQ(result["fee_reason"].get_str(), "Fallback fee");
    const uint256 txid{ParseHashV(result["txid"], "txid")};
    s.m_node.SyncEvents();
    EXPECT_TRUE(s.InPool(txid));
    {
        std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
        const CWalletTx* wtx{wallet.GetWalletTx(txid)};
        // Fatal, since the record is dereferenced right after.
        ASSERT_TRUE(wtx);
        EXPECT_EQ(wtx->mapValue.at("comment"), "c");
        // Each recipient paid once, whatever order the outputs came in.
        for (const CRecipient& r : recipients) {
            const CScript script{GetScriptForDestination(r.destination)};
            // Matching script and amount together leaves the change output out of the count and
            // needs no assumption about output positions.
            EXPECT_EQ(std::count_if(wtx->m_tx->vout.begin(), wtx->m_tx->vout.end(), [&](const CTxOut& o) { return o.scriptPubKey == script && o.nValue == r.amount; }), 1);
        }
    }
    const auto [plain_failure, plain] = send(wallet, {{SpendRpcPayee("b"), COIN / 10, false}});
    ASSERT_FALSE(plain_failure) << SpendRpcShow(plain_failure);
    ASSERT_TRUE(plain.isStr());
    // A transaction id is 32 bytes, hence 64 hexadecimal digits.
    EXPECT_EQ(plain.get_str().size(), 64u);

    // The caller's list is shuffled in place: six recipients stay in their order once in 720.
    std::vector<CRecipient> order{recipients};
    bool moved{false};
    // Four unchanged shuffles in a row have a chance of one in 720 to the fourth power, about 1 in
    // 270 billion, so a false alarm is practically excluded. The loop ends at the first change.
    for (int i = 0; i < 4 && !moved; ++i) {
        std::vector<CRecipient> attempt{order};
        {
            std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
            // Too large a sum for the wallet: the shuffle still happens before the builder refuses.
            for (CRecipient& r : attempt) r.amount = 10 * COIN;
            // Copied after the amounts were raised and before the call, so that the shuffle is the
            // only difference between the two lists.
            std::vector<CRecipient> before{attempt};
            // Calls SendMoney directly, because the send helper would hand it a copy and hide the
            // shuffle. The sum of 60 coins guarantees a refusal, so no attempt uses up funds.
            EXPECT_TRUE(SpendRpcCatch([&] { SendMoney(wallet, CCoinControl{}, attempt, {}, false); }));
            // Destinations suffice to see a move, since the six amounts are equal.
            moved = !std::equal(attempt.begin(), attempt.end(), before.begin(), [](const CRecipient& a, const CRecipient& b) { return a.destination == b.destination; });
        }
    }
    EXPECT_TRUE(moved);
}
