/*
 * Registers the node's options, reconciles and checks their values, and prepares signals,
 * directory locks and the shared shutdown signal before the long part of start-up. SetupServerArgs
 * describes the options, InitParameterInteraction then fills in values that follow from other
 * options, and AppInitParameterInteraction refuses bad combinations and leaves its results in the
 * globals. InitContext has to run before AppInitBasicSetup, because the signal handlers installed
 * there raise the object that InitContext creates, the same one ShutdownRequested reads. The data
 * directory is first probed in AppInitSanityChecks and locked for good by
 * AppInitLockDataDirectory. A step that returns false has not finished its work, so the steps
 * after it cannot rely on its results.
 */
#include <init.h>

#include <blockfilter.h>
#include <chainparams.h>
#include <chainparamsbase.h>
#include <clientversion.h>
#include <common/args.h>
#include <common/messages.h>
#include <common/system.h>
#include <init/common.h>
#include <interfaces/chain.h>
#include <interfaces/init.h>
#include <kernel/chainstatemanager_opts.h>
#include <kernel/checks.h>
#include <kernel/context.h>
#include <kernel/mempool_options.h>
#include <kernel/notifications_interface.h>
#include <key.h>
#include <logging.h>
#include <mapport.h>
#include <net.h>
#include <net_permissions.h>
#include <netbase.h>
#include <node/blockmanager_args.h>
#include <node/blockstorage.h>
#include <node/chainstatemanager_args.h>
#include <node/context.h>
#include <node/interface_ui.h>
#include <node/kernel_notifications.h>
#include <node/mempool_args.h>
#include <node/mempool_persist.h>
#include <node/miner.h>
#include <node/stand_ins.h>
#include <node/wallet_init_interface.h>
#include <policy/feerate.h>
#include <policy/policy.h>
#include <torcontrol.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/fs.h>
#include <util/fs_helpers.h>
#include <util/moneystr.h>
#include <util/overflow.h>
#include <crypto/hex_base.h>
#include <util/strencodings.h>
#include <util/string.h>
#include <util/time.h>
#include <util/translation.h>
#include <validation.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <vector>

// Empty until InitContext constructs it, so no signal object exists during static initialisation.
// The termination handler and node.shutdown both refer to the object held inside, so resetting or
// re-emplacing this while a node runs would leave that pointer dangling.
std::optional<util::SignalInterrupt> g_shutdown;

// Starts with the two services offered under any configuration. AppInitParameterInteraction only
// adds bits (encrypted transport, compact filters, bloom filters) and clears none, so turning an
// option off means never adding its bit.
ServiceFlags g_node_services{ServiceFlags(NODE_NETWORK_LIMITED | NODE_WITNESS)};
// Filled by AppInitParameterInteraction from -blockfilterindex. Being a set, it absorbs a type
// named twice. The -peerblockfilters check reads it, so it must be filled before that check.
std::set<BlockFilterType> g_filter_index_types;
// The value the user asked for, clamped to 32 bits but otherwise unadjusted: it can be negative or
// above what the system allows. It is kept beside g_connection_limit so the two can be compared
// for the warning.
int32_t g_requested_connections{0};
// The number of connections that really fits. After a successful AppInitParameterInteraction it
// lies between 0 and 864, since at least one of the 865 connection descriptors is put aside for a
// listening socket.
int32_t g_connection_limit{0};
// What RaiseFileDescriptorLimit reported, not what was requested. Once the parameter step has
// succeeded it is at least MIN_CORE_FDS.
int32_t g_available_fds{0};
// In seconds. It stays 0 until the parameter step has run, which refuses zero and negative values,
// so a reader after that step can rely on a positive number.
int64_t g_peer_timeout{0};

namespace {
constexpr const char* PID_FILENAME{"rezidoza.pid"};
constexpr const char* DEFAULT_ASMAP_FILENAME{"ip_asn.map"};

// Defaults that only the help texts and the checks here read.
constexpr int64_t MIN_DB_CACHE_MIB{4};
constexpr int64_t MAX_DB_CACHE_MIB{16384};
constexpr int64_t DEFAULT_DB_CACHE_MIB{450};
// Read by the help text, by the -maxconnections rule in InitParameterInteraction and by the
// descriptor arithmetic in AppInitParameterInteraction. All three must use the same default, or an
// unset option would be judged differently in each place.
constexpr int DEFAULT_MAX_PEER_CONNECTIONS{125};
constexpr unsigned DEFAULT_MAX_ORPHAN_TRANSACTIONS{100};
constexpr unsigned DEFAULT_BLOCK_RECONSTRUCTION_EXTRA_TXN{100};
constexpr bool DEFAULT_BLOCKSXOR{true};
constexpr bool DEFAULT_BLOCKSONLY{false};
constexpr bool DEFAULT_TXINDEX{false};
constexpr bool DEFAULT_COINSTATSINDEX{false};
// A string, not a bool, because the option also takes filter type names. "0" means no index, while
// "1" or an empty value selects every known type.
constexpr const char* DEFAULT_BLOCKFILTERINDEX{"0"};
constexpr bool DEFAULT_DAEMON{false};
constexpr bool DEFAULT_DAEMONWAIT{false};
// The fallback wherever -listen is read below. A rule that turns listening off works by
// soft-setting the option, so these reads see the changed value and not this constant.
constexpr bool DEFAULT_LISTEN{true};
constexpr bool DEFAULT_DISCOVER{true};
constexpr bool DEFAULT_NAME_LOOKUP{true};
constexpr bool DEFAULT_FIXEDSEEDS{true};
constexpr bool DEFAULT_FORCEDNSSEED{false};
constexpr bool DEFAULT_DNSSEED{true};
constexpr bool DEFAULT_I2P_ACCEPT_INCOMING{true};
constexpr bool DEFAULT_V2_TRANSPORT{true};
constexpr bool DEFAULT_PEERBLOOMFILTERS{false};
constexpr bool DEFAULT_PEERBLOCKFILTERS{false};
constexpr bool DEFAULT_TXRECONCILIATION_ENABLE{false};
constexpr bool DEFAULT_PROXYRANDOMIZE{true};
constexpr bool DEFAULT_NETWORKACTIVE{true};
constexpr bool DEFAULT_CJDNS_REACHABLE{false};
constexpr bool DEFAULT_WHITELISTRELAY{true};
constexpr bool DEFAULT_WHITELISTFORCERELAY{false};
constexpr bool DEFAULT_STOPAFTERBLOCKIMPORT{false};
constexpr bool DEFAULT_ACCEPT_STALE_FEE_ESTIMATES{false};
constexpr bool DEFAULT_REST_ENABLE{false};
constexpr bool DEFAULT_RPC_DOC_CHECK{false};
constexpr int64_t DEFAULT_MISBEHAVING_BANTIME_SECONDS{24 * 60 * 60};
constexpr unsigned DEFAULT_MAX_RECEIVE_BUFFER{5000};
constexpr unsigned DEFAULT_MAX_SEND_BUFFER{1000};
constexpr const char* DEFAULT_MAX_UPLOAD_TARGET{"0M"};
constexpr int DEFAULT_PEER_CONNECT_TIMEOUT{60};
constexpr int DEFAULT_ADDRMAN_CONSISTENCY_CHECKS{0};
constexpr int DEFAULT_ZMQ_SNDHWM{1000};
constexpr int DEFAULT_HTTP_SERVER_TIMEOUT{30};
constexpr int DEFAULT_HTTP_THREADS{4};
constexpr int DEFAULT_HTTP_WORKQUEUE{16};
constexpr int MAX_FEE_ESTIMATION_AGE_HOURS{60};
// Replaces the ordinary -maxmempool default when -blocksonly is on, in the same unit, megabytes. A
// size the user gave still wins.
constexpr int64_t DEFAULT_BLOCKSONLY_MAX_MEMPOOL_SIZE_MB{5};

// Descriptors kept for everything but the peer connections; start-up needs at least
// MIN_CORE_FDS, and connections plus listening sockets stay within one select() set.
constexpr int MIN_CORE_FDS{150};
// Larger than MIN_CORE_FDS on purpose of the arithmetic: with 150 to 158 descriptors start-up goes
// on, but subtracting 159 gives a negative number, which is clamped to a limit of 0 connections.
constexpr int RESERVED_FDS{159};
// 1024 - 159 = 865 descriptors, to be shared by peer connections and listening sockets. A select()
// set usually holds descriptors below 1024, so raising this without changing how sockets are
// waited on would let descriptor numbers run past the set.
constexpr int MAX_CONNECTION_FDS{1024 - RESERVED_FDS};

// Names registered without a description of their own, so that the argument parser knows them
// although the help has nothing to say about them.
const std::vector<std::string> HIDDEN_NAMES{
    "-dbcrashratio", "-forcecompactdb", "-choosedatadir", "-lang=<lang>", "-min", "-resetguisettings", "-splash", "-uiplatform",
};

// A function template taking a forwarding reference, so it accepts both the constant lists and a
// temporary such as the result of GetNetworkNames(). The entries appear in the order of the
// container.
std::string JoinedDocs(auto&& entries) { return util::Join(entries, ", "); }
} // namespace

// Describes options and reads none of their values. In a name such as
// "-bind=<addr>[:<port>][=onion]" the part after the first '=' is a placeholder for the help; the
// readers below ask for plain "-bind". A default shown here is only text, so changing a behaviour
// means changing the constant that both the text and the reader use.
void SetupServerArgs(ArgsManager& argsman)
{
    SetupHelpOptions(argsman);
    argsman.AddArg("-help-debug", "Print help message with debugging options and exit", ArgsManager::ANY_VALUE,
                   OptionsCategory::DEBUG_OPTIONS);
    init::AddLoggingArgs(argsman);

    // Parameters are built for all five chains, whichever one is selected, because the help lists
    // their defaults side by side. The base parameters supply the RPC ports; the full ones supply
    // peer ports, consensus defaults, check frequencies and checkpoints.
    const auto main_base{CreateBaseChainParams(ChainType::MAIN)};
    const auto testnet_base{CreateBaseChainParams(ChainType::TESTNET)};
    const auto testnet4_base{CreateBaseChainParams(ChainType::TESTNET4)};
    const auto signet_base{CreateBaseChainParams(ChainType::SIGNET)};
    const auto regtest_base{CreateBaseChainParams(ChainType::REGTEST)};
    const auto main_params{CreateChainParams(argsman, ChainType::MAIN)};
    const auto testnet_params{CreateChainParams(argsman, ChainType::TESTNET)};
    const auto testnet4_params{CreateChainParams(argsman, ChainType::TESTNET4)};
    const auto signet_params{CreateChainParams(argsman, ChainType::SIGNET)};
    const auto regtest_params{CreateChainParams(argsman, ChainType::REGTEST)};

    constexpr unsigned ANY{ArgsManager::ANY_VALUE};
    // Leaves the option fully usable and only moves its description to the output of -help-debug.
    constexpr unsigned DEBUG_ONLY{ArgsManager::ANY_VALUE | ArgsManager::DEBUG_HELP_ONLY};
    // For values that differ between networks, such as ports and bind addresses. When a non-main
    // chain is selected, such a setting in the configuration file has to stand in that chain's
    // section; AppInitParameterInteraction turns a misplaced one into an error.
    constexpr unsigned NETWORK_ONLY{ArgsManager::ANY_VALUE | ArgsManager::NETWORK_SECTION_ONLY};
    // Keeps the value out of the log. The RPC user, password and auth entries and the Tor control
    // password carry it; a new option that takes a credential needs it too, or its value would be
    // written in clear where arguments are logged.
    constexpr unsigned SENSITIVE{ArgsManager::ANY_VALUE | ArgsManager::MASK_IN_LOG};
    constexpr auto GENERAL{OptionsCategory::GENERAL_OPTIONS};
    constexpr auto CONNECTION{OptionsCategory::CONNECTION_OPTIONS};
    constexpr auto ZMQ{OptionsCategory::ZEROMQ_OPTIONS};
    constexpr auto DEBUG_TEST{OptionsCategory::DEBUG_OPTIONS};
    constexpr auto RELAY{OptionsCategory::RELAY_OPTIONS};
    constexpr auto BLOCK_CREATION{OptionsCategory::BLOCK_CREATION_OPTIONS};
    constexpr auto RPC{OptionsCategory::RPC_OPTIONS};

    const auto& main_checkpoints{main_params->Checkpoints().mapCheckpoints};
    // The checkpoints are ordered by height, so the last element has the greatest one. The empty
    // test is required: dereferencing rbegin() of an empty map is undefined behaviour.
    const int last_main_checkpoint{main_checkpoints.empty() ? 0 : main_checkpoints.rbegin()->first};

    argsman.AddArg("-version", "Print version and exit", ANY, GENERAL);
    argsman.AddArg("-alertnotify=<cmd>", "Execute command when an alert is raised (%s in cmd is replaced by message)", ANY, GENERAL);
    argsman.AddArg("-assumevalid=<hex>",
                   strprintf("If this block is in the chain assume that it and its ancestors are valid and potentially skip their "
                             "script verification (0 to verify all, default: %s, testnet3: %s, testnet4: %s, signet: %s)",
                             main_params->GetConsensus().assume_valid_default.GetHex(),
                             testnet_params->GetConsensus().assume_valid_default.GetHex(),
                             testnet4_params->GetConsensus().assume_valid_default.GetHex(),
                             signet_params->GetConsensus().assume_valid_default.GetHex()),
                   ANY, GENERAL);
    argsman.AddArg("-blocksdir=<dir>", "Specify the directory that holds the blocks subdirectory with the block and undo files (default: <datadir>)", ANY, GENERAL);
    argsman.AddArg("-blocksxor",
                   strprintf("Whether an XOR-key applies to blocksdir *.dat files. The created XOR-key will be zeros for an existing "
                             "blocksdir or when `-blocksxor=0` is set, and random for a freshly initialized blocksdir. (default: %u)",
                             DEFAULT_BLOCKSXOR),
                   ANY, GENERAL);
    argsman.AddArg("-blocknotify=<cmd>", "Execute command when the best block changes (%s in cmd is replaced by block hash)", ANY, GENERAL);
    argsman.AddArg("-blockreconstructionextratxn=<n>",
                   strprintf("Extra transactions to keep in memory for compact block reconstructions (default: %u)",
                             DEFAULT_BLOCK_RECONSTRUCTION_EXTRA_TXN),
                   ANY, GENERAL);
    argsman.AddArg("-blocksonly", strprintf("Ignore transactions announced or sent by peers (default: %u)", DEFAULT_BLOCKSONLY), ANY, GENERAL);
    argsman.AddArg("-coinstatsindex",
                   strprintf("Maintain an index of the unspent output set's statistics at every block (default: %u)", DEFAULT_COINSTATSINDEX),
                   ANY, GENERAL);
    argsman.AddArg("-conf=<file>",
                   strprintf("Specify path to read-only configuration file. Relative paths will be prefixed by datadir location (only "
                             "useable from command line, not configuration file) (default: %s)",
                             VORLENT_CONF_FILENAME),
                   ANY, GENERAL);
    argsman.AddArg("-datadir=<dir>", "Specify the data directory", ANY, GENERAL);
    argsman.AddArg("-dbbatchsize",
                   strprintf("Maximum size in bytes of one database write batch when flushing coins (default: %u)", nDefaultDbBatchSize),
                   DEBUG_ONLY, GENERAL);
    argsman.AddArg("-dbcache=<n>",
                   strprintf("Maximum database cache size <n> MiB (%d to %d, default: %d). In addition, unused mempool memory is "
                             "shared for this cache (see -maxmempool).",
                             MIN_DB_CACHE_MIB, MAX_DB_CACHE_MIB, DEFAULT_DB_CACHE_MIB),
                   ANY, GENERAL);
    argsman.AddArg("-includeconf=<file>",
                   "Specify additional configuration file, relative to the -datadir path (only useable from configuration file, "
                   "not command line)",
                   ANY, GENERAL);
    argsman.AddArg("-allowignoredconf",
                   strprintf("For backwards compatibility, treat an unused %s file in the datadir as a warning, not an error.",
                             VORLENT_CONF_FILENAME),
                   ANY, GENERAL);
    argsman.AddArg("-loadblock=<file>", "Import blocks from the given block file on start-up", ANY, GENERAL);
    argsman.AddArg("-maxmempool=<n>",
                   strprintf("Keep the transaction memory pool below <n> megabytes (default: %u)", DEFAULT_MAX_MEMPOOL_SIZE_MB), ANY, GENERAL);
    argsman.AddArg("-maxorphantx=<n>",
                   strprintf("Keep at most <n> unconnectable transactions in memory (default: %u)", DEFAULT_MAX_ORPHAN_TRANSACTIONS),
                   ANY, GENERAL);
    argsman.AddArg("-mempoolexpiry=<n>",
                   strprintf("Do not keep transactions in the mempool longer than <n> hours (default: %u)", DEFAULT_MEMPOOL_EXPIRY_HOURS),
                   ANY, GENERAL);
    argsman.AddArg("-minimumchainwork=<hex>",
                   strprintf("Minimum work assumed to exist on a valid chain in hex (default: %s, testnet3: %s, testnet4: %s, signet: %s)",
                             main_params->GetConsensus().minimum_chain_work.GetHex(),
                             testnet_params->GetConsensus().minimum_chain_work.GetHex(),
                             testnet4_params->GetConsensus().minimum_chain_work.GetHex(),
                             signet_params->GetConsensus().minimum_chain_work.GetHex()),
                   DEBUG_ONLY, GENERAL);
    argsman.AddArg("-par=<n>",
                   strprintf("Set the number of script verification threads (0 = auto, up to %d, <0 = leave that many cores free, "
                             "default: %d)",
                             node::MAX_SCRIPTCHECK_THREADS, node::DEFAULT_SCRIPTCHECK_THREADS),
                   ANY, GENERAL);
    argsman.AddArg("-persistmempool",
                   strprintf("Whether to save the mempool on shutdown and load on restart (default: %u)", node::DEFAULT_PERSIST_MEMPOOL),
                   ANY, GENERAL);
    argsman.AddArg("-persistmempoolv1",
                   strprintf("Write the mempool file in the legacy format (version 1) instead of version 2 (default: %u)",
                             DEFAULT_PERSIST_V1_DAT),
                   ANY, GENERAL);
    argsman.AddArg("-pid=<file>",
                   strprintf("Specify pid file. Relative paths will be prefixed by a net-specific datadir location. (default: %s)",
                             PID_FILENAME),
                   ANY, GENERAL);
    // The minimum is held in bytes and divided twice by 1024 to be shown in MiB. The exclusion of
    // -txindex that the text promises is not enforced by registering the option but by the -prune
    // check in AppInitParameterInteraction.
    argsman.AddArg("-prune=<n>",
                   strprintf("Reduce storage requirements by enabling pruning (deleting) of old blocks. This allows the pruneblockchain "
                             "RPC to be called to delete specific blocks and enables automatic pruning of old blocks if a target size "
                             "in MiB is provided. This mode is incompatible with -txindex. Warning: Reverting this setting requires "
                             "re-downloading the entire blockchain. (default: 0 = disable pruning blocks, 1 = allow manual pruning "
                             "via RPC, >=%u = automatically prune block files to stay under the specified target size in MiB)",
                             node::MIN_PRUNE_TARGET_BYTES / 1024 / 1024),
                   ANY, GENERAL);
    argsman.AddArg("-reindex", "Rebuild the block index and the chainstate from the block files on disk", ANY, GENERAL);
    argsman.AddArg("-reindex-chainstate", "Rebuild the chainstate from the blocks already indexed", ANY, GENERAL);
    argsman.AddArg("-settings=<file>",
                   strprintf("Specify path to dynamic settings data file. Can be disabled with -nosettings. File is written at "
                             "runtime and not meant to be edited by users (use %s instead for custom settings). Relative paths will "
                             "be prefixed by datadir location. (default: %s)",
                             VORLENT_CONF_FILENAME, VORLENT_SETTINGS_FILENAME),
                   ANY, GENERAL);
    argsman.AddArg("-startupnotify=<cmd>", "Execute command on startup.", ANY, GENERAL);
    argsman.AddArg("-shutdownnotify=<cmd>",
                   "Execute command immediately before beginning shutdown. The need for shutdown may be urgent, so be careful not "
                   "to delay it long (if the command doesn't require interaction with the server, consider having it fork into "
                   "the background).",
                   ANY, GENERAL);
    argsman.AddArg("-txindex", strprintf("Maintain a full transaction index (default: %u)", DEFAULT_TXINDEX), ANY, GENERAL);
    argsman.AddArg("-blockfilterindex=<type>",
                   strprintf("Maintain an index of compact filters by block (default: %s, values: %s).", DEFAULT_BLOCKFILTERINDEX,
                             ListBlockFilterTypes()) +
                       " If <type> is not supplied or if <type> = 1, indexes for all known types are enabled.",
                   ANY, GENERAL);
    argsman.AddArg("-fastprune", "Use smaller block files and lower minimum prune height for testing purposes", DEBUG_ONLY, DEBUG_TEST);

    argsman.AddArg("-addnode=<ip>",
                   strprintf("Add a node to connect to and attempt to keep the connection open (see the addnode RPC help for more "
                             "info). This option can be specified multiple times to add multiple nodes; connections are limited to "
                             "%u at a time and are counted separately from the -maxconnections limit.",
                             MAX_MANUAL_CONNECTIONS),
                   NETWORK_ONLY, CONNECTION);
    argsman.AddArg("-asmap=<file>",
                   strprintf("Group peers by the autonomous system of their address, as mapped in the given file (default: %s)",
                             DEFAULT_ASMAP_FILENAME),
                   ANY, CONNECTION);
    argsman.AddArg("-bantime=<n>",
                   strprintf("Default duration (in seconds) of manually configured bans (default: %u)", DEFAULT_MISBEHAVING_BANTIME_SECONDS),
                   ANY, CONNECTION);
    // The onion defaults are computed as the chain's peer port plus one, so a chain with port 9000
    // would show 9001. This is the same x+1 rule that the text of -port describes, and the two
    // must stay in step.
    argsman.AddArg("-bind=<addr>[:<port>][=onion]",
                   strprintf("Bind to given address and always listen on it (default: 0.0.0.0). Use [host]:port notation for IPv6. "
                             "Append =onion to tag any incoming connections to that address and port as incoming Tor connections "
                             "(default: 127.0.0.1:%u=onion, testnet3: 127.0.0.1:%u=onion, testnet4: 127.0.0.1:%u=onion, signet: "
                             "127.0.0.1:%u=onion, regtest: 127.0.0.1:%u=onion)",
                             main_params->GetDefaultPort() + 1, testnet_params->GetDefaultPort() + 1,
                             testnet4_params->GetDefaultPort() + 1, signet_params->GetDefaultPort() + 1,
                             regtest_params->GetDefaultPort() + 1),
                   NETWORK_ONLY, CONNECTION);
    argsman.AddArg("-cjdnsreachable",
                   strprintf("Treat CJDNS addresses as reachable, this host being on the CJDNS network (default: %u)", DEFAULT_CJDNS_REACHABLE),
                   ANY, CONNECTION);
    // Beyond what the text says, setting this makes InitParameterInteraction turn off -dnsseed and
    // -listen unless they were given.
    argsman.AddArg("-connect=<ip>", "Connect only to the given node; -noconnect disables automatic connections", NETWORK_ONLY, CONNECTION);
    argsman.AddArg("-discover", "Discover own IP addresses (default: 1 when listening and no -externalip or -proxy)", ANY, CONNECTION);
    argsman.AddArg("-dns", strprintf("Allow DNS lookups for -addnode, -seednode and -connect (default: %u)", DEFAULT_NAME_LOOKUP), ANY, CONNECTION);
    argsman.AddArg("-dnsseed", "Query the DNS seeds for peer addresses when short of them (default: 1 unless -connect used or -maxconnections=0)",
                   ANY, CONNECTION);
    argsman.AddArg("-externalip=<ip>", "Specify your own public address", ANY, CONNECTION);
    argsman.AddArg("-fixedseeds",
                   strprintf("Fall back on the built-in seed addresses when the DNS seeds give no peers (default: %u)", DEFAULT_FIXEDSEEDS),
                   ANY, CONNECTION);
    argsman.AddArg("-forcednsseed", strprintf("Always query the DNS seeds for peer addresses (default: %u)", DEFAULT_FORCEDNSSEED), ANY, CONNECTION);
    argsman.AddArg("-listen", "Accept connections from outside (default: 1 if no -proxy, -connect or -maxconnections=0)", ANY, CONNECTION);
    argsman.AddArg("-listenonion", strprintf("Publish an onion service through Tor's control port (default: %d)", DEFAULT_LISTEN_ONION), ANY, CONNECTION);
    argsman.AddArg("-maxconnections=<n>",
                   strprintf("Maintain at most <n> automatic connections to peers (default: %u). This limit does not apply to "
                             "connections manually added via -addnode or the addnode RPC, which have a separate limit of %u.",
                             DEFAULT_MAX_PEER_CONNECTIONS, MAX_MANUAL_CONNECTIONS),
                   ANY, CONNECTION);
    argsman.AddArg("-maxreceivebuffer=<n>",
                   strprintf("Maximum receive buffer per connection, <n>*1000 bytes (default: %u)", DEFAULT_MAX_RECEIVE_BUFFER), ANY, CONNECTION);
    argsman.AddArg("-maxsendbuffer=<n>",
                   strprintf("Maximum send buffer per connection, <n>*1000 bytes (default: %u)", DEFAULT_MAX_SEND_BUFFER), ANY, CONNECTION);
    argsman.AddArg("-maxuploadtarget=<n>",
                   strprintf("Tries to keep outbound traffic under the given target per 24h. Limit does not apply to peers with "
                             "'download' permission or blocks created within past week. 0 = no limit (default: %s). Optional suffix "
                             "units [k|K|m|M|g|G|t|T] (default: M). Lowercase is 1000 base while uppercase is 1024 base",
                             DEFAULT_MAX_UPLOAD_TARGET),
                   ANY, CONNECTION);
    argsman.AddArg("-onion=<ip:port|path>",
                   "Reach Tor onion services through this SOCKS5 proxy, set -noonion to disable (default: -proxy)", ANY, CONNECTION);
    argsman.AddArg("-i2psam=<ip:port>", "Reach I2P peers and accept I2P connections through this SAM proxy (default: none)", ANY, CONNECTION);
    argsman.AddArg("-i2pacceptincoming",
                   strprintf("Accept inbound I2P connections when -i2psam is set (default: %i)", DEFAULT_I2P_ACCEPT_INCOMING), ANY, CONNECTION);
    argsman.AddArg("-onlynet=<net>",
                   "Make automatic outbound connections only to network <net> (" + JoinedDocs(GetNetworkNames()) +
                       "). Inbound and manual connections are not affected by this option. It can be specified multiple times to "
                       "allow multiple networks.",
                   ANY, CONNECTION);
    argsman.AddArg("-v2transport", strprintf("Support the encrypted peer-to-peer transport (default: %u)", DEFAULT_V2_TRANSPORT), ANY, CONNECTION);
    argsman.AddArg("-peerbloomfilters",
                   strprintf("Support filtering of blocks and transactions with bloom filters (default: %u)", DEFAULT_PEERBLOOMFILTERS),
                   ANY, CONNECTION);
    argsman.AddArg("-peerblockfilters", strprintf("Serve compact block filters to peers per VIP 157 (default: %u)", DEFAULT_PEERBLOCKFILTERS),
                   ANY, CONNECTION);
    argsman.AddArg("-txreconciliation",
                   strprintf("Enable transaction reconciliations per VIP 330 (default: %d)", DEFAULT_TXRECONCILIATION_ENABLE),
                   DEBUG_ONLY, CONNECTION);
    // Changing this also moves the default onion port, which is why the text spells out the x+1
    // relation.
    argsman.AddArg("-port=<port>",
                   strprintf("Listen for connections on <port> (default: %u, testnet3: %u, testnet4: %u, signet: %u, regtest: %u). "
                             "Not relevant for I2P (see doc/i2p.md). If set to a value x, the default onion listening port will be "
                             "set to x+1.",
                             main_params->GetDefaultPort(), testnet_params->GetDefaultPort(), testnet4_params->GetDefaultPort(),
                             signet_params->GetDefaultPort(), regtest_params->GetDefaultPort()),
                   NETWORK_ONLY, CONNECTION);
    // The one option registered here with VALUE_REQUIRED. Its value matters beyond the proxy
    // itself: anything except an empty text or "0" makes InitParameterInteraction switch off
    // listening, port mapping and address discovery.
    argsman.AddArg("-proxy=<ip:port|path>",
                   "Connect through SOCKS5 proxy, set -noproxy to disable (default: disabled). May be a local file path prefixed "
                   "with 'unix:' if the proxy supports it.",
                   ArgsManager::ANY_VALUE | ArgsManager::VALUE_REQUIRED, CONNECTION);
    argsman.AddArg("-proxyrandomize",
                   strprintf("Use fresh random proxy credentials for every connection (default: %u)", DEFAULT_PROXYRANDOMIZE), ANY, CONNECTION);
    argsman.AddArg("-seednode=<ip>", "Connect to a node to retrieve peer addresses, and disconnect", ANY, CONNECTION);
    argsman.AddArg("-networkactive", strprintf("Enable all peer-to-peer network activity (default: %u)", DEFAULT_NETWORKACTIVE), ANY, CONNECTION);
    argsman.AddArg("-timeout=<n>",
                   strprintf("Specify socket connection timeout in milliseconds. If an initial attempt to connect is unsuccessful "
                             "after this amount of time, drop it (minimum: 1, default: %d)",
                             DEFAULT_CONNECT_TIMEOUT),
                   ANY, CONNECTION);
    argsman.AddArg("-peertimeout=<n>",
                   strprintf("Specify a p2p connection timeout delay in seconds. After connecting to a peer, wait this amount of time "
                             "before considering disconnection based on inactivity (minimum: 1, default: %d)",
                             DEFAULT_PEER_CONNECT_TIMEOUT),
                   DEBUG_ONLY, CONNECTION);
    argsman.AddArg("-torcontrol=<ip>:<port>",
                   strprintf("Tor control host and port to use if onion listening enabled (default: %s). If no port is specified, "
                             "the default port of %i will be used.",
                             DEFAULT_TOR_CONTROL, DEFAULT_TOR_CONTROL_PORT),
                   ANY, CONNECTION);
    argsman.AddArg("-torpassword=<pass>", "Tor control port password (default: empty)", SENSITIVE, CONNECTION);
    argsman.AddArg("-upnp", strprintf("Use UPnP to map the listening port (default: %u)", DEFAULT_UPNP), ANY, CONNECTION);
    argsman.AddArg("-natpmp", strprintf("Use NAT-PMP to map the listening port (default: %u)", DEFAULT_NATPMP), ANY, CONNECTION);
    argsman.AddArg("-whitebind=<[permissions@]addr>",
                   "Bind to the given address and add permission flags to the peers connecting to it. Use [host]:port notation "
                   "for IPv6. Allowed permissions: " +
                       JoinedDocs(NET_PERMISSIONS_DOC) +
                       ". Specify multiple permissions separated by commas (default: download,noban,mempool,relay). Can be "
                       "specified multiple times.",
                   ANY, CONNECTION);
    argsman.AddArg("-whitelist=<[permissions@]IP address or network>",
                   "Add the permission flags of -whitebind to the peers whose address lies in the given IP address or network",
                   ANY, CONNECTION);

    // The wallet adds its options through an interface, and the same object is asked to check them
    // in AppInitParameterInteraction. This call only registers them.
    g_wallet_init_interface.AddWalletOptions(argsman);

    // Name and text pairs share one loop, as these options differ in nothing else. The text goes
    // through no formatting here, so it must not contain a placeholder that expects a value.
    for (const auto& [name, text] : std::vector<std::pair<const char*, const char*>>{
             {"-zmqpubhashblock=<address>", "Enable publish hash block in <address>"},
             {"-zmqpubhashtx=<address>", "Enable publish hash transaction in <address>"},
             {"-zmqpubrawblock=<address>", "Enable publish raw block in <address>"},
             {"-zmqpubrawtx=<address>", "Enable publish raw transaction in <address>"},
             {"-zmqpubsequence=<address>", "Enable publish hash block and tx sequence in <address>"},
         }) {
        argsman.AddArg(name, text, ANY, ZMQ);
    }
    // Unlike the list above, each text is a format string expanded at run time with the shared
    // default. Every entry therefore needs exactly one placeholder; tinyformat reports a mismatch
    // as an error while formatting, not at compile time.
    for (const auto& [name, format] : std::vector<std::pair<const char*, const char*>>{
             {"-zmqpubhashblockhwm=<n>", "Set publish hash block outbound message high water mark (default: %d)"},
             {"-zmqpubhashtxhwm=<n>", "Set publish hash transaction outbound message high water mark (default: %d)"},
             {"-zmqpubrawblockhwm=<n>", "Set publish raw block outbound message high water mark (default: %d)"},
             {"-zmqpubrawtxhwm=<n>", "Set publish raw transaction outbound message high water mark (default: %d)"},
             {"-zmqpubsequencehwm=<n>", "Set publish hash sequence message high water mark (default: %d)"},
         }) {
        argsman.AddArg(name, tfm::format(format, DEFAULT_ZMQ_SNDHWM), ANY, ZMQ);
    }

    argsman.AddArg("-checkblocks=<n>", strprintf("How many blocks to check at startup (default: %u, 0 = all)", DEFAULT_CHECKBLOCKS),
                   DEBUG_ONLY, DEBUG_TEST);
    argsman.AddArg("-checklevel=<n>",
                   strprintf("How thorough the block verification of -checkblocks is: %s (0-4, default: %u)", JoinedDocs(CHECKLEVEL_DOC),
                             DEFAULT_CHECKLEVEL),
                   DEBUG_ONLY, DEBUG_TEST);
    // The regtest default comes from that chain's own parameters, so both figures follow the chain
    // definitions instead of being repeated here.
    argsman.AddArg("-checkblockindex",
                   strprintf("Do a consistency check for the block tree, chainstate, and other validation data structures every <n> "
                             "operations. Use 0 to disable. (default: %u, regtest: %u)",
                             main_params->DefaultConsistencyChecks(), regtest_params->DefaultConsistencyChecks()),
                   DEBUG_ONLY, DEBUG_TEST);
    argsman.AddArg("-checkaddrman=<n>",
                   strprintf("Run address manager consistency checks every <n> operations. Use 0 to disable. (default: %u)",
                             DEFAULT_ADDRMAN_CONSISTENCY_CHECKS),
                   DEBUG_ONLY, DEBUG_TEST);
    argsman.AddArg("-checkmempool=<n>",
                   strprintf("Run mempool consistency checks every <n> transactions. Use 0 to disable. (default: %u, regtest: %u)",
                             main_params->DefaultConsistencyChecks(), regtest_params->DefaultConsistencyChecks()),
                   DEBUG_ONLY, DEBUG_TEST);
    argsman.AddArg("-checkpoints",
                   strprintf("Enable rejection of any forks from the known historical chain until block %s (default: %u)",
                             last_main_checkpoint, true),
                   DEBUG_ONLY, DEBUG_TEST);
    argsman.AddArg("-deprecatedrpc=<method>", "Allow the deprecated behaviour of the given RPC method", DEBUG_ONLY, DEBUG_TEST);
    argsman.AddArg("-stopafterblockimport",
                   strprintf("Stop running after importing blocks from disk (default: %u)", DEFAULT_STOPAFTERBLOCKIMPORT), DEBUG_ONLY, DEBUG_TEST);
    argsman.AddArg("-stopatheight",
                   strprintf("Stop running after reaching the given height in the main chain (default: %u)", node::DEFAULT_STOPATHEIGHT),
                   DEBUG_ONLY, DEBUG_TEST);
    // Default-constructed only to read the limits from the type that defines them. The size limits
    // are in virtual bytes and the options in thousands of them, so a stored 101'000 would be
    // shown as 101.
    const kernel::MemPoolLimits limits{};
    argsman.AddArg("-limitancestorcount=<n>",
                   strprintf("Refuse a transaction that would have more than <n> in-mempool ancestors, itself included (default: %u)",
                             limits.ancestor_count),
                   DEBUG_ONLY, DEBUG_TEST);
    argsman.AddArg("-limitancestorsize=<n>",
                   strprintf("Refuse a transaction whose in-mempool ancestors, itself included, would exceed <n> kilobytes (default: %u)",
                             limits.ancestor_size_vbytes / 1'000),
                   DEBUG_ONLY, DEBUG_TEST);
    argsman.AddArg("-limitdescendantcount=<n>",
                   strprintf("Refuse a transaction that would give an in-mempool ancestor more than <n> descendants, itself "
                             "included (default: %u)",
                             limits.descendant_count),
                   DEBUG_ONLY, DEBUG_TEST);
    argsman.AddArg("-limitdescendantsize=<n>",
                   strprintf("Refuse a transaction that would give an in-mempool ancestor more than <n> kilobytes of "
                             "descendants, itself included (default: %u)",
                             limits.descendant_size_vbytes / 1'000),
                   DEBUG_ONLY, DEBUG_TEST);
    // The same list decides which names AppInitParameterInteraction recognises. An entry must have
    // the form "name (explanation)", since the name is cut off at the first " (".
    argsman.AddArg("-test=<option>", "Pass a test-only option. Options include : " + JoinedDocs(TEST_OPTIONS_DOC) + ".", DEBUG_ONLY,
                   DEBUG_TEST);
    argsman.AddArg("-capturemessages", "Capture all P2P messages to disk", DEBUG_ONLY, DEBUG_TEST);
    argsman.AddArg("-mocktime=<n>", "Replace actual time with UNIX epoch time (default: 0)", DEBUG_ONLY, DEBUG_TEST);
    argsman.AddArg("-maxsigcachesize=<n>",
                   strprintf("Limit the signature cache and the script execution cache together to <n> MiB (default: %u)",
                             node::DEFAULT_MAX_SIG_CACHE_BYTES_MIB),
                   DEBUG_ONLY, DEBUG_TEST);
    argsman.AddArg("-maxtipage=<n>",
                   strprintf("Stay in initial block download while the tip is older than <n> seconds (default: %u)",
                             kernel::DEFAULT_MAX_TIP_AGE.count()),
                   DEBUG_ONLY, DEBUG_TEST);
    argsman.AddArg("-printpriority", strprintf("Log transaction fee rate in " + CURRENCY_UNIT + "/kvB when mining blocks (default: %u)",
                                               node::DEFAULT_PRINTPRIORITY),
                   DEBUG_ONLY, DEBUG_TEST);
    argsman.AddArg("-uacomment=<cmt>", "Append a comment to the user agent string", ANY, DEBUG_TEST);
    argsman.AddArg("-vkivinfo=<str>", "String to respond with when peers request vkivinfo (e.g., donation address, max 256 chars)",
                   ANY, GENERAL);

    SetupChainParamsBaseOptions(argsman);

    argsman.AddArg("-acceptnonstdtxn",
                   strprintf("Relay and mine non-standard transactions (test networks only; default: %u)", DEFAULT_ACCEPT_NON_STD_TXN),
                   DEBUG_ONLY, RELAY);
    argsman.AddArg("-incrementalrelayfee=<amt>",
                   strprintf("Fee rate (in %s/kvB) used to define cost of relay, used for mempool limiting and replacement policy. "
                             "(default: %s)",
                             CURRENCY_UNIT, FormatMoney(DEFAULT_INCREMENTAL_RELAY_FEE)),
                   DEBUG_ONLY, RELAY);
    argsman.AddArg("-dustrelayfee=<amt>",
                   strprintf("Fee rate (in %s/kvB) used to define dust, the value of an output such that it will cost more than "
                             "its value in fees at this fee rate to spend it. (default: %s)",
                             CURRENCY_UNIT, FormatMoney(DUST_RELAY_TX_FEE)),
                   DEBUG_ONLY, RELAY);
    argsman.AddArg("-acceptstalefeeestimates",
                   strprintf("Read fee estimates even if they are stale (%sdefault: %u) fee estimates are considered stale if they "
                             "are %s hours old",
                             "regtest only; ", DEFAULT_ACCEPT_STALE_FEE_ESTIMATES, MAX_FEE_ESTIMATION_AGE_HOURS),
                   DEBUG_ONLY, DEBUG_TEST);
    // The reader falls back on the current value of nBytesPerSigOp and not on this constant, so
    // the text is right only as long as that variable starts out equal to the constant.
    argsman.AddArg("-bytespersigop",
                   strprintf("Virtual bytes counted for each signature operation in relay and mining (default: %u)", DEFAULT_BYTES_PER_SIGOP),
                   ANY, RELAY);
    argsman.AddArg("-datacarrier", strprintf("Relay and mine transactions with a data carrier output (default: %u)", DEFAULT_ACCEPT_DATACARRIER),
                   ANY, RELAY);
    argsman.AddArg("-datacarriersize",
                   strprintf("Largest data carrier output script to relay and mine, in bytes (default: %u)", MAX_OP_RETURN_RELAY), ANY, RELAY);
    argsman.AddArg("-mempoolfullrbf",
                   strprintf("(DEPRECATED) Let any pool transaction be replaced by fee, signalled or not (default: %u)", DEFAULT_MEMPOOL_FULL_RBF),
                   ANY, RELAY);
    argsman.AddArg("-permitbaremultisig",
                   strprintf("Relay transactions with bare multisig outputs (default: %u)", DEFAULT_PERMIT_BAREMULTISIG), ANY, RELAY);
    argsman.AddArg("-minrelaytxfee=<amt>",
                   strprintf("Fees (in %s/kvB) smaller than this are considered zero fee for relaying, mining and transaction "
                             "creation (default: %s)",
                             CURRENCY_UNIT, FormatMoney(DEFAULT_MIN_RELAY_TX_FEE)),
                   ANY, RELAY);
    argsman.AddArg("-whitelistforcerelay",
                   strprintf("Give the 'forcerelay' permission to whitelisted peers with default permissions (default: %d)",
                             DEFAULT_WHITELISTFORCERELAY),
                   ANY, RELAY);
    argsman.AddArg("-whitelistrelay",
                   strprintf("Give the 'relay' permission to whitelisted peers with default permissions (default: %d)", DEFAULT_WHITELISTRELAY),
                   ANY, RELAY);

    argsman.AddArg("-blockmaxweight=<n>", strprintf("Set maximum VIP141 block weight (default: %d)", node::DEFAULT_BLOCK_MAX_WEIGHT), ANY,
                   BLOCK_CREATION);
    argsman.AddArg("-blockmintxfee=<amt>",
                   strprintf("Set lowest fee rate (in %s/kvB) for transactions to be included in block creation. (default: %s)",
                             CURRENCY_UNIT, FormatMoney(node::DEFAULT_BLOCK_MIN_TX_FEE)),
                   ANY, BLOCK_CREATION);
    argsman.AddArg("-blockversion=<n>", "Override the version of the blocks assembled for mining", DEBUG_ONLY, BLOCK_CREATION);

    argsman.AddArg("-rest", strprintf("Accept public REST requests (default: %u)", DEFAULT_REST_ENABLE), ANY, RPC);
    argsman.AddArg("-rpcallowip=<ip>",
                   "Allow JSON-RPC connections from the given source: a single IP, a network/netmask or a network/CIDR; can be "
                   "specified multiple times",
                   ANY, RPC);
    argsman.AddArg("-rpcauth=<userpw>",
                   "Username and salted HMAC-SHA-256 hashed password for JSON-RPC connections, as <USERNAME>:<SALT>$<HASH>; can "
                   "be specified multiple times",
                   SENSITIVE, RPC);
    argsman.AddArg("-rpcbind=<addr>[:port]",
                   "Bind to the given address to listen for JSON-RPC connections (default: 127.0.0.1 and ::1 i.e., localhost)",
                   NETWORK_ONLY, RPC);
    argsman.AddArg("-rpcdoccheck",
                   strprintf("Throw a non-fatal error at runtime if the documentation for an RPC is incorrect (default: %u)",
                             DEFAULT_RPC_DOC_CHECK),
                   DEBUG_ONLY, RPC);
    argsman.AddArg("-rpccookiefile=<loc>",
                   "Location of the authentication cookie; relative paths are prefixed by a net-specific datadir location "
                   "(default: data dir)",
                   ANY, RPC);
    argsman.AddArg("-rpccookieperms=<readable-by>",
                   "Make the authentication cookie file readable by owner, group or all (default: owner [via umask 0077])", ANY, RPC);
    argsman.AddArg("-rpcpassword=<pw>", "Password for JSON-RPC connections", SENSITIVE, RPC);
    argsman.AddArg("-rpcport=<port>",
                   strprintf("Listen for JSON-RPC connections on <port> (default: %u, testnet3: %u, testnet4: %u, signet: %u, "
                             "regtest: %u)",
                             main_base->RPCPort(), testnet_base->RPCPort(), testnet4_base->RPCPort(), signet_base->RPCPort(),
                             regtest_base->RPCPort()),
                   NETWORK_ONLY, RPC);
    argsman.AddArg("-rpcservertimeout=<n>", strprintf("Timeout of HTTP requests in seconds (default: %d)", DEFAULT_HTTP_SERVER_TIMEOUT),
                   DEBUG_ONLY, RPC);
    argsman.AddArg("-rpcthreads=<n>", strprintf("Set the number of threads that serve RPC calls (default: %d)", DEFAULT_HTTP_THREADS),
                   ANY, RPC);
    argsman.AddArg("-rpcuser=<user>", "Username for JSON-RPC connections", SENSITIVE, RPC);
    argsman.AddArg("-rpcwhitelist=<whitelist>",
                   "Limit the RPC calls a user may make, as <USERNAME>:<rpc 1>,<rpc 2>,...; can be specified multiple times", ANY, RPC);
    argsman.AddArg("-rpcwhitelistdefault", "Give users without a -rpcwhitelist entry an empty whitelist when any whitelist is set", ANY, RPC);
    argsman.AddArg("-rpcworkqueue=<n>", strprintf("Set the depth of the queue of RPC calls waiting for a thread (default: %d)", DEFAULT_HTTP_WORKQUEUE),
                   DEBUG_ONLY, RPC);
    argsman.AddArg("-server", "Accept command line and JSON-RPC commands", ANY, RPC);

    argsman.AddArg("-daemon", strprintf("Run in the background as a daemon and accept commands (default: %d)", DEFAULT_DAEMON), ANY, GENERAL);
    argsman.AddArg("-daemonwait",
                   strprintf("Run as a daemon and let the starting process exit only once start-up has finished (default: %d)",
                             DEFAULT_DAEMONWAIT),
                   ANY, GENERAL);

    // Hidden names are added like the others, before any parsing takes place, which is when the
    // set of known names matters.
    argsman.AddHiddenArgs(HIDDEN_NAMES);
}

// Runs after the arguments are parsed and before AppInitParameterInteraction, which checks the
// values produced here. A value set by one rule counts as set for the next, so the order of the
// rules is their priority. For example, -bind with -proxy keeps -listen=1, because the -bind rule
// comes first and the later attempt to set 0 has no effect.
void InitParameterInteraction(ArgsManager& args)
{
    // Each rule soft-sets, so whatever the user gave wins and a second run changes nothing.
    const auto soft_set = [&](const std::string& name, bool value, const std::string& reason) {
        // The call returns true only if it changed something, so the log names just the rules that
        // took effect and stays quiet about values the user had already chosen.
        if (args.SoftSetBoolArg(name, value)) {
            LogMessage(VLLog::Level::Info, "parameter interaction: %s -> setting %s=%d\n", reason, name, value);
        }
    };

    // The two bind rules come before every rule that can disable listening: an explicit address to
    // bind is a clearer wish to accept connections than what -connect or -proxy merely implies.
    if (args.IsArgSet("-bind")) soft_set("-listen", true, "-bind set");
    if (args.IsArgSet("-whitebind")) soft_set("-listen", true, "-whitebind set");

    // A negative -maxconnections is treated like 0 here, just as it later becomes a limit of 0.
    // With no automatic connections to make, seed addresses would have no use.
    if (args.IsArgSet("-connect") || args.GetIntArg("-maxconnections", DEFAULT_MAX_PEER_CONNECTIONS) <= 0) {
        soft_set("-dnsseed", false, "-connect or -maxconnections=0 set");
        soft_set("-listen", false, "-connect or -maxconnections=0 set");
    }

    const std::string proxy{args.GetArg("-proxy", "")};
    // Both an empty value and "0" mean that no proxy is in use, so neither may trigger the privacy
    // rules. Any other text counts as a proxy; its syntax is not examined here.
    if (!proxy.empty() && proxy != "0") {
        for (const char* name : {"-listen", "-upnp", "-natpmp", "-discover"}) soft_set(name, false, "-proxy set");
    }

    // Reads -listen after the rules above have acted, so their effects carry on. With only -proxy
    // given, -listen has just become 0, so -listenonion and -i2pacceptincoming are now turned off
    // as well, while the three names already handled by the proxy rule stay as they are. Moved
    // further up, this block would miss that case.
    if (!args.GetBoolArg("-listen", DEFAULT_LISTEN)) {
        for (const char* name : {"-upnp", "-natpmp", "-discover", "-listenonion", "-i2pacceptincoming"}) {
            soft_set(name, false, "-listen=0");
        }
    }

    // An address given by the user makes searching for one needless, whether or not the node
    // listens. The rule has nothing left to do if a rule above has already set -discover.
    if (args.IsArgSet("-externalip")) soft_set("-discover", false, "-externalip set");

    // Without relayed transactions the pool needs little room, so its default shrinks to 5
    // megabytes. The pool size goes through SoftSetArg directly, because the helper above handles
    // booleans only; hence the separate log line.
    if (args.GetBoolArg("-blocksonly", DEFAULT_BLOCKSONLY)) {
        soft_set("-whitelistrelay", false, "-blocksonly=1");
        if (args.SoftSetArg("-maxmempool", std::to_string(DEFAULT_BLOCKSONLY_MAX_MEMPOOL_SIZE_MB))) {
            LogMessage(VLLog::Level::Info, "parameter interaction: -blocksonly=1 -> setting -maxmempool=%d\n",
                       DEFAULT_BLOCKSONLY_MAX_MEMPOOL_SIZE_MB);
        }
    }

    // Forced relay implies ordinary relay, but only if -whitelistrelay is still open. With
    // -blocksonly=1 and -whitelistforcerelay=1 together, the rule above has already set it to 0
    // and that value remains.
    if (args.GetBoolArg("-whitelistforcerelay", DEFAULT_WHITELISTFORCERELAY)) {
        soft_set("-whitelistrelay", true, "-whitelistforcerelay=1");
    }

    const std::vector<std::string> onlynets{args.GetArgs("-onlynet")};
    if (args.IsArgSet("-onlynet")) {
        // One IPv4 or IPv6 entry among several is enough: -onlynet=onion with -onlynet=ipv4 leaves
        // -dnsseed alone, while -onlynet=onion by itself turns it off. A name that ParseNetwork
        // maps to any other network counts as not reachable over clearnet.
        const bool clearnet_reachable{std::any_of(onlynets.begin(), onlynets.end(), [](const std::string& net) {
            const Network network{ParseNetwork(net)};
            return network == NET_IPV4 || network == NET_IPV6;
        })};
        if (!clearnet_reachable) soft_set("-dnsseed", false, "-onlynet excludes IPv4 and IPv6");
    }
}

// The options are applied first so that the version line already goes where the user wants it.
// Categories and level are set later, in AppInitParameterInteraction, where a bad value can be
// reported as an error.
void InitLogging(const ArgsManager& args)
{
    init::SetLoggingOptions(args);
    init::LogPackageVersion();
}

namespace {
// Serves both SIGTERM and SIGINT. It requires InitContext to have created the signal object, and
// the Assert stops the process if a signal is handled without it. Logging, locking or allocating
// memory here would not be allowed, since the interrupted thread may be in the middle of the same
// operation.
void HandleSIGTERM(int)
{
    // Async-signal-safe: an atomic exchange and one pipe write, only on the first raise.
    Assert(g_shutdown);
    (void)(*g_shutdown)();
}

// Only raises an atomic flag on the logger. Reopening the file inside the handler could involve
// locks or buffered I/O that the interrupted thread is using, which may deadlock or corrupt state.
void HandleLogReopenSignal(int) { LogInstance().m_reopen_requested.exchange(true); }

// Uses sigaction instead of std::signal so that the handler is sure to stay installed after the
// first delivery, whatever the platform's signal() does.
void RegisterSignalHandler(int signal, void (*handler)(int))
{
    // Value-initialised, so members not assigned below are zero and not stack contents.
    struct sigaction sa{};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    // Without SA_RESTART, many blocking system calls fail with EINTR when the signal arrives
    // instead of resuming silently. Code that waits in such a call has to cope with that.
    sa.sa_flags = 0;
    sigaction(signal, &sa, nullptr);
}

// Called by operator new when an allocation fails. A new-handler may free memory, throw or not
// return; this one ends the process. Otherwise std::bad_alloc would travel up into general
// handlers such as the one in TxIndex::FindTx, which would log it as a read error and go on.
[[noreturn]] void new_handler_terminate()
{
    // A second failure inside the log call must not come back here.
    std::set_new_handler(std::terminate);
    // Logging may itself allocate, which is why the handler had to be replaced before this call
    // and not after it.
    LogMessage(VLLog::Level::Error, "Out of memory. Terminating.\n");
    std::terminate();
}
} // namespace

// Neither argument is used. InitContext has to come first, as a termination signal that arrives
// right after registration already needs the shutdown object.
bool AppInitBasicSetup(const ArgsManager&, std::atomic<int>&)
{
    if (!SetupNetworking()) return InitError(Untranslated("Initializing networking failed."));

    // SIGTERM and SIGINT share one handler, so an interrupt from the terminal asks for the same
    // orderly stop as a request from a service manager. Neither ends the process at once; the flag
    // has to be noticed through ShutdownRequested or a wait on the signal.
    RegisterSignalHandler(SIGTERM, HandleSIGTERM);
    RegisterSignalHandler(SIGINT, HandleSIGTERM);
    RegisterSignalHandler(SIGHUP, HandleLogReopenSignal);
    // A peer or client that closes its socket makes the write fail, not the process end.
    std::signal(SIGPIPE, SIG_IGN);

    // From here on a failed allocation through operator new ends the process instead of throwing,
    // so later start-up code does not get to recover from std::bad_alloc raised that way.
    std::set_new_handler(new_handler_terminate);
    return true;
}

// Checks the final option values and stores the derived ones. It expects the chain to be selected
// and InitParameterInteraction to have run: several conflicts below are only right once the
// soft-set values are in place. On failure it returns early with the globals partly filled, so
// they are meaningful only after it has returned true.
bool AppInitParameterInteraction(const ArgsManager& args)
{
    const CChainParams& chainparams{Params()};
    const ChainType chain{args.GetChainType()};

    if (chain == ChainType::SIGNET) {
        LogMessage(VLLog::Level::Info, "Signet derived magic (message start): %s\n", HexStr(chainparams.MessageStart()));
    }

    bilingual_str section_errors;
    // The messages are collected, one per line, so the user sees every misplaced setting in a
    // single error and need not fix and restart for each. Misplacement is fatal, since the setting
    // would otherwise be ignored without the user knowing.
    for (const std::string& arg : args.GetUnsuitableSectionOnlyArgs()) {
        section_errors += strprintf(TranslatedText("Config setting for %s only applied on %s network when in [%s] section."), arg,
                                    ChainTypeToString(chain), ChainTypeToString(chain)) +
                          Untranslated("\n");
    }
    if (!section_errors.empty()) return InitError(section_errors);

    if (chain == ChainType::TESTNET) {
        LogMessage(VLLog::Level::Info, "Warning: Support for testnet3 is deprecated and will be removed in an upcoming release. "
                                       "Consider switching to testnet4.\n");
    }

    bilingual_str section_warnings;
    // An unknown section only draws a warning, with its file and line. The messages are gathered
    // into one notice like the errors above, but start-up continues.
    for (const ConfigSection& section : args.GetUnrecognizedSections()) {
        section_warnings += Untranslated(strprintf("%s:%i ", section.file, section.line)) +
                            strprintf(TranslatedText("Section [%s] is not recognized."), section.name) + Untranslated("\n");
    }
    if (!section_warnings.empty()) InitWarning(section_warnings);

    // A path that exists but is a regular file fails this test as well. The message repeats the
    // user's own text and not the resolved path.
    if (!fs::is_directory(args.GetBlocksDirPath())) {
        return InitError(strprintf(TranslatedText("Specified blocks directory \"%s\" does not exist."), args.GetArg("-blocksdir", "")));
    }

    // Three cases: an empty value or "1" takes every known type, "0" leaves the set empty, and
    // anything else is read as names. In the last case all given values are walked, so
    // -blockfilterindex can be repeated to select several types.
    if (const std::string value{args.GetArg("-blockfilterindex", DEFAULT_BLOCKFILTERINDEX)}; value.empty() || value == "1") {
        g_filter_index_types = AllBlockFilterTypes();
    } else if (value != "0") {
        for (const std::string& name : args.GetArgs("-blockfilterindex")) {
            BlockFilterType type;
            // The first unknown name ends start-up, though names before it have already been put
            // in the set. The out variable is used only after the lookup has succeeded, as it is
            // uninitialised until then.
            if (!BlockFilterTypeByName(name, type)) {
                return InitError(strprintf(TranslatedText("Unknown -blockfilterindex value %s."), name));
            }
            g_filter_index_types.insert(type);
        }
    }

    if (args.GetBoolArg("-v2transport", DEFAULT_V2_TRANSPORT)) g_node_services = ServiceFlags(g_node_services | NODE_P2P_V2);

    // Serving filters to peers needs the index they are read from, and it needs the basic type in
    // particular: another type alone does not pass. The service bit is added only after the check,
    // so the node does not advertise filters it cannot supply.
    if (args.GetBoolArg("-peerblockfilters", DEFAULT_PEERBLOCKFILTERS)) {
        if (!g_filter_index_types.contains(BlockFilterType::BASIC)) {
            return InitError(TranslatedText("Cannot set -peerblockfilters without -blockfilterindex."));
        }
        g_node_services = ServiceFlags(g_node_services | NODE_COMPACT_FILTERS);
    }

    // Any nonzero value counts as pruning, including the manual mode of 1. TxIndex stores
    // positions inside block files and reads the transactions from there, so deleting the files
    // would leave its records pointing at nothing. CoinStatsIndex allows pruning and is not
    // refused. Rebuilding the chainstate alone needs old blocks that a pruned node may have
    // deleted.
    if (args.GetIntArg("-prune", 0)) {
        if (args.GetBoolArg("-txindex", DEFAULT_TXINDEX)) return InitError(TranslatedText("Prune mode is incompatible with -txindex."));
        if (args.GetBoolArg("-reindex-chainstate", false)) {
            return InitError(TranslatedText("Prune mode is incompatible with -reindex-chainstate. Use full -reindex instead."));
        }
    }

    // Sees the soft-set value too: -connect with -forcednsseed=1 ends here, because the -connect
    // rule has turned -dnsseed off, unless the user asks for -dnsseed=1 as well.
    if (args.GetBoolArg("-forcednsseed", DEFAULT_FORCEDNSSEED) && !args.GetBoolArg("-dnsseed", DEFAULT_DNSSEED)) {
        return InitError(TranslatedText("Cannot set -forcednsseed to true when setting -dnsseed to false."));
    }

    // Counts both kinds of bind address. The sum is used twice: to detect the conflict with
    // -listen=0, and further down to set descriptors aside for the listening sockets.
    const size_t bind_count{args.GetArgs("-bind").size() + args.GetArgs("-whitebind").size()};
    // As the bind rules soft-set -listen to 1, this can be reached only when -listen=0 was given
    // explicitly, provided InitParameterInteraction has run.
    if (bind_count != 0 && !args.GetBoolArg("-listen", DEFAULT_LISTEN)) {
        return InitError(Untranslated("Cannot set -bind or -whitebind together with -listen=0"));
    }
    // With -listen=0 the earlier rules have already turned -listenonion off unless the user set
    // it. What is left to refuse is an explicit request for both, so an ordinary -listen=0 passes
    // whatever the onion default is.
    if (!args.GetBoolArg("-listen", DEFAULT_LISTEN) && args.GetBoolArg("-listenonion", DEFAULT_LISTEN_ONION)) {
        return InitError(Untranslated("Cannot set -listen=0 together with -listenonion=1"));
    }

    // All in 64 bits: a huge -maxconnections saturates instead of wrapping to a small one.
    g_requested_connections = SaturatingCast<int32_t>(args.GetIntArg("-maxconnections", DEFAULT_MAX_PEER_CONNECTIONS));
    // At least one slot is counted even without a bind option, leaving room for a default
    // listening socket. Three -bind and two -whitebind entries make five slots.
    const int64_t listen_slots{std::max<int64_t>(static_cast<int64_t>(bind_count), 1)};
    int64_t limit{std::max<int32_t>(g_requested_connections, 0)};
    // Asks for enough descriptors for the wish: with the defaults, 125 + 1 + 159 = 285. The
    // 128-bit sum cannot overflow, and the cast clamps it to the range of int. Later lines count
    // with the result of the call, as the system may grant less.
    g_available_fds = RaiseFileDescriptorLimit(SaturatingCast<int>(static_cast<__int128>(limit) + listen_slots + RESERVED_FDS));
    // Applies the select() bound. With -maxconnections=1000 and one listening slot, 865 - 1 = 864
    // remain. The outer max keeps the limit at 0 if there are more bind addresses than
    // descriptors.
    limit = std::max<int64_t>(std::min<int64_t>(limit, MAX_CONNECTION_FDS - listen_slots), 0);
    // Compares the descriptors obtained, not the connection limit, so a node with
    // -maxconnections=0 still needs this minimum for its own files and sockets.
    if (g_available_fds < MIN_CORE_FDS) return InitError(TranslatedText("Not enough file descriptors available."));
    // Applies what the system granted: with 200 descriptors, 200 - 159 = 41 connections are left.
    // The smaller of this and the select() bound wins.
    limit = std::max<int64_t>(std::min<int64_t>(limit, int64_t{g_available_fds} - RESERVED_FDS), 0);
    // The narrowing cannot lose anything: the limit began as a 32-bit value, was only lowered
    // since, and is not below 0.
    g_connection_limit = static_cast<int32_t>(limit);
    // A negative request gives a limit of 0, which is not smaller than the request, so no warning
    // about a reduction appears in that case.
    if (g_connection_limit < g_requested_connections) {
        InitWarning(strprintf(TranslatedText("Reducing -maxconnections from %d to %d, because of system limitations."),
                              g_requested_connections, g_connection_limit));
    }

    if (auto result{init::SetLoggingCategories(args)}; !result) return InitError(ResultErrorString(result));
    if (auto result{init::SetLoggingLevel(args)}; !result) return InitError(ResultErrorString(result));

    // Zero and negative timeouts quietly become the default, while a huge value is clamped to the
    // largest int. This differs from -peertimeout just below, where a value that is not positive
    // is an error.
    nConnectTimeout = SaturatingCast<int>(args.GetIntArg("-timeout", DEFAULT_CONNECT_TIMEOUT));
    if (nConnectTimeout <= 0) nConnectTimeout = DEFAULT_CONNECT_TIMEOUT;

    g_peer_timeout = args.GetIntArg("-peertimeout", DEFAULT_PEER_CONNECT_TIMEOUT);
    if (g_peer_timeout <= 0) return InitError(Untranslated("peertimeout must be a positive integer."));

    // Parsed only to refuse bad text early; the amount itself is not kept here. The test for
    // presence comes first so that an unset option is not parsed as an empty amount.
    if (args.IsArgSet("-blockmintxfee")) {
        const std::string text{args.GetArg("-blockmintxfee", "")};
        if (!ParseMoney(text)) return InitError(common::AmountErrMsg("blockmintxfee", text));
    }

    // The variable is its own default, so an unset option leaves it unchanged. The cast clamps to
    // the range of unsigned: a negative value becomes 0 and does not wrap to a huge one.
    nBytesPerSigOp = SaturatingCast<unsigned>(args.GetIntArg("-bytespersigop", nBytesPerSigOp));

    if (!g_wallet_init_interface.ParameterInteraction()) return false;

    // Called even when the option is absent, with 0 standing for the real clock. It takes effect
    // before the records below are filled.
    SetMockTime(args.GetIntArg("-mocktime", 0));

    if (args.GetBoolArg("-peerbloomfilters", DEFAULT_PEERBLOOMFILTERS)) g_node_services = ServiceFlags(g_node_services | NODE_BLOOM);

    // The restriction to regtest is fatal, whereas an unknown option name only warns. The chain
    // test comes first, so on other networks the names are not looked at.
    if (args.IsArgSet("-test")) {
        if (chainparams.GetChainType() != ChainType::REGTEST) {
            return InitError(Untranslated("-test=<option> can only be used with regtest"));
        }
        for (const std::string& option : args.GetArgs("-test")) {
            // The name is the text before the first " (": an entry "abc (does something)" matches
            // the option "abc" but not "ab" or "abcd". An entry without that separator can match
            // nothing.
            const bool known{std::any_of(TEST_OPTIONS_DOC.begin(), TEST_OPTIONS_DOC.end(), [&](const std::string& doc) {
                const size_t cut{doc.find(" (")};
                return cut != std::string::npos && doc.compare(0, cut, option) == 0 && cut == option.size();
            })};
            if (!known) InitWarning(strprintf(TranslatedText("Unrecognised option \"%s\" provided in -test=<option>."), option));
        }
    }

    // The two readers that can refuse run here on records that are dropped, so that
    // their errors come before the long start-up.
    kernel::Notifications notifications{};
    // The notifications object is declared before both records, so it is destroyed after them and
    // stays valid for as long as they can refer to it.
    kernel::ChainstateManagerOpts chainman_opts{.chain_params = chainparams, .datadir = args.GetDataDir(true),
                                                .kernel_notifications = notifications};
    if (auto result{node::ApplyArgsManOptions(args, chainman_opts)}; !result) return InitError(ResultErrorString(result));
    // The blocks directory was already found to exist near the top of this function, so an error
    // from the reader below concerns the options and not a missing directory.
    kernel::BlockManagerOpts blockman_opts{.chain_params = chainparams, .blocks_directory = args.GetBlocksDirPath(),
                                           .kernel_notifications = notifications};
    if (auto result{node::ApplyArgsManOptions(args, blockman_opts)}; !result) return InitError(ResultErrorString(result));

    return true;
}

namespace {
// One routine serves both calls, so the probe and the real lock give the same messages. With
// probe_only true the lock is merely tested; with false the process is meant to hold it from then
// on. The directory comes from gArgs and not from a parameter, so the chain must be selected
// first, as the path depends on the network.
bool LockDataDirectory(bool probe_only)
{
    const fs::path datadir{gArgs.GetDataDir(true)};
    // The two failures are kept apart because the user must act differently: fix permissions, or
    // stop the other instance. There is no default branch, so a compiler can warn when a new
    // result is added but not handled.
    switch (util::LockDirectory(datadir, ".lock", probe_only)) {
    case util::LockResult::WriteFailed:
        return InitError(strprintf(TranslatedText("Cannot write to data directory '%s'; check permissions."), fs::PathToString(datadir)));
    case util::LockResult::LockFailed:
        return InitError(strprintf(TranslatedText("Cannot obtain a lock on data directory %s. %s is probably already running."),
                                   fs::PathToString(datadir), PACKAGE_NAME));
    case util::LockResult::Success:
        return true;
    }
    // Each known result has returned above. Reaching this line would mean a value outside the
    // enumeration's names, and the assertion stops there instead of running off the end of a
    // function that must return a value.
    assert(false);
}
} // namespace

// Checks the process's own foundations before touching the directory, cheapest consequences first:
// nothing has been locked or written by these checks if one of them fails.
bool AppInitSanityChecks(const kernel::Context& kernel)
{
    if (auto result{kernel::SanityChecks(kernel)}; !result) {
        // Reports the precise cause. Its result is dropped because the general message that
        // follows supplies the return value, so the user sees both.
        InitError(ResultErrorString(result));
        return InitError(strprintf(TranslatedText("Initialization sanity check failed. %s is shutting down."), PACKAGE_NAME));
    }
    if (!ECC_InitSanityCheck()) {
        return InitError(strprintf(TranslatedText("Elliptic curve cryptography sanity check failure. %s is shutting down."), PACKAGE_NAME));
    }
    // Only a probe: a directory another instance holds fails here, before the long start-up.
    return LockDataDirectory(true);
}

// Must be called even after a successful probe: the probe keeps nothing, so another instance may
// take the directory in between, and then this call is the one that fails. Code that writes to the
// directory has to wait until it has returned true.
bool AppInitLockDataDirectory() { return LockDataDirectory(false); }

// Needs node.init to be set, as it is dereferenced without a test. The created objects are stored
// in the context, replacing whatever it held, so a second call would invalidate pointers taken to
// the first ones.
bool AppInitInterfaces(node::NodeContext& node)
{
    node.chain = node.init->makeChain();
    node.mining = node.init->makeMining();
    return true;
}

// May run once per process while the signal object exists: a second call stops at the assertion,
// instead of replacing an object that a running node and the signal handlers still use.
void InitContext(node::NodeContext& node)
{
    assert(!g_shutdown);
    g_shutdown.emplace();
    // The context borrows this pointer and the next one. Both point to globals, so the context
    // must not delete them.
    node.args = &gArgs;
    // Points at the object inside the optional, not at the optional itself. It is therefore valid
    // only after the emplace above, which is why these lines cannot be swapped.
    node.shutdown = &*g_shutdown;
}

// Looks at the flag and returns at once, without waiting. It reads through the context and not
// through the global, so it depends on InitContext having filled node.shutdown. A signal handled
// at any earlier moment is still seen, as the flag stays raised until something resets it.
bool ShutdownRequested(node::NodeContext& node)
{
    assert(node.shutdown);
    return bool{*node.shutdown};
}
