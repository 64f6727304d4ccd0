// The wallet's options and its hook into the node's start-up.
#include <wallet/init.h>

#include <common/args.h>
#include <interfaces/chain.h>
#include <interfaces/init.h>
#include <interfaces/wallet.h>
#include <logging.h>
#include <node/context.h>
#include <node/interface_ui.h>
#include <outputtype.h>
#include <policy/feerate.h>
#include <util/check.h>
#include <util/moneystr.h>
#include <util/translation.h>
#include <wallet/bdb.h>
#include <wallet/db.h>
#include <wallet/wallet.h>

#include <cassert>

namespace wallet {
namespace {
// The defaults the help texts print; a new wallet takes the same when the option is not given.
constexpr CAmount WALLET_INIT_DEFAULT_CONSOLIDATE_FEERATE{10'000};
// Money per thousand virtual bytes, as are the consolidate, fallback, minimum and pay defaults.
// The two maxima, 0 and 10'000'000, are absolute amounts for one transaction, so they can't be
// compared with the rates.
constexpr CAmount WALLET_INIT_DEFAULT_DISCARD_FEE{10'000};
// Zero turns the fallback off: with no estimate either, GetMinimumFeeRate returns a zero rate
// before it applies the pool's minimum or the required rate, and the transaction can't be created.
constexpr CAmount WALLET_INIT_DEFAULT_FALLBACK_FEE{0};
constexpr CAmount WALLET_INIT_DEFAULT_MAX_APS_FEE{0};
constexpr CAmount WALLET_INIT_DEFAULT_MAX_TX_FEE{10'000'000};
// At 1'000 per kvB a transaction of 250 virtual bytes needs a fee of at least 250. A higher relay
// minimum of the node takes precedence, see GetRequiredFeeRate.
constexpr CAmount WALLET_INIT_DEFAULT_MIN_TX_FEE{1'000};
// Zero means unset, not free: GetMinimumFeeRate then goes on to the fee estimate.
constexpr CAmount WALLET_INIT_DEFAULT_PAY_TX_FEE{0};
constexpr unsigned int WALLET_INIT_DEFAULT_TX_CONFIRM_TARGET{6};
} // namespace

// A const object at namespace scope is private to its source file unless an earlier declaration
// says extern, so the header's declaration has to stay visible above this definition.
const WalletInit g_wallet_init;

// Registers names, help texts and flags only; no value is read here. Amount defaults come from the
// constants above, while the boolean ones are literals in each call and have to be changed by hand
// along with the code that reads the option. A boolean printed through %u shows as 0 or 1, the
// form a user types.
void WalletInit::AddWalletOptions(ArgsManager& argsman) const
{
    constexpr unsigned int any{ArgsManager::ANY_VALUE};
    constexpr unsigned int debug{ArgsManager::ANY_VALUE | ArgsManager::DEBUG_HELP_ONLY};
    // A value for such an option in the general part of the configuration file applies to the main
    // network only; other networks need it in their own section or on the command line.
    constexpr unsigned int network{ArgsManager::ANY_VALUE | ArgsManager::NETWORK_SECTION_ONLY};
    constexpr OptionsCategory cat{OptionsCategory::WALLET_OPTIONS};
    constexpr OptionsCategory debug_cat{OptionsCategory::WALLET_DEBUG_OPTIONS};
    // Default-constructed only so that the database help texts below print the struct's own
    // initial values instead of a second copy of them.
    const DatabaseOptions db_defaults;

    argsman.AddArg("-addresstype",
                   strprintf("What type of addresses to use (\"legacy\", \"p2sh-segwit\", \"bech32\", or \"bech32m\", default: \"%s\")",
                             FormatOutputType(OutputType::BECH32)),
                   any, cat);
    argsman.AddArg("-avoidpartialspends",
                   strprintf("Group outputs by address, selecting many (possibly all) or none, instead of selecting on a per-output basis. Privacy is improved as "
                             "addresses are mostly swept with fewer transactions and outputs are aggregated in clean change addresses. It may result in higher fees "
                             "due to less optimal coin selection caused by this added limitation and possibly a larger-than-necessary number of inputs being used. "
                             "Always enabled for wallets with \"avoid_reuse\" enabled, otherwise default: %u.",
                             false),
                   any, cat);
    argsman.AddArg("-changetype",
                   "What type of change to use (\"legacy\", \"p2sh-segwit\", \"bech32\", or \"bech32m\"). Default is \"legacy\" when -addresstype=legacy, else it is "
                   "an implementation detail.",
                   any, cat);
    argsman.AddArg("-consolidatefeerate=<amt>",
                   strprintf("The maximum feerate (in %s/kvB) at which transaction building may use more inputs than strictly necessary so that the wallet's UTXO "
                             "pool can be reduced (default: %s).",
                             CURRENCY_UNIT, FormatMoney(WALLET_INIT_DEFAULT_CONSOLIDATE_FEERATE)),
                   any, cat);
    argsman.AddArg("-disablewallet", "Do not load the wallet and disable wallet RPC calls", any, cat);
    // Worked through GetDiscardRate with a discard rate of 10'000 and a dust relay rate of 3'000:
    // a longest-target estimate of 4'000 gives 4'000, an estimate of 2'000 gives 3'000, and no
    // estimate gives 10'000.
    argsman.AddArg("-discardfee=<amt>",
                   strprintf("The fee rate (in %s/kvB) that indicates your tolerance for discarding change by adding it to the fee (default: %s). Note: An output "
                             "is discarded if it is dust at this rate, but we will always discard up to the dust relay fee and a discard fee above that is "
                             "limited by the fee estimate for the longest target",
                             CURRENCY_UNIT, FormatMoney(WALLET_INIT_DEFAULT_DISCARD_FEE)),
                   any, cat);
    argsman.AddArg("-fallbackfee=<amt>",
                   strprintf("A fee rate (in %s/kvB) that will be used when fee estimation has insufficient data. 0 to entirely disable the fallbackfee feature. "
                             "(default: %s)",
                             CURRENCY_UNIT, FormatMoney(WALLET_INIT_DEFAULT_FALLBACK_FEE)),
                   any, cat);
    argsman.AddArg("-keypool=<n>",
                   strprintf("Set key pool size to <n> (default: %u). At most %u: a larger value counts as %u. Warning: Smaller sizes may increase the risk "
                             "of losing funds when restoring from an old backup, if none of the addresses in the original keypool have been used.",
                             DEFAULT_KEYPOOL_SIZE, MAX_KEYPOOL_SIZE, MAX_KEYPOOL_SIZE),
                   any, cat);
    argsman.AddArg("-maxapsfee=<n>",
                   strprintf("Spend up to this amount in additional (absolute) fees (in %s) if it allows the use of partial spend avoidance (default: %s)",
                             CURRENCY_UNIT, FormatMoney(WALLET_INIT_DEFAULT_MAX_APS_FEE)),
                   any, cat);
    // Listed under the debugging options, yet without the debug flag, so the ordinary help still
    // shows it.
    argsman.AddArg("-maxtxfee=<amt>",
                   strprintf("Maximum total fees (in %s) to use in a single wallet transaction; setting this too low may abort large transactions (default: %s)",
                             CURRENCY_UNIT, FormatMoney(WALLET_INIT_DEFAULT_MAX_TX_FEE)),
                   any, OptionsCategory::DEBUG_OPTIONS);
    argsman.AddArg("-mintxfee=<amt>",
                   strprintf("Fee rates (in %s/kvB) smaller than this are considered zero fee for transaction creation (default: %s)", CURRENCY_UNIT,
                             FormatMoney(WALLET_INIT_DEFAULT_MIN_TX_FEE)),
                   any, cat);
    // A nonzero fixed rate replaces the estimate and skips the pool's minimum, but is still raised
    // to the required rate: 500 becomes 1'000 when 1'000 is required. A confirmation target or
    // rate chosen for the single transaction takes precedence over it.
    argsman.AddArg("-paytxfee=<amt>",
                   strprintf("Fee rate (in %s/kvB) to add to transactions you send (default: %s)", CURRENCY_UNIT, FormatMoney(WALLET_INIT_DEFAULT_PAY_TX_FEE)),
                   any, cat);
    argsman.AddArg("-signer=<cmd>", "External signing tool", any, cat);
    argsman.AddArg("-spendzeroconfchange", strprintf("Spend unconfirmed change when sending transactions (default: %u)", true), any, cat);
    argsman.AddArg("-txconfirmtarget=<n>",
                   strprintf("If paytxfee is not set, include enough fee so transactions begin confirmation on average within n blocks (default: %u)",
                             WALLET_INIT_DEFAULT_TX_CONFIRM_TARGET),
                   any, cat);
    argsman.AddArg("-wallet=<path>",
                   "Specify wallet path to load at startup. Can be used multiple times to load multiple wallets. Path is to a directory containing wallet data "
                   "and log files. If the path is not absolute, it is interpreted relative to <walletdir>. This only loads existing wallets and does not "
                   "create new ones. For backwards compatibility this also accepts names of existing top-level data files in <walletdir>.",
                   network, cat);
    argsman.AddArg("-walletbroadcast", strprintf("Make the wallet broadcast transactions (default: %u)", true), any, cat);
    argsman.AddArg("-walletdir=<dir>", "Specify directory to hold wallets (default: <datadir>/wallets if it exists, otherwise <datadir>)", network, cat);
    // This text must stay a plain literal. Passed through strprintf, its %s, %w, %b and %h would
    // be read as format specifiers instead of being shown to the user.
    argsman.AddArg("-walletnotify=<cmd>",
                   "Execute command when a wallet transaction changes. %s in cmd is replaced by TxID, %w is replaced by wallet name, %b is replaced by the hash "
                   "of the block including the transaction (set to 'unconfirmed' if the transaction is not included) and %h is replaced by the block height "
                   "(-1 if not included). %w is not currently implemented on windows. On systems where %w is supported, it should NOT be quoted because this "
                   "would break shell escaping used to invoke the command.",
                   any, cat);
    argsman.AddArg("-walletrbf", strprintf("Send transactions with full-RBF opt-in enabled (RPC only, default: %u)", true), any, cat);

    argsman.AddArg("-dblogsize=<n>",
                   strprintf("Flush wallet database activity from memory to disk log every <n> megabytes (default: %u)", db_defaults.max_log_size_mb), debug,
                   debug_cat);
    argsman.AddArg("-flushwallet", strprintf("Run a thread to flush wallet periodically (default: %u)", true), debug, debug_cat);
    // The sense is inverted: the option asks for a private environment while the field says
    // shared, so shared_memory = true prints a default of 0.
    argsman.AddArg("-privdb", strprintf("Sets the DB_PRIVATE flag in the wallet db environment (default: %u)", !db_defaults.shared_memory), debug, debug_cat);
    argsman.AddArg("-swapbdbendian", "Swaps the internal endianness of BDB wallet databases (default: false)", debug, debug_cat);
    argsman.AddArg("-unsafesqlitesync",
                   "Set SQLite synchronous=OFF to disable waiting for the database to sync to disk. This is unsafe and can cause data loss and corruption. "
                   "This option is only used by tests to improve their performance (default: false)",
                   debug, debug_cat);
    argsman.AddArg("-walletrejectlongchains", strprintf("Wallet will not create transactions that violate mempool chain limits (default: %u)", true), debug,
                   debug_cat);
    argsman.AddArg("-walletcrosschain", strprintf("Allow reusing wallet files across chains (default: %u)", false), debug, debug_cat);
}

// Returns false only when the database library check fails. That check comes first, so a version
// conflict is an error even with -disablewallet; the later steps merely log, warn or adjust and
// let start-up go on.
bool WalletInit::ParameterInteraction() const
{
    if (!BerkeleyDatabaseSanityCheck()) {
        return InitError(Untranslated("A version conflict was detected between the run-time BerkeleyDB library and the one used during compilation."));
    }
    if (gArgs.GetBoolArg("-disablewallet", false)) {
        // The ignored values are logged, not removed from the arguments. Returning here also skips
        // the key pool and broadcast steps, which have no meaning without a wallet.
        for (const std::string& wallet : gArgs.GetArgs("-wallet")) {
            LogMessage(VLLog::Level::Info, "%s: parameter interaction: -disablewallet -> ignoring -wallet=%s\n", __func__, wallet);
        }
        return true;
    }
    // A value equal to the maximum passes silently. Only a warning is given: the stored argument
    // keeps its larger number, so code reading -keypool has to apply the cap itself.
    if (gArgs.GetIntArg("-keypool", DEFAULT_KEYPOOL_SIZE) > MAX_KEYPOOL_SIZE) {
        // Taken at the line rather than refused: a node started with a larger value still starts.
        InitWarning(strprintf(TranslatedText("-keypool is larger than %u: the key pool size is set to %u"), MAX_KEYPOOL_SIZE, MAX_KEYPOOL_SIZE));
    }
    // SoftSetBoolArg writes only when the user gave no value and returns whether it wrote. With
    // -blocksonly=1 -walletbroadcast=1 the explicit choice therefore stands and nothing is logged.
    // The order of the operands matters: without -blocksonly the setting must not be touched.
    if (gArgs.GetBoolArg("-blocksonly", false) && gArgs.SoftSetBoolArg("-walletbroadcast", false)) {
        LogMessage(VLLog::Level::Info, "%s: parameter interaction: -blocksonly=1 -> setting -walletbroadcast=0\n", __func__);
    }
    return true;
}

// Needs node.args, and unless the wallet is disabled also node.init and node.chain, to be set
// beforehand; Assert aborts on a null one. When disabled it returns with wallet_loader and
// chain_clients untouched, so code using wallet_loader has to allow for there being no loader.
void WalletInit::Construct(node::NodeContext& node) const
{
    ArgsManager& args{*Assert(node.args)};
    if (args.GetBoolArg("-disablewallet", false)) {
        LogMessage(VLLog::Level::Info, "Wallet disabled!\n");
        return;
    }
    std::unique_ptr<interfaces::WalletLoader> loader{Assert(node.init)->makeWalletLoader(*Assert(node.chain))};
    // The raw pointer has to be taken before the move, which leaves loader null. chain_clients
    // becomes the owner and wallet_loader merely observes, so it is valid only while that entry
    // lives; growth of the vector moves the owning pointer, not the loader itself.
    node.wallet_loader = loader.get();
    node.chain_clients.emplace_back(std::move(loader));
}
} // namespace wallet
