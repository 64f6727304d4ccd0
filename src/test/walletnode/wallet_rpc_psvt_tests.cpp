// The send family's shared pieces on a wallet that follows the node: the fee arguments moved
// into the options, the refused camel-case keys, the input weights for funding, the signing end
// that commits or hands back, the fee bumper's results as RPC codes, and the coins a failed
// call locked given back.
#include <test/walletnode/track_node.h>

#include <addresstype.h>
#include <core_io.h>
#include <key.h>
#include <key_io.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <psvt.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <test/node/util/chain_builder.h>
#include <univalue/univalue.h>
#include <util/strencodings.h>
#include <wallet/coincontrol.h>
#include <wallet/context.h>
#include <wallet/feebumper.h>
#include <wallet/rpc/bump.h>
#include <wallet/rpc/psvt.h>
#include <wallet/rpc/spend.h>
#include <wallet/spend.h>
#include <wallet/wallet.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

using namespace wallet;
using walletnode_test::TrackNode;

namespace {

/** What a call threw: the RPC error's code and text, or code 0 and a plain exception's text. */
struct PsvtRpcFailure {
    // Zero marks a failure that carried no RPC code of its own, for example the JSON type error
    // thrown by a UniValue getter.
    int code;
    std::string message;
    // Lets an optional of this struct be compared whole in one EXPECT_EQ, where an empty optional
    // differs from any failure.
    bool operator==(const PsvtRpcFailure&) const = default;
};
// googletest finds this by argument-dependent lookup, so a mismatch prints the code and the text
// instead of raw bytes.
void PrintTo(const PsvtRpcFailure& f, std::ostream* os) { *os << f.code << " " << f.message; }

// Runs the call and turns its outcome into a value the row tables can hold: nullopt when it
// returned normally, otherwise what it threw. RPC errors are thrown as UniValue objects, which do
// not derive from std::exception, hence the two handlers. Anything of another type passes through
// and ends the test.
std::optional<PsvtRpcFailure> PsvtRpcCatch(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const UniValue& e) {
        return PsvtRpcFailure{e.find_value("code").getInt<int>(), e.find_value("message").get_str()};
    } catch (const std::exception& e) {
        return PsvtRpcFailure{0, e.what()};
    }
    return std::nullopt;
}

// Parses a row's JSON text. A function with a return value cannot use ASSERT, so malformed text
// marks the test as failed and the run goes on with whatever was read.
UniValue PsvtRpcJson(const std::string& text)
{
    UniValue v;
    EXPECT_TRUE(v.read(text)) << text;
    return v;
}

// The name picks the key, so a test gets a payee address from a word.
std::string PsvtRpcPayee(const std::string& name) { return EncodeDestination(WitnessV0KeyHash(test_chain::KeyFromText(name).GetPubKey())); }

/** The wallet paid the values in one confirmed transaction; its outpoints in output order. */
std::vector<COutPoint> PsvtRpcFund(TrackNode& node, CWallet& wallet, const std::vector<CAmount>& values)
{
    std::vector<std::pair<CScript, CAmount>> pays;
    // Receive is called again for each value, so the outputs are paid to scripts asked for one by
    // one.
    for (const CAmount value : values) pays.emplace_back(node.Receive(wallet), value);
    const CTransactionRef tx{node.Pay(pays)};
    node.Mine({tx});
    std::vector<COutPoint> outs;
    // Counts the requested values and not the transaction's outputs, so an output Pay adds beyond
    // them is left out. Outpoint i belongs to values[i], which relies on Pay keeping the order of
    // the list.
    for (uint32_t i = 0; i < values.size(); ++i) outs.emplace_back(tx->GetHash(), i);
    return outs;
}

/** The wallet of the node ready to fund: a fallback rate, since the fresh node has no estimates. */
CWallet& PsvtRpcWallet(TrackNode& node)
{
    node.W().m_fallback_fee_rate = CFeeRate{10000};
    // The commit rows look for their transaction in the node's pool, so a commit has to broadcast
    // as well as record.
    node.W().m_broadcast_transactions = true;
    return node.W();
}

// Takes the wallet mutex itself and returns a copy, so callers compare the list without holding
// the lock. The order is whatever ListLockedCoins gives; a caller expecting several coins tests
// membership.
std::vector<COutPoint> PsvtRpcLocked(CWallet& wallet)
{
    std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
    std::vector<COutPoint> locked;
    wallet.ListLockedCoins(locked);
    return locked;
}

} // namespace

// Rows give the three positional arguments and the options object as they stood before the call,
// then either the expected refusal or the expected options. The conflict rows show that a key
// present with a null value still counts as given.
TEST(RpcPsvtShared, FeeArgumentsMoveIntoTheOptions)
{
    // A default-constructed UniValue is null, which is how an argument the caller left out looks.
    const UniValue null;
    struct Row {
        const char* name;
        UniValue conf_target, estimate_mode, fee_rate;
        std::string options;
        std::optional<PsvtRpcFailure> error;
        // Ignored for rows that expect an error, so the tables say nothing about the options after
        // a refusal.
        std::string after; // the options afterwards, when no error
    };
    const PsvtRpcFailure both_fee{RPC_ERR_INVALID_PARAMETER, "Pass conf_target and estimate_mode either as arguments or in the options object, but not both"};
    const PsvtRpcFailure both_rate{RPC_ERR_INVALID_PARAMETER, "Pass the fee_rate either as an argument, or in the options object, but not both"};
    const PsvtRpcFailure mode{RPC_ERR_INVALID_PARAMETER, "Specify estimate_mode"};
    const std::vector<Row> rows{
        {"nothing given: three nulls added", null, null, null, "{}", std::nullopt, R"({"conf_target":null,"estimate_mode":null,"fee_rate":null})"},
        {"positional target and mode", 6, "economical", null, "{}", std::nullopt, R"({"conf_target":6,"estimate_mode":"economical","fee_rate":null})"},
        {"positional rate", null, null, "2.5", "{}", std::nullopt, R"({"conf_target":null,"estimate_mode":null,"fee_rate":"2.5"})"},
        {"options keep their own", null, null, null, R"({"conf_target":3,"estimate_mode":"conservative","fee_rate":null})", std::nullopt,
         R"({"conf_target":3,"estimate_mode":"conservative","fee_rate":null})"},
        {"target without mode", 6, null, null, "{}", mode, ""},
        {"target with unset in the options", null, null, null, R"({"conf_target":6,"estimate_mode":"unset"})", mode, ""},
        {"capital UNSET passes this step", null, null, null, R"({"conf_target":6,"estimate_mode":"UNSET"})", std::nullopt,
         R"({"conf_target":6,"estimate_mode":"UNSET","fee_rate":null})"},
        {"positional target, mode in the options", 6, null, null, R"({"estimate_mode":"economical"})", both_fee, ""},
        {"positional mode, a null target in the options", null, "economical", null, R"({"conf_target":null})", both_fee, ""},
        {"rate in both places, the options' one null", null, null, 5, R"({"fee_rate":null})", both_rate, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Built anew for each row because the function writes into it.
        UniValue options{PsvtRpcJson(row.options)};
        const auto error{PsvtRpcCatch([&] { MoveFeeArgumentsIntoOptions(row.conf_target, row.estimate_mode, row.fee_rate, options); })};
        EXPECT_EQ(error, row.error);
        // The expected text is parsed and written again so that spacing cannot matter, while key
        // order still does. For {"conf_target":6,"estimate_mode":"UNSET"} the missing fee_rate has
        // to appear as the last key.
        if (!row.error) EXPECT_EQ(options.write(), PsvtRpcJson(row.after).write());
    }
    // A mode that is not text, next to a target, is the JSON type error.
    UniValue options{PsvtRpcJson(R"({"conf_target":6,"estimate_mode":7})")};
    const auto error{PsvtRpcCatch([&] { MoveFeeArgumentsIntoOptions(null, null, null, options); })};
    ASSERT_TRUE(error);
    // Only the kind of failure is pinned: code 0 means a plain exception and not one of the RPC
    // refusals above.
    EXPECT_EQ(error->code, 0);
}

// The message tells the caller the accepted spelling, so each row pins the full text. The last row
// gives the six snake-case names together to show that they pass.
TEST(RpcPsvtShared, CamelCaseKeysAreRefusedInTheirOrder)
{
    struct Row {
        std::string options;
        std::string message; // empty: accepted
    };
    const std::vector<Row> rows{
        {R"({"feeRate":1})", "Use fee_rate (kel/vB) instead of feeRate"},
        {R"({"changeAddress":"x"})", "Use change_address instead of changeAddress"},
        {R"({"changePosition":0})", "Use change_position instead of changePosition"},
        {R"({"includeWatching":true})", "Use include_watching instead of includeWatching"},
        {R"({"lockUnspents":true})", "Use lock_unspents instead of lockUnspents"},
        {R"({"subtractFeeFromOutputs":[0]})", "Use subtract_fee_from_outputs instead of subtractFeeFromOutputs"},
        // Presence counts, not the value; of two the first in the table decides.
        {R"({"feeRate":null})", "Use fee_rate (kel/vB) instead of feeRate"},
        {R"({"lockUnspents":true,"feeRate":1})", "Use fee_rate (kel/vB) instead of feeRate"},
        {R"({"subtractFeeFromOutputs":[],"changePosition":1})", "Use change_position instead of changePosition"},
        {R"({"fee_rate":1,"change_address":"x","change_position":0,"include_watching":true,"lock_unspents":true,"subtract_fee_from_outputs":[]})", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.options);
        const auto error{PsvtRpcCatch([&] { RejectCamelCaseOptions(PsvtRpcJson(row.options)); })};
        if (row.message.empty()) {
            EXPECT_FALSE(error);
        } else {
            // The outer parentheses stop the preprocessor from splitting the braced value at its
            // comma into two macro arguments.
            EXPECT_EQ(error, (PsvtRpcFailure{RPC_ERR_INVALID_PARAMETER, row.message}));
        }
    }
}

// The weights a caller gives with the inputs end up under input_weights in the options. With
// inputs [plain, weighted] the list holds one entry, the weighted one; with [plain] it is present
// but empty; with no inputs the key is not added at all.
TEST(RpcPsvtShared, InputWeightsReachTheOptions)
{
    const std::string a{std::string(64, 'a')};
    const std::string b{std::string(64, 'b')};
    // The sequence has nothing to do with weights; it is here to show that the input object is
    // copied whole and not rebuilt from selected fields.
    const std::string weighted{R"({"txid":")" + a + R"(","vout":0,"sequence":5,"weight":200})"};
    const std::string plain{R"({"txid":")" + b + R"(","vout":1})"};
    struct Row {
        const char* name;
        std::string inputs, options;
        std::string after; // empty: the -8 refusal
    };
    const std::vector<Row> rows{
        {"no inputs", "null", R"({"fee_rate":1})", R"({"fee_rate":1})"},
        {"an empty list", "[]", "{}", "{}"},
        {"one input without weight: an empty list", "[" + plain + "]", "{}", R"({"input_weights":[]})"},
        {"the weighted one copied whole, in order", "[" + plain + "," + weighted + "]", "{}", R"({"input_weights":[)" + weighted + "]}"},
        {"input_weights on entry, no inputs", "[]", R"({"input_weights":[]})", ""},
        {"input_weights on entry with inputs", "[" + weighted + "]", R"({"input_weights":null})", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        UniValue options{PsvtRpcJson(row.options)};
        // The inputs are passed as a temporary, while the options must be a named object since the
        // result is read from it.
        const auto error{PsvtRpcCatch([&] { CopyInputWeightsToOptions(PsvtRpcJson(row.inputs), options); })};
        if (row.after.empty()) {
            EXPECT_EQ(error, (PsvtRpcFailure{RPC_ERR_INVALID_PARAMETER, "Input weights should be specified in inputs rather than in options."}));
        } else {
            // The streamed text is evaluated only when the check fails, which is when error holds
            // a value, so an empty optional is not dereferenced.
            EXPECT_FALSE(error) << error->message;
            EXPECT_EQ(options.write(), PsvtRpcJson(row.after).write());
        }
    }
}

// The default is to commit and answer with the id. Either add_to_wallet false or psvt true turns
// that into handing the transaction back, and psvt wins when both are true. A transaction that is
// not completely signed is handed back as a PSVT whatever the options say.
TEST(RpcPsvtShared, SignAndCommitOrReturnByItsOptions)
{
    TrackNode node;
    CWallet& wallet{PsvtRpcWallet(node)};
    // One coin for each of the four rows, since the committing rows spend theirs, and a fifth for
    // the cases after the loop.
    const std::vector<COutPoint> coins{PsvtRpcFund(node, wallet, {COIN, COIN, COIN, COIN, COIN})};
    // The same wallet as the reference above, in the shared form that SignAndCommitOrReturn takes.
    const std::shared_ptr<CWallet> shared{node.m_wallets.at("t")};

    // A funded transaction spending one coin, which the wallet can sign completely.
    auto funded_from = [&](const COutPoint& coin) {
        CMutableTransaction tx;
        tx.vin.emplace_back(coin);
        CCoinControl cc;
        // Pins the funding to the given coin; otherwise selection could add a coin that another
        // row is about to use.
        cc.m_add_other_inputs = false;
        // Paying half of the one-coin input leaves the other half for the fee and the change, so
        // no second input is needed.
        const auto res{wallet::FundTransaction(wallet, tx, {{DecodeDestination(PsvtRpcPayee("sac")), COIN / 2, false}}, std::nullopt, false, cc)};
        EXPECT_TRUE(res) << util::ResultErrorString(res).original;
        return CMutableTransaction{*res->tx};
    };
    struct Row {
        std::string options;
        // Compared with getKeys as a list, so the order of the answer's fields is part of the
        // expectation.
        std::vector<std::string> keys;
        bool committed;
    };
    const std::vector<Row> rows{
        {"{}", {"txid", "complete"}, true},
        {R"({"psvt":false,"add_to_wallet":true})", {"txid", "complete"}, true},
        {R"({"add_to_wallet":false})", {"psvt", "txid", "hex", "complete"}, false},
        {R"({"psvt":true,"add_to_wallet":true})", {"psvt", "txid", "hex", "complete"}, false},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row{rows[i]};
        SCOPED_TRACE(row.options);
        const CMutableTransaction tx{funded_from(coins[i])};
        // The answer is read first for its shape; what really happened is then checked against the
        // wallet and the pool below.
        const UniValue result{SignAndCommitOrReturn(shared, PsvtRpcJson(row.options), tx)};
        EXPECT_EQ(result.getKeys(), row.keys);
        EXPECT_TRUE(result["complete"].get_bool());
        const uint256 txid{ParseHashV(result["txid"], "txid")};
        // Lets the queued node events reach the wallet before its state is read.
        node.SyncEvents();
        {
            std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
            EXPECT_EQ(wallet.GetWalletTx(txid) != nullptr, row.committed);
        }
        // The pool has to agree with the wallet in both directions: a committed transaction was
        // broadcast, and one handed back was not.
        EXPECT_EQ(node.Pool().get(txid) != nullptr, row.committed);
        if (!row.committed) {
            // The hex is the signed transaction the PSVT finalises to.
            CMutableTransaction decoded;
            ASSERT_TRUE(DecodeHexTx(decoded, result["hex"].get_str()));
            // The id does not cover witness data, so this shows that it is the same transaction;
            // the hex comparison below is what covers the signatures.
            EXPECT_EQ(CTransaction{decoded}.GetHash().ToUint256(), txid);
            PartiallySignedTransaction psvtx;
            std::string error;
            ASSERT_TRUE(DecodeBase64PSVT(psvtx, result["psvt"].get_str(), error)) << error;
            CMutableTransaction extracted;
            ASSERT_TRUE(FinalizeAndExtractPSVT(psvtx, extracted));
            EXPECT_EQ(EncodeHexTx(CTransaction{extracted}), result["hex"].get_str());
        }
    }

    // An input the wallet cannot sign: the PSVT only, whatever add_to_wallet says, nothing committed.
    CMutableTransaction partial{funded_from(coins[4])};
    // Added after funding, so the wallet's own input is in order and this one alone keeps the
    // transaction incomplete.
    partial.vin.emplace_back(node.FreshCoin());
    // The size of the wallet's transaction map serves as the witness that nothing was recorded.
    // There is no txid in this answer to look up.
    const size_t before{wallet.mapWallet.size()};
    const UniValue result{SignAndCommitOrReturn(shared, PsvtRpcJson(R"({"add_to_wallet":true})"), partial)};
    EXPECT_EQ(result.getKeys(), (std::vector<std::string>{"psvt", "complete"}));
    EXPECT_FALSE(result["complete"].get_bool());
    EXPECT_EQ(wallet.mapWallet.size(), before);
    // A non-boolean psvt option is the JSON type error.
    EXPECT_TRUE(PsvtRpcCatch([&] { SignAndCommitOrReturn(shared, PsvtRpcJson(R"({"psvt":1})"), funded_from(coins[4])); }));
}

// INVALID_REQUEST and MISC_ERROR share one RPC code, so a client can tell these two apart by the
// message alone.
TEST(RpcPsvtShared, BumpResultsBecomeTheirCodes)
{
    const std::vector<std::pair<feebumper::Result, int>> rows{
        {feebumper::Result::OK, 0},
        {feebumper::Result::INVALID_ADDRESS_OR_KEY, RPC_ERR_INVALID_ADDRESS_OR_KEY},
        {feebumper::Result::INVALID_PARAMETER, RPC_ERR_INVALID_PARAMETER},
        {feebumper::Result::WALLET_ERROR, RPC_ERR_WALLET},
        {feebumper::Result::INVALID_REQUEST, RPC_ERR_MISC},
        {feebumper::Result::MISC_ERROR, RPC_ERR_MISC},
    };
    // The result is streamed as its number, which names the failing row.
    for (const auto& [result, code] : rows) EXPECT_EQ(BumpResultCode(result), code) << static_cast<int>(result);
}

/** The wallet's commands called as the RPC table calls them, on a context holding only this wallet. */
class PsvtRpcCaller
{
public:
    // Registers the wallet in the private context. EXPECT is used since a constructor cannot
    // return early through ASSERT.
    explicit PsvtRpcCaller(const std::shared_ptr<CWallet>& wallet) : m_wallet{wallet}
    {
        EXPECT_TRUE(AddWallet(m_context, wallet));
    }
    // Takes the wallet out of the context again before the members are destroyed. The empty
    // load_on_start asks for no change to the startup setting.
    ~PsvtRpcCaller()
    {
        std::vector<bilingual_str> warnings;
        RemoveWallet(m_context, m_wallet, /*load_on_start=*/std::nullopt, warnings);
    }
    // Takes the positional arguments as the text of a JSON array. An exception from the command
    // passes through to the caller, which is what lets PsvtRpcCatch see it.
    UniValue Call(const RPCHelpMan& command, const std::string& params)
    {
        JSONRPCRequest request;
        request.params = PsvtRpcJson(params);
        // The command finds its wallet through this pointer; with a single wallet registered, the
        // request needs no wallet name.
        request.context = &m_context;
        return command.HandleRequest(request);
    }

private:
    WalletContext m_context;
    std::shared_ptr<CWallet> m_wallet;
};

// A failing call has to release the locks it took and leave those that were there before. The rows
// can share one wallet because a failed row must leave it as it found it: coins[0] locked, the
// other two free and unspent.
TEST(RpcPsvtShared, FailedCallsGiveBackTheCoinsTheyLocked)
{
    TrackNode node;
    CWallet& wallet{PsvtRpcWallet(node)};
    const std::vector<COutPoint> coins{PsvtRpcFund(node, wallet, {COIN, COIN, COIN})};
    {
        std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
        // Locked before the calls, and to stay so.
        ASSERT_TRUE(wallet.LockCoin(coins[0]));
    }
    PsvtRpcCaller caller{node.m_wallets.at("t")};
    const std::string payee{PsvtRpcPayee("refused")};
    auto send_locking = [&] { return caller.Call(send(), R"([{")" + payee + R"(":0.5}, null, null, 10, {"lock_unspents":true}])"); };
    // The extra text is spliced in right after the lock_unspents value, so it is either empty or
    // begins with a comma.
    auto sendall_locking = [&](const std::string& more) {
        return caller.Call(sendall(), R"([[")" + payee + R"("], null, null, 10, {"lock_unspents":true)" + more + "}]");
    };
    const std::string commit_refused{"Wallet db error, transaction commit failed"};
    struct Row {
        const char* name;
        std::function<UniValue()> call;
        // When set, the database refuses writes of transaction records, so the command fails at
        // its commit, after coins have been chosen and locked.
        bool refuse_commit;
        std::string message_part;
    };
    const std::vector<Row> rows{
        // sendall locks its inputs itself and only then reads add_to_wallet.
        {"sendall, a failure after its locks", [&] { return sendall_locking(R"(,"add_to_wallet":"yes")"); }, false, "JSON value"},
        {"send, commit refused", send_locking, true, commit_refused},
        {"sendall, commit refused", [&] { return sendall_locking(""); }, true, commit_refused},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Set just before the call, so that funding and the earlier locking are not affected by
        // the refused writes.
        if (row.refuse_commit) node.Faults().refused_writes = {"tx"};
        const auto error{PsvtRpcCatch([&] { row.call(); })};
        // Cleared ahead of the checks: an ASSERT that leaves the test, the next row and the later
        // successful send must not meet a database that still refuses.
        node.Faults().refused_writes.clear();
        ASSERT_TRUE(error);
        // These failures surface as plain exceptions, hence code 0 and a search for part of the
        // text.
        EXPECT_EQ(error->code, 0);
        EXPECT_NE(error->message.find(row.message_part), std::string::npos) << error->message;
        // Comparing the whole list checks both sides at once: the call's own locks are gone and
        // the earlier lock on coins[0] is still there.
        EXPECT_EQ(PsvtRpcLocked(wallet), std::vector<COutPoint>{coins[0]});
        // The refused record is not kept in memory: no coin looks spent by it.
        std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
        for (const COutPoint& coin : coins) EXPECT_FALSE(wallet.IsSpent(coin));
    }

    // A call that succeeds keeps its locks: they were the caller's wish.
    const std::vector<COutPoint> fresh{PsvtRpcFund(node, wallet, {COIN})};
    // With psvt the transaction is handed back uncommitted, so the chosen coin stays unspent and
    // its lock can be observed by itself.
    const UniValue sent{caller.Call(send(), R"([{")" + payee + R"(":0.5}, null, null, 10, {"lock_unspents":true,"psvt":true}])")};
    ASSERT_TRUE(sent["complete"].get_bool());
    const std::vector<COutPoint> locked{PsvtRpcLocked(wallet)};
    // The earlier lock plus one coin: half a coin is paid, so a single input of one coin is
    // enough.
    ASSERT_EQ(locked.size(), 2u);
    EXPECT_TRUE(std::count(locked.begin(), locked.end(), coins[0]));
    // Selection may take any of these three, so the test accepts whichever it was instead of
    // naming one.
    const std::vector<COutPoint> spendable{coins[1], coins[2], fresh[0]};
    for (const COutPoint& coin : locked) EXPECT_TRUE(coin == coins[0] || std::count(spendable.begin(), spendable.end(), coin)) << coin.ToString();
}
