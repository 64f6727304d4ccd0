// The commands that reshape a wallet's keys and kind: migration and upgrade, the HD keys and
// new wallet descriptors over them, the legacy HD seed, the changeable flags, and the preview
// of what a list of transactions would do to the balance.
#include <wallet/rpc/manage.h>

#include <coins.h>
#include <consensus/amount.h>
#include <core_io.h>
#include <interfaces/chain.h>
#include <key_io.h>
#include <outputtype.h>
#include <primitives/transaction.h>
#include <rpc/protocol.h>
#include <rpc/server.h>
#include <rpc/util.h>
#include <script/descriptor.h>
#include <support/allocators/secure.h>
#include <sync.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/fs.h>
#include <util/translation.h>
#include <wallet/context.h>
#include <wallet/migrate.h>
#include <wallet/rpc/util.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace wallet {
namespace {
using ManageLock = std::lock_guard<RecursiveMutex>;

// Keyed by flag bit and consulted by setwalletflag when it has just turned a flag on. A flag with
// no entry here gets no "warnings" member in the reply.
const std::map<uint64_t, std::string> WALLET_FLAG_CHANGE_CAVEATS{
    {WALLET_FLAG_AVOID_REUSE, "You need to rescan the blockchain in order to correctly mark used destinations in the past. Until this is done, some "
                              "destinations may be considered unused, even if the opposite is the case."},
};

/** HD keys are the same key by public key and chain code; version, depth, fingerprint and
 *  child number play no part. */
struct HDKeyOrder {
    // Compares public key bytes first and uses the chain code to break a tie, a strict weak
    // ordering over those two fields. Two xpubs that differ only in depth or child number are
    // equivalent, so a map with this order holds one entry for both, under whichever was inserted
    // first.
    bool operator()(const CExtPubKey& a, const CExtPubKey& b) const
    {
        const std::vector<unsigned char> a_key{a.pubkey.begin(), a.pubkey.end()};
        const std::vector<unsigned char> b_key{b.pubkey.begin(), b.pubkey.end()};
        if (a_key != b_key) return a_key < b_key;
        return a.chaincode < b.chaincode;
    }
};

// Builds the private counterpart of an xpub. A CKey holds no chain code or tree position, so these
// come from the xpub; without the chain code no child keys could be derived. The key must be the
// private key of xpub.pubkey: nothing here compares the two, and both callers look the key up by
// that public key's ID.
CExtKey HDKeyWithPrivate(const CExtPubKey& xpub, const CKey& key)
{
    CExtKey xprv;
    xprv.nDepth = xpub.nDepth;
    std::memcpy(xprv.vchFingerprint, xpub.vchFingerprint, sizeof(xprv.vchFingerprint));
    xprv.nChild = xpub.nChild;
    xprv.chaincode = xpub.chaincode;
    xprv.key = key;
    return xprv;
}

/** The member of a named-parameters object, when the object has the key (null included). */
std::optional<UniValue> ManageOption(const UniValue& options, const std::string& key)
{
    // An omitted options argument arrives as null, which is no object, and is handled like an
    // object that lacks the key.
    if (!options.isObject()) return std::nullopt;
    const std::vector<std::string>& keys{options.getKeys()};
    // find_value returns null both for a missing key and for a null member, so presence is tested
    // on the key list. With {} the caller applies its default, while {"private": null} gives it a
    // null value, on which get_bool throws.
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) return std::nullopt;
    return options.find_value(key);
}
} // namespace

// Looks for the key in both of its compression forms. One secret has two public keys, 33 bytes
// compressed and 65 uncompressed, and they hash to different key IDs, so a single lookup would
// miss a key stored in the other form. The key passed in must be valid, because GetPubKey asserts
// it.
bool HaveKey(const SigningProvider& provider, const CKey& key)
{
    CKey other;
    // The last argument of Set is the compressed flag, so negating it makes the twin: a compressed
    // key gives an uncompressed one with the same secret bytes, and the reverse.
    other.Set(key.begin(), key.end(), !key.IsCompressed());
    if (provider.HaveKey(key.GetPubKey().GetID())) return true;
    return other.IsValid() && provider.HaveKey(other.GetPubKey().GetID());
}

// Works from a wallet name instead of fetching a loaded wallet as the other commands here do. The
// name and passphrase go to MigrateLegacyToDescriptor, and its result is turned into the reply.
RPCHelpMan migratewallet()
{
    return RPCHelpMan{"migratewallet",
        "\nMigrate the wallet to a descriptor wallet.\n"
        "A new wallet backup will need to be made.\n"
        "\nThe migration process will create a backup of the wallet before migrating. This backup\n"
        "file will be named <wallet name>-<timestamp>.legacy.bak and can be found in the directory\n"
        "for this wallet. In the event of an incorrect migration, the backup can be restored using restorewallet.\n"
        "\nEncrypted wallets must have the passphrase provided as an argument to this call.\n"
        "\nThis RPC may take a long time to complete. Increasing the RPC client timeout is recommended.",
        {
            {"wallet_name", RPCArg::Type::STR, RPCArg::DefaultText{"the wallet name from the RPC endpoint"},
             "The name of the wallet to migrate. If provided both here and in the RPC endpoint, the two must be identical."},
            {"passphrase", RPCArg::Type::STR, RPCArg::Optional::OMITTABLE, "The wallet passphrase"},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
            {
                {RPCResult::Type::STR, "wallet_name", "The name of the primary migrated wallet"},
                {RPCResult::Type::STR, "watchonly_name", /*optional=*/true, "The name of the migrated wallet containing the watchonly scripts"},
                {RPCResult::Type::STR, "solvables_name", /*optional=*/true, "The name of the migrated wallet containing solvable but not watched scripts"},
                {RPCResult::Type::STR, "backup_path", "The location of the backup of the original wallet"},
            }},
        RPCExamples{HelpExampleCli("migratewallet", "") + HelpExampleRpc("migratewallet", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::optional<std::string> wallet_name{WalletNameOfEndpointOrArgument(request, request.params[0])};
            if (!wallet_name) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Either RPC endpoint wallet or wallet_name parameter must be provided");

            // SecureString wipes its memory when released, so the passphrase does not linger in
            // freed heap. It stays empty when the argument is omitted, and the migration is then
            // called with it empty.
            SecureString passphrase;
            if (!request.params[1].isNull()) passphrase = PassphraseFromArgument(request.params[1], MAX_OPENING_PASSPHRASE_SIZE);

            WalletContext& context{EnsureWalletContext(request.context)};
            util::Result<MigrationResult> migrated{MigrateLegacyToDescriptor(*wallet_name, passphrase, context)};
            // Failure comes back inside the result and is not thrown, so it must be tested before
            // the result is dereferenced below. The untranslated text is sent, which keeps the
            // wording the same for clients whatever the language of the interface.
            if (!migrated) throw JSONRPCError(RPC_ERR_WALLET, util::ResultErrorString(migrated).original);

            UniValue result{UniValue::VType::Object};
            result.pushKV("wallet_name", migrated->wallet_name);
            // The watch-only and solvables wallets are null when the migration made none. Their
            // names are then left out of the reply altogether, not sent as null, as the optional
            // marks in the result description promise.
            if (migrated->watchonly_wallet) result.pushKV("watchonly_name", migrated->watchonly_wallet->GetName());
            if (migrated->solvables_wallet) result.pushKV("solvables_name", migrated->solvables_wallet->GetName());
            result.pushKV("backup_path", fs::PathToString(migrated->backup_path));
            return result;
        }};
}

// Reads the version before and after UpgradeWallet and builds the message from the comparison. A
// failed upgrade is not an RPC error: the call returns normally with an "error" member beside both
// versions, so a client has to look for that member. The wallet must be unlocked beforehand, since
// an upgrade may generate keys.
RPCHelpMan upgradewallet()
{
    return RPCHelpMan{"upgradewallet",
        "\nUpgrade the wallet. Upgrades to the latest version if no version number is specified.\n"
        "New keys may be generated and a new wallet backup will need to be made.",
        {
            {"version", RPCArg::Type::NUM, RPCArg::Default{int{FEATURE_LATEST}}, "The version number to upgrade to. Default is the latest wallet version."},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
            {
                {RPCResult::Type::STR, "wallet_name", "Name of wallet this operation was performed on"},
                {RPCResult::Type::NUM, "previous_version", "Version of wallet before this operation"},
                {RPCResult::Type::NUM, "current_version", "Version of wallet after this operation"},
                {RPCResult::Type::STR, "result", /*optional=*/true, "Description of result, if no error"},
                {RPCResult::Type::STR, "error", /*optional=*/true, "Error message (if there is one)"},
            }},
        RPCExamples{HelpExampleCli("upgradewallet", "169900") + HelpExampleRpc("upgradewallet", "169900")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            CWallet& wallet{*pwallet};
            EnsureWalletIsUnlocked(wallet);

            // An omitted version is handed on as 0; FEATURE_LATEST, the default shown in the help,
            // is not filled in here.
            const int version{request.params[0].isNull() ? 0 : request.params[0].getInt<int>()};
            // The mutex is taken for the read and released on return, so this command does not
            // itself hold it while UpgradeWallet runs.
            const auto version_now = [&] {
                ManageLock lock{wallet.m_wallet_mutex};
                return wallet.m_wallet_version;
            };
            const int previous_version{version_now()};
            bilingual_str error;
            const bool upgraded{wallet.UpgradeWallet(version, error)};
            const int current_version{version_now()};

            std::string result;
            if (upgraded) {
                // Success does not imply a change. With 169900 before and after, the reply says
                // the version is unchanged; with 159900 before and 169900 after, it names both
                // numbers.
                result = previous_version == current_version
                             ? "Already at latest version. Wallet version unchanged."
                             : strprintf("Wallet upgraded successfully from version %i to version %i.", previous_version, current_version);
            }
            UniValue obj{UniValue::VType::Object};
            obj.pushKV("wallet_name", wallet.GetName());
            obj.pushKV("previous_version", previous_version);
            obj.pushKV("current_version", current_version);
            // Both success texts are non-empty, so an empty result means that the upgrade failed.
            // The check then insists on an error text, so that a failure without a reason surfaces
            // as an internal error and not as a blank message.
            if (!result.empty()) {
                obj.pushKV("result", result);
            } else {
                CHECK_NONFATAL(!error.empty());
                obj.pushKV("error", error.original);
            }
            return obj;
        }};
}

// Works in two passes: the first groups descriptors by the HD key they use, the second turns the
// groups into JSON. Grouping is needed because descriptors can share a key: one key behind eight
// descriptors gives one element with eight entries under "descriptors".
RPCHelpMan gethdkeys()
{
    return RPCHelpMan{"gethdkeys",
        "\nList all VIP 32 HD keys in the wallet and which descriptors use them.\n",
        {
            {"options", RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Optional::OMITTABLE, "",
                {
                    {"active_only", RPCArg::Type::BOOL, RPCArg::Default{false}, "Show the keys for only active descriptors"},
                    {"private", RPCArg::Type::BOOL, RPCArg::Default{false}, "Show private keys"},
                }},
        },
        RPCResult{RPCResult::Type::ARR, "", "",
            {
                {RPCResult::Type::OBJ, "", "",
                    {
                        {RPCResult::Type::STR, "xpub", "The extended public key"},
                        {RPCResult::Type::BOOL, "has_private", "Whether the wallet has the private key for this xpub"},
                        {RPCResult::Type::STR, "xprv", /*optional=*/true, "The extended private key if \"private\" is true"},
                        {RPCResult::Type::ARR, "descriptors", "Array of descriptor objects that use this HD key",
                            {
                                {RPCResult::Type::OBJ, "", "",
                                    {
                                        {RPCResult::Type::STR, "desc", "Descriptor string representation"},
                                        {RPCResult::Type::BOOL, "active", "Whether this descriptor is currently used to generate new addresses"},
                                    }},
                            }},
                    }},
            }},
        RPCExamples{HelpExampleCli("gethdkeys", "") + HelpExampleRpc("gethdkeys", "") +
                    HelpExampleCliNamed("gethdkeys", {{"active_only", "true"}, {"private", "true"}}) +
                    HelpExampleRpcNamed("gethdkeys", {{"active_only", "true"}, {"private", "true"}})},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<const CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            const CWallet& wallet{*pwallet};
            // This test has to come first, because the loop below casts each manager to
            // DescriptorScriptPubKeyMan and treats a failed cast as an internal error.
            if (!wallet.IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) {
                throw JSONRPCError(RPC_ERR_WALLET, "gethdkeys is not available for non-descriptor wallets");
            }

            // Held until the reply is complete, so the set of managers and their active state
            // cannot shift between the passes. Each manager's own lock is taken inside it, wallet
            // first; taking the two in the opposite order elsewhere could deadlock.
            ManageLock lock{wallet.m_wallet_mutex};
            const UniValue& options{request.params[0]};
            const std::optional<UniValue> active_only_value{ManageOption(options, "active_only")};
            const std::optional<UniValue> private_value{ManageOption(options, "private")};
            const bool active_only{active_only_value ? active_only_value->get_bool() : false};
            const bool priv{private_value ? private_value->get_bool() : false};
            // An unlocked wallet is demanded just for handing out private keys. The public
            // listing, has_private included, is also given for a locked wallet.
            if (priv) EnsureWalletIsUnlocked(wallet);

            // (text, active, has private key): by text, then false before true.
            using DescEntry = std::tuple<std::string, bool, bool>;
            // Both maps share HDKeyOrder, so a lookup in the second finds the key grouped in the
            // first. The order also fixes the sequence of the reply: by public key bytes, then
            // chain code.
            std::map<CExtPubKey, std::set<DescEntry>, HDKeyOrder> keys;
            std::map<CExtPubKey, CExtKey, HDKeyOrder> private_keys;
            for (ScriptPubKeyMan* spkm : active_only ? wallet.GetActiveScriptPubKeyMans() : wallet.GetAllScriptPubKeyMans()) {
                const auto* desc_spkm{dynamic_cast<DescriptorScriptPubKeyMan*>(spkm)};
                CHECK_NONFATAL(desc_spkm);
                ManageLock spkm_lock{desc_spkm->cs_desc_man};
                const WalletDescriptor record{desc_spkm->GetWalletDescriptor()};
                // GetPubKeys fills two sets, and this one is not used further. A descriptor made
                // up of plain public keys alone therefore adds nothing to the reply.
                std::set<CPubKey> plain_keys;
                std::set<CExtPubKey> xpubs;
                record.descriptor->GetPubKeys(plain_keys, xpubs);
                for (const CExtPubKey& xpub : xpubs) {
                    std::string text;
                    // The text is the public form even when private keys were requested; the
                    // private key appears in the reply through "xprv" alone.
                    const bool ok{desc_spkm->GetDescriptorString(text, /*priv=*/false)};
                    CHECK_NONFATAL(ok);
                    const CKeyID key_id{xpub.pubkey.GetID()};
                    // The first mention of an xpub creates its group. If one descriptor holds two
                    // xpubs that HDKeyOrder treats as equal, the same tuple is offered twice and
                    // the set keeps it once.
                    keys[xpub].emplace(text, wallet.IsActiveScriptPubKeyMan(*spkm), desc_spkm->HasPrivKey(key_id));
                    if (priv) {
                        // A manager can know an xpub without holding its private key, as a
                        // watch-only descriptor does. GetKey then returns nothing and no private
                        // entry is recorded from this manager.
                        if (const std::optional<CKey> key{desc_spkm->GetKey(key_id)}) {
                            private_keys.insert_or_assign(xpub, HDKeyWithPrivate(xpub, *key));
                        }
                    }
                }
            }

            UniValue response{UniValue::VType::Array};
            for (const auto& [xpub, entries] : keys) {
                UniValue descriptors{UniValue::VType::Array};
                bool has_private{false};
                for (const auto& [text, active, has_key] : entries) {
                    UniValue entry{UniValue::VType::Object};
                    entry.pushKV("desc", text);
                    entry.pushKV("active", active);
                    descriptors.push_back(std::move(entry));
                    // One manager with the key is enough. If a watch-only descriptor gives false
                    // and another over the same xpub gives true, the group reports true; the
                    // entries themselves do not show which of them holds it.
                    has_private |= has_key;
                }
                UniValue obj{UniValue::VType::Object};
                obj.pushKV("xpub", EncodeExtPubKey(xpub));
                obj.pushKV("has_private", has_private);
                // A key whose private key no manager holds is listed without one.
                if (priv) {
                    if (const auto found{private_keys.find(xpub)}; found != private_keys.end()) obj.pushKV("xprv", EncodeExtKey(found->second));
                }
                obj.pushKV("descriptors", std::move(descriptors));
                response.push_back(std::move(obj));
            }
            return response;
        }};
}

// Settles the address type and the sides wanted, finds the HD key and its private half, and then
// creates the missing descriptors in one database transaction. A descriptor that already exists is
// skipped, and the call fails for that reason only when nothing new was made.
RPCHelpMan createwalletdescriptor()
{
    return RPCHelpMan{"createwalletdescriptor",
        "Creates the wallet's descriptor for the given address type. The address type must be one that the wallet does not already have a descriptor for." +
            HELP_REQUIRING_PASSPHRASE,
        {
            {"type", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "The address type the descriptor will produce. Options are \"legacy\", \"p2sh-segwit\", \"bech32\", and \"bech32m\"."},
            {"options", RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Optional::OMITTABLE, "",
                {
                    {"internal", RPCArg::Type::BOOL, RPCArg::DefaultText{"Both external and internal will be generated unless this parameter is specified"},
                     "Whether to only make one descriptor that is internal (if parameter is true) or external (if parameter is false)"},
                    {"hdkey", RPCArg::Type::STR, RPCArg::DefaultText{"The HD key used by all other active descriptors"},
                     "The HD key that the wallet knows the private key of, listed using 'gethdkeys', to use for this descriptor's key"},
                }},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
            {
                {RPCResult::Type::ARR, "descs", "The public descriptors that were added to the wallet",
                    {
                        {RPCResult::Type::STR, "", ""},
                    }},
            }},
        RPCExamples{HelpExampleCli("createwalletdescriptor", "bech32m") + HelpExampleRpc("createwalletdescriptor", "bech32m")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            CWallet& wallet{*pwallet};
            if (!wallet.IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) {
                throw JSONRPCError(RPC_ERR_WALLET, "createwalletdescriptor is not available for non-descriptor wallets");
            }
            const std::string& type_text{request.params[0].get_str()};
            const std::optional<OutputType> output_type{ParseOutputType(type_text)};
            if (!output_type) throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, strprintf("Unknown address type '%s'", type_text));

            const UniValue& options{request.params[1]};
            // Here an explicit null counts as an omitted option, unlike in gethdkeys: find_value
            // returns null in both cases and the code below tests for null alone.
            const UniValue internal{options.isObject() ? options.find_value("internal") : UniValue{}};
            const UniValue hdkey{options.isObject() ? options.find_value("hdkey") : UniValue{}};
            std::vector<bool> internals;
            if (internal.isNull()) {
                // False is the external (receiving) side and true the internal (change) side. With
                // both wanted, the external descriptor is handled first and so comes first in
                // "descs".
                internals = {false, true};
            } else {
                internals = {internal.get_bool()};
            }

            // Taken before the unlock check and held to the end, so the state checked, the key
            // read and the descriptors written all belong to the same moment.
            ManageLock lock{wallet.m_wallet_mutex};
            EnsureWalletIsUnlocked(wallet);

            CExtPubKey xpub;
            if (!hdkey.isNull()) {
                xpub = DecodeExtPubKey(hdkey.get_str());
                // DecodeExtPubKey does not throw on bad text; it returns an xpub with an invalid
                // public key, so validity is the test for a parse failure.
                if (!xpub.pubkey.IsValid()) throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, "Unable to parse HD key. Please provide a valid xpub");
            } else {
                const std::set<CExtPubKey> active_xpubs{wallet.GetActiveHDPubKeys()};
                // The default works only when the active descriptors agree on one key. With none
                // there is nothing to derive from, and with two or more the choice would be
                // arbitrary, so the caller has to name one.
                if (active_xpubs.size() != 1) {
                    throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, "Unable to determine which HD key to use from active descriptors. Please specify with 'hdkey'");
                }
                xpub = *active_xpubs.begin();
            }
            // An xpub that parses may still be foreign or watch-only. Without its private key the
            // descriptor could not be set up for signing, so this is refused before anything is
            // written.
            const std::optional<CKey> key{wallet.GetKey(xpub.pubkey.GetID())};
            if (!key) throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, strprintf("Private key for %s is not known", EncodeExtPubKey(xpub)));
            const CExtKey master_key{HDKeyWithPrivate(xpub, *key)};

            std::vector<DescriptorScriptPubKeyMan*> made;
            // Both descriptors or neither: a refusal leaves the wallet as its file has it.
            try {
                // The callback has to pass this batch on to the setup call: writes made through
                // another batch would not belong to the transaction and would not be undone with
                // it.
                wallet.SetupDescriptorsInOneTransaction([&](WalletBatch& batch) {
                    for (const bool is_internal : internals) {
                        // Generated here just to learn its ID, which tells whether the wallet
                        // already has this descriptor. If both sides are wanted and the external
                        // one exists, only the internal one is created and reported.
                        const WalletDescriptor generated{GenerateWalletDescriptor(xpub, *output_type, is_internal)};
                        if (wallet.GetScriptPubKeyMan(DescriptorID(*generated.descriptor))) continue;
                        // These are plain pointers kept for building the reply after the
                        // transaction; the vector does not own the managers.
                        made.push_back(wallet.SetupDescriptorScriptPubKeyMan(batch, master_key, *output_type, is_internal));
                    }
                });
            } catch (const std::runtime_error& e) {
                // The command's own words first; the wallet core's text says where and why
                // (without its own "Error: ", which the command's words already say).
                std::string_view cause{e.what()};
                // The prefix is seven characters long, so "Error: disk full" becomes "disk full".
                // A shorter text is no problem, as substr stops at the end. The view points into
                // the exception's own text and must not be used outside this catch block.
                if (cause.substr(0, 7) == "Error: ") cause.remove_prefix(7);
                throw JSONRPCError(RPC_ERR_MISC, strprintf("Error: wallet %s could not create its %s descriptors, and none was stored: %s",
                                                           wallet.GetDisplayName(), type_text, cause));
            }
            // Creation failures have already been thrown above, so an empty list means that each
            // requested descriptor was skipped as existing.
            if (made.empty()) throw JSONRPCError(RPC_ERR_WALLET, "Descriptor already exists");

            UniValue descs{UniValue::VType::Array};
            for (const DescriptorScriptPubKeyMan* spkm : made) {
                std::string text;
                const bool ok{spkm->GetDescriptorString(text, /*priv=*/false)};
                CHECK_NONFATAL(ok);
                descs.push_back(text);
            }
            UniValue out{UniValue::VType::Object};
            out.pushKV("descs", std::move(descs));
            return out;
        }};
}

// Runs in a fixed order: checks that the wallet can take a seed, obtains the seed's public key,
// makes it the current HD seed and then, if asked, rebuilds the keypool. Keys already in the
// wallet are not removed here; the new seed matters for keys derived from now on.
RPCHelpMan sethdseed()
{
    return RPCHelpMan{"sethdseed",
        "\nSet or generate a new HD wallet seed. Non-HD wallets will not be upgraded to being a HD wallet. Wallets that are already\n"
        "HD will have a new HD seed set so that new keys added to the keypool will be derived from this new seed.\n"
        "\nNote that you will need to MAKE A NEW BACKUP of your wallet after setting the HD wallet seed." +
            HELP_REQUIRING_PASSPHRASE + "Note: This command is only compatible with legacy wallets.\n",
        {
            {"newkeypool", RPCArg::Type::BOOL, RPCArg::Default{true}, "Whether to flush old unused addresses, including change addresses, from the keypool and regenerate it.\n"
                "If true, the next address from getnewaddress and change address from getrawchangeaddress will be from this new seed.\n"
                "If false, addresses (including change addresses if the wallet already had HD Chain Split enabled) from the existing\n"
                "keypool will be used until it has been depleted."},
            {"seed", RPCArg::Type::STR, RPCArg::DefaultText{"random seed"}, "The WIF private key to use as the new HD seed.\n"
                "The seed value can be retrieved using the dumpwallet command. It is the private key marked hdseed=1"},
        },
        RPCResult{RPCResult::Type::JSON_NULL, "", ""},
        RPCExamples{HelpExampleCli("sethdseed", "") + HelpExampleCli("sethdseed", "false") + HelpExampleCli("sethdseed", "true \"wifkey\"") +
                    HelpExampleRpc("sethdseed", "true, \"wifkey\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            CWallet& wallet{*pwallet};
            // The create argument lets a wallet that has no legacy key manager yet obtain one.
            // This happens before the locks below, one of which belongs to the manager returned
            // here.
            LegacyScriptPubKeyMan& spk_man{EnsureLegacyScriptPubKeyMan(wallet, /*create=*/true)};
            if (wallet.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
                throw JSONRPCError(RPC_ERR_WALLET, "Cannot set a HD seed to a wallet with private keys disabled");
            }

            // The wallet mutex comes first and the manager's lock second; a thread taking them in
            // reverse could deadlock with this one. Both stay held to the end, so no other holder
            // of these locks can act between the seed change and the new keypool.
            ManageLock wallet_lock{wallet.m_wallet_mutex};
            ManageLock store_lock{spk_man.cs_KeyMaps};
            if (!wallet.CanSupportFeature(FEATURE_HD)) {
                throw JSONRPCError(RPC_ERR_WALLET, "Cannot set an HD seed on a non-HD wallet. Use the upgradewallet RPC in order to upgrade a non-HD wallet to HD");
            }
            EnsureWalletIsUnlocked(wallet);

            // Omitted means true. The null test must stand first, because get_bool throws on null.
            const bool flush_key_pool{request.params[0].isNull() || request.params[0].get_bool()};
            CPubKey master_pub_key;
            if (request.params[1].isNull()) {
                master_pub_key = spk_man.GenerateNewSeed();
            } else {
                const CKey key{DecodeSecret(request.params[1].get_str())};
                // DecodeSecret signals bad text by returning an invalid key. This has to be ruled
                // out before HaveKey, which derives a public key from it.
                if (!key.IsValid()) throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, "Invalid private key");
                // Both compression forms are looked up, so the uncompressed twin of a key stored
                // compressed is refused too.
                if (HaveKey(spk_man, key)) {
                    throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, "Already have this key (either as an HD seed or as a loose private key)");
                }
                master_pub_key = spk_man.DeriveNewSeed(key);
            }
            spk_man.SetHDSeed(master_pub_key);
            // Must follow SetHDSeed, since the pool is refilled from the seed current at that
            // time; in the other order the fresh keys would still come from the old seed.
            if (flush_key_pool) spk_man.NewKeyPool();
            return UniValue{};
        }};
}

// Checks the name, then that the flag may change, then that it would change, and only afterwards
// touches the wallet. The list of names in the help is built from the same table and mask that the
// checks use, so the two cannot drift apart.
RPCHelpMan setwalletflag()
{
    std::string flags;
    for (const auto& [name, mask] : WALLET_FLAG_NAMES) {
        if (mask & CHANGEABLE_WALLET_FLAGS) flags += (flags.empty() ? "" : ", ") + name;
    }
    return RPCHelpMan{"setwalletflag",
        "\nChange the state of the given wallet flag for a wallet.\n",
        {
            {"flag", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "The name of the flag to change. Current available flags: " + flags},
            {"value", RPCArg::Type::BOOL, RPCArg::Default{true}, "The new state."},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
            {
                {RPCResult::Type::STR, "flag_name", "The name of the flag that was modified"},
                {RPCResult::Type::BOOL, "flag_state", "The new state of the flag"},
                {RPCResult::Type::STR, "warnings", /*optional=*/true, "Any warnings associated with the change"},
            }},
        RPCExamples{HelpExampleCli("setwalletflag", "avoid_reuse") + HelpExampleRpc("setwalletflag", "\"avoid_reuse\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            CWallet& wallet{*pwallet};
            const std::string& flag_name{request.params[0].get_str()};
            // An omitted value means true, so naming just the flag turns it on.
            const bool value{request.params[1].isNull() || request.params[1].get_bool()};

            const auto named{WALLET_FLAG_NAMES.find(flag_name)};
            if (named == WALLET_FLAG_NAMES.end()) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, strprintf("Unknown wallet flag: %s", flag_name));
            const uint64_t flag{named->second};
            // A known name is not enough: the name table also serves flags outside the changeable
            // mask, and those are refused in either direction.
            if (!(flag & CHANGEABLE_WALLET_FLAGS)) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, strprintf("Wallet flag is immutable: %s", flag_name));
            // Asking for the state the flag already has is an error, not a silent success. A
            // script that repeats the same call gets the error the second time, and no caveat.
            if (wallet.IsWalletFlagSet(flag) == value) {
                throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, strprintf("Wallet flag is already set to %s: %s", value ? "true" : "false", flag_name));
            }

            UniValue result{UniValue::VType::Object};
            result.pushKV("flag_name", flag_name);
            result.pushKV("flag_state", value);
            if (value) {
                wallet.SetWalletFlag(flag);
                // The caveat accompanies turning a flag on; turning it off below returns no
                // warning.
                if (const auto caveat{WALLET_FLAG_CHANGE_CAVEATS.find(flag)}; caveat != WALLET_FLAG_CHANGE_CAVEATS.end()) {
                    result.pushKV("warnings", caveat->second);
                }
            } else {
                wallet.UnsetWalletFlag(flag);
            }
            return result;
        }};
}

// Keeps a running sum over the transactions in list order: inputs that spend wallet money lower
// it, outputs that pay the wallet raise it. Say the first spends a wallet coin of 5 and pays 3
// back, and the second spends that 3 and pays 2.9 back: -5 + 3 - 3 + 2.9 gives -2.1. Nothing is
// signed, sent or stored.
RPCHelpMan simulaterawtransaction()
{
    return RPCHelpMan{"simulaterawtransaction",
        "\nCalculate the balance change resulting in the signing and broadcasting of the given transaction(s).\n",
        {
            {"rawtxs", RPCArg::Type::ARR, RPCArg::Optional::OMITTABLE, "An array of hex strings of raw transactions.\n",
                {
                    {"rawtx", RPCArg::Type::STR_HEX, RPCArg::Optional::OMITTABLE, ""},
                }},
            {"options", RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Optional::OMITTABLE, "",
                {
                    {"include_watchonly", RPCArg::Type::BOOL, RPCArg::DefaultText{"true for watch-only wallets, otherwise false"},
                     "Whether to include watch-only addresses (see RPC importaddress)"},
                }},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
            {
                {RPCResult::Type::AMOUNT, "balance_change", "The wallet balance change (negative means decrease)."},
            }},
        RPCExamples{HelpExampleCli("simulaterawtransaction", "[\"myhex\"]") + HelpExampleRpc("simulaterawtransaction", "[\"myhex\"]")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<const CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            const CWallet& wallet{*pwallet};
            ManageLock lock{wallet.m_wallet_mutex};

            UniValue include_watchonly;
            if (request.params[1].isObject()) {
                const UniValue options{request.params[1]};
                // Strict checking refuses an option with an unknown name, so a misspelt one is not
                // silently ignored. Null is allowed and, like an omitted option, leaves the choice
                // to ParseIncludeWatchonly.
                RPCTypeCheckObj(options, {{"include_watchonly", UniValueType(UniValue::VType::Bool)}}, /*fAllowNull=*/true, /*fStrict=*/true);
                include_watchonly = options.find_value("include_watchonly");
            }
            // The filter is a set of ownership bits. Spendable is always in it and watch-only is
            // added on top, so including watch-only money never drops the spendable part.
            isminefilter filter{ISMINE_SPENDABLE};
            if (ParseIncludeWatchonly(include_watchonly, wallet)) filter |= ISMINE_WATCH_ONLY;

            // Crafted outputs could carry the sum past 64 bits: every counted value is a money
            // amount, and so is the sum's size, each term being one.
            const auto checked = [](CAmount sum) {
                // MoneyRange accepts 0 up to MAX_MONEY, so testing the negated sum as well admits
                // -MAX_MONEY to MAX_MONEY. The test runs after each step: the previous sum and the
                // new term are each within MAX_MONEY in size, so the addition itself cannot
                // overflow before it is checked.
                if (!MoneyRange(sum) && !MoneyRange(-sum)) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Transaction output value out of range");
                return sum;
            };
            const UniValue& txs{request.params[0].get_array()};
            CAmount changes{0};
            // Outputs created by earlier transactions in the list and not yet spent by later ones,
            // each with the amount it added to the sum. Outputs outside the filter are kept too,
            // with 0.
            std::map<COutPoint, CAmount> new_utxos;
            // Covers the whole list, not one transaction, so a conflict between two transactions
            // is caught as well as a duplicate input within one. Listing the same transaction
            // twice fails here too.
            std::set<COutPoint> spent;
            for (size_t i{0}; i < txs.size(); ++i) {
                CMutableTransaction mtx;
                if (!DecodeHexTx(mtx, txs[i].get_str(), /*try_no_witness=*/true, /*try_witness=*/true)) {
                    throw JSONRPCError(RPC_ERR_DESERIALIZATION, "Transaction hex string decoding failure.");
                }
                std::map<COutPoint, Coin> coins;
                // Indexing inserts an empty coin for each input, and findCoins fills in those it
                // finds. One that stays empty counts as spent, and the at() below always has an
                // entry to read.
                for (const CTxIn& txin : mtx.vin) coins[txin.prevout];
                wallet.chain().findCoins(coins);

                for (const CTxIn& txin : mtx.vin) {
                    const COutPoint& outpoint{txin.prevout};
                    // Has to precede the lookups. Otherwise a second spend of a chain coin would
                    // be deducted twice, and a second spend of a created output, already erased
                    // from new_utxos, would be reported as missing.
                    if (spent.contains(outpoint)) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Transaction(s) are spending the same output more than once");
                    // The list is consulted before the chain, because an output made by an unsent
                    // transaction is usually unknown there. What is taken off is exactly what was
                    // added when the output was created, 0 for a foreign one.
                    if (const auto created{new_utxos.find(outpoint)}; created != new_utxos.end()) {
                        changes = checked(changes - created->second);
                        new_utxos.erase(created);
                    } else {
                        if (coins.at(outpoint).IsSpent()) {
                            throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "One or more transaction inputs are missing or have been spent already");
                        }
                        // GetDebit is the amount of the wallet's own output that this input
                        // spends, as far as the filter admits it. An input from somebody else's
                        // coin passes the checks and changes nothing.
                        changes = checked(changes - wallet.GetDebit(txin, filter));
                    }
                    spent.insert(outpoint);
                }

                // Outputs are recorded after the inputs are settled, so a parent must stand before
                // its child in the list; a child listed first is refused unless the chain lookup
                // already knows the parent's output. The txid leaves out witness data, so adding
                // witnesses later does not alter the outpoints used here.
                const Txid txid{mtx.GetHash()};
                for (size_t n{0}; n < mtx.vout.size(); ++n) {
                    const CTxOut& txout{mtx.vout[n]};
                    CAmount counted{0};
                    if (wallet.IsMine(txout) & filter) {
                        // Only outputs that count are range-checked, before their value enters the
                        // sum. A foreign output's value is never added.
                        if (!MoneyRange(txout.nValue)) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Transaction output value out of range");
                        counted = txout.nValue;
                    }
                    // Stored even when it counts for nothing. Without the zero entry, a later
                    // transaction in the list that spends this foreign output would find it
                    // neither here nor on the chain and would be refused as having a missing
                    // input.
                    new_utxos[COutPoint{txid, static_cast<uint32_t>(n)}] = counted;
                    changes = checked(changes + counted);
                }
            }
            UniValue result{UniValue::VType::Object};
            result.pushKV("balance_change", ValueFromAmount(changes));
            return result;
        }};
}
} // namespace wallet
