#ifndef VORLENT_RPC_UTIL_H
#define VORLENT_RPC_UTIL_H

// What every command is built from: the readers of request values, the help examples, and
// RPCHelpMan, the declaration that is at once a command's help text, its argument check, its
// result check and its body.
//
// Ownership: a declaration is built afresh for each request by its builder function and lives
// on the calling thread's stack for that request; it keeps a pointer to the running request
// only while its body runs. Nothing here holds state between requests.
// Threads: any request thread; the functions take no lock of their own.
// Failures: outside input that does not fit throws a JSON error object (JSONRPCError with an
// RPC_ERR_* code and a message for the client); a UniValue accessor used on the wrong JSON type
// throws its own UniValue::type_error, which the table reports as a type error. Programming
// faults are reported, never an abort: a declaration that contradicts itself fails a
// CHECK_NONFATAL (NonFatalCheckError), and under -rpcdoccheck a result that does not match its
// declaration throws std::runtime_error "Internal bug detected".

#include <addresstype.h>
#include <common/types.h>
#include <consensus/amount.h>
#include <outputtype.h>
#include <policy/feerate.h>
#include <pubkey.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <script/script.h>
#include <uint256.h>
#include <univalue/univalue.h>
#include <util/check.h>
#include <util/file_kind.h>
#include <util/fs.h>
#include <util/translation.h>

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

class FillableSigningProvider;
class FlatSigningProvider;

// Inline, so that they are ready before any declaration built during static
// initialisation of a file that includes this header.
/** Help vocabulary shared by the descriptions of every command. */
inline const std::string UNIX_EPOCH_TIME{"UNIX epoch time"};
/** Two example addresses for help texts; never decoded. */
inline const std::string EXAMPLE_ADDRESS[2]{"vk1q5r8jrqfaeqltj7upq4z4wh5t0zyvzmzd778tl9", "vk1q99lrhaqjqzqa6z2hadn479wh8tm834tryhrzex"};

// ---------------------------------------------------------------------------------------
// Value readers. Each returns its value or throws a JSONRPCError object; a UniValue
// accessor called on the wrong JSON type throws its own UniValue::type_error instead.

/** The expected type of one object member for RPCTypeCheckObj. */
struct UniValueType {
    UniValueType(UniValue::VType t) : type_any{false}, type{t} {}
    UniValueType() : type_any{true} {}
    bool type_any;
    UniValue::VType type{UniValue::VType::Null};
};

/** Tests the members of o named in expected (in key order), then, when strict, that o has no others. */
void RPCTypeCheckObj(const UniValue& o, const std::map<std::string, UniValueType>& typesExpected,
                     bool fAllowNull = false, bool fStrict = false);

/** A number or numeric string scaled by 10^decimals: 8 for amounts in VKIV, 3 for kel/vB fee rates. */
CAmount AmountFromValue(const UniValue& value, int decimals = 8);
/** An amount per 1,000 virtual bytes, below one VKIV. */
CFeeRate ParseFeeRate(const UniValue& json);

uint256 ParseHashV(const UniValue& v, std::string_view name);
uint256 ParseHashO(const UniValue& o, std::string_view strKey);
std::vector<unsigned char> ParseHexV(const UniValue& v, std::string_view name);
std::vector<unsigned char> ParseHexO(const UniValue& o, std::string_view strKey);

/** A confirmation target in [1, max_target]. */
unsigned int ParseConfirmTarget(const UniValue& value, unsigned int max_target);
/** Null is the default type 0; otherwise the sighash name. */
int ParseSighashString(const UniValue& sighash);

CPubKey HexToPubKey(const std::string& hex_in);
CPubKey AddrToPubKey(const FillableSigningProvider& keystore, const std::string& addr_in);

/**
 * The bare multisignature script of required among pubkeys (into script_out, set before the
 * size check), added to keystore with what type needs; an uncompressed key forces legacy.
 */
CTxDestination AddAndGetMultisigDestination(int required, const std::vector<CPubKey>& pubkeys, OutputType type,
                                            FlatSigningProvider& keystore, CScript& script_out);

/** Refuses (-8, "<what> must not contain a NUL byte") an argument that names a file and holds a
 *  NUL byte, before anything is opened: the file system would stop at the NUL and act on
 *  another file. `what` is "Path" or "Wallet name". */
void EnsureNoNulByte(std::string_view text, std::string_view what = "Path");

/** Opens a file a caller names for the command to read (util::FileToRead), before anything is
 *  read or written: -8 naming the path and its kind when it is no regular file (a folder, a FIFO,
 *  a device), or the system's cause when it cannot be opened (not permitted, a name too long). A
 *  missing file comes back closed, for the command's own text. */
util::FileToRead OpenFileToRead(const fs::path& path);

/** -8 naming the path and its kind unless a write at path replaces at most a regular file
 *  (util::DestinationRefusal): never a device, a FIFO or a folder. */
void EnsureDestinationKind(const fs::path& path);

/** For a command that makes a new file at path and refuses any name taken: -8 naming the path and
 *  the cause when the system cannot look it up (a name too long), where a new file could not be
 *  made either; a name taken or free is the command's to answer. */
void EnsureNewFileName(const fs::path& path);

/** A range given as its end or as [begin,end]; both ends belong to it. */
std::pair<int64_t, int64_t> ParseDescriptorRange(const UniValue& value);

/**
 * The scripts of a descriptor (a string, or an object with "desc" and "range") at every
 * position of its range, (0, 1000) unless given; keys learnt while expanding go to provider.
 */
std::vector<CScript> EvalDescriptorStringOrObject(const UniValue& scanobject, FlatSigningProvider& provider,
                                                  bool expand_priv = false, const std::function<void()>& interruption_point = {});

// ---------------------------------------------------------------------------------------
// Help examples and shared results.

/** One command-line example line; args are written as a shell user types them. */
std::string HelpExampleCli(const std::string& methodname, const std::string& args);
/**
 * The same with name=value pairs; a value holding a space or a quote is single-quoted with each
 * inner single quote as '\'', so that a POSIX shell reads the value back unchanged.
 */
std::string HelpExampleCliNamed(const std::string& methodname, const std::vector<std::pair<std::string, UniValue>>& args);
/** One curl line posting a JSON-RPC 2.0 request; args go between the params brackets unchanged. */
std::string HelpExampleRpc(const std::string& methodname, const std::string& args);
/** The same with a params object built from the pairs in order. */
std::string HelpExampleRpcNamed(const std::string& methodname, const std::vector<std::pair<std::string, UniValue>>& args);

UniValue DescribeAddress(const CTxDestination& dest);
/** The output-script type names, joined with ", ". */
std::string GetAllOutputTypes();

/** Sets obj_to_modify's "warnings" only when there is at least one. */
void PushWarnings(const UniValue& warnings, UniValue& obj_to_modify);
void PushWarnings(const std::vector<bilingual_str>& warnings, UniValue& obj_to_modify);

UniValue JSONRPCPSVTError(common::PSVTError err);
UniValue JSONRPCTransactionError(node::TransactionError terr, const std::string& err_string = "");

// ---------------------------------------------------------------------------------------
// Declarations of commands: arguments, results, examples and the help text they make.

/** Where a described element sits. */
enum class OuterType {
    IN_ARRAY,
    IN_OBJECT,
    TOP_LEVEL,
};

/** Every field has an initializer, so designated initializers may name any subset without warnings. */
struct RPCArgOptions {
    bool no_type_check{false};
    std::string oneline_description{};
    /** First: the type shown on a member line; second: the type word of the description. */
    std::vector<std::string> type_texts{};
    /** Leaves this argument and every later one out of the help; still accepted and tested. */
    bool hide_from_help{false};
    /** A member of an options object whose name may also be a positional argument's. */
    bool also_positional{false};
};

struct RPCArg {
    enum class Type {
        OBJ,
        ARR,
        STR,
        NUM,
        BOOL,
        /** An options object whose members may also be passed as named arguments. */
        OBJ_NAMED_PARAMS,
        /** An object whose keys the caller chooses; the inner arguments describe the values. */
        OBJ_USER_KEYS,
        AMOUNT,
        STR_HEX,
        /** A number, or an array of two numbers. */
        RANGE,
    };

    enum class Optional {
        REQUIRED = 0,
        /** Left out, the argument has no value and no default. */
        OMITTABLE,
    };
    /** Shown in help only, never supplied as a value. */
    using DefaultText = std::string;
    /** Supplied when the caller leaves the argument out or passes null. */
    using Default = UniValue;
    using Fallback = std::variant<Optional, DefaultText, Default>;

    const std::string m_names; //!< "|"-separated; the first is the primary name
    const Type m_type;
    const std::vector<RPCArg> m_inner; //!< members or element descriptions
    const Fallback m_fallback;
    const std::string m_description;
    const RPCArgOptions m_opts;

    RPCArg(std::string name, Type type, Fallback fallback, std::string description, RPCArgOptions opts = {});
    RPCArg(std::string name, Type type, Fallback fallback, std::string description, std::vector<RPCArg> inner,
           RPCArgOptions opts = {});

    bool IsOptional() const;
    /** The match outcome of a parameter: true, or a text of the mismatch. */
    UniValue MatchesType(const UniValue& request) const;
    std::string GetFirstName() const;
    /** m_names itself; an argument with aliases has no single name. */
    std::string GetName() const;
    /** The synopsis form (oneline) or the element form in nested lines. */
    std::string ToString(bool oneline) const;
    /** The form as a member of an object. */
    std::string ToStringObj(bool oneline) const;
    /** The right column: type, fallback and description. */
    std::string ToDescriptionString(bool is_named_arg) const;
};

struct Sections;

struct RPCResult {
    enum class Type {
        OBJ,
        ARR,
        STR,
        NUM,
        BOOL,
        JSON_NULL,
        /** Never shown in help, never tested. */
        ANY_TYPE,
        AMOUNT,
        STR_HEX,
        /** Keys are data; the first inner entry describes every value. */
        OBJ_ANY_KEYS,
        /** Elements of fixed layout, in order. */
        ARR_TUPLE,
        TIMESTAMP,
        /** Entries that are not listed; the description is shown as it is. */
        ELLIPSIS,
    };

    const Type m_type;
    const std::string m_key_name;
    const std::vector<RPCResult> m_inner;
    const bool m_optional;
    const bool m_skip_type_check;
    const std::string m_description;
    const std::string m_cond; //!< for a top-level alternative: when it is returned

    RPCResult(Type type, std::string key_name, std::same_as<bool> auto optional, std::string description,
              std::vector<RPCResult> inner = {}, bool skip_type_check = false)
        : m_type{type}, m_key_name{std::move(key_name)}, m_inner{std::move(inner)}, m_optional{optional},
          m_skip_type_check{skip_type_check}, m_description{std::move(description)}
    {
        CheckInnerDoc();
    }

    RPCResult(Type type, std::string key_name, std::string description, std::vector<RPCResult> inner = {},
              bool skip_type_check = false)
        : RPCResult{type, std::move(key_name), false, std::move(description), std::move(inner), skip_type_check}
    {
    }

    RPCResult(std::string cond, Type type, std::string key_name, std::same_as<bool> auto optional,
              std::string description, std::vector<RPCResult> inner = {});

    RPCResult(std::string cond, Type type, std::string key_name, std::string description,
              std::vector<RPCResult> inner = {})
        : RPCResult{std::move(cond), type, std::move(key_name), false, std::move(description), std::move(inner)}
    {
    }

    /** Appends the lines of this element. */
    void ToSections(Sections& sections, OuterType outer_type = OuterType::TOP_LEVEL, int current_indent = 0) const;
    /** The match outcome of a returned value, recursively. */
    UniValue MatchesType(const UniValue& result) const;

private:
    void CheckInnerDoc() const;
};

RPCResult::RPCResult(std::string cond, Type type, std::string key_name, std::same_as<bool> auto optional,
                     std::string description, std::vector<RPCResult> inner)
    : m_type{type}, m_key_name{std::move(key_name)}, m_inner{std::move(inner)}, m_optional{optional},
      m_skip_type_check{false}, m_description{std::move(description)}, m_cond{std::move(cond)}
{
    CHECK_NONFATAL(!m_cond.empty());
    CheckInnerDoc();
}

/** The alternative results of a command; help tells them apart by their conditions. */
struct RPCResults {
    const std::vector<RPCResult> m_results;

    RPCResults(RPCResult result) : m_results{{std::move(result)}} {}
    RPCResults(std::initializer_list<RPCResult> results) : m_results{results} {}

    std::string ToDescriptionString() const;
};

struct RPCExamples {
    const std::string m_examples;
    explicit RPCExamples(std::string examples) : m_examples(std::move(examples)) {}
    std::string ToDescriptionString() const;
};

/** One command's declaration; a fresh one is built for every request. */
class RPCHelpMan
{
public:
    using RPCMethodImpl = std::function<UniValue(const RPCHelpMan&, const JSONRPCRequest&)>;

    RPCHelpMan(std::string name, std::string description, std::vector<RPCArg> args, RPCResults results,
               RPCExamples examples, RPCMethodImpl fun);

    /** Answers help and argument-map requests, tests the arguments, runs the body, tests the result under -rpcdoccheck. */
    UniValue HandleRequest(const JSONRPCRequest& request) const;

    /**
     * An argument of the running request by position: the optional and pointer forms may return
     * nothing; the others need a required argument or one with a default value.
     */
    template <typename R>
    R ArgValue(size_t i) const;
    /** The position of the argument with this single name. */
    size_t GetParamIndex(std::string_view key) const;

    std::string ToString() const;
    /** [command, position, name, is string] for every accepted name. */
    UniValue GetArgMap() const;
    /** (names, named only) in the order the command table places them. */
    std::vector<std::pair<std::string, bool>> GetArgNames() const;

    const std::string m_name;

private:
    const RPCMethodImpl m_fun;
    const std::string m_description;
    const std::vector<RPCArg> m_args;
    const RPCResults m_results;
    const RPCExamples m_examples;
    /** The request the running body serves; null otherwise. */
    mutable const JSONRPCRequest* m_req{nullptr};
};

template <>
std::optional<double> RPCHelpMan::ArgValue(size_t i) const;
template <>
std::optional<bool> RPCHelpMan::ArgValue(size_t i) const;
template <>
const std::string* RPCHelpMan::ArgValue(size_t i) const;
template <>
const UniValue& RPCHelpMan::ArgValue(size_t i) const;
template <>
bool RPCHelpMan::ArgValue(size_t i) const;
template <>
int RPCHelpMan::ArgValue(size_t i) const;
template <>
uint64_t RPCHelpMan::ArgValue(size_t i) const;
template <>
const std::string& RPCHelpMan::ArgValue(size_t i) const;

#endif // VORLENT_RPC_UTIL_H
