#include <wallet/rpc/coins.h>

#include <core_io.h>
#include <key_io.h>
#include <policy/feerate.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <wallet/receive.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet.h>

#include <mutex>
#include <set>
#include <vector>

namespace wallet {
namespace {
using Type = RPCArg::Type;
using RType = RPCResult::Type;
using WalletLock = std::lock_guard<RecursiveMutex>;

/** The value the wallet received at the scripts of an address, or of a label's own addresses,
 *  in transactions of the minimum depth: spent outputs count, and outputs the wallet paid to
 *  itself. */
CAmount GetReceivedTotal(const CWallet& wallet, const UniValue& params, bool by_label) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex)
{
    std::vector<CTxDestination> addresses;
    if (by_label) {
        const std::string label{LabelFromValue(params[0])};
        addresses = wallet.ListAddrBookAddresses(CWallet::AddrBookFilter{label});
        if (addresses.empty()) throw JSONRPCError(RPC_ERR_WALLET, "Label not found in wallet");
    } else {
        const CTxDestination dest{DecodeDestination(params[0].get_str())};
        if (!IsValidDestination(dest)) throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, "Invalid Vorlent address");
        addresses.push_back(dest);
    }

    std::set<CScript> scripts;
    for (const CTxDestination& dest : addresses) {
        CScript script{GetScriptForDestination(dest)};
        if (wallet.IsMine(script)) scripts.insert(std::move(script));
    }
    if (scripts.empty()) throw JSONRPCError(RPC_ERR_WALLET, "Address not found in wallet");

    const int min_depth{params[1].isNull() ? 1 : params[1].getInt<int>()};
    const bool include_immature{!params[2].isNull() && params[2].get_bool()};

    CAmount total{0};
    for (const auto& [_, wtx] : wallet.mapWallet) {
        const int depth{wallet.GetTxDepthInMainChain(wtx)};
        if (depth < min_depth || (wtx.IsCoinBase() && depth < 1) || (wallet.IsTxImmatureCoinBase(wtx) && !include_immature)) continue;
        for (const CTxOut& txout : wtx.m_tx->vout) {
            if (scripts.count(txout.scriptPubKey)) total += txout.nValue;
        }
    }
    return total;
}

UniValue ReceivedCommand(const JSONRPCRequest& request, bool by_label)
{
    const std::shared_ptr<const CWallet> pwallet = GetWalletForJSONRPCRequest(request);
    const CWallet& wallet = *pwallet;
    wallet.BlockUntilSyncedToCurrentChain();
    WalletLock lock(wallet.m_wallet_mutex);
    return ValueFromAmount(GetReceivedTotal(wallet, request.params, by_label));
}

std::vector<RPCResult> BalanceStateResults()
{
    return {
        {RType::AMOUNT, "trusted", "trusted balance (outputs created by the wallet or confirmed outputs)"},
        {RType::AMOUNT, "untrusted_pending", "untrusted pending balance (outputs created by others that are in the mempool)"},
        {RType::AMOUNT, "immature", "balance from immature coinbase outputs"},
    };
}
} // namespace

RPCHelpMan getreceivedbyaddress()
{
    return RPCHelpMan{
        "getreceivedbyaddress",
        "\nReturns the total amount received by the given address in transactions with at least minconf confirmations.\n",
        {
            {"address", Type::STR, RPCArg::Optional::REQUIRED, "The address for transactions."},
            {"minconf", Type::NUM, RPCArg::Default{1}, "Only include transactions confirmed at least this many times."},
            {"include_immature_coinbase", Type::BOOL, RPCArg::Default{false}, "Include immature coinbase transactions."},
        },
        RPCResult{RType::AMOUNT, "amount", "The total amount in " + CURRENCY_UNIT + " received at this address."},
        RPCExamples{"\nThe amount from transactions with at least 1 confirmation\n" + HelpExampleCli("getreceivedbyaddress", "\"" + EXAMPLE_ADDRESS[0] + "\"") +
                    "\nThe amount including unconfirmed transactions, zero confirmations\n" + HelpExampleCli("getreceivedbyaddress", "\"" + EXAMPLE_ADDRESS[0] + "\" 0") +
                    "\nThe amount with at least 6 confirmations\n" + HelpExampleCli("getreceivedbyaddress", "\"" + EXAMPLE_ADDRESS[0] + "\" 6") +
                    "\nThe amount with at least 6 confirmations including immature coinbase outputs\n" +
                    HelpExampleCli("getreceivedbyaddress", "\"" + EXAMPLE_ADDRESS[0] + "\" 6 true") +
                    "\nAs a JSON-RPC call\n" + HelpExampleRpc("getreceivedbyaddress", "\"" + EXAMPLE_ADDRESS[0] + "\", 6")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue { return ReceivedCommand(request, /*by_label=*/false); },
    };
}

RPCHelpMan getreceivedbylabel()
{
    return RPCHelpMan{
        "getreceivedbylabel",
        "\nReturns the total amount received by addresses with <label> in transactions with at least [minconf] confirmations.\n",
        {
            {"label", Type::STR, RPCArg::Optional::REQUIRED, "The selected label, may be the default label using \"\"."},
            {"minconf", Type::NUM, RPCArg::Default{1}, "Only include transactions confirmed at least this many times."},
            {"include_immature_coinbase", Type::BOOL, RPCArg::Default{false}, "Include immature coinbase transactions."},
        },
        RPCResult{RType::AMOUNT, "amount", "The total amount in " + CURRENCY_UNIT + " received for this label."},
        RPCExamples{"\nAmount received by the default label with at least 1 confirmation\n" + HelpExampleCli("getreceivedbylabel", "\"\"") +
                    "\nAmount received at the tabby label including unconfirmed amounts with zero confirmations\n" + HelpExampleCli("getreceivedbylabel", "\"tabby\" 0") +
                    "\nThe amount with at least 6 confirmations\n" + HelpExampleCli("getreceivedbylabel", "\"tabby\" 6") +
                    "\nThe amount with at least 6 confirmations including immature coinbase outputs\n" + HelpExampleCli("getreceivedbylabel", "\"tabby\" 6 true") +
                    "\nAs a JSON-RPC call\n" + HelpExampleRpc("getreceivedbylabel", "\"tabby\", 6, true")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue { return ReceivedCommand(request, /*by_label=*/true); },
    };
}

RPCHelpMan getbalance()
{
    return RPCHelpMan{
        "getbalance",
        "\nReturns the total available balance.\n"
        "The available balance is what the wallet considers currently spendable, and is\n"
        "thus affected by options which limit spendability such as -spendzeroconfchange.\n",
        {
            {"dummy", Type::STR, RPCArg::Optional::OMITTABLE, "Remains for backward compatibility. Must be excluded or set to \"*\"."},
            {"minconf", Type::NUM, RPCArg::Default{0}, "Only include transactions confirmed at least this many times."},
            {"include_watchonly", Type::BOOL, RPCArg::DefaultText{"true for watch-only wallets, otherwise false"}, "Also include balance in watch-only addresses (see 'importaddress')"},
            {"avoid_reuse", Type::BOOL, RPCArg::Default{true}, "(only available if avoid_reuse wallet flag is set) Do not include balance in dirty outputs; addresses are considered dirty if they have previously been used in a transaction."},
        },
        RPCResult{RType::AMOUNT, "amount", "The total amount in " + CURRENCY_UNIT + " received for this wallet."},
        RPCExamples{"\nThe total amount in the wallet with 0 or more confirmations\n" + HelpExampleCli("getbalance", "") +
                    "\nThe total amount in the wallet with at least 6 confirmations\n" + HelpExampleCli("getbalance", "\"*\" 6") +
                    "\nAs a JSON-RPC call\n" + HelpExampleRpc("getbalance", "\"*\", 6")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<const CWallet> pwallet = GetWalletForJSONRPCRequest(request);
            const CWallet& wallet = *pwallet;
            wallet.BlockUntilSyncedToCurrentChain();
            WalletLock lock(wallet.m_wallet_mutex);

            const std::string* dummy{self.ArgValue<const std::string*>(0)};
            if (dummy && *dummy != "*") throw JSONRPCError(RPC_ERR_DEPRECATED, "dummy first argument must be excluded or set to \"*\".");
            const int min_depth{request.params[1].isNull() ? 0 : request.params[1].getInt<int>()};
            const bool include_watchonly{ParseIncludeWatchonly(request.params[2], wallet)};
            const bool avoid_reuse{GetAvoidReuseFlag(wallet, request.params[3])};

            const Balance bal{GetBalance(wallet, min_depth, avoid_reuse)};
            return ValueFromAmount(bal.m_mine_trusted + (include_watchonly ? bal.m_watchonly_trusted : 0));
        },
    };
}

RPCHelpMan getunconfirmedbalance()
{
    return RPCHelpMan{
        "getunconfirmedbalance",
        "DEPRECATED\nIdentical to getbalances().mine.untrusted_pending\n",
        {},
        RPCResult{RType::NUM, "", "The balance"},
        RPCExamples{""},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<const CWallet> pwallet = GetWalletForJSONRPCRequest(request);
            const CWallet& wallet = *pwallet;
            wallet.BlockUntilSyncedToCurrentChain();
            WalletLock lock(wallet.m_wallet_mutex);
            return ValueFromAmount(GetBalance(wallet).m_mine_untrusted_pending);
        },
    };
}

RPCHelpMan getbalances()
{
    return RPCHelpMan{
        "getbalances",
        "Returns an object with all balances in " + CURRENCY_UNIT + ".\n",
        {},
        RPCResult{RType::OBJ, "", "", {
            {RType::OBJ, "mine", "balances from outputs that the wallet can sign", [] {
                 std::vector<RPCResult> mine{BalanceStateResults()};
                 mine.push_back({RType::AMOUNT, "used", /*optional=*/true, "(only present if avoid_reuse is set) balance from coins sent to addresses that were previously spent from (potentially privacy violating)"});
                 return mine;
             }()},
            {RType::OBJ, "watchonly", /*optional=*/true, "watchonly balances (not present if wallet does not watch anything)", BalanceStateResults()},
            LAST_PROCESSED_BLOCK_RESULT,
        }},
        RPCExamples{HelpExampleCli("getbalances", "") + HelpExampleRpc("getbalances", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<const CWallet> pwallet = GetWalletForJSONRPCRequest(request);
            const CWallet& wallet = *pwallet;
            wallet.BlockUntilSyncedToCurrentChain();
            WalletLock lock(wallet.m_wallet_mutex);

            const Balance bal{GetBalance(wallet)};
            UniValue balances(UniValue::VType::Object);
            UniValue mine(UniValue::VType::Object);
            mine.pushKV("trusted", ValueFromAmount(bal.m_mine_trusted));
            mine.pushKV("untrusted_pending", ValueFromAmount(bal.m_mine_untrusted_pending));
            mine.pushKV("immature", ValueFromAmount(bal.m_mine_immature));
            if (wallet.IsWalletFlagSet(WALLET_FLAG_AVOID_REUSE)) {
                // Immature coinbases never enter "used": only the spendable states are compared.
                const Balance full{GetBalance(wallet, /*min_depth=*/0, /*avoid_reuse=*/false)};
                mine.pushKV("used", ValueFromAmount(full.m_mine_trusted + full.m_mine_untrusted_pending - bal.m_mine_trusted - bal.m_mine_untrusted_pending));
            }
            balances.pushKV("mine", std::move(mine));
            const LegacyScriptPubKeyMan* legacy = wallet.GetLegacyScriptPubKeyMan();
            if (legacy && legacy->HaveWatchOnly()) {
                UniValue watchonly(UniValue::VType::Object);
                watchonly.pushKV("trusted", ValueFromAmount(bal.m_watchonly_trusted));
                watchonly.pushKV("untrusted_pending", ValueFromAmount(bal.m_watchonly_untrusted_pending));
                watchonly.pushKV("immature", ValueFromAmount(bal.m_watchonly_immature));
                balances.pushKV("watchonly", std::move(watchonly));
            }
            AppendLastProcessedBlock(balances, wallet);
            return balances;
        },
    };
}
} // namespace wallet
