/*
 * Drives the page for receiving coins through its child widgets, looked up by object name, on top
 * of a wallet state that the tests write to directly. A test prepares that state or stores
 * requests first, then calls Page(), which opens the wallet model if needed and shows a new page
 * on it. Later changes to the state reach the page through a fired signal. Results are read back
 * from the widgets, the table of recent requests, the clipboard and the stored requests. Menus and
 * message boxes block while open, so whatever closes them is set up before the step that opens
 * them.
 */
#include <qt/receivecoinsdialog.h>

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
// The page is a member of the derived struct, so it is destroyed before the model and options that
// belong to ReceiveFixture and that it still points to.
struct PageFixture : ReceiveFixture {
    std::unique_ptr<ReceiveCoinsDialog> page;
    // The view's header state is kept in QSettings and so outlives a page and even a run. Without
    // this the width and sort checks would start from what an earlier test left. It runs once per
    // fixture, so a second Page() within one test still finds what the first one saved.
    PageFixture() { QSettings().remove("RecentRequestsViewHeaderState"); }
    // May be called again in a test: the model is kept and a new page replaces the old one, which
    // makes references from the earlier call invalid.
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
        // Gives nullptr when no descendant has both this name and this type, so the names here
        // have to follow the form. Page() must have run first.
        return page->findChild<T*>(name);
    }
    QTableView& View() { return *Child<QTableView>("recentRequestsView"); }
    RecentRequestsTableModel& Requests() { return *model->getRecentRequestsTableModel(); }
    // Request windows are found as descendants of the page, so the count covers those opened from
    // it that are not yet deleted.
    QList<ReceiveRequestDialog*> Windows() { return page->findChildren<ReceiveRequestDialog*>(); }
    void Fill(const QString& label, CAmount amount, const QString& message)
    {
        Child<QLineEdit>("reqLabel")->setText(label);
        // Zero means "leave the field alone": an amount field set to 0 is not the same as an empty
        // one, which FormEmpty() tells apart through ok.
        if (amount) Child<VorlentAmountField>("reqAmount")->setValue(amount);
        Child<QLineEdit>("reqMessage")->setText(message);
    }
    bool FormEmpty()
    {
        bool ok = false;
        Child<VorlentAmountField>("reqAmount")->value(&ok);
        return Child<QLineEdit>("reqLabel")->text().isEmpty() && Child<QLineEdit>("reqMessage")->text().isEmpty() && !ok;
    }
    // The text has to match with its "&" mnemonic. Just the page's own menus are searched, not
    // those that belong to its child widgets; nullptr means there was no match.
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
        // A new fixture for each case, because the wallet's kind and default type have to be in
        // place before the page fills its list.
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
        // The Taproot item is the last one, so dropping it for a legacy wallet leaves the indexes
        // 0 to 2 checked above unchanged.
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
    // Writing to the state tells the page nothing. The button follows when this signal makes the
    // page ask the wallet again.
    f.state->can_get_addresses_changed.Fire();
    EXPECT_TRUE(button->isEnabled());
    f.state->private_keys_disabled = true;
    f.state->can_get_addresses_changed.Fire();
    EXPECT_FALSE(button->isEnabled());
}

// A wallet that needs its passphrase for a new address (a legacy wallet's empty key pool),
// which the unlock request does not get; the other failures run over real wallets.
TEST(ReceiveCoinsDialog, ALockedWalletsRefusedUnlockIsShownAndStoresNothing)
{
    PageFixture f;
    // Both flags are needed: the wallet has a passphrase and is currently locked by it.
    f.state->crypted = f.state->locked = true;
    f.state->passphrase = "secret";
    f.state->new_destination_needs_unlock = true;
    auto& page = f.Page();
    page.setWindowTitle("Receive");
    f.Fill("label", 1000, "message");
    auto boxes = std::make_shared<std::vector<Box>>();
    // Has to come before the click, since the box opens and is answered while click() is still
    // running. The list is shared with that handler, which fills it.
    AnswerBoxes(boxes, {"OK"});
    f.Child<QPushButton>("receiveButton")->click();
    ASSERT_EQ(boxes->size(), 1u);
    EXPECT_EQ(boxes->at(0).text, "Could not unlock wallet.");
    EXPECT_EQ(boxes->at(0).title, "Receive");
    EXPECT_EQ(boxes->at(0).icon, QMessageBox::Critical);
    // The form is emptied although the request failed, while no window opens and neither the table
    // nor the wallet gains an entry.
    EXPECT_TRUE(f.FormEmpty());
    EXPECT_TRUE(f.Windows().empty());
    EXPECT_EQ(f.Requests().rowCount(), 0);
    EXPECT_TRUE(f.state->receive_requests.empty());
}

TEST(ReceiveCoinsDialog, HistoryShowsRemovesAndCopies)
{
    PageFixture f;
    // Request 2 lacks a label and an amount, so that one row can show which menu entries are
    // switched off. The creation times rise with the id, which makes the newest-first order 3, 2,
    // 1.
    for (int64_t id : {1, 2, 3}) {
        StoredRequest r;
        r.id = id;
        r.created = 1'600'000'000 + id;
        r.address = EncodeDestination(f.state->AddKey(OutputType::BECH32));
        r.label = id == 2 ? "" : "label " + std::to_string(id);
        // In the smallest unit, 10^8 to the coin: 123456700000000 / 10^8 = 1234567 coins, the
        // figure the amount copies below expect.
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
    // Emits the view's signal by name, as a right click would. Nothing is set up to close a menu
    // here, so one that opened would hold the test up.
    QMetaObject::invokeMethod(&view, "customContextMenuRequested", Q_ARG(QPoint, QPoint(1, 1)));

    // One row: the menu enables what the row has, the copies take its fields.
    view.selectRow(1); // id 2: no label, no amount
    EXPECT_TRUE(show->isEnabled() && remove->isEnabled());
    std::vector<bool> enabled;
    // The menu runs its own event loop inside the invokeMethod call below, so code after that call
    // cannot reach it. A timer with interval 0 fires on each pass of that loop, waits until a
    // popup is active, notes its entries and closes it, which lets the call return.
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
    // The order is URI, address, label, message, amount; the two false values are the label and
    // amount that request 2 lacks.
    EXPECT_EQ(enabled, (std::vector<bool>{true, true, false, true, false}));

    // Taken by value, so the expected texts stay the same whatever happens to the table
    // afterwards.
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
    // The copy follows the display unit at the time it is made: a thousand times the number with
    // three decimals fewer, 1234567.00000000 becoming 1234567000.00000. Neither text carries a
    // unit name or thousands separators.
    f.options.setDisplayUnit(QVariant::fromValue(VorlentUnit::mVNT));
    f.MenuAction("Copy &amount")->trigger();
    EXPECT_EQ(QApplication::clipboard()->text(), "1234567000.00000");

    // A double click opens the row's window; Show opens one a selected row.
    QMetaObject::invokeMethod(&view, "doubleClicked", Q_ARG(QModelIndex, f.Requests().index(2, 1)));
    ASSERT_EQ(f.Windows().size(), 1);
    EXPECT_EQ(f.Windows().back()->windowTitle(), "Request payment to label 1");
    view.selectAll();
    show->click();
    // One window from the double click plus three from Show: the row that already had a window
    // gets a second one.
    EXPECT_EQ(f.Windows().size(), 4);
    remove->click();
    EXPECT_EQ(f.Requests().rowCount(), 0);
    EXPECT_TRUE(f.state->receive_requests.empty());
    // Removing the rows also empties the selection, and the buttons go back to disabled with it.
    EXPECT_FALSE(show->isEnabled());
}

TEST(ReceiveCoinsDialog, HeaderSortsAndKeepsItsWidths)
{
    PageFixture f;
    for (const char* label : {"b", "C", "a"}) {
        StoredRequest r;
        // The character code serves as a distinct id: 98, 67 and 97.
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
    // QTableView makes sizeHintForColumn() protected while its base class has it public, so the
    // call goes through the base.
    EXPECT_GE(view.columnWidth(0), static_cast<QAbstractItemView&>(view).sizeHintForColumn(0)); // the dates shown whole
    EXPECT_EQ(view.columnWidth(1), 130); // the minimum section size is 130
    EXPECT_TRUE(header->stretchLastSection());

    // Reads the labels in the model's row order, so sorting is seen in the model itself and not
    // just in the header's arrow.
    auto labels = [&] {
        QString out;
        for (int i = 0; i < f.Requests().rowCount(); ++i) out += f.Requests().record(i).recipient.label;
        return out;
    };
    // Taken from the section's position, so the click lands in the label column however wide the
    // dates made the first one.
    const QPoint label_header(header->sectionViewportPosition(1) + 5, 5);
    QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier, label_header);
    ASSERT_EQ(header->sortIndicatorSection(), 1);
    const QString first = labels();
    // Sorting is by character code, so "C" (67) comes before "a" (97). Which direction the first
    // click gives is left open; the arrow and the rows just have to agree.
    EXPECT_EQ(first, header->sortIndicatorOrder() == Qt::AscendingOrder ? "Cab" : "baC");
    QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier, label_header);
    QString reversed = first;
    std::reverse(reversed.begin(), reversed.end());
    EXPECT_EQ(labels(), reversed);

    // The widths the user set come back with the next page.
    view.setColumnWidth(1, 222);
    // The old page has to go before the next is built. The assignment in Page() alone would
    // construct the new page while the old one still lived, before a width saved at its end could
    // be read.
    f.page.reset();
    f.Page();
    EXPECT_EQ(f.View().columnWidth(1), 222);
}
