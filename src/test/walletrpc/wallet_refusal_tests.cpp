// Wallets the node refuses to create or load: the refusal names the wallet and its cause, and
// what was on disk before stays as it was.

#include <test/walletrpc/wallet_rpc_node.h>

#include <common/args.h>
#include <rpc/protocol.h>
#include <serialize.h>
#include <streams.h>
#include <test/util/command_output.h>
#include <univalue/univalue.h>
#include <util/fs.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/wallet.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using namespace wallet;
using walletrpc_test::JsonArgs;
using walletrpc_test::WalletRpcNode;
using walletrpc_test::WalletRpcNodeOptions;

namespace {
std::string RefusalFileBytes(const fs::path& file)
{
    std::ifstream in{file, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, {}};
}

void RefusalWriteBytes(const fs::path& file, const std::string& bytes)
{
    std::ofstream out{file, std::ios::binary | std::ios::trunc};
    out.write(bytes.data(), bytes.size());
}

/** The records as db5.3_dump prints them, one line each. */
std::vector<std::string> RefusalDumpLines(const fs::path& file)
{
    const std::string out{test_util::CommandOutput("db5.3_dump -p -s main '" + fs::PathToString(file) + "' 2>&1").value_or("")};
    std::vector<std::string> lines;
    size_t start{0};
    for (size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) lines.push_back(out.substr(start, end - start));
    return lines;
}

std::string RefusalMessage(const UniValue& error) { return error.isNull() ? "no error" : strprintf("%d %s", error["code"].getInt<int>(), error["message"].get_str()); }
} // namespace

TEST(WalletRefusal, LegacyWalletWhoseKeyPoolCannotBeFilledIsRefusedUntouched)
{
    WalletRpcNode node{WalletRpcNodeOptions{.args = {{"-deprecatedrpc", "create_bdb"}}}};
    node.Call("createwallet", JsonArgs("leg", false, false, UniValue{}, false, false));
    CKeyID seed_id;
    {
        const std::shared_ptr<CWallet> wallet{node.GetWallet("leg")};
        ASSERT_TRUE(wallet);
        seed_id = wallet->GetLegacyScriptPubKeyMan()->GetHDChain().seed_id;
    }
    node.Call("unloadwallet", JsonArgs("leg"));
    const fs::path dir{node.WalletDir() / "leg"};
    const fs::path file{dir / "wallet.dat"};
    const std::string original{RefusalFileBytes(file)};
    const std::vector<std::string> dump_before{RefusalDumpLines(file)};

    // One byte of the seed id in the metadata of the key at m/0'/0'/3': that key now claims an
    // earlier seed the wallet does not hold, which the pool's top-up must extend. Free pages may
    // keep stale copies of the record; each is flipped alike.
    DataStream pattern;
    pattern << std::string{"m/0'/0'/3'"};
    pattern.write(MakeByteSpan(seed_id));
    const std::string needle{reinterpret_cast<const char*>(pattern.data()), pattern.size()};
    std::string damaged{original};
    int flipped{0};
    for (size_t at = damaged.find(needle); at != std::string::npos; at = damaged.find(needle, at + 1)) {
        damaged[at + needle.size() - seed_id.size() + 3] ^= 0x01;
        ++flipped;
    }
    ASSERT_GT(flipped, 0);
    RefusalWriteBytes(file, damaged);
    const std::vector<std::string> dump_damaged{RefusalDumpLines(file)};
    ASSERT_EQ(dump_damaged.size(), dump_before.size());
    int differing{0};
    for (size_t i = 0; i < dump_before.size(); ++i) differing += dump_before[i] != dump_damaged[i];
    EXPECT_EQ(differing, 1);

    // Each refusal names the file and its cause, writes nothing and keeps no handle on it; also
    // with a larger pool, whose top-up would extend the intact chain first.
    const std::string refusal{strprintf("%d Wallet loading failed. Error loading %s: DeriveNewChildKey: seed not found", RPC_ERR_WALLET, fs::PathToString(file))};
    for (const std::string pool : {"20", "60"}) {
        gArgs.ForceSetArg("-keypool", pool);
        for (int attempt = 0; attempt < 2; ++attempt) {
            SCOPED_TRACE(pool + " keys, attempt " + std::to_string(attempt));
            EXPECT_EQ(RefusalMessage(node.Error("loadwallet", JsonArgs("leg"))), refusal);
            EXPECT_TRUE(RefusalFileBytes(file) == damaged);
            EXPECT_FALSE(node.GetWallet("leg"));
            fsbridge::FileLock probe{dir / ".walletlock"};
            EXPECT_TRUE(probe.TryLock()) << probe.GetReason();
        }
    }
    gArgs.ForceSetArg("-keypool", "20");
    EXPECT_EQ(RefusalDumpLines(file), dump_damaged);

    // The file as it was: it loads, with the wallet's seed.
    RefusalWriteBytes(file, original);
    EXPECT_EQ(RefusalMessage(node.Error("loadwallet", JsonArgs("leg"))), "no error");
    const std::shared_ptr<CWallet> wallet{node.GetWallet("leg")};
    ASSERT_TRUE(wallet);
    EXPECT_EQ(wallet->GetLegacyScriptPubKeyMan()->GetHDChain().seed_id, seed_id);
}

TEST(WalletRefusal, ACreationThatFailsLeavesNoDirectoryBehind)
{
    WalletRpcNode node{WalletRpcNodeOptions{.args = {{"-paytxfee", "lots"}}}};
    fs::create_directories(node.WalletDir() / "there");
    struct Row {
        std::string name;
        bool dir_stays;
    };
    for (const Row& row : {Row{"new", false}, Row{"deeper/new", false}, Row{"there", true}}) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(RefusalMessage(node.Error("createwallet", JsonArgs(row.name))),
                  strprintf("%d Wallet creation failed. Invalid amount for -paytxfee=<amount>: 'lots'", RPC_ERR_WALLET));
        const fs::path first{*fs::PathFromString(row.name).begin()};
        EXPECT_EQ(fs::exists(node.WalletDir() / first), row.dir_stays);
        EXPECT_FALSE(node.GetWallet(row.name));
    }
    EXPECT_TRUE(fs::exists(node.WalletDir()));
}
