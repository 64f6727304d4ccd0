/*
 * Builds the parameter sets of five chains and compares them with literal tables, then repeats
 * this for signet and regtest while command-line options change them. Option strings go through
 * the Parse call of a TestArgs, and CreateChainParams then either returns an owned parameter
 * object or throws a std::runtime_error whose text the table holds. These tests build fresh
 * objects for themselves. The last test differs: SelectParams changes the process-wide selection,
 * and its final call leaves the main chain selected.
 */
#include <arith_uint256.h>
#include <chainparams.h>
#include <common/args.h>
#include <pow.h>
#include <test/common/args_fixture.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using test_common::Joined;
using test_common::TestArgs;

namespace {
// The argument object gets no options and dies here, so the result shows a chain's defaults. The
// caller owns the returned object, and whatever refers into it must not outlive that pointer.
std::unique_ptr<const CChainParams> Make(ChainType chain)
{
    TestArgs args({}, /*chain_options=*/true);
    return CreateChainParams(args, chain);
}

// Bytes come out in array order, two hex digits for each: {0xf9, 0xbe, 0xb5, 0xda} becomes
// "f9beb5da".
std::string Magic(const CChainParams& p) { return HexStr(p.MessageStart()); }

TEST(ChainParams, TableOfTheFiveChains)
{
    struct Row {
        ChainType chain;
        int halving, vip34, segwit;
        // The threshold counts signalling blocks within one period. 1815 of 2016 is 90% rounded up
        // from 1814.4, while 1512 of 2016 and 108 of 144 are exactly 75%. The period also equals
        // the timespan divided by the 600-second spacing: 1209600 / 600 = 2016 and 86400 / 600 =
        // 144.
        uint32_t threshold, period;
        bool min_difficulty, vip94, no_retarget;
        int64_t timespan;
        std::string magic;
        uint16_t port;
        uint64_t prune, chain_gb, state_gb;
        std::string hrp;
        int pubkey_version;
        // fixed_seed_bytes is the length of the serialized list, not the number of seeds. An IPv4
        // record takes 1 network byte, 1 length byte, 4 address bytes and 2 port bytes, so three
        // of them make 3 * 8 = 24.
        size_t seeds, fixed_seed_bytes, checkpoints, snapshots;
        std::string genesis;
        bool consistency, mock;
    };
    // Values are matched to fields by position, and neighbours of the same type can be swapped
    // without a compile error. A new field needs its value at the same place in all five rows.
    const std::vector<Row> rows{
        {ChainType::MAIN, 210000, 0, 0, 1815, 2016, false, false, false, 1209600, "f9beb5da", 8343, 100000, 2, 1, "vk",
         25, 1, 3 * 8, 3, 0, "0000000069e3dd9dd81fc971076cdfe23587aa1bc27a9ab2d795529af3a8dd3b", false, false},
        {ChainType::TESTNET, 210000, 0, 0, 1512, 2016, true, false, false, 1209600, "0b110a08", 18343, 1000, 93, 19,
         "tt", 111, 1, 8, 1, 0, "00000000c70b9dca92fe93ceeaaf94e62254e5c77b4751b3a6a1612d171e7ff3", false, false},
        {ChainType::TESTNET4, 210000, 1, 1, 1512, 2016, true, true, false, 1209600, "1c164029", 48343, 1000, 1, 0,
         "tt", 111, 1, 8, 1, 0, "00000000c70b9dca92fe93ceeaaf94e62254e5c77b4751b3a6a1612d171e7ff3", false, false},
        {ChainType::SIGNET, 210000, 1, 1, 1815, 2016, false, false, false, 1209600, "ef1ccfca", 38343, 1000, 2, 0, "tt",
         111, 4, 0, 0, 1, "000001b49cc8912014903ec95336c16c7b9ecc441bbfc5e453f314f38059f2e6", false, false},
        {ChainType::REGTEST, 150, 1, 0, 108, 144, true, true, true, 86400, "fabfb6db", 18454, 1000, 0, 0, "vkrt", 111,
         1, 0, 1, 3, "7a9a86c1474cad870a4728a78e5a6ca40d58da0d12a1fc6a7f1ce101209a2edc", true, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(ChainTypeToString(r.chain));
        const auto p = Make(r.chain);
        const Consensus::Params& c = p->GetConsensus();
        EXPECT_EQ(p->GetChainType(), r.chain);
        EXPECT_EQ(c.subsidy_halving_interval, r.halving);
        EXPECT_EQ(c.vip34_height, r.vip34);
        EXPECT_EQ(c.segwit_height, r.segwit);
        EXPECT_EQ(c.activation_threshold, r.threshold);
        EXPECT_EQ(c.signal_period, r.period);
        EXPECT_EQ(c.allow_min_difficulty, r.min_difficulty);
        EXPECT_EQ(c.vip94_rules, r.vip94);
        EXPECT_EQ(c.no_retargeting, r.no_retarget);
        EXPECT_EQ(c.target_spacing, 600);
        EXPECT_EQ(c.target_timespan, r.timespan);
        EXPECT_EQ(Magic(*p), r.magic);
        EXPECT_EQ(p->GetDefaultPort(), r.port);
        EXPECT_EQ(p->PruneAfterHeight(), r.prune);
        EXPECT_EQ(p->AssumedBlockchainSize(), r.chain_gb);
        EXPECT_EQ(p->AssumedChainStateSize(), r.state_gb);
        EXPECT_EQ(p->Bech32HRP(), r.hrp);
        // The cast keeps the low 8 bits, so pubkey_version has to lie between 0 and 255. The
        // prefix must be exactly one byte long.
        EXPECT_EQ(p->Base58Prefix(CChainParams::PUBKEY_ADDRESS), std::vector<unsigned char>{uint8_t(r.pubkey_version)});
        EXPECT_EQ(p->DNSSeeds().size(), r.seeds);
        EXPECT_EQ(p->FixedSeeds().size(), r.fixed_seed_bytes);
        EXPECT_EQ(p->Checkpoints().mapCheckpoints.size(), r.checkpoints);
        EXPECT_EQ(p->Snapshots().size(), r.snapshots);
        EXPECT_EQ(c.hashGenesisBlock.GetHex(), r.genesis);
        EXPECT_EQ(p->DefaultConsistencyChecks(), r.consistency);
        EXPECT_EQ(p->IsMockableChain(), r.mock);
        // The hash depends on the height: rows with height 0 (main and testnet) expect the genesis
        // hash, rows with height 1 expect the null hash.
        EXPECT_EQ(c.vip34_hash, r.vip34 == 0 ? c.hashGenesisBlock : uint256{});

        // Each genesis hashes to its committed value and meets its own target.
        const CBlock& genesis = p->GenesisBlock();
        EXPECT_EQ(genesis.GetHash(), c.hashGenesisBlock);
        // One literal serves the five rows because the genesis blocks commit to the same
        // transactions; where their hashes differ, the difference lies in the header. An edit to
        // the genesis transaction therefore shows up in all five rows.
        EXPECT_EQ(genesis.hashMerkleRoot.GetHex(), "dad8ae16584d25ce864291247b04552299aaff915fb496da9b0504796b9a0e6a");
        EXPECT_TRUE(CheckProofOfWork(genesis.GetHash(), genesis.nBits, c));

        // A retarget multiplies the target by at most 4 x the timespan: that must fit 256 bits.
        if (!c.no_retargeting) {
            // The division rounds down, so limit times the factor cannot exceed 2^256 - 1. For a
            // timespan of 1209600 the factor is 4838400, a little over 2^22, which keeps
            // max_target below about 2^234. Regtest is skipped because it does not retarget.
            const arith_uint256 limit = ~arith_uint256(0) / arith_uint256(static_cast<uint64_t>(4 * c.target_timespan));
            EXPECT_LE(UintToArith256(c.max_target), limit);
        }
    }
    // The main-kiv fixed seeds: IPv4, length 4, address, port 8343 big-endian.
    EXPECT_EQ(HexStr(Make(ChainType::MAIN)->FixedSeeds()), "0104c000020a2097" "0104c633640a2097" "0104cb00710a2097");
    // The main-kiv checkpoints, height and hash.
    const auto main_kiv = Make(ChainType::MAIN);
    std::vector<std::pair<int, std::string>> checkpoints;
    // The loop needs the named pointer main_kiv: before C++23, a temporary from Make() inside the
    // range expression would be destroyed before the first iteration.
    for (const auto& [height, hash] : main_kiv->Checkpoints().mapCheckpoints) checkpoints.emplace_back(height, hash.GetHex());
    EXPECT_EQ(checkpoints, (std::vector<std::pair<int, std::string>>{
                               {12288, "00000000000dc9fd5b81cd62ead142b1413a96a2d4b3b58e079adde4eafd9035"},
                               {34816, "00000000000000e4b36783b8f90378d68ff316f487b7943e3d62ffd6641d8095"},
                               {49152, "0000000000000001bb7507e7ccb40db0f94e1865667c334c6d88ed385e9da059"},
                           }));
}

TEST(ChainParams, NetworkForMagic)
{
    struct Case {
        MessageStartChars magic;
        std::optional<ChainType> chain;
    };
    // The last entry differs from the main chain's magic in its final bit, so matching three bytes
    // is not enough. 14 06 e0 58 is the magic SignetOptions expects for an empty challenge: the
    // lookup finds signet by its default magic and does not know custom ones.
    const std::vector<Case> cases{
        {{0xf9, 0xbe, 0xb5, 0xda}, ChainType::MAIN},    {{0xfa, 0xbf, 0xb6, 0xdb}, ChainType::REGTEST},
        {{0xef, 0x1c, 0xcf, 0xca}, ChainType::SIGNET},  {{0x1c, 0x16, 0x40, 0x29}, ChainType::TESTNET4},
        {{0x0b, 0x11, 0x0a, 0x08}, ChainType::TESTNET}, {{0x14, 0x06, 0xe0, 0x58}, std::nullopt},
        {{0, 0, 0, 0}, std::nullopt},                   {{0xf9, 0xbe, 0xb5, 0xdb}, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(GetNetworkForMagic(c.magic), c.chain) << HexStr(c.magic);
}

TEST(ChainParams, SignetOptions)
{
    // An empty error means that construction must succeed; with an error text the remaining
    // columns carry no expectation. An empty magic skips that comparison, whereas an empty
    // challenge or seeds string is compared like any other value.
    struct Case {
        std::vector<std::string> cli;
        std::string error;
        std::string challenge, magic, seeds;
        uint64_t chain_gb;
    };
    const std::string def_seeds = "seed1.signet.example.org,seed2.signet.example.org,198.51.100.38,"
                                  "klsqjtjknkrvx2q4hhzmsd5qcqm4hyt334lvzwexedxyyebtgcrksgid.onion:38343";
    const std::string def_challenge = "512103c0f0946c61f92b395977b099751c25a1ae68f733bd095cacd46ddc3ef5859698210"
                                      "27e85079ac2845de97da0f669c067d4b8c8228563c0ea56765ef1cb72e91c112a52ae";
    // Giving a challenge, even an empty one, drops the default seeds and sets the size estimate to
    // 0. Seed nodes alone replace the default list but keep the challenge, the magic and the
    // estimate of 2. Spaces inside the hex are accepted, an odd digit count is not. A repeated
    // seed node adds to the list, a repeated challenge is an error.
    const std::vector<Case> cases{
        {{}, "", def_challenge, "ef1ccfca", def_seeds, 2},
        {{"-signetchallenge="}, "", "", "1406e058", "", 0},
        {{"-signetchallenge=51 21"}, "", "5121", "", "", 0},
        {{"-signetchallenge=512"}, "-signetchallenge must be hex, not '512'.", "", "", "", 0},
        {{"-signetchallenge=51", "-signetchallenge=52"}, "-signetchallenge cannot be multiple values.", "", "", "", 0},
        {{"-signetseednode=a:1", "-signetseednode=b"}, "", def_challenge, "ef1ccfca", "a:1,b", 2},
        {{"-signetchallenge=51", "-signetseednode=a"}, "", "51", "", "a", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Joined(c.cli));
        TestArgs args({}, /*chain_options=*/true);
        std::string error;
        // Parse has to accept even the rows that expect an error, because the bad value is
        // detected later, in CreateChainParams.
        ASSERT_TRUE(args.Parse(c.cli, error)) << error;
        try {
            const auto p = CreateChainParams(args, ChainType::SIGNET);
            // Reached when nothing was thrown, so a row that expects an error fails here. A row
            // that expects none but throws fails in the catch block, where its empty text is
            // compared with the message.
            EXPECT_EQ(c.error, "");
            EXPECT_EQ(HexStr(p->GetConsensus().signet_challenge), c.challenge);
            if (!c.magic.empty()) EXPECT_EQ(Magic(*p), c.magic);
            EXPECT_EQ(Joined(p->DNSSeeds()), c.seeds);
            EXPECT_EQ(p->AssumedBlockchainSize(), c.chain_gb);
            EXPECT_TRUE(p->GetConsensus().is_signet);
            EXPECT_EQ(p->GetAvailableSnapshotHeights(), std::vector<int>{160000});
            EXPECT_EQ(p->GetConsensus().hashGenesisBlock.GetHex(),
                      "000001b49cc8912014903ec95336c16c7b9ecc441bbfc5e453f314f38059f2e6");
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), c.error);
        }
    }
}

TEST(ChainParams, RegtestOptions)
{
    struct Case {
        std::vector<std::string> cli;
        std::string error;
        int segwit, vip34;
        uint64_t prune;
        int64_t taproot_start, testdummy_start;
    };
    // Heights from 0 to 2147483646 pass; -1 and 2147483647 are refused. The messages reveal the
    // order of the checks: vip34@1@2 is split at the first @, which leaves 1@2 as a bad height,
    // and Taproot:x:2 complains about x, so the numbers are parsed before the name is looked up.
    // Names are case-sensitive.
    const std::vector<Case> cases{
        {{}, "", 0, 1, 1000, -1, 0},
        {{"-fastprune"}, "", 0, 1, 100, -1, 0},
        {{"-nofastprune"}, "", 0, 1, 1000, -1, 0},
        {{"-testactivationheight=segwit@500"}, "", 500, 1, 1000, -1, 0},
        {{"-testactivationheight=segwit@0", "-testactivationheight=vip34@7"}, "", 0, 7, 1000, -1, 0},
        {{"-testactivationheight=segwit@2147483646"}, "", 2147483646, 1, 1000, -1, 0},
        {{"-testactivationheight=segwit@-1"}, "Invalid height value (segwit@-1) for -testactivationheight=name@height.",
         0, 0, 0, 0, 0},
        {{"-testactivationheight=segwit@2147483647"},
         "Invalid height value (segwit@2147483647) for -testactivationheight=name@height.", 0, 0, 0, 0, 0},
        {{"-testactivationheight=segwit"}, "Invalid format (segwit) for -testactivationheight=name@height.", 0, 0, 0,
         0, 0},
        {{"-testactivationheight="}, "Invalid format () for -testactivationheight=name@height.", 0, 0, 0, 0, 0},
        {{"-testactivationheight=taproot@5"}, "Invalid name (taproot@5) for -testactivationheight=name@height.", 0, 0,
         0, 0, 0},
        {{"-testactivationheight=vip34@1@2"}, "Invalid height value (vip34@1@2) for -testactivationheight=name@height.",
         0, 0, 0, 0, 0},
        {{"-vbparams=taproot:1:2"}, "", 0, 1, 1000, 1, 0},
        {{"-vbparams=taproot:-2:2:5"}, "", 0, 1, 1000, -2, 0},
        {{"-vbparams=taproot:1"},
         "Version bits parameters malformed, expecting deployment:start:end[:min_activation_height]", 0, 0, 0, 0, 0},
        {{"-vbparams=taproot:1:2:3:4"},
         "Version bits parameters malformed, expecting deployment:start:end[:min_activation_height]", 0, 0, 0, 0, 0},
        {{"-vbparams=Taproot:1:2"}, "Invalid deployment (Taproot)", 0, 0, 0, 0, 0},
        {{"-vbparams=Taproot:x:2"}, "Invalid nStartTime (x)", 0, 0, 0, 0, 0},
        {{"-vbparams=taproot:1:y"}, "Invalid nTimeout (y)", 0, 0, 0, 0, 0},
        {{"-vbparams=taproot:1:2:z"}, "Invalid min_activation_height (z)", 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Joined(c.cli));
        TestArgs args({{"-fastprune", ArgsManager::ANY_VALUE}}, /*chain_options=*/true);
        std::string error;
        ASSERT_TRUE(args.Parse(c.cli, error)) << error;
        try {
            const auto p = CreateChainParams(args, ChainType::REGTEST);
            EXPECT_EQ(c.error, "");
            const Consensus::Params& cp = p->GetConsensus();
            EXPECT_EQ(cp.segwit_height, c.segwit);
            EXPECT_EQ(cp.vip34_height, c.vip34);
            // These two heights, like the version bit below, have no column because no option in
            // the table moves them. testdummy_start stays 0 throughout, which shows that setting
            // taproot leaves the other deployment alone.
            EXPECT_EQ(cp.vip65_height, 1);
            EXPECT_EQ(cp.csv_height, 1);
            EXPECT_EQ(p->PruneAfterHeight(), c.prune);
            EXPECT_EQ(cp.deployments[Consensus::DEPLOYMENT_TAPROOT].nStartTime, c.taproot_start);
            EXPECT_EQ(cp.deployments[Consensus::DEPLOYMENT_TAPROOT].version_bit, 2);
            EXPECT_EQ(cp.deployments[Consensus::DEPLOYMENT_TESTDUMMY].nStartTime, c.testdummy_start);
            EXPECT_EQ(p->GetAvailableSnapshotHeights(), (std::vector<int>{110, 200, 299}));
            // The lookup is exact: 200 is a listed height, while 201 gives an empty result and not
            // the nearest snapshot below it.
            EXPECT_EQ(p->SnapshotForHeight(200)->height, 200);
            EXPECT_FALSE(p->SnapshotForHeight(201));
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), c.error);
        }
    }
}

TEST(ChainParams, SelectParamsSetsBothAndTheSection)
{
    SelectParams(ChainType::TESTNET4);
    EXPECT_EQ(Params().GetChainType(), ChainType::TESTNET4);
    EXPECT_EQ(BaseParams().DataDir(), "testnet4");
    EXPECT_EQ(BaseParams().RPCPort(), 48342);
    // The second selection must replace the first in both objects. Ending on the main chain also
    // keeps testnet4 from leaking into tests that run later in the same process.
    SelectParams(ChainType::MAIN);
    EXPECT_EQ(BaseParams().DataDir(), "");
    EXPECT_EQ(BaseParams().RPCPort(), 8342);
    EXPECT_TRUE(Make(ChainType::MAIN)->GetAvailableSnapshotHeights().empty());
}
} // namespace
