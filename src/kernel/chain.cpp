/*
 * Prints a chainstate role as a word and gathers what listeners learn about a block into one
 * record, from its index entry and, if the caller has it, its data.
 */
#include <kernel/chain.h>

#include <chain.h>
#include <interfaces/chain.h>
#include <kernel/cs_main.h>
#include <sync.h>
#include <uint256.h>

#include <ostream>

std::ostream& operator<<(std::ostream& os, const ChainstateRole& role)
{
    switch (role) {
    case ChainstateRole::NORMAL: return os << "normal";
    case ChainstateRole::BACKGROUND: return os << "background";
    case ChainstateRole::ASSUMEDVALID: return os << "assumedvalid";
    }
    // Reached for a value outside the enum, such as one made by a cast.
    os.setstate(std::ios_base::failbit);
    return os;
}

namespace kernel {
interfaces::BlockInfo MakeBlockInfo(const CBlockIndex* index, const CBlock* data)
{
    // Static, because the record keeps a reference to it after the return.
    static const uint256 zero{};
    interfaces::BlockInfo info{index ? *index->phashBlock : zero};
    if (index) {
        info.prev_hash = index->pprev ? index->pprev->phashBlock : nullptr;
        info.height = index->nHeight;
        info.max_chain_time = index->nMaxTime;
        // Held to the end of this block, so both position fields are read under one lock.
        std::lock_guard<RecursiveMutex> lock{::cs_main};
        info.file_number = index->nFile;
        info.data_pos = index->nBlockDataPos;
    }
    info.data = data;
    return info;
}
} // namespace kernel
