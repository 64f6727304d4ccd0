// Wallet transaction records: states and their stored pair, equivalence, depth and maturity,
// the amount caches; and ownership of scripts, outputs and inputs.
#include <test/util/log_capture.h>
#include <test/util/thrown_text.h>
#include <test/wallet/util/wallet_test_util.h>

#include <consensus/consensus.h>
#include <key_io.h>
#include <script/descriptor.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

using namespace wallet;
using wallet_test::Ser;

namespace {
// Each byte is the same, so the result reads alike in storage order and in the reversed order that
// ToString prints. Tests can mix HexStr and ToString on it without minding direction.
uint256 Hash32(unsigned char byte)
{
    uint256 h;
    std::fill(h.begin(), h.end(), byte);
    return h;
}

// The first byte in storage order is set, so HexStr gives "01" followed by 62 zeros while ToString
// ends in "01". Default construction has already zeroed the rest.
const uint256 ONE{[] {
    uint256 one;
    *one.begin() = 1;
    return one;
}()};

// The salt is what makes transactions, and so their txids, differ: it fills the spent hash of an
// ordinary input, or the signature script of a coinbase, whose outpoint has to stay null to count
// as one. Salt 0 is still no coinbase, because an all-zero hash with index 1 is not the null
// outpoint.
CTransactionRef SomeTx(unsigned char salt, bool coinbase = false)
{
    CMutableTransaction mtx;
    if (coinbase) {
        mtx.vin.emplace_back(COutPoint{});
        mtx.vin[0].scriptSig = CScript() << salt;
    } else {
        mtx.vin.emplace_back(COutPoint{Txid::FromUint256(Hash32(salt)), 1});
    }
    mtx.vout.emplace_back(5000, CScript() << OP_TRUE);
    return MakeTransactionRef(mtx);
}

// The stored form of the index as hex, low byte first: 5 gives "05000000" and -1 gives "ffffffff".
std::string LE32(int32_t v) { return Ser(v); }

/** The (block hash, index) pair of a stored "tx" value: after the transaction, the hash, an
 *  empty list and the index. */
std::string StoredPair(const std::string& value_hex, const CTransaction& tx)
{
    // The transaction is serialized again just to learn its length in hex digits. The piece cut
    // out after it is 64 digits of hash, 2 for the zero count of the empty list and 8 for the
    // 32-bit index. A value shorter than the transaction, such as an empty query result, makes
    // substr throw.
    const std::string tx_hex{Ser(SER_WITH_WITNESS(tx))};
    return value_hex.substr(tx_hex.size(), 64 + 2 + 8);
}
} // namespace

class WalletTxTest : public wallet_test::WalletDirTest
{
};

// Each state goes through a full round trip: written by WalletBatch, its raw bytes read by SQL,
// loaded into a fresh record, then written again. The raw read is there so that an error made
// alike in writing and reading cannot cancel itself out.
TEST_F(WalletTxTest, StatesStoredAndReloaded)
{
    const uint256 block = Hash32(0xab);
    struct Row {
        std::string name;
        WalletTxState state;
        uint256 stored_hash;
        int32_t stored_index;
        //! What it loads as, by TxStateString.
        std::string loaded;
    };
    // The height is not part of the pair, so both block states load with height -1. The pool state
    // and the plain inactive one write the same pair, zero hash and index 0, and both load as
    // inactive. Abandoned is told apart by hash one with index -1. The same two hashes with other
    // indexes, or an ordinary hash with -5, fit no known state and keep both numbers.
    const std::vector<Row> rows{
        {"confirmed", TxStateConfirmed{block, 17, 5}, block, 5, "Confirmed (block=" + block.ToString() + ", height=-1, index=5)"},
        {"in the pool", TxStateInMempool{}, uint256{}, 0, "Inactive (abandoned=0)"},
        {"block conflict", TxStateBlockConflicted{block, 17}, block, -1, "BlockConflicted (block=" + block.ToString() + ", height=-1)"},
        {"inactive", TxStateInactive{false}, uint256{}, 0, "Inactive (abandoned=0)"},
        {"abandoned", TxStateInactive{true}, ONE, -1, "Inactive (abandoned=1)"},
        {"zero, 7", TxStateUnrecognized{uint256{}, 7}, uint256{}, 7, "Unrecognized (block=" + uint256{}.ToString() + ", index=7)"},
        {"one, 3", TxStateUnrecognized{ONE, 3}, ONE, 3, "Unrecognized (block=" + ONE.ToString() + ", index=3)"},
        {"hash, -5", TxStateUnrecognized{block, -5}, block, -5, "Unrecognized (block=" + block.ToString() + ", index=-5)"},
    };
    auto db = wallet_test::UnsyncedFileDatabase(WalletPath());
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.name);
        // The rows share one database and the key contains the txid, so the row number serves as
        // salt. Equal transactions would overwrite each other's entry.
        CWalletTx wtx(SomeTx(static_cast<unsigned char>(i)), row.state);
        ASSERT_TRUE(WalletBatch(*db).WriteTx(wtx));
        // The key is the length-prefixed string followed by the txid in storage order: "027478"
        // and then 64 hex digits.
        const std::string key_hex{Ser(std::string{"tx"}, wtx.GetHash().ToUint256())};
        const auto sql = [&] {
            // The value is fetched as hex from a copy of the data file, bypassing the wallet's own
            // reader. SQLite's hex() gives capitals, while HexStr gives small letters, hence
            // lower(). The newline ending the output has to go before values are compared or cut
            // by position.
            std::string out{wallet_test::SqlOnCopy(SQLiteDataFile(WalletPath()), "SELECT lower(hex(value)) FROM main WHERE key = x'" + key_hex + "';")};
            if (!out.empty() && out.back() == '\n') out.pop_back();
            return out;
        };
        const std::string value_hex{sql()};
        // For the abandoned row this expects "01" and 62 zeros, then "00", then "ffffffff".
        EXPECT_EQ(StoredPair(value_hex, *wtx.m_tx), HexStr(row.stored_hash) + "00" + LE32(row.stored_index));

        // The null transaction and inactive state are placeholders for Read to fill in. A failed
        // read has to stop the test here, since the record would still hold no transaction.
        CWalletTx back(nullptr, TxStateInactive{});
        ASSERT_EQ(db->MakeBatch()->Read(std::make_pair(DBKeys::TX, wtx.GetHash().ToUint256()), back), DatabaseRead::FOUND);
        EXPECT_EQ(TxStateString(back.m_state), row.loaded);
        // Written back, the bytes are those read.
        ASSERT_TRUE(WalletBatch(*db).WriteTx(back));
        // The query runs again, after the second write. A confirmed record that came back with
        // height -1 must still yield the same bytes, so loading and saving a wallet does not alter
        // its records.
        EXPECT_EQ(sql(), value_hex);
    }

    // The text of each state as the wallet holds it.
    EXPECT_EQ(TxStateString(TxStateConfirmed{block, 17, 5}), "Confirmed (block=" + block.ToString() + ", height=17, index=5)");
    EXPECT_EQ(TxStateString(TxStateInMempool{}), "InMempool");
    EXPECT_EQ(TxStateString(TxStateBlockConflicted{block, 17}), "BlockConflicted (block=" + block.ToString() + ", height=17)");
}

TEST(WalletTxRecord, EquivalenceIgnoresOnlySignatureScripts)
{
    CMutableTransaction base;
    base.vin.emplace_back(COutPoint{Txid::FromUint256(Hash32(1)), 0});
    base.vout.emplace_back(1000, CScript() << OP_TRUE);
    const CWalletTx a(MakeTransactionRef(base), TxStateInactive{});
    // Works on a fresh copy of the base each time, so one variant's change does not carry over
    // into the next.
    const auto variant = [&](const std::function<void(CMutableTransaction&)>& change) {
        CMutableTransaction m{base};
        change(m);
        return CWalletTx(MakeTransactionRef(m), TxStateInactive{});
    };
    EXPECT_TRUE(a.IsEquivalentTo(variant([](CMutableTransaction& m) { m.vin[0].scriptSig = CScript() << OP_1 << OP_2; })));
    // The witness is not covered by the txid, so this variant has the same txid as the base. The
    // signature script variant above has a different txid and still counts as equivalent.
    EXPECT_TRUE(a.IsEquivalentTo(variant([](CMutableTransaction& m) { m.vin[0].scriptWitness.stack = {{0x01}}; })));
    // One unit less in an output makes it another payment, which no difference in signatures could
    // explain.
    EXPECT_FALSE(a.IsEquivalentTo(variant([](CMutableTransaction& m) { m.vout[0].nValue = 999; })));
}

TEST(WalletTxRecord, TimeCachesAndCopy)
{
    CWalletTx wtx(SomeTx(1), TxStateInMempool{});
    // This is above 2147483647, the largest signed 32-bit number, so a conversion through a signed
    // int on the way to GetTxTime would show up as a negative time.
    wtx.nReceivedTime = 4'000'000'000u;
    EXPECT_EQ(wtx.GetTxTime(), 4'000'000'000);
    // A nonzero smart time takes precedence over the time of receipt, even when it is far smaller.
    wtx.nSmartTime = 7;
    EXPECT_EQ(wtx.GetTxTime(), 7);
    EXPECT_TRUE(wtx.InMempool());
    EXPECT_FALSE(wtx.isConfirmed());

    // A reference into the record itself, so the effects of Set here and of MarkDirty at the end
    // are both seen through it.
    CachedAmount& credit = wtx.m_cached_amounts[CWalletTx::AMOUNT_CREDIT];
    // The filter value is used directly as the index: ISMINE_ALL_USED is 7, the last of the eight
    // slots. The value 8 below is one past the end, and the bitset throws without marking a
    // further filter as cached.
    credit.Set(ISMINE_ALL_USED, 5);
    EXPECT_TRUE(credit.m_cached_filters[7]);
    EXPECT_EQ(ThrownText<std::out_of_range>([&] { credit.Set(8, 1); }), "bitset set argument out of range");
    EXPECT_EQ(credit.m_cached_filters.count(), 1u);
    // These fields get values other than their defaults, so that the copy below, and later the
    // reset, have something to show.
    wtx.m_cache_empty = false;
    wtx.fHasCachedChange = true;
    wtx.nCachedChange = 9;
    wtx.m_mempool_conflicts.insert(Hash32(3));

    CWalletTx copy(nullptr, TxStateInactive{});
    copy.CopyFrom(wtx);
    EXPECT_EQ(copy.m_tx, wtx.m_tx);
    EXPECT_EQ(TxStateString(copy.m_state), "InMempool");
    EXPECT_EQ(copy.nSmartTime, 7u);
    EXPECT_EQ(copy.m_mempool_conflicts, wtx.m_mempool_conflicts);
    EXPECT_EQ(copy.m_cached_amounts[CWalletTx::AMOUNT_CREDIT].m_values[7], 5);
    // Copying a record onto itself must leave its contents intact.
    copy.CopyFrom(copy);
    EXPECT_EQ(copy.nCachedChange, 9);

    // Dirtying drops the cached marks rather than the amounts. Readers have to check the flag or
    // filter bit before using a cached number.
    wtx.MarkDirty();
    EXPECT_EQ(credit.m_cached_filters.count(), 0u);
    EXPECT_TRUE(wtx.m_cache_empty);
    EXPECT_FALSE(wtx.fHasCachedChange);
    EXPECT_EQ(wtx.nCachedChange, 9); // stale, unused while the flag is clear
}

TEST_F(WalletTxTest, DepthAndMaturity)
{
    CWallet wallet(nullptr, "", wallet_test::UnsyncedFileDatabase(WalletPath()));
    std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
    // Depth is counted from this height, which is set directly here as no chain is attached.
    wallet.m_last_block_processed_height = 200;
    const uint256 block = Hash32(9);
    struct Row {
        std::string name;
        WalletTxState state;
        bool coinbase;
        int depth;
        int to_maturity;
    };
    // A confirmation at height h has depth 200 - h + 1, so height 101 gives 100. A conflict has
    // the same count negated: 195 gives -(200 - 195 + 1) = -6. A coinbase needs 101 less its depth
    // in further blocks, and not below zero: depth 100 still lacks one, depth 101 is mature. An
    // ordinary transaction has nothing to wait for at whatever depth.
    const Row rows[]{
        {"confirmed at the tip", TxStateConfirmed{block, 200, 0}, false, 1, 0},
        {"conflict at 195", TxStateBlockConflicted{block, 195}, false, -6, 0},
        {"in the pool", TxStateInMempool{}, false, 0, 0},
        {"coinbase at depth 1", TxStateConfirmed{block, 200, 0}, true, 1, 100},
        {"coinbase at depth 100", TxStateConfirmed{block, 101, 0}, true, 100, 1},
        {"coinbase at depth 101", TxStateConfirmed{block, 100, 0}, true, 101, 0},
        {"unconfirmed coinbase", TxStateInactive{}, true, 0, COINBASE_MATURITY + 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const CWalletTx wtx(SomeTx(2, row.coinbase), row.state);
        EXPECT_EQ(wallet.GetTxDepthInMainChain(wtx), row.depth);
        EXPECT_EQ(wallet.GetTxBlocksToMaturity(wtx), row.to_maturity);
        EXPECT_EQ(wallet.IsTxImmatureCoinBase(wtx), row.to_maturity > 0);
    }
}

TEST_F(WalletTxTest, DepthOfAConfirmationWithoutHeightDies)
{
    // The threadsafe style starts the test program afresh for the child instead of continuing in a
    // forked copy, which matters if other threads are running. The block below is executed in the
    // child alone, so the parent does not create this wallet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            CWallet wallet(nullptr, "", wallet_test::UnsyncedFileDatabase(WalletPath()));
            std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
            wallet.m_last_block_processed_height = 200;
            const CWalletTx wtx(SomeTx(3), TxStateConfirmed{Hash32(9), -1, 0});
            wallet.GetTxDepthInMainChain(wtx);
        },
        "confirmed_block_height >= 0");
}

namespace {
/** A manager that answers watch-only for every script the wallet lists it under. */
class WatchOnlyManager : public ScriptPubKeyMan
{
public:
    using ScriptPubKeyMan::ScriptPubKeyMan;
    IsMineType IsMine(const CScript&) const override { return ISMINE_WATCH_ONLY; }
};

using OwnershipTest = wallet_test::WalletFileTest;
} // namespace

TEST_F(OwnershipTest, DescriptorManagersDecide)
{
    const CKey key = wallet_test::FixedKey(4);
    const CScript script = GetScriptForDestination(WitnessV0KeyHash(key.GetPubKey()));
    auto wallet = NewWallet();
    ASSERT_TRUE(wallet->LoadWalletFlags(WALLET_FLAG_DESCRIPTORS));
    std::lock_guard<RecursiveMutex> lock(wallet->m_wallet_mutex);
    EXPECT_EQ(wallet->IsMine(script), ISMINE_NO);

    // A manager answering watch-only, then a descriptor manager over the same script: the
    // higher answer.
    WatchOnlyManager watching(*wallet);
    // Lists the manager under the script, which is how IsMine finds whom to ask. Until then the
    // wallet knows of no manager for the script and answers ISMINE_NO.
    wallet->CacheNewScriptPubKeys({script}, &watching);
    EXPECT_EQ(wallet->IsMine(script), ISMINE_WATCH_ONLY);
    wallet_test::ImportDescriptor(*wallet, "wpkh(" + EncodeSecret(key) + ")");
    EXPECT_EQ(wallet->IsMine(script), ISMINE_SPENDABLE);
    // The import adds a second manager for the script and does not displace the first, so the
    // spendable answer above is a choice between two.
    EXPECT_EQ(wallet->GetScriptPubKeyMans(script).size(), 2u);
    EXPECT_EQ(wallet->IsMine(WitnessV0KeyHash(key.GetPubKey())), ISMINE_SPENDABLE);

    // Outpoints through the wallet's records.
    CMutableTransaction pay;
    pay.vin.emplace_back(COutPoint{Txid::FromUint256(Hash32(5)), 0});
    pay.vout.emplace_back(1000, CScript() << OP_TRUE);
    pay.vout.emplace_back(2000, script);
    const CTransactionRef tx = MakeTransactionRef(pay);
    // Asking about a whole transaction looks at its output scripts, so this one need not be in the
    // wallet yet. An outpoint carries only a txid and an index, and has to be resolved through
    // mapWallet.
    EXPECT_TRUE(wallet->IsMine(*tx));
    EXPECT_EQ(wallet->IsMine(COutPoint{tx->GetHash(), 1}), ISMINE_NO); // not a record yet
    // Piecewise construction builds the record in place from the transaction and its state,
    // without a temporary CWalletTx to copy or move.
    wallet->mapWallet.emplace(std::piecewise_construct, std::forward_as_tuple(tx->GetHash().ToUint256()), std::forward_as_tuple(tx, TxStateInactive{}));
    EXPECT_EQ(wallet->IsMine(COutPoint{tx->GetHash(), 1}), ISMINE_SPENDABLE);
    EXPECT_EQ(wallet->IsMine(COutPoint{tx->GetHash(), 0}), ISMINE_NO);
    EXPECT_EQ(wallet->IsMine(COutPoint{tx->GetHash(), 2}), ISMINE_NO); // past the outputs

    CMutableTransaction spend;
    // With no inputs there is none to fail the check, so the answer is true. Callers cannot take
    // true to mean that the wallet is spending something.
    EXPECT_TRUE(AllInputsMine(*wallet, CTransaction(spend), ISMINE_SPENDABLE)); // no inputs
    spend.vin.emplace_back(COutPoint{tx->GetHash(), 1});
    EXPECT_TRUE(AllInputsMine(*wallet, CTransaction(spend), ISMINE_SPENDABLE));
    // Output 0 pays a script the wallet does not own. One such input is enough to fail the whole
    // transaction, even under the widest ownership filter used here.
    spend.vin.emplace_back(COutPoint{tx->GetHash(), 0});
    EXPECT_FALSE(AllInputsMine(*wallet, CTransaction(spend), ISMINE_ALL));
    EXPECT_EQ(InputIsMine(*wallet, spend.vin[1]), ISMINE_NO);
}

TEST_F(OwnershipTest, WatchOnlyInputFailsASpendableFilter)
{
    const CKey watched = wallet_test::FixedKey(6);
    const CScript script = GetScriptForDestination(WitnessV0KeyHash(watched.GetPubKey()));
    auto wallet = NewWallet();
    ASSERT_TRUE(wallet->LoadWalletFlags(WALLET_FLAG_DESCRIPTORS));
    WatchOnlyManager watching(*wallet);
    wallet->CacheNewScriptPubKeys({script}, &watching);
    std::lock_guard<RecursiveMutex> lock(wallet->m_wallet_mutex);
    CMutableTransaction pay;
    pay.vout.emplace_back(2000, script);
    const CTransactionRef tx = MakeTransactionRef(pay);
    wallet->mapWallet.emplace(std::piecewise_construct, std::forward_as_tuple(tx->GetHash().ToUint256()), std::forward_as_tuple(tx, TxStateInactive{}));
    CMutableTransaction spend;
    spend.vin.emplace_back(COutPoint{tx->GetHash(), 0});
    // Ownership counts only where it overlaps the filter. The same input therefore fails when
    // spendable is asked for and passes under the watch-only filter.
    EXPECT_FALSE(AllInputsMine(*wallet, CTransaction(spend), ISMINE_SPENDABLE));
    EXPECT_TRUE(AllInputsMine(*wallet, CTransaction(spend), ISMINE_WATCH_ONLY));
}

TEST_F(OwnershipTest, LegacyManagerAnswersOnlyInALegacyWallet)
{
    const CKey key = wallet_test::FixedKey(7);
    const CScript script = GetScriptForDestination(PKHash(key.GetPubKey()));
    for (const bool descriptors : {false, true}) {
        SCOPED_TRACE(descriptors);
        auto wallet = NewWallet();
        std::lock_guard<RecursiveMutex> lock(wallet->m_wallet_mutex);
        // The legacy manager holds the key in both cases; a descriptor wallet never asks it.
        wallet->SetupLegacyScriptPubKeyMan();
        ASSERT_TRUE(wallet->GetLegacyScriptPubKeyMan());
        ASSERT_TRUE(wallet->GetLegacyScriptPubKeyMan()->AddKeyPubKey(key, key.GetPubKey()));
        // The flag is set after the legacy manager has received its key, so the two passes hold
        // the same key and differ in the flag alone.
        if (descriptors) ASSERT_TRUE(wallet->LoadWalletFlags(WALLET_FLAG_DESCRIPTORS));
        EXPECT_EQ(wallet->IsMine(script), descriptors ? ISMINE_NO : ISMINE_SPENDABLE);
        EXPECT_EQ(wallet->GetScriptPubKeyMans(script).size(), descriptors ? 0u : 1u);
        // Clears the wallet directory, so the second pass does not begin with the files of the
        // first.
        fs::remove_all(WalletPath());
    }
}

namespace {
/** A descriptor wallet owning one key's P2WPKH script, with a funding record paying it twice. */
class DebitCreditTest : public wallet_test::WalletFileTest
{
protected:
    // The key's descriptor is imported after the descriptor flag is set, since ownership questions
    // go to descriptor managers only in such a wallet. An assertion that fails here returns from
    // SetUp early and leaves the later members unset.
    void SetUp() override
    {
        m_wallet = NewWallet();
        ASSERT_TRUE(m_wallet->LoadWalletFlags(WALLET_FLAG_DESCRIPTORS));
        wallet_test::ImportDescriptor(*m_wallet, "wpkh(" + EncodeSecret(m_key) + ")");
        m_own = GetScriptForDestination(WitnessV0KeyHash(m_key.GetPubKey()));
        // Three outputs are paid to the own script. Spending 0 together with 2 debits MAX_MONEY +
        // 7000, which is above the range, while 2 alone is an ordinary debit of 7000.
        m_funding = AddRecord({{MAX_MONEY, m_own}, {MAX_MONEY, m_own}, {7000, m_own}});
    }

    /** A record in the wallet of a transaction with these outputs and one foreign input. */
    CTransactionRef AddRecord(const std::vector<std::pair<CAmount, CScript>>& outputs, std::vector<COutPoint> inputs = {})
    {
        CMutableTransaction mtx;
        // Each default input spends a different made-up hash, so records with equal outputs still
        // get different txids. With equal ones, emplace would keep the old entry and silently add
        // nothing. The salt is cut to one byte, so hashes repeat after 256 calls.
        if (inputs.empty()) inputs.emplace_back(Txid::FromUint256(Hash32(static_cast<unsigned char>(++m_salt))), 0);
        for (const COutPoint& in : inputs) mtx.vin.emplace_back(in);
        for (const auto& [value, script] : outputs) mtx.vout.emplace_back(value, script);
        const CTransactionRef tx = MakeTransactionRef(mtx);
        std::lock_guard<RecursiveMutex> lock(m_wallet->m_wallet_mutex);
        m_wallet->mapWallet.emplace(std::piecewise_construct, std::forward_as_tuple(tx->GetHash().ToUint256()), std::forward_as_tuple(tx, TxStateInactive{}));
        return tx;
    }

    // The lookup result is dereferenced unchecked, so the transaction must have come from
    // AddRecord. The reference points into mapWallet, hence the lock that the caller must hold.
    const CWalletTx& Record(const CTransactionRef& tx) EXCLUSIVE_LOCKS_REQUIRED(m_wallet->m_wallet_mutex) { return *m_wallet->GetWalletTx(tx->GetHash().ToUint256()); }

    CKey m_key{wallet_test::FixedKey(8)};
    CScript m_own;
    std::unique_ptr<CWallet> m_wallet;
    CTransactionRef m_funding;
    int m_salt{0};
};

// Unlike AddRecord, this leaves the wallet untouched and adds no default input, so a transaction
// may have none at all.
CTransaction Tx(const std::vector<std::pair<CAmount, CScript>>& outputs, const std::vector<COutPoint>& inputs = {})
{
    CMutableTransaction mtx;
    for (const COutPoint& in : inputs) mtx.vin.emplace_back(in);
    for (const auto& [value, script] : outputs) mtx.vout.emplace_back(value, script);
    return CTransaction(mtx);
}
} // namespace

TEST_F(DebitCreditTest, SumsOutsideTheMoneyRangeThrow)
{
    const CScript foreign = CScript() << OP_TRUE;
    const CTransaction too_big = Tx({{MAX_MONEY + 1, foreign}});
    const CTransaction negative = Tx({{-1, foreign}});
    // Both outputs are within the range by themselves, and only their sum, MAX_MONEY + 1, is not.
    // They have to be the wallet's own, as foreign outputs would add nothing to credit or change.
    const CTransaction two_max = Tx({{MAX_MONEY, m_own}, {1, m_own}});
    const CTransaction spends_two = Tx({{1, foreign}}, {COutPoint{m_funding->GetHash(), 0}, COutPoint{m_funding->GetHash(), 2}});
    std::lock_guard<RecursiveMutex> lock(m_wallet->m_wallet_mutex);
    struct Row {
        std::string name;
        std::function<void()> call;
        std::string error;
    };
    const std::vector<Row> rows{
        // The output's own value is checked before its owner is asked.
        {"credit of a value above the range", [&] { OutputGetCredit(*m_wallet, too_big.vout[0], ISMINE_ALL); }, "OutputGetCredit: value out of range"},
        {"credit of a negative value", [&] { OutputGetCredit(*m_wallet, negative.vout[0], ISMINE_ALL); }, "OutputGetCredit: value out of range"},
        {"change of a value above the range", [&] { OutputGetChange(*m_wallet, too_big.vout[0]); }, "OutputGetChange: value out of range"},
        {"change of a negative value", [&] { OutputGetChange(*m_wallet, negative.vout[0]); }, "OutputGetChange: value out of range"},
        {"transaction credit", [&] { TxGetCredit(*m_wallet, two_max, ISMINE_SPENDABLE); }, "TxGetCredit: value out of range"},
        {"transaction change", [&] { TxGetChange(*m_wallet, two_max); }, "TxGetChange: value out of range"},
        {"debit", [&] { m_wallet->GetDebit(spends_two, ISMINE_SPENDABLE); }, "GetDebit: value out of range"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ThrownText<std::runtime_error>(row.call), row.error);
    }
    // Within the range nothing throws; another filter sees nothing of the wallet's.
    EXPECT_EQ(TxGetCredit(*m_wallet, two_max, ISMINE_WATCH_ONLY), 0);
    EXPECT_EQ(m_wallet->GetDebit(Tx({{1, foreign}}, {COutPoint{m_funding->GetHash(), 2}}), ISMINE_SPENDABLE), 7000);
    EXPECT_EQ(m_wallet->GetDebit(Tx({{1, foreign}}, {COutPoint{m_funding->GetHash(), 3}}), ISMINE_SPENDABLE), 0); // past the outputs
}

TEST_F(DebitCreditTest, AmountsSentAndReceived)
{
    // The four outputs below cover the cases: a foreign address, the own script as change, a data
    // carrier that can never be spent, and a spendable script with no address form.
    const CTxDestination other{PKHash(uint160{std::vector<unsigned char>(20, 0x33)})};
    const CScript unknown = CScript() << OP_TRUE;
    const CScript data = CScript() << OP_RETURN << std::vector<unsigned char>{1, 2};
    const CTransactionRef spend = AddRecord({{1000, GetScriptForDestination(other)}, {2000, m_own}, {0, data}, {500, unknown}},
                                            {COutPoint{m_funding->GetHash(), 2}});
    std::lock_guard<RecursiveMutex> lock(m_wallet->m_wallet_mutex);
    const CWalletTx& wtx = Record(spend);
    for (const bool include_change : {true, false}) {
        SCOPED_TRACE(include_change);
        std::list<COutputEntry> received, sent;
        // Starts at a value that no correct result here has, so a call that left the fee unset
        // would be noticed.
        CAmount fee{-1};
        LogCapture log;
        CachedTxGetAmounts(*m_wallet, wtx, received, sent, fee, ISMINE_SPENDABLE, include_change);
        // The input brings 7000 and the outputs take 1000 + 2000 + 0 + 500 = 3500. The fee counts
        // all outputs, so leaving change out of the lists does not alter it.
        EXPECT_EQ(fee, 7000 - 3500);
        std::vector<int> sent_outputs;
        for (const COutputEntry& e : sent) sent_outputs.push_back(e.vout);
        // Output 1 is change. When included it appears both as sent and as received, and otherwise
        // in neither list.
        EXPECT_EQ(sent_outputs, include_change ? std::vector<int>({0, 1, 2, 3}) : std::vector<int>({0, 2, 3}));
        ASSERT_EQ(received.size(), include_change ? 1u : 0u);
        if (include_change) {
            EXPECT_EQ(received.front().vout, 1);
            EXPECT_EQ(received.front().amount, 2000);
        }
        // Only the script without a destination that could still be spent is logged.
        EXPECT_EQ(log.Matching("[default wallet] CWalletTx::GetAmounts: Unknown transaction type found, txid " + spend->GetHash().ToString() + "\n").size(), 1u);
        // The data output has no destination either, but being unspendable it is expected and adds
        // no second line.
        EXPECT_EQ(log.Lines().size(), 1u);
        EXPECT_TRUE(std::holds_alternative<CNoDestination>(sent.back().destination));
    }
    EXPECT_TRUE(CachedTxIsFromMe(*m_wallet, wtx, ISMINE_SPENDABLE));
    EXPECT_EQ(CachedTxGetChange(*m_wallet, wtx), 2000);
    // With an address-book entry the own output is a payment, not change.
    m_wallet->m_address_book[WitnessV0KeyHash(m_key.GetPubKey())].SetLabel("named");
    // TxGetChange works the sum out anew on each call, so it sees the new label at once, unlike
    // the cached variant.
    EXPECT_EQ(TxGetChange(*m_wallet, *spend), 0);
    EXPECT_EQ(CachedTxGetChange(*m_wallet, wtx), 2000); // cached until marked dirty
    // Record returns a const reference, but the entry in mapWallet is not itself const, so the
    // cast may be used to change it.
    const_cast<CWalletTx&>(wtx).MarkDirty();
    EXPECT_EQ(CachedTxGetChange(*m_wallet, wtx), 0);

    // The funding record has no own inputs: received only, no fee.
    std::list<COutputEntry> received, sent;
    CAmount fee{-1};
    CachedTxGetAmounts(*m_wallet, Record(m_funding), received, sent, fee, ISMINE_SPENDABLE, true);
    EXPECT_EQ(fee, 0);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(received.size(), 3u);
    // Being paid is not enough: a transaction is from the wallet when its inputs debit it, and
    // this one's input is foreign.
    EXPECT_FALSE(CachedTxIsFromMe(*m_wallet, Record(m_funding), ISMINE_ALL));
}

TEST_F(DebitCreditTest, CachesPerFilter)
{
    const CTransactionRef small = AddRecord({{3000, m_own}});
    std::lock_guard<RecursiveMutex> lock(m_wallet->m_wallet_mutex);
    const CWalletTx& wtx = Record(small);
    // The used bit by itself names no kind of ownership to sum, so the result is 0 and the cache
    // is not touched.
    EXPECT_EQ(CachedTxGetCredit(*m_wallet, wtx, ISMINE_USED), 0);
    EXPECT_TRUE(wtx.m_cache_empty);
    EXPECT_EQ(CachedTxGetCredit(*m_wallet, wtx, ISMINE_ALL_USED), 3000);
    const CachedAmount& credit = wtx.m_cached_amounts[CWalletTx::AMOUNT_CREDIT];
    // The used bit is dropped before the cache is consulted: a request for 7 is stored under 3,
    // the plain ownership bits. Requests with and without the used bit can thus share one entry.
    EXPECT_EQ(credit.m_cached_filters.to_ulong(), 1u << 3);
    EXPECT_FALSE(wtx.m_cache_empty);
    // A transaction without inputs debits nothing and caches nothing.
    CMutableTransaction bare;
    bare.vout.emplace_back(1, m_own);
    // The record pays the own script, yet that is credit. With no inputs to look up, the debit is
    // 0 and no filter is marked as cached.
    const CWalletTx no_inputs(MakeTransactionRef(bare), TxStateInactive{});
    EXPECT_EQ(CachedTxGetDebit(*m_wallet, no_inputs, ISMINE_ALL), 0);
    EXPECT_EQ(no_inputs.m_cached_amounts[CWalletTx::AMOUNT_DEBIT].m_cached_filters.count(), 0u);
}
