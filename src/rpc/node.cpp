/*
 * Serves the control and test commands of the node over RPC. A command is a function that builds
 * an RPCHelpMan, which holds the help text, the argument list and the lambda run for a request;
 * RegisterNodeRPCCommands hands pointers to these functions to the command table. The lambdas keep
 * no state between calls. They act on process-wide objects, such as the log instance, the locked
 * memory pool and the index globals, or on the NodeContext reached through the request. The two
 * mock commands stop at once unless the chain is mockable.
 */
#include <rpc/node.h>

#include <chainparams.h>
#include <httpserver.h>
#include <index/base.h>
#include <index/blockfilterindex.h>
#include <index/coinstatsindex.h>
#include <index/txindex.h>
#include <interfaces/chain.h>
#include <interfaces/echo.h>
#include <interfaces/init.h>
#include <interfaces/mining.h>
#include <kernel/cs_main.h>
#include <logging.h>
#include <node/context.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <rpc/util.h>
#include <scheduler.h>
#include <support/lockedpool.h>
#include <sync.h>
#include <univalue/univalue.h>
#include <util/check.h>
#include <util/time.h>
#include <validationinterface.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

//! The largest mock time whose count of nanoseconds fits a signed 64-bit integer.
constexpr int64_t MAX_MOCK_TIME{9223372036};

// Replaces the clock of the process, then hands the same value to the chain clients, so that node
// and clients agree on the time. Both checks come before SetMockTime, so a refused call leaves the
// clock as it was.
RPCHelpMan setmocktime()
{
    return RPCHelpMan{"setmocktime", "Set the local time to given timestamp (-regtest only)",
        {
            {"timestamp", RPCArg::Type::NUM, RPCArg::Optional::REQUIRED, UNIX_EPOCH_TIME + "\nPass 0 to go back to using the system time."},
        },
        RPCResult{RPCResult::Type::JSON_NULL, "", ""},
        RPCExamples{""},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            if (!Params().IsMockableChain()) throw std::runtime_error("setmocktime is for regression testing (-regtest mode) only");
            // The clients learn of the new time while no other thread holds the chain lock.
            std::lock_guard<RecursiveMutex> lock{cs_main};
            const int64_t time{request.params[0].getInt<int64_t>()};
            // At the upper bound, 9223372036 seconds are 9223372036000000000 nanoseconds, just
            // under the signed 64-bit limit of 9223372036854775807; one second more would pass it.
            // Zero is in range because it is the value that returns to the system clock.
            if (time < 0 || time > MAX_MOCK_TIME) {
                throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, strprintf("Mocktime must be in the range [0, %s], not %s.", MAX_MOCK_TIME, time));
            }
            SetMockTime(time);
            const node::NodeContext& node_context{EnsureAnyNodeContext(request.context)};
            for (const auto& chain_client : node_context.chain_clients) chain_client->setMockTime(time);
            return UniValue{};
        }};
}

// Brings scheduled tasks closer by delta_time instead of changing the clock, so a test can make
// periodic work fall due without waiting. It complements setmocktime, which moves the time but not
// the scheduler's queue.
RPCHelpMan mockscheduler()
{
    return RPCHelpMan{"mockscheduler", "Bump the scheduler into the future (-regtest only)",
        {
            {"delta_time", RPCArg::Type::NUM, RPCArg::Optional::REQUIRED, "Number of seconds to forward the scheduler into the future."},
        },
        RPCResult{RPCResult::Type::JSON_NULL, "", ""},
        RPCExamples{""},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            if (!Params().IsMockableChain()) throw std::runtime_error("mockscheduler is for regression testing (-regtest mode) only");
            const int64_t delta_seconds{request.params[0].getInt<int64_t>()};
            // Both ends are accepted: 1 and 3600 pass, 0 and 3601 do not. The test runs on the
            // plain integer, before the scheduler is touched, so a bad value moves nothing.
            if (delta_seconds <= 0 || delta_seconds > 3600) throw std::runtime_error("delta_time must be between 1 and 3600 seconds (1 hr)");
            const std::chrono::seconds delta{delta_seconds};

            const node::NodeContext& node_context{EnsureAnyNodeContext(request.context)};
            CHECK_NONFATAL(node_context.scheduler)->MockForward(delta);
            // Blocks until the validation callbacks already in the queue have run, so the caller
            // does not get its answer while they are still pending. Because it waits for another
            // thread, it must not be reached while holding cs_main.
            CHECK_NONFATAL(node_context.validation_signals)->SyncWithValidationInterfaceQueue();
            // The wallet loader forwards the scheduler it was given: the node's own, again.
            for (const auto& chain_client : node_context.chain_clients) chain_client->schedulerMockForward(delta);
            return UniValue{};
        }};
}

// Takes one reading of the pool and builds the object from that copy, so the six figures belong
// together; a stats() call per field could mix values from before and after an allocation. The
// braces around uint64_t make a narrowing conversion a compile error.
UniValue LockedPoolStats()
{
    const LockedPool::Stats stats{LockedPoolManager::Instance().stats()};
    UniValue obj{UniValue::VType::Object};
    obj.pushKV("used", uint64_t{stats.used});
    obj.pushKV("free", uint64_t{stats.free});
    obj.pushKV("total", uint64_t{stats.total});
    obj.pushKV("locked", uint64_t{stats.locked});
    obj.pushKV("chunks_used", uint64_t{stats.chunks_used});
    obj.pushKV("chunks_free", uint64_t{stats.chunks_free});
    return obj;
}

// The mode is matched exactly and case counts, so "Stats" ends in the unknown mode error. A
// missing argument means "stats", and that is the one mode that returns a result here.
RPCHelpMan getmemoryinfo()
{
    return RPCHelpMan{"getmemoryinfo", "Returns an object containing information about memory usage.",
        {
            {"mode", RPCArg::Type::STR, RPCArg::Default{"stats"},
             "determines what kind of information is returned.\n"
             "  - \"stats\" returns general statistics about memory usage in the daemon.\n"
             "  - \"mallocinfo\" returns an XML string describing low-level heap state (only available if compiled with glibc)."},
        },
        {
            RPCResult{"mode \"stats\"", RPCResult::Type::OBJ, "", "",
                {
                    {RPCResult::Type::OBJ, "locked", "Information about locked memory manager",
                        {
                            {RPCResult::Type::NUM, "used", "Number of bytes used"},
                            {RPCResult::Type::NUM, "free", "Number of bytes available in current arenas"},
                            {RPCResult::Type::NUM, "total", "Total number of bytes managed"},
                            {RPCResult::Type::NUM, "locked", "Amount of bytes that succeeded locking. If this number is smaller than total, locking pages failed at some point and key data could be swapped to disk."},
                            {RPCResult::Type::NUM, "chunks_used", "Number allocated chunks"},
                            {RPCResult::Type::NUM, "chunks_free", "Number unused chunks"},
                        }},
                }},
            RPCResult{"mode \"mallocinfo\"", RPCResult::Type::STR, "", "\"<malloc version=\"1\">...\""},
        },
        RPCExamples{HelpExampleCli("getmemoryinfo", "") + HelpExampleRpc("getmemoryinfo", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::string mode{request.params[0].isNull() ? "stats" : request.params[0].get_str()};
            if (mode == "stats") {
                UniValue obj{UniValue::VType::Object};
                obj.pushKV("locked", LockedPoolStats());
                return obj;
            }
            // This build keeps no heap report.
            if (mode == "mallocinfo") throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "mallocinfo mode not available");
            throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "unknown mode " + mode);
        }};
}

/** Applies each name of cats in turn; a name the table lacks ends the call, with the names
 *  before it applied. */
void EnableOrDisableLogCategories(const UniValue& cats, bool enable)
{
    for (size_t i = 0; i < cats.size(); ++i) {
        // An element that is not a string ends the loop at this point with get_str's own error;
        // the elements before it have already taken effect.
        const std::string& name{cats[i].get_str()};
        const bool known{enable ? LogInstance().EnableCategory(name) : LogInstance().DisableCategory(name)};
        if (!known) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "unknown logging category " + name);
    }
}

// The help text is put together on every call of this function, so the category list in it comes
// from the running log instance. The lambda reads the category mask before and after its changes
// to learn what really changed.
RPCHelpMan logging()
{
    return RPCHelpMan{"logging",
        "Gets and sets the logging configuration.\n"
        "When called without an argument, returns the list of categories with status that are currently being debug logged or not.\n"
        "When called with arguments, adds or removes categories from debug logging and return the lists above.\n"
        "The arguments are evaluated in order \"include\", \"exclude\".\n"
        "If an item is both included and excluded, it will thus end up being excluded.\n"
        "The valid logging categories are: " + LogInstance().LogCategoriesString() + "\n"
        "In addition, the following are available as category names with special meanings:\n"
        "  - \"all\",  \"1\" : represent all logging categories.\n",
        {
            {"include", RPCArg::Type::ARR, RPCArg::Optional::OMITTABLE, "The categories to add to debug logging",
                {
                    {"include_category", RPCArg::Type::STR, RPCArg::Optional::OMITTABLE, "the valid logging category"},
                }},
            {"exclude", RPCArg::Type::ARR, RPCArg::Optional::OMITTABLE, "The categories to remove from debug logging",
                {
                    {"exclude_category", RPCArg::Type::STR, RPCArg::Optional::OMITTABLE, "the valid logging category"},
                }},
        },
        RPCResult{RPCResult::Type::OBJ_ANY_KEYS, "", "keys are the logging categories, and values indicates its status",
            {
                {RPCResult::Type::BOOL, "category", "if being debug logged or not. false:inactive, true:active"},
            }},
        RPCExamples{HelpExampleCli("logging", "\"[\\\"all\\\"]\" \"[\\\"http\\\"]\"") + HelpExampleRpc("logging", "[\"all\"], [\"libevent\"]")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const uint32_t original{LogInstance().GetCategoryMask()};
            // The order of these two lines gives "exclude" the last word: include ["all"] with
            // exclude ["http"] leaves the other categories on and http off. An argument that was
            // not given is no array and is skipped, so a call without arguments only reports.
            if (request.params[0].isArray()) EnableOrDisableLogCategories(request.params[0], /*enable=*/true);
            if (request.params[1].isArray()) EnableOrDisableLogCategories(request.params[1], /*enable=*/false);
            // The exclusive or below keeps the bits that differ between the two masks. If libevent
            // was off and the call both includes and excludes it, the masks agree on that bit and
            // the HTTP library is left alone.
            const uint32_t updated{LogInstance().GetCategoryMask()};
            // The HTTP library's own switch follows only a change of its category.
            if ((original ^ updated) & VLLog::LIBEVENT) UpdateHTTPServerLogging(LogInstance().WillLogCategory(VLLog::LIBEVENT));

            UniValue result{UniValue::VType::Object};
            for (const LogCategory& category : LogInstance().LogCategoriesList()) result.pushKV(category.name, category.active);
            return result;
        }};
}

// Builds the help object for echo and echojson, which differ in name only. The ten arguments, arg0
// to arg9, are optional and have their type check switched off, as has the result, so JSON of
// whatever type passes through unchanged.
RPCHelpMan echo(const std::string& name)
{
    std::vector<RPCArg> args;
    for (int i = 0; i < 10; ++i) {
        args.emplace_back("arg" + std::to_string(i), RPCArg::Type::STR, RPCArg::Optional::OMITTABLE, "", RPCArgOptions{.no_type_check = true});
    }
    return RPCHelpMan{name,
        "\nSimply echo back the input arguments. This command is for testing.\n"
        "\nIt will return an internal bug report when arg9='trigger_internal_bug' is passed.\n"
        "\nThe difference between echo and echojson is that echojson has argument conversion enabled in the client-side table in "
        "vorlent-cli and the GUI. There is no server-side difference.",
        std::move(args),
        RPCResult{RPCResult::Type::ANY_TYPE, "", "Returns whatever was passed in", {}, /*skip_type_check=*/true},
        RPCExamples{""},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // The type is tested first because get_str throws for a value that is not a string,
            // and this argument may be of another type or absent. A failed CHECK_NONFATAL throws,
            // so the caller gets an error and the process keeps running.
            if (request.params[9].isStr()) {
                CHECK_NONFATAL(request.params[9].get_str() != "trigger_internal_bug");
            }
            return request.params;
        }};
}

// The command table needs a function without parameters. Taking the address of echo there picks
// this overload over the one that takes a name.
RPCHelpMan echo() { return echo("echo"); }
RPCHelpMan echojson() { return echo("echojson"); }

// Sends the string through the interfaces layer: the Init object makes an Echo object, and that
// object returns the text. CHECK_NONFATAL turns a null pointer from either step into an error for
// the caller, and the unique_ptr destroys the Echo object when the call ends.
RPCHelpMan echoipc()
{
    return RPCHelpMan{"echoipc",
        "Echo back the input argument, passing it through a spawned process in a multiprocess build.\n"
        "This command is for testing.\n",
        {
            {"arg", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "The string to echo"},
        },
        RPCResult{RPCResult::Type::STR, "echo", "The echoed string."},
        RPCExamples{HelpExampleCli("echo", "\"Hello world\"") + HelpExampleRpc("echo", "\"Hello world\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const node::NodeContext& node_context{EnsureAnyNodeContext(request.context)};
            interfaces::Init& local_init{*CHECK_NONFATAL(node_context.init)};
            // This executable has no process of its own to spawn: the echo stays in process.
            (void)local_init.ipc();
            const std::unique_ptr<interfaces::Echo> echo{CHECK_NONFATAL(local_init.makeEcho())};
            return echo->echo(request.params[0].get_str());
        }};
}

// Returns an object with a single key, the name of the index, or an empty object when index_name
// names a different one. The caller merges the result with pushKVs, so an index that is filtered
// out adds nothing. An empty index_name matches every index; otherwise the names must be equal.
UniValue SummaryToJSON(const IndexSummary&& summary, const std::string& index_name)
{
    UniValue ret_summary{UniValue::VType::Object};
    if (!index_name.empty() && index_name != summary.name) return ret_summary;
    UniValue entry{UniValue::VType::Object};
    entry.pushKV("synced", summary.synced);
    entry.pushKV("best_block_height", summary.best_block_height);
    ret_summary.pushKV(summary.name, std::move(entry));
    return ret_summary;
}

// Asks the indexes that exist in this process and merges their summaries. A name that matches none
// of them gives an empty object and not an error, so the caller cannot tell a misspelt name from
// an index that is not running.
RPCHelpMan getindexinfo()
{
    return RPCHelpMan{"getindexinfo", "Returns the status of one or all available indices currently running in the node.",
        {
            {"index_name", RPCArg::Type::STR, RPCArg::Optional::OMITTABLE, "Filter results for an index with a specific name."},
        },
        RPCResult{RPCResult::Type::OBJ_ANY_KEYS, "", "",
            {
                {RPCResult::Type::OBJ, "name", "The name of the index",
                    {
                        {RPCResult::Type::BOOL, "synced", "Whether the index is synced or not"},
                        {RPCResult::Type::NUM, "best_block_height", "The block height to which the index is synced"},
                    }},
            }},
        RPCExamples{HelpExampleCli("getindexinfo", "") + HelpExampleRpc("getindexinfo", "") +
                    HelpExampleCli("getindexinfo", "txindex") + HelpExampleRpc("getindexinfo", "txindex")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            UniValue result{UniValue::VType::Object};
            const std::string index_name{request.params[0].isNull() ? "" : request.params[0].get_str()};
            if (g_txindex) result.pushKVs(SummaryToJSON(g_txindex->GetSummary(), index_name));
            if (g_coin_stats_index) result.pushKVs(SummaryToJSON(g_coin_stats_index->GetSummary(), index_name));
            // There can be more than one block filter index, so they are visited through a
            // callback instead of a single global pointer as for the two above.
            ForEachBlockFilterIndex([&](const BlockFilterIndex& index) { result.pushKVs(SummaryToJSON(index.GetSummary(), index_name)); });
            return result;
        }};
}

} // namespace

// The array is static because the table is given the address of each element; a local array would
// leave those pointers dangling once this function returns. A new command needs an entry here to
// be reachable.
void RegisterNodeRPCCommands(CRPCTable& t)
{
    static const CRPCCommand commands[]{
        {"control", &getmemoryinfo},
        {"control", &logging},
        {"util", &getindexinfo},
        {"hidden", &setmocktime},
        {"hidden", &mockscheduler},
        {"hidden", &echo},
        {"hidden", &echojson},
        {"hidden", &echoipc},
    };
    for (const CRPCCommand& c : commands) t.appendCommand(c.name, &c);
}
