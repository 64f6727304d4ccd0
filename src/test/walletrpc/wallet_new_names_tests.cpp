// The names a refused creation or restore made under the wallets directory go again, and only
// those: a wallet another call made meanwhile in the same new folder, beside the refused one or
// inside its folder, stays and loads after a restart.

#include <test/walletrpc/wallet_rpc_node.h>

#include <common/args.h>
#include <rpc/protocol.h>
#include <test/util/tempdir.h>
#include <univalue/univalue.h>
#include <util/fs.h>
#include <wallet/bdb.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

using walletrpc_test::Answer;
using walletrpc_test::JsonArgs;
using walletrpc_test::WalletRpcNode;
using walletrpc_test::WalletRpcNodeOptions;

namespace {
/** A signing device that answers only when the test lets it: a run writes "ready" into one FIFO,
 *  waits for a line on another, then reports no device. The test holds both FIFOs open for
 *  reading and writing, so that no open on either side blocks. */
class HeldSigner
{
public:
    HeldSigner()
    {
        const std::string entered{fs::PathToString(m_dir.path() / "entered")};
        const std::string release{fs::PathToString(m_dir.path() / "release")};
        EXPECT_EQ(mkfifo(entered.c_str(), 0600), 0);
        EXPECT_EQ(mkfifo(release.c_str(), 0600), 0);
        test_util::WriteText(Program(), "#!/bin/sh\necho ready > '" + entered + "'\nread line < '" + release + "'\necho '[]'\n");
        std::filesystem::permissions(Program(), std::filesystem::perms::owner_all);
        m_entered = open(entered.c_str(), O_RDWR);
        m_release = open(release.c_str(), O_RDWR);
        EXPECT_GE(m_entered, 0);
        EXPECT_GE(m_release, 0);
    }
    ~HeldSigner()
    {
        close(m_entered);
        close(m_release);
    }
    HeldSigner(const HeldSigner&) = delete;
    HeldSigner& operator=(const HeldSigner&) = delete;

    std::string Command() const { return fs::PathToString(Program()); }
    //! The next line of the first FIFO: "ready" from a run of the device, or what Mark wrote.
    std::string NextEntered() const
    {
        std::string line;
        char c;
        while (read(m_entered, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }
    void Mark(const std::string& line) const { EXPECT_EQ(write(m_entered, (line + "\n").data(), line.size() + 1), static_cast<ssize_t>(line.size() + 1)); }
    //! Lets the waiting run answer.
    void Release() const { EXPECT_EQ(write(m_release, "go\n", 3), 3); }

private:
    fs::path Program() const { return m_dir.path() / "signer.sh"; }
    test_util::TempDir m_dir;
    int m_entered{-1};
    int m_release{-1};
};

bool Mine(WalletRpcNode& node, const std::string& wallet, const std::string& address)
{
    return node.CallWallet(wallet, "getaddressinfo", JsonArgs(address))["ismine"].get_bool();
}
} // namespace

TEST(WalletNewNames, ARefusedCreationLeavesAWalletMadeMeanwhileInItsNewFolder)
{
    HeldSigner signer;
    WalletRpcNode node{WalletRpcNodeOptions{.args = {{"-signer", signer.Command()}}}};
    struct Row {
        //! Made with an external signer that is held, then finds no device.
        std::string refused;
        //! Made while the refused one waits for its device.
        std::string other;
        //! The folder both are in, which the refused creation made.
        std::string folder;
    };
    const std::vector<Row> rows{
        {"a/b", "a/c", "a"},
        {"n", "n/inner", "n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.refused);
        std::string refusal;
        std::thread creation{[&] {
            refusal = Answer(node.Error("createwallet", JsonArgs(row.refused, true, false, "", false, true, UniValue{}, true)));
            signer.Mark("returned");
        }};
        const std::string entered{signer.NextEntered()};
        EXPECT_EQ(entered, "ready");
        std::string address;
        if (entered == "ready") {
            EXPECT_EQ(Answer(node.Error("createwallet", JsonArgs(row.other))), "no error");
            address = node.CallWallet(row.other, "getnewaddress").get_str();
        }
        signer.Release();
        creation.join();
        if (entered == "ready") EXPECT_EQ(signer.NextEntered(), "returned");
        const fs::path refused_file{node.WalletDir() / row.refused / "wallet.dat"};
        EXPECT_EQ(refusal, strprintf("%d Wallet creation failed. Error loading %s: GetExternalSigner: No external signers found", RPC_ERR_WALLET,
                                     fs::PathToString(refused_file)));
        EXPECT_FALSE(node.GetWallet(row.refused));
        EXPECT_FALSE(fs::exists(refused_file));
        EXPECT_TRUE(fs::is_directory(node.WalletDir() / row.folder));
        if (address.empty()) continue;

        // The other wallet keeps its file: written on, then loaded again as after a restart.
        EXPECT_TRUE(Mine(node, row.other, address));
        EXPECT_FALSE(node.CallWallet(row.other, "getnewaddress").get_str().empty());
        node.Call("unloadwallet", JsonArgs(row.other));
        EXPECT_EQ(Answer(node.Error("loadwallet", JsonArgs(row.other))), "no error");
        EXPECT_TRUE(Mine(node, row.other, address));
    }
}

TEST(WalletNewNames, ARefusedRestoreRemovesTheFoldersItMadeAboveTheWallet)
{
    WalletRpcNode node;
    node.Call("createwallet", JsonArgs("source"));
    const fs::path backup{node.DataDir() / "source.bak"};
    node.CallWallet("source", "backupwallet", JsonArgs(fs::PathToString(backup)));
    node.Call("unloadwallet", JsonArgs("source"));
    fs::create_directories(node.WalletDir() / "there");
    // The load of the copy is refused.
    gArgs.ForceSetArg("-paytxfee", "lots");
    struct Row {
        std::string name;
        //! The outermost folder the restore made; empty: none.
        std::string made;
    };
    for (const Row& row : {Row{"r/s/t", "r"}, Row{"there/new", "there/new"}, Row{"u", "u"}}) {
        SCOPED_TRACE(row.name);
        const std::string refusal{Answer(node.Error("restorewallet", JsonArgs(row.name, fs::PathToString(backup))))};
        EXPECT_NE(refusal.find("Invalid amount for -paytxfee=<amount>: 'lots'"), std::string::npos) << refusal;
        EXPECT_FALSE(fs::exists(node.WalletDir() / row.made));
        EXPECT_TRUE(fs::exists(node.WalletDir() / fs::PathFromString(row.made).parent_path()));
        EXPECT_FALSE(node.GetWallet(row.name));
    }
    gArgs.LockSettings([](common::Settings& settings) { settings.forced_values.erase("paytxfee"); });
    // Without the refused option the same restore makes the wallet.
    EXPECT_EQ(Answer(node.Error("restorewallet", JsonArgs("r/s/t", fs::PathToString(backup)))), "no error");
}

TEST(WalletNewNames, ARefusedCreationKeepsTheFileItsOpenPutBack)
{
    WalletRpcNode node{WalletRpcNodeOptions{.args = {{"-deprecatedrpc", "create_bdb"}}}};
    struct Row {
        std::string name;
        //! The kind the refused creation asks for.
        bool descriptors;
    };
    for (const Row& row : {Row{"asked descriptors", true}, Row{"asked legacy", false}}) {
        SCOPED_TRACE(row.name);
        node.Call("createwallet", JsonArgs(row.name, false, false, UniValue{}, false, false));
        const std::string address{node.CallWallet(row.name, "getnewaddress").get_str()};
        node.Call("unloadwallet", JsonArgs(row.name));
        // What a kill leaves between the removal of a refused load's file and its copy's rename:
        // only the copy, which the next open of the name puts back.
        const fs::path file{node.WalletDir() / row.name / "wallet.dat"};
        fs::rename(file, wallet::LoadCopyPath(file));

        const std::string refusal{Answer(node.Error("createwallet", JsonArgs(row.name, false, false, "", false, row.descriptors)))};
        EXPECT_NE(refusal.find("Database already exists"), std::string::npos) << refusal;
        EXPECT_TRUE(fs::exists(file));
        EXPECT_EQ(Answer(node.Error("loadwallet", JsonArgs(row.name))), "no error");
        if (node.GetWallet(row.name)) EXPECT_TRUE(Mine(node, row.name, address));
    }
}

namespace {
/** What a restore killed in its copy leaves in the wallet's folder: the backup, whole or in
 *  part, under the copy's own name. */
fs::path PlantCopyLeftover(const fs::path& folder, const fs::path& backup, const std::string& hex = "0123456789abcdef")
{
    fs::create_directories(folder);
    const fs::path leftover{folder / ("wallet.dat." + hex + ".tmp")};
    fs::copy_file(backup, leftover);
    return leftover;
}
} // namespace

TEST(WalletNewNames, ARestoresLeftoverCopyGoesAndItsFolderCountsAsEmpty)
{
    WalletRpcNode node;
    node.Call("createwallet", JsonArgs("source"));
    const fs::path backup{node.DataDir() / "source.bak"};
    node.CallWallet("source", "backupwallet", JsonArgs(fs::PathToString(backup)));
    fs::create_directories(node.WalletDir() / "empty");
    const fs::path leftover{PlantCopyLeftover(node.WalletDir() / "r", backup)};

    // An empty folder's answers, for the folder that holds only the leftover.
    for (const std::string& name : {std::string{"empty"}, std::string{"r"}}) {
        SCOPED_TRACE(name);
        const fs::path path{node.WalletDir() / name};
        EXPECT_EQ(Answer(node.Error("loadwallet", JsonArgs(name))),
                  strprintf("%d Wallet file verification failed. Failed to load database path '%s'. Data is not in recognized format.", RPC_ERR_WALLET_NOT_FOUND,
                            fs::PathToString(path)));
        const UniValue listed{node.Call("listwalletdir")["wallets"]};
        for (size_t i = 0; i < listed.size(); ++i) EXPECT_NE(listed[i]["name"].get_str(), name);
        EXPECT_EQ(Answer(node.Error("restorewallet", JsonArgs(name, fs::PathToString(backup)))),
                  strprintf("%d Failed to create database path '%s'. Database already exists.", RPC_ERR_WALLET_ALREADY_EXISTS, fs::PathToString(path)));
        // The restore of the name removed the copy, and nothing else.
        if (name == "r") {
            EXPECT_FALSE(fs::exists(leftover));
        }
        EXPECT_TRUE(fs::is_directory(path));
    }
    EXPECT_TRUE(fs::is_empty(node.WalletDir() / "r"));
}

TEST(WalletNewNames, AStartRemovesTheLeftoverCopiesOfRestores)
{
    test_util::TempDir dir;
    const fs::path backup{dir.path() / "source.bak"};
    {
        WalletRpcNode node;
        node.Call("createwallet", JsonArgs("source"));
        node.CallWallet("source", "backupwallet", JsonArgs(fs::PathToString(backup)));
    }
    WalletRpcNode node{WalletRpcNodeOptions{.args = {}, .start = false}};
    const fs::path wallets{node.WalletDir()};
    const std::vector<fs::path> leftovers{PlantCopyLeftover(wallets / "r", backup), PlantCopyLeftover(wallets / "a" / "b", backup, "00112233445566ff"),
                                          PlantCopyLeftover(wallets, backup, "ffeeddccbbaa9988")};
    // Names of other patterns, a folder of the pattern and a link are not such a copy.
    const std::vector<fs::path> kept{PlantCopyLeftover(wallets / "r", backup, "0123456789abcde"), PlantCopyLeftover(wallets / "r", backup, "0123456789ABCDEF"),
                                     wallets / "r" / "notes.txt", wallets / "r" / "wallet.dat.1111111111111111.tmp", wallets / "q" / "wallet.dat.2222222222222222.tmp"};
    test_util::WriteText(kept[2], "the user's");
    fs::create_directories(kept[3]);
    fs::create_directories(wallets / "q");
    fs::create_symlink(leftovers[0].parent_path() / "notes.txt", kept[4]);
    ASSERT_TRUE(node.Verify());
    for (const fs::path& path : leftovers) EXPECT_FALSE(fs::exists(path)) << fs::PathToString(path);
    for (const fs::path& path : kept) EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << fs::PathToString(path);
}
