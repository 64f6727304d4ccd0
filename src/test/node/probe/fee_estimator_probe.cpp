// Feeds the fee estimator the events of stdin and prints its answers, for the estimator
// model in tools/ to compare with its own. The lines are those of fee_answers.h, and:
//
//   save                              FlushFeeEstimates to the path of argv[1]
//   load                              a new estimator reading that path (stale files too)
#include <policy/fees.h>
#include <test/node/probe/fee_answers.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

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
        std::string answer;
        if (fee_answers::Apply(*est, line, answer)) {
            if (!answer.empty()) std::printf("%s\n", answer.c_str());
        } else if (line == "save") {
            est->FlushFeeEstimates();
        } else if (line == "load") {
            est = std::make_unique<CBlockPolicyEstimator>(path, true);
        } else if (!line.empty()) {
            std::fprintf(stderr, "unknown command: %s\n", line.c_str());
            return 2;
        }
    }
    std::fflush(stdout);
    return 0;
}
