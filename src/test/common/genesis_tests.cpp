#include <arith_uint256.h>
#include <consensus/amount.h>
#include <consensus/params.h>
#include <kernel/genesis.h>
#include <pow.h>
#include <primitives/transaction.h>
#include <streams.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {
TEST(Genesis, CoinbaseLayout)
{
    const std::string headline = GENESIS_HEADLINE;
    ASSERT_EQ(headline.size(), 62u);
    for (char c : headline) EXPECT_TRUE(c >= 0x20 && c <= 0x7e) << int(c);

    const CBlock genesis = BuildGenesisBlock(1753427181, 0, 0x1d00ffff, 50 * COIN);
    ASSERT_EQ(genesis.vtx.size(), 1u);
    const CTransaction& tx = *genesis.vtx[0];
    ASSERT_EQ(tx.vin.size(), 1u);
    ASSERT_EQ(tx.vout.size(), 1u);
    EXPECT_TRUE(tx.vin[0].prevout.IsNull());
    EXPECT_EQ(tx.vin[0].nSequence, 0xffffffffu);
    // The three zero bytes come first, then 486604799, then 4, then the headline.
    EXPECT_EQ(HexStr(tx.vin[0].scriptSig), "03000000" "04ffff001d" "0104" "3e" + HexStr(headline));
    EXPECT_EQ(tx.vin[0].scriptSig.size(), 74u);
    EXPECT_EQ(tx.vout[0].nValue, 5000000000);
    EXPECT_EQ(HexStr(tx.vout[0].scriptPubKey),
              "410400aa9d31f160177ff3ab079d8da42cebf91ecc621ffc4c29583a78bcc6e318e54efacf04cd696ac8049b6da39010f56cb6e8"
              "c6813f6a6d407a418dbeb7b2914dac");

    DataStream ser;
    ser << SER_NO_WITNESS(tx);
    EXPECT_EQ(ser.size(), 201u);
    EXPECT_EQ(genesis.hashMerkleRoot, tx.GetHash().ToUint256());
    EXPECT_EQ(genesis.nVersion, 1);
    EXPECT_TRUE(genesis.hashPrevBlock.IsNull());

    // Time, nonce and target change the header only.
    const CBlock other = BuildGenesisBlock(1794589074, 7, 0x207fffff, 50 * COIN);
    EXPECT_EQ(other.hashMerkleRoot, genesis.hashMerkleRoot);
    EXPECT_EQ(other.nTime, 1794589074u);
    EXPECT_EQ(other.nNonce, 7u);
    EXPECT_EQ(other.nBits, 0x207fffffu);
}

uint256 HashFromHex(std::string_view hex)
{
    uint256 h;
    h.SetHexDeprecated(hex);
    return h;
}

// The smallest nonces that meet each target, found by tools/genesis_miner.
TEST(Genesis, MinedBlocksMeetTheirTargets)
{
    struct Case {
        uint32_t time, nonce, bits;
        std::string_view hash, max_target;
    };
    const std::vector<Case> cases{
        {1753427181, 2702246612, 0x1d00ffff, "0000000069e3dd9dd81fc971076cdfe23587aa1bc27a9ab2d795529af3a8dd3b",
         "00000000ffffffffffffffffffffffffffffffffffffffffffffffffffffffff"},
        {1794589074, 1811590356, 0x1d00ffff, "00000000c70b9dca92fe93ceeaaf94e62254e5c77b4751b3a6a1612d171e7ff3",
         "00000000ffffffffffffffffffffffffffffffffffffffffffffffffffffffff"},
        {1598918400, 768051, 0x1e0377ae, "000001b49cc8912014903ec95336c16c7b9ecc441bbfc5e453f314f38059f2e6",
         "00000377ae000000000000000000000000000000000000000000000000000000"},
        {1753427181, 0, 0x207fffff, "7a9a86c1474cad870a4728a78e5a6ca40d58da0d12a1fc6a7f1ce101209a2edc",
         "7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hash);
        const CBlock genesis = BuildGenesisBlock(c.time, c.nonce, c.bits, 50 * COIN);
        EXPECT_EQ(genesis.hashMerkleRoot.GetHex(), "dad8ae16584d25ce864291247b04552299aaff915fb496da9b0504796b9a0e6a");
        EXPECT_EQ(genesis.GetHash().GetHex(), c.hash);
        Consensus::Params params{};
        params.max_target = HashFromHex(c.max_target);
        EXPECT_TRUE(CheckProofOfWork(genesis.GetHash(), c.bits, params));
        if (c.nonce == 0) continue;
        // The nonce before it misses the target.
        const CBlock before = BuildGenesisBlock(c.time, c.nonce - 1, c.bits, 50 * COIN);
        EXPECT_FALSE(CheckProofOfWork(before.GetHash(), c.bits, params));
    }
}
} // namespace
