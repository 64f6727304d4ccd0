// The address book, receive requests and locked coins: memory, notifications and records.
#include <test/util/log_capture.h>
#include <test/wallet/util/fault_injecting_database.h>
#include <test/wallet/util/wallet_test_util.h>

#include <clientversion.h>
#include <key_io.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

using namespace wallet;
using wallet_test::FaultInjectingDatabase;
using wallet_test::Ser;

namespace {
/** One notification, as the signal gave it. */
using Note = std::tuple<std::string, std::string, bool, AddressPurpose, ChangeType>;

/** A descriptor wallet seeded from a fixed master key, on a file behind the fault-injecting
 *  database; its notifications are collected. */
class AddressBookTest : public wallet_test::WalletDirTest
{
protected:
    ECC_Context ecc;

    void Open()
    {
        auto db = std::make_unique<FaultInjectingDatabase>(wallet_test::UnsyncedFileDatabase(WalletPath()));
        m_db = db.get();
        m_wallet = std::make_unique<CWallet>(nullptr, "", std::move(db));
        m_wallet->m_keypool_lookahead = 3;
        m_connection = m_wallet->NotifyAddressBookChanged.connect(
            [this](const CTxDestination& dest, const std::string& label, bool is_mine, AddressPurpose purpose, ChangeType status) {
                m_notes.emplace_back(EncodeDestination(dest), label, is_mine, purpose, status);
            });
    }
    void Seed()
    {
        m_wallet->InitWalletFlags(WALLET_FLAG_DESCRIPTORS);
        CExtKey master;
        master.SetSeed(std::vector<std::byte>(32, std::byte{9}));
        std::lock_guard<RecursiveMutex> lock(m_wallet->m_wallet_mutex);
        m_wallet->SetupDescriptorScriptPubKeyMans(master);
    }
    void Reload()
    {
        m_connection.disconnect();
        m_wallet.reset();
        Open();
        ASSERT_EQ(WalletBatch(m_wallet->GetDatabase()).LoadWallet(m_wallet.get()), DBErrors::LOADED);
    }
    void TearDown() override { m_connection.disconnect(); }

    /** The hex value of a record while the file is open, "" when absent. */
    std::string Value(const std::string& key_hex)
    {
        std::string out{wallet_test::SqlOnCopy(SQLiteDataFile(WalletPath()), "SELECT lower(hex(value)) FROM main WHERE key = x'" + key_hex + "';")};
        if (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }
    std::string Count(const std::string& type)
    {
        std::string out{wallet_test::SqlOnCopy(SQLiteDataFile(WalletPath()), "SELECT count(*) FROM main WHERE substr(key, 1, " + std::to_string(type.size() + 1) + ") = x'" + Ser(type) + "';")};
        if (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }

    CTxDestination Own()
    {
        std::lock_guard<RecursiveMutex> lock(m_wallet->m_wallet_mutex);
        return *m_wallet->GetScriptPubKeyMan(OutputType::BECH32, false)->GetNewDestination(OutputType::BECH32);
    }

    FaultInjectingDatabase* m_db{nullptr};
    std::unique_ptr<CWallet> m_wallet;
    boost::signals2::connection m_connection;
    std::vector<Note> m_notes;
};

// Another party's addresses: fixed key hashes, no key needed.
const CTxDestination OTHER{PKHash(uint160{std::vector<unsigned char>(20, 0x11)})};
const CTxDestination THIRD{WitnessV0KeyHash(uint160{std::vector<unsigned char>(20, 0x22)})};

std::string NameKey(const CTxDestination& dest) { return Ser(std::string{"name"}, EncodeDestination(dest)); }
std::string PurposeKey(const CTxDestination& dest) { return Ser(std::string{"purpose"}, EncodeDestination(dest)); }
std::string DestdataKey(const CTxDestination& dest, const std::string& what) { return Ser(std::string{"destdata"}, EncodeDestination(dest), what); }
} // namespace

TEST_F(AddressBookTest, LabelsPurposesAndTheirNotifications)
{
    Open();
    Seed();
    const CTxDestination own = Own();
    const std::string other = EncodeDestination(OTHER);

    // New, then updated; no purpose given: none written, send notified for another's address.
    ASSERT_TRUE(m_wallet->SetAddressBook(OTHER, "a", std::nullopt));
    ASSERT_TRUE(m_wallet->SetAddressBook(OTHER, "b", AddressPurpose::SEND));
    // An own address without purpose notifies receive.
    ASSERT_TRUE(m_wallet->SetAddressBook(own, "mine", std::nullopt));
    EXPECT_EQ(m_notes, (std::vector<Note>{{other, "a", false, AddressPurpose::SEND, CT_NEW},
                                          {other, "b", false, AddressPurpose::SEND, CT_UPDATED},
                                          {EncodeDestination(own), "mine", true, AddressPurpose::RECEIVE, CT_NEW}}));
    EXPECT_EQ(Value(NameKey(OTHER)), Ser(std::string{"b"}));
    EXPECT_EQ(Value(PurposeKey(OTHER)), Ser(std::string{"send"}));
    EXPECT_EQ(Value(PurposeKey(own)), "");
    {
        std::lock_guard<RecursiveMutex> lock(m_wallet->m_wallet_mutex);
        EXPECT_FALSE(m_wallet->FindAddressBookEntry(own)->m_purpose.has_value());

        // A change entry: data for an address never named.
        m_wallet->LoadAddressReceiveRequest(THIRD, "1", "req");
        EXPECT_EQ(m_wallet->FindAddressBookEntry(THIRD), nullptr);
        ASSERT_NE(m_wallet->FindAddressBookEntry(THIRD, /*allow_change=*/true), nullptr);
        EXPECT_EQ(m_wallet->ListAddrBookAddresses(std::nullopt).size(), 2u);
        EXPECT_EQ(m_wallet->ListAddrBookAddresses(CWallet::AddrBookFilter{"", false}), std::vector<CTxDestination>{THIRD});
        EXPECT_EQ(m_wallet->ListAddrBookLabels(AddressPurpose::SEND), std::set<std::string>{"b"});
        EXPECT_EQ(m_wallet->ListAddrBookLabels(std::nullopt), (std::set<std::string>{"b", "mine"}));
    }
    // Naming the change entry, even with an empty label, makes it a new entry.
    m_notes.clear();
    ASSERT_TRUE(m_wallet->SetAddressBook(THIRD, "", std::nullopt));
    EXPECT_EQ(m_notes, (std::vector<Note>{{EncodeDestination(THIRD), "", false, AddressPurpose::SEND, CT_NEW}}));
    std::lock_guard<RecursiveMutex> lock(m_wallet->m_wallet_mutex);
    EXPECT_EQ(m_wallet->ListAddrBookAddresses(CWallet::AddrBookFilter{"", false}), std::vector<CTxDestination>{THIRD});
}

TEST_F(AddressBookTest, RefusedWritesAndDeletions)
{
    Open();
    Seed();
    const CTxDestination own = Own();
    // A refused write is logged, notifies nothing, and leaves memory as the file has it: a new
    // entry leaves, an old one keeps its label and purpose, and no half of an entry is stored.
    const auto entry = [&](const CTxDestination& dest) -> std::optional<std::pair<std::string, std::optional<AddressPurpose>>> {
        std::lock_guard<RecursiveMutex> lock(m_wallet->m_wallet_mutex);
        const CAddressBookEntry* found{m_wallet->FindAddressBookEntry(dest, /*allow_change=*/true)};
        if (!found) return std::nullopt;
        return std::pair{found->GetLabel(), found->m_purpose};
    };
    for (const std::string record : {"purpose", "name"}) {
        SCOPED_TRACE(record);
        m_db->refused_writes = {record};
        LogCapture log;
        EXPECT_FALSE(m_wallet->SetAddressBook(OTHER, "a", AddressPurpose::SEND));
        EXPECT_EQ(log.Matching("[default wallet] Error: fail to write address book '" + record + "' entry\n").size(), 1u);
        EXPECT_EQ(entry(OTHER), std::nullopt);
        EXPECT_EQ(Value(PurposeKey(OTHER)), "");
        EXPECT_EQ(Value(NameKey(OTHER)), "");
    }
    m_db->refused_writes.clear();
    ASSERT_TRUE(m_wallet->SetAddressBook(OTHER, "b", AddressPurpose::SEND));
    m_notes.clear();
    for (const std::string record : {"purpose", "name"}) {
        SCOPED_TRACE(record);
        m_db->refused_writes = {record};
        EXPECT_FALSE(m_wallet->SetAddressBook(OTHER, "c", AddressPurpose::RECEIVE));
        EXPECT_EQ(entry(OTHER), std::pair(std::string{"b"}, std::optional{AddressPurpose::SEND}));
        EXPECT_EQ(Value(NameKey(OTHER)), Ser(std::string{"b"}));
        EXPECT_EQ(Value(PurposeKey(OTHER)), Ser(std::string{"send"}));
    }
    // A commit refused after both writes passed puts the entry back too.
    m_db->refused_writes.clear();
    m_db->refuse_commit = true;
    EXPECT_FALSE(m_wallet->SetAddressBook(OTHER, "c", AddressPurpose::RECEIVE));
    EXPECT_FALSE(m_wallet->SetAddressBook(THIRD, "t", std::nullopt));
    m_db->refuse_commit = false;
    EXPECT_EQ(entry(OTHER), std::pair(std::string{"b"}, std::optional{AddressPurpose::SEND}));
    EXPECT_EQ(entry(THIRD), std::nullopt);
    EXPECT_TRUE(m_notes.empty());
    Reload();
    EXPECT_EQ(entry(OTHER), std::pair(std::string{"b"}, std::optional{AddressPurpose::SEND}));
    EXPECT_EQ(entry(THIRD), std::nullopt);
    ASSERT_TRUE(m_wallet->SetAddressBook(OTHER, "a", AddressPurpose::SEND));
    {
        std::lock_guard<RecursiveMutex> lock(m_wallet->m_wallet_mutex);
        WalletBatch batch(m_wallet->GetDatabase());
        ASSERT_TRUE(m_wallet->SetAddressReceiveRequest(batch, OTHER, "1", "r1"));
        ASSERT_TRUE(batch.WriteAddressPreviouslySpent(OTHER, true));
        m_wallet->LoadAddressPreviouslySpent(OTHER);
    }

    // The own address is never deleted.
    {
        LogCapture log;
        ASSERT_TRUE(m_wallet->SetAddressBook(own, "mine", AddressPurpose::RECEIVE));
        EXPECT_FALSE(m_wallet->DelAddressBook(own));
        EXPECT_EQ(log.Matching(std::string{"DelAddressBookWithDB called with IsMine address, NOT SUPPORTED. Please report this bug! "} + PACKAGE_BUGREPORT + "\n").size(), 1u);
        EXPECT_EQ(Value(NameKey(own)), Ser(std::string{"mine"}));
    }
    // A refused erasure leaves memory and, the transaction aborted, every record.
    m_db->refused_erases = {"name"};
    EXPECT_FALSE(m_wallet->DelAddressBook(OTHER));
    EXPECT_EQ(Value(DestdataKey(OTHER, "rr1")), Ser(std::string{"r1"}));
    EXPECT_EQ(Value(PurposeKey(OTHER)), Ser(std::string{"send"}));
    m_db->refused_erases.clear();
    // A commit refused after every erase passed keeps the entry in memory too, and tells no one
    // it is gone.
    m_notes.clear();
    m_db->refuse_commit = true;
    EXPECT_FALSE(m_wallet->DelAddressBook(OTHER));
    m_db->refuse_commit = false;
    EXPECT_TRUE(m_notes.empty());
    EXPECT_EQ(entry(OTHER), std::pair(std::string{"a"}, std::optional{AddressPurpose::SEND}));
    EXPECT_EQ(Value(PurposeKey(OTHER)), Ser(std::string{"send"}));
    ASSERT_TRUE(m_wallet->DelAddressBook(OTHER));
    EXPECT_EQ(m_notes, (std::vector<Note>{{EncodeDestination(OTHER), "", false, AddressPurpose::SEND, CT_DELETED}}));
    for (const std::string& key : {NameKey(OTHER), PurposeKey(OTHER), DestdataKey(OTHER, "rr1"), DestdataKey(OTHER, "used")}) {
        EXPECT_EQ(Value(key), "") << key;
    }
    std::lock_guard<RecursiveMutex> lock(m_wallet->m_wallet_mutex);
    EXPECT_EQ(m_wallet->FindAddressBookEntry(OTHER, true), nullptr);
}

TEST_F(AddressBookTest, ReceiveRequests)
{
    Open();
    std::lock_guard<RecursiveMutex> lock(m_wallet->m_wallet_mutex);
    WalletBatch batch(m_wallet->GetDatabase());
    ASSERT_TRUE(m_wallet->SetAddressReceiveRequest(batch, THIRD, "2", "t2"));
    ASSERT_TRUE(m_wallet->SetAddressReceiveRequest(batch, THIRD, "1", "t1"));
    ASSERT_TRUE(m_wallet->SetAddressReceiveRequest(batch, OTHER, "9", "o9"));
    // By address (book order: key hash before witness key hash), then id.
    EXPECT_EQ(m_wallet->GetAddressReceiveRequests(), (std::vector<std::string>{"o9", "t1", "t2"}));
    EXPECT_EQ(Value(DestdataKey(THIRD, "rr2")), Ser(std::string{"t2"}));

    // Refused: memory unchanged.
    m_db->refused_writes = {"destdata"};
    EXPECT_FALSE(m_wallet->SetAddressReceiveRequest(batch, THIRD, "3", "t3"));
    m_db->refused_erases = {"destdata"};
    EXPECT_FALSE(m_wallet->EraseAddressReceiveRequest(batch, THIRD, "1"));
    EXPECT_EQ(m_wallet->GetAddressReceiveRequests(), (std::vector<std::string>{"o9", "t1", "t2"}));
    m_db->refused_erases.clear();
    ASSERT_TRUE(m_wallet->EraseAddressReceiveRequest(batch, THIRD, "1"));
    EXPECT_EQ(m_wallet->GetAddressReceiveRequests(), (std::vector<std::string>{"o9", "t2"}));
    EXPECT_EQ(Value(DestdataKey(THIRD, "rr1")), "");
}

TEST_F(AddressBookTest, LockedCoinsAcrossAReload)
{
    Open();
    Seed();
    const COutPoint stored{Txid::FromUint256(uint256::ONE), 1};
    const COutPoint kept_in_memory{Txid::FromUint256(uint256::ONE), 2};
    {
        std::lock_guard<RecursiveMutex> lock(m_wallet->m_wallet_mutex);
        WalletBatch batch(m_wallet->GetDatabase());
        ASSERT_TRUE(m_wallet->LockCoin(stored, &batch));
        ASSERT_TRUE(m_wallet->LockCoin(kept_in_memory));
        EXPECT_TRUE(m_wallet->UnlockCoin(COutPoint{Txid::FromUint256(uint256::ONE), 3}, &batch)); // not locked
        std::vector<COutPoint> listed{COutPoint{}};
        m_wallet->ListLockedCoins(listed);
        EXPECT_EQ(listed, (std::vector<COutPoint>{COutPoint{}, stored, kept_in_memory}));
    }
    EXPECT_EQ(Value(Ser(std::string{"lockedutxo"}, uint256::ONE, uint32_t{1})), Ser(uint8_t{'1'}));
    EXPECT_EQ(Count("lockedutxo"), "1");
    Reload();
    std::lock_guard<RecursiveMutex> lock(m_wallet->m_wallet_mutex);
    EXPECT_TRUE(m_wallet->IsLockedCoin(stored));
    EXPECT_FALSE(m_wallet->IsLockedCoin(kept_in_memory));

    // Refused erasures: false, the locks whose records stay are kept in memory too.
    ASSERT_TRUE(m_wallet->LockCoin(kept_in_memory));
    m_db->refused_erases = {"lockedutxo"};
    WalletBatch batch(m_wallet->GetDatabase());
    EXPECT_FALSE(m_wallet->UnlockAllCoins(batch));
    std::vector<COutPoint> listed;
    m_wallet->ListLockedCoins(listed);
    EXPECT_EQ(listed, (std::vector<COutPoint>{stored, kept_in_memory}));
    m_db->refused_erases.clear();
    EXPECT_TRUE(m_wallet->UnlockAllCoins(batch));
    listed.clear();
    m_wallet->ListLockedCoins(listed);
    EXPECT_TRUE(listed.empty());
}

TEST_F(AddressBookTest, LoadedPurposesLandOnTheEntryTheirAddressDecodesTo)
{
    // Texts of several lengths (the records' key order puts the shorter first), written
    // upper-case where the encoding allows it, some that do not decode, some with a name or a
    // purpose alone: each record must reach the entry its text decodes to, as the model here
    // has it from each text decoded on its own.
    const std::string own_text{EncodeDestination(THIRD)};
    std::string upper{own_text};
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string taproot{EncodeDestination(WitnessV1Taproot{XOnlyPubKey{uint256::ONE}})};
    const std::string short_one{EncodeDestination(OTHER)};
    struct Rec {
        std::string text;
        std::optional<std::string> label, purpose;
    };
    std::vector<Rec> records{
        {short_one, "other", "send"},
        {own_text, "third", std::nullopt},
        {upper, std::nullopt, "receive"},
        {taproot, std::nullopt, "refund"},
        {"zz", "bad", std::nullopt},
        {"not an address at all", std::nullopt, "send"},
        {"", "empty", "receive"},
        {EncodeDestination(WitnessV0KeyHash(uint160{std::vector<unsigned char>(20, 0x33)})), "fourth", "refund"},
    };
    // The model applies each type's records in the cursors' key order, where the last of the
    // texts that do not decode names their one entry: the serialised text, its length first.
    std::sort(records.begin(), records.end(), [](const Rec& a, const Rec& b) { return Ser(a.text) < Ser(b.text); });
    Open();
    std::map<CTxDestination, std::pair<std::optional<std::string>, std::optional<AddressPurpose>>> model;
    {
        WalletBatch batch(m_wallet->GetDatabase());
        ASSERT_TRUE(batch.WriteWalletFlags(WALLET_FLAG_DESCRIPTORS));
        for (const Rec& rec : records) {
            if (rec.label) {
                ASSERT_TRUE(batch.WriteName(rec.text, *rec.label));
                model[DecodeDestination(rec.text)].first = rec.label;
            }
        }
        for (const Rec& rec : records) {
            if (rec.purpose) {
                ASSERT_TRUE(batch.WritePurpose(rec.text, *rec.purpose));
                model[DecodeDestination(rec.text)].second = *rec.purpose == "send" ? AddressPurpose::SEND :
                                                            *rec.purpose == "refund" ? AddressPurpose::REFUND : AddressPurpose::RECEIVE;
            }
        }
    }
    Reload();
    std::lock_guard<RecursiveMutex> lock(m_wallet->m_wallet_mutex);
    std::map<CTxDestination, std::pair<std::optional<std::string>, std::optional<AddressPurpose>>> loaded;
    for (const auto& [dest, entry] : m_wallet->m_address_book) loaded[dest] = {entry.m_label, entry.m_purpose};
    EXPECT_EQ(loaded, model);
    // The upper-case purpose and the lower-case name met on one entry.
    EXPECT_EQ(loaded.at(THIRD), (std::pair<std::optional<std::string>, std::optional<AddressPurpose>>{"third", AddressPurpose::RECEIVE}));
}
