/*
 * Checks the legacy key manager's derivation, keypool bookkeeping, upgrades and imports against
 * fixed keys and against the records in the wallet database. The fixture pairs a storage double
 * with the manager under test; Make or MakeHD builds a manager over the current storage, and a
 * reset must drop the manager before that storage. Tests act on the manager and then compare its
 * in-memory sets and maps with the stored records, and for storage on a file also with what the
 * sqlite3 tool reads. The keypool table puts each row through the same closing checks after the
 * row's own steps.
 */
#include <chainparams.h>
#include <key.h>
#include <key_io.h>
#include <outputtype.h>
#include <script/script.h>
#include <test/util/log_capture.h>
#include <test/wallet/util/fault_injecting_database.h>
#include <test/wallet/util/wallet_storage_double.h>
#include <test/wallet/util/wallet_test_util.h>
#include <util/chaintype.h>
#include <util/strencodings.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

using namespace wallet;
using wallet_test::FixedKey;
using wallet_test::WalletStorageDouble;

namespace {
// Bit 31 marks a hardened derivation step, so H | 5 is 5'.
constexpr uint32_t H{0x80000000};

// tools/gen_extkey_table.py legacy: the seed key of 32 bytes of 0x11.
const std::string MASTER_FINGERPRINT{"9036d15b"};
// Indexed by branch, then by index: MODEL_KEYS[0][5] is the external key at m/0'/0'/5' and
// MODEL_KEYS[1][0] the internal one at m/0'/1'/0'. Each branch has eight keys, so an index must
// not exceed 7.
const std::vector<std::vector<std::string>> MODEL_KEYS{
    // m/0'/0'/0' .. m/0'/0'/7'
    {"0341de3456e3a0c71477a45b19c9e7963342c0c55a35b90ce16093f207ac43aac1",
     "02d5753bbe2ed4c1949f8467935cc0063edbfcf3a8c9cb3130e2d705011afd18ef",
     "03553c0e97d08875c798cdf1858fa6404b962c0a75903b865edbb09d003e0851ec",
     "0394c10c6343279797fe3a4ed02c080e21e8829b350404f5fd01919ae0f82e1970",
     "03909cf76b087db77fe3df1406005ee1d6ba6e4e0afabf8c65d49a38c71bfb30fa",
     "020471aaea50662f464755ca689e71aac952c0c73380753a862fb3aeaed8bde013",
     "0295802975097259f142cb546b37a000bec8a125d1550a4ee807573fbb2e8015da",
     "026b711c8b196b4bb245c1556973e797cf726b104383e83df485fae68bf6c1ce7f"},
    // m/0'/1'/0' .. m/0'/1'/7'
    {"02e834570ad3d907939e33a8a3ee1434d165e271e1edd5f89a47174265d5cfa260",
     "03f17ea67c1d997e86f82c3627a5a7bbbc871c8a56c31fff605e20c98847715838",
     "02c4e3be0083972fc967fcdb44aad8f18f61a8645be07c0873c6c271b05c6d2e4d",
     "02655266af54b78a980aad7ab2b6d06446f7c88473e7efe04dafd3d0bea7e56666",
     "02d0ffe22eafb21c44b1187c459aadf28a4de97b4825e9d00cac68006929480f07",
     "033853f730763cf993b2b647588596c29f61463d5a96dcb74df6836392c5dcb6fa",
     "02dc54b85a1ac6f69c53b55e861f583e794093a2e2270ab71a91c7f561ff76ef31",
     "0294c6a325244b417b207aaea62092bf61d7f86034b3e0b7496200ac541892ae4a"},
};


// Both ends are included: Range(1, 2) is {1, 2}. A last below first gives the empty set.
std::set<int64_t> Range(int64_t first, int64_t last)
{
    std::set<int64_t> out;
    for (int64_t i = first; i <= last; ++i) out.insert(i);
    return out;
}

/** A legacy manager on the storage double, with a settable look-ahead and wallet version. */
class LegacyKeypoolTest : public ::testing::Test
{
public: // the table's rows reach the fixture through a reference
    struct Regtest {
        Regtest() { SelectParams(ChainType::REGTEST); }
    } regtest; // before the storage: its database takes the chain's message start
    ECC_Context ecc;
    // Held by pointer so that a test can replace it. The manager works on a reference to it, so it
    // is declared before spkm and thereby destroyed after it.
    std::unique_ptr<WalletStorageDouble> m_storage{std::make_unique<WalletStorageDouble>(0)};
    std::unique_ptr<LegacyScriptPubKeyMan> spkm;

    WalletStorageDouble& storage() { return *m_storage; }
    //! A fresh wallet: its own empty database, no manager yet.
    void ResetStorage()
    {
        spkm.reset();
        m_storage = std::make_unique<WalletStorageDouble>(0);
        can_get_signals = 0;
    }
    //! The same over a new file in the test's directory.
    void ResetStorageOnFile()
    {
        spkm.reset();
        // The database has to be closed before its directory is removed; the new one then starts
        // from an empty file.
        m_storage.reset();
        fs::remove_all(WalletDir());
        m_storage = std::make_unique<WalletStorageDouble>(0, wallet_test::UnsyncedFileDatabase(WalletDir()));
        can_get_signals = 0;
    }
    fs::path WalletDir() const { return m_dir.path() / "w"; }
    test_util::TempDir m_dir;
    // Signals received since the last reset. MakeHD zeroes it after seeding, so a table row counts
    // what its own steps caused.
    int can_get_signals{0};

    void Make(int64_t keypool_size)
    {
        spkm = std::make_unique<LegacyScriptPubKeyMan>(storage(), keypool_size);
        // The signal belongs to the manager, so each new manager has to be connected again.
        spkm->NotifyCanGetAddressesChanged.connect([this] { ++can_get_signals; });
    }

    /** A manager whose active seed is the model's. */
    void MakeHD(int64_t keypool_size, unsigned char seed = 0x11)
    {
        Make(keypool_size);
        // DeriveNewSeed stores the key and SetHDSeed makes it the active chain. The chain's
        // version follows the storage's version at this moment, so a test that wants an unsplit
        // chain must set storage().version before calling MakeHD.
        spkm->SetHDSeed(spkm->DeriveNewSeed(FixedKey(seed)));
        can_get_signals = 0;
    }

    int Records(const std::string& type) { return wallet_test::CountRecords(storage().GetDatabase(), type); }

    /** The chain record as the sqlite3 tool reads it from the open file. */
    std::string ChainRecordByTool()
    {
        // The key is matched in its serialised form, with the string's length byte in front.
        return wallet_test::SqlOnCopy(wallet::SQLiteDataFile(WalletDir()), "SELECT hex(value) FROM main WHERE key = x'" + wallet_test::Ser(std::string{DBKeys::HDCHAIN}) + "';");
    }

    /** What that read gives for a split chain of the seed with the counters. */
    static std::string ChainRecord(const CKeyID& seed_id, uint32_t external, uint32_t internal)
    {
        CHDChain chain;
        chain.seed_id = seed_id;
        chain.nVersion = CHDChain::VERSION_HD_CHAIN_SPLIT;
        chain.nExternalChainCounter = external;
        chain.nInternalChainCounter = internal;
        // SQLite's hex() gives upper-case digits and the tool ends a row with a newline, so the
        // expected text is brought to that form.
        return ToUpper(wallet_test::Ser(chain)) + "\n";
    }

    // Reads the database and not the manager, so a counter advanced in memory but not written
    // would show.
    CHDChain StoredChain()
    {
        CHDChain chain;
        EXPECT_EQ(storage().GetDatabase().MakeBatch()->Read(DBKeys::HDCHAIN, chain), wallet::DatabaseRead::FOUND);
        return chain;
    }

    CKeyPool StoredPool(int64_t index)
    {
        // If the record is missing, the expectation fails but the test goes on with this default
        // entry.
        CKeyPool entry;
        EXPECT_EQ(WalletBatch(storage().GetDatabase()).ReadPool(index, entry), wallet::DatabaseRead::FOUND);
        return entry;
    }

    CPubKey Generate(bool internal)
    {
        std::lock_guard<RecursiveMutex> lock(spkm->cs_KeyMaps);
        WalletBatch batch(storage().GetDatabase());
        // GenerateNewKey advances the counters of the chain it is passed. This is a copy, so it is
        // handed back through LoadHDChain afterwards; without that, the manager would keep the old
        // counter and the next call would start from it again.
        CHDChain chain = spkm->GetHDChain();
        const CPubKey key = spkm->GenerateNewKey(batch, chain, internal);
        spkm->LoadHDChain(chain);
        return key;
    }

    CKeyMetadata Meta(const CPubKey& key)
    {
        std::lock_guard<RecursiveMutex> lock(spkm->cs_KeyMaps);
        // Throws for a key without metadata, which ends the test there.
        return spkm->m_key_metadata.at(key.GetID());
    }

    /** The model's child key at m/0'/branch'/index' of the 0x11 seed. */
    static CKey ModelChild(uint32_t branch, uint32_t index)
    {
        // Derives from the raw seed step by step, with no manager involved, so the result can
        // stand against what the manager makes.
        CExtKey master;
        master.SetSeed(MakeByteSpan(FixedKey(0x11)));
        CExtKey account, chain, child;
        EXPECT_TRUE(master.Derive(account, H) && account.Derive(chain, H | branch) && chain.Derive(child, H | index));
        return child.key;
    }
};
} // namespace

TEST_F(LegacyKeypoolTest, DerivationFollowsTheModel)
{
    // On a file, because the chain record is read back by the tool.
    ResetStorageOnFile();
    MakeHD(3);
    const CKeyID seed_id = FixedKey(0x11).GetPubKey().GetID();
    EXPECT_TRUE(spkm->IsHDEnabled());
    EXPECT_EQ(spkm->GetHDChain().seed_id, seed_id);
    EXPECT_EQ(spkm->GetHDChain().nVersion, int{CHDChain::VERSION_HD_CHAIN_SPLIT});
    // The seed key is held like other keys; in place of a path its metadata has "s".
    EXPECT_EQ(Meta(FixedKey(0x11).GetPubKey()).hdKeypath, "s");

    for (uint32_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        const CPubKey key = Generate(false);
        EXPECT_EQ(HexStr(key), MODEL_KEYS[0][k]);
        const CKeyMetadata meta = Meta(key);
        EXPECT_EQ(meta.hdKeypath, "m/0'/0'/" + std::to_string(k) + "'");
        EXPECT_EQ(meta.key_origin.path, (std::vector<uint32_t>{H, H, H | k}));
        // The origin names the master key's fingerprint, while the path lists the steps from that
        // master.
        EXPECT_EQ(HexStr(meta.key_origin.fingerprint), MASTER_FINGERPRINT);
        EXPECT_TRUE(meta.has_key_origin);
        EXPECT_EQ(meta.hd_seed_id, seed_id);
        // The counter is the next index to try, so after the key at k it stands at k + 1. It is
        // read after each key: GenerateNewKey has to write the chain itself, since Generate's
        // LoadHDChain only sets memory.
        EXPECT_EQ(ChainRecordByTool(), ChainRecord(seed_id, k + 1, 0));
    }
    const CPubKey internal = Generate(true);
    EXPECT_EQ(HexStr(internal), MODEL_KEYS[1][0]);
    EXPECT_EQ(Meta(internal).hdKeypath, "m/0'/1'/0'");
    EXPECT_EQ(Meta(internal).key_origin.path, (std::vector<uint32_t>{H, H | 1, H}));
    // The branches count separately: the internal key moved its own counter to 1 and left the
    // external one at 3.
    EXPECT_EQ(ChainRecordByTool(), ChainRecord(seed_id, 3, 1));

    // A key already held at 5' is skipped: 6' comes next and the counter ends at 7.
    Generate(false);
    // These two calls take 3' and 4', so 5' is the next to be tried.
    Generate(false);
    ASSERT_EQ(spkm->GetHDChain().nExternalChainCounter, 5u);
    const CKey at5 = ModelChild(0, 5);
    ASSERT_EQ(HexStr(at5.GetPubKey()), MODEL_KEYS[0][5]);
    // Adding a key does not touch the counter, so the manager finds 5' taken only when it derives
    // it and then moves on to 6'.
    ASSERT_TRUE(spkm->AddKeyPubKey(at5, at5.GetPubKey()));
    const CPubKey at6 = Generate(false);
    EXPECT_EQ(HexStr(at6), MODEL_KEYS[0][6]);
    EXPECT_EQ(Meta(at6).key_origin.path, (std::vector<uint32_t>{H, H, H | 6}));
    EXPECT_EQ(ChainRecordByTool(), ChainRecord(seed_id, 7, 1));

    // A second seed: one active, one inactive chain that keeps its counters.
    spkm->SetHDSeed(spkm->DeriveNewSeed(FixedKey(0x12)));
    EXPECT_TRUE(spkm->IsHDEnabled());
    EXPECT_EQ(spkm->GetHDChain().seed_id, FixedKey(0x12).GetPubKey().GetID());
    // The counters belong to a seed: the new one starts at 0, while the old chain keeps its 7 and
    // 1 so that its keys can still be followed.
    EXPECT_EQ(spkm->GetHDChain().nExternalChainCounter, 0u);
    const CHDChain* inactive = spkm->GetInactiveHDChain(seed_id);
    ASSERT_TRUE(inactive);
    EXPECT_EQ(inactive->nExternalChainCounter, 7u);
    EXPECT_EQ(inactive->nInternalChainCounter, 1u);
    EXPECT_EQ(ChainRecordByTool(), ChainRecord(FixedKey(0x12).GetPubKey().GetID(), 0, 0));
}

TEST_F(LegacyKeypoolTest, WithoutSplitAnInternalRequestDerivesExternally)
{
    // Set before MakeHD, since seeding fixes the chain's version.
    storage().version = FEATURE_HD;
    MakeHD(2);
    EXPECT_EQ(spkm->GetHDChain().nVersion, int{CHDChain::VERSION_HD_BASE});
    const CPubKey key = Generate(true);
    EXPECT_EQ(HexStr(key), MODEL_KEYS[0][0]);
    EXPECT_EQ(Meta(key).hdKeypath, "m/0'/0'/0'");
    EXPECT_EQ(spkm->GetHDChain().nInternalChainCounter, 0u);
    // A top-up fills the external pool only.
    ASSERT_TRUE(spkm->TopUp());
    std::lock_guard<RecursiveMutex> lock(spkm->cs_KeyMaps);
    // Pool indexes number the entries, not the derivation steps: they begin at 1 although Generate
    // has already used the key at 0'.
    EXPECT_EQ(spkm->setExternalKeyPool, Range(1, 2));
    EXPECT_TRUE(spkm->setInternalKeyPool.empty());
}

namespace {
CScript PkhScript(const CPubKey& k) { return GetScriptForDestination(PKHash(k)); }
} // namespace

TEST_F(LegacyKeypoolTest, KeypoolTable)
{
    // One keypool scenario: run builds the manager and acts on it, and the other fields are the
    // state that the checks after the table expect.
    struct Row {
        std::string name;
        std::function<void(LegacyKeypoolTest&)> run;
        std::set<int64_t> external, internal, pre_split;
        // Counts database records, which may exceed the sets' total: a reserved entry leaves its
        // set but keeps its record until it is kept or returned.
        int pool_records;
        int signals;
        //! Pooled indexes whose keys the map has forgotten.
        std::set<int64_t> unmapped{};
    };
    const std::vector<Row> rows{
        {"first top-up of 1000", [](LegacyKeypoolTest& t) {
             t.MakeHD(1000);
             ASSERT_TRUE(t.spkm->TopUp());
             // External first, then internal.
             for (int64_t i : {int64_t{1}, int64_t{1000}, int64_t{1001}, int64_t{2000}}) EXPECT_EQ(t.StoredPool(i).m_internal, i > 1000);
             EXPECT_EQ(HexStr(t.StoredPool(1).m_pubkey), MODEL_KEYS[0][0]);
             EXPECT_EQ(HexStr(t.StoredPool(1001).m_pubkey), MODEL_KEYS[1][0]);
             // 1000 external and 1000 internal keys, and the seed itself.
             EXPECT_EQ(t.Records("key"), 2001);
             EXPECT_EQ(t.Records("keymeta"), 2001);
             EXPECT_EQ(t.StoredChain().nExternalChainCounter, 1000u);
             EXPECT_EQ(t.StoredChain().nInternalChainCounter, 1000u);
         },
         Range(1, 1000), Range(1001, 2000), {}, 2000, 1},
        {"size 0 is the look-ahead", [](LegacyKeypoolTest& t) {
             t.MakeHD(3);
             ASSERT_TRUE(t.spkm->TopUp(0));
         },
         Range(1, 3), Range(4, 6), {}, 6, 1},
        {"look-ahead 0 is 1", [](LegacyKeypoolTest& t) {
             // The target for a side is at least one, so even a look-ahead of 0 yields an external
             // entry at 1 and an internal one at 2.
             t.MakeHD(0);
             ASSERT_TRUE(t.spkm->TopUp(0));
         },
         {1}, {2}, {}, 2, 1},
        {"pre-split entries serve both kinds", [](LegacyKeypoolTest& t) {
             t.storage().version = FEATURE_HD;
             t.MakeHD(2);
             // Without the chain split this fills the external side only, with entries 1 and 2;
             // they are the ones the upgrade turns into pre-split entries.
             ASSERT_TRUE(t.spkm->TopUp());
             bilingual_str error;
             ASSERT_TRUE(t.spkm->Upgrade(FEATURE_HD, FEATURE_LATEST, error));
             EXPECT_EQ(t.storage().version, FEATURE_PRE_SPLIT_KEYPOOL);
             EXPECT_EQ(t.StoredChain().nVersion, int{CHDChain::VERSION_HD_CHAIN_SPLIT});
             EXPECT_TRUE(t.StoredPool(1).m_pre_split);
             // Pre-split entries do not count towards either side's target of 2, so this adds 3
             // and 4 externally and 5 and 6 internally.
             ASSERT_TRUE(t.spkm->TopUp());
             int64_t index;
             CKeyPool entry;
             // While pre-split entries remain they are served first, whichever kind is asked for:
             // the internal request gets 1 and the external one 2. Both stay reserved, so 6
             // records stand against 4 pooled entries.
             ASSERT_TRUE(t.spkm->ReserveKeyFromKeyPool(index, entry, /*fRequestedInternal=*/true));
             EXPECT_EQ(index, 1);
             ASSERT_TRUE(t.spkm->ReserveKeyFromKeyPool(index, entry, /*fRequestedInternal=*/false));
             EXPECT_EQ(index, 2);
             EXPECT_EQ(t.spkm->GetReservedKeys().size(), 2u);
         },
         {3, 4}, {5, 6}, {}, 6, 4},
        {"a used key marks the older ones", [](LegacyKeypoolTest& t) {
             t.MakeHD(16);
             // External entries are 1 to 20 and internal ones 21 to 40. Taking four below leaves
             // 16 external, no fewer than the look-ahead, so no refill shifts the indexes.
             ASSERT_TRUE(t.spkm->TopUp(20));
             CPubKey key;
             for (int i = 0; i < 4; ++i) ASSERT_TRUE(t.spkm->GetKeyFromPool(key, OutputType::LEGACY));
             const CPubKey used = t.StoredPool(10).m_pubkey;
             LogCapture log;
             // Marking entry 10 also removes the older 5 to 9, then tops up. Ten external entries
             // are left, 11 to 20, so six new ones get 41 to 46; the internal side holds 20, above
             // the look-ahead of 16, and gets none.
             const auto marked = t.spkm->MarkUnusedAddresses(PkhScript(used));
             // Six keys, 5 to 10, with three address types each. They come oldest first, so the
             // used key's three are the last, at 15 to 17.
             ASSERT_EQ(marked.size(), 18u);
             for (const auto& dest : marked) EXPECT_EQ(dest.internal, std::optional<bool>{false});
             EXPECT_EQ(marked[15].dest, GetDestinationForKey(used, OutputType::LEGACY));
             EXPECT_EQ(marked[16].dest, GetDestinationForKey(used, OutputType::P2SH_SEGWIT));
             EXPECT_EQ(marked[17].dest, GetDestinationForKey(used, OutputType::BECH32));
             EXPECT_EQ(log.Matching("MarkUnusedAddresses: Detected a used keypool key, mark all keypool keys up to this key as used").size(), 1u);
             EXPECT_EQ(log.Matching("keypool index 5 removed").size(), 1u);
             // Removed keys learn their segwit scripts.
             EXPECT_TRUE(t.spkm->HaveCScript(CScriptID(GetScriptForDestination(WitnessV0KeyHash(used)))));
             std::lock_guard<RecursiveMutex> lock(t.spkm->cs_KeyMaps);
             EXPECT_EQ(t.spkm->m_pool_index_by_key.count(used.GetID()), 0u);
         },
         [] { auto s = Range(11, 20); for (int64_t i : Range(41, 46)) s.insert(i); return s; }(), Range(21, 40), {}, 36, 6},
        {"locked with an empty pool", [](LegacyKeypoolTest& t) {
             t.storage().has_encryption_keys = true;
             t.storage().master_key = CKeyingMaterial(32, 0x44);
             t.MakeHD(3);
             // The seed had to be stored while the master key was there to encrypt it. Clearing
             // the key now locks the storage with a seed but an empty pool.
             t.storage().master_key.clear();
             EXPECT_FALSE(t.spkm->TopUp());
             const auto dest = t.spkm->GetNewDestination(OutputType::BECH32);
             ASSERT_FALSE(dest);
             EXPECT_EQ(util::ResultErrorString(dest).original, "Error: Keypool ran out, please call keypoolrefill first");
             // The one key is the seed: the refused calls derived nothing, and the chain's counter
             // has not moved.
             EXPECT_EQ(t.spkm->GetKeys().size(), 1u);
             EXPECT_EQ(t.spkm->GetHDChain().nExternalChainCounter, 0u);
         },
         {}, {}, {}, 0, 0},
        {"reserve and return", [](LegacyKeypoolTest& t) {
             t.MakeHD(2);
             ASSERT_TRUE(t.spkm->TopUp());
             int64_t index;
             CKeyPool entry;
             const auto dest = t.spkm->GetReservedDestination(OutputType::LEGACY, /*internal=*/true, index, entry);
             ASSERT_TRUE(dest);
             // With 1 and 2 external and 3 and 4 internal, the oldest internal entry is 3.
             EXPECT_EQ(index, 3);
             EXPECT_TRUE(entry.m_internal);
             {
                 std::lock_guard<RecursiveMutex> lock(t.spkm->cs_KeyMaps);
                 // A reservation takes the index out of its set and its key out of the map, so
                 // that it cannot be given out twice before it is kept or returned.
                 EXPECT_EQ(t.spkm->setInternalKeyPool, std::set<int64_t>{4});
                 EXPECT_EQ(t.spkm->m_pool_index_by_key.count(entry.m_pubkey.GetID()), 0u);
             }
             // The flag picks the set the index goes back to, so it must be the one the
             // reservation reported.
             t.spkm->ReturnDestination(index, entry.m_internal, *dest);
             {
                 std::lock_guard<RecursiveMutex> lock(t.spkm->cs_KeyMaps);
                 EXPECT_EQ(t.spkm->m_pool_index_by_key.at(entry.m_pubkey.GetID()), 3);
             }
             // The first return used up the reservation, so a second one finds nothing reserved
             // under this index.
             EXPECT_THROW(t.spkm->ReturnDestination(index, entry.m_internal, *dest), std::out_of_range);
             EXPECT_TRUE(t.spkm->GetReservedKeys().empty());
         },
         {1, 2}, {3, 4}, {}, 4, 4},
        {"RewriteDB keeps the pre-split entries", [](LegacyKeypoolTest& t) {
             t.storage().version = FEATURE_HD;
             t.MakeHD(1);
             ASSERT_TRUE(t.spkm->TopUp());
             bilingual_str error;
             ASSERT_TRUE(t.spkm->Upgrade(FEATURE_HD, FEATURE_LATEST, error));
             // Entry 1 is pre-split by now; this adds 2 externally and 3 internally.
             ASSERT_TRUE(t.spkm->TopUp());
             // Forgets the external and internal entries and the whole key map in memory, but
             // keeps the pre-split set. Entry 1 is therefore still pooled with no mapping from its
             // key, which is what the row's unmapped field allows for.
             t.spkm->RewriteDB();
             {
                 std::lock_guard<RecursiveMutex> lock(t.spkm->cs_KeyMaps);
                 EXPECT_TRUE(t.spkm->setExternalKeyPool.empty());
                 EXPECT_TRUE(t.spkm->setInternalKeyPool.empty());
                 EXPECT_TRUE(t.spkm->m_pool_index_by_key.empty());
             }
             // Numbering goes on after the highest index used, giving 4 and 5. The records of 2
             // and 3 are still in the database, so it has 5 records for 3 pooled entries.
             ASSERT_TRUE(t.spkm->TopUp());
         },
         {4}, {5}, {1}, 5, 3, {1}},
        {"an inactive seed's key at m/0'/1'/7'", [](LegacyKeypoolTest& t) {
             t.MakeHD(3);
             // Eight keys on each side, so the old seed's internal branch is derived up to 7', the
             // key used below.
             ASSERT_TRUE(t.spkm->TopUp(8));
             t.spkm->SetHDSeed(t.spkm->DeriveNewSeed(FixedKey(0x12)));
             // Replaces the old seed's 16 entries with the new seed's, at 17 to 19 and 20 to 22,
             // so the old keys are held but no longer pooled.
             ASSERT_TRUE(t.spkm->NewKeyPool());
             const CKeyID old_seed = FixedKey(0x11).GetPubKey().GetID();
             const size_t keys_before = t.spkm->GetKeys().size();
             LogCapture log;
             const auto marked = t.spkm->MarkUnusedAddresses(PkhScript(CPubKey(ParseHex(MODEL_KEYS[1][7]))));
             // The result lists removed pool entries, and this key has none; the call acts on the
             // inactive chain instead.
             EXPECT_TRUE(marked.empty());
             const CHDChain* chain = t.spkm->GetInactiveHDChain(old_seed);
             ASSERT_TRUE(chain);
             EXPECT_EQ(chain->m_next_internal_index, 8);
             // The use of 7' makes 8 the next index, and the look-ahead of 3 is kept beyond it:
             // 8', 9' and 10' are derived and the counter ends at 11. The external branch saw no
             // use and stays at 8.
             EXPECT_EQ(chain->nInternalChainCounter, 11u);
             EXPECT_EQ(chain->nExternalChainCounter, 8u);
             EXPECT_EQ(log.Matching("inactive seed with id " + HexStr(old_seed) + " added 0 external keys, 3 internal keys").size(), 1u);
             // Into the key store, not the pool.
             EXPECT_EQ(t.spkm->GetKeys().size(), keys_before + 3);
         },
         Range(17, 19), Range(20, 22), {}, 6, 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ResetStorageOnFile();
        row.run(*this);
        EXPECT_EQ(Records("pool"), row.pool_records);
        EXPECT_EQ(can_get_signals, row.signals);
        {
            // The block ends before the manager is destroyed below, so the lock is released while
            // its mutex still exists.
            std::lock_guard<RecursiveMutex> lock(spkm->cs_KeyMaps);
            EXPECT_EQ(spkm->setExternalKeyPool, row.external);
            EXPECT_EQ(spkm->setInternalKeyPool, row.internal);
            EXPECT_EQ(spkm->set_pre_split_keypool, row.pre_split);
            // Every pooled index, and no other, is mapped from its key.
            std::set<int64_t> pooled = row.external;
            pooled.insert(row.internal.begin(), row.internal.end());
            pooled.insert(row.pre_split.begin(), row.pre_split.end());
            std::set<int64_t> mapped;
            for (const auto& [id, index] : spkm->m_pool_index_by_key) {
                mapped.insert(index);
                // Checks the map against the database: the record at the mapped index must hold
                // the very key that led to it.
                EXPECT_EQ(StoredPool(index).m_pubkey.GetID(), id);
            }
            // Entries known to have lost their mapping are taken out, so that the comparison can
            // stay exact for the rest.
            for (int64_t i : row.unmapped) pooled.erase(i);
            EXPECT_EQ(mapped, pooled);
            EXPECT_EQ(spkm->GetKeyPoolSize(), row.external.size() + row.internal.size() + row.pre_split.size());
        }
        // The file, read by the tool once the database is closed: the pool's record count and,
        // where the records are exactly the pooled indexes, each index with its side (the
        // internal flag follows the version, time and 34-byte public key of the value).
        spkm.reset();
        m_storage.reset();
        const fs::path file = wallet::SQLiteDataFile(WalletDir());
        // The pattern is the serialised type string with its length byte first, as the expected
        // keys below begin, so other record types are not counted.
        EXPECT_EQ(wallet_test::Sql(file, "SELECT count(*) FROM main WHERE hex(key) LIKE '04706F6F6C%';"), std::to_string(row.pool_records) + "\n");
        // Where reserved or forgotten entries keep their records, the sets cannot name all the
        // rows, so the listing is compared only when the numbers agree.
        if (row.external.size() + row.internal.size() + row.pre_split.size() == size_t(row.pool_records)) {
            // Sorted by hex text, which has the same order as the raw bytes that the query's ORDER
            // BY sorts by.
            std::map<std::string, std::string> expected;
            for (const auto* side : {&row.external, &row.pre_split, &row.internal}) {
                // A pre-split entry is stored with the internal flag unset, just as an external
                // one, so both expect 00.
                for (int64_t i : *side) expected[ToUpper(wallet_test::Ser(std::string{"pool"}, i))] = side == &row.internal ? "01" : "00";
            }
            std::string listing;
            for (const auto& [key, internal] : expected) listing += key + "|" + internal + "\n";
            // SQL counts bytes from 1: 4 of version, 8 of time and 34 of public key make 46, so
            // the flag is byte 47.
            EXPECT_EQ(wallet_test::Sql(file, "SELECT hex(key) || '|' || hex(substr(value, 47, 1)) FROM main WHERE hex(key) LIKE '04706F6F6C%' ORDER BY key;"), listing);
        }
    }
}

TEST_F(LegacyKeypoolTest, AddressesAndQueries)
{
    MakeHD(2);
    const auto bech32m = spkm->GetNewDestination(OutputType::BECH32M);
    ASSERT_FALSE(bech32m);
    EXPECT_EQ(util::ResultErrorString(bech32m).original, "Error: Legacy wallets only support the \"legacy\", \"p2sh-segwit\", and \"bech32\" address types");
    // The unsupported type is refused before a top-up, so no entry was made.
    EXPECT_EQ(Records("pool"), 0);

    // A new address tops up first, then keeps the oldest external key.
    const auto dest = spkm->GetNewDestination(OutputType::P2SH_SEGWIT);
    ASSERT_TRUE(dest);
    const CPubKey first{ParseHex(MODEL_KEYS[0][0])};
    EXPECT_EQ(*dest, GetDestinationForKey(first, OutputType::P2SH_SEGWIT));
    // Spending from a P2SH address needs its redeem script, so the manager must have stored the
    // witness script when it gave out the address.
    EXPECT_TRUE(spkm->HaveCScript(CScriptID(GetScriptForDestination(WitnessV0KeyHash(first)))));
    // The top-up made four entries, 1 to 4, and keeping the address erased entry 1.
    EXPECT_EQ(Records("pool"), 3);
    EXPECT_EQ(spkm->KeypoolCountExternalKeys(), 1u);
    EXPECT_TRUE(spkm->CanGetAddresses(true));
    EXPECT_TRUE(spkm->HavePrivateKeys());

    // The oldest time is the later of the external and internal sets' oldest entries.
    {
        WalletBatch batch(storage().GetDatabase());
        // Entries are rewritten in the database behind the manager, whose sets still have 2 as
        // external and 3 and 4 as internal.
        CKeyPool entry = StoredPool(2);
        entry.m_time = 1'600'000'000;
        ASSERT_TRUE(batch.WritePool(2, entry));
        entry = StoredPool(3);
        entry.m_time = 1'600'000'100;
        ASSERT_TRUE(batch.WritePool(3, entry));
        entry = StoredPool(4);
        // Entry 4 now says external while memory has it in the internal set; the last check of
        // this test depends on that.
        entry.m_internal = false;
        ASSERT_TRUE(batch.WritePool(4, entry));
    }
    // Entry 2 is the oldest external one with ...000 and entry 3 the oldest internal one with
    // ...100, so the later time is entry 3's.
    EXPECT_EQ(spkm->GetOldestKeyPoolTime(), std::optional<int64_t>{1'600'000'100});
    // An entry with an invalid public key still answers its stored time.
    {
        CKeyPool entry = StoredPool(3);
        entry.m_pubkey = CPubKey();
        entry.m_time = 1'600'000'200;
        ASSERT_TRUE(WalletBatch(storage().GetDatabase()).WritePool(3, entry));
    }
    EXPECT_EQ(spkm->GetOldestKeyPoolTime(), std::optional<int64_t>{1'600'000'200});
    int64_t index;
    CKeyPool entry;
    try {
        // The oldest internal entry is 3, whose public key was just made invalid.
        spkm->ReserveKeyFromKeyPool(index, entry, /*fRequestedInternal=*/true);
        ADD_FAILURE() << "no throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "ReserveKeyFromKeyPool: unknown key in key pool");
    }
    // An entry in the wrong set.
    try {
        // The failed call had already taken 3 out of the internal set, so this one reaches entry
        // 4, whose stored flag disagrees with the set.
        spkm->ReserveKeyFromKeyPool(index, entry, /*fRequestedInternal=*/true);
        ADD_FAILURE() << "no throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "ReserveKeyFromKeyPool: keypool entry misclassified");
    }
}

TEST_F(LegacyKeypoolTest, SetupGenerationAndTheHDUpgrade)
{
    // Below HD, keys are random and the pool is external only.
    storage().version = FEATURE_COMPRESSED_KEYS;
    Make(2);
    EXPECT_TRUE(spkm->CanGenerateKeys());
    ASSERT_TRUE(spkm->TopUp());
    {
        std::lock_guard<RecursiveMutex> lock(spkm->cs_KeyMaps);
        EXPECT_EQ(spkm->setExternalKeyPool, Range(1, 2));
        // A random key has no derivation path, unlike the derived ones.
        EXPECT_TRUE(spkm->m_key_metadata.at(StoredPool(1).m_pubkey.GetID()).hdKeypath.empty());
    }
    // Keys can already be generated, so without force there is nothing to set up and the call
    // returns false.
    EXPECT_FALSE(spkm->SetupGeneration());

    LogCapture log;
    bilingual_str error;
    // Starting below HD, a single call goes through both steps: it seeds a chain and then moves it
    // to the split.
    ASSERT_TRUE(spkm->Upgrade(FEATURE_COMPRESSED_KEYS, FEATURE_LATEST, error));
    EXPECT_EQ(log.Matching("Upgrading wallet to HD").size(), 1u);
    EXPECT_EQ(log.Matching("Upgrading wallet to use HD chain split").size(), 1u);
    EXPECT_EQ(log.Matching("LegacyScriptPubKeyMan::NewKeyPool rewrote keypool").size(), 1u);
    EXPECT_TRUE(spkm->IsHDEnabled());
    EXPECT_EQ(storage().version, FEATURE_PRE_SPLIT_KEYPOOL);
    {
        // The random keys' entries were replaced by derived ones under new indexes.
        std::lock_guard<RecursiveMutex> lock(spkm->cs_KeyMaps);
        EXPECT_TRUE(spkm->set_pre_split_keypool.empty());
        // Numbering goes on after the erased 1 and 2, so the external side gets 3 and 4 and the
        // internal side 5 and 6.
        EXPECT_EQ(spkm->setExternalKeyPool, Range(3, 4));
        EXPECT_EQ(spkm->setInternalKeyPool, Range(5, 6));
    }

    // Forced: a new seed, the old chain inactive, a fresh pool.
    const CKeyID old_seed = spkm->GetHDChain().seed_id;
    ASSERT_TRUE(spkm->SetupGeneration(/*force=*/true));
    EXPECT_NE(spkm->GetHDChain().seed_id, old_seed);
    EXPECT_TRUE(spkm->GetInactiveHDChain(old_seed));
    // Two per side: the previous pool's records were erased, not added to.
    EXPECT_EQ(Records("pool"), 4);

    // Without private keys nothing is upgraded and no error is set.
    WalletStorageDouble watch_only{WALLET_FLAG_DISABLE_PRIVATE_KEYS};
    LegacyScriptPubKeyMan no_keys{watch_only, 2};
    // A marker text, so that the check below can tell an error left alone from one that was set to
    // empty.
    error = Untranslated("untouched");
    EXPECT_TRUE(no_keys.Upgrade(FEATURE_BASE, FEATURE_LATEST, error));
    EXPECT_EQ(error.original, "untouched");
    EXPECT_FALSE(no_keys.IsHDEnabled());
    EXPECT_FALSE(no_keys.NewKeyPool());
}

TEST_F(LegacyKeypoolTest, ARefusedRenewalLeavesThePoolAsTheFileHoldsIt)
{
    // A refused erase or commit keeps both pools whole; a top-up refused after the erase
    // committed leaves both empty. Either way memory holds what the file holds.
    struct Case {
        std::string name;
        std::function<void(wallet_test::FaultInjectingDatabase&)> fault;
        // Expected both for the manager's pool and for the records, as the two must agree after a
        // failure.
        int pool_after;
    };
    for (const Case& c : std::vector<Case>{
             {"an erase refused", [](auto& db) { db.refused_erases = {"pool"}; }, 4},
             {"the commit refused", [](auto& db) { db.refuse_commit = true; }, 4},
             {"the top-up's entries refused", [](auto& db) { db.refused_writes = {"pool"}; }, 0},
         }) {
        spkm.reset();
        auto owned = std::make_unique<wallet_test::FaultInjectingDatabase>(
            std::make_unique<SQLiteDatabase>(fs::PathFromString(":memory:"), fs::PathFromString(":memory:"), DatabaseOptions{}, true));
        // Taken before the move: the storage owns the database from the next line on, and this
        // reference holds until m_storage is replaced.
        wallet_test::FaultInjectingDatabase& db{*owned};
        m_storage = std::make_unique<WalletStorageDouble>(0, std::move(owned));
        MakeHD(2);
        ASSERT_TRUE(spkm->TopUp()) << c.name;
        ASSERT_EQ(Records("pool"), 4) << c.name;
        // Armed only after the pool of two external and two internal entries is stored, so the
        // setup's own writes pass.
        c.fault(db);
        EXPECT_THROW(spkm->NewKeyPool(), std::runtime_error) << c.name;
        EXPECT_EQ(spkm->GetKeyPoolSize(), static_cast<unsigned int>(c.pool_after)) << c.name;
        EXPECT_EQ(Records("pool"), c.pool_after) << c.name;
    }
}

TEST_F(LegacyKeypoolTest, TopUpOverAWatchedScriptCommitsTheErase)
{
    // The next external key's P2PKH script is watched: generating it inside the top-up's
    // transaction erases the watch records through that transaction.
    MakeHD(1);
    // With a fresh seed, the first external key the top-up derives is this one.
    const CScript watched = PkhScript(CPubKey(ParseHex(MODEL_KEYS[0][0])));
    {
        std::lock_guard<RecursiveMutex> lock(spkm->cs_KeyMaps);
        WalletBatch batch(storage().GetDatabase());
        ASSERT_TRUE(spkm->AddWatchOnlyWithDB(batch, watched));
    }
    ASSERT_EQ(Records("watchs"), 1);
    ASSERT_TRUE(spkm->TopUp());
    EXPECT_FALSE(spkm->HaveWatchOnly(watched));
    EXPECT_EQ(Records("watchs"), 0);
    EXPECT_EQ(Records("watchmeta"), 0);
    // The seed and one key for each side; the watched key is now held as a private key like the
    // others.
    EXPECT_EQ(Records("key"), 3);
}

TEST_F(LegacyKeypoolTest, ImportsSkipWhatIsHeld)
{
    storage().flags = 0;
    Make(2);
    // Held for the whole test, which reads the manager's maps directly. The manager's own calls
    // can take it again because the mutex is recursive.
    std::lock_guard<RecursiveMutex> lock(spkm->cs_KeyMaps);
    const CScript redeem = GetScriptForMultisig(1, {FixedKey(1).GetPubKey(), FixedKey(2).GetPubKey()});
    LogCapture log;

    // Scripts: a timestamp of 0 writes no metadata and leaves the birth time; a second import is skipped.
    ASSERT_TRUE(spkm->ImportScripts({redeem}, 0));
    EXPECT_EQ(spkm->m_script_id_metadata.count(CScriptID(redeem)), 0u);
    // The largest value stands for "no birth time known", so a later import with a real time
    // lowers it.
    EXPECT_EQ(spkm->GetTimeFirstKey(), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(Records("cscript"), 1);
    ASSERT_TRUE(spkm->ImportScripts({redeem}, 1'700'000'000));
    EXPECT_EQ(log.Matching("[default wallet] Already have script " + HexStr(redeem) + ", skipping").size(), 1u);
    // The script was already held, so even a real timestamp adds no metadata on the second import.
    EXPECT_EQ(spkm->m_script_id_metadata.count(CScriptID(redeem)), 0u);
    const CScript other = GetScriptForMultisig(1, {FixedKey(3).GetPubKey()});
    ASSERT_TRUE(spkm->ImportScripts({other}, 1'700'000'000));
    EXPECT_EQ(spkm->m_script_id_metadata.at(CScriptID(other)).nCreateTime, 1'700'000'000);
    EXPECT_EQ(spkm->GetTimeFirstKey(), 1'700'000'000);
    // Too large to be redeemed: the import fails.
    EXPECT_FALSE(spkm->ImportScripts({CScript() << std::vector<unsigned char>(518, 1)}, 1));

    // Private keys: held ones keep their metadata.
    ASSERT_TRUE(spkm->ImportPrivKeys({{FixedKey(1).GetPubKey().GetID(), FixedKey(1)}}, 1'650'000'000));
    EXPECT_EQ(spkm->m_key_metadata.at(FixedKey(1).GetPubKey().GetID()).nCreateTime, 1'650'000'000);
    // The birth time moves to the earlier of the two: 1'650'000'000 is below the script's
    // 1'700'000'000.
    EXPECT_EQ(spkm->GetTimeFirstKey(), 1'650'000'000);
    ASSERT_TRUE(spkm->ImportPrivKeys({{FixedKey(1).GetPubKey().GetID(), FixedKey(1)}}, 1'600'000'000));
    EXPECT_EQ(log.Matching("Already have key with pubkey " + HexStr(FixedKey(1).GetPubKey()) + ", skipping").size(), 1u);
    // A repeated import with an earlier time does not replace the stored one.
    EXPECT_EQ(spkm->m_key_metadata.at(FixedKey(1).GetPubKey().GetID()).nCreateTime, 1'650'000'000);
    EXPECT_EQ(Records("key"), 1);

    // Public keys: origins are written for every entry, held or watched keys are skipped, an id
    // without a key silently.
    const CPubKey fresh = FixedKey(4).GetPubKey();
    KeyOriginInfo origin;
    // The parsed bytes are a temporary that lasts until the end of this statement, so they must be
    // copied within it.
    std::copy_n(ParseHex("0a0b0c0d").begin(), 4, origin.fingerprint);
    origin.path = {H | 44, 1, 2};
    const std::map<CKeyID, std::pair<CPubKey, KeyOriginInfo>> origins{{FixedKey(1).GetPubKey().GetID(), {FixedKey(1).GetPubKey(), origin}},
                                                                      {fresh.GetID(), {fresh, origin}}};
    // Three ids for three outcomes: key 9 has no public key in the map, key 1 is already held, and
    // key 4 is new.
    ASSERT_TRUE(spkm->ImportPubKeys({FixedKey(9).GetPubKey().GetID(), FixedKey(1).GetPubKey().GetID(), fresh.GetID()},
                                    {{FixedKey(1).GetPubKey().GetID(), FixedKey(1).GetPubKey()}, {fresh.GetID(), fresh}}, origins,
                                    /*add_keypool=*/true, /*internal=*/false, 1'690'000'000));
    EXPECT_EQ(log.Matching("Already have pubkey " + HexStr(FixedKey(1).GetPubKey()) + ", skipping").size(), 1u);
    // Exactly one such line in all, so key 9 was passed over without being logged.
    EXPECT_EQ(log.Matching("Already have pubkey").size(), 1u);
    const CKeyMetadata& held_meta = spkm->m_key_metadata.at(FixedKey(1).GetPubKey().GetID());
    EXPECT_TRUE(held_meta.has_key_origin);
    EXPECT_EQ(held_meta.hdKeypath, "m/44'/1/2");
    // Key 1 was skipped as an import but still got its origin, and its creation time is unchanged.
    EXPECT_EQ(held_meta.nCreateTime, 1'650'000'000);
    EXPECT_EQ(spkm->m_key_metadata.at(fresh.GetID()).nCreateTime, 1'690'000'000);
    EXPECT_TRUE(spkm->HaveWatchOnly(GetScriptForRawPubKey(fresh)));
    EXPECT_EQ(spkm->m_script_id_metadata.at(CScriptID(GetScriptForRawPubKey(fresh))).nCreateTime, 1'690'000'000);
    // Although add_keypool covers the whole call, only the new key is pooled, under the first
    // index.
    EXPECT_EQ(spkm->setExternalKeyPool, std::set<int64_t>{1});
    // Metadata for keys 1 and 4; the id without a public key left none.
    EXPECT_EQ(Records("keymeta"), 2);
    EXPECT_EQ(Records("pool"), 1);
    // Now watched: skipped the next time.
    ASSERT_TRUE(spkm->ImportPubKeys({fresh.GetID()}, {{fresh.GetID(), fresh}}, {}, false, false, 1'600'000'000));
    EXPECT_EQ(log.Matching("Already have pubkey " + HexStr(fresh) + ", skipping").size(), 1u);

    // Watched scripts: with solving data what is owned or watched stays; without, all are rewritten.
    const CScript owned = PkhScript(FixedKey(1).GetPubKey());
    const CScript watched = GetScriptForRawPubKey(fresh);
    const CScript unknown = PkhScript(FixedKey(8).GetPubKey());
    // Key 1's script is owned through its private key and key 4's is watched, so only the unknown
    // one is added.
    ASSERT_TRUE(spkm->ImportScriptPubKeys({owned, watched, unknown}, /*have_solving_data=*/true, 1'680'000'000));
    EXPECT_FALSE(spkm->HaveWatchOnly(owned));
    EXPECT_EQ(spkm->m_script_id_metadata.at(CScriptID(watched)).nCreateTime, 1'690'000'000);
    EXPECT_EQ(spkm->m_script_id_metadata.at(CScriptID(unknown)).nCreateTime, 1'680'000'000);
    // The same owned and watched scripts, but without solving data: both are written with the new
    // time, even the one whose private key is held.
    ASSERT_TRUE(spkm->ImportScriptPubKeys({owned, watched}, /*have_solving_data=*/false, 1));
    EXPECT_TRUE(spkm->HaveWatchOnly(owned));
    EXPECT_EQ(spkm->m_script_id_metadata.at(CScriptID(watched)).nCreateTime, 1);
    // The scripts of keys 4, 8 and 1. Rewriting the watched one replaced its record and did not
    // add another.
    EXPECT_EQ(Records("watchs"), 3);
    // A rewrite also lowers the birth time, here to the smallest time imported so far.
    EXPECT_EQ(spkm->GetTimeFirstKey(), 1);
    CKeyMetadata stored;
    // Read from the database as well, since the new time has to replace the stored metadata and
    // not just the copy in memory.
    ASSERT_EQ(storage().GetDatabase().MakeBatch()->Read(std::make_pair(DBKeys::WATCHMETA, watched), stored), wallet::DatabaseRead::FOUND);
    EXPECT_EQ(stored.nCreateTime, 1);
}
