#ifndef VORLENT_PRIMITIVES_BLOCK_H
#define VORLENT_PRIMITIVES_BLOCK_H

#include <primitives/transaction.h>
#include <serialize.h>
#include <uint256.h>

#include <cstdint>
#include <string>
#include <vector>

/** The 80-byte block header; its double SHA-256 is the block hash and the proof-of-work hash. */
class CBlockHeader
{
public:
    int32_t nVersion;
    uint256 hashPrevBlock;
    uint256 hashMerkleRoot;
    uint32_t nTime;
    uint32_t nBits; //!< compact target
    uint32_t nNonce;

    CBlockHeader() { SetNull(); }

    SERIALIZE_METHODS(CBlockHeader, obj) { READWRITE(obj.nVersion, obj.hashPrevBlock, obj.hashMerkleRoot, obj.nTime, obj.nBits, obj.nNonce); }

    void SetNull()
    {
        nVersion = 0;
        hashPrevBlock.SetNull();
        hashMerkleRoot.SetNull();
        nTime = 0;
        nBits = 0;
        nNonce = 0;
    }

    bool IsNull() const { return (nBits == 0); }

    uint256 GetHash() const;

    int64_t GetBlockTime() const { return (int64_t)nTime; }
};

/** A header and its transactions, the coinbase first. */
class CBlock : public CBlockHeader
{
public:
    std::vector<CTransactionRef> vtx;

    // Set by validation; memory only, never serialised.
    mutable bool passed_checks{false};
    mutable bool witness_commitment_verified{false};
    mutable bool merkle_root_verified{false};

    CBlock() { SetNull(); }

    CBlock(const CBlockHeader& header)
    {
        SetNull();
        *(static_cast<CBlockHeader*>(this)) = header;
    }

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        ::Serialize(s, static_cast<const CBlockHeader&>(*this));
        ::Serialize(s, vtx);
    }
    /** Transactions are read with the stream's TransactionSerParams; from a span their identifiers are hashed in one batch. */
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        ::Unserialize(s, static_cast<CBlockHeader&>(*this));
        CTransaction::UnserializeList(s, vtx);
    }

    void SetNull()
    {
        CBlockHeader::SetNull();
        vtx.clear();
        passed_checks = false;
        witness_commitment_verified = false;
        merkle_root_verified = false;
    }

    CBlockHeader GetBlockHeader() const
    {
        CBlockHeader block;
        block.nVersion = nVersion;
        block.hashPrevBlock = hashPrevBlock;
        block.hashMerkleRoot = hashMerkleRoot;
        block.nTime = nTime;
        block.nBits = nBits;
        block.nNonce = nNonce;
        return block;
    }
};

/**
 * Where a peer's chain is: block hashes from its tip back to genesis with growing gaps, so
 * that the receiver can find the last common block.
 */
struct CBlockLocator {
    /** Historically the client version; written as a constant, ignored on reading. */
    static constexpr int DUMMY_VERSION = 70016;

    std::vector<uint256> vHave;

    CBlockLocator() = default;
    explicit CBlockLocator(std::vector<uint256>&& have) : vHave(std::move(have)) {}

    SERIALIZE_METHODS(CBlockLocator, obj)
    {
        int nVersion = DUMMY_VERSION;
        READWRITE(nVersion);
        READWRITE(obj.vHave);
    }

    void SetNull() { vHave.clear(); }
    bool IsNull() const { return vHave.empty(); }
};

#endif // VORLENT_PRIMITIVES_BLOCK_H
