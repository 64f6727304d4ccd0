// Wallet encryption: the master key on disk as an outside tool reads it, lock states and
// their signals, the passphrase change, and the refusals that must leave the file as it was.
#include <test/util/log_capture.h>
#include <test/wallet/util/bdb_image.h>
#include <test/wallet/util/fault_injecting_database.h>
#include <test/wallet/util/wallet_file_fixture.h>
#include <test/wallet/util/outside_decryptor.h>
#include <test/wallet/util/wallet_test_util.h>

#include <common/args.h>
#include <common/signmessage.h>
#include <interfaces/wallet.h>
#include <key.h>
#include <util/strencodings.h>
#include <wallet/context.h>
#include <wallet/crypter.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <boost/signals2/connection.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace wallet;
using namespace std::chrono_literals;
using wallet_test::FaultInjectingDatabase;
using wallet_test::RowsOfType;
using wallet_test::StatusSignals;
using wallet_test::TrialClock;
using wallet_test::Upper;

namespace {
unsigned int MasterKeyMaxId(const CWallet& wallet)
{
    std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
    return wallet.m_master_key_max_id;
}

std::string FileBytesHex(const fs::path& file)
{
    std::ifstream in{file, std::ios::binary};
    const std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return HexStr(bytes);
}

class WalletEncryptionTest : public wallet_test::WalletFileFixture
{
protected:
    //! A descriptor wallet with its keys, or (flags 0) a legacy HD wallet with its key pool.
    std::unique_ptr<CWallet> NewWalletWithFlags(uint64_t flags, int64_t pool = 3)
    {
        auto wallet = Open();
        wallet->m_keypool_lookahead = pool;
        wallet->InitWalletFlags(flags);
        std::lock_guard<RecursiveMutex> lock(wallet->m_wallet_mutex);
        if (flags & WALLET_FLAG_DESCRIPTORS) {
            wallet->SetupDescriptorScriptPubKeyMans();
        } else {
            wallet->SetMinVersion(FEATURE_LATEST);
            wallet->SetupLegacyScriptPubKeyMan();
            EXPECT_TRUE(wallet->GetLegacyScriptPubKeyMan()->SetupGeneration(/*force=*/true));
        }
        return wallet;
    }

    /** The file loaded as the node loads a wallet (its load's own steps after reading the
     *  records included), without a chain; its warnings in `warnings`. */
    std::shared_ptr<CWallet> LoadAsTheNodeDoes(std::vector<bilingual_str>& warnings)
    {
        ArgsManager args;
        args.ForceSetArg("-keypool", "3");
        WalletContext context;
        context.args = &args;
        auto db = std::make_unique<FaultInjectingDatabase>(m_berkeley ? BerkeleyFileDatabase() : wallet_test::UnsyncedFileDatabase(WalletPath()));
        m_db = db.get();
        bilingual_str error;
        std::shared_ptr<CWallet> wallet{CWallet::Create(context, "", std::move(db), 0, error, warnings)};
        EXPECT_TRUE(wallet) << error.original;
        return wallet;
    }

    //! The copy RowsNow reads the file through, which would count as another file of the wallet's.
    void RemoveRowsCopy() const { fs::remove(fs::PathFromString(fs::PathToString(File()) + ".copy")); }

    static bool IsMineNow(const CWallet& wallet, const CTxDestination& dest)
    {
        std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
        return wallet.IsMine(dest) != ISMINE_NO;
    }
};

const SecureString PASSPHRASE{"first passphrase"};

/** The raw 32-byte private keys the wallet holds in the clear now: a legacy manager's, and the
 *  ones in the file's descriptor key records (their DER after its version and octet-string tag). */
std::vector<std::string> PlainKeys(const CWallet& wallet, const std::string& rows)
{
    std::vector<std::string> keys;
    if (const LegacyScriptPubKeyMan* legacy = wallet.GetLegacyScriptPubKeyMan()) {
        for (const CKeyID& id : legacy->GetKeys()) {
            CKey key;
            if (legacy->GetKey(id, key)) keys.emplace_back(reinterpret_cast<const char*>(key.data()), key.size());
        }
    }
    for (const std::string& row : RowsOfType(rows, "walletdescriptorkey")) {
        const size_t at{row.find("0201010420", row.find('|'))};
        if (at != std::string::npos) {
            const std::vector<unsigned char> raw{ParseHex(row.substr(at + 10, 64))};
            keys.emplace_back(raw.begin(), raw.end());
        }
    }
    return keys;
}

/** Each file under dir (the data file, a log, a journal, a backup) that holds any of the keys
 *  byte for byte, with how many of them it holds. */
std::map<std::string, size_t> FilesHolding(const fs::path& dir, const std::vector<std::string>& keys)
{
    std::map<std::string, size_t> out;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in{entry.path(), std::ios::binary};
        const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        const size_t held = std::count_if(keys.begin(), keys.end(), [&](const std::string& key) { return bytes.find(key) != std::string::npos; });
        if (held > 0) out[fs::PathToString(fs::relative(entry.path(), dir))] = held;
    }
    return out;
}
} // namespace

TEST_F(WalletEncryptionTest, CalibrationScalesTwoTrialsToATenthOfASecond)
{
    struct Row {
        const char* name;
        unsigned int start;
        std::vector<std::chrono::nanoseconds> trials;
        unsigned int count;
    };
    const std::vector<Row> rows{
        // 2500 and 2500: the sum is below 50000, so the minimum.
        {"slow machine", 25000, {1s, 100ms}, 25000},
        {"fast machine", 25000, {10ms, 100ms}, 250000},
        // 50000, then 62500: the mean of the two.
        {"two trials averaged", 25000, {50ms, 80ms}, 56250},
        // A passphrase change starts from the stored count: 60000, then 120000.
        {"start from a stored count", 60000, {100ms, 50ms}, 90000},
        // 25000 * 100 / 3 = 833333.3 truncates; the second trial then confirms it.
        {"truncated", 25000, {3ms, 100ms}, 833333},
    };
    CMasterKey key;
    key.vchSalt.assign(WALLET_CRYPTO_SALT_SIZE, 7);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(CalibrateDeriveIterations(row.start, PASSPHRASE, key, TrialClock(row.trials)), row.count);
    }
}

TEST_F(WalletEncryptionTest, EveryKeyOpensOutsideWithThePassphraseAndNoneIsLeftInTheClear)
{
    const std::string before{[&] {
        auto wallet = NewWallet();
        const std::string rows{RowsNow()};
        EXPECT_TRUE(wallet->EncryptWallet(PASSPHRASE));
        EXPECT_TRUE(wallet->IsLocked());
        return rows;
    }()};
    const std::vector<std::string> plain_before{RowsOfType(before, "walletdescriptorkey")};
    ASSERT_EQ(plain_before.size(), 8u);

    const std::string after{wallet_test::Rows(File())};
    EXPECT_EQ(RowsOfType(after, "mkey").size(), 1u);
    EXPECT_TRUE(RowsOfType(after, "walletdescriptorkey").empty());
    // Stored with its new keys: nothing is left due.
    EXPECT_TRUE(RowsOfType(after, "newkeysdue").empty());
    // The eight keys of before, and the eight of the new seed drawn after encryption.
    EXPECT_EQ(RowsOfType(after, "walletdescriptorckey").size(), 16u);

    const wallet_test::OutsideKeys outside{wallet_test::DecryptOutside(File(), std::string{PASSPHRASE.begin(), PASSPHRASE.end()})};
    ASSERT_EQ(outside.master_keys.size(), 1u) << outside.output;
    EXPECT_EQ(outside.master_keys[0].iterations, 25000u);
    EXPECT_EQ(outside.master_keys[0].method, 0u);
    EXPECT_EQ(outside.master_keys[0].salt_hex.size(), 2 * WALLET_CRYPTO_SALT_SIZE);
    ASSERT_EQ(outside.master_keys[0].master_key_hex.size(), 2 * WALLET_CRYPTO_KEY_SIZE) << outside.output;
    ASSERT_EQ(outside.descriptor_keys.size(), 16u) << outside.output;

    const std::string file_hex{FileBytesHex(File())};
    std::set<std::string> secrets;
    for (const auto& key : outside.descriptor_keys) {
        SCOPED_TRACE(key.pubkey_hex);
        ASSERT_EQ(key.secret_hex.size(), 64u) << outside.output;
        const std::vector<unsigned char> secret{ParseHex(key.secret_hex)};
        CKey opened;
        opened.Set(secret.begin(), secret.end(), true);
        ASSERT_TRUE(opened.IsValid());
        EXPECT_EQ(HexStr(opened.GetPubKey()), key.pubkey_hex);
        EXPECT_EQ(file_hex.find(key.secret_hex), std::string::npos);
        secrets.insert(Upper(key.secret_hex));
    }
    // Each plain key of before is one of the keys that opened.
    for (const std::string& row : plain_before) {
        EXPECT_TRUE(std::any_of(secrets.begin(), secrets.end(), [&](const std::string& s) { return row.find(s) != std::string::npos; })) << row;
    }

    auto wallet = Reload();
    EXPECT_TRUE(wallet->IsCrypted());
    EXPECT_TRUE(wallet->IsLocked());
    EXPECT_TRUE(wallet->Unlock(PASSPHRASE));
}

TEST_F(WalletEncryptionTest, VersionRisesToEncryptionAndNoHigherOneDrops)
{
    const std::string minversion_key{Upper(wallet_test::Ser(std::string{"minversion"}))};
    for (const auto& [version, expected] : {std::pair{10500, 40000}, std::pair{169900, 169900}}) {
        SCOPED_TRACE(version);
        fs::remove_all(WalletPath());
        auto wallet = NewWallet(WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK_WALLET);
        {
            std::lock_guard<RecursiveMutex> lock(wallet->m_wallet_mutex);
            wallet->m_wallet_version = version;
        }
        ASSERT_TRUE(wallet->EncryptWallet(PASSPHRASE));
        std::lock_guard<RecursiveMutex> lock(wallet->m_wallet_mutex);
        EXPECT_EQ(wallet->m_wallet_version, expected);
        // Exactly 40000 is not written.
        EXPECT_TRUE(RowsOfType(RowsNow(), "minversion").empty());
    }
}

TEST_F(WalletEncryptionTest, LockStatesAndTheirSignals)
{
    auto wallet = NewWallet();
    StatusSignals signals{*wallet};
    struct Step {
        const char* name;
        std::function<bool()> action;
        bool result;
        int signals;
        bool locked;
    };
    const std::vector<Step> steps{
        {"lock unencrypted", [&] { return wallet->Lock(); }, false, 0, false},
        {"unlock unencrypted", [&] { return wallet->Unlock(PASSPHRASE); }, false, 0, false},
        // Lock, unlock, lock for the new seed, and the last one of its own.
        {"encrypt", [&] { return wallet->EncryptWallet(PASSPHRASE); }, true, 4, true},
        {"encrypt again", [&] { return wallet->EncryptWallet("other"); }, false, 0, true},
        {"lock when locked", [&] { return wallet->Lock(); }, true, 1, true},
        {"wrong passphrase", [&] { return wallet->Unlock("other"); }, false, 0, true},
        {"right passphrase", [&] { return wallet->Unlock(PASSPHRASE); }, true, 1, false},
        {"unlock when unlocked", [&] { return wallet->Unlock(PASSPHRASE); }, true, 1, false},
        {"lock", [&] { return wallet->Lock(); }, true, 1, true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const int before{signals.count};
        EXPECT_EQ(step.action(), step.result);
        EXPECT_EQ(signals.count - before, step.signals);
        EXPECT_EQ(wallet->IsLocked(), step.locked);
    }
    EXPECT_EQ(wallet->m_master_keys.size(), 1u);
}

TEST_F(WalletEncryptionTest, PassphraseChangeKeepsTheLockStateAndTheSalt)
{
    struct Row {
        const char* name;
        bool unlocked_before;
        SecureString old_passphrase;
        bool result;
        bool locked_after;
    };
    const std::vector<Row> rows{
        {"right, locked", false, PASSPHRASE, true, true},
        {"right, unlocked", true, PASSPHRASE, true, false},
        {"wrong, locked", false, "other", false, true},
        // A wrong old passphrase locks the wallet, whatever it was.
        {"wrong, unlocked", true, "other", false, true},
    };
    const SecureString new_passphrase{"second passphrase"};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(WalletPath());
        CMasterKey before;
        {
            auto wallet = NewWallet();
            ASSERT_TRUE(wallet->EncryptWallet(PASSPHRASE));
            if (row.unlocked_before) {
                ASSERT_TRUE(wallet->Unlock(PASSPHRASE));
            }
            before = wallet->m_master_keys.at(1);
            // Trials of 50 ms: 50000, then 100000.
            wallet->m_calibration_clock = TrialClock({50ms});
            EXPECT_EQ(wallet->ChangeWalletPassphrase(row.old_passphrase, new_passphrase), row.result);
            EXPECT_EQ(wallet->IsLocked(), row.locked_after);
            const CMasterKey& after{wallet->m_master_keys.at(1)};
            EXPECT_EQ(after.vchSalt, before.vchSalt);
            EXPECT_EQ(after.nDeriveIterations, row.result ? 75000u : before.nDeriveIterations);
            EXPECT_EQ(after.vchCryptedKey != before.vchCryptedKey, row.result);
        }
        auto wallet = Reload();
        EXPECT_EQ(wallet->m_master_keys.at(1).vchSalt, before.vchSalt);
        EXPECT_EQ(wallet->Unlock(new_passphrase), row.result);
        EXPECT_TRUE(wallet->Lock());
        EXPECT_EQ(wallet->Unlock(PASSPHRASE), !row.result);
    }
}

TEST_F(WalletEncryptionTest, NewKeyMaterialOnlyWhereTheWalletMakesKeys)
{
    struct Row {
        const char* name;
        uint64_t flags;
        size_t managers_after;
    };
    const std::vector<Row> rows{
        {"seeded", WALLET_FLAG_DESCRIPTORS, 16},
        {"blank", WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK_WALLET, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(WalletPath());
        auto wallet = NewWallet(row.flags);
        const std::set<uint256> before{ManagerIds(*wallet, false)};
        ASSERT_TRUE(wallet->EncryptWallet(PASSPHRASE));
        EXPECT_EQ(ManagerIds(*wallet, false).size(), row.managers_after);
        // The active managers come from a seed drawn after encryption.
        for (const uint256& id : ManagerIds(*wallet, true)) EXPECT_FALSE(before.contains(id));
    }
}

TEST_F(WalletEncryptionTest, FailedBeginOrMasterKeyWriteChangesNothing)
{
    struct Row {
        const char* name;
        std::function<void(FaultInjectingDatabase&)> fault;
    };
    const std::vector<Row> rows{
        {"master-key write refused", [](FaultInjectingDatabase& db) { db.refused_writes = {"mkey"}; }},
        {"transaction refused", [](FaultInjectingDatabase& db) { db.refuse_begin = true; }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(WalletPath());
        {
            auto wallet = NewWallet();
            const CTxDestination dest{*wallet->GetNewDestination(OutputType::LEGACY, "")};
            StatusSignals signals{*wallet};
            const std::string before{RowsNow()};
            row.fault(*m_db);
            EXPECT_FALSE(wallet->EncryptWallet(PASSPHRASE));
            EXPECT_EQ(RowsNow(), before);
            EXPECT_FALSE(wallet->IsCrypted());
            EXPECT_FALSE(wallet->IsLocked());
            EXPECT_EQ(MasterKeyMaxId(*wallet), 0u);
            EXPECT_EQ(signals.count, 0);
            EXPECT_EQ(SignWith(*wallet, dest), SigningResult::OK);

            m_db->refused_writes.clear();
            m_db->refuse_begin = false;
            ASSERT_TRUE(wallet->EncryptWallet(PASSPHRASE));
            EXPECT_EQ(wallet->m_master_keys.begin()->first, 1u);
        }
        auto wallet = Reload();
        EXPECT_TRUE(wallet->IsLocked());
        EXPECT_TRUE(wallet->Unlock(PASSPHRASE));
    }
}

TEST_F(WalletEncryptionTest, FailedPassphraseWriteKeepsTheOldPassphrase)
{
    const SecureString new_passphrase{"second passphrase"};
    for (const bool unlocked : {false, true}) {
        SCOPED_TRACE(unlocked ? "unlocked" : "locked");
        fs::remove_all(WalletPath());
        {
            auto wallet = NewWallet();
            ASSERT_TRUE(wallet->EncryptWallet(PASSPHRASE));
            if (unlocked) {
                ASSERT_TRUE(wallet->Unlock(PASSPHRASE));
            }
            const CMasterKey before{wallet->m_master_keys.at(1)};
            wallet->m_calibration_clock = TrialClock({50ms});
            m_db->refused_writes = {"mkey"};
            EXPECT_FALSE(wallet->ChangeWalletPassphrase(PASSPHRASE, new_passphrase));
            EXPECT_EQ(wallet->IsLocked(), !unlocked);
            const CMasterKey& after{wallet->m_master_keys.at(1)};
            EXPECT_EQ(after.vchCryptedKey, before.vchCryptedKey);
            EXPECT_EQ(after.nDeriveIterations, before.nDeriveIterations);
            EXPECT_TRUE(wallet->Lock());
            EXPECT_FALSE(wallet->Unlock(new_passphrase));
            EXPECT_TRUE(wallet->Unlock(PASSPHRASE));
        }
        auto wallet = Reload();
        EXPECT_FALSE(wallet->Unlock(new_passphrase));
        EXPECT_TRUE(wallet->Unlock(PASSPHRASE));
    }
}

TEST_F(WalletEncryptionTest, AWrongPassphraseThatDecryptsToAShortKeyDoesNotUnlock)
{
    // A blank wallet has no manager to refuse a wrong master key. With one derivation
    // round, search for a wrong passphrase whose decryption still has valid padding.
    auto wallet = NewWallet(WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK_WALLET);
    ASSERT_TRUE(wallet->EncryptWallet(PASSPHRASE));
    CMasterKey& stored{wallet->m_master_keys.at(1)};
    CKeyingMaterial master(WALLET_CRYPTO_KEY_SIZE, 0x5a);
    {
        CCrypter crypter;
        ASSERT_TRUE(crypter.SetKeyFromPassphrase(PASSPHRASE, stored.vchSalt, 1, 0));
        ASSERT_TRUE(crypter.Encrypt(master, stored.vchCryptedKey));
        stored.nDeriveIterations = 1;
    }
    SecureString wrong;
    for (int i = 0; wrong.empty() && i < 100000; ++i) {
        const SecureString candidate{("wrong " + std::to_string(i)).c_str()};
        CCrypter crypter;
        CKeyingMaterial plain;
        if (crypter.SetKeyFromPassphrase(candidate, stored.vchSalt, 1, 0) && crypter.Decrypt(stored.vchCryptedKey, plain)) wrong = candidate;
    }
    ASSERT_FALSE(wrong.empty());
    EXPECT_FALSE(wallet->Unlock(wrong));
    EXPECT_TRUE(wallet->IsLocked());
    EXPECT_TRUE(wallet->Unlock(PASSPHRASE));
}

TEST_F(WalletEncryptionTest, AFailedWriteOrCommitOfTheEncryptedKeysChangesNothing)
{
    struct Row {
        const char* name;
        uint64_t flags;
    };
    const std::vector<Row> rows{
        {"descriptor", WALLET_FLAG_DESCRIPTORS},
        {"legacy", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The writes of one encryption up to its commit: the master key and each encrypted key.
        int writes{0};
        fs::remove_all(WalletPath());
        {
            auto wallet = NewWalletWithFlags(row.flags);
            m_db->refuse_commit = true;
            const int before{1'000'000};
            m_db->writes_before_refusal = before;
            EXPECT_FALSE(wallet->EncryptWallet(PASSPHRASE));
            writes = before - *m_db->writes_before_refusal;
        }
        ASSERT_GE(writes, 2);
        // Refused at each write in turn, then at the commit (refused_at == writes).
        for (int refused_at = 0; refused_at <= writes; ++refused_at) {
            SCOPED_TRACE(refused_at);
            fs::remove_all(WalletPath());
            auto wallet = NewWalletWithFlags(row.flags);
            const CTxDestination dest{*wallet->GetNewDestination(OutputType::LEGACY, "")};
            StatusSignals signals{*wallet};
            const std::string rows_before{RowsNow()};
            int version_before;
            {
                std::lock_guard<RecursiveMutex> lock(wallet->m_wallet_mutex);
                version_before = wallet->m_wallet_version;
            }
            if (refused_at < writes) {
                m_db->writes_before_refusal = refused_at;
            } else {
                m_db->refuse_commit = true;
            }
            bilingual_str error;
            EXPECT_FALSE(wallet->EncryptWallet(PASSPHRASE, &error));
            EXPECT_EQ(error.original, "Error: Failed to encrypt wallet [default wallet]: writing to its database failed (the write was refused). "
                                      "The wallet stays unencrypted.");
            EXPECT_EQ(RowsNow(), rows_before);
            EXPECT_FALSE(wallet->IsCrypted());
            EXPECT_FALSE(wallet->IsLocked());
            EXPECT_EQ(MasterKeyMaxId(*wallet), 0u);
            EXPECT_EQ(signals.count, 0);
            {
                std::lock_guard<RecursiveMutex> lock(wallet->m_wallet_mutex);
                EXPECT_EQ(wallet->m_wallet_version, version_before);
            }
            EXPECT_EQ(SignWith(*wallet, dest), SigningResult::OK);

            m_db->writes_before_refusal.reset();
            m_db->refuse_commit = false;
            ASSERT_TRUE(wallet->EncryptWallet(PASSPHRASE));
            EXPECT_TRUE(wallet->IsLocked());
            wallet.reset();
            auto reloaded = Reload();
            EXPECT_TRUE(reloaded->IsLocked());
            EXPECT_TRUE(reloaded->Unlock(PASSPHRASE));
        }
    }
}

TEST_F(WalletEncryptionTest, NewKeysThatCannotBeStoredLeaveTheEarlierOnesActive)
{
    std::set<uint256> active_before;
    {
        auto wallet = NewWallet();
        active_before = ManagerIds(*wallet, true);
        // The encrypted keys are committed; the new seed's descriptors are not.
        m_db->refused_writes = {"activeexternalspk"};
        bilingual_str error;
        EXPECT_FALSE(wallet->EncryptWallet(PASSPHRASE, &error));
        EXPECT_EQ(error.original.rfind("Error: Wallet [default wallet] was encrypted, but its new keys could not be stored (", 0), 0u) << error.original;
        // Which seed it goes on with, truly; its file rewritten, nothing said of old pages.
        EXPECT_NE(error.original.find("). It is encrypted under the new passphrase, which alone opens it now, and it is locked. It goes on with the seed it "
                                      "had before, now stored encrypted, until an unlock can store its new keys: unlock it once its file can be written."),
                  std::string::npos)
            << error.original;
        EXPECT_EQ(error.original.find("free space"), std::string::npos) << error.original;
        EXPECT_TRUE(wallet->IsCrypted());
        EXPECT_TRUE(wallet->IsLocked());
        // No manager in memory that the file lacks: every address handed out is stored.
        EXPECT_EQ(ManagerIds(*wallet, false), active_before);
        EXPECT_EQ(ManagerIds(*wallet, true), active_before);
        m_db->refused_writes.clear();
    }
    auto wallet = Reload();
    EXPECT_EQ(ManagerIds(*wallet, true), active_before);
    EXPECT_EQ(ManagerIds(*wallet, false), active_before);
    EXPECT_TRUE(wallet->Unlock(PASSPHRASE));
}

TEST_F(WalletEncryptionTest, ALegacyNewSeedThatCannotBeStoredLeavesTheWalletEncryptedAndLocked)
{
    // After the encryption's commit a legacy wallet draws a new seed: its chain, then its pool.
    // The answer says truly which seed is in use; with its rewrite refused too, what the file may
    // still hold.
    struct Row {
        const char* refused;
        bool rewrite_refused;
        std::string seed_text;
    };
    const std::string earlier{" It goes on with the seed it had before, now stored encrypted, until an unlock can store its new keys: unlock it once its file can be written."};
    const std::string new_seed{" It uses the new seed drawn at the encryption; the rest of its new keys are made at its next unlock that can store them."};
    const std::string old_pages{" Its file may still hold the earlier keys unencrypted in its free space: it is rewritten at its next unlock or load that can write it. "
                                "Make a new backup of the encrypted wallet (backupwallet writes it from the wallet's records, without the old pages) and "
                                "destroy every copy of the old file."};
    const std::vector<Row> rows{
        {"hdchain", false, earlier},
        {"pool", false, new_seed},
        {"hdchain", true, earlier + old_pages},
    };
    for (const Row& row : rows) {
        const char* refused{row.refused};
        SCOPED_TRACE(std::string{refused} + (row.rewrite_refused ? ", rewrite refused" : ""));
        fs::remove_all(WalletPath());
        CTxDestination dest;
        {
            auto wallet = NewWalletWithFlags(0);
            dest = *wallet->GetNewDestination(OutputType::LEGACY, "");
            m_db->refused_writes = {refused};
            m_db->refuse_rewrite = row.rewrite_refused;
            bilingual_str error;
            LogCapture log;
            EXPECT_FALSE(wallet->EncryptWallet(PASSPHRASE, &error));
            EXPECT_EQ(error.original.rfind("Error: Wallet [default wallet] was encrypted, but its new keys could not be stored (", 0), 0u) << error.original;
            const std::string tail{" It is encrypted under the new passphrase, which alone opens it now, and it is locked." + row.seed_text};
            ASSERT_GE(error.original.size(), tail.size()) << error.original;
            EXPECT_EQ(error.original.substr(error.original.size() - tail.size()), tail);
            EXPECT_EQ(log.Matching("[error] " + error.original).size(), 1u);
            EXPECT_TRUE(wallet->IsCrypted());
            EXPECT_TRUE(wallet->IsLocked());
            EXPECT_TRUE(IsMineNow(*wallet, dest));
            m_db->refused_writes.clear();
        }
        auto wallet = Reload();
        EXPECT_TRUE(wallet->IsLocked());
        ASSERT_TRUE(wallet->Unlock(PASSPHRASE));
        EXPECT_TRUE(IsMineNow(*wallet, dest));
        EXPECT_EQ(SignWith(*wallet, dest), SigningResult::OK);
        EXPECT_TRUE(wallet->GetNewDestination(OutputType::BECH32, ""));
    }
}

// An encryption stored without its new keys says so in its file, in a record of its own that a
// build without it skips: every load finds the keys due, and the first unlock that can store them
// makes them and removes the record, the earlier addresses staying the wallet's.
TEST_F(WalletEncryptionTest, NewKeysTheEncryptionCouldNotStoreAreMadeAtTheFirstUnlockThatCanAfterAReload)
{
    // The record type "newkeysdue" with no key fields, and the byte '1'.
    const std::vector<std::string> due_row{"0A6E65776B657973647565|31"};
    struct Row {
        const char* name;
        uint64_t flags;
        const char* refused; // the write that fails the new keys
        bool berkeley;
    };
    const std::vector<Row> rows{
        {"descriptor wallet", WALLET_FLAG_DESCRIPTORS, "activeexternalspk", false},
        {"legacy wallet, its new chain", 0, "hdchain", false},
        {"legacy wallet, its new pool", 0, "pool", false},
        {"legacy wallet in a Berkeley DB file, its new chain", 0, "hdchain", true},
    };
    // The record as the file's own library tool reads it, with the wallet closed.
    const auto due_in_file = [&] {
        if (!m_berkeley) return RowsOfType(wallet_test::Rows(File()), "newkeysdue");
        std::vector<std::string> out;
        for (const auto& [key, value] : wallet_test::DumpTool(File())) {
            if (key.rfind("0a6e65776b657973647565", 0) == 0) out.push_back(Upper(key + "|" + value));
        }
        return out;
    };
    // What tells the keys apart: the active managers, or a legacy wallet's seed.
    const auto keys_now = [](const CWallet& wallet) {
        std::set<uint256> ids{ManagerIds(wallet, true)};
        if (const LegacyScriptPubKeyMan* legacy = wallet.GetLegacyScriptPubKeyMan()) {
            std::lock_guard<RecursiveMutex> lock(legacy->cs_KeyMaps);
            ids.insert(uint256{legacy->GetHDChain().seed_id});
        }
        return ids;
    };
    const auto due = [](const CWallet& wallet) {
        std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
        return wallet.m_new_keys_due;
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(WalletPath());
        m_berkeley = row.berkeley;
        CTxDestination dest;
        std::set<uint256> keys_before;
        {
            auto wallet = NewWalletWithFlags(row.flags);
            dest = *wallet->GetNewDestination(OutputType::LEGACY, "");
            keys_before = keys_now(*wallet);
            m_db->refused_writes = {row.refused};
            bilingual_str error;
            EXPECT_FALSE(wallet->EncryptWallet(PASSPHRASE, &error));
            EXPECT_EQ(error.original.rfind("Error: Wallet [default wallet] was encrypted, but its new keys could not be stored (", 0), 0u) << error.original;
            EXPECT_TRUE(due(*wallet));
        }
        EXPECT_EQ(due_in_file(), due_row);

        // Loaded again: the keys are still due; an unlock that cannot store them keeps the record.
        {
            auto wallet = Reload();
            EXPECT_TRUE(due(*wallet));
            m_db->refused_writes = {row.refused};
            ASSERT_TRUE(wallet->Unlock(PASSPHRASE));
            EXPECT_TRUE(due(*wallet));
            wallet->Lock();
            m_db->refused_writes.clear();
        }
        EXPECT_EQ(due_in_file(), due_row);

        std::set<uint256> keys_after;
        {
            auto wallet = Reload();
            EXPECT_TRUE(due(*wallet));
            ASSERT_TRUE(wallet->Unlock(PASSPHRASE));
            EXPECT_FALSE(due(*wallet));
            keys_after = keys_now(*wallet);
            std::set<uint256> common;
            std::set_intersection(keys_after.begin(), keys_after.end(), keys_before.begin(), keys_before.end(), std::inserter(common, common.end()));
            // A legacy wallet keeps its one manager and changes its seed.
            EXPECT_EQ(common.size(), row.flags ? 0u : 1u);
            EXPECT_TRUE(IsMineNow(*wallet, dest));
        }
        EXPECT_TRUE(due_in_file().empty());

        // Made once: the next load and unlock find nothing due.
        auto wallet = Reload();
        EXPECT_FALSE(due(*wallet));
        ASSERT_TRUE(wallet->Unlock(PASSPHRASE));
        EXPECT_EQ(keys_now(*wallet), keys_after);
        EXPECT_TRUE(IsMineNow(*wallet, dest));
    }
}

// The GUI's interface hands on what the wallet said: a stored encryption, one stored while the
// wallet goes on with its earlier keys (with the warning of the node), and each refusal's text.
TEST_F(WalletEncryptionTest, TheInterfaceHandsOnTheWalletsOwnOutcome)
{
    struct Row {
        const char* name;
        std::set<std::string> refused;
        bool encrypted_before;
        bool expect_encrypted;
        std::string expect_text; // the warning or the refusal; a refusal's start
    };
    const std::vector<Row> rows{
        {"stored", {}, false, true, ""},
        // The wallet's own account of what it stored and what not.
        {"stored on its earlier keys", {"activeexternalspk"}, false, true, "Error: Wallet [default wallet] was encrypted, but its new keys could not be stored ("},
        {"refused", {"walletdescriptorckey"}, false, false, "Error: Failed to encrypt wallet [default wallet]: writing to its database failed ("},
        {"encrypted already", {}, true, false, "Error: running with an encrypted wallet, but encryptwallet was called."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(WalletPath());
        const std::shared_ptr<CWallet> wallet{NewWallet()};
        if (row.encrypted_before) ASSERT_TRUE(wallet->EncryptWallet(PASSPHRASE));
        WalletContext context;
        const std::unique_ptr<interfaces::Wallet> iface{interfaces::MakeWallet(context, wallet)};
        m_db->refused_writes = row.refused;
        const util::Result<std::optional<bilingual_str>> result{iface->encryptWallet(PASSPHRASE)};
        m_db->refused_writes.clear();
        ASSERT_EQ(bool(result), row.expect_encrypted) << util::ResultErrorString(result).original;
        if (result) {
            const std::string text{result.value() ? result.value()->original : ""};
            EXPECT_EQ(row.expect_text.empty() ? text : text.substr(0, row.expect_text.size()), row.expect_text) << text;
            EXPECT_TRUE(wallet->IsCrypted() && wallet->IsLocked());
        } else {
            EXPECT_EQ(util::ResultErrorString(result).original.rfind(row.expect_text, 0), 0u) << util::ResultErrorString(result).original;
            EXPECT_EQ(wallet->IsCrypted(), row.encrypted_before);
        }
    }
}

class WalletEncryptionThreads : public WalletEncryptionTest
{
};

// The GUI polls the encryption status on its own thread while the encryption runs on another.
TEST_F(WalletEncryptionThreads, StatusReadWhileAnotherThreadEncrypts)
{
    auto wallet = NewWallet();
    std::atomic<bool> done{false};
    std::thread poller{[&] {
        while (!done) (void)wallet->HasEncryptionKeys();
    }};
    EXPECT_TRUE(wallet->EncryptWallet(PASSPHRASE));
    done = true;
    poller.join();
    EXPECT_TRUE(wallet->HasEncryptionKeys());
    EXPECT_TRUE(wallet->IsLocked());
}

// Once the encrypted keys are stored the encryption has happened: a later step that is refused
// (here the unlock's upgrade of the key metadata, whose flags record the volume refuses) leaves
// the wallet encrypted under the new passphrase and locked, and the refusal says so.
TEST_F(WalletEncryptionTest, AStepRefusedAfterTheEncryptedKeysAreStoredLeavesTheWalletLockedAndSaysSo)
{
    for (const bool berkeley : {false, true}) {
        SCOPED_TRACE(berkeley ? "Berkeley DB" : "SQLite");
        fs::remove_all(WalletPath());
        m_berkeley = berkeley;
        CTxDestination dest;
        {
            // A legacy wallet whose key metadata is still to be upgraded at its first unlock.
            auto wallet = NewWalletWithFlags(0);
            dest = *wallet->GetNewDestination(OutputType::LEGACY, "");
            ASSERT_FALSE(wallet->IsWalletFlagSet(WALLET_FLAG_KEY_ORIGIN_METADATA));
            m_db->refused_writes = {"flags"};
            bilingual_str error;
            EXPECT_FALSE(wallet->EncryptWallet(PASSPHRASE, &error));
            // The volume refuses the new seed's flags write too, after the upgrade's.
            EXPECT_EQ(error.original.rfind("Error: Wallet [default wallet] was encrypted, but its new keys could not be stored (UnsetWalletFlagWithDB: writing "
                                           "wallet flags failed: wallet [default wallet] could not store its flags (the write was refused)). It is encrypted "
                                           "under the new passphrase, which alone opens it now, and it is locked. It goes on with the seed it had before",
                                           0),
                      0u)
                << error.original;
            EXPECT_EQ(error.original.find("free space"), std::string::npos) << error.original;
            EXPECT_TRUE(wallet->IsCrypted());
            EXPECT_TRUE(wallet->IsLocked());
            // Locked: nothing signs without the passphrase.
            EXPECT_EQ(SignWith(*wallet, dest), SigningResult::NO_PRIVATE_KEY);
            m_db->refused_writes.clear();
        }
        auto wallet = Reload();
        EXPECT_TRUE(wallet->IsLocked());
        EXPECT_FALSE(wallet->Unlock("other"));
        ASSERT_TRUE(wallet->Unlock(PASSPHRASE));
        // The upgrade the refusal left undone is made at this unlock.
        EXPECT_TRUE(wallet->IsWalletFlagSet(WALLET_FLAG_KEY_ORIGIN_METADATA));
        EXPECT_EQ(SignWith(*wallet, dest), SigningResult::OK);
    }
}

// A rewrite the encryption could not make (a full volume) leaves the keys of before in the clear
// in the file's free space: the file remembers the rewrite due, the answer says what the file may
// hold and what to do, and the next load (or, when that cannot write either, the next unlock)
// that can rewrite it does, after which no earlier key is left in any file of the wallet's.
TEST_F(WalletEncryptionTest, ARewriteTheEncryptionCouldNotMakeIsDoneAtTheNextLoadOrUnlockThatCan)
{
    const std::vector<std::string> due_row{"0A72657772697465647565|31"};
    struct Row {
        const char* name;
        uint64_t flags;
        bool berkeley;
        bool refused_at_the_load; // then made at the unlock after it
    };
    const std::vector<Row> rows{
        {"descriptor wallet, at the load", WALLET_FLAG_DESCRIPTORS, false, false},
        {"descriptor wallet, at the unlock", WALLET_FLAG_DESCRIPTORS, false, true},
        {"legacy wallet in SQLite, at the load", 0, false, false},
        {"legacy wallet in Berkeley DB, at the load", 0, true, false},
        {"legacy wallet in Berkeley DB, at the unlock", 0, true, true},
    };
    const auto due_in_file = [&] {
        if (!m_berkeley) return RowsOfType(wallet_test::Rows(File()), "rewritedue");
        std::vector<std::string> out;
        for (const auto& [key, value] : wallet_test::DumpTool(File())) {
            if (key.rfind("0a72657772697465647565", 0) == 0) out.push_back(Upper(key + "|" + value));
        }
        return out;
    };
    const std::string warning{"The file of wallet [default wallet] could not be rewritten after its encryption, so its free space may still hold the "
                              "earlier unencrypted keys: it is rewritten at its next unlock or load that can write it. Make a new backup of the "
                              "encrypted wallet (backupwallet writes it from the wallet's records, without the old pages) and destroy every copy of "
                              "the old file."};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(WalletPath());
        m_berkeley = row.berkeley;
        std::vector<std::string> keys;
        CTxDestination dest;
        {
            auto wallet = NewWalletWithFlags(row.flags);
            dest = *wallet->GetNewDestination(OutputType::LEGACY, "");
            keys = PlainKeys(*wallet, row.berkeley ? "" : RowsNow());
            ASSERT_GE(keys.size(), 4u);
            RemoveRowsCopy();
            m_db->refuse_rewrite = true;
            bilingual_str error;
            bilingual_str refusal_warning;
            LogCapture log;
            EXPECT_TRUE(wallet->EncryptWallet(PASSPHRASE, &error, &refusal_warning)) << error.original;
            EXPECT_EQ(refusal_warning.original, warning);
            EXPECT_EQ(log.Matching("[warning] Warning: " + warning).size(), 1u);
            EXPECT_TRUE(wallet->IsLocked());
        }
        // What the answer warns of: a Berkeley DB file still holds earlier keys in the clear. An
        // SQLite one overwrites what it erases; its rewrite is owed all the same.
        EXPECT_EQ(FilesHolding(WalletPath(), keys).empty(), !row.berkeley);
        EXPECT_EQ(due_in_file(), due_row);
        {
            std::vector<bilingual_str> warnings;
            auto wallet = [&] {
                if (!row.refused_at_the_load) return LoadAsTheNodeDoes(warnings);
                // Refused at the load too: a wallet read by hand whose database refuses rewrites.
                auto reloaded = Open();
                m_db->refuse_rewrite = true;
                EXPECT_EQ(WalletBatch(reloaded->GetDatabase()).LoadWallet(reloaded.get()), DBErrors::LOADED);
                {
                    std::lock_guard<RecursiveMutex> lock(reloaded->m_wallet_mutex);
                    reloaded->RewriteTheEncryptionLeftUndone();
                    EXPECT_TRUE(reloaded->m_rewrite_due);
                }
                m_db->refuse_rewrite = false;
                EXPECT_TRUE(reloaded->Unlock(PASSPHRASE));
                return std::shared_ptr<CWallet>{std::move(reloaded)};
            }();
            ASSERT_TRUE(wallet);
            for (const bilingual_str& w : warnings) EXPECT_EQ(w.original.find("rewritten"), std::string::npos) << w.original;
            std::lock_guard<RecursiveMutex> lock(wallet->m_wallet_mutex);
            EXPECT_FALSE(wallet->m_rewrite_due);
        }
        EXPECT_EQ(FilesHolding(WalletPath(), keys), (std::map<std::string, size_t>{}));
        EXPECT_TRUE(due_in_file().empty());
        // Made once: the wallet opens, its earlier address its own.
        auto wallet = Reload();
        ASSERT_TRUE(wallet->Unlock(PASSPHRASE));
        EXPECT_TRUE(IsMineNow(*wallet, dest));
        if (!row.flags) EXPECT_EQ(SignWith(*wallet, dest), SigningResult::OK);
    }
}

// A backup of an encrypted wallet is written from its records: even while its file still holds
// earlier keys in the clear (its rewrite refused), the backup holds none of them, and it opens
// with the passphrase as the wallet does. An unencrypted wallet's backup stays a copy of its file.
TEST_F(WalletEncryptionTest, ABackupOfAnEncryptedWalletHoldsNoEarlierKeyInTheClear)
{
    struct Row {
        const char* name;
        uint64_t flags;
        bool berkeley;
    };
    const std::vector<Row> rows{
        {"descriptor wallet", WALLET_FLAG_DESCRIPTORS, false},
        {"legacy wallet in Berkeley DB", 0, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(WalletPath());
        m_berkeley = row.berkeley;
        const fs::path backups{m_dir.path() / "backups"};
        fs::remove_all(backups);
        fs::create_directories(backups);
        const fs::path backup{backups / "encrypted.dat"};
        std::vector<std::string> keys;
        CTxDestination dest;
        {
            // A pool large enough to fill pages that the encryption's erasures leave bytes in.
            auto wallet = NewWalletWithFlags(row.flags, /*pool=*/200);
            dest = *wallet->GetNewDestination(OutputType::LEGACY, "");
            keys = PlainKeys(*wallet, row.berkeley ? "" : RowsNow());
            ASSERT_GE(keys.size(), 4u);
            RemoveRowsCopy();
            std::string reason;
            ASSERT_TRUE(wallet->BackupWallet(fs::PathToString(backups / "plain.dat"), reason)) << reason;
            m_db->refuse_rewrite = true;
            ASSERT_TRUE(wallet->EncryptWallet(PASSPHRASE));
            // A Berkeley DB file keeps the erased keys' bytes in the free space of its pages.
            if (row.berkeley) ASSERT_TRUE(FilesHolding(WalletPath(), keys).contains("wallet.dat"));
            ASSERT_TRUE(wallet->BackupWallet(fs::PathToString(backup), reason)) << reason;
        }
        // The copy made before the encryption holds them, as it must; the one after, none.
        EXPECT_EQ(FilesHolding(backups, keys), (std::map<std::string, size_t>{{"plain.dat", keys.size()}}));
        // It is a wallet file of its kind, which opens as the wallet did.
        fs::remove_all(WalletPath());
        fs::create_directories(WalletPath());
        fs::copy_file(backup, File());
        auto wallet = Reload();
        EXPECT_TRUE(wallet->IsLocked());
        ASSERT_TRUE(wallet->Unlock(PASSPHRASE));
        EXPECT_TRUE(IsMineNow(*wallet, dest));
        if (!row.flags) EXPECT_EQ(SignWith(*wallet, dest), SigningResult::OK);
    }
}
