#ifndef VORLENT_KERNEL_CHAIN_H
#define VORLENT_KERNEL_CHAIN_H

/** Which chainstate raised a block-connected or flush event. */
enum class ChainstateRole {
    //! The only chainstate in use.
    NORMAL = 0,
    //! The fully validating chainstate behind an active snapshot chainstate.
    BACKGROUND = 1,
    //! The snapshot chainstate while the background chainstate still runs.
    ASSUMEDVALID = 2,
};

#endif // VORLENT_KERNEL_CHAIN_H
