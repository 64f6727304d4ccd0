/*
 * Writes a descriptor wallet to a real SQLite file, then loads that file into fresh wallet objects
 * and checks what comes back. Populate makes the contents, in memory and in the file alike, and
 * States reduces the managers to comparable values, so a load is judged against the wallet that
 * wrote the file. One test does a plain round trip, one applies SQL damage and compares result
 * code, log text and the phases that PhasesSeen finds, and one makes the reads of header records
 * fail. A wallet object has to be gone before its file is copied, compared or reopened, hence the
 * many inner scopes.
 */
#include <key.h>
#include <key_io.h>
#include <test/util/log_capture.h>
#include <test/wallet/util/fault_injecting_database.h>
#include <test/wallet/util/wallet_test_util.h>
#include <util/strencodings.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace wallet;
using wallet_test::Rows;
using wallet_test::Ser;
using wallet_test::Sql;

namespace {
// Populate makes an external and an internal manager for each of these, so four types give eight
// active managers. Another entry here would also change the counts of 9 descriptors and 11 keys
// that the tests expect.
constexpr OutputType LOAD_TYPES[]{OutputType::LEGACY, OutputType::P2SH_SEGWIT, OutputType::BECH32, OutputType::BECH32M};

/** What a loaded manager holds, to compare two loads. */
struct ManagerState {
    // The indexes show whether the range and the position of the next address survive a load, not
    // just the descriptor itself.
    int32_t range_start, range_end, next_index;
    std::string text;
    // Only the number of scripts is compared. Together with the same descriptor text and range,
    // that is enough to notice a load that expanded fewer or more of them.
    size_t scripts;
    // Lets EXPECT_EQ compare whole maps of these states in one step; a field added to the struct
    // joins the comparison by itself.
    bool operator==(const ManagerState&) const = default;
};

class WalletLoadTest : public wallet_test::WalletFileTest
{
protected:
    /** Eight active HD managers and one imported manager with three keys, some addresses used. */
    void Populate(CWallet& wallet, bool encrypted)
    {
        // Shared by the writes below, up to the encryption of the keys at the end.
        WalletBatch batch(wallet.GetDatabase());
        ASSERT_TRUE(batch.WriteWalletFlags(WALLET_FLAG_DESCRIPTORS));
        // The flags go to the file and to memory separately. Both are needed: the file's copy
        // serves the later load, the one in memory marks this wallet as a descriptor wallet before
        // any manager is added.
        ASSERT_TRUE(wallet.LoadWalletFlags(WALLET_FLAG_DESCRIPTORS));
        CExtKey master;
        // A fixed seed gives the same eight descriptors and ids on every call. The damaged-file
        // test repeats this seed to compute the id of a manager it knows to be in the file.
        master.SetSeed(std::vector<std::byte>(32, std::byte{7}));
        for (const OutputType type : LOAD_TYPES) {
            for (const bool internal : {false, true}) {
                WalletDescriptor desc = GenerateWalletDescriptor(master.Neuter(), type, internal);
                DescriptorScriptPubKeyMan& spkm = wallet.LoadDescriptorScriptPubKeyMan(desc.id, desc);
                // The descriptor was built from the public half of the master key, so the private
                // key is handed over separately. It has to be there before TopUp, because the
                // hardened steps of the derivation path cannot be done from a public key.
                spkm.AddDescriptorKey(master.key, master.key.GetPubKey());
                ASSERT_TRUE(spkm.TopUp());
                ASSERT_TRUE(batch.WriteActiveScriptPubKeyMan(static_cast<uint8_t>(type), desc.id, internal));
                std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
                // The line above records the active manager in the file alone; this sets it in
                // memory, so that GetScriptPubKeyMan(type, internal) answers for this wallet too.
                wallet.LoadActiveScriptPubKeyMan(desc.id, type, internal);
                // Handing out an address on the external branch alone leaves next_index different
                // between the two branches, so a load that reset or mixed them up would show in
                // States.
                if (!internal) {
                    ASSERT_TRUE(spkm.GetNewDestination(type));
                }
            }
        }
        // These keys are random, so the imported manager's id differs from one Populate to the
        // next. Expected states must therefore come from the very wallet that wrote the file.
        CKey k[3];
        std::string text = "sh(multi(2";
        for (auto& key : k) {
            key.MakeNewKey(true);
            text += "," + EncodeSecret(key);
        }
        // The finished text has the form sh(multi(2,K1,K2,K3)) with three private keys. They bring
        // the total to 8 + 3 = 11 descriptor keys, the number in the expected log line.
        text += "))";
        wallet_test::ImportDescriptor(wallet, text).WriteDescriptor();
        if (encrypted) {
            // Every key moves under the master key, whose record the wallet keeps beside them.
            const CKeyingMaterial master_key(32, 0x33);
            // The same batch is passed to every manager, so the file's key records change along
            // with the keys in memory.
            for (ScriptPubKeyMan* each : wallet.GetAllScriptPubKeyMans()) ASSERT_TRUE(each->Encrypt(master_key, &batch));
            CMasterKey mkey;
            // Filler bytes that are not derived from master_key above. The record is good for
            // checking that it is loaded and that the wallet counts as locked, not for unlocking
            // the wallet.
            mkey.vchCryptedKey.assign(48, 0x11);
            mkey.vchSalt.assign(8, 0x22);
            ASSERT_TRUE(batch.WriteMasterKey(1, mkey));
            std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
            wallet.SetMasterKey(1, mkey);
        }
    }

    // Keyed by manager id, so the order in which managers were loaded does not matter. Every
    // manager must be a descriptor one, since the result of the cast is used directly.
    std::map<uint256, ManagerState> States(const CWallet& wallet)
    {
        std::map<uint256, ManagerState> out;
        for (ScriptPubKeyMan* spkm : wallet.GetAllScriptPubKeyMans()) {
            auto* desc = dynamic_cast<DescriptorScriptPubKeyMan*>(spkm);
            // The descriptor is read under the manager's own lock, which is released at the end of
            // each turn before the next manager's is taken.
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
    // Each turn starts from an empty directory: first with plaintext keys, then with encrypted
    // ones.
    for (const bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted);
        std::map<uint256, ManagerState> before;
        std::map<std::pair<OutputType, bool>, uint256> active_before;
        {
            // The scope destroys the wallet that wrote the file, so the next one can get its state
            // from the records alone. What is to be compared is copied out before that.
            auto wallet = NewWallet();
            Populate(*wallet, encrypted);
            before = States(*wallet);
            for (const OutputType type : LOAD_TYPES) {
                for (const bool internal : {false, true}) active_before[{type, internal}] = wallet->GetScriptPubKeyMan(type, internal)->GetID();
            }
        }
        // Eight generated managers and the imported one. Checked first, so that two equally
        // incomplete maps cannot pass as a match.
        ASSERT_EQ(before.size(), 9u);
        {
            auto wallet = NewWallet();
            LogCapture log;
            ASSERT_EQ(WalletBatch(wallet->GetDatabase()).LoadWallet(wallet.get()), DBErrors::LOADED);
            EXPECT_EQ(States(*wallet), before);
            for (const auto& [key, id] : active_before) {
                // Stops the test before the next line would call GetID on a null manager.
                ASSERT_NE(wallet->GetScriptPubKeyMan(key.first, key.second), nullptr);
                EXPECT_EQ(wallet->GetScriptPubKeyMan(key.first, key.second)->GetID(), id);
            }
            EXPECT_EQ(wallet->HasEncryptionKeys(), encrypted);
            EXPECT_EQ(wallet->m_master_keys.size(), encrypted ? 1u : 0u);
            // Holds for the encrypted wallet as well: having a private key does not require being
            // able to decrypt it at the moment.
            for (ScriptPubKeyMan* spkm : wallet->GetAllScriptPubKeyMans()) EXPECT_TRUE(spkm->HavePrivateKeys());
            EXPECT_EQ(wallet->IsLocked(), encrypted);
            EXPECT_EQ(log.Matching(encrypted ? "Descriptors: 9, Descriptor Keys: 0 plaintext, 11 encrypted, 11 total." :
                                               "Descriptors: 9, Descriptor Keys: 11 plaintext, 0 encrypted, 11 total.").size(), 1u);
        }
        // "version" was written by the first load alone.
        const std::string after_first = Rows(File());
        {
            // A second load of the same file. Comparing all rows before and after it shows that
            // loading an up-to-date file rewrites nothing.
            auto wallet = NewWallet();
            ASSERT_EQ(WalletBatch(wallet->GetDatabase()).LoadWallet(wallet.get()), DBErrors::LOADED);
        }
        EXPECT_EQ(Rows(File()), after_first);
        DataStream version_key;
        version_key << std::string{"version"};
        // The key is searched for as upper-case hex of its serialized form, a length byte followed
        // by the text, because that is how it appears in the dumped rows.
        EXPECT_NE(after_first.find(ToUpper(HexStr(MakeUCharSpan(version_key)))), std::string::npos);
        fs::remove_all(WalletPath());
    }
}

namespace {
/** Which loading phases left their mark on a wallet: 2 managers, 3 address book,
 *  4 transactions, 5 active managers, 6 master keys. */
std::string PhasesSeen(CWallet& wallet)
{
    // Held for the whole function, as the maps read below belong to the wallet's shared state.
    std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
    std::string seen;
    // The digits are added in ascending order, so one string comparison checks exactly which
    // phases left state. For example, "2345" means that everything but a master key was found.
    if (!wallet.GetAllScriptPubKeyMans().empty()) seen += '2';
    if (!wallet.m_address_book.empty()) seen += '3';
    if (!wallet.mapWallet.empty()) seen += '4';
    if (!wallet.GetActiveScriptPubKeyMans().empty()) seen += '5';
    if (!wallet.m_master_keys.empty()) seen += '6';
    return seen;
}

std::string Insert(const std::string& key_hex, const std::string& value_hex)
{
    // A plain INSERT, for records the good file lacks. Rows that need a second record with the
    // same decoded id add a 00 byte to the key, which makes it a different key for the table.
    return "INSERT INTO main VALUES(x'" + key_hex + "', x'" + value_hex + "')";
}

std::string Replace(const std::string& key_hex, const std::string& value_hex)
{
    // Overwrites a record that is already there, such as the flags, and adds it if there is none.
    return "INSERT OR REPLACE INTO main VALUES(x'" + key_hex + "', x'" + value_hex + "')";
}
} // namespace

namespace {
// Adds nothing to its base; it gives the damaged-file test a suite name of its own while keeping
// Populate and States.
class WalletDamagedFileTest : public WalletLoadTest
{
};
} // namespace

TEST_F(WalletDamagedFileTest, EachRowGetsItsCodeAndKeepsTheFile)
{
    CExtKey master;
    // Must stay the same seed as in Populate. Only then is bech32.id the id of the external BECH32
    // manager in the file, which several rows below refer to.
    master.SetSeed(std::vector<std::byte>(32, std::byte{7}));
    const WalletDescriptor bech32 = GenerateWalletDescriptor(master.Neuter(), OutputType::BECH32, false);
    const std::string descriptor_text = bech32.descriptor->ToString();
    // Cuts the descriptor at '#', which drops the checksum. The record is then serialized field by
    // field, so that the shortened text gets into the file as it is.
    const std::string unchecked = descriptor_text.substr(0, descriptor_text.find('#'));
    const std::string unchecked_record = Ser(unchecked, uint64_t{1}, int32_t{0}, int32_t{0}, int32_t{0});
    const std::string address = EncodeDestination(WitnessV0KeyHash(wallet_test::FixedKey(3).GetPubKey()));

    // The good file's one transaction, in its current layout and with the old layouts' fields.
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{1}), 0});
    mtx.vout.emplace_back(5000, GetScriptForDestination(DecodeDestination(address)));
    CWalletTx wtx(MakeTransactionRef(mtx), TxStateInactive{});
    wtx.nOrderPosition = 0;
    wtx.nReceivedTime = 1'700'000'000;
    const uint256 txid = wtx.GetHash().ToUint256();
    const std::string tx_key = Ser(std::string{"tx"}, txid);
    // Puts the given number into fReceivedTimeIsTxTime of a copy and serializes that, leaving wtx
    // itself unchanged for the good file.
    const auto layout = [&](unsigned int field) {
        CWalletTx old = wtx;
        old.fReceivedTimeIsTxTime = field;
        return Ser(old);
    };

    // Every generated manager's parent cache record: type, id and key-expression index, 58 bytes.
    const std::string parent_items = "substr(key, 1, 22) = x'" + Ser(std::string{"walletdescriptorcache"}) + "' AND length(key) = 58";
    // Damages all matching records with one statement. The 58 bytes are 1 + 21 for the
    // length-prefixed type, 32 for the id and 4 for the index. In SQLite || yields text, so the
    // cast is needed to store a blob again.
    const auto trailing = [&](const std::string& bytes) { return "UPDATE main SET key = CAST(key || x'" + bytes + "' AS BLOB) WHERE " + parent_items; };
    // Ten bytes, which is why the row using it puts the length byte 0a in front.
    const std::string short_xpub = "0102030405060708090a";

    const auto version = [](int v) { return Replace(Ser(std::string{"version"}), Ser(v)); };
    const auto destdata = [&](const std::string& data_key, const std::string& value) {
        return Insert(Ser(std::string{"destdata"}, address, data_key), Ser(value));
    };

    struct Row {
        wallet_test::DamagedRow damaged;
        //! The phases whose state the loaded wallet holds.
        std::string phases;
        // Optional. An empty function tests as false, and such a row gets the common checks alone.
        std::function<void(CWallet&)> check{};
    };
    // The field is captured by value, since the returned function runs long after this call has
    // ended. In the rows, 31404 and 31703 both come back as 0, while their neighbours 31403 and
    // 31704 keep their number, which pins both ends of the repaired range.
    const auto tx_field = [&](unsigned int field) {
        return [&txid, field](CWallet& wallet) {
            std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
            EXPECT_EQ(wallet.mapWallet.at(txid).fReceivedTimeIsTxTime, field);
        };
    };
    // Looks at the active managers only: the imported one is built on plain keys and has no parent
    // xpub to cache. Index 0 is the key expression of each generated descriptor.
    const auto parents_cached = [](CWallet& wallet) {
        for (ScriptPubKeyMan* spkm : wallet.GetActiveScriptPubKeyMans()) {
            auto* desc = dynamic_cast<DescriptorScriptPubKeyMan*>(spkm);
            std::lock_guard<RecursiveMutex> lock(desc->cs_desc_man);
            CExtPubKey xpub;
            EXPECT_TRUE(desc->GetWalletDescriptor().cache.GetCachedParentExtPubKey(0, xpub));
        }
    };
    // A row holds its name, the SQL that does the damage, the expected result code, the expected
    // log text, the expected phases and perhaps a check. Several rows come in pairs around a
    // limit, such as flag bit 35, which loads and is kept, and bit 36, which is refused. Where two
    // faults meet, as in "pool and a wrong id", the code expected is CORRUPTED, the one the wrong
    // id gives alone.
    const std::vector<Row> rows{
        {{"minversion", Replace(Ser(std::string{"minversion"}), Ser(int32_t{169901})), DBErrors::NEWER_VERSION, "Wallet file version = 169901, last client version = 280303"}, ""},
        {{"flag bit 35", Replace(Ser(std::string{"flags"}), Ser(uint64_t{WALLET_FLAG_DESCRIPTORS | (uint64_t{1} << 35)})), DBErrors::LOADED, ""}, "23456",
         [](CWallet& wallet) { EXPECT_EQ(wallet.GetWalletFlags() & (uint64_t{1} << 35), uint64_t{1} << 35); }},
        {{"flag bit 36", Replace(Ser(std::string{"flags"}), Ser(uint64_t{WALLET_FLAG_DESCRIPTORS | (uint64_t{1} << 36)})), DBErrors::NEWER_VERSION,
          "Error reading wallet database: Unknown non-tolerable wallet flags found"}, ""},
        // A header record that does not decode: the flags and minimum version decide how the
        // rest is read, the last client's version only whether it is rewritten.
        {{"flags of 4 bytes", Replace(Ser(std::string{"flags"}), "10000000"), DBErrors::CORRUPTED,
          "Error reading wallet database: the 'flags' record could not be read"}, ""},
        {{"minversion of 2 bytes", Replace(Ser(std::string{"minversion"}), "1000"), DBErrors::CORRUPTED,
          "Error reading wallet database: the 'minversion' record could not be read"}, ""},
        {{"version of 2 bytes", Replace(Ser(std::string{"version"}), "0100"), DBErrors::LOADED,
          "Wallet file version = 169900, last client version = 280303"}, "23456"},
        {{"pool", Insert(Ser(std::string{"pool"}, int64_t{1}), "00"), DBErrors::LEGACY_RECORD_IN_DESCRIPTOR_WALLET,
          "Error: Unexpected legacy entry found in descriptor wallet . The wallet might have been tampered with or created with malicious intent."}, "23456"},
        {{"pool and a wrong id", Insert(Ser(std::string{"pool"}, int64_t{1}), "00") + "; " + Insert(Ser(std::string{"walletdescriptor"}, uint256{5}), Ser(bech32)),
          DBErrors::CORRUPTED, "The descriptor ID calculated by the wallet differs from the one in DB"}, "23456"},
        {{"no checksum", Insert(Ser(std::string{"walletdescriptor"}, uint256{5}), unchecked_record), DBErrors::UNREADABLE_DESCRIPTOR,
          "Error: Unrecognized descriptor found in wallet . The database might be corrupted or the software version is not compatible with one of your wallet descriptors. "
          "Please try running the latest software version\nDetails: Invalid descriptor: "}, "2"},
        {{"no checksum, newer client", Insert(Ser(std::string{"walletdescriptor"}, uint256{5}), unchecked_record) + "; " + version(280304), DBErrors::UNREADABLE_DESCRIPTOR,
          "Error: Unrecognized descriptor found in wallet . The wallet might had been created on a newer version. Please try running the latest software version\nDetails: "}, "2"},
        {{"wrong id", Insert(Ser(std::string{"walletdescriptor"}, uint256{5}), Ser(bech32)), DBErrors::CORRUPTED,
          "The descriptor ID calculated by the wallet differs from the one in DB"}, "23456"},
        {{"cache key, 1 trailing byte", trailing("00"), DBErrors::LOADED, ""}, "23456", parents_cached},
        {{"cache key, 2 trailing bytes", trailing("0000"), DBErrors::LOADED, ""}, "23456", parents_cached},
        {{"cache key, 3 trailing bytes", trailing("000000"), DBErrors::LOADED, ""}, "23456", parents_cached},
        {{"long xpub", "UPDATE main SET value = CAST(x'4f' || substr(value, 2) || x'0102030405' AS BLOB) WHERE " + parent_items, DBErrors::LOADED, ""}, "23456", parents_cached},
        {{"short xpub", Insert(Ser(std::string{"walletdescriptorcache"}, bech32.id, uint32_t{1}), "0a" + short_xpub), DBErrors::LOADED, ""}, "23456",
         [&](CWallet& wallet) {
             auto* desc = dynamic_cast<DescriptorScriptPubKeyMan*>(wallet.GetScriptPubKeyMan(bech32.id));
             ASSERT_TRUE(desc);
             std::vector<unsigned char> padded = ParseHex(short_xpub);
             // The missing bytes are expected to count as zeros: the ten given bytes are padded to
             // the full length and decoded, and the cached key has to equal that.
             padded.resize(VIP32_EXTKEY_SIZE);
             CExtPubKey expected;
             expected.Decode(padded.data());
             std::lock_guard<RecursiveMutex> lock(desc->cs_desc_man);
             CExtPubKey got;
             // Index 1 is the one in the inserted key. The manager's own parent xpub sits at index
             // 0, so the two do not collide.
             ASSERT_TRUE(desc->GetWalletDescriptor().cache.GetCachedParentExtPubKey(1, got));
             EXPECT_EQ(got, expected);
         }},
        {{"plain key without hash", Insert(Ser(std::string{"walletdescriptorkey"}, bech32.id, wallet_test::FixedKey(5).GetPubKey()), Ser(wallet_test::FixedKey(5).GetPrivKey())),
          DBErrors::CORRUPTED, ""}, "2"},
        {{"repeated active manager", Insert(Ser(std::string{"activeexternalspk"}, uint8_t{2}) + "00", Ser(bech32.id)), DBErrors::CORRUPTED,
          "Multiple ScriptpubKeyMans specified for a single type"}, "23456"},
        // Output-type bytes no manager serves (the first is the type of unknown scripts).
        {{"active external type 4", Insert(Ser(std::string{"activeexternalspk"}, uint8_t{4}), Ser(bech32.id)), DBErrors::CORRUPTED,
          "Error: Unknown output type 4 in the 'activeexternalspk' record"}, "23456"},
        {{"active internal type 200", Insert(Ser(std::string{"activeinternalspk"}, uint8_t{200}), Ser(bech32.id)), DBErrors::CORRUPTED,
          "Error: Unknown output type 200 in the 'activeinternalspk' record"}, "23456"},
        {{"unknown active id", Replace(Ser(std::string{"activeexternalspk"}, uint8_t{2}), Ser(uint256{9})), DBErrors::CORRUPTED, ""}, "2345"},
        {{"repeated master key", Insert(Ser(std::string{"mkey"}, uint32_t{1}) + "00", Ser(CMasterKey{})), DBErrors::CORRUPTED,
          "Error reading wallet database: duplicate CMasterKey id 1"}, "23456"},
        {{"transaction id mismatch", Insert(Ser(std::string{"tx"}, uint256{7}), layout(0)), DBErrors::RESCAN_REQUIRED, ""}, "23456"},
        {{"repeated transaction id", Insert(tx_key + "00", layout(0)), DBErrors::CORRUPTED,
          "Error: Corrupt transaction found. This can be fixed by removing transactions from wallet and rescanning."}, "23456"},
        {{"layout 31404", Replace(tx_key, layout(31404)), DBErrors::LOADED, "LoadWallet() repairing tx ver=31404 " + txid.ToString()}, "23456", tx_field(0)},
        {{"layout 31703", Replace(tx_key, layout(31703)), DBErrors::LOADED, "LoadWallet() repairing tx ver=31703 " + txid.ToString()}, "23456", tx_field(0)},
        {{"layout 31500 with its fields", Replace(tx_key, layout(31500) + "010000"), DBErrors::LOADED, "LoadWallet() upgrading tx ver=31500 1 " + txid.ToString()}, "23456",
         tx_field(1)},
        {{"layout 31403", Replace(tx_key, layout(31403)), DBErrors::LOADED, ""}, "23456", tx_field(31403)},
        {{"layout 31704", Replace(tx_key, layout(31704)), DBErrors::LOADED, ""}, "23456", tx_field(31704)},
        {{"orderposnext of 4 bytes", Replace(Ser(std::string{"orderposnext"}), "01000000"), DBErrors::MINOR_ERRORS, "end of data"}, "23456"},
        {{"destdata rr, r, empty and used", destdata("rr", "request") + "; " + destdata("r", "x") + "; " + destdata("", "y") + "; " + destdata("used", "p"),
          DBErrors::LOADED, ""}, "23456",
         [&](CWallet& wallet) {
             std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
             const auto found = wallet.m_address_book.find(DecodeDestination(address));
             ASSERT_NE(found, wallet.m_address_book.end());
             const CAddressBookEntry& entry = found->second;
             // Of the four records, "rr" alone becomes a receive request: nothing follows the
             // prefix, so its id is the empty string. "r" and the empty key leave no trace here,
             // and "used" sets the flag checked next.
             EXPECT_EQ(entry.m_receive_requests, (std::map<std::string, std::string>{{"", "request"}}));
             EXPECT_TRUE(entry.m_previously_spent);
         }},
        {{"purpose Receive", Insert(Ser(std::string{"purpose"}, address), Ser(std::string{"Receive"})), DBErrors::LOADED,
          "Warning: nonstandard purpose string 'Receive' for address '" + address + "'"}, "23456",
         [&](CWallet& wallet) {
             std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
             const auto found = wallet.m_address_book.find(DecodeDestination(address));
             ASSERT_NE(found, wallet.m_address_book.end());
             const CAddressBookEntry& entry = found->second;
             // With a capital R the text matches no known purpose, so the entry stays without one.
             // The label written to the good file must survive that.
             EXPECT_FALSE(entry.m_purpose.has_value());
             EXPECT_EQ(entry.m_label, "label");
         }},
    };

    std::map<uint256, ManagerState> good_states;
    {
        auto wallet = NewWallet();
        Populate(*wallet, /*encrypted=*/true);
        good_states = States(*wallet);
        WalletBatch batch(wallet->GetDatabase());
        // The expected log texts quote this record as file version 169900; the "minversion" row
        // raises it by one, to 169901, and is refused.
        ASSERT_TRUE(batch.WriteMinVersion(FEATURE_LATEST));
        // This name and the transaction below leave the marks for phases 3 and 4, which Populate
        // alone would not.
        ASSERT_TRUE(batch.WriteName(address, "label"));
        ASSERT_TRUE(batch.WriteTx(wtx));
        // The single transaction has order position 0, so the next free one is 1.
        ASSERT_TRUE(batch.WriteOrderPosNext(1));
    }
    const fs::path good = m_dir.path() / "good.sqlite";
    // Copied after the scope above has closed the wallet, and kept under another name so that
    // damage to the wallet's own file does not reach it.
    fs::copy_file(File(), good);

    // Rows for which no "Descriptors: " summary is expected although managers were loaded. They
    // are matched by name, so renaming a row means changing it here too.
    const std::set<std::string> descriptor_phase_failed{"no checksum", "no checksum, newer client", "wrong id", "pool and a wrong id", "plain key without hash"};
    std::vector<wallet_test::DamagedRow> damaged;
    // Points into rows, which is const and outlives the calls below. Names must be unique, or a
    // later row would replace an earlier one here.
    std::map<std::string, const Row*> by_name;
    for (const Row& row : rows) {
        damaged.push_back(row.damaged);
        by_name[row.damaged.name] = &row;
    }
    // The unchanged file first: every phase, no complaint.
    damaged.insert(damaged.begin(), {"good file", "SELECT 1 WHERE 0", DBErrors::LOADED, "Descriptors: 9, Descriptor Keys: 0 plaintext, 11 encrypted, 11 total."});
    // The good file is not part of rows, so it needs a Row of its own for the lookup by name. It
    // has to live until LoadDamagedRows returns.
    const Row good_row{damaged.front(), "23456"};
    by_name[good_row.damaged.name] = &good_row;

    wallet_test::LoadDamagedRows(good, File(), damaged, [&] { return NewWallet(); }, [&](const wallet_test::DamagedRow& damaged_row, CWallet& wallet, LogCapture& log) {
        const Row& row = *by_name.at(damaged_row.name);
        EXPECT_EQ(PhasesSeen(wallet), row.phases);
        // The descriptors' summary follows a descriptor phase of at most minor errors.
        EXPECT_EQ(log.Matching("Descriptors: ").empty(), row.phases.empty() || descriptor_phase_failed.contains(damaged_row.name));
        // Other codes allow a partly loaded wallet, so the full comparison is made for rows that
        // load without error.
        if (damaged_row.code == DBErrors::LOADED) {
            // The managers, ranges and scripts are those of the good file.
            EXPECT_EQ(States(wallet), good_states);
        }
        if (row.check) row.check(wallet);
    });
}

// A read that fails differs from a record that does not decode: a "version" of 2 bytes still loads
// in the test above, while a failed read of it has to end in CORRUPTED.
TEST_F(WalletLoadTest, AFailedReadOfAHeaderRecordIsNoAnswer)
{
    {
        auto wallet = NewWallet();
        Populate(*wallet, /*encrypted=*/false);
    }
    const std::string before = Rows(File());
    for (const std::string& type : {DBKeys::VERSION, DBKeys::MINVERSION, DBKeys::FLAGS}) {
        SCOPED_TRACE(type);
        auto db = std::make_unique<wallet_test::FaultInjectingDatabase>(Open(WalletPath()));
        // Set before the database moves into the wallet, since db is empty after that.
        db->failed_reads = {type};
        CWallet wallet(nullptr, "", std::move(db));
        LogCapture log;
        EXPECT_EQ(WalletBatch(wallet.GetDatabase()).LoadWallet(&wallet), DBErrors::CORRUPTED);
        EXPECT_EQ(log.Matching("Error reading wallet database: the '" + type + "' record could not be read").size(), 1u);
        // Nothing loaded past the failed record, and nothing written.
        EXPECT_EQ(PhasesSeen(wallet), "");
        // The file does hold the descriptors flag, so zero shows that the flags were not taken
        // over, even when it was another header record that failed.
        EXPECT_EQ(wallet.GetWalletFlags(), 0u);
    }
    // Compared once after all three attempts, when the wallets that used the file are gone.
    EXPECT_EQ(Rows(File()), before);
}
