// Script evaluation over any script, stack and flags: with a stand-in checker that lets
// signatures pass by a simple rule (so that the code behind the checks is reached), and
// with the real checker over a transaction that spends the output script.
#include <test/fuzz/ecc.h>
#include <test/fuzz/fuzz.h>
#include <test/fuzz/provider.h>
#include <test/fuzz/util.h>

#include <key.h>
#include <primitives/transaction.h>
#include <script/interpreter.h>
#include <script/script.h>
#include <script/script_error.h>
#include <test/script/fake_checker.h>


namespace {

/** Flags VerifyScript accepts: the clean-stack rule presumes P2SH and witness rules, witness P2SH. */
unsigned int ScriptEvalConsistentFlags(unsigned int flags)
{
    if (flags & SCRIPT_VERIFY_CLEANSTACK) flags |= SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS;
    if (flags & SCRIPT_VERIFY_WITNESS) flags |= SCRIPT_VERIFY_P2SH;
    return flags;
}

CScript ScriptEvalScript(FuzzSplitter& in, size_t max)
{
    const auto bytes = in.Bytes(max);
    return CScript(bytes.begin(), bytes.end());
}

} // namespace

FUZZ_TARGET_INIT(script_eval, fuzz::InitEcc)
{
    FuzzSplitter in{buffer};
    const unsigned int flags = in.Integral<uint32_t>();
    const SigVersion sigversion = in.Bool() ? SigVersion::WITNESS_V0 : SigVersion::BASE;
    const bool real_checker = in.Bool();
    const CScript script_sig = ScriptEvalScript(in, 1000);
    const CScript script_pubkey = ScriptEvalScript(in, 1000);
    CScriptWitness witness;
    const size_t items = in.IntegralInRange<size_t>(0, 8);
    for (size_t i = 0; i < items; ++i) witness.stack.push_back(in.Bytes(600));
    const CAmount amount = in.IntegralInRange<CAmount>(0, MAX_MONEY);

    const script_test::FakeChecker fake;
    {
        // The script alone, on a stack given by the witness items.
        std::vector<std::vector<unsigned char>> stack = witness.stack;
        ScriptError err = SCRIPT_ERR_UNKNOWN_ERROR;
        const bool ok = EvalScript(stack, script_pubkey, flags, fake, sigversion, &err);
        assert(ok == (err == SCRIPT_ERR_OK));
        assert(stack.size() <= MAX_STACK_SIZE + witness.stack.size());
    }

    const unsigned int verify_flags = ScriptEvalConsistentFlags(flags);
    ScriptError err = SCRIPT_ERR_UNKNOWN_ERROR;
    bool ok;
    if (real_checker) {
        CMutableTransaction spend;
        spend.version = 2;
        spend.vin.emplace_back(COutPoint{Txid{}, 0}, script_sig);
        spend.vin[0].scriptWitness = witness;
        spend.vout.emplace_back(amount, CScript{} << OP_TRUE);
        PrecomputedTransactionData txdata;
        txdata.Init(spend, {CTxOut{amount, script_pubkey}});
        const MutableTransactionSignatureChecker checker{&spend, 0, amount, txdata, MissingDataBehavior::FAIL};
        ok = VerifyScript(script_sig, script_pubkey, &witness, verify_flags, checker, &err);
    } else {
        ok = VerifyScript(script_sig, script_pubkey, &witness, verify_flags, fake, &err);
    }
    assert(ok == (err == SCRIPT_ERR_OK));
    assert(!ScriptErrorString(err).empty());
}
