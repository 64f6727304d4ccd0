// Turning an opened database into a loaded wallet attached to the node's chain.

#include <wallet/wallet.h>

#include <clientversion.h>
#include <common/args.h>
#include <common/messages.h>
#include <logging.h>
#include <util/check.h>
#include <util/moneystr.h>
#include <util/translation.h>
#include <wallet/context.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <algorithm>
#include <cassert>
#include <limits>

namespace wallet {
using interfaces::FoundBlock;

Mutex g_wallet_unload_mutex;
std::condition_variable g_wallet_unload_cv;
std::set<std::string> g_wallets_unloading;
std::map<std::string, bilingual_str> g_wallet_close_warnings;

namespace {
//! Fee rates and amounts above these are accepted with a warning.
constexpr CAmount HIGH_TX_FEE_PER_KB{1'000'000};
constexpr CAmount HIGH_APS_FEE{10'000};
constexpr CAmount HIGH_MAX_TX_FEE{100'000'000};

/** How an amount option is read: the text of its invalid-amount error (the shared one of the
 *  options, or this program's own form), and above which amount which reason is warned. */
struct AmountOption {
    const char* name;
    bool own_error_format{false};
    std::optional<CAmount> high{};
    const char* reason{nullptr};
};

/** The option's amount when it is set; false with the error when it is no amount. */
bool ReadAmount(const ArgsManager& args, const AmountOption& option, std::optional<CAmount>& amount, bilingual_str& error,
                std::vector<bilingual_str>& warnings)
{
    amount.reset();
    const std::optional<std::string> value{args.GetArg(option.name)};
    if (!value) return true;
    amount = ParseMoney(*value);
    if (!amount) {
        error = option.own_error_format ? strprintf(TranslatedText("Invalid amount for %s=<amount>: '%s'"), option.name, *value)
                                        : common::AmountErrMsg(option.name + 1, *value);
        return false;
    }
    if (option.high && *amount > *option.high && option.reason) {
        warnings.push_back(common::AmountHighWarn(option.name) + Untranslated(" ") + TranslatedText(option.reason));
    }
    return true;
}

std::optional<OutputType> ReadOutputType(const ArgsManager& args, const std::string& name, const char* unknown, bool& ok, bilingual_str& error)
{
    const std::string value{args.GetArg(name, "")};
    if (value.empty()) return std::nullopt;
    const std::optional<OutputType> parsed{ParseOutputType(value)};
    if (!parsed) {
        error = strprintf(TranslatedText(unknown), value);
        ok = false;
    }
    return parsed;
}

/** The output types and the rates a spend is built with, in the options' fixed order; the
 *  first invalid one ends with false and the error. */
bool ReadSpendRates(CWallet& wallet, const ArgsManager& args, bilingual_str& error, std::vector<bilingual_str>& warnings)
{
    bool ok{true};
    if (const auto type = ReadOutputType(args, "-addresstype", "Unknown address type '%s'", ok, error)) wallet.m_address_type = *type;
    if (!ok) return false;
    if (const auto type = ReadOutputType(args, "-changetype", "Unknown change type '%s'", ok, error)) wallet.m_change_type = *type;
    if (!ok) return false;

    std::optional<CAmount> amount;
    if (!ReadAmount(args, {"-mintxfee", false, HIGH_TX_FEE_PER_KB, "This is the minimum transaction fee you pay on every transaction."}, amount, error, warnings)) {
        return false;
    }
    if (amount) wallet.m_min_tx_fee_rate = CFeeRate{*amount};

    if (args.GetArg("-maxapsfee", "") == "-1") {
        // Turns the partial-spend avoidance off.
        wallet.m_max_aps_fee_amount = -1;
    } else {
        if (!ReadAmount(args, {"-maxapsfee", false, HIGH_APS_FEE, "This is the maximum transaction fee you pay (in addition to the normal fee) to prioritize partial spend avoidance over regular coin selection."},
                        amount, error, warnings)) {
            return false;
        }
        if (amount) wallet.m_max_aps_fee_amount = *amount;
    }

    if (!ReadAmount(args, {"-fallbackfee", true, HIGH_TX_FEE_PER_KB, "This is the transaction fee you may pay when fee estimates are not available."}, amount, error, warnings)) {
        return false;
    }
    if (amount) wallet.m_fallback_fee_rate = CFeeRate{*amount};
    // Without a fallback rate a wallet without estimates refuses to guess a fee.
    wallet.m_fallback_fee_allowed = wallet.m_fallback_fee_rate != CFeeRate{0};

    if (!ReadAmount(args, {"-discardfee", true, HIGH_TX_FEE_PER_KB, "This is the transaction fee you may discard if change is smaller than dust at this level"}, amount, error, warnings)) {
        return false;
    }
    if (amount) wallet.m_discard_fee_rate = CFeeRate{*amount};
    return true;
}

/** The fees paid and their caps, then the plain spend options, in the options' fixed order;
 *  the first invalid one ends with false and the error. */
bool ReadFeeCaps(CWallet& wallet, const ArgsManager& args, interfaces::Chain* chain, bilingual_str& error, std::vector<bilingual_str>& warnings)
{
    std::optional<CAmount> amount;
    if (!ReadAmount(args, {"-paytxfee", false, HIGH_TX_FEE_PER_KB, "This is the transaction fee you will pay if you send a transaction."}, amount, error, warnings)) return false;
    if (amount) {
        std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
        wallet.m_pay_tx_fee_rate = CFeeRate{*amount};
        if (chain && wallet.m_pay_tx_fee_rate < chain->relayMinFee()) {
            error = strprintf(TranslatedText("Invalid amount for %s=<amount>: '%s' (must be at least %s)"), "-paytxfee", args.GetArg("-paytxfee", ""),
                              chain->relayMinFee().ToString());
            return false;
        }
    }

    if (!ReadAmount(args, {"-maxtxfee"}, amount, error, warnings)) return false;
    if (amount) {
        if (*amount > HIGH_MAX_TX_FEE) {
            warnings.push_back(strprintf(TranslatedText("%s is set very high! Fees this large could be paid on a single transaction."), "-maxtxfee"));
        }
        // A cap below the relay minimum would leave every transaction stuck.
        if (chain && CFeeRate{*amount} < chain->relayMinFee()) {
            error = strprintf(TranslatedText("Invalid amount for %s=<amount>: '%s' (must be at least the minrelay fee of %s to prevent stuck transactions)"),
                              "-maxtxfee", args.GetArg("-maxtxfee", ""), chain->relayMinFee().ToString());
            return false;
        }
        wallet.m_max_tx_fee = *amount;
    }

    if (!ReadAmount(args, {"-consolidatefeerate"}, amount, error, warnings)) return false;
    if (amount) wallet.m_consolidate_fee_rate = CFeeRate{*amount};

    if (chain && chain->relayMinFee().GetFeePerK() > HIGH_TX_FEE_PER_KB) {
        warnings.push_back(common::AmountHighWarn("-minrelaytxfee") + Untranslated(" ") +
                           TranslatedText("The wallet will avoid paying less than the minimum relay fee."));
    }

    wallet.m_tx_confirm_target = args.GetIntArg("-txconfirmtarget", 6);
    wallet.m_spend_zeroconf_change = args.GetBoolArg("-spendzeroconfchange", true);
    wallet.m_wallet_rbf = args.GetBoolArg("-walletrbf", true);
    wallet.m_avoid_partial_spends = args.GetBoolArg("-avoidpartialspends", DEFAULT_AVOIDPARTIALSPENDS);
    wallet.m_reject_long_chains = args.GetBoolArg("-walletrejectlongchains", DEFAULT_WALLET_REJECT_LONG_CHAINS);
    return true;
}

/** Reads the fee options in their fixed order; the first invalid one ends with false and
 *  the error. */
bool ReadFeeOptions(CWallet& wallet, const ArgsManager& args, interfaces::Chain* chain, bilingual_str& error, std::vector<bilingual_str>& warnings)
{
    return ReadSpendRates(wallet, args, error, warnings) && ReadFeeCaps(wallet, args, chain, error, warnings);
}

/** Whether the wallet's stored locator may be followed on this chain; false with the error for
 *  one of another chain, unless the load's options allow any chain. */
bool OnThisChain(CWallet& wallet, interfaces::Chain& chain, const ArgsManager& args, bilingual_str& error)
{
    if (args.GetBoolArg("-walletcrosschain", false)) return true;
    WalletBatch batch(wallet.GetDatabase());
    CBlockLocator locator;
    if (batch.ReadBestBlock(locator) == DatabaseRead::FOUND && locator.vHave.size() > 0 && chain.getHeight()) {
        // A locator ends in the genesis block of the chain it was made on.
        if (locator.vHave.back() != chain.getBlockHash(0)) {
            error = Untranslated("Wallet files should not be reused across chains. Restart vorlentd with -walletcrosschain to override.");
            return false;
        }
    }
    return true;
}


/** Moves the scan's start past the blocks older than the keys born first (to the tip when none
 *  is younger); false with the error when a block from the start on is not on disk. */
bool ScanStartOnDisk(interfaces::Chain& chain, int64_t earliest_key_time, int tip_height, int& rescan_height, bilingual_str& error)
{
    // Blocks before the wallet's first key cannot pay it.
    int block_height{tip_height};
    if (!chain.findFirstBlockWithTimeAndHeight(earliest_key_time - TIMESTAMP_WINDOW, rescan_height, FoundBlock().height(rescan_height))) {
        rescan_height = tip_height;
    }

    // The scan needs every block from its start on disk.
    if (chain.havePruned() || chain.isSnapshotActive()) {
        while (block_height > 0 && chain.haveBlockOnDisk(block_height - 1) && rescan_height != block_height) {
            --block_height;
        }
        if (rescan_height != block_height) {
            if (chain.havePruned()) {
                error = TranslatedText("Prune: last wallet synchronisation goes beyond pruned data. You need to -reindex (download the whole blockchain again in case of pruned node)");
            } else {
                error = strprintf(TranslatedText("Error loading wallet. Wallet requires blocks to be downloaded, and software does not currently support loading wallets while blocks are being downloaded out of order when using assumeutxo snapshots. Wallet should be able to load successfully after node sync reaches height %s"),
                                  block_height);
            }
            return false;
        }
    }
    return true;
}

//! The creation time of the key or descriptor born first, over every manager.
std::optional<int64_t> TimeFirstKey(const CWallet& wallet)
{
    std::optional<int64_t> time_first_key;
    for (ScriptPubKeyMan* spk_man : wallet.GetAllScriptPubKeyMans()) {
        const int64_t time{spk_man->GetTimeFirstKey()};
        if (!time_first_key || time < *time_first_key) time_first_key = time;
    }
    return time_first_key;
}

/** A first run on a file this open did not make: a creation cut short (its records make no
 *  whole wallet) or a hand-made file. Setting a wallet up on it would make another wallet out of
 *  what an earlier run stored, so it is refused; the text says the way out. */
bool UnfinishedCreation(CWallet& wallet, bool first_run, bilingual_str& error)
{
    if (!first_run || wallet.GetDatabase().MadeFile()) return false;
    const fs::path file{fs::PathFromString(wallet.GetDatabase().Filename())};
    const fs::path folder{file.parent_path()};
    // The unnamed wallet's file, or a bare one, lies in the wallets folder beside the others.
    std::error_code ec;
    const bool shared_folder{fs::equivalent(folder, GetWalletDir(), ec)};
    const std::string remove{shared_folder ? strprintf("remove the file %s", fs::PathToString(file)) : strprintf("remove the folder %s", fs::PathToString(folder))};
    // A creation with a passphrase stores its encryption key before its keys.
    const char* holds{!wallet.m_loaded_flags ? "no flags" : wallet.HasEncryptionKeys() ? "its flags and its encryption key" : "its flags"};
    error = strprintf(TranslatedText("Error loading wallet %s: its creation did not finish (its file %s holds %s and no keys or descriptors). "
                                     "The file holds nothing of value: %s, or create the wallet again under another name"),
                      wallet.GetDisplayName(), fs::PathToString(file), holds, remove);
    return true;
}

/** The refusals of a load that need no write, made before its first write so that a refused
 *  file stays as it was. The attachment makes the chain's checks again with the keys the
 *  load added, which are never born earlier: what is refused here is refused there. */
bool CheckBeforeWrites(CWallet& wallet, const ArgsManager& args, interfaces::Chain* chain, uint64_t wallet_creation_flags, bool first_run,
                       bool rescan_required, bilingual_str& error, std::vector<bilingual_str>& option_warnings)
{
    if (!first_run && (wallet_creation_flags & WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
        error = strprintf(TranslatedText("Error loading %s: Private keys can only be disabled during creation"), wallet.GetDatabase().Filename());
        return false;
    }
    if (!ReadFeeOptions(wallet, args, chain, error, option_warnings)) return false;
    if (!chain) return true;
    if (!OnThisChain(wallet, *chain, args, error)) return false;
    int rescan_height{LocatorForkHeight(wallet, *chain, rescan_required)};
    const std::optional<int> tip_height{chain->getHeight()};
    if (!tip_height || *tip_height == rescan_height) return true;
    const std::optional<int64_t> time_first_key{TimeFirstKey(wallet)};
    const int64_t earliest{std::min(wallet.m_earliest_key_time.load(), time_first_key.value_or(std::numeric_limits<int64_t>::max()))};
    return ScanStartOnDisk(*chain, earliest, *tip_height, rescan_height, error);
}
} // namespace

int LocatorForkHeight(CWallet& wallet, interfaces::Chain& chain, bool rescan_required)
{
    if (rescan_required) return 0;
    WalletBatch batch(wallet.GetDatabase());
    CBlockLocator locator;
    if (batch.ReadBestBlock(locator) == DatabaseRead::FOUND) {
        if (const std::optional<int> fork_height{chain.findLocatorFork(locator)}) return *fork_height;
    }
    return 0;
}

namespace {
/** The file's open: the wallet over the database, with the options its load needs first. */
std::shared_ptr<CWallet> OpenWallet(WalletContext& context, const std::string& name, std::unique_ptr<WalletDatabase> database)
{
    // A refusal from here on, whatever its cause, leaves the file as it was.
    database->GuardLoad();
    std::shared_ptr<CWallet> wallet(new CWallet(context.chain, name, std::move(database)), ReleaseWalletObject);
    wallet->m_keypool_lookahead = std::clamp<int64_t>(context.args->GetIntArg("-keypool", DEFAULT_KEYPOOL_SIZE), 1, MAX_KEYPOOL_SIZE);
    wallet->m_walletnotify_command = context.args->GetArg("-walletnotify", "");
    wallet->m_conditions = context.conditions;
    return wallet;
}

/** No managers, and neither key-less nor blank by flag: the file is a new one to set up. */
bool IsFirstRun(CWallet& wallet)
{
    std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
    return wallet.GetAllScriptPubKeyMans().empty() && !wallet.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS) &&
           !wallet.IsWalletFlagSet(WALLET_FLAG_BLANK_WALLET);
}

/** Whether the load goes on after its result; false with the error of a result that ends it. */
bool LoadResultAccepted(CWallet& wallet, DBErrors result, bilingual_str& error, std::vector<bilingual_str>& warnings, bool& rescan_required)
{
    const std::string walletFile{wallet.GetDatabase().Filename()};
    switch (result) {
    case DBErrors::LOADED:
        return true;
    case DBErrors::MINOR_ERRORS:
        // Reported, not fatal.
        warnings.push_back(strprintf(TranslatedText("Error reading %s! All keys read correctly, but transaction data"
                                                    " or address metadata may be missing or incorrect."),
                                     walletFile));
        return true;
    case DBErrors::RESCAN_REQUIRED:
        warnings.push_back(strprintf(TranslatedText("Error reading %s! Transaction data may be missing or incorrect. Rescanning wallet."), walletFile));
        rescan_required = true;
        return true;
    case DBErrors::REWRITE_REQUIRED:
        error = strprintf(TranslatedText("Wallet needed to be rewritten: restart %s to complete"), PACKAGE_NAME);
        return false;
    case DBErrors::SIGNER_SUPPORT_MISSING:
        error = strprintf(TranslatedText("Error loading %s: External signer wallet being loaded without external signer support compiled"), walletFile);
        return false;
    case DBErrors::NEWER_VERSION:
        error = strprintf(TranslatedText("Error loading %s: Wallet requires newer version of %s"), walletFile, PACKAGE_NAME);
        return false;
    case DBErrors::UNREADABLE_DESCRIPTOR:
        error = strprintf(TranslatedText("Unrecognized descriptor found. Loading wallet %s\n\n"
                                         "The wallet might had been created on a newer version.\n"
                                         "Please try running the latest software version.\n"),
                          walletFile);
        return false;
    case DBErrors::LEGACY_RECORD_IN_DESCRIPTOR_WALLET:
        error = strprintf(TranslatedText("Unexpected legacy entry in descriptor wallet found. Loading wallet %s\n\n"
                                         "The wallet might have been tampered with or created with malicious intent.\n"),
                          walletFile);
        return false;
    case DBErrors::CORRUPTED:
        error = strprintf(TranslatedText("Error loading %s: Wallet corrupted"), walletFile);
        return false;
    case DBErrors::FAILED:
    default:
        error = strprintf(TranslatedText("Error loading %s"), walletFile);
        if (!wallet.m_load_refusal.empty()) error += UntranslatedText(": " + wallet.m_load_refusal);
        return false;
    }
}

/** What the file's checks leave for the later steps. */
struct FileChecks {
    bool rescan_required{false};
    //! Reported after the load's own warnings, where the options were always read.
    std::vector<bilingual_str> option_warnings;
};

/** The file's read and the checks that need no write; false with the error when the load ends. */
bool ReadAndCheckFile(CWallet& wallet, interfaces::Chain* chain, const ArgsManager& args, uint64_t creation_flags, bilingual_str& error,
                      std::vector<bilingual_str>& warnings, FileChecks& checks)
{
    // They come before the load's first write; a load that reports damage writes nothing, and
    // they follow its own refusals.
    bool checked{false};
    bool refused{false};
    const auto check_before_writes = [&](bool rescan) {
        checked = true;
        const bool first_run{IsFirstRun(wallet)};
        refused = UnfinishedCreation(wallet, first_run, error) ||
                  !CheckBeforeWrites(wallet, args, chain, creation_flags, first_run, rescan, error, checks.option_warnings);
        return !refused;
    };
    const DBErrors result{wallet.LoadWallet([&] { return check_before_writes(/*rescan=*/false); })};
    if (refused || !LoadResultAccepted(wallet, result, error, warnings, checks.rescan_required)) return false;
    return checked || check_before_writes(checks.rescan_required);
}

/** The first run: the new file's records and first keys, its flags record without those the
 *  caller stores later; false with the error. */
bool SetUpNewFile(CWallet& wallet, interfaces::Chain* chain, uint64_t creation_flags, uint64_t flags_stored_later, bilingual_str& error)
{
    const bool descriptors{(creation_flags & WALLET_FLAG_DESCRIPTORS) != 0};
    const bool with_keys{(creation_flags & WALLET_FLAG_EXTERNAL_SIGNER) || !(creation_flags & (WALLET_FLAG_DISABLE_PRIVATE_KEYS | WALLET_FLAG_BLANK_WALLET))};
    {
        // The versions, the flags and the first descriptors or the legacy seed in one
        // transaction: a cut leaves nothing or a wallet, and a load refuses a file of flags alone.
        std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
        std::function<void(WalletBatch&)> first_keys;
        if (with_keys && descriptors) first_keys = wallet.NewDescriptorsStep(creation_flags & WALLET_FLAG_EXTERNAL_SIGNER);
        wallet.SetupDescriptorsInOneTransaction([&](WalletBatch& batch) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex) {
            wallet.InitNewWalletWithDb(batch, creation_flags, flags_stored_later);
            if (first_keys) first_keys(batch);
            if (descriptors) return;
            wallet.SetupLegacyScriptPubKeyMan();
            if (with_keys) wallet.GetLegacyScriptPubKeyMan()->SetupSeedWithDb(batch);
        });
    }
    if (!descriptors && with_keys && !SetupLegacyKeys(wallet, error)) return false;
    if (chain) {
        const CBlockLocator locator{chain->getTipLocator()};
        // While attaching, the locator of the finished scan is written instead.
        if (!wallet.m_attaching_to_chain) {
            WalletBatch batch(wallet.GetDatabase());
            batch.WriteBestBlock(locator);
        }
    }
    return true;
}

/** The set-up of the loaded wallet: its warnings, its pools topped up, its birth time. */
void SetUpLoaded(CWallet& wallet, bool first_run, FileChecks& checks, std::vector<bilingual_str>& warnings, std::chrono::steady_clock::time_point start)
{
    if (!first_run && wallet.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
        for (ScriptPubKeyMan* spk_man : wallet.GetActiveScriptPubKeyMans()) {
            if (spk_man->HavePrivateKeys()) {
                warnings.push_back(strprintf(TranslatedText("Warning: Private keys detected in wallet {%s} with disabled private keys"), wallet.GetDatabase().Filename()));
                break;
            }
        }
    }
    warnings.insert(warnings.end(), checks.option_warnings.begin(), checks.option_warnings.end());

    wallet.WalletLogPrintf("Wallet completed loading in %15dms\n", std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());

    wallet.TopUpKeyPool();

    // The earliest key bounds how far back the attachment's scan must look.
    if (const std::optional<int64_t> time_first_key{TimeFirstKey(wallet)}) wallet.MaybeUpdateBirthTime(*time_first_key);
}

/** The attachment to the chain, and what is said and set once attached; false with the error. */
bool AttachAndReport(const std::shared_ptr<CWallet>& wallet, interfaces::Chain* chain, const ArgsManager& args, bool rescan_required, bilingual_str& error,
                     std::vector<bilingual_str>& warnings)
{
    if (chain) {
        bool attached{false};
        try {
            attached = CWallet::AttachChain(wallet, *chain, args, rescan_required, error, warnings);
        } catch (...) {
            // The chain's handler holds the wallet: kept, it would keep the refused wallet's file open.
            wallet->m_chain_handler.reset();
            throw;
        }
        if (!attached) {
            wallet->m_chain_handler.reset();
            return false;
        }
    }

    std::lock_guard<RecursiveMutex> lock(wallet->m_wallet_mutex);
    // Its file says an encryption left its new keys undone: said again at every load until an unlock stores them.
    if (wallet->m_new_keys_due) {
        LogMessage(VLLog::Level::Warning, "Warning: %s\n", wallet->NewKeysDueWarning().original);
        warnings.push_back(wallet->NewKeysDueWarning());
        wallet->UpdateNodeWarning();
    }
    // Its file may still hold keys of before its encryption: rewritten now, or said again.
    wallet->RewriteTheEncryptionLeftUndone();
    if (wallet->m_rewrite_due) warnings.push_back(wallet->RewriteRefusedWarning());
    wallet->m_broadcast_transactions = args.GetBoolArg("-walletbroadcast", true);
    wallet->WalletLogPrintf("setKeyPool.size() = %u\n", wallet->GetKeyPoolSize());
    wallet->WalletLogPrintf("mapWallet.size() = %u\n", wallet->mapWallet.size());
    wallet->WalletLogPrintf("m_address_book.size() = %u\n", wallet->m_address_book.size());
    return true;
}
} // namespace

bool SetupLegacyKeys(CWallet& wallet, bilingual_str& error)
{
    std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
    LegacyScriptPubKeyMan* spk_man{wallet.GetLegacyScriptPubKeyMan()};
    // A seed stored with the new wallet's flags needs only its pool.
    if (spk_man && (spk_man->CanGenerateKeys() ? spk_man->NewKeyPool() : spk_man->SetupGeneration())) return true;
    // A stop ends the key generation; that is no failure of the keys.
    error = wallet.TopUpInterrupted() ? strprintf(Untranslated("Shutting down: the creation of wallet %s was interrupted before its keys were made"), wallet.GetDisplayName())
                                      : TranslatedText("Unable to generate initial keys");
    return false;
}

std::shared_ptr<CWallet> CWallet::Create(WalletContext& context, const std::string& name, std::unique_ptr<WalletDatabase> database,
                                         uint64_t wallet_creation_flags, bilingual_str& error, std::vector<bilingual_str>& warnings,
                                         uint64_t flags_stored_later)
{
    assert(context.args);
    const ArgsManager& args{*context.args};
    const auto start{std::chrono::steady_clock::now()};

    const std::shared_ptr<CWallet> wallet{OpenWallet(context, name, std::move(database))};
    FileChecks checks;
    if (!ReadAndCheckFile(*wallet, context.chain, args, wallet_creation_flags, error, warnings, checks)) return nullptr;
    const bool first_run{IsFirstRun(*wallet)};
    if (first_run && !SetUpNewFile(*wallet, context.chain, wallet_creation_flags, flags_stored_later, error)) return nullptr;
    SetUpLoaded(*wallet, first_run, checks, warnings, start);
    if (!AttachAndReport(wallet, context.chain, args, checks.rescan_required, error, warnings)) return nullptr;
    wallet->GetDatabase().KeepWrites();
    return wallet;
}

bool CWallet::AttachChain(const std::shared_ptr<CWallet>& walletInstance, interfaces::Chain& chain, const ArgsManager& args, bool rescan_required,
                          bilingual_str& error, std::vector<bilingual_str>& warnings)
{
    std::lock_guard<RecursiveMutex> lock(walletInstance->m_wallet_mutex);
    assert(!walletInstance->m_chain || walletInstance->m_chain == &chain);
    walletInstance->m_chain = &chain;

    if (!OnThisChain(*walletInstance, chain, args, error)) return false;

    // Notifications from now on wait for the wallet lock; the scan below covers the rest.
    walletInstance->m_attaching_to_chain = true;
    walletInstance->m_chain_handler = chain.handleNotifications(walletInstance);

    int rescan_height{LocatorForkHeight(*walletInstance, chain, rescan_required)};

    const std::optional<int> tip_height{chain.getHeight()};
    if (tip_height) {
        walletInstance->m_last_block_processed_hash = chain.getBlockHash(*tip_height);
        walletInstance->m_last_block_processed_height = *tip_height;
    } else {
        walletInstance->m_last_block_processed_hash.SetNull();
        walletInstance->m_last_block_processed_height = -1;
    }

    if (tip_height && *tip_height != rescan_height) {
        if (!ScanStartOnDisk(chain, walletInstance->m_earliest_key_time, *tip_height, rescan_height, error)) return false;

        chain.initMessage(TranslatedText("Rescanning…").translated);
        walletInstance->WalletLogPrintf("Rescanning last %i blocks (from block %i)...\n", *tip_height - rescan_height, rescan_height);

        {
            WalletRescanReserver reserver(*walletInstance);
            if (!reserver.reserve() ||
                (ScanResult::SUCCESS != walletInstance->ScanForWalletTransactions(chain.getBlockHash(rescan_height), rescan_height, /*max_height=*/{}, reserver,
                                                                                  /*fUpdate=*/true, /*save_progress=*/true)
                                            .status)) {
                error = TranslatedText("Failed to rescan the wallet during initialization");
                return false;
            }
        }
        walletInstance->m_attaching_to_chain = false;
        // The scan's end is where the next start resumes.
        WalletBatch batch(walletInstance->GetDatabase());
        batch.WriteBestBlock(chain.getTipLocator());
        walletInstance->GetDatabase().IncrementUpdateCounter();
        return true;
    }
    walletInstance->m_attaching_to_chain = false;
    return true;
}

DBErrors CWallet::LoadWallet(const std::function<bool()>& may_write)
{
    std::lock_guard<RecursiveMutex> lock(m_wallet_mutex);
    assert(m_spk_managers.empty());
    assert(m_wallet_flags == 0);
    // A legacy pool is filled before the load writes anything else: a top-up that fails (a seed
    // or a record damaged) leaves with its own transaction rolled back, and the refused load
    // puts the file back as it was.
    const DBErrors nLoadWalletRet{WalletBatch(GetDatabase()).LoadWallet(this, [&] {
        if (may_write && !may_write()) return false;
        if (!IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) TopUpKeyPool();
        return true;
    })};
    if (nLoadWalletRet == DBErrors::REWRITE_REQUIRED) {
        // The key pool is made again from the keys; its records are left out of the rewrite,
        // which the refusal that asks for a restart keeps.
        GetDatabase().KeepWrites();
        const char skip[]{"\x04pool"};
        if (GetDatabase().Rewrite(skip)) {
            for (const auto& [id, spk_man] : m_spk_managers) spk_man->RewriteDB();
        }
    }
    if (m_spk_managers.empty()) {
        assert(m_external_spk_managers.empty());
        assert(m_internal_spk_managers.empty());
    }
    return nLoadWalletRet;
}

void CWallet::postInitProcess()
{
    assert(m_chain);
    // Back into this node's pool, without announcing them again.
    ResubmitWalletTransactions(/*relay=*/false, /*force=*/true);
    std::lock_guard<RecursiveMutex> lock(m_wallet_mutex);
    chain().requestMempoolTransactions(*this);
}

void CWallet::Flush() { GetDatabase().Flush(); }

void CWallet::Close()
{
    // A catch-up must not write to the closed file.
    StopCatchingUp();
    GetDatabase().Close();
}

bool CWallet::BackupWallet(const std::string& dest) const
{
    std::string reason;
    return BackupWallet(dest, reason);
}

bool CWallet::BackupWallet(const std::string& dest, std::string& reason) const
{
    // An encrypted wallet's file may keep keys of before its encryption in free pages (a rewrite
    // refused, or one an older build never made): its backup is written from the records.
    if (IsCrypted()) return GetDatabase().BackupRecords(dest, reason);
    return GetDatabase().Backup(dest, reason);
}

std::optional<bilingual_str> FlushFailureWarning(CWallet& wallet)
{
    const std::string cause{wallet.GetDatabase().TakeFlushFailure()};
    if (cause.empty()) return std::nullopt;
    return Untranslated(strprintf("Wallet %s could not write its records into its file (%s): they are kept in its log, and the file is recovered from it at its next load.",
                                  wallet.GetDisplayName(), cause));
}

void ReleaseWalletObject(CWallet* wallet)
{
    const std::string name{wallet->GetName()};
    wallet->WalletLogPrintf("Releasing wallet %s..\n", name);
    wallet->StopCatchingUp();
    wallet->Flush();
    const std::optional<bilingual_str> warning{FlushFailureWarning(*wallet)};
    if (warning) LogMessage(VLLog::Level::Warning, "%s\n", warning->original);
    delete wallet;
    bool erased;
    {
        std::lock_guard<Mutex> lock(g_wallet_unload_mutex);
        erased = g_wallets_unloading.erase(name) > 0;
        if (erased && warning) g_wallet_close_warnings[name] = *warning;
    }
    if (erased) g_wallet_unload_cv.notify_all();
}

} // namespace wallet
