#ifndef VORLENT_TEST_RPC_RPC_TEST_UTIL_H
#define VORLENT_TEST_RPC_RPC_TEST_UTIL_H

// JSON-RPC on the running HTTP server over a toy command table, and curl as the client.

#include <httprpc.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <test/rpc/http_test_util.h>
#include <test/util/command_output.h>
#include <util/strencodings.h>

#include <any>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace rpc_test {

/** A temporary directory, removed with everything in it. */
class TempDir
{
public:
    TempDir()
    {
        char tmpl[] = "/tmp/vk_rpc_XXXXXX";
        m_path = fs::PathFromString(::mkdtemp(tmpl));
    }
    ~TempDir()
    {
        std::error_code ec;
        fs::remove_all(m_path, ec);
    }
    const fs::path& Path() const { return m_path; }

private:
    fs::path m_path;
};

struct CurlReply {
    int status{0};
    std::string headers;
    std::string body;
};

/** Basic credentials for "name:password". */
inline std::string BasicAuth(const std::string& user_password)
{
    return "Authorization: Basic " + EncodeBase64(user_password);
}

struct CurlRequest {
    std::string target{"/"};
    /** POSTed when given. */
    std::optional<std::string> body;
    std::vector<std::string> headers;
    std::string method;
};

/** The requests by one curl process, one transfer each (on one kept-alive connection where the
 *  server allows); no proxy and no configuration file. */
inline std::vector<CurlReply> CurlMany(uint16_t port, const std::vector<CurlRequest>& requests)
{
    TempDir dir;
    const std::string d = fs::PathToString(dir.Path());
    std::string cmd = "curl -q -s --noproxy '*'";
    for (size_t i = 0; i < requests.size(); ++i) {
        const CurlRequest& r = requests[i];
        const std::string n = d + "/" + std::to_string(i);
        if (i > 0) cmd += " --next";
        cmd += " -o " + n + ".body -D " + n + ".headers -w '%{http_code}\\n'";
        if (r.body) {
            std::ofstream{n + ".request", std::ios::binary} << *r.body;
            cmd += " -H 'Content-Type: application/json' --data-binary @" + n + ".request";
        }
        for (const auto& h : r.headers) cmd += " -H '" + h + "'";
        if (!r.method.empty()) cmd += " -X " + r.method;
        cmd += " 'http://127.0.0.1:" + std::to_string(port) + r.target + "'";
    }
    std::vector<CurlReply> replies(requests.size());
    const auto out = test_util::CommandOutput(cmd);
    if (!out) return replies;
    const auto slurp = [](const std::string& path) {
        std::ifstream in{path, std::ios::binary};
        return std::string{std::istreambuf_iterator<char>{in}, {}};
    };
    size_t pos = 0;
    for (size_t i = 0; i < requests.size() && pos < out->size(); ++i) {
        const size_t eol = out->find('\n', pos);
        replies[i].status = std::stoi(out->substr(pos, eol - pos));
        pos = eol == std::string::npos ? out->size() : eol + 1;
        const std::string n = d + "/" + std::to_string(i);
        replies[i].body = slurp(n + ".body");
        replies[i].headers = slurp(n + ".headers");
    }
    return replies;
}

inline CurlReply Curl(uint16_t port, const std::string& target, const std::optional<std::string>& body,
                      const std::vector<std::string>& headers = {}, const std::string& method = {})
{
    return CurlMany(port, {CurlRequest{target, body, headers, method}}).front();
}

/** The toy table: echo, count, uri, wait, and one failure of each kind. Registered for the
 *  fixture's life; the warm-up is over (once per process). */
class ToyTable
{
public:
    ToyTable()
    {
        using P = std::vector<std::pair<std::string, bool>>;
        const auto add = [&](const std::string& name, CRPCCommand::Handler h, P params = {}) {
            m_commands.push_back(std::make_unique<CRPCCommand>("test", name, std::move(h), std::move(params), 0));
            tableRPC.appendCommand(name, m_commands.back().get());
        };
        add("echo", [](const JSONRPCRequest& r, UniValue& result, bool) { result = r.params; return true; },
            P{{"a", false}, {"b", false}, {"c", false}});
        add("count", [this](const JSONRPCRequest&, UniValue& result, bool) {
            result = ++count;
            return true;
        });
        add("number", [](const JSONRPCRequest&, UniValue& result, bool) {
            result = 42;
            return true;
        });
        add("hold", [](const JSONRPCRequest&, UniValue& result, bool) {
            // A call that keeps its worker busy for a while, as real commands do.
            std::this_thread::sleep_for(std::chrono::milliseconds{1});
            result = 1;
            return true;
        });
        add("uri", [](const JSONRPCRequest& r, UniValue& result, bool) {
            result = r.uri + " " + r.auth_user;
            return true;
        });
        add("jsonerror", [](const JSONRPCRequest&, UniValue&, bool) -> bool {
            throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "bad");
        });
        add("typeerror", [](const JSONRPCRequest&, UniValue&, bool) -> bool { throw UniValue::type_error("wrong type"); });
        add("runtime", [](const JSONRPCRequest&, UniValue&, bool) -> bool { throw std::runtime_error("boom"); });
        if (RPCIsInWarmup(nullptr)) SetRPCWarmupFinished();
    }
    ~ToyTable()
    {
        for (const auto& c : m_commands) tableRPC.removeCommand(c->name, c.get());
    }

    std::atomic<int> count{0};

private:
    std::vector<std::unique_ptr<CRPCCommand>> m_commands;
};

/** The server with the JSON-RPC handler on the toy table; the data directory is a temp dir. */
class JsonRpcTest : public HttpServerTest
{
protected:
    void SetUp() override
    {
        HttpServerTest::SetUp();
        m_table = std::make_unique<ToyTable>();
    }
    void TearDown() override
    {
        StopAll();
        m_table.reset();
        HttpServerTest::TearDown();
    }
    /** context is what each request carries: a node context pointer in the node's tests. */
    bool StartAll(Options options, const std::any& context = {})
    {
        options.emplace_back("-datadir", fs::PathToString(m_datadir.Path()));
        fs::create_directories(m_datadir.Path() / "regtest");
        if (!InitServer(std::move(options), /*start=*/false)) return false;
        m_rpc_started = StartHTTPRPC(context, RPCAuthOptionsFromArgs(gArgs));
        if (!m_rpc_started) return false;
        StartHTTPServer();
        return true;
    }
    void StopAll()
    {
        if (m_inited) InterruptHTTPServer();
        if (m_rpc_started) StopHTTPRPC();
        m_rpc_started = false;
        StopServer();
    }

    TempDir m_datadir;
    std::unique_ptr<ToyTable> m_table;
    bool m_rpc_started{false};
};

} // namespace rpc_test

#endif // VORLENT_TEST_RPC_RPC_TEST_UTIL_H
