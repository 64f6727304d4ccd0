// Importing single keys, public keys, addresses and scripts into a legacy wallet, the rescan
// after an import, and funds proven by a merkle proof.
#include <wallet/rpc/import.h>

#include <core_io.h>
#include <interfaces/chain.h>
#include <key_io.h>
#include <merkleblock.h>
#include <outputtype.h>
#include <primitives/transaction.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/util.h>
#include <script/script.h>
#include <script/solver.h>
#include <streams.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <wallet/rpc/util.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <algorithm>
#include <vector>

namespace wallet {
namespace {
using Type = RPCArg::Type;
using RType = RPCResult::Type;
using ImportWalletLock = std::lock_guard<RecursiveMutex>;

const std::string COMBO_NOTE{"Note: This command is only compatible with legacy wallets. Use \"importdescriptors\" with \"combo(X)\" for descriptor wallets.\n"};
const std::string RESCAN_HELP{"Scan the chain and mempool for wallet transactions."};

/** The notes the single-item imports end with, before the legacy-only note. */
std::string RescanNotes()
{
    return "\nNote: This call can take over an hour to complete if rescan is true, during that time, other rpc calls\n"
           "may report that the imported key exists but related transactions are still missing, leading to temporarily incorrect/bogus balances and unspent outputs until rescan completes.\n"
           "The rescan parameter can be set to false if the key was never used to create transactions. If it is set to false,\n"
           "but the key was used to create transactions, rescanblockchain needs to be called with the appropriate block range.\n"
           "Note: Use \"getwalletinfo\" to query the scanning progress.\n";
}

/** A null or absent flag is `fallback`. */
bool FlagOr(const UniValue& value, bool fallback)
{
    return value.isNull() ? fallback : value.get_bool();
}

/** The checks before a requested rescan: no pruned blocks, and the wallet's rescan slot free. */
void ReserveImportRescan(CWallet& wallet, WalletRescanReserver& reserver)
{
    if (wallet.chain().havePruned()) throw JSONRPCError(RPC_ERR_WALLET, "Rescan is disabled when blocks are pruned");
    if (!reserver.reserve()) throw JSONRPCError(RPC_ERR_WALLET, "Wallet is currently rescanning. Abort existing rescan or wait.");
}

/** The rescan after a watch-only import, then the wallet's unconfirmed transactions to the pool
 *  again, whatever their age and without relaying them. */
void RescanAndResubmit(CWallet& wallet, const WalletRescanReserver& reserver)
{
    RescanAfterImport(wallet, reserver, /*start_time=*/0, /*update=*/true);
    wallet.ResubmitWalletTransactions(/*relay=*/false, /*force=*/true);
}

// A refused write would otherwise leave the call answering null with the import half made; the
// batch form's texts say which part failed.
void ImportScriptsOrThrow(CWallet& wallet, const std::set<CScript>& scripts, int64_t timestamp)
{
    if (!wallet.ImportScripts(scripts, timestamp)) throw JSONRPCError(RPC_ERR_WALLET, "Error adding script to wallet");
}

void ImportWatchedOrThrow(CWallet& wallet, const std::string& label, const std::set<CScript>& scripts, bool have_solving_data)
{
    if (!wallet.ImportScriptPubKeys(label, scripts, have_solving_data, /*apply_label=*/true, /*timestamp=*/1)) {
        throw JSONRPCError(RPC_ERR_WALLET, "Error adding address to wallet");
    }
}
} // namespace

void RescanAfterImport(CWallet& wallet, const WalletRescanReserver& reserver, int64_t start_time, bool update)
{
    const int64_t scanned_time{wallet.RescanFromTime(start_time, reserver, update)};
    if (wallet.m_abort_rescan) throw JSONRPCError(RPC_ERR_MISC, "Rescan aborted by user.");
    if (scanned_time > start_time) {
        throw JSONRPCError(RPC_ERR_WALLET, "Rescan was unable to fully rescan the blockchain. Some transactions may be missing.");
    }
}

RPCHelpMan importprivkey()
{
    return RPCHelpMan{"importprivkey",
        "\nAdds a private key (as returned by dumpprivkey) to your wallet. Requires a new wallet backup.\n"
        "Hint: use importmulti to import more than one private key.\n" +
            RescanNotes() +
            COMBO_NOTE,
        {
            {"privkey", Type::STR, RPCArg::Optional::REQUIRED, "The private key (see dumpprivkey)"},
            {"label", Type::STR, RPCArg::DefaultText{"current label if address exists, otherwise \"\""}, "An optional label"},
            {"rescan", Type::BOOL, RPCArg::Default{true}, RESCAN_HELP},
        },
        RPCResult{RType::JSON_NULL, "", ""},
        RPCExamples{"\nDump a private key\n" + HelpExampleCli("dumpprivkey", "\"myaddress\"") +
                    "\nImport the private key with rescan\n" + HelpExampleCli("importprivkey", "\"mykey\"") +
                    "\nImport using a label and without rescan\n" + HelpExampleCli("importprivkey", "\"mykey\" \"testing\" false") +
                    "\nImport using default blank label and without rescan\n" + HelpExampleCli("importprivkey", "\"mykey\" \"\" false") +
                    "\nAs a JSON-RPC call\n" + HelpExampleRpc("importprivkey", "\"mykey\", \"testing\", false")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            CWallet& wallet{*pwallet};
            if (wallet.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
                throw JSONRPCError(RPC_ERR_WALLET, "Cannot import private keys to a wallet with private keys disabled");
            }
            EnsureLegacyScriptPubKeyMan(wallet, /*create=*/true);

            WalletRescanReserver reserver{wallet};
            bool rescan{false};
            {
                ImportWalletLock lock{wallet.m_wallet_mutex};
                EnsureWalletIsUnlocked(wallet);

                const std::string secret{request.params[0].get_str()};
                const bool label_given{!request.params[1].isNull()};
                const std::string label{LabelFromValue(request.params[1])};
                rescan = FlagOr(request.params[2], true);
                if (rescan) ReserveImportRescan(wallet, reserver);

                const CKey key{DecodeSecret(secret)};
                if (!key.IsValid()) throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, "Invalid private key encoding");
                const CPubKey pubkey{key.GetPubKey()};
                CHECK_NONFATAL(key.VerifyPubKey(pubkey));
                const CKeyID id{pubkey.GetID()};

                wallet.MarkDirty();
                // The redeem script of the key's P2SH-wrapped destination goes first and the
                // labels last, so a refused write leaves neither a key nor labels behind.
                if (pubkey.IsCompressed()) ImportScriptsOrThrow(wallet, {GetScriptForDestination(WitnessV0KeyHash(id))}, /*timestamp=*/0);
                if (!wallet.ImportPrivKeys({{id, key}}, /*timestamp=*/1)) throw JSONRPCError(RPC_ERR_WALLET, "Error adding key to wallet");
                // Labels already set stay unless the caller names one.
                for (const CTxDestination& dest : GetAllDestinationsForKey(pubkey)) {
                    const CAddressBookEntry* entry{wallet.FindAddressBookEntry(dest)};
                    if (label_given || !entry || entry->IsChange()) wallet.SetAddressBook(dest, label, AddressPurpose::RECEIVE);
                }
            }
            if (rescan) RescanAfterImport(wallet, reserver, /*start_time=*/0, /*update=*/true);
            return UniValue{};
        }};
}

RPCHelpMan importaddress()
{
    return RPCHelpMan{"importaddress",
        "\nAdds an address or script (in hex) that can be watched as if it were in your wallet but cannot be used to spend. Requires a new wallet backup.\n" +
            RescanNotes() +
            "If you have the full public key, you should call importpubkey instead of this.\n"
            "Hint: use importmulti to import more than one address.\n"
            "\nNote: If you import a non-standard raw script in hex form, outputs sending to it will be treated\n"
            "as change, and not show up in many RPCs.\n"
            "Note: This command is only compatible with legacy wallets. Use \"importdescriptors\" for descriptor wallets.\n",
        {
            {"address", Type::STR, RPCArg::Optional::REQUIRED, "The Vorlent address (or hex-encoded script)"},
            {"label", Type::STR, RPCArg::Default{""}, "An optional label"},
            {"rescan", Type::BOOL, RPCArg::Default{true}, RESCAN_HELP},
            {"p2sh", Type::BOOL, RPCArg::Default{false}, "Add the P2SH version of the script as well"},
        },
        RPCResult{RType::JSON_NULL, "", ""},
        RPCExamples{"\nImport an address with rescan\n" + HelpExampleCli("importaddress", "\"myaddress\"") +
                    "\nImport using a label without rescan\n" + HelpExampleCli("importaddress", "\"myaddress\" \"testing\" false") +
                    "\nAs a JSON-RPC call\n" + HelpExampleRpc("importaddress", "\"myaddress\", \"testing\", false")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            CWallet& wallet{*pwallet};
            EnsureLegacyScriptPubKeyMan(wallet, /*create=*/true);

            const std::string label{LabelFromValue(request.params[1])};
            const bool rescan{FlagOr(request.params[2], true)};
            WalletRescanReserver reserver{wallet};
            if (rescan) ReserveImportRescan(wallet, reserver);
            const bool p2sh{FlagOr(request.params[3], false)};
            {
                ImportWalletLock lock{wallet.m_wallet_mutex};
                const std::string& text{request.params[0].get_str()};
                const CTxDestination dest{DecodeDestination(text)};
                if (IsValidDestination(dest)) {
                    if (p2sh) throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, "Cannot use the p2sh flag with an address - use a script instead");
                    if (OutputTypeFromDestination(dest) == OutputType::BECH32M) {
                        throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, "Bech32m addresses cannot be imported into legacy wallets");
                    }
                    wallet.MarkDirty();
                    ImportWatchedOrThrow(wallet, label, {GetScriptForDestination(dest)}, /*have_solving_data=*/false);
                } else if (IsHex(text)) {
                    const std::vector<unsigned char> bytes{ParseHex(text)};
                    const CScript script(bytes.begin(), bytes.end());
                    ImportScriptsOrThrow(wallet, {script}, /*timestamp=*/0);
                    std::set<CScript> watched{script};
                    if (p2sh) watched.insert(GetScriptForDestination(ScriptHash(script)));
                    ImportWatchedOrThrow(wallet, label, watched, /*have_solving_data=*/false);
                } else {
                    throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, "Invalid Vorlent address or script");
                }
            }
            if (rescan) RescanAndResubmit(wallet, reserver);
            return UniValue{};
        }};
}

RPCHelpMan importpubkey()
{
    return RPCHelpMan{"importpubkey",
        "\nAdds a public key (in hex) that can be watched as if it were in your wallet but cannot be used to spend. Requires a new wallet backup.\n"
        "Hint: use importmulti to import more than one public key.\n" +
            RescanNotes() +
            COMBO_NOTE,
        {
            {"pubkey", Type::STR, RPCArg::Optional::REQUIRED, "The hex-encoded public key"},
            {"label", Type::STR, RPCArg::Default{""}, "An optional label"},
            {"rescan", Type::BOOL, RPCArg::Default{true}, RESCAN_HELP},
        },
        RPCResult{RType::JSON_NULL, "", ""},
        RPCExamples{"\nImport a public key with rescan\n" + HelpExampleCli("importpubkey", "\"mypubkey\"") +
                    "\nImport using a label without rescan\n" + HelpExampleCli("importpubkey", "\"mypubkey\" \"testing\" false") +
                    "\nAs a JSON-RPC call\n" + HelpExampleRpc("importpubkey", "\"mypubkey\", \"testing\", false")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            CWallet& wallet{*pwallet};
            EnsureLegacyScriptPubKeyMan(wallet, /*create=*/true);

            const std::string label{LabelFromValue(request.params[1])};
            const bool rescan{FlagOr(request.params[2], true)};
            WalletRescanReserver reserver{wallet};
            if (rescan) ReserveImportRescan(wallet, reserver);
            const CPubKey pubkey{HexToPubKey(request.params[0].get_str())};
            {
                ImportWalletLock lock{wallet.m_wallet_mutex};
                std::set<CScript> scripts;
                for (const CTxDestination& dest : GetAllDestinationsForKey(pubkey)) scripts.insert(GetScriptForDestination(dest));
                wallet.MarkDirty();
                ImportWatchedOrThrow(wallet, label, scripts, /*have_solving_data=*/true);
                const CKeyID id{pubkey.GetID()};
                if (!wallet.ImportPubKeys({id}, {{id, pubkey}}, /*key_origins=*/{}, /*add_keypool=*/false, /*internal=*/false, /*timestamp=*/1)) {
                    throw JSONRPCError(RPC_ERR_WALLET, "Error adding address to wallet");
                }
            }
            if (rescan) RescanAndResubmit(wallet, reserver);
            return UniValue{};
        }};
}

RPCHelpMan importprunedfunds()
{
    return RPCHelpMan{"importprunedfunds",
        "\nImports funds without rescan. Corresponding address or script must previously be included in wallet. Aimed towards pruned wallets. "
        "The end-user is responsible to import additional transactions that subsequently spend the imported outputs or rescan after the point in the blockchain the transaction is included.\n",
        {
            {"rawtransaction", Type::STR_HEX, RPCArg::Optional::REQUIRED, "A raw transaction in hex funding an already-existing address in wallet"},
            {"txoutproof", Type::STR_HEX, RPCArg::Optional::REQUIRED, "The hex output from gettxoutproof that contains the transaction"},
        },
        RPCResult{RType::JSON_NULL, "", ""},
        RPCExamples{""},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            CWallet& wallet{*pwallet};

            CMutableTransaction mtx;
            if (!DecodeHexTx(mtx, request.params[0].get_str(), /*try_no_witness=*/false, /*try_witness=*/true)) {
                throw JSONRPCError(RPC_ERR_DESERIALIZATION, "TX decode failed. Make sure the tx has at least one input.");
            }
            const uint256 txid{mtx.GetHash()};

            DataStream proof_stream{ParseHexV(request.params[1], "proof")};
            CMerkleBlock merkle_block;
            proof_stream >> merkle_block;

            std::vector<uint256> matches;
            std::vector<unsigned int> positions;
            if (merkle_block.txn.ExtractMatches(matches, positions) != merkle_block.header.hashMerkleRoot) {
                throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, "Something wrong with merkleblock");
            }

            ImportWalletLock lock{wallet.m_wallet_mutex};
            int height;
            if (!wallet.chain().findAncestorByHash(wallet.m_last_block_processed_hash, merkle_block.header.GetHash(), interfaces::FoundBlock().height(height))) {
                throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, "Block not found in chain");
            }
            const auto match{std::find(matches.begin(), matches.end(), txid)};
            if (match == matches.end()) throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, "Transaction given doesn't exist in proof");
            const unsigned int index{positions[match - matches.begin()]};

            const CTransactionRef tx{MakeTransactionRef(std::move(mtx))};
            if (!wallet.IsMine(*tx)) throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, "No addresses in wallet correspond to included transaction");
            wallet.AddToWallet(tx, TxStateConfirmed{merkle_block.header.GetHash(), height, static_cast<int>(index)});
            return UniValue{};
        }};
}

RPCHelpMan removeprunedfunds()
{
    return RPCHelpMan{"removeprunedfunds",
        "\nDeletes the specified transaction from the wallet. Meant for use with pruned wallets and as a companion to importprunedfunds. This will affect wallet balances.\n",
        {
            {"txid", Type::STR_HEX, RPCArg::Optional::REQUIRED, "The hex-encoded id of the transaction you are deleting"},
        },
        RPCResult{RType::JSON_NULL, "", ""},
        RPCExamples{HelpExampleCli("removeprunedfunds", "\"a8d0c0184dde994a09ec054286f1ce581bebf46446a512166eae7628734ea0a5\"") +
                    "\nAs a JSON-RPC call\n" + HelpExampleRpc("removeprunedfunds", "\"a8d0c0184dde994a09ec054286f1ce581bebf46446a512166eae7628734ea0a5\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            CWallet& wallet{*pwallet};
            ImportWalletLock lock{wallet.m_wallet_mutex};
            std::vector<uint256> txids{ParseHashV(request.params[0], "txid")};
            if (const util::Result<void> removed{wallet.RemoveTxs(txids)}; !removed) {
                throw JSONRPCError(RPC_ERR_WALLET, util::ResultErrorString(removed).original);
            }
            return UniValue{};
        }};
}
} // namespace wallet
