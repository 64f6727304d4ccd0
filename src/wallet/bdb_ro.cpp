/*
 * Reads a Berkeley DB btree file straight from its pages into one in-memory map and serves
 * lookups, prefix cursors and file backups from it. Open checks the outer meta page, the file size
 * and the page LSNs, then follows the one subdatabase named "main" to its own meta page and walks
 * that tree from the root. The page reader decodes each page, refuses to load one twice and must
 * be given the page size and last page before it loads any. Pairs gather in a local map that
 * replaces the member once the walk ends, so a throw leaves the old records in place.
 */
#include <wallet/bdb_ro.h>

#include <logging.h>
#include <streams.h>
#include <tinyformat.h>
#include <util/translation.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <variant>
#include <vector>

namespace wallet {
namespace {
constexpr uint32_t BTREE_MAGIC = 0x00053162;
constexpr uint32_t BTREE_MAGIC_SWAPPED = 0x62310500;
constexpr uint32_t BTREE_VERSION = 9;
constexpr uint32_t SUBDATABASES = 0x20;
// Equal to the smallest page size ReadMeta accepts, so a meta page can be read before its page
// size is known.
constexpr size_t META_SIZE = 512;
// Length of the header on non-meta pages. The item index starts here on leaf and internal pages,
// the data on overflow pages.
constexpr size_t HEADER_SIZE = 26;

enum PageType : uint8_t {
    INTERNAL = 3,
    LEAF = 5,
    OVERFLOW = 7,
    BTREE_META = 9,
};

enum RecordType : uint8_t {
    KEYDATA = 1,
    OVERFLOW_DATA = 3,
};
// High bit of an item's type byte, set beside the record type: 0x81 is a deleted KEYDATA item.
constexpr uint8_t DELETED = 0x80;

// Assembles the value from bytes in little-endian order, whatever the host's own order. The bytes
// 34 12 give 0x1234, or 0x3412 with swap set.
uint16_t Read16(const std::byte* p, bool swap)
{
    const uint16_t v = static_cast<uint16_t>(std::to_integer<uint16_t>(p[0]) | (std::to_integer<uint16_t>(p[1]) << 8));
    return swap ? static_cast<uint16_t>((v >> 8) | (v << 8)) : v;
}

uint32_t Read32(const std::byte* p, bool swap)
{
    const uint32_t v = std::to_integer<uint32_t>(p[0]) | (std::to_integer<uint32_t>(p[1]) << 8) |
                       (std::to_integer<uint32_t>(p[2]) << 16) | (std::to_integer<uint32_t>(p[3]) << 24);
    return swap ? __builtin_bswap32(v) : v;
}

// The fields of a meta page, already in host order. The swap flag found here has to be passed on
// to every later read of pages belonging to that database.
struct MetaPage {
    bool swap{false};
    uint32_t lsn_file, lsn_offset, page_num, magic, version, page_size;
    uint8_t encrypt_alg, type;
    uint32_t last_page, flags, root;
};

// The header fields of a non-meta page. For an overflow page hf_offset is the number of data bytes
// it holds and next_page is the rest of the chain.
struct PageHeader {
    uint32_t page_num, next_page;
    uint16_t entries, hf_offset;
    uint8_t level, type;
};

/** A leaf item of the loaded page: its bytes there, or the first page of its overflow chain. */
struct Item {
    bool deleted;
    bool overflow;
    size_t at;
    uint32_t length_or_page;
};

/** Reads whole pages of a file through one reused buffer; every page and item position is
 *  checked against the page before it is used, so a hostile file cannot make the reader
 *  look outside a page, and every page is met at most once per walk. */
class Reader
{
public:
    explicit Reader(AutoFile& file) : m_file{file} {}

    // Reads into its own buffer, so the loaded page survives. It neither checks page_num against
    // the last page nor marks it visited; callers do both.
    MetaPage ReadMeta(uint32_t page_num, uint32_t page_size)
    {
        std::vector<std::byte> buf(META_SIZE);
        // Widened to 64 bits before the multiplication, because page number times page size can
        // exceed 32 bits.
        m_file.seek(int64_t{page_num} * page_size, SEEK_SET);
        m_file.read(buf);
        MetaPage m;
        // The magic is read unswapped first to learn the byte order, then read again below with
        // the right one, so a single comparison with BTREE_MAGIC serves both orders.
        m.magic = Read32(&buf[12], false);
        m.swap = m.magic == BTREE_MAGIC_SWAPPED;
        const bool s = m.swap;
        m.lsn_file = Read32(&buf[0], s);
        m.lsn_offset = Read32(&buf[4], s);
        m.page_num = Read32(&buf[8], s);
        m.magic = Read32(&buf[12], s);
        m.version = Read32(&buf[16], s);
        m.page_size = Read32(&buf[20], s);
        m.encrypt_alg = std::to_integer<uint8_t>(buf[24]);
        m.type = std::to_integer<uint8_t>(buf[25]);
        m.last_page = Read32(&buf[32], s);
        m.flags = Read32(&buf[48], s);
        m.root = Read32(&buf[88], s);
        if (m.page_num != page_num) throw std::runtime_error("Meta page number mismatch");
        if (m.magic != BTREE_MAGIC) throw std::runtime_error("Not a BDB file");
        if (m.version != BTREE_VERSION) throw std::runtime_error("Unsupported BDB data file version number");
        // A power of two has a single bit set, so ANDing it with itself minus one gives 0: 4096 &
        // 4095 is 0, while 5000 & 4999 is not. The lower bound also rules out zero, by which Open
        // divides.
        if (m.page_size < 512 || m.page_size > 65536 || (m.page_size & (m.page_size - 1)) != 0) throw std::runtime_error("Bad page size");
        if (m.type != BTREE_META) throw std::runtime_error("Unexpected page type, should be 9 (BTree Metadata)");
        if (m.flags != SUBDATABASES) throw std::runtime_error("Unexpected database flags, should only be 0x20 (subdatabases)");
        return m;
    }

    // Must run before LoadPage or MarkVisited, which rely on these limits. Pages count from 0, so
    // a last page of 3 needs four marks.
    void SetGeometry(uint32_t page_size, uint32_t last_page)
    {
        m_page_size = page_size;
        m_last_page = last_page;
        m_visited.assign(size_t{last_page} + 1, false);
    }

    /** Loads page p whole (pages up to the last one lie inside the file) and reads its header. */
    PageHeader LoadPage(uint32_t p, bool swap) { return LoadPage(p, swap, m_page); }

    PageHeader LoadPage(uint32_t p, bool swap, std::vector<std::byte>& page)
    {
        // The range check has to come before the lookup in m_visited, which has no entry past the
        // last page.
        if (p > m_last_page) throw std::runtime_error("Page number is greater than database last page");
        if (m_visited[p]) throw std::runtime_error(strprintf("Page %u visited twice", p));
        // Marked before reading, so a child or chain link that leads back to this page throws
        // instead of looping for ever.
        m_visited[p] = true;
        // The item readers work on m_page and decode it with m_swap, so the flag changes only
        // together with that buffer.
        if (&page == &m_page) m_swap = swap;
        page.resize(m_page_size);
        m_file.seek(int64_t{p} * m_page_size, SEEK_SET);
        m_file.read(page);
        PageHeader h;
        h.page_num = Read32(&page[8], swap);
        h.next_page = Read32(&page[16], swap);
        h.entries = Read16(&page[20], swap);
        h.hf_offset = Read16(&page[22], swap);
        h.level = std::to_integer<uint8_t>(page[24]);
        h.type = std::to_integer<uint8_t>(page[25]);
        if (h.page_num != p) throw std::runtime_error("Page number mismatch");
        // Level 0 belongs to overflow pages and to no other type; either one without the other is
        // refused.
        if ((h.level == 0) != (h.type == OVERFLOW)) throw std::runtime_error("Bad btree level");
        return h;
    }

    /** Checks every item of the loaded leaf page from its header before any data is read:
     *  each lies inside the page and together they fit in it. */
    void CheckLeaf(const PageHeader& h) const
    {
        const char* const err = "Data record position not in page";
        size_t used = CheckIndex(h, err);
        for (size_t i = 0; i < h.entries; ++i) {
            const Item item = ItemOf(i, err);
            // An overflow item takes a fixed 12 bytes; a plain one takes its 3-byte header plus
            // its data, so a 4-byte value counts as 7.
            const size_t size = item.overflow ? 12 : 3 + size_t{item.length_or_page};
            // The running total matters as well as each item's bounds: many index entries could
            // name the same bytes, and one page would then yield far more data than it holds.
            used += size;
            if (item.at + size > m_page_size || used > m_page_size) throw std::runtime_error(err);
        }
    }

    /** Item i of the loaded leaf page (checked by CheckLeaf). */
    Item ItemOf(size_t i, const char* err = "Data record position not in page") const
    {
        const size_t at = ItemAt(i, err);
        // ItemAt has made sure that three bytes are present here: two of length and one of type.
        const uint16_t len = Read16(&m_page[at], m_swap);
        const uint8_t type_byte = std::to_integer<uint8_t>(m_page[at + 2]);
        const bool deleted = (type_byte & DELETED) != 0;
        switch (type_byte & ~DELETED) {
        case KEYDATA:
            return Item{deleted, false, at, len};
        case OVERFLOW_DATA:
            // ItemAt vouches for the first 3 bytes only, and the chain's page number lies at
            // offset 4.
            if (at + 12 > m_page_size) throw std::runtime_error(err);
            return Item{deleted, true, at, Read32(&m_page[at + 4], m_swap)};
        default:
            throw std::runtime_error("Unknown record type in records page");
        }
    }

    /** The bytes of a key/data item of the loaded page. */
    Span<const std::byte> DataOf(const Item& item) const { return Span<const std::byte>{m_page}.subspan(item.at + 3, item.length_or_page); }

    /** The child pages of the loaded internal page that are not deleted, in index order. */
    std::vector<uint32_t> Children(const PageHeader& h)
    {
        const char* const err = "Internal record position not in page";
        std::vector<uint32_t> children;
        size_t used = CheckIndex(h, err);
        for (size_t i = 0; i < h.entries; ++i) {
            const size_t at = ItemAt(i, err);
            const uint16_t len = Read16(&m_page[at], m_swap);
            const uint8_t type_byte = std::to_integer<uint8_t>(m_page[at + 2]);
            if ((type_byte & ~DELETED) != KEYDATA) throw std::runtime_error("Unknown record type in internal page");
            // An internal item is 12 fixed bytes, with the child's page number at offset 4,
            // followed by len bytes of key. The key is measured but not used, as the walk visits
            // every child.
            used += 12 + size_t{len};
            if (at + 12 + len > m_page_size || used > m_page_size) throw std::runtime_error(err);
            if (!(type_byte & DELETED)) children.push_back(Read32(&m_page[at + 4], m_swap));
        }
        return children;
    }

    /** Appends the data of an overflow chain, read through a buffer of its own so that the
     *  leaf page stays loaded. */
    void AppendChain(uint32_t p, bool swap, SerializeData& out)
    {
        while (p != 0) {
            const PageHeader h = LoadPage(p, swap, m_overflow);
            if (h.type != OVERFLOW) throw std::runtime_error("Bad overflow record page type");
            if (HEADER_SIZE + size_t{h.hf_offset} > m_page_size) throw std::runtime_error("Data record position not in page");
            out.insert(out.end(), m_overflow.begin() + HEADER_SIZE, m_overflow.begin() + HEADER_SIZE + h.hf_offset);
            p = h.next_page;
        }
    }

    // For the meta pages, which ReadMeta reads without marking. Once marked, no tree or chain can
    // lead into them.
    void MarkVisited(uint32_t p)
    {
        if (p <= m_last_page) m_visited[p] = true;
    }

private:
    /** The index must fit in the page; returns the bytes it and the header take. */
    size_t CheckIndex(const PageHeader& h, const char* err) const
    {
        const size_t end = HEADER_SIZE + 2 * size_t{h.entries};
        if (end > m_page_size) throw std::runtime_error(err);
        return end;
    }

    /** The position of item i: after the index entry that names it, with its 3-byte header inside the page. */
    size_t ItemAt(size_t i, const char* err) const
    {
        const size_t at = Read16(&m_page[HEADER_SIZE + 2 * i], m_swap);
        // Item 0 may start at 28 at the earliest, item 1 at 30. The caller must have run
        // CheckIndex first, so that the entry read above is itself inside the page.
        if (at < HEADER_SIZE + 2 * (i + 1) || at + 3 > m_page_size) throw std::runtime_error(err);
        return at;
    }

    AutoFile& m_file;
    uint32_t m_page_size{0};
    uint32_t m_last_page{0};
    bool m_swap{false};
    std::vector<std::byte> m_page;
    std::vector<std::byte> m_overflow;
    // One mark per page, shared by leaf, internal and overflow pages, which also bounds the whole
    // walk by the number of pages in the file.
    std::vector<bool> m_visited;
};
} // namespace

BerkeleyRODatabase::BerkeleyRODatabase(const fs::path& filepath, bool open) : m_data_file{filepath}
{
    if (open) Open();
}

void BerkeleyRODatabase::Open()
{
    AutoFile file{fsbridge::fopen(m_data_file, "rb")};
    if (file.IsNull()) throw std::runtime_error("BerkeleyRODatabase: Failed to open database file");
    Reader reader{file};

    // The page size is still unknown, but page 0 starts at offset 0 whatever it is.
    const MetaPage outer = reader.ReadMeta(0, 0);
    const uint32_t page_size = outer.page_size;
    file.seek(0, SEEK_END);
    const int64_t size = file.tell();
    // A file of 2048 bytes with 512-byte pages must name 3 as its last page.
    if (outer.last_page != static_cast<uint32_t>(size / page_size - 1)) throw std::runtime_error("Last page number could not fit in file");
    if (outer.encrypt_alg != 0) throw std::runtime_error("BDB builtin encryption is not supported");

    for (uint32_t i = 0; i < outer.last_page; ++i) {
        std::byte lsn[8];
        file.seek(int64_t{i} * page_size, SEEK_SET);
        file.read(lsn);
        // The first eight bytes of a page are its LSN; only file 0, offset 1 is accepted.
        if (Read32(&lsn[0], outer.swap) != 0 || Read32(&lsn[4], outer.swap) != 1) {
            throw std::runtime_error("LSNs are not reset, this database is not completely flushed. Please reopen then close the database with a version that has BDB support");
        }
    }

    // Only now is the last page known to lie inside the file (a file shorter than one page
    // passes the count as -1 but fails the loop above at its second page).
    reader.SetGeometry(page_size, outer.last_page);
    reader.MarkVisited(0);
    const PageHeader outer_root = reader.LoadPage(outer.root, outer.swap);
    if (outer_root.type != LEAF) throw std::runtime_error("Unexpected outer database root page type");
    if (outer_root.entries != 2) throw std::runtime_error("Unexpected number of entries in outer database root page");
    reader.CheckLeaf(outer_root);
    const Item name = reader.ItemOf(0);
    static constexpr std::string_view MAIN{"main"};
    // The length is compared first, so memcmp reads no more than the item holds.
    if (name.overflow || name.length_or_page != MAIN.size() || std::memcmp(reader.DataOf(name).data(), MAIN.data(), MAIN.size()) != 0) {
        throw std::runtime_error("Subdatabase has an unexpected name");
    }
    const Item number = reader.ItemOf(1);
    if (number.overflow || number.length_or_page != 4) throw std::runtime_error("Subdatabase page number has unexpected length");
    // Big-endian whatever the file's byte order.
    const uint32_t inner_page = Read32(reader.DataOf(number).data(), true);
    // Needed here because ReadMeta would seek to any page number it is given.
    if (inner_page > outer.last_page) throw std::runtime_error("Page number is greater than database last page");

    const MetaPage inner = reader.ReadMeta(inner_page, page_size);
    if (inner.page_size != page_size) throw std::runtime_error("Unexpected page size");
    if (inner.last_page > outer.last_page) throw std::runtime_error("Subdatabase last page is greater than database last page");
    if (inner.encrypt_alg != 0) throw std::runtime_error("BDB builtin encryption is not supported");
    reader.MarkVisited(inner_page);

    RecordMap records;
    // An explicit stack instead of recursion, so a deep tree costs no call depth. The last child
    // pushed is walked first: children 4, 7 and 9 are visited as 9, 7, 4.
    std::vector<uint32_t> stack{inner.root};
    while (!stack.empty()) {
        const uint32_t p = stack.back();
        stack.pop_back();
        const PageHeader h = reader.LoadPage(p, inner.swap);
        if (h.type == INTERNAL) {
            for (const uint32_t child : reader.Children(h)) stack.push_back(child);
        } else if (h.type == LEAF) {
            // Items alternate between key and value, so a leaf must hold an even number.
            if (h.entries % 2 != 0) throw std::runtime_error("Records page has odd number of records");
            reader.CheckLeaf(h);
            bool expect_key = true;
            SerializeData key;
            for (size_t i = 0; i < h.entries; ++i) {
                const Item item = reader.ItemOf(i);
                // Skipped without turning expect_key: with items 0 and 1 deleted, item 2 is still
                // taken as a key. The overflow chain of a deleted item is not read either.
                if (item.deleted) continue;
                SerializeData part;
                if (item.overflow) {
                    reader.AppendChain(item.length_or_page, inner.swap, part);
                } else {
                    const auto data = reader.DataOf(item);
                    part.assign(data.begin(), data.end());
                }
                if (expect_key) {
                    key = std::move(part);
                } else {
                    // The first pair met for a key wins.
                    records.emplace(std::move(key), std::move(part));
                    // A moved-from vector has unspecified content, so it is emptied before it is
                    // used again.
                    key.clear();
                }
                expect_key = !expect_key;
            }
        } else {
            throw std::runtime_error("Unexpected page type");
        }
    }
    m_record_map = std::move(records);
}

// The batch keeps a reference to this database, which must outlive it. The flag is ignored, as
// there is nothing to flush.
std::unique_ptr<DatabaseBatch> BerkeleyRODatabase::MakeBatch(bool)
{
    return std::make_unique<BerkeleyROBatch>(*this);
}

// Copies the file on disk, not the parsed map, so it works without Open having run.
bool BerkeleyRODatabase::Backup(const std::string& dest, std::string& reason) const
{
    fs::path dst = fs::PathFromString(dest);
    if (fs::is_directory(dst)) dst = BDBDataFile(dst);
    return CopyDatabaseFile(m_data_file, fs::PathToString(m_data_file), dst, reason);
}

// On ABSENT the caller's value is left as it was.
DatabaseRead BerkeleyROBatch::ReadKey(DataStream&& key, DataStream& value)
{
    const auto it = m_database.m_record_map.find(SerializeData{key.begin(), key.end()});
    if (it == m_database.m_record_map.end()) return DatabaseRead::ABSENT;
    value.clear();
    value.write(it->second);
    return DatabaseRead::FOUND;
}

DatabaseRead BerkeleyROBatch::HasKey(DataStream&& key)
{
    return m_database.m_record_map.find(SerializeData{key.begin(), key.end()}) != m_database.m_record_map.end() ? DatabaseRead::FOUND : DatabaseRead::ABSENT;
}

std::unique_ptr<DatabaseCursor> BerkeleyROBatch::GetNewPrefixCursor(Span<const std::byte> prefix)
{
    return std::make_unique<BerkeleyROCursor>(m_database, prefix);
}

// An empty prefix selects every record. The iterators point into the database's map, so the
// database must outlive the cursor, and Open must not replace the map while a cursor is in use.
BerkeleyROCursor::BerkeleyROCursor(const BerkeleyRODatabase& database, Span<const std::byte> prefix)
{
    std::tie(m_cursor, m_cursor_end) = database.m_record_map.equal_range(BytePrefix{prefix});
}

DatabaseCursor::Status BerkeleyROCursor::Next(DataStream& key, DataStream& value)
{
    // At the end key and value stay untouched, and further calls keep answering DONE.
    if (m_cursor == m_cursor_end) return Status::DONE;
    key.clear();
    value.clear();
    key.write(m_cursor->first);
    value.write(m_cursor->second);
    ++m_cursor;
    return Status::MORE;
}

// The constructor opens the file by default, so every fault Open throws arrives here and becomes a
// null result with status and error set. On success error is not written.
std::unique_ptr<BerkeleyRODatabase> MakeBerkeleyRODatabase(const fs::path& path, const DatabaseOptions&, DatabaseStatus& status, bilingual_str& error)
{
    try {
        auto db = std::make_unique<BerkeleyRODatabase>(BDBDataFile(path));
        status = DatabaseStatus::SUCCESS;
        return db;
    } catch (const std::runtime_error& e) {
        // Both texts: a caller that shows the translated one must not show nothing.
        error = UntranslatedText(e.what());
        status = DatabaseStatus::FAILED_LOAD;
        return nullptr;
    }
}
} // namespace wallet
