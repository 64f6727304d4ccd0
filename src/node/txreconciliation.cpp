/*
 * Tracks how far the salt exchange of transaction reconciliation has come with each peer. A peer's
 * entry moves from a freshly drawn local salt to the full state with the keys derived from both
 * salts, and the variant alternative held in the map is what enforces that order. Forgetting a
 * peer drops the entry at either stage, and the queries answer from the full state alone. The map
 * and its mutex live in the hidden Impl.
 */
#include <node/txreconciliation.h>

#include <crypto/common.h>
#include <hash.h>
#include <logging.h>
#include <random.h>
#include <sync.h>

#include <algorithm>
#include <unordered_map>
#include <variant>

// Named, not anonymous: a class of external linkage holds these types, and GCC reports members
// of internal linkage there once a unity batch includes this file.
namespace txreconciliation_detail {
struct ReconciliationPeerState {
    // The negation of is_peer_inbound: the side that opened the connection initiates.
    bool m_we_initiate;
    uint64_t m_salt_k0;
    uint64_t m_salt_k1;
};
} // namespace txreconciliation_detail
using namespace txreconciliation_detail;

uint256 CombineSalts(uint64_t salt1, uint64_t salt2)
{
    // Sorting makes both sides derive the same value although each passes its own salt first: (7,
    // 3) and (3, 7) both hash 3, then 7.
    const uint64_t lo = std::min(salt1, salt2);
    const uint64_t hi = std::max(salt1, salt2);
    return (HashWriter{HASHER_TX_RELAY_SALTING} << lo << hi).GetSHA256();
}

class TxReconciliationTracker::Impl
{
public:
    explicit Impl(uint32_t local_version) : m_local_version{local_version} {}

    mutable Mutex m_states_mutex;
    const uint32_t m_local_version;
    /** A local salt while pre-registered, the full state once registered. */
    std::unordered_map<NodeId, std::variant<uint64_t, ReconciliationPeerState>> m_peer_states GUARDED_BY(m_states_mutex);
};

TxReconciliationTracker::TxReconciliationTracker(uint32_t local_version) : m_impl{std::make_unique<Impl>(local_version)} {}
TxReconciliationTracker::~TxReconciliationTracker() = default;

uint64_t TxReconciliationTracker::PreRegisterPeer(NodeId peer_id)
{
    const std::lock_guard lock{m_impl->m_states_mutex};
    LogCategoryMessage(VLLog::TXRECONCILIATION, VLLog::Level::Debug, "Pre-register peer=%d\n", peer_id);
    const uint64_t local_salt{FastRandomContext().Random64()};
    // Plain assignment, so a repeated call replaces whatever the peer had, a registered state
    // included, and the peer has to register again.
    m_impl->m_peer_states[peer_id] = local_salt;
    return local_salt;
}

ReconciliationRegistration TxReconciliationTracker::RegisterPeer(NodeId peer_id, bool is_peer_inbound,
                                                                 uint32_t peer_recon_version, uint64_t remote_salt)
{
    const std::lock_guard lock{m_impl->m_states_mutex};
    const auto it = m_impl->m_peer_states.find(peer_id);
    if (it == m_impl->m_peer_states.end()) return ReconciliationRegistration::NOT_PRE_REGISTERED;
    const uint64_t* local_salt = std::get_if<uint64_t>(&it->second);
    if (!local_salt) return ReconciliationRegistration::ALREADY_REGISTERED;
    // Version 0 on either side leaves no common version. The entry is not touched, so the local
    // salt stays and a later call can still register the peer.
    if (std::min(peer_recon_version, m_impl->m_local_version) == 0) return ReconciliationRegistration::VERSION_VIOLATION;
    LogCategoryMessage(VLLog::TXRECONCILIATION, VLLog::Level::Debug, "Register peer=%d (inbound=%i)\n", peer_id,
                       is_peer_inbound ? 1 : 0);
    const uint256 full_salt{CombineSalts(*local_salt, remote_salt)};
    // Hash bytes 0 to 7 become k0 and bytes 8 to 15 become k1. The assignment ends the life of the
    // salt that local_salt points into, so the salts have to be combined before it.
    it->second = ReconciliationPeerState{!is_peer_inbound, ReadLE64(full_salt.begin()), ReadLE64(full_salt.begin() + 8)};
    return ReconciliationRegistration::REGISTERED;
}

void TxReconciliationTracker::ForgetPeer(NodeId peer_id)
{
    const std::lock_guard lock{m_impl->m_states_mutex};
    if (m_impl->m_peer_states.erase(peer_id) > 0) {
        LogCategoryMessage(VLLog::TXRECONCILIATION, VLLog::Level::Debug, "Forget txreconciliation state of peer=%d\n", peer_id);
    }
}

bool TxReconciliationTracker::IsPeerRegistered(NodeId peer_id) const
{
    const std::lock_guard lock{m_impl->m_states_mutex};
    const auto it = m_impl->m_peer_states.find(peer_id);
    return it != m_impl->m_peer_states.end() && std::holds_alternative<ReconciliationPeerState>(it->second);
}

std::optional<TxReconciliationTracker::PeerSalt> TxReconciliationTracker::GetPeerSalt(NodeId peer_id) const
{
    const std::lock_guard lock{m_impl->m_states_mutex};
    const auto it = m_impl->m_peer_states.find(peer_id);
    if (it == m_impl->m_peer_states.end()) return std::nullopt;
    const auto* state = std::get_if<ReconciliationPeerState>(&it->second);
    if (!state) return std::nullopt;
    return PeerSalt{state->m_salt_k0, state->m_salt_k1, state->m_we_initiate};
}
