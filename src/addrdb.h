#ifndef VORLENT_ADDRDB_H
#define VORLENT_ADDRDB_H

// The files that carry peer addresses and bans across restarts: peers.dat and anchors.dat
// (the network magic, a body, a double SHA-256 checksum; replaced through a temporary file)
// and banlist.json.

#include <net_types.h>
#include <util/fs.h>
#include <util/result.h>

#include <exception>
#include <memory>
#include <vector>

class AddrMan;
class ArgsManager;
class CAddress;
class NetGroupManager;

/** The file could not be opened for reading: missing or unreadable. */
class DbNotFoundError : public std::exception
{
public:
    using std::exception::exception;
};

/** Replaces peers.dat in the network's data directory; false (old file kept) on failure. */
bool DumpPeerAddresses(const ArgsManager& args, const AddrMan& addr);

/** The address manager from peers.dat: a fresh one (and file) when the file is missing or of a
 *  newer format, which is then moved to peers.dat.bak; an error message for a corrupt file,
 *  which is left as it is. */
util::Result<std::unique_ptr<AddrMan>> LoadAddrman(const NetGroupManager& netgroupman, const ArgsManager& args);

/** Writes the anchors; failures are only logged. */
void DumpAnchors(const fs::path& anchors_db_path, const std::vector<CAddress>& anchors);

/** The anchors of the last stop, empty on any problem; the file is removed in every case, so
 *  that anchors serve one start only. */
std::vector<CAddress> ReadAnchors(const fs::path& anchors_db_path);

/** Replaces that peers.dat; false (old file kept) on failure. */
bool DumpPeerAddresses(const fs::path& peers_dat_path, const AddrMan& addr);

/** The ban list file: base path + ".json", and the legacy base path + ".dat" that is only
 *  reported. No lock of its own: the ban manager serialises its calls. */
class CBanDB
{
private:
    /** The old binary list; only its existence is checked. */
    const fs::path m_banlist_dat;
    const fs::path m_banlist_json;

public:
    explicit CBanDB(fs::path ban_list_path);
    /** Replaces the file durably; false, with the old file untouched, on failure. */
    bool Write(const BanMap& banSet);
    /** Adds the stored bans to the map; false when there is no list or it cannot be read, and
     *  then the map may hold a part of them and is to be discarded. */
    bool Read(BanMap& banSet);
};

#endif // VORLENT_ADDRDB_H
