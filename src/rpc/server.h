#ifndef VORLENT_RPC_SERVER_H
#define VORLENT_RPC_SERVER_H

// The RPC server's state (running, warm-up, timers, the calls in progress) and the command
// table through which every request is dispatched, whatever carried it (HTTP, the GUI console).
//
// Ownership: the process-wide table (tableRPC) owns no command; a registrant keeps each entry
// alive while it is registered. The timer interface is borrowed and must outlive its
// installation; the pending timers are owned here and deleted by StopRPC.
// Threads: the table is filled and emptied on the start-up and shutdown thread before and after
// the server runs, and read by any number of request threads at once without a lock; the state
// functions may be called from any thread. Timer functions run on the interface's thread.
// Failures: a request that cannot be answered leaves execute as a thrown JSON error object
// (JSONRPCError), never as a return value; JSONRPCExec with catch_errors turns it into the
// error member of a reply. Misuse of the life cycle (a second SetRPCWarmupFinished, StopRPC
// while running) is an assertion, not an error a caller handles.

#include <rpc/request.h>
#include <univalue/univalue.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

class ArgsManager;
class RPCHelpMan;

namespace RPCServer {
/** Connects slot to the signal raised when the server starts (or stops), after earlier slots. */
void OnStarted(std::function<void()> slot);
void OnStopped(std::function<void()> slot);
} // namespace RPCServer

/** Logs, sets the running flag, raises the started signal; after InterruptRPC it does nothing. */
void StartRPC();
/** Only the first call acts: clears the running flag for good. */
void InterruptRPC();
/** After InterruptRPC; only the first call acts: deletes the pending timers and the cookie and
 *  raises the stopped signal. */
void StopRPC();
bool IsRPCRunning();
/** Throws -9 "Shutting down" once the server is interrupted; long-running commands call it. */
void RpcInterruptionPoint();

/** The text every request is refused with while the server warms up. */
void SetRPCWarmupStatus(const std::string& status);
/** Ends the warm-up; once only (a second call is a fatal assertion). */
void SetRPCWarmupFinished();
/** Whether the server warms up, with the status text copied out when status is not null. */
bool RPCIsInWarmup(std::string* status);

/** The RPC layer's settings, read once at start-up (RPCOptionsFromArgs) and installed with
 *  SetRPCOptions; the layer reads no option itself. */
struct RPCOptions {
    /** "-deprecatedrpc": the names of deprecated behaviours switched back on. */
    std::vector<std::string> deprecated;
    /** "-rpcdoccheck": every result, and every quoted one-line argument text, is tested against
     *  its declaration. */
    bool doc_check{false};
};
RPCOptions RPCOptionsFromArgs(const ArgsManager& args);
/** Any thread; at start-up before the first request. Until then every setting is off. */
void SetRPCOptions(RPCOptions options);
RPCOptions GetRPCOptions();

/** Whether -deprecatedrpc names method exactly. */
bool IsDeprecatedRPCEnabled(const std::string& method);
/** Whether -rpcdoccheck is on. */
bool RPCDocCheckEnabled();

/** A delayed call; deleting it before it fires cancels it. */
class RPCTimerBase
{
public:
    virtual ~RPCTimerBase() = default;
};

/** A provider of delayed calls (the HTTP server's event loop, the GUI's). */
class RPCTimerInterface
{
public:
    virtual ~RPCTimerInterface() = default;
    /** For the log. */
    virtual const char* Name() = 0;
    /** A new timer, owned by the caller, that calls func once after millis milliseconds on the
     *  provider's thread. */
    virtual RPCTimerBase* NewTimer(std::function<void()>& func, int64_t millis) = 0;
};

/** The interface is not owned; it must outlive its installation. */
void RPCSetTimerInterfaceIfUnset(RPCTimerInterface* iface);
void RPCSetTimerInterface(RPCTimerInterface* iface);
/** Removes the installed interface only when it is iface. */
void RPCUnsetTimerInterface(RPCTimerInterface* iface);
/** Runs func once after seconds under name, replacing a pending timer of that name. Throws
 *  -32603 without an installed interface. */
void RPCRunLater(const std::string& name, std::function<void()> func, int64_t seconds);

/** A call in progress, in the list getrpcinfo reports. */
struct ActiveRPCCommand {
    std::string method;
    std::chrono::steady_clock::time_point start;
};
/** Calls fn on every call in progress, oldest first, holding the list's lock throughout. */
void ForEachActiveRPCCommand(const std::function<void(const ActiveRPCCommand&)>& fn);

/** One handler registered under one name. */
class CRPCCommand
{
public:
    /** True when it answered (result set); false passes the request to the next handler of the
     *  name, which last_handler says there is none of. */
    using Handler = std::function<bool(const JSONRPCRequest& request, UniValue& result, bool last_handler)>;

    CRPCCommand(std::string category, std::string name, Handler handler,
                std::vector<std::pair<std::string, bool>> param_names, intptr_t command_id)
        : category{std::move(category)}, name{std::move(name)}, handler{std::move(handler)},
          param_names{std::move(param_names)}, command_id{command_id}
    {
    }
    /** An entry of the declaration builder returns; the handler builds the declaration afresh for
     *  every call and always answers. */
    CRPCCommand(std::string category, RPCHelpMan (*builder)());

    std::string category;
    std::string name;
    Handler handler;
    /** (pattern, named_only) in positional order; a pattern is names joined by "|". Named-only
     *  ones are gathered into an object at the position of the next positional one. */
    std::vector<std::pair<std::string, bool>> param_names;
    /** The identity of the command's definition: entries sharing it document one command. */
    intptr_t command_id;
};

/** Command name to its handlers, in registration order. The table owns no entry: a registrant
 *  keeps each alive while registered. Read by several threads at once; changed only before the
 *  server runs. */
class CRPCTable
{
public:
    /** Refused (NonFatalCheckError) while the server runs. No duplicate check. */
    void appendCommand(const std::string& name, const CRPCCommand* cmd);
    /** Removes every occurrence of cmd under name; the name stays listed. */
    bool removeCommand(const std::string& name, const CRPCCommand* cmd);
    /** The result of the request, or a thrown JSON error object: -28 in warm-up, -32601 when
     *  no handler answers, -8 for named parameters that do not fit, -3 for a type error and -1
     *  for any other exception of a handler. */
    UniValue execute(const JSONRPCRequest& request) const;
    /** The same, with the request's params moved into the command instead of copied (a long
     *  parameter, a PSVT, is then held once): they are left unspecified. */
    UniValue executeTakingParams(JSONRPCRequest& request) const;
    /** Every registered name, in order, those with no handler left included. */
    std::vector<std::string> listCommands() const;
    /** The help text of command, or with an empty command one usage line per listed command,
     *  grouped under category headings; never ends with a newline. */
    std::string help(const std::string& command, const JSONRPCRequest& request) const;
    /** The argument maps of every command, one after another, in name order. */
    UniValue dumpArgMap(const JSONRPCRequest& request) const;

private:
    /** Runs the handlers of one name in order until one answers. */
    bool ExecuteCommands(const std::vector<const CRPCCommand*>& commands, const JSONRPCRequest& request,
                         UniValue& result, JSONRPCRequest* params_owner) const;
    UniValue Execute(const JSONRPCRequest& request, JSONRPCRequest* params_owner) const;

    std::map<std::string, std::vector<const CRPCCommand*>> commands;
};

/** The process's table; it starts with the server's control commands getrpcinfo, help, stop
 *  and uptime. */
extern CRPCTable tableRPC;

/** The reply object of the request dispatched on tableRPC; with catch_errors, failures become
 *  error replies instead of leaving as exceptions. The request's params are moved into the
 *  command (executeTakingParams). */
UniValue JSONRPCExec(JSONRPCRequest& request, bool catch_errors);

#endif // VORLENT_RPC_SERVER_H
