/*
 * Drives the legacy key manager through storing, watching, importing, encrypting, signing and
 * loading, and compares what it answers from memory with the records in its database. Tests on
 * LegacySpkmTest put a manager over a storage double, whose fields play the wallet's part:
 * encrypted or not, the master key, the record types whose writes fail. Tests on LegacyLoadTest
 * use whole wallets on a file: one wallet writes and goes out of scope, then another loads the
 * same file. FixedKey yields the same key for the same byte, so expected ids are computed afresh
 * wherever needed. The WithDB methods write through the caller's batch and are called with
 * cs_KeyMaps held.
 */
#include <chainparams.h>
#include <common/signmessage.h>
#include <hash.h>
#include <key.h>
#include <key_io.h>
#include <psvt.h>
#include <script/interpreter.h>
#include <script/script.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <script/verify_flags.h>
#include <test/util/log_capture.h>
#include <test/util/tempdir.h>
#include <test/wallet/util/wallet_storage_double.h>
#include <test/wallet/util/wallet_test_util.h>
#include <util/chaintype.h>
#include <util/strencodings.h>
#include <util/time.h>
#include <wallet/crypter.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using namespace wallet;
using wallet_test::FixedKey;
using wallet_test::Rows;
using wallet_test::Sql;
using wallet_test::WalletStorageDouble;

namespace {


// Members are built in the order declared and destroyed in reverse, so the manager goes before the
// storage it refers to. GoogleTest builds a new fixture for each test, which is why record counts
// and the count of blank-flag calls start from zero in every one.
class LegacySpkmTest : public ::testing::Test
{
protected:
    // The chain is chosen in a member's constructor because the body of a fixture constructor
    // would run only after all members exist, too late for the database inside storage.
    struct Regtest {
        Regtest() { SelectParams(ChainType::REGTEST); }
    } regtest; // before the storage: its database takes the chain's message start
    // Deriving public keys and signing need this context alive, so it has to be built before a
    // test touches a key.
    ECC_Context ecc;
    WalletStorageDouble storage{0};
    LegacyScriptPubKeyMan spkm{storage, 3};

    // Counts what the database holds, not what the manager remembers. Tests pair it with a
    // question to the manager to show that file and memory agree.
    int Records(const std::string& type) { return wallet_test::CountRecords(storage.GetDatabase(), type); }
};
} // namespace

// Goes through the three things a legacy store keeps: keys, redeem scripts and watched scripts.
// For each it checks the answer from memory and the number of records, so an add that reached only
// one of the two would show.
TEST_F(LegacySpkmTest, StoresAndAnswersKeysScriptsAndWatchedScripts)
{
    EXPECT_EQ(spkm.GetID(), uint256::ONE);
    const CKey key = FixedKey(1);
    const CPubKey pubkey = key.GetPubKey();
    ASSERT_TRUE(spkm.AddKeyPubKey(key, pubkey));
    // A stored key takes two records, the key itself and its metadata, and the first key also
    // clears the wallet's blank flag through the storage.
    EXPECT_EQ(Records("key"), 1);
    EXPECT_EQ(Records("keymeta"), 1);
    EXPECT_EQ(storage.unset_blank_calls, 1);
    EXPECT_TRUE(spkm.HaveKey(pubkey.GetID()));
    CKey got;
    ASSERT_TRUE(spkm.GetKey(pubkey.GetID(), got));
    EXPECT_EQ(got, key);
    EXPECT_EQ(spkm.GetKeys(), std::set<CKeyID>{pubkey.GetID()});
    // The P2WPKH script of a compressed key is learned, so its P2SH form is solvable.
    CScript learned;
    EXPECT_TRUE(spkm.GetCScript(CScriptID(GetScriptForDestination(WitnessV0KeyHash(pubkey))), learned));

    // A loose key is its own origin; the caller's path stays.
    KeyOriginInfo origin;
    // The path is filled in beforehand to show that the lookup sets only the fingerprint of a
    // loose key. The fingerprint is the first four bytes of the key's own id, as there is no
    // master key above it.
    origin.path = {7};
    ASSERT_TRUE(spkm.GetKeyOrigin(pubkey.GetID(), origin));
    EXPECT_TRUE(std::equal(origin.fingerprint, origin.fingerprint + 4, pubkey.GetID().begin()));
    EXPECT_EQ(origin.path, std::vector<uint32_t>{7});
    EXPECT_FALSE(spkm.GetKeyOrigin(FixedKey(2).GetPubKey().GetID(), origin));

    // Redeem scripts: 520 bytes is the largest that loads; a larger one is skipped with a warning.
    const CScript s520 = CScript() << std::vector<unsigned char>(517, 1);
    // Pushing this much data takes an opcode and a two-byte length in front of it: 517 + 3 = 520
    // bytes and 518 + 3 = 521, one on each side of the limit.
    const CScript s521 = CScript() << std::vector<unsigned char>(518, 1);
    ASSERT_EQ(s520.size(), 520u);
    ASSERT_EQ(s521.size(), 521u);
    {
        LogCapture log;
        EXPECT_TRUE(spkm.LoadCScript(s520));
        // Loading answers true for the oversized script too, so such a record does not make the
        // whole load fail. The script is merely left out, as the lookups below show, while
        // AddCScript refuses it outright.
        EXPECT_TRUE(spkm.LoadCScript(s521));
        EXPECT_EQ(log.Matching("[default wallet] LoadCScript: Warning: This wallet contains a redeemScript of size 521 which exceeds maximum size 520 thus can never be redeemed. Do not use address " +
                               EncodeDestination(ScriptHash(s521)) + ".")
                      .size(),
                  1u);
    }
    EXPECT_TRUE(spkm.HaveCScript(CScriptID(s520)));
    EXPECT_FALSE(spkm.HaveCScript(CScriptID(s521)));
    EXPECT_FALSE(spkm.AddCScript(s521));
    // Loading only fills memory and the refused add wrote nothing, so the count is still zero
    // after three calls.
    EXPECT_EQ(Records("cscript"), 0);
    const CScript p2pkh = GetScriptForDestination(PKHash(pubkey));
    ASSERT_TRUE(spkm.AddCScript(p2pkh));
    EXPECT_EQ(Records("cscript"), 1);

    // A watched pay-to-pubkey script lends its key; removing it drops the key and signals.
    const CPubKey watched = FixedKey(3).GetPubKey();
    // The output script holds the full public key, unlike a hash-based one, and that is how the
    // manager can hand the key out later without ever having its private half.
    const CScript p2pk = GetScriptForRawPubKey(watched);
    std::vector<bool> signals;
    spkm.NotifyWatchonlyChanged.connect([&](bool have) { signals.push_back(have); });
    {
        // AddWatchOnlyWithDB leaves both the lock and the batch to its caller.
        std::lock_guard<RecursiveMutex> lock(spkm.cs_KeyMaps);
        WalletBatch batch(storage.GetDatabase());
        ASSERT_TRUE(spkm.AddWatchOnlyWithDB(batch, p2pk));
    }
    EXPECT_EQ(Records("watchs"), 1);
    EXPECT_EQ(Records("watchmeta"), 1);
    EXPECT_TRUE(spkm.HaveWatchOnly(p2pk));
    CPubKey lent;
    ASSERT_TRUE(spkm.GetPubKey(watched.GetID(), lent));
    EXPECT_EQ(lent, watched);
    EXPECT_TRUE(spkm.RemoveWatchOnly(p2pk));
    EXPECT_FALSE(spkm.HaveWatchOnly());
    EXPECT_FALSE(spkm.GetPubKey(watched.GetID(), lent));
    EXPECT_EQ(Records("watchs"), 0);
    EXPECT_EQ(Records("watchmeta"), 0);
    // The signal carries whether anything is still watched: true at the add, false when the only
    // watched script was removed.
    EXPECT_EQ(signals, (std::vector<bool>{true, false}));
}

// Owning a key makes a watch on its script pointless, so adding the key also erases the watch. The
// test has that happen while the caller's transaction is open.
TEST_F(LegacySpkmTest, AddingAWatchedKeyInsideATransactionErasesThroughTheSameBatch)
{
    // The key's P2PKH script is watched; adding the key inside an open transaction must not
    // wait on a second batch for the erase.
    const CKey key = FixedKey(4);
    const CScript p2pkh = GetScriptForDestination(PKHash(key.GetPubKey()));
    {
        std::lock_guard<RecursiveMutex> lock(spkm.cs_KeyMaps);
        WalletBatch batch(storage.GetDatabase());
        ASSERT_TRUE(spkm.AddWatchOnlyWithDB(batch, p2pkh));
    }
    ASSERT_EQ(Records("watchs"), 1);
    {
        std::lock_guard<RecursiveMutex> lock(spkm.cs_KeyMaps);
        WalletBatch batch(storage.GetDatabase());
        // From here the batch holds the database's write transaction until the commit. The key's
        // new records and the erasure of both watch records must all go through it, and the counts
        // after the commit show that they did.
        ASSERT_TRUE(batch.TxnBegin());
        ASSERT_TRUE(spkm.AddKeyPubKeyWithDB(batch, key, key.GetPubKey()));
        ASSERT_TRUE(batch.TxnCommit());
    }
    EXPECT_FALSE(spkm.HaveWatchOnly(p2pkh));
    EXPECT_EQ(Records("watchs"), 0);
    EXPECT_EQ(Records("watchmeta"), 0);
    EXPECT_EQ(Records("key"), 1);
}

// Follows one store from plain keys to encrypted and locked, then to unlocked, and afterwards
// builds two inconsistent stores by loading keys directly. The storage double decides whether the
// manager counts as encrypted or locked, so the test sets its fields by hand at the points where a
// wallet would.
TEST_F(LegacySpkmTest, EncryptionAndDecryptionChecks)
{
    // A master key has 32 bytes. The wrong one differs in the lowest bit of each byte, so only
    // actual decryption can tell the two apart.
    const CKeyingMaterial master(32, 0x5a);
    const CKeyingMaterial wrong(32, 0x5b);
    // No encrypted keys: every master key passes.
    EXPECT_TRUE(spkm.CheckDecryptionKey(master));

    for (unsigned char b : {1, 2, 3}) ASSERT_TRUE(spkm.AddKeyPubKey(FixedKey(b), FixedKey(b).GetPubKey()));
    // Plain keys present: refused, no assertion.
    EXPECT_FALSE(spkm.CheckDecryptionKey(master));
    {
        WalletBatch batch(storage.GetDatabase());
        ASSERT_TRUE(spkm.Encrypt(master, &batch));
        // A second encryption is refused because the store already holds encrypted keys; running
        // it again would otherwise treat ciphertext as its input.
        EXPECT_FALSE(spkm.Encrypt(master, &batch));
    }
    EXPECT_EQ(Records("key"), 0);
    EXPECT_EQ(Records("ckey"), 3);
    // Encryption flagged and no master key set is what the manager sees as locked. It is set only
    // after Encrypt, which turned the three key records into three ckey records.
    storage.has_encryption_keys = true;

    // Locked: no key lent, none taken.
    CKey got;
    // Ids and public keys stay readable in a locked store, so it still knows that it has the key;
    // only the secret is withheld.
    EXPECT_TRUE(spkm.HaveKey(FixedKey(1).GetPubKey().GetID()));
    EXPECT_FALSE(spkm.GetKey(FixedKey(1).GetPubKey().GetID(), got));
    // Without the master key the new secret could not be encrypted, and it must not be stored in
    // plain form beside encrypted ones. The record count stays at 3.
    EXPECT_FALSE(spkm.AddKeyPubKey(FixedKey(9), FixedKey(9).GetPubKey()));
    EXPECT_EQ(Records("ckey"), 3);

    EXPECT_FALSE(spkm.CheckDecryptionKey(wrong));
    EXPECT_TRUE(spkm.CheckDecryptionKey(master));
    // CheckDecryptionKey only answers whether a key fits. Handing the master key to the storage is
    // a separate step, and that step unlocks the manager.
    storage.master_key = master;
    ASSERT_TRUE(spkm.GetKey(FixedKey(2).GetPubKey().GetID(), got));
    EXPECT_EQ(got, FixedKey(2));
    ASSERT_TRUE(spkm.AddKeyPubKey(FixedKey(9), FixedKey(9).GetPubKey()));
    EXPECT_EQ(Records("ckey"), 4);

    // A store of which the first keys decrypt and a later one does not is corrupt.
    LegacyDataSPKM mixed{storage};
    std::vector<CKey> keys{FixedKey(1), FixedKey(2), FixedKey(3)};
    // Sorted by key id so that the index used below is also the position in id order: the odd key
    // at index 1 has a good one before it and another after it.
    std::sort(keys.begin(), keys.end(), [](const CKey& a, const CKey& b) { return a.GetPubKey().GetID() < b.GetPubKey().GetID(); });
    for (size_t i = 0; i < keys.size(); ++i) {
        std::vector<unsigned char> secret;
        // Each secret is encrypted with the hash of its public key as the initialisation vector,
        // so decrypting needs the matching public key as well as the master key. The second key
        // alone gets the wrong master key.
        ASSERT_TRUE(EncryptSecret(i == 1 ? wrong : master, CKeyingMaterial(UCharCast(keys[i].begin()), UCharCast(keys[i].end())), keys[i].GetPubKey().GetHash(), secret));
        // The last argument says whether the record's checksum was verified. With false the check
        // has to open every key instead of stopping at the first, and only so does it reach the
        // second one and find that some keys decrypt and some do not.
        ASSERT_TRUE(mixed.LoadCryptedKey(keys[i].GetPubKey(), secret, false));
    }
    LogCapture log;
    try {
        mixed.CheckDecryptionKey(master);
        // Reached only when nothing was thrown; without it the test would pass silently, since the
        // text is compared in the handler alone.
        ADD_FAILURE() << "no throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Error unlocking wallet: some keys decrypt but not all. Your wallet file may be corrupt.");
    }
    EXPECT_EQ(log.Matching("The wallet is probably corrupted: Some keys decrypt but not all.").size(), 1u);

    // Plain keys first, then an encrypted one: refused.
    LegacyDataSPKM plain_then_crypted{storage};
    ASSERT_TRUE(plain_then_crypted.LoadKey(FixedKey(5), FixedKey(5).GetPubKey()));
    // A store is either wholly plain or wholly encrypted, so the encrypted key is refused once a
    // plain one is in. The secret can be any 48 bytes because loading does not decrypt it.
    EXPECT_FALSE(plain_then_crypted.LoadCryptedKey(FixedKey(6).GetPubKey(), std::vector<unsigned char>(48, 1), true));
}

// The first-key time is the smallest creation time over keys and watched scripts, which is how far
// back a rescan has to reach. Here it is fed by loading metadata alone, before any key is added.
TEST_F(LegacySpkmTest, FirstKeyTimeAndMetadata)
{
    std::vector<int64_t> times;
    spkm.NotifyFirstKeyTimeChanged.connect([&](const ScriptPubKeyMan*, int64_t t) { times.push_back(t); });
    // With no metadata loaded the time is the largest value possible, so the first real time is
    // always smaller.
    EXPECT_EQ(spkm.GetTimeFirstKey(), std::numeric_limits<int64_t>::max());
    const CKeyID id = FixedKey(1).GetPubKey().GetID();
    spkm.LoadKeyMetadata(id, CKeyMetadata(1'700'000'500));
    spkm.LoadKeyMetadata(FixedKey(2).GetPubKey().GetID(), CKeyMetadata(1'700'000'900));
    // Watched-script metadata is kept under the id of the output script itself.
    const CTxDestination p2sh = ScriptHash(CScript() << OP_TRUE);
    spkm.LoadScriptMetadata(CScriptID(GetScriptForDestination(p2sh)), CKeyMetadata(1'700'000'100));
    EXPECT_EQ(spkm.GetTimeFirstKey(), 1'700'000'100);
    {
        std::lock_guard<RecursiveMutex> lock(spkm.cs_KeyMaps);
        // A time of 0 means unknown and is turned into 1, the earliest value the manager uses. The
        // later 1'600'000'000 is larger than 1 and changes nothing.
        spkm.UpdateTimeFirstKey(0);
        spkm.UpdateTimeFirstKey(1'600'000'000);
    }
    EXPECT_EQ(spkm.GetTimeFirstKey(), 1);
    // The signal fires on each of the five updates, changed or not: 500 is set, 900 is later so
    // 500 is repeated, the script brings 100, the unknown time gives 1, and the last update leaves
    // it at 1.
    EXPECT_EQ(times, (std::vector<int64_t>{1'700'000'500, 1'700'000'500, 1'700'000'100, 1, 1}));

    ASSERT_TRUE(spkm.AddKeyPubKey(FixedKey(1), FixedKey(1).GetPubKey()));
    const auto meta = spkm.GetMetadata(PKHash(FixedKey(1).GetPubKey()));
    ASSERT_TRUE(meta);
    // The creation time loaded earlier survives the add, because the manager writes the metadata
    // it already holds for that id.
    EXPECT_EQ(meta->nCreateTime, 1'700'000'500);
    const auto script_meta = spkm.GetMetadata(p2sh);
    ASSERT_TRUE(script_meta);
    EXPECT_EQ(script_meta->nCreateTime, 1'700'000'100);
    EXPECT_FALSE(spkm.GetMetadata(PKHash(FixedKey(7).GetPubKey())));
}

namespace {
using LegacyLoadTest = wallet_test::WalletFileTest;
} // namespace
using wallet_test::Ser;

// Writes a legacy wallet through its manager, lets it go out of scope, and loads the file into a
// second wallet, once plain and once encrypted. Anything the second wallet answers must therefore
// have come from records.
TEST_F(LegacyLoadTest, WrittenThroughTheManagerAndLoadedAgain)
{
    for (const bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "encrypted" : "plain");
        const CKeyingMaterial master(32, 0x33);
        const CScript redeem = GetScriptForMultisig(1, {FixedKey(1).GetPubKey(), FixedKey(2).GetPubKey()});
        const CScript watched = GetScriptForDestination(PKHash(FixedKey(8).GetPubKey()));
        CHDChain chain;
        chain.seed_id = FixedKey(1).GetPubKey().GetID();
        // Two different counts, so that external and internal being swapped on the way to the file
        // or back would show.
        chain.nExternalChainCounter = 4;
        chain.nInternalChainCounter = 2;
        {
            auto wallet = NewWallet();
            wallet->SetupLegacyScriptPubKeyMan();
            LegacyScriptPubKeyMan* spkm = wallet->GetLegacyScriptPubKeyMan();
            ASSERT_TRUE(spkm);
            EXPECT_TRUE(wallet->IsLegacy());
            // One manager serves these three output types for both receiving and change. It has no
            // support for taproot outputs, so BECH32M finds no manager.
            for (const OutputType type : {OutputType::LEGACY, OutputType::P2SH_SEGWIT, OutputType::BECH32}) {
                EXPECT_EQ(wallet->GetScriptPubKeyMan(type, false), spkm);
                EXPECT_EQ(wallet->GetScriptPubKeyMan(type, true), spkm);
            }
            EXPECT_FALSE(wallet->GetScriptPubKeyMan(OutputType::BECH32M, false));
            std::lock_guard<RecursiveMutex> lock(spkm->cs_KeyMaps);
            for (unsigned char b : {1, 2, 3}) {
                // The time is put in first so that the keymeta record written with the key carries
                // it. Key 3 gets 1'700'000'003, which the loaded wallet is asked for at the end.
                spkm->LoadKeyMetadata(FixedKey(b).GetPubKey().GetID(), CKeyMetadata(1'700'000'000 + b));
                ASSERT_TRUE(spkm->AddKeyPubKey(FixedKey(b), FixedKey(b).GetPubKey()));
            }
            ASSERT_TRUE(spkm->AddCScript(redeem));
            WalletBatch batch(wallet->GetDatabase());
            // As with the keys, the script's time has to be known before the add that stores it.
            // At 1'699'999'000 it lies before all three key times and so becomes the first-key
            // time after loading.
            spkm->LoadScriptMetadata(CScriptID(watched), CKeyMetadata(1'699'999'000));
            ASSERT_TRUE(spkm->AddWatchOnlyWithDB(batch, watched));
            ASSERT_TRUE(batch.WriteHDChain(chain));
            // These entries go straight to the database, past the manager. Their keys 4 and 5 are
            // not in the wallet, so the load still counts three keys. The second argument marks an
            // entry as internal.
            ASSERT_TRUE(batch.WritePool(1, CKeyPool(FixedKey(4).GetPubKey(), false)));
            ASSERT_TRUE(batch.WritePool(2, CKeyPool(FixedKey(5).GetPubKey(), true)));
            if (encrypted) {
                ASSERT_TRUE(spkm->Encrypt(master, &batch));
                // An empty master key record is enough for the loaded wallet to count as
                // encrypted. It cannot unlock anything, so the second half only asks what a locked
                // wallet can answer.
                ASSERT_TRUE(batch.WriteMasterKey(1, CMasterKey{}));
            }
        }
        auto wallet = NewWallet();
        LogCapture log;
        EXPECT_EQ(WalletBatch(wallet->GetDatabase()).LoadWallet(wallet.get()), DBErrors::LOADED);
        EXPECT_EQ(log.Matching("[default wallet] Legacy Wallet Keys: " + std::string{encrypted ? "0 plaintext, 3 encrypted" : "3 plaintext, 0 encrypted"} + ", 3 w/ metadata, 3 total.").size(), 1u);
        LegacyScriptPubKeyMan* spkm = wallet->GetLegacyScriptPubKeyMan();
        ASSERT_TRUE(spkm);
        EXPECT_EQ(wallet->GetLegacyDataSPKM(), spkm);
        EXPECT_EQ(wallet->HasEncryptionKeys(), encrypted);
        std::set<CKeyID> ids;
        for (unsigned char b : {1, 2, 3}) ids.insert(FixedKey(b).GetPubKey().GetID());
        EXPECT_EQ(spkm->GetKeys(), ids);
        CKey got;
        // The encrypted wallet is locked after loading and lends no key, while the plain one does.
        EXPECT_EQ(spkm->GetKey(FixedKey(2).GetPubKey().GetID(), got), !encrypted);
        EXPECT_TRUE(spkm->HaveCScript(CScriptID(redeem)));
        EXPECT_TRUE(spkm->HaveWatchOnly(watched));
        EXPECT_EQ(spkm->GetHDChain().seed_id, chain.seed_id);
        EXPECT_EQ(spkm->GetHDChain().nExternalChainCounter, 4u);
        EXPECT_EQ(spkm->GetHDChain().nInternalChainCounter, 2u);
        std::lock_guard<RecursiveMutex> lock(spkm->cs_KeyMaps);
        EXPECT_EQ(spkm->setExternalKeyPool, std::set<int64_t>{1});
        EXPECT_EQ(spkm->setInternalKeyPool, std::set<int64_t>{2});
        EXPECT_EQ(spkm->m_max_keypool_index, 2);
        // The index by key must be rebuilt too: it leads from a key that was seen in use to its
        // pool entry, here key 5 to entry 2.
        EXPECT_EQ(spkm->m_pool_index_by_key.at(FixedKey(5).GetPubKey().GetID()), 2);
        EXPECT_EQ(spkm->GetTimeFirstKey(), 1'699'999'000);
        EXPECT_EQ(spkm->m_key_metadata.at(FixedKey(3).GetPubKey().GetID()).nCreateTime, 1'700'000'003);
        // The next pass creates its wallet at the same path and must not find the plain one's file
        // there.
        fs::remove_all(WalletPath());
    }
}

// Builds a wallet with history (a seed that was replaced, a renewed pool, one key taken from it,
// and imports), copies its state, and expects a second wallet loaded from the file to match that
// copy item by item.
TEST_F(LegacyLoadTest, ReplacedSeedChainsAndPoolComeBack)
{
    const CKeyingMaterial master(32, 0x44);
    const CKeyID old_seed = FixedKey(0x11).GetPubKey().GetID();
    const CKey imported = FixedKey(0x21);
    const CScript redeem = GetScriptForMultisig(1, {imported.GetPubKey(), FixedKey(0x22).GetPubKey()});
    const CScript watched = GetScriptForDestination(PKHash(FixedKey(0x23).GetPubKey()));
    const auto same_metadata = [](const CKeyMetadata& a, const CKeyMetadata& b) {
        return a.nCreateTime == b.nCreateTime && a.hdKeypath == b.hdKeypath && a.hd_seed_id == b.hd_seed_id &&
               a.has_key_origin == b.has_key_origin && a.key_origin == b.key_origin;
    };
    // A fixed clock gives all generated keys the same creation time, later than every import
    // below, so that the first-key time can be predicted.
    SetMockTime(1'700'000'000);
    for (const bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "encrypted" : "plain");
        std::map<CKeyID, CKey> secrets;
        std::map<CKeyID, CKeyMetadata> key_metadata;
        std::map<CScriptID, CKeyMetadata> script_metadata;
        std::set<int64_t> external, internal;
        CHDChain active;
        int64_t first_key_time;
        {
            auto wallet = NewWallet();
            wallet->SetupLegacyScriptPubKeyMan();
            // The wallet's lock before the manager's, as the wallet core takes them.
            std::lock_guard<RecursiveMutex> wallet_lock(wallet->m_wallet_mutex);
            // Keys for change get a chain of their own only from a certain wallet version on. The
            // latest version allows it, and the separate external and internal counts below depend
            // on that.
            wallet->SetMinVersion(FEATURE_LATEST);
            LegacyScriptPubKeyMan* spkm = wallet->GetLegacyScriptPubKeyMan();
            ASSERT_TRUE(spkm);
            // The seed is itself stored as a key of the wallet, which is why both seeds are
            // counted among the secrets later.
            spkm->SetHDSeed(spkm->DeriveNewSeed(FixedKey(0x11)));
            ASSERT_TRUE(spkm->TopUp());
            // Setting a second seed makes the first one's chain inactive. Its six pool keys stay
            // in the wallet, since coins may have been sent to them, but NewKeyPool drops their
            // pool entries and fills the pool from the new seed.
            spkm->SetHDSeed(spkm->DeriveNewSeed(FixedKey(0x12)));
            ASSERT_TRUE(spkm->NewKeyPool());
            CPubKey used;
            ASSERT_TRUE(spkm->GetKeyFromPool(used, OutputType::LEGACY));
            std::lock_guard<RecursiveMutex> lock(spkm->cs_KeyMaps);
            ASSERT_TRUE(spkm->ImportPrivKeys({{imported.GetPubKey().GetID(), imported}}, 1'650'000'000));
            ASSERT_TRUE(spkm->ImportScripts({redeem}, 1'660'000'000));
            ASSERT_TRUE(spkm->ImportScriptPubKeys({watched}, false, 1'655'000'000));
            // The secrets are copied before Encrypt runs, because a locked manager would not lend
            // them.
            for (const CKeyID& id : spkm->GetKeys()) ASSERT_TRUE(spkm->GetKey(id, secrets[id]));
            // The manager goes away with this scope, so the expected values are copies. They are
            // taken before encryption, which changes how secrets are stored but none of these.
            key_metadata = spkm->m_key_metadata;
            script_metadata = spkm->m_script_id_metadata;
            external = spkm->setExternalKeyPool;
            internal = spkm->setInternalKeyPool;
            active = spkm->GetHDChain();
            first_key_time = spkm->GetTimeFirstKey();
            // The pool held three keys of each kind; the key taken above was an external one, so 2
            // and 3 remain.
            ASSERT_EQ(external.size(), 2u);
            ASSERT_EQ(internal.size(), 3u);
            if (encrypted) {
                WalletBatch batch(wallet->GetDatabase());
                ASSERT_TRUE(spkm->Encrypt(master, &batch));
                ASSERT_TRUE(batch.WriteMasterKey(1, CMasterKey{}));
            }
        }
        // The old seed's pool records went with the new pool; one of the new ones was kept.
        EXPECT_EQ(Sql(File(), "SELECT count(*) FROM main WHERE hex(key) LIKE '04706F6F6C%';"), "5\n");
        // Two seeds, six pool keys from each of them and the imported key make 15. The watched
        // script adds none, as its private key was never given.
        EXPECT_EQ(secrets.size(), 2u + 6 + 6 + 1);
        // The imported key is the oldest item: the watched script has 1'655'000'000, the redeem
        // script 1'660'000'000, and the generated keys have the mocked time.
        EXPECT_EQ(first_key_time, 1'650'000'000);

        auto wallet = NewWallet();
        ASSERT_EQ(WalletBatch(wallet->GetDatabase()).LoadWallet(wallet.get()), DBErrors::LOADED);
        LegacyScriptPubKeyMan* spkm = wallet->GetLegacyScriptPubKeyMan();
        ASSERT_TRUE(spkm);
        EXPECT_EQ(wallet->HasEncryptionKeys(), encrypted);
        std::set<CKeyID> ids;
        for (const auto& [id, key] : secrets) ids.insert(id);
        EXPECT_EQ(spkm->GetKeys(), ids);
        EXPECT_EQ(wallet_test::CountRecords(wallet->GetDatabase(), "key"), encrypted ? 0 : 15);
        EXPECT_EQ(wallet_test::CountRecords(wallet->GetDatabase(), "ckey"), encrypted ? 15 : 0);
        if (encrypted) {
            // Locked: no key lent. Unlocking checks the master key against the loaded keys, and
            // every stored secret decrypts under it to the key that was written.
            CKey got;
            EXPECT_FALSE(spkm->GetKey(imported.GetPubKey().GetID(), got));
            EXPECT_FALSE(spkm->CheckDecryptionKey(CKeyingMaterial(32, 0x45)));
            EXPECT_TRUE(spkm->CheckDecryptionKey(master));
            // The records are read directly because the locked manager lends nothing. Each value
            // is the encrypted secret followed by its checksum.
            auto batch = wallet->GetDatabase().MakeBatch();
            for (const auto& [id, key] : secrets) {
                std::pair<std::vector<unsigned char>, uint256> record;
                ASSERT_EQ(batch->Read(std::make_pair(std::string{"ckey"}, key.GetPubKey()), record), wallet::DatabaseRead::FOUND);
                CKey decrypted;
                ASSERT_TRUE(DecryptKey(master, record.first, key.GetPubKey(), decrypted));
                EXPECT_EQ(decrypted, key);
            }
        } else {
            for (const auto& [id, key] : secrets) {
                CKey got;
                ASSERT_TRUE(spkm->GetKey(id, got));
                EXPECT_EQ(got, key);
            }
        }
        EXPECT_TRUE(spkm->HaveCScript(CScriptID(redeem)));
        EXPECT_TRUE(spkm->HaveWatchOnly(watched));
        EXPECT_EQ(spkm->GetHDChain().seed_id, active.seed_id);
        EXPECT_EQ(spkm->GetHDChain().nExternalChainCounter, active.nExternalChainCounter);
        EXPECT_EQ(spkm->GetHDChain().nInternalChainCounter, active.nInternalChainCounter);
        // The replaced seed's chain is rebuilt from its keys' metadata.
        const CHDChain* inactive = spkm->GetInactiveHDChain(old_seed);
        ASSERT_TRUE(inactive);
        // A counter is the next unused index. The first seed produced the indexes 0 to 2 on each
        // chain, so both counters come back as 3.
        EXPECT_EQ(inactive->nExternalChainCounter, 3u);
        EXPECT_EQ(inactive->nInternalChainCounter, 3u);
        EXPECT_TRUE(spkm->IsHDEnabled());
        std::lock_guard<RecursiveMutex> lock(spkm->cs_KeyMaps);
        // Equal sizes first, then every expected id: together they show that the two maps hold the
        // same keys, with nothing extra in the loaded one.
        ASSERT_EQ(spkm->m_key_metadata.size(), key_metadata.size());
        for (const auto& [id, meta] : key_metadata) {
            ASSERT_TRUE(spkm->m_key_metadata.count(id));
            EXPECT_TRUE(same_metadata(spkm->m_key_metadata.at(id), meta)) << meta.hdKeypath;
        }
        // A redeem script's record carries no time: only the watched script's metadata comes back.
        ASSERT_EQ(script_metadata.erase(CScriptID(redeem)), 1u);
        ASSERT_EQ(spkm->m_script_id_metadata.size(), script_metadata.size());
        for (const auto& [id, meta] : script_metadata) {
            ASSERT_TRUE(spkm->m_script_id_metadata.count(id));
            EXPECT_TRUE(same_metadata(spkm->m_script_id_metadata.at(id), meta));
        }
        EXPECT_EQ(spkm->setExternalKeyPool, external);
        EXPECT_EQ(spkm->setInternalKeyPool, internal);
        // Indexes run on when the pool is renewed: the first seed's keys had 1 to 6, the second's
        // got 7 to 12. The highest must survive loading, or new entries could reuse an index.
        EXPECT_EQ(spkm->m_max_keypool_index, 12);
        EXPECT_EQ(spkm->m_pool_index_by_key.size(), 5u);
        EXPECT_EQ(spkm->GetTimeFirstKey(), first_key_time);
        // The database is closed before its files are removed, so that the next pass starts clean
        // at the same path.
        wallet.reset();
        fs::remove_all(WalletPath());
    }
    // Zero hands the clock back to the system, as the mocked time is global and would reach later
    // tests in the same process.
    SetMockTime(0);
}

// Puts one odd or broken record at a time into a good legacy file and loads it. Each row gives a
// name, the SQL that plants the record, the expected result of the load and a text for the log.
// The results range from a normal load over minor errors to corruption.
TEST_F(LegacyLoadTest, DamagedRecords)
{
    const CKey key = FixedKey(1);
    const CPubKey pubkey = key.GetPubKey();
    const CPrivKey priv = key.GetPrivKey();
    // Ser gives the serialised bytes as hex, ready for SQL blob literals. A record's key is its
    // type followed by what it belongs to, here the public key.
    const std::string key_key = Ser(std::string{"key"}, pubkey);
    const std::string ckey_key = Ser(std::string{"ckey"}, FixedKey(2).GetPubKey());
    const std::vector<unsigned char> secret(48, 0x11);
    // The checksum is the hash of the encrypted secret. It can be verified without the master key,
    // so damage to the record is noticed at load time.
    const std::string good_ckey = "INSERT INTO main VALUES(x'" + ckey_key + "', x'" + Ser(secret, Hash(secret)) + "')";
    // Inserts or replaces, so that the statement works whether or not the file already holds a
    // version. Encrypted keys combined with version 40000 or 50000 demand a rewrite of the file;
    // 40001, or 40000 without encrypted keys, does not.
    const auto version = [](int v) { return "INSERT OR REPLACE INTO main VALUES(x'" + Ser(std::string{"version"}) + "', x'" + Ser(v) + "')"; };
    const CKeyID seed = FixedKey(7).GetPubKey().GetID();
    // Metadata of an HD key with no key record beside it. A valid path is either s for the seed or
    // has three hardened steps: 0', then 0' for external or 1' for internal, then the index. Other
    // shapes are minor errors, so the wallet still loads.
    const auto keymeta = [&](const std::string& path, unsigned char b) {
        CKeyMetadata meta(1'700'000'000);
        meta.hdKeypath = path;
        meta.hd_seed_id = seed;
        return "INSERT INTO main VALUES(x'" + Ser(std::string{"keymeta"}, FixedKey(b).GetPubKey()) + "', x'" + Ser(meta) + "')";
    };
    // A 33-byte public key starts with 0x02 or 0x03, so a leading 0x05 makes it invalid although
    // its length is right.
    std::vector<unsigned char> bad_pub(33, 0x05);
    // A plain key's hash is optional: without one, or with a zero one, the private key is compared
    // with the public key instead, which is how the key of another public key is caught. The
    // checksum of an encrypted key may be missing as well, but trailing bytes too short for one
    // are corruption. Plain and encrypted keys in one file are refused, whatever the state of each
    // record.
    const std::vector<wallet_test::DamagedRow> rows{
        {"key without hash", "INSERT INTO main VALUES(x'" + key_key + "', x'" + Ser(priv) + "')", DBErrors::LOADED, "Legacy Wallet Keys: 1 plaintext, 0 encrypted, 0 w/ metadata, 1 total."},
        {"key with zero hash", "INSERT INTO main VALUES(x'" + key_key + "', x'" + Ser(priv, uint256{}) + "')", DBErrors::LOADED, ""},
        {"key with wrong hash", "INSERT INTO main VALUES(x'" + key_key + "', x'" + Ser(priv, uint256::ONE) + "')", DBErrors::CORRUPTED,
         "Error reading wallet database: CPubKey/CPrivKey corrupt"},
        {"key of another public key", "INSERT INTO main VALUES(x'" + Ser(std::string{"key"}, FixedKey(2).GetPubKey()) + "', x'" + Ser(priv) + "')", DBErrors::CORRUPTED,
         "Error reading wallet database: CPrivKey corrupt"},
        {"key with invalid public key", "INSERT INTO main VALUES(x'" + Ser(std::string{"key"}, std::vector<unsigned char>(33, 0x07)) + "', x'" + Ser(priv) + "')", DBErrors::CORRUPTED,
         "Error reading wallet database: CPubKey corrupt"},
        {"ckey without checksum", "INSERT INTO main VALUES(x'" + ckey_key + "', x'" + Ser(secret) + "')", DBErrors::LOADED, "0 plaintext, 1 encrypted"},
        {"ckey with 10 trailing bytes", "INSERT INTO main VALUES(x'" + ckey_key + "', x'" + Ser(secret) + "00112233445566778899')", DBErrors::CORRUPTED, "end of data"},
        {"ckey with wrong checksum", "INSERT INTO main VALUES(x'" + ckey_key + "', x'" + Ser(secret, uint256::ONE) + "')", DBErrors::CORRUPTED,
         "Error reading wallet database: Encrypted key corrupt"},
        {"ckey at version 40000", good_ckey + "; " + version(40000), DBErrors::REWRITE_REQUIRED, ""},
        {"ckey at version 50000", good_ckey + "; " + version(50000), DBErrors::REWRITE_REQUIRED, ""},
        {"ckey at version 40001", good_ckey + "; " + version(40001), DBErrors::LOADED, ""},
        {"version 40000 without ckey", version(40000), DBErrors::LOADED, ""},
        {"mixed keys", "INSERT INTO main VALUES(x'" + key_key + "', x'" + Ser(priv) + "'); " + good_ckey, DBErrors::CORRUPTED,
         "Error reading wallet database: LegacyDataSPKM::LoadCryptedKey failed"},
        {"keymeta internal 5'", keymeta("m/0'/1'/5'", 3), DBErrors::LOADED, ""},
        {"keymeta unhardened last step", keymeta("m/0'/0'/7", 3), DBErrors::MINOR_ERRORS,
         "Unexpected path index of 0x00000007 (expected to be greater than or equal to 0x80000000)"},
        {"keymeta first step", keymeta("m/1'/0'/7'", 3), DBErrors::MINOR_ERRORS, "Unexpected path index of 0x80000001 (expected 0x80000000) for the element at index 0"},
        {"keymeta second step", keymeta("m/0'/2'/7'", 3), DBErrors::MINOR_ERRORS,
         "Unexpected path index of 0x80000002 (expected 0x80000000 or 0x80000001) for the element at index 1"},
        {"keymeta short path", keymeta("m/0'/0'", 3), DBErrors::MINOR_ERRORS, "Error reading wallet database: keymeta found with unexpected path"},
        {"keymeta unparsable path", keymeta("m/x", 3), DBErrors::MINOR_ERRORS, "Error reading wallet database: keymeta with invalid HD keypath"},
        {"keymeta seed", keymeta("s", 3), DBErrors::LOADED, ""},
        {"watchs 0x30", "INSERT INTO main VALUES(x'" + Ser(std::string{"watchs"}, CScript() << OP_TRUE) + "', x'30')", DBErrors::LOADED, ""},
        {"defaultkey 02", "INSERT INTO main VALUES(x'" + Ser(std::string{"defaultkey"}) + "', x'" + Ser(FixedKey(3).GetPubKey()) + "')", DBErrors::LOADED, ""},
        {"defaultkey 05", "INSERT INTO main VALUES(x'" + Ser(std::string{"defaultkey"}) + "', x'" + Ser(bad_pub) + "')", DBErrors::CORRUPTED,
         "Error reading wallet database: Default Key corrupt"},
        {"wkey", "INSERT INTO main VALUES(x'" + Ser(std::string{"wkey"}, pubkey) + "', x'00')", DBErrors::FAILED,
         "Found unsupported 'wkey' record, try loading with an older version"},
        {"short cscript", "INSERT INTO main VALUES(x'" + Ser(std::string{"cscript"}) + "0102', x'00')", DBErrors::CORRUPTED, ""},
    };

    {
        auto wallet = NewWallet();
        WalletBatch batch(wallet->GetDatabase());
        // Flags of 0 leave the descriptor flag out, so the file counts as a legacy wallet and its
        // key records are read. The scope closes the wallet before the file is copied.
        ASSERT_TRUE(batch.WriteWalletFlags(0));
    }
    const fs::path good = m_dir.path() / "good.sqlite";
    fs::copy_file(File(), good);
    // The untouched copy is the starting point for every row, so damage from one row does not
    // carry over to the next. The last callback runs after each load and looks at what the manager
    // made of it.
    wallet_test::LoadDamagedRows(good, File(), rows, [&] { return NewWallet(); }, [&](const wallet_test::DamagedRow& row, CWallet& wallet, LogCapture& log) {
        // The summary only follows a load of at most minor errors.
        EXPECT_EQ(log.Matching("Legacy Wallet Keys:").empty(), row.code > DBErrors::MINOR_ERRORS);
        // Both rows load metadata of a seed that is not the active one, from which an inactive
        // chain is built. Index 5 on the internal chain gives a counter of 5 + 1 = 6 and a chain
        // version of 2, which has internal keys. The seed's own path counts as external index 0,
        // so that counter is 1 and the version stays at 1.
        if (row.name == "keymeta internal 5'" || row.name == "keymeta seed") {
            LegacyDataSPKM* spkm = wallet.GetLegacyDataSPKM();
            ASSERT_TRUE(spkm);
            const CHDChain* chain = spkm->GetInactiveHDChain(seed);
            ASSERT_TRUE(chain);
            const bool internal = row.name == "keymeta internal 5'";
            EXPECT_EQ(chain->nVersion, internal ? 2 : 1);
            EXPECT_EQ(chain->nInternalChainCounter, internal ? 6u : 0u);
            EXPECT_EQ(chain->nExternalChainCounter, internal ? 0u : 1u);
        }
        if (row.name == "keymeta unhardened last step") {
            // The manager is found before its lock is taken: the wallet's lock comes first.
            LegacyDataSPKM* spkm = wallet.GetLegacyDataSPKM();
            std::lock_guard<RecursiveMutex> lock(spkm->cs_KeyMaps);
            // The path was reported, yet the metadata is kept: a minor error does not throw the
            // record away.
            EXPECT_EQ(spkm->m_key_metadata.count(FixedKey(3).GetPubKey().GetID()), 1u);
        }
    });
}

namespace {
// These build output scripts paying to the hash of a script or key. They can be nested, as in
// P2WSH(P2PKH(key)).
CScript P2SH(const CScript& s) { return GetScriptForDestination(ScriptHash(s)); }
CScript P2WSH(const CScript& s) { return GetScriptForDestination(WitnessV0ScriptHash(s)); }
CScript P2PKH(const CPubKey& k) { return GetScriptForDestination(PKHash(k)); }
} // namespace

// Fills one store with held keys, redeem scripts and watches, then checks the ownership of many
// script shapes. It also checks that the listing of owned scripts agrees with IsMine in both
// directions.
TEST_F(LegacySpkmTest, OwnershipTable)
{
    const CPubKey c1 = FixedKey(1).GetPubKey(), c2 = FixedKey(2).GetPubKey(), c3 = FixedKey(3).GetPubKey();
    // An uncompressed key. Witness scripts accept compressed keys only, so this key can be spent
    // from in the older forms and in no P2WSH one.
    const CPubKey u1 = FixedKey(4, false).GetPubKey();
    // The first key is never given to the store in any form; the second is known only through a
    // watched script.
    const CPubKey missing = FixedKey(5).GetPubKey(), watched_key = FixedKey(6).GetPubKey();
    for (const CKey& k : {FixedKey(1), FixedKey(2), FixedKey(3), FixedKey(4, false)}) ASSERT_TRUE(spkm.AddKeyPubKey(k, k.GetPubKey()));

    const CScript multi_held = GetScriptForMultisig(2, {c1, c2});
    const CScript multi_missing = GetScriptForMultisig(2, {c1, missing});
    const CScript multi_uncompressed = GetScriptForMultisig(2, {c1, u1});
    const CScript multi_watched = GetScriptForMultisig(1, {c2, c3});
    // Script hashes cannot be nested in each other, so an output wrapping this one is never owned,
    // not even when it is watched.
    const CScript inner_p2sh = P2SH(CScript() << OP_TRUE);
    const CScript taproot = CScript() << OP_1 << std::vector<unsigned char>(32, 0x42);
    const CScript op_return = CScript() << OP_RETURN << std::vector<unsigned char>{1, 2};
    const CScript anchor = CScript() << OP_1 << std::vector<unsigned char>{0x4e, 0x73};
    const CScript taproot_watched = CScript() << OP_1 << std::vector<unsigned char>(32, 0x43);
    // A P2WSH output counts as owned only if the store also has the witness program as a script,
    // besides the script inside. That is why each wrapped form is added next to its inner one. For
    // compressed keys the P2WPKH program is learned with the key and need not be added.
    for (const CScript& redeem : {GetScriptForRawPubKey(u1), P2WSH(GetScriptForRawPubKey(u1)), P2PKH(u1), P2WSH(P2PKH(u1)), P2PKH(c1), P2WSH(P2PKH(c1)), inner_p2sh,
                                  multi_held, multi_missing, multi_uncompressed, P2WSH(multi_uncompressed), P2WSH(multi_held)}) {
        ASSERT_TRUE(spkm.AddCScript(redeem));
    }
    {
        std::lock_guard<RecursiveMutex> lock(spkm.cs_KeyMaps);
        WalletBatch batch(storage.GetDatabase());
        for (const CScript& w : {GetScriptForRawPubKey(watched_key), P2SH(inner_p2sh), multi_watched, taproot_watched, op_return, anchor}) {
            ASSERT_TRUE(spkm.AddWatchOnlyWithDB(batch, w));
        }
    }

    struct Row {
        std::string name;
        CScript script;
        IsMineType mine;
    };
    // A multisig is spendable only with all its keys held, not just as many as it requires, and
    // only behind a script hash. In bare form it is not owned even with both keys, unless watched.
    // A watch is the last resort: it makes a script watch-only if nothing better applies, as with
    // taproot, OP_RETURN and the anchor.
    const std::vector<Row> rows{
        {"P2PK held", GetScriptForRawPubKey(c1), ISMINE_SPENDABLE},
        {"P2PK missing", GetScriptForRawPubKey(missing), ISMINE_NO},
        {"P2PK watched", GetScriptForRawPubKey(watched_key), ISMINE_WATCH_ONLY},
        {"P2PKH held", P2PKH(c1), ISMINE_SPENDABLE},
        {"P2PKH uncompressed", P2PKH(u1), ISMINE_SPENDABLE},
        {"P2PKH missing", P2PKH(missing), ISMINE_NO},
        {"P2WPKH held", GetScriptForDestination(WitnessV0KeyHash(c1)), ISMINE_SPENDABLE},
        {"P2SH-P2WPKH held", P2SH(GetScriptForDestination(WitnessV0KeyHash(c1))), ISMINE_SPENDABLE},
        {"P2WPKH uncompressed: no program script", GetScriptForDestination(WitnessV0KeyHash(u1)), ISMINE_NO},
        {"P2WPKH missing", GetScriptForDestination(WitnessV0KeyHash(missing)), ISMINE_NO},
        {"P2SH of uncompressed P2PK", P2SH(GetScriptForRawPubKey(u1)), ISMINE_SPENDABLE},
        {"P2WSH of uncompressed P2PK", P2WSH(GetScriptForRawPubKey(u1)), ISMINE_NO},
        {"P2WSH of uncompressed P2PKH", P2WSH(P2PKH(u1)), ISMINE_NO},
        {"P2WSH of P2PKH", P2WSH(P2PKH(c1)), ISMINE_SPENDABLE},
        {"P2SH of uncompressed P2PKH", P2SH(P2PKH(u1)), ISMINE_SPENDABLE},
        {"P2SH in P2SH, watched", P2SH(inner_p2sh), ISMINE_NO},
        {"P2SH multisig held", P2SH(multi_held), ISMINE_SPENDABLE},
        {"P2SH multisig missing a key", P2SH(multi_missing), ISMINE_NO},
        {"bare multisig held", multi_held, ISMINE_NO},
        {"bare multisig watched", multi_watched, ISMINE_WATCH_ONLY},
        {"P2WSH multisig uncompressed", P2WSH(multi_uncompressed), ISMINE_NO},
        {"P2WSH multisig held", P2WSH(multi_held), ISMINE_SPENDABLE},
        {"taproot", taproot, ISMINE_NO},
        {"taproot watched", taproot_watched, ISMINE_WATCH_ONLY},
        {"OP_RETURN watched", op_return, ISMINE_WATCH_ONLY},
        {"anchor watched", anchor, ISMINE_WATCH_ONLY},
    };
    // Two ways to the same answer: IsMine judges a given script, while GetScriptPubKeys builds the
    // list from what is stored. The rows test one direction, and the loop after them tests that
    // the list holds nothing the wallet does not own.
    const auto owned = spkm.GetScriptPubKeys();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(spkm.IsMine(row.script), row.mine);
        EXPECT_EQ(owned.count(row.script), row.mine != ISMINE_NO ? 1u : 0u);
    }
    for (const CScript& script : owned) EXPECT_NE(spkm.IsMine(script), ISMINE_NO);
    const auto not_mine = spkm.GetNotMineScriptPubKeys();
    // Watched but not owned: only the nested script hash fits that description.
    EXPECT_EQ(not_mine.size(), 1u);
    EXPECT_EQ(not_mine.count(P2SH(inner_p2sh)), 1u);

    // Without descending a stored redeem script counts as it is: solving data can be offered.
    SignatureData sigdata;
    // IsMine refuses this script for its missing key, but the store knows the redeem script and
    // one of the keys, which is enough to help with a partly signed transaction.
    EXPECT_TRUE(spkm.CanProvide(P2SH(multi_missing), sigdata));
    SignatureData none;
    EXPECT_FALSE(spkm.CanProvide(P2PKH(missing), none));

    // The solving provider lends public data only.
    const auto provider = spkm.GetSolvingProvider(P2PKH(c1));
    CPubKey pub;
    CKey key;
    EXPECT_TRUE(provider->GetPubKey(c1.GetID(), pub));
    // The provider was asked for with the script of the first key, yet it answers from the whole
    // store, so the watched key and an unrelated redeem script are found as well.
    EXPECT_TRUE(provider->GetPubKey(watched_key.GetID(), pub));
    EXPECT_FALSE(provider->GetKey(c1.GetID(), key));
    EXPECT_FALSE(provider->HaveKey(c1.GetID()));
    CScript redeem;
    EXPECT_TRUE(provider->GetCScript(CScriptID(multi_held), redeem));
}

// Has the database refuse the write of a redeem script and checks that memory does not keep it.
// Otherwise the wallet would count coins as its own until the next restart and then lose sight of
// them.
TEST_F(LegacySpkmTest, AScriptWhoseRecordIsRefusedIsNotKeptInMemory)
{
    const CPubKey c1 = FixedKey(1).GetPubKey(), c2 = FixedKey(2).GetPubKey(), c3 = FixedKey(3).GetPubKey();
    for (const CKey& k : {FixedKey(1), FixedKey(2), FixedKey(3)}) ASSERT_TRUE(spkm.AddKeyPubKey(k, k.GetPubKey()));

    // addmultisigaddress adds through AddCScript, the import commands through ImportScripts.
    struct Entrance {
        std::string name;
        CScript script;
        std::function<bool(const CScript&)> add;
    };
    // Each entrance gets a script of its own, so the second does not find the first one's script
    // already stored. All the keys involved are held, so that ownership depends on the redeem
    // script alone.
    const std::vector<Entrance> entrances{
        {"AddCScript", GetScriptForMultisig(1, {c1, c2}), [&](const CScript& s) { return spkm.AddCScript(s); }},
        {"ImportScripts", GetScriptForMultisig(1, {c1, c3}), [&](const CScript& s) {
             // ImportScripts expects its caller to hold the lock, while AddCScript is called
             // without it.
             std::lock_guard<RecursiveMutex> lock(spkm.cs_KeyMaps);
             return spkm.ImportScripts({s}, /*timestamp=*/0);
         }},
    };
    // Counts the records both entrances have written so far: 0 before the first, 1 before the
    // second, 2 at the end.
    int written = 0;
    for (const Entrance& e : entrances) {
        SCOPED_TRACE(e.name);
        // Adding the three keys has already raised this counter, so the comparison is with its
        // present value rather than with zero.
        const int blank_unsets = storage.unset_blank_calls;
        // The double fails writes of the record types named here and lets all others through, so
        // exactly one step of an add can be made to fail.
        storage.Db().refused_writes = {"cscript"};
        EXPECT_FALSE(e.add(e.script));
        EXPECT_FALSE(spkm.HaveCScript(CScriptID(e.script)));
        EXPECT_EQ(spkm.IsMine(P2SH(e.script)), ISMINE_NO);
        EXPECT_EQ(Records("cscript"), written);
        EXPECT_EQ(storage.unset_blank_calls, blank_unsets);

        storage.Db().refused_writes.clear();
        // The same add again, now with writes allowed: the earlier failure must not leave anything
        // behind that stands in its way.
        EXPECT_TRUE(e.add(e.script));
        EXPECT_TRUE(spkm.HaveCScript(CScriptID(e.script)));
        EXPECT_EQ(spkm.IsMine(P2SH(e.script)), ISMINE_SPENDABLE);
        EXPECT_EQ(Records("cscript"), ++written);
    }

    // A script the store held before the refused write, here one learned from a key, stays.
    const CScript learned = GetScriptForDestination(WitnessV0KeyHash(c1));
    ASSERT_TRUE(spkm.HaveCScript(CScriptID(learned)));
    storage.Db().refused_writes = {"cscript"};
    // The script is in memory because the key brought it, and it has no record of its own. Undoing
    // the failed add must not take it away, or the key's P2WPKH outputs would no longer be
    // recognised.
    EXPECT_FALSE(spkm.AddCScript(learned));
    EXPECT_TRUE(spkm.HaveCScript(CScriptID(learned)));
    EXPECT_EQ(Records("cscript"), written);
}

namespace {
// The script a store adds to memory by itself for each compressed public key it learns of.
CScript LearnedP2wpkh(const CPubKey& k) { return GetScriptForDestination(WitnessV0KeyHash(k)); }
} // namespace

// The same rule as for redeem scripts, for keys and watched scripts, whose adds touch several
// things in memory and write two records each. A failure must undo all of it, but nothing that was
// there before the add.
TEST_F(LegacySpkmTest, AKeyOrWatchedScriptWhoseRecordIsRefusedIsNotKeptInMemory)
{
    // Keys come in through AddKeyPubKeyWithDB (top-up, importprivkey), watched scripts through
    // AddWatchOnlyWithDB (importpubkey, importaddress). Each case gets a store of its own.
    const CKey key = FixedKey(5);
    const CPubKey pub = key.GetPubKey(), watched = FixedKey(6).GetPubKey();
    // One refused add: which record types fail, how the add is made, what it would put into
    // memory, and which records it leaves when it succeeds.
    struct Case {
        std::string name;
        bool encrypted;
        std::set<std::string> refused;
        std::function<bool(LegacyScriptPubKeyMan&, WalletBatch&)> add;
        //! Each thing the add puts into memory, held or not.
        std::function<std::vector<bool>(const LegacyScriptPubKeyMan&)> held;
        std::vector<std::string> records; // what a written add leaves in the file
    };
    // The annotation tells Clang's thread safety analysis that cs_KeyMaps must be held. The add
    // wrapper in the loop below takes the lock before it calls this.
    const auto add_key = [&](LegacyScriptPubKeyMan& m, WalletBatch& b) EXCLUSIVE_LOCKS_REQUIRED(m.cs_KeyMaps) { return m.AddKeyPubKeyWithDB(b, key, pub); };
    const auto key_held = [&](const LegacyScriptPubKeyMan& m) {
        // Adding a key changes three answers: the key is held, its P2WPKH script is known, and its
        // outputs are spendable.
        return std::vector<bool>{m.HaveKey(pub.GetID()), m.HaveCScript(CScriptID(LearnedP2wpkh(pub))), m.IsMine(P2PKH(pub)) == ISMINE_SPENDABLE};
    };
    const auto watch = [](const CScript& s) {
        // The script is captured by value because the returned function outlives the call to
        // watch.
        return [s](LegacyScriptPubKeyMan& m, WalletBatch& b) EXCLUSIVE_LOCKS_REQUIRED(m.cs_KeyMaps) { return m.AddWatchOnlyWithDB(b, s); };
    };
    const CScript p2pk = GetScriptForRawPubKey(watched), p2pkh = P2PKH(watched);
    // A pay-to-pubkey script contains the public key, so watching it also teaches the store that
    // key and its P2WPKH script. The hash-only form below brings just the watch itself, so fewer
    // things have to be undone.
    const auto p2pk_held = [&](const LegacyScriptPubKeyMan& m) {
        CPubKey lent;
        return std::vector<bool>{m.HaveWatchOnly(p2pk), m.GetPubKey(watched.GetID(), lent), m.HaveCScript(CScriptID(LearnedP2wpkh(watched)))};
    };
    const auto p2pkh_held = [&](const LegacyScriptPubKeyMan& m) { return std::vector<bool>{m.HaveWatchOnly(p2pkh), m.IsMine(p2pkh) == ISMINE_WATCH_ONLY}; };
    // Either of the two records of a key or a pay-to-pubkey watch may be the one refused. In both
    // cases neither may be left in the file, so a record already written when the other one fails
    // has to be undone.
    const std::vector<Case> cases{
        {"plain key, metadata refused", false, {"keymeta"}, add_key, key_held, {"keymeta", "key"}},
        {"plain key, key refused", false, {"key"}, add_key, key_held, {"keymeta", "key"}},
        {"encrypted key refused", true, {"ckey"}, add_key, key_held, {"keymeta", "ckey"}},
        {"pay-to-pubkey watch, metadata refused", false, {"watchmeta"}, watch(p2pk), p2pk_held, {"watchmeta", "watchs"}},
        {"pay-to-pubkey watch refused", false, {"watchs"}, watch(p2pk), p2pk_held, {"watchmeta", "watchs"}},
        {"pay-to-pubkey-hash watch refused", false, {"watchmeta"}, watch(p2pkh), p2pkh_held, {"watchmeta", "watchs"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WalletStorageDouble st{0};
        LegacyScriptPubKeyMan m{st, 3};
        // Encryption flagged and the master key present make an unlocked encrypted wallet, so the
        // new key is written as a ckey record and not as a key record.
        st.has_encryption_keys = c.encrypted;
        if (c.encrypted) st.master_key = CKeyingMaterial(32, 0x5a);
        std::vector<bool> signals;
        m.NotifyWatchonlyChanged.connect([&](bool have) { signals.push_back(have); });
        const auto add = [&] {
            std::lock_guard<RecursiveMutex> lock(m.cs_KeyMaps);
            WalletBatch batch(st.GetDatabase());
            return c.add(m, batch);
        };

        st.Db().refused_writes = c.refused;
        EXPECT_FALSE(add());
        // Everything the add touches must be absent; the expected vector takes its length from the
        // case, which has two or three entries.
        EXPECT_EQ(c.held(m), std::vector<bool>(c.held(m).size(), false));
        EXPECT_FALSE(m.HaveWatchOnly());
        // An add may fail before any signal is sent or take back one already sent. Both are fine
        // as long as listeners do not end up believing that something is watched.
        EXPECT_TRUE(signals.empty() || !signals.back()) << "watch-only signal left at true";
        for (const std::string& type : c.records) EXPECT_EQ(wallet_test::CountRecords(st.GetDatabase(), type), 0) << type;
        // Nothing was stored, so the wallet must still count as blank.
        EXPECT_EQ(st.unset_blank_calls, 0);

        st.Db().refused_writes.clear();
        // The second attempt uses the same store, so it also shows that the failed one left
        // nothing in the way.
        EXPECT_TRUE(add());
        EXPECT_EQ(c.held(m), std::vector<bool>(c.held(m).size(), true));
        for (const std::string& type : c.records) EXPECT_EQ(wallet_test::CountRecords(st.GetDatabase(), type), 1) << type;
        EXPECT_EQ(st.unset_blank_calls, 1);
    }

    // Held before a refused write, things stay: a key (its second record is refused anyway),
    // the script learned from a key, a watched script, and the watch a new key would replace.
    std::lock_guard<RecursiveMutex> lock(spkm.cs_KeyMaps);
    WalletBatch batch(storage.GetDatabase());
    const CKey other = FixedKey(7);
    ASSERT_TRUE(spkm.AddKeyPubKeyWithDB(batch, key, pub));
    // The script of a key that is not held yet. The add of that key fails below, and the undo must
    // not remove this script merely because the key would have brought it.
    ASSERT_TRUE(spkm.AddCScriptWithDB(batch, LearnedP2wpkh(other.GetPubKey())));
    ASSERT_TRUE(spkm.AddWatchOnlyWithDB(batch, p2pk));
    // Storing the key would remove this watch. As the store fails, the watch has to stay, or the
    // wallet would lose track of the output altogether.
    ASSERT_TRUE(spkm.AddWatchOnlyWithDB(batch, P2PKH(other.GetPubKey())));
    // Refusing both metadata types makes each of the three adds below fail, whether it is for a
    // key or for a watch.
    storage.Db().refused_writes = {"keymeta", "watchmeta"};
    EXPECT_FALSE(spkm.AddKeyPubKeyWithDB(batch, key, pub));
    EXPECT_FALSE(spkm.AddKeyPubKeyWithDB(batch, other, other.GetPubKey()));
    EXPECT_FALSE(spkm.AddWatchOnlyWithDB(batch, p2pk));
    EXPECT_EQ(key_held(spkm), std::vector<bool>(3, true));
    EXPECT_FALSE(spkm.HaveKey(other.GetPubKey().GetID()));
    EXPECT_TRUE(spkm.HaveCScript(CScriptID(LearnedP2wpkh(other.GetPubKey()))));
    EXPECT_EQ(p2pk_held(spkm), std::vector<bool>(3, true));
    EXPECT_TRUE(spkm.HaveWatchOnly(P2PKH(other.GetPubKey())));
    // One key record from the first add, and two watches: the pay-to-pubkey one and the hash of
    // the other key. The failed calls neither added nor erased any.
    EXPECT_EQ(Records("key"), 1);
    EXPECT_EQ(Records("watchs"), 2);
}

// Spends one output of each owned kind and one foreign output in a single transaction, then
// verifies the resulting scripts with the interpreter instead of trusting the manager's own
// report.
TEST_F(LegacySpkmTest, SignsEveryOwnedKind)
{
    const CPubKey c1 = FixedKey(1).GetPubKey(), c2 = FixedKey(2).GetPubKey(), c3 = FixedKey(3).GetPubKey();
    for (const CKey& k : {FixedKey(1), FixedKey(2), FixedKey(3)}) ASSERT_TRUE(spkm.AddKeyPubKey(k, k.GetPubKey()));
    const CScript multi = GetScriptForMultisig(2, {c1, c2, c3});
    ASSERT_TRUE(spkm.AddCScript(multi));
    // The witness program is stored too, as a P2WSH output is otherwise not recognised.
    ASSERT_TRUE(spkm.AddCScript(P2WSH(multi)));
    const std::vector<CScript> spent{
        GetScriptForRawPubKey(c1), P2PKH(c2), P2SH(GetScriptForDestination(WitnessV0KeyHash(c3))), GetScriptForDestination(WitnessV0KeyHash(c1)),
        P2SH(multi), P2WSH(multi), P2PKH(FixedKey(9).GetPubKey()),
    };
    CMutableTransaction tx;
    std::map<COutPoint, Coin> coins;
    for (size_t i = 0; i < spent.size(); ++i) {
        // The input number plus one serves as the previous transaction's id, so all seven
        // outpoints differ.
        const COutPoint out{Txid::FromUint256(uint256{static_cast<uint8_t>(i + 1)}), 0};
        tx.vin.emplace_back(out);
        coins[out] = Coin{CTxOut{10000, spent[i]}, 1, false};
    }
    // Seven inputs of 10000 bring in 70000, so 60000 leaves a fee of 10000.
    tx.vout.emplace_back(60000, spent[0]);

    // Counting without signing fills every input it reaches.
    PartiallySignedTransaction psvt(tx);
    for (size_t i = 0; i < spent.size(); ++i) psvt.inputs[i].witness_utxo = CTxOut{10000, spent[i]};
    PrecomputedTransactionData psvt_data = PrecomputePSVTData(psvt);
    // The start value of -1 cannot be a count, so it shows that the call sets the number itself.
    int n_signed = -1;
    EXPECT_FALSE(spkm.FillPSVT(psvt, psvt_data, SIGHASH_ALL, /*sign=*/false, /*vip32derivs=*/false, &n_signed).has_value());
    // With signing off the count covers inputs the manager processed, not ones it could sign: all
    // 7, including the one that pays to a foreign key.
    EXPECT_EQ(n_signed, static_cast<int>(spent.size()));

    std::map<int, bilingual_str> errors;
    // One foreign input makes the call return false, but the other inputs are still signed in
    // place. Errors are stored by input number, and 6 is the foreign one, last in the list.
    EXPECT_FALSE(spkm.SignTransaction(tx, coins, SIGHASH_ALL, errors));
    EXPECT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors.contains(6));
    std::vector<CTxOut> spent_outputs;
    // The outputs must be in the order of the inputs, because the signature hash data is computed
    // over them by position.
    for (const auto& in : tx.vin) spent_outputs.push_back(coins[in.prevout].out);
    PrecomputedTransactionData txdata;
    txdata.Init(tx, std::move(spent_outputs), true);
    const unsigned flags = SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS;
    // Stops before the last input, the foreign one, which has no valid signature.
    for (size_t i = 0; i + 1 < spent.size(); ++i) {
        SCOPED_TRACE(i);
        // The amount must be the 10000 of the spent output: witness signatures commit to it, so
        // another value would make them fail.
        EXPECT_TRUE(VerifyScript(tx.vin[i].scriptSig, spent[i], &tx.vin[i].scriptWitness, flags,
                                 MutableTransactionSignatureChecker(&tx, i, 10000, txdata, MissingDataBehavior::FAIL)));
    }

    std::string sig;
    EXPECT_EQ(spkm.SignMessage("legacy", PKHash(c2), sig), SigningResult::OK);
    EXPECT_EQ(MessageVerify(EncodeDestination(PKHash(c2)), sig, "legacy"), MessageVerificationResult::OK);
    EXPECT_EQ(spkm.SignMessage("legacy", PKHash(FixedKey(9).GetPubKey()), sig), SigningResult::NO_PRIVATE_KEY);
}

// Runs one spend with different sets of input data. When a previous transaction is supplied it
// must contain the output being spent, even if a witness output is there to sign with.
TEST_F(LegacySpkmTest, FillPsvtChecksThePreviousTransactionBeforeTheWitnessOutput)
{
    const CKey key = FixedKey(1);
    ASSERT_TRUE(spkm.AddKeyPubKey(key, key.GetPubKey()));
    const CScript mine = GetScriptForDestination(WitnessV0KeyHash(key.GetPubKey()));
    CMutableTransaction prev;
    prev.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{7}), 0});
    // The previous transaction has a single output, so index 0 is its only valid one and the
    // altered copy of the spend, which asks for index 1, goes past its end.
    prev.vout.emplace_back(10000, mine);
    const CTransactionRef full_prev = MakeTransactionRef(prev);
    CMutableTransaction spend;
    spend.vin.emplace_back(COutPoint{full_prev->GetHash(), 0});
    spend.vout.emplace_back(9000, mine);
    // The same transaction spending an output index the previous transaction lacks.
    CMutableTransaction spend_past_end{spend};
    spend_past_end.vin[0].prevout.n = 1;

    struct Case {
        // The transaction is held by reference; both candidates are locals of the test and outlive
        // the table.
        const char* name;
        const CMutableTransaction& tx;
        bool witness_utxo;
        bool prev_tx;
        std::optional<common::PSVTError> result;
        // The number of inputs the call should report as signed. Since there is one input, it also
        // tells whether that input ends up signed.
        int counted;
    };
    // An input with no data at all is passed over without an error. A previous transaction that is
    // too short is an error, and the witness output beside it does not rescue the input.
    const Case cases[] = {
        {"witness output only", spend, true, false, std::nullopt, 1},
        {"previous transaction only", spend, false, true, std::nullopt, 1},
        {"neither: skipped", spend, false, false, std::nullopt, 0},
        {"short previous transaction", spend_past_end, false, true, common::PSVTError::MISSING_INPUTS, 0},
        {"short previous transaction beside a witness output", spend_past_end, true, true, common::PSVTError::MISSING_INPUTS, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PartiallySignedTransaction psvt{c.tx};
        if (c.witness_utxo) psvt.inputs[0].witness_utxo = full_prev->vout[0];
        if (c.prev_tx) psvt.inputs[0].non_witness_utxo = full_prev;
        int n_signed = -1;
        EXPECT_EQ(spkm.FillPSVT(psvt, PrecomputePSVTData(psvt), SIGHASH_ALL, /*sign=*/true, /*vip32derivs=*/false, &n_signed), c.result);
        // The count is 0 on the error path as well, not the -1 it started from, so callers can
        // rely on it after a failure.
        EXPECT_EQ(n_signed, c.counted);
        EXPECT_EQ(PSVTInputSigned(psvt.inputs[0]), c.counted == 1);
    }
}

// Older metadata knows a key's path and seed but not its master fingerprint. The upgrade works
// that out from the seed, in memory and in the stored record. Three keys cover the cases: the
// seed, a child of it, and a child of a seed the wallet does not have.
TEST_F(LegacySpkmTest, UpgradeKeyMetadataAddsOriginsFromTheSeed)
{
    const CKey seed = FixedKey(1);
    ASSERT_TRUE(spkm.AddKeyPubKey(seed, seed.GetPubKey()));
    const CKeyID child = FixedKey(2).GetPubKey().GetID();
    const CKeyID orphan = FixedKey(3).GetPubKey().GetID();
    ASSERT_TRUE(spkm.AddKeyPubKey(FixedKey(2), FixedKey(2).GetPubKey()));
    ASSERT_TRUE(spkm.AddKeyPubKey(FixedKey(3), FixedKey(3).GetPubKey()));
    const auto hd_meta = [](const std::string& path, const CKeyID& seed_id) {
        CKeyMetadata meta(1'700'000'000);
        // This version has the HD fields but no key origin, which is what marks the metadata as
        // due for an upgrade.
        meta.nVersion = CKeyMetadata::VERSION_WITH_HDDATA;
        meta.hdKeypath = path;
        meta.hd_seed_id = seed_id;
        return meta;
    };
    spkm.LoadKeyMetadata(seed.GetPubKey().GetID(), hd_meta("s", seed.GetPubKey().GetID()));
    spkm.LoadKeyMetadata(child, hd_meta("m/0'/1'/4'", seed.GetPubKey().GetID()));
    spkm.LoadKeyMetadata(orphan, hd_meta("m/0'/0'/2'", FixedKey(8).GetPubKey().GetID()));

    LogCapture log;
    spkm.UpgradeKeyMetadata();
    CExtKey master;
    // The expected fingerprint is computed here independently: the seed's bytes give the master
    // key, whose id starts with it.
    master.SetSeed(MakeByteSpan(seed));
    const CKeyID master_id = master.key.GetPubKey().GetID();
    std::lock_guard<RecursiveMutex> lock(spkm.cs_KeyMaps);
    const CKeyMetadata& upgraded = spkm.m_key_metadata.at(child);
    EXPECT_TRUE(upgraded.has_key_origin);
    EXPECT_EQ(upgraded.nVersion, int{CKeyMetadata::VERSION_WITH_KEY_ORIGIN});
    EXPECT_TRUE(std::equal(upgraded.key_origin.fingerprint, upgraded.key_origin.fingerprint + 4, master_id.begin()));
    // Each hardened step is the number plus 0x80000000, so m/0'/1'/4' becomes these three values.
    EXPECT_EQ(upgraded.key_origin.path, (std::vector<uint32_t>{0x80000000, 0x80000001, 0x80000004}));
    // The seed itself and a key whose seed is missing keep their metadata.
    EXPECT_FALSE(spkm.m_key_metadata.at(seed.GetPubKey().GetID()).has_key_origin);
    EXPECT_FALSE(spkm.m_key_metadata.at(orphan).has_key_origin);
    // The missing seed is logged and its key is skipped, without stopping the upgrade of the
    // others.
    EXPECT_EQ(log.Matching("UpgradeKeyMetadata: seed " + FixedKey(8).GetPubKey().GetID().ToString()).size(), 1u);
    // The written record carries the origin.
    auto batch = storage.GetDatabase().MakeBatch();
    CKeyMetadata stored;
    ASSERT_EQ(batch->Read(std::make_pair(std::string{"keymeta"}, FixedKey(2).GetPubKey()), stored), wallet::DatabaseRead::FOUND);
    EXPECT_TRUE(stored.has_key_origin);

    // Loading replaces the upgraded metadata with an old version again, so the next upgrade takes
    // the child up once more and meets a path that cannot be parsed.
    spkm.LoadKeyMetadata(child, hd_meta("m/0'/x", seed.GetPubKey().GetID()));
    EXPECT_THROW(
        try { spkm.UpgradeKeyMetadata(); } catch (const std::runtime_error& e) {
            // The inner handler compares the text and throws again, so that the surrounding macro
            // can check the type as well.
            EXPECT_STREQ(e.what(), "Invalid stored hdKeypath");
            throw;
        },
        std::runtime_error);
}

// Encrypted keys from older files have no checksum. The first successful check opens every key and
// then writes each record again with one. After that, a check of the first key is enough.
TEST_F(LegacySpkmTest, OneGoodCheckRewritesUncheckedRecordsWithTheirChecksums)
{
    // On a file, so that the tool reads the rewritten records.
    test_util::TempDir dir;
    WalletStorageDouble on_file{0, wallet_test::UnsyncedFileDatabase(dir.path() / "w")};
    LegacyScriptPubKeyMan store{on_file, 3};
    // Lists the encrypted key records as the file holds them, each as key and value in hex. The
    // order by key makes the text comparable with the expected listing.
    const auto ckey_rows = [&] {
        return wallet_test::SqlOnCopy(SQLiteDataFile(dir.path() / "w"), "SELECT hex(key) || '|' || hex(value) FROM main WHERE hex(key) LIKE '04636B6579%' ORDER BY key;");
    };

    const CKeyingMaterial master(32, 0x21);
    std::vector<CKey> keys{FixedKey(1), FixedKey(2), FixedKey(3)};
    // Sorted by key id, so that the key at index 2, added at the end with a bad secret, comes last
    // and not first, where a quick check would notice it.
    std::sort(keys.begin(), keys.end(), [](const CKey& a, const CKey& b) { return a.GetPubKey().GetID() < b.GetPubKey().GetID(); });
    std::vector<std::vector<unsigned char>> secrets(keys.size());
    std::map<std::string, std::string> unchecked, checked;
    // Only the first two keys are stored; the third is kept back for the check after the rewrite.
    for (size_t i = 0; i < 2; ++i) {
        ASSERT_TRUE(EncryptSecret(master, CKeyingMaterial(UCharCast(keys[i].begin()), UCharCast(keys[i].end())), keys[i].GetPubKey().GetHash(), secrets[i]));
        // As an older file holds it, and loading hands it over: no checksum.
        const auto key = std::make_pair(std::string{"ckey"}, keys[i].GetPubKey());
        // The record is written and the key loaded in separate steps, since loading fills memory
        // alone. The value is the bare secret with nothing after it.
        ASSERT_TRUE(on_file.GetDatabase().MakeBatch()->Write(key, secrets[i]));
        ASSERT_TRUE(store.LoadCryptedKey(keys[i].GetPubKey(), secrets[i], false));
        // SQLite's hex function writes capitals, so the expected text is converted to match. The
        // checked form is the same secret with its hash appended.
        unchecked[ToUpper(Ser(key))] = ToUpper(Ser(secrets[i]));
        checked[ToUpper(Ser(key))] = ToUpper(Ser(secrets[i], Hash(secrets[i])));
    }
    const auto listing = [](const std::map<std::string, std::string>& rows) {
        std::string out;
        // A map walks its hex keys in ascending order, the same order the query gives for the raw
        // bytes, so both listings line up row by row.
        for (const auto& [key, value] : rows) out += key + "|" + value + "\n";
        return out;
    };
    on_file.has_encryption_keys = true;
    // Confirms that the file starts without checksums; otherwise the comparison after the check
    // would prove nothing.
    ASSERT_EQ(ckey_rows(), listing(unchecked));
    EXPECT_TRUE(store.CheckDecryptionKey(master));
    EXPECT_EQ(ckey_rows(), listing(checked));

    // Checked once thoroughly, later checks open the first key alone: a bad last one goes unseen.
    ASSERT_TRUE(store.LoadCryptedKey(keys[2].GetPubKey(), std::vector<unsigned char>(48, 7), true));
    // The bad key was loaded as already verified, so the store still counts as thoroughly checked
    // and only the first key is tried. Loading wrote no record, which leaves the file at the same
    // two rows.
    EXPECT_TRUE(store.CheckDecryptionKey(master));
    EXPECT_EQ(ckey_rows(), listing(checked));
}
