#ifndef VORLENT_NODE_TXRECONCILIATION_H
#define VORLENT_NODE_TXRECONCILIATION_H

// The set-up half of transaction reconciliation: the salts both sides announce in
// "sendtxrcncl" and the registration state kept per peer.

#include <net.h>

#include <cstdint>
#include <memory>

/** Reconciliation protocol version this node speaks. */
static constexpr uint32_t TXRECONCILIATION_VERSION{1};

enum class ReconciliationRegistration {
    NOT_PRE_REGISTERED = 0,
    REGISTERED = 1,
    ALREADY_REGISTERED = 2,
    VERSION_VIOLATION = 3,
};

/** Thread-safe: every operation holds the tracker's lock for its whole run. */
class TxReconciliationTracker
{
public:
    explicit TxReconciliationTracker(uint32_t local_version);
    ~TxReconciliationTracker();
    TxReconciliationTracker(const TxReconciliationTracker&) = delete;
    TxReconciliationTracker& operator=(const TxReconciliationTracker&) = delete;

    /** Draws and records our salt for the peer; it goes out in our "sendtxrcncl". */
    uint64_t PreRegisterPeer(NodeId peer_id);
    ReconciliationRegistration RegisterPeer(NodeId peer_id, bool is_peer_inbound, uint32_t peer_recon_version,
                                            uint64_t remote_salt);
    void ForgetPeer(NodeId peer_id);
    bool IsPeerRegistered(NodeId peer_id) const;

    /** The combined salt of a registered peer as (k0, k1), and whether we initiate. */
    struct PeerSalt {
        uint64_t k0;
        uint64_t k1;
        bool we_initiate;
    };
    std::optional<PeerSalt> GetPeerSalt(NodeId peer_id) const;

private:
    class Impl;
    const std::unique_ptr<Impl> m_impl;
};

/** The tagged SHA-256 of the smaller then the larger salt, each 8 bytes little-endian. */
uint256 CombineSalts(uint64_t salt1, uint64_t salt2);

#endif // VORLENT_NODE_TXRECONCILIATION_H
