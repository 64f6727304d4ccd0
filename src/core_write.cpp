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

#include <charconv>
#include <limits>
#include <map>
#include <string>
#include <vector>

UniValue ValueFromAmount(const CAmount amount)
{
    // Unsigned magnitude: the most negative amount has no positive counterpart.
    const bool sign = amount < 0;
    const uint64_t n_abs = sign ? -static_cast<uint64_t>(amount) : static_cast<uint64_t>(amount);
    uint64_t remainder = n_abs % COIN;
    // Sign, up to 11 digits of whole coins, the point and eight decimals.
    char text[24];
    char* pos = text;
    if (sign) *pos++ = '-';
    pos = std::to_chars(pos, text + sizeof(text), n_abs / COIN).ptr;
    *pos = '.';
    for (int i = 8; i > 0; --i, remainder /= 10) pos[i] = static_cast<char>('0' + remainder % 10);
    pos += 9;
    // A number token by construction, so it skips the parse that outside text needs.
    return UniValue{UniValue::VType::Number, std::string{text, pos}};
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
            str += std::to_string(CScriptNum(vch, false).getint());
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
    // Into plain bytes sized once: a transaction is public, so the wiping allocator of a data
    // stream would only add a pass over its bytes.
    std::vector<unsigned char> bytes;
    bytes.reserve(tx.GetTotalSize());
    ByteVectorWriter{bytes, 0} << SER_WITH_WITNESS(tx);
    return HexStr(bytes);
}

namespace {
/** Whether a script of this type, with nothing known about its keys or scripts, is inferred
 *  as the descriptor of its address whenever it has one that encodes back to it: the types
 *  whose inference needs a key, a script or a tree from the provider, or that have a key of
 *  their own, are not. */
bool InfersAsAddress(TxoutType type)
{
    switch (type) {
    case TxoutType::PUBKEYHASH:
    case TxoutType::SCRIPTHASH:
    case TxoutType::WITNESS_V0_KEYHASH:
    case TxoutType::WITNESS_V0_SCRIPTHASH:
    case TxoutType::WITNESS_UNKNOWN:
    case TxoutType::ANCHOR:
        return true;
    default:
        return false;
    }
}
/** Into an object that was empty before its writer began, a key that writer pushes once
 *  goes without looking for it; into another it replaces the caller's member of that key. */
void PushMember(UniValue& obj, bool fresh, const char* key, UniValue value)
{
    if (fresh) {
        obj.pushKVEnd(key, std::move(value));
    } else {
        obj.pushKV(key, std::move(value));
    }
}
} // namespace

void ScriptToUniv(const CScript& script, UniValue& out, bool include_hex, bool include_address, const SigningProvider* provider)
{
    const auto push = [&out, fresh = out.empty()](const char* key, UniValue value) { PushMember(out, fresh, key, std::move(value)); };
    out.reserve(out.size() + 5);
    std::vector<std::vector<unsigned char>> solutions;
    const TxoutType type = Solver(script, solutions);
    CTxDestination address;
    const bool has_address = include_address && ExtractDestination(script, address);
    // The address text serves the descriptor too: an output of a node's reply most often
    // pays an address, whose inference would solve and encode the script again.
    std::string address_text;
    if (has_address && type != TxoutType::PUBKEY) address_text = EncodeDestination(address);

    push("asm", ScriptToAsmStr(script));
    if (include_address) {
        if (provider == nullptr && InfersAsAddress(type) && has_address && GetScriptForDestination(address) == script) {
            std::string desc = "addr(" + address_text + ")";
            const std::string checksum = DescriptorChecksum(desc);
            desc += '#';
            desc += checksum;
            push("desc", std::move(desc));
        } else {
            push("desc", InferDescriptor(script, provider ? *provider : DUMMY_SIGNING_PROVIDER)->ToString());
        }
    }
    if (include_hex) push("hex", HexStr(script));

    // A bare key has a destination but no address text of its own.
    if (has_address && type != TxoutType::PUBKEY) push("address", std::move(address_text));
    push("type", GetTxnOutputType(type));
}

void TxToUniv(const CTransaction& tx, const uint256& block_hash, UniValue& entry, bool include_hex, const CTxUndo* txundo, TxVerbosity verbosity)
{
    CHECK_NONFATAL(verbosity >= TxVerbosity::SHOW_DETAILS);
    // Keys are pushed once each, so into a fresh entry (and into the objects made here)
    // without looking for them first.
    const auto push = [&entry, fresh = entry.empty()](const char* key, UniValue value) { PushMember(entry, fresh, key, std::move(value)); };
    entry.reserve(entry.size() + 12);

    push("txid", tx.GetHash().GetHex());
    push("hash", tx.GetWitnessHash().GetHex());
    push("version", static_cast<uint64_t>(tx.version));
    push("size", tx.GetTotalSize());
    const int64_t weight = GetTransactionWeight(tx);
    push("vsize", (weight + WITNESS_SCALE_FACTOR - 1) / WITNESS_SCALE_FACTOR);
    push("weight", weight);
    push("locktime", static_cast<uint64_t>(tx.nLockTime));

    UniValue vin{UniValue::VType::Array};
    vin.reserve(tx.vin.size());
    // The undo data gives the spent coins, so that the fee can be shown.
    const bool have_undo = txundo != nullptr;
    CAmount amt_total_in = 0;
    CAmount amt_total_out = 0;
    for (size_t i = 0; i < tx.vin.size(); ++i) {
        const CTxIn& txin = tx.vin[i];
        UniValue in{UniValue::VType::Object};
        in.reserve(6);
        if (tx.IsCoinBase()) {
            in.pushKVEnd("coinbase", HexStr(txin.scriptSig));
        } else {
            in.pushKVEnd("txid", txin.prevout.hash.GetHex());
            in.pushKVEnd("vout", static_cast<uint64_t>(txin.prevout.n));
            UniValue o{UniValue::VType::Object};
            o.pushKVEnd("asm", ScriptToAsmStr(txin.scriptSig, true));
            o.pushKVEnd("hex", HexStr(txin.scriptSig));
            in.pushKVEnd("scriptSig", std::move(o));
        }
        if (!txin.scriptWitness.stack.empty()) {
            UniValue txinwitness{UniValue::VType::Array};
            txinwitness.reserve(txin.scriptWitness.stack.size());
            for (const auto& item : txin.scriptWitness.stack) txinwitness.push_back(HexStr(item));
            in.pushKVEnd("txinwitness", std::move(txinwitness));
        }
        if (have_undo) {
            const Coin& prev_coin = txundo->vprevout[i];
            const CTxOut& prev_txout = prev_coin.out;
            amt_total_in += prev_txout.nValue;
            if (verbosity == TxVerbosity::SHOW_DETAILS_AND_PREVOUT) {
                UniValue o_script_pub_key{UniValue::VType::Object};
                ScriptToUniv(prev_txout.scriptPubKey, o_script_pub_key, /*include_hex=*/true, /*include_address=*/true);
                UniValue p{UniValue::VType::Object};
                p.pushKVEnd("generated", static_cast<bool>(prev_coin.fCoinBase));
                p.pushKVEnd("height", static_cast<uint64_t>(prev_coin.nHeight));
                p.pushKVEnd("value", ValueFromAmount(prev_txout.nValue));
                p.pushKVEnd("scriptPubKey", std::move(o_script_pub_key));
                in.pushKVEnd("prevout", std::move(p));
            }
        }
        in.pushKVEnd("sequence", static_cast<uint64_t>(txin.nSequence));
        vin.push_back(std::move(in));
    }
    push("vin", std::move(vin));

    UniValue vout{UniValue::VType::Array};
    vout.reserve(tx.vout.size());
    for (size_t i = 0; i < tx.vout.size(); ++i) {
        const CTxOut& txout = tx.vout[i];
        UniValue out{UniValue::VType::Object};
        out.reserve(3);
        out.pushKVEnd("value", ValueFromAmount(txout.nValue));
        out.pushKVEnd("n", static_cast<uint64_t>(i));
        UniValue o{UniValue::VType::Object};
        ScriptToUniv(txout.scriptPubKey, o, /*include_hex=*/true, /*include_address=*/true);
        out.pushKVEnd("scriptPubKey", std::move(o));
        vout.push_back(std::move(out));
        if (have_undo) amt_total_out += txout.nValue;
    }
    push("vout", std::move(vout));

    if (have_undo) {
        const CAmount fee = amt_total_in - amt_total_out;
        CHECK_NONFATAL(MoneyRange(fee));
        push("fee", ValueFromAmount(fee));
    }
    if (!block_hash.IsNull()) push("blockhash", block_hash.GetHex());
    if (include_hex) push("hex", EncodeHexTx(tx));
}
