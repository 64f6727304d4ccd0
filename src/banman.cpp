/*
 * Keeps a map of banned subnets with end times, mirrors it to a file, and holds discouraged
 * addresses in a rolling filter beside it. Changes to the map set dirty under ban_lock, and
 * DumpBanlist later turns that flag into a file write. Expired bans are swept on load, before each
 * dump and when the list is fetched; the lookups check the end time themselves and so do not
 * depend on a sweep. Public methods release ban_lock before calling DumpBanlist, which takes both
 * mutexes itself.
 */
#include <banman.h>

#include <logging.h>
#include <node/interface_ui.h>
#include <util/overflow.h>
#include <util/time.h>
#include <util/translation.h>

#include <limits>
#include <mutex>

namespace {
int64_t ElapsedMillis(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}
} // namespace

BanMan::BanMan(fs::path ban_file, CClientUIInterface* client_interface, int64_t default_ban_time)
    : client_interface(client_interface), ban_db(std::move(ban_file)), default_ban_time(default_ban_time)
{
    LoadBanlist();
    // Writes only if the load left dirty set, through a failed read or a sweep that dropped
    // something.
    DumpBanlist();
}

BanMan::~BanMan() { DumpBanlist(); }

void BanMan::LoadBanlist()
{
    std::lock_guard<Mutex> file_lock(m_file_mutex);
    std::lock_guard<Mutex> lock(ban_lock);
    if (client_interface) client_interface->InitMessage(TranslatedText("Loading banlist…").translated);

    const auto start{std::chrono::steady_clock::now()};
    if (ban_db.Read(ban_map)) {
        SweepBanned();
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Loaded %d banned node addresses/subnets  %dms\n",
                           ban_map.size(), ElapsedMillis(start));
    } else {
        // A missing or broken list starts empty; the constructor's dump then rewrites the file.
        LogMessage(VLLog::Level::Info, "Recreating the banlist database\n");
        ban_map = {};
        dirty = true;
    }
}

void BanMan::DumpBanlist()
{
    // Held through the write as well, so two dumps cannot overlap and an older snapshot cannot
    // replace a newer one in the file.
    std::lock_guard<Mutex> file_lock(m_file_mutex);

    BanMap banmap;
    {
        std::lock_guard<Mutex> lock(ban_lock);
        SweepBanned();
        if (!dirty) return;
        banmap = ban_map;
        // Cleared in the same locked section as the copy: a ban added during the write sets it
        // again and is picked up by the next dump.
        dirty = false;
    }

    const auto start{std::chrono::steady_clock::now()};
    if (!ban_db.Write(banmap)) {
        std::lock_guard<Mutex> lock(ban_lock);
        dirty = true;
    }
    LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Flushed %d banned node addresses/subnets to disk  %dms\n",
                       banmap.size(), ElapsedMillis(start));
}

void BanMan::ClearBanned()
{
    {
        // The scope ends before DumpBanlist, which locks ban_lock again.
        std::lock_guard<Mutex> lock(ban_lock);
        ban_map.clear();
        dirty = true;
    }
    DumpBanlist(); // the file before the notification
    if (client_interface) client_interface->BannedListChanged();
}

bool BanMan::IsDiscouraged(const CNetAddr& net_addr)
{
    std::lock_guard<Mutex> lock(ban_lock);
    // The key must be built exactly as in Discourage, or the lookup misses.
    return discouraged_filter.contains(net_addr.GetAddrBytes());
}

bool BanMan::IsBanned(const CNetAddr& net_addr)
{
    const auto current_time{GetTime()};
    std::lock_guard<Mutex> lock(ban_lock);
    // Subnets can overlap, so an expired match does not end the search; a wider subnet further on
    // may still ban the address.
    for (const auto& it : ban_map) {
        const CSubNet& sub_net = it.first;
        const CBanEntry& ban_entry = it.second;
        if (current_time < ban_entry.banned_until && sub_net.Match(net_addr)) return true;
    }
    return false;
}

bool BanMan::IsBanned(const CSubNet& sub_net)
{
    const auto current_time{GetTime()};
    std::lock_guard<Mutex> lock(ban_lock);
    // Looks up the exact key only: a banned wider subnet that contains sub_net does not count
    // here.
    const auto i{ban_map.find(sub_net)};
    if (i != ban_map.end()) {
        const CBanEntry& ban_entry = (*i).second;
        if (current_time < ban_entry.banned_until) return true;
    }
    return false;
}

void BanMan::Ban(const CNetAddr& net_addr, int64_t ban_time_offset, bool since_unix_epoch)
{
    const CSubNet sub_net(net_addr);
    Ban(sub_net, ban_time_offset, since_unix_epoch);
}

void BanMan::Discourage(const CNetAddr& net_addr)
{
    std::lock_guard<Mutex> lock(ban_lock);
    discouraged_filter.insert(net_addr.GetAddrBytes());
}

void BanMan::Ban(const CSubNet& sub_net, int64_t ban_time_offset, bool since_unix_epoch)
{
    CBanEntry ban_entry(GetTime());

    int64_t normalized_ban_time_offset = ban_time_offset;
    bool normalized_since_unix_epoch = since_unix_epoch;
    // Resetting the flag matters: otherwise the default duration would be taken as an absolute
    // time just after the epoch.
    if (ban_time_offset <= 0) {
        normalized_ban_time_offset = default_ban_time;
        normalized_since_unix_epoch = false;
    }
    if (normalized_since_unix_epoch) {
        ban_entry.banned_until = normalized_ban_time_offset;
    } else {
        // Saturates: a duration up to the largest 64-bit value must not overflow the end time.
        const int64_t now = GetTime();
        ban_entry.banned_until = SaturatingAdd(now, normalized_ban_time_offset);
    }

    {
        std::lock_guard<Mutex> lock(ban_lock);
        // The subscript adds a default entry for a subnet not yet listed, so the comparison below
        // covers new and known subnets alike. With a stored end of 2000, a request ending at 1500
        // returns without a notification or a write.
        CBanEntry& stored = ban_map[sub_net];
        if (stored.banned_until >= ban_entry.banned_until) return; // never shortened
        stored = ban_entry;
        dirty = true;
    }
    if (client_interface) client_interface->BannedListChanged();

    // Bans reach the disk at once.
    DumpBanlist();
}

bool BanMan::Unban(const CNetAddr& net_addr)
{
    const CSubNet sub_net(net_addr);
    return Unban(sub_net);
}

bool BanMan::Unban(const CSubNet& sub_net)
{
    {
        std::lock_guard<Mutex> lock(ban_lock);
        // Returning here leaves dirty alone, so an unknown subnet causes neither a notification
        // nor a write.
        if (ban_map.erase(sub_net) == 0) return false;
        dirty = true;
    }
    if (client_interface) client_interface->BannedListChanged();
    DumpBanlist();
    return true;
}

void BanMan::GetBanned(BanMap& banmap)
{
    std::lock_guard<Mutex> lock(ban_lock);
    SweepBanned();
    banmap = ban_map;
}

void BanMan::SweepBanned()
{
    AssertLockHeld(ban_lock);
    const auto now{GetTime()};
    bool notify_ui = false;
    auto it = ban_map.begin();
    while (it != ban_map.end()) {
        // A copy, not a reference, since the log line below uses it after the map node is gone.
        const CSubNet sub_net{it->first};
        const CBanEntry& ban_entry{it->second};
        if (!sub_net.IsValid() || now > ban_entry.banned_until) {
            // The post-increment moves the iterator on before its node is erased.
            ban_map.erase(it++);
            dirty = true;
            notify_ui = true;
            LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Removed banned node address/subnet: %s\n",
                               sub_net.ToString());
        } else {
            ++it;
        }
    }
    // Still under ban_lock: see BannedListChanged.
    if (notify_ui && client_interface) client_interface->BannedListChanged();
}
