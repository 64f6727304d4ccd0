#ifndef VORLENT_STREAMS_H
#define VORLENT_STREAMS_H

// The concrete byte streams that serialisation writes into and reads from. None of them is
// thread-safe: each is used by one thread at a time. Errors throw StreamError (a
// std::ios_base::failure) with a fixed text.

#include <serialize.h>
#include <span.h>
#include <support/allocators/zeroafterfree.h>
#include <util/check.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace util {
/** XORs the bytes with the key, starting at key byte key_offset modulo its length; an empty key does nothing. */
inline void Xor(Span<std::byte> write, Span<const std::byte> key, std::size_t key_offset = 0)
{
    if (key.empty()) return;
    std::size_t j = key_offset % key.size();
    std::size_t i = 0;
    if (key.size() == 8) {
        // The block-file key: eight bytes at a time, the key turned to the starting offset.
        std::byte turned[8];
        for (std::size_t n = 0; n < 8; ++n) turned[n] = key[(j + n) % 8];
        uint64_t word_key;
        std::memcpy(&word_key, turned, 8);
        for (; i + 8 <= write.size(); i += 8) {
            uint64_t word;
            std::memcpy(&word, write.data() + i, 8);
            word ^= word_key;
            std::memcpy(write.data() + i, &word, 8);
        }
    }
    for (; i < write.size(); ++i) {
        write[i] ^= key[j++];
        // No modulo in the loop: wrap by hand.
        if (j == key.size()) j = 0;
    }
}
} // namespace util

/** Reads from borrowed bytes, shortening the view from the front. */
class SpanReader
{
private:
    Span<const std::byte> m_data;

public:
    explicit SpanReader(Span<const std::byte> data) : m_data{data} {}
    explicit SpanReader(Span<const unsigned char> data) : m_data{std::as_bytes(data)} {}

    template <typename T>
    SpanReader& operator>>(T&& obj)
    {
        ::Unserialize(*this, obj);
        return *this;
    }

    std::size_t size() const { return m_data.size(); }
    bool empty() const { return m_data.empty(); }
    /** The first unread byte; bytes already read stay valid as long as the viewed data. */
    const std::byte* data() const { return m_data.data(); }

    /** Fills dst from the front of the view; a request past the end throws and consumes nothing. */
    void read(Span<std::byte> dst)
    {
        if (dst.size() == 0) return;
        if (dst.size() > m_data.size()) throw StreamError("SpanReader::read(): end of data");
        std::memcpy(dst.data(), m_data.data(), dst.size());
        m_data = m_data.subspan(dst.size());
    }
    /** Skips bytes; past the end it throws and skips nothing. */
    void ignore(std::size_t num_bytes)
    {
        if (num_bytes > m_data.size()) throw StreamError("SpanReader::ignore(): end of data");
        m_data = m_data.subspan(num_bytes);
    }
};

/** Writes into a caller's vector at a position, overwriting bytes where there are any and appending the rest. */
class ByteVectorWriter
{
public:
    ByteVectorWriter(std::vector<unsigned char>& vchDataIn, std::size_t nPosIn) : vchData{vchDataIn}, nPos{nPosIn}
    {
        Assert(nPos <= vchData.size());
    }

    void write(Span<const std::byte> src)
    {
        Assert(nPos <= vchData.size());
        const std::size_t overwrite = std::min(src.size(), vchData.size() - nPos);
        if (overwrite) std::memcpy(vchData.data() + nPos, src.data(), overwrite);
        if (overwrite < src.size()) {
            const auto* rest = UCharCast(src.data() + overwrite);
            vchData.insert(vchData.end(), rest, rest + (src.size() - overwrite));
        }
        nPos += src.size();
    }

    template <typename T>
    ByteVectorWriter& operator<<(const T& obj)
    {
        ::Serialize(*this, obj);
        return *this;
    }

private:
    std::vector<unsigned char>& vchData;
    std::size_t nPos;
};

/**
 * An in-memory stream: bytes are appended at the end and read from a cursor. Users see only the
 * unread bytes. The buffer is wiped before it is released, also when it grows.
 */
class DataStream
{
protected:
    using vector_type = SerializeData;
    vector_type vch;
    vector_type::size_type m_read_pos{0};

public:
    typedef vector_type::allocator_type allocator_type;
    typedef vector_type::size_type size_type;
    typedef vector_type::difference_type difference_type;
    typedef vector_type::reference reference;
    typedef vector_type::const_reference const_reference;
    typedef vector_type::value_type value_type;
    typedef vector_type::iterator iterator;
    typedef vector_type::const_iterator const_iterator;

    explicit DataStream() = default;
    explicit DataStream(Span<const uint8_t> sp) : DataStream{std::as_bytes(sp)} {}
    explicit DataStream(Span<const value_type> sp) : vch(sp.data(), sp.data() + sp.size()) {}

    std::string str() const { return std::string{UCharCast(data()), UCharCast(data()) + size()}; }

    const_iterator begin() const { return vch.begin() + m_read_pos; }
    iterator begin() { return vch.begin() + m_read_pos; }
    const_iterator end() const { return vch.end(); }
    iterator end() { return vch.end(); }
    size_type size() const { return vch.size() - m_read_pos; }
    bool empty() const { return vch.size() == m_read_pos; }
    // New bytes are zero either way; without a fill value the vector can zero them with one
    // memset instead of a byte-by-byte loop.
    void resize(size_type n) { vch.resize(n + m_read_pos); }
    void resize(size_type n, value_type c) { vch.resize(n + m_read_pos, c); }
    void reserve(size_type n) { vch.reserve(n + m_read_pos); }
    const_reference operator[](size_type pos) const { return vch[pos + m_read_pos]; }
    reference operator[](size_type pos) { return vch[pos + m_read_pos]; }
    void clear()
    {
        vch.clear();
        m_read_pos = 0;
    }
    value_type* data() { return vch.data() + m_read_pos; }
    const value_type* data() const { return vch.data() + m_read_pos; }

    bool eof() const { return size() == 0; }

    void read(Span<value_type> dst);
    void ignore(std::size_t num_ignore);
    void write(Span<const value_type> src) { vch.insert(vch.end(), src.begin(), src.end()); }

    template <typename T>
    DataStream& operator<<(const T& obj)
    {
        ::Serialize(*this, obj);
        return *this;
    }
    template <typename T>
    DataStream& operator>>(T&& obj)
    {
        ::Unserialize(*this, obj);
        return *this;
    }

    /** XORs the unread bytes with the key, the first unread byte with key byte 0. */
    void Xor(const std::vector<std::byte>& key) { util::Xor(MakeWritableByteSpan(*this), key); }
};

/** Reads bits from a byte stream, most significant bit first. */
template <typename IStream>
class BitStreamReader
{
private:
    IStream& m_istream;
    /** The byte being read, and how many of its bits are used; 8 means none is pending. */
    uint8_t m_buffer{0};
    int m_offset{8};

public:
    explicit BitStreamReader(IStream& istream) : m_istream(istream) {}

    /** The next nbits (0 to 64) as the low bits of the result. */
    uint64_t Read(int nbits)
    {
        if (nbits < 0 || nbits > 64) throw std::out_of_range("nbits must be between 0 and 64");
        uint64_t data = 0;
        while (nbits > 0) {
            if (m_offset == 8) {
                m_istream >> m_buffer;
                m_offset = 0;
            }
            const int bits = std::min(8 - m_offset, nbits);
            data <<= bits;
            data |= static_cast<uint8_t>(m_buffer << m_offset) >> (8 - bits);
            m_offset += bits;
            nbits -= bits;
        }
        return data;
    }
};

/** Writes bits to a byte stream, most significant bit first; Flush writes a partial last byte. */
template <typename OStream>
class BitStreamWriter
{
private:
    OStream& m_ostream;
    /** The byte being filled, and how many of its bits are used. */
    uint8_t m_buffer{0};
    int m_offset{0};

public:
    explicit BitStreamWriter(OStream& ostream) : m_ostream(ostream) {}

    /** The low nbits (0 to 64) of data. */
    void Write(uint64_t data, int nbits)
    {
        if (nbits < 0 || nbits > 64) throw std::out_of_range("nbits must be between 0 and 64");
        while (nbits > 0) {
            const int bits = std::min(8 - m_offset, nbits);
            m_buffer |= (data << (64 - nbits)) >> (64 - 8 + m_offset);
            m_offset += bits;
            nbits -= bits;
            if (m_offset == 8) Flush();
        }
    }

    /** Writes the pending byte, if it holds any bits, with its unused low bits zero. */
    void Flush()
    {
        if (m_offset == 0) return;
        m_ostream << m_buffer;
        m_buffer = 0;
        m_offset = 0;
    }
};

/**
 * An owning stdio file stream. With a non-empty XOR key every byte at file offset p is stored
 * XORed with key byte p modulo the key length, whatever the chunking of reads and writes; for
 * that the stream tracks its position, which becomes unknown when it cannot be established
 * (a handle whose offset cannot be read, a failed write) until a seek sets it again.
 */
class AutoFile
{
protected:
    std::FILE* m_file;
    std::vector<std::byte> m_xor;
    std::optional<int64_t> m_position;
    //! Reads are positioned reads of the descriptor at m_position; the stream is never used.
    bool m_positioned{false};
    bool m_eof{false};   //!< a positioned read met the end of the file
    bool m_error{false}; //!< a positioned read failed

private:
    AutoFile(std::FILE* file, std::vector<std::byte> data_xor, int64_t position)
        : m_file{file}, m_xor{std::move(data_xor)}, m_position{position}, m_positioned{true} {}

    /** Up to dst.size() bytes at m_position, without moving it; returns how many were read. */
    std::size_t PositionedRead(Span<std::byte> dst);

public:
    explicit AutoFile(std::FILE* file, std::vector<std::byte> data_xor = {});
    ~AutoFile() { fclose(); }

    /**
     * A file opened for reading, read from position on by positioned reads of its descriptor,
     * a seek moving only the position kept here: no stream buffer to set up, no seek of the
     * descriptor and no block-aligned read around one, which is most of what a few short
     * reads far apart in a large file cost through the stream. Wrap it in a ReadAheadFile
     * for many small fields. Writing throws.
     */
    static AutoFile ForPositionedReads(std::FILE* file, std::vector<std::byte> data_xor, int64_t position)
    {
        return AutoFile{file, std::move(data_xor), position};
    }

    AutoFile(const AutoFile&) = delete;
    AutoFile& operator=(const AutoFile&) = delete;

    bool feof() const { return m_file != nullptr && (m_positioned ? m_eof : std::feof(m_file) != 0); }

    /** Closes the handle and makes the object null; the result of the close (0 for a null object). */
    int fclose()
    {
        if (m_file == nullptr) return 0;
        std::FILE* file = m_file;
        m_file = nullptr;
        return std::fclose(file);
    }

    bool IsNull() const { return m_file == nullptr; }
    bool IsError() const { return m_file != nullptr && (m_positioned ? m_error : std::ferror(m_file) != 0); }

    /** Later reads and writes use this key at their file positions. */
    void SetXor(std::vector<std::byte> data_xor) { m_xor = std::move(data_xor); }

    /** Up to dst.size() bytes; returns how many were read. */
    std::size_t detail_fread(Span<std::byte> dst);

    /** Moves to offset from origin (SEEK_SET, SEEK_CUR or SEEK_END). */
    void seek(int64_t offset, int origin);
    /** The position; throws when it is unknown. */
    int64_t tell();

    void read(Span<std::byte> dst);
    void ignore(std::size_t nSize);
    void write(Span<const std::byte> src);

    /** Flush and force the file to disk; false on failure (and for a null
     *  object, which has nothing to commit). */
    bool Commit();
    /** Cut the file to size bytes; false on failure or for a null object. */
    bool Truncate(unsigned size);

    template <typename T>
    AutoFile& operator<<(const T& obj)
    {
        ::Serialize(*this, obj);
        return *this;
    }
    template <typename T>
    AutoFile& operator>>(T&& obj)
    {
        ::Unserialize(*this, obj);
        return *this;
    }
};

/**
 * Reads an AutoFile ahead in blocks, for a reader of many small fields: each costs a copy
 * rather than a stdio call. A read the file cannot fill fails with the file's own error.
 */
class ReadAheadFile
{
private:
    AutoFile& m_src;
    std::vector<std::byte> m_buf;
    std::size_t m_pos{0}; //!< the next buffered byte handed out
    std::size_t m_end{0}; //!< the end of the buffered bytes

    void ReadPastBuffer(Span<std::byte> dst);

public:
    static constexpr std::size_t DEFAULT_SIZE{1 << 16};

    explicit ReadAheadFile(AutoFile& file, std::size_t size = DEFAULT_SIZE) : m_src{file}, m_buf(size) {}

    void read(Span<std::byte> dst)
    {
        if (dst.size() > m_end - m_pos) return ReadPastBuffer(dst);
        // copy_n, unlike memcpy, may be given the null pointer of an empty span.
        std::copy_n(m_buf.data() + m_pos, dst.size(), dst.data());
        m_pos += dst.size();
    }

    template <typename T>
    ReadAheadFile& operator>>(T&& obj)
    {
        ::Unserialize(*this, obj);
        return *this;
    }
};

/**
 * A reader over an AutoFile through a ring buffer, so that a window of already-read bytes
 * (the rewind limit) can be read again and the stream can be searched for a byte. Positions
 * count from the file's position when the reader was made.
 */
class BufferedFile
{
private:
    AutoFile& m_src;
    uint64_t nSrcPos{0};                                     //!< source bytes read into the ring so far
    uint64_t m_read_pos{0};                                  //!< the next byte handed out
    uint64_t nReadLimit{std::numeric_limits<uint64_t>::max()}; //!< no read passes this
    uint64_t nRewind;                                        //!< bytes kept for rewinding
    std::vector<std::byte> vchBuf;                           //!< position p lives at index p % size

    /** Reads more of the file into the ring; false when the ring has no free room. */
    bool Fill();

    /** A pointer into the ring and the count of bytes there, at most length. */
    std::pair<std::byte*, std::size_t> AdvanceStream(std::size_t length);

public:
    /** nRewindIn must be smaller than nBufSize. */
    BufferedFile(AutoFile& file, uint64_t nBufSize, uint64_t nRewindIn);

    /** No unread byte is buffered and the file is at its end. */
    bool eof() const { return m_read_pos == nSrcPos && m_src.feof(); }

    void read(Span<std::byte> dst);

    /** Moves forward to file_pos, which must not lie behind the read position. */
    void SkipTo(uint64_t file_pos);

    uint64_t GetPos() const { return m_read_pos; }

    /**
     * Moves within the buffered window; false, after moving as far as possible, when nPos lies
     * outside it. A far rewind may leave the whole ring unread, which the free-room computation
     * of Fill allows for.
     */
    bool SetPos(uint64_t nPos);

    /** No read may pass nPos; false, keeping the old limit, when nPos lies behind the read position. */
    bool SetLimit(uint64_t nPos = std::numeric_limits<uint64_t>::max());

    template <typename T>
    BufferedFile& operator>>(T&& obj)
    {
        ::Unserialize(*this, obj);
        return *this;
    }

    /** Leaves the read position on the next occurrence of byte, reading the file as needed.
     *  A file may hold gigabytes without the byte: when interrupted is given and answers true
     *  (asked before each refill), the search ends with the error the end of the file gives. */
    void FindByte(std::byte byte, const std::function<bool()>& interrupted = {});
};

#endif // VORLENT_STREAMS_H
