#ifndef VORLENT_TEST_QT_UTIL_WALLET_FIXTURE_H
#define VORLENT_TEST_QT_UTIL_WALLET_FIXTURE_H

#include <key.h>
#include <key_io.h>
#include <qt/clientmodel.h>
#include <qt/walletcontroller.h>
#include <qt/walletmodel.h>
#include <test/init/rpc_test_node.h>
#include <test/qt/util/fake_node.h>
#include <test/qt/util/fake_wallet.h>
#include <test/qt/util/qt_test_env.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QEventLoop>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QProgressDialog>
#include <QStringList>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <string>
#include <utility>
#include <vector>

namespace qt_test {

//! An external signer known by name only.
class NamedSigner : public interfaces::ExternalSigner
{
public:
    explicit NamedSigner(std::string name = "Ledger Nano") : m_name(std::move(name)) {}
    std::string getName() override { return m_name; }

private:
    std::string m_name;
};

//! The address text of a destination, as the GUI shows it.
inline QString Addr(const CTxDestination& d)
{
    return QString::fromStdString(EncodeDestination(d));
}


//! The wallet meta-types the application registers; the activities' delays off.
inline void SetUpWalletGui()
{
    qRegisterMetaType<wallet::AddressPurpose>("wallet::AddressPurpose");
    qRegisterMetaType<interfaces::WalletBalances>("interfaces::WalletBalances");
    qRegisterMetaType<WalletModel*>("WalletModel*");
    WalletController::g_create_delay_ms = 0;
}

//! What a wallet test may leave behind in the application, gone before the next test.
inline void CleanUpWalletGui()
{
    // A modal answer that never found its box must not act in a later test.
    for (auto* timer : App().findChildren<QTimer*>(QString(), Qt::FindDirectChildrenOnly)) delete timer;
    // What closed itself waits for the event loop to delete it; no loop runs after a test.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (qobject_cast<QProgressDialog*>(widget)) delete widget;
    }
}

/** A fake node holding a fake wallet loader, its client model, and the wallet meta-types
 *  the application registers; the activities' delays are off. */
struct WalletFixture {
    //! The signing context for the fake wallets' keys, shared with the real nodes of other tests.
    std::shared_ptr<ECC_Context> ecc{rpc_test::SharedEcc()};
    FakeNode node;
    FakeWalletLoader loader;
    std::unique_ptr<ClientModel> client;

    WalletFixture()
    {
        SetUpWalletGui();
        node.wallet_loader = &loader;
        client = std::make_unique<ClientModel>(node, nullptr);
    }
    ~WalletFixture() { CleanUpWalletGui(); }

    //! A model over a new fake wallet of that name, as the controller would make it.
    std::unique_ptr<WalletModel> Model(std::shared_ptr<FakeWalletState> state)
    {
        return std::make_unique<WalletModel>(std::make_unique<FakeWallet>(state), *client, nullptr);
    }
};

//! With VK_GUI_SCREENSHOTS set, saves the widget as NAME.png there, to be looked at.
inline void Screenshot(QWidget& widget, const char* name)
{
    if (const char* dir = std::getenv("VK_GUI_SCREENSHOTS")) widget.grab().save(QString(dir) + "/" + name + ".png");
}

//! A box's texts as a person reads them: each label and text view it shows, a line each.
inline QString ShownTexts(QMessageBox& box)
{
    QStringList read;
    for (QLabel* label : box.findChildren<QLabel*>()) {
        if (!label->isVisibleTo(&box) || label->text().isEmpty()) continue;
        if (label->textFormat() == Qt::RichText || (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text()))) {
            QTextDocument doc;
            doc.setHtml(label->text());
            read << doc.toPlainText();
        } else {
            read << label->text();
        }
    }
    for (QTextEdit* view : box.findChildren<QTextEdit*>()) {
        if (view->isVisibleTo(&box)) read << view->toPlainText();
    }
    return read.join('\n');
}

//! One message box as the user saw it.
struct Box {
    QString title;
    QString text;
    QMessageBox::Icon icon;
    //! The text beneath the main one (a refusal's cause, say).
    QString informative{};
    //! What the box shows as a person reads it (ShownTexts).
    QString shown{};
};

/** Runs action on the next widget of type T that active() gives, from the event loop that
 *  shows it; other widgets are passed over. */
template <typename T>
void OnNextActiveOf(QWidget* (*active)(), std::function<void(T*)> action)
{
    auto* timer = new QTimer(&App());
    timer->setInterval(0);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, active, action]() {
        auto* widget = qobject_cast<T*>(active());
        if (!widget) return;
        timer->stop();
        timer->deleteLater();
        action(widget);
    });
    timer->start();
}

/** Runs action on the next active modal widget of type T (others, such as a progress dialog
 *  under a message box, are passed over), from the event loop that shows it. */
template <typename T>
void OnNextModalOf(std::function<void(T*)> action)
{
    OnNextActiveOf<T>(&QApplication::activeModalWidget, std::move(action));
}

//! Runs action on the next popup menu, from the loop the menu runs.
inline void OnNextPopupMenu(std::function<void(QMenu*)> action)
{
    OnNextActiveOf<QMenu>(&QApplication::activePopupWidget, std::move(action));
}

//! Triggers the action of that text on the next popup menu.
inline void ChooseInNextPopupMenu(const QString& text)
{
    OnNextPopupMenu([text](QMenu* menu) {
        for (QAction* action : menu->actions()) {
            if (action->text() == text) {
                EXPECT_TRUE(action->isEnabled()) << text.toStdString();
                menu->close();
                action->trigger();
                return;
            }
        }
        ADD_FAILURE() << "no action " << text.toStdString();
        menu->close();
    });
}

/** Answers the next message boxes in turn, pressing the given button texts (without "&"),
 *  and records each one into log; with a name, the last box is also a screenshot of it. */
inline void AnswerBoxes(std::shared_ptr<std::vector<Box>> log, std::vector<QString> buttons, const char* last_shot = nullptr)
{
    if (buttons.empty()) return;
    OnNextModalOf<QMessageBox>([log, buttons, last_shot](QMessageBox* box) {
        log->push_back({box->windowTitle(), box->text(), box->icon(), box->informativeText(), ShownTexts(*box)});
        if (last_shot && buttons.size() == 1) {
            // The box sizes itself to its text once its show is processed.
            QCoreApplication::processEvents();
            Screenshot(*box, last_shot);
        }
        AnswerBoxes(log, std::vector<QString>(buttons.begin() + 1, buttons.end()), last_shot);
        for (QAbstractButton* button : box->buttons()) {
            if (button->text().remove('&') == buttons.front()) {
                button->click();
                return;
            }
        }
        ADD_FAILURE() << "no button " << buttons.front().toStdString() << " on " << box->text().toStdString();
        box->reject();
    });
}

/** Runs the event loop until the predicate holds; false when it still does not after a
 *  generous bound, which only keeps a broken case from hanging. */
template <typename Pred>
bool RunUntil(Pred pred)
{
    QTimer bound;
    bound.setSingleShot(true);
    bound.start(60'000);
    while (!pred()) {
        if (!bound.isActive()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
}

/** Runs fn on a thread of its own, as the node's loading threads do, while the GUI thread
 *  serves the calls it makes into it; false when it did not end within the bound. */
template <typename Fn>
bool OnOtherThread(Fn fn)
{
    std::atomic<bool> done{false};
    std::thread thread{[&] {
        fn();
        done = true;
        QMetaObject::invokeMethod(QCoreApplication::instance(), [] {}, Qt::QueuedConnection); // wakes the loop
    }};
    const bool ok = RunUntil([&] { return done.load(); });
    thread.join();
    QCoreApplication::processEvents();
    return ok;
}

//! The progress dialog an activity just set up (shown by its own timer, so maybe not yet).
inline QProgressDialog* Progress()
{
    QProgressDialog* found = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        // Shown, or set up and not yet shown; a closed one waits for its deletion.
        auto* p = qobject_cast<QProgressDialog*>(w);
        if (p && (p->isVisible() || !p->testAttribute(Qt::WA_WState_ExplicitShowHide))) found = p;
    }
    return found;
}

/** Runs the event loop until the passphrase dialog's wallet call, when OK started one, has
 *  ended and its report has run (its busy row hidden again); false when not within the bound. */
inline bool PassphraseWorkDone(QWidget& dialog)
{
    return RunUntil([&] {
        auto* busy = dialog.findChild<QWidget*>("workBar");
        return !busy || busy->isHidden();
    });
}

//! Waits for the activity to finish (it deletes itself then).
inline bool Finished(WalletControllerActivity* activity)
{
    bool done = false;
    QObject::connect(activity, &WalletControllerActivity::finished, [&done] { done = true; });
    return RunUntil([&] { return done; });
}

} // namespace qt_test

#endif // VORLENT_TEST_QT_UTIL_WALLET_FIXTURE_H
