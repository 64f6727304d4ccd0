// The chain's events that make a loaded wallet write (a block connected or disconnected, the
// node's flush, the wallet's periodic flush, a load that catches up, the shutdown, a payment
// arriving in the mempool and leaving it), each run
// with its k-th write failing for every k (sampled in CI): the process lives, the wallet follows
// the chain or is stopped, a failure is said (a refusal, or a logged line naming the wallet and
// the cause), and once the fault is lifted and the wallet loaded again it holds what a run with
// no fault holds, and follows the next block.

#include <test/walletrpc/write_fault_sweep.h>

#include <core_io.h>
#include <primitives/transaction.h>
#include <rpc/util.h>
#include <test/util/log_capture.h>
#include <test/util/tempdir.h>
#include <test/wallet/util/write_fault.h>
#include <txmempool.h>
#include <validation.h>
#include <univalue/univalue.h>
#include <util/time.h>
#include <wallet/load.h>
#include <wallet/walletdb.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

using wallet_test::FaultKind;
using wallet_test::WriteFault;
using walletrpc_test::ChildResult;
using walletrpc_test::JsonArgs;
using walletrpc_test::LineDiff;
using walletrpc_test::Loaded;
using walletrpc_test::NamesTheCause;
using walletrpc_test::NamesWallet;
using walletrpc_test::OutsideAddress;
using walletrpc_test::RunInChild;
using walletrpc_test::Snapshot;
using walletrpc_test::SweepFixture;
using walletrpc_test::SweepNode;

// A namespace of its own: a unity batch joins this file with the command sweep's.
namespace chain_fault_sweep {

//! The label of the address the paying block pays, besides a plain one.
constexpr const char* INCOME_LABEL{"income"};

struct Ctx {
    std::unique_ptr<SweepNode> node;
    //! The fixture's wallet of the case: "desc" or "leg".
    std::string wallet;
    //! The block that pays the wallet and spends one of its coins.
    std::shared_ptr<const CBlock> paying;
    //! The blocks of the branch that replaces it.
    std::vector<std::shared_ptr<const CBlock>> branch;
    //! When the periodic flush last looked at the wallet's file.
    int64_t mock_time{0};
    //! A payment to the wallet, for the mempool.
    CTransactionRef payment{};

    SweepNode& Node() { return *node; }
    UniValue Call(const std::string& method, UniValue params = UniValue{UniValue::VType::Array}) { return node->CallWallet(wallet, method, std::move(params)); }
};

struct ChainEvent {
    std::string name;
    //! Before the fault is armed: nothing it writes counts.
    std::function<void(Ctx&)> prepare;
    //! The event; a refusal it answers (a load's) comes back as its message.
    std::function<std::optional<std::string>(Ctx&)> run;
    //! The event ends the node (the shutdown): a new node on its directory checks the wallet.
    bool ends_node{false};
    //! Its every write is the best block's: a failure of one is logged at Error, naming the
    //! wallet and the cause (other writes may fail unsaid, as a lost order counter is).
    bool best_block_only{false};
    //! The back-ends on which the event writes nothing (its dry run must count 0 there).
    int writes_nothing{0};
};

/** A block on the tip that pays two new addresses of the wallet, one labelled, and spends one
 *  of its coins (a spend the wallet signed but never saw); mined, not submitted. */
std::shared_ptr<const CBlock> MakePayingBlock(Ctx& ctx)
{
    SweepNode& node{ctx.Node()};
    const std::string plain{ctx.Call("getnewaddress").get_str()};
    const std::string labelled{ctx.Call("getnewaddress", JsonArgs(INCOME_LABEL)).get_str()};
    const UniValue coins{ctx.Call("listunspent")};
    EXPECT_GT(coins.size(), 0u);
    if (coins.empty()) return nullptr;
    CMutableTransaction spend;
    spend.vin.emplace_back(COutPoint{Txid::FromUint256(ParseHashV(coins[0]["txid"], "txid")), static_cast<uint32_t>(coins[0]["vout"].getInt<int>())});
    spend.vout.emplace_back(AmountFromValue(coins[0]["amount"]) - 100'000, GetScriptForDestination(DecodeDestination(OutsideAddress(0x31))));
    const UniValue signed_tx{ctx.Call("signrawtransactionwithwallet", JsonArgs(EncodeHexTx(CTransaction{spend})))};
    EXPECT_TRUE(signed_tx["complete"].get_bool()) << signed_tx.write();
    CMutableTransaction signed_spend;
    EXPECT_TRUE(DecodeHexTx(signed_spend, signed_tx["hex"].get_str()));
    const CTransactionRef pay{node.m_chain_builder.Spend(node.m_chain_builder.CoinbaseOutputs(5),
                                                         {{test_chain::OutputKind::UNKNOWN, 7 * COIN, 0, {}, GetScriptForDestination(DecodeDestination(plain))},
                                                          {test_chain::OutputKind::UNKNOWN, 3 * COIN, 0, {}, GetScriptForDestination(DecodeDestination(labelled))}})};
    return node.m_chain_builder.Mine({pay, MakeTransactionRef(std::move(signed_spend))});
}

void Connect(Ctx& ctx, const std::shared_ptr<const CBlock>& block)
{
    EXPECT_TRUE(block && ctx.Node().Submit(block));
    ctx.Node().SyncEvents();
}

void ConnectPayingBlock(Ctx& ctx)
{
    ctx.paying = MakePayingBlock(ctx);
    Connect(ctx, ctx.paying);
}

/** A payment to a new labelled address of the wallet, from a coinbase of the builder's: not
 *  yet in the mempool. */
void MakePayment(Ctx& ctx)
{
    SweepNode& node{ctx.Node()};
    const std::string to{ctx.Call("getnewaddress", JsonArgs(INCOME_LABEL)).get_str()};
    ctx.payment = node.m_chain_builder.Spend(node.m_chain_builder.CoinbaseOutputs(5),
                                             {{test_chain::OutputKind::UNKNOWN, 5 * COIN, 0, {}, GetScriptForDestination(DecodeDestination(to))}});
}

void AcceptPayment(Ctx& ctx)
{
    ASSERT_TRUE(ctx.payment);
    const MempoolAcceptResult result{ctx.Node().m_context.chainman->ProcessTransaction(ctx.payment)};
    EXPECT_EQ(result.m_result_type, MempoolAcceptResult::ResultType::VALID) << result.m_state.ToString();
    ctx.Node().SyncEvents();
}

const std::vector<ChainEvent>& Events()
{
    static const std::vector<ChainEvent> events{
        {"connect", [](Ctx& c) { c.paying = MakePayingBlock(c); },
         [](Ctx& c) -> std::optional<std::string> {
             Connect(c, c.paying);
             return std::nullopt;
         }},
        {"disconnect",
         [](Ctx& c) {
             ConnectPayingBlock(c);
             // A longer branch from the paying block's parent: its first block ties, the second wins.
             test_chain::TestChainBuilder& builder{c.Node().m_chain_builder};
             builder.BuildOn(c.paying->hashPrevBlock);
             c.branch.push_back(builder.Mine());
             c.branch.push_back(builder.Mine());
             Connect(c, c.branch[0]);
         },
         [](Ctx& c) -> std::optional<std::string> {
             Connect(c, c.branch[1]);
             return std::nullopt;
         }},
        {"chainstate flush", ConnectPayingBlock,
         [](Ctx& c) -> std::optional<std::string> {
             c.Node().Flush();
             c.Node().SyncEvents();
             return std::nullopt;
         },
         /*ends_node=*/false, /*best_block_only=*/true},
        {"periodic flush",
         [](Ctx& c) {
             ConnectPayingBlock(c);
             // The task flushes a file unchanged for two seconds: this run sees the change.
             c.mock_time = GetTime();
             SetMockTime(c.mock_time);
             wallet::MaybeCompactWalletDB(c.Node().Context());
         },
         [](Ctx& c) -> std::optional<std::string> {
             SetMockTime(c.mock_time + 3);
             wallet::MaybeCompactWalletDB(c.Node().Context());
             return std::nullopt;
         },
         // SQLite commits each write itself: the task has nothing to flush.
         /*ends_node=*/false, /*best_block_only=*/false, /*writes_nothing=*/walletrpc_test::SWEEP_DESC},
        {"catch-up",
         [](Ctx& c) {
             c.paying = MakePayingBlock(c);
             c.Node().Call("unloadwallet", JsonArgs(c.wallet));
             Connect(c, c.paying);
         },
         [](Ctx& c) -> std::optional<std::string> {
             const UniValue error{c.Node().Error("loadwallet", JsonArgs(c.wallet))};
             if (error.isNull()) return std::nullopt;
             return error["message"].isStr() ? error["message"].get_str() : error.write();
         }},
        {"mempool arrival", MakePayment,
         [](Ctx& c) -> std::optional<std::string> {
             AcceptPayment(c);
             return std::nullopt;
         }},
        {"mempool departure",
         [](Ctx& c) {
             MakePayment(c);
             AcceptPayment(c);
         },
         [](Ctx& c) -> std::optional<std::string> {
             // Gone as a conflict would take it: the wallet marks it inactive.
             {
                 std::lock_guard<RecursiveMutex> lock(c.Node().Pool().cs);
                 c.Node().Pool().removeRecursive(*c.payment, MemPoolRemovalReason::CONFLICT);
             }
             c.Node().SyncEvents();
             return std::nullopt;
         },
         // The departure and the mempool marks it takes off are memory's alone: nothing to write.
         /*ends_node=*/false, /*best_block_only=*/false, /*writes_nothing=*/walletrpc_test::SWEEP_DESC | walletrpc_test::SWEEP_LEGACY},
        {"shutdown", ConnectPayingBlock,
         [](Ctx& c) -> std::optional<std::string> {
             // The shutdown's order: the wallets flushed, the chain state flushed (twice, the
             // listeners' queue emptied between), the wallets stopped, then unloaded.
             SweepNode& node{c.Node()};
             node.Loader().flush();
             node.Flush();
             node.SyncEvents();
             node.Flush();
             node.SyncEvents();
             node.Loader().stop();
             wallet::UnloadWallets(node.Context());
             return std::nullopt;
         },
         /*ends_node=*/true},
    };
    return events;
}

using walletrpc_test::KnownFailure;

const std::vector<KnownFailure> KNOWN_FAILURES{
};


const KnownFailure* Known(const std::string& event, const std::string& backend, uint64_t k)
{
    return walletrpc_test::FindKnown(KNOWN_FAILURES, event, backend, k);
}

/** That the loaded wallet follows the chain (at the node's tip) or is stopped; whether it is stopped. */
bool ExpectFollowsOrStopped(SweepNode& node, const std::string& name, const std::string& when)
{
    const std::shared_ptr<wallet::CWallet> w{node.GetWallet(name)};
    if (!w) return false;
    w->BlockUntilSyncedToCurrentChain();
    std::lock_guard<RecursiveMutex> lock(w->m_wallet_mutex);
    EXPECT_TRUE(w->m_chain_sync_stopped || w->m_last_block_processed_hash == node.Tip()->GetBlockHash())
        << when << ": the wallet is neither at the tip (height " << node.Tip()->nHeight << ") nor stopped (at height " << w->m_last_block_processed_height << ")";
    return w->m_chain_sync_stopped;
}

struct SweepParam {
    size_t event;
    std::string backend; // the fixture's wallet: "desc" or "leg"
};

void PrintTo(const SweepParam& param, std::ostream* os) { *os << Events().at(param.event).name << "/" << param.backend; }

class WalletChainFaultSweep : public ::testing::TestWithParam<SweepParam>
{
protected:
    const ChainEvent& Event() const { return Events().at(GetParam().event); }
    std::string Name() const { return Event().name + "/" + GetParam().backend; }

    /** One run of the event in a child: armed at k (none: counted). Its payload: DryRunLine, the
     *  scripts the event added (a line: `watch` of the other runs), then the wallet as a reload
     *  shows it (`expected`). */
    ChildResult Run(std::optional<std::pair<uint64_t, FaultKind>> fault, const std::string& expected, const walletrpc_test::WatchList& watch) const
    {
        const SweepFixture& fixture{SweepFixture::Get()};
        const ChainEvent& event{Event()};
        const std::string name{GetParam().backend};
        return RunInChild([&]() -> std::string {
            Ctx ctx{std::make_unique<SweepNode>(fixture, name), name, nullptr, {}, 0};
            event.prepare(ctx);
            if (walletrpc_test::ChildFailed()) return "";
            const walletrpc_test::KeyPositions positions{Loaded(ctx.Node(), name) ? walletrpc_test::Positions(*ctx.Node().GetWallet(name)) : walletrpc_test::KeyPositions{}};
            std::optional<std::string> refusal;
            bool fired{false};
            bool stopped{false};
            bool stored_anyway{false};
            //! Error lines that name the wallet (or its file) and a system cause: how a failure was said.
            std::vector<std::string> said;
            //! The lines of errors and warnings, to show when nothing said the failure.
            std::string alarms;
            {
                const LogCapture log;
                if (fault) {
                    WriteFault::Arm(fault->first, fault->second);
                } else {
                    WriteFault::Count();
                }
                try {
                    refusal = event.run(ctx);
                } catch (const std::exception& e) {
                    ADD_FAILURE() << "the event threw: " << e.what();
                } catch (const UniValue& e) {
                    ADD_FAILURE() << "the event threw: " << e.write();
                }
                if (!event.ends_node) stopped = ExpectFollowsOrStopped(ctx.Node(), name, "with the fault");
                fired = WriteFault::Fired();
                WriteFault::Lift();
                for (const std::string& line : log.Lines()) {
                    const bool names_wallet{NamesWallet(line, name, ctx.Node().WalletDir())};
                    if (line.find("[error]") != std::string::npos && names_wallet && fault && NamesTheCause(line, fault->second)) said.push_back(line);
                    // A failed last sync after which the file was read back holding the write: stored.
                    if (line.find("but the file holds") != std::string::npos) stored_anyway = true;
                    if (line.find("rror") != std::string::npos || line.find("arning") != std::string::npos) alarms += "  " + line;
                }
            }
            if (!fault) {
                EXPECT_FALSE(refusal) << "refused with no fault: " << *refusal;
                EXPECT_FALSE(stopped) << "stopped with no fault";
            } else if (refusal) {
                EXPECT_TRUE(fired) << "refused with no fault met: " << *refusal;
                EXPECT_TRUE(NamesWallet(*refusal, name, ctx.Node().WalletDir())) << "the refusal does not name the wallet [" << name << "]: " << *refusal;
                EXPECT_TRUE(NamesTheCause(*refusal, fault->second)) << "the refusal does not carry the system's reason (" << walletrpc_test::SystemReason(fault->second) << "): " << *refusal;
            } else if (stopped || (fired && event.best_block_only && !stored_anyway)) {
                EXPECT_FALSE(said.empty()) << (stopped ? "the wallet stopped" : "a best-block write failed")
                                           << " and no line at Error names the wallet or its file, and the system's reason; logged:\n" << alarms;
            }
            std::string added;
            std::optional<std::string> memory_keys;
            std::vector<bool> memory_answers;
            if (!event.ends_node && Loaded(ctx.Node(), name)) {
                const std::shared_ptr<wallet::CWallet> w{ctx.Node().GetWallet(name)};
                if (!fault) added = walletrpc_test::EncodeWatchList(walletrpc_test::AddedScripts(*w, positions, UniValue{}));
                memory_keys = walletrpc_test::KeyState(*w);
                memory_answers = walletrpc_test::WalletAnswers(*w, watch);
            }

            if (event.ends_node) {
                // A new node on what the stopped one left: its chain and its wallets' files.
                const test_util::TempDir left;
                walletrpc_test::CopyTree(ctx.Node().WalletDir(), left.path() / "wallets");
                {
                    AutoFile file{fsbridge::fopen(left.path() / "chain.bin", "wb")};
                    ctx.Node().m_chain_builder.Write(file);
                    EXPECT_EQ(file.fclose(), 0);
                }
                ctx.node.reset();
                ctx.node = std::make_unique<SweepNode>(left.path() / "chain.bin", left.path() / "wallets", "");
            } else if (Loaded(ctx.Node(), name)) {
                EXPECT_EQ(ctx.Node().Error("unloadwallet", JsonArgs(name)).write(), "null");
            }
            // The file's own records, before the load tops them up: memory's keys and answers
            // against them.
            const walletrpc_test::FileRecords file{walletrpc_test::ReadFileRecords(ctx.Node().WalletDir() / fs::PathFromString(name))};
            EXPECT_TRUE(file.read) << file.error;
            if (memory_keys) {
                const std::string file_keys{walletrpc_test::FileKeyState(file)};
                EXPECT_TRUE(*memory_keys == file_keys) << "memory's keys (-) differ from the file's records (+):\n" << LineDiff(*memory_keys, file_keys);
                walletrpc_test::ExpectAnswers(memory_answers, walletrpc_test::FileAnswers(file, watch), watch, /*exact=*/true, "memory");
            }
            const UniValue load_error{ctx.Node().Error("loadwallet", JsonArgs(name))};
            EXPECT_TRUE(load_error.isNull()) << "the wallet does not load again: " << load_error.write();
            if (!load_error.isNull()) return "";
            EXPECT_FALSE(ExpectFollowsOrStopped(ctx.Node(), name, "loaded again")) << "loaded again with room, the wallet is stopped";
            const std::string reloaded{Snapshot(ctx.Node(), name)};
            if (fault) {
                EXPECT_TRUE(reloaded == expected) << "the wallet loaded again (+) differs from a run with no fault (-):\n" << LineDiff(expected, reloaded);
            }
            if (file.read) {
                const std::shared_ptr<wallet::CWallet> w{ctx.Node().GetWallet(name)};
                const std::string file_next{walletrpc_test::NextIndexes(walletrpc_test::FileKeyState(file))};
                const std::string reloaded_next{walletrpc_test::NextIndexes(walletrpc_test::KeyState(*w))};
                EXPECT_TRUE(file_next == reloaded_next) << "the reload's next indexes (+) are not the file's (-):\n" << LineDiff(file_next, reloaded_next);
                walletrpc_test::ExpectAnswers(walletrpc_test::WalletAnswers(*w, watch), walletrpc_test::FileAnswers(file, watch), watch, /*exact=*/false, "the reload");
            }
            EXPECT_TRUE(ctx.Node().ConnectNextBlock()) << "a wallet does not follow the next block";
            return fault ? "" : walletrpc_test::DryRunLine() + "\n" + added + "\n" + reloaded;
        });
    }
};

TEST_P(WalletChainFaultSweep, EveryWriteFails)
{
    // The dry run's wallet as a reload shows it: what each k's run must show.
    std::string rest, expected;
    walletrpc_test::WatchList watch;
    const walletrpc_test::SweepCaseOptions options{.writes_nothing = (Event().writes_nothing & (GetParam().backend == "desc" ? walletrpc_test::SWEEP_DESC : walletrpc_test::SWEEP_LEGACY)) != 0};
    const size_t skipped{walletrpc_test::SweepCase(
        Name(), __FILE__, [&](uint64_t k) { return Known(Event().name, GetParam().backend, k); },
        [&](auto fault) {
            if (fault && expected.empty() && !rest.empty()) {
                const size_t end{rest.find('\n')};
                watch = walletrpc_test::DecodeWatchList(rest.substr(0, end));
                expected = end == std::string::npos ? "" : rest.substr(end + 1);
            }
            return Run(fault, expected, watch);
        },
        &rest, options)};
    if (skipped > 0 && !HasFailure()) GTEST_SKIP() << skipped << " known failures skipped (see above)";
}

INSTANTIATE_TEST_SUITE_P(ChainEvents, WalletChainFaultSweep,
                         ::testing::ValuesIn(walletrpc_test::SweepParams<SweepParam>(
                             Events().size(), [](size_t) { return walletrpc_test::SWEEP_DESC | walletrpc_test::SWEEP_LEGACY; })),
                         [](const auto& info) { return walletrpc_test::SweepCaseName(Events().at(info.param.event).name, info.param.backend); });

} // namespace chain_fault_sweep
