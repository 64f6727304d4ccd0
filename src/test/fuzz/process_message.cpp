// One handshaken inbound peer of a regtest node sends whatever messages the input makes,
// each of a type the protocol knows: every handler either handles its payload or throws a
// read failure, the send pass runs after each, and the peer's removal leaves the peer
// manager's counters at zero.
#include <test/fuzz/fuzz.h>
#include <test/fuzz/provider.h>

#include <addrman.h>
#include <chainparams.h>
#include <consensus/validation.h>
#include <kernel/chainstatemanager_opts.h>
#include <kernel/mempool_options.h>
#include <kernel/notifications_interface.h>
#include <net.h>
#include <net_processing.h>
#include <netgroup.h>
#include <node/warnings.h>
#include <protocol.h>
#include <streams.h>
#include <txmempool.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>
#include <util/time.h>
#include <validation.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {
struct ProcessMessageFuzzNode {
    util::SignalInterrupt interrupt;
    kernel::Notifications notifications;
    std::unique_ptr<const CChainParams> params{CChainParams::RegTest({})};
    std::unique_ptr<ChainstateManager> chainman;
    std::unique_ptr<CTxMemPool> pool;
    std::unique_ptr<NetGroupManager> netgroup;
    int64_t start_time{0};
};

// Kept for the whole process and never torn down: the harness ends with the process.
ProcessMessageFuzzNode* g_process_message_node{nullptr};

void ProcessMessageFuzzInit()
{
    SelectParams(ChainType::REGTEST);
    std::string tmpl = (std::filesystem::temp_directory_path() / "vk_fuzz_peerman_XXXXXX").string();
    assert(mkdtemp(tmpl.data()) != nullptr);
    static const fs::path dir{fs::PathFromString(tmpl)};
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    });
    auto* node = new ProcessMessageFuzzNode;
    fs::create_directories(dir / "blocks");
    kernel::ChainstateManagerOpts opts{.chain_params = *node->params, .datadir = dir, .kernel_notifications = node->notifications};
    node::BlockManager::Options blocks_opts{.chain_params = *node->params, .blocks_directory = dir / "blocks", .kernel_notifications = node->notifications};
    node->chainman = std::make_unique<ChainstateManager>(node->interrupt, std::move(opts), std::move(blocks_opts));
    Chainstate* chainstate{nullptr};
    {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        chainstate = &node->chainman->InitializeChainstate(nullptr);
        chainstate->InitCoinsDB(1 << 20, /*in_memory=*/true, /*should_wipe=*/false);
        chainstate->InitCoinsCache(1 << 20);
        assert(chainstate->LoadGenesisBlock());
    }
    BlockValidationState state;
    assert(chainstate->ActivateBestChain(state));
    node->start_time = node->params->GenesisBlock().nTime + 3600;
    bilingual_str error;
    node->pool = std::make_unique<CTxMemPool>(kernel::MemPoolOptions{}, error);
    node->netgroup = std::make_unique<NetGroupManager>(std::vector<bool>{});
    g_process_message_node = node;
}

std::string VersionPayload()
{
    DataStream s;
    s << int32_t{PROTOCOL_VERSION} << uint64_t{NODE_NETWORK | NODE_WITNESS} << int64_t{GetTime()} << uint64_t{0};
    s << CNetAddr::V1(CService{}) << uint64_t{0} << CNetAddr::V1(CService{}) << uint64_t{0x5eed};
    s << std::string{"/fuzz/"} << int32_t{0} << true;
    return s.str();
}
} // namespace

FUZZ_TARGET_INIT(process_message, ProcessMessageFuzzInit)
{
    ProcessMessageFuzzNode& n = *g_process_message_node;
    FuzzSplitter split{buffer};
    // Everything a peer can change is made anew for each input, so that each replays alone.
    SetMockTime(n.start_time);
    AddrMan addrman{*n.netgroup, /*deterministic=*/true, /*consistency_check_ratio=*/0};
    CConnman connman{1, 2, addrman, *n.netgroup, Params()};
    node::Warnings warnings;
    PeerManager::Options peer_opts;
    peer_opts.deterministic_random = true;
    peer_opts.tx_reconciliation = true;
    const std::unique_ptr<PeerManager> peerman{PeerManager::make(connman, addrman, nullptr, *n.chainman, *n.pool, warnings, peer_opts)};
    peerman->SetBestBlock(0, std::chrono::seconds{n.params->GenesisBlock().nTime});
    in_addr a4{};
    a4.s_addr = htonl(0x0c000001); // 12.0.0.1: a routable peer
    CNode peer{0, nullptr, CAddress{CService{a4, 8333}, NODE_NONE}, 0, 0, CAddress{}, "", ConnectionType::INBOUND, false};
    peerman->InitializeNode(peer, static_cast<ServiceFlags>(NODE_NETWORK | NODE_WITNESS));
    const std::lock_guard lock{NetEventsInterface::g_msgproc_mutex};
    std::atomic<bool> interrupt{false};
    const auto deliver = [&](const std::string& type, const std::string& payload) {
        DataStream recv{MakeByteSpan(payload)};
        try {
            peerman->ProcessMessage(peer, type, recv, GetTime<std::chrono::microseconds>(), interrupt);
        } catch (const std::exception&) {
            // A short or malformed payload: the message loop logs and drops it.
        }
        peerman->SendMessages(&peer);
    };
    deliver(NetMsgType::VERSION, VersionPayload());
    deliver(NetMsgType::VERACK, "");
    while (split.remaining() > 0 && !peer.m_disconnect_requested) {
        const std::string& type = ALL_NET_MESSAGE_TYPES[split.IntegralInRange<size_t>(0, ALL_NET_MESSAGE_TYPES.size() - 1)];
        if (split.Bool()) SetMockTime(GetTime() + split.IntegralInRange<int64_t>(0, 30 * 60));
        deliver(type, split.String(4096));
    }
    peerman->FinalizeNode(peer);
    const PeerManagerCounters counters = peerman->TestCounters();
    assert(counters.peers == 0 && counters.sync_states == 0 && counters.wtxid_relay_peers == 0);
}
