// Fuzzed parameters, positional or named, through a command table of toy declarations whose
// bodies read every argument with the shared value readers, and through the server's own
// commands but stop: each call ends in a result or a JSON error object, never another
// exception or a crash. The help and argument-map modes are reached too.
#include <test/fuzz/fuzz.h>

#include <rpc/server.h>
#include <rpc/util.h>
#include <univalue/univalue.h>

#include <cassert>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace rpc_args_fuzz {
using Type = RPCArg::Type;
using RType = RPCResult::Type;
constexpr auto REQUIRED{RPCArg::Optional::REQUIRED};
constexpr auto OMITTABLE{RPCArg::Optional::OMITTABLE};

// The body addresses arguments by position, so the order of the declarations and the indexes 0 to
// 6 below must change together. conf_target appears both as position 3 and as a key of the options
// object, which makes named calls cover a name that has two places to go.
RPCHelpMan ToyParse()
{
    return RPCHelpMan{"toyparse", "Reads each argument with its value reader.",
        {
            {"hash", Type::STR_HEX, REQUIRED, "A hash"},
            {"amount|value", Type::AMOUNT, RPCArg::Default{0}, "An amount"},
            {"range", Type::RANGE, OMITTABLE, "A range"},
            {"conf_target", Type::NUM, RPCArg::Default{6}, "A target"},
            {"sighash", Type::STR, RPCArg::DefaultText{"DEFAULT"}, "A sighash name"},
            {"options", Type::OBJ_NAMED_PARAMS, OMITTABLE, "Options",
                {
                    {"fee_rate", Type::AMOUNT, OMITTABLE, "A fee rate"},
                    {"conf_target", Type::NUM, OMITTABLE, "Also positional", RPCArgOptions{.also_positional = true}},
                    {"data", Type::STR_HEX, OMITTABLE, "Hex data"},
                }},
            {"hidden", Type::BOOL, RPCArg::Default{false}, "", RPCArgOptions{.hide_from_help = true}},
        },
        RPCResult{RType::OBJ, "", "", {{RType::STR_HEX, "hash", ""}, {RType::AMOUNT, "amount", ""}}},
        RPCExamples{HelpExampleCli("toyparse", "\"00\"")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) {
            UniValue ret(UniValue::VType::Object);
            ret.pushKV("hash", ParseHashV(self.ArgValue<const UniValue&>(0), "hash").GetHex());
            ret.pushKV("amount", AmountFromValue(self.ArgValue<const UniValue&>(1)));
            // The range has no default, so an omitted one arrives as null and must be skipped
            // before parsing.
            if (!request.params[2].isNull()) ParseDescriptorRange(request.params[2]);
            ParseConfirmTarget(self.ArgValue<const UniValue&>(3), 1008);
            ParseSighashString(request.params[4]);
            const UniValue& options{request.params[5]};
            // Options may be left out, and the keyed lookups below need an object.
            if (options.isObject()) {
                // The strict check refuses keys other than these three. Null is allowed for each,
                // which is why the reads below test for it first. fee_rate is listed without a
                // fixed type and leaves the judgement to ParseFeeRate.
                RPCTypeCheckObj(options, {{"fee_rate", UniValueType{}}, {"conf_target", UniValue::VType::Number},
                                          {"data", UniValue::VType::String}}, /*fAllowNull=*/true, /*fStrict=*/true);
                if (!options["fee_rate"].isNull()) ParseFeeRate(options["fee_rate"]);
                if (!options["data"].isNull()) ParseHexO(options, "data");
            }
            (void)self.ArgValue<bool>(6);
            (void)self.ArgValue<std::optional<double>>(3);
            (void)self.ArgValue<const std::string*>(4);
            return ret;
        }};
}

RPCHelpMan ToyShapes()
{
    return RPCHelpMan{"toyshapes", "Takes nested shapes and returns them.",
        {
            {"outputs", Type::ARR, REQUIRED, "",
                {
                    {"output", Type::OBJ, OMITTABLE, "", {{"address", Type::STR, REQUIRED, ""}, {"amount", Type::AMOUNT, REQUIRED, ""}}},
                }},
            {"keys", Type::OBJ_USER_KEYS, OMITTABLE, "", {{"key", Type::NUM, OMITTABLE, ""}}},
            {"anything", Type::OBJ, OMITTABLE, "", {}, RPCArgOptions{.no_type_check = true}},
            {"count|n", Type::NUM, OMITTABLE, ""},
        },
        RPCResult{RType::ARR, "", "", {{RType::ELLIPSIS, "", ""}}},
        RPCExamples{""},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) {
            (void)self.ArgValue<std::optional<double>>(3);
            // Handing the parameters back whole sends whatever nested value the input held through
            // the result path as well.
            return request.params;
        }};
}

/** One entry per toy, each handler building its declaration afresh as the table's do. */
class ToyTable
{
public:
    ToyTable()
    {
        // The handler captures the function pointer by value, so it stays usable after the loop
        // variable is gone.
        for (RPCHelpMan (*builder)() : {&ToyParse, &ToyShapes}) {
            // Each entry is a separate heap object because the table is given its raw address:
            // growing the vector moves the owning pointers, not the entries.
            m_entries.push_back(std::make_unique<CRPCCommand>(
                "toy", builder().m_name,
                [builder](const JSONRPCRequest& request, UniValue& result, bool) {
                    result = builder().HandleRequest(request);
                    return true;
                },
                builder().GetArgNames(), reinterpret_cast<intptr_t>(builder)));
            m_table.appendCommand(m_entries.back()->name, m_entries.back().get());
        }
        // Toy names must go in first, since TableOf tells the tables apart by index alone. With
        // two names in m_table, picks 0 and 1 go there and pick 2 is the first of tableRPC.
        m_names = m_table.listCommands();
        // The server's own commands but stop, which would request the process's shutdown.
        for (const std::string& name : tableRPC.listCommands()) {
            if (name != "stop") m_names.push_back(name);
        }
        m_toys = m_table.listCommands().size();
    }

    /** The table that serves the pick'th name. */
    const CRPCTable& TableOf(size_t pick) const { return pick < m_toys ? m_table : tableRPC; }

    CRPCTable m_table;
    std::vector<std::string> m_names;

private:
    size_t m_toys{0};
    std::vector<std::unique_ptr<CRPCCommand>> m_entries;
};

void Init()
{
    // During warmup the server answers calls with an error instead of running them, so the command
    // bodies would not be reached.
    if (RPCIsInWarmup(nullptr)) SetRPCWarmupFinished();
}
} // namespace rpc_args_fuzz

FUZZ_TARGET_INIT(rpc_args, rpc_args_fuzz::Init)
{
    // Built on the first input that arrives, after Init, and then shared by all later ones.
    static const rpc_args_fuzz::ToyTable toys;
    // The first byte picks the command and the mode, the rest is the params' JSON text.
    if (buffer.empty()) return;
    // One byte gives both choices: the whole value modulo the number of names picks the command,
    // and bits 4 to 6 pick the mode. For example, 0x15 is 21 for the command and 1 for the mode,
    // so it asks for help text; 0x95 gives mode 1 too, as the top bit drops out.
    const uint8_t selector{buffer[0]};
    const std::string_view text{reinterpret_cast<const char*>(buffer.data()) + 1, buffer.size() - 1};
    JSONRPCRequest request;
    const size_t pick{selector % toys.m_names.size()};
    request.method = toys.m_names[pick];
    const uint8_t mode{static_cast<uint8_t>((selector >> 4) % 8)};
    request.mode = mode == 1 ? JSONRPCRequest::HELP_TEXT : mode == 2 ? JSONRPCRequest::ARG_MAP : JSONRPCRequest::EXECUTE;
    // An array holds positional parameters and an object named ones; other JSON, such as a bare
    // number, is dropped here.
    if (!request.params.read(text) || !(request.params.isArray() || request.params.isObject())) return;
    try {
        (void)toys.TableOf(pick).execute(request);
    } catch (const UniValue& error) {
        // Only thrown JSON values are caught. Any other exception leaves the target and ends the
        // run, which is how the fuzzer notices it.
        assert(error.isObject() && error["code"].isNum() && error["message"].isStr());
    }
}
