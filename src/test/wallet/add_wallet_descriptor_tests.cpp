// Adding descriptors to a wallet: update or new manager, address-book entries, failed and
// interrupted top-ups, and private keys that arrive in an encrypted wallet.
#include <test/util/log_capture.h>
#include <test/wallet/util/outside_decryptor.h>
#include <test/wallet/util/wallet_file_fixture.h>

#include <common/system.h>
#include <key.h>
#include <key_io.h>
#include <script/descriptor.h>
#include <util/hasher.h>
#include <util/strencodings.h>
#include <wallet/wallet.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

using namespace wallet;
using wallet_test::RowsOfType;

namespace {
// Exercises how a wallet takes in a descriptor: what it registers, labels and writes, and what
// remains after a refusal or an interruption. Text goes through Describe into a WalletDescriptor
// plus its keys, and Add passes both to AddWalletDescriptor under the wallet mutex; tests that
// need an interrupt callback or expect a throw call the wallet directly. Results are read in
// memory through managers, ownership answers and the address book, and on disk by comparing rows,
// reloading, or decrypting outside the wallet. The table-driven tests delete the wallet path
// before each row, so no row inherits the previous wallet.
class AddWalletDescriptorTest : public wallet_test::WalletFileFixture
{
protected:
    /** The descriptor of the text over [0, range_end], with the text's keys in `keys`. */
    static WalletDescriptor Describe(const std::string& text, int32_t range_end, FlatSigningProvider& keys)
    {
        // Parse puts any private key written in the text into `keys`, which is why callers pass
        // that provider on together with the descriptor. The final false accepts text without a
        // checksum, as all texts here are.
        std::string error;
        std::shared_ptr<Descriptor> parsed{Parse(text, keys, error, false)};
        EXPECT_TRUE(parsed) << error;
        // The numbers are creation time 1, range start 0, range end and next index 0. The end is
        // exclusive: a ranged descriptor with range_end 5 covers positions 0 to 4.
        return WalletDescriptor(parsed, 1, 0, range_end, 0);
    }

    // Parses before taking the mutex and returns the wallet's own pointer, or null when the wallet
    // refuses the descriptor or cannot top it up. The manager belongs to the wallet, so the
    // pointer must not be used once the wallet is reset.
    static DescriptorScriptPubKeyMan* Add(CWallet& wallet, const std::string& text, int32_t range_end, const std::string& label, bool internal)
    {
        FlatSigningProvider keys;
        WalletDescriptor desc{Describe(text, range_end, keys)};
        std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
        return wallet.AddWalletDescriptor(desc, keys, label, internal);
    }

    // Builds a master key from a seed of 32 equal bytes, so the same byte gives the same key on
    // every run and different bytes give unrelated descriptors.
    static CExtKey ExtKey(unsigned char byte)
    {
        CExtKey ext;
        ext.SetSeed(std::vector<std::byte>(32, std::byte{byte}));
        return ext;
    }

    static std::string PubKeyHex(unsigned char byte) { return HexStr(wallet_test::FixedKey(byte).GetPubKey()); }
};

const SecureString DESCRIPTOR_PASSPHRASE{"descriptor passphrase"};
} // namespace

// An address is labelled only when the descriptor yields a fixed address and is external. Every
// row passes the same label, so an empty address book in the last two rows comes from the
// descriptor's kind and not from a missing label.
TEST_F(AddWalletDescriptorTest, LabelsOnlyTheAddressesOfNonRangedExternalDescriptors)
{
    struct Row {
        const char* name;
        std::string text;
        bool internal;
        //! The address labelled, none when empty.
        std::optional<CTxDestination> labelled;
    };
    // The expected destinations are built straight from the public keys, independently of the
    // descriptor code under test.
    const CPubKey pub1{wallet_test::FixedKey(1).GetPubKey()};
    const CPubKey pub2{wallet_test::FixedKey(2).GetPubKey()};
    const std::vector<Row> rows{
        {"non-ranged", "wpkh(" + PubKeyHex(1) + ")", false, CTxDestination{WitnessV0KeyHash(pub1)}},
        {"non-ranged pkh", "pkh(" + PubKeyHex(2) + ")", false, CTxDestination{PKHash(pub2)}},
        {"internal", "wpkh(" + PubKeyHex(3) + ")", true, std::nullopt},
        {"ranged", "wpkh(" + EncodeExtPubKey(ExtKey(4).Neuter()) + "/0/*)", false, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(WalletPath());
        auto wallet = NewWallet(WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK_WALLET | WALLET_FLAG_DISABLE_PRIVATE_KEYS);
        DescriptorScriptPubKeyMan* spkm{Add(*wallet, row.text, 3, "the label", row.internal)};
        ASSERT_TRUE(spkm);
        // The id is copied out because the manager dies with the wallet below, while the reloaded
        // wallet is still searched for it.
        const uint256 id{spkm->GetID()};
        {
            std::lock_guard<RecursiveMutex> lock(wallet->m_wallet_mutex);
            EXPECT_EQ(wallet->GetScriptPubKeyMan(id), spkm);
            EXPECT_FALSE(spkm->GetScriptPubKeys().empty());
            // The continue leaves the whole row, not just this block, so the reload below runs
            // only for labelled rows and may dereference row.labelled.
            if (!row.labelled) {
                EXPECT_TRUE(wallet->m_address_book.empty());
                continue;
            }
            ASSERT_EQ(wallet->m_address_book.size(), 1u);
            const CAddressBookEntry* entry{wallet->FindAddressBookEntry(*row.labelled)};
            ASSERT_TRUE(entry);
            EXPECT_EQ(entry->GetLabel(), "the label");
            EXPECT_EQ(entry->m_purpose, AddressPurpose::RECEIVE);
        }
        // The descriptor was written: it comes back with the file.
        wallet.reset();
        wallet = Reload();
        std::lock_guard<RecursiveMutex> lock(wallet->m_wallet_mutex);
        EXPECT_TRUE(wallet->GetScriptPubKeyMan(id));
        EXPECT_TRUE(wallet->FindAddressBookEntry(*row.labelled));
    }
}

// Adding the same descriptor again with a wider range must widen the manager in place, from 5 to
// 10, and return the same pointer instead of registering a second manager.
TEST_F(AddWalletDescriptorTest, AHeldDescriptorUpdatesItsManager)
{
    auto wallet = NewWallet(WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK_WALLET | WALLET_FLAG_DISABLE_PRIVATE_KEYS);
    const std::string text{"wpkh(" + EncodeExtPubKey(ExtKey(5).Neuter()) + "/0/*)"};
    DescriptorScriptPubKeyMan* first{Add(*wallet, text, 5, "", false)};
    ASSERT_TRUE(first);
    const std::set<uint256> ids{ManagerIds(*wallet, false)};
    EXPECT_EQ(first->GetEndRange(), 5);

    // Capturing starts after the first add, so the single expected match can only come from the
    // second one.
    LogCapture log;
    EXPECT_EQ(Add(*wallet, text, 10, "", false), first);
    EXPECT_EQ(ManagerIds(*wallet, false), ids);
    EXPECT_EQ(first->GetEndRange(), 10);
    EXPECT_EQ(log.Matching("Update existing descriptor: wpkh(").size(), 1u);
}

// Takes the update apart into its two steps, descriptor replacement and top-up, to look at the
// wallet between them. Ownership goes from spendable for 5 scripts, to none, to spendable for at
// least 10.
TEST_F(AddWalletDescriptorTest, TheWalletsOwnershipFollowsAnUpdatedManagersMap)
{
    auto wallet = NewWallet(WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK_WALLET | WALLET_FLAG_DISABLE_PRIVATE_KEYS);
    const std::string text{"wpkh(" + EncodeExtPubKey(ExtKey(7).Neuter()) + "/0/*)"};
    DescriptorScriptPubKeyMan* spkm{Add(*wallet, text, 5, "", false)};
    ASSERT_TRUE(spkm);
    // A copy, so the old scripts can still be asked about after the update has emptied the
    // manager's map.
    const auto scripts{spkm->GetScriptPubKeys()};
    ASSERT_EQ(scripts.size(), 5u);
    std::lock_guard<RecursiveMutex> lock(wallet->m_wallet_mutex);
    // ISMINE_SPENDABLE says here that the script is in the manager's map, not that a private key
    // is at hand: this wallet was created with private keys disabled.
    for (const CScript& script : scripts) EXPECT_EQ(wallet->IsMine(script), ISMINE_SPENDABLE);

    // The update empties the manager's map until its top-up, while the wallet still lists the
    // scripts under it: the wallet answers as the manager does.
    FlatSigningProvider keys;
    WalletDescriptor wider{Describe(text, 10, keys)};
    spkm->UpdateWalletDescriptor(wider);
    for (const CScript& script : scripts) {
        EXPECT_EQ(spkm->IsMine(script), ISMINE_NO);
        EXPECT_EQ(wallet->IsMine(script), ISMINE_NO);
    }
    ASSERT_TRUE(spkm->TopUp());
    const auto wider_scripts{spkm->GetScriptPubKeys()};
    EXPECT_GE(wider_scripts.size(), 10u);
    for (const CScript& script : wider_scripts) EXPECT_EQ(wallet->IsMine(script), ISMINE_SPENDABLE);
}

// Without WALLET_FLAG_DESCRIPTORS the add is refused with a null result and a log line, and
// neither a manager nor a database row may be left behind.
TEST_F(AddWalletDescriptorTest, ALegacyWalletTakesNoDescriptor)
{
    auto wallet = NewWallet(WALLET_FLAG_BLANK_WALLET);
    const std::string rows_before{RowsNow()};
    LogCapture log;
    EXPECT_EQ(Add(*wallet, "wpkh(" + PubKeyHex(6) + ")", 0, "label", false), nullptr);
    EXPECT_EQ(log.Matching("Cannot add WalletDescriptor to a non-descriptor wallet").size(), 1u);
    EXPECT_TRUE(ManagerIds(*wallet, false).empty());
    EXPECT_EQ(RowsNow(), rows_before);
}

TEST_F(AddWalletDescriptorTest, AFailedTopUpKeepsTheManagerRegistered)
{
    // Hardened steps need the private key, which a locked wallet cannot reach.
    auto wallet = NewWallet(WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK_WALLET);
    ASSERT_TRUE(wallet->EncryptWallet(DESCRIPTOR_PASSPHRASE));
    // The first add needs the wallet unlocked, both to encrypt the incoming private key and to
    // derive the hardened positions 0 and 1. The lock further down then makes the second add fail.
    ASSERT_TRUE(wallet->Unlock(DESCRIPTOR_PASSPHRASE));
    const std::string text{"wpkh(" + EncodeExtKey(ExtKey(7)) + "/0h/*h)"};
    DescriptorScriptPubKeyMan* spkm{Add(*wallet, text, 2, "", false)};
    ASSERT_TRUE(spkm);
    const uint256 id{spkm->GetID()};
    ASSERT_TRUE(wallet->Lock());

    LogCapture log;
    // The range grows from 2 to 10, but positions 2 to 9 cannot be derived while locked. Null
    // therefore reports the failed top-up and does not mean that the descriptor is absent from the
    // wallet.
    EXPECT_EQ(Add(*wallet, text, 10, "", false), nullptr);
    EXPECT_EQ(log.Matching("Could not top up scriptPubKeys").size(), 1u);
    std::lock_guard<RecursiveMutex> lock(wallet->m_wallet_mutex);
    EXPECT_EQ(wallet->GetScriptPubKeyMan(id), spkm);
    // The update stays applied.
    std::lock_guard<RecursiveMutex> desc_lock(spkm->cs_desc_man);
    EXPECT_EQ(spkm->GetWalletDescriptor().range_end, 10);
}

TEST_F(AddWalletDescriptorTest, KeysArrivingInAnEncryptedWalletAreStoredEncrypted)
{
    const CKey key{wallet_test::FixedKey(8)};
    // Declared outside the block so that it outlives the wallet, which is closed at the block's
    // end before its file is read from outside.
    uint256 id;
    {
        auto wallet = NewWallet(WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK_WALLET);
        ASSERT_TRUE(wallet->EncryptWallet(DESCRIPTOR_PASSPHRASE));
        ASSERT_TRUE(wallet->Unlock(DESCRIPTOR_PASSPHRASE));
        DescriptorScriptPubKeyMan* spkm{Add(*wallet, "wpkh(" + EncodeSecret(key) + ")", 0, "", false)};
        ASSERT_TRUE(spkm);
        id = spkm->GetID();
    }
    // Plaintext key rows must be absent altogether; finding the encrypted key alone would not show
    // that no clear copy was written beside it.
    EXPECT_TRUE(RowsOfType(wallet_test::Rows(File()), "walletdescriptorkey").empty());
    // The passphrase is copied by iterators because SecureString uses its own allocator and does
    // not convert to std::string.
    const wallet_test::OutsideKeys outside{wallet_test::DecryptOutside(File(), std::string{DESCRIPTOR_PASSPHRASE.begin(), DESCRIPTOR_PASSPHRASE.end()})};
    ASSERT_EQ(outside.descriptor_keys.size(), 1u) << outside.output;
    EXPECT_EQ(outside.descriptor_keys[0].desc_id_hex, HexStr(id));
    EXPECT_EQ(outside.descriptor_keys[0].pubkey_hex, HexStr(key.GetPubKey()));
    EXPECT_EQ(outside.descriptor_keys[0].secret_hex, HexStr(key));
}

// An interrupt must make the import throw and leave rows, managers and any held range as they
// were, whether the descriptor is new or an update, and whether it is expanded from the cache or
// with private keys.
TEST_F(AddWalletDescriptorTest, AnInterruptedDerivationLeavesTheWalletAsItWas)
{
    struct Row {
        const char* name;
        uint64_t flags;
        std::string text;
        //! The range end the wallet holds the descriptor at before, none when new.
        std::optional<int32_t> held_end;
        int32_t range_end;
        //! How many times the interrupt answers false first.
        int calls_before;
    };
    const std::string watched{"wpkh(" + EncodeExtPubKey(ExtKey(9).Neuter()) + "/0/*)"};
    const uint64_t watch_only{WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK_WALLET | WALLET_FLAG_DISABLE_PRIVATE_KEYS};
    const std::vector<Row> rows{
        // The positions past the first expand from the cache on every core.
        {"new, expanded from the cache", watch_only, watched, std::nullopt, 3000, 700},
        {"new, before its first position", watch_only, watched, std::nullopt, 3000, 0},
        // Each hardened position is derived in order with the private key.
        {"new, hardened", WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK_WALLET, "wpkh(" + EncodeExtKey(ExtKey(10)) + "/0h/*h)", std::nullopt, 300, 150},
        {"update", watch_only, watched, 40, 3000, 700},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(WalletPath());
        auto wallet = NewWallet(row.flags);
        // Each salted hasher draws its own salt, and comparing unordered sets requires hashers
        // that behave alike, so the scripts are compared as ordered sets.
        const auto sorted{[](const std::unordered_set<CScript, SaltedSipHasher>& scripts) { return std::set<CScript>(scripts.begin(), scripts.end()); }};
        std::optional<std::set<CScript>> held_scripts;
        if (row.held_end) {
            DescriptorScriptPubKeyMan* held{Add(*wallet, row.text, *row.held_end, "", false)};
            ASSERT_TRUE(held);
            held_scripts = sorted(held->GetScriptPubKeys());
        }
        // Both snapshots are taken after the optional first add, so in the update row they include
        // the manager already held at 40.
        const std::set<uint256> ids{ManagerIds(*wallet, false)};
        const std::string rows_before{RowsNow()};

        // Atomic because the derivation may ask from several threads at once.
        std::atomic<int> calls{0};
        // Answers false for the first calls_before calls and true from then on. With 150, calls 1
        // to 150 let the derivation continue and call 151 stops it; with 0 the first call already
        // does.
        const auto interrupted{[&] { return calls++ >= row.calls_before; }};
        FlatSigningProvider keys;
        WalletDescriptor desc{Describe(row.text, row.range_end, keys)};
        std::vector<CScript> last_scripts;
        FlatSigningProvider last_keys;
        // Expands the last position, 2999 for a range end of 3000, to have one script that only a
        // completed import can own.
        ASSERT_TRUE(desc.descriptor->Expand(row.range_end - 1, keys, last_scripts, last_keys));
        {
            LogCapture log;
            std::lock_guard<RecursiveMutex> lock(wallet->m_wallet_mutex);
            try {
                wallet->AddWalletDescriptor(desc, keys, "", false, interrupted);
                ADD_FAILURE() << "the import was not interrupted";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(e.what(), "Shutting down: the import of descriptor " + desc.descriptor->ToString() + " was interrupted, and nothing of it was stored");
            }
            EXPECT_EQ(log.Matching("interrupted by the shutdown request: nothing of it was stored").size(), 1u);
            // Asked once more by each thread at most, then no position more.
            EXPECT_LE(calls.load(), row.calls_before + 1 + std::max(GetNumCores(), 1));
            EXPECT_FALSE(wallet->IsMine(last_scripts.front()));
        }
        EXPECT_EQ(RowsNow(), rows_before);
        EXPECT_EQ(ManagerIds(*wallet, false), ids);
        if (held_scripts) {
            std::lock_guard<RecursiveMutex> lock(wallet->m_wallet_mutex);
            // The lookup goes by descriptor and not by range: `desc` asks for 3000 positions, yet
            // the manager still held at 40 is found.
            DescriptorScriptPubKeyMan* held{wallet->GetDescriptorScriptPubKeyMan(desc)};
            ASSERT_TRUE(held);
            EXPECT_EQ(held->GetEndRange(), *row.held_end);
            EXPECT_EQ(sorted(held->GetScriptPubKeys()), *held_scripts);
            std::lock_guard<RecursiveMutex> desc_lock(held->cs_desc_man);
            EXPECT_EQ(held->GetWalletDescriptor().range_end, *row.held_end);
        }

        // The old wallet is closed before the file is opened again, so what follows shows the
        // stored state and not what was left in memory.
        wallet.reset();
        wallet = Reload();
        EXPECT_EQ(ManagerIds(*wallet, false), ids);
        // Nothing half-stored stands in the way of the whole import.
        DescriptorScriptPubKeyMan* whole{Add(*wallet, row.text, row.range_end, "", false)};
        ASSERT_TRUE(whole);
        EXPECT_EQ(whole->GetEndRange(), row.range_end);
        std::lock_guard<RecursiveMutex> lock(wallet->m_wallet_mutex);
        EXPECT_TRUE(wallet->IsMine(last_scripts.front()));
    }
}

// The database refuses the commit after the scripts have been derived, so the import must throw
// and the wallet's script index must not keep the scripts it would have added.
TEST_F(AddWalletDescriptorTest, ARefusedCommitLeavesNoScriptOfTheImportInTheWallet)
{
    struct Row {
        const char* name;
        //! The range end the wallet holds the descriptor at before, none when new.
        std::optional<int32_t> held_end;
    };
    // A new manager is freed with the refusal: a script of it left in the wallet's index would
    // send the next lookup into freed memory.
    const std::vector<Row> rows{{"new", std::nullopt}, {"update", 3}};
    const std::string text{"wpkh(" + EncodeExtPubKey(ExtKey(11).Neuter()) + "/0/*)"};
    const int32_t range_end{8};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(WalletPath());
        auto wallet = NewWallet(WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK_WALLET | WALLET_FLAG_DISABLE_PRIVATE_KEYS);
        if (row.held_end) ASSERT_TRUE(Add(*wallet, text, *row.held_end, "", false));
        const std::set<uint256> ids{ManagerIds(*wallet, false)};
        const std::string rows_before{RowsNow()};
        FlatSigningProvider keys;
        WalletDescriptor desc{Describe(text, range_end, keys)};
        std::vector<CScript> added;
        // Collects only what this import adds: positions 0 to 7 when new, 3 to 7 for the update.
        // Positions 0 to 2 are already owned there and would fail the checks for absence.
        for (int32_t pos = row.held_end.value_or(0); pos < range_end; ++pos) {
            std::vector<CScript> scripts;
            FlatSigningProvider out;
            ASSERT_TRUE(desc.descriptor->Expand(pos, keys, scripts, out));
            added.push_back(scripts.at(0));
        }
        m_db->refuse_commit = true;
        {
            std::lock_guard<RecursiveMutex> lock(wallet->m_wallet_mutex);
            EXPECT_THROW(wallet->AddWalletDescriptor(desc, keys, "", false), std::runtime_error);
        }
        // Writes must pass again before the second import at the end of the row, which is expected
        // to succeed.
        m_db->refuse_commit = false;
        EXPECT_EQ(RowsNow(), rows_before);
        EXPECT_EQ(ManagerIds(*wallet, false), ids);
        {
            std::lock_guard<RecursiveMutex> lock(wallet->m_wallet_mutex);
            for (const CScript& script : added) {
                // No manager listed, so the wallet's own answer below asks none.
                ASSERT_TRUE(wallet->GetScriptPubKeyMans(script).empty()) << HexStr(script);
                EXPECT_EQ(wallet->IsMine(script), ISMINE_NO) << HexStr(script);
            }
        }
        // With the writes passing the same import is stored, and the wallet owns its scripts.
        DescriptorScriptPubKeyMan* stored{Add(*wallet, text, range_end, "", false)};
        ASSERT_TRUE(stored);
        std::lock_guard<RecursiveMutex> lock(wallet->m_wallet_mutex);
        for (const CScript& script : added) {
            // Exactly one manager per script shows that the refused attempt left no second entry
            // beside the stored one.
            EXPECT_EQ(wallet->GetScriptPubKeyMans(script).size(), 1u) << HexStr(script);
            EXPECT_NE(wallet->IsMine(script), ISMINE_NO) << HexStr(script);
        }
    }
}
