// The control connection's reader and the reply parsers, without a daemon: bytes go into a
// buffered socket's input and the read callback takes them from there.

#include <torcontrol.h>

#include <test/net/scripted_proxies.h>
#include <test/net/torcontrol_test_util.h>
#include <test/util/log_capture.h>
#include <test/util/seeded_random.h>

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

using TorMapping = std::map<std::string, std::string>;

TEST(TorReplyParse, SplitLine)
{
    const std::vector<std::pair<std::string, std::pair<std::string, std::string>>> cases{
        {"AUTHCHALLENGE SERVERHASH=AB", {"AUTHCHALLENGE", "SERVERHASH=AB"}},
        {"OK", {"OK", ""}},
        {"A  B", {"A", " B"}},
        {"", {"", ""}},
        {"A ", {"A", ""}},
    };
    for (const auto& [line, expected] : cases) EXPECT_EQ(SplitTorReplyLine(line), expected) << line;
}

TEST(TorReplyParse, MappingRows)
{
    // Q stands for a double quote and B for a backslash, so that the rows read as written.
    const auto text = [](std::string s) {
        for (char& c : s) {
            if (c == 'Q') c = '"';
            if (c == 'B') c = '\\';
        }
        return s;
    };
    const std::vector<std::pair<std::string, TorMapping>> cases{
        {"", {}},
        {"KEY", {}},
        {"A=1 B", {}},
        {"A=1 B D=2", {{"A", "1"}}},
        {"A=1  B=2", {{"A", "1"}}},
        {"A=", {{"A", ""}}},
        {"=x", {{"", "x"}}},
        {"A=b=c", {{"A", "b=c"}}},
        {"A=1 A=2", {{"A", "2"}}},
        {text("A=QxBQyQ"), {{"A", "x\"y"}}},
        {text("A=QaBBQ"), {{"A", "a\\"}}},
        {text("A=Qabc"), {}},
        {text("A=QB101Q"), {{"A", "A"}}},
        {text("A=QB0Q"), {{"A", std::string(1, '\0')}}},
        {text("A=QB444Q"), {{"A", "$4"}}},
        {text("A=QB3777Q"), {{"A", "\xff"
                                   "7"}}},
        {text("A=QBqQ"), {{"A", "q"}}},
        {text("A=QBnQ"), {{"A", "\n"}}},
        {text("A=QBtBrQ"), {{"A", "\t\r"}}},
        {text("A=QBBQ C=2"), {{"A", "\\"}, {"C", "2"}}},
        {text("A=QBBBQQ"), {{"A", "\\\""}}},
        {text("A=QQ"), {{"A", ""}}},
        {text("METHODS=COOKIE,SAFECOOKIE COOKIEFILE=Q/x/control_auth_cookieQ"),
         {{"METHODS", "COOKIE,SAFECOOKIE"}, {"COOKIEFILE", "/x/control_auth_cookie"}}},
        {text("ServiceID=abc PrivateKey=ED25519-V3:k+/="), {{"ServiceID", "abc"}, {"PrivateKey", "ED25519-V3:k+/="}}},
    };
    for (const auto& [line, expected] : cases) EXPECT_EQ(ParseTorReplyMapping(line), expected) << line;
}

/** The quoted form of bytes with every escape the reader knows, chosen by the generator. */
std::string EscapeAsTorQuoted(const std::string& bytes, test_util::SeededRandom& rng)
{
    std::string out = "\"";
    for (const unsigned char c : bytes) {
        const uint64_t pick = rng.Next() % 4;
        if (c == '\\' || c == '"') {
            out += '\\';
            out += char(c);
        } else if (c == '\n' && pick < 3) {
            out += "\\n";
        } else if (c == '\t' && pick < 3) {
            out += "\\t";
        } else if (c == '\r' && pick < 3) {
            out += "\\r";
        } else if (pick == 0 || c < 0x20 || c >= 0x7f) {
            // Three octal digits always read back as one byte, whatever follows.
            out += strprintf("\\%03o", unsigned(c));
        } else if (pick == 1 && c != 'n' && c != 't' && c != 'r' && (c < '0' || c > '7')) {
            out += '\\';
            out += char(c);
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

TEST(TorReplyParse, QuotedValuesRoundTrip)
{
    test_util::SeededRandom rng;
    for (int i = 0; i < 10000; ++i) {
        std::string bytes(rng.Next() % 24, '\0');
        for (char& c : bytes) c = char(rng.Next());
        const std::string line = "K=" + EscapeAsTorQuoted(bytes, rng) + " Z=1";
        const TorMapping parsed = ParseTorReplyMapping(line);
        ASSERT_EQ(parsed, (TorMapping{{"K", bytes}, {"Z", "1"}})) << line;
    }
}

TEST(TorQuoting, EscapesBackslashAndQuote)
{
    const std::vector<std::pair<std::string, std::string>> cases{
        {"plain", "\"plain\""},
        {"a\\b\"c", "\"a\\\\b\\\"c\""},
        {"x\\", "\"x\\\\\""},
        {"", "\"\""},
    };
    for (const auto& [text, quoted] : cases) {
        EXPECT_EQ(TorQuotedString(text), quoted);
        // What goes out reads back as the same text.
        EXPECT_EQ(ParseTorReplyMapping("P=" + quoted), (TorMapping{{"P", text}}));
    }
}

TEST(TorReconnectDelay, GrowsByHalvesUpToTenMinutes)
{
    // The 17th wait would be 656.8 s: from there on every wait is the ten-minute cap, and
    // the delay times 1000 stays far from the range end of the millisecond conversion.
    const std::vector<float> expected{1.0f, 1.5f, 2.25f, 3.375f, 5.0625f, 7.59375f, 11.390625f, 17.0859375f, 25.62890625f,
                                      38.443359375f, 57.6650390625f, 86.49755859375f, 129.746337890625f, 194.6195068359375f,
                                      291.92926025390625f, 437.893890380859375f, 600.0f, 600.0f, 600.0f};
    float delay = 1.0f;
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_FLOAT_EQ(delay, expected[i]) << "wait " << i + 1;
        delay = NextTorReconnectDelay(delay);
    }
    for (int i = 0; i < 1000; ++i) delay = NextTorReconnectDelay(delay);
    EXPECT_EQ(delay, MAX_TOR_RECONNECT_DELAY);
}

TEST(TorControlRead, RepliesOfTheReaderRows)
{
    struct Row {
        std::string name;
        std::string bytes;
        int handlers;
        std::vector<std::string> calls;
    };
    const std::vector<Row> rows{
        {"two lines, one reply", "250-AUTH METHODS=NULL\r\n250 OK\r\n", 1, {"250|AUTH METHODS=NULL|OK"}},
        {"four characters end a reply", "250 \r\n", 1, {"250|"}},
        {"short lines are ignored", "25\r\n.\r\n", 1, {}},
        {"a bad code reads as 0", "2x0 OK\n", 1, {"0|OK"}},
        {"a minus sign reads as a code", "-12 OK\n", 1, {"-12|OK"}},
        {"events take no handler", "650 CIRC 1 BUILT\r\n250 OK\r\n", 1, {"250|OK"}},
        {"replies in sending order", "250 first\r\n551 second\r\n", 2, {"250|first", "551|second"}},
        {"an unexpected reply is dropped", "250 one\r\n250 two\r\n", 1, {"250|one"}},
        {"a data block's lines join the reply", "250+info/names=\r\nfoo\r\n.\r\n250 OK\r\n", 1, {"250|info/names=|OK"}},
        {"a data line with a space completes it", "250+x=\r\nabc def\r\n", 1, {"0|x=|def"}},
        {"LF alone ends a line", "250-A\n250 B\n", 1, {"250|A|B"}},
        {"an open reply waits", "250-A\r\n250-B\r\n", 1, {}},
    };
    for (const Row& row : rows) {
        const auto calls = net_test::FeedTorControl(row.bytes, row.handlers, {row.bytes.size()});
        EXPECT_EQ(calls.calls, row.calls) << row.name;
        EXPECT_FALSE(calls.disconnected) << row.name;
    }
}

TEST(TorControlRead, RepliesSplitAtEveryByteGiveTheSameCalls)
{
    const std::string bytes = "650 STATUS_CLIENT NOTICE X\r\n250-PROTOCOLINFO 1\r\n250-AUTH METHODS=NULL\r\n"
                              "250-VERSION Tor=\"0.4.9.11\"\r\n250 OK\r\n650-A\r\n650 B\r\n515 Bad\r\n.\r\n"
                              "250+d=\r\nxyz-data\r\n250 OK\n";
    const auto whole = net_test::FeedTorControl(bytes, 3, {bytes.size()});
    ASSERT_EQ(whole.calls, (std::vector<std::string>{"250|PROTOCOLINFO 1|AUTH METHODS=NULL|VERSION Tor=\"0.4.9.11\"|OK",
                                                     "515|Bad", "250|d=|data|OK"}));
    for (size_t split = 1; split < bytes.size(); ++split) {
        const auto parts = net_test::FeedTorControl(bytes, 3, {split, bytes.size()});
        ASSERT_EQ(parts.calls, whole.calls) << "split at " << split;
    }
}

TEST(TorControlRead, UnfinishedLineLimit)
{
    struct Row {
        size_t length;
        bool closes;
    };
    for (const Row row : {Row{TorControlConnection::MAX_LINE_LENGTH, false}, Row{TorControlConnection::MAX_LINE_LENGTH + 1, true}}) {
        LogCapture log;
        const std::string bytes = "250 OK\r\n" + std::string(row.length, 'a');
        const auto calls = net_test::FeedTorControl(bytes, 2, {bytes.size()});
        EXPECT_EQ(calls.calls, (std::vector<std::string>{"250|OK"}));
        // Closed, the owner is told, and a handler still waiting is never called.
        EXPECT_EQ(calls.disconnected, row.closes) << row.length;
        EXPECT_EQ(calls.open_after, !row.closes) << row.length;
        EXPECT_EQ(log.Matching("tor: Disconnecting because MAX_LINE_LENGTH exceeded").size(), row.closes ? 1u : 0u);
    }
}

// A reply that never ends is held only up to its bounds: one just inside them reaches its
// handler whole, one line or one byte more closes the connection.
TEST(TorControlRead, ReplyBounds)
{
    using Reader = TorControlReplyReader;
    struct Row {
        const char* name;
        size_t lines;     //!< lines of the reply, the last one ending it
        size_t line_size; //!< text bytes of each line but the last
        size_t last_size; //!< text bytes of the last line
        bool closes;
    };
    // Ten lines of the longest text a line may have, and the rest up to the bound.
    const size_t big = TorControlConnection::MAX_LINE_LENGTH - 4;
    const size_t rest = Reader::MAX_REPLY_BYTES - 10 * big;
    const Row rows[]{
        {"the most lines", Reader::MAX_REPLY_LINES, 1, 1, false},
        {"one line more", Reader::MAX_REPLY_LINES + 1, 1, 1, true},
        {"the most bytes", 11, big, rest, false},
        {"one byte more", 11, big, rest + 1, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LogCapture log;
        std::string bytes;
        for (size_t i = 0; i + 1 < row.lines; ++i) bytes += "250-" + std::string(row.line_size, 'x') + "\r\n";
        bytes += "250 " + std::string(row.last_size, 'x') + "\r\n";
        const auto calls = net_test::FeedTorControl(bytes, 1, {bytes.size()});
        EXPECT_EQ(calls.calls.size(), row.closes ? 0u : 1u);
        if (!row.closes && calls.calls.size() == 1) {
            // The code, then '|' and the text of each line.
            EXPECT_EQ(calls.calls[0].size(), 3 + bytes.size() - 5 * row.lines);
        }
        EXPECT_EQ(calls.disconnected, row.closes);
        EXPECT_EQ(calls.open_after, !row.closes);
        EXPECT_EQ(log.Matching("tor: Disconnecting because MAX_REPLY_LINES or MAX_REPLY_BYTES exceeded").size(), row.closes ? 1u : 0u);
    }
}

TEST(TorControlCommand, RefusesLineBreaksAndClosedConnections)
{
    event_base* base = event_base_new();
    ASSERT_NE(base, nullptr);
    net_test::TestListener listener = net_test::TestListener::Tcp("127.0.0.1");
    {
        TorControlConnection conn{base};
        EXPECT_FALSE(conn.Command("PROTOCOLINFO 1", [](TorControlConnection&, const TorControlReply&) {}));
        ASSERT_TRUE(conn.Connect("127.0.0.1:" + std::to_string(listener.Port()), {}, {}));
        bufferevent* probe = bufferevent_socket_new(base, -1, 0);
        evbuffer_unfreeze(bufferevent_get_input(probe), /*at_front=*/0);
        for (const std::string cmd : {"AUTHENTICATE \"a\nb\"", "ADD_ONION x\r\nSIGNAL HALT", "X\r"}) {
            EXPECT_FALSE(conn.Command(cmd, [](TorControlConnection&, const TorControlReply&) {})) << cmd;
        }
        int called = 0;
        EXPECT_TRUE(conn.Command("GETINFO version", [&](TorControlConnection&, const TorControlReply&) { ++called; }));
        // Only the one accepted command waits for a reply.
        evbuffer_add(bufferevent_get_input(probe), "250 A\r\n250 B\r\n", 14);
        TorControlConnection::readcb(probe, &conn);
        EXPECT_EQ(called, 1);
        bufferevent_free(probe);
    }
    event_base_free(base);
}

} // namespace
