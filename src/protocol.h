#ifndef VORLENT_PROTOCOL_H
#define VORLENT_PROTOCOL_H

// The shared vocabulary of the peer protocol: the v1 message header, the message types,
// inventory items and the service bits.

#include <kernel/chainparams.h>
#include <primitives/transaction_identifier.h>
#include <serialize.h>
#include <uint256.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

/** The header that frames every message of the v1 transport: exactly 24 bytes on the wire. */
class CMessageHeader
{
public:
    static constexpr size_t MESSAGE_START_SIZE = 4;
    static constexpr size_t COMMAND_SIZE = 12;
    static constexpr size_t MESSAGE_SIZE_SIZE = 4;
    static constexpr size_t CHECKSUM_SIZE = 4;
    static constexpr size_t MESSAGE_SIZE_OFFSET = MESSAGE_START_SIZE + COMMAND_SIZE;
    static constexpr size_t CHECKSUM_OFFSET = MESSAGE_SIZE_OFFSET + MESSAGE_SIZE_SIZE;
    static constexpr size_t HEADER_SIZE = MESSAGE_START_SIZE + COMMAND_SIZE + MESSAGE_SIZE_SIZE + CHECKSUM_SIZE;

    explicit CMessageHeader() = default;
    /** The command must hold at most 12 characters; the checksum starts zero. */
    CMessageHeader(const MessageStartChars& pchMessageStartIn, const char* pszCommand, unsigned int nMessageSizeIn);

    /** The command bytes before the first zero byte. */
    std::string GetCommand() const;
    /** Printable ASCII up to the first zero byte, and only zero bytes after it. */
    bool IsCommandValid() const;

    SERIALIZE_METHODS(CMessageHeader, obj) { READWRITE(obj.pchMessageStart, obj.pchCommand, obj.nMessageSize, obj.pchChecksum); }

    MessageStartChars pchMessageStart{};
    char pchCommand[COMMAND_SIZE]{};
    uint32_t nMessageSize{0};
    uint8_t pchChecksum[CHECKSUM_SIZE]{};
};

/** The message types of the peer protocol. */
namespace NetMsgType {
inline constexpr const char* VERSION{"version"};
inline constexpr const char* VERACK{"verack"};
inline constexpr const char* ADDR{"addr"};
inline constexpr const char* ADDRV2{"addrv2"};
inline constexpr const char* SENDADDRV2{"sendaddrv2"};
inline constexpr const char* INV{"inv"};
inline constexpr const char* GETDATA{"getdata"};
inline constexpr const char* MERKLEBLOCK{"merkleblock"};
inline constexpr const char* GETBLOCKS{"getblocks"};
inline constexpr const char* GETHEADERS{"getheaders"};
inline constexpr const char* TX{"tx"};
inline constexpr const char* HEADERS{"headers"};
inline constexpr const char* BLOCK{"block"};
inline constexpr const char* GETADDR{"getaddr"};
inline constexpr const char* MEMPOOL{"mempool"};
inline constexpr const char* PING{"ping"};
inline constexpr const char* PONG{"pong"};
inline constexpr const char* NOTFOUND{"notfound"};
inline constexpr const char* FILTERLOAD{"filterload"};
inline constexpr const char* FILTERADD{"filteradd"};
inline constexpr const char* FILTERCLEAR{"filterclear"};
inline constexpr const char* SENDHEADERS{"sendheaders"};
inline constexpr const char* FEEFILTER{"feefilter"};
inline constexpr const char* SENDCMPCT{"sendcmpct"};
inline constexpr const char* CMPCTBLOCK{"cmpctblock"};
inline constexpr const char* GETBLOCKTXN{"getblocktxn"};
inline constexpr const char* BLOCKTXN{"blocktxn"};
inline constexpr const char* GETCFILTERS{"getcfilters"};
inline constexpr const char* CFILTER{"cfilter"};
inline constexpr const char* GETCFHEADERS{"getcfheaders"};
inline constexpr const char* CFHEADERS{"cfheaders"};
inline constexpr const char* GETCFCHECKPT{"getcfcheckpt"};
inline constexpr const char* CFCHECKPT{"cfcheckpt"};
inline constexpr const char* WTXIDRELAY{"wtxidrelay"};
inline constexpr const char* SENDTXRCNCL{"sendtxrcncl"};
/** This network's info-text request and its answer. */
inline constexpr const char* ASKVKIVINFO{"askvkivinfo"};
inline constexpr const char* SENDVKIVINFO{"sendvkivinfo"};
} // namespace NetMsgType

/** Every message type, in the order the per-peer byte counters walk them. */
inline const std::array ALL_NET_MESSAGE_TYPES{std::to_array<std::string>({
    NetMsgType::VERSION, NetMsgType::VERACK, NetMsgType::ADDR, NetMsgType::ADDRV2, NetMsgType::SENDADDRV2,
    NetMsgType::INV, NetMsgType::GETDATA, NetMsgType::MERKLEBLOCK, NetMsgType::GETBLOCKS, NetMsgType::GETHEADERS,
    NetMsgType::TX, NetMsgType::HEADERS, NetMsgType::BLOCK, NetMsgType::GETADDR, NetMsgType::MEMPOOL,
    NetMsgType::PING, NetMsgType::PONG, NetMsgType::NOTFOUND, NetMsgType::FILTERLOAD, NetMsgType::FILTERADD,
    NetMsgType::FILTERCLEAR, NetMsgType::SENDHEADERS, NetMsgType::FEEFILTER, NetMsgType::SENDCMPCT,
    NetMsgType::CMPCTBLOCK, NetMsgType::GETBLOCKTXN, NetMsgType::BLOCKTXN, NetMsgType::GETCFILTERS,
    NetMsgType::CFILTER, NetMsgType::GETCFHEADERS, NetMsgType::CFHEADERS, NetMsgType::GETCFCHECKPT,
    NetMsgType::CFCHECKPT, NetMsgType::WTXIDRELAY, NetMsgType::SENDTXRCNCL, NetMsgType::ASKVKIVINFO,
    NetMsgType::SENDVKIVINFO,
})};

/** The service bits a node advertises. */
enum ServiceFlags : uint64_t {
    NODE_NONE = 0,
    NODE_NETWORK = (1 << 0),
    NODE_BLOOM = (1 << 2),
    NODE_WITNESS = (1 << 3),
    NODE_COMPACT_FILTERS = (1 << 6),
    NODE_NETWORK_LIMITED = (1 << 10),
    NODE_P2P_V2 = (1 << 11),
};

/** The name of each set bit, from bit 0 up; "UNKNOWN[2^n]" for a bit without a name. */
std::vector<std::string> serviceFlagsToStr(uint64_t flags);

/** Flag ORed into the inventory types of objects sent with their witness data. */
inline constexpr uint32_t MSG_WITNESS_FLAG = 1 << 30;
inline constexpr uint32_t MSG_TYPE_MASK = 0xffffffff >> 2;

enum GetDataMsg : uint32_t {
    UNDEFINED = 0,
    MSG_TX = 1,
    MSG_BLOCK = 2,
    MSG_WTX = 5,
    MSG_FILTERED_BLOCK = 3, // "merkleblock"
    MSG_CMPCT_BLOCK = 4,
    MSG_WITNESS_BLOCK = MSG_BLOCK | MSG_WITNESS_FLAG,
    MSG_WITNESS_TX = MSG_TX | MSG_WITNESS_FLAG,
};

/** An inventory item: the type of an announced or requested object and its hash. */
class CInv
{
public:
    CInv() = default;
    CInv(uint32_t typeIn, const uint256& hashIn) : type{typeIn}, hash{hashIn} {}

    SERIALIZE_METHODS(CInv, obj) { READWRITE(obj.type, obj.hash); }

    friend bool operator<(const CInv& a, const CInv& b)
    {
        return a.type < b.type || (a.type == b.type && a.hash < b.hash);
    }

    /** Throws std::out_of_range for a type without a text. */
    std::string GetCommand() const;
    /** Never throws: an unknown type prints as its number. */
    std::string ToString() const;

    bool IsMsgTx() const { return type == MSG_TX; }
    bool IsMsgBlk() const { return type == MSG_BLOCK; }
    bool IsMsgWtx() const { return type == MSG_WTX; }
    bool IsMsgFilteredBlk() const { return type == MSG_FILTERED_BLOCK; }
    bool IsMsgCmpctBlk() const { return type == MSG_CMPCT_BLOCK; }
    bool IsMsgWitnessBlk() const { return type == MSG_WITNESS_BLOCK; }
    bool IsGenTxMsg() const { return type == MSG_TX || type == MSG_WTX || type == MSG_WITNESS_TX; }
    bool IsGenBlkMsg() const
    {
        return type == MSG_BLOCK || type == MSG_FILTERED_BLOCK || type == MSG_CMPCT_BLOCK || type == MSG_WITNESS_BLOCK;
    }

    uint32_t type{0};
    uint256 hash;
};

/** The transaction id of a transaction item: a wtxid for MSG_WTX, else a txid. */
GenTxid ToGenTxid(const CInv& inv);

#endif // VORLENT_PROTOCOL_H
