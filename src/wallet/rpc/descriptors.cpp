// Importing and listing the descriptors of a descriptor wallet, and the request fields the
// descriptor importers share.
#include <wallet/rpc/descriptors.h>

#include <interfaces/chain.h>
#include <rpc/protocol.h>
#include <rpc/server.h>
#include <rpc/util.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <sync.h>
#include <tinyformat.h>
#include <util/check.h>
#include <wallet/rpc/util.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

namespace wallet {
namespace {
/** Whether the request object holds the key, whatever its value (null included). */
bool DescriptorRequestHas(const UniValue& data, std::string_view key)
{
    // The absent key and the key set to null have to stay apart: find_value gives null for both,
    // so the key list is searched instead. {"range": null} thus counts as a request that names a
    // range. A value that is no object, which may be any element of the requests array, holds no
    // key at all.
    if (!data.isObject()) return false;
    const std::vector<std::string>& keys{data.getKeys()};
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}
} // namespace

// An import reads the same request's timestamp more than once: to choose the block to hold, to
// store the descriptor and to judge the rescan's reach. Each reading has to be given the same
// `now`, or a request saying "now" would get different times in one call.
int64_t ImportTimestampFromRequest(const UniValue& data, int64_t now)
{
    // The key's presence is tested first so that a missing field and a null one get different
    // messages: null passes this line and ends at the last throw, which names its type.
    if (!DescriptorRequestHas(data, "timestamp")) throw JSONRPCError(RPC_ERR_TYPE, "Missing required timestamp field for key");
    const UniValue& timestamp{data.find_value("timestamp")};
    if (timestamp.isNum()) return timestamp.getInt<int64_t>();
    if (timestamp.isStr() && timestamp.get_str() == "now") return now;
    throw JSONRPCError(RPC_ERR_TYPE, strprintf("Expected number or \"now\" timestamp value for key. got type %s", uvTypeName(timestamp.getType())));
}

std::pair<int64_t, int64_t> ParseImportDescriptorRange(const UniValue& value)
{
    // Both bounds are still 64-bit here, so the comparison below is made before the narrowing. An
    // end of 2147483646 passes, as its exclusive end 2147483647 is the largest int32_t; an end of
    // 2147483647 is refused.
    const std::pair<int64_t, int64_t> range{ParseDescriptorRange(value)};
    // The record keeps end + 1 in a signed 32-bit field.
    if (range.second >= std::numeric_limits<int32_t>::max()) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "End of range is too high");
    return range;
}

// The request's inclusive end becomes exclusive here, once, and the callers keep it so. With
// "range" [10,20] and "next_index" 15 the result is start 10, end 21, next 15. A next_index of 20
// would still pass, and 21 would be refused.
ImportDescriptorRange ImportDescriptorRangeFromRequest(const UniValue& data, bool is_ranged, int64_t keypool_size,
                                                       std::vector<bilingual_str>& warnings)
{
    const bool has_range{DescriptorRequestHas(data, "range")};
    if (!is_ranged) {
        if (has_range) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Range should not be specified for an un-ranged descriptor");
        // The member defaults stand for a descriptor that is not ranged: start 0, end 1, next 0,
        // which is the one position it has. A "next_index" in such a request is not looked at.
        return {};
    }
    ImportDescriptorRange range;
    if (has_range) {
        const auto [begin, end]{ParseImportDescriptorRange(data.find_value("range"))};
        range.range_start = begin;
        range.range_end = end + 1;
    } else {
        warnings.push_back(Untranslated("Range not given, using default keypool range"));
        range.range_start = 0;
        // The keypool size serves as an exclusive end without adding one: a size of 1000 covers
        // indexes 0 to 999. With a size of 0 the range would be empty, and any given next_index
        // would be refused.
        range.range_end = keypool_size;
    }
    // The default has to be set after both branches have settled the start. A range that begins at
    // 10 then hands out index 10 first, not 0.
    range.next_index = range.range_start;
    if (DescriptorRequestHas(data, "next_index")) {
        range.next_index = data.find_value("next_index").getInt<int64_t>();
        if (range.next_index < range.range_start || range.next_index >= range.range_end) {
            throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "next_index is out of range");
        }
    }
    return range;
}

// The results gathered so far tell where the call stopped: their number is the index of the
// request it met. With 5 requests and 2 results, one of them a success, the text says that of the
// 2 requests before it 1 was stored, and that request 2 and the 2 after it were not. The caller
// must pass more requests than results, since the last figure is requests - done - 1 in unsigned
// arithmetic.
void ThrowImportInterrupted(const std::string& cause, const UniValue& results, size_t requests, const std::string& stored_part)
{
    const size_t done{results.size()};
    size_t stored{0};
    // A bool adds as 0 or 1, so this counts the successes. A refused request has a result too and
    // counts as done, but not as stored.
    for (const UniValue& result : results.getValues()) stored += result["success"].get_bool();
    // The wording joins up with the tail of the message below: the plain form makes the met
    // request share the closing "were not", while the partly stored one gets a clause of its own
    // before it.
    const std::string met{stored_part.empty() ? strprintf("request %d (counted from 0) and", done)
                                              : strprintf("request %d (counted from 0) was stored in part (%s), and", done, stored_part)};
    throw JSONRPCError(RPC_ERR_MISC, strprintf("%s; of the %d requests before it, %d were stored; %s the %d after it were not", cause, done, stored, met,
                                               requests - done - 1));
}

namespace {
/** One import request into the wallet, whose lock the caller holds: the result object, with
 *  the request's own RPC error inside it. Other errors end the whole call. */
UniValue ProcessDescriptorImport(CWallet& wallet, const UniValue& data, int64_t timestamp) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex)
{
    UniValue result{UniValue::VType::Object};
    std::vector<bilingual_str> warnings;
    // The errors meant for one request are thrown as UniValue objects by JSONRPCError, and the
    // handler below turns them into that request's answer. Exceptions of other types, such as the
    // ImportInterrupted the caller waits for, are not caught here and leave the function. The
    // checks come before the wallet is changed, so a request they refuse leaves nothing behind.
    try {
        if (!DescriptorRequestHas(data, "desc")) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Descriptor not found.");
        const std::string& descriptor{data.find_value("desc").get_str()};
        const bool active{DescriptorRequestHas(data, "active") ? data.find_value("active").get_bool() : false};
        const bool internal{DescriptorRequestHas(data, "internal") ? data.find_value("internal").get_bool() : false};
        // An absent label reads as null here, so the text cannot tell whether one was given. The
        // rules below therefore test the key through has_label, and "label": "" counts as a label:
        // together with "range" or internal=true it is refused.
        const std::string label{LabelFromValue(data.find_value("label"))};

        // Parse puts the private keys written in the descriptor text into this provider. It is the
        // one source of the private keys for the checks below and for AddWalletDescriptor, while
        // the parsed descriptor itself holds the public side.
        FlatSigningProvider keys;
        std::string error;
        // The checksum is demanded because a mistyped descriptor can still be a valid one for
        // other scripts, and the wallet would then watch the wrong outputs without an error.
        std::unique_ptr<Descriptor> parsed{Parse(descriptor, keys, error, /*require_checksum=*/true)};
        if (!parsed) throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, error);

        // The range is read before the other rules, so a warning it adds is also reported when a
        // later rule refuses the request. It needs IsRange() of the parsed descriptor, which is
        // moved away further down.
        const ImportDescriptorRange range{ImportDescriptorRangeFromRequest(data, parsed->IsRange(), wallet.m_keypool_lookahead, warnings)};

        // An active descriptor is where the wallet takes new addresses from, index after index.
        // One without a range has a single position and could not supply a second address.
        if (active && !parsed->IsRange()) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Active descriptors must be ranged");
        const bool has_label{DescriptorRequestHas(data, "label")};
        if (DescriptorRequestHas(data, "range") && has_label) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Ranged descriptors should not have a label");
        if (internal && has_label) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Internal addresses should not have a label");
        // The wallet keeps active descriptors by output type and by internal or external use. A
        // combo descriptor yields scripts of several types at once, so no single place among them
        // fits it.
        if (active && !parsed->IsSingleType()) throw JSONRPCError(RPC_ERR_WALLET, "Combo descriptors cannot be set to active");

        const bool private_keys_disabled{wallet.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)};
        // This is one half of a pair: a wallet without private keys refuses a descriptor that
        // brings some, and the check after the expansion refuses one that brings none to a wallet
        // that has them.
        if (private_keys_disabled && !keys.keys.empty()) {
            throw JSONRPCError(RPC_ERR_WALLET, "Cannot import private keys to a wallet with private keys disabled");
        }

        std::vector<CScript> scripts;
        FlatSigningProvider expanded;
        // Position 0 is expanded as a trial before anything is stored. A hardened step below an
        // extended public key cannot be derived without the private key, and it shows here as a
        // plain refusal of the request.
        if (!parsed->Expand(0, keys, scripts, expanded)) {
            throw JSONRPCError(RPC_ERR_WALLET, "Cannot expand descriptor. Probably because of hardened derivations without private keys provided");
        }
        // Expand has filled in the public keys and their origins; this adds the private keys for
        // the same position to the same provider, so the loop below can match one against the
        // other.
        parsed->ExpandPrivate(0, keys, expanded);
        // The start value covers a descriptor for which no private key came out: the loop alone
        // would leave the answer true if there were no origins to look at.
        bool have_all_privkeys{!expanded.keys.empty()};
        // Each public key found at position 0 must have its private key. In a multisig of two keys
        // with one private, the lookup of the other fails and the answer becomes false. That leads
        // to a warning, not a refusal, as such a descriptor can still sign its own share.
        for (const auto& [key_id, origin] : expanded.origins) {
            CKey key;
            if (!expanded.GetKey(key_id, key)) {
                have_all_privkeys = false;
                break;
            }
        }
        if (!private_keys_disabled) {
            if (keys.keys.empty()) {
                throw JSONRPCError(RPC_ERR_WALLET, "Cannot import descriptor without private keys to a wallet with private keys enabled");
            }
            if (!have_all_privkeys) warnings.push_back(Untranslated("Not all private keys provided. Some wallet functionality may return unexpected errors"));
        }

        // The range is inside [0, 2^31) by now, its end at most 2^31 - 1.
        WalletDescriptor record{std::move(parsed), static_cast<uint64_t>(timestamp), static_cast<int32_t>(range.range_start),
                                static_cast<int32_t>(range.range_end), static_cast<int32_t>(range.next_index)};
        // A descriptor the wallet already has is updated, not added twice. Whether the new range
        // and the other fields may replace the held ones is asked before the wallet is touched,
        // and `error` carries the reason if not.
        if (DescriptorScriptPubKeyMan* held{wallet.GetDescriptorScriptPubKeyMan(record)}) {
            if (!held->CanUpdateToWalletDescriptor(record, error)) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, error);
        }
        // A wide range's derivation stops for a shutdown, leaving the wallet without it.
        DescriptorScriptPubKeyMan* spk_manager{wallet.AddWalletDescriptor(record, keys, label, internal, [&wallet] { return wallet.chain().shutdownRequested(); })};
        if (!spk_manager) throw JSONRPCError(RPC_ERR_WALLET, strprintf("Could not add descriptor '%s'", descriptor));

        // The type is optional because some descriptors, raw scripts for example, belong to no
        // address type. Such a descriptor stays imported; a request to make it active ends in a
        // warning and still counts as a success.
        const std::optional<OutputType> output_type{record.descriptor->GetOutputType()};
        if (active) {
            if (!output_type) {
                warnings.push_back(Untranslated("Unknown output type, cannot set descriptor to active."));
            } else {
                wallet.AddActiveScriptPubKeyMan(spk_manager->GetID(), *output_type, internal);
            }
        } else if (output_type) {
            // Importing a descriptor again with active false, or without the field, is how it is
            // taken out of use for new addresses. Its scripts remain in the wallet.
            wallet.DeactivateScriptPubKeyMan(spk_manager->GetID(), *output_type, internal);
        }
        // Success is noted after the last step that can throw. A failure at any earlier point
        // leaves the handler to write the one "success" value the result gets.
        result.pushKV("success", true);
    } catch (const UniValue& error) {
        result.pushKV("success", false);
        result.pushKV("error", error);
    }
    // The warnings are added outside the try block, so a refused request also reports those
    // gathered before its error.
    PushWarnings(warnings, result);
    return result;
}
} // namespace

namespace {
/** The descriptors are stored before the rescan finds what they were paid: until it is done,
 *  the stored best block is the one before its start, so that a kill in between leaves the next
 *  load to scan again. An interrupted import keeps the hold, for the requests it stored. */
struct BestBlockRelease {
    CWallet& wallet;
    // This is set before the interruption's error is thrown, because the destructor runs while
    // that error unwinds the call. Set any later, the hold would already be gone.
    bool keep{false};
    ~BestBlockRelease()
    {
        // The destructor covers each way out of the call: a return without a rescan, a finished
        // rescan and an exception alike. The object therefore has to be made before the import and
        // to live until the rescan has ended.
        if (!keep) wallet.ReleaseBestBlock();
    }
};

/** Every request imported under the wallet's lock, in order; the best block held before the
 *  earliest start among them. */
ImportedRequests ImportDescriptorRequests(CWallet& wallet, const UniValue& requests, BestBlockRelease& release)
{
    ImportedRequests imported;
    // One lock spans both passes over the requests, so the wallet's last processed block cannot
    // move between choosing the hold and storing the descriptors. It is let go on return, before
    // the rescan begins.
    std::lock_guard<RecursiveMutex> lock{wallet.m_wallet_mutex};
    EnsureWalletIsUnlocked(wallet);
    // The scripts an import adds make outputs of transactions the wallet holds its own: their
    // cached amounts are recomputed, however the requests end (a refused one can leave its
    // descriptor stored, and a rescan that does not run, or does not reach them, would not).
    struct CachedAmountsDirty {
        CWallet& wallet;
        ~CachedAmountsDirty() { wallet.MarkDirty(); }
    } dirty{wallet};
    // One lookup fills two starting values: `lowest` gets the time of the wallet's last block and
    // `now` its median time past, which is what "now" means in a request. Since `lowest` can only
    // fall from there, a timestamp in the future does not push the scan's start beyond the last
    // block.
    CHECK_NONFATAL(wallet.chain().findBlock(wallet.m_last_block_processed_hash, interfaces::FoundBlock().time(imported.lowest).mtpTime(imported.now)));
    // Held once, before the first descriptor is stored, at the earliest start of the requests
    // up to the first bad timestamp (which ends the call there): a hold the file refuses then
    // refuses the call with nothing stored.
    std::optional<std::pair<uint256, int>> earliest_start;
    for (const UniValue& data : requests.getValues()) {
        int64_t timestamp;
        try {
            // The minimum of 1 turns a timestamp of 0, or a negative one, into 1. Both passes must
            // apply the same minimum, or the held block could differ from the one the stored
            // timestamps call for.
            timestamp = std::max<int64_t>(ImportTimestampFromRequest(data, imported.now), 1);
        } catch (...) {
            // The error is dropped here because the second pass meets the same timestamp and
            // throws it there, after the requests before it have been stored.
            break;
        }
        uint256 start_block;
        int start_height{0};
        // The window is taken off because block times are not exact, so a payment may sit in a
        // block stamped a little before the given time. A timestamp of 1 gives a negative search
        // time, which the first block already meets. When no block is late enough the request asks
        // for no hold.
        if (wallet.chain().findFirstBlockWithTimeAndHeight(timestamp - TIMESTAMP_WINDOW, 0, interfaces::FoundBlock().hash(start_block).height(start_height)) &&
            (!earliest_start || start_height < earliest_start->second)) {
            earliest_start.emplace(start_block, start_height);
        }
    }
    if (earliest_start) wallet.HoldBestBlockBefore(earliest_start->first, earliest_start->second);
    for (const UniValue& data : requests.getValues()) {
        // Read request by request: a bad timestamp keeps the requests before it.
        const int64_t timestamp{std::max<int64_t>(ImportTimestampFromRequest(data, imported.now), 1)};
        // The result is declared outside the try block because it is used after it. If the import
        // is interrupted this request adds no result, so the size of the response is the index of
        // the request that was met.
        UniValue result;
        try {
            result = ProcessDescriptorImport(wallet, data, timestamp);
        } catch (const ImportInterrupted& e) {
            // The requests before it stay stored; the hold stays too, so that the next load
            // scans for their payments.
            release.keep = true;
            ThrowImportInterrupted(e.what(), imported.response, requests.size(), e.stored_part);
        }
        // One success is enough to ask for a rescan, and a later failure does not withdraw it.
        // When every request was refused the chain has nothing new to show and the scan is
        // skipped.
        if (!imported.rescan) imported.rescan = result["success"].get_bool();
        imported.response.push_back(std::move(result));
        // A refused request lowers the start as well, since its timestamp was valid. That can make
        // the scan longer than the stored descriptors need, but not shorter.
        imported.lowest = std::min(imported.lowest, timestamp);
    }
    // This runs once after the loop, when the managers that the requests added exist, so that the
    // wallet hears their notifications too.
    wallet.ConnectScriptPubKeyManNotifiers();
    return imported;
}
} // namespace

// `imported` must come from the same `requests`: the two lists are walked side by side, and a
// response of another length would pair results with the wrong timestamps. The caller has released
// the wallet's lock but still holds the rescan reservation, which is passed on to the scan.
UniValue RescanAfterImport(CWallet& wallet, const WalletRescanReserver& reserver, const UniValue& requests, ImportedRequests imported,
                           const std::function<std::string(int64_t timestamp, int64_t scanned_time)>& failure)
{
    // The returned time is the one from which the chain was read without a gap. It equals the
    // requested start when the whole scan went well, and is later when blocks in between could not
    // be read.
    const int64_t scanned_time{wallet.RescanFromTime(imported.lowest, reserver, /*update=*/true)};
    wallet.ResubmitWalletTransactions(/*relay=*/false, /*force=*/true);
    // An abort is reported before the results are looked at, because a scan that was cut short
    // says nothing reliable about which requests it covered.
    if (wallet.m_abort_rescan) throw JSONRPCError(RPC_ERR_MISC, "Rescan aborted by user.");
    // This is the usual way out: the scan reached back to the earliest start and every result
    // stands. The move is written out because a member of a parameter is not moved by a plain
    // return.
    if (scanned_time <= imported.lowest) return std::move(imported.response);
    const std::vector<UniValue>& results{imported.response.getValues()};
    UniValue response{UniValue::VType::Array};
    for (size_t i{0}; i < requests.size(); ++i) {
        const int64_t timestamp{ImportTimestampFromRequest(requests[i], imported.now)};
        // With a start of 1000 and a scanned time of 5000, the request stamped 1000 is replaced by
        // a failure, while one stamped 6000 keeps its result. A request that already failed keeps
        // its own error, which tells more than the scan's. A replaced result loses its warnings.
        if (scanned_time <= timestamp || DescriptorRequestHas(results.at(i), "error")) {
            response.push_back(results.at(i));
            continue;
        }
        UniValue failed{UniValue::VType::Object};
        failed.pushKV("success", false);
        failed.pushKV("error", JSONRPCError(RPC_ERR_MISC, failure(timestamp, scanned_time)));
        response.push_back(std::move(failed));
    }
    return response;
}

RPCHelpMan importdescriptors()
{
    return RPCHelpMan{"importdescriptors",
        "\nImport descriptors. This will trigger a rescan of the blockchain based on the earliest timestamp of all descriptors being imported. Requires a new wallet backup.\n"
        "\nNote: This call can take over an hour to complete if using an early timestamp; during that time, other rpc calls\n"
        "may report that the imported keys, addresses or scripts exist but related transactions are still missing.\n"
        "The rescan is significantly faster if block filters are available (using startup option \"-blockfilterindex=1\").\n",
        {
            {"requests", RPCArg::Type::ARR, RPCArg::Optional::REQUIRED, "Data to be imported",
                {
                    {"", RPCArg::Type::OBJ, RPCArg::Optional::OMITTABLE, "",
                        {
                            {"desc", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "Descriptor to import."},
                            {"active", RPCArg::Type::BOOL, RPCArg::Default{false}, "Set this descriptor to be the active descriptor for the corresponding output type/externality"},
                            {"range", RPCArg::Type::RANGE, RPCArg::Optional::OMITTABLE, "If a ranged descriptor is used, this specifies the end or the range (in the form [begin,end]) to import"},
                            {"next_index", RPCArg::Type::NUM, RPCArg::Optional::OMITTABLE, "If a ranged descriptor is set to active, this specifies the next index to generate addresses from"},
                            {"timestamp", RPCArg::Type::NUM, RPCArg::Optional::REQUIRED, "Time from which to start rescanning the blockchain for this descriptor, in " + UNIX_EPOCH_TIME + "\n"
                                "Use the string \"now\" to substitute the current synced blockchain time.\n"
                                "\"now\" can be specified to bypass scanning, for outputs which are known to never have been used, and\n"
                                "0 can be specified to scan the entire blockchain. Blocks up to 2 hours before the earliest timestamp\n"
                                "of all descriptors being imported will be scanned as well as the mempool.",
                                RPCArgOptions{.oneline_description = "timestamp | \"now\"", .type_texts = {"integer / string", "integer / string"}}},
                            {"internal", RPCArg::Type::BOOL, RPCArg::Default{false}, "Whether matching outputs should be treated as not incoming payments (e.g. change)"},
                            {"label", RPCArg::Type::STR, RPCArg::Default{""}, "Label to assign to the address, only allowed with internal=false. Disabled for ranged descriptors"},
                        }},
                },
                RPCArgOptions{.oneline_description = "requests"}},
        },
        RPCResult{RPCResult::Type::ARR, "", "Response is an array with the same size as the input that has the execution result",
            {
                {RPCResult::Type::OBJ, "", "",
                    {
                        {RPCResult::Type::BOOL, "success", ""},
                        {RPCResult::Type::ARR, "warnings", /*optional=*/true, "",
                            {
                                {RPCResult::Type::STR, "", ""},
                            }},
                        {RPCResult::Type::OBJ, "error", /*optional=*/true, "",
                            {
                                {RPCResult::Type::ELLIPSIS, "", "JSONRPC error"},
                            }},
                    }},
            }},
        RPCExamples{HelpExampleCli("importdescriptors", "'[{ \"desc\": \"<my descriptor>\", \"timestamp\":1455191478, \"internal\": true }, "
                                                        "{ \"desc\": \"<my descriptor 2>\", \"label\": \"example 2\", \"timestamp\": 1455191480 }]'") +
                    HelpExampleCli("importdescriptors", "'[{ \"desc\": \"<my descriptor>\", \"timestamp\":1455191478, \"active\": true, \"range\": [0,100], \"label\": \"<my bech32 wallet>\" }]'")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            CWallet& wallet{*pwallet};
            // The wait for the chain's pending notifications has to come before the wallet's lock
            // is taken, as handling them needs that lock.
            wallet.BlockUntilSyncedToCurrentChain();

            if (!wallet.IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) {
                throw JSONRPCError(RPC_ERR_WALLET, "importdescriptors is not available for non-descriptor wallets");
            }

            // The reservation keeps a second rescan out from here until the handler ends. It is
            // taken before the import, so a wallet that is busy scanning refuses the call with
            // nothing stored.
            WalletRescanReserver reserver{wallet};
            if (!reserver.reserve(/*with_passphrase=*/true)) {
                throw JSONRPCError(RPC_ERR_WALLET, "Wallet is currently rescanning. Abort existing rescan or wait.");
            }
            EnsureWalletFollowsChain(wallet, reserver);
            // Held through the rescan, which reads the keys: no relock may wipe them meanwhile.
            CWallet::MasterKeyHold relock_guard{wallet};

            const UniValue& requests{request.params[0]};
            // Declared after the reservation and the key hold, this is destroyed before them, so
            // the best block is released while no other rescan can start.
            BestBlockRelease release{wallet};
            ImportedRequests imported{ImportDescriptorRequests(wallet, requests, release)};
            // Without a success there is nothing to scan for. The results, each with its error,
            // are the answer, and leaving the handler releases the hold.
            if (!imported.rescan) return imported.response;
            return RescanAfterImport(wallet, reserver, requests, std::move(imported), [](int64_t timestamp, int64_t scanned_time) {
                // The scanned time lies one window and one second after the unreadable block, so
                // the last arguments subtract both again and the message names the block's own
                // time.
                return strprintf("Rescan failed for descriptor with timestamp %d. There was an error reading a "
                                 "block from time %d, which is after or within %d seconds of key creation, and "
                                 "could contain transactions pertaining to the desc. As a result, transactions "
                                 "and coins using this desc may not appear in the wallet. This error could be "
                                 "caused by pruning or data corruption (see vorlentd log for details) and could "
                                 "be dealt with by downloading and rescanning the relevant blocks (see -reindex "
                                 "option and rescanblockchain RPC).",
                                 timestamp, scanned_time - TIMESTAMP_WINDOW - 1, TIMESTAMP_WINDOW);
            });
        }};
}

RPCHelpMan listdescriptors()
{
    return RPCHelpMan{"listdescriptors",
        "\nList descriptors imported into a descriptor-enabled wallet.\n",
        {
            {"private", RPCArg::Type::BOOL, RPCArg::Default{false}, "Show private descriptors."},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
            {
                {RPCResult::Type::STR, "wallet_name", "Name of wallet this operation was performed on"},
                {RPCResult::Type::ARR, "descriptors", "Array of descriptor objects (sorted by descriptor string representation)",
                    {
                        {RPCResult::Type::OBJ, "", "",
                            {
                                {RPCResult::Type::STR, "desc", "Descriptor string representation"},
                                {RPCResult::Type::NUM, "timestamp", "The creation time of the descriptor"},
                                {RPCResult::Type::BOOL, "active", "Whether this descriptor is currently used to generate new addresses"},
                                {RPCResult::Type::BOOL, "internal", /*optional=*/true, "True if this descriptor is used to generate change addresses. False if this descriptor is used to generate receiving addresses; defined only for active descriptors"},
                                {RPCResult::Type::ARR_TUPLE, "range", /*optional=*/true, "Defined only for ranged descriptors",
                                    {
                                        {RPCResult::Type::NUM, "", "Range start inclusive"},
                                        {RPCResult::Type::NUM, "", "Range end inclusive"},
                                    }},
                                {RPCResult::Type::NUM, "next", /*optional=*/true, "Same as next_index field. Kept for compatibility reason."},
                                {RPCResult::Type::NUM, "next_index", /*optional=*/true, "The next index to generate addresses from; defined only for ranged descriptors"},
                            }},
                    }},
            }},
        RPCExamples{HelpExampleCli("listdescriptors", "") + HelpExampleCli("listdescriptors", "true") + HelpExampleRpc("listdescriptors", "") +
                    HelpExampleRpc("listdescriptors", "true")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            const CWallet& wallet{*pwallet};
            if (!wallet.IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) {
                throw JSONRPCError(RPC_ERR_WALLET, "listdescriptors is not available for non-descriptor wallets");
            }
            const bool priv{!request.params[0].isNull() && request.params[0].get_bool()};
            // Private descriptors need the decrypted keys. The public listing works on a locked
            // wallet too.
            if (priv) EnsureWalletIsUnlocked(wallet);

            // An entry is a copy of what the answer shows, so the sorting works on plain values.
            // `internal` stays empty where the wallet cannot say which use a manager has, and
            // `next_index` is filled for all entries but shown just for ranged ones.
            struct Entry {
                std::string descriptor;
                uint64_t creation_time;
                bool active;
                std::optional<bool> internal;
                std::optional<std::pair<int64_t, int64_t>> range;
                int64_t next_index;
            };
            std::vector<Entry> entries;
            std::lock_guard<RecursiveMutex> lock{wallet.m_wallet_mutex};
            // The active managers are collected once and then looked up by pointer, which is the
            // same pointer the full list holds.
            const std::set<ScriptPubKeyMan*> active{wallet.GetActiveScriptPubKeyMans()};
            for (ScriptPubKeyMan* spkm : wallet.GetAllScriptPubKeyMans()) {
                const auto* desc_spkm{dynamic_cast<DescriptorScriptPubKeyMan*>(spkm)};
                if (!desc_spkm) throw JSONRPCError(RPC_ERR_WALLET, "Unexpected ScriptPubKey manager type.");
                // The record is copied out under the manager's own lock, and that lock is dropped
                // at the end of the inner block. Keeping it would take the two locks in the wrong
                // order in the call below.
                WalletDescriptor record;
                {
                    std::lock_guard<RecursiveMutex> spkm_lock{desc_spkm->cs_desc_man};
                    record = desc_spkm->GetWalletDescriptor();
                }
                // It takes the wallet's lock (held) and then the manager's itself.
                std::string text;
                if (!desc_spkm->GetDescriptorString(text, priv)) throw JSONRPCError(RPC_ERR_WALLET, "Can't get descriptor string.");
                const bool is_range{record.descriptor->IsRange()};
                entries.push_back({std::move(text), record.creation_time, active.contains(spkm), wallet.IsInternalScriptPubKeyMan(spkm),
                                   is_range ? std::optional<std::pair<int64_t, int64_t>>{{record.range_start, record.range_end}} : std::nullopt,
                                   record.next_index});
            }
            // Byte-wise: std::string compares its chars as unsigned. Equal texts keep the
            // managers' order.
            std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.descriptor < b.descriptor; });

            UniValue descriptors{UniValue::VType::Array};
            for (const Entry& entry : entries) {
                UniValue spk{UniValue::VType::Object};
                spk.pushKV("desc", entry.descriptor);
                spk.pushKV("timestamp", entry.creation_time);
                spk.pushKV("active", entry.active);
                if (entry.internal) spk.pushKV("internal", *entry.internal);
                if (entry.range) {
                    UniValue range{UniValue::VType::Array};
                    range.push_back(entry.range->first);
                    // The stored end is exclusive and the reported one inclusive: [0, 1000) is
                    // shown as [0, 999]. importdescriptors adds the one back, so a listed range
                    // can be imported unchanged.
                    range.push_back(entry.range->second - 1);
                    spk.pushKV("range", std::move(range));
                    spk.pushKV("next", entry.next_index);
                    spk.pushKV("next_index", entry.next_index);
                }
                descriptors.push_back(std::move(spk));
            }
            UniValue response{UniValue::VType::Object};
            response.pushKV("wallet_name", wallet.GetName());
            response.pushKV("descriptors", std::move(descriptors));
            return response;
        }};
}
} // namespace wallet
