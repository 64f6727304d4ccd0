// The command table's cost around a declaration's own: one toy command of 8 arguments whose
// declaration is built afresh for each call, as the table's builder entries do. The floor of
// every call (x_json) is the JSON a call cannot skip: its parameters read from their text and
// its result written.
#include "timing.h"

#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/util.h>
#include <univalue/univalue.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {
using Type = RPCArg::Type;

RPCHelpMan EightArgs()
{
    return RPCHelpMan{"eightargs", "Takes eight arguments and counts them.",
        {
            {"label", Type::STR, RPCArg::Optional::REQUIRED, "A label"},
            {"count", Type::NUM, RPCArg::Default{1}, "A count"},
            {"flag", Type::BOOL, RPCArg::Default{false}, "A flag"},
            {"hash", Type::STR_HEX, RPCArg::Optional::OMITTABLE, "A hash"},
            {"amount", Type::AMOUNT, RPCArg::Default{0}, "An amount"},
            {"items", Type::ARR, RPCArg::Optional::OMITTABLE, "Items", {{"item", Type::NUM, RPCArg::Optional::OMITTABLE, ""}}},
            {"note", Type::STR, RPCArg::DefaultText{"none"}, "A note"},
            {"target", Type::NUM, RPCArg::Default{6}, "A target"},
        },
        RPCResult{RPCResult::Type::NUM, "", "The number of arguments given"},
        RPCExamples{HelpExampleCli("eightargs", "\"x\" 2 true")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            int given{0};
            for (size_t i = 0; i < request.params.size(); ++i) given += !request.params[i].isNull();
            return given + self.ArgValue<int>(1) - 2;
        }};
}

const char* const POSITIONAL{R"(["x",2,true,"00ff",1.5,[1,2,3],"n",3])"};
const char* const NAMED{R"({"label":"x","count":2,"flag":true,"hash":"00ff","amount":1.5,"items":[1,2,3],"note":"n","target":3})"};

/** A table holding the toy the way tableRPC holds its commands. */
struct Table {
    CRPCCommand entry{"bench", &EightArgs};
    CRPCTable table;
    Table()
    {
        table.appendCommand(entry.name, &entry);
        if (RPCIsInWarmup(nullptr)) SetRPCWarmupFinished();
    }
};

Table& TheTable()
{
    static Table table;
    return table;
}

JSONRPCRequest Request(const char* params)
{
    JSONRPCRequest request;
    request.method = "eightargs";
    if (!request.params.read(params)) std::abort();
    return request;
}

UniValue ByTable(const JSONRPCRequest& request) { return TheTable().table.execute(request); }
UniValue ByDeclaration(const JSONRPCRequest& request) { return EightArgs().HandleRequest(request); }

/** What any call of the toy does with JSON text: its parameters read and its result written. */
size_t JsonFloor(const char* params)
{
    UniValue read;
    if (!read.read(params)) std::abort();
    return read.size() + UniValue{8}.write().size();
}

/** Times batches of a and b in turns; the median of the batches' ratios a / b. */
template <typename A, typename B>
double Ratio(A&& a, B&& b)
{
    const int calls{BenchSize(2000, 10)};
    const auto batch = [&](auto& f) {
        const double start{ThreadSeconds()};
        for (int i = 0; i < calls; ++i) benchmark::DoNotOptimize(f());
        return ThreadSeconds() - start;
    };
    std::vector<double> ratios;
    for (int round = 0; round < BenchSize(21, 1); ++round) ratios.push_back(batch(a) / batch(b));
    return MedianRatio(std::move(ratios));
}

void HandleRequest(benchmark::State& state)
{
    const JSONRPCRequest request = Request(POSITIONAL);
    if (ByDeclaration(request).getInt<int>() != 8) std::abort();
    for (auto _ : state) benchmark::DoNotOptimize(ByDeclaration(request));
    state.SetItemsProcessed(state.iterations());
    state.counters["x_json"] = Ratio([&] { return ByDeclaration(request); }, [] { return JsonFloor(POSITIONAL); });
}

void ExecutePositional(benchmark::State& state)
{
    const JSONRPCRequest request = Request(POSITIONAL);
    if (ByTable(request).getInt<int>() != 8) std::abort();
    for (auto _ : state) benchmark::DoNotOptimize(ByTable(request));
    state.SetItemsProcessed(state.iterations());
    state.counters["x_json"] = Ratio([&] { return ByTable(request); }, [] { return JsonFloor(POSITIONAL); });
    state.counters["x_handle_request"] = Ratio([&] { return ByTable(request); }, [&] { return ByDeclaration(request); });
}

void ExecuteNamed(benchmark::State& state)
{
    const JSONRPCRequest named = Request(NAMED);
    const JSONRPCRequest positional = Request(POSITIONAL);
    if (ByTable(named).getInt<int>() != 8) std::abort();
    for (auto _ : state) benchmark::DoNotOptimize(ByTable(named));
    state.SetItemsProcessed(state.iterations());
    state.counters["x_json"] = Ratio([&] { return ByTable(named); }, [] { return JsonFloor(NAMED); });
    state.counters["x_positional"] = Ratio([&] { return ByTable(named); }, [&] { return ByTable(positional); });
}

} // namespace

BENCHMARK(HandleRequest)->Name("Rpc/HandleRequest")->Unit(benchmark::kMicrosecond);
BENCHMARK(ExecutePositional)->Name("Rpc/ExecutePositional")->Unit(benchmark::kMicrosecond);
BENCHMARK(ExecuteNamed)->Name("Rpc/ExecuteNamed")->Unit(benchmark::kMicrosecond);
