// The REST endpoints on the real HTTP server over loopback, in front of a regtest node over the
// reference chain with a stale fork, a header-only block, pool transactions and the transaction
// and basic filter indexes. Bodies are checked against bytes assembled here from the builder's
// blocks, the filter model in tools/ and the matching JSON-RPC answers; every refusal by its
// exact status and text, and the server goes on serving after each.
#include <rest.h>

#include <blockfilter.h>
#include <clientversion.h>
#include <consensus/merkle.h>
#include <core_io.h>
#include <crypto/hex_base.h>
#include <httpserver.h>
#include <index/txindex.h>
#include <interfaces/chain.h>
#include <rpc/server.h>
#include <streams.h>
#include <test/index/index_fixture.h>
#include <test/init/rpc_answer_util.h>
#include <test/init/rpc_index_node.h>
#include <test/init/rpc_test_node.h>
#include <test/rpc/http_test_util.h>
#include <test/util/command_output.h>
#include <test/util/log_capture.h>
#include <test/util/tempdir.h>
#include <util/strencodings.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace rest_tests {
using rpc_test::HttpReply;
using rpc_test::Json;
using rpc_test::Quoted;
using rpc_test::RawClient;
using rpc_test::RequestText;
using rpc_test::RpcTestNode;

/** The HTTP server on a loopback port the system picks; the REST endpoints registered over the
 *  context when one is given. */
class RestServer
{
public:
    // Registers the endpoints between InitHTTPServer and StartHTTPServer, so they are in place
    // before requests are served. The two kinds of emptiness differ: std::nullopt leaves REST
    // unregistered, while an empty std::any registers the endpoints over a context that holds
    // nothing.
    explicit RestServer(std::optional<std::any> context)
    {
        // The server's default port comes from the selected base parameters.
        rpc_test::RegTestParams();
        // Port 0 asks the system for a free port, so tests running side by side do not collide. It
        // must be set before HTTPServerOptionsFromArgs reads the arguments; the port actually
        // bound is read back through HTTPBoundPortsForTesting.
        gArgs.ForceSetArg("-rpcport", "0");
        m_inited = InitHTTPServer(m_interrupt, HTTPServerOptionsFromArgs(gArgs));
        EXPECT_TRUE(m_inited);
        if (context && m_inited) {
            StartREST(*context);
            m_rest = true;
        }
        if (m_inited) StartHTTPServer();
    }
    // Interrupts both layers before stopping either, and stops REST before the HTTP server beneath
    // it. The two flags skip the steps whose start never took place.
    ~RestServer()
    {
        if (m_inited) InterruptHTTPServer();
        InterruptREST();
        if (m_rest) StopREST();
        if (m_inited) StopHTTPServer();
        // Removes the forced port so that it does not carry over into the next test of this
        // process. The settings map keys options without their dash.
        gArgs.LockSettings([](common::Settings& s) { s.forced_values.erase("rpcport"); });
    }
    RestServer(const RestServer&) = delete;
    RestServer& operator=(const RestServer&) = delete;

    // Opens a new connection for each request, so one that ends badly cannot affect the next. A
    // failure to connect, send or read yields a default-constructed reply, which then shows up in
    // the caller's comparison. The reader is told about HEAD because such a reply has headers but
    // no body.
    HttpReply Ask(const std::string& method, const std::string& target, const std::string& body = {})
    {
        // The list of bound ports must not be empty here, which holds only after the server has
        // bound successfully.
        RawClient client{HTTPBoundPortsForTesting().back()};
        if (!client.Connected() || !client.Send(RequestText(method, target, body))) return {};
        return client.ReadReply(method == "HEAD").value_or(HttpReply{});
    }
    HttpReply Get(const std::string& target) { return Ask("GET", target); }
    uint16_t Port() const { return HTTPBoundPortsForTesting().back(); }

private:
    // A member rather than a local, because the server runs after the constructor returns. Members
    // are destroyed after the destructor's body, so it still exists while the server stops.
    util::SignalInterrupt m_interrupt;
    bool m_inited{false};
    bool m_rest{false};
};

std::string ContentType(const HttpReply& reply)
{
    // Exactly one header is expected. None or several give a text such as "(0 values)" or "(2
    // values)", which matches no real type and so fails the comparison with the count in view.
    const auto values{reply.Headers("Content-Type")};
    return values.size() == 1 ? values[0] : "(" + std::to_string(values.size()) + " values)";
}

/** Status, content type and body in one text, so a mismatch shows all three. */
std::string Shown(const HttpReply& reply) { return std::to_string(reply.status) + " " + ContentType(reply) + " " + reply.body; }
// Refusals end in CRLF while successful text ends in a single newline, so the two helpers must not
// be swapped. Error(404, "x not found") gives "404 text/plain x not found\r\n".
std::string Error(int status, const std::string& text) { return std::to_string(status) + " text/plain " + text + "\r\n"; }
std::string Ok(const char* type, const std::string& body) { return std::string{"200 "} + type + " " + body; }
// Adds nothing after the bytes: a binary body has to match exactly, without a closing newline.
std::string OkBin(const std::string& bytes) { return Ok("application/octet-stream", bytes); }
// Takes raw bytes, not hex: the bytes 01 ff become "01ff\n". Empty input gives a body of one
// newline, which is what a headers request for an unknown block answers.
std::string OkHex(const std::string& bytes) { return Ok("text/plain", HexStr(bytes) + "\n"); }
std::string OkJson(const std::string& json) { return Ok("application/json", json + "\n"); }
// The refusal of an endpoint that serves all three formats; its list has to agree with
// ListDataFormats. Endpoints that serve JSON alone use the other text, below.
std::string UnservedFormat() { return Error(404, "output format not found (available: .bin, .hex, .json)"); }
std::string JsonOnly() { return Error(404, "output format not found (available: json)"); }

// Gives the network serialization as a string. The length is passed explicitly because the bytes
// may contain zeros.
template <typename T>
std::string Serialized(const T& object)
{
    DataStream s;
    s << object;
    return std::string{reinterpret_cast<const char*>(s.data()), s.size()};
}
std::string BlockBytes(const CBlock& block) { return Serialized(SER_WITH_WITNESS(block)); }
// The hash in memory order, as binary answers carry it. GetHex shows the same bytes reversed, so
// the two forms cannot stand in for each other.
std::string Internal(const uint256& hash) { return std::string{reinterpret_cast<const char*>(hash.begin()), hash.size()}; }

// Writes the low bytes of v, least significant first: Le(0x0102, 2) is 02 01. Higher bytes that do
// not fit are dropped, so the caller picks a wide enough size.
std::string Le(uint64_t v, int bytes)
{
    std::string out;
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
    return out;
}
/** A CompactSize as the wire writes it. */
std::string Compact(uint64_t n)
{
    // The shortest form that fits is used: 252 is the single byte fc, 253 becomes fd fd 00, and
    // 65536 becomes fe 00 00 01 00.
    if (n < 253) return Le(n, 1);
    if (n <= 0xffff) return "\xfd" + Le(n, 2);
    if (n <= 0xffffffff) return "\xfe" + Le(n, 4);
    return "\xff" + Le(n, 8);
}

// Wraps the values as the positional parameter array of a JSON-RPC call; an empty list gives an
// empty array.
UniValue Params(const std::vector<UniValue>& values)
{
    UniValue params{UniValue::VType::Array};
    for (const UniValue& v : values) params.push_back(v);
    return params;
}

/** The filter model's (encoded filter, filter header) bytes of each block, from its raw bytes. */
std::vector<std::pair<std::string, std::string>> ModelFilters(const std::vector<std::string>& blocks)
{
    // Holds the script and its input, and has to live until the command below has finished reading
    // them.
    const test_util::TempDir dir;
    const fs::path data{dir.path() / "blocks.txt"};
    const fs::path script{dir.path() / "filters.py"};
    {
        // The inner scope closes the file, and so flushes it, before Python opens it. Each line is
        // one block in hex.
        std::ofstream out{data};
        for (const std::string& block : blocks) out << HexStr(block) << "\n";
    }
    // The output map and the previous header are carried from block to block, so the input must
    // start at genesis and run in height order without gaps. Each header is the double hash of the
    // filter's own double hash followed by the previous header, the first one following 32 zero
    // bytes. The temporary stream closes at the end of this statement, before the script is run.
    std::ofstream{script} << "import sys\n"
                             "sys.path.insert(0, '" VK_SOURCE_DIR "/tools')\n"
                             "import blockfilter_model as m\n"
                             "utxo = {}\n"
                             "prev = bytes(32)\n"
                             "for line in open(sys.argv[1]):\n"
                             "    _, enc = m.block_filter(bytes.fromhex(line.strip()), utxo)\n"
                             "    prev = m.dsha(m.dsha(enc) + prev)\n"
                             "    print(enc.hex(), prev.hex())\n";
    // A command without output becomes an empty text, so it ends in the count mismatch below
    // instead of a crash.
    const std::optional<std::string> out{test_util::CommandOutput(std::string{VK_PYTHON3} + " '" + fs::PathToString(script) + "' '" +
                                                                  fs::PathToString(data) + "'")};
    std::vector<std::pair<std::string, std::string>> filters;
    std::istringstream lines{out.value_or("")};
    std::string filter, header;
    // Each printed line has two words without spaces, so reading by whitespace yields one pair per
    // block.
    while (lines >> filter >> header) {
        const auto f{ParseHex(filter)}, h{ParseHex(header)};
        filters.emplace_back(std::string{f.begin(), f.end()}, std::string{h.begin(), h.end()});
    }
    EXPECT_EQ(filters.size(), blocks.size());
    return filters;
}

/** The reference chain's node with its basic filter index synced, a stale sibling of the tip, a
 *  header-only child of the tip and two pool transactions (a parent spending a confirmed coinbase
 *  and its child), served by REST. The transaction index only where a test asks for it. */
class RestChain : public ::testing::Test
{
protected:
    // Builds the state in a fixed order: stale block, header-only block, pool transactions, then
    // the server. The builder is pointed back at the tip after each side step, since it extends
    // whichever block it was last set to.
    void SetUp() override
    {
        // Holds the clock still, so that a REST answer and the JSON-RPC answer it is compared with
        // cannot differ by the time that passes between the two requests.
        SetMockTime(GetTime());
        m_indexed = std::make_unique<rpc_test::IndexedNode>(rpc_test::IndexOptions{.coin_stats = false});
        RpcTestNode& n{Node()};
        test_chain::TestChainBuilder& builder{n.m_builder};
        tip = n.Tip()->GetBlockHash();
        tip_height = n.Tip()->nHeight;
        // Mining on the tip's parent gives a second block at the tip's height. With no more work
        // than the tip, it is stored without becoming active; the assertion near the end confirms
        // that the tip has not moved.
        builder.BuildOn(n.Tip()->pprev->GetBlockHash());
        stale = builder.Mine();
        EXPECT_TRUE(n.Submit(stale));
        builder.BuildOn(tip);
        header_only = builder.Mine();
        // Only the header is handed over, so the node has an index entry one above the tip but no
        // block data for it.
        EXPECT_NE(test_chain::AcceptHeader(n.Chainman(), *header_only), nullptr);
        builder.BuildOn(tip);
        std::optional<COutPoint> confirmed;
        for (const COutPoint& out : builder.UnspentOfKind(test_chain::OutputKind::P2WPKH)) {
            const Coin coin{builder.FindModelCoin(out)->coin};
            // A coinbase output needs 100 confirmations before it can be spent. With the tip at
            // 200 this takes coinbases up to height 100, one block stricter than needed: one from
            // height 101 could already be spent in block 201. Other outputs qualify at once.
            if (!coin.IsCoinBase() || static_cast<int>(coin.nHeight) <= tip_height - 100) {
                confirmed = out;
                break;
            }
        }
        // A fatal failure in SetUp skips the test's body, but TearDown still runs, so it has to
        // cope with a server that was never made.
        ASSERT_TRUE(confirmed);
        const CAmount value{builder.FindModelCoin(*confirmed)->coin.out.nValue};
        // Splits the coin in two and leaves 1000 as the fee, or 1001 for an odd value because of
        // the integer halving. Output 0 is spent by the child and output 1 stays unspent; the
        // unspent-output test relies on having one of each.
        parent = builder.Spend({*confirmed}, {{test_chain::OutputKind::P2WPKH, value / 2}, {test_chain::OutputKind::P2PKH, value / 2 - 1000}});
        // Also pays 1000. Its input exists only in the pool, so the parent has to be accepted
        // first.
        child = builder.Spend({COutPoint{parent->GetHash(), 0}}, {{test_chain::OutputKind::P2WPKH, value / 2 - 1000}});
        std::string reason;
        EXPECT_TRUE(n.AcceptToPool(parent, &reason)) << reason;
        EXPECT_TRUE(n.AcceptToPool(child, &reason)) << reason;
        builder.BuildOn(tip);
        n.SyncEvents();
        ASSERT_EQ(n.Tip()->GetBlockHash(), tip);
        // Comes last because the endpoints keep working on this context: the node behind it must
        // be complete before requests arrive and must outlive the server.
        server = std::make_unique<RestServer>(std::any{&n.m_context});
    }
    // Takes things down in the reverse order of use: server, transaction index, node. No request
    // can then reach an index or a node that is going away.
    void TearDown() override
    {
        server.reset();
        // The index is a global, so one left behind would let later tests find confirmed
        // transactions they expect to miss. Pending events are worked off after the stop and
        // before the object is freed.
        if (g_txindex) {
            g_txindex->Interrupt();
            g_txindex->Stop();
            Node().SyncEvents();
            g_txindex.reset();
        }
        m_indexed.reset();
        // Zero returns to the system clock for the tests that follow.
        SetMockTime(0);
    }
    // Valid only between SetUp and TearDown, which create and destroy the node.
    RpcTestNode& Node() { return m_indexed->node; }
    // Keeps the index in memory with a cache of 1 << 20 bytes and returns once it has caught up
    // with the chain. A failed assertion leaves only this helper, so the calling test continues.
    void StartTxIndex()
    {
        g_txindex = std::make_unique<TxIndex>(interfaces::MakeChain(Node().m_context), 1 << 20, /*f_memory=*/true);
        ASSERT_TRUE(g_txindex->Init());
        index_test::SyncToEnd(*g_txindex);
    }
    // The lock covers the lookup only; the entry belongs to the block index and stays in place
    // while the node lives. Heights outside the active chain give null, which the callers here
    // avoid by staying between 0 and tip_height.
    const CBlockIndex* Entry(int height)
    {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        return Node().Chainman().ActiveChain()[height];
    }
    /** The builder's block on the active chain at a height (genesis included). */
    const CBlock& BlockAt(int height)
    {
        // Genesis is not a block the builder mined, so it has its own accessor instead of the
        // lookup by hash.
        if (height == 0) return Node().m_builder.Genesis();
        return *Node().m_builder.Block(Entry(height)->GetBlockHash());
    }
    // Returns the result as text, so comparisons with a REST body cover the order of the keys as
    // well as their values.
    std::string Rpc(const std::string& method, const std::vector<UniValue>& params = {}) { return Node().Call(method, Params(params)).write(); }
    std::string Get(const std::string& target) { return Shown(server->Get(target)); }

    std::unique_ptr<rpc_test::IndexedNode> m_indexed;
    std::unique_ptr<RestServer> server;
    // Recorded once in SetUp. Tests on this fixture do not extend the active chain, so the hash
    // and the height stay true for the whole test.
    uint256 tip;
    int tip_height{0};
    // The first is stored at the tip's height but was never connected; the second is known by
    // header alone. Endpoints that serve block data must tell them apart, while those that follow
    // the active chain need not.
    std::shared_ptr<const CBlock> stale, header_only;
    CTransactionRef parent, child;
};

// The text after the last "?" goes first, then a known lower-case suffix. "a.json?b?c.hex" is cut
// to "a.json?b", whose ending is no known format, so all of it stays in the parameter. An unknown
// suffix is kept where a lone final dot is dropped, which is why ".xml" later fails as a bad hash
// and not as a bad format.
TEST(RestFormat, ParseDataFormatSplitsTheSuffixAfterCuttingTheQuery)
{
    const std::string hash(64, 'a');
    const struct {
        std::string in;
        RestDataFormat format;
        std::string param;
    } rows[] = {
        {hash + ".bin", RestDataFormat::BIN, hash},
        {hash + ".hex", RestDataFormat::HEX, hash},
        {hash + ".json", RestDataFormat::JSON, hash},
        {hash, RestDataFormat::NONE, hash},
        {hash + ".", RestDataFormat::NONE, hash},
        {hash + ".JSON", RestDataFormat::NONE, hash + ".JSON"},
        {hash + ".xml", RestDataFormat::NONE, hash + ".xml"},
        {hash + ".json?x=a.b", RestDataFormat::JSON, hash},
        {hash + ".bin?count=5", RestDataFormat::BIN, hash},
        {"a.b.json", RestDataFormat::JSON, "a.b"},
        {"?a.b", RestDataFormat::NONE, ""},
        {"x.", RestDataFormat::NONE, "x"},
        {"", RestDataFormat::NONE, ""},
        {".json", RestDataFormat::JSON, ""},
        {"a.json?b?c.hex", RestDataFormat::NONE, "a.json?b"},
    };
    for (const auto& row : rows) {
        // A non-empty start shows that the function replaces the parameter even when the result is
        // empty.
        std::string param{"left over"};
        EXPECT_EQ(ParseDataFormat(param, row.in), row.format) << row.in;
        EXPECT_EQ(param, row.param) << row.in;
    }
    EXPECT_EQ(ListDataFormats(), ".bin, .hex, .json");
}

TEST(RestFormat, CountAndUtxoReadersRefuseWhatIsNotExactlyTheirForm)
{
    // The accepted range is 1 to 2000 in plain digits. Signs, spaces and hex are refused, and so
    // is 18446744073709551616, which is 2^64 and one past the largest 64-bit value.
    for (const char* bad : {"0", "2001", "-1", "+5", "abc", "", " 5", "5 ", "18446744073709551616", "0x10"}) {
        EXPECT_FALSE(ParseRestCount(bad)) << bad;
    }
    // Leading zeros are allowed: "0005" reads as 5.
    EXPECT_EQ(ParseRestCount("0005"), 5u);
    EXPECT_EQ(ParseRestCount("2000"), 2000u);

    const std::string txid(64, 'b');
    EXPECT_TRUE(RestUtxoUriPieces("").empty());
    EXPECT_TRUE(RestUtxoUriPieces("/").empty());
    // Only the leading slash is dropped. An empty piece in the middle survives the split, so that
    // it is refused later as an outpoint instead of being skipped unnoticed.
    EXPECT_EQ(RestUtxoUriPieces("/a//b"), (std::vector<std::string>{"a", "", "b"}));
    // An outpoint is exactly 64 hex digits, one dash and a decimal index that fits 32 bits.
    // 4294967296 is 2^32, the first index too large.
    for (const std::string& bad : std::vector<std::string>{txid + "--1", txid + "-+1", txid + "-1x", txid + "-4294967296", txid + "-", txid, "-0", txid.substr(1) + "-0",
                                   txid + "-1-2", std::string(63, 'b') + "g-0", ""}) {
        EXPECT_FALSE(ParseRestUtxoUri({bad})) << bad;
    }
    // The largest 32-bit index is still a valid form, whether or not such an output exists, and
    // the outpoints keep the order of the request.
    const auto parsed{ParseRestUtxoUri({"checkmempool", txid + "-4294967295", txid + "-0"})};
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->check_mempool);
    uint256 hash;
    hash.SetHexDeprecated(txid);
    EXPECT_EQ(parsed->outpoints, (std::vector<COutPoint>{{Txid::FromUint256(hash), 4294967295u}, {Txid::FromUint256(hash), 0}}));
    // The flag piece counts only first.
    EXPECT_FALSE(ParseRestUtxoUri({txid + "-0", "checkmempool"}));
}

// While the server warms up, every endpoint refuses with 503 before it looks at the URI; the
// warm-up is process state, so the checks run in a fresh process of their own.
TEST(RestWarmup, EveryEndpointAnswers503WithTheStatus)
{
    // In this style the child process runs the test binary afresh up to this statement, instead of
    // continuing from a fork of a process that may already have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child reports through its exit status, since expectations recorded there would not reach
    // the parent; mismatches are printed to standard error instead. The inner braces matter
    // because std::exit does not destroy locals: the server is shut down before the process ends.
    // Several targets are malformed on purpose and would get a 400 or 404 if the URI were examined
    // first.
    EXPECT_EXIT(
        {
            SelectBaseParams(ChainType::REGTEST);
            SetRPCWarmupStatus("Loading block index…");
            int failures{0};
            {
                RestServer server{std::any{}};
                for (const char* target : {"/rest/tx/00.json", "/rest/block/notxdetails/x.bin", "/rest/block/..", "/rest/blockfilter/basic/x.hex",
                                           "/rest/blockfilterheaders/a/b/c/d", "/rest/chaininfo.json", "/rest/chaininfoXYZ", "/rest/mempool/info.json",
                                           "/rest/headers/%00", "/rest/getutxos", "/rest/deploymentinfo/zz.json", "/rest/deploymentinfo",
                                           "/rest/blockhashbyheight/-1.json", "/rest/headers/a.json?count=1%zz"}) {
                    const std::string got{Shown(server.Get(target))};
                    if (got != Error(503, "Service temporarily unavailable: Loading block index…")) {
                        std::cerr << target << ": " << got << "\n";
                        ++failures;
                    }
                }
            }
            std::exit(failures == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Without StartREST (REST disabled) and after StopREST, "/rest/" URIs get the server's own
// empty 404.
TEST(RestServerState, WithoutTheEndpointsTheServerAnswersItsOwn404)
{
    // Its context is needed for the StartREST call further down; the servers here are not given
    // it.
    RpcTestNode node{rpc_test::RpcNodeOptions::Genesis()};
    {
        RestServer server{std::nullopt};
        const HttpReply reply{server.Get("/rest/chaininfo.json")};
        // The empty body is what tells this 404 from one an endpoint sends, which carries a text.
        EXPECT_EQ(reply.status, 404);
        EXPECT_EQ(reply.body, "");
    }
    // Registers and removes the endpoints before the second server exists. A handler left behind
    // by StopREST would answer the request below with a body.
    StartREST(std::any{&node.m_context});
    StopREST();
    RestServer server{std::nullopt};
    const HttpReply reply{server.Get("/rest/chaininfo.json")};
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, "");
}

// Blocks: bin is the stored bytes (the builder's block), hex their HexStr, JSON getblock's
// answers at verbosity 3 and 1; a stale block is served too, a header-only one is not found.
TEST_F(RestChain, BlocksAreTheStoredBytesAndGetblocksAnswers)
{
    // Covers the tip, the first block after genesis, a block further up and one off the active
    // chain.
    for (const uint256& hash : {tip, Entry(1)->GetBlockHash(), Entry(200)->GetBlockHash(), stale->GetHash()}) {
        const CBlock& block{hash == stale->GetHash() ? *stale : *Node().m_builder.Block(hash)};
        const std::string bytes{BlockBytes(block)};
        // Leaving out transaction details changes only the JSON answer; both prefixes must serve
        // the same bytes as bin and hex.
        for (const char* prefix : {"/rest/block/", "/rest/block/notxdetails/"}) {
            EXPECT_EQ(Get(prefix + hash.GetHex() + ".bin"), OkBin(bytes));
            EXPECT_EQ(Get(prefix + hash.GetHex() + ".hex"), OkHex(bytes));
        }
        // Verbosity 3 adds the spent outputs to each transaction, while 1 lists transaction ids
        // only.
        EXPECT_EQ(Get("/rest/block/" + hash.GetHex() + ".json"), OkJson(Rpc("getblock", {hash.GetHex(), 3})));
        EXPECT_EQ(Get("/rest/block/notxdetails/" + hash.GetHex() + ".json"), OkJson(Rpc("getblock", {hash.GetHex(), 1})));
    }
    // The number one serves as a well-formed hash that no block has, so the refusal comes from the
    // lookup and not from the parser.
    const std::string missing{uint256::ONE.GetHex()};
    const std::string header{header_only->GetHash().GetHex()};
    // Three refusals are kept apart. A missing suffix or a lone dot is an unserved format (404),
    // an unknown suffix stays part of the hash and fails there (400), and a hash two digits short
    // or long fails the same way. The header-only block answers exactly like an unknown one.
    const struct {
        std::string target;
        std::string want;
    } rows[] = {
        {"/rest/block/" + missing + ".bin", Error(404, missing + " not found")},
        {"/rest/block/notxdetails/" + missing + ".json", Error(404, missing + " not found")},
        {"/rest/block/" + header + ".bin", Error(404, header + " not found")},
        {"/rest/block/" + header + ".json", Error(404, header + " not found")},
        {"/rest/block/" + tip.GetHex(), UnservedFormat()},
        {"/rest/block/" + tip.GetHex() + ".", UnservedFormat()},
        {"/rest/block/" + tip.GetHex() + ".xml", Error(400, "Invalid hash: " + tip.GetHex() + ".xml")},
        {"/rest/block/" + tip.GetHex().substr(2) + ".bin", Error(400, "Invalid hash: " + tip.GetHex().substr(2))},
        {"/rest/block/" + tip.GetHex() + "00.bin", Error(400, "Invalid hash: " + tip.GetHex() + "00")},
        {"/rest/block/notxdetails/" + std::string(63, '0') + "g.hex", Error(400, "Invalid hash: " + std::string(63, '0') + "g")},
    };
    for (const auto& row : rows) EXPECT_EQ(Get(row.target), row.want) << row.target;
    // Every method the server admits reaches the endpoints alike.
    for (const char* method : {"POST", "PUT"}) {
        EXPECT_EQ(Shown(server->Ask(method, "/rest/block/" + tip.GetHex() + ".hex", "ignored")), OkHex(BlockBytes(*Node().m_builder.Block(tip))));
    }
    // Only the status is checked, as a reply to HEAD carries no body.
    EXPECT_EQ(server->Ask("HEAD", "/rest/block/" + tip.GetHex() + ".bin").status, 200);
}

// Transactions: from the pool (no "blockhash") and, with the transaction index, from a block;
// a confirmed one without the index is not found.
TEST_F(RestChain, TransactionsFromThePoolAndTheIndex)
{
    const CBlock& block{BlockAt(tip_height - 1)};
    // Guards the back() below; in a block with nothing but its coinbase, the coinbase is the
    // transaction used.
    ASSERT_GE(block.vtx.size(), 1u);
    const CTransactionRef confirmed{block.vtx.back()};
    const std::string confirmed_id{confirmed->GetHash().GetHex()};
    // Must run before StartTxIndex: the same id is served once the index exists.
    EXPECT_EQ(Get("/rest/tx/" + confirmed_id + ".json"), Error(404, confirmed_id + " not found"));
    StartTxIndex();
    for (const CTransactionRef& tx : {parent, child, confirmed}) {
        const std::string id{tx->GetHash().GetHex()};
        const std::string bytes{Serialized(SER_WITH_WITNESS(*tx))};
        EXPECT_EQ(Get("/rest/tx/" + id + ".bin"), OkBin(bytes));
        EXPECT_EQ(Get("/rest/tx/" + id + ".hex"), OkHex(bytes));
        const HttpReply reply{server->Get("/rest/tx/" + id + ".json")};
        ASSERT_EQ(reply.status, 200);
        EXPECT_EQ(ContentType(reply), "application/json");
        // The body is JSON followed by one newline.
        ASSERT_EQ(reply.body.back(), '\n');
        UniValue got{Json(reply.body)};
        // decoderawtransaction writes the same object without the hex and the block.
        EXPECT_EQ(got["hex"].get_str(), HexStr(bytes));
        // Supplies the fields that depend on the transaction alone. The hex is added afterwards,
        // and the block hash only for the confirmed transaction; the two in the pool must not have
        // one.
        UniValue decoded{Node().Call("decoderawtransaction", Params({HexStr(bytes)}))};
        UniValue expected{UniValue::VType::Object};
        for (const std::string& key : decoded.getKeys()) expected.pushKV(key, decoded[key]);
        // Compares pointers, which works because the loop's list holds copies of the same shared
        // references.
        if (tx == confirmed) expected.pushKV("blockhash", Entry(tip_height - 1)->GetBlockHash().GetHex());
        expected.pushKV("hex", HexStr(bytes));
        // The JSON-RPC object lists "blockhash" where TxToUniv puts it: compare as sets of keys.
        ASSERT_EQ(got.size(), expected.size()) << reply.body;
        // With equal sizes established, a match on each expected key leaves no room for an extra
        // key in the answer.
        for (const std::string& key : expected.getKeys()) EXPECT_EQ(got[key].write(), expected[key].write()) << key;
    }
    const std::string id{parent->GetHash().GetHex()};
    // The transaction exists, so the request gets as far as the format check. For an unknown id
    // without a suffix the answer is "not found" instead, because the lookup comes first on this
    // endpoint.
    EXPECT_EQ(Get("/rest/tx/" + id), UnservedFormat());
    EXPECT_EQ(Get("/rest/tx/" + id + ".JSON"), Error(400, "Invalid hash: " + id + ".JSON"));
    EXPECT_EQ(Get("/rest/tx/" + uint256::ONE.GetHex() + ".bin"), Error(404, uint256::ONE.GetHex() + " not found"));
}

// Headers: the 80-byte headers along the active chain from the named block, getblockheader's
// answers in JSON; the count from the query or the path; stale and unknown blocks give nothing.
TEST_F(RestChain, HeadersRunAlongTheActiveChain)
{
    // Builds the expected bytes and JSON side by side. The run ends at the tip, so asking for more
    // headers than remain gives a shorter answer and not an error.
    auto headers = [&](int from, int n) {
        std::string bytes;
        UniValue json{UniValue::VType::Array};
        for (int h = from; h < from + n && h <= tip_height; ++h) {
            // The cast drops the transactions, leaving the 80 bytes of the header.
            bytes += Serialized(static_cast<const CBlockHeader&>(BlockAt(h)));
            json.push_back(Node().Call("getblockheader", Params({Entry(h)->GetBlockHash().GetHex()})));
        }
        return std::pair{bytes, json.write()};
    };
    const std::string at10{Entry(10)->GetBlockHash().GetHex()};
    // Heights 10 to 14, 400 bytes in all. The requests without a count must give the same five,
    // which fixes the default at 5.
    const auto [five, five_json] = headers(10, 5);
    EXPECT_EQ(five.size(), 5u * 80);
    EXPECT_EQ(Get("/rest/headers/" + at10 + ".bin"), OkBin(five));
    EXPECT_EQ(Get("/rest/headers/" + at10 + ".hex"), OkHex(five));
    EXPECT_EQ(Get("/rest/headers/" + at10 + ".json"), OkJson(five_json));
    // The count may stand in the path before the hash or in the query; both lead to the same
    // answer.
    EXPECT_EQ(Get("/rest/headers/5/" + at10 + ".bin"), OkBin(five));
    EXPECT_EQ(Get("/rest/headers/" + at10 + ".bin?count=0005"), OkBin(five));
    const std::string genesis{Entry(0)->GetBlockHash().GetHex()};
    EXPECT_EQ(Get("/rest/headers/" + genesis + ".bin?count=2000"), OkBin(headers(0, 2000).first));
    // Five are asked for by default but only two blocks are left from here, so 160 bytes come
    // back.
    const auto [near_tip, near_tip_json] = headers(tip_height - 1, 5);
    EXPECT_EQ(near_tip.size(), 2u * 80);
    EXPECT_EQ(Get("/rest/headers/" + Entry(tip_height - 1)->GetBlockHash().GetHex() + ".json"), OkJson(near_tip_json));
    EXPECT_EQ(Get("/rest/headers/" + tip.GetHex() + ".hex"), OkHex(headers(tip_height, 1).first));
    EXPECT_EQ(Get("/rest/headers/1/" + tip.GetHex() + ".hex"), OkHex(headers(tip_height, 1).first));
    // A block off the active chain is answered with status 200 and an empty run, not with a 404.
    // In hex that is a lone newline and in JSON an empty array.
    for (const uint256& nowhere : {stale->GetHash(), uint256::ONE}) {
        EXPECT_EQ(Get("/rest/headers/" + nowhere.GetHex() + ".bin"), OkBin(""));
        EXPECT_EQ(Get("/rest/headers/" + nowhere.GetHex() + ".hex"), OkHex(""));
        EXPECT_EQ(Get("/rest/headers/" + nowhere.GetHex() + ".json"), OkJson("[]"));
    }
    const std::string range{"Header count is invalid or out of acceptable range (1-2000): "};
    // In the path the count is quoted back as sent, so "+5" appears unchanged.
    for (const char* count : {"0", "2001", "-1", "+5", "abc"}) {
        EXPECT_EQ(Get(std::string{"/rest/headers/"} + count + "/" + at10 + ".bin"), Error(400, range + count)) << count;
    }
    // The query is decoded first: "+" reads as a space there.
    for (const auto& [query, text] : std::vector<std::pair<std::string, std::string>>{{"0", "0"}, {"2001", "2001"}, {"-1", "-1"}, {"+5", " 5"}, {"%2B5", "+5"}, {"abc", "abc"}}) {
        // The message quotes the decoded text: "+5" shows up as " 5", and "%2B5" is needed to get
        // "+5". Both are refused.
        EXPECT_EQ(Get("/rest/headers/" + at10 + ".bin?count=" + query), Error(400, range + text)) << query;
    }
    // Three path pieces match neither the form with a count nor the one without.
    EXPECT_EQ(Get("/rest/headers/3/" + at10 + "/x.json"), Error(400, "Invalid URI format. Expected /rest/headers/<hash>.<ext>?count=<count>"));
    EXPECT_EQ(Get("/rest/headers/" + at10), UnservedFormat());
    EXPECT_EQ(Get("/rest/headers/" + at10 + ".JSON"), Error(400, "Invalid hash: " + at10 + ".JSON"));
}

// Block hashes by height: internal bytes for bin, the display text for hex and JSON.
TEST_F(RestChain, BlockHashByHeight)
{
    const uint256 at5{Entry(5)->GetBlockHash()};
    // The binary answer is the 32 bytes in memory order. The hex answer is not their hex dump but
    // the reversed display text, so the general hex helper does not apply here.
    EXPECT_EQ(Get("/rest/blockhashbyheight/5.bin"), OkBin(Internal(at5)));
    EXPECT_EQ(Get("/rest/blockhashbyheight/5.hex"), Ok("text/plain", at5.GetHex() + "\n"));
    // Makes sure this hash reads differently in the two orders; otherwise the checks above could
    // not tell them apart.
    EXPECT_NE(at5.GetHex(), HexStr(Internal(at5)));
    // A leading plus is accepted for heights, unlike for header counts.
    EXPECT_EQ(Get("/rest/blockhashbyheight/+5.json"), OkJson("{\"blockhash\":\"" + at5.GetHex() + "\"}"));
    EXPECT_EQ(Get("/rest/blockhashbyheight/" + std::to_string(tip_height) + ".hex"), Ok("text/plain", tip.GetHex() + "\n"));
    // One above the tip is a valid number without a block and gives 404; negative or non-numeric
    // text gives 400.
    EXPECT_EQ(Get("/rest/blockhashbyheight/" + std::to_string(tip_height + 1) + ".bin"), Error(404, "Block height out of range"));
    EXPECT_EQ(Get("/rest/blockhashbyheight/-1.json"), Error(400, "Invalid height: -1"));
    EXPECT_EQ(Get("/rest/blockhashbyheight/abc.json"), Error(400, "Invalid height: abc"));
    EXPECT_EQ(Get("/rest/blockhashbyheight/5"), UnservedFormat());
    EXPECT_EQ(Get("/rest/blockhashbyheight/5.JSON"), Error(400, "Invalid height: 5.JSON"));
}

// Filters and filter headers against the model's computation from the raw blocks.
TEST_F(RestChain, FiltersAndHeadersAreTheModels)
{
    std::vector<std::string> blocks;
    // Goes through the whole chain from genesis although few heights are compared, because each
    // model filter header builds on the one before it.
    for (int h = 0; h <= tip_height; ++h) blocks.push_back(BlockBytes(BlockAt(h)));
    const auto model{ModelFilters(blocks)};
    // Has to stop the test on a mismatch, since the results are indexed by height from here on.
    ASSERT_EQ(model.size(), blocks.size());
    for (int h : {0, 1, 150, tip_height}) {
        const uint256 hash{Entry(h)->GetBlockHash()};
        const auto& [filter, header] = model[h];
        // The layout is the filter type in one byte, zero for basic, then the block hash in memory
        // order, the length and the filter. A 100-byte filter gives 1 + 32 + 1 + 100 = 134 bytes.
        const std::string bin{std::string(1, '\0') + Internal(hash) + Compact(filter.size()) + filter};
        const std::string uri{"/rest/blockfilter/basic/" + hash.GetHex()};
        EXPECT_EQ(Get(uri + ".bin"), OkBin(bin)) << h;
        EXPECT_EQ(Get(uri + ".hex"), OkHex(bin)) << h;
        EXPECT_EQ(Get(uri + ".json"), OkJson("{\"filter\":\"" + HexStr(filter) + "\"}")) << h;
    }
    // Binary output joins the 32-byte headers as they are, while JSON shows each in display order;
    // going through a uint256 does that reversal.
    auto header_run = [&](int from, int n) {
        std::string bytes;
        UniValue json{UniValue::VType::Array};
        for (int h = from; h < from + n && h <= tip_height; ++h) {
            bytes += model[h].second;
            uint256 value;
            std::copy(model[h].second.begin(), model[h].second.end(), value.begin());
            json.push_back(value.GetHex());
        }
        return std::pair{bytes, json.write()};
    };
    const std::string at100{Entry(100)->GetBlockHash().GetHex()};
    // Heights 100 to 104, which is 160 bytes of headers.
    const auto [five, five_json] = header_run(100, 5);
    EXPECT_EQ(Get("/rest/blockfilterheaders/basic/" + at100 + ".bin"), OkBin(five));
    EXPECT_EQ(Get("/rest/blockfilterheaders/basic/" + at100 + ".hex"), OkHex(five));
    EXPECT_EQ(Get("/rest/blockfilterheaders/basic/" + at100 + ".json"), OkJson(five_json));
    EXPECT_EQ(Get("/rest/blockfilterheaders/basic/3/" + at100 + ".bin"), OkBin(header_run(100, 3).first));
    EXPECT_EQ(Get("/rest/blockfilterheaders/basic/" + Entry(0)->GetBlockHash().GetHex() + ".bin?count=2000"), OkBin(header_run(0, 2000).first));
    // Same rule as for block headers: nothing on the active chain to follow means an empty
    // success.
    for (const uint256& nowhere : {stale->GetHash(), uint256::ONE}) {
        EXPECT_EQ(Get("/rest/blockfilterheaders/basic/" + nowhere.GetHex() + ".bin"), OkBin(""));
        EXPECT_EQ(Get("/rest/blockfilterheaders/basic/" + nowhere.GetHex() + ".hex"), OkHex(""));
        EXPECT_EQ(Get("/rest/blockfilterheaders/basic/" + nowhere.GetHex() + ".json"), OkJson("[]"));
    }
    const std::string header{header_only->GetHash().GetHex()};
    const std::string range{"Header count is invalid or out of acceptable range (1-2000): "};
    // The order of the checks shows in the answers: "Basic" with a valid hash is an unknown type,
    // but "Basic/xyz" is reported as a bad hash, so the hash is parsed first. The stale and
    // header-only blocks have index entries and are called not connected, whereas an unknown hash
    // is simply not found.
    const struct {
        std::string target;
        std::string want;
    } rows[] = {
        {"/rest/blockfilter/basic/" + header + ".bin", Error(404, "Filter not found. Block was not connected to active chain.")},
        {"/rest/blockfilter/basic/" + stale->GetHash().GetHex() + ".bin", Error(404, "Filter not found. Block was not connected to active chain.")},
        {"/rest/blockfilter/basic/" + uint256::ONE.GetHex() + ".bin", Error(404, uint256::ONE.GetHex() + " not found")},
        {"/rest/blockfilter/Basic/" + at100 + ".bin", Error(400, "Unknown filtertype Basic")},
        {"/rest/blockfilter/Basic/xyz.bin", Error(400, "Invalid hash: xyz")},
        {"/rest/blockfilter/" + at100 + ".bin", Error(400, "Invalid URI format. Expected /rest/blockfilter/<filtertype>/<blockhash>")},
        {"/rest/blockfilter/basic/" + at100 + "/x.bin", Error(400, "Invalid URI format. Expected /rest/blockfilter/<filtertype>/<blockhash>")},
        {"/rest/blockfilter/basic/" + at100, UnservedFormat()},
        {"/rest/blockfilter/basic/" + at100 + ".JSON", Error(400, "Invalid hash: " + at100 + ".JSON")},
        {"/rest/blockfilterheaders/basic/" + at100 + ".bin?count=2001", Error(400, range + "2001")},
        {"/rest/blockfilterheaders/basic/0/" + at100 + ".bin", Error(400, range + "0")},
        {"/rest/blockfilterheaders/basic.bin", Error(400, "Invalid URI format. Expected /rest/blockfilterheaders/<filtertype>/<blockhash>.<ext>?count=<count>")},
        {"/rest/blockfilterheaders/basic/1/2/" + at100 + ".bin",
         Error(400, "Invalid URI format. Expected /rest/blockfilterheaders/<filtertype>/<blockhash>.<ext>?count=<count>")},
        {"/rest/blockfilterheaders/none/" + at100 + ".bin", Error(400, "Unknown filtertype none")},
        {"/rest/blockfilterheaders/basic/" + at100, UnservedFormat()},
        {"/rest/blockfilterheaders/basic/" + at100 + ".JSON", Error(400, "Invalid hash: " + at100 + ".JSON")},
    };
    for (const auto& row : rows) EXPECT_EQ(Get(row.target), row.want) << row.target;

    // A flipped byte of the tip's stored filter: the synced index no longer has it.
    const fs::path file{gArgs.GetDataDir(/*net_specific=*/true) / "indexes" / "blockfilter" / "basic" / "fltr00000.dat"};
    std::string stored;
    {
        std::ifstream in{file, std::ios::binary};
        // Reads the whole file in binary mode, so that offsets in the string equal offsets in the
        // file.
        stored.assign(std::istreambuf_iterator<char>{in}, {});
    }
    // The stored record is the block hash, the filter's length and the filter. Searching for it
    // yields its position without assumptions about what comes before it.
    const std::string record{Internal(tip) + Compact(model[tip_height].first.size()) + model[tip_height].first};
    const size_t at{stored.find(record)};
    ASSERT_NE(at, std::string::npos);
    {
        // Opening for both reading and writing keeps the existing contents; writing alone would
        // truncate the file.
        std::fstream out{file, std::ios::binary | std::ios::in | std::ios::out};
        // Picks the last byte of the filter, so the hash and length before it still read correctly
        // and only the content differs.
        out.seekp(static_cast<std::streamoff>(at + record.size() - 1));
        // Flipping one bit is certain to change the byte, whatever its value.
        out.put(static_cast<char>(stored[at + record.size() - 1] ^ 0x01));
    }
    // The block is connected and the index is synced, so neither of the other two explanations
    // applies and the answer is the one for an unexpected miss.
    EXPECT_EQ(Get("/rest/blockfilter/basic/" + tip.GetHex() + ".bin"), Error(404, "Filter not found. This error is unexpected and indicates index corruption."));
}

// A filter index whose first sync has not run yet, and a node without one.
TEST(RestFilterIndex, StillIndexingAndDisabled)
{
    {
        // The braces end this node and its index before the second part, which needs a process
        // without a filter index.
        rpc_test::IndexedNode syncing{{.coin_stats = false, .synced = false}};
        RestServer server{std::any{&syncing.node.m_context}};
        const std::string tip{syncing.node.Tip()->GetBlockHash().GetHex()};
        EXPECT_EQ(Shown(server.Get("/rest/blockfilter/basic/" + tip + ".bin")),
                  Error(404, "Filter not found. Block filters are still in the process of being indexed."));
        EXPECT_EQ(Shown(server.Get("/rest/blockfilterheaders/basic/" + tip + ".json")),
                  Error(404, "Filter not found. Block filters are still in the process of being indexed."));
    }
    RpcTestNode node{rpc_test::RpcNodeOptions::Genesis()};
    RestServer server{std::any{&node.m_context}};
    const std::string genesis{node.Tip()->GetBlockHash().GetHex()};
    // An index that does not exist is a 400, while one that is merely behind is a 404.
    EXPECT_EQ(Shown(server.Get("/rest/blockfilter/basic/" + genesis + ".bin")), Error(400, "Index is not enabled for filtertype basic"));
    EXPECT_EQ(Shown(server.Get("/rest/blockfilterheaders/basic/" + genesis + ".bin")), Error(400, "Index is not enabled for filtertype basic"));
}

// Unspent outputs: bin answers assembled from the answer's layout, with and without the pool.
TEST_F(RestChain, GetUtxosFromTheChainAndThePool)
{
    const std::string parent_id{parent->GetHash().GetHex()};
    const std::string child_id{child->GetHash().GetHex()};
    // This coin is unspent on the chain but already spent by a pool transaction, so its answer
    // depends on whether the pool is consulted.
    const COutPoint spent_by_pool{parent->vin[0].prevout};
    const std::string spent_piece{spent_by_pool.hash.GetHex() + "-" + std::to_string(spent_by_pool.n)};
    const std::optional<test_chain::ModelCoin> model_coin{Node().m_builder.FindModelCoin(spent_by_pool)};
    ASSERT_TRUE(model_coin);
    const Coin& coin{model_coin->coin};
    // Builds the binary answer: the tip's height in 4 bytes, its hash, the bitmap with its length,
    // and the number of outputs. Each output then has four zero bytes, its height in 4, its value
    // in 8 and its script with a length. With a one-byte bitmap and nothing found that is 4 + 32 +
    // 1 + 1 + 1 = 39 bytes.
    auto answer = [&](const std::string& bitmap, const std::vector<std::pair<uint32_t, CTxOut>>& outs) {
        std::string bytes{Le(static_cast<uint32_t>(tip_height), 4) + Internal(tip) + Compact(bitmap.size()) + bitmap + Compact(outs.size())};
        for (const auto& [height, out] : outs) {
            bytes += Le(0, 4) + Le(height, 4) + Le(static_cast<uint64_t>(out.nValue), 8) + Compact(out.scriptPubKey.size()) +
                     std::string{out.scriptPubKey.begin(), out.scriptPubKey.end()};
        }
        return bytes;
    };
    const std::vector<std::pair<uint32_t, CTxOut>> confirmed{{coin.nHeight, coin.out}};
    // A pool output: found only with the pool; a confirmed output the pool spends: only without.
    EXPECT_EQ(Get("/rest/getutxos/" + spent_piece + ".bin"), OkBin(answer("\x01", confirmed)));
    // The one-character string is built by count because a "\0" literal would turn into an empty
    // string.
    EXPECT_EQ(Get("/rest/getutxos/checkmempool/" + spent_piece + ".bin"), OkBin(answer(std::string(1, '\0'), {})));
    // The parent is unconfirmed, so without the pool its output does not exist.
    EXPECT_EQ(Get("/rest/getutxos/" + parent_id + "-1.hex"), OkHex(answer(std::string(1, '\0'), {})));
    // Pool outputs have no block yet; this constant stands in the height field instead.
    const uint32_t pool_height{MEMPOOL_COIN_HEIGHT};
    EXPECT_EQ(Get("/rest/getutxos/checkmempool/" + parent_id + "-1.hex"), OkHex(answer("\x01", {{pool_height, parent->vout[1]}})));
    // Three outpoints of which only the second is found: bitmap 0, 1, 0.
    const std::string three{"/rest/getutxos/checkmempool/" + parent_id + "-0/" + child_id + "-0/" + child_id + "-1"};
    // Bit i stands for outpoint i, lowest bit first, so a hit on the second gives 1 << 1 = 2. The
    // JSON form writes the same bits in request order as "010". The first output is spent by the
    // child, and the third does not exist.
    EXPECT_EQ(Get(three + ".bin"), OkBin(answer("\x02", {{pool_height, child->vout[0]}})));
    // Keys are added in the order of the answer, because the comparison below is on the written
    // text.
    UniValue json{UniValue::VType::Object};
    json.pushKV("chainHeight", tip_height);
    json.pushKV("chaintipHash", tip.GetHex());
    json.pushKV("bitmap", "010");
    UniValue utxo{UniValue::VType::Object};
    utxo.pushKV("height", static_cast<int32_t>(pool_height));
    utxo.pushKV("value", ValueFromAmount(child->vout[0].nValue));
    UniValue script{UniValue::VType::Object};
    ScriptToUniv(child->vout[0].scriptPubKey, script, true, true);
    utxo.pushKV("scriptPubKey", script);
    UniValue utxos{UniValue::VType::Array};
    utxos.push_back(utxo);
    json.pushKV("utxos", utxos);
    EXPECT_EQ(Get(three + ".json"), OkJson(json.write()));
    // Checks that the helper above filled in an address, so that the text comparison really covers
    // one.
    EXPECT_TRUE(json["utxos"][0]["scriptPubKey"].find_value("address").isStr());
    // A json request that carries a body too: the body is ignored.
    EXPECT_EQ(Shown(server->Ask("POST", three + ".json", "junk")), OkJson(json.write()));

    // Bodies: the flag byte, the CompactSize count, 36 bytes an outpoint.
    auto outpoint = [](const COutPoint& o) { return Internal(o.hash.ToUint256()) + Le(o.n, 4); };
    // Count and outpoint without the flag byte, 37 bytes; the flag is put in front by each
    // request.
    const std::string one{Compact(1) + outpoint(spent_by_pool)};
    // Flag 0 ignores the pool and finds the coin; flag 1 in the next request consults it and does
    // not. Bytes after the last outpoint are ignored.
    EXPECT_EQ(Shown(server->Ask("POST", "/rest/getutxos.bin", std::string(1, '\0') + one)), OkBin(answer("\x01", confirmed)));
    EXPECT_EQ(Shown(server->Ask("POST", "/rest/getutxos.bin", "\x01" + one + "trailing")), OkBin(answer(std::string(1, '\0'), {})));
    EXPECT_EQ(Shown(server->Ask("POST", "/rest/getutxos.hex", HexStr(std::string(1, '\0') + one))), OkHex(answer("\x01", confirmed)));
    // A body that is not hex decodes to no bytes. It still counts as a body, so the request is not
    // called empty and gets a successful answer about zero outpoints.
    EXPECT_EQ(Shown(server->Ask("GET", "/rest/getutxos.hex", "not hex")), OkHex(answer("", {})));
    // For the same reason there is nothing to combine with the outpoint of the URI, and that one
    // is answered normally.
    EXPECT_EQ(Shown(server->Ask("POST", "/rest/getutxos/" + spent_piece + ".hex", "not hex")), OkHex(answer("\x01", confirmed)));
    std::string sixteen{std::string(1, '\0') + Compact(16)};
    for (int i = 0; i < 16; ++i) sixteen += outpoint(spent_by_pool);
    // One flag byte, one count byte and 16 outpoints of 36 bytes make 1 + 1 + 576 = 578.
    EXPECT_EQ(sixteen.size(), 578u);
    // Fifteen is the most a request may name. Repeats of the same outpoint are not merged: each
    // takes a place and is answered separately.
    std::string fifteen_uri{"/rest/getutxos"};
    for (int i = 0; i < 15; ++i) fifteen_uri += "/" + spent_piece;
    // Fifteen set bits: eight in the first byte (ff) and seven in the second (7f).
    std::string fifteen_bitmap{"\xff\x7f"};
    EXPECT_EQ(Get(fifteen_uri + ".bin"), OkBin(answer(fifteen_bitmap, std::vector<std::pair<uint32_t, CTxOut>>(15, confirmed[0]))));

    const std::string empty{Error(400, "Error: empty request")};
    const std::string parse{Error(400, "Parse error")};
    const std::string txid(64, 'a');
    // Groups the refusals by cause: nothing asked, malformed outpoints, URI and body together,
    // more than fifteen, and broken bodies. The last group includes a count of 1 in a longer form
    // than needed and two very large counts, 33554433 just over the serializer's size limit and
    // 33554432 exactly at it, which then runs out of data. The explicit lengths keep the zero
    // bytes inside the literals.
    const struct {
        std::string method, target, body, want;
    } rows[] = {
        {"GET", "/rest/getutxos.bin", "", empty},
        {"GET", "/rest/getutxos/.bin", "", empty},
        {"GET", "/rest/getutxos/checkmempool.json", "", empty},
        {"POST", "/rest/getutxos.json", one, empty},
        {"GET", "/rest/getutxos/" + txid + "--1.json", "", parse},
        {"GET", "/rest/getutxos/" + txid + "-+1.json", "", parse},
        {"GET", "/rest/getutxos/" + txid + "-1x.json", "", parse},
        {"GET", "/rest/getutxos/" + txid + "-4294967296.json", "", parse},
        {"GET", "/rest/getutxos/" + txid + "-4294967295.bin", "", OkBin(answer(std::string(1, '\0'), {}))},
        {"GET", "/rest/getutxos/" + txid + "-0/.json", "", parse},
        {"GET", "/rest/getutxos/" + txid.substr(1) + "-0.json", "", parse},
        {"POST", "/rest/getutxos/" + spent_piece + ".bin", one, Error(400, "Combination of URI scheme inputs and raw post data is not allowed")},
        {"POST", "/rest/getutxos/" + spent_piece + ".hex", HexStr(one), Error(400, "Combination of URI scheme inputs and raw post data is not allowed")},
        {"POST", "/rest/getutxos.bin", sixteen, Error(400, "Error: max outpoints exceeded (max: 15, tried: 16)")},
        {"GET", fifteen_uri + "/" + spent_piece + ".json", "", Error(400, "Error: max outpoints exceeded (max: 15, tried: 16)")},
        {"POST", "/rest/getutxos.bin", std::string(1, '\0') + Compact(2) + outpoint(spent_by_pool), parse},
        {"POST", "/rest/getutxos.bin", std::string(1, '\0') + Compact(1) + outpoint(spent_by_pool).substr(0, 35), parse},
        {"POST", "/rest/getutxos.bin", std::string(1, '\0'), parse},
        {"POST", "/rest/getutxos.bin", std::string(1, '\0') + std::string{"\xfd\x01\x00", 3} + outpoint(spent_by_pool), parse},
        {"POST", "/rest/getutxos.bin", std::string(1, '\0') + std::string{"\xfe\x01\x00\x00\x02", 5} + outpoint(spent_by_pool), parse},
        {"POST", "/rest/getutxos.bin", std::string(1, '\0') + std::string{"\xfe\x00\x00\x00\x02", 5} + outpoint(spent_by_pool), parse},
        {"POST", "/rest/getutxos", one, UnservedFormat()},
        {"GET", "/rest/getutxos/" + spent_piece, "", UnservedFormat()},
        {"GET", "/rest/getutxos/" + spent_piece + ".JSON", "", parse},
    };
    for (const auto& row : rows) EXPECT_EQ(Shown(server->Ask(row.method, row.target, row.body)), row.want) << row.target;
}

// The chain, pool and deployment summaries equal the JSON-RPC answers.
TEST_F(RestChain, SummariesAreTheCommandsAnswers)
{
    EXPECT_EQ(Get("/rest/chaininfo.json"), OkJson(Rpc("getblockchaininfo")));
    // Whatever stands between the endpoint's name and the suffix is ignored here, unlike on the
    // deployment endpoint, which reads it as a hash.
    EXPECT_EQ(Get("/rest/chaininfoXYZ.json"), OkJson(Rpc("getblockchaininfo")));
    EXPECT_EQ(Get("/rest/mempool/info.json"), OkJson(Rpc("getmempoolinfo")));
    // Contents are verbose unless the query says otherwise.
    EXPECT_EQ(Get("/rest/mempool/contents.json"), OkJson(Rpc("getrawmempool", {true})));
    EXPECT_EQ(Get("/rest/mempool/contents.json?verbose=false"), OkJson(Rpc("getrawmempool", {false})));
    EXPECT_EQ(Get("/rest/mempool/contents.json?verbose=false&mempool_sequence=true"), OkJson(Rpc("getrawmempool", {false, true})));
    EXPECT_EQ(Get("/rest/mempool/contents.json?mempool_sequence=false"), OkJson(Rpc("getrawmempool", {true})));
    // Shows that both pool transactions are listed, so the comparisons above are not between empty
    // answers.
    EXPECT_EQ(Json(Rpc("getrawmempool", {false})).size(), 2u);
    EXPECT_EQ(Get("/rest/deploymentinfo.json"), OkJson(Rpc("getdeploymentinfo")));
    EXPECT_EQ(Get("/rest/deploymentinfo/.json"), OkJson(Rpc("getdeploymentinfo")));
    const std::string at100{Entry(100)->GetBlockHash().GetHex()};
    EXPECT_EQ(Get("/rest/deploymentinfo/" + at100 + ".json"), OkJson(Rpc("getdeploymentinfo", {at100})));
    // The answer for height 100 differs from the one for the tip; without that, the check above
    // would pass even if the hash were ignored.
    EXPECT_NE(Rpc("getdeploymentinfo", {at100}), Rpc("getdeploymentinfo"));
    // "info." loses its dot and is refused for its format, whereas "info.xml" keeps its ending and
    // is refused as an unknown name. Asking for the sequence alone fails too, because verbose is
    // on by default and the two cannot be combined.
    const struct {
        std::string target, want;
    } rows[] = {
        {"/rest/chaininfo.bin", JsonOnly()},
        {"/rest/chaininfo", JsonOnly()},
        {"/rest/chaininfo.JSON", JsonOnly()},
        {"/rest/mempool/info.xml", Error(400, "Invalid URI format. Expected /rest/mempool/<info|contents>.json")},
        {"/rest/mempool/info.JSON", Error(400, "Invalid URI format. Expected /rest/mempool/<info|contents>.json")},
        {"/rest/mempool/other.json", Error(400, "Invalid URI format. Expected /rest/mempool/<info|contents>.json")},
        {"/rest/mempool/info.", JsonOnly()},
        {"/rest/mempool/contents.bin", JsonOnly()},
        {"/rest/mempool/contents.json?verbose=TRUE", Error(400, "The \"verbose\" query parameter must be either \"true\" or \"false\".")},
        {"/rest/mempool/contents.json?mempool_sequence=1", Error(400, "The \"mempool_sequence\" query parameter must be either \"true\" or \"false\".")},
        {"/rest/mempool/contents.json?verbose=true&mempool_sequence=true",
         Error(400, "Verbose results cannot contain mempool sequence values. (hint: set \"verbose=false\")")},
        {"/rest/mempool/contents.json?mempool_sequence=true",
         Error(400, "Verbose results cannot contain mempool sequence values. (hint: set \"verbose=false\")")},
        {"/rest/deploymentinfo/" + uint256::ONE.GetHex() + ".json", Error(400, "Block not found")},
        {"/rest/deploymentinfoabc.json", Error(400, "Invalid hash: abc")},
        {"/rest/deploymentinfo/" + at100 + ".bin", JsonOnly()},
        {"/rest/deploymentinfo.JSON", JsonOnly()},
    };
    for (const auto& row : rows) EXPECT_EQ(Get(row.target), row.want) << row.target;
}

// Hostile paths and queries: each a clear refusal with its exact body, the server serving on.
TEST_F(RestChain, HostileRequestsFailCleanly)
{
    const std::string hash{tip.GetHex()};
    const std::string range{"Header count is invalid or out of acceptable range (1-2000): "};
    // 2^64, too large for any of the integer fields it is put into.
    const std::string past64{"18446744073709551616"};
    // Path text is matched without percent-decoding, so "%2e%2e" is quoted back as sent and never
    // turns into dots. Height refusals drop the percent sign, which is why "%00" reads "00".
    // Queries are decoded, so a count of "%00" leaves nothing visible after the colon, and a raw
    // space makes the URI unparsable. 2147483648 is one more than a signed 32-bit height can hold.
    const struct {
        std::string target, want;
    } rows[] = {
        {"/rest/block/../" + hash + ".bin", Error(400, "Invalid hash: ../" + hash)},
        {"/rest/tx/%2e%2e.json", Error(400, "Invalid hash: %2e%2e")},
        {"/rest/block/" + hash.substr(0, 61) + "%00.bin", Error(400, "Invalid hash: " + hash.substr(0, 61) + "%00")},
        {"/rest/block/" + hash.substr(0, 60) + "%0a%0d.hex", Error(400, "Invalid hash: " + hash.substr(0, 60) + "%0a%0d")},
        {"/rest/blockfilter/basic/%2e%2e%2f" + hash + ".bin", Error(400, "Invalid hash: %2e%2e%2f" + hash)},
        {"/rest/blockhashbyheight/%00.json", Error(400, "Invalid height: 00")},
        {"/rest/blockhashbyheight/..%2f1.bin", Error(400, "Invalid height: ..2f1")},
        {"/rest/blockhashbyheight/" + past64 + ".json", Error(400, "Invalid height: " + past64)},
        {"/rest/blockhashbyheight/2147483648.json", Error(400, "Invalid height: 2147483648")},
        {"/rest/headers/%00/" + hash + ".bin", Error(400, range + "%00")},
        {"/rest/headers/" + hash + ".bin?count=%00", Error(400, range)},
        {"/rest/headers/" + hash + ".bin?count=" + past64, Error(400, range + past64)},
        {"/rest/headers/" + past64 + "/" + hash + ".bin", Error(400, range + past64)},
        {"/rest/blockfilterheaders/basic/" + past64 + "/" + hash + ".bin", Error(400, range + past64)},
        {"/rest/headers/" + hash + ".bin?count=1 2", Error(400, "URI parsing failed, it likely contained RFC 3986 invalid characters")},
        {"/rest/mempool/contents.json?verbose=a b", Error(400, "URI parsing failed, it likely contained RFC 3986 invalid characters")},
        {"/rest/getutxos/" + hash + "-%00.json", Error(400, "Parse error")},
        {"/rest/getutxos/%2e%2e-0.json", Error(400, "Parse error")},
        {"/rest/getutxos/" + hash + "-" + past64 + ".json", Error(400, "Parse error")},
        {"/rest/getutxos/checkmempool/%00.bin", Error(400, "Parse error")},
        // No suffix, or an upper-case one, on every endpoint.
        {"/rest/tx/" + hash, Error(404, hash + " not found")},
        {"/rest/tx/" + hash + ".HEX", Error(400, "Invalid hash: " + hash + ".HEX")},
        {"/rest/block/" + hash, UnservedFormat()},
        {"/rest/block/" + hash + ".BIN", Error(400, "Invalid hash: " + hash + ".BIN")},
        {"/rest/block/notxdetails/" + hash, UnservedFormat()},
        {"/rest/block/notxdetails/" + hash + ".Json", Error(400, "Invalid hash: " + hash + ".Json")},
        {"/rest/blockfilter/basic/" + hash, UnservedFormat()},
        {"/rest/blockfilter/basic/" + hash + ".HEX", Error(400, "Invalid hash: " + hash + ".HEX")},
        {"/rest/blockfilterheaders/basic/" + hash, UnservedFormat()},
        {"/rest/blockfilterheaders/basic/" + hash + ".BIN", Error(400, "Invalid hash: " + hash + ".BIN")},
        {"/rest/chaininfo", JsonOnly()},
        {"/rest/chaininfo.JSON", JsonOnly()},
        {"/rest/mempool/info", JsonOnly()},
        {"/rest/mempool/contents.JSON", Error(400, "Invalid URI format. Expected /rest/mempool/<info|contents>.json")},
        {"/rest/headers/" + hash, UnservedFormat()},
        {"/rest/headers/" + hash + ".HEX", Error(400, "Invalid hash: " + hash + ".HEX")},
        {"/rest/getutxos/" + hash + "-0", UnservedFormat()},
        {"/rest/getutxos/" + hash + "-0.BIN", Error(400, "Parse error")},
        {"/rest/deploymentinfo", JsonOnly()},
        {"/rest/deploymentinfo/" + hash, JsonOnly()},
        {"/rest/deploymentinfo/" + hash + ".JSON", JsonOnly()},
        {"/rest/blockhashbyheight/1", UnservedFormat()},
        {"/rest/blockhashbyheight/1.BIN", Error(400, "Invalid height: 1.BIN")},
    };
    // A known good answer taken before the first refusal and compared again after each row.
    const std::string healthy{Get("/rest/blockhashbyheight/1.hex")};
    // Without this, a server that failed from the start could match its own failure each time.
    ASSERT_EQ(healthy.substr(0, 3), "200");
    for (const auto& row : rows) {
        EXPECT_EQ(Get(row.target), row.want) << row.target;
        EXPECT_EQ(Get("/rest/blockhashbyheight/1.hex"), healthy) << "after " << row.target;
    }
    // Past libevent's header limit the server refuses before any handler runs.
    const HttpReply huge{server->Get("/rest/tx/" + std::string(MAX_HEADERS_SIZE + 100, 'a') + ".json")};
    EXPECT_EQ(huge.status, 400);
    // The transaction endpoint would have complained about the hash, so the absence of that text
    // shows it did not run.
    EXPECT_EQ(huge.body.find("Invalid hash"), std::string::npos);
    EXPECT_EQ(Get("/rest/blockhashbyheight/1.hex"), healthy);
}

// What an endpoint's builder or command throws ends its request with a 500 of the text; the
// node goes on serving.
TEST_F(RestChain, ThrownErrorsAnswer500AndTheNodeServesOn)
{
    // The transaction count of a stored block raised by one: its bytes still read whole, but
    // they no longer parse as a block. The file is obfuscated by a repeating key, so the
    // change goes in as the difference of the two counts.
    const CBlockIndex* entry{Entry(150)};
    // The position of a block's data is read under the lock that guards the block index; the
    // lambda confines the lock to that read.
    const FlatFilePos pos{[&] {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        return entry->GetDataPos();
    }()};
    // Block files are numbered with five digits, so file 0 is blk00000.dat.
    const fs::path file{Node().DataDir() / "blocks" / strprintf("blk%05u.dat", pos.nFile)};
    std::string bytes{BlockBytes(BlockAt(150))};
    // The transaction count directly follows the 80-byte header. Values up to 252 take a single
    // byte, so staying below 252 means that count plus one still does and no other byte has to
    // move.
    ASSERT_LT(static_cast<unsigned char>(bytes[80]), 252);
    const char before{bytes[80]};
    // The expected bytes now announce one transaction more than they contain. The header is
    // untouched, so the block keeps its hash and can still be looked up by it.
    bytes[80] = static_cast<char>(bytes[80] + 1);
    {
        std::fstream io{file, std::ios::binary | std::ios::in | std::ios::out};
        // The recorded position is that of the block's first byte, so the count lies 80 bytes
        // further on.
        io.seekg(pos.nPos + 80);
        const char stored{static_cast<char>(io.get())};
        // Reading moved the position on by one, and a file stream needs a seek between reading and
        // writing.
        io.seekp(pos.nPos + 80);
        // Applies the change without knowing the key. If the key byte were 5a and the count went
        // from 1 to 2, the stored 5b would become 5b ^ 01 ^ 02 = 58, which reads back as 58 ^ 5a =
        // 2.
        io.put(static_cast<char>(stored ^ before ^ bytes[80]));
    }
    // Parses the same bytes here to learn the exact message, so the expected 500 text does not
    // depend on a wording copied into the test.
    std::string read_error;
    try {
        CBlock block;
        SpanReader{std::as_bytes(std::span{bytes})} >> SER_WITH_WITNESS(block);
    } catch (const std::ios_base::failure& e) {
        read_error = e.what();
    }
    // Confirms that the changed bytes really do not parse; otherwise the expectations below would
    // rest on an empty message.
    ASSERT_FALSE(read_error.empty());
    const std::string hash{entry->GetBlockHash().GetHex()};
    LogCapture log;
    // Bin and hex pass the stored bytes on without parsing them, so both still succeed. Only the
    // two JSON forms have to build a block and fail.
    EXPECT_EQ(Get("/rest/block/" + hash + ".bin"), OkBin(bytes));
    EXPECT_EQ(Get("/rest/block/" + hash + ".hex"), OkHex(bytes));
    EXPECT_EQ(Get("/rest/block/" + hash + ".json"), Error(500, read_error));
    EXPECT_EQ(Get("/rest/block/notxdetails/" + hash + ".json"), Error(500, read_error));
    // Exactly one line, since the path is part of the text and the other failing request has a
    // different one.
    EXPECT_EQ(log.Matching("REST request for /rest/block/" + hash + ".json failed: " + read_error).size(), 1u);
    EXPECT_EQ(Get("/rest/block/" + tip.GetHex() + ".bin"), OkBin(BlockBytes(*Node().m_builder.Block(tip))));
}

// A context without parts: the accessors' refusals, and a command's own error as a 500.
TEST(RestContext, MissingPartsAreRefused)
{
    // Past the warm-up, as the node tests are.
    if (RPCIsInWarmup(nullptr)) SetRPCWarmupFinished();
    // No RpcTestNode is built in this test, so the commands behind the summary endpoints are
    // registered by hand.
    RpcTestNode::RegisterCommands();
    node::NodeContext empty;
    const std::string hash(64, '0');
    // The message brings its own newline, and the refusal adds CRLF after it.
    const std::string bug_tail{"You may report this issue here: " PACKAGE_BUGREPORT "\n\r\n"};
    {
        // The context holds no pointer at all, so the request already fails in the accessor for
        // the node context.
        RestServer server{std::any{}};
        const std::string got{Shown(server.Get("/rest/tx/" + hash + ".json"))};
        // Only the beginning and the end are compared, because the line number and version details
        // between them change with the source.
        EXPECT_EQ(got.rfind("500 text/plain rest.cpp:", 0), 0u) << got;
        EXPECT_NE(got.find(" (GetNodeContext)\nInternal bug detected: Node context not found!\n" + bug_tail), std::string::npos) << got;
    }
    // Here the node context is found but is empty, so the failure moves one step on to the chain
    // state.
    RestServer server{std::any{&empty}};
    for (const std::string& target : std::vector<std::string>{"/rest/block/" + hash + ".bin", "/rest/headers/" + hash + ".bin", "/rest/blockhashbyheight/0.bin",
                                     "/rest/getutxos/" + hash + "-0.bin", "/rest/deploymentinfo/" + hash + ".json", "/rest/tx/" + hash + ".bin"}) {
        const std::string got{Shown(server.Get(target))};
        EXPECT_EQ(got.rfind("500 text/plain rest.cpp:", 0), 0u) << target << ": " << got;
        EXPECT_NE(got.find(" (GetChainman)\nInternal bug detected: Chainman disabled or instance not found!\n" + bug_tail), std::string::npos) << got;
    }
    // A missing pool is an ordinary 404, as running without one is a normal setup.
    EXPECT_EQ(Shown(server.Get("/rest/mempool/info.json")), Error(404, "Mempool disabled or instance not found"));
    // These two endpoints go through the JSON-RPC commands, so the text is the command's own error
    // and not the accessor's message.
    EXPECT_EQ(Shown(server.Get("/rest/chaininfo.json")), Error(500, "Node chainman not found"));
    EXPECT_EQ(Shown(server.Get("/rest/deploymentinfo.json")), Error(500, "Node chainman not found"));
}

// A node without a pool: the pool's endpoints refuse before they look at the format.
TEST(RestContext, WithoutAPoolThePoolEndpointsRefuse)
{
    RpcTestNode node{rpc_test::RpcNodeOptions::Genesis(/*with_pool=*/false)};
    RestServer server{std::any{&node.m_context}};
    // Includes a wrong format and a bad query value, each of which would get a different refusal
    // if it were looked at before the pool.
    for (const std::string& target : std::vector<std::string>{"/rest/mempool/info.json", "/rest/mempool/info.bin", "/rest/mempool/contents.json?verbose=x",
                                                              "/rest/getutxos/checkmempool/" + std::string(64, '0') + "-0.json"}) {
        EXPECT_EQ(Shown(server.Get(target)), Error(404, "Mempool disabled or instance not found")) << target;
    }
    // Without the flag the pool is not consulted, so the same kind of request succeeds on this
    // node.
    EXPECT_EQ(Shown(server.Get("/rest/getutxos/" + std::string(64, '0') + "-0.json")).substr(0, 3), "200");
}

// A pruned block's data is gone: both block endpoints say so.
TEST(RestPruned, PrunedBlocksAreNotAvailable)
{
    RpcTestNode node{rpc_test::PruningNode()};
    rpc_test::MineBulky(node, 400);
    // Pruning removes whole block files, so the last pruned height can lie below the 300 asked
    // for. The test goes on with the height returned.
    const int pruned{node.Call("pruneblockchain", Json("[300]")).getInt<int>()};
    ASSERT_GT(pruned, 0);
    RestServer server{std::any{&node.m_context}};
    // The entry stays in the block index after its data is deleted, which lets the endpoint tell a
    // pruned block from an unknown one.
    const CBlockIndex* gone_entry{[&] {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        return node.Chainman().ActiveChain()[pruned];
    }()};
    const std::string gone{gone_entry->GetBlockHash().GetHex()};
    for (const char* prefix : {"/rest/block/", "/rest/block/notxdetails/"}) {
        EXPECT_EQ(Shown(server.Get(prefix + gone + ".bin")), Error(404, gone + " not available (pruned data)"));
    }
    // The next block up is the first one kept; serving it whole checks the boundary from the other
    // side.
    const uint256 kept{[&] {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        return node.Chainman().ActiveChain()[pruned + 1]->GetBlockHash();
    }()};
    EXPECT_EQ(Shown(server.Get("/rest/block/" + kept.GetHex() + ".bin")), OkBin(BlockBytes(*node.m_builder.Block(kept))));
}

// curl and Python's http.client read the same bytes as the raw client.
TEST_F(RestChain, CurlAndPythonClientsReadTheSameBytes)
{
    const std::string port{std::to_string(server->Port())};
    // The last target names a transaction that does not exist, so the clients are compared on a
    // refusal as well as on successes.
    for (const std::string& target : std::vector<std::string>{"/rest/block/" + tip.GetHex() + ".hex", "/rest/chaininfo.json", "/rest/headers/" + tip.GetHex() + ".json",
                                     "/rest/tx/" + tip.GetHex() + ".json"}) {
        const HttpReply raw{server->Get(target)};
        const std::string url{"http://127.0.0.1:" + port + target};
        // curl appends the status after the body, hence the order of the expected text. The proxy
        // setting keeps the environment from sending a loopback request elsewhere.
        EXPECT_EQ(test_util::CommandOutput("curl -s -S --noproxy '*' -w '%{http_code}' '" + url + "'"), raw.body + std::to_string(raw.status)) << target;
        // The script sits in double quotes for the shell and uses single quotes inside, so the
        // targets must contain neither.
        const std::string python{std::string{VK_PYTHON3} + " -c \"import http.client, sys; c = http.client.HTTPConnection('127.0.0.1', " + port +
                                 "); c.request('GET', '" + target + "'); r = c.getresponse(); sys.stdout.write(str(r.status) + r.read().decode())\""};
        // This client prints the status first, so the expected order is the reverse of the one for
        // curl.
        EXPECT_EQ(test_util::CommandOutput(python), std::to_string(raw.status) + raw.body) << target;
    }
}

} // namespace rest_tests
