#ifndef VORLENT_NET_TYPES_H
#define VORLENT_NET_TYPES_H

// Ban entries and the JSON form of a whole ban map, as the ban list file stores it.

#include <cstdint>
#include <cstddef>
#include <map>

class CSubNet;
class UniValue;

class CBanEntry
{
public:
    static constexpr int CURRENT_VERSION{1};
    int version{CBanEntry::CURRENT_VERSION};
    int64_t ban_created{0};
    int64_t banned_until{0};

    CBanEntry() = default;
    explicit CBanEntry(int64_t ban_created_in) : ban_created{ban_created_in} {}

    /** Reads "version", "ban_created" and "banned_until"; throws when one is missing or not
     *  an integer of its width. */
    explicit CBanEntry(const UniValue& json);

    /** "version", "ban_created", "banned_until", in this order. */
    UniValue ToJson() const;
};

using banmap_t = std::map<CSubNet, CBanEntry>;
/** The bans in force, by subnet in subnet order. */
using BanMap = banmap_t;

/** One object per entry, in map order, each with "address" appended last. */
UniValue BanMapToJson(const banmap_t& bans);

/** Adds the entries of the array to the map; a later entry of an equal subnet replaces the
 *  earlier one. An entry of another version, with an unparseable address or of the wrong shape
 *  (not an object, a member missing or of the wrong type) is dropped with a log line, and the
 *  others load. Returns the number dropped. Throws only when bans_json is not an array. */
size_t BanMapFromJson(const UniValue& bans_json, banmap_t& bans);

#endif // VORLENT_NET_TYPES_H
