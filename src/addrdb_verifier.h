#ifndef VORLENT_ADDRDB_VERIFIER_H
#define VORLENT_ADDRDB_VERIFIER_H

#include <hash.h>
#include <serialize.h>
#include <span.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

/**
 * A hash verifier over the body of an address file that counts down the bytes the file still
 * holds, so that a reader can size its tables for what the file can hold rather than for the
 * counts it announces. The count is an upper bound (the largest value when the length is
 * unknown) and only a hint: every read still fails at the file's end.
 */
template <typename Source>
class FileBodyVerifier : public HashVerifier<Source>
{
    uint64_t m_left;

public:
    FileBodyVerifier(Source& source, uint64_t file_left) : HashVerifier<Source>{source}, m_left{file_left} {}

    void read(Span<std::byte> dst)
    {
        HashVerifier<Source>::read(dst);
        m_left -= std::min<uint64_t>(m_left, dst.size());
    }
    void ignore(size_t num_bytes)
    {
        HashVerifier<Source>::ignore(num_bytes);
        m_left -= std::min<uint64_t>(m_left, num_bytes);
    }
    /** The bytes left in the file, at most. */
    uint64_t size() const { return m_left; }

    template <typename T>
    FileBodyVerifier& operator>>(T&& obj)
    {
        ::Unserialize(*this, obj);
        return *this;
    }
};

#endif // VORLENT_ADDRDB_VERIFIER_H
