// The keyboard's way through the windows: Tab alone reaches every enabled control that shows
// once and comes back where it began, and Shift+Tab walks the same way backwards.
#include <qt/sendcoinsdialog.h>

#include <kernel/synchronization_state.h>
#include <qt/clientmodel.h>
#include <qt/coincontroldialog.h>
#include <qt/modaloverlay.h>
#include <qt/createwalletdialog.h>
#include <qt/optionsmodel.h>
#include <qt/psvtoperationsdialog.h>
#include <qt/receivecoinsdialog.h>
#include <qt/receiverequestdialog.h>
#include <qt/signverifymessagedialog.h>
#include <qt/transactionview.h>
#include <qt/sendcoinsentry.h>
#include <qt/vorlentamountfield.h>
#include <qt/vorlentgui.h>
#include <qt/walletframe.h>
#include <qt/walletview.h>
#include <test/qt/util/main_window_fixture.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QToolButton>

#include <wallet/coincontrol.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

using namespace qt_test;

namespace {
QString TcName(const QWidget* w)
{
    if (!w) return "(no focus)";
    QString name = QString(w->metaObject()->className()) + " '" + w->objectName() + "'";
    if (auto* b = qobject_cast<const QAbstractButton*>(w)) name += " \"" + b->text() + "\"";
    return name;
}

std::string TcNames(const std::vector<QWidget*>& widgets)
{
    QStringList names;
    for (const QWidget* w : widgets) names << TcName(w);
    return names.join("\n").toStdString();
}

/** Whether w lies within the window's area: each of its ancestors overlaps its own parent,
 *  but for the contents of a scroll area, which scrolls to the focus. A widget shown but moved
 *  out of its parent's area (as a layer slid away) is drawn nowhere. */
bool TcInArea(const QWidget* w, const QWidget& window)
{
    for (const QWidget* at = w; at != &window; at = at->parentWidget()) {
        const QWidget* parent = at->parentWidget();
        const auto* scroll = qobject_cast<const QAbstractScrollArea*>(parent ? parent->parentWidget() : nullptr);
        if (scroll && scroll->viewport() == parent) continue;
        if (!parent->rect().intersects(at->geometry())) return false;
    }
    return true;
}

/** The controls of window a person can reach by Tab: shown within the window, enabled and
 *  taking focus by Tab. A widget that hands its focus on to another is not one of them; the
 *  other is. Nor is a scroll area of widgets: it draws no focus, its contents do. */
std::set<QWidget*> TcStops(QWidget& window)
{
    std::set<QWidget*> stops;
    for (QWidget* w : window.findChildren<QWidget*>()) {
        if (w->window() != &window || w->focusProxy() || qobject_cast<QScrollArea*>(w)) continue;
        if (w->isVisibleTo(&window) && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus) && TcInArea(w, window)) stops.insert(w);
    }
    return stops;
}

//! The focus after each press of Tab (or Shift+Tab), until it is back at start or after limit presses.
std::vector<QWidget*> TcWalk(QWidget* start, bool forward, size_t limit)
{
    start->setFocus(Qt::TabFocusReason);
    std::vector<QWidget*> seen;
    while (seen.size() < limit) {
        QWidget* at = QApplication::focusWidget();
        if (!at) break;
        QKeyEvent press(QEvent::KeyPress, forward ? Qt::Key_Tab : Qt::Key_Backtab, forward ? Qt::NoModifier : Qt::ShiftModifier);
        QApplication::sendEvent(at, &press);
        seen.push_back(QApplication::focusWidget());
        if (seen.back() == start) break;
    }
    return seen;
}

/** As a start does: the node is behind, the sync layer slides in over the pages, then the
 *  node reaches the tip and the layer slides away. */
void TcStartBehindThenCatchUp(VorlentGUI& w)
{
    ModalOverlay* overlay = w.modalOverlayWidget();
    w.setNumBlocks(5, QDateTime::currentDateTime().addDays(-30), 0.1, SyncType::BlockSync, SynchronizationState::INIT_DOWNLOAD);
    ASSERT_TRUE(overlay->isLayerVisible());
    overlay->slide().setCurrentTime(overlay->slide().duration());
    w.setNumBlocks(10, QDateTime::currentDateTime(), 1.0, SyncType::BlockSync, SynchronizationState::POST_INIT);
    ASSERT_FALSE(overlay->isLayerVisible());
    overlay->slide().setCurrentTime(overlay->slide().duration());
    QCoreApplication::processEvents();
}

//! Gives button the focus and presses and releases the space bar on it, as a person would.
void TcPressByKeyboard(QWidget& window, QAbstractButton* button)
{
    QApplication::setActiveWindow(&window);
    button->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(button->hasFocus());
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, " ");
    QApplication::sendEvent(button, &press);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_Space, Qt::NoModifier, " ");
    QApplication::sendEvent(button, &release);
    QCoreApplication::processEvents();
}

/** Tab from start visits every stop of window once and comes back to start; Shift+Tab visits
 *  them in the reverse order. Returns the forward walk, start first. */
std::vector<QWidget*> ExpectTabCycle(QWidget& window, QWidget* start)
{
    QApplication::setActiveWindow(&window);
    QCoreApplication::processEvents();
    const std::set<QWidget*> stops = TcStops(window);
    std::vector<QWidget*> forward = TcWalk(start, true, 3 * stops.size() + 3);
    EXPECT_FALSE(forward.empty());
    EXPECT_EQ(forward.back(), start) << "Tab from " << TcName(start).toStdString() << " went:\n" << TcNames(forward);
    forward.insert(forward.begin(), start);
    forward.pop_back();
    const std::set<QWidget*> visited(forward.begin(), forward.end());
    EXPECT_EQ(visited.size(), forward.size()) << "a control was visited twice:\n" << TcNames(forward);
    std::vector<QWidget*> missed, extra;
    std::set_difference(stops.begin(), stops.end(), visited.begin(), visited.end(), std::back_inserter(missed));
    std::set_difference(visited.begin(), visited.end(), stops.begin(), stops.end(), std::back_inserter(extra));
    EXPECT_TRUE(missed.empty()) << "never reached:\n" << TcNames(missed);
    EXPECT_TRUE(extra.empty()) << "not a control that shows:\n" << TcNames(extra);

    std::vector<QWidget*> backward = TcWalk(start, false, 3 * stops.size() + 3);
    std::vector<QWidget*> expected(forward.rbegin(), forward.rend() - 1);
    expected.push_back(start);
    EXPECT_EQ(backward, expected) << "Shift+Tab went:\n" << TcNames(backward) << "\nTab went:\n" << TcNames(forward);
    return forward;
}
} // namespace

TEST(TabChain, SendPageReachesEveryControlOfTheWindowOnceAndBackwardsInReverse)
{
    struct Case {
        const char* what;
        bool coin_control;
        bool custom_fee;
    };
    const Case cases[] = {
        {"recommended fee", false, false},
        {"custom fee", false, true},
        {"coin control with a custom change address", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MwFixture f;
        f.options->setOption(OptionsModel::CoinControlFeatures, c.coin_control);
        f.loader.AddLoaded("first");
        f.loader.AddLoaded("second");
        VorlentGUI& w = f.Build();
        w.show();
        f.Attach(2);
        ASSERT_TRUE(w.walletSelector()->isVisibleTo(&w));
        w.action("sendCoinsAction")->trigger();
        auto* page = w.walletFrameWidget()->currentWalletView()->findChild<SendCoinsDialog*>();
        ASSERT_NE(page, nullptr);
        TcStartBehindThenCatchUp(w);
        page->findChild<QPushButton*>("addButton")->click();
        TcPressByKeyboard(w, page->findChild<QPushButton*>("buttonChooseFee"));
        // The section's Hide takes the place of Choose…, and the focus with it.
        EXPECT_EQ(QApplication::focusWidget(), page->findChild<QPushButton*>("buttonMinimizeFee")) << TcName(QApplication::focusWidget()).toStdString();
        if (c.custom_fee) page->findChild<QRadioButton*>("radioCustomFee")->click();
        if (c.coin_control) page->findChild<QCheckBox*>("checkBoxCoinControlChange")->click();
        QCoreApplication::processEvents();
        const QList<SendCoinsEntry*> entries = page->findChildren<SendCoinsEntry*>();
        ASSERT_EQ(entries.size(), 2);
        QWidget* first_pay_to = entries[0]->findChild<QWidget*>("payTo");

        const std::vector<QWidget*> forward = ExpectTabCycle(w, first_pay_to);
        EXPECT_NE(std::find(forward.begin(), forward.end(), w.walletSelector()), forward.end());
        EXPECT_NE(std::find(forward.begin(), forward.end(), page->findChild<QWidget*>("optInRBF")), forward.end());

        // The entries' chain and the page's buttons, in one run, the balance buttons outside it.
        std::vector<QWidget*> chain;
        for (SendCoinsEntry* entry : entries) {
            auto* amount = entry->findChild<VorlentAmountField*>("payAmount");
            for (QWidget* part : {entry->findChild<QWidget*>("payTo"), entry->findChild<QWidget*>("addAsLabel"), amount->focusProxy(),
                                  static_cast<QWidget*>(amount->findChild<QComboBox*>()), entry->findChild<QWidget*>("checkboxSubtractFeeFromAmount"),
                                  entry->findChild<QWidget*>("addressBookButton"), entry->findChild<QWidget*>("pasteButton"),
                                  entry->findChild<QWidget*>("deleteButton")}) {
                chain.push_back(part);
            }
            EXPECT_NE(std::find(forward.begin(), forward.end(), entry->findChild<QWidget*>("useAvailableBalanceButton")), forward.end());
        }
        for (const char* name : {"sendButton", "clearButton", "addButton"}) chain.push_back(page->findChild<QWidget*>(name));
        const auto run = std::search(forward.begin(), forward.end(), chain.begin(), chain.end());
        EXPECT_NE(run, forward.end()) << TcNames(forward);
    }
}

TEST(TabChain, TheOtherPagesAndDialogsReachEveryControlOnceAndBackwardsInReverse)
{
    MwFixture f;
    auto state = f.loader.AddLoaded("first");
    VorlentGUI& w = f.Build();
    w.show();
    f.Attach(1);
    WalletView* view = w.walletFrameWidget()->currentWalletView();
    ASSERT_NE(view, nullptr);
    WalletModel* model = view->getWalletModel();
    {
        SCOPED_TRACE("receive page");
        w.action("receiveCoinsAction")->trigger();
        ExpectTabCycle(w, view->findChild<ReceiveCoinsDialog*>()->findChild<QWidget*>("reqLabel"));
    }
    {
        SCOPED_TRACE("history page and its filter row");
        w.action("historyAction")->trigger();
        auto* history = view->findChild<TransactionView*>();
        QCoreApplication::processEvents();
        const std::set<QWidget*> stops = TcStops(w);
        QWidget* start = nullptr;
        for (QWidget* child : history->findChildren<QWidget*>()) {
            if (!start && stops.count(child)) start = child;
        }
        ASSERT_NE(start, nullptr);
        ExpectTabCycle(w, start);
    }
    const auto dialog_cycle = [](QWidget& dialog, QWidget* start) {
        dialog.show();
        QCoreApplication::processEvents();
        ExpectTabCycle(dialog, start);
        dialog.close();
    };
    {
        SCOPED_TRACE("request dialog");
        ReceiveRequestDialog dialog;
        dialog.setModel(model);
        dialog.setInfo(SendCoinsRecipient("1BvBMSEYstWetqTFn5Au4m4GFg7xJaNVN2", "label", 1000, "message"));
        dialog_cycle(dialog, dialog.findChild<QWidget*>("btnCopyURI"));
    }
    for (const bool verify : {false, true}) {
        SCOPED_TRACE(verify ? "verify message" : "sign message");
        SignVerifyMessageDialog dialog(f.style.get(), nullptr);
        dialog.setModel(model);
        verify ? dialog.showTab_VM(false) : dialog.showTab_SM(false);
        dialog_cycle(dialog, dialog.findChild<QWidget*>(verify ? "addressIn_VM" : "addressIn_SM"));
    }
    {
        SCOPED_TRACE("PSVT dialog");
        PSVTOperationsDialog dialog(nullptr, model, f.client.get());
        dialog_cycle(dialog, dialog.findChild<QWidget*>("closeButton"));
    }
    {
        SCOPED_TRACE("Create Wallet");
        CreateWalletDialog dialog(nullptr);
        dialog_cycle(dialog, dialog.findChild<QWidget*>("wallet_name_line_edit"));
    }
    {
        SCOPED_TRACE("coin control");
        wallet::CCoinControl coin_control;
        CoinControlDialog dialog(coin_control, model, f.style.get(), nullptr);
        dialog_cycle(dialog, dialog.findChild<QWidget*>("pushButtonSelectAll"));
    }
}
