// The wallet's manager set and the addresses it hands out: set-up, activation, the signer's
// descriptors, new and reserved destinations and the key pool.
#include <common/args.h>
#include <test/util/signer_script.h>
#include <test/util/thrown_text.h>
#include <test/wallet/util/fault_injecting_database.h>
#include <test/wallet/util/wallet_test_util.h>

#include <key_io.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <util/strencodings.h>
#include <wallet/bdb.h>
#include <wallet/bdb_ro.h>
#include <wallet/external_signer_scriptpubkeyman.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace wallet;
using wallet_test::FaultInjectingDatabase;

namespace {
// The one root key behind the seeded wallets. The seed is fixed, so Expanded can derive the same
// scripts again apart from the wallet; the key is built on first use and shared after that.
const CExtKey& Master()
{
    static const CExtKey master{[] {
        CExtKey m;
        m.SetSeed(std::vector<std::byte>(32, std::byte{3}));
        return m;
    }()};
    return master;
}

/** Wallets on files behind the fault-injecting database. */
class SpkmSetTest : public wallet_test::WalletDirTest
{
protected:
    // Key derivation needs this context. As a member of the fixture it outlives the wallets, which
    // are locals of the test bodies.
    ECC_Context ecc;

    // The name serves as both wallet name and path, so wallets with different names in one test
    // have separate files. m_db moves on to the newest of them.
    std::unique_ptr<CWallet> MakeWallet(uint64_t flags, const std::string& name = "w")
    {
        auto db = std::make_unique<FaultInjectingDatabase>(wallet_test::UnsyncedFileDatabase(WalletPath(name)));
        m_db = db.get();
        auto wallet = std::make_unique<CWallet>(nullptr, name, std::move(db));
        // Set before any manager exists, so a set-up derives positions 0 to 4 and the tests can
        // count on a pool of five.
        wallet->m_keypool_lookahead = 5;
        wallet->InitWalletFlags(flags);
        return wallet;
    }
    // Gives a wallet with one manager for each pairing of four output types with receive and
    // change, eight in all, derived from Master().
    std::unique_ptr<CWallet> Seeded(const std::string& name = "w")
    {
        auto wallet = MakeWallet(WALLET_FLAG_DESCRIPTORS, name);
        // The guard refers to a mutex inside the heap object. Returning moves only the pointer, so
        // the guard can still release it afterwards.
        std::lock_guard<RecursiveMutex> lock(wallet->m_wallet_mutex);
        wallet->SetupDescriptorScriptPubKeyMans(Master());
        return wallet;
    }
    std::unique_ptr<CWallet> Legacy()
    {
        auto wallet = MakeWallet(0);
        std::lock_guard<RecursiveMutex> lock(wallet->m_wallet_mutex);
        // Raised before the manager is set up, so that its seed and keys are generated at the
        // newest feature level.
        wallet->SetMinVersion(FEATURE_LATEST);
        wallet->SetupLegacyScriptPubKeyMan();
        // A new manager can already make plain keys; the HD seed is forced in.
        EXPECT_TRUE(wallet->GetLegacyScriptPubKeyMan()->SetupGeneration(/*force=*/true));
        return wallet;
    }
    // Reads through a copy, so it can be used while the wallet has the file open. Only the final
    // newline is dropped; those between rows stay and matter to comparisons of several rows.
    std::string Sql(const std::string& statement)
    {
        std::string out{wallet_test::SqlOnCopy(SQLiteDataFile(WalletPath()), statement)};
        if (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }

    // Not owned, and valid only while the wallet made last is alive. Faults planted through it
    // affect that wallet alone.
    FaultInjectingDatabase* m_db{nullptr};
};

/** The script of the descriptor's text, parsed afresh, at a position; the master key derives
 *  its hardened steps. */
CScript Expanded(const std::string& text, int pos)
{
    FlatSigningProvider keys, out;
    std::string error;
    // The checksum can be demanded because the text comes from the descriptor's own ToString,
    // which appends one.
    auto desc = Parse(text, keys, error, /*require_checksum=*/true);
    EXPECT_TRUE(desc) << error;
    FlatSigningProvider master_keys;
    // Expand looks a private key up by the ID of its public key, so the root is filed under its
    // own ID.
    master_keys.keys[Master().key.GetPubKey().GetID()] = Master().key;
    std::vector<CScript> scripts;
    EXPECT_TRUE(desc->Expand(pos, master_keys, scripts, out)) << text;
    // A failed expansion gives an empty script, which then shows as a mismatch in the caller's
    // comparison.
    return scripts.empty() ? CScript{} : scripts.at(0);
}
} // namespace

TEST_F(SpkmSetTest, SeededWalletHandsOutWhatItsDescriptorsExpandTo)
{
    auto wallet = Seeded();
    std::lock_guard<RecursiveMutex> lock(wallet->m_wallet_mutex);
    EXPECT_EQ(wallet->GetAllScriptPubKeyMans().size(), 8u);
    EXPECT_EQ(wallet->GetActiveScriptPubKeyMans().size(), 8u);
    EXPECT_TRUE(wallet->IsHDEnabled());
    EXPECT_TRUE(wallet->CanGetAddresses(true));
    // Descriptor managers report no key pool time, so the wallet has no oldest one to give.
    EXPECT_FALSE(wallet->GetOldestKeyPoolTime().has_value());
    for (const OutputType type : OUTPUT_TYPES) {
        for (const bool internal : {false, true}) {
            SCOPED_TRACE(FormatOutputType(type) + (internal ? " change" : " receive"));
            auto* spkm = dynamic_cast<DescriptorScriptPubKeyMan*>(wallet->GetScriptPubKeyMan(type, internal));
            ASSERT_TRUE(spkm);
            EXPECT_EQ(wallet->IsInternalScriptPubKeyMan(spkm), internal);
            std::string text;
            {
                // The descriptor may only be read under the manager's own lock; the text is copied
                // out so that the lock is not held while addresses are handed out.
                std::lock_guard<RecursiveMutex> desc_lock(spkm->cs_desc_man);
                text = spkm->GetWalletDescriptor().descriptor->ToString();
            }
            // Five rounds use up exactly the positions derived at set-up. The destination of round
            // i must equal position i, which rules out skipped, repeated or reordered positions.
            for (int i = 0; i < 5; ++i) {
                const auto dest = internal ? wallet->GetNewChangeDestination(type) : wallet->GetNewDestination(type, "l" + std::to_string(i));
                ASSERT_TRUE(dest) << util::ResultErrorString(dest).original;
                EXPECT_EQ(GetScriptForDestination(*dest), Expanded(text, i)) << i;
                // With allow_change the lookup does not hide change entries, so a null result
                // means that there is no entry at all.
                const CAddressBookEntry* entry{wallet->FindAddressBookEntry(*dest, /*allow_change=*/true)};
                if (internal) {
                    EXPECT_EQ(entry, nullptr);
                } else {
                    ASSERT_NE(entry, nullptr);
                    EXPECT_EQ(entry->GetLabel(), "l" + std::to_string(i));
                    EXPECT_EQ(entry->m_purpose, AddressPurpose::RECEIVE);
                }
            }
        }
    }
    // The active records, read back with the tool: one per type and side, naming the manager.
    const std::string rows{Sql("SELECT hex(key) || '|' || hex(value) FROM main WHERE substr(key, 2, 6) = CAST('active' AS BLOB) ORDER BY key;")};
    // Byte 1 of a key is the length of the name, so the query's six bytes from position 2 are the
    // start of the name itself.
    std::string expected;
    // Built in the order the query sorts by: both names are 17 bytes long, "e" comes before "i",
    // and the type byte decides within a side.
    for (const std::string side : {"activeexternalspk", "activeinternalspk"}) {
        for (const OutputType type : OUTPUT_TYPES) {
            if (!expected.empty()) expected += '\n';
            // A key is the name followed by one byte for the type, and the value is the manager's
            // ID. ToUpper matches the capitals of SQLite's hex().
            expected += ToUpper(wallet_test::Ser(side, static_cast<uint8_t>(type)) + "|" +
                                wallet_test::Ser(wallet->GetScriptPubKeyMan(type, side == "activeinternalspk")->GetID()));
        }
    }
    EXPECT_EQ(rows, expected);
}

TEST_F(SpkmSetTest, LegacyWalletOneManagerUnderThreeTypes)
{
    auto wallet = Legacy();
    std::lock_guard<RecursiveMutex> lock(wallet->m_wallet_mutex);
    EXPECT_EQ(wallet->GetAllScriptPubKeyMans().size(), 1u);
    EXPECT_EQ(wallet->GetActiveScriptPubKeyMans().size(), 1u);
    EXPECT_EQ(wallet->GetScriptPubKeyMan(OutputType::BECH32M, false), nullptr);
    EXPECT_EQ(wallet->GetScriptPubKeyMan(OutputType::BECH32M, true), nullptr);
    // The answer is optional: a single manager that serves receiving and change belongs to neither
    // side, so there is no value rather than false.
    EXPECT_FALSE(wallet->IsInternalScriptPubKeyMan(wallet->GetLegacyScriptPubKeyMan()).has_value());
    for (const OutputType type : {OutputType::LEGACY, OutputType::P2SH_SEGWIT, OutputType::BECH32}) {
        EXPECT_EQ(wallet->GetScriptPubKeyMan(type, false), wallet->GetLegacyScriptPubKeyMan());
        EXPECT_EQ(wallet->GetScriptPubKeyMan(type, true), wallet->GetLegacyScriptPubKeyMan());
        const auto dest = wallet->GetNewDestination(type, "");
        ASSERT_TRUE(dest);
        EXPECT_EQ(wallet->IsMine(*dest), ISMINE_SPENDABLE);
        // The manager is registered under three types and two sides, yet a script leads to it
        // once, because the result is a set.
        EXPECT_EQ(wallet->GetScriptPubKeyMans(GetScriptForDestination(*dest)).size(), 1u);
    }
    // One manager counted once though entered six times.
    EXPECT_EQ(wallet->GetKeyPoolSize(), wallet->GetLegacyScriptPubKeyMan()->GetKeyPoolSize());
    // Counted before the refused request, to show that the label "x" leaves no entry behind when
    // no address comes out.
    const size_t book{wallet->m_address_book.size()};
    const auto refused = wallet->GetNewDestination(OutputType::BECH32M, "x");
    ASSERT_FALSE(refused);
    EXPECT_EQ(util::ResultErrorString(refused).original, "Error: No bech32m addresses available.");
    EXPECT_EQ(wallet->m_address_book.size(), book);
    // The change path finds the missing manager by itself and gives the same text as the receiving
    // path.
    const auto change = wallet->GetNewChangeDestination(OutputType::BECH32M);
    EXPECT_EQ(util::ResultErrorString(change).original, "Error: No bech32m addresses available.");
}

TEST_F(SpkmSetTest, ReadOnlyFileGetsADataOnlyManager)
{
    // A real Berkeley DB file holding a legacy key, written by the read-write back-end.
    const CKey key{wallet_test::FixedKey(5)};
    {
        // Everything about the writing back-end stays in this block, so the file is closed and
        // released before the reader opens it.
        DatabaseStatus status;
        bilingual_str error;
        auto db = MakeBerkeleyDatabase(WalletPath("old"), {}, status, error);
        ASSERT_TRUE(db) << error.original;
        {
            WalletBatch batch(*db);
            ASSERT_TRUE(batch.WriteMinVersion(FEATURE_LATEST));
            ASSERT_TRUE(batch.WriteKey(key.GetPubKey(), key.GetPrivKey(), CKeyMetadata{1'600'000'000}));
        }
        // Closed explicitly so that the records are in the file itself when the read-only reader
        // parses it.
        db->Close();
    }
    // Opened by the read-only reader, whose format name alone decides the manager kind.
    DatabaseStatus status;
    bilingual_str error;
    // The reader is given the data file, whereas the writing back-end above was given the wallet's
    // directory.
    auto ro = MakeBerkeleyRODatabase(WalletPath("old") / "wallet.dat", {}, status, error);
    ASSERT_TRUE(ro) << error.original;
    ASSERT_EQ(ro->Format(), "bdb_ro");
    CWallet wallet(nullptr, "old", std::move(ro));
    std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
    ASSERT_EQ(WalletBatch(wallet.GetDatabase()).LoadWallet(&wallet), DBErrors::LOADED);
    const LegacyDataSPKM* data{wallet.GetLegacyDataSPKM()};
    ASSERT_NE(data, nullptr);
    // The full legacy manager derives from the data-only one, so the lookup for the base type
    // succeeds while the one for the full type finds nothing.
    EXPECT_EQ(wallet.GetLegacyScriptPubKeyMan(), nullptr);
    EXPECT_TRUE(data->HaveKey(key.GetPubKey().GetID()));
    // The file's own key is known to the data manager, yet no script leads to it.
    EXPECT_TRUE(wallet.GetScriptPubKeyMans(GetScriptForDestination(PKHash(key.GetPubKey()))).empty());
    EXPECT_EQ(wallet.GetAllScriptPubKeyMans().size(), 1u);
}

TEST_F(SpkmSetTest, LockedWalletSetsUpNothing)
{
    auto wallet = MakeWallet(WALLET_FLAG_DESCRIPTORS);
    std::lock_guard<RecursiveMutex> lock(wallet->m_wallet_mutex);
    // An empty master key entry is enough to make the wallet count as encrypted and locked; no
    // passphrase is involved.
    wallet->SetMasterKey(1, CMasterKey{});
    CExtKey master;
    master.SetSeed(std::vector<std::byte>(32, std::byte{3}));
    WalletBatch batch(wallet->GetDatabase());
    // The exception comes before any manager is registered, so the set checked below is still
    // empty.
    EXPECT_EQ(ThrownText<std::runtime_error>([&] { wallet->SetupDescriptorScriptPubKeyMan(batch, master, OutputType::BECH32, false); }),
              "SetupDescriptorScriptPubKeyMan: Wallet is locked, cannot setup new descriptors");
    EXPECT_TRUE(wallet->GetAllScriptPubKeyMans().empty());
}

TEST_F(SpkmSetTest, ARefusedSetUpLeavesNoScriptOfItsManagers)
{
    // Another HD key the wallet holds, as createwalletdescriptor's hdkey: its bech32 pair.
    CExtKey other;
    other.SetSeed(std::vector<std::byte>(32, std::byte{9}));
    // Works out the first five scripts of one side without asking the wallet, so they can be
    // looked up even when the managers that would own them are gone.
    const auto scripts_of = [&](bool internal) {
        std::vector<CScript> out;
        // The generated descriptor holds only the public root, so the private key has to be
        // supplied apart for its hardened steps.
        const WalletDescriptor generated{GenerateWalletDescriptor(other.Neuter(), OutputType::BECH32, internal)};
        FlatSigningProvider keys, ignored;
        keys.keys[other.key.GetPubKey().GetID()] = other.key;
        for (int i = 0; i < 5; ++i) {
            std::vector<CScript> each;
            EXPECT_TRUE(generated.descriptor->Expand(i, keys, each, ignored));
            out.push_back(each.at(0));
        }
        return out;
    };
    std::vector<CScript> scripts{scripts_of(false)};
    // Ten scripts in all: five for receiving, then five for change.
    for (const CScript& script : scripts_of(true)) scripts.push_back(script);
    // Both managers are made within one transaction, so a failure at the second has to undo the
    // first as well.
    const auto set_up_pair = [&](CWallet& wallet) {
        wallet.SetupDescriptorsInOneTransaction([&](WalletBatch& batch) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex) {
            for (const bool internal : {false, true}) wallet.SetupDescriptorScriptPubKeyMan(batch, other, OutputType::BECH32, internal);
        });
    };
    struct Row {
        // Also the wallet's name and path, so a row starts from a fresh file and not from what the
        // previous row stored.
        std::string name;
        std::function<void(FaultInjectingDatabase&)> fault;
        //! Through the eight managers of a seed with a further step, instead of the pair.
        bool seed_set;
    };
    const std::vector<Row> rows{
        // The first manager's own flags write, after its positions were derived.
        {"the flags write", [](FaultInjectingDatabase& db) { db.refused_writes = {"flags"}; }, false},
        // The first manager was registered and activated when the second is refused.
        {"the second manager's activation", [](FaultInjectingDatabase& db) { db.refused_writes = {"activeinternalspk"}; }, false},
        {"the commit", [](FaultInjectingDatabase& db) { db.refuse_commit = true; }, false},
        // As an encryption's due keys, or a creation: every manager made, the last step refused.
        {"the set-up's further step", [](FaultInjectingDatabase&) {}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto wallet = Seeded(row.name);
        std::lock_guard<RecursiveMutex> lock(wallet->m_wallet_mutex);
        // Holds the eight seeded managers by pointer, so the comparison afterwards notices a
        // manager added, dropped or replaced.
        const std::set<ScriptPubKeyMan*> before{wallet->GetAllScriptPubKeyMans()};
        // Planted only after seeding, whose own writes would otherwise be the ones refused.
        row.fault(*m_db);
        // In the seed row the further step returns false after eight managers were made from the
        // other key. Two of those are its bech32 pair, so the same ten scripts serve as the check
        // for that row too.
        EXPECT_THROW(row.seed_set ? wallet->SetupDescriptorScriptPubKeyMans(other, [](WalletBatch&) { return false; }) : set_up_pair(*wallet),
                     std::runtime_error);
        // Both faults are lifted whichever one the row planted, because the retry below must be
        // able to write and commit.
        m_db->refused_writes.clear();
        m_db->refuse_commit = false;
        EXPECT_EQ(wallet->GetAllScriptPubKeyMans(), before);
        // The wallet's own lookups of the refused managers' scripts find no manager, gone or not.
        for (const CScript& script : scripts) {
            EXPECT_TRUE(wallet->GetScriptPubKeyMans(script).empty()) << HexStr(script);
            EXPECT_EQ(wallet->IsMine(script), ISMINE_NO) << HexStr(script);
        }
        // Once writes pass the same set-up stores them, and then the wallet owns the scripts.
        set_up_pair(*wallet);
        // One owner per script, although the managers were set up twice in this wallet, first
        // refused and then stored.
        for (const CScript& script : scripts) EXPECT_EQ(wallet->GetScriptPubKeyMans(script).size(), 1u) << HexStr(script);
    }
}

TEST_F(SpkmSetTest, ASetUpStoresOneSliceAndTopsUpTheRestAfterItsCommit)
{
    // A look-ahead past one slice (10,000 positions) and a stop asked for: the set-up's own
    // transaction stores the first slice, and the rest, which the stop ends, never begins.
    auto wallet = MakeWallet(WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK_WALLET);
    // Five more than a slice: 10,005 splits into positions 0 to 9,999 and a remainder of 10,000 to
    // 10,004.
    wallet->m_keypool_lookahead = 10'005;
    wallet->m_closing = true;
    DescriptorScriptPubKeyMan* spkm;
    std::string text;
    {
        std::lock_guard<RecursiveMutex> lock(wallet->m_wallet_mutex);
        wallet->SetupDescriptorsInOneTransaction([&](WalletBatch& batch) EXCLUSIVE_LOCKS_REQUIRED(wallet->m_wallet_mutex) {
            // The wallet owns the manager, so the pointer taken inside the callback can be used
            // after the transaction has ended.
            spkm = wallet->SetupDescriptorScriptPubKeyMan(batch, Master(), OutputType::BECH32, false);
        });
        std::lock_guard<RecursiveMutex> desc_lock(spkm->cs_desc_man);
        text = spkm->GetWalletDescriptor().descriptor->ToString();
    }
    // Takes the wallet lock itself, because it is called outside the blocks that hold it.
    const auto mine = [&](int pos) {
        std::lock_guard<RecursiveMutex> lock(wallet->m_wallet_mutex);
        return wallet->IsMine(Expanded(text, pos)) != ISMINE_NO;
    };
    // The end of the range is exclusive: 10,000 means that 9,999 is the last position stored,
    // which the next two checks confirm from either side.
    EXPECT_EQ(spkm->GetEndRange(), 10'000);
    EXPECT_TRUE(mine(9'999));
    EXPECT_FALSE(mine(10'000));
    // Without the stop the ordinary top-up goes on from there.
    wallet->m_closing = false;
    {
        std::lock_guard<RecursiveMutex> lock(wallet->m_wallet_mutex);
        EXPECT_TRUE(wallet->TopUpKeyPool());
    }
    // No address was handed out, so the target is still the bare look-ahead, and the top-up adds
    // only the five positions left over.
    EXPECT_EQ(spkm->GetEndRange(), 10'005);
    EXPECT_TRUE(mine(10'004));
}

TEST_F(SpkmSetTest, ActivationAcrossSidesAndDeactivation)
{
    auto wallet = Seeded();
    std::lock_guard<RecursiveMutex> lock(wallet->m_wallet_mutex);
    int changed{0};
    // Connected after seeding, so the signals sent while the eight managers were set up are not
    // counted.
    auto connection = wallet->NotifyCanGetAddressesChanged.connect([&] { ++changed; });
    ScriptPubKeyMan* receive{wallet->GetScriptPubKeyMan(OutputType::BECH32, false)};
    const uint256 id{receive->GetID()};

    // Active for change now: gone from the receiving side.
    wallet->AddActiveScriptPubKeyMan(id, OutputType::BECH32, true);
    // The manager takes the change slot from the one that held it, and its receiving slot is left
    // empty rather than refilled.
    EXPECT_EQ(wallet->GetScriptPubKeyMan(OutputType::BECH32, true), receive);
    EXPECT_EQ(wallet->GetScriptPubKeyMan(OutputType::BECH32, false), nullptr);
    // One signal for the whole move, though two slots changed.
    EXPECT_EQ(changed, 1);
    // The uint8_t{2} is the number of BECH32 in the key; the record under it now names the moved
    // manager.
    EXPECT_EQ(Sql("SELECT hex(value) FROM main WHERE key = x'" + wallet_test::Ser(std::string{"activeinternalspk"}, uint8_t{2}) + "';"),
              ToUpper(wallet_test::Ser(id)));

    // Not the active one of that pair: no erasure, still a signal.
    const std::string before{Sql("SELECT count(*) FROM main;")};
    // With both erasures refused, an attempt to erase would throw. The next call passing therefore
    // shows that it does not touch the file.
    m_db->refused_erases = {"activeexternalspk", "activeinternalspk"};
    wallet->DeactivateScriptPubKeyMan(uint256::ONE, OutputType::BECH32, true);
    EXPECT_EQ(changed, 2);
    EXPECT_EQ(wallet->GetScriptPubKeyMan(OutputType::BECH32, true), receive);
    // The active one with its erasure refused: memory unchanged.
    EXPECT_EQ(ThrownText<std::runtime_error>([&] { wallet->DeactivateScriptPubKeyMan(id, OutputType::BECH32, true); }),
              "DeactivateScriptPubKeyMan: erasing active ScriptPubKeyMan id failed");
    // The record is erased before the slot is cleared; the other order would leave the wallet
    // without a manager that the file still lists as active.
    EXPECT_EQ(wallet->GetScriptPubKeyMan(OutputType::BECH32, true), receive);
    m_db->refused_erases.clear();
    wallet->DeactivateScriptPubKeyMan(id, OutputType::BECH32, true);
    EXPECT_EQ(wallet->GetScriptPubKeyMan(OutputType::BECH32, true), nullptr);
    EXPECT_EQ(Sql("SELECT count(*) FROM main WHERE key = x'" + wallet_test::Ser(std::string{"activeinternalspk"}, uint8_t{2}) + "';"), "0");
    // Still the wallet's manager, and still the owner of its scripts.
    EXPECT_EQ(wallet->GetScriptPubKeyMan(id), receive);
    EXPECT_EQ(before.empty(), false);

    // A refused activation write changes nothing in memory.
    m_db->refused_writes = {"activeexternalspk"};
    EXPECT_EQ(ThrownText<std::runtime_error>([&] { wallet->AddActiveScriptPubKeyMan(id, OutputType::BECH32, false); }),
              "AddActiveScriptPubKeyManWithDb: writing active ScriptPubKeyMan id failed: wallet [w] could not store its active descriptors (the write was refused)");
    // The receiving slot has been empty since the move above and stays so, as the write comes
    // before the change in memory.
    EXPECT_EQ(wallet->GetScriptPubKeyMan(OutputType::BECH32, false), nullptr);
    // Cut while the counter still exists: being declared later, it is destroyed before the wallet
    // that holds the slot.
    connection.disconnect();
}

TEST_F(SpkmSetTest, NotifiersForwardOncePerConnection)
{
    auto wallet = Seeded();
    std::lock_guard<RecursiveMutex> lock(wallet->m_wallet_mutex);
    int forwarded{0};
    auto connection = wallet->NotifyCanGetAddressesChanged.connect([&] { ++forwarded; });
    wallet->ConnectScriptPubKeyManNotifiers();
    // A second call does not replace the first one's connections but adds to them, so a caller
    // that connects twice hears a signal twice.
    wallet->ConnectScriptPubKeyManNotifiers();
    wallet->GetScriptPubKeyMan(OutputType::LEGACY, false)->NotifyCanGetAddressesChanged();
    // Exactly the two calls above account for the count, so seeding had made no forwarding
    // connection of its own.
    EXPECT_EQ(forwarded, 2);
    connection.disconnect();
}

TEST_F(SpkmSetTest, ReservationsKeepTheirManager)
{
    auto wallet = Seeded();
    std::lock_guard<RecursiveMutex> lock(wallet->m_wallet_mutex);
    ScriptPubKeyMan* change{wallet->GetScriptPubKeyMan(OutputType::BECH32, true)};
    // Measured before any reservation, as the baseline for the check that exactly one position is
    // used up at the end.
    const unsigned int pool{change->GetKeyPoolSize()};
    CTxDestination first;
    {
        // The block matters: a reservation that is not kept goes back to the pool when this object
        // is destroyed.
        ReserveDestination reserve(wallet.get(), OutputType::BECH32);
        const auto a = reserve.GetReservedDestination(true);
        const auto b = reserve.GetReservedDestination(false); // held: the same, no second reservation
        ASSERT_TRUE(a && b);
        EXPECT_EQ(*a, *b);
        first = *a;
    } // returned at destruction
    {
        ReserveDestination reserve(wallet.get(), OutputType::BECH32);
        // The position given back above is the next one handed out, so an abandoned reservation
        // leaves no gap.
        EXPECT_EQ(*reserve.GetReservedDestination(true), first);
        // Another manager becomes active for change; keeping goes to the one that reserved.
        wallet->AddActiveScriptPubKeyMan(wallet->GetScriptPubKeyMan(OutputType::BECH32, false)->GetID(), OutputType::BECH32, true);
        reserve.KeepDestination();
    }
    // One position fewer in the manager that made the reservation, although it no longer was the
    // active one when the destination was kept.
    EXPECT_EQ(change->GetKeyPoolSize(), pool - 1);
    ReserveDestination none(wallet.get(), OutputType::BECH32M);
    // Deactivated after the object was built, yet the request below is refused: the manager is
    // looked up when a destination is asked for, not at construction.
    wallet->DeactivateScriptPubKeyMan(wallet->GetScriptPubKeyMan(OutputType::BECH32M, true)->GetID(), OutputType::BECH32M, true);
    EXPECT_EQ(util::ResultErrorString(none.GetReservedDestination(true)).original, "Error: No bech32m addresses available.");
}

TEST_F(SpkmSetTest, TopUpGoesOnPastAFailingManager)
{
    auto wallet = MakeWallet(WALLET_FLAG_DESCRIPTORS);
    CExtKey master;
    master.SetSeed(std::vector<std::byte>(32, std::byte{3}));
    std::lock_guard<RecursiveMutex> lock(wallet->m_wallet_mutex);
    // Brings a descriptor in by the loading path, which registers the manager without deriving
    // anything, and then makes it active for receiving.
    const auto load = [&](const std::string& text, OutputType type) {
        FlatSigningProvider keys;
        std::string error;
        std::shared_ptr<Descriptor> parsed{Parse(text, keys, error, false)};
        EXPECT_TRUE(parsed) << error;
        // The arguments after the descriptor are creation time 1 and range start, range end and
        // next index 0, an empty range, so a later pool size comes from the top-up alone.
        WalletDescriptor desc(parsed, 1, 0, 0, 0);
        DescriptorScriptPubKeyMan& spkm = wallet->LoadDescriptorScriptPubKeyMan(desc.id, desc);
        // Private keys that Parse found in the text are handed over here; the text with only a
        // public key leaves this loop with nothing to do.
        for (const auto& [id, key] : keys.keys) spkm.AddDescriptorKey(key, key.GetPubKey());
        wallet->AddActiveScriptPubKeyMan(desc.id, type, false);
        return &spkm;
    };
    // Hardened steps below a public key cannot be derived; the other manager has its key.
    DescriptorScriptPubKeyMan* failing{load("pkh(" + EncodeExtPubKey(master.Neuter()) + "/0h/*)", OutputType::LEGACY)};
    DescriptorScriptPubKeyMan* good{load("wpkh(" + EncodeExtKey(master) + "/0/*)", OutputType::BECH32)};
    EXPECT_EQ(good->GetKeyPoolSize(), 0u);
    // A size of 0 falls back to the look-ahead of 5. The false result tells of the failing manager
    // even though the other one was filled.
    EXPECT_FALSE(wallet->TopUpKeyPool(0));
    EXPECT_EQ(failing->GetKeyPoolSize(), 0u);
    EXPECT_EQ(good->GetKeyPoolSize(), 5u);
}

TEST_F(SpkmSetTest, SignerDescriptorsReplies)
{
    test_util::SignerScript script;
    // A global argument, seen by whatever runs later in this process, so it is emptied again at
    // the end of the test.
    gArgs.ForceSetArg("-signer", script.command());
    CExtKey device;
    device.SetSeed(std::vector<std::byte>(32, std::byte{0x5a}));
    const CKeyID device_id{device.key.GetPubKey().GetID()};
    // A key's fingerprint is the first four bytes of its ID, and it has to agree between the
    // enumerate reply and the descriptors' origin.
    const std::string fingerprint{HexStr(Span<const unsigned char>{device_id.begin(), 4})};
    script.Reply("enumerate", "[{\"fingerprint\": \"" + fingerprint + "\", \"model\": \"dev\"}]");
    // Receive and change differ only in the step before the wildcard, 0 and 1.
    const std::string receive{"wpkh([" + fingerprint + "]" + EncodeExtPubKey(device.Neuter()) + "/0/*)"};
    const std::string change{"wpkh([" + fingerprint + "]" + EncodeExtPubKey(device.Neuter()) + "/1/*)"};
    std::string parse_error;
    {
        FlatSigningProvider keys;
        // The parser's own message is captured here, so the expected error below follows its
        // wording instead of repeating it.
        EXPECT_FALSE(Parse("wpkh(nonsense)", keys, parse_error, false));
    }
    struct Row {
        std::string name;
        std::string reply;
        bool refuse_commit;
        std::string error;
        size_t managers;
    };
    // In the row with two managers the signer sends three valid descriptors; raw(51) has no output
    // type, so no slot fits it and it is passed over without an error.
    const std::vector<Row> rows{
        {"not an object", "[]", false, "SetupDescriptorScriptPubKeyMans: Unexpected result", 0},
        {"receive missing", "{\"internal\": []}", false, "SetupDescriptorScriptPubKeyMans: Unexpected result", 0},
        {"receive not an array", "{\"receive\": \"x\", \"internal\": []}", false, "SetupDescriptorScriptPubKeyMans: Unexpected result", 0},
        {"one without output type skipped", "{\"receive\": [\"" + receive + "\", \"raw(51)\"], \"internal\": [\"" + change + "\"]}", false, "no error", 2},
        {"invalid descriptor", "{\"receive\": [\"wpkh(nonsense)\"], \"internal\": []}", false,
         "SetupDescriptorScriptPubKeyMans: Invalid descriptor \"wpkh(nonsense)\" (" + parse_error + ")", 0},
        // Memory as the file has it: no manager the file does not hold.
        {"commit refused", "{\"receive\": [\"" + receive + "\"], \"internal\": []}", true,
         "Error: cannot commit db transaction for descriptors setup: wallet [commit refused] could not store its new descriptors (the write was refused)", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto wallet = MakeWallet(WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_EXTERNAL_SIGNER, row.name);
        // Set once MakeWallet has stored the flags, so the refusal meets the descriptors'
        // transaction.
        m_db->refuse_commit = row.refuse_commit;
        script.Reply("getdescriptors", row.reply);
        std::lock_guard<RecursiveMutex> lock(wallet->m_wallet_mutex);
        // ThrownText gives "no error" when nothing is thrown, which lets the successful row share
        // this check with the failing ones.
        EXPECT_EQ(ThrownText<std::runtime_error>([&] { wallet->SetupDescriptorScriptPubKeyMans(); }), row.error);
        EXPECT_EQ(wallet->GetAllScriptPubKeyMans().size(), row.managers);
        if (row.managers == 2) {
            // The external signer flag decides the kind of manager, so the device's descriptors do
            // not end up in plain descriptor managers.
            EXPECT_TRUE(dynamic_cast<ExternalSignerScriptPubKeyMan*>(wallet->GetScriptPubKeyMan(OutputType::BECH32, true)));
            const auto dest = wallet->GetNewDestination(OutputType::BECH32, "");
            ASSERT_TRUE(dest);
            // The address leads back to the receiving manager alone; the change manager, from the
            // same device key, does not claim it.
            EXPECT_EQ(wallet->GetScriptPubKeyMans(GetScriptForDestination(*dest)), std::set<ScriptPubKeyMan*>{wallet->GetScriptPubKeyMan(OutputType::BECH32, false)});
        }
    }
    gArgs.ForceSetArg("-signer", "");
}
