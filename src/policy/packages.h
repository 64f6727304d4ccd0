#ifndef VORLENT_POLICY_PACKAGES_H
#define VORLENT_POLICY_PACKAGES_H

#include <consensus/validation.h>
#include <primitives/transaction.h>
#include <uint256.h>
#include <util/hasher.h>

#include <cstdint>
#include <unordered_set>
#include <vector>

/** Most transactions in a package. */
static constexpr uint32_t MAX_PACKAGE_TX_COUNT{25};
/** Most total weight of a package of two or more transactions. */
static constexpr uint32_t MAX_PACKAGE_TOTAL_WEIGHT{404000};

/** Transactions submitted together, parents before children; for the child-with-parents
 *  shapes the last member is the child. */
using Package = std::vector<CTransactionRef>;

/**
 * The context-free shape rules of a package: count, weight, duplicates (by txid, so copies
 * differing only in witness count), order (when require_sorted) and conflicts. On false,
 * state is invalid with PACKAGE_POLICY, the reason of the first rule broken and no debug text.
 */
bool IsWellFormedPackage(const Package& txns, PackageValidationState& state, bool require_sorted);

/** No member spends itself or a later member. later_txids must hold every member's txid on
 *  entry; each is erased as its member is passed. */
bool IsTopoSortedPackage(const Package& txns, std::unordered_set<uint256, SaltedTxidHasher>& later_txids);

/** Every member has an input and no two members spend one outpoint. A member spending one
 *  outpoint twice is left to the consensus checks. */
bool IsConsistentPackage(const Package& txns);

/** At least two members, and the last spends from every other. Members must be non-null. */
bool IsChildWithParents(const Package& package);

/** IsChildWithParents, and no parent spends from another. */
bool IsChildWithParentsTree(const Package& package);

/** SHA-256 of the members' wtxids, sorted as 256-bit little-endian numbers: the same for
 *  any order of the members. */
uint256 GetPackageHash(const Package& transactions);

#endif // VORLENT_POLICY_PACKAGES_H
