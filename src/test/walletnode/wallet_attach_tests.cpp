// Wallet creation and attachment on the real node: the start-up rescan after a restart, the
// options and load results Create acts on, the cross-chain check, a pruned node and a node
// without a tip.

#include <test/walletnode/attached_wallet.h>

#include <clientversion.h>
#include <common/args.h>
#include <key.h>
#include <key_io.h>
#include <policy/feerate.h>
#include <policy/policy.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <test/init/rpc_answer_util.h>
#include <test/init/rpc_test_node.h>
#include <test/util/killed_at_syscall.h>
#include <test/util/tempdir.h>
#include <test/util/log_capture.h>
#include <test/wallet/util/fault_injecting_database.h>
#include <univalue/univalue.h>
#include <util/time.h>
#include <wallet/receive.h>
#include <wallet/rpc/descriptors.h>
#include <wallet/sqlite.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

using namespace wallet;
using walletnode_test::Attacher;
using walletnode_test::ForwardChain;
using walletnode_test::NewScript;
using walletnode_test::PayAndMine;
using wallet_test::Ser;
using wallet_test::Sql;

namespace {
/** Every row of the file by key, both in hex, through the tool. */
std::map<std::string, std::string> RowsByKey(const fs::path& file)
{
    // A line without a bar fails the check but still goes in, with the whole line as both key and
    // value, since npos + 1 wraps to 0. Of two lines with the same key the later one wins.
    std::map<std::string, std::string> rows;
    std::istringstream lines{wallet_test::Rows(file)};
    for (std::string line; std::getline(lines, line);) {
        const size_t bar{line.find('|')};
        EXPECT_NE(bar, std::string::npos) << line;
        rows[line.substr(0, bar)] = line.substr(bar + 1);
    }
    return rows;
}

// Keys are compared as plain strings, so the hex that Ser gives has to be brought to the upper
// case of the tool's rows. The cast to unsigned char is needed because std::toupper is undefined
// for negative values.
std::string UpperHex(const std::string& hex)
{
    std::string out{hex};
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Reads through a new batch on the wallet's database, so it shows what is stored and not what the
// wallet holds in memory. If the record is missing the locator comes back empty, and the callers'
// vHave.at(0) then throws instead of reading past the end.
CBlockLocator StoredLocator(CWallet& wallet)
{
    CBlockLocator locator;
    EXPECT_EQ(WalletBatch(wallet.GetDatabase()).ReadBestBlock(locator), DatabaseRead::FOUND);
    return locator;
}

/** The node's chain; the first block read of a scan forces a flush of the node and records
 *  the best block the wallet's file then holds. */
class FlushingChain : public ForwardChain
{
public:
    FlushingChain(interfaces::Chain& chain, index_test::IndexNode& node) : ForwardChain{chain}, m_index_node{node} {}
    // The wallet registers here before its start-up scan, which is how findBlock can reach the
    // wallet during that scan. The cast has to come before the move, which leaves the argument
    // empty.
    std::unique_ptr<interfaces::Handler> handleNotifications(std::shared_ptr<Notifications> notifications) override
    {
        m_wallet = std::dynamic_pointer_cast<CWallet>(notifications);
        return ForwardChain::handleNotifications(std::move(notifications));
    }
    // Only a request for block data counts as a read by the scan; lookups of heights or times pass
    // straight through. The locator is taken once, right after the flush, so m_seen shows whether
    // the flush made the wallet store a new best block in mid-scan.
    bool findBlock(const uint256& hash, const interfaces::FoundBlock& block) override
    {
        if (block.m_data && m_wallet && !m_seen) {
            m_index_node.Flush();
            m_seen = StoredLocator(*m_wallet);
        }
        return ForwardChain::findBlock(hash, block);
    }
    // The reference held here would keep the wallet alive after its owner lets go. The test
    // therefore calls this before each Release, so that the file is closed before it is read or
    // loaded again.
    void Forget() { m_wallet.reset(); }
    std::optional<CBlockLocator> m_seen;

private:
    index_test::IndexNode& m_index_node;
    // A strong reference, set on registration and dropped by Forget.
    std::shared_ptr<CWallet> m_wallet;
};

} // namespace

TEST(WalletAttach, RestartRescansFromTheStoredForkAndWritesTheTip)
{
    walletnode_test::WalletNode node;
    FlushingChain chain{node.Chain(), node};
    Attacher attacher{node, &chain};
    std::shared_ptr<CWallet> wallet;
    CScript paid;
    wallet = attacher.Create("restart");
    ASSERT_TRUE(wallet) << attacher.m_error.original;
    paid = NewScript(*wallet);
    // The fork point for the later rescan: the wallet goes away with this block as its stored best
    // block, at height 111.
    const uint256 stored_tip{node.m_builder.TipHash()};
    EXPECT_EQ(StoredLocator(*wallet).vHave.at(0), stored_tip);
    chain.Forget();
    Attacher::Release(wallet, node);
    // The first load upgrades what a new file lacks (the flag of cached hardened keys); the
    // comparison starts after it.
    wallet = attacher.Create("restart");
    ASSERT_TRUE(wallet) << attacher.m_error.original;
    chain.Forget();
    Attacher::Release(wallet, node);
    const fs::path file{SQLiteDataFile(node.WalletPath("restart"))};
    // Taken while no wallet has the file open, so the map is a settled state to compare the later
    // one with.
    const auto before = RowsByKey(file);

    // Twenty blocks while the wallet is away, the eleventh paying it.
    node.m_builder.MineEmpty(10);
    node.SubmitChain(node.m_builder, node.m_builder.TipHash());
    // Ten empty blocks after height 111 reach 121, so the payment is mined in block 122, at index
    // 1 behind the coinbase. Nine more blocks bring the tip to 131.
    const CTransactionRef payment{PayAndMine(node, 2, {{paid, 3 * COIN}})};
    node.m_builder.MineEmpty(9);
    node.SubmitChain(node.m_builder, node.m_builder.TipHash());
    node.SyncEvents();
    ASSERT_EQ(node.Chain().getHeight(), service_test::MATURE_HEIGHT + 20);

    LogCapture log;
    wallet = attacher.Create("restart");
    ASSERT_TRUE(wallet) << attacher.m_error.original;
    // The tip is at 131 and the stored locator at 111, so 131 - 111 = 20 blocks are left to scan.
    EXPECT_EQ(log.Matching("Rescanning last 20 blocks (from block 111)...").size(), 1u);
    EXPECT_EQ(log.Matching("Rescan started from block " + stored_tip.ToString() + "... (slow variant inspecting all blocks)").size(), 1u);
    // Nothing was written while the scan ran, although the node flushed.
    ASSERT_TRUE(chain.m_seen);
    // Had the flush moved the stored locator to the tip, a crash during the scan would make the
    // next start resume there and pass over blocks that were never looked at.
    EXPECT_EQ(chain.m_seen->vHave.at(0), stored_tip);
    {
        // The transaction map and the last processed block are read under the wallet's mutex, and
        // the pointer from GetWalletTx is used only while it is held.
        std::lock_guard<RecursiveMutex> lock(wallet->m_wallet_mutex);
        const CWalletTx* wtx = wallet->GetWalletTx(payment->GetHash().ToUint256());
        ASSERT_TRUE(wtx);
        EXPECT_EQ(TxStateString(wtx->m_state), "Confirmed (block=" + node.Chain().getBlockHash(122).ToString() + ", height=122, index=1)");
        EXPECT_EQ(wallet->m_last_block_processed_height, 131);
    }
    // Only once the scan is through does the stored locator move from block 111 to the tip at 131.
    EXPECT_EQ(StoredLocator(*wallet).vHave.at(0), node.m_builder.TipHash());
    chain.Forget();
    Attacher::Release(wallet, node);

    // The payment, its order counter and the new locator; every other record as it was.
    const auto after = RowsByKey(file);
    // Two passes are needed: the first collects keys that are new or have another value, the
    // second those that have disappeared, which a walk over the new rows alone would not show.
    std::set<std::string> changed;
    for (const auto& [key, value] : after) {
        const auto it = before.find(key);
        if (it == before.end() || it->second != value) changed.insert(key);
    }
    for (const auto& [key, value] : before) {
        if (!after.count(key)) changed.insert(key);
    }
    // An upper bound, not an exact list: a record named here may change, any other may not. The
    // payment's own record is the one whose change is also required, at the end of the test.
    const std::set<std::string> expected{UpperHex(Ser(std::string{"bestblock"})), UpperHex(Ser(std::string{"bestblock_nomerkle"})),
                                         UpperHex(Ser(std::string{"orderposnext"})),
                                         UpperHex(Ser(std::string{"tx"}, payment->GetHash().ToUint256()))};
    std::set<std::string> unexpected;
    // std::set_difference needs both ranges sorted the same way, which the two sets of strings
    // provide.
    std::set_difference(changed.begin(), changed.end(), expected.begin(), expected.end(), std::inserter(unexpected, unexpected.end()));
    // The message is built only when the check fails, that is when the set has an element, so
    // begin() is never dereferenced on an empty set.
    EXPECT_TRUE(unexpected.empty()) << *unexpected.begin();
    EXPECT_TRUE(changed.count(UpperHex(Ser(std::string{"tx"}, payment->GetHash().ToUint256()))));
}

TEST(WalletAttach, OptionRows)
{
    walletnode_test::WalletNode node;
    // The floor is taken from the constant and formatted as the wallet does it, so the expected
    // messages follow a change of the default.
    const std::string relay_min{CFeeRate{DEFAULT_MIN_RELAY_TX_FEE}.ToString()};
    struct Row {
        std::string name;
        std::vector<std::pair<std::string, std::string>> options;
        // False leaves the context without a chain. The relay floor for -paytxfee is then not
        // applied, as the pair of rows with 0.000009 shows.
        bool with_chain;
        //! Empty: Create succeeds.
        std::string error;
        // The complete list in order, so a warning too many fails the row just as a missing one
        // does.
        std::vector<std::string> warnings;
        // Called only when a wallet was created, and without its mutex held; a check that reads a
        // guarded field takes the lock itself.
        std::function<void(CWallet&)> check;
    };
    const auto none = [](CWallet&) {};
    const std::string high{" is set very high! "};
    // Several rows come in pairs around a limit. A -maxapsfee of 0.0001 is 10,000 units and passes
    // quietly, while 0.00010001, or 10,001 units, brings the warning, so the limit itself is still
    // allowed; -mintxfee does the same at 0.01. A -maxapsfee of -1 arrives as -1 and is not scaled
    // to minus one coin. Key pool sizes below one are raised to 1.
    const std::vector<Row> rows{
        {"-keypool=0", {{"-keypool", "0"}}, true, "", {}, [](CWallet& w) { EXPECT_EQ(w.m_keypool_lookahead, 1); }},
        {"-keypool=-5", {{"-keypool", "-5"}}, true, "", {}, [](CWallet& w) { EXPECT_EQ(w.m_keypool_lookahead, 1); }},
        {"-maxapsfee=-1", {{"-maxapsfee", "-1"}}, true, "", {}, [](CWallet& w) { EXPECT_EQ(w.m_max_aps_fee_amount, -1); }},
        {"-maxapsfee=0.0001", {{"-maxapsfee", "0.0001"}}, true, "", {}, [](CWallet& w) { EXPECT_EQ(w.m_max_aps_fee_amount, 10'000); }},
        {"-maxapsfee=0.00010001", {{"-maxapsfee", "0.00010001"}}, true, "",
         {"-maxapsfee" + high + "This is the maximum transaction fee you pay (in addition to the normal fee) to prioritize partial spend avoidance over regular coin selection."},
         [](CWallet& w) { EXPECT_EQ(w.m_max_aps_fee_amount, 10'001); }},
        {"-maxapsfee=abc", {{"-maxapsfee", "abc"}}, true, "Invalid amount for -maxapsfee=<amount>: 'abc'", {}, none},
        {"-mintxfee=0.01", {{"-mintxfee", "0.01"}}, true, "", {}, [](CWallet& w) { EXPECT_EQ(w.m_min_tx_fee_rate, CFeeRate{1'000'000}); }},
        {"-mintxfee=0.01000001", {{"-mintxfee", "0.01000001"}}, true, "", {"-mintxfee" + high + "This is the minimum transaction fee you pay on every transaction."}, none},
        {"-mintxfee=x", {{"-mintxfee", "x"}}, true, "Invalid amount for -mintxfee=<amount>: 'x'", {}, none},
        {"-paytxfee below the relay minimum", {{"-paytxfee", "0.000009"}}, true,
         "Invalid amount for -paytxfee=<amount>: '0.000009' (must be at least " + relay_min + ")", {}, none},
        {"-paytxfee below the relay minimum, no chain", {{"-paytxfee", "0.000009"}}, false, "", {},
         [](CWallet& w) {
             std::lock_guard<RecursiveMutex> lock(w.m_wallet_mutex);
             // 0.000009 of a coin is 900 units, kept as given because there is no chain to ask for
             // a floor. With a chain the same text is an error.
             EXPECT_EQ(w.m_pay_tx_fee_rate, CFeeRate{900});
         }},
        {"-paytxfee=0.011", {{"-paytxfee", "0.011"}}, true, "", {"-paytxfee" + high + "This is the transaction fee you will pay if you send a transaction."}, none},
        {"-fallbackfee=0", {{"-fallbackfee", "0"}}, true, "", {}, [](CWallet& w) { EXPECT_FALSE(w.m_fallback_fee_allowed); }},
        {"no -fallbackfee", {}, true, "", {},
         [](CWallet& w) {
             // Leaving the option out ends in the same state as -fallbackfee=0: a zero rate, which
             // means that the fallback fee may not be used.
             EXPECT_EQ(w.m_fallback_fee_rate, CFeeRate{0});
             EXPECT_FALSE(w.m_fallback_fee_allowed);
             EXPECT_TRUE(w.m_broadcast_transactions);
         }},
        {"-fallbackfee=0.0002", {{"-fallbackfee", "0.0002"}}, true, "", {}, [](CWallet& w) { EXPECT_TRUE(w.m_fallback_fee_allowed); }},
        {"-fallbackfee=1", {{"-fallbackfee", "1"}}, true, "", {"-fallbackfee" + high + "This is the transaction fee you may pay when fee estimates are not available."}, none},
        {"-fallbackfee=-", {{"-fallbackfee", "-"}}, true, "Invalid amount for -fallbackfee=<amount>: '-'", {}, none},
        {"-discardfee=0.02", {{"-discardfee", "0.02"}}, true, "",
         {"-discardfee" + high + "This is the transaction fee you may discard if change is smaller than dust at this level"},
         [](CWallet& w) { EXPECT_EQ(w.m_discard_fee_rate, CFeeRate{2'000'000}); }},
        {"-maxtxfee below the relay minimum", {{"-maxtxfee", "0.000001"}}, true,
         "Invalid amount for -maxtxfee=<amount>: '0.000001' (must be at least the minrelay fee of " + relay_min + " to prevent stuck transactions)", {}, none},
        {"-maxtxfee=1.00000001", {{"-maxtxfee", "1.00000001"}}, true, "", {"-maxtxfee is set very high! Fees this large could be paid on a single transaction."},
         [](CWallet& w) { EXPECT_EQ(w.m_max_tx_fee, 100'000'001); }},
        {"-addresstype=p2pk", {{"-addresstype", "p2pk"}}, true, "Unknown address type 'p2pk'", {}, none},
        {"-addresstype=legacy, -changetype=bech32m", {{"-addresstype", "legacy"}, {"-changetype", "bech32m"}}, true, "", {},
         [](CWallet& w) {
             // The two types are set independently; a legacy address type does not pull the change
             // type along.
             EXPECT_EQ(w.m_address_type, OutputType::LEGACY);
             EXPECT_EQ(w.m_change_type, OutputType::BECH32M);
         }},
        {"-changetype=x", {{"-changetype", "x"}}, true, "Unknown change type 'x'", {}, none},
        {"first error wins", {{"-addresstype", "x"}, {"-mintxfee", "y"}}, true, "Unknown address type 'x'", {}, none},
        {"-consolidatefeerate=z", {{"-consolidatefeerate", "z"}}, true, "Invalid amount for -consolidatefeerate=<amount>: 'z'", {}, none},
        {"-walletbroadcast=0, -txconfirmtarget=3", {{"-walletbroadcast", "0"}, {"-txconfirmtarget", "3"}, {"-walletrbf", "0"}, {"-spendzeroconfchange", "0"}}, true, "", {},
         [](CWallet& w) {
             EXPECT_FALSE(w.m_broadcast_transactions);
             EXPECT_EQ(w.m_tx_confirm_target, 3u);
             EXPECT_FALSE(w.m_wallet_rbf);
             EXPECT_FALSE(w.m_spend_zeroconf_change);
             // This row sets neither of these two options, so the last two checks show their
             // defaults. The next row turns both the other way.
             EXPECT_FALSE(w.m_avoid_partial_spends);
             EXPECT_TRUE(w.m_reject_long_chains);
         }},
        {"-avoidpartialspends, -walletrejectlongchains=0", {{"-avoidpartialspends", "1"}, {"-walletrejectlongchains", "0"}}, true, "", {},
         [](CWallet& w) {
             EXPECT_TRUE(w.m_avoid_partial_spends);
             EXPECT_FALSE(w.m_reject_long_chains);
         }},
    };
    // Gives each row a directory of its own, so no row loads a wallet that an earlier one left
    // behind.
    int n{0};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ArgsManager args;
        // A pool of two keeps the creation of keys short. It is set before the row's own options,
        // so that a row with -keypool replaces it.
        args.ForceSetArg("-keypool", "2");
        for (const auto& [name, value] : row.options) args.ForceSetArg(name, value);
        WalletContext context;
        context.args = &args;
        context.chain = row.with_chain ? &node.Chain() : nullptr;
        bilingual_str error;
        std::vector<bilingual_str> warnings;
        const std::string name{"options" + std::to_string(n++)};
        auto wallet = CWallet::Create(context, name, wallet_test::UnsyncedFileDatabase(node.WalletPath(name)), WALLET_FLAG_DESCRIPTORS, error, warnings);
        // One error is reported even when several options are bad. The row "first error wins" sets
        // a bad address type and a bad -mintxfee and expects only the former, so the order of the
        // checks inside Create is part of what is tested.
        EXPECT_EQ(error.original, row.error);
        // A wallet comes back exactly when no error is expected. Warnings alone do not stop the
        // creation.
        EXPECT_EQ(bool(wallet), row.error.empty());
        std::vector<std::string> texts;
        for (const bilingual_str& w : warnings) texts.push_back(w.original);
        EXPECT_EQ(texts, row.warnings);
        if (wallet) {
            row.check(*wallet);
            if (row.with_chain) {
                // Only a wallet with a chain has a registration to undo. One without is destroyed
                // at the end of the iteration, before the context and the options it was made
                // from, since it was declared after them.
                Attacher::Release(wallet, node);
            }
        }
    }
}

TEST(WalletAttach, KeyPoolOptionStopsAtTheRefillsLine)
{
    // A blank wallet: no set-up, only the size its top-ups would reach.
    walletnode_test::WalletNode node;
    // The last two values are the largest 32-bit and 64-bit signed integers. A plain cast of
    // 9223372036854775807 to 32 bits would give -1 and so a pool of one key; the expected 100,000
    // shows that the limit is applied before any narrowing. Zero is raised to 1, and 100,000
    // itself is still accepted.
    const std::vector<std::pair<std::string, int64_t>> rows{
        {"0", 1}, {"100000", 100'000}, {"100001", 100'000}, {"200000000", 100'000}, {"2147483647", 100'000}, {"9223372036854775807", 100'000}};
    int n{0};
    for (const auto& [value, lookahead] : rows) {
        SCOPED_TRACE(value);
        ArgsManager args;
        args.ForceSetArg("-keypool", value);
        WalletContext context;
        // Only the options are given; the test sets no chain, so nothing is scanned.
        context.args = &args;
        bilingual_str error;
        std::vector<bilingual_str> warnings;
        const std::string name{"pool" + std::to_string(n++)};
        // The blank flag is what makes the large sizes affordable: no keys are made, and the size
        // is read back from the field alone.
        auto wallet = CWallet::Create(context, name, wallet_test::UnsyncedFileDatabase(node.WalletPath(name)), WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK_WALLET,
                                      error, warnings);
        ASSERT_TRUE(wallet) << error.original;
        EXPECT_EQ(wallet->m_keypool_lookahead, lookahead);
    }
}

TEST(WalletAttach, EachLoadResultFromACraftedFile)
{
    walletnode_test::WalletNode node;
    Attacher attacher{node, &node.Chain()};
    {
        // Born now: a rescan from the first block is cut short to the tip.
        auto good = attacher.Create("good", WALLET_FLAG_DESCRIPTORS, /*now=*/true);
        ASSERT_TRUE(good);
        Attacher::Release(good, node);
    }
    // The template for the crafted files. Its wallet has been released, so the file can be copied
    // whole, and each row changes only its own copy.
    const fs::path good_file{SQLiteDataFile(node.WalletPath("good"))};
    // A blank legacy wallet takes the records of old legacy files without mixing them with keys.
    {
        auto legacy = attacher.Create("legacy", WALLET_FLAG_BLANK_WALLET, /*now=*/true);
        ASSERT_TRUE(legacy) << attacher.m_error.original;
        Attacher::Release(legacy, node);
    }
    const fs::path legacy_file{SQLiteDataFile(node.WalletPath("legacy"))};
    const CPubKey old_key{test_chain::KeyFromText("old key").GetPubKey()};

    CExtKey master;
    master.SetSeed(std::vector<std::byte>(32, std::byte{7}));
    const std::string text{GenerateWalletDescriptor(master.Neuter(), OutputType::BECH32, false).descriptor->ToString()};
    // The descriptor is sound except that its checksum is cut off. The row "unknown descriptor"
    // stores this text and expects the load to refuse it.
    const std::string unchecked{text.substr(0, text.find('#'))};
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{1}), 0});
    mtx.vout.emplace_back(5000, CScript{} << OP_TRUE);
    // Serves as the value of a transaction record that is filed under uint256{7}, a key that is
    // not this transaction's hash. The load has to notice the mismatch and call for a rescan.
    const CWalletTx wtx{MakeTransactionRef(mtx), TxStateInactive{}};

    // Ser yields hex, which SQLite takes as a blob inside x'...'. A plain INSERT fails if the key
    // is already there, so it also proves that the template lacks the record.
    const auto insert = [](const std::string& key, const std::string& value) { return "INSERT INTO main VALUES(x'" + key + "', x'" + value + "')"; };
    // For records the template may already hold, where a plain INSERT would stop at the existing
    // key.
    const auto replace = [](const std::string& key, const std::string& value) { return "INSERT OR REPLACE INTO main VALUES(x'" + key + "', x'" + value + "')"; };
    struct Row {
        std::string name;
        std::string sql;
        //! With the file name in place of %s; empty: Create succeeds.
        std::string error;
        std::string warning;
        // Null stands for the descriptor wallet in good_file. The rows with old key records point
        // to the legacy file instead, because a descriptor wallet would refuse them as legacy
        // entries before the result they aim at.
        const fs::path* base{nullptr};
    };
    // The same kind of damage weighs differently by record. A four-byte order counter is a minor
    // error and the wallet loads with a warning, while four bytes for the flags, which are a
    // 64-bit value, count as corruption and end the load.
    const std::vector<Row> rows{
        {"rescan required", insert(Ser(std::string{"tx"}, uint256{7}), Ser(wtx)), "",
         "Error reading %s! Transaction data may be missing or incorrect. Rescanning wallet."},
        {"minor errors", replace(Ser(std::string{"orderposnext"}), "01000000"), "",
         "Error reading %s! All keys read correctly, but transaction data or address metadata may be missing or incorrect."},
        {"too new", replace(Ser(std::string{"minversion"}), Ser(int32_t{169901})), "Error loading %s: Wallet requires newer version of " PACKAGE_NAME, ""},
        {"unknown descriptor", insert(Ser(std::string{"walletdescriptor"}, uint256{5}), Ser(unchecked, uint64_t{1}, int32_t{0}, int32_t{0}, int32_t{0})),
         "Unrecognized descriptor found. Loading wallet %s\n\nThe wallet might had been created on a newer version.\nPlease try running the latest software version.\n", ""},
        {"legacy entry", insert(Ser(std::string{"pool"}, int64_t{1}), "00"),
         "Unexpected legacy entry in descriptor wallet found. Loading wallet %s\n\nThe wallet might have been tampered with or created with malicious intent.\n", ""},
        {"corrupt", replace(Ser(std::string{"flags"}), "10000000"), "Error loading %s: Wallet corrupted", ""},
        {"rewrite required", insert(Ser(std::string{"ckey"}, old_key), Ser(std::vector<unsigned char>(48, 0x11))) + "; " + replace(Ser(std::string{"version"}), Ser(int32_t{40000})),
         "Wallet needed to be rewritten: restart " PACKAGE_NAME " to complete", "", &legacy_file},
        {"load failed", insert(Ser(std::string{"wkey"}, old_key), "00"), "Error loading %s", "", &legacy_file},
    };
    int n{0};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string name{"crafted" + std::to_string(n++)};
        fs::create_directories(node.WalletPath(name));
        const fs::path file{SQLiteDataFile(node.WalletPath(name))};
        fs::copy_file(row.base ? *row.base : good_file, file, fs::copy_options::overwrite_existing);
        // An empty answer means the statement ran. Without this check a failed INSERT would leave
        // a good file, and the row would test nothing.
        ASSERT_EQ(Sql(file, row.sql), "");
        LogCapture log;
        auto wallet = attacher.Create(name);
        const std::string file_name{fs::PathToString(file)};
        // Not each text names the file. Those without %s have to bypass tfm::format, which reports
        // an argument that no conversion takes as an error.
        const auto with_file = [&](const std::string& format) { return format.find("%s") == std::string::npos ? format : tfm::format(format.c_str(), file_name); };
        EXPECT_EQ(attacher.m_error.original, with_file(row.error));
        EXPECT_EQ(bool(wallet), row.error.empty());
        if (row.warning.empty()) {
            EXPECT_TRUE(attacher.m_warnings.empty());
        } else {
            ASSERT_EQ(attacher.m_warnings.size(), 1u);
            EXPECT_EQ(attacher.m_warnings[0].original, with_file(row.warning));
        }
        if (wallet) {
            // A rescan from the first block, cut short by the keys' birth: only the tip is read.
            const bool rescan{row.name == "rescan required"};
            // The stored locator is already at the tip, so the other row that loads has no reason
            // to scan. Only the doubtful transaction record makes the wallet disregard that
            // locator.
            EXPECT_EQ(log.Matching("Rescanning last 0 blocks (from block 111)...").size(), rescan ? 1u : 0u);
            Attacher::Release(wallet, node);
        }
    }
}

TEST(WalletAttach, ALocatorOfAnotherChainIsRefusedUnlessAllowed)
{
    walletnode_test::WalletNode node;
    Attacher attacher{node, &node.Chain()};
    {
        auto wallet = attacher.Create("cross");
        ASSERT_TRUE(wallet);
        Attacher::Release(wallet, node);
    }
    // Opens the database on its own, so the wallet has to be released before each call. The handle
    // is closed again when the lambda returns, before the next Create.
    const auto write_locator = [&](const std::vector<uint256>& hashes) {
        auto db = wallet_test::UnsyncedFileDatabase(node.WalletPath("cross"));
        ASSERT_TRUE(WalletBatch(*db).WriteBestBlock(CBlockLocator{std::vector<uint256>{hashes}}));
    };
    // Neither hash is a block of this node. The last entry of a locator stands for the genesis
    // block, so 0x77 in that place marks the file as belonging to another chain.
    write_locator({uint256{0x51}, uint256{0x77}});
    EXPECT_FALSE(attacher.Create("cross"));
    EXPECT_EQ(attacher.m_error.original, "Wallet files should not be reused across chains. Restart vorlentd with -walletcrosschain to override.");

    // The load's own options decide, not the process-wide ones.
    gArgs.ForceSetArg("-walletcrosschain", "1");
    EXPECT_FALSE(attacher.Create("cross"));
    // gArgs is shared by the whole process, so the setting is taken out again or it would reach
    // the tests that run later. The stored name has no leading dash.
    gArgs.LockSettings([](common::Settings& settings) { settings.forced_values.erase("walletcrosschain"); });
    node.m_args.ForceSetArg("-walletcrosschain", "1");
    auto allowed = attacher.Create("cross");
    // Removed before the next cases, so that they have to pass by their locators alone and not by
    // the override.
    node.m_args.LockSettings([](common::Settings& settings) { settings.forced_values.erase("walletcrosschain"); });
    ASSERT_TRUE(allowed) << attacher.m_error.original;
    Attacher::Release(allowed, node);

    // A locator that ends in this chain's genesis is this chain's; an empty one says nothing.
    write_locator({uint256{0x51}, node.Chain().getBlockHash(0)});
    // The first hash, 0x51, is still unknown here. The load accepts the file because of the last
    // entry, so an unknown recent block, as after a reorganisation, is no ground for refusal.
    auto own = attacher.Create("cross");
    ASSERT_TRUE(own) << attacher.m_error.original;
    Attacher::Release(own, node);
    write_locator({});
    auto empty = attacher.Create("cross");
    ASSERT_TRUE(empty) << attacher.m_error.original;
    Attacher::Release(empty, node);
}

TEST(WalletAttach, PrunedNodeNeedsEveryBlockFromTheFork)
{
    rpc_test::RpcTestNode node{rpc_test::PruningNode()};
    const auto chain = interfaces::MakeChain(node.m_context);
    ArgsManager args;
    args.ForceSetArg("-keypool", "2");
    WalletContext context;
    context.args = &args;
    context.chain = chain.get();
    const fs::path wallets{node.DataDir() / "wallets"};
    const auto create = [&](const std::string& name, bilingual_str& error) {
        std::vector<bilingual_str> warnings;
        return CWallet::Create(context, name, wallet_test::UnsyncedFileDatabase(wallets / name), WALLET_FLAG_DESCRIPTORS, error, warnings);
    };
    // The order matters: the handler goes first so that no new events reach the wallet, then the
    // events already queued are run, and only then is the reference dropped. A queued event could
    // otherwise still be using the wallet.
    const auto release = [&](std::shared_ptr<CWallet>& wallet) {
        wallet->m_chain_handler.reset();
        node.SyncEvents();
        wallet.reset();
    };

    const auto born_early = [&](const std::string& name) {
        // Born with the chain, so that the start-up scan reaches back to the fork.
        SetMockTime(node.Params().GenesisBlock().nTime);
        bilingual_str error;
        auto wallet = create(name, error);
        // The clock is put back before the assertion, which leaves the lambda when it fails and
        // would otherwise carry the old time into the rest of the test.
        SetMockTime(0);
        ASSERT_TRUE(wallet) << error.original;
        release(wallet);
    };
    // The two wallets fix their best blocks at heights 20 and 220, and the last 180 blocks bring
    // the tip to 400.
    rpc_test::MineBulky(node, 20);
    born_early("low");
    rpc_test::MineBulky(node, 200);
    born_early("high");
    rpc_test::MineBulky(node, 180);
    // The height asked for is only a wish: whole block files are removed and recent blocks are
    // kept, so the call returns the height it really reached.
    const int pruned{node.Call("pruneblockchain", rpc_test::Json("[300]")).getInt<int>()};
    // The test needs the pruned height strictly between the two stored blocks. Above 20, the
    // wallet "low" lacks blocks it still has to scan; below 220, the wallet "high" finds all of
    // its blocks.
    ASSERT_GT(pruned, 20);
    ASSERT_LT(pruned, 220);
    ASSERT_TRUE(chain->havePruned());

    bilingual_str error;
    EXPECT_FALSE(create("low", error));
    EXPECT_EQ(error.original,
              "Prune: last wallet synchronisation goes beyond pruned data. You need to -reindex (download the whole blockchain again in case of pruned node)");

    LogCapture log;
    bilingual_str high_error;
    auto high = create("high", high_error);
    ASSERT_TRUE(high) << high_error.original;
    // 400 - 220 = 180 blocks, each of them still on disk.
    EXPECT_EQ(log.Matching("Rescanning last 180 blocks (from block 220)...").size(), 1u);
    // The next start resumes at the tip.
    EXPECT_EQ(StoredLocator(*high).vHave.at(0), node.Tip()->GetBlockHash());
    release(high);
}

TEST(WalletAttach, ANodeWithoutTipAttachesWithoutScanning)
{
    // This test uses the bare node and creates keys, so it sets up the elliptic curve context
    // itself, before anything needs it.
    ECC_Context ecc;
    index_test::IndexNode bare;
    const auto chain = bare.MakeChain();
    // An empty optional means no tip at all, not even a genesis block, and differs from height 0.
    ASSERT_FALSE(chain->getHeight());
    ArgsManager args;
    args.ForceSetArg("-keypool", "2");
    WalletContext context;
    context.args = &args;
    context.chain = chain.get();
    bilingual_str error;
    std::vector<bilingual_str> warnings;
    auto wallet = CWallet::Create(context, "tipless", wallet_test::UnsyncedFileDatabase(bare.DataDir() / "tipless"), WALLET_FLAG_DESCRIPTORS, error, warnings);
    ASSERT_TRUE(wallet) << error.original;
    {
        std::lock_guard<RecursiveMutex> lock(wallet->m_wallet_mutex);
        // With no block to start from, -1 and a null hash stand for "nothing processed yet".
        EXPECT_EQ(wallet->m_last_block_processed_height, -1);
        EXPECT_TRUE(wallet->m_last_block_processed_hash.IsNull());
    }
    // The attachment has to be marked as finished on this path too, although no scan ran that
    // could have ended it.
    EXPECT_FALSE(wallet->m_attaching_to_chain);
    // The same three steps as a normal release, by hand: unregister, run what is queued, then let
    // go. The chain object was declared earlier and so outlives the wallet.
    wallet->m_chain_handler.reset();
    bare.SyncEvents();
    wallet.reset();
}

TEST(WalletAttach, TheLastReferenceReleasesTheWalletAndItsUnloadEntry)
{
    walletnode_test::WalletNode node;
    Attacher attacher{node, &node.Chain()};
    auto waited = attacher.Create("waited");
    auto other = attacher.Create("other");
    ASSERT_TRUE(waited && other);
    {
        // The entries are put in by hand, as if an unload were waiting for each name; "elsewhere"
        // belongs to no wallet here. The lock ends with the block because the release of a wallet
        // needs the same mutex to remove its entry.
        std::lock_guard<Mutex> lock(g_wallet_unload_mutex);
        g_wallets_unloading.insert("waited");
        g_wallets_unloading.insert("elsewhere");
    }
    LogCapture log;
    Attacher::Release(other, node);
    {
        std::lock_guard<Mutex> lock(g_wallet_unload_mutex);
        // The wallet "other" had no entry, and its release leaves those of the others alone.
        EXPECT_EQ(g_wallets_unloading, (std::set<std::string>{"elsewhere", "waited"}));
    }
    Attacher::Release(waited, node);
    EXPECT_EQ(log.Matching("[waited] Releasing wallet waited..").size(), 1u);
    std::lock_guard<Mutex> lock(g_wallet_unload_mutex);
    // Only the name of the released wallet is gone, which is what someone waiting for that name
    // looks for.
    EXPECT_EQ(g_wallets_unloading, (std::set<std::string>{"elsewhere"}));
    // The set is global, so a leftover name would look like an unload in progress to later tests
    // in the process.
    g_wallets_unloading.clear();
}

TEST(WalletAttach, TheFirstRunSetsTheWalletUpOnceAndReloadsKeepItsFlags)
{
    walletnode_test::WalletNode node;
    Attacher attacher{node, &node.Chain()};
    const auto file_of = [&](const std::string& name) { return fs::PathToString(SQLiteDataFile(node.WalletPath(name))); };
    const auto managers = [](CWallet& wallet) {
        std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
        return wallet.GetAllScriptPubKeyMans().size();
    };

    // Seeded descriptor and legacy wallets; the first run leaves the tip as the best block.
    auto seeded = attacher.Create("seeded");
    ASSERT_TRUE(seeded);
    EXPECT_EQ(managers(*seeded), 8u);
    EXPECT_EQ(StoredLocator(*seeded).vHave.at(0), node.Chain().getBlockHash(*node.Chain().getHeight()));
    Attacher::Release(seeded, node);
    auto legacy = attacher.Create("legacy", 0);
    // Without the descriptor flag the wallet is a legacy one. HD being enabled shows that the
    // first run also gave it a seed.
    ASSERT_TRUE(legacy);
    EXPECT_TRUE(legacy->IsLegacy());
    EXPECT_TRUE(legacy->IsHDEnabled());
    Attacher::Release(legacy, node);

    // Keyless and blank wallets get no managers, then or on a reload.
    for (const uint64_t flag : {WALLET_FLAG_DISABLE_PRIVATE_KEYS, WALLET_FLAG_BLANK_WALLET}) {
        const std::string name{flag == WALLET_FLAG_BLANK_WALLET ? "blank" : "keyless"};
        SCOPED_TRACE(name);
        auto wallet = attacher.Create(name, WALLET_FLAG_DESCRIPTORS | flag);
        ASSERT_TRUE(wallet) << attacher.m_error.original;
        EXPECT_EQ(managers(*wallet), 0u);
        EXPECT_TRUE(wallet->IsWalletFlagSet(flag));
        Attacher::Release(wallet, node);
        // The reload asks for no flags, so whatever is set afterwards was read from the file. Nor
        // may the load take a wallet without managers for a new one and set it up.
        wallet = attacher.Create(name, 0);
        ASSERT_TRUE(wallet) << attacher.m_error.original;
        EXPECT_EQ(managers(*wallet), 0u);
        // The creation flags stay, whatever the reload asks.
        EXPECT_EQ(wallet->GetWalletFlags() & (WALLET_FLAG_DESCRIPTORS | flag), WALLET_FLAG_DESCRIPTORS | flag);
        Attacher::Release(wallet, node);
    }
    // Asking for this flag on an existing file is refused even though the file already carries it,
    // which is why the reload in the loop passes 0.
    EXPECT_FALSE(attacher.Create("keyless", WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_DISABLE_PRIVATE_KEYS));
    EXPECT_EQ(attacher.m_error.original, "Error loading " + file_of("keyless") + ": Private keys can only be disabled during creation");

    // A keyless flag over a file with keys loads, with the warning.
    ASSERT_EQ(Sql(SQLiteDataFile(node.WalletPath("seeded")), "INSERT OR REPLACE INTO main VALUES(x'" + Ser(std::string{"flags"}) + "', x'" +
                                                                 Ser(uint64_t{WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_DISABLE_PRIVATE_KEYS | WALLET_FLAG_LAST_HARDENED_XPUB_CACHED}) + "')"),
              "");
    // The flag was written by SQL because Create refuses to add it to an existing wallet, as shown
    // above. Passing 0 lets the load get as far as finding the keys.
    auto mixed = attacher.Create("seeded", 0);
    ASSERT_TRUE(mixed) << attacher.m_error.original;
    ASSERT_EQ(attacher.m_warnings.size(), 1u);
    // The braces are part of the message.
    EXPECT_EQ(attacher.m_warnings[0].original, "Warning: Private keys detected in wallet {" + file_of("seeded") + "} with disabled private keys");
    Attacher::Release(mixed, node);
}

TEST(WalletAttach, AWalletThatCannotStoreWhatTheChainPaysStopsFollowingSaysSoAndCatchesUpOnceItCanWrite)
{
    // The two ways a transaction first reaches the wallet, as a block's content or from the pool.
    // Either one has to stop the wallet when the record cannot be written.
    struct Row {
        const char* name;
        //! Pays the wallet's script while its transaction records are refused.
        std::function<CTransactionRef(walletnode_test::WalletNode&, const CScript&)> pay;
    };
    const std::vector<Row> rows{
        {"a block", [](walletnode_test::WalletNode& node, const CScript& paid) { return PayAndMine(node, 3, {{paid, 2 * COIN}}); }},
        {"the pool",
         [](walletnode_test::WalletNode& node, const CScript& paid) {
             const CTransactionRef tx{node.m_builder.Spend(node.m_builder.CoinbaseOutputs(3), {{test_chain::OutputKind::UNKNOWN, 2 * COIN, 0, {}, paid}})};
             std::string error;
             EXPECT_TRUE(node.Chain().broadcastTransaction(tx, /*max_tx_fee=*/0, /*relay=*/false, error)) << error;
             // Runs the pool's event before the block exists, so that the first refused write is
             // the one for the unconfirmed transaction. The block then brings the same transaction
             // to a wallet that has already stopped.
             node.SyncEvents();
             node.MineAndSubmit({tx});
             return tx;
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        walletnode_test::WalletNode node;
        Attacher attacher{node, &node.Chain()};
        const auto has = [](CWallet& wallet, const CTransactionRef& tx) {
            std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
            return wallet.GetWalletTx(tx->GetHash().ToUint256()) != nullptr;
        };

        auto db = std::make_unique<wallet_test::FaultInjectingDatabase>(wallet_test::UnsyncedFileDatabase(node.WalletPath("full")));
        // Taken before the ownership moves into the wallet. It is valid only as long as that
        // wallet lives, so it is not used after the release near the end.
        wallet_test::FaultInjectingDatabase& faults{*db};
        // Born with the chain, so that the age of the keys does not shorten a later scan.
        SetMockTime(node.m_builder.Genesis().nTime);
        auto wallet = CWallet::Create(attacher.Context(), "full", std::move(db), WALLET_FLAG_DESCRIPTORS, attacher.m_error, attacher.m_warnings);
        SetMockTime(0);
        ASSERT_TRUE(wallet) << attacher.m_error.original;
        const CScript paid{NewScript(*wallet)};
        const CTransactionRef stored{PayAndMine(node, 2, {{paid, COIN}})};
        node.SyncEvents();
        ASSERT_TRUE(has(*wallet, stored));
        // The flush makes the node announce its best block, and the second wait lets the wallet
        // store it. This block is the point from which the wallet later has to catch up.
        node.Flush();
        node.SyncEvents();
        const uint256 stored_best{StoredLocator(*wallet).vHave.at(0)};
        ASSERT_EQ(stored_best, node.m_builder.TipHash());

        LogCapture log;
        // Names the record type to refuse. Other records, the best block among them, could still
        // be written, so a locator that stays put later is the wallet's own doing.
        faults.refused_writes = {"tx"};
        const CTransactionRef refused{row.pay(node, paid)};
        node.SyncEvents();
        EXPECT_TRUE(wallet->m_chain_sync_stopped);
        // Exactly one line, also in the pool row, where the block delivers the refused transaction
        // a second time.
        EXPECT_EQ(log.Matching("Error: Wallet [full] stopped following the chain: a transaction could not be stored (the write was refused). "
                               "It catches up from its last stored block by itself once its file can be written again, or when it is loaded again.")
                      .size(),
                  1u);
        // What the file refused is not in memory either.
        EXPECT_FALSE(has(*wallet, refused));
        const std::string warning{"Wallet [full] stopped following the chain: a transaction could not be stored (the write was refused). Its balance "
                                  "and history may lack what the chain brought since; it catches up by itself once its file can be written again."};
        const auto node_warnings = [&] {
            std::vector<std::string> texts;
            for (const bilingual_str& message : node.m_context.warnings->GetMessages()) texts.push_back(message.original);
            return texts;
        };
        EXPECT_EQ(node_warnings(), std::vector<std::string>{warning});

        // The scheduler's try after a later block, with the file still refusing: the wallet
        // stays stopped and keeps saying so.
        const CTransactionRef still_refused{PayAndMine(node, 4, {{paid, 3 * COIN}})};
        node.SyncEvents();
        // Called directly instead of waiting for the scheduler. The work goes on outside this
        // call, hence the wait before the state is checked.
        wallet->MaybeCatchUpWithChain();
        wallet->WaitForCatchUp();
        EXPECT_TRUE(wallet->m_chain_sync_stopped);
        EXPECT_FALSE(has(*wallet, still_refused));
        // Still a single warning: a failed try neither removes it nor adds another.
        EXPECT_EQ(node_warnings(), std::vector<std::string>{warning});

        // Writable again: until the try, no later record and no later best block; then the
        // wallet catches up from its last stored block, stores the tip and follows again.
        faults.refused_writes.clear();
        const CTransactionRef later{PayAndMine(node, 5, {{paid, 4 * COIN}})};
        node.SyncEvents();
        node.Flush();
        node.SyncEvents();
        EXPECT_FALSE(has(*wallet, later));
        // If the flush had stored a later block, the refused payments would lie behind it, and
        // neither the catch-up nor a reload would scan their blocks again.
        EXPECT_EQ(StoredLocator(*wallet).vHave.at(0), stored_best);
        wallet->MaybeCatchUpWithChain();
        wallet->WaitForCatchUp();
        EXPECT_FALSE(wallet->m_chain_sync_stopped);
        EXPECT_TRUE(node_warnings().empty());
        // The catch-up starts at stored_best, so it finds both payments that were refused and the
        // one that arrived while the wallet was stopped.
        for (const CTransactionRef& tx : {stored, refused, still_refused, later}) EXPECT_TRUE(has(*wallet, tx)) << tx->GetHash().ToString();
        EXPECT_EQ(StoredLocator(*wallet).vHave.at(0), node.m_builder.TipHash());
        // No catch-up is asked for this time: the payment has to arrive through the ordinary
        // events, which shows that the wallet follows again.
        const CTransactionRef followed{PayAndMine(node, 6, {{paid, 5 * COIN}})};
        node.SyncEvents();
        EXPECT_TRUE(has(*wallet, followed));
        Attacher::Release(wallet, node);

        // Loaded from the plain file without the faulty layer, to show that the records were
        // really stored and were not just in memory.
        wallet = attacher.Create("full");
        ASSERT_TRUE(wallet) << attacher.m_error.original;
        for (const CTransactionRef& tx : {stored, refused, still_refused, later, followed}) EXPECT_TRUE(has(*wallet, tx)) << tx->GetHash().ToString();
        EXPECT_FALSE(wallet->m_chain_sync_stopped);
        Attacher::Release(wallet, node);
    }
}

/** A kill just before each change a first scan (an import with timestamp 0, two blocks a
 *  group) makes in the wallets directory, and before every sixth change of the import before
 *  it: at the next load every payment to the imported descriptor is found and the balance is
 *  the chain's, whatever the scan had stored. */
TEST(WalletAttach, AKillDuringAFirstScanLosesNothingAtTheNextLoad)
{
    walletnode_test::WalletNode node;
    Attacher attacher{node, &node.Chain()};
    CExtKey master;
    master.SetSeed(std::vector<std::byte>(32, std::byte{0x17}));
    // The fixed seed gives the same scripts in each run, so the payments made once on the chain
    // fit each new import.
    const std::string text{"wpkh(" + EncodeExtKey(master) + "/0/*)"};
    constexpr int PAYMENTS{4};
    std::vector<CScript> paid;
    {
        FlatSigningProvider keys, out;
        std::string error;
        const std::unique_ptr<Descriptor> parsed{Parse(text, keys, error, /*require_checksum=*/false)};
        ASSERT_TRUE(parsed) << error;
        // Each payment goes to the next index and has a block of its own, with 1, 2, 3 and 4
        // coins.
        for (int i = 0; i < PAYMENTS; ++i) {
            std::vector<CScript> scripts;
            ASSERT_TRUE(parsed->Expand(i, keys, scripts, out));
            paid.push_back(scripts.at(0));
            PayAndMine(node, 2 + i, {{paid.back(), (i + 1) * COIN}});
        }
    }
    node.SyncEvents();
    {
        // The blank wallet has no scripts of its own, so whatever it recognises later can only
        // come from the import.
        auto wallet = attacher.Create("import", WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK_WALLET);
        ASSERT_TRUE(wallet) << attacher.m_error.original;
        Attacher::Release(wallet, node);
    }
    const fs::path dir{node.WalletPath("import")};
    UniValue requests{UniValue::VType::Array};
    {
        UniValue request{UniValue::VType::Object};
        // The import wants a checksum, which the text above lacks; Parse was told not to ask for
        // it.
        request.pushKV("desc", text + "#" + GetDescriptorChecksum(text));
        request.pushKV("timestamp", 0);
        requests.push_back(request);
    }
    // The directory as it was before the import. It is put back after each kill, so that the
    // numbered changes of the next run start from the same state.
    test_util::TempDir snapshot;
    fs::copy(dir, snapshot.path() / "import", fs::copy_options::recursive);
    // Counts the transactions whose first output pays one of the scripts. Each script was paid
    // once, so the full result is 4, and a payment missing or counted twice changes it.
    const auto found = [&](CWallet& wallet) {
        std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
        int n{0};
        for (const CScript& script : paid) {
            if (!wallet.IsMine(script)) continue;
            for (const auto& [txid, wtx] : wallet.mapWallet) n += wtx.m_tx->vout.at(0).scriptPubKey == script;
        }
        return n;
    };
    // What the killed child left, as the tool reads a copy of the directory (file and journal):
    // the imported descriptors and the transaction records.
    const auto left = [&] {
        // The tool must not open the original: SQLite rolls back a leftover journal when it opens
        // the file, and the wallet would then no longer meet what the kill left.
        const fs::path probe{snapshot.path() / "probe"};
        fs::remove_all(probe);
        fs::copy(dir, probe, fs::copy_options::recursive);
        // A key begins with the length of its type name. The 16 letters of walletdescriptor give
        // the byte 10 in hex and a prefix of 17 bytes; for "tx" the prefix is 02 74 78. The answer
        // is two counts with a space between them.
        return Sql(SQLiteDataFile(probe), "SELECT (SELECT count(*) FROM main WHERE hex(substr(key, 1, 17)) = '10' || hex('walletdescriptor')) || ' ' || "
                                          "(SELECT count(*) FROM main WHERE substr(key, 1, 3) = X'027478');");
    };

    bool imported_seen{false};
    int cut_mid_scan{0};
    bool scan_reached{false};
    // Steps of six until a transaction record is seen, then single steps. If the points 1, 7, 13,
    // 19 and 25 are tried and 25 is the first with a record, kill_at goes back to 19 and the next
    // run tries 20, so none of the skipped points is lost.
    for (int kill_at = 1;; kill_at += scan_reached ? 1 : 6) {
        SCOPED_TRACE("killed before change " + std::to_string(kill_at));
        const test_util::TracedChild run{test_util::RunKilledAtSyscall(dir, kill_at, [&] {
            bilingual_str error;
            std::vector<bilingual_str> warnings;
            // The child has no scheduler thread: nothing here waits for the node's events.
            auto wallet = CWallet::Create(attacher.Context(), "import", wallet_test::UnsyncedFileDatabase(dir), WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK_WALLET,
                                          error, warnings);
            // The import finds its wallet by the name in the request's path, so the wallet has to
            // be registered first. The child leaves through _exit, which runs no destructors or
            // exit handlers; the codes 4 and 5 tell the parent which step failed.
            if (!wallet || !AddWallet(attacher.Context(), wallet)) _exit(4);
            // With two blocks a group, the four payments in consecutive blocks cannot all fall
            // into one group, so a kill can leave some of them stored and others not.
            wallet->m_scan_group_blocks = 2;
            JSONRPCRequest request;
            request.method = "importdescriptors";
            request.params = UniValue{UniValue::VType::Array};
            request.params.push_back(requests);
            request.uri = "/wallet/import";
            request.context = &attacher.Context();
            const UniValue result{wallet::importdescriptors().HandleRequest(request)};
            if (!result[0]["success"].get_bool()) _exit(5);
            _exit(0);
        })};
        if (run.untraceable) GTEST_SKIP() << "system calls cannot be traced here";
        // The child was either killed at the chosen change or ran to its end with status 0. Any
        // other end is a failure of the import itself.
        ASSERT_TRUE(run.killed || (WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)) << "status " << run.status;
        if (run.killed) {
            int descriptors{0}, transactions{0};
            std::istringstream{left()} >> descriptors >> transactions;
            if (!scan_reached && transactions > 0) {
                // The points skipped since the last one tried may lie in the scan: back to them.
                scan_reached = true;
                kill_at -= 6;
            }
            // Counts the runs that stopped with the descriptor stored and one to three of the four
            // payments, the case this test is about.
            cut_mid_scan += descriptors > 0 && transactions > 0 && transactions < PAYMENTS;
        }

        auto wallet = attacher.Create("import", WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK_WALLET);
        ASSERT_TRUE(wallet) << attacher.m_error.original;
        // A kill before the descriptor was committed leaves the wallet as it was, with nothing to
        // find. The checks below apply only if the import took hold.
        const bool imported{[&] {
            std::lock_guard<RecursiveMutex> lock(wallet->m_wallet_mutex);
            return wallet->IsMine(paid[0]) != ISMINE_NO;
        }()};
        if (imported) {
            imported_seen = true;
            EXPECT_EQ(found(*wallet), PAYMENTS);
            // 1 + 2 + 3 + 4 = 4 * 5 / 2 = 10 coins.
            EXPECT_EQ(GetBalance(*wallet).m_mine_trusted, PAYMENTS * (PAYMENTS + 1) / 2 * COIN);
        }
        Attacher::Release(wallet, node);
        // The first run that is not killed made fewer changes than kill_at, so all points have
        // been tried and the loop ends. Its import was complete, so the descriptor has to be
        // there.
        if (!run.killed) {
            EXPECT_TRUE(imported);
            break;
        }
        fs::remove_all(dir);
        fs::copy(snapshot.path() / "import", dir, fs::copy_options::recursive);
    }
    // Guards against an empty success: had no kill left an imported descriptor, the checks on
    // payments and balance would never have run after one.
    EXPECT_TRUE(imported_seen);
    // Some kills fell between groups: part of the payments stored, the rest found by the load.
    EXPECT_GT(cut_mid_scan, 0);
}

namespace {
/** The node's chain, with a stop requested once the test says so. */
class StoppableChain : public ForwardChain
{
public:
    using ForwardChain::ForwardChain;
    // Replaces the node's own answer, so the wallet sees a shutdown while the node keeps running.
    bool shutdownRequested() override { return stop; }
    bool stop{false};
};
} // namespace

TEST(WalletAttach, AStopThatEndsTheFirstKeysOfALegacyWalletSaysSo)
{
    // A stopped one with a pool larger than one slice of the top-up, which looks at the stop
    // between slices.
    walletnode_test::WalletNode node;
    StoppableChain chain{node.Chain()};
    struct Row {
        std::string name;
        //! The seed stored first, as a creation's first transaction stores it.
        bool seeded;
        // The stop is raised only after the seed is stored, so that it meets the making of the
        // keys and not the setup before it.
        bool stop;
        //! Empty: the keys are made.
        std::string error;
    };
    const std::string stopped{"Shutting down: the creation of wallet [%s] was interrupted before its keys were made"};
    for (const Row& row : {Row{"made", false, false, ""}, Row{"seededmade", true, false, ""}, Row{"seededstopped", true, true, stopped}}) {
        SCOPED_TRACE(row.name);
        // Built directly and not through Create, so that the test can put the seed and the stop
        // between the steps of a creation.
        auto wallet = std::make_shared<CWallet>(&chain, row.name, wallet_test::UnsyncedFileDatabase(node.WalletPath(row.name)));
        // The other rows use 3, which keeps them short and is filled completely.
        const unsigned int pool{row.stop ? 5001u : 3u};
        wallet->m_keypool_lookahead = pool;
        {
            std::lock_guard<RecursiveMutex> lock(wallet->m_wallet_mutex);
            // The version and the legacy manager have to be in place before a seed can be stored
            // and keys made from it.
            wallet->SetMinVersion(FEATURE_LATEST);
            wallet->SetupLegacyScriptPubKeyMan();
            if (row.seeded) {
                WalletBatch batch(wallet->GetDatabase());
                wallet->GetLegacyScriptPubKeyMan()->SetupSeedWithDb(batch);
            }
        }
        chain.stop = row.stop;
        bilingual_str error;
        // False only for the interrupted row. A seed that is already there, as in "seededmade", is
        // no obstacle to making the keys.
        EXPECT_EQ(SetupLegacyKeys(*wallet, error), row.error.empty());
        EXPECT_EQ(error.original, row.error.empty() ? "" : strprintf(row.error, row.name));
        // Holds for the stopped row too: the seed stored earlier survives the interruption, and
        // only the keys are missing.
        EXPECT_TRUE(wallet->IsHDEnabled());
        if (row.error.empty()) {
            std::lock_guard<RecursiveMutex> lock(wallet->m_wallet_mutex);
            // The pool is filled once for receiving and once for change, so a size of 3 gives 6
            // keys.
            EXPECT_EQ(wallet->GetKeyPoolSize(), 2 * pool);
        }
        chain.stop = false;
    }
}
