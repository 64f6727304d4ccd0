#ifndef VORLENT_HASH_H
#define VORLENT_HASH_H

#include <crypto/common.h>
#include <crypto/ripemd160.h>
#include <crypto/sha256.h>
#include <prevector.h>
#include <serialize.h>
#include <span.h>
#include <uint256.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

/** Double SHA-256 hasher with the Write/Finalize pattern of the primitive hashers. */
class CHash256
{
private:
    CSHA256 sha;

public:
    static const size_t OUTPUT_SIZE = CSHA256::OUTPUT_SIZE;

    void Finalize(Span<unsigned char> output)
    {
        unsigned char buf[CSHA256::OUTPUT_SIZE];
        sha.Finalize(buf);
        sha.Reset().Write(buf, CSHA256::OUTPUT_SIZE).Finalize(output.data());
    }
    CHash256& Write(Span<const unsigned char> input)
    {
        sha.Write(input.data(), input.size());
        return *this;
    }
    CHash256& Reset()
    {
        sha.Reset();
        return *this;
    }
};

/** RIPEMD-160 of SHA-256: key and script ids. */
class CHash160
{
private:
    CSHA256 sha;

public:
    static const size_t OUTPUT_SIZE = CRIPEMD160::OUTPUT_SIZE;

    void Finalize(Span<unsigned char> output)
    {
        unsigned char buf[CSHA256::OUTPUT_SIZE];
        sha.Finalize(buf);
        CRIPEMD160().Write(buf, CSHA256::OUTPUT_SIZE).Finalize(output.data());
    }
    CHash160& Write(Span<const unsigned char> input)
    {
        sha.Write(input.data(), input.size());
        return *this;
    }
    CHash160& Reset()
    {
        sha.Reset();
        return *this;
    }
};

/** Double SHA-256 of the concatenation of the byte ranges. */
template <typename... T>
inline uint256 Hash(const T&... in)
{
    uint256 result;
    CHash256 hasher;
    (hasher.Write(MakeUCharSpan(in)), ...);
    hasher.Finalize(result);
    return result;
}

/** RIPEMD-160(SHA-256()) of the concatenation of the byte ranges. */
template <typename... T>
inline uint160 Hash160(const T&... in)
{
    uint160 result;
    CHash160 hasher;
    (hasher.Write(MakeUCharSpan(in)), ...);
    hasher.Finalize(result);
    return result;
}

/**
 * A serialization stream into one SHA-256 state. Copying the writer copies the state, so a
 * writer preloaded with a prefix serves many messages. GetHash and GetSHA256 finish it.
 */
class HashWriter
{
private:
    CSHA256 ctx;

public:
    void write(Span<const std::byte> src) { ctx.Write(UCharCast(src.data()), src.size()); }

    /** Double SHA-256 of everything written. */
    uint256 GetHash()
    {
        uint256 result;
        ctx.Finalize(result.begin());
        ctx.Reset().Write(result.begin(), CSHA256::OUTPUT_SIZE).Finalize(result.begin());
        return result;
    }
    /** Single SHA-256 of everything written. */
    uint256 GetSHA256()
    {
        uint256 result;
        ctx.Finalize(result.begin());
        return result;
    }
    /** The first 64 bits of GetHash, little-endian. */
    inline uint64_t GetCheapHash()
    {
        uint256 result = GetHash();
        return ReadLE64(result.begin());
    }

    template <typename T>
    HashWriter& operator<<(const T& obj)
    {
        ::Serialize(*this, obj);
        return *this;
    }
};

/** Reads from a source stream and hashes every byte read, so that a checksum at the end of the
 *  source can be compared with GetHash. */
template <typename Source>
class HashVerifier : public HashWriter
{
private:
    Source& m_source;

public:
    explicit HashVerifier(Source& source) : m_source{source} {}

    void read(Span<std::byte> dst)
    {
        m_source.read(dst);
        this->write(dst);
    }

    /** Skipped bytes count for the hash too: they are read in pieces of at most 1,024 bytes. */
    void ignore(size_t num_bytes)
    {
        std::byte data[1024];
        while (num_bytes > 0) {
            const size_t now = std::min<size_t>(num_bytes, sizeof(data));
            read({data, now});
            num_bytes -= now;
        }
    }

    template <typename T>
    HashVerifier<Source>& operator>>(T&& obj)
    {
        ::Unserialize(*this, obj);
        return *this;
    }
};

/** Writes to a destination stream and hashes every byte written. */
template <typename Source>
class HashedSourceWriter : public HashWriter
{
private:
    Source& m_source;

public:
    explicit HashedSourceWriter(Source& source) : HashWriter{}, m_source{source} {}

    void write(Span<const std::byte> src)
    {
        m_source.write(src);
        HashWriter::write(src);
    }

    template <typename T>
    HashedSourceWriter& operator<<(const T& obj)
    {
        ::Serialize(*this, obj);
        return *this;
    }
};

/** A writer that has absorbed SHA-256(tag) twice; write the message, then take GetSHA256. */
HashWriter TaggedHash(const std::string& tag);

/**
 * Writers for fixed tags, built once at start-up and copied for every message: "TapTweak" for
 * key tweaks, "Tx Relay Salting" for the combined reconciliation salt. Being namespace-scope
 * constants, they must not be read by another translation unit's static initialisers.
 */
extern const HashWriter HASHER_TAPTWEAK;
extern const HashWriter HASHER_TX_RELAY_SALTING;

/** Single SHA-256 of the 32 bytes in memory order. */
uint256 SHA256Uint256(const uint256& input);

/** HMAC-SHA512 keyed with the chain code over header, the 32 data bytes and the big-endian index. */
void VIP32Hash(const unsigned char chain_code[32], unsigned int nChild, unsigned char header, const unsigned char data[32], unsigned char output[64]);

/** MurmurHash3, 32-bit x86 form: the bloom filters' hash. */
unsigned int MurmurHash3(unsigned int nHashSeed, Span<const unsigned char> vDataToHash);

#endif // VORLENT_HASH_H
