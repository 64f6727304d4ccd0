#include <common/system.h>
#include <common/url.h>
#include <compat/sanitizers.h>
#include <test/util/command_output.h>
#include <test/util/cpu_affinity.h>
#include <test/util/log_capture.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string ShellPrint(const std::string& escaped)
{
    const std::string command = "printf %s " + escaped;
    return test_util::CommandOutput(command).value_or("<popen failed>");
}

TEST(SystemTest, ShellEscapeIsOneWordForTheShell)
{
    const std::string texts[] = {
        "",
        "plain",
        "it's",
        "'",
        "''",
        "\"double\" quotes",
        "$HOME and ${PATH}",
        "$(echo injected)",
        "`echo injected`",
        "back\\slash\\\\n",
        "two\nlines\n",
        "  spaces  around  ",
        "*",
        "-n",
        "--help",
        "a;b|c&d>e<f",
        "'$(rm -rf nothing)'\"`x`\"",
        "%s%d",
    };
    for (const std::string& text : texts) {
        EXPECT_EQ(ShellPrint(ShellEscape(text)), text) << text;
    }
    EXPECT_EQ(ShellEscape(""), "''");
    EXPECT_EQ(ShellEscape("a'b'c").size(), std::string("a'b'c").size() + 10);
}

TEST(SystemTest, RunCommandLogsRawFailureStatus)
{
    LogCapture capture;
    runCommand("");
    runCommand("exit 1");
    runCommand("true");
    const auto lines = capture.Matching("runCommand error");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("runCommand error: system(exit 1) returned 256"), std::string::npos) << lines[0];
}

TEST(SystemTest, UrlDecode)
{
    const std::pair<std::string, std::string> cases[] = {
        {"a%20b", "a b"},
        {"%", "%"},
        {"ab%4", "ab%4"},
        {"%4", "%4"},
        {"%zz1", "%zz1"},
        {"%%41", "%A"},
        {"%2B%2b", "++"},
        {std::string("x%00y"), std::string("x\0y", 3)},
        {"%2Fetc", "/etc"},
        {"", ""},
        {"%+1", "%+1"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(UrlDecode(in), out) << in;
}

TEST(SystemTest, SetupEnvironmentMakesFilesPrivate)
{
    SetupEnvironment();
    const mode_t previous = ::umask(0);
    ::umask(previous);
    EXPECT_EQ(previous, 077u);
    EXPECT_TRUE(SetupNetworking());
    EXPECT_GT(GetStartupTime(), 0);
    EXPECT_GE(GetNumCores(), 0);
}

TEST(SystemTest, NumCoresCountsTheAllowedCpus)
{
    const size_t allowed{test_util::AllowedCpus().size()};
    ASSERT_GE(allowed, 1u);
    EXPECT_EQ(GetNumCores(), static_cast<int>(allowed));
    // A process limited to fewer CPUs than the machine has counts only those.
    for (const size_t n : {size_t{1}, size_t{2}, allowed}) {
        if (n > allowed) continue;
        SCOPED_TRACE(n);
        test_util::AffinityLimit limit{n};
        ASSERT_TRUE(limit.ok());
        EXPECT_EQ(GetNumCores(), static_cast<int>(n));
    }
    EXPECT_EQ(GetNumCores(), static_cast<int>(allowed));
}

/** Minor page faults of this thread while f runs. */
template <typename F>
long FaultsDuring(F&& f)
{
    rusage before{};
    rusage after{};
    getrusage(RUSAGE_THREAD, &before);
    f();
    getrusage(RUSAGE_THREAD, &after);
    return after.ru_minflt - before.ru_minflt;
}

TEST(SystemTest, AllocatorKeepsFreedMemoryForTheNextReply)
{
#if defined(VK_ADDRESS_SANITIZER) || defined(VK_THREAD_SANITIZER)
    GTEST_SKIP() << "the sanitizer's allocator serves this build and takes no glibc settings";
#endif
    SetupAllocator();
    // The shape of a large reply's rendering: many small blocks and one long text, all freed
    // once it is sent. The second reply reuses the pages the first one faulted in.
    constexpr size_t SMALL{60000};
    constexpr size_t TEXT{2 << 20};
    const auto reply = [] {
        std::vector<std::unique_ptr<char[]>> blocks;
        blocks.reserve(SMALL);
        for (size_t i = 0; i < SMALL; ++i) {
            blocks.emplace_back(new char[80]);
            std::memset(blocks.back().get(), 1, 80);
        }
        std::string text(TEXT, 'x');
        EXPECT_EQ(text[TEXT / 2], 'x');
    };
    const long first{FaultsDuring(reply)};
    const long second{FaultsDuring(reply)};
    const long pages{static_cast<long>((SMALL * 96 + TEXT) / 4096)};
    EXPECT_LT(second, pages / 10) << "first " << first << ", pages " << pages;
}

/** The resident pages among the whole pages inside [begin, end); an unmapped range has none. */
size_t ResidentPages(uintptr_t begin, uintptr_t end)
{
    const uintptr_t page{static_cast<uintptr_t>(sysconf(_SC_PAGESIZE))};
    begin = (begin + page - 1) / page * page;
    end = end / page * page;
    if (end <= begin) return 0;
    unsigned char resident[64];
    const size_t pages{(end - begin) / page};
    if (pages > sizeof(resident) || mincore(reinterpret_cast<void*>(begin), end - begin, resident) != 0) return 0;
    size_t n{0};
    for (size_t i = 0; i < pages; ++i) n += resident[i] & 1;
    return n;
}

TEST(SystemTest, ReleasedFreeMemoryGoesBackToTheSystem)
{
#if defined(VK_ADDRESS_SANITIZER) || defined(VK_THREAD_SANITIZER)
    GTEST_SKIP() << "the sanitizer's allocator serves this build and takes no glibc settings";
#endif
#if !defined(__GLIBC__)
    GTEST_SKIP() << "no call of this C library gives free memory back";
#endif
    SetupAllocator();
    // A large reply's work: many heap blocks, written and then freed, which stay with the
    // heap below its trim threshold. Only the pages of these blocks are looked at, so that
    // what other threads hold or free meanwhile does not count. On the main thread they come
    // from the main heap; on another, as on a server's worker, from that thread's own heap,
    // whose top the blocks become once freed.
    constexpr size_t BLOCKS{2000};
    constexpr size_t SIZE{16 << 10};
    const auto reply = [] {
        std::vector<std::unique_ptr<char[]>> blocks;
        std::vector<uintptr_t> starts;
        blocks.reserve(BLOCKS);
        starts.reserve(BLOCKS);
        for (size_t i = 0; i < BLOCKS; ++i) {
            blocks.emplace_back(new char[SIZE]);
            std::memset(blocks.back().get(), 1, SIZE);
            starts.push_back(reinterpret_cast<uintptr_t>(blocks.back().get()));
        }
        const auto resident = [&] {
            size_t n{0};
            for (const uintptr_t start : starts) n += ResidentPages(start, start + SIZE);
            return n;
        };
        const size_t pages{resident()};
        blocks.clear();
        const size_t kept{resident()};
        ReleaseFreeMemory();
        const size_t released{resident()};
        // Each block's first page may hold the free chunk's header, which stays.
        EXPECT_GT(kept, pages * 3 / 4) << "freeing alone gave back " << pages - kept << " of " << pages << " pages";
        EXPECT_LT(released, pages / 4) << "kept " << kept << " of " << pages << " pages, then " << released;
    };
    {
        SCOPED_TRACE("main thread");
        reply();
    }
    {
        SCOPED_TRACE("another thread");
        std::thread worker{reply};
        worker.join();
    }
    // The threshold is back: a block freed at the top of the heap stays with it.
    const long faults_again{FaultsDuring([] {
        for (int i = 0; i < 2; ++i) {
            std::unique_ptr<char[]> text{new char[4 << 20]};
            std::memset(text.get(), 1, 4 << 20);
        }
    })};
    EXPECT_LT(faults_again, 2 * (4 << 20) / 4096 * 3 / 4);
}

} // namespace
