#ifndef VORLENT_FLATFILE_H
#define VORLENT_FLATFILE_H


#include <serialize.h>
#include <span.h>
#include <sync.h>
#include <util/fs.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

/** A position in a numbered file of a sequence; nFile -1 means no position. */
struct FlatFilePos {
    int32_t nFile{-1};
    uint32_t nPos{0};


    FlatFilePos() = default;
    FlatFilePos(int nFileIn, unsigned int nPosIn) : nFile(nFileIn), nPos(nPosIn) {}

    //! The file number as a non-negative-signed VarInt, then the offset as a VarInt.
    SERIALIZE_METHODS(FlatFilePos, obj) { READWRITE(VARINT_MODE(obj.nFile, VarIntMode::NONNEGATIVE_SIGNED), VARINT(obj.nPos)); }

    friend bool operator==(const FlatFilePos& a, const FlatFilePos& b) { return (a.nFile == b.nFile && a.nPos == b.nPos); }
    friend bool operator!=(const FlatFilePos& a, const FlatFilePos& b) { return !(a == b); }

    void SetNull()
    {
        nFile = -1;
        nPos = 0;
    }
    bool IsNull() const { return (nFile == -1); }

    std::string ToString() const;
};

/**
 * Numbered, append-only files in one directory, grown in whole chunks. Holds no open files and
 * no state besides its settings, so it may be used from any thread; callers serialise access
 * to the files themselves.
 */
class FlatFileSeq
{
private:
    const fs::path m_dir;
    const char* const m_prefix;
    const size_t m_chunk_size;

public:
    /** Throws std::invalid_argument for a chunk size of 0. */
    FlatFileSeq(fs::path dir, const char* prefix, size_t chunk_size);

    /** The path of the file of pos.nFile. */
    fs::path FileName(const FlatFilePos& pos) const;

    /** An open handle at pos.nPos, owned by the caller, or null (logged). A read-write open
     *  creates a missing file; a read-only one never does. */
    FILE* Open(const FlatFilePos& pos, bool read_only = false) const;
    /** Makes room for add_size bytes at pos; the bytes newly pre-allocated, 0 when none.
     *  out_of_space tells a refusal for lack of disk space. */
    size_t Allocate(const FlatFilePos& pos, size_t add_size, bool& out_of_space) const;
    /** The same with the free-space query supplied by the caller. */
    size_t Allocate(const FlatFilePos& pos, size_t add_size, bool& out_of_space,
                    const std::function<uint64_t(const fs::path&)>& available_space) const;

    /** Forces the file to disk; with finalize it is first cut to pos.nPos bytes. */
    bool Flush(const FlatFilePos& pos, bool finalize = false) const;
};

/**
 * Positioned writes into the files of one sequence. The file written last stays open for the
 * next write: a stored block costs an append to its block file and, once connected, one to its
 * undo file, and opening and closing the file around each append cost about as much as the
 * write. Thread-safe.
 */
class FlatFileWriter
{
public:
    explicit FlatFileWriter(const FlatFileSeq& seq) : m_seq{seq} {}
    ~FlatFileWriter() { Close(); }
    FlatFileWriter(const FlatFileWriter&) = delete;
    FlatFileWriter& operator=(const FlatFileWriter&) = delete;

    enum class Result { WRITTEN, NOT_OPENED, NOT_WRITTEN };
    /** Writes bytes at pos, creating the file (and its directory) when missing. NOT_OPENED when
     *  the file cannot be opened (logged as Open does), NOT_WRITTEN when not every byte reached it. */
    Result Write(const FlatFilePos& pos, Span<const std::byte> bytes) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);
    /** Lets go of the open file when it is number file, or of any with -1: before a file is
     *  removed, which would otherwise keep its space and take later writes out of sight. */
    void Close(int file = -1) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);

private:
    const FlatFileSeq& m_seq;
    Mutex m_mutex;
    int m_file GUARDED_BY(m_mutex){-1};
    int m_fd GUARDED_BY(m_mutex){-1};
};

/**
 * Positioned reads from the files of one sequence. The file read last stays open for the next
 * read: blocks connected or scanned one after another come from one file, and opening, seeking
 * and closing it around each read cost more than reading a small block. Thread-safe; a read
 * holds the descriptor, not the lock, so reads of one file run side by side.
 */
class FlatFileReader
{
public:
    explicit FlatFileReader(const FlatFileSeq& seq) : m_seq{seq} {}
    FlatFileReader(const FlatFileReader&) = delete;
    FlatFileReader& operator=(const FlatFileReader&) = delete;

    enum class Result { READ, NOT_OPENED, END_OF_FILE, FAILED };
    /** Fills bytes from pos on. NOT_OPENED when the file cannot be opened (logged as Open
     *  does), END_OF_FILE when it ends first, FAILED when the system refuses the read. */
    Result Read(const FlatFilePos& pos, Span<std::byte> bytes) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);
    /** Lets go of the open file when it is number file, or of any with -1: before a file is
     *  removed, so that a later file of the same number is not read through the old one. */
    void Close(int file = -1) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);

private:
    struct Descriptor {
        int fd;
        explicit Descriptor(int d) : fd{d} {}
        Descriptor(const Descriptor&) = delete;
        Descriptor& operator=(const Descriptor&) = delete;
        ~Descriptor();
    };
    const FlatFileSeq& m_seq;
    Mutex m_mutex;
    int m_file GUARDED_BY(m_mutex){-1};
    std::shared_ptr<const Descriptor> m_open GUARDED_BY(m_mutex);
};

#endif // VORLENT_FLATFILE_H
