/*
 * Runs the GUI's models over a real in-process regtest node and real wallet files. Both
 * constructors end in Start, which builds upwards from the node through its interface, the options
 * and the client model to the wallet controller; the destructor takes them down in the opposite
 * direction. Wallets are made and loaded through the loader, and the controller supplies their
 * models. PayAndMine spends the chain's own coinbases in rising height, with m_next_coinbase
 * remembering between calls how far it has got.
 */
#include <test/qt/util/real_wallet.h>

#include <chainparams.h>
#include <common/args.h>
#include <consensus/consensus.h>
#include <node/interface_ui.h>
#include <test/node/util/chain_builder.h>
#include <support/allocators/secure.h>
#include <test/qt/util/real_node.h>
#include <test/qt/util/wallet_fixture.h>
#include <test/wallet/util/wallet_test_util.h>
#include <util/strencodings.h>
#include <util/time.h>
#include <util/translation.h>

#include <QCoreApplication>
#include <QSettings>

#include <gtest/gtest.h>

#include <algorithm>

namespace qt_test {

/** Each new tip of the node's chain to the node's user interface signals, where the GUI hears
 *  it (the service node's own kernel notifications only record it). */
class RealWallets::TipAnnouncer final : public CValidationInterface
{
public:
    // Public because the unique_ptr in RealWallets deletes the announcer through this type.
    ~TipAnnouncer() = default;

protected:
    void UpdatedBlockTip(const CBlockIndex* new_tip, const CBlockIndex*, bool initial_download) override
    {
        uiInterface.NotifyBlockTip(initial_download ? SynchronizationState::INIT_DOWNLOAD : SynchronizationState::POST_INIT, new_tip);
    }
};

RealWallets::RealWallets(walletrpc_test::WalletRpcNodeOptions options)
{
    SetUpWalletGui();
    AddGuiReadOptions();
    // Copied before the options are moved into the node: the order in which the arguments of Start
    // are evaluated is not fixed, so options.args could already be empty there.
    const std::vector<std::pair<std::string, std::string>> args{options.args};
    Start(std::make_unique<walletrpc_test::WalletRpcNode>(std::move(options)), args);
}

// The arguments do not reach the node from here, which the caller has already made; they only fill
// the GUI's options.
RealWallets::RealWallets(std::unique_ptr<walletrpc_test::WalletRpcNode> node, const std::vector<std::pair<std::string, std::string>>& args)
{
    SetUpWalletGui();
    AddGuiReadOptions();
    Start(std::move(node), args);
}

void RealWallets::Start(std::unique_ptr<walletrpc_test::WalletRpcNode> node, const std::vector<std::pair<std::string, std::string>>& args)
{
    // The arguments forced in the node, as start-up would read them for the GUI.
    GuiOptions gui_options;
    // The GUI's settings carry no dash: "-prune" is stored as "prune". Each name needs at least
    // its dash, since substr(1) throws on an empty string, and the last of two equal names wins.
    for (const auto& [name, value] : args) gui_options.node_settings[name.substr(1)] = value;
    m_rpc = std::move(node);
    m_rpc->m_context.wallet_loader = &m_rpc->Loader();
    m_tip_announcer = std::make_unique<TipAnnouncer>();
    // Registered by raw pointer, so the announcer has to stay alive until the destructor has
    // unregistered it.
    m_rpc->m_context.validation_signals->RegisterValidationInterface(m_tip_announcer.get());
    m_node = interfaces::MakeNode(m_rpc->m_context);
    QCoreApplication::setOrganizationName("VorlentKiv");
    QCoreApplication::setApplicationName("VorlentKiv-Qt-regtest");
    // QSettings{} opens the store named by the two calls above, so the clearing comes after them,
    // and before the options model reads the store.
    QSettings{}.clear();
    m_options = std::make_unique<OptionsModel>(*m_node, std::move(gui_options));
    bilingual_str error;
    EXPECT_TRUE(m_options->Init(error)) << error.original;
    m_client = std::make_unique<ClientModel>(*m_node, m_options.get());
    m_controller = std::make_unique<WalletController>(*m_client, nullptr, nullptr);
}

RealWallets::~RealWallets()
{
    // The models hold their wallets: they go before the loader unloads and waits for them.
    m_controller.reset();
    CleanUpWalletGui();
    m_client.reset();
    m_options.reset();
    m_node.reset();
    // The signals belong to the node's context, so this comes before m_rpc is reset. The announcer
    // itself is destroyed after this body, with the other members.
    m_rpc->m_context.validation_signals->UnregisterValidationInterface(m_tip_announcer.get());
    m_rpc->SyncEvents();
    // The context's pointer is to the loader of m_rpc, and is dropped before the node goes.
    m_rpc->m_context.wallet_loader = nullptr;
    m_rpc.reset();
    QSettings{}.clear();
    // The other tests' chain: their addresses and amounts are those of the main network.
    gArgs.SelectConfigNetwork("main");
    gArgs.ClearPathCache();
    SelectParams(ChainType::MAIN);
}

WalletModel* RealWallets::Create(const std::string& name, const std::string& passphrase, uint64_t flags)
{
    std::vector<bilingual_str> warnings;
    const SecureString secure{passphrase.begin(), passphrase.end()};
    util::Result<std::unique_ptr<interfaces::Wallet>> made{loader().createWallet(name, secure, flags, warnings)};
    EXPECT_TRUE(made) << util::ResultErrorString(made).original;
    if (!made) return nullptr;
    return m_controller->getOrCreateWallet(std::move(*made));
}

WalletModel* RealWallets::Open(const std::string& name)
{
    std::vector<bilingual_str> warnings;
    util::Result<std::unique_ptr<interfaces::Wallet>> loaded{loader().loadWallet(name, warnings)};
    EXPECT_TRUE(loaded) << util::ResultErrorString(loaded).original;
    if (!loaded) return nullptr;
    return m_controller->getOrCreateWallet(std::move(*loaded));
}

bool RealWallets::Close(WalletModel* model)
{
    // The controller deletes the model while the event loop runs. A QPointer turns null at that
    // moment, where a plain pointer would dangle.
    QPointer<WalletModel> watched{model};
    model->wallet().remove();
    // The model's interface held the last reference: the wallet is released with it.
    return RunUntil([&] { return watched.isNull(); });
}

WalletModel* RealWallets::Model(const std::string& name)
{
    for (WalletModel* model : m_controller->findChildren<WalletModel*>()) {
        if (model->wallet().getWalletName() == name) return model;
    }
    return nullptr;
}

CTransactionRef RealWallets::PayAndMine(const CTxDestination& dest, CAmount amount)
{
    walletrpc_test::WalletRpcNode& n{*m_rpc};
    // The highest coinbase the next block may spend. With a maturity of 100 and the tip at 150 it
    // is 51, as block 151 is 100 above it; at tip 99 it is 0 and the loop does not run.
    const int mature_height{n.Tip()->nHeight - COINBASE_MATURITY + 1};
    std::vector<COutPoint> inputs;
    CAmount in_value{0};
    // Stops after the first height with a usable output, and the increment still runs then, so no
    // later call tries that coinbase again. One call spends one height at most: amount and fee
    // must fit into it.
    for (; m_next_coinbase <= mature_height && inputs.empty(); ++m_next_coinbase) {
        for (const COutPoint& out : n.m_builder.CoinbaseOutputs(m_next_coinbase)) {
            const std::optional<test_chain::ModelCoin> coin{n.m_builder.FindModelCoin(out)};
            // Leaves out outputs the builder has no coin for and those of UNKNOWN kind, which is
            // also the kind given below to a script from outside.
            if (!coin || coin->kind == test_chain::OutputKind::UNKNOWN) continue;
            inputs.push_back(out);
            in_value += coin->coin.out.nValue;
        }
    }
    constexpr CAmount FEE{1000};
    EXPECT_GE(in_value, amount + FEE) << "no mature coinbase of the chain left to pay with";
    if (in_value < amount + FEE) return {};
    std::vector<test_chain::OutputSpec> outputs{{test_chain::OutputKind::UNKNOWN, amount, 0, {}, GetScriptForDestination(dest)}};
    // From 5000000000 in, a payment of 1000000000 leaves 3999999000 as change. An exact fit gets
    // no change output, rather than one of zero.
    if (in_value - amount - FEE > 0) outputs.push_back({test_chain::OutputKind::P2WPKH, in_value - amount - FEE});
    const CTransactionRef tx{n.m_builder.Spend(inputs, outputs)};
    test_chain::BlockOptions opts;
    // Not before the wallets' keys: a wallet does not look into blocks older than its keys.
    opts.time = static_cast<uint32_t>(std::max<int64_t>(GetTime(), n.Tip()->GetBlockTime() + 1));
    n.MineAndSubmit({tx}, opts);
    for (const auto& wallet : wallet::GetWallets(n.Context())) wallet->BlockUntilSyncedToCurrentChain();
    return tx;
}

std::string RealWallets::Sql(const std::string& name, const std::string& statement)
{
    if (m_rpc->GetWallet(name)) return wallet_test::SqlOnCopy(WalletFile(name), statement);
    return wallet_test::Sql(WalletFile(name), statement);
}

std::string StoredStringHex(const std::string& text)
{
    // The lengths the tests use stay below the one-byte form's bound.
    EXPECT_LT(text.size(), 253u);
    // "name" gives 046E616D65: the length 04, then the four bytes.
    return ToUpper(HexStr(std::vector<unsigned char>{static_cast<unsigned char>(text.size())}) + HexStr(text));
}

std::string WalletKeyHex(const std::string& type, const std::string& text)
{
    // Type "name" with text "abc" gives 046E616D65 followed by 03616263, without a separator.
    return StoredStringHex(type) + StoredStringHex(text);
}

} // namespace qt_test
