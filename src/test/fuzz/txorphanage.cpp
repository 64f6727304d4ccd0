// Orphans from peers, accepted parents, blocks, expiry and eviction in any order: the
// orphanage keeps its indexes in step (every outpoint of every orphan leads back to it, the
// pick list holds each orphan once), stays within the limit after each trim, and hands out
// only stored orphans and each child once.
#include <test/fuzz/fuzz.h>
#include <test/fuzz/provider.h>

#include <consensus/validation.h>
#include <primitives/block.h>
#include <random.h>
#include <txorphanage.h>
#include <util/time.h>

#include <algorithm>
#include <cassert>
#include <set>
#include <vector>

// Decodes the input into at most 1000 operations on one orphanage, under a mocked clock and with
// five peer ids. Built transactions stay in a pool for the whole run, so an operation may name one
// that is stored, already erased or never added. Adds and single erases are judged by what the
// orphanage held just before the call. After each operation the list, the size and the child
// lookups are checked against each other.
FUZZ_TARGET(txorphanage)
{
    FuzzSplitter in{buffer};
    // Deterministic, so the same input evicts the same orphans on every run.
    FastRandomContext rng{true};
    TxOrphanage orphanage;
    int64_t now{1'700'000'000};
    SetMockTime(now);
    // Transactions the input builds, spending outputs of earlier ones or of nothing known.
    std::vector<CTransactionRef> txs;
    for (int op = 0; op < 1000 && in.remaining() > 0; ++op) {
        const NodeId peer{in.IntegralInRange<int>(0, 4)};
        switch (in.IntegralInRange<int>(0, 8)) {
        case 0:
        case 1: {
            CMutableTransaction m;
            // The operation number is unique within a run, so transactions with equal inputs and
            // outputs still get different ids.
            m.nLockTime = static_cast<uint32_t>(op);
            const int n_in{in.IntegralInRange<int>(1, 3)};
            for (int i = 0; i < n_in; ++i) {
                if (!txs.empty() && in.Bool()) {
                    const CTransactionRef& parent = txs[in.IntegralInRange<size_t>(0, txs.size() - 1)];
                    m.vin.emplace_back(COutPoint{parent->GetHash(), in.IntegralInRange<uint32_t>(0, 2)});
                } else {
                    // Only eight such outpoints exist, so unrelated orphans can conflict, and one
                    // transaction may name the same outpoint twice.
                    m.vin.emplace_back(COutPoint{Txid{}, in.IntegralInRange<uint32_t>(0, 7)});
                }
                // A witness item makes the wtxid differ from the txid, so confusing the two can
                // show up in the lookups.
                if (in.Bool()) m.vin.back().scriptWitness.stack.push_back(in.Bytes(4));
            }
            for (int i = 0; i < 3; ++i) m.vout.emplace_back(1000, CScript{});
            txs.push_back(MakeTransactionRef(std::move(m)));
            break;
        }
        case 2:
            if (!txs.empty()) {
                const CTransactionRef& tx = txs[in.IntegralInRange<size_t>(0, txs.size() - 1)];
                const bool had{orphanage.HaveTx(tx->GetWitnessHash())};
                assert(orphanage.AddTx(tx, peer) == !had);
                assert(orphanage.HaveTx(tx->GetWitnessHash()));
            }
            break;
        case 3:
            if (!txs.empty()) {
                const CTransactionRef& tx = txs[in.IntegralInRange<size_t>(0, txs.size() - 1)];
                const bool had{orphanage.HaveTx(tx->GetWitnessHash())};
                assert(orphanage.EraseTx(tx->GetWitnessHash()) == (had ? 1 : 0));
            }
            break;
        case 4: {
            const unsigned int limit{in.IntegralInRange<unsigned int>(0, 20)};
            orphanage.LimitOrphans(limit, rng);
            // A limit of 0 must empty the orphanage.
            assert(orphanage.Size() <= limit);
            break;
        }
        case 5:
            if (!txs.empty()) orphanage.AddChildrenToWorkSet(*txs[in.IntegralInRange<size_t>(0, txs.size() - 1)]);
            break;
        case 6:
            // Null means the peer has nothing to reconsider. A child queued by case 5 and then
            // erased by case 3 must not come back here.
            if (const CTransactionRef tx{orphanage.GetTxToReconsider(peer)}) assert(orphanage.HaveTx(tx->GetWitnessHash()));
            break;
        case 7:
            if (in.Bool()) {
                orphanage.EraseForPeer(peer);
                assert(!orphanage.HaveTxToReconsider(peer));
            } else if (!txs.empty()) {
                CBlock block;
                block.vtx.push_back(txs[in.IntegralInRange<size_t>(0, txs.size() - 1)]);
                // The block's only transaction spends its own inputs, so if it was stored as an
                // orphan it must be gone too, along with its conflicts.
                orphanage.EraseForBlock(block);
                // Nothing left spends what the block spends.
                for (const CTransactionRef& tx : txs) {
                    if (!orphanage.HaveTx(tx->GetWitnessHash())) continue;
                    for (const CTxIn& spent : block.vtx[0]->vin) {
                        for (const CTxIn& vin : tx->vin) assert(!(vin.prevout == spent.prevout));
                    }
                }
            }
            break;
        case 8:
            now += in.IntegralInRange<int64_t>(0, 1500);
            SetMockTime(now);
            break;
        }
        const std::vector<Wtxid> list{orphanage.TestOrphanList()};
        assert(list.size() == orphanage.Size());
        assert(std::set<Wtxid>(list.begin(), list.end()).size() == list.size());
        if (!txs.empty()) {
            const CTransactionRef& parent = txs[in.IntegralInRange<size_t>(0, txs.size() - 1)];
            const auto same = orphanage.GetChildrenFromSamePeer(parent, peer);
            const auto other = orphanage.GetChildrenFromDifferentPeer(parent, peer);
            // Shared by both loops, so a child fails if listed twice in one answer or once in
            // each. A child spending outputs 0 and 1 of the parent is reached by two outpoints but
            // may appear only once.
            std::set<Wtxid> seen;
            for (const auto& child : same) {
                assert(orphanage.HaveTx(child->GetWitnessHash()) && orphanage.TestEntry(child->GetWitnessHash())->first == peer);
                assert(seen.insert(child->GetWitnessHash()).second);
            }
            for (const auto& [child, from] : other) {
                assert(from != peer && orphanage.TestEntry(child->GetWitnessHash())->first == from);
                assert(seen.insert(child->GetWitnessHash()).second);
            }
        }
    }
    // Peers 0 to 4 are the only announcers, so erasing them all must empty the orphanage; an
    // outpoint still counted would be an index entry that outlived its orphan.
    for (NodeId p = 0; p < 5; ++p) orphanage.EraseForPeer(p);
    assert(orphanage.Size() == 0 && orphanage.TestOutpointCount() == 0);
    // Mocked time is process-wide; zero turns it off so that it does not leak into later runs.
    SetMockTime(0);
}
