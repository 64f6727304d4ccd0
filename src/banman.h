#ifndef VORLENT_BANMAN_H
#define VORLENT_BANMAN_H

// Which peers the node refuses: bans of subnets until a stored end time, kept in the ban list
// file, and discouraged addresses, remembered in memory only. Every operation may be called
// from any thread.

#include <addrdb.h>
#include <common/bloom.h>
#include <net_types.h>
#include <netaddress.h>
#include <sync.h>
#include <util/fs.h>

#include <chrono>
#include <cstdint>
#include <memory>

/** Duration of a ban given without a positive one, when -bantime is not set. */
static constexpr unsigned int DEFAULT_MISBEHAVING_BANTIME = 60 * 60 * 24; // 24 hours

/** How often the start-up code has DumpBanlist run. */
static constexpr std::chrono::minutes DUMP_BANS_INTERVAL{15};

class CClientUIInterface;

class BanMan
{
public:
    /** Loads the list from ban_file + ".json" and writes it back at once when the load failed
     *  or expired entries were dropped. client_interface may be null. */
    BanMan(fs::path ban_file, CClientUIInterface* client_interface, int64_t default_ban_time);
    /** Writes pending changes. */
    ~BanMan();

    /** A duration of 0 or less means the default duration from now, even when absolute. A ban
     *  is never shortened. */
    void Ban(const CNetAddr& net_addr, int64_t ban_time_offset = 0, bool since_unix_epoch = false);
    void Ban(const CSubNet& sub_net, int64_t ban_time_offset = 0, bool since_unix_epoch = false);
    void Discourage(const CNetAddr& net_addr);
    void ClearBanned();

    /** In a subnet whose ban is in force. */
    bool IsBanned(const CNetAddr& net_addr);
    /** Exactly this subnet is banned and the ban is in force. */
    bool IsBanned(const CSubNet& sub_net);
    /** Possibly with false positives, never a false negative for a recent entry. */
    bool IsDiscouraged(const CNetAddr& net_addr);

    /** Removes exactly this subnet's ban; false when there was none. */
    bool Unban(const CNetAddr& net_addr);
    bool Unban(const CSubNet& sub_net);
    /** The bans in force, after dropping expired ones. */
    void GetBanned(BanMap& banmap);
    /** Writes the list if it changed; a failed write is retried by the next dump. */
    void DumpBanlist() LOCKS_EXCLUDED(m_file_mutex, ban_lock);

private:
    void LoadBanlist() LOCKS_EXCLUDED(m_file_mutex, ban_lock);
    /** Drops expired and invalid bans; notifies once, under ban_lock, when it dropped any. */
    void SweepBanned() EXCLUSIVE_LOCKS_REQUIRED(ban_lock);

    /** Serialises reads and writes of the ban list file; taken before ban_lock, never while
     *  holding it, so that the slow write runs outside ban_lock. */
    Mutex m_file_mutex;
    Mutex ban_lock;
    BanMap ban_map GUARDED_BY(ban_lock);
    bool dirty GUARDED_BY(ban_lock){false};
    CClientUIInterface* client_interface = nullptr;
    CBanDB ban_db GUARDED_BY(m_file_mutex);
    const int64_t default_ban_time;
    CRollingBloomFilter discouraged_filter GUARDED_BY(ban_lock){50000, 0.000001};
};

#endif // VORLENT_BANMAN_H
