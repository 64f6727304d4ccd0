#include <rpc/server.h>

#include <common/args.h>
#include <logging.h>
#include <rpc/protocol.h>
#include <sync.h>
#include <threadsafety.h>
#include <util/check.h>
#include <util/string.h>

#include <algorithm>
#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <boost/signals2/signal.hpp>

namespace {

std::atomic<bool> g_rpc_running{false};

Mutex g_rpc_warmup_mutex;
bool fRPCInWarmup GUARDED_BY(g_rpc_warmup_mutex){true};
std::string g_rpc_warmup_status GUARDED_BY(g_rpc_warmup_mutex){"RPC server started"};

RPCTimerInterface* g_rpc_timer_interface = nullptr;
Mutex g_rpc_timers_mutex;
std::map<std::string, std::unique_ptr<RPCTimerBase>> g_rpc_pending_timers GUARDED_BY(g_rpc_timers_mutex);

Mutex g_active_rpc_commands_mutex;
std::list<ActiveRPCCommand> g_active_rpc_commands GUARDED_BY(g_active_rpc_commands_mutex);

std::once_flag g_rpc_interrupt_flag;
std::once_flag g_rpc_stop_flag;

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
        m_it = g_active_rpc_commands.insert(g_active_rpc_commands.end(),
                                            ActiveRPCCommand{method, std::chrono::steady_clock::now()});
    }
    ~ActiveRPCCommandGuard()
    {
        std::lock_guard<Mutex> lock(g_active_rpc_commands_mutex);
        g_active_rpc_commands.erase(m_it);
    }
    ActiveRPCCommandGuard(const ActiveRPCCommandGuard&) = delete;
    ActiveRPCCommandGuard& operator=(const ActiveRPCCommandGuard&) = delete;

private:
    std::list<ActiveRPCCommand>::iterator m_it;
};

/** A copy of request whose params object is turned into positions by param_names. */
JSONRPCRequest TransformNamedArguments(const JSONRPCRequest& in, const std::vector<std::pair<std::string, bool>>& param_names)
{
    JSONRPCRequest out = in;
    out.params = UniValue(UniValue::VType::Array);
    const std::vector<std::string>& keys = in.params.getKeys();
    const std::vector<UniValue>& values = in.params.getValues();
    std::unordered_map<std::string, const UniValue*> args_in;
    for (size_t i = 0; i < keys.size(); ++i) {
        if (!args_in.emplace(keys[i], &values[i]).second) {
            throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Parameter " + keys[i] + " specified multiple times");
        }
    }
    size_t hole = 0;
    size_t initial_hole = 0;
    const std::string* first_named = nullptr;
    UniValue options{UniValue::VType::Object};
    for (const auto& [pattern, named_only] : param_names) {
        auto found = args_in.end();
        for (const std::string& alternative : SplitString(pattern, '|')) {
            found = args_in.find(alternative);
            if (found != args_in.end()) break;
        }
        if (named_only) {
            if (found != args_in.end()) {
                options.pushKVEnd(found->first, *found->second);
                args_in.erase(found);
            }
            continue;
        }
        if (!options.empty() || found != args_in.end()) {
            for (; hole > 0; --hole) out.params.push_back(UniValue{});
            if (!first_named) first_named = &pattern;
        } else {
            ++hole;
            if (out.params.empty()) initial_hole = hole;
        }
        if (found != args_in.end()) {
            if (!options.empty()) {
                throw JSONRPCError(RPC_ERR_INVALID_PARAMETER,
                                   "Parameter " + found->first + " conflicts with parameter " + options.getKeys().front());
            }
            out.params.push_back(*found->second);
            args_in.erase(found);
        }
        if (!options.empty()) {
            out.params.push_back(std::move(options));
            options = UniValue{UniValue::VType::Object};
        }
    }
    if (const auto args = args_in.find("args"); args != args_in.end()) {
        const UniValue* positional = args->second;
        args_in.erase(args);
        if (positional->isArray()) {
            if (initial_hole < positional->size() && first_named) {
                throw JSONRPCError(RPC_ERR_INVALID_PARAMETER,
                                   "Parameter " + *first_named + " specified twice both as positional and named argument");
            }
            UniValue merged = *positional;
            for (size_t i = positional->size(); i < out.params.size(); ++i) merged.push_back(out.params[i]);
            out.params = std::move(merged);
        }
    }
    if (!args_in.empty()) {
        throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Unknown named parameter " + args_in.begin()->first);
    }
    return out;
}

bool ExecuteCommand(const CRPCCommand& command, const JSONRPCRequest& request, UniValue& result, bool last_handler)
{
    try {
        ActiveRPCCommandGuard guard{request.method};
        if (request.params.isObject()) {
            return command.handler(TransformNamedArguments(request, command.param_names), result, last_handler);
        }
        return command.handler(request, result, last_handler);
    } catch (const UniValue::type_error& e) {
        throw JSONRPCError(RPC_ERR_TYPE, e.what());
    } catch (const std::exception& e) {
        throw JSONRPCError(RPC_ERR_MISC, e.what());
    }
}

} // namespace

void RPCServer::OnStarted(std::function<void()> slot) { StartedSignal().connect(std::move(slot)); }
void RPCServer::OnStopped(std::function<void()> slot) { StoppedSignal().connect(std::move(slot)); }

void StartRPC()
{
    LogCategoryMessage(VLLog::RPC, VLLog::Level::Debug, "Starting RPC\n");
    g_rpc_running = true;
    StartedSignal()();
}

void InterruptRPC()
{
    std::call_once(g_rpc_interrupt_flag, [] {
        LogCategoryMessage(VLLog::RPC, VLLog::Level::Debug, "Interrupting RPC\n");
        g_rpc_running = false;
    });
}

void StopRPC()
{
    Assert(!g_rpc_running);
    std::call_once(g_rpc_stop_flag, [] {
        LogCategoryMessage(VLLog::RPC, VLLog::Level::Debug, "Stopping RPC\n");
        {
            std::lock_guard<Mutex> lock(g_rpc_timers_mutex);
            g_rpc_pending_timers.clear();
        }
        DeleteAuthCookie();
        StoppedSignal()();
    });
}

bool IsRPCRunning() { return g_rpc_running; }

void RpcInterruptionPoint()
{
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
    Assert(fRPCInWarmup);
    fRPCInWarmup = false;
}

bool RPCIsInWarmup(std::string* status)
{
    std::lock_guard<Mutex> lock(g_rpc_warmup_mutex);
    if (status) *status = g_rpc_warmup_status;
    return fRPCInWarmup;
}

bool IsDeprecatedRPCEnabled(const std::string& method)
{
    const std::vector<std::string> enabled = gArgs.GetArgs("-deprecatedrpc");
    return std::find(enabled.begin(), enabled.end(), method) != enabled.end();
}

void RPCSetTimerInterfaceIfUnset(RPCTimerInterface* iface)
{
    if (!g_rpc_timer_interface) g_rpc_timer_interface = iface;
}

void RPCSetTimerInterface(RPCTimerInterface* iface) { g_rpc_timer_interface = iface; }

void RPCUnsetTimerInterface(RPCTimerInterface* iface)
{
    if (g_rpc_timer_interface == iface) g_rpc_timer_interface = nullptr;
}

void RPCRunLater(const std::string& name, std::function<void()> func, int64_t seconds)
{
    if (!g_rpc_timer_interface) throw JSONRPCError(RPC_ERR_INTERNAL, "No timer handler registered for RPC");
    std::lock_guard<Mutex> lock(g_rpc_timers_mutex);
    g_rpc_pending_timers.erase(name);
    LogCategoryMessage(VLLog::RPC, VLLog::Level::Debug, "queue run of timer %s in %i seconds (using %s)\n", name, seconds,
                       g_rpc_timer_interface->Name());
    g_rpc_pending_timers.emplace(name, g_rpc_timer_interface->NewTimer(func, seconds * 1000));
}

void ForEachActiveRPCCommand(const std::function<void(const ActiveRPCCommand&)>& fn)
{
    std::lock_guard<Mutex> lock(g_active_rpc_commands_mutex);
    for (const ActiveRPCCommand& command : g_active_rpc_commands) fn(command);
}

void CRPCTable::appendCommand(const std::string& name, const CRPCCommand* cmd)
{
    CHECK_NONFATAL(!IsRPCRunning());
    commands[name].push_back(cmd);
}

bool CRPCTable::removeCommand(const std::string& name, const CRPCCommand* cmd)
{
    const auto it = commands.find(name);
    if (it == commands.end()) return false;
    auto& list = it->second;
    const auto new_end = std::remove(list.begin(), list.end(), cmd);
    const bool removed = new_end != list.end();
    list.erase(new_end, list.end());
    return removed;
}

UniValue CRPCTable::execute(const JSONRPCRequest& request) const
{
    {
        std::lock_guard<Mutex> lock(g_rpc_warmup_mutex);
        if (fRPCInWarmup) throw JSONRPCError(RPC_ERR_IN_WARMUP, g_rpc_warmup_status);
    }
    if (const auto it = commands.find(request.method); it != commands.end()) {
        UniValue result;
        if (ExecuteCommands(it->second, request, result)) return result;
    }
    throw JSONRPCError(RPC_ERR_METHOD_NOT_FOUND, "Method not found");
}

bool CRPCTable::ExecuteCommands(const std::vector<const CRPCCommand*>& list, const JSONRPCRequest& request,
                                UniValue& result) const
{
    for (size_t i = 0; i < list.size(); ++i) {
        if (ExecuteCommand(*list[i], request, result, i + 1 == list.size())) return true;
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

CRPCTable tableRPC;

UniValue JSONRPCExec(const JSONRPCRequest& request, bool catch_errors)
{
    UniValue result;
    if (catch_errors) {
        try {
            result = tableRPC.execute(request);
        } catch (UniValue& e) {
            return JSONRPCReplyObj(UniValue{}, std::move(e), request.id, request.json_version);
        } catch (const std::exception& e) {
            return JSONRPCReplyObj(UniValue{}, JSONRPCError(RPC_ERR_MISC, e.what()), request.id, request.json_version);
        }
    } else {
        result = tableRPC.execute(request);
    }
    return JSONRPCReplyObj(std::move(result), UniValue{}, request.id, request.json_version);
}
