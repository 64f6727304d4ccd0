#include <key.h>
#include <key_io.h>
#include <test/util/log_capture.h>
#include <test/wallet/util/wallet_test_util.h>
#include <util/strencodings.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

using namespace wallet;
using wallet_test::Rows;
using wallet_test::Sql;

namespace {
constexpr OutputType LOAD_TYPES[]{OutputType::LEGACY, OutputType::P2SH_SEGWIT, OutputType::BECH32, OutputType::BECH32M};

/** What a loaded manager holds, to compare two loads. */
struct ManagerState {
    int32_t range_start, range_end, next_index;
    std::string text;
    size_t scripts;
    bool operator==(const ManagerState&) const = default;
};

class WalletLoadTest : public wallet_test::WalletFileTest
{
protected:
    /** Eight active HD managers and one imported manager with three keys, some addresses used. */
    void Populate(CWallet& wallet, bool encrypted)
    {
        WalletBatch batch(wallet.GetDatabase());
        ASSERT_TRUE(batch.WriteWalletFlags(WALLET_FLAG_DESCRIPTORS));
        ASSERT_TRUE(wallet.LoadWalletFlags(WALLET_FLAG_DESCRIPTORS));
        CExtKey master;
        master.SetSeed(std::vector<std::byte>(32, std::byte{7}));
        for (const OutputType type : LOAD_TYPES) {
            for (const bool internal : {false, true}) {
                WalletDescriptor desc = GenerateWalletDescriptor(master.Neuter(), type, internal);
                DescriptorScriptPubKeyMan& spkm = wallet.LoadDescriptorScriptPubKeyMan(desc.id, desc);
                spkm.AddDescriptorKey(master.key, master.key.GetPubKey());
                ASSERT_TRUE(spkm.TopUp());
                ASSERT_TRUE(batch.WriteActiveScriptPubKeyMan(static_cast<uint8_t>(type), desc.id, internal));
                std::lock_guard<RecursiveMutex> lock(wallet.cs_wallet);
                wallet.LoadActiveScriptPubKeyMan(desc.id, type, internal);
                if (!internal) {
                    ASSERT_TRUE(spkm.GetNewDestination(type));
                }
            }
        }
        CKey k[3];
        std::string text = "sh(multi(2";
        for (auto& key : k) {
            key.MakeNewKey(true);
            text += "," + EncodeSecret(key);
        }
        text += "))";
        FlatSigningProvider keys;
        std::string error;
        std::shared_ptr<Descriptor> parsed{Parse(text, keys, error, false)};
        ASSERT_TRUE(parsed) << error;
        WalletDescriptor imported(parsed, 1, 0, 0, 0);
        DescriptorScriptPubKeyMan& spkm = wallet.LoadDescriptorScriptPubKeyMan(imported.id, imported);
        for (const auto& [id, key] : keys.keys) spkm.AddDescriptorKey(key, key.GetPubKey());
        ASSERT_TRUE(spkm.TopUp());
        spkm.WriteDescriptor();
        if (encrypted) {
            // Every key moves under the master key, whose record the wallet keeps beside them.
            const CKeyingMaterial master_key(32, 0x33);
            for (ScriptPubKeyMan* each : wallet.GetAllScriptPubKeyMans()) ASSERT_TRUE(each->Encrypt(master_key, &batch));
            CMasterKey mkey;
            mkey.vchCryptedKey.assign(48, 0x11);
            mkey.vchSalt.assign(8, 0x22);
            ASSERT_TRUE(batch.WriteMasterKey(1, mkey));
            std::lock_guard<RecursiveMutex> lock(wallet.cs_wallet);
            wallet.mapMasterKeys[1] = mkey;
        }
    }

    std::map<uint256, ManagerState> States(const CWallet& wallet)
    {
        std::map<uint256, ManagerState> out;
        for (ScriptPubKeyMan* spkm : wallet.GetAllScriptPubKeyMans()) {
            auto* desc = dynamic_cast<DescriptorScriptPubKeyMan*>(spkm);
            std::lock_guard<RecursiveMutex> lock(desc->cs_desc_man);
            const WalletDescriptor w = desc->GetWalletDescriptor();
            out[desc->GetID()] = {w.range_start, w.range_end, w.next_index, w.descriptor->ToString(), desc->GetScriptPubKeys().size()};
        }
        return out;
    }
};
} // namespace

TEST_F(WalletLoadTest, RoundTripThroughTheFile)
{
    for (const bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted);
        std::map<uint256, ManagerState> before;
        std::map<std::pair<OutputType, bool>, uint256> active_before;
        {
            auto wallet = NewWallet();
            Populate(*wallet, encrypted);
            before = States(*wallet);
            for (const OutputType type : LOAD_TYPES) {
                for (const bool internal : {false, true}) active_before[{type, internal}] = wallet->GetScriptPubKeyMan(type, internal)->GetID();
            }
        }
        ASSERT_EQ(before.size(), 9u);
        {
            auto wallet = NewWallet();
            LogCapture log;
            ASSERT_EQ(WalletBatch(wallet->GetDatabase()).LoadWallet(wallet.get()), DBErrors::LOADED);
            EXPECT_EQ(States(*wallet), before);
            for (const auto& [key, id] : active_before) {
                ASSERT_NE(wallet->GetScriptPubKeyMan(key.first, key.second), nullptr);
                EXPECT_EQ(wallet->GetScriptPubKeyMan(key.first, key.second)->GetID(), id);
            }
            EXPECT_EQ(wallet->HasEncryptionKeys(), encrypted);
            EXPECT_EQ(wallet->mapMasterKeys.size(), encrypted ? 1u : 0u);
            for (ScriptPubKeyMan* spkm : wallet->GetAllScriptPubKeyMans()) EXPECT_TRUE(spkm->HavePrivateKeys());
            EXPECT_EQ(wallet->IsLocked(), encrypted);
            EXPECT_EQ(log.Matching(encrypted ? "Descriptors: 9, Descriptor Keys: 0 plaintext, 11 encrypted, 11 total." :
                                               "Descriptors: 9, Descriptor Keys: 11 plaintext, 0 encrypted, 11 total.").size(), 1u);
        }
        // "version" was written by the first load alone.
        const std::string after_first = Rows(File());
        {
            auto wallet = NewWallet();
            ASSERT_EQ(WalletBatch(wallet->GetDatabase()).LoadWallet(wallet.get()), DBErrors::LOADED);
        }
        EXPECT_EQ(Rows(File()), after_first);
        DataStream version_key;
        version_key << std::string{"version"};
        EXPECT_NE(after_first.find(ToUpper(HexStr(MakeUCharSpan(version_key)))), std::string::npos);
        fs::remove_all(WalletPath());
    }
}

TEST_F(WalletLoadTest, DamagedFilesKeepTheirRows)
{
    // Key and value bytes of the crafted records, in the record layout.
    const auto key_hex = [](const auto&... parts) {
        DataStream s;
        (s << ... << parts);
        return HexStr(MakeUCharSpan(s));
    };
    const std::string descriptor_text = [] {
        CExtKey master;
        master.SetSeed(std::vector<std::byte>(32, std::byte{7}));
        return GenerateWalletDescriptor(master.Neuter(), OutputType::BECH32, false).descriptor->ToString();
    }();
    const std::string unchecked = descriptor_text.substr(0, descriptor_text.find('#'));
    const std::vector<wallet_test::DamagedRow> rows{
        {"minversion", "UPDATE main SET value=x'" + key_hex(int32_t{169901}) + "' WHERE key=x'" + key_hex(std::string{"minversion"}) + "'", DBErrors::NEWER_VERSION, ""},
        {"flag bit 36", "UPDATE main SET value=x'" + key_hex(uint64_t{WALLET_FLAG_DESCRIPTORS | (uint64_t{1} << 36)}) + "' WHERE key=x'" + key_hex(std::string{"flags"}) + "'",
         DBErrors::NEWER_VERSION, "Unknown non-tolerable wallet flags found"},
        {"pool", "INSERT INTO main VALUES(x'" + key_hex(std::string{"pool"}, int64_t{1}) + "', x'00')", DBErrors::LEGACY_RECORD_IN_DESCRIPTOR_WALLET,
         "Unexpected legacy entry found in descriptor wallet"},
        {"no checksum", "INSERT INTO main VALUES(x'" + key_hex(std::string{"walletdescriptor"}, uint256{5}) + "', x'" + key_hex(unchecked, uint64_t{1}, int32_t{0}, int32_t{0}, int32_t{0}) + "')",
         DBErrors::UNREADABLE_DESCRIPTOR, "\nDetails: Invalid descriptor: "},
        {"wrong id", "INSERT INTO main VALUES(x'" + key_hex(std::string{"walletdescriptor"}, uint256{5}) + "', x'" + key_hex(descriptor_text, uint64_t{1}, int32_t{0}, int32_t{0}, int32_t{0}) + "')",
         DBErrors::CORRUPTED, "The descriptor ID calculated by the wallet differs from the one in DB"},
        {"unknown active id", "INSERT OR REPLACE INTO main VALUES(x'" + key_hex(std::string{"activeexternalspk"}, uint8_t{2}) + "', x'" + key_hex(uint256{9}) + "')",
         DBErrors::CORRUPTED, ""},
        {"orderposnext", "INSERT INTO main VALUES(x'" + key_hex(std::string{"orderposnext"}) + "', x'01000000')", DBErrors::MINOR_ERRORS, ""},
        {"repeated master key", "INSERT INTO main VALUES(x'" + key_hex(std::string{"mkey"}, uint32_t{1}) + "', x'" + key_hex(CMasterKey{}) + "'); INSERT INTO main VALUES(x'" +
                                    key_hex(std::string{"mkey"}, uint32_t{1}) + "00', x'" + key_hex(CMasterKey{}) + "')",
         DBErrors::CORRUPTED, "Error reading wallet database: duplicate CMasterKey id 1"},
        {"purpose Receive", "INSERT INTO main VALUES(x'" + key_hex(std::string{"purpose"}, std::string{"x"}) + "', x'" + key_hex(std::string{"Receive"}) + "')",
         DBErrors::LOADED, "Warning: nonstandard purpose string 'Receive' for address 'x'"},
    };

    {
        auto wallet = NewWallet();
        Populate(*wallet, false);
        WalletBatch batch(wallet->GetDatabase());
        ASSERT_TRUE(batch.WriteMinVersion(FEATURE_LATEST));
    }
    const fs::path good = m_dir.path() / "good.sqlite";
    fs::copy_file(File(), good);
    wallet_test::LoadDamagedRows(good, File(), rows, [&] { return NewWallet(); });
}
