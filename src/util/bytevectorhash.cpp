/*
 * Hashes byte vectors with SipHash under two random 64-bit keys, so two objects give unrelated
 * hashes for the same bytes.
 */
#include <util/bytevectorhash.h>

#include <crypto/siphash.h>
#include <random.h>

ByteVectorHash::ByteVectorHash() : m_k0{FastRandomContext().Random64()}, m_k1{FastRandomContext().Random64()} {}

size_t ByteVectorHash::operator()(const std::vector<unsigned char>& input) const
{
    return CSipHasher(m_k0, m_k1).Write(input).Finalize();
}
