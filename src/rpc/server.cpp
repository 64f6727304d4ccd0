/*
 * Runs the life cycle of the RPC service and dispatches each request by method name. A request
 * enters through JSONRPCExec or the table, is refused while the warm-up flag is set, and otherwise
 * goes to the handlers registered under its name until one answers; parameters given by name are
 * turned into positions on the way. Failures travel as thrown JSON error objects until JSONRPCExec
 * or its caller handles them. Start-up moves the state from idle to running; shutdown needs
 * InterruptRPC before StopRPC. Warm-up, timers, options and the list of running calls each have
 * their own mutex.
 */
#include <rpc/server.h>

#include <common/args.h>
#include <logging.h>
#include <common/system.h>
#include <node/context.h>
#include <rpc/protocol.h>
#include <rpc/server_util.h>
#include <rpc/util.h>
#include <sync.h>
#include <threadsafety.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <util/string.h>
#include <util/signalinterrupt.h>
#include <util/time.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>

#include <boost/signals2/signal.hpp>

namespace {

//! Interrupted is for good: a start after it (a stop asked for while the node still starts,
//! from another thread) leaves the server stopped, so the stop that follows finds it so.
enum class RPCState { IDLE, RUNNING, INTERRUPTED };
// Atomic, so that IsRPCRunning needs no lock: RpcInterruptionPoint can be called often from inside
// a long command.
std::atomic<RPCState> g_rpc_state{RPCState::IDLE};

// Covers the flag and the text together, so a reader gets the status that belongs to the flag it
// saw.
Mutex g_rpc_warmup_mutex;
bool fRPCInWarmup GUARDED_BY(g_rpc_warmup_mutex){true};
std::string g_rpc_warmup_status GUARDED_BY(g_rpc_warmup_mutex){"RPC server started"};

// Borrowed, and null until a provider is installed; RPCRunLater throws while it is null.
RPCTimerInterface* g_rpc_timer_interface = nullptr;
Mutex g_rpc_timers_mutex;
// Keyed by the caller's timer name. An entry stays after its timer has fired, until the same name
// is queued again or StopRPC clears the map.
std::map<std::string, std::unique_ptr<RPCTimerBase>> g_rpc_pending_timers GUARDED_BY(g_rpc_timers_mutex);

Mutex g_active_rpc_commands_mutex;
// A list rather than a vector: each guard keeps an iterator to its own entry, which must survive
// other calls being added and removed around it.
std::list<ActiveRPCCommand> g_active_rpc_commands GUARDED_BY(g_active_rpc_commands_mutex);

Mutex g_rpc_options_mutex;
RPCOptions g_rpc_options GUARDED_BY(g_rpc_options_mutex);

// With std::call_once, a second caller arriving while the first is still at work waits for it to
// finish, so on return the state is set whichever thread did it.
std::once_flag g_rpc_interrupt_flag;
std::once_flag g_rpc_stop_flag;

// A function-local static is built on first use, so a slot can be connected even during the static
// initialisation of another source file.
boost::signals2::signal<void()>& StartedSignal()
{
    static boost::signals2::signal<void()> signal;
    return signal;
}

boost::signals2::signal<void()>& StoppedSignal()
{
    static boost::signals2::signal<void()> signal;
    return signal;
}

/** The record of one call in progress, from construction to destruction. */
class ActiveRPCCommandGuard
{
public:
    explicit ActiveRPCCommandGuard(const std::string& method)
    {
        std::lock_guard<Mutex> lock(g_active_rpc_commands_mutex);
        // The start time is read with the lock held, so the order of the list agrees with the
        // order of the start times. The steady clock keeps durations right when the wall clock is
        // changed.
        m_it = g_active_rpc_commands.insert(g_active_rpc_commands.end(),
                                            ActiveRPCCommand{method, std::chrono::steady_clock::now()});
    }
    ~ActiveRPCCommandGuard()
    {
        std::lock_guard<Mutex> lock(g_active_rpc_commands_mutex);
        // Runs on return and on exception alike, so a failing command does not linger in the list.
        g_active_rpc_commands.erase(m_it);
    }
    // A copy would hold the same iterator and erase the entry twice.
    ActiveRPCCommandGuard(const ActiveRPCCommandGuard&) = delete;
    ActiveRPCCommandGuard& operator=(const ActiveRPCCommandGuard&) = delete;

private:
    std::list<ActiveRPCCommand>::iterator m_it;
};

/** A copy of request whose params object, given as its keys and values, is turned into
 *  positions by param_names; the values are moved. */
JSONRPCRequest TransformNamedArguments(const JSONRPCRequest& in, const std::vector<std::string>& keys,
                                       std::vector<UniValue> values,
                                       const std::vector<std::pair<std::string, bool>>& param_names)
{
    // The result keeps every other field of the call, such as id, context and mode; its params are
    // rebuilt from keys and values, so in.params may already have been emptied by the caller.
    JSONRPCRequest out = in;
    out.params = UniValue(UniValue::VType::Array);
    // Points into values, which must not grow or shrink while the map is in use. Entries are
    // erased as they are matched, so what is left at the end is unknown to the command.
    std::unordered_map<std::string, UniValue*> args_in;
    for (size_t i = 0; i < keys.size(); ++i) {
        if (!args_in.emplace(keys[i], &values[i]).second) {
            throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Parameter " + keys[i] + " specified multiple times");
        }
    }
    // hole counts the absent positions since the last one filled. For positions a, b, c, the call
    // {"c": 1} gives [null, null, 1], while {"a": 1} gives just [1]: trailing gaps are not
    // written, so a command can still tell how many parameters were given.
    size_t hole = 0;
    // The number of absent positions before the first filled one, which is the room left for the
    // positional values of "args".
    size_t initial_hole = 0;
    const std::string* first_named = nullptr;
    UniValue options{UniValue::VType::Object};
    for (const auto& [pattern, named_only] : param_names) {
        auto found = args_in.end();
        // The first alternative present wins. If a caller gives two aliases of one parameter, the
        // second stays in args_in and is reported as unknown below.
        for (const std::string& alternative : SplitString(pattern, '|')) {
            found = args_in.find(alternative);
            if (found != args_in.end()) break;
        }
        // Named-only values take no position themselves. They collect in options until the next
        // positional parameter, whose slot then receives the whole object.
        if (named_only) {
            if (found != args_in.end()) {
                options.pushKVEnd(found->first, std::move(*found->second));
                args_in.erase(found);
            }
            continue;
        }
        if (!options.empty() || found != args_in.end()) {
            // Counts hole down to zero while writing the nulls, so the next gap starts afresh.
            for (; hole > 0; --hole) out.params.push_back(UniValue{});
            if (!first_named) first_named = &pattern;
        } else {
            ++hole;
            if (out.params.empty()) initial_hole = hole;
        }
        if (found != args_in.end()) {
            // The slot can hold the caller's own value or the gathered object, not both.
            if (!options.empty()) {
                throw JSONRPCError(RPC_ERR_INVALID_PARAMETER,
                                   "Parameter " + found->first + " conflicts with parameter " + options.getKeys().front());
            }
            out.params.push_back(std::move(*found->second));
            args_in.erase(found);
        }
        if (!options.empty()) {
            out.params.push_back(std::move(options));
            // A moved-from value is left unspecified, so an empty object is put back for the
            // named-only parameters that may follow.
            options = UniValue{UniValue::VType::Object};
        }
    }
    // Looked up after the loop, so a command that declares a parameter called "args" has already
    // consumed it as an ordinary one.
    if (const auto args = args_in.find("args"); args != args_in.end()) {
        // Taken before the erase, which invalidates the iterator but not the value it points to.
        UniValue* positional = args->second;
        args_in.erase(args);
        if (positional->isArray()) {
            // Positional values may fill only the leading gap. With positions a, b, c and "c"
            // named, the gap is 2: one or two values in "args" fit, three would also set c and are
            // refused. Without any named parameter there is nothing to collide with.
            if (initial_hole < positional->size() && first_named) {
                throw JSONRPCError(RPC_ERR_INVALID_PARAMETER,
                                   "Parameter " + *first_named + " specified twice both as positional and named argument");
            }
            UniValue merged = std::move(*positional);
            // Starts after the positional values, skipping the nulls they replace: "args": [7]
            // with "c": 1 turns [null, null, 1] into [7, null, 1].
            for (size_t i = merged.size(); i < out.params.size(); ++i) merged.push_back(out.params[i]);
            out.params = std::move(merged);
        }
    }
    if (!args_in.empty()) {
        throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Unknown named parameter " + args_in.begin()->first);
    }
    return out;
}

/** params_owner, when given, is request, whose params the last handler may take. */
bool ExecuteCommand(const CRPCCommand& command, const JSONRPCRequest& request, UniValue& result, bool last_handler,
                    JSONRPCRequest* params_owner)
{
    // JSON errors are thrown as UniValue, which neither handler below catches, so a command's own
    // error code passes through unchanged. The type error must be caught first, because the
    // general handler would take it too.
    try {
        // Built before the parameters are converted, so the conversion counts towards the call's
        // duration.
        ActiveRPCCommandGuard guard{request.method};
        if (request.params.isObject()) {
            // Only the last handler may consume the params; an earlier one can decline, and the
            // next would then find them gone.
            if (params_owner && last_handler) {
                // The keys are copied first because takeValues empties the object they live in;
                // request and params_owner are the same request.
                const std::vector<std::string> keys{request.params.getKeys()};
                std::vector<UniValue> values{std::move(params_owner->params).takeValues()};
                return command.handler(TransformNamedArguments(request, keys, std::move(values), command.param_names),
                                       result, last_handler);
            }
            return command.handler(TransformNamedArguments(request, request.params.getKeys(),
                                                           request.params.getValues(), command.param_names),
                                   result, last_handler);
        }
        return command.handler(request, result, last_handler);
    } catch (const UniValue::type_error& e) {
        throw JSONRPCError(RPC_ERR_TYPE, e.what());
    } catch (const std::exception& e) {
        throw JSONRPCError(RPC_ERR_MISC, e.what());
    }
}

} // namespace

// The builder runs here for the name and again for the parameter names. Its address serves as the
// command's identity, so registering one builder under two names gives both entries the same
// command_id.
CRPCCommand::CRPCCommand(std::string category, RPCHelpMan (*builder)())
    : CRPCCommand{std::move(category), builder().m_name,
                  [builder](const JSONRPCRequest& request, UniValue& result, bool) {
                      result = builder().HandleRequest(request);
                      return true;
                  },
                  builder().GetArgNames(), reinterpret_cast<intptr_t>(builder)}
{
}

void RPCServer::OnStarted(std::function<void()> slot) { StartedSignal().connect(std::move(slot)); }
void RPCServer::OnStopped(std::function<void()> slot) { StoppedSignal().connect(std::move(slot)); }

void StartRPC()
{
    // A plain store could overwrite an interruption arriving between the check and the store. The
    // exchange succeeds only if the state is still the one examined; otherwise it reloads state
    // and the check is repeated.
    RPCState state{g_rpc_state.load()};
    do {
        if (state == RPCState::INTERRUPTED) {
            LogCategoryMessage(VLLog::RPC, VLLog::Level::Debug, "Not starting RPC: interrupted before its start\n");
            return;
        }
    } while (!g_rpc_state.compare_exchange_weak(state, RPCState::RUNNING));
    LogCategoryMessage(VLLog::RPC, VLLog::Level::Debug, "Starting RPC\n");
    // Slots run on this thread, after the state is set, so they already see the server running.
    StartedSignal()();
}

void InterruptRPC()
{
    std::call_once(g_rpc_interrupt_flag, [] {
        LogCategoryMessage(VLLog::RPC, VLLog::Level::Debug, "Interrupting RPC\n");
        g_rpc_state = RPCState::INTERRUPTED;
    });
}

void StopRPC()
{
    // Outside the once-block, so every call is checked. A server that was never started passes
    // too, since its state is idle.
    Assert(g_rpc_state != RPCState::RUNNING);
    std::call_once(g_rpc_stop_flag, [] {
        LogCategoryMessage(VLLog::RPC, VLLog::Level::Debug, "Stopping RPC\n");
        {
            // Destroying a timer cancels it. The inner scope releases the mutex before the stopped
            // slots run, so they can use functions that take it.
            std::lock_guard<Mutex> lock(g_rpc_timers_mutex);
            g_rpc_pending_timers.clear();
        }
        DeleteAuthCookie();
        StoppedSignal()();
    });
}

bool IsRPCRunning() { return g_rpc_state == RPCState::RUNNING; }

void RpcInterruptionPoint()
{
    // Tests for running rather than for interrupted, so it also throws before StartRPC.
    if (!IsRPCRunning()) throw JSONRPCError(RPC_ERR_NOT_CONNECTED, "Shutting down");
}

void SetRPCWarmupStatus(const std::string& status)
{
    std::lock_guard<Mutex> lock(g_rpc_warmup_mutex);
    g_rpc_warmup_status = status;
}

void SetRPCWarmupFinished()
{
    std::lock_guard<Mutex> lock(g_rpc_warmup_mutex);
    // The flag goes from true to false once and nothing sets it back.
    Assert(fRPCInWarmup);
    fRPCInWarmup = false;
}

bool RPCIsInWarmup(std::string* status)
{
    std::lock_guard<Mutex> lock(g_rpc_warmup_mutex);
    // The text is not cleared when warm-up ends, so afterwards this yields the last status set.
    if (status) *status = g_rpc_warmup_status;
    return fRPCInWarmup;
}

RPCOptions RPCOptionsFromArgs(const ArgsManager& args)
{
    return RPCOptions{.deprecated = args.GetArgs("-deprecatedrpc"), .doc_check = args.GetBoolArg("-rpcdoccheck", false)};
}

void SetRPCOptions(RPCOptions options)
{
    std::lock_guard<Mutex> lock(g_rpc_options_mutex);
    g_rpc_options = std::move(options);
}

RPCOptions GetRPCOptions()
{
    std::lock_guard<Mutex> lock(g_rpc_options_mutex);
    return g_rpc_options;
}

bool IsDeprecatedRPCEnabled(const std::string& method)
{
    // Held for the whole search, because enabled refers to the shared vector and SetRPCOptions may
    // replace it.
    std::lock_guard<Mutex> lock(g_rpc_options_mutex);
    const std::vector<std::string>& enabled = g_rpc_options.deprecated;
    return std::find(enabled.begin(), enabled.end(), method) != enabled.end();
}

bool RPCDocCheckEnabled()
{
    std::lock_guard<Mutex> lock(g_rpc_options_mutex);
    return g_rpc_options.doc_check;
}

void RPCSetTimerInterfaceIfUnset(RPCTimerInterface* iface)
{
    if (!g_rpc_timer_interface) g_rpc_timer_interface = iface;
}

void RPCSetTimerInterface(RPCTimerInterface* iface) { g_rpc_timer_interface = iface; }

void RPCUnsetTimerInterface(RPCTimerInterface* iface)
{
    // The comparison keeps a provider that is going away from removing another one installed
    // since.
    if (g_rpc_timer_interface == iface) g_rpc_timer_interface = nullptr;
}

void RPCRunLater(const std::string& name, std::function<void()> func, int64_t seconds)
{
    if (!g_rpc_timer_interface) throw JSONRPCError(RPC_ERR_INTERNAL, "No timer handler registered for RPC");
    std::lock_guard<Mutex> lock(g_rpc_timers_mutex);
    // Must come before the emplace, which would leave an existing entry in place. Destroying the
    // old timer also cancels it.
    g_rpc_pending_timers.erase(name);
    LogCategoryMessage(VLLog::RPC, VLLog::Level::Debug, "queue run of timer %s in %i seconds (using %s)\n", name, seconds,
                       g_rpc_timer_interface->Name());
    // Timers count in milliseconds: 60 seconds is passed as 60000.
    g_rpc_pending_timers.emplace(name, g_rpc_timer_interface->NewTimer(func, seconds * 1000));
}

void ForEachActiveRPCCommand(const std::function<void(const ActiveRPCCommand&)>& fn)
{
    // fn must not dispatch a command itself: the guard of that call would wait for this same
    // mutex.
    std::lock_guard<Mutex> lock(g_active_rpc_commands_mutex);
    for (const ActiveRPCCommand& command : g_active_rpc_commands) fn(command);
}

void CRPCTable::appendCommand(const std::string& name, const CRPCCommand* cmd)
{
    // Request threads read the map without a lock, so it must not change under them. Registration
    // is possible before the start and again after the interruption.
    CHECK_NONFATAL(!IsRPCRunning());
    commands[name].push_back(cmd);
}

bool CRPCTable::removeCommand(const std::string& name, const CRPCCommand* cmd)
{
    const auto it = commands.find(name);
    if (it == commands.end()) return false;
    auto& list = it->second;
    // Only pointers are compared, so an equal entry at another address stays. An unknown cmd
    // leaves the list as it is and yields false.
    const auto new_end = std::remove(list.begin(), list.end(), cmd);
    const bool removed = new_end != list.end();
    list.erase(new_end, list.end());
    return removed;
}

UniValue CRPCTable::execute(const JSONRPCRequest& request) const { return Execute(request, nullptr); }

UniValue CRPCTable::executeTakingParams(JSONRPCRequest& request) const { return Execute(request, &request); }

UniValue CRPCTable::Execute(const JSONRPCRequest& request, JSONRPCRequest* params_owner) const
{
    {
        // The scope ends before dispatch: a command runs without this lock and can itself query
        // the warm-up state.
        std::lock_guard<Mutex> lock(g_rpc_warmup_mutex);
        if (fRPCInWarmup) throw JSONRPCError(RPC_ERR_IN_WARMUP, g_rpc_warmup_status);
    }
    if (const auto it = commands.find(request.method); it != commands.end()) {
        UniValue result;
        // False means that each handler declined or that the list is empty after removals; both
        // end as an unknown method.
        if (ExecuteCommands(it->second, request, result, params_owner)) return result;
    }
    throw JSONRPCError(RPC_ERR_METHOD_NOT_FOUND, "Method not found");
}

bool CRPCTable::ExecuteCommands(const std::vector<const CRPCCommand*>& list, const JSONRPCRequest& request,
                                UniValue& result, JSONRPCRequest* params_owner) const
{
    for (size_t i = 0; i < list.size(); ++i) {
        // With two handlers the flag is false for the first and true for the second. An exception
        // from a handler ends the search instead of passing the request on.
        if (ExecuteCommand(*list[i], request, result, i + 1 == list.size(), params_owner)) return true;
    }
    return false;
}

std::vector<std::string> CRPCTable::listCommands() const
{
    std::vector<std::string> names;
    names.reserve(commands.size());
    for (const auto& [name, _] : commands) names.push_back(name);
    return names;
}

std::string CRPCTable::help(const std::string& command, const JSONRPCRequest& request) const
{
    std::vector<std::pair<std::string, const CRPCCommand*>> sorted;
    for (const auto& [name, list] : commands) {
        // The category leads the sort key, so "controlhelp" comes before "controlstop" and
        // commands of one category are brought together for the headings. Only the first handler
        // of a name is documented.
        if (!list.empty()) sorted.emplace_back(list.front()->category + name, list.front());
    }
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first < b.first;
        return std::less<const CRPCCommand*>{}(a.second, b.second);
    });

    // A copy, so the caller's request keeps its mode. The params are cleared because they belong
    // to the help call, not to the command being described.
    JSONRPCRequest help_request{request};
    help_request.mode = JSONRPCRequest::HELP_TEXT;
    help_request.params = UniValue{};
    std::string out;
    std::string category;
    std::set<intptr_t> documented;
    for (const auto& [_, cmd] : sorted) {
        // An empty command lists everything but the hidden category; asking for a hidden command
        // by name still shows its help.
        if (command.empty() ? cmd->category == "hidden" : cmd->name != command) continue;
        help_request.method = cmd->name;
        // A builder registered under several names is documented once.
        if (!documented.insert(cmd->command_id).second) continue;
        try {
            UniValue unused;
            // Called directly rather than through ExecuteCommand, which would turn the exception
            // carrying the help text into a JSON error. A handler that returns normally adds
            // nothing to the output.
            cmd->handler(help_request, unused, true);
        } catch (const std::exception& e) {
            std::string text = e.what();
            if (command.empty()) {
                // The list keeps the first line of each text, the usage line; help for a single
                // command keeps all of it.
                if (const size_t eol = text.find('\n'); eol != std::string::npos) text.erase(eol);
                if (cmd->category != category) {
                    // A blank line separates the groups, so the first heading has none before it.
                    if (!category.empty()) out += "\n";
                    category = cmd->category;
                    out += "== " + Capitalize(category) + " ==\n";
                }
            }
            out += text + "\n";
        }
    }
    // Also guarantees that out has a last character for pop_back to remove.
    if (out.empty()) out = strprintf("help: unknown command: %s\n", command);
    out.pop_back();
    return out;
}

UniValue CRPCTable::dumpArgMap(const JSONRPCRequest& request) const
{
    JSONRPCRequest map_request{request};
    // The mode asks each handler for its argument map. A null params owner means the request is
    // reused unchanged for every name.
    map_request.mode = JSONRPCRequest::ARG_MAP;
    UniValue all{UniValue::VType::Array};
    for (const auto& [_, list] : commands) {
        UniValue map;
        if (!ExecuteCommands(list, map_request, map, nullptr)) continue;
        // Each command answers with an array; its entries are appended one by one, so the result
        // is a single flat array.
        for (const UniValue& entry : map.getValues()) all.push_back(entry);
    }
    return all;
}

namespace {

RPCHelpMan getrpcinfo()
{
    return RPCHelpMan{"getrpcinfo", "\nReturns details of the RPC server.\n", {},
        RPCResult{RPCResult::Type::OBJ, "", "",
            {
                {RPCResult::Type::ARR, "active_commands", "All active commands",
                    {
                        {RPCResult::Type::OBJ, "", "Information about an active command",
                            {
                                {RPCResult::Type::STR, "method", "The name of the RPC command"},
                                {RPCResult::Type::NUM, "duration", "The running time in microseconds"},
                            }},
                    }},
                {RPCResult::Type::STR, "logpath", "The complete file path to the debug log"},
            }},
        RPCExamples{HelpExampleCli("getrpcinfo", "") + HelpExampleRpc("getrpcinfo", "")},
        [](const RPCHelpMan&, const JSONRPCRequest&) -> UniValue {
            UniValue active{UniValue::VType::Array};
            // The getrpcinfo call appears in its own answer, since its guard is created before
            // this handler runs.
            ForEachActiveRPCCommand([&](const ActiveRPCCommand& command) {
                const auto duration = std::chrono::steady_clock::now() - command.start;
                UniValue entry{UniValue::VType::Object};
                entry.pushKV("method", command.method);
                entry.pushKV("duration", int64_t{std::chrono::duration_cast<std::chrono::microseconds>(duration).count()});
                active.push_back(std::move(entry));
            });
            UniValue result{UniValue::VType::Object};
            result.pushKV("active_commands", std::move(active));
            result.pushKV("logpath", fs::PathToString(LogInstance().m_file_path));
            return result;
        }};
}

RPCHelpMan help()
{
    return RPCHelpMan{"help", "\nList all commands, or get help for a specified command.\n",
        {
            {"command", RPCArg::Type::STR, RPCArg::DefaultText{"all commands"}, "The command to get help on"},
        },
        {
            RPCResult{RPCResult::Type::STR, "", "The help text"},
            RPCResult{RPCResult::Type::ANY_TYPE, "", ""},
        },
        RPCExamples{""},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::string command = request.params.size() > 0 ? request.params[0].get_str() : std::string{};
            // A reserved word rather than a command name: it returns the argument maps as JSON
            // instead of text.
            if (command == "dump_all_command_conversions") return tableRPC.dumpArgMap(request);
            return tableRPC.help(command, request);
        }};
}

RPCHelpMan stop()
{
    // Static, so the handler can use it without a capture after this function has returned.
    static const std::string RESULT{"Vorlent-Kiv Zuve stopping"};
    return RPCHelpMan{"stop", "\nRequest a graceful shutdown of Vorlent-Kiv Zuve.",
        {
            {"wait", RPCArg::Type::NUM, RPCArg::Optional::OMITTABLE, "how long to wait in ms",
             RPCArgOptions{.hide_from_help = true}},
        },
        RPCResult{RPCResult::Type::STR, "", "A string with the content '" + RESULT + "'"},
        RPCExamples{""},
        [](const RPCHelpMan&, const JSONRPCRequest& jsonRequest) -> UniValue {
            // The node's shutdown sequence acts on the request on its own thread; the answer
            // does not wait for it.
            CHECK_NONFATAL((*CHECK_NONFATAL(EnsureAnyNodeContext(jsonRequest.context).shutdown))());
            // An omitted wait reads as null and skips the sleep. The sleep comes after the
            // shutdown request and delays the reply by holding this request's thread.
            if (jsonRequest.params[0].isNum()) {
                UninterruptibleSleep(std::chrono::milliseconds{jsonRequest.params[0].getInt<int>()});
            }
            return RESULT;
        }};
}

RPCHelpMan uptime()
{
    return RPCHelpMan{"uptime", "\nReturns the total uptime of the server.\n", {},
        RPCResult{RPCResult::Type::NUM, "", "The number of seconds that the server has been running"},
        RPCExamples{HelpExampleCli("uptime", "") + HelpExampleRpc("uptime", "")},
        [](const RPCHelpMan&, const JSONRPCRequest&) -> UniValue { return GetTime() - GetStartupTime(); }};
}

// Before tableRPC in this file, so constructed before it; alive for the whole process.
const CRPCCommand CONTROL_COMMANDS[]{
    {"control", &getrpcinfo},
    {"control", &help},
    {"control", &stop},
    {"control", &uptime},
};

CRPCTable WithControlCommands()
{
    CRPCTable table;
    // Iterates by reference because the table stores the address: a loop copy would leave it
    // pointing at a destroyed object.
    for (const CRPCCommand& command : CONTROL_COMMANDS) table.appendCommand(command.name, &command);
    return table;
}

} // namespace

CRPCTable tableRPC{WithControlCommands()};

UniValue JSONRPCExec(JSONRPCRequest& request, bool catch_errors)
{
    UniValue result;
    if (catch_errors) {
        try {
            // Moves out the params only; id and json_version are still intact for the reply built
            // below.
            result = tableRPC.executeTakingParams(request);
        } catch (UniValue& e) {
            // Caught by non-const reference so that the error object can be moved into the reply.
            // Exceptions of a handler arrive here as well, already converted by ExecuteCommand.
            return JSONRPCReplyObj(UniValue{}, std::move(e), request.id, request.json_version);
        } catch (const std::exception& e) {
            // Takes exceptions raised outside a handler's own conversion, so that with
            // catch_errors they also become a reply.
            return JSONRPCReplyObj(UniValue{}, JSONRPCError(RPC_ERR_MISC, e.what()), request.id, request.json_version);
        }
    } else {
        result = tableRPC.executeTakingParams(request);
    }
    return JSONRPCReplyObj(std::move(result), UniValue{}, request.id, request.json_version);
}
