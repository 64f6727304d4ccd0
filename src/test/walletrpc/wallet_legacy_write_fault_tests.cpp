// A legacy wallet whose log (or whole directory) cannot be written: every new address is
// refused with the wallet and the system's cause, and memory keeps only what its file holds.

#include <test/walletrpc/wallet_rpc_node.h>

#include <rpc/protocol.h>
#include <univalue/univalue.h>
#include <util/fs.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/wallet.h>

#include <db.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

using namespace wallet;
using walletrpc_test::JsonArgs;
using walletrpc_test::WalletRpcNode;
using walletrpc_test::WalletRpcNodeOptions;

namespace {
//! Which writes the library's system calls fail with ENOSPC, as a full volume does.
enum class Full { NOTHING, LOG, DIRECTORY };
std::atomic<Full> g_full{Full::NOTHING};
//! The wallets directory of the running test, as the kernel names it.
std::string g_full_dir;

bool WriteFails(int fd)
{
    if (g_full == Full::NOTHING) return false;
    char target[4096];
    const std::string link{"/proc/self/fd/" + std::to_string(fd)};
    const ssize_t n{readlink(link.c_str(), target, sizeof(target))};
    if (n <= 0) return false;
    const std::string path(target, n);
    if (path.rfind(g_full_dir, 0) != 0) return false;
    return g_full == Full::DIRECTORY || path.find("/database/log.") != std::string::npos;
}

ssize_t FullWrite(int fd, const void* data, size_t size)
{
    if (WriteFails(fd)) {
        errno = ENOSPC;
        return -1;
    }
    return write(fd, data, size);
}

ssize_t FullPwrite(int fd, const void* data, size_t size, off_t offset)
{
    if (WriteFails(fd)) {
        errno = ENOSPC;
        return -1;
    }
    return pwrite(fd, data, size, offset);
}

std::string Outcome(WalletRpcNode& node, const std::string& method, const UniValue& params)
{
    try {
        return node.CallWallet("leg", method, params).write();
    } catch (const UniValue& error) {
        return strprintf("%d %s", error["code"].getInt<int>(), error["message"].get_str());
    }
}

//! What the wallet holds in memory of its keys: the file must give the same after a load.
struct KeyState {
    size_t keys;
    uint32_t external_counter;
    uint32_t internal_counter;
    unsigned int pool;
    bool operator==(const KeyState&) const = default;
};

KeyState KeysOf(WalletRpcNode& node)
{
    const std::shared_ptr<CWallet> wallet{node.GetWallet("leg")};
    LegacyScriptPubKeyMan& spkm{*wallet->GetLegacyScriptPubKeyMan()};
    const CHDChain& chain{spkm.GetHDChain()};
    return {spkm.GetKeys().size(), chain.nExternalChainCounter, chain.nInternalChainCounter, spkm.GetKeyPoolSize()};
}

class LegacyWriteFault : public ::testing::Test
{
protected:
    LegacyWriteFault()
    {
        db_env_set_func_write(FullWrite);
        db_env_set_func_pwrite(FullPwrite);
    }
    ~LegacyWriteFault() override
    {
        g_full = Full::NOTHING;
        db_env_set_func_write(nullptr);
        db_env_set_func_pwrite(nullptr);
    }
};
} // namespace

TEST_F(LegacyWriteFault, ANewAddressWhoseRecordsCannotBeWrittenIsRefusedAndNotHeld)
{
    const std::string top_up_refused{strprintf("%d Error during keypool top up. Cannot commit changes for wallet [leg] (No space left on device)", RPC_ERR_WALLET)};
    const std::string erase_refused{strprintf("%d Error: wallet [leg] could not store its new address (No space left on device)", RPC_ERR_WALLET)};
    struct Row {
        std::string name;
        Full full;
        //! The pool filled before the disk is: the call's top-up then writes nothing, and the
        //! first write is the pool entry's erase.
        bool pool_filled;
        std::string refusal;
    };
    const std::vector<Row> rows{
        {"the log cannot grow, a key to add", Full::LOG, false, top_up_refused},
        {"the volume is full, a key to add", Full::DIRECTORY, false, top_up_refused},
        {"the log cannot grow, the pool full", Full::LOG, true, erase_refused},
        {"the volume is full, the pool full", Full::DIRECTORY, true, erase_refused},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        WalletRpcNode node{WalletRpcNodeOptions{.args = {{"-deprecatedrpc", "create_bdb"}}}};
        g_full_dir = fs::PathToString(fs::canonical(node.WalletDir()));
        node.Call("createwallet", JsonArgs("leg", false, false, UniValue{}, false, false));
        std::map<std::string, std::string> labels;
        const std::string first{node.CallWallet("leg", "getnewaddress", JsonArgs("first")).get_str()};
        labels[first] = "first";
        if (row.pool_filled) node.CallWallet("leg", "keypoolrefill");
        const KeyState before{KeysOf(node)};

        g_full = row.full;
        for (const std::string label : {"refused", "refused again"}) {
            EXPECT_EQ(Outcome(node, "getnewaddress", JsonArgs(label)), row.refusal);
        }
        // Nothing the file lacks stays in memory: no key, no counter moved, no pool entry.
        EXPECT_TRUE(KeysOf(node) == before);
        EXPECT_EQ(Outcome(node, "getaddressesbylabel", JsonArgs("refused")), strprintf("%d No addresses with label refused", RPC_ERR_INVALID_LABEL));

        // With room again the next address is stored whole, and nothing was handed out twice.
        g_full = Full::NOTHING;
        const std::string later{node.CallWallet("leg", "getnewaddress", JsonArgs("later")).get_str()};
        EXPECT_NE(later, first);
        labels[later] = "later";
        // Filled as the load fills it.
        node.CallWallet("leg", "keypoolrefill");
        const KeyState held{KeysOf(node)};
        EXPECT_EQ(node.Call("unloadwallet", JsonArgs("leg")).write(), "{}");
        // A normal close still leaves the file standing alone: it loads without its log.
        fs::remove_all(node.WalletDir() / "leg" / "database");
        node.Call("loadwallet", JsonArgs("leg"));
        EXPECT_TRUE(KeysOf(node) == held);
        for (const auto& [address, label] : labels) {
            const UniValue info{node.CallWallet("leg", "getaddressinfo", JsonArgs(address))};
            EXPECT_TRUE(info["ismine"].get_bool()) << address;
            EXPECT_EQ(info["labels"].write(), "[\"" + label + "\"]") << address;
        }
        const std::string next{node.CallWallet("leg", "getnewaddress").get_str()};
        EXPECT_EQ(labels.count(next), 0u);
        node.Call("unloadwallet", JsonArgs("leg"));
    }
}
