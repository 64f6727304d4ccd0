// Scripts as read from transactions and shown to users: parsing into operations,
// disassembly, classification and address extraction never fail on any bytes, and an
// extracted address gives back the script it came from.
#include <test/fuzz/fuzz.h>
#include <test/fuzz/util.h>

#include <addresstype.h>
#include <core_io.h>
#include <script/script.h>
#include <script/solver.h>

FUZZ_TARGET(script)
{
    const CScript script(buffer.begin(), buffer.end());

    size_t ops = 0;
    bool parsed = true;
    opcodetype op;
    std::vector<unsigned char> push;
    for (auto pc = script.begin(); pc < script.end();) {
        const auto before = pc;
        if (!script.GetOp(pc, op, push)) {
            parsed = false;
            break;
        }
        assert(pc > before && pc <= script.end());
        assert(push.size() <= static_cast<size_t>(pc - before));
        ++ops;
    }
    assert(ops <= script.size());
    if (!parsed) assert(!script.IsPushOnly() && !script.HasValidOps());

    (void)ScriptToAsmStr(script, false);
    (void)ScriptToAsmStr(script, true);
    (void)script.GetSigOpCount(false);
    (void)script.GetSigOpCount(true);
    (void)script.IsUnspendable();
    (void)script.IsPayToScriptHash();
    (void)script.IsPayToWitnessScriptHash();
    (void)script.IsPayToAnchor();
    (void)MatchMultiA(script);
    int version;
    std::vector<unsigned char> program;
    if (script.IsWitnessProgram(version, program)) assert(version >= 0 && version <= 16 && program.size() >= 2 && program.size() <= 40);

    std::vector<std::vector<unsigned char>> solutions;
    const TxoutType type = Solver(script, solutions);
    assert(!GetTxnOutputType(type).empty());

    CTxDestination dest;
    if (ExtractDestination(script, dest)) {
        assert(IsValidDestination(dest));
        assert(GetScriptForDestination(dest) == script);
    }

    // As read from a stream: a length, then the bytes.
    DataStream ss;
    ss << script;
    CScript reread;
    ss >> reread;
    assert(reread == script && ss.empty());
}
