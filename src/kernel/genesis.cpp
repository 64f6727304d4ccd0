/*
 * Builds a chain's first block from header values and a reward, with a single transaction whose
 * input carries the headline and whose output pays a fixed key. The nonce is taken as given;
 * nothing here checks the proof of work.
 */
#include <kernel/genesis.h>

#include <consensus/merkle.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <util/strencodings.h>

#include <cstring>

// An invented headline dated on the network's first day. Every genesis hash
// and the shared merkle root follow from these 62 bytes.
const char* const GENESIS_HEADLINE = "25/Jul/2025 Harbour town lights its first tidal lamps at dusk.";

CBlock BuildGenesisBlock(uint32_t nTime, uint32_t nNonce, uint32_t nBits, const CAmount& genesisReward)
{
    const CScript output_script =
        CScript() << ParseHex("0400aa9d31f160177ff3ab079d8da42cebf91ecc621ffc4c29583a78bcc6e318e54efacf04cd696ac8"
                              "049b6da39010f56cb6e8c6813f6a6d407a418dbeb7b2914d")
                  << OP_CHECKSIG;

    CMutableTransaction tx;
    tx.version = 1;
    tx.vin.resize(1);
    tx.vout.resize(1);
    const auto* headline = reinterpret_cast<const unsigned char*>(GENESIS_HEADLINE);
    // The order and encoding of these pushes are part of the transaction's hash. The headline is
    // pushed without its terminating null.
    tx.vin[0].scriptSig = CScript() << std::vector<unsigned char>{0, 0, 0} << 486604799 << CScriptNum(4)
                                    << std::vector<unsigned char>(headline, headline + std::strlen(GENESIS_HEADLINE));
    tx.vout[0].nValue = genesisReward;
    tx.vout[0].scriptPubKey = output_script;

    CBlock genesis;
    genesis.nTime = nTime;
    genesis.nBits = nBits;
    genesis.nNonce = nNonce;
    genesis.nVersion = 1;
    genesis.vtx.push_back(MakeTransactionRef(std::move(tx)));
    genesis.hashPrevBlock.SetNull();
    // Computed after the transaction is in place, as the root depends on it; a different reward
    // therefore gives a different root.
    genesis.hashMerkleRoot = BlockMerkleRoot(genesis);
    return genesis;
}
