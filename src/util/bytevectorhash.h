#ifndef VORLENT_UTIL_BYTEVECTORHASH_H
#define VORLENT_UTIL_BYTEVECTORHASH_H

#include <cstddef>
#include <cstdint>
#include <vector>

/** Salted SipHash-2-4 of byte vectors, for hash sets whose elements come from
 *  other parties. The keys are drawn at construction and never change, so any
 *  number of threads may hash with one object. */
class ByteVectorHash
{
public:
    ByteVectorHash();
    size_t operator()(const std::vector<unsigned char>& input) const;

private:
    uint64_t m_k0;
    uint64_t m_k1;
};

#endif // VORLENT_UTIL_BYTEVECTORHASH_H
