#ifndef VORLENT_KERNEL_CS_MAIN_H
#define VORLENT_KERNEL_CS_MAIN_H

#include <sync.h>

/**
 * The global chain lock: guards the block index, the chainstates and the block manager's
 * index, file-placement and pruning state. Recursive, since decoding a block index record
 * takes it again under callers that already hold it. Taken before any block-file lock.
 */
extern RecursiveMutex cs_main;

#endif // VORLENT_KERNEL_CS_MAIN_H
