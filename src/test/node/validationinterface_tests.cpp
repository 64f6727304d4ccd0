/*
 * Tests how validation events travel from the thread that raises them to the registered listeners.
 * Queued events and plain callbacks go through a serial task runner onto one scheduler thread,
 * while immediate events such as ActiveTipChange run on the raising thread. Several tests steer
 * the timing with a gate that parks the scheduler thread inside a task or a listener, act while it
 * is held, then open it and sync before reading results. Listeners, gates and counters mostly live
 * on the test's stack and are used by reference, so deliveries that touch them have to be over
 * before the test body ends.
 */
#include <consensus/validation.h>
#include <logging.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <scheduler.h>
#include <test/node/versionbits_block_tree.h>
#include <test/util/log_capture.h>
#include <test/util/log_messages.h>
#include <validationinterface.h>

#include <test/node/node_test_gate.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

/** A real scheduler thread serving the signals' serial task runner. */
class ValidationSignalsFixture : public testing::Test
{
protected:
    // Declared before signals, whose task runner works on it, so that it is also destroyed after
    // signals.
    CScheduler scheduler;
    std::unique_ptr<ValidationSignals> signals;

    void SetUp() override
    {
        scheduler.m_service_thread = std::thread([this] { scheduler.serviceQueue(); });
        signals = std::make_unique<ValidationSignals>(std::make_unique<SerialTaskRunner>(scheduler));
    }
    // The order matters: the sync waits for the queue to drain, which needs the service thread, so
    // it comes before stop(). Listeners on the stack of the test body are already gone here.
    // Unregistering just drops the entries they left behind, and no event for them may still be
    // queued.
    void TearDown() override
    {
        signals->SyncWithValidationInterfaceQueue();
        scheduler.stop();
        signals->UnregisterAllValidationInterfaces();
        signals.reset();
        // The logger is shared by the whole process, and a failed assertion can leave LogLines
        // while the category is still on.
        LogInstance().DisableCategory("validation");
    }
};

/** Records the events it receives, in order, as short texts. */
class RecordingListener final : public CValidationInterface
{
public:
    explicit RecordingListener(std::string name) : m_name{std::move(name)} {}

    std::function<void(RecordingListener&)> on_tip; //!< run inside UpdatedBlockTip

    void UpdatedBlockTip(const CBlockIndex* pindexNew, const CBlockIndex*, bool) override
    {
        // Recorded first, so that on_tip, and a thread waiting for a gate inside it, already find
        // this event in Events().
        Record("tip");
        // Runs without m_mutex held: a callback may call Events(), which takes that same
        // non-recursive lock.
        if (on_tip) on_tip(*this);
    }
    void ActiveTipChange(const CBlockIndex&, bool) override
    {
        Record("active");
        active_thread = std::this_thread::get_id();
    }
    void TransactionAddedToMempool(const NewMempoolTransactionInfo&, uint64_t seq) override { Record("added " + std::to_string(seq)); }

    // Returns a copy made under the lock, since the scheduler thread may be appending while the
    // test thread reads.
    std::vector<std::string> Events() const
    {
        std::lock_guard<std::mutex> lock{m_mutex};
        return m_events;
    }

    // Written on whichever thread raises the event and not covered by m_mutex, so read it on that
    // thread or after joining it.
    std::thread::id active_thread;

private:
    // Texts look like a:tip, so events of several listeners can be told apart in one list.
    void Record(const std::string& what)
    {
        std::lock_guard<std::mutex> lock{m_mutex};
        m_events.push_back(m_name + ":" + what);
    }
    const std::string m_name;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_events;
};

/** Three linked block index entries, the tip at height 2. */
struct SignalsTestBlocks {
    // Has to stay ahead of tip, whose initializer extends it: members are initialized in
    // declaration order.
    VersionBitsBlockTree tree;
    CBlockIndex* tip = tree.Extend(nullptr, 3, [](int) { return 1; });
};

// Turns a braced list into a vector that the assertion macros can compare. Neither pointer can
// initialize a std::string, so the braces select the vector's range constructor.
std::vector<std::string> Strings(std::initializer_list<const char*> list) { return {list.begin(), list.end()}; }

} // namespace

TEST_F(ValidationSignalsFixture, RegisteringTwiceDeliversOnce)
{
    SignalsTestBlocks blocks;
    RecordingListener a{"a"};
    signals->RegisterValidationInterface(&a);
    // The same pointer again adds no second entry: one event gives one a:tip, and the single
    // unregister below ends delivery altogether.
    signals->RegisterValidationInterface(&a);
    signals->UpdatedBlockTip(blocks.tip, nullptr, false);
    signals->SyncWithValidationInterfaceQueue();
    EXPECT_EQ(a.Events(), Strings({"a:tip"}));
    RecordingListener never{"never"};
    signals->UnregisterValidationInterface(&never); // unknown: harmless
    signals->UnregisterValidationInterface(&a);
    signals->UpdatedBlockTip(blocks.tip, nullptr, false);
    signals->SyncWithValidationInterfaceQueue();
    EXPECT_EQ(a.Events(), Strings({"a:tip"}));
}

TEST_F(ValidationSignalsFixture, ListenersAreTakenAtDeliveryTime)
{
    SignalsTestBlocks blocks;
    RecordingListener early{"early"}, late{"late"};
    signals->RegisterValidationInterface(&early);
    NodeTestGate gate;
    // Occupies the one serial queue, so the tip event queued next cannot be delivered before the
    // gate opens.
    signals->CallFunctionInValidationInterfaceQueue([&] { gate.Arrive(); });
    signals->UpdatedBlockTip(blocks.tip, nullptr, false);
    gate.WaitForArrivals();
    // Between queuing and delivery: one joins, one leaves.
    signals->RegisterValidationInterface(&late);
    // Returns although the queue is still held, because the parked task is not a call into this
    // listener.
    signals->UnregisterValidationInterface(&early);
    gate.Open();
    signals->SyncWithValidationInterfaceQueue();
    // The event was raised while early was registered, yet it goes to whoever is registered when
    // the task runs.
    EXPECT_TRUE(early.Events().empty());
    EXPECT_EQ(late.Events(), Strings({"late:tip"}));
}

TEST_F(ValidationSignalsFixture, ChangesFromInsideADelivery)
{
    SignalsTestBlocks blocks;
    RecordingListener first{"first"}, leaver{"leaver"}, last{"last"}, added{"added"};
    // Changes the registrations while a delivery is walking over them.
    leaver.on_tip = [&](RecordingListener& self) {
        signals->UnregisterValidationInterface(&self);
        signals->RegisterValidationInterface(&added);
    };
    signals->RegisterValidationInterface(&first);
    signals->RegisterValidationInterface(&leaver);
    signals->RegisterValidationInterface(&last);
    std::vector<std::string> order;
    std::mutex order_mutex;
    for (RecordingListener* l : {&first, &leaver, &last, &added}) {
        // Each callback is wrapped so that it notes its call in order before doing its former
        // work. previous is captured by value because it ends with this round of the loop.
        auto previous = l->on_tip;
        l->on_tip = [&, previous](RecordingListener& self) {
            {
                std::lock_guard<std::mutex> lock{order_mutex};
                // The listener has already recorded the event, so back() is for example
                // leaver:tip. The lock's block ends before previous runs, which calls back into
                // signals.
                order.push_back(self.Events().back());
            }
            if (previous) previous(self);
        };
    }
    signals->UpdatedBlockTip(blocks.tip, nullptr, false);
    signals->UpdatedBlockTip(blocks.tip, nullptr, false);
    signals->SyncWithValidationInterfaceQueue();
    // The one added mid-call gets the same event after all earlier entries; the one that
    // left is not called again.
    EXPECT_EQ(order, Strings({"first:tip", "leaver:tip", "last:tip", "added:tip", "first:tip", "last:tip", "added:tip"}));
}

TEST_F(ValidationSignalsFixture, UnregisterReturnsOnceTheCallOfAnotherThreadEnded)
{
    SignalsTestBlocks blocks;
    for (const bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "shared" : "plain");
        NodeTestGate gate;
        std::atomic<bool> finished{false};
        // In the shared round owner is moved into signals, so the registration holds the strong
        // reference and the test watches through the raw and weak pointers. In the plain round
        // owner itself keeps the listener alive.
        auto owner = std::make_shared<RecordingListener>("l");
        RecordingListener* const listener = owner.get();
        std::weak_ptr<RecordingListener> weak = owner;
        listener->on_tip = [&](RecordingListener&) {
            gate.Arrive();
            // Reached only after the gate opens, so it tells whether the parked call got past its
            // wait.
            finished = true;
        };
        if (shared) {
            signals->RegisterSharedValidationInterface(std::move(owner));
        } else {
            signals->RegisterValidationInterface(listener);
        }
        signals->UpdatedBlockTip(blocks.tip, nullptr, false);
        gate.WaitForArrivals(); // the scheduler thread's call is parked inside the listener

        std::atomic<bool> returned{false};
        // Not atomic: the leaver thread writes it, and it is read only after join().
        bool finished_at_return{false};
        // Unregistering needs a second thread, because it blocks until the parked call has ended
        // and this thread is the one that opens the gate.
        std::thread leaver{[&] {
            if (shared) {
                // The temporary from lock() holds a reference until the unregister call has
                // returned. It is gone before the expired() check, which follows the join.
                signals->UnregisterSharedValidationInterface(weak.lock());
            } else {
                signals->UnregisterValidationInterface(listener);
            }
            finished_at_return = finished;
            returned = true;
        }};
        // Until the leave took effect, immediate events on this thread still reach the
        // listener; from then on none does, while the parked call goes on.
        for (size_t seen = listener->Events().size(); !returned; seen = listener->Events().size()) {
            signals->ActiveTipChange(*blocks.tip, false);
            // seen starts at 1 for the parked l:tip. While the listener is still registered the
            // raise adds an l:active, giving 2, and the loop goes on; once the entry is gone the
            // count stays the same.
            if (listener->Events().size() == seen) break;
        }
        // The listener is off the list by now, but the leaver still waits for the parked call. Had
        // it returned early, the loop would have ended with returned set and this would fail.
        EXPECT_FALSE(returned);
        gate.Open();
        leaver.join();
        EXPECT_TRUE(finished_at_return);
        // A shared handle is released by the time the unregister returns.
        if (shared) {
            EXPECT_TRUE(weak.expired());
        }
    }
}

TEST_F(ValidationSignalsFixture, ListenerLeavingFromInsideItsCallReturns)
{
    SignalsTestBlocks blocks;
    for (const bool all : {false, true}) {
        SCOPED_TRACE(all ? "all" : "one");
        RecordingListener l{"l"};
        // An unregister waits for a call in progress on another thread. Here the call in progress
        // is the caller's own, and waiting for it would never end, so it has to return at once.
        l.on_tip = [&](RecordingListener& self) {
            if (all) {
                signals->UnregisterAllValidationInterfaces();
            } else {
                signals->UnregisterValidationInterface(&self);
            }
        };
        signals->RegisterValidationInterface(&l);
        signals->UpdatedBlockTip(blocks.tip, nullptr, false);
        // Already queued when the first delivery removes the listener, so it finds nobody left.
        // The immediate event after the sync does not reach the listener either.
        signals->UpdatedBlockTip(blocks.tip, nullptr, false);
        signals->SyncWithValidationInterfaceQueue();
        signals->ActiveTipChange(*blocks.tip, false);
        EXPECT_EQ(l.Events(), Strings({"l:tip"}));
    }
}

TEST_F(ValidationSignalsFixture, QueuedOrderPerThreadWithNothingLost)
{
    class SequenceListener : public CValidationInterface
    {
    public:
        std::map<uint64_t, uint64_t> last; // thread -> last sequence seen
        size_t count{0};
        size_t out_of_order{0};
        void TransactionAddedToMempool(const NewMempoolTransactionInfo&, uint64_t seq) override
        {
            // The raising thread packs its number into the upper half: (2 << 32) | 5 splits into
            // thread 2 and n = 5.
            const uint64_t thread = seq >> 32, n = seq & 0xFFFFFFFF;
            // emplace leaves an existing entry alone, so it->second is still this thread's
            // previous number. A thread's first event has to carry 0.
            auto [it, fresh] = last.emplace(thread, n);
            if (!fresh) {
                out_of_order += n != it->second + 1;
                // Moving on to n even after a gap makes one gap count once instead of spoiling the
                // events that follow.
                it->second = n;
            } else {
                out_of_order += n != 0;
            }
            ++count;
        }
    } listener;
    signals->RegisterValidationInterface(&listener);
    const NewMempoolTransactionInfo info{MakeTransactionRef(CMutableTransaction{}), 1000, 100, 5, false, false, true, true};
    std::vector<std::thread> raisers;
    for (uint64_t t = 0; t < 4; ++t) {
        // t is copied because the loop variable changes while the threads run; info is const and
        // shared by reference.
        raisers.emplace_back([&, t] {
            for (uint64_t i = 0; i < 10'000; ++i) signals->TransactionAddedToMempool(info, (t << 32) | i);
        });
    }
    // Joined before the sync, which covers only what has been queued by the time it is called.
    for (auto& r : raisers) r.join();
    signals->SyncWithValidationInterfaceQueue();
    // Delivered on the one scheduler thread: the listener needs no lock.
    EXPECT_EQ(listener.count, 40'000u);
    EXPECT_EQ(listener.out_of_order, 0u);
    EXPECT_EQ(listener.last.size(), 4u);
}

TEST_F(ValidationSignalsFixture, ImmediateEventsRunOnTheRaisingThread)
{
    SignalsTestBlocks blocks;
    NodeTestGate gate;
    RecordingListener l{"l"};
    // Parks the scheduler thread after l:tip has been recorded, which fixes the order of the two
    // events compared below.
    l.on_tip = [&](RecordingListener&) { gate.Arrive(); };
    signals->RegisterValidationInterface(&l);
    signals->UpdatedBlockTip(blocks.tip, nullptr, false);
    gate.WaitForArrivals();
    signals->ActiveTipChange(*blocks.tip, true); // returns although the queue is blocked
    EXPECT_EQ(l.active_thread, std::this_thread::get_id());
    EXPECT_EQ(l.Events(), Strings({"l:tip", "l:active"}));
    gate.Open();
    signals->SyncWithValidationInterfaceQueue(); // the gate and the listener outlive the delivery
    signals->UnregisterValidationInterface(&l);
}

TEST_F(ValidationSignalsFixture, SyncAndPendingCount)
{
    std::atomic<int> ran{0};
    for (int i = 0; i < 100; ++i) signals->CallFunctionInValidationInterfaceQueue([&] { ++ran; });
    signals->SyncWithValidationInterfaceQueue();
    EXPECT_EQ(ran.load(), 100);
    signals->SyncWithValidationInterfaceQueue(); // empty queue: its own marker runs

    NodeTestGate gate;
    signals->CallFunctionInValidationInterfaceQueue([&] { gate.Arrive(); });
    for (int i = 0; i < 3; ++i) signals->CallFunctionInValidationInterfaceQueue([&] { ++ran; });
    // Without this wait the gate task could itself still be in the queue, and the count would be
    // 4.
    gate.WaitForArrivals();
    // The running task is not counted.
    EXPECT_EQ(signals->CallbacksPending(), 3u);
    gate.Open();
    signals->SyncWithValidationInterfaceQueue();
    EXPECT_EQ(signals->CallbacksPending(), 0u);
    EXPECT_EQ(ran.load(), 103);
}

TEST(ValidationSignalsShutdownTest, FlushRunsTheRestOnceTheSchedulerStops)
{
    CScheduler scheduler;
    scheduler.m_service_thread = std::thread([&] { scheduler.serviceQueue(); });
    ValidationSignals signals{std::make_unique<SerialTaskRunner>(scheduler)};
    std::vector<int> order;
    signals.CallFunctionInValidationInterfaceQueue([&] { order.push_back(0); });
    // Makes sure task 0 has run on the scheduler thread. Left over at stop(), it would be counted
    // as pending as well.
    signals.SyncWithValidationInterfaceQueue();
    scheduler.stop();
    // With the scheduler stopped these stay queued until the flush runs them, in the order they
    // were added. i is copied, as each task has to push its own number.
    for (int i = 1; i <= 3; ++i) signals.CallFunctionInValidationInterfaceQueue([&, i] { order.push_back(i); });
    EXPECT_EQ(signals.CallbacksPending(), 3u);
    signals.FlushBackgroundCallbacks();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(signals.CallbacksPending(), 0u);
}

TEST(ValidationSignalsShutdownTest, DestructionDropsUnstartedTasks)
{
    CScheduler scheduler; // never serviced
    // Its use count shows how many copies of the queued closure are alive: one reference is held
    // here and one inside the queue.
    auto token = std::make_shared<int>(0);
    bool ran = false;
    {
        ValidationSignals signals{std::make_unique<SerialTaskRunner>(scheduler)};
        signals.CallFunctionInValidationInterfaceQueue([token, &ran] { ran = true; });
        EXPECT_EQ(token.use_count(), 2);
    }
    EXPECT_FALSE(ran);
    // Back at 1, so the closure was destroyed with the signals and not merely left unrun.
    EXPECT_EQ(token.use_count(), 1);
}

TEST(MemPoolRemovalReasonTest, Texts)
{
    const std::pair<MemPoolRemovalReason, const char*> rows[] = {
        {MemPoolRemovalReason::EXPIRY, "expiry"}, {MemPoolRemovalReason::SIZELIMIT, "sizelimit"},
        {MemPoolRemovalReason::REORG, "reorg"},   {MemPoolRemovalReason::BLOCK, "block"},
        {MemPoolRemovalReason::CONFLICT, "conflict"}, {MemPoolRemovalReason::REPLACED, "replaced"},
    };
    for (const auto& [reason, text] : rows) EXPECT_EQ(RemovalReasonToString(reason), text);
    // Pins the numeric value too, so renumbering this enumerator shows up here.
    EXPECT_EQ(int(MemPoolRemovalReason::REPLACED), 5);
}

TEST_F(ValidationSignalsFixture, LogLines)
{
    LogCapture log;
    ASSERT_TRUE(LogInstance().EnableCategory("validation"));
    SignalsTestBlocks blocks;
    const CBlockIndex* tip = blocks.tip;
    // fork is at height 1 and tip at height 2, so the expected heights show which entry an event
    // logs.
    const CBlockIndex* fork = tip->pprev;
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint(Txid::FromUint256(uint256::ONE), 0));
    // Witness data enters the wtxid but not the txid. The two ids differ, and a line that swapped
    // them would not match.
    mtx.vin[0].scriptWitness.stack = {{1, 2, 3}};
    const CTransactionRef tx = MakeTransactionRef(mtx);
    // This block is not the one behind tip or fork. A BlockConnected line therefore has to take
    // its hash from the block and its height from the index entry passed along with it.
    auto block = std::make_shared<CBlock>();
    block->nVersion = 7;
    block->vtx = {tx};
    const std::string th = tip->GetBlockHash().ToString(), fh = fork->GetBlockHash().ToString();
    const std::string txid = tx->GetHash().ToString(), wtxid = tx->GetWitnessHash().ToString();
    const std::string bh = block->GetHash().ToString();
    ASSERT_NE(txid, wtxid);
    BlockValidationState invalid;
    invalid.MarkInvalid(BlockValidationResult::BLOCK_CONSENSUS_FAILURE, "bad-blk", "why");
    const NewMempoolTransactionInfo info{tx, 1000, 100, 5, false, false, true, true};

    struct Row {
        std::function<void()> raise;
        // Rows with a single line are the immediate events, which run at once and have no enqueue
        // line.
        std::vector<std::string> lines; // the enqueue line (when queued), then the delivery line
    };
    // The flush rows show that the locator's first hash is logged, or null for an empty locator.
    // The rows for a connected block's transactions log the number of entries, 2 and 0.
    const std::vector<Row> rows{
        {[&] { signals->UpdatedBlockTip(tip, fork, true); },
         {"Enqueuing UpdatedBlockTip: new block hash=" + th + " fork block hash=" + fh + " (in IBD=true)\n",
          "UpdatedBlockTip: new block hash=" + th + " fork block hash=" + fh + " (in IBD=true)\n"}},
        {[&] { signals->UpdatedBlockTip(tip, nullptr, false); },
         {"Enqueuing UpdatedBlockTip: new block hash=" + th + " fork block hash=null (in IBD=false)\n",
          "UpdatedBlockTip: new block hash=" + th + " fork block hash=null (in IBD=false)\n"}},
        {[&] { signals->ActiveTipChange(*tip, false); }, {"ActiveTipChange: new block hash=" + th + " block height=2\n"}},
        {[&] { signals->TransactionAddedToMempool(info, 9); },
         {"Enqueuing TransactionAddedToMempool: txid=" + txid + " wtxid=" + wtxid + "\n",
          "TransactionAddedToMempool: txid=" + txid + " wtxid=" + wtxid + "\n"}},
        {[&] { signals->TransactionRemovedFromMempool(tx, MemPoolRemovalReason::CONFLICT, 9); },
         {"Enqueuing TransactionRemovedFromMempool: txid=" + txid + " wtxid=" + wtxid + " reason=conflict\n",
          "TransactionRemovedFromMempool: txid=" + txid + " wtxid=" + wtxid + " reason=conflict\n"}},
        {[&] { signals->MempoolTransactionsRemovedForBlock({{tx, 1, 2, 3}, {tx, 1, 2, 3}}, 77); },
         {"Enqueuing MempoolTransactionsRemovedForBlock: block height=77 txs removed=2\n",
          "MempoolTransactionsRemovedForBlock: block height=77 txs removed=2\n"}},
        {[&] { signals->MempoolTransactionsRemovedForBlock({}, 78); },
         {"Enqueuing MempoolTransactionsRemovedForBlock: block height=78 txs removed=0\n",
          "MempoolTransactionsRemovedForBlock: block height=78 txs removed=0\n"}},
        {[&] { signals->BlockConnected(ChainstateRole::NORMAL, block, tip); },
         {"Enqueuing BlockConnected: block hash=" + bh + " block height=2\n", "BlockConnected: block hash=" + bh + " block height=2\n"}},
        {[&] { signals->BlockDisconnected(block, fork); },
         {"Enqueuing BlockDisconnected: block hash=" + bh + " block height=1\n", "BlockDisconnected: block hash=" + bh + " block height=1\n"}},
        {[&] { signals->ChainStateFlushed(ChainstateRole::BACKGROUND, CBlockLocator{{tip->GetBlockHash(), fork->GetBlockHash()}}); },
         {"Enqueuing ChainStateFlushed: block hash=" + th + "\n", "ChainStateFlushed: block hash=" + th + "\n"}},
        {[&] { signals->ChainStateFlushed(ChainstateRole::NORMAL, CBlockLocator{}); },
         {"Enqueuing ChainStateFlushed: block hash=null\n", "ChainStateFlushed: block hash=null\n"}},
        {[&] { signals->BlockChecked(*block, BlockValidationState{}); }, {"BlockChecked: block hash=" + bh + " state=Valid\n"}},
        {[&] { signals->BlockChecked(*block, invalid); }, {"BlockChecked: block hash=" + bh + " state=bad-blk, why\n"}},
        {[&] { signals->NewPoWValidBlock(tip, block); }, {"NewPoWValidBlock: block hash=" + bh + "\n"}},
    };
    // Number of matching lines already compared. The captured log keeps growing, so each round
    // filters all of it again and compares just the tail.
    size_t seen = 0;
    for (const Row& row : rows) {
        // No listener is registered: queued events still log both lines.
        row.raise();
        // The delivery line of a queued event is written on the scheduler thread, so wait for it
        // before reading the log.
        signals->SyncWithValidationInterfaceQueue();
        std::vector<std::string> lines;
        for (const std::string& line : log.Lines()) {
            // "Enqueuing " has to come first, because such a line also contains the event's name.
            // Tried after the names, the line would be cut at the name and look like a delivery
            // line.
            for (const char* name : {"Enqueuing ", "UpdatedBlockTip:", "ActiveTipChange:", "TransactionAddedToMempool:",
                                     "TransactionRemovedFromMempool:", "MempoolTransactionsRemovedForBlock:", "BlockConnected:",
                                     "BlockDisconnected:", "ChainStateFlushed:", "BlockChecked:", "NewPoWValidBlock:"}) {
                const size_t at = line.find(name);
                if (at != std::string::npos) {
                    // Drops whatever the logger puts in front of the text.
                    lines.push_back(line.substr(at));
                    break;
                }
            }
        }
        // An assertion rather than an expectation: with fewer lines than seen, the iterator below
        // would lie past the end.
        ASSERT_EQ(lines.size(), seen + row.lines.size());
        EXPECT_EQ(std::vector<std::string>(lines.begin() + seen, lines.end()), row.lines);
        seen = lines.size();
    }
    // Off: nothing is written.
    LogInstance().DisableCategory("validation");
    const size_t before = log.Lines().size();
    signals->UpdatedBlockTip(tip, nullptr, false);
    signals->BlockChecked(*block, invalid);
    // Waits so that a line from the queued delivery would already be in the count.
    signals->SyncWithValidationInterfaceQueue();
    EXPECT_EQ(log.Lines().size(), before);
}
