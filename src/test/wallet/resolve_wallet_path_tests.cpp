// Where a wallet name points below the wallets directory, and the names that are refused.
#include <test/wallet/util/wallet_test_util.h>

#include <common/args.h>
#include <util/fs.h>
#include <util/translation.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

using namespace wallet;

namespace {
// Sets -walletdir to a scratch directory and checks which names ResolveWalletPath accepts, what
// path each gives and the exact text of a refusal. A test calls UseWalletDir first, fills the
// directory, then compares results with paths or with the text Refusal builds. The setting lives
// in the global gArgs, so TearDown removes it again.
class ResolveWalletPathTest : public wallet_test::WalletDirTest
{
protected:
    void UseWalletDir(const fs::path& dir)
    {
        fs::create_directories(dir);
        // The forced value goes in before the path cache is cleared, so that no path cached under
        // an earlier setting is used.
        gArgs.ForceSetArg("-walletdir", fs::PathToString(dir));
        gArgs.ClearPathCache();
    }
    void TearDown() override
    {
        // Forced settings are keyed without the leading dash, so the "-walletdir" set above is
        // erased as "walletdir".
        gArgs.LockSettings([](common::Settings& s) { s.forced_values.erase("walletdir"); });
        gArgs.ClearPathCache();
    }

    // The name goes in verbatim between single quotes; only the directory is escaped, by
    // QuotedDir.
    static std::string Refusal(const std::string& name, const fs::path& wallet_dir)
    {
        return "Invalid -wallet path '" + name +
               "'. -wallet path should point to a directory where wallet.dat and database/log.?????????? files can be stored, a location where such a "
               "directory could be created, or (for backwards compatibility) the name of an existing data file in -walletdir (" +
               QuotedDir(wallet_dir) + ")";
    }

    //! The directory in double quotes, a quote or an ampersand in it after an ampersand.
    static std::string QuotedDir(const fs::path& dir)
    {
        std::string out{"\""};
        for (const char c : fs::PathToString(dir)) {
            // The escape character is itself escaped: we"ird & dir becomes we&"ird && dir.
            if (c == '"' || c == '&') out += '&';
            out += c;
        }
        return out + "\"";
    }
};
} // namespace

TEST_F(ResolveWalletPathTest, AcceptedNamesAndTheRefusal)
{
    const fs::path dir{m_dir.path() / "wallets"};
    UseWalletDir(dir);
    fs::create_directories(dir / "sub" / "existing");
    fs::create_directories(m_dir.path() / "elsewhere");
    fs::create_symlink(m_dir.path() / "elsewhere", dir / "link");
    std::ofstream{fs::PathToString(dir / "plain.dat")} << "x";
    std::ofstream{fs::PathToString(dir / "sub" / "file.dat")} << "x";
    // Never created on disk: like "sub/w", it shows that a name is accepted before its directory
    // exists.
    const fs::path absolute{m_dir.path() / "absolute"};

    struct Row {
        std::string name;
        //! The path it resolves to, none when refused.
        std::optional<fs::path> path;
    };
    // Paths compare by their text, so "link" must come back as the link itself and not its target,
    // and the empty name as the directory without a trailing separator. The two data files differ
    // only in depth: plain.dat is accepted, sub/file.dat is not.
    const std::vector<Row> rows{
        {"sub/w", dir / "sub" / "w"},
        {"sub/existing", dir / "sub" / "existing"},
        {"", dir},
        {"link", dir / "link"},
        // A data file directly in the wallets directory, named by its bare file name.
        {"plain.dat", dir / "plain.dat"},
        {fs::PathToString(absolute), absolute},
        {"sub/file.dat", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const util::Result<fs::path> result{ResolveWalletPath(row.name)};
        // Fatal on a mismatch, since the branches below read the value or the error that the row
        // calls for.
        ASSERT_EQ(bool{result}, row.path.has_value());
        if (row.path) {
            EXPECT_EQ(*result, *row.path);
        } else {
            EXPECT_EQ(util::ResultErrorString(result).original, Refusal(row.name, dir));
            EXPECT_EQ(util::ResultErrorString(result).translated, Refusal(row.name, dir));
        }
    }
}

TEST_F(ResolveWalletPathTest, TheRefusalEscapesQuotesAndAmpersandsOfTheDirectory)
{
    const fs::path dir{m_dir.path() / "we\"ird & dir"};
    UseWalletDir(dir);
    fs::create_directories(dir / "sub");
    std::ofstream{fs::PathToString(dir / "sub" / "file.dat")} << "x";

    const util::Result<fs::path> result{ResolveWalletPath("sub/file.dat")};
    ASSERT_FALSE(result);
    const std::string text{util::ResultErrorString(result).original};
    EXPECT_EQ(text, Refusal("sub/file.dat", dir));
    // Spelled out by hand, because the comparison above takes its escaping from QuotedDir and
    // would share a mistake in it.
    EXPECT_NE(text.find("we&\"ird && dir\")"), std::string::npos) << text;

    DatabaseStatus status;
    bilingual_str error;
    // Creating a database from the same name must fail on the path and hand on the same message.
    EXPECT_FALSE(MakeWalletDatabase("sub/file.dat", DatabaseOptions{}, status, error));
    EXPECT_EQ(status, DatabaseStatus::FAILED_PATH);
    EXPECT_EQ(error.original, text);
}
