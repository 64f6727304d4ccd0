#ifndef VORLENT_INIT_INIT_H
#define VORLENT_INIT_INIT_H

#include <net.h>
#include <protocol.h>
#include <util/signalinterrupt.h>

#include <util/fs.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

class ArgsManager;
class CBlockIndex;
enum class BlockFilterType : uint8_t;
enum class SynchronizationState;
namespace interfaces {
struct BlockAndHeaderTipInfo;
} // namespace interfaces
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

/** The second, long half of start-up: every component in order, the chainstate loaded,
 *  then peers and RPC callers let in. False after the failing step reported itself; what
 *  was made stays for Shutdown. tip_info may be null. */
bool AppInitMain(node::NodeContext& node, interfaces::BlockAndHeaderTipInfo* tip_info = nullptr);
/** The HTTP, RPC and (with -rest) REST servers; false when one cannot start. */
bool AppInitServers(node::NodeContext& node);
/** Runs the -shutdownnotify commands, then tells every server and worker to stop taking work. */
void Interrupt(node::NodeContext& node);
/** Stops, flushes and destroys whatever the context holds, in order; a caller that finds
 *  another Shutdown running returns at once. After Interrupt. */
void Shutdown(node::NodeContext& node);

/** -pid, relative to the network's data directory. */
fs::path PidFilePath(const ArgsManager& args);
/** Writes the process id to PidFilePath; Shutdown removes only a file this wrote. False
 *  after InitError. */
bool CreatePidFile(const ArgsManager& args);
/** The block-tip handler of the genesis wait: a non-null index wakes it. */
void OnGenesisTip(const CBlockIndex* index);
/** Starts -startupnotify on a detached thread. */
void RunStartupNotify(const ArgsManager& args);

// The bodies start-up hands to threads, tasks and signals.
/** Checks that every unsynchronised index can catch up from the block data on disk, then
 *  starts them all; false after InitError or a failed start. */
bool StartIndexBackgroundSync(node::NodeContext& node);
/** One run of the disk-space task over the given free-space query: shutdown is asked while
 *  the blocks directory's volume has less than 104,857,600 bytes, or cannot be examined. */
void CheckDiskSpaceTask(const ArgsManager& args, node::NodeContext& node,
                        const std::function<uint64_t(const fs::path&)>& available_space);
/** The -blocknotify handler: after initial sync, the command with every "%s" replaced by the
 *  block hash, on a detached thread. */
void BlockNotify(const std::string& command, SynchronizationState state, const CBlockIndex* index);
/** The raw bytes of a block of the context's current chainstate manager; false without data. */
bool ReadRawBlock(node::NodeContext& node, std::vector<uint8_t>& block, const CBlockIndex& index);
/** The "initload" thread's body: block import, then (unless -stopafterblockimport) the
 *  indexes' start and the pool file. */
void LoadThreadBody(node::NodeContext& node, std::vector<fs::path> import_files);
void OnRPCStarted();
void OnRPCStopped();

/** Stage A of the network settings: the checks and process-wide settings made before the
 *  chainstate is loaded; false after InitError. */
bool InitNetworkSettings(const ArgsManager& args);
/** Stage B: the connection manager's options from the options and the context; starts Tor
 *  control and local-address discovery on the way. False after InitError. */
bool BuildConnmanOptions(const ArgsManager& args, node::NodeContext& node, uint64_t max_outbound_bytes,
                         CConnman::Options& options);

#endif // VORLENT_INIT_INIT_H
