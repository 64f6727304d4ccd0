#include <protocol.h>

#include <tinyformat.h>

#include <cassert>
#include <cstring>
#include <stdexcept>

CMessageHeader::CMessageHeader(const MessageStartChars& pchMessageStartIn, const char* pszCommand, unsigned int nMessageSizeIn)
    : pchMessageStart{pchMessageStartIn}
{
    size_t i = 0;
    for (; i < COMMAND_SIZE && pszCommand[i] != 0; ++i) pchCommand[i] = pszCommand[i];
    assert(pszCommand[i] == 0); // at most 12 characters
    nMessageSize = nMessageSizeIn;
}

std::string CMessageHeader::GetCommand() const
{
    return std::string(pchCommand, pchCommand + strnlen(pchCommand, COMMAND_SIZE));
}

bool CMessageHeader::IsCommandValid() const
{
    for (const char* p1 = pchCommand; p1 < pchCommand + COMMAND_SIZE; ++p1) {
        if (*p1 == 0) {
            // Only zero bytes may follow the first one.
            for (; p1 < pchCommand + COMMAND_SIZE; ++p1) {
                if (*p1 != 0) return false;
            }
            // Return here: the outer step would move the pointer two past the field.
            return true;
        } else if (*p1 < ' ' || *p1 > 0x7E) {
            return false;
        }
    }
    return true;
}

std::vector<std::string> serviceFlagsToStr(uint64_t flags)
{
    std::vector<std::string> str_flags;
    for (int i = 0; i < 64; ++i) {
        const uint64_t check = uint64_t{1} << i;
        if (!(flags & check)) continue;
        switch (check) {
        case NODE_NETWORK: str_flags.emplace_back("NETWORK"); break;
        case NODE_BLOOM: str_flags.emplace_back("BLOOM"); break;
        case NODE_WITNESS: str_flags.emplace_back("WITNESS"); break;
        case NODE_COMPACT_FILTERS: str_flags.emplace_back("COMPACT_FILTERS"); break;
        case NODE_NETWORK_LIMITED: str_flags.emplace_back("NETWORK_LIMITED"); break;
        case NODE_P2P_V2: str_flags.emplace_back("P2P_V2"); break;
        default: str_flags.emplace_back(strprintf("UNKNOWN[2^%u]", i));
        }
    }
    return str_flags;
}

std::string CInv::GetCommand() const
{
    std::string cmd;
    if (type & MSG_WITNESS_FLAG) cmd.append("witness-");
    const uint32_t masked = type & MSG_TYPE_MASK;
    switch (masked) {
    case MSG_TX: return cmd.append(NetMsgType::TX);
    // MSG_WTX is only used in inventories, not as a message type: "wtx", not "tx".
    case MSG_WTX: return cmd.append("wtx");
    case MSG_BLOCK: return cmd.append(NetMsgType::BLOCK);
    case MSG_FILTERED_BLOCK: return cmd.append(NetMsgType::MERKLEBLOCK);
    case MSG_CMPCT_BLOCK: return cmd.append(NetMsgType::CMPCTBLOCK);
    default:
        throw std::out_of_range(strprintf("CInv::GetCommand(): type=%d unknown type", int32_t(type)));
    }
}

std::string CInv::ToString() const
{
    try {
        return strprintf("%s %s", GetCommand(), hash.ToString());
    } catch (const std::out_of_range&) {
        return strprintf("0x%08x %s", type, hash.ToString());
    }
}

GenTxid ToGenTxid(const CInv& inv)
{
    assert(inv.IsGenTxMsg());
    return inv.IsMsgWtx() ? GenTxid::Wtxid(inv.hash) : GenTxid::Txid(inv.hash);
}
