/*
 * Checks how the client model turns node notifications into Qt signals: delivery on the GUI
 * thread, throttling of tips, cached tip data and the polling of traffic and mempool figures. Most
 * tests fire a fake node's handlers from a worker thread, run the event loop and compare what
 * arrived; the last one uses a real node. The throttle reads a clock the tests control, so a
 * Registered guard has to exist before the model does. Each model is stopped before it and its
 * node are destroyed.
 */
#include <qt/clientmodel.h>

#include <common/args.h>
#include <interfaces/node.h>
#include <node/warnings.h>
#include <qt/bantablemodel.h>
#include <qt/guiutil.h>
#include <qt/optionsmodel.h>
#include <qt/peertablemodel.h>
#include <qt/peertablesortproxy.h>
#include <test/qt/util/fake_node.h>
#include <test/qt/util/real_node.h>
#include <util/threadnames.h>

#include <QCoreApplication>
#include <QSignalSpy>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

// The macro specializes a Qt template, so it has to stand outside the anonymous namespace.
Q_DECLARE_METATYPE(SyncType)
Q_DECLARE_METATYPE(SynchronizationState)

namespace {
constexpr SynchronizationState REINDEX{0};
constexpr SynchronizationState DOWNLOAD{1};
constexpr SynchronizationState SYNCED{2};

// The throttle's clock, set by the tests. The throttle's slots are process-wide, so each
// model starts its clock a long way after the previous one's.
std::atomic<int64_t> g_now{0};
int64_t TestClock() { return g_now.load(); }

// Scope guard that installs the test clock and takes it out again at the end. Declared before the
// model, it is destroyed after it, so the model does not outlive the test clock.
struct Registered {
    Registered()
    {
        qRegisterMetaType<SyncType>("SyncType");
        qRegisterMetaType<SynchronizationState>("SynchronizationState");
        ClientModel::SetThrottleClock(TestClock);
        // This is 1000 s in nanoseconds, far beyond the 250 ms interval, so the first throttled
        // tip of a new case passes.
        g_now += 1'000'000'000'000;
    }
    ~Registered() { ClientModel::SetThrottleClock(nullptr); }
};

interfaces::BlockTip Tip(int height)
{
    uint256 hash;
    // Heights 0 to 255 get distinct hashes; 256 would repeat the hash of 0. The fixed second byte
    // keeps the hash from being all zero, even at height 0.
    hash.data()[0] = uint8_t(height);
    hash.data()[1] = 1;
    return {height, 1'700'000'000 + height, hash};
}

//! Each numBlocksChanged as (height, kind), with the thread it was received on.
struct TipLog : QObject {
    std::vector<std::pair<int, SyncType>> tips;
    std::vector<QThread*> threads;
    void Connect(ClientModel& model)
    {
        // The log is the context object, so a signal emitted on another thread is queued to the
        // thread the log lives in. The date check proves that height and time come from the same
        // tip.
        connect(&model, &ClientModel::numBlocksChanged, this,
                [this](int height, const QDateTime& date, double, SyncType type, SynchronizationState) {
                    tips.emplace_back(height, type);
                    threads.push_back(QThread::currentThread());
                    EXPECT_EQ(date.toSecsSinceEpoch(), 1'700'000'000 + height);
                });
    }
};

//! Fires the node's handlers from a worker thread, then delivers the queued signals.
template <typename Fn>
void FromNodeThread(Fn fn)
{
    // Once joined, the worker has posted all its signals and no longer uses what fn captured by
    // reference, so one round of event processing on the GUI thread delivers them.
    std::thread{fn}.join();
    QCoreApplication::processEvents();
}

TEST(ClientModel, TipsAreThrottledDuringDownloadAndReindexEachKindOnItsSlot)
{
    struct Step {
        SynchronizationState state;
        SyncType kind;
        int64_t advance_ns; // clock advance before this notification
        bool passes;
    };
    const auto block = SyncType::BlockSync;
    const auto header = SyncType::HeaderSync;
    const auto presync = SyncType::HeaderPresync;
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    std::vector<Step> download{{DOWNLOAD, block, 0, true}};
    // These 99 tips come at the same instant and are held back. A held tip must not restart the
    // interval, or the step that completes 250 ms would be held too.
    for (int i = 0; i < 99; ++i) download.push_back({DOWNLOAD, block, 0, false});
    download.push_back({DOWNLOAD, block, 249'999'999, false});
    download.push_back({DOWNLOAD, block, 1, true}); // 250 ms after the last one passed
    // In the reindex case header and block both pass at 0 ms, as they do not share a slot. The
    // presync header at 100 ms is held although none came before it, so its slot was already
    // taken. At 100 + 150 = 250 ms header and block pass again. In the last case the download
    // block passes right after two synced ones, so tips that skip the throttle do not use up the
    // slot.
    const std::vector<Case> cases{
        {"initial download", download},
        {"headers in download pass", {{DOWNLOAD, header, 0, true}, {DOWNLOAD, header, 0, true}, {DOWNLOAD, presync, 0, true}}},
        {"reindex, one slot per kind",
         {{REINDEX, header, 0, true}, {REINDEX, block, 0, true}, {REINDEX, presync, 100'000'000, false},
          {REINDEX, block, 0, false}, {REINDEX, header, 150'000'000, true}, {REINDEX, block, 0, true}}},
        {"after sync", {{SYNCED, block, 0, true}, {SYNCED, block, 0, true}, {DOWNLOAD, block, 0, true},
                        {DOWNLOAD, block, 0, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Registered registered;
        qt_test::FakeNode node;
        ClientModel model{node, nullptr};
        TipLog log;
        log.Connect(model);
        std::vector<std::pair<int, SyncType>> expected;
        FromNodeThread([&] {
            // Held tips count too, so a wrong decision shows as a wrong height: in the download
            // case only 1 and 102 arrive.
            int height = 0;
            for (const Step& step : c.steps) {
                // The throttle has to judge each tip as it is fired: when the queued signals are
                // delivered, the clock already shows the last step.
                g_now += step.advance_ns;
                ++height;
                if (step.kind == block) {
                    node.block_tip.Fire(step.state, Tip(height), 0.5);
                } else {
                    node.header_tip.Fire(step.state, Tip(height), step.kind == presync);
                }
                if (step.passes) expected.emplace_back(height, step.kind);
            }
        });
        EXPECT_EQ(log.tips, expected);
        for (QThread* thread : log.threads) EXPECT_EQ(thread, QCoreApplication::instance()->thread());
        model.stop();
    }
}

TEST(ClientModel, CachesFollowTheTipsAndAskTheNodeOnlyWhileEmpty)
{
    Registered registered;
    qt_test::FakeNode node;
    node.best_block_hash = Tip(7).block_hash;
    ClientModel model{node, nullptr};
    // No header yet: -1, and the node is asked again next time.
    EXPECT_EQ(model.getHeaderTipHeight(), -1);
    node.header_height = 5;
    node.header_time = 555;
    EXPECT_EQ(model.getHeaderTipHeight(), 5);
    node.header_height = 6;
    EXPECT_EQ(model.getHeaderTipHeight(), 5);
    EXPECT_EQ(model.getHeaderTipTime(), 555);
    EXPECT_EQ(model.getBestBlockHash(), Tip(7).block_hash);
    node.best_block_hash = Tip(8).block_hash;
    EXPECT_EQ(model.getBestBlockHash(), Tip(7).block_hash);

    FromNodeThread([&] {
        node.header_tip.Fire(DOWNLOAD, Tip(20), /*presync=*/true); // touches no cache
        node.block_tip.Fire(DOWNLOAD, Tip(9), 0.1);
        node.block_tip.Fire(DOWNLOAD, Tip(10), 0.1); // throttled, still cached
    });
    EXPECT_EQ(model.getHeaderTipHeight(), 5);
    EXPECT_EQ(model.m_block_tip_height, 10);
    // The node would still answer with the hash of tip 8, so this one can only come from the
    // notification.
    EXPECT_EQ(model.getBestBlockHash(), Tip(10).block_hash);
    FromNodeThread([&] { node.header_tip.Fire(SYNCED, Tip(21), false); });
    EXPECT_EQ(model.getHeaderTipHeight(), 21);
    EXPECT_EQ(model.getHeaderTipTime(), Tip(21).block_time);

    // Each pair is the flags passed and a two-bit mask of the directions expected. With one peer
    // each way, 1 and 2 count one peer, 3 counts 1 + 1 = 2, and both 0 and 7 count none.
    for (const auto& [flags, direction] : std::vector<std::pair<unsigned, int>>{{0, 0}, {7, 0}, {1, 1}, {2, 2}, {3, 3}}) {
        node.peers.clear();
        // One inbound and one outbound peer: the count shows which directions were asked.
        CNodeStats in;
        in.m_inbound = true;
        node.peers.emplace_back(in, true, CNodeStateStats{});
        node.peers.emplace_back(CNodeStats{}, true, CNodeStateStats{});
        EXPECT_EQ(model.getNumConnections(flags), (direction & 1) + (direction >> 1)) << flags;
    }
    EXPECT_EQ(model.getBlockSource(), BlockSource::Network);
    node.loading_blocks = true;
    EXPECT_EQ(model.getBlockSource(), BlockSource::Disk);
    model.stop();
}

TEST(ClientModel, SignalsReachTheGuiThreadAndStopDisconnectsEverything)
{
    Registered registered;
    qt_test::FakeNode node;
    // Set before the model exists, because its poll thread may read these values as soon as it
    // runs.
    node.mempool_size = 3;
    node.mempool_usage = 4096;
    node.bytes_recv = 1000;
    node.bytes_sent = 2000;
    ClientModel model{node, nullptr};
    EXPECT_EQ(model.peerTableSortProxy()->sourceModel(), model.getPeerTableModel());
    EXPECT_EQ(model.getPeerTableModel()->parent(), &model);

    // The poll runs on its own thread, named for the model.
    std::string poll_thread_name;
    QThread* poll_thread{nullptr};
    // Connected before the spy, so the thread is known once the spy has the signal.
    QObject::connect(&model, &ClientModel::bytesChanged, &model, [&] {
        // Later polls skip the write, so the test can read the pointer once the first signal is
        // in.
        if (!poll_thread) poll_thread = QThread::currentThread();
    }, Qt::DirectConnection);
    QSignalSpy bytes(&model, &ClientModel::bytesChanged);
    QSignalSpy mempool(&model, &ClientModel::mempoolSizeChanged);
    // The spy takes the signal on the emitting thread: it may be there before the wait.
    ASSERT_TRUE(!bytes.empty() || bytes.wait(10'000));
    // The rename is a call posted to the poll thread when it started; under load the first poll
    // can come before it runs. A call posted now runs after it, in posting order.
    {
        QObject probe;
        probe.moveToThread(poll_thread);
        QThread* gui_thread = QCoreApplication::instance()->thread();
        // The blocking call returns only after the lambda has run, so the captured locals stay
        // alive and the name is complete when it is read.
        QMetaObject::invokeMethod(&probe, [&] {
            poll_thread_name = util::ThreadGetInternalName();
            // An object can be moved only from the thread it lives in, so the probe sends itself
            // back before it is destroyed on the GUI thread.
            probe.moveToThread(gui_thread);
        }, Qt::BlockingQueuedConnection);
    }
    EXPECT_EQ(poll_thread_name, "qt-clientmodl");
    EXPECT_NE(poll_thread, QCoreApplication::instance()->thread());
    EXPECT_EQ(bytes[0][0].toULongLong(), 1000u);
    EXPECT_EQ(bytes[0][1].toULongLong(), 2000u);
    // The probe's call could run only after the poll that sent bytesChanged had returned to its
    // event loop, so that poll's other signals are recorded too, whichever came first.
    ASSERT_FALSE(mempool.empty());
    EXPECT_EQ(mempool[0][0].value<long>(), 3);
    EXPECT_EQ(mempool[0][1].value<size_t>(), 4096u);
    EXPECT_EQ(mempool[0][2].value<size_t>(), 300'000'000u);

    QSignalSpy progress(&model, &ClientModel::showProgress);
    QSignalSpy connections(&model, &ClientModel::numConnectionsChanged);
    QSignalSpy active(&model, &ClientModel::networkActiveChanged);
    QSignalSpy alerts(&model, &ClientModel::alertsChanged);
    QSignalSpy tips(&model, &ClientModel::numBlocksChanged);
    // The alert notification carries no text: the model asks the node for it, so it must be set
    // before the handler fires.
    node.warnings = Untranslated("low disk");
    FromNodeThread([&] {
        node.show_progress.Fire(std::string{"Loading"}, 40, true);
        node.num_connections_changed.Fire(8);
        node.network_active_changed.Fire(false);
        node.alert_changed.Fire();
        node.header_tip.Fire(SYNCED, Tip(1), false);
    });
    ASSERT_EQ(progress.size(), 1);
    EXPECT_EQ(progress[0][0].toString(), "Loading");
    EXPECT_EQ(progress[0][1].toInt(), 40);
    ASSERT_EQ(connections.size(), 1);
    EXPECT_EQ(connections[0][0].toInt(), 8);
    ASSERT_EQ(active.size(), 1);
    EXPECT_FALSE(active[0][0].toBool());
    ASSERT_EQ(alerts.size(), 1);
    EXPECT_EQ(alerts[0][0].toString(), "low disk");
    EXPECT_EQ(tips.size(), 1);

    // Shows that a connected handler is counted, which gives the zeros after stop() their meaning.
    EXPECT_EQ(node.block_tip.Size(), 1u);
    model.stop();
    for (size_t size : {node.show_progress.Size(), node.num_connections_changed.Size(), node.network_active_changed.Size(),
                        node.alert_changed.Size(), node.banned_list_changed.Size(), node.block_tip.Size(),
                        node.header_tip.Size()}) {
        EXPECT_EQ(size, 0u);
    }
    // A notification after stop reaches nothing, and the poll has ended.
    FromNodeThread([&] { node.block_tip.Fire(SYNCED, Tip(2), 1.0); });
    EXPECT_EQ(tips.size(), 1);
    const int polled = bytes.size();
    // The expected result is a timeout, so this line takes the full 300 ms when the test passes.
    EXPECT_FALSE(bytes.wait(300));
    EXPECT_EQ(bytes.size(), polled);
}

TEST(ClientModel, OverTheRealNode)
{
    Registered registered;
    qt_test::RealNode real;
    // Declared before the client model, which is given a pointer to it, so that it is destroyed
    // later.
    OptionsModel options{real.node(), real.Options()};
    ClientModel model{real.node(), &options};
    EXPECT_EQ(model.getStatusBarWarnings(), "");
    EXPECT_EQ(model.dataDir(), GUIUtil::PathToQString(real.NetDir()));
    QSignalSpy alerts(&model, &ClientModel::alertsChanged);
    std::thread{[&] { real.m_context.warnings->Set(node::Warning::CLOCK_SKEW, Untranslated("check the clock")); }}.join();
    ASSERT_TRUE(!alerts.empty() || alerts.wait(10'000));
    EXPECT_EQ(alerts[0][0].toString(), "check the clock");
    EXPECT_EQ(model.getStatusBarWarnings(), "check the clock");
    // A marker value: when no proxy is reported, the output argument must be left as it was.
    std::string ip_port{"unchanged"};
    EXPECT_FALSE(model.getProxyInfo(ip_port));
    EXPECT_EQ(ip_port, "unchanged");
    EXPECT_FALSE(model.formatClientStartupTime().isEmpty());
    model.stop();
}
} // namespace
