/*
 * Checks which bytes the environment gatherers feed into a SHA-512 hasher. Where the input can be
 * controlled, a second hasher is given the expected bytes, and both the byte count and the digest
 * are compared. Processor queries go to a fake that logs them in a shared global, which has to be
 * reset before each run. The real environment differs between machines, so there only lower bounds
 * and differences are tested.
 */
#include <randomenv.h>

#include <crypto/hex_base.h>
#include <crypto/sha512.h>
#include <test/util/tempdir.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string Sha512Hex(CSHA512 h)
{
    unsigned char out[CSHA512::OUTPUT_SIZE];
    h.Finalize(out);
    return HexStr(out);
}

/** The descriptor number the next open will return (no other thread opens meanwhile). */
int NextDescriptor()
{
    // POSIX returns the lowest free descriptor, so the number just closed is the next one to be
    // handed out.
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    close(fd);
    return fd;
}

} // namespace

TEST(RandomEnv, FileEntries)
{
    test_util::TempDir dir;
    // 8197 is two blocks of 4096 and 5 bytes more. Content stops counting at 1 MiB, so the last
    // file's final 100 bytes are left out.
    const std::pair<size_t, size_t> cases[] = {
        // file size, bytes of content hashed
        {0, 0},
        {100, 100},
        {4096, 4096},  // read twice: the second read returns 0 and writes nothing
        {8197, 8197},
        {1 << 20, 1 << 20},
        {(1 << 20) + 100, 1 << 20},
    };
    for (const auto& [size, hashed] : cases) {
        const std::string path = (dir.path() / ("f" + std::to_string(size))).string();
        std::string content(size, '\0');
        // 7 * 4096 is a multiple of 256, so without the second term all blocks would be identical
        // and a swapped or repeated block would go unnoticed.
        for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 7 + i / 4096);
        std::ofstream(path, std::ios::binary) << content;

        // Taken once the file is written and closed, but before AddFile reads it, because reading
        // can change the access time and the whole structure is hashed.
        struct stat sb{};
        ASSERT_EQ(stat(path.c_str(), &sb), 0);
        // The descriptor number is itself part of the hashed data, so it has to be predicted.
        const int fd = NextDescriptor();
        CSHA512 expected;
        expected.Write(reinterpret_cast<const unsigned char*>(&fd), 4);
        expected.Write(reinterpret_cast<const unsigned char*>(&sb), sizeof(sb));
        expected.Write(reinterpret_cast<const unsigned char*>(content.data()), hashed);

        CSHA512 got;
        randomenv_detail::AddFile(got, path.c_str());
        // 4 bytes of descriptor, 144 of struct stat, then the content.
        EXPECT_EQ(got.ByteCount(), 4 + 144 + hashed) << size;
        EXPECT_EQ(Sha512Hex(got), Sha512Hex(expected)) << size;
        EXPECT_EQ(NextDescriptor(), fd) << "descriptor left open";
    }
    CSHA512 missing;
    randomenv_detail::AddFile(missing, (dir.path() / "absent").string().c_str());
    // A file that cannot be opened adds nothing, not even a descriptor number.
    EXPECT_EQ(missing.ByteCount(), 0u);
}

// A FIFO keeps the reader inside AddFile, with its descriptor open, while a child process lists
// what it inherited. The test's own write end is close-on-exec, or it would show the FIFO in the
// listing itself.
TEST(RandomEnv, OpenedFilesAreNotInherited)
{
    test_util::TempDir dir;
    const std::string fifo = (dir.path() / "fifo").string();
    const std::string control = (dir.path() / "control").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::ofstream(control) << "x";

    uint64_t hashed = 0;
    std::thread reader([&] {
        CSHA512 h;
        randomenv_detail::AddFile(h, fifo.c_str());
        hashed = h.ByteCount();
    });
    // Opening the write end waits for the reader's open, so from here on the
    // reader holds its descriptor, blocked in read until we write.
    const int wfd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(wfd, 0);
    // The counter-check: this one must appear in the child's listing, otherwise the absence of the
    // FIFO would prove nothing.
    const int inherited = open(control.c_str(), O_RDONLY);  // a descriptor without close-on-exec

    std::string listing;
    if (FILE* ls = popen("ls -l /proc/self/fd", "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), ls)) > 0) listing.append(buf, n);
        pclose(ls);
    }
    close(inherited);
    ASSERT_EQ(write(wfd, "abc", 3), 3);
    // Closing the only write end gives the reader its end of file; without it the join would wait
    // forever.
    close(wfd);
    reader.join();

    EXPECT_NE(listing.find(control), std::string::npos) << listing;  // the listing works
    EXPECT_EQ(listing.find(fifo), std::string::npos) << listing;
    EXPECT_EQ(hashed, 4 + 144 + 3u);
}

TEST(RandomEnv, SocketAddresses)
{
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(8343);
    v4.sin_addr.s_addr = htonl(0x7f000001);
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_scope_id = 3;
    sockaddr other{};
    other.sa_family = AF_UNIX;

    struct Case {
        const sockaddr* addr;
        const void* bytes;
        size_t len;
    };
    // The family decides how much is read: 16 bytes for IPv4, 28 for IPv6 including the scope id,
    // and just the 2-byte family for others. A null address adds nothing.
    const Case cases[] = {
        {reinterpret_cast<const sockaddr*>(&v4), &v4, 16},
        {reinterpret_cast<const sockaddr*>(&v6), &v6, 28},
        {&other, &other.sa_family, 2},
        {nullptr, nullptr, 0},
    };
    for (const Case& c : cases) {
        CSHA512 got;
        randomenv_detail::AddSockaddr(got, c.addr);
        CSHA512 expected;
        expected.Write(static_cast<const unsigned char*>(c.bytes), c.len);
        EXPECT_EQ(got.ByteCount(), c.len);
        EXPECT_EQ(Sha512Hex(got), Sha512Hex(expected)) << c.len;
    }
}

namespace {
struct CpuidFake {
    uint32_t max_leaf;
    uint32_t max_ext_leaf;
    bool endless_subleaves;
    // Each (leaf, sub-leaf) pair asked for, in order.
    std::vector<std::pair<uint32_t, uint32_t>> queries;
};
CpuidFake g_cpu;

random_detail::CpuidResult FakeCpuidLeaves(uint32_t leaf, uint32_t sub)
{
    g_cpu.queries.emplace_back(leaf, sub);
    if (leaf == 0) return {g_cpu.max_leaf, 1, 2, 3};
    if (leaf == 0x80000000) return {g_cpu.max_ext_leaf, 0, 0, 0};
    // Keeps the end conditions of leaves 4, 11 and 13 from ever coming true, so that only the
    // caller's own limit stops the walk.
    const bool more = g_cpu.endless_subleaves;
    switch (leaf) {
    // The end marker still has bit 5 set, so a caller that tests the whole register instead of the
    // low 5 bits would run on.
    case 4: return {(more || sub < 3) ? 0x21u : 0x20u, 0, 0, 0};  // low 5 bits clear at sub-leaf 3
    // Only sub-leaf 0 holds the highest sub-leaf number; the 9 returned by the others must not be
    // taken for it.
    case 7: return {sub == 0 ? 2u : 9u, 0, 0, 0};                  // sub-leaves 0..2
    case 11: return {0, 0, (more || sub < 2) ? 0x100u : 0xffu, 0};  // bits 8-15 clear at sub-leaf 2
    // A single nonzero register, the last one, keeps this leaf going; it ends when all four are
    // zero.
    case 13: return (more || sub < 4) ? random_detail::CpuidResult{0, 0, 0, 1} : random_detail::CpuidResult{0, 0, 0, 0};
    default: return {leaf, sub, 0, 0};
    }
}
} // namespace

TEST(RandomEnv, ProcessorIdentification)
{
    g_cpu = CpuidFake{13, 0x80000004, false, {}};
    CSHA512 h;
    randomenv_detail::AddAllCPUID(h, &FakeCpuidLeaves);
    std::vector<std::pair<uint32_t, uint32_t>> expected{{0, 0}};
    for (uint32_t leaf = 1; leaf <= 13; ++leaf) {
        // The sub-leaf that signals the end is queried and hashed too: leaf 4 ends at sub-leaf 3,
        // which makes 4 queries.
        const uint32_t subleaves = leaf == 4 ? 4 : leaf == 7 ? 3 : leaf == 11 ? 3 : leaf == 13 ? 5 : 1;
        for (uint32_t sub = 0; sub < subleaves; ++sub) expected.emplace_back(leaf, sub);
    }
    for (uint32_t leaf = 0x80000000; leaf <= 0x80000004; ++leaf) expected.emplace_back(leaf, 0);
    EXPECT_EQ(g_cpu.queries, expected);
    // 24 bytes per query, the size of leaf, sub-leaf and four registers at 4 bytes each.
    EXPECT_EQ(h.ByteCount(), 24 * expected.size());

    // Far too many leaves and sub-leaves: everything stops at 255.
    g_cpu = CpuidFake{300, 0x80000300, true, {}};
    CSHA512 big;
    randomenv_detail::AddAllCPUID(big, &FakeCpuidLeaves);
    uint32_t max_std = 0, max_ext = 0, max_sub = 0;
    for (const auto& [leaf, sub] : g_cpu.queries) {
        if (leaf < 0x80000000) max_std = std::max(max_std, leaf);
        else max_ext = std::max(max_ext, leaf);
        max_sub = std::max(max_sub, sub);
    }
    // Leaf 300 and extended leaf 0x80000300 were offered, so both walks were cut short by the
    // limit.
    EXPECT_EQ(max_std, 255u);
    EXPECT_EQ(max_ext, 0x800000FFu);
    EXPECT_EQ(max_sub, 255u);
    // Leaves 4, 11 and 13 run all 256 sub-leaves; leaf 7 stops at its count.
    EXPECT_EQ(g_cpu.queries.size(), 1 + (255 - 4) + 3 * 256 + 3 + 1 + 255);
}

TEST(RandomEnv, EnvironmentReachesTheHasher)
{
    CSHA512 a, b;
    RandAddDynamicEnv(a);
    RandAddDynamicEnv(b);
    // Three clock records, three clock counts and the resource usage at least.
    EXPECT_GE(a.ByteCount(), 3 * 16 + 3 * 8 + 144 + 16u);
    // Clocks move on between the two calls, so the same data twice would mean they are not being
    // hashed.
    EXPECT_NE(Sha512Hex(a), Sha512Hex(b));

    CSHA512 s;
    RandAddStaticEnv(s);
    EXPECT_GT(s.ByteCount(), 1000u);

    // The environment is part of it: a variable longer than anything else read
    // grows the data by exactly its text.
    const std::string value(100'000, 'v');
    CSHA512 before, after;
    RandAddStaticEnv(before);
    ASSERT_EQ(setenv("VK_RANDOMENV_PROBE", value.c_str(), 1), 0);
    RandAddStaticEnv(after);
    // The variable would otherwise stay in the environment of later tests in this process.
    unsetenv("VK_RANDOMENV_PROBE");
    EXPECT_GE(after.ByteCount(), before.ByteCount() + value.size());
}
