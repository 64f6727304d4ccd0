/*
 * Drives I2P sessions against a scripted SAM bridge in this process and checks three things side
 * by side: the request lines the bridge received, the results handed back to the caller, and the
 * log lines written on the way. A test builds a Router, replaces the answers it cares about
 * through the overrides map, then calls Listen, Accept or Connect on a session that uses the
 * bridge as its proxy. Connection 0 at the bridge is the session's control connection, and later
 * connections carry the accepts, lookups and connects. Keys come from small seeds, so the
 * addresses expected for seeds 7, 11 and 29 are fixed strings. Clock, umask and interrupt outlive
 * a single call, so tests that change them put them back.
 */
#include <crypto/sha256.h>
#include <i2p.h>
#include <netaddress.h>
#include <netbase.h>
#include <test/net/daemon_process.h>
#include <test/net/i2p_test_util.h>
#include <test/net/net_test_util.h>
#include <test/net/netns_child.h>
#include <test/net/scripted_proxies.h>
#include <test/util/log_capture.h>
#include <util/fs.h>
#include <util/fs_helpers.h>
#include <util/strencodings.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using net_test::DebugCategories;
using net_test::LinesEndingWith;
using net_test::ScriptedSamBridge;

using i2p_test::HappyRouter;
using i2p_test::Router;
using i2p_test::TEST_KEY_ADDRESS;
using i2p_test::TestDest;
using i2p_test::TestKey;
using i2p_test::ToI2PBase64;
using i2p_test::Word;

// Shared state for the tests that use one interrupt and one scratch directory. The members are
// built anew for each test, so a key file or a raised interrupt does not reach the next one; the
// mock clock is global and needs TearDown.
class I2PTest : public ::testing::Test
{
protected:
    // Runs even when a fatal assertion has left the test body early, so the clock mocked by the
    // timeout test cannot stay frozen for the tests after it.
    void TearDown() override
    {
        SetMockTime(0);
    }
    // Many assertions count lines tagged "[i2p]" with no level, which are debug output. With the
    // category off those counts would be 0 and the tests would fail.
    DebugCategories m_debug{"i2p", "net"};
    CThreadInterrupt m_interrupt;
    net_test::TempDir m_dir;
    // Gives the same path on each call, so a test can write the file first, hand the path to a
    // session, and inspect the file afterwards.
    fs::path KeyFile() const { return fs::PathFromString(m_dir.Path() + "/i2p_private_key"); }
};

// The address that belongs to the destination HappyRouter returns from NAMING LOOKUP (seed 29).
// The port must be 0, because Connect refuses others before it contacts the router.
const CService PEER{net_test::Special(TEST_KEY_ADDRESS.at(29)), 0};

std::string SessionId(const std::string& create_line) { return Word(create_line, "ID"); }

TEST_F(I2PTest, TransientSessionRequestsOverBothProxyKinds)
{
    for (bool unix_socket : {true, false}) {
        SCOPED_TRACE(unix_socket ? "unix" : "tcp");
        Router r{unix_socket, m_dir};
        i2p::sam::Session session{r.bridge.GetProxy(), &m_interrupt};
        LogCapture log;
        i2p::Connection conn;
        bool proxy_error = false;
        ASSERT_TRUE(session.Connect(PEER, conn, proxy_error));
        const auto lines = r.bridge.Lines();
        // Two connections make up the five lines: HELLO and SESSION CREATE on the control
        // connection, then HELLO, NAMING LOOKUP and STREAM CONNECT on a second one that becomes
        // the peer stream.
        ASSERT_EQ(lines.size(), 5u);
        const std::string id = SessionId(lines[1]);
        // The id is not known beforehand, so only its shape is checked here: ten lowercase hex
        // digits. After that it is pasted into the expected lines, which proves that STREAM
        // CONNECT repeats the id from SESSION CREATE.
        EXPECT_EQ(id.size(), 10u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_EQ(lines, (std::vector<std::string>{
                             "HELLO VERSION MIN=3.1 MAX=3.1",
                             "SESSION CREATE STYLE=STREAM ID=" + id + " DESTINATION=TRANSIENT SIGNATURE_TYPE=7 i2cp.leaseSetEncType=4,0 inbound.quantity=1 outbound.quantity=1",
                             "HELLO VERSION MIN=3.1 MAX=3.1",
                             "NAMING LOOKUP NAME=" + TEST_KEY_ADDRESS.at(29),
                             "STREAM CONNECT ID=" + id + " DESTINATION=" + r.router->peer_value + " SILENT=false",
                         }));
        // A fresh HappyRouter starts its transient keys at seed 7, and each pass of the loop has
        // its own Router, so both passes expect the same address.
        EXPECT_EQ(conn.me.ToStringAddrPort(), TEST_KEY_ADDRESS.at(7) + ":0");
        EXPECT_EQ(conn.peer, PEER);
        ASSERT_TRUE(conn.sock);
        EXPECT_EQ(LinesEndingWith(log, "[i2p] Creating transient SAM session " + id + " with " + r.bridge.GetProxy().ToString() + "\n").size(), 1u);
        EXPECT_EQ(LinesEndingWith(log, "[i2p:info] Transient SAM session " + id + " created, my address=" + TEST_KEY_ADDRESS.at(7) + ":0\n").size(), 1u);
    }
}

TEST_F(I2PTest, PersistentSessionSendsTheKeyFileAndLogsNoKey)
{
    for (bool unix_socket : {false, true}) {
        SCOPED_TRACE(unix_socket ? "unix" : "tcp");
        const std::vector<uint8_t> key = TestKey(11);
        // With the file in place the session must not ask for a key. The four lines checked below
        // leave no room for a DEST GENERATE, and SESSION CREATE carries the whole blob, private
        // part included, in the I2P Base64 alphabet.
        ASSERT_TRUE(WriteBinaryFile(KeyFile(), std::string(key.begin(), key.end())));
        Router r{unix_socket, m_dir};
        LogCapture log;
        {
            i2p::sam::Session session{KeyFile(), r.bridge.GetProxy(), &m_interrupt};
            i2p::Connection conn;
            ASSERT_TRUE(session.Listen(conn));
            EXPECT_EQ(conn.me.ToStringAddrPort(), TEST_KEY_ADDRESS.at(11) + ":0");
            const auto lines = r.bridge.Lines();
            ASSERT_EQ(lines.size(), 4u);
            const std::string id = SessionId(lines[1]);
            EXPECT_EQ(lines[1], "SESSION CREATE STYLE=STREAM ID=" + id + " DESTINATION=" + ToI2PBase64(key) +
                                    " i2cp.leaseSetEncType=4,0 inbound.quantity=3 outbound.quantity=3");
            EXPECT_EQ(lines[3], "STREAM ACCEPT ID=" + id + " SILENT=false");
            EXPECT_EQ(LinesEndingWith(log, "[i2p:info] Persistent SAM session " + id + " created, my address=" + TEST_KEY_ADDRESS.at(11) + ":0\n").size(), 1u);
        }
        // The inner block has ended, so the session is already destroyed and the key search below
        // also covers what its destruction logged.
        EXPECT_FALSE(log.Matching("Destroying SAM session").empty());
        // No line holds any stretch of the key's text.
        const std::string key_text = ToI2PBase64(key);
        // Windows of 16 characters start at every eighth position. A leaked run of 23 characters
        // or more therefore holds one complete window wherever it begins, while shorter fragments
        // may slip between windows.
        for (size_t i = 0; i + 16 <= key_text.size(); i += 8) {
            EXPECT_TRUE(log.Matching(key_text.substr(i, 16)).empty()) << i;
        }
        std::remove(fs::PathToString(KeyFile()).c_str());
    }
}

TEST_F(I2PTest, NewKeyFileIsPrivateAndHoldsTheGeneratedKey)
{
    // Under this umask a file created with the usual 0666 would end up as 0644. The 0600 found
    // below must therefore come from the session's own handling of the file. The umask belongs to
    // the whole process, so the old value is restored once the session is done.
    const mode_t saved = umask(022);
    Router r{true, m_dir};
    {
        i2p::sam::Session session{KeyFile(), r.bridge.GetProxy(), &m_interrupt};
        i2p::Connection conn;
        ASSERT_TRUE(session.Listen(conn));
        EXPECT_EQ(conn.me.ToStringAddrPort(), TEST_KEY_ADDRESS.at(11) + ":0");
    }
    umask(saved);
    struct stat st{};
    ASSERT_EQ(stat(fs::PathToString(KeyFile()).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // No temporary file with a copy of the private key may stay behind next to the finished one.
    EXPECT_NE(access((fs::PathToString(KeyFile()) + ".new").c_str(), F_OK), 0);
    // The file holds the decoded bytes, not the Base64 text of the reply, so it compares equal to
    // the blob that HappyRouter encoded.
    const auto [ok, data] = ReadBinaryFile(KeyFile());
    ASSERT_TRUE(ok);
    EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.end()), TestKey(11));
    EXPECT_EQ(r.bridge.Lines()[1], "DEST GENERATE SIGNATURE_TYPE=7");
}

TEST_F(I2PTest, UnreadableKeyFileIsNeverReplaced)
{
    // Root can read a file whatever its mode, so the session has to run as another user to see the
    // failure, and only a privileged process can switch to that user.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the session as nobody";
    const passwd* nobody = getpwnam("nobody");
    if (!nobody) GTEST_SKIP() << "no user nobody";
    const std::vector<uint8_t> key = TestKey(11);
    ASSERT_TRUE(WriteBinaryFile(KeyFile(), std::string(key.begin(), key.end())));
    ASSERT_EQ(chmod(fs::PathToString(KeyFile()).c_str(), 0), 0);
    // Anyone may now create, rename or delete entries in this directory, so "nobody" would be able
    // to put a new key file in place of the old one. The file survives only if the session refuses
    // to try.
    ASSERT_EQ(chmod(m_dir.Path().c_str(), 0777), 0);
    Router r{false, m_dir};
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    // The child gets a copy of the calling thread alone. The bridge keeps answering in the parent,
    // which is also where its recorded lines are read at the end.
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipefd[0]);
        std::string text;
        // The group has to change first: after setuid the process no longer has the right to call
        // setgid for another group.
        if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) {
            text = "cannot become nobody";
        } else {
            LogCapture log;
            i2p::sam::Session session{KeyFile(), r.bridge.GetProxy(), &m_interrupt};
            i2p::Connection conn;
            text = session.Listen(conn) ? "listened" : "failed";
            text += "|" + std::to_string(LinesEndingWith(log, "[i2p:error] Couldn't listen: Cannot read I2P private key from " + fs::quoted(KeyFile()) + "\n").size());
        }
        net_test::detail::WriteAllToFd(pipefd[1], text);
        // Leaves without running the destructors of the objects copied by fork, such as the
        // temporary directory, and without returning into the test runner, which would continue
        // the remaining tests a second time.
        _exit(0);
    }
    // While the parent holds its own copy of the write end, read never reports end of file and the
    // loop below would not finish.
    close(pipefd[1]);
    std::string text;
    char buf[256];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof(buf))) > 0) text.append(buf, size_t(n));
    close(pipefd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(text, "failed|1") << "child status " << status;
    // The file is as it was, and the router was never asked for a new key.
    ASSERT_EQ(chmod(fs::PathToString(KeyFile()).c_str(), 0600), 0);
    const auto [ok, data] = ReadBinaryFile(KeyFile());
    ASSERT_TRUE(ok);
    EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.end()), key);
    for (const auto& line : r.bridge.Lines()) EXPECT_FALSE(line.starts_with("DEST GENERATE")) << line;
}

TEST_F(I2PTest, BadPrivateKeysAndRefusalsAreNotLogged)
{
    // Valid Base64 characters surround the "!!!", so decoding fails although most of the text
    // looks like a key. The part after the marks starts at 40 + 3 = 43, the offset used below to
    // search the log for the second half.
    const std::string bad_priv = std::string(40, 'Q') + "!!!" + std::string(40, 'R');
    const std::string secret_dest = ToI2PBase64(TestKey(7));
    struct Case {
        std::string name;
        std::string prefix;
        std::string answer;
        bool persistent;
        std::string line;
    };
    // A persistent session without a key file sends DEST GENERATE, while a transient one gets its
    // key in the SESSION CREATE reply, so the flag has to fit the request whose answer is
    // replaced. The last two cases hold a well-formed key in a reply that is rejected for another
    // reason, where the log must show "DESTINATION=..." instead.
    const std::vector<Case> cases{
        {"DEST GENERATE with a bad PRIV", "DEST GENERATE", "DEST REPLY PUB=x PRIV=" + bad_priv + "\n", true,
         "[i2p:error] Couldn't listen: Cannot decode Base64: private key in the reply to \"DEST GENERATE SIGNATURE_TYPE=7\"\n"},
        {"transient DESTINATION that is bad", "SESSION CREATE", "SESSION STATUS RESULT=OK DESTINATION=" + bad_priv + "\n", false,
         "[i2p:error] Couldn't listen: Cannot decode Base64: private key in the reply to \"SESSION CREATE ...\"\n"},
        {"I2P_ERROR carrying a DESTINATION", "SESSION CREATE", "SESSION STATUS RESULT=I2P_ERROR DESTINATION=" + secret_dest + " MESSAGE=x\n", false,
         "[i2p:error] Couldn't listen: Unexpected reply to \"SESSION CREATE ...\": \"SESSION STATUS RESULT=I2P_ERROR DESTINATION=... MESSAGE=x\"\n"},
        {"DEST GENERATE without PRIV but with a DESTINATION", "DEST GENERATE", "DEST REPLY DESTINATION=" + secret_dest + "\n", true,
         "[i2p:error] Couldn't listen: Missing PRIV= in the reply to \"DEST GENERATE SIGNATURE_TYPE=7\": \"DEST REPLY DESTINATION=...\"\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Router r{true, m_dir};
        // HappyRouter tries the overrides before its own answers, so only requests with this
        // prefix change and the steps before them still succeed.
        r.router->overrides[c.prefix] = [&](size_t, const std::string&) { return c.answer; };
        LogCapture log;
        i2p::Connection conn;
        if (c.persistent) {
            i2p::sam::Session session{KeyFile(), r.bridge.GetProxy(), &m_interrupt};
            EXPECT_FALSE(session.Listen(conn));
        } else {
            i2p::sam::Session session{r.bridge.GetProxy(), &m_interrupt};
            EXPECT_FALSE(session.Listen(conn));
        }
        EXPECT_EQ(LinesEndingWith(log, c.line).size(), 1u) << c.line;
        for (const std::string& secret : {bad_priv.substr(0, 16), bad_priv.substr(43, 16), secret_dest.substr(100, 16)}) {
            EXPECT_TRUE(log.Matching(secret).empty()) << secret;
        }
        // A rejected key must not reach the disk. The next persistent case depends on this too:
        // with a file present the session would skip DEST GENERATE.
        EXPECT_NE(access(fs::PathToString(KeyFile()).c_str(), F_OK), 0);
    }
}

TEST_F(I2PTest, ConnectResults)
{
    // Here proxy_error tells whether the caller should blame the router rather than the peer. Only
    // CANT_REACH_PEER and TIMEOUT clear it; a successful connect leaves it true as well. The error
    // field is the tail of the log line, and session_ends marks the answer after which the session
    // is given up.
    struct Case {
        std::string answer;
        bool ok;
        bool proxy_error;
        std::string error;
        bool session_ends;
    };
    const std::vector<Case> cases{
        {"STREAM STATUS RESULT=OK\n", true, true, "", false},
        {"STREAM STATUS RESULT=INVALID_ID\n", false, true, "Invalid session id", true},
        {"STREAM STATUS RESULT=CANT_REACH_PEER\n", false, false, "\"STREAM STATUS RESULT=CANT_REACH_PEER\"", false},
        {"STREAM STATUS RESULT=TIMEOUT\n", false, false, "\"STREAM STATUS RESULT=TIMEOUT\"", false},
        {"STREAM STATUS RESULT=I2P_ERROR MESSAGE=x\n", false, true, "\"STREAM STATUS RESULT=I2P_ERROR MESSAGE=x\"", false},
        {"STREAM STATUS RESULT=INVALID_KEY\n", false, true, "\"STREAM STATUS RESULT=INVALID_KEY\"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        Router r{false, m_dir};
        r.router->overrides["STREAM CONNECT"] = [&](size_t, const std::string&) { return c.answer; };
        i2p::sam::Session session{r.bridge.GetProxy(), &m_interrupt};
        LogCapture log;
        i2p::Connection conn;
        // Starts at the opposite of the expected value, so the comparison below passes only if
        // Connect really wrote to it.
        bool proxy_error = !c.proxy_error;
        EXPECT_EQ(session.Connect(PEER, conn, proxy_error), c.ok);
        EXPECT_EQ(proxy_error, c.proxy_error);
        EXPECT_EQ(bool(conn.sock), c.ok);
        if (!c.ok) {
            EXPECT_EQ(LinesEndingWith(log, "[i2p] Error connecting to " + PEER.ToStringAddrPort() + ": " + c.error + "\n").size(), 1u);
        }
        // Counted before the second connect, because with INVALID_ID that one would create and
        // destroy another session.
        EXPECT_EQ(LinesEndingWith(log, "[i2p:info] Destroying SAM session " + SessionId(r.bridge.Lines()[1]) + "\n").size(),
                  c.session_ends ? 1u : 0u);
        // A second connect makes a new session only when the router forgot the first.
        session.Connect(PEER, conn, proxy_error);
        size_t creates = 0;
        for (const auto& line : r.bridge.Lines()) creates += line.starts_with("SESSION CREATE");
        EXPECT_EQ(creates, c.session_ends ? 2u : 1u);
    }
}

TEST_F(I2PTest, ConnectRefusesPortsAndFailedLookups)
{
    Router r{false, m_dir};
    i2p::sam::Session session{r.bridge.GetProxy(), &m_interrupt};
    i2p::Connection conn;
    {
        LogCapture log;
        bool proxy_error = true;
        const CService with_port{PEER, 8343};
        EXPECT_FALSE(session.Connect(with_port, conn, proxy_error));
        EXPECT_FALSE(proxy_error);
        // The port is refused before any traffic, so not even a control connection was opened.
        // That is also why proxy_error is false: the router had no part in it.
        EXPECT_EQ(r.bridge.Connections(), 0u);
        EXPECT_EQ(LinesEndingWith(log, "[i2p] Error connecting to " + with_port.ToStringAddrPort() + ", connection refused due to arbitrary port 8343\n").size(), 1u);
    }
    {
        // This connect creates the session normally and fails one step later, at the lookup. An
        // unexpected lookup reply counts as the router's failure, so proxy_error must turn true.
        r.router->overrides["NAMING LOOKUP"] = [](size_t, const std::string&) { return std::string{"NAMING REPLY RESULT=INVALID_KEY NAME=x\n"}; };
        LogCapture log;
        bool proxy_error = false;
        EXPECT_FALSE(session.Connect(PEER, conn, proxy_error));
        EXPECT_TRUE(proxy_error);
        EXPECT_EQ(LinesEndingWith(log, "[i2p] Error connecting to " + PEER.ToStringAddrPort() + ": Unexpected reply to \"NAMING LOOKUP NAME=" +
                                           TEST_KEY_ADDRESS.at(29) + "\": \"NAMING REPLY RESULT=INVALID_KEY NAME=x\"\n").size(), 1u);
    }
}

TEST_F(I2PTest, ReplyParsing)
{
    struct Case {
        std::string hello_answer;
        std::string error;
    };
    // One byte above the limit of 65536, so the reader has to give up before it reaches the line
    // feed.
    const std::string big(65537, 'x');
    // The first of two equal keys wins: "RESULT=OK RESULT=NOPE" passes and the reverse order
    // fails. A bare "RESULT" without '=' counts as missing, and a doubled space between words does
    // no harm. An empty error means the connect must succeed.
    const std::vector<Case> cases{
        {"HELLO REPLY RESULT=OK RESULT=NOPE VERSION=3.1\n", ""},
        {"HELLO REPLY RESULT=NOPE RESULT=OK\n", "Unexpected reply to \"HELLO VERSION MIN=3.1 MAX=3.1\": \"HELLO REPLY RESULT=NOPE RESULT=OK\""},
        {"HELLO REPLY RESULT\n", "Missing RESULT= in the reply to \"HELLO VERSION MIN=3.1 MAX=3.1\": \"HELLO REPLY RESULT\""},
        {"HELLO REPLY  RESULT=OK\n", ""},
        {big + "\n", "Received too many bytes without a terminator (65536)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        Router r{false, m_dir};
        r.router->overrides["HELLO"] = [&](size_t, const std::string&) { return c.hello_answer; };
        i2p::sam::Session session{r.bridge.GetProxy(), &m_interrupt};
        LogCapture log;
        i2p::Connection conn;
        bool proxy_error;
        // With RESULT=OK first, HELLO passes and the session gets as far as SESSION CREATE,
        // whose happy answer makes the connect succeed.
        EXPECT_EQ(session.Connect(PEER, conn, proxy_error), c.error.empty());
        if (!c.error.empty()) {
            EXPECT_EQ(LinesEndingWith(log, "[i2p] Error connecting to " + PEER.ToStringAddrPort() + ": " + c.error + "\n").size(), 1u);
        }
    }
    // The split is at the first '=': DESTINATION=abc= is the two bytes of "abc=".
    Router r{false, m_dir};
    r.router->overrides["SESSION CREATE"] = [](size_t, const std::string&) { return std::string{"SESSION STATUS RESULT=OK DESTINATION=abc=\n"}; };
    i2p::sam::Session session{r.bridge.GetProxy(), &m_interrupt};
    LogCapture log;
    i2p::Connection conn;
    EXPECT_FALSE(session.Listen(conn));
    EXPECT_EQ(LinesEndingWith(log, "[i2p:error] Couldn't listen: The private key is too short (2 < 387)\n").size(), 1u);
}

TEST_F(I2PTest, MyDestinationFromKeyFiles)
{
    struct Case {
        std::vector<uint8_t> key;
        std::string error;
    };
    // The certificate length in bytes 385 and 386 is 0x20 = 32, so the destination would need 387
    // + 32 = 419 bytes, more than the 400 there are. The next key has length 0, which makes 387
    // bytes just enough.
    std::vector<uint8_t> k400 = TestKey(7, 400, 0x20);
    std::vector<uint8_t> k387 = TestKey(7, 387, 0);
    const std::vector<Case> cases{
        {TestKey(7, 300), "The private key is too short (300 < 387)"},
        {k400, "Certificate length (32) designates that the private key should be 419 bytes, but it is only 400 bytes"},
        {k387, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key.size());
        ASSERT_TRUE(WriteBinaryFile(KeyFile(), std::string(c.key.begin(), c.key.end())));
        Router r{true, m_dir};
        LogCapture log;
        i2p::sam::Session session{KeyFile(), r.bridge.GetProxy(), &m_interrupt};
        i2p::Connection conn;
        EXPECT_EQ(session.Listen(conn), c.error.empty());
        if (c.error.empty()) {
            CNetAddr expected;
            unsigned char hash[CSHA256::OUTPUT_SIZE];
            // Hashing the whole file is right only because this key's certificate is empty, so its
            // destination is all 387 bytes. A normal key file has private keys after the
            // destination, and they must stay out of the hash.
            CSHA256().Write(c.key.data(), c.key.size()).Finalize(hash);
            ASSERT_TRUE(expected.SetSpecial(EncodeBase32(hash, false) + ".b32.i2p"));
            EXPECT_EQ(conn.me, CService(expected, 0));
        } else {
            EXPECT_EQ(LinesEndingWith(log, "[i2p:error] Couldn't listen: " + c.error + "\n").size(), 1u);
        }
    }
}

TEST_F(I2PTest, AcceptGivesThePeerAddress)
{
    Router r{true, m_dir};
    const std::vector<uint8_t> peer_dest = TestDest(29);
    // Both lines arrive as one answer. Listen takes the status line, and the destination line
    // waits on the same socket until Accept reads it as the peer that connected.
    r.router->overrides["STREAM ACCEPT"] = [&](size_t, const std::string&) {
        return "STREAM STATUS RESULT=OK\n" + ToI2PBase64(peer_dest) + "\n";
    };
    i2p::sam::Session session{r.bridge.GetProxy(), &m_interrupt};
    i2p::Connection conn;
    ASSERT_TRUE(session.Listen(conn));
    ASSERT_TRUE(session.Accept(conn));
    EXPECT_EQ(conn.peer.ToStringAddrPort(), TEST_KEY_ADDRESS.at(29) + ":0");
    EXPECT_EQ(conn.me.ToStringAddrPort(), TEST_KEY_ADDRESS.at(7) + ":0");
}

TEST_F(I2PTest, AcceptFailures)
{
    {
        // An I2P_ERROR line closes the session.
        Router r{true, m_dir};
        // Listen succeeds on the first line, so the error in the second one can only come up in
        // Accept.
        r.router->overrides["STREAM ACCEPT"] = [](size_t, const std::string&) {
            return std::string{"STREAM STATUS RESULT=OK\nSTREAM STATUS RESULT=I2P_ERROR MESSAGE=x\n"};
        };
        i2p::sam::Session session{r.bridge.GetProxy(), &m_interrupt};
        i2p::Connection conn;
        ASSERT_TRUE(session.Listen(conn));
        LogCapture log;
        EXPECT_FALSE(session.Accept(conn));
        const std::string id = SessionId(r.bridge.Lines()[1]);
        const auto lines = log.Lines();
        // The capture began after Listen, so these are all the lines Accept logged: first the
        // reason, then the end of the session.
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(LinesEndingWith(log, "[i2p] Error accepting (will close the session): unexpected reply that hints the session is unusable: STREAM STATUS RESULT=I2P_ERROR MESSAGE=x\n").size(), 1u);
        EXPECT_TRUE(lines[1].ends_with("[i2p:info] Destroying SAM session " + id + "\n"));
    }
    {
        // Other text fails the accept but keeps a live session; a dead control socket is dropped.
        Router r{true, m_dir};
        r.router->overrides["STREAM ACCEPT"] = [](size_t, const std::string&) {
            return std::string{"STREAM STATUS RESULT=OK\nnot a destination!\n"};
        };
        i2p::sam::Session session{r.bridge.GetProxy(), &m_interrupt};
        i2p::Connection conn;
        ASSERT_TRUE(session.Listen(conn));
        {
            LogCapture log;
            EXPECT_FALSE(session.Accept(conn));
            EXPECT_EQ(LinesEndingWith(log, "[i2p] Error accepting: Cannot decode Base64: \"not a destination!\"\n").size(), 1u);
            EXPECT_TRUE(log.Matching("Destroying").empty());
        }
        ASSERT_TRUE(session.Listen(conn));
        r.bridge.Hangup(0); // the control connection
        LogCapture log;
        // Listen had finished before the hangup, so it is Accept that has to notice the closed
        // control connection and drop the session.
        EXPECT_FALSE(session.Accept(conn));
        const std::string id = SessionId(r.bridge.Lines()[1]);
        EXPECT_EQ(LinesEndingWith(log, "[i2p] Control socket error: closed\n").size(), 1u);
        EXPECT_EQ(LinesEndingWith(log, "[i2p:info] Destroying SAM session " + id + "\n").size(), 1u);
    }
    {
        Router r{true, m_dir};
        i2p::sam::Session session{r.bridge.GetProxy(), &m_interrupt};
        i2p::Connection conn;
        ASSERT_TRUE(session.Listen(conn));
        // Raised before Accept starts. The default STREAM ACCEPT answer has no peer line after it,
        // so Accept has nothing to read and only the interrupt ends its wait.
        m_interrupt();
        LogCapture log;
        EXPECT_FALSE(session.Accept(conn));
        EXPECT_EQ(LinesEndingWith(log, "[i2p] Accept was interrupted\n").size(), 1u);
        m_interrupt.reset();
    }
}

TEST_F(I2PTest, TwoListensAndTransientRecreation)
{
    Router r{true, m_dir};
    i2p::sam::Session session{r.bridge.GetProxy(), &m_interrupt};
    i2p::Connection conn;
    ASSERT_TRUE(session.Listen(conn));
    // The session is still alive, so this adds one connection for its STREAM ACCEPT and no second
    // control connection.
    ASSERT_TRUE(session.Listen(conn));
    // Connections: 0 control, 1 first STREAM ACCEPT, 2 second STREAM ACCEPT.
    EXPECT_EQ(r.bridge.Connections(), 3u);
    conn.sock.reset();
    r.bridge.Stop();
    // The second Listen replaced the socket in conn, which must have closed the first accept
    // stream instead of leaking it.
    EXPECT_TRUE(r.bridge.ClosedByClient(1));

    Router r2{false, m_dir};
    i2p::sam::Session transient{r2.bridge.GetProxy(), &m_interrupt};
    bool proxy_error;
    ASSERT_TRUE(transient.Connect(PEER, conn, proxy_error));
    EXPECT_EQ(conn.me.ToStringAddrPort(), TEST_KEY_ADDRESS.at(7) + ":0");
    r2.bridge.Hangup(0);
    // The dead control connection is seen at the next creation check: a new session, a new
    // destination, a new address.
    ASSERT_TRUE(transient.Connect(PEER, conn, proxy_error));
    // The second session gets the key of seed 8, for which TEST_KEY_ADDRESS has no entry, so the
    // test can only ask for a different address that is still an I2P one.
    EXPECT_NE(conn.me.ToStringAddrPort(), TEST_KEY_ADDRESS.at(7) + ":0");
    EXPECT_TRUE(conn.me.IsI2P());
}

TEST_F(I2PTest, SilentBridgeTimesOutOnTheNodeClock)
{
    const int64_t start = 1'800'000'000;
    // The clock is mocked before the session exists, so the deadline and the later checks against
    // it use the same time base.
    SetMockTime(start);
    Router r{true, m_dir};
    // The bridge stays silent on SESSION CREATE.
    r.router->overrides["SESSION CREATE"] = [](size_t, const std::string&) { return std::string{}; };
    i2p::sam::Session session{r.bridge.GetProxy(), &m_interrupt};
    LogCapture log;
    std::atomic<bool> done{false};
    std::thread listener([&] {
        i2p::Connection conn;
        EXPECT_FALSE(session.Listen(conn));
        done = true;
    });
    // Once the request is there, 181 s pass at a time, each followed by a stray byte (no line
    // feed) that makes the reader look at the clock again. The reader may take its deadline
    // a little after the request arrived, so the steps go on until it gives up.
    for (int i = 0; i < 2000 && !done; ++i) {
        const auto lines = r.bridge.Lines();
        if (lines.size() >= 2 && lines[1].starts_with("SESSION CREATE")) {
            // The index also counts the polls made before the request was seen, so the first jump
            // can be longer: at i = 4 the clock goes to start + 905. It never moves backwards.
            SetMockTime(start + 181 * (i + 1));
            r.bridge.Push(0, "S");
        }
        net_test::DaemonProcess::PollPause();
    }
    listener.join();
    // Only the start of the message is matched, because the byte count after it depends on how
    // many stray bytes were pushed before the reader gave up.
    EXPECT_EQ(log.Matching("[i2p:error] Couldn't listen: Receive timeout (received ").size(), 1u);
}

TEST(I2PThreads, ConnectsWhileListenHoldsTheMutex)
{
    DebugCategories debug{"i2p"};
    net_test::TempDir dir;
    CThreadInterrupt interrupt;
    Router r{false, dir};
    std::atomic<int> accepts{0};
    // Listen holds the session mutex through its STREAM ACCEPT; the connects queue on it
    // for their session check and HELLO, and run their lookups beside it.
    r.router->overrides["STREAM ACCEPT"] = [&](size_t, const std::string&) {
        ++accepts;
        return std::string{"STREAM STATUS RESULT=OK\n"};
    };
    i2p::sam::Session session{r.bridge.GetProxy(), &interrupt};
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    threads.emplace_back([&] {
        for (int i = 0; i < 3; ++i) {
            i2p::Connection conn;
            if (session.Listen(conn)) ++ok;
        }
    });
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 3; ++i) {
                i2p::Connection conn;
                bool proxy_error;
                if (session.Connect(PEER, conn, proxy_error)) ++ok;
            }
        });
    }
    // All threads are joined before the counters and the bridge's lines are read, so the totals
    // are final. A std::thread destroyed while still joinable would also end the process.
    for (auto& th : threads) th.join();
    // One thread makes 3 listens and three threads make 3 connects each: 3 + 9 = 12, so not one
    // call may fail.
    EXPECT_EQ(ok.load(), 12);
    EXPECT_EQ(accepts.load(), 3);
    size_t creates = 0;
    for (const auto& line : r.bridge.Lines()) creates += line.starts_with("SESSION CREATE");
    // Whichever thread comes first creates the session and the other eleven calls must reuse it. A
    // second SESSION CREATE would mean that two threads both found no session.
    EXPECT_EQ(creates, 1u);
}

} // namespace
