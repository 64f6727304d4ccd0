/*
 * Sets an abstract boundary between the node and a caller in its process: requests go in as
 * virtual calls, and events come back through callbacks. Queries answer by return value or by
 * filling the caller's references, while each handle* method takes a function and gives back a
 * `Handler` that stands for the subscription. Tips travel both ways: `appInitMain` accepts a
 * record to fill, and the tip callbacks receive `BlockTip` values.
 */
#ifndef VORLENT_INTERFACES_NODE_H
#define VORLENT_INTERFACES_NODE_H

#include <common/settings.h>
#include <common/types.h>
#include <consensus/amount.h>
#include <net.h>
#include <net_processing.h>
#include <net_types.h>
#include <netaddress.h>
#include <netbase.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <uint256.h>
#include <util/translation.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

class CBanEntry;
class CSubNet;
class Coin;
class RPCTimerInterface;
class UniValue;
// An opaque scoped enum has `int` as its underlying type, so it is complete enough for the
// callbacks below to take it by value; the full definition has to keep that type.
enum class SynchronizationState;
namespace node {
struct NodeContext;
} // namespace node

namespace interfaces {
class Handler;
class WalletLoader;

/** A block or header tip as the tip signals report it; the hash is zero for a header. */
struct BlockTip {
    // The two integers have no initializers: a plain `BlockTip tip;` leaves them indeterminate, so
    // whoever makes one sets every field.
    int block_height;
    int64_t block_time;
    uint256 block_hash;
};

/** What start-up leaves for its caller about the tips it reached. */
struct BlockAndHeaderTipInfo {
    // Zero is also the genesis block's height, so a 0 here cannot by itself tell an untouched
    // record from a chain holding only genesis.
    int block_height{0};
    int64_t block_time{0};
    int header_height{0};
    int64_t header_time{0};
    double verification_progress{0};
};

class ExternalSigner
{
public:
    // Virtual because `listExternalSigners` hands out signers as base pointers, through which the
    // caller destroys them.
    virtual ~ExternalSigner() = default;
    virtual std::string getName() = 0;
};

/** The in-process handle on the node: start-up and shutdown, its state, settings and RPC. */
class Node
{
public:
    virtual ~Node() = default;
    virtual void initLogging() = 0;
    virtual void initParameterInteraction() = 0;
    virtual bilingual_str getWarnings() = 0;
    virtual int getExitStatus() = 0;
    virtual uint32_t getLogCategories() = 0;
    virtual bool baseInitialize() = 0;
    // The default argument is null, so an implementation has to test `tip_info` before writing
    // through it.
    virtual bool appInitMain(BlockAndHeaderTipInfo* tip_info = nullptr) = 0;
    virtual void appShutdown() = 0;
    virtual void startShutdown() = 0;
    virtual bool shutdownRequested() = 0;
    virtual bool isSettingIgnored(const std::string& name) = 0;
    virtual common::SettingsValue getPersistentSetting(const std::string& name) = 0;
    // Takes a finished value and returns nothing, unlike the `Chain` method of the same name,
    // which takes an update function and reports a failed write with false.
    virtual void updateRwSetting(const std::string& name, const common::SettingsValue& value) = 0;
    virtual void forceSetting(const std::string& name, const common::SettingsValue& value) = 0;
    virtual void resetSettings() = 0;
    virtual void mapPort(bool use_upnp, bool use_natpmp) = 0;
    virtual bool getProxy(Network net, Proxy& proxy_info) = 0;
    virtual size_t getNodeCount(ConnectionDirection flags) = 0;
    //! Per peer: its connection statistics, whether the third element is filled, and its
    //! message-processing statistics.
    using NodesStats = std::vector<std::tuple<CNodeStats, bool, CNodeStateStats>>;
    virtual bool getNodesStats(NodesStats& stats) = 0;
    virtual bool getBanned(banmap_t& banmap) = 0;
    virtual bool ban(const CNetAddr& net_addr, int64_t ban_time_offset) = 0;
    // Takes a subnet where `ban` takes an address, so lifting the ban of a single address means
    // passing the subnet that covers just it.
    virtual bool unban(const CSubNet& ip) = 0;
    virtual bool disconnectByAddress(const CNetAddr& net_addr) = 0;
    virtual bool disconnectById(NodeId id) = 0;
    virtual std::vector<std::unique_ptr<ExternalSigner>> listExternalSigners() = 0;
    virtual int64_t getTotalBytesRecv() = 0;
    virtual int64_t getTotalBytesSent() = 0;
    virtual size_t getMempoolSize() = 0;
    virtual size_t getMempoolDynamicUsage() = 0;
    virtual size_t getMempoolMaxUsage() = 0;
    virtual bool getHeaderTip(int& height, int64_t& block_time) = 0;
    virtual int getNumBlocks() = 0;
    virtual std::map<CNetAddr, LocalAddressInfo> getNetLocalAddresses() = 0;
    virtual uint256 getBestBlockHash() = 0;
    virtual int64_t getLastBlockTime() = 0;
    virtual double getVerificationProgress() = 0;
    virtual bool isInitialBlockDownload() = 0;
    virtual bool isLoadingBlocks() = 0;
    virtual void setNetworkActive(bool active) = 0;
    virtual bool getNetworkActive() = 0;
    virtual CFeeRate getDustRelayFee() = 0;
    virtual UniValue executeRpc(const std::string& command, const UniValue& params, const std::string& uri) = 0;
    virtual std::vector<std::string> listRpcCommands() = 0;
    virtual void rpcSetTimerInterfaceIfUnset(RPCTimerInterface* iface) = 0;
    virtual void rpcUnsetTimerInterface(RPCTimerInterface* iface) = 0;
    // `Coin` is only declared here, which is enough for this declaration; code that calls or
    // defines the method needs the complete type.
    virtual std::optional<Coin> getUnspentOutput(const COutPoint& output) = 0;
    // Reports a `TransactionError` rather than the plain bool of the `Chain` call, and has no
    // relay argument for the caller to choose.
    virtual node::TransactionError broadcastTransaction(CTransactionRef tx, CAmount max_tx_fee, std::string& err_string) = 0;
    // A reference cannot express absence, whereas `Init::makeWalletLoader` may give null, so
    // callers must know that the process has a wallet loader before asking.
    virtual WalletLoader& walletLoader() = 0;

    using InitMessageFn = std::function<void(const std::string& message)>;
    // Keep the returned handler for as long as the callback is wanted: discarding the result ends
    // the registration at once. The same holds for every handle* method below. Whatever `fn`
    // captures by reference must stay alive until then.
    virtual std::unique_ptr<Handler> handleInitMessage(InitMessageFn fn) = 0;
    using MessageBoxFn = std::function<bool(const bilingual_str& message, const std::string& caption, unsigned int style)>;
    virtual std::unique_ptr<Handler> handleMessageBox(MessageBoxFn fn) = 0;
    using QuestionFn = std::function<bool(const bilingual_str& message, const std::string& non_interactive_message,
                                          const std::string& caption, unsigned int style)>;
    // Like the message-box callback, this one returns a bool, so it must have its answer before it
    // returns; merely queueing the question for another thread leaves it nothing to return.
    virtual std::unique_ptr<Handler> handleQuestion(QuestionFn fn) = 0;
    using ShowProgressFn = std::function<void(const std::string& title, int progress, bool resume_possible)>;
    virtual std::unique_ptr<Handler> handleShowProgress(ShowProgressFn fn) = 0;
    using InitWalletFn = std::function<void()>;
    virtual std::unique_ptr<Handler> handleInitWallet(InitWalletFn fn) = 0;
    using NotifyNumConnectionsChangedFn = std::function<void(int new_num_connections)>;
    virtual std::unique_ptr<Handler> handleNotifyNumConnectionsChanged(NotifyNumConnectionsChangedFn fn) = 0;
    using NotifyNetworkActiveChangedFn = std::function<void(bool network_active)>;
    virtual std::unique_ptr<Handler> handleNotifyNetworkActiveChanged(NotifyNetworkActiveChangedFn fn) = 0;
    using NotifyAlertChangedFn = std::function<void()>;
    virtual std::unique_ptr<Handler> handleNotifyAlertChanged(NotifyAlertChangedFn fn) = 0;
    using BannedListChangedFn = std::function<void()>;
    virtual std::unique_ptr<Handler> handleBannedListChanged(BannedListChangedFn fn) = 0;
    using NotifyBlockTipFn = std::function<void(SynchronizationState, BlockTip tip, double verification_progress)>;
    virtual std::unique_ptr<Handler> handleNotifyBlockTip(NotifyBlockTipFn fn) = 0;
    using NotifyHeaderTipFn = std::function<void(SynchronizationState, BlockTip tip, bool presync)>;
    // Shares `BlockTip` with the block callback, but the hash is zero here, so a listener has to
    // go by height and time and must not look the block up by hash.
    virtual std::unique_ptr<Handler> handleNotifyHeaderTip(NotifyHeaderTipFn fn) = 0;

    virtual node::NodeContext* context() { return nullptr; }
    // The default ignores the pointer, matching `context()`, whose default is null; an
    // implementation that keeps a context overrides both.
    virtual void setContext(node::NodeContext* context) {}
};

// The reference requires an existing context at creation, while `setContext` takes a pointer and
// can therefore be passed null.
std::unique_ptr<Node> MakeNode(node::NodeContext& context);
} // namespace interfaces

#endif // VORLENT_INTERFACES_NODE_H
