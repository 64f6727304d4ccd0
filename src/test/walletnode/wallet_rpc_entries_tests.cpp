// The listing entries and description keys of wallet transactions that follow the node's real
// chain and pool: categories by depth, conflicts, outputs without an address, stored notes.

#include <test/walletnode/track_node.h>

#include <consensus/amount.h>
#include <core_io.h>
#include <key_io.h>
#include <script/script.h>
#include <univalue/univalue.h>
#include <wallet/rpc/transactions.h>
#include <wallet/transaction.h>

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

using namespace wallet;
using walletnode_test::TrackNode;

namespace {
UniValue EntriesOf(CWallet& w, const CTransactionRef& tx, bool long_form = false, int min_depth = 0,
                   const std::optional<std::string>& label = std::nullopt, isminefilter filter = ISMINE_SPENDABLE)
{
    std::lock_guard<RecursiveMutex> lock(w.m_wallet_mutex);
    UniValue out(UniValue::VType::Array);
    ParentDescriptors parents{w};
    ListTxEntries(w, *w.GetWalletTx(tx->GetHash().ToUint256()), min_depth, long_form, out, filter, label, /*include_change=*/false, parents);
    return out;
}

UniValue DescriptionOf(CWallet& w, const CTransactionRef& tx)
{
    std::lock_guard<RecursiveMutex> lock(w.m_wallet_mutex);
    UniValue entry(UniValue::VType::Object);
    WalletTxToJSON(w, *w.GetWalletTx(tx->GetHash().ToUint256()), entry);
    return entry;
}

std::string EntryKeys(const UniValue& obj)
{
    std::string keys;
    for (const std::string& key : obj.getKeys()) keys += (keys.empty() ? "" : " ") + key;
    return keys;
}

CTxDestination EntriesDest(const CScript& script)
{
    CTxDestination dest;
    EXPECT_TRUE(ExtractDestination(script, dest));
    return dest;
}

bool EntryHasKey(const UniValue& obj, std::string_view key)
{
    const std::vector<std::string>& keys{obj.getKeys()};
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

std::string EntryAddress(const CScript& script) { return EncodeDestination(EntriesDest(script)); }
} // namespace

TEST(WalletRpcEntries, CoinbaseCategoryFollowsTheDepth)
{
    TrackNode node;
    CWallet& w = node.W();
    const CScript mine{node.Receive()};
    test_chain::BlockOptions opts;
    opts.coinbase_script = mine;
    const auto block = node.Mine({}, opts);
    const CTransactionRef coinbase = block->vtx[0];
    const int height{node.TipHeight()};

    // The depth is the wallet's own count from its last processed block: moving that block
    // walks the coinbase through the boundaries without mining a hundred blocks.
    struct Row {
        int depth;
        const char* category;
    };
    for (const Row& row : {Row{1, "immature"}, Row{100, "immature"}, Row{101, "generate"}, Row{150, "generate"}}) {
        {
            std::lock_guard<RecursiveMutex> lock(w.m_wallet_mutex);
            w.m_last_block_processed_height = height + row.depth - 1;
        }
        const UniValue entries{EntriesOf(w, coinbase)};
        ASSERT_EQ(entries.size(), 1u) << row.depth;
        EXPECT_EQ(entries[0]["category"].get_str(), row.category) << row.depth;
        EXPECT_EQ(entries[0]["amount"].getValStr(), ValueFromAmount(coinbase->vout[0].nValue).getValStr());
        EXPECT_EQ(entries[0]["address"].get_str(), EntryAddress(mine));
        EXPECT_TRUE(EntryHasKey(entries[0], "parent_descs"));
        EXPECT_FALSE(EntryHasKey(entries[0], "fee"));
        const UniValue description{DescriptionOf(w, coinbase)};
        EXPECT_EQ(description["confirmations"].getInt<int>(), row.depth);
        EXPECT_TRUE(description["generated"].get_bool());
        EXPECT_EQ(description["vip125-replaceable"].get_str(), "no");
    }
    {
        std::lock_guard<RecursiveMutex> lock(w.m_wallet_mutex);
        w.m_last_block_processed_height = height;
    }

    // Its block leaves the chain: the coinbase has no depth left and is an orphan.
    node.Invalidate(block->GetHash());
    const UniValue orphan{EntriesOf(w, coinbase, /*long_form=*/true)};
    ASSERT_EQ(orphan.size(), 1u);
    EXPECT_EQ(orphan[0]["category"].get_str(), "orphan");
    EXPECT_EQ(orphan[0]["confirmations"].getInt<int>(), 0);
    EXPECT_TRUE(orphan[0]["generated"].get_bool());
    EXPECT_FALSE(EntryHasKey(orphan[0], "blockhash"));
    EXPECT_TRUE(EntryHasKey(orphan[0], "trusted"));
}

TEST(WalletRpcEntries, SendsReceiptsConflictsAndNotes)
{
    TrackNode node;
    CWallet& w = node.W();
    const CScript a{node.Receive()};
    ASSERT_TRUE(w.SetAddressBook(EntriesDest(a), "payroll", AddressPurpose::RECEIVE));
    const auto pay = node.Pay({{a, 10 * COIN}});
    const auto block = node.Mine({pay});

    // An own spend to a foreign key, a null-data output and change.
    const CScript foreign{test_chain::ScriptFor(test_chain::OutputKind::P2PKH)};
    const CScript change{node.Change()};
    const CScript data{CScript() << OP_RETURN << std::vector<unsigned char>{0xca, 0xfe}};
    const auto spend = node.SignedSpend(w, {{pay->GetHash(), 0}}, {{foreign, 3 * COIN}, {data, 0}, {change, 7 * COIN - 5000}});
    ASSERT_TRUE(node.Broadcast(spend));

    // Two send entries, each with the whole fee; no entry for the change; the null-data one
    // has no address.
    const UniValue sent{EntriesOf(w, spend)};
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(EntryKeys(sent[0]), "address category amount vout fee abandoned");
    EXPECT_EQ(sent[0]["address"].get_str(), EntryAddress(foreign));
    EXPECT_EQ(sent[0]["amount"].getValStr(), "-3.00000000");
    EXPECT_EQ(EntryKeys(sent[1]), "category amount vout fee abandoned");
    EXPECT_EQ(sent[1]["vout"].getInt<int>(), 1);
    for (size_t i = 0; i < 2; ++i) EXPECT_EQ(sent[i]["fee"].getValStr(), "-0.00005000");
    // With change asked for, its send entry appears and the received change entry too.
    {
        std::lock_guard<RecursiveMutex> lock(w.m_wallet_mutex);
        UniValue with_change(UniValue::VType::Array);
        ParentDescriptors parents{w};
        ListTxEntries(w, *w.GetWalletTx(spend->GetHash().ToUint256()), 0, false, with_change, ISMINE_SPENDABLE, std::nullopt, /*include_change=*/true, parents);
        EXPECT_EQ(with_change.size(), 4u);
    }

    // The labelled receipt: label filter rows, and the received entry's key order in long
    // form ("abandoned" before the description keys).
    EXPECT_EQ(EntriesOf(w, pay, false, 0, std::string{"payroll"}).size(), 1u);
    EXPECT_EQ(EntriesOf(w, pay, false, 0, std::string{"other"}).size(), 0u);
    EXPECT_EQ(EntriesOf(w, pay, false, 0, std::string{""}).size(), 0u);
    EXPECT_EQ(EntriesOf(w, spend, false, 0, std::string{""}).size(), 0u) << "no send entries under a label filter";
    EXPECT_EQ(EntriesOf(w, pay, false, /*min_depth=*/2).size(), 0u);
    const UniValue received{EntriesOf(w, pay, /*long_form=*/true)};
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(EntryKeys(received[0]), "address parent_descs category amount label vout abandoned confirmations blockhash blockheight blockindex blocktime txid wtxid "
                                 "walletconflicts mempoolconflicts time timereceived vip125-replaceable");
    EXPECT_EQ(received[0]["blockhash"].get_str(), block->GetHash().GetHex());
    EXPECT_EQ(received[0]["blocktime"].getInt<int64_t>(), block->GetBlockTime());
    EXPECT_EQ(received[0]["blockindex"].getInt<int>(), 1);
    EXPECT_EQ(received[0]["label"].get_str(), "payroll");

    // Stored notes follow in byte order; one named like an entry key replaces its value in place.
    {
        std::lock_guard<RecursiveMutex> lock(w.m_wallet_mutex);
        CWalletTx& wtx = w.mapWallet.at(spend->GetHash().ToUint256());
        wtx.mapValue = {{"to", "bob"}, {"comment", "rent"}, {"amount", "noted"}, {"replaced_by_txid", "ab"}};
    }
    const UniValue noted{EntriesOf(w, spend, /*long_form=*/true)};
    EXPECT_EQ(EntryKeys(noted[0]), "address category amount vout fee confirmations trusted txid wtxid walletconflicts mempoolconflicts time timereceived "
                              "vip125-replaceable comment replaced_by_txid to abandoned");
    EXPECT_EQ(noted[0]["amount"].get_str(), "noted");
    EXPECT_TRUE(noted[0]["trusted"].get_bool());

    // A double spend of the same coin mined in a block: the spend is conflicted, keeps its
    // send entries and loses its receipts, and both name each other as wallet conflicts.
    const auto rival = node.SignedSpend(w, {{pay->GetHash(), 0}}, {{foreign, 10 * COIN - 9000}});
    const auto rival_block = node.Mine({rival});
    const UniValue conflicted{EntriesOf(w, spend, /*long_form=*/true)};
    ASSERT_EQ(conflicted.size(), 2u);
    for (const UniValue& e : conflicted.getValues()) {
        EXPECT_EQ(e["category"].get_str(), "send");
        EXPECT_EQ(e["confirmations"].getInt<int>(), -1);
        EXPECT_FALSE(e["trusted"].get_bool());
        ASSERT_EQ(e["walletconflicts"].size(), 1u);
        EXPECT_EQ(e["walletconflicts"][0].get_str(), rival->GetHash().GetHex());
    }
    (void)rival_block;
}
