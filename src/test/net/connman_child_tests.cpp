// Connection manager cases that change the process: descriptor limits and any-address binds,
// each in a forked child with its own network namespace.
#include <common/args.h>
#include <net.h>
#include <netbase.h>
#include <test/net/connman_test_util.h>
#include <test/net/netns_child.h>
#include <test/util/log_capture.h>
#include <tinyformat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

using connman_test::RawClient;
using connman_test::V1Frame;

size_t OpenDescriptors()
{
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator{"/proc/self/fd"}) ++n;
    return n - 1; // the iterator's own
}

void SetSoftDescriptorLimit(rlim_t soft)
{
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min(soft, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
}

class ConnmanChild : public connman_test::ConnmanFixture
{
public:
    /** Each client sends a ping; every one must be admitted and get its pong. */
    std::string ServeAll(std::vector<std::unique_ptr<RawClient>>& clients)
    {
        if (!CycleUntil([&] { return NodeCount() == clients.size(); }, 1000)) return strprintf("admitted %u", NodeCount());
        if (!CycleUntil([&] {
                ProcessAll();
                return m_msgproc->Received().size() == clients.size();
            }, 1000)) {
            return strprintf("received %u", m_msgproc->Received().size());
        }
        const std::string pong = V1Frame("pong", "hi");
        for (auto& c : clients) {
            if (c->Read(pong.size()) != pong) return "a client got no pong";
        }
        return {};
    }
};

TEST_F(ConnmanChild, AcceptingUnderDescriptorExhaustion)
{
    SKIP_WITHOUT_NAMESPACE_CHILD();
    const auto result = net_test::RunInNamespaceChild("127.0.0.1 localhost\n", [&]() -> std::string {
        Reset();
        const uint16_t port = Listen();
        const size_t start = OpenDescriptors();
        SetSoftDescriptorLimit(start + 100);
        // 50 connections wait in the backlog, each with a ping.
        std::vector<std::unique_ptr<RawClient>> clients;
        for (int i = 0; i < 50; ++i) {
            clients.push_back(std::make_unique<RawClient>(strprintf("127.0.3.%d", i + 1), port));
            clients.back()->Send(V1Frame("ping", "hi"));
        }
        std::vector<int> filler;
        for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) != -1;) filler.push_back(fd);
        {
            LogCapture log;
            // One rest of the listening socket and one more try.
            for (int i = 0; i < 12; ++i) Cycle();
            const size_t lines = log.Matching("socket error accept failed: Too many open files").size();
            if (lines != 1) return strprintf("%u accept failure lines", lines);
            if (NodeCount() != 0) return "admitted without a descriptor";
        }
        for (int fd : filler) close(fd);
        if (std::string error = ServeAll(clients); !error.empty()) return error;
        clients.clear();
        if (!CycleUntil([&] { return NodeCount() == 0 && m_msgproc->Finalized().size() == 50; }, 1000)) return "peers left";
        const size_t end = OpenDescriptors();
        if (end != start) return strprintf("descriptors %u at start, %u at the end", start, end);
        return "ok";
    });
    ASSERT_TRUE(result.ok) << result.text;
    EXPECT_EQ(result.text, "ok");
}

TEST_F(ConnmanChild, DescriptorsAbove1024AreServed)
{
    SKIP_WITHOUT_NAMESPACE_CHILD();
    const auto result = net_test::RunInNamespaceChild("127.0.0.1 localhost\n", [&]() -> std::string {
        Reset();
        const uint16_t port = Listen();
        SetSoftDescriptorLimit(2048);
        std::vector<int> filler;
        // Every descriptor below 1,024 (and a few more) taken.
        for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) != -1;) {
            filler.push_back(fd);
            if (fd >= 1100) break;
        }
        std::vector<std::unique_ptr<RawClient>> clients;
        clients.push_back(std::make_unique<RawClient>("127.0.0.2", port));
        if (clients.back()->fd() < 1024) return "the client's descriptor is low";
        clients.back()->Send(V1Frame("ping", "hi"));
        if (std::string error = ServeAll(clients); !error.empty()) return error;
        const auto sock = ConnectDirectly(CService{LookupHost("127.0.0.1", false).value(), port}, false);
        if (!sock) return "ConnectDirectly failed above 1024";
        for (int fd : filler) close(fd);
        return "ok";
    });
    ASSERT_TRUE(result.ok) << result.text;
    EXPECT_EQ(result.text, "ok");
}

TEST_F(ConnmanChild, AnyAddressesShareOnePort)
{
    SKIP_WITHOUT_NAMESPACE_CHILD();
    const auto result = net_test::RunInNamespaceChild("127.0.0.1 localhost\n", [&]() -> std::string {
        Reset();
        gArgs.ForceSetArg("-port", "18555");
        auto options = MakeOptions(125);
        options.bind_any = true;
        if (!ConnmanTestAccess::InitBinds(*m_connman, options)) return "binding failed";
        if (ConnmanTestAccess::ListenSocketCount(*m_connman) != 2) return "not two listening sockets";
        if (ConnmanTestAccess::ListenPort(*m_connman, 0) != 18555 || ConnmanTestAccess::ListenPort(*m_connman, 1) != 18555) {
            return "not both on the port";
        }
        RawClient client{"127.0.0.2", 18555};
        if (!CycleUntil([&] { return NodeCount() == 1; })) return "nothing accepted on 0.0.0.0";
        // The port is taken now: a second "0.0.0.0" bind fails with the known text.
        bilingual_str error;
        in_addr any4{};
        if (ConnmanTestAccess::BindListenPort(*m_connman, CService{any4, 18555}, error)) return "bound twice";
        return error.original;
    });
    ASSERT_TRUE(result.ok) << result.text;
    EXPECT_EQ(result.text, "Unable to bind to 0.0.0.0:18555 on this computer. Vorlent-Kiv Zuve is probably already running.");
}

} // namespace
