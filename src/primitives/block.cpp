/*
 * Hashes only the six header fields, even for a CBlock.
 */
#include <primitives/block.h>

#include <hash.h>

uint256 CBlockHeader::GetHash() const
{
    return (HashWriter{} << *this).GetHash();
}
