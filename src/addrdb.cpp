#include <addrdb.h>

#include <addrdb_verifier.h>
#include <addrman.h>
#include <chainparams.h>
#include <clientversion.h>
#include <common/args.h>
#include <common/settings.h>
#include <hash.h>
#include <logging.h>
#include <logging/timer.h>
#include <netgroup.h>
#include <protocol.h>
#include <random.h>
#include <streams.h>
#include <tinyformat.h>
#include <univalue/univalue.h>
#include <util/fs_helpers.h>
#include <util/replace_file.h>
#include <util/translation.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

namespace {

/** Draws of a fresh temporary name before a write gives up: a name is taken only when two
 *  writes overlap or a crash left one behind, so a few draws find a free one. */
constexpr int TEMP_NAME_DRAWS{8};

/** Removes a file this code made; a failure changes no result and is reported as one line. */
void RemoveOwnFile(const fs::path& path)
{
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) LogMessage(VLLog::Level::Error, "Failed to remove %s: %s\n", fs::PathToString(path), ec.message());
}

/** The whole file in memory: the magic and the body, then the hash of both (not hashed itself). */
template <typename Data>
bool SerializeDB(DataStream& stream, const Data& data)
{
    try {
        stream << Params().MessageStart() << data;
        HashWriter hasher;
        hasher.write(stream);
        stream << hasher.GetHash();
    } catch (const std::exception& e) {
        LogMessage(VLLog::Level::Error, "%s: Serialize or I/O error - %s\n", __func__, e.what());
        return false;
    }
    return true;
}

template <typename Data>
bool SerializeFileDB(const std::string& prefix, const fs::path& path, const Data& data)
{
    // The whole file is made in memory first: serialising the address manager holds its lock,
    // and the peers that wait for it must not wait for the disk too.
    DataStream bytes;
    if (!SerializeDB(bytes, data)) return false;

    // The temporary file sits beside the final one (the network's data directory), so that the
    // rename stays on one file system. It is created exclusively: two overlapping writes that
    // drew the same name would otherwise interleave in one file, and a name someone else holds
    // is never written to or removed.
    FastRandomContext rng;
    fs::path pathTmp;
    std::optional<util::ReplaceError> error;
    util::ReplaceOptions exclusive;
    exclusive.exclusive = true;
    for (int draw = 0; draw < TEMP_NAME_DRAWS; ++draw) {
        const uint16_t randv = rng.RandomFull<uint16_t>();
        pathTmp = path.parent_path() / fs::PathFromString(strprintf("%s.%04x", prefix, randv));
        error = util::ReplaceFile(path, pathTmp, bytes, exclusive);
        if (!error || error->step != util::ReplaceStep::Open || error->error != EEXIST) break;
    }
    if (!error) return true;
    switch (error->step) {
    case util::ReplaceStep::Open:
        LogMessage(VLLog::Level::Error, "%s: Failed to open file %s\n", "SerializeFileDB", fs::PathToString(pathTmp));
        break;
    case util::ReplaceStep::Write:
        LogMessage(VLLog::Level::Error, "%s: Serialize or I/O error - %s\n", "SerializeDB", error->message);
        break;
    case util::ReplaceStep::Sync:
    case util::ReplaceStep::Close:
        LogMessage(VLLog::Level::Error, "%s: Failed to flush file %s\n", "SerializeFileDB", fs::PathToString(pathTmp));
        break;
    case util::ReplaceStep::Rename:
        LogMessage(VLLog::Level::Error, "%s: Rename-into-place failed\n", "SerializeFileDB");
        break;
    case util::ReplaceStep::SyncDirectory:
        LogMessage(VLLog::Level::Error, "%s: %s\n", "SerializeFileDB", error->message);
        break;
    }
    return false;
}

template <typename Stream, typename Data>
void DeserializeDB(Stream& stream, Data&& data, uint64_t length)
{
    FileBodyVerifier verifier{stream, length};
    // The magic first: a file of another chain is refused before its body is read.
    MessageStartChars pchMsgTmp;
    verifier >> pchMsgTmp;
    if (pchMsgTmp != Params().MessageStart()) throw std::runtime_error{"Invalid network magic number"};

    verifier >> data;

    uint256 hashTmp;
    stream >> hashTmp;
    if (hashTmp != verifier.GetHash()) throw std::runtime_error{"Checksum mismatch, data corrupted"};
}

template <typename Data>
void DeserializeFileDB(const fs::path& path, Data&& data)
{
    AutoFile file{fsbridge::fopen(path, "rb")};
    if (file.IsNull()) throw DbNotFoundError{};
    // The body is many small fields: read ahead, the checksum too, as it follows them.
    ReadAheadFile buffered{file};
    // The length lets the reader size its tables for what the file can hold; only a hint, so
    // a length that cannot be read leaves it unknown.
    std::error_code ec;
    const uintmax_t length{fs::file_size(path, ec)};
    DeserializeDB(buffered, data, ec ? std::numeric_limits<uint64_t>::max() : uint64_t{length});
}

int32_t CheckRatio(const ArgsManager& args)
{
    return std::clamp<int64_t>(args.GetIntArg("-checkaddrman", 0), 0, 1000000);
}

} // namespace

CBanDB::CBanDB(fs::path ban_list_path)
    : m_banlist_dat{ban_list_path + ".dat"}, m_banlist_json{ban_list_path + ".json"}
{
}

bool CBanDB::Write(const BanMap& banSet)
{
    std::vector<std::string> errors;
    const fs::path tmp_path = m_banlist_json + ".tmp";
    if (common::WriteSettingsDurably(m_banlist_json, tmp_path, {{"banned_nets", BanMapToJson(banSet)}}, errors)) {
        return true;
    }
    for (const auto& err : errors) LogMessage(VLLog::Level::Error, "%s\n", err);
    return false;
}

bool CBanDB::Read(BanMap& banSet)
{
    if (fs::exists(m_banlist_dat)) {
        LogMessage(VLLog::Level::Warning,
                   "banlist.dat ignored because it can only be read by " PACKAGE_NAME
                   " version 22.x. Remove %s to silence this warning.\n",
                   fs::quoted(m_banlist_dat));
    }
    // A missing list is no error and says nothing: the ban manager starts a new one.
    if (!fs::exists(m_banlist_json)) return false;

    std::map<std::string, common::SettingsValue> settings;
    std::vector<std::string> errors;
    if (!common::ReadSettings(m_banlist_json, settings, errors)) {
        for (const auto& err : errors) {
            LogMessage(VLLog::Level::Warning, "Cannot load banlist %s: %s\n", fs::PathToString(m_banlist_json), err);
        }
        return false;
    }
    const UniValue& entries{settings["banned_nets"]};
    try {
        const size_t dropped{BanMapFromJson(entries, banSet)};
        if (dropped > 0) {
            LogMessage(VLLog::Level::Info, "Ignored %u of the %u entries of banlist %s\n", dropped, entries.size(),
                       fs::PathToString(m_banlist_json));
        }
    } catch (const std::runtime_error& e) {
        LogMessage(VLLog::Level::Warning, "Cannot parse banlist %s: %s\n", fs::PathToString(m_banlist_json), e.what());
        return false;
    }
    return true;
}

bool DumpPeerAddresses(const ArgsManager& args, const AddrMan& addr)
{
    return DumpPeerAddresses(args.GetDataDir(/*net_specific=*/true) / "peers.dat", addr);
}

util::Result<std::unique_ptr<AddrMan>> LoadAddrman(const NetGroupManager& netgroupman, const ArgsManager& args)
{
    const int32_t check_addrman = CheckRatio(args);
    const bool deterministic = HasTestOption(args, "addrman");

    auto addrman{std::make_unique<AddrMan>(netgroupman, deterministic, check_addrman)};

    const auto start{std::chrono::steady_clock::now()};
    const auto path_addr{args.GetDataDir(/*net_specific=*/true) / "peers.dat"};
    try {
        DeserializeFileDB(path_addr, *addrman);
        LogMessage(VLLog::Level::Info, "Loaded %i addresses from peers.dat  %dms\n", addrman->Size(),
                   std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                       .count());
    } catch (const DbNotFoundError&) {
        // Missing (or unreadable): a fresh manager, and a file for it at once.
        addrman = std::make_unique<AddrMan>(netgroupman, deterministic, check_addrman);
        LogMessage(VLLog::Level::Info, "Creating peers.dat because the file was not found (%s)\n",
                   fs::quoted(path_addr));
        DumpPeerAddresses(args, *addrman);
    } catch (const InvalidAddrManVersionError&) {
        if (!RenameOver(path_addr, path_addr + ".bak")) {
            return util::Error{TranslatedText(
                "Failed to rename invalid peers.dat file. Please move or delete it and try again.")};
        }
        // A newer format: kept aside for that newer version, and a fresh start here.
        addrman = std::make_unique<AddrMan>(netgroupman, deterministic, check_addrman);
        LogMessage(VLLog::Level::Info,
                   "Creating new peers.dat because the file version was not compatible (%s). Original backed up "
                   "to peers.dat.bak\n",
                   fs::quoted(path_addr));
        DumpPeerAddresses(args, *addrman);
    } catch (const std::exception& e) {
        return util::Error{strprintf(
            TranslatedText("Invalid or corrupt peers.dat (%s). If you believe this is a bug, please report it to "
                           "%s. As a workaround, you can move the file (%s) out of the way (rename, move, or "
                           "delete) to have a new one created on the next start."),
            e.what(), PACKAGE_BUGREPORT, fs::quoted(path_addr))};
    }
    return addrman;
}

void DumpAnchors(const fs::path& anchors_db_path, const std::vector<CAddress>& anchors)
{
    VLLog::Timer<std::chrono::seconds> timer(
        "DumpAnchors", strprintf("Flush %d outbound block-relay-only peer addresses to anchors.dat", anchors.size()));
    SerializeFileDB("anchors", anchors_db_path, CAddress::V2_DISK(anchors));
}

std::vector<CAddress> ReadAnchors(const fs::path& anchors_db_path)
{
    std::vector<CAddress> anchors;
    try {
        DeserializeFileDB(anchors_db_path, CAddress::V2_DISK(anchors));
        LogMessage(VLLog::Level::Info, "Loaded %i addresses from %s\n", anchors.size(),
                   fs::quoted(anchors_db_path.filename()));
    } catch (const std::exception&) {
        anchors.clear();
    }
    // Used by one start only.
    std::error_code ec;
    if (fs::exists(anchors_db_path, ec)) RemoveOwnFile(anchors_db_path);
    return anchors;
}

bool DumpPeerAddresses(const fs::path& peers_dat_path, const AddrMan& addr)
{
    return SerializeFileDB("peers", peers_dat_path, addr);
}
