// Feeds the fee estimator the events of stdin and prints its answers, for the estimator
// model in tools/ to compare with its own.
//
//   tx ID FEE VSIZE HEIGHT FLAGS      a pool addition (FLAGS: 1 limits bypassed, 2 package,
//                                     4 chain state not current, 8 pool parents)
//   rm ID                             a removal for a reason other than a block
//   blk HEIGHT N (ID FEE VSIZE ENTRY)*N   a connected block and what it confirmed
//   raw TARGET THRESHOLD HORIZON      estimateRawFee with its detail
//   smart TARGET CONSERVATIVE         estimateSmartFee with its detail
//   flush                             FlushUnconfirmed
//   save                              FlushFeeEstimates to the path of argv[1]
//   load                              a new estimator reading that path (stale files too)
#include <policy/fees.h>
#include <test/node/probe/fee_answers.h>
#include <primitives/transaction.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

namespace {
CTransactionRef ProbeTx(uint32_t id)
{
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint(Txid{}, id));
    mtx.vout.emplace_back(1, CScript());
    return MakeTransactionRef(mtx);
}

class ProbeListener
{
public:
    // The events arrive as the validation signals would deliver them.
    static void Added(CValidationInterface& l, const NewMempoolTransactionInfo& info) { l.TransactionAddedToMempool(info, 0); }
    static void Removed(CValidationInterface& l, const CTransactionRef& tx)
    {
        l.TransactionRemovedFromMempool(tx, MemPoolRemovalReason::EXPIRY, 0);
    }
    static void Block(CValidationInterface& l, const std::vector<RemovedMempoolTransactionInfo>& txs, unsigned int height)
    {
        l.MempoolTransactionsRemovedForBlock(txs, height);
    }
};
} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FEE_ESTIMATES_PATH\n", argv[0]);
        return 2;
    }
    const fs::path path = fs::PathFromString(argv[1]);
    auto est = std::make_unique<CBlockPolicyEstimator>(path, true);
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        if (cmd == "tx") {
            uint32_t id, flags;
            int64_t fee, vsize;
            unsigned int height;
            in >> id >> fee >> vsize >> height >> flags;
            const NewMempoolTransactionInfo info{ProbeTx(id), fee, vsize, height, (flags & 1) != 0, (flags & 2) != 0,
                                                 (flags & 4) == 0, (flags & 8) == 0};
            ProbeListener::Added(*est, info);
        } else if (cmd == "rm") {
            uint32_t id;
            in >> id;
            ProbeListener::Removed(*est, ProbeTx(id));
        } else if (cmd == "blk") {
            unsigned int height;
            size_t n;
            in >> height >> n;
            std::vector<RemovedMempoolTransactionInfo> txs;
            for (size_t i = 0; i < n; i++) {
                uint32_t id;
                int64_t fee, vsize;
                unsigned int entry;
                in >> id >> fee >> vsize >> entry;
                txs.push_back({ProbeTx(id), fee, vsize, entry});
            }
            ProbeListener::Block(*est, txs, height);
        } else if (cmd == "raw") {
            int target, horizon;
            std::string threshold;
            in >> target >> threshold >> horizon;
            fee_answers::PrintRaw(*est, target, std::strtod(threshold.c_str(), nullptr), horizon);
        } else if (cmd == "smart") {
            int target, conservative;
            in >> target >> conservative;
            fee_answers::PrintSmart(*est, target, conservative != 0);
        } else if (cmd == "flush") {
            est->FlushUnconfirmed();
        } else if (cmd == "save") {
            est->FlushFeeEstimates();
        } else if (cmd == "load") {
            est = std::make_unique<CBlockPolicyEstimator>(path, true);
        } else if (!cmd.empty()) {
            std::fprintf(stderr, "unknown command: %s\n", cmd.c_str());
            return 2;
        }
    }
    std::fflush(stdout);
    return 0;
}
