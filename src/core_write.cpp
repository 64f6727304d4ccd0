#include <core_io.h>

#include <addresstype.h>
#include <consensus/validation.h>
#include <core_json.h>
#include <crypto/common.h>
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

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace {
char* FormatAmount(char* buf, CAmount amount);
} // namespace

UniValue ValueFromAmount(const CAmount amount)
{
    char text[24];
    // A number token by construction, so it skips the parse that outside text needs.
    return UniValue{UniValue::VType::Number, std::string{text, FormatAmount(text, amount)}};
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

namespace {
/** A serialisation stream that writes each byte as two hex digits at end. */
struct HexStream {
    char* end;
    void write(Span<const std::byte> bytes) { end = WriteHex(end, MakeUCharSpan(bytes)); }
    template <typename T>
    HexStream& operator<<(const T& obj)
    {
        ::Serialize(*this, obj);
        return *this;
    }
};

/** The hex of the transaction's serialization with witness data into the 2 * GetTotalSize()
 *  characters at out, returning their end; no bytes are made in between. */
char* WriteTxHex(char* out, const CTransaction& tx)
{
    HexStream hex{out};
    hex << SER_WITH_WITNESS(tx);
    return hex.end;
}

/** Text appended to a string, for the writers below that also write into JSON text. */
struct StringText {
    std::string& out;
    void Raw(std::string_view s) { out.append(s); }
    char* RawSpace(size_t n)
    {
        const size_t start = out.size();
        out.resize(start + n);
        return out.data() + start;
    }
};

/**
 * The script's assembly text into out (Raw and RawSpace as JsonWriter has them): opcode names,
 * numbers, hex and brackets, none of which needs an escape in JSON. Pushes are read in place,
 * without copying their bytes out.
 */
template <typename Out>
void WriteScriptAsm(Out& out, const CScript& script, bool fAttemptSighashDecode)
{
    opcodetype opcode;
    CScript::const_iterator pc = script.begin();
    while (pc < script.end()) {
        if (pc != script.begin()) out.Raw(" ");
        const CScript::const_iterator start = pc;
        if (!script.GetOp(pc, opcode)) {
            out.Raw("[error]");
            return;
        }
        if (opcode > OP_PUSHDATA4) {
            out.Raw(GetOpName(opcode));
            continue;
        }
        // The push's bytes follow its opcode and length.
        const size_t header = opcode < OP_PUSHDATA1 ? 1 : opcode == OP_PUSHDATA1 ? 2 : opcode == OP_PUSHDATA2 ? 3 : 5;
        const Span<const unsigned char> data{&*start + header, static_cast<size_t>(pc - start) - header};
        if (data.size() <= 4) {
            char text[24];
            const std::vector<unsigned char> vch(data.begin(), data.end());
            out.Raw({text, static_cast<size_t>(std::to_chars(text, text + sizeof(text), CScriptNum(vch, false).getint()).ptr - text)});
            continue;
        }
        // Only an input script is worth decoding, and an unspendable one never is one.
        if (fAttemptSighashDecode && !script.IsUnspendable()) {
            const std::vector<unsigned char> vch(data.begin(), data.end());
            // Strict encoding only: without it a data push could pass as a signature.
            if (CheckSignatureEncoding(vch, SCRIPT_VERIFY_STRICTENC, nullptr)) {
                const auto it = mapSigHashTypes.find(vch.back());
                if (it != mapSigHashTypes.end()) {
                    WriteHex(out.RawSpace(2 * (data.size() - 1)), data.first(data.size() - 1));
                    out.Raw("[");
                    out.Raw(it->second);
                    out.Raw("]");
                    continue;
                }
            }
        }
        WriteHex(out.RawSpace(2 * data.size()), data);
    }
}
} // namespace

std::string ScriptToAsmStr(const CScript& script, const bool fAttemptSighashDecode)
{
    std::string str;
    StringText out{str};
    WriteScriptAsm(out, script, fAttemptSighashDecode);
    return str;
}

std::string EncodeHexTx(const CTransaction& tx)
{
    std::string hex(2 * tx.GetTotalSize(), '\0');
    CHECK_NONFATAL(WriteTxHex(hex.data(), tx) == hex.data() + hex.size());
    return hex;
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

/** Amount text into buf (room for 24 characters), returning its end. */
char* FormatAmount(char* buf, const CAmount amount)
{
    // Unsigned magnitude: the most negative amount has no positive counterpart.
    const bool sign = amount < 0;
    const uint64_t n_abs = sign ? -static_cast<uint64_t>(amount) : static_cast<uint64_t>(amount);
    uint64_t remainder = n_abs % COIN;
    // Sign, up to 11 digits of whole coins, the point and eight decimals.
    char* pos = buf;
    if (sign) *pos++ = '-';
    pos = std::to_chars(pos, buf + 24, n_abs / COIN).ptr;
    *pos = '.';
    for (int i = 8; i > 0; --i, remainder /= 10) pos[i] = static_cast<char>('0' + remainder % 10);
    return pos + 9;
}

/** The type's name, made once: most names are too long for a string's own storage. */
const std::string& TypeName(TxoutType type)
{
    static const std::array<std::string, static_cast<size_t>(TxoutType::WITNESS_UNKNOWN) + 1> names{[] {
        std::array<std::string, static_cast<size_t>(TxoutType::WITNESS_UNKNOWN) + 1> all;
        for (size_t i = 0; i < all.size(); ++i) all[i] = GetTxnOutputType(static_cast<TxoutType>(i));
        return all;
    }()};
    return names.at(static_cast<size_t>(type));
}

} // namespace

void CoreTextJson::Asm(const CScript& script, bool sighash_decode)
{
    m_out.BeginRawString();
    WriteScriptAsm(m_out, script, sighash_decode);
    m_out.EndRawString();
}

void CoreTextJson::Amount(CAmount amount)
{
    char text[24];
    m_out.Number({text, static_cast<size_t>(FormatAmount(text, amount) - text)});
}

namespace {
template <typename Json>
void WriteScriptMembers(Json& j, const CScript& script, bool include_hex, bool include_address, const SigningProvider* provider)
{
    std::vector<std::vector<unsigned char>> solutions;
    const TxoutType type = Solver(script, solutions);
    CTxDestination address;
    const bool has_address = include_address && DestinationOfSolution(script, type, solutions, address);
    // The address text serves the descriptor too: an output of a node's reply most often
    // pays an address, whose inference would solve and encode the script again.
    std::string address_text;
    if (has_address && type != TxoutType::PUBKEY) address_text = EncodeDestination(address);

    j.Key("asm");
    j.Asm(script, /*sighash_decode=*/false);
    if (include_address) {
        j.Key("desc");
        if (provider == nullptr && InfersAsAddress(type) && has_address && GetScriptForDestination(address) == script) {
            // On the stack: "addr(", the address (at most 90 characters), ")", "#" and the checksum.
            std::array<char, 5 + 90 + 2 + 8> desc;
            const size_t length = 5 + address_text.size() + 1;
            CHECK_NONFATAL(length + 9 <= desc.size());
            char* end = std::copy(address_text.begin(), address_text.end(), std::copy_n("addr(", 5, desc.data()));
            *end++ = ')';
            const std::string checksum = DescriptorChecksum(Span<const char>{desc.data(), length});
            *end++ = '#';
            end = std::copy(checksum.begin(), checksum.end(), end);
            j.PlainString(std::string_view{desc.data(), static_cast<size_t>(end - desc.data())});
        } else {
            j.String(InferDescriptor(script, provider ? *provider : DUMMY_SIGNING_PROVIDER)->ToString());
        }
    }
    if (include_hex) {
        j.Key("hex");
        j.Hex(script);
    }
    // A bare key has a destination but no address text of its own.
    if (has_address && type != TxoutType::PUBKEY) {
        j.Key("address");
        j.PlainString(std::move(address_text));
    }
    j.Key("type");
    j.PlainString(TypeName(type));
}

template <typename Json>
void WriteTxMembers(Json& j, const CTransaction& tx, const uint256& block_hash, bool include_hex, const CTxUndo* txundo, TxVerbosity verbosity)
{
    CHECK_NONFATAL(verbosity >= TxVerbosity::SHOW_DETAILS);
    j.Key("txid");
    j.Hash(tx.GetHash().ToUint256());
    j.Key("hash");
    j.Hash(tx.GetWitnessHash().ToUint256());
    j.Key("version");
    j.Uint(static_cast<uint64_t>(tx.version));
    // Each size once: the weight is three stripped sizes and the whole one.
    const size_t size = tx.GetTotalSize();
    const int64_t weight = static_cast<int64_t>(::GetSerializeSize(SER_NO_WITNESS(tx)) * (WITNESS_SCALE_FACTOR - 1) + size);
    j.Key("size");
    j.Uint(size);
    j.Key("vsize");
    j.Int((weight + WITNESS_SCALE_FACTOR - 1) / WITNESS_SCALE_FACTOR);
    j.Key("weight");
    j.Int(weight);
    j.Key("locktime");
    j.Uint(static_cast<uint64_t>(tx.nLockTime));

    j.Key("vin");
    j.BeginArray(tx.vin.size());
    // The undo data gives the spent coins, so that the fee can be shown.
    const bool have_undo = txundo != nullptr;
    CAmount amt_total_in = 0;
    CAmount amt_total_out = 0;
    for (size_t i = 0; i < tx.vin.size(); ++i) {
        const CTxIn& txin = tx.vin[i];
        j.BeginObject(6);
        if (tx.IsCoinBase()) {
            j.Key("coinbase");
            j.Hex(txin.scriptSig);
        } else {
            j.Key("txid");
            j.Hash(txin.prevout.hash.ToUint256());
            j.Key("vout");
            j.Uint(static_cast<uint64_t>(txin.prevout.n));
            j.Key("scriptSig");
            j.BeginObject(2);
            j.Key("asm");
            j.Asm(txin.scriptSig, /*sighash_decode=*/true);
            j.Key("hex");
            j.Hex(txin.scriptSig);
            j.EndObject();
        }
        if (!txin.scriptWitness.stack.empty()) {
            j.Key("txinwitness");
            j.BeginArray(txin.scriptWitness.stack.size());
            for (const auto& item : txin.scriptWitness.stack) j.Hex(item);
            j.EndArray();
        }
        if (have_undo) {
            const Coin& prev_coin = txundo->vprevout[i];
            const CTxOut& prev_txout = prev_coin.out;
            amt_total_in += prev_txout.nValue;
            if (verbosity == TxVerbosity::SHOW_DETAILS_AND_PREVOUT) {
                j.Key("prevout");
                j.BeginObject(4);
                j.Key("generated");
                j.Bool(static_cast<bool>(prev_coin.fCoinBase));
                j.Key("height");
                j.Uint(static_cast<uint64_t>(prev_coin.nHeight));
                j.Key("value");
                j.Amount(prev_txout.nValue);
                j.Key("scriptPubKey");
                j.BeginObject(5);
                WriteScriptMembers(j, prev_txout.scriptPubKey, /*include_hex=*/true, /*include_address=*/true, nullptr);
                j.EndObject();
                j.EndObject();
            }
        }
        j.Key("sequence");
        j.Uint(static_cast<uint64_t>(txin.nSequence));
        j.EndObject();
    }
    j.EndArray();

    j.Key("vout");
    j.BeginArray(tx.vout.size());
    for (size_t i = 0; i < tx.vout.size(); ++i) {
        const CTxOut& txout = tx.vout[i];
        j.BeginObject(3);
        j.Key("value");
        j.Amount(txout.nValue);
        j.Key("n");
        j.Uint(static_cast<uint64_t>(i));
        j.Key("scriptPubKey");
        j.BeginObject(5);
        WriteScriptMembers(j, txout.scriptPubKey, /*include_hex=*/true, /*include_address=*/true, nullptr);
        j.EndObject();
        j.EndObject();
        if (have_undo) amt_total_out += txout.nValue;
    }
    j.EndArray();

    if (have_undo) {
        const CAmount fee = amt_total_in - amt_total_out;
        CHECK_NONFATAL(MoneyRange(fee));
        j.Key("fee");
        j.Amount(fee);
    }
    if (!block_hash.IsNull()) {
        j.Key("blockhash");
        j.Hash(block_hash);
    }
    if (include_hex) {
        // Serialised straight into hex digits, without the bytes in between.
        j.Key("hex");
        j.RawString(2 * size, [&](char* out) { return WriteTxHex(out, tx); });
    }
}
} // namespace

void ScriptToUniv(const CScript& script, UniValue& out, bool include_hex, bool include_address, const SigningProvider* provider)
{
    CoreTreeJson j{out, 5};
    WriteScriptMembers(j, script, include_hex, include_address, provider);
}

void TxToUniv(const CTransaction& tx, const uint256& block_hash, UniValue& entry, bool include_hex, const CTxUndo* txundo, TxVerbosity verbosity)
{
    CoreTreeJson j{entry, 12};
    WriteTxMembers(j, tx, block_hash, include_hex, txundo, verbosity);
}

void TxToJson(const CTransaction& tx, const uint256& block_hash, JsonWriter& out, bool include_hex, const CTxUndo* txundo, TxVerbosity verbosity)
{
    CoreTextJson j{out};
    out.BeginObject();
    WriteTxMembers(j, tx, block_hash, include_hex, txundo, verbosity);
    out.EndObject();
}
