#include <addrdb.h>
#include <addrman.h>
#include <chainparams.h>
#include <common/args.h>
#include <netgroup.h>
#include <protocol.h>
#include <test/net/net_test_util.h>
#include <test/util/tempdir.h>
#include <tinyformat.h>
#include <util/replace_file.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {
using net_test::IP;

std::string FileText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// peers.dat is serialised under the address manager's lock but written to the disk outside
// it: while the file is created, written and synced, peers' Add and Select complete, and the
// file holds the state from before the write began.
TEST(PeersDatWrite, AddressManagerServesPeersWhileTheFileIsWritten)
{
    SetMockTime(1700000000);
    SelectParams(ChainType::MAIN);
    const test_util::TempDir dir;
    ArgsManager args;
    args.ForceSetArg("-datadir", fs::PathToString(dir.path()));
    const fs::path peers = args.GetDataDir(true) / "peers.dat";
    const NetGroupManager netgroup{{}};
    AddrMan addrman{netgroup, /*deterministic=*/true, /*consistency_check_ratio=*/0};
    const auto address = [](const std::string& ip) { return CAddress{CService{IP(ip), 8333}, NODE_NETWORK, NodeSeconds{std::chrono::seconds{1700000000}}}; };
    ASSERT_TRUE(addrman.Add({address("80.1.2.3")}, IP("50.1.1.1")));
    ASSERT_TRUE(DumpPeerAddresses(args, addrman));
    const std::string before = FileText(peers);

    int served = 0;
    std::vector<std::thread> peers_threads;
    util::g_replace_file_hook = [&](util::ReplaceStep step, const fs::path&) {
        if (step != util::ReplaceStep::Open && step != util::ReplaceStep::Write && step != util::ReplaceStep::Sync) return;
        // Another thread, as a peer's would. The bound only keeps a held lock from hanging the
        // test (the thread is joined after the write); it is no measure of time.
        std::promise<bool> done;
        auto result = done.get_future();
        peers_threads.emplace_back([&addrman, &address, n = served, done = std::move(done)]() mutable {
            addrman.Add({address(strprintf("81.2.3.%d", n + 1))}, IP("51.1.1.1"));
            done.set_value(addrman.Select().first.IsValid());
        });
        if (result.wait_for(std::chrono::minutes{2}) != std::future_status::ready) {
            ADD_FAILURE() << "the address manager's lock is held during the file write";
            return;
        }
        EXPECT_TRUE(result.get());
        ++served;
    };
    EXPECT_TRUE(DumpPeerAddresses(args, addrman));
    util::g_replace_file_hook = nullptr;
    for (auto& t : peers_threads) t.join();
    EXPECT_EQ(served, 3);
    EXPECT_EQ(addrman.Size(), 4u);
    EXPECT_TRUE(FileText(peers) == before) << "the file must hold the state from before its write began";
    SetMockTime(0);
}
} // namespace
