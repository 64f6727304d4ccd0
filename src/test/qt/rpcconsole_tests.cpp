// The node window: its executor and timers, the console tab typed into, the information and
// peers tabs over scripted and real peers, its stored state, and its form.
#include <qt/rpcconsole.h>

#include <common/args.h>
#include <interfaces/node.h>
#include <qt/bantablemodel.h>
#include <qt/clientmodel.h>
#include <qt/guiutil.h>
#include <qt/optionsmodel.h>
#include <qt/peertablemodel.h>
#include <qt/platformstyle.h>
#include <qt/walletcontroller.h>
#include <qt/walletmodel.h>
#include <qt/trafficgraphwidget.h>
#include <test/init/rpc_peer_side.h>
#include <test/init/rpc_test_node.h>
#include <test/qt/util/fake_node.h>
#include <test/qt/util/label_fit.h>
#include <test/qt/util/qt_test_env.h>
#include <test/qt/util/real_wallet.h>
#include <test/qt/util/wallet_fixture.h>
#include <univalue/univalue.h>
#include <util/threadnames.h>

#include <QAbstractItemView>
#include <QAction>
#include <QComboBox>
#include <QCompleter>
#include <QGuiApplication>
#include <QGridLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QSettings>
#include <QSignalSpy>
#include <QSlider>
#include <QSplitter>
#include <QStringListModel>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <QAbstractTextDocumentLayout>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QTextFrame>
#include <QTextLayout>
#include <QTextTable>
#include <QThread>
#include <QToolButton>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

using qt_test::FakeNode;

//! Runs the GUI thread's events until done holds; each pass waits for the next event.
void ProcessUntil(const std::function<bool()>& done)
{
    while (!done()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

// The object form in which a failed call is thrown. The executor shows it as the message followed
// by the code: RpcError(-1, "failed") reads "failed (code -1)".
UniValue RpcError(int code, const std::string& message)
{
    UniValue error{UniValue::VType::Object};
    error.pushKV("code", code);
    error.pushKV("message", message);
    return error;
}

// ------------------------------------------------------------------ executor

struct ExecutorRow {
    const char* command;
    // Becomes the node's answer for this row; it may return a value or throw.
    std::function<UniValue(const std::string&, const UniValue&, const std::string&)> script;
    int category;
    QString reply;
    // Each method name followed by a semicolon, in call order. Empty means that the line was
    // answered or refused before it reached the node.
    const char* calls; // methods the node was asked for
};

// Calls the executor directly on the test's thread, so its reply signal has reached the spy by the
// time request() returns. One executor serves every row, which also shows that an error leaves
// nothing behind for the next row.
TEST(ConsoleExecutor, RepliesAsTheUserReadsThem)
{
    // The error is captured by value, as the returned function outlives this call's parameter. The
    // explicit return type is needed because a body that only throws would be deduced as void and
    // would not fit the script's signature.
    const auto throws = [](UniValue error) {
        return [error](const std::string&, const UniValue&, const std::string&) -> UniValue { throw error; };
    };
    // Error objects without a numeric code, one lacking it and one holding a string. Neither can
    // be shown as "message (code n)", so the reply is the whole object as JSON.
    UniValue no_code{UniValue::VType::Object};
    no_code.pushKV("message", "broken");
    UniValue string_code{UniValue::VType::Object};
    string_code.pushKV("code", "x");
    string_code.pushKV("message", "m");
    const auto answer = [](const std::string&, const UniValue&, const std::string&) { return UniValue{"fine"}; };
    // Only the exact line "help-console" is answered locally, with no call to the node. A leading
    // blank or an argument makes it an ordinary method call, which the second and third rows show
    // by their "help-console;" trace.
    const ExecutorRow rows[] = {
        {"help-console", answer, RPCConsole::CommandReply, "", ""},
        {" help-console", answer, RPCConsole::CommandReply, "fine", "help-console;"},
        {"help-console x", answer, RPCConsole::CommandReply, "fine", "help-console;"},
        {"nosuch", throws(RpcError(-32601, "Method not found")), RPCConsole::CommandError, "Method not found (code -32601)", "nosuch;"},
        {"f", throws(no_code), RPCConsole::CommandError, "{\"message\":\"broken\"}", "f;"},
        {"f", throws(string_code), RPCConsole::CommandError, "{\"code\":\"x\",\"message\":\"m\"}", "f;"},
        {"f", [](const std::string&, const UniValue&, const std::string&) -> UniValue { throw std::runtime_error("bad"); },
         RPCConsole::CommandError, "Error: bad", "f;"},
        {"echo \"abc", answer, RPCConsole::CommandError, "Parse error: unbalanced ' or \"", ""},
        {"f(a,,b)", answer, RPCConsole::CommandError, "Error: Invalid Syntax", ""},
    };
    FakeNode node;
    RPCExecutor executor{node};
    QSignalSpy spy{&executor, &RPCExecutor::reply};
    for (const ExecutorRow& row : rows) {
        SCOPED_TRACE(row.command);
        // The node collects calls over its whole life; without this the trace would include those
        // of earlier rows.
        node.rpc_calls.clear();
        node.rpc_script = row.script;
        spy.clear();
        executor.request(row.command, std::nullopt);
        // Exactly one reply for each request, whether it succeeds, throws or fails to parse. The
        // window waits for that reply to replace its "Executing…" row.
        ASSERT_EQ(spy.size(), 1);
        EXPECT_EQ(spy[0][0].toInt(), row.category);
        std::string calls;
        for (const auto& [method, uri] : node.rpc_calls) calls += method + ";";
        EXPECT_EQ(calls, row.calls);
        if (std::string{row.command} == "help-console") {
            const QString help{spy[0][1].toString()};
            // Counts bytes of UTF-8. The long help text is held by its length, its start and its
            // end, and the row's empty reply is not used.
            EXPECT_EQ(help.toUtf8().size(), 741);
            EXPECT_TRUE(help.startsWith("\nThis console accepts RPC commands using the standard syntax.\n"));
            EXPECT_TRUE(help.endsWith("   example:    getblock(getblockhash(0),1)[tx][0]\n\n"));
        } else {
            EXPECT_EQ(spy[0][1].toString(), row.reply);
        }
    }
    // A command that threw leaves the executor as it was.
    node.rpc_script = answer;
    spy.clear();
    executor.request("g", std::nullopt);
    ASSERT_EQ(spy.size(), 1);
    EXPECT_EQ(spy[0][1].toString(), "fine");
}

// Covers a timer's whole life: deleted before firing, fired once, and split into several waits
// when the delay is too long for one.
TEST(ConsoleTimers, ProviderAndTheirRuns)
{
    QtRPCTimerInterface provider;
    EXPECT_STREQ(provider.Name(), "Qt");

    int runs{0};
    // A named std::function, because NewTimer takes a non-const reference and a temporary would
    // not bind to it.
    std::function<void()> count{[&] { ++runs; }};
    {
        // Deleted before it fired: never runs.
        std::unique_ptr<RPCTimerBase> timer{provider.NewTimer(count, 0)};
    }
    // A zero delay is due on the next pass of the event loop, so a timer that survived its
    // deletion would show up in these passes.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(runs, 0);

    std::unique_ptr<RPCTimerBase> timer{provider.NewTimer(count, 0)};
    ProcessUntil([&] { return runs > 0; });
    // One more pass after the first run: a repeating timer would count a second time here.
    QCoreApplication::processEvents();
    EXPECT_EQ(runs, 1);
    // The provider hands out the base type; the cast reaches the QTimer inside, which must have
    // stopped after its single shot.
    EXPECT_FALSE(static_cast<QtRPCTimerBase*>(timer.get())->Timer().isActive());

    // Longer than one QTimer wait: full waits, then the rest, and the function after the last.
    const int64_t long_delay{(int64_t{1} << 32) + 5};
    // QTimer takes its interval as an int, at most 2147483647 ms. 2^32 + 5 is 4294967301, two full
    // waits make 4294967294, and 7 remain.
    EXPECT_EQ(QtRPCTimerBase::Intervals(long_delay), (std::vector<int>{2147483647, 2147483647, 7}));
    // The boundary: a delay of exactly the maximum is one wait, with no empty one after it.
    EXPECT_EQ(QtRPCTimerBase::Intervals(2147483647), (std::vector<int>{2147483647}));
    EXPECT_EQ(QtRPCTimerBase::Intervals(5), (std::vector<int>{5}));
    runs = 0;
    QtRPCTimerBase long_timer{count, long_delay};
    // Walks through the waits without waiting. Each pass sees the interval that is armed, then
    // fires it by hand; the function must not have run before the third.
    for (const int wait : {2147483647, 2147483647, 7}) {
        EXPECT_TRUE(long_timer.Timer().isActive());
        EXPECT_EQ(long_timer.Timer().interval(), wait);
        EXPECT_EQ(runs, 0);
        // Invoked by name through the meta-object, since QTimer's timeout is a private signal that
        // outside code cannot emit directly.
        QMetaObject::invokeMethod(&long_timer.Timer(), "timeout");
    }
    EXPECT_EQ(runs, 1);
}

TEST(ConsoleTimers, TimerReplacesItselfUnderItsName)
{
    // A job not done yet schedules itself again under its own name, which deletes the timer
    // whose call is running: the call and its captures must outlive it.
    QtRPCTimerInterface provider;
    // RPCRunLater takes its timers from the interface set here. The provider is a local, so
    // another interface must take its place before the test ends.
    RPCSetTimerInterface(&provider);
    std::vector<int> runs;
    // A named std::function captured by reference, so that the lambda can build its own successor;
    // the round is captured by value, as each timer needs its own.
    std::function<std::function<void()>(int)> step = [&](int round) -> std::function<void()> {
        return [&, round] {
            // Rounds 1 and 2 schedule the next one and round 3 ends the chain. The new timer can
            // fire only from the event loop, so the current round is recorded before the next
            // begins.
            if (round < 3) RPCRunLater("again", step(round + 1), 0);
            // Read after the replacement: the capture of the deleted timer's function.
            runs.push_back(round);
        };
    };
    RPCRunLater("again", step(1), 0);
    ProcessUntil([&] { return runs.size() == 3; });
    EXPECT_EQ(runs, (std::vector<int>{1, 2, 3}));

    // The last timer leaves the table while the application still lives.
    struct Inert final : RPCTimerInterface {
        const char* Name() override { return "inert"; }
        // A bare RPCTimerBase never fires. The caller owns the returned timer.
        RPCTimerBase* NewTimer(std::function<void()>&, int64_t) override { return new RPCTimerBase; }
    } inert;
    RPCSetTimerInterface(&inert);
    // Taking the same name drops the last Qt timer from the table and leaves the inert one in its
    // place.
    RPCRunLater("again", [] {}, 0);
    // Unset before the local interface goes out of scope, so that no pointer to it remains.
    RPCUnsetTimerInterface(&inert);
}

// ------------------------------------------------------------------ window fixture

/** Records the peer actions; like a node without a ban manager its ban has no effect, and
 *  the peer it is asked to drop by id is already gone. */
class PeerActionsNode : public FakeNode
{
public:
    std::vector<std::string> actions;
    bool ban(const CNetAddr& net_addr, int64_t ban_time_offset) override
    {
        actions.push_back("ban " + net_addr.ToStringAddr() + " " + std::to_string(ban_time_offset));
        return false;
    }
    bool disconnectByAddress(const CNetAddr& net_addr) override
    {
        actions.push_back("disconnect " + net_addr.ToStringAddr());
        return true;
    }
    bool disconnectById(NodeId id) override
    {
        actions.push_back("disconnect " + std::to_string(id));
        return false;
    }
};

// Opens the window over a scripted node. A test sets up the node and gui_options first, then calls
// Open, types through Enter and ends with Close. Every test starts with empty settings and clears
// them again, since the window stores its state there.
class ConsoleWindow : public testing::Test
{
protected:
    ConsoleWindow()
    {
        // Loaded before any font is resolved, as the application does at start-up.
        GUIUtil::LoadFont(":/fonts/monospace");
        QSettings{}.clear();
        // The completer's word list comes from these names, so they must be set before the window
        // gets its model.
        node.rpc_commands = {"getblockcount", "stop", "help"};
        // Runs on the executor's thread for typed commands, but on the GUI thread for "stop".
        // "slow" reports that it has started and then blocks until the test releases it; "fail"
        // throws; anything else is recorded and answered with its own name.
        node.rpc_script = [this](const std::string& method, const UniValue& params, const std::string&) -> UniValue {
            if (method == "slow") {
                started.set_value();
                release.get_future().wait();
                return UniValue{"slow done"};
            }
            if (method == "fail") throw RpcError(-1, "failed");
            // There is no lock around this list: a test reads it after the reply has arrived, or
            // after a call made on its own thread.
            received.push_back(method + params.write());
            return UniValue{"answer " + method};
        };
    }
    ~ConsoleWindow() override
    {
        // The window writes settings while it is destroyed, so it must go before they are cleared,
        // or its state would leak into the next test.
        window.reset();
        QSettings{}.clear();
    }

    // Without a model the window stays in its initial form: the command line is disabled and the
    // values read "N/A". With one, it starts at 12 blocks and a fixed block time.
    void Open(bool with_model = true)
    {
        window = std::make_unique<RPCConsole>(node, style.get(), gui_options, nullptr);
        if (with_model) {
            client = std::make_unique<ClientModel>(node, nullptr);
            window->setClientModel(client.get(), 12, 1700000000, 1.0);
        }
    }
    void Close()
    {
        // Clearing the model ends the executor's thread, after any running command. Then the
        // window goes, and last the client model it pointed to.
        if (window && client) window->setClientModel(nullptr);
        window.reset();
        client.reset();
    }
    template <typename T>
    T* Child(const char* name) const
    {
        T* w{window->findChild<T*>(name)};
        // Records the failure under the widget's name; a function that returns a value cannot use
        // ASSERT, so the null pointer still goes back to the caller.
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    QLineEdit* Line() const { return Child<QLineEdit>("lineEdit"); }
    //! The rows' text; each row ends in line breaks of its table.
    QString Messages() const { return Child<QTextEdit>("messagesWidget")->toPlainText().trimmed(); }
    // Keeps what the plain text drops, such as image names and font sizes.
    QString Html() const { return Child<QTextEdit>("messagesWidget")->toHtml(); }
    //! Types the line and Return, then waits until the reply replaced "Executing…".
    void Enter(const QString& text, bool wait = true)
    {
        // Keys are added to what the line holds, and a refused line stays there, so leftovers are
        // removed first.
        Line()->clear();
        QTest::keyClicks(Line(), text);
        QTest::keyClick(Line(), Qt::Key_Return);
        // Tests pass wait=false when the command blocks, or when the line never starts one.
        // Waiting for a blocked command here would hang, as the test has not released it yet.
        if (wait) ProcessUntil([&] { return !Messages().contains("Executing…"); });
    }

    PeerActionsNode node;
    std::unique_ptr<PlatformStyle> style{PlatformStyle::instantiate("other")};
    std::unique_ptr<ClientModel> client;
    //! What the window is opened with; a test may change it before Open.
    GuiOptions gui_options;
    // Declared after the node, the style and the client, and therefore destroyed before them.
    std::unique_ptr<RPCConsole> window;
    // A promise can be set only once, so a test may run "slow" a single time.
    std::promise<void> started;
    std::promise<void> release;
    std::vector<std::string> received;
};

// Follows a line from the key press to its reply: the echo, the "Executing…" row, the answer that
// replaces it, and the line's return to empty. Errors, masking and the executor's thread follow in
// the same window.
TEST_F(ConsoleWindow, TypedCommandsEchoRunAndReply)
{
    Open();
    ASSERT_TRUE(Line()->isEnabled());
    Enter("getblockcount");
    const QString text{Messages()};
    // No wallet before and none now: no wallet line.
    EXPECT_FALSE(text.contains("Executing command"));
    EXPECT_TRUE(text.contains("getblockcount\n"));
    EXPECT_TRUE(text.endsWith("answer getblockcount"));
    EXPECT_FALSE(text.contains("Executing…"));
    EXPECT_TRUE(Line()->text().isEmpty());
    const QString html{Html()};
    EXPECT_TRUE(html.contains("cmd-request")); // the rows' image names stay in the document
    EXPECT_TRUE(html.contains("cmd-reply"));

    Enter("fail");
    EXPECT_TRUE(Messages().endsWith("failed (code -1)"));
    EXPECT_TRUE(Html().contains("cmd-error"));

    // Secrets are neither shown nor kept; the node gets the full line.
    Enter("walletpassphrase hunter2 10");
    EXPECT_FALSE(Messages().contains("hunter2"));
    EXPECT_TRUE(Messages().contains("walletpassphrase(…)"));
    // The passphrase stays a string while 10 is converted to a number: the node receives typed
    // parameters, and the full ones, although the echo and the history hold the masked form.
    EXPECT_EQ(received.back(), "walletpassphrase[\"hunter2\",10]");
    QTest::keyClick(Line(), Qt::Key_Up);
    EXPECT_EQ(Line()->text(), "walletpassphrase(…)");

    // The executor runs on its own named thread.
    std::string thread_name;
    // Replaces the fixture's script; the name is taken inside the call, because that is where the
    // executor's thread runs.
    node.rpc_script = [&](const std::string&, const UniValue&, const std::string&) {
        thread_name = util::ThreadGetInternalName();
        return UniValue{""};
    };
    Enter("name");
    EXPECT_EQ(thread_name, "qt-rpcconsole");
    Close();
}

TEST_F(ConsoleWindow, HistoryKeepsFiftyDistinctLinesAndRestoresTheTypedText)
{
    Open();
    // 51 distinct lines, c0 to c50, one more than the history keeps.
    for (int i = 0; i <= 50; ++i) Enter(QString("c%1").arg(i));
    QTest::keyClicks(Line(), "typed");
    // 60 presses are more than the 50 entries, so the walk must stop at the oldest and not wrap
    // round.
    for (int i = 0; i < 60; ++i) QTest::keyClick(Line(), Qt::Key_Up);
    EXPECT_EQ(Line()->text(), "c1"); // c0 fell out
    QTest::keyClick(Line(), Qt::Key_Down);
    EXPECT_EQ(Line()->text(), "c2");
    // Going down past the newest entry brings back the text that stood in the line before the
    // first Up.
    for (int i = 0; i < 60; ++i) QTest::keyClick(Line(), Qt::Key_Down);
    EXPECT_EQ(Line()->text(), "typed");

    // A repeated line moves to the end and is kept once.
    Enter("c10");
    Line()->clear();
    QTest::keyClick(Line(), Qt::Key_Up);
    EXPECT_EQ(Line()->text(), "c10");
    QTest::keyClick(Line(), Qt::Key_Up);
    EXPECT_EQ(Line()->text(), "c50");
    Close();
}

TEST_F(ConsoleWindow, EmptyHistoryAndBlankLines)
{
    Open();
    QTest::keyClicks(Line(), "abc");
    QTest::keyClick(Line(), Qt::Key_Up);
    // With no entry to go to, Up leaves the typed text alone.
    EXPECT_EQ(Line()->text(), "abc");
    const QString before{Messages()};
    Line()->setText("   ");
    QTest::keyClick(Line(), Qt::Key_Return);
    // A blank line is neither echoed nor run, so there is no reply to wait for.
    EXPECT_EQ(Messages(), before);
    Close();
}

TEST_F(ConsoleWindow, BusyConsoleIgnoresLinesButStopRunsAtOnce)
{
    Open();
    Enter("slow", /*wait=*/false);
    // Returns once the script is running on the executor's thread; from here on the console is
    // certain to be busy.
    started.get_future().wait();
    EXPECT_TRUE(Messages().endsWith("Executing…"));

    const QString before{Messages()};
    // Refused without being lost: the text stays in the line, and neither the view nor the history
    // takes it.
    Enter("other", /*wait=*/false);
    EXPECT_EQ(Line()->text(), "other");
    EXPECT_EQ(Messages(), before);

    Enter("stop", /*wait=*/false);
    // The executor is still blocked in "slow", so the call cannot have gone through it. The answer
    // is checked without processing events, which shows that the call was made directly.
    EXPECT_EQ(received.back(), "stop[]"); // on the GUI thread, at once
    EXPECT_EQ(Line()->text(), "stop");
    EXPECT_EQ(Messages(), before);

    // Must come before Close: clearing the model waits for the running command, which would
    // otherwise never return.
    release.set_value();
    ProcessUntil([&] { return !Messages().contains("Executing…"); });
    EXPECT_TRUE(Messages().endsWith("slow done"));
    Line()->clear();
    QTest::keyClick(Line(), Qt::Key_Up);
    EXPECT_EQ(Line()->text(), "slow"); // neither "other" nor "stop" went into the history
    Close();
}

// Holds a command inside the node, then clears the model from the GUI thread. The call must return
// only after the command has finished and its thread has ended.
TEST_F(ConsoleWindow, ClearingTheModelWaitsForTheRunningCommand)
{
    Open();
    // Read by the releasing thread while the GUI thread sets it, hence atomic.
    std::atomic<bool> clearing{false};
    std::atomic<bool> finished{false};
    QThread* executor_thread{nullptr};
    node.rpc_script = [&](const std::string&, const UniValue&, const std::string&) {
        executor_thread = QThread::currentThread();
        started.set_value();
        release.get_future().wait();
        finished = true;
        return UniValue{""};
    };
    Enter("slow", /*wait=*/false);
    started.get_future().wait();
    // Released only once the GUI thread is about to clear the model.
    std::thread releaser{[&] {
        while (!clearing) std::this_thread::yield();
        release.set_value();
    }};
    clearing = true;
    window->setClientModel(nullptr);
    // Had the call returned early, the command could still be blocked here and the flag still
    // false.
    EXPECT_TRUE(finished);
    ASSERT_NE(executor_thread, nullptr);
    // Asked before the window is reset below, while its thread object can still be read.
    EXPECT_TRUE(executor_thread->isFinished());
    releaser.join();
    window.reset();
}

TEST_F(ConsoleWindow, ParseFailuresShowAMessageBoxAndKeepTheLine)
{
    Open();
    struct Row {
        const char* line;
        const char* text;
    };
    for (const Row& row : {Row{"echo \"abc", "Error: Invalid command line"}, Row{"f(a,,b)", "Error: Invalid Syntax"}}) {
        SCOPED_TRACE(row.line);
        QString title;
        QString shown;
        // Set before the line is typed, because the box runs its own event loop inside the key
        // press. The handler reads the box and clicks OK; only then does Enter return, with title
        // and shown filled.
        qt_test::OnNextModal([&](QWidget* modal) {
            auto* box{qobject_cast<QMessageBox*>(modal)};
            ASSERT_NE(box, nullptr);
            title = box->windowTitle();
            shown = box->text();
            box->button(QMessageBox::Ok)->click();
        });
        const QString before{Messages()};
        Enter(row.line, /*wait=*/false);
        EXPECT_EQ(title, "Error");
        EXPECT_EQ(shown, row.text);
        EXPECT_EQ(Line()->text(), row.line);
        // A line that does not parse leaves no trace in the view, and it stays in the line to be
        // corrected.
        EXPECT_EQ(Messages(), before);
    }
    Close();
}

TEST_F(ConsoleWindow, FontSizeLimitsAndTheStoredSize)
{
    Open();
    struct Row {
        int size;
        int kept;
    };
    // The order matters: each size outside the limits follows the limit next to it. After 4 a
    // request for 3 still leaves 4, and after 40 a request for 41 leaves 40.
    for (const Row& row : {Row{4, 4}, Row{3, 4}, Row{40, 40}, Row{41, 40}}) {
        SCOPED_TRACE(row.size);
        window->setFontSize(row.size);
        EXPECT_EQ(QSettings{}.value("consoleFontSize").toInt(), row.kept);
    }
    // fontBigger at the top and fontSmaller at the bottom change nothing.
    window->fontBigger();
    EXPECT_EQ(QSettings{}.value("consoleFontSize").toInt(), 40);
    window->setFontSize(4);
    window->fontSmaller();
    EXPECT_EQ(QSettings{}.value("consoleFontSize").toInt(), 4);

    // Sizes written in the shown rows follow the new size; the command line keeps its text.
    window->message(RPCConsole::CommandReply, "<span style=\"font-size:4pt\">probe</span>", true);
    Line()->setText("kept");
    window->setFontSize(9);
    // The new size reaches rows already shown: the probe's 4pt is rewritten to 9pt, and no 4pt
    // remains in the document.
    EXPECT_TRUE(Html().contains("font-size:9pt"));
    EXPECT_FALSE(Html().contains("font-size:4pt"));
    EXPECT_EQ(Line()->text(), "kept");
    // The welcome row comes first after the clearing, the saved rows after it.
    EXPECT_LT(Messages().indexOf("Welcome to the Vorlent-Kiv Zuve RPC console."), Messages().indexOf("probe"));
    // A change of size clears the view, which writes a new welcome, and puts the old rows back;
    // the former welcome must not come back with them.
    EXPECT_EQ(Messages().count("Welcome to the"), 1);
    Close();
}

// Larger type needs a wider time column. At each size the test finds the rows in the text document
// and measures where the time ends and the icon's cell begins.
TEST_F(ConsoleWindow, TimeColumnHoldsItsTextOnOneLineAtEverySize)
{
    Open();
    window->setTabFocus(RPCConsole::TabTypes::TAB_CONSOLE);
    // The view has to be visible, so that the measured layout uses its real width.
    window->show();
    auto* view{Child<QTextEdit>("messagesWidget")};
    ASSERT_TRUE(view->isVisible());
    // The default size, a few steps up from it and the largest the buttons reach.
    for (const int size : {QFont().pointSize(), 12, 16, 24, 40}) {
        SCOPED_TRACE(size);
        window->setFontSize(size);
        // The long unbroken word asks for as much width as it can get, which would squeeze a time
        // column that is too narrow.
        window->message(RPCConsole::CommandReply, "a reply long enough to fill its own cell and wrap in it " + QString(200, 'x'));
        // A command's reply still takes the place of its "Executing…" row after the change.
        Enter("getblockcount");
        EXPECT_TRUE(Messages().endsWith("answer getblockcount")) << Messages().right(60).toStdString();
        QCoreApplication::processEvents();
        QTextDocument* doc{view->document()};
        int rows{0};
        // Every console row is a table of its own under the root frame, with the time in column 0
        // and the icon in column 1. Other frames are passed over.
        for (QTextFrame* frame : doc->rootFrame()->childFrames()) {
            auto* table{qobject_cast<QTextTable*>(frame)};
            if (!table) continue;
            ++rows;
            const QTextBlock time{table->cellAt(0, 0).firstCursorPosition().block()};
            const QTextBlock icon{table->cellAt(0, 1).firstCursorPosition().block()};
            // The view lays out what it shows first: asking for the places lays out the row.
            const QRectF icon_at{doc->documentLayout()->blockBoundingRect(icon)};
            const QRectF time_at{doc->documentLayout()->blockBoundingRect(time)};
            EXPECT_EQ(time.text().size(), 8) << time.text().toStdString();
            EXPECT_EQ(time.layout()->lineCount(), 1) << time.text().toStdString();
            if (time.layout()->lineCount() == 0) continue;
            // The whole time text ends before the icon's cell begins.
            const QTextLine line{time.layout()->lineAt(0)};
            // The right edge of the text is the block's left, plus the line's offset in it, plus
            // the text's own width without trailing blanks.
            EXPECT_LE(time_at.x() + line.x() + line.naturalTextWidth(), icon_at.x());
        }
        // Keeps the loop from passing without having found a single row.
        EXPECT_GE(rows, 4); // the welcome, the reply, the command and its answer
        if (const char* dir = std::getenv("VK_GUI_SCREENSHOTS")) window->grab().save(QString("%1/node_window_console_%2pt.png").arg(dir).arg(size));
    }
    Close();
}

TEST_F(ConsoleWindow, CompleterOffersCommandsAndTheirHelp)
{
    Open();
    QCompleter* completer{Line()->completer()};
    ASSERT_NE(completer, nullptr);
    auto* model{qobject_cast<QStringListModel*>(completer->model())};
    ASSERT_NE(model, nullptr);
    // Each of the node's commands appears alone and after "help", and "help-console" is added. A
    // blank sorts before "-", so "help stop" comes before "help-console".
    EXPECT_EQ(model->stringList(), (QStringList{"getblockcount", "help", "help getblockcount", "help help", "help stop",
                                                "help-console", "stop"}));
    // This setting lets QCompleter search by bisection, which misses entries unless the list is
    // sorted by exactly this rule.
    EXPECT_EQ(completer->modelSorting(), QCompleter::CaseSensitivelySortedModel);
    Close();
}

// The view is read-only, so a character typed there is passed on to the command line. Tab is left
// out, as the unchanged text shows.
TEST_F(ConsoleWindow, TypingInTheMessageViewGoesToTheCommandLine)
{
    Open();
    window->show();
    auto* view{Child<QTextEdit>("messagesWidget")};
    Line()->clear();
    QTest::keyClick(view, Qt::Key_A);
    EXPECT_EQ(Line()->text(), "a");
    QTest::keyClick(view, Qt::Key_Tab);
    EXPECT_EQ(Line()->text(), "a");
    window->hide();
    Close();
}

TEST_F(ConsoleWindow, WalletSelectorHoldsTheNoWalletEntry)
{
    Open();
    auto* selector{Child<QComboBox>("WalletSelector")};
    EXPECT_EQ(selector->count(), 1);
    EXPECT_EQ(selector->itemText(0), "(none)");
    // An invalid value marks the entry that stands for no wallet. The selector stays hidden while
    // this is its only entry.
    EXPECT_FALSE(selector->itemData(0).isValid());
    EXPECT_TRUE(selector->isHidden());
    EXPECT_TRUE(Child<QLabel>("WalletSelectorLabel")->isHidden());
    window->setCurrentWallet(nullptr);
    Enter("getblockcount");
    EXPECT_EQ(node.rpc_calls.back().second, ""); // no wallet endpoint
    Close();
}

// ------------------------------------------------------------------ information and peers

void SelectPeers(RPCConsole& window, const std::vector<int>& rows)
{
    auto* table{window.findChild<QTableView*>("peerWidget")};
    // The selection adds to what is there, so the old one is cleared first. An empty list of rows
    // just deselects.
    table->selectionModel()->clearSelection();
    for (const int row : rows) {
        // One cell of the row is enough, as the Rows flag extends the selection over all columns.
        table->selectionModel()->select(table->model()->index(row, 0),
                                        QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
}

//! The text a value of the details shows: a label's, or the wrapping view's of a long value.
QString Shown(const QWidget* value)
{
    // The casts try each kind of widget in turn; anything else, a null pointer included, gives an
    // empty string.
    if (const auto* label = qobject_cast<const QLabel*>(value)) return label->text();
    if (const auto* view = qobject_cast<const QTextEdit*>(value)) return view->toPlainText();
    return {};
}

// Builds the triple the node reports for a peer: connection statistics, whether the state
// statistics are available, and those statistics. The flag starts false, so a test that fills in
// the state must also set it.
std::tuple<CNodeStats, bool, CNodeStateStats> Peer(NodeId id, const std::string& addr)
{
    CNodeStats s;
    s.m_id = id;
    s.m_addr_name = addr;
    // Parses the address without a name lookup; 8333 applies only where the text has no port of
    // its own.
    s.m_addr = CAddress{LookupNumeric(addr, 8333), NODE_NONE};
    s.m_network = NET_IPV4;
    s.m_connected = std::chrono::seconds{1};
    return {s, false, CNodeStateStats{}};
}

TEST_F(ConsoleWindow, PeerDetailsFromTheStatistics)
{
    auto seven{Peer(7, "10.0.0.7:8333")};
    {
        // References into the tuple, so the assignments change the peer itself.
        auto& [s, available, state] = seven;
        s.m_version = 70016;
        s.m_clean_subver = "/Vorlent:1.0/";
        s.m_addr_local = "10.0.0.1:8333";
        s.m_transport_type = TransportProtocolType::V2;
        s.m_session_id = "abcd";
        s.m_permission_flags = NetPermissionFlags::NoBan | NetPermissionFlags::Relay;
        s.m_compact_hb_to = true;
        s.m_compact_hb_from = true;
        s.m_mapped_as = 64512;
        s.m_last_block_time = std::chrono::seconds{0};
        s.m_send_bytes_total = 2048;
        // Without this the state fields below would count as not reported.
        available = true;
        // -1 stands for a height not known yet and reads "Unknown" in the pane, just as a last
        // block time of 0 reads "Never".
        state.m_sync_height = -1;
        state.m_common_height = 5;
        state.m_start_height = 42;
        state.m_txs_wanted = true;
        state.m_addr_relay_on = false;
        state.m_addrs_accepted = 3;
        state.m_addrs_dropped = 4;
    }
    auto bare{Peer(8, "10.0.0.8:8333")}; // version 0, no user agent, v1, no permissions
    std::get<0>(bare).m_transport_type = TransportProtocolType::V1;
    node.peers = {seven, bare};
    Open();
    // The table takes over the node's peers on a refresh; without it the rows selected below might
    // not be there yet.
    client->getPeerTableModel()->refresh();
    auto* panel{Child<QWidget>("peersTabRightPanel")};
    auto text = [&](const char* name) { return Shown(Child<QWidget>(name)); };

    // Two peers at once have no common details, so the pane hides and the heading asks for a
    // choice.
    SelectPeers(*window, {0, 1});
    EXPECT_TRUE(panel->isHidden());
    EXPECT_EQ(text("peerHeading"), "Select a peer to view detailed information.");

    SelectPeers(*window, {0});
    EXPECT_FALSE(panel->isHidden());
    struct Row {
        const char* label;
        QString value;
    };
    const Row seven_rows[] = {
        {"peerHeading", "10.0.0.7:8333 (peer: 7)<br />via 10.0.0.1:8333"},
        {"peerPermissions", "noban & relay & download"}, // noban grants download too
        {"peerTransportType", "v2"},
        {"peerSessionId", "abcd"},
        {"peerVersion", "70016"},
        {"peerSubversion", "/Vorlent:1.0/"},
        {"peerHighBandwidth", "To/From"},
        {"peerLastBlock", "Never"},
        {"peerSyncHeight", "Unknown"},
        {"peerCommonHeight", "5"},
        {"peerHeight", "42"},
        {"peerRelayTxes", "Yes"},
        {"peerAddrRelayEnabled", "No"},
        {"peerAddrProcessed", "3"},
        {"peerAddrRateLimited", "4"},
        {"peerMappedAS", "64512"},
        {"peerBytesSent", GUIUtil::formatBytes(2048)},
    };
    for (const Row& row : seven_rows) EXPECT_EQ(text(row.label), row.value) << row.label;
    EXPECT_FALSE(Child<QLabel>("peerSessionIdLabel")->isHidden());

    // The next peer has neither version nor user agent: no text of peer 7 stays.
    SelectPeers(*window, {1});
    const Row bare_rows[] = {
        {"peerHeading", "10.0.0.8:8333 (peer: 8)"},
        {"peerPermissions", "N/A"},
        {"peerVersion", "N/A"},
        {"peerSubversion", "N/A"},
        {"peerMappedAS", "N/A"},
        {"peerHighBandwidth", "No"},
        {"peerTransportType", "v1"},
    };
    for (const Row& row : bare_rows) EXPECT_EQ(text(row.label), row.value) << row.label;
    // A v1 connection has no session id, so both the label and its value are hidden rather than
    // showing "N/A".
    EXPECT_TRUE(Child<QLabel>("peerSessionIdLabel")->isHidden());
    EXPECT_TRUE(Child<QWidget>("peerSessionId")->isHidden());

    // A disconnect the node refuses leaves the panel; a ban without a ban manager still disconnects.
    window->disconnectSelectedNode();
    EXPECT_FALSE(panel->isHidden());
    window->banSelectedNode(86400);
    EXPECT_TRUE(panel->isHidden());
    // The ban returned false and the disconnect by address followed all the same. 86400 is the
    // duration in seconds, one day.
    EXPECT_EQ(node.actions, (std::vector<std::string>{"disconnect 8", "ban 10.0.0.8 86400", "disconnect 10.0.0.8"}));

    if (const char* dir = std::getenv("VK_GUI_SCREENSHOTS")) {
        // The ban hid the pane, so the peer is selected again for the picture.
        SelectPeers(*window, {0});
        window->setTabFocus(RPCConsole::TabTypes::TAB_PEERS);
        window->resize(1000, 600);
        window->grab().save(QString(dir) + "/node_window_peers.png");
    }
    Close();
}

TEST_F(ConsoleWindow, PeerDetailsAreWholeAtTheDefaultSize)
{
    // A manual v2 peer with many services: the longest values the pane shows.
    auto manual{Peer(3, "203.0.113.77:8333")};
    {
        auto& [s, available, state] = manual;
        s.m_conn_type = ConnectionType::MANUAL;
        s.m_version = 70016;
        s.m_clean_subver = "/Vorlent:28.3.3/";
        s.m_transport_type = TransportProtocolType::V2;
        s.m_session_id = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
        s.m_permission_flags = NetPermissionFlags::NoBan | NetPermissionFlags::Relay | NetPermissionFlags::Mempool;
        // More than a signed 32-bit integer can hold; it fits only as an unsigned number and is
        // ten digits wide.
        s.m_mapped_as = 4200000000;
        available = true;
        state.m_peer_services = ServiceFlags(NODE_NETWORK | NODE_WITNESS | NODE_COMPACT_FILTERS | NODE_NETWORK_LIMITED | NODE_P2P_V2);
        state.m_sync_height = 850000;
        state.m_common_height = 849999;
        state.m_start_height = 849000;
    }
    node.peers = {manual};
    Open();
    client->getPeerTableModel()->refresh();
    window->setTabFocus(RPCConsole::TabTypes::TAB_PEERS);
    window->show();
    SelectPeers(*window, {0});
    // Lets the pending layout happen, as the measurements below need final sizes.
    QCoreApplication::processEvents();
    EXPECT_EQ(Child<QLabel>("peerConnectionType")->text(), "Outbound Manual");
    if (const char* dir = std::getenv("VK_GUI_SCREENSHOTS")) window->grab().save(QString(dir) + "/node_window_peers_default.png");
    EXPECT_EQ(qt_test::UnreadableLabels(*window), QStringList{});
    // The session id breaks its lines inside the pane, all of it shown.
    auto* id{Child<QTextEdit>("peerSessionId")};
    EXPECT_EQ(id->toPlainText(), QString::fromStdString(std::get<0>(manual).m_session_id));
    // The text's laid-out size lies within the visible area in both directions, so the id needs no
    // scrolling inside its box.
    EXPECT_LE(id->document()->size().width(), id->viewport()->width());
    EXPECT_LE(id->document()->size().height(), id->viewport()->height());
    QWidget* viewport{Child<QScrollArea>("scrollArea")->viewport()};
    // The box's right edge in the coordinates of the surrounding scroll area: beyond the
    // viewport's width it would be cut off.
    EXPECT_LE(id->mapTo(viewport, QPoint(id->width(), 0)).x(), viewport->width());
    Close();
}

TEST_F(ConsoleWindow, InformationAndTrafficTabs)
{
    node.network_active = false;
    node.mempool_size = 3;
    node.mempool_usage = 999'999;
    node.mempool_max = 300'000'000;
    std::vector<std::tuple<CNodeStats, bool, CNodeStateStats>> peers;
    for (int i = 0; i < 10; ++i) {
        auto p{Peer(i, "10.0.1." + std::to_string(i) + ":8333")};
        // Peers 0 and 1 come in and the other eight go out, which gives the "In: 2 / Out: 8"
        // below.
        std::get<0>(p).m_inbound = i < 2;
        peers.push_back(p);
    }
    node.peers = peers;
    Open();
    auto text = [&](const char* name) { return Child<QLabel>(name)->text(); };
    EXPECT_EQ(text("numberOfConnections"), "10 (In: 2 / Out: 8) (Network activity disabled)");
    EXPECT_EQ(text("localAddresses"), "None");
    EXPECT_EQ(text("numberOfBlocks"), "12");
    EXPECT_EQ(text("lastBlockTime"), QDateTime::fromSecsSinceEpoch(1700000000).toString(Qt::TextDate));
    EXPECT_EQ(text("networkName"), "main-kiv");

    struct Pool {
        size_t usage;
        QString shown;
    };
    // The unit follows the exact byte count, before rounding: 999999 is still below a million, so
    // it is shown in kB and rounds to 1000.00, while 1500000 becomes 1.50 MB.
    for (const Pool& row : {Pool{999'999, "1000.00 kB / 300.00 MB"}, Pool{1'500'000, "1.50 MB / 300.00 MB"}}) {
        window->setMempoolSize(3, row.usage, 300'000'000);
        EXPECT_EQ(text("mempoolSize"), row.shown);
    }
    EXPECT_EQ(text("mempoolNumberTxs"), "3");

    // Each slider step is five minutes.
    auto* slider{Child<QSlider>("sldGraphRange")};
    slider->setValue(1);
    EXPECT_EQ(text("lblGraphRange"), GUIUtil::formatDurationStr(std::chrono::seconds{300}));
    slider->setValue(288);
    // 288 steps of 300 seconds are 86400 seconds, so the slider's last position covers a whole
    // day.
    EXPECT_EQ(text("lblGraphRange"), GUIUtil::formatDurationStr(std::chrono::seconds{288 * 300}));
    window->setNetworkActive(true);
    // The node's own flag is raised before the second call, and the label is checked only once
    // both agree.
    node.network_active = true;
    window->setNetworkActive(true);
    EXPECT_EQ(text("numberOfConnections"), "10 (In: 2 / Out: 8)");
    Close();
}

// Opens the window by hand, because Open gives the client model no options, and the long paths
// come from there.
TEST_F(ConsoleWindow, InformationTabIsWholeWithLongPaths)
{
    GuiOptions paths;
    paths.data_dir = fs::u8path("/home/a.person.with.a.long.name/.local/share/vorlent-kiv-zuve-data/main-kiv/wallets-and-chain-state");
    paths.blocks_dir = fs::u8path("/media/a.person.with.a.long.name/ExternalDiskNumberTwo/VorlentKivZuveBlocks/main/blocks");
    OptionsModel options{node, paths};
    bilingual_str error;
    // The options must be initialised before the client model shows anything from them.
    ASSERT_TRUE(options.Init(error));
    window = std::make_unique<RPCConsole>(node, style.get(), gui_options, nullptr);
    client = std::make_unique<ClientModel>(node, &options);
    window->setClientModel(client.get(), 850000, 1700000000, 1.0);
    window->setTabFocus(RPCConsole::TabTypes::TAB_INFO);
    window->show();
    QCoreApplication::processEvents();
    if (const char* dir = std::getenv("VK_GUI_SCREENSHOTS")) window->grab().save(QString(dir) + "/node_window_info_long_paths.png");
    EXPECT_EQ(qt_test::UnreadableLabels(*window), QStringList{});
    // The options model is a local that the client points to; closing here deletes the client
    // first.
    Close();
}

TEST_F(ConsoleWindow, LocalAddressesAndTheTestChainTitle)
{
    ASSERT_TRUE(LookupHost("10.1.2.3", false).has_value());
    node.local_addresses[*LookupHost("10.1.2.3", false)] = LocalAddressInfo{1, 8333};
    CNetAddr i2p;
    ASSERT_TRUE(i2p.SetSpecial("ukeu3k5oycgaauneqgtnvselmt4yemvoilkln7jpvamvfx7dnkdq.b32.i2p"));
    // Port 0 is left out of the shown text, so the I2P address stands alone while the IPv4 one
    // carries its port.
    node.local_addresses[i2p] = LocalAddressInfo{1, 0};
    Open();
    EXPECT_EQ(Child<QLabel>("localAddresses")->text(),
              "10.1.2.3:8333, ukeu3k5oycgaauneqgtnvselmt4yemvoilkln7jpvamvfx7dnkdq.b32.i2p");
    EXPECT_EQ(window->windowTitle(), "Node window");
    Close();

    // The chain parameters are global to the process. The title follows the chain selected when
    // the window is made, so a new window is opened, and the main chain is selected again for
    // later tests.
    SelectParams(ChainType::REGTEST);
    Open(/*with_model=*/false);
    EXPECT_EQ(window->windowTitle(), "Node window - [regtest]");
    window.reset();
    SelectParams(ChainType::MAIN);
}

// ------------------------------------------------------------------ the real node

class ConsoleRealNode : public testing::Test
{
protected:
    // The real node's tests work on another chain and leave settings behind; both are put back for
    // the tests that follow in this process.
    ~ConsoleRealNode() override
    {
        QSettings{}.clear();
        gArgs.SelectConfigNetwork("main");
        SelectParams(ChainType::MAIN);
    }
};

// Drives the window over a running node with two connected peers. Commands are typed as a user
// would, then one peer is disconnected and the other banned, with the effect checked at the
// sockets as well as in the tables.
TEST_F(ConsoleRealNode, ConsoleAndPeersOverTheRunningNode)
{
    // These tests do not use the fixture that loads the font, so it is loaded here, before the
    // window is made.
    GUIUtil::LoadFont(":/fonts/monospace");
    rpc_test::RpcTestNode rpc_node;
    rpc_test::PeerSide side{rpc_node};
    std::unique_ptr<interfaces::Node> node{interfaces::MakeNode(rpc_node.m_context)};
    std::unique_ptr<PlatformStyle> style{PlatformStyle::instantiate("other")};
    peerman_test::WirePeer peer{"127.0.0.1", side.Port()};
    const NodeId id{side.Handshake(peer)};
    // A handshake that failed gives a negative id, and nothing below would make sense.
    ASSERT_GE(id, 0);
    peerman_test::WirePeer second{"127.0.0.1", side.Port()};
    const NodeId second_id{side.Handshake(second)};
    ASSERT_GT(second_id, id);

    {
        // Declared before the window, so it outlives the window at the end of this block; both go
        // before the node.
        ClientModel client{*node, nullptr};
        RPCConsole window{*node, style.get(), GuiOptions{}, nullptr};
        window.setClientModel(&client, 320, 0, 1.0);
        auto* line{window.findChild<QLineEdit*>("lineEdit")};
        auto* view{window.findChild<QTextEdit*>("messagesWidget")};
        struct Row {
            const char* line;
            QString reply;
        };
        // Verbosity 1 makes getblock list transaction ids, the same call that the second row
        // nests.
        UniValue verbose{UniValue::VType::Array};
        verbose.push_back(rpc_node.Call("getbestblockhash").get_str());
        verbose.push_back(1);
        const Row rows[] = {
            {"getblockcount", "320"},
            {"getblock(getbestblockhash(), 1)[tx][0]", QString::fromStdString(rpc_node.Call("getblock", verbose)["tx"][0].get_str())},
            {"getpeerinfo()[0][id]", QString::number(id)},
            {"getpeerinfo()[1][addr]", QString::fromStdString(second.LocalAddress().ToStringAddrPort())},
            {"nosuchcommand", "Method not found (code -32601)"},
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(row.line);
            QTest::keyClicks(line, row.line);
            QTest::keyClick(line, Qt::Key_Return);
            // The reply comes from the executor's thread through the event loop; the line is ready
            // for the next row only after that.
            ProcessUntil([&] { return !view->toPlainText().contains("Executing…"); });
            EXPECT_TRUE(view->toPlainText().trimmed().endsWith(row.reply)) << view->toPlainText().right(80).toStdString();
        }

        // The raw peers' rows, through the table's menu: "Disconnect" closes the first one's
        // socket, "Ban for 1 day" lists the address in the ban table.
        const auto action = [&](const QString& text) {
            for (QAction* a : window.findChildren<QAction*>()) {
                // The text includes the "&" of the keyboard mnemonic, so a search without it finds
                // nothing.
                if (a->text() == text) return a;
            }
            ADD_FAILURE() << text.toStdString();
            return static_cast<QAction*>(nullptr);
        };
        auto* table{window.findChild<QTableView*>("peerWidget")};
        client.getPeerTableModel()->refresh();
        ASSERT_EQ(table->model()->rowCount(), 2);
        // Ids ascend in order of connection, so the first peer is now in row 0, whatever order the
        // table had before.
        table->sortByColumn(PeerTableModel::PeerId, Qt::AscendingOrder);
        SelectPeers(window, {0});
        EXPECT_TRUE(window.findChild<QLabel*>("peerHeading")->text().startsWith("127.0.0.1:"));
        EXPECT_TRUE(window.findChild<QLabel*>("peerHeading")->text().contains(QString("(peer: %1)").arg(id)));
        action("&Disconnect")->trigger();
        EXPECT_TRUE(side.StepUntil([&] { return peer.Poll(); }));
        EXPECT_FALSE(second.Poll());
        // The closed peer leaves the table with the next refresh, which moves the second one to
        // row 0.
        client.getPeerTableModel()->refresh();
        ASSERT_EQ(table->model()->rowCount(), 1);

        SelectPeers(window, {0});
        EXPECT_TRUE(window.findChild<QLabel*>("peerHeading")->text().contains(QString("(peer: %1)").arg(second_id)));
        action("Ban for 1 d&ay")->trigger();
        BanTableModel* bans{client.getBanTableModel()};
        ASSERT_EQ(bans->rowCount(), 1);
        // A single IPv4 address is banned as a network of its own, with all 32 bits fixed.
        EXPECT_EQ(bans->index(0, BanTableModel::Subnet).data().toString(), "127.0.0.1/32");
        EXPECT_FALSE(window.findChild<QTableView*>("banlistWidget")->isHidden());
        EXPECT_TRUE(side.StepUntil([&] { return second.Poll(); }));
        // Stops the executor's thread while the node it calls still exists.
        window.setClientModel(nullptr);
    }
}

// A call of a line that unloads the selected wallet: the GUI deletes the wallet's model before
// the call returns, and the line's later calls still go to that wallet, by its name, to get the
// node's own answer for a wallet that is gone.
TEST_F(ConsoleRealNode, LineThatUnloadsItsWalletRunsOnByName)
{
    GUIUtil::LoadFont(":/fonts/monospace");
    qt_test::RealWallets real;
    std::unique_ptr<PlatformStyle> style{PlatformStyle::instantiate("other")};
    RPCConsole window{real.node(), style.get(), GuiOptions{}, nullptr};
    window.setClientModel(&real.client(), 0, 0, 1.0);
    // As the main window does: each model the controller makes or deletes is offered or withdrawn.
    QObject::connect(&real.controller(), &WalletController::walletAdded, &window, &RPCConsole::addWallet);
    QObject::connect(&real.controller(), &WalletController::walletRemoved, &window, &RPCConsole::removeWallet);
    auto* line{window.findChild<QLineEdit*>("lineEdit")};
    auto* view{window.findChild<QTextEdit*>("messagesWidget")};
    auto* selector{window.findChild<QComboBox*>("WalletSelector")};

    struct Row {
        const char* line;
        const char* later_call; // the call after the unload, with its argument as the console passes it
        // Whether the unload's result is an argument of the later call, as when one call encloses
        // the other. It decides which parameters the expected error is asked for.
        bool takes_unload_result;
    };
    const Row rows[] = {
        {"getwalletinfo(unloadwallet())", "getwalletinfo", true},
        {"echo(unloadwallet(), getwalletinfo())", "getwalletinfo", false},
    };
    ASSERT_TRUE(real.Create("w1"));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        // QPointer becomes null when the model is deleted, which is how the test notices the
        // unload. The first row finds the model made by Create; later ones open the wallet again.
        QPointer<WalletModel> model{real.Model("w1")};
        if (!model) model = real.Open("w1");
        ASSERT_TRUE(model);
        // The entry for no wallet, and w1.
        ASSERT_EQ(selector->count(), 2);
        ASSERT_EQ(selector->currentText(), "w1");
        // What unloading gives, passed on by the console as the result's text; the node's own
        // unloadwallet returns once the GUI let go of the model, so it runs off this thread.
        UniValue unloaded;
        ASSERT_TRUE(qt_test::OnOtherThread([&] { unloaded = real.rpc().CallWallet("w1", "unloadwallet"); }));
        ASSERT_FALSE(model);
        // The trial call above unloaded the wallet, so it is opened again for the line under test.
        model = real.Open("w1");
        ASSERT_TRUE(model);
        ASSERT_EQ(selector->currentText(), "w1");

        // Only this line's reply may satisfy the check at the end, as both rows may give similar
        // errors.
        view->clear();
        QTest::keyClicks(line, row.line);
        QTest::keyClick(line, Qt::Key_Return);
        ProcessUntil([&] { return !view->toPlainText().contains("Executing…"); });
        EXPECT_FALSE(model) << "the unload deleted the model while the line ran";
        EXPECT_TRUE(real.loader().getWallets().empty());
        EXPECT_EQ(selector->count(), 1);

        UniValue params{UniValue::VType::Array};
        // Builds the argument as the console passes on an inner result: a string as it is,
        // anything else as JSON indented by two.
        if (row.takes_unload_result) params.push_back(unloaded.isStr() ? unloaded.get_str() : unloaded.write(2));
        // The same call made straight to the wallet's endpoint, now that the wallet is gone. Its
        // error is what the console must show, so the test holds no error text of its own.
        const UniValue error{real.rpc().Error(row.later_call, params, "/wallet/w1")};
        ASSERT_TRUE(error.isObject());
        const QString expected{QString::fromStdString(error["message"].get_str()) +
                               QString(" (code %1)").arg(error["code"].getInt<int>())};
        EXPECT_TRUE(view->toPlainText().trimmed().endsWith(expected)) << view->toPlainText().right(160).toStdString();
    }
    window.setClientModel(nullptr);
}

// ------------------------------------------------------------------ lifecycle and form

TEST_F(ConsoleWindow, StoredStateWithAndWithoutWallets)
{
    struct Row {
        bool wallets;
        // The setting keys expected after the window is gone, in the order of the sort below,
        // which puts capitals before small letters.
        QStringList written;
    };
    // With wallets the window stands alone and stores its geometry. Without them it stores none,
    // and the splitter's state goes under another key.
    const Row rows[] = {
        {true, {"PeersTabBanlistHeaderState", "PeersTabPeerHeaderState", "RPCConsoleWindowGeometry",
                "RPCConsoleWindowPeersTabSplitterSizes", "consoleFontSize"}},
        {false, {"PeersTabBanlistHeaderState", "PeersTabPeerHeaderState", "RPCConsoleWidgetPeersTabSplitterSizes",
                 "consoleFontSize"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.wallets);
        QSettings{}.clear();
        gui_options.wallet_enabled = row.wallets;
        Open(/*with_model=*/false);
        // Storing the font size is what puts "consoleFontSize" among the keys.
        window->setFontSize(12);
        if (row.wallets) {
            // First start: centred on the primary screen's available area.
            const QRect available{QGuiApplication::primaryScreen()->availableGeometry()};
            // A distance of 1 is allowed, since halving odd and even sizes can put the centres one
            // pixel apart.
            EXPECT_LE((window->frameGeometry().center() - available.center()).manhattanLength(), 1);
        }
        window->hide(); // without a client model: stores the header states, touches no table
        // Some keys are written only on destruction, so the list is read after it.
        window.reset();
        QStringList keys{QSettings{}.allKeys()};
        keys.sort();
        EXPECT_EQ(keys, row.written);
    }
    // The last row switched wallets off; the next part needs the window that stores its geometry.
    gui_options.wallet_enabled = true;

    // A second window takes the geometry and the states back.
    QSettings{}.clear();
    Open(/*with_model=*/false);
    window->show();
    window->setGeometry(20, 30, 800, 500);
    window->hide();
    auto* splitter{Child<QSplitter>("splitter")};
    splitter->setSizes({500, 300});
    // The state is read back instead of comparing with 500 and 300, as the splitter fits requested
    // sizes to the room it has.
    const QByteArray splitter_state{splitter->saveState()};
    window.reset();
    Open(/*with_model=*/false);
    EXPECT_EQ(window->geometry().size(), QSize(800, 500));
    EXPECT_EQ(Child<QSplitter>("splitter")->saveState(), splitter_state);
    window.reset();

    // Without wallets the window's geometry is neither read nor written.
    const QByteArray geometry{QSettings{}.value("RPCConsoleWindowGeometry").toByteArray()};
    // An empty value would make the final comparison pass even if nothing had ever been stored.
    ASSERT_FALSE(geometry.isEmpty());
    gui_options.wallet_enabled = false;
    Open(/*with_model=*/false);
    // The form's own size, not the 800 by 500 still in the settings.
    EXPECT_EQ(window->geometry().size(), QSize(740, 430));
    window->show();
    window->resize(600, 300);
    window->hide();
    window.reset();
    // Resizing to 600 by 300 left the stored geometry byte for byte as the earlier window wrote
    // it.
    EXPECT_EQ(QSettings{}.value("RPCConsoleWindowGeometry").toByteArray(), geometry);
}

TEST_F(ConsoleWindow, PeerTableHeaderComesBackOnTheNextWindow)
{
    node.peers = {Peer(1, "10.0.0.1:8333")};
    Open();
    auto* header{Child<QTableView>("peerWidget")->horizontalHeader()};
    EXPECT_EQ(header->sectionSize(PeerTableModel::Address), 200); // nothing stored yet
    // A width unlike the default 200, so that finding it in the next window can only come from the
    // stored state.
    header->resizeSection(PeerTableModel::Address, 321);
    window->show();
    window->hide(); // the states are taken when the window hides
    Close();

    Open();
    EXPECT_EQ(Child<QTableView>("peerWidget")->horizontalHeader()->sectionSize(PeerTableModel::Address), 321);
    Close();
}

TEST_F(ConsoleWindow, TabsShortcutsAndThePaletteImages)
{
    Open(/*with_model=*/false);
    struct Row {
        RPCConsole::TabTypes tab;
        const char* title;
        const char* shortcut;
    };
    for (const Row& row : {Row{RPCConsole::TabTypes::TAB_INFO, "&Information", "Ctrl+I"},
                           Row{RPCConsole::TabTypes::TAB_CONSOLE, "&Console", "Ctrl+T"},
                           Row{RPCConsole::TabTypes::TAB_GRAPH, "&Network Traffic", "Ctrl+N"},
                           Row{RPCConsole::TabTypes::TAB_PEERS, "&Peers", "Ctrl+P"}}) {
        EXPECT_EQ(window->tabTitle(row.tab), row.title);
        EXPECT_EQ(window->tabShortcut(row.tab), QKeySequence(row.shortcut));
        window->setTabFocus(row.tab);
        // The enum values serve as tab indexes, so the order of the tabs in the form must match
        // the enum.
        EXPECT_EQ(Child<QTabWidget>("tabWidget")->currentIndex(), int(row.tab));
    }
    window->setFontSize(11);
    QEvent palette{QEvent::PaletteChange};
    // sendEvent delivers at once, so the images have been made again when it returns.
    QCoreApplication::sendEvent(window.get(), &palette);
    for (const char* name : {"cmd-request", "cmd-reply", "cmd-error", "misc"}) {
        const QImage image{Child<QTextEdit>("messagesWidget")->document()->resource(QTextDocument::ImageResource, QUrl(name)).value<QImage>()};
        // The images are twice the font size on each side: 11 gives 22. Rebuilding them for a new
        // palette must keep that size.
        EXPECT_EQ(image.size(), QSize(22, 22)) << name;
    }
    if (const char* dir = std::getenv("VK_GUI_SCREENSHOTS")) {
        window->setTabFocus(RPCConsole::TabTypes::TAB_CONSOLE);
        window->resize(740, 430);
        window->grab().save(QString(dir) + "/node_window_console.png");
        window->setTabFocus(RPCConsole::TabTypes::TAB_INFO);
        window->grab().save(QString(dir) + "/node_window_info.png");
        window->setTabFocus(RPCConsole::TabTypes::TAB_GRAPH);
        window->grab().save(QString(dir) + "/node_window_traffic.png");
    }
    window.reset();
}

// The code finds these widgets by name, so a renamed widget in the form breaks it. Each row holds
// the name, the class and one property of the freshly opened window without a model.
TEST_F(ConsoleWindow, FormWidgetsTheCodeReaches)
{
    Open(/*with_model=*/false);
    struct Row {
        const char* name;
        const char* cls;
        // Receives the widget as a QObject and casts it to the class named in the row, so the two
        // must be changed together.
        std::function<bool(QObject*)> holds;
    };
    const auto label_is = [](const char* text) {
        return [text](QObject* o) { return static_cast<QLabel*>(o)->text() == text; };
    };
    // For widgets where name and class are all there is to check.
    const auto any = [](QObject*) { return true; };
    const Row rows[] = {
        {"tabWidget", "QTabWidget", [](QObject* o) { return static_cast<QTabWidget*>(o)->count() == 4; }},
        {"lineEdit", "QLineEdit", [](QObject* o) { auto* l{static_cast<QLineEdit*>(o)}; return !l->isEnabled() && l->maxLength() == 16 * 1024 * 1024; }},
        {"messagesWidget", "QTextEdit", [](QObject* o) { return static_cast<QTextEdit*>(o)->isReadOnly(); }},
        {"trafficGraph", "TrafficGraphWidget", any},
        {"sldGraphRange", "QSlider", [](QObject* o) { auto* s{static_cast<QSlider*>(o)}; return s->minimum() == 1 && s->maximum() == 288 && s->value() == 6; }},
        {"lblGraphRange", "QLabel", [](QObject* o) { return static_cast<QLabel*>(o)->text() == GUIUtil::formatDurationStr(std::chrono::minutes{30}); }},
        {"peerWidget", "QTableView", [](QObject* o) { return static_cast<QTableView*>(o)->isSortingEnabled(); }},
        {"banlistWidget", "QTableView", [](QObject* o) { return static_cast<QTableView*>(o)->isSortingEnabled(); }},
        {"clearButton", "QToolButton", [](QObject* o) { return static_cast<QToolButton*>(o)->shortcut() == QKeySequence("Ctrl+L"); }},
        {"fontBiggerButton", "QToolButton", [](QObject* o) { return static_cast<QToolButton*>(o)->shortcut() == QKeySequence("Ctrl++"); }},
        {"hidePeersDetailButton", "QToolButton", [](QObject* o) { return static_cast<QToolButton*>(o)->shortcut() == QKeySequence("Ctrl+X"); }},
        {"WalletSelector", "QComboBox", [](QObject* o) { return static_cast<QComboBox*>(o)->itemText(0) == "(none)"; }},
        {"label_alerts", "QLabel", [](QObject* o) { return static_cast<QLabel*>(o)->isHidden(); }},
        {"peersTabRightPanel", "QWidget", [](QObject* o) { return static_cast<QWidget*>(o)->isHidden(); }},
        {"banHeading", "QLabel", label_is("Banned peers")},
        {"clientVersion", "QLabel", label_is("N/A")},
        {"numberOfConnections", "QLabel", label_is("N/A")},
        {"mempoolSize", "QLabel", label_is("N/A")},
        {"splitter", "QSplitter", any},
    };
    for (const Row& row : rows) {
        QObject* o{window->findChild<QObject*>(row.name)};
        ASSERT_NE(o, nullptr) << row.name;
        // Compares the exact class name; a subclass would not match.
        EXPECT_STREQ(o->metaObject()->className(), row.cls) << row.name;
        EXPECT_TRUE(row.holds(o)) << row.name;
    }
    // The 28 peer detail rows: label text in column 0, "N/A" in column 1.
    const char* details[][2] = {
        {"Permissions", "peerPermissions"}, {"Direction/Type", "peerConnectionType"}, {"Transport", "peerTransportType"},
        {"Session ID", "peerSessionId"}, {"Network", "peerNetwork"}, {"Version", "peerVersion"},
        {"User Agent", "peerSubversion"}, {"Services", "peerServices"}, {"Transaction Relay", "peerRelayTxes"},
        {"High Bandwidth", "peerHighBandwidth"}, {"Starting Block", "peerHeight"}, {"Synced Headers", "peerSyncHeight"},
        {"Synced Blocks", "peerCommonHeight"}, {"Connection Time", "peerConnTime"}, {"Last Block", "peerLastBlock"},
        {"Last Transaction", "peerLastTx"}, {"Last Send", "peerLastSend"}, {"Last Receive", "peerLastRecv"},
        {"Sent", "peerBytesSent"}, {"Received", "peerBytesRecv"}, {"Ping Time", "peerPingTime"},
        {"Ping Wait", "peerPingWait"}, {"Min Ping", "peerMinPing"}, {"Time Offset", "timeoffset"},
        {"Mapped AS", "peerMappedAS"}, {"Address Relay", "peerAddrRelayEnabled"},
        {"Addresses Processed", "peerAddrProcessed"}, {"Addresses Rate-Limited", "peerAddrRateLimited"},
    };
    auto* grid{qobject_cast<QGridLayout*>(Child<QWidget>("detailWidget")->layout())};
    ASSERT_NE(grid, nullptr);
    // Row r of the grid must match entry r of the table, so a detail inserted into the form shifts
    // every row after it.
    for (int r = 0; r < 28; ++r) {
        auto* label{qobject_cast<QLabel*>(grid->itemAtPosition(r, 0)->widget())};
        QWidget* value{grid->itemAtPosition(r, 1)->widget()};
        ASSERT_TRUE(label && value) << r;
        EXPECT_EQ(label->text(), details[r][0]);
        EXPECT_EQ(value->objectName(), details[r][1]);
        EXPECT_EQ(Shown(value), "N/A");
    }
    // The tool tips completed at construction.
    EXPECT_TRUE(Child<QLabel>("peerConnectionTypeLabel")->toolTip().startsWith(
        "The direction and type of peer connection: <ul><li>Inbound: initiated by peer</li><li>"));
    // U+2013 is an en dash, written by its code because it looks much like a hyphen in the source.
    EXPECT_TRUE(Child<QLabel>("peerHighBandwidthLabel")->toolTip().contains(QString("<li>\"To\" ") + QChar(0x2013) + " we selected"));
    // The option's name is written with U+2011, the hyphen at which a line does not break; a plain
    // "-" here would not match.
    EXPECT_EQ(Child<QLabel>("dataDir")->toolTip(),
              QString("To specify a non-default location of the data directory use the '") + QChar(0x2011) + "datadir' option.");
    window.reset();
}

} // namespace
