/*
 * Builds the parameter object of each of the five chains and answers lookups on them. The factory
 * functions at the end construct a class derived from CChainParams, whose constructor fills the
 * inherited fields: usually the shared rules first, then the chain's own values over them, then
 * the genesis block and what is derived from its hash. Signet and regtest also take options that
 * replace some defaults. After construction the object is handed out as const. The snapshot
 * lookups read the table filled by the constructor, and GetNetworkForMagic builds all five chains
 * to compare their message start bytes.
 */
#include <kernel/chainparams.h>

#include <consensus/amount.h>
#include <hash.h>
#include <kernel/genesis.h>
#include <logging.h>
#include <serialize.h>
#include <util/strencodings.h>

#include <algorithm>
#include <cassert>
#include <cstring>

namespace {
using Deployment = Consensus::VersionBitsDeployment;

// Gives back no error for a bad string, so a mistyped literal shows up only where something
// compares it, as the genesis asserts do.
uint256 HashFromHex(std::string_view hex)
{
    uint256 h;
    h.SetHexDeprecated(hex);
    return h;
}

// Shared by every chain's genesis; a change of the headline changes it.
const uint256 GENESIS_MERKLE_ROOT = HashFromHex("dad8ae16584d25ce864291247b04552299aaff915fb496da9b0504796b9a0e6a");
// Set during static initialisation, like the merkle root above, so a global initialiser in another
// source file must not build chain parameters: it could run before these two are filled.
const uint256 POW_LIMIT = HashFromHex("00000000ffffffffffffffffffffffffffffffffffffffffffffffffffffffff");

/** One IPv4 entry of a built-in seed list: network id 1, length 4, the address, the port big-endian. */
void AppendIPv4Seed(std::vector<uint8_t>& seeds, std::array<uint8_t, 4> ip, uint16_t port)
{
    seeds.insert(seeds.end(), {1, 4});
    seeds.insert(seeds.end(), ip.begin(), ip.end());
    seeds.push_back(static_cast<uint8_t>(port >> 8));
    seeds.push_back(static_cast<uint8_t>(port & 0xff));
}

/** The rules the main-kiv, test-kiv, testnet4 and signet chains share. */
void SetPublicChainRules(Consensus::Params& c)
{
    // Constructors call this before their own settings, since several of them replace values
    // assigned here: allow_min_difficulty on test-kiv and testnet4, vip94_rules on testnet4,
    // max_target on signet. Calling it later would put the shared values back.
    c.subsidy_halving_interval = 210000;
    c.warning_min_height = 0;
    c.signal_period = 2016;
    // Version bit, start, timeout and lowest activation height. The two special start values
    // settle the state without counting signals: the test deployment stays off and taproot is on
    // from the beginning.
    c.deployments[Consensus::DEPLOYMENT_TESTDUMMY] = {28, Deployment::START_NEVER_ACTIVE, Deployment::TIMEOUT_NONE, 0};
    c.deployments[Consensus::DEPLOYMENT_TAPROOT] = {2, Deployment::START_ALWAYS_ACTIVE, Deployment::TIMEOUT_NONE, 0};
    c.max_target = POW_LIMIT;
    c.allow_min_difficulty = false;
    c.vip94_rules = false;
    c.no_retargeting = false;
    // The timespan divided by the spacing gives the blocks in a retarget period: 1209600 / 600 =
    // 2016, the same as signal_period above. Changing one of the three alone would break that
    // match.
    c.target_spacing = 600;
    c.target_timespan = 1209600;
}

// Used by test-kiv, testnet4, signet and regtest alike, so a Base58 string does not tell which of
// these chains it belongs to. It replaces all four prefixes that main-kiv sets for itself.
void SetTestBase58(std::array<std::vector<unsigned char>, CChainParams::MAX_BASE58_TYPES>& v)
{
    v[CChainParams::PUBKEY_ADDRESS] = {111};
    v[CChainParams::SCRIPT_ADDRESS] = {196};
    v[CChainParams::SECRET_KEY] = {239};
    v[CChainParams::EXT_PUBLIC_KEY] = {0x04, 0x35, 0x87, 0xCF};
    v[CChainParams::EXT_SECRET_KEY] = {0x04, 0x35, 0x83, 0x94};
}
} // namespace

// Each network's constructor below is that network's table of values, set by name in one order:
// the networks share the order, not the values, and a call taking a dozen of them by position
// would be harder to check against a network's parameters than these lines.
class CMainParams : public CChainParams
{
public:
    CMainParams()
    {
        chain_kind = ChainType::MAIN;
        SetPublicChainRules(consensus);
        consensus.vip34_height = 0;
        consensus.vip65_height = 0;
        consensus.vip66_height = 0;
        consensus.csv_height = 0;
        consensus.segwit_height = 0;
        // Blocks that must signal within a period of 2016. 90% would be 1814.4, so 1815 is the
        // first whole number that reaches it.
        consensus.activation_threshold = 1815;
        message_start = {0xf9, 0xbe, 0xb5, 0xda};
        default_port = 8343;
        prune_after_height = 100000;
        blockchain_size_gb = 2;
        chainstate_size_gb = 1;

        genesis = BuildGenesisBlock(1753427181, 2702246612, 0x1d00ffff, 50 * COIN);
        // The hash covers the whole header, so a change to the time, nonce, target or coinbase of
        // the genesis block trips the asserts below. A deliberate change needs a new nonce and new
        // expected hashes together.
        consensus.hashGenesisBlock = genesis.GetHash();
        assert(consensus.hashGenesisBlock ==
               HashFromHex("0000000069e3dd9dd81fc971076cdfe23587aa1bc27a9ab2d795529af3a8dd3b"));
        assert(genesis.hashMerkleRoot == GENESIS_MERKLE_ROOT);
        // Copied from the computed hash, so it has to come after hashGenesisBlock is assigned.
        consensus.vip34_hash = consensus.hashGenesisBlock;

        // Seeds lie in the reserved documentation names and address blocks.
        dns_seeds = {"seed.main-kiv.example.org"};
        base58_versions[PUBKEY_ADDRESS] = {25};
        base58_versions[SCRIPT_ADDRESS] = {86};
        base58_versions[SECRET_KEY] = {188};
        base58_versions[EXT_PUBLIC_KEY] = {0x04, 0x88, 0xB3, 0x1F};
        base58_versions[EXT_SECRET_KEY] = {0x04, 0x88, 0xAF, 0xE5};
        segwit_hrp = "vk";
        // The port is written out again for each entry; nothing takes it from default_port, so a
        // change of port must be made in both places.
        AppendIPv4Seed(fixed_seeds, {192, 0, 2, 10}, 8343);
        AppendIPv4Seed(fixed_seeds, {198, 51, 100, 10}, 8343);
        AppendIPv4Seed(fixed_seeds, {203, 0, 113, 10}, 8343);

        checkpoints = {{
            {12288, HashFromHex("00000000000dc9fd5b81cd62ead142b1413a96a2d4b3b58e079adde4eafd9035")},
            {34816, HashFromHex("00000000000000e4b36783b8f90378d68ff316f487b7943e3d62ffd6641d8095")},
            {49152, HashFromHex("0000000000000001bb7507e7ccb40db0f94e1865667c334c6d88ed385e9da059")},
        }};
    }
};

/** test-kiv and testnet4 share one genesis block. */
static CBlock TestGenesis(Consensus::Params& consensus)
{
    // Does two things for its callers: it stores the hash in the consensus rules passed in and
    // returns the block, which the constructor keeps as genesis. Anything that reads
    // hashGenesisBlock must therefore come after the call.
    CBlock block = BuildGenesisBlock(1794589074, 1811590356, 0x1d00ffff, 50 * COIN);
    consensus.hashGenesisBlock = block.GetHash();
    assert(consensus.hashGenesisBlock ==
           HashFromHex("00000000c70b9dca92fe93ceeaaf94e62254e5c77b4751b3a6a1612d171e7ff3"));
    assert(block.hashMerkleRoot == GENESIS_MERKLE_ROOT);
    return block;
}

// Shares main-kiv's consensus limits but lowers the signalling threshold to 1512 of 2016 blocks,
// which is 75%, and allows minimum-difficulty blocks.
class CTestNetParams : public CChainParams
{
public:
    CTestNetParams()
    {
        chain_kind = ChainType::TESTNET;
        SetPublicChainRules(consensus);
        // An exception for a single block, keyed by its hash: the value 0 stands for no script
        // flags. Other blocks have no entry here.
        consensus.script_flag_overrides.emplace(
            HashFromHex("00000000e58f84a92c8fe7fe7ec20f69b5b4b92c5f8fef4b20002dbf3e9fc80f"), 0);
        consensus.vip34_height = 0;
        consensus.vip65_height = 0;
        consensus.vip66_height = 0;
        consensus.csv_height = 0;
        consensus.segwit_height = 0;
        consensus.activation_threshold = 1512;
        consensus.allow_min_difficulty = true;
        message_start = {0x0b, 0x11, 0x0a, 0x08};
        default_port = 18343;
        prune_after_height = 1000;
        blockchain_size_gb = 93;
        chainstate_size_gb = 19;
        genesis = TestGenesis(consensus);
        consensus.vip34_hash = consensus.hashGenesisBlock;
        dns_seeds = {"seed.test-kiv.example.org"};
        SetTestBase58(base58_versions);
        segwit_hrp = "tt";
        AppendIPv4Seed(fixed_seeds, {192, 0, 2, 20}, 18343);
        checkpoints = {{{0, uint256{}}}};
    }
};

// Close to test-kiv, with vip94_rules switched on as well and the buried rules starting at height
// 1 instead of 0, which leaves the genesis block outside them.
class CTestNet4Params : public CChainParams
{
public:
    CTestNet4Params()
    {
        chain_kind = ChainType::TESTNET4;
        SetPublicChainRules(consensus);
        consensus.vip34_height = 1;
        consensus.vip65_height = 1;
        consensus.vip66_height = 1;
        consensus.csv_height = 1;
        consensus.segwit_height = 1;
        consensus.activation_threshold = 1512;
        consensus.allow_min_difficulty = true;
        consensus.vip94_rules = true;
        message_start = {0x1c, 0x16, 0x40, 0x29};
        default_port = 48343;
        prune_after_height = 1000;
        blockchain_size_gb = 1;
        chainstate_size_gb = 0;
        // The genesis hash is the same as test-kiv's and cannot tell the two chains apart. The
        // message start bytes and the default port do that.
        genesis = TestGenesis(consensus);
        dns_seeds = {"seed.testnet4.example.org"};
        SetTestBase58(base58_versions);
        segwit_hrp = "tt";
        AppendIPv4Seed(fixed_seeds, {203, 0, 113, 40}, 48343);
        checkpoints = {{{0, uint256{}}}};
    }
};

// A signet is defined by its challenge script. The default challenge brings seeds and chain data
// that fit that one chain; a custom challenge starts without them. The remaining settings are
// common to both.
class SigNetParams : public CChainParams
{
public:
    explicit SigNetParams(const SigNetOptions& options)
    {
        std::vector<uint8_t> challenge;
        // A given challenge skips the seeds, minimum work, assumed-valid block, size and
        // transaction figures below, because they describe the default signet's history and would
        // be wrong for another chain.
        if (options.challenge) {
            challenge = *options.challenge;
            LogMessage(VLLog::Level::Info, "Signet with challenge %s\n", HexStr(challenge));
        } else {
            challenge = ParseHex("512103c0f0946c61f92b395977b099751c25a1ae68f733bd095cacd46ddc3ef585969821027e85079ac"
                                 "2845de97da0f669c067d4b8c8228563c0ea56765ef1cb72e91c112a52ae");
            // The onion key is the SHA-256 of a fixed text: nobody holds its secret.
            dns_seeds = {"seed1.signet.example.org", "seed2.signet.example.org", "198.51.100.38",
                         "klsqjtjknkrvx2q4hhzmsd5qcqm4hyt334lvzwexedxyyebtgcrksgid.onion:38343"};
            // This and the assumed-valid hash are stored before SetPublicChainRules runs further
            // down. They survive because that function assigns single fields and touches neither;
            // resetting the whole structure there would lose them.
            consensus.minimum_chain_work =
                HashFromHex("000000000000000000000000000000000000000000000000000002f1c0b4e7a3");
            consensus.assume_valid_default =
                HashFromHex("000008939cc5834e55201575834af415f7878e32e2fd3c573d0c9668faff1566");
            blockchain_size_gb = 2;
            tx_stats = {1760000000, 5000000, 0.06};
        }
        // Replaces the list instead of adding to it, for a default and a custom challenge alike,
        // so it has to follow the branch above. A list that is given but empty leaves no seeds.
        if (options.seed_nodes) dns_seeds = *options.seed_nodes;

        chain_kind = ChainType::SIGNET;
        SetPublicChainRules(consensus);
        consensus.is_signet = true;
        consensus.signet_challenge = challenge;
        consensus.vip34_height = 1;
        consensus.vip65_height = 1;
        consensus.vip66_height = 1;
        consensus.csv_height = 1;
        consensus.segwit_height = 1;
        consensus.activation_threshold = 1815;
        // Must follow SetPublicChainRules, which sets the stricter POW_LIMIT. It is the value that
        // the genesis target 0x1e0377ae expands to: 0x0377ae placed at the top of a 30-byte
        // number, with two zero bytes before it.
        consensus.max_target = HashFromHex("00000377ae000000000000000000000000000000000000000000000000000000");

        // The message start bytes are the first bytes of the hash of the challenge. Signets with
        // different challenges thus get different bytes, barring a collision in so short a prefix,
        // and their nodes do not take each other's messages for their own.
        HashWriter h{};
        h << challenge;
        const uint256 hash = h.GetHash();
        std::copy_n(hash.begin(), message_start.size(), message_start.begin());

        default_port = 38343;
        prune_after_height = 1000;
        chainstate_size_gb = 0;
        genesis = BuildGenesisBlock(1598918400, 768051, 0x1e0377ae, 50 * COIN);
        consensus.hashGenesisBlock = genesis.GetHash();
        SetTestBase58(base58_versions);
        segwit_hrp = "tt";
        snapshots = {{160000, HashFromHex("846663901c0ee7b49665d8100b0974cc91d014c00a717bc7c93376bf64c84d32"), 2289496,
                      HashFromHex("0000006a5d2dd2b7cabc2598637932943b4001c75c925935871c413320521f5c")}};
    }
};

// The chain for local tests, with a very easy target and no retargeting. It does not call
// SetPublicChainRules, so a field added there needs its own value here too.
class CRegTestParams : public CChainParams
{
public:
    explicit CRegTestParams(const RegTestOptions& opts)
    {
        chain_kind = ChainType::REGTEST;
        consensus.subsidy_halving_interval = 150;
        consensus.vip34_height = 1;
        consensus.vip65_height = 1;
        consensus.vip66_height = 1;
        consensus.csv_height = 1;
        consensus.segwit_height = 0;
        consensus.warning_min_height = 0;
        consensus.activation_threshold = 108;
        // A short period makes activation quick to test: 108 of 144 blocks is 75%, and 86400 / 600
        // below also gives 144 blocks.
        consensus.signal_period = 144;
        // Start time 0 lets signalling begin at once, so tests can take this deployment through
        // its states; on the public chains it never activates.
        consensus.deployments[Consensus::DEPLOYMENT_TESTDUMMY] = {28, 0, Deployment::TIMEOUT_NONE, 0};
        consensus.deployments[Consensus::DEPLOYMENT_TAPROOT] = {2, Deployment::START_ALWAYS_ACTIVE,
                                                                Deployment::TIMEOUT_NONE, 0};
        consensus.max_target = HashFromHex("7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff");
        consensus.allow_min_difficulty = true;
        consensus.vip94_rules = true;
        consensus.no_retargeting = true;
        consensus.target_spacing = 600;
        consensus.target_timespan = 86400;
        message_start = {0xfa, 0xbf, 0xb6, 0xdb};
        default_port = 18454;
        prune_after_height = opts.fastprune ? 100 : 1000;

        // Runs after the defaults above so that the options win. An entry of DEPLOYMENT_CLTV with
        // height 5, for example, changes vip65_height from 1 to 5. With no default case, a
        // deployment not named here is passed over silently.
        for (const auto& [dep, height] : opts.test_activation_heights) {
            switch (dep) {
            case Consensus::DEPLOYMENT_SEGWIT: consensus.segwit_height = height; break;
            case Consensus::DEPLOYMENT_HEIGHTINCB: consensus.vip34_height = height; break;
            case Consensus::DEPLOYMENT_DERSIG: consensus.vip66_height = height; break;
            case Consensus::DEPLOYMENT_CLTV: consensus.vip65_height = height; break;
            case Consensus::DEPLOYMENT_CSV: consensus.csv_height = height; break;
            }
        }
        for (const auto& [pos, over] : opts.vbparams) {
            // Only the times and the height are replaced; the version bit stays, so an overridden
            // test deployment still signals on bit 28. The position is used as an index unchecked
            // here and must be a valid deployment.
            consensus.deployments[pos].nStartTime = over.nStartTime;
            consensus.deployments[pos].nTimeout = over.nTimeout;
            consensus.deployments[pos].min_activation_height = over.min_activation_height;
        }

        // Its own genesis, at regtest's easy target: with main-kiv's, every block
        // that walks back to the genesis for its target would need ~2^32 hashes.
        genesis = BuildGenesisBlock(1753427181, 0, 0x207fffff, 50 * COIN);
        consensus.hashGenesisBlock = genesis.GetHash();
        // Nonce 0 needs no search: the hash begins with 7a9a86, below the 7fffff at which the
        // target 0x207fffff begins.
        assert(consensus.hashGenesisBlock ==
               HashFromHex("7a9a86c1474cad870a4728a78e5a6ca40d58da0d12a1fc6a7f1ce101209a2edc"));
        assert(genesis.hashMerkleRoot == GENESIS_MERKLE_ROOT);

        dns_seeds = {"dummySeed.invalid."};
        checkpoints = {{{0, uint256{}}}};
        // The reference chain's unspent sets (test chain builder, its blocks mined in one run).
        snapshots = {{110, HashFromHex("ba3465a38c9935710e6e6b29059dbafefa9c89f004893c43839f18fa41ad72c1"), 131,
                      HashFromHex("6f8820d7e0d988ea305d2415c8e7f7e071c50726a637ad380d4a0035e81a56b4")},
                     {200, HashFromHex("afb189390f75dacdfdca9b2acd0538317db62e47f4a729109c715050269becca"), 481,
                      HashFromHex("015fa5be7b7c67f670e3edf89bd815e7975a308b045197ecec05112edf6bfbbc")},
                     {299, HashFromHex("bc0c97a1b691187ed8902d29a61de0f1849a74d910f71ff7cef90df69eabc689"), 877,
                      HashFromHex("0f67f55ebf79c907a539f7c048d6cbbc194e6e1af317c4c2c6f815d4bbac0c63")}};
        consistency_checks_default = true;
        allows_mock_time = true;
        SetTestBase58(base58_versions);
        // Unlike the Base58 prefixes, this differs from the "tt" of the other test chains, so a
        // segwit address does show that it belongs to regtest.
        segwit_hrp = "vkrt";
    }
};

// Each factory call builds a new object that the caller owns, and runs the constructor's asserts
// again. Callers see the base class, as the derived ones are defined in this source file.
std::unique_ptr<const CChainParams> CChainParams::Main() { return std::make_unique<const CMainParams>(); }
std::unique_ptr<const CChainParams> CChainParams::TestNet() { return std::make_unique<const CTestNetParams>(); }
std::unique_ptr<const CChainParams> CChainParams::TestNet4() { return std::make_unique<const CTestNet4Params>(); }
std::unique_ptr<const CChainParams> CChainParams::SigNet(const SigNetOptions& options)
{
    // The options are read during construction and need not outlive the call. A custom challenge
    // is logged each time such an object is built.
    return std::make_unique<const SigNetParams>(options);
}
std::unique_ptr<const CChainParams> CChainParams::RegTest(const RegTestOptions& options)
{
    return std::make_unique<const CRegTestParams>(options);
}

// Matches the exact height and does not look for the nearest one: on regtest 200 finds an entry,
// 201 gives nullopt. The result is a copy and stays valid after the parameters are gone.
std::optional<AssumeutxoData> CChainParams::SnapshotForHeight(int height) const
{
    for (const AssumeutxoData& s : snapshots) {
        if (s.height == height) return s;
    }
    return std::nullopt;
}

// Compares the last value of a table entry, the hash of the block the snapshot was taken at, and
// not the hash of the unspent set, which is the second value.
std::optional<AssumeutxoData> CChainParams::SnapshotForBlockHash(const uint256& block_hash) const
{
    for (const AssumeutxoData& s : snapshots) {
        if (s.block_hash == block_hash) return s;
    }
    return std::nullopt;
}

// Keeps the order of the table, so regtest gives 110, 200, 299. The result is empty for a chain
// without snapshots.
std::vector<int> CChainParams::GetAvailableSnapshotHeights() const
{
    std::vector<int> heights;
    for (const AssumeutxoData& s : snapshots) heights.push_back(s.height);
    return heights;
}

// Finds the chain whose message start bytes equal the given ones, or nullopt if none does. Each
// call constructs all five parameter sets, genesis blocks included, so it is too costly for a hot
// path.
std::optional<ChainType> GetNetworkForMagic(const MessageStartChars& message)
{
    const auto mainnet = CChainParams::Main();
    const auto testnet = CChainParams::TestNet();
    const auto testnet4 = CChainParams::TestNet4();
    const auto regtest = CChainParams::RegTest(CChainParams::RegTestOptions{});
    // Default options mean the default challenge. The bytes of a custom signet are derived from
    // its own challenge and are not recognised here.
    const auto signet = CChainParams::SigNet(CChainParams::SigNetOptions{});
    // The list holds plain pointers, valid because the five owners above live until the function
    // returns. The first match wins, so a new chain needs bytes of its own and a place in this
    // list.
    for (const auto* params : {mainnet.get(), testnet.get(), testnet4.get(), regtest.get(), signet.get()}) {
        if (message == params->MessageStart()) return params->GetChainType();
    }
    return std::nullopt;
}
