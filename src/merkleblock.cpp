/*
 * Builds a compact proof that chosen transactions belong to a block, and reads such a proof back.
 * The block constructor marks the matches and hands the marks and ids, in block order, to
 * CPartialMerkleTree, which walks the tree depth-first and records flag bits and hashes.
 * Extraction repeats the same walk, consuming both lists in the order they were written, so the
 * two traversals must change together.
 */
#include <merkleblock.h>

#include <consensus/consensus.h>
#include <hash.h>
#include <util/check.h>

std::vector<unsigned char> BitsToBytes(const std::vector<bool>& bits)
{
    // Rounds up to whole bytes, lowest bit first: 10 bits take (10 + 7) / 8 = 2 bytes, and bit 9
    // lands in byte 1 as value 2.
    std::vector<unsigned char> ret((bits.size() + 7) / 8);
    for (unsigned int p = 0; p < bits.size(); p++) ret[p / 8] |= bits[p] << (p % 8);
    return ret;
}

std::vector<bool> BytesToBits(const std::vector<unsigned char>& bytes)
{
    // The size is always a multiple of 8, so 10 packed bits come back as 16, the last six being
    // padding.
    std::vector<bool> ret(bytes.size() * 8);
    for (unsigned int p = 0; p < ret.size(); p++) ret[p] = (bytes[p / 8] & (1 << (p % 8))) != 0;
    return ret;
}

CMerkleBlock::CMerkleBlock(const CBlock& block, CBloomFilter* filter, const std::set<Txid>* txids)
{
    header = block.GetBlockHeader();

    std::vector<bool> vMatch;
    std::vector<uint256> vHashes;

    vMatch.reserve(block.vtx.size());
    vHashes.reserve(block.vtx.size());

    for (unsigned int i = 0; i < block.vtx.size(); i++) {
        const Txid& hash{block.vtx[i]->GetHash()};
        // A transaction found in txids never reaches the filter, so it neither updates the filter
        // nor enters vMatchedTxn.
        if (txids && txids->count(hash)) {
            vMatch.push_back(true);
        } else if (filter && filter->IsRelevantAndUpdate(*block.vtx[i])) {
            vMatch.push_back(true);
            vMatchedTxn.emplace_back(i, hash.ToUint256());
        } else {
            vMatch.push_back(false);
        }
        vHashes.push_back(hash.ToUint256());
    }

    txn = CPartialMerkleTree(vHashes, vMatch);
}

uint256 CPartialMerkleTree::CalcHash(int height, unsigned int pos, const std::vector<uint256>& vTxid)
{
    Assert(vTxid.size() != 0);
    if (height == 0) return vTxid[pos];
    uint256 left = CalcHash(height - 1, pos * 2, vTxid), right;
    // A missing right child is a copy of the left one.
    if (pos * 2 + 1 < CalcTreeWidth(height - 1)) {
        right = CalcHash(height - 1, pos * 2 + 1, vTxid);
    } else {
        right = left;
    }
    return Hash(left, right);
}

// With three transactions and only index 2 matching, the walk writes bits 1, 0, 1, 1 and two
// hashes: the parent of 0 and 1, then transaction 2.
void CPartialMerkleTree::TraverseAndBuild(int height, unsigned int pos, const std::vector<uint256>& vTxid, const std::vector<bool>& vMatch)
{
    bool fParentOfMatch = false;
    // The node covers leaves pos << height up to the next node's first, cut at nTransactions:
    // height 2, pos 1 covers 4 to 7.
    for (unsigned int p = pos << height; p < (pos + 1) << height && p < nTransactions; p++) fParentOfMatch |= vMatch[p];
    vBits.push_back(fParentOfMatch);
    if (height == 0 || !fParentOfMatch) {
        vHash.push_back(CalcHash(height, pos, vTxid));
    } else {
        TraverseAndBuild(height - 1, pos * 2, vTxid, vMatch);
        if (pos * 2 + 1 < CalcTreeWidth(height - 1)) TraverseAndBuild(height - 1, pos * 2 + 1, vTxid, vMatch);
    }
}

uint256 CPartialMerkleTree::TraverseAndExtract(int height, unsigned int pos, unsigned int& nBitsUsed, unsigned int& nHashUsed, std::vector<uint256>& vMatch, std::vector<unsigned int>& vnIndex)
{
    if (nBitsUsed >= vBits.size()) {
        fBad = true;
        return uint256();
    }
    bool fParentOfMatch = vBits[nBitsUsed++];
    if (height == 0 || !fParentOfMatch) {
        if (nHashUsed >= vHash.size()) {
            fBad = true;
            return uint256();
        }
        const uint256& hash = vHash[nHashUsed++];
        // At a leaf the flag marks the match itself; higher up it only says to descend.
        if (height == 0 && fParentOfMatch) {
            vMatch.push_back(hash);
            vnIndex.push_back(pos);
        }
        return hash;
    }
    uint256 left = TraverseAndExtract(height - 1, pos * 2, nBitsUsed, nHashUsed, vMatch, vnIndex), right;
    if (pos * 2 + 1 < CalcTreeWidth(height - 1)) {
        right = TraverseAndExtract(height - 1, pos * 2 + 1, nBitsUsed, nHashUsed, vMatch, vnIndex);
        // Equal siblings would let a shorter transaction list prove the same root.
        if (right == left) fBad = true;
    } else {
        right = left;
    }
    return Hash(left, right);
}

CPartialMerkleTree::CPartialMerkleTree(const std::vector<uint256>& vTxid, const std::vector<bool>& vMatch) : nTransactions(vTxid.size()), fBad(false)
{
    vBits.clear();
    vHash.clear();
    int nHeight = 0;
    while (CalcTreeWidth(nHeight) > 1) nHeight++;
    TraverseAndBuild(nHeight, 0, vTxid, vMatch);
}

// Starts as bad, so a default-made tree yields no matches.
CPartialMerkleTree::CPartialMerkleTree() : nTransactions(0), fBad(true) {}

// Failure returns a default uint256, possibly with entries already in vMatch. Comparing the root
// with a block header is left to the caller.
uint256 CPartialMerkleTree::ExtractMatches(std::vector<uint256>& vMatch, std::vector<unsigned int>& vnIndex)
{
    vMatch.clear();
    if (nTransactions == 0) return uint256();
    // No block of the weight limit holds more transactions than this (60 bytes each at least).
    if (nTransactions > MAX_BLOCK_WEIGHT / 240) return uint256();
    // Every hash comes with a flag bit, and no more hashes than leaves.
    if (vHash.size() > nTransactions) return uint256();
    if (vBits.size() < vHash.size()) return uint256();
    int nHeight = 0;
    while (CalcTreeWidth(nHeight) > 1) nHeight++;
    unsigned int nBitsUsed = 0, nHashUsed = 0;
    uint256 hashMerkleRoot = TraverseAndExtract(nHeight, 0, nBitsUsed, nHashUsed, vMatch, vnIndex);
    if (fBad) return uint256();
    // Only the padding of the last byte may stay unused.
    if ((nBitsUsed + 7) / 8 != (vBits.size() + 7) / 8) return uint256();
    // A leftover hash means the proof doesn't fit the tree shape its flags describe.
    if (nHashUsed != vHash.size()) return uint256();
    return hashMerkleRoot;
}
