// The wallet's listing commands, timed in turns with their references on this thread's processor
// time in the same iterations.
//
// WalletRpc/ListTransactionsNewest: listtransactions with a count of 10, through the command's
// definition and the wallet resolution of a request, on a wallet of 20,000 records (half of
// them confirmed, half unconfirmed outside the pool) against the same call on a wallet of 200
// such records. The walk from the newest record stops once the page is full, so the ratio
// stays near 1; a walk over every record would put it near the ratio of the sizes.
//
// The coin rows run at 10,000 and 100,000 coins (a smoke run at 10,000 only) on wallets shaped
// as users' are: the default look-ahead, the four address types (bech32 70%, bech32m 15%,
// p2sh-segwit 10%, legacy 5%), half of the addresses receiving and half change, the coins
// confirmed in payments of 1 to 400 outputs, a fifth of them to an address already paid. Each
// also times a smaller wallet of the same shape on the same node, in turns, for its growth (bar
// 1.2 at 100,000).
//
// WalletRpc/ListUnspent: listunspent of every coin through the command's definition, against
// scantxoutset of the same addresses (x_address_scan, bar 1.5) on the same node: finding the
// same coins in the node's coins database and writing their entries. WalletRpc/ListUnspentBech32:
// the same on wallets of one coin on each bech32 address, 500 coins a payment, the cheapest
// coins to describe.
//
// WalletRpc/ListTransactionsPage: listtransactions "*" 1000, the newest 1,000 entries, against
// the same page of a smaller wallet (x_small, bar 1.2): a tenth of the coins, at least 2,000 so
// that its receiving half fills the page (10,000 beside 100,000). The page's work does not grow
// with the wallet.
//
// WalletRpc/GetBalancesAfterLoad: getbalances right after the wallet file is loaded, every
// credit still to be found, per coin against the same after a load of the tenth wallet
// (x_per_coin_tenth); the same growth of the least walk a coin needs (walk_x_per_coin_tenth):
// each output's script hashed and found in a fresh table of the wallet's scripts of the same
// layout, which the call's own growth cannot go below; and the load itself (the file opened and checked, CWallet::Create on the
// node's chain) in processor time of every thread against its floor on one thread
// (load_x_floor, bar 1.3): the file's integrity check, every row read, and one public
// derivation for each key of each position of its ranges; against the same floor with its rows
// read in key order through the key's index, as the record cursors must read them
// (load_x_floor_key_order); and against the floor of the load's
// own steps (load_x_prescribed): the same check, every row read in key order through the key's
// index as the record cursors read them, each named address decoded into an ordered address
// book with a hash index, and each position expanded from the descriptor's cache into its
// scripts and keys, entered into hash maps of the scripts and of the keys.
#include <common/args.h>
#include <interfaces/chain.h>
#include <key.h>
#include <key_io.h>
#include <outputtype.h>
#include <random.h>
#include <rpc/blockchain.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <test/init/rpc_test_node.h>
#include <test/walletnode/spend_node.h>
#include <univalue/univalue.h>
#include <rpc/util.h>
#include <streams.h>
#include <util/hasher.h>
#include <wallet/addressbook.h>
#include <wallet/context.h>
#include <wallet/receive.h>
#include <wallet/rpc/coins.h>
#include <wallet/rpc/transactions.h>
#include <wallet/scriptmap.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <sqlite3.h>

#include <benchmark/benchmark.h>

#include "alloc_peak.h"
#include "timing.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {
using namespace wallet;

std::shared_ptr<CWallet> HistoryWallet(interfaces::Chain& chain, const std::string& name, int records, const uint256& block, FastRandomContext& rng)
{
    auto db = std::make_unique<SQLiteDatabase>(fs::PathFromString(":memory:"), fs::PathFromString(":memory:"), DatabaseOptions{}, true);
    auto wallet = std::make_shared<CWallet>(&chain, name, std::move(db));
    wallet->m_keypool_lookahead = 20;
    wallet->InitWalletFlags(WALLET_FLAG_DESCRIPTORS);
    CExtKey master;
    master.SetSeed(std::vector<std::byte>(32, std::byte{0x42}));
    const CScript own{[&] {
        std::lock_guard<RecursiveMutex> lock(wallet->m_wallet_mutex);
        wallet->SetupDescriptorScriptPubKeyMans(master);
        wallet->MaybeUpdateBirthTime(0);
        wallet->m_last_block_processed_height = 0;
        wallet->m_last_block_processed_hash = block;
        return GetScriptForDestination(*wallet->GetNewDestination(OutputType::BECH32, ""));
    }()};
    std::lock_guard<RecursiveMutex> lock(wallet->m_wallet_mutex);
    for (int i = 0; i < records; ++i) {
        CMutableTransaction mtx;
        mtx.vin.emplace_back(COutPoint(Txid::FromUint256(rng.Random256()), 0));
        mtx.vout.emplace_back(COIN, own);
        const CTransactionRef tx{MakeTransactionRef(std::move(mtx))};
        const bool confirmed{i % 2 == 0};
        wallet->LoadToWallet(tx->GetHash().ToUint256(), [&](CWalletTx& wtx, bool) {
            wtx.m_tx = tx;
            wtx.m_state = confirmed ? WalletTxState{TxStateConfirmed{block, 0, i}} : WalletTxState{TxStateInactive{}};
            wtx.nOrderPosition = i;
            return true;
        });
    }
    return wallet;
}

void WalletRpcListTransactionsNewest(benchmark::State& state)
{
    rpc_test::RpcNodeOptions options{rpc_test::RpcNodeOptions::Genesis()};
    options.args = {{"-rpcdoccheck", "0"}};
    rpc_test::RpcTestNode node{options};
    const std::unique_ptr<interfaces::Chain> chain{interfaces::MakeChain(node.m_context)};
    const uint256 genesis{node.Tip()->GetBlockHash()};
    FastRandomContext rng{/*fDeterministic=*/true};
    const int big_records{BenchSize(20000, 400)};
    WalletContext context;
    context.chain = chain.get();
    auto big = HistoryWallet(*chain, "big", big_records, genesis, rng);
    auto small = HistoryWallet(*chain, "small", 200, genesis, rng);
    if (!AddWallet(context, big) || !AddWallet(context, small)) std::abort();

    const RPCHelpMan command{listtransactions()};
    const auto call = [&](const std::string& name) {
        JSONRPCRequest request;
        request.method = "listtransactions";
        request.params = UniValue{UniValue::VType::Array};
        request.params.push_back("*");
        request.params.push_back(10);
        request.uri = "/wallet/" + name;
        request.context = &context;
        return command.HandleRequest(request);
    };

    std::vector<double> ratios;
    std::vector<double> reference_us;
    bool big_first{true};
    for (auto _ : state) {
        double big_seconds{0};
        double small_seconds{0};
        for (int side = 0; side < 2; ++side) {
            const bool big_side{(side == 0) == big_first};
            if (!big_side) state.PauseTiming();
            const double t0{ThreadSeconds()};
            const UniValue page{call(big_side ? "big" : "small")};
            (big_side ? big_seconds : small_seconds) = ThreadSeconds() - t0;
            if (!big_side) state.ResumeTiming();
            if (page.size() != 10) std::abort();
        }
        big_first = !big_first;
        ratios.push_back(big_seconds / small_seconds);
        reference_us.push_back(small_seconds * 1e6);
    }
    RemoveWallet(context, big, /*load_on_start=*/std::nullopt);
    RemoveWallet(context, small, /*load_on_start=*/std::nullopt);
    state.counters["x_200_records"] = MedianRatio(std::move(ratios));
    state.counters["reference_us"] = MedianRatio(std::move(reference_us));
}

//! The shapes a coin wallet takes.
enum class CoinShape {
    /** As users' are: the four address types in the shares bech32 70%, bech32m 15%,
     *  p2sh-segwit 10% and legacy 5%, paid in transactions of 1 to 400 outputs, a fifth of the
     *  coins to an address already paid. */
    USER,
    //! One coin on each bech32 address, 500 outputs a payment.
    BECH32,
};

/** A wallet of `coins` confirmed coins of the shape, with the default look-ahead, its fresh
 *  addresses half receiving and half change. It follows the node's chain; each fresh address's
 *  scan object ("addr(...)") goes to `scan_objects` when given. The same arguments give the
 *  same wallet. */
std::shared_ptr<CWallet> CoinWallet(walletnode_test::SpendNode& node, const std::string& name, int coins, CoinShape shape = CoinShape::USER,
                                    UniValue* scan_objects = nullptr)
{
    std::shared_ptr<CWallet> wallet{node.m_node.NewWallet({.name = name, .lookahead = DEFAULT_KEYPOOL_SIZE})};
    wallet->m_chain_handler = wallet->chain().handleNotifications(wallet);
    FastRandomContext rng{/*fDeterministic=*/true};
    const bool user{shape == CoinShape::USER};
    // Out of 20 fresh addresses: 14 bech32, 3 bech32m, 2 p2sh-segwit, 1 legacy.
    const auto fresh_type = [&] {
        const int slot{rng.RandomRange(20)};
        return slot < 14 ? OutputType::BECH32 : slot < 17 ? OutputType::BECH32M : slot < 19 ? OutputType::P2SH_SEGWIT : OutputType::LEGACY;
    };
    const auto payment_size = [&] { return user ? 1 + rng.RandomRange(400) : 500; };
    std::vector<CScript> paid;
    std::vector<std::pair<CScript, CAmount>> outputs;
    int payment{payment_size()};
    for (int i = 0; i < coins; ++i) {
        // Small values: 550 payments of up to 400 of them fit the halved coinbases of the chain.
        const CAmount value{10000 + static_cast<CAmount>(i % 5000)};
        if (user && i % 5 == 4) {
            outputs.emplace_back(paid[rng.RandomRange(paid.size())], value);
        } else {
            const OutputType type{user ? fresh_type() : OutputType::BECH32};
            const util::Result<CTxDestination> dest{[&] {
                std::lock_guard<RecursiveMutex> lock(wallet->m_wallet_mutex);
                return paid.size() % 2 == 0 ? wallet->GetNewDestination(type, "") : wallet->GetNewChangeDestination(type);
            }()};
            if (!dest) std::abort();
            if (scan_objects) scan_objects->push_back("addr(" + EncodeDestination(*dest) + ")");
            paid.push_back(GetScriptForDestination(*dest));
            outputs.emplace_back(paid.back(), value);
        }
        if (static_cast<int>(outputs.size()) == payment || i + 1 == coins) {
            node.Pay(outputs);
            outputs.clear();
            payment = payment_size();
        }
    }
    return wallet;
}

/** The wallet stops following the chain and closes its file. */
void CloseWallet(walletnode_test::SpendNode& node, std::shared_ptr<CWallet>& wallet)
{
    wallet->m_chain_handler.reset();
    node.m_node.SyncEvents();
    wallet.reset();
}

/** A wallet command's request on a wallet of the context. */
JSONRPCRequest WalletRequest(WalletContext& context, const std::string& method, const std::string& wallet, UniValue params = UniValue{UniValue::VType::Array})
{
    JSONRPCRequest request;
    request.method = method;
    request.params = std::move(params);
    request.uri = "/wallet/" + wallet;
    request.context = &context;
    return request;
}

//! The sizes a coin row runs at: a smoke run only the smaller.
void CoinSizes(benchmark::internal::Benchmark* row)
{
    row->ArgName("coins")->Arg(10000);
    if (!BenchSmoke()) row->Arg(100000);
}

void WalletRpcListUnspent(benchmark::State& state, CoinShape shape)
{
    const int coins{static_cast<int>(state.range(0))};
    walletnode_test::SpendNode node;
    UniValue scan_objects{UniValue::VType::Array};
    std::shared_ptr<CWallet> big{CoinWallet(node, "big", coins, shape, &scan_objects)};
    std::shared_ptr<CWallet> tenth{CoinWallet(node, "tenth", coins / 10, shape)};

    WalletContext context;
    context.chain = &node.m_node.Chain();
    if (!AddWallet(context, big) || !AddWallet(context, tenth)) std::abort();
    const RPCHelpMan list_command{listunspent()};
    CRPCTable node_commands;
    RegisterBlockchainRPCCommands(node_commands);
    if (RPCIsInWarmup(nullptr)) SetRPCWarmupFinished();
    JSONRPCRequest scan_request;
    scan_request.method = "scantxoutset";
    scan_request.params = UniValue{UniValue::VType::Array};
    scan_request.params.push_back("start");
    scan_request.params.push_back(scan_objects);
    node::NodeContext* node_context{&node.m_node.m_context};
    scan_request.context = node_context;

    const auto list = [&](const std::string& name, int expected) {
        const JSONRPCRequest request{WalletRequest(context, "listunspent", name)};
        const double t0{ThreadSeconds()};
        const UniValue result{list_command.HandleRequest(request)};
        const double seconds{ThreadSeconds() - t0};
        if (result.size() != static_cast<size_t>(expected)) std::abort();
        return seconds;
    };
    const auto scan = [&] {
        const double t0{ThreadSeconds()};
        const UniValue result{node_commands.execute(scan_request)};
        const double seconds{ThreadSeconds() - t0};
        if (!result["success"].get_bool() || result["unspents"].size() != static_cast<size_t>(coins)) std::abort();
        return seconds;
    };
    const std::vector<std::vector<double>> times{RotatingTurns(state, {[&] { return list("big", coins); }, scan, [&] { return list("tenth", coins / 10); }})};
    // Once more as the HTTP server runs it, the result only written out: the most its
    // allocations hold at once against the reply's bytes.
    double peak_x_reply{0};
    {
        JSONRPCRequest written_request{WalletRequest(context, "listunspent", "big")};
        written_request.write_only = true;
        size_t peak{0};
        UniValue result;
        {
            const AllocationPeak counted;
            result = list_command.HandleRequest(written_request);
            peak = counted.Bytes();
        }
        peak_x_reply = static_cast<double>(peak) / static_cast<double>(result.write().size());
    }
    RemoveWallet(context, big, /*load_on_start=*/std::nullopt);
    RemoveWallet(context, tenth, /*load_on_start=*/std::nullopt);
    CloseWallet(node, big);
    CloseWallet(node, tenth);
    state.counters["x_address_scan"] = MedianOver(times, [](const auto& t) { return t[0] / t[1]; });
    state.counters["x_per_coin_tenth"] = MedianOver(times, [](const auto& t) { return t[0] / (10 * t[2]); });
    state.counters["list_ms"] = MedianOver(times, [](const auto& t) { return t[0] * 1e3; });
    state.counters["scan_ms"] = MedianOver(times, [](const auto& t) { return t[1] * 1e3; });
    state.counters["us_per_coin"] = MedianOver(times, [&](const auto& t) { return t[0] * 1e6 / coins; });
    state.counters["bytes_peak_x_reply"] = peak_x_reply;
}

void WalletRpcListTransactionsPage(benchmark::State& state)
{
    const int coins{static_cast<int>(state.range(0))};
    constexpr int PAGE{1000};
    // Only the coins on receiving addresses, about half, give entries: the smaller wallet still
    // fills a page.
    const int small_coins{std::max(coins / 10, 3 * PAGE)};
    walletnode_test::SpendNode node;
    std::shared_ptr<CWallet> big{CoinWallet(node, "big", coins)};
    std::shared_ptr<CWallet> small{CoinWallet(node, "small", small_coins)};
    WalletContext context;
    context.chain = &node.m_node.Chain();
    if (!AddWallet(context, big) || !AddWallet(context, small)) std::abort();
    const RPCHelpMan command{listtransactions()};
    const auto page = [&](const std::string& name) {
        UniValue params{UniValue::VType::Array};
        params.push_back("*");
        params.push_back(PAGE);
        const JSONRPCRequest request{WalletRequest(context, "listtransactions", name, std::move(params))};
        const double t0{ThreadSeconds()};
        const UniValue result{command.HandleRequest(request)};
        const double seconds{ThreadSeconds() - t0};
        if (result.size() != static_cast<size_t>(PAGE)) std::abort();
        return seconds;
    };
    const std::vector<std::vector<double>> times{RotatingTurns(state, {[&] { return page("big"); }, [&] { return page("small"); }})};
    RemoveWallet(context, big, /*load_on_start=*/std::nullopt);
    RemoveWallet(context, small, /*load_on_start=*/std::nullopt);
    CloseWallet(node, big);
    CloseWallet(node, small);
    state.counters["x_small"] = MedianOver(times, [](const auto& t) { return t[0] / t[1]; });
    state.counters["page_ms"] = MedianOver(times, [](const auto& t) { return t[0] * 1e3; });
    state.counters["small_ms"] = MedianOver(times, [](const auto& t) { return t[1] * 1e3; });
    state.counters["small_coins"] = small_coins;
}

/** What a load of one wallet file cannot avoid: the file's integrity check, every row read,
 *  and one public derivation for each key of each position of its descriptors' ranges. Or, as
 *  the load's prescribed steps have it: every row read in key order, through the key's index as
 *  each record type's prefix cursor reads it, each named address decoded and entered into the
 *  address book, and each position expanded from the descriptor's cache into its scripts and
 *  keys, as the load expands them (a run's keys derived together), and entered into the maps. */
struct LoadFloor {
    fs::path file;
    struct Range {
        std::vector<CExtPubKey> parents;
        std::shared_ptr<Descriptor> descriptor;
        DescriptorCache cache;
        int32_t start;
        int32_t end;
    };
    std::vector<Range> ranges;

    explicit LoadFloor(const CWallet& wallet, fs::path path) : file{std::move(path)}
    {
        for (ScriptPubKeyMan* spkm : wallet.GetAllScriptPubKeyMans()) {
            const auto* desc_spkm{dynamic_cast<const DescriptorScriptPubKeyMan*>(spkm)};
            if (!desc_spkm) continue;
            std::lock_guard<RecursiveMutex> lock(desc_spkm->cs_desc_man);
            const WalletDescriptor& descriptor{desc_spkm->GetWalletDescriptor()};
            Range& range{ranges.emplace_back()};
            for (const auto& [position, xpub] : descriptor.cache.GetCachedParentExtPubKeys()) range.parents.push_back(xpub);
            range.descriptor = descriptor.descriptor;
            range.cache = descriptor.cache;
            range.start = descriptor.range_start;
            range.end = descriptor.range_end;
        }
    }

    size_t Positions() const
    {
        size_t positions{0};
        for (const Range& range : ranges) positions += static_cast<size_t>(range.end - range.start);
        return positions;
    }

    enum class Steps {
        FLOOR,            //!< the check, a table scan of the rows, a derivation a key a position
        FLOOR_KEY_ORDER,  //!< the same with the rows read in key order through the key's index
        PRESCRIBED,       //!< the load's own steps, bare
    };

    //! Its processor seconds on this thread.
    double Run(Steps steps = Steps::FLOOR) const
    {
        const bool prescribed{steps == Steps::PRESCRIBED};
        const double t0{ThreadSeconds()};
        sqlite3* db{nullptr};
        if (sqlite3_open_v2(fs::PathToString(file).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) std::abort();
        const auto each_row = [&](const char* sql, const auto& f) {
            sqlite3_stmt* stmt{nullptr};
            if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) std::abort();
            int status;
            while ((status = sqlite3_step(stmt)) == SQLITE_ROW) f(stmt);
            if (status != SQLITE_DONE) std::abort();
            sqlite3_finalize(stmt);
        };
        each_row("PRAGMA integrity_check", [](sqlite3_stmt* stmt) {
            if (std::string_view{reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))} != "ok") std::abort();
        });
        std::vector<std::byte> key, value;
        // The address book as the load must hold it: each named address decoded, in destination
        // order with a hash index beside it.
        std::map<CTxDestination, std::string> book;
        std::unordered_map<CTxDestination, std::map<CTxDestination, std::string>::iterator, SaltedDestinationHasher> book_index;
        DataStream name_prefix;
        name_prefix << DBKeys::NAME;
        each_row(steps == Steps::FLOOR ? "SELECT key, value FROM main" : "SELECT key, value FROM main ORDER BY key", [&](sqlite3_stmt* stmt) {
            const auto* key_bytes{static_cast<const std::byte*>(sqlite3_column_blob(stmt, 0))};
            key.assign(key_bytes, key_bytes + sqlite3_column_bytes(stmt, 0));
            const auto* value_bytes{static_cast<const std::byte*>(sqlite3_column_blob(stmt, 1))};
            value.assign(value_bytes, value_bytes + sqlite3_column_bytes(stmt, 1));
            benchmark::DoNotOptimize(value.data());
            if (!prescribed || key.size() < name_prefix.size() || std::memcmp(key.data(), name_prefix.data(), name_prefix.size()) != 0) return;
            DataStream key_stream{key}, value_stream{value};
            std::string type, address, label;
            key_stream >> type >> address;
            value_stream >> label;
            const auto entry{book.try_emplace(DecodeDestination(address), std::move(label)).first};
            book_index.emplace(entry->first, entry);
        });
        sqlite3_close(db);
        // Every address the wallet gave out has its name record.
        if (prescribed && book.empty()) std::abort();
        // The maps each position's scripts and keys are entered into.
        ScriptMap<int32_t> scripts_found;
        std::unordered_map<CPubKey, int32_t, SaltedSipHasher> keys_found;
        if (prescribed) {
            scripts_found.reserve(Positions() * 2);
            keys_found.reserve(Positions());
        }
        for (const Range& range : ranges) {
            // As the load expands: runs of 64 positions, each run's keys derived together.
            std::optional<DescriptorCache> ahead;
            for (int32_t i = range.start; i < range.end; ++i) {
                if (prescribed) {
                    if ((i - range.start) % 64 == 0) {
                        ahead.emplace(range.cache);
                        range.descriptor->DeriveAheadIntoCache(i, std::min(i + 64, range.end), range.cache, *ahead);
                    }
                    std::vector<CScript> scripts;
                    FlatSigningProvider keys;
                    if (!range.descriptor->ExpandFromCache(i, *ahead, scripts, keys)) std::abort();
                    for (const CScript& script : scripts) scripts_found.emplace(script, i);
                    for (const auto& [id, pubkey] : keys.pubkeys) keys_found.emplace(pubkey, i);
                    continue;
                }
                for (const CExtPubKey& parent : range.parents) {
                    CExtPubKey child;
                    if (!parent.Derive(child, static_cast<unsigned int>(i))) std::abort();
                    benchmark::DoNotOptimize(child);
                }
            }
        }
        benchmark::DoNotOptimize(book_index.size() + scripts_found.size() + keys_found.size());
        return ThreadSeconds() - t0;
    }
};

/** What a balance right after a load cannot avoid for each coin: its output read, and its script
 *  hashed and found in a table of every script of the wallet to its managers, of the same
 *  contents, layout and storage as the wallet's, searched a few outputs ahead as the wallet
 *  does; no locks, calls, spent checks or filters. Each run fills a fresh table, as a load does,
 *  and times only the walk. */
struct BalanceFloor {
    std::vector<CTransactionRef> txs;
    std::vector<std::vector<CScript>> manager_scripts;

    explicit BalanceFloor(const CWallet& wallet)
    {
        for (const ScriptPubKeyMan* spkm : wallet.GetAllScriptPubKeyMans()) {
            const auto scripts{spkm->GetScriptPubKeys()};
            manager_scripts.emplace_back(scripts.begin(), scripts.end());
        }
        std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
        for (const auto& [id, wtx] : wallet.mapWallet) txs.push_back(wtx.m_tx);
    }

    //! Its processor seconds on this thread; `total` the value of the coins found.
    double Run(CAmount& total) const
    {
        ScriptMap<prevector<2, uint32_t>> index;
        for (uint32_t m = 0; m < manager_scripts.size(); ++m) {
            index.reserve(index.size() + manager_scripts[m].size());
            for (const CScript& script : manager_scripts[m]) index[script].push_back(m);
        }
        const double t0{ThreadSeconds()};
        constexpr size_t AHEAD{16};
        std::vector<size_t> hashes;
        total = 0;
        for (const CTransactionRef& tx : txs) {
            const auto& vout{tx->vout};
            hashes.clear();
            for (const CTxOut& out : vout) hashes.push_back(ScriptMapHash(out.scriptPubKey));
            for (size_t j = 0; j < std::min(vout.size(), AHEAD); ++j) index.Prefetch(hashes[j]);
            for (size_t j = 0; j < vout.size(); ++j) {
                if (j + AHEAD < vout.size()) index.Prefetch(hashes[j + AHEAD]);
                if (index.Find(vout[j].scriptPubKey, hashes[j])) total += vout[j].nValue;
            }
        }
        return ThreadSeconds() - t0;
    }
};

void WalletRpcGetBalancesAfterLoad(benchmark::State& state)
{
    const int coins{static_cast<int>(state.range(0))};
    walletnode_test::SpendNode node;
    const std::vector<std::pair<std::string, int>> wallets{{"big", coins}, {"tenth", coins / 10}};
    std::vector<CAmount> expected;
    std::optional<LoadFloor> floor;
    std::vector<BalanceFloor> balance_floors;
    for (const auto& [name, size] : wallets) {
        std::shared_ptr<CWallet> wallet{CoinWallet(node, name, size)};
        expected.push_back(GetBalance(*wallet).m_mine_trusted);
        balance_floors.emplace_back(*wallet);
        if (!floor) floor.emplace(*wallet, node.m_node.WalletPath(name) / "wallet.dat");
        CloseWallet(node, wallet);
    }

    ArgsManager args;
    WalletContext context;
    context.chain = &node.m_node.Chain();
    context.args = &args;
    const RPCHelpMan command{getbalances()};
    // The load's processor seconds over all of the process's threads (it expands the ranges on
    // every core it may use), then the command's on this thread.
    const auto LoadAndBalance = [&](size_t side) -> std::array<double, 2> {
        const std::string& name{wallets[side].first};
        DatabaseStatus status;
        bilingual_str error;
        std::vector<bilingual_str> warnings;
        const double t0{ProcessSeconds()};
        std::unique_ptr<WalletDatabase> db{MakeSQLiteDatabase(node.m_node.WalletPath(name), DatabaseOptions{}, status, error)};
        if (!db) std::abort();
        std::shared_ptr<CWallet> wallet{CWallet::Create(context, name, std::move(db), 0, error, warnings)};
        const double load_seconds{ProcessSeconds() - t0};
        if (!wallet || !AddWallet(context, wallet)) std::abort();
        const JSONRPCRequest request{WalletRequest(context, "getbalances", name)};
        const double t1{ThreadSeconds()};
        const UniValue balances{command.HandleRequest(request)};
        const double balance_seconds{ThreadSeconds() - t1};
        if (AmountFromValue(balances["mine"]["trusted"]) != expected[side]) std::abort();
        RemoveWallet(context, wallet, /*load_on_start=*/std::nullopt);
        CloseWallet(node, wallet);
        return {load_seconds, balance_seconds};
    };
    std::vector<std::array<double, 2>> big_times, tenth_times;
    std::vector<double> floor_times, prescribed_times, key_order_times;
    std::array<std::vector<double>, 2> walk_times;
    const auto walk = [&](size_t side) {
        CAmount total;
        walk_times[side].push_back(balance_floors[side].Run(total));
        // Every coin of the wallets is trusted and its own.
        if (total != expected[side]) std::abort();
        return walk_times[side].back();
    };
    RotatingTurns(state, {[&] {
                              big_times.push_back(LoadAndBalance(0));
                              return big_times.back()[0] + big_times.back()[1];
                          },
                          [&] {
                              tenth_times.push_back(LoadAndBalance(1));
                              return tenth_times.back()[0] + tenth_times.back()[1];
                          },
                          [&] {
                              floor_times.push_back(floor->Run());
                              return floor_times.back();
                          },
                          [&] {
                              prescribed_times.push_back(floor->Run(LoadFloor::Steps::PRESCRIBED));
                              return prescribed_times.back();
                          },
                          [&] {
                              key_order_times.push_back(floor->Run(LoadFloor::Steps::FLOOR_KEY_ORDER));
                              return key_order_times.back();
                          },
                          [&] { return walk(0); },
                          [&] { return walk(1); }});
    const double tenth_coins{static_cast<double>(wallets[1].second)};
    std::vector<double> per_coin, walk_per_coin, balances_x_walk, load_x_floor, load_x_floor_key_order, load_x_prescribed, prescribed_x_floor;
    for (size_t i = 0; i < big_times.size(); ++i) {
        per_coin.push_back((big_times[i][1] / coins) / (tenth_times[i][1] / tenth_coins));
        walk_per_coin.push_back((walk_times[0][i] / coins) / (walk_times[1][i] / tenth_coins));
        balances_x_walk.push_back(big_times[i][1] / walk_times[0][i]);
        load_x_floor.push_back(big_times[i][0] / floor_times[i]);
        load_x_floor_key_order.push_back(big_times[i][0] / key_order_times[i]);
        load_x_prescribed.push_back(big_times[i][0] / prescribed_times[i]);
        prescribed_x_floor.push_back(prescribed_times[i] / floor_times[i]);
    }
    const auto median_ms = [](const std::vector<std::array<double, 2>>& times, size_t part) {
        std::vector<double> ms;
        for (const auto& t : times) ms.push_back(t[part] * 1e3);
        return MedianRatio(std::move(ms));
    };
    state.counters["x_per_coin_tenth"] = MedianRatio(std::move(per_coin));
    state.counters["walk_x_per_coin_tenth"] = MedianRatio(std::move(walk_per_coin));
    state.counters["balances_x_walk"] = MedianRatio(std::move(balances_x_walk));
    for (double& seconds : walk_times[0]) seconds *= 1e3;
    state.counters["walk_ms"] = MedianRatio(std::move(walk_times[0]));
    state.counters["balances_ms"] = median_ms(big_times, 1);
    state.counters["tenth_balances_ms"] = median_ms(tenth_times, 1);
    state.counters["load_x_floor"] = MedianRatio(std::move(load_x_floor));
    state.counters["load_x_floor_key_order"] = MedianRatio(std::move(load_x_floor_key_order));
    state.counters["load_x_prescribed"] = MedianRatio(std::move(load_x_prescribed));
    state.counters["prescribed_x_floor"] = MedianRatio(std::move(prescribed_x_floor));
    for (double& seconds : prescribed_times) seconds *= 1e3;
    state.counters["prescribed_ms"] = MedianRatio(std::move(prescribed_times));
    state.counters["load_ms"] = median_ms(big_times, 0);
    for (double& seconds : floor_times) seconds *= 1e3;
    state.counters["floor_ms"] = MedianRatio(std::move(floor_times));
    state.counters["positions"] = static_cast<double>(floor->Positions());
}
} // namespace

BENCHMARK(WalletRpcListTransactionsNewest)->Name("WalletRpc/ListTransactionsNewest")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(WalletRpcListUnspent, User, CoinShape::USER)->Name("WalletRpc/ListUnspent")->Apply(CoinSizes)->Unit(benchmark::kMillisecond)->Iterations(BenchSize(5, 1));
BENCHMARK_CAPTURE(WalletRpcListUnspent, Bech32, CoinShape::BECH32)->Name("WalletRpc/ListUnspentBech32")->Apply(CoinSizes)->Unit(benchmark::kMillisecond)->Iterations(BenchSize(5, 1));
BENCHMARK(WalletRpcListTransactionsPage)->Name("WalletRpc/ListTransactionsPage")->Apply(CoinSizes)->Unit(benchmark::kMillisecond)->Iterations(BenchSize(9, 1));
BENCHMARK(WalletRpcGetBalancesAfterLoad)->Name("WalletRpc/GetBalancesAfterLoad")->Apply(CoinSizes)->Unit(benchmark::kMillisecond)->Iterations(BenchSize(5, 1));
