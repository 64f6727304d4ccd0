/*
 * Provides the wallet's RPC commands for addresses: handing out new ones, refilling the keypool,
 * labelling, listing, describing, and adding multisig addresses. Each command returns its help
 * text together with a handler, which finds the wallet of the request, takes the wallet lock,
 * reads its arguments and then acts. Arguments are mostly checked before anything is drawn or
 * stored, so a refused call leaves the wallet unchanged. Failures to write to the wallet file are
 * reported as wallet errors instead of being passed over, since an address or label known only in
 * memory would be lost at a restart. Descriptions of an address combine what the address itself
 * shows with what the wallet's signing provider can look up, going into nested scripts by
 * recursion.
 */
#include <wallet/rpc/addresses.h>

#include <core_io.h>
#include <crypto/ripemd160.h>
#include <key_io.h>
#include <outputtype.h>
#include <policy/feerate.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <script/descriptor.h>
#include <script/solver.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/string.h>
#include <util/vip32.h>
#include <wallet/receive.h>
#include <wallet/rpc/util.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace wallet {
namespace {
using Type = RPCArg::Type;
using RType = RPCResult::Type;
using WalletLock = std::lock_guard<RecursiveMutex>;

/** The address type an argument names, checked against what the wallet can give. */
OutputType AddressTypeFromValue(const CWallet& wallet, const UniValue& value, OutputType fallback)
{
    // An omitted argument takes the caller's fallback, so only a type that was named goes through
    // the checks below.
    if (value.isNull()) return fallback;
    const std::optional<OutputType> parsed{ParseOutputType(value.get_str())};
    if (!parsed) throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, strprintf("Unknown address type '%s'", value.get_str()));
    // The name is a known one but this wallet cannot serve it, hence a different error code from
    // that of an unknown name.
    if (*parsed == OutputType::BECH32M && wallet.GetLegacyScriptPubKeyMan()) {
        throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Legacy wallets cannot provide bech32m addresses");
    }
    return *parsed;
}

/** The address type names a caller can give, quoted: "legacy", "p2sh-segwit", ... */
std::string AddressTypeOptions()
{
    // Built from OUTPUT_TYPES, so the help texts follow that list. addmultisigaddress spells out
    // its own shorter list, because it refuses bech32m.
    return Join(OUTPUT_TYPES, ", ", [](OutputType type) { return "\"" + FormatOutputType(type) + "\""; });
}

/** What the wallet's signing provider knows about a destination: the key behind a key hash,
 *  the script behind a script hash and, inside that script, the address it embeds. */
class DescribeWalletAddressVisitor
{
public:
    // The provider is borrowed and may be null. Its owner must keep it alive for as long as the
    // visitor is in use, nested visits included.
    explicit DescribeWalletAddressVisitor(const SigningProvider* provider) : provider{provider} {}

    // For these kinds nothing is looked up, and the empty object adds no fields to the reply. The
    // overloads are still needed, as std::visit must be able to call the visitor with each
    // alternative of the destination.
    UniValue operator()(const CNoDestination&) const { return UniValue(UniValue::VType::Object); }
    UniValue operator()(const PubKeyDestination&) const { return UniValue(UniValue::VType::Object); }
    UniValue operator()(const WitnessV1Taproot&) const { return UniValue(UniValue::VType::Object); }
    UniValue operator()(const PayToAnchor&) const { return UniValue(UniValue::VType::Object); }
    UniValue operator()(const WitnessUnknown&) const { return UniValue(UniValue::VType::Object); }

    UniValue operator()(const PKHash& pkhash) const
    {
        UniValue obj(UniValue::VType::Object);
        CPubKey pubkey;
        // The address holds only the key's hash, so the key itself can be shown only if the
        // provider knows it. Otherwise the object stays empty, which is no error.
        if (provider && provider->GetPubKey(ToKeyID(pkhash), pubkey)) {
            obj.pushKV("pubkey", HexStr(pubkey));
            obj.pushKV("iscompressed", pubkey.IsCompressed());
        }
        return obj;
    }
    UniValue operator()(const WitnessV0KeyHash& id) const
    {
        UniValue obj(UniValue::VType::Object);
        CPubKey pubkey;
        if (provider && provider->GetPubKey(ToKeyID(id), pubkey)) obj.pushKV("pubkey", HexStr(pubkey));
        return obj;
    }
    UniValue operator()(const ScriptHash& scripthash) const
    {
        UniValue obj(UniValue::VType::Object);
        CScript subscript;
        // An unknown script leaves the object empty: the hash alone does not tell what is inside.
        if (provider && provider->GetCScript(ToScriptID(scripthash), subscript)) DescribeInnerScript(subscript, obj);
        return obj;
    }
    UniValue operator()(const WitnessV0ScriptHash& id) const
    {
        UniValue obj(UniValue::VType::Object);
        // Witness scripts are filed under the RIPEMD-160 of their 32-byte program.
        CScriptID script_id;
        // The program is the SHA-256 of the script, so a RIPEMD-160 over it gives the script's
        // Hash160. That is the id the same script would have behind a P2SH address, and one kind
        // of lookup serves both.
        CRIPEMD160().Write(id.begin(), id.size()).Finalize(script_id.begin());
        CScript subscript;
        if (provider && provider->GetCScript(script_id, subscript)) DescribeInnerScript(subscript, obj);
        return obj;
    }

private:
    const SigningProvider* const provider;

    // Adds the script's type and bytes to obj, then one of two things: the address the script
    // amounts to, described by visiting again with the same provider, or the parts of a bare
    // multisig. A script that is neither gets only the type and bytes. For P2SH around P2WSH
    // around a multisig, the first call embeds the P2WSH address and the nested call lists the
    // keys inside that embedded object.
    void DescribeInnerScript(const CScript& subscript, UniValue& obj) const
    {
        std::vector<std::vector<unsigned char>> solutions;
        const TxoutType which_type{Solver(subscript, solutions)};
        obj.pushKV("script", GetTxnOutputType(which_type));
        obj.pushKV("hex", HexStr(subscript));

        CTxDestination embedded;
        if (ExtractDestination(subscript, embedded)) {
            // A script never holds its own hash, so the recursion ends.
            UniValue inner(UniValue::VType::Object);
            inner.pushKVs(DescribeAddress(embedded));
            inner.pushKVs(std::visit(*this, embedded));
            inner.pushKV("address", EncodeDestination(embedded));
            inner.pushKV("scriptPubKey", HexStr(subscript));
            // The key is copied up one level, so a P2SH address around a witness key hash shows
            // its public key at the top as well as under "embedded". This must come before inner
            // is moved away on the next step. In deeper nesting each level copies it up once more.
            if (const UniValue& pubkey{inner.find_value("pubkey")}; !pubkey.isNull()) obj.pushKV("pubkey", pubkey);
            obj.pushKV("embedded", std::move(inner));
        } else if (which_type == TxoutType::MULTISIG) {
            // For a multisig the solver gives the required count first, then the keys, then the
            // number of keys.
            obj.pushKV("sigsrequired", static_cast<int>(solutions.front().at(0)));
            UniValue pubkeys(UniValue::VType::Array);
            // Stops one short of the end to leave out the key count. A 2-of-3 gives five entries,
            // and i runs from 1 to 3 over the three keys.
            for (size_t i = 1; i + 1 < solutions.size(); ++i) pubkeys.push_back(HexStr(solutions[i]));
            obj.pushKV("pubkeys", std::move(pubkeys));
        }
    }
};

UniValue DescribeWalletAddress(const CWallet& wallet, const CTxDestination& dest)
{
    UniValue ret(UniValue::VType::Object);
    ret.pushKVs(DescribeAddress(dest));
    // Held in a local because the visitor keeps only the raw pointer. It may be null, in which
    // case the wallet's part adds nothing and the general description stands alone.
    const std::unique_ptr<SigningProvider> provider{wallet.GetSolvingProvider(GetScriptForDestination(dest))};
    ret.pushKVs(std::visit(DescribeWalletAddressVisitor(provider.get()), dest));
    return ret;
}

/** The largest pool a refill may ask for. A descriptor wallet keeps this many positions for
 *  each of its active descriptors (eight by default) in memory and derives them all again at
 *  each load; a legacy wallet derives and stores a hardened key each. A pool of a million took
 *  2.9 GB to make and 7 GB to load again; this line keeps a wallet's eight pools to 800,000
 *  positions, under a gigabyte, as one descriptor range may hold a million. A size past it is
 *  refused before anything is derived. */
constexpr int MAX_KEYPOOL_REFILL{int(MAX_KEYPOOL_SIZE)};

//! A new address; a record of it that could not be stored refuses the call as a wallet error.
util::Result<CTxDestination> NewAddressOrWalletError(const std::function<util::Result<CTxDestination>()>& make)
{
    // There are two ways to fail. An error inside the result is handed back for the caller to
    // report as an empty keypool, while a thrown KeyWriteError means the wallet file refused the
    // record and becomes a wallet error here.
    try {
        return make();
    } catch (const KeyWriteError& e) {
        throw JSONRPCError(RPC_ERR_WALLET, e.what());
    }
}
} // namespace

RPCHelpMan getnewaddress()
{
    return RPCHelpMan{
        "getnewaddress",
        "\nReturns a new address for receiving payments.\n"
        "If 'label' is specified, it is added to the address book \n"
        "so payments received with the address will be associated with 'label'.\n",
        {
            {"label", Type::STR, RPCArg::Default{""}, "The label name for the address to be linked to. It can also be set to the empty string \"\" to represent the default label. The label does not need to exist, it will be created if there is no label by the given name."},
            {"address_type", Type::STR, RPCArg::DefaultText{"set by -addresstype"}, "The address type to use. Options are " + AddressTypeOptions() + "."},
        },
        RPCResult{RType::STR, "address", "The new address"},
        RPCExamples{HelpExampleCli("getnewaddress", "") + HelpExampleRpc("getnewaddress", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // The shared pointer keeps the wallet alive for the whole call, even if it is unloaded
            // meanwhile. It is declared before the lock, so the lock is released first and never
            // touches the mutex of a destroyed wallet.
            const std::shared_ptr<CWallet> pwallet = GetWalletForJSONRPCRequest(request);
            CWallet& wallet = *pwallet;
            WalletLock lock(wallet.m_wallet_mutex);

            if (!wallet.CanGetAddresses()) throw JSONRPCError(RPC_ERR_WALLET, "Error: This wallet has no available keys");
            // Read before a key is drawn: a bad label uses up no address.
            const std::string label{LabelFromValue(request.params[0])};
            // The type is settled before the draw for the same reason as the label.
            const OutputType type{AddressTypeFromValue(wallet, request.params[1], wallet.m_address_type)};
            const util::Result<CTxDestination> dest{NewAddressOrWalletError([&] { return wallet.GetNewDestination(type, label); })};
            // Only an error returned in the result arrives here; a failed write has already left
            // as an exception.
            if (!dest) throw JSONRPCError(RPC_ERR_KEYPOOL_EMPTY, util::ResultErrorString(dest).original);
            return EncodeDestination(*dest);
        },
    };
}

RPCHelpMan getrawchangeaddress()
{
    return RPCHelpMan{
        "getrawchangeaddress",
        "\nReturns a new address, for receiving change.\n"
        "This is for use with raw transactions, NOT normal use.\n",
        {
            {"address_type", Type::STR, RPCArg::DefaultText{"set by -changetype"}, "The address type to use. Options are " + AddressTypeOptions() + "."},
        },
        RPCResult{RType::STR, "address", "The address"},
        RPCExamples{HelpExampleCli("getrawchangeaddress", "") + HelpExampleRpc("getrawchangeaddress", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet = GetWalletForJSONRPCRequest(request);
            CWallet& wallet = *pwallet;
            WalletLock lock(wallet.m_wallet_mutex);

            // Asks about the internal side, which serves change, because a wallet may be able to
            // give one kind of address and not the other.
            if (!wallet.CanGetAddresses(/*internal=*/true)) throw JSONRPCError(RPC_ERR_WALLET, "Error: This wallet has no available keys");
            // The fallback has two steps: the change type if one is set, otherwise the type used
            // for receiving addresses.
            const OutputType type{AddressTypeFromValue(wallet, request.params[0], wallet.m_change_type.value_or(wallet.m_address_type))};
            const util::Result<CTxDestination> dest{NewAddressOrWalletError([&] { return wallet.GetNewChangeDestination(type); })};
            if (!dest) throw JSONRPCError(RPC_ERR_KEYPOOL_EMPTY, util::ResultErrorString(dest).original);
            return EncodeDestination(*dest);
        },
    };
}

RPCHelpMan keypoolrefill()
{
    return RPCHelpMan{
        "keypoolrefill",
        "\nFills the keypool." + HELP_REQUIRING_PASSPHRASE,
        {
            {"newsize", Type::NUM, RPCArg::DefaultText{strprintf("%u, or as set by -keypool", DEFAULT_KEYPOOL_SIZE)}, "The new keypool size"},
        },
        RPCResult{RType::JSON_NULL, "", ""},
        RPCExamples{HelpExampleCli("keypoolrefill", "") + HelpExampleRpc("keypoolrefill", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet = GetWalletForJSONRPCRequest(request);
            CWallet& wallet = *pwallet;
            // Only legacy wallets are refused. Their pool consists of new private keys, whereas a
            // descriptor wallet without private keys can still derive positions from public ones.
            if (wallet.IsLegacy() && wallet.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
                throw JSONRPCError(RPC_ERR_WALLET, "Error: Private keys are disabled for this wallet");
            }
            WalletLock lock(wallet.m_wallet_mutex);

            // 0: each manager's configured size.
            unsigned int size{0};
            if (!request.params[0].isNull()) {
                // Read as a signed number so that -1 is refused below; converted straight to
                // unsigned it would become a huge size.
                const int asked{request.params[0].getInt<int>()};
                if (asked < 0) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Invalid parameter, expected valid size.");
                // The limit itself is allowed. The test stands before the unlock check and the
                // top-up, so an oversized request costs nothing.
                if (asked > MAX_KEYPOOL_REFILL) {
                    throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, strprintf("Invalid parameter, expected a size of at most %d (every position of the pool is held in memory and derived again at each load)", MAX_KEYPOOL_REFILL));
                }
                size = static_cast<unsigned int>(asked);
            }
            // Comes after the size checks, so a bad size is reported as such even when the wallet
            // is locked.
            EnsureWalletIsUnlocked(wallet);
            // The top-up has three outcomes: true when it finished, false when it ended early or
            // failed, and a KeyWriteError when the file refused a record. The code below gives
            // each its own answer, and in the error cases positions already stored stay in the
            // pool.
            bool topped_up;
            try {
                topped_up = wallet.TopUpKeyPool(size);
            } catch (const KeyWriteError& e) {
                // A refused slice leaves memory as the file has it, the managers and slices before
                // it stored; a refill all of whose positions were stored (only a record written
                // again was refused) is whole.
                if (!wallet.IsKeyPoolToppedUp(size)) {
                    // The pool size is read after the failure, so the message gives what the pool
                    // holds now, not what was asked for.
                    throw JSONRPCError(RPC_ERR_MISC, strprintf("%s; the %u positions of the pool stored before the refused slice are kept", e.what(),
                                                               wallet.GetKeyPoolSize()));
                }
                // The refused write took no position away from the pool, so the call goes on as if
                // the top-up had returned true.
                topped_up = true;
            }
            // A top-up ended by a shutdown or an unload kept what it stored, but not the size asked.
            if (!topped_up && wallet.TopUpInterrupted()) {
                // RemoveWallet sets m_closing before it waits for the wallet, so the flag tells an
                // unload from a node shutdown here.
                throw JSONRPCError(RPC_ERR_WALLET, strprintf("Error refreshing keypool. Wallet %s ended its top-up because %s; the positions it stored are kept.",
                                                             wallet.GetDisplayName(), wallet.m_closing ? "it is being unloaded" : "the node is shutting down"));
            }
            // Tests the outcome itself, whatever the top-up returned: with 100 asked for and 99
            // held the call fails. For size 0 the unsigned comparison can never hold, so this
            // check concerns only a size the caller named.
            if (wallet.GetKeyPoolSize() < size) throw JSONRPCError(RPC_ERR_WALLET, "Error refreshing keypool.");
            return UniValue{};
        },
    };
}

RPCHelpMan newkeypool()
{
    return RPCHelpMan{
        "newkeypool",
        "\nEntirely clears and refills the keypool.\n"
        "WARNING: On non-HD wallets, this will require a new backup immediately, to include the new keys.\n"
        "When restoring a backup of an HD wallet created before the newkeypool command is run, funds received to\n"
        "new addresses may not appear automatically. They have not been lost, but the wallet may not find them.\n"
        "This can be fixed by running the newkeypool command on the backup and then rescanning, so the wallet\n"
        "re-generates the required keys." + HELP_REQUIRING_PASSPHRASE,
        {},
        RPCResult{RType::JSON_NULL, "", ""},
        RPCExamples{HelpExampleCli("newkeypool", "") + HelpExampleRpc("newkeypool", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet = GetWalletForJSONRPCRequest(request);
            CWallet& wallet = *pwallet;
            WalletLock lock(wallet.m_wallet_mutex);
            // Asks for a legacy manager to be created where the wallet has none, unlike
            // addmultisigaddress, which leaves that argument at its default. The wallet lock is
            // already held, so the manager is fetched and its pool replaced in one step as other
            // users of the lock see it.
            LegacyScriptPubKeyMan& spk_man = EnsureLegacyScriptPubKeyMan(wallet, /*create=*/true);
            spk_man.NewKeyPool();
            return UniValue{};
        },
    };
}

RPCHelpMan getaddressesbylabel()
{
    return RPCHelpMan{
        "getaddressesbylabel",
        "\nReturns the list of addresses assigned the specified label.\n",
        {
            {"label", Type::STR, RPCArg::Optional::REQUIRED, "The label."},
        },
        RPCResult{RType::OBJ_ANY_KEYS, "", "json object with addresses as keys", {
            {RType::OBJ, "address", "json object with information about address", {
                {RType::STR, "purpose", "Purpose of address (\"send\" for sending address, \"receive\" for receiving address)"},
            }},
        }},
        RPCExamples{HelpExampleCli("getaddressesbylabel", "\"tabby\"") + HelpExampleRpc("getaddressesbylabel", "\"tabby\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // Read-only commands take the wallet as const; the lock can still be taken through it.
            const std::shared_ptr<const CWallet> pwallet = GetWalletForJSONRPCRequest(request);
            const CWallet& wallet = *pwallet;
            WalletLock lock(wallet.m_wallet_mutex);

            const std::string label{LabelFromValue(request.params[0])};
            UniValue ret(UniValue::VType::Object);
            std::set<std::string> addresses;
            wallet.ForEachAddrBookEntry([&](const CTxDestination& dest, const std::string& entry_label, bool is_change, const std::optional<AddressPurpose>& purpose) {
                // Change entries are passed over whatever their label. The comparison is exact, so
                // "Tabby" does not find "tabby", and an empty label finds the entries with the
                // default label.
                if (is_change || entry_label != label) return;
                std::string address{EncodeDestination(dest)};
                // pushKVEnd does not look for the key: the set keeps the keys distinct.
                const bool unique{addresses.emplace(address).second};
                // Two destinations with the same encoding would put one key into the JSON object
                // twice. This is reported as an internal error of the call and does not stop the
                // node.
                CHECK_NONFATAL(unique);
                UniValue value(UniValue::VType::Object);
                // An entry without a recorded purpose is still listed, as "unknown".
                value.pushKV("purpose", purpose ? PurposeToString(*purpose) : "unknown");
                // The address can be moved now because the set holds a copy of its own.
                ret.pushKVEnd(std::move(address), std::move(value));
            });
            // No match is an error, not an empty object, so callers must be ready for it when a
            // label has lost its last address.
            if (ret.empty()) throw JSONRPCError(RPC_ERR_INVALID_LABEL, "No addresses with label " + label);
            return ret;
        },
    };
}

RPCHelpMan listlabels()
{
    return RPCHelpMan{
        "listlabels",
        "\nReturns the list of all labels, or labels that are assigned to addresses with a specific purpose.\n",
        {
            {"purpose", Type::STR, RPCArg::Optional::OMITTABLE, "Address purpose to list labels for ('send','receive'). An empty string is the same as not providing this argument."},
        },
        RPCResult{RType::ARR, "", "", {{RType::STR, "label", "Label name"}}},
        RPCExamples{"\nList all labels\n" + HelpExampleCli("listlabels", "") +
                    "\nList labels that have receiving addresses\n" + HelpExampleCli("listlabels", "receive") +
                    "\nList labels that have sending addresses\n" + HelpExampleCli("listlabels", "send") +
                    "\nAs a JSON-RPC call\n" + HelpExampleRpc("listlabels", "receive")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<const CWallet> pwallet = GetWalletForJSONRPCRequest(request);
            const CWallet& wallet = *pwallet;
            WalletLock lock(wallet.m_wallet_mutex);

            // Stays unset for an omitted or an empty argument, which asks for the labels of all
            // purposes.
            std::optional<AddressPurpose> purpose;
            if (!request.params[0].isNull()) {
                const std::string& text{request.params[0].get_str()};
                if (text == "receive") {
                    purpose = AddressPurpose::RECEIVE;
                } else if (text == "send") {
                    purpose = AddressPurpose::SEND;
                } else if (text == "refund") {
                    // Accepted besides the two purposes that the help text names.
                    purpose = AddressPurpose::REFUND;
                } else if (!text.empty()) {
                    // Any other text is refused, so a misspelt purpose does not turn into a
                    // listing of all labels.
                    throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Invalid 'purpose' argument, must be a known purpose string, typically 'send', or 'receive'.");
                }
            }
            UniValue ret(UniValue::VType::Array);
            for (const std::string& label : wallet.ListAddrBookLabels(purpose)) ret.push_back(label);
            return ret;
        },
    };
}

RPCHelpMan setlabel()
{
    return RPCHelpMan{
        "setlabel",
        "\nSets the label associated with the given address.\n",
        {
            {"address", Type::STR, RPCArg::Optional::REQUIRED, "The address to be associated with a label."},
            {"label", Type::STR, RPCArg::Optional::REQUIRED, "The label to assign to the address."},
        },
        RPCResult{RType::JSON_NULL, "", ""},
        RPCExamples{HelpExampleCli("setlabel", "\"" + EXAMPLE_ADDRESS[0] + "\" \"tabby\"") + HelpExampleRpc("setlabel", "\"" + EXAMPLE_ADDRESS[0] + "\", \"tabby\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet = GetWalletForJSONRPCRequest(request);
            CWallet& wallet = *pwallet;
            WalletLock lock(wallet.m_wallet_mutex);

            const CTxDestination dest{DecodeDestination(request.params[0].get_str())};
            if (!IsValidDestination(dest)) throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, "Invalid Vorlent address");
            // Checked before a batch is opened on the wallet file, so a refused label causes no
            // write.
            const std::string label{LabelFromValue(request.params[1])};
            // The purpose follows from ownership and is not asked of the caller. Any ownership bit
            // is enough, so a watch-only address counts as receiving too.
            const AddressPurpose purpose{wallet.IsMine(dest) ? AddressPurpose::RECEIVE : AddressPurpose::SEND};
            // A label that did not reach the file would be gone after a restart: say so.
            WalletBatch batch{wallet.GetDatabase()};
            // The batch is created by this handler, not inside the address book call, so its last
            // error can still be read when the write fails.
            if (!wallet.SetAddressBookWithDB(batch, dest, label, purpose, /*own_txn=*/true)) {
                throw JSONRPCError(RPC_ERR_WALLET, strprintf("Error: failed to store the label in wallet %s (%s)", wallet.GetDisplayName(), WriteFailureCause(batch.LastError())));
            }
            return UniValue{};
        },
    };
}

RPCHelpMan listaddressgroupings()
{
    return RPCHelpMan{
        "listaddressgroupings",
        "\nLists groups of addresses which have had their common ownership\n"
        "made public by common use as inputs or as the resulting change\n"
        "in past transactions\n",
        {},
        RPCResult{RType::ARR, "", "", {
            {RType::ARR, "", "", {
                {RType::ARR_TUPLE, "", "", {
                    {RType::STR, "address", "The address"},
                    {RType::AMOUNT, "amount", "The amount in " + CURRENCY_UNIT},
                    {RType::STR, "label", /*optional=*/true, "The label"},
                }},
            }},
        }},
        RPCExamples{HelpExampleCli("listaddressgroupings", "") + HelpExampleRpc("listaddressgroupings", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<const CWallet> pwallet = GetWalletForJSONRPCRequest(request);
            const CWallet& wallet = *pwallet;
            // The wait must come before the lock. Chain events need the wallet lock to be
            // processed, so waiting for them while holding it would never end.
            wallet.BlockUntilSyncedToCurrentChain();
            // One lock spans both walks, so balances and groups describe the same state.
            // GetAddressGroupings requires it to be held; GetAddressBalances takes it again, which
            // the recursive mutex permits.
            WalletLock lock(wallet.m_wallet_mutex);

            const std::map<CTxDestination, CAmount> balances{GetAddressBalances(wallet)};
            UniValue groups(UniValue::VType::Array);
            for (const std::set<CTxDestination>& grouping : GetAddressGroupings(wallet)) {
                UniValue group(UniValue::VType::Array);
                for (const CTxDestination& address : grouping) {
                    UniValue element(UniValue::VType::Array);
                    element.push_back(EncodeDestination(address));
                    const auto it = balances.find(address);
                    // Groups are made from all of the wallet's transactions, balances only from
                    // trusted and mature ones. An address whose only payment is still pending from
                    // someone else is therefore in a group but not in the map, and is shown with
                    // 0.
                    element.push_back(ValueFromAmount(it == balances.end() ? 0 : it->second));
                    // The tuple has two or three elements: the label is left out when the address
                    // has no entry in the address book, so readers must check the length.
                    if (const CAddressBookEntry* entry = wallet.FindAddressBookEntry(address)) element.push_back(entry->GetLabel());
                    group.push_back(std::move(element));
                }
                groups.push_back(std::move(group));
            }
            return groups;
        },
    };
}
RPCHelpMan getaddressinfo()
{
    return RPCHelpMan{
        "getaddressinfo",
        "\nReturn information about the given address.\n"
        "Some of the information will only be present if the address is in the active wallet.\n",
        {
            {"address", Type::STR, RPCArg::Optional::REQUIRED, "The address for which to get information."},
        },
        RPCResult{RType::OBJ, "", "", {
            {RType::STR, "address", "The address validated."},
            {RType::STR_HEX, "scriptPubKey", "The hex-encoded output script generated by the address."},
            {RType::BOOL, "ismine", "If the address is yours."},
            {RType::BOOL, "iswatchonly", "If the address is watchonly."},
            {RType::BOOL, "solvable", "If we know how to spend coins sent to this address, ignoring the possible lack of private keys."},
            {RType::STR, "desc", /*optional=*/true, "A descriptor for spending coins sent to this address (only when solvable)."},
            {RType::STR, "parent_desc", /*optional=*/true, "The descriptor used to derive this address if this is a descriptor wallet"},
            {RType::BOOL, "isscript", /*optional=*/true, "If the key is a script."},
            {RType::BOOL, "ischange", "If the address was used for change output."},
            {RType::BOOL, "iswitness", "If the address is a witness address."},
            {RType::NUM, "witness_version", /*optional=*/true, "The version number of the witness program."},
            {RType::STR_HEX, "witness_program", /*optional=*/true, "The hex value of the witness program."},
            {RType::STR, "script", /*optional=*/true, "The output script type. Only if isscript is true and the redeemscript is known. Possible\n"
                                                    "types: " + GetAllOutputTypes() + "."},
            {RType::STR_HEX, "hex", /*optional=*/true, "The redeemscript for the p2sh address."},
            {RType::ARR, "pubkeys", /*optional=*/true, "Array of pubkeys associated with the known redeemscript (only if script is multisig).", {
                {RType::STR, "pubkey", ""},
            }},
            {RType::NUM, "sigsrequired", /*optional=*/true, "The number of signatures required to spend multisig output (only if script is multisig)."},
            {RType::STR_HEX, "pubkey", /*optional=*/true, "The hex value of the raw public key for single-key addresses (possibly embedded in P2SH or P2WSH)."},
            {RType::OBJ, "embedded", /*optional=*/true, "Information about the address embedded in P2SH or P2WSH, if relevant and known.", {
                {RType::ELLIPSIS, "", "Includes all getaddressinfo output fields for the embedded address, excluding metadata (timestamp, hdkeypath, hdseedid)\n"
                                      "and relation to the wallet (ismine, iswatchonly)."},
            }},
            {RType::BOOL, "iscompressed", /*optional=*/true, "If the pubkey is compressed."},
            {RType::TIMESTAMP, "timestamp", /*optional=*/true, "The creation time of the key, if available, expressed in " + UNIX_EPOCH_TIME + "."},
            {RType::STR, "hdkeypath", /*optional=*/true, "The HD keypath, if the key is HD and available."},
            {RType::STR_HEX, "hdseedid", /*optional=*/true, "The Hash160 of the HD seed."},
            {RType::STR_HEX, "hdmasterfingerprint", /*optional=*/true, "The fingerprint of the master key."},
            {RType::ARR, "labels", "Array of labels associated with the address. Currently limited to one label but returned\n"
                                   "as an array to keep the API stable if multiple labels are enabled in the future.", {
                {RType::STR, "label name", "Label name (defaults to \"\")."},
            }},
        }},
        RPCExamples{HelpExampleCli("getaddressinfo", "\"" + EXAMPLE_ADDRESS[0] + "\"") +
                    HelpExampleRpc("getaddressinfo", "\"" + EXAMPLE_ADDRESS[0] + "\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<const CWallet> pwallet = GetWalletForJSONRPCRequest(request);
            const CWallet& wallet = *pwallet;
            WalletLock lock(wallet.m_wallet_mutex);

            std::string error;
            const CTxDestination dest{DecodeDestination(request.params[0].get_str(), error)};
            if (!IsValidDestination(dest)) {
                // The decoder may refuse an address without giving a reason; the caller then gets
                // this general text, never an empty message.
                if (error.empty()) error = "Invalid address";
                throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, error);
            }

            UniValue ret(UniValue::VType::Object);
            ret.pushKV("address", EncodeDestination(dest));
            const CScript script_pubkey{GetScriptForDestination(dest)};
            ret.pushKV("scriptPubKey", HexStr(script_pubkey));

            // Null when the wallet knows nothing that helps to solve the script. The reply then
            // says so and the call goes on, because an address foreign to the wallet is a valid
            // question.
            const std::unique_ptr<SigningProvider> provider{wallet.GetSolvingProvider(script_pubkey)};
            const IsMineType mine{wallet.IsMine(dest)};
            // Ownership is a set of bits and each is tested by itself: a purely watch-only address
            // gives false here and true for "iswatchonly" below.
            ret.pushKV("ismine", (mine & ISMINE_SPENDABLE) != ISMINE_NO);
            if (provider) {
                const std::unique_ptr<Descriptor> inferred{InferDescriptor(script_pubkey, *provider)};
                // Solvable means that the structure of a spend is known, not that the keys to sign
                // it are held. A watch-only address with a known public key can be solvable.
                const bool solvable{inferred->IsSolvable()};
                ret.pushKV("solvable", solvable);
                if (solvable) ret.pushKV("desc", inferred->ToString());
            } else {
                ret.pushKV("solvable", false);
            }

            const std::set<ScriptPubKeyMan*> spk_mans{wallet.GetScriptPubKeyMans(script_pubkey)};
            // Several managers may match; which one comes first carries no meaning.
            const ScriptPubKeyMan* const spk_man{spk_mans.empty() ? nullptr : *spk_mans.begin()};
            // The cast gives null both for an address without a manager and for one under a legacy
            // manager. Either way there is no parent descriptor to show.
            const auto* const desc_spk_man{dynamic_cast<const DescriptorScriptPubKeyMan*>(spk_man)};
            // Asks for the public form, since this reply must not contain private keys. When the
            // descriptor cannot be written out, the field is simply absent.
            if (std::string desc_text; desc_spk_man && desc_spk_man->GetDescriptorString(desc_text, /*priv=*/false)) {
                ret.pushKV("parent_desc", desc_text);
            }
            ret.pushKV("iswatchonly", (mine & ISMINE_WATCH_ONLY) != ISMINE_NO);
            // Merges in the general fields and those the provider adds, among them "script",
            // "hex", "pubkey" and "embedded" for a script address whose script is known.
            ret.pushKVs(DescribeWalletAddress(wallet, dest));
            ret.pushKV("ischange", ScriptIsChange(wallet, script_pubkey));

            if (spk_man) {
                // Metadata is optional, and its parts are too: a key without a recorded origin
                // still gives its creation time, while path, seed id and fingerprint appear only
                // together.
                if (const std::unique_ptr<CKeyMetadata> meta{spk_man->GetMetadata(dest)}) {
                    ret.pushKV("timestamp", meta->nCreateTime);
                    if (meta->has_key_origin) {
                        // Legacy wallets write hardened steps with an apostrophe.
                        ret.pushKV("hdkeypath", WriteHDKeypath(meta->key_origin.path, /*apostrophe=*/!desc_spk_man));
                        ret.pushKV("hdseedid", meta->hd_seed_id.GetHex());
                        ret.pushKV("hdmasterfingerprint", HexStr(meta->key_origin.fingerprint));
                    }
                }
            }

            // The array is always in the reply. It is empty for an address without an address book
            // entry and holds one empty string for an entry with the default label, so the two can
            // be told apart.
            UniValue labels(UniValue::VType::Array);
            if (const CAddressBookEntry* entry{wallet.FindAddressBookEntry(dest)}) labels.push_back(entry->GetLabel());
            ret.pushKV("labels", std::move(labels));
            return ret;
        },
    };
}

RPCHelpMan addmultisigaddress()
{
    return RPCHelpMan{
        "addmultisigaddress",
        "\nAdd an nrequired-to-sign multisignature address to the wallet. Requires a new wallet backup.\n"
        "Each key is a Vorlent address or hex-encoded public key.\n"
        "This functionality is only intended for use with non-watchonly addresses.\n"
        "See `importaddress` for watchonly p2sh address support.\n"
        "If 'label' is specified, assign address to that label.\n"
        "Note: This command is only compatible with legacy wallets.\n",
        {
            {"nrequired", Type::NUM, RPCArg::Optional::REQUIRED, "The number of required signatures out of the n keys or addresses."},
            {"keys", Type::ARR, RPCArg::Optional::REQUIRED, "The addresses or hex-encoded public keys",
                {
                    {"key", Type::STR, RPCArg::Optional::OMITTABLE, "address or hex-encoded public key"},
                }},
            {"label", Type::STR, RPCArg::Optional::OMITTABLE, "A label to assign the addresses to."},
            {"address_type", Type::STR, RPCArg::DefaultText{"set by -addresstype"}, "The address type to use. Options are \"legacy\", \"p2sh-segwit\", and \"bech32\"."},
        },
        RPCResult{RType::OBJ, "", "", {
            {RType::STR, "address", "The value of the new multisig address"},
            {RType::STR_HEX, "redeemScript", "The string value of the hex-encoded redemption script"},
            {RType::STR, "descriptor", "The descriptor for this multisig"},
            {RType::ARR, "warnings", /*optional=*/true, "Any warnings resulting from the creation of this multisig", {
                {RType::STR, "", ""},
            }},
        }},
        RPCExamples{"\nAdd a multisig address from 2 addresses\n" +
                    HelpExampleCli("addmultisigaddress", "2 \"[\\\"" + EXAMPLE_ADDRESS[0] + "\\\",\\\"" + EXAMPLE_ADDRESS[1] + "\\\"]\"") +
                    "\nAs a JSON-RPC call\n" +
                    HelpExampleRpc("addmultisigaddress", "2, [\"" + EXAMPLE_ADDRESS[0] + "\",\"" + EXAMPLE_ADDRESS[1] + "\"]")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet = GetWalletForJSONRPCRequest(request);
            CWallet& wallet = *pwallet;
            LegacyScriptPubKeyMan& spk_man = EnsureLegacyScriptPubKeyMan(wallet);
            // The wallet lock is taken first and the manager's second; taking them the other way
            // round elsewhere could deadlock. The second lock stays held to the end, so no other
            // thread can add a script between the test for a held script and the attempt to store
            // it.
            WalletLock lock(wallet.m_wallet_mutex);
            WalletLock keys_lock(spk_man.cs_KeyMaps);

            const std::string label{LabelFromValue(request.params[2])};
            const int required{request.params[0].getInt<int>()};
            std::vector<CPubKey> pubkeys;
            for (const UniValue& key : request.params[1].get_array().getValues()) {
                const std::string& text{key.get_str()};
                // A public key has 33 bytes compressed or 65 uncompressed, that is 66 or 130 hex
                // digits. Text of any other shape is taken as an address.
                if (IsHex(text) && (text.size() == 66 || text.size() == 130)) {
                    pubkeys.push_back(HexToPubKey(text));
                } else {
                    // An address gives only the hash of a key, so the manager is needed to find
                    // the key. The order of the arguments is kept, as the order of keys in the
                    // script decides the resulting address.
                    pubkeys.push_back(AddrToPubKey(spk_man, text));
                }
            }

            OutputType output_type{wallet.m_address_type};
            if (!request.params[3].isNull()) {
                const std::optional<OutputType> parsed{ParseOutputType(request.params[3].get_str())};
                if (!parsed) throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, strprintf("Unknown address type '%s'", request.params[3].get_str()));
                // Refused before any script is built, as the legacy manager has no form for such
                // an address.
                if (*parsed == OutputType::BECH32M) throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, "Bech32m multisig addresses cannot be created with legacy wallets");
                output_type = *parsed;
            }

            // Filled by the call below with the scripts behind the address. The wallet itself
            // learns of them only in the loop that follows.
            FlatSigningProvider provider;
            CScript redeem_script;
            const CTxDestination dest{AddAndGetMultisigDestination(required, pubkeys, output_type, provider, redeem_script)};

            // Scripts one at a time, in script-id order. The store refuses a script whose record
            // it holds already, which is no error; a script it did not hold before and refuses
            // now had its record write fail, and taking that for "already present" would lose
            // the address at the next start.
            for (const auto& [id, script] : provider.scripts) {
                // A P2SH script is pushed as one stack element when spent, so a larger one could
                // never be spent. A multisig takes 3 bytes plus 34 for each compressed key, so a
                // 2-of-3 comes to 105.
                if (script.size() > MAX_SCRIPT_ELEMENT_SIZE) {
                    throw JSONRPCError(RPC_ERR_WALLET, "Unsupported multisig script size for legacy wallet. Upgrade to descriptors to overcome this limitation for p2sh-segwit or bech32 scripts");
                }
                CScript held;
                const bool held_before{spk_man.GetCScript(id, held)};
                // A batch of the script's own, closed before the next: as the store's own adds do.
                WalletBatch batch{wallet.GetDatabase()};
                // Success means that the script is now stored; only a refusal needs the two checks
                // below.
                if (spk_man.AddCScriptWithDB(batch, script)) continue;
                if (!held_before) throw WalletWriteRefusal("Error importing script into the wallet", wallet, batch.LastError());
                // The id is a hash of the script, so a script held under the same id must have the
                // same bytes. Anything else is an internal error, not something to tell the caller
                // as a bad argument.
                CHECK_NONFATAL(held == script);
            }

            // The label is written after the scripts, so a failed script never leaves an address
            // book entry for an address the wallet cannot resolve. If the label itself fails, the
            // scripts stay stored, and repeating the call passes over them as already held.
            WalletBatch batch{wallet.GetDatabase()};
            if (!wallet.SetAddressBookWithDB(batch, dest, label, AddressPurpose::SEND, /*own_txn=*/true)) {
                throw JSONRPCError(RPC_ERR_WALLET, strprintf("Error: failed to store the label in wallet %s (%s)", wallet.GetDisplayName(), WriteFailureCause(batch.LastError())));
            }

            // Inferred from the manager, not from the temporary provider, so the descriptor shows
            // what the wallet can work out from its own store after the adds.
            const std::unique_ptr<Descriptor> descriptor{InferDescriptor(GetScriptForDestination(dest), spk_man)};
            UniValue result(UniValue::VType::Object);
            result.pushKV("address", EncodeDestination(dest));
            // This is the multisig script itself, also where a witness program wraps it.
            result.pushKV("redeemScript", HexStr(redeem_script));
            result.pushKV("descriptor", descriptor->ToString());

            // An uncompressed key forces the legacy type, whatever was asked for.
            UniValue warnings(UniValue::VType::Array);
            // The address is already stored at this point, so a different type is reported as a
            // warning beside the result and does not fail the call. A caller who needs the type
            // asked for has to look at the warnings.
            if (descriptor->GetOutputType() != output_type) {
                warnings.push_back("Unable to make chosen address type, please ensure no uncompressed public keys are present.");
            }
            PushWarnings(warnings, result);
            return result;
        },
    };
}
} // namespace wallet
