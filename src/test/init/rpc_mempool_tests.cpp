// The pool's commands on a node over the reference chain, with -rpcdoccheck on: the views
// against values recomputed from the transactions, the listing order, the error rows, the
// submission outcomes, package submission, the spending lookup, the mempool file commands,
// prioritisation and the fee estimates.
#include <test/init/rpc_answer_util.h>
#include <test/init/rpc_peer_side.h>
#include <test/init/rpc_test_node.h>

#include <consensus/validation.h>
#include <core_io.h>
#include <net_processing.h>
#include <node/mempool_persist.h>
#include <protocol.h>
#include <streams.h>
#include <policy/policy.h>
#include <primitives/transaction.h>
#include <rpc/fees.h>
#include <rpc/mempool.h>
#include <rpc/mining.h>
#include <rpc/server.h>
#include <test/net/null_peerman.h>
#include <test/util/seeded_random.h>
#include <tinyformat.h>
#include <util/strencodings.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace rpc_mempool_tests {
using namespace rpc_test;
using test_chain::OutputKind;

// Full serialisation in hex, the form the submitting commands take; the tests wrap it in quotes to
// place it in a parameter list.
std::string Hex(const CTransactionRef& tx) { return EncodeHexTx(*tx); }
// The id as printed text, which shows the stored bytes in reverse. Sorting by this text and
// sorting by the stored hash therefore give different orders; see StoredLess.
std::string Txid(const CTransactionRef& tx) { return tx->GetHash().GetHex(); }
// The hash that covers the witness. Package results are keyed by it, while most other answers use
// the txid.
std::string Wtxid(const CTransactionRef& tx) { return tx->GetWitnessHash().GetHex(); }

/** Records what the broadcast hands to the peers. */
class RelayLog : public test_net::NullPeerManager
{
public:
    // Appends in call order without removing repeats, so a test can check both the sequence of
    // announcements and that a resubmission is announced a second time.
    void RelayTransaction(const uint256& txid, const uint256& wtxid) override
    {
        std::lock_guard lock{m_mutex};
        m_relayed.emplace_back(txid, wtxid);
    }
    // Returns a copy taken under the lock, so the caller can compare it while further relays are
    // being recorded.
    std::vector<std::pair<uint256, uint256>> Relayed()
    {
        std::lock_guard lock{m_mutex};
        return m_relayed;
    }

private:
    // Guards m_relayed: both the recording and the reading method take it, so a relay from another
    // thread cannot disturb a read.
    std::mutex m_mutex;
    std::vector<std::pair<uint256, uint256>> m_relayed;
};

/** A node at the reference tip, out of initial download (the clock just after the tip), with
 *  a peer manager that records relays, and the values of every output the tests make. */
class PoolRpc : public ::testing::Test
{
protected:
    PoolRpc()
    {
        // Freezes the clock one minute after the tip. From here GetTime() stands still until a
        // test moves it, which is why an entry's time can be compared with GetTime() exactly.
        SetMockTime(m_node.Tip()->GetBlockTime() + 60);
        auto relay{std::make_unique<RelayLog>()};
        // The plain pointer has to be taken before the move below, which hands ownership to the
        // node context. It stays usable for as long as the context keeps this manager.
        m_relay = relay.get();
        m_node.m_context.peerman = std::move(relay);
        // Loads the value of each coin in the builder's model, so Fee can price a transaction
        // without asking the node whose answers are being checked.
        for (const auto& [out, coin] : m_node.m_builder.Model()) m_values[out] = coin.coin.out.nValue;
        // The stock that Coin hands out, taken once at the start; coins made later by mining are
        // not added.
        m_coins = m_node.m_builder.UnspentOfKind(OutputKind::P2WPKH);
    }
    // The mock clock is global to the process, so it is reset for the tests that follow. A
    // destructor's body runs before the members are destroyed, so m_node is torn down after the
    // reset.
    ~PoolRpc() override { SetMockTime(0); }

    /** A fresh confirmed P2WPKH coin. */
    COutPoint Coin() { return m_coins.at(m_next_coin++); }
    // Builds a transaction with the given number of P2WPKH outputs that leaves `fee` to the miner.
    // It is not submitted, so a test can build whole chains first and send them in any order, or
    // not at all.
    CTransactionRef Make(const std::vector<COutPoint>& ins, int outputs, CAmount fee, uint32_t sequence = CTxIn::SEQUENCE_FINAL, int32_t version = 2)
    {
        const CTransactionRef tx{m_node.m_builder.SpendTo(ins, std::vector<OutputKind>(outputs, OutputKind::P2WPKH), fee,
                                                          {.version = version, .lock_time = 0, .sequence = sequence})};
        // Records the new outputs at once, so a child can be priced even when its parent has never
        // been in the pool. Without this Fee would throw on the child's input.
        for (uint32_t i = 0; i < tx->vout.size(); ++i) m_values[COutPoint{tx->GetHash(), i}] = tx->vout[i].nValue;
        return tx;
    }
    // The base fee: recorded input values minus the outputs, with no prioritisation delta. An
    // input missing from m_values makes at() throw, so only transactions built through Make on
    // known coins can be priced.
    CAmount Fee(const CTransaction& tx) const
    {
        CAmount in{0};
        for (const CTxIn& txin : tx.vin) in += m_values.at(txin.prevout);
        return in - tx.GetValueOut();
    }
    // For set-up steps that must succeed. A failed ASSERT leaves only this function: the test is
    // marked as failed but goes on with its next line.
    void Add(const CTransactionRef& tx)
    {
        std::string reason;
        ASSERT_TRUE(m_node.AcceptToPool(tx, &reason)) << reason;
    }
    // Sends the parameters as JSON text and returns the answer as text, so comparisons also cover
    // key order and number formatting, and errors compare in the same way as results.
    std::string Ask(const std::string& method, const std::string& params) const { return Answer(m_node, method, params); }
    // The pool's counter moves when an entry is added or removed. Tests read it before and after a
    // refusal to show that nothing entered, even briefly.
    uint64_t Sequence() const { return m_node.m_context.mempool->GetSequence(); }

    RpcTestNode m_node;
    RelayLog* m_relay{nullptr};
    // Value by outpoint for confirmed coins and for outputs that Make created, whether or not
    // their transaction was submitted.
    std::map<COutPoint, CAmount> m_values;
    std::vector<COutPoint> m_coins;
    // Index of the next unused entry in m_coins. It only moves forward, so two calls of Coin
    // return different coins and their spenders do not conflict by accident.
    size_t m_next_coin{0};
};

// Orders two ids as the node does internally, from their printed texts. With two-byte ids, "0002"
// is stored as 02 00 and "0100" as 00 01, so "0100" comes first although its text is the larger.
bool StoredLess(const std::string& a_hex, const std::string& b_hex)
{
    // The text prints the stored bytes last first.
    std::vector<unsigned char> a{ParseHex(a_hex)}, b{ParseHex(b_hex)};
    std::reverse(a.begin(), a.end());
    std::reverse(b.begin(), b.end());
    return a < b;
}

// Every key of every entry recomputed from the transactions: sizes, fees, relatives, the
// signalling state; the listing order by its rule; the plain and sequence forms; the summary.
TEST_F(PoolRpc, ViewsAgreeWithTheTransactions)
{
    // P pays two outputs that C1 spends both of; Q is unrelated; D spends C1 and Q.
    // R signals replaceability and S (final) spends it; T is prioritised and unbroadcast.
    const CTransactionRef p{Make({Coin()}, 2, 3000)};
    // Two inputs from the same parent: P must still count once as an ancestor and be listed once
    // in "depends".
    const CTransactionRef c1{Make({{p->GetHash(), 0}, {p->GetHash(), 1}}, 1, 2000)};
    const CTransactionRef q{Make({Coin()}, 1, 5000)};
    // Reaches P only through C1, so its ancestors are P, C1 and Q while its parents are C1 and Q.
    const CTransactionRef d{Make({{c1->GetHash(), 0}, {q->GetHash(), 0}}, 1, 4000)};
    // The highest sequence number that still signals replaceability under BIP 125.
    const CTransactionRef r{Make({Coin()}, 1, 1500, 0xFFFFFFFD)};
    // One above the signalling range, so S does not signal by itself. It can be reported as
    // replaceable only because its pooled parent R signals.
    const CTransactionRef s{Make({{r->GetHash(), 0}}, 1, 1500, 0xFFFFFFFE)};
    const CTransactionRef t{Make({Coin()}, 1, 1000)};
    // Read before the additions: seven entries then move the counter by seven, which the sequence
    // form is checked against below.
    const uint64_t empty_sequence{Sequence()};
    const std::vector<CTransactionRef> all{p, c1, q, d, r, s, t};
    // The list names parents before children, as a child is refused while its parent is unknown.
    for (const CTransactionRef& tx : all) Add(tx);
    // Raises T's modified fee from 1000 to 8000 and leaves its base fee at 1000, so the two can be
    // told apart in the fees, the listing order and the summary.
    m_node.m_context.mempool->PrioritiseTransaction(t->GetHash().ToUint256(), 7000);
    // Set by hand because Add goes straight to the pool, without the command that marks a sent
    // transaction.
    m_node.m_context.mempool->AddUnbroadcastTx(t->GetHash().ToUint256());

    // The expected relatives of one entry, as printed ids without the entry itself. Ancestors and
    // descendants are transitive; parents and children are one step away.
    struct Want {
        std::set<std::string> ancestors, descendants, parents, children;
        bool replaceable;
    };
    // Written out by hand from the graph above, so the pool's own bookkeeping is not used to check
    // itself.
    const std::map<std::string, Want> want{
        {Txid(p), {{}, {Txid(c1), Txid(d)}, {}, {Txid(c1)}, false}},
        {Txid(c1), {{Txid(p)}, {Txid(d)}, {Txid(p)}, {Txid(d)}, false}},
        {Txid(q), {{}, {Txid(d)}, {}, {Txid(d)}, false}},
        {Txid(d), {{Txid(p), Txid(c1), Txid(q)}, {}, {Txid(c1), Txid(q)}, {}, false}},
        {Txid(r), {{}, {Txid(s)}, {}, {Txid(s)}, true}},
        {Txid(s), {{Txid(r)}, {}, {Txid(r)}, {}, true}},
        {Txid(t), {{}, {}, {}, {}, false}},
    };
    std::map<std::string, CTransactionRef> by_txid;
    for (const CTransactionRef& tx : all) by_txid[Txid(tx)] = tx;
    // With zero signature operation cost and zero bytes per operation, the size is the weight
    // divided by four and rounded up, with no adjustment.
    const auto vsize = [&](const std::string& txid) { return GetVirtualTransactionSize(*by_txid.at(txid), 0, 0); };
    // The modified fee, which for T alone includes the delta of 7000. Code that needs the base fee
    // calls the fixture's Fee instead.
    const auto fee = [&](const std::string& txid) { return Fee(*by_txid.at(txid)) + (txid == Txid(t) ? 7000 : 0); };

    // An object keyed by txid. Its key order is the listing order, which is checked after this
    // loop, and its entries serve as the expected text for the other views.
    const UniValue verbose{m_node.Call("getrawmempool", Json("[true]"))};
    ASSERT_EQ(verbose.size(), all.size());
    for (const std::string& txid : verbose.getKeys()) {
        const UniValue& e{verbose[txid]};
        const Want& w{want.at(txid)};
        const CTransaction& tx{*by_txid.at(txid)};
        const std::vector<std::string> keys{e.getKeys()};
        // getKeys returns the keys in the order they were written, so this fixes the order of the
        // fields as well as their names.
        EXPECT_EQ(keys, (std::vector<std::string>{"vsize", "weight", "time", "height", "descendantcount", "descendantsize", "ancestorcount",
                                                  "ancestorsize", "wtxid", "fees", "depends", "spentby", "vip125-replaceable", "unbroadcast"}));
        EXPECT_EQ(e["vsize"].getInt<int64_t>(), vsize(txid));
        EXPECT_EQ(e["weight"].getInt<int64_t>(), GetTransactionWeight(tx));
        EXPECT_EQ(e["time"].getInt<int64_t>(), GetTime());
        // The height of the tip when the entry came in; nothing has been mined since.
        EXPECT_EQ(e["height"].getInt<int>(), rpc_test::REFERENCE_HEIGHT);
        EXPECT_EQ(e["wtxid"].get_str(), tx.GetWitnessHash().GetHex());
        // The counts include the entry itself: D has three ancestors and shows 4.
        EXPECT_EQ(e["ancestorcount"].getInt<size_t>(), w.ancestors.size() + 1);
        EXPECT_EQ(e["descendantcount"].getInt<size_t>(), w.descendants.size() + 1);
        // The sums also begin with the entry itself, and the relatives are added to them.
        int64_t anc_size{vsize(txid)}, desc_size{vsize(txid)};
        CAmount anc_fee{fee(txid)}, desc_fee{fee(txid)};
        for (const std::string& a : w.ancestors) anc_size += vsize(a), anc_fee += fee(a);
        for (const std::string& a : w.descendants) desc_size += vsize(a), desc_fee += fee(a);
        EXPECT_EQ(e["ancestorsize"].getInt<int64_t>(), anc_size);
        EXPECT_EQ(e["descendantsize"].getInt<int64_t>(), desc_size);
        // Only "base" ignores deltas; the other three use modified fees. For D the ancestor sum is
        // 4000 + 3000 + 2000 + 5000 = 14000, and for P the descendant sum is 3000 + 2000 + 4000 =
        // 9000.
        EXPECT_EQ(e["fees"].write(), strprintf(R"({"base":%s,"modified":%s,"ancestor":%s,"descendant":%s})", ValueFromAmount(Fee(tx)).write(),
                                               ValueFromAmount(fee(txid)).write(), ValueFromAmount(anc_fee).write(), ValueFromAmount(desc_fee).write()));
        // Parents as a set of texts; children by stored bytes.
        UniValue depends(UniValue::VType::Array);
        // A std::set of strings iterates in text order, which is the order expected here; it can
        // differ from the stored-byte order used for the children.
        for (const std::string& parent : w.parents) depends.push_back(parent);
        EXPECT_EQ(e["depends"].write(), depends.write()) << txid;
        std::vector<std::string> children{w.children.begin(), w.children.end()};
        std::sort(children.begin(), children.end(), StoredLess);
        UniValue spentby(UniValue::VType::Array);
        for (const std::string& child : children) spentby.push_back(child);
        EXPECT_EQ(e["spentby"].write(), spentby.write()) << txid;
        // This reports signalling, by the entry or by a pooled ancestor. P, C1, Q, D and T show
        // false even though the summary below reports full replacement as on.
        EXPECT_EQ(e["vip125-replaceable"].get_bool(), w.replaceable) << txid;
        EXPECT_EQ(e["unbroadcast"].get_bool(), txid == Txid(t));
        // The single-entry command must give the same text as the entry in the full listing.
        EXPECT_EQ(Ask("getmempoolentry", "[" + Quoted(txid) + "]"), e.write());

        // Relatives in stored-byte order, in both forms.
        for (const auto& [method, set] : {std::pair{"getmempoolancestors", w.ancestors}, std::pair{"getmempooldescendants", w.descendants}}) {
            std::vector<std::string> ordered{set.begin(), set.end()};
            // The set came in text order, so it has to be sorted again by stored bytes.
            std::sort(ordered.begin(), ordered.end(), StoredLess);
            UniValue plain(UniValue::VType::Array), detailed(UniValue::VType::Object);
            for (const std::string& rel : ordered) {
                plain.push_back(rel);
                // The detailed form must repeat the listing's entry unchanged, so the text already
                // checked is reused.
                detailed.pushKV(rel, verbose[rel]);
            }
            EXPECT_EQ(Ask(method, "[" + Quoted(txid) + "]"), plain.write()) << method << " " << txid;
            EXPECT_EQ(Ask(method, "[" + Quoted(txid) + ",true]"), detailed.write()) << method << " " << txid;
        }
    }

    // The listing order: ancestor count, then the base fee rate by double products, then the
    // larger stored txid; the plain form lists the same order.
    const std::vector<std::string> order{verbose.getKeys()};
    // Compares neighbours only; if each pair is in order, so is the whole list.
    for (size_t i = 1; i < order.size(); ++i) {
        const UniValue& a{verbose[order[i - 1]]};
        const UniValue& b{verbose[order[i]]};
        const int64_t ca{a["ancestorcount"].getInt<int64_t>()}, cb{b["ancestorcount"].getInt<int64_t>()};
        // Compares fee rates without dividing: a's fee times b's size against b's fee times a's
        // size. For P (3000 at 141 vbytes) and R (1500 at 110) that is 330000 against 211500, so P
        // comes first. T's delta is left out: with it T would lead the entries without ancestors,
        // but by its base fee it comes last of them.
        const double fa{double(Fee(*by_txid.at(order[i - 1]))) * double(b["vsize"].getInt<int64_t>())};
        const double fb{double(Fee(*by_txid.at(order[i]))) * double(a["vsize"].getInt<int64_t>())};
        // In the last case the arguments are swapped on purpose: on equal rates the earlier entry
        // must have the larger stored txid.
        EXPECT_TRUE(ca < cb || (ca == cb && (fa > fb || (fa == fb && StoredLess(order[i], order[i - 1]))))) << i;
    }
    UniValue plain(UniValue::VType::Array);
    for (const std::string& txid : order) plain.push_back(txid);
    EXPECT_EQ(Ask("getrawmempool", "[]"), plain.write());
    // Seven additions since the empty pool, one number each.
    EXPECT_EQ(Ask("getrawmempool", "[false,true]"), strprintf(R"({"txids":%s,"mempool_sequence":%d})", plain.write(), empty_sequence + all.size()));

    // Mining P, Q and R removes three entries, one sequence number each.
    m_node.Mine(1, {p, q, r});
    // Ten changes in total: seven additions and three removals. C1, D, S and T stay in the pool.
    EXPECT_EQ(m_node.Call("getrawmempool", Json("[false,true]"))["mempool_sequence"].getInt<uint64_t>(), empty_sequence + all.size() + 3);
    const UniValue after{m_node.Call("getrawmempool", Json("[true]"))};
    // D still spends an output of Q, but Q is confirmed now, and "depends" names only parents that
    // are in the pool.
    EXPECT_EQ(after[Txid(d)]["depends"].write(), "[" + Quoted(Txid(c1)) + "]");
    // S was replaceable only through R. With R mined no pooled ancestor signals, so the flag turns
    // off although S itself has not changed.
    EXPECT_EQ(after[Txid(s)]["vip125-replaceable"].get_bool(), false);

    // The summary: base fees only, virtual sizes, the floors.
    int64_t bytes{0};
    CAmount total{0};
    // The four entries left pay 2000 + 4000 + 1500 + 1000 = 8500; T's delta of 7000 must not show
    // in the total.
    for (const std::string& txid : after.getKeys()) bytes += vsize(txid), total += Fee(*by_txid.at(txid));
    const UniValue info{m_node.Call("getmempoolinfo")};
    EXPECT_EQ(info.getKeys(), (std::vector<std::string>{"loaded", "size", "bytes", "usage", "total_fee", "maxmempool", "mempoolminfee",
                                                       "minrelaytxfee", "incrementalrelayfee", "unbroadcastcount", "fullrbf"}));
    EXPECT_EQ(info["size"].getInt<size_t>(), after.size());
    EXPECT_EQ(info["bytes"].getInt<int64_t>(), bytes);
    EXPECT_EQ(info["total_fee"].write(), ValueFromAmount(total).write());
    EXPECT_EQ(info["maxmempool"].getInt<int64_t>(), 300'000'000);
    // The pool is far below its size limit and nothing has been evicted, so no rolling floor lifts
    // the minimum above the relay fee.
    EXPECT_EQ(info["mempoolminfee"].write(), info["minrelaytxfee"].write());
    EXPECT_EQ(info["minrelaytxfee"].write(), "0.00001000");
    // T was not mined, so its mark is still there.
    EXPECT_EQ(info["unbroadcastcount"].getInt<int>(), 1);
    // The fixture does not mark the start-up load as tried, so the pool reports itself as not
    // loaded; SaveAndImport relies on the same state.
    EXPECT_FALSE(info["loaded"].get_bool());
    EXPECT_TRUE(info["fullrbf"].get_bool());
}

// One call and its exact outcome: the parameters as a JSON array in text form, and the answer as
// the text of a result or an error.
struct Row {
    std::string method;
    std::string params;
    std::string answer;
};

// One digit short of an id, which gives the length error rather than the hex error.
const std::string kHash63(63, 'a');
// The right length with a last character that is not hex, so it passes the length check and fails
// the next one.
const std::string kNonHex{std::string(63, 'a') + "g"};
// A well-formed id that belongs to no transaction in these tests.
const std::string kUnknown(64, 'a');
// The same error covers a fraction such as 1.5 and a value too large for the integer type, such as
// 2147483648 for a vout.
const std::string kRange{Err(-1, "JSON integer out of range")};
const std::string kNotInPool{Err(-5, "Transaction not in mempool")};

// The argument and lookup errors of the views, the spending lookup, prioritisation and the fee
// commands; every one leaves the pool as it was.
TEST_F(PoolRpc, ArgumentErrors)
{
    // The transaction behind a confirmed coin: it exists in the chain, but the pool views must
    // still report it as absent.
    const std::string confirmed{Quoted(m_coins.front().hash.GetHex())};
    // One well-formed outpoint that nothing spends. It is used again on the node without a pool,
    // where only the missing pool can refuse it.
    const std::string spend{R"([[{"txid":")" + kUnknown + R"(","vout":0}]])"};
    const std::string invalid_mode{Err(-8, "Invalid estimate_mode parameter, must be one of: \"unset\", \"economical\", \"conservative\"")};
    const std::string target{Err(-8, "Invalid conf_target, must be between 1 and 1008")};
    // The rows run in order on one node, and the prioritisation rows depend on that: the deltas 10
    // and -10 cancel, then 5 is added, and the next row lists exactly 5. A row with two bad
    // arguments shows which one is checked first.
    const std::vector<Row> rows{
        {"getrawmempool", "[true,true]", Err(-8, "Verbose results cannot contain mempool sequence values.")},
        {"getrawmempool", "[\"true\"]", WrongType(1, "verbose", "string", "bool")},
        {"getrawmempool", "[null,true]", R"({"txids":[],"mempool_sequence":1})"},
        {"getmempoolentry", "[" + Quoted(kHash63) + "]", LengthError("parameter 1", kHash63)},
        {"getmempoolentry", "[" + Quoted(kNonHex) + "]", HexError("parameter 1", kNonHex)},
        {"getmempoolentry", "[" + confirmed + "]", kNotInPool},
        {"getmempoolancestors", "[" + Quoted(kHash63) + "]", LengthError("parameter 1", kHash63)},
        {"getmempoolancestors", "[" + confirmed + ",\"x\"]", WrongType(2, "verbose", "string", "bool")},
        {"getmempoolancestors", "[" + confirmed + "]", kNotInPool},
        {"getmempooldescendants", "[" + Quoted(kNonHex) + "]", HexError("parameter 1", kNonHex)},
        {"getmempooldescendants", "[" + confirmed + ",true]", kNotInPool},
        // The spending lookup reads every element before the pool.
        {"gettxspendingprevout", "[[]]", Err(-8, "Invalid parameter, outputs are missing")},
        {"gettxspendingprevout", R"([["x"]])", Err(-3, "JSON value of type string is not of expected type object")},
        {"gettxspendingprevout", R"([[{}]])", Err(-3, "Missing txid")},
        {"gettxspendingprevout", R"([[{"txid":")" + kUnknown + R"("}]])", Err(-3, "Missing vout")},
        {"gettxspendingprevout", R"([[{"txid":1,"vout":0}]])", Err(-3, "JSON value of type number for field txid is not of expected type string")},
        {"gettxspendingprevout", R"([[{"txid":")" + kUnknown + R"(","vout":0,"n":1}]])", Err(-3, "Unexpected key n")},
        {"gettxspendingprevout", R"([[{"txid":")" + kHash63 + R"(","vout":0}]])", LengthError("txid", kHash63)},
        {"gettxspendingprevout", R"([[{"txid":")" + kNonHex + R"(","vout":0}]])", HexError("txid", kNonHex)},
        {"gettxspendingprevout", R"([[{"txid":")" + kUnknown + R"(","vout":-1}]])", Err(-8, "Invalid parameter, vout cannot be negative")},
        {"gettxspendingprevout", R"([[{"txid":")" + kUnknown + R"(","vout":1.5}]])", kRange},
        {"gettxspendingprevout", R"([[{"txid":")" + kUnknown + R"(","vout":2147483648}]])", kRange},
        {"gettxspendingprevout", spend, R"([{"txid":")" + kUnknown + R"(","vout":0}])"},
        // Prioritisation: the txid, then the delta, then the dummy.
        {"prioritisetransaction", "[" + Quoted(kHash63) + ",1,1.5]", LengthError("txid", kHash63)},
        {"prioritisetransaction", "[" + Quoted(kUnknown) + ",1,1.5]", kRange},
        {"prioritisetransaction", "[" + Quoted(kUnknown) + ",1,10]", Err(-8, "Priority is no longer supported, dummy argument to prioritisetransaction must be 0.")},
        {"prioritisetransaction", "[" + Quoted(kUnknown) + ",-0.5,10]", Err(-8, "Priority is no longer supported, dummy argument to prioritisetransaction must be 0.")},
        {"prioritisetransaction", "[" + Quoted(kUnknown) + ",0,10]", "true"},
        {"prioritisetransaction", "[" + Quoted(kUnknown) + ",0.0,-10]", "true"},
        {"prioritisetransaction", "[" + Quoted(kUnknown) + ",null,5]", "true"},
        {"getprioritisedtransactions", "[]", R"({")" + kUnknown + R"(":{"fee_delta":5,"in_mempool":false}})"},
        // Fee estimates: target, then mode or threshold.
        {"estimatesmartfee", "[0]", target},
        {"estimatesmartfee", "[1009]", target},
        {"estimatesmartfee", "[1.5]", kRange},
        {"estimatesmartfee", "[2,\"\"]", invalid_mode},
        {"estimatesmartfee", "[2,\"fast\"]", invalid_mode},
        {"estimatesmartfee", "[0,\"fast\"]", target},
        {"estimaterawfee", "[1009]", target},
        {"estimaterawfee", "[2,-0.01]", Err(-8, "Invalid threshold")},
        {"estimaterawfee", "[2,1.01]", Err(-8, "Invalid threshold")},
    };
    const uint64_t sequence{Sequence()};
    for (const Row& row : rows) EXPECT_EQ(Ask(row.method, row.params), row.answer) << row.method << " " << row.params;
    // Neither the refusals nor the accepted prioritisations move the counter.
    EXPECT_EQ(Sequence(), sequence);

    // This node has neither pool nor estimator. The rows show the order of checks: a malformed id
    // still gets its own error, while a well-formed one gets as far as the missing pool.
    const RpcTestNode no_pool{RpcNodeOptions::Genesis(/*with_pool=*/false)};
    const std::string disabled{Err(-33, "Mempool disabled or instance not found")};
    for (const Row& row : std::vector<Row>{
             {"getrawmempool", "[]", disabled},
             {"getmempoolinfo", "[]", disabled},
             {"getmempoolentry", "[" + Quoted(kHash63) + "]", LengthError("parameter 1", kHash63)},
             {"getmempoolentry", "[" + Quoted(kUnknown) + "]", disabled},
             {"gettxspendingprevout", spend, disabled},
             {"getprioritisedtransactions", "[]", disabled},
             {"savemempool", "[]", disabled},
             {"estimatesmartfee", "[2]", Err(-32603, "Fee estimation disabled")},
             {"estimaterawfee", "[2]", Err(-32603, "Fee estimation disabled")},
         }) {
        EXPECT_EQ(Answer(no_pool, row.method, row.params), row.answer) << row.method;
    }
}

/** A transaction with one unknown input and the given outputs, which no pool would take. */
std::string Unfunded(const std::vector<CTxOut>& outs)
{
    CMutableTransaction mtx;
    // Spends an outpoint that does not exist and carries no signature. Once the earlier checks
    // pass, the lookup of the inputs must fail, which shows how far the command got.
    mtx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), 0});
    mtx.vout = outs;
    return EncodeHexTx(CTransaction{mtx});
}

// The burn check runs on the decoded transaction before anything else; the hex must decode
// whole; each acceptance outcome has its code and text.
TEST_F(PoolRpc, SendRawTransactionOutcomes)
{
    // A standard data output, so with a value of 0 it passes the burn and standardness checks and
    // fails only on its missing input.
    const CScript op_return{CScript() << OP_RETURN << std::vector<unsigned char>(40, 7)};
    // One byte over the 10,000-byte script limit, which makes an output unspendable without an
    // OP_RETURN.
    const std::vector<unsigned char> trues(10'001, OP_TRUE);
    const CScript too_long(trues.begin(), trues.end());
    // Begins with a harmless opcode, so the output can count as burnt only if the whole script is
    // scanned for opcodes that are not valid.
    const CScript bad_opcode{CScript() << OP_TRUE << opcodetype(0xba)};
    const std::string burn{Err(-25, "Unspendable output exceeds maximum configured by user (maxburnamount)")};
    // Serves as the sign that the burn check let the transaction through.
    const std::string missing{Err(-25, "bad-txns-inputs-missingorspent")};
    const std::string decode{Err(-22, "TX decode failed. Make sure the tx has at least one input.")};
    // A funded and signed transaction. The decoding rows damage its text by cutting one character,
    // writing non-hex characters or adding a byte; the fee-rate rows send it whole with a bad
    // second argument.
    const std::string valid_hex{Hex(Make({Coin()}, 1, 1000))};
    // The default burn limit is zero: an OP_RETURN of value 0 passes and one of value 1 is
    // refused, until a limit of 0.00000001, which is exactly 1 kel, lets it through. The row with
    // two outputs has its burn in the second, so looking at the first alone would not be enough.
    const std::vector<Row> rows{
        {"sendrawtransaction", "[" + Quoted(Unfunded({{0, op_return}})) + "]", missing},
        {"sendrawtransaction", "[" + Quoted(Unfunded({{1, op_return}})) + "]", burn},
        {"sendrawtransaction", "[" + Quoted(Unfunded({{1, op_return}})) + ",0,0.00000001]", missing},
        {"sendrawtransaction", "[" + Quoted(Unfunded({{1, op_return}})) + ",0,\"0.00000001\"]", missing},
        {"sendrawtransaction", "[" + Quoted(Unfunded({{1, too_long}})) + "]", burn},
        {"sendrawtransaction", "[" + Quoted(Unfunded({{1, bad_opcode}})) + "]", burn},
        {"sendrawtransaction", "[" + Quoted(Unfunded({{1000, CScript{}}, {1, op_return}})) + "]", burn},
        {"sendrawtransaction", "[" + Quoted(Unfunded({{1000, CScript{}}})) + "]", Err(-26, "scriptpubkey")},
        // The burn refusal comes before the fee rate is read.
        {"sendrawtransaction", "[" + Quoted(Unfunded({{1, op_return}})) + ",1]", burn},
        {"sendrawtransaction", "[" + Quoted(Unfunded({{1, op_return}})) + ",0,-1]", Err(-3, "Amount out of range")},
        {"sendrawtransaction", "[\"\"]", decode},
        {"sendrawtransaction", "[" + Quoted(valid_hex.substr(1)) + "]", decode},
        {"sendrawtransaction", "[" + Quoted("zz" + valid_hex.substr(2)) + "]", decode},
        {"sendrawtransaction", "[" + Quoted(valid_hex + "00") + "]", decode},
        {"sendrawtransaction", "[" + Quoted(valid_hex) + ",1]", Err(-8, "Fee rates larger than or equal to 1VNT/kvB are not accepted")},
        {"sendrawtransaction", "[" + Quoted(valid_hex) + ",\"1.0\"]", Err(-8, "Fee rates larger than or equal to 1VNT/kvB are not accepted")},
        {"sendrawtransaction", "[" + Quoted(valid_hex) + ",0.000000001]", Err(-3, "Invalid amount")},
        {"sendrawtransaction", "[" + Quoted(valid_hex) + ",true]", Err(-3, "Amount is not a number or string")},
    };
    const uint64_t sequence{Sequence()};
    for (const Row& row : rows) EXPECT_EQ(Ask(row.method, row.params), row.answer) << row.params.substr(0, 80);
    EXPECT_EQ(Sequence(), sequence);
    // A refused transaction must not be announced either.
    EXPECT_TRUE(m_relay->Relayed().empty());

    // A 141-vbyte transaction: the ceiling at the default rate is 1,410,000 kel.
    const CTransactionRef over{Make({Coin()}, 2, 1'410'001)};
    // The ceiling grows with the size, so the size is pinned first: 0.10 per kvB is 10,000,000 kel
    // per 1000 vbytes, and 10,000,000 * 141 / 1000 = 1,410,000.
    ASSERT_EQ(GetVirtualTransactionSize(*over, 0, 0), 141);
    EXPECT_EQ(Ask("sendrawtransaction", "[" + Quoted(Hex(over)) + "]"), Err(-25, "Fee exceeds maximum configured by user (e.g. -maxtxfee, maxfeerate)"));
    EXPECT_EQ(Sequence(), sequence);
    // Exactly at the ceiling is accepted; the refused transaction above pays one kel more.
    const CTransactionRef at{Make({Coin()}, 2, 1'410'000)};
    ASSERT_EQ(GetVirtualTransactionSize(*at, 0, 0), 141);
    EXPECT_EQ(Ask("sendrawtransaction", "[" + Quoted(Hex(at)) + "]"), Quoted(Txid(at)));
    // A maximum rate of 0 turns the ceiling off, so the transaction refused above now enters.
    EXPECT_EQ(Ask("sendrawtransaction", "[" + Quoted(Hex(over)) + ",0]"), Quoted(Txid(over)));
    // The command marks what it submits as not yet broadcast.
    EXPECT_TRUE(m_node.m_context.mempool->IsUnbroadcastTx(at->GetHash().ToUint256()));
    // Again: no new submission, announced again.
    EXPECT_EQ(Ask("sendrawtransaction", "[" + Quoted(Hex(at)) + "]"), Quoted(Txid(at)));
    // Three relays in call order, the repeat of `at` included, each as txid then wtxid.
    const std::vector<std::pair<uint256, uint256>> want{{at->GetHash().ToUint256(), at->GetWitnessHash().ToUint256()},
                                                        {over->GetHash().ToUint256(), over->GetWitnessHash().ToUint256()},
                                                        {at->GetHash().ToUint256(), at->GetWitnessHash().ToUint256()}};
    EXPECT_EQ(m_relay->Relayed(), want);

    // Below the relay floor: the state's text; spent inputs; a confirmed transaction.
    const uint64_t before{Sequence()};
    const CTransactionRef cheap{Make({Coin()}, 1, 0)};
    // The floor is 1000 kel per kvB, which is 110 for a 110-vbyte transaction.
    EXPECT_EQ(Ask("sendrawtransaction", "[" + Quoted(Hex(cheap)) + "]"), Err(-26, "min relay fee not met, 0 < 110"));
    // Puts the outputs of `at` into the UTXO set, which the next answer reports, and removes its
    // pool entry.
    m_node.Mine(1, {at});
    EXPECT_EQ(Ask("sendrawtransaction", "[" + Quoted(Hex(at)) + "]"), Err(-27, "Transaction outputs already in utxo set"));
    const CTransactionRef never_sent{Make({Coin()}, 1, 1000)};
    // Its parent is built but not submitted, so the input is unknown to both the chain and the
    // pool.
    const CTransactionRef orphan{Make({{never_sent->GetHash(), 0}}, 1, 1000)};
    EXPECT_EQ(Ask("sendrawtransaction", "[" + Quoted(Hex(orphan)) + "]"), missing);
    // The one change is the removal of `at` when it was mined; the three refusals add none.
    EXPECT_EQ(Sequence(), before + 1);
    EXPECT_EQ(m_relay->Relayed().size(), 3u);
}

// One transaction or a package, tested without entering the pool: the fee ceiling per
// transaction, the stop after it, package errors on every element, reasons without debug text.
TEST_F(PoolRpc, TestMempoolAcceptOutcomes)
{
    // One kel above the ceiling for 141 vbytes: 1,410,001 * 1000 / 141 is 10,000,007 rounded down,
    // shown below as 0.10000007.
    const CTransactionRef over{Make({Coin()}, 2, 1'410'001)};
    // Valid in itself. It shows what a later member's result looks like when an earlier one
    // exceeds the ceiling: its ids and nothing more.
    const CTransactionRef child{Make({{over->GetHash(), 0}}, 1, 1000)};
    const CTransactionRef at{Make({Coin()}, 2, 1'410'000)};
    // The two ids that open a result here, without braces so the rows can add the rest.
    const auto ids = [](const CTransactionRef& tx) { return strprintf(R"("txid":"%s","wtxid":"%s")", Txid(tx), Wtxid(tx)); };
    // The expected result of an accepted transaction. The rate is passed in as text instead of
    // being computed, so each row states its number openly.
    const auto allowed = [&](const CTransactionRef& tx, const std::string& rate, const std::vector<CTransactionRef>& includes) {
        std::string inc;
        for (const CTransactionRef& i : includes) inc += (inc.empty() ? "" : ",") + Quoted(Wtxid(i));
        return strprintf(R"({%s,"allowed":true,"vsize":%d,"fees":{"base":%s,"effective-feerate":%s,"effective-includes":[%s]}})", ids(tx),
                         GetVirtualTransactionSize(*tx, 0, 0), ValueFromAmount(Fee(*tx)).write(), rate, inc);
    };
    const std::string cap{Err(-8, "Fee rates larger than or equal to 1VNT/kvB are not accepted")};
    const std::string hex_over{Quoted(Hex(over))};
    const std::string hex_at{Quoted(Hex(at))};
    const std::string hex_child{Quoted(Hex(child))};
    // Takes a signed transaction and points its input at an outpoint that does not exist. The
    // signature no longer fits, but the missing input is reported first. The lambda runs at once,
    // as the copy has to be changed before it becomes shared and constant.
    const CTransactionRef unfunded{MakeTransactionRef([&] {
        CMutableTransaction mtx{*Make({Coin()}, 1, 1000)};
        mtx.vin[0].prevout = COutPoint{Txid::FromUint256(uint256::ONE), 0};
        return mtx;
    }())};
    // Pays 50 where 110 is needed. Unlike the sending command, the expected reason here leaves out
    // the two amounts.
    const CTransactionRef cheap{Make({Coin()}, 1, 50)};
    std::string many{"["};
    // One more than the limit of 25. The text has no closing bracket yet; the row adds it. The
    // copies are identical, so this also shows that the count is checked before duplicates.
    for (int i = 0; i < 26; ++i) many += (i ? "," : "") + hex_at;
    // All of these run against an empty pool and must leave it so, or `at` would be reported as
    // already present in later rows. A rate of 0.99999999 is the largest that stays below the
    // refused value of 1.
    const std::vector<Row> rows{
        {"testmempoolaccept", "[[" + hex_at + "]]", "[" + allowed(at, "0.10000000", {at}) + "]"},
        {"testmempoolaccept", "[[" + hex_over + "]]", "[{" + ids(over) + R"(,"allowed":false,"reject-reason":"max-fee-exceeded"}])"},
        {"testmempoolaccept", "[[" + hex_over + "," + hex_child + "]]",
         "[{" + ids(over) + R"(,"allowed":false,"reject-reason":"max-fee-exceeded"},{)" + ids(child) + "}]"},
        {"testmempoolaccept", "[[" + hex_over + "],0]", "[" + allowed(over, "0.10000007", {over}) + "]"},
        {"testmempoolaccept", "[[" + hex_over + "],0.99999999]", "[" + allowed(over, "0.10000007", {over}) + "]"},
        {"testmempoolaccept", "[[" + hex_at + "],1]", cap},
        {"testmempoolaccept", "[[" + hex_at + "],\"1.0\"]", cap},
        {"testmempoolaccept", "[[" + hex_at + "],0.000000001]", Err(-3, "Invalid amount")},
        {"testmempoolaccept", "[[" + hex_at + "],false]", Err(-3, "Amount is not a number or string")},
        {"testmempoolaccept", "[[]]", Err(-8, "Array must contain between 1 and 25 transactions.")},
        {"testmempoolaccept", "[" + many + "]]", Err(-8, "Array must contain between 1 and 25 transactions.")},
        {"testmempoolaccept", "[[\"00\"]]", Err(-22, "TX decode failed: 00 Make sure the tx has at least one input.")},
        {"testmempoolaccept", "[[1]]", Err(-3, "JSON value of type number is not of expected type string")},
        // Package rules: package-error on every element, nothing evaluated.
        {"testmempoolaccept", "[[" + hex_child + "," + hex_over + "]]",
         "[{" + ids(child) + R"(,"package-error":"package-not-sorted"},{)" + ids(over) + R"(,"package-error":"package-not-sorted"}])"},
        {"testmempoolaccept", "[[" + hex_at + "," + hex_at + "]]",
         "[{" + ids(at) + R"(,"package-error":"package-contains-duplicates"},{)" + ids(at) + R"(,"package-error":"package-contains-duplicates"}])"},
        {"testmempoolaccept", "[[" + Quoted(Hex(unfunded)) + "]]", "[{" + ids(unfunded) + R"(,"allowed":false,"reject-reason":"missing-inputs"}])"},
        {"testmempoolaccept", "[[" + Quoted(Hex(cheap)) + "]]", "[{" + ids(cheap) + R"(,"allowed":false,"reject-reason":"min relay fee not met"}])"},
    };
    for (const Row& row : rows) EXPECT_EQ(Ask(row.method, row.params), row.answer) << row.params.substr(0, 120);
    // 25 are tested.
    std::string package{"["};
    // A chain in which each transaction spends the one before, so a member can pass only if its
    // predecessors in the package are visible to it.
    std::vector<CTransactionRef> chain{Make({Coin()}, 1, 1000)};
    while (chain.size() < 25) chain.push_back(Make({{chain.back()->GetHash(), 0}}, 1, 1000));
    for (size_t i = 0; i < chain.size(); ++i) package += (i ? "," : "") + Quoted(Hex(chain[i]));
    const UniValue results{m_node.Call("testmempoolaccept", Json("[" + package + "]]"))};
    ASSERT_EQ(results.size(), 25u);
    for (size_t i = 0; i < 25; ++i) EXPECT_TRUE(results[i]["allowed"].get_bool()) << i;
    // Covers all the tests above, the accepted ones included: none of them left an entry.
    EXPECT_EQ(m_node.m_context.mempool->size(), 0u);

    // Now submitted for real, so testing the same transaction again finds it in the pool.
    Add(at);
    EXPECT_EQ(Ask("testmempoolaccept", "[[" + hex_at + "]]"), "[{" + ids(at) + R"(,"allowed":false,"reject-reason":"txn-already-in-mempool"}])");
}

// Packages: counts before decoding, the shape rules, burns, a child paying for its parent,
// members already in the pool, a replacement, a package refused before evaluation.
TEST_F(PoolRpc, SubmitPackageOutcomes)
{
    // Expected even when the elements are not hex at all, which shows that the count is checked
    // before anything is decoded.
    const std::string count{Err(-8, "Array must contain between 2 and 25 transactions.")};
    const std::string topology{Err(-25, "package topology disallowed. not child-with-parents or parents depend on each other.")};
    std::string many{"["};
    // 26 elements that could not be decoded, one above the limit.
    for (int i = 0; i < 26; ++i) many += std::string(i ? "," : "") + "\"zz\"";
    // Version 3: a parent below the relay floor may be paid for by its child.
    const CTransactionRef parent{Make({Coin()}, 1, 0, CTxIn::SEQUENCE_FINAL, 3)};
    // Unrelated to `child`, so the pair is not a child with its parent.
    const CTransactionRef other{Make({Coin()}, 1, 1000)};
    // Spends the parent and is itself spent by the last member of one row, so there one parent
    // depends on another, which the shape rule forbids.
    const CTransactionRef grand{Make({{parent->GetHash(), 0}}, 1, 1000)};
    // Spends the same output as `grand`. That causes no conflict, as the rows that use them are
    // refused before anything enters the pool.
    const CTransactionRef child{Make({{parent->GetHash(), 0}}, 1, 1000)};
    // Has one output of 1 kel that can never be spent. Its row pairs it with an unrelated child,
    // so the burn error there also shows that burns are checked before the package's shape.
    const CTransactionRef burner{[&] {
        CMutableTransaction mtx;
        mtx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), 0});
        mtx.vout.emplace_back(1, CScript() << OP_RETURN);
        return MakeTransactionRef(mtx);
    }()};
    const auto hexes = [](const std::vector<CTransactionRef>& txs) {
        std::string s{"["};
        for (size_t i = 0; i < txs.size(); ++i) s += (i ? "," : "") + Quoted(Hex(txs[i]));
        return s + "]";
    };
    // Each row fails at a later check than a simpler one would: count, decoding, burns, then
    // shape. The decoding error names the first element that fails, "zz", not the second.
    const std::vector<Row> rows{
        {"submitpackage", "[[\"zz\"]]", count},
        {"submitpackage", "[" + many + "]]", count},
        {"submitpackage", "[[\"zz\",\"00\"]]", Err(-22, "TX decode failed: zz Make sure the tx has at least one input.")},
        {"submitpackage", "[" + hexes({burner, child}) + "]", Err(-25, "Unspendable output exceeds maximum configured by user (maxburnamount)")},
        {"submitpackage", "[" + hexes({child, parent}) + "]", topology},
        {"submitpackage", "[" + hexes({other, child}) + "]", topology},
        {"submitpackage", "[" + hexes({parent, grand, Make({{grand->GetHash(), 0}, {parent->GetHash(), 0}}, 1, 1000)}) + "]", topology},
        {"submitpackage", "[" + hexes({parent, child}) + ",1]", Err(-8, "Fee rates larger than or equal to 1VNT/kvB are not accepted")},
    };
    const uint64_t sequence{Sequence()};
    for (const Row& row : rows) EXPECT_EQ(Ask(row.method, row.params), row.answer) << row.params.substr(0, 80);
    EXPECT_EQ(Sequence(), sequence);

    // The parent pays nothing; its child pays for both at the package rate.
    const CTransactionRef payer{Make({{parent->GetHash(), 0}}, 1, 5000, CTxIn::SEQUENCE_FINAL, 3)};
    // The parent cannot enter alone, since it pays 0 where 110 is needed. Submitted together, the
    // pair is judged by its joint fee.
    const UniValue cpfp{m_node.Call("submitpackage", Json("[" + hexes({parent, payer}) + "]"))};
    EXPECT_EQ(cpfp["package_msg"].get_str(), "success");
    // The rate is taken over both sizes. With two members of 110 vbytes it is 5000 * 1000 / 220 =
    // 22727 kel per kvB.
    const int64_t total_vsize{GetVirtualTransactionSize(*parent, 0, 0) + GetVirtualTransactionSize(*payer, 0, 0)};
    const std::string package_rate{ValueFromAmount(CFeeRate{5000, uint32_t(total_vsize)}.GetFeePerK()).write()};
    // Both members were accepted as one group, so both results carry this same list, in package
    // order.
    const std::string includes{"[" + Quoted(Wtxid(parent)) + "," + Quoted(Wtxid(payer)) + "]"};
    // The base fee stays each member's own, 0 and 5000; only the effective rate is shared.
    for (const CTransactionRef& tx : {parent, payer}) {
        const UniValue& r{cpfp["tx-results"][Wtxid(tx)]};
        EXPECT_EQ(r.write(), strprintf(R"({"txid":"%s","vsize":%d,"fees":{"base":%s,"effective-feerate":%s,"effective-includes":%s}})", Txid(tx),
                                       GetVirtualTransactionSize(*tx, 0, 0), ValueFromAmount(Fee(*tx)).write(), package_rate, includes));
    }
    EXPECT_EQ(cpfp["replaced-transactions"].write(), "[]");
    // One announcement per member.
    EXPECT_EQ(m_relay->Relayed().size(), 2u);

    // Again: both are pool entries, no effective rate, announced again.
    const UniValue again{m_node.Call("submitpackage", Json("[" + hexes({parent, payer}) + "]"))};
    EXPECT_EQ(again["package_msg"].get_str(), "success");
    // Nothing was evaluated this time, so the result has the base fee but no effective rate and no
    // list of includes.
    EXPECT_EQ(again["tx-results"][Wtxid(payer)].write(),
              strprintf(R"({"txid":"%s","vsize":%d,"fees":{"base":%s}})", Txid(payer), GetVirtualTransactionSize(*payer, 0, 0), ValueFromAmount(5000).write()));
    // Two more relays, although nothing new entered the pool.
    EXPECT_EQ(m_relay->Relayed().size(), 4u);

    // A member replacing a pool transaction is listed once.
    const CTransactionRef first{Make({Coin()}, 1, 1000)};
    Add(first);
    // Spends the same coin as `first`, so the two conflict, and pays 20000 against 1000 so that it
    // can take its place.
    const CTransactionRef replacement{Make({first->vin[0].prevout}, 1, 20000)};
    // Makes the replacement a package, which needs at least two members.
    const CTransactionRef replacement_child{Make({{replacement->GetHash(), 0}}, 1, 2000)};
    const UniValue replaced{m_node.Call("submitpackage", Json("[" + hexes({replacement, replacement_child}) + "]"))};
    EXPECT_EQ(replaced["package_msg"].get_str(), "success") << replaced.write();
    // Listed by txid, although the results in the same answer are keyed by wtxid.
    EXPECT_EQ(replaced["replaced-transactions"].write(), "[" + Quoted(Txid(first)) + "]");

    // Refused before evaluation: the same parent twice is one entry, every member unevaluated.
    const CTransactionRef lone{Make({Coin()}, 1, 1000)};
    const CTransactionRef lone_child{Make({{lone->GetHash(), 0}}, 1, 1000)};
    const uint64_t before{Sequence()};
    // Three members but two results: they are keyed by wtxid, so the repeated parent falls on its
    // own key.
    EXPECT_EQ(Ask("submitpackage", "[" + hexes({lone, lone, lone_child}) + "]"),
              strprintf(R"({"package_msg":"package-contains-duplicates","tx-results":{"%s":{"txid":"%s","error":"unevaluated"},"%s":{"txid":"%s","error":"unevaluated"}},"replaced-transactions":[]})",
                        Wtxid(lone), Txid(lone), Wtxid(lone_child), Txid(lone_child)));
    EXPECT_EQ(Sequence(), before);
}

/** The pool node with the connection and peer managers a running node has, on 127.0.0.1, and
 *  raw inbound peers (relay on, announcing by txid) that receive its announcements. */
class PoolRelay : public PoolRpc
{
protected:
    // The base fixture is built first, so m_node is ready when the peer side attaches to it.
    // Destruction runs the other way, so m_side goes while the node still exists.
    PoolRelay() : m_side{m_node} {}

    /** A raw peer past its handshake. */
    std::unique_ptr<peerman_test::WirePeer> Connect(const std::string& ip)
    {
        auto peer{std::make_unique<peerman_test::WirePeer>(ip, m_side.Port())};
        // Records a failure without stopping: EXPECT is used because this function returns a
        // value, which ASSERT does not allow.
        EXPECT_GE(m_side.Handshake(*peer), 0);
        return peer;
    }
    /** The txids of every inv item the peer received. */
    static std::set<uint256> Announced(peerman_test::WirePeer& peer)
    {
        // Takes in what has arrived since the last call before the frames are read.
        peer.Poll();
        // A set, so an id announced twice shows once. It can tell that an id was announced, but
        // not how often.
        std::set<uint256> out;
        for (const auto& frame : peer.Reader().Frames()) {
            if (frame.type != "inv") continue;
            // The payload of an inv message is a list of items, each with a type and a hash;
            // reading it as a vector also consumes the count in front.
            DataStream stream{MakeByteSpan(frame.payload)};
            std::vector<CInv> items;
            stream >> items;
            for (const CInv& inv : items) {
                // Keeps transactions announced by txid; blocks and other item types are skipped,
                // so their hashes cannot be taken for txids.
                if (inv.type == MSG_TX) out.insert(inv.hash);
            }
        }
        return out;
    }
    /** Steps the node with the clock a second further each round (past the announcement
     *  delay) until the peer has every txid announced; whether it came. */
    bool AnnouncedTo(peerman_test::WirePeer& peer, const std::vector<CTransactionRef>& txs)
    {
        // The condition does two jobs: it reports whether the ids have arrived, and if not it
        // moves the clock on before the next round.
        return m_side.StepUntil([&] {
            const std::set<uint256> got{Announced(peer)};
            if (std::all_of(txs.begin(), txs.end(), [&](const CTransactionRef& tx) { return got.contains(tx->GetHash().ToUint256()); })) return true;
            // The mocked clock does not run by itself, so without this step the announcement delay
            // would never pass. Time therefore differs after each call, and a test cannot rely on
            // GetTime() staying the same across it.
            SetMockTime(GetTime() + 1);
            return false;
        });
    }

    // Declared in the derived class, so it is built after m_node and destroyed before it.
    rpc_test::PeerSide m_side;
};

// What the commands broadcast reaches a peer: a sent transaction (kept as unbroadcast), both
// members of a package whose child pays for its parent, and the same members again for a
// peer that joined later; a refusal adds nothing and announces nothing.
TEST_F(PoolRelay, SubmissionsReachThePeer)
{
    // Connected before anything is sent, so it is there for each relay that follows.
    const auto early{Connect("127.0.0.71")};
    const CTransactionRef sent{Make({Coin()}, 1, 1000)};
    EXPECT_EQ(Ask("sendrawtransaction", "[" + Quoted(Hex(sent)) + "]"), Quoted(Txid(sent)));
    // Checked straight after the command, before the node is stepped to serve the peer.
    EXPECT_TRUE(m_node.m_context.mempool->IsUnbroadcastTx(sent->GetHash().ToUint256()));
    EXPECT_TRUE(AnnouncedTo(*early, {sent}));

    // Read after `sent` has entered, so it must not move while the next transaction is refused.
    const uint64_t sequence{Sequence()};
    const CTransactionRef refused{Make({Coin()}, 1, 0)};
    EXPECT_EQ(Ask("sendrawtransaction", "[" + Quoted(Hex(refused)) + "]"), Err(-26, "min relay fee not met, 0 < 110"));
    EXPECT_EQ(Sequence(), sequence);

    // Would be refused alone, just as `refused` was, as it also pays 0 where 110 is needed; here
    // its child pays for both.
    const CTransactionRef parent{Make({Coin()}, 1, 0, CTxIn::SEQUENCE_FINAL, 3)};
    const CTransactionRef payer{Make({{parent->GetHash(), 0}}, 1, 5000, CTxIn::SEQUENCE_FINAL, 3)};
    const std::string package{"[[" + Quoted(Hex(parent)) + "," + Quoted(Hex(payer)) + "]]"};
    EXPECT_EQ(m_node.Call("submitpackage", Json(package))["package_msg"].get_str(), "success");
    EXPECT_TRUE(AnnouncedTo(*early, {parent, payer}));
    // Checked after the package has arrived, when an announcement of the transaction refused
    // earlier would have had time to come too.
    EXPECT_FALSE(Announced(*early).contains(refused->GetHash().ToUint256()));

    // A peer that connects now hears of the pool entries only when they are relayed again.
    const auto late{Connect("127.0.0.72")};
    // Both members are pool entries by now; the submission succeeds again and announces them to
    // the peers connected at this point.
    EXPECT_EQ(m_node.Call("submitpackage", Json(package))["package_msg"].get_str(), "success");
    EXPECT_TRUE(AnnouncedTo(*late, {parent, payer}));
    // `sent` is still in the pool but was not submitted again. The package's ids have already
    // arrived, so its absence is not a matter of waiting too briefly.
    EXPECT_FALSE(Announced(*late).contains(sent->GetHash().ToUint256()));
}

// The spender of an outpoint while it is pooled, and not once it is mined.
TEST_F(PoolRpc, SpendingLookupFollowsThePool)
{
    const COutPoint coin{Coin()};
    const CTransactionRef tx{Make({coin}, 1, 1000)};
    Add(tx);
    // Asks for the same outpoint twice: the answer has one element per question, in order, and
    // repeats are not merged.
    const std::string ask{strprintf(R"([[{"txid":"%s","vout":%d},{"txid":"%s","vout":%d}]])", coin.hash.GetHex(), coin.n, coin.hash.GetHex(), coin.n)};
    const std::string spent{strprintf(R"({"txid":"%s","vout":%d,"spendingtxid":"%s"})", coin.hash.GetHex(), coin.n, Txid(tx))};
    EXPECT_EQ(Ask("gettxspendingprevout", ask), "[" + spent + "," + spent + "]");
    // The coin is now spent in the chain and no longer in the pool. The lookup covers the pool
    // alone, so "spendingtxid" disappears instead of naming the mined transaction.
    m_node.Mine(1, {tx});
    const std::string unspent{strprintf(R"({"txid":"%s","vout":%d})", coin.hash.GetHex(), coin.n)};
    EXPECT_EQ(Ask("gettxspendingprevout", ask), "[" + unspent + "," + unspent + "]");
}

// Deltas add up and vanish at zero, apply to a transaction that arrives later, and are
// listed by the txids' stored bytes; the listing order keeps to the base fee.
TEST_F(PoolRpc, PrioritisationDeltas)
{
    const CTransactionRef a{Make({Coin()}, 1, 1000)};
    const CTransactionRef b{Make({Coin()}, 1, 2000)};
    const std::string qa{Quoted(Txid(a))}, qb{Quoted(Txid(b))};
    // Prioritising needs no pool entry: `a` has not been submitted yet.
    EXPECT_EQ(Ask("prioritisetransaction", "[" + qa + ",0,10000]"), "true");
    EXPECT_EQ(Ask("prioritisetransaction", "[" + qa + ",0,-10000]"), "true");
    // 10000 - 10000 = 0, and a delta of zero is dropped instead of being listed as 0.
    EXPECT_EQ(Ask("getprioritisedtransactions", "[]"), "{}");

    // Stored now and applied when `a` is added below.
    EXPECT_EQ(Ask("prioritisetransaction", "[" + qa + ",0,5000]"), "true");
    // Null is accepted for the dummy argument, and a delta may be negative.
    EXPECT_EQ(Ask("prioritisetransaction", "[" + qb + ",null,-100]"), "true");
    Add(a);
    Add(b);
    const UniValue entry{m_node.Call("getmempoolentry", Json("[" + qa + "]"))};
    // 1000 + 5000; the base fee in the next check is unaffected.
    EXPECT_EQ(entry["fees"]["modified"].write(), ValueFromAmount(6000).write());
    EXPECT_EQ(entry["fees"]["base"].write(), ValueFromAmount(1000).write());
    // Same size, b pays more: b first despite a's delta.
    EXPECT_EQ(Ask("getrawmempool", "[]"), "[" + qb + "," + qa + "]");
    // "modified_fee" appears for pooled transactions; the entry for an id outside the pool, in
    // ArgumentErrors, has none.
    const std::string ea{strprintf(R"("%s":{"fee_delta":5000,"in_mempool":true,"modified_fee":6000})", Txid(a))};
    // 2000 - 100 = 1900.
    const std::string eb{strprintf(R"("%s":{"fee_delta":-100,"in_mempool":true,"modified_fee":1900})", Txid(b))};
    // The ids are hashes, so their order is worked out here instead of being written into the
    // expected text.
    const bool a_first{StoredLess(Txid(a), Txid(b))};
    EXPECT_EQ(Ask("getprioritisedtransactions", "[]"), "{" + (a_first ? ea + "," + eb : eb + "," + ea) + "}");
}

// The mempool file: not before the start-up load is marked; then its path; an import into a
// second node with each option, the deltas added per import, the refusals.
TEST_F(PoolRpc, SaveAndImport)
{
    const CTransactionRef a{Make({Coin()}, 1, 1000)};
    // Spends `a`, so an import has to bring the two in with the parent first.
    const CTransactionRef b{Make({{a->GetHash(), 0}}, 1, 1000)};
    Add(a);
    Add(b);
    // The delta sits on `b` and the unbroadcast mark on `a`, so the import's options can be
    // checked one by one.
    m_node.m_context.mempool->PrioritiseTransaction(b->GetHash().ToUint256(), 300);
    m_node.m_context.mempool->AddUnbroadcastTx(a->GetHash().ToUint256());
    // The time both entries carry, as the clock has not moved since they were added.
    const int64_t entry_time{GetTime()};
    EXPECT_EQ(Ask("savemempool", "[]"), Err(-1, "The mempool was not loaded yet"));
    // Marks the start-up load as done without loading anything, which is all the save command
    // waits for.
    m_node.m_context.mempool->SetLoadTried(true);
    const fs::path file{node::MempoolPath(gArgs)};
    // The save writes into this directory, so it has to exist; create_directories does nothing if
    // it already does.
    fs::create_directories(file.parent_path());
    EXPECT_EQ(Ask("savemempool", "[]"), strprintf(R"({"filename":"%s"})", fs::PathToString(file)));
    EXPECT_EQ(file.filename(), "mempool.dat");
    // The second node imports this copy, whose bytes can then be checked for changes.
    const fs::path copy{m_node.DataDir() / "copy.dat"};
    std::filesystem::copy_file(file, copy);

    // A day after its tip the second node is in initial download; then just after it, not.
    SetMockTime(entry_time + 2 * 24 * 60 * 60);
    // Built after the clock was moved, so its tip already looks two days old when it starts.
    RpcTestNode second;
    const std::string path{Quoted(fs::PathToString(copy))};
    // Reads an entry from the second node; it fails if the transaction was not imported.
    const auto entry = [&](const CTransactionRef& tx) { return second.Call("getmempoolentry", Json("[" + Quoted(Txid(tx)) + "]")); };
    // Opens and reads the whole file on each call, in binary mode so that no byte is translated.
    const auto bytes = [&] {
        std::ifstream in{copy, std::ios::binary};
        return std::string{std::istreambuf_iterator<char>{in}, {}};
    };
    const std::string saved{bytes()};
    EXPECT_EQ(Answer(second, "importmempool", "[" + path + "]"), Err(-10, "Can only import the mempool after the block download and sync is done."));
    EXPECT_EQ(second.m_context.mempool->size(), 0u);
    // The refused import must neither add entries nor touch the file.
    EXPECT_EQ(bytes(), saved);
    SetMockTime(entry_time + 100);
    // The imports below would be refused otherwise, so the test stops here if the node still
    // counts as downloading.
    ASSERT_FALSE(second.Chainman().IsInitialBlockDownload());

    // An empty options object leaves all three settings at their defaults, which the next three
    // checks show.
    EXPECT_EQ(Answer(second, "importmempool", "[" + path + ",{}]"), "{}");
    // By default entries get the time of the import, not the entry_time saved in the file.
    EXPECT_EQ(entry(a)["time"].getInt<int64_t>(), entry_time + 100);
    // The saved delta of 300 is ignored by default: 1000, not 1300.
    EXPECT_EQ(entry(b)["fees"]["modified"].write(), ValueFromAmount(1000).write());
    // The saved unbroadcast mark is ignored as well.
    EXPECT_EQ(second.Call("getmempoolinfo")["unbroadcastcount"].getInt<int>(), 0);

    const std::string all_on{R"({"use_current_time":false,"apply_fee_delta_priority":true,"apply_unbroadcast_set":true})"};
    // The transactions are in the pool already, yet their deltas are applied again on each import:
    // 300 after the first, 600 after the second.
    for (int i = 1; i <= 2; ++i) {
        EXPECT_EQ(Answer(second, "importmempool", "[" + path + "," + all_on + "]"), "{}");
        EXPECT_EQ(second.Call("getprioritisedtransactions")[Txid(b)]["fee_delta"].getInt<int>(), 300 * i);
    }
    // 1000 + 2 * 300.
    EXPECT_EQ(entry(b)["fees"]["modified"].write(), ValueFromAmount(1600).write());
    // The mark is set on `a`, which was already pooled, and importing twice still counts it once.
    EXPECT_EQ(second.Call("getmempoolinfo")["unbroadcastcount"].getInt<int>(), 1);
    EXPECT_EQ(Answer(second, "importmempool", "[" + path + R"(,{"use_current_time":1}])"), Err(-3, "JSON value of type number is not of expected type bool"));
    const std::string failed{Err(-1, "Unable to import mempool file, see debug.log for details.")};
    EXPECT_EQ(Answer(second, "importmempool", "[\"\"]"), failed);
    EXPECT_EQ(Answer(second, "importmempool", "[" + Quoted(fs::PathToString(m_node.DataDir() / "none.dat")) + "]"), failed);
}

// With an estimator that has seen nothing: the error forms, the horizons a target reaches,
// the modes in any case.
TEST_F(PoolRpc, EstimatesWithoutData)
{
    // Each text is pasted after the target, so the first case leaves the mode out. The others show
    // that case does not matter and that null is accepted.
    for (const std::string mode : {"", ",\"CONSERVATIVE\"", ",\"Economical\"", ",\"unset\"", ",null"}) {
        EXPECT_EQ(Ask("estimatesmartfee", "[1" + mode + "]"), R"({"errors":["Insufficient data or no feerate found"],"blocks":0})") << mode;
    }
    // What one horizon shows with no data: no passing range, and a failing range that spans all
    // rates with zero counts. The decay and the scale are filled in for each horizon.
    const std::string horizon{R"({"decay":%s,"scale":%d,"fail":{"startrange":0,"endrange":1e+99,"withintarget":0,"totalconfirmed":0,"inmempool":0,"leftmempool":0},"errors":["Insufficient data or no feerate found which meets threshold"]})"};
    const std::string s{strprintf(horizon, "0.962", 1)}, m{strprintf(horizon, "0.9952", 2)}, l{strprintf(horizon, "0.99931", 24)};
    // The targets sit on both sides of the limits: short reaches 12, medium 48 and long 1008. A
    // horizon that cannot reach the target is left out of the answer instead of being shown empty.
    const std::vector<std::pair<std::string, std::string>> rows{
        {"[1]", R"({"short":)" + s + R"(,"medium":)" + m + R"(,"long":)" + l + "}"},
        {"[12,0]", R"({"short":)" + s + R"(,"medium":)" + m + R"(,"long":)" + l + "}"},
        {"[13,1]", R"({"medium":)" + m + R"(,"long":)" + l + "}"},
        {"[48]", R"({"medium":)" + m + R"(,"long":)" + l + "}"},
        {"[49]", R"({"long":)" + l + "}"},
        {"[1008,null]", R"({"long":)" + l + "}"},
    };
    for (const auto& [params, answer] : rows) EXPECT_EQ(Ask("estimaterawfee", params), answer) << params;
}

/**
 * Feeds an estimator a seeded stream: 300 blocks after height `start`, before each 30 transactions
 * of 200 vbytes at `min_rate` plus 0 to 99 steps of `step_rate` (kel/kvB), each confirmed after a
 * delay that shrinks with its rate; those still waiting at the end stay in its pool view.
 */
void FeedStream(CBlockPolicyEstimator& estimator, test_util::SeededRandom& rng, CAmount min_rate, CAmount step_rate, unsigned int start = 1000)
{
    constexpr int64_t VSIZE{200};
    // Waiting transactions keyed by the height of the block that will confirm them; several can
    // share a height, hence a multimap.
    std::multimap<unsigned int, RemovedMempoolTransactionInfo> due;
    // Numbers the transactions. It goes into both the spent outpoint and the lock time, so each
    // has its own txid and the estimator can tell them apart.
    uint32_t made{0};
    // An empty block puts the estimator at `start`, the height at which the first transactions
    // enter.
    estimator.processBlock({}, start);
    for (unsigned int height = start + 1; height <= start + 300; ++height) {
        for (int i = 0; i < 30; ++i) {
            CMutableTransaction mtx;
            mtx.vin.emplace_back(COutPoint{::Txid{}, made});
            mtx.nLockTime = made++;
            const CTransactionRef tx{MakeTransactionRef(std::move(mtx))};
            // From 0 to 99: the position of the transaction's rate above `min_rate`.
            const CAmount step{CAmount(rng.Next() % 100)};
            // A rate per 1000 vbytes turned into the fee for 200. With 1000 and 1000 the fees run
            // from 200 to 20000; with 10 and 9 from 2 to 180, where the integer division rounds
            // down.
            const CAmount fee{(min_rate + step_rate * step) * VSIZE / 1000};
            // Entered at height - 1, the last block the estimator has seen, since the block at
            // `height` is processed only after this loop.
            estimator.processTransaction({tx, fee, VSIZE, height - 1, false, false, true, true});
            // At step 99 the range is 1, so the delay is 1 block; at step 0 it is 1 + 99 / 4 = 25,
            // so the delay is 1 to 25 blocks. High rates therefore confirm quickly and reliably
            // while low ones spread out, which gives the estimator both passing and failing
            // ranges.
            const unsigned int delay{1 + unsigned(rng.Next() % (1 + (99 - step) / 4))};
            // A delay of 1 means the very next block: height - 1 + 1 = height.
            due.emplace(height - 1 + delay, RemovedMempoolTransactionInfo{tx, fee, VSIZE, height - 1});
        }
        std::vector<RemovedMempoolTransactionInfo> confirmed;
        // The map is sorted by height, so the loop stops at the first transaction that is not yet
        // due. erase returns the next iterator, which keeps the walk valid while entries are
        // removed.
        for (auto it = due.begin(); it != due.end() && it->first <= height; it = due.erase(it)) confirmed.push_back(it->second);
        // Called for each height, even with nothing confirmed, as the estimator also counts the
        // blocks that pass.
        estimator.processBlock(confirmed, height);
    }
}

/** A bucket as the raw estimate shows it: the range in whole numbers, the counts to two
 *  decimals, halves away from zero. */
void ExpectShown(const UniValue& shown, const FeeBucketRange& b, const std::string& where)
{
    // The last number is the rounding scale: 1 keeps whole numbers and 100 keeps two decimals. The
    // list is in the order the answer must have, as it also supplies the expected keys.
    const std::vector<std::tuple<std::string, double, double>> fields{
        {"startrange", b.startRange, 1}, {"endrange", b.endRange, 1}, {"withintarget", b.withinTarget, 100},
        {"totalconfirmed", b.totalConfirmed, 100}, {"inmempool", b.inMempool, 100}, {"leftmempool", b.leftMempool, 100}};
    std::vector<std::string> keys;
    for (const auto& [key, value, scale] : fields) {
        keys.push_back(key);
        // std::round takes halves away from zero: 2.125 * 100 = 212.5 becomes 213 and shows as
        // 2.13.
        EXPECT_EQ(shown[key].get_real(), std::round(value * scale) / scale) << where << " " << key;
    }
    EXPECT_EQ(shown.getKeys(), keys) << where;
}

// After a seeded stream of blocks, both commands show what the estimator itself answers, for
// every horizon, target and threshold, and the smart estimate raised to the pool's floor.
TEST_F(PoolRpc, EstimatesFromAStream)
{
    test_util::SeededRandom rng;
    // The node's own estimator, so the direct calls below and the commands answer from the same
    // data.
    CBlockPolicyEstimator& estimator{*m_node.m_context.fee_estimator};
    // Rates from 1000 to 100000 kel per kvB, so none is below the relay minimum.
    FeedStream(estimator, rng, 1000, 1000);
    // In the order in which the answer must list them.
    const std::vector<std::pair<FeeEstimateHorizon, std::string>> horizons{
        {FeeEstimateHorizon::Short, "short"}, {FeeEstimateHorizon::Medium, "medium"}, {FeeEstimateHorizon::Long, "long"}};
    // Count how often each kind of range was seen, so the test cannot pass merely because one
    // branch never ran.
    int passes{0}, failures{0};
    // The smallest targets, both sides of the short and medium limits, and the largest one
    // allowed.
    for (const unsigned int target : {1u, 2u, 12u, 13u, 48u, 49u, 1008u}) {
        // The text added to the parameters and the threshold it should mean. The first pair sends
        // none and compares with 0.95, which pins the default.
        for (const auto& [given, threshold] : std::vector<std::pair<std::string, double>>{{"", 0.95}, {",0", 0}, {",0.5", 0.5}, {",1", 1}}) {
            const std::string params{"[" + std::to_string(target) + given + "]"};
            const UniValue answer{m_node.Call("estimaterawfee", Json(params))};
            std::vector<std::string> shown;
            for (const auto& [horizon, name] : horizons) {
                // The answer must leave this horizon out too; the names collected in `shown` are
                // compared with its keys afterwards.
                if (target > estimator.HighestTargetTracked(horizon)) continue;
                shown.push_back(name);
                const std::string where{params + " " + name};
                EstimationResult result;
                const CFeeRate rate{estimator.estimateRawFee(int(target), threshold, horizon, &result)};
                const UniValue& h{answer[name]};
                EXPECT_EQ(h["decay"].get_real(), result.decay) << where;
                EXPECT_EQ(h["scale"].getInt<int64_t>(), int64_t{result.scale}) << where;
                // A rate of zero is how the estimator says that no range met the threshold.
                if (rate != CFeeRate{0}) {
                    ++passes;
                    // A start of -1 marks that no failing range was found below the passing one;
                    // the answer then has no "fail" key at all.
                    const bool failed{result.fail.startRange != -1};
                    EXPECT_EQ(h.getKeys(), (failed ? std::vector<std::string>{"feerate", "decay", "scale", "pass", "fail"}
                                                   : std::vector<std::string>{"feerate", "decay", "scale", "pass"})) << where;
                    EXPECT_EQ(h["feerate"].write(), ValueFromAmount(rate.GetFeePerK()).write()) << where;
                    ExpectShown(h["pass"], result.pass, where);
                    if (failed) {
                        ++failures;
                        ExpectShown(h["fail"], result.fail, where);
                    }
                } else {
                    // Without an estimate there is no "feerate" and no "pass", but the failing
                    // range is still shown, followed by the error text.
                    ++failures;
                    EXPECT_EQ(h.getKeys(), (std::vector<std::string>{"decay", "scale", "fail", "errors"})) << where;
                    ExpectShown(h["fail"], result.fail, where);
                    EXPECT_EQ(h["errors"].write(), R"(["Insufficient data or no feerate found which meets threshold"])") << where;
                }
            }
            EXPECT_EQ(answer.getKeys(), shown) << params;
        }
        for (const std::string mode : {"unset", "ECONOMICAL", "Conservative"}) {
            FeeCalculation calc;
            // Only the conservative mode changes the calculation; "unset" and "ECONOMICAL" are
            // both compared with the economical estimate.
            const CFeeRate rate{estimator.estimateSmartFee(int(target), &calc, mode == "Conservative")};
            ASSERT_NE(rate, CFeeRate{0}) << target;
            // The smart estimate does not answer for a single block: a request for 1 comes back
            // with 2 or more, and the command shows that number as "blocks".
            EXPECT_GE(calc.returnedTarget, 2);
            // The stream pays at least the relay minimum, so the estimate stands as it is.
            ASSERT_GE(rate, CFeeRate{DEFAULT_MIN_RELAY_TX_FEE});
            const std::string params{"[" + std::to_string(target) + "," + Quoted(mode) + "]"};
            EXPECT_EQ(Ask("estimatesmartfee", params), strprintf(R"({"feerate":%s,"blocks":%d})", ValueFromAmount(rate.GetFeePerK()).write(), calc.returnedTarget))
                << params;
        }
    }
    // The stream gives the raw estimate ranges that pass and ranges that fail.
    EXPECT_GT(passes, 0);
    // Failures count both the missing estimates and the failing ranges shown beside a passing one.
    EXPECT_GT(failures, 0);

    // A pool trimmed below its size has a rolling floor above every estimate, which the smart
    // estimate is raised to.
    Add(Make({Coin()}, 1, 1'000'000));
    {
        // TrimToSize has to be called with the pool's lock held.
        std::lock_guard lock{m_node.m_context.mempool->cs};
        // A limit of zero evicts the transaction added above, which paid 1,000,000 kel, and the
        // pool's floor rises past the rate it evicted. The stream's highest rate is 100,000 kel
        // per kvB, far below that.
        m_node.m_context.mempool->TrimToSize(0);
    }
    const CFeeRate floor{m_node.m_context.mempool->GetMinFee()};
    FeeCalculation calc;
    // If the floor were not above the estimate, the next check could not tell a raised answer from
    // a plain one. The call also fills `calc`.
    ASSERT_GT(floor, estimator.estimateSmartFee(6, &calc, false));
    // Only the rate is raised; "blocks" remains the target the estimator answered for.
    EXPECT_EQ(Ask("estimatesmartfee", "[6]"), strprintf(R"({"feerate":%s,"blocks":%d})", ValueFromAmount(floor.GetFeePerK()).write(), calc.returnedTarget));
}

// A stream paying below the relay minimum: the smart estimate is raised to that minimum.
TEST(PoolRpcFees, EstimateRaisedToTheRelayMinimum)
{
    test_util::SeededRandom rng;
    const RpcTestNode node{RpcNodeOptions::Genesis()};
    CBlockPolicyEstimator& estimator{*node.m_context.fee_estimator};
    // The highest rate is 10 + 9 * 99 = 901 kel per kvB, below the relay minimum of 1000.
    FeedStream(estimator, rng, 10, 9);
    const CFeeRate relay{node.m_context.mempool->m_opts.min_relay_feerate};
    for (const unsigned int target : {2u, 12u, 48u, 1008u}) {
        FeeCalculation calc;
        const CFeeRate rate{estimator.estimateSmartFee(int(target), &calc, false)};
        ASSERT_NE(rate, CFeeRate{0}) << target;
        // Shows that the estimator itself stays below the minimum, so the higher rate in the
        // answer must come from the command.
        ASSERT_LT(rate, relay) << target;
        EXPECT_EQ(Answer(node, "estimatesmartfee", "[" + std::to_string(target) + "]"),
                  strprintf(R"({"feerate":%s,"blocks":%d})", ValueFromAmount(relay.GetFeePerK()).write(), calc.returnedTarget))
            << target;
    }
}

/** Holds the scheduler's thread in a task until released, so that validation callbacks queue. */
class HeldScheduler
{
public:
    explicit HeldScheduler(CScheduler& scheduler)
    {
        // With no delay the task is due at once and blocks the thread that runs it. If the release
        // has already come, the wait returns immediately.
        scheduler.scheduleAfterDelay([this] { m_release.get_future().wait(); }, std::chrono::milliseconds{0});
    }
    // Releases even when a failed ASSERT leaves the scope early; otherwise the scheduler's thread
    // would stay blocked.
    ~HeldScheduler() { Release(); }
    void Release()
    {
        // A promise can be fulfilled once and throws the second time. The check lets a test
        // release early and the destructor call this again.
        if (!m_released) m_release.set_value();
        m_released = true;
    }

private:
    std::promise<void> m_release;
    // Read and written only by the code that owns the object; the waiting task looks at the
    // promise alone.
    bool m_released{false};
};

/** The fee commands' wait for the validation queue, which a second thread's call shows. */
class PoolRpcWait : public PoolRpc
{
};

// A block connected just before the call is counted: its callbacks are still queued behind a
// held scheduler when the call starts, and the call waits for them.
TEST_F(PoolRpcWait, EstimateCountsABlockConnectedJustBefore)
{
    test_util::SeededRandom rng;
    // Starts at 0 so that the stream ends at height 300. The estimator ignores a block that is not
    // above the last height it has seen, so the stream has to end below the real block connected
    // next.
    FeedStream(*m_node.m_context.fee_estimator, rng, 1000, 1000, /*start=*/0);
    const UniValue before{m_node.Call("estimaterawfee", Json("[12]"))};
    UniValue during;
    {
        // Held before the block is submitted, so the notifications for that block queue up instead
        // of reaching the estimator.
        HeldScheduler held{*m_node.m_context.scheduler};
        // The block has to extend the node's current tip, or connecting it would not change the
        // estimates.
        m_node.m_builder.BuildOn(m_node.Tip()->GetBlockHash());
        ASSERT_TRUE(m_node.Submit(m_node.m_builder.Mine()));
        // Runs on its own thread because the call waits for the queue, and the queue cannot move
        // until this thread releases the scheduler. Calling it here directly would block for good.
        std::thread call{[&] { during = m_node.Call("estimaterawfee", Json("[12]")); }};
        held.Release();
        // `during` is written by the other thread and may be read only after the join.
        call.join();
    }
    const UniValue after{m_node.Call("estimaterawfee", Json("[12]"))};
    // Both answers must include the block; an answer that had not waited would match `before`
    // instead.
    EXPECT_EQ(during.write(), after.write());
    // The new height decays every average: the block shows in the answer.
    EXPECT_NE(before.write(), after.write());
}

// The three tables hold their commands under their categories.
TEST(PoolRpcTable, CommandsAndCategories)
{
    // A separate table that holds nothing but these three registrations, so an extra command shows
    // up as well as a missing one.
    CRPCTable table;
    RegisterMempoolRPCCommands(table);
    RegisterFeeRPCCommands(table);
    RegisterMiningRPCCommands(table);
    std::vector<std::string> names{table.listCommands()};
    // Sorted so that the comparison does not depend on the order of registration.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"estimaterawfee", "estimatesmartfee", "generate", "generateblock", "generatetoaddress",
                                               "generatetodescriptor", "getblocktemplate", "getmempoolancestors", "getmempooldescendants",
                                               "getmempoolentry", "getmempoolinfo", "getmininginfo", "getnetworkhashps",
                                               "getprioritisedtransactions", "getrawmempool", "gettxspendingprevout", "importmempool",
                                               "prioritisetransaction", "savemempool", "sendrawtransaction", "submitblock", "submitheader",
                                               "submitpackage", "testmempoolaccept"}));
    // Every help renders; the hidden ones stay out of the listing, the others are under their headings.
    const RpcTestNode node{RpcNodeOptions::Genesis(/*with_pool=*/false)};
    for (const std::string& name : names) {
        // Searching backwards from position 0 can match only at the start, so this tests that the
        // help text begins with the command's name. The node has no pool, and help does not need
        // one.
        EXPECT_EQ(node.Call("help", Json("[" + Quoted(name) + "]")).get_str().rfind(name, 0), 0u) << name;
    }
    const std::string listing{node.Call("help").get_str()};
    // A listing line is a bare name or a name followed by arguments, so the name is searched for
    // with a line break and with a space after it. The character after the name also keeps
    // "generate" from matching a longer name.
    for (const std::string& name : {"estimaterawfee", "generate", "generateblock", "generatetoaddress", "generatetodescriptor"}) {
        EXPECT_EQ(listing.find("\n" + std::string{name} + "\n"), std::string::npos) << name;
        EXPECT_EQ(listing.find("\n" + std::string{name} + " "), std::string::npos) << name;
    }
    for (const auto& [heading, name] : std::vector<std::pair<std::string, std::string>>{
             {"Util", "estimatesmartfee"}, {"Mining", "getblocktemplate"}, {"Mining", "prioritisetransaction"},
             {"Rawtransactions", "submitpackage"}, {"Blockchain", "savemempool"}}) {
        const size_t at{listing.find("== " + heading + " ==\n")};
        ASSERT_NE(at, std::string::npos) << heading;
        // The name must come before the blank line that ends its section. If it is missing after
        // the heading, find returns npos, the largest value, and the comparison fails.
        EXPECT_LT(listing.find("\n" + name, at), listing.find("\n\n", at)) << name;
    }
}

// Only the smart estimate needs the pool.
TEST(PoolRpcFees, EstimatorWithoutPool)
{
    RpcNodeOptions options{RpcNodeOptions::Genesis(/*with_pool=*/false)};
    // The estimator is asked for separately; the node without a pool in ArgumentErrors does not
    // have one and reports fee estimation as disabled.
    options.fee_estimator = true;
    const RpcTestNode node{options};
    // The smart estimate is raised to the pool's floor, so it cannot be given without a pool even
    // though the estimator exists.
    EXPECT_EQ(Answer(node, "estimatesmartfee", "[2]"), Err(-33, "Mempool disabled or instance not found"));
    // The raw estimate asks the estimator alone. A target of 100 is beyond the short and medium
    // limits of 12 and 48, so only the long horizon answers.
    EXPECT_EQ(node.Call("estimaterawfee", Json("[100]")).getKeys(), std::vector<std::string>{"long"});
}

} // namespace rpc_mempool_tests
