// The init executor over a node whose start-up and shutdown the test holds and watches: the
// jobs run one after the other on the "qt-init" thread, and exceptions become one report.
#include <qt/initexecutor.h>

#include <logging.h>
#include <test/qt/util/fake_node.h>
#include <test/qt/util/qt_test_env.h>
#include <test/util/log_capture.h>
#include <util/threadnames.h>

#include <QMetaType>
#include <QTest>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

namespace {

/** A node whose appInitMain waits for the test to open a latch, and which records the order
 *  of what happens on its threads. */
class LatchedInitNode : public qt_test::FakeNode
{
public:
    // Held wherever the executor's thread and the test may touch the fields below at the same
    // time; the test reads them without it only once the jobs have reported back.
    std::mutex mutex;
    std::condition_variable cv;
    // Never goes back to false, so calling Open() before the start-up means appInitMain does not
    // pause at all.
    bool open{false};
    bool init_entered{false};
    std::vector<std::string> events;
    std::string internal_name, os_name;
    std::thread::id init_thread, shutdown_thread;
    bool throw_in_init{false};

    bool appInitMain(interfaces::BlockAndHeaderTipInfo* tip_info) override
    {
        char name[32]{};
        pthread_getname_np(pthread_self(), name, sizeof(name));
        std::unique_lock lock(mutex);
        internal_name = util::ThreadGetInternalName();
        os_name = name;
        init_thread = std::this_thread::get_id();
        init_entered = true;
        cv.notify_all();
        // Waiting releases the mutex, which lets WaitEntered(), Open() and the test's look at
        // events go ahead while the start-up is held here. The predicate covers a latch opened
        // earlier as well as spurious wake-ups.
        cv.wait(lock, [&] { return open; });
        // Recorded ahead of the throw, so a failing start-up also leaves its "init" entry, and a
        // shutdown after it makes two.
        events.push_back("init");
        if (throw_in_init) throw std::runtime_error("index broke");
        tip_info->block_height = 7;
        tip_info->verification_progress = 0.5;
        return true;
    }
    void appShutdown() override
    {
        std::lock_guard lock(mutex);
        shutdown_thread = std::this_thread::get_id();
        events.push_back("shutdown");
    }
    void Open()
    {
        std::lock_guard lock(mutex);
        open = true;
        cv.notify_all();
    }
    // Blocks without turning the Qt event loop, which works because appInitMain runs on another
    // thread. On return the start-up has begun and, with the latch closed, is parked in its wait.
    void WaitEntered()
    {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return init_entered; });
    }
};

void RegisterTipInfo()
{
    // A signal that crosses threads has its arguments stored in an event until delivery, and Qt
    // needs the type registered to do that.
    qRegisterMetaType<interfaces::BlockAndHeaderTipInfo>("interfaces::BlockAndHeaderTipInfo");
}

TEST(InitExecutor, ShutdownQueuedBehindInitialisationOnTheInitThread)
{
    RegisterTipInfo();
    // Declared outside the executor's scope, so the node outlives the thread that calls into it.
    LatchedInitNode node;
    std::vector<std::string> seen; // on the GUI thread
    int height{-1};
    {
        InitExecutor executor(node);
        // With the executor as context object the lambda runs on the thread the executor lives in,
        // here the test's, so seen and height need no lock.
        QObject::connect(&executor, &InitExecutor::initializeResult, &executor, [&](bool ok, interfaces::BlockAndHeaderTipInfo tip) {
            seen.push_back(ok ? "result true" : "result false");
            height = tip.block_height;
        });
        QObject::connect(&executor, &InitExecutor::shutdownResult, &executor, [&] { seen.push_back("shutdown done"); });
        executor.initialize();
        node.WaitEntered();
        // Asked while the start-up still runs: it waits for it.
        executor.shutdown();
        {
            std::lock_guard lock(node.mutex);
            EXPECT_TRUE(node.events.empty());
        }
        node.Open();
        // Runs the event loop while it polls; without that the queued results would not reach the
        // lambdas.
        ASSERT_TRUE(QTest::qWaitFor([&] { return seen.size() == 2; }, 30000));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"result true", "shutdown done"}));
    EXPECT_EQ(node.events, (std::vector<std::string>{"init", "shutdown"}));
    EXPECT_EQ(height, 7);
    EXPECT_EQ(node.internal_name, "qt-init");
    EXPECT_EQ(node.os_name, "v-qt-init"); // the tree's prefix of system thread names
    EXPECT_EQ(node.init_thread, node.shutdown_thread);
    EXPECT_NE(node.init_thread, std::this_thread::get_id());
}

TEST(InitExecutor, ExceptionIsReportedOnceInsteadOfTheResult)
{
    RegisterTipInfo();
    LatchedInitNode node;
    node.throw_in_init = true;
    node.warnings = Untranslated("disk nearly full");
    // Opened in advance: this case needs the throw, not a start-up held halfway.
    node.Open();
    QStringList runaway;
    int results{0};
    InitExecutor executor(node);
    QObject::connect(&executor, &InitExecutor::initializeResult, &executor, [&] { ++results; });
    QObject::connect(&executor, &InitExecutor::runawayException, &executor, [&](const QString& m) { runaway.append(m); });
    LogCapture log;
    executor.initialize();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !runaway.empty(); }, 30000));
    // The thread's queue is empty once a later job has run: nothing more comes.
    executor.shutdown();
    ASSERT_TRUE(QTest::qWaitFor([&] {
        std::lock_guard lock(node.mutex);
        return node.events.size() == 2;
    }, 30000));
    // The wait above can end on the node's second event, seen from the other thread, before
    // signals already posted here are handled. This pass delivers them, so a stray result or
    // second report would be counted.
    QCoreApplication::processEvents();
    // The report carries the node's warning text, while the exception's own text is looked for in
    // the log.
    EXPECT_EQ(runaway, QStringList{"disk nearly full"});
    EXPECT_EQ(results, 0);
    const auto lines = log.Matching("Runaway exception");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("index broke"), std::string::npos) << lines[0];
}

TEST(InitExecutor, IdleExecutorStopsAndLogsItsThread)
{
    qt_test::FakeNode node;
    LogCapture log;
    LogInstance().EnableCategory("qt");
    {
        InitExecutor executor(node);
    }
    LogInstance().DisableCategory("qt");
    std::vector<std::string> lines;
    for (const auto& line : log.Lines()) {
        // Cuts off whatever the logger puts before the function name, so the comparison below does
        // not depend on it.
        if (line.find("~InitExecutor") != std::string::npos) lines.push_back(line.substr(line.find("~InitExecutor")));
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"~InitExecutor: Stopping thread\n", "~InitExecutor: Stopped thread\n"}));
}

} // namespace
