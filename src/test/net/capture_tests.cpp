/*
 * Appends messages for made-up peers to capture files under a temporary data directory, then reads
 * the files back to check their contents. The fixture sets the data directory and freezes the
 * clock before each test, so paths and timestamps can be predicted. A record is an 8-byte
 * little-endian time in microseconds, a 12-byte type field, a 4-byte little-endian payload size
 * and the payload. Tests compare raw bytes or split a file into records, and also cover directory
 * naming, a blocked directory and two threads writing to one file.
 */
#include <net.h>

#include <common/args.h>
#include <crypto/common.h>
#include <logging.h>
#include <random.h>
#include <test/net/net_test_util.h>
#include <test/net/transport_test_util.h>
#include <test/util/log_capture.h>
#include <util/fs.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>

namespace {

/** A peer as the connection manager records it; capture uses only its address and port. */
CAddress CapturePeerAddr(const std::string& ip, uint16_t port)
{
    return CAddress{CService{net_test::IP(ip), port}, NODE_NETWORK};
}

// A file that cannot be opened gives an empty vector, so a missing capture shows up as a content
// or record count mismatch in the caller.
std::vector<uint8_t> ReadCaptureFile(const fs::path& p)
{
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

struct CaptureRecord {
    int64_t time;
    std::string type_field; // all 12 bytes
    std::vector<uint8_t> payload;
};

/** The records of a capture file; fails the test on a torn record. */
std::vector<CaptureRecord> ParseCaptureFile(const std::vector<uint8_t>& bytes)
{
    std::vector<CaptureRecord> out;
    size_t pos = 0;
    while (pos < bytes.size()) {
        // EXPECT_GE only records the failure, so the plain check after it has to stop the loop
        // before the fixed 24 bytes (8 + 12 + 4) are read.
        EXPECT_GE(bytes.size() - pos, 24u);
        if (bytes.size() - pos < 24) break;
        CaptureRecord r;
        r.time = static_cast<int64_t>(ReadLE64(bytes.data() + pos));
        r.type_field.assign(bytes.begin() + pos + 8, bytes.begin() + pos + 20);
        const uint32_t size = ReadLE32(bytes.data() + pos + 20);
        EXPECT_LE(size, bytes.size() - pos - 24);
        // Comparing with the bytes left, not adding size to pos, avoids overflow; the check above
        // keeps this subtraction from wrapping.
        if (size > bytes.size() - pos - 24) break;
        r.payload.assign(bytes.begin() + pos + 24, bytes.begin() + pos + 24 + size);
        pos += 24 + size;
        out.push_back(std::move(r));
    }
    return out;
}

class CaptureTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        transport_test::SetupProcess();
        LogInstance().EnableCategory("net");
        // The process id and a random number keep concurrent runs and successive tests in separate
        // directories.
        m_dir = fs::path{fs::temp_directory_path()} / fs::PathFromString("vk_capture_" + std::to_string(getpid()) + "_" +
                                                                std::to_string(FastRandomContext().Random64()));
        fs::create_directories(m_dir);
        gArgs.ForceSetArg("-datadir", fs::PathToString(m_dir));
        // Must come between setting -datadir and GetDataDir, or a path cached by an earlier test
        // could be returned.
        gArgs.ClearPathCache();
        m_net_dir = gArgs.GetDataDir(true);
        SetMockTime(1700000000);
    }
    void TearDown() override
    {
        SetMockTime(0);
        gArgs.ForceSetArg("-datadir", "");
        gArgs.ClearPathCache();
        // With an error code, remove_all reports a failed cleanup there and does not throw out of
        // TearDown.
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }
    fs::path Dir(const std::string& name) const { return m_net_dir / "message_capture" / fs::PathFromString(name); }

    fs::path m_dir, m_net_dir;
};

TEST_F(CaptureTest, RecordsByteForByte)
{
    const CAddress v4 = CapturePeerAddr("192.0.2.1", 8343);
    AppendMessageToCaptureFile(v4, "verack", {}, /*is_incoming=*/false);
    const auto sent = ReadCaptureFile(Dir("192.0.2.1_8343") / "msgs_sent.dat");
    std::vector<uint8_t> want(8);
    WriteLE64(want.data(), 1700000000LL * 1000000);
    for (char ch : std::string{"verack"}) want.push_back(ch);
    // Pads 8 time bytes and 6 type bytes to 24: six NULs fill the type field, and the last four
    // bytes are the zero payload size.
    want.resize(24, 0);
    EXPECT_EQ(sent, want);

    const std::vector<unsigned char> payload{1, 2, 3, 0, 5};
    AppendMessageToCaptureFile(v4, "sendvkivinfo", payload, /*is_incoming=*/true);
    AppendMessageToCaptureFile(v4, "ping", payload, /*is_incoming=*/true);
    const auto recs = ParseCaptureFile(ReadCaptureFile(Dir("192.0.2.1_8343") / "msgs_recv.dat"));
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].type_field, "sendvkivinfo"); // twelve characters: no NUL
    EXPECT_EQ(recs[0].payload, payload);
    // The explicit length keeps the NULs; without it the string would end after "ping".
    EXPECT_EQ(recs[1].type_field, std::string("ping\0\0\0\0\0\0\0\0", 12));
    // Appending kept the first record.
    EXPECT_EQ(ReadCaptureFile(Dir("192.0.2.1_8343") / "msgs_sent.dat"), want);
}

TEST_F(CaptureTest, OneDirectoryPerAddressAndPort)
{
    AppendMessageToCaptureFile(CapturePeerAddr("2001:db8::1", 8343), "ping", {}, false);
    AppendMessageToCaptureFile(CapturePeerAddr("192.0.2.1", 1), "ping", {}, false);
    AppendMessageToCaptureFile(CapturePeerAddr("192.0.2.1", 2), "ping", {}, false);
    // The usual "[2001:db8::1]:8343" with each colon turned into an underscore.
    EXPECT_TRUE(fs::exists(Dir("[2001_db8__1]_8343") / "msgs_sent.dat"));
    EXPECT_TRUE(fs::exists(Dir("192.0.2.1_1") / "msgs_sent.dat"));
    EXPECT_TRUE(fs::exists(Dir("192.0.2.1_2") / "msgs_sent.dat"));
    // Only sent messages were captured, so the file for the other direction must not appear.
    EXPECT_FALSE(fs::exists(Dir("192.0.2.1_2") / "msgs_recv.dat"));
}

TEST_F(CaptureTest, FailureIsLoggedNotThrown)
{
    LogCapture log;
    fs::create_directories(m_net_dir / "message_capture");
    // A regular file under the peer's directory name makes creating that directory fail.
    std::ofstream{Dir("192.0.2.9_8343")} << "in the way";
    EXPECT_NO_THROW(AppendMessageToCaptureFile(CapturePeerAddr("192.0.2.9", 8343), "ping", {}, false));
    EXPECT_EQ(log.Matching("message capture to ").size(), 1u);
}

TEST_F(CaptureTest, ThreadsAppendingKeepRecordsWhole)
{
    const CAddress peer = CapturePeerAddr("192.0.2.7", 8343);
    auto writer = [&](unsigned seed) {
        // Both threads draw the same lengths; seed makes their payloads differ and selects the
        // type, "inv" for 0 and "tx" for 1.
        FastRandomContext rng{true};
        for (int i = 0; i < 1000; ++i) {
            const auto payload = transport_test::Pattern(rng.RandomRange(3000) + seed, seed + i);
            AppendMessageToCaptureFile(peer, seed ? "tx" : "inv", payload, true);
        }
    };
    std::thread a{writer, 0u}, b{writer, 1u};
    a.join();
    b.join();
    // Bytes of two records mixed together would derail the size fields, which the parser, the
    // record count or the type checks below would catch.
    const auto recs = ParseCaptureFile(ReadCaptureFile(Dir("192.0.2.7_8343") / "msgs_recv.dat"));
    ASSERT_EQ(recs.size(), 2000u);
    size_t tx = 0;
    for (const auto& r : recs) {
        const bool is_tx = r.type_field.starts_with("tx");
        tx += is_tx;
        ASSERT_TRUE(is_tx || r.type_field.starts_with("inv"));
    }
    EXPECT_EQ(tx, 1000u);
}

TEST_F(CaptureTest, CaptureMessageDefaultsToTheFileWriter)
{
    CaptureMessage(CapturePeerAddr("192.0.2.8", 8343), "pong", {}, false);
    EXPECT_TRUE(fs::exists(Dir("192.0.2.8_8343") / "msgs_sent.dat"));
}

} // namespace
