#include <qt/receivecoinsdialog.h>

#include <base58.h>
#include <bech32.h>
#include <chainparams.h>
#include <qt/addresstablemodel.h>
#include <qt/guiutil.h>
#include <qt/receiverequestdialog.h>
#include <qt/recentrequeststablemodel.h>
#include <qt/vorlentamountfield.h>
#include <test/qt/util/receive_fixture.h>

#include <QAbstractSpinBox>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSettings>
#include <QTableView>
#include <QTest>

#include <gtest/gtest.h>

using namespace qt_test;

namespace {
struct PageFixture : ReceiveFixture {
    std::unique_ptr<ReceiveCoinsDialog> page;
    PageFixture() { QSettings().remove("RecentRequestsViewHeaderState"); }
    ReceiveCoinsDialog& Page()
    {
        if (!model) Open();
        page = std::make_unique<ReceiveCoinsDialog>(nullptr);
        page->setModel(model.get());
        page->show();
        return *page;
    }
    template <typename T>
    T* Child(const char* name)
    {
        return page->findChild<T*>(name);
    }
    QTableView& View() { return *Child<QTableView>("recentRequestsView"); }
    RecentRequestsTableModel& Requests() { return *model->getRecentRequestsTableModel(); }
    QList<ReceiveRequestDialog*> Windows() { return page->findChildren<ReceiveRequestDialog*>(); }
    void Fill(const QString& label, CAmount amount, const QString& message)
    {
        Child<QLineEdit>("reqLabel")->setText(label);
        if (amount) Child<VorlentAmountField>("reqAmount")->setValue(amount);
        Child<QLineEdit>("reqMessage")->setText(message);
    }
    bool FormEmpty()
    {
        bool ok = false;
        Child<VorlentAmountField>("reqAmount")->value(&ok);
        return Child<QLineEdit>("reqLabel")->text().isEmpty() && Child<QLineEdit>("reqMessage")->text().isEmpty() && !ok;
    }
    QAction* MenuAction(const QString& text)
    {
        for (QMenu* menu : page->findChildren<QMenu*>(QString(), Qt::FindDirectChildrenOnly)) {
            for (QAction* a : menu->actions()) {
                if (a->text() == text) return a;
            }
        }
        return nullptr;
    }
};

//! The witness version of a segwit address text (-1 when it is not one of this chain).
int WitnessVersionOf(const QString& address)
{
    const auto dec = bech32::Decode(address.toStdString());
    if (dec.encoding == bech32::Encoding::NONE || dec.hrp != Params().Bech32HRP() || dec.data.empty()) return -1;
    const bool v0 = dec.data[0] == 0;
    if (v0 != (dec.encoding == bech32::Encoding::BECH32)) return -1;
    return dec.data[0];
}

//! The version bytes of a base58 address text, as the chain's prefix names them.
std::string Base58KindOf(const QString& address)
{
    std::vector<unsigned char> data;
    if (!DecodeBase58Check(address.toStdString(), data, 21) || data.size() != 21) return "";
    if (std::vector<unsigned char>(data.begin(), data.begin() + 1) == Params().Base58Prefix(CChainParams::PUBKEY_ADDRESS)) return "pubkey";
    if (std::vector<unsigned char>(data.begin(), data.begin() + 1) == Params().Base58Prefix(CChainParams::SCRIPT_ADDRESS)) return "script";
    return "";
}
} // namespace

TEST(ReceiveCoinsDialog, AddressTypeChoicesFollowTheWallet)
{
    struct Case {
        bool legacy; // no taproot
        OutputType default_type;
        int items;
        QString current;
    };
    const Case cases[] = {
        {false, OutputType::BECH32, 4, "Bech32 (SegWit)"},
        {false, OutputType::BECH32M, 4, "Bech32m (Taproot)"},
        {false, OutputType::P2SH_SEGWIT, 4, "Base58 (P2SH-SegWit)"},
        {true, OutputType::BECH32M, 3, "Base58 (Legacy)"}, // no taproot: the first item stays
        {true, OutputType::LEGACY, 3, "Base58 (Legacy)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.current.toStdString() + (c.legacy ? " legacy" : ""));
        PageFixture f;
        f.state->legacy = c.legacy;
        f.state->default_address_type = c.default_type;
        f.Page();
        auto* types = f.Child<QComboBox>("addressType");
        ASSERT_EQ(types->count(), c.items);
        EXPECT_EQ(types->currentText(), c.current);
        EXPECT_EQ(types->itemData(0).toInt(), int(OutputType::LEGACY));
        EXPECT_EQ(types->itemData(2).toInt(), int(OutputType::BECH32));
        EXPECT_EQ(types->itemData(1, Qt::ToolTipRole).toString(), "Generates an address compatible with older wallets.");
        if (c.items == 4) EXPECT_EQ(types->itemData(3).toInt(), int(OutputType::BECH32M));
    }
}

TEST(ReceiveCoinsDialog, ReceiveButtonFollowsCanGetAddresses)
{
    PageFixture f;
    f.state->private_keys_disabled = true;
    f.Page();
    auto* button = f.Child<QPushButton>("receiveButton");
    EXPECT_FALSE(button->isEnabled());
    EXPECT_TRUE(button->isDefault());
    f.state->private_keys_disabled = false;
    f.state->can_get_addresses_changed.Fire();
    EXPECT_TRUE(button->isEnabled());
    f.state->private_keys_disabled = true;
    f.state->can_get_addresses_changed.Fire();
    EXPECT_FALSE(button->isEnabled());
}

TEST(ReceiveCoinsDialog, NewRequestsGetAnAddressOfTheChosenType)
{
    struct Case {
        OutputType type;
        int witness_version; // -1: a base58 address
        std::string base58;
    };
    const Case cases[] = {
        {OutputType::LEGACY, -1, "pubkey"},
        {OutputType::P2SH_SEGWIT, -1, "script"},
        {OutputType::BECH32, 0, ""},
        {OutputType::BECH32M, 1, ""},
    };
    PageFixture f;
    auto& page = f.Page();
    auto* types = f.Child<QComboBox>("addressType");
    for (const Case& c : cases) {
        SCOPED_TRACE(FormatOutputType(c.type));
        types->setCurrentIndex(types->findData(int(c.type)));
        const QString label = QString::fromStdString("for " + FormatOutputType(c.type));
        f.Fill(label, 1'234'567'890'000, "thanks");
        const int windows = f.Windows().size();
        // Enter in a field of the form presses the default button.
        QTest::keyClick(f.Child<QLineEdit>("reqMessage"), Qt::Key_Return);
        ASSERT_EQ(f.Windows().size(), windows + 1);
        EXPECT_TRUE(f.FormEmpty());

        const RecentRequestRecord& rec = f.Requests().record(0);
        const QString address = rec.recipient.address;
        EXPECT_EQ(rec.recipient.label, label);
        EXPECT_EQ(rec.recipient.amount, 1'234'567'890'000);
        EXPECT_EQ(rec.recipient.message, "thanks");
        EXPECT_EQ(WitnessVersionOf(address), c.witness_version) << address.toStdString();
        EXPECT_EQ(Base58KindOf(address), c.base58) << address.toStdString();
        if (c.witness_version >= 0) EXPECT_TRUE(address.startsWith(QString::fromStdString(Params().Bech32HRP() + "1")));
        EXPECT_EQ(f.state->address_book.at(DecodeDestination(address.toStdString())).purpose, wallet::AddressPurpose::RECEIVE);
        EXPECT_EQ(f.model->getAddressTableModel()->labelForAddress(address), label);
        EXPECT_EQ(f.state->receive_requests.back().dest, DecodeDestination(address.toStdString()));
        EXPECT_EQ(f.Windows().back()->windowTitle(), "Request payment to " + label);
    }
    EXPECT_EQ(f.Requests().rowCount(), 4);
    Screenshot(page, "receive_page");

    // Escape only clears the form; the page stays.
    f.Fill("half typed", 5, "note");
    QTest::keyClick(f.Child<QLineEdit>("reqLabel"), Qt::Key_Escape);
    EXPECT_TRUE(f.FormEmpty());
    EXPECT_TRUE(page.isVisible());
}

TEST(ReceiveCoinsDialog, FailuresAreShownAndStoreNothing)
{
    struct Case {
        const char* what;
        std::function<void(FakeWalletState&)> setup;
        QString box;
    };
    const Case cases[] = {
        {"locked wallet, unlock not given",
         [](FakeWalletState& s) {
             s.crypted = s.locked = true;
             s.passphrase = "secret";
             s.new_destination_needs_unlock = true;
         },
         "Could not unlock wallet."},
        {"no key chain of the type",
         [](FakeWalletState& s) { s.missing_address_types = {OutputType::BECH32}; },
         "Could not generate new bech32 address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PageFixture f;
        c.setup(*f.state);
        auto& page = f.Page();
        page.setWindowTitle("Receive");
        f.Fill("label", 1000, "message");
        auto boxes = std::make_shared<std::vector<Box>>();
        AnswerBoxes(boxes, {"OK"});
        f.Child<QPushButton>("receiveButton")->click();
        ASSERT_EQ(boxes->size(), 1u);
        EXPECT_EQ(boxes->at(0).text, c.box);
        EXPECT_EQ(boxes->at(0).title, "Receive");
        EXPECT_EQ(boxes->at(0).icon, QMessageBox::Critical);
        EXPECT_TRUE(f.FormEmpty());
        EXPECT_TRUE(f.Windows().empty());
        EXPECT_EQ(f.Requests().rowCount(), 0);
        EXPECT_TRUE(f.state->receive_requests.empty());
    }
}

TEST(ReceiveCoinsDialog, HistoryShowsRemovesAndCopies)
{
    PageFixture f;
    for (int64_t id : {1, 2, 3}) {
        StoredRequest r;
        r.id = id;
        r.created = 1'600'000'000 + id;
        r.address = EncodeDestination(f.state->AddKey(OutputType::BECH32));
        r.label = id == 2 ? "" : "label " + std::to_string(id);
        r.amount = id == 2 ? 0 : 123'456'700'000'000;
        r.message = "message " + std::to_string(id);
        f.Store(r);
    }
    f.Page();
    auto& view = f.View();
    ASSERT_EQ(f.Requests().rowCount(), 3);
    EXPECT_EQ(f.Requests().record(0).id, 3); // newest first
    auto* show = f.Child<QPushButton>("showRequestButton");
    auto* remove = f.Child<QPushButton>("removeRequestButton");
    EXPECT_FALSE(show->isEnabled());
    EXPECT_FALSE(remove->isEnabled());

    // Without a selection the menu stays shut and the copies do nothing.
    QApplication::clipboard()->setText("before");
    for (const char* text : {"Copy &URI", "&Copy address", "Copy &label", "Copy &message", "Copy &amount"}) {
        ASSERT_NE(f.MenuAction(text), nullptr) << text;
        f.MenuAction(text)->trigger();
    }
    EXPECT_EQ(QApplication::clipboard()->text(), "before");
    QMetaObject::invokeMethod(&view, "customContextMenuRequested", Q_ARG(QPoint, QPoint(1, 1)));

    // One row: the menu enables what the row has, the copies take its fields.
    view.selectRow(1); // id 2: no label, no amount
    EXPECT_TRUE(show->isEnabled() && remove->isEnabled());
    std::vector<bool> enabled;
    auto* timer = new QTimer(&App());
    timer->setInterval(0);
    QObject::connect(timer, &QTimer::timeout, timer, [&, timer] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!menu) return;
        timer->stop();
        timer->deleteLater();
        for (QAction* a : menu->actions()) enabled.push_back(a->isEnabled());
        menu->close();
    });
    timer->start();
    QMetaObject::invokeMethod(&view, "customContextMenuRequested", Q_ARG(QPoint, QPoint(1, 1)));
    EXPECT_EQ(enabled, (std::vector<bool>{true, true, false, true, false}));

    const RecentRequestRecord second = f.Requests().record(1);
    f.MenuAction("Copy &URI")->trigger();
    EXPECT_EQ(QApplication::clipboard()->text(), GUIUtil::formatVorlentURI(second.recipient));
    f.MenuAction("&Copy address")->trigger();
    EXPECT_EQ(QApplication::clipboard()->text(), second.recipient.address);
    f.MenuAction("Copy &message")->trigger();
    EXPECT_EQ(QApplication::clipboard()->text(), "message 2");
    view.selectRow(0);
    f.MenuAction("Copy &label")->trigger();
    EXPECT_EQ(QApplication::clipboard()->text(), "label 3");
    f.MenuAction("Copy &amount")->trigger();
    EXPECT_EQ(QApplication::clipboard()->text(), "1234567.00000000");
    f.options.setDisplayUnit(QVariant::fromValue(VorlentUnit::mVNT));
    f.MenuAction("Copy &amount")->trigger();
    EXPECT_EQ(QApplication::clipboard()->text(), "1234567000.00000");

    // A double click opens the row's window; Show opens one a selected row.
    QMetaObject::invokeMethod(&view, "doubleClicked", Q_ARG(QModelIndex, f.Requests().index(2, 1)));
    ASSERT_EQ(f.Windows().size(), 1);
    EXPECT_EQ(f.Windows().back()->windowTitle(), "Request payment to label 1");
    view.selectAll();
    show->click();
    EXPECT_EQ(f.Windows().size(), 4);
    remove->click();
    EXPECT_EQ(f.Requests().rowCount(), 0);
    EXPECT_TRUE(f.state->receive_requests.empty());
    EXPECT_FALSE(show->isEnabled());
}

TEST(ReceiveCoinsDialog, HeaderSortsAndKeepsItsWidths)
{
    PageFixture f;
    for (const char* label : {"b", "C", "a"}) {
        StoredRequest r;
        r.id = label[0];
        r.label = label;
        f.Store(r);
    }
    f.Page();
    auto& view = f.View();
    QHeaderView* header = view.horizontalHeader();
    EXPECT_EQ(header->sortIndicatorSection(), 0);
    EXPECT_EQ(header->sortIndicatorOrder(), Qt::DescendingOrder);
    EXPECT_GE(view.columnWidth(0), 130);
    EXPECT_GE(view.columnWidth(0), static_cast<QAbstractItemView&>(view).sizeHintForColumn(0)); // the dates shown whole
    EXPECT_EQ(view.columnWidth(1), 130); // the minimum section size is 130
    EXPECT_TRUE(header->stretchLastSection());

    auto labels = [&] {
        QString out;
        for (int i = 0; i < f.Requests().rowCount(); ++i) out += f.Requests().record(i).recipient.label;
        return out;
    };
    const QPoint label_header(header->sectionViewportPosition(1) + 5, 5);
    QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier, label_header);
    ASSERT_EQ(header->sortIndicatorSection(), 1);
    const QString first = labels();
    EXPECT_EQ(first, header->sortIndicatorOrder() == Qt::AscendingOrder ? "Cab" : "baC");
    QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier, label_header);
    QString reversed = first;
    std::reverse(reversed.begin(), reversed.end());
    EXPECT_EQ(labels(), reversed);

    // The widths the user set come back with the next page.
    view.setColumnWidth(1, 222);
    f.page.reset();
    f.Page();
    EXPECT_EQ(f.View().columnWidth(1), 222);
}
