#ifndef VORLENT_NODE_BLOCKMANAGER_ARGS_H
#define VORLENT_NODE_BLOCKMANAGER_ARGS_H

#include <node/blockstorage.h>
#include <util/result.h>

class ArgsManager;

namespace node {
/** Overwrite the fields whose options are given; on error the fields read before the
 *  failing option keep their new values. */
[[nodiscard]] util::Result<void> ApplyArgsManOptions(const ArgsManager& args, kernel::BlockManagerOpts& opts);
} // namespace node

#endif // VORLENT_NODE_BLOCKMANAGER_ARGS_H
