// A legacy wallet whose log (or whole directory) cannot be written: every new address is
// refused with the wallet and the system's cause, and memory keeps only what its file holds.

#include <test/wallet/util/bdb_full_volume.h>
#include <test/wallet/util/fault_injecting_database.h>
#include <test/walletrpc/wallet_rpc_node.h>

#include <rpc/protocol.h>
#include <univalue/univalue.h>
#include <util/fs.h>
#include <util/translation.h>
#include <wallet/db.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/wallet.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace wallet;
using walletrpc_test::JsonArgs;
using walletrpc_test::WalletRpcNode;
using walletrpc_test::WalletRpcNodeOptions;

namespace {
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

} // namespace

TEST(LegacyWriteFault, ANewAddressWhoseRecordsCannotBeWrittenIsRefusedAndNotHeld)
{
    const std::string top_up_refused{strprintf("%d Error during keypool top up. Cannot commit changes for wallet [leg] (No space left on device)", RPC_ERR_WALLET)};
    const std::string erase_refused{strprintf("%d Error: wallet [leg] could not store its new address (No space left on device)", RPC_ERR_WALLET)};
    struct Row {
        std::string name;
        //! The part of the path of the files that cannot be written.
        std::string full;
        //! The pool filled before the disk is: the call's top-up then writes nothing, and the
        //! first write is the pool entry's erase.
        bool pool_filled;
        std::string refusal;
    };
    const std::vector<Row> rows{
        {"the log cannot grow, a key to add", "/database/log.", false, top_up_refused},
        {"the volume is full, a key to add", "", false, top_up_refused},
        {"the log cannot grow, the pool full", "/database/log.", true, erase_refused},
        {"the volume is full, the pool full", "", true, erase_refused},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        wallet_test::BerkeleyFullVolume volume;
        WalletRpcNode node{WalletRpcNodeOptions{.args = {{"-deprecatedrpc", "create_bdb"}}}};
        node.Call("createwallet", JsonArgs("leg", false, false, UniValue{}, false, false));
        std::map<std::string, std::string> labels;
        const std::string first{node.CallWallet("leg", "getnewaddress", JsonArgs("first")).get_str()};
        labels[first] = "first";
        if (row.pool_filled) node.CallWallet("leg", "keypoolrefill");
        const KeyState before{KeysOf(node)};

        volume.Fill(node.WalletDir(), row.full);
        for (const std::string label : {"refused", "refused again"}) {
            EXPECT_EQ(Outcome(node, "getnewaddress", JsonArgs(label)), row.refusal);
        }
        // Nothing the file lacks stays in memory: no key, no counter moved, no pool entry.
        EXPECT_TRUE(KeysOf(node) == before);
        EXPECT_EQ(Outcome(node, "getaddressesbylabel", JsonArgs("refused")), strprintf("%d No addresses with label refused", RPC_ERR_INVALID_LABEL));

        // With room again the next address is stored whole, and nothing was handed out twice.
        volume.Free();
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

TEST(LegacyWriteFault, ANewAddressWhoseAddressBookEntryIsRefusedIsNotHandedOut)
{
    WalletRpcNode node{WalletRpcNodeOptions{.args = {{"-deprecatedrpc", "create_bdb"}}}};
    node.Call("createwallet", JsonArgs("leg", false, false, UniValue{}, false, false));
    node.Call("unloadwallet", JsonArgs("leg"));
    DatabaseOptions options;
    options.must_exist = true;
    DatabaseStatus status;
    bilingual_str error;
    std::unique_ptr<WalletDatabase> inner{MakeDatabase(node.WalletDir() / "leg", options, status, error)};
    ASSERT_TRUE(inner) << error.original;
    auto faulty{std::make_unique<wallet_test::FaultInjectingDatabase>(std::move(inner))};
    wallet_test::FaultInjectingDatabase& db{*faulty};
    std::vector<bilingual_str> warnings;
    const std::shared_ptr<CWallet> wallet{CWallet::Create(node.Context(), "leg", std::move(faulty), 0, error, warnings)};
    ASSERT_TRUE(wallet) << error.original;
    const auto book_size{[&] {
        std::lock_guard<RecursiveMutex> lock(wallet->m_wallet_mutex);
        return wallet->m_address_book.size();
    }};
    const size_t before{book_size()};

    // The pool entry's erase is stored, the entry's label is not: no address, none in the book.
    for (const std::string refused : {"purpose", "name"}) {
        SCOPED_TRACE(refused);
        db.refused_writes = {refused};
        std::string what;
        try {
            wallet->GetNewDestination(OutputType::BECH32, "refused");
        } catch (const KeyWriteError& e) {
            what = e.what();
        }
        EXPECT_EQ(what, "Error: wallet [leg] could not store its new address (the write was refused)");
        EXPECT_EQ(book_size(), before);
    }
    db.refused_writes.clear();
    const util::Result<CTxDestination> stored{wallet->GetNewDestination(OutputType::BECH32, "stored")};
    ASSERT_TRUE(stored);
    {
        std::lock_guard<RecursiveMutex> lock(wallet->m_wallet_mutex);
        const CAddressBookEntry* entry{wallet->FindAddressBookEntry(*stored)};
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->GetLabel(), "stored");
    }
    // No loader holds this wallet, so no shutdown closes its environment: closed here, as a
    // shutdown would.
    wallet->Close();
}
