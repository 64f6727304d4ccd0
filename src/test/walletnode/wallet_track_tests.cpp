/*
 * Feeds transactions to a wallet through blocks, the pool, direct additions, loading and chain
 * callbacks, and checks the state, balances, times, notes and locks that result. Each test creates
 * its own TrackNode, builds transactions with it, hands them over and then compares the wallet's
 * records, its database file or the output of its notify command. Steps inside a test build on one
 * another, so heights, depths and balances depend on the blocks mined before. Refused database
 * writes are switched on for single steps and cleared before a later write has to succeed. Queued
 * events and notify commands must be waited for before their effects are read.
 */
#include <test/walletnode/track_node.h>

#include <common/system.h>
#include <test/util/log_capture.h>
#include <wallet/receive.h>
#include <wallet/walletdb.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace wallet;
using walletnode_test::FileLines;
using walletnode_test::TrackNode;
using walletnode_test::TxNotifications;

namespace {
// Produces the text that node.State is expected to give for a confirmed transaction. The index is
// the place in the block, where the coinbase is 0.
std::string Confirmed(const uint256& block, int height, int index)
{
    return strprintf("Confirmed (block=%s, height=%d, index=%d)", block.ToString(), height, index);
}
} // namespace

TEST(WalletTrack, ReceiveAndConfirm)
{
    TrackNode node;
    CWallet& w = node.W();
    // A key-less legacy wallet watching the script the coinbase pays.
    auto watch = node.MakeWallet("watch", WALLET_FLAG_DISABLE_PRIVATE_KEYS);
    const CScript recv{node.Receive()};
    const CScript change{node.Change()};
    // Has to differ from the first receive script: the watching wallet knows only this one, and
    // its balances below must not contain the 10 coins paid to the other.
    const CScript coinbase_script{node.Receive()};
    const CScript foreign{test_chain::ScriptFor(test_chain::OutputKind::P2WPKH)};
    {
        std::lock_guard<RecursiveMutex> lock(watch->m_wallet_mutex);
        ASSERT_TRUE(watch->GetLegacyScriptPubKeyMan()->LoadWatchOnly(coinbase_script));
    }
    const fs::path notified{node.DataDir() / "notified"};
    // The expectations at the end show how the placeholders are filled: %s with the transaction
    // id, %b with the block hash or "unconfirmed", %h with the height or -1. Appending keeps one
    // line per notification, and the path is escaped because a shell runs the command.
    w.m_walletnotify_command = "echo %s %b %h >> " + ShellEscape(fs::PathToString(notified));

    // A block paying the receive and change scripts and a foreign one, and a payment to others only.
    const auto other = node.Pay({{foreign, COIN}});
    const auto pay = node.Pay({{recv, 10 * COIN}, {change, 5 * COIN}});
    const auto block = node.Mine({other, pay});
    const int height{node.TipHeight()};
    // The block holds the coinbase at 0, the foreign payment at 1 and this one at 2.
    EXPECT_EQ(node.State(pay), Confirmed(block->GetHash(), height, 2));
    // A payment to others leaves no record at all, even though it was in a block the wallet
    // processed.
    EXPECT_EQ(node.Record(other), nullptr);
    EXPECT_EQ(node.Depth(pay), 1);
    node.MineEmpty(2);
    EXPECT_EQ(node.Depth(pay), 3);
    // 10 on the receive script and 5 on the change script: both count alike once confirmed.
    EXPECT_EQ(GetBalance(w).m_mine_trusted, 15 * COIN);

    // A coinbase to the wallet: immature for 100 blocks, trusted from depth 101 exactly.
    test_chain::BlockOptions to_wallet;
    to_wallet.coinbase_script = coinbase_script;
    const auto cb_block = node.Mine({}, to_wallet);
    const CTransactionRef coinbase{cb_block->vtx[0]};
    const CAmount subsidy{coinbase->vout[0].nValue};
    EXPECT_EQ(node.State(coinbase), Confirmed(cb_block->GetHash(), node.TipHeight(), 0));
    // Checks a depth and then mines the next block, except in the last round, so 100 blocks are
    // added and the coinbase ends at depth 101. Up to depth 100 the whole subsidy is immature; one
    // block later it has moved to the trusted balance.
    for (int depth = 1; depth <= 101; ++depth) {
        SCOPED_TRACE(depth);
        // Ties the loop counter to the real depth. If the two drifted apart, the maturity flag
        // below would be judged at the wrong block, so the test stops.
        ASSERT_EQ(node.Depth(coinbase), depth);
        const Balance mine{GetBalance(w)};
        const Balance watched{GetBalance(*watch)};
        const bool mature{depth == 101};
        EXPECT_EQ(mine.m_mine_immature, mature ? 0 : subsidy);
        EXPECT_EQ(mine.m_mine_trusted, 15 * COIN + (mature ? subsidy : 0));
        // The spending wallet and the watching wallet see the same coinbase in separate balance
        // fields, and neither may report it in the other's kind.
        EXPECT_EQ(mine.m_watchonly_immature + mine.m_watchonly_trusted, 0);
        EXPECT_EQ(watched.m_watchonly_immature, mature ? 0 : subsidy);
        EXPECT_EQ(watched.m_watchonly_trusted, mature ? subsidy : 0);
        EXPECT_EQ(watched.m_mine_immature + watched.m_mine_trusted, 0);
        if (!mature) node.Mine();
    }

    // A wallet record that a payment in the pool double-spends: the payment is pending, the
    // record lists it as a conflict until the payment's block clears the set.
    const COutPoint contested{node.FreshCoin()};
    // Spends the same outpoint as the payment built below, so at most one of the two can confirm.
    // It is put into the wallet by hand and never broadcast.
    const auto earlier = node.Pay({{recv, 2 * COIN}}, {contested});
    ASSERT_TRUE(w.AddToWallet(earlier, TxStateInactive{}));
    const auto pooled = node.Pay({{recv, 3 * COIN}}, {contested});
    ASSERT_TRUE(node.Broadcast(pooled));
    EXPECT_EQ(node.State(pooled), "InMempool");
    EXPECT_EQ(node.PoolConflicts(earlier), std::set<uint256>{pooled->GetHash().ToUint256()});
    Balance balance{GetBalance(w)};
    // Only the pooled payment counts, with 3 coins. The 2 coins of the conflicting record appear
    // neither here nor in the trusted balance.
    EXPECT_EQ(balance.m_mine_untrusted_pending, 3 * COIN);
    EXPECT_EQ(balance.m_mine_trusted, 15 * COIN + subsidy);
    const auto pool_block = node.Mine({pooled});
    EXPECT_EQ(node.State(pooled), Confirmed(pool_block->GetHash(), node.TipHeight(), 1));
    EXPECT_TRUE(node.PoolConflicts(earlier).empty());
    // Mining the rival turns the pool conflict into a block conflict, which names the block of the
    // transaction that won.
    EXPECT_EQ(node.State(earlier), strprintf("BlockConflicted (block=%s, height=%d)", pool_block->GetHash().ToString(), node.TipHeight()));
    balance = GetBalance(w);
    EXPECT_EQ(balance.m_mine_untrusted_pending, 0);
    // The former 15 plus the 3 that have just confirmed, plus the matured subsidy.
    EXPECT_EQ(balance.m_mine_trusted, 18 * COIN + subsidy);

    // The notify command saw the pool payment unconfirmed, then in its block.
    WaitForWalletNotifyIdle();
    const std::vector<std::string> lines{FileLines(notified)};
    const std::string txid{pooled->GetHash().ToString()};
    // A count of exactly one also rules out a repeated notification for the same state.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), txid + " unconfirmed -1"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), txid + " " + pool_block->GetHash().ToString() + " " + std::to_string(node.TipHeight())), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), pay->GetHash().ToString() + " " + block->GetHash().ToString() + " " + std::to_string(height)), 1);
}

TEST(WalletTrack, ReAddAndWitness)
{
    TrackNode node;
    CWallet& w = node.W();
    const fs::path notified{node.DataDir() / "notified"};
    w.m_walletnotify_command = "echo %s %h >> " + ShellEscape(fs::PathToString(notified));
    const auto pay = node.Pay({{node.Receive(), COIN}});
    CMutableTransaction stripped{*pay};
    // The transaction id does not cover witness data, so the stripped copy has the same hash and
    // reaches the same wallet record. That is what lets the test tell a new witness from a new
    // transaction.
    for (CTxIn& in : stripped.vin) in.scriptWitness.SetNull();
    const CTransactionRef bare{MakeTransactionRef(stripped)};
    ASSERT_EQ(bare->GetHash(), pay->GetHash());
    ASSERT_FALSE(bare->HasWitness());

    // Done before the listener and the log capture exist, so both see only the later calls. The
    // notify command was set earlier and does count this one.
    ASSERT_TRUE(w.AddToWallet(bare, TxStateInactive{}));
    TxNotifications notes{w};
    LogCapture log;
    // The same state again: nothing written (a refused write would show), yet notified.
    node.Faults().refused_writes = {"tx"};
    // With writes of transaction records refused, success means that no write was attempted.
    EXPECT_TRUE(w.AddToWallet(bare, TxStateInactive{}));
    ASSERT_EQ(notes.events.size(), 1u);
    EXPECT_EQ(notes.events[0].change, CT_UPDATED);
    const std::vector<std::string> added{log.Matching("AddToWallet " + pay->GetHash().ToString())};
    ASSERT_EQ(added.size(), 1u);
    EXPECT_NE(added[0].find("AddToWallet " + pay->GetHash().ToString() + "   Inactive (abandoned=0)"), std::string::npos) << added[0];

    // The witness arrives later: the record takes it, so it must be written.
    EXPECT_EQ(w.AddToWallet(pay, TxStateInactive{}), nullptr);
    EXPECT_EQ(notes.events.size(), 1u) << "no notification after a failed write";
    node.Faults().refused_writes.clear();
    // The same call succeeds once writes are allowed, which shows that a failed attempt does not
    // block a later one.
    CWalletTx* wtx = w.AddToWallet(pay, TxStateInactive{});
    ASSERT_TRUE(wtx);
    EXPECT_TRUE(wtx->m_tx->HasWitness());
    // A stripped copy later does not take the witness away.
    EXPECT_TRUE(w.AddToWallet(bare, TxStateInactive{})->m_tx->HasWitness());

    WaitForWalletNotifyIdle();
    const std::vector<std::string> lines{FileLines(notified)};
    // First add, same-state re-add, the witness, the stripped copy; not the refused write.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), pay->GetHash().ToString() + " -1"), 4);
}

TEST(WalletTrack, InvolvementAndTheRefusedWrite)
{
    TrackNode node;
    CWallet& w = node.W();
    // The second receive script not yet handed out (the one before it becomes used too), and
    // a change script: none of them in the book.
    auto* spkm = dynamic_cast<DescriptorScriptPubKeyMan*>(w.GetScriptPubKeyMan(OutputType::BECH32, false));
    // The cast gives null for a script manager that is not descriptor based, and the code below
    // dereferences it.
    ASSERT_TRUE(spkm);
    WalletDescriptor desc;
    {
        std::lock_guard<RecursiveMutex> lock(spkm->cs_desc_man);
        // Copied under the manager's own mutex; the expansions below then work on the copy without
        // holding it.
        desc = spkm->GetWalletDescriptor();
    }
    std::vector<CScript> skipped_scripts, scripts;
    FlatSigningProvider provider;
    // Expanding by index merely computes the script and does not hand out an address. The
    // positions next_index and next_index + 1 therefore stay unissued, and the address book has no
    // entry for either.
    ASSERT_TRUE(desc.descriptor->ExpandFromCache(desc.next_index, desc.cache, skipped_scripts, provider));
    ASSERT_TRUE(desc.descriptor->ExpandFromCache(desc.next_index + 1, desc.cache, scripts, provider));
    const CScript recv{scripts.at(0)};
    CTxDestination skipped;
    ASSERT_TRUE(ExtractDestination(skipped_scripts.at(0), skipped));
    auto* internal = dynamic_cast<DescriptorScriptPubKeyMan*>(w.GetScriptPubKeyMan(OutputType::BECH32, true));
    {
        std::lock_guard<RecursiveMutex> lock(internal->cs_desc_man);
        // The same variable now holds the change descriptor, so from here on next_index refers to
        // the change chain.
        desc = internal->GetWalletDescriptor();
    }
    std::vector<CScript> change_scripts;
    ASSERT_TRUE(desc.descriptor->ExpandFromCache(desc.next_index, desc.cache, change_scripts, provider));
    const CScript change{change_scripts.at(0)};
    const auto foreign_only = node.Pay({{test_chain::ScriptFor(test_chain::OutputKind::P2PKH), COIN}});
    const auto paying = node.Pay({{recv, COIN}, {change, COIN}});
    // Held to the end of the test, for the address book and record lookups as well as for the
    // calls that add.
    std::lock_guard<RecursiveMutex> lock(w.m_wallet_mutex);
    CTxDestination dest;
    ASSERT_TRUE(ExtractDestination(recv, dest));
    CTxDestination change_dest;
    ASSERT_TRUE(ExtractDestination(change, change_dest));
    ASSERT_EQ(w.FindAddressBookEntry(dest, true), nullptr);
    ASSERT_EQ(w.FindAddressBookEntry(skipped, true), nullptr);
    // Neither output belongs to the wallet, so the call reports false and stores nothing.
    EXPECT_FALSE(w.AddToWalletIfInvolvingMe(foreign_only, TxStateInMempool{}, true, false));
    EXPECT_EQ(w.GetWalletTx(foreign_only->GetHash().ToUint256()), nullptr);
    node.Faults().refused_writes = {"tx"};
    try {
        w.AddToWalletIfInvolvingMe(paying, TxStateInMempool{}, true, false);
        // Reached only if the refused write went unnoticed; without this line the test would pass
        // silently.
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), strprintf("DB error adding transaction to wallet %s, write failed (the write was refused)", w.GetDisplayName()));
    }
    // Writes work again, yet the transaction already counts as known: the attempt that threw left
    // it in memory. The next call depends on that, since it would otherwise add the transaction
    // and return true.
    node.Faults().refused_writes.clear();
    // Known now: without update_existing nothing happens, with it the record is updated.
    EXPECT_FALSE(w.AddToWalletIfInvolvingMe(paying, TxStateInMempool{}, false, false));
    EXPECT_TRUE(w.AddToWalletIfInvolvingMe(paying, TxStateInMempool{}, true, false));
    // The receive address met on the chain entered the book, empty-labelled; change did not.
    const CAddressBookEntry* entry = w.FindAddressBookEntry(dest);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->GetLabel(), "");
    EXPECT_EQ(entry->m_purpose, AddressPurpose::RECEIVE);
    // Only the script after this one was paid. Using a later index marks the earlier ones as used
    // too, which brings the skipped address into the book with the same purpose.
    ASSERT_TRUE(w.FindAddressBookEntry(skipped));
    EXPECT_EQ(w.FindAddressBookEntry(skipped)->m_purpose, AddressPurpose::RECEIVE);
    EXPECT_EQ(w.FindAddressBookEntry(change_dest, true), nullptr);
}

TEST(WalletTrack, SmartTimes)
{
    TrackNode node;
    // Far past the tip's time, so that a block dated 1000 seconds before this moment is still
    // newer than its predecessors.
    const int64_t now{static_cast<int64_t>(node.Tip()->GetBlockTime()) + 100'000};
    SetMockTime(now);
    // Blocks whose times lie far behind and far ahead of "now".
    test_chain::BlockOptions behind;
    behind.time = now - 1000;
    const auto old_block = node.Mine({}, behind);
    test_chain::BlockOptions ahead;
    // Within the two hours by which a block's time may run ahead of the clock, so the block is
    // accepted.
    ahead.time = now + 5000;
    const auto new_block = node.Mine({}, ahead);
    // Filled with a constant so that it matches no block of the chain; its row must fall back to
    // the received time.
    uint256 unknown;
    std::fill(unknown.begin(), unknown.end(), 0xab);

    // A wallet history, the state of the record under test and the smart time it should get, all
    // relative to the fixed present.
    struct Row {
        std::string name;
        //! Times at which earlier records arrive, oldest first.
        std::vector<int64_t> earlier;
        WalletTxState state;
        bool rescanning_old_block;
        int64_t expected;
    };
    // The block dated in the past was mined first, so it sits one below the tip.
    const int h_old{node.TipHeight() - 1};
    const int h_new{node.TipHeight()};
    // The tolerance is 300 seconds: a record at now + 200 lifts the result to now + 200, while one
    // at now + 301 is passed over and the next older one, now - 10, counts. That one is later than
    // the old block's now - 1000 and wins, so the order of arrival is kept. With only now - 5000
    // before it, the block's own time is the later one and is used. Rescanning takes the block's
    // maximum time, now + 5000, without regard to records.
    const std::vector<Row> rows{
        {"unconfirmed: its received time", {now - 50}, TxStateInMempool{}, false, now},
        {"block ahead, nothing earlier: the received time", {}, TxStateConfirmed{new_block->GetHash(), h_new, 0}, false, now},
        {"block ahead, a later record within five minutes", {now + 200}, TxStateConfirmed{new_block->GetHash(), h_new, 0}, false, now + 200},
        {"block ahead, rescanning: the block's max time", {now + 200}, TxStateConfirmed{new_block->GetHash(), h_new, 0}, true, now + 5000},
        {"the newest record beyond the tolerance is skipped", {now - 10, now + 301}, TxStateConfirmed{old_block->GetHash(), h_old, 0}, false, now - 10},
        {"block behind: its time", {now - 5000}, TxStateConfirmed{old_block->GetHash(), h_old, 0}, false, now - 1000},
        {"a block conflict counts its block", {}, TxStateBlockConflicted{old_block->GetHash(), h_old}, false, now - 1000},
        {"a block the chain lacks: the received time", {now - 5000}, TxStateConfirmed{unknown, 5, 0}, false, now},
    };
    // Gives each transaction its own lock time. They are otherwise identical and would share one
    // hash and thus one record. The running value also makes the wallet names distinct.
    uint32_t lock_time{1};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new wallet per row, because records from another row would influence the smart time.
        auto wallet = node.MakeWallet("s" + std::to_string(lock_time));
        for (const int64_t t : row.earlier) {
            // The clock decides when a record counts as received, so it is moved for each earlier
            // one.
            SetMockTime(t);
            ASSERT_TRUE(wallet->AddToWallet(node.Unsigned({}, {{CScript() << OP_TRUE, 1}}, lock_time++), TxStateInactive{}));
        }
        // Back to the present before the record under test arrives; after a row such as now + 301
        // its received time would otherwise be wrong.
        SetMockTime(now);
        const CWalletTx* wtx = wallet->AddToWallet(node.Unsigned({}, {{CScript() << OP_TRUE, 1}}, lock_time++), row.state, nullptr, true, row.rescanning_old_block);
        ASSERT_TRUE(wtx);
        // The received time is the clock's in all rows; only the smart time reacts to blocks and
        // neighbours.
        EXPECT_EQ(wtx->nReceivedTime, now);
        EXPECT_EQ(static_cast<int64_t>(wtx->nSmartTime), row.expected);
    }
}

TEST(WalletTrack, ReorderTransactions)
{
    struct Row {
        std::string name;
        //! Stored positions in received-time order; -1 for none.
        std::vector<int64_t> stored;
        std::vector<int64_t> expected;
        int64_t next;
    };
    // Records are visited in received order, and one without a position gets the next free one. In
    // {5, -1, 9} the first keeps 5, the second gets 6, and 9 moves up by one to 10, so the next
    // free position is 11. In {0, -1, 1} the new 1 pushes the old 1 to 2.
    const std::vector<Row> rows{
        {"none first and last", {-1, 0, 1, -1}, {0, 1, 2, 3}, 4},
        {"a new position shifts those at or above it", {0, -1, 1}, {0, 1, 2}, 3},
        {"gaps are kept", {5, -1, 9}, {5, 6, 10}, 11},
    };
    TrackNode node;
    int n{0};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto wallet = node.MakeWallet("r" + std::to_string(n++));
        std::vector<uint256> ids;
        {
            std::lock_guard<RecursiveMutex> lock(wallet->m_wallet_mutex);
            for (size_t i = 0; i < row.stored.size(); ++i) {
                const auto tx = node.Unsigned({}, {{CScript() << OP_TRUE, 1}}, 100 + static_cast<uint32_t>(i));
                ids.push_back(tx->GetHash().ToUint256());
                // Loading takes the record as the callback fills it, so a position of -1 can be
                // put in place as it would come from a stored wallet.
                ASSERT_TRUE(wallet->LoadToWallet(ids.back(), [&](CWalletTx& wtx, bool) {
                    wtx.m_tx = tx;
                    // Rising by a second per record, which makes the received order equal to the
                    // order of the row's list.
                    wtx.nReceivedTime = 1000 + static_cast<unsigned int>(i);
                    wtx.nOrderPosition = row.stored[i];
                    return true;
                }));
            }
        }
        ASSERT_EQ(wallet->ReorderTransactions(), DBErrors::LOADED);
        std::lock_guard<RecursiveMutex> lock(wallet->m_wallet_mutex);
        std::vector<int64_t> got;
        for (const uint256& id : ids) got.push_back(wallet->GetWalletTx(id)->nOrderPosition);
        EXPECT_EQ(got, row.expected);
        EXPECT_EQ(wallet->m_next_order_pos, row.next);
        // The order index follows the new positions.
        std::vector<int64_t> indexed;
        // The index is walked in ascending position, and the expected lists ascend too, so they
        // can be compared directly. A stale entry under an old position would show up as a
        // mismatch or as an extra element.
        for (const auto& [pos, wtx] : wallet->m_txs_by_order) {
            EXPECT_EQ(pos, wtx->nOrderPosition);
            indexed.push_back(pos);
        }
        EXPECT_EQ(indexed, row.expected);
    }
}

TEST(WalletTrack, SpendingUnlocksAndKeepsNotes)
{
    TrackNode node;
    CWallet& w = node.W();
    // Two outputs to the wallet, so that one lock can be released by adding a spend and the other
    // by loading one.
    const auto pay = node.Pay({{node.Receive(), 4 * COIN}, {node.Receive(), 4 * COIN}});
    node.Mine({pay});
    const COutPoint first{pay->GetHash(), 0};
    const COutPoint second{pay->GetHash(), 1};
    {
        std::lock_guard<RecursiveMutex> lock(w.m_wallet_mutex);
        WalletBatch batch(w.GetDatabase());
        // Passing the batch stores the lock in the database too; the query below relies on both
        // locks being in the file.
        ASSERT_TRUE(w.LockCoin(first, &batch));
        ASSERT_TRUE(w.LockCoin(second, &batch));
    }
    // Counts the lock records by the prefix of their key. The same query runs three times and must
    // give 2, 1 and 0.
    const std::string locks{"select count(*) from main where hex(key) like '0A6C6F636B65647574786F%';"};
    ASSERT_EQ(TrimString(wallet_test::SqlOnCopy(node.File(), locks)), "2");

    // Added: the first coin's lock goes, in memory and in the file.
    const auto spend = node.Unsigned({first}, {{node.Change(), COIN}});
    // The callback edits the record while it is added, which is how the comment gets onto it. The
    // transaction is unsigned and unconfirmed, but that is enough to release the lock on its
    // input.
    ASSERT_TRUE(w.AddToWallet(spend, TxStateInactive{}, [](CWalletTx& wtx, bool) {
        wtx.mapValue["comment"] = "rent";
        return true;
    }));
    {
        std::lock_guard<RecursiveMutex> lock(w.m_wallet_mutex);
        EXPECT_FALSE(w.IsLockedCoin(first));
        EXPECT_TRUE(w.IsLockedCoin(second));
    }
    EXPECT_EQ(TrimString(wallet_test::SqlOnCopy(node.File(), locks)), "1");

    // A malleated copy (another signature script) takes the comment of the first version.
    CMutableTransaction malleated{*spend};
    // The id covers signature scripts, so this yields a new hash with the same input and outputs.
    // The wallet must see it as a second version of the same payment.
    malleated.vin[0].scriptSig = CScript() << OP_0;
    const CTransactionRef copy{node.Keep(MakeTransactionRef(malleated))};
    ASSERT_NE(copy->GetHash(), spend->GetHash());
    ASSERT_TRUE(w.AddToWallet(copy, TxStateInactive{}));
    {
        std::lock_guard<RecursiveMutex> lock(w.m_wallet_mutex);
        EXPECT_EQ(w.GetWalletTx(copy->GetHash().ToUint256())->mapValue.at("comment"), "rent");
        // The two queries differ on purpose: GetConflicts lists the transaction itself together
        // with its rival, GetTxConflicts only the rival. For a transaction without a conflict the
        // first gives an empty set and not a set of one.
        EXPECT_EQ(w.GetConflicts(spend->GetHash().ToUint256()), (std::set<uint256>{spend->GetHash().ToUint256(), copy->GetHash().ToUint256()}));
        EXPECT_EQ(w.GetTxConflicts(*w.GetWalletTx(copy->GetHash().ToUint256())), std::set<uint256>{spend->GetHash().ToUint256()});
        EXPECT_TRUE(w.GetConflicts(pay->GetHash().ToUint256()).empty());
    }

    // Loaded: the second coin's lock goes too.
    const auto loaded = node.Unsigned({second}, {{node.Change(), COIN}});
    {
        std::lock_guard<RecursiveMutex> lock(w.m_wallet_mutex);
        ASSERT_TRUE(w.LoadToWallet(loaded->GetHash().ToUint256(), [&](CWalletTx& wtx, bool) {
            wtx.m_tx = loaded;
            return true;
        }));
        EXPECT_FALSE(w.IsLockedCoin(second));
        // A loaded spend counts as spending the coin even though it is neither in a block nor in
        // the pool.
        EXPECT_TRUE(w.IsSpent(second));
    }
    EXPECT_EQ(TrimString(wallet_test::SqlOnCopy(node.File(), locks)), "0");
}

TEST(WalletTrack, BlocksBeforeTheBirthTimeAndBackground)
{
    TrackNode node;
    CWallet& w = node.W();
    const auto pay = node.Pay({{node.Receive(), COIN}});
    // Mined through the builder, so the wallet does not hear of it by itself. The test can then
    // deliver the same block by hand under different conditions.
    const auto block = node.m_builder.Mine({pay});
    const uint256 hash{block->GetHash()};
    interfaces::BlockInfo info{hash};
    // The description holds plain pointers into the block, so the block must stay alive as long as
    // the description is used.
    info.prev_hash = &block->hashPrevBlock;
    info.height = node.m_builder.TipHeight();
    info.data = block.get();
    // Equal to the block's own time, which makes the birth time limits below exact to the second.
    info.max_chain_time = block->nTime;

    // The background chainstate's block changes nothing at all.
    w.blockConnected(ChainstateRole::BACKGROUND, info);
    {
        std::lock_guard<RecursiveMutex> lock(w.m_wallet_mutex);
        EXPECT_NE(w.m_last_block_processed_hash, hash);
    }
    // Keys born more than four hours after the block: only the last block moves.
    w.m_earliest_key_time = block->nTime + 14'401;
    // 14401 seconds is one more than four hours, so the block lies just before the limit. Its
    // height is recorded but its transactions are not looked at.
    w.blockConnected(ChainstateRole::NORMAL, info);
    {
        std::lock_guard<RecursiveMutex> lock(w.m_wallet_mutex);
        EXPECT_EQ(w.m_last_block_processed_hash, hash);
        EXPECT_EQ(w.m_last_block_processed_height, info.height);
        EXPECT_EQ(w.GetWalletTx(pay->GetHash().ToUint256()), nullptr);
    }
    // Exactly four hours: taken.
    w.m_earliest_key_time = block->nTime + 14'400;
    // At 14400 seconds the block is on the limit and is scanned. The wallet takes the same block a
    // second time and now finds the payment at index 1.
    w.blockConnected(ChainstateRole::NORMAL, info);
    EXPECT_EQ(node.State(pay), Confirmed(hash, info.height, 1));
}

TEST(WalletTrack, MarkReplaced)
{
    TrackNode node;
    CWallet& w = node.W();
    const auto in_pool = node.Pay({{node.Receive(), COIN}});
    ASSERT_TRUE(node.Broadcast(in_pool));
    const auto gone = node.Pay({{node.Receive(), COIN}});
    // Recorded as being in the pool without ever being broadcast, so the record and the real pool
    // disagree until MarkReplaced looks.
    ASSERT_TRUE(w.AddToWallet(gone, TxStateInMempool{}));
    // Any id will do, as it is only stored as a note and no such transaction has to exist.
    const uint256 replacement{uint256::ONE};
    TxNotifications notes{w};
    EXPECT_TRUE(w.MarkReplaced(in_pool->GetHash().ToUint256(), replacement));
    EXPECT_EQ(node.State(in_pool), "InMempool");
    // Not in the pool: no longer in the pool state; a refused write still notifies.
    node.Faults().refused_writes = {"tx"};
    // False reports the failed write, yet the record in memory has changed: the checks below find
    // the new state and the replacement note.
    EXPECT_FALSE(w.MarkReplaced(gone->GetHash().ToUint256(), replacement));
    node.Faults().refused_writes.clear();
    EXPECT_EQ(node.State(gone), "Inactive (abandoned=0)");
    // One notification from each call, the successful one and the refused one.
    EXPECT_EQ(notes.Count(CT_UPDATED), 2);
    EXPECT_EQ(node.Record(gone)->mapValue.at("replaced_by_txid"), replacement.ToString());
}

TEST(WalletTrack, FlushesWriteTheLocatorUnlessAttaching)
{
    TrackNode node;
    CWallet& w = node.W();
    // The locator record's value: a version, then the hashes from the tip down.
    const auto stored = [&] {
        const std::string name{"bestblock_nomerkle"};
        // The key starts with the length of the name: "bestblock_nomerkle" has 18 characters,
        // which is 12 in hexadecimal, and the name itself follows.
        const std::string key{"12" + HexStr(MakeUCharSpan(name))};
        return TrimString(wallet_test::SqlOnCopy(node.File(), "select hex(value) from main where key = x'" + key + "';"));
    };
    const auto flush = [&] {
        {
            // Flushing the chain state requires the main lock. It is released before the events
            // are waited for.
            std::lock_guard<RecursiveMutex> lock{cs_main};
            node.Cs().ForceFlushStateToDisk();
        }
        // The wallet learns of the flush through a queued event, so the file may be read only
        // after the queue has run.
        node.SyncEvents();
    };
    // The hash is compared in stored byte order, as HexStr gives it, not in the reversed order
    // used for display. Upper case matches the output of SQL's hex function.
    const auto holds_tip = [&](const std::string& value) { return value.find(ToUpper(HexStr(node.TipHash()))) != std::string::npos; };

    node.MineEmpty(1);
    flush();
    EXPECT_TRUE(holds_tip(stored()));
    const std::string before{stored()};
    w.m_attaching_to_chain = true;
    node.MineEmpty(1);
    // The tip has moved on, so a write here would change the stored value; the flag alone holds it
    // back.
    flush();
    EXPECT_EQ(stored(), before);
    w.m_attaching_to_chain = false;
    // The flag is cleared first, so that the background role is the only possible reason for the
    // locator staying unchanged.
    w.chainStateFlushed(ChainstateRole::BACKGROUND, node.Chain().getTipLocator());
    EXPECT_EQ(stored(), before);
    flush();
    EXPECT_TRUE(holds_tip(stored()));
    // The tip time is taken on each new tip.
    const int64_t now{node.Tip()->GetBlockTime() + 1000};
    // A thousand seconds after the tip, to set the moment of arrival apart from the time of the
    // earlier block.
    SetMockTime(now);
    node.MineEmpty(1);
    EXPECT_EQ(w.m_tip_received_time.load(), now);
}
