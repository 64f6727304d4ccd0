#include <wallet/rpc/addresses.h>

#include <core_io.h>
#include <key_io.h>
#include <outputtype.h>
#include <policy/feerate.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <tinyformat.h>
#include <util/check.h>
#include <wallet/receive.h>
#include <wallet/rpc/util.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/wallet.h>

#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace wallet {
namespace {
using Type = RPCArg::Type;
using RType = RPCResult::Type;
using WalletLock = std::lock_guard<RecursiveMutex>;

/** The address type an argument names, checked against what the wallet can give. */
OutputType AddressTypeFromValue(const CWallet& wallet, const UniValue& value, OutputType fallback)
{
    if (value.isNull()) return fallback;
    const std::optional<OutputType> parsed{ParseOutputType(value.get_str())};
    if (!parsed) throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, strprintf("Unknown address type '%s'", value.get_str()));
    if (*parsed == OutputType::BECH32M && wallet.GetLegacyScriptPubKeyMan()) {
        throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Legacy wallets cannot provide bech32m addresses");
    }
    return *parsed;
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
            {"address_type", Type::STR, RPCArg::DefaultText{"set by -addresstype"}, "The address type to use. Options are " + GetAllOutputTypes() + "."},
        },
        RPCResult{RType::STR, "address", "The new address"},
        RPCExamples{HelpExampleCli("getnewaddress", "") + HelpExampleRpc("getnewaddress", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet = GetWalletForJSONRPCRequest(request);
            CWallet& wallet = *pwallet;
            WalletLock lock(wallet.m_wallet_mutex);

            if (!wallet.CanGetAddresses()) throw JSONRPCError(RPC_ERR_WALLET, "Error: This wallet has no available keys");
            // Read before a key is drawn: a bad label uses up no address.
            const std::string label{LabelFromValue(request.params[0])};
            const OutputType type{AddressTypeFromValue(wallet, request.params[1], wallet.m_address_type)};
            const util::Result<CTxDestination> dest{wallet.GetNewDestination(type, label)};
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
            {"address_type", Type::STR, RPCArg::DefaultText{"set by -changetype"}, "The address type to use. Options are " + GetAllOutputTypes() + "."},
        },
        RPCResult{RType::STR, "address", "The address"},
        RPCExamples{HelpExampleCli("getrawchangeaddress", "") + HelpExampleRpc("getrawchangeaddress", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet = GetWalletForJSONRPCRequest(request);
            CWallet& wallet = *pwallet;
            WalletLock lock(wallet.m_wallet_mutex);

            if (!wallet.CanGetAddresses(/*internal=*/true)) throw JSONRPCError(RPC_ERR_WALLET, "Error: This wallet has no available keys");
            const OutputType type{AddressTypeFromValue(wallet, request.params[0], wallet.m_change_type.value_or(wallet.m_address_type))};
            const util::Result<CTxDestination> dest{wallet.GetNewChangeDestination(type)};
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
            if (wallet.IsLegacy() && wallet.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
                throw JSONRPCError(RPC_ERR_WALLET, "Error: Private keys are disabled for this wallet");
            }
            WalletLock lock(wallet.m_wallet_mutex);

            // 0: each manager's configured size.
            unsigned int size{0};
            if (!request.params[0].isNull()) {
                const int asked{request.params[0].getInt<int>()};
                if (asked < 0) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Invalid parameter, expected valid size.");
                size = static_cast<unsigned int>(asked);
            }
            EnsureWalletIsUnlocked(wallet);
            wallet.TopUpKeyPool(size);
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
            const std::shared_ptr<const CWallet> pwallet = GetWalletForJSONRPCRequest(request);
            const CWallet& wallet = *pwallet;
            WalletLock lock(wallet.m_wallet_mutex);

            const std::string label{LabelFromValue(request.params[0])};
            UniValue ret(UniValue::VType::Object);
            std::set<std::string> addresses;
            wallet.ForEachAddrBookEntry([&](const CTxDestination& dest, const std::string& entry_label, bool is_change, const std::optional<AddressPurpose>& purpose) {
                if (is_change || entry_label != label) return;
                std::string address{EncodeDestination(dest)};
                // pushKVEnd does not look for the key: the set keeps the keys distinct.
                const bool unique{addresses.emplace(address).second};
                CHECK_NONFATAL(unique);
                UniValue value(UniValue::VType::Object);
                value.pushKV("purpose", purpose ? PurposeToString(*purpose) : "unknown");
                ret.pushKVEnd(std::move(address), std::move(value));
            });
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

            std::optional<AddressPurpose> purpose;
            if (!request.params[0].isNull()) {
                const std::string& text{request.params[0].get_str()};
                if (text == "receive") {
                    purpose = AddressPurpose::RECEIVE;
                } else if (text == "send") {
                    purpose = AddressPurpose::SEND;
                } else if (text == "refund") {
                    purpose = AddressPurpose::REFUND;
                } else if (!text.empty()) {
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
            const std::string label{LabelFromValue(request.params[1])};
            const AddressPurpose purpose{wallet.IsMine(dest) ? AddressPurpose::RECEIVE : AddressPurpose::SEND};
            // A label that did not reach the file would be gone after a restart: say so.
            if (!wallet.SetAddressBook(dest, label, purpose)) throw JSONRPCError(RPC_ERR_WALLET, "Error: failed to store the label");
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
            wallet.BlockUntilSyncedToCurrentChain();
            WalletLock lock(wallet.m_wallet_mutex);

            const std::map<CTxDestination, CAmount> balances{GetAddressBalances(wallet)};
            UniValue groups(UniValue::VType::Array);
            for (const std::set<CTxDestination>& grouping : GetAddressGroupings(wallet)) {
                UniValue group(UniValue::VType::Array);
                for (const CTxDestination& address : grouping) {
                    UniValue element(UniValue::VType::Array);
                    element.push_back(EncodeDestination(address));
                    const auto it = balances.find(address);
                    element.push_back(ValueFromAmount(it == balances.end() ? 0 : it->second));
                    if (const CAddressBookEntry* entry = wallet.FindAddressBookEntry(address)) element.push_back(entry->GetLabel());
                    group.push_back(std::move(element));
                }
                groups.push_back(std::move(group));
            }
            return groups;
        },
    };
}
} // namespace wallet
