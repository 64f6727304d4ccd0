/*
 * Copies command-line settings into the peer manager's options, leaving a field as it was when its
 * option is not given.
 */
#include <node/peerman_args.h>

#include <common/args.h>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace node {
namespace {
uint32_t Clamp32(int64_t value)
{
    // Clamping saturates where a bare cast would wrap: -5 becomes 0, and 5000000000 becomes
    // 4294967295 rather than 705032704.
    return static_cast<uint32_t>(std::clamp<int64_t>(value, 0, std::numeric_limits<uint32_t>::max()));
}
} // namespace

void ApplyArgsManOptions(const ArgsManager& args, PeerManager::Options& options)
{
    if (auto value{args.GetBoolArg("-txreconciliation")}) options.tx_reconciliation = *value;
    if (auto value{args.GetIntArg("-maxorphantx")}) options.orphan_limit = Clamp32(*value);
    if (auto value{args.GetIntArg("-blockreconstructionextratxn")}) options.extra_txs_limit = Clamp32(*value);
    if (auto value{args.GetBoolArg("-capturemessages")}) options.message_capture = *value;
    if (auto value{args.GetBoolArg("-blocksonly")}) options.blocks_only = *value;
}
} // namespace node
