#include <httprpc.h>
#include <rpc/request.h>
#include <test/rpc/rpc_test_util.h>
#include <test/util/command_output.h>
#include <test/util/file_size_limit.h>
#include <test/util/log_capture.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include <util/string.h>

#include <sys/stat.h>

namespace {

using rpc_test::BasicAuth;
using rpc_test::Options;
using rpc_test::OptionsScope;
using rpc_test::TempDir;

std::string ReadFile(const fs::path& path)
{
    std::ifstream in{path, std::ios::binary};
    return std::string{std::istreambuf_iterator<char>{in}, {}};
}

mode_t ModeOf(const fs::path& path)
{
    struct stat st{};
    return ::stat(fs::PathToString(path).c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

/** Options with the data directory in a temp dir, on regtest. */
class AuthTest : public ::testing::Test
{
protected:
    void SetUp() override { SelectBaseParams(ChainType::REGTEST); }
    void Use(Options options)
    {
        options.emplace_back("-datadir", fs::PathToString(m_dir.Path()));
        fs::create_directories(m_dir.Path() / "regtest");
        m_options.reset();
        m_options.emplace(options);
    }
    fs::path Cookie() const { return m_dir.Path() / "regtest" / ".cookie"; }

    TempDir m_dir;
    std::optional<OptionsScope> m_options;
    LogCapture m_log;
};

TEST_F(AuthTest, CookieIsOwnerOnlyWhateverTheUmaskAndNewEachStart)
{
    std::set<std::string> cookies;
    for (const mode_t mask : {mode_t{077}, mode_t{022}}) {
        const mode_t old = ::umask(mask);
        Use({});
        ASSERT_TRUE(InitRPCAuthentication(RPCAuthOptionsFromArgs(gArgs)));
        ::umask(old);
        EXPECT_EQ(ModeOf(Cookie()), 0600U) << mask;
        const std::string cookie = ReadFile(Cookie());
        ASSERT_EQ(cookie.size(), 75U);
        EXPECT_EQ(cookie.substr(0, 11), "__cookie__:");
        EXPECT_EQ(cookie.find_first_not_of("0123456789abcdef", 11), std::string::npos);
        cookies.insert(cookie);
        EXPECT_FALSE(fs::exists(m_dir.Path() / "regtest" / ".cookie.tmp"));
    }
    EXPECT_EQ(cookies.size(), 2U);
    EXPECT_EQ(m_log.Matching("Permissions used for cookie: rw-------").size(), 2U);
}

TEST_F(AuthTest, CookiePermissionWords)
{
    const mode_t old = ::umask(077);
    struct Row {
        const char* word;
        bool ok;
        mode_t mode;
        const char* symbolic;
    };
    const Row rows[] = {
        {"owner", true, 0600, "rw-------"}, {"group", true, 0640, "rw-r-----"}, {"all", true, 0644, "rw-r--r--"},
        {"Group", false, 0, nullptr},       {"", false, 0, nullptr},
    };
    for (const auto& row : rows) {
        std::error_code ec;
        fs::remove(Cookie(), ec);
        Use({{"-rpccookieperms", row.word}});
        EXPECT_EQ(InitRPCAuthentication(RPCAuthOptionsFromArgs(gArgs)), row.ok) << row.word;
        if (row.ok) {
            EXPECT_EQ(ModeOf(Cookie()), row.mode) << row.word;
            EXPECT_EQ(m_log.Matching(std::string{"Permissions used for cookie: "} + row.symbolic).size(), 1U) << row.word;
        } else {
            EXPECT_FALSE(fs::exists(Cookie())) << row.word;
            EXPECT_EQ(m_log.Matching(std::string{"Invalid -rpccookieperms="} + row.word +
                                     "; must be one of 'owner', 'group', or 'all'.")
                          .size(),
                      1U);
        }
    }
    ::umask(old);
}

TEST_F(AuthTest, CookieInAMissingDirectoryFailsAtOpening)
{
    Use({{"-rpccookiefile", fs::PathToString(m_dir.Path() / "nowhere" / "c")}});
    EXPECT_FALSE(InitRPCAuthentication(RPCAuthOptionsFromArgs(gArgs)));
    EXPECT_EQ(m_log.Matching("Unable to open cookie authentication file " +
                             fs::PathToString(m_dir.Path() / "nowhere" / "c.tmp") + " for writing")
                  .size(),
              1U);
}

TEST_F(AuthTest, FailedCookieWriteFailsTheSetUpAndKeepsTheOlderCookie)
{
    Use({});
    ASSERT_TRUE(GenerateAuthCookie(Cookie(), nullptr));
    const std::string older = ReadFile(Cookie());
    const fs::path tmp = m_dir.Path() / "regtest" / ".cookie.tmp";
    // As on a full disk: the child's files cannot grow past 10 bytes.
    const int code = test_util::RunUnderFileSizeLimit(10, [&] {
        LogCapture log;
        std::string cookie;
        if (GenerateAuthCookie(Cookie(), &cookie)) return 10;
        if (!cookie.empty()) return 11;
        if (log.Matching("Unable to write cookie authentication file " + fs::PathToString(tmp)).size() != 1) return 12;
        return 0;
    });
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(fs::exists(tmp));
    EXPECT_EQ(ReadFile(Cookie()), older);
}

TEST_F(AuthTest, ReaderSeesOnlyWholeCookiesWhileTheyAreRewritten)
{
    Use({});
    ASSERT_TRUE(GenerateAuthCookie(Cookie(), nullptr));
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::atomic<int> reads{0};
    std::thread reader{[&] {
        while (!done) {
            const std::string c = ReadFile(Cookie());
            if (c.size() != 75 || c.compare(0, 11, "__cookie__:") != 0) ++bad;
            ++reads;
        }
    }};
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(GenerateAuthCookie(Cookie(), nullptr));
    done = true;
    reader.join();
    EXPECT_EQ(bad, 0);
    EXPECT_GT(reads, 0);
}

/** In a fresh process: another process's cookie stays, this one's own goes, and it is the
 *  file written that goes, even after the settings that named it have changed. */
[[noreturn]] void DeleteOnlyOwnCookie()
{
    SelectBaseParams(ChainType::REGTEST);
    TempDir dir;
    fs::create_directories(dir.Path() / "regtest");
    fs::create_directories(dir.Path() / "elsewhere" / "regtest");
    std::optional<OptionsScope> options{std::in_place, Options{{"-datadir", fs::PathToString(dir.Path())}}};
    const fs::path cookie{CookieFilePath(gArgs)};
    if (cookie != dir.Path() / "regtest" / ".cookie") std::_Exit(2);
    std::ofstream{cookie} << "someone else's";
    DeleteAuthCookie();
    const bool kept = fs::exists(cookie);
    if (!GenerateAuthCookie(cookie, nullptr)) std::_Exit(3);
    // Settings that now name another file: the written one is still the one removed.
    options.reset();
    options.emplace(Options{{"-datadir", fs::PathToString(dir.Path() / "elsewhere")}});
    std::ofstream{CookieFilePath(gArgs)} << "not ours";
    DeleteAuthCookie();
    const bool others_kept = fs::exists(dir.Path() / "elsewhere" / "regtest" / ".cookie");
    std::_Exit(!kept ? 4 : !others_kept ? 5 : fs::exists(cookie) ? 6 : 0);
}

TEST(DeleteAuthCookieTest, RemovesOnlyTheFileThisProcessWrote)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(DeleteOnlyOwnCookie(), ::testing::ExitedWithCode(0), "");
}

/** The hex HMAC-SHA256 of each password keyed with its salt text, by Python's own modules, in
 *  one run. */
std::vector<std::string> PythonRpcAuthHashes(const std::vector<std::pair<std::string, std::string>>& salt_passwords)
{
    // The system interpreter when there is one: a version manager's shim costs a second a call.
    std::string cmd = std::string{fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"} + " -c 'import hmac, hashlib, sys; a = sys.argv[1:]; "
                      "[print(hmac.new(a[i].encode(), a[i + 1].encode(), hashlib.sha256).hexdigest()) "
                      "for i in range(0, len(a), 2)]'";
    for (const auto& [salt, password] : salt_passwords) cmd += " '" + salt + "' '" + password + "'";
    std::vector<std::string> hashes;
    const auto out = test_util::CommandOutput(cmd);
    if (out) hashes = SplitString(*out, '\n');
    hashes.resize(salt_passwords.size());
    return hashes;
}

TEST_F(AuthTest, CredentialRows)
{
    const auto hashes = PythonRpcAuthHashes({{"ab", "pw:with:colons"}, {"s2", "second"}});
    const std::string& hash = hashes[0];
    const std::string& hash2 = hashes[1];
    ASSERT_EQ(hash.size(), 64U);
    std::string upper = hash;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    Use({{"-rpcpassword", "secret"},
         {"-rpcauth", "alice:ab$" + hash},
         {"-rpcauth", "alice:s2$" + hash2},
         {"-rpcauth", "carol:ab$" + upper}});
    ASSERT_TRUE(InitRPCAuthentication(RPCAuthOptionsFromArgs(gArgs)));
    const auto basic = [](const std::string& s) { return "Basic " + EncodeBase64(s); };
    struct Row {
        std::string header;
        bool ok;
        const char* user;
    };
    const Row rows[] = {
        // -rpcpassword without -rpcuser: an empty user name and the password.
        {basic(":secret"), true, ""},
        {basic("x:secret"), false, "x"},
        {basic("alice:pw:with:colons"), true, "alice"},
        {basic("alice:second"), true, "alice"},
        {basic("alice:pw"), false, "alice"},
        {basic("carol:pw:with:colons"), false, "carol"},
        {basic("alicepw"), false, ""},
        {"Basic  \t" + EncodeBase64(":secret") + " \r\n", true, ""},
        {"basic " + EncodeBase64(":secret"), false, ""},
        {"Basic" + EncodeBase64(":secret"), false, ""},
        {"Basic !!!!", false, ""},
    };
    for (const auto& row : rows) {
        std::string user;
        EXPECT_EQ(CheckRPCCredentials(row.header, user), row.ok) << row.header;
        EXPECT_EQ(user, row.user) << row.header;
    }
    EXPECT_EQ(m_log.Matching("Using rpcauth authentication.").size(), 1U);
}

TEST_F(AuthTest, MalformedRpcauthFailsTheSetUp)
{
    for (const char* value : {"alice", "alice:a:b$c", "alice:ab$c$d", "alice:abc"}) {
        Use({{"-rpcpassword", "secret"}, {"-rpcauth", value}});
        EXPECT_FALSE(InitRPCAuthentication(RPCAuthOptionsFromArgs(gArgs))) << value;
    }
    Use({{"-rpcpassword", "secret"}, {"-rpcauth", "alice:$"}});
    EXPECT_TRUE(InitRPCAuthentication(RPCAuthOptionsFromArgs(gArgs)));
    EXPECT_EQ(m_log.Matching("Invalid -rpcauth argument.").size(), 4U);
}

TEST_F(AuthTest, ConstantTimeEqualCases)
{
    EXPECT_TRUE(ConstantTimeEqual("", ""));
    EXPECT_FALSE(ConstantTimeEqual("a", ""));
    EXPECT_FALSE(ConstantTimeEqual("", "a"));
    EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
    EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
    // Cycling over b must not make a repeat of b equal to it.
    EXPECT_FALSE(ConstantTimeEqual("abab", "ab"));
    EXPECT_FALSE(ConstantTimeEqual("ab", "abab"));
}

class AllowListTest : public rpc_test::JsonRpcTest
{
};

TEST_F(AllowListTest, ListsIntersectAndUnlistedUsersFollowTheDefault)
{
    const std::string salt_hash = "ab$" + PythonRpcAuthHashes({{"ab", "pw"}})[0];
    ASSERT_TRUE(StartAll({{"-rpcauth", "alice:" + salt_hash},
                          {"-rpcauth", "bob:" + salt_hash},
                          {"-rpcwhitelist", "alice:count,echo, number"},
                          {"-rpcwhitelist", "alice:echo,number"},
                          {"-rpcwhitelist", "bob"}}));
    const std::string cookie = ReadFile(m_datadir.Path() / "regtest" / ".cookie");
    std::string changed = cookie;
    changed.back() = changed.back() == '0' ? '1' : '0';
    const std::string alice = BasicAuth("alice:pw");
    const auto r = rpc_test::CurlMany(
        Port(), {
                    {"/", R"({"method":"echo","id":1})", {alice}, {}},
                    {"/", R"({"method":"count","id":1})", {alice}, {}},
                    {"/", R"([{"method":"echo"},{"method":"number"}])", {alice}, {}},
                    {"/", R"([{"method":"echo"},{"method":"count"}])", {alice}, {}},
                    {"/", R"([{"method":"echo"},7])", {alice}, {}},
                    {"/", R"([{"method":"echo"},{"params":[]}])", {alice}, {}},
                    {"/", R"({"method":"echo","id":1})", {BasicAuth("bob:pw")}, {}},
                    // Unlisted users, the cookie's included, are refused by default once lists exist.
                    {"/", R"({"method":"echo","id":1})", {BasicAuth(cookie)}, {}},
                    {"/", R"({"method":"echo","id":1})", {BasicAuth(changed)}, {}},
                });
    EXPECT_EQ(r[0].status, 200);
    EXPECT_EQ(r[1].status, 403);
    EXPECT_EQ(r[2].status, 200);
    EXPECT_EQ(r[3].status, 403);
    EXPECT_EQ(r[4].status, 400);
    EXPECT_EQ(r[4].body, R"({"result":null,"error":{"code":-32600,"message":"Invalid Request object"},"id":null})"
                         "\n");
    EXPECT_EQ(r[5].status, 500);
    EXPECT_EQ(r[6].status, 403);
    EXPECT_EQ(r[7].status, 403);
    EXPECT_EQ(r[8].status, 401);
    for (size_t i : {1, 3, 6, 7}) EXPECT_EQ(r[i].body, "") << i;
    EXPECT_EQ(m_table->count, 0);
    EXPECT_EQ(m_log.Matching("RPC User alice not allowed to call method count").size(), 2U);
    EXPECT_EQ(m_log.Matching("RPC User bob not allowed to call method echo").size(), 1U);
    EXPECT_EQ(m_log.Matching("RPC User __cookie__ not allowed to call any methods").size(), 1U);
}

TEST_F(AllowListTest, CookieAndRpcauthTogetherWithDefaultOff)
{
    const std::string salt_hash = "ab$" + PythonRpcAuthHashes({{"ab", "pw"}})[0];
    ASSERT_TRUE(StartAll({{"-rpcauth", "alice:" + salt_hash},
                          {"-rpcwhitelist", "alice:number"},
                          {"-rpcwhitelistdefault", "0"}}));
    const std::string cookie = ReadFile(m_datadir.Path() / "regtest" / ".cookie");
    const auto r = rpc_test::CurlMany(Port(), {
                                                  {"/", R"({"method":"count","id":1})", {BasicAuth(cookie)}, {}},
                                                  {"/", R"({"method":"number","id":1})", {BasicAuth("alice:pw")}, {}},
                                                  {"/", R"({"method":"count","id":1})", {BasicAuth("alice:pw")}, {}},
                                              });
    EXPECT_EQ(r[0].status, 200);
    EXPECT_EQ(r[0].body, "{\"result\":1,\"error\":null,\"id\":1}\n");
    EXPECT_EQ(r[1].status, 200);
    EXPECT_EQ(r[2].status, 403);
}

} // namespace
