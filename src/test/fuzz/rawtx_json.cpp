// The JSON arguments of transaction construction and of previous outputs: whatever the
// text, each call ends in a transaction, a JSON-RPC error object or a JSON accessor's own
// error, never another exception or a crash.
#include <test/fuzz/chains.h>
#include <test/fuzz/fuzz.h>
#include <test/fuzz/provider.h>

#include <coins.h>
#include <primitives/coin.h>
#include <primitives/transaction.h>
#include <rpc/rawtransaction_util.h>
#include <script/signingprovider.h>
#include <univalue/univalue.h>

#include <cassert>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

/** Runs f; only the errors a command body may pass to the server are let through. */
template <typename F>
void ExpectJsonErrorsOnly(F&& f)
{
    try {
        f();
    } catch (const UniValue& error) {
        assert(error.isObject() && error["code"].isNum() && error["message"].isStr());
    } catch (const UniValue::type_error&) {
    } catch (const std::runtime_error& e) {
        const std::string what{e.what()};
        assert(what == "JSON integer out of range");
    }
}

} // namespace

FUZZ_TARGET(rawtx_json)
{
    FuzzSplitter in{buffer};
    fuzz::SelectChain(in.Integral<uint8_t>());
    const uint8_t replaceable_choice{in.Integral<uint8_t>()};
    UniValue args;
    if (!args.read(in.RemainingString()) || !args.isArray()) return;
    const UniValue& a0{args.size() > 0 ? args[0] : NullUniValue};
    const UniValue& a1{args.size() > 1 ? args[1] : NullUniValue};
    const UniValue& a2{args.size() > 2 ? args[2] : NullUniValue};
    std::optional<bool> replaceable;
    if (replaceable_choice % 3 != 0) replaceable = replaceable_choice % 3 == 1;

    ExpectJsonErrorsOnly([&] {
        const CMutableTransaction tx{ConstructTransaction(a0, a1, a2, replaceable)};
        assert(tx.version == 2);
        for (const CTxIn& txin : tx.vin) assert(txin.scriptSig.empty() && txin.scriptWitness.IsNull());
    });
    ExpectJsonErrorsOnly([&] {
        FlatSigningProvider keystore;
        std::map<COutPoint, Coin> coins;
        ParsePrevouts(a0, &keystore, coins);
        for (const auto& [out, coin] : coins) assert(coin.nHeight == 1 && !coin.fCoinBase && MoneyRange(coin.out.nValue));
    });
    ExpectJsonErrorsOnly([&] {
        std::map<COutPoint, Coin> coins;
        ParsePrevouts(a1, nullptr, coins);
    });
}
