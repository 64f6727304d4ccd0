#ifndef VORLENT_INIT_H
#define VORLENT_INIT_H

#include <protocol.h>
#include <util/signalinterrupt.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <set>

class ArgsManager;
enum class BlockFilterType : uint8_t;
namespace kernel {
struct Context;
} // namespace kernel
namespace node {
struct NodeContext;
} // namespace node

/** The process's one shutdown signal: engaged by InitContext, raised by the signal
 *  handlers and by whatever asks the node to stop, never reset by the shutdown. */
extern std::optional<util::SignalInterrupt> g_shutdown;

// What AppInitParameterInteraction derives from the options for the rest of start-up.
// Written once on the start-up thread before the node's threads exist.
extern ServiceFlags g_node_services;
//! The filter types -blockfilterindex enables, in ascending order.
extern std::set<BlockFilterType> g_filter_index_types;
extern int32_t g_requested_connections;
//! Automatic peer connections after trimming to the descriptors there are.
extern int32_t g_connection_limit;
extern int32_t g_available_fds;
//! Seconds.
extern int64_t g_peer_timeout;

/** Register every option of the node on argsman. Once per manager, before parsing. */
void SetupServerArgs(ArgsManager& argsman);

/** Soft-set the options that follow from others; the user's choices always win. */
void InitParameterInteraction(ArgsManager& args);

void InitLogging(const ArgsManager& args);

/** Signal handlers and the allocation-failure handler; false after InitError. */
bool AppInitBasicSetup(const ArgsManager& args, std::atomic<int>& exit_status);
/** Refuse bad option values and combinations, warn about harmless ones and set the
 *  start-up globals above; false after InitError. */
bool AppInitParameterInteraction(const ArgsManager& args);
/** Self-tests and a probe of the data-directory lock; false after InitError. */
bool AppInitSanityChecks(const kernel::Context& kernel);
/** Take the data-directory lock for the rest of the process; false after InitError. */
bool AppInitLockDataDirectory();
/** The chain and mining interfaces of node, from its init interface. */
bool AppInitInterfaces(node::NodeContext& node);

/** Engage g_shutdown (once per process) and point node at it and at gArgs. */
void InitContext(node::NodeContext& node);
bool ShutdownRequested(node::NodeContext& node);

#endif // VORLENT_INIT_H
