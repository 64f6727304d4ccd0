// PSVTs from users, wallets and signing devices: a failed read leaves the target alone, a
// successful one writes back bytes that read to themselves, and the operations a node runs
// on a decoded PSVT (combining, finalising, updating outputs) run on any of them.
#include <test/fuzz/fuzz.h>

#include <psvt.h>
#include <script/signingprovider.h>
#include <streams.h>
#include <util/strencodings.h>

#include <cassert>
#include <string>
#include <vector>

namespace {
std::vector<unsigned char> PsvtFuzzWrite(const PartiallySignedTransaction& psvt)
{
    DataStream s;
    s << psvt;
    const auto bytes = MakeUCharSpan(s);
    return {bytes.begin(), bytes.end()};
}
} // namespace

FUZZ_TARGET(psvt)
{
    PartiallySignedTransaction psvt;
    std::string error;
    if (!DecodeRawPSVT(psvt, std::as_bytes(buffer), error)) {
        assert(!error.empty() && !psvt.tx);
        return;
    }
    const std::vector<unsigned char> written = PsvtFuzzWrite(psvt);
    PartiallySignedTransaction again;
    assert(DecodeBase64PSVT(again, EncodeBase64(written), error));
    assert(PsvtFuzzWrite(again) == written);

    PartiallySignedTransaction combined;
    assert(CombinePSVTs(combined, {psvt, again}));
    assert(PsvtFuzzWrite(combined) == written);

    for (size_t i = 0; i < psvt.outputs.size(); ++i) UpdatePSVTOutput(DUMMY_SIGNING_PROVIDER, psvt, static_cast<int>(i));
    RemoveUnnecessaryTransactions(psvt, SIGHASH_ALL);
    CMutableTransaction result;
    if (FinalizeAndExtractPSVT(psvt, result)) assert(result.vin.size() == psvt.inputs.size());
    (void)PsvtFuzzWrite(psvt);
}
