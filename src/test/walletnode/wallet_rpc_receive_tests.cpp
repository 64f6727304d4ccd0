// The receiving and history commands run through their definitions, on wallets that follow the
// node's real chain and pool and sit on real SQLite files behind the fault-injecting database.

#include <test/walletnode/command_rpc.h>
#include <test/walletnode/track_node.h>

#include <consensus/amount.h>
#include <core_io.h>
#include <key_io.h>
#include <rpc/request.h>
#include <script/script.h>
#include <tinyformat.h>
#include <univalue/univalue.h>
#include <wallet/context.h>
#include <wallet/rpc/addresses.h>
#include <wallet/rpc/coins.h>
#include <wallet/rpc/transactions.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/sqlite.h>
#include <wallet/walletdb.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>

#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace wallet;
using walletnode_test::TrackNode;

namespace {
using ReceiveAnswer = walletnode_test::CommandAnswer;
using ReceiveRpc = walletnode_test::CommandRpc;

// A script without a destination fails the test here, and the caller then gets a
// default-constructed destination.
CTxDestination ReceiveDest(const CScript& script)
{
    CTxDestination dest;
    EXPECT_TRUE(ExtractDestination(script, dest));
    return dest;
}

// Turns a JSON amount back into base units. Rounding matters because the product of a double can
// land just below the whole number, and truncation would then lose one unit.
CAmount ReceiveKel(const UniValue& amount) { return std::llround(amount.get_real() * COIN); }

std::string ReceiveAddress(const CScript& script) { return EncodeDestination(ReceiveDest(script)); }

// Tests for the key itself; indexing a missing key gives a null value, which would look the same
// as a key that is present and null.
bool ReceiveHas(const UniValue& obj, const std::string& key)
{
    const std::vector<std::string>& keys{obj.getKeys()};
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}
} // namespace

// Follows the balance commands over three wallets on one chain: the node's own with a confirmed
// and a pending payment, a watch-only one, and one with the avoid-reuse flag. Later blocks and
// payments use other scripts, so the first wallet's trusted figure stays at 2 COIN throughout.
TEST(WalletRpcReceive, GetBalanceArgumentRows)
{
    TrackNode node;
    ReceiveRpc rpc{node};
    rpc.Load(node.m_w);
    node.Mine({node.Pay({{node.Receive(), 2 * COIN}})});
    // A payment from others in the pool is untrusted pending: in no getbalance figure.
    ASSERT_TRUE(node.Broadcast(node.Pay({{node.Receive(), COIN}})));

    struct Row {
        std::vector<UniValue> params;
        // Zero stands for success; the balance of a refused row is not looked at.
        int code;
        CAmount balance;
    };
    // Params are the dummy, the minimum depth, the watch-only switch and the avoid-reuse switch.
    // The payment sits in the newest block, one confirmation deep, so a minimum of 1 counts it and
    // 2 gives zero, while -5 acts like no minimum. The last two rows show that avoid-reuse may be
    // passed as false on a wallet without the flag, but not as true.
    const std::vector<Row> rows{
        {{}, 0, 2 * COIN},
        {{"*"}, 0, 2 * COIN},
        {{UniValue{}}, 0, 2 * COIN},
        {{""}, -32, 0},
        {{"**"}, -32, 0},
        {{"*", 1}, 0, 2 * COIN},
        {{"*", 2}, 0, 0},
        {{"*", -5}, 0, 2 * COIN},
        {{UniValue{}, 0, UniValue{}, false}, 0, 2 * COIN},
        {{UniValue{}, 0, UniValue{}, true}, -4, 0},
    };
    for (const Row& row : rows) {
        const ReceiveAnswer answer{rpc.Call("t", getbalance(), row.params)};
        EXPECT_EQ(answer.code, row.code) << answer.message;
        if (row.code == -32) EXPECT_EQ(answer.message, "dummy first argument must be excluded or set to \"*\".");
        if (row.code == -4) EXPECT_EQ(answer.message, "wallet does not have the \"avoid reuse\" feature enabled");
        if (row.code == 0) EXPECT_EQ(ReceiveKel(answer.result), row.balance);
    }
    EXPECT_EQ(ReceiveKel(rpc.Call("t", getunconfirmedbalance()).result), COIN);
    const UniValue balances{rpc.Call("t", getbalances()).result};
    // The exact list also shows what is absent here: no "used" entry without the avoid-reuse flag
    // and no "watchonly" entry for this wallet.
    EXPECT_EQ(balances.getKeys(), (std::vector<std::string>{"mine", "lastprocessedblock"}));
    EXPECT_EQ(balances["mine"].getKeys(), (std::vector<std::string>{"trusted", "untrusted_pending", "immature"}));
    EXPECT_EQ(ReceiveKel(balances["mine"]["untrusted_pending"]), COIN);

    // A legacy wallet without private keys watching one script: counted by default, left out
    // when asked, and shown under "watchonly".
    auto watch = node.MakeWallet("watch", WALLET_FLAG_DISABLE_PRIVATE_KEYS);
    rpc.Load(watch);
    // Not the builder's own script, which takes the rest of every payment.
    const CScript watched{GetScriptForDestination(WitnessV0KeyHash(uint160(std::vector<unsigned char>(20, 0x77))))};
    {
        std::lock_guard<RecursiveMutex> lock(watch->m_wallet_mutex);
        LegacyScriptPubKeyMan* spkm = watch->GetLegacyScriptPubKeyMan();
        ASSERT_TRUE(spkm);
        // The key maps have their own mutex, taken after the wallet's and held with it during the
        // import.
        std::lock_guard<RecursiveMutex> keys(spkm->cs_KeyMaps);
        // No solving data comes with the script: the wallet can recognise payments to it but has
        // nothing to spend them with.
        ASSERT_TRUE(spkm->ImportScriptPubKeys({watched}, /*have_solving_data=*/false, 1));
    }
    node.Mine({node.Pay({{watched, 3 * COIN}})});
    EXPECT_EQ(ReceiveKel(rpc.Call("watch", getbalance()).result), 3 * COIN);
    // The third argument turned off removes the watched coin, which is this wallet's entire
    // balance.
    EXPECT_EQ(ReceiveKel(rpc.Call("watch", getbalance(), {"*", 0, false}).result), 0);
    // Asking for watch-only coins changes nothing for a wallet that has none.
    EXPECT_EQ(ReceiveKel(rpc.Call("t", getbalance(), {"*", 0, true}).result), 2 * COIN);
    const UniValue watch_balances{rpc.Call("watch", getbalances()).result};
    EXPECT_EQ(ReceiveKel(watch_balances["watchonly"]["trusted"]), 3 * COIN);

    // With the avoid-reuse flag: a payment to an address already spent from is dirty.
    auto reuse = node.MakeWallet("reuse", WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_AVOID_REUSE);
    rpc.Load(reuse);
    // Both payments go to this one script; that reuse is what makes the second one dirty once the
    // first is spent.
    const CScript r{node.Receive(*reuse)};
    const auto first = node.Pay({{r, 2 * COIN}});
    const auto second = node.Pay({{r, 3 * COIN}});
    node.Mine({first, second});
    const CScript foreign{test_chain::ScriptFor(test_chain::OutputKind::P2PKH)};
    // The spend takes the first payment's 2 COIN, pays 2 COIN - 3000 to a foreign script and
    // leaves 3000 as the fee. Without change nothing new comes back to the wallet, so what remains
    // is exactly the second payment.
    ASSERT_TRUE(node.Broadcast(node.SignedSpend(*reuse, {{first->GetHash(), 0}}, {{foreign, 2 * COIN - 3000}})));
    const CAmount clean{ReceiveKel(rpc.Call("reuse", getbalance()).result)};
    // The fourth argument false switches the filter off and counts the dirty coin too.
    const CAmount with_dirty{ReceiveKel(rpc.Call("reuse", getbalance(), {"*", 0, UniValue{}, false}).result)};
    EXPECT_EQ(clean, 0);
    EXPECT_EQ(with_dirty, 3 * COIN);
    const UniValue reuse_balances{rpc.Call("reuse", getbalances()).result};
    // The "used" entry is the difference between the two figures: 3 COIN - 0.
    EXPECT_EQ(ReceiveKel(reuse_balances["mine"]["used"]), with_dirty - clean);
}

// The rows run in order on shared wallets, and the pool sizes checked after the loop are what the
// last row for each wallet left behind. Keep the refill of "legacy" and the two newkeypool rows in
// that order when adding rows.
TEST(WalletRpcReceive, KeyPoolRowsByWalletKind)
{
    TrackNode node;
    ReceiveRpc rpc{node};
    rpc.Load(node.m_w);
    auto legacy = node.MakeWallet("legacy", 0);
    rpc.Load(legacy);
    auto legacy_watch = node.MakeWallet("legacy_watch", WALLET_FLAG_DISABLE_PRIVATE_KEYS);
    rpc.Load(legacy_watch);
    auto descriptor_watch = node.MakeWallet("descriptor_watch", WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_DISABLE_PRIVATE_KEYS);
    rpc.Load(descriptor_watch);
    auto locked = node.MakeWallet("locked", 0);
    rpc.Load(locked);
    // Encrypting leaves the wallet locked, as the next check confirms, so it cannot derive keys
    // for the rest of the test.
    ASSERT_TRUE(locked->EncryptWallet("pass"));
    ASSERT_TRUE(locked->IsLocked());

    struct Row {
        std::string wallet;
        // Selects the command of the row: newkeypool when true, otherwise keypoolrefill.
        bool newkeypool;
        std::vector<UniValue> params;
        int code;
        std::string message;
    };
    // The rows also fix which check speaks first. A size of -1 on the locked wallet is answered as
    // a bad argument (-8), and only a valid size such as 100 gets as far as asking for the
    // passphrase (-13). The watching descriptor wallet accepts a call without a size but fails
    // when asked for 5 positions.
    const std::vector<Row> rows{
        {"t", false, {}, 0, ""},
        {"t", false, {0}, 0, ""},
        {"t", false, {25}, 0, ""},
        {"t", false, {-1}, -8, "Invalid parameter, expected valid size."},
        {"locked", false, {-1}, -8, "Invalid parameter, expected valid size."},
        // Past what a wallet can hold: refused before anything is derived (it ended the node).
        {"t", false, {100001}, -8, "Invalid parameter, expected a size of at most 100000 (every position of the pool is held in memory and derived again at each load)"},
        {"legacy", false, {2147483647}, -8, "Invalid parameter, expected a size of at most 100000 (every position of the pool is held in memory and derived again at each load)"},
        {"locked", false, {100}, -13, "Error: Please enter the wallet passphrase with walletpassphrase first."},
        {"legacy_watch", false, {}, -4, "Error: Private keys are disabled for this wallet"},
        {"descriptor_watch", false, {}, 0, ""},
        {"descriptor_watch", false, {5}, -4, "Error refreshing keypool."},
        {"legacy", false, {30}, 0, ""},
        {"t", true, {}, -4, "Only legacy wallets are supported by this command"},
        {"legacy", true, {}, 0, ""},
        // Cleared, and it cannot be refilled while the wallet stays locked.
        {"locked", true, {}, 0, ""},
    };
    for (const Row& row : rows) {
        const ReceiveAnswer answer{rpc.Call(row.wallet, row.newkeypool ? newkeypool() : keypoolrefill(), row.params)};
        EXPECT_EQ(answer.code, row.code) << row.wallet << " " << answer.message;
        // Successful rows have an empty message, so this also checks that success reports no text.
        EXPECT_EQ(answer.message, row.message) << row.wallet;
        if (row.code == 0) EXPECT_TRUE(answer.result.isNull());
    }
    {
        std::lock_guard<RecursiveMutex> lock(legacy->m_wallet_mutex);
        // At least the 30 positions asked for, even though newkeypool replaced the pool
        // afterwards.
        EXPECT_GE(legacy->GetKeyPoolSize(), 30u);
    }
    {
        std::lock_guard<RecursiveMutex> lock(locked->m_wallet_mutex);
        // Clearing succeeded while the refill had no keys to work with, so the pool is empty and
        // not merely old.
        EXPECT_EQ(locked->GetKeyPoolSize(), 0u);
    }
    // Both address commands fail in the same way, since this wallet has nothing to derive either
    // kind of address from.
    EXPECT_EQ(rpc.Call("descriptor_watch", getnewaddress()).message, "Error: This wallet has no available keys");
    EXPECT_EQ(rpc.Call("descriptor_watch", getrawchangeaddress()).message, "Error: This wallet has no available keys");
}

// A top-up that an unload ends between its slices: the refusal names the wallet and why, and
// what it stored stays (a legacy wallet's slice is the cheapest).
TEST(WalletRpcReceive, ATopUpEndedByAnUnloadSaysWhyAndKeepsWhatItStored)
{
    TrackNode node;
    ReceiveRpc rpc{node};
    auto legacy = node.MakeWallet("legacy", 0);
    rpc.Load(legacy);
    // Takes and drops the lock within the call, so the mutex is not held while a command runs.
    const auto pool_size = [&] {
        std::lock_guard<RecursiveMutex> lock(legacy->m_wallet_mutex);
        return legacy->GetKeyPoolSize();
    };
    const unsigned int before{pool_size()};
    // Makes sure the 5000 asked for below is well above what the pool holds, so there is work for
    // more than one slice.
    ASSERT_LT(before, 4000u);
    // Setting the flag by hand plays the part of an unload while the wallet stays loaded, which
    // lets the test read its pool afterwards.
    legacy->m_closing = true;
    const ReceiveAnswer answer{rpc.Call("legacy", keypoolrefill(), {5000})};
    // Reset before the checks so that the wallet does not stay marked as closing for the rest of
    // the test.
    legacy->m_closing = false;
    EXPECT_EQ(answer.code, -4);
    EXPECT_EQ(answer.message, "Error refreshing keypool. Wallet [legacy] ended its top-up because it is being unloaded; the positions it stored are kept.");
    // A larger pool shows that something was stored before the stop and was not rolled back; the
    // upper bound below shows that the top-up did not simply run to its end.
    EXPECT_GT(pool_size(), before);
    EXPECT_LT(pool_size(), 10000u);
}

// A refill whose slice is refused says how much of the pool the managers and slices before it
// stored (memory holds what the file does); one whose every position was stored already, where
// only a record written again is refused, answers success. The rows run in order on one wallet
// of eight active managers, each slice one record.
TEST(WalletRpcReceive, ARefillRefusedPartWaySaysWhatThePoolHolds)
{
    TrackNode node;
    ReceiveRpc rpc{node};
    rpc.Load(node.m_w);
    const auto pool = [&] {
        std::lock_guard<RecursiveMutex> lock(node.m_w->m_wallet_mutex);
        return node.m_w->GetKeyPoolSize();
    };
    ASSERT_EQ(rpc.Call("t", keypoolrefill(), {60}).code, 0);
    // The size applies to each manager, so a refill to 60 with eight managers gives 480 positions
    // in the pool.
    ASSERT_EQ(pool(), 8u * 60u);
    wallet_test::FaultInjectingDatabase& faults{node.Faults("t")};
    const struct {
        const char* name;
        // Positions per manager, as passed to keypoolrefill.
        int size;
        // Arms one fault on the shared database; the loop disarms both kinds after the call.
        std::function<void()> fault;
        //! The pool after the call; 0: the call succeeds.
        unsigned int refused_at;
    } rows[] = {
        {"the first slice's commit is refused", 80, [&] { faults.refuse_commit = true; }, 8 * 60},
        // The first manager lost its committed record with that refusal: it writes it again.
        {"only a record written again is refused", 60, [&] { faults.refuse_commit = true; }, 0},
        {"the fourth manager's slice is refused", 100, [&] { faults.writes_before_refusal = 3; }, 3 * 100 + 5 * 60},
    };
    // Traced through: the refill to 80 stores nothing and the pool stays at 480. The refill to 60
    // has nothing new to store and succeeds at 480. The refill to 100 lets three managers through
    // and refuses the fourth, leaving 3 * 100 + 5 * 60 = 600.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        row.fault();
        const ReceiveAnswer answer{rpc.Call("t", keypoolrefill(), {row.size})};
        // Both faults are cleared whichever one the row armed, before any check and before the
        // next row runs.
        faults.refuse_commit = false;
        faults.writes_before_refusal.reset();
        // Zero is free to mean success because a refused refill here still has at least the first
        // 480 positions.
        if (row.refused_at == 0) {
            EXPECT_EQ(answer.code, 0) << answer.message;
            EXPECT_EQ(pool(), 8u * 60u);
            continue;
        }
        // The refused commit comes back as -1, unlike the -4 of a top-up ended by an unload.
        EXPECT_EQ(answer.code, -1);
        EXPECT_EQ(answer.message, strprintf("Error during descriptors keypool top up. Cannot commit changes for wallet [t]; the %u positions of the "
                                            "pool stored before the refused slice are kept",
                                            row.refused_at));
        // The number in the message has to be what memory really holds, not just a plausible
        // count.
        EXPECT_EQ(pool(), row.refused_at);
    }
    // The file holds the pool memory has.
    fs::create_directories(node.WalletPath("read"));
    // A copy is opened, so that the second wallet does not share the file with the one still
    // loaded.
    fs::copy_file(node.File("t"), SQLiteDataFile(node.WalletPath("read")));
    CWallet read{nullptr, "read", wallet_test::UnsyncedFileDatabase(node.WalletPath("read"))};
    ASSERT_EQ(WalletBatch(read.GetDatabase()).LoadWallet(&read), DBErrors::LOADED);
    std::lock_guard<RecursiveMutex> lock(read.m_wallet_mutex);
    // Compares the pool loaded from disk with the one in memory, 600 after the last row. The two
    // wallets have separate mutexes, so pool() can lock the first while the second is held.
    EXPECT_EQ(read.GetKeyPoolSize(), pool());
}

// The descriptor is expanded independently at a known index, and the command's answer is compared
// with it. This makes a drawn key visible: had a refused call used one, the next address would
// come from a later index.
TEST(WalletRpcReceive, NewAddressesAndTheLabelThatUsesNoKey)
{
    TrackNode node;
    ReceiveRpc rpc{node};
    rpc.Load(node.m_w);
    CWallet& w = node.W();

    // The address at the next index of the bech32 receiving descriptor.
    const auto derived = [&](int index) {
        std::lock_guard<RecursiveMutex> lock(w.m_wallet_mutex);
        auto* spkm = dynamic_cast<DescriptorScriptPubKeyMan*>(w.GetScriptPubKeyMan(OutputType::BECH32, /*internal=*/false));
        std::lock_guard<RecursiveMutex> desc(spkm->cs_desc_man);
        const WalletDescriptor descriptor{spkm->GetWalletDescriptor()};
        std::vector<CScript> scripts;
        FlatSigningProvider out;
        // Expands from the stored cache, so no private keys are needed and the wallet's own next
        // index is not moved.
        EXPECT_TRUE(descriptor.descriptor->ExpandFromCache(index, descriptor.cache, scripts, out));
        return ReceiveAddress(scripts.at(0));
    };
    const ReceiveAnswer first{rpc.Call("t", getnewaddress(), {"one"})};
    ASSERT_EQ(first.code, 0) << first.message;
    EXPECT_EQ(first.result.get_str(), derived(0));
    // The asterisk is refused as a label, with its own code.
    EXPECT_EQ(rpc.Call("t", getnewaddress(), {"*"}).code, -11);
    EXPECT_EQ(rpc.Call("t", getnewaddress(), {"", "foo"}).message, "Unknown address type 'foo'");
    // An empty type given explicitly is an unknown type and does not fall back to the default.
    EXPECT_EQ(rpc.Call("t", getnewaddress(), {"", ""}).message, "Unknown address type ''");
    // Index 1 follows index 0 directly, although three refused calls lie between the two
    // successful ones.
    EXPECT_EQ(rpc.Call("t", getnewaddress()).result.get_str(), derived(1)) << "the refused calls drew no key";

    // Change: no book entry, the wallet's default type.
    const ReceiveAnswer change{rpc.Call("t", getrawchangeaddress())};
    ASSERT_EQ(change.code, 0);
    {
        std::lock_guard<RecursiveMutex> lock(w.m_wallet_mutex);
        EXPECT_EQ(w.m_address_book.count(DecodeDestination(change.result.get_str())), 0u);
        // A witness key hash is what a bech32 address decodes to; no type was passed, so this is
        // the default at work.
        EXPECT_TRUE(std::holds_alternative<WitnessV0KeyHash>(DecodeDestination(change.result.get_str())));
    }
    auto legacy = node.MakeWallet("legacy", 0);
    rpc.Load(legacy);
    EXPECT_EQ(rpc.Call("legacy", getrawchangeaddress(), {"bech32m"}).message, "Legacy wallets cannot provide bech32m addresses");
    EXPECT_EQ(rpc.Call("legacy", getrawchangeaddress(), {"legacy"}).code, 0);
}

// One payment funds three addresses, two of them are then spent together, and the same spend is
// read back through gettransaction and listaddressgroupings. The amounts are chosen so that fee,
// change and payment can be told apart.
TEST(WalletRpcReceive, OwnSpendFeeAndGroupings)
{
    TrackNode node;
    ReceiveRpc rpc{node};
    rpc.Load(node.m_w);
    CWallet& w = node.W();
    // Without this the commit would record the spend but not hand it to the node.
    w.m_broadcast_transactions = true;
    const CScript a1{node.Receive()};
    const CScript a2{node.Receive()};
    const CScript lone{node.Receive()};
    const auto pay = node.Pay({{a1, 4 * COIN}, {a2, 6 * COIN}, {lone, COIN}});
    node.Mine({pay});
    // The absence of the key is checked, since the wallet does not know the inputs of a payment
    // made by others.
    EXPECT_FALSE(ReceiveHas(rpc.Call("t", gettransaction(), {pay->GetHash().GetHex()}).result, "fee")) << "no fee for a payment from others";

    // Both addresses spent together, with change, signed and committed by the wallet.
    const CScript foreign{test_chain::ScriptFor(test_chain::OutputKind::P2PKH)};
    const CScript change{node.Change()};
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint(pay->GetHash(), 0));
    mtx.vin.emplace_back(COutPoint(pay->GetHash(), 1));
    mtx.vout.emplace_back(7 * COIN, foreign);
    // The inputs bring 4 + 6 = 10 COIN and the outputs take 7 COIN and 3 COIN - 12345, so the fee
    // is 12345.
    mtx.vout.emplace_back(3 * COIN - 12345, change);
    {
        std::lock_guard<RecursiveMutex> lock(w.m_wallet_mutex);
        ASSERT_TRUE(w.SignTransaction(mtx));
    }
    // The signed transaction is moved from, so mtx is not to be used after this.
    const CTransactionRef spend{MakeTransactionRef(std::move(mtx))};
    w.CommitTransaction(spend, {}, {});
    // Lets the wallet process the events of its own broadcast before the commands read it.
    node.SyncEvents();

    const UniValue tx{rpc.Call("t", gettransaction(), {spend->GetHash().GetHex()}).result};
    // Fees are reported as negative numbers to the sender.
    EXPECT_EQ(ReceiveKel(tx["fee"]), -12345);
    // The fee is kept out of the amount. The wallet loses 10 COIN and gets back 3 COIN - 12345, a
    // net of -(7 COIN + 12345); taking the fee out leaves -7 COIN.
    EXPECT_EQ(ReceiveKel(tx["amount"]), -7 * COIN);
    // One entry although the spend has two outputs: the change is not listed as a payment.
    ASSERT_EQ(tx["details"].size(), 1u);
    EXPECT_EQ(ReceiveKel(tx["details"][0]["fee"]), -12345);
    EXPECT_EQ(tx["details"][0]["category"].get_str(), "send");

    // One group of the two spent addresses and the change; the untouched address alone. The
    // change has no book entry, so no label.
    const UniValue groups{rpc.Call("t", listaddressgroupings()).result};
    ASSERT_EQ(groups.size(), 2u);
    // Flattens the groups into one map by address, so the checks below do not depend on the order
    // of groups or of their members.
    std::map<std::string, UniValue> elements;
    std::vector<size_t> sizes;
    for (const UniValue& group : groups.getValues()) {
        sizes.push_back(group.size());
        for (const UniValue& element : group.getValues()) elements[element[0].get_str()] = element;
    }
    // The order of the groups is not part of the expectation, so the sizes are sorted first.
    std::sort(sizes.begin(), sizes.end());
    EXPECT_EQ(sizes, (std::vector<size_t>{1, 3}));
    // A spent address stays in its group with a balance of zero.
    EXPECT_EQ(ReceiveKel(elements.at(ReceiveAddress(a1))[1]), 0);
    // Three elements are address, amount and label; the change address below has two because the
    // label is left out.
    EXPECT_EQ(elements.at(ReceiveAddress(a1)).size(), 3u);
    EXPECT_EQ(ReceiveKel(elements.at(ReceiveAddress(change))[1]), 3 * COIN - 12345);
    EXPECT_EQ(elements.at(ReceiveAddress(change)).size(), 2u);
    EXPECT_EQ(ReceiveKel(elements.at(ReceiveAddress(lone))[1]), COIN);
}

// A label whose write is refused must be reported and must not reach the file. Memory alone could
// not show that, so the wallet is destroyed and loaded again from disk at the end.
TEST(WalletRpcReceive, SetLabelReportsAFailedWrite)
{
    TrackNode node;
    ReceiveRpc rpc{node};
    auto labels = node.MakeWallet("labels");
    rpc.Load(labels);
    const std::string own{ReceiveAddress(node.Receive(*labels))};
    // A script that does not belong to the wallet, to show that labelling it is allowed and files
    // it under another purpose.
    const std::string foreign{ReceiveAddress(test_chain::ScriptFor(test_chain::OutputKind::P2WPKH))};

    ASSERT_EQ(rpc.Call("labels", setlabel(), {own, "old"}).code, 0);
    ASSERT_EQ(rpc.Call("labels", setlabel(), {foreign, "shop"}).code, 0);
    const UniValue by_label{rpc.Call("labels", getaddressesbylabel(), {"shop"}).result};
    // An address that is not the wallet's own is recorded as one to send to, while its own address
    // is "receive" in the last checks.
    EXPECT_EQ(by_label[foreign]["purpose"].get_str(), "send");
    // Address and label are both bad here; the address message shows which is checked first.
    EXPECT_EQ(rpc.Call("labels", setlabel(), {"nonsense", "*"}).message, "Invalid Vorlent address");
    EXPECT_EQ(rpc.Call("labels", setlabel(), {own, "*"}).message, "Invalid label name");

    // Refuses just the records of kind "name", the ones that hold the label.
    node.Faults("labels").refused_writes = {"name"};
    const ReceiveAnswer failed{rpc.Call("labels", setlabel(), {own, "new"})};
    EXPECT_EQ(failed.code, -4);
    EXPECT_EQ(failed.message, "Error: failed to store the label in wallet [labels] (the write was refused)");
    node.Faults("labels").refused_writes.clear();

    // The file kept the old label.
    rpc.Unload(labels);
    // Detaches the wallet from the chain, then lets pending events run out, so that no
    // notification still needs the wallet while it is torn down.
    labels->m_chain_handler.reset();
    node.SyncEvents();
    // The node's own entries under this name have to go too, before the last reference is dropped
    // and the name is used again.
    node.m_wallets.erase("labels");
    node.m_faults.erase("labels");
    // Drops the test's own reference, so the reload below starts from the file and not from this
    // object.
    labels.reset();
    DBErrors result;
    auto reloaded = node.ReloadWallet("labels", 20, result);
    ASSERT_EQ(result, DBErrors::LOADED);
    rpc.Load(reloaded);
    // The label from before the refused write is still found after loading, with its purpose
    // intact.
    const UniValue after{rpc.Call("labels", getaddressesbylabel(), {"old"}).result};
    EXPECT_EQ(after[own]["purpose"].get_str(), "receive");
    // No address carries the refused label, which the command answers with -11 instead of an empty
    // result.
    EXPECT_EQ(rpc.Call("labels", getaddressesbylabel(), {"new"}).code, -11);
}
