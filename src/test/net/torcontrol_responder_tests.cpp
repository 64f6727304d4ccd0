// The onion service controller against a control port of the test's own on 127.0.0.1, which
// sends what an offline tor does not: listener lists, refusals, short nonces, bad hashes,
// long lines and replies cut off.

#include <torcontrol.h>

#include <chainparams.h>
#include <common/args.h>
#include <crypto/hex_base.h>
#include <net.h>
#include <netaddress.h>
#include <netbase.h>
#include <test/net/daemon_process.h>
#include <test/net/scripted_proxies.h>
#include <test/net/torcontrol_test_util.h>
#include <test/util/log_capture.h>
#include <util/chaintype.h>
#include <util/fs.h>
#include <util/fs_helpers.h>
#include <util/strencodings.h>

#include <event2/event.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

using net_test::LinesEndingWith;

// Key text of the server's half of the SAFECOOKIE exchange. It must equal the controller's own
// text byte for byte, or the hashes computed here would not be accepted.
const std::string RESPONDER_TOR_SAFE_SERVERKEY = "Tor safe cookie authentication server-to-controller hash";
const std::string RESPONDER_KEY = "ED25519-V3:c2VjcmV0LWtleS1ibG9i";

/** A valid v3 onion id without its ".onion". */
std::string ResponderServiceId()
{
    // Fixed bytes, so that repeated calls name the same service. The largest is 31 * 7 + 1 = 218
    // and fits a byte.
    std::vector<uint8_t> pubkey(32);
    for (size_t i = 0; i < pubkey.size(); ++i) pubkey[i] = uint8_t(i * 7 + 1);
    const std::string name = OnionToString(pubkey);
    // Takes off the six characters of ".onion", which leaves 56.
    return name.substr(0, name.size() - 6);
}

/** What the test's control port answers; read by its threads, set before it starts. */
struct TorResponderScript {
    // Left at their defaults, these fields carry the controller through the whole exchange: NULL
    // authentication, one SOCKS listener and a new onion key. A test changes just the step it is
    // about.
    std::string methods{"NULL"};
    bool auth_line{true};
    // When empty, the AUTH line names no COOKIEFILE.
    std::string cookie_path;
    // Must hold the same bytes as the file at cookie_path, because the server hash is computed
    // from this copy while the controller reads the file.
    std::vector<uint8_t> cookie;
    /** Hex of the server nonce; empty draws 32 fixed bytes. */
    std::string nonce_hex;
    /** Replaces the server hash when set. */
    std::optional<std::string> server_hash_hex;
    // Any code other than 250 replaces the whole challenge reply, and no hash or nonce is sent.
    std::string challenge_reply_code{"250"};
    std::string auth_reply{"250 OK\r\n"};
    std::string socks_reply{"250-net/listeners/socks=\"127.0.0.1:9050\"\r\n250 OK\r\n"};
    std::string add_onion_reply{"250-ServiceID=" + ResponderServiceId() + "\r\n250-PrivateKey=" + RESPONDER_KEY + "\r\n250 OK\r\n"};
    /** Per connection and line: an answer that replaces the scripted one (nullopt closes). */
    std::function<std::optional<std::optional<std::string>>(size_t, const std::string&)> override_answer;
};

// Turns one received line into one reply. It keeps no state between calls, so the same script
// serves a first connection and a reconnect alike; a test that needs them to differ looks at conn
// in override_answer.
std::optional<std::string> ResponderAnswer(const TorResponderScript& script, size_t conn, std::string line)
{
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Two layers of optional: an empty outer one means that the script answers as usual, while a
    // filled outer one with an empty inner one closes the connection.
    if (script.override_answer) {
        if (auto special = script.override_answer(conn, line)) return *special;
    }
    if (line == "PROTOCOLINFO 1") {
        std::string out = "250-PROTOCOLINFO 1\r\n";
        if (script.auth_line) {
            out += "250-AUTH METHODS=" + script.methods;
            if (!script.cookie_path.empty()) out += " COOKIEFILE=\"" + script.cookie_path + "\"";
            out += "\r\n";
        }
        return out + "250-VERSION Tor=\"0.4.9.11\"\r\n250 OK\r\n";
    }
    // The prefix is 25 characters long with its trailing space, so substr(25) is the client's
    // nonce in hex. The default server nonce is 64 digits, which makes the 32 bytes the controller
    // insists on.
    if (line.rfind("AUTHCHALLENGE SAFECOOKIE ", 0) == 0) {
        if (script.challenge_reply_code != "250") return script.challenge_reply_code + " refused\r\n";
        const std::vector<uint8_t> client_nonce = ParseHex(line.substr(25));
        const std::string nonce_hex = script.nonce_hex.empty() ? std::string(64, '5') : script.nonce_hex;
        // The hash covers the cookie and both nonces, so it has to be computed per request: the
        // client's nonce is not known before this line arrives.
        const std::string hash_hex = script.server_hash_hex.value_or(
            HexStr(SafeCookieHash(RESPONDER_TOR_SAFE_SERVERKEY, script.cookie, client_nonce, ParseHex(nonce_hex))));
        return "250 AUTHCHALLENGE SERVERHASH=" + hash_hex + " SERVERNONCE=" + nonce_hex + "\r\n";
    }
    // A prefix test, since the command may stand alone, carry a quoted password or carry the
    // client's hash.
    if (line.rfind("AUTHENTICATE", 0) == 0) return script.auth_reply;
    if (line == "GETINFO net/listeners/socks") return script.socks_reply;
    if (line.rfind("ADD_ONION ", 0) == 0) return script.add_onion_reply;
    // The code with which tor answers a command it does not know.
    return std::string{"510 Unrecognized command\r\n"};
}

/** The controller on the test's own event base, with its data directory and options. */
class TorResponderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SelectParams(ChainType::MAIN);
        // The path is cached after its first use, so the cache has to be cleared together with the
        // option or the controller would go on using the previous directory.
        gArgs.ForceSetArg("-datadir", m_dir.Path());
        gArgs.ClearPathCache();
        gArgs.ForceSetArg("-torpassword", "");
        gArgs.ForceSetArg("-onion", "");
        ClearOnlynet();
        m_base = event_base_new();
        ASSERT_NE(m_base, nullptr);
    }
    void TearDown() override
    {
        // The controller goes first, while the responder it talks to and the base that holds its
        // events still exist. The base is freed last of the three.
        m_controller.reset();
        m_responder.reset();
        if (m_base) event_base_free(m_base);
        // Local addresses, options and reachable networks belong to the whole process. Whatever a
        // test leaves in them would reach the tests that follow.
        RemoveLocal(OnionService());
        gArgs.ForceSetArg("-datadir", "");
        gArgs.ForceSetArg("-torpassword", "");
        gArgs.ClearPathCache();
        ClearOnlynet();
        // Rows with -onlynet remove this network, so it is put back here.
        g_reachable_nets.Add(NET_ONION);
    }
    /** A new controller, responder and data directory for the next row. */
    void Fresh()
    {
        // SetUp empties -torpassword and -onion and TearDown drops -onlynet, so a row has to set
        // its own options after calling this.
        TearDown();
        // An empty directory per row matters: a key file left by the previous row would be offered
        // to the control port in place of a request for a new key.
        m_dir_for_row = std::make_unique<net_test::TempDir>();
        SetUp();
        // SetUp has just pointed the option at m_dir, so this has to come after it.
        gArgs.ForceSetArg("-datadir", m_dir_for_row->Path());
        gArgs.ClearPathCache();
    }
    std::string DataDir() const { return m_dir_for_row ? m_dir_for_row->Path() : m_dir.Path(); }
    static void ClearOnlynet()
    {
        // Erased and not set to an empty text, because an empty value would still count as given.
        // The settings are keyed without the leading dash.
        gArgs.LockSettings([](common::Settings& s) { s.forced_values.erase("onlynet"); });
    }

    void Start(TorResponderScript script, uint16_t target_port = 18454)
    {
        // The script is captured by value, so the responder's threads read their own copy and not
        // the caller's. The responder has to exist before the controller is made, because
        // ControlTarget asks it for its port.
        m_responder = std::make_unique<net_test::ScriptedSamBridge>(
            [script](size_t conn, const std::string& line) { return ResponderAnswer(script, conn, line); });
        m_controller = std::make_unique<TorController>(m_base, ControlTarget(), DefaultOnionServiceTarget(target_port));
    }
    std::string ControlTarget() const { return "127.0.0.1:" + std::to_string(m_responder->GetProxy().proxy.GetPort()); }

    // Runs the controller's events on the calling thread until the condition holds. The controller
    // makes no progress outside such calls, so its state can be read between them without a lock.
    bool RunUntil(const std::function<bool()>& done) { return net_test::RunEventsUntil(m_base, done); }
    /** Lines the control port received, without their CR, on one connection. */
    std::vector<std::string> Received(size_t conn) const
    {
        std::vector<std::string> out;
        for (const auto& r : m_responder->Requests()) {
            if (r.conn != conn) continue;
            // The comparison counts as 1 when a CR is there: "PROTOCOLINFO 1" with its CR has 15
            // characters, of which 14 are kept.
            out.push_back(r.line.substr(0, r.line.size() - (!r.line.empty() && r.line.back() == '\r')));
        }
        return out;
    }
    size_t ReceivedCount(size_t conn) const { return Received(conn).size(); }
    /** The armed reconnect timer goes off now, instead of after its wait. */
    void FireReconnect()
    {
        // Callers first wait for the timer to be armed. A failed assertion here leaves just this
        // helper, and the test itself goes on.
        ASSERT_TRUE(event_pending(m_controller->ReconnectEvent(), EV_TIMEOUT, nullptr));
        event_active(m_controller->ReconnectEvent(), EV_TIMEOUT, 1);
        // Runs the callback, which takes the timer off before it reconnects.
        event_base_loop(m_base, EVLOOP_NONBLOCK);
    }
    // The port is that of the selected chain, so SelectParams must have run before this is called.
    static CService OnionService() { return LookupNumeric(ResponderServiceId() + ".onion", Params().GetDefaultPort()); }
    // Gives -1 for an address that is not registered, which keeps it apart from a real score of 0.
    static int LocalScore(const CService& addr)
    {
        const std::lock_guard lock{g_maplocalhost_mutex};
        const auto it = mapLocalHost.find(addr);
        return it == mapLocalHost.end() ? -1 : it->second.score;
    }
    bool Published() const { return m_controller->AdvertisedService().IsValid(); }
    std::string KeyFile() const { return DataDir() + "/onion_v3_private_key"; }

    net_test::TempDir m_dir;
    // Null until the first call of Fresh; from then on DataDir and KeyFile point into this
    // directory and no longer into m_dir.
    std::unique_ptr<net_test::TempDir> m_dir_for_row;
    event_base* m_base{nullptr};
    std::unique_ptr<net_test::ScriptedSamBridge> m_responder;
    std::unique_ptr<TorController> m_controller;
};

std::string WriteResponderCookie(const std::string& dir, size_t size)
{
    const std::string path = dir + "/cookie" + std::to_string(size);
    std::ofstream out{path, std::ios::binary};
    // Byte i is 0xa0 + i, so even the 33rd, 0xc0, fits. The stream is closed on return, before a
    // caller reads the file back.
    for (size_t i = 0; i < size; ++i) out.put(char(0xa0 + i));
    return path;
}

TEST_F(TorResponderTest, AuthenticationChoices)
{
    struct Row {
        std::string name;
        std::string methods;
        bool auth_line;
        std::string password;
        size_t cookie_size; // 0: no cookie file named
        std::string nonce_hex;
        std::optional<std::string> server_hash_hex;
        std::string challenge_code;
        /** The second line sent, or empty when only PROTOCOLINFO goes out. */
        std::string second_line_prefix;
        /** The line that ends the exchange: a log line, or the ADD_ONION that follows success. */
        std::string log_tail;
    };
    // 62 hex digits are 31 bytes, one short of the required nonce.
    const std::string nonce31(62, '6');
    // The order of preference shows in the rows: a configured password allows nothing but
    // HASHEDPASSWORD; without one, NULL comes before the rest, and then SAFECOOKIE. Two expected
    // messages contain a double space where an empty value is printed: the missing cookie file
    // name, and the server hash "zz", which parses to no bytes.
    const std::vector<Row> rows{
        {"SAFECOOKIE before COOKIE and HASHEDPASSWORD", "COOKIE,SAFECOOKIE,HASHEDPASSWORD", true, "", 32, "", {}, "250", "AUTHCHALLENGE SAFECOOKIE ", "[tor] Authentication successful\n"},
        {"a password with NULL and HASHEDPASSWORD", "NULL,HASHEDPASSWORD", true, "pw", 0, "", {}, "250", "AUTHENTICATE \"pw\"", "[tor] Authentication successful\n"},
        {"a password with NULL only", "NULL", true, "pw", 0, "", {}, "250", "", "tor: Password provided with -torpassword, but HASHEDPASSWORD authentication is not available\n"},
        {"a password with cookie methods only", "COOKIE,SAFECOOKIE", true, "pw", 32, "", {}, "250", "", "tor: Password provided with -torpassword, but HASHEDPASSWORD authentication is not available\n"},
        {"NULL without a password", "NULL,HASHEDPASSWORD", true, "", 0, "", {}, "250", "AUTHENTICATE", "[tor] Authentication successful\n"},
        {"COOKIE only", "COOKIE", true, "", 32, "", {}, "250", "", "tor: No supported authentication method\n"},
        {"no AUTH line", "", false, "", 0, "", {}, "250", "", "tor: No supported authentication method\n"},
        {"HASHEDPASSWORD without a password", "HASHEDPASSWORD", true, "", 0, "", {}, "250", "", "tor: The only supported authentication mechanism left is password, but no password provided with -torpassword\n"},
        {"a 31-byte cookie", "SAFECOOKIE", true, "", 31, "", {}, "250", "", "is not exactly 32 bytes, as is required by"},
        {"a 33-byte cookie", "SAFECOOKIE", true, "", 33, "", {}, "250", "", "is not exactly 32 bytes, as is required by"},
        {"no cookie file", "SAFECOOKIE", true, "", 0, "", {}, "250", "", "tor: Authentication cookie  could not be opened (check permissions)\n"},
        {"a 31-byte nonce", "SAFECOOKIE", true, "", 32, nonce31, {}, "250", "AUTHCHALLENGE SAFECOOKIE ", "tor: ServerNonce is not 32 bytes, as required by spec\n"},
        {"a server hash that is not hex", "SAFECOOKIE", true, "", 32, "", "zz", "250", "AUTHCHALLENGE SAFECOOKIE ", "tor: ServerHash  does not match expected ServerHash "},
        {"a wrong server hash", "SAFECOOKIE", true, "", 32, "", std::string(64, 'a'), "250", "AUTHCHALLENGE SAFECOOKIE ", "does not match expected ServerHash "},
        {"a refused challenge", "SAFECOOKIE", true, "", 32, "", {}, "515", "AUTHCHALLENGE SAFECOOKIE ", "tor: SAFECOOKIE authentication challenge failed\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Fresh();
        net_test::DebugCategories debug{"tor"};
        LogCapture log;
        // Set after Fresh, which empties the option, and before Start, so that the value is there
        // when the controller picks a method.
        gArgs.ForceSetArg("-torpassword", row.password);
        TorResponderScript script;
        script.methods = row.methods;
        script.auth_line = row.auth_line;
        // With size 0 both path and cookie stay empty. Otherwise the script takes its cookie from
        // the file itself, so the two cannot differ.
        if (row.cookie_size) {
            script.cookie_path = WriteResponderCookie(DataDir(), row.cookie_size);
            const auto [ok, bytes] = ReadBinaryFile(fs::PathFromString(script.cookie_path));
            script.cookie.assign(bytes.begin(), bytes.end());
        }
        script.nonce_hex = row.nonce_hex;
        script.server_hash_hex = row.server_hash_hex;
        script.challenge_reply_code = row.challenge_code;
        Start(script);
        // The expected log line marks the end of the part under test; by then the lines that led
        // to it have been received and can be counted.
        ASSERT_TRUE(RunUntil([&] { return !log.Matching(row.log_tail).empty(); }));
        const std::vector<std::string> sent = Received(0);
        ASSERT_GE(sent.size(), 1u);
        EXPECT_EQ(sent[0], "PROTOCOLINFO 1");
        // An empty prefix means that the controller gave up after the first reply, so exactly one
        // line may have been sent.
        if (row.second_line_prefix.empty()) {
            EXPECT_EQ(sent.size(), 1u);
        } else {
            ASSERT_GE(sent.size(), 2u);
            EXPECT_EQ(sent[1].rfind(row.second_line_prefix, 0), 0u) << sent[1];
        }
        const bool authenticated = row.log_tail == "[tor] Authentication successful\n";
        // 13 is the length of "AUTHENTICATE " with its space, and 64 are the hex digits of a
        // 32-byte hash. In the failing rows the third line must be missing.
        if (row.second_line_prefix.rfind("AUTHCHALLENGE", 0) == 0) {
            // Only a matching server hash earns the client hash.
            const bool answered = sent.size() >= 3 && sent[2].rfind("AUTHENTICATE ", 0) == 0 && sent[2].size() == 13 + 64;
            EXPECT_EQ(answered, authenticated);
        }
        // No password is ever written to the log.
        if (!row.password.empty()) EXPECT_FALSE(net_test::AnyLineContains(log, "\"" + row.password + "\""));
    }
}

TEST_F(TorResponderTest, PublishesWithTheDefaultPortAndScoreFour)
{
    net_test::DebugCategories debug{"tor"};
    LogCapture log;
    // The node listens elsewhere; the onion address carries the chain's port all the same.
    Start(TorResponderScript{}, /*target_port=*/18454);
    // The advertised service becomes valid with the reply to ADD_ONION, the last step of the
    // exchange, so the earlier steps are done as well.
    ASSERT_TRUE(RunUntil([&] { return Published(); }));
    const uint16_t port = Params().GetDefaultPort();
    // Guards the test itself: if the two ports were equal, the checks below could not tell which
    // one was advertised.
    ASSERT_NE(port, 18454);
    const std::string id = ResponderServiceId();
    EXPECT_EQ(id.size(), 56u);
    EXPECT_EQ(m_controller->AdvertisedService(), OnionService());
    EXPECT_EQ(LinesEndingWith(log, "Got tor service ID " + id + ", advertising service " + id + ".onion:" + std::to_string(port) + "\n").size(), 1u);
    EXPECT_EQ(LocalScore(OnionService()), LOCAL_SCORE_MANUAL);
    // The full conversation in order. A bare AUTHENTICATE answers the NULL method, and Port= maps
    // the public port of the onion service to the local listener.
    EXPECT_EQ(Received(0), (std::vector<std::string>{"PROTOCOLINFO 1", "AUTHENTICATE", "GETINFO net/listeners/socks",
                                                     "ADD_ONION NEW:ED25519-V3 Port=" + std::to_string(port) + ",127.0.0.1:18454"}));
    const auto [ok, key] = ReadBinaryFile(fs::PathFromString(KeyFile()));
    EXPECT_TRUE(ok);
    EXPECT_EQ(key, RESPONDER_KEY);
    // The file holds the service's private key, so its owner alone may read or write it.
    struct stat st{};
    ASSERT_EQ(stat(KeyFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TorResponderTest, StoredKeyIsOfferedAndWrittenBack)
{
    {
        // Written before Start and closed by the block, so the controller finds the key when it
        // builds its request.
        std::ofstream out{KeyFile(), std::ios::binary};
        out << "ED25519-V3:stored";
    }
    TorResponderScript script;
    // No PrivateKey line in this reply, since the key came from the controller. The file must
    // still hold the stored key afterwards.
    script.add_onion_reply = "250-ServiceID=" + ResponderServiceId() + "\r\n250 OK\r\n";
    Start(script);
    ASSERT_TRUE(RunUntil([&] { return Published(); }));
    // ADD_ONION is the last line sent before the service is published.
    EXPECT_EQ(Received(0).back().rfind("ADD_ONION ED25519-V3:stored Port=", 0), 0u);
    EXPECT_EQ(ReadBinaryFile(fs::PathFromString(KeyFile())).second, "ED25519-V3:stored");
}

TEST_F(TorResponderTest, SocksListenerRows)
{
    struct Row {
        std::string name;
        std::string reply;
        // What the onion proxy must be afterwards; log_tail holds the listener as the control port
        // gave it, and the two differ when a port is filled in or the listener cannot be used.
        std::string proxy;
        std::string log_tail;
    };
    const std::vector<Row> rows{
        {"IPv6 first, then loopback", "250-net/listeners/socks=\"[::1]:9050\" \"127.0.0.1:9150\"\r\n250 OK\r\n", "127.0.0.1:9150", "[tor] Get SOCKS port command yielded 127.0.0.1:9150\n"},
        {"the first loopback one wins", "250-net/listeners/socks=\"127.0.0.1:9150\" \"127.0.0.1:9050\"\r\n250 OK\r\n", "127.0.0.1:9150", "[tor] Get SOCKS port command yielded 127.0.0.1:9150\n"},
        {"a later line overrides", "250-net/listeners/socks=\"127.0.0.1:9150\"\r\n250-net/listeners/socks=\"127.0.0.2:9250\"\r\n250 OK\r\n", "127.0.0.2:9250", "[tor] Get SOCKS port command yielded 127.0.0.2:9250\n"},
        {"single quotes and no port", "250-net/listeners/socks='127.0.0.3'\r\n250 OK\r\n", "127.0.0.3:9050", "[tor] Get SOCKS port command yielded 127.0.0.3\n"},
        {"a Unix socket only", "250-net/listeners/socks=\"unix:/run/tor/socks\"\r\n250 OK\r\n", "127.0.0.1:9050", "[tor] Get SOCKS port command yielded unix:/run/tor/socks\n"},
        {"an empty list", "250-net/listeners/socks=\r\n250 OK\r\n", "127.0.0.1:9050", "tor: Get SOCKS port command returned nothing\n"},
        {"empty quotes are skipped", "250-net/listeners/socks=\"\" \"127.0.0.1:9350\"\r\n250 OK\r\n", "127.0.0.1:9350", "[tor] Get SOCKS port command yielded 127.0.0.1:9350\n"},
        {"unrecognized command", "510 Unrecognized command\r\n", "127.0.0.1:9050", "tor: Get SOCKS port command failed with unrecognized command (You probably should upgrade Tor)\n"},
        {"refused", "552 Unrecognized key\r\n", "127.0.0.1:9050", "tor: Get SOCKS port command failed; error code 552\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Fresh();
        net_test::DebugCategories debug{"tor"};
        LogCapture log;
        TorResponderScript script;
        script.socks_reply = row.reply;
        Start(script);
        // The listener question goes out before ADD_ONION, so once the address is published the
        // proxy has been settled, in the refused rows too.
        ASSERT_TRUE(RunUntil([&] { return Published(); }));
        EXPECT_EQ(LinesEndingWith(log, row.log_tail).size(), 1u);
        Proxy proxy;
        ASSERT_TRUE(GetProxy(NET_ONION, proxy));
        EXPECT_EQ(proxy.proxy.ToStringAddrPort(), row.proxy);
        // Credentials are randomised for the fallback address as well as for a listener that was
        // found.
        EXPECT_TRUE(proxy.m_randomize_credentials);
    }
}

TEST_F(TorResponderTest, OnionAndOnlynetOptions)
{
    struct Row {
        std::string name;
        std::string onion;
        std::optional<std::string> onlynet;
        // Whether the controller asks for the listeners and then replaces the onion proxy; with
        // -onion set it does neither.
        bool asks_socks;
        // Whether the address ends up among the node's local addresses, which is separate from
        // being published: the ipv4 row publishes the service but does not register it.
        bool registered;
    };
    const std::vector<Row> rows{
        {"-onion set", "127.0.0.1:9999", std::nullopt, false, true},
        {"-onlynet=ipv4", "", "ipv4", true, false},
        {"-onlynet=onion", "", "onion", true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Fresh();
        gArgs.ForceSetArg("-onion", row.onion);
        if (row.onlynet) {
            gArgs.ForceSetArg("-onlynet", *row.onlynet);
            // As start-up leaves it: only the named networks reachable.
            g_reachable_nets.Remove(NET_ONION);
        }
        const CService sentinel = LookupNumeric("127.0.0.9", 1);
        ASSERT_TRUE(SetProxy(NET_ONION, Proxy{sentinel}));
        Start(TorResponderScript{});
        ASSERT_TRUE(RunUntil([&] { return Published(); }));
        const auto sent = Received(0);
        EXPECT_EQ(std::count(sent.begin(), sent.end(), "GETINFO net/listeners/socks"), row.asks_socks ? 1 : 0);
        EXPECT_EQ(sent.back().rfind("ADD_ONION ", 0), 0u);
        Proxy proxy;
        ASSERT_TRUE(GetProxy(NET_ONION, proxy));
        EXPECT_EQ(proxy.proxy.ToStringAddrPort(), row.asks_socks ? "127.0.0.1:9050" : "127.0.0.9:1");
        // Both -onlynet rows start with the onion network removed. In the onion row the address is
        // registered all the same, so the controller must have made the network reachable again
        // first.
        EXPECT_EQ(IsKnownLocalAddress(OnionService()), row.registered);
    }
}

TEST_F(TorResponderTest, ClosesMidExchangeDropWaitingHandlers)
{
    // Connection 0 ends right after PROTOCOLINFO, connection 1 halfway through its reply;
    // connection 2 answers in full, and its first reply must meet its own PROTOCOLINFO.
    TorResponderScript script;
    // Differs from the NULL that connection 1 offers, so a reply matched to the wrong request
    // would show: with a password set, NULL leads to no AUTHENTICATE at all.
    script.methods = "HASHEDPASSWORD";
    script.override_answer = [](size_t conn, const std::string& line) -> std::optional<std::optional<std::string>> {
        // The outer optional is filled and the inner one empty, which closes the connection
        // without an answer.
        if (conn == 0 && line == "PROTOCOLINFO 1") return std::optional<std::string>{};
        // Both lines carry "250-", the mark of a reply that goes on, so the controller is still
        // waiting for the closing "250 " line when the connection ends.
        if (conn == 1 && line == "PROTOCOLINFO 1") return std::optional<std::string>{"250-PROTOCOLINFO 1\r\n250-AUTH METHODS=NULL\r\n"};
        return std::nullopt;
    };
    gArgs.ForceSetArg("-torpassword", "pw");
    Start(script);
    ASSERT_TRUE(RunUntil([&] { return event_pending(m_controller->ReconnectEvent(), EV_TIMEOUT, nullptr); }));
    FireReconnect();
    // Connection 1 must have sent its request before it is cut off, or there would be no waiting
    // handler to drop.
    ASSERT_TRUE(RunUntil([&] { return ReceivedCount(1) == 1; }));
    m_responder->Hangup(1);
    ASSERT_TRUE(RunUntil([&] { return event_pending(m_controller->ReconnectEvent(), EV_TIMEOUT, nullptr); }));
    FireReconnect();
    ASSERT_TRUE(RunUntil([&] { return Published(); }));
    // The first two connections carried one line each: nothing was sent after the close or on the
    // strength of the half reply.
    EXPECT_EQ(Received(0), (std::vector<std::string>{"PROTOCOLINFO 1"}));
    EXPECT_EQ(Received(1), (std::vector<std::string>{"PROTOCOLINFO 1"}));
    EXPECT_EQ(Received(2), (std::vector<std::string>{"PROTOCOLINFO 1", "AUTHENTICATE \"pw\"", "GETINFO net/listeners/socks",
                                                     "ADD_ONION NEW:ED25519-V3 Port=" + std::to_string(Params().GetDefaultPort()) + ",127.0.0.1:18454"}));
}

TEST_F(TorResponderTest, OverlongLineWithdrawsTheAddressAndReconnects)
{
    LogCapture log;
    Start(TorResponderScript{});
    ASSERT_TRUE(RunUntil([&] { return Published(); }));
    ASSERT_TRUE(IsKnownLocalAddress(OnionService()));
    // Shows that the timer is idle while connected, so finding it armed further down is the work
    // of the disconnect.
    ASSERT_FALSE(event_pending(m_controller->ReconnectEvent(), EV_TIMEOUT, nullptr));
    // One byte over the limit and without a line end, so the limit is met while the line is still
    // being collected.
    m_responder->Push(0, std::string(TorControlConnection::MAX_LINE_LENGTH + 1, 'x'));
    ASSERT_TRUE(RunUntil([&] { return !Published(); }));
    // The address must be withdrawn along with the connection, since tor drops an onion service
    // when the control connection that created it closes.
    EXPECT_FALSE(IsKnownLocalAddress(OnionService()));
    EXPECT_EQ(log.Matching("tor: Disconnecting because MAX_LINE_LENGTH exceeded").size(), 1u);
    EXPECT_TRUE(event_pending(m_controller->ReconnectEvent(), EV_TIMEOUT, nullptr));
    // The next connection publishes again.
    FireReconnect();
    ASSERT_TRUE(RunUntil([&] { return Published(); }));
    EXPECT_TRUE(IsKnownLocalAddress(OnionService()));
}

TEST_F(TorResponderTest, NewKeyRequestIsNeverStored)
{
    TorResponderScript script;
    // Neither a PrivateKey line here nor a stored key beforehand, so there is nothing the
    // controller could write.
    script.add_onion_reply = "250-ServiceID=" + ResponderServiceId() + "\r\n250 OK\r\n";
    Start(script);
    ASSERT_TRUE(RunUntil([&] { return Published(); }));
    // access returns 0 for a file that exists, so a non-zero result means that no key file was
    // made.
    EXPECT_NE(access(KeyFile().c_str(), F_OK), 0);
    m_responder->Hangup(0);
    ASSERT_TRUE(RunUntil([&] { return !Published(); }));
    FireReconnect();
    ASSERT_TRUE(RunUntil([&] { return Published(); }));
    // The second connection asks for a new key again. The text of the first request must not be
    // taken for a key and offered or saved as one.
    EXPECT_EQ(Received(1).back().rfind("ADD_ONION NEW:ED25519-V3 Port=", 0), 0u);
    EXPECT_NE(access(KeyFile().c_str(), F_OK), 0);
}

TEST_F(TorResponderTest, ReplyWithoutServiceIdLogsNoKey)
{
    LogCapture log;
    TorResponderScript script;
    // The key comes without a ServiceID. The reply is then logged line by line, and that output
    // must not give the key away.
    script.add_onion_reply = "250-PrivateKey=" + RESPONDER_KEY + "\r\n250-Flags=x\r\n250 OK\r\n";
    Start(script);
    ASSERT_TRUE(RunUntil([&] { return !log.Matching("tor: Error parsing ADD_ONION parameters:").empty(); }));
    // Lines are sanitized (the equals sign goes); the key's value is replaced whole.
    EXPECT_EQ(LinesEndingWith(log, "    PrivateKey***\n").size(), 1u);
    EXPECT_EQ(LinesEndingWith(log, "    Flagsx\n").size(), 1u);
    EXPECT_EQ(LinesEndingWith(log, "    OK\n").size(), 1u);
    // substr(11) drops the "ED25519-V3:" prefix, so the search also finds the key's value when it
    // is logged without its type.
    EXPECT_FALSE(net_test::AnyLineContains(log, RESPONDER_KEY.substr(11)));
    EXPECT_FALSE(Published());
    EXPECT_NE(access(KeyFile().c_str(), F_OK), 0);
}

TEST_F(TorResponderTest, AddOnionRefusals)
{
    struct Row {
        std::string reply;
        std::string log_tail;
    };
    // 510 has a message of its own that suggests an upgrade; other codes are reported by number.
    for (const Row& row : {Row{"510 Unrecognized command\r\n", "tor: Add onion failed with unrecognized command (You probably need to upgrade Tor)\n"},
                           Row{"512 Bad key\r\n", "tor: Add onion failed; error code 512\n"}}) {
        Fresh();
        LogCapture log;
        TorResponderScript script;
        script.add_onion_reply = row.reply;
        Start(script);
        // The refusal is not retried at once, so the log line is the one event to wait for before
        // checking that nothing was published or stored.
        ASSERT_TRUE(RunUntil([&] { return !LinesEndingWith(log, row.log_tail).empty(); }));
        EXPECT_FALSE(Published());
        EXPECT_NE(access(KeyFile().c_str(), F_OK), 0);
    }
}

TEST_F(TorResponderTest, RefusedConnectionsBackOff)
{
    // A port nothing listens on: each attempt fails and the wait grows.
    net_test::TestListener placeholder = net_test::TestListener::Tcp("127.0.0.1");
    const uint16_t closed_port = placeholder.Port();
    placeholder.Close();
    // Made directly and not through Start, which would bring up a responder to connect to.
    m_controller = std::make_unique<TorController>(m_base, "127.0.0.1:" + std::to_string(closed_port), DefaultOnionServiceTarget(18454));
    std::vector<float> delays;
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(RunUntil([&] { return event_pending(m_controller->ReconnectEvent(), EV_TIMEOUT, nullptr); }));
        // Read before the timer is fired, because the next failed attempt raises it.
        delays.push_back(m_controller->ReconnectDelay());
        FireReconnect();
    }
    // Each wait is 1.5 times the one before, and the first failure already gives 1.5. These values
    // are exact in binary, so floats can be compared for equality here.
    EXPECT_EQ(delays, (std::vector<float>{1.5f, 2.25f, 3.375f, 5.0625f}));
}

TEST(TorControlStartStop, InterruptAndStopWithoutStartDoNothing)
{
    LogCapture log;
    // No thread has been started, so both calls have to return at once and leave the log empty of
    // controller lines.
    InterruptTorControl();
    StopTorControl();
    EXPECT_TRUE(log.Matching("tor:").empty());
}

TEST(TorControlStartStop, StopDuringReconnectWaitReturns)
{
    // These tests do without the fixture, so the chain and data directory are set here, before
    // StartTorControl brings up a thread that reads them.
    SelectParams(ChainType::MAIN);
    net_test::TempDir dir;
    gArgs.ForceSetArg("-datadir", dir.Path());
    gArgs.ClearPathCache();
    net_test::TestListener placeholder = net_test::TestListener::Tcp("127.0.0.1");
    const uint16_t closed_port = placeholder.Port();
    placeholder.Close();
    gArgs.ForceSetArg("-torcontrol", "127.0.0.1:" + std::to_string(closed_port));
    LogCapture log;
    net_test::DebugCategories debug{"tor"};
    StartTorControl(DefaultOnionServiceTarget(18454));
    // The controller runs on its own thread here, so its progress is read from the log. The bound
    // on the loop turns a missing line into a failed check below and not into a hang.
    for (int i = 0; i < 2000 && log.Matching("Not connected to Tor control port").empty(); ++i) net_test::DaemonProcess::PollPause();
    EXPECT_FALSE(log.Matching("Not connected to Tor control port").empty());
    // Interrupt first, then stop: the interrupt ends the event loop, and StopTorControl waits for
    // the thread. If the pending reconnect kept the loop alive, the second call would not return.
    InterruptTorControl();
    StopTorControl();
    EXPECT_EQ(LinesEndingWith(log, "tor: Thread interrupt\n").size(), 1u);
    // Restored because the options outlive this test, and the closed port must not become the
    // target of a later one.
    gArgs.ForceSetArg("-torcontrol", DEFAULT_TOR_CONTROL);
    gArgs.ForceSetArg("-datadir", "");
    gArgs.ClearPathCache();
}

TEST(TorControlStartStop, DefaultTarget)
{
    // The caller's port on loopback: the target that tor forwards onion traffic to.
    EXPECT_EQ(DefaultOnionServiceTarget(8344).ToStringAddrPort(), "127.0.0.1:8344");
    EXPECT_EQ(DEFAULT_TOR_CONTROL, "127.0.0.1:9051");
}

} // namespace
