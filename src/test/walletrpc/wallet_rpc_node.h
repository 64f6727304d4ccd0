#ifndef VORLENT_TEST_WALLETRPC_WALLET_RPC_NODE_H
#define VORLENT_TEST_WALLETRPC_WALLET_RPC_NODE_H

// A node with wallets, driven as vorlentd drives them, for the wallet commands' tests.
//
// Usage:
//     walletrpc_test::WalletRpcNode node;                 // verified, loaded, started; no wallet
//     node.Call("createwallet", walletrpc_test::JsonArgs("w1"));
//     UniValue info{node.CallWallet("w1", "getwalletinfo")};   // on "/wallet/w1"
//     UniValue error{node.Error("getwalletinfo", {}, "/")};    // the error object, null on success
//     node.MineTo("w1", 101);                              // coinbases to new addresses of w1
//     std::shared_ptr<wallet::CWallet> w{node.GetWallet("w1")};
//
// Options forced in gArgs before verification (-wallet, -walletdir, -flushwallet=0,
// -deprecatedrpc=create_bdb...; -keypool is 20 unless given) come with WalletRpcNodeOptions; `start = false` leaves
// Verify(), Load() and Start() to the test, whose messages (initWarning, initError) collect in
// Messages(). The loader is the real one (interfaces::MakeWalletLoader) on the node's chain;
// its commands sit in tableRPC while the node lives. Wallets live under WalletDir(), the
// settings file at SettingsFile(). One node at a time per process: it owns gArgs' wallet
// options, the RPC options and the "wallet" setting while it lives.

#include <common/args.h>
#include <interfaces/chain.h>
#include <interfaces/wallet.h>
#include <key_io.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <scheduler.h>
#include <tinyformat.h>
#include <script/script.h>
#include <test/walletnode/forward_chain.h>
#include <test/walletnode/wallet_node.h>
#include <univalue/univalue.h>
#include <util/fs.h>
#include <util/time.h>
#include <util/translation.h>
#include <wallet/context.h>
#include <wallet/wallet.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace walletrpc_test {

/** A JSON array of the arguments, in order. */
template <typename... Args>
UniValue JsonArgs(Args&&... args)
{
    UniValue params{UniValue::VType::Array};
    (params.push_back(UniValue{std::forward<Args>(args)}), ...);
    return params;
}

/** A call's error as "<code> <message>", or "no error": one line a test compares whole. */
inline std::string Answer(const UniValue& error)
{
    return error.isNull() ? "no error" : strprintf("%d %s", error["code"].getInt<int>(), error["message"].get_str());
}

/** The endpoint of a wallet name: "/wallet/" and every byte but the unreserved ones as %XX. */
inline std::string WalletUri(const std::string& name)
{
    std::string uri{"/wallet/"};
    for (const unsigned char c : name) {
        const bool unreserved{(c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~'};
        if (unreserved) {
            uri += static_cast<char>(c);
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof(escaped), "%%%02X", c);
            uri += escaped;
        }
    }
    return uri;
}

/** The node's chain for the loader: start-up messages are recorded (not shown), the rest
 *  goes to the node. */
class MessageChain : public walletnode_test::ForwardChain
{
public:
    using ForwardChain::ForwardChain;

    void initMessage(const std::string&) override {}
    void initWarning(const bilingual_str& message) override { Record("warning: " + message.original); }
    void initError(const bilingual_str& message) override { Record("error: " + message.original); }
    bool isReadyToBroadcast() override
    {
        ++m_broadcast_asks;
        return ForwardChain::isReadyToBroadcast();
    }

    //! "warning: <text>" and "error: <text>", in order; taken out.
    std::vector<std::string> Take()
    {
        std::lock_guard<std::mutex> lock{m_mutex};
        return std::exchange(m_messages, {});
    }

    //! How often the wallets asked whether they may broadcast (the resend task does).
    std::atomic<int> m_broadcast_asks{0};

private:
    void Record(std::string line)
    {
        std::lock_guard<std::mutex> lock{m_mutex};
        m_messages.push_back(std::move(line));
    }
    std::mutex m_mutex;
    std::vector<std::string> m_messages;
};

struct WalletRpcNodeOptions {
    //! Forced in gArgs before the loader verifies; a name given twice is a list ("-wallet").
    std::vector<std::pair<std::string, std::string>> args;
    //! Verify, load and start the wallets as start-up does.
    bool start{true};
    //! A data directory an earlier node of the mature chain left, to start on in place of a
    //! new one (see ServiceNode); it must outlive the node.
    const fs::path* datadir{nullptr};
};

class WalletRpcNode : public walletnode_test::WalletNode
{
public:
    explicit WalletRpcNode(WalletRpcNodeOptions options = {}) : WalletNode{NoWallet{}, true, true, options.datadir}, m_message_chain{Chain()}
    {
        fs::create_directories(WalletDir());
        // The loader reads the process's arguments, as in vorlentd; the chain's settings too.
        m_context.args = &gArgs;
        gArgs.LockSettings([&](common::Settings& settings) {
            for (const auto& [name, value] : options.args) {
                const std::string key{name.substr(1)};
                common::SettingsValue& forced{settings.forced_values[key]};
                if (key == "wallet" || key == "deprecatedrpc") {
                    if (!forced.isArray()) forced.setArray();
                    forced.push_back(value);
                } else {
                    forced = value;
                }
            }
            settings.forced_values["rpcdoccheck"] = "1";
            // Small key pools: a new wallet derives eight of them.
            settings.forced_values.try_emplace("keypool", "20");
        });
        gArgs.ClearPathCache();
        SetRPCOptions(RPCOptionsFromArgs(gArgs));
        if (RPCIsInWarmup(nullptr)) SetRPCWarmupFinished();

        m_loader = interfaces::MakeWalletLoader(m_message_chain, gArgs);
        m_loader->registerRpcs();
        if (options.start) {
            EXPECT_TRUE(Verify());
            EXPECT_TRUE(Load());
            Start();
        }
    }
    //! Virtual: a GUI test owns a case's node (SweepNode) through this class.
    virtual ~WalletRpcNode()
    {
        SyncEvents();
        m_loader.reset();
        gArgs.LockSettings([](common::Settings& settings) {
            settings.forced_values.clear();
            settings.rw_settings.erase("wallet");
        });
        // The data directory's, as the index node forced it.
        gArgs.ForceSetArg("-datadir", fs::PathToString(DataDir()));
        gArgs.ClearPathCache();
        SetRPCOptions(RPCOptionsFromArgs(gArgs));
        m_context.args = &m_args;
    }

    bool Verify() { return m_loader->verify(); }
    bool Load() { return m_loader->load(); }
    /** The loader's start on the fixture's scheduler, which no thread serves: its periodic
     *  tasks wait there until a test runs them. */
    void Start() { m_loader->start(m_scheduler); }

    interfaces::WalletLoader& Loader() { return *m_loader; }
    wallet::WalletContext& Context() { return *m_loader->context(); }
    CScheduler& Scheduler() { return m_scheduler; }
    std::vector<std::string> Messages() { return m_message_chain.Take(); }
    MessageChain& LoaderChain() { return m_message_chain; }

    fs::path WalletDir() const { return DataDir() / "regtest" / "wallets"; }
    fs::path SettingsFile() const { return DataDir() / "regtest" / "settings.json"; }

    /** The request the table gets: the node's context, which the loader's wrapper replaces. */
    JSONRPCRequest Request(const std::string& method, UniValue params, const std::string& uri)
    {
        JSONRPCRequest request;
        request.method = method;
        request.params = std::move(params);
        request.uri = uri;
        request.context = &m_context;
        return request;
    }
    /** The result through tableRPC; an RPC error is thrown as the JSON error object. */
    UniValue Call(const std::string& method, UniValue params = UniValue{UniValue::VType::Array}, const std::string& uri = "")
    {
        return tableRPC.execute(Request(method, std::move(params), uri));
    }
    UniValue CallWallet(const std::string& wallet, const std::string& method, UniValue params = UniValue{UniValue::VType::Array})
    {
        return Call(method, std::move(params), WalletUri(wallet));
    }
    /** The error object of a call that fails; null when it succeeds. */
    UniValue Error(const std::string& method, UniValue params = UniValue{UniValue::VType::Array}, const std::string& uri = "")
    {
        try {
            Call(method, std::move(params), uri);
        } catch (const UniValue& error) {
            return error;
        }
        return {};
    }

    std::shared_ptr<wallet::CWallet> GetWallet(const std::string& name) { return wallet::GetWallet(Context(), name); }

    /** Mines n blocks whose coinbases pay new bech32 addresses of the loaded wallet (one per
     *  block), timed from now on, and waits until the wallet has seen them; the last address. */
    CTxDestination MineTo(const std::string& wallet_name, int n)
    {
        const std::shared_ptr<wallet::CWallet> wallet{GetWallet(wallet_name)};
        EXPECT_TRUE(wallet) << wallet_name;
        if (!wallet) return CNoDestination{};
        CTxDestination dest;
        for (int i = 0; i < n; ++i) {
            util::Result<CTxDestination> got{wallet->GetNewDestination(OutputType::BECH32, "")};
            EXPECT_TRUE(got) << util::ResultErrorString(got).original;
            if (!got) return CNoDestination{};
            dest = *got;
            test_chain::BlockOptions opts;
            opts.coinbase_script = GetScriptForDestination(dest);
            // Not before the wallet's keys, whose blocks the wallet would not look into.
            opts.time = static_cast<uint32_t>(std::max<int64_t>(GetTime(), Tip()->GetBlockTime() + 1));
            EXPECT_TRUE(Submit(m_builder.Mine({}, opts)));
        }
        SyncEvents();
        wallet->BlockUntilSyncedToCurrentChain();
        return dest;
    }

private:
    MessageChain m_message_chain;
    CScheduler m_scheduler;
    std::unique_ptr<interfaces::WalletLoader> m_loader;
};

} // namespace walletrpc_test

#endif // VORLENT_TEST_WALLETRPC_WALLET_RPC_NODE_H
