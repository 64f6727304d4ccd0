#ifndef VORLENT_TEST_QT_UTIL_MAIN_WINDOW_FIXTURE_H
#define VORLENT_TEST_QT_UTIL_MAIN_WINDOW_FIXTURE_H

#include <qt/clientmodel.h>
#include <qt/networkstyle.h>
#include <qt/optionsmodel.h>
#include <qt/platformstyle.h>
#include <qt/vorlentgui.h>
#include <qt/walletcontroller.h>
#include <qt/walletmodel.h>
#include <test/qt/util/wallet_fixture.h>

#include <QComboBox>
#include <QDateTime>
#include <QSettings>

#include <memory>

namespace qt_test {

inline const QString MW_PRODUCT{"Vorlent-Kiv Zuve"};

/** A main window over the fake node; Attach gives it the client model and a real wallet
 *  controller over the fake loader, as the application does after start-up. */
struct MwFixture : WalletFixture {
    std::unique_ptr<PlatformStyle> style{PlatformStyle::instantiate("macosx")};
    std::unique_ptr<const NetworkStyle> net;
    //! What the window is built with; a test may change it before Build.
    GuiOptions gui_options;
    std::unique_ptr<OptionsModel> options;
    std::unique_ptr<WalletController> controller;
    std::unique_ptr<VorlentGUI> window;
    interfaces::BlockAndHeaderTipInfo tip;

    explicit MwFixture(ChainType chain = ChainType::MAIN) : net{NetworkStyle::instantiate(chain)}
    {
        QSettings().clear();
        options = std::make_unique<OptionsModel>(node, GuiOptions{});
        bilingual_str error;
        EXPECT_TRUE(options->Init(error));
        client = std::make_unique<ClientModel>(node, options.get());
        node.num_blocks = tip.block_height = 10;
        node.last_block_time = tip.block_time = QDateTime::currentSecsSinceEpoch();
        tip.header_height = node.header_height = 10;
        node.header_time = tip.block_time;
        tip.header_time = tip.block_time;
        tip.verification_progress = 1.0;
    }
    ~MwFixture()
    {
        // The views hold the controller's models: the window goes first.
        window.reset();
        controller.reset();
        client.reset();
    }
    VorlentGUI& Build()
    {
        window = std::make_unique<VorlentGUI>(node, style.get(), net.get(), gui_options);
        return *window;
    }
    //! Client model and controller; waits until the given number of wallets are in the selector.
    void Attach(int wallets)
    {
        window->setClientModel(client.get(), &tip);
        controller = std::make_unique<WalletController>(*client, style.get(), nullptr);
        window->setWalletController(controller.get(), false);
        EXPECT_TRUE(RunUntil([&] { return window->walletSelector()->count() == wallets; }));
        QCoreApplication::processEvents();
    }
};

} // namespace qt_test

#endif // VORLENT_TEST_QT_UTIL_MAIN_WINDOW_FIXTURE_H
