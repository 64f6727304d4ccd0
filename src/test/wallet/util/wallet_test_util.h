#ifndef VORLENT_TEST_WALLET_UTIL_WALLET_TEST_UTIL_H
#define VORLENT_TEST_WALLET_UTIL_WALLET_TEST_UTIL_H

#include <chainparams.h>
#include <streams.h>
#include <test/util/command_output.h>
#include <test/util/tempdir.h>
#include <util/chaintype.h>
#include <util/strencodings.h>
#include <util/translation.h>
#include <wallet/db.h>
#include <wallet/sqlite.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace wallet_test {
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

/** What the sqlite3 tool prints for the statement on the file, or "(no tool)". */
inline std::string Sql(const fs::path& file, const std::string& statement)
{
    return test_util::CommandOutput("sqlite3 -batch '" + fs::PathToString(file) + "' \"" + statement + "\" 2>&1").value_or("(no tool)");
}

/** Every row of a closed wallet file as "key|value" in hex, sorted, through the tool. */
inline std::string Rows(const fs::path& file)
{
    return Sql(file, "SELECT hex(key) || '|' || hex(value) FROM main ORDER BY key;");
}
} // namespace wallet_test

#endif // VORLENT_TEST_WALLET_UTIL_WALLET_TEST_UTIL_H
