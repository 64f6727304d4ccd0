/*
 * Judges the shape of a transaction package from its members alone, with no look at coins or the
 * pool, and derives a hash for it that ignores their order. IsWellFormedPackage stops at the first
 * rule broken and builds one set of txids that serves first the duplicate test and then
 * IsTopoSortedPackage, which consumes it. The two child-with-parents tests are separate from that
 * path and take the last member as the child.
 */
#include <policy/packages.h>

#include <crypto/sha256.h>

#include <algorithm>
#include <cassert>
#include <numeric>

namespace {
/** The salted outpoint hash over the typed txid. */
struct PackageOutpointHasher {
    SaltedOutpointHasher hasher{/*deterministic=*/false};
    size_t operator()(const COutPoint& outpoint) const noexcept { return hasher(outpoint.hash.ToUint256(), outpoint.n); }
};
} // namespace

// The set shrinks as the walk advances, so a txid still in it belongs to the current or a later
// member. For [parent, child] the parent's txid is gone before the child's inputs are tested; for
// [child, parent] it is still there and the result is false.
bool IsTopoSortedPackage(const Package& txns, std::unordered_set<uint256, SaltedTxidHasher>& later_txids)
{
    for (const auto& tx : txns) {
        for (const auto& input : tx->vin) {
            if (later_txids.contains(input.prevout.hash.ToUint256())) return false;
        }
        // Erased after the inputs are tested, so that a member naming its own txid is caught.
        later_txids.erase(tx->GetHash().ToUint256());
    }
    return true;
}

bool IsConsistentPackage(const Package& txns)
{
    std::unordered_set<COutPoint, PackageOutpointHasher> inputs_seen;
    inputs_seen.max_load_factor(1.0);
    for (const auto& tx : txns) {
        // The conflicts of a transaction without inputs cannot be judged.
        if (tx->vin.empty()) return false;
        for (const auto& input : tx->vin) {
            if (inputs_seen.contains(input.prevout)) return false;
        }
        // Added only after the test, so that one member spending one outpoint twice is left
        // to the consensus checks.
        for (const auto& input : tx->vin) inputs_seen.insert(input.prevout);
    }
    return true;
}

bool IsWellFormedPackage(const Package& txns, PackageValidationState& state, bool require_sorted)
{
    if (txns.size() > MAX_PACKAGE_TX_COUNT) {
        return state.MarkInvalid(PackageValidationResult::PACKAGE_POLICY, "package-too-many-transactions");
    }
    // The int64_t start value keeps the sum in 64 bits. Two members of 202000 each reach 404000
    // and pass; one unit more fails.
    const int64_t total_weight = std::accumulate(txns.cbegin(), txns.cend(), int64_t{0},
                                                 [](int64_t sum, const auto& tx) { return sum + GetTransactionWeight(*tx); });
    // A single transaction's weight is the standardness rule's business.
    if (txns.size() > 1 && total_weight > MAX_PACKAGE_TOTAL_WEIGHT) {
        return state.MarkInvalid(PackageValidationResult::PACKAGE_POLICY, "package-too-large");
    }
    std::unordered_set<uint256, SaltedTxidHasher> later_txids;
    later_txids.max_load_factor(1.0);
    for (const auto& tx : txns) later_txids.insert(tx->GetHash().ToUint256());
    // Must come before the order test: with a txid held twice, passing the first copy would erase
    // it, and a spend of the second copy would go unnoticed.
    if (later_txids.size() != txns.size()) {
        return state.MarkInvalid(PackageValidationResult::PACKAGE_POLICY, "package-contains-duplicates");
    }
    if (require_sorted && !IsTopoSortedPackage(txns, later_txids)) {
        return state.MarkInvalid(PackageValidationResult::PACKAGE_POLICY, "package-not-sorted");
    }
    if (!IsConsistentPackage(txns)) {
        return state.MarkInvalid(PackageValidationResult::PACKAGE_POLICY, "conflict-in-package");
    }
    return true;
}

bool IsChildWithParents(const Package& package)
{
    assert(std::all_of(package.cbegin(), package.cend(), [](const auto& tx) { return tx != nullptr; }));
    if (package.size() < 2) return false;
    const auto& child = package.back();
    std::unordered_set<uint256, SaltedTxidHasher> input_txids;
    input_txids.max_load_factor(1.0);
    for (const auto& input : child->vin) input_txids.insert(input.prevout.hash.ToUint256());
    // The child may also spend outputs from outside the package, but a grandparent it does not
    // spend from directly gives false.
    return std::all_of(package.cbegin(), package.cend() - 1,
                       [&](const auto& tx) { return input_txids.contains(tx->GetHash().ToUint256()); });
}

bool IsChildWithParentsTree(const Package& package)
{
    if (!IsChildWithParents(package)) return false;
    std::unordered_set<uint256, SaltedTxidHasher> parent_txids;
    parent_txids.max_load_factor(1.0);
    for (auto it = package.cbegin(); it != package.cend() - 1; ++it) parent_txids.insert((*it)->GetHash().ToUint256());
    return std::all_of(package.cbegin(), package.cend() - 1, [&](const auto& tx) {
        return std::none_of(tx->vin.cbegin(), tx->vin.cend(),
                            [&](const auto& input) { return parent_txids.contains(input.prevout.hash.ToUint256()); });
    });
}

uint256 GetPackageHash(const Package& transactions)
{
    std::vector<Wtxid> wtxids;
    wtxids.reserve(transactions.size());
    for (const auto& tx : transactions) wtxids.push_back(tx->GetWitnessHash());
    // As 256-bit little-endian numbers: the last stored byte is the most significant.
    std::sort(wtxids.begin(), wtxids.end(), [](const Wtxid& a, const Wtxid& b) {
        return std::lexicographical_compare(std::make_reverse_iterator(a.end()), std::make_reverse_iterator(a.begin()),
                                            std::make_reverse_iterator(b.end()), std::make_reverse_iterator(b.begin()));
    });
    CSHA256 hasher;
    // Every wtxid has the same length, so joining them without separators is unambiguous.
    for (const auto& wtxid : wtxids) hasher.Write(wtxid.data(), wtxid.size());
    uint256 hash;
    hasher.Finalize(hash.begin());
    return hash;
}
