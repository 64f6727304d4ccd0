#ifndef VORLENT_TEST_WALLET_UTIL_POWER_CUT_H
#define VORLENT_TEST_WALLET_UTIL_POWER_CUT_H

// A power cut of the files under a directory, played through the write-fault layer's counter:
// what the device would hold if the power went at the k-th write, sync, truncate, creation,
// rename or removal.
//
// Usage (one cut a process; the layer installed, test/wallet/util/write_fault.h):
//     wallet_test::PowerCut::Track(wallet_dir);             // what is on the device now
//     ... what comes before: its syncs are followed ...
//     wallet_test::PowerCut::Arm(k, images, [] { ...; _exit(0); });
//     ... the call ...                   // at its k-th op: both images written, then the end
//     wallet_test::WriteFault::Lift();    // a call that returned: nothing more on the device,
//     wallet_test::PowerCut::CutNow();    // and the cut now
//     wallet_test::PowerCut::Image(images, wallet_test::NameRule::Posix)  // what to reopen
//
// What is on the device: the files and names as they were at Track, then, per file, its content
// as of its last sync (a file made since and never synced is empty), and per folder the names
// it held at its last sync under the POSIX rule (a creation, rename or removal survives only
// once its folder is synced), or at the last sync of anything under the journalling one (any
// sync also keeps every earlier name change). A file's content is kept by the file (its inode
// while it has a name), so that a rename not made durable brings back the old name with what it
// held; an inode's number freed by a removal names a new file after it (ext4 hands the number out
// again at once): a file is its inode's number and its birth time, where the system keeps one
// (a clock tick's), and a file that loses its last name through the layer gives its number up.
// Two more rules keep the POSIX rule's names but every data write, as a kernel that writes pages
// back on its own may leave them: write-back, where each file holds all that was written to it
// (a file that lost its name, what it held then, or at least its last sync where the layer did
// not see it go); and torn, the same but for the last write since
// its sync of a rollback journal ("-journal") or of a Berkeley DB log ("database/log.N"), of which
// only the first half landed (what those stores' own checksums are there to survive; the pages of
// data files are not torn, nor is a write of one sector or less, which a device writes whole: a
// new log file's header among them).

#include <test/wallet/util/write_fault.h>
#include <util/fs.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wallet_test {

enum class NameRule { Posix, Journal, WriteBack, Torn };

class PowerCut
{
public:
    //! The files under dir as they are now are on the device; from now on their syncs are
    //! followed (no cut yet).
    static void Track(const fs::path& dir)
    {
        State& s{S()};
        {
            std::lock_guard<std::mutex> lock{s.mutex};
            std::error_code ec;
            s.root = fs::PathToString(fs::weakly_canonical(dir, ec));
            s.content.clear();
            s.files.clear();
            s.names[0] = s.names[1] = Scan("", /*recursive=*/true, &s.content);
            s.unnamed.clear();
            s.last_writes.clear();
            s.cut = false;
            s.ended = nullptr;
        }
        WriteFault::ArmCut(0, Cut, Synced, dir);
        WriteFault::FollowWrites(Writing, Unnamed);
    }
    //! After Track: at the k-th op from now (k 0: none) the images of both rules go under
    //! images and `ended` runs: it ends the process.
    static void Arm(uint64_t k, const fs::path& images, std::function<void()> ended)
    {
        State& s{S()};
        {
            std::lock_guard<std::mutex> lock{s.mutex};
            s.images = images;
            s.ended = std::move(ended);
        }
        WriteFault::ArmCut(k, Cut, Synced);
    }
    //! The cut now (after WriteFault::Lift, which keeps every later op off the device).
    static void CutNow() { Cut(); }
    //! Where the cut left the device's files under the rule.
    static fs::path Image(const fs::path& images, NameRule rule) { return images / RuleName(rule); }
    //! The rule's name, as its image's folder is called.
    static const char* RuleName(NameRule rule)
    {
        switch (rule) {
        case NameRule::Posix: return "posix";
        case NameRule::Journal: return "journal";
        case NameRule::WriteBack: return "write-back";
        case NameRule::Torn: return "torn";
        }
        return "posix";
    }

private:
    struct Entry {
        uint64_t file; // the file's identity (see State::files)
        bool folder;
        bool operator==(const Entry&) const = default;
    };
    //! Paths relative to the root ("a/b"), sorted so that a folder comes before what it holds.
    using Names = std::map<std::string, Entry>;
    using Contents = std::map<uint64_t, std::string>; // by the file's identity
    //! A file's last write since its sync: where, and what its second half overwrote.
    struct LastWrite {
        uint64_t offset;
        uint64_t size;
        uint64_t size_before; // of the file
        std::string second_half_before; // the bytes the write's second half replaced
    };
    struct State {
        std::mutex mutex;
        std::string root;
        fs::path images;
        std::function<void()> ended;
        Names names[2];                        // by NameRule (Posix, Journal)
        Contents content;                      // the content as last synced
        Contents unnamed;                      // of a file that lost its last name: its content then
        std::map<uint64_t, LastWrite> last_writes; // of the files a torn write may hit
        //! Inode number and birth time → the identity of the file that has them now; a file that
        //! loses its last name gives them up, and the next file seen with them gets a new identity.
        std::map<std::pair<uint64_t, uint64_t>, uint64_t> files;
        uint64_t next_file{1};
        bool cut{false};
    };
    static State& S()
    {
        static State state;
        return state;
    }
    static std::string Full(const std::string& rel) { return rel.empty() ? S().root : S().root + "/" + rel; }
    //! A file's inode number and birth time (0 where the system keeps none).
    static std::pair<uint64_t, uint64_t> Born(const std::string& path, uint64_t inode)
    {
        struct statx sx{};
        if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) != 0 || !(sx.stx_mask & STATX_BTIME)) return {inode, 0};
        return {inode, static_cast<uint64_t>(sx.stx_btime.tv_sec) * 1'000'000'000 + sx.stx_btime.tv_nsec};
    }
    //! The identity of the file at path, of that inode (under the state's mutex).
    static uint64_t File(const std::string& path, uint64_t inode)
    {
        State& s{S()};
        const auto [it, made]{s.files.try_emplace(Born(path, inode), s.next_file)};
        if (made) ++s.next_file;
        return it->second;
    }

    static bool Read(const std::string& path, std::string& out)
    {
        const int fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
        if (fd < 0) return false;
        out.clear();
        char buffer[65536];
        for (;;) {
            const ssize_t n{::read(fd, buffer, sizeof(buffer))};
            if (n <= 0) break;
            out.append(buffer, static_cast<size_t>(n));
        }
        ::close(fd);
        return true;
    }
    //! The names under the folder rel (and, recursive, under its folders); with content, the
    //! files' content read into it.
    static Names Scan(const std::string& rel, bool recursive, std::map<uint64_t, std::string>* content)
    {
        Names names;
        std::error_code ec;
        for (fs::directory_iterator it{fs::PathFromString(Full(rel)), ec}, end; !ec && it != end; it.increment(ec)) {
            const std::string name{fs::PathToString(it->path().filename())};
            const std::string child{rel.empty() ? name : rel + "/" + name};
            struct stat st;
            if (::lstat(Full(child).c_str(), &st) != 0) continue;
            if (S_ISDIR(st.st_mode)) {
                names[child] = {File(Full(child), st.st_ino), true};
                if (recursive) names.merge(Scan(child, true, content));
            } else if (S_ISREG(st.st_mode)) {
                const uint64_t file{File(Full(child), st.st_ino)};
                names[child] = {file, false};
                if (content) Read(Full(child), (*content)[file]);
            }
        }
        return names;
    }

    static void Synced(const std::string& path)
    {
        State& s{S()};
        std::lock_guard<std::mutex> lock{s.mutex};
        if (s.cut || path.compare(0, s.root.size(), s.root) != 0) return;
        const std::string rel{path.size() > s.root.size() ? path.substr(s.root.size() + 1) : std::string{}};
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) return;
        if (S_ISDIR(st.st_mode)) {
            // The POSIX rule: the folder's own names, as they are now.
            Names& posix{s.names[static_cast<int>(NameRule::Posix)]};
            const std::string prefix{rel.empty() ? std::string{} : rel + "/"};
            for (auto it{posix.lower_bound(prefix)}; it != posix.end() && it->first.compare(0, prefix.size(), prefix) == 0;) {
                it = it->first.find('/', prefix.size()) == std::string::npos ? posix.erase(it) : std::next(it);
            }
            posix.merge(Scan(rel, /*recursive=*/false, nullptr));
        } else if (S_ISREG(st.st_mode)) {
            const uint64_t file{File(path, st.st_ino)};
            Read(path, s.content[file]);
            s.last_writes.erase(file);
        }
        // The journalling rule: every name change so far.
        s.names[static_cast<int>(NameRule::Journal)] = Scan("", /*recursive=*/true, nullptr);
    }

    //! The unit a device writes whole.
    static constexpr uint64_t SECTOR{512};
    //! A rollback journal or a Berkeley DB log: its last unsynced write may land in part.
    static bool Tearable(const std::string& path)
    {
        const fs::path p{fs::PathFromString(path)};
        const std::string name{fs::PathToString(p.filename())};
        if (name.size() > 8 && name.compare(name.size() - 8, 8, "-journal") == 0) return true;
        return name.rfind("log.", 0) == 0 && fs::PathToString(p.parent_path().filename()) == "database";
    }
    static void Writing(const std::string& path, uint64_t offset, uint64_t size)
    {
        if (!Tearable(path)) return;
        State& s{S()};
        std::lock_guard<std::mutex> lock{s.mutex};
        struct stat st;
        if (s.cut || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
        if (size <= SECTOR) {
            s.last_writes.erase(File(path, st.st_ino));
            return;
        }
        LastWrite last{offset, size, static_cast<uint64_t>(st.st_size), {}};
        const uint64_t from{offset + size / 2};
        const uint64_t to{std::min<uint64_t>(offset + size, last.size_before)};
        if (from < to) {
            last.second_half_before.resize(to - from);
            const int fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
            const ssize_t n{fd >= 0 ? ::pread(fd, last.second_half_before.data(), to - from, static_cast<off_t>(from)) : -1};
            if (fd >= 0) ::close(fd);
            last.second_half_before.resize(n > 0 ? static_cast<size_t>(n) : 0);
        }
        s.last_writes[File(path, st.st_ino)] = std::move(last);
    }
    static void Unnamed(const std::string& path)
    {
        State& s{S()};
        std::lock_guard<std::mutex> lock{s.mutex};
        struct stat st;
        if (s.cut || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
        Read(path, s.unnamed[File(path, st.st_ino)]);
        if (st.st_nlink <= 1) s.files.erase(Born(path, st.st_ino));
    }
    //! Every data write landed: each file's content now (or when it lost its name), and under
    //! the torn rule, the last write of a tearable file cut to its first half.
    static Contents Written(bool torn)
    {
        State& s{S()};
        // A file removed by a call the layer does not see holds at least what was synced.
        Contents written{s.content};
        for (const auto& [file, data] : s.unnamed) written[file] = data;
        Contents now;
        Scan("", /*recursive=*/true, &now);
        for (auto& [file, data] : now) written[file] = std::move(data);
        if (!torn) return written;
        for (const auto& [file, last] : s.last_writes) {
            const auto it{written.find(file)};
            if (it == written.end()) continue;
            std::string& data{it->second};
            const uint64_t from{last.offset + last.size / 2};
            if (from >= data.size()) continue;
            data.replace(from, last.second_half_before.size(), last.second_half_before);
            data.resize(std::max(from + last.second_half_before.size(), std::min<uint64_t>(last.size_before, data.size())));
        }
        return written;
    }

    static void WriteImage(const Names& names, const Contents& contents, const fs::path& to)
    {
        fs::create_directories(to);
        for (const auto& [rel, entry] : names) {
            // A name whose folder lost its own name is gone with it.
            const size_t slash{rel.rfind('/')};
            if (slash != std::string::npos) {
                const auto parent{names.find(rel.substr(0, slash))};
                if (parent == names.end() || !parent->second.folder || !fs::is_directory(to / fs::PathFromString(rel.substr(0, slash)))) continue;
            }
            const fs::path target{to / fs::PathFromString(rel)};
            if (entry.folder) {
                fs::create_directory(target);
                continue;
            }
            const auto kept{contents.find(entry.file)};
            FILE* file{std::fopen(fs::PathToString(target).c_str(), "wb")};
            if (!file) continue;
            if (kept != contents.end()) std::fwrite(kept->second.data(), 1, kept->second.size(), file);
            std::fclose(file);
        }
    }
    static void Cut()
    {
        State& s{S()};
        std::function<void()> ended;
        {
            std::lock_guard<std::mutex> lock{s.mutex};
            if (s.cut) return;
            s.cut = true;
            const Names& posix{s.names[static_cast<int>(NameRule::Posix)]};
            WriteImage(posix, s.content, Image(s.images, NameRule::Posix));
            WriteImage(s.names[static_cast<int>(NameRule::Journal)], s.content, Image(s.images, NameRule::Journal));
            WriteImage(posix, Written(/*torn=*/false), Image(s.images, NameRule::WriteBack));
            WriteImage(posix, Written(/*torn=*/true), Image(s.images, NameRule::Torn));
            ended = s.ended;
        }
        WriteFault::Lift();
        if (ended) ended();
    }
};

} // namespace wallet_test

#endif // VORLENT_TEST_WALLET_UTIL_POWER_CUT_H
