/*
 * Joins one fixed file name to the data directory of the selected network.
 */
#include <policy/fees_args.h>

#include <common/args.h>

namespace {
const char* const FEE_ESTIMATES_FILENAME = "fee_estimates.dat";
} // namespace

fs::path FeeestPath(const ArgsManager& argsman)
{
    return argsman.GetDataDir(/*net_specific=*/true) / FEE_ESTIMATES_FILENAME;
}
