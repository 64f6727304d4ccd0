// interfaces::Wallet over real wallets on the node: made as the node makes them (CreateWallet in
// a wallet context, SQLite and Berkeley files), paid from the builder's coins, spending into the
// real pool. The expected values come from the test's own ledger of what it mined and paid.

#include <test/walletnode/spend_node.h>
#include <test/walletrpc/wallet_rpc_node.h>

#include <common/args.h>
#include <consensus/consensus.h>
#include <common/signmessage.h>
#include <interfaces/handler.h>
#include <interfaces/wallet.h>
#include <key_io.h>
#include <policy/fees.h>
#include <psvt.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <support/allocators/secure.h>
#include <univalue/univalue.h>
#include <util/check.h>
#include <util/fs.h>
#include <util/time.h>
#include <util/translation.h>
#include <wallet/coincontrol.h>
#include <wallet/loader_operations.h>
#include <wallet/context.h>
#include <wallet/recipient.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace wallet;
using walletnode_test::SpendNode;

namespace {

/** The spend node with a wallet context whose wallets directory is the node's: wallets made
 *  through CreateWallet are registered, attached and loaded as the node loads them. Every
 *  wallet still registered at the end is removed and waited for. */
class IfaceNode
{
public:
    IfaceNode()
    {
        s.m_node.m_args.ForceSetArg("-keypool", "20");
        // 10 kel/vB: the fresh node has no fee estimates.
        s.m_node.m_args.ForceSetArg("-fallbackfee", "0.0001");
        fs::create_directories(WalletDir());
        gArgs.ForceSetArg("-walletdir", fs::PathToString(WalletDir()));
        gArgs.ClearPathCache();
        context.chain = &s.m_node.Chain();
        context.args = &s.m_node.m_args;
    }
    ~IfaceNode()
    {
        s.m_node.SyncEvents();
        for (std::shared_ptr<CWallet>& wallet : GetWallets(context)) Unload(wallet);
        gArgs.LockSettings([](common::Settings& settings) { settings.forced_values.erase("walletdir"); });
        gArgs.ClearPathCache();
    }
    IfaceNode(const IfaceNode&) = delete;
    IfaceNode& operator=(const IfaceNode&) = delete;

    fs::path WalletDir() const { return s.m_node.DataDir() / "regtest" / "wallets"; }

    /** A new wallet through the wallet core, its keys born with the chain's first block (the
     *  builder's blocks carry old times). */
    std::unique_ptr<interfaces::Wallet> Create(const std::string& name, uint64_t flags = WALLET_FLAG_DESCRIPTORS, std::optional<bool> load_on_start = std::nullopt)
    {
        DatabaseOptions options;
        options.must_create = true;
        options.creation_flags = flags;
        options.unsafe_sync = true;
        DatabaseStatus status;
        bilingual_str error;
        std::vector<bilingual_str> warnings;
        const std::chrono::seconds now{GetMockTime()};
        SetMockTime(s.m_node.m_builder.Genesis().nTime);
        std::shared_ptr<CWallet> wallet{CreateWallet(context, name, load_on_start, options, status, error, warnings)};
        SetMockTime(now);
        EXPECT_TRUE(wallet) << error.original;
        if (!wallet) return nullptr;
        s.m_node.SyncEvents();
        return interfaces::MakeWallet(context, wallet);
    }

    /** The registered wallet of the name loaded again from its file, after the old object went. */
    std::unique_ptr<interfaces::Wallet> Reload(std::unique_ptr<interfaces::Wallet>& iface)
    {
        const std::string name{iface->getWalletName()};
        std::shared_ptr<CWallet> wallet{GetWallet(context, name)};
        iface.reset();
        Unload(wallet);
        DatabaseOptions options;
        options.must_exist = true;
        options.unsafe_sync = true;
        DatabaseStatus status;
        bilingual_str error;
        std::vector<bilingual_str> warnings;
        std::shared_ptr<CWallet> loaded{LoadWallet(context, name, std::nullopt, options, status, error, warnings)};
        EXPECT_TRUE(loaded) << error.original;
        s.m_node.SyncEvents();
        if (!loaded) return nullptr;
        return interfaces::MakeWallet(context, loaded);
    }

    void Unload(std::shared_ptr<CWallet>& wallet)
    {
        RemoveWallet(context, wallet, std::nullopt);
        s.m_node.SyncEvents();
        WaitForDeleteWallet(std::move(wallet));
    }

    /** n empty blocks on the builder's tip, the clock following them. */
    void MineEmpty(int n)
    {
        s.m_node.m_builder.MineEmpty(n);
        SetMockTime(s.m_node.m_builder.Block(s.m_node.m_builder.TipHash())->GetBlockTime() + 60);
        s.m_node.SubmitChain(s.m_node.m_builder, s.m_node.m_builder.TipHash());
        s.m_node.SyncEvents();
    }

    int Tip() const { return s.m_node.m_builder.TipHeight(); }

    SpendNode s;
    WalletContext context;
};

CScript IfaceScript(const CTxDestination& dest) { return GetScriptForDestination(dest); }

CTxDestination IfaceNewDest(interfaces::Wallet& w, const std::string& label, OutputType type = OutputType::BECH32)
{
    auto dest{w.getNewDestination(type, label)};
    EXPECT_TRUE(dest) << ResultErrorString(dest).original;
    return dest ? *dest : CTxDestination{CNoDestination{}};
}

CTxDestination IfaceForeign(const std::string& name) { return WitnessV0KeyHash(test_chain::KeyFromText(name).GetPubKey()); }

/** Coin control spending exactly these outpoints. */
CCoinControl IfaceOnly(const std::vector<COutPoint>& outpoints)
{
    CCoinControl cc;
    for (const COutPoint& out : outpoints) cc.Select(out);
    cc.m_add_other_inputs = false;
    return cc;
}

/** A created transaction with its fee and change position. */
struct IfaceCreated {
    CTransactionRef tx;
    CAmount fee{0};
    int change_pos{-1};
};

IfaceCreated IfaceBuild(interfaces::Wallet& w, const std::vector<CRecipient>& recipients, const CCoinControl& cc, bool sign = true)
{
    IfaceCreated c;
    auto res{w.createTransaction(recipients, cc, sign, c.change_pos, c.fee)};
    EXPECT_TRUE(res) << ResultErrorString(res).original;
    if (res) c.tx = *res;
    return c;
}

uint256 IfaceId(const CTransactionRef& tx) { return tx->GetHash().ToUint256(); }

/** What the test knows of the scripts and outputs: every output of every transaction it built
 *  or mined, which scripts are the wallet's (spendable or watched) and which are change. */
struct IfaceLedger {
    std::map<COutPoint, CTxOut> outputs;
    std::set<CScript> spendable;
    std::set<CScript> watched;
    std::set<CScript> change;

    void Add(const CTransactionRef& tx)
    {
        for (uint32_t n = 0; n < tx->vout.size(); ++n) outputs.emplace(COutPoint{tx->GetHash(), n}, tx->vout[n]);
    }
    IsMineType Mine(const CScript& script) const
    {
        if (spendable.count(script)) return ISMINE_SPENDABLE;
        if (watched.count(script)) return ISMINE_WATCH_ONLY;
        return ISMINE_NO;
    }

    /** The record the wallet should make of tx; `immature` zeroes the credit. */
    interfaces::WalletTx Expect(const CTransactionRef& tx, bool immature = false) const
    {
        interfaces::WalletTx e;
        e.transaction = tx;
        for (const CTxIn& in : tx->vin) {
            const auto it{outputs.find(in.prevout)};
            const IsMineType mine{it == outputs.end() ? ISMINE_NO : Mine(it->second.scriptPubKey)};
            e.inputs_mine.push_back(mine);
            if (mine != ISMINE_NO) e.debit += it->second.nValue;
        }
        for (const CTxOut& out : tx->vout) {
            const IsMineType mine{Mine(out.scriptPubKey)};
            e.outputs_mine.push_back(mine);
            e.outputs_change.push_back(change.count(out.scriptPubKey) > 0);
            if (mine != ISMINE_NO && !immature) e.credit += out.nValue;
            if (change.count(out.scriptPubKey)) e.change += out.nValue;
        }
        e.is_coinbase = tx->IsCoinBase();
        return e;
    }
};

void IfaceExpectRecord(const interfaces::WalletTx& got, const interfaces::WalletTx& want, const std::vector<CTxDestination>& dests)
{
    ASSERT_TRUE(got.transaction);
    EXPECT_EQ(got.transaction->GetWitnessHash(), want.transaction->GetWitnessHash());
    EXPECT_EQ(got.credit, want.credit);
    EXPECT_EQ(got.debit, want.debit);
    EXPECT_EQ(got.change, want.change);
    EXPECT_EQ(got.inputs_mine, want.inputs_mine);
    EXPECT_EQ(got.outputs_mine, want.outputs_mine);
    EXPECT_EQ(got.outputs_change, want.outputs_change);
    EXPECT_EQ(got.output_destinations, dests);
    EXPECT_EQ(got.is_coinbase, want.is_coinbase);
    EXPECT_EQ(got.output_destinations_mine.size(), want.outputs_mine.size());
}

/** The confirmation fields a row expects. */
struct IfaceStatus {
    int depth;
    int blocks_to_maturity;
    bool trusted;
    bool abandoned;
    bool in_main_chain;
    int block_height;
};

interfaces::WalletTxStatus IfaceGetStatus(interfaces::Wallet& w, const uint256& txid)
{
    interfaces::WalletTxStatus status{};
    int blocks{-7};
    int64_t block_time{-7};
    EXPECT_TRUE(w.tryGetTxStatus(txid, status, blocks, block_time));
    return status;
}

/** Holds the wallet lock from a thread of its own until released; a holder still waiting at
 *  the deadline lets go by itself and says so. */
class IfaceLockHolder
{
public:
    explicit IfaceLockHolder(RecursiveMutex& mutex)
        : m_thread([this, &mutex] {
              std::unique_lock<RecursiveMutex> held(mutex);
              std::unique_lock<std::mutex> lock(m_state);
              m_held = true;
              m_cv.notify_all();
              if (!m_cv.wait_for(lock, std::chrono::seconds{60}, [this] { return m_release; })) m_timed_out = true;
          })
    {
        std::unique_lock<std::mutex> lock(m_state);
        m_cv.wait(lock, [this] { return m_held; });
    }
    ~IfaceLockHolder() { Release(); }

    /** Releases the lock; false when the holder had to let go at its deadline. */
    bool Release()
    {
        {
            std::lock_guard<std::mutex> lock(m_state);
            m_release = true;
            m_cv.notify_all();
        }
        if (m_thread.joinable()) m_thread.join();
        return !m_timed_out;
    }

private:
    std::mutex m_state;
    std::condition_variable m_cv;
    bool m_held{false};
    bool m_release{false};
    bool m_timed_out{false};
    std::thread m_thread;
};

} // namespace

TEST(WalletInterface, MakeWalletOfNoWalletIsNull)
{
    WalletContext context;
    EXPECT_EQ(interfaces::MakeWallet(context, nullptr), nullptr);
}

// Every kind of wallet transaction as a record and a status, against the ledger; then the
// balances and the coin list by address, before and after the coinbase matures.
TEST(WalletInterface, RecordsOfEveryKindOfTransaction)
{
    IfaceNode n;
    auto w{n.Create("rec")};
    auto legacy{n.Create("legacy", /*flags=*/0)};
    ASSERT_TRUE(w && legacy);
    IfaceLedger ledger;
    const auto own = [&](const CTxDestination& dest) {
        ledger.spendable.insert(IfaceScript(dest));
        return dest;
    };
    const CTxDestination cb_dest{own(IfaceNewDest(*w, "cb"))};
    const CTxDestination r1{own(IfaceNewDest(*w, "r1"))};
    const CTxDestination r2{own(IfaceNewDest(*w, "r2"))};
    const CTxDestination self_dest{own(IfaceNewDest(*w, "self"))};
    const CTxDestination u_dest{own(IfaceNewDest(*w, "u"))};
    const CTxDestination payee{IfaceForeign("iface payee")};

    // A coinbase to the wallet.
    test_chain::BlockOptions to_wallet;
    to_wallet.coinbase_script = IfaceScript(cb_dest);
    const CTransactionRef cb{n.s.Mine({}, to_wallet)->vtx[0]};
    ledger.Add(cb);
    const int cb_height{n.Tip()};
    // A receipt of two outputs, confirmed.
    const CTransactionRef receipt{n.s.Pay({{IfaceScript(r1), 5 * COIN}, {IfaceScript(r2), 5 * COIN}})};
    ledger.Add(receipt);
    const int receipt_height{n.Tip()};
    // A self-payment from the second output, confirmed.
    const IfaceCreated self{IfaceBuild(*w, {{self_dest, 2 * COIN, false}}, IfaceOnly({{receipt->GetHash(), 1}}))};
    ASSERT_TRUE(self.tx);
    ASSERT_GE(self.change_pos, 0);
    ledger.Add(self.tx);
    ledger.change.insert(self.tx->vout[self.change_pos].scriptPubKey);
    ledger.spendable.insert(self.tx->vout[self.change_pos].scriptPubKey);
    ASSERT_TRUE(w->commitTransaction(self.tx, {}, {}));
    n.s.MinePool();
    const int self_height{n.Tip()};
    // A send with change from the first output, left in the pool.
    const IfaceCreated send{IfaceBuild(*w, {{payee, COIN, false}}, IfaceOnly({{receipt->GetHash(), 0}}))};
    ASSERT_TRUE(send.tx);
    ASSERT_GE(send.change_pos, 0);
    ledger.Add(send.tx);
    ledger.change.insert(send.tx->vout[send.change_pos].scriptPubKey);
    ledger.spendable.insert(send.tx->vout[send.change_pos].scriptPubKey);
    ASSERT_TRUE(w->commitTransaction(send.tx, {{"comment", "sent"}}, {{"Message", "thanks"}}));
    n.s.m_node.SyncEvents();
    ASSERT_TRUE(n.s.InPool(IfaceId(send.tx)));
    // An abandoned payment from the self-payment's payee output: never broadcast.
    w->wallet()->m_broadcast_transactions = false;
    const uint32_t self_payee_n{self.change_pos == 0 ? 1u : 0u};
    const IfaceCreated abandoned{IfaceBuild(*w, {{payee, COIN / 2, false}}, IfaceOnly({{self.tx->GetHash(), self_payee_n}}))};
    ASSERT_TRUE(abandoned.tx);
    ledger.Add(abandoned.tx);
    ledger.change.insert(abandoned.tx->vout[abandoned.change_pos].scriptPubKey);
    ledger.spendable.insert(abandoned.tx->vout[abandoned.change_pos].scriptPubKey);
    ASSERT_TRUE(w->commitTransaction(abandoned.tx, {}, {}));
    w->wallet()->m_broadcast_transactions = true;
    EXPECT_TRUE(w->transactionCanBeAbandoned(IfaceId(abandoned.tx)));
    EXPECT_TRUE(w->abandonTransaction(IfaceId(abandoned.tx)));
    // A payment from the self-payment's change in the pool, conflicted by a block holding
    // another spend of the same coin.
    const COutPoint self_change{self.tx->GetHash(), static_cast<uint32_t>(self.change_pos)};
    const IfaceCreated conflicted{IfaceBuild(*w, {{payee, COIN / 4, false}}, IfaceOnly({self_change}))};
    const IfaceCreated winner{IfaceBuild(*w, {{payee, COIN / 5, false}}, IfaceOnly({self_change}))};
    ASSERT_TRUE(conflicted.tx && winner.tx);
    for (const IfaceCreated* c : {&conflicted, &winner}) {
        ledger.Add(c->tx);
        ledger.change.insert(c->tx->vout[c->change_pos].scriptPubKey);
        ledger.spendable.insert(c->tx->vout[c->change_pos].scriptPubKey);
    }
    ASSERT_TRUE(w->commitTransaction(conflicted.tx, {}, {}));
    n.s.m_node.SyncEvents();
    ASSERT_TRUE(n.s.InPool(IfaceId(conflicted.tx)));
    n.s.Mine({winner.tx});
    const int winner_height{n.Tip()};
    ASSERT_FALSE(n.s.InPool(IfaceId(conflicted.tx)));
    // A receipt in the pool: not the wallet's own, so untrusted.
    const CTransactionRef pending{n.s.Pay({{IfaceScript(u_dest), 3 * COIN}}, /*confirm=*/false)};
    ledger.Add(pending);
    ASSERT_TRUE(n.s.InPool(IfaceId(pending)));
    // A watch-only receipt of the legacy wallet.
    const CScript watch_script{GetScriptForDestination(PKHash(test_chain::KeyFromText("iface watch").GetPubKey()))};
    {
        LegacyScriptPubKeyMan* spkm{legacy->wallet()->GetLegacyScriptPubKeyMan()};
        ASSERT_TRUE(spkm);
        std::lock_guard<RecursiveMutex> wallet_lock(legacy->wallet()->m_wallet_mutex);
        std::lock_guard<RecursiveMutex> lock(spkm->cs_KeyMaps);
        ASSERT_TRUE(spkm->ImportScriptPubKeys({watch_script}, /*have_solving_data=*/false, /*timestamp=*/1));
    }
    const CTransactionRef watched{n.s.Pay({{watch_script, 2 * COIN}})};
    const int watched_height{n.Tip()};

    const int tip{n.Tip()};
    const auto depth = [&](int height) { return tip - height + 1; };
    const auto dests = [&](const CTransactionRef& tx) {
        std::vector<CTxDestination> out;
        for (const CTxOut& o : tx->vout) {
            CTxDestination d{CNoDestination{}};
            ExtractDestination(o.scriptPubKey, d);
            out.push_back(d);
        }
        return out;
    };
    constexpr int NONE{2147483647};
    struct Row {
        const char* what;
        CTransactionRef tx;
        bool immature;
        IfaceStatus status;
    };
    const std::vector<Row> rows{
        {"immature coinbase", cb, true, {depth(cb_height), COINBASE_MATURITY + 1 - depth(cb_height), true, false, true, cb_height}},
        {"receipt", receipt, false, {depth(receipt_height), 0, true, false, true, receipt_height}},
        {"self-payment", self.tx, false, {depth(self_height), 0, true, false, true, self_height}},
        {"send with change in the pool", send.tx, false, {0, 0, true, false, false, NONE}},
        {"abandoned", abandoned.tx, false, {0, 0, false, true, false, NONE}},
        {"conflicted", conflicted.tx, false, {-depth(winner_height), 0, false, false, false, winner_height}},
        {"the conflict's winner", winner.tx, false, {depth(winner_height), 0, true, false, true, winner_height}},
        {"untrusted receipt in the pool", pending, false, {0, 0, false, false, false, NONE}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        IfaceExpectRecord(w->getWalletTx(IfaceId(row.tx)), ledger.Expect(row.tx, row.immature), dests(row.tx));
        const interfaces::WalletTxStatus st{IfaceGetStatus(*w, IfaceId(row.tx))};
        EXPECT_EQ(st.depth_in_main_chain, row.status.depth);
        EXPECT_EQ(st.blocks_to_maturity, row.status.blocks_to_maturity);
        EXPECT_EQ(st.is_trusted, row.status.trusted);
        EXPECT_EQ(st.is_abandoned, row.status.abandoned);
        EXPECT_EQ(st.is_in_main_chain, row.status.in_main_chain);
        EXPECT_EQ(st.block_height, row.status.block_height);
        EXPECT_EQ(st.is_coinbase, row.tx->IsCoinBase());
        EXPECT_EQ(st.lock_time, row.tx->nLockTime);
    }
    // The watch-only receipt, in the legacy wallet.
    {
        IfaceLedger watch_ledger;
        watch_ledger.watched.insert(watch_script);
        // A watched script without an address-book entry counts as change, as an own one would.
        watch_ledger.change.insert(watch_script);
        IfaceExpectRecord(legacy->getWalletTx(IfaceId(watched)), watch_ledger.Expect(watched), dests(watched));
        const interfaces::WalletTxStatus st{IfaceGetStatus(*legacy, IfaceId(watched))};
        EXPECT_EQ(st.depth_in_main_chain, depth(watched_height));
        EXPECT_TRUE(st.is_in_main_chain);
        EXPECT_EQ(legacy->getWalletTx(IfaceId(watched)).output_destinations_mine[0], ISMINE_WATCH_ONLY);
    }
    // The set of records holds every transaction once, in txid order, the metadata with them.
    const std::set<interfaces::WalletTx> all{w->getWalletTxs()};
    std::set<uint256> want_ids;
    for (const Row& row : rows) want_ids.insert(IfaceId(row.tx));
    std::vector<uint256> got_ids;
    for (const interfaces::WalletTx& wtx : all) got_ids.push_back(IfaceId(wtx.transaction));
    EXPECT_EQ(got_ids, std::vector<uint256>(want_ids.begin(), want_ids.end()));
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string{"in the set: "} + row.what);
        const auto it{std::find_if(all.begin(), all.end(), [&](const interfaces::WalletTx& r) { return IfaceId(r.transaction) == IfaceId(row.tx); })};
        ASSERT_NE(it, all.end());
        IfaceExpectRecord(*it, ledger.Expect(row.tx, row.immature), dests(row.tx));
    }
    EXPECT_EQ(w->getWalletTx(IfaceId(send.tx)).value_map, (interfaces::WalletValueMap{{"comment", "sent"}}));

    // Balances: the pool's untrusted receipt is pending; what the wallet may spend is the
    // abandoned payment's input, the winner's change and the pooled send's change.
    const CAmount self_payee_value{self.tx->vout[self_payee_n].nValue};
    const CAmount winner_change{winner.tx->vout[winner.change_pos].nValue};
    const CAmount send_change{send.tx->vout[send.change_pos].nValue};
    interfaces::WalletBalances balances{w->getBalances()};
    EXPECT_EQ(balances.trusted, self_payee_value + winner_change + send_change);
    EXPECT_EQ(balances.untrusted_pending, 3 * COIN);
    EXPECT_EQ(balances.immature, cb->vout[0].nValue);
    EXPECT_FALSE(balances.has_watch_only);
    EXPECT_EQ(balances.watch_only_trusted, 0);
    const interfaces::WalletBalances watch_balances{legacy->getBalances()};
    EXPECT_TRUE(watch_balances.has_watch_only);
    EXPECT_EQ(watch_balances.trusted, 0);
    EXPECT_EQ(watch_balances.watch_only_trusted, 2 * COIN);

    // Coins by the address of their nearest non-change ancestor: the send's change under r1,
    // the winner's change (through the self-payment's change) under r2.
    const auto coin_list = [&] {
        std::map<CTxDestination, std::vector<std::pair<COutPoint, CAmount>>> out;
        for (const auto& [dest, coins] : w->listCoins()) {
            for (const auto& [outpoint, coin] : coins) {
                out[dest].emplace_back(outpoint, coin.output.nValue);
                EXPECT_FALSE(coin.spent);
                EXPECT_EQ(coin.time, w->getWalletTx(outpoint.hash.ToUint256()).time);
            }
        }
        return out;
    };
    std::map<CTxDestination, std::vector<std::pair<COutPoint, CAmount>>> want_coins{
        {r1, {{COutPoint{send.tx->GetHash(), static_cast<uint32_t>(send.change_pos)}, send_change}}},
        {r2, {{COutPoint{winner.tx->GetHash(), static_cast<uint32_t>(winner.change_pos)}, winner_change}}},
        {self_dest, {{COutPoint{self.tx->GetHash(), self_payee_n}, self_payee_value}}},
    };
    EXPECT_EQ(coin_list(), want_coins);

    // Matured: the coinbase's credit, a trusted balance and a coin of its own.
    n.MineEmpty(COINBASE_MATURITY + 1 - depth(cb_height));
    {
        SCOPED_TRACE("mature coinbase");
        IfaceExpectRecord(w->getWalletTx(IfaceId(cb)), ledger.Expect(cb), dests(cb));
        const interfaces::WalletTxStatus st{IfaceGetStatus(*w, IfaceId(cb))};
        EXPECT_EQ(st.blocks_to_maturity, 0);
        EXPECT_TRUE(st.is_trusted);
    }
    balances = w->getBalances();
    EXPECT_EQ(balances.immature, 0);
    EXPECT_EQ(balances.trusted, self_payee_value + winner_change + send_change + cb->vout[0].nValue);
    want_coins[cb_dest] = {{COutPoint{cb->GetHash(), 0}, cb->vout[0].nValue}};
    EXPECT_EQ(coin_list(), want_coins);
    for (const auto& [dest, coins] : w->listCoins()) {
        for (const auto& [outpoint, coin] : coins) {
            if (outpoint.hash == cb->GetHash()) EXPECT_EQ(coin.depth, COINBASE_MATURITY + 1);
        }
    }
}

// The two try-reads give up at once while another thread holds the wallet lock: the holder
// lets go only after they returned, so a read that waited would outlast the holder's deadline.
TEST(WalletInterfaceThreads, TryReadsNeverWaitForABusyWallet)
{
    IfaceNode n;
    auto w{n.Create("busy")};
    ASSERT_TRUE(w);
    const CTransactionRef receipt{n.s.Pay({{IfaceScript(IfaceNewDest(*w, "r")), 4 * COIN}})};
    const uint256 txid{IfaceId(receipt)};

    interfaces::WalletTxStatus status{};
    status.depth_in_main_chain = -99;
    int blocks{-5};
    int64_t block_time{-6};
    interfaces::WalletBalances balances;
    balances.trusted = 123;
    uint256 block_hash{uint256::ONE};
    {
        IfaceLockHolder holder{w->wallet()->m_wallet_mutex};
        EXPECT_FALSE(w->tryGetTxStatus(txid, status, blocks, block_time));
        EXPECT_FALSE(w->tryGetBalances(balances, block_hash));
        EXPECT_TRUE(holder.Release());
    }
    EXPECT_EQ(status.depth_in_main_chain, -99);
    EXPECT_EQ(blocks, -5);
    EXPECT_EQ(block_time, -6);
    EXPECT_EQ(balances.trusted, 123);
    EXPECT_EQ(block_hash, uint256::ONE);

    // Unknown to the wallet: false with the lock free, outputs untouched.
    EXPECT_FALSE(w->tryGetTxStatus(uint256::ONE, status, blocks, block_time));
    EXPECT_EQ(blocks, -5);

    // Free: the last processed block's height and time, the balances it belongs to.
    ASSERT_TRUE(w->tryGetTxStatus(txid, status, blocks, block_time));
    EXPECT_EQ(blocks, n.Tip());
    EXPECT_EQ(block_time, n.s.m_node.m_builder.Block(n.s.m_node.m_builder.TipHash())->GetBlockTime());
    EXPECT_EQ(status.depth_in_main_chain, 1);
    ASSERT_TRUE(w->tryGetBalances(balances, block_hash));
    EXPECT_EQ(block_hash, n.s.m_node.m_builder.TipHash());
    EXPECT_EQ(balances.trusted, 4 * COIN);
    EXPECT_FALSE(balances.amountsDiffer(w->getBalances()));

    // A wallet whose last block the chain does not know fails the internal check.
    {
        std::lock_guard<RecursiveMutex> lock(w->wallet()->m_wallet_mutex);
        w->wallet()->m_last_block_processed_hash = uint256::ONE;
    }
    try {
        w->tryGetTxStatus(txid, status, blocks, block_time);
        ADD_FAILURE() << "no check failed";
    } catch (const NonFatalCheckError& e) {
        EXPECT_NE(std::string{e.what()}.find("m_wallet->chain().findBlock(m_wallet->GetLastBlockHash(), FoundBlock().time(block_time))\n"
                                             "wallet/interfaces:373 (tryGetTxStatus)"),
                  std::string::npos)
            << e.what();
    }
    {
        std::lock_guard<RecursiveMutex> lock(w->wallet()->m_wallet_mutex);
        w->wallet()->m_last_block_processed_hash = n.s.m_node.m_builder.TipHash();
    }
    // The lock was let go as the error passed: a holder gets it at once.
    IfaceLockHolder after{w->wallet()->m_wallet_mutex};
    EXPECT_TRUE(after.Release());
}

TEST(WalletInterface, AddressBookAndReceiveRequests)
{
    IfaceNode n;
    auto w{n.Create("book")};
    ASSERT_TRUE(w);
    const CTxDestination own{IfaceNewDest(*w, "mine")};
    const CTxDestination foreign{IfaceForeign("iface book")};
    const CTxDestination refund{IfaceForeign("iface refund")};
    auto change_a{w->wallet()->GetNewChangeDestination(OutputType::BECH32)};
    auto change_b{w->wallet()->GetNewChangeDestination(OutputType::BECH32)};
    ASSERT_TRUE(change_a && change_b);

    ASSERT_TRUE(w->setAddressBook(foreign, "them", std::nullopt));
    ASSERT_TRUE(w->setAddressBook(refund, "back", AddressPurpose::REFUND));
    // An own destination named without a purpose reads as receive.
    ASSERT_TRUE(w->setAddressBook(*change_a, "named change", std::nullopt));
    // A receive request on a destination without an entry makes a change entry (no label).
    ASSERT_TRUE(w->setAddressReceiveRequest(*change_b, "1", "request one"));

    struct Row {
        const char* what;
        CTxDestination dest;
        bool found;
        std::string label;
        IsMineType ownership;
        AddressPurpose purpose;
    };
    const std::vector<Row> rows{
        {"own with a stored purpose", own, true, "mine", ISMINE_SPENDABLE, AddressPurpose::RECEIVE},
        {"foreign without a purpose", foreign, true, "them", ISMINE_NO, AddressPurpose::SEND},
        {"stored refund", refund, true, "back", ISMINE_NO, AddressPurpose::REFUND},
        {"own without a purpose", *change_a, true, "named change", ISMINE_SPENDABLE, AddressPurpose::RECEIVE},
        {"change entry", *change_b, false, "", ISMINE_NO, AddressPurpose::SEND},
        {"no entry", IfaceForeign("iface nobody"), false, "", ISMINE_NO, AddressPurpose::SEND},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(w->getAddress(row.dest, nullptr, nullptr, nullptr), row.found);
        std::string label{"untouched"};
        IsMineType ownership{ISMINE_ALL};
        AddressPurpose purpose{AddressPurpose::REFUND};
        EXPECT_EQ(w->getAddress(row.dest, &label, &ownership, &purpose), row.found);
        if (row.found) {
            EXPECT_EQ(label, row.label);
            EXPECT_EQ(ownership, row.ownership);
            EXPECT_EQ(purpose, row.purpose);
        } else {
            EXPECT_EQ(label, "untouched");
            EXPECT_EQ(ownership, ISMINE_ALL);
            EXPECT_EQ(purpose, AddressPurpose::REFUND);
        }
        // One out-argument alone.
        IsMineType only_ownership{ISMINE_ALL};
        EXPECT_EQ(w->getAddress(row.dest, nullptr, &only_ownership, nullptr), row.found);
        if (row.found) EXPECT_EQ(only_ownership, row.ownership);
    }

    // Every entry but change, in destination order, each as getAddress reads it.
    std::map<CTxDestination, const Row*> listed_rows;
    for (const Row& row : rows) {
        if (row.found) listed_rows.emplace(row.dest, &row);
    }
    const std::vector<interfaces::WalletAddressEntry> entries{w->getAddresses()};
    ASSERT_EQ(entries.size(), listed_rows.size());
    auto want{listed_rows.begin()};
    for (const interfaces::WalletAddressEntry& e : entries) {
        SCOPED_TRACE(want->second->what);
        EXPECT_EQ(e.destination, want->first);
        EXPECT_EQ(e.label, want->second->label);
        EXPECT_EQ(e.ownership, want->second->ownership);
        EXPECT_EQ(e.purpose, want->second->purpose);
        ++want;
    }

    // Receive requests: written with a value, erased with an empty one, on disk as in memory.
    ASSERT_TRUE(w->setAddressReceiveRequest(own, "2", "request two"));
    std::multiset<std::string> requests;
    for (const std::string& r : w->getAddressReceiveRequests()) requests.insert(r);
    EXPECT_EQ(requests, (std::multiset<std::string>{"request one", "request two"}));
    ASSERT_TRUE(w->setAddressReceiveRequest(*change_b, "1", ""));
    EXPECT_EQ(w->getAddressReceiveRequests(), std::vector<std::string>{"request two"});
    w = n.Reload(w);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->getAddressReceiveRequests(), std::vector<std::string>{"request two"});
    EXPECT_TRUE(w->getAddress(refund, nullptr, nullptr, nullptr));

    // Deleting: a foreign entry goes, an own one is refused.
    EXPECT_TRUE(w->delAddressBook(foreign));
    EXPECT_FALSE(w->getAddress(foreign, nullptr, nullptr, nullptr));
    EXPECT_FALSE(w->delAddressBook(own));
    EXPECT_TRUE(w->isSpendable(own));
    EXPECT_FALSE(w->isSpendable(foreign));
}

TEST(WalletInterface, CoinLocksInMemoryAndOnDisk)
{
    IfaceNode n;
    auto w{n.Create("locks")};
    ASSERT_TRUE(w);
    const CTransactionRef receipt{n.s.Pay({{IfaceScript(IfaceNewDest(*w, "a")), COIN}, {IfaceScript(IfaceNewDest(*w, "b")), 2 * COIN}})};
    const COutPoint a{receipt->GetHash(), 0};
    const COutPoint b{receipt->GetHash(), 1};
    ASSERT_TRUE(w->lockCoin(a, /*write_to_db=*/false));
    ASSERT_TRUE(w->lockCoin(b, /*write_to_db=*/true));
    EXPECT_TRUE(w->isLockedCoin(a));
    EXPECT_TRUE(w->isLockedCoin(b));
    std::vector<COutPoint> locked{COutPoint{}};
    w->listLockedCoins(locked);
    EXPECT_EQ(locked, (std::vector<COutPoint>{COutPoint{}, a, b}));
    // Locked coins are not available.
    EXPECT_EQ(w->getAvailableBalance(CCoinControl{}), 0);

    // After a reload only the stored lock is left; unlocking erases it on disk too.
    w = n.Reload(w);
    ASSERT_TRUE(w);
    EXPECT_FALSE(w->isLockedCoin(a));
    EXPECT_TRUE(w->isLockedCoin(b));
    EXPECT_TRUE(w->unlockCoin(b));
    w = n.Reload(w);
    ASSERT_TRUE(w);
    EXPECT_FALSE(w->isLockedCoin(b));
    locked.clear();
    w->listLockedCoins(locked);
    EXPECT_TRUE(locked.empty());

    // The available balance: preselected coins count with or without the others.
    struct Row {
        const char* what;
        std::vector<COutPoint> selected;
        bool others;
        CAmount want;
    };
    const std::vector<Row> rows{
        {"nothing selected, others allowed", {}, true, 3 * COIN},
        {"nothing selected, others disallowed", {}, false, 0},
        {"one selected, others disallowed", {a}, false, COIN},
        // The selected coin counts once, not again among the others.
        {"one selected, others allowed", {a}, true, 3 * COIN},
        {"an unknown outpoint selected", {COutPoint{Txid::FromUint256(uint256::ONE), 0}}, false, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        CCoinControl cc;
        for (const COutPoint& out : row.selected) cc.Select(out);
        cc.m_add_other_inputs = row.others;
        EXPECT_EQ(w->getAvailableBalance(cc), row.want);
    }
}

TEST(WalletInterface, CreateTransactionChangePositions)
{
    IfaceNode n;
    auto w{n.Create("create")};
    ASSERT_TRUE(w);
    const CTransactionRef receipt{n.s.Pay({{IfaceScript(IfaceNewDest(*w, "a")), 5 * COIN}})};
    const COutPoint coin{receipt->GetHash(), 0};
    const CTxDestination payee{IfaceForeign("iface create")};
    const auto fee_of = [&](const CTransaction& tx) {
        CAmount out{0};
        for (const CTxOut& o : tx.vout) out += o.nValue;
        return 5 * COIN - out;
    };
    struct Row {
        const char* what;
        std::vector<CRecipient> recipients;
        int change_pos_in;
        int change_pos_out;
    };
    const std::vector<Row> rows{
        {"the wallet places the change", {{payee, COIN, false}}, -1, -2},
        {"change asked first", {{payee, COIN, false}}, 0, 0},
        {"change asked last", {{payee, COIN, false}, {IfaceForeign("iface second"), COIN, false}}, 2, 2},
        {"no change", {{payee, 5 * COIN, /*subtract_fee=*/true}}, -1, -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        int change_pos{row.change_pos_in};
        CAmount fee{-3};
        const auto res{w->createTransaction(row.recipients, IfaceOnly({coin}), /*sign=*/true, change_pos, fee)};
        ASSERT_TRUE(res) << ResultErrorString(res).original;
        const CTransaction& tx{**res};
        EXPECT_EQ(fee, fee_of(tx));
        EXPECT_EQ(tx.vout.size(), row.recipients.size() + (row.change_pos_out == -1 ? 0 : 1));
        if (row.change_pos_out == -2) {
            ASSERT_GE(change_pos, 0);
        } else {
            EXPECT_EQ(change_pos, row.change_pos_out);
        }
        if (change_pos >= 0) EXPECT_EQ(w->txoutIsMine(tx.vout[change_pos]), ISMINE_SPENDABLE);
        EXPECT_EQ(w->txinIsMine(tx.vin[0]), ISMINE_SPENDABLE);
        EXPECT_EQ(w->getDebit(tx.vin[0], ISMINE_ALL), 5 * COIN);
        EXPECT_EQ(w->getCredit(tx.vout[change_pos >= 0 ? change_pos : 0], ISMINE_ALL), change_pos >= 0 ? tx.vout[change_pos].nValue : 0);
    }
    // A failure passes the core's message and leaves fee and position as they were.
    int change_pos{-1};
    CAmount fee{-3};
    const auto res{w->createTransaction({{payee, 50 * COIN, false}}, CCoinControl{}, true, change_pos, fee)};
    ASSERT_FALSE(res);
    EXPECT_EQ(ResultErrorString(res).original, "Insufficient funds");
    EXPECT_EQ(change_pos, -1);
    EXPECT_EQ(fee, -3);
    EXPECT_THROW(w->getCredit(CTxOut{-5, CScript{}}, ISMINE_ALL), std::runtime_error);
}

TEST(WalletInterface, BumpAPaymentInThePool)
{
    IfaceNode n;
    auto w{n.Create("bump")};
    ASSERT_TRUE(w);
    n.s.Pay({{IfaceScript(IfaceNewDest(*w, "a")), 3 * COIN}});
    const IfaceCreated sent{IfaceBuild(*w, {{IfaceForeign("iface bumped"), COIN, false}}, CCoinControl{})};
    ASSERT_TRUE(sent.tx);
    ASSERT_TRUE(w->commitTransaction(sent.tx, {}, {}));
    n.s.m_node.SyncEvents();
    const uint256 txid{IfaceId(sent.tx)};
    ASSERT_TRUE(n.s.InPool(txid));
    EXPECT_EQ(w->getTx(txid), sent.tx);
    EXPECT_EQ(w->getTx(uint256::ONE), nullptr);

    ASSERT_TRUE(w->transactionCanBeBumped(txid));
    std::vector<bilingual_str> errors;
    CAmount old_fee{0};
    CAmount new_fee{0};
    CMutableTransaction mtx;
    ASSERT_TRUE(w->createBumpTransaction(txid, CCoinControl{}, errors, old_fee, new_fee, mtx));
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(old_fee, sent.fee);
    EXPECT_GT(new_fee, old_fee);
    ASSERT_TRUE(w->signBumpTransaction(mtx));
    uint256 bumped;
    ASSERT_TRUE(w->commitBumpTransaction(txid, std::move(mtx), errors, bumped));
    n.s.m_node.SyncEvents();
    EXPECT_TRUE(n.s.InPool(bumped));
    EXPECT_FALSE(n.s.InPool(txid));
    EXPECT_FALSE(w->transactionCanBeBumped(txid));
    // A second bump of the original is refused with the core's message.
    EXPECT_FALSE(w->createBumpTransaction(txid, CCoinControl{}, errors, old_fee, new_fee, mtx));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].original, "Cannot bump transaction " + txid.ToString() + " which was already bumped by transaction " + bumped.ToString());
}

namespace {
//! The wallet's SQLite file takes no more writes (on), or takes them again (off).
void IfaceRefuseWrites(interfaces::Wallet& w, bool on)
{
    auto& db{dynamic_cast<SQLiteDatabase&>(w.wallet()->GetDatabase())};
    ASSERT_EQ(sqlite3_exec(db.m_db, on ? "PRAGMA query_only = ON" : "PRAGMA query_only = OFF", nullptr, nullptr, nullptr), SQLITE_OK);
}
} // namespace

// A send or a fee bump whose record the file refuses comes back as an error with the wallet's
// text, never thrown: nothing is stored or broadcast, and the original stays unreplaced.
TEST(WalletInterface, ACommitTheFileRefusesIsAnErrorAndNothingIsBroadcast)
{
    IfaceNode n;
    auto w{n.Create("refuse")};
    ASSERT_TRUE(w);
    n.s.Pay({{IfaceScript(IfaceNewDest(*w, "a")), 3 * COIN}});
    const std::string prefix{"CommitTransaction: Wallet db error, transaction commit failed for wallet [refuse] ("};

    const IfaceCreated sent{IfaceBuild(*w, {{IfaceForeign("iface refused"), COIN, false}}, CCoinControl{})};
    ASSERT_TRUE(sent.tx);
    const uint256 txid{IfaceId(sent.tx)};
    IfaceRefuseWrites(*w, true);
    util::Result<void> committed{util::Error{}};
    ASSERT_NO_THROW(committed = w->commitTransaction(sent.tx, {}, {}));
    IfaceRefuseWrites(*w, false);
    ASSERT_FALSE(committed);
    EXPECT_EQ(util::ResultErrorString(committed).original.rfind(prefix, 0), 0u) << util::ResultErrorString(committed).original;
    n.s.m_node.SyncEvents();
    EXPECT_FALSE(n.s.InPool(txid));
    EXPECT_EQ(w->getTx(txid), nullptr);

    // With the file writable the same payment goes out; its bump then meets a refusal.
    ASSERT_TRUE(w->commitTransaction(sent.tx, {}, {}));
    n.s.m_node.SyncEvents();
    ASSERT_TRUE(n.s.InPool(txid));
    std::vector<bilingual_str> errors;
    CAmount old_fee{0};
    CAmount new_fee{0};
    CMutableTransaction mtx;
    ASSERT_TRUE(w->createBumpTransaction(txid, CCoinControl{}, errors, old_fee, new_fee, mtx));
    ASSERT_TRUE(w->signBumpTransaction(mtx));
    const uint256 replacement{CTransaction{mtx}.GetHash().ToUint256()};
    IfaceRefuseWrites(*w, true);
    uint256 bumped;
    bool done{true};
    ASSERT_NO_THROW(done = w->commitBumpTransaction(txid, std::move(mtx), errors, bumped));
    IfaceRefuseWrites(*w, false);
    EXPECT_FALSE(done);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].original.rfind(prefix, 0), 0u) << errors[0].original;
    EXPECT_TRUE(bumped.IsNull());
    n.s.m_node.SyncEvents();
    EXPECT_TRUE(n.s.InPool(txid));
    EXPECT_FALSE(n.s.InPool(replacement));
    EXPECT_EQ(w->getTx(replacement), nullptr);
    EXPECT_TRUE(w->transactionCanBeBumped(txid));
}

// A payment prepared on a twin that holds the wallet's public descriptors only, then signed by
// the keyed wallet; the pool takes the result.
TEST(WalletInterface, FillPSVTOnAWatchOnlyTwinThenTheKeyedWallet)
{
    IfaceNode n;
    auto keyed{n.Create("keyed")};
    auto twin{n.Create("twin", WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_DISABLE_PRIVATE_KEYS)};
    ASSERT_TRUE(keyed && twin);
    EXPECT_TRUE(twin->privateKeysDisabled());
    EXPECT_FALSE(keyed->privateKeysDisabled());
    {
        CWallet& k{*keyed->wallet()};
        CWallet& t{*twin->wallet()};
        std::lock_guard<RecursiveMutex> lock_k(k.m_wallet_mutex);
        std::lock_guard<RecursiveMutex> lock_t(t.m_wallet_mutex);
        for (const OutputType type : {OutputType::BECH32}) {
            for (const bool internal : {false, true}) {
                auto* spkm{dynamic_cast<DescriptorScriptPubKeyMan*>(k.GetScriptPubKeyMan(type, internal))};
                ASSERT_TRUE(spkm);
                WalletDescriptor desc{[&] {
                    std::lock_guard<RecursiveMutex> desc_lock(spkm->cs_desc_man);
                    return spkm->GetWalletDescriptor();
                }()};
                auto* added{t.AddWalletDescriptor(desc, FlatSigningProvider{}, "", internal)};
                ASSERT_TRUE(added);
                t.AddActiveScriptPubKeyMan(added->GetID(), type, internal);
            }
        }
    }
    const CTxDestination shared_dest{IfaceNewDest(*keyed, "shared")};
    const CTransactionRef receipt{n.s.Pay({{IfaceScript(shared_dest), 2 * COIN}})};
    ASSERT_EQ(twin->getWalletTx(IfaceId(receipt)).credit, 2 * COIN);

    const IfaceCreated unsigned_tx{IfaceBuild(*twin, {{IfaceForeign("iface psvt"), COIN, false}}, CCoinControl{}, /*sign=*/false)};
    ASSERT_TRUE(unsigned_tx.tx);
    PartiallySignedTransaction psvt{CMutableTransaction{*unsigned_tx.tx}};
    bool complete{true};
    size_t signed_inputs{9};
    EXPECT_FALSE(twin->fillPSVT(SIGHASH_ALL, /*sign=*/true, /*derivation_paths=*/true, &signed_inputs, psvt, complete).has_value());
    EXPECT_FALSE(complete);
    EXPECT_EQ(signed_inputs, 0u);
    ASSERT_EQ(psvt.inputs.size(), 1u);
    EXPECT_FALSE(psvt.inputs[0].witness_utxo.IsNull());
    EXPECT_FALSE(psvt.inputs[0].vip32_derivs.empty());

    EXPECT_FALSE(keyed->fillPSVT(SIGHASH_ALL, /*sign=*/true, /*derivation_paths=*/false, &signed_inputs, psvt, complete).has_value());
    EXPECT_TRUE(complete);
    EXPECT_EQ(signed_inputs, 1u);
    CMutableTransaction final_tx;
    ASSERT_TRUE(FinalizeAndExtractPSVT(psvt, final_tx));
    EXPECT_TRUE(n.s.Broadcast(MakeTransactionRef(final_tx)));
}

// The reads of a wallet's capabilities and of what it does not hold.
TEST(WalletInterface, CapabilitiesAndMissingEntries)
{
    IfaceNode n;
    auto desc{n.Create("desc")};
    auto blank{n.Create("blank", WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK_WALLET)};
    auto legacy{n.Create("old", /*flags=*/0)};
    ASSERT_TRUE(desc && blank && legacy);
    struct Row {
        const char* what;
        interfaces::Wallet* w;
        bool legacy;
        bool taproot;
        bool hd;
        bool addresses;
    };
    const std::vector<Row> rows{
        {"descriptor", desc.get(), false, true, true, true},
        {"blank descriptor", blank.get(), false, false, false, false},
        {"legacy", legacy.get(), true, false, true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(row.w->isLegacy(), row.legacy);
        EXPECT_EQ(row.w->taprootEnabled(), row.taproot);
        EXPECT_EQ(row.w->hdEnabled(), row.hd);
        EXPECT_EQ(row.w->canGetAddresses(), row.addresses);
        EXPECT_FALSE(row.w->hasExternalSigner());
        EXPECT_FALSE(row.w->haveWatchOnly());
        EXPECT_FALSE(row.w->isCrypted());
        EXPECT_EQ(row.w->getDefaultAddressType(), OutputType::BECH32);
        EXPECT_EQ(row.w->getDefaultMaxTxFee(), row.w->wallet()->m_max_tx_fee);
        EXPECT_EQ(row.w->getConfirmTarget(), row.w->wallet()->m_tx_confirm_target);
        // A wallet without a legacy manager has no watch-only entries or amounts.
        const interfaces::WalletBalances b{row.w->getBalances()};
        EXPECT_FALSE(b.has_watch_only);
        EXPECT_EQ(b.watch_only_trusted + b.watch_only_untrusted_pending + b.watch_only_immature, 0);
    }
    EXPECT_EQ(desc->getWalletName(), "desc");
    int target{-1};
    FeeReason reason{FeeReason::None};
    const CAmount min_fee{desc->getMinimumFee(1000, CCoinControl{}, &target, &reason)};
    EXPECT_EQ(min_fee, 10000);
    EXPECT_EQ(reason, FeeReason::FallbackFee);
    EXPECT_EQ(desc->getMinimumFee(1000, CCoinControl{}, nullptr, nullptr), min_fee);
    EXPECT_EQ(desc->getRequiredFee(1000), 1000);

    // A wallet's public key lookup goes through its solving provider.
    const CTxDestination own{IfaceNewDest(*legacy, "k", OutputType::LEGACY)};
    CPubKey pub;
    ASSERT_TRUE(legacy->getPubKey(IfaceScript(own), ToKeyID(std::get<PKHash>(own)), pub));
    EXPECT_EQ(PKHash(pub), std::get<PKHash>(own));
    EXPECT_FALSE(desc->getPubKey(IfaceScript(IfaceForeign("iface nokey")), CKeyID{}, pub));

    // Transactions the wallet does not hold.
    interfaces::WalletTxStatus status{};
    status.block_height = -11;
    interfaces::WalletOrderForm order_form{{"kept", "yes"}};
    bool in_mempool{true};
    int blocks{-12};
    const interfaces::WalletTx none{desc->getWalletTxDetails(uint256::ONE, status, order_form, in_mempool, blocks)};
    EXPECT_EQ(none.transaction, nullptr);
    EXPECT_TRUE(none.inputs_mine.empty() && none.outputs_mine.empty() && none.value_map.empty());
    EXPECT_EQ(none.credit + none.debit + none.change + none.time, 0);
    EXPECT_EQ(status.block_height, -11);
    EXPECT_EQ(order_form, (interfaces::WalletOrderForm{{"kept", "yes"}}));
    EXPECT_TRUE(in_mempool);
    EXPECT_EQ(blocks, -12);
    EXPECT_EQ(desc->getWalletTx(uint256::ONE).transaction, nullptr);
}

TEST(WalletInterface, CoinsOfOutpointsGivenFromOutside)
{
    IfaceNode n;
    auto w{n.Create("coins")};
    ASSERT_TRUE(w);
    const CTransactionRef receipt{n.s.Pay({{IfaceScript(IfaceNewDest(*w, "a")), COIN}, {IfaceScript(IfaceNewDest(*w, "b")), 2 * COIN}})};
    // The first output spent by a payment in the pool.
    const IfaceCreated spend{IfaceBuild(*w, {{IfaceForeign("iface coins"), COIN / 2, false}}, IfaceOnly({{receipt->GetHash(), 0}}))};
    ASSERT_TRUE(spend.tx);
    ASSERT_TRUE(w->commitTransaction(spend.tx, {}, {}));
    n.s.m_node.SyncEvents();
    const int64_t time{w->getWalletTx(IfaceId(receipt)).time};
    const uint32_t past_end{static_cast<uint32_t>(receipt->vout.size())};
    struct Row {
        const char* what;
        COutPoint outpoint;
        CAmount amount;
        int64_t time;
        int depth;
        bool spent;
    };
    const std::vector<Row> rows{
        {"spent output", {receipt->GetHash(), 0}, COIN, time, 1, true},
        {"unspent output", {receipt->GetHash(), 1}, 2 * COIN, time, 1, false},
        {"one past the last output", {receipt->GetHash(), past_end}, -1, 0, -1, false},
        {"far past the last output", {receipt->GetHash(), 4000000000u}, -1, 0, -1, false},
        {"unknown transaction", {Txid::FromUint256(uint256::ONE), 0}, -1, 0, -1, false},
        {"unconfirmed change", {spend.tx->GetHash(), static_cast<uint32_t>(spend.change_pos)}, spend.tx->vout[spend.change_pos].nValue,
         w->getWalletTx(IfaceId(spend.tx)).time, 0, false},
    };
    std::vector<COutPoint> outpoints;
    for (const Row& row : rows) outpoints.push_back(row.outpoint);
    const std::vector<interfaces::WalletCoin> coins{w->getCoins(outpoints)};
    ASSERT_EQ(coins.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].what);
        EXPECT_EQ(coins[i].output.nValue, rows[i].amount);
        if (rows[i].amount < 0) EXPECT_TRUE(coins[i].output.scriptPubKey.empty());
        EXPECT_EQ(coins[i].time, rows[i].time);
        EXPECT_EQ(coins[i].depth, rows[i].depth);
        EXPECT_EQ(coins[i].spent, rows[i].spent);
    }
}

// Each of the seven handlers hears its change with the wallet's values, and nothing once
// disconnected or destroyed.
TEST(WalletInterface, HandlersHearTheirChangesUntilDisconnected)
{
    IfaceNode n;
    auto w{n.Create("heard")};
    auto legacy{n.Create("heard legacy", /*flags=*/0)};
    ASSERT_TRUE(w && legacy);

    struct Book {
        CTxDestination dest;
        std::string label;
        bool is_mine;
        AddressPurpose purpose;
        ChangeType status;
    };
    // Callbacks only record: they may run under the wallet lock, on the notifying thread.
    std::mutex mutex;
    int unloads{0};
    int statuses{0};
    int can_get{0};
    std::vector<std::pair<std::string, int>> progress;
    std::vector<Book> book;
    std::vector<std::pair<uint256, ChangeType>> txs;
    std::vector<bool> watch;
    const auto record = [&](auto&& fn) {
        std::lock_guard<std::mutex> lock(mutex);
        fn();
    };
    std::vector<std::unique_ptr<interfaces::Handler>> handlers;
    handlers.push_back(w->handleShowProgress([&](const std::string& title, int value) { record([&] { progress.emplace_back(title, value); }); }));
    handlers.push_back(w->handleStatusChanged([&] { record([&] { ++statuses; }); }));
    handlers.push_back(w->handleAddressBookChanged([&](const CTxDestination& dest, const std::string& label, bool is_mine, AddressPurpose purpose,
                                                       ChangeType status) { record([&] { book.push_back({dest, label, is_mine, purpose, status}); }); }));
    handlers.push_back(w->handleTransactionChanged([&](const uint256& txid, ChangeType status) { record([&] { txs.emplace_back(txid, status); }); }));
    handlers.push_back(w->handleCanGetAddressesChanged([&] { record([&] { ++can_get; }); }));
    auto watch_handler{legacy->handleWatchOnlyChanged([&](bool have) { record([&] { watch.push_back(have); }); })};
    auto unload_handler{w->handleUnload([&] { record([&] { ++unloads; }); })};

    // Address book: new, updated, deleted, with the purpose as the wallet raised it.
    const CTxDestination foreign{IfaceForeign("iface heard")};
    ASSERT_TRUE(w->setAddressBook(foreign, "one", std::nullopt));
    ASSERT_TRUE(w->setAddressBook(foreign, "two", AddressPurpose::REFUND));
    ASSERT_TRUE(w->delAddressBook(foreign));
    ASSERT_EQ(book.size(), 3u);
    EXPECT_EQ(book[0].dest, foreign);
    EXPECT_EQ(book[0].label, "one");
    EXPECT_FALSE(book[0].is_mine);
    EXPECT_EQ(book[0].purpose, AddressPurpose::SEND);
    EXPECT_EQ(book[0].status, CT_NEW);
    EXPECT_EQ(book[1].label, "two");
    EXPECT_EQ(book[1].purpose, AddressPurpose::REFUND);
    EXPECT_EQ(book[1].status, CT_UPDATED);
    EXPECT_EQ(book[2].status, CT_DELETED);
    book.clear();
    const CTxDestination own{IfaceNewDest(*w, "own")};
    ASSERT_EQ(book.size(), 1u);
    EXPECT_EQ(book[0].dest, own);
    EXPECT_TRUE(book[0].is_mine);
    EXPECT_EQ(book[0].purpose, AddressPurpose::RECEIVE);

    // Transactions: a receipt in the pool is new, its block updates it.
    const CTransactionRef receipt{n.s.Pay({{IfaceScript(own), COIN}}, /*confirm=*/false)};
    n.s.MinePool();
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(txs, (std::vector<std::pair<uint256, ChangeType>>{{IfaceId(receipt), CT_NEW}, {IfaceId(receipt), CT_UPDATED}}));
    }

    // Progress: a rescan from the first block reports its title from 0 to 100.
    {
        WalletRescanReserver reserver{*w->wallet()};
        ASSERT_TRUE(reserver.reserve());
        const auto result{w->wallet()->ScanForWalletTransactions(n.s.m_node.Chain().getBlockHash(0), 0, std::nullopt, reserver, /*fUpdate=*/true,
                                                                 /*save_progress=*/false)};
        EXPECT_EQ(result.status, CWallet::ScanResult::SUCCESS);
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_GE(progress.size(), 2u);
        EXPECT_EQ(progress.front(), (std::pair<std::string, int>{"[heard] Rescanning…", 0}));
        EXPECT_EQ(progress.back(), (std::pair<std::string, int>{"[heard] Rescanning…", 100}));
        for (size_t i = 1; i + 1 < progress.size(); ++i) {
            EXPECT_GT(progress[i].second, 0);
            EXPECT_LT(progress[i].second, 100);
        }
    }

    // Can get addresses: a key-pool top-up.
    const int can_get_before{can_get};
    ASSERT_TRUE(w->wallet()->TopUpKeyPool(40));
    EXPECT_GT(can_get, can_get_before);

    // Status: every encryption, lock and unlock; locking an unencrypted wallet raises nothing.
    EXPECT_FALSE(w->lock());
    EXPECT_EQ(statuses, 0);
    const SecureString pass{"iface pass"};
    ASSERT_TRUE(w->encryptWallet(pass));
    const int after_encrypt{statuses};
    EXPECT_GE(after_encrypt, 1);
    EXPECT_TRUE(w->isCrypted());
    EXPECT_TRUE(w->isLocked());
    ASSERT_TRUE(w->unlock(pass));
    EXPECT_EQ(statuses, after_encrypt + 1);
    EXPECT_FALSE(w->isLocked());
    ASSERT_TRUE(w->lock());
    EXPECT_EQ(statuses, after_encrypt + 2);
    EXPECT_FALSE(w->unlock(SecureString{"wrong"}));
    EXPECT_TRUE(w->changeWalletPassphrase(pass, SecureString{"iface new"}).value());
    EXPECT_TRUE(w->isLocked());

    // Watch-only: the legacy wallet's first watched script.
    {
        LegacyScriptPubKeyMan* spkm{legacy->wallet()->GetLegacyScriptPubKeyMan()};
        ASSERT_TRUE(spkm);
        std::lock_guard<RecursiveMutex> wallet_lock(legacy->wallet()->m_wallet_mutex);
        std::lock_guard<RecursiveMutex> lock(spkm->cs_KeyMaps);
        ASSERT_TRUE(spkm->ImportScriptPubKeys({IfaceScript(IfaceForeign("iface watched"))}, false, 1));
    }
    EXPECT_EQ(watch, std::vector<bool>{true});
    EXPECT_TRUE(legacy->haveWatchOnly());

    // Disconnected (one of them twice) or destroyed: nothing more is heard.
    handlers[0]->disconnect();
    handlers[0]->disconnect();
    for (size_t i = 1; i < handlers.size(); i += 2) handlers[i]->disconnect();
    handlers.erase(handlers.begin() + 2);
    handlers.erase(handlers.begin() + 3);
    watch_handler.reset();
    const size_t progress_seen{progress.size()};
    const int statuses_seen{statuses};
    const int can_get_seen{can_get};
    book.clear();
    txs.clear();
    ASSERT_TRUE(w->setAddressBook(foreign, "again", std::nullopt));
    ASSERT_TRUE(w->lock());
    ASSERT_TRUE(w->unlock(SecureString{"iface new"}));
    w->wallet()->NotifyCanGetAddressesChanged();
    n.s.Pay({{IfaceScript(own), COIN}});
    {
        WalletRescanReserver reserver{*w->wallet()};
        ASSERT_TRUE(reserver.reserve());
        w->wallet()->ScanForWalletTransactions(n.s.m_node.Chain().getBlockHash(n.Tip()), n.Tip(), std::nullopt, reserver, true, false);
    }
    {
        LegacyScriptPubKeyMan* spkm{legacy->wallet()->GetLegacyScriptPubKeyMan()};
        std::lock_guard<RecursiveMutex> wallet_lock(legacy->wallet()->m_wallet_mutex);
        std::lock_guard<RecursiveMutex> lock(spkm->cs_KeyMaps);
        ASSERT_TRUE(spkm->ImportScriptPubKeys({IfaceScript(IfaceForeign("iface watched 2"))}, false, 1));
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(progress.size(), progress_seen);
        EXPECT_EQ(statuses, statuses_seen);
        EXPECT_EQ(can_get, can_get_seen);
        EXPECT_TRUE(book.empty());
        EXPECT_TRUE(txs.empty());
        EXPECT_EQ(watch.size(), 1u);
    }
    handlers.clear();

    // Unload: raised once by remove, which also takes the name from the start-up setting; a
    // disconnected unload handler hears nothing.
    auto unload_dropped{w->handleUnload([] { ADD_FAILURE() << "a disconnected unload handler ran"; })};
    unload_dropped->disconnect();
    EXPECT_EQ(unloads, 0);
    w->remove();
    EXPECT_EQ(unloads, 1);
    EXPECT_EQ(GetWallet(n.context, "heard"), nullptr);
    unload_handler.reset();
}

// The managers an encryption makes in a descriptor wallet are heard like the ones before it:
// an address they hand out reaches the address-book and can-get-addresses handlers.
TEST(WalletInterface, ManagersMadeByTheEncryptionAreHeard)
{
    IfaceNode n;
    auto w{n.Create("encrypted later")};
    ASSERT_TRUE(w);
    std::mutex mutex;
    std::vector<CTxDestination> book;
    int can_get{0};
    auto book_handler{w->handleAddressBookChanged([&](const CTxDestination& dest, const std::string&, bool, AddressPurpose, ChangeType) {
        std::lock_guard<std::mutex> lock(mutex);
        book.push_back(dest);
    })};
    auto can_get_handler{w->handleCanGetAddressesChanged([&] {
        std::lock_guard<std::mutex> lock(mutex);
        ++can_get;
    })};

    const ScriptPubKeyMan* before{w->wallet()->GetScriptPubKeyMan(OutputType::BECH32, /*internal=*/false)};
    const SecureString pass{"iface later"};
    ASSERT_TRUE(w->encryptWallet(pass));
    ASSERT_TRUE(w->unlock(pass));
    ASSERT_NE(w->wallet()->GetScriptPubKeyMan(OutputType::BECH32, /*internal=*/false), before);
    {
        std::lock_guard<std::mutex> lock(mutex);
        book.clear();
        can_get = 0;
    }
    // The new manager's own top-up before it hands the address out raises can-get-addresses.
    const CTxDestination made{IfaceNewDest(*w, "after")};
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(book, std::vector<CTxDestination>{made});
    EXPECT_GE(can_get, 1);
}

// signMessage through the interface while another thread encrypts the wallet, which replaces
// its managers: the signer asks for a key no manager holds, so it walks every manager each
// time, and ThreadSanitizer sees each walk ordered with the encryption's changes to the map.
TEST(WalletInterfaceThreads, SignMessageWhileTheWalletIsEncrypted)
{
    IfaceNode n;
    auto w{n.Create("signing")};
    ASSERT_TRUE(w);
    const auto own{std::get<PKHash>(IfaceNewDest(*w, "", OutputType::LEGACY))};
    const PKHash foreign{test_chain::KeyFromText("iface unsigned").GetPubKey()};
    const std::string message{"sign while encrypting"};
    std::string sig;
    ASSERT_EQ(w->signMessage(message, own, sig), SigningResult::OK);

    std::atomic<bool> encrypted{false};
    std::promise<void> started;
    std::vector<SigningResult> results;
    std::thread signer{[&] {
        do {
            std::string foreign_sig;
            results.push_back(w->signMessage(message, foreign, foreign_sig));
            if (results.size() == 1) started.set_value();
        } while (!encrypted.load());
    }};
    started.get_future().wait();
    const SecureString pass{"iface sign"};
    const bool done{w->encryptWallet(pass)};
    encrypted = true;
    signer.join();
    ASSERT_TRUE(done);
    for (const SigningResult r : results) EXPECT_EQ(r, SigningResult::NO_PRIVATE_KEY);

    // The key signed before the encryption still signs once the wallet is unlocked.
    EXPECT_EQ(w->signMessage(message, own, sig), SigningResult::NO_PRIVATE_KEY);
    ASSERT_TRUE(w->unlock(pass));
    ASSERT_EQ(w->signMessage(message, own, sig), SigningResult::OK);
    EXPECT_EQ(MessageVerify(EncodeDestination(own), sig, message), MessageVerificationResult::OK);
}

// The interface keeps its wallet alive after the wallet left the registry; destroying it lets
// the registry's wait for the wallet's deletion return.
TEST(WalletInterfaceThreads, AnInterfaceOutlivingTheUnloadFreesTheWalletWhenDestroyed)
{
    IfaceNode n;
    auto w{n.Create("kept", WALLET_FLAG_DESCRIPTORS, /*load_on_start=*/true)};
    ASSERT_TRUE(w);
    const auto setting = [&] { return n.s.m_node.Chain().getRwSetting("wallet").write(); };
    EXPECT_EQ(setting(), "[\"kept\"]");
    std::shared_ptr<CWallet> held{GetWallet(n.context, "kept")};
    ASSERT_TRUE(held);
    std::atomic<int> unloads{0};
    auto unload_handler{w->handleUnload([&] { ++unloads; })};
    w->remove();
    EXPECT_EQ(unloads, 1);
    EXPECT_TRUE(GetWallets(n.context).empty());
    // Removed with the start-up choice false.
    EXPECT_EQ(setting(), "[]");
    // The interface still works on the unloaded wallet.
    EXPECT_EQ(w->getWalletName(), "kept");
    EXPECT_EQ(w->getBalances().trusted, 0);

    // The registry let go: only this test and the interface hold the wallet.
    EXPECT_EQ(held.use_count(), 2);

    std::atomic<bool> returned{false};
    auto waiter{std::async(std::launch::async, [&] {
        WaitForDeleteWallet(std::move(held));
        returned = true;
    })};
    // Once the waiter is registered it has dropped its reference; the interface's keeps the
    // wallet, so the wait goes on.
    const auto deadline{std::chrono::steady_clock::now() + std::chrono::seconds{60}};
    while (!returned && std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard<Mutex> lock(g_wallet_unload_mutex);
            if (g_wallets_unloading.contains("kept")) break;
        }
        std::this_thread::yield();
    }
    EXPECT_FALSE(returned);
    unload_handler.reset();
    w.reset();
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds{60}), std::future_status::ready);
    EXPECT_TRUE(returned);
}

// Load callbacks receive a working interface of each wallet loaded.
TEST(WalletInterface, LoadCallbacksReceiveTheLoadedWallet)
{
    IfaceNode n;
    std::vector<std::unique_ptr<interfaces::Wallet>> loaded;
    auto handler{HandleLoadWallet(n.context, [&](std::unique_ptr<interfaces::Wallet> wallet) { loaded.push_back(std::move(wallet)); })};
    auto w{n.Create("announced")};
    ASSERT_TRUE(w);
    ASSERT_EQ(loaded.size(), 1u);
    ASSERT_TRUE(loaded[0]);
    EXPECT_EQ(loaded[0]->getWalletName(), "announced");
    EXPECT_EQ(loaded[0]->wallet(), w->wallet());
    handler.reset();
    loaded.clear();
}

// The real loader announces a wallet made by an RPC createwallet once, on the thread that made
// it, and one loaded through the loader once; unloading announces nothing, and a handler
// disconnected or destroyed hears nothing. The callbacks run under the registry's lock, so they
// only record.
TEST(WalletInterface, LoaderAnnouncesRpcCreatedAndLoadedWalletsOnce)
{
    walletrpc_test::WalletRpcNode node;
    struct Heard {
        std::string name;
        std::thread::id thread;
        CWallet* wallet;
    };
    std::vector<Heard> heard;
    auto handler{node.Loader().handleLoadWallet([&](std::unique_ptr<interfaces::Wallet> wallet) {
        heard.push_back({wallet->getWalletName(), std::this_thread::get_id(), wallet->wallet()});
    })};
    auto disconnected{node.Loader().handleLoadWallet([](std::unique_ptr<interfaces::Wallet>) { ADD_FAILURE() << "a disconnected callback ran"; })};
    disconnected->disconnect();
    auto destroyed{node.Loader().handleLoadWallet([](std::unique_ptr<interfaces::Wallet>) { ADD_FAILURE() << "a destroyed callback ran"; })};
    destroyed.reset();

    EXPECT_EQ(node.Call("createwallet", walletrpc_test::JsonArgs("by rpc"))["name"].get_str(), "by rpc");
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].name, "by rpc");
    EXPECT_EQ(heard[0].thread, std::this_thread::get_id());
    EXPECT_EQ(heard[0].wallet, node.GetWallet("by rpc").get());

    node.Call("unloadwallet", walletrpc_test::JsonArgs("by rpc"));
    EXPECT_EQ(heard.size(), 1u);
    std::vector<bilingual_str> warnings;
    auto loaded{node.Loader().loadWallet("by rpc", warnings)};
    ASSERT_TRUE(loaded) << ResultErrorString(loaded).original;
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[1].name, "by rpc");
    EXPECT_EQ(heard[1].wallet, (*loaded)->wallet());

    handler->disconnect();
    node.Call("createwallet", walletrpc_test::JsonArgs("unheard"));
    EXPECT_TRUE(node.GetWallet("unheard"));
    EXPECT_EQ(heard.size(), 2u);
    loaded->reset();
}

// The loader's wallet-making operations on the loader's context: each made wallet works through
// its interface, is announced to the load callbacks and listed in the start-up setting.
TEST(WalletInterface, LoaderOperationsHandOutWorkingWallets)
{
    IfaceNode n;
    WalletContext& context{n.context};
    const auto setting = [&] { return n.s.m_node.Chain().getRwSetting("wallet").write(); };
    const auto genesis_clock = [&] {
        // Keys born with the first block, so that the builder's old blocks concern them.
        SetMockTime(n.s.m_node.m_builder.Genesis().nTime);
    };
    const std::chrono::seconds now{GetMockTime()};
    std::vector<std::string> announced;
    auto announce{LoaderHandleLoadWallet(context, [&](std::unique_ptr<interfaces::Wallet> wallet) { announced.push_back(wallet->getWalletName()); })};
    auto dropped{LoaderHandleLoadWallet(context, [&](std::unique_ptr<interfaces::Wallet>) { ADD_FAILURE() << "a disconnected callback ran"; })};
    dropped->disconnect();
    auto destroyed{LoaderHandleLoadWallet(context, [&](std::unique_ptr<interfaces::Wallet>) { ADD_FAILURE() << "a destroyed callback ran"; })};
    destroyed.reset();

    // Created with a pass phrase: encrypted and locked, the flags as given, warnings appended.
    std::vector<bilingual_str> warnings{Untranslated("earlier")};
    genesis_clock();
    auto secret{LoaderCreateWallet(context, "secret", SecureString{"loader pass"}, WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_AVOID_REUSE, warnings)};
    ASSERT_TRUE(secret) << ResultErrorString(secret).original;
    EXPECT_TRUE((*secret)->isCrypted());
    EXPECT_TRUE((*secret)->isLocked());
    EXPECT_TRUE((*secret)->wallet()->IsWalletFlagSet(WALLET_FLAG_AVOID_REUSE));
    EXPECT_EQ(warnings.size(), 1u);
    auto old{LoaderCreateWallet(context, "old", SecureString{}, /*wallet_creation_flags=*/0, warnings)};
    ASSERT_TRUE(old) << ResultErrorString(old).original;
    EXPECT_TRUE((*old)->isLegacy());
    EXPECT_FALSE((*old)->isCrypted());
    ASSERT_GT(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].original, "earlier");
    auto plain{LoaderCreateWallet(context, "plain", SecureString{}, WALLET_FLAG_DESCRIPTORS, warnings)};
    ASSERT_TRUE(plain) << ResultErrorString(plain).original;
    SetMockTime(now);
    EXPECT_EQ(setting(), "[\"secret\",\"old\",\"plain\"]");
    EXPECT_EQ(announced, (std::vector<std::string>{"secret", "old", "plain"}));

    // Refusals carry the core's text and make nothing.
    auto refused{LoaderCreateWallet(context, "signer", SecureString{}, WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_EXTERNAL_SIGNER, warnings)};
    ASSERT_FALSE(refused);
    EXPECT_EQ(ResultErrorString(refused).original, "Private keys must be disabled when using an external signer");
    auto missing{LoaderLoadWallet(context, "absent", warnings)};
    ASSERT_FALSE(missing);
    EXPECT_EQ(ResultErrorString(missing).original,
              "Wallet file verification failed. Failed to load database path '" + fs::PathToString(n.WalletDir() / "absent") + "'. Path does not exist.");

    // Every loaded wallet, in load order.
    const auto names = [&] {
        std::vector<std::string> out;
        for (const auto& wallet : LoaderGetWallets(context)) out.push_back(wallet->getWalletName());
        return out;
    };
    EXPECT_EQ(names(), (std::vector<std::string>{"secret", "old", "plain"}));

    // A payment to the plain wallet, a backup, and the wallet unloaded and loaded again.
    const CTxDestination dest{IfaceNewDest(**plain, "paid")};
    const CTransactionRef paid{n.s.Pay({{IfaceScript(dest), 3 * COIN}})};
    const fs::path backup{n.s.m_node.DataDir() / "plain.bak"};
    std::string reason;
    ASSERT_TRUE((*plain)->backupWallet(fs::PathToString(backup), reason)) << reason;
    std::shared_ptr<CWallet> plain_object{GetWallet(context, "plain")};
    (*plain)->remove();
    plain->reset();
    WaitForDeleteWallet(std::move(plain_object));
    EXPECT_EQ(setting(), "[\"secret\",\"old\"]");
    auto reloaded{LoaderLoadWallet(context, "plain", warnings)};
    ASSERT_TRUE(reloaded) << ResultErrorString(reloaded).original;
    n.s.m_node.SyncEvents();
    EXPECT_EQ((*reloaded)->getBalances().trusted, 3 * COIN);
    EXPECT_EQ(names(), (std::vector<std::string>{"secret", "old", "plain"}));
    EXPECT_EQ(setting(), "[\"secret\",\"old\",\"plain\"]");

    // Restored from the backup as a new wallet: the same payment.
    auto restored{LoaderRestoreWallet(context, backup, "restored", warnings)};
    ASSERT_TRUE(restored) << ResultErrorString(restored).original;
    n.s.m_node.SyncEvents();
    EXPECT_EQ((*restored)->getWalletTx(IfaceId(paid)).credit, 3 * COIN);
    EXPECT_TRUE((*restored)->getAddress(dest, nullptr, nullptr, nullptr));
    auto again{LoaderRestoreWallet(context, backup, "restored", warnings)};
    ASSERT_FALSE(again);
    EXPECT_EQ(ResultErrorString(again).original,
              "Failed to create database path '" + fs::PathToString(n.WalletDir() / "restored") + "'. Database already exists.");
    EXPECT_EQ(names(), (std::vector<std::string>{"secret", "old", "plain", "restored"}));
    EXPECT_EQ(setting(), "[\"secret\",\"old\",\"plain\",\"restored\"]");
    EXPECT_EQ(announced, (std::vector<std::string>{"secret", "old", "plain", "plain", "restored"}));

    // The legacy wallet migrated, a watched script making a watch-only side wallet.
    {
        LegacyScriptPubKeyMan* spkm{(*old)->wallet()->GetLegacyScriptPubKeyMan()};
        ASSERT_TRUE(spkm);
        std::lock_guard<RecursiveMutex> wallet_lock((*old)->wallet()->m_wallet_mutex);
        std::lock_guard<RecursiveMutex> lock(spkm->cs_KeyMaps);
        ASSERT_TRUE(spkm->ImportScriptPubKeys({IfaceScript(IfaceForeign("iface migrated watch"))}, false, 1));
    }
    old->reset();
    auto migrated{LoaderMigrateWallet(context, "old", SecureString{})};
    ASSERT_TRUE(migrated) << ResultErrorString(migrated).original;
    ASSERT_TRUE(migrated->wallet);
    EXPECT_FALSE(migrated->wallet->isLegacy());
    EXPECT_EQ(migrated->wallet->getWalletName(), "old");
    EXPECT_EQ(migrated->watchonly_wallet_name, std::optional<std::string>{"old_watchonly"});
    EXPECT_FALSE(migrated->solvables_wallet_name.has_value());
    EXPECT_TRUE(fs::exists(migrated->backup_path));
    auto not_legacy{LoaderMigrateWallet(context, "plain", SecureString{})};
    EXPECT_FALSE(not_legacy);
    EXPECT_EQ(ResultErrorString(not_legacy).original, "Error: This wallet is already a descriptor wallet");
    migrated->wallet.reset();

    // Gone: no callback after the handler is destroyed.
    const size_t announced_before_late{announced.size()};
    announce.reset();
    genesis_clock();
    auto late{LoaderCreateWallet(context, "late", SecureString{}, WALLET_FLAG_DESCRIPTORS, warnings)};
    SetMockTime(now);
    ASSERT_TRUE(late);
    EXPECT_EQ(announced.size(), announced_before_late);
}
