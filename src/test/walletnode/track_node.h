#ifndef VORLENT_TEST_WALLETNODE_TRACK_NODE_H
#define VORLENT_TEST_WALLETNODE_TRACK_NODE_H

// The wallet node with wallets registered for the chain's notifications, so that every event
// they see comes from real validation and the real pool, and helpers that pay them from the
// builder's coins and read their records in memory and in their files.

#include <consensus/validation.h>
#include <test/wallet/util/fault_injecting_database.h>
#include <test/wallet/util/wallet_test_util.h>
#include <test/walletnode/wallet_node.h>
#include <util/strencodings.h>
#include <util/string.h>
#include <util/time.h>
#include <validation.h>
#include <wallet/receive.h>
#include <wallet/walletnotify.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace walletnode_test {

/**
 * The wallet node whose wallets (`MakeWallet`, the first one "t" made at construction) sit on
 * fault-injecting databases over real SQLite files, are attached to the chain's notifications,
 * and have keys as old as the chain (birth time 0), so every builder block concerns them.
 */
class TrackNode : public WalletNode
{
public:
    TrackNode() { m_w = MakeWallet("t"); }
    ~TrackNode()
    {
        SyncEvents();
        for (auto& [name, wallet] : m_wallets) wallet->m_chain_handler.reset();
        SyncEvents();
        wallet::WaitForWalletNotifyIdle();
        SetMockTime(0);
    }

    std::shared_ptr<wallet::CWallet> MakeWallet(const std::string& name, uint64_t flags = wallet::WALLET_FLAG_DESCRIPTORS)
    {
        auto db = std::make_unique<wallet_test::FaultInjectingDatabase>(wallet_test::UnsyncedFileDatabase(WalletPath(name)));
        m_faults[name] = db.get();
        auto wallet = std::make_shared<wallet::CWallet>(&Chain(), name, std::move(db));
        wallet->m_keypool_lookahead = 20;
        wallet->InitWalletFlags(flags);
        {
            std::lock_guard<RecursiveMutex> lock(wallet->m_wallet_mutex);
            const bool keyless{wallet->IsWalletFlagSet(wallet::WALLET_FLAG_BLANK_WALLET | wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS)};
            if (wallet->IsLegacy()) {
                wallet->SetMinVersion(wallet::FEATURE_LATEST);
                wallet->SetupLegacyScriptPubKeyMan();
                if (!keyless) {
                    EXPECT_TRUE(wallet->GetLegacyScriptPubKeyMan()->SetupGeneration(/*force=*/true));
                }
            } else if (!keyless) {
                wallet->SetupDescriptorScriptPubKeyMans();
            }
            const int height{*Chain().getHeight()};
            wallet->m_last_block_processed_height = height;
            wallet->m_last_block_processed_hash = Chain().getBlockHash(height);
        }
        wallet->MaybeUpdateBirthTime(0);
        wallet->m_chain_handler = Chain().handleNotifications(wallet);
        m_wallets[name] = wallet;
        return wallet;
    }

    wallet::CWallet& W() { return *m_w; }
    wallet_test::FaultInjectingDatabase& Faults(const std::string& name = "t") { return *m_faults.at(name); }
    fs::path File(const std::string& name = "t") const { return wallet::SQLiteDataFile(WalletPath(name)); }

    CScript Receive(wallet::CWallet& wallet)
    {
        return GetScriptForDestination(*wallet.GetNewDestination(OutputType::BECH32, ""));
    }
    CScript Receive() { return Receive(*m_w); }
    CScript Change() { return GetScriptForDestination(*m_w->GetNewChangeDestination(OutputType::BECH32)); }

    /** The value of an output the builder knows or a transaction made here holds. */
    CAmount Value(const COutPoint& out) const
    {
        if (const auto it = m_made.find(out.hash.ToUint256()); it != m_made.end()) return it->second->vout.at(out.n).nValue;
        return m_builder.FindModelCoin(out)->coin.out.nValue;
    }

    /** A fresh mature coinbase of the builder's chain. */
    COutPoint FreshCoin() { return m_builder.CoinbaseOutputs(m_next_coinbase++).at(0); }

    /** The builder spends the inputs (a fresh coinbase by default) into the payments and a
     *  P2WPKH output of its own with the rest less 1,000 (the last output). */
    CTransactionRef Pay(const std::vector<std::pair<CScript, CAmount>>& pays, std::vector<COutPoint> inputs = {})
    {
        if (inputs.empty()) inputs.push_back(FreshCoin());
        CAmount rest{0};
        for (const COutPoint& in : inputs) rest += Value(in);
        std::vector<test_chain::OutputSpec> outputs;
        for (const auto& [script, value] : pays) {
            outputs.push_back({test_chain::OutputKind::UNKNOWN, value, 0, {}, script});
            rest -= value;
        }
        outputs.push_back({test_chain::OutputKind::P2WPKH, rest - 1000});
        return Keep(m_builder.Spend(inputs, outputs));
    }

    /** An unsigned spend of the outpoints into the scripts: for records that never reach the
     *  node. The lock time tells copies apart. */
    CTransactionRef Unsigned(const std::vector<COutPoint>& inputs, const std::vector<std::pair<CScript, CAmount>>& outputs, uint32_t lock_time = 0)
    {
        CMutableTransaction mtx;
        mtx.nLockTime = lock_time;
        for (const COutPoint& in : inputs) mtx.vin.emplace_back(in);
        for (const auto& [script, value] : outputs) mtx.vout.emplace_back(value, script);
        return Keep(MakeTransactionRef(std::move(mtx)));
    }

    /** A spend of own outputs signed by the wallet's managers. */
    CTransactionRef SignedSpend(wallet::CWallet& wallet, const std::vector<COutPoint>& inputs, const std::vector<std::pair<CScript, CAmount>>& outputs)
    {
        CMutableTransaction mtx;
        std::map<COutPoint, Coin> coins;
        std::set<wallet::ScriptPubKeyMan*> managers;
        {
            std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
            for (const COutPoint& in : inputs) {
                mtx.vin.emplace_back(in);
                const CTxOut& spent = wallet.GetWalletTx(in.hash.ToUint256())->m_tx->vout.at(in.n);
                coins[in] = Coin(spent, 1, false);
                for (auto* spkm : wallet.GetScriptPubKeyMans(spent.scriptPubKey)) managers.insert(spkm);
            }
        }
        for (const auto& [script, value] : outputs) mtx.vout.emplace_back(value, script);
        for (auto* spkm : managers) {
            std::map<int, bilingual_str> errors;
            spkm->SignTransaction(mtx, coins, SIGHASH_DEFAULT, errors);
        }
        return Keep(MakeTransactionRef(std::move(mtx)));
    }

    CTransactionRef Keep(CTransactionRef tx)
    {
        m_made[tx->GetHash().ToUint256()] = tx;
        return tx;
    }

    /** Into the pool through the chain interface, its events delivered. */
    bool Broadcast(const CTransactionRef& tx)
    {
        std::string error;
        const bool ok{Chain().broadcastTransaction(tx, /*max_tx_fee=*/0, /*relay=*/false, error)};
        SyncEvents();
        return ok;
    }

    std::shared_ptr<const CBlock> Mine(const std::vector<CTransactionRef>& txs = {}, const test_chain::BlockOptions& opts = {})
    {
        return MineAndSubmit(txs, opts);
    }
    void MineEmpty(int n)
    {
        for (int i = 0; i < n; ++i) Mine();
    }
    /** A fork from the block's parent of `blocks` blocks, the transactions in its last. */
    void Fork(const uint256& replaced, int blocks, const std::vector<CTransactionRef>& last_txs = {})
    {
        m_builder.BuildOn(m_builder.Block(replaced)->hashPrevBlock);
        for (int i = 0; i < blocks; ++i) {
            test_chain::BlockOptions opts;
            opts.coinbase_extra = {0x01};
            EXPECT_TRUE(Submit(m_builder.Mine(i + 1 == blocks ? last_txs : std::vector<CTransactionRef>{}, opts)));
        }
        SyncEvents();
    }
    void Invalidate(const uint256& hash)
    {
        BlockValidationState state;
        EXPECT_TRUE(Cs().InvalidateBlock(state, Lookup(hash))) << state.ToString();
        SyncEvents();
        m_builder.BuildOn(Tip()->GetBlockHash());
    }

    const wallet::CWalletTx* Record(const CTransactionRef& tx, wallet::CWallet* wallet = nullptr)
    {
        wallet::CWallet& w{wallet ? *wallet : *m_w};
        std::lock_guard<RecursiveMutex> lock(w.m_wallet_mutex);
        return w.GetWalletTx(tx->GetHash().ToUint256());
    }
    std::string State(const CTransactionRef& tx)
    {
        std::lock_guard<RecursiveMutex> lock(m_w->m_wallet_mutex);
        const wallet::CWalletTx* wtx = m_w->GetWalletTx(tx->GetHash().ToUint256());
        return wtx ? wallet::TxStateString(wtx->m_state) : "(none)";
    }
    int Depth(const CTransactionRef& tx)
    {
        std::lock_guard<RecursiveMutex> lock(m_w->m_wallet_mutex);
        return m_w->GetTxDepthInMainChain(*m_w->GetWalletTx(tx->GetHash().ToUint256()));
    }
    std::set<uint256> PoolConflicts(const CTransactionRef& tx)
    {
        std::lock_guard<RecursiveMutex> lock(m_w->m_wallet_mutex);
        return m_w->GetWalletTx(tx->GetHash().ToUint256())->m_mempool_conflicts;
    }
    bool IsSpent(const COutPoint& out)
    {
        std::lock_guard<RecursiveMutex> lock(m_w->m_wallet_mutex);
        return m_w->IsSpent(out);
    }

    /** The stored (block hash, index) pair of a record, read by the sqlite3 tool from a copy
     *  of the file: the fields right after the transaction's bytes. */
    std::pair<uint256, int> StoredPair(const CTransactionRef& tx, const std::string& name = "t")
    {
        const std::string key{"027478" + HexStr(tx->GetHash().ToUint256())};
        const std::string hex{TrimString(wallet_test::SqlOnCopy(File(name), "select hex(value) from main where key = x'" + key + "';"))};
        const std::optional<std::vector<unsigned char>> value{TryParseHex<unsigned char>(ToLower(hex))};
        const size_t tx_size{::GetSerializeSize(SER_WITH_WITNESS(*tx))};
        if (!value || value->size() < tx_size + 37) {
            ADD_FAILURE() << "no stored record: " << hex;
            return {};
        }
        uint256 hash;
        std::copy(value->begin() + tx_size, value->begin() + tx_size + 32, hash.begin());
        EXPECT_EQ((*value)[tx_size + 32], 0) << "the old merkle branch is empty";
        uint32_t index{0};
        for (int i = 3; i >= 0; --i) index = (index << 8) | (*value)[tx_size + 33 + i];
        return {hash, static_cast<int>(index)};
    }

    uint256 TipHash() { return Tip()->GetBlockHash(); }
    int TipHeight() { return Tip()->nHeight; }

    std::shared_ptr<wallet::CWallet> m_w;
    std::map<std::string, std::shared_ptr<wallet::CWallet>> m_wallets;
    std::map<std::string, wallet_test::FaultInjectingDatabase*> m_faults;
    std::map<uint256, CTransactionRef> m_made;
    int m_next_coinbase{1};
};

/** The txids a wallet notified, and the record's state each time, as text. */
struct TxNotifications {
    explicit TxNotifications(wallet::CWallet& wallet) : m_wallet{wallet}
    {
        m_connection = wallet.NotifyTransactionChanged.connect([this](const uint256& txid, ChangeType change) {
            std::lock_guard<RecursiveMutex> lock(m_wallet.m_wallet_mutex);
            const wallet::CWalletTx* wtx = m_wallet.GetWalletTx(txid);
            events.push_back({txid, change, wtx ? wallet::TxStateString(wtx->m_state) : "(none)"});
        });
    }
    ~TxNotifications() { m_connection.disconnect(); }
    struct Event {
        uint256 txid;
        ChangeType change;
        std::string state;
    };
    std::vector<std::string> StatesOf(const CTransactionRef& tx) const
    {
        std::vector<std::string> out;
        for (const Event& e : events) {
            if (e.txid == tx->GetHash().ToUint256()) out.push_back(e.state);
        }
        return out;
    }
    int Count(ChangeType change) const
    {
        int n{0};
        for (const Event& e : events) n += e.change == change;
        return n;
    }

    wallet::CWallet& m_wallet;
    std::vector<Event> events;
    boost::signals2::connection m_connection;
};

/** The lines of a text file; none when it is missing. */
inline std::vector<std::string> FileLines(const fs::path& path)
{
    std::vector<std::string> lines;
    std::ifstream in{path};
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

} // namespace walletnode_test

#endif // VORLENT_TEST_WALLETNODE_TRACK_NODE_H
