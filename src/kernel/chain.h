#ifndef VORLENT_KERNEL_CHAIN_H
#define VORLENT_KERNEL_CHAIN_H

#include <iosfwd>

class CBlock;
class CBlockIndex;
namespace interfaces {
struct BlockInfo;
} // namespace interfaces

/** Which chainstate raised a block-connected or flush event. */
enum class ChainstateRole {
    //! The only chainstate in use.
    NORMAL = 0,
    //! The fully validating chainstate behind an active snapshot chainstate.
    BACKGROUND = 1,
    //! The snapshot chainstate while the background chainstate still runs.
    ASSUMEDVALID = 2,
};

/** "normal", "background" or "assumedvalid"; any other value writes nothing and sets the
 *  stream's fail bit. */
std::ostream& operator<<(std::ostream& os, const ChainstateRole& role);

namespace kernel {
/** The record of a block for its listeners; both may be null. Takes cs_main for the entry's
 *  file position. The record refers to the entry's hash (or a static zero hash). */
interfaces::BlockInfo MakeBlockInfo(const CBlockIndex* index, const CBlock* data = nullptr);
} // namespace kernel

#endif // VORLENT_KERNEL_CHAIN_H
