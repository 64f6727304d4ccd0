/*
 * Registers the command-line options that choose and tune a chain, and holds the process-wide base
 * parameters of the chain selected. SelectBaseParams builds a fresh object through
 * CreateBaseChainParams, stores it in a file-level pointer and points gArgs at the matching
 * configuration section; BaseParams then hands out a reference to the stored object. Selection has
 * to come before the first BaseParams call. The pointer has no lock, so select before other
 * threads read it.
 */
#include <chainparamsbase.h>

#include <common/args.h>
#include <util/check.h>

#include <cassert>

// Only declares the options: chain names, heights and scripts are not checked here, and the
// "regtest-only" and signet limits are help text, not conditions tested at registration.
void SetupChainParamsBaseOptions(ArgsManager& argsman)
{
    argsman.AddArg("-chain=<chain>",
                   "Use the chain <chain> (default: main). Allowed values: main, main-kiv, test-kiv, testnet4, signet, "
                   "regtest",
                   ArgsManager::ANY_VALUE, OptionsCategory::CHAIN_OPTIONS);
    argsman.AddArg("-regtest",
                   "Enter regression test mode, which uses a special chain in which blocks can be solved instantly. "
                   "This is intended for regression testing tools and app development. Equivalent to -chain=regtest.",
                   ArgsManager::ANY_VALUE | ArgsManager::DEBUG_HELP_ONLY, OptionsCategory::CHAIN_OPTIONS);
    argsman.AddArg("-testactivationheight=name@height.",
                   "Set the activation height of 'name' (segwit, vip34, dersig, cltv, csv). (regtest-only)",
                   ArgsManager::ANY_VALUE | ArgsManager::DEBUG_HELP_ONLY, OptionsCategory::DEBUG_OPTIONS);
    argsman.AddArg("-testnet",
                   "Use the testnet3 chain. Equivalent to -chain=test-kiv. Support for testnet3 is deprecated and will "
                   "be removed in an upcoming release. Consider moving to testnet4 now by using -testnet4.",
                   ArgsManager::ANY_VALUE, OptionsCategory::CHAIN_OPTIONS);
    argsman.AddArg("-testnet4", "Use the testnet4 chain. Equivalent to -chain=testnet4.", ArgsManager::ANY_VALUE,
                   OptionsCategory::CHAIN_OPTIONS);
    argsman.AddArg("-vbparams=deployment:start:end[:min_activation_height]",
                   "Use given start/end times and min_activation_height for specified version bits deployment "
                   "(regtest-only)",
                   ArgsManager::ANY_VALUE | ArgsManager::DEBUG_HELP_ONLY, OptionsCategory::CHAIN_OPTIONS);
    argsman.AddArg("-signet",
                   "Use the signet chain. Equivalent to -chain=signet. Note that the network is defined by the "
                   "-signetchallenge parameter",
                   ArgsManager::ANY_VALUE, OptionsCategory::CHAIN_OPTIONS);
    // NO_NEGATION rules out the -nosignetchallenge form; the option either carries a value or is
    // left out.
    argsman.AddArg("-signetchallenge",
                   "Blocks must satisfy the given script to be considered valid (only for signet networks; defaults "
                   "to the global default signet test network challenge)",
                   ArgsManager::ANY_VALUE | ArgsManager::NO_NEGATION, OptionsCategory::CHAIN_OPTIONS);
    // The example host lies under the reserved example.org domain.
    argsman.AddArg("-signetseednode",
                   "Specify a seed node for the signet network, in the hostname[:port] format, e.g. "
                   "sig.example.org:1234 (may be used multiple times to specify multiple seed nodes; defaults to the "
                   "global default signet test network seed node(s))",
                   ArgsManager::ANY_VALUE | ArgsManager::NO_NEGATION, OptionsCategory::CHAIN_OPTIONS);
}

// Null until the first selection, and the sole owner of the object that BaseParams refers to.
static std::unique_ptr<CBaseChainParams> globalChainBaseParams;

// The reference lasts until the next SelectBaseParams, which destroys the object behind it; don't
// keep it across a selection.
const CBaseChainParams& BaseParams()
{
    assert(globalChainBaseParams);
    return *globalChainBaseParams;
}

std::unique_ptr<CBaseChainParams> CreateBaseChainParams(ChainType chain)
{
    // No default case, so that a compiler can warn when a new ChainType lacks an entry. Directory
    // names are not always the -chain names: TESTNET, chosen by -chain=test-kiv, uses "testnet3".
    switch (chain) {
    case ChainType::MAIN: return std::make_unique<CBaseChainParams>("", 8342);
    case ChainType::TESTNET: return std::make_unique<CBaseChainParams>("testnet3", 18342);
    case ChainType::TESTNET4: return std::make_unique<CBaseChainParams>("testnet4", 48342);
    case ChainType::SIGNET: return std::make_unique<CBaseChainParams>("signet", 38342);
    case ChainType::REGTEST: return std::make_unique<CBaseChainParams>("regtest", 18453);
    }
    // Reached only with a value outside the cases above.
    assert(false);
    return nullptr;
}

void SelectBaseParams(ChainType chain)
{
    globalChainBaseParams = CreateBaseChainParams(chain);
    // Takes the chain's name, not DataDir(), which is empty for the main chain.
    gArgs.SelectConfigNetwork(ChainTypeToString(chain));
}
