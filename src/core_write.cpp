#include <core_io.h>

#include <addresstype.h>
#include <crypto/hex_base.h>
#include <key_io.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <script/descriptor.h>
#include <script/interpreter.h>
#include <script/signingprovider.h>
#include <script/solver.h>
#include <streams.h>
#include <tinyformat.h>
#include <univalue/univalue.h>

#include <limits>
#include <map>

UniValue ValueFromAmount(const CAmount amount)
{
    // Unsigned magnitude: the most negative amount has no positive counterpart.
    const bool sign = amount < 0;
    const uint64_t n_abs = sign ? -static_cast<uint64_t>(amount) : static_cast<uint64_t>(amount);
    const uint64_t quotient = n_abs / COIN;
    const uint64_t remainder = n_abs % COIN;
    UniValue value;
    value.setNumStr(tfm::format("%s%d.%08d", sign ? "-" : "", quotient, remainder));
    return value;
}

static const std::map<unsigned char, std::string> mapSigHashTypes{
    {0x01, "ALL"},
    {0x81, "ALL|ANYONECANPAY"},
    {0x02, "NONE"},
    {0x82, "NONE|ANYONECANPAY"},
    {0x03, "SINGLE"},
    {0x83, "SINGLE|ANYONECANPAY"},
};

std::string SighashToStr(unsigned char sighash_type)
{
    const auto it = mapSigHashTypes.find(sighash_type);
    return it == mapSigHashTypes.end() ? "" : it->second;
}

std::string ScriptToAsmStr(const CScript& script, const bool fAttemptSighashDecode)
{
    std::string str;
    opcodetype opcode;
    std::vector<unsigned char> vch;
    CScript::const_iterator pc = script.begin();
    while (pc < script.end()) {
        if (!str.empty()) str += " ";
        if (!script.GetOp(pc, opcode, vch)) {
            str += "[error]";
            return str;
        }
        if (opcode > OP_PUSHDATA4) {
            str += GetOpName(opcode);
            continue;
        }
        if (vch.size() <= static_cast<std::vector<unsigned char>::size_type>(4)) {
            str += tfm::format("%d", CScriptNum(vch, false).getint());
            continue;
        }
        // Only an input script is worth decoding, and an unspendable one never is one.
        if (fAttemptSighashDecode && !script.IsUnspendable()) {
            std::string strSigHashDecode;
            // Strict encoding only: without it a data push could pass as a signature.
            if (CheckSignatureEncoding(vch, SCRIPT_VERIFY_STRICTENC, nullptr)) {
                const unsigned char chSigHashType = vch.back();
                const auto it = mapSigHashTypes.find(chSigHashType);
                if (it != mapSigHashTypes.end()) {
                    strSigHashDecode = "[" + it->second + "]";
                    vch.pop_back();
                }
            }
            str += HexStr(vch) + strSigHashDecode;
        } else {
            str += HexStr(vch);
        }
    }
    return str;
}

std::string EncodeHexTx(const CTransaction& tx)
{
    DataStream ssTx;
    ssTx << SER_WITH_WITNESS(tx);
    return HexStr(ssTx);
}

void ScriptToUniv(const CScript& script, UniValue& out, bool include_hex, bool include_address, const SigningProvider* provider)
{
    out.pushKV("asm", ScriptToAsmStr(script));
    if (include_address) {
        out.pushKV("desc", InferDescriptor(script, provider ? *provider : DUMMY_SIGNING_PROVIDER)->ToString());
    }
    if (include_hex) out.pushKV("hex", HexStr(script));

    std::vector<std::vector<unsigned char>> solutions;
    const TxoutType type = Solver(script, solutions);
    CTxDestination address;
    // A bare key has a destination but no address text of its own.
    if (include_address && ExtractDestination(script, address) && type != TxoutType::PUBKEY) {
        out.pushKV("address", EncodeDestination(address));
    }
    out.pushKV("type", GetTxnOutputType(type));
}
