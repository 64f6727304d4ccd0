/*
 * Runs DescriptorScriptPubKeyMan through generation, import, top-up, encryption, signing, PSVT
 * filling and cache loading, mostly against a storage double that records which scripts the
 * manager reports and what it writes. The fixture makes managers either from a fixed master key or
 * from descriptor text with its keys, and both ways leave the range topped up before a test
 * begins. Expected values come from fixed tables, from the double's counters, or from expanding
 * the same descriptor directly from its keys. Managers built on the fixture's storage share one
 * database, so several tests compare record counts with a baseline taken earlier. The lock-order
 * test uses a real wallet instead, because it needs the wallet's own mutex.
 */
#include <chainparams.h>
#include <common/signmessage.h>
#include <key.h>
#include <key_io.h>
#include <psvt.h>
#include <script/interpreter.h>
#include <script/sign.h>
#include <script/verify_flags.h>
#include <sync.h>
#include <test/util/log_capture.h>
#include <test/util/thrown_text.h>
#include <test/wallet/util/wallet_storage_double.h>
#include <test/wallet/util/wallet_test_util.h>
#include <util/chaintype.h>
#include <util/strencodings.h>
#include <util/time.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

using namespace wallet;
using wallet_test::WalletStorageDouble;

namespace {
// SignsWhatItOwns depends on this order and length: entry 0 must give a PKHash destination,
// because that test signs a message with the first manager, and the four entries put the foreign
// input at index 4.
constexpr OutputType TYPES[]{OutputType::LEGACY, OutputType::P2SH_SEGWIT, OutputType::BECH32, OutputType::BECH32M};

// The seed is one byte repeated 32 times, so the same argument gives the same key tree on every
// run and another byte gives a different one. The address table further down holds only for the
// default of 1.
CExtKey MasterKey(unsigned char seed_byte = 0x01)
{
    std::vector<std::byte> seed(32, std::byte{seed_byte});
    CExtKey key;
    key.SetSeed(seed);
    return key;
}

class DescriptorSpkmTest : public ::testing::Test
{
protected:
    // Mock time is global to the process, so a test that set it would otherwise pass its frozen
    // clock on to the next one.
    ~DescriptorSpkmTest() override { SetMockTime(0); }

    /** An HD manager of the type over the fixed master key, set up through its own batch. */
    std::unique_ptr<DescriptorScriptPubKeyMan> Generated(OutputType type, bool internal = false, int64_t keypool = 10)
    {
        // The manager goes on asking this storage after construction: tests change its encryption
        // state, master key or refused writes later and expect the manager to follow.
        auto spkm = std::make_unique<DescriptorScriptPubKeyMan>(storage, keypool);
        WalletBatch batch(storage.GetDatabase());
        // Set-up already derives the first indexes, so the range end equals keypool on return.
        // FinishSetup is not called here, so the storage has not yet been told of those scripts;
        // tests that count top_up_calls clear the list or call FinishSetup themselves.
        EXPECT_TRUE(spkm->SetupDescriptorGeneration(batch, MasterKey(), type, internal));
        return spkm;
    }

    /** An imported manager of a text with its keys. */
    std::unique_ptr<DescriptorScriptPubKeyMan> Imported(const std::string& text, int64_t keypool = 10)
    {
        FlatSigningProvider keys;
        std::string error;
        // The texts used here carry no checksum, so Parse is told not to require one.
        std::shared_ptr<Descriptor> desc{Parse(text, keys, error, false)};
        EXPECT_TRUE(desc) << error;
        // The range starts empty with next index 0, so the top-up below derives everything: [0,
        // keypool) for a text with a wildcard, [0, 1) for one without.
        WalletDescriptor w_desc(desc, 1, 0, 0, 0);
        auto spkm = std::make_unique<DescriptorScriptPubKeyMan>(storage, w_desc, keypool);
        // Keys go in before the top-up because a hardened wildcard step cannot be derived from
        // public data; without them TopUp would fail for such a text.
        for (const auto& [id, key] : keys.keys) spkm->AddDescriptorKey(key, key.GetPubKey());
        EXPECT_TRUE(spkm->TopUp());
        return spkm;
    }

    // Counts stored records of exactly this type, so "walletdescriptor" does not take in
    // "walletdescriptorkey". The database is shared, so records of managers made earlier in the
    // test are counted too.
    int Records(const std::string& type) { return wallet_test::CountRecords(storage.GetDatabase(), type); }

    // Members are built in declaration order, before the body of any fixture constructor runs.
    // Choosing the chain in a member's constructor is what gets it done ahead of the storage.
    struct Regtest {
        Regtest() { SelectParams(ChainType::REGTEST); }
    } regtest; // before the storage: its database takes the chain's message start
    // Key derivation and signing need this context alive. Standing before the storage, it is built
    // earlier and destroyed later than the storage.
    ECC_Context ecc;
    WalletStorageDouble storage;
};
} // namespace

// Two things decide the path: the output type picks the purpose (44, 49, 84 or 86) and the chain
// picks the coin type, 0h on main and 1h on the others. The last fixed step is 0 for receiving and
// 1 for change. The second half shows that the creation time has no part in the descriptor's id.
TEST_F(DescriptorSpkmTest, GenerationByChainTypeAndBranch)
{
    // The public half is enough because only the text and the id are checked. Deriving addresses
    // would need the private key, as the path has hardened steps below the master.
    const CExtPubKey xpub_of = MasterKey().Neuter();
    for (const ChainType chain : {ChainType::MAIN, ChainType::TESTNET, ChainType::SIGNET, ChainType::TESTNET4, ChainType::REGTEST}) {
        SelectParams(chain);
        SCOPED_TRACE(ChainTypeToString(chain));
        // The encoded prefix of an extended key depends on the selected chain, so the text has to
        // be made inside the loop, after SelectParams.
        const std::string x = EncodeExtPubKey(xpub_of);
        const std::string c = chain == ChainType::MAIN ? "0h" : "1h";
        const std::vector<std::pair<OutputType, std::string>> expected{
            {OutputType::LEGACY, "pkh(" + x + "/44h/" + c + "/0h/0/*)"},
            {OutputType::P2SH_SEGWIT, "sh(wpkh(" + x + "/49h/" + c + "/0h/0/*))"},
            {OutputType::BECH32, "wpkh(" + x + "/84h/" + c + "/0h/0/*)"},
            {OutputType::BECH32M, "tr(" + x + "/86h/" + c + "/0h/0/*)"},
        };
        for (const auto& [type, text] : expected) {
            const WalletDescriptor receive = GenerateWalletDescriptor(xpub_of, type, false);
            const WalletDescriptor change = GenerateWalletDescriptor(xpub_of, type, true);
            std::string shown = receive.descriptor->ToString();
            // ToString ends in '#' and a checksum; cutting at '#' leaves the bare descriptor to
            // compare with the expected text.
            EXPECT_EQ(shown.substr(0, shown.find('#')), text);
            std::string change_text = text;
            change_text.replace(change_text.rfind("/0/*"), 4, "/1/*");
            shown = change.descriptor->ToString();
            EXPECT_EQ(shown.substr(0, shown.find('#')), change_text);
            EXPECT_NE(receive.id, change.id);
            EXPECT_EQ(receive.id, DescriptorID(*receive.descriptor));
            // A generated descriptor starts with the empty range [0, 0). Its scripts appear only
            // when a manager tops it up.
            EXPECT_EQ(receive.range_start, 0);
            EXPECT_EQ(receive.range_end, 0);
            EXPECT_EQ(receive.next_index, 0);
        }
    }
    SelectParams(ChainType::REGTEST);
    // The two descriptors are made seven seconds apart. Their text and id must agree while each
    // creation time follows the clock; an id that took in the time would change whenever the same
    // descriptor was generated again.
    SetMockTime(1'700'000'000);
    const WalletDescriptor first = GenerateWalletDescriptor(xpub_of, OutputType::BECH32, false);
    SetMockTime(1'700'000'007);
    const WalletDescriptor later = GenerateWalletDescriptor(xpub_of, OutputType::BECH32, false);
    EXPECT_EQ(first.id, later.id);
    EXPECT_EQ(first.descriptor->ToString(), later.descriptor->ToString());
    EXPECT_EQ(first.creation_time, 1'700'000'000u);
    EXPECT_EQ(later.creation_time, 1'700'000'007u);
}

// These addresses are not computed by the code under test, so a derivation mistake cannot cancel
// itself out as it could if both sides were derived here. Each one covers the whole way from seed
// through path and script to encoded text.
TEST_F(DescriptorSpkmTest, FirstAddressesEqualTheIndependentModel)
{
    // python3 tools/gen_extkey_table.py addresses: m/purpose'/1'/0'/branch/0..4 of the fixed master key.
    const std::vector<std::tuple<OutputType, std::vector<std::string>, std::vector<std::string>>> expected{
        {OutputType::LEGACY,
         {"mjRzukr2onsAYxTnmxMguv4j1aSwoTWL1B", "n2Z6woraCBhVwrk5XUq9Fv6dxyBwR6DTqw", "mzEfcFvKRM7hn9NjGVWbd1nwTr8vnfXozu", "mvDQ6fVUvwVE21qtLvdDvGy5rpNXzUkHMM", "miXZFnk1M8anQMm7aQuDnx8mAT8VuYqXsX"},
         {"mo53kPBAUVqu2qcUB3ASbJvWeBS7MJFDTB", "mvhM3kcbdKo35vuzFYxTXDzV6km4CLhgrr", "mziL8L99J5PuFFS6M1u6xpMzhcdVzDbTRg", "n3e5vwwECQMcfmk4sa6HELm5zMhuXrghhY", "mrsSZt4X1EZRjn6N7aSvkbU7bodRySA47R"}},
        {OutputType::P2SH_SEGWIT,
         {"2N3CLwEs4foEyHAmR1ubpCZHHMHaXiJ2dWk", "2N6fammnsrx1cexUufqBtYhtNpX1DsGfbFd", "2NFqQMBVtpMp8P9GWNWNWdPoVP5nu3Ypij9", "2MxacGbrT9DpPyoA87hH5fKNzwWLi82GpkN", "2N7gnCc6r7JusYHU6Qa2aTn1BtJEFGkfbd9"},
         {"2NCYXV9zVBbtjmPm2XeyJXgthxE9YfZyxEJ", "2NEN7KuLpP6AJH5VqnuSH2yUmayBJfGVSgL", "2N7hQbVaoKRz6kn9RH7c4XbBiM7oEYftpTz", "2Mvvrf5pDiTaEVvtzpgDC52NjxejcuEwLa3", "2NBCvk3tpnFWP8bcYeUFU7it2XNY8XsGzuM"}},
        {OutputType::BECH32,
         {"vkrt1qhzspetx9nc0clem38yrysy6phtrg39y2ntj7w9", "vkrt1qpvv89hv864g08v7decsr6xyr0y0dmk7sxv5f98", "vkrt1qcrx8pm8a6tx8uqg3mf3wndp8wpt0mxqdznres4", "vkrt1qputhmk0vt6fjuyf6d6q6uarksktjcl62634tv9", "vkrt1q3dgfn66saespjr799m6tzptzhzte0208vrqkqr"},
         {"vkrt1qql8g25wr8gl33djlcrgcnrf0g67a68nfk45s3k", "vkrt1qm6dq6gun5nt8d2j9dftrr6t4xcc2fk4uw02qfw", "vkrt1qk8csc8epq6c5u5vya27xjysqmvka6k2wew0k6h", "vkrt1q3hwq52adzwlnz4lqeeskyn5cepedsc02javt35", "vkrt1qvjdz0sa5tt6dsgnjq4lz7g6tkc7xu840phnxvz"}},
        {OutputType::BECH32M,
         {"vkrt1p2v9m8esm8m9wnjeulz9v4p9074tsr5p75xjyqzdrsse8eat5z46qwg8q5l", "vkrt1p65eur8797repjh948njntxpl8fxcv5dpkpn7hl498cg0tyrwr0zqvp3uxw", "vkrt1p23rsk9jyxdnn6q67r4whyjfj3awe7v6e2z72jsfs0u9kumm03ndqg2e4nv", "vkrt1pcxr8sppdrmrv3vkn0q4plquthdsnr7m4gset8mucd29ajt3hyruqg88c00", "vkrt1pcnc7lu3n86msw8vz9n4fuwa3r7ka3gw4kzcrmy3mzh5m2stvw3jskekstg"},
         {"vkrt1py9hlr70f9uvmz8vxsxtvlvz0dxuxapjfl7ch0969ul30k5dywuysvcg8c5", "vkrt1ps628akh43k69mkra33xm7x9sxy560j2sggqxpa9u67t3duffjqkqvps7ux", "vkrt1p73kefcswurgz6r2f4gahcmt33yscs9ef4cv0hhxgt832g50yqcgscxcrl2", "vkrt1p5seapc3clvjc0yp0zpmw07qx3av00uulkxnxpgckwmfl6yjdjd2qxc0zxr", "vkrt1puqc9096sns25td5htuzl9c9ah2tqfn0tracfxjd0sv7zl3t8rkcsnplk6s"}},
    };
    for (const auto& [type, receiving, change] : expected) {
        SCOPED_TRACE(FormatOutputType(type));
        for (const bool internal : {false, true}) {
            // A fresh manager per branch starts at next index 0, so the position of an address in
            // its list is also its derivation index.
            auto spkm = Generated(type, internal);
            for (const std::string& want : internal ? change : receiving) {
                auto dest = spkm->GetNewDestination(type);
                ASSERT_TRUE(dest);
                EXPECT_EQ(EncodeDestination(*dest), want);
            }
        }
    }
}

TEST_F(DescriptorSpkmTest, FirstTopUpOfTheDefaultLookAhead)
{
    auto spkm = Generated(OutputType::BECH32, false, 1000);
    // The storage learns the scripts only once the set-up's transaction committed.
    EXPECT_TRUE(storage.top_up_calls.empty());
    // This is the step that tells the storage: one call carrying all 1000 scripts, not one call
    // per script.
    spkm->FinishSetup();
    // GetWalletDescriptor is called under this lock throughout these tests. The mutex is
    // recursive, so manager methods that lock it again can be called while it is held.
    std::lock_guard<RecursiveMutex> lock(spkm->cs_desc_man);
    const WalletDescriptor w = spkm->GetWalletDescriptor();
    EXPECT_EQ(w.range_end, 1000);
    EXPECT_EQ(spkm->GetEndRange(), 1000);
    ASSERT_EQ(storage.top_up_calls.size(), 1u);
    EXPECT_EQ(storage.top_up_calls[0].scripts.size(), 1000u);
    EXPECT_EQ(storage.top_up_calls[0].manager, spkm.get());
    EXPECT_EQ(spkm->GetScriptPubKeys().size(), 1000u);
    EXPECT_EQ(spkm->GetKeyPoolSize(), 1000u);
    EXPECT_EQ(storage.unset_blank_calls, 1);
    // One descriptor record and one key record cover all 1000 addresses, because the database
    // keeps the master key and not the derived private keys.
    EXPECT_EQ(Records("walletdescriptor"), 1);
    EXPECT_EQ(Records("walletdescriptorkey"), 1);
}

TEST_F(DescriptorSpkmTest, FullPoolTopUpWritesTheRecordOnlyWhenItsFieldsChanged)
{
    auto spkm = Generated(OutputType::BECH32, false, 10);
    int signals = 0;
    // The listener changes a local counter by reference, so that counter must outlive every later
    // top-up of this manager.
    spkm->NotifyCanGetAddressesChanged.connect([&] { ++signals; });
    // The first top-up of this manager writes its record; once committed, a full pool's
    // top-up writes nothing and still tells the wallet and the listeners.
    EXPECT_TRUE(spkm->TopUp());
    // Writes counts write calls, while Records counts what is stored. Rewriting a record with the
    // same content shows up only in the former, and that is the case checked here.
    const int written{storage.Db().Writes("walletdescriptor")};
    const int cached{storage.Db().Writes("walletdescriptorcache")};
    storage.top_up_calls.clear();
    signals = 0;
    // With next index 0 and range end 10, size 0 falls back to the look-ahead of 10 and size 5
    // asks for less than is there. Neither needs a new index, yet each call still reports, with an
    // empty set.
    for (const unsigned int size : {0u, 0u, 5u}) EXPECT_TRUE(spkm->TopUp(size)) << size;
    EXPECT_EQ(storage.Db().Writes("walletdescriptor"), written);
    EXPECT_EQ(storage.Db().Writes("walletdescriptorcache"), cached);
    ASSERT_EQ(storage.top_up_calls.size(), 3u);
    EXPECT_TRUE(storage.top_up_calls[2].scripts.empty());
    EXPECT_EQ(signals, 3);

    // A handed-out address moves the next index past the committed record: the next top-up
    // writes it, the one after does not; a larger size moves the range and writes.
    ASSERT_TRUE(spkm->GetNewDestination(OutputType::BECH32));
    // Read after the hand-out, so anything that call wrote itself is already in the baseline and
    // only the top-ups below are measured.
    const int after_address{storage.Db().Writes("walletdescriptor")};
    EXPECT_TRUE(spkm->TopUp());
    EXPECT_EQ(storage.Db().Writes("walletdescriptor"), after_address + 1);
    EXPECT_TRUE(spkm->TopUp());
    EXPECT_EQ(storage.Db().Writes("walletdescriptor"), after_address + 1);
    // The next index is 1, so the range end moves from 1 + 10 = 11 to 1 + 30 = 31, and the record
    // has to follow.
    EXPECT_TRUE(spkm->TopUp(30));
    EXPECT_EQ(storage.Db().Writes("walletdescriptor"), after_address + 2);

    // A refused record refuses the top-up, and is no commit of it: the next top-up writes it.
    auto other = Generated(OutputType::BECH32M, false, 10);
    storage.Db().refused_writes = {"walletdescriptor"};
    // The pool is [0, 10) at this point. The refused top-up would have taken it to 20, and the
    // unchanged size afterwards shows that the new positions were not kept.
    const unsigned int pool{other->GetKeyPoolSize()};
    EXPECT_EQ(ThrownText<KeyWriteError>([&] { other->TopUp(20); }), "Error during descriptors keypool top up. Cannot commit changes for wallet [default wallet]");
    EXPECT_EQ(other->GetKeyPoolSize(), pool);
    storage.Db().refused_writes.clear();
    // Taken after the refused attempt, so it does not matter whether the double counts a refused
    // write. The retry asks only for the usual 10 and derives nothing new; it writes because the
    // record is still uncommitted.
    const int before_retry{storage.Db().Writes("walletdescriptor")};
    EXPECT_TRUE(other->TopUp());
    EXPECT_EQ(storage.Db().Writes("walletdescriptor"), before_retry + 1);
}

TEST_F(DescriptorSpkmTest, RangesAndAddresses)
{
    auto spkm = Generated(OutputType::BECH32, false, 10);
    int signals = 0;
    spkm->NotifyCanGetAddressesChanged.connect([&] { ++signals; });
    std::vector<CTxDestination> handed;
    // Every call tops up before it takes an address. The fifth runs with next index 4, which gives
    // range end 4 + 10 = 14, and only then moves the next index to 5.
    for (int i = 0; i < 5; ++i) {
        auto dest = spkm->GetNewDestination(OutputType::BECH32);
        ASSERT_TRUE(dest) << ResultErrorString(dest).original;
        handed.push_back(*dest);
    }
    // Each address tops up first, so the range follows the next index.
    EXPECT_EQ(spkm->GetEndRange(), 14);
    storage.top_up_calls.clear();
    signals = 0;
    // With next index 5, size 0 means the look-ahead: 5 + 10 = 15 adds one script. Size 20 gives
    // 25 and adds ten. Size 3 would end at 8, below the current 25, so the range stays and the
    // reported set is empty.
    EXPECT_TRUE(spkm->TopUp(0));
    EXPECT_EQ(spkm->GetEndRange(), 15);
    EXPECT_TRUE(spkm->TopUp(20));
    EXPECT_EQ(spkm->GetEndRange(), 25);
    EXPECT_TRUE(spkm->TopUp(3));
    ASSERT_EQ(storage.top_up_calls.size(), 3u);
    EXPECT_EQ(storage.top_up_calls[0].scripts.size(), 1u);
    EXPECT_EQ(storage.top_up_calls[1].scripts.size(), 10u);
    EXPECT_TRUE(storage.top_up_calls[2].scripts.empty());
    EXPECT_EQ(signals, 3);

    // Asking for another output type than the descriptor's is a misuse by the caller, so it throws
    // instead of returning an error result as an exhausted pool does.
    EXPECT_THROW(spkm->GetNewDestination(OutputType::LEGACY), std::runtime_error);

    // Using the address at 7 with next index 5 hands over 5, 6 and 7.
    const WalletDescriptor w = [&] { std::lock_guard<RecursiveMutex> l(spkm->cs_desc_man); return spkm->GetWalletDescriptor(); }();
    std::vector<CScript> scripts;
    FlatSigningProvider out;
    ASSERT_TRUE(w.descriptor->ExpandFromCache(7, w.cache, scripts, out));
    LogCapture log;
    // The script belongs to index 7 and the next index is 5, so 5 and 6 count as used along with
    // it. They are reported in index order and the next index becomes 8.
    const auto used = spkm->MarkUnusedAddresses(scripts[0]);
    ASSERT_EQ(used.size(), 3u);
    for (size_t i = 0; i < used.size(); ++i) {
        std::vector<CScript> s;
        FlatSigningProvider o;
        ASSERT_TRUE(w.descriptor->ExpandFromCache(5 + i, w.cache, s, o));
        CTxDestination d;
        ASSERT_TRUE(ExtractDestination(s[0], d));
        EXPECT_EQ(used[i].dest, d);
        EXPECT_FALSE(used[i].internal.has_value());
    }
    EXPECT_EQ(log.Matching("[default wallet] MarkUnusedAddresses: Detected a used keypool item at index 7").size(), 1u);
    // The next index 8 plus the look-ahead of 10 is 18, still under 25, so marking the addresses
    // did not extend the range and 17 positions are left.
    EXPECT_EQ(spkm->GetKeyPoolSize(), 25u - 8u);
    // Index 2 lies below the next index and was handed out earlier, so seeing its script used
    // brings nothing new.
    EXPECT_TRUE(spkm->MarkUnusedAddresses(GetScriptForDestination(handed[2])).empty());

    // Only the most recent address comes back.
    auto next = spkm->GetNewDestination(OutputType::BECH32);
    ASSERT_TRUE(next);
    int64_t index = -1;
    CKeyPool pool;
    // The plain request above took index 8, so this one gets 9 and leaves the next index at 10.
    auto reserved = spkm->GetReservedDestination(OutputType::BECH32, true, index, pool);
    ASSERT_TRUE(reserved);
    EXPECT_EQ(index, 9);
    // Index 8 is not the last one given out, so this return is ignored and the next request gets
    // 10. Returning 10 afterwards does match the last one, so the next index steps back and the
    // same address is handed out again.
    spkm->ReturnDestination(8, false, *reserved);
    auto again = spkm->GetNewDestination(OutputType::BECH32);
    ASSERT_TRUE(again);
    EXPECT_NE(*again, *reserved);
    spkm->ReturnDestination(10, false, *again);
    auto same = spkm->GetNewDestination(OutputType::BECH32);
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, *again);

    std::string error;
    // The copy was taken when the range was [0, 25). The error text prints the last index instead
    // of the exclusive end, hence [0,24]; an end of 24 would drop index 24, which the manager
    // already watches.
    WalletDescriptor narrower = w;
    narrower.range_end = 24;
    EXPECT_FALSE(spkm->CanUpdateToWalletDescriptor(narrower, error));
    EXPECT_EQ(error, "new range must include current range = [0,24]");
    WalletDescriptor wider = w;
    wider.range_end = 50;
    EXPECT_TRUE(spkm->CanUpdateToWalletDescriptor(wider, error));
    // The range plays no part here: a descriptor over another master key is a different descriptor
    // and is refused whatever its range.
    WalletDescriptor other = GenerateWalletDescriptor(MasterKey(2).Neuter(), OutputType::BECH32, false);
    EXPECT_FALSE(spkm->CanUpdateToWalletDescriptor(other, error));
    EXPECT_EQ(error, "can only update matching descriptor");
}

TEST_F(DescriptorSpkmTest, LookAheadEdges)
{
    // Look-ahead 0 on a fresh manager derives nothing.
    WalletDescriptor fresh = GenerateWalletDescriptor(MasterKey().Neuter(), OutputType::BECH32, false);
    DescriptorScriptPubKeyMan zero{storage, fresh, 0};
    // The key is present, so an empty pool after the top-up comes from the look-ahead of 0 and not
    // from an inability to derive.
    zero.AddDescriptorKey(MasterKey().key, MasterKey().key.GetPubKey());
    EXPECT_TRUE(zero.TopUp(0));
    EXPECT_EQ(zero.GetEndRange(), 0);
    EXPECT_EQ(zero.GetKeyPoolSize(), 0u);

    // Look-ahead 1 keeps one address ahead; a top-up writes only the new index's cache item.
    auto one = Generated(OutputType::BECH32, true, 1);
    EXPECT_EQ(one->GetEndRange(), 1);
    // Both counts cover every manager made so far in this test, so the checks that follow compare
    // with these baselines and not with fixed totals.
    const int cached = Records("walletdescriptorcache");
    const int descriptors = Records("walletdescriptor");
    ASSERT_TRUE(one->GetNewDestination(OutputType::BECH32));
    // The top-up ran before index 0 was handed out; the next one derives index 1 alone.
    EXPECT_EQ(one->GetEndRange(), 1);
    EXPECT_EQ(one->GetKeyPoolSize(), 0u);
    EXPECT_TRUE(one->TopUp());
    EXPECT_EQ(one->GetEndRange(), 2);
    EXPECT_EQ(one->GetKeyPoolSize(), 1u);
    // Below an unhardened step the cached parent serves: no item is added.
    EXPECT_EQ(Records("walletdescriptorcache"), cached);
    EXPECT_EQ(Records("walletdescriptor"), descriptors);
    // Below a hardened step every new index is one derived-key item.
    auto hardened = Imported("wpkh(" + EncodeExtKey(MasterKey(3)) + "/0/*h)", 1);
    EXPECT_EQ(Records("walletdescriptorcache"), cached + 1);
    ASSERT_TRUE(hardened->GetNewDestination(OutputType::BECH32));
    EXPECT_TRUE(hardened->TopUp());
    // Handing out index 0 moved the next index to 1, so the top-up ends at 1 + 1 = 2. The cache
    // gains an item for index 1, while the descriptor record is overwritten in place, so that
    // count rises by one for this manager as a whole.
    EXPECT_EQ(hardened->GetEndRange(), 2);
    EXPECT_EQ(Records("walletdescriptorcache"), cached + 2);
    EXPECT_EQ(Records("walletdescriptor"), descriptors + 1);

    // A non-ranged descriptor gets [0, 1) and no addresses.
    CKey key;
    key.MakeNewKey(true);
    // The look-ahead is the default 10, but without a wildcard every index would give the same
    // script, so the range stays at one position.
    auto single = Imported("wpkh(" + EncodeSecret(key) + ")");
    EXPECT_EQ(single->GetEndRange(), 1);
    EXPECT_FALSE(single->CanGetAddresses());
    const auto none = single->GetNewDestination(OutputType::BECH32);
    ASSERT_FALSE(none);
    EXPECT_EQ(ResultErrorString(none).original, "No addresses available");
    // Starts at 0 so that the -1 checked below can only have been written by the failed call; -1
    // tells the caller that no index was reserved.
    int64_t index = 0;
    CKeyPool pool;
    EXPECT_FALSE(single->GetReservedDestination(OutputType::BECH32, false, index, pool));
    EXPECT_EQ(index, -1);
    // Giving out no addresses does not affect ownership: the one script is still watched and can
    // be spent.
    EXPECT_EQ(single->IsMine(GetScriptForDestination(WitnessV0KeyHash(key.GetPubKey()))), ISMINE_SPENDABLE);
}

TEST_F(DescriptorSpkmTest, KeysAndEncryption)
{
    const CKeyingMaterial master(32, 0x5a);
    const CKeyingMaterial wrong(32, 0x5b);

    // No keys: every master key passes, encryption does nothing.
    {
        WalletDescriptor w = GenerateWalletDescriptor(MasterKey().Neuter(), OutputType::BECH32, false);
        DescriptorScriptPubKeyMan empty{storage, w, 1};
        EXPECT_TRUE(empty.CheckDecryptionKey(master));
        WalletBatch batch(storage.GetDatabase());
        // With nothing to encrypt the call succeeds, and repeating it succeeds too. That differs
        // from the manager below, which refuses a second pass once it holds encrypted keys.
        EXPECT_TRUE(empty.Encrypt(master, &batch));
        EXPECT_TRUE(empty.Encrypt(master, &batch));
    }

    CKey k[3];
    for (auto& key : k) key.MakeNewKey(true);
    auto spkm = Imported("sh(multi(2," + EncodeSecret(k[0]) + "," + EncodeSecret(k[1]) + "," + EncodeSecret(k[2]) + "))");
    // While plain keys are held no master key can be confirmed, so the check fails even for the
    // key used to encrypt a few lines later.
    EXPECT_FALSE(spkm->CheckDecryptionKey(master));
    EXPECT_EQ(Records("walletdescriptorkey"), 3);

    {
        WalletBatch batch(storage.GetDatabase());
        ASSERT_TRUE(spkm->Encrypt(master, &batch));
        // The keys are already encrypted and the plain ones are gone, so another pass is refused;
        // running it anyway would have no plain keys to work from.
        EXPECT_FALSE(spkm->Encrypt(master, &batch));
    }
    EXPECT_EQ(Records("walletdescriptorckey"), 3);
    CKey signer;
    signer.MakeNewKey(true);
    // Imported and encrypted before the storage reports encryption keys. After that point a plain
    // key could not be added without the master key, as the AddDescriptorKey call below shows.
    auto signing = Imported("pkh(" + EncodeSecret(signer) + ")");
    {
        WalletBatch batch(storage.GetDatabase());
        ASSERT_TRUE(signing->Encrypt(master, &batch));
    }
    // The storage now reports encryption but has no master key yet, which is the locked state for
    // every manager built on it.
    storage.has_encryption_keys = true;

    // A locked wallet lends no keys and takes none.
    {
        std::lock_guard<RecursiveMutex> lock(spkm->cs_desc_man);
        EXPECT_FALSE(spkm->GetKey(k[0].GetPubKey().GetID()).has_value());
    }
    CKey extra;
    extra.MakeNewKey(true);
    try {
        spkm->AddDescriptorKey(extra, extra.GetPubKey());
        ADD_FAILURE() << "no throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "AddDescriptorKey: writing descriptor private key failed");
    }
    std::string sig;
    EXPECT_EQ(signing->SignMessage("locked", PKHash(signer.GetPubKey()), sig), SigningResult::NO_PRIVATE_KEY);
    EXPECT_TRUE(sig.empty());

    // The check only tries a master key against the stored keys. The storage receives the key in a
    // separate step below, and GetKey and SignMessage then decrypt with that one.
    EXPECT_FALSE(spkm->CheckDecryptionKey(wrong));
    EXPECT_TRUE(spkm->CheckDecryptionKey(master));
    storage.master_key = master;
    {
        std::lock_guard<RecursiveMutex> lock(spkm->cs_desc_man);
        const auto got = spkm->GetKey(k[1].GetPubKey().GetID());
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, k[1]);
    }
    EXPECT_EQ(signing->SignMessage("unlocked", PKHash(signer.GetPubKey()), sig), SigningResult::OK);
    EXPECT_EQ(MessageVerify(EncodeDestination(PKHash(signer.GetPubKey())), sig, "unlocked"), MessageVerificationResult::OK);
}

TEST_F(DescriptorSpkmTest, SomeKeysDecryptButNotAll)
{
    const CKeyingMaterial master(32, 0x5a);
    CKey k[3];
    for (auto& key : k) key.MakeNewKey(true);
    // Ordered by key id, which is also the order in which the manager tries its keys. That makes n
    // == 1 in the builder below the second key it will try.
    std::map<CKeyID, CKey> by_id;
    for (auto& key : k) by_id[key.GetPubKey().GetID()] = key;
    WalletDescriptor w = GenerateWalletDescriptor(MasterKey().Neuter(), OutputType::BECH32, false);
    // Build two managers the way loading does: the second key in key-id order is under another master key.
    const auto make = [&](bool break_second) {
        auto spkm = std::make_unique<DescriptorScriptPubKeyMan>(storage, w, 1);
        int n = 0;
        for (const auto& [id, key] : by_id) {
            const CKeyingMaterial secret{UCharCast(key.begin()), UCharCast(key.end())};
            std::vector<unsigned char> crypted;
            // The public key's hash serves as the initialisation vector, so decryption needs the
            // same public key as well as the same master key.
            EXPECT_TRUE(EncryptSecret(break_second && n == 1 ? CKeyingMaterial(32, 0x77) : master, secret, key.GetPubKey().GetHash(), crypted));
            EXPECT_TRUE(spkm->AddCryptedKey(id, key.GetPubKey(), crypted));
            ++n;
        }
        return spkm;
    };
    auto broken = make(true);
    LogCapture log;
    try {
        // The first key decrypts and the second does not. Had the very first failed, the answer
        // would simply be false, as for a wrong passphrase; a mix means the stored data disagree
        // with each other, so the check throws.
        broken->CheckDecryptionKey(master);
        ADD_FAILURE() << "no throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Error unlocking wallet: some keys decrypt but not all. Your wallet file may be corrupt.");
    }
    EXPECT_EQ(log.Matching("The wallet is probably corrupted: Some keys decrypt but not all.").size(), 1u);

    // After one full check only the first key in key-id order is tried again: a later key
    // under another master key goes unnoticed.
    auto good = make(false);
    EXPECT_TRUE(good->CheckDecryptionKey(master));
    CKey late;
    // Keys are random, so draw until the new one does not sort before the current first. If it
    // came first, it would be the single key tried again and the check below would fail.
    do {
        late.MakeNewKey(true);
    } while (late.GetPubKey().GetID() < by_id.begin()->first);
    const CKeyingMaterial late_secret{UCharCast(late.begin()), UCharCast(late.end())};
    std::vector<unsigned char> late_crypted;
    ASSERT_TRUE(EncryptSecret(CKeyingMaterial(32, 0x77), late_secret, late.GetPubKey().GetHash(), late_crypted));
    ASSERT_TRUE(good->AddCryptedKey(late.GetPubKey().GetID(), late.GetPubKey(), late_crypted));
    EXPECT_TRUE(good->CheckDecryptionKey(master));
    // A plain key refuses encrypted ones, and makes every check fail.
    DescriptorScriptPubKeyMan plain{storage, w, 1};
    EXPECT_TRUE(plain.AddKey(k[0].GetPubKey().GetID(), k[0]));
    EXPECT_FALSE(plain.AddCryptedKey(late.GetPubKey().GetID(), late.GetPubKey(), late_crypted));
    EXPECT_FALSE(plain.CheckDecryptionKey(master));
}

// Encryption must be all or nothing. If the encrypted record cannot be written, the manager must
// not have given up its plain key, or the key would exist nowhere once the database rolls back.
TEST_F(DescriptorSpkmTest, FailedEncryptedWriteKeepsThePlainKey)
{
    CKey key;
    key.MakeNewKey(true);
    auto spkm = Imported("wpkh(" + EncodeSecret(key) + ")");
    storage.Db().refused_writes.insert("walletdescriptorckey");
    WalletBatch batch(storage.GetDatabase());
    // The transaction lets the abort undo whatever the attempt changed in the database. It does
    // not cover the manager's memory, so Encrypt itself has to leave the plain key in place when a
    // write fails.
    ASSERT_TRUE(batch.TxnBegin());
    EXPECT_FALSE(spkm->Encrypt(CKeyingMaterial(32, 0x5a), &batch));
    ASSERT_TRUE(batch.TxnAbort());
    storage.Db().refused_writes.clear();
    // The key is still there in the clear, usable, and the file holds only the plain record.
    {
        std::lock_guard<RecursiveMutex> lock(spkm->cs_desc_man);
        const auto got = spkm->GetKey(key.GetPubKey().GetID());
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, key);
    }
    EXPECT_EQ(Records("walletdescriptorkey"), 1);
    EXPECT_EQ(Records("walletdescriptorckey"), 0);
}

// Four managers, one per output type, each own one input of the same transaction, and a fifth
// input belongs to nobody here. Signing must build up over the calls: each manager adds its own
// signature and leaves the others' intact.
TEST_F(DescriptorSpkmTest, SignsWhatItOwns)
{
    std::vector<std::unique_ptr<DescriptorScriptPubKeyMan>> spkms;
    CMutableTransaction tx;
    std::map<COutPoint, Coin> coins;
    std::vector<CScript> spent;
    for (const OutputType type : TYPES) {
        spkms.push_back(Generated(type));
        auto dest = spkms.back()->GetNewDestination(type);
        ASSERT_TRUE(dest);
        spent.push_back(GetScriptForDestination(*dest));
    }
    CKey foreign;
    foreign.MakeNewKey(true);
    spent.push_back(GetScriptForDestination(WitnessV0KeyHash(foreign.GetPubKey())));
    for (size_t i = 0; i < spent.size(); ++i) {
        // The index plus one serves as the transaction id, which keeps the outpoints distinct and
        // the id away from zero.
        const COutPoint out{Txid::FromUint256(uint256{static_cast<uint8_t>(i + 1)}), 0};
        tx.vin.emplace_back(out);
        coins[out] = Coin{CTxOut{10000, spent[i]}, 1, false};
    }
    tx.vout.emplace_back(35000, spent[0]);
    // Half the managers sign from the public data they cached when asked of it before.
    for (size_t i = 0; i < spkms.size(); i += 2) ASSERT_TRUE(spkms[i]->GetSolvingProvider(spent[i]));

    for (const auto& spkm : spkms) {
        std::map<int, bilingual_str> errors;
        // The result and the errors of each call are left unread on purpose: no single manager can
        // complete the transaction, since the inputs of the others are still unsigned.
        spkm->SignTransaction(tx, coins, SIGHASH_DEFAULT, errors);
    }
    std::vector<CTxOut> spent_outputs;
    // Collected in input order because a taproot signature commits to the amount and script of
    // every spent output. A wrong order or a missing entry would make the taproot input fail to
    // verify.
    for (const auto& in : tx.vin) spent_outputs.push_back(coins[in.prevout].out);
    PrecomputedTransactionData txdata;
    txdata.Init(tx, std::move(spent_outputs), true);
    const unsigned flags = SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS | SCRIPT_VERIFY_TAPROOT;
    for (size_t i = 0; i < spent.size(); ++i) {
        SCOPED_TRACE(i);
        const bool ok = VerifyScript(tx.vin[i].scriptSig, spent[i], &tx.vin[i].scriptWitness, flags,
                                     MutableTransactionSignatureChecker(&tx, i, 10000, txdata, MissingDataBehavior::FAIL));
        EXPECT_EQ(ok, i < 4);
    }
    std::map<int, bilingual_str> errors;
    // Another pass by the first manager still returns false because of the foreign input. Only
    // index 4 is in the errors, so inputs signed by other managers are accepted as complete even
    // though this one lacks their keys.
    EXPECT_FALSE(spkms[0]->SignTransaction(tx, coins, SIGHASH_DEFAULT, errors));
    EXPECT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors.contains(4));

    // A message signed by the legacy manager's key verifies.
    const CTxDestination legacy = [&] { CTxDestination d; ExtractDestination(spent[0], d); return d; }();
    std::string sig;
    EXPECT_EQ(spkms[0]->SignMessage("hello", std::get<PKHash>(legacy), sig), SigningResult::OK);
    EXPECT_EQ(MessageVerify(EncodeDestination(legacy), sig, "hello"), MessageVerificationResult::OK);
    // Only the manager holding the key can sign for the hash; another one over the same master key
    // derives along a different path and does not find it.
    EXPECT_EQ(spkms[1]->SignMessage("hello", std::get<PKHash>(legacy), sig), SigningResult::NO_PRIVATE_KEY);
}

namespace {
// Adds nothing to the fixture. GoogleTest takes the suite name from the class, so the threaded
// test gets a suite name of its own with the same set-up.
class DescriptorSpkmThreads : public DescriptorSpkmTest
{
};
} // namespace

TEST_F(DescriptorSpkmThreads, TakersNeverShareAnAddress)
{
    // The look-ahead of 5 is far below the 30 addresses taken in total, so top-ups have to happen
    // while the threads compete and not only before they start.
    auto spkm = Generated(OutputType::BECH32, false, 5);
    constexpr int PER_THREAD{15};
    // Each taker appends only to its own list and the marking thread alone writes the list of
    // marked addresses, so no lock is needed; they are read only after the joins.
    std::vector<CTxDestination> got[2];
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < PER_THREAD; ++i) {
                auto dest = spkm->GetNewDestination(OutputType::BECH32);
                if (dest) got[t].push_back(*dest);
            }
        });
    }
    std::vector<WalletDestination> marked;
    threads.emplace_back([&] {
        // Marks indexes 2, 9, 16 and 23, spread across the 30 positions the takers would otherwise
        // use, so marks and hand-outs interleave.
        for (int index = 2; index < 2 * PER_THREAD; index += 7) {
            WalletDescriptor w;
            {
                std::lock_guard<RecursiveMutex> lock(spkm->cs_desc_man);
                // Works on a copy taken under the lock, so expanding the script does not hold up
                // the takers. The range may have moved by the time the script is marked; a script
                // still past the range is unknown to the manager and yields nothing.
                w = spkm->GetWalletDescriptor();
            }
            std::vector<CScript> scripts;
            FlatSigningProvider out;
            if (!w.descriptor->ExpandFromCache(index, w.cache, scripts, out)) continue;
            for (auto& d : spkm->MarkUnusedAddresses(scripts[0])) marked.push_back(d);
        }
    });
    for (auto& th : threads) th.join();
    std::set<CTxDestination> all;
    for (const auto& list : got) {
        // A skipped position must cost no taker an address: each still gets its full 15, from
        // later indexes, because every request tops up first.
        EXPECT_EQ(list.size(), size_t{PER_THREAD});
        for (const auto& d : list) EXPECT_TRUE(all.insert(d).second) << EncodeDestination(d);
    }
    // The mark moves the next index past what it reports, so no taker gets those.
    for (const auto& m : marked) EXPECT_FALSE(all.contains(m.dest)) << EncodeDestination(m.dest);
}

TEST_F(DescriptorSpkmTest, FillsPSVTs)
{
    auto spkm = Generated(OutputType::BECH32);
    auto taproot = Generated(OutputType::BECH32M);
    const auto dest = spkm->GetNewDestination(OutputType::BECH32);
    ASSERT_TRUE(dest);
    const CScript mine = GetScriptForDestination(*dest);
    CKey foreign;
    foreign.MakeNewKey(true);
    const CScript theirs = GetScriptForDestination(WitnessV0KeyHash(foreign.GetPubKey()));
    // A second address of the same manager receives the spend's output, so the manager recognises
    // that output as its own and can add a derivation path to it.
    const auto change = spkm->GetNewDestination(OutputType::BECH32);
    ASSERT_TRUE(change);

    CMutableTransaction funding;
    funding.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{1}), 0});
    funding.vout.emplace_back(10000, mine);
    funding.vout.emplace_back(10000, theirs);
    const CTransactionRef prev = MakeTransactionRef(funding);

    CMutableTransaction spend;
    spend.vin.emplace_back(COutPoint{prev->GetHash(), 0});
    spend.vin.emplace_back(COutPoint{prev->GetHash(), 1});
    spend.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{2}), 0});
    spend.vout.emplace_back(15000, GetScriptForDestination(*change));
    const auto make = [&] {
        PartiallySignedTransaction psvt{spend};
        // The first two inputs name their spent output in the two possible ways: directly, and
        // through the whole previous transaction, from which the output is picked by index.
        psvt.inputs[0].witness_utxo = prev->vout[0];
        psvt.inputs[1].non_witness_utxo = prev;
        // The third input names no spent output and is skipped.
        return psvt;
    };

    {
        PartiallySignedTransaction psvt = make();
        psvt.inputs[0].sighash = SIGHASH_SINGLE;
        // Starting from -1 shows that the call sets the count itself: adding to the old value
        // would give 1 here, not 2.
        int n_signed = -1;
        // With signing off, the count takes in every input whose spent output is known, whether or
        // not the manager owns it: inputs 0 and 1 give 2. With signing on, it counts only inputs
        // that end up signed, which is why the next block expects 1.
        EXPECT_EQ(spkm->FillPSVT(psvt, PrecomputePSVTData(psvt), SIGHASH_ALL, false, false, &n_signed), std::nullopt);
        EXPECT_EQ(n_signed, 2);
        // The input asks for SIGHASH_SINGLE and the call for SIGHASH_ALL. The disagreement went
        // unnoticed above, where nothing was signed, and is refused here before a signature is
        // made.
        EXPECT_EQ(spkm->FillPSVT(psvt, PrecomputePSVTData(psvt), SIGHASH_ALL, true, false, &n_signed), common::PSVTError::SIGHASH_MISMATCH);
        // Without vip32derivs the wallet's change gains no derivation paths.
        EXPECT_TRUE(psvt.outputs[0].vip32_derivs.empty());
    }
    {
        PartiallySignedTransaction psvt = make();
        int n_signed = -1;
        EXPECT_EQ(spkm->FillPSVT(psvt, PrecomputePSVTData(psvt), SIGHASH_ALL, true, true, &n_signed), std::nullopt);
        EXPECT_EQ(n_signed, 1);
        EXPECT_TRUE(PSVTInputSigned(psvt.inputs[0]));
        EXPECT_FALSE(PSVTInputSigned(psvt.inputs[1]));
        EXPECT_EQ(psvt.outputs[0].vip32_derivs.size(), 1u);
        // The finalized input verifies under the interpreter.
        CMutableTransaction final_tx{*psvt.tx};
        final_tx.vin[0].scriptWitness = psvt.inputs[0].final_script_witness;
        PrecomputedTransactionData txdata;
        // Init wants one spent output for each input, so an empty one fills the third place. That
        // does no harm to the check, because a version 0 witness signature commits only to the
        // amount of its own input, here 10000.
        txdata.Init(final_tx, {prev->vout[0], prev->vout[1], CTxOut{}}, true);
        EXPECT_TRUE(VerifyScript(final_tx.vin[0].scriptSig, mine, &final_tx.vin[0].scriptWitness, SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS,
                                 MutableTransactionSignatureChecker(&final_tx, 0, 10000, txdata, MissingDataBehavior::FAIL)));
    }
    {
        // A previous transaction without the spent output.
        PartiallySignedTransaction psvt = make();
        CMutableTransaction short_prev{*prev};
        // Keeps output 0 and drops output 1, the one the second input spends, so an index taken
        // from that input would run past the end of the list.
        short_prev.vout.resize(1);
        psvt.inputs[1].non_witness_utxo = MakeTransactionRef(short_prev);
        EXPECT_EQ(spkm->FillPSVT(psvt, PrecomputePSVTData(psvt), SIGHASH_ALL, false, false, nullptr), common::PSVTError::MISSING_INPUTS);
    }
    {
        // Beside a witness output, a previous transaction without the spent output is not looked at.
        PartiallySignedTransaction psvt = make();
        CMutableTransaction short_prev{*prev};
        short_prev.vout.resize(1);
        psvt.inputs[1].non_witness_utxo = MakeTransactionRef(short_prev);
        psvt.inputs[1].witness_utxo = prev->vout[1];
        int n_signed = -1;
        EXPECT_EQ(spkm->FillPSVT(psvt, PrecomputePSVTData(psvt), SIGHASH_ALL, false, false, &n_signed), std::nullopt);
        EXPECT_EQ(n_signed, 2);
    }
    {
        // A taproot output of the manager is signed on its key path.
        const auto tr_dest = taproot->GetNewDestination(OutputType::BECH32M);
        ASSERT_TRUE(tr_dest);
        CMutableTransaction tr_spend;
        tr_spend.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{3}), 0});
        tr_spend.vout.emplace_back(9000, theirs);
        PartiallySignedTransaction psvt{tr_spend};
        psvt.inputs[0].witness_utxo = CTxOut{10000, GetScriptForDestination(*tr_dest)};
        // No finalisation by hand is needed: the count of 1 means the input is already complete
        // after the call.
        int n_signed = -1;
        EXPECT_EQ(taproot->FillPSVT(psvt, PrecomputePSVTData(psvt), SIGHASH_DEFAULT, true, false, &n_signed), std::nullopt);
        EXPECT_EQ(n_signed, 1);
    }

    // A taproot output that is not the manager's script, but whose output key is one of its
    // keys: found with the key's own prefix byte, whichever of the two that is.
    std::map<unsigned char, CPubKey> by_prefix;
    // Looks through the manager's own scripts for one key of each parity, since a compressed
    // public key begins with 0x02 or 0x03. The emplace below keeps the first key found per prefix.
    // The keys come from the fixed master key, so whether both turn up is the same on every run.
    for (const CScript& script : spkm->GetScriptPubKeys()) {
        CTxDestination d;
        ASSERT_TRUE(ExtractDestination(script, d));
        CPubKey pubkey;
        ASSERT_TRUE(spkm->GetSolvingProvider(script)->GetPubKey(ToKeyID(std::get<WitnessV0KeyHash>(d)), pubkey));
        by_prefix.emplace(pubkey[0], pubkey);
    }
    ASSERT_EQ(by_prefix.size(), 2u);
    // No compressed key begins with 0, so this entry marks the foreign key, for which the manager
    // must sign nothing.
    by_prefix.emplace(0, foreign.GetPubKey());
    for (const auto& [prefix, pubkey] : by_prefix) {
        SCOPED_TRACE(int{prefix});
        // The x-only form drops the prefix byte, so the script alone does not say which of the two
        // full keys the manager holds. The key is used as the output key without a tweak.
        const CScript raw_tr = GetScriptForDestination(WitnessV1Taproot{XOnlyPubKey{pubkey}});
        ASSERT_FALSE(spkm->IsMine(raw_tr));
        CMutableTransaction tr_spend;
        tr_spend.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{4}), 0});
        tr_spend.vout.emplace_back(9000, theirs);
        PartiallySignedTransaction psvt{tr_spend};
        psvt.inputs[0].witness_utxo = CTxOut{10000, raw_tr};
        int n_signed = -1;
        EXPECT_EQ(spkm->FillPSVT(psvt, PrecomputePSVTData(psvt), SIGHASH_DEFAULT, true, false, &n_signed), std::nullopt);
        const bool own = prefix != 0;
        EXPECT_EQ(n_signed, own ? 1 : 0);
        ASSERT_EQ(PSVTInputSigned(psvt.inputs[0]), own);
        // The foreign input has no final witness, so there is nothing to verify for it.
        if (!own) continue;
        CMutableTransaction final_tx{*psvt.tx};
        final_tx.vin[0].scriptWitness = psvt.inputs[0].final_script_witness;
        PrecomputedTransactionData txdata;
        txdata.Init(final_tx, {psvt.inputs[0].witness_utxo}, true);
        EXPECT_TRUE(VerifyScript(final_tx.vin[0].scriptSig, raw_tr, &final_tx.vin[0].scriptWitness, SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS | SCRIPT_VERIFY_TAPROOT,
                                 MutableTransactionSignatureChecker(&final_tx, 0, 10000, txdata, MissingDataBehavior::FAIL)));
    }
}

TEST_F(DescriptorSpkmTest, HugeTopUpSizesStillAskForTheIndexesPastTheRange)
{
    // Loaded from the record and cache of [0, 3) without its keys, a manager over a hardened
    // wildcard can derive no further index, so a top-up that wants more must fail and leave the
    // range as it was. A size or look-ahead near or above 2^31 once wrapped the new end below the
    // current one and reported success.
    const auto source = Imported("wpkh(" + EncodeExtKey(MasterKey(4)) + "/0/*h)", 3);
    // Moves the next index to 1 while the end stays at 3, because the top-up ran first. Every row
    // below therefore starts with two positions left.
    ASSERT_TRUE(source->GetNewDestination(OutputType::BECH32));
    const WalletDescriptor stored = [&] { std::lock_guard<RecursiveMutex> l(source->cs_desc_man); return source->GetWalletDescriptor(); }();
    ASSERT_EQ(stored.next_index, 1);
    ASSERT_EQ(stored.range_end, 3);

    // A size of 0 makes the top-up use the look-ahead; any other size replaces it for that call.
    struct Row {
        std::string name;
        int64_t keypool;
        unsigned int size;
        bool topped_up;
    };
    // The wanted end is the next index plus the size or look-ahead. Row one asks for 1 + 2 = 3,
    // already there. Row two asks for 1 + 3 = 4 and needs the underivable index 3. The largest
    // sizes give 1 + 2147483647 = 2^31 and 1 + 4294967295 = 2^32, neither of which fits a signed
    // 32-bit index, so the sum must be made in a wider type.
    const std::vector<Row> rows{
        {"within the range", 3, 2, true},
        {"one past the range", 3, 0, false},
        {"refill to the largest size the command takes", 3, 2147483647u, false},
        {"largest unsigned size", 3, 4294967295u, false},
        {"look-ahead above 2^31", 3000000000, 0, false},
        {"look-ahead of 2^32", int64_t{1} << 32, 0, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        WalletDescriptor w_desc = stored;
        DescriptorScriptPubKeyMan loaded{storage, w_desc, row.keypool};
        loaded.SetCache(w_desc.cache);
        // Loading the cache reports its scripts to the storage as well, so the list is emptied to
        // leave only what the top-up does.
        storage.top_up_calls.clear();

        EXPECT_EQ(loaded.TopUp(row.size), row.topped_up);
        EXPECT_EQ(loaded.GetEndRange(), 3);
        EXPECT_EQ(loaded.GetKeyPoolSize(), 2u);
        // A successful top-up reports even when it adds nothing, while a failed one must not tell
        // the storage of any script.
        EXPECT_EQ(storage.top_up_calls.size(), row.topped_up ? 1u : 0u);
    }
}

TEST_F(DescriptorSpkmTest, LoadingTheCache)
{
    // The cache a top-up of [0, 10) wrote, for a descriptor with an unhardened and one with a
    // hardened wildcard step.
    const std::string xprv = EncodeExtKey(MasterKey());
    const auto stored = [&](const std::string& text, int32_t start, int32_t end) {
        // The import derives [0, end) with its keys and so fills the cache; the range fields are
        // then set to what the stored record should say. A start above 0 thus goes with a cache
        // that was made from index 0.
        auto source = Imported(text, end);
        std::lock_guard<RecursiveMutex> lock(source->cs_desc_man);
        WalletDescriptor desc = source->GetWalletDescriptor();
        desc.range_start = start;
        desc.range_end = end;
        return desc;
    };
    // Builds a new cache by copying everything but the derived key of one index and, if asked, the
    // parent keys. The last hardened keys are always copied, so a failure to load comes from the
    // entries left out.
    const auto without_derived = [](DescriptorCache cache, uint32_t index, bool drop_parent) {
        DescriptorCache out;
        for (const auto& [pos, xpub] : cache.GetCachedParentExtPubKeys()) {
            if (!drop_parent) out.CacheParentExtPubKey(pos, xpub);
        }
        for (const auto& [pos, derived] : cache.GetCachedDerivedExtPubKeys()) {
            for (const auto& [i, xpub] : derived) {
                if (i != index) out.CacheDerivedExtPubKey(pos, i, xpub);
            }
        }
        for (const auto& [pos, xpub] : cache.GetCachedLastHardenedExtPubKeys()) out.CacheLastHardenedExtPubKey(pos, xpub);
        return out;
    };
    const WalletDescriptor unhardened = stored("wpkh(" + xprv + "/0/*)", 0, 10);
    const WalletDescriptor hardened = stored("wpkh(" + xprv + "/0/*h)", 0, 10);
    WalletDescriptor single = stored("wpkh(" + xprv + "/0/3)", 0, 1);
    // The path ends in a fixed 3, so indexes 0 and 1 both give the same script. Loading must
    // notice that the second index repeats the first.
    single.range_end = 2;
    const WalletDescriptor partial = stored("wpkh(" + xprv + "/1/*)", 5, 10);

    struct Row {
        std::string name;
        WalletDescriptor desc;
        DescriptorCache cache;
        std::string thrown;
        int32_t end_range;
    };
    // An unhardened child can be computed from the cached parent, so losing the derived key of
    // index 4 does no harm. With the parent gone too, or with a hardened step that no public
    // parent can supply, that index cannot be expanded and loading throws. The end range in the
    // throwing rows is never compared.
    const std::vector<Row> rows{
        {"unhardened, derived key missing", unhardened, without_derived(unhardened.cache, 4, false), "", 10},
        {"unhardened, derived and parent key missing", unhardened, without_derived(unhardened.cache, 4, true), "Error: Unable to expand wallet descriptor from cache", 0},
        {"hardened, derived key missing", hardened, without_derived(hardened.cache, 4, false), "Error: Unable to expand wallet descriptor from cache", 0},
        {"non-ranged over two indexes", single, single.cache, "Error: Already loaded script at index 1 as being at index 0", 0},
        {"stored range 5 to 10", partial, partial.cache, "", 10},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        WalletDescriptor desc = row.desc;
        // The look-ahead of 3 is smaller than the stored ranges, and loading ignores it: the whole
        // stored range comes in.
        DescriptorScriptPubKeyMan spkm{storage, desc, 3};
        storage.top_up_calls.clear();
        try {
            spkm.SetCache(row.cache);
            EXPECT_EQ(row.thrown, "");
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), row.thrown);
            continue;
        }
        EXPECT_EQ(spkm.GetEndRange(), row.end_range);
        ASSERT_EQ(storage.top_up_calls.size(), 1u);
        // The stored range is half open, so 5 to 10 gives 10 - 5 = 5 scripts, the indexes 5 to 9.
        const size_t loaded = row.desc.range_end - row.desc.range_start;
        EXPECT_EQ(storage.top_up_calls[0].scripts.size(), loaded);
        EXPECT_EQ(spkm.GetScriptPubKeys().size(), loaded);
    }

    // A range that starts above 0 loads its own indexes alone, and the next top-up derives
    // nothing below them: the loaded scripts keep their indexes, none of 0 to 4 comes in.
    WalletDescriptor desc = partial;
    DescriptorScriptPubKeyMan spkm{storage, desc, 3};
    spkm.SetCache(partial.cache);
    const auto as_set = [](const auto& scripts) { return std::set<CScript>(scripts.begin(), scripts.end()); };
    // The argument is the lowest index wanted. Sets are compared because the order in which the
    // scripts are returned is not part of what is checked.
    const auto before = as_set(spkm.GetScriptPubKeys(5));
    // The next index is 0 and the look-ahead 3, so the wanted end of 3 lies below the range
    // itself. The call succeeds without keys because there is nothing to derive.
    ASSERT_TRUE(spkm.TopUp());
    EXPECT_EQ(spkm.GetEndRange(), 10);
    {
        std::lock_guard<RecursiveMutex> lock(spkm.cs_desc_man);
        EXPECT_EQ(spkm.GetWalletDescriptor().range_end, 10);
    }
    EXPECT_EQ(as_set(spkm.GetScriptPubKeys(5)), before);
    EXPECT_EQ(spkm.GetScriptPubKeys().size(), 5u);
}

TEST_F(DescriptorSpkmTest, LoadingALongRangeGivesEveryScriptItsIndex)
{
    // Long enough that the loading spreads the positions over more than one thread where the
    // process may run on more than one core. Checked against each position expanded afresh
    // from the keys: the scripts from every index on are exactly those the manager reports,
    // whether it expands its cache itself or takes the expansion a wallet load makes of every
    // descriptor together, which must also fail where the manager's own fails.
    constexpr int32_t END{400};
    const std::string xprv = EncodeExtKey(MasterKey(5));
    // Describes one descriptor and the damage done to its cache: the parent keys dropped, or the
    // derived key of a single index. An empty error text means that the load must succeed.
    struct Row {
        std::string text;
        bool drop_parent;
        std::optional<uint32_t> drop_derived;
        std::string thrown;
    };
    const std::vector<Row> rows{
        {"wpkh(" + xprv + "/0/*)", false, std::nullopt, ""},
        {"tr(" + xprv + "/1/*)", false, std::nullopt, ""},
        {"wpkh(" + xprv + "/2/*)", true, std::nullopt, "Error: Unable to expand wallet descriptor from cache"},
        {"wpkh(" + xprv + "/3/*h)", false, 333, "Error: Unable to expand wallet descriptor from cache"},
        {"sh(wpkh(" + xprv + "/4/*))", false, std::nullopt, ""},
    };
    std::vector<WalletDescriptor> descs;
    std::vector<DescriptorCache> caches;
    for (const Row& row : rows) {
        const auto source = Imported(row.text, END);
        descs.push_back([&] { std::lock_guard<RecursiveMutex> l(source->cs_desc_man); return source->GetWalletDescriptor(); }());
        ASSERT_EQ(descs.back().range_end, END);
        DescriptorCache& cache{caches.emplace_back()};
        for (const auto& [pos, xpub] : descs.back().cache.GetCachedParentExtPubKeys()) {
            if (!row.drop_parent) cache.CacheParentExtPubKey(pos, xpub);
        }
        for (const auto& [pos, derived] : descs.back().cache.GetCachedDerivedExtPubKeys()) {
            for (const auto& [i, xpub] : derived) {
                // An empty optional compares unequal to every index, so rows that name none keep
                // all their derived keys.
                if (i != row.drop_derived) cache.CacheDerivedExtPubKey(pos, i, xpub);
            }
        }
    }
    std::vector<CacheExpansionRange> ranges;
    // The pointers into both vectors are taken only now, when they have reached their final size;
    // growing them in the loop above could have moved the elements and left earlier pointers
    // dangling.
    for (size_t r = 0; r < rows.size(); ++r) ranges.push_back({descs[r].descriptor.get(), &caches[r], descs[r].range_start, descs[r].range_end});
    // An empty range in between takes no position from its neighbours.
    ranges.insert(ranges.begin() + 2, CacheExpansionRange{descs[0].descriptor.get(), &caches[0], 7, 7});
    std::vector<std::vector<CacheExpansion>> together{ExpandFromCacheRanges(ranges)};
    ASSERT_EQ(together.size(), rows.size() + 1);
    EXPECT_TRUE(together[2].empty());
    // Removing the result of the empty range lines the results up with the rows again, so one
    // index serves for both below.
    together.erase(together.begin() + 2);

    for (size_t r = 0; r < rows.size(); ++r) {
        const Row& row{rows[r]};
        FlatSigningProvider keys;
        std::string error;
        const std::shared_ptr<Descriptor> fresh{Parse(row.text, keys, error, false)};
        ASSERT_TRUE(fresh) << error;
        // Entry i gathers the scripts of every index from i to the end, which is what the manager
        // returns for a lowest index of i. It is filled backwards, each entry starting as a copy
        // of the one after it, and the extra last entry is the empty set.
        std::vector<std::set<CScript>> from(END + 1);
        for (int32_t i = END - 1; i >= 0; --i) {
            std::vector<CScript> scripts;
            FlatSigningProvider out;
            ASSERT_TRUE(fresh->Expand(i, keys, scripts, out));
            from[i] = from[i + 1];
            from[i].insert(scripts.begin(), scripts.end());
        }
        for (const bool ahead : {false, true}) {
            SCOPED_TRACE(row.text + (ahead ? ", expanded together" : ", expanded alone"));
            WalletDescriptor desc = descs[r];
            DescriptorScriptPubKeyMan spkm{storage, desc, 3};
            try {
                // With a null pointer the manager expands the cache itself; otherwise it takes the
                // expansion made with the other descriptors. Both ways must load the same scripts,
                // or throw the same text.
                spkm.SetCache(caches[r], ahead ? &together[r] : nullptr);
                EXPECT_EQ(row.thrown, "");
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(e.what(), row.thrown);
                continue;
            }
            // Neighbouring values such as 63 and 64 differ by exactly one position's scripts, so a
            // script stored one index too low or too high shows up as a difference.
            for (const int32_t k : {0, 1, 63, 64, 199, 200, END - 1}) {
                const auto reported = spkm.GetScriptPubKeys(k);
                EXPECT_EQ(std::set<CScript>(reported.begin(), reported.end()), from[k]) << k;
            }
        }
    }

    // An expansion of another length than the range is not taken: the manager expands its own.
    WalletDescriptor desc = descs[0];
    DescriptorScriptPubKeyMan spkm{storage, desc, 3};
    // Ten empty expansions against a range of 400. Had they been accepted, scripts would be
    // missing, so the full count at the end proves they were set aside.
    std::vector<CacheExpansion> short_one(10);
    spkm.SetCache(caches[0], &short_one);
    EXPECT_EQ(spkm.GetScriptPubKeys(0).size(), size_t{END});
}

#ifdef VK_DEBUG_LOCKORDER
namespace {
// The handler is a free function with nothing of the fixture to hold on to, so the reports go to a
// global list, which the constructor clears for each test.
std::vector<std::string> g_inversions;
void CollectInversion(const std::string& report) { g_inversions.push_back(report); }

/** A manager of a real wallet, whose lock the lock-order check follows. */
class DescriptorLockOrderTest : public wallet_test::WalletFileTest
{
protected:
    DescriptorLockOrderTest()
    {
        g_inversions.clear();
        lockorder::SetHandler(CollectInversion);
    }
    // Takes the handler away again so that inversions in later tests do not land in this list.
    ~DescriptorLockOrderTest() override { lockorder::SetHandler(nullptr); }
};
} // namespace

TEST_F(DescriptorLockOrderTest, TheWalletsLockComesFirstOnEveryKeyPath)
{
    // The manager calls back into its wallet to learn whether it is locked. If a method did that
    // while holding its own mutex, it would take the two locks in the opposite order to loading,
    // and two threads could then block each other.
    auto wallet = NewWallet();
    ASSERT_TRUE(wallet->LoadWalletFlags(WALLET_FLAG_DESCRIPTORS));
    const CExtKey master = MasterKey();
    // The legacy type is used because signing a message further down needs a key hash destination.
    WalletDescriptor desc = GenerateWalletDescriptor(master.Neuter(), OutputType::LEGACY, false);
    DescriptorScriptPubKeyMan& spkm = wallet->LoadDescriptorScriptPubKeyMan(desc.id, desc);
    {
        // The wallet's own order: its lock, then the manager's (as loading and top-ups run).
        std::lock_guard<RecursiveMutex> lock(wallet->m_wallet_mutex);
        // The key is added in the clear and then encrypted, all before the wallet is given a
        // master key record. From then on the wallet counts as encrypted and locked, and adding a
        // key throws, as checked below.
        spkm.AddDescriptorKey(master.key, master.key.GetPubKey());
        ASSERT_TRUE(spkm.TopUp());
        WalletBatch batch(wallet->GetDatabase());
        ASSERT_TRUE(spkm.Encrypt(CKeyingMaterial(32, 0x44), &batch));
        // Encrypted and locked: IsLocked now takes the wallet's lock.
        wallet->SetMasterKey(1, CMasterKey{});
    }
    ASSERT_TRUE(wallet->IsLocked());

    // Every path that asks the wallet about its key, called without the wallet's lock.
    EXPECT_TRUE(spkm.TopUp());
    const auto dest = spkm.GetNewDestination(OutputType::LEGACY);
    ASSERT_TRUE(dest);
    const CScript script = GetScriptForDestination(*dest);
    EXPECT_TRUE(spkm.MarkUnusedAddresses(script).empty());
    int64_t index;
    CKeyPool pool;
    EXPECT_TRUE(spkm.GetReservedDestination(OutputType::LEGACY, false, index, pool));
    EXPECT_THROW(spkm.AddDescriptorKey(wallet_test::FixedKey(9), wallet_test::FixedKey(9).GetPubKey()), std::runtime_error);
    std::string text;
    EXPECT_TRUE(spkm.GetDescriptorString(text, false));
    std::string sig;
    EXPECT_EQ(spkm.SignMessage("m", std::get<PKHash>(*dest), sig), SigningResult::NO_PRIVATE_KEY);
    CMutableTransaction tx;
    tx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{1}), 0});
    tx.vout.emplace_back(1000, script);
    std::map<COutPoint, Coin> coins{{tx.vin[0].prevout, Coin{CTxOut{2000, script}, 1, false}}};
    std::map<int, bilingual_str> errors;
    EXPECT_FALSE(spkm.SignTransaction(tx, coins, SIGHASH_ALL, errors));
    PartiallySignedTransaction psvt{tx};
    psvt.inputs[0].witness_utxo = coins.begin()->second.out;
    // Filling without the private key is not an error: the call returns no error code even though
    // signing was asked for and nothing could be signed.
    EXPECT_EQ(spkm.FillPSVT(psvt, PrecomputePSVTData(psvt), SIGHASH_ALL, true, true, nullptr), std::nullopt);
    spkm.UpgradeDescriptorCache();

    std::string reports;
    // Joins all the reports into one text, so a failure names every inversion and not just the
    // first.
    for (const std::string& r : g_inversions) reports += r;
    EXPECT_TRUE(g_inversions.empty()) << reports;
}
#endif // VK_DEBUG_LOCKORDER

// A long top-up expands its positions on several threads, and a scan's top-ups (one position a
// payment found) take theirs from a thread expanding ahead of them; what is handed out, what each
// top-up adds to what the wallet watches, the records written and a reload's expansion are what
// a derivation of each position in turn gives, also where the last step is hardened and the
// cache cannot give the positions.
TEST_F(DescriptorSpkmTest, ALongTopUpHandsOutEveryPositionInOrder)
{
    const std::string xprv{EncodeExtKey(MasterKey(7))};
    // With 320 handed out from a pool of 300, the hand-outs run past the imported range and depend
    // on the top-ups made along the way.
    constexpr int handed_out{320}, keypool{300};
    // Many windows of the expansion ahead of a scan's top-ups.
    constexpr int found_in_scan{200};
    for (const std::string& text : {"wpkh(" + xprv + "/0/*)", "pkh(" + xprv + "/1/*h)", "tr(" + xprv + "/2/*)"}) {
        SCOPED_TRACE(text);
        // Taken per descriptor, since the earlier ones in this loop have left their cache records
        // in the same database.
        const int before{Records("walletdescriptorcache")};
        auto spkm = Imported(text, keypool);
        FlatSigningProvider keys;
        std::string error;
        const std::shared_ptr<Descriptor> reference{Parse(text, keys, error, false)};
        ASSERT_TRUE(reference) << error;
        std::vector<CScript> expected;
        DescriptorCache cache;
        // Makes 320 + 200 + 300 + 320 = 1140 positions. The highest one compared below is 839, the
        // last address of the second hand-out, so the list is long enough for every check.
        for (int i = 0; i < handed_out + found_in_scan + keypool + handed_out; ++i) {
            std::vector<CScript> scripts;
            FlatSigningProvider out;
            ASSERT_TRUE(reference->Expand(i, keys, scripts, out, &cache));
            ASSERT_EQ(scripts.size(), 1u);
            expected.push_back(scripts[0]);
        }
        // A failed ASSERT inside a lambda leaves only the lambda, so the rest of the test still
        // runs after a failure here.
        const auto hand_out = [&](int from, int count) {
            for (int i = from; i < from + count; ++i) {
                const auto dest = spkm->GetNewDestination(reference->GetOutputType().value());
                ASSERT_TRUE(dest);
                EXPECT_EQ(GetScriptForDestination(*dest), expected[i]) << i;
            }
        };
        hand_out(0, handed_out);

        // A scan finds a payment to each next position in turn: each top-up adds the positions
        // from the range's end on, in order.
        const int end_before{spkm->GetEndRange()};
        storage.top_up_calls.clear();
        storage.in_scan_group = true;
        // The last hand-out topped up at next index 319, so the range ends at 619. The first
        // payment, at 320, moves the next index to 321 and the end to 621, adding two positions;
        // each later one adds a single position, up to 820.
        for (int i = handed_out; i < handed_out + found_in_scan; ++i) spkm->MarkUnusedAddresses(expected[i]);
        storage.in_scan_group = false;
        // Called with the scan flag already off. Positions expanded ahead of the scan but not
        // taken by a top-up must not count as watched, and the end checked below stays at 820.
        spkm->DropExpandedAhead();
        ASSERT_EQ(storage.top_up_calls.size(), size_t(found_in_scan));
        int next_added{end_before};
        for (const auto& call : storage.top_up_calls) {
            std::set<CScript> positions;
            // The counter runs on across the calls, so each one must start exactly where the
            // previous one stopped. A gap or a position reported twice would shift every later
            // comparison.
            for (size_t k = 0; k < call.scripts.size(); ++k) positions.insert(expected[next_added++]);
            EXPECT_EQ(call.scripts, positions) << next_added;
        }
        EXPECT_EQ(next_added, handed_out + found_in_scan + keypool);
        {
            std::lock_guard<RecursiveMutex> lock(spkm->cs_desc_man);
            const std::vector<CScript> watched_expected(expected.begin(), expected.begin() + handed_out + found_in_scan + keypool);
            const auto watched{spkm->GetScriptPubKeys()};
            EXPECT_EQ(std::set<CScript>(watched.begin(), watched.end()), std::set<CScript>(watched_expected.begin(), watched_expected.end()));
            EXPECT_EQ(spkm->GetWalletDescriptor().next_index, handed_out + found_in_scan);
            EXPECT_EQ(spkm->GetEndRange(), handed_out + found_in_scan + keypool);
        }
        hand_out(handed_out + found_in_scan, handed_out);

        // One cached parent for an unhardened range, a cached key per position for a hardened one.
        const bool hardened{text.find("*h") != std::string::npos};
        // Each position gives one script, as asserted for the reference above, so the number of
        // scripts is also the number of positions and can be compared with the cache records.
        const size_t positions{[&] { std::lock_guard<RecursiveMutex> lock(spkm->cs_desc_man); return spkm->GetScriptPubKeys().size(); }()};
        EXPECT_EQ(Records("walletdescriptorcache") - before, hardened ? int(positions) : 1);
    }
}

TEST_F(DescriptorSpkmTest, EveryScriptAnswersAsItsPositionsOwnExpansion)
{
    // Ownership and the solving data of each script come from the manager's script and key
    // lookups, after a top-up and after a load of the cache alike; checked against each
    // position expanded afresh from the keys. A script past the range, one differing from an
    // owned one in a byte, and the empty script are not the manager's.
    constexpr int32_t END{150};
    const std::string xprv{EncodeExtKey(MasterKey(9))};
    CKey fixed;
    // This key is random and has no wildcard, so it appears unchanged at every position beside the
    // derived keys of the multisig texts.
    fixed.MakeNewKey(true);
    const std::string fixed_hex{HexStr(fixed.GetPubKey())};
    // Covers single-key, nested, multisig and script-tree forms. A combo text gives several
    // scripts for one position, which is why every script of a position is asked about below. In
    // the tree, substr(2) drops the two hex digits of the prefix byte and leaves the 32-byte
    // x-only key.
    for (const std::string& text : {"pkh(" + xprv + "/0/*)", "sh(wpkh(" + xprv + "/1/*))", "wpkh(" + xprv + "/2/*)",
                                    "tr(" + xprv + "/3/*)", "combo(" + xprv + "/4/*)",
                                    "wsh(multi(1," + xprv + "/5/*," + fixed_hex + "))",
                                    "sh(sortedmulti(2," + xprv + "/6/*h," + xprv + "/7/*))",
                                    "tr(" + xprv + "/8/*,{pk(" + xprv + "/9/*),multi_a(1," + xprv + "/10/*," + fixed_hex.substr(2) + ")})"}) {
        FlatSigningProvider keys;
        std::string error;
        const std::shared_ptr<Descriptor> reference{Parse(text, keys, error, false)};
        ASSERT_TRUE(reference) << error;
        struct Position {
            std::vector<CScript> scripts;
            FlatSigningProvider out;
        };
        // One position more than the managers hold: index 150 lies just past [0, 150) and provides
        // the scripts that must not be recognised.
        std::vector<Position> positions(END + 1);
        for (int32_t i = 0; i <= END; ++i) ASSERT_TRUE(reference->Expand(i, keys, positions[i].scripts, positions[i].out));

        const auto topped_up = Imported(text, END);
        WalletDescriptor stored{[&] { std::lock_guard<RecursiveMutex> l(topped_up->cs_desc_man); return topped_up->GetWalletDescriptor(); }()};
        ASSERT_EQ(stored.range_end, END);
        // This manager gets no private keys and only the stored cache, so whatever it answers
        // comes from public data.
        DescriptorScriptPubKeyMan loaded{storage, stored, 3};
        loaded.SetCache(stored.cache);
        for (const DescriptorScriptPubKeyMan* spkm : {topped_up.get(), &loaded}) {
            SCOPED_TRACE(text + (spkm == &loaded ? ", loaded" : ", topped up"));
            for (int32_t i = 0; i < END; ++i) {
                for (const CScript& script : positions[i].scripts) {
                    // Ownership follows from the script being in the range and not from holding
                    // its key, so the loaded manager without keys gives the same answer.
                    EXPECT_EQ(spkm->IsMine(script), ISMINE_SPENDABLE) << i;
                    // The second answer comes from the manager's own cache of the position.
                    for (int ask = 0; ask < 2; ++ask) {
                        const std::unique_ptr<SigningProvider> provider{spkm->GetSolvingProvider(script)};
                        // The cast gives access to the individual maps for comparison; the unique
                        // pointer still owns the provider.
                        const auto* flat{dynamic_cast<const FlatSigningProvider*>(provider.get())};
                        ASSERT_TRUE(flat) << i;
                        EXPECT_EQ(flat->pubkeys, positions[i].out.pubkeys) << i;
                        EXPECT_EQ(flat->scripts, positions[i].out.scripts) << i;
                        EXPECT_EQ(flat->origins, positions[i].out.origins) << i;
                        EXPECT_EQ(flat->tr_trees, positions[i].out.tr_trees) << i;
                        // The solving data are public only. Private keys must not come out this
                        // way, not even from the manager that has them.
                        EXPECT_TRUE(flat->keys.empty()) << i;
                    }
                }
            }
            CScript changed{positions[END / 2].scripts.back()};
            // Flips a single bit of the last byte, so the length and all other bytes stay those of
            // an owned script; only a comparison of the whole script tells the two apart.
            changed.back() ^= 1;
            std::vector<CScript> others{positions[END].scripts};
            others.push_back(changed);
            others.push_back(CScript{});
            for (const CScript& script : others) {
                EXPECT_EQ(spkm->IsMine(script), ISMINE_NO) << HexStr(script);
                // An unknown script yields a null pointer, not an empty provider, so callers have
                // to test the result before using it.
                EXPECT_EQ(spkm->GetSolvingProvider(script), nullptr) << HexStr(script);
            }
        }
    }
}
