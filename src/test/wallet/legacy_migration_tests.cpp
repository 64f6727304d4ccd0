/*
 * Fills legacy key managers with HD chains, imported keys, scripts and watch-only outputs,
 * migrates them to descriptors, and compares the outcome with hand-built descriptor texts, ranges,
 * times and database record counts. Each test block creates its own storage double and a manager
 * on top of it, so blocks share no wallet state beyond the selected chain and the ECC context.
 * Expected texts go through the same parse-and-print path as the migrated descriptors, which makes
 * plain string comparison valid. State has to be in place before MigrateToDescriptor runs, and
 * legacy records are deleted only after a migration has succeeded.
 */
#include <chainparams.h>
#include <key.h>
#include <key_io.h>
#include <script/descriptor.h>
#include <script/script.h>
#include <script/signingprovider.h>
#include <test/util/log_capture.h>
#include <test/wallet/util/wallet_storage_double.h>
#include <test/wallet/util/wallet_test_util.h>
#include <util/chaintype.h>
#include <util/strencodings.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace wallet;
using wallet_test::FixedKey;
using wallet_test::WalletStorageDouble;

namespace {
/** The checksummed text a descriptor text normalises to. */
std::string Normal(const std::string& text)
{
    // Parsing with the checksum optional lets callers build texts by hand; ToString then prints
    // the canonical form with its checksum. A text that fails to parse records a test failure and
    // yields an empty string rather than dereferencing null.
    FlatSigningProvider keys;
    std::string error;
    const auto desc = Parse(text, keys, error, false);
    EXPECT_TRUE(desc) << text << ": " << error;
    return desc ? desc->ToString() : "";
}

// Scripts of a non-ranged descriptor text. Unlike Normal, the parse demands a checksum, so a
// migrated text without one fails here. Expansion at position 0 with a provider that holds no keys
// is enough, because the texts passed in contain only plain public keys.
std::vector<CScript> ExpandText(const std::string& text)
{
    FlatSigningProvider keys;
    std::string error;
    const auto desc = Parse(text, keys, error, true);
    EXPECT_TRUE(desc) << text << ": " << error;
    std::vector<CScript> scripts;
    FlatSigningProvider out;
    if (desc) {
        EXPECT_TRUE(desc->Expand(0, DUMMY_SIGNING_PROVIDER, scripts, out));
    }
    return scripts;
}

// GetWalletDescriptor is read under the manager's own lock, and the result is returned by value so
// that callers can inspect it after the lock is released.
WalletDescriptor DescriptorOf(const DescriptorScriptPubKeyMan& manager)
{
    std::lock_guard<RecursiveMutex> lock(manager.cs_desc_man);
    return manager.GetWalletDescriptor();
}

// The public half of the master key made from a fixed seed, as it appears inside a printed
// descriptor. The branches below it are hardened, so this text serves for comparison and cannot be
// expanded without the private key.
std::string MasterXpub(unsigned char seed)
{
    CExtKey master;
    master.SetSeed(MakeByteSpan(FixedKey(seed)));
    return EncodeExtPubKey(master.Neuter());
}

class LegacyMigrationTest : public ::testing::Test
{
protected:
    struct Regtest {
        Regtest() { SelectParams(ChainType::REGTEST); }
    } regtest; // before the storage: its database takes the chain's message start
    // Key operations need this context. As a fixture member it is built before the test body
    // starts and outlives every manager and storage local to that body.
    ECC_Context ecc;

    /** `n` keys on the active chain's branch. */
    static void Derive(LegacyScriptPubKeyMan& spkm, WalletStorageDouble& storage, int n, bool internal)
    {
        // Keys are generated against a copy of the chain, whose counters advance with each key.
        // Loading the copy back at the end is what makes the manager see the new counters;
        // otherwise a later call or a migration would work from the old ones.
        std::lock_guard<RecursiveMutex> lock(spkm.cs_KeyMaps);
        WalletBatch batch(storage.GetDatabase());
        CHDChain chain = spkm.GetHDChain();
        for (int i = 0; i < n; ++i) spkm.GenerateNewKey(batch, chain, internal);
        spkm.LoadHDChain(chain);
    }

    static int Records(WalletStorageDouble& storage, const std::string& type) { return wallet_test::CountRecords(storage.GetDatabase(), type); }
};
} // namespace

// Builds one wallet holding each kind of entry and checks that migration partitions its scripts:
// spendable ones go to managers, watched ones to watch_descs, and merely solvable ones to
// solvable_descs.
TEST_F(LegacyMigrationTest, EveryOwnedScriptIsCoveredOnce)
{
    WalletStorageDouble storage{0};
    LegacyScriptPubKeyMan spkm{storage, 0};
    // A replaced seed with counters 5 and 3; the new one has derived nothing.
    spkm.SetHDSeed(spkm.DeriveNewSeed(FixedKey(0x11)));
    Derive(spkm, storage, 5, false);
    Derive(spkm, storage, 3, true);
    // The seed is replaced only after deriving, so the first chain retires with its counters at 5
    // and 3. Derivation after this point would extend the 0x12 chain instead.
    spkm.SetHDSeed(spkm.DeriveNewSeed(FixedKey(0x12)));

    const CPubKey compressed = FixedKey(1).GetPubKey(), uncompressed = FixedKey(2, false).GetPubKey(), bare = FixedKey(3).GetPubKey();
    // The three multisigs differ in what the wallet holds: all of the keys for multi_all, none for
    // multi_watched, and only key 4 of the two that multi_solvable needs.
    const CScript multi_all = GetScriptForMultisig(2, {FixedKey(4).GetPubKey(), FixedKey(5).GetPubKey(), FixedKey(6).GetPubKey()});
    const CScript multi_watched = GetScriptForMultisig(1, {FixedKey(8).GetPubKey(), FixedKey(9).GetPubKey()});
    const CScript multi_solvable = GetScriptForMultisig(2, {FixedKey(10).GetPubKey(), FixedKey(4).GetPubKey()});
    const CScript p2sh_watched = GetScriptForDestination(ScriptHash(multi_watched));
    {
        std::lock_guard<RecursiveMutex> lock(spkm.cs_KeyMaps);
        // Every import gets a different time, so a creation time checked later shows which entry
        // it was taken from.
        ASSERT_TRUE(spkm.ImportPrivKeys({{compressed.GetID(), FixedKey(1)}}, 1'700'000'001));
        ASSERT_TRUE(spkm.ImportPrivKeys({{uncompressed.GetID(), FixedKey(2, false)}}, 1'700'000'002));
        ASSERT_TRUE(spkm.ImportPrivKeys({{FixedKey(4).GetPubKey().GetID(), FixedKey(4)}, {FixedKey(5).GetPubKey().GetID(), FixedKey(5)}, {FixedKey(6).GetPubKey().GetID(), FixedKey(6)}}, 1'700'000'004));
        ASSERT_TRUE(spkm.ImportScripts({multi_all}, 1'700'000'010));
        ASSERT_TRUE(spkm.ImportScripts({multi_watched}, 1'700'000'020));
        // Importing the output script is what makes this multisig watched; multi_solvable gets no
        // such import and therefore ends up as solvable only.
        ASSERT_TRUE(spkm.ImportScriptPubKeys({p2sh_watched}, /*have_solving_data=*/false, 1'700'000'021));
        ASSERT_TRUE(spkm.ImportScripts({multi_solvable}, 1'700'000'030));
    }
    // Without metadata, as an old file may hold it.
    ASSERT_TRUE(spkm.LoadKey(FixedKey(3), bare));
    // Puts one non-legacy record in the database, which must still be there after DeleteRecords.
    ASSERT_TRUE(WalletBatch(storage.GetDatabase()).WriteWalletFlags(0));

    // Taken before migration, as the reference set for the coverage check further down.
    const auto owned = spkm.GetScriptPubKeys();
    auto data = spkm.MigrateToDescriptor();
    ASSERT_TRUE(data);

    // Loose keys by id (the two seeds among them), then each chain's branches (active first),
    // then the imported multisig.
    std::vector<CKeyID> loose{compressed.GetID(), uncompressed.GetID(), bare.GetID(), FixedKey(4).GetPubKey().GetID(), FixedKey(5).GetPubKey().GetID(),
                              FixedKey(6).GetPubKey().GetID(), FixedKey(0x11).GetPubKey().GetID(), FixedKey(0x12).GetPubKey().GetID()};
    // Migration emits loose keys in id order, so sorting lets index i address the same key in both
    // lists.
    std::sort(loose.begin(), loose.end());
    // 8 loose keys, 4 chain branches and 1 multisig make 13 managers. The 8 derived keys get no
    // manager of their own, since the ranged descriptors cover them.
    ASSERT_EQ(data->desc_spkms.size(), loose.size() + 4 + 1);
    for (size_t i = 0; i < loose.size(); ++i) {
        SCOPED_TRACE(i);
        const WalletDescriptor desc = DescriptorOf(*data->desc_spkms[i]);
        CPubKey pubkey;
        ASSERT_TRUE(spkm.GetPubKey(loose[i], pubkey));
        // The origin is the first 4 bytes of the key's id, printed as 8 hex digits. The key loaded
        // without metadata has no origin to print.
        const std::string origin = loose[i] == bare.GetID() ? "" : "[" + HexStr(std::vector<unsigned char>(loose[i].begin(), loose[i].begin() + 4)) + "]";
        EXPECT_EQ(desc.descriptor->ToString(), Normal("combo(" + origin + HexStr(pubkey) + ")"));
        if (loose[i] == compressed.GetID()) {
            EXPECT_EQ(desc.creation_time, 1'700'000'001u);
        }
        if (loose[i] == uncompressed.GetID()) {
            EXPECT_EQ(desc.creation_time, 1'700'000'002u);
            // combo() gives an uncompressed key only its pay-to-pubkey and pay-to-pubkey-hash
            // scripts; a compressed key adds the two segwit forms, hence 4 below.
            EXPECT_EQ(data->desc_spkms[i]->GetScriptPubKeys().size(), 2u);
        }
        if (loose[i] == bare.GetID()) {
            EXPECT_EQ(desc.creation_time, 0u);
        }
        if (loose[i] == compressed.GetID()) {
            EXPECT_EQ(data->desc_spkms[i]->GetScriptPubKeys().size(), 4u);
        }
    }
    struct Chain {
        unsigned char seed;
        int branch;
        int32_t range_end;
    };
    // Seed, branch (0 external, 1 internal) and expected range end. The active chain comes first
    // even though its ranges are empty.
    const std::vector<Chain> chains{{0x12, 0, 0}, {0x12, 1, 0}, {0x11, 0, 5}, {0x11, 1, 3}};
    for (size_t i = 0; i < chains.size(); ++i) {
        SCOPED_TRACE("chain " + std::to_string(i));
        const DescriptorScriptPubKeyMan& manager = *data->desc_spkms[loose.size() + i];
        const WalletDescriptor desc = DescriptorOf(manager);
        EXPECT_EQ(desc.descriptor->ToString(), Normal("combo(" + MasterXpub(chains[i].seed) + "/0h/" + std::to_string(chains[i].branch) + "h/*h)"));
        EXPECT_EQ(desc.range_end, chains[i].range_end);
        EXPECT_EQ(desc.creation_time, 0u);
        // Each derived key contributes 4 scripts: 20 for a range end of 5, 12 for 3, and none for
        // the unused active branches.
        EXPECT_EQ(manager.GetScriptPubKeys().size(), 4u * chains[i].range_end);
    }
    const WalletDescriptor imported = DescriptorOf(*data->desc_spkms.back());
    // Keys with metadata carry their origins; the time is the output script's, which has none.
    const auto with_origin = [](const CPubKey& key) {
        const CKeyID id = key.GetID();
        return "[" + HexStr(std::vector<unsigned char>(id.begin(), id.begin() + 4)) + "]" + HexStr(key);
    };
    EXPECT_EQ(imported.descriptor->ToString(), Normal("sh(multi(2," + with_origin(FixedKey(4).GetPubKey()) + "," + with_origin(FixedKey(5).GetPubKey()) + "," + with_origin(FixedKey(6).GetPubKey()) + "))"));
    // Zero even though the keys were imported with time 1'700'000'004 and the script with
    // 1'700'000'010.
    EXPECT_EQ(imported.creation_time, 0u);
    EXPECT_TRUE(data->desc_spkms.back()->HavePrivateKeys());

    const std::string watched_text = "sh(multi(1," + HexStr(FixedKey(8).GetPubKey()) + "," + HexStr(FixedKey(9).GetPubKey()) + "))";
    // The time is that of the watched output script, 1'700'000'021, not the 1'700'000'020 of its
    // redeem script.
    EXPECT_EQ(data->watch_descs, (std::vector<std::pair<std::string, int64_t>>{{Normal(watched_text), 1'700'000'021}}));
    const std::string multi_text = "multi(2," + HexStr(FixedKey(10).GetPubKey()) + "," + with_origin(FixedKey(4).GetPubKey()) + ")";
    // No output script was imported to say how this multisig is used, so all three wrappings are
    // expected. Key 10 is unknown to the wallet and prints without an origin.
    EXPECT_EQ(data->solvable_descs, (std::vector<std::pair<std::string, int64_t>>{{Normal("sh(" + multi_text + ")"), 1'700'000'030},
                                                                                         {Normal("wsh(" + multi_text + ")"), 1'700'000'030},
                                                                                         {Normal("sh(wsh(" + multi_text + "))"), 1'700'000'030}}));
    CExtKey master;
    master.SetSeed(MakeByteSpan(FixedKey(0x12)));
    // The master key handed back belongs to the active seed, not to the retired one.
    EXPECT_EQ(data->master_key, master);

    // The managers and the watch-only texts cover the owned scripts, each once; the solvable
    // texts cover none of them.
    std::multiset<CScript> covered;
    for (const auto& manager : data->desc_spkms) {
        for (const CScript& script : manager->GetScriptPubKeys()) covered.insert(script);
    }
    for (const auto& [text, time] : data->watch_descs) {
        for (const CScript& script : ExpandText(text)) covered.insert(script);
    }
    // A multiset keeps duplicates, so equal sizes together with equal sets rule out both gaps and
    // overlaps. Here that is 30 scripts from loose keys, 32 from chains, 1 multisig and 1 watched:
    // 64.
    EXPECT_EQ(covered.size(), owned.size());
    EXPECT_EQ(std::set<CScript>(covered.begin(), covered.end()), std::set<CScript>(owned.begin(), owned.end()));
    for (const auto& [text, time] : data->solvable_descs) {
        for (const CScript& script : ExpandText(text)) EXPECT_EQ(owned.count(script), 0u);
    }

    // Keys and descriptors are written; then the legacy records go and the others stay.
    EXPECT_EQ(Records(storage, "walletdescriptor"), static_cast<int>(data->desc_spkms.size()));
    // One key per loose descriptor, the master key once for each of the 4 branches, and 3 for the
    // multisig: 15.
    EXPECT_EQ(Records(storage, "walletdescriptorkey"), static_cast<int>(loose.size()) + 4 + 3);
    // Confirms there are legacy records to remove, so the zero counts after deletion mean
    // something.
    ASSERT_GT(Records(storage, "key"), 0);
    ASSERT_GT(Records(storage, "watchs"), 0);
    ASSERT_TRUE(spkm.DeleteRecords());
    for (const std::string& type : DBKeys::LEGACY_TYPES) EXPECT_EQ(Records(storage, type), 0) << type;
    EXPECT_EQ(Records(storage, "walletdescriptor"), static_cast<int>(data->desc_spkms.size()));
    EXPECT_EQ(Records(storage, "flags"), 1);
}

// Covers a wallet version without separate change keys, a wallet barred from holding private keys,
// and two migrations that must fail.
TEST_F(LegacyMigrationTest, WithoutSplitWithoutPrivateKeysAndLocked)
{
    {
        SCOPED_TRACE("no split");
        WalletStorageDouble storage{0};
        storage.version = FEATURE_HD;
        LegacyScriptPubKeyMan spkm{storage, 0};
        spkm.SetHDSeed(spkm.DeriveNewSeed(FixedKey(0x11)));
        Derive(spkm, storage, 2, false);
        auto data = spkm.MigrateToDescriptor();
        ASSERT_TRUE(data);
        // One manager for the seed's own key and one for the external branch; at this version no
        // internal branch is produced.
        ASSERT_EQ(data->desc_spkms.size(), 2u);
        EXPECT_EQ(DescriptorOf(*data->desc_spkms[1]).descriptor->ToString(), Normal("combo(" + MasterXpub(0x11) + "/0h/0h/*h)"));
        EXPECT_EQ(DescriptorOf(*data->desc_spkms[1]).range_end, 2);
    }
    {
        SCOPED_TRACE("private keys disabled");
        WalletStorageDouble storage{WALLET_FLAG_DISABLE_PRIVATE_KEYS};
        LegacyScriptPubKeyMan spkm{storage, 0};
        const CScript multi = GetScriptForMultisig(1, {FixedKey(8).GetPubKey(), FixedKey(9).GetPubKey()});
        {
            std::lock_guard<RecursiveMutex> lock(spkm.cs_KeyMaps);
            ASSERT_TRUE(spkm.ImportScripts({multi}, 1'700'000'020));
            ASSERT_TRUE(spkm.ImportScriptPubKeys({GetScriptForDestination(ScriptHash(multi))}, false, 1'700'000'021));
        }
        auto data = spkm.MigrateToDescriptor();
        ASSERT_TRUE(data);
        // With private keys disabled, the watched script becomes a manager of this wallet instead
        // of a text in watch_descs.
        EXPECT_TRUE(data->watch_descs.empty());
        ASSERT_EQ(data->desc_spkms.size(), 1u);
        EXPECT_FALSE(data->desc_spkms[0]->HavePrivateKeys());
        EXPECT_EQ(data->desc_spkms[0]->GetScriptPubKeys().count(GetScriptForDestination(ScriptHash(multi))), 1u);
    }
    {
        SCOPED_TRACE("locked");
        WalletStorageDouble storage{0};
        storage.has_encryption_keys = true;
        storage.master_key = CKeyingMaterial(32, 0x44);
        LegacyScriptPubKeyMan spkm{storage, 0};
        ASSERT_TRUE(spkm.AddKeyPubKey(FixedKey(1), FixedKey(1).GetPubKey()));
        // The key was added while the master key was present, so it is stored encrypted; clearing
        // the master key locks the wallet. The failed migration must leave no descriptor records
        // behind.
        storage.master_key.clear();
        EXPECT_FALSE(spkm.MigrateToDescriptor());
        EXPECT_EQ(Records(storage, "walletdescriptor"), 0);
        EXPECT_EQ(Records(storage, "walletdescriptorkey"), 0);
        EXPECT_EQ(Records(storage, "walletdescriptorckey"), 0);

        // Unlocked, but a key that does not decrypt breaks a consistency condition.
        storage.master_key = CKeyingMaterial(32, 0x44);
        ASSERT_TRUE(spkm.LoadCryptedKey(FixedKey(2).GetPubKey(), std::vector<unsigned char>(48, 0x01), true));
        // Capturing starts after the bad key is loaded, so the single expected message comes from
        // the migration call.
        LogCapture log;
        EXPECT_FALSE(spkm.MigrateToDescriptor());
        EXPECT_EQ(log.Matching("[default wallet] Migration consistency check failed: GetKey(keyid, key)").size(), 1u);
    }
}
