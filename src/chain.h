#ifndef VORLENT_CHAIN_H
#define VORLENT_CHAIN_H

#include <arith_uint256.h>
#include <consensus/params.h>
#include <flatfile.h>
#include <primitives/block.h>
#include <serialize.h>
#include <uint256.h>
#include <util/check.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

/** Statistics of one block file and its undo file. */
class CBlockFileInfo
{
public:
    unsigned int nBlockCount{};      //!< number of blocks stored in the file
    unsigned int nBlockBytes{};        //!< bytes of the block file in use
    unsigned int nUndoBytes{};    //!< bytes of the undo file in use
    unsigned int nFirstHeight{}; //!< lowest height of a block in the file
    unsigned int nLastHeight{};  //!< highest height of a block in the file
    uint64_t nFirstTime{};       //!< earliest header time in the file
    uint64_t nLastTime{};        //!< latest header time in the file

    /** Seven VARINTs in field order: the block-file info record of the block index database. */
    SERIALIZE_METHODS(CBlockFileInfo, obj)
    {
        READWRITE(VARINT(obj.nBlockCount), VARINT(obj.nBlockBytes), VARINT(obj.nUndoBytes), VARINT(obj.nFirstHeight),
                  VARINT(obj.nLastHeight), VARINT(obj.nFirstTime), VARINT(obj.nLastTime));
    }

    std::string ToString() const;
};

/** Validation status bits of a block index entry. The low three bits are a level. */
enum BlockStatus : uint32_t {
    BLOCK_VALID_NONE = 0,
    /** The header is valid and linked into the tree. */
    BLOCK_VALID_TREE = 2,
    /** The transactions were received and passed the context-free checks. */
    BLOCK_VALID_TRANSACTIONS = 3,
    /** Tested by peer processing; no operation assigns it. */
    BLOCK_VALID_CHAIN_LINKED = 4,
    /** Connected with all checks, scripts included. */
    BLOCK_VALID_SCRIPTS_CHECKED = 5,
    BLOCK_VALID_MASK = BLOCK_VALID_TREE | BLOCK_VALID_TRANSACTIONS | BLOCK_VALID_CHAIN_LINKED | BLOCK_VALID_SCRIPTS_CHECKED,

    BLOCK_HAVE_DATA = 8,       //!< full block in nFile at nBlockDataPos
    BLOCK_HAVE_UNDO_DATA = 16, //!< undo data in nFile at nUndoDataPos
    BLOCK_HAVE_MASK = BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO_DATA,

    BLOCK_FAILED_VALID = 32,  //!< the block itself failed validation
    BLOCK_FAILED_PARENT = 64, //!< an ancestor failed validation
    BLOCK_FAILED_MASK = BLOCK_FAILED_VALID | BLOCK_FAILED_PARENT,

    /** Stored while the segregated-witness rules applied at its height. */
    BLOCK_WITNESS_VALIDATED = 128,
};

/**
 * One entry per known header, linked into a tree by pprev, with a skip pointer for
 * logarithmic ancestor lookups. Owned by the block index map; read and written under the
 * chain lock of its owner.
 */
class CBlockIndex
{
public:
    /** The hash: the key under which the entry is filed, not a copy. */
    const uint256* phashBlock{nullptr};
    CBlockIndex* pprev{nullptr};
    /** Ancestor at the skip height of nHeight, for GetAncestor. */
    CBlockIndex* pskip{nullptr};
    int nHeight{0};
    /** Block file (and undo file) number; valid with the BLOCK_HAVE_* bits. */
    int nFile{0};
    unsigned int nBlockDataPos{0};
    unsigned int nUndoDataPos{0};
    /** Work of the branch up to and including this block; memory only. */
    arith_uint256 nChainWork{};
    /** Transactions in the block; 0 until its data was stored. */
    unsigned int nTx{0};
    /** Transactions in the branch up to here; 0 means unknown. Memory only. */
    uint64_t m_chain_tx_count{0};
    uint32_t nStatus{0};

    // Copies of the header fields.
    int32_t nVersion{0};
    uint256 hashMerkleRoot{};
    uint32_t nTime{0};
    uint32_t nBits{0};
    uint32_t nNonce{0};

    /** Arrival order of the block data, the tie-break between tips of equal work. */
    int32_t nSequenceId{0};
    /** Latest header time of the branch up to here; memory only. */
    unsigned int nMaxTime{0};

    explicit CBlockIndex(const CBlockHeader& block)
        : nVersion{block.nVersion}, hashMerkleRoot{block.hashMerkleRoot}, nTime{block.nTime}, nBits{block.nBits}, nNonce{block.nNonce}
    {
    }
    CBlockIndex() = default;

    FlatFilePos GetDataPos() const
    {
        FlatFilePos ret;
        if (nStatus & BLOCK_HAVE_DATA) {
            ret.nFile = nFile;
            ret.nPos = nBlockDataPos;
        }
        return ret;
    }
    FlatFilePos GetUndoDataPos() const
    {
        FlatFilePos ret;
        if (nStatus & BLOCK_HAVE_UNDO_DATA) {
            ret.nFile = nFile;
            ret.nPos = nUndoDataPos;
        }
        return ret;
    }

    uint256 GetBlockHash() const
    {
        Assert(phashBlock != nullptr);
        return *phashBlock;
    }

    /** The header this entry was made from; the previous hash is all zero without a parent. */
    CBlockHeader GetBlockHeader() const
    {
        CBlockHeader block;
        block.nVersion = nVersion;
        if (pprev) block.hashPrevBlock = pprev->GetBlockHash();
        block.hashMerkleRoot = hashMerkleRoot;
        block.nTime = nTime;
        block.nBits = nBits;
        block.nNonce = nNonce;
        return block;
    }

    bool HaveNumChainTxs() const { return m_chain_tx_count != 0; }

    int64_t GetBlockTime() const { return (int64_t)nTime; }

    static constexpr int nMedianTimeSpan = 11;

    /** Median of the times of this block and up to 10 predecessors. */
    int64_t GetMedianTimePast() const
    {
        int64_t pmedian[nMedianTimeSpan];
        int64_t* pbegin = &pmedian[nMedianTimeSpan];
        int64_t* pend = &pmedian[nMedianTimeSpan];

        const CBlockIndex* pindex = this;
        for (int i = 0; i < nMedianTimeSpan && pindex; i++, pindex = pindex->pprev) *(--pbegin) = pindex->GetBlockTime();

        std::sort(pbegin, pend);
        return pbegin[(pend - pbegin) / 2];
    }

    std::string ToString() const;

    /** False when a failure bit is set; otherwise whether the level is at least nUpTo. */
    bool HasValidity(enum BlockStatus nUpTo) const
    {
        if (nStatus & BLOCK_FAILED_MASK) return false;
        return ((nStatus & BLOCK_VALID_MASK) >= nUpTo);
    }

    /** Raises the level; false (and no change) when failed or already that high. */
    bool RaiseValidityTo(enum BlockStatus nUpTo)
    {
        if (nStatus & BLOCK_FAILED_MASK) return false;
        if ((nStatus & BLOCK_VALID_MASK) < nUpTo) {
            nStatus = (nStatus & ~BLOCK_VALID_MASK) | nUpTo;
            return true;
        }
        return false;
    }

    /** Points pskip at the ancestor at the skip height; needs pprev set. */
    void BuildSkip();

    /** The ancestor at height, this entry for its own height, null outside [0, nHeight]. */
    CBlockIndex* GetAncestor(int height);
    const CBlockIndex* GetAncestor(int height) const;

    CBlockIndex(const CBlockIndex&) = delete;
    CBlockIndex& operator=(const CBlockIndex&) = delete;
    CBlockIndex(CBlockIndex&&) = delete;
    CBlockIndex& operator=(CBlockIndex&&) = delete;
};

/** Work represented by the entry's target: floor(2^256 / (target + 1)); 0 for an invalid target. */
arith_uint256 GetBlockProof(const CBlockIndex& block);
/** Seconds of work at tip's rate between to and from, clamped to the signed 64-bit range. */
int64_t GetBlockProofEquivalentTime(const CBlockIndex& to, const CBlockIndex& from, const CBlockIndex& tip, const Consensus::Params&);
/** The deepest entry that is an ancestor of (or equal to) both. */
const CBlockIndex* LastCommonAncestor(const CBlockIndex* pa, const CBlockIndex* pb);

/** Hashes from the entry back to genesis: ten one apart, then doubling gaps, genesis last. */
std::vector<uint256> LocatorEntries(const CBlockIndex* index);
CBlockLocator GetLocator(const CBlockIndex* index);

/** One branch of the block tree, indexed by height. Guarded by its owner. */
class CChain
{
private:
    std::vector<CBlockIndex*> vChain;

public:
    CChain() = default;
    CChain(const CChain&) = delete;
    CChain& operator=(const CChain&) = delete;

    CBlockIndex* Genesis() const { return vChain.size() > 0 ? vChain[0] : nullptr; }
    CBlockIndex* Tip() const { return vChain.size() > 0 ? vChain[vChain.size() - 1] : nullptr; }

    CBlockIndex* operator[](int nHeight) const
    {
        if (nHeight < 0 || nHeight >= (int)vChain.size()) return nullptr;
        return vChain[nHeight];
    }

    bool Contains(const CBlockIndex* pindex) const { return (*this)[pindex->nHeight] == pindex; }

    /** -1 for an empty chain. */
    int Height() const { return int(vChain.size()) - 1; }

    /** Makes block the tip, rewriting only the slots above the fork point. */
    void SetTip(CBlockIndex& block);

    CBlockLocator GetLocator() const;

    /** The highest entry both in this chain and on pindex's branch. */
    const CBlockIndex* FindFork(const CBlockIndex* pindex) const;

    /** The first entry with nMaxTime at least nTime and height at least height. */
    CBlockIndex* FindEarliestAtLeast(int64_t nTime, int height) const;
};

namespace node {
/** Orders entries so that the best tip is the greatest: most work, then earliest data, then address. */
struct CBlockIndexWorkComparator {
    bool operator()(const CBlockIndex* pa, const CBlockIndex* pb) const;
};
} // namespace node

#endif // VORLENT_CHAIN_H
