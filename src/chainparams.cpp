/*
 * Turns command-line options into the parameters of the selected chain and holds them for the
 * whole process. SelectParams calls CreateChainParams, which runs an option reader for signet and
 * regtest only and passes the result to the matching factory. Bad option values surface as
 * std::runtime_error. Params hands out the stored object, so SelectParams has to run before it.
 */
#include <chainparams.h>

#include <common/args.h>
#include <deploymentinfo.h>
#include <logging.h>
#include <tinyformat.h>
#include <util/strencodings.h>
#include <util/string.h>

#include <cassert>
#include <limits>
#include <stdexcept>

// Options that were not given leave the corresponding field of options untouched, so the caller's
// defaults survive.
void ReadSigNetArgs(const ArgsManager& args, CChainParams::SigNetOptions& options)
{
    if (args.IsArgSet("-signetseednode")) options.seed_nodes = args.GetArgs("-signetseednode");
    if (args.IsArgSet("-signetchallenge")) {
        const std::vector<std::string> signet_challenge = args.GetArgs("-signetchallenge");
        // The challenge is a single script, so a repeated option is refused instead of letting one
        // value win.
        if (signet_challenge.size() != 1) throw std::runtime_error("-signetchallenge cannot be multiple values.");
        const std::optional<std::vector<uint8_t>> val = TryParseHex<uint8_t>(signet_challenge[0]);
        if (!val) throw std::runtime_error(strprintf("-signetchallenge must be hex, not '%s'.", signet_challenge[0]));
        options.challenge.emplace(*val);
    }
}

// Fills options entry by entry and throws at the first malformed one, so options may be partly
// filled when an exception leaves here.
void ReadRegTestArgs(const ArgsManager& args, CChainParams::RegTestOptions& options)
{
    if (std::optional<bool> value = args.GetBoolArg("-fastprune")) options.fastprune = *value;

    for (const std::string& arg : args.GetArgs("-testactivationheight")) {
        const size_t found = arg.find('@');
        if (found == std::string::npos) {
            throw std::runtime_error(strprintf("Invalid format (%s) for -testactivationheight=name@height.", arg));
        }
        const std::string value = arg.substr(found + 1);
        int32_t height;
        // The parse result is tested first, so height is not read when parsing failed. The
        // accepted range is 0 to 2147483646; the largest int is excluded.
        if (!ParseInt32(value, &height) || height < 0 || height >= std::numeric_limits<int>::max()) {
            throw std::runtime_error(strprintf("Invalid height value (%s) for -testactivationheight=name@height.", arg));
        }
        const std::optional<Consensus::BuriedDeployment> deployment = GetBuriedDeployment(arg.substr(0, found));
        if (!deployment) {
            throw std::runtime_error(strprintf("Invalid name (%s) for -testactivationheight=name@height.", arg));
        }
        // Assignment by key means that a deployment named twice keeps the height given last.
        options.test_activation_heights[*deployment] = height;
    }

    if (!args.IsArgSet("-vbparams")) return;
    for (const std::string& strDeployment : args.GetArgs("-vbparams")) {
        const std::vector<std::string> vDeploymentParams = SplitString(strDeployment, ':');
        // Three or four fields are accepted. In "name:10:20:5" the start is 10, the timeout 20 and
        // the minimum activation height 5; "name:10:20" leaves that height at 0.
        if (vDeploymentParams.size() < 3 || 4 < vDeploymentParams.size()) {
            throw std::runtime_error("Version bits parameters malformed, expecting "
                                     "deployment:start:end[:min_activation_height]");
        }
        VersionBitsOverride vbparams{};
        if (!ParseInt64(vDeploymentParams[1], &vbparams.nStartTime)) {
            throw std::runtime_error(strprintf("Invalid nStartTime (%s)", vDeploymentParams[1]));
        }
        if (!ParseInt64(vDeploymentParams[2], &vbparams.nTimeout)) {
            throw std::runtime_error(strprintf("Invalid nTimeout (%s)", vDeploymentParams[2]));
        }
        if (vDeploymentParams.size() >= 4) {
            if (!ParseInt32(vDeploymentParams[3], &vbparams.min_activation_height)) {
                throw std::runtime_error(strprintf("Invalid min_activation_height (%s)", vDeploymentParams[3]));
            }
        } else {
            vbparams.min_activation_height = 0;
        }
        bool found = false;
        for (int j = 0; j < int{Consensus::MAX_VERSION_BITS_DEPLOYMENTS}; ++j) {
            // The table index doubles as the DeploymentPos value, so VersionBitsDeploymentInfo
            // must stay in the order of that enum.
            if (vDeploymentParams[0] == VersionBitsDeploymentInfo[j].name) {
                options.vbparams[Consensus::DeploymentPos(j)] = vbparams;
                found = true;
                LogMessage(VLLog::Level::Info,
                           "Setting version bits activation parameters for %s to start=%ld, timeout=%ld, "
                           "min_activation_height=%d\n",
                           vDeploymentParams[0], vbparams.nStartTime, vbparams.nTimeout,
                           vbparams.min_activation_height);
                break;
            }
        }
        // The numbers are parsed before the name is looked up, so an entry wrong in both is
        // reported for its number.
        if (!found) throw std::runtime_error(strprintf("Invalid deployment (%s)", vDeploymentParams[0]));
    }
}

// Null until the first SelectParams call; sole owner of the active parameters.
static std::unique_ptr<const CChainParams> globalChainParams;

// The reference lasts only until the next SelectParams, which destroys the object it refers to.
const CChainParams& Params()
{
    assert(globalChainParams);
    return *globalChainParams;
}

std::unique_ptr<const CChainParams> CreateChainParams(const ArgsManager& args, ChainType chain)
{
    switch (chain) {
    case ChainType::MAIN: return CChainParams::Main();
    case ChainType::TESTNET: return CChainParams::TestNet();
    case ChainType::TESTNET4: return CChainParams::TestNet4();
    case ChainType::SIGNET: {
        CChainParams::SigNetOptions opts;
        ReadSigNetArgs(args, opts);
        return CChainParams::SigNet(opts);
    }
    case ChainType::REGTEST: {
        CChainParams::RegTestOptions opts;
        ReadRegTestArgs(args, opts);
        return CChainParams::RegTest(opts);
    }
    }
    // Every listed chain type returns from the switch, so only a value outside those cases gets
    // here.
    assert(false);
    return nullptr;
}

void SelectParams(ChainType chain)
{
    SelectBaseParams(chain);
    // The new object is complete before the assignment, so if option parsing throws,
    // globalChainParams keeps its former value.
    globalChainParams = CreateChainParams(gArgs, chain);
}
