/*
 * Names, opens, pre-allocates and syncs numbered data files, and offers a cached writer and reader
 * on top. FlatFileSeq opens a stdio handle per operation, whereas the writer and the reader each
 * keep one raw descriptor, guarded by their own mutex, and reopen when the file number changes.
 * Both take their paths from FlatFileSeq::FileName. The writer does not sync what it writes:
 * durability comes from a later Flush of the same file. Before a file is removed, Close on both
 * lets go of it.
 */
#include <flatfile.h>

#include <logging.h>
#include <tinyformat.h>
#include <util/fs_helpers.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::string FlatFilePos::ToString() const
{
    return strprintf("FlatFilePos(nFile=%i, nPos=%i)", nFile, nPos);
}

FlatFileSeq::FlatFileSeq(fs::path dir, const char* prefix, size_t chunk_size)
    : m_dir(std::move(dir)), m_prefix(prefix), m_chunk_size(chunk_size)
{
    if (chunk_size == 0) throw std::invalid_argument("chunk_size must be positive");
}

fs::path FlatFileSeq::FileName(const FlatFilePos& pos) const
{
    // "%s%05u.dat" by hand: every block read builds this name, and a format stream costs a
    // short read a good part of its time.
    char digits[std::numeric_limits<unsigned>::digits10 + 1];
    // The buffer of digits10 + 1 characters holds the largest unsigned value, so to_chars cannot
    // run out of room. File 7 with prefix "blk" gives "blk00007.dat"; 123456 has more than five
    // digits and is kept whole.
    const auto end = std::to_chars(std::begin(digits), std::end(digits), static_cast<unsigned>(pos.nFile)).ptr;
    const size_t len = static_cast<size_t>(end - digits);
    std::string name{m_prefix};
    if (len < 5) name.append(5 - len, '0');
    name.append(digits, len).append(".dat");
    return m_dir / fs::path(std::move(name));
}

namespace {
/** An opened file has its directory: only a failed open looks for a missing one, which keeps
 *  the directory checks off every use of an existing file. */
void MakeParentDirectory(const fs::path& path)
{
    const fs::path parent = path.parent_path();
    // A link to a directory is left alone; create_directories would refuse it.
    if (!(fs::is_symlink(parent) && fs::is_directory(parent))) fs::create_directories(parent);
}
} // namespace

FILE* FlatFileSeq::Open(const FlatFilePos& pos, bool read_only) const
{
    if (pos.IsNull()) return nullptr;
    const fs::path path = FileName(pos);
    // "rb+" comes first because it keeps the contents; "wb+" creates a file but would empty an
    // existing one.
    FILE* file = fsbridge::fopen(path, read_only ? "rb" : "rb+");
    if (!file) {
        MakeParentDirectory(path);
        file = fsbridge::fopen(path, read_only ? "rb" : "wb+");
    }
    if (!file) {
        LogMessage(VLLog::Level::Error, "Unable to open file %s\n", fs::PathToString(path));
        return nullptr;
    }
    if (pos.nPos && std::fseek(file, pos.nPos, SEEK_SET)) {
        LogMessage(VLLog::Level::Error, "Unable to seek to position %u of %s\n", pos.nPos, fs::PathToString(path));
        std::fclose(file);
        return nullptr;
    }
    return file;
}

size_t FlatFileSeq::Allocate(const FlatFilePos& pos, size_t add_size, bool& out_of_space) const
{
    return Allocate(pos, add_size, out_of_space, [](const fs::path& dir) { return std::filesystem::space(dir).available; });
}

// Rounds both the old and the new end up to whole chunks and grows the file only when the count
// rises. With chunks of 100 and nPos 250, adding 30 stays within the third chunk and returns 0;
// adding 100 needs a fourth, so the 150 bytes from 250 to 400 are allocated.
size_t FlatFileSeq::Allocate(const FlatFilePos& pos, size_t add_size, bool& out_of_space,
                             const std::function<uint64_t(const fs::path&)>& available_space) const
{
    out_of_space = false;

    const unsigned int n_old_chunks = (pos.nPos + m_chunk_size - 1) / m_chunk_size;
    const unsigned int n_new_chunks = (pos.nPos + add_size + m_chunk_size - 1) / m_chunk_size;
    if (n_new_chunks > n_old_chunks) {
        const size_t old_size = pos.nPos;
        const size_t new_size = size_t{n_new_chunks} * m_chunk_size;
        const size_t inc_size = new_size - old_size;

        if (CheckDiskSpace(m_dir, inc_size, available_space)) {
            FILE* file = Open(pos);
            if (file) {
                LogCategoryMessage(VLLog::VALIDATION, VLLog::Level::Debug, "Pre-allocating up to position 0x%x in %s%05u.dat\n",
                                   new_size, m_prefix, pos.nFile);
                AllocateFileRange(file, pos.nPos, inc_size);
                std::fclose(file);
                return inc_size;
            }
        } else {
            out_of_space = true;
        }
    }
    // Also reached when Open fails, in which case out_of_space stays false.
    return 0;
}

bool FlatFileSeq::Flush(const FlatFilePos& pos, bool finalize) const
{
    // Offset 0: the whole file is flushed, whatever nPos says.
    FILE* file = Open(FlatFilePos(pos.nFile, 0));
    if (!file) {
        LogMessage(VLLog::Level::Error, "%s: failed to open file %d\n", __func__, pos.nFile);
        return false;
    }
    // Cuts off the unused tail that Allocate left. It must precede the commit so that the shorter
    // length is what reaches the disk.
    if (finalize && !TruncateFile(file, pos.nPos)) {
        std::fclose(file);
        LogMessage(VLLog::Level::Error, "%s: failed to truncate file %d\n", __func__, pos.nFile);
        return false;
    }
    if (!FileCommit(file)) {
        std::fclose(file);
        LogMessage(VLLog::Level::Error, "%s: failed to commit file %d\n", __func__, pos.nFile);
        return false;
    }
    std::fclose(file);
    // A new file's entry is durable only with its directory.
    if (!DirectoryCommit(m_dir)) {
        LogMessage(VLLog::Level::Error, "%s: failed to commit directory %s\n", __func__, fs::PathToString(m_dir));
        return false;
    }
    return true;
}

FlatFileWriter::Result FlatFileWriter::Write(const FlatFilePos& pos, Span<const std::byte> bytes)
{
    // m_file is -1 while nothing is open, so a null position let through would match it and use an
    // invalid descriptor.
    if (pos.IsNull()) return Result::NOT_OPENED;
    std::lock_guard<Mutex> lock{m_mutex};
    if (m_file != pos.nFile) {
        if (m_fd >= 0) ::close(m_fd);
        m_file = -1;
        const fs::path path = m_seq.FileName(pos);
        // No O_TRUNC: reopening a file keeps what it holds.
        m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (m_fd < 0) {
            MakeParentDirectory(path);
            m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        }
        if (m_fd < 0) {
            LogMessage(VLLog::Level::Error, "Unable to open file %s\n", fs::PathToString(path));
            return Result::NOT_OPENED;
        }
        m_file = pos.nFile;
    }
    off_t offset{static_cast<off_t>(pos.nPos)};
    while (!bytes.empty()) {
        // pwrite may accept fewer bytes than asked, so the loop moves on by what was taken. Bytes
        // written before a failure stay in the file.
        const ssize_t n = ::pwrite(m_fd, bytes.data(), bytes.size(), offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Whatever went wrong, the next write starts from a fresh open.
            ::close(m_fd);
            m_fd = -1;
            m_file = -1;
            return Result::NOT_WRITTEN;
        }
        bytes = bytes.subspan(static_cast<size_t>(n));
        offset += n;
    }
    return Result::WRITTEN;
}

void FlatFileWriter::Close(int file)
{
    std::lock_guard<Mutex> lock{m_mutex};
    if (m_fd < 0 || (file != -1 && file != m_file)) return;
    ::close(m_fd);
    m_fd = -1;
    m_file = -1;
}

// Runs when the last holder lets go, so a read in progress keeps a valid descriptor even if Close
// or a read of another file replaces m_open.
FlatFileReader::Descriptor::~Descriptor() { ::close(fd); }

FlatFileReader::Result FlatFileReader::Read(const FlatFilePos& pos, Span<std::byte> bytes)
{
    if (pos.IsNull()) return Result::NOT_OPENED;
    std::shared_ptr<const Descriptor> open;
    {
        std::lock_guard<Mutex> lock{m_mutex};
        // A file removed behind the node's back (its links gone) is not read: a read sees the
        // files as they are, as an opening each time did.
        struct stat st;
        // A match here cannot be on -1, since pos is not null, so m_open is set and may be
        // dereferenced.
        if (m_file == pos.nFile && (::fstat(m_open->fd, &st) != 0 || st.st_nlink == 0)) m_file = -1;
        if (m_file != pos.nFile) {
            // Dropped before the open, so a failure leaves the reader empty rather than tied to
            // the previous file.
            m_open.reset();
            m_file = -1;
            const fs::path path = m_seq.FileName(pos);
            int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                // As Open: the directory is made even for a read.
                MakeParentDirectory(path);
                fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            }
            if (fd < 0) {
                LogMessage(VLLog::Level::Error, "Unable to open file %s\n", fs::PathToString(path));
                return Result::NOT_OPENED;
            }
            m_open = std::make_shared<const Descriptor>(fd);
            m_file = pos.nFile;
        }
        // This copy keeps the descriptor open after the lock is released.
        open = m_open;
    }
    off_t offset{static_cast<off_t>(pos.nPos)};
    while (!bytes.empty()) {
        // pread takes its own offset and leaves the shared file position alone, which is what
        // allows parallel reads on one descriptor.
        const ssize_t n = ::pread(open->fd, bytes.data(), bytes.size(), offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Result::FAILED;
        // The part of the buffer filled so far stays filled.
        if (n == 0) return Result::END_OF_FILE;
        bytes = bytes.subspan(static_cast<size_t>(n));
        offset += n;
    }
    return Result::READ;
}

void FlatFileReader::Close(int file)
{
    std::lock_guard<Mutex> lock{m_mutex};
    if (m_file == -1 || (file != -1 && file != m_file)) return;
    m_open.reset();
    m_file = -1;
}
