/*
 * Turns the JSON arguments of the raw transaction and PSVT commands into transactions, coins and
 * scripts, and turns signing results and PSVTs back into JSON or Base64. To build a transaction,
 * the lock time is settled first, then the inputs, whose default sequences depend on it, then the
 * outputs. To sign one, ParsePrevouts fills the coins map and the keystore's scripts,
 * SignTransaction signs with them, and the error map goes to SignTransactionResultToJSON. Bad
 * arguments end in a thrown JSON error object, and nothing is remembered between calls: what a
 * function changes is in the objects passed to it.
 */
#include <rpc/rawtransaction_util.h>

#include <coins.h>
#include <core_io.h>
#include <key_io.h>
#include <primitives/coin.h>
#include <primitives/transaction.h>
#include <psvt.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <script/script.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <streams.h>
#include <tinyformat.h>
#include <univalue/univalue.h>
#include <util/rbf.h>
#include <util/strencodings.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <set>
#include <string>

namespace {

// Held as int64_t so that the range checks compare signed 64-bit values: -1 and 4294967296 are
// both refused before the cast to uint32_t could wrap them.
constexpr int64_t MAX_UINT32{std::numeric_limits<uint32_t>::max()};
//! The highest sequence that is not final: the lock time holds, nothing is replaceable.
constexpr uint32_t MAX_SEQUENCE_NONFINAL{CTxIn::SEQUENCE_FINAL - 1};

/** A member given at all, even as null. */
bool HasMember(const UniValue& obj, const std::string& key)
{
    // find_value yields a null value for an absent key and for a key set to null alike, so the key
    // list itself is searched.
    const std::vector<std::string>& keys{obj.getKeys()};
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

} // namespace

// Inputs are appended as they are read, so a throw at a later element leaves the earlier ones in
// tx. An outpoint listed twice is appended twice.
void AddInputs(CMutableTransaction& tx, const UniValue& inputs_in, std::optional<bool> replaceable)
{
    const UniValue inputs{inputs_in.isNull() ? UniValue{UniValue::VType::Array} : inputs_in.get_array()};
    for (size_t i = 0; i < inputs.size(); ++i) {
        const UniValue& input{inputs[i].get_obj()};
        const uint256 txid{ParseHashO(input, "txid")};
        const UniValue& vout_v{input.find_value("vout")};
        // A vout that is present but not a number gets this same message, and getInt below is
        // reached only with a number.
        if (!vout_v.isNum()) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Invalid parameter, missing vout key");
        const int vout{vout_v.getInt<int>()};
        if (vout < 0) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Invalid parameter, vout cannot be negative");

        // A given choice of false enforces the lock time when there is one; otherwise every
        // input signals replaceability.
        uint32_t sequence{MAX_VIP125_RBF_SEQUENCE};
        // With replaceable false, a lock time of 0 gives 0xffffffff and a lock time of 500000
        // gives 0xfffffffe, because consensus ignores the lock time of a transaction whose inputs
        // are all final.
        if (replaceable.has_value() && !*replaceable) {
            sequence = tx.nLockTime ? MAX_SEQUENCE_NONFINAL : CTxIn::SEQUENCE_FINAL;
        }
        // The caller's own sequence wins over the default, whatever replaceable says;
        // ConstructTransaction looks for the contradiction afterwards. A sequence that is not a
        // number leaves the default in place.
        if (const UniValue& seq_v{input.find_value("sequence")}; seq_v.isNum()) {
            const int64_t seq{seq_v.getInt<int64_t>()};
            if (seq < 0 || seq > MAX_UINT32) {
                throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Invalid parameter, sequence number is out of range");
            }
            sequence = static_cast<uint32_t>(seq);
        }
        tx.vin.emplace_back(COutPoint{Txid::FromUint256(txid), static_cast<uint32_t>(vout)}, CScript{}, sequence);
    }
}

UniValue NormalizeOutputs(const UniValue& outputs)
{
    if (outputs.isNull()) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Invalid parameter, output argument must be non-null");
    // An object passes through unchanged. An array such as [{"addr": 1}, {"data": "00"}] is merged
    // into {"addr": 1, "data": "00"}. Repeated keys are not looked for here; ParseOutputs refuses
    // them.
    if (outputs.isObject()) return outputs;
    const UniValue& array{outputs.get_array()};
    UniValue merged{UniValue::VType::Object};
    for (size_t i = 0; i < array.size(); ++i) {
        const UniValue& pair{array[i]};
        if (!pair.isObject()) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Invalid parameter, key-value pair not an object as expected");
        // An empty element or one with two members is refused, so each array element describes a
        // single output.
        if (pair.size() != 1) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Invalid parameter, key-value pair must contain exactly one key");
        merged.pushKVs(pair);
    }
    return merged;
}

std::vector<std::pair<CTxDestination, CAmount>> ParseOutputs(const UniValue& outputs)
{
    std::vector<std::pair<CTxDestination, CAmount>> parsed;
    // Holds decoded destinations, not the key texts, so two spellings that decode to the same
    // destination count as a duplicate.
    std::set<CTxDestination> seen;
    bool has_data{false};
    const std::vector<std::string>& keys{outputs.getKeys()};
    for (size_t i = 0; i < keys.size(); ++i) {
        const std::string& key{keys[i]};
        // For a repeated key this finds the first member's value again. That value never reaches
        // the result, since a repeated key ends in a throw below.
        const UniValue& value{outputs.find_value(key)};
        if (key == "data") {
            if (has_data) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Invalid parameter, duplicate key: data");
            has_data = true;
            // A number's digits count as its text; other kinds have none.
            const std::vector<unsigned char> data{ParseHexV(UniValue{value.getValStr()}, "Data")};
            // The CNoDestination carries the whole OP_RETURN script, so a data output travels in
            // the same list as the addresses, and AddOutputs needs no case of its own for it. It
            // skips the validity and duplicate checks, which are for addresses.
            parsed.emplace_back(CNoDestination{CScript() << OP_RETURN << data}, 0);
            continue;
        }
        const CTxDestination dest{DecodeDestination(key)};
        // The amount is read before the address is judged, so when both are bad the amount's error
        // is the one reported.
        const CAmount amount{AmountFromValue(value)};
        if (!IsValidDestination(dest)) throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, "Invalid Vorlent address: " + key);
        if (!seen.insert(dest).second) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Invalid parameter, duplicated address: " + key);
        parsed.emplace_back(dest, amount);
    }
    return parsed;
}

void AddOutputs(CMutableTransaction& tx, const UniValue& outputs)
{
    // The whole list is parsed before the first output is appended, so a bad element leaves
    // tx.vout as it was, unlike AddInputs.
    for (const auto& [dest, amount] : ParseOutputs(NormalizeOutputs(outputs))) {
        tx.vout.emplace_back(amount, GetScriptForDestination(dest));
    }
}

CMutableTransaction ConstructTransaction(const UniValue& inputs, const UniValue& outputs, const UniValue& locktime,
                                         std::optional<bool> replaceable)
{
    CMutableTransaction tx;
    tx.version = 2;
    tx.nLockTime = 0;
    if (!locktime.isNull()) {
        const int64_t lock{locktime.getInt<int64_t>()};
        if (lock < 0 || lock > MAX_UINT32) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Invalid parameter, locktime out of range");
        tx.nLockTime = static_cast<uint32_t>(lock);
    }
    // Must come after the lock time is set: AddInputs reads tx.nLockTime to choose between the
    // final and the highest non-final sequence.
    AddInputs(tx, inputs, replaceable);
    AddOutputs(tx, outputs);
    // Checked only when replaceable was given as true. For example, a single input with its own
    // sequence of 4294967295 does not signal, so the call fails. A transaction without inputs has
    // nothing that could signal and is let through.
    if (replaceable.value_or(false) && !tx.vin.empty() && !SignalsOptInRBF(CTransaction{tx})) {
        throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Invalid parameter combination: Sequence number(s) contradict replaceable option");
    }
    return tx;
}

void ParsePrevouts(const UniValue& prevtxs_in, FlatSigningProvider* keystore, std::map<COutPoint, Coin>& coins)
{
    if (prevtxs_in.isNull()) return;
    const UniValue& prevtxs{prevtxs_in.get_array()};
    for (size_t idx = 0; idx < prevtxs.size(); ++idx) {
        const UniValue& p{prevtxs[idx]};
        if (!p.isObject()) {
            throw JSONRPCError(RPC_ERR_DESERIALIZATION, "expected object with {\"txid'\",\"vout\",\"scriptPubKey\"}");
        }
        // Missing keys are refused here along with wrong types, so the conversions below start
        // from values of the right kind.
        RPCTypeCheckObj(p, {
                               {"txid", UniValueType(UniValue::VType::String)},
                               {"vout", UniValueType(UniValue::VType::Number)},
                               {"scriptPubKey", UniValueType(UniValue::VType::String)},
                           });
        const uint256 txid{ParseHashO(p, "txid")};
        const int n{p.find_value("vout").getInt<int>()};
        if (n < 0) throw JSONRPCError(RPC_ERR_DESERIALIZATION, "vout cannot be negative");
        const COutPoint out{Txid::FromUint256(txid), static_cast<uint32_t>(n)};
        const std::vector<unsigned char> pk_bytes{ParseHexO(p, "scriptPubKey")};
        const CScript script_pub_key(pk_bytes.begin(), pk_bytes.end());

        // Only an unspent known coin can contradict the caller. An absent or spent entry gives no
        // script to compare with and is replaced by what the caller states.
        if (const auto it{coins.find(out)}; it != coins.end() && !it->second.IsSpent() &&
                                            it->second.out.scriptPubKey != script_pub_key) {
            throw JSONRPCError(RPC_ERR_DESERIALIZATION, "Previous output scriptPubKey mismatch:\n" +
                                                            ScriptToAsmStr(it->second.out.scriptPubKey) + "\nvs:\n" +
                                                            ScriptToAsmStr(script_pub_key));
        }
        Coin coin;
        coin.out.scriptPubKey = script_pub_key;
        // MAX_MONEY stands for an amount nobody gave; signing reports an input that needs it.
        coin.out.nValue = MAX_MONEY;
        // An explicit null is handed to AmountFromValue instead of counting as an amount not
        // given.
        if (HasMember(p, "amount")) coin.out.nValue = AmountFromValue(p.find_value("amount"));
        // The arguments carry neither height nor coinbase flag, so the coin gets fixed ones, even
        // when it replaces a known coin.
        coin.nHeight = 1;
        coin.fCoinBase = false;
        // Stored before the script checks below, so a throw from them leaves this element's coin
        // in the map as well.
        coins[out] = std::move(coin);

        // Without a keystore there is nowhere to put a script, and other output types have no
        // script hash to resolve, so redeemScript and witnessScript are not even looked at for
        // them.
        if (!keystore || !(script_pub_key.IsPayToScriptHash() || script_pub_key.IsPayToWitnessScriptHash())) continue;
        RPCTypeCheckObj(p, {
                               {"redeemScript", UniValueType(UniValue::VType::String)},
                               {"witnessScript", UniValueType(UniValue::VType::String)},
                           },
                        /*fAllowNull=*/true);
        const UniValue& rs{p.find_value("redeemScript")};
        const UniValue& ws{p.find_value("witnessScript")};
        if (rs.isNull() && ws.isNull()) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Missing redeemScript/witnessScript");
        // The witness script wins when both are given, since the P2WSH wrapping can be derived
        // from it but not the reverse. The redeemScript is then only compared with that wrapping.
        const std::vector<unsigned char> chosen{ws.isNull() ? ParseHexV(rs, "redeemScript") : ParseHexV(ws, "witnessScript")};
        const CScript script(chosen.begin(), chosen.end());
        // Keyed by the script's hash, under which signing looks it up. emplace keeps an entry that
        // is already there.
        keystore->scripts.emplace(CScriptID{script}, script);
        // The witness wrapping too, for P2WSH nested in P2SH.
        const CScript witness_output{GetScriptForDestination(WitnessV0ScriptHash(script))};
        keystore->scripts.emplace(CScriptID{witness_output}, witness_output);

        // With both given, either the two texts are equal or the redeemScript must be the P2WSH
        // output script of the witnessScript, as it is in P2SH-P2WSH.
        if (!rs.isNull() && !ws.isNull() && rs.get_str() != ws.get_str()) {
            const std::vector<unsigned char> rs_bytes{ParseHexV(rs, "redeemScript")};
            if (CScript(rs_bytes.begin(), rs_bytes.end()) != witness_output) {
                throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "redeemScript does not correspond to witnessScript");
            }
        }
        // A P2SH output may commit to the script itself or to its P2WSH wrapping, so both hashes
        // are tried. A P2WSH output commits to the script directly, leaving one candidate.
        const bool matches{script_pub_key.IsPayToScriptHash()
                               ? (script_pub_key == GetScriptForDestination(ScriptHash(script)) ||
                                  script_pub_key == GetScriptForDestination(ScriptHash(witness_output)))
                               : script_pub_key == GetScriptForDestination(WitnessV0ScriptHash(script))};
        if (!matches) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "redeemScript/witnessScript does not match scriptPubKey");
    }
}

void SignTransaction(CMutableTransaction& mtx, const SigningProvider* keystore, const std::map<COutPoint, Coin>& coins,
                     const UniValue& hashType, UniValue& result)
{
    // Read before anything is signed, so that a throw over the name leaves mtx untouched.
    const int hash_type{ParseSighashString(hashType)};
    std::map<int, bilingual_str> input_errors;
    // The int hash type and the error map select the overload that does the signing, not this
    // function again.
    const bool complete{SignTransaction(mtx, keystore, coins, hash_type, input_errors)};
    SignTransactionResultToJSON(mtx, complete, coins, input_errors, result);
}

void SignTransactionResultToJSON(CMutableTransaction& mtx, bool complete, const std::map<COutPoint, Coin>& coins,
                                 const std::map<int, bilingual_str>& input_errors, UniValue& result)
{
    UniValue errors{UniValue::VType::Array};
    for (const auto& [index, error] : input_errors) {
        const CTxIn& txin{mtx.vin.at(index)};
        // Recognised by its untranslated text, which must stay equal to the one the signing code
        // sets; otherwise the case would become an ordinary entry in errors.
        if (error.original == "Missing amount") {
            throw JSONRPCError(RPC_ERR_TYPE, strprintf("Missing amount for %s", coins.at(txin.prevout).out.ToString()));
        }
        UniValue entry{UniValue::VType::Object};
        entry.pushKV("txid", txin.prevout.hash.ToString());
        // Widened as an unsigned value, so 4294967295 is written as that number and not as a
        // negative one.
        entry.pushKV("vout", static_cast<uint64_t>(txin.prevout.n));
        UniValue witness{UniValue::VType::Array};
        for (const auto& item : txin.scriptWitness.stack) witness.push_back(HexStr(item));
        entry.pushKV("witness", std::move(witness));
        entry.pushKV("scriptSig", HexStr(txin.scriptSig));
        entry.pushKV("sequence", static_cast<uint64_t>(txin.nSequence));
        entry.pushKV("error", error.original);
        errors.push_back(std::move(entry));
    }
    result.pushKV("hex", EncodeHexTx(CTransaction{mtx}));
    result.pushKV("complete", complete);
    if (!errors.empty()) {
        // Errors already in result from an earlier step are kept: they are added after the new
        // ones, and the joined list then takes the place of the old member. With no new errors the
        // old member stays as it is.
        if (HasMember(result, "errors")) {
            for (const UniValue& old : result["errors"].getValues()) errors.push_back(old);
        }
        result.pushKV("errors", std::move(errors));
    }
}

RPCArg SignPrevTxsArg(const std::string& script_help)
{
    using Type = RPCArg::Type;
    // The scripts are marked omittable because the need for them depends on scriptPubKey;
    // ParsePrevouts enforces it when it has a keystore. A missing amount comes to light only in
    // signing.
    return {"prevtxs", Type::ARR, RPCArg::Optional::OMITTABLE, "The previous dependent transaction outputs",
        {
            {"", Type::OBJ, RPCArg::Optional::OMITTABLE, "",
                {
                    {"txid", Type::STR_HEX, RPCArg::Optional::REQUIRED, "The transaction id"},
                    {"vout", Type::NUM, RPCArg::Optional::REQUIRED, "The output number"},
                    {"scriptPubKey", Type::STR_HEX, RPCArg::Optional::REQUIRED, script_help},
                    {"redeemScript", Type::STR_HEX, RPCArg::Optional::OMITTABLE, "(required for P2SH) redeem script"},
                    {"witnessScript", Type::STR_HEX, RPCArg::Optional::OMITTABLE, "(required for P2WSH or P2SH-P2WSH) witness script"},
                    {"amount", Type::AMOUNT, RPCArg::Optional::OMITTABLE, "(required for Segwit inputs) the amount spent"},
                }},
        }};
}

namespace {
/** The seven signature-hash names, each quoted on a line of its own after seven blanks. */
std::string SighashNamesHelp()
{
    std::string text;
    // Each name brings its own leading line break, so the list can follow straight after "one of";
    // a caller that needs a closing break adds it.
    for (const char* name : {"DEFAULT", "ALL", "NONE", "SINGLE", "ALL|ANYONECANPAY", "NONE|ANYONECANPAY", "SINGLE|ANYONECANPAY"}) {
        text += std::string{"\n       \""} + name + "\"";
    }
    return text;
}
} // namespace

RPCArg SighashTypeArg()
{
    return {"sighashtype", RPCArg::Type::STR, RPCArg::DefaultText{"\"DEFAULT for Taproot, ALL otherwise\""},
            "The signature hash type. Must be one of:" + SighashNamesHelp() + "\n"};
}

std::vector<RPCArg> ProcessPsvtArgs()
{
    using Type = RPCArg::Type;
    // Callers may pass arguments by position, so reordering these changes the meaning of existing
    // calls.
    return {
        {"sighashtype", Type::STR, RPCArg::Default{"DEFAULT for Taproot, ALL otherwise"},
         "The signature hash type to sign with if not specified by the PSVT. Must be one of" + SighashNamesHelp()},
        {"vip32derivs", Type::BOOL, RPCArg::Default{true}, "Include VIP 32 derivation paths for public keys if we know them"},
        {"finalize", Type::BOOL, RPCArg::Default{true}, "Also finalize inputs if possible"},
    };
}

RPCResult ProcessPsvtResult()
{
    using RType = RPCResult::Type;
    return {RType::OBJ, "", "",
        {
            {RType::STR, "psvt", "The base64-encoded partially signed transaction"},
            {RType::BOOL, "complete", "If the transaction has a complete set of signatures"},
            {RType::STR_HEX, "hex", /*optional=*/true, "The hex-encoded network transaction if complete"},
        }};
}

RPCResult SignResultDoc()
{
    using RType = RPCResult::Type;
    // The members of errors mirror what SignTransactionResultToJSON writes for each input, so a
    // change to one belongs in the other.
    return {RType::OBJ, "", "",
        {
            {RType::STR_HEX, "hex", "The hex-encoded raw transaction with signature(s)"},
            {RType::BOOL, "complete", "If the transaction has a complete set of signatures"},
            {RType::ARR, "errors", /*optional=*/true, "Script verification errors (if there are any)",
                {
                    {RType::OBJ, "", "",
                        {
                            {RType::STR_HEX, "txid", "The hash of the referenced, previous transaction"},
                            {RType::NUM, "vout", "The index of the output to spent and used as input"},
                            {RType::ARR, "witness", "", {{RType::STR_HEX, "witness", ""}}},
                            {RType::STR_HEX, "scriptSig", "The hex-encoded signature script"},
                            {RType::NUM, "sequence", "Script sequence number"},
                            {RType::STR, "error", "Verification or signing error related to the input"},
                        }},
                }},
        }};
}

PartiallySignedTransaction DecodePsvtOrThrow(const std::string& text)
{
    PartiallySignedTransaction psvtx;
    std::string error;
    if (!DecodeBase64PSVT(psvtx, text, error)) throw JSONRPCError(RPC_ERR_DESERIALIZATION, strprintf("TX decode failed %s", error));
    return psvtx;
}

namespace {
/** Base64 text of bytes that come in pieces: the whole groups of three of each piece are encoded
 *  at once, the one or two bytes left over join the next piece's first. */
class Base64Pieces
{
public:
    // Reserves the exact text length, padding included: 10 bytes give 4 * (12 / 3) = 16
    // characters. Growing the string instead could hold two copies of a large text at once.
    explicit Base64Pieces(size_t bytes) { m_text.reserve(4 * ((bytes + 2) / 3)); }

    void Append(Span<const unsigned char> bytes)
    {
        // Tops up a group begun by an earlier piece. With pieces of 4 and 5 bytes, the first
        // leaves 1 byte held, the second gives 2 to complete that group, and its other 3 are
        // encoded directly. A piece too short to complete the group is absorbed whole.
        for (; m_held_size != 0 && m_held_size < 3 && !bytes.empty(); bytes = bytes.subspan(1)) m_held[m_held_size++] = bytes.front();
        if (m_held_size == 3) {
            m_text += EncodeBase64(Span<const unsigned char>{m_held, 3});
            m_held_size = 0;
        }
        // Here either bytes is empty or nothing is held, so the remainder of at most two bytes
        // fits in m_held. Encoding whole groups alone keeps padding out of the middle of the text.
        const size_t whole{bytes.size() - bytes.size() % 3};
        m_text += EncodeBase64(bytes.first(whole));
        for (const unsigned char byte : bytes.subspan(whole)) m_held[m_held_size++] = byte;
    }
    // Encodes the last one or two bytes with their padding, or nothing if none are held. It moves
    // the text out, hence the && qualifier: the object is used up by this call.
    std::string Finish() &&
    {
        m_text += EncodeBase64(Span<const unsigned char>{m_held, m_held_size});
        return std::move(m_text);
    }

private:
    std::string m_text;
    // Only the first m_held_size bytes are meaningful. Between calls that is 0 to 2; it reaches 3
    // only inside Append.
    unsigned char m_held[3];
    size_t m_held_size{0};
};
} // namespace

std::string EncodePsvt(const PartiallySignedTransaction& psvtx)
{
    // Each input may carry its previous transaction whole, hundreds of megabytes for inputs of
    // large transactions: the PSVT is serialised a record at a time, twice (its size, then its
    // text), so that only the text is held whole, sized once.
    PartiallySignedTransaction head;
    // Everything except inputs and outputs is copied, so serialising head yields the part that
    // precedes their records. A new global field of the PSVT must be copied here too, or it would
    // be missing from the text.
    head.tx = psvtx.tx;
    head.global_xpubs = psvtx.global_xpubs;
    head.unknown = psvtx.unknown;
    head.psvt_version = psvtx.psvt_version;
    head.proprietary = psvtx.proprietary;
    DataStream piece;
    // Runs one full pass, handing over the global part, then each input, then each output, in the
    // order of the serialised format. The buffer is reused, so take must finish with a piece
    // before returning.
    const auto each_piece = [&](const auto& take) {
        piece.clear();
        piece << head;
        take(piece);
        for (const PSVTInput& input : psvtx.inputs) {
            piece.clear();
            piece << input;
            take(piece);
        }
        for (const PSVTOutput& output : psvtx.outputs) {
            piece.clear();
            piece << output;
            take(piece);
        }
    };
    size_t bytes{0};
    // Counts without encoding. Both passes visit the same records, so pieces of 100, 50 and 33
    // bytes give 183 here and exactly 244 reserved characters for the second pass.
    each_piece([&](const DataStream& s) { bytes += s.size(); });
    Base64Pieces text{bytes};
    each_piece([&](const DataStream& s) { text.Append(MakeUCharSpan(s)); });
    return std::move(text).Finish();
}
