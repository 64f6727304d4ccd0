#ifndef VORLENT_MERKLEBLOCK_H
#define VORLENT_MERKLEBLOCK_H

#include <common/bloom.h>
#include <primitives/block.h>
#include <serialize.h>
#include <uint256.h>

#include <set>
#include <vector>

/** Packs bits least significant first, the last byte padded with zeros. */
std::vector<unsigned char> BitsToBytes(const std::vector<bool>& bits);
/** Eight bits per byte, padding included. */
std::vector<bool> BytesToBits(const std::vector<unsigned char>& bytes);

/**
 * A depth-first walk of a block's txid merkle tree that descends only into subtrees holding
 * a matched transaction: one flag bit per node visited, one hash per node where it stopped.
 * Wire form: transaction count (4 bytes), hashes, flag bits packed into bytes.
 */
class CPartialMerkleTree
{
protected:
    unsigned int nTransactions;
    std::vector<bool> vBits;
    std::vector<uint256> vHash;
    /** Set when a tree read from outside is found malformed; memory only. */
    bool fBad;

    /** Nodes at height: leaves at 0. */
    unsigned int CalcTreeWidth(int height) const { return (nTransactions + (1 << height) - 1) >> height; }

    uint256 CalcHash(int height, unsigned int pos, const std::vector<uint256>& vTxid);
    void TraverseAndBuild(int height, unsigned int pos, const std::vector<uint256>& vTxid, const std::vector<bool>& vMatch);
    uint256 TraverseAndExtract(int height, unsigned int pos, unsigned int& nBitsUsed, unsigned int& nHashUsed, std::vector<uint256>& vMatch, std::vector<unsigned int>& vnIndex);

public:
    SERIALIZE_METHODS(CPartialMerkleTree, obj)
    {
        READWRITE(obj.nTransactions, obj.vHash);
        std::vector<unsigned char> bytes;
        SER_WRITE(obj, bytes = BitsToBytes(obj.vBits));
        READWRITE(bytes);
        SER_READ(obj, obj.vBits = BytesToBits(bytes));
        SER_READ(obj, obj.fBad = false);
    }

    /** Builds the tree of vTxid with the leaves flagged in vMatch. */
    CPartialMerkleTree(const std::vector<uint256>& vTxid, const std::vector<bool>& vMatch);
    /** The empty tree, marked bad. */
    CPartialMerkleTree();

    /**
     * Checks the tree and returns its root, or zero on any defect. vMatch is cleared first
     * and receives the matched txids; vnIndex their positions (appended).
     */
    uint256 ExtractMatches(std::vector<uint256>& vMatch, std::vector<unsigned int>& vnIndex);

    unsigned int GetNumTransactions() const { return nTransactions; };
};

/** A block header with a partial merkle tree proving some of its transactions. */
class CMerkleBlock
{
public:
    CBlockHeader header;
    CPartialMerkleTree txn;

    /** Positions and txids of the transactions the filter matched; not serialised. */
    std::vector<std::pair<unsigned int, uint256>> vMatchedTxn;

    /** Matches the txids in txids unconditionally, then what filter accepts; either may be null. */
    CMerkleBlock(const CBlock& block, CBloomFilter* filter, const std::set<Txid>* txids);
    CMerkleBlock(const CBlock& block, CBloomFilter& filter) : CMerkleBlock(block, &filter, nullptr) {}
    CMerkleBlock(const CBlock& block, const std::set<Txid>& txids) : CMerkleBlock(block, nullptr, &txids) {}
    CMerkleBlock() = default;

    SERIALIZE_METHODS(CMerkleBlock, obj) { READWRITE(obj.header, obj.txn); }
};

#endif // VORLENT_MERKLEBLOCK_H
