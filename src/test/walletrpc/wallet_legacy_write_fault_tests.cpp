// A legacy wallet whose log (or whole directory) cannot be written: every new address is
// refused with the wallet and the system's cause, and memory keeps only what its file holds.

#include <test/wallet/util/bdb_full_volume.h>
#include <test/wallet/util/fault_injecting_database.h>
#include <test/util/log_capture.h>
#include <test/util/log_messages.h>
#include <test/walletrpc/wallet_rpc_node.h>
#include <test/walletrpc/write_fault_sweep.h>

#include <key_io.h>
#include <rpc/protocol.h>
#include <script/script.h>
#include <univalue/univalue.h>
#include <util/fs.h>
#include <util/translation.h>
#include <util/time.h>
#include <wallet/db.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <gtest/gtest.h>

#include <functional>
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

/** A legacy wallet "leg" with a labelled address, unloaded once its volume is full: its records
 *  are kept in its log. The address, or empty where the unload gave no warning. */
std::string UnloadedOnAFullVolume(WalletRpcNode& node, wallet_test::BerkeleyFullVolume& volume)
{
    node.Call("createwallet", JsonArgs("leg", false, false, UniValue{}, false, false));
    const std::string address{node.CallWallet("leg", "getnewaddress", JsonArgs("kept")).get_str()};
    volume.Fill(node.WalletDir());
    const UniValue unloaded{node.Call("unloadwallet", JsonArgs("leg"))};
    EXPECT_EQ(unloaded["warnings"].size(), 1u) << unloaded.write();
    return unloaded["warnings"].size() == 1 ? address : std::string{};
}

//! The loaded wallet holds the address with its label; then it is unloaded.
void ExpectKept(WalletRpcNode& node, const std::string& address)
{
    const UniValue info{node.CallWallet("leg", "getaddressinfo", JsonArgs(address))};
    EXPECT_TRUE(info["ismine"].get_bool());
    EXPECT_EQ(info["labels"].write(), "[\"kept\"]");
    node.Call("unloadwallet", JsonArgs("leg"));
}

/** The unloaded wallet "leg" opened again over a store whose refusals the test sets; null
 *  (with a failure) when it does not open. */
std::shared_ptr<CWallet> OpenOverFaults(WalletRpcNode& node, wallet_test::FaultInjectingDatabase*& db)
{
    DatabaseOptions options;
    options.must_exist = true;
    DatabaseStatus status;
    bilingual_str error;
    std::unique_ptr<WalletDatabase> inner{MakeDatabase(node.WalletDir() / "leg", options, status, error)};
    EXPECT_TRUE(inner) << error.original;
    if (!inner) return nullptr;
    auto faulty{std::make_unique<wallet_test::FaultInjectingDatabase>(std::move(inner))};
    db = faulty.get();
    std::vector<bilingual_str> warnings;
    std::shared_ptr<CWallet> wallet{CWallet::Create(node.Context(), "leg", std::move(faulty), 0, error, warnings)};
    EXPECT_TRUE(wallet) << error.original;
    return wallet;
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
    // Its chain notifications hold the wallet: a wallet no loader holds is released so.
    wallet->m_chain_handler.reset();
}

/** A person's full disk: a legacy wallet asked for addresses until it refuses and then for a
 *  top-up, after which the chain flushes, a block comes, and the node shuts down. Nothing may
 *  throw into the scheduler or the shutdown; with room again every address a call returned
 *  loads with its label. */
TEST(LegacyWriteFault, AChainFlushABlockAndAShutdownAfterARefusedTopUpEndNothing)
{
    LogCapture log;
    wallet_test::BerkeleyFullVolume volume;
    WalletRpcNode node{WalletRpcNodeOptions{.args = {{"-deprecatedrpc", "create_bdb"}}}};
    node.Call("createwallet", JsonArgs("leg", false, false, UniValue{}, false, false));
    std::map<std::string, std::string> labels;
    for (const std::string label : {"room 1", "room 2"}) labels[node.CallWallet("leg", "getnewaddress", JsonArgs(label)).get_str()] = label;
    volume.Fill(node.WalletDir());
    std::string refusal;
    for (int i = 0; i < 2000 && refusal.empty(); ++i) {
        const std::string label{strprintf("a%d", i)};
        const std::string got{Outcome(node, "getnewaddress", JsonArgs(label))};
        if (got.starts_with("\"")) {
            labels[got.substr(1, got.size() - 2)] = label;
        } else {
            refusal = got;
        }
    }
    EXPECT_NE(refusal.find("[leg]"), std::string::npos) << refusal;
    EXPECT_NE(Outcome(node, "keypoolrefill", JsonArgs(100)).find("Cannot commit changes for wallet [leg]"), std::string::npos);

    // A flush (the periodic one, or the shutdown's first) closes the file's handle, and the
    // chain's flush that follows stores the best block, as the scheduler calls it.
    std::shared_ptr<CWallet> wallet{node.GetWallet("leg")};
    node.Loader().flush();
    EXPECT_NO_THROW(wallet->chainStateFlushed(ChainstateRole::NORMAL, node.Chain().getTipLocator()));
    EXPECT_FALSE(test_util::MessagesFrom(log, "Error: Wallet [leg] could not store its best block (").empty());
    // A block paying the wallet, whose record cannot be stored: the wallet stops following,
    // the node goes on.
    ASSERT_FALSE(labels.empty());
    test_chain::BlockOptions paying;
    paying.coinbase_script = GetScriptForDestination(DecodeDestination(labels.begin()->first));
    paying.time = static_cast<uint32_t>(std::max<int64_t>(GetTime(), node.Tip()->GetBlockTime() + 1));
    EXPECT_NO_THROW(node.MineAndSubmit({}, paying));
    EXPECT_TRUE(wallet->m_chain_sync_stopped);
    // The shutdown's flushes and close.
    EXPECT_NO_THROW({
        node.Loader().flush();
        wallet->chainStateFlushed(ChainstateRole::NORMAL, node.Chain().getTipLocator());
        node.Loader().stop();
    });

    // The unload waits for the last reference.
    wallet.reset();
    volume.Free();
    node.Call("unloadwallet", JsonArgs("leg"));
    node.Call("loadwallet", JsonArgs("leg"));
    for (const auto& [address, label] : labels) {
        const UniValue info{node.CallWallet("leg", "getaddressinfo", JsonArgs(address))};
        EXPECT_TRUE(info["ismine"].get_bool()) << address;
        EXPECT_EQ(info["labels"].write(), "[\"" + label + "\"]") << address;
    }
    node.Call("unloadwallet", JsonArgs("leg"));
}

//! A path longer than the system takes: refused naming the wallet and the cause.
TEST(LegacyWriteFault, ABackupToAPathTooLongIsRefusedNamingTheWallet)
{
    WalletRpcNode node{WalletRpcNodeOptions{.args = {{"-deprecatedrpc", "create_bdb"}}}};
    node.Call("createwallet", JsonArgs("leg", false, false, UniValue{}, false, false));
    const std::string path{fs::PathToString(node.WalletDir()) + "/" + std::string(10000, 'b')};
    const std::string answer{Outcome(node, "backupwallet", JsonArgs(path))};
    EXPECT_TRUE(answer.starts_with(strprintf("%d Error: Wallet backup failed! Wallet [leg] could not be copied to ", RPC_ERR_WALLET))) << answer.substr(0, 200);
    EXPECT_TRUE(answer.ends_with("File name too long (36)")) << answer.substr(answer.size() - 200);
    node.Call("unloadwallet", JsonArgs("leg"));
}

/** The wallet's own volume is full while the destination has room: the refusal says that the
 *  wallet's own file could not be written. */
TEST(LegacyWriteFault, ABackupWhoseOwnFileCannotBeWrittenSaysSo)
{
    wallet_test::BerkeleyFullVolume volume;
    WalletRpcNode node{WalletRpcNodeOptions{.args = {{"-deprecatedrpc", "create_bdb"}}}};
    node.Call("createwallet", JsonArgs("leg", false, false, UniValue{}, false, false));
    // Pages the file lacks: a label stored through the log only.
    node.CallWallet("leg", "getnewaddress", JsonArgs("unflushed"));
    volume.Fill(node.WalletDir(), "/leg/");
    const fs::path dest{node.DataDir() / "leg.bak"};
    EXPECT_EQ(Outcome(node, "backupwallet", JsonArgs(fs::PathToString(dest))),
              strprintf("%d Error: Wallet backup failed! Wallet [leg] could not be copied to %s: the wallet's own file could not be written before the copy (No space left on device)",
                        RPC_ERR_WALLET, fs::PathToString(dest)));
    EXPECT_FALSE(fs::exists(dest));
    volume.Free();
    EXPECT_EQ(Outcome(node, "backupwallet", JsonArgs(fs::PathToString(dest))), "null");
    node.Call("unloadwallet", JsonArgs("leg"));
}

/** Unloaded on a full volume (its records kept in its log), the wallet is loaded again while
 *  the volume is still full: the refusal names the full volume and keeps the file, which loads
 *  whole once there is room. */
TEST(LegacyWriteFault, ALoadOnTheStillFullVolumeNamesItAndKeepsTheFile)
{
    wallet_test::BerkeleyFullVolume volume;
    WalletRpcNode node{WalletRpcNodeOptions{.args = {{"-deprecatedrpc", "create_bdb"}}}};
    const std::string address{UnloadedOnAFullVolume(node, volume)};
    ASSERT_FALSE(address.empty());

    const std::string refusal{Outcome(node, "loadwallet", JsonArgs("leg"))};
    EXPECT_NE(refusal.find("Its volume is full (No space left on device): the wallet's file and its log are kept as they are, and it loads once there is room again."),
              std::string::npos) << refusal;
    EXPECT_EQ(refusal.find("newer version of Berkeley DB"), std::string::npos) << refusal;

    volume.Free();
    node.Call("loadwallet", JsonArgs("leg"));
    ExpectKept(node, address);
}

/** Unloaded on a full volume, its records kept in its log, the wallet is migrated once there
 *  is room: the file is recovered from its log first, and every address comes along. */
TEST(LegacyWriteFault, AMigrationOfAFileWhoseRecordsAreInItsLogRecoversItFirst)
{
    wallet_test::BerkeleyFullVolume volume;
    WalletRpcNode node{WalletRpcNodeOptions{.args = {{"-deprecatedrpc", "create_bdb"}}}};
    const std::string address{UnloadedOnAFullVolume(node, volume)};
    ASSERT_FALSE(address.empty());
    volume.Free();

    const std::string migrated{Outcome(node, "migratewallet", JsonArgs("leg"))};
    EXPECT_NE(migrated.find("\"wallet_name\":\"leg\""), std::string::npos) << migrated;
    ExpectKept(node, address);
}

/** Unloaded on a full volume, its records kept in its log, the wallet is migrated while the
 *  volume is still full: the recovery that would put the records into the file cannot write,
 *  and the refusal names the full volume, not a file that was not flushed; with room the
 *  migration then takes every address along. */
TEST(LegacyWriteFault, AMigrationOnTheStillFullVolumeNamesItAndKeepsTheFile)
{
    wallet_test::BerkeleyFullVolume volume;
    WalletRpcNode node{WalletRpcNodeOptions{.args = {{"-deprecatedrpc", "create_bdb"}}}};
    const std::string address{UnloadedOnAFullVolume(node, volume)};
    ASSERT_FALSE(address.empty());

    const std::string refusal{Outcome(node, "migratewallet", JsonArgs("leg"))};
    EXPECT_NE(refusal.find("Its volume is full (No space left on device): the wallet's file and its log are kept as they are"), std::string::npos) << refusal;
    EXPECT_EQ(refusal.find("LSNs are not reset"), std::string::npos) << refusal;

    volume.Free();
    const std::string migrated{Outcome(node, "migratewallet", JsonArgs("leg"))};
    EXPECT_NE(migrated.find("\"wallet_name\":\"leg\""), std::string::npos) << migrated;
    ExpectKept(node, address);
}

/** A flags record the file refuses: the call refuses naming the wallet, and memory keeps the
 *  flags the file holds, the blank flag a new seed would clear among them. */
TEST(LegacyWriteFault, FlagsWhoseRecordIsRefusedStayAsTheFileHasThem)
{
    struct Row {
        std::string name;
        //! With room, before the refusal.
        std::function<void(CWallet&)> prepare;
        std::function<void(CWallet&)> change;
        uint64_t flag;
        std::string refusal;
    };
    const std::string cause{": writing wallet flags failed: wallet [leg] could not store its flags (the write was refused)"};
    const std::vector<Row> rows{
        {"a new seed clears the blank flag", {},
         [](CWallet& w) {
             std::lock_guard<RecursiveMutex> lock(w.m_wallet_mutex);
             w.GetOrCreateLegacyScriptPubKeyMan()->GenerateNewSeed();
         },
         WALLET_FLAG_BLANK_WALLET, "UnsetWalletFlagWithDB" + cause},
        {"a flag set", {}, [](CWallet& w) { w.SetWalletFlag(WALLET_FLAG_AVOID_REUSE); }, WALLET_FLAG_AVOID_REUSE, "SetWalletFlag" + cause},
        {"a flag unset", [](CWallet& w) { w.SetWalletFlag(WALLET_FLAG_AVOID_REUSE); },
         [](CWallet& w) { w.UnsetWalletFlag(WALLET_FLAG_AVOID_REUSE); }, WALLET_FLAG_AVOID_REUSE, "UnsetWalletFlagWithDB" + cause},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        WalletRpcNode node{WalletRpcNodeOptions{.args = {{"-deprecatedrpc", "create_bdb"}}}};
        // Blank: no keys, no seed.
        ASSERT_EQ(node.Error("createwallet", JsonArgs("leg", false, true, UniValue{}, false, false)).write(), "null");
        node.Call("unloadwallet", JsonArgs("leg"));
        wallet_test::FaultInjectingDatabase* db{nullptr};
        const std::shared_ptr<CWallet> wallet{OpenOverFaults(node, db)};
        ASSERT_TRUE(wallet);
        if (row.prepare) row.prepare(*wallet);
        const uint64_t before{wallet->GetWalletFlags()};

        db->refused_writes = {"flags"};
        std::string what;
        try {
            row.change(*wallet);
        } catch (const std::runtime_error& e) {
            what = e.what();
        }
        EXPECT_EQ(what, row.refusal);
        EXPECT_EQ(wallet->GetWalletFlags(), before);
        // The file says the same.
        uint64_t stored{0};
        EXPECT_EQ(wallet->GetDatabase().MakeBatch()->Read(DBKeys::FLAGS, stored), DatabaseRead::FOUND);
        EXPECT_EQ(stored, before);
        // As a shutdown would: no loader holds this wallet.
        wallet->Close();
        wallet->m_chain_handler.reset();
    }
}

/** The writes of a kept key refused after its reservation: the key goes back to the pool
 *  with its entry still stored, so the pool's reads go on, and with room the call succeeds. */
TEST(LegacyWriteFault, AKeyWhoseKeepIsRefusedGoesBackToThePoolItsEntryStillStored)
{
    struct Row {
        std::string name;
        std::function<util::Result<CTxDestination>(CWallet&)> call;
    };
    const std::vector<Row> rows{
        {"an address", [](CWallet& w) { return w.GetNewDestination(OutputType::BECH32, "kept"); }},
        {"a change address", [](CWallet& w) { return w.GetNewChangeDestination(OutputType::BECH32); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        WalletRpcNode node{WalletRpcNodeOptions{.args = {{"-deprecatedrpc", "create_bdb"}}}};
        node.Call("createwallet", JsonArgs("leg", false, false, UniValue{}, false, false));
        node.Call("unloadwallet", JsonArgs("leg"));
        wallet_test::FaultInjectingDatabase* db{nullptr};
        const std::shared_ptr<CWallet> wallet{OpenOverFaults(node, db)};
        ASSERT_TRUE(wallet);
        const auto pool_size{[&] {
            std::lock_guard<RecursiveMutex> lock(wallet->m_wallet_mutex);
            return wallet->GetKeyPoolSize();
        }};
        const unsigned int before{pool_size()};

        // The flags rewrite that follows the key's script record.
        db->refused_writes = {"flags"};
        std::string what;
        try {
            (void)row.call(*wallet);
        } catch (const std::runtime_error& e) {
            what = e.what();
        }
        EXPECT_EQ(what, "UnsetWalletFlagWithDB: writing wallet flags failed: wallet [leg] could not store its flags (the write was refused)");
        EXPECT_EQ(pool_size(), before);
        EXPECT_NO_THROW(wallet->GetOldestKeyPoolTime());

        db->refused_writes.clear();
        EXPECT_TRUE(row.call(*wallet));
        EXPECT_NO_THROW(wallet->GetOldestKeyPoolTime());
        wallet->Close();
        wallet->m_chain_handler.reset();
    }
}

TEST(LegacyWriteFault, AnUnlockWhosePoolCannotBeRefilledStillUnlocks)
{
    wallet_test::BerkeleyFullVolume volume;
    WalletRpcNode node{WalletRpcNodeOptions{.args = {{"-deprecatedrpc", "create_bdb"}, {"-keypool", "5"}}}};
    walletrpc_test::IdleTimers timers;
    RPCSetTimerInterface(&timers);
    node.Call("createwallet", JsonArgs("leg", false, false, UniValue{}, false, false));
    node.CallWallet("leg", "encryptwallet", JsonArgs("pw"));
    // Addresses taken while locked leave the pool short, and the volume is full at the unlock.
    for (int i = 0; i < 3; ++i) node.CallWallet("leg", "getnewaddress");
    volume.Fill(node.WalletDir());
    EXPECT_EQ(Outcome(node, "walletpassphrase", JsonArgs("pw", 60)), "null");
    EXPECT_GT(node.CallWallet("leg", "getwalletinfo")["unlocked_until"].getInt<int64_t>(), 0);
    // Its keys sign: an unlock in effect, not only in its answer.
    const std::string address{node.CallWallet("leg", "getaddressesbylabel", JsonArgs("")).getKeys().at(0)};
    const std::string dumped{Outcome(node, "dumpprivkey", JsonArgs(address))};
    EXPECT_EQ(dumped.front(), '"') << dumped;
    volume.Free();
    node.Call("unloadwallet", JsonArgs("leg"));
    RPCUnsetTimerInterface(&timers);
}
