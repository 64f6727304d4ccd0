// Writing a legacy wallet's keys and scripts to a dump file, reading such a file back, and
// revealing the private key of one address.
#include <wallet/rpc/dump.h>

#include <clientversion.h>
#include <interfaces/chain.h>
#include <key.h>
#include <key_io.h>
#include <outputtype.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/util.h>
#include <script/signingprovider.h>
#include <serialize.h>
#include <support/allocators/secure.h>
#include <support/cleanse.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/file_kind.h>
#include <util/fs_helpers.h>
#include <util/strencodings.h>
#include <util/string.h>
#include <util/syserror.h>
#include <util/time.h>
#include <util/translation.h>
#include <util/vip32.h>
#include <wallet/rpc/import.h>
#include <wallet/rpc/util.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace wallet {
namespace {
using Type = RPCArg::Type;
using RType = RPCResult::Type;
using DumpWalletLock = std::lock_guard<RecursiveMutex>;

// One key line of a dump after parsing. importwallet collects these for the whole file before it
// stores any, so that a bad or interrupted read leaves the wallet's keys as they were.
struct DumpKeyEntry {
    CKey key;
    int64_t time;
    // False for a change or reserve key, which must not get an address book entry: an address with
    // a label would no longer be taken for change.
    bool use_label;
    std::string label;
};

struct DumpScriptEntry {
    CScript script;
    // A time of 0 or below means the creation time is unknown. Such a script is stored with it but
    // does not move the start of the rescan.
    int64_t time;
};

/** The longest line a dump holds: a key's line whose label is as long as a stored text can be
 *  (every byte escaped as three), with its key, time, addresses and key path. A longer line is
 *  no dump's, and is refused rather than read into memory without end. */
constexpr uint64_t MAX_DUMP_LINE{3 * MAX_SIZE + 65536};

/** The lines of a dump file read from its descriptor up to its size when opened (a file that
 *  grows meanwhile ends there), each bounded, with the interruption point looked at between
 *  reads: a stop ends even the largest file's read. */
class DumpLineReader
{
public:
    // The descriptor is borrowed, not owned: the FileToRead must outlive the reader, which does
    // not close it. The size is taken once here and bounds all later reads.
    DumpLineReader(const util::FileToRead& file, std::string path, std::function<bool()> interrupted)
        : m_fd{file.Fd()}, m_left{file.Size()}, m_path{std::move(path)}, m_interrupted{std::move(interrupted)} {}

    /** The next line without its line feed (a last line without one too); false at the end. */
    bool Next(std::string& line)
    {
        line.clear();
        // The end is reached when the buffer is used up and no bytes are left to read. "ab\ncd"
        // gives "ab", then "cd", then false; "ab\n" gives "ab" and then false, with no empty line
        // after it.
        if (m_begin == m_end && m_left == 0) return false;
        ++m_number;
        for (;;) {
            // The search covers the unread part of the buffer alone. When no line feed is there,
            // `find` returns its end, and the whole rest is taken as a piece of a line that goes
            // on in the next read.
            const auto feed{std::find(m_buffer.begin() + m_begin, m_buffer.begin() + m_end, '\n')};
            const size_t taken{static_cast<size_t>(feed - (m_buffer.begin() + m_begin))};
            // The length is tested before the piece is appended, so `line` does not grow past the
            // limit. One piece is at most a buffer long, which bounds the memory used however long
            // the line in the file is.
            if (line.size() + taken > MAX_DUMP_LINE) {
                throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, strprintf("Line %u of the wallet dump file %s is longer than any line of a dump (%u bytes)", m_number, m_path, MAX_DUMP_LINE));
            }
            line.append(m_buffer.data() + m_begin, taken);
            m_position += taken;
            m_begin += taken;
            // After the piece is taken, bytes remaining in the buffer mean that the search stopped
            // at a line feed. It is stepped over and counted in the position, but not handed out.
            if (m_begin < m_end) {
                // The line feed.
                ++m_begin;
                ++m_position;
                return true;
            }
            // The buffer is empty and the file has ended, so what was gathered is a last line
            // without a line feed. This also ends the loop when the file turned out shorter than
            // its size at opening.
            if (m_left == 0) return true;
            Fill();
        }
    }

    /** The bytes read and handed out so far. */
    uint64_t Position() const { return m_position; }

private:
    // This overwrites the buffer from its start, so it may be called only when all of it has been
    // handed out, as Next does. Calling it earlier would lose the rest of a line.
    void Fill()
    {
        if (m_interrupted()) {
            throw JSONRPCError(RPC_ERR_MISC, strprintf("Shutting down: the wallet dump file %s was read up to line %u, and nothing of it was imported", m_path, m_number));
        }
        ssize_t n;
        do {
            // The request is capped by the bytes left, so data appended to the file after it was
            // opened is not read. A signal that interrupts the read before any byte arrived just
            // repeats it.
            n = ::read(m_fd, m_buffer.data(), static_cast<size_t>(std::min<uint64_t>(m_buffer.size(), m_left)));
        } while (n < 0 && errno == EINTR);
        if (n < 0) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, strprintf("%s cannot be read: %s", m_path, SysErrorString(errno)));
        // A file cut short meanwhile ends where it ends.
        m_left = n == 0 ? 0 : m_left - static_cast<uint64_t>(n);
        m_begin = 0;
        m_end = static_cast<size_t>(n);
    }

    const int m_fd;
    // The bytes of the opening size that have not been read from the file yet. Those waiting in
    // the buffer are no longer among them.
    uint64_t m_left;
    const std::string m_path;
    const std::function<bool()> m_interrupted;
    // One read fetches up to 65536 bytes, which is also how often the interruption is looked at. A
    // line may span several buffers.
    std::vector<char> m_buffer = std::vector<char>(1 << 16);
    // The unread bytes of the buffer are those from m_begin up to, but not including, m_end. Equal
    // values mean it is empty.
    size_t m_begin{0};
    size_t m_end{0};
    uint64_t m_position{0};
    // Raised when a line is begun, so the first line is 1 and the error texts name the line that
    // was being read.
    uint64_t m_number{0};
};

/** The single address a key without a labelled entry is written with: the wallet's default
 *  type, where bech32m (which has no single-key address) stands for bech32. */
CTxDestination DumpDestinationForKey(const CPubKey& pubkey, OutputType type)
{
    return GetDestinationForKey(pubkey, type == OutputType::BECH32M ? OutputType::BECH32 : type);
}
} // namespace

// The dump separates its fields with spaces and its lines with line feeds, so a label must hold
// neither. Control bytes, the space, the percent sign and bytes from 0x80 up become a percent sign
// and two hex digits: "a b%" is written "a%20b%25". UnescapeDumpLabel turns it back.
std::string EscapeDumpLabel(std::string_view label)
{
    std::string out;
    for (const char c : label) {
        // A plain char may be signed, and a byte such as 0xc3 would then be negative and print
        // with leading f digits. The unsigned copy keeps it at two digits.
        const unsigned char b{static_cast<unsigned char>(c)};
        if (b <= 0x20 || b >= 0x80 || b == '%') {
            out += strprintf("%%%02x", b);
        } else {
            out += c;
        }
    }
    return out;
}

std::string UnescapeDumpLabel(std::string_view text)
{
    // The nibble formula works for digits and both letter cases and is not a validity check.
    const auto nibble{[](char c) { const signed char s{static_cast<signed char>(c)}; return (s & 0x0F) + 9 * (s >> 6); }};
    std::string out;
    for (size_t pos{0}; pos < text.size(); ++pos) {
        // A percent sign counts as an escape only when two more characters follow it. "50%" and
        // "%2" are therefore kept as they stand.
        if (text[pos] == '%' && pos + 2 < text.size()) {
            // For "%2f" the first digit gives 2, the second 6 + 9 = 15, and together 0x2f, a
            // slash. The mask keeps the result to one byte for characters that are no hex digits.
            out += static_cast<char>(((nibble(text[pos + 1]) << 4) | nibble(text[pos + 2])) & 0xFF);
            // The two digits are skipped here and the percent sign by the loop's own step.
            pos += 2;
        } else {
            out += text[pos];
        }
    }
    return out;
}

// Creating the file and checking that it is new are one system call, so no other process can slip
// a file in between. O_EXCL fails on an existing name, a symbolic link included, and mode 0600
// lets the owner alone read the keys. The constructor does not throw: callers have to ask
// Created() before they write.
NewPrivateFile::NewPrivateFile(const fs::path& path) : m_path{fs::PathToString(path)}
{
    m_fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // errno is saved at once, because a later call could change it, and the next line needs it to
    // tell an existing file from other failures.
    if (m_fd < 0) m_error = errno;
    m_created = m_fd >= 0 ? NewFileResult::WRITTEN : m_error == EEXIST ? NewFileResult::EXISTS : NewFileResult::NOT_CREATED;
}

NewPrivateFile::~NewPrivateFile()
{
    // A descriptor that is still open means Finish was not reached, for instance because an
    // exception ended the dump. The half-written file is then removed, so no partial dump stays
    // behind.
    if (m_fd >= 0) Remove();
}

// A failure is remembered in m_written: later calls write nothing and return false. dumpwallet can
// therefore write line after line without looking at the results and learn of a failure from
// Finish.
bool NewPrivateFile::Write(std::string_view data)
{
    for (size_t done{0}; m_written && done < data.size();) {
        // A write may take fewer bytes than offered, so the loop goes on from where it stopped. An
        // interrupted call is repeated without counting as a failure.
        const ssize_t n{util::WriteFd(m_fd, data.data() + done, data.size() - done)};
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that takes nothing is a full volume.
            m_error = n < 0 ? errno : ENOSPC;
            m_written = false;
        } else {
            done += static_cast<size_t>(n);
        }
    }
    return m_written;
}

// A dump counts as written only when its data was synced, the descriptor closed and the folder's
// entry committed. If one of these fails the file is removed, so a file that remains after this
// call is a complete one.
NewFileResult NewPrivateFile::Finish()
{
    // A full disk may only show at the sync or the close.
    if (m_written && util::SyncFd(m_fd) != 0) {
        m_error = errno;
        m_written = false;
    }
    if (!m_written) {
        // Remove also resets the descriptor, which leaves the destructor nothing to do.
        Remove();
        return NewFileResult::NOT_WRITTEN;
    }
    // The member is cleared before the close, so the destructor cannot close the same number
    // again, which another thread might have received for a new file by then.
    const int fd{std::exchange(m_fd, -1)};
    // The name too: a dump the call reported must outlast a power cut.
    const fs::path folder{fs::PathFromString(m_path).parent_path()};
    // A bare file name has an empty parent path, and the current folder is committed for it. The
    // close comes first, and when it fails the folder is not committed at all.
    if (::close(fd) == 0 && DirectoryCommit(folder.empty() ? fs::path{"."} : folder)) return NewFileResult::WRITTEN;
    // The error number has to be copied before the unlink, which may set errno itself.
    m_error = errno;
    ::unlink(m_path.c_str());
    return NewFileResult::NOT_WRITTEN;
}

void NewPrivateFile::Remove()
{
    ::close(std::exchange(m_fd, -1));
    ::unlink(m_path.c_str());
}

RPCHelpMan dumpprivkey()
{
    return RPCHelpMan{"dumpprivkey",
        "\nReveals the private key corresponding to 'address'.\n"
        "Then the importprivkey can be used with this output\n"
        "Note: This command is only compatible with legacy wallets.\n",
        {
            {"address", Type::STR, RPCArg::Optional::REQUIRED, "The vorlent address for the private key"},
        },
        RPCResult{RType::STR, "key", "The private key"},
        RPCExamples{HelpExampleCli("dumpprivkey", "\"myaddress\"") + HelpExampleCli("importprivkey", "\"mykey\"") +
                    HelpExampleRpc("dumpprivkey", "\"myaddress\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<const CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            const CWallet& wallet{*pwallet};
            const LegacyScriptPubKeyMan& spk_man{EnsureConstLegacyScriptPubKeyMan(wallet)};
            // The wallet's lock comes before the key store's, the same order as in dumpwallet;
            // taking them the other way round in one place could deadlock. Both are held until the
            // key is encoded, so the wallet cannot be locked again between the check and the
            // lookup.
            DumpWalletLock wallet_lock{wallet.m_wallet_mutex};
            DumpWalletLock store_lock{spk_man.cs_KeyMaps};
            EnsureWalletIsUnlocked(wallet);

            const std::string& text{request.params[0].get_str()};
            const CTxDestination dest{DecodeDestination(text)};
            if (!IsValidDestination(dest)) throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, "Invalid Vorlent address");
            // The address is resolved to the single key behind it. One that stands for something
            // else, such as a multisig script, gives a null id and is refused as not referring to
            // a key.
            const CKeyID id{GetKeyForDestination(spk_man, dest)};
            if (id.IsNull()) throw JSONRPCError(RPC_ERR_TYPE, "Address does not refer to a key");
            CKey key;
            // An address can refer to a key the wallet does not hold, a watched one for example,
            // so this case has a message of its own.
            if (!spk_man.GetKey(id, key)) throw JSONRPCError(RPC_ERR_WALLET, "Private key for address " + text + " is not known");
            return EncodeSecret(key);
        }};
}

RPCHelpMan dumpwallet()
{
    return RPCHelpMan{"dumpwallet",
        "\nDumps all wallet keys in a human-readable format to a server-side file. This does not allow overwriting existing files.\n"
        "Imported scripts are included in the dumpfile, but corresponding VIP173 addresses, etc. may not be added automatically by importwallet.\n"
        "Note that if your wallet contains keys which are not derived from your HD seed (e.g. imported keys), these are not covered by\n"
        "only backing up the seed itself, and must be backed up too (e.g. ensure you back up the whole dumpfile).\n"
        "Note: This command is only compatible with legacy wallets.\n",
        {
            {"filename", Type::STR, RPCArg::Optional::REQUIRED, "The filename with path (absolute path recommended)"},
        },
        RPCResult{RType::OBJ, "", "",
            {
                {RType::STR, "filename", "The filename with full absolute path"},
            }},
        RPCExamples{HelpExampleCli("dumpwallet", "\"test\"") + HelpExampleRpc("dumpwallet", "\"test\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            const CWallet& wallet{*pwallet};
            const LegacyScriptPubKeyMan& spk_man{EnsureConstLegacyScriptPubKeyMan(wallet)};
            // The dump names the wallet's best block, so pending chain notifications are waited
            // for first. The wait must not happen under the wallet's lock, which their handlers
            // take.
            wallet.BlockUntilSyncedToCurrentChain();

            DumpWalletLock wallet_lock{wallet.m_wallet_mutex};
            EnsureWalletIsUnlocked(wallet);

            const std::string& filename{request.params[0].get_str()};
            // The name reaches the system as a C string, where a NUL would end it early and create
            // a file with another name than the one reported.
            EnsureNoNulByte(filename);
            // The empty path made absolute is the current directory (fs::absolute refuses it).
            const fs::path path{filename.empty() ? fs::current_path() : fs::absolute(fs::PathFromString(filename))};
            EnsureNewFileName(path);
            // The file is created before the wallet's data is gathered, so a bad path fails early.
            // An exception anywhere below destroys this object, which removes the file again.
            NewPrivateFile file{path};
            switch (file.Created()) {
            case NewFileResult::EXISTS:
                throw JSONRPCError(RPC_ERR_INVALID_PARAMETER,
                                   fs::PathToString(path) + " already exists. If you are sure this is what you want, move it out of the way first");
            case NewFileResult::NOT_CREATED: throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Cannot open wallet dump file");
            case NewFileResult::WRITTEN:
            // The constructor does not give NOT_WRITTEN as the outcome of creating a file. It is
            // listed so that the switch covers the whole enumeration.
            case NewFileResult::NOT_WRITTEN: break;
            }

            // The birth times and the block come through the chain, which takes cs_main: read
            // them before the key store's lock.
            std::map<CKeyID, int64_t> birth_times;
            wallet.GetKeyBirthTimes(birth_times);
            int64_t block_time;
            CHECK_NONFATAL(wallet.chain().findBlock(wallet.m_last_block_processed_hash, interfaces::FoundBlock().time(block_time)));

            DumpWalletLock store_lock{spk_man.cs_KeyMaps};
            std::vector<std::pair<int64_t, CKeyID>> keys_by_time;
            keys_by_time.reserve(birth_times.size());
            // The time goes first in the pair, so the sort orders the keys by age and falls back
            // to the id for equal times. The same keys thus come out in the same order each time.
            for (const auto& [id, time] : birth_times) keys_by_time.emplace_back(time, id);
            std::sort(keys_by_time.begin(), keys_by_time.end());

            // Written line by line, whatever the wallet's size: a line with a secret is put
            // together in locked memory, which is wiped once the line is in the file, and the
            // plain copies the encoders return are wiped as they are appended.
            const auto append_secret{[](SecureString& line, std::string&& secret) {
                // The rvalue reference only binds the encoder's temporary and moves nothing out of
                // it, so its bytes are still in place to be wiped after they are copied.
                line += secret;
                memory_cleanse(secret.data(), secret.size());
            }};
            // The results of the writes are not looked at: after a failure the rest write nothing,
            // and Finish reports it. The lines that begin with a hash sign are skipped by
            // importwallet.
            file.Write(strprintf("# Wallet dump created by %s %s\n", PACKAGE_NAME, FormatFullVersion()));
            file.Write(strprintf("# * Created on %s\n", FormatISO8601DateTime(GetTime())));
            file.Write(strprintf("# * Best block at time of backup was %i (%s),\n", wallet.m_last_block_processed_height,
                                 wallet.m_last_block_processed_hash.ToString()));
            file.Write(strprintf("#   mined on %s\n", FormatISO8601DateTime(block_time)));
            file.Write("\n");

            // The id is null for a wallet without an HD seed, and the master key line is then left
            // out.
            const CKeyID seed_id{spk_man.GetHDChain().seed_id};
            if (!seed_id.IsNull()) {
                CKey seed;
                if (spk_man.GetKey(seed_id, seed)) {
                    CExtKey master;
                    // The wallet stores the seed, not the master key, so the master key is derived
                    // from it again. Its line begins with a hash sign and is therefore information
                    // for the reader: importwallet restores the seed from its own key line
                    // instead.
                    master.SetSeed(MakeByteSpan(seed));
                    SecureString line{"# extended private masterkey: "};
                    append_secret(line, EncodeExtKey(master));
                    line += "\n\n";
                    file.Write(line);
                }
            }

            for (const auto& [time, id] : keys_by_time) {
                CKey key;
                // The birth times also cover keys without a private key here, such as watched
                // ones. They have nothing to dump and are skipped.
                if (!spk_man.GetKey(id, key)) continue;
                const auto meta_it{spk_man.m_key_metadata.find(id)};
                const CKeyMetadata metadata{meta_it == spk_man.m_key_metadata.end() ? CKeyMetadata{} : meta_it->second};
                const CPubKey pubkey{key.GetPubKey()};
                std::string addresses;
                std::string label;
                bool labelled{false};
                // One key can have several addresses, one for each output type. Those in the
                // address book are joined with commas; the line has room for a single label, and
                // that of the last one found is kept.
                for (const CTxDestination& dest : GetAllDestinationsForKey(pubkey)) {
                    const CAddressBookEntry* entry{wallet.FindAddressBookEntry(dest)};
                    if (!entry) continue;
                    if (labelled) addresses += ",";
                    addresses += EncodeDestination(dest);
                    label = EscapeDumpLabel(entry->GetLabel());
                    labelled = true;
                }
                std::string flag;
                if (labelled) {
                    flag = "label=" + label;
                } else {
                    addresses = EncodeDestination(DumpDestinationForKey(pubkey, wallet.m_address_type));
                    // The order of these tests decides the flag, as a key gets just one: the
                    // current seed is named before the key pool is asked. A key that matches none
                    // of them has no label and no other role, and is written as change.
                    if (id == seed_id) {
                        flag = "hdseed=1";
                    } else if (spk_man.m_pool_index_by_key.count(id)) {
                        flag = "reserve=1";
                    } else if (metadata.hdKeypath == "s") {
                        flag = "inactivehdseed=1";
                    } else {
                        flag = "change=1";
                    }
                }
                SecureString line;
                // The private key goes first, followed by the time, the flag and the addresses
                // after a hash sign. importwallet splits the line at its spaces and relies on the
                // first two positions; what follows the hash sign is there for people.
                append_secret(line, EncodeSecret(key));
                line += strprintf(" %s %s # addr=%s%s\n", FormatISO8601DateTime(time), flag, addresses,
                                  metadata.has_key_origin ? " hdkeypath=" + WriteHDKeypath(metadata.key_origin.path, /*apostrophe=*/true) : "");
                file.Write(line);
            }
            file.Write("\n");
            for (const CScriptID& script_id : spk_man.GetCScripts()) {
                const auto meta_it{spk_man.m_script_id_metadata.find(script_id)};
                // A script without metadata gets a plain 0 for its time. importwallet lets only a
                // positive time move the start of its rescan.
                const std::string created{meta_it == spk_man.m_script_id_metadata.end() ? "0" : FormatISO8601DateTime(meta_it->second.nCreateTime)};
                CScript script;
                if (!spk_man.GetCScript(script_id, script)) continue;
                // The hex form in the first field is what marks a script for importwallet, which
                // does not read the flag. The address shown is the script's pay-to-script-hash
                // form.
                file.Write(strprintf("%s %s script=1 # addr=%s\n", HexStr(script), created, EncodeDestination(ScriptHash(script_id))));
            }
            file.Write("\n# End of dump\n");

            // This single check covers every write above as well as the sync and the close.
            // Without it a full disk could leave a short dump that was reported as good.
            if (file.Finish() != NewFileResult::WRITTEN) {
                throw JSONRPCError(RPC_ERR_WALLET, strprintf("Error: wallet dump file could not be written: the dump of wallet %s to %s failed (%s)", wallet.GetDisplayName(),
                                                             fs::PathToString(path), file.Error() ? SysErrorString(file.Error()) : "the write was refused"));
            }
            UniValue reply{UniValue::VType::Object};
            reply.pushKV("filename", fs::PathToString(path));
            return reply;
        }};
}

RPCHelpMan importwallet()
{
    return RPCHelpMan{"importwallet",
        "\nImports keys from a wallet dump file (see dumpwallet). Requires a new wallet backup to include imported keys.\n"
        "Note: Blockchain and Mempool will be rescanned after a successful import. Use \"getwalletinfo\" to query the scanning progress.\n"
        "Note: This command is only compatible with legacy wallets.\n",
        {
            {"filename", Type::STR, RPCArg::Optional::REQUIRED, "The wallet file"},
        },
        RPCResult{RType::JSON_NULL, "", ""},
        RPCExamples{"\nDump the wallet\n" + HelpExampleCli("dumpwallet", "\"test\"") + "\nImport the wallet\n" +
                    HelpExampleCli("importwallet", "\"test\"") + "\nImport using the json rpc call\n" + HelpExampleRpc("importwallet", "\"test\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            CWallet& wallet{*pwallet};
            // The file is opened and its kind checked before anything is written (a legacy key
            // store made, the chain followed); a descriptor wallet is refused first, as before.
            if (wallet.IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) EnsureConstLegacyScriptPubKeyMan(wallet);
            const std::string& filename{request.params[0].get_str()};
            EnsureNoNulByte(filename);
            const util::FileToRead dump_file{OpenFileToRead(fs::PathFromString(filename))};
            EnsureLegacyScriptPubKeyMan(wallet, /*create=*/true);

            WalletRescanReserver reserver{wallet};
            if (!reserver.reserve()) throw JSONRPCError(RPC_ERR_WALLET, "Wallet is currently rescanning. Abort existing rescan or wait.");
            EnsureWalletFollowsChain(wallet, reserver);

            // Starts at the time of the wallet's last block and falls to the earliest time in the
            // dump. It sets the pruning check, the hold after an interruption and the final
            // rescan, so it must be final before the first entry is stored.
            int64_t rescan_from;
            bool all_imported{true};
            //! The database's text for the first refused entry.
            std::optional<std::string> first_cause;
            {
                DumpWalletLock lock{wallet.m_wallet_mutex};
                EnsureWalletIsUnlocked(wallet);

                // The open was tried earlier, but its failure is reported here, after the wallet
                // was found to be unlocked. A locked wallet thus answers with its own error first.
                if (!dump_file.IsOpen()) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Cannot open wallet dump file");
                CHECK_NONFATAL(wallet.chain().findBlock(wallet.m_last_block_processed_hash, interfaces::FoundBlock().time(rescan_from)));
                // The size divides the position for the progress display. An empty file counts as
                // one byte, so there is no division by zero.
                const int64_t size{std::max<int64_t>(1, static_cast<int64_t>(dump_file.Size()))};

                interfaces::Chain& chain{wallet.chain()};
                chain.showProgress(strprintf("%s %s", wallet.GetDisplayName(), TranslatedText("Importing…").translated), 0, false);
                std::vector<DumpKeyEntry> keys;
                std::vector<DumpScriptEntry> scripts;
                DumpLineReader reader{dump_file, filename, [&chain] { return chain.shutdownRequested(); }};
                try {
                    for (std::string line;;) {
                        // Reading takes the first half of the progress, kept between 1 and 50, and
                        // storing the entries goes on from 50.
                        chain.showProgress("", std::max(1, std::min(50, static_cast<int>(static_cast<double>(reader.Position()) / size * 100))), false);
                        if (!reader.Next(line)) break;
                        if (line.empty() || line[0] == '#') continue;
                        const std::vector<std::string> fields{SplitString(line, ' ')};
                        if (fields.size() < 2) continue;
                        // The first field decides the kind of line: a valid private key is tried
                        // first, then plain hex for a script. A line that is neither is passed
                        // over without an error.
                        if (CKey key{DecodeSecret(fields[0])}; key.IsValid()) {
                            // An entry starts with a label wanted and an empty text; the flags in
                            // the rest of the line may change that.
                            DumpKeyEntry entry{std::move(key), ParseISO8601DateTime(fields[1]), /*use_label=*/true, ""};
                            for (size_t i{2}; i < fields.size(); ++i) {
                                const std::string& field{fields[i]};
                                // What follows the hash sign is the comment with the addresses.
                                // Stopping here keeps text in it from being read as a flag.
                                if (!field.empty() && field[0] == '#') break;
                                if (field == "change=1" || field == "reserve=1") {
                                    entry.use_label = false;
                                } else if (field.starts_with("label=")) {
                                    // The six characters dropped are "label=". The rest holds no
                                    // space, because EscapeDumpLabel has written it, and splitting
                                    // the line at spaces has left it whole.
                                    entry.label = UnescapeDumpLabel(std::string_view{field}.substr(6));
                                    entry.use_label = true;
                                }
                            }
                            // Unlike a script's, a key's time counts even when it is 0 or could
                            // not be read as a date: a key of unknown age makes the scan begin at
                            // the first block.
                            rescan_from = std::min(rescan_from, entry.time);
                            keys.push_back(std::move(entry));
                        } else if (IsHex(fields[0])) {
                            const std::vector<unsigned char> bytes{ParseHex(fields[0])};
                            const int64_t time{ParseISO8601DateTime(fields[1])};
                            if (time > 0) rescan_from = std::min(rescan_from, time);
                            scripts.push_back({CScript(bytes.begin(), bytes.end()), time});
                        }
                    }
                } catch (const UniValue&) {
                    // A refused or interrupted read closes the progress display too.
                    chain.showProgress("", 100, false);
                    throw;
                }

                // A pruned node may lack the blocks the rescan needs. This is asked before
                // anything is stored, because the keys would otherwise be in the wallet with their
                // payments missing.
                if (chain.havePruned()) {
                    int height;
                    if (chain.findFirstBlockWithTimeAndHeight(rescan_from - TIMESTAMP_WINDOW, 0, interfaces::FoundBlock().height(height)) &&
                        !chain.hasBlocks(wallet.m_last_block_processed_hash, height)) {
                        chain.showProgress("", 100, false);
                        throw JSONRPCError(RPC_ERR_WALLET, strprintf("Pruned blocks from height %d required to import keys. Use RPC call getblockchaininfo to determine your pruned height.", height));
                    }
                }
                // The test follows the read because it depends on what was found: a dump that
                // holds scripts alone may still go into a wallet without private keys.
                if (!keys.empty() && wallet.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
                    chain.showProgress("", 100, false);
                    throw JSONRPCError(RPC_ERR_WALLET, "Importing wallets is disabled when private keys are disabled");
                }

                // One key or script a call, so one refused entry does not stop the others.
                const double total{static_cast<double>(keys.size() + scripts.size())};
                size_t done{0};
                const auto report{[&] { chain.showProgress("", std::max(50, std::min(75, static_cast<int>(done / total * 100) + 50)), false); }};
                // All entries go through one batch, whose last error is read right after a
                // refusal. Only the first such text is kept for the final message.
                WalletBatch batch{wallet.GetDatabase()};
                const auto refused{[&] {
                    all_imported = false;
                    if (!first_cause) first_cause = batch.LastError();
                }};
                // Each entry is its own write: a stop between two ends the call with those
                // before it stored, which the answer counts. The scan is left to the next load,
                // from the block before the dump's earliest time on.
                size_t keys_stored{0}, scripts_stored{0}, reached{0};
                // Called before an entry is counted, so `reached` is the number of entries already
                // dealt with. Stopping a dump of 7 keys and 3 scripts after 4 entries with one
                // refused reports 3 keys and 0 scripts stored, 1 refused and 6 not imported.
                const auto stop_between{[&] {
                    if (!chain.shutdownRequested()) return;
                    chain.showProgress("", 100, false);
                    uint256 start_block;
                    int start_height{0};
                    std::string scan_tail{keys_stored + scripts_stored > 0 ? ", and the blocks are scanned for them at the wallet's next load" : ""};
                    // The hold matters only if something was stored; otherwise the next load has
                    // nothing to look for and need not scan.
                    if (keys_stored + scripts_stored > 0 &&
                        chain.findFirstBlockWithTimeAndHeight(rescan_from - TIMESTAMP_WINDOW, 0, interfaces::FoundBlock().hash(start_block).height(start_height))) {
                        // Without the hold stored the next load does not scan: the answer says so.
                        try {
                            wallet.HoldBestBlockBefore(start_block, start_height);
                        } catch (const WalletWriteError& e) {
                            scan_tail = strprintf(", and the blocks could not be kept for a scan at the wallet's next load: %s", e.what());
                        }
                    }
                    const size_t entries{keys.size() + scripts.size()};
                    throw JSONRPCError(RPC_ERR_MISC, strprintf("Shutting down: the import was interrupted after %d of the dump's %d entries (%d keys, %d scripts): %d keys and "
                                                               "%d scripts were stored and %d refused, the %d after them were not imported%s",
                                                               reached, entries, keys.size(), scripts.size(), keys_stored, scripts_stored, reached - keys_stored - scripts_stored,
                                                               entries - reached, scan_tail));
                }};
                for (const DumpKeyEntry& entry : keys) {
                    stop_between();
                    ++reached;
                    report();
                    const CPubKey pubkey{entry.key.GetPubKey()};
                    // A short signature test shows that the private and public key belong together
                    // before the pair is stored under the public key's id.
                    CHECK_NONFATAL(entry.key.VerifyPubKey(pubkey));
                    const CKeyID id{pubkey.GetID()};
                    // The log and the label use the key's pay-to-public-key-hash form, whichever
                    // addresses the dump line showed.
                    const std::string address{EncodeDestination(PKHash(id))};
                    wallet.WalletLogPrintf("Importing %s...\n", address);
                    if (!wallet.ImportPrivKeys(batch, {{id, entry.key}}, entry.time)) {
                        wallet.WalletLogPrintf(VLLog::Level::Error, "Error importing key for %s\n", address);
                        refused();
                        continue;
                    }
                    // A label that is not stored is an entry not wholly imported.
                    if (entry.use_label && !wallet.SetAddressBookWithDB(batch, PKHash(id), entry.label, AddressPurpose::RECEIVE, /*own_txn=*/true)) {
                        refused();
                        continue;
                    }
                    // Counts the entries stored in full, keys and scripts together, and drives the
                    // progress value. `reached` also counts the refused ones.
                    ++done;
                    ++keys_stored;
                }
                for (const DumpScriptEntry& entry : scripts) {
                    stop_between();
                    ++reached;
                    report();
                    if (!wallet.ImportScripts(batch, {entry.script}, entry.time)) {
                        wallet.WalletLogPrintf(VLLog::Level::Error, "Error importing script %s\n", HexStr(entry.script));
                        refused();
                        continue;
                    }
                    ++done;
                    ++scripts_stored;
                }
                chain.showProgress("", 100, false);
            }
            wallet.chain().showProgress("", 100, false);
            // The wallet's lock was released with the block above, so the scan can take it as it
            // needs. It also runs when some entries were refused: the others are stored, and their
            // payments have to be found.
            RescanAfterImport(wallet, reserver, rescan_from, /*update=*/false);
            // The imported keys and scripts can change which outputs are the wallet's own, so the
            // amounts cached before are recomputed.
            wallet.MarkDirty();
            // The refusal is raised last, once the stored entries are scanned for. A caller who
            // gets this error therefore has a wallet that is usable for the part that did go in.
            if (!all_imported) throw WalletWriteRefusal("Error adding some keys/scripts to wallet", wallet, first_cause.value_or(""));
            return UniValue{};
        }};
}
} // namespace wallet
