/*
 * Builds the JSON answers of the wallet's history commands: recent transactions, one transaction,
 * changes since a block, totals received by address or by label, and the abandoning of a
 * transaction. A command first waits for the wallet to catch up with the chain, then takes the
 * wallet mutex and reads the transaction maps under it. ListTxEntriesInto turns one transaction
 * into its send and receive entries and calls WalletTxToJSON for the keys that describe the
 * transaction itself; gettransaction calls WalletTxToJSON once for its outer object instead.
 * ListReceived works separately, summing outputs by destination before it consults the address
 * book.
 */
#include <wallet/rpc/transactions.h>

#include <core_io.h>
#include <interfaces/chain.h>
#include <key_io.h>
#include <policy/feerate.h>
#include <policy/rbf.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <util/check.h>
#include <wallet/receive.h>
#include <wallet/rpc/util.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>

#include <algorithm>
#include <limits>
#include <list>
#include <map>
#include <mutex>

using interfaces::FoundBlock;

namespace wallet {
namespace {
using Type = RPCArg::Type;
using RType = RPCResult::Type;
using WalletLock = std::lock_guard<RecursiveMutex>;

// Given as default text rather than a default value, because the default depends on the wallet the
// request names; ParseIncludeWatchonly receives that wallet for the same reason.
const std::string WATCHONLY_HINT{"true for watch-only wallets, otherwise false"};
const std::string EXAMPLE_TXID{"1075db55d416d3ca199f55b6084e2115b9345e16c5cf302fc80e9d5fbf5d48d"};

// Only the inactive state carries the abandoned flag. For a transaction in another state get_if
// yields null and the answer is false, so the flag is not read through a null pointer.
bool IsAbandoned(const CWalletTx& wtx)
{
    const auto* inactive = std::get_if<TxStateInactive>(&wtx.m_state);
    return inactive && inactive->abandoned;
}

/** The listing entries of one transaction into any sequence that takes push_back: listtransactions
 *  gathers into a plain vector it then reverses. */
template <typename Out>
void ListTxEntriesInto(const CWallet& wallet, const CWalletTx& wtx, int min_depth, bool long_form, Out& ret, const isminefilter& filter,
                       const std::optional<std::string>& filter_label, bool include_change, ParentDescriptors& parents) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex)
{
    // Left unset here and filled by CachedTxGetAmounts together with the two lists, so it must not
    // be read before that call.
    CAmount fee;
    std::list<COutputEntry> received;
    std::list<COutputEntry> sent;
    CachedTxGetAmounts(wallet, wtx, received, sent, fee, filter, include_change);

    // When the transaction spends watch-only funds, its entries are all marked, whoever they pay.
    // Otherwise the lambda below decides for each destination, so one transaction can yield both
    // marked and unmarked entries.
    const bool involves_watchonly{CachedTxIsFromMe(wallet, wtx, ISMINE_WATCH_ONLY)};
    const auto watchonly = [&](const CTxDestination& dest) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex) { return involves_watchonly || (wallet.IsMine(dest) & ISMINE_WATCH_ONLY); };
    const bool abandoned{IsAbandoned(wtx)};

    // A label filter asks for incoming payments, so it drops the send entries altogether. Sends
    // are also written before the depth test further down: a conflicted transaction with negative
    // depth still shows its sends while its receive entries are left out at a min_depth of 0.
    if (!filter_label.has_value()) {
        for (const COutputEntry& s : sent) {
            UniValue entry(UniValue::VType::Object);
            if (watchonly(s.destination)) entry.pushKV("involvesWatchonly", true);
            PushAddressIfValid(entry, s.destination);
            entry.pushKV("category", "send");
            // Outgoing amounts and the fee are negated, so that a sum over entries moves the right
            // way: a payment of 3 with a fee of 0.1 is listed as amount -3 and fee -0.1. The whole
            // fee is repeated on each send entry of the transaction, so adding it up over entries
            // counts it more than once.
            entry.pushKV("amount", ValueFromAmount(-s.amount));
            if (const CAddressBookEntry* book = wallet.FindAddressBookEntry(s.destination)) entry.pushKV("label", book->GetLabel());
            entry.pushKV("vout", s.vout);
            entry.pushKV("fee", ValueFromAmount(-fee));
            // In the long form the description keys come before "abandoned" here, while the
            // receive entries below write "abandoned" first. Clients see this key order in the
            // output, so moving a line changes the answer.
            if (long_form) WalletTxToJSON(wallet, wtx, entry);
            entry.pushKV("abandoned", abandoned);
            ret.push_back(std::move(entry));
        }
    }

    const int depth{wallet.GetTxDepthInMainChain(wtx)};
    // The depth limit covers receive entries only. Callers pass 0 to leave out conflicted
    // transactions, or a very low number to let them through.
    if (received.empty() || depth < min_depth) return;
    for (const COutputEntry& r : received) {
        const CAddressBookEntry* book = wallet.FindAddressBookEntry(r.destination);
        // An output without an address book entry is compared as if its label were empty, yet its
        // entry gets no "label" key further down. A missing key therefore means no book entry, and
        // an empty string means an entry whose label is empty.
        const std::string label{book ? book->GetLabel() : ""};
        if (filter_label.has_value() && label != *filter_label) continue;
        UniValue entry(UniValue::VType::Object);
        if (watchonly(r.destination)) entry.pushKV("involvesWatchonly", true);
        PushAddressIfValid(entry, r.destination);
        // Takes the script from the transaction's own output rather than rebuilding it from the
        // destination. The checked at() throws if the index does not fit the outputs instead of
        // reading beyond them.
        parents.Push(wtx.m_tx->vout.at(r.vout).scriptPubKey, entry);
        if (wtx.IsCoinBase()) {
            // Tested before maturity, because a coinbase outside the main chain has no depth to
            // mature from. Depth 0 gives "orphan", depth 5 gives "immature", and a depth past the
            // maturity limit gives "generate".
            if (depth < 1) {
                entry.pushKV("category", "orphan");
            } else if (wallet.IsTxImmatureCoinBase(wtx)) {
                entry.pushKV("category", "immature");
            } else {
                entry.pushKV("category", "generate");
            }
        } else {
            entry.pushKV("category", "receive");
        }
        entry.pushKV("amount", ValueFromAmount(r.amount));
        if (book) entry.pushKV("label", label);
        entry.pushKV("vout", r.vout);
        entry.pushKV("abandoned", abandoned);
        if (long_form) WalletTxToJSON(wallet, wtx, entry);
        // The entry is moved, so it must be complete by this point. Both a JSON array and a plain
        // vector accept this call, which is all the template asks of its output type.
        ret.push_back(std::move(entry));
    }
}

/** The keys of one listing entry, shared by the listing commands' result documentation. */
std::vector<RPCResult> ListingEntryResults(bool with_label_at_end)
{
    // The flag only chooses where "label" stands among the documented keys: after "amount" for
    // listtransactions, at the very end for listsinceblock. Both commands get their entries from
    // ListTxEntriesInto, so a key added there belongs in this list as well.
    std::vector<RPCResult> results{
        {RType::BOOL, "involvesWatchonly", /*optional=*/true, "Only returns true if imported addresses were involved in transaction."},
        {RType::STR, "address", /*optional=*/true, "The address of the transaction (not returned if the output does not have an address, e.g. OP_RETURN null data)."},
        {RType::STR, "category", "The transaction category.\n"
                                 "\"send\"                  Transactions sent.\n"
                                 "\"receive\"               Non-coinbase transactions received.\n"
                                 "\"generate\"              Coinbase transactions received with more than 100 confirmations.\n"
                                 "\"immature\"              Coinbase transactions received with 100 or fewer confirmations.\n"
                                 "\"orphan\"                Orphaned coinbase transactions received."},
        {RType::AMOUNT, "amount", "The amount in " + CURRENCY_UNIT + ". This is negative for the 'send' category, and is positive\n"
                                  "for all other categories"},
    };
    if (!with_label_at_end) results.push_back({RType::STR, "label", /*optional=*/true, "A comment for the address/transaction, if any"});
    results.push_back({RType::NUM, "vout", "the vout value"});
    results.push_back({RType::AMOUNT, "fee", /*optional=*/true, "The amount of the fee in " + CURRENCY_UNIT + ". This is negative and only available for the\n"
                                                               "'send' category of transactions."});
    // The loop keeps the returned vector alive until it ends, so its elements can be moved out one
    // by one instead of copied.
    for (RPCResult& r : TransactionDescriptionResults()) results.push_back(std::move(r));
    results.push_back({RType::BOOL, "abandoned", "'true' if the transaction has been abandoned (inputs are respendable)."});
    if (with_label_at_end) results.push_back({RType::STR, "label", /*optional=*/true, "A comment for the address/transaction, if any"});
    return results;
}

} // namespace

// Leaves the entry untouched when the destination has no address form, as with a data-carrying
// output. Readers of an entry therefore have to treat "address" as optional.
void PushAddressIfValid(UniValue& entry, const CTxDestination& dest)
{
    if (IsValidDestination(dest)) entry.pushKV("address", EncodeDestination(dest));
}

// Appends the keys that hold for the transaction as a whole, not for a single output, to an object
// the caller has already started. It reads wallet state and asks the chain interface as well, so
// callers in this code hold the wallet mutex around it.
void WalletTxToJSON(const CWallet& wallet, const CWalletTx& wtx, UniValue& entry)
{
    interfaces::Chain& chain = wallet.chain();
    // Positive for a transaction in the main chain, 0 for an unconfirmed one and negative for one
    // in conflict with a confirmed block. The same number decides below whether replaceability is
    // looked up at all.
    const int confirms{wallet.GetTxDepthInMainChain(wtx)};
    entry.pushKV("confirmations", confirms);
    if (wtx.IsCoinBase()) entry.pushKV("generated", true);
    // The block keys and "trusted" exclude each other: a confirmed transaction has a hash, height,
    // index and time, while one in any other state has only the trust verdict. The choice follows
    // the stored state, not the number of confirmations.
    if (const auto* conf = std::get_if<TxStateConfirmed>(&wtx.m_state)) {
        entry.pushKV("blockhash", conf->confirmed_block_hash.GetHex());
        entry.pushKV("blockheight", conf->confirmed_block_height);
        entry.pushKV("blockindex", conf->index_in_block);
        int64_t block_time;
        // The lookup fills block_time through the FoundBlock request, and the variable has no
        // value before that. If the chain does not know the block, CHECK_NONFATAL throws an
        // internal error, so the command fails rather than reporting an unset time.
        CHECK_NONFATAL(chain.findBlock(conf->confirmed_block_hash, FoundBlock().time(block_time)));
        entry.pushKV("blocktime", block_time);
    } else {
        entry.pushKV("trusted", CachedTxIsTrusted(wallet, wtx));
    }
    entry.pushKV("txid", wtx.GetHash().GetHex());
    entry.pushKV("wtxid", wtx.m_tx->GetWitnessHash().GetHex());
    UniValue conflicts(UniValue::VType::Array);
    // Wallet conflicts are worked out by the wallet on request, while the mempool conflicts below
    // are a set kept on the transaction record. Both keys are written even when empty, so clients
    // can rely on finding an array.
    for (const uint256& conflict : wallet.GetTxConflicts(wtx)) conflicts.push_back(conflict.GetHex());
    entry.pushKV("walletconflicts", std::move(conflicts));
    UniValue mempool_conflicts(UniValue::VType::Array);
    for (const uint256& conflict : wtx.m_mempool_conflicts) mempool_conflicts.push_back(conflict.GetHex());
    entry.pushKV("mempoolconflicts", std::move(mempool_conflicts));
    entry.pushKV("time", wtx.GetTxTime());
    entry.pushKV("timereceived", int64_t{wtx.nReceivedTime});

    // A confirmed transaction can no longer be replaced, whatever its inputs signal.
    std::string replaceable{"no"};
    // Includes negative depths, so a conflicted transaction is looked up too. The default "no"
    // stays for any state other than the two tested here, and "unknown" means the chain interface
    // could not determine the answer.
    if (confirms <= 0) {
        const ReplaceabilityState state{chain.isRBFOptIn(*wtx.m_tx)};
        if (state == ReplaceabilityState::REPLACEABLE) {
            replaceable = "yes";
        } else if (state == ReplaceabilityState::UNDETERMINED) {
            replaceable = "unknown";
        }
    }
    entry.pushKV("vip125-replaceable", replaceable);

    // Replacing insertion: a stored note named like a key above takes that key's place.
    for (const auto& [key, value] : wtx.mapValue) entry.pushKV(key, value);
}

// The form for JSON arrays, usable from outside this unit; the template does the work. The caller
// holds the wallet mutex and passes one ParentDescriptors object, which the commands here create
// once and share across all the transactions they list.
void ListTxEntries(const CWallet& wallet, const CWalletTx& wtx, int min_depth, bool long_form, UniValue& ret, const isminefilter& filter,
                   const std::optional<std::string>& filter_label, bool include_change, ParentDescriptors& parents)
{
    ListTxEntriesInto(wallet, wtx, min_depth, long_form, ret, filter, filter_label, include_change, parents);
}

// Describes what WalletTxToJSON writes, for the help of the listing commands and of
// gettransaction. Keys such as "comment", "to" and "replaced_by_txid" have no line of their own in
// that function; there they can only come from its loop over mapValue.
std::vector<RPCResult> TransactionDescriptionResults()
{
    return {
        {RType::NUM, "confirmations", "The number of confirmations for the transaction. Negative confirmations means the\n"
                                      "transaction conflicted that many blocks ago."},
        {RType::BOOL, "generated", /*optional=*/true, "Only present if the transaction's only input is a coinbase one."},
        {RType::BOOL, "trusted", /*optional=*/true, "Whether we consider the transaction to be trusted and safe to spend from.\n"
                                                    "Only present when the transaction has 0 confirmations (or negative confirmations, if conflicted)."},
        {RType::STR_HEX, "blockhash", /*optional=*/true, "The block hash containing the transaction."},
        {RType::NUM, "blockheight", /*optional=*/true, "The block height containing the transaction."},
        {RType::NUM, "blockindex", /*optional=*/true, "The index of the transaction in the block that includes it."},
        {RType::TIMESTAMP, "blocktime", /*optional=*/true, "The block time expressed in " + UNIX_EPOCH_TIME + "."},
        {RType::STR_HEX, "txid", "The transaction id."},
        {RType::STR_HEX, "wtxid", "The hash of serialized transaction, including witness data."},
        {RType::ARR, "walletconflicts", "Confirmed transactions that have been detected by the wallet to conflict with this transaction.",
         {{RType::STR_HEX, "txid", "The transaction id."}}},
        {RType::STR_HEX, "replaced_by_txid", /*optional=*/true, "Only if 'category' is 'send'. The txid if this tx was replaced."},
        {RType::STR_HEX, "replaces_txid", /*optional=*/true, "Only if 'category' is 'send'. The txid if this tx replaces another."},
        {RType::ARR, "mempoolconflicts", "Transactions in the mempool that directly conflict with either this transaction or an ancestor transaction",
         {{RType::STR_HEX, "txid", "The transaction id."}}},
        {RType::STR, "to", /*optional=*/true, "If a comment to is associated with the transaction."},
        {RType::TIMESTAMP, "time", "The transaction time expressed in " + UNIX_EPOCH_TIME + "."},
        {RType::TIMESTAMP, "timereceived", "The time received expressed in " + UNIX_EPOCH_TIME + "."},
        {RType::STR, "comment", /*optional=*/true, "If a comment is associated with the transaction, only present if not empty."},
        {RType::STR, "vip125-replaceable", "(\"yes|no|unknown\") Whether this transaction signals VIP125 replaceability or has an unconfirmed ancestor signaling VIP125 replaceability.\n"
                                           "May be unknown for unconfirmed transactions not in the mempool because their unconfirmed ancestor data is incomplete."},
        {RType::ARR, "parent_descs", /*optional=*/true, "Only if 'category' is 'received'. List of parent descriptors for the output script of this coin.",
         {{RType::STR, "desc", "The descriptor string."}}},
    };
}

// Collects entries from the newest transaction backwards, cuts out the requested page and returns
// it oldest first. Counting is by entries, not transactions, so one transaction with several
// outputs can fill several places or be split between two pages.
RPCHelpMan listtransactions()
{
    return RPCHelpMan{
        "listtransactions",
        "\nIf a label name is provided, this will return only incoming transactions paying to addresses with the specified label.\n"
        "\nReturns up to 'count' most recent transactions skipping the first 'from' transactions.\n",
        {
            {"label|dummy", Type::STR, RPCArg::Optional::OMITTABLE, "If set, should be a valid label name to return only incoming transactions\n"
                                                                    "with the specified label, or \"*\" to disable filtering and return all transactions."},
            {"count", Type::NUM, RPCArg::Default{10}, "The number of transactions to return"},
            {"skip", Type::NUM, RPCArg::Default{0}, "The number of transactions to skip"},
            {"include_watchonly", Type::BOOL, RPCArg::DefaultText{WATCHONLY_HINT}, "Include transactions to watch-only addresses (see 'importaddress')"},
        },
        RPCResult{RType::ARR, "", "", {{RType::OBJ, "", "", ListingEntryResults(/*with_label_at_end=*/false)}}},
        RPCExamples{"\nList the most recent 10 transactions in the systems\n" + HelpExampleCli("listtransactions", "") +
                    "\nList transactions 100 to 120\n" + HelpExampleCli("listtransactions", "\"*\" 20 100") +
                    "\nAs a JSON-RPC call\n" + HelpExampleRpc("listtransactions", "\"*\", 20, 100")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // The shared pointer keeps the wallet alive for the whole command; the reference below
            // is only a shorthand and must not outlive it.
            const std::shared_ptr<const CWallet> pwallet = GetWalletForJSONRPCRequest(request);
            const CWallet& wallet = *pwallet;
            // The answer covers at least every block the caller may have seen.
            wallet.BlockUntilSyncedToCurrentChain();

            std::optional<std::string> filter_label;
            // Null and "*" both mean no filter, which leaves filter_label unset. An empty label is
            // refused, since ListTxEntriesInto would otherwise take it as a real filter that
            // matches unlabelled outputs and hides all sends.
            if (!request.params[0].isNull() && request.params[0].get_str() != "*") {
                filter_label = LabelFromValue(request.params[0]);
                if (filter_label->empty()) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Label argument must be a valid label name or \"*\".");
            }
            // getInt throws when the number does not fit an int, so only the sign is left to
            // check. The checks come after all four arguments have been read, so a wrong type in a
            // later argument is reported before a negative count.
            const int count{request.params[1].isNull() ? 10 : request.params[1].getInt<int>()};
            const int skip{request.params[2].isNull() ? 0 : request.params[2].getInt<int>()};
            isminefilter filter{ISMINE_SPENDABLE};
            if (ParseIncludeWatchonly(request.params[3], wallet)) filter |= ISMINE_WATCH_ONLY;
            if (count < 0) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Negative count");
            if (skip < 0) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Negative from");

            // Newest first; the walk stops once count + skip entries are held, so a short page
            // reads only the newest records.
            std::vector<UniValue> collected;
            // Added in 64 bits, because both values may be as large as an int allows: 2147483647
            // plus 1 would overflow an int.
            const int64_t wanted{int64_t{count} + skip};
            {
                // The lock covers only the walk. The collected entries are independent JSON
                // values, so the page below is cut and reversed without holding up other users of
                // the wallet.
                WalletLock lock(wallet.m_wallet_mutex);
                ParentDescriptors parents{wallet};
                for (auto it = wallet.m_txs_by_order.rbegin(); it != wallet.m_txs_by_order.rend(); ++it) {
                    ListTxEntriesInto(wallet, *it->second, /*min_depth=*/0, /*long_form=*/true, collected, filter, filter_label, /*include_change=*/false, parents);
                    // Tested after a whole transaction has been added, so the vector can hold more
                    // than wanted, and at least one transaction is read even when count and skip
                    // are both 0. The clamping below deals with the surplus.
                    if (static_cast<int64_t>(collected.size()) >= wanted) break;
                }
            }

            const size_t n{collected.size()};
            // Both bounds are clamped to what was collected, so a skip beyond the end gives an
            // empty page and n - from cannot wrap below zero. With 4 entries, skip 1 and count 2,
            // from is 1 and take is 2. With skip 9, from is 4 and take is 0.
            const size_t from{std::min<size_t>(skip, n)};
            const size_t take{std::min<size_t>(count, n - from)};
            UniValue result(UniValue::VType::Array);
            result.reserve(take);
            // Runs backwards to turn newest first into oldest first; in the example it emits
            // collected[2], then collected[1]. The index is held one above the element, because an
            // unsigned counter going down to from itself could not pass below 0. Reversal also
            // applies within a transaction, so its receive entries come before its sends.
            for (size_t i = from + take; i > from; --i) result.push_back(std::move(collected[i - 1]));
            return result;
        },
    };
}

// Answers for one transaction: the net effect on the wallet, the shared description keys, the
// entries of its outputs under "details", and the raw transaction. The lookup and all amounts
// happen under one lock, so they describe the same state.
RPCHelpMan gettransaction()
{
    return RPCHelpMan{
        "gettransaction",
        "\nGet detailed information about in-wallet transaction <txid>\n",
        {
            {"txid", Type::STR, RPCArg::Optional::REQUIRED, "The transaction id"},
            {"include_watchonly", Type::BOOL, RPCArg::DefaultText{WATCHONLY_HINT}, "Whether to include watch-only addresses in balance calculation and details[]"},
            {"verbose", Type::BOOL, RPCArg::Default{false}, "Whether to include a `decoded` field containing the decoded transaction (equivalent to RPC decoderawtransaction)"},
        },
        RPCResult{RType::OBJ, "", "", [] {
                      // Built in a lambda that is called on the spot, because the shared
                      // description keys have to be spliced between the command's own keys, which
                      // a plain initializer list cannot do.
                      std::vector<RPCResult> results{
                          {RType::AMOUNT, "amount", "The amount in " + CURRENCY_UNIT},
                          {RType::AMOUNT, "fee", /*optional=*/true, "The amount of the fee in " + CURRENCY_UNIT + ". This is negative and only available for the\n"
                                                                     "'send' category of transactions."},
                      };
                      for (RPCResult& r : TransactionDescriptionResults()) results.push_back(std::move(r));
                      results.push_back({RType::ARR, "details", "", {{RType::OBJ, "", "", {
                          {RType::BOOL, "involvesWatchonly", /*optional=*/true, "Only returns true if imported addresses were involved in transaction."},
                          {RType::STR, "address", /*optional=*/true, "The address involved in the transaction."},
                          {RType::STR, "category", "The transaction category.\n"
                                                   "\"send\"                  Transactions sent.\n"
                                                   "\"receive\"               Non-coinbase transactions received.\n"
                                                   "\"generate\"              Coinbase transactions received with more than 100 confirmations.\n"
                                                   "\"immature\"              Coinbase transactions received with 100 or fewer confirmations.\n"
                                                   "\"orphan\"                Orphaned coinbase transactions received."},
                          {RType::AMOUNT, "amount", "The amount in " + CURRENCY_UNIT},
                          {RType::STR, "label", /*optional=*/true, "A comment for the address/transaction, if any"},
                          {RType::NUM, "vout", "the vout value"},
                          {RType::AMOUNT, "fee", /*optional=*/true, "The amount of the fee in " + CURRENCY_UNIT + ". This is negative and only available for the \n"
                                                                     "'send' category of transactions."},
                          {RType::BOOL, "abandoned", "'true' if the transaction has been abandoned (inputs are respendable)."},
                          {RType::ARR, "parent_descs", /*optional=*/true, "Only if 'category' is 'received'. List of parent descriptors for the output script of this coin.",
                           {{RType::STR, "desc", "The descriptor string."}}},
                      }}}});
                      results.push_back({RType::STR_HEX, "hex", "Raw data for transaction"});
                      results.push_back({RType::OBJ, "decoded", /*optional=*/true, "The decoded transaction (only present when `verbose` is passed)",
                                         {{RType::ELLIPSIS, "", "Equivalent to the RPC decoderawtransaction method, or the RPC getrawtransaction method when `verbose` is passed."}}});
                      results.push_back(LAST_PROCESSED_BLOCK_RESULT);
                      return results;
                  }()},
        RPCExamples{HelpExampleCli("gettransaction", "\"" + EXAMPLE_TXID + "\"") +
                    HelpExampleCli("gettransaction", "\"" + EXAMPLE_TXID + "\" true") +
                    HelpExampleCli("gettransaction", "\"" + EXAMPLE_TXID + "\" false true") +
                    HelpExampleRpc("gettransaction", "\"" + EXAMPLE_TXID + "\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<const CWallet> pwallet = GetWalletForJSONRPCRequest(request);
            const CWallet& wallet = *pwallet;
            // The wait comes before the lock is taken, so the mutex is not held while the wallet
            // catches up. Keep this order when changing any of the commands.
            wallet.BlockUntilSyncedToCurrentChain();
            WalletLock lock(wallet.m_wallet_mutex);

            const uint256 hash{ParseHashV(request.params[0], "txid")};
            isminefilter filter{ISMINE_SPENDABLE};
            if (ParseIncludeWatchonly(request.params[1], wallet)) filter |= ISMINE_WATCH_ONLY;
            const bool verbose{request.params[2].isNull() ? false : request.params[2].get_bool()};

            UniValue entry(UniValue::VType::Object);
            const auto it = wallet.mapWallet.find(hash);
            // The iterator must be tested before the reference is taken from it. The exception
            // also leaves the scope of the lock, which releases it.
            if (it == wallet.mapWallet.end()) throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, "Invalid or non-wallet transaction id");
            const CWalletTx& wtx = it->second;

            // Credit is what the outputs bring to the wallet and debit is what the inputs take
            // from it, both under the same filter. Including watch-only funds therefore changes
            // the amount and the fee as well as the details.
            const CAmount credit{CachedTxGetCredit(wallet, wtx, filter)};
            const CAmount debit{CachedTxGetDebit(wallet, wtx, filter)};
            const bool from_me{CachedTxIsFromMe(wallet, wtx, filter)};
            // Output value minus debit, so the fee is negative for a sender. Spending 10 to pay 3
            // and get 6.9 back gives 9.9 - 10 = -0.1; the amount is then 6.9 - 10 + 0.1 = -3, the
            // payment without its fee. For an incoming payment of 2 with no debit the fee is 0 and
            // the amount is 2.
            const CAmount fee{from_me ? wtx.m_tx->GetValueOut() - debit : 0};
            entry.pushKV("amount", ValueFromAmount(credit - debit - fee));
            if (from_me) entry.pushKV("fee", ValueFromAmount(fee));

            WalletTxToJSON(wallet, wtx, entry);
            UniValue details(UniValue::VType::Array);
            ParentDescriptors parents{wallet};
            // Uses the short form, because the outer object already carries the transaction's
            // description keys and the detail entries would only repeat them. Without a label
            // filter both sends and receives are listed, and change is left out.
            ListTxEntries(wallet, wtx, /*min_depth=*/0, /*long_form=*/false, details, filter, /*filter_label=*/std::nullopt, /*include_change=*/false, parents);
            entry.pushKV("details", std::move(details));
            entry.pushKV("hex", EncodeHexTx(*wtx.m_tx));
            if (verbose) {
                UniValue decoded(UniValue::VType::Object);
                // The raw hex is left out of the decoded object since "hex" already stands beside
                // it. No undo data is passed, so the decoding works from the transaction alone.
                TxToUniv(*wtx.m_tx, /*block_hash=*/uint256(), decoded, /*include_hex=*/false, /*txundo=*/nullptr, TxVerbosity::SHOW_DETAILS);
                entry.pushKV("decoded", std::move(decoded));
            }
            AppendLastProcessedBlock(entry, wallet);
            return entry;
        },
    };
}

// The one command here that changes the wallet, which is why it takes a non-const pointer. Success
// is a null result; an unknown id, an ineligible transaction and a failed write each give an error
// of their own.
RPCHelpMan abandontransaction()
{
    return RPCHelpMan{
        "abandontransaction",
        "\nMark in-wallet transaction <txid> as abandoned\n"
        "This will mark this transaction and all its in-wallet descendants as abandoned which will allow\n"
        "for their inputs to be respent.  It can be used to replace \"stuck\" or evicted transactions.\n"
        "It only works on transactions which are not included in a block and are not currently in the mempool.\n"
        "It has no effect on transactions which are already abandoned.\n",
        {
            {"txid", Type::STR_HEX, RPCArg::Optional::REQUIRED, "The transaction id"},
        },
        RPCResult{RType::JSON_NULL, "", ""},
        RPCExamples{HelpExampleCli("abandontransaction", "\"" + EXAMPLE_TXID + "\"") + HelpExampleRpc("abandontransaction", "\"" + EXAMPLE_TXID + "\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet = GetWalletForJSONRPCRequest(request);
            CWallet& wallet = *pwallet;
            wallet.BlockUntilSyncedToCurrentChain();
            WalletLock lock(wallet.m_wallet_mutex);

            const uint256 hash{ParseHashV(request.params[0], "txid")};
            // Separates an unknown id from a known transaction that may not be abandoned, which
            // gets a different text below. The lock is held from this test through the change, so
            // the record cannot disappear in between.
            if (!wallet.mapWallet.count(hash)) throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, "Invalid or non-wallet transaction id");
            // Declared outside the try block because it is read after it. It is always set by
            // then: the call either returns a value or throws, and both the translated write error
            // and any other exception leave the command.
            bool abandoned;
            try {
                abandoned = wallet.AbandonTransaction(hash);
            } catch (const WalletWriteError& e) {
                throw JSONRPCError(RPC_ERR_WALLET, e.what());
            }
            if (!abandoned) throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, "Transaction not eligible for abandonment");
            return UniValue{};
        },
    };
}

// Lists what changed after a given block and returns a "lastblock" hash to pass in next time. When
// the given block has left the main chain, counting starts at the fork point, and the wallet's
// transactions from the abandoned branch are reported separately under "removed".
RPCHelpMan listsinceblock()
{
    return RPCHelpMan{
        "listsinceblock",
        "\nGet all transactions in blocks since block [blockhash], or all transactions if omitted.\n"
        "If \"blockhash\" is no longer a part of the main chain, transactions from the fork point onward are included.\n"
        "Additionally, if include_removed is set, transactions affecting the wallet which were removed are returned in the \"removed\" array.\n",
        {
            {"blockhash", Type::STR, RPCArg::Optional::OMITTABLE, "If set, the block hash to list transactions since, otherwise list all transactions."},
            {"target_confirmations", Type::NUM, RPCArg::Default{1}, "Return the nth block hash from the main chain. e.g. 1 would mean the best block hash. Note: this is not used as a filter, but only affects [lastblock] in the return value"},
            {"include_watchonly", Type::BOOL, RPCArg::DefaultText{WATCHONLY_HINT}, "Include transactions to watch-only addresses (see 'importaddress')"},
            {"include_removed", Type::BOOL, RPCArg::Default{true}, "Show transactions that were removed due to a reorg in the \"removed\" array\n"
                                                                   "(not guaranteed to work on pruned nodes)"},
            {"include_change", Type::BOOL, RPCArg::Default{false}, "Also add entries for change outputs.\n"},
            {"label", Type::STR, RPCArg::Optional::OMITTABLE, "Return only incoming transactions paying to addresses with the specified label.\n"},
        },
        RPCResult{RType::OBJ, "", "", {
            {RType::ARR, "transactions", "", {{RType::OBJ, "", "", ListingEntryResults(/*with_label_at_end=*/true)}}},
            {RType::ARR, "removed", /*optional=*/true, "<structure is the same as \"transactions\" above, only present if include_removed=true>\n"
                                                       "Note: transactions that were re-added in the active chain will appear as-is in this array, and may thus have a positive confirmation count.",
             {{RType::ELLIPSIS, "", ""}}},
            {RType::STR_HEX, "lastblock", "The hash of the block (target_confirmations-1) from the best block on the main chain, or the genesis hash if the referenced block does not exist yet. This is typically used to feed back into listsinceblock the next time you call it. So you would generally use a target_confirmations of say 6, so you will be continually re-notified of transactions until they've reached 6 confirmations plus any new ones"},
        }},
        RPCExamples{HelpExampleCli("listsinceblock", "") +
                    HelpExampleCli("listsinceblock", "\"000000000000000bacf66f7497b7dc45ef753ee9a7d38571037cdb1a57f663ad\" 6") +
                    HelpExampleRpc("listsinceblock", "\"000000000000000bacf66f7497b7dc45ef753ee9a7d38571037cdb1a57f663ad\", 6")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<const CWallet> pwallet = GetWalletForJSONRPCRequest(request);
            const CWallet& wallet = *pwallet;
            wallet.BlockUntilSyncedToCurrentChain();
            WalletLock lock(wallet.m_wallet_mutex);

            // Both set together: the fork height and the given block's own height.
            std::optional<int> height;
            std::optional<int> altheight;
            uint256 blockId;
            int target_confirms{1};
            isminefilter filter{ISMINE_SPENDABLE};

            // A null or empty hash leaves both heights unset, which later means list everything
            // and walk no branch.
            if (!request.params[0].isNull() && !request.params[0].get_str().empty()) {
                blockId = ParseHashV(request.params[0], "blockhash");
                // The optionals need a value before the call, because the lookup writes through
                // references to the contained ints. For a block still on the main chain the two
                // heights come out equal.
                height = int{};
                altheight = int{};
                if (!wallet.chain().findCommonAncestor(blockId, wallet.m_last_block_processed_hash, FoundBlock().height(*height), FoundBlock().height(*altheight))) {
                    throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, "Block not found");
                }
            }
            // There is no upper limit here: a target larger than the chain is cut down further
            // below, where the block is looked up.
            if (!request.params[1].isNull()) {
                target_confirms = request.params[1].getInt<int>();
                if (target_confirms < 1) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Invalid parameter");
            }
            if (ParseIncludeWatchonly(request.params[2], wallet)) filter |= ISMINE_WATCH_ONLY;
            const bool include_removed{request.params[3].isNull() || request.params[3].get_bool()};
            const bool include_change{!request.params[4].isNull() && request.params[4].get_bool()};
            std::optional<std::string> filter_label;
            // Unlike listtransactions, this command gives "*" no special meaning; leaving the
            // argument out is the way to list without a filter. A given label also removes the
            // send entries from both arrays.
            if (!request.params[5].isNull()) filter_label = LabelFromValue(request.params[5]);

            const int last_height{wallet.m_last_block_processed_height};
            // The number of confirmations the fork block has. With the last block at 105 and the
            // fork at 100 this is 6. The fork is never above the last processed block, so a real
            // value is at least 1 and cannot be mistaken for -1, which stands for no limit.
            const int depth{height ? last_height + 1 - *height : -1};

            UniValue transactions(UniValue::VType::Array);
            ParentDescriptors parents{wallet};
            for (const auto& [_, wtx] : wallet.mapWallet) {
                // In the example, depths 1 to 5 are blocks 105 down to 101, so the fork block with
                // its 6 confirmations is left out. Unconfirmed transactions have depth 0 and pass
                // whenever a block is given. The absolute value also admits transactions whose
                // conflicting block lies after the fork. The entries follow the order of the map,
                // not of time.
                if (depth == -1 || std::abs(wallet.GetTxDepthInMainChain(wtx)) < depth) {
                    ListTxEntries(wallet, wtx, /*min_depth=*/0, /*long_form=*/true, transactions, filter, filter_label, include_change, parents);
                }
            }

            // The given block's branch, walked down to just above the fork point.
            UniValue removed(UniValue::VType::Array);
            // With the given block at 103 and the fork at 100, this reads blocks 103, 102 and 101.
            // On the main chain the heights are equal and nothing is read. The first test skips
            // the disk reads altogether when the caller does not want the removed entries.
            while (include_removed && altheight && *altheight > *height) {
                CBlock block;
                // A block can be known to the chain while its data cannot be had, in which case it
                // comes back null; both cases count as a failure. The whole command then fails, so
                // the caller does not take a partial "removed" list for a complete one.
                if (!wallet.chain().findBlock(blockId, FoundBlock().data(block)) || block.IsNull()) {
                    throw JSONRPCError(RPC_ERR_INTERNAL, "Can't read block from disk");
                }
                for (const CTransactionRef& tx : block.vtx) {
                    const auto it = wallet.mapWallet.find(tx->GetHash().ToUint256());
                    if (it != wallet.mapWallet.end()) {
                        // Every received entry of the removed block counts, whatever its depth now.
                        ListTxEntries(wallet, it->second, /*min_depth=*/-100000000, /*long_form=*/true, removed, filter, filter_label, include_change, parents);
                    }
                }
                // Step to the parent and lower the height together: the loop ends on the height,
                // while the next read uses the hash.
                blockId = block.hashPrevBlock;
                --*altheight;
            }

            // With the last block at 105, a target of 1 gives height 105 and a target of 6 gives
            // height 100. A target of 500 is cut to 106 and gives height 0, the genesis block, so
            // the height below cannot become negative.
            const int target{std::min(target_confirms, last_height + 1)};
            uint256 lastblock;
            // Looks up from the wallet's last processed block, not from the node's tip, so
            // "lastblock" agrees with the transactions listed above even if the node has moved on.
            CHECK_NONFATAL(wallet.chain().findAncestorByHeight(wallet.m_last_block_processed_hash, last_height + 1 - target, FoundBlock().hash(lastblock)));

            UniValue result(UniValue::VType::Object);
            result.pushKV("transactions", std::move(transactions));
            if (include_removed) result.pushKV("removed", std::move(removed));
            result.pushKV("lastblock", lastblock.GetHex());
            return result;
        },
    };
}

namespace {
/** What one destination, or one label, received. */
struct ReceivedTally {
    // Starts at zero, so an address or label without payments can be reported from a fresh object,
    // as the include_empty option needs.
    CAmount amount{0};
    //! The smallest depth counted; the largest int while nothing was.
    int min_depth{std::numeric_limits<int>::max()};
    // Filled per address only; the totals by label leave it empty, and their result has no such
    // key.
    std::vector<uint256> txids;
    bool watchonly{false};
};

// Works in two passes: the first sums the wallet's outputs by destination, the second goes through
// the address book and reports the destinations found there. An address that received coins but
// has no book entry is therefore not listed, nor is one marked as change.
UniValue ListReceived(const CWallet& wallet, const UniValue& params, bool by_label, bool include_immature_coinbase) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex)
{
    const int min_depth{params[0].isNull() ? 1 : params[0].getInt<int>()};
    const bool include_empty{!params[1].isNull() && params[1].get_bool()};
    isminefilter filter{ISMINE_SPENDABLE};
    if (ParseIncludeWatchonly(params[2], wallet)) filter |= ISMINE_WATCH_ONLY;

    std::optional<CTxDestination> filtered_address;
    // by_label has to be tested first: in the label command position 3 holds the boolean for
    // immature coinbases, and get_str would throw on it.
    if (!by_label && !params[3].isNull() && !params[3].get_str().empty()) {
        if (!IsValidDestinationString(params[3].get_str())) throw JSONRPCError(RPC_ERR_WALLET, "address_filter parameter was invalid");
        filtered_address = DecodeDestination(params[3].get_str());
    }

    std::map<CTxDestination, ReceivedTally> tally;
    for (const auto& [_, wtx] : wallet.mapWallet) {
        const int depth{wallet.GetTxDepthInMainChain(wtx)};
        if (depth < min_depth) continue;
        // Applies whatever minimum the caller gives, so a minconf of 0 brings in unconfirmed
        // payments but no coinbase that is outside the main chain.
        if (wtx.IsCoinBase() && depth < 1) continue;
        if (wallet.IsTxImmatureCoinBase(wtx) && !include_immature_coinbase) continue;
        for (const CTxOut& txout : wtx.m_tx->vout) {
            CTxDestination address;
            // Outputs that do not map to one destination are skipped, as they could not be matched
            // with an address book entry later.
            if (!ExtractDestination(txout.scriptPubKey, address)) continue;
            if (filtered_address && !(address == *filtered_address)) continue;
            const isminefilter mine{wallet.IsMine(address)};
            if (!(mine & filter)) continue;
            // Creates the tally on the first matching output. It must come after all the tests
            // above, since an entry in the map means for the second pass that something was
            // received, and include_empty would no longer be consulted.
            ReceivedTally& item = tally[address];
            item.amount += txout.nValue;
            // The smallest depth belongs to the most recent payment: payments at depths 12 and 3
            // are reported as 3 confirmations.
            item.min_depth = std::min(item.min_depth, depth);
            // Added once per matching output, so a transaction that pays the same address with two
            // outputs contributes its id twice.
            item.txids.push_back(wtx.GetHash().ToUint256());
            if (mine & ISMINE_WATCH_ONLY) item.watchonly = true;
        }
    }

    UniValue ret(UniValue::VType::Array);
    std::map<std::string, ReceivedTally> label_tally;
    // Turns the starting value of min_depth, which remains when nothing was received, into 0
    // confirmations for the answer.
    const auto confirmations = [](int d) { return d == std::numeric_limits<int>::max() ? 0 : d; };
    // Handles one address book entry for both commands: it either writes a finished object for the
    // address or adds the tally to its label. The captures are references to locals, so it must
    // not be kept beyond this call.
    const auto visit = [&](const CTxDestination& address, const std::string& label, bool is_change) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex) {
        if (is_change) return;
        const auto it = tally.find(address);
        if (it == tally.end() && !include_empty) return;
        // Stands in for an address without payments, so that the code below needs no second path.
        // It lives until the end of this lambda, as long as the reference that may be bound to it.
        const ReceivedTally empty;
        const ReceivedTally& item = it == tally.end() ? empty : it->second;
        if (by_label) {
            ReceivedTally& sum = label_tally[label];
            sum.amount += item.amount;
            // An address without payments carries the largest int and so does not disturb the
            // minimum: a label with one address at depth 3 and one unused address stays at 3.
            sum.min_depth = std::min(sum.min_depth, item.min_depth);
            // The last entry of the label visited decides.
            sum.watchonly = item.watchonly;
            return;
        }
        UniValue obj(UniValue::VType::Object);
        if (item.watchonly) obj.pushKV("involvesWatchonly", true);
        obj.pushKV("address", EncodeDestination(address));
        obj.pushKV("amount", ValueFromAmount(item.amount));
        obj.pushKV("confirmations", confirmations(item.min_depth));
        obj.pushKV("label", label);
        UniValue txids(UniValue::VType::Array);
        for (const uint256& txid : item.txids) txids.push_back(txid.GetHex());
        obj.pushKV("txids", std::move(txids));
        ret.push_back(std::move(obj));
    };

    if (filtered_address) {
        // Change is excluded by the lookup itself, which is why visit can be told false. If the
        // address has no book entry, the answer is an empty array, not an error.
        if (const CAddressBookEntry* entry = wallet.FindAddressBookEntry(*filtered_address, /*allow_change=*/false)) {
            visit(*filtered_address, entry->GetLabel(), /*is_change=*/false);
        }
    } else {
        wallet.ForEachAddrBookEntry([&](const CTxDestination& address, const std::string& label, bool is_change, const std::optional<AddressPurpose>&) {
            // The callback type carries no lock annotation, so this assertion tells the thread
            // analysis that the mutex is held, which visit requires.
            AssertLockHeld(wallet.m_wallet_mutex);
            visit(address, label, is_change);
        });
    }

    if (by_label) {
        // Runs only after the whole address book has been visited, because several addresses may
        // share a label. The map is ordered, so the labels come out sorted.
        for (const auto& [label, item] : label_tally) {
            UniValue obj(UniValue::VType::Object);
            if (item.watchonly) obj.pushKV("involvesWatchonly", true);
            obj.pushKV("amount", ValueFromAmount(item.amount));
            obj.pushKV("confirmations", confirmations(item.min_depth));
            obj.pushKV("label", label);
            ret.push_back(std::move(obj));
        }
    }
    return ret;
}

// The common entry of both commands. They differ in where the immature coinbase flag stands, so
// its position is passed in and read here; ListReceived reads the remaining arguments from the
// same list.
UniValue ListReceivedCommand(const JSONRPCRequest& request, bool by_label, size_t immature_position)
{
    const std::shared_ptr<const CWallet> pwallet = GetWalletForJSONRPCRequest(request);
    const CWallet& wallet = *pwallet;
    wallet.BlockUntilSyncedToCurrentChain();
    const bool include_immature_coinbase{!request.params[immature_position].isNull() && request.params[immature_position].get_bool()};
    WalletLock lock(wallet.m_wallet_mutex);
    return ListReceived(wallet, request.params, by_label, include_immature_coinbase);
}
} // namespace

// Passes 4 as the position of the coinbase flag, because the address filter takes position 3.
// Inserting an argument before the flag means changing that number as well.
RPCHelpMan listreceivedbyaddress()
{
    return RPCHelpMan{
        "listreceivedbyaddress",
        "\nList balances by receiving address.\n",
        {
            {"minconf", Type::NUM, RPCArg::Default{1}, "The minimum number of confirmations before payments are included."},
            {"include_empty", Type::BOOL, RPCArg::Default{false}, "Whether to include addresses that haven't received any payments."},
            {"include_watchonly", Type::BOOL, RPCArg::DefaultText{WATCHONLY_HINT}, "Whether to include watch-only addresses (see 'importaddress')"},
            {"address_filter", Type::STR, RPCArg::Optional::OMITTABLE, "If present and non-empty, only return information on this address."},
            {"include_immature_coinbase", Type::BOOL, RPCArg::Default{false}, "Include immature coinbase transactions."},
        },
        RPCResult{RType::ARR, "", "", {{RType::OBJ, "", "", {
            {RType::BOOL, "involvesWatchonly", /*optional=*/true, "Only returns true if imported addresses were involved in transaction"},
            {RType::STR, "address", "The receiving address"},
            {RType::AMOUNT, "amount", "The total amount in " + CURRENCY_UNIT + " received by the address"},
            {RType::NUM, "confirmations", "The number of confirmations of the most recent transaction included"},
            {RType::STR, "label", "The label of the receiving address. The default label is \"\""},
            {RType::ARR, "txids", "", {{RType::STR_HEX, "txid", "The ids of transactions received with the address"}}},
        }}}},
        RPCExamples{HelpExampleCli("listreceivedbyaddress", "") + HelpExampleCli("listreceivedbyaddress", "6 true") +
                    HelpExampleCli("listreceivedbyaddress", "6 true true \"\" true") + HelpExampleRpc("listreceivedbyaddress", "6, true, true") +
                    HelpExampleRpc("listreceivedbyaddress", "6, true, true, \"" + EXAMPLE_ADDRESS[0] + "\", true")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue { return ListReceivedCommand(request, /*by_label=*/false, 4); },
    };
}

// Has no address filter, so the coinbase flag moves up to position 3. The first three arguments
// must keep the same order as in listreceivedbyaddress, since ListReceived reads them by position
// for both commands.
RPCHelpMan listreceivedbylabel()
{
    return RPCHelpMan{
        "listreceivedbylabel",
        "\nList received transactions by label.\n",
        {
            {"minconf", Type::NUM, RPCArg::Default{1}, "The minimum number of confirmations before payments are included."},
            {"include_empty", Type::BOOL, RPCArg::Default{false}, "Whether to include labels that haven't received any payments."},
            {"include_watchonly", Type::BOOL, RPCArg::DefaultText{WATCHONLY_HINT}, "Whether to include watch-only addresses (see 'importaddress')"},
            {"include_immature_coinbase", Type::BOOL, RPCArg::Default{false}, "Include immature coinbase transactions."},
        },
        RPCResult{RType::ARR, "", "", {{RType::OBJ, "", "", {
            {RType::BOOL, "involvesWatchonly", /*optional=*/true, "Only returns true if imported addresses were involved in transaction"},
            {RType::AMOUNT, "amount", "The total amount received by addresses with this label"},
            {RType::NUM, "confirmations", "The number of confirmations of the most recent transaction included"},
            {RType::STR, "label", "The label of the receiving address. The default label is \"\""},
        }}}},
        RPCExamples{HelpExampleCli("listreceivedbylabel", "") + HelpExampleCli("listreceivedbylabel", "6 true") + HelpExampleRpc("listreceivedbylabel", "6, true, true, true")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue { return ListReceivedCommand(request, /*by_label=*/true, 3); },
    };
}
} // namespace wallet
