#ifndef VORLENT_PROTOCOL_H
#define VORLENT_PROTOCOL_H

// The shared vocabulary of the peer protocol: the v1 message header, the message types,
// inventory items and the service bits.

#include <kernel/chainparams.h>
#include <netaddress.h>
#include <primitives/transaction_identifier.h>
#include <serialize.h>
#include <streams.h>
#include <uint256.h>
#include <util/time.h>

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

/** A whole-second time point as an integer of type U: written truncated to U, read widened. */
template <typename U>
struct NodeSecondsFormatter {
    template <typename Stream>
    void Ser(Stream& s, NodeSeconds t)
    {
        ::Serialize(s, static_cast<U>(t.time_since_epoch().count()));
    }
    template <typename Stream>
    void Unser(Stream& s, NodeSeconds& t)
    {
        U u;
        ::Unserialize(s, u);
        t = NodeSeconds{std::chrono::seconds{u}};
    }
};

/** Service bits as a compact size: canonical, but any 64-bit value, so no size limit. */
struct CompactServicesFormatter {
    template <typename Stream, typename I>
    void Ser(Stream& s, I v)
    {
        WriteCompactSize(s, static_cast<uint64_t>(v));
    }
    template <typename Stream, typename I>
    void Unser(Stream& s, I& v)
    {
        v = static_cast<I>(ReadCompactSize(s, /*range_check=*/false));
    }
};

/**
 * A peer address as stored and relayed: a service with the time it was last seen and the
 * services it announced. The encoding is chosen by the stream's parameter, one of the four
 * below: the address form (legacy 16 bytes or VIP155) and whether each record starts with a
 * disk version word that names its own form.
 */
class CAddress : public CService
{
    static constexpr std::chrono::seconds TIME_INIT{100000000};

    /** The disk version word of a legacy record; its low 19 bits are ignored on reading. */
    static constexpr uint32_t DISK_VERSION_INIT{220000};
    static constexpr uint32_t DISK_VERSION_IGNORE_MASK{0b00000000'00000111'11111111'11111111};
    /** Set in the disk version word of a record in the VIP155 form. */
    static constexpr uint32_t DISK_VERSION_ADDRV2{1 << 29};
    static_assert((DISK_VERSION_INIT & ~DISK_VERSION_IGNORE_MASK) == 0, "the legacy word lies in the ignored bits");
    static_assert((DISK_VERSION_ADDRV2 & DISK_VERSION_IGNORE_MASK) == 0, "the VIP155 bit lies outside them");

public:
    CAddress() : CService{} {}
    CAddress(CService ipIn, ServiceFlags nServicesIn) : CService{ipIn}, nServices{nServicesIn} {}
    CAddress(CService ipIn, ServiceFlags nServicesIn, NodeSeconds time)
        : CService{ipIn}, nTime{time}, nServices{nServicesIn}
    {
    }

    enum class Format {
        Disk,    // each record carries a version word naming its own form
        Network, // the form is fixed by the stream's parameter
    };
    struct SerParams : CNetAddr::SerParams {
        const Format fmt;
        SER_PARAMS_OPFUNC
    };
    static constexpr SerParams V1_NETWORK{{CNetAddr::Encoding::V1}, Format::Network};
    static constexpr SerParams V2_NETWORK{{CNetAddr::Encoding::V2}, Format::Network};
    static constexpr SerParams V1_DISK{{CNetAddr::Encoding::V1}, Format::Disk};
    static constexpr SerParams V2_DISK{{CNetAddr::Encoding::V2}, Format::Disk};

    SERIALIZE_METHODS(CAddress, obj)
    {
        bool use_v2;
        auto& params = SER_PARAMS(SerParams);
        if (params.fmt == Format::Disk) {
            uint32_t stored_format_version = DISK_VERSION_INIT;
            if (params.enc == Encoding::V2) stored_format_version |= DISK_VERSION_ADDRV2;
            READWRITE(stored_format_version);
            stored_format_version &= ~DISK_VERSION_IGNORE_MASK;
            if (stored_format_version == 0) {
                use_v2 = false;
            } else if (stored_format_version == DISK_VERSION_ADDRV2 && params.enc == Encoding::V2) {
                // Only a VIP155 stream may hold VIP155 records; a legacy reader would misread them.
                use_v2 = true;
            } else {
                throw StreamError("Unsupported CAddress disk format version");
            }
        } else {
            use_v2 = params.enc == Encoding::V2;
        }
        // The stored time is the low 32 bits; reading zero-extends them.
        READWRITE(Using<NodeSecondsFormatter<uint32_t>>(obj.nTime));
        if (use_v2) {
            READWRITE(Using<CompactServicesFormatter>(obj.nServices));
        } else {
            READWRITE(Using<CustomUintFormatter<8>>(obj.nServices));
        }
        // The service in the record's own form, whatever the stream's parameter says.
        READWRITE((use_v2 ? CNetAddr::V2 : CNetAddr::V1)(AsBase<CService>(obj)));
    }

    //! Last time the address was seen; whole seconds.
    NodeSeconds nTime{TIME_INIT};
    //! Services announced for the address.
    ServiceFlags nServices{NODE_NONE};

    friend bool operator==(const CAddress& a, const CAddress& b)
    {
        return a.nTime == b.nTime && a.nServices == b.nServices &&
               static_cast<const CService&>(a) == static_cast<const CService&>(b);
    }
};

/** An in-memory stream whose addresses are written and read with one parameter value. */
class DataStreamWithAddrParams : public DataStream
{
    const CAddress::SerParams& m_params;

public:
    explicit DataStreamWithAddrParams(const CAddress::SerParams& params) : m_params{params} {}
    DataStreamWithAddrParams(const CAddress::SerParams& params, Span<const uint8_t> bytes)
        : DataStream{bytes}, m_params{params}
    {
    }

    template <typename P>
    const auto& GetParams() const
    {
        return m_params;
    }

    template <typename T>
    DataStreamWithAddrParams& operator<<(const T& obj)
    {
        ParamsStream ps{static_cast<DataStream&>(*this), m_params};
        ::Serialize(ps, obj);
        return *this;
    }
    template <typename T>
    DataStreamWithAddrParams& operator>>(T&& obj)
    {
        ParamsStream ps{static_cast<DataStream&>(*this), m_params};
        ::Unserialize(ps, obj);
        return *this;
    }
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
