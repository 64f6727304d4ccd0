// Wallets the node refuses to create or load: the refusal names the wallet and its cause, and
// what was on disk before stays as it was.

#include <test/walletrpc/wallet_rpc_node.h>

#include <chainparams.h>
#include <clientversion.h>
#include <common/args.h>
#include <crypto/common.h>
#include <key_io.h>
#include <rpc/protocol.h>
#include <serialize.h>
#include <streams.h>
#include <test/util/command_output.h>
#include <test/wallet/util/fault_injecting_database.h>
#include <test/wallet/util/wallet_test_util.h>
#include <univalue/univalue.h>
#include <util/fs.h>
#include <wallet/bdb.h>
#include <wallet/crypter.h>
#include <wallet/db.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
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

/** A new file of the format in the directory, for records written by hand. */
std::unique_ptr<WalletDatabase> NewDatabase(const fs::path& dir, DatabaseFormat format)
{
    DatabaseOptions options;
    options.required_format = format;
    options.must_create = true;
    DatabaseStatus status;
    bilingual_str error;
    std::unique_ptr<WalletDatabase> db{MakeDatabase(dir, options, status, error)};
    EXPECT_TRUE(db) << error.original;
    return db;
}

std::string RefusalMessage(const UniValue& error) { return error.isNull() ? "no error" : strprintf("%d %s", error["code"].getInt<int>(), error["message"].get_str()); }

/** Replaces every copy of from in bytes (free pages may keep stale ones); how many there were. */
int RefusalReplaceAll(std::string& bytes, const std::string& from, const std::string& to)
{
    int count{0};
    for (size_t at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + 1)) {
        bytes.replace(at, from.size(), to);
        ++count;
    }
    return count;
}

std::string RefusalSerialized(const auto& obj)
{
    DataStream stream;
    stream << obj;
    return {reinterpret_cast<const char*>(stream.data()), stream.size()};
}

/** Whether another process gets the directory's lock, as a second node loading the wallet would. */
bool RefusalLockFreeElsewhere(const fs::path& lock_file)
{
    const std::string probe{"import fcntl, os, struct, sys\n"
                            "fd = os.open(sys.argv[1], os.O_RDWR)\n"
                            "try:\n"
                            "    fcntl.fcntl(fd, fcntl.F_OFD_SETLK, struct.pack('hhqqi', fcntl.F_WRLCK, 0, 0, 0, 0))\n"
                            "    print('free')\n"
                            "except OSError:\n"
                            "    print('held')\n"};
    return test_util::CommandOutput("python3 -c \"" + probe + "\" '" + fs::PathToString(lock_file) + "'") == "free\n";
}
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

TEST(WalletRefusal, LegacyWalletWhoseTopUpFailsPartWayIsRefusedUntouched)
{
    WalletRpcNode node{WalletRpcNodeOptions{.args = {{"-deprecatedrpc", "create_bdb"}}}};
    // A fixed seed, so that the record damaged below is the same key in every run.
    std::array<unsigned char, 32> secret{};
    for (size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<unsigned char>(0x52 + 3 * i);
    CKey seed;
    seed.Set(secret.begin(), secret.end(), true);
    node.Call("createwallet", JsonArgs("leg", false, true, UniValue{}, false, false));
    node.CallWallet("leg", "sethdseed", JsonArgs(true, EncodeSecret(seed)));

    // The key record that sorts last (its type can change without breaking the file's order)
    // and the chain record as they are stored.
    CPubKey last;
    KeyOriginInfo origin;
    CHDChain chain;
    {
        const std::shared_ptr<CWallet> wallet{node.GetWallet("leg")};
        ASSERT_TRUE(wallet);
        LegacyScriptPubKeyMan& spkm{*wallet->GetLegacyScriptPubKeyMan()};
        for (const CKeyID& id : spkm.GetKeys()) {
            CPubKey pubkey;
            ASSERT_TRUE(spkm.GetPubKey(id, pubkey));
            if (!last.IsValid() || std::lexicographical_compare(last.begin(), last.end(), pubkey.begin(), pubkey.end())) last = pubkey;
        }
        ASSERT_TRUE(spkm.GetKeyOrigin(last.GetID(), origin));
        chain = spkm.GetHDChain();
    }
    // An internal key, so that the top-up's new external key is gathered before the failure.
    ASSERT_EQ(origin.path.size(), 3u);
    ASSERT_EQ(origin.path[1], 0x80000001u);
    const uint32_t index{origin.path[2] & 0x7fffffff};
    node.Call("unloadwallet", JsonArgs("leg"));
    const fs::path dir{node.WalletDir() / "leg"};
    const fs::path file{dir / "wallet.dat"};
    const std::vector<std::string> dump_before{RefusalDumpLines(file)};

    // Two records changed: the key's type no longer reads as a key, so the load does not hold
    // it, while its metadata stays; the chain's internal counter points back at it. The top-up
    // derives that key again, and its metadata, which must be new, is already stored.
    std::string damaged{RefusalFileBytes(file)};
    const std::string key_record{RefusalSerialized(std::make_pair(std::string{"key"}, last))};
    ASSERT_GT(RefusalReplaceAll(damaged, key_record, RefusalSerialized(std::make_pair(std::string{"kez"}, last))), 0);
    CHDChain pointing_back{chain};
    pointing_back.nInternalChainCounter = index;
    ASSERT_GT(RefusalReplaceAll(damaged, RefusalSerialized(chain), RefusalSerialized(pointing_back)), 0);
    RefusalWriteBytes(file, damaged);
    const std::vector<std::string> dump_damaged{RefusalDumpLines(file)};
    ASSERT_EQ(dump_damaged.size(), dump_before.size());
    int differing{0};
    for (size_t i = 0; i < dump_before.size(); ++i) differing += dump_before[i] != dump_damaged[i];
    EXPECT_EQ(differing, 2);

    // One key more of each chain: the external one succeeds, then the internal one fails.
    gArgs.ForceSetArg("-keypool", "21");
    const std::string refusal{strprintf("%d Wallet loading failed. Error loading %s: GenerateNewKey: AddKey failed", RPC_ERR_WALLET, fs::PathToString(file))};
    for (int attempt = 0; attempt < 3; ++attempt) {
        SCOPED_TRACE(attempt);
        EXPECT_EQ(RefusalMessage(node.Error("loadwallet", JsonArgs("leg"))), refusal);
        EXPECT_TRUE(RefusalFileBytes(file) == damaged);
        EXPECT_FALSE(node.GetWallet("leg"));
        {
            fsbridge::FileLock probe{dir / ".walletlock"};
            EXPECT_TRUE(probe.TryLock()) << probe.GetReason();
        }
        EXPECT_TRUE(RefusalLockFreeElsewhere(dir / ".walletlock"));
    }
    gArgs.ForceSetArg("-keypool", "20");
    EXPECT_EQ(RefusalDumpLines(file), dump_damaged);
}

TEST(WalletRefusal, LegacyTopUpThatTheDatabaseRefusesKeepsTheFile)
{
    WalletRpcNode node{WalletRpcNodeOptions{.args = {{"-deprecatedrpc", "create_bdb"}}}};
    node.Call("createwallet", JsonArgs("leg", false, false, UniValue{}, false, false));
    node.Call("unloadwallet", JsonArgs("leg"));
    const fs::path dir{node.WalletDir() / "leg"};
    const fs::path file{dir / "wallet.dat"};
    const std::string original{RefusalFileBytes(file)};
    const std::vector<std::string> dump_before{RefusalDumpLines(file)};

    // The load's top-up adds one key to each chain. A failure met while its records are gathered
    // writes nothing; one of the database while they are written rolls them back, and the
    // refused load puts back the file that the rolled-back pages reached.
    const std::string commit_refused{"Error during keypool top up. Cannot commit changes for wallet [leg]"};
    struct Row {
        std::string name;
        std::function<void(wallet_test::FaultInjectingDatabase&)> fault;
        std::string cause;
    };
    const std::vector<Row> rows{
        {"a new key's metadata cannot be looked up", [](auto& db) { db.failed_reads = {"keymeta"}; }, "GenerateNewKey: AddKey failed"},
        {"the transaction does not begin", [](auto& db) { db.refuse_begin = true; }, commit_refused},
        {"the first record written is refused", [](auto& db) { db.refused_writes = {"key"}; }, commit_refused},
        {"a record after others is refused", [](auto& db) { db.refused_writes = {"keymeta"}; }, commit_refused},
        {"the commit is refused", [](auto& db) { db.refuse_commit = true; }, commit_refused},
    };
    gArgs.ForceSetArg("-keypool", "21");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RefusalWriteBytes(file, original);
        DatabaseOptions options;
        options.must_exist = true;
        DatabaseStatus status;
        bilingual_str error;
        std::unique_ptr<WalletDatabase> inner{MakeDatabase(dir, options, status, error)};
        ASSERT_TRUE(inner) << error.original;
        auto db{std::make_unique<wallet_test::FaultInjectingDatabase>(std::move(inner))};
        row.fault(*db);
        std::vector<bilingual_str> warnings;
        std::string cause;
        try {
            EXPECT_FALSE(CWallet::Create(node.Context(), "leg", std::move(db), 0, error, warnings));
        } catch (const std::runtime_error& e) {
            cause = e.what();
        }
        EXPECT_EQ(cause, row.cause);
        EXPECT_TRUE(RefusalFileBytes(file) == original);
        EXPECT_EQ(RefusalDumpLines(file), dump_before);
        fsbridge::FileLock probe{dir / ".walletlock"};
        EXPECT_TRUE(probe.TryLock()) << probe.GetReason();
    }

    // Without a fault the same top-up is stored.
    RefusalWriteBytes(file, original);
    EXPECT_EQ(RefusalMessage(node.Error("loadwallet", JsonArgs("leg"))), "no error");
    EXPECT_EQ(node.CallWallet("leg", "getwalletinfo")["keypoolsize"].getInt<int>(), 21);
    gArgs.ForceSetArg("-keypool", "20");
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

TEST(WalletRefusal, ARefusedLoadNamesTheWalletFile)
{
    WalletRpcNode node;
    node.Call("createwallet", JsonArgs("named"));
    node.Call("unloadwallet", JsonArgs("named"));
    const fs::path file{node.WalletDir() / "named" / "wallet.dat"};
    gArgs.ForceSetArg("-paytxfee", "lots");
    EXPECT_EQ(RefusalMessage(node.Error("loadwallet", JsonArgs("named"))),
              strprintf("%d Wallet loading failed. Error loading %s: Invalid amount for -paytxfee=<amount>: 'lots'", RPC_ERR_WALLET, fs::PathToString(file)));
    gArgs.LockSettings([](common::Settings& settings) { settings.forced_values.erase("paytxfee"); });
    // Without the refused option the same file loads.
    EXPECT_EQ(RefusalMessage(node.Error("loadwallet", JsonArgs("named"))), "no error");
}

TEST(WalletRefusal, AFileWhoseCreationDidNotFinishIsRefusedAndTheNodeLives)
{
    // What a cut inside a creation leaves: nothing but the empty table, or some of the first
    // records and neither keys nor descriptors. A load never sets a wallet up on such a file.
    WalletRpcNode node;
    const auto records = [](std::optional<uint64_t> flags, bool master_key = false) {
        return [flags, master_key](const fs::path& dir) {
            std::unique_ptr<WalletDatabase> db{NewDatabase(dir, DatabaseFormat::SQLITE)};
            ASSERT_TRUE(db);
            std::unique_ptr<DatabaseBatch> batch{db->MakeBatch()};
            ASSERT_TRUE(batch->Write(DBKeys::VERSION, CLIENT_VERSION));
            ASSERT_TRUE(batch->Write(DBKeys::MINVERSION, int{FEATURE_LATEST}));
            if (flags) ASSERT_TRUE(batch->Write(DBKeys::FLAGS, *flags));
            if (master_key) {
                CMasterKey key;
                key.vchCryptedKey.assign(WALLET_CRYPTO_KEY_SIZE + 16, 0x5a);
                key.vchSalt.assign(WALLET_CRYPTO_SALT_SIZE, 0xa5);
                ASSERT_TRUE(batch->Write(std::make_pair(DBKeys::MASTER_KEY, uint32_t{1}), key));
            }
            batch.reset();
            db->Close();
        };
    };
    // By hand with the tool: the wallet's application id and an empty table.
    const auto hand_made = [](const fs::path& dir) {
        fs::create_directories(dir);
        const int32_t app_id{static_cast<int32_t>(ReadBE32(Params().MessageStart().data()))};
        EXPECT_EQ(wallet_test::Sql(dir / "wallet.dat", strprintf("PRAGMA application_id=%d; CREATE TABLE main(key BLOB PRIMARY KEY, value BLOB);", app_id)), "");
    };
    // A Berkeley DB file without a record.
    const auto empty_legacy = [](const fs::path& dir) {
        std::unique_ptr<WalletDatabase> db{NewDatabase(dir, DatabaseFormat::BERKELEY)};
        ASSERT_TRUE(db);
        db->MakeBatch().reset();
        db->Close();
    };
    struct Row {
        std::string name;
        std::function<void(const fs::path&)> make;
        //! What the refusal says the file holds; empty: it loads.
        std::string holds;
    };
    const std::string unfinished{"%d Wallet loading failed. Error loading wallet [%s]: its creation did not finish (its file %s holds %s and no keys or descriptors). "
                                 "The file holds nothing of value: remove the %s, or create the wallet again under another name"};
    const std::vector<Row> rows{
        {"flags", records(WALLET_FLAG_DESCRIPTORS), "its flags"},
        // A creation with a passphrase cut after its encryption and before its keys.
        {"encrypted", records(WALLET_FLAG_DESCRIPTORS, /*master_key=*/true), "its flags and its encryption key"},
        {"noflags", records(std::nullopt), "no flags"},
        {"handmade", hand_made, "no flags"},
        {"emptylegacy", empty_legacy, "no flags"},
        // The unnamed wallet's file lies beside the other wallets: only the file is to go.
        {"", records(WALLET_FLAG_DESCRIPTORS), "its flags"},
        // Those are whole without keys, and load as they always did.
        {"blank", records(WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK_WALLET), ""},
        {"nokeys", records(WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_DISABLE_PRIVATE_KEYS), ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path dir{row.name.empty() ? node.WalletDir() : node.WalletDir() / row.name};
        const fs::path file{dir / "wallet.dat"};
        row.make(dir);
        const std::string bytes{RefusalFileBytes(file)};
        if (row.holds.empty()) {
            EXPECT_EQ(RefusalMessage(node.Error("loadwallet", JsonArgs(row.name))), "no error");
            continue;
        }
        for (int attempt = 0; attempt < 2; ++attempt) {
            EXPECT_EQ(RefusalMessage(node.Error("loadwallet", JsonArgs(row.name))),
                      strprintf(unfinished, RPC_ERR_WALLET, row.name.empty() ? "default wallet" : row.name, fs::PathToString(file), row.holds,
                                (row.name.empty() ? "file " + fs::PathToString(file) : "folder " + fs::PathToString(dir))));
            EXPECT_TRUE(RefusalFileBytes(file) == bytes);
            EXPECT_FALSE(node.GetWallet(row.name));
        }
        // Nor does a creation of the name replace the file: whoever removes it decides.
        EXPECT_EQ(RefusalMessage(node.Error("createwallet", JsonArgs(row.name))),
                  strprintf("%d Wallet file verification failed. Failed to create database path '%s'. Database already exists.", RPC_ERR_WALLET, fs::PathToString(dir)));
        EXPECT_TRUE(RefusalFileBytes(file) == bytes);
    }
    // An empty file, what a cut before the creation's first write leaves, holds no earlier run's
    // records: a creation of the name makes the wallet in it.
    fs::create_directories(node.WalletDir() / "empty");
    RefusalWriteBytes(node.WalletDir() / "empty" / "wallet.dat", "");
    EXPECT_EQ(RefusalMessage(node.Error("createwallet", JsonArgs("empty"))), "no error");
    // The node goes on serving.
    EXPECT_EQ(node.Call("listwallets").write(), "[\"blank\",\"nokeys\",\"empty\"]");
}

TEST(WalletRefusal, ACreationWhoseFirstTransactionIsRefusedLeavesNoRecord)
{
    // The new file's first record and its flags are written in one transaction: refused, or cut,
    // it leaves nothing, never a file of some records that a load could take for a wallet.
    WalletRpcNode node;
    struct Row {
        std::string name;
        uint64_t flags;
    };
    for (const Row& row : {Row{"blank", WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK_WALLET}, Row{"keys", WALLET_FLAG_DESCRIPTORS},
                           Row{"keyless", WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_DISABLE_PRIVATE_KEYS}}) {
        SCOPED_TRACE(row.name);
        const fs::path dir{node.WalletDir() / row.name};
        std::unique_ptr<WalletDatabase> inner{NewDatabase(dir, DatabaseFormat::SQLITE)};
        ASSERT_TRUE(inner);
        auto db{std::make_unique<wallet_test::FaultInjectingDatabase>(std::move(inner))};
        db->refuse_commit = true;
        bilingual_str error;
        std::vector<bilingual_str> warnings;
        std::shared_ptr<CWallet> wallet;
        try {
            wallet = CWallet::Create(node.Context(), row.name, std::move(db), row.flags, error, warnings);
        } catch (const std::runtime_error&) {
        }
        EXPECT_FALSE(wallet);
        wallet.reset();
        EXPECT_EQ(wallet_test::Rows(dir / "wallet.dat"), "");
    }
}

// Another program's file where a wallet's data file would be: another application id, SQLite
// tables without "main" (of the wallet's id or of id 0, the empty database among them), a
// Berkeley DB file without a database "main". A load and a creation of the name refuse it as no
// wallet file, naming it, and never write into it: the tools read what that program stored.
// Only a file of this program's marks is called a creation that did not finish.
TEST(WalletRefusal, AnotherProgramsFileIsNoWalletAndIsNeverWritten)
{
    WalletRpcNode node{walletrpc_test::WalletRpcNodeOptions{.args = {{"-deprecatedrpc", "create_bdb"}}}};
    const int32_t app_id{static_cast<int32_t>(ReadBE32(Params().MessageStart().data()))};
    const auto sqlite_file = [](const std::string& statements) {
        return [statements](const fs::path& file) { EXPECT_EQ(wallet_test::Sql(file, statements), ""); };
    };
    const auto bdb_file = [](const fs::path& file) {
        const std::string dump{"VERSION=3\nformat=print\ntype=btree\ndatabase=notes\nHEADER=END\n keep\n me\nDATA=END\n"};
        EXPECT_EQ(test_util::CommandOutput("printf '" + dump + "' | db5.3_load '" + fs::PathToString(file) + "' 2>&1").value_or("(no tool)"), "");
    };
    const std::string sqlite_notes{"SELECT t FROM notes"};
    const std::string bdb_notes{"db5.3_dump -p -s notes"};
    struct Row {
        std::string name;
        std::function<void(const fs::path&)> make;
        //! How the file is read back: an SQL statement, or a dump command.
        std::string read_back;
        //! The refusals of loadwallet and createwallet.
        std::string load, create;
    };
    const auto not_recognized = [&](const std::string& name) {
        return strprintf("%d Wallet file verification failed. Failed to load database path '%s'. Data is not in recognized format.", RPC_ERR_WALLET_NOT_FOUND,
                         fs::PathToString(node.WalletDir() / name));
    };
    const auto not_a_wallet = [&](const std::string& name) {
        return strprintf("%d Wallet file verification failed. Failed to create database path '%s'. Its data file %s is not a wallet file (another program's, or "
                         "not whole) and is left as it is: create the wallet under another name, or move that file away first.",
                         RPC_ERR_WALLET, fs::PathToString(node.WalletDir() / name), fs::PathToString(node.WalletDir() / name / "wallet.dat"));
    };
    const auto exists = [&](const std::string& name) {
        return strprintf("%d Wallet file verification failed. Failed to create database path '%s'. Database already exists.", RPC_ERR_WALLET,
                         fs::PathToString(node.WalletDir() / name));
    };
    const auto no_table = [&](const std::string& name) {
        const std::string file{fs::PathToString(node.WalletDir() / name / "wallet.dat")};
        return strprintf("%d Wallet file verification failed. SQLiteDatabase: %s is not a wallet file: it holds no table \"main\". It is left as it is.\n",
                         RPC_ERR_WALLET, file);
    };
    const std::vector<Row> rows{
        {"otherid", sqlite_file("PRAGMA application_id=1234567; CREATE TABLE notes(t TEXT); INSERT INTO notes VALUES('keep me');"), sqlite_notes,
         not_recognized("otherid"), not_a_wallet("otherid")},
        {"ownid", sqlite_file(strprintf("PRAGMA application_id=%d; CREATE TABLE notes(t TEXT); INSERT INTO notes VALUES('keep me');", app_id)), sqlite_notes,
         no_table("ownid"), exists("ownid")},
        // Made and emptied: one page, of application id 0, as a bare lock's commit would leave.
        {"idzero", sqlite_file("CREATE TABLE notes(t TEXT); DROP TABLE notes;"), "PRAGMA page_count", not_recognized("idzero"), not_a_wallet("idzero")},
        {"ownidzero", sqlite_file(strprintf("PRAGMA application_id=%d; CREATE TABLE notes(t TEXT); DROP TABLE notes;", app_id)), "PRAGMA page_count",
         no_table("ownidzero"), exists("ownidzero")},
        {"otherbdb", bdb_file, bdb_notes,
         strprintf("%d Wallet loading failed. Error loading %s: BerkeleyDatabase: %s is not a wallet file: it holds no database \"main\" (No such file or "
                   "directory). It is left as it is.",
                   RPC_ERR_WALLET, fs::PathToString(node.WalletDir() / "otherbdb" / "wallet.dat"), fs::PathToString(node.WalletDir() / "otherbdb" / "wallet.dat")),
         exists("otherbdb")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path dir{node.WalletDir() / row.name};
        const fs::path file{dir / "wallet.dat"};
        fs::create_directories(dir);
        row.make(file);
        const std::string bytes{RefusalFileBytes(file)};
        ASSERT_FALSE(bytes.empty());
        const auto read_back = [&] {
            return row.read_back.starts_with("db5.3") ? test_util::CommandOutput(row.read_back + " '" + fs::PathToString(file) + "' 2>&1").value_or("(no tool)")
                                                      : wallet_test::Sql(file, row.read_back);
        };
        const std::string held{read_back()};
        EXPECT_EQ(RefusalMessage(node.Error("loadwallet", JsonArgs(row.name))), row.load);
        EXPECT_EQ(RefusalMessage(node.Error("createwallet", JsonArgs(row.name))), row.create);
        EXPECT_FALSE(node.GetWallet(row.name));
        EXPECT_TRUE(RefusalFileBytes(file) == bytes);
        EXPECT_EQ(read_back(), held);
        const std::vector<std::string> names{fs::PathToString(dir / "wallet.dat-journal"), fs::PathToString(LoadCopyPath(file))};
        for (const std::string& name : names) EXPECT_FALSE(fs::exists(fs::PathFromString(name))) << name;
    }
    EXPECT_EQ(wallet_test::Sql(node.WalletDir() / "otherid" / "wallet.dat", "SELECT t FROM notes"), "keep me\n");

    // An empty data file holds nothing, whoever made it: a load says so and how to make the
    // wallet, and a creation of the name makes it there, of either kind.
    for (const bool descriptors : {true, false}) {
        const std::string name{descriptors ? "empty" : "emptylegacy"};
        SCOPED_TRACE(name);
        fs::create_directories(node.WalletDir() / name);
        RefusalWriteBytes(node.WalletDir() / name / "wallet.dat", "");
        EXPECT_EQ(RefusalMessage(node.Error("loadwallet", JsonArgs(name))),
                  strprintf("%d Wallet file verification failed. Failed to load database path '%s'. Its data file %s is empty: a creation cut short before its "
                            "first write leaves it so, and it holds nothing. Create the wallet again under this name, which makes it in that file, or remove "
                            "the file.",
                            RPC_ERR_WALLET_NOT_FOUND, fs::PathToString(node.WalletDir() / name), fs::PathToString(node.WalletDir() / name / "wallet.dat")));
        EXPECT_EQ(RefusalMessage(node.Error("createwallet", JsonArgs(name, false, false, UniValue{}, false, descriptors))), "no error");
        EXPECT_EQ(node.CallWallet(name, "getwalletinfo")["descriptors"].get_bool(), descriptors);
    }
    EXPECT_EQ(node.Call("listwallets").write(), "[\"empty\",\"emptylegacy\"]");
}
