// fee_estimates.dat as a damaged disk or a hostile hand may leave it: reading either
// refuses it or installs content that writes out and reads back to the same bytes.
#include <test/fuzz/fuzz.h>

#include <policy/fees.h>
#include <streams.h>

#include <cstdio>
#include <vector>

namespace {
std::vector<uint8_t> FeeFuzzWritten(const CBlockPolicyEstimator& est)
{
    AutoFile file{std::tmpfile()};
    assert(!file.IsNull() && est.Write(file));
    const int64_t size = file.tell();
    file.seek(0, SEEK_SET);
    std::vector<uint8_t> out(static_cast<size_t>(size));
    file.read(MakeWritableByteSpan(out));
    return out;
}

bool FeeFuzzRead(CBlockPolicyEstimator& est, Span<const uint8_t> bytes)
{
    AutoFile file{std::tmpfile()};
    assert(!file.IsNull());
    if (!bytes.empty()) file.write(MakeByteSpan(bytes));
    file.seek(0, SEEK_SET);
    return est.Read(file);
}
} // namespace

FUZZ_TARGET(fee_estimates)
{
    CBlockPolicyEstimator est("/nonexistent/fee_estimates.dat", false);
    if (!FeeFuzzRead(est, buffer)) return;
    const auto written = FeeFuzzWritten(est);
    CBlockPolicyEstimator again("/nonexistent/fee_estimates.dat", false);
    assert(FeeFuzzRead(again, written));
    assert(FeeFuzzWritten(again) == written);
    // Estimates over whatever was installed stay within an amount.
    for (int target : {1, 2, 12, 48, 1008}) {
        FeeCalculation calc;
        assert(est.estimateSmartFee(target, &calc, target % 2 == 0).GetFeePerK() >= 0);
        assert(est.estimateRawFee(target, 0.95, FeeEstimateHorizon::Short).GetFeePerK() >= 0);
    }
}
