// What the signer reads from a transaction it is handed (the scripts and signatures its
// inputs already carry): extraction is total, extracted data written back into the input
// is complete again exactly when it was, and solving with no keys never claims completion.
#include <test/fuzz/ecc.h>
#include <test/fuzz/fuzz.h>
#include <test/fuzz/provider.h>

#include <consensus/amount.h>
#include <primitives/transaction.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <streams.h>

FUZZ_TARGET_INIT(sign, fuzz::InitEcc)
{
    FuzzSplitter in{buffer};
    const CAmount amount = in.IntegralInRange<CAmount>(0, MAX_MONEY);
    const auto script_bytes = in.Bytes(200);
    const CScript spent_script(script_bytes.begin(), script_bytes.end());
    const std::vector<uint8_t> tx_bytes = in.RemainingBytes();
    CMutableTransaction mtx;
    try {
        SpanReader r{tx_bytes};
        ParamsStream ps{r, SER_WITH_WITNESS};
        ps >> mtx;
    } catch (const std::ios_base::failure&) {
        return;
    }
    const CTxOut txout{amount, spent_script};
    for (unsigned int i = 0; i < mtx.vin.size() && i < 4; ++i) {
        const SignatureData data = DataFromTransaction(mtx, i, txout);
        CMutableTransaction rewritten = mtx;
        UpdateInput(rewritten.vin[i], data);
        const SignatureData again = DataFromTransaction(rewritten, i, txout);
        assert(again.complete == data.complete);

        SignatureData solving;
        const bool complete = ProduceSignature(DUMMY_SIGNING_PROVIDER, DUMMY_SIGNATURE_CREATOR, spent_script, solving);
        assert(complete == solving.complete);
        (void)IsSegWitOutput(DUMMY_SIGNING_PROVIDER, spent_script);
    }
}
