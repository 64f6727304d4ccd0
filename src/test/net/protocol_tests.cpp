#include <kernel/chainparams.h>
#include <protocol.h>
#include <streams.h>
#include <uint256.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

/** The main-kiv message start; made on first use, after the chain parameters' own statics. */
const MessageStartChars& TestMagic()
{
    static const MessageStartChars magic{CChainParams::Main()->MessageStart()};
    return magic;
}

std::string HeaderHex(const CMessageHeader& h)
{
    DataStream s;
    s << h;
    return HexStr(MakeUCharSpan(s));
}

TEST(ProtocolTest, HeaderBytes)
{
    CMessageHeader ping{TestMagic(), "ping", 0x01020304};
    // Magic, "ping" and eight zeros, the size little-endian, a zero checksum.
    EXPECT_EQ(HexStr(TestMagic()), "f9beb5da");
    EXPECT_EQ(HeaderHex(ping), HexStr(TestMagic()) + "70696e67" "0000000000000000" "04030201" "00000000");
    EXPECT_EQ(ping.GetCommand(), "ping");
    EXPECT_TRUE(ping.IsCommandValid());

    CMessageHeader twelve{TestMagic(), "sendvkivinfo", 7};
    EXPECT_EQ(HeaderHex(twelve), HexStr(TestMagic()) + HexStr(std::string_view{"sendvkivinfo"}) + "07000000" "00000000");
    EXPECT_EQ(twelve.GetCommand(), "sendvkivinfo");
    EXPECT_TRUE(twelve.IsCommandValid());

    DataStream s{ParseHex(HexStr(TestMagic()) + "70696e67000000000000000004030201aabbccdd")};
    CMessageHeader read;
    s >> read;
    EXPECT_EQ(read.GetCommand(), "ping");
    EXPECT_EQ(read.nMessageSize, 0x01020304u);
    EXPECT_EQ(GetSerializeSize(read), CMessageHeader::HEADER_SIZE);
}

TEST(ProtocolTest, CommandValidity)
{
    const auto with = [](const std::vector<uint8_t>& bytes) {
        CMessageHeader h{TestMagic(), "", 0};
        std::memcpy(h.pchCommand, bytes.data(), bytes.size());
        return h;
    };
    EXPECT_TRUE(with(std::vector<uint8_t>(12, 0)).IsCommandValid());
    EXPECT_EQ(with(std::vector<uint8_t>(12, 0)).GetCommand(), "");
    EXPECT_TRUE(with(std::vector<uint8_t>(12, 0x20)).IsCommandValid());
    EXPECT_TRUE(with(std::vector<uint8_t>(12, 0x7E)).IsCommandValid());
    EXPECT_FALSE(with({'p', 0x1F}).IsCommandValid());
    EXPECT_FALSE(with({'p', 0x7F}).IsCommandValid());
    EXPECT_FALSE(with({'p', 0x80}).IsCommandValid());
    EXPECT_FALSE(with({'p', 'i', 0x00, 'n'}).IsCommandValid());
    EXPECT_EQ(with({'p', 'i', 0x00, 'n'}).GetCommand(), "pi");
    EXPECT_FALSE(with({'p', 'i', 0, 0, 0, 0, 0, 0, 0, 0, 0, 'x'}).IsCommandValid());
}

TEST(ProtocolTest, MessageTypesInOrder)
{
    const std::vector<std::string> expected{
        "version", "verack", "addr", "addrv2", "sendaddrv2", "inv", "getdata", "merkleblock", "getblocks",
        "getheaders", "tx", "headers", "block", "getaddr", "mempool", "ping", "pong", "notfound", "filterload",
        "filteradd", "filterclear", "sendheaders", "feefilter", "sendcmpct", "cmpctblock", "getblocktxn",
        "blocktxn", "getcfilters", "cfilter", "getcfheaders", "cfheaders", "getcfcheckpt", "cfcheckpt",
        "wtxidrelay", "sendtxrcncl", "askvkivinfo", "sendvkivinfo"};
    ASSERT_EQ(ALL_NET_MESSAGE_TYPES.size(), 37u);
    EXPECT_EQ(std::vector<std::string>(ALL_NET_MESSAGE_TYPES.begin(), ALL_NET_MESSAGE_TYPES.end()), expected);
    for (const std::string& type : ALL_NET_MESSAGE_TYPES) EXPECT_LE(type.size(), CMessageHeader::COMMAND_SIZE);
}

TEST(ProtocolTest, InventoryItems)
{
    const uint256 hash{ParseHex("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff")};
    const std::string h = hash.ToString();
    const std::pair<uint32_t, std::string> texts[]{
        {MSG_TX, "tx " + h},
        {MSG_BLOCK, "block " + h},
        {MSG_FILTERED_BLOCK, "merkleblock " + h},
        {MSG_CMPCT_BLOCK, "cmpctblock " + h},
        {MSG_WTX, "wtx " + h},
        {MSG_WITNESS_TX, "witness-tx " + h},
        {MSG_WITNESS_BLOCK, "witness-block " + h},
        {MSG_WITNESS_FLAG | MSG_WTX, "witness-wtx " + h},
        {0x80000001, "tx " + h},
        {6, "0x00000006 " + h},
        {0, "0x00000000 " + h},
        {MSG_WITNESS_FLAG, "0x40000000 " + h},
        {0xFFFFFFFF, "0xffffffff " + h},
    };
    for (const auto& [type, text] : texts) EXPECT_EQ(CInv(type, hash).ToString(), text) << type;
    try {
        CInv(0xC0000006, hash).GetCommand();
        ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "CInv::GetCommand(): type=-1073741818 unknown type");
    }
    EXPECT_THROW(CInv(6, hash).GetCommand(), std::out_of_range);

    DataStream s;
    s << CInv(MSG_WITNESS_BLOCK, hash);
    EXPECT_EQ(HexStr(MakeUCharSpan(s)), "02000040" + HexStr(Span<const uint8_t>{hash.begin(), hash.end()}));

    EXPECT_FALSE(ToGenTxid(CInv(MSG_TX, hash)).IsWtxid());
    EXPECT_FALSE(ToGenTxid(CInv(MSG_WITNESS_TX, hash)).IsWtxid());
    EXPECT_TRUE(ToGenTxid(CInv(MSG_WTX, hash)).IsWtxid());
    EXPECT_EQ(ToGenTxid(CInv(MSG_WTX, hash)).GetHash(), hash);
    EXPECT_FALSE(CInv(MSG_BLOCK, hash).IsGenTxMsg());
    EXPECT_EQ(CInv().type, 0u);
    EXPECT_TRUE(CInv().hash.IsNull());
}

TEST(ProtocolTest, ServiceFlagNames)
{
    EXPECT_EQ(serviceFlagsToStr(0x409), (std::vector<std::string>{"NETWORK", "WITNESS", "NETWORK_LIMITED"}));
    EXPECT_EQ(serviceFlagsToStr(2), (std::vector<std::string>{"UNKNOWN[2^1]"}));
    EXPECT_EQ(serviceFlagsToStr(uint64_t{1} << 63), (std::vector<std::string>{"UNKNOWN[2^63]"}));
    EXPECT_EQ(serviceFlagsToStr(NODE_BLOOM | NODE_COMPACT_FILTERS | NODE_P2P_V2),
              (std::vector<std::string>{"BLOOM", "COMPACT_FILTERS", "P2P_V2"}));
    EXPECT_TRUE(serviceFlagsToStr(0).empty());
}

} // namespace
