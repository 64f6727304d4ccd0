/*
 * Converts a ban map to a JSON array and back. When writing, each entry builds its own object and
 * the map key is then added as the address; when reading, the same members are taken apart again
 * and fill the caller's map entry by entry. Both directions share the two key constants, so
 * changing one alters the stored format for writer and reader alike.
 */
#include <net_types.h>

#include <logging.h>
#include <netaddress.h>
#include <netbase.h>
#include <univalue/univalue.h>

static const char* BANMAN_JSON_VERSION_KEY{"version"};

CBanEntry::CBanEntry(const UniValue& json)
    : version(json[BANMAN_JSON_VERSION_KEY].getInt<int>()),
      ban_created(json["ban_created"].getInt<int64_t>()),
      banned_until(json["banned_until"].getInt<int64_t>())
{
}

UniValue CBanEntry::ToJson() const
{
    UniValue json(UniValue::VType::Object);
    json.pushKV(BANMAN_JSON_VERSION_KEY, version);
    json.pushKV("ban_created", ban_created);
    json.pushKV("banned_until", banned_until);
    return json;
}

static const char* BANMAN_JSON_ADDR_KEY = "address";

UniValue BanMapToJson(const banmap_t& bans)
{
    UniValue bans_json(UniValue::VType::Array);
    for (const auto& [subnet, ban_entry] : bans) {
        UniValue j = ban_entry.ToJson();
        j.pushKV(BANMAN_JSON_ADDR_KEY, subnet.ToString());
        bans_json.push_back(std::move(j));
    }
    return bans_json;
}

size_t BanMapFromJson(const UniValue& bans_json, banmap_t& bans)
{
    size_t dropped{0};
    size_t position{0};
    // get_array() runs outside the try, so a value that is no array throws to the caller before
    // the map is touched.
    for (const auto& ban_entry_json : bans_json.get_array().getValues()) {
        ++position;
        // One damaged entry costs that entry alone, never the bans around it.
        try {
            // The version is checked first, as the other members are only understood for the
            // current one.
            const int version{ban_entry_json[BANMAN_JSON_VERSION_KEY].getInt<int>()};
            if (version != CBanEntry::CURRENT_VERSION) {
                LogMessage(VLLog::Level::Info, "Dropping entry with unknown version (%s) from ban list\n", version);
                ++dropped;
                continue;
            }
            const auto& subnet_str = ban_entry_json[BANMAN_JSON_ADDR_KEY].get_str();
            const CSubNet subnet{LookupSubNet(subnet_str)};
            if (!subnet.IsValid()) {
                LogMessage(VLLog::Level::Info, "Dropping entry with unparseable address or subnet (%s) from ban list\n", subnet_str);
                ++dropped;
                continue;
            }
            // The entry is built before the map changes, so a bad timestamp throws without leaving
            // a half-read ban.
            bans.insert_or_assign(subnet, CBanEntry{ban_entry_json});
        } catch (const std::runtime_error& e) {
            LogMessage(VLLog::Level::Info, "Dropping malformed entry %u from ban list: %s\n", position, e.what());
            ++dropped;
        }
    }
    return dropped;
}
