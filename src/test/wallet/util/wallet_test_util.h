#ifndef VORLENT_TEST_WALLET_UTIL_WALLET_TEST_UTIL_H
#define VORLENT_TEST_WALLET_UTIL_WALLET_TEST_UTIL_H

#include <chainparams.h>
#include <key.h>
#include <script/descriptor.h>
#include <streams.h>
#include <test/util/command_output.h>
#include <test/util/log_capture.h>
#include <test/util/tempdir.h>
#include <util/chaintype.h>
#include <util/strencodings.h>
#include <util/translation.h>
#include <wallet/db.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wallet_test {
/** The key whose 32 secret bytes all equal `byte`. */
inline CKey FixedKey(unsigned char byte, bool compressed = true)
{
    CKey key;
    const std::vector<unsigned char> secret(32, byte);
    key.Set(secret.begin(), secret.end(), compressed);
    return key;
}

/** Bytes from hexadecimal text. */
inline std::vector<std::byte> Bytes(std::string_view hex)
{
    const auto v = ParseHex(hex);
    return {reinterpret_cast<const std::byte*>(v.data()), reinterpret_cast<const std::byte*>(v.data()) + v.size()};
}

inline DataStream Stream(std::string_view hex)
{
    return DataStream{Bytes(hex)};
}

inline std::string Hex(const DataStream& s)
{
    return HexStr(MakeByteSpan(s));
}

/** The hex of the serialized parts, as the record layout writes them. */
template <typename... Parts>
std::string Ser(const Parts&... parts)
{
    DataStream s;
    (s << ... << parts);
    return HexStr(MakeUCharSpan(s));
}

/** A value read back whole, whatever its bytes. */
struct RawValue {
    std::vector<std::byte> bytes;
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        bytes.assign(s.begin(), s.end());
        s.ignore(s.size());
    }
    std::string Hex() const { return HexStr(bytes); }
};

/** Key or value bytes written as they are (no length prefix). */
inline Span<const std::byte> Raw(const std::vector<std::byte>& b) { return b; }

/** A regtest chain and a temporary wallets directory. */
class WalletDirTest : public ::testing::Test
{
protected:
    WalletDirTest() { SelectParams(ChainType::REGTEST); }
    ~WalletDirTest() override { SelectParams(ChainType::REGTEST); }

    /** Opens (or creates) the SQLite wallet in the directory; fails the test when it cannot. */
    std::unique_ptr<wallet::SQLiteDatabase> Open(const fs::path& wallet_path, wallet::DatabaseOptions options = {})
    {
        wallet::DatabaseStatus status;
        bilingual_str error;
        auto db = wallet::MakeSQLiteDatabase(wallet_path, options, status, error);
        EXPECT_TRUE(db) << error.original;
        return db;
    }

    fs::path WalletPath(const std::string& name = "w") const { return m_dir.path() / name; }

    test_util::TempDir m_dir;
};

/** One wallet file "w" in the directory, opened by fresh wallets with a look-ahead of 3. */
class WalletFileTest : public WalletDirTest
{
protected:
    ECC_Context ecc;

    fs::path File() const { return wallet::SQLiteDataFile(WalletPath()); }

    std::unique_ptr<wallet::CWallet> NewWallet()
    {
        auto wallet = std::make_unique<wallet::CWallet>(nullptr, "", Open(WalletPath()));
        wallet->m_keypool_lookahead = 3;
        return wallet;
    }
};

/** A manager over the parsed descriptor text (range 0, not active), made by the wallet with
 *  the text's keys and topped up; nothing is written. */
inline wallet::DescriptorScriptPubKeyMan& ImportDescriptor(wallet::CWallet& wallet, const std::string& text)
{
    FlatSigningProvider keys;
    std::string error;
    std::shared_ptr<Descriptor> parsed{Parse(text, keys, error, false)};
    EXPECT_TRUE(parsed) << error;
    wallet::WalletDescriptor desc(parsed, 1, 0, 0, 0);
    wallet::DescriptorScriptPubKeyMan& spkm = wallet.LoadDescriptorScriptPubKeyMan(desc.id, desc);
    for (const auto& [id, key] : keys.keys) spkm.AddDescriptorKey(key, key.GetPubKey());
    EXPECT_TRUE(spkm.TopUp());
    return spkm;
}

/** What the sqlite3 tool prints for the statement on the file, or "(no tool)". */
inline std::string Sql(const fs::path& file, const std::string& statement)
{
    return test_util::CommandOutput("sqlite3 -batch '" + fs::PathToString(file) + "' \"" + statement + "\" 2>&1").value_or("(no tool)");
}

/** What the tool prints for the statement on a copy of a wallet file that is still open (and
 *  locked): with the rollback journal every commit has written its pages to the file. */
inline std::string SqlOnCopy(const fs::path& file, const std::string& statement)
{
    const fs::path copy = fs::PathFromString(fs::PathToString(file) + ".copy");
    fs::copy_file(file, copy, fs::copy_options::overwrite_existing);
    return Sql(copy, statement);
}

/** A new SQLite wallet database in `dir` whose writes are not synced: for tests that read the
 *  file with the tool, not its durability. */
inline std::unique_ptr<wallet::WalletDatabase> UnsyncedFileDatabase(const fs::path& dir)
{
    wallet::DatabaseOptions options;
    options.unsafe_sync = true;
    wallet::DatabaseStatus status;
    bilingual_str error;
    auto db = wallet::MakeSQLiteDatabase(dir, options, status, error);
    EXPECT_TRUE(db) << error.original;
    return db;
}

/** The statement listing every row as "key|value" in hex, sorted. */
inline constexpr std::string_view ROWS_QUERY{"SELECT hex(key) || '|' || hex(value) FROM main ORDER BY key;"};

/** Every row of a closed wallet file as "key|value" in hex, sorted, through the tool. */
inline std::string Rows(const fs::path& file)
{
    return Sql(file, std::string{ROWS_QUERY});
}

/** How many records of the type a database holds. */
inline int CountRecords(wallet::WalletDatabase& db, const std::string& type)
{
    auto batch = db.MakeBatch();
    DataStream prefix;
    prefix << type;
    auto cursor = batch->GetNewPrefixCursor(prefix);
    int n = 0;
    DataStream k, v;
    while (cursor->Next(k, v) == wallet::DatabaseCursor::Status::MORE) ++n;
    return n;
}

/** One crafted change of a good wallet file, with the load code and a line it logs. */
struct DamagedRow {
    std::string name;
    std::string sql;
    wallet::DBErrors code;
    std::string logged;
};

/** Loads `file` once for each row, made from `good` by the row's statement: the code and the
 *  logged line as the row says, and for every code but LOADED the file's rows unchanged (tool).
 *  `check` sees the loaded wallet and the log of each row. */
inline void LoadDamagedRows(const fs::path& good, const fs::path& file, const std::vector<DamagedRow>& rows,
                            const std::function<std::unique_ptr<wallet::CWallet>()>& new_wallet,
                            const std::function<void(const DamagedRow&, wallet::CWallet&, LogCapture&)>& check = {})
{
    for (const DamagedRow& row : rows) {
        SCOPED_TRACE(row.name);
        fs::copy_file(good, file, fs::copy_options::overwrite_existing);
        // One run of the tool makes the change and lists the rows; the changing statements
        // print nothing, so anything but rows (an error) shows in the listing.
        const std::string before = Sql(file, row.sql + "; " + std::string{ROWS_QUERY});
        ASSERT_EQ(before.find_first_not_of("0123456789ABCDEF|\n"), std::string::npos) << before;
        {
            auto wallet = new_wallet();
            LogCapture log;
            EXPECT_EQ(wallet::WalletBatch(wallet->GetDatabase()).LoadWallet(wallet.get()), row.code);
            if (!row.logged.empty()) {
                EXPECT_FALSE(log.Matching(row.logged).empty());
            }
            if (check) check(row, *wallet, log);
        }
        if (row.code != wallet::DBErrors::LOADED) {
            EXPECT_EQ(Rows(file), before);
        }
    }
}
} // namespace wallet_test

#endif // VORLENT_TEST_WALLET_UTIL_WALLET_TEST_UTIL_H
