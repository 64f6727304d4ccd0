#include <common/system.h>
#include <common/url.h>
#include <compat/sanitizers.h>
#include <test/util/command_output.h>
#include <test/util/cpu_affinity.h>
#include <test/util/log_capture.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>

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

/** The process's anonymous memory in KiB, as the kernel counts it; -1 when unreadable. */
long AnonymousKib()
{
    std::FILE* f{std::fopen("/proc/self/status", "r")};
    if (f == nullptr) return -1;
    char line[256];
    long kib{-1};
    while (std::fgets(line, sizeof(line), f)) {
        if (std::strncmp(line, "RssAnon:", 8) == 0) kib = std::strtol(line + 8, nullptr, 10);
    }
    std::fclose(f);
    return kib;
}

TEST(SystemTest, ReleasedFreeMemoryGoesBackToTheSystem)
{
#if defined(VK_ADDRESS_SANITIZER) || defined(VK_THREAD_SANITIZER)
    GTEST_SKIP() << "the sanitizer's allocator serves this build and takes no glibc settings";
#endif
    SetupAllocator();
    // A large reply's work: many small blocks, freed below a block that stays, so that no
    // trim of the heap's top takes them back by itself.
    constexpr size_t BLOCKS{10000};
    constexpr size_t SIZE{4000};
    std::vector<std::unique_ptr<char[]>> blocks;
    blocks.reserve(BLOCKS);
    for (size_t i = 0; i < BLOCKS; ++i) {
        blocks.emplace_back(new char[SIZE]);
        std::memset(blocks.back().get(), 1, SIZE);
    }
    const std::unique_ptr<char[]> above{new char[64]};
    std::memset(above.get(), 1, 64);
    blocks.clear();
    const long kept{AnonymousKib()};
    ReleaseFreeMemory();
    const long released{AnonymousKib()};
    ASSERT_GT(kept, 0);
    EXPECT_GT(kept - released, static_cast<long>(BLOCKS * SIZE / 1024 * 3 / 4)) << "kept " << kept << " KiB, then " << released << " KiB";
}

} // namespace
