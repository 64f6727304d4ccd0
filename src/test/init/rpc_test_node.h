#ifndef VORLENT_TEST_INIT_RPC_TEST_NODE_H
#define VORLENT_TEST_INIT_RPC_TEST_NODE_H

#include <chainparams.h>
#include <common/args.h>
#include <consensus/validation.h>
#include <kernel/mempool_options.h>
#include <key.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <node/kernel_notifications.h>
#include <node/warnings.h>
#include <policy/fees.h>
#include <rpc/blockchain.h>
#include <rpc/fees.h>
#include <rpc/mempool.h>
#include <rpc/mining.h>
#include <rpc/net.h>
#include <rpc/node.h>
#include <rpc/output_script.h>
#include <rpc/rawtransaction.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/signmessage.h>
#include <rpc/txoutproof.h>
#include <scheduler.h>
#include <test/node/util/built_once.h>
#include <test/node/util/chain_builder.h>
#include <test/node/util/in_process_node.h>
#include <test/util/tempdir.h>
#include <txdb.h>
#include <txmempool.h>
#include <util/signalinterrupt.h>
#include <util/translation.h>
#include <validation.h>
#include <validationinterface.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace rpc_test {

/** The regtest parameters, selected for the process (and its arguments) once. The nodes keep a
 *  copy of their own: a later SelectParams (a benchmark row of another chain) replaces the
 *  process's object, which a cached reference would outlive. */
inline const CChainParams& RegTestParams()
{
    static const std::unique_ptr<const CChainParams> params{[] {
        SelectParams(ChainType::REGTEST);
        gArgs.SelectConfigNetwork("regtest");
        return CreateChainParams(gArgs, ChainType::REGTEST);
    }()};
    return *params;
}

/** The signing context, made while some node holds it. */
inline std::shared_ptr<ECC_Context> SharedEcc()
{
    static std::mutex mutex;
    static std::weak_ptr<ECC_Context> current;
    std::lock_guard<std::mutex> lock{mutex};
    std::shared_ptr<ECC_Context> ecc{current.lock()};
    if (!ecc) {
        ecc = std::make_shared<ECC_Context>();
        current = ecc;
    }
    return ecc;
}

//! The height of the shared reference chain.
constexpr int REFERENCE_HEIGHT{320};

/**
 * The reference chain, mined once per binary, and a data directory in which a node stored all
 * of it and shut down flushed. Tests copy the directory; the builder stands at the tip and is
 * copied too, so that a test can mine on (or fork from) what its node holds.
 */
struct ReferenceChain {
    test_util::TempDir dir;
    std::unique_ptr<test_chain::TestChainBuilder> builder;
    std::vector<std::shared_ptr<const CBlock>> blocks;

    static const ReferenceChain& Get()
    {
        static const ReferenceChain chain;
        return chain;
    }

private:
    ReferenceChain();
};

/** Which components a node has; each one left out stays a null member of the context. */
struct RpcNodeOptions {
    //! Copy the reference chain; otherwise the node holds the genesis block only.
    bool reference_chain{true};
    bool mempool{true};
    bool fee_estimator{true};
    //! Options set in gArgs (which the context's args point at) before anything is made,
    //! cleared when the node goes. -rpcdoccheck is on unless set here.
    std::vector<std::pair<std::string, std::string>> args;
    std::function<void(node::BlockManager::Options&)> adjust_blocks;
    //! Changes the pool's options before the pool is made.
    std::function<void(kernel::MemPoolOptions&)> adjust_pool;
    //! Chain parameters of the node's own (fast pruning, activation heights, deployments);
    //! the process's regtest parameters otherwise. Not with the reference chain.
    std::optional<CChainParams::RegTestOptions> params;
    //! Another chain's parameters (main-kiv, signet), made for the node; with the genesis
    //! block only. A node of a chain other than the process's selected one can take no raw
    //! peer: those frame their messages with the selected chain's start bytes.
    std::function<std::unique_ptr<const CChainParams>()> chain;

    /** The genesis block only, with the given pool and estimator. */
    static RpcNodeOptions Genesis(bool with_pool = true)
    {
        RpcNodeOptions options;
        options.reference_chain = false;
        options.mempool = with_pool;
        options.fee_estimator = with_pool;
        return options;
    }
};

/**
 * A node context over a temporary regtest data directory, for RPC bodies: chainstate manager
 * over on-disk coins and block files, validation signals on a scheduler thread, the kernel
 * notifications, warnings, a shutdown signal, pool and fee estimator. Calls go through
 * tableRPC's execute with the context set, so that errors arrive as a client sees them; RPC
 * warm-up is finished.
 */
class RpcTestNode
{
public:
    explicit RpcTestNode(RpcNodeOptions options = {});
    ~RpcTestNode();
    RpcTestNode(const RpcTestNode&) = delete;
    RpcTestNode& operator=(const RpcTestNode&) = delete;

    /** The request the table gets: method, params, this node's context. */
    JSONRPCRequest Request(const std::string& method, UniValue params = UniValue{UniValue::VType::Array}) const
    {
        JSONRPCRequest request;
        request.method = method;
        request.params = std::move(params);
        request.context = const_cast<node::NodeContext*>(&m_context);
        return request;
    }
    /** The result; an RPC error is thrown as the JSON error object. */
    UniValue Call(const std::string& method, UniValue params = UniValue{UniValue::VType::Array}) const
    {
        return tableRPC.execute(Request(method, std::move(params)));
    }
    /** The error object of a call that fails; null when it succeeds. */
    UniValue Error(const std::string& method, UniValue params = UniValue{UniValue::VType::Array}) const
    {
        try {
            Call(method, std::move(params));
        } catch (const UniValue& error) {
            return error;
        }
        return {};
    }

    ChainstateManager& Chainman() const { return *m_context.chainman; }
    const CChainParams& Params() const { return m_own_params ? *m_own_params : RegTestParams(); }
    Chainstate& ActiveChainstate() const;
    const CBlockIndex* Tip() const;
    /** Submits a block as a peer's answer to a request. */
    bool Submit(const std::shared_ptr<const CBlock>& block) const
    {
        return m_context.chainman->ProcessNewBlock(block, /*force_processing=*/true, /*min_pow_checked=*/true, nullptr);
    }
    /** Mines n blocks with the builder on the node's tip (the builder follows it) and submits them. */
    void Mine(int n, const std::vector<CTransactionRef>& txs = {});
    /** Accepts a transaction to the pool; false with the reason when refused. */
    bool AcceptToPool(const CTransactionRef& tx, std::string* reason = nullptr) const;
    void SyncEvents() const { m_context.validation_signals->SyncWithValidationInterfaceQueue(); }
    const fs::path& DataDir() const { return m_datadir; }

private:
    //! Made before the signing context below, whose first user it may be.
    const ReferenceChain* m_reference;
    std::unique_ptr<const CChainParams> m_own_params;
    //! The scheduler, signals, pool and manager, lent to the context while the node lives.
    test_chain::InProcessNode m_parts;

public:
    //! Shared by the nodes alive at once: the process has one signing context at a time.
    std::shared_ptr<ECC_Context> m_ecc{SharedEcc()};
    node::NodeContext m_context;
    //! The manager's interrupt, and the context's shutdown signal.
    util::SignalInterrupt& m_shutdown{m_parts.m_interrupt};
    //! At the node's tip when made from the reference chain; at genesis otherwise.
    test_chain::TestChainBuilder m_builder;

    /** The node commands in tableRPC, once per process, before any server starts. */
    static void RegisterCommands()
    {
        static const bool registered{[] {
            RegisterBlockchainRPCCommands(tableRPC);
            RegisterMempoolRPCCommands(tableRPC);
            RegisterFeeRPCCommands(tableRPC);
            RegisterMiningRPCCommands(tableRPC);
            RegisterNetRPCCommands(tableRPC);
            RegisterNodeRPCCommands(tableRPC);
            RegisterOutputScriptRPCCommands(tableRPC);
            RegisterRawTransactionRPCCommands(tableRPC);
            RegisterSignMessageRPCCommands(tableRPC);
            RegisterTxoutProofRPCCommands(tableRPC);
            return true;
        }()};
        (void)registered;
    }

private:
    void SetArgs(const RpcNodeOptions& options);

    test_util::TempDir m_dir;
    fs::path m_datadir;
    std::vector<std::string> m_set_args;
};

inline void CopyDirectory(const fs::path& from, const fs::path& to)
{
    std::filesystem::copy(from, to, std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
}

/** Every file under a directory, as relative path and bytes. */
inline void WriteDirectory(AutoFile& out, const fs::path& from)
{
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(from)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in{entry.path(), std::ios::binary};
        files.emplace_back(fs::PathToString(fs::relative(entry.path(), from)), std::string{std::istreambuf_iterator<char>{in}, {}});
    }
    out << files;
}

inline void ReadDirectory(AutoFile& in, const fs::path& to)
{
    std::vector<std::pair<std::string, std::string>> files;
    in >> files;
    for (const auto& [name, bytes] : files) {
        const fs::path path{to / fs::PathFromString(name)};
        fs::create_directories(path.parent_path());
        std::ofstream{path, std::ios::binary}.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
}

inline ReferenceChain::ReferenceChain()
{
    // Mined once a build: the builder and the node's files, read by every binary that includes
    // this maker. The builder's keys are made while reading too.
    const std::shared_ptr<ECC_Context> ecc{SharedEcc()};
    AutoFile f{fsbridge::fopen(test_chain::BuiltOnce("rpc_reference", [](AutoFile& out) {
                                   // The node's signing context serves the builder too: there is one per process.
                                   RpcTestNode node{RpcNodeOptions::Genesis(/*with_pool=*/false)};
                                   test_chain::TestChainBuilder mined{RegTestParams()};
                                   test_chain::MineReferenceChain(mined, REFERENCE_HEIGHT);
                                   for (const auto& block : mined.ChainTo(mined.TipHash())) {
                                       if (!node.Submit(block)) std::abort();
                                   }
                                   {
                                       std::lock_guard<RecursiveMutex> lock{cs_main};
                                       node.ActiveChainstate().ForceFlushStateToDisk();
                                   }
                                   node.SyncEvents();
                                   // The node's files are complete once its manager is gone.
                                   node.m_context.chainman.reset();
                                   mined.Write(out);
                                   WriteDirectory(out, node.DataDir());
                               },
                                                                     test_chain::MadeFor::EVERY_BINARY),
                               "rb")};
    builder = std::make_unique<test_chain::TestChainBuilder>(test_chain::TestChainBuilder::Read(RegTestParams(), f));
    blocks = builder->ChainTo(builder->TipHash());
    ReadDirectory(f, dir.path());
}

inline RpcTestNode::RpcTestNode(RpcNodeOptions options)
    : m_reference{options.reference_chain ? &ReferenceChain::Get() : nullptr},
      m_own_params{options.chain ? options.chain() : options.params ? CChainParams::RegTest(*options.params) : nullptr},
      m_builder{m_reference ? *m_reference->builder : test_chain::TestChainBuilder{Params()}},
      m_datadir{m_dir.path()}
{
    if (m_reference) CopyDirectory(m_reference->dir.path(), m_datadir);
    SetArgs(options);
    m_context.args = &gArgs;
    m_context.shutdown = &m_shutdown;
    m_context.warnings = std::make_unique<node::Warnings>();
    m_context.notifications = std::make_unique<node::KernelNotifications>(m_shutdown, m_context.exit_status, *m_context.warnings);
    std::optional<kernel::MemPoolOptions> pool;
    if (options.mempool) {
        pool.emplace();
        if (options.adjust_pool) options.adjust_pool(*pool);
    }
    m_parts.Open(*m_context.notifications, {.params = &Params(), .datadir = &m_datadir, .adjust_blocks = options.adjust_blocks, .pool = pool});
    if (options.fee_estimator) {
        m_context.fee_estimator = std::make_unique<CBlockPolicyEstimator>(m_datadir / "fee_estimates.dat", /*read_stale_estimates=*/false);
        m_parts.m_signals->RegisterValidationInterface(m_context.fee_estimator.get());
    }
    m_parts.Load();
    m_parts.LendTo(m_context);
    RegisterCommands();
    if (RPCIsInWarmup(nullptr)) SetRPCWarmupFinished();
}

inline void RpcTestNode::SetArgs(const RpcNodeOptions& options)
{
    gArgs.ForceSetArg("-datadir", fs::PathToString(m_datadir));
    gArgs.ClearPathCache();
    m_set_args.push_back("-datadir");
    bool doccheck_given{false};
    for (const auto& [name, value] : options.args) {
        gArgs.ForceSetArg(name, value);
        m_set_args.push_back(name);
        doccheck_given |= name == "-rpcdoccheck";
    }
    if (!doccheck_given) {
        gArgs.ForceSetArg("-rpcdoccheck", "1");
        m_set_args.push_back("-rpcdoccheck");
    }
    SetRPCOptions(RPCOptionsFromArgs(gArgs));
}

inline RpcTestNode::~RpcTestNode()
{
    m_parts.TakeBack(m_context);
    m_parts.Close();
    m_context.fee_estimator.reset();
    for (const std::string& name : m_set_args) gArgs.ForceSetArg(name, "");
    gArgs.ClearPathCache();
    SetRPCOptions(RPCOptionsFromArgs(gArgs));
}

inline Chainstate& RpcTestNode::ActiveChainstate() const
{
    std::lock_guard<RecursiveMutex> lock{cs_main};
    return m_context.chainman->ActiveChainstate();
}

inline const CBlockIndex* RpcTestNode::Tip() const
{
    std::lock_guard<RecursiveMutex> lock{cs_main};
    return m_context.chainman->ActiveChain().Tip();
}

inline void RpcTestNode::Mine(int n, const std::vector<CTransactionRef>& txs)
{
    m_builder.BuildOn(Tip()->GetBlockHash());
    for (int i = 0; i < n; ++i) ASSERT_TRUE(Submit(m_builder.Mine(i == 0 ? txs : std::vector<CTransactionRef>{})));
    SyncEvents();
}

inline bool RpcTestNode::AcceptToPool(const CTransactionRef& tx, std::string* reason) const
{
    const MempoolAcceptResult result = m_context.chainman->ProcessTransaction(tx);
    if (reason) *reason = result.m_state.ToString();
    return result.m_result_type == MempoolAcceptResult::ResultType::VALID;
}

/**
 * Mines on the node's tip a block of n transactions (coinbase included), n at least 1: one
 * fans the coinbase of 100 blocks before out to anchors, each other spends one of them.
 * Null when that coinbase is gone or the block is refused.
 */
inline std::shared_ptr<const CBlock> MineFilledBlock(RpcTestNode& node, int n)
{
    test_chain::TestChainBuilder& builder{node.m_builder};
    builder.BuildOn(node.Tip()->GetBlockHash());
    std::vector<CTransactionRef> txs;
    if (n > 1) {
        const std::vector<COutPoint> matured{builder.CoinbaseOutputs(builder.TipHeight() - 99)};
        if (matured.empty()) return nullptr;
        CAmount total{0};
        for (const COutPoint& out : matured) total += builder.FindModelCoin(out)->coin.out.nValue;
        const int fan{std::max(n - 2, 1)};
        const test_chain::OutputSpec anchor{test_chain::OutputKind::ANCHOR, total / fan};
        txs.push_back(builder.Spend(matured, std::vector<test_chain::OutputSpec>(fan, anchor)));
        for (int i = 0; i + 2 < n; ++i) txs.push_back(builder.Spend({COutPoint{txs[0]->GetHash(), static_cast<uint32_t>(i)}}, {anchor}));
    }
    const std::shared_ptr<const CBlock> block{builder.Mine(txs)};
    if (!node.Submit(block)) return nullptr;
    node.SyncEvents();
    return block;
}

/** A pruning node (manual pruning) of small block files, holding the genesis block only. */
inline RpcNodeOptions PruningNode()
{
    RpcNodeOptions options{RpcNodeOptions::Genesis(/*with_pool=*/false)};
    options.adjust_blocks = [](node::BlockManager::Options& o) {
        o.prune_target_bytes = node::PRUNE_TARGET_MANUAL;
        o.fastprune = true;
    };
    options.params = CChainParams::RegTestOptions{.fastprune = true};
    return options;
}

/** Mines n blocks of 2 kB each on the node's tip and flushes the coins to disk. */
inline void MineBulky(RpcTestNode& node, int n)
{
    test_chain::BlockOptions big;
    big.alter = [](CBlock& b) {
        CMutableTransaction cb{*b.vtx[0]};
        cb.vout.emplace_back(0, CScript() << OP_RETURN << std::vector<unsigned char>(2000, 0x5a));
        b.vtx[0] = MakeTransactionRef(std::move(cb));
    };
    node.m_builder.BuildOn(node.Tip()->GetBlockHash());
    for (int i = 0; i < n; ++i) ASSERT_TRUE(node.Submit(node.m_builder.Mine({}, big)));
    node.SyncEvents();
    // Pruning spares what the coins database still needs: it is written up to the tip first.
    std::lock_guard<RecursiveMutex> lock{cs_main};
    node.ActiveChainstate().ForceFlushStateToDisk();
}

} // namespace rpc_test

#endif // VORLENT_TEST_INIT_RPC_TEST_NODE_H
