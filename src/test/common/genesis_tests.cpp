/*
 * Pins down the genesis block: first the exact bytes of its coinbase transaction, then the header
 * hash for each chain in a generated table. Each row is built directly and also through the
 * chain's parameters, so a difference between the builder, the parameters and the table shows up
 * as a failure.
 */
#include <chainparams.h>
#include <consensus/amount.h>
#include <consensus/params.h>
#include <kernel/genesis.h>
#include <pow.h>
#include <primitives/transaction.h>
#include <streams.h>
#include <test/common/args_fixture.h>
#include <test/common/genesis_table.h>
#include <util/chaintype.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {
TEST(Genesis, CoinbaseLayout)
{
    const std::string headline = GENESIS_HEADLINE;
    EXPECT_EQ(headline, genesis_table::HEADLINE);
    // The length matters to the script below, where 62 appears as the push byte 3e.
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
    // The pushes add up as 4 + 5 + 2 + 1 + 62 = 74 bytes. The number 486604799 is 0x1d00ffff,
    // stored low byte first as ffff001d.
    EXPECT_EQ(tx.vin[0].scriptSig.size(), 74u);
    EXPECT_EQ(tx.vout[0].nValue, 5000000000);
    EXPECT_EQ(HexStr(tx.vout[0].scriptPubKey),
              "410400aa9d31f160177ff3ab079d8da42cebf91ecc621ffc4c29583a78bcc6e318e54efacf04cd696ac8049b6da39010f56cb6e8"
              "c6813f6a6d407a418dbeb7b2914dac");

    DataStream ser;
    // The transaction id is the hash of the form without witness data, so this is the
    // serialization that has to match.
    ser << SER_NO_WITNESS(tx);
    EXPECT_EQ(ser.size(), 201u);
    EXPECT_EQ(HexStr(ser), genesis_table::COINBASE_HEX);
    // With a single transaction there is nothing to pair, so the merkle root is that transaction's
    // id.
    EXPECT_EQ(genesis.hashMerkleRoot, tx.GetHash().ToUint256());
    EXPECT_EQ(genesis.nVersion, 1);
    EXPECT_TRUE(genesis.hashPrevBlock.IsNull());

    // Time, nonce and target change the header only.
    const CBlock other = BuildGenesisBlock(1794589074, 7, 0x207fffff, 50 * COIN);
    // The 486604799 in the coinbase script is fixed and does not follow the target argument:
    // passing 0x207fffff here still gives the same root.
    EXPECT_EQ(other.hashMerkleRoot, genesis.hashMerkleRoot);
    EXPECT_EQ(other.nTime, 1794589074u);
    EXPECT_EQ(other.nNonce, 7u);
    EXPECT_EQ(other.nBits, 0x207fffffu);
}

// Every chain's genesis, built directly and through its parameters, against the table
// that tools/gen_genesis_table.py computes with hashlib from the headline and the
// genesis parameters, independently of the hashing under test.
TEST(Genesis, EveryChainMatchesTheGeneratedTable)
{
    for (const genesis_table::Row& row : genesis_table::ROWS) {
        SCOPED_TRACE(std::string(row.chain));
        const std::optional<ChainType> chain = ChainTypeFromString(row.chain);
        ASSERT_TRUE(chain.has_value());
        const CBlock built = BuildGenesisBlock(row.time, row.nonce, row.bits, 50 * COIN);
        // GetHex prints the bytes in reverse order, the usual display form for hashes, unlike the
        // HexStr strings in the layout test.
        EXPECT_EQ(built.hashMerkleRoot.GetHex(), genesis_table::MERKLE_ROOT);
        EXPECT_EQ(built.GetHash().GetHex(), row.hash);

        const auto params = CreateChainParams(test_common::TestArgs({}, /*chain_options=*/true), *chain);
        const Consensus::Params& consensus = params->GetConsensus();
        const CBlock& genesis = params->GenesisBlock();
        EXPECT_EQ(genesis.nTime, row.time);
        EXPECT_EQ(genesis.nNonce, row.nonce);
        EXPECT_EQ(genesis.nBits, row.bits);
        EXPECT_EQ(genesis.hashMerkleRoot.GetHex(), genesis_table::MERKLE_ROOT);
        EXPECT_EQ(genesis.GetHash().GetHex(), row.hash);
        EXPECT_EQ(consensus.hashGenesisBlock.GetHex(), row.hash);
        // Matching the table is not enough, as the hash must also meet the target under this
        // chain's own consensus limits.
        EXPECT_TRUE(CheckProofOfWork(genesis.GetHash(), row.bits, consensus));
        // Nonce 0 has no predecessor to try.
        if (row.nonce == 0) continue;
        // The nonce before it misses the target.
        const CBlock before = BuildGenesisBlock(row.time, row.nonce - 1, row.bits, 50 * COIN);
        EXPECT_FALSE(CheckProofOfWork(before.GetHash(), row.bits, consensus));
    }
}
} // namespace
