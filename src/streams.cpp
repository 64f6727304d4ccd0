/*
 * Moves bytes for the serialisation streams, in memory and on files. Data reads of a file meet in
 * AutoFile::detail_fread, which takes bytes from stdio or from pread, undoes the XOR key and then
 * advances m_position. The two buffering readers fill themselves through that same call and only
 * refer to their AutoFile, so its position runs ahead of what they have handed out. Reading or
 * seeking that AutoFile directly in between would therefore break their sequence. Short reads come
 * back as counts at the lower level and turn into StreamError higher up.
 */
#include <streams.h>

#include <util/fs_helpers.h>

#include <array>
#include <cerrno>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

void DataStream::read(Span<value_type> dst)
{
    // An empty read must leave before the indexing below, since m_read_pos may equal vch.size()
    // and then names no element.
    if (dst.size() == 0) return;
    // Read past the end? Nothing is consumed then.
    const size_type next = m_read_pos + dst.size();
    // The sum is unsigned, so a huge request can wrap round to a small number; next < m_read_pos
    // catches that.
    if (next < m_read_pos || next > vch.size()) throw StreamError("DataStream::read(): end of data");
    std::memcpy(dst.data(), &vch[m_read_pos], dst.size());
    if (next == vch.size()) {
        // Fully read: back to an empty buffer.
        m_read_pos = 0;
        vch.clear();
        return;
    }
    m_read_pos = next;
}

// Works as read does but copies nothing. Skipping exactly the unread rest, or 0 bytes when none
// are left, takes the branch that clears the buffer.
void DataStream::ignore(std::size_t num_ignore)
{
    const size_type next = m_read_pos + num_ignore;
    if (next < m_read_pos || next > vch.size()) throw StreamError("DataStream::ignore(): end of data");
    if (next == vch.size()) {
        m_read_pos = 0;
        vch.clear();
        return;
    }
    m_read_pos = next;
}

AutoFile::AutoFile(std::FILE* file, std::vector<std::byte> data_xor) : m_file{file}, m_xor{std::move(data_xor)}
{
    if (m_file != nullptr) {
        const int64_t pos = ftello(m_file);
        // When ftello fails, as on a pipe, m_position stays empty: plain reads and writes still
        // work, while keyed ones and tell throw.
        if (pos >= 0) m_position = pos;
    }
}

std::size_t AutoFile::PositionedRead(Span<std::byte> dst)
{
    // A read of a regular file returns less than asked only at its end or when interrupted.
    std::size_t got = 0;
    while (got < dst.size()) {
        // The offset is passed explicitly, so the descriptor's own offset is neither used nor
        // moved. With m_position 100 and 30 bytes already here, the next call asks for offset 130.
        const ssize_t n = ::pread(fileno(m_file), dst.data() + got, dst.size() - got, static_cast<off_t>(*m_position) + static_cast<off_t>(got));
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n == 0) {
            // Set only when a call returns 0 bytes. A read that ends exactly at the last byte
            // leaves m_eof false until the next attempt, as stdio does.
            m_eof = true;
            break;
        } else if (errno != EINTR) {
            m_error = true;
            break;
        }
    }
    return got;
}

// Returns a short count instead of throwing; callers tell the end of the file from an error
// through feof.
std::size_t AutoFile::detail_fread(Span<std::byte> dst)
{
    if (m_file == nullptr) throw StreamError("AutoFile::read: file handle is nullptr");
    const std::size_t ret = m_positioned ? PositionedRead(dst) : std::fread(dst.data(), 1, dst.size(), m_file);
    if (!m_xor.empty()) {
        if (!m_position.has_value()) throw StreamError("AutoFile::read: position unknown");
        // Must run before the position advances, as the key phase belongs to the first byte read:
        // at position 10 with an 8-byte key it starts at key byte 2. Only the ret bytes really
        // read are changed.
        util::Xor(dst.subspan(0, ret), m_xor, static_cast<std::size_t>(*m_position % static_cast<int64_t>(m_xor.size())));
    }
    if (m_position.has_value()) *m_position += static_cast<int64_t>(ret);
    return ret;
}

void AutoFile::seek(int64_t offset, int origin)
{
    if (m_file == nullptr) throw StreamError("AutoFile::seek: file handle is nullptr");
    if (m_positioned) {
        int64_t base{0};
        struct stat st;
        if (origin == SEEK_CUR) {
            // In positioned mode m_position holds a value: the constructor sets it, and write, the
            // one place that resets it, throws before getting that far.
            base = *m_position;
        } else if (origin == SEEK_END) {
            if (::fstat(fileno(m_file), &st) != 0) throw StreamError("AutoFile::seek: fseek failed");
            base = st.st_size;
        } else if (origin != SEEK_SET) {
            throw StreamError("AutoFile::seek: fseek failed");
        }
        // As the stream's seek: a position past the end is fine, a negative one is not.
        int64_t pos;
        if (__builtin_add_overflow(base, offset, &pos) || pos < 0) throw StreamError("AutoFile::seek: fseek failed");
        m_position = pos;
        // A seek makes reading possible again after the end was met, as fseek does for a stream.
        // m_error is kept.
        m_eof = false;
        return;
    }
    if (fseeko(m_file, offset, origin) != 0) {
        throw StreamError(std::feof(m_file) ? "AutoFile::seek: end of file" : "AutoFile::seek: fseek failed");
    }
    if (origin == SEEK_SET) {
        m_position = offset;
    } else if (origin == SEEK_CUR && m_position.has_value()) {
        *m_position += offset;
    } else {
        // Reached for SEEK_END, or for SEEK_CUR from an unknown position, where the new offset
        // can't be worked out here and the stream has to be asked.
        const int64_t pos = ftello(m_file);
        if (pos < 0) throw StreamError("AutoFile::seek: ftell failed");
        m_position = pos;
    }
}

int64_t AutoFile::tell()
{
    if (!m_position.has_value()) throw StreamError("AutoFile::tell: position unknown");
    return *m_position;
}

void AutoFile::read(Span<std::byte> dst)
{
    // On a short read the bytes that did arrive are already in dst and m_position has moved past
    // them.
    if (detail_fread(dst) != dst.size()) {
        throw StreamError(feof() ? "AutoFile::read: end of file" : "AutoFile::read: fread failed");
    }
}

// Skips by reading into a scratch buffer, so running past the end is noticed, which a seek would
// not do. The bytes are dropped, so the key is not applied and an unknown position is no obstacle.
void AutoFile::ignore(std::size_t nSize)
{
    if (m_file == nullptr) throw StreamError("AutoFile::ignore: file handle is nullptr");
    std::array<std::byte, 4096> buf;
    while (nSize > 0) {
        const std::size_t chunk = std::min(nSize, buf.size());
        const std::size_t got = m_positioned ? PositionedRead(Span<std::byte>{buf}.first(chunk)) : std::fread(buf.data(), 1, chunk, m_file);
        // Count what was really read before any throw, so that the position stays exact.
        if (m_position.has_value()) *m_position += static_cast<int64_t>(got);
        if (got != chunk) {
            throw StreamError(feof() ? "AutoFile::ignore: end of file" : "AutoFile::ignore: fread failed");
        }
        nSize -= chunk;
    }
}

void AutoFile::write(Span<const std::byte> src)
{
    if (m_file == nullptr) throw StreamError("AutoFile::write: file handle is nullptr");
    if (m_positioned) throw StreamError("AutoFile::write: file opened for positioned reads");
    if (m_xor.empty()) {
        // An empty span may carry no pointer at all, which fwrite must not be given.
        if (src.empty()) return;
        if (std::fwrite(src.data(), 1, src.size(), m_file) != src.size()) {
            // Some unknown part may have been written: later keyed I/O must not guess the offset.
            m_position.reset();
            throw StreamError("AutoFile::write: write failed");
        }
        if (m_position.has_value()) *m_position += static_cast<int64_t>(src.size());
        return;
    }
    if (!m_position.has_value()) throw StreamError("AutoFile::write: position unknown");
    // A large write reaches the stream in one piece, as it does without a key, so that the
    // kernel gets it whole rather than in pieces of the small buffer.
    std::array<std::byte, 4096> small_buf;
    // Allocated only for writes above 4096 bytes and left uninitialised, because the copy below
    // fills it before use. The buffer then holds all of src, so the loop runs once.
    std::unique_ptr<std::byte[]> large_buf;
    Span<std::byte> buf{small_buf};
    if (src.size() > small_buf.size()) {
        large_buf = std::make_unique_for_overwrite<std::byte[]>(src.size());
        buf = Span<std::byte>{large_buf.get(), src.size()};
    }
    while (src.size() > 0) {
        const auto chunk = src.first(std::min(src.size(), buf.size()));
        std::copy(chunk.begin(), chunk.end(), buf.begin());
        const auto buf_now = Span<std::byte>{buf}.first(chunk.size());
        // The key is applied to the copy, since src belongs to the caller and is const.
        util::Xor(buf_now, m_xor, static_cast<std::size_t>(*m_position % static_cast<int64_t>(m_xor.size())));
        if (std::fwrite(buf_now.data(), 1, buf_now.size(), m_file) != buf_now.size()) {
            m_position.reset();
            throw StreamError("XorFile::write: failed");
        }
        *m_position += static_cast<int64_t>(chunk.size());
        src = src.subspan(chunk.size());
    }
}

BufferedFile::BufferedFile(AutoFile& file, uint64_t nBufSize, uint64_t nRewindIn)
    : m_src{file}, nRewind{nRewindIn}, vchBuf(nBufSize, std::byte{0})
{
    // Keeps at least one byte of room once everything buffered has been read: held in Fill is then
    // nRewind, which is below the ring size. Without this, Fill could return false for good and
    // FindByte or a read would loop forever.
    Assert(nRewindIn < nBufSize);
}

// Called when the request exceeds what is buffered. With 10 bytes buffered, 30 wanted and a
// 65536-byte buffer, it copies 10, refills, copies 20 more and leaves m_pos at 20.
void ReadAheadFile::ReadPastBuffer(Span<std::byte> dst)
{
    const std::size_t buffered = m_end - m_pos;
    std::copy_n(m_buf.data() + m_pos, buffered, dst.data());
    dst = dst.subspan(buffered);
    // Emptied before the refill, so that if detail_fread throws, bytes already handed out are not
    // served again.
    m_pos = m_end = 0;
    if (dst.size() < m_buf.size()) {
        m_end = m_src.detail_fread(m_buf);
        const std::size_t now = std::min(dst.size(), m_end);
        std::copy_n(m_buf.data(), now, dst.data());
        m_pos = now;
        dst = dst.subspan(now);
    }
    // Large reads go straight to the file; a short file fails here, with its own message.
    if (!dst.empty()) m_src.read(dst);
}

bool BufferedFile::Fill()
{
    const uint64_t size = vchBuf.size();
    const uint64_t pos = nSrcPos % size;
    const uint64_t to_end = size - pos;
    // After a far SetPos the whole ring may be unread; then there is no free room at all.
    const uint64_t held = (nSrcPos - m_read_pos) + nRewind;
    const uint64_t free_room = held >= size ? 0 : size - held;
    // One call fills at most up to the physical end of the ring. With size 10, nRewind 3, nSrcPos
    // 8 and m_read_pos 6, pos is 8, to_end 2 and free_room 5, so 2 bytes are read and the next
    // call starts at index 0.
    const uint64_t readNow = std::min(to_end, free_room);
    if (readNow == 0) return false;
    const std::size_t nBytes = m_src.detail_fread(Span<std::byte>{vchBuf}.subspan(pos, readNow));
    if (nBytes == 0) {
        throw StreamError(m_src.feof() ? "BufferedFile::Fill: end of file" : "BufferedFile::Fill: fread failed");
    }
    nSrcPos += nBytes;
    return true;
}

std::pair<std::byte*, std::size_t> BufferedFile::AdvanceStream(std::size_t length)
{
    Assert(m_read_pos <= nSrcPos);
    // Written as a subtraction because m_read_pos + length could overflow; the first test keeps
    // nReadLimit - length from going below zero.
    if (length > nReadLimit || m_read_pos > nReadLimit - length) throw StreamError("Attempt to position past buffer limit");
    // Nothing buffered: one attempt to read more (which throws at end of file).
    if (m_read_pos == nSrcPos && length > 0) Fill();

    const std::size_t buffer_offset = static_cast<std::size_t>(m_read_pos % vchBuf.size());
    const std::size_t buffer_available = static_cast<std::size_t>(vchBuf.size() - buffer_offset);
    const std::size_t bytes_until_source_pos = static_cast<std::size_t>(nSrcPos - m_read_pos);
    // May give less than asked, so callers loop. With a ring of 10, m_read_pos 8, nSrcPos 13 and
    // length 4, only the 2 bytes before the wrap are returned. The pointer is good until a later
    // Fill overwrites that part.
    const std::size_t advance = std::min({length, buffer_available, bytes_until_source_pos});
    m_read_pos += advance;
    return std::make_pair(&vchBuf[buffer_offset], advance);
}

void BufferedFile::read(Span<std::byte> dst)
{
    while (dst.size() > 0) {
        const auto [buffer_pointer, length] = AdvanceStream(dst.size());
        std::memcpy(dst.data(), buffer_pointer, length);
        dst = dst.subspan(length);
    }
}

void BufferedFile::SkipTo(uint64_t file_pos)
{
    Assert(file_pos >= m_read_pos);
    while (m_read_pos < file_pos) AdvanceStream(static_cast<std::size_t>(file_pos - m_read_pos));
}

bool BufferedFile::SetPos(uint64_t nPos)
{
    const std::size_t bufsize = vchBuf.size();
    // The first test guards the subtraction while less than one ring has been read. With a ring of
    // 10 and nSrcPos 25, the oldest position still held is 15.
    if (nSrcPos > bufsize && nPos < nSrcPos - bufsize) {
        // Rewinding too far: go back as far as the ring allows.
        m_read_pos = nSrcPos - bufsize;
        return false;
    }
    if (nPos > nSrcPos) {
        // Cannot go past what was read from the file.
        m_read_pos = nSrcPos;
        return false;
    }
    m_read_pos = nPos;
    return true;
}

bool BufferedFile::SetLimit(uint64_t nPos)
{
    if (nPos < m_read_pos) return false;
    nReadLimit = nPos;
    return true;
}

void BufferedFile::FindByte(std::byte byte, const std::function<bool()>& interrupted)
{
    std::size_t buf_offset = static_cast<std::size_t>(m_read_pos % vchBuf.size());
    while (true) {
        if (m_read_pos == nSrcPos) {
            if (interrupted && interrupted()) throw StreamError("BufferedFile::FindByte: interrupted");
            Fill();
        }
        // Searches one unbroken stretch: up to the ring's end or the last byte read, whichever
        // comes first.
        const std::size_t len = std::min<std::size_t>(vchBuf.size() - buf_offset, nSrcPos - m_read_pos);
        const auto it_start = vchBuf.begin() + buf_offset;
        const auto it_find = std::find(it_start, it_start + len, byte);
        const std::size_t inc = static_cast<std::size_t>(it_find - it_start);
        m_read_pos += inc;
        // A match lies strictly inside the stretch, so inc < len means found, and the byte itself
        // stays unread. Otherwise inc equals len and the search goes on after the stretch.
        if (inc < len) break;
        buf_offset += inc;
        if (buf_offset >= vchBuf.size()) buf_offset = 0;
    }
}

bool AutoFile::Commit()
{
    return m_file != nullptr && ::FileCommit(m_file);
}

bool AutoFile::Truncate(unsigned size)
{
    // m_position is left as it was, even if it now lies past the new end.
    return m_file != nullptr && ::TruncateFile(m_file, size);
}
