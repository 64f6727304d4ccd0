#ifndef VORLENT_KERNEL_SYNCHRONIZATION_STATE_H
#define VORLENT_KERNEL_SYNCHRONIZATION_STATE_H

/** Where the node stands in catching up with the chain; passed with every tip event. */
enum class SynchronizationState {
    INIT_REINDEX = 0,
    INIT_DOWNLOAD = 1,
    POST_INIT = 2,
};

#endif // VORLENT_KERNEL_SYNCHRONIZATION_STATE_H
