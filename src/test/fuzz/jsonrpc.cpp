// A JSON-RPC body through the handler's parse, batch handling and replies, over a toy table:
// every outcome is one of the handler's statuses with a JSON reply ending in a line feed, or
// an empty 204; nothing escapes.
#include <test/fuzz/fuzz.h>

#include <httprpc.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <univalue/univalue.h>

#include <stdexcept>
#include <string>

namespace {

const CRPCCommand g_commands[] = {
    {"fuzz", "echo", [](const JSONRPCRequest& r, UniValue& out, bool) { out = r.params; return true; },
     {{"a", false}, {"b|c", false}, {"o", true}, {"d", false}}, 1},
    {"fuzz", "fail", [](const JSONRPCRequest&, UniValue&, bool) -> bool { throw JSONRPCError(RPC_ERR_MISC, "fail"); }, {}, 2},
    {"fuzz", "type", [](const JSONRPCRequest&, UniValue&, bool) -> bool { throw UniValue::type_error("type"); }, {}, 3},
    {"fuzz", "other", [](const JSONRPCRequest&, UniValue&, bool) -> bool { throw std::runtime_error("other"); }, {}, 4},
    {"fuzz", "decline", [](const JSONRPCRequest&, UniValue&, bool) { return false; }, {}, 5},
};

void InitJsonRpc()
{
    for (const CRPCCommand& c : g_commands) tableRPC.appendCommand(c.name, &c);
    SetRPCWarmupFinished();
}

} // namespace

FUZZ_TARGET_INIT(jsonrpc, InitJsonRpc)
{
    JSONRPCRequest request;
    request.uri = "/";
    const JSONRPCHTTPReply reply = ExecuteJSONRPCBody(request, std::string{buffer.begin(), buffer.end()});
    assert(reply.status == 200 || reply.status == 204 || reply.status == 400 || reply.status == 404 ||
           reply.status == 500);
    assert(reply.ok == (reply.status == 200 || reply.status == 204));
    if (reply.status == 204) {
        assert(reply.body.empty());
        return;
    }
    const std::string text = reply.Text();
    assert(!text.empty() && text.back() == '\n');
    UniValue parsed;
    assert(parsed.read(std::string_view{text}.substr(0, text.size() - 1)));
    assert(parsed.isObject() || (reply.status == 200 && parsed.isArray()));
    if (reply.status != 200) assert(parsed.find_value("error").isObject());
}
