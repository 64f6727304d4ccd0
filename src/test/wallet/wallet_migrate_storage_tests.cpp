// The storage move of migration and the legacy imports, on real Berkeley DB and SQLite files
// read back with the libraries' own tools (db5.3_dump, sqlite3).

#include <test/util/log_capture.h>
#include <test/wallet/util/bdb_image.h>
#include <test/wallet/util/wallet_test_util.h>

#include <common/args.h>
#include <crypto/common.h>
#include <key.h>
#include <key_io.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <test/util/command_output.h>
#include <util/fs.h>
#include <util/strencodings.h>
#include <util/translation.h>
#include <wallet/context.h>
#include <wallet/db.h>
#include <wallet/migrate.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace wallet;
using namespace wallet_test;

namespace {
/** Legacy wallets on Berkeley DB files in a wallets directory of their own. */
class MigrateStorageTest : public WalletDirTest
{
protected:
    MigrateStorageTest()
    {
        gArgs.ForceSetArg("-walletdir", fs::PathToString(m_dir.path()));
        gArgs.ClearPathCache();
    }
    ~MigrateStorageTest() override
    {
        gArgs.LockSettings([](common::Settings& s) { s.forced_values.erase("walletdir"); });
        gArgs.ClearPathCache();
        g_migrate_new_batch_hook = nullptr;
    }

    static std::unique_ptr<WalletDatabase> OpenBerkeley(const fs::path& path, bool create)
    {
        DatabaseOptions options;
        options.must_create = create;
        options.must_exist = !create;
        options.required_format = DatabaseFormat::BERKELEY;
        options.verify_on_open = false;
        DatabaseStatus status;
        bilingual_str error;
        auto db = MakeDatabase(path, options, status, error);
        EXPECT_TRUE(db) << error.original;
        return db;
    }

    /** A new legacy wallet with an HD seed and a key pool of `pool` keys on each branch. */
    std::unique_ptr<CWallet> NewLegacy(const std::string& name, unsigned int pool)
    {
        auto wallet = std::make_unique<CWallet>(nullptr, name, OpenBerkeley(WalletPath(name), /*create=*/true));
        wallet->m_keypool_lookahead = pool;
        wallet->InitWalletFlags(0);
        std::lock_guard<RecursiveMutex> lock(wallet->m_wallet_mutex);
        wallet->SetMinVersion(FEATURE_LATEST);
        wallet->SetupLegacyScriptPubKeyMan();
        EXPECT_TRUE(wallet->GetLegacyScriptPubKeyMan()->SetupGeneration(/*force=*/true));
        return wallet;
    }

    std::unique_ptr<CWallet> LoadLegacy(const std::string& name)
    {
        auto wallet = std::make_unique<CWallet>(nullptr, name, OpenBerkeley(WalletPath(name), /*create=*/false));
        EXPECT_EQ(wallet->LoadWallet(), DBErrors::LOADED);
        return wallet;
    }

    /** The records of a closed SQLite wallet file through the tool, as a BDB dump has them. */
    static Records SqliteRecords(const fs::path& file)
    {
        Records out;
        std::istringstream rows{Sql(file, "SELECT lower(hex(key)) || '|' || lower(hex(value)) FROM main;")};
        for (std::string line; std::getline(rows, line);) {
            const size_t bar{line.find('|')};
            if (bar == std::string::npos) {
                ADD_FAILURE() << line;
                continue;
            }
            EXPECT_TRUE(out.emplace(line.substr(0, bar), line.substr(bar + 1)).second) << "key twice: " << line;
        }
        return out;
    }

    static std::string FileBytes(const fs::path& file)
    {
        std::ifstream in{file, std::ios::binary};
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

/** A transaction paying the script; distinct for each n. */
CTransactionRef MigratePaymentTx(const CScript& script, int n)
{
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{static_cast<uint8_t>(n + 1)}), static_cast<uint32_t>(n)});
    mtx.vout.emplace_back(1000 * (n + 1), script);
    return MakeTransactionRef(std::move(mtx));
}

// A migration that fails after its descriptors were made (their managers topped up, then freed
// with the migration) leaves no script of the wallet's index under a manager the wallet does
// not hold.
TEST_F(MigrateStorageTest, AFailedMigrationLeavesNoFreedManagerInTheIndex)
{
    ECC_Context ecc;
    std::unique_ptr<CWallet> legacy{NewLegacy("fail", 5)};
    std::lock_guard<RecursiveMutex> lock(legacy->m_wallet_mutex);
    std::vector<CScript> scripts;
    for (const CScript& script : legacy->GetLegacyScriptPubKeyMan()->GetScriptPubKeys()) scripts.push_back(script);
    ASSERT_FALSE(scripts.empty());
    {
        bilingual_str error;
        const std::optional<MigrationData> data{legacy->GetDescriptorsForLegacy(error)};
        ASSERT_TRUE(data) << error.original;
        ASSERT_FALSE(data->desc_spkms.empty());
    }
    const std::set<ScriptPubKeyMan*> held{legacy->GetAllScriptPubKeyMans()};
    for (const CScript& script : scripts) {
        for (ScriptPubKeyMan* spkm : legacy->GetScriptPubKeyMans(script)) EXPECT_TRUE(held.contains(spkm)) << HexStr(script);
    }
}

TEST_F(MigrateStorageTest, EveryRecordMovesByteForByteIntoTheNewSQLiteFile)
{
    {
        ECC_Context ecc;
        std::unique_ptr<CWallet> legacy{NewLegacy("big", 150)};
        std::lock_guard<RecursiveMutex> lock(legacy->m_wallet_mutex);
        {
        WalletBatch batch(legacy->GetDatabase());
        for (int i = 0; i < 40; ++i) {
            const auto dest{legacy->GetNewDestination(OutputType::BECH32, "label " + std::to_string(i))};
            ASSERT_TRUE(dest);
            const CScript script{GetScriptForDestination(*dest)};
            CWalletTx wtx{MigratePaymentTx(script, i), TxStateInactive{}};
            wtx.nOrderPosition = i;
            ASSERT_TRUE(batch.WriteTx(wtx));
            ASSERT_TRUE(batch.WriteLockedUTXO(COutPoint{wtx.GetHash(), 0}));
        }
        }
        ASSERT_TRUE(legacy->SetAddressBook(DecodeDestination("bcrt1qw508d6qejxtdg4y5r3zarvary0c5xw7kygt080"), "payee", AddressPurpose::SEND));
        // Closed as the node closes a wallet: the file flushed whole.
        legacy->Close();
    }
    const fs::path old_file{WalletPath("big") / "wallet.dat"};
    const Records dump{DumpTool(old_file, /*printable=*/true)};
    ASSERT_GT(dump.size(), 1000u);
    for (const char* type : {"key", "keymeta", "hdchain", "pool", "tx", "name", "purpose", "lockedutxo", "minversion"}) {
        const std::string prefix{Ser(std::string{type})};
        bool found{false};
        for (const auto& [key, value] : dump) found = found || key.rfind(prefix, 0) == 0;
        EXPECT_TRUE(found) << type;
    }

    {
        ECC_Context ecc;
        // As the driver opens it: through the read-only reader, nothing loaded or written first.
        DatabaseOptions options;
        options.must_exist = true;
        options.required_format = DatabaseFormat::BERKELEY_RO;
        DatabaseStatus status;
        bilingual_str open_error;
        std::unique_ptr<WalletDatabase> db{MakeDatabase(WalletPath("big"), options, status, open_error)};
        ASSERT_TRUE(db) << open_error.original;
        ASSERT_EQ(db->Format(), "bdb_ro");
        auto wallet = std::make_unique<CWallet>(nullptr, "big", std::move(db));
        std::lock_guard<RecursiveMutex> lock(wallet->m_wallet_mutex);
        bilingual_str error;
        ASSERT_TRUE(wallet->MigrateToSQLite(error)) << error.original;
        EXPECT_EQ(wallet->GetDatabase().Format(), "sqlite");
        // The records are in memory; the old file is as it was until the new one is written out.
        EXPECT_TRUE(DumpTool(old_file, /*printable=*/true) == dump);
        MigrationResult res;
        WalletContext context;
        bool placed{false};
        ASSERT_TRUE(PlaceMigratedWallets(*wallet, res, context, placed, error)) << error.original;
        EXPECT_TRUE(placed);
    }
    // The new file took the old one's place, and no temporary file is left.
    EXPECT_FALSE(fs::exists(WalletPath("big") / "wallet.dat.migrating"));
    EXPECT_FALSE(IsBDBFile(old_file));
    EXPECT_TRUE(IsSQLiteFile(SQLiteDataFile(WalletPath("big"))));
    EXPECT_TRUE(SqliteRecords(SQLiteDataFile(WalletPath("big"))) == dump);
}

TEST_F(MigrateStorageTest, RefusalsChangeNoFile)
{
    ECC_Context ecc;
    // A descriptor wallet on SQLite.
    {
        auto wallet = std::make_unique<CWallet>(nullptr, "sql", UnsyncedFileDatabase(WalletPath("sql")));
        wallet->InitWalletFlags(WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK_WALLET);
        const std::string before{FileBytes(SQLiteDataFile(WalletPath("sql")))};
        std::lock_guard<RecursiveMutex> lock(wallet->m_wallet_mutex);
        bilingual_str error;
        EXPECT_FALSE(wallet->MigrateToSQLite(error));
        EXPECT_EQ(error.original, "Error: This wallet already uses SQLite");
        EXPECT_EQ(FileBytes(SQLiteDataFile(WalletPath("sql"))), before);
    }

    // A Berkeley DB file with a damaged leaf page: the cursor stops with a failure.
    NewLegacy("leg", 60)->Close();
    const fs::path file{WalletPath("leg") / "wallet.dat"};
    const std::string good{FileBytes(file)};
    ASSERT_GT(good.size(), 4 * 4096u);
    // The file is cut (with dd) at its last btree leaf page, which the tree still links to (a
    // page's type is byte 25 of its header, 5 marking a btree leaf; the page size is at byte 20
    // of page 0).
    const uint32_t page_size{ReadLE32(reinterpret_cast<const unsigned char*>(good.data()) + 20)};
    size_t leaf{0};
    for (size_t page = good.size() / page_size - 1; page > 0 && leaf == 0; --page) {
        if (good[page * page_size + 25] == 5) leaf = page;
    }
    ASSERT_GT(leaf, 1u);
    const fs::path cut{WalletPath("leg") / "cut"};
    ASSERT_EQ(test_util::CommandOutput("dd if='" + fs::PathToString(file) + "' of='" + fs::PathToString(cut) + "' bs=" + std::to_string(page_size) +
                                       " count=" + std::to_string(leaf) + " status=none 2>&1 && mv '" + fs::PathToString(cut) + "' '" + fs::PathToString(file) + "'"),
              std::optional<std::string>{""});
    const std::string damaged{FileBytes(file)};
    {
        auto wallet = std::make_unique<CWallet>(nullptr, "leg", OpenBerkeley(WalletPath("leg"), /*create=*/false));
        std::lock_guard<RecursiveMutex> lock(wallet->m_wallet_mutex);
        bilingual_str error;
        EXPECT_FALSE(wallet->MigrateToSQLite(error));
        EXPECT_EQ(error.original, "Error: Unable to read all records in the database");
    }
    EXPECT_EQ(FileBytes(file), damaged);
    EXPECT_FALSE(IsSQLiteFile(SQLiteDataFile(WalletPath("leg"))));
}
TEST_F(MigrateStorageTest, ImportsGoIntoTheLegacyManagerAndLabelOnlyScriptsWithAnAddress)
{
    ECC_Context ecc;
    const CPubKey k1{FixedKey(11).GetPubKey()};
    const CPubKey k2{FixedKey(12).GetPubKey()};
    const CScript multisig{GetScriptForMultisig(1, {k1, k2})};
    const CScript p2wpkh{GetScriptForDestination(WitnessV0KeyHash(k1))};
    const CScript p2pkh{GetScriptForDestination(PKHash(k2))};
    const CScript redeem{GetScriptForMultisig(2, {k1, k2})};
    const CKey priv{FixedKey(13)};
    const CPubKey pub{FixedKey(14).GetPubKey()};

    // A descriptor wallet takes none of them and writes nothing.
    {
        auto desc = std::make_unique<CWallet>(nullptr, "d", UnsyncedFileDatabase(WalletPath("d")));
        desc->InitWalletFlags(WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK_WALLET);
        const std::string before{Rows(SQLiteDataFile(WalletPath("d")))};
        EXPECT_FALSE(desc->ImportScripts({redeem}, 5));
        EXPECT_FALSE(desc->ImportPrivKeys({{priv.GetPubKey().GetID(), priv}}, 5));
        EXPECT_FALSE(desc->ImportPubKeys({pub.GetID()}, {{pub.GetID(), pub}}, {}, false, false, 5));
        EXPECT_FALSE(desc->ImportScriptPubKeys("l", {p2wpkh}, false, true, 5));
        EXPECT_EQ(Rows(SQLiteDataFile(WalletPath("d"))), before);
    }

    {
        std::unique_ptr<CWallet> legacy{NewLegacy("imp", 1)};
        EXPECT_TRUE(legacy->ImportScripts({redeem}, 1'700'000'001));
        {
            LogCapture log;
            EXPECT_TRUE(legacy->ImportScripts({redeem}, 1'700'000'001));
            EXPECT_EQ(log.Matching("Already have script").size(), 1u);
        }
        EXPECT_TRUE(legacy->ImportPrivKeys({{priv.GetPubKey().GetID(), priv}}, 1'700'000'002));
        EXPECT_TRUE(legacy->ImportPubKeys({pub.GetID()}, {{pub.GetID(), pub}}, {}, false, false, 1'700'000'003));
        // Without the label flag no book entry, not even for a script with an address.
        EXPECT_TRUE(legacy->ImportScriptPubKeys("unused", {p2pkh}, false, false, 1'700'000'004));
        // With it, the bare multisig is imported but has no address to label.
        EXPECT_TRUE(legacy->ImportScriptPubKeys("first", {multisig, p2wpkh}, false, true, 1'700'000'005));
        // Again with another label: the new one replaces the old.
        EXPECT_TRUE(legacy->ImportScriptPubKeys("second", {multisig, p2wpkh}, false, true, 1'700'000'006));
        std::lock_guard<RecursiveMutex> lock(legacy->m_wallet_mutex);
        EXPECT_EQ(legacy->m_address_book.size(), 1u);
        EXPECT_EQ(legacy->IsMine(multisig), ISMINE_WATCH_ONLY);
        EXPECT_EQ(legacy->IsMine(p2pkh), ISMINE_WATCH_ONLY);
        EXPECT_EQ(legacy->IsMine(GetScriptForDestination(PKHash(priv.GetPubKey()))), ISMINE_SPENDABLE);
        legacy->Close();
    }

    // The records as the dump tool reads them, and a reload sees the same.
    const Records dump{DumpTool(WalletPath("imp") / "wallet.dat", /*printable=*/true)};
    const std::string p2wpkh_address{EncodeDestination(WitnessV0KeyHash(k1))};
    const auto value_of = [&](const std::string& key) { return dump.count(key) ? dump.at(key) : "(none)"; };
    EXPECT_EQ(value_of(Ser(std::string{"name"}, p2wpkh_address)), Ser(std::string{"second"}));
    EXPECT_EQ(value_of(Ser(std::string{"purpose"}, p2wpkh_address)), Ser(std::string{"receive"}));
    EXPECT_EQ(value_of(Ser(std::string{"name"}, EncodeDestination(PKHash(k2)))), "(none)");
    for (const CScript& script : {multisig, p2wpkh, p2pkh}) EXPECT_EQ(value_of(Ser(std::string{"watchs"}, script)), "31") << HexStr(script);
    EXPECT_EQ(value_of(Ser(std::string{"cscript"}, CScriptID(redeem))), Ser(redeem));
    EXPECT_NE(value_of(Ser(std::string{"key"}, priv.GetPubKey())), "(none)");
    EXPECT_NE(value_of(Ser(std::string{"watchmeta"}, p2pkh)), "(none)");

    std::unique_ptr<CWallet> reloaded{LoadLegacy("imp")};
    std::lock_guard<RecursiveMutex> lock(reloaded->m_wallet_mutex);
    ASSERT_EQ(reloaded->m_address_book.size(), 1u);
    EXPECT_EQ(reloaded->m_address_book.begin()->second.GetLabel(), "second");
    EXPECT_EQ(reloaded->m_address_book.begin()->second.m_purpose, AddressPurpose::RECEIVE);
    EXPECT_EQ(reloaded->IsMine(multisig), ISMINE_WATCH_ONLY);
    EXPECT_EQ(reloaded->IsMine(GetScriptForDestination(PKHash(priv.GetPubKey()))), ISMINE_SPENDABLE);
}
} // namespace
