#include <consensus/amount.h>
#include <kernel/genesis.h>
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
} // namespace
