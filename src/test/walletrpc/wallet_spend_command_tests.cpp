// The sending and signing commands through the node's RPC table, as the wallet loader registers
// them (results checked against their documentation): each argument error in its order, the
// locked wallet's refusal after them, and the decode refusals of the signing command.
#include <test/walletrpc/wallet_rpc_node.h>

#include <common/messages.h>
#include <consensus/amount.h>
#include <core_io.h>
#include <key_io.h>
#include <outputtype.h>
#include <primitives/transaction.h>
#include <rpc/protocol.h>
#include <test/node/util/chain_builder.h>
#include <univalue/univalue.h>
#include <util/time.h>
#include <interfaces/wallet.h>
#include <policy/fees.h>
#include <wallet/coincontrol.h>
#include <wallet/wallet.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

using walletrpc_test::JsonArgs;
using walletrpc_test::WalletRpcNode;

namespace {

// Code and text are compared together, since several refusals share a code and differ only in the
// message.
struct SpendCmdFailure {
    int code;
    std::string message;
    bool operator==(const SpendCmdFailure&) const = default;
};
// GoogleTest finds this printer through the type's namespace and uses it to show the code and text
// of a mismatch instead of raw bytes.
void PrintTo(const SpendCmdFailure& f, std::ostream* os) { *os << f.code << " " << f.message; }

/** The error of a call on the wallet's endpoint with params written as JSON; nothing on success. */
std::optional<SpendCmdFailure> SpendCmdFails(WalletRpcNode& node, const std::string& wallet, const std::string& method, const std::string& params)
{
    UniValue args;
    // A non-fatal check, because the fatal kind returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_TRUE(args.read(params)) << params;
    const UniValue error{node.Error(method, args, walletrpc_test::WalletUri(wallet))};
    // A null error means the call succeeded. Its result is dropped here; the next test looks at
    // results.
    if (error.isNull()) return std::nullopt;
    return SpendCmdFailure{error["code"].getInt<int>(), error["message"].get_str()};
}

} // namespace

TEST(WalletSpendCommands, ArgumentErrorsComeInTheirOrder)
{
    WalletRpcNode node;
    node.Call("createwallet", JsonArgs("w"));
    node.Call("createwallet", JsonArgs("enc", false, false, "pass"));
    // The ordering rows depend on this: a wallet created with a passphrase starts out locked, so
    // no locking call is needed before them.
    ASSERT_TRUE(node.GetWallet("enc")->IsLocked());
    // The payees come from fixed key texts, so the addresses are the same on each run and belong
    // to neither wallet.
    const std::string payee{EncodeDestination(WitnessV0KeyHash(test_chain::KeyFromText("p").GetPubKey()))};
    const std::string payee2{EncodeDestination(WitnessV0KeyHash(test_chain::KeyFromText("q").GetPubKey()))};
    // One input the node does not know and one output: decodable, nothing the wallet can sign.
    const std::string tx_hex{"0200000001" + std::string(64, '1') + "0000000000ffffffff0100e1f505000000000000000000"};

    const SpendCmdFailure unlock{RPC_ERR_UNLOCK_NEEDED, "Error: Please enter the wallet passphrase with walletpassphrase first."};
    const SpendCmdFailure bad_address{RPC_ERR_INVALID_ADDRESS_OR_KEY, "Invalid Vorlent address: vkrt1qbad"};
    // The text is taken from the function that builds it, so a change to the list of modes does
    // not break the rows.
    const SpendCmdFailure bad_mode{RPC_ERR_INVALID_PARAMETER, common::InvalidEstimateModeErrorMessage()};
    // Shared by two commands that wrap it in different codes: sendtoaddress reports insufficient
    // funds, fundrawtransaction a general wallet error.
    const std::string no_fallback{"Fee estimation failed. Fallbackfee is disabled. Wait a few blocks or enable -fallbackfee."};
    // The signing command tries just the witness form. A transaction without inputs begins
    // 02000000 00 01, and the two bytes after the version then read as witness marker and flag, so
    // decoding fails. fundrawtransaction accepts the same hex by default and refuses it with a
    // shorter text when told that it is in witness form.
    const SpendCmdFailure decode{RPC_ERR_DESERIALIZATION, "TX decode failed. Make sure the tx has at least one input."};
    // Parameters are kept as JSON text so that a row can tell 6 from "6" and can repeat a key. An
    // empty failure means that the call must succeed.
    struct Row {
        const char* what;
        std::string wallet, method, params;
        std::optional<SpendCmdFailure> failure;
    };
    // Most rows on the locked wallet carry a second fault, and the error returned shows which
    // check runs first. A bad address there gives the unlock error from sendtoaddress but the
    // address error from sendmany, which reads its outputs before it looks at the lock. In the fee
    // rate rows 0.00001 is 1,000 units, exactly the minimum, and 0.00000999 is 999, one too few;
    // 0.1 is the maximum and 0.10000001 is one unit over it. The order of those rows matters for
    // the state checked after the loop.
    const Row rows[]{
        // sendtoaddress: the fee options and avoid_reuse before the lock, the lock before the outputs.
        {"locked, with a bad address", "enc", "sendtoaddress", R"(["vkrt1qbad", 1])", unlock},
        {"locked, with a bad amount", "enc", "sendtoaddress", R"([")" + payee + R"(", "x"])", unlock},
        {"locked, with a bad mode", "enc", "sendtoaddress", R"([")" + payee + R"(", 1, null, null, false, null, null, "fast"])", bad_mode},
        {"locked, with avoid_reuse", "enc", "sendtoaddress", R"([")" + payee + R"(", 1, null, null, false, null, null, null, true])",
         SpendCmdFailure{RPC_ERR_WALLET, "wallet does not have the \"avoid reuse\" feature enabled"}},
        {"a bad amount before a bad address", "w", "sendtoaddress", R"(["vkrt1qbad", "1.000000001"])", SpendCmdFailure{RPC_ERR_TYPE, "Invalid amount"}},
        {"a bad address", "w", "sendtoaddress", R"(["vkrt1qbad", 1])", bad_address},
        {"a zero amount reaches the builder", "w", "sendtoaddress", R"([")" + payee + R"(", 0])", SpendCmdFailure{RPC_ERR_INSUFFICIENT_FUNDS, "Transaction amount too small"}},
        // Regtest has no fallback rate unless given, and the fresh node no estimates.
        {"avoid_reuse false never fails", "w", "sendtoaddress", R"([")" + payee + R"(", 1, null, null, false, null, null, null, false])",
         SpendCmdFailure{RPC_ERR_INSUFFICIENT_FUNDS, no_fallback}},
        // sendmany: every argument error before the lock.
        {"a dummy that is not empty", "enc", "sendmany", R"(["\"\"", {}])", SpendCmdFailure{RPC_ERR_INVALID_PARAMETER, "Dummy value must be set to \"\""}},
        {"locked, with a bad mode", "enc", "sendmany", R"(["", {}, 0, "", [], null, null, "fast"])", bad_mode},
        {"locked, with a bad amount", "enc", "sendmany", R"(["", {")" + payee + R"(": -1}])", SpendCmdFailure{RPC_ERR_TYPE, "Amount out of range"}},
        {"locked, with a bad address", "enc", "sendmany", R"(["", {"vkrt1qbad": 1}])", bad_address},
        {"locked, with a bad position", "enc", "sendmany", R"(["", {")" + payee + R"(": 1}, 0, "", [1]])",
         SpendCmdFailure{RPC_ERR_INVALID_PARAMETER, "Invalid parameter, position too large: 1"}},
        {"locked, every argument good", "enc", "sendmany", R"(["", {")" + payee + R"(": 1}, 6, "note"])", unlock},
        {"locked, no recipient", "enc", "sendmany", R"([null, {}])", unlock},
        {"minconf must be a number", "w", "sendmany", R"(["", {}, "6"])",
         SpendCmdFailure{RPC_ERR_TYPE, "Wrong type passed:\n{\n    \"Position 3 (minconf)\": \"JSON value of type string is not of expected type number\"\n}"}},
        {"an address twice", "w", "sendmany", R"(["", {")" + payee + R"(": 1, ")" + payee + R"(": 2}])",
         SpendCmdFailure{RPC_ERR_INVALID_PARAMETER, "Invalid parameter, duplicated address: " + payee}},
        {"data twice", "w", "sendmany", R"(["", {"data": "00", "data": "01"}])", SpendCmdFailure{RPC_ERR_INVALID_PARAMETER, "Invalid parameter, duplicate key: data"}},
        {"data that is not hex", "w", "sendmany", R"(["", {"data": "zz"}])", SpendCmdFailure{RPC_ERR_INVALID_PARAMETER, "Data must be hexadecimal string (not 'zz')"}},
        {"a name and its position", "w", "sendmany", R"(["", {")" + payee + R"(": 0.1, ")" + payee2 + R"(": 0.1}, 0, "", [")" + payee + R"(", 0]])",
         SpendCmdFailure{RPC_ERR_INVALID_PARAMETER, "Invalid parameter, duplicated position: 0"}},
        {"no recipient", "w", "sendmany", R"(["", {}])", SpendCmdFailure{RPC_ERR_INSUFFICIENT_FUNDS, "Transaction must have at least one recipient"}},
        // signrawtransactionwithwallet decodes only the witness form, and whole.
        {"an empty hex", "w", "signrawtransactionwithwallet", R"([""])", decode},
        {"an odd hex", "w", "signrawtransactionwithwallet", R"(["020"])", decode},
        {"not hex", "w", "signrawtransactionwithwallet", R"(["zz"])", decode},
        {"a transaction without inputs", "w", "signrawtransactionwithwallet", R"(["02000000000100e1f505000000000000000000"])", decode},
        {"bytes after the transaction", "w", "signrawtransactionwithwallet", R"([")" + tx_hex + R"(00"])", decode},
        {"an unknown input: not complete", "w", "signrawtransactionwithwallet", R"([")" + tx_hex + R"("])", std::nullopt},
        {"locked, nothing to sign", "enc", "signrawtransactionwithwallet", R"([")" + tx_hex + R"("])", unlock},
        {"an unknown sighash name", "w", "signrawtransactionwithwallet", R"([")" + tx_hex + R"(", null, "all"])",
         SpendCmdFailure{RPC_ERR_INVALID_PARAMETER, "'all' is not a valid sighash parameter."}},
        {"a prevtxs entry with a negative vout", "w", "signrawtransactionwithwallet",
         R"([")" + tx_hex + R"(", [{"txid": ")" + std::string(64, '1') + R"(", "vout": -1, "scriptPubKey": "51"}]])",
         SpendCmdFailure{RPC_ERR_DESERIALIZATION, "vout cannot be negative"}},
        // fundrawtransaction: its own decode error and the funding option errors.
        {"fund: not a transaction", "w", "fundrawtransaction", R"(["00"])", SpendCmdFailure{RPC_ERR_DESERIALIZATION, "TX decode failed"}},
        {"fund: witness form only", "w", "fundrawtransaction", R"(["02000000000100e1f505000000000000000000", null, true])",
         SpendCmdFailure{RPC_ERR_DESERIALIZATION, "TX decode failed"}},
        {"fund: the same position twice", "w", "fundrawtransaction", R"(["02000000000100e1f505000000000000000000", {"subtractFeeFromOutputs": [0, 0]}])",
         SpendCmdFailure{RPC_ERR_INVALID_PARAMETER, "Invalid parameter, duplicated position: 0"}},
        {"fund: no outputs, after the options", "w", "fundrawtransaction", R"(["02000000000000000000", {"minconf": 1}])",
         SpendCmdFailure{RPC_ERR_INVALID_PARAMETER, "TX must have at least one output"}},
        {"fund: no fallback rate", "w", "fundrawtransaction", R"(["02000000000100e1f505000000000000000000"])",
         SpendCmdFailure{RPC_ERR_WALLET, no_fallback}},
        {"fund: an explicit rate, an empty wallet", "w", "fundrawtransaction", R"(["02000000000100e1f505000000000000000000", {"fee_rate": 1}])",
         SpendCmdFailure{RPC_ERR_WALLET, "Insufficient funds"}},
        // settxfee: the bounds of a fresh wallet (relay 1,000, wallet minimum 1,000, -maxtxfee 0.1).
        {"settxfee 0", "w", "settxfee", "[0]", std::nullopt},
        {"settxfee at the minimum", "w", "settxfee", R"(["0.00001"])", std::nullopt},
        {"settxfee below the minimum", "w", "settxfee", R"(["0.00000999"])",
         SpendCmdFailure{RPC_ERR_INVALID_PARAMETER, "txfee cannot be less than min relay tx fee (0.00001000 VKIV/kvB)"}},
        {"settxfee at the maximum", "w", "settxfee", R"(["0.1"])", std::nullopt},
        {"settxfee above the maximum", "w", "settxfee", R"(["0.10000001"])",
         SpendCmdFailure{RPC_ERR_INVALID_PARAMETER, "txfee cannot be more than wallet max tx fee (0.10000000 VKIV/kvB)"}},
        {"settxfee with nine decimals", "w", "settxfee", R"(["0.000010001"])", SpendCmdFailure{RPC_ERR_TYPE, "Invalid amount"}},
        {"settxfee negative", "w", "settxfee", "[-1]", SpendCmdFailure{RPC_ERR_TYPE, "Amount out of range"}},
    };
    // All rows share one node and its two wallets. That works because the refused calls leave
    // nothing behind and, of the accepted ones, just settxfee changes a wallet.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Comparing optionals covers both directions: an unexpected success differs from a listed
        // failure, and an unexpected failure differs from an empty one.
        EXPECT_EQ(SpendCmdFails(node, row.wallet, row.method, row.params), row.failure);
    }
    // The last accepted rate stays; nothing was sent or stored by any row.
    {
        // The wallet handle is declared before the guard, so the mutex is released before the
        // handle goes.
        const auto wallet{node.GetWallet("w")};
        std::lock_guard<RecursiveMutex> lock(wallet->m_wallet_mutex);
        // 0.1 coin is 10,000,000 units, set by the row at the maximum. Three refused rates follow
        // it, one above the maximum, one with nine decimals and one negative, and none of them may
        // replace it or reset it to zero.
        EXPECT_EQ(wallet->m_pay_tx_fee_rate, CFeeRate{10000000});
    }
    for (const std::string name : {"w", "enc"}) {
        const auto wallet{node.GetWallet(name)};
        std::lock_guard<RecursiveMutex> lock(wallet->m_wallet_mutex);
        // An empty transaction map shows that the refused sends did not leave a half-made
        // transaction, and that signing the unknown input did not add one.
        EXPECT_TRUE(wallet->mapWallet.empty()) << name;
    }
}

TEST(WalletSpendCommands, ResultsAsDocumented)
{
    // A fresh node has no fee estimates, so without this rate the sends below would end in the
    // "Fallbackfee is disabled" error of the previous test.
    WalletRpcNode node{{.args = {{"-fallbackfee", "0.0002"}}}};
    node.Call("createwallet", JsonArgs("w"));
    // A mature coinbase of the builder's chain pays the wallet; the next block confirms it.
    const auto own_dest{node.GetWallet("w")->GetNewDestination(OutputType::BECH32, "")};
    // The address request can fail, and the next line reads its value, so the test must stop here
    // in that case.
    ASSERT_TRUE(own_dest);
    const CScript own{GetScriptForDestination(*own_dest)};
    const std::vector<COutPoint> coinbase{node.m_builder.CoinbaseOutputs(1)};
    test_chain::BlockOptions opts;
    // Not before the wallet's keys, whose blocks it would not look into.
    opts.time = static_cast<uint32_t>(std::max<int64_t>(GetTime(), node.Tip()->GetBlockTime() + 1));
    // Gives the wallet a single confirmed output of 10 coins. Everything later is paid from it, so
    // after the first send the wallet has to spend its own unconfirmed change.
    node.MineAndSubmit({node.m_builder.Spend(coinbase, {{test_chain::OutputKind::UNKNOWN, 10 * COIN, 0, {}, own}})}, opts);
    // The wallet learns of blocks through queued notifications. Without this wait the first send
    // could run before the 10 coins are seen and fail for lack of funds.
    node.GetWallet("w")->BlockUntilSyncedToCurrentChain();
    const std::string payee{EncodeDestination(WitnessV0KeyHash(test_chain::KeyFromText("p").GetPubKey()))};

    // Each result passes the documentation check of the table (-rpcdoccheck is on).
    const auto call = [&](const std::string& method, UniValue params) {
        // Two handlers are needed because RPC errors are thrown as plain JSON values that do not
        // derive from std::exception. Either one records the failure with the command's name.
        try {
            return node.CallWallet("w", method, std::move(params));
        } catch (const std::exception& e) {
            ADD_FAILURE() << method << ": " << e.what();
        } catch (const UniValue& e) {
            ADD_FAILURE() << method << ": " << e.write();
        }
        // After a failure the caller gets null, so the checks that follow fail too but the name of
        // the command is already in the output.
        return UniValue{};
    };
    const UniValue txid{call("sendtoaddress", JsonArgs(payee, "0.5"))};
    // Stops here when the send failed, as the null value returned then is not a string.
    ASSERT_TRUE(txid.isStr());
    // The arguments go by position, and the nulls leave minconf, the fee-paying outputs,
    // replaceability, target and mode at their defaults. The 3 is the explicit fee rate and the
    // final true asks for the verbose result, which is an object and not a bare id.
    const UniValue verbose{call("sendmany", JsonArgs("", UniValue{[&] {
        UniValue amounts{UniValue::VType::Object};
        amounts.pushKV(payee, "0.25");
        // This key is not an address: its value is hex to be carried in an output of its own.
        amounts.pushKV("data", "cafe");
        return amounts;
    }()}, UniValue{}, "note", UniValue{}, UniValue{}, UniValue{}, UniValue{}, 3, true))};
    // The keys are compared as a list, so their order counts as well as their names.
    EXPECT_EQ(verbose.getKeys(), (std::vector<std::string>{"txid", "fee_reason"}));
    // The explicit rate of 3 is reported under this reason, although settxfee has not been called
    // yet in this test and a fallback rate is configured.
    EXPECT_EQ(verbose["fee_reason"].get_str(), "PayTxFee set");

    // Starts with no inputs and one output of 1 coin; the funding call has to choose the inputs
    // and add the change.
    CMutableTransaction unfunded;
    unfunded.vout.emplace_back(COIN, CScript() << OP_TRUE);
    const UniValue funded{call("fundrawtransaction", JsonArgs(EncodeHexTx(CTransaction{unfunded})))};
    EXPECT_EQ(funded.getKeys(), (std::vector<std::string>{"hex", "fee", "changepos"}));
    CMutableTransaction tx;
    // Decoding fills the transaction that the output checks below read, so a failure must stop the
    // test.
    ASSERT_TRUE(DecodeHexTx(tx, funded["hex"].get_str()));
    // The bare script output comes back byte for byte at its place.
    const int changepos{funded["changepos"].getInt<int>()};
    // One output was given and one is change. This has to hold before the next line picks an
    // index.
    ASSERT_EQ(tx.vout.size(), 2u);
    // The payment sits wherever the change does not: with change at 0 it is at 1, otherwise at 0.
    EXPECT_EQ(tx.vout.at(changepos == 0 ? 1 : 0).scriptPubKey, CScript() << OP_TRUE);
    const UniValue signed_tx{call("signrawtransactionwithwallet", JsonArgs(funded["hex"]))};
    EXPECT_EQ(signed_tx.getKeys(), (std::vector<std::string>{"hex", "complete"}));
    // The funding call took the inputs from this wallet, which is unencrypted and holds their
    // keys, so one signing pass completes the transaction.
    EXPECT_TRUE(signed_tx["complete"].get_bool());
    EXPECT_TRUE(call("settxfee", JsonArgs("0.0002")).get_bool());
}

/** settxfee on an RPC thread while the send page's fee label asks the wallet interface for the
 *  fee of its coin control: the label reads the rate the command writes, each read one of the
 *  rates set (ThreadSanitizer sees the two threads). */
TEST(WalletFeeRateThreads, ASetTxFeeBesideTheSendPagesFeeLabel)
{
    WalletRpcNode node;
    node.Call("createwallet", JsonArgs("w"));
    // Wraps the same wallet object that the command reaches by name, so both threads work on one
    // stored fee rate.
    const std::unique_ptr<interfaces::Wallet> wallet{interfaces::MakeWallet(node.Context(), node.GetWallet("w"))};
    const std::vector<std::string> rates{"0.0002", "0.0003"};
    std::thread setter{[&] {
        // The index alternates the two rates and ends at 199, which is odd, so the last rate set
        // is "0.0003". The final check depends on this.
        for (int i = 0; i < 200; ++i) {
            UniValue params;
            params.read("[" + rates[i % 2] + "]");
            // Nothing in this thread catches, so an error thrown by the call would end the whole
            // test program and not just this test.
            node.CallWallet("w", "settxfee", params);
        }
    }};
    // No rate is set in it, so the wallet's own rate applies. The qualified name still finds the
    // namespace although a local variable has the same name, since variables are ignored in front
    // of "::".
    const wallet::CCoinControl coin_control;
    for (int i = 0; i < 200; ++i) {
        FeeReason reason;
        // For a size of 1,000 the fee equals the rate per thousand, so 0.0002 gives 20,000 units
        // and 0.0003 gives 30,000.
        const CAmount fee{wallet->getMinimumFee(1000, coin_control, nullptr, &reason)};
        // Before the first call the wallet estimates, and falls back to the floor without estimates.
        if (reason == FeeReason::PayTxFeeSet) EXPECT_TRUE(fee == 20000 || fee == 30000) << fee;
    }
    // The thread uses the node and the rates by reference and must end before they do. The checks
    // in the loop are non-fatal, so a failed one cannot skip this join.
    setter.join();
    FeeReason reason;
    // With the writer finished the result no longer depends on timing: the last rate, 0.0003, must
    // have stayed.
    EXPECT_EQ(wallet->getMinimumFee(1000, coin_control, nullptr, &reason), 30000);
    EXPECT_EQ(reason, FeeReason::PayTxFeeSet);
}
