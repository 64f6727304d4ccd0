// The options dialog over the real options model and node settings: what OK writes back and
// in which order, the restart and proxy messages, the reset, the configuration file and the
// money font.
#include <qt/optionsdialog.h>

#include <common/args.h>
#include <common/system.h>
#include <qt/clientmodel.h>
#include <qt/guiutil.h>
#include <qt/optionsmodel.h>
#include <qt/qvalidatedlineedit.h>
#include <qt/qvaluecombobox.h>
#include <test/qt/util/fake_node.h>
#include <test/qt/util/qt_test_env.h>
#include <test/qt/util/real_node.h>
#include <test/qt/util/wheel.h>
#include <test/util/cpu_affinity.h>
#include <test/util/tempdir.h>
#include <util/translation.h>

#include <QAbstractSpinBox>
#include <QCheckBox>
#include <QComboBox>
#include <QEventLoop>
#include <QFileSystemWatcher>
#include <QFontDialog>
#include <QFontInfo>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QSpinBox>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using qt_test::RealNode;

/** The real model, recording every write the dialog makes. */
class RecordingOptionsModel : public OptionsModel
{
public:
    using OptionsModel::OptionsModel;
    // Row and value of each setData call, in call order. Nothing clears it, so a test that opens
    // several dialogs sees the writes of all of them.
    std::vector<std::pair<int, QVariant>> writes;
    // Records first and then forwards, so a write that the real model turns down is listed too,
    // while accepted ones still change the model and its settings.
    bool setData(const QModelIndex& index, const QVariant& value, int role) override
    {
        writes.emplace_back(index.row(), value);
        return OptionsModel::setData(index, value, role);
    }
};

// Ties a real node, the recording model, a client model and the dialog together. A test calls
// Open(), then reaches the widgets by object name and compares what the dialog shows with what the
// model received.
class OptionsDialogTest : public testing::Test
{
protected:
    explicit OptionsDialogTest(std::vector<std::string> args = {}) : real{std::move(args)}
    {
        // Loaded before any font is resolved, as the application does at start-up.
        GUIUtil::LoadFont(":/fonts/monospace");
        bilingual_str error;
        // An EXPECT rather than an ASSERT, because the ASSERT macros return from the function and
        // cannot be used in a constructor.
        EXPECT_TRUE(model.Init(error)) << error.original;
    }
    // Calling it again replaces the dialog but keeps the models, with their recorded writes and
    // restart flag. Pointers obtained from Child() before the call dangle afterwards and must be
    // fetched again.
    void Open(bool wallets = true)
    {
        dialog = std::make_unique<OptionsDialog>(nullptr, wallets);
        dialog->setClientModel(&client);
        dialog->setModel(&model);
    }
    // Matches the object name and the type, where a subclass also counts: "lang" is found both as
    // QValueComboBox and as QComboBox. A missing child is reported under its name.
    template <typename T>
    T* Child(const char* name) const
    {
        T* w{dialog->findChild<T*>(name)};
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    QString Status() const { return Child<QLabel>("statusLabel")->text(); }
    bool OkEnabled() const { return Child<QPushButton>("okButton")->isEnabled(); }
    //! The running 10-second timers, fired at once.
    void FireMessageTimers() const
    {
        for (QTimer* timer : dialog->findChildren<QTimer*>()) {
            // The interval picks out the message timers, so a timer with another period is left
            // alone. Stopping one and then emitting its signal by name runs the connected slots at
            // once, without a ten-second wait.
            if (!timer->isActive() || timer->interval() != 10000) continue;
            timer->stop(); // as its firing would
            QMetaObject::invokeMethod(timer, "timeout");
        }
    }

    // The declaration order matters: the model is built from the node, and the client model from
    // the node and the model. Destruction runs backwards, so the dialog goes before the models it
    // was given.
    RealNode real;
    RecordingOptionsModel model{real.node(), real.Options()};
    ClientModel client{real.node(), &model};
    std::unique_ptr<OptionsDialog> dialog;
};

// Also the first sentence of the reset question, which the reset test checks with this same
// constant.
const QString PERSISTENT{"Client restart required to activate changes."};
const QString TEMPORARY{"This change would require a client restart."};
const QString INVALID_PROXY{"The supplied proxy address is invalid."};

TEST_F(OptionsDialogTest, OkWithNothingChangedWritesBackEveryBoundValueInOrder)
{
    Open();
    // Read before OK is clicked and indexed by option row, so that before[order[i]] below gives
    // the value the model held for that option.
    std::vector<QVariant> before;
    for (int row = 0; row < OptionsModel::OptionIDRowCount; ++row) before.push_back(model.data(model.index(row, 0), Qt::EditRole));
    QTest::mouseClick(Child<QPushButton>("okButton"), Qt::LeftButton);
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
    // The exact sequence of writes, not just the set. An option missing from this list must not be
    // written at all, as the size check below would then fail.
    const std::vector<int> order{
        OptionsModel::FontForMoney, OptionsModel::StartOnSystemStartup, OptionsModel::ThreadsScriptVerif,
        OptionsModel::DatabaseCache, OptionsModel::Prune, OptionsModel::PruneSize, OptionsModel::SpendZeroConfChange,
        OptionsModel::CoinControlFeatures, OptionsModel::SubFeeFromAmount, OptionsModel::ExternalSignerPath,
        OptionsModel::EnablePSVTControls, OptionsModel::UseUPnP, OptionsModel::UseNatpmp, OptionsModel::Listen,
        OptionsModel::Server, OptionsModel::UseProxy, OptionsModel::ProxyHost, OptionsModel::ProxyPort,
        OptionsModel::UseSeparateProxyTor, OptionsModel::SeparateProxyTorHost, OptionsModel::SeparateProxyTorPort,
        OptionsModel::Language, OptionsModel::DisplayUnit, OptionsModel::ThirdPartyTxUrls};
    ASSERT_EQ(model.writes.size(), order.size());
    for (size_t i = 0; i < order.size(); ++i) {
        SCOPED_TRACE(order[i]);
        EXPECT_EQ(model.writes[i].first, order[i]);
        const QVariant& was{before[size_t(order[i])]};
        // Compared as text, so a widget may hand back another variant type than the model holds:
        // the number 5 and the string "5" count as equal.
        EXPECT_EQ(model.writes[i].second.toString(), was.toString());
    }
    // Writing equal values back must count as no change: no restart is asked for and nothing
    // reaches the node's stored settings.
    EXPECT_FALSE(model.isRestartRequired());
    EXPECT_EQ(real.StoredAll(), "");
}

TEST_F(OptionsDialogTest, EscapeAndCancelWriteNothing)
{
    Open();
    Child<QSpinBox>("databaseCache")->setValue(1000);
    // The key goes to the spin box and not to the dialog, so this also checks that a focused field
    // lets Escape through to close the dialog.
    QTest::keyClick(Child<QSpinBox>("databaseCache"), Qt::Key_Escape);
    EXPECT_EQ(dialog->result(), QDialog::Rejected);
    EXPECT_TRUE(model.writes.empty());

    Open();
    Child<QCheckBox>("enableServer")->click();
    QTest::mouseClick(Child<QPushButton>("cancelButton"), Qt::LeftButton);
    EXPECT_EQ(dialog->result(), QDialog::Rejected);
    // The list was not cleared after the first half, so it being empty here covers both ways of
    // leaving.
    EXPECT_TRUE(model.writes.empty());
}

TEST_F(OptionsDialogTest, RestartMessagesPersistentAndTemporary)
{
    Open();
    EXPECT_EQ(Status(), "");
    struct Row {
        std::function<void()> edit;
        QString shown;
    };
    // The rows run in order on one dialog, each starting from the state the previous one left: the
    // second click on the server box undoes the first. The last row's expected text is chosen
    // while the array is built, before any edit runs. A box ticked at that point will be unticked
    // by the click, which gives the temporary text; an unticked one gives the persistent text.
    const Row rows[] = {
        {[&] { Child<QCheckBox>("enableServer")->click(); }, PERSISTENT},
        {[&] { Child<QCheckBox>("enableServer")->click(); }, TEMPORARY},
        {[&] { Child<QSpinBox>("threadsScriptVerif")->setValue(-1); }, PERSISTENT},
        {[&] { Child<QSpinBox>("threadsScriptVerif")->setValue(0); }, TEMPORARY},
        {[&] { Child<QSpinBox>("databaseCache")->setValue(500); }, PERSISTENT},
        {[&] { Child<QLineEdit>("thirdPartyTxUrls")->setText("https://explorer.example/tx/%s"); }, TEMPORARY},
        {[&] { Child<QLineEdit>("externalSignerPath")->setText("/bin/signer"); }, TEMPORARY},
        {[&] { Child<QValueComboBox>("lang")->setCurrentIndex(2); }, TEMPORARY},
        {[&] { Child<QCheckBox>("allowIncoming")->click(); }, Child<QCheckBox>("allowIncoming")->isChecked() ? TEMPORARY : PERSISTENT},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(i);
        rows[i].edit();
        EXPECT_EQ(Status(), rows[i].shown);
        // Fired in every round, so no timer started by one row is still running when the next row
        // sets its own text.
        FireMessageTimers();
        // The timer clears the temporary text; nothing clears the persistent one.
        EXPECT_EQ(Status(), rows[i].shown == TEMPORARY ? QString() : PERSISTENT);
    }

    // A model that records a pending restart shows it at once, and after every timer.
    model.setRestartRequired(true);
    // A new dialog is needed because the flag was set after the first one had received its model.
    Open();
    EXPECT_EQ(Status(), PERSISTENT);
    // Two clicks put the box back and end on the temporary text. When the timer fires, the label
    // returns to the persistent text instead of going empty, because the model still has a restart
    // pending.
    Child<QCheckBox>("enableServer")->click();
    Child<QCheckBox>("enableServer")->click();
    EXPECT_EQ(Status(), TEMPORARY);
    FireMessageTimers();
    EXPECT_EQ(Status(), PERSISTENT);
    model.setRestartRequired(false);
}

TEST_F(OptionsDialogTest, ScriptThreadRangeFollowsTheAllowedCpus)
{
    // A GUI limited to a few CPUs offers to leave only those free, not the machine's.
    const size_t allowed{test_util::AllowedCpus().size()};
    for (const size_t cpus : {size_t{1}, size_t{2}}) {
        // A limit can only narrow the set of CPUs, so a count above what this process may use is
        // skipped rather than failed.
        if (cpus > allowed) continue;
        SCOPED_TRACE(cpus);
        // Must be in place before Open(), since the test expects the new dialog's range to follow
        // the CPUs allowed at that moment.
        test_util::AffinityLimit limit{cpus};
        ASSERT_TRUE(limit.ok());
        Open();
        // Negative values stand for CPUs left free, so with two allowed CPUs the lowest choice is
        // -2. The upper limit does not depend on the CPU count.
        EXPECT_EQ(Child<QSpinBox>("threadsScriptVerif")->minimum(), -static_cast<int>(cpus));
        EXPECT_EQ(Child<QSpinBox>("threadsScriptVerif")->maximum(), 15);
    }
}

TEST_F(OptionsDialogTest, LimitsAndThePruneWarning)
{
    Open();
    auto* threads{Child<QSpinBox>("threadsScriptVerif")};
    EXPECT_EQ(threads->minimum(), -GetNumCores());
    EXPECT_EQ(threads->maximum(), 15);
    EXPECT_EQ(Child<QSpinBox>("databaseCache")->minimum(), 4);
    EXPECT_EQ(Child<QSpinBox>("databaseCache")->maximum(), 16384);
    EXPECT_EQ(Child<QSpinBox>("pruneSize")->minimum(), 1);
    // The largest 32-bit signed integer, which means the field sets no practical upper limit of
    // its own.
    EXPECT_EQ(Child<QSpinBox>("pruneSize")->maximum(), 2147483647);

    auto* prune{Child<QCheckBox>("prune")};
    auto* warning{Child<QLabel>("pruneWarning")};
    // The dialog is never shown in this test, so isVisible() would be false for every child.
    // isHidden() reads the widget's own flag and works without a window.
    EXPECT_TRUE(warning->isHidden());
    // Compared with the box rather than with a fixed value, so the check holds whichever state the
    // settings gave it.
    EXPECT_EQ(Child<QSpinBox>("pruneSize")->isEnabled(), prune->isChecked());
    prune->click();
    EXPECT_FALSE(warning->isHidden());
    EXPECT_EQ(Child<QSpinBox>("pruneSize")->isEnabled(), prune->isChecked());
    prune->click();
    EXPECT_TRUE(warning->isHidden()); // each click flips it, whatever the box's state
}

TEST(ProxyAddressValidator, BareAddressesOnly)
{
    ProxyAddressValidator validator{nullptr};
    struct Row {
        const char* text;
        QValidator::State state;
    };
    // Brackets around an IPv6 address are allowed, but a port behind either kind of address is
    // not, nor is a host name or a socket path. Empty text gives Invalid, not Intermediate.
    for (const Row& row : {Row{"127.0.0.1", QValidator::Acceptable}, Row{"::1", QValidator::Acceptable},
                           Row{"[::1]", QValidator::Acceptable}, Row{"10.1.2.3", QValidator::Acceptable},
                           Row{"127.0.0.1:9050", QValidator::Invalid}, Row{"[::1]:9050", QValidator::Invalid},
                           Row{"localhost", QValidator::Invalid}, Row{"proxy.example", QValidator::Invalid},
                           Row{"unix:/run/tor/socks", QValidator::Invalid}, Row{"", QValidator::Invalid},
                           Row{"999.1.1.1", QValidator::Invalid}}) {
        // validate() takes its text and cursor position by non-const reference, so both have to be
        // local variables.
        QString text{row.text};
        int pos{0};
        EXPECT_EQ(validator.validate(text, pos), row.state) << row.text;
    }
}

TEST_F(OptionsDialogTest, AnInvalidProxyDisablesOk)
{
    Open();
    auto* socks{Child<QCheckBox>("connectSocks")};
    auto* ip{Child<QValidatedLineEdit>("proxyIp")};
    auto* port{Child<QLineEdit>("proxyPort")};
    // Clicked only if unticked, so the test starts with the proxy fields enabled whatever the
    // settings held.
    if (!socks->isChecked()) socks->click();
    ASSERT_TRUE(ip->isEnabled());
    struct Row {
        const char* ip;
        const char* port;
        bool ok;
    };
    // Valid rows follow invalid ones, so the test also shows that OK comes back and the message
    // goes away once the input is corrected. For example, "::1" after "localhost" must enable OK
    // again.
    for (const Row& row : {Row{"127.0.0.1", "9050", true}, Row{"localhost", "9050", false}, Row{"::1", "9050", true},
                           Row{"127.0.0.1:9050", "9050", false}, Row{"unix:/run/tor/socks", "9050", false},
                           Row{"127.0.0.1", "", false}, Row{"127.0.0.1", "9051", true}}) {
        SCOPED_TRACE(std::string{row.ip} + " " + row.port);
        ip->setText(row.ip);
        port->setText(row.port);
        QMetaObject::invokeMethod(ip, "checkValidity"); // what leaving the field does
        EXPECT_EQ(OkEnabled(), row.ok);
        EXPECT_EQ(Status() == INVALID_PROXY, !row.ok);
    }
    // Unticked, the port is disabled and not checked; unticking is a temporary change.
    port->setText("");
    // No checkValidity call is made here: emptying the port is enough to have the pair checked
    // again.
    EXPECT_FALSE(OkEnabled());
    socks->click();
    EXPECT_FALSE(port->isEnabled());
    EXPECT_TRUE(OkEnabled());
    EXPECT_EQ(Status(), TEMPORARY);
    socks->click();
    // Ticking the box with an empty port shows the restart text while OK is disabled. The label
    // and the button are separate states, and the label alone does not tell whether OK can be
    // pressed.
    EXPECT_EQ(Status(), PERSISTENT);
    EXPECT_FALSE(OkEnabled());
    // Port zero is refused just like an empty one, and the message replaces the restart text as
    // soon as the field changes.
    port->setText("0");
    EXPECT_EQ(Status(), INVALID_PROXY);
    // The running message timer clears the label whatever it shows; OK keeps its state.
    FireMessageTimers();
    EXPECT_EQ(Status(), "");
    EXPECT_FALSE(OkEnabled());
}

TEST_F(OptionsDialogTest, TabsWithAndWithoutWallets)
{
    for (const bool wallets : {true, false}) {
        SCOPED_TRACE(wallets);
        Open(wallets);
        auto* tabs{Child<QTabWidget>("tabWidget")};
        QStringList names;
        // The names come from the tab widget itself, so the wallet page has to be taken out of the
        // tabs, not just greyed, when there are no wallets.
        for (int i = 0; i < tabs->count(); ++i) names << tabs->widget(i)->objectName();
        EXPECT_EQ(names, wallets ? QStringList({"tabMain", "tabWallet", "tabNetwork", "tabDisplay"})
                                 : QStringList({"tabMain", "tabNetwork", "tabDisplay"}));
        EXPECT_EQ(Child<QLineEdit>("thirdPartyTxUrls")->isHidden(), !wallets);
        // Hidden with and without wallets, although the form still holds the widget.
        EXPECT_TRUE(Child<QCheckBox>("vorlentAtStartup")->isHidden());
        // Tabs are chosen by meaning, not by position: the network page is at index 2 with the
        // wallet page and at index 1 without it, and the same call must reach it in both cases.
        dialog->setCurrentTab(OptionsDialog::NetworkTab);
        EXPECT_EQ(tabs->currentWidget()->objectName(), "tabNetwork");
        dialog->setCurrentTab(OptionsDialog::MainTab);
        EXPECT_EQ(tabs->currentWidget()->objectName(), "tabMain");
    }
    // Checked only where the desktop offers no tray; on other systems the two boxes are not
    // examined.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        for (const char* name : {"showTrayIcon", "minimizeToTray"}) {
            EXPECT_FALSE(Child<QCheckBox>(name)->isChecked()) << name;
            EXPECT_FALSE(Child<QCheckBox>(name)->isEnabled()) << name;
        }
    }
    // Runs only when the variable names a directory for the pictures. grab() renders a widget that
    // was never shown, so no window has to be opened.
    if (const char* dir = std::getenv("VK_GUI_SCREENSHOTS")) {
        Open(true);
        for (const char* tab : {"tabMain", "tabWallet", "tabNetwork", "tabDisplay"}) {
            Child<QTabWidget>("tabWidget")->setCurrentWidget(Child<QWidget>(tab));
            dialog->grab().save(QString(dir) + "/options_" + tab + ".png");
        }
    }
}

TEST_F(OptionsDialogTest, FormWidgetsTheCodeReaches)
{
    Open();
    struct Row {
        const char* name;
        const char* cls;
        // Receives the object as a QObject and casts it statically, so the check in each row must
        // fit the class named beside it.
        std::function<bool(QObject*)> holds;
    };
    // For a widget of which only the presence and the class matter.
    const auto any = [](QObject*) { return true; };
    const auto unticked_disabled = [](QObject* o) {
        auto* c{static_cast<QCheckBox*>(o)};
        return !c->isChecked() && !c->isEnabled();
    };
    const Row rows[] = {
        {"proxyIp", "QValidatedLineEdit", [](QObject* o) { return static_cast<QWidget*>(o)->maximumWidth() == 140; }},
        {"proxyIpTor", "QValidatedLineEdit", [](QObject* o) { return static_cast<QWidget*>(o)->minimumWidth() == 140; }},
        {"proxyPort", "QLineEdit", [](QObject* o) { return static_cast<QWidget*>(o)->maximumWidth() == 55; }},
        {"lang", "QValueComboBox", [](QObject* o) {
             auto* c{static_cast<QComboBox*>(o)};
             // One leading entry with empty data and the text "(default)", followed by 123
             // languages, which makes 124 items. Adding or removing a translation changes the
             // second number.
             return c->count() == 1 + 123 && c->itemData(0).toString() == "" && c->itemText(0) == "(default)";
         }},
        {"unit", "QValueComboBox", [](QObject* o) { return static_cast<QComboBox*>(o)->count() == 4; }},
        {"moneyFont", "QComboBox", [](QObject* o) { return static_cast<QComboBox*>(o)->count() >= 3; }},
        {"moneyFont_preview", "QLabel", [](QObject* o) { return static_cast<QLabel*>(o)->text() == "111.11111111 VKIV\n909.09090909 VKIV"; }},
        {"thirdPartyTxUrls", "QLineEdit", [](QObject* o) { return static_cast<QLineEdit*>(o)->placeholderText() == "https://explorer.example/tx/%s"; }},
        {"proxyReachIPv4", "QCheckBox", unticked_disabled},
        {"proxyReachIPv6", "QCheckBox", unticked_disabled},
        {"proxyReachTor", "QCheckBox", unticked_disabled},
        {"okButton", "QPushButton", [](QObject* o) { return static_cast<QPushButton*>(o)->isDefault(); }},
        {"overriddenByCommandLineLabel", "QLabel", [](QObject* o) { return static_cast<QLabel*>(o)->text() == "none"; }},
        {"vorlentAtStartup", "QCheckBox", [](QObject* o) { return static_cast<QCheckBox*>(o)->text() == "&Start Vorlent-Kiv Zuve on system login"; }},
        {"statusLabel", "QLabel", [](QObject* o) { return static_cast<QLabel*>(o)->font().bold(); }},
        {"resetButton", "QPushButton", any},
        {"openVorlentConfButton", "QPushButton", [](QObject* o) {
             return static_cast<QWidget*>(o)->toolTip() == "Open the Vorlent-Kiv Zuve configuration file from the working directory.";
         }},
    };
    for (const Row& row : rows) {
        QObject* o{dialog->findChild<QObject*>(row.name)};
        ASSERT_NE(o, nullptr) << row.name;
        // className() gives the exact class, where findChild would also accept a base class. A
        // form that created a plain QLineEdit for "proxyIp" would fail here.
        EXPECT_STREQ(o->metaObject()->className(), row.cls) << row.name;
        EXPECT_TRUE(row.holds(o)) << row.name;
    }
    // A locale with a territory names both.
    auto* lang{Child<QComboBox>("lang")};
    const int pt_br{lang->findData("pt_BR")};
    // findData() returns -1 for a locale that is not in the list, so this stops the test before
    // that index is used.
    ASSERT_GE(pt_br, 0);
    EXPECT_EQ(lang->itemText(pt_br), QLocale("pt_BR").nativeLanguageName() + " - " + QLocale("pt_BR").nativeCountryName() + " (pt_BR)");
    // A locale without a territory shows just the language and the code, without the dash and
    // country of the row above.
    EXPECT_EQ(lang->itemText(lang->findData("de")), QLocale("de").nativeLanguageName() + " (de)");
}

TEST_F(OptionsDialogTest, ResetAsksNamesTheDirectoryAndQuitsOnlyWhenDone)
{
    // A marker key of the test's own: as long as it can be read back, the settings were not
    // cleared.
    QSettings{}.setValue("probe", 1);
    Open();
    // One spy for all three attempts, so the counts below add up: zero after Cancel, zero after
    // the failed backup, one after the successful reset.
    QSignalSpy quit{dialog.get(), &OptionsDialog::quitOnReset};
    QString question;
    qt_test::OnNextModal([&](QWidget* modal) {
        auto* box{qobject_cast<QMessageBox*>(modal)};
        question = box->text();
        EXPECT_EQ(box->windowTitle(), "Confirm options reset");
        box->button(QMessageBox::Cancel)->click();
    });
    QTest::mouseClick(Child<QPushButton>("resetButton"), Qt::LeftButton);
    EXPECT_TRUE(question.contains("Current settings will be backed up at \"" + client.dataDir() + "\"."));
    // Together with the check on the ending this fixes the order of the question: the restart
    // notice, then the backup path, then the shutdown warning.
    EXPECT_TRUE(question.startsWith(PERSISTENT + "<br><br>"));
    EXPECT_TRUE(question.endsWith("<br><br>Client will be shut down. Do you want to proceed?"));
    EXPECT_EQ(quit.size(), 0);
    EXPECT_EQ(QSettings{}.value("probe").toInt(), 1);

    // A backup that cannot be written: its message, nothing reset, no quit.
    fs::create_directories(real.NetDir() / "guisettings.ini.bak");
    QString error;
    // Two dialogs follow each other here. The handler for the second is registered from within the
    // first one, after Yes is clicked, so that it is waiting when the error box opens. The
    // directory created above occupies the backup file's path, which makes writing the backup
    // fail.
    qt_test::OnNextModal([&](QWidget* modal) {
        static_cast<QMessageBox*>(modal)->button(QMessageBox::Yes)->click();
        qt_test::OnNextModal([&](QWidget* next) {
            error = static_cast<QMessageBox*>(next)->text();
            static_cast<QMessageBox*>(next)->button(QMessageBox::Ok)->click();
        });
    });
    QTest::mouseClick(Child<QPushButton>("resetButton"), Qt::LeftButton);
    EXPECT_EQ(error, "Could not back up the GUI settings; nothing was reset.");
    EXPECT_EQ(quit.size(), 0);
    EXPECT_EQ(QSettings{}.value("probe").toInt(), 1);
    // Clears the path again, so the third attempt can write its backup and go through.
    fs::remove(real.NetDir() / "guisettings.ini.bak");

    qt_test::PressOnNextModal("Yes");
    QTest::mouseClick(Child<QPushButton>("resetButton"), Qt::LeftButton);
    EXPECT_EQ(quit.size(), 1);
    // The marker key is gone and "fReset" is set, so the reset clears the stored settings and
    // leaves a note of itself among them.
    EXPECT_FALSE(QSettings{}.contains("probe"));
    EXPECT_TRUE(QSettings{}.value("fReset").toBool());
}

TEST_F(OptionsDialogTest, ConfigurationFileButtonCreatesAndOpensIt)
{
    // The default file of the data directory, whatever an earlier test forced.
    gArgs.LockSettings([](common::Settings& s) { s.forced_values.erase("conf"); });
    std::string error;
    // Read again after the forced value was erased, so that the path asked for on the next line is
    // the default one.
    ASSERT_TRUE(gArgs.ReadConfigFiles(error, /*ignore_invalid_keys=*/true)) << error;
    const fs::path conf{gArgs.GetConfigFilePath()};
    // The file must be absent at the start; otherwise its existence later would not show that the
    // button created it.
    ASSERT_FALSE(fs::exists(conf));
    // The opener's log may hold lines from earlier tests. Its length is kept so that only the text
    // added after this point is compared.
    const size_t seen{test_util::ReadText(qt_test::OpenerLog()).size()};
    Open();
    qt_test::PressOnNextModal("Cancel");
    QTest::mouseClick(Child<QPushButton>("openVorlentConfButton"), Qt::LeftButton);
    // Cancel must come before any effect: not even an empty file is left behind.
    EXPECT_FALSE(fs::exists(conf));

    QString text;
    qt_test::OnNextModal([&](QWidget* modal) {
        auto* box{qobject_cast<QMessageBox*>(modal)};
        text = box->text();
        EXPECT_EQ(box->windowTitle(), "Configuration options");
        // "Continue" is looked up by its text, going through all the buttons of the box.
        for (QAbstractButton* b : box->buttons()) {
            if (b->text() == "Continue") b->click();
        }
    });
    QTest::mouseClick(Child<QPushButton>("openVorlentConfButton"), Qt::LeftButton);
    EXPECT_TRUE(text.startsWith("The configuration file is used to specify advanced user options"));
    EXPECT_TRUE(fs::exists(conf));
    // The recording opener runs detached: its line is waited for, not timed.
    const QString log{QString::fromStdString(qt_test::OpenerLog().string())};
    // The watcher is set up before the size is compared. A line written before the comparison
    // makes the sizes differ and the loop is skipped; one written after it raises the signal that
    // ends the loop. Comparing first would leave a gap in which the line could be missed.
    QFileSystemWatcher watcher{{log}};
    QEventLoop loop;
    QObject::connect(&watcher, &QFileSystemWatcher::fileChanged, &loop, &QEventLoop::quit);
    QTimer::singleShot(30000, &loop, &QEventLoop::quit); // a safety net, not a measure
    if (test_util::ReadText(qt_test::OpenerLog()).size() == seen) loop.exec();
    // The whole added text must be this one line, so a second opening or another path would fail
    // as well.
    EXPECT_EQ(test_util::ReadText(qt_test::OpenerLog()).substr(seen), conf.string() + "\n");
    fs::remove(conf);
}

TEST_F(OptionsDialogTest, CustomMoneyFont)
{
    Open();
    auto* fonts{Child<QComboBox>("moneyFont")};
    auto* preview{Child<QLabel>("moneyFont_preview")};
    const int custom{fonts->findText("Custom…")};
    // "Custom…" has to be the last item; the second selection further down relies on that.
    ASSERT_EQ(custom, fonts->count() - 1);
    const int before{fonts->currentIndex()};

    // Cancelled: back to the item before.
    qt_test::OnNextModal([](QWidget* modal) { static_cast<QDialog*>(modal)->reject(); });
    // Selecting the item opens the font dialog from within this call, so the handler had to be
    // registered first. By the time the call returns, the dialog is closed and the index restored.
    fonts->setCurrentIndex(custom);
    EXPECT_EQ(fonts->currentIndex(), before);

    // A font no item holds goes on top, named by its family.
    QFont chosen{"DejaVu Serif", 13};
    qt_test::OnNextModal([&](QWidget* modal) {
        auto* font_dialog{qobject_cast<QFontDialog*>(modal)};
        ASSERT_NE(font_dialog, nullptr);
        font_dialog->setCurrentFont(chosen);
        // Read back because the font dialog may settle on another font than the one requested, for
        // instance when the family is not installed. The checks below compare with what it really
        // chose.
        chosen = font_dialog->currentFont();
        font_dialog->accept();
    });
    const int count{fonts->count()};
    fonts->setCurrentIndex(custom);
    EXPECT_EQ(fonts->count(), count + 1);
    // The new font takes index 0 and moves every older item down by one, including "Custom…".
    EXPECT_EQ(fonts->currentIndex(), 0);
    EXPECT_EQ(fonts->itemText(0), QFontInfo(chosen).family());
    EXPECT_EQ(preview->font(), chosen);

    // The same font again selects its item.
    qt_test::OnNextModal([&](QWidget* modal) {
        static_cast<QFontDialog*>(modal)->setCurrentFont(chosen);
        static_cast<QFontDialog*>(modal)->accept();
    });
    // The earlier index no longer fits, since the insertion moved "Custom…" by one. The last
    // position is computed anew.
    fonts->setCurrentIndex(fonts->count() - 1);
    // No second entry is added for a font the list already holds, and the selection leaves
    // "Custom…" for the existing item.
    EXPECT_EQ(fonts->count(), count + 1);
    EXPECT_EQ(fonts->currentIndex(), 0);

    // OK writes the chosen font.
    QTest::mouseClick(Child<QPushButton>("okButton"), Qt::LeftButton);
    EXPECT_EQ(model.getFontForMoney(), chosen);
}

// Every spin box and combo box of every tab, as the wheel passes over it while a person
// scrolls the tab: its value stays (the Overview font's "Custom…" opens no dialog) until the
// person clicks it, and then the wheel steps it.
TEST_F(OptionsDialogTest, TheWheelChangesOnlyAFieldThePersonClicked)
{
    Open();
    // The dialog must really be on screen: fields that are not visible are skipped below, and the
    // clicks need laid-out widgets.
    dialog->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
    auto* tabs{Child<QTabWidget>("tabWidget")};
    // A combo box is compared by index and a spin box by its displayed text, so one comparison
    // serves both kinds.
    const auto value_of = [](QWidget* w) {
        if (auto* combo = qobject_cast<QComboBox*>(w)) return QString::number(combo->currentIndex());
        return static_cast<QAbstractSpinBox*>(w)->text();
    };
    std::vector<QWidget*> fields;
    for (QAbstractSpinBox* spin : dialog->findChildren<QAbstractSpinBox*>()) fields.push_back(spin);
    for (QComboBox* combo : dialog->findChildren<QComboBox*>()) fields.push_back(combo);
    int tried{0};
    for (QWidget* field : fields) {
        // Brings the page that holds the field to the front, as widgets on the other pages are not
        // visible.
        for (int t = 0; t < tabs->count(); ++t) {
            if (tabs->widget(t)->isAncestorOf(field)) tabs->setCurrentIndex(t);
        }
        if (!field->isVisible() || !field->isEnabled()) continue;
        SCOPED_TRACE(field->objectName().toStdString());
        ++tried;
        auto* edit = field->findChild<QLineEdit*>();
        // A simulated click goes straight to the widget it is given. A field with an inner line
        // edit must therefore be clicked on that child, as a real pointer would do.
        QWidget& under{edit ? static_cast<QWidget&>(*edit) : *field};
        // Stepped down from the middle of its range, so that a step changes it.
        if (auto* spin = qobject_cast<QSpinBox*>(field)) spin->setValue((spin->minimum() + spin->maximum()) / 2);
        if (auto* combo = qobject_cast<QComboBox*>(field); combo && combo->count() > 2) combo->setCurrentIndex(0);
        // Taken after the field was moved to its starting value, so that move is not mistaken for
        // an effect of the wheel.
        const QString before{value_of(field)};
        EXPECT_FALSE(qt_test::TurnWheelDown(*field));
        EXPECT_EQ(value_of(field), before);
        if (field->objectName() == "moneyFont") continue; // its next item may be "Custom…", a dialog
        QTest::mouseClick(&under, Qt::LeftButton, Qt::NoModifier, edit ? under.rect().center() : QPoint(2, 2));
        // The click opens the list of a combo box. It is closed again so that the next wheel turn
        // concerns the field and not the popup.
        if (auto* combo = qobject_cast<QComboBox*>(field)) combo->hidePopup();
        EXPECT_TRUE(qt_test::TurnWheelDown(*field));
        EXPECT_NE(value_of(field), before);
    }
    // Guards against an empty pass: if most fields were hidden or disabled, the loop would skip
    // them and check next to nothing.
    EXPECT_GE(tried, 5);
}

// Alt and a letter reach one control on each tab: no two that are in sight together (the
// tab's own, the tab bar's, the buttons beneath) underline the same letter, but for controls
// of one text: the default and the Tor proxy rows name their address and port alike.
TEST_F(OptionsDialogTest, NoTwoControlsOfATabShareALetter)
{
    Open();
    dialog->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
    auto* tabs{Child<QTabWidget>("tabWidget")};
    for (int t = 0; t < tabs->count(); ++t) {
        tabs->setCurrentIndex(t);
        SCOPED_TRACE(tabs->tabText(t).toStdString());
        // Maps each shortcut to the texts that carry it. It is rebuilt for every page, since the
        // same letter may serve again on another page.
        std::map<QKeySequence, QStringList> owners;
        // The tab bar stays in sight on every page, so the letters of all tabs are entered each
        // time, not just that of the current one.
        for (int other = 0; other < tabs->count(); ++other) owners[QKeySequence::mnemonic(tabs->tabText(other))] << tabs->tabText(other);
        for (QWidget* w : dialog->findChildren<QWidget*>()) {
            if (!w->isVisible()) continue;
            QString text;
            if (auto* button = qobject_cast<QAbstractButton*>(w)) text = button->text();
            // A label's underlined letter works as a shortcut only if the label has a buddy to
            // pass the focus to; other labels are left out.
            if (auto* label = qobject_cast<QLabel*>(w); label && label->buddy()) text = label->text();
            if (text.isEmpty() || QKeySequence::mnemonic(text).isEmpty()) continue;
            owners[QKeySequence::mnemonic(text)] << text;
        }
        for (const auto& [key, texts] : owners) {
            // Tabs without a letter are collected under the empty key above. They share no
            // shortcut, so that entry is not judged.
            if (key.isEmpty()) continue;
            QStringList distinct{texts};
            // The same text appearing twice counts once, which is what allows the two proxy rows
            // to use equal labels. Two different texts under one letter fail.
            distinct.removeDuplicates();
            EXPECT_EQ(distinct.size(), 1) << texts.join(" | ").toStdString();
        }
    }
}

/** A node that reaches IPv4 and onion peers through one proxy. */
class ProxiedNode : public qt_test::FakeNode
{
public:
    // What the node reports as in use, kept apart from the stored settings so that a test can make
    // the two disagree.
    std::map<Network, Proxy> proxies;
    // A network without an entry gives false and leaves the output argument untouched.
    bool getProxy(Network net, Proxy& proxy_info) override
    {
        const auto it{proxies.find(net)};
        if (it == proxies.end()) return false;
        proxy_info = it->second;
        return true;
    }
};

TEST(OptionsDialog, ReachIndicatorsShowTheProxiesTheNodeUses)
{
    GUIUtil::LoadFont(":/fonts/monospace");
    ProxiedNode node;
    const Proxy local{LookupNumeric("127.0.0.1", 9050)};
    node.proxies = {{NET_IPV4, local}, {NET_ONION, local}, {NET_IPV6, Proxy{LookupNumeric("127.0.0.1", 9051)}}};
    // The stored proxy has port 9050. IPv4 and onion use exactly that address and port, so their
    // boxes are ticked, while IPv6 goes through port 9051 and does not match.
    node.rw_settings["proxy"] = "127.0.0.1:9050";
    OptionsModel model{node, GuiOptions{}};
    bilingual_str error;
    ASSERT_TRUE(model.Init(error));
    // Declared after the node and the model, so it is destroyed before both. It works here without
    // a client model.
    OptionsDialog dialog{nullptr, true};
    dialog.setModel(&model);
    // Asserted first because the boxes are judged against the proxy in these fields; with other
    // contents the expectations below would mean nothing.
    ASSERT_EQ(dialog.findChild<QLineEdit*>("proxyIp")->text(), "127.0.0.1");
    ASSERT_EQ(dialog.findChild<QLineEdit*>("proxyPort")->text(), "9050");
    EXPECT_TRUE(dialog.findChild<QCheckBox*>("proxyReachIPv4")->isChecked());
    EXPECT_FALSE(dialog.findChild<QCheckBox*>("proxyReachIPv6")->isChecked()); // another port
    EXPECT_TRUE(dialog.findChild<QCheckBox*>("proxyReachTor")->isChecked());

    // The boxes show the node as it runs: OK asks it again.
    node.proxies.erase(NET_ONION);
    QTest::mouseClick(dialog.findChild<QPushButton*>("okButton"), Qt::LeftButton);
    // Only the onion entry was erased, so IPv4 must stay ticked. The widgets can still be read
    // after OK, because accepting a dialog hides it without destroying it.
    EXPECT_TRUE(dialog.findChild<QCheckBox*>("proxyReachIPv4")->isChecked());
    EXPECT_FALSE(dialog.findChild<QCheckBox*>("proxyReachTor")->isChecked());
}

} // namespace
