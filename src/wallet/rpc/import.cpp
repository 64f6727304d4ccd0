// Importing single keys, public keys, addresses and scripts into a legacy wallet, the rescan
// after an import, and funds proven by a merkle proof.
#include <wallet/rpc/import.h>

#include <core_io.h>
#include <crypto/ripemd160.h>
#include <interfaces/chain.h>
#include <key_io.h>
#include <merkleblock.h>
#include <outputtype.h>
#include <primitives/transaction.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/util.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <script/script.h>
#include <script/solver.h>
#include <streams.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <wallet/rpc/descriptors.h>
#include <wallet/rpc/util.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <algorithm>
#include <exception>
#include <vector>

namespace wallet {
namespace {
using Type = RPCArg::Type;
using RType = RPCResult::Type;
using ImportWalletLock = std::lock_guard<RecursiveMutex>;

// Shared by importprivkey and importpubkey, whose key can stand for several output types at once,
// hence the "combo(X)" hint. importaddress ends with its own note, because a single address or
// script has no combo equivalent.
const std::string IMPORT_COMBO_NOTE{"Note: This command is only compatible with legacy wallets. Use \"importdescriptors\" with \"combo(X)\" for descriptor wallets.\n"};
const std::string IMPORT_RESCAN_HELP{"Scan the chain and mempool for wallet transactions."};

/** The notes the single-item imports end with, before the legacy-only note. */
std::string ImportRescanNotes()
{
    // The text opens with a newline and ends with one, so a caller can append further notes
    // straight after it. The two key imports add IMPORT_COMBO_NOTE, while importaddress goes on
    // with hints of its own.
    return "\nNote: This call can take over an hour to complete if rescan is true, during that time, other rpc calls\n"
           "may report that the imported key exists but related transactions are still missing, leading to temporarily incorrect/bogus balances and unspent outputs until rescan completes.\n"
           "The rescan parameter can be set to false if the key was never used to create transactions. If it is set to false,\n"
           "but the key was used to create transactions, rescanblockchain needs to be called with the appropriate block range.\n"
           "Note: Use \"getwalletinfo\" to query the scanning progress.\n";
}

/** A null or absent flag is `fallback`. */
bool ImportFlagOr(const UniValue& value, bool fallback)
{
    // Only null falls back. A value of another type, such as the string "false", reaches get_bool
    // and throws instead of being read as a flag.
    return value.isNull() ? fallback : value.get_bool();
}

/** The checks before a requested rescan: no pruned blocks, and the wallet's rescan slot free. */
void ReserveImportRescan(CWallet& wallet, WalletRescanReserver& reserver)
{
    // Pruning is tested before the slot is asked for, so a node that cannot serve old blocks fails
    // without touching the wallet's rescan state. The reserver belongs to the caller: after this
    // returns, the reservation has to last through the import and the rescan that follows it.
    if (wallet.chain().havePruned()) throw JSONRPCError(RPC_ERR_WALLET, "Rescan is disabled when blocks are pruned");
    if (!reserver.reserve()) throw JSONRPCError(RPC_ERR_WALLET, "Wallet is currently rescanning. Abort existing rescan or wait.");
    EnsureWalletFollowsChain(wallet, reserver);
}

/** The rescan after a watch-only import, then the wallet's unconfirmed transactions to the pool
 *  again, whatever their age and without relaying them. */
void RescanAndResubmit(CWallet& wallet, const WalletRescanReserver& reserver)
{
    // Start time 0 asks for the whole chain, since the watch-only calls take no creation time from
    // the user. The scan comes first and throws when it is aborted or incomplete, in which case
    // nothing is resubmitted.
    RescanAfterImport(wallet, reserver, /*start_time=*/0, /*update=*/true);
    wallet.ResubmitWalletTransactions(/*relay=*/false, /*force=*/true);
}

// A refused write would otherwise leave the call answering null with the import half made; the
// batch form's texts say which part failed.
void ImportScriptsOrThrow(CWallet& wallet, WalletBatch& batch, const std::set<CScript>& scripts, int64_t timestamp)
{
    // The cause is read from the batch that made the refused write, so callers must pass the same
    // batch they go on using and not open a second one for the error.
    if (!wallet.ImportScripts(batch, scripts, timestamp)) throw WalletWriteRefusal("Error adding script to wallet", wallet, batch.LastError());
}

// Stores output scripts to be watched, under one label. `have_solving_data` tells the wallet
// whether the caller also supplies what is needed to solve them: importaddress passes false
// because it has just an address or a bare script, importpubkey passes true because it stores the
// public key right afterwards.
void ImportWatchedOrThrow(CWallet& wallet, WalletBatch& batch, const std::string& label, const std::set<CScript>& scripts, bool have_solving_data)
{
    // The label is applied on every call here, unlike in importmulti, where a request for internal
    // outputs switches it off through the same parameter.
    if (!wallet.ImportScriptPubKeys(batch, label, scripts, have_solving_data, /*apply_label=*/true, /*timestamp=*/1)) {
        throw WalletWriteRefusal("Error adding address to wallet", wallet, batch.LastError());
    }
}

// Builds the error without throwing it, so the `throw` stays visible at the call site. It names
// the wallet and the cause the batch recorded.
UniValue LabelWriteRefusal(const CWallet& wallet, const WalletBatch& batch)
{
    return JSONRPCError(RPC_ERR_WALLET, strprintf("Error: failed to store the label in wallet %s (%s)", wallet.GetDisplayName(), WriteFailureCause(batch.LastError())));
}
} // namespace

// Rescans from `start_time` and turns an incomplete scan into an RPC error. The records imported
// before it stay in the wallet when it throws, so an error from here means that transactions may
// be missing, not that the import was undone. Callers in this file run it after the block that
// holds the wallet mutex has ended.
void RescanAfterImport(CWallet& wallet, const WalletRescanReserver& reserver, int64_t start_time, bool update)
{
    // The result is the time from which the chain could be read in full. With start_time 0, a
    // result of 0 is a complete scan, while 1500000000 means that blocks up to about that time
    // could not be read, which the last check reports.
    const int64_t scanned_time{wallet.RescanFromTime(start_time, reserver, update)};
    // The abort is tested first, so a scan stopped by the user gets its own message and is not
    // reported as unreadable blocks.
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
            ImportRescanNotes() +
            IMPORT_COMBO_NOTE,
        {
            {"privkey", Type::STR, RPCArg::Optional::REQUIRED, "The private key (see dumpprivkey)"},
            {"label", Type::STR, RPCArg::DefaultText{"current label if address exists, otherwise \"\""}, "An optional label"},
            {"rescan", Type::BOOL, RPCArg::Default{true}, IMPORT_RESCAN_HELP},
        },
        RPCResult{RType::JSON_NULL, "", ""},
        RPCExamples{"\nDump a private key\n" + HelpExampleCli("dumpprivkey", "\"myaddress\"") +
                    "\nImport the private key with rescan\n" + HelpExampleCli("importprivkey", "\"mykey\"") +
                    "\nImport using a label and without rescan\n" + HelpExampleCli("importprivkey", "\"mykey\" \"testing\" false") +
                    "\nImport using default blank label and without rescan\n" + HelpExampleCli("importprivkey", "\"mykey\" \"\" false") +
                    "\nAs a JSON-RPC call\n" + HelpExampleRpc("importprivkey", "\"mykey\", \"testing\", false")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // The shared pointer keeps the wallet alive for the whole handler, including the
            // rescan that runs after the mutex is released. The reference taken from it below is
            // valid just as long as this pointer is.
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            CWallet& wallet{*pwallet};
            // Tested ahead of the next call, which is allowed to create a legacy key manager, so a
            // wallet that cannot hold private keys is refused before anything is set up in it.
            if (wallet.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
                throw JSONRPCError(RPC_ERR_WALLET, "Cannot import private keys to a wallet with private keys disabled");
            }
            EnsureLegacyScriptPubKeyMan(wallet, /*create=*/true);

            // Declared outside the locked block, together with `rescan`, because both are needed
            // after that block ends: the reservation has to cover the time between storing the key
            // and finishing the scan.
            WalletRescanReserver reserver{wallet};
            bool rescan{false};
            {
                // The mutex is recursive, so wallet methods called below may take it again on this
                // thread. The unlock check is made under it and the key is written under it, with
                // no gap in which the wallet could be relocked.
                ImportWalletLock lock{wallet.m_wallet_mutex};
                EnsureWalletIsUnlocked(wallet);

                const std::string secret{request.params[0].get_str()};
                // Remembered apart from the label's text, because an omitted label and an explicit
                // "" may both end up as an empty string, yet they are treated differently when the
                // address book is written below.
                const bool label_given{!request.params[1].isNull()};
                const std::string label{LabelFromValue(request.params[1])};
                rescan = ImportFlagOr(request.params[2], true);
                // The slot is taken before the key is even decoded. A wallet that is already
                // rescanning therefore refuses the call while nothing has been stored, instead of
                // keeping a key whose history was not scanned.
                if (rescan) ReserveImportRescan(wallet, reserver);

                const CKey key{DecodeSecret(secret)};
                if (!key.IsValid()) throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, "Invalid private key encoding");
                const CPubKey pubkey{key.GetPubKey()};
                // Signs and verifies with the fresh pair as a self-check. A failure here points to
                // an internal error, not to bad input, since a malformed key has already been
                // turned away above.
                CHECK_NONFATAL(key.VerifyPubKey(pubkey));
                const CKeyID id{pubkey.GetID()};

                // Drops cached balances before the writes, since transactions the wallet already
                // knows may count differently once the key is its own.
                wallet.MarkDirty();
                // The redeem script of the key's P2SH-wrapped destination goes first and the
                // labels last, so a refused write leaves neither a key nor labels behind.
                WalletBatch batch{wallet.GetDatabase()};
                // Uncompressed keys are skipped because version 0 witness programs demand
                // compressed ones, so such a key has no usable P2SH-wrapped witness address and
                // needs no redeem script.
                if (pubkey.IsCompressed()) ImportScriptsOrThrow(wallet, batch, {GetScriptForDestination(WitnessV0KeyHash(id))}, /*timestamp=*/0);
                if (!wallet.ImportPrivKeys(batch, {{id, key}}, /*timestamp=*/1)) throw WalletWriteRefusal("Error adding key to wallet", wallet, batch.LastError());
                // Labels already set stay unless the caller names one.
                for (const CTxDestination& dest : GetAllDestinationsForKey(pubkey)) {
                    // An entry that counts as change has no label set by the user, so it is
                    // treated like a missing one. For an address labelled "savings", a call
                    // without a label keeps "savings", a call with "" blanks it, and a call with
                    // "testing" replaces it.
                    const CAddressBookEntry* entry{wallet.FindAddressBookEntry(dest)};
                    if ((label_given || !entry || entry->IsChange()) && !wallet.SetAddressBookWithDB(batch, dest, label, AddressPurpose::RECEIVE, /*own_txn=*/true)) {
                        throw LabelWriteRefusal(wallet, batch);
                    }
                }
            }
            // Runs once the wallet mutex is released: a scan of the whole chain can take hours,
            // and other calls need the wallet in the meantime. The key has to be stored first, or
            // the scan would not recognise its transactions.
            if (rescan) RescanAfterImport(wallet, reserver, /*start_time=*/0, /*update=*/true);
            return UniValue{};
        }};
}

RPCHelpMan importaddress()
{
    return RPCHelpMan{"importaddress",
        "\nAdds an address or script (in hex) that can be watched as if it were in your wallet but cannot be used to spend. Requires a new wallet backup.\n" +
            ImportRescanNotes() +
            "If you have the full public key, you should call importpubkey instead of this.\n"
            "Hint: use importmulti to import more than one address.\n"
            "\nNote: If you import a non-standard raw script in hex form, outputs sending to it will be treated\n"
            "as change, and not show up in many RPCs.\n"
            "Note: This command is only compatible with legacy wallets. Use \"importdescriptors\" for descriptor wallets.\n",
        {
            {"address", Type::STR, RPCArg::Optional::REQUIRED, "The Vorlent address (or hex-encoded script)"},
            {"label", Type::STR, RPCArg::Default{""}, "An optional label"},
            {"rescan", Type::BOOL, RPCArg::Default{true}, IMPORT_RESCAN_HELP},
            {"p2sh", Type::BOOL, RPCArg::Default{false}, "Add the P2SH version of the script as well"},
        },
        RPCResult{RType::JSON_NULL, "", ""},
        RPCExamples{"\nImport an address with rescan\n" + HelpExampleCli("importaddress", "\"myaddress\"") +
                    "\nImport using a label without rescan\n" + HelpExampleCli("importaddress", "\"myaddress\" \"testing\" false") +
                    "\nAs a JSON-RPC call\n" + HelpExampleRpc("importaddress", "\"myaddress\", \"testing\", false")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // Holds the wallet for the length of the call, rescan included. There is no unlock
            // check in this handler, since watching an address stores no secret.
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            CWallet& wallet{*pwallet};
            EnsureLegacyScriptPubKeyMan(wallet, /*create=*/true);

            const std::string label{LabelFromValue(request.params[1])};
            const bool rescan{ImportFlagOr(request.params[2], true)};
            WalletRescanReserver reserver{wallet};
            // Reserved before the wallet mutex is taken, and before the address is parsed. A busy
            // wallet or a pruned node is thus reported ahead of a malformed address.
            if (rescan) ReserveImportRescan(wallet, reserver);
            const bool p2sh{ImportFlagOr(request.params[3], false)};
            {
                ImportWalletLock lock{wallet.m_wallet_mutex};
                const std::string& text{request.params[0].get_str()};
                // The text is tried as an address first and as hex only if that fails, so a string
                // that decodes as a valid address is never read as a raw script.
                const CTxDestination dest{DecodeDestination(text)};
                if (IsValidDestination(dest)) {
                    // An address holds just a hash or a witness program, not the script behind it,
                    // so there is nothing from which a P2SH version could be built.
                    if (p2sh) throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, "Cannot use the p2sh flag with an address - use a script instead");
                    // Bech32m is the encoding of witness version 1 and later, taproot among them,
                    // and the legacy key manager takes none of these. The test comes before
                    // MarkDirty and the batch, so a refused address changes nothing.
                    if (OutputTypeFromDestination(dest) == OutputType::BECH32M) {
                        throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, "Bech32m addresses cannot be imported into legacy wallets");
                    }
                    wallet.MarkDirty();
                    WalletBatch batch{wallet.GetDatabase()};
                    // An address tells how an output looks but not how to spend it, so the output
                    // script is stored without solving data.
                    ImportWatchedOrThrow(wallet, batch, label, {GetScriptForDestination(dest)}, /*have_solving_data=*/false);
                } else if (IsHex(text)) {
                    const std::vector<unsigned char> bytes{ParseHex(text)};
                    const CScript script(bytes.begin(), bytes.end());
                    WalletBatch batch{wallet.GetDatabase()};
                    // The script is stored as a script in its own right before it is watched as an
                    // output, so that it is on hand as the redeem script when the P2SH form is
                    // watched as well.
                    ImportScriptsOrThrow(wallet, batch, {script}, /*timestamp=*/0);
                    std::set<CScript> watched{script};
                    // With p2sh set, one script S gives two watched outputs: those paying S
                    // directly and those paying the P2SH address of S. Without it the set holds S
                    // alone.
                    if (p2sh) watched.insert(GetScriptForDestination(ScriptHash(script)));
                    ImportWatchedOrThrow(wallet, batch, label, watched, /*have_solving_data=*/false);
                } else {
                    throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, "Invalid Vorlent address or script");
                }
            }
            // Reached after the mutex is released and the batch is closed. With rescan false the
            // call ends here, and earlier transactions stay unknown until a later scan.
            if (rescan) RescanAndResubmit(wallet, reserver);
            return UniValue{};
        }};
}

RPCHelpMan importpubkey()
{
    return RPCHelpMan{"importpubkey",
        "\nAdds a public key (in hex) that can be watched as if it were in your wallet but cannot be used to spend. Requires a new wallet backup.\n"
        "Hint: use importmulti to import more than one public key.\n" +
            ImportRescanNotes() +
            IMPORT_COMBO_NOTE,
        {
            {"pubkey", Type::STR, RPCArg::Optional::REQUIRED, "The hex-encoded public key"},
            {"label", Type::STR, RPCArg::Default{""}, "An optional label"},
            {"rescan", Type::BOOL, RPCArg::Default{true}, IMPORT_RESCAN_HELP},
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
            const bool rescan{ImportFlagOr(request.params[2], true)};
            WalletRescanReserver reserver{wallet};
            // As in importaddress, the slot is reserved before the key is parsed and before the
            // mutex is taken, so a refused rescan leaves the wallet as it was.
            if (rescan) ReserveImportRescan(wallet, reserver);
            const CPubKey pubkey{HexToPubKey(request.params[0].get_str())};
            {
                ImportWalletLock lock{wallet.m_wallet_mutex};
                std::set<CScript> scripts;
                // One public key can be paid in several ways, and each destination gives its own
                // output script. Collecting them in a set lets a single call watch them all under
                // the same label.
                for (const CTxDestination& dest : GetAllDestinationsForKey(pubkey)) scripts.insert(GetScriptForDestination(dest));
                wallet.MarkDirty();
                WalletBatch batch{wallet.GetDatabase()};
                // True because the public key itself is stored a few lines below within the same
                // locked block, so the outputs are solvable though not spendable.
                ImportWatchedOrThrow(wallet, batch, label, scripts, /*have_solving_data=*/true);
                const CKeyID id{pubkey.GetID()};
                // The key goes in by id with the map to look it up. It has no origin information,
                // stays out of the keypool and is not marked internal, so it will not be handed
                // out as a new address. Its write is separate from the one above: if it is
                // refused, the call throws with the output scripts already written.
                if (!wallet.ImportPubKeys(batch, {id}, {{id, pubkey}}, /*key_origins=*/{}, /*add_keypool=*/false, /*internal=*/false, /*timestamp=*/1)) {
                    throw WalletWriteRefusal("Error adding address to wallet", wallet, batch.LastError());
                }
            }
            if (rescan) RescanAndResubmit(wallet, reserver);
            return UniValue{};
        }};
}

// Adds one confirmed transaction on the strength of a merkle proof instead of a scan. The checks
// run from the proof outwards: the proof has to match its own header, the header's block has to
// lie in the wallet's chain, the transaction has to be among the proof's matches, and it has to
// concern the wallet. Only then is it stored with its block hash, height and position.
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
            // Only the witness-aware encoding is accepted. In it a transaction without inputs is
            // ambiguous, because its zero input count looks like the marker of the extended
            // format, which is why the error mentions inputs.
            if (!DecodeHexTx(mtx, request.params[0].get_str(), /*try_no_witness=*/false, /*try_witness=*/true)) {
                throw JSONRPCError(RPC_ERR_DESERIALIZATION, "TX decode failed. Make sure the tx has at least one input.");
            }
            // Taken now because `mtx` is moved from further down. The hash leaves out witness
            // data, as the block's merkle tree does, so it can be compared with the proof's
            // matches.
            const uint256 txid{mtx.GetHash()};

            DataStream proof_stream{ParseHexV(request.params[1], "proof")};
            CMerkleBlock merkle_block;
            // Reads the block header and the partial merkle tree. Bytes that end too early make
            // the stream throw, so the checks below work on a fully read proof.
            proof_stream >> merkle_block;

            std::vector<uint256> matches;
            std::vector<unsigned int> positions;
            // ExtractMatches rebuilds the root from the partial tree and fills both vectors in
            // step. Comparing that root with the header's binds the matches to this block; until
            // the comparison holds, neither vector may be used.
            if (merkle_block.txn.ExtractMatches(matches, positions) != merkle_block.header.hashMerkleRoot) {
                throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, "Something wrong with merkleblock");
            }

            if (wallet.m_chain_sync_stopped) {
                // Its last processed block would be older than the proof's.
                WalletRescanReserver reserver{wallet};
                // No scan is started by this call; the slot is needed just to bring a stopped
                // wallet up to date. The reserver lives in this block and is gone before the mutex
                // is taken below.
                if (!reserver.reserve()) throw JSONRPCError(RPC_ERR_WALLET, "Wallet is currently rescanning. Abort existing rescan or wait.");
                EnsureWalletFollowsChain(wallet, reserver);
            }
            ImportWalletLock lock{wallet.m_wallet_mutex};
            int height;
            // Looks for the proof's block among the ancestors of the wallet's last processed block
            // and fills in its height. A block on an abandoned branch, or one the wallet has not
            // reached yet, is refused, since the wallet could not place the transaction in its own
            // view of the chain.
            if (!wallet.chain().findAncestorByHash(wallet.m_last_block_processed_hash, merkle_block.header.GetHash(), interfaces::FoundBlock().height(height))) {
                throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, "Block not found in chain");
            }
            const auto match{std::find(matches.begin(), matches.end(), txid)};
            if (match == matches.end()) throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, "Transaction given doesn't exist in proof");
            // The two vectors run parallel, so the offset in one is valid in the other. With
            // positions {4, 9} and the transaction found as the second match, the offset is 1 and
            // the index in the block is 9.
            const unsigned int index{positions[match - matches.begin()]};

            const CTransactionRef tx{MakeTransactionRef(std::move(mtx))};
            // Tested before storing, so a transaction that pays none of the wallet's scripts is
            // rejected. The address or script has to be imported beforehand, otherwise even a
            // valid proof fails here.
            if (!wallet.IsMine(*tx)) throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, "No addresses in wallet correspond to included transaction");
            // The confirmed state is built from the proof's block hash, the height found in the
            // wallet's chain and the position from the merkle tree, the same three facts a scan
            // would have supplied.
            if (!wallet.AddToWallet(tx, TxStateConfirmed{merkle_block.header.GetHash(), height, static_cast<int>(index)})) {
                throw JSONRPCError(RPC_ERR_WALLET, strprintf("Error: Wallet %s could not store the transaction (%s)", wallet.GetDisplayName(),
                                                             WriteFailureCause(wallet.LastWriteError())));
            }
            // The wallet's spenders of its outputs count them as their own inputs again.
            wallet.MarkDirty();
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
            // A vector with a single entry, because RemoveTxs takes a list. ParseHashV throws on
            // text that is not a full-length hash, so a malformed id does not reach the wallet.
            std::vector<uint256> txids{ParseHashV(request.params[0], "txid")};
            // The result carries either success or a message. RPC errors use the message's
            // `original`, the untranslated text, so that clients see the same wording whatever the
            // node's language.
            if (const util::Result<void> removed{wallet.RemoveTxs(txids)}; !removed) {
                throw JSONRPCError(RPC_ERR_WALLET, util::ResultErrorString(removed).original);
            }
            return UniValue{};
        }};
}
// Works out what is needed to spend `script`, descending from P2SH to redeem script and from P2WSH
// to witness script. It returns "" when the script is understood and a short reason when it cannot
// be solved, which the caller turns into a warning; forbidden nesting throws instead. Along the
// way it collects in the bundle the scripts to store and the keys involved. For P2SH-P2WSH
// multisig it runs three times: TOP, INSIDE_P2SH, INSIDE_P2WSH.
std::string RecurseImportData(const CScript& script, ImportBundle& bundle, ScriptContext script_ctx)
{
    std::vector<std::vector<unsigned char>> solutions;
    switch (Solver(script, solutions)) {
    case TxoutType::PUBKEY: {
        const CPubKey pubkey(solutions[0]);
        // False marks a key whose public key stands in the script itself, so the user need not
        // supply it. The hash cases below store true, because a hash alone does not reveal the
        // key.
        bundle.used_keys.emplace(pubkey.GetID(), false);
        return "";
    }
    case TxoutType::PUBKEYHASH:
        bundle.used_keys[CKeyID(uint160(solutions[0]))] = true;
        return "";
    case TxoutType::SCRIPTHASH: {
        if (script_ctx == ScriptContext::INSIDE_P2SH) throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, "Trying to nest P2SH inside another P2SH");
        if (script_ctx == ScriptContext::INSIDE_P2WSH) throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, "Trying to nest P2SH inside a P2WSH");
        // Both nested contexts have been refused above, so just the top level is expected. The
        // check makes a context added to the enum later fail here instead of being handled as a
        // top-level script.
        CHECK_NONFATAL(script_ctx == ScriptContext::TOP);
        // Takes the redeem script out of the bundle, leaving it empty. GatherScriptPubKeyRequest
        // relies on this: a redeem script still present afterwards was not needed, and the user is
        // warned about it.
        const std::optional<CScript> redeem{std::exchange(bundle.redeem_script, std::nullopt)};
        if (!redeem) return "missing redeemscript";
        // The first solution of a P2SH output is the hash of its redeem script. A mismatch returns
        // before the script is added, so a wrong script is not stored.
        if (CScriptID(*redeem) != CScriptID(uint160(solutions[0]))) return "redeemScript does not match the scriptPubKey";
        bundle.import_scripts.insert(*redeem);
        return RecurseImportData(*redeem, bundle, ScriptContext::INSIDE_P2SH);
    }
    case TxoutType::MULTISIG:
        // The first and last solutions are the required and total key counts, and the keys lie
        // between them. For 2-of-3 there are five entries, and i takes the values 1, 2 and 3.
        // Writing `i + 1 < size` instead of `i < size - 1` avoids wrapping the unsigned size at
        // zero.
        for (size_t i{1}; i + 1 < solutions.size(); ++i) {
            const CPubKey pubkey(solutions[i]);
            bundle.used_keys.emplace(pubkey.GetID(), false);
        }
        return "";
    case TxoutType::NULLDATA:
        return "unspendable script";
    case TxoutType::WITNESS_V0_SCRIPTHASH: {
        if (script_ctx == ScriptContext::INSIDE_P2WSH) throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, "Trying to nest P2WSH inside another P2WSH");
        uint160 id;
        // A P2WSH program is the SHA256 of its script, while a CScriptID is RIPEMD160 over SHA256.
        // Hashing the 32-byte program once more with RIPEMD160 gives an id that can be compared
        // with that of the supplied witness script.
        CRIPEMD160().Write(solutions[0].data(), solutions[0].size()).Finalize(id.begin());
        // Consumed in the same way as the redeem script, so a witness script left in the bundle
        // later counts as unused.
        const std::optional<CScript> witness{std::exchange(bundle.witness_script, std::nullopt)};
        if (!witness) return "missing witnessscript";
        if (CScriptID(*witness) != CScriptID(id)) return "witnessScript does not match the scriptPubKey or redeemScript";
        // At the top level the output script itself is stored too. Inside P2SH this is not needed,
        // because the same script was already inserted as the redeem script one call earlier.
        if (script_ctx == ScriptContext::TOP) bundle.import_scripts.insert(script);
        bundle.import_scripts.insert(*witness);
        return RecurseImportData(*witness, bundle, ScriptContext::INSIDE_P2WSH);
    }
    case TxoutType::WITNESS_V0_KEYHASH:
        if (script_ctx == ScriptContext::INSIDE_P2WSH) throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, "Trying to nest P2WPKH inside P2WSH");
        // The program holds only the key's hash, so the public or private key has to come with the
        // request; otherwise the caller falls back to a non-solvable import.
        bundle.used_keys[CKeyID(uint160(solutions[0]))] = true;
        if (script_ctx == ScriptContext::TOP) bundle.import_scripts.insert(script);
        return "";
    case TxoutType::NONSTANDARD:
    case TxoutType::ANCHOR:
    case TxoutType::WITNESS_V1_TAPROOT:
    case TxoutType::WITNESS_UNKNOWN:
        return "unrecognized script";
    } // no default case, so the compiler can warn about missing cases
    // Every case above returns, so this is reached only if Solver yields a value outside the enum.
    NONFATAL_UNREACHABLE();
}

namespace {
const std::string IMPORT_MISSING_KEYS_WARNING{"Some private keys are missing, outputs will be considered watchonly. If this is intentional, specify the watchonly flag."};
const std::string IMPORT_ALL_KEYS_WARNING{"All private keys are provided, outputs will be considered spendable. If this is intentional, do not specify the watchonly flag."};

/** Whether an object holds the key, null values included; false for anything but an object. */
bool ImportRequestHas(const UniValue& data, const std::string& key)
{
    if (!data.isObject()) return false;
    // The keys are searched because indexing an object gives null for a missing key as well as for
    // one set to null. Callers need the difference: an absent field gets its default, while one
    // present with null goes on to the type check.
    const std::vector<std::string>& keys{data.getKeys()};
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// An absent flag is false, but one that is present must be a boolean. Null or a number makes
// get_bool throw, which inside ImportOneRequest fails that request alone.
bool ImportRequestFlag(const UniValue& data, const std::string& key)
{
    return ImportRequestHas(data, key) ? data[key].get_bool() : false;
}

/** The bytes of a hex field; `what` names it in the error. */
CScript ImportScriptFromHexField(const std::string& text, const std::string& what)
{
    if (!IsHex(text)) throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, "Invalid " + what + " \"" + text + "\": must be hex string");
    const std::vector<unsigned char> bytes{ParseHex(text)};
    return CScript(bytes.begin(), bytes.end());
}

// Compares what the user declared with what the keys allow. Only the two mismatches warn, and
// neither stops the import: watchonly false with keys missing, and watchonly true with the keys
// complete.
void ImportWarnOnKeyCoverage(bool watch_only, bool spendable, UniValue& warnings)
{
    if (!watch_only && !spendable) warnings.push_back(IMPORT_MISSING_KEYS_WARNING);
    if (watch_only && spendable) warnings.push_back(IMPORT_ALL_KEYS_WARNING);
}
} // namespace

// Fills `out` from a request that names an output by script or address, and returns the warnings
// for the user. It reads the fields, then lets RecurseImportData determine which scripts and keys
// the output needs, and finally trims what was supplied to what is used. Malformed input throws; a
// well-formed output that cannot be solved is kept and imported without solving data. Nothing is
// written to the wallet here.
UniValue GatherScriptPubKeyRequest(const UniValue& data, ImportCollections& out)
{
    UniValue warnings{UniValue::VType::Array};
    const UniValue& spk{data["scriptPubKey"]};
    const bool is_script{spk.isStr()};
    // A string is taken as a hex script and an object as an address. Anything else, including an
    // object without "address", is refused before its contents are read.
    if (!is_script && !(spk.isObject() && ImportRequestHas(spk, "address"))) {
        throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "scriptPubKey must be string with script or JSON with address string");
    }
    const std::string& output{is_script ? spk.get_str() : spk["address"].get_str()};

    const std::string redeem_text{ImportRequestHas(data, "redeemscript") ? data["redeemscript"].get_str() : ""};
    const std::string witness_text{ImportRequestHas(data, "witnessscript") ? data["witnessscript"].get_str() : ""};
    const UniValue pubkey_texts{ImportRequestHas(data, "pubkeys") ? data["pubkeys"].get_array() : UniValue{UniValue::VType::Array}};
    const UniValue key_texts{ImportRequestHas(data, "keys") ? data["keys"].get_array() : UniValue{UniValue::VType::Array}};
    const bool internal{ImportRequestFlag(data, "internal")};
    const bool watch_only{ImportRequestFlag(data, "watchonly")};
    if (ImportRequestHas(data, "range")) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Range should not be specified for a non-descriptor import");

    CScript script;
    if (is_script) {
        if (!IsHex(output)) throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, "Invalid scriptPubKey \"" + output + "\"");
        const std::vector<unsigned char> bytes{ParseHex(output)};
        script = CScript(bytes.begin(), bytes.end());
        CTxDestination dest;
        // A script with no address form cannot be shown as an incoming payment to an address, so
        // it is accepted only when the request marks it as internal.
        if (!ExtractDestination(script, dest) && !internal) {
            throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Internal must be set to true for nonstandard scriptPubKey imports.");
        }
    } else {
        const CTxDestination dest{DecodeDestination(output)};
        if (!IsValidDestination(dest)) throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, "Invalid address \"" + output + "\"");
        if (OutputTypeFromDestination(dest) == OutputType::BECH32M) {
            throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, "Bech32m addresses cannot be imported into legacy wallets");
        }
        script = GetScriptForDestination(dest);
    }
    out.script_pub_keys.insert(script);

    ImportBundle& bundle{out.bundle};
    // An empty string counts as not given, so an explicit "" for either script behaves like
    // leaving the field out and raises no hex error.
    if (!redeem_text.empty()) bundle.redeem_script = ImportScriptFromHexField(redeem_text, "redeem script");
    if (!witness_text.empty()) bundle.witness_script = ImportScriptFromHexField(witness_text, "witness script");
    for (size_t i{0}; i < pubkey_texts.size(); ++i) {
        const CPubKey pubkey{HexToPubKey(pubkey_texts[i].get_str())};
        out.pubkey_map.emplace(pubkey.GetID(), pubkey);
        // Keeps the order in which the caller listed the keys, which the map, sorted by key id,
        // loses. The public keys are later written in the order of this list.
        out.ordered_pubkeys.push_back(pubkey.GetID());
    }
    for (size_t i{0}; i < key_texts.size(); ++i) {
        const CKey key{DecodeSecret(key_texts[i].get_str())};
        if (!key.IsValid()) throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, "Invalid private key encoding");
        const CKeyID id{key.GetPubKey().GetID()};
        // The private key makes its public key redundant.
        out.pubkey_map.erase(id);
        // A key listed twice changes nothing the second time, because emplace leaves an existing
        // entry alone.
        out.privkey_map.emplace(id, key);
    }

    // False when the request gives nothing beyond the output itself. That is a plain watch
    // request, so it returns at once and is not warned about being unsolvable.
    out.have_solving_data = bundle.redeem_script || bundle.witness_script || !out.pubkey_map.empty() || !out.privkey_map.empty();
    if (!out.have_solving_data) return warnings;

    std::string error{RecurseImportData(script, bundle, ScriptContext::TOP)};
    // Judged on the keys the script uses, not on those supplied, so unrelated private keys do not
    // make an output spendable. It has to be computed before the error branch below, which resets
    // the bundle.
    const bool spendable{std::all_of(bundle.used_keys.begin(), bundle.used_keys.end(), [&](const auto& used) { return out.privkey_map.count(used.first) > 0; })};
    ImportWarnOnKeyCoverage(watch_only, spendable, warnings);
    if (error.empty()) {
        for (const auto& [id, required] : bundle.used_keys) {
            // Only keys known by hash are required. A P2PKH output sent with nothing but a redeem
            // script has one required id and no key for it, so it ends up non-solvable; a multisig
            // script without extra keys passes, since its public keys are in the script.
            if (required && !out.pubkey_map.count(id) && !out.privkey_map.count(id)) error = "some required keys are missing";
        }
    }
    if (!error.empty()) {
        warnings.push_back("Importing as non-solvable: " + error + ". If this is intentional, don't provide any keys, pubkeys, witnessscript, or redeemscript.");
        // Drops the collected scripts and keys so that no half-understood data is stored. The
        // output script stays in `script_pub_keys`, so the request can still succeed and watch it.
        bundle = ImportBundle{};
        out.pubkey_map.clear();
        out.privkey_map.clear();
        out.have_solving_data = false;
        return warnings;
    }
    // RecurseImportData empties each of these fields when it uses the script. One that is still
    // set was supplied for an output that has no place for it, so it is reported and not stored.
    if (bundle.redeem_script) warnings.push_back("Ignoring redeemscript as this is not a P2SH script.");
    if (bundle.witness_script) warnings.push_back("Ignoring witnessscript as this is not a (P2SH-)P2WSH script.");
    // The iterator advances by hand because erase returns the next valid position; a `++it` in the
    // loop header would use an erased iterator. Private keys stay whether or not they are
    // required, since any key the script uses helps to sign.
    for (auto it{out.privkey_map.begin()}; it != out.privkey_map.end();) {
        if (bundle.used_keys.count(it->first)) {
            ++it;
            continue;
        }
        warnings.push_back("Ignoring irrelevant private key.");
        it = out.privkey_map.erase(it);
    }
    for (auto it{out.pubkey_map.begin()}; it != out.pubkey_map.end();) {
        const auto used{bundle.used_keys.find(it->first)};
        // Stricter than the test for private keys: a public key is kept only if the script knows
        // it by hash. For a multisig output, a listed key that is already in the script is dropped
        // with the warning below, because storing it would add nothing.
        if (used != bundle.used_keys.end() && used->second) {
            ++it;
            continue;
        }
        warnings.push_back("Ignoring public key \"" + HexStr(it->first) + "\" as it doesn't appear inside P2PKH or P2WPKH.");
        it = out.pubkey_map.erase(it);
    }
    return warnings;
}

// Fills `out` from a descriptor by expanding it at each position of its range and gathering the
// scripts, keys and origins it yields; separate private keys are then matched against the result.
// The `interrupted` callback may be empty, in which case the expansion runs to its end. Like its
// counterpart for output scripts, it only collects and leaves the writing to
// WriteImportCollections.
UniValue GatherDescriptorRequest(const UniValue& data, ImportCollections& out, const std::function<bool()>& interrupted)
{
    UniValue warnings{UniValue::VType::Array};
    FlatSigningProvider parsed_keys;
    std::string error;
    // The checksum is mandatory, so a mistyped descriptor is refused instead of importing other
    // addresses. Private keys written inside the descriptor land in `parsed_keys`, from which the
    // loop below derives the ones for each position.
    const std::unique_ptr<Descriptor> desc{Parse(data["desc"].get_str(), parsed_keys, error, /*require_checksum=*/true)};
    if (!desc) throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, error);
    if (desc->GetOutputType() == OutputType::BECH32M) {
        throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, "Bech32m descriptors cannot be imported into legacy wallets");
    }
    out.have_solving_data = desc->IsSolvable();
    const bool watch_only{ImportRequestFlag(data, "watchonly")};

    // Both bounds start at 0, so a descriptor without a range goes through the loop exactly once,
    // at position 0.
    int64_t range_start{0};
    int64_t range_end{0};
    if (!desc->IsRange() && ImportRequestHas(data, "range")) {
        throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Range should not be specified for an un-ranged descriptor");
    }
    if (desc->IsRange()) {
        if (!ImportRequestHas(data, "range")) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Descriptor is ranged, please specify the range");
        std::tie(range_start, range_end) = ParseImportDescriptorRange(data["range"]);
    }
    const UniValue key_texts{ImportRequestHas(data, "keys") ? data["keys"].get_array() : UniValue{UniValue::VType::Array}};

    // The end is inclusive: a range of 0 to 2 expands positions 0, 1 and 2. The 64-bit counter can
    // step past an end of 2147483647, where a 32-bit one would overflow.
    for (int64_t i{range_start}; i <= range_end; ++i) {
        // Nothing is written before the whole range is read: a shutdown ends it with nothing stored.
        if (interrupted && interrupted()) {
            throw ImportInterrupted(strprintf("Shutting down: the import of descriptor %s was interrupted, and nothing of it was stored", desc->ToString()));
        }
        FlatSigningProvider expanded;
        std::vector<CScript> scripts;
        if (!desc->Expand(static_cast<int>(i), parsed_keys, scripts, expanded)) continue;
        out.script_pub_keys.insert(scripts.begin(), scripts.end());
        // The provider is new on each pass, so just this position's keys are appended and the keys
        // of position 4 come before those of position 5. The map cannot give that order, as it is
        // sorted by key id.
        for (const auto& [id, pubkey] : expanded.pubkeys) out.ordered_pubkeys.push_back(id);
        for (const auto& [id, script] : expanded.scripts) out.bundle.import_scripts.insert(script);
        // Runs after the public expansion and adds the private keys that can be derived from the
        // parsed ones. Without any in the descriptor, `expanded.keys` contributes nothing and the
        // outputs stay watch-only unless "keys" supplies them.
        desc->ExpandPrivate(static_cast<int>(i), parsed_keys, expanded);
        out.pubkey_map.insert(expanded.pubkeys.begin(), expanded.pubkeys.end());
        out.privkey_map.insert(expanded.keys.begin(), expanded.keys.end());
        out.bundle.key_origins.insert(expanded.origins.begin(), expanded.origins.end());
    }
    for (size_t i{0}; i < key_texts.size(); ++i) {
        const CKey key{DecodeSecret(key_texts[i].get_str())};
        if (!key.IsValid()) throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, "Invalid private key encoding");
        const CKeyID id{key.GetPubKey().GetID()};
        // Runs after the loop because only then are the public keys of the whole range known. A
        // private key that matches none of them is reported and dropped.
        if (!out.pubkey_map.count(id)) {
            warnings.push_back("Ignoring irrelevant private key.");
        } else {
            out.privkey_map.emplace(id, key);
        }
    }
    // A generic lambda, because it is applied to two maps with different values. Both are keyed by
    // key id, which is all it looks at.
    const auto has_private{[&](const auto& entry) { return out.privkey_map.count(entry.first) > 0; }};
    // Origins are checked along with the public keys, so a key known just by its origin entry also
    // needs its private half before the import counts as spendable.
    const bool spendable{std::all_of(out.pubkey_map.begin(), out.pubkey_map.end(), has_private) &&
                         std::all_of(out.bundle.key_origins.begin(), out.bundle.key_origins.end(), has_private)};
    ImportWarnOnKeyCoverage(watch_only, spendable, warnings);
    return warnings;
}

namespace {
//! Records a request writes between two looks at a shutdown: a range of a million positions
//! takes minutes to write, a slice a fraction of a second.
constexpr size_t IMPORT_WRITE_SLICE{100};

/** The sliced writes of one request, in their order, and what of it they stored: the part a
 *  shutdown between two slices names. */
class SlicedWrites
{
public:
    // The callback must hold a function: Write calls it without testing for an empty one.
    explicit SlicedWrites(std::function<bool()> interrupted) : m_interrupted{std::move(interrupted)} {}

    /** Writes the collection (`what` names its records) in slices of IMPORT_WRITE_SLICE by
     *  `write`, false once it refuses one; between slices a shutdown ends it with an
     *  ImportInterrupted that says what was stored, the slices before it kept. */
    template <typename Collection, typename WriteSlice>
    bool Write(const Collection& all, std::string_view what, WriteSlice write)
    {
        Collection slice;
        size_t written{0};
        for (auto it{all.begin()}; it != all.end();) {
            slice.clear();
            // The two-argument insert exists for sets, maps and vectors alike, which lets one
            // template serve all the collections. With the end as position it appends to a vector
            // and is a cheap hint for sorted containers, and the source order is kept.
            for (size_t n{0}; n < IMPORT_WRITE_SLICE && it != all.end(); ++n, ++it) slice.insert(slice.end(), *it);
            // Returns before `written` and `m_whole` are updated, so a refused slice is not
            // counted as stored. The caller still has the batch and can ask it for the cause.
            if (!write(slice)) return false;
            written += slice.size();
            // Not asked after the last slice, since by then the collection is complete. With 250
            // records the slices are 100, 100 and 50, and a shutdown can end the work after 100 or
            // after 200.
            if (it != all.end() && m_interrupted()) {
                throw ImportInterrupted("Shutting down: the writes of the request were interrupted, and only part of it was stored",
                                        StoredWith(strprintf("%d of its %d %s", written, all.size(), what)));
            }
        }
        // Remembered for the message of a later interruption. Empty collections are left out, so
        // the text does not list things like "its 0 scripts".
        if (!all.empty()) m_whole.push_back(strprintf("its %d %s", all.size(), what));
        return true;
    }

private:
    //! The collections written whole, then the part given.
    std::string StoredWith(const std::string& part) const
    {
        std::string text;
        for (const std::string& whole : m_whole) text += whole + ", ";
        // Replaces the last ", " with " and ". With 3 scripts and 2 private keys done and a stop
        // among the origins, the text reads "its 3 scripts, its 2 private keys and 100 of its 250
        // key origins".
        if (!text.empty()) text.replace(text.size() - 2, 2, " and ");
        return text + part;
    }

    // Asked between slices only, so a slice that has begun is finished.
    std::function<bool()> m_interrupted;
    // Holds finished phrases in the order of writing. One SlicedWrites therefore has to serve a
    // whole request: a new one per collection would forget what was stored before.
    std::vector<std::string> m_whole;
};

/** How one request's records are written. */
struct ImportWriteOptions {
    // Passed along with the output scripts alone, and applied only when `internal` is false.
    std::string label;
    // Whether the public keys join the keypool. ImportOneRequest accepts this just for wallets
    // with private keys disabled.
    bool keypool;
    bool internal;
    // Creation time given to the stored records. ImportMultiRequests raises it to at least 1
    // before it gets here.
    int64_t timestamp;
};

/** Writes what a request gathered, in slices: its scripts, private keys, key origins, public
 *  keys and output scripts. A refused write is a -1 naming the wallet and the cause; a shutdown
 *  between slices an ImportInterrupted that says what was stored. */
void WriteImportCollections(CWallet& wallet, const ImportCollections& in, const ImportWriteOptions& options) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex)
{
    // One batch serves all the writes, so its last error belongs to whichever collection was
    // refused.
    WalletBatch batch{wallet.GetDatabase()};
    SlicedWrites writes{[&wallet] { return wallet.chain().shutdownRequested(); }};
    const int64_t timestamp{options.timestamp};
    try {
        if (!writes.Write(in.bundle.import_scripts, "scripts", [&](const std::set<CScript>& scripts) { return wallet.ImportScripts(batch, scripts, timestamp); })) {
            throw WalletWriteRefusal("Error adding script to wallet", wallet, batch.LastError());
        }
        if (!writes.Write(in.privkey_map, "private keys", [&](const std::map<CKeyID, CKey>& keys) { return wallet.ImportPrivKeys(batch, keys, timestamp); })) {
            throw WalletWriteRefusal("Error adding key to wallet", wallet, batch.LastError());
        }
        // The origins first, then the keys, each in slices (the pubkey map is only looked up).
        const auto import_pubkeys{[&](const std::vector<CKeyID>& ids, const std::map<CKeyID, std::pair<CPubKey, KeyOriginInfo>>& origins) {
            // Shared by the two calls below, one passing no ids and the other no origins, so that
            // both kinds of record are sliced separately yet stored with the same options.
            return wallet.ImportPubKeys(batch, ids, in.pubkey_map, origins, options.keypool, options.internal, timestamp);
        }};
        // The `||` stops at the first refusal, so no public key is written once an origin has
        // failed, and both cases give the same message.
        if (!writes.Write(in.bundle.key_origins, "key origins", [&](const auto& origins) { return import_pubkeys({}, origins); }) ||
            !writes.Write(in.ordered_pubkeys, "public keys", [&](const std::vector<CKeyID>& ids) { return import_pubkeys(ids, {}); })) {
            throw WalletWriteRefusal("Error adding address to wallet", wallet, batch.LastError());
        }
        if (!writes.Write(in.script_pub_keys, "output scripts", [&](const std::set<CScript>& scripts) {
                return wallet.ImportScriptPubKeys(batch, options.label, scripts, in.have_solving_data, /*apply_label=*/!options.internal, timestamp);
            })) {
            throw WalletWriteRefusal("Error adding address to wallet", wallet, batch.LastError());
        }
    } catch (const ImportInterrupted&) {
        // Passed on untouched, because it carries the account of what was stored. The handler
        // below would reduce it to a plain error for one request, and the batch would carry on
        // during a shutdown.
        throw;
    } catch (const std::exception& e) {
        // A write the wallet's file refused is no field missing from the request.
        throw JSONRPCError(RPC_ERR_MISC, e.what());
    }
}

/** One request, imported on its own under the wallet's lock: its result object, never a throw. */
UniValue ImportOneRequest(CWallet& wallet, const UniValue& data, int64_t timestamp) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex)
{
    UniValue result{UniValue::VType::Object};
    UniValue warnings{UniValue::VType::Array};
    try {
        // Read inside the try, so a flag of the wrong type fails this request and leaves the
        // others in the batch unaffected.
        const bool internal{ImportRequestFlag(data, "internal")};
        if (internal && ImportRequestHas(data, "label")) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Internal addresses should not have a label");
        const std::string label{LabelFromValue(data["label"])};
        const bool keypool{ImportRequestFlag(data, "keypool")};
        const bool keys_disabled{wallet.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)};
        if (keypool && !keys_disabled) {
            throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Keys can only be imported to the keypool when private keys are disabled");
        }

        ImportCollections in;
        const bool has_spk{ImportRequestHas(data, "scriptPubKey")};
        const bool has_desc{ImportRequestHas(data, "desc")};
        // The two forms exclude each other, since each gather function fills the collections on
        // its own terms and the output would otherwise be defined twice.
        if (has_spk && has_desc) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Both a descriptor and a scriptPubKey should not be provided.");
        if (has_spk) {
            warnings = GatherScriptPubKeyRequest(data, in);
        } else if (has_desc) {
            warnings = GatherDescriptorRequest(data, in, [&wallet] { return wallet.chain().shutdownRequested(); });
        } else {
            throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Either a descriptor or scriptPubKey must be provided.");
        }

        // Checked after gathering, because private keys may come from inside a descriptor as well
        // as from the "keys" field, and both end up in this map.
        if (keys_disabled && !in.privkey_map.empty()) {
            throw JSONRPCError(RPC_ERR_WALLET, "Cannot import private keys to a wallet with private keys disabled");
        }
        // Nothing is written before every output script has been checked.
        for (const CScript& script : in.script_pub_keys) {
            // Tests the spendable bit alone, so an output the wallet merely watches can be
            // imported again, for instance to add its keys. A single spendable script refuses the
            // whole request, even if it is one position of a long range.
            if (wallet.IsMine(script) & ISMINE_SPENDABLE) {
                throw JSONRPCError(RPC_ERR_WALLET, "The wallet already contains the private key for this address or script (\"" + HexStr(script) + "\")");
            }
        }
        wallet.MarkDirty();
        WriteImportCollections(wallet, in, {.label = label, .keypool = keypool, .internal = internal, .timestamp = timestamp});
        result.pushKV("success", true);
    } catch (const UniValue& error) {
        // JSONRPCError values are thrown as UniValue, so they arrive here and become this
        // request's error with code and message intact.
        result.pushKV("success", false);
        result.pushKV("error", error);
    } catch (const ImportInterrupted&) {
        throw;
    } catch (...) {
        // What is left is mostly the type errors of the JSON getters, such as a number where a
        // string is expected or null for a flag, and they share one general message.
        result.pushKV("success", false);
        result.pushKV("error", JSONRPCError(RPC_ERR_MISC, "Missing required fields"));
    }
    // Added on failure too: if gathering succeeded and a later check refused the request, the
    // warnings collected until then are still shown beside the error.
    PushWarnings(warnings, result);
    return result;
}
} // namespace

namespace {
/** Every request imported under the wallet's lock, in order; a shutdown ends the call between
 *  requests or inside one, those before it stored. A rescan is wanted when `rescan` is set and
 *  a request succeeded; its start is the earliest timestamp, failed requests' included. */
ImportedRequests ImportMultiRequests(CWallet& wallet, const UniValue& requests, bool rescan)
{
    ImportedRequests imported;
    ImportWalletLock lock{wallet.m_wallet_mutex};
    // A batch of watch-only requests alone needs no private keys.
    for (size_t i{0}; i < requests.size(); ++i) {
        // One request that is not watch-only is enough to demand an unlocked wallet, so the search
        // stops there. On a locked wallet a batch of two watch-only requests passes, and adding a
        // third without the flag refuses the whole call before anything is stored.
        if (!ImportRequestHas(requests[i], "watchonly") || !requests[i]["watchonly"].get_bool()) {
            EnsureWalletIsUnlocked(wallet);
            break;
        }
    }
    // Seeds both times from the wallet's last processed block: `lowest` with its own time, as the
    // upper bound for the rescan start, and `now` with its median time past, which
    // ImportTimestampFromRequest receives as the current time.
    CheckNonFatal(wallet.chain().findBlock(wallet.m_last_block_processed_hash, interfaces::FoundBlock().time(imported.lowest).mtpTime(imported.now)),
                  __FILE__, __LINE__, __func__,
                  "pwallet->chain().findBlock(pwallet->GetLastBlockHash(), FoundBlock().time(nLowestTimestamp).mtpTime(now))");
    // Every timestamp is read before anything is imported.
    std::vector<int64_t> timestamps;
    // Outside the per-request try, so a missing or malformed timestamp fails the call as a whole.
    // Doing this in a pass of its own means that a bad last entry is found before the first one is
    // stored.
    for (size_t i{0}; i < requests.size(); ++i) timestamps.push_back(ImportTimestampFromRequest(requests[i], imported.now));
    for (size_t i{0}; i < requests.size(); ++i) {
        // Zero and negative times become 1; a time of 1455191478 stays as it is. The raised value
        // is used both for the stored records and for the start of the rescan.
        const int64_t timestamp{std::max<int64_t>(timestamps[i], 1)};
        // Looked at before each request, so a shutdown noticed here falls between requests, and
        // the responses so far tell which ones were done.
        if (wallet.chain().shutdownRequested()) ThrowImportInterrupted("Shutting down: the import was interrupted", imported.response, requests.size());
        UniValue result;
        try {
            result = ImportOneRequest(wallet, requests[i], timestamp);
        } catch (const ImportInterrupted& e) {
            // The interruption hit inside a request, so the part of it that was stored is reported
            // along with the finished requests before it.
            ThrowImportInterrupted(e.what(), imported.response, requests.size(), e.stored_part);
        }
        // One entry per request, failures included and in the same order, so the caller can match
        // results to requests by index.
        imported.response.push_back(result);
        if (!rescan) continue;
        if (result["success"].get_bool()) imported.rescan = true;
        // Takes the smaller time: with a block time of 1700000000 and requests at 1455191480 and
        // 1455191478, the rescan starts from 1455191478.
        imported.lowest = std::min(imported.lowest, timestamp);
    }
    return imported;
}
} // namespace

RPCHelpMan importmulti()
{
    return RPCHelpMan{"importmulti",
        "\nImport addresses/scripts (with private or public keys, redeem script (P2SH)), optionally rescanning the blockchain from the earliest creation time of the imported scripts. Requires a new wallet backup.\n"
        "If an address/script is imported without all of the private keys required to spend from that address, it will be watchonly. The 'watchonly' option must be set to true in this case or a warning will be returned.\n"
        "Conversely, if all the private keys are provided and the address/script is spendable, the watchonly option must be set to false, or a warning will be returned.\n"
        "\nNote: This call can take over an hour to complete if rescan is true, during that time, other rpc calls\n"
        "may report that the imported keys, addresses or scripts exist but related transactions are still missing.\n"
        "The rescan parameter can be set to false if the key was never used to create transactions. If it is set to false,\n"
        "but the key was used to create transactions, rescanblockchain needs to be called with the appropriate block range.\n"
        "Note: Use \"getwalletinfo\" to query the scanning progress.\n"
        "Note: This command is only compatible with legacy wallets. Use \"importdescriptors\" for descriptor wallets.\n",
        {
            {"requests", Type::ARR, RPCArg::Optional::REQUIRED, "Data to be imported",
                {
                    {"", Type::OBJ, RPCArg::Optional::OMITTABLE, "",
                        {
                            {"desc", Type::STR, RPCArg::Optional::OMITTABLE, "Descriptor to import. If using descriptor, do not also provide address/scriptPubKey, scripts, or pubkeys"},
                            {"scriptPubKey", Type::STR, RPCArg::Optional::REQUIRED, "Type of scriptPubKey (string for script, json for address). Should not be provided if using a descriptor",
                                RPCArgOptions{.type_texts = {"\"<script>\" | { \"address\":\"<address>\" }", "string / json"}}},
                            {"timestamp", Type::NUM, RPCArg::Optional::REQUIRED, "Creation time of the key expressed in " + UNIX_EPOCH_TIME + ",\n"
                                "or the string \"now\" to substitute the current synced blockchain time. The timestamp of the oldest\n"
                                "key will determine how far back blockchain rescans need to begin for missing wallet transactions.\n"
                                "\"now\" can be specified to bypass scanning, for keys which are known to never have been used, and\n"
                                "0 can be specified to scan the entire blockchain. Blocks up to 2 hours before the earliest key\n"
                                "creation time of all keys being imported by the importmulti call will be scanned.",
                                RPCArgOptions{.type_texts = {"timestamp | \"now\"", "integer / string"}}},
                            {"redeemscript", Type::STR, RPCArg::Optional::OMITTABLE, "Allowed only if the scriptPubKey is a P2SH or P2SH-P2WSH address/scriptPubKey"},
                            {"witnessscript", Type::STR, RPCArg::Optional::OMITTABLE, "Allowed only if the scriptPubKey is a P2SH-P2WSH or P2WSH address/scriptPubKey"},
                            {"pubkeys", Type::ARR, RPCArg::Default{UniValue::VType::Array}, "Array of strings giving pubkeys to import. They must occur in P2PKH or P2WPKH scripts. They are not required when the private key is also provided (see the \"keys\" argument).",
                                {
                                    {"pubKey", Type::STR, RPCArg::Optional::OMITTABLE, ""},
                                }},
                            {"keys", Type::ARR, RPCArg::Default{UniValue::VType::Array}, "Array of strings giving private keys to import. The corresponding public keys must occur in the output or redeemscript.",
                                {
                                    {"key", Type::STR, RPCArg::Optional::OMITTABLE, ""},
                                }},
                            {"range", Type::RANGE, RPCArg::Optional::OMITTABLE, "If a ranged descriptor is used, this specifies the end or the range (in the form [begin,end]) to import"},
                            {"internal", Type::BOOL, RPCArg::Default{false}, "Stating whether matching outputs should be treated as not incoming payments (also known as change)"},
                            {"watchonly", Type::BOOL, RPCArg::Default{false}, "Stating whether matching outputs should be considered watchonly."},
                            {"label", Type::STR, RPCArg::Default{""}, "Label to assign to the address, only allowed with internal=false"},
                            {"keypool", Type::BOOL, RPCArg::Default{false}, "Stating whether imported public keys should be added to the keypool for when users request new addresses. Only allowed when wallet private keys are disabled"},
                        }},
                },
                RPCArgOptions{.oneline_description = "requests"}},
            {"options", Type::OBJ_NAMED_PARAMS, RPCArg::Optional::OMITTABLE, "",
                {
                    {"rescan", Type::BOOL, RPCArg::Default{true}, "Scan the chain and mempool for wallet transactions after all imports."},
                },
                RPCArgOptions{.oneline_description = "options"}},
        },
        RPCResult{RType::ARR, "", "Response is an array with the same size as the input that has the execution result",
            {
                {RType::OBJ, "", "",
                    {
                        {RType::BOOL, "success", ""},
                        {RType::ARR, "warnings", /*optional=*/true, "",
                            {
                                {RType::STR, "", ""},
                            }},
                        {RType::OBJ, "error", /*optional=*/true, "",
                            {
                                {RType::ELLIPSIS, "", "JSONRPC error"},
                            }},
                    }},
            }},
        RPCExamples{HelpExampleCli("importmulti", "'[{ \"scriptPubKey\": { \"address\": \"<my address>\" }, \"timestamp\":1455191478 }, "
                                                  "{ \"scriptPubKey\": { \"address\": \"<my 2nd address>\" }, \"label\": \"example 2\", \"timestamp\": 1455191480 }]'") +
                    HelpExampleCli("importmulti", "'[{ \"scriptPubKey\": { \"address\": \"<my address>\" }, \"timestamp\":1455191478 }]' '{ \"rescan\": false}'")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            CWallet& wallet{*pwallet};
            // Waits for pending chain notifications before the wallet mutex is taken, so that the
            // last processed block, from which "now" is derived, reflects the current chain.
            wallet.BlockUntilSyncedToCurrentChain();
            EnsureLegacyScriptPubKeyMan(wallet, /*create=*/true);

            const UniValue& requests{request.params[0]};
            const UniValue& options{request.params[1]};
            // True when options are absent or do not mention rescan. A "rescan" that is present
            // must be a boolean, so null there is an error and not the default.
            const bool rescan{options.isNull() || !ImportRequestHas(options, "rescan") || options["rescan"].get_bool()};

            // Declared in the handler so that the reservation spans both the import and the
            // rescan, which run in separate calls below.
            WalletRescanReserver reserver{wallet};
            // Does not turn away a pruned node as the single-item imports do: the requests carry
            // creation times, so the blocks needed may still be there. If they are not, the
            // failure text below names pruning as a possible cause.
            if (rescan && !reserver.reserve()) throw JSONRPCError(RPC_ERR_WALLET, "Wallet is currently rescanning. Abort existing rescan or wait.");
            if (rescan) EnsureWalletFollowsChain(wallet, reserver);

            ImportedRequests imported{ImportMultiRequests(wallet, requests, rescan)};
            // Skips the scan when it was not wanted or no request succeeded; a batch in which
            // everything failed gives the scan nothing new to look for.
            if (!imported.rescan || requests.empty()) return imported.response;
            // Runs after ImportMultiRequests has released the wallet mutex, so the wallet stays
            // usable during the scan. The lambda supplies the wording for a key whose history
            // could not be read completely.
            return RescanAfterImport(wallet, reserver, requests, std::move(imported), [](int64_t timestamp, int64_t scanned_time) {
                return strprintf("Rescan failed for key with creation timestamp %d. There was an error reading a block from time %d, which is after or within %d seconds of key creation, "
                                 "and could contain transactions pertaining to the key. As a result, transactions and coins using this key may not appear in the wallet. This error could be "
                                 "caused by pruning or data corruption (see vorlentd log for details) and could be dealt with by downloading and rescanning the relevant blocks (see -reindex "
                                 "option and rescanblockchain RPC).",
                                 timestamp, scanned_time - TIMESTAMP_WINDOW - 1, TIMESTAMP_WINDOW);
            });
        }};
}
} // namespace wallet
