/*
 * Takes the node from its options to a running process and back down. The option table is
 * registered first; soft-set rules and checks turn the values into globals, and AppInitMain then
 * fills the NodeContext step by step, later steps leaning on earlier ones. A failing step returns
 * false, and Shutdown copes with a context filled only in part. Interrupt asks the running parts
 * to stop; Shutdown joins their threads, writes state to disk and destroys the objects in an order
 * set by who still uses whom.
 */
#include <init/init.h>

#include <addrdb.h>
#include <addrman.h>
#include <banman.h>
#include <chain.h>
#include <common/system.h>
#include <hash.h>
#include <httprpc.h>
#include <httpserver.h>
#include <index/base.h>
#include <index/blockfilterindex.h>
#include <index/coinstatsindex.h>
#include <index/txindex.h>
#include <interfaces/node.h>
#include <kernel/context.h>
#include <kernel/synchronization_state.h>
#include <net_processing.h>
#include <netgroup.h>
#include <local_address.h>
#include <node/peerman_args.h>
#include <node/warnings.h>
#include <policy/fees.h>
#include <policy/fees_args.h>
#include <random.h>
#include <rest.h>
#include <rpc/blockchain.h>
#include <rpc/fees.h>
#include <rpc/mempool.h>
#include <rpc/mining.h>
#include <rpc/net.h>
#include <rpc/node.h>
#include <rpc/output_script.h>
#include <rpc/rawtransaction.h>
#include <rpc/server.h>
#include <rpc/signer.h>
#include <rpc/signmessage.h>
#include <rpc/txoutproof.h>
#include <scheduler.h>
#include <serialize.h>
#include <txmempool.h>
#include <util/asmap.h>
#include <util/batchpriority.h>
#include <util/syserror.h>
#include <util/thread.h>
#include <util/threadnames.h>
#include <validationinterface.h>
#include <zmq/zmqnotificationinterface.h>

#include <boost/signals2/connection.hpp>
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
#include <interfaces/mining.h>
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
#include <node/chainstate.h>
#include <node/chainstatemanager_args.h>
#include <node/context.h>
#include <node/interface_ui.h>
#include <node/kernel_notifications.h>
#include <node/mempool_args.h>
#include <node/mempool_persist.h>
#include <node/miner.h>
#include <node/wallet_init_interface.h>
#include <policy/feerate.h>
#include <policy/policy.h>
#include <torcontrol.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/fs.h>
#include <util/file_kind.h>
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
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <vector>

// Empty until InitContext engages it. A signal handler receives nothing but the signal number, so
// HandleSIGTERM has to find the shutdown signal through this global, while the start-up steps use
// the pointer kept in the node context. InitContext has to come before the handlers can fire,
// because HandleSIGTERM asserts that the optional is engaged.
std::optional<util::SignalInterrupt> g_shutdown;

// Starts with the two bits that hold with and without pruning. AppInitParameterInteraction ORs in
// the bits for the encrypted transport, compact filters and bloom filters, and
// PruneOrOfferFullBlocks adds NODE_NETWORK after the chainstate is loaded. BuildConnmanOptions
// copies the value, so a bit added here later would not reach the connection manager;
// SnapshotCompleted therefore goes to that manager directly.
ServiceFlags g_node_services{ServiceFlags(NODE_NETWORK_LIMITED | NODE_WITNESS)};
// Being a set, it holds a filter type once even if the option names it twice. Its size feeds
// CalculateCacheSizes, and OpenIndexes opens one index for each entry.
std::set<BlockFilterType> g_filter_index_types;
// The user's figure cut to 32 bits, which may be zero or negative. It is kept apart from
// g_connection_limit so that the warning about a reduced limit can name both numbers.
int32_t g_requested_connections{0};
// Between 0 and 864 after AppInitParameterInteraction, which trims the request twice: by the room
// in one select() set and by the descriptors the system grants.
int32_t g_connection_limit{0};
int32_t g_available_fds{0};
// Positive once AppInitParameterInteraction has passed, since it refuses zero and negative values.
// BuildConnmanOptions hands it to the connection manager.
int64_t g_peer_timeout{0};

namespace {
constexpr const char* PID_FILENAME{"rezidoza.pid"};
constexpr const char* DEFAULT_ASMAP_FILENAME{"ip_asn.map"};

// Defaults that only the help texts and the checks here read.
using node::DEFAULT_DB_CACHE_MIB;
using node::MAX_DB_CACHE_MIB;
using node::MIN_DB_CACHE_MIB;
constexpr int DEFAULT_MAX_PEER_CONNECTIONS{125};
constexpr unsigned DEFAULT_MAX_ORPHAN_TRANSACTIONS{100};
constexpr unsigned DEFAULT_BLOCK_RECONSTRUCTION_EXTRA_TXN{100};
constexpr bool DEFAULT_BLOCKSXOR{true};
constexpr bool DEFAULT_BLOCKSONLY{false};
constexpr bool DEFAULT_TXINDEX{false};
constexpr bool DEFAULT_COINSTATSINDEX{false};
// Text rather than a bool, because the option takes filter names as well as a switch: "0" means no
// index, while "1" or an empty value means the known types together.
constexpr const char* DEFAULT_BLOCKFILTERINDEX{"0"};
constexpr bool DEFAULT_DAEMON{false};
constexpr bool DEFAULT_DAEMONWAIT{false};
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
// One day, that is 86,400 seconds; the ban list gets it when -bantime is absent.
constexpr int64_t DEFAULT_MISBEHAVING_BANTIME_SECONDS{24 * 60 * 60};
// This and the next constant count units of 1,000 bytes, as their options do. BuildConnmanOptions
// multiplies, so 5000 becomes 5,000,000 bytes.
constexpr unsigned DEFAULT_MAX_RECEIVE_BUFFER{5000};
constexpr unsigned DEFAULT_MAX_SEND_BUFFER{1000};
// Kept as text with its unit, so that the default passes through ParseByteUnits just as a value
// from the user does. Zero stands for no limit.
constexpr const char* DEFAULT_MAX_UPLOAD_TARGET{"0M"};
constexpr int DEFAULT_PEER_CONNECT_TIMEOUT{60};
constexpr int DEFAULT_ADDRMAN_CONSISTENCY_CHECKS{0};
constexpr int DEFAULT_ZMQ_SNDHWM{1000};
constexpr int MAX_FEE_ESTIMATION_AGE_HOURS{60};
// Soft-set by InitParameterInteraction when -blocksonly is on, so a -maxmempool from the user
// still wins over it.
constexpr int64_t DEFAULT_BLOCKSONLY_MAX_MEMPOOL_SIZE_MB{5};

// Descriptors kept for everything but the peer connections; start-up needs at least
// MIN_CORE_FDS, and connections plus listening sockets stay within one select() set.
constexpr int MIN_CORE_FDS{150};
// Nine more than the minimum above. With 150 to 159 descriptors start-up goes on, but nothing is
// left for automatic connections and their limit becomes 0.
constexpr int RESERVED_FDS{159};
// 865 descriptors for automatic connections and listening sockets together. One listening slot
// leaves 864 connections, three bind options leave 862.
constexpr int MAX_CONNECTION_FDS{1024 - RESERVED_FDS};

// These go to AddHiddenArgs by name alone, with no flags, category or help text of their own.
const std::vector<std::string> HIDDEN_NAMES{
    "-dbcrashratio", "-forcecompactdb", "-choosedatadir", "-lang=<lang>", "-min", "-resetguisettings", "-splash", "-uiplatform",
};

// Joins lists that are kept elsewhere, such as the network names and the permission texts, so that
// the help follows them without a second copy in the table.
std::string JoinedDocs(auto&& entries) { return util::Join(entries, ", "); }

/** One option of the node: its name with the value's syntax, its flags, its help category and text. */
struct OptionRow {
    // Points at a string literal in the table, so nothing has to own it.
    const char* name;
    // One of the flag sets named at the top of SetupServerArgs, or an expression of ArgsManager
    // flags as in the -proxy row.
    unsigned flags;
    OptionsCategory category;
    // Owned by the row, because many rows format their default values into the text while the
    // table is being built.
    std::string help;
};
} // namespace

// Registers the logging, chain, wallet, table and hidden options. No value of the user is used
// here: the parameters of the five chains and the default limits are built so that the help prints
// the defaults in force and not copies of them. A new option needs a row in the table and a reader
// that falls back on the same constant as the row prints.
void SetupServerArgs(ArgsManager& argsman)
{
    SetupHelpOptions(argsman);
    init::AddLoggingArgs(argsman);

    // The base parameters supply the RPC ports and the full ones the peer ports and consensus
    // values that the rows print for the different chains.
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
    const auto& main_checkpoints{main_params->Checkpoints().mapCheckpoints};
    // The checkpoint map is ordered by height, so its last key is the highest checkpoint. An empty
    // map gives 0, because rbegin must not be dereferenced then.
    const int last_main_checkpoint{main_checkpoints.empty() ? 0 : main_checkpoints.rbegin()->first};
    // A default-constructed record, so the -limitancestor and -limitdescendant rows show the
    // limits that hold when the options are absent.
    const kernel::MemPoolLimits limits{};

    constexpr unsigned ANY{ArgsManager::ANY_VALUE};
    // Keeps a row out of the plain help; -help-debug lists it.
    constexpr unsigned DEBUG_ONLY{ArgsManager::ANY_VALUE | ArgsManager::DEBUG_HELP_ONLY};
    // For options whose value suits one network, such as ports and peers. If the config file gives
    // such an option outside the section of the selected test network, it is not applied there,
    // and AppInitParameterInteraction turns that into an error.
    constexpr unsigned NETWORK_ONLY{ArgsManager::ANY_VALUE | ArgsManager::NETWORK_SECTION_ONLY};
    // StartLogging writes the arguments to the log through LogArgs, and this flag masks the value
    // there. An option that carries a password or credentials belongs in this group.
    constexpr unsigned SENSITIVE{ArgsManager::ANY_VALUE | ArgsManager::MASK_IN_LOG};
    constexpr auto GENERAL{OptionsCategory::GENERAL_OPTIONS};
    constexpr auto CONNECTION{OptionsCategory::CONNECTION_OPTIONS};
    constexpr auto ZMQ{OptionsCategory::ZEROMQ_OPTIONS};
    constexpr auto DEBUG_TEST{OptionsCategory::DEBUG_OPTIONS};
    constexpr auto RELAY{OptionsCategory::RELAY_OPTIONS};
    constexpr auto BLOCK_CREATION{OptionsCategory::BLOCK_CREATION_OPTIONS};
    constexpr auto RPC{OptionsCategory::RPC_OPTIONS};

    // The help lists each category's options by name, so the rows' order is only for the reader.
    const std::vector<OptionRow> options{
        {"-help-debug", ANY, DEBUG_TEST, "Print help message with debugging options and exit"},
        {"-version", ANY, GENERAL, "Print version and exit"},
        {"-alertnotify=<cmd>", ANY, GENERAL, "Execute command when an alert is raised (%s in cmd is replaced by message)"},
        {"-assumevalid=<hex>", ANY, GENERAL,
         strprintf("If this block is in the chain assume that it and its ancestors are valid and potentially skip their "
                   "script verification (0 to verify all, default: %s, testnet3: %s, testnet4: %s, signet: %s)",
                   main_params->GetConsensus().assume_valid_default.GetHex(),
                   testnet_params->GetConsensus().assume_valid_default.GetHex(),
                   testnet4_params->GetConsensus().assume_valid_default.GetHex(),
                   signet_params->GetConsensus().assume_valid_default.GetHex())},
        {"-blocksdir=<dir>", ANY, GENERAL,
         "Specify the directory that holds the blocks subdirectory with the block and undo files (default: <datadir>)"},
        {"-blocksxor", ANY, GENERAL,
         strprintf("Whether an XOR-key applies to blocksdir *.dat files. The created XOR-key will be zeros for an existing "
                   "blocksdir or when `-blocksxor=0` is set, and random for a freshly initialized blocksdir. (default: %u)",
                   DEFAULT_BLOCKSXOR)},
        {"-blocknotify=<cmd>", ANY, GENERAL, "Execute command when the best block changes (%s in cmd is replaced by block hash)"},
        {"-blockreconstructionextratxn=<n>", ANY, GENERAL,
         strprintf("Extra transactions to keep in memory for compact block reconstructions (default: %u)",
                   DEFAULT_BLOCK_RECONSTRUCTION_EXTRA_TXN)},
        {"-blocksonly", ANY, GENERAL,
         strprintf("Ignore transactions announced or sent by peers (default: %u)", DEFAULT_BLOCKSONLY)},
        {"-coinstatsindex", ANY, GENERAL,
         strprintf("Maintain an index of the unspent output set's statistics at every block (default: %u)", DEFAULT_COINSTATSINDEX)},
        {"-conf=<file>", ANY, GENERAL,
         strprintf("Specify path to read-only configuration file. Relative paths will be prefixed by datadir location (only "
                   "useable from command line, not configuration file) (default: %s)",
                   VORLENT_CONF_FILENAME)},
        {"-datadir=<dir>", ANY, GENERAL, "Specify the data directory"},
        {"-dbbatchsize", DEBUG_ONLY, GENERAL,
         strprintf("Maximum size in bytes of one database write batch when flushing coins (default: %u)", nDefaultDbBatchSize)},
        {"-dbcache=<n>", ANY, GENERAL,
         strprintf("Maximum database cache size <n> MiB (%d to %d, default: %d). In addition, unused mempool memory is "
                   "shared for this cache (see -maxmempool).",
                   MIN_DB_CACHE_MIB, MAX_DB_CACHE_MIB, DEFAULT_DB_CACHE_MIB)},
        {"-includeconf=<file>", ANY, GENERAL,
         "Specify additional configuration file, relative to the -datadir path (only useable from configuration file, "
         "not command line)"},
        {"-allowignoredconf", ANY, GENERAL,
         strprintf("For backwards compatibility, treat an unused %s file in the datadir as a warning, not an error.",
                   VORLENT_CONF_FILENAME)},
        {"-loadblock=<file>", ANY, GENERAL, "Import blocks from the given block file on start-up"},
        {"-maxmempool=<n>", ANY, GENERAL,
         strprintf("Keep the transaction memory pool below <n> megabytes (default: %u)", DEFAULT_MAX_MEMPOOL_SIZE_MB)},
        {"-maxorphantx=<n>", ANY, GENERAL,
         strprintf("Keep at most <n> unconnectable transactions in memory (default: %u)", DEFAULT_MAX_ORPHAN_TRANSACTIONS)},
        {"-mempoolexpiry=<n>", ANY, GENERAL,
         strprintf("Do not keep transactions in the mempool longer than <n> hours (default: %u)", DEFAULT_MEMPOOL_EXPIRY_HOURS)},
        {"-minimumchainwork=<hex>", DEBUG_ONLY, GENERAL,
         strprintf("Minimum work assumed to exist on a valid chain in hex (default: %s, testnet3: %s, testnet4: %s, signet: %s)",
                   main_params->GetConsensus().minimum_chain_work.GetHex(),
                   testnet_params->GetConsensus().minimum_chain_work.GetHex(),
                   testnet4_params->GetConsensus().minimum_chain_work.GetHex(),
                   signet_params->GetConsensus().minimum_chain_work.GetHex())},
        {"-par=<n>", ANY, GENERAL,
         strprintf("Set the number of script verification threads (0 = auto, up to %d, <0 = leave that many cores free, "
                   "default: %d)",
                   node::MAX_SCRIPTCHECK_THREADS, node::DEFAULT_SCRIPTCHECK_THREADS)},
        {"-persistmempool", ANY, GENERAL,
         strprintf("Whether to save the mempool on shutdown and load on restart (default: %u)", node::DEFAULT_PERSIST_MEMPOOL)},
        {"-persistmempoolv1", ANY, GENERAL,
         strprintf("Write the mempool file in the legacy format (version 1) instead of version 2 (default: %u)",
                   DEFAULT_PERSIST_V1_DAT)},
        {"-pid=<file>", ANY, GENERAL,
         strprintf("Specify pid file. Relative paths will be prefixed by a net-specific datadir location. (default: %s)",
                   PID_FILENAME)},
        {"-prune=<n>", ANY, GENERAL,
         strprintf("Reduce storage requirements by enabling pruning (deleting) of old blocks. This allows the pruneblockchain "
                   "RPC to be called to delete specific blocks and enables automatic pruning of old blocks if a target size "
                   "in MiB is provided. This mode is incompatible with -txindex. Warning: Reverting this setting requires "
                   "re-downloading the entire blockchain. (default: 0 = disable pruning blocks, 1 = allow manual pruning "
                   "via RPC, >=%u = automatically prune block files to stay under the specified target size in MiB)",
                   node::MIN_PRUNE_TARGET_BYTES / 1024 / 1024)},
        {"-reindex", ANY, GENERAL, "Rebuild the block index and the chainstate from the block files on disk"},
        {"-reindex-chainstate", ANY, GENERAL, "Rebuild the chainstate from the blocks already indexed"},
        {"-settings=<file>", ANY, GENERAL,
         strprintf("Specify path to dynamic settings data file. Can be disabled with -nosettings. File is written at "
                   "runtime and not meant to be edited by users (use %s instead for custom settings). Relative paths will "
                   "be prefixed by datadir location. (default: %s)",
                   VORLENT_CONF_FILENAME, VORLENT_SETTINGS_FILENAME)},
        {"-startupnotify=<cmd>", ANY, GENERAL, "Execute command on startup."},
        {"-shutdownnotify=<cmd>", ANY, GENERAL,
         "Execute command immediately before beginning shutdown. The need for shutdown may be urgent, so be careful not "
         "to delay it long (if the command doesn't require interaction with the server, consider having it fork into "
         "the background)."},
        {"-txindex", ANY, GENERAL, strprintf("Maintain a full transaction index (default: %u)", DEFAULT_TXINDEX)},
        {"-blockfilterindex=<type>", ANY, GENERAL,
         strprintf("Maintain an index of compact filters by block (default: %s, values: %s).", DEFAULT_BLOCKFILTERINDEX,
                   ListBlockFilterTypes()) +
             " If <type> is not supplied or if <type> = 1, indexes for all known types are enabled."},
        {"-fastprune", DEBUG_ONLY, DEBUG_TEST, "Use smaller block files and lower minimum prune height for testing purposes"},
        {"-addnode=<ip>", NETWORK_ONLY, CONNECTION,
         strprintf("Add a node to connect to and attempt to keep the connection open (see the addnode RPC help for more "
                   "info). This option can be specified multiple times to add multiple nodes; connections are limited to "
                   "%u at a time and are counted separately from the -maxconnections limit.",
                   MAX_MANUAL_CONNECTIONS)},
        {"-asmap=<file>", ANY, CONNECTION,
         strprintf("Group peers by the autonomous system of their address, as mapped in the given file (default: %s)",
                   DEFAULT_ASMAP_FILENAME)},
        {"-bantime=<n>", ANY, CONNECTION,
         strprintf("Default duration (in seconds) of manually configured bans (default: %u)", DEFAULT_MISBEHAVING_BANTIME_SECONDS)},
        {"-bind=<addr>[:<port>][=onion]", NETWORK_ONLY, CONNECTION,
         strprintf("Bind to given address and always listen on it (default: 0.0.0.0). Use [host]:port notation for IPv6. "
                   "Append =onion to tag any incoming connections to that address and port as incoming Tor connections "
                   "(default: 127.0.0.1:%u=onion, testnet3: 127.0.0.1:%u=onion, testnet4: 127.0.0.1:%u=onion, signet: "
                   "127.0.0.1:%u=onion, regtest: 127.0.0.1:%u=onion)",
                   main_params->GetDefaultPort() + 1, testnet_params->GetDefaultPort() + 1,
                   testnet4_params->GetDefaultPort() + 1, signet_params->GetDefaultPort() + 1,
                   regtest_params->GetDefaultPort() + 1)},
        {"-cjdnsreachable", ANY, CONNECTION,
         strprintf("Treat CJDNS addresses as reachable, this host being on the CJDNS network (default: %u)", DEFAULT_CJDNS_REACHABLE)},
        {"-connect=<ip>", NETWORK_ONLY, CONNECTION, "Connect only to the given node; -noconnect disables automatic connections"},
        {"-discover", ANY, CONNECTION, "Discover own IP addresses (default: 1 when listening and no -externalip or -proxy)"},
        {"-dns", ANY, CONNECTION,
         strprintf("Allow DNS lookups for -addnode, -seednode and -connect (default: %u)", DEFAULT_NAME_LOOKUP)},
        {"-dnsseed", ANY, CONNECTION,
         "Query the DNS seeds for peer addresses when short of them (default: 1 unless -connect used or -maxconnections=0)"},
        {"-externalip=<ip>", ANY, CONNECTION, "Specify your own public address"},
        {"-fixedseeds", ANY, CONNECTION,
         strprintf("Fall back on the built-in seed addresses when the DNS seeds give no peers (default: %u)", DEFAULT_FIXEDSEEDS)},
        {"-forcednsseed", ANY, CONNECTION,
         strprintf("Always query the DNS seeds for peer addresses (default: %u)", DEFAULT_FORCEDNSSEED)},
        {"-listen", ANY, CONNECTION, "Accept connections from outside (default: 1 if no -proxy, -connect or -maxconnections=0)"},
        {"-listenonion", ANY, CONNECTION,
         strprintf("Publish an onion service through Tor's control port (default: %d)", DEFAULT_LISTEN_ONION)},
        {"-maxconnections=<n>", ANY, CONNECTION,
         strprintf("Maintain at most <n> automatic connections to peers (default: %u). This limit does not apply to "
                   "connections manually added via -addnode or the addnode RPC, which have a separate limit of %u.",
                   DEFAULT_MAX_PEER_CONNECTIONS, MAX_MANUAL_CONNECTIONS)},
        {"-maxreceivebuffer=<n>", ANY, CONNECTION,
         strprintf("Maximum receive buffer per connection, <n>*1000 bytes (default: %u)", DEFAULT_MAX_RECEIVE_BUFFER)},
        {"-maxsendbuffer=<n>", ANY, CONNECTION,
         strprintf("Maximum send buffer per connection, <n>*1000 bytes (default: %u)", DEFAULT_MAX_SEND_BUFFER)},
        {"-maxuploadtarget=<n>", ANY, CONNECTION,
         strprintf("Tries to keep outbound traffic under the given target per 24h. Limit does not apply to peers with "
                   "'download' permission or blocks created within past week. 0 = no limit (default: %s). Optional suffix "
                   "units [k|K|m|M|g|G|t|T] (default: M). Lowercase is 1000 base while uppercase is 1024 base",
                   DEFAULT_MAX_UPLOAD_TARGET)},
        {"-onion=<ip:port|path>", ANY, CONNECTION,
         "Reach Tor onion services through this SOCKS5 proxy, set -noonion to disable (default: -proxy)"},
        {"-i2psam=<ip:port>", ANY, CONNECTION,
         "Reach I2P peers and accept I2P connections through this SAM proxy (default: none)"},
        {"-i2pacceptincoming", ANY, CONNECTION,
         strprintf("Accept inbound I2P connections when -i2psam is set (default: %i)", DEFAULT_I2P_ACCEPT_INCOMING)},
        {"-onlynet=<net>", ANY, CONNECTION,
         "Make automatic outbound connections only to network <net> (" + JoinedDocs(GetNetworkNames()) +
             "). Inbound and manual connections are not affected by this option. It can be specified multiple times to "
             "allow multiple networks."},
        {"-v2transport", ANY, CONNECTION,
         strprintf("Support the encrypted peer-to-peer transport (default: %u)", DEFAULT_V2_TRANSPORT)},
        {"-peerbloomfilters", ANY, CONNECTION,
         strprintf("Support filtering of blocks and transactions with bloom filters (default: %u)", DEFAULT_PEERBLOOMFILTERS)},
        {"-peerblockfilters", ANY, CONNECTION,
         strprintf("Serve compact block filters to peers per VIP 157 (default: %u)", DEFAULT_PEERBLOCKFILTERS)},
        {"-txreconciliation", DEBUG_ONLY, CONNECTION,
         strprintf("Enable transaction reconciliations per VIP 330 (default: %d)", DEFAULT_TXRECONCILIATION_ENABLE)},
        {"-port=<port>", NETWORK_ONLY, CONNECTION,
         strprintf("Listen for connections on <port> (default: %u, testnet3: %u, testnet4: %u, signet: %u, regtest: %u). "
                   "Not relevant for I2P (see doc/i2p.md). If set to a value x, the default onion listening port will be "
                   "set to x+1.",
                   main_params->GetDefaultPort(), testnet_params->GetDefaultPort(), testnet4_params->GetDefaultPort(),
                   signet_params->GetDefaultPort(), regtest_params->GetDefaultPort())},
        {"-proxy=<ip:port|path>", ArgsManager::ANY_VALUE | ArgsManager::VALUE_REQUIRED, CONNECTION,
         "Connect through SOCKS5 proxy, set -noproxy to disable (default: disabled). May be a local file path prefixed "
         "with 'unix:' if the proxy supports it."},
        {"-proxyrandomize", ANY, CONNECTION,
         strprintf("Use fresh random proxy credentials for every connection (default: %u)", DEFAULT_PROXYRANDOMIZE)},
        {"-seednode=<ip>", ANY, CONNECTION, "Connect to a node to retrieve peer addresses, and disconnect"},
        {"-networkactive", ANY, CONNECTION,
         strprintf("Enable all peer-to-peer network activity (default: %u)", DEFAULT_NETWORKACTIVE)},
        {"-timeout=<n>", ANY, CONNECTION,
         strprintf("Specify socket connection timeout in milliseconds. If an initial attempt to connect is unsuccessful "
                   "after this amount of time, drop it (minimum: 1, default: %d)",
                   DEFAULT_CONNECT_TIMEOUT)},
        {"-peertimeout=<n>", DEBUG_ONLY, CONNECTION,
         strprintf("Specify a p2p connection timeout delay in seconds. After connecting to a peer, wait this amount of time "
                   "before considering disconnection based on inactivity (minimum: 1, default: %d)",
                   DEFAULT_PEER_CONNECT_TIMEOUT)},
        {"-torcontrol=<ip>:<port>", ANY, CONNECTION,
         strprintf("Tor control host and port to use if onion listening enabled (default: %s). If no port is specified, "
                   "the default port of %i will be used.",
                   DEFAULT_TOR_CONTROL, DEFAULT_TOR_CONTROL_PORT)},
        {"-torpassword=<pass>", SENSITIVE, CONNECTION, "Tor control port password (default: empty)"},
        {"-upnp", ANY, CONNECTION, strprintf("Use UPnP to map the listening port (default: %u)", DEFAULT_UPNP)},
        {"-natpmp", ANY, CONNECTION, strprintf("Use NAT-PMP to map the listening port (default: %u)", DEFAULT_NATPMP)},
        {"-whitebind=<[permissions@]addr>", ANY, CONNECTION,
         "Bind to the given address and add permission flags to the peers connecting to it. Use [host]:port notation "
         "for IPv6. Allowed permissions: " +
             JoinedDocs(NET_PERMISSIONS_DOC) +
             ". Specify multiple permissions separated by commas (default: download,noban,mempool,relay). Can be "
             "specified multiple times."},
        {"-whitelist=<[permissions@]IP address or network>", ANY, CONNECTION,
         "Add the permission flags of -whitebind to the peers whose address lies in the given IP address or network"},
        {"-zmqpubhashblock=<address>", ANY, ZMQ, "Enable publish hash block in <address>"},
        {"-zmqpubhashtx=<address>", ANY, ZMQ, "Enable publish hash transaction in <address>"},
        {"-zmqpubrawblock=<address>", ANY, ZMQ, "Enable publish raw block in <address>"},
        {"-zmqpubrawtx=<address>", ANY, ZMQ, "Enable publish raw transaction in <address>"},
        {"-zmqpubsequence=<address>", ANY, ZMQ, "Enable publish hash block and tx sequence in <address>"},
        {"-zmqpubhashblockhwm=<n>", ANY, ZMQ,
         strprintf("Set publish hash block outbound message high water mark (default: %d)", DEFAULT_ZMQ_SNDHWM)},
        {"-zmqpubhashtxhwm=<n>", ANY, ZMQ,
         strprintf("Set publish hash transaction outbound message high water mark (default: %d)", DEFAULT_ZMQ_SNDHWM)},
        {"-zmqpubrawblockhwm=<n>", ANY, ZMQ,
         strprintf("Set publish raw block outbound message high water mark (default: %d)", DEFAULT_ZMQ_SNDHWM)},
        {"-zmqpubrawtxhwm=<n>", ANY, ZMQ,
         strprintf("Set publish raw transaction outbound message high water mark (default: %d)", DEFAULT_ZMQ_SNDHWM)},
        {"-zmqpubsequencehwm=<n>", ANY, ZMQ,
         strprintf("Set publish hash sequence message high water mark (default: %d)", DEFAULT_ZMQ_SNDHWM)},
        {"-checkblocks=<n>", DEBUG_ONLY, DEBUG_TEST,
         strprintf("How many blocks to check at startup (default: %u, 0 = all)", DEFAULT_CHECKBLOCKS)},
        {"-checklevel=<n>", DEBUG_ONLY, DEBUG_TEST,
         strprintf("How thorough the block verification of -checkblocks is: %s (0-4, default: %u)", JoinedDocs(CHECKLEVEL_DOC),
                   DEFAULT_CHECKLEVEL)},
        {"-checkblockindex", DEBUG_ONLY, DEBUG_TEST,
         strprintf("Do a consistency check for the block tree, chainstate, and other validation data structures every <n> "
                   "operations. Use 0 to disable. (default: %u, regtest: %u)",
                   main_params->DefaultConsistencyChecks(), regtest_params->DefaultConsistencyChecks())},
        {"-checkaddrman=<n>", DEBUG_ONLY, DEBUG_TEST,
         strprintf("Run address manager consistency checks every <n> operations. Use 0 to disable. (default: %u)",
                   DEFAULT_ADDRMAN_CONSISTENCY_CHECKS)},
        {"-checkmempool=<n>", DEBUG_ONLY, DEBUG_TEST,
         strprintf("Run mempool consistency checks every <n> transactions. Use 0 to disable. (default: %u, regtest: %u)",
                   main_params->DefaultConsistencyChecks(), regtest_params->DefaultConsistencyChecks())},
        {"-checkpoints", DEBUG_ONLY, DEBUG_TEST,
         strprintf("Enable rejection of any forks from the known historical chain until block %s (default: %u)",
                   last_main_checkpoint, true)},
        {"-deprecatedrpc=<method>", DEBUG_ONLY, DEBUG_TEST, "Allow the deprecated behaviour of the given RPC method"},
        {"-stopafterblockimport", DEBUG_ONLY, DEBUG_TEST,
         strprintf("Stop running after importing blocks from disk (default: %u)", DEFAULT_STOPAFTERBLOCKIMPORT)},
        {"-stopatheight", DEBUG_ONLY, DEBUG_TEST,
         strprintf("Stop running after reaching the given height in the main chain (default: %u)", node::DEFAULT_STOPATHEIGHT)},
        {"-limitancestorcount=<n>", DEBUG_ONLY, DEBUG_TEST,
         strprintf("Refuse a transaction that would have more than <n> in-mempool ancestors, itself included (default: %u)",
                   limits.ancestor_count)},
        {"-limitancestorsize=<n>", DEBUG_ONLY, DEBUG_TEST,
         strprintf("Refuse a transaction whose in-mempool ancestors, itself included, would exceed <n> kilobytes (default: %u)",
                   limits.ancestor_size_vbytes / 1'000)},
        {"-limitdescendantcount=<n>", DEBUG_ONLY, DEBUG_TEST,
         strprintf("Refuse a transaction that would give an in-mempool ancestor more than <n> descendants, itself "
                   "included (default: %u)",
                   limits.descendant_count)},
        {"-limitdescendantsize=<n>", DEBUG_ONLY, DEBUG_TEST,
         strprintf("Refuse a transaction that would give an in-mempool ancestor more than <n> kilobytes of "
                   "descendants, itself included (default: %u)",
                   limits.descendant_size_vbytes / 1'000)},
        {"-test=<option>", DEBUG_ONLY, DEBUG_TEST,
         "Pass a test-only option. Options include : " + JoinedDocs(TEST_OPTIONS_DOC) + "."},
        {"-capturemessages", DEBUG_ONLY, DEBUG_TEST, "Capture all P2P messages to disk"},
        {"-mocktime=<n>", DEBUG_ONLY, DEBUG_TEST, "Replace actual time with UNIX epoch time (default: 0)"},
        {"-maxsigcachesize=<n>", DEBUG_ONLY, DEBUG_TEST,
         strprintf("Limit the signature cache and the script execution cache together to <n> MiB (default: %u)",
                   node::DEFAULT_MAX_SIG_CACHE_BYTES_MIB)},
        {"-maxtipage=<n>", DEBUG_ONLY, DEBUG_TEST,
         strprintf("Stay in initial block download while the tip is older than <n> seconds (default: %u)",
                   kernel::DEFAULT_MAX_TIP_AGE.count())},
        {"-printpriority", DEBUG_ONLY, DEBUG_TEST,
         strprintf("Log transaction fee rate in " + CURRENCY_UNIT + "/kvB when mining blocks (default: %u)",
                                     node::DEFAULT_PRINTPRIORITY)},
        {"-uacomment=<cmt>", ANY, DEBUG_TEST, "Append a comment to the user agent string"},
        {"-vkivinfo=<str>", ANY, GENERAL,
         "String to respond with when peers request vkivinfo (e.g., donation address, max 256 chars)"},
        {"-acceptnonstdtxn", DEBUG_ONLY, RELAY,
         strprintf("Relay and mine non-standard transactions (test networks only; default: %u)", DEFAULT_ACCEPT_NON_STD_TXN)},
        {"-incrementalrelayfee=<amt>", DEBUG_ONLY, RELAY,
         strprintf("Fee rate (in %s/kvB) used to define cost of relay, used for mempool limiting and replacement policy. "
                   "(default: %s)",
                   CURRENCY_UNIT, FormatMoney(DEFAULT_INCREMENTAL_RELAY_FEE))},
        {"-dustrelayfee=<amt>", DEBUG_ONLY, RELAY,
         strprintf("Fee rate (in %s/kvB) used to define dust, the value of an output such that it will cost more than "
                   "its value in fees at this fee rate to spend it. (default: %s)",
                   CURRENCY_UNIT, FormatMoney(DUST_RELAY_TX_FEE))},
        {"-acceptstalefeeestimates", DEBUG_ONLY, DEBUG_TEST,
         strprintf("Read fee estimates even if they are stale (%sdefault: %u) fee estimates are considered stale if they "
                   "are %s hours old",
                   "regtest only; ", DEFAULT_ACCEPT_STALE_FEE_ESTIMATES, MAX_FEE_ESTIMATION_AGE_HOURS)},
        {"-bytespersigop", ANY, RELAY,
         strprintf("Virtual bytes counted for each signature operation in relay and mining (default: %u)", DEFAULT_BYTES_PER_SIGOP)},
        {"-datacarrier", ANY, RELAY,
         strprintf("Relay and mine transactions with a data carrier output (default: %u)", DEFAULT_ACCEPT_DATACARRIER)},
        {"-datacarriersize", ANY, RELAY,
         strprintf("Largest data carrier output script to relay and mine, in bytes (default: %u)", MAX_OP_RETURN_RELAY)},
        {"-mempoolfullrbf", ANY, RELAY,
         strprintf("(DEPRECATED) Let any pool transaction be replaced by fee, signalled or not (default: %u)", DEFAULT_MEMPOOL_FULL_RBF)},
        {"-permitbaremultisig", ANY, RELAY,
         strprintf("Relay transactions with bare multisig outputs (default: %u)", DEFAULT_PERMIT_BAREMULTISIG)},
        {"-minrelaytxfee=<amt>", ANY, RELAY,
         strprintf("Fees (in %s/kvB) smaller than this are considered zero fee for relaying, mining and transaction "
                   "creation (default: %s)",
                   CURRENCY_UNIT, FormatMoney(DEFAULT_MIN_RELAY_TX_FEE))},
        {"-whitelistforcerelay", ANY, RELAY,
         strprintf("Give the 'forcerelay' permission to whitelisted peers with default permissions (default: %d)",
                   DEFAULT_WHITELISTFORCERELAY)},
        {"-whitelistrelay", ANY, RELAY,
         strprintf("Give the 'relay' permission to whitelisted peers with default permissions (default: %d)", DEFAULT_WHITELISTRELAY)},
        {"-blockmaxweight=<n>", ANY, BLOCK_CREATION,
         strprintf("Set maximum VIP141 block weight (default: %d)", node::DEFAULT_BLOCK_MAX_WEIGHT)},
        {"-blockmintxfee=<amt>", ANY, BLOCK_CREATION,
         strprintf("Set lowest fee rate (in %s/kvB) for transactions to be included in block creation. (default: %s)",
                   CURRENCY_UNIT, FormatMoney(node::DEFAULT_BLOCK_MIN_TX_FEE))},
        {"-blockversion=<n>", DEBUG_ONLY, BLOCK_CREATION, "Override the version of the blocks assembled for mining"},
        {"-rest", ANY, RPC, strprintf("Accept public REST requests (default: %u)", DEFAULT_REST_ENABLE)},
        {"-rpcallowip=<ip>", ANY, RPC,
         "Allow JSON-RPC connections from the given source: a single IP, a network/netmask or a network/CIDR; can be "
         "specified multiple times"},
        {"-rpcauth=<userpw>", SENSITIVE, RPC,
         "Username and salted HMAC-SHA-256 hashed password for JSON-RPC connections, as <USERNAME>:<SALT>$<HASH>; can "
         "be specified multiple times"},
        {"-rpcbind=<addr>[:port]", NETWORK_ONLY, RPC,
         "Bind to the given address to listen for JSON-RPC connections (default: 127.0.0.1 and ::1 i.e., localhost)"},
        {"-rpcdoccheck", DEBUG_ONLY, RPC,
         strprintf("Throw a non-fatal error at runtime if the documentation for an RPC is incorrect (default: %u)",
                   DEFAULT_RPC_DOC_CHECK)},
        {"-rpccookiefile=<loc>", ANY, RPC,
         "Location of the authentication cookie; relative paths are prefixed by a net-specific datadir location "
         "(default: data dir)"},
        {"-rpccookieperms=<readable-by>", ANY, RPC,
         "Make the authentication cookie file readable by owner, group or all (default: owner [via umask 0077])"},
        {"-rpcpassword=<pw>", SENSITIVE, RPC, "Password for JSON-RPC connections"},
        {"-rpcport=<port>", NETWORK_ONLY, RPC,
         strprintf("Listen for JSON-RPC connections on <port> (default: %u, testnet3: %u, testnet4: %u, signet: %u, "
                   "regtest: %u)",
                   main_base->RPCPort(), testnet_base->RPCPort(), testnet4_base->RPCPort(), signet_base->RPCPort(),
                   regtest_base->RPCPort())},
        {"-rpcservertimeout=<n>", DEBUG_ONLY, RPC,
         strprintf("Timeout of HTTP requests in seconds (default: %d)", DEFAULT_HTTP_SERVER_TIMEOUT)},
        {"-rpcthreads=<n>", ANY, RPC,
         strprintf("Set the number of threads that serve RPC calls (default: %d)", DEFAULT_HTTP_THREADS)},
        {"-rpcuser=<user>", SENSITIVE, RPC, "Username for JSON-RPC connections"},
        {"-rpcwhitelist=<whitelist>", ANY, RPC,
         "Limit the RPC calls a user may make, as <USERNAME>:<rpc 1>,<rpc 2>,...; can be specified multiple times"},
        {"-rpcwhitelistdefault", ANY, RPC,
         "Give users without a -rpcwhitelist entry an empty whitelist when any whitelist is set"},
        {"-rpcworkqueue=<n>", DEBUG_ONLY, RPC,
         strprintf("Set the depth of the queue of RPC calls waiting for a thread (default: %d)", DEFAULT_HTTP_WORKQUEUE)},
        {"-server", ANY, RPC, "Accept command line and JSON-RPC commands"},
        {"-daemon", ANY, GENERAL,
         strprintf("Run in the background as a daemon and accept commands (default: %d)", DEFAULT_DAEMON)},
        {"-daemonwait", ANY, GENERAL,
         strprintf("Run as a daemon and let the starting process exit only once start-up has finished (default: %d)",
                   DEFAULT_DAEMONWAIT)},
    };

    SetupChainParamsBaseOptions(argsman);
    // The wallet's options come through its interface, so the table has no rows for them and a
    // change to one of them is made there.
    g_wallet_init_interface.AddWalletOptions(argsman);
    for (const OptionRow& option : options) argsman.AddArg(option.name, option.help, option.flags, option.category);
    argsman.AddHiddenArgs(HIDDEN_NAMES);
}

// The order of the rules counts: the first rule to set an option wins over later ones, and later
// rules read what earlier ones set. With -connect alone, -listen becomes 0 in the second block,
// and the block for -listen=0 then switches off port mapping, discovery and the onion and I2P
// listeners. AppInitParameterInteraction reads the resulting values like any others.
void InitParameterInteraction(ArgsManager& args)
{
    // Each rule soft-sets, so whatever the user gave wins and a second run changes nothing.
    const auto soft_set = [&](const std::string& name, bool value, const std::string& reason) {
        // False when the option already has a value, be it from the user or from an earlier rule;
        // then nothing changes and nothing is logged.
        if (args.SoftSetBoolArg(name, value)) {
            LogMessage(VLLog::Level::Info, "parameter interaction: %s -> setting %s=%d\n", reason, name, value);
        }
    };

    // Stands before the -connect and -proxy rules, so that an address to bind keeps listening on.
    // With -bind and -proxy together, -listen is 1 already when the proxy rule tries to set it to
    // 0.
    if (args.IsArgSet("-bind")) soft_set("-listen", true, "-bind set");
    if (args.IsArgSet("-whitebind")) soft_set("-listen", true, "-whitebind set");

    // Peers named by -connect, or a limit of 0 or below, leave no automatic peers to look for, so
    // the DNS seeds are not needed.
    if (args.IsArgSet("-connect") || args.GetIntArg("-maxconnections", DEFAULT_MAX_PEER_CONNECTIONS) <= 0) {
        soft_set("-dnsseed", false, "-connect or -maxconnections=0 set");
        soft_set("-listen", false, "-connect or -maxconnections=0 set");
    }

    // A negated -noproxy reads back as "0", so both that text and the empty default mean no proxy.
    // InitNetworkSettings makes the same test.
    const std::string proxy{args.GetArg("-proxy", "")};
    if (!proxy.empty() && proxy != "0") {
        // Listening, port mapping and address discovery work with the host's own address, which
        // would go around the proxy.
        for (const char* name : {"-listen", "-upnp", "-natpmp", "-discover"}) soft_set(name, false, "-proxy set");
    }

    // Reads the value after the rules above, so it fires for a -listen=0 from the user as well as
    // for one soft-set by -connect or -proxy. Turning -listenonion off matters, because
    // AppInitParameterInteraction refuses it together with -listen=0; without this step a plain
    // -listen=0 would end in that error whenever the onion listener defaults to on.
    if (!args.GetBoolArg("-listen", DEFAULT_LISTEN)) {
        for (const char* name : {"-upnp", "-natpmp", "-discover", "-listenonion", "-i2pacceptincoming"}) {
            soft_set(name, false, "-listen=0");
        }
    }

    // The user has stated the address, so there is none to find out.
    if (args.IsArgSet("-externalip")) soft_set("-discover", false, "-externalip set");

    // Without transactions from peers a large pool has little use, so its limit drops to 5
    // megabytes. This block stands before the -whitelistforcerelay rule, so with both options on,
    // -whitelistrelay is 0 already and stays that way.
    if (args.GetBoolArg("-blocksonly", DEFAULT_BLOCKSONLY)) {
        soft_set("-whitelistrelay", false, "-blocksonly=1");
        if (args.SoftSetArg("-maxmempool", std::to_string(DEFAULT_BLOCKSONLY_MAX_MEMPOOL_SIZE_MB))) {
            LogMessage(VLLog::Level::Info, "parameter interaction: -blocksonly=1 -> setting -maxmempool=%d\n",
                       DEFAULT_BLOCKSONLY_MAX_MEMPOOL_SIZE_MB);
        }
    }

    if (args.GetBoolArg("-whitelistforcerelay", DEFAULT_WHITELISTFORCERELAY)) {
        soft_set("-whitelistrelay", true, "-whitelistforcerelay=1");
    }

    const std::vector<std::string> onlynets{args.GetArgs("-onlynet")};
    if (args.IsArgSet("-onlynet")) {
        // With -onlynet=onion the DNS seeds are switched off; adding -onlynet=ipv4 leaves them as
        // they were. The soft-set cannot undo a -dnsseed=1 from the user, and InitNetworkSettings
        // refuses that combination later.
        const bool clearnet_reachable{std::any_of(onlynets.begin(), onlynets.end(), [](const std::string& net) {
            const Network network{ParseNetwork(net)};
            return network == NET_IPV4 || network == NET_IPV6;
        })};
        if (!clearnet_reachable) soft_set("-dnsseed", false, "-onlynet excludes IPv4 and IPv6");
    }
}

// The switches are copied first, so that the version line is written under the user's settings.
// The log file itself is opened later, by StartLogging within AppInitMain.
void InitLogging(const ArgsManager& args)
{
    init::SetLoggingOptions(args);
    init::LogPackageVersion();
}

namespace {
// Serves SIGTERM and SIGINT alike. It raises the shutdown signal and does no more; the work of
// stopping happens outside the handler, in code that sees ShutdownRequested turn true. The result
// is dropped because a handler has nobody to report it to.
void HandleSIGTERM(int)
{
    // Async-signal-safe: an atomic exchange and one pipe write, only on the first raise.
    Assert(g_shutdown);
    (void)(*g_shutdown)();
}

// Sets a flag and leaves the reopening to the logger, since file work inside a handler could break
// into a log write that is half done. A rotation tool can thus move the file away and send SIGHUP.
void HandleLogReopenSignal(int) { LogInstance().m_reopen_requested.exchange(true); }

// The flags stay 0, without SA_RESTART, so a blocking system call that the signal interrupts
// returns with EINTR instead of carrying on. The empty mask holds back no other signals while the
// handler runs.
void RegisterSignalHandler(int signal, void (*handler)(int))
{
    struct sigaction sa{};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(signal, &sa, nullptr);
}

// Runs when operator new cannot get memory, and ends the process there instead of letting
// bad_alloc be thrown. An exception could unwind through code in the middle of a change to the
// chain state, and that half-made state could then be written to disk.
[[noreturn]] void new_handler_terminate()
{
    // A second failure inside the log call must not come back here.
    std::set_new_handler(std::terminate);
    LogMessage(VLLog::Level::Error, "Out of memory. Terminating.\n");
    std::terminate();
}
} // namespace

// Process-wide setup that depends on no option; both parameters are unnamed and unread.
// InitContext must have run, because a SIGTERM may arrive as soon as its handler is registered.
bool AppInitBasicSetup(const ArgsManager&, std::atomic<int>&)
{
    if (!SetupNetworking()) return InitError(Untranslated("Initializing networking failed."));
    SetupAllocator();

    RegisterSignalHandler(SIGTERM, HandleSIGTERM);
    RegisterSignalHandler(SIGINT, HandleSIGTERM);
    RegisterSignalHandler(SIGHUP, HandleLogReopenSignal);
    // A peer or client that closes its socket makes the write fail, not the process end.
    std::signal(SIGPIPE, SIG_IGN);

    std::set_new_handler(new_handler_terminate);
    return true;
}

// Turns options into globals or refuses them. It opens no database and takes no lock, so a bad
// value is reported before slow work begins. Some steps lean on earlier ones: the filter types
// must be known before -peerblockfilters is checked, and the binds counted before the descriptors
// are summed. It is meant to run once, since service bits and filter types are added to the
// globals and not reset first.
bool AppInitParameterInteraction(const ArgsManager& args)
{
    const CChainParams& chainparams{Params()};
    const ChainType chain{args.GetChainType()};

    if (chain == ChainType::SIGNET) {
        LogMessage(VLLog::Level::Info, "Signet derived magic (message start): %s\n", HexStr(chainparams.MessageStart()));
    }

    // The messages are collected so that the user sees the misplaced settings in one go. This is
    // an error and not a warning because such settings would have no effect on the selected chain.
    bilingual_str section_errors;
    for (const std::string& arg : args.GetUnsuitableSectionOnlyArgs()) {
        section_errors += strprintf(TranslatedText("Config setting for %s only applied on %s network when in [%s] section."), arg,
                                    ChainTypeToString(chain), ChainTypeToString(chain)) +
                          Untranslated("\n");
    }
    if (!section_errors.empty()) return InitError(section_errors);

    if (chain == ChainType::TESTNET) {
        LogMessage(VLLog::Level::Warning, "Warning: Support for testnet3 is deprecated and will be removed in an upcoming release. "
                                       "Consider switching to testnet4.\n");
    }

    // A section name that is not recognised stops nothing; the warning gives the file and line
    // where it stands.
    bilingual_str section_warnings;
    for (const ConfigSection& section : args.GetUnrecognizedSections()) {
        section_warnings += Untranslated(strprintf("%s:%i ", section.file, section.line)) +
                            strprintf(TranslatedText("Section [%s] is not recognized."), section.name) + Untranslated("\n");
    }
    if (!section_warnings.empty()) InitWarning(section_warnings);

    if (!fs::is_directory(args.GetBlocksDirPath())) {
        // When -blocksdir was given and FolderRefusal has a reason, the user sees that reason.
        // Otherwise the plain message about a directory that does not exist follows.
        if (const auto refusal{util::FolderRefusal(fs::absolute(args.GetPathArg("-blocksdir")))}; refusal && args.IsArgSet("-blocksdir")) {
            return InitError(Untranslated("-blocksdir: " + *refusal));
        }
        return InitError(strprintf(TranslatedText("Specified blocks directory \"%s\" does not exist."), args.GetArg("-blocksdir", "")));
    }

    // The switch forms are told apart on the single value first: empty or "1" selects the known
    // types together, "0" leaves the set empty. Otherwise the option is read again as a list of
    // names, and the first unknown name ends start-up.
    if (const std::string value{args.GetArg("-blockfilterindex", DEFAULT_BLOCKFILTERINDEX)}; value.empty() || value == "1") {
        g_filter_index_types = AllBlockFilterTypes();
    } else if (value != "0") {
        for (const std::string& name : args.GetArgs("-blockfilterindex")) {
            BlockFilterType type;
            if (!BlockFilterTypeByName(name, type)) {
                return InitError(strprintf(TranslatedText("Unknown -blockfilterindex value %s."), name));
            }
            g_filter_index_types.insert(type);
        }
    }

    if (args.GetBoolArg("-v2transport", DEFAULT_V2_TRANSPORT)) g_node_services = ServiceFlags(g_node_services | NODE_P2P_V2);

    // Peers are served filters from the index, so the service bit is set only if the basic index
    // is enabled. This is why the index option is read first.
    if (args.GetBoolArg("-peerblockfilters", DEFAULT_PEERBLOCKFILTERS)) {
        if (!g_filter_index_types.contains(BlockFilterType::BASIC)) {
            return InitError(TranslatedText("Cannot set -peerblockfilters without -blockfilterindex."));
        }
        g_node_services = ServiceFlags(g_node_services | NODE_COMPACT_FILTERS);
    }

    // Any nonzero value means pruning, whether 1 for manual pruning or a target in MiB. Pruning
    // deletes old blocks, which a transaction index refers to and a rebuild of the chainstate
    // would have to read again.
    if (args.GetIntArg("-prune", 0)) {
        if (args.GetBoolArg("-txindex", DEFAULT_TXINDEX)) return InitError(TranslatedText("Prune mode is incompatible with -txindex."));
        if (args.GetBoolArg("-reindex-chainstate", false)) {
            return InitError(TranslatedText("Prune mode is incompatible with -reindex-chainstate. Use full -reindex instead."));
        }
    }

    if (args.GetBoolArg("-forcednsseed", DEFAULT_FORCEDNSSEED) && !args.GetBoolArg("-dnsseed", DEFAULT_DNSSEED)) {
        return InitError(TranslatedText("Cannot set -forcednsseed to true when setting -dnsseed to false."));
    }

    // Used twice: to refuse bind options while listening is off, and to set aside a descriptor for
    // each listening socket in the sums below.
    const size_t bind_count{args.GetArgs("-bind").size() + args.GetArgs("-whitebind").size()};
    if (bind_count != 0 && !args.GetBoolArg("-listen", DEFAULT_LISTEN)) {
        return InitError(Untranslated("Cannot set -bind or -whitebind together with -listen=0"));
    }
    // InitParameterInteraction has soft-set -listenonion to 0 when -listen is 0, so this error
    // meets a user who asked for the onion listener outright.
    if (!args.GetBoolArg("-listen", DEFAULT_LISTEN) && args.GetBoolArg("-listenonion", DEFAULT_LISTEN_ONION)) {
        return InitError(Untranslated("Cannot set -listen=0 together with -listenonion=1"));
    }

    // All in 64 bits: a huge -maxconnections saturates instead of wrapping to a small one.
    g_requested_connections = SaturatingCast<int32_t>(args.GetIntArg("-maxconnections", DEFAULT_MAX_PEER_CONNECTIONS));
    // At least one slot, for the default listening socket when no bind option is given. With the
    // defaults the request below is 125 + 1 + 159 = 285 descriptors.
    const int64_t listen_slots{std::max<int64_t>(static_cast<int64_t>(bind_count), 1)};
    int64_t limit{std::max<int32_t>(g_requested_connections, 0)};
    // The sum is made in 128 bits, where it cannot overflow, and then saturated to int. The system
    // may grant less than was asked for, so the sums below go by the returned number.
    g_available_fds = RaiseFileDescriptorLimit(SaturatingCast<int>(static_cast<__int128>(limit) + listen_slots + RESERVED_FDS));
    limit = std::max<int64_t>(std::min<int64_t>(limit, MAX_CONNECTION_FDS - listen_slots), 0);
    if (g_available_fds < MIN_CORE_FDS) return InitError(TranslatedText("Not enough file descriptors available."));
    // With 256 descriptors granted, 256 - 159 = 97, so the default of 125 connections drops to 97.
    // With 155 the difference is negative and the limit becomes 0.
    limit = std::max<int64_t>(std::min<int64_t>(limit, int64_t{g_available_fds} - RESERVED_FDS), 0);
    g_connection_limit = static_cast<int32_t>(limit);
    // A negative request gives a limit of 0, which is not below the request, so no warning appears
    // for it.
    if (g_connection_limit < g_requested_connections) {
        InitWarning(strprintf(TranslatedText("Reducing -maxconnections from %d to %d, because of system limitations."),
                              g_requested_connections, g_connection_limit));
    }

    // Applied here and not when the log is opened, so that a misspelt category or level ends
    // start-up before AppInitMain builds anything.
    if (auto result{init::SetLoggingCategories(args)}; !result) return InitError(ResultErrorString(result));
    if (auto result{init::SetLoggingLevel(args)}; !result) return InitError(ResultErrorString(result));

    nConnectTimeout = SaturatingCast<int>(args.GetIntArg("-timeout", DEFAULT_CONNECT_TIMEOUT));
    // Zero or a negative timeout quietly falls back on the default, unlike -peertimeout just
    // below, which is refused.
    if (nConnectTimeout <= 0) nConnectTimeout = DEFAULT_CONNECT_TIMEOUT;

    g_peer_timeout = args.GetIntArg("-peertimeout", DEFAULT_PEER_CONNECT_TIMEOUT);
    if (g_peer_timeout <= 0) return InitError(Untranslated("peertimeout must be a positive integer."));

    // The parsed amount is thrown away; the point is to stop on a malformed one now. The message
    // quotes the text as the user wrote it.
    if (args.IsArgSet("-blockmintxfee")) {
        const std::string text{args.GetArg("-blockmintxfee", "")};
        if (!ParseMoney(text)) return InitError(common::AmountErrMsg("blockmintxfee", text));
    }

    // The global itself is the fallback, so without the option it keeps the value it has.
    nBytesPerSigOp = SaturatingCast<unsigned>(args.GetIntArg("-bytespersigop", nBytesPerSigOp));

    // The wallet checks its own options and its failure is passed on without a further message.
    if (!g_wallet_init_interface.ParameterInteraction()) return false;

    // Without the option this sets 0, which leaves the real clock in use.
    SetMockTime(args.GetIntArg("-mocktime", 0));

    if (args.GetBoolArg("-peerbloomfilters", DEFAULT_PEERBLOOMFILTERS)) g_node_services = ServiceFlags(g_node_services | NODE_BLOOM);

    if (args.IsArgSet("-test")) {
        if (chainparams.GetChainType() != ChainType::REGTEST) {
            return InitError(Untranslated("-test=<option> can only be used with regtest"));
        }
        for (const std::string& option : args.GetArgs("-test")) {
            // An entry of the list is a name followed by a space and a bracketed text. The whole
            // name has to match: for an entry "abc (text)" the option abc is known, while ab and
            // abcd are not. An entry without that bracket matches nothing.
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
    // The record refers to the local notifications object, which is enough because both end with
    // this function. PrepareChainstateOptions runs the same readers again on the records that are
    // used and asserts that they succeed.
    kernel::ChainstateManagerOpts chainman_opts{.chain_params = chainparams, .datadir = args.GetDataDir(true),
                                                .kernel_notifications = notifications};
    if (auto result{node::ApplyArgsManOptions(args, chainman_opts)}; !result) return InitError(ResultErrorString(result));
    kernel::BlockManagerOpts blockman_opts{.chain_params = chainparams, .blocks_directory = args.GetBlocksDirPath(),
                                           .kernel_notifications = notifications};
    if (auto result{node::ApplyArgsManOptions(args, blockman_opts)}; !result) return InitError(ResultErrorString(result));

    return true;
}

namespace {
// Shared by AppInitSanityChecks, which probes, and AppInitLockDataDirectory, which keeps the lock.
// The lock file lies in the network-specific directory, so instances on different networks do not
// shut each other out.
bool LockDataDirectory(bool probe_only)
{
    const fs::path datadir{gArgs.GetDataDir(true)};
    // The switch has no default, so that a compiler can point out a result added later. The assert
    // after it covers a value outside the listed ones.
    switch (util::LockDirectory(datadir, ".lock", probe_only)) {
    case util::LockResult::WriteFailed:
        return InitError(strprintf(TranslatedText("Cannot write to data directory '%s'; check permissions."), fs::PathToString(datadir)));
    case util::LockResult::LockFailed:
        return InitError(strprintf(TranslatedText("Cannot obtain a lock on data directory %s. %s is probably already running."),
                                   fs::PathToString(datadir), PACKAGE_NAME));
    case util::LockResult::Success:
        return true;
    }
    assert(false);
}
} // namespace

bool AppInitSanityChecks(const kernel::Context& kernel)
{
    if (auto result{kernel::SanityChecks(kernel)}; !result) {
        // Shows the particular cause first. The second message says that the node is stopping, and
        // its false becomes the result.
        InitError(ResultErrorString(result));
        return InitError(strprintf(TranslatedText("Initialization sanity check failed. %s is shutting down."), PACKAGE_NAME));
    }
    if (!ECC_InitSanityCheck()) {
        return InitError(strprintf(TranslatedText("Elliptic curve cryptography sanity check failure. %s is shutting down."), PACKAGE_NAME));
    }
    // Only a probe: a directory another instance holds fails here, before the long start-up.
    return LockDataDirectory(true);
}

// The lock has to stay with the process that goes on running, so a fork into the background by
// Daemonize must come before this call.
bool AppInitLockDataDirectory() { return LockDataDirectory(false); }

// Both objects come from the factories of node.init, so that pointer has to be set first. The
// daemon's init object sets it in its constructor, right after InitContext.
bool AppInitInterfaces(node::NodeContext& node)
{
    node.chain = node.init->makeChain();
    node.mining = node.init->makeMining();
    return true;
}

// Must run before anything reads node.args or node.shutdown. The assert stops a second call, which
// would replace the signal that the node context and others already point at.
void InitContext(node::NodeContext& node)
{
    assert(!g_shutdown);
    g_shutdown.emplace();
    node.args = &gArgs;
    node.shutdown = &*g_shutdown;
}

// A look at the signal that does not block. The start-up steps ask it around their long work, so
// that a stop during loading is noticed. It needs the pointer that InitContext sets.
bool ShutdownRequested(node::NodeContext& node)
{
    assert(node.shutdown);
    return bool{*node.shutdown};
}

// ---------------------------------------------------------------------------------------
// The node's start-up sequence, its background work and its orderly stop.

namespace {
// Stays false until CreatePidFile has finished. A start that fails before that therefore leaves a
// PID file of another process alone.
bool g_pid_file_written{false};
//! The file start-up wrote as the PID file: the stop removes the name only while it holds it.
util::FileIdentity g_pid_file_identity;

// Guards g_genesis_seen between the thread that reports a new tip through OnGenesisTip and the
// start-up thread, which waits for it in StartLoadThreadAndWaitForGenesis. The flag goes from
// false to true and is not set back.
Mutex g_genesis_mutex;
std::condition_variable g_genesis_cv;
bool g_genesis_seen GUARDED_BY(g_genesis_mutex){false};

//! The RPC server's block-tip connection, between its start and its stop.
boost::signals2::connection g_rpc_block_change;

//! Held by the one Shutdown that runs; a second caller returns at once. It guards no data.
Mutex g_shutdown_mutex;

// 16 MiB. PrepareChainstateOptions gives this much to the signature cache and again to the script
// execution cache before it applies the user's options.
constexpr size_t DEFAULT_VALIDATION_CACHE_BYTES{16 * 1024 * 1024};
//! The disk-space task asks for this much on top of the check's own reserve.
constexpr uint64_t DISK_SPACE_TASK_EXTRA_BYTES{50 * 1024 * 1024};
// Filled in when -proxy or -onion names a host without a port; the next constant does the same for
// -i2psam.
constexpr uint16_t DEFAULT_PROXY_PORT{9050};
constexpr uint16_t DEFAULT_I2P_SAM_PORT{7656};

// Rounds to one decimal: 1,572,864 bytes become 1.5.
std::string MiBText(int64_t bytes) { return strprintf("%.1f", bytes * (1.0 / 1024 / 1024)); }

/** A path quoted for a message: in double quotes, with '"' and '&' escaped by '&'. */
std::string QuotedPath(const fs::path& path)
{
    std::string quoted{"\""};
    for (const char c : fs::PathToString(path)) {
        // A path a&b comes out as "a&&b".
        if (c == '"' || c == '&') quoted += '&';
        quoted += c;
    }
    return quoted + "\"";
}

// Shutdown calls this last. The identity recorded by CreatePidFile is compared before the name is
// removed, so a file that another process has put there in the meantime stays. Outcomes other than
// removal are logged as warnings and do not hold up the stop.
void RemovePidFile(const ArgsManager& args)
{
    if (!g_pid_file_written) return;
    const fs::path path{PidFilePath(args)};
    std::string why;
    switch (util::RemoveIfStillMade(path, g_pid_file_identity, &why)) {
    case util::RemoveOutcome::Removed:
        break;
    case util::RemoveOutcome::Gone:
        LogMessage(VLLog::Level::Warning, "Unable to remove PID file (%s): %s\n", fs::PathToString(path), "File does not exist");
        break;
    case util::RemoveOutcome::LeftAlone:
        LogMessage(VLLog::Level::Warning, "Left the PID file (%s) in place: %s\n", fs::PathToString(path), why);
        break;
    case util::RemoveOutcome::Failed:
        LogMessage(VLLog::Level::Warning, "Unable to remove PID file (%s): %s\n", fs::PathToString(path), why);
        break;
    }
}

/** The AS map's identity: double SHA-256 of its bits as a serialised bit list. */
uint256 AsmapVersion(const std::vector<bool>& asmap)
{
    // The length goes in front and each bit takes a whole byte: the two bits 1 and 0 are hashed as
    // the bytes 2, 1, 0. The version therefore depends on the number of bits as well as on their
    // values.
    HashWriter writer;
    WriteCompactSize(writer, asmap.size());
    for (const bool bit : asmap) writer << static_cast<uint8_t>(bit ? 1 : 0);
    return writer.GetHash();
}

// Called through the hook that LoadAndVerifyChainstate sets, once the background validation of a
// snapshot is done. PruneOrOfferFullBlocks held back NODE_NETWORK until then; an unpruned node now
// has the old blocks and can offer them.
void SnapshotCompleted(node::NodeContext& node)
{
    if (!node.chainman->m_blockman.IsPruneMode()) {
        LogMessage(VLLog::Level::Info, "[snapshot] re-enabling NODE_NETWORK services\n");
        node.connman->AddLocalServices(NODE_NETWORK);
    }
    LogMessage(VLLog::Level::Info, "[snapshot] restarting indexes\n");
    // Lets the queued validation events run out first, so that the indexes have dealt with the
    // blocks they were told about before they are stopped.
    Assert(node.validation_signals)->SyncWithValidationInterfaceQueue();
    // Each index is interrupted, stopped and then started anew, so that it picks up the chain now
    // in use. A failed restart is logged and the loop goes on with the next index.
    for (BaseIndex* index : node.indexes) {
        index->Interrupt();
        index->Stop();
        if (!(index->Init() && index->StartBackgroundSync())) {
            LogMessage(VLLog::Level::Warning, "[snapshot] WARNING failed to restart index %s on snapshot chain\n", index->GetName());
        }
    }
}

// The chainstate load gets this as its callback for a failed read of the coins. It shows the
// message and does nothing else itself.
void CoinsReadError()
{
    uiInterface.ThreadSafeMessageBox(TranslatedText("Error reading from database, shutting down."), "", CClientUIInterface::MSG_ERROR);
}

/** A failed -port, -rpcport or socket-address value, or nothing. */
bool CheckPortOption(const ArgsManager& args, const std::string& option)
{
    // An absent option passes. Otherwise the whole text must be a number from 1 to 65535, so 0,
    // 65536 and 80x are refused. BuildConnmanOptions relies on this when it cuts -port to 16 bits
    // without a further check.
    if (!args.IsArgSet(option)) return true;
    const std::string text{args.GetArg(option, "")};
    uint16_t port{0};
    if (!ParseUInt16(text, &port) || port == 0) return InitError(common::InvalidPortErrMsg(option, text));
    return true;
}

// Used for a warning and not an error: the node listens on the port all the same, but the user
// should know why few peers may turn up.
bilingual_str BadPortWarningText(const std::string& option, uint16_t port)
{
    return strprintf(TranslatedText("%s request to listen on port %u. This port is considered \"bad\" and thus it is unlikely that any "
                                    "peer will connect to it. See doc/p2p-bad-ports.md for details and a full list."),
                     option, port);
}

// Tries a local socket path where that is allowed, then a host with an optional port. The proxy
// argument is overwritten in each case, with an invalid one on failure, so a bad -onion value
// cannot leave the one taken from -proxy in place. InitNetworkSettings sets fNameLookup before it
// calls this.
bool ResolveProxy(const std::string& text, bool randomize, bool unix_allowed, Proxy& proxy)
{
    if (unix_allowed && IsUnixSocketPath(text)) {
        proxy = Proxy{text, randomize};
    } else if (const std::optional<CService> service{Lookup(text, DEFAULT_PROXY_PORT, fNameLookup)}) {
        proxy = Proxy{*service, randomize};
    } else {
        proxy = Proxy{};
    }
    return proxy.IsValid();
}
} // namespace

// CreatePidFile and RemovePidFile both come here, so they agree on the path. A relative -pid is
// resolved by AbsPathForConfigVal.
fs::path PidFilePath(const ArgsManager& args)
{
    return AbsPathForConfigVal(args, args.GetPathArg("-pid", PID_FILENAME));
}

// Opens the file, notes its identity, empties it and writes the number of the calling process. A
// move to the background therefore has to come first, or the file would name the parent. The two
// globals are set at the end, so RemovePidFile does not touch a file left by a failed attempt.
bool CreatePidFile(const ArgsManager& args)
{
    const fs::path path{PidFilePath(args)};
    // A stale PID file (a regular file) is truncated; a link, a folder, a FIFO or a device at
    // the name is refused and left as it is.
    util::FileToWrite opened{util::FileToWrite::Open(path, /*append=*/false)};
    if (!opened.IsOpen()) {
        // If the wrong kind of file stands at the name, the message points at the -pid option; for
        // other failures it carries the system's error text.
        const std::string cause{opened.WrongKind() ? "-pid: " + opened.Refusal() : SysErrorString(opened.Error())};
        return InitError(strprintf(TranslatedText("Unable to create the PID file '%s': %s"), fs::PathToString(path), cause));
    }
    // Taken from the open descriptor, so it belongs to the file written here and not to whatever
    // bears the name later.
    const util::FileIdentity identity{opened.Identity()};
    // Without this a longer old number would leave its tail behind: 99 and a line break written
    // over 123456 would be followed by 456.
    if (::ftruncate(opened.Fd(), 0) != 0) {
        return InitError(strprintf(TranslatedText("Unable to create the PID file '%s': %s"), fs::PathToString(path), SysErrorString(errno)));
    }
    FILE* file{opened.ReleaseStream()};
    if (!file) {
        return InitError(strprintf(TranslatedText("Unable to create the PID file '%s': %s"), fs::PathToString(path), SysErrorString(errno)));
    }
    std::fprintf(file, "%d\n", static_cast<int>(getpid()));
    std::fclose(file);
    g_pid_file_identity = identity;
    g_pid_file_written = true;
    return true;
}

// A null index reports no block, so it does not end the wait. The flag is set under the mutex and
// the waiters are told after it is released, so a woken thread can take the mutex at once.
void OnGenesisTip(const CBlockIndex* index)
{
    if (!index) return;
    {
        std::lock_guard<Mutex> lock{g_genesis_mutex};
        g_genesis_seen = true;
    }
    g_genesis_cv.notify_all();
}

// Start-up does not wait for the command, hence the detached thread. It captures a copy of the
// text because the local string ends with this function.
void RunStartupNotify(const ArgsManager& args)
{
    const std::string command{args.GetArg("-startupnotify", "")};
    if (command.empty()) return;
    std::thread{[command] { runCommand(command); }}.detach();
}

// Finds the lowest block from which an unsynced index has to go on, checks that the block data
// reaches back that far, and only then starts the sync threads. One check from the lowest start
// covers the others, whose ranges lie inside it: with indexes standing at heights 500 and 800, the
// data from 500 to the tip is checked.
bool StartIndexBackgroundSync(node::NodeContext& node)
{
    ChainstateManager& chainman{*Assert(node.chainman)};
    const Chainstate* index_chainstate;
    {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        index_chainstate = &chainman.GetChainstateForIndexing();
    }
    const CChain& index_chain{index_chainstate->m_chain};

    // Has three states: no value while no unsynced index was met, a null pointer when an index has
    // to start at the genesis block, and otherwise the lowest starting block so far.
    std::optional<const CBlockIndex*> candidate;
    std::string candidate_name;
    for (BaseIndex* index : node.indexes) {
        const IndexSummary summary{index->GetSummary()};
        if (summary.synced) continue;
        const CBlockIndex* block;
        {
            std::lock_guard<RecursiveMutex> lock{cs_main};
            block = chainman.m_blockman.LookupBlockIndex(summary.best_block_hash);
            // A best block the block index does not know has no common block with the chain.
            if (block && !index_chain.Contains(block)) block = index_chain.FindFork(block);
        }
        // A null block counts as lower than any height. The candidate can be dereferenced here
        // because the loop ends as soon as it holds a null pointer.
        if (!candidate || !block || block->nHeight < (*candidate)->nHeight) {
            candidate = block;
            candidate_name = summary.name;
        }
        if (!*candidate) break;
    }

    if (candidate) {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        const CBlockIndex* start{*candidate ? *candidate : chainman.ActiveChain().Genesis()};
        assert(start);
        // Pruned blocks in this range would leave an index with a gap it cannot fill from disk.
        // The message names the index that needs the oldest block.
        if (!chainman.m_blockman.CheckBlockDataAvailability(*index_chain.Tip(), *start)) {
            return InitError(Untranslated(strprintf("%s best block of the index goes beyond pruned data. Please disable the index or "
                                                    "reindex (which will download the whole blockchain again)",
                                                    candidate_name)));
        }
    }

    // Stops at the first index that cannot start. Those started before it keep running until
    // Interrupt and Shutdown stop them; LoadThreadBody reports the failure.
    for (BaseIndex* index : node.indexes) {
        if (!index->StartBackgroundSync()) return false;
    }
    return true;
}

// The scheduler runs this every five minutes. The source of the free-space figure is a parameter,
// so the check does not itself depend on a real volume; the scheduler passes a function built on
// fs::space.
void CheckDiskSpaceTask(const ArgsManager& args, node::NodeContext& node, const std::function<uint64_t(const fs::path&)>& available_space)
{
    bool enough;
    try {
        enough = CheckDiskSpace(args.GetBlocksDirPath(), DISK_SPACE_TASK_EXTRA_BYTES, available_space);
    } catch (const fs::filesystem_error&) {
        // A volume that cannot be examined cannot be trusted to take the next block.
        enough = false;
    }
    if (enough) return;
    LogMessage(VLLog::Level::Error, "Shutting down due to lack of disk space!\n");
    // Raises the signal instead of stopping the node here: this runs on the scheduler's thread,
    // which Shutdown has to stop, so it could not wait for itself.
    if (!(*Assert(node.shutdown))()) {
        LogMessage(VLLog::Level::Error, "Failed to send shutdown signal after disk space check\n");
    }
}

// Does nothing until the initial sync is over, when a command for each connected block would flood
// the host. The block hash takes the place of %s in a copy of the command, and the command runs on
// its own detached thread so that block processing does not wait for it.
void BlockNotify(const std::string& command, SynchronizationState state, const CBlockIndex* index)
{
    if (state != SynchronizationState::POST_INIT || !index) return;
    std::string text{command};
    util::ReplaceAll(text, "%s", index->GetBlockHash().GetHex());
    try {
        std::thread{[text] { runCommand(text); }}.detach();
    } catch (const std::system_error& e) {
        // The block is valid whatever becomes of its notification.
        LogMessage(VLLog::Level::Error, "Cannot start the -blocknotify command: %s\n", e.what());
    }
}

// The position is copied under cs_main and the disk is read without it, so a slow read does not
// hold up threads that need the lock.
bool ReadRawBlock(node::NodeContext& node, std::vector<uint8_t>& block, const CBlockIndex& index)
{
    ChainstateManager& chainman{*Assert(node.chainman)};
    FlatFilePos position;
    {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        position = index.GetDataPos();
    }
    return chainman.m_blockman.ReadRawBlockFromDisk(block, position);
}

// Body of the "initload" thread: block import, then index sync, then the mempool file. The order
// matters, since the indexes and the saved transactions are measured against the chain that the
// import leaves. The thread uses the context until it ends, so Shutdown joins it before destroying
// what it refers to.
void LoadThreadBody(node::NodeContext& node, std::vector<fs::path> import_files)
{
    ScheduleBatchPriority();
    ChainstateManager& chainman{*node.chainman};
    const ArgsManager& args{*node.args};
    node::ImportBlocks(chainman, std::move(import_files));
    // With this option the thread ends here: the indexes are not started and the pool is not
    // marked as loaded, so Shutdown leaves the mempool file on disk as it is.
    if (args.GetBoolArg("-stopafterblockimport", DEFAULT_STOPAFTERBLOCKIMPORT)) {
        LogMessage(VLLog::Level::Info, "Stopping after block import\n");
        if (!(*Assert(node.shutdown))()) {
            LogMessage(VLLog::Level::Error, "Failed to send shutdown signal after finishing block import\n");
        }
        return;
    }
    if (!StartIndexBackgroundSync(node)) {
        // AppInitMain may have returned long before, so the failure cannot travel as a return
        // value and goes through the notifications instead.
        chainman.GetNotifications().fatalError(TranslatedText("Failed to start indexes, shutting down.."));
        return;
    }
    Chainstate& active{chainman.ActiveChainstate()};
    if (CTxMemPool* pool{active.GetMempool()}) {
        // Without persistence an empty path is passed, so no file is named, yet the load still
        // counts as tried.
        node::LoadMempool(*pool, node::ShouldPersistMempool(args) ? node::MempoolPath(args) : fs::path{}, active, {});
        // A load cut short by a stop is not marked as tried. Shutdown checks this mark, which
        // keeps it from replacing the saved file with a pool that was filled only in part.
        pool->SetLoadTried(!chainman.m_interrupt);
    }
}

// Drops an earlier connection before making a new one, so that a second start of the RPC server
// does not report each block twice.
void OnRPCStarted()
{
    g_rpc_block_change.disconnect();
    g_rpc_block_change = uiInterface.NotifyBlockTip_connect([](SynchronizationState, const CBlockIndex* index) {
        RPCNotifyBlockChange(index);
    });
}

// After the connection is cut no block would wake a waiting RPC call, so the waiters are roused
// here by hand and can notice the stop.
void OnRPCStopped()
{
    g_rpc_block_change.disconnect();
    RPCNotifyBlockChange(nullptr);
    g_best_block_cv.notify_all();
    LogCategoryMessage(VLLog::RPC, VLLog::Level::Debug, "RPC stopped.\n");
}

// Checks the form of the address options first and then applies the settings in an order that
// carries results forward: -onlynet fills g_reachable_nets before the proxies decide whether Tor
// stays in it, and fNameLookup is set before a host name is resolved. The I2P part follows in
// BuildConnmanOptions, so this has to run before that.
bool InitNetworkSettings(const ArgsManager& args)
{
    // A1-A3: ports and socket addresses.
    for (const char* option : {"-port", "-rpcport"}) {
        if (!CheckPortOption(args, option)) return false;
    }
    // The bool tells whether the option also takes a unix: path. This pass looks at the text alone
    // and resolves no names.
    const std::vector<std::pair<std::string, bool>> address_options{
        {"-i2psam", false}, {"-onion", true}, {"-proxy", true}, {"-rpcbind", false}, {"-torcontrol", false},
        {"-whitebind", false}, {"-zmqpubhashblock", true}, {"-zmqpubhashtx", true}, {"-zmqpubrawblock", true},
        {"-zmqpubrawtx", true}, {"-zmqpubsequence", true},
    };
    for (const auto& [option, unix_allowed] : address_options) {
        for (const std::string& value : args.GetArgs(option)) {
            uint16_t port{0};
            std::string host;
            if (SplitHostPort(value, port, host)) continue;
            if (unix_allowed && value.starts_with("unix:")) continue;
            return InitError(common::InvalidPortErrMsg(option, value));
        }
    }
    for (const std::string& value : args.GetArgs("-bind")) {
        uint16_t port{0};
        std::string host;
        // Cuts off a tag before the port is read, so host:9000=onion is examined as host:9000.
        // Whether the tag itself is a known one is checked in BuildConnmanOptions.
        const size_t equals{value.rfind('=')};
        if (!SplitHostPort(equals == std::string::npos ? value : value.substr(0, equals), port, host)) {
            return InitError(common::InvalidPortErrMsg("-bind", value));
        }
    }

    // A4-A5: what peers are told about us.
    std::vector<std::string> comments;
    for (const std::string& comment : args.GetArgs("-uacomment")) {
        // A comment that sanitising would change is refused outright, so the user does not run
        // with a text other than the one given.
        if (comment != SanitizeString(comment, SafeCharsRule::UserAgentComment)) {
            return InitError(strprintf(TranslatedText("User Agent comment (%s) contains unsafe characters."), comment));
        }
        comments.push_back(comment);
    }
    strSubVersion = FormatSubVersion(CLIENT_NAME, CLIENT_VERSION, comments);
    // The limit is on the finished string, with client name, version and comments together,
    // because that is what peers are sent. Comments that are short one by one can still exceed it.
    if (strSubVersion.size() > MAX_SUBVERSION_LENGTH) {
        return InitError(strprintf(TranslatedText("Total length of network version string (%i) exceeds maximum length (%i). Reduce the "
                                                  "number or size of uacomments."),
                                   strSubVersion.size(), MAX_SUBVERSION_LENGTH));
    }
    if (args.IsArgSet("-vkivinfo")) {
        strVkivinfo = args.GetArg("-vkivinfo", "");
        if (strVkivinfo.size() > MAX_VKIVINFO_LENGTH) {
            return InitError(strprintf(TranslatedText("vkivinfo string length (%i) exceeds maximum length (%i)."), strVkivinfo.size(),
                                       MAX_VKIVINFO_LENGTH));
        }
    }

    // A6-A8: reachable networks.
    const bool onlynet{args.IsArgSet("-onlynet")};
    // With -onlynet the set is built up from nothing, so it holds just the named networks. Without
    // it the set keeps its starting content.
    if (onlynet) {
        g_reachable_nets.RemoveAll();
        for (const std::string& name : args.GetArgs("-onlynet")) {
            const Network net{ParseNetwork(name)};
            if (net == NET_UNROUTABLE) return InitError(strprintf(TranslatedText("Unknown network specified in -onlynet: '%s'"), name));
            g_reachable_nets.Add(net);
        }
    }
    // Unless -cjdnsreachable is given, CJDNS leaves the set. If the user asked for that network by
    // name, this is an error, because the request could not be met.
    if (!args.IsArgSet("-cjdnsreachable")) {
        if (onlynet && g_reachable_nets.Contains(NET_CJDNS)) {
            return InitError(TranslatedText("Outbound connections restricted to CJDNS (-onlynet=cjdns) but -cjdnsreachable is not provided"));
        }
        g_reachable_nets.Remove(NET_CJDNS);
    }
    // Reached with an explicit -dnsseed=1. When the user says nothing, InitParameterInteraction
    // has already set the option to 0 for such an -onlynet.
    if (args.IsArgSet("-dnsseed") && args.GetBoolArg("-dnsseed", DEFAULT_DNSSEED) && !g_reachable_nets.Contains(NET_IPV4) &&
        !g_reachable_nets.Contains(NET_IPV6)) {
        return InitError(TranslatedText("Incompatible options: -dnsseed=1 was explicitly specified, but -onlynet forbids connections "
                                        "to IPv4/IPv6"));
    }

    // A9-A13: name lookups and proxies.
    fNameLookup = args.GetBoolArg("-dns", DEFAULT_NAME_LOOKUP);
    const bool randomize{args.GetBoolArg("-proxyrandomize", DEFAULT_PROXYRANDOMIZE)};
    Proxy onion_proxy;
    if (const std::string text{args.GetArg("-proxy", "")}; !text.empty() && text != "0") {
        Proxy proxy;
        if (!ResolveProxy(text, randomize, /*unix_allowed=*/true, proxy)) {
            return InitError(strprintf(TranslatedText("Invalid -proxy address or hostname: '%s'"), text));
        }
        SetProxy(NET_IPV4, proxy);
        SetProxy(NET_IPV6, proxy);
        SetProxy(NET_CJDNS, proxy);
        SetNameProxy(proxy);
        // One proxy serves IPv4, IPv6, CJDNS and name lookups, and it is also the starting value
        // for Tor, which -onion may replace or clear below.
        onion_proxy = proxy;
    }
    // Worked out before Tor can be taken from the set below. It is true only if -onlynet named the
    // network.
    const bool onion_requested{onlynet && g_reachable_nets.Contains(NET_ONION)};
    // The value "0" clears what -proxy supplied, and an empty one leaves it in place.
    if (const std::string text{args.GetArg("-onion", "")}; text == "0") {
        onion_proxy = Proxy{};
        if (onion_requested) {
            return InitError(TranslatedText("Outbound connections restricted to Tor (-onlynet=onion) but the proxy for reaching the Tor "
                                            "network is explicitly forbidden: -onion=0"));
        }
    } else if (!text.empty()) {
        if (!ResolveProxy(text, randomize, /*unix_allowed=*/true, onion_proxy)) {
            return InitError(strprintf(TranslatedText("Invalid -onion address or hostname: '%s'"), text));
        }
    }
    // There are three ends: a known proxy is used; no proxy and no -listenonion is an error if Tor
    // was asked for by name; otherwise Tor leaves the reachable set. With -listenonion on, a lack
    // of a proxy is no error even for -onlynet=onion.
    if (onion_proxy.IsValid()) {
        SetProxy(NET_ONION, onion_proxy);
    } else if (!args.GetBoolArg("-listenonion", DEFAULT_LISTEN_ONION) && onion_requested) {
        return InitError(TranslatedText("Outbound connections restricted to Tor (-onlynet=onion) but the proxy for reaching the Tor "
                                        "network is not provided: none of -proxy, -onion or -listenonion is given"));
    } else {
        g_reachable_nets.Remove(NET_ONION);
    }

    // A14: addresses the user says are ours.
    for (const std::string& value : args.GetArgs("-externalip")) {
        // An address without a port gets the port the node listens on. An address that cannot be
        // resolved ends start-up, since the user named it outright.
        const std::optional<CService> address{Lookup(value, GetListenPort(), fNameLookup)};
        if (!address || !address->IsValid()) return InitError(common::ResolveErrMsg("externalip", value));
        AddLocal(*address, LOCAL_SCORE_MANUAL);
    }
    return true;
}

// Fills the record that CConnman::Start takes, and acts on the side: it may show warnings, start
// the Tor control work, discover own addresses and set the I2P proxy. The record holds plain
// pointers to the peer manager and the ban list, so both must exist before this call and outlive
// the connection threads; Shutdown stops those threads first.
bool BuildConnmanOptions(const ArgsManager& args, node::NodeContext& node, uint64_t max_outbound_bytes, CConnman::Options& options)
{
    // The byte limits stay in 64 bits until saturated: 1,000 times a large option value must
    // not wrap to a tiny limit that drops every peer.
    const auto kilobytes = [&](const char* option, int64_t fallback) -> unsigned int {
        // The clamp keeps the product within 64 bits. A value of 5000000 gives 5,000,000,000,
        // which is then cut to 4,294,967,295; a negative value becomes 0.
        const int64_t value{std::clamp<int64_t>(args.GetIntArg(option, fallback), 0, int64_t{UINT32_MAX})};
        return static_cast<unsigned int>(std::min<int64_t>(value * 1000, UINT32_MAX));
    };
    options.local_services = g_node_services;
    options.max_auto_connections = g_connection_limit;
    options.ui_interface = &uiInterface;
    options.msgproc = node.peerman.get();
    options.ban_manager = node.banman.get();
    options.send_buffer_max = kilobytes("-maxsendbuffer", DEFAULT_MAX_SEND_BUFFER);
    options.receive_flood_size = kilobytes("-maxreceivebuffer", DEFAULT_MAX_RECEIVE_BUFFER);
    options.addnode_entries = args.GetArgs("-addnode");
    options.max_outbound_limit = max_outbound_bytes;
    options.peer_timeout = g_peer_timeout;
    options.forcerelay_for_whitelisted = args.GetBoolArg("-whitelistforcerelay", DEFAULT_WHITELISTFORCERELAY);
    options.relay_for_whitelisted = args.GetBoolArg("-whitelistrelay", DEFAULT_WHITELISTRELAY);
    options.data_dir = args.GetDataDir(true);
    options.dns_seed = args.GetBoolArg("-dnsseed", DEFAULT_DNSSEED);
    options.force_dns_seed = args.GetBoolArg("-forcednsseed", DEFAULT_FORCEDNSSEED);
    options.fixed_seeds = args.GetBoolArg("-fixedseeds", DEFAULT_FIXEDSEEDS);
    options.seed_node_given = args.IsArgSet("-seednode");
    options.capture_messages = args.GetBoolArg("-capturemessages", false);

    // The cast loses nothing, because InitNetworkSettings has refused a -port outside 1 to 65535.
    // The onion port lies one above: -port=9000 gives 9001.
    const uint16_t listen_port{static_cast<uint16_t>(args.GetIntArg("-port", Params().GetDefaultPort()))};
    const uint16_t onion_port{static_cast<uint16_t>(listen_port + 1)};

    // A plain address goes to the binds and one tagged =onion to the onion targets; without a port
    // of its own the first gets listen_port and the second onion_port. Names are not looked up.
    // The good cases leave by continue, so an unknown tag or an unreadable address falls through
    // to the error at the end.
    for (const std::string& value : args.GetArgs("-bind")) {
        const size_t equals{value.rfind('=')};
        if (equals == std::string::npos) {
            if (const std::optional<CService> bind{Lookup(value, listen_port, /*fAllowLookup=*/false)}) {
                options.binds.push_back(*bind);
                if (IsBadPort(bind->GetPort())) InitWarning(BadPortWarningText("-bind", bind->GetPort()));
                continue;
            }
        } else if (value.substr(equals + 1) == "onion") {
            if (const std::optional<CService> bind{Lookup(value.substr(0, equals), onion_port, /*fAllowLookup=*/false)}) {
                options.onion_targets.push_back(*bind);
                continue;
            }
        }
        return InitError(common::ResolveErrMsg("bind", value));
    }
    for (const std::string& value : args.GetArgs("-whitebind")) {
        NetWhitebindPermissions whitebind;
        bilingual_str error;
        if (!NetWhitebindPermissions::TryParse(value, whitebind, error)) return InitError(error);
        options.white_binds.push_back(whitebind);
    }
    // Onion targets are kept apart from the binds, so a lone -bind with the =onion tag still
    // leaves the node listening on its default addresses.
    options.bind_any = options.binds.empty() && options.white_binds.empty();
    if (options.bind_any && args.IsArgSet("-port")) {
        const uint16_t port{static_cast<uint16_t>(args.GetIntArg("-port", 0))};
        if (IsBadPort(port)) InitWarning(BadPortWarningText("-port", port));
    }

    CService onion_target;
    // Where Tor delivers incoming connections: the first onion bind, else the first plain bind,
    // else the default target. That last one is also added to the list, because otherwise nothing
    // would listen on it.
    if (!options.onion_targets.empty()) {
        onion_target = options.onion_targets.front();
    } else if (!options.binds.empty()) {
        onion_target = options.binds.front();
    } else {
        onion_target = DefaultOnionServiceTarget(onion_port);
        options.onion_targets.push_back(onion_target);
    }
    if (args.GetBoolArg("-listenonion", DEFAULT_LISTEN_ONION)) {
        if (options.onion_targets.size() > 1) {
            InitWarning(strprintf(TranslatedText("More than one onion bind address is provided. Using %s for the automatically created "
                                                 "Tor onion service."),
                                  onion_target.ToStringAddrPort()));
        }
        // Has to wait until the target is settled. If a later option in this function is refused,
        // the Tor work is already running and is left for Shutdown to stop.
        StartTorControl(onion_target);
    }
    if (options.bind_any) Discover();

    for (const std::string& value : args.GetArgs("-whitelist")) {
        NetWhitelistPermissions entry;
        ConnectionDirection direction;
        bilingual_str error;
        if (!NetWhitelistPermissions::TryParse(value, entry, direction, error)) return InitError(error);
        // The direction is a set of bits, so an entry meant for both directions goes into both
        // lists.
        if (static_cast<unsigned>(direction) & static_cast<unsigned>(ConnectionDirection::In)) options.whitelist_inbound.push_back(entry);
        if (static_cast<unsigned>(direction) & static_cast<unsigned>(ConnectionDirection::Out)) options.whitelist_outbound.push_back(entry);
    }
    options.seed_nodes = args.GetArgs("-seednode");

    options.auto_outbound = !args.IsArgSet("-connect");
    if (!options.auto_outbound) {
        const std::vector<std::string> connect{args.GetArgs("-connect")};
        // A single "0" means neither automatic connections nor named peers: auto_outbound is false
        // and connect_to stays empty.
        if (!(connect.size() == 1 && connect.front() == "0")) options.connect_to = connect;
        if (!options.connect_to.empty() && !options.seed_nodes.empty()) {
            LogMessage(VLLog::Level::Info, "-seednode is ignored when -connect is used\n");
        }
        if (args.GetBoolArg("-dnsseed", DEFAULT_DNSSEED) && args.IsArgSet("-proxy")) {
            LogMessage(VLLog::Level::Info, "-dnsseed is ignored when -connect is used and -proxy is specified\n");
        }
    }

    if (const std::string text{args.GetArg("-i2psam", "")}; !text.empty()) {
        const std::optional<CService> service{Lookup(text, DEFAULT_I2P_SAM_PORT, fNameLookup)};
        if (!service || !service->IsValid()) return InitError(strprintf(TranslatedText("Invalid -i2psam address or hostname: '%s'"), text));
        SetProxy(NET_I2P, Proxy{*service, /*randomize_credentials=*/false});
    } else {
        // Same rule as for Tor: a network asked for by name but without a way to reach it is an
        // error, while one not asked for quietly leaves the reachable set.
        if (args.IsArgSet("-onlynet") && g_reachable_nets.Contains(NET_I2P)) {
            return InitError(TranslatedText("Outbound connections restricted to i2p (-onlynet=i2p) but -i2psam is not provided"));
        }
        g_reachable_nets.Remove(NET_I2P);
    }
    options.accept_i2p = args.GetBoolArg("-i2pacceptincoming", DEFAULT_I2P_ACCEPT_INCOMING);
    return true;
}

// The two hooks are set before StartRPC, so that the start itself reaches OnRPCStarted. The RPC
// and REST handlers are in place before StartHTTPServer, the last step. When a step fails, what
// was started before it is left for Shutdown to stop.
bool AppInitServers(node::NodeContext& node)
{
    const ArgsManager& args{*node.args};
    RPCServer::OnStarted(&OnRPCStarted);
    RPCServer::OnStopped(&OnRPCStopped);
    if (!InitHTTPServer(*Assert(node.shutdown), HTTPServerOptionsFromArgs(args))) return false;
    SetRPCOptions(RPCOptionsFromArgs(args));
    StartRPC();
    node.rpc_interruption_point = RpcInterruptionPoint;
    if (!StartHTTPRPC(&node, RPCAuthOptionsFromArgs(args))) return false;
    if (args.GetBoolArg("-rest", DEFAULT_REST_ENABLE)) {
        StartREST(&node);
    }
    StartHTTPServer();
    return true;
}

namespace {
// The steps of AppInitMain, in their order. Each returns false at the first failure, which it
// has already shown or logged.

/** The -maxuploadtarget limit in bytes (0: none), parsed before anything is started. */
std::optional<uint64_t> ReadUploadTarget(const ArgsManager& args)
{
    const std::string upload_text{args.GetArg("-maxuploadtarget", DEFAULT_MAX_UPLOAD_TARGET)};
    // A number without a suffix counts in units of M: 500 means 500 * 1,048,576 = 524,288,000
    // bytes. Text that cannot be parsed gives no value, which is different from 0, the value for
    // no limit.
    const std::optional<uint64_t> upload_target{ParseByteUnits(upload_text, ByteUnit::M)};
    if (!upload_target) {
        InitError(strprintf(TranslatedText("Unable to parse -maxuploadtarget: '%s'"), args.GetArg("-maxuploadtarget", "")));
    }
    return upload_target;
}

bool StartPidFileAndLogging(const ArgsManager& args)
{
    // The PID file comes before the log, so a failure here is shown to the user while no log file
    // is open yet.
    if (!CreatePidFile(args)) return false;
    if (!init::StartLogging(args, {.error = [](const bilingual_str& e) { InitError(e); },
                                   .warning = [](const bilingual_str& w) { InitWarning(w); }})) {
        return false;
    }
    LogMessage(VLLog::Level::Info, "Using at most %i automatic connections (%i file descriptors available)\n", g_connection_limit,
               g_available_fds);
    if (args.IsArgSet("-datadir") && !args.GetPathArg("-datadir").has_root_directory()) {
        LogMessage(VLLog::Level::Warning,
                   "Warning: relative datadir option '%s' specified, which will be interpreted relative to the current working "
                   "directory '%s'. This is fragile, because if vorlent is started in the future from a different location, it will "
                   "be unable to locate the current data files. There could also be data loss if vorlent is started while in a "
                   "temporary directory.\n",
                   args.GetArg("-datadir", ""), fs::PathToString(fs::current_path()));
    }
    return true;
}

/** The scheduler's thread with its periodic tasks, and the validation signals over it. */
void StartSchedulerAndValidationSignals(const ArgsManager& args, node::NodeContext& node)
{
    // This assert and the one on the validation signals catch a second start on a context that
    // still has its parts. Shutdown resets both, so a context taken down passes.
    assert(!node.scheduler);
    node.scheduler = std::make_unique<CScheduler>();
    CScheduler& scheduler{*node.scheduler};
    // Its work (the validation events, periodic chores) is background work: woken by an event on
    // a busy core, it waits for the raising thread's slice instead of preempting it.
    scheduler.m_service_thread = std::thread(util::TraceThread, "scheduler", [&scheduler] {
        ScheduleBatchPriority();
        scheduler.serviceQueue();
    });
    scheduler.scheduleEvery([] { RandAddPeriodic(); }, std::chrono::minutes{1});
    // The task keeps references to args and node for as long as the scheduler runs, so both have
    // to outlive it.
    scheduler.scheduleEvery([&args, &node] { CheckDiskSpaceTask(args, node, [](const fs::path& dir) { return fs::space(dir).available; }); },
                            std::chrono::minutes{5});
    assert(!node.validation_signals);
    // The events go through a serial runner on the scheduler, so listeners get them one after
    // another in the order they were queued.
    node.validation_signals = std::make_unique<ValidationSignals>(std::make_unique<SerialTaskRunner>(scheduler));
}

/** The wallet's chain clients and every RPC command, registered also without -server: a console
 *  may run them in process. */
void ConstructWalletsAndRegisterRpcCommands(node::NodeContext& node)
{
    // Fills node.chain_clients, and the loop further down registers the commands of those clients,
    // so this has to come first.
    g_wallet_init_interface.Construct(node);
    uiInterface.InitWallet();

    RegisterBlockchainRPCCommands(tableRPC);
    RegisterFeeRPCCommands(tableRPC);
    RegisterMempoolRPCCommands(tableRPC);
    RegisterMiningRPCCommands(tableRPC);
    RegisterNodeRPCCommands(tableRPC);
    RegisterNetRPCCommands(tableRPC);
    RegisterOutputScriptRPCCommands(tableRPC);
    RegisterRawTransactionRPCCommands(tableRPC);
    RegisterSignMessageRPCCommands(tableRPC);
    RegisterSignerRPCCommands(tableRPC);
    RegisterTxoutProofRPCCommands(tableRPC);
    for (const auto& client : node.chain_clients) client->registerRpcs();
    RegisterZMQRPCCommands(tableRPC);
}

/** The HTTP, RPC and REST servers when -server is on. */
bool StartServersIfEnabled(const ArgsManager& args, node::NodeContext& node)
{
    if (!args.GetBoolArg("-server", false)) return true;
    // Connected before the servers start, so that progress messages become the status an RPC
    // caller sees during the warm-up.
    uiInterface.InitMessage_connect(SetRPCWarmupStatus);
    if (!AppInitServers(node)) return InitError(TranslatedText("Unable to start HTTP server. See debug log for details."));
    return true;
}

// Runs before the long chainstate load, so a wallet that cannot be used is found early. The
// loading itself waits for LoadChainClients, when the chain is there. The first refusal ends the
// loop.
bool VerifyChainClients(node::NodeContext& node)
{
    for (const auto& client : node.chain_clients) {
        if (!client->verify()) return false;
    }
    return true;
}

/** The listening globals and the peer manager's options. */
PeerManager::Options ReadPeerOptions(const ArgsManager& args)
{
    // These globals are set ahead of InitNetworkSettings and BuildConnmanOptions, which add and
    // discover the node's own addresses.
    fListen = args.GetBoolArg("-listen", DEFAULT_LISTEN);
    fDiscover = args.GetBoolArg("-discover", DEFAULT_DISCOVER);
    PeerManager::Options peerman_opts{};
    node::ApplyArgsManOptions(args, peerman_opts);
    return peerman_opts;
}

/** The network groups (with the AS map), the address manager, the ban list and the connection
 *  manager, which is not started yet. */
bool CreateAddressesBansAndConnman(const ArgsManager& args, const CChainParams& chainparams, node::NodeContext& node)
{
    std::vector<bool> asmap;
    if (args.IsArgSet("-asmap")) {
        fs::path path{args.GetPathArg("-asmap", DEFAULT_ASMAP_FILENAME)};
        // A relative path is taken from the network-specific data directory, not from the
        // directory the process was started in.
        if (!path.has_root_directory()) path = args.GetDataDir(true) / path;
        // Only a regular file, looked at through the opened descriptor: a FIFO would hold the
        // start-up, a device tells no length.
        if (const util::FileToRead opened{util::FileToRead::Open(path)}; !opened.IsOpen()) {
            // A missing file gets a message with its path; other failures pass on the reason found
            // when opening.
            if (!opened.WrongKind() && opened.Error() == ENOENT) {
                return InitError(strprintf(TranslatedText("Could not find asmap file %s"), QuotedPath(path)));
            }
            return InitError(Untranslated("-asmap: " + opened.Refusal()));
        }
        asmap = DecodeAsmap(path);
        // An empty map means that decoding failed. It must not go further, because an empty vector
        // is also how the case without -asmap is passed on, with grouping by /16 prefix.
        if (asmap.empty()) return InitError(strprintf(TranslatedText("Could not parse asmap file %s"), QuotedPath(path)));
        LogMessage(VLLog::Level::Info, "Using asmap version %s for IP bucketing\n", AsmapVersion(asmap).ToString());
    } else {
        LogMessage(VLLog::Level::Info, "Using /16 prefix for IP bucketing\n");
    }
    assert(!node.netgroupman);
    node.netgroupman = std::make_unique<NetGroupManager>(std::move(asmap));

    uiInterface.InitMessage(TranslatedText("Loading P2P addresses…").translated);
    // The address manager works with the network groups and the connection manager with both, so
    // they are made in this order. Shutdown destroys them in the opposite order.
    auto addrman{LoadAddrman(*node.netgroupman, args)};
    if (!addrman) return InitError(ResultErrorString(addrman));
    node.addrman = std::move(*addrman);

    FastRandomContext rng;
    assert(!node.banman);
    node.banman = std::make_unique<BanMan>(args.GetDataDir(true) / "banlist", &uiInterface,
                                           args.GetIntArg("-bantime", DEFAULT_MISBEHAVING_BANTIME_SECONDS));
    assert(!node.connman);
    // Drawn anew in each run, so what the connection manager derives from the two seeds differs
    // between runs.
    const uint64_t seed0{rng.Random64()};
    const uint64_t seed1{rng.Random64()};
    node.connman = std::make_unique<CConnman>(seed0, seed1, *node.addrman, *node.netgroupman, chainparams,
                                              args.GetBoolArg("-networkactive", DEFAULT_NETWORKACTIVE));
    return true;
}

/** The fee estimator with its hourly flush, unless transactions from peers are ignored. */
bool StartFeeEstimator(const ArgsManager& args, const CChainParams& chainparams, const PeerManager::Options& peerman_opts,
                       node::NodeContext& node)
{
    // Without transactions from peers there is little to learn fees from. The pointer then stays
    // null, and Shutdown checks for that.
    if (peerman_opts.blocks_only) return true;
    const bool stale{args.GetBoolArg("-acceptstalefeeestimates", DEFAULT_ACCEPT_STALE_FEE_ESTIMATES)};
    if (stale && chainparams.GetChainType() != ChainType::REGTEST) {
        return InitError(strprintf(TranslatedText("acceptstalefeeestimates is not supported on %s chain."),
                                   ChainTypeToString(chainparams.GetChainType())));
    }
    assert(!node.fee_estimator);
    node.fee_estimator = std::make_unique<CBlockPolicyEstimator>(FeeestPath(args), stale);
    // The hourly task and the validation signals keep this plain pointer. Shutdown stops the
    // scheduler and unregisters the estimator before it destroys the object.
    CBlockPolicyEstimator* estimator{node.fee_estimator.get()};
    node.scheduler->scheduleEvery([estimator] { estimator->FlushFeeEstimates(); }, std::chrono::hours{1});
    node.validation_signals->RegisterValidationInterface(estimator);
    return true;
}

void StartZmqNotifications(node::NodeContext& node)
{
    // The reader reaches the chainstate manager through the context, so it uses the one that
    // exists when a block is published.
    g_zmq_notification_interface = CZMQNotificationInterface::Create(
        [&node](std::vector<uint8_t>& block, const CBlockIndex& index) { return ReadRawBlock(node, block, index); });
    // The global owns the interface and the signals hold a plain pointer, so Shutdown unregisters
    // it before the reset. A null pointer means there is nothing to publish to.
    if (g_zmq_notification_interface) node.validation_signals->RegisterValidationInterface(g_zmq_notification_interface.get());
}

/** The cache sizes and the options of the chainstate manager, block manager and memory pool,
 *  which every round of the chainstate load reuses. */
struct ChainstateSetup {
    // This record and the next refer to the notifications object in the node context, which
    // therefore has to outlive the setup and the manager built from it.
    kernel::ChainstateManagerOpts chainman_opts;
    kernel::BlockManagerOpts blockman_opts;
    kernel::MemPoolOptions mempool_opts;
    // Worked out once, so a second round of loading splits the memory in the same way as the
    // first.
    node::CacheSizes cache_sizes;
};

/** The kernel notifications, the managers' options and the cache sizes, which it logs. */
std::optional<ChainstateSetup> PrepareChainstateOptions(const ArgsManager& args, const CChainParams& chainparams,
                                                        node::NodeContext& node)
{
    assert(!node.notifications);
    node.notifications = std::make_unique<node::KernelNotifications>(*node.shutdown, node.exit_status, *node.warnings);
    node::ReadNotificationArgs(args, *node.notifications);

    kernel::ChainstateManagerOpts chainman_opts{
        .chain_params = chainparams,
        .datadir = args.GetDataDir(true),
        .kernel_notifications = *node.notifications,
        .event_signals = node.validation_signals.get(),
        .script_exec_cache_bytes = DEFAULT_VALIDATION_CACHE_BYTES,
        .sig_cache_bytes = DEFAULT_VALIDATION_CACHE_BYTES,
    };
    // AppInitParameterInteraction has run this reader over the same options and ended start-up on
    // an error, so a failure here would be a mistake in the program and not in the user's input.
    Assert(node::ApplyArgsManOptions(args, chainman_opts));
    kernel::BlockManagerOpts blockman_opts{
        .chain_params = chainman_opts.chain_params,
        .blocks_directory = args.GetBlocksDirPath(),
        .kernel_notifications = chainman_opts.kernel_notifications,
    };
    Assert(node::ApplyArgsManOptions(args, blockman_opts));

    // The number of filter types is passed because each of them opens a database that needs a
    // share of the cache.
    const node::CacheSizes cache_sizes{node::CalculateCacheSizes(args, g_filter_index_types.size())};
    LogMessage(VLLog::Level::Info, "Cache configuration:\n");
    LogMessage(VLLog::Level::Info, "* Using %s MiB for block index database\n", MiBText(cache_sizes.block_index_db_bytes));
    if (args.GetBoolArg("-txindex", DEFAULT_TXINDEX)) {
        LogMessage(VLLog::Level::Info, "* Using %s MiB for transaction index database\n", MiBText(cache_sizes.tx_index_bytes));
    }
    for (const BlockFilterType type : g_filter_index_types) {
        LogMessage(VLLog::Level::Info, "* Using %s MiB for %s block filter index database\n", MiBText(cache_sizes.filter_index_bytes),
                   BlockFilterTypeName(type));
    }
    LogMessage(VLLog::Level::Info, "* Using %s MiB for chain state database\n", MiBText(cache_sizes.coins_db_bytes));

    assert(!node.mempool && !node.chainman);
    // Where the chain's parameters ask for consistency checks the ratio starts at 1, elsewhere at
    // 0. The options are applied after that and may change it.
    kernel::MemPoolOptions mempool_opts{.check_ratio = chainparams.DefaultConsistencyChecks() ? 1 : 0, .signals = node.validation_signals.get()};
    if (auto result{ApplyArgsManOptions(args, chainparams, mempool_opts)}; !result) {
        InitError(ResultErrorString(result));
        return std::nullopt;
    }
    return ChainstateSetup{std::move(chainman_opts), std::move(blockman_opts), std::move(mempool_opts), cache_sizes};
}

/** The memory pool and the chainstate manager, loaded and verified; a failed load offers to
 *  rebuild the block database, which sets reindex and loads again. */
bool LoadAndVerifyChainstate(const ArgsManager& args, node::NodeContext& node, const ChainstateSetup& setup, bool& reindex,
                             bool reindex_chainstate)
{
    // Makes at most two rounds. A failed first round may set reindex, and a failure with reindex
    // set ends in an error instead of another question. The pool and the chainstate manager are
    // made anew each time, since a failed load may have left them filled in part. A stop request
    // ends the loop with loaded still false.
    for (bool loaded{false}; !loaded && !ShutdownRequested(node);) {
        bilingual_str mempool_error;
        node.mempool = std::make_unique<CTxMemPool>(setup.mempool_opts, mempool_error);
        if (!mempool_error.empty()) return InitError(mempool_error);
        LogMessage(VLLog::Level::Info, "* Using %s MiB for in-memory UTXO set (plus up to %s MiB of unused mempool space)\n",
                   MiBText(setup.cache_sizes.coins_tip_bytes), MiBText(setup.mempool_opts.max_size_bytes));
        try {
            node.chainman = std::make_unique<ChainstateManager>(*node.shutdown, setup.chainman_opts, setup.blockman_opts);
        } catch (const std::exception& e) {
            return InitError(Untranslated(strprintf("Failed to initialize ChainstateManager: %s", e.what())));
        }
        ChainstateManager& chainman{*node.chainman};
        // Set before the load, so that the hook is in place whenever the background validation of
        // a snapshot finishes.
        chainman.snapshot_download_completed = [&node] { SnapshotCompleted(node); };

        node::ChainstateLoadOptions options;
        options.mempool = node.mempool.get();
        // A full reindex rebuilds both databases, while -reindex-chainstate keeps the block index
        // and wipes the coins alone. In a second round reindex is true, so both are wiped.
        options.wipe_block_index = reindex;
        options.wipe_coins_db = reindex || reindex_chainstate;
        options.prune = chainman.m_blockman.IsPruneMode();
        options.require_full_verification = args.IsArgSet("-checkblocks") || args.IsArgSet("-checklevel");
        options.check_blocks = args.GetIntArg("-checkblocks", DEFAULT_CHECKBLOCKS);
        options.check_level = args.GetIntArg("-checklevel", DEFAULT_CHECKLEVEL);
        options.coins_error_callback = CoinsReadError;

        uiInterface.InitMessage(TranslatedText("Loading block index…").translated);
        const auto load_start{std::chrono::steady_clock::now()};
        // Turns an exception from either step into an ordinary FAILURE, so a database that throws
        // leads to the same rebuild question as one that reports an error. The cause goes to the
        // log and the user sees a general message.
        const auto guarded = [](auto&& step) -> node::ChainstateLoadResult {
            try {
                return step();
            } catch (const std::exception& e) {
                LogMessage(VLLog::Level::Error, "%s\n", e.what());
                return {node::ChainstateLoadOutcome::FAILURE, TranslatedText("Error opening block database")};
            }
        };
        auto [outcome, error]{guarded([&] { return node::LoadChainstate(chainman, setup.cache_sizes, options); })};
        if (outcome == node::ChainstateLoadOutcome::SUCCESS) {
            uiInterface.InitMessage(TranslatedText("Verifying blocks…").translated);
            if (chainman.m_blockman.m_have_pruned && options.check_blocks > int64_t{MIN_BLOCKS_TO_KEEP}) {
                LogMessage(VLLog::Level::Warning, "pruned datadir may not have more than %d blocks; only checking available blocks\n",
                           MIN_BLOCKS_TO_KEEP);
            }
            // Overwrites the outcome and message of the load, so one set of checks below handles a
            // failure of either step.
            std::tie(outcome, error) = guarded([&] { return node::VerifyLoadedChainstate(chainman, options); });
            if (outcome == node::ChainstateLoadOutcome::SUCCESS) {
                loaded = true;
                LogMessage(VLLog::Level::Info, " block index %15dms\n",
                           std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - load_start).count());
            }
        }
        // For these outcomes no rebuild is offered: the error is shown and start-up ends at once.
        if (outcome == node::ChainstateLoadOutcome::FATAL || outcome == node::ChainstateLoadOutcome::INCOMPATIBLE_DATABASE ||
            outcome == node::ChainstateLoadOutcome::INSUFFICIENT_CACHE) {
            return InitError(error);
        }
        // A load cut short by a stop request is not treated as damage, so no question is asked;
        // the check after the loop deals with it.
        if (!loaded && !ShutdownRequested(node)) {
            if (reindex) return InitError(error);
            // The second text is for a run where nobody can answer. It names the options to
            // restart with instead of asking.
            const bool rebuild{uiInterface.ThreadSafeQuestion(
                error + Untranslated(".\n\n") + TranslatedText("Do you want to rebuild the block database now?"),
                error.original + ".\nPlease restart with -reindex or -reindex-chainstate to recover.", "",
                CClientUIInterface::MSG_ERROR | CClientUIInterface::BUTTON_ABORT)};
            if (!rebuild) {
                LogMessage(VLLog::Level::Error, "Aborted block database rebuild. Exiting.\n");
                return false;
            }
            reindex = true;
            // A stop raised while the question was open would end the loop before the second
            // round. The user has just chosen to rebuild, so the signal is cleared.
            if (!node.shutdown->reset()) LogMessage(VLLog::Level::Error, "Internal error: failed to reset shutdown signal.\n");
        }
    }

    // Also catches a stop that arrived after the load had succeeded.
    if (ShutdownRequested(node)) {
        LogMessage(VLLog::Level::Info, "Shutdown requested. Exiting.\n");
        return false;
    }
    return true;
}

// Needs the loaded chainstate manager and the pool, so it comes after the load, and it precedes
// the connections, which deliver messages to it. Shutdown unregisters it from the signals and
// stops the connection threads before it destroys the object.
void StartPeerManager(node::NodeContext& node, const PeerManager::Options& peerman_opts)
{
    assert(!node.peerman);
    node.peerman = PeerManager::make(*node.connman, *node.addrman, node.banman.get(), *node.chainman, *node.mempool, *node.warnings,
                                     peerman_opts);
    node.validation_signals->RegisterValidationInterface(node.peerman.get());
}

/** The enabled indexes, opened (wiped on reindex); their threads start in the load thread. */
bool OpenIndexes(const ArgsManager& args, node::NodeContext& node, const node::CacheSizes& cache_sizes, bool reindex)
{
    // The indexes are owned elsewhere, this one by its global; node.indexes holds plain pointers
    // for the loops that start, interrupt and stop them. Shutdown stops the indexes through this
    // list before their owners are reset.
    if (args.GetBoolArg("-txindex", DEFAULT_TXINDEX)) {
        g_txindex = std::make_unique<TxIndex>(interfaces::MakeChain(node), cache_sizes.tx_index_bytes, false, reindex);
        node.indexes.push_back(g_txindex.get());
    }
    for (const BlockFilterType type : g_filter_index_types) {
        InitBlockFilterIndex([&node] { return interfaces::MakeChain(node); }, type, cache_sizes.filter_index_bytes, false, reindex);
        node.indexes.push_back(GetBlockFilterIndex(type));
    }
    if (args.GetBoolArg("-coinstatsindex", DEFAULT_COINSTATSINDEX)) {
        g_coin_stats_index = std::make_unique<CoinStatsIndex>(interfaces::MakeChain(node), /*n_cache_size=*/0, false, reindex);
        node.indexes.push_back(g_coin_stats_index.get());
    }
    // Every database is wiped now; the block index's own flag carries the reindex on.
    if (reindex) node::RemoveReindexMarker(args.GetDataDir(true));
    for (BaseIndex* index : node.indexes) {
        if (!index->Init()) return false;
    }
    return true;
}

// Comes after the chainstate and the indexes are open and before the load thread starts, so the
// clients are loaded before imported blocks arrive.
bool LoadChainClients(node::NodeContext& node)
{
    for (const auto& client : node.chain_clients) {
        if (!client->load()) return false;
    }
    return true;
}

/** Prunes the block files in prune mode; otherwise offers full blocks to peers, unless a
 *  snapshot's background sync still runs. */
void PruneOrOfferFullBlocks(ChainstateManager& chainman)
{
    if (chainman.m_blockman.IsPruneMode()) {
        // While the block files are not yet indexed, as during a reindex, nothing is pruned,
        // because files that have still to be read must not be deleted.
        if (chainman.m_blockman.m_files_indexed) {
            std::lock_guard<RecursiveMutex> lock{cs_main};
            for (Chainstate* chainstate : chainman.GetAll()) {
                uiInterface.InitMessage(TranslatedText("Pruning blockstore…").translated);
                chainstate->PruneAndFlush();
            }
        }
        return;
    }
    bool snapshot_syncing;
    {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        // Two usable chainstates mean that the blocks below the snapshot are still being fetched
        // and checked, so the node cannot offer the whole chain yet. SnapshotCompleted adds the
        // service bit when that is done.
        snapshot_syncing = chainman.m_snapshot_chainstate && chainman.m_ibd_chainstate &&
                           ChainstateManager::IsUsable(chainman.m_snapshot_chainstate.get()) &&
                           ChainstateManager::IsUsable(chainman.m_ibd_chainstate.get());
    }
    if (snapshot_syncing) {
        LogMessage(VLLog::Level::Info, "Running node in NODE_NETWORK_LIMITED mode until snapshot background sync completes\n");
    } else {
        LogMessage(VLLog::Level::Info, "Setting NODE_NETWORK on non-prune mode\n");
        g_node_services = ServiceFlags(g_node_services | NODE_NETWORK);
    }
}

/** Fails when the data or blocks directory is nearly full; on a first start warns when the
 *  blocks directory may not hold the chain. */
bool CheckStartupDiskSpace(const ArgsManager& args, const CChainParams& chainparams, ChainstateManager& chainman, bool rebuilding)
{
    // Both directories are checked because -blocksdir may lie on another volume than the data
    // directory.
    for (const fs::path& dir : {args.GetDataDir(true), args.GetBlocksDirPath()}) {
        if (!CheckDiskSpace(dir)) return InitError(strprintf(TranslatedText("Error: Disk space is low for %s"), QuotedPath(dir)));
    }
    int height;
    {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        height = chainman.ActiveHeight();
    }
    // A height of 1 or less, including the -1 of an empty chain, marks a first start. A rebuild
    // also begins low but reads block files that are already there, so it is left out.
    if (!rebuilding && height <= 1) {
        const uint64_t assumed_gb{chainparams.AssumedBlockchainSize()};
        // Counts 1,024 to the third power bytes for a gigabyte. In prune mode the target caps the
        // need: with a target of 550 MiB and an assumed size of 600 GB, 550 MiB are looked for.
        uint64_t needed{assumed_gb * 1024 * 1024 * 1024};
        if (chainman.m_blockman.IsPruneMode()) needed = std::min(needed, chainman.m_blockman.m_opts.prune_target_bytes);
        if (!CheckDiskSpace(args.GetBlocksDirPath(), needed)) {
            InitWarning(strprintf(TranslatedText("Disk space for %s may not accommodate the block files. Approximately %u GB of data will "
                                                 "be stored in this directory."),
                                  QuotedPath(args.GetBlocksDirPath()), assumed_gb));
        }
    }
    return true;
}

/** The "initload" thread (block import, index sync, mempool file), then the wait until the
 *  chain has its genesis block. False when a shutdown came first. */
bool StartLoadThreadAndWaitForGenesis(const ArgsManager& args, node::NodeContext& node)
{
    ChainstateManager& chainman{*node.chainman};
    boost::signals2::connection genesis_connection;
    bool has_tip;
    {
        // The tip is looked at and the listener connected under one hold of cs_main, so the
        // genesis block cannot be connected unseen in between. The load thread, which may bring
        // that block, starts further down.
        std::lock_guard<RecursiveMutex> lock{cs_main};
        has_tip = chainman.ActiveTip();
        if (!has_tip) {
            genesis_connection = uiInterface.NotifyBlockTip_connect([](SynchronizationState, const CBlockIndex* index) { OnGenesisTip(index); });
        }
    }
    if (has_tip) {
        std::lock_guard<Mutex> lock{g_genesis_mutex};
        g_genesis_seen = true;
    }
    if (const std::string command{args.GetArg("-blocknotify", "")}; !command.empty()) {
        // The slot has its own copy of the command and stays connected after this function
        // returns, unlike the listener for the genesis block.
        uiInterface.NotifyBlockTip_connect([command](SynchronizationState state, const CBlockIndex* index) { BlockNotify(command, state, index); });
    }

    std::vector<fs::path> import_files;
    for (const std::string& file : args.GetArgs("-loadblock")) import_files.push_back(fs::PathFromString(file));
    // The file list is moved into the lambda, which is mutable so that it can move the list on.
    // The context is captured by reference, and Shutdown joins this thread before it takes the
    // context apart.
    chainman.m_thread_load = std::thread(util::TraceThread, "initload",
                                         [&node, files = std::move(import_files)]() mutable { LoadThreadBody(node, std::move(files)); });

    {
        // The wait wakes every half second because raising the shutdown signal does not notify
        // this condition variable. Without the timeout, a stop asked for before the genesis block
        // arrives would go unnoticed.
        std::unique_lock<Mutex> lock{g_genesis_mutex};
        while (!g_genesis_seen && !ShutdownRequested(node)) g_genesis_cv.wait_for(lock, std::chrono::milliseconds{500});
        genesis_connection.disconnect();
    }
    return !ShutdownRequested(node);
}

/** Logs the tip, hands it to the peer manager and fills tip_info when given. */
void ReportBestBlock(node::NodeContext& node, const CChainParams& chainparams, interfaces::BlockAndHeaderTipInfo* tip_info)
{
    ChainstateManager& chainman{*node.chainman};
    int best_height;
    int64_t best_time;
    {
        // Height, times and progress are read under one hold of the lock, so they describe the
        // same moment. The peer manager is told after the lock is released.
        std::lock_guard<RecursiveMutex> lock{cs_main};
        LogMessage(VLLog::Level::Info, "block tree size = %u\n", chainman.m_blockman.m_block_index.size());
        const CBlockIndex* tip{chainman.ActiveTip()};
        best_height = chainman.ActiveHeight();
        // Without a tip the time of the genesis block stands in, so the reported time is a real
        // block time in either case.
        best_time = tip ? tip->GetBlockTime() : chainparams.GenesisBlock().GetBlockTime();
        if (tip_info) {
            tip_info->block_height = best_height;
            tip_info->block_time = best_time;
            // When no best header is known, the two header fields keep what the caller put there.
            if (chainman.m_best_header) {
                tip_info->header_height = chainman.m_best_header->nHeight;
                tip_info->header_time = chainman.m_best_header->GetBlockTime();
            }
            tip_info->verification_progress = GuessVerificationProgress(chainparams.TxData(), tip);
        }
    }
    LogMessage(VLLog::Level::Info, "nBestHeight = %d\n", best_height);
    if (node.peerman) node.peerman->SetBestBlock(best_height, std::chrono::seconds{best_time});
}

/** Port mapping and the connection manager's threads: from here on peers connect. */
bool StartPortMappingAndConnections(const ArgsManager& args, node::NodeContext& node, uint64_t upload_target)
{
    StartMapPort(args.GetBoolArg("-upnp", DEFAULT_UPNP), args.GetBoolArg("-natpmp", DEFAULT_NATPMP));
    CConnman::Options connman_options;
    // Not done earlier, because it copies g_node_services, which PruneOrOfferFullBlocks completes,
    // and takes the pointer to the peer manager. False here means that an option was refused, and
    // no connection thread has been started.
    if (!BuildConnmanOptions(args, node, upload_target, connman_options)) return false;
    return node.connman->Start(*node.scheduler, connman_options);
}

/** Ends the RPC warm-up and starts the chain clients, the periodic dumps and -startupnotify. */
void FinishStartup(const ArgsManager& args, node::NodeContext& node)
{
    {
        const CBlockIndex* tip;
        {
            std::lock_guard<RecursiveMutex> lock{cs_main};
            // The tip is read under cs_main and announced after the lock is released, so those who
            // are woken can take the lock themselves.
            tip = node.chainman->ActiveTip();
        }
        RPCNotifyBlockChange(tip);
    }
    // Comes after the tip was announced, so the first RPC calls let through already find the
    // current block.
    SetRPCWarmupFinished();
    uiInterface.InitMessage(TranslatedText("Done loading").translated);
    // What the loading freed (a database's log replayed into memory, the wallets' records
    // read) would otherwise stay with the idle node below the heap's trim threshold.
    ReleaseFreeMemory();

    CScheduler& scheduler{*node.scheduler};
    for (const auto& client : node.chain_clients) client->start(scheduler);

    // The periodic task keeps a plain pointer. Shutdown stops the scheduler before it destroys the
    // ban list.
    BanMan* banman{node.banman.get()};
    scheduler.scheduleEvery([banman] { banman->DumpBanlist(); }, DUMP_BANS_INTERVAL);
    if (node.peerman) node.peerman->StartScheduledTasks(scheduler);
    RunStartupNotify(args);
}
} // namespace

// Runs the steps above in the one order in which each finds what it needs. InitContext, the option
// checks and the data directory lock belong before it. On false the context stays filled up to the
// step that failed, and Shutdown can take such a context down.
bool AppInitMain(node::NodeContext& node, interfaces::BlockAndHeaderTipInfo* tip_info)
{
    const ArgsManager& args{*Assert(node.args)};
    const CChainParams& chainparams{Params()};

    const std::optional<uint64_t> upload_target{ReadUploadTarget(args)};
    if (!upload_target) return false;
    if (!StartPidFileAndLogging(args)) return false;
    StartSchedulerAndValidationSignals(args, node);
    ConstructWalletsAndRegisterRpcCommands(node);
    // The servers start ahead of the long load so that a client can connect and learn the
    // progress; its calls are held off by the warm-up until FinishStartup.
    if (!StartServersIfEnabled(args, node)) return false;
    if (!VerifyChainClients(node)) return false;

    const PeerManager::Options peerman_opts{ReadPeerOptions(args)};
    if (!CreateAddressesBansAndConnman(args, chainparams, node)) return false;
    if (!StartFeeEstimator(args, chainparams, peerman_opts, node)) return false;
    if (!InitNetworkSettings(args)) return false;
    StartZmqNotifications(node);

    const std::optional<ChainstateSetup> setup{PrepareChainstateOptions(args, chainparams, node)};
    if (!setup) return false;
    bool reindex{args.GetBoolArg("-reindex", false)};
    // A marker still on disk means that a wipe did not reach its end, so some databases may be
    // empty while others are old. The reindex therefore starts over without being asked for.
    // OpenIndexes removes the marker when the last database has been wiped.
    if (!reindex && node::ReindexMarkerPresent(args.GetDataDir(true))) {
        LogMessage(VLLog::Level::Info, "A reindex was stopped while it wiped the databases; it starts over\n");
        reindex = true;
    }
    const bool reindex_chainstate{args.GetBoolArg("-reindex-chainstate", false)};
    // Takes reindex by reference and may turn it on when the user agrees to a rebuild. The calls
    // below then see the new value: the indexes are wiped too, and the first-start disk warning is
    // skipped.
    if (!LoadAndVerifyChainstate(args, node, *setup, reindex, reindex_chainstate)) return false;
    StartPeerManager(node, peerman_opts);
    if (!OpenIndexes(args, node, setup->cache_sizes, reindex)) return false;
    if (!LoadChainClients(node)) return false;

    PruneOrOfferFullBlocks(*node.chainman);
    if (!CheckStartupDiskSpace(args, chainparams, *node.chainman, reindex || reindex_chainstate)) return false;
    if (!StartLoadThreadAndWaitForGenesis(args, node)) return false;
    ReportBestBlock(node, chainparams, tip_info);
    if (!StartPortMappingAndConnections(args, node, *upload_target)) return false;
    FinishStartup(args, node);
    return true;
}

// First half of the stop. Apart from the -shutdownnotify commands it tells the parts to stop and
// does not wait, so they wind down side by side before Shutdown joins them. The connection manager
// is checked for null because start-up may have failed before making it.
void Interrupt(node::NodeContext& node)
{
    {
        // Each command gets a thread and all of them are joined, so they run side by side and the
        // stop waits for the slowest. The servers have not been interrupted yet, so a command can
        // still query the node.
        std::vector<std::thread> commands;
        for (const std::string& command : node.args->GetArgs("-shutdownnotify")) {
            commands.emplace_back([command] { runCommand(command); });
        }
        for (std::thread& command : commands) command.join();
    }
    InterruptHTTPServer();
    InterruptHTTPRPC();
    InterruptRPC();
    InterruptREST();
    InterruptTorControl();
    InterruptMapPort();
    if (node.connman) node.connman->Interrupt();
    for (BaseIndex* index : node.indexes) index->Interrupt();
}

// Second half of the stop, from the outside in: servers and connections, then the remaining
// threads, then state to disk, then the objects. Parts that may be missing after a failed start
// are checked for null. Interrupt belongs before it, since the joins below would otherwise wait
// for threads that nobody has told to end.
void Shutdown(node::NodeContext& node)
{
    std::unique_lock<Mutex> running{g_shutdown_mutex, std::try_to_lock};
    if (!running) return;
    LogMessage(VLLog::Level::Info, "%s: In progress...\n", "Shutdown");
    Assert(node.args);
    util::ThreadRename("shutoff");
    // Counts as a change of the pool, so an RPC call that waits for new transactions returns and
    // does not hold up the stop of the server.
    if (node.mempool) node.mempool->AddTransactionsUpdated(1);

    StopHTTPRPC();
    StopREST();
    StopRPC();
    StopHTTPServer();
    // Comes after the servers have stopped, so RPC calls no longer change what the clients write
    // out.
    for (const auto& client : node.chain_clients) client->flush();
    StopMapPort();

    // Unregistered before its connections are closed, so that later validation events do not reach
    // a peer manager that is being taken down.
    if (node.peerman && node.validation_signals) node.validation_signals->UnregisterValidationInterface(node.peerman.get());
    if (node.connman) {
        node.connman->StopThreads();
        node.connman->StopNodes();
    }
    StopTorControl();
    // The load thread uses the chainstate manager, the pool and the indexes, so it has to end
    // before they are stopped or destroyed.
    if (node.chainman && node.chainman->m_thread_load.joinable()) node.chainman->m_thread_load.join();
    // From here on no periodic task runs. Several of them hold plain pointers, for example to the
    // ban list and the fee estimator, which may be destroyed only after this.
    if (node.scheduler) node.scheduler->stop();

    // Users go before what they use: the peer manager refers to the connection manager, and that
    // to the address manager and the network groups.
    node.peerman.reset();
    node.connman.reset();
    node.banman.reset();
    node.addrman.reset();
    node.netgroupman.reset();

    // The pool is saved only if its load ran to the end. After a start that was broken off, the
    // file from the previous run stays as it is.
    if (node.mempool && node.mempool->GetLoadTried() && node::ShouldPersistMempool(*node.args)) {
        node::DumpMempool(*node.mempool, node::MempoolPath(*node.args), fsbridge::fopen, /*skip_file_commit=*/false);
    }
    if (node.fee_estimator) {
        node.fee_estimator->Flush();
        if (node.validation_signals) node.validation_signals->UnregisterValidationInterface(node.fee_estimator.get());
    }
    // Called twice below, the second time also dropping the coin views. A chainstate that cannot
    // be flushed, as after a load that failed early, is passed over.
    const auto flush_chainstates = [&node](bool destroy_views) {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        for (Chainstate* chainstate : node.chainman->GetAll()) {
            if (!chainstate->CanFlushToDisk()) continue;
            chainstate->ForceFlushStateToDisk();
            if (destroy_views) chainstate->ResetCoinsViews();
        }
    };
    // The first flush may itself queue events for the listeners. The next line delivers them while
    // the wallets and indexes are still there, and it does so on this thread, as the scheduler's
    // has ended.
    if (node.chainman) flush_chainstates(/*destroy_views=*/false);
    if (node.validation_signals) node.validation_signals->FlushBackgroundCallbacks();

    // The indexes stop after the queue has run empty, so they have seen the last events. The
    // owners are reset next, and the list of plain pointers is emptied after them.
    for (BaseIndex* index : node.indexes) index->Stop();
    g_txindex.reset();
    g_coin_stats_index.reset();
    DestroyAllBlockFilterIndexes();
    node.indexes.clear();

    // The second flush writes what has changed since the first and then lets go of the coin views,
    // now that the indexes no longer read the chain.
    if (node.chainman) flush_chainstates(/*destroy_views=*/true);
    // The clients stop after the last flush and are destroyed further down, so they have been told
    // of the final state of the chain.
    for (const auto& client : node.chain_clients) client->stop();
    if (g_zmq_notification_interface) {
        if (node.validation_signals) node.validation_signals->UnregisterValidationInterface(g_zmq_notification_interface.get());
        // Cleared before the destructor shuts the publishers and the context down.
        g_zmq_notification_interface.reset();
    }
    while (!node.chain_clients.empty()) node.chain_clients.pop_back();
    if (node.validation_signals) node.validation_signals->UnregisterAllValidationInterfaces();

    // The pool and the chainstate manager send their events through the validation signals, and
    // those use the scheduler, so the order of these resets follows that chain.
    node.mempool.reset();
    node.fee_estimator.reset();
    node.chainman.reset();
    node.validation_signals.reset();
    node.scheduler.reset();
    node.ecc_context.reset();
    node.kernel.reset();

    // Comes after the state is on disk and the objects are gone. As long as the PID file stands, a
    // program that watches it can take the node to be still at work.
    RemovePidFile(*node.args);
    LogMessage(VLLog::Level::Info, "%s: done\n", "Shutdown");
}
