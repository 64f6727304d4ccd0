/*
 * Answers wallet calls about received amounts, balances, unspent outputs and coin locks. Handlers
 * hold the wallet by shared pointer and read it under its mutex; all but listlockunspent first
 * wait for it to catch up with the chain, and only lockunspent changes it. Listing unspent coins
 * is the longest path: the arguments become a query, a walk over the wallet collects matching
 * coins, and ListUnspentEntries renders them one by one. It writes through a sink that builds
 * either a value tree or finished JSON text, so both forms share the same entry code.
 */
#include <wallet/rpc/coins.h>

#include <core_io.h>
#include <core_json.h>
#include <crypto/ripemd160.h>
#include <key_io.h>
#include <policy/feerate.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <script/descriptor.h>
#include <sync.h>
#include <util/check.h>
#include <util/hasher.h>
#include <util/moneystr.h>
#include <wallet/coincontrol.h>
#include <wallet/receive.h>
#include <wallet/rpc/util.h>
#include <wallet/spend.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace wallet {
namespace {
using Type = RPCArg::Type;
using RType = RPCResult::Type;
using WalletLock = std::lock_guard<RecursiveMutex>;

/** The value the wallet received at the scripts of an address, or of a label's own addresses,
 *  in transactions of the minimum depth: spent outputs count, and outputs the wallet paid to
 *  itself. */
CAmount GetReceivedTotal(const CWallet& wallet, const UniValue& params, bool by_label) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex)
{
    // Both forms of the call are reduced to a list of addresses, so that everything below is the
    // same for an address and for a label.
    std::vector<CTxDestination> addresses;
    if (by_label) {
        const std::string label{LabelFromValue(params[0])};
        // A label may cover several addresses. One that matches none is reported as unknown here,
        // so that it is not mistaken for a label whose addresses received nothing.
        addresses = wallet.ListAddrBookAddresses(CWallet::AddrBookFilter{label});
        if (addresses.empty()) throw JSONRPCError(RPC_ERR_WALLET, "Label not found in wallet");
    } else {
        const CTxDestination dest{DecodeDestination(params[0].get_str())};
        if (!IsValidDestination(dest)) throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, "Invalid Vorlent address");
        addresses.push_back(dest);
    }

    // Comparing output scripts saves decoding an address for each output of each transaction.
    // Being a set, it also holds a script once however many addresses lead to it.
    std::set<CScript> scripts;
    for (const CTxDestination& dest : addresses) {
        CScript script{GetScriptForDestination(dest)};
        // Scripts that are not the wallet's own are dropped one by one. A label that mixes own and
        // foreign addresses therefore still gives the total of the own ones, and the call is
        // refused only when none is left.
        if (wallet.IsMine(script)) scripts.insert(std::move(script));
    }
    if (scripts.empty()) throw JSONRPCError(RPC_ERR_WALLET, "Address not found in wallet");

    // With 0, unconfirmed transactions count as well. The default of 1 leaves them out.
    const int min_depth{params[1].isNull() ? 1 : params[1].getInt<int>()};
    const bool include_immature{!params[2].isNull() && params[2].get_bool()};

    CAmount total{0};
    for (const auto& [_, wtx] : wallet.mapWallet) {
        const int depth{wallet.GetTxDepthInMainChain(wtx)};
        // A coinbase needs at least one confirmation whatever the minimum says, as it exists only
        // through its block. With a minimum of 0, an ordinary transaction at depth 0 counts but a
        // coinbase at depth 0 does not. A coinbase that is in a block but still immature counts
        // only when the caller asked for it.
        if (depth < min_depth || (wtx.IsCoinBase() && depth < 1) || (wallet.IsTxImmatureCoinBase(wtx) && !include_immature)) continue;
        for (const CTxOut& txout : wtx.m_tx->vout) {
            // Each output is tested once, so a transaction that pays the same script twice, say 2
            // and 3, adds 5 to the total.
            if (scripts.count(txout.scriptPubKey)) total += txout.nValue;
        }
    }
    return total;
}

// The common body of getreceivedbyaddress and getreceivedbylabel. The wait comes before the lock,
// since holding the mutex while waiting would shut out its other users for that time. The total is
// then computed under one lock, so it reflects a single state of the wallet.
UniValue ReceivedCommand(const JSONRPCRequest& request, bool by_label)
{
    const std::shared_ptr<const CWallet> pwallet = GetWalletForJSONRPCRequest(request);
    const CWallet& wallet = *pwallet;
    wallet.BlockUntilSyncedToCurrentChain();
    WalletLock lock(wallet.m_wallet_mutex);
    return ValueFromAmount(GetReceivedTotal(wallet, request.params, by_label));
}

// Documents the three states that "mine" and "watchonly" have in common in getbalances. The keys
// have to match those the getbalances handler writes for both objects.
std::vector<RPCResult> BalanceStateResults()
{
    return {
        {RType::AMOUNT, "trusted", "trusted balance (outputs created by the wallet or confirmed outputs)"},
        {RType::AMOUNT, "untrusted_pending", "untrusted pending balance (outputs created by others that are in the mempool)"},
        {RType::AMOUNT, "immature", "balance from immature coinbase outputs"},
    };
}

/** The witness script of a P2WSH program the provider knows: it is filed under the RIPEMD-160
 *  of the program. */
std::optional<CScript> UnspentWitnessScript(const SigningProvider& provider, const WitnessV0ScriptHash& program)
{
    // The program is the SHA-256 of the witness script, so one RIPEMD-160 over it yields the
    // script's HASH160. That is the same id a P2SH output of the script would carry, which is why
    // the ordinary script lookup can find it.
    CScriptID id;
    CRIPEMD160().Write(program.begin(), program.size()).Finalize(id.begin());
    CScript script;
    if (!provider.GetCScript(id, script)) return std::nullopt;
    return script;
}

// The outpoint of the lock examples, on the command line and as JSON.
const std::string LOCK_EXAMPLE_TXID{"9226229e3bef6568bf33c1417f473db41d42ca7ade1e046fb8a8ca31c8ef8e76"};
// Escaped for a shell: the outer quotes keep the array a single argument and the backslashes
// preserve the JSON quotes inside. The constants in this group are initialised in the order they
// are written, so the txid has to stay above the two strings built from it.
const std::string LOCK_EXAMPLE_CLI{"\"[{\\\"txid\\\":\\\"" + LOCK_EXAMPLE_TXID + "\\\",\\\"vout\\\":1}]\""};
const std::string LOCK_EXAMPLE_RPC{"[{\"txid\":\"" + LOCK_EXAMPLE_TXID + "\",\"vout\":1}]"};

/** Whether the options object holds the key, also with a null value (which its reader then
 *  refuses). */
bool UnspentOptionGiven(const UniValue& options, const std::string& key)
{
    // The keys are searched because indexing a missing key and reading a key set to null both give
    // a null value, and this function has to tell the two apart.
    const std::vector<std::string>& keys{options.getKeys()};
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

/** The redeem and witness scripts of a coin's output script, as far as the wallet knows them. */
template <typename Json>
void WriteUnspentScripts(Json& j, const CWallet& wallet, const CScript& script_pubkey, const CTxDestination& dest)
{
    // Only script hashes carry scripts of their own, and a provider costs more than the rest
    // of an entry.
    if (!script_pubkey.IsPayToScriptHash() && !script_pubkey.IsPayToWitnessScriptHash()) return;
    // A wallet that cannot solve the script has no provider for it, and the entry then simply goes
    // without these members.
    const std::unique_ptr<SigningProvider> provider{wallet.GetSolvingProvider(script_pubkey)};
    if (!provider) return;
    if (script_pubkey.IsPayToScriptHash()) {
        CScript redeem_script;
        // std::get needs dest to be the address extracted from this same script; any other
        // alternative would throw. The caller meets this by calling only for coins with an
        // address.
        if (!provider->GetCScript(ToScriptID(std::get<ScriptHash>(dest)), redeem_script)) return;
        j.Key("redeemScript");
        j.Hex(redeem_script);
        // A plain P2SH coin ends here. When the redeem script is itself a P2WSH program, the coin
        // is nested, and the witness script behind it is written as well: such an entry shows both
        // redeemScript and witnessScript.
        if (!redeem_script.IsPayToWitnessScriptHash()) return;
        CTxDestination inner;
        CHECK_NONFATAL(ExtractDestination(redeem_script, inner));
        if (const std::optional<CScript> witness{UnspentWitnessScript(*provider, std::get<WitnessV0ScriptHash>(inner))}) {
            j.Key("witnessScript");
            j.Hex(*witness);
        }
    } else if (script_pubkey.IsPayToWitnessScriptHash()) {
        // A native P2WSH coin has no redeem script, so its address leads straight to the witness
        // script.
        if (const std::optional<CScript> witness{UnspentWitnessScript(*provider, std::get<WitnessV0ScriptHash>(dest))}) {
            j.Key("witnessScript");
            j.Hex(*witness);
        }
    }
}

/** What a listunspent call asks for, read before the wallet is waited for or locked. */
struct UnspentQuery {
    // The initial values of the scalars are the documented defaults: they stay in force for
    // arguments that are null.
    int min_depth{1};
    int max_depth{9999999};
    // Empty means that coins are not filtered by address.
    std::set<CTxDestination> destinations;
    bool include_unsafe{true};
    CoinFilterParams filter;
};

/** The addresses whose coins are listed; none for every coin. Refuses an invalid or a repeated
 *  one. */
std::set<CTxDestination> ReadUnspentAddresses(const UniValue& addresses)
{
    std::set<CTxDestination> destinations;
    if (addresses.isNull()) return destinations;
    for (const UniValue& element : addresses.get_array().getValues()) {
        const std::string& text{element.get_str()};
        const CTxDestination dest{DecodeDestination(text)};
        if (!IsValidDestination(dest)) throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, "Invalid Vorlent address: " + text);
        // insert reports whether the address was new. The comparison is made on the decoded
        // address, so two spellings that decode to the same destination count as a repetition too.
        if (!destinations.insert(dest).second) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Invalid parameter, duplicated address: " + text);
    }
    return destinations;
}

/** The query options as a coin filter. */
CoinFilterParams ReadUnspentFilter(const UniValue& query_options)
{
    // No sum or count limit, locked coins skipped; zero-valued outputs are listed too.
    CoinFilterParams filter;
    // Set explicitly, so that the result does not depend on the filter type's own default minimum.
    filter.min_amount = 0;
    if (query_options.isNull()) return filter;
    const UniValue& options{query_options.get_obj()};
    // Strict mode refuses unknown keys. Nulls pass this check, but since UnspentOptionGiven counts
    // a null key as given, the reader of that option then refuses it. The three amounts have no
    // type here because AmountFromValue checks them itself.
    RPCTypeCheckObj(options,
                    {
                        {"minimumAmount", UniValueType()},
                        {"maximumAmount", UniValueType()},
                        {"minimumSumAmount", UniValueType()},
                        {"maximumCount", UniValueType(UniValue::VType::Number)},
                        {"include_immature_coinbase", UniValueType(UniValue::VType::Bool)},
                    },
                    /*fAllowNull=*/true, /*fStrict=*/true);
    if (UnspentOptionGiven(options, "minimumAmount")) filter.min_amount = AmountFromValue(options["minimumAmount"]);
    if (UnspentOptionGiven(options, "maximumAmount")) filter.max_amount = AmountFromValue(options["maximumAmount"]);
    if (UnspentOptionGiven(options, "minimumSumAmount")) filter.min_sum_amount = AmountFromValue(options["minimumSumAmount"]);
    // A negative count wraps to a very large one: no limit, as 0 is.
    if (UnspentOptionGiven(options, "maximumCount")) filter.max_count = static_cast<uint64_t>(options["maximumCount"].getInt<int64_t>());
    if (UnspentOptionGiven(options, "include_immature_coinbase")) filter.include_immature_coinbase = options["include_immature_coinbase"].get_bool();
    return filter;
}

/** The arguments in their order, each refused as it is read. */
UnspentQuery ReadUnspentQuery(const UniValue& params)
{
    UnspentQuery query;
    // A null argument keeps the default, so a caller can skip early arguments and still set later
    // ones.
    if (!params[0].isNull()) query.min_depth = params[0].getInt<int>();
    if (!params[1].isNull()) query.max_depth = params[1].getInt<int>();
    query.destinations = ReadUnspentAddresses(params[2]);
    // Short-circuiting matters here: get_bool would throw on the null that stands for the default
    // of true.
    query.include_unsafe = params[3].isNull() || params[3].get_bool();
    query.filter = ReadUnspentFilter(params[4]);
    return query;
}

/** What the coins paid to one script share: its address, label and inferred descriptor,
 *  rendered for the first of them. */
struct UnspentScriptTexts {
    // Meaningful only for a script that has an address; the entry writer looks at it only in that
    // case.
    std::string address;
    // No value means that the address is not in the address book, and the entry then has no
    // "label" member. An empty label is a value and is written.
    std::optional<std::string> label;
    //! The descriptor's text once looked for, from the walk's texts or inferred here.
    std::optional<std::optional<std::string>> desc;
};

/** The in-mempool ancestry of an unconfirmed coin's transaction, when it has any. */
template <typename Json>
void WriteUnspentAncestry(Json& j, const CWallet& wallet, const COutput& coin)
{
    // The call takes both counts as arguments, but the descendant count is not part of the reply.
    size_t ancestor_count, descendant_count, ancestor_size;
    CAmount ancestor_fees;
    wallet.chain().getTransactionAncestry(coin.outpoint.hash.ToUint256(), ancestor_count, descendant_count, &ancestor_size, &ancestor_fees);
    // The count includes the transaction itself, so it is at least 1 while the transaction is in
    // the mempool. At 0 there is nothing to report and the three members are left out together.
    if (ancestor_count) {
        j.Key("ancestorcount");
        j.Uint(ancestor_count);
        j.Key("ancestorsize");
        j.Uint(ancestor_size);
        j.Key("ancestorfees");
        // Written as a plain integer in the smallest unit, unlike "amount", which goes through the
        // writer's amount format.
        j.Int(ancestor_fees);
    }
}

/** One coin's members. `dest` is the script's address when `has_address`; the coin is at
 *  `position` in the walk's list of its type. */
template <typename Json>
void WriteUnspentEntry(Json& j, const CWallet& wallet, const COutput& coin, const OutputType coin_type, const CTxDestination& dest, const bool has_address,
                       UnspentScriptTexts& texts, const InferredDescriptorTexts& walk_texts, const size_t position,
                       const std::vector<const std::string*>& parents, const bool avoid_reuse) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex)
{
    const CScript& script_pubkey{coin.txout.scriptPubKey};
    j.Key("txid");
    j.Hash(coin.outpoint.hash.ToUint256());
    j.Key("vout");
    j.Int(coin.outpoint.n);
    // A script without an address, such as a bare multisig one, still gets an entry; only the
    // address, label and script members are missing.
    if (has_address) {
        j.Key("address");
        j.PlainString(std::string_view{texts.address});
        if (texts.label) {
            j.Key("label");
            j.String(std::string_view{*texts.label});
        }
        WriteUnspentScripts(j, wallet, script_pubkey, dest);
    }
    j.Key("scriptPubKey");
    j.Hex(script_pubkey);
    j.Key("amount");
    j.Amount(coin.txout.nValue);
    j.Key("confirmations");
    j.Int(coin.depth);
    // Only an unconfirmed transaction can have an in-mempool ancestry, so confirmed coins are
    // spared the call to the chain interface.
    if (coin.depth == 0) WriteUnspentAncestry(j, wallet, coin);
    j.Key("spendable");
    j.Bool(coin.spendable);
    j.Key("solvable");
    j.Bool(coin.solvable);
    // Without the knowledge of how to spend the coin there is no useful descriptor, so nothing is
    // looked up or written.
    if (coin.solvable) {
        if (!texts.desc) {
            // The walk that sized the coin inferred the same descriptor from the same provider.
            std::string& desc{texts.desc.emplace().emplace()};
            // Tried first because it is cheaper than inferring again. type and position have to be
            // those the coin had when the walk recorded the text, or another coin's descriptor
            // would be returned.
            if (!walk_texts.Of(coin_type, position, desc)) {
                if (const std::unique_ptr<SigningProvider> provider{wallet.GetSolvingProvider(script_pubkey)}) {
                    desc = InferDescriptor(script_pubkey, *provider)->ToString();
                } else {
                    // Clears only the inner level, so the next coin of this script sees that the
                    // search was made and came up empty.
                    texts.desc->reset();
                }
            }
        }
        if (*texts.desc) {
            j.Key("desc");
            j.String(std::string_view{**texts.desc});
        }
    }
    // Written for each coin, as an empty array when no parent is known, so that a client can rely
    // on the member being there.
    j.Key("parent_descs");
    j.BeginArray(parents.size());
    for (const std::string* text : parents) j.String(std::string_view{*text});
    j.EndArray();
    // Without the wallet flag the member is absent, not false.
    if (avoid_reuse) {
        j.Key("reused");
        j.Bool(wallet.IsSpentKey(script_pubkey));
    }
    j.Key("safe");
    j.Bool(coin.safe);
}

/** Whether a script pays more than one of the coins, by a salted hash of each: a collision
 *  only keeps one script's texts that are needed once. */
class RepeatedScripts
{
public:
    // The members are initialised before this body runs, so m_hasher is ready for use here. The
    // lookups later use the same hasher, which is required: a different salt would give hashes
    // that match nothing in m_repeated.
    explicit RepeatedScripts(const CoinsResult& coins)
    {
        std::vector<uint64_t> hashes;
        hashes.reserve(coins.Size());
        for (const auto& [type, list] : coins.coins) {
            for (const COutput& coin : list) hashes.push_back(Hash(coin.txout.scriptPubKey));
        }
        // Sorting brings equal hashes together, so comparing neighbours is enough to find the
        // repeated ones.
        std::sort(hashes.begin(), hashes.end());
        for (size_t i = 1; i < hashes.size(); ++i) {
            // Stores a repeated hash once, however often it occurs: the sorted hashes 3, 3, 3, 7,
            // 9, 9 leave 3 and 9. The list is filled in ascending order, as the binary search in
            // operator() requires.
            if (hashes[i] == hashes[i - 1] && (m_repeated.empty() || m_repeated.back() != hashes[i])) m_repeated.push_back(hashes[i]);
        }
    }
    bool operator()(const CScript& script) const { return std::binary_search(m_repeated.begin(), m_repeated.end(), Hash(script)); }

private:
    SaltedSipHasher m_hasher;
    std::vector<uint64_t> m_repeated;

    // Used for both building and looking up, so the two cannot drift apart.
    uint64_t Hash(const CScript& script) const { return m_hasher(script); }
};

/**
 * Hands add each listed coin's entry writer, in the list's order, with addresses given only
 * those paid to one of them; add calls it with a JSON sink open on the entry's object.
 * Texts are kept between coins only for the scripts that pay several of them.
 */
template <typename Add>
void ListUnspentEntries(const CWallet& wallet, const CoinsResult& coins, const InferredDescriptorTexts& walk_texts,
                        const std::set<CTxDestination>& destinations, Add&& add) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex)
{
    const bool avoid_reuse{wallet.IsWalletFlagSet(WALLET_FLAG_AVOID_REUSE)};
    // Has to see the whole result before the first entry is written, because only then is it known
    // whether a script will occur again.
    const RepeatedScripts repeated{coins};
    ParentDescriptors parents{wallet};
    // A std::map keeps its elements in place when others are added, so a pointer to one entry's
    // texts stays valid.
    std::map<CScript, UnspentScriptTexts> by_script;
    // One reusable slot for scripts that occur once. It keeps the map limited to repeated scripts,
    // which matters in wallets where nearly each coin has a script of its own.
    UnspentScriptTexts unkept;
    for (const auto& [list_type, list] : coins.coins) {
        // Clang 14 lets no lambda capture a structured binding.
        const OutputType type{list_type};
        for (size_t position = 0; position < list.size(); ++position) {
            const COutput& coin{list[position]};
            const CScript& script_pubkey{coin.txout.scriptPubKey};
            CTxDestination dest;
            const bool has_address{ExtractDestination(script_pubkey, dest)};
            // A coin without an address cannot match an address filter, so it is left out as soon
            // as the filter holds anything.
            if (!destinations.empty() && (!has_address || !destinations.count(dest))) {
                // The text sink derives its size estimate from the number of coins it has seen, so
                // it has to hear about those left out too.
                add.Skipped();
                continue;
            }

            const bool keep{repeated(script_pubkey)};
            // Tells whether the address and label still have to be rendered. It stays true for the
            // shared slot, whose contents belong to an earlier coin, and is false for a repeated
            // script from its second listed coin on.
            bool first{true};
            UnspentScriptTexts* texts{&unkept};
            if (keep) {
                auto [it, inserted]{by_script.try_emplace(script_pubkey)};
                texts = &it->second;
                first = inserted;
            } else {
                // Clears what the previous coin left behind; otherwise a coin without a label
                // would show the last one's. The address needs no reset, as it is overwritten
                // whenever the coin has one.
                unkept.label.reset();
                unkept.desc.reset();
            }
            if (first && has_address) {
                texts->address = EncodeDestination(dest);
                // An address that is not in the book leaves the label unset.
                if (const CAddressBookEntry* book{wallet.FindAddressBookEntry(dest)}) texts->label = book->m_label;
            }
            const std::vector<const std::string*>& parent_texts{parents.Texts(script_pubkey, keep)};
            // The sink calls the writer before it returns, which makes it valid to capture the
            // loop's locals by reference. A sink that stored the writer for later would be left
            // with dangling references.
            add([&](auto& j) {
                // Clang's thread-safety analysis treats a lambda as a function of its own and does
                // not carry the caller's lock into it. The assertion tells it that the mutex is
                // held here.
                AssertLockHeld(wallet.m_wallet_mutex);
                WriteUnspentEntry(j, wallet, coin, type, dest, has_address, *texts, walk_texts, position, parent_texts, avoid_reuse);
            });
        }
    }
}

/** The entries as a value tree. */
class UnspentTree
{
public:
    // Reserves for all coins. An address filter may leave some out, so this is an upper bound.
    explicit UnspentTree(size_t coins) : m_results{UniValue::VType::Array} { m_results.reserve(coins); }
    template <typename Write>
    void operator()(Write&& write)
    {
        // Each entry is built separately and moved into the array once complete. If the writer
        // throws, no half-filled entry is added.
        UniValue entry{UniValue::VType::Object};
        CoreTreeJson j{entry, 16};
        write(j);
        m_results.push_back(std::move(entry));
    }
    // Nothing to count in a tree, but ListUnspentEntries needs this call to exist on whichever
    // sink it is given.
    void Skipped() {}
    // Callable only on an rvalue, which shows at the call site that the sink gives up its
    // contents.
    UniValue Result() && { return std::move(m_results); }

private:
    UniValue m_results;
};

/**
 * The entries written as JSON text, for a caller that only writes the result out. Once a
 * megabyte is written, room for the rest is made at once from the length so far a coin, so
 * that the text is not copied each time it doubles.
 */
class UnspentText
{
public:
    explicit UnspentText(size_t coins) : m_coins{coins}
    {
        // Result closes this array, so a sink has to be finished through Result for its text to be
        // valid JSON.
        m_out.BeginArray();
    }
    template <typename Write>
    void operator()(Write&& write)
    {
        // The braces are written here because the entry writer only adds members, just as the tree
        // sink supplies the object for it.
        m_out.BeginObject();
        CoreTextJson j{m_out};
        write(j);
        m_out.EndObject();
        // Counted after the object is closed, so that the measured length covers whole entries.
        Counted();
    }
    void Skipped() { Counted(); }
    UniValue Result() &&
    {
        // The array has to be closed and the writer finished before the text is moved out. The
        // text is handed over as already written JSON, so it is not parsed into values again.
        m_out.EndArray();
        m_out.Finish();
        return UniValue::Written(UniValue::VType::Array, std::move(m_text));
    }

private:
    static constexpr size_t ESTIMATE_AFTER{1 << 20};
    // The number of coins before address filtering. Since each of them reaches Counted exactly
    // once, m_seen does not exceed it and the subtraction in the estimate cannot wrap around.
    const size_t m_coins;
    size_t m_seen{0};
    bool m_estimated{false};
    // Declared before m_out, which is constructed from it. Members are constructed in the order of
    // declaration and destroyed in reverse, so the string outlives its writer.
    std::string m_text;
    JsonWriter m_out{m_text};

    void Counted()
    {
        ++m_seen;
        // Until enough text exists the average would be a poor guess, and small results never
        // reach the threshold. Once made, the estimate is not repeated.
        if (m_estimated || m_out.Length() < ESTIMATE_AFTER) return;
        m_estimated = true;
        // An eighth more than the coins so far foretell, for entries longer than theirs.
        const size_t per_coin{m_out.Length() / m_seen + 1};
        // In the same example 7952 coins remain, which makes 7952 * 513 = 4079376 bytes. The
        // eighth adds 509922 and the last term 2, so the reservation asks for 4589300.
        const size_t rest{(m_coins - m_seen) * per_coin};
        m_out.Reserve(rest + rest / 8 + 2);
    }
};

/** The outpoint one element of lockunspent's list names, checked against the wallet's records
 *  and the lock it must or must not have. */
COutPoint CheckedLockOutpoint(const CWallet& wallet, const UniValue& element, bool unlock, bool persistent) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex)
{
    const UniValue& obj{element.get_obj()};
    // Called without the strict flag, so additional members are tolerated. That allows entries
    // copied from a listing, which carry more than txid and vout.
    RPCTypeCheckObj(obj, {{"txid", UniValueType(UniValue::VType::String)}, {"vout", UniValueType(UniValue::VType::Number)}});
    const uint256 txid{ParseHashO(obj, "txid")};
    const int vout{obj.find_value("vout").getInt<int>()};
    // Tested on the signed value, before the cast below would turn -1 into 4294967295.
    if (vout < 0) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Invalid parameter, vout cannot be negative");
    // Only transactions recorded in this wallet can be named, as the output count for the bounds
    // check comes from the record.
    const auto it = wallet.mapWallet.find(txid);
    if (it == wallet.mapWallet.end()) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Invalid parameter, unknown transaction");
    const COutPoint outpoint{Txid::FromUint256(txid), static_cast<uint32_t>(vout)};
    // Valid indexes run from 0 to size - 1: for a transaction with two outputs, 1 passes and 2 is
    // refused. This comes before the checks that follow, which assume an output that exists.
    if (outpoint.n >= it->second.m_tx->vout.size()) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Invalid parameter, vout index out of bounds");
    if (wallet.IsSpent(outpoint)) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Invalid parameter, expected unspent output");
    const bool locked{wallet.IsLockedCoin(outpoint)};
    if (unlock && !locked) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Invalid parameter, expected locked output");
    // Locking a locked coin is an error unless the lock is to be persistent. That exception lets a
    // caller turn a lock held only in memory into one that is also stored in the database.
    if (!unlock && locked && !persistent) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Invalid parameter, output already locked");
    return outpoint;
}
} // namespace

// Differs from getreceivedbylabel only in the flag given to ReceivedCommand, which makes the first
// argument an address. Both commands have to keep the same argument positions, because the shared
// code reads the minimum depth from position 1 and the coinbase choice from position 2.
RPCHelpMan getreceivedbyaddress()
{
    return RPCHelpMan{
        "getreceivedbyaddress",
        "\nReturns the total amount received by the given address in transactions with at least minconf confirmations.\n",
        {
            {"address", Type::STR, RPCArg::Optional::REQUIRED, "The address for transactions."},
            {"minconf", Type::NUM, RPCArg::Default{1}, "Only include transactions confirmed at least this many times."},
            {"include_immature_coinbase", Type::BOOL, RPCArg::Default{false}, "Include immature coinbase transactions."},
        },
        RPCResult{RType::AMOUNT, "amount", "The total amount in " + CURRENCY_UNIT + " received at this address."},
        RPCExamples{"\nThe amount from transactions with at least 1 confirmation\n" + HelpExampleCli("getreceivedbyaddress", "\"" + EXAMPLE_ADDRESS[0] + "\"") +
                    "\nThe amount including unconfirmed transactions, zero confirmations\n" + HelpExampleCli("getreceivedbyaddress", "\"" + EXAMPLE_ADDRESS[0] + "\" 0") +
                    "\nThe amount with at least 6 confirmations\n" + HelpExampleCli("getreceivedbyaddress", "\"" + EXAMPLE_ADDRESS[0] + "\" 6") +
                    "\nThe amount with at least 6 confirmations including immature coinbase outputs\n" +
                    HelpExampleCli("getreceivedbyaddress", "\"" + EXAMPLE_ADDRESS[0] + "\" 6 true") +
                    "\nAs a JSON-RPC call\n" + HelpExampleRpc("getreceivedbyaddress", "\"" + EXAMPLE_ADDRESS[0] + "\", 6")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue { return ReceivedCommand(request, /*by_label=*/false); },
    };
}

// Sums over the addresses in the address book that carry the label. The label is read through
// LabelFromValue, and the total is a single amount with no split by address.
RPCHelpMan getreceivedbylabel()
{
    return RPCHelpMan{
        "getreceivedbylabel",
        "\nReturns the total amount received by addresses with <label> in transactions with at least [minconf] confirmations.\n",
        {
            {"label", Type::STR, RPCArg::Optional::REQUIRED, "The selected label, may be the default label using \"\"."},
            {"minconf", Type::NUM, RPCArg::Default{1}, "Only include transactions confirmed at least this many times."},
            {"include_immature_coinbase", Type::BOOL, RPCArg::Default{false}, "Include immature coinbase transactions."},
        },
        RPCResult{RType::AMOUNT, "amount", "The total amount in " + CURRENCY_UNIT + " received for this label."},
        RPCExamples{"\nAmount received by the default label with at least 1 confirmation\n" + HelpExampleCli("getreceivedbylabel", "\"\"") +
                    "\nAmount received at the tabby label including unconfirmed amounts with zero confirmations\n" + HelpExampleCli("getreceivedbylabel", "\"tabby\" 0") +
                    "\nThe amount with at least 6 confirmations\n" + HelpExampleCli("getreceivedbylabel", "\"tabby\" 6") +
                    "\nThe amount with at least 6 confirmations including immature coinbase outputs\n" + HelpExampleCli("getreceivedbylabel", "\"tabby\" 6 true") +
                    "\nAs a JSON-RPC call\n" + HelpExampleRpc("getreceivedbylabel", "\"tabby\", 6, true")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue { return ReceivedCommand(request, /*by_label=*/true); },
    };
}

RPCHelpMan getbalance()
{
    return RPCHelpMan{
        "getbalance",
        "\nReturns the total available balance.\n"
        "The available balance is what the wallet considers currently spendable, and is\n"
        "thus affected by options which limit spendability such as -spendzeroconfchange.\n",
        {
            {"dummy", Type::STR, RPCArg::Optional::OMITTABLE, "Remains for backward compatibility. Must be excluded or set to \"*\"."},
            {"minconf", Type::NUM, RPCArg::Default{0}, "Only include transactions confirmed at least this many times."},
            {"include_watchonly", Type::BOOL, RPCArg::DefaultText{"true for watch-only wallets, otherwise false"}, "Also include balance in watch-only addresses (see 'importaddress')"},
            {"avoid_reuse", Type::BOOL, RPCArg::Default{true}, "(only available if avoid_reuse wallet flag is set) Do not include balance in dirty outputs; addresses are considered dirty if they have previously been used in a transaction."},
        },
        RPCResult{RType::AMOUNT, "amount", "The total amount in " + CURRENCY_UNIT + " received for this wallet."},
        RPCExamples{"\nThe total amount in the wallet with 0 or more confirmations\n" + HelpExampleCli("getbalance", "") +
                    "\nThe total amount in the wallet with at least 6 confirmations\n" + HelpExampleCli("getbalance", "\"*\" 6") +
                    "\nAs a JSON-RPC call\n" + HelpExampleRpc("getbalance", "\"*\", 6")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<const CWallet> pwallet = GetWalletForJSONRPCRequest(request);
            const CWallet& wallet = *pwallet;
            wallet.BlockUntilSyncedToCurrentChain();
            WalletLock lock(wallet.m_wallet_mutex);

            // The pointer is null when the argument was omitted, which has to stay distinguishable
            // from a string. Anything but "*" is refused, so that a caller who still expects the
            // argument to have a meaning gets an error and not a wrong balance.
            const std::string* dummy{self.ArgValue<const std::string*>(0)};
            if (dummy && *dummy != "*") throw JSONRPCError(RPC_ERR_DEPRECATED, "dummy first argument must be excluded or set to \"*\".");
            const int min_depth{request.params[1].isNull() ? 0 : request.params[1].getInt<int>()};
            // The default depends on the wallet, which is why the parser needs it: true for a
            // watch-only wallet, false otherwise.
            const bool include_watchonly{ParseIncludeWatchonly(request.params[2], wallet)};
            const bool avoid_reuse{GetAvoidReuseFlag(wallet, request.params[3])};

            const Balance bal{GetBalance(wallet, min_depth, avoid_reuse)};
            // Only trusted amounts are added up. Pending and immature ones are part of the Balance
            // but not of this figure; getbalances shows them separately.
            return ValueFromAmount(bal.m_mine_trusted + (include_watchonly ? bal.m_watchonly_trusted : 0));
        },
    };
}

RPCHelpMan getunconfirmedbalance()
{
    return RPCHelpMan{
        "getunconfirmedbalance",
        "DEPRECATED\nIdentical to getbalances().mine.untrusted_pending\n",
        {},
        RPCResult{RType::NUM, "", "The balance"},
        RPCExamples{""},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<const CWallet> pwallet = GetWalletForJSONRPCRequest(request);
            const CWallet& wallet = *pwallet;
            wallet.BlockUntilSyncedToCurrentChain();
            WalletLock lock(wallet.m_wallet_mutex);
            // Uses the same GetBalance defaults as getbalances, which keeps the two figures
            // identical for the same wallet state.
            return ValueFromAmount(GetBalance(wallet).m_mine_untrusted_pending);
        },
    };
}

RPCHelpMan getbalances()
{
    return RPCHelpMan{
        "getbalances",
        "Returns an object with all balances in " + CURRENCY_UNIT + ".\n",
        {},
        RPCResult{RType::OBJ, "", "", {
            {RType::OBJ, "mine", "balances from outputs that the wallet can sign", [] {
                 // A lambda called on the spot, because the shared list has to be extended by one
                 // element in the middle of a nested initialiser.
                 std::vector<RPCResult> mine{BalanceStateResults()};
                 mine.push_back({RType::AMOUNT, "used", /*optional=*/true, "(only present if avoid_reuse is set) balance from coins sent to addresses that were previously spent from (potentially privacy violating)"});
                 return mine;
             }()},
            {RType::OBJ, "watchonly", /*optional=*/true, "watchonly balances (not present if wallet does not watch anything)", BalanceStateResults()},
            LAST_PROCESSED_BLOCK_RESULT,
        }},
        RPCExamples{HelpExampleCli("getbalances", "") + HelpExampleRpc("getbalances", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<const CWallet> pwallet = GetWalletForJSONRPCRequest(request);
            const CWallet& wallet = *pwallet;
            wallet.BlockUntilSyncedToCurrentChain();
            WalletLock lock(wallet.m_wallet_mutex);

            // All states come from one computation under one lock, so the figures in the reply
            // belong together.
            const Balance bal{GetBalance(wallet)};
            UniValue balances(UniValue::VType::Object);
            UniValue mine(UniValue::VType::Object);
            mine.pushKV("trusted", ValueFromAmount(bal.m_mine_trusted));
            mine.pushKV("untrusted_pending", ValueFromAmount(bal.m_mine_untrusted_pending));
            mine.pushKV("immature", ValueFromAmount(bal.m_mine_immature));
            if (wallet.IsWalletFlagSet(WALLET_FLAG_AVOID_REUSE)) {
                // Immature coinbases never enter "used": only the spendable states are compared.
                const Balance full{GetBalance(wallet, /*min_depth=*/0, /*avoid_reuse=*/false)};
                // What the full balance has beyond the one that leaves out reused addresses.
                // Example: 10 trusted and 2 pending in full, against 7 and 1 without reused ones,
                // give 12 - 8 = 4.
                mine.pushKV("used", ValueFromAmount(full.m_mine_trusted + full.m_mine_untrusted_pending - bal.m_mine_trusted - bal.m_mine_untrusted_pending));
            }
            balances.pushKV("mine", std::move(mine));
            const LegacyScriptPubKeyMan* legacy = wallet.GetLegacyScriptPubKeyMan();
            // The object is left out entirely when there is no legacy manager or when it watches
            // nothing, so clients can tell that apart from watched coins worth zero.
            if (legacy && legacy->HaveWatchOnly()) {
                UniValue watchonly(UniValue::VType::Object);
                watchonly.pushKV("trusted", ValueFromAmount(bal.m_watchonly_trusted));
                watchonly.pushKV("untrusted_pending", ValueFromAmount(bal.m_watchonly_untrusted_pending));
                watchonly.pushKV("immature", ValueFromAmount(bal.m_watchonly_immature));
                balances.pushKV("watchonly", std::move(watchonly));
            }
            // Added while the mutex is still held, so that the block named is the one the balances
            // were computed at.
            AppendLastProcessedBlock(balances, wallet);
            return balances;
        },
    };
}
RPCHelpMan listunspent()
{
    return RPCHelpMan{
        "listunspent",
        "\nReturns array of unspent transaction outputs\n"
        "with between minconf and maxconf (inclusive) confirmations.\n"
        "Optionally filter to only include txouts paid to specified addresses.\n",
        {
            {"minconf", Type::NUM, RPCArg::Default{1}, "The minimum confirmations to filter"},
            {"maxconf", Type::NUM, RPCArg::Default{9999999}, "The maximum confirmations to filter"},
            {"addresses", Type::ARR, RPCArg::Default{UniValue::VType::Array}, "The addresses to filter",
                {
                    {"address", Type::STR, RPCArg::Optional::OMITTABLE, "address"},
                }},
            {"include_unsafe", Type::BOOL, RPCArg::Default{true}, "Include outputs that are not safe to spend\n"
                                                                  "See description of \"safe\" attribute below."},
            {"query_options", Type::OBJ_NAMED_PARAMS, RPCArg::Optional::OMITTABLE, "",
                {
                    {"minimumAmount", Type::AMOUNT, RPCArg::Default{FormatMoney(0)}, "Minimum value of each UTXO in " + CURRENCY_UNIT},
                    {"maximumAmount", Type::AMOUNT, RPCArg::DefaultText{"unlimited"}, "Maximum value of each UTXO in " + CURRENCY_UNIT},
                    {"maximumCount", Type::NUM, RPCArg::DefaultText{"unlimited"}, "Maximum number of UTXOs"},
                    {"minimumSumAmount", Type::AMOUNT, RPCArg::DefaultText{"unlimited"}, "Minimum sum value of all UTXOs in " + CURRENCY_UNIT},
                    {"include_immature_coinbase", Type::BOOL, RPCArg::Default{false}, "Include immature coinbase UTXOs"},
                },
                RPCArgOptions{.oneline_description = "query_options"}},
        },
        RPCResult{RType::ARR, "", "", {
            {RType::OBJ, "", "", {
                {RType::STR_HEX, "txid", "the transaction id"},
                {RType::NUM, "vout", "the vout value"},
                {RType::STR, "address", /*optional=*/true, "the address"},
                {RType::STR, "label", /*optional=*/true, "The associated label, or \"\" for the default label"},
                {RType::STR, "scriptPubKey", "the output script"},
                {RType::AMOUNT, "amount", "the transaction output amount in " + CURRENCY_UNIT},
                {RType::NUM, "confirmations", "The number of confirmations"},
                {RType::NUM, "ancestorcount", /*optional=*/true, "The number of in-mempool ancestor transactions, including this one (if transaction is in the mempool)"},
                {RType::NUM, "ancestorsize", /*optional=*/true, "The virtual transaction size of in-mempool ancestors, including this one (if transaction is in the mempool)"},
                {RType::AMOUNT, "ancestorfees", /*optional=*/true, "The total fees of in-mempool ancestors (including this one) with fee deltas used for mining priority in " + CURRENCY_ATOM + " (if transaction is in the mempool)"},
                {RType::STR_HEX, "redeemScript", /*optional=*/true, "The redeem script if the output script is P2SH"},
                {RType::STR, "witnessScript", /*optional=*/true, "witness script if the output script is P2WSH or P2SH-P2WSH"},
                {RType::BOOL, "spendable", "Whether we have the private keys to spend this output"},
                {RType::BOOL, "solvable", "Whether we know how to spend this output, ignoring the lack of keys"},
                {RType::BOOL, "reused", /*optional=*/true, "(only present if avoid_reuse is set) Whether this output is reused/dirty (sent to an address that was previously spent from)"},
                {RType::STR, "desc", /*optional=*/true, "(only when solvable) A descriptor for spending this output"},
                {RType::ARR, "parent_descs", "List of parent descriptors for the output script of this coin.", {
                    {RType::STR, "desc", "The descriptor string."},
                }},
                {RType::BOOL, "safe", "Whether this output is considered safe to spend. Unconfirmed transactions\n"
                                      "from outside keys and unconfirmed replacement transactions are considered unsafe\n"
                                      "and are not eligible for spending by fundrawtransaction and sendtoaddress."},
            }},
        }},
        RPCExamples{HelpExampleCli("listunspent", "") +
                    HelpExampleCli("listunspent", "6 9999999 \"[\\\"" + EXAMPLE_ADDRESS[0] + "\\\",\\\"" + EXAMPLE_ADDRESS[1] + "\\\"]\"") +
                    HelpExampleRpc("listunspent", "6, 9999999, [\"" + EXAMPLE_ADDRESS[0] + "\",\"" + EXAMPLE_ADDRESS[1] + "\"]") +
                    HelpExampleCli("listunspent", "6 9999999 '[]' true '{ \"minimumAmount\": 0.005 }'") +
                    HelpExampleRpc("listunspent", "6, 9999999, [] , true, { \"minimumAmount\": 0.005 } ")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<const CWallet> pwallet = GetWalletForJSONRPCRequest(request);
            const CWallet& wallet = *pwallet;

            // Every argument is read before the wait and the lock: a refused call waits for nothing.
            const UnspentQuery query{ReadUnspentQuery(request.params)};
            wallet.BlockUntilSyncedToCurrentChain();

            CCoinControl coin_control;
            // Coins at already used addresses are to be listed as well. In a wallet with the
            // avoid-reuse flag they are marked by "reused" and not hidden.
            coin_control.m_avoid_reuse = false;
            coin_control.m_min_depth = query.min_depth;
            coin_control.m_max_depth = query.max_depth;
            // When false, unsafe coins are left out of the walk altogether, so the "safe" member
            // is then true for what remains.
            coin_control.m_use_unsafe_inputs = query.include_unsafe;
            CoinsResult coins;
            InferredDescriptorTexts walk_texts;
            {
                WalletLock lock(wallet.m_wallet_mutex);
                // Fills walk_texts along with the coins. The texts are found again by output type
                // and position, so coins must not be reordered, added or erased between this call
                // and the rendering.
                coins = AvailableCoinsListUnspent(wallet, &coin_control, query.filter, &walk_texts);
            }

            WalletLock lock(wallet.m_wallet_mutex);
            // Entries come in the order of the coins' types, each type's list in its order.
            if (request.write_only) {
                // Chosen when the caller only writes the reply out, which saves building a tree of
                // values for each coin. The tree further down serves callers that want to look
                // into the result. Both run the same entry writer, so they carry the same members
                // in the same order.
                UnspentText text{coins.Size()};
                ListUnspentEntries(wallet, coins, walk_texts, query.destinations, text);
                return std::move(text).Result();
            }
            UnspentTree tree{coins.Size()};
            ListUnspentEntries(wallet, coins, walk_texts, query.destinations, tree);
            return std::move(tree).Result();
        },
    };
}

RPCHelpMan lockunspent()
{
    return RPCHelpMan{
        "lockunspent",
        "\nUpdates list of temporarily unspendable outputs.\n"
        "Temporarily lock (unlock=false) or unlock (unlock=true) specified transaction outputs.\n"
        "If no transaction outputs are specified when unlocking then all current locked transaction outputs are unlocked.\n"
        "A locked transaction output will not be chosen by automatic coin selection, when spending coins.\n"
        "Manually selected coins are automatically unlocked.\n"
        "Locks are stored in memory only, unless persistent=true, in which case they will be written to the\n"
        "wallet database and loaded on node start. Unwritten (persistent=false) locks are always cleared\n"
        "(by virtue of process exit) when a node stops or fails. Unlocking will clear both persistent and not.\n"
        "Also see the listunspent call\n",
        {
            {"unlock", Type::BOOL, RPCArg::Optional::REQUIRED, "Whether to unlock (true) or lock (false) the specified transactions"},
            {"transactions", Type::ARR, RPCArg::Default{UniValue::VType::Array}, "The transaction outputs and within each, the txid (string) vout (numeric).",
                {
                    {"", Type::OBJ, RPCArg::Optional::OMITTABLE, "",
                        {
                            {"txid", Type::STR_HEX, RPCArg::Optional::REQUIRED, "The transaction id"},
                            {"vout", Type::NUM, RPCArg::Optional::REQUIRED, "The output number"},
                        }},
                }},
            {"persistent", Type::BOOL, RPCArg::Default{false}, "Whether to write/erase this lock in the wallet database, or keep the change in memory only. Ignored for unlocking."},
        },
        RPCResult{RType::BOOL, "", "Whether the command was successful or not"},
        RPCExamples{"\nList the unspent transactions\n" + HelpExampleCli("listunspent", "") +
                    "\nLock an unspent transaction\n" + HelpExampleCli("lockunspent", "false " + LOCK_EXAMPLE_CLI) +
                    "\nList the locked transactions\n" + HelpExampleCli("listlockunspent", "") +
                    "\nUnlock the transaction again\n" + HelpExampleCli("lockunspent", "true " + LOCK_EXAMPLE_CLI) +
                    "\nLock the transaction persistently in the wallet database\n" + HelpExampleCli("lockunspent", "false " + LOCK_EXAMPLE_CLI + " true") +
                    "\nAs a JSON-RPC call\n" + HelpExampleRpc("lockunspent", "false, " + LOCK_EXAMPLE_RPC)},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet = GetWalletForJSONRPCRequest(request);
            CWallet& wallet = *pwallet;
            wallet.BlockUntilSyncedToCurrentChain();
            WalletLock lock(wallet.m_wallet_mutex);

            const bool unlock{request.params[0].get_bool()};
            // Read for both directions, but for unlocking it has no effect: the record is erased
            // either way.
            const bool persistent{!request.params[2].isNull() && request.params[2].get_bool()};
            if (request.params[1].isNull()) {
                // Only an omitted list means every coin.
                if (!unlock) return true;
                WalletBatch batch(wallet.GetDatabase());
                // The batch lets the stored locks be removed together with those in memory, so
                // that they do not come back when the wallet is next loaded.
                if (!wallet.UnlockAllCoins(batch)) throw WalletWriteRefusal("Unlocking coins failed", wallet, batch.LastError());
                return true;
            }

            // Every element is checked before anything changes.
            std::vector<COutPoint> outpoints;
            // An empty array is not the omitted list: the loop finds nothing to do, no lock
            // changes and the call returns true.
            for (const UniValue& element : request.params[1].get_array().getValues()) {
                outpoints.push_back(CheckedLockOutpoint(wallet, element, unlock, persistent));
            }
            // Unlocking always erases the record; locking writes one only when asked to.
            std::optional<WalletBatch> batch;
            // One batch serves the whole list, so the database is not opened anew for each
            // outpoint. When locking in memory only, no batch exists at all.
            if (unlock || persistent) batch.emplace(wallet.GetDatabase());
            for (const COutPoint& outpoint : outpoints) {
                // A null pointer tells the wallet that the change is not to be written to the
                // database.
                WalletBatch* const db{batch ? &*batch : nullptr};
                if (unlock) {
                    if (!wallet.UnlockCoin(outpoint, db)) throw WalletWriteRefusal("Unlocking coin failed", wallet, db->LastError());
                } else if (!wallet.LockCoin(outpoint, db)) {
                    throw WalletWriteRefusal("Locking coin failed", wallet, db->LastError());
                }
            }
            return true;
        },
    };
}

RPCHelpMan listlockunspent()
{
    return RPCHelpMan{
        "listlockunspent",
        "\nReturns list of temporarily unspendable outputs.\n"
        "See the lockunspent call to lock and unlock transactions for spending.\n",
        {},
        RPCResult{RType::ARR, "", "", {
            {RType::OBJ, "", "", {
                {RType::STR_HEX, "txid", "The transaction id locked"},
                {RType::NUM, "vout", "The vout value"},
            }},
        }},
        RPCExamples{"\nList the unspent transactions\n" + HelpExampleCli("listunspent", "") +
                    "\nLock an unspent transaction\n" + HelpExampleCli("lockunspent", "false " + LOCK_EXAMPLE_CLI) +
                    "\nList the locked transactions\n" + HelpExampleCli("listlockunspent", "") +
                    "\nUnlock the transaction again\n" + HelpExampleCli("lockunspent", "true " + LOCK_EXAMPLE_CLI) +
                    "\nAs a JSON-RPC call\n" + HelpExampleRpc("listlockunspent", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<const CWallet> pwallet = GetWalletForJSONRPCRequest(request);
            const CWallet& wallet = *pwallet;
            // Does not wait for the chain, unlike the other handlers here, as it reports only the
            // set of locks, which callers manage themselves.
            WalletLock lock(wallet.m_wallet_mutex);

            std::vector<COutPoint> outpoints;
            wallet.ListLockedCoins(outpoints);
            UniValue ret(UniValue::VType::Array);
            for (const COutPoint& outpoint : outpoints) {
                UniValue o(UniValue::VType::Object);
                o.pushKV("txid", outpoint.hash.GetHex());
                // The index is an unsigned 32-bit number; the wider signed type holds each such
                // value without turning large ones negative.
                o.pushKV("vout", static_cast<int64_t>(outpoint.n));
                ret.push_back(std::move(o));
            }
            return ret;
        },
    };
}
} // namespace wallet
