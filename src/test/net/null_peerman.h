/*
 * Supplies a concrete PeerManager whose methods ignore their arguments, keep no state and return
 * fixed neutral answers, so a test can run a node without peer logic. The exception is the
 * desirable-flags query, which hands back its input.
 */
#ifndef VORLENT_TEST_NET_NULL_PEERMAN_H
#define VORLENT_TEST_NET_NULL_PEERMAN_H

#include <net_processing.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

namespace test_net {

/** A peer manager that does nothing, for tests of a node whose peers are not part of them:
 *  derive and override only what the test watches. */
class NullPeerManager : public PeerManager
{
public:
    void InitializeNode(const CNode&, ServiceFlags) override {}
    void FinalizeNode(const CNode&) override {}
    bool HasAllDesirableServiceFlags(ServiceFlags) const override { return true; }
    bool ProcessMessages(CNode*, std::atomic<bool>&) override { return false; }
    bool SendMessages(CNode*) override { return true; }
    void SendPings() override {}
    // False comes with the stats argument left untouched, so a caller must not read results from
    // it.
    bool GetNodeStateStats(NodeId, CNodeStateStats&) const override { return false; }
    PeerManagerStatus GetInfo() const override { return {}; }
    void SetBestBlock(int, std::chrono::seconds) override {}
    void UnitTestMisbehaving(NodeId) override {}
    void ProcessMessage(CNode&, const std::string&, DataStream&, std::chrono::microseconds, const std::atomic<bool>&) override {}
    void UpdateLastBlockAnnounceTime(NodeId, int64_t) override {}
    // Echoing the offered flags agrees with HasAllDesirableServiceFlags above: no peer is ever
    // short of a service.
    ServiceFlags GetDesirableServiceFlags(ServiceFlags services) const override { return services; }
    // Empty for every id, so a test that dereferences the view must override this first.
    std::optional<PeerRecordView> TestPeerView(NodeId) const override { return std::nullopt; }
    PeerManagerCounters TestCounters() const override { return {}; }
    void TestPunishForBlock(NodeId, const BlockValidationState&, bool, const std::string&) override {}
    void TestPushAddress(NodeId, const CAddress&) override {}
    void TestQueueBlockInv(NodeId, const uint256&) override {}
    // Requests nothing and returns no text, whatever the peer or block.
    std::optional<std::string> FetchBlock(NodeId, const CBlockIndex&) override { return std::nullopt; }
    void StartScheduledTasks(CScheduler&) override {}
    void CheckForStaleTipAndEvictPeers() override {}
    void TestSetStallTimeout(std::chrono::seconds) override {}
    TxDownloadView TestTxDownload(NodeId, const uint256&) const override { return {}; }
};

} // namespace test_net

#endif // VORLENT_TEST_NET_NULL_PEERMAN_H
