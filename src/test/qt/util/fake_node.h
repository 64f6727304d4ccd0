/*
 * Provides an in-memory interfaces::Node for GUI tests. A test writes the public fields, the
 * getters return them, and the few setters change them so that the test can check what the GUI
 * asked for. Signals go the other way: the handle methods store the GUI's callbacks in registries,
 * and the test fires those. Changing a field notifies nobody, so a test that sets a new state must
 * also fire the matching registry; setNetworkActive is the one method that fires by itself.
 */
#ifndef VORLENT_TEST_QT_UTIL_FAKE_NODE_H
#define VORLENT_TEST_QT_UTIL_FAKE_NODE_H

#include <interfaces/handler.h>
#include <coins.h>
#include <interfaces/node.h>
#include <univalue/univalue.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qt_test {

/** The callbacks registered for one node signal; a test fires them. A handler's disconnect
 *  or destruction removes its callback. */
template <typename Fn>
class HandlerRegistry
{
public:
    // The caller must keep the returned handler, since dropping it removes the callback at once.
    // The cleanup holds its own reference to the map, so a handler may be destroyed after the
    // registry.
    std::unique_ptr<interfaces::Handler> Add(Fn fn)
    {
        // Ids are not reused, so a late disconnect cannot remove a callback that was added
        // afterwards.
        const int id = m_next++;
        m_fns->emplace(id, std::move(fn));
        return interfaces::MakeCleanupHandler([fns = m_fns, id] { fns->erase(id); });
    }
    // Walks a copy of the map, so a callback may disconnect itself or add others without breaking
    // the loop. One removed during the round is still called in that round, and one added waits
    // for the next. Callbacks run in the order they were registered, and whatever they return is
    // dropped.
    template <typename... Args>
    void Fire(Args&&... args)
    {
        // The arguments are passed on without std::forward because several callbacks may receive
        // them; moving them into the first would leave the second with emptied values.
        for (auto& [id, fn] : std::map<int, Fn>(*m_fns)) fn(args...);
    }
    // Counts the callbacks still connected, which lets a test check that the GUI has let go of its
    // handlers.
    size_t Size() const { return m_fns->size(); }

private:
    // Shared with the cleanup of every handler; a plain member would leave those cleanups with a
    // dangling reference once the registry is gone.
    std::shared_ptr<std::map<int, Fn>> m_fns{std::make_shared<std::map<int, Fn>>()};
    int m_next{0};
};

/** A node whose state the test sets: for the node states a real node is not put in cheaply.
 *  Start-up and shutdown do nothing; RPC answers come from the script. */
class FakeNode : public interfaces::Node
{
public:
    // State tests set.
    int num_blocks{0};
    int64_t last_block_time{0};
    // A negative height means there is no header tip: getHeaderTip then returns false and leaves
    // both of its outputs untouched. Height 0 counts as a tip.
    int header_height{-1};
    int64_t header_time{0};
    uint256 best_block_hash;
    double verification_progress{0};
    bool initial_download{false};
    bool loading_blocks{false};
    bool network_active{true};
    bool shutdown_requested{false};
    //! The proxy of every network; none when unset.
    std::optional<Proxy> proxy;
    CFeeRate dust_relay_fee{3000};
    NodesStats peers;
    banmap_t bans;
    std::map<CNetAddr, LocalAddressInfo> local_addresses;
    std::map<std::string, common::SettingsValue> rw_settings;
    // Written only by forceSetting. getPersistentSetting does not consult it and resetSettings
    // does not clear it, so tests read the map directly.
    std::map<std::string, common::SettingsValue> forced_settings;
    std::vector<std::string> ignored_settings;
    bilingual_str warnings;
    int64_t bytes_recv{0};
    int64_t bytes_sent{0};
    size_t mempool_size{0};
    size_t mempool_usage{0};
    size_t mempool_max{300'000'000};
    uint32_t log_categories{0};
    std::map<COutPoint, Coin> unspent;
    //! (method, params, uri) to the answer; throws what it throws, as a failed command does.
    std::function<UniValue(const std::string&, const UniValue&, const std::string&)> rpc_script;
    // Only what listRpcCommands returns. executeRpc does not check a command against it.
    std::vector<std::string> rpc_commands;
    std::vector<std::pair<std::string, std::string>> rpc_calls; // (method, uri)
    //! The wallet loader walletLoader() hands out; without one the node has no wallets.
    interfaces::WalletLoader* wallet_loader{nullptr};
    //! What listExternalSigners answers (and throws); none when unset.
    std::function<std::vector<std::unique_ptr<interfaces::ExternalSigner>>()> external_signers;

    // Callbacks the GUI registered, for tests to fire.
    HandlerRegistry<InitMessageFn> init_message;
    HandlerRegistry<MessageBoxFn> message_box;
    HandlerRegistry<QuestionFn> question;
    HandlerRegistry<ShowProgressFn> show_progress;
    HandlerRegistry<InitWalletFn> init_wallet;
    HandlerRegistry<NotifyNumConnectionsChangedFn> num_connections_changed;
    HandlerRegistry<NotifyNetworkActiveChangedFn> network_active_changed;
    HandlerRegistry<NotifyAlertChangedFn> alert_changed;
    HandlerRegistry<BannedListChangedFn> banned_list_changed;
    HandlerRegistry<NotifyBlockTipFn> block_tip;
    HandlerRegistry<NotifyHeaderTipFn> header_tip;

    void initLogging() override {}
    void initParameterInteraction() override {}
    bilingual_str getWarnings() override { return warnings; }
    int getExitStatus() override { return 0; }
    uint32_t getLogCategories() override { return log_categories; }
    bool baseInitialize() override { return true; }
    // Reports success without filling in tip_info, so the caller sees whatever it passed in.
    bool appInitMain(interfaces::BlockAndHeaderTipInfo* tip_info) override { return true; }
    void appShutdown() override {}
    // Only raises the flag that shutdownRequested reads; it stays up until the test lowers it.
    void startShutdown() override { shutdown_requested = true; }
    bool shutdownRequested() override { return shutdown_requested; }
    bool isSettingIgnored(const std::string& name) override
    {
        for (const auto& n : ignored_settings) {
            if (n == name) return true;
        }
        return false;
    }
    // A missing name gives a null value, the counterpart of updateRwSetting, where null stands for
    // removal.
    common::SettingsValue getPersistentSetting(const std::string& name) override
    {
        const auto it = rw_settings.find(name);
        return it == rw_settings.end() ? common::SettingsValue{} : it->second;
    }
    void updateRwSetting(const std::string& name, const common::SettingsValue& value) override
    {
        // Null removes the entry instead of storing it, so a test can tell from the map that a
        // setting was dropped.
        if (value.isNull()) {
            rw_settings.erase(name);
        } else {
            rw_settings[name] = value;
        }
    }
    void forceSetting(const std::string& name, const common::SettingsValue& value) override
    {
        if (value.isNull()) {
            forced_settings.erase(name);
        } else {
            forced_settings[name] = value;
        }
    }
    void resetSettings() override { rw_settings.clear(); }
    void mapPort(bool use_upnp, bool use_natpmp) override {}
    bool getProxy(Network net, Proxy& proxy_info) override
    {
        // proxy_info is left as it was when there is no proxy, so callers must check the result
        // first.
        if (!proxy) return false;
        proxy_info = *proxy;
        return true;
    }
    // The flags are a bit mask, and a peer counts if the bit for its direction is set. With two
    // inbound peers and one outbound, In gives 2, Out gives 1 and both bits together give 3.
    size_t getNodeCount(ConnectionDirection flags) override
    {
        size_t n = 0;
        for (const auto& peer : peers) {
            // The first element of each peer's tuple holds its connection statistics.
            const bool inbound = std::get<0>(peer).m_inbound;
            if ((inbound && (int(flags) & int(ConnectionDirection::In))) ||
                (!inbound && (int(flags) & int(ConnectionDirection::Out)))) {
                ++n;
            }
        }
        return n;
    }
    bool getNodesStats(NodesStats& stats) override
    {
        stats = peers;
        return true;
    }
    bool getBanned(banmap_t& banmap) override
    {
        banmap = bans;
        return true;
    }
    // Reports success but adds nothing to bans; a test that needs the entry puts it there itself.
    bool ban(const CNetAddr& net_addr, int64_t ban_time_offset) override { return true; }
    bool unban(const CSubNet& ip) override
    {
        // Returns true even if the subnet was not banned, and does not fire banned_list_changed.
        bans.erase(ip);
        return true;
    }
    // False means that no peer was disconnected; peers stays as it is.
    bool disconnectByAddress(const CNetAddr& net_addr) override { return false; }
    bool disconnectById(NodeId id) override { return false; }
    std::vector<std::unique_ptr<interfaces::ExternalSigner>> listExternalSigners() override
    {
        // Calling an empty std::function would throw std::bad_function_call, so an unset script is
        // answered with an empty list.
        if (!external_signers) return {};
        return external_signers();
    }
    int64_t getTotalBytesRecv() override { return bytes_recv; }
    int64_t getTotalBytesSent() override { return bytes_sent; }
    size_t getMempoolSize() override { return mempool_size; }
    size_t getMempoolDynamicUsage() override { return mempool_usage; }
    size_t getMempoolMaxUsage() override { return mempool_max; }
    bool getHeaderTip(int& height, int64_t& block_time) override
    {
        if (header_height < 0) return false;
        height = header_height;
        block_time = header_time;
        return true;
    }
    int getNumBlocks() override { return num_blocks; }
    std::map<CNetAddr, LocalAddressInfo> getNetLocalAddresses() override { return local_addresses; }
    uint256 getBestBlockHash() override { return best_block_hash; }
    int64_t getLastBlockTime() override { return last_block_time; }
    double getVerificationProgress() override { return verification_progress; }
    bool isInitialBlockDownload() override { return initial_download; }
    bool isLoadingBlocks() override { return loading_blocks; }
    void setNetworkActive(bool active) override
    {
        // The state is set before the signal, so a callback that asks getNetworkActive sees the
        // new value. The signal is fired even when the value did not change.
        network_active = active;
        network_active_changed.Fire(active);
    }
    bool getNetworkActive() override { return network_active; }
    CFeeRate getDustRelayFee() override { return dust_relay_fee; }
    UniValue executeRpc(const std::string& command, const UniValue& params, const std::string& uri) override
    {
        // Recorded before the script runs, so calls that end in an exception are in the list too.
        // The params are not kept; a test that needs them has to look at them in its script.
        rpc_calls.emplace_back(command, uri);
        if (!rpc_script) throw std::runtime_error("no RPC script");
        return rpc_script(command, params, uri);
    }
    std::vector<std::string> listRpcCommands() override { return rpc_commands; }
    void rpcSetTimerInterfaceIfUnset(RPCTimerInterface* iface) override {}
    void rpcUnsetTimerInterface(RPCTimerInterface* iface) override {}
    std::optional<Coin> getUnspentOutput(const COutPoint& output) override
    {
        // Returns a copy of the coin, or nullopt for an output the test did not list.
        const auto it = unspent.find(output);
        if (it == unspent.end()) return std::nullopt;
        return it->second;
    }
    node::TransactionError broadcastTransaction(CTransactionRef tx, CAmount max_tx_fee, std::string& err_string) override
    {
        // Accepts every transaction and leaves err_string alone. The transaction is not stored,
        // and neither the mempool figures nor unspent change.
        return node::TransactionError::OK;
    }
    interfaces::WalletLoader& walletLoader() override
    {
        if (!wallet_loader) std::abort(); // as the node without wallet support
        // The loader is not owned here: the test must keep it alive for as long as the GUI may use
        // it.
        return *wallet_loader;
    }

    // From here on, each method moves the callback into the registry for its signal and hands the
    // handler to the caller. Once that handler is gone, firing the registry no longer reaches the
    // callback.
    std::unique_ptr<interfaces::Handler> handleInitMessage(InitMessageFn fn) override { return init_message.Add(std::move(fn)); }
    std::unique_ptr<interfaces::Handler> handleMessageBox(MessageBoxFn fn) override { return message_box.Add(std::move(fn)); }
    std::unique_ptr<interfaces::Handler> handleQuestion(QuestionFn fn) override { return question.Add(std::move(fn)); }
    std::unique_ptr<interfaces::Handler> handleShowProgress(ShowProgressFn fn) override { return show_progress.Add(std::move(fn)); }
    std::unique_ptr<interfaces::Handler> handleInitWallet(InitWalletFn fn) override { return init_wallet.Add(std::move(fn)); }
    std::unique_ptr<interfaces::Handler> handleNotifyNumConnectionsChanged(NotifyNumConnectionsChangedFn fn) override
    {
        return num_connections_changed.Add(std::move(fn));
    }
    std::unique_ptr<interfaces::Handler> handleNotifyNetworkActiveChanged(NotifyNetworkActiveChangedFn fn) override
    {
        return network_active_changed.Add(std::move(fn));
    }
    std::unique_ptr<interfaces::Handler> handleNotifyAlertChanged(NotifyAlertChangedFn fn) override { return alert_changed.Add(std::move(fn)); }
    std::unique_ptr<interfaces::Handler> handleBannedListChanged(BannedListChangedFn fn) override
    {
        return banned_list_changed.Add(std::move(fn));
    }
    std::unique_ptr<interfaces::Handler> handleNotifyBlockTip(NotifyBlockTipFn fn) override { return block_tip.Add(std::move(fn)); }
    std::unique_ptr<interfaces::Handler> handleNotifyHeaderTip(NotifyHeaderTipFn fn) override { return header_tip.Add(std::move(fn)); }
};

} // namespace qt_test

#endif // VORLENT_TEST_QT_UTIL_FAKE_NODE_H
