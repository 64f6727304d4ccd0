// What a chain client attaches to the node: the notification handle with the events it
// forwards and the ones it does not, the wait for the queue after a tip change, and the RPC
// handle through the command table.

#include <consensus/validation.h>
#include <interfaces/chain.h>
#include <interfaces/handler.h>
#include <node/transaction.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <test/init/service_node.h>
#include <univalue/univalue.h>
#include <util/check.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using service_test::ServiceNode;

namespace {

/** One line per call, with what the call carried. */
class ClientLog : public interfaces::Chain::Notifications
{
public:
    // Only a reference to the node is kept, so the node must outlive the log.
    explicit ClientLog(const ServiceNode& node) : m_node{node} {}

    std::vector<std::string> Take()
    {
        // Swapping in an empty vector under the mutex makes Take return just the calls logged
        // since the previous Take, so each expectation in the test covers a single step.
        std::lock_guard lock{m_mutex};
        return std::exchange(m_calls, {});
    }

    void transactionAddedToMempool(const CTransactionRef& tx) override { Log("added " + tx->GetHash().ToString()); }
    void transactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason reason) override
    {
        Log("removed " + tx->GetHash().ToString() + " " + RemovalReasonToString(reason));
    }
    void blockConnected(ChainstateRole role, const interfaces::BlockInfo& block) override
    {
        Check(block);
        Log("connected " + std::to_string(block.height) + (role == ChainstateRole::NORMAL ? " normal" : " other"));
    }
    void blockDisconnected(const interfaces::BlockInfo& block) override
    {
        Check(block);
        Log("disconnected " + std::to_string(block.height));
    }
    void updatedBlockTip() override { Log("tip"); }
    void chainStateFlushed(ChainstateRole role, const CBlockLocator& locator) override
    {
        // A locator lists its newest block first, so the line names the block the flushed state
        // stands at. front() needs a locator that is not empty.
        Log("flushed " + locator.vHave.front().ToString());
    }

private:
    /** Every field against the entry, its parent and its file position. */
    void Check(const interfaces::BlockInfo& block)
    {
        const CBlockIndex* entry;
        {
            // cs_main guards the index lookup and the entry's file position. The height, parent
            // and maximum time read after this scope no longer change once an entry is in the
            // index.
            std::lock_guard<RecursiveMutex> lock{cs_main};
            entry = const_cast<ServiceNode&>(m_node).Chainman().m_blockman.LookupBlockIndex(block.hash);
            // A failed ASSERT returns from Check alone; the callback that called it still logs its
            // line.
            ASSERT_NE(entry, nullptr);
            EXPECT_EQ(block.file_number, entry->nFile);
            EXPECT_EQ(block.data_pos, entry->nBlockDataPos);
        }
        EXPECT_EQ(block.height, entry->nHeight);
        ASSERT_NE(block.prev_hash, nullptr);
        // Genesis has no pprev to dereference, so Check suits blocks that have a parent.
        EXPECT_EQ(*block.prev_hash, entry->pprev->GetBlockHash());
        EXPECT_EQ(block.max_chain_time, entry->nMaxTime);
        ASSERT_NE(block.data, nullptr);
        EXPECT_EQ(block.data->GetHash(), block.hash);
        EXPECT_EQ(block.undo_data, nullptr);
    }
    void Log(std::string line)
    {
        // Callbacks can run on another thread than the one calling Take, so both go through the
        // same mutex.
        std::lock_guard lock{m_mutex};
        m_calls.push_back(std::move(line));
    }

    const ServiceNode& m_node;
    std::mutex m_mutex;
    std::vector<std::string> m_calls;
};

TEST(ChainNotifications, ForwardsSixEventsAndNothingAfterDisconnect)
{
    ServiceNode node;
    const auto chain = node.MakeChain();
    auto log = std::make_shared<ClientLog>(node);
    auto handler = chain->handleNotifications(log);

    const CTransactionRef tx = node.Spend(2, 1000);
    // This spend does not conflict with tx: both enter the pool, and one can be removed while the
    // other stays for the block below.
    const CTransactionRef dropped = node.Spend(3, 1000);
    std::string error;
    ASSERT_EQ(node::BroadcastTransaction(node.m_context, tx, error, 0, false, true), node::TransactionError::OK);
    ASSERT_EQ(node::BroadcastTransaction(node.m_context, dropped, error, 0, false, true), node::TransactionError::OK);
    {
        // Lock cs_main first, then the pool. The scope has to end before SyncEvents, because block
        // callbacks take cs_main in Check and waiting for the queue with the lock held could
        // deadlock.
        std::lock_guard<RecursiveMutex> lock{cs_main};
        std::lock_guard pool_lock{node.Pool().cs};
        node.Pool().removeRecursive(*dropped, MemPoolRemovalReason::CONFLICT);
    }
    // Events are delivered through a queue, so the log is complete only after it has drained.
    node.SyncEvents();
    EXPECT_EQ(log->Take(), (std::vector<std::string>{"added " + tx->GetHash().ToString(), "added " + dropped->GetHash().ToString(),
                                                     "removed " + dropped->GetHash().ToString() + " conflict"}));

    // A block with the pooled transaction: checked, new-PoW-valid, removed-for-block and
    // active-tip events arise too, and none of them reaches the client.
    const auto block = node.MineAndSubmit({tx});
    const int height = service_test::MATURE_HEIGHT + 1;
    // No SyncEvents stands before this Take, so the expectation relies on MineAndSubmit returning
    // with its events delivered.
    EXPECT_EQ(log->Take(), (std::vector<std::string>{"connected " + std::to_string(height) + " normal", "tip"}));

    {
        BlockValidationState state;
        ASSERT_TRUE(node.Cs().InvalidateBlock(state, node.Lookup(block->GetHash())));
    }
    node.SyncEvents();
    // The disconnected block's transaction goes back to the pool.
    EXPECT_EQ(log->Take(), (std::vector<std::string>{"disconnected " + std::to_string(height), "added " + tx->GetHash().ToString()}));
    // Moves the builder off the block just invalidated, so that the block mined further down
    // extends the active chain.
    node.m_builder.BuildOn(node.Tip()->GetBlockHash());
    {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        node.Cs().ForceFlushStateToDisk();
    }
    node.SyncEvents();
    EXPECT_EQ(log->Take(), std::vector<std::string>{"flushed " + node.Tip()->GetBlockHash().ToString()});

    // A second disconnect must do nothing, and so must the handler's destruction after it. The
    // broadcast and the block in between would each log a line if the client were still attached.
    handler->disconnect();
    handler->disconnect();
    ASSERT_EQ(node::BroadcastTransaction(node.m_context, node.Spend(4, 1000), error, 0, false, true), node::TransactionError::OK);
    node.MineAndSubmit({});
    handler.reset();
    node.SyncEvents();
    EXPECT_TRUE(log->Take().empty());
    // Only the client's own reference is left: the node dropped its registration.
    EXPECT_EQ(log.use_count(), 1);
}

TEST(ChainNotifications, WaitForTheQueueOnlyWhenTheTipIsNotTheOneSeen)
{
    ServiceNode node{/*with_pool=*/false};
    const auto chain = node.MakeChain();
    const uint256 tip = node.Tip()->GetBlockHash();

    struct Row {
        const char* name;
        uint256 seen;
        bool waits;
    };
    for (const Row& row : {Row{"null", uint256{}, true}, Row{"the current tip", tip, false}, Row{"another block", node.Tip()->pprev->GetBlockHash(), true}}) {
        SCOPED_TRACE(row.name);
        // Keeps the callback, and with it the queue, blocked until the row releases it. The future
        // is shared because the callback wrapper needs a copyable lambda, which a plain future
        // would not allow.
        std::promise<void> release;
        std::shared_future<void> released{release.get_future()};
        std::atomic<bool> ran{false};
        node.m_context.validation_signals->CallFunctionInValidationInterfaceQueue([released, &ran] {
            released.wait();
            ran = true;
        });
        if (!row.waits) {
            // Returns while the blocking callback is still queued.
            chain->waitForNotificationsIfTipChanged(row.seen);
            EXPECT_FALSE(ran);
            // The release comes after the call on purpose: if the call did wait, it would never
            // return, and the row would hang instead of failing a check.
            release.set_value();
            node.SyncEvents();
            continue;
        }
        // Returns only once the callback queued before it has run.
        release.set_value();
        // Here the release has to come first, since the queued callback blocks on it. Nothing else
        // waits for the callback, so ran being true is the work of this call.
        chain->waitForNotificationsIfTipChanged(row.seen);
        EXPECT_TRUE(ran);
    }
}

/** A request for the method without parameters. */
JSONRPCRequest Request(const std::string& method)
{
    JSONRPCRequest request;
    request.method = method;
    request.params = UniValue{UniValue::VType::Array};
    return request;
}

/** The code and message of the error the table throws, or "none" with the result. */
std::string Execute(const std::string& method)
{
    try {
        // write() gives JSON text, so a string result keeps its quotes: the answer first becomes
        // none "first".
        return "none " + tableRPC.execute(Request(method)).write();
    } catch (const UniValue& e) {
        // getInt throws on a code that is not a number, so errors with a string code have to be
        // caught by the caller, without Execute.
        return std::to_string(e["code"].getInt<int>()) + " " + e["message"].get_str();
    }
}

/** A client command that answers with its name, or throws what the test sets. */
struct ClientCommand {
    std::string answer;
    std::function<void()> fail;
    CRPCCommand command;

    // The lambda holds this and reads fail and answer at call time, so a test can change the
    // behaviour of a registered command. The object must therefore stay at its address and outlive
    // its handle.
    ClientCommand(const std::string& method, std::string answer_text)
        : answer{std::move(answer_text)}, command{"test", method, [this](const JSONRPCRequest&, UniValue& result, bool) {
                                                      if (fail) fail();
                                                      result = UniValue{answer};
                                                      return true;
                                                  },
                                                  {}, 0}
    {
    }
};

UniValue ErrorObject(const UniValue& code)
{
    UniValue error{UniValue::VType::Object};
    // The code is passed as a UniValue because JSONRPCError takes an int and could not carry the
    // string "-18".
    error.pushKV("code", code);
    error.pushKV("message", UniValue{"no wallet"});
    return error;
}

TEST(ChainRpcHandles, FallThroughOnlyOnTheWalletNotFoundCodeOfAnEarlierCommand)
{
    // Warmup is process-wide and makes the table refuse commands. Another test may have ended it
    // already, and it must not be ended twice.
    if (RPCIsInWarmup(nullptr)) SetRPCWarmupFinished();
    ServiceNode node{/*with_pool=*/false, /*submit_chain=*/false};
    const auto chain = node.MakeChain();
    const std::string method{"handleprobe"};
    ClientCommand first{method, "first"};
    ClientCommand second{method, "second"};
    auto first_handle = chain->handleRpc(first.command);
    // Both commands share one name; the order of registration is the order in which they are
    // tried.
    auto second_handle = chain->handleRpc(second.command);

    EXPECT_EQ(Execute(method), R"(none "first")");
    first.fail = [] { throw JSONRPCError(-18, "no wallet"); };
    EXPECT_EQ(Execute(method), R"(none "second")");
    // With no command left to try, the last error is the one reported, which the different message
    // makes visible.
    second.fail = [] { throw JSONRPCError(-18, "no wallet either"); };
    EXPECT_EQ(Execute(method), "-18 no wallet either");
    // The second command answers again, so a wrong fall-through in the rows below would give
    // "second" and not the first command's error.
    second.fail = nullptr;

    struct Row {
        const char* name;
        UniValue code;
    };
    // Only the number -18 falls through: the same digits as a string do not, nor does another
    // number. The error object must come out unchanged.
    for (const Row& row : {Row{"a string code", UniValue{"-18"}}, Row{"another number", UniValue{-4}}}) {
        SCOPED_TRACE(row.name);
        const UniValue error = ErrorObject(row.code);
        first.fail = [error] { throw error; };
        try {
            tableRPC.execute(Request(method));
            ADD_FAILURE() << "no throw";
        } catch (const UniValue& e) {
            EXPECT_EQ(e.write(), error.write());
        }
    }
    // Other exceptions pass untouched to the table, which reports them as its own.
    first.fail = [] { throw std::runtime_error("broken"); };
    EXPECT_EQ(Execute(method), "-1 broken");

    first_handle->disconnect();
    // The first command would still throw "broken", so this answer shows that it is no longer
    // called.
    EXPECT_EQ(Execute(method), R"(none "second")");
    second_handle->disconnect();
    second_handle->disconnect();
    EXPECT_EQ(Execute(method), "-32601 Method not found");
    first_handle.reset();
    second_handle.reset();
    EXPECT_EQ(Execute(method), "-32601 Method not found");

    // Once the server runs, a new handle registers nothing and throws.
    StartRPC();
    ClientCommand late{"lateprobe", "late"};
    EXPECT_THROW(chain->handleRpc(late.command), NonFatalCheckError);
    // The running state is process-wide too, so it is switched off again. The lookup that follows
    // shows that the refused handle left no command behind.
    InterruptRPC();
    EXPECT_EQ(Execute("lateprobe"), "-32601 Method not found");
}

} // namespace
