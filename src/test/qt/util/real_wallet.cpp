#include <test/qt/util/real_wallet.h>

#include <chainparams.h>
#include <common/args.h>
#include <support/allocators/secure.h>
#include <test/qt/util/wallet_fixture.h>
#include <test/wallet/util/wallet_test_util.h>
#include <util/strencodings.h>
#include <util/translation.h>

#include <QCoreApplication>
#include <QSettings>

#include <gtest/gtest.h>

namespace qt_test {

RealWallets::RealWallets(walletrpc_test::WalletRpcNodeOptions options)
{
    SetUpWalletGui();
    m_rpc = std::make_unique<walletrpc_test::WalletRpcNode>(std::move(options));
    m_rpc->m_context.wallet_loader = &m_rpc->Loader();
    m_node = interfaces::MakeNode(m_rpc->m_context);
    QCoreApplication::setOrganizationName("VorlentKiv");
    QCoreApplication::setApplicationName("VorlentKiv-Qt-regtest");
    QSettings{}.clear();
    m_client = std::make_unique<ClientModel>(*m_node, nullptr);
    m_controller = std::make_unique<WalletController>(*m_client, nullptr, nullptr);
}

RealWallets::~RealWallets()
{
    // The models hold their wallets: they go before the loader unloads and waits for them.
    m_controller.reset();
    CleanUpWalletGui();
    m_client.reset();
    m_node.reset();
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

std::string RealWallets::Sql(const std::string& name, const std::string& statement)
{
    if (m_rpc->GetWallet(name)) return wallet_test::SqlOnCopy(WalletFile(name), statement);
    return wallet_test::Sql(WalletFile(name), statement);
}

namespace {
std::string CompactString(const std::string& text)
{
    // The lengths the tests use stay below the one-byte form's bound.
    EXPECT_LT(text.size(), 253u);
    return HexStr(std::vector<unsigned char>{static_cast<unsigned char>(text.size())}) + HexStr(text);
}
} // namespace

std::string WalletKeyHex(const std::string& type, const std::string& text)
{
    return CompactString(type) + CompactString(text);
}

} // namespace qt_test
