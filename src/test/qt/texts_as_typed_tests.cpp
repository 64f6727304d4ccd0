// A wallet's name, a label or the wallet's text of a cause read as typed wherever the GUI shows
// them, however much they look like markup: over a wallet named "<b>x</b>&amp;" (and a coin
// labelled so), each box that carries the wallet's text and each tool tip with the label is
// read as a person reads it.

#include <qt/coincontroldialog.h>
#include <qt/editaddressdialog.h>
#include <qt/askpassphrasedialog.h>
#include <qt/qvalidatedlineedit.h>
#include <qt/receivecoinsdialog.h>
#include <qt/receiverequestdialog.h>
#include <qt/walletcontroller.h>
#include <test/qt/util/send_page_fixture.h>
#include <test/qt/util/wallet_fixture.h>
#include <wallet/coincontrol.h>

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QTextDocumentFragment>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace qt_test;

namespace {

const QString MARKUP{"<b>x</b>&amp;"};

//! Made before the fixture, which fills it in.
struct LabelledAddress {
    CTxDestination labelled;
};

//! A send-capable fake wallet named MARKUP whose one receiving address is labelled MARKUP too.
struct MarkupWallet : LabelledAddress, SendPageFixture {
    MarkupWallet() : SendPageFixture(false, [this](FakeWalletState& s) {
        s.name = MARKUP.toStdString();
        labelled = s.AddKey(OutputType::BECH32);
        s.address_book[labelled] = {MARKUP.toStdString(), wallet::AddressPurpose::RECEIVE};
    })
    {
    }
    //! The wallet's text of a refusal: it names the wallet.
    QString Refusal() const { return QString::fromStdString(FakeWallet::Refusal(state->name)); }
};

//! A tool tip as it reads: Qt shows one that looks like markup as rich text.
QString ReadAsTip(const QString& tip)
{
    return Qt::mightBeRichText(tip) ? QTextDocumentFragment::fromHtml(tip).toPlainText() : tip;
}

//! A coin of the labelled address in the coin list, locks refused.
std::unique_ptr<CoinControlDialog> CoinList(MarkupWallet& f, wallet::CCoinControl& control)
{
    interfaces::WalletCoin coin;
    coin.output = CTxOut(50'000, GetScriptForDestination(f.labelled));
    coin.depth = 6;
    coin.time = 1'700'000'000;
    f.send->coins[f.labelled].emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), 0}, coin);
    f.send->refuse_locks = true;
    auto dialog = std::make_unique<CoinControlDialog>(control, f.model.get(), f.style.get());
    dialog->show();
    return dialog;
}

} // namespace

TEST(TextsAsTyped, EveryBoxWithTheWalletsTextReadsItAsTyped)
{
    struct Case {
        const char* what;
        std::function<void(MarkupWallet&)> act;
        std::vector<QString> answers;
        QString title; // of the last box
    };
    const Case cases[] = {
        {"a request the wallet cannot keep",
         [](MarkupWallet& f) {
             f.state->refuse_receive_request = [](const CTxDestination&, const std::string&, const std::string&) { return true; };
             ReceiveCoinsDialog page{nullptr};
             page.setModel(f.model.get());
             page.show();
             page.findChild<QPushButton*>("receiveButton")->click();
             for (QWidget* w : QApplication::topLevelWidgets()) {
                 if (qobject_cast<ReceiveRequestDialog*>(w)) w->close();
             }
         },
         {"OK"},
         "Create new receiving address"},
        {"an address book entry the wallet cannot store",
         [](MarkupWallet& f) {
             f.state->refuse_address_book = true;
             EditAddressDialog dialog{EditAddressDialog::AddSendingAddress};
             dialog.setModel(f.model->getAddressTableModel());
             dialog.findChild<QLineEdit*>("labelEdit")->setText("typed");
             dialog.findChild<QValidatedLineEdit*>("addressEdit")->setText(SendPagePayee());
             dialog.open();
             dialog.accept();
             dialog.reject();
         },
         {"OK"},
         "New sending VKIV-address"},
        {"a coin lock the wallet cannot store",
         [](MarkupWallet& f) {
             wallet::CCoinControl control;
             const auto dialog = CoinList(f, control);
             QTreeWidget& tree = *dialog->form()->treeWidget;
             QTreeWidgetItem* row = tree.topLevelItem(0);
             ChooseInNextPopupMenu("L&ock unspent");
             QMetaObject::invokeMethod(dialog.get(), "showMenu", Qt::DirectConnection, Q_ARG(QPoint, tree.visualItemRect(row).center()));
         },
         {"OK"},
         "Coin Selection"},
        {"an encryption the wallet refuses",
         [](MarkupWallet& f) {
             f.state->encrypt_refusal = Untranslated(f.Refusal().toStdString());
             AskPassphraseDialog dialog{AskPassphraseDialog::Encrypt, nullptr};
             dialog.setModel(f.model.get());
             for (const char* name : {"passEdit2", "passEdit3"}) dialog.findChild<QLineEdit*>(name)->setText("pw");
             dialog.open();
             dialog.accept();
             EXPECT_TRUE(PassphraseWorkDone(dialog));
         },
         {"Continue", "OK"},
         "Wallet encryption failed"},
        {"a wallet the loader cannot open",
         [](MarkupWallet& f) {
             f.loader.next_error = Untranslated(f.Refusal().toStdString());
             WalletController controller{*f.client, nullptr, nullptr};
             auto* open = new OpenWalletActivity(&controller, nullptr);
             open->open(f.state->name);
             EXPECT_TRUE(Finished(open));
         },
         {"OK"},
         "Open wallet failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MarkupWallet f;
        auto boxes = std::make_shared<std::vector<Box>>();
        // Alive while the boxes are answered: the answer keeps the name, not a copy.
        const std::string shot{std::string("as-typed-") + c.what};
        AnswerBoxes(boxes, c.answers, shot.c_str());
        c.act(f);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        ASSERT_EQ(boxes->size(), c.answers.size());
        EXPECT_EQ(boxes->back().title, c.title);
        EXPECT_TRUE(boxes->back().shown.contains(f.Refusal())) << "the box reads: " << boxes->back().shown.toStdString();
    }
}

// The coin list's tool tips of the label column, the group's and each coin's, read the label
// as it was typed.
TEST(TextsAsTyped, TheCoinListsToolTipsReadTheLabelAsTyped)
{
    for (const bool tree_mode : {false, true}) {
        SCOPED_TRACE(tree_mode ? "tree mode" : "list mode");
        MarkupWallet f;
        QSettings().setValue("nCoinControlMode", !tree_mode);
        wallet::CCoinControl control;
        const auto dialog = CoinList(f, control);
        QTreeWidget& tree = *dialog->form()->treeWidget;
        tree.expandAll();
        const auto rows = tree.findItems(MARKUP, Qt::MatchExactly | Qt::MatchRecursive, CoinControlDialog::COLUMN_LABEL);
        ASSERT_FALSE(rows.isEmpty());
        for (const QTreeWidgetItem* row : rows) EXPECT_EQ(ReadAsTip(row->toolTip(CoinControlDialog::COLUMN_LABEL)), MARKUP);
    }
}
