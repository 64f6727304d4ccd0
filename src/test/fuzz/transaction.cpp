// Transactions from peers and files, in both encodings: what reads writes back to the
// bytes it took, and its ids are the hashes of the two encodings whichever way it is built.
#include <test/fuzz/fuzz.h>
#include <test/fuzz/util.h>

#include <consensus/tx_check.h>
#include <consensus/validation.h>
#include <hash.h>
#include <primitives/transaction.h>

FUZZ_TARGET(transaction)
{
    for (const TransactionSerParams& params : {SER_WITH_WITNESS, SER_NO_WITNESS}) {
        size_t used = 0;
        const auto tx = fuzz::ReadFront<CTransaction>(buffer, used, [&](DataStream& r) {
            ParamsStream ps{r, params};
            return CTransaction(deserialize, ps);
        });
        if (!tx) continue;
        assert(!tx->HasWitness() || params.witness_allowed);
        const auto written = fuzz::Serialized(params(*tx));
        assert(written.size() == used && fuzz::IsPrefix(written, buffer));

        const auto legacy = fuzz::Serialized(SER_NO_WITNESS(*tx));
        const auto extended = fuzz::Serialized(SER_WITH_WITNESS(*tx));
        assert(tx->GetHash().ToUint256() == Hash(legacy));
        assert(tx->GetWitnessHash().ToUint256() == Hash(extended));
        assert(tx->HasWitness() == (legacy != extended));
        assert(tx->GetTotalSize() == extended.size());

        const CMutableTransaction mtx{*tx};
        assert(mtx.GetHash() == tx->GetHash());
        const CTransaction again{mtx};
        assert(again.GetHash() == tx->GetHash() && again.GetWitnessHash() == tx->GetWitnessHash());

        // The mutable form reads the same bytes to the same transaction.
        size_t used_mutable = 0;
        const auto mread = fuzz::ReadFront<CMutableTransaction>(buffer, used_mutable, [&](DataStream& r) {
            return CMutableTransaction(deserialize, params, r);
        });
        assert(mread && used_mutable == used && mread->GetHash() == tx->GetHash());

        TxValidationState state;
        if (CheckTransaction(*tx, state)) {
            assert(state.IsValid());
            (void)tx->GetValueOut();
        } else {
            assert(!state.IsValid() && !state.GetRejectReason().empty());
        }
    }
}
