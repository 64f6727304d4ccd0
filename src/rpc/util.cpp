/*
 * Holds the shared machinery of the RPC commands: readers that turn JSON parameters into typed
 * values or throw a JSON-RPC error, builders of help examples and common results, and the
 * declarations that describe a command. A command is an RPCHelpMan made of RPCArg and RPCResult
 * trees plus a body. HandleRequest checks a request against the arguments, runs the body, which
 * may fetch its values through ArgValue, and can compare the answer with the documented results.
 * The same trees yield the help text, laid out through Sections.
 */
#include <rpc/util.h>

#include <clientversion.h>
#include <common/args.h>
#include <common/messages.h>
#include <core_io.h>
#include <key_io.h>
#include <rpc/server.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <script/solver.h>
#include <tinyformat.h>
#include <util/strencodings.h>
#include <util/string.h>
#include <util/syserror.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <stdexcept>

#include <sys/stat.h>

namespace {
/** The most keys one multisignature script may hold. */
constexpr size_t MAX_MULTISIG_KEYS{20};
/** The largest script a legacy (P2SH) multisignature address may wrap. */
constexpr size_t MAX_LEGACY_REDEEM_SCRIPT_SIZE{520};
/** The range of a descriptor given without one. */
constexpr std::pair<int64_t, int64_t> DEFAULT_DESCRIPTOR_RANGE{0, 1000};
} // namespace

// ---------------------------------------------------------------------------------------
// Value readers

void RPCTypeCheckObj(const UniValue& o, const std::map<std::string, UniValueType>& typesExpected, bool fAllowNull,
                     bool fStrict)
{
    // Each expected field is tested for absence first, then for type. With fAllowNull a null or
    // missing field passes; without it even a field of any type must be present. For example,
    // {"a": null} against an expected number a gives "Missing a".
    for (const auto& [name, expected] : typesExpected) {
        const UniValue& v = o.find_value(name);
        if (!fAllowNull && v.isNull()) {
            throw JSONRPCError(RPC_ERR_TYPE, strprintf("Missing %s", name));
        }
        if (!(expected.type_any || v.getType() == expected.type || (fAllowNull && v.isNull()))) {
            throw JSONRPCError(RPC_ERR_TYPE, strprintf("JSON value of type %s for field %s is not of expected type %s",
                                                       uvTypeName(v.getType()), name, uvTypeName(expected.type)));
        }
    }
    // Strict mode works the other way round, from the object's keys to the map, so a misspelt
    // optional field is reported instead of being ignored.
    if (fStrict) {
        for (const std::string& k : o.getKeys()) {
            if (!typesExpected.contains(k)) {
                throw JSONRPCError(RPC_ERR_TYPE, strprintf("Unexpected key %s", k));
            }
        }
    }
}

// Reads the amount from its text, so a JSON number does not pass through floating point. With
// decimals 8, 0.1 becomes 10000000. Strings are accepted as well, and a result outside MoneyRange
// throws.
CAmount AmountFromValue(const UniValue& value, int decimals)
{
    if (!value.isNum() && !value.isStr()) throw JSONRPCError(RPC_ERR_TYPE, "Amount is not a number or string");
    CAmount amount;
    if (!ParseFixedPoint(value.getValStr(), decimals, &amount)) throw JSONRPCError(RPC_ERR_TYPE, "Invalid amount");
    if (!MoneyRange(amount)) throw JSONRPCError(RPC_ERR_TYPE, "Amount out of range");
    return amount;
}

// The value is a fee for 1000 virtual bytes, as the second argument of CFeeRate states. COIN - 1
// is the highest value that passes.
CFeeRate ParseFeeRate(const UniValue& json)
{
    const CAmount val{AmountFromValue(json)};
    if (val >= COIN) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Fee rates larger than or equal to 1VNT/kvB are not accepted");
    return CFeeRate{val, 1000};
}

// Throws unless the value is a string of exactly 64 hex digits; name only appears in the messages.
// Length is tested first, so a short text with bad digits is reported for its length.
uint256 ParseHashV(const UniValue& v, std::string_view name)
{
    const std::string& hex{v.get_str()};
    constexpr size_t HASH_HEX_DIGITS{64};
    if (hex.length() != HASH_HEX_DIGITS) {
        throw JSONRPCError(RPC_ERR_INVALID_PARAMETER,
                           strprintf("%s must be of length %d (not %d, for '%s')", name, HASH_HEX_DIGITS, hex.length(), hex));
    }
    if (!IsHex(hex)) {
        throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, strprintf("%s must be hexadecimal string (not '%s')", name, hex));
    }
    uint256 result;
    // No outcome of SetHexDeprecated is looked at here, so the two tests above must keep bad text
    // away from it.
    result.SetHexDeprecated(hex);
    return result;
}

// A missing key reads as null, which get_str in ParseHashV refuses, so the field is in effect
// required.
uint256 ParseHashO(const UniValue& o, std::string_view strKey)
{
    return ParseHashV(o.find_value(strKey), strKey);
}

// Accepts a non-empty string with an even number of hex digits. "0aff" gives the bytes 10 and 255:
// (0 << 4) | 10 and (15 << 4) | 15.
std::vector<unsigned char> ParseHexV(const UniValue& v, std::string_view name)
{
    // One pass over the text, read in place: proofs and transactions run to megabytes.
    const std::string_view hex{v.isStr() ? std::string_view{v.get_str()} : std::string_view{}};
    // An odd length such as 3 makes room for one byte, but valid is then false from the start and
    // the loop does not run.
    std::vector<unsigned char> bytes(hex.size() / 2);
    bool valid{!hex.empty() && hex.size() % 2 == 0};
    for (size_t i{0}; valid && i < bytes.size(); ++i) {
        const signed char hi{HexDigit(hex[2 * i])};
        const signed char lo{HexDigit(hex[2 * i + 1])};
        // HexDigit gives a negative value for other characters. The byte built from one is still
        // stored, but the loop stops and the throw below keeps it from the caller.
        valid = hi >= 0 && lo >= 0;
        bytes[i] = static_cast<unsigned char>((hi << 4) | lo);
    }
    // A value that is not a string was read as empty text, so it ends here too, with '' in the
    // message.
    if (!valid) {
        throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, strprintf("%s must be hexadecimal string (not '%s')", name, std::string{hex}));
    }
    return bytes;
}

// An absent field reaches ParseHexV as null and fails with the same message as bad text.
std::vector<unsigned char> ParseHexO(const UniValue& o, std::string_view strKey)
{
    return ParseHexV(o.find_value(strKey), strKey);
}

// Accepts 1 up to and including max_target: with a limit of 1008, 1008 passes and 1009 throws. The
// cast turns a negative number into a huge one, but target < 1 already rejects it.
unsigned int ParseConfirmTarget(const UniValue& value, unsigned int max_target)
{
    const int target{value.get_int()};
    const unsigned int unsigned_target{static_cast<unsigned int>(target)};
    if (target < 1 || unsigned_target > max_target) {
        throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, strprintf("Invalid conf_target, must be between %u and %u", 1, max_target));
    }
    return unsigned_target;
}

// An omitted value gives 0. Other text must be one that SighashFromStr accepts, or its error
// message goes to the client.
int ParseSighashString(const UniValue& sighash)
{
    if (sighash.isNull()) return 0;
    const auto result{SighashFromStr(sighash.get_str())};
    if (!result) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, util::ResultErrorString(result).original);
    return result.value();
}

// The tests run from cheap to costly: hex digits, length, then the key itself. Length is counted
// in digits, so 33 bytes are 66 digits and 65 bytes are 130.
CPubKey HexToPubKey(const std::string& hex_in)
{
    if (!IsHex(hex_in)) {
        throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, "Pubkey \"" + hex_in + "\" must be a hex string");
    }
    if (hex_in.length() != 2 * CPubKey::COMPRESSED_SIZE && hex_in.length() != 2 * CPubKey::SIZE) {
        throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, "Pubkey \"" + hex_in + "\" must have a length of either 33 or 65 bytes");
    }
    CPubKey vchPubKey(ParseHex(hex_in));
    // Bytes of the right length may still name no point on the curve, which only this test finds
    // out.
    if (!vchPubKey.IsFullyValid()) {
        throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, "Pubkey \"" + hex_in + "\" must be cryptographically valid.");
    }
    return vchPubKey;
}

// The address leads to a key id and the keystore to the full key for that id. Each step has its
// own message, so a client can tell a bad address from one without a key and from a key the
// keystore does not hold.
CPubKey AddrToPubKey(const FillableSigningProvider& keystore, const std::string& addr_in)
{
    const CTxDestination dest{DecodeDestination(addr_in)};
    if (!IsValidDestination(dest)) {
        throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, "Invalid address: " + addr_in);
    }
    const CKeyID key{GetKeyForDestination(keystore, dest)};
    if (key.IsNull()) {
        throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, strprintf("'%s' does not refer to a key", addr_in));
    }
    CPubKey vchPubKey;
    if (!keystore.GetPubKey(key, vchPubKey)) {
        throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, strprintf("no full public key for address %s", addr_in));
    }
    // A bad key in the keystore is not the client's doing, hence the internal error code.
    if (!vchPubKey.IsFullyValid()) {
        throw JSONRPCError(RPC_ERR_INTERNAL, "Wallet contains an invalid public key");
    }
    return vchPubKey;
}

// Builds the script that needs required of the given keys, hands it out in script_out and returns
// the address that AddAndGetDestinationForScript makes for it with keystore. required must lie
// between 1 and the number of keys.
CTxDestination AddAndGetMultisigDestination(int required, const std::vector<CPubKey>& pubkeys, OutputType type,
                                            FlatSigningProvider& keystore, CScript& script_out)
{
    if (required < 1) {
        throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "a multisignature address must require at least one key to redeem");
    }
    // required is at least 1 here, so the cast keeps its value; a negative number would become
    // huge.
    if (pubkeys.size() < static_cast<size_t>(required)) {
        throw JSONRPCError(RPC_ERR_INVALID_PARAMETER,
                           strprintf("not enough keys supplied (got %u keys, but need at least %d to redeem)", pubkeys.size(), required));
    }
    if (pubkeys.size() > MAX_MULTISIG_KEYS) {
        throw JSONRPCError(RPC_ERR_INVALID_PARAMETER,
                           strprintf("Number of keys involved in the multisignature address creation > %d\nReduce the number", MAX_MULTISIG_KEYS));
    }
    script_out = GetScriptForMultisig(required, pubkeys);
    // Segwit outputs take compressed keys only.
    for (const CPubKey& pk : pubkeys) {
        // One uncompressed key turns the whole address into a legacy one, whatever type was asked
        // for. type is a by-value copy, so the caller can learn of the change only from the
        // returned destination.
        if (!pk.IsCompressed()) {
            type = OutputType::LEGACY;
            break;
        }
    }
    // This has to follow the type change above, because only the legacy form is held to this
    // limit. With n compressed keys, n up to 16, the script takes 3 + 34 * n bytes: 15 keys make
    // 513 and pass, 16 make 547 and throw.
    if (type == OutputType::LEGACY && script_out.size() > MAX_LEGACY_REDEEM_SCRIPT_SIZE) {
        throw JSONRPCError(RPC_ERR_INVALID_PARAMETER,
                           strprintf("redeemScript exceeds size limit: %d > %d", script_out.size(), MAX_LEGACY_REDEEM_SCRIPT_SIZE));
    }
    return AddAndGetDestinationForScript(keystore, script_out, type);
}

// A NUL ends a C string, so text with one inside would be cut short without notice in a C
// interface: "a\0b" would be taken for "a".
void EnsureNoNulByte(std::string_view text, std::string_view what)
{
    if (text.find('\0') != std::string_view::npos) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, strprintf("%s must not contain a NUL byte", what));
}

// A missing file is no error at this level: the object comes back not open, and the caller has to
// test for that. If the file cannot be opened for another reason, the call throws the text from
// Refusal.
util::FileToRead OpenFileToRead(const fs::path& path)
{
    util::FileToRead file{util::FileToRead::Open(path)};
    // ENOTDIR counts as missing too: some part of the path is not a directory, so nothing can
    // exist below it.
    const bool missing{!file.IsOpen() && !file.WrongKind() && (file.Error() == ENOENT || file.Error() == ENOTDIR)};
    if (!file.IsOpen() && !missing) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, file.Refusal());
    return file;
}

// DestinationRefusal returns an optional text: no value means no objection, a value is the error
// for the client.
void EnsureDestinationKind(const fs::path& path)
{
    if (const auto refusal{util::DestinationRefusal(path)}) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, *refusal);
}

void EnsureNewFileName(const fs::path& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 && errno != ENOENT) {
        throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, strprintf("%s cannot be looked at: %s", fs::PathToString(path), SysErrorString(errno)));
    }
}

// A single number n stands for [0, n], and both ends are included. A returned range satisfies 0 <=
// low <= high < 2^31 and covers at most 1000000 positions.
std::pair<int64_t, int64_t> ParseDescriptorRange(const UniValue& value)
{
    int64_t low, high;
    if (value.isNum()) {
        low = 0;
        high = value.getInt<int64_t>();
    } else if (value.isArray() && value.size() == 2 && value[0].isNum() && value[1].isNum()) {
        low = value[0].getInt<int64_t>();
        high = value[1].getInt<int64_t>();
        if (low > high) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Range specified as [begin,end] must not have begin after end");
        if (low < 0) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Range should be greater or equal than 0");
    } else {
        throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Range must be specified as end or as [begin,end]");
    }
    // Also stops a negative end from the single-number form, for which the shift leaves -1.
    // 2147483647 passes, while 2147483648 gives 1 and throws. EvalDescriptorStringOrObject relies
    // on this bound when it casts positions to int.
    if ((high >> 31) != 0) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "End of range is too high");
    constexpr uint64_t MAX_RANGE_SIZE{1000000};
    // Both ends are known to be non-negative here, so the unsigned casts keep their values. With
    // low 5, a high of 1000004 passes with exactly 1000000 positions and 1000005 throws.
    if (static_cast<uint64_t>(high) >= static_cast<uint64_t>(low) + MAX_RANGE_SIZE) {
        throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Range is too large");
    }
    return {low, high};
}

// Expands a descriptor, given as a string or as an object with desc and an optional range, to its
// scripts in order of position. provider works as input and output: what Parse puts there is
// available to Expand, and the caller finds the collected data in it afterwards.
std::vector<CScript> EvalDescriptorStringOrObject(const UniValue& scanobject, FlatSigningProvider& provider, bool expand_priv,
                                                  const std::function<void()>& interruption_point)
{
    std::string desc_str;
    std::pair<int64_t, int64_t> range{DEFAULT_DESCRIPTOR_RANGE};
    if (scanobject.isStr()) {
        desc_str = scanobject.get_str();
    } else if (scanobject.isObject()) {
        const UniValue& desc_uni{scanobject.find_value("desc")};
        if (desc_uni.isNull()) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Descriptor needs to be provided in scan object");
        desc_str = desc_uni.get_str();
        const UniValue& range_uni{scanobject.find_value("range")};
        // Only an object can carry a range. A string keeps the default, whose end 1000 is
        // included, which gives 1001 positions.
        if (!range_uni.isNull()) range = ParseDescriptorRange(range_uni);
    } else {
        throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Scan object needs to be either a string or an object");
    }

    std::string error;
    const auto desc{Parse(desc_str, provider, error)};
    if (!desc) throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, error);
    // Without a wildcard the scripts are the same at each position, so one pass at 0 is enough,
    // and a range given with such a descriptor has no effect.
    if (!desc->IsRange()) range = {0, 0};

    std::vector<CScript> ret;
    for (int64_t i = range.first; i <= range.second; ++i) {
        // A million positions of each of many objects take minutes: a shutdown ends them.
        if (interruption_point) interruption_point();
        std::vector<CScript> scripts;
        // Derivation can fail although the text parsed, for example when a hardened step needs a
        // private key that provider lacks.
        if (!desc->Expand(static_cast<int>(i), provider, scripts, provider)) {
            throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, strprintf("Cannot derive script without private keys: '%s'", desc_str));
        }
        if (expand_priv) desc->ExpandPrivate(static_cast<int>(i), provider, provider);
        // One position can yield several scripts, so ret may hold more entries than the range has
        // positions.
        std::move(scripts.begin(), scripts.end(), std::back_inserter(ret));
    }
    return ret;
}

// ---------------------------------------------------------------------------------------
// Help examples and shared results

namespace {
/** The text of a named example value as a shell reads it back: single quotes, each inner one as '\''. */
std::string ShellQuotedExampleValue(const UniValue& value)
{
    // Strings go in as they are, other values as JSON. Text without spaces or quotes stays bare,
    // so 5 prints as 5, while it's prints as 'it'\''s'.
    std::string text{value.isStr() ? value.get_str() : value.write()};
    if (text.find_first_of(" \"'") == std::string::npos) return text;
    // Inner quotes are replaced before the outer pair is added; the other order would escape the
    // outer quotes as well.
    util::ReplaceAll(text, "'", "'\\''");
    return "'" + text + "'";
}

/** The curl line around a JSON-RPC 2.0 request whose params text is given. */
std::string CurlExample(const std::string& methodname, const std::string& params)
{
    // The JSON body stands between single quotes for the shell, so params is expected to hold none
    // of its own.
    return "> curl --user myusername --data-binary '{\"jsonrpc\": \"2.0\", \"id\": \"kivtest\", \"method\": \"" + methodname +
           "\", \"params\": " + params + "}' -H 'content-type: application/json' http://127.0.0.1:8342/\n";
}
} // namespace

std::string HelpExampleCli(const std::string& methodname, const std::string& args)
{
    return "> vorlent-cli " + methodname + " " + args + "\n";
}

std::string HelpExampleCliNamed(const std::string& methodname, const std::vector<std::pair<std::string, UniValue>>& args)
{
    std::string result = "> vorlent-cli -named " + methodname;
    for (const auto& [name, value] : args) {
        result += " " + name + "=" + ShellQuotedExampleValue(value);
    }
    return result + "\n";
}

// args is the inside of a JSON array, already written as JSON: "1, true" becomes the params [1,
// true]. HelpExampleRpcNamed takes typed values instead and writes them as an object.
std::string HelpExampleRpc(const std::string& methodname, const std::string& args)
{
    return CurlExample(methodname, "[" + args + "]");
}

std::string HelpExampleRpcNamed(const std::string& methodname, const std::vector<std::pair<std::string, UniValue>>& args)
{
    UniValue params(UniValue::VType::Object);
    for (const auto& [name, value] : args) params.pushKV(name, value);
    return CurlExample(methodname, params.write());
}

namespace {
// Decides which fields describe each kind of destination. std::visit picks the overload by the
// type the variant holds, so each alternative of CTxDestination needs one that accepts it.
class DescribeAddressVisitor
{
public:
    UniValue operator()(const CNoDestination&) const { return UniValue(UniValue::VType::Object); }
    UniValue operator()(const PubKeyDestination&) const { return UniValue(UniValue::VType::Object); }

    UniValue operator()(const PKHash&) const { return Flags(false, false); }
    UniValue operator()(const ScriptHash&) const { return Flags(true, false); }

    UniValue operator()(const WitnessV0ScriptHash& id) const { return Program(true, 0, id); }
    UniValue operator()(const WitnessV0KeyHash& id) const { return Program(false, 0, id); }
    UniValue operator()(const WitnessV1Taproot& tap) const { return Program(true, 1, tap); }

    // Gives the two flags without a version or program, unlike the other witness kinds.
    UniValue operator()(const PayToAnchor&) const { return Flags(true, true); }

    UniValue operator()(const WitnessUnknown& id) const
    {
        // isscript is left out here: for an unknown witness version it cannot be told whether the
        // program stands for a script.
        UniValue obj(UniValue::VType::Object);
        obj.pushKV("iswitness", true);
        obj.pushKV("witness_version", id.GetWitnessVersion());
        obj.pushKV("witness_program", HexStr(id.GetWitnessProgram()));
        return obj;
    }

private:
    static UniValue Flags(bool isscript, bool iswitness)
    {
        UniValue obj(UniValue::VType::Object);
        obj.pushKV("isscript", isscript);
        obj.pushKV("iswitness", iswitness);
        return obj;
    }

    template <typename P>
    static UniValue Program(bool isscript, int version, const P& program)
    {
        // Starts from Flags with iswitness set, as a program exists only for witness outputs. A
        // WitnessV0KeyHash thus gives isscript false, iswitness true, version 0 and the hash in
        // hex.
        UniValue obj{Flags(isscript, true)};
        obj.pushKV("witness_version", version);
        obj.pushKV("witness_program", HexStr(program));
        return obj;
    }
};
} // namespace

UniValue DescribeAddress(const CTxDestination& dest)
{
    return std::visit(DescribeAddressVisitor(), dest);
}

// Walks the enumerators by number, so TxoutType must have no gaps between NONSTANDARD and
// WITNESS_UNKNOWN, and a type placed outside these two would be left out of the list.
std::string GetAllOutputTypes()
{
    std::vector<std::string> ret;
    for (int i = static_cast<int>(TxoutType::NONSTANDARD); i <= static_cast<int>(TxoutType::WITNESS_UNKNOWN); ++i) {
        ret.emplace_back(GetTxnOutputType(static_cast<TxoutType>(i)));
    }
    return Join(ret, ", ");
}

// Without warnings the key is absent rather than empty, so a result that uses this has to document
// the key as optional.
void PushWarnings(const UniValue& warnings, UniValue& obj_to_modify)
{
    if (warnings.empty()) return;
    obj_to_modify.pushKV("warnings", warnings);
}

void PushWarnings(const std::vector<bilingual_str>& warnings, UniValue& obj_to_modify)
{
    if (warnings.empty()) return;
    UniValue texts(UniValue::VType::Array);
    // Clients get the untranslated text, so the words do not depend on the language the node runs
    // in.
    for (const bilingual_str& w : warnings) texts.push_back(w.original);
    obj_to_modify.pushKV("warnings", std::move(texts));
}

// Maps the error to an RPC code and its untranslated text to the message. The switch has no
// default, which lets a compiler warn about a new enumerator; code already holds RPC_ERR_VERIFY
// for such a value.
UniValue JSONRPCPSVTError(common::PSVTError err)
{
    int code{RPC_ERR_VERIFY};
    switch (err) {
    case common::PSVTError::MISSING_INPUTS:
    case common::PSVTError::EXTERNAL_SIGNER_NOT_FOUND:
    case common::PSVTError::EXTERNAL_SIGNER_FAILED:
        code = RPC_ERR_VERIFY;
        break;
    case common::PSVTError::SIGHASH_MISMATCH:
        code = RPC_ERR_DESERIALIZATION;
        break;
    case common::PSVTError::UNSUPPORTED:
        code = RPC_ERR_INVALID_PARAMETER;
        break;
    }
    return JSONRPCError(code, common::PSVTErrorString(err).original);
}

// A non-empty err_string replaces the standard text, while the code depends on terr alone.
UniValue JSONRPCTransactionError(node::TransactionError terr, const std::string& err_string)
{
    int code{RPC_ERR_VERIFY};
    switch (terr) {
    case node::TransactionError::MEMPOOL_REJECTED:
        code = RPC_ERR_VERIFY_REJECTED;
        break;
    case node::TransactionError::ALREADY_IN_UTXO_SET:
        code = RPC_ERR_ALREADY_IN_CHAIN;
        break;
    // OK is listed only to complete the switch. An error object is made for it too, so callers
    // have to pass real failures.
    case node::TransactionError::OK:
    case node::TransactionError::MISSING_INPUTS:
    case node::TransactionError::MEMPOOL_ERROR:
    case node::TransactionError::MAX_FEE_EXCEEDED:
    case node::TransactionError::MAX_BURN_EXCEEDED:
    case node::TransactionError::INVALID_PACKAGE:
        code = RPC_ERR_VERIFY;
        break;
    }
    return JSONRPCError(code, err_string.empty() ? common::TransactionErrorString(terr).original : err_string);
}

// ---------------------------------------------------------------------------------------
// Help text

/** One help line: a left column of one line, and a right column that may hold several. */
struct SectionEntry {
    std::string m_left;
    std::string m_right;
};

/** The lines of one block, aligned four spaces right of the widest left column. */
struct Sections {
    std::vector<SectionEntry> m_sections;
    // Length of the widest left column so far. Entries have to come in through AddEntry, which
    // keeps this current: one pushed straight into m_sections could be wider, and the padding
    // computed in ToString would wrap around.
    size_t m_max_pad{0};

    void AddEntry(SectionEntry entry)
    {
        m_max_pad = std::max(m_max_pad, entry.m_left.size());
        m_sections.push_back(std::move(entry));
    }

    /** The nested lines of an argument; a top-level one is already described by its numbered line. */
    void AddArgument(const RPCArg& arg, int current_indent = 5, OuterType outer_type = OuterType::TOP_LEVEL)
    {
        const std::string indent(current_indent, ' ');
        const std::string indent_next(current_indent + 2, ' ');
        // Members of an object show their name in front of the value; array elements show the
        // value alone.
        const bool push_name{outer_type == OuterType::IN_OBJECT};
        const bool is_top_level_arg{outer_type == OuterType::TOP_LEVEL};

        switch (arg.m_type) {
        case RPCArg::Type::STR_HEX:
        case RPCArg::Type::STR:
        case RPCArg::Type::NUM:
        case RPCArg::Type::AMOUNT:
        case RPCArg::Type::RANGE:
        case RPCArg::Type::BOOL:
        case RPCArg::Type::OBJ_NAMED_PARAMS: {
            if (is_top_level_arg) return;
            std::string left = indent;
            // type_texts holds two replacement texts: the first stands for the value here, the
            // second for the type in ToDescriptionString.
            if (push_name && !arg.m_opts.type_texts.empty()) {
                left += "\"" + arg.GetName() + "\": " + arg.m_opts.type_texts.at(0);
            } else {
                left += push_name ? arg.ToStringObj(/*oneline=*/false) : arg.ToString(/*oneline=*/false);
            }
            left += ",";
            AddEntry({left, arg.ToDescriptionString(/*is_named_arg=*/push_name)});
            break;
        }
        case RPCArg::Type::OBJ:
        case RPCArg::Type::OBJ_USER_KEYS: {
            const std::string right{is_top_level_arg ? "" : arg.ToDescriptionString(/*is_named_arg=*/push_name)};
            AddEntry({indent + (push_name ? "\"" + arg.GetName() + "\": " : "") + "{", right});
            // Each level adds two spaces: a top-level object is indented by 5, its members by 7
            // and theirs by 9.
            for (const auto& arg_inner : arg.m_inner) AddArgument(arg_inner, current_indent + 2, OuterType::IN_OBJECT);
            // OBJ_USER_KEYS gets a line of dots, since the client may add keys of its own choice.
            if (arg.m_type != RPCArg::Type::OBJ) AddEntry({indent_next + "...", ""});
            AddEntry({indent + "}" + (is_top_level_arg ? "" : ","), ""});
            break;
        }
        case RPCArg::Type::ARR: {
            const std::string right{is_top_level_arg ? "" : arg.ToDescriptionString(/*is_named_arg=*/push_name)};
            AddEntry({indent + (push_name ? "\"" + arg.GetName() + "\": " : "") + "[", right});
            for (const auto& arg_inner : arg.m_inner) AddArgument(arg_inner, current_indent + 2, OuterType::IN_ARRAY);
            AddEntry({indent_next + "...", ""});
            AddEntry({indent + "]" + (is_top_level_arg ? "" : ","), ""});
            break;
        }
        default:
            NONFATAL_UNREACHABLE();
        }
    }

    std::string ToString() const
    {
        std::string ret;
        // With left columns of 3 and 10 characters, pad is 14, so the short one is followed by 11
        // spaces and the long one by 4.
        const size_t pad{m_max_pad + 4};
        for (const auto& s : m_sections) {
            // A newline in the left column would break the alignment of every later line.
            CHECK_NONFATAL(s.m_left.find('\n') == std::string::npos);
            if (s.m_right.empty()) {
                ret += s.m_left + "\n";
                continue;
            }
            ret += s.m_left + std::string(pad - s.m_left.size(), ' ');
            size_t begin{0};
            size_t new_line_pos{s.m_right.find_first_of('\n')};
            while (true) {
                // Copies one line of the right column per round. For the last line new_line_pos is
                // npos, so substr runs to the end of the text and the loop stops.
                ret += s.m_right.substr(begin, new_line_pos - begin);
                if (new_line_pos == std::string::npos) break;
                ret += "\n" + std::string(pad, ' ');
                // Spaces at the start of a continuation line are dropped so that it lines up with
                // the first one. If nothing but spaces follows the newline, the loop ends here.
                begin = s.m_right.find_first_not_of(' ', new_line_pos + 1);
                if (begin == std::string::npos) break;
                new_line_pos = s.m_right.find_first_of('\n', begin + 1);
            }
            ret += "\n";
        }
        return ret;
    }
};

namespace {
bool IsStringType(RPCArg::Type type)
{
    return type == RPCArg::Type::STR || type == RPCArg::Type::STR_HEX;
}

// No value means that the JSON type is left unchecked: an amount may be a number or a string, a
// range a number or an array. The body has to sort these out, for example with AmountFromValue or
// ParseDescriptorRange.
std::optional<UniValue::VType> ExpectedType(RPCArg::Type type)
{
    using Type = RPCArg::Type;
    switch (type) {
    case Type::STR_HEX:
    case Type::STR: return UniValue::VType::String;
    case Type::NUM: return UniValue::VType::Number;
    case Type::AMOUNT:
    case Type::RANGE: return std::nullopt;
    case Type::BOOL: return UniValue::VType::Bool;
    case Type::OBJ:
    case Type::OBJ_NAMED_PARAMS:
    case Type::OBJ_USER_KEYS: return UniValue::VType::Object;
    case Type::ARR: return UniValue::VType::Array;
    }
    NONFATAL_UNREACHABLE();
}

// Unlike the overload for arguments, this one takes an amount to be a number: a result has one
// form, while a parameter may come in two.
std::optional<UniValue::VType> ExpectedType(RPCResult::Type type)
{
    using Type = RPCResult::Type;
    switch (type) {
    case Type::ELLIPSIS:
    case Type::ANY_TYPE: return std::nullopt;
    case Type::JSON_NULL: return UniValue::VType::Null;
    case Type::STR:
    case Type::STR_HEX: return UniValue::VType::String;
    case Type::NUM:
    case Type::AMOUNT:
    case Type::TIMESTAMP: return UniValue::VType::Number;
    case Type::BOOL: return UniValue::VType::Bool;
    case Type::OBJ:
    case Type::OBJ_ANY_KEYS: return UniValue::VType::Object;
    case Type::ARR:
    case Type::ARR_TUPLE: return UniValue::VType::Array;
    }
    NONFATAL_UNREACHABLE();
}
} // namespace

RPCArg::RPCArg(std::string name, Type type, Fallback fallback, std::string description, RPCArgOptions opts)
    : m_names{std::move(name)}, m_type{type}, m_fallback{std::move(fallback)}, m_description{std::move(description)},
      m_opts{std::move(opts)}
{
    // Types with members have to use the constructor below, which takes them; a wrong declaration
    // fails as soon as the command object is built.
    CHECK_NONFATAL(type != Type::ARR && type != Type::OBJ && type != Type::OBJ_NAMED_PARAMS && type != Type::OBJ_USER_KEYS);
}

RPCArg::RPCArg(std::string name, Type type, Fallback fallback, std::string description, std::vector<RPCArg> inner,
               RPCArgOptions opts)
    : m_names{std::move(name)}, m_type{type}, m_inner{std::move(inner)}, m_fallback{std::move(fallback)},
      m_description{std::move(description)}, m_opts{std::move(opts)}
{
    CHECK_NONFATAL(type == Type::ARR || type == Type::OBJ || type == Type::OBJ_NAMED_PARAMS || type == Type::OBJ_USER_KEYS);
}

// A default value or default text makes an argument optional as well; only Optional::REQUIRED
// makes it required.
bool RPCArg::IsOptional() const
{
    if (const auto* opt = std::get_if<Optional>(&m_fallback)) return *opt != Optional::REQUIRED;
    return true;
}

// m_names may hold aliases separated by '|': "a|b" gives "a". Without a bar, find returns npos and
// substr gives the whole name.
std::string RPCArg::GetFirstName() const
{
    return m_names.substr(0, m_names.find('|'));
}

std::string RPCArg::GetName() const
{
    // Aliases are refused for callers that need the one and only name, such as the help lines of
    // object members and GetParamIndex.
    CHECK_NONFATAL(std::string::npos == m_names.find('|'));
    return m_names;
}

// The answer is either true or a string that explains the mismatch, so callers have to test it
// with isTrue.
UniValue RPCArg::MatchesType(const UniValue& request) const
{
    if (m_opts.no_type_check) return true;
    // Null passes for an optional argument, which lets a client skip one in the middle of the
    // list.
    if (IsOptional() && request.isNull()) return true;
    const auto exp_type{ExpectedType(m_type)};
    if (!exp_type) return true;
    if (*exp_type != request.getType()) {
        return strprintf("JSON value of type %s is not of expected type %s", uvTypeName(request.getType()), uvTypeName(*exp_type));
    }
    return true;
}

std::string RPCArg::ToDescriptionString(bool is_named_arg) const
{
    std::string ret = "(";
    if (!m_opts.type_texts.empty()) {
        ret += m_opts.type_texts.at(1);
    } else {
        switch (m_type) {
        case Type::STR_HEX:
        case Type::STR: ret += "string"; break;
        case Type::NUM: ret += "numeric"; break;
        case Type::AMOUNT: ret += "numeric or string"; break;
        case Type::RANGE: ret += "numeric or array"; break;
        case Type::BOOL: ret += "boolean"; break;
        case Type::OBJ:
        case Type::OBJ_NAMED_PARAMS:
        case Type::OBJ_USER_KEYS: ret += "json object"; break;
        case Type::ARR: ret += "json array"; break;
        default: NONFATAL_UNREACHABLE();
        }
    }
    // The alternatives of m_fallback are tried in turn. Once the first two are ruled out, std::get
    // relies on Optional being the one that is left, and would throw otherwise.
    if (const auto* text = std::get_if<DefaultText>(&m_fallback)) {
        ret += ", optional, default=" + *text;
    } else if (const auto* value = std::get_if<Default>(&m_fallback)) {
        ret += ", optional, default=" + value->write();
    } else if (std::get<Optional>(m_fallback) == Optional::REQUIRED) {
        ret += ", required";
    } else if (is_named_arg) {
        // Said only for named arguments: an array element that may be omitted has no name whose
        // absence could be noticed.
        ret += ", optional";
    }
    ret += ")";
    if (m_type == Type::OBJ_NAMED_PARAMS) ret += " Options object that can be used to pass named arguments, listed below.";
    if (!m_description.empty()) ret += " " + m_description;
    return ret;
}

// Gives the key and value form of a member: a number n prints as "n": n, or as "n":n on one line.
// Only the first alias is shown. Array elements have no key, so they go through ToString.
std::string RPCArg::ToStringObj(bool oneline) const
{
    std::string res = "\"" + GetFirstName() + (oneline ? "\":" : "\": ");
    switch (m_type) {
    case Type::STR: return res + "\"str\"";
    case Type::STR_HEX: return res + "\"hex\"";
    case Type::NUM: return res + "n";
    case Type::RANGE: return res + "n or [n,n]";
    case Type::AMOUNT: return res + "amount";
    case Type::BOOL: return res + "bool";
    case Type::ARR:
        res += "[";
        for (const auto& i : m_inner) res += i.ToString(oneline) + ",";
        return res + "...]";
    case Type::OBJ:
    case Type::OBJ_NAMED_PARAMS:
    case Type::OBJ_USER_KEYS:
        // Objects have no member form: they are never a value token.
        NONFATAL_UNREACHABLE();
    }
    NONFATAL_UNREACHABLE();
}

// Gives the value form for the synopsis line and the help body. A string shows its name in quotes
// and a number its bare name, so the reader sees which values need quotes.
std::string RPCArg::ToString(bool oneline) const
{
    if (oneline && !m_opts.oneline_description.empty()) {
        // A quoted one-line text would tell the reader to pass a string. With the doc check on,
        // such a text on an argument of another type throws.
        if (m_opts.oneline_description[0] == '"' && !IsStringType(m_type) && RPCDocCheckEnabled()) {
            throw std::runtime_error{StrFormatInternalBug(
                strprintf("non-string RPC arg \"%s\" quotes oneline_description:\n%s", m_names, m_opts.oneline_description),
                __FILE__, __LINE__, __func__)};
        }
        return m_opts.oneline_description;
    }

    switch (m_type) {
    case Type::STR_HEX:
    case Type::STR: return "\"" + GetFirstName() + "\"";
    case Type::NUM:
    case Type::RANGE:
    case Type::AMOUNT:
    case Type::BOOL: return GetFirstName();
    case Type::OBJ:
    case Type::OBJ_NAMED_PARAMS:
    case Type::OBJ_USER_KEYS: {
        // Join puts commas between the members only. Types other than OBJ get ",..." at the end:
        // {"a":n} against {"a":n,...}.
        const std::string res = Join(m_inner, ",", [&](const RPCArg& i) { return i.ToStringObj(oneline); });
        if (m_type == Type::OBJ) return "{" + res + "}";
        return "{" + res + ",...}";
    }
    case Type::ARR: {
        std::string res;
        for (const auto& i : m_inner) res += i.ToString(oneline) + ",";
        return "[" + res + "...]";
    }
    }
    NONFATAL_UNREACHABLE();
}

void RPCResult::CheckInnerDoc() const
{
    if (m_type == Type::OBJ) return; // an object may document no members
    const bool inner_needed{m_type == Type::ARR || m_type == Type::ARR_TUPLE || m_type == Type::OBJ_ANY_KEYS};
    // With two bools, != demands that exactly one is true: a container must document its members,
    // and a scalar must have none.
    CHECK_NONFATAL(inner_needed != m_inner.empty());
}

// Adds the lines of this result and, by recursion, those of its members. Each member ends with a
// comma as if another followed, and the enclosing container takes the last one away where nothing
// does, so a member need not know its place.
void RPCResult::ToSections(Sections& sections, OuterType outer_type, int current_indent) const
{
    const std::string indent(current_indent, ' ');
    const std::string indent_next(current_indent + 2, ' ');
    const std::string maybe_separator{outer_type != OuterType::TOP_LEVEL ? "," : ""};
    const std::string maybe_key{outer_type == OuterType::IN_OBJECT ? "\"" + m_key_name + "\" : " : ""};

    const auto Description = [&](const std::string& type_word) {
        return "(" + type_word + (m_optional ? ", optional" : "") + ")" + (m_description.empty() ? "" : " " + m_description);
    };
    const auto Simple = [&](const std::string& token, const std::string& type_word) {
        sections.AddEntry({indent + maybe_key + token + maybe_separator, Description(type_word)});
    };
    // The last member's separator goes; without an ellipsis line nothing follows it.
    const auto CloseAfter = [&](bool ellipsis_line, const std::string& closing) {
        if (ellipsis_line) {
            sections.AddEntry({indent_next + "...", ""});
        } else {
            // back() is the line the last member added, and its final character is the separator,
            // so this needs at least one member. After "a": n, and "b": n, the second line loses
            // its comma.
            sections.m_sections.back().m_left.pop_back();
        }
        sections.AddEntry({indent + closing + maybe_separator, ""});
    };

    switch (m_type) {
    case Type::ELLIPSIS:
        sections.AddEntry({indent + "..." + maybe_separator, m_description});
        return;
    case Type::ANY_TYPE:
        NONFATAL_UNREACHABLE(); // only a whole result may be of any type, and help skips it
    case Type::JSON_NULL:
        sections.AddEntry({indent + "null" + maybe_separator, Description("json null")});
        return;
    case Type::STR: Simple("\"str\"", "string"); return;
    case Type::STR_HEX: Simple("\"hex\"", "string"); return;
    case Type::NUM:
    case Type::AMOUNT: Simple("n", "numeric"); return;
    case Type::TIMESTAMP: Simple("xxx", "numeric"); return;
    case Type::BOOL: Simple("true|false", "boolean"); return;
    case Type::ARR_TUPLE:
    case Type::ARR: {
        sections.AddEntry({indent + maybe_key + "[", Description("json array")});
        for (const auto& i : m_inner) i.ToSections(sections, OuterType::IN_ARRAY, current_indent + 2);
        CHECK_NONFATAL(!m_inner.empty());
        // A plain array goes on with more elements, hence the dots. A tuple has a fixed set of
        // elements and gets none, nor does an array whose last entry already is an ellipsis.
        CloseAfter(m_type == Type::ARR && m_inner.back().m_type != Type::ELLIPSIS, "]");
        return;
    }
    case Type::OBJ_ANY_KEYS:
    case Type::OBJ: {
        // Returning here keeps an object without documented members away from CloseAfter, which
        // would cut a character off the opening line.
        if (m_inner.empty()) {
            Simple("{}", "empty JSON object");
            return;
        }
        sections.AddEntry({indent + maybe_key + "{", Description("json object")});
        for (const auto& i : m_inner) i.ToSections(sections, OuterType::IN_OBJECT, current_indent + 2);
        CloseAfter(m_type == Type::OBJ_ANY_KEYS && m_inner.back().m_type != Type::ELLIPSIS, "}");
        return;
    }
    }
    NONFATAL_UNREACHABLE();
}

// Returns true or an explanation: a string for a wrong type, or an object that holds the nested
// mismatches by element index or member name. Recursion fills in the inner ones.
UniValue RPCResult::MatchesType(const UniValue& result) const
{
    if (m_skip_type_check) return true;
    // A value held as written JSON text is parsed first, so that the checks below can see its type
    // and members.
    if (result.isWritten()) return MatchesType(result.Parsed());

    const auto exp_type{ExpectedType(m_type)};
    if (!exp_type) return true;
    if (*exp_type != result.getType()) {
        return strprintf("returned type is %s, but declared as %s in doc", uvTypeName(result.getType()), uvTypeName(*exp_type));
    }

    if (result.isArray()) {
        UniValue errors(UniValue::VType::Object);
        // An empty array skips the loop and passes. With two documented elements, index 5 uses
        // min(1, 5), the second description.
        for (size_t i{0}; i < result.size(); ++i) {
            // Elements past the documented ones follow the last description.
            const RPCResult& doc_inner{m_inner.at(std::min(m_inner.size() - 1, i))};
            UniValue match{doc_inner.MatchesType(result[i])};
            if (!match.isTrue()) errors.pushKV(strprintf("%d", i), std::move(match));
        }
        if (errors.empty()) return true;
        return errors;
    }

    if (result.isObject()) {
        // An ellipsis as the first member turns off the check of the keys; one further down does
        // not.
        if (!m_inner.empty() && m_inner.at(0).m_type == Type::ELLIPSIS) return true;
        UniValue errors(UniValue::VType::Object);
        if (m_type == Type::OBJ_ANY_KEYS) {
            // Keys are free in this type, so each value is held against the first description.
            const RPCResult& doc_inner{m_inner.at(0)};
            for (size_t i{0}; i < result.size(); ++i) {
                UniValue match{doc_inner.MatchesType(result.getValues()[i])};
                if (!match.isTrue()) errors.pushKV(result.getKeys()[i], std::move(match));
            }
        } else {
            std::map<std::string, UniValue> result_obj;
            result.getObjMap(result_obj);
            std::set<std::string> doc_keys;
            for (const auto& doc_entry : m_inner) doc_keys.insert(doc_entry.m_key_name);
            // Two passes are needed: this one finds returned keys that the documentation lacks,
            // the next one finds documented keys that are missing or hold a wrong type.
            for (const auto& [key, _] : result_obj) {
                if (!doc_keys.contains(key)) errors.pushKV(key, "key returned that was not in doc");
            }
            for (const auto& doc_entry : m_inner) {
                const auto result_it{result_obj.find(doc_entry.m_key_name)};
                if (result_it == result_obj.end()) {
                    if (!doc_entry.m_optional) errors.pushKV(doc_entry.m_key_name, "key missing, despite not being optional in doc");
                    continue;
                }
                UniValue match{doc_entry.MatchesType(result_it->second)};
                if (!match.isTrue()) errors.pushKV(doc_entry.m_key_name, std::move(match));
            }
        }
        if (errors.empty()) return true;
        return errors;
    }

    return true;
}

std::string RPCResults::ToDescriptionString() const
{
    std::string result;
    for (const auto& r : m_results) {
        // Skipping this type also keeps it away from ToSections, which treats it as unreachable.
        if (r.m_type == RPCResult::Type::ANY_TYPE) continue;
        result += r.m_cond.empty() ? "\nResult:\n" : "\nResult (" + r.m_cond + "):\n";
        Sections sections;
        r.ToSections(sections);
        result += sections.ToString();
    }
    return result;
}

std::string RPCExamples::ToDescriptionString() const
{
    return m_examples.empty() ? m_examples : "\nExamples:\n" + m_examples;
}

// ---------------------------------------------------------------------------------------
// Declarations

RPCHelpMan::RPCHelpMan(std::string name, std::string description, std::vector<RPCArg> args, RPCResults results,
                       RPCExamples examples, RPCMethodImpl fun)
    : m_name{std::move(name)}, m_fun{std::move(fun)}, m_description{std::move(description)}, m_args{std::move(args)},
      m_results{std::move(results)}, m_examples{std::move(examples)}
{
    // Each name may stand for one positional argument or one options member, never both,
    // unless the member says it may also be given positionally.
    enum ParamType { POSITIONAL = 1, NAMED = 2, NAMED_ONLY = 4 };
    // Maps each name, aliases included, to the ParamType bits seen so far. Bits are used because
    // one name may rightly be both POSITIONAL and NAMED.
    std::map<std::string, int> param_types;
    for (const auto& arg : m_args) {
        const std::vector<std::string> names = SplitString(arg.m_names, '|');
        for (const std::string& name : names) {
            auto& param_type = param_types[name];
            // Catches a clash with an earlier argument, or with a member of an earlier options
            // object. NAMED alone passes, because such a member allows a positional argument of
            // the same name.
            CHECK_NONFATAL(!(param_type & POSITIONAL));
            CHECK_NONFATAL(!(param_type & NAMED_ONLY));
            param_type |= POSITIONAL;
        }
        if (arg.m_type == RPCArg::Type::OBJ_NAMED_PARAMS) {
            for (const auto& inner : arg.m_inner) {
                const std::vector<std::string> inner_names = SplitString(inner.m_names, '|');
                for (const std::string& inner_name : inner_names) {
                    auto& param_type = param_types[inner_name];
                    CHECK_NONFATAL(!(param_type & POSITIONAL) || inner.m_opts.also_positional);
                    CHECK_NONFATAL(!(param_type & NAMED));
                    CHECK_NONFATAL(!(param_type & NAMED_ONLY));
                    param_type |= inner.m_opts.also_positional ? NAMED : NAMED_ONLY;
                }
            }
        }
        if (const auto* def = std::get_if<RPCArg::Default>(&arg.m_fallback)) {
            const RPCArg::Type type{arg.m_type};
            // The default is held as JSON, so its type is compared with the declared one here. A
            // wrong one would otherwise reach the body through ArgValue and fail only when a
            // client omits the argument. An amount may have a string or a number as default.
            switch (def->getType()) {
            case UniValue::VType::Null:
                break; // null suits every type
            case UniValue::VType::Object:
                CHECK_NONFATAL(type == RPCArg::Type::OBJ);
                break;
            case UniValue::VType::Array:
                CHECK_NONFATAL(type == RPCArg::Type::ARR);
                break;
            case UniValue::VType::String:
                CHECK_NONFATAL(type == RPCArg::Type::STR || type == RPCArg::Type::STR_HEX || type == RPCArg::Type::AMOUNT);
                break;
            case UniValue::VType::Number:
                CHECK_NONFATAL(type == RPCArg::Type::NUM || type == RPCArg::Type::AMOUNT || type == RPCArg::Type::RANGE);
                break;
            case UniValue::VType::Bool:
                CHECK_NONFATAL(type == RPCArg::Type::BOOL);
                break;
            default:
                NONFATAL_UNREACHABLE();
            }
        }
    }
}

// Requests for help or the argument map leave before the parameters are looked at. Then the count
// is checked, then the types, and only then does the body run. A wrong count throws the whole help
// text, a wrong type an RPC error that lists the positions at fault.
UniValue RPCHelpMan::HandleRequest(const JSONRPCRequest& request) const
{
    if (request.mode == JSONRPCRequest::ARG_MAP) return GetArgMap();
    if (request.mode == JSONRPCRequest::HELP_TEXT) throw std::runtime_error(ToString());

    size_t num_required_args{0};
    // The search runs from the end because optional arguments may stand before a required one. For
    // required, optional, required the minimum is 3, and the middle one can be sent as null.
    for (size_t n{m_args.size()}; n > 0; --n) {
        if (!m_args.at(n - 1).IsOptional()) {
            num_required_args = n;
            break;
        }
    }
    if (request.params.size() < num_required_args || request.params.size() > m_args.size()) {
        throw std::runtime_error(ToString());
    }

    UniValue arg_mismatch(UniValue::VType::Object);
    for (size_t i{0}; i < m_args.size(); ++i) {
        const auto& arg{m_args.at(i)};
        // A missing trailing parameter is checked as null, which an optional argument accepts.
        // Mismatches are collected rather than thrown one by one, so the client sees them in one
        // answer.
        UniValue match{arg.MatchesType(i < request.params.size() ? request.params[i] : NullUniValue)};
        if (!match.isTrue()) arg_mismatch.pushKV(strprintf("Position %s (%s)", i + 1, arg.m_names), std::move(match));
    }
    if (!arg_mismatch.empty()) {
        throw JSONRPCError(RPC_ERR_TYPE, strprintf("Wrong type passed:\n%s", arg_mismatch.write(4)));
    }

    CHECK_NONFATAL(m_req == nullptr);
    // ArgValue reads the request through this pointer, so it is of use only while the body runs.
    // The check above refuses a nested call on the same object, which would replace the pointer
    // under the outer body.
    m_req = &request;
    UniValue ret = m_fun(*this, request);
    m_req = nullptr;

    if (RPCDocCheckEnabled()) {
        // One documented result that matches is enough: setNull then marks success. An array, even
        // an empty one, means that nothing matched, and its entries say why for each documented
        // result.
        UniValue mismatch(UniValue::VType::Array);
        for (const auto& res : m_results.m_results) {
            UniValue match{res.MatchesType(ret)};
            if (match.isTrue()) {
                mismatch.setNull();
                break;
            }
            mismatch.push_back(std::move(match));
        }
        if (!mismatch.isNull()) {
            const std::string explain{mismatch.empty()      ? "no possible results defined" :
                                      mismatch.size() == 1 ? mismatch[0].write(4) :
                                                             mismatch.write(4)};
            throw std::runtime_error{strprintf("Internal bug detected: RPC call \"%s\" returned incorrect type:\n%s\n%s %s\nPlease report this issue here: %s\n",
                                               m_name, explain, PACKAGE_NAME, FormatFullVersion(), PACKAGE_BUGREPORT)};
        }
    }
    return ret;
}

namespace {
bool IsRequired(const RPCArg& param)
{
    const auto* opt = std::get_if<RPCArg::Optional>(&param.m_fallback);
    return opt && *opt == RPCArg::Optional::REQUIRED;
}

void CheckRequiredOrDefault(const RPCArg& param)
{
    // Only a required argument or one with a default value always has a value to hand out.
    const bool required{IsRequired(param)};
    CHECK_NONFATAL(required || std::holds_alternative<RPCArg::Default>(param.m_fallback));
}

/** The value at position i (the parameter, else the default), or null when there is none. */
const UniValue* DetailMaybeArg(bool need_value, const std::vector<RPCArg>& params, const JSONRPCRequest* req, size_t i)
{
    // i counts declared arguments, so an index past them is a mistake in the command. So is a call
    // made before HandleRequest has set the request, when req is null.
    CHECK_NONFATAL(i < params.size());
    CHECK_NONFATAL(req);
    // Both branches name existing objects, so arg binds without a copy and the pointer returned
    // below outlives this function; a temporary here would leave it dangling.
    const UniValue& arg{i < req->params.size() ? req->params[i] : NullUniValue};
    const RPCArg& param{params.at(i)};
    // Runs even when the client sent a value, so a body that uses the wrong form of ArgValue fails
    // on its first call and not only when the argument is omitted.
    if (need_value) CheckRequiredOrDefault(param);
    if (!arg.isNull()) return &arg;
    if (const auto* def = std::get_if<RPCArg::Default>(&param.m_fallback)) return def;
    return nullptr;
}
} // namespace

// The forms that return an optional or a pointer pass need_value as false: an omitted argument
// without a default gives an empty result, and one with a default gives that default.
template <>
std::optional<double> RPCHelpMan::ArgValue(size_t i) const
{
    const UniValue* maybe_arg{DetailMaybeArg(false, m_args, m_req, i)};
    if (!maybe_arg) return std::nullopt;
    return maybe_arg->get_real();
}

template <>
std::optional<bool> RPCHelpMan::ArgValue(size_t i) const
{
    const UniValue* maybe_arg{DetailMaybeArg(false, m_args, m_req, i)};
    if (!maybe_arg) return std::nullopt;
    return maybe_arg->get_bool();
}

// A pointer plays the part of the optional, as std::optional cannot hold a reference. It points
// into the request or into the declared default, so it must not be kept longer than those.
template <>
const std::string* RPCHelpMan::ArgValue(size_t i) const
{
    const UniValue* maybe_arg{DetailMaybeArg(false, m_args, m_req, i)};
    return maybe_arg ? &maybe_arg->get_str() : nullptr;
}

// This form and those below pass need_value as true, so the argument must be required or have a
// default. The check on the pointer still matters for a required argument declared with
// no_type_check, which can arrive as null.
template <>
const UniValue& RPCHelpMan::ArgValue(size_t i) const
{
    const UniValue* maybe_arg{DetailMaybeArg(true, m_args, m_req, i)};
    return *CHECK_NONFATAL(maybe_arg);
}

template <>
bool RPCHelpMan::ArgValue(size_t i) const
{
    const UniValue* maybe_arg{DetailMaybeArg(true, m_args, m_req, i)};
    return CHECK_NONFATAL(maybe_arg)->get_bool();
}

// getInt throws for a number that is no integer or does not fit the type, such as 2147483648 here.
template <>
int RPCHelpMan::ArgValue(size_t i) const
{
    const UniValue* maybe_arg{DetailMaybeArg(true, m_args, m_req, i)};
    return CHECK_NONFATAL(maybe_arg)->getInt<int>();
}

template <>
uint64_t RPCHelpMan::ArgValue(size_t i) const
{
    const UniValue* maybe_arg{DetailMaybeArg(true, m_args, m_req, i)};
    return CHECK_NONFATAL(maybe_arg)->getInt<uint64_t>();
}

template <>
const std::string& RPCHelpMan::ArgValue(size_t i) const
{
    const UniValue* maybe_arg{DetailMaybeArg(true, m_args, m_req, i)};
    return CHECK_NONFATAL(maybe_arg)->get_str();
}

// Lets a body find a position by name instead of a fixed number. GetName refuses aliases, so an
// argument with a '|' in its names that comes before the match ends the search with an error, as
// does an unknown key.
size_t RPCHelpMan::GetParamIndex(std::string_view key) const
{
    const auto it{std::find_if(m_args.begin(), m_args.end(), [&key](const auto& arg) { return arg.GetName() == key; })};
    CHECK_NONFATAL(it != m_args.end());
    return std::distance(m_args.begin(), it);
}

std::string RPCHelpMan::ToString() const
{
    std::string ret;

    ret += m_name;
    bool was_optional{false};
    for (const auto& arg : m_args) {
        // This is a break and not a continue: a hidden argument hides those after it as well, so
        // hidden ones belong at the end.
        if (arg.m_opts.hide_from_help) break;
        const bool optional = arg.IsOptional();
        ret += " ";
        // Neighbouring optional arguments share one pair of brackets. A required number x followed
        // by optional numbers y and z prints as the command name and then x ( y z ).
        if (optional) {
            if (!was_optional) ret += "( ";
            was_optional = true;
        } else {
            if (was_optional) ret += ") ";
            was_optional = false;
        }
        ret += arg.ToString(/*oneline=*/true);
    }
    if (was_optional) ret += " )";

    ret += "\n\n" + TrimString(m_description) + "\n";

    Sections sections;
    Sections named_only_sections;
    for (size_t i{0}; i < m_args.size(); ++i) {
        const auto& arg = m_args.at(i);
        if (arg.m_opts.hide_from_help) break;
        sections.AddEntry({std::to_string(i + 1) + ". " + arg.GetFirstName(), arg.ToDescriptionString(/*is_named_arg=*/true)});
        // Adds nothing for a scalar, which the numbered line already describes; an array or object
        // gets its layout below that line.
        sections.AddArgument(arg);
        if (arg.m_type == RPCArg::Type::OBJ_NAMED_PARAMS) {
            for (const auto& arg_inner : arg.m_inner) {
                // Members of an options object go into a block of their own, with its own column
                // width, because clients may pass them by name like top-level arguments.
                named_only_sections.AddEntry({arg_inner.GetFirstName(), arg_inner.ToDescriptionString(/*is_named_arg=*/true)});
                named_only_sections.AddArgument(arg_inner);
            }
        }
    }

    if (!sections.m_sections.empty()) ret += "\nArguments:\n";
    ret += sections.ToString();
    if (!named_only_sections.m_sections.empty()) ret += "\nNamed Arguments:\n";
    ret += named_only_sections.ToString();

    ret += m_results.ToDescriptionString();
    ret += m_examples.ToDescriptionString();
    return ret;
}

// Gives one row per name: command, position, name, and whether the argument is of a string type.
// Aliases share a position, and members of an options object carry the position of that object.
UniValue RPCHelpMan::GetArgMap() const
{
    UniValue arr(UniValue::VType::Array);
    const auto push_back_arg_info = [&arr, this](const std::string& arg_name, int pos, RPCArg::Type type) {
        UniValue map(UniValue::VType::Array);
        map.push_back(m_name);
        map.push_back(pos);
        map.push_back(arg_name);
        map.push_back(IsStringType(type));
        arr.push_back(std::move(map));
    };
    for (int i{0}; i < int(m_args.size()); ++i) {
        const auto& arg = m_args.at(i);
        for (const auto& arg_name : SplitString(arg.m_names, '|')) {
            push_back_arg_info(arg_name, i, arg.m_type);
            if (arg.m_type == RPCArg::Type::OBJ_NAMED_PARAMS) {
                for (const auto& inner : arg.m_inner) {
                    for (const auto& inner_name : SplitString(inner.m_names, '|')) {
                        push_back_arg_info(inner_name, i, inner.m_type);
                    }
                }
            }
        }
    }
    return arr;
}

// Lists the arguments in declared order, with the members of an options object just before the
// object itself. Aliases stay joined by '|', so callers have to split them, and the flag is true
// for the members.
std::vector<std::pair<std::string, bool>> RPCHelpMan::GetArgNames() const
{
    std::vector<std::pair<std::string, bool>> ret;
    ret.reserve(m_args.size());
    for (const auto& arg : m_args) {
        if (arg.m_type == RPCArg::Type::OBJ_NAMED_PARAMS) {
            for (const auto& inner : arg.m_inner) ret.emplace_back(inner.m_names, /*named_only=*/true);
        }
        ret.emplace_back(arg.m_names, /*named_only=*/false);
    }
    return ret;
}
