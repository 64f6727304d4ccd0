#ifndef VORLENT_NODE_PEERMAN_ARGS_H
#define VORLENT_NODE_PEERMAN_ARGS_H

#include <net_processing.h>

class ArgsManager;

namespace node {
/** Overwrites the fields whose options are given; the counts are held to 32 bits. */
void ApplyArgsManOptions(const ArgsManager& args, PeerManager::Options& options);
} // namespace node

#endif // VORLENT_NODE_PEERMAN_ARGS_H
