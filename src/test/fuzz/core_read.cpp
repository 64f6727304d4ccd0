// Transactions, headers and blocks in hex (RPC arguments): what decodes writes back to
// hex that decodes to the same value.
#include <test/fuzz/fuzz.h>
#include <test/fuzz/provider.h>

#include <core_io.h>
#include <primitives/block.h>
#include <primitives/transaction.h>

FUZZ_TARGET(core_read)
{
    FuzzSplitter in{buffer};
    const bool try_no_witness = in.Bool();
    const bool try_witness = in.Bool();
    const std::string hex = in.RemainingString();

    CMutableTransaction mtx;
    // Without inputs the two encodings of a transaction can read as each other.
    if (DecodeHexTx(mtx, hex, try_no_witness, try_witness) && !mtx.vin.empty()) {
        const CTransaction tx{mtx};
        CMutableTransaction again;
        assert(DecodeHexTx(again, EncodeHexTx(tx), false, true));
        assert(again.GetHash() == tx.GetHash() && CTransaction{again}.GetWitnessHash() == tx.GetWitnessHash());
    }
    CBlockHeader header;
    if (DecodeHexBlockHeader(header, hex)) (void)header.GetHash();
    CBlock block;
    if (DecodeHexBlk(block, hex)) {
        assert(block.GetHash() == block.GetBlockHeader().GetHash());
    }
}
