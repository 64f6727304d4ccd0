#ifndef VORLENT_INDEX_DB_KEY_H
#define VORLENT_INDEX_DB_KEY_H

#include <crypto/common.h>
#include <dbwrapper.h>
#include <logging.h>
#include <span.h>
#include <uint256.h>

#include <ios>
#include <string>
#include <utility>

/* The keys the filter and statistics indexes share: 't' + height (32-bit big-endian, so
 * that the key order is the height order) for the blocks of the index's chain, and
 * 's' + block hash for blocks a rewind took off it. */
namespace index_util {

constexpr uint8_t DB_BLOCK_HASH{'s'};
constexpr uint8_t DB_BLOCK_HEIGHT{'t'};

/** `Tag::HEIGHT_KEY_ERROR` is the text of a key whose first byte is not 't'. */
template <typename Tag>
struct DBHeightKey {
    int height{0};

    explicit DBHeightKey(int height_in) : height(height_in) {}

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        unsigned char buf[5];
        buf[0] = DB_BLOCK_HEIGHT;
        WriteBE32(buf + 1, static_cast<uint32_t>(height));
        s.write(std::as_bytes(Span<const unsigned char>{buf}));
    }

    template <typename Stream>
    void Unserialize(Stream& s)
    {
        unsigned char buf[5];
        s.read(std::as_writable_bytes(Span<unsigned char>{buf}));
        if (buf[0] != DB_BLOCK_HEIGHT) throw std::ios_base::failure(Tag::HEIGHT_KEY_ERROR);
        height = static_cast<int>(ReadBE32(buf + 1));
    }
};

struct DBHashKey {
    uint256 hash;

    explicit DBHashKey(const uint256& hash_in) : hash(hash_in) {}

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        s << DB_BLOCK_HASH << hash;
    }
};

/** Adds a hash entry to the batch for each height entry (block hash, Value) from
 *  start_height to stop_height; false (logged) at a missing, foreign or undecodable one. */
template <typename Tag, typename Value>
bool CopyHeightIndexToHashIndex(CDBIterator& db_it, CDBBatch& batch, const std::string& index_name, int start_height, int stop_height)
{
    DBHeightKey<Tag> key(start_height);
    db_it.Seek(key);
    for (int height = start_height; height <= stop_height; ++height) {
        if (!db_it.Valid() || !db_it.GetKey(key) || key.height != height) {
            LogMessage(VLLog::Level::Error, "%s: unexpected key in %s: expected (%c, %d)\n", "CopyHeightIndexToHashIndex", index_name,
                       DB_BLOCK_HEIGHT, height);
            return false;
        }
        std::pair<uint256, Value> value;
        if (!db_it.GetValue(value)) {
            LogMessage(VLLog::Level::Error, "%s: unable to read value in %s at key (%c, %d)\n", "CopyHeightIndexToHashIndex", index_name,
                       DB_BLOCK_HEIGHT, height);
            return false;
        }
        batch.Write(DBHashKey(value.first), std::move(value.second));
        db_it.Next();
    }
    return true;
}

} // namespace index_util

#endif // VORLENT_INDEX_DB_KEY_H
