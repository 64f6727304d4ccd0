#ifndef VORLENT_TEST_QT_UTIL_REAL_WALLET_H
#define VORLENT_TEST_QT_UTIL_REAL_WALLET_H

// The GUI over real wallets: an in-process regtest node with its real wallet loader
// (walletrpc_test::WalletRpcNode), the real interfaces::Node over its context, a client model,
// and a wallet controller whose models hold real interfaces::Wallet objects over descriptor
// wallets in SQLite files under the node's temporary wallet directory.
//
// Usage:
//     qt_test::RealWallets real;                        // no wallet yet
//     WalletModel* model{real.Create("w1")};            // through the loader; the controller's model
//     real.rpc().MineTo("w1", 101);                     // coinbases to w1, the first one mature
//     model->getOptionsModel();                         // real.options(), Init'ed
//     real.rpc().CallWallet("w1", "getnewaddress");     // RPC behind the GUI's back
//     std::string rows{real.Sql("w1", "SELECT ...;")};  // the sqlite3 tool on a copy of the file
//     real.Close(model);                                // unloaded; the model deleted
//
// One at a time per process (the node owns gArgs' wallet options and the chain selection);
// never together with a WalletFixture, whose fake keys share the signing context the node
// makes. The activities' delays are off; the parameters and the Qt store are those of the other
// tests again once it is gone.

#include <addresstype.h>
#include <consensus/amount.h>
#include <interfaces/node.h>
#include <interfaces/wallet.h>
#include <qt/clientmodel.h>
#include <qt/optionsmodel.h>
#include <qt/walletcontroller.h>
#include <qt/walletmodel.h>
#include <primitives/transaction.h>
#include <test/walletrpc/wallet_rpc_node.h>
#include <util/fs.h>
#include <validationinterface.h>
#include <wallet/walletutil.h>

#include <QPointer>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qt_test {

class RealWallets
{
public:
    explicit RealWallets(walletrpc_test::WalletRpcNodeOptions options = {});
    /** Over a node made by the caller (one of a derived kind: the write-fault sweep's), started
     *  with the given arguments, which the GUI's options read as start-up would. */
    RealWallets(std::unique_ptr<walletrpc_test::WalletRpcNode> node, const std::vector<std::pair<std::string, std::string>>& args);
    ~RealWallets();
    RealWallets(const RealWallets&) = delete;
    RealWallets& operator=(const RealWallets&) = delete;

    //! The node: RPC (Call, CallWallet, Error), mining (MineTo), the CWallet objects (GetWallet).
    walletrpc_test::WalletRpcNode& rpc() { return *m_rpc; }
    //! The real node interface; its walletLoader() is the real loader.
    interfaces::Node& node() { return *m_node; }
    interfaces::WalletLoader& loader() { return m_rpc->Loader(); }
    //! Initialised over node() from a cleared Qt store; the client model's and so every wallet model's.
    OptionsModel& options() { return *m_options; }
    ClientModel& client() { return *m_client; }
    WalletController& controller() { return *m_controller; }

    /** A new wallet made through the loader (encrypted and locked when a passphrase is given);
     *  the controller's model of it, which the load notification made. Null (and a test
     *  failure) when the loader refuses. */
    WalletModel* Create(const std::string& name, const std::string& passphrase = "",
                        uint64_t flags = wallet::WALLET_FLAG_DESCRIPTORS);
    //! A wallet of the directory loaded through the loader; the controller's model of it.
    WalletModel* Open(const std::string& name);
    /** The model's wallet unloaded as the GUI closes it (`remove`), and the event loop run
     *  until the controller has deleted the model; false when it did not within the bound. */
    bool Close(WalletModel* model);
    //! The controller's model of a loaded wallet by name; null when it has none.
    WalletModel* Model(const std::string& name);

    /** A payment of `amount` to the destination from a mature coinbase of the node's chain
     *  (the rest back to the chain's own keys, less a fee of 1000), mined in a block of its
     *  own, which every loaded wallet has seen on return. The GUI thread may call it: the
     *  models hear of it through queued calls. */
    CTransactionRef PayAndMine(const CTxDestination& dest, CAmount amount);

    fs::path WalletDir() const { return m_rpc->WalletDir(); }
    //! The SQLite file of a wallet of the directory.
    fs::path WalletFile(const std::string& name) const { return WalletDir() / fs::PathFromString(name) / "wallet.dat"; }
    /** What the sqlite3 tool prints for the statement on the wallet's file: on a copy while
     *  the wallet is loaded (its file is locked), on the file itself otherwise. */
    std::string Sql(const std::string& name, const std::string& statement);

private:
    void Start(std::unique_ptr<walletrpc_test::WalletRpcNode> node, const std::vector<std::pair<std::string, std::string>>& args);

    class TipAnnouncer;
    std::unique_ptr<walletrpc_test::WalletRpcNode> m_rpc;
    std::unique_ptr<TipAnnouncer> m_tip_announcer;
    std::unique_ptr<interfaces::Node> m_node;
    std::unique_ptr<OptionsModel> m_options;
    std::unique_ptr<ClientModel> m_client;
    std::unique_ptr<WalletController> m_controller;
    //! The lowest height whose coinbase may still be unspent.
    int m_next_coinbase{1};
};

/** The hex of a string as the wallet database stores it: its compact length, then its bytes
 *  (a label or a purpose text as a record's value). */
std::string StoredStringHex(const std::string& text);
/** The hex of a wallet key of a type and one string (the address book's "name" and "purpose"
 *  records), upper case as the sqlite3 tool's hex() prints it. */
std::string WalletKeyHex(const std::string& type, const std::string& text);

} // namespace qt_test

#endif // VORLENT_TEST_QT_UTIL_REAL_WALLET_H
