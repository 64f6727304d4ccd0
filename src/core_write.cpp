#include <core_io.h>

#include <addresstype.h>
#include <consensus/validation.h>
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
#include <undo.h>
#include <util/check.h>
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

void TxToUniv(const CTransaction& tx, const uint256& block_hash, UniValue& entry, bool include_hex, const CTxUndo* txundo, TxVerbosity verbosity)
{
    CHECK_NONFATAL(verbosity >= TxVerbosity::SHOW_DETAILS);

    entry.pushKV("txid", tx.GetHash().GetHex());
    entry.pushKV("hash", tx.GetWitnessHash().GetHex());
    entry.pushKV("version", static_cast<uint64_t>(tx.version));
    entry.pushKV("size", tx.GetTotalSize());
    const int64_t weight = GetTransactionWeight(tx);
    entry.pushKV("vsize", (weight + WITNESS_SCALE_FACTOR - 1) / WITNESS_SCALE_FACTOR);
    entry.pushKV("weight", weight);
    entry.pushKV("locktime", static_cast<uint64_t>(tx.nLockTime));

    UniValue vin{UniValue::VType::Array};
    // The undo data gives the spent coins, so that the fee can be shown.
    const bool have_undo = txundo != nullptr;
    CAmount amt_total_in = 0;
    CAmount amt_total_out = 0;
    for (size_t i = 0; i < tx.vin.size(); ++i) {
        const CTxIn& txin = tx.vin[i];
        UniValue in{UniValue::VType::Object};
        if (tx.IsCoinBase()) {
            in.pushKV("coinbase", HexStr(txin.scriptSig));
        } else {
            in.pushKV("txid", txin.prevout.hash.GetHex());
            in.pushKV("vout", static_cast<uint64_t>(txin.prevout.n));
            UniValue o{UniValue::VType::Object};
            o.pushKV("asm", ScriptToAsmStr(txin.scriptSig, true));
            o.pushKV("hex", HexStr(txin.scriptSig));
            in.pushKV("scriptSig", std::move(o));
        }
        if (!txin.scriptWitness.stack.empty()) {
            UniValue txinwitness{UniValue::VType::Array};
            for (const auto& item : txin.scriptWitness.stack) txinwitness.push_back(HexStr(item));
            in.pushKV("txinwitness", std::move(txinwitness));
        }
        if (have_undo) {
            const Coin& prev_coin = txundo->vprevout[i];
            const CTxOut& prev_txout = prev_coin.out;
            amt_total_in += prev_txout.nValue;
            if (verbosity == TxVerbosity::SHOW_DETAILS_AND_PREVOUT) {
                UniValue o_script_pub_key{UniValue::VType::Object};
                ScriptToUniv(prev_txout.scriptPubKey, o_script_pub_key, /*include_hex=*/true, /*include_address=*/true);
                UniValue p{UniValue::VType::Object};
                p.pushKV("generated", static_cast<bool>(prev_coin.fCoinBase));
                p.pushKV("height", static_cast<uint64_t>(prev_coin.nHeight));
                p.pushKV("value", ValueFromAmount(prev_txout.nValue));
                p.pushKV("scriptPubKey", std::move(o_script_pub_key));
                in.pushKV("prevout", std::move(p));
            }
        }
        in.pushKV("sequence", static_cast<uint64_t>(txin.nSequence));
        vin.push_back(std::move(in));
    }
    entry.pushKV("vin", std::move(vin));

    UniValue vout{UniValue::VType::Array};
    for (size_t i = 0; i < tx.vout.size(); ++i) {
        const CTxOut& txout = tx.vout[i];
        UniValue out{UniValue::VType::Object};
        out.pushKV("value", ValueFromAmount(txout.nValue));
        out.pushKV("n", static_cast<uint64_t>(i));
        UniValue o{UniValue::VType::Object};
        ScriptToUniv(txout.scriptPubKey, o, /*include_hex=*/true, /*include_address=*/true);
        out.pushKV("scriptPubKey", std::move(o));
        vout.push_back(std::move(out));
        if (have_undo) amt_total_out += txout.nValue;
    }
    entry.pushKV("vout", std::move(vout));

    if (have_undo) {
        const CAmount fee = amt_total_in - amt_total_out;
        CHECK_NONFATAL(MoneyRange(fee));
        entry.pushKV("fee", ValueFromAmount(fee));
    }
    if (!block_hash.IsNull()) entry.pushKV("blockhash", block_hash.GetHex());
    if (include_hex) entry.pushKV("hex", EncodeHexTx(tx));
}
