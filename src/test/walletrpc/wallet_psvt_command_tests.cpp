// The PSVT and fee-bumping commands through the node's RPC table, as the wallet loader registers
// them (results checked against their documentation): a funded PSVT signed by the wallet, the
// sighash names, send's outcomes, sendall's shares, and bumpfee's replacement and refusals.
#include <test/walletrpc/wallet_rpc_node.h>

#include <consensus/amount.h>
#include <core_io.h>
#include <key_io.h>
#include <policy/feerate.h>
#include <policy/policy.h>
#include <primitives/transaction.h>
#include <psvt.h>
#include <rpc/protocol.h>
#include <rpc/util.h>
#include <util/strencodings.h>
#include <test/node/util/chain_builder.h>
#include <univalue/univalue.h>
#include <util/time.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <gtest/gtest.h>

#include <algorithm>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

using walletrpc_test::WalletRpcNode;

namespace {

// Gives each test a fresh node with a funded wallet, sends it parameters written as JSON text, and
// compares the reply's keys, amounts and errors with literal expectations. PsvtCmdCall serves
// where a result is wanted and PsvtCmdFails where a refusal is, both parsing through PsvtCmdJson.
// PsvtCmdNode's constructor finishes the funding and the wallet's sync before a test spends.
// Within a test the order of calls matters, since an earlier payment or bump decides which coins
// and transactions later calls meet. The last test also goes below the RPC layer, editing a stored
// record and reading it back from the wallet's database.
struct PsvtCmdFailure {
    int code;
    std::string message;
    // Lets a check compare code and text in one step, also against the optional that PsvtCmdFails
    // returns: an empty optional equals no failure, so a call that unexpectedly succeeds fails the
    // check.
    bool operator==(const PsvtCmdFailure&) const = default;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the struct's own
// namespace; without it a mismatch would print as raw bytes.
void PrintTo(const PsvtCmdFailure& f, std::ostream* os) { *os << f.code << " " << f.message; }

UniValue PsvtCmdJson(const std::string& text)
{
    // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void.
    // Malformed text is reported with its content and the test runs on.
    UniValue v;
    EXPECT_TRUE(v.read(text)) << text;
    return v;
}

UniValue PsvtCmdCall(WalletRpcNode& node, const std::string& wallet, const std::string& method, const std::string& params)
{
    return node.CallWallet(wallet, method, PsvtCmdJson(params));
}

std::optional<PsvtCmdFailure> PsvtCmdFails(WalletRpcNode& node, const std::string& wallet, const std::string& method, const std::string& params)
{
    // The method goes to the wallet's own URI, so the refusal is that of the named wallet. A null
    // error means the call succeeded and becomes an empty optional.
    const UniValue error{node.Error(method, PsvtCmdJson(params), walletrpc_test::WalletUri(wallet))};
    if (error.isNull()) return std::nullopt;
    return PsvtCmdFailure{error["code"].getInt<int>(), error["message"].get_str()};
}

// The key is derived from the name and is not given to a wallet here, so what is paid to such an
// address leaves the balance of "w".
std::string PsvtCmdPayee(const std::string& name) { return EncodeDestination(WitnessV0KeyHash(test_chain::KeyFromText(name).GetPubKey())); }

CMutableTransaction PsvtCmdTx(const std::string& hex)
{
    CMutableTransaction tx;
    EXPECT_TRUE(DecodeHexTx(tx, hex));
    return tx;
}

/** A node whose wallet "w" holds six confirmed coins of 1 VKIV, paying 10 kel/vB where no
 *  rate is given. */
struct PsvtCmdNode {
    WalletRpcNode node{walletrpc_test::WalletRpcNodeOptions{.args = {{"-fallbackfee", "0.0001"}}}};
    PsvtCmdNode()
    {
        node.Call("createwallet", walletrpc_test::JsonArgs("w"));
        const std::vector<COutPoint> coinbase{node.m_builder.CoinbaseOutputs(1)};
        // Running remainder of the coinbase value: each coin given to the wallet is taken off, and
        // what is left goes into one last output.
        CAmount rest{0};
        for (const COutPoint& out : coinbase) rest += node.m_builder.FindModelCoin(out)->coin.out.nValue;
        std::vector<test_chain::OutputSpec> outputs;
        for (int i = 0; i < 6; ++i) {
            const CTxDestination dest{DecodeDestination(node.CallWallet("w", "getnewaddress").get_str())};
            // The script is handed over ready made, because it must pay an address the wallet
            // itself issued. Each pass asks for a new address, so the six coins have separate
            // scripts.
            outputs.push_back({test_chain::OutputKind::UNKNOWN, COIN, 0, {}, GetScriptForDestination(dest)});
            rest -= COIN;
        }
        // The 10000 units held back are the transaction's fee. With inputs of 50 COIN, six go to
        // the wallet, 44 COIN less 10000 go to this output, and the outputs fall short of the
        // inputs by exactly 10000.
        outputs.push_back({test_chain::OutputKind::P2WPKH, rest - 10000});
        test_chain::BlockOptions opts;
        // Not before the wallet's keys, whose blocks the wallet would not look into.
        opts.time = static_cast<uint32_t>(std::max<int64_t>(GetTime(), node.Tip()->GetBlockTime() + 1));
        node.MineAndSubmit({node.m_builder.Spend(coinbase, outputs)}, opts);
        // The wallet handles blocks asynchronously; without this wait a test's first payment could
        // find no coins.
        node.GetWallet("w")->BlockUntilSyncedToCurrentChain();
    }
};

} // namespace

TEST(WalletPsvtCommands, FundedPsvtSignedByTheWallet)
{
    PsvtCmdNode n;
    WalletRpcNode& node{n.node};
    const std::string payee{PsvtCmdPayee("psvt payee")};
    // No inputs are named, so the wallet selects them, and the explicit rate of 2 takes the place
    // of the fallback rate.
    const UniValue funded{PsvtCmdCall(node, "w", "walletcreatefundedpsvt", R"([[], [{")" + payee + R"(": 1}], 0, {"fee_rate": 2}])")};
    // Compares the keys in order as well as by name, so an added, missing or moved field fails.
    EXPECT_EQ(funded.getKeys(), (std::vector<std::string>{"psvt", "fee", "changepos"}));
    PartiallySignedTransaction created;
    std::string error;
    // Fatal on failure, since the checks below read the decoded inputs and dereference the
    // transaction.
    ASSERT_TRUE(DecodeBase64PSVT(created, funded["psvt"].get_str(), error)) << error;
    // No signatures, but what the wallet knows: the previous transactions and the key paths.
    for (const PSVTInput& input : created.inputs) {
        EXPECT_TRUE(input.partial_signatures.empty() && input.final_script_witness.IsNull());
        EXPECT_TRUE(input.non_witness_utxo || !input.witness_utxo.IsNull());
        EXPECT_FALSE(input.vip32_derivs.empty());
    }
    // Change is certain here: the coins are 1 each, so a payment of 1 plus a fee needs at least
    // two of them, and nearly a whole coin is left over.
    EXPECT_GE(funded["changepos"].getInt<int>(), 0);
    // The fee as an amount: eight decimals.
    const std::string fee_text{funded["fee"].getValStr()};
    // Counts the point and what follows it: "0.00000282" has 10 characters with the point at index
    // 1, and 10 - 1 = 9.
    EXPECT_EQ(fee_text.size() - fee_text.find('.'), 9u) << fee_text;

    const UniValue processed{PsvtCmdCall(node, "w", "walletprocesspsvt", R"([")" + funded["psvt"].get_str() + R"("])")};
    EXPECT_EQ(processed.getKeys(), (std::vector<std::string>{"psvt", "complete", "hex"}));
    ASSERT_TRUE(processed["complete"].get_bool());
    const CMutableTransaction signed_tx{PsvtCmdTx(processed["hex"].get_str())};
    // The transaction id does not cover witness data, so signing must leave it as it was in the
    // unsigned PSVT.
    EXPECT_EQ(CTransaction{signed_tx}.GetHash(), created.tx->GetHash());

    // "DEFAULT" is the same as no name; a name must match exactly.
    const UniValue with_default{PsvtCmdCall(node, "w", "walletprocesspsvt", R"([")" + funded["psvt"].get_str() + R"(", true, "DEFAULT"])")};
    // Compares the complete hex, signatures included, which relies on signing the same transaction
    // twice giving the same signatures.
    EXPECT_EQ(with_default["hex"].get_str(), processed["hex"].get_str());
    const std::string unsigned_psvt{funded["psvt"].get_str()};
    // Wrong case, a space on either side of the bar, and a trailing space. Signing is switched off
    // in these calls, yet the name is still checked.
    for (const std::string name : {"all", "ALL |ANYONECANPAY", "ALL| ANYONECANPAY", "ALL "}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(PsvtCmdFails(node, "w", "walletprocesspsvt", R"([")" + unsigned_psvt + R"(", false, ")" + name + R"("])"),
                  (PsvtCmdFailure{RPC_ERR_INVALID_PARAMETER, "'" + name + "' is not a valid sighash parameter."}));
    }
    // Not finalised: signatures, no final scripts, no hex.
    const UniValue unfinished{PsvtCmdCall(node, "w", "walletprocesspsvt", R"([")" + unsigned_psvt + R"(", true, "ALL", true, false])")};
    // The "hex" field appears only with a complete transaction, so its absence goes together with
    // "complete" being false below.
    EXPECT_EQ(unfinished.getKeys(), (std::vector<std::string>{"psvt", "complete"}));
    EXPECT_FALSE(unfinished["complete"].get_bool());
    // Bytes after the PSVT.
    std::vector<unsigned char> bytes{DecodeBase64(unsigned_psvt).value()};
    // The extra byte is added to the decoded bytes and the whole is encoded again, so the base64
    // stays valid and the refusal comes from the PSVT decoding.
    bytes.push_back(0);
    EXPECT_EQ(PsvtCmdFails(node, "w", "walletprocesspsvt", "[\"" + EncodeBase64(bytes) + "\"]"),
              (PsvtCmdFailure{RPC_ERR_DESERIALIZATION, "TX decode failed extra data after PSVT"}));
}

TEST(WalletPsvtCommands, SendOutcomesAndSendallShares)
{
    PsvtCmdNode n;
    WalletRpcNode& node{n.node};
    const std::string payee{PsvtCmdPayee("send payee")};

    const UniValue sent{PsvtCmdCall(node, "w", "send", R"([{")" + payee + R"(": 1}])")};
    EXPECT_EQ(sent.getKeys(), (std::vector<std::string>{"txid", "complete"}));
    EXPECT_TRUE(node.Pool().get(ParseHashV(sent["txid"], "txid")));

    // The two nulls leave the confirmation target and the estimate mode unset, and 3 is the fee
    // rate. The transaction is signed and returned but not recorded, so the wallet does not know
    // its id afterwards and its coins remain for the sendall below.
    const UniValue kept{PsvtCmdCall(node, "w", "send", R"([{")" + payee + R"(": 1}, null, null, 3, {"add_to_wallet": false}])")};
    EXPECT_EQ(kept.getKeys(), (std::vector<std::string>{"psvt", "txid", "hex", "complete"}));
    EXPECT_EQ(PsvtCmdFails(node, "w", "gettransaction", R"([")" + kept["txid"].get_str() + R"("])"),
              (PsvtCmdFailure{RPC_ERR_INVALID_ADDRESS_OR_KEY, "Invalid or non-wallet transaction id"}));

    // sendall: a fixed amount first, then two bare addresses; the remainder split, the first
    // bare address in output order taking what does not divide.
    const std::string bare1{PsvtCmdPayee("bare one")};
    const std::string bare2{PsvtCmdPayee("bare two")};
    const std::string fixed{PsvtCmdPayee("fixed")};
    const UniValue all{PsvtCmdCall(node, "w", "sendall", R"([[{")" + fixed + R"(": 0.5}, ")" + bare2 + R"(", ")" + bare1 + R"("], null, null, 3])")};
    ASSERT_TRUE(all["complete"].get_bool());
    const CTransactionRef tx{node.Pool().get(ParseHashV(all["txid"], "txid"))};
    ASSERT_TRUE(tx);
    // One output for each recipient and none for change, since sendall spends everything.
    ASSERT_EQ(tx->vout.size(), 3u);
    EXPECT_EQ(tx->vout[0].nValue, COIN / 2);
    const CAmount a{tx->vout[1].nValue};
    const CAmount b{tx->vout[2].nValue};
    // A remainder of 7 units would split as 4 and 3, one of 8 as 4 and 4: the first share is equal
    // or one unit larger, never smaller.
    EXPECT_TRUE(a == b || a == b + 1) << a << " " << b;
    CTxDestination dest;
    ASSERT_TRUE(ExtractDestination(tx->vout[1].scriptPubKey, dest));
    // The call lists bare2 before bare1, so this ties the larger share to the order of the call.
    EXPECT_EQ(EncodeDestination(dest), bare2);
    // Zero also means that the unconfirmed change of the first send was swept along with the
    // confirmed coins.
    EXPECT_EQ(PsvtCmdCall(node, "w", "getbalances", "[]")["mine"]["trusted"].write(), "0.00000000");

    // The help's examples name amounts in the coin's unit.
    const std::string help{node.Call("help", PsvtCmdJson(R"(["send"])")).get_str()};
    // The newlines at both ends make this match a whole line of the help, not part of a longer
    // one.
    EXPECT_NE(help.find("\nSend 0.1 VKIV with a confirmation target of 6 blocks in economical fee estimate mode\n"), std::string::npos) << help;
    EXPECT_EQ(help.find("VNT"), std::string::npos);
}

TEST(WalletPsvtCommands, BumpfeeReplacesAndRefuses)
{
    PsvtCmdNode n;
    WalletRpcNode& node{n.node};
    const std::string payee{PsvtCmdPayee("bump payee")};
    const std::string txid{PsvtCmdCall(node, "w", "sendtoaddress", R"([")" + payee + R"(", 1])").get_str()};

    // 64 hex digits parse as a transaction id, so the refusal comes from the lookup in the wallet
    // and not from the format.
    const std::string unknown{std::string(64, '1')};
    // These run before any bump, while the transaction could still be replaced, so each refusal is
    // due to its own parameters. One that went through would make the later bumps fail.
    const std::vector<std::pair<std::string, PsvtCmdFailure>> refusals{
        {R"([")" + unknown + R"("])", {RPC_ERR_INVALID_ADDRESS_OR_KEY, "Invalid or non-wallet transaction id"}},
        {R"([")" + txid + R"(", {"outputs": []}])", {RPC_ERR_INVALID_PARAMETER, "Invalid parameter, output argument cannot be an empty array"}},
        {R"([")" + txid + R"(", {"outputs": {")" + payee + R"(": 0.5}, "original_change_index": 0}])",
         {RPC_ERR_INVALID_PARAMETER, "The options 'outputs' and 'original_change_index' are incompatible. You can only either specify a new set of outputs, or designate a change output to be recycled."}},
        {R"([")" + txid + R"(", {"confTarget": 2, "conf_target": 2}])",
         {RPC_ERR_INVALID_PARAMETER, "confTarget and conf_target options should not both be set. Use conf_target (confTarget is deprecated)."}},
        {R"([")" + txid + R"(", {"feerate": 2}])", {RPC_ERR_TYPE, "Unexpected key feerate"}},
    };
    for (const auto& [params, failure] : refusals) {
        SCOPED_TRACE(params);
        EXPECT_EQ(PsvtCmdFails(node, "w", "bumpfee", params), failure);
    }
    // The values just outside an unsigned 32-bit index: one below 0, and 2^32, one above the
    // largest, 4294967295. They are spliced in without quotes, so they arrive as JSON numbers.
    for (const std::string index : {"-1", "4294967296"}) {
        const auto failure{PsvtCmdFails(node, "w", "bumpfee", R"([")" + txid + R"(", {"original_change_index": )" + index + "}]")};
        ASSERT_TRUE(failure) << index;
        EXPECT_NE(failure->message.find("JSON integer out of range"), std::string::npos) << failure->message;
    }

    // Has to come before bumpfee: it only returns a PSVT and leaves the original unmarked, whereas
    // after a real bump the same call would be refused.
    const UniValue psvt{PsvtCmdCall(node, "w", "psvtbumpfee", R"([")" + txid + R"("])")};
    EXPECT_EQ(psvt.getKeys(), (std::vector<std::string>{"psvt", "origfee", "fee", "errors"}));
    const UniValue bumped{PsvtCmdCall(node, "w", "bumpfee", R"([")" + txid + R"("])")};
    EXPECT_EQ(bumped.getKeys(), (std::vector<std::string>{"txid", "origfee", "fee", "errors"}));
    EXPECT_TRUE(bumped["errors"].empty());
    EXPECT_GT(AmountFromValue(bumped["fee"]), AmountFromValue(bumped["origfee"]));
    EXPECT_TRUE(node.Pool().get(ParseHashV(bumped["txid"], "txid")));
    // Both transactions spend a common coin, so the pool can hold only one of them; the
    // replacement's entry implies the original's removal.
    EXPECT_FALSE(node.Pool().get(ParseHashV(UniValue{txid}, "txid")));
    const auto again{PsvtCmdFails(node, "w", "bumpfee", R"([")" + txid + R"("])")};
    ASSERT_TRUE(again);
    EXPECT_EQ(again->code, RPC_ERR_WALLET);
    EXPECT_EQ(again->message, "Cannot bump transaction " + txid + " which was already bumped by transaction " + bumped["txid"].get_str());

    node.Call("createwallet", PsvtCmdJson(R"(["wo", true])"));
    // This wallet does not know the transaction either, yet the answer is about private keys: that
    // check comes before the lookup of the id.
    EXPECT_EQ(PsvtCmdFails(node, "wo", "bumpfee", R"([")" + txid + R"("])"),
              (PsvtCmdFailure{RPC_ERR_WALLET, "bumpfee is not available with wallets that have private keys disabled. Use psvtbumpfee instead."}));
}

namespace {
//! The "replaced_by_txid" of a transaction's record as the wallet's file holds it (empty: none).
std::string PsvtCmdStoredMark(wallet::CWallet& wallet, const uint256& txid)
{
    wallet::CWalletTx stored{nullptr, wallet::TxStateInactive{}};
    // Reads from the database and not from the wallet's map in memory, so it shows what would
    // survive a reload. The blank record above is filled by this read.
    EXPECT_EQ(wallet.GetDatabase().MakeBatch()->Read(std::make_pair(wallet::DBKeys::TX, txid), stored), wallet::DatabaseRead::FOUND);
    const auto it = stored.mapValue.find("replaced_by_txid");
    return it == stored.mapValue.end() ? "" : it->second;
}
} // namespace

// A replacement stored while its original's mark was not (the mark's write refused): after a
// load the original counts as replaced, a second bump is refused, and the mark reaches the
// file with the original's next record write.
TEST(WalletPsvtCommands, ALoadedOriginalWhoseReplacementIsStoredIsNotBumpedAgain)
{
    PsvtCmdNode n;
    WalletRpcNode& node{n.node};
    const std::string txid{PsvtCmdCall(node, "w", "sendtoaddress", R"([")" + PsvtCmdPayee("bump payee") + R"(", 1])").get_str()};
    const std::string bumped{PsvtCmdCall(node, "w", "bumpfee", R"([")" + txid + R"("])")["txid"].get_str()};
    const uint256 original{ParseHashV(UniValue{txid}, "txid")};
    {
        // The inner block drops this reference and the lock before the wallet is unloaded below,
        // so the test does not keep the old wallet object in use.
        const std::shared_ptr<wallet::CWallet> w{node.GetWallet("w")};
        std::lock_guard<RecursiveMutex> lock(w->m_wallet_mutex);
        wallet::CWalletTx& wtx{w->mapWallet.at(original)};
        // Removes the mark in memory first, because the write below stores the record as it stands
        // there. The replacement's own record is left alone, which gives the state of a refused
        // mark write.
        wtx.mapValue.erase("replaced_by_txid");
        ASSERT_TRUE(wallet::WalletBatch(w->GetDatabase()).WriteTx(wtx));
        ASSERT_EQ(PsvtCmdStoredMark(*w, original), "");
    }
    // Reloading discards what the wallet held in memory, so the refusals that follow can rest only
    // on what was stored.
    node.Call("unloadwallet", PsvtCmdJson(R"(["w"])"));
    node.Call("loadwallet", PsvtCmdJson(R"(["w"])"));

    const std::string refusal{"Cannot bump transaction " + txid + " which was already bumped by transaction " + bumped};
    EXPECT_EQ(PsvtCmdFails(node, "w", "bumpfee", R"([")" + txid + R"("])"), (PsvtCmdFailure{RPC_ERR_WALLET, refusal}));
    EXPECT_EQ(PsvtCmdFails(node, "w", "psvtbumpfee", R"([")" + txid + R"("])"), (PsvtCmdFailure{RPC_ERR_WALLET, refusal}));
    // The mark is reported from the loaded wallet, although the file still lacks it, as the check
    // further down shows.
    EXPECT_EQ(PsvtCmdCall(node, "w", "gettransaction", R"([")" + txid + R"("])")["replaced_by_txid"].get_str(), bumped);
    const std::shared_ptr<wallet::CWallet> w{node.GetWallet("w")};
    // The load wrote nothing; the block that confirms the replacement conflicts the original,
    // whose record then carries the mark.
    EXPECT_EQ(PsvtCmdStoredMark(*w, original), "");
    // Taken from the pool before mining, because the block that confirms the transaction removes
    // it from there.
    const CTransactionRef replacement{node.Pool().get(ParseHashV(UniValue{bumped}, "txid"))};
    ASSERT_TRUE(replacement);
    test_chain::BlockOptions opts;
    // The later of the clock and one second past the tip, so the block's time moves forward even
    // when the clock lags: clock 900 and tip 1000 give 1001.
    opts.time = static_cast<uint32_t>(std::max<int64_t>(GetTime(), node.Tip()->GetBlockTime() + 1));
    node.MineAndSubmit({replacement}, opts);
    // The record is written while the wallet handles the new block, so both waits must come before
    // the file is read; otherwise the check could still see the old record.
    node.SyncEvents();
    w->BlockUntilSyncedToCurrentChain();
    EXPECT_EQ(PsvtCmdStoredMark(*w, original), bumped);
}
