// One regtest node with its real "net" and "msghand" threads on 127.0.0.1 and a free port,
// no outbound connection and no name lookup. It prints "port <n> magic <hex>", logs the
// "net" category to the file it is given and runs until its standard input closes.
#include <addrman.h>
#include <chainparams.h>
#include <consensus/validation.h>
#include <kernel/chainstatemanager_opts.h>
#include <kernel/mempool_options.h>
#include <kernel/notifications_interface.h>
#include <logging.h>
#include <net.h>
#include <net_processing.h>
#include <netgroup.h>
#include <node/warnings.h>
#include <scheduler.h>
#include <test/net/connman_test_util.h>
#include <txmempool.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>
#include <util/strencodings.h>
#include <validation.h>
#include <validationinterface.h>

#include <arpa/inet.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s DATADIR LOGFILE\n", argv[0]);
        return 2;
    }
    const fs::path dir{fs::PathFromString(argv[1])};
    SelectParams(ChainType::REGTEST);
    LogInstance().m_file_path = fs::PathFromString(argv[2]);
    LogInstance().m_file_output = true;
    LogInstance().EnableCategory("net");
    if (!LogInstance().StartLogging()) return 1;
    strVkivinfo = "probe info";

    util::SignalInterrupt interrupt;
    kernel::Notifications notifications;
    const CChainParams& params = Params();
    fs::create_directories(dir / "blocks");
    kernel::ChainstateManagerOpts opts{.chain_params = params, .datadir = dir, .kernel_notifications = notifications};
    node::BlockManager::Options blocks_opts{.chain_params = params, .blocks_directory = dir / "blocks", .kernel_notifications = notifications};
    ChainstateManager chainman{interrupt, std::move(opts), std::move(blocks_opts)};
    {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        Chainstate& cs = chainman.InitializeChainstate(nullptr);
        cs.InitCoinsDB(1 << 20, /*in_memory=*/true, /*should_wipe=*/false);
        cs.InitCoinsCache(1 << 20);
        if (!cs.LoadGenesisBlock()) return 1;
    }
    BlockValidationState state;
    if (!chainman.ActiveChainstate().ActivateBestChain(state)) return 1;

    CScheduler scheduler;
    scheduler.m_service_thread = std::thread([&] { scheduler.serviceQueue(); });
    ValidationSignals signals{std::make_unique<SerialTaskRunner>(scheduler)};
    bilingual_str error;
    kernel::MemPoolOptions pool_opts;
    pool_opts.signals = &signals;
    CTxMemPool pool{pool_opts, error};
    NetGroupManager netgroup{std::vector<bool>{}};
    AddrMan addrman{netgroup, /*deterministic=*/false, /*consistency_check_ratio=*/0};
    node::Warnings warnings;
    FastRandomContext rng;
    CConnman connman{rng.Random64(), rng.Random64(), addrman, netgroup, params};
    auto peerman = PeerManager::make(connman, addrman, nullptr, chainman, pool, warnings, {});
    signals.RegisterValidationInterface(peerman.get());
    {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        peerman->SetBestBlock(chainman.ActiveHeight(), std::chrono::seconds{chainman.ActiveTip()->GetBlockTime()});
    }

    CConnman::Options copts;
    copts.local_services = static_cast<ServiceFlags>(NODE_NETWORK | NODE_WITNESS);
    copts.msgproc = peerman.get();
    copts.max_auto_connections = 125;
    copts.send_buffer_max = 1000 * 1000;
    copts.receive_flood_size = 5000 * 1000;
    copts.auto_outbound = false;
    copts.dns_seed = false;
    copts.fixed_seeds = false;
    in_addr lo{};
    lo.s_addr = htonl(INADDR_LOOPBACK);
    copts.binds = {CService{lo, 0}};
    if (!connman.Start(scheduler, copts)) return 1;
    std::printf("port %u magic %s\n", unsigned{connman_test::ListenPort(connman)}, HexStr(params.MessageStart()).c_str());
    std::fflush(stdout);

    std::string line;
    while (std::getline(std::cin, line)) {
    }
    connman.Interrupt();
    connman.StopThreads();
    connman.StopNodes();
    signals.SyncWithValidationInterfaceQueue();
    scheduler.stop();
    signals.UnregisterAllValidationInterfaces();
    return 0;
}
