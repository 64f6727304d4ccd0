#ifndef VORLENT_TEST_WALLET_UTIL_WRITE_FAULT_H
#define VORLENT_TEST_WALLET_UTIL_WRITE_FAULT_H

// Fails the k-th write, sync, truncate, creation, rename or removal of wallet storage, as a full
// disk or a failing device would, for the tests that sweep every write of a wallet path; or, as
// a power cut, hands the k-th to a handler that ends the process (test/wallet/util/power_cut.h).
//
// Usage:
//     wallet_test::WriteFault::Install();          // before any wallet opens
//     wallet_test::WriteFault::Watch(wallet_dir);  // the files that count: those under it
//     wallet_test::WriteFault::Count();            // dry run: Seen() writes after the call,
//                                                  // Ops() what each of them was
//     wallet_test::WriteFault::Arm(k, wallet_test::FaultKind::DiskFull);
//     ... the call ...; wallet_test::WriteFault::Fired();
//     wallet_test::WriteFault::Lift();
//
// What counts: the operations on files whose path (as the system names it, links followed)
// lies under the watched directory, or under the directory given to Count/Arm, which then
// replaces it. Nothing watched and none given: every file each layer sees counts (the SQLite
// layer sees only SQLite files, the Berkeley DB one only Berkeley DB's, the project's own
// seam every file written through util's write functions, the node's own among them).
// The three layers feed one counter:
// - SQLite through a VFS wrapping the default one, registered as the default: xWrite,
//   xTruncate and the size hint (SQLITE_FULL, or SQLITE_IOERR_WRITE / _TRUNCATE), xSync
//   (SQLITE_IOERR_FSYNC), xOpen of a file it creates (SQLITE_CANTOPEN), xDelete
//   (SQLITE_IOERR_DELETE), and the folder syncs of the default VFS (its openDirectory call,
//   whose failure SQLite passes over); errno is left as the system would leave it, so the
//   wallet's text names the cause;
// - Berkeley DB through its write, pwrite, fsync, ftruncate, open (of a file it creates), rename
//   and unlink hooks (-1 with errno from the writes and the open, the errno itself from the
//   others, as the library reads each);
//   wallet_test::BerkeleyFullVolume replaces the write hooks while it lives: Install again
//   after one;
// - the project's own writes (the wallet's copies, dumps and backups, the renames of a
//   migration, util::ReplaceFile) through util::g_file_fault_hook: WriteFd, SyncFd,
//   DirectoryCommit, FileCommit (its flush and its sync), TruncateFile, RenameOver (a rename
//   counts as a write of its destination), TryCreateDirectories and util::CreateDirectories
//   (a folder made) and util::RemoveFile (a clean-up's removal).
// A rename counts under its destination, a creation or removal under the file's name.
// A fault is ENOSPC (DiskFull) or EIO (IoError). DiskFull fails the k-th operation and every
// later one until Lift, as a volume that stays full (a removal still goes through: it needs no
// room); IoError fails the k-th alone.
//
// Two calls at once: each thread of a call is marked (ForCall(1) or ForCall(2)); CountCall
// counts the first call's ops (Seen, Ops) and the second's apart (SeenSecond), and ArmHold
// holds the first call's k-th op until Release (Held() meanwhile), then fails it as the plan
// says, and the second call's j-th op, when a j is given, until ReleaseSecond (HeldSecond()),
// while the second call's ops go on or fail from its first (a full disk that call meets).
// WaitFor waits for a condition that a hold or Notify makes true.

#include <util/fs.h>
#include <util/fs_helpers.h>
#include <wallet/bdb.h>
#include <wallet/db.h>
#include <wallet/sqlite.h>

#include <db.h>
#include <sqlite3.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wallet_test {

enum class FaultKind { DiskFull, IoError }; // ENOSPC / SQLITE_FULL, or EIO / SQLITE_IOERR

class WriteFault
{
public:
    //! Idempotent; call before any wallet opens (a file SQLite opened before is not seen),
    //! and before any SQLite database lives (SQLite is configured only while none does).
    static void Install()
    {
        static std::once_flag once;
        std::call_once(once, [] { InstallSqlite(); });
        // The wallet's own replacement first, so that a later environment leaves this one in place.
        wallet::InstallBerkeleyOpen();
        db_env_set_func_write(BdbWrite);
        db_env_set_func_pwrite(BdbPwrite);
        db_env_set_func_fsync(BdbFsync);
        db_env_set_func_ftruncate(BdbFtruncate);
        db_env_set_func_open(wallet::BerkeleyOpenCall<BdbOpen>);
        db_env_set_func_rename(BdbRename);
        db_env_set_func_unlink(BdbUnlink);
        util::g_file_fault_hook.store(UtilHook, std::memory_order_release);
    }
    //! The directory whose files count from now on (links followed); empty: every file.
    static void Watch(const fs::path& dir) { SetPrefix(dir); }
    //! Start counting from 0, failing nothing (dry run). A directory given replaces the watched one.
    static void Count(const fs::path& under = {})
    {
        {
            std::lock_guard<std::mutex> lock{S().ops_mutex};
            S().ops.clear();
            S().places.clear();
        }
        Start(Mode::Counting, 0, under);
    }
    //! Counting from 0: the k-th op (k >= 1) fails, and with DiskFull every later one too,
    //! until Lift.
    static void Arm(uint64_t k, FaultKind kind, const fs::path& under = {})
    {
        S().kind.store(kind);
        Start(Mode::Armed, k, under);
    }
    //! Nothing fails any more; counting stops (Seen keeps its count); a held op goes on.
    static void Lift()
    {
        S().mode.store(Mode::Off);
        Release();
        ReleaseSecond();
    }

    //! The calling thread's ops are those of call 1 or 2 of a pair (0: of none).
    static void ForCall(int call) { ThreadCall() = call; }
    //! Count (a dry run) of the first call's ops, and of the second's apart.
    static void CountCall(const fs::path& under = {})
    {
        Count(under);
        S().one_call.store(true);
    }
    //! What a pair's run fails, beside the hold.
    struct HoldPlan {
        //! The first call's held op, once released, fails so (and with DiskFull every later one
        //! of that call); none: it goes on.
        std::optional<FaultKind> first;
        //! Every op of the second call fails as on a full disk.
        bool second_full{false};
    };
    //! Counting the first call's ops from 0: its k-th waits until Release, then goes on as the
    //! plan says; and the second call's, apart: its j-th (none for 0) waits until ReleaseSecond.
    static void ArmHold(uint64_t k, const HoldPlan& plan, uint64_t j = 0, const fs::path& under = {})
    {
        {
            std::lock_guard<std::mutex> lock{S().hold_mutex};
            S().held = false;
            S().released = false;
            S().held_second = false;
            S().released_second = false;
        }
        S().target_second.store(j);
        S().plan_first.store(plan.first.has_value());
        if (plan.first) S().kind.store(*plan.first);
        S().second_full.store(plan.second_full);
        S().fired_second.store(false);
        Start(Mode::Holding, k, under);
        S().one_call.store(true);
    }
    //! Whether the first call's op is held now.
    static bool Held() { return S().held.load() && !S().released.load(); }
    //! Whether the second call's op is held now.
    static bool HeldSecond() { return S().held_second.load() && !S().released_second.load(); }
    //! The second call's held op goes on.
    static void ReleaseSecond()
    {
        {
            std::lock_guard<std::mutex> lock{S().hold_mutex};
            S().released_second = true;
        }
        S().hold_cv.notify_all();
    }
    //! The second call's ops counted since CountCall or ArmHold.
    static uint64_t SeenSecond() { return S().seen_second.load(); }
    //! The held op (and any later one that reaches the hold) goes on.
    static void Release()
    {
        {
            std::lock_guard<std::mutex> lock{S().hold_mutex};
            S().released = true;
        }
        S().hold_cv.notify_all();
    }
    //! Whether the second call met its full disk.
    static bool FiredSecond() { return S().fired_second.load(); }
    //! Wakes WaitFor: a condition it waits for changed.
    static void Notify()
    {
        { std::lock_guard<std::mutex> lock{S().hold_mutex}; }
        S().hold_cv.notify_all();
    }
    //! Waits until condition() holds, checked at each hold and Notify; with a timeout, no
    //! longer (whether it holds).
    static bool WaitFor(const std::function<bool()>& condition, std::optional<std::chrono::milliseconds> timeout = std::nullopt)
    {
        std::unique_lock<std::mutex> lock{S().hold_mutex};
        if (!timeout) {
            S().hold_cv.wait(lock, [&] { return condition(); });
            return true;
        }
        return S().hold_cv.wait_for(lock, *timeout, [&] { return condition(); });
    }
    //! Ops counted since Count/Arm.
    static uint64_t Seen() { return S().seen.load(); }
    //! Whether the armed fault has failed an op.
    static bool Fired() { return S().fired.load(); }
    //! The ops counted since Count, in their order (the k-th at k - 1): "write", "sync" or
    //! "truncate", a space, and the file's name.
    static std::vector<std::string> Ops()
    {
        std::lock_guard<std::mutex> lock{S().ops_mutex};
        std::vector<std::string> ops;
        for (const auto& [n, op] : S().ops) {
            if (ops.size() < n) ops.resize(n);
            ops[n - 1] = op;
        }
        return ops;
    }
    //! Of the ops counted since Count, where each sync was made from (as Ops, 0 for any other
    //! op): a digest of its call stack's return addresses, so that two syncs are alike only
    //! when the same code, reached the same way, made them (a commit of one place in a loop
    //! is one place).
    static std::vector<uint64_t> SyncPlaces()
    {
        std::lock_guard<std::mutex> lock{S().ops_mutex};
        std::vector<uint64_t> places;
        for (const auto& [n, op] : S().ops) {
            if (places.size() < n) places.resize(n);
        }
        for (const auto& [n, place] : S().places) {
            if (places.size() < n) places.resize(n);
            places[n - 1] = place;
        }
        return places;
    }

    //! A power cut's handlers: at the k-th op, `cut` (it ends the process, or returns to let
    //! the op go on); after each sync of a watched file or folder (its full path), `synced`.
    using CutHandler = void (*)();
    using SyncHandler = void (*)(const std::string& path);
    //! Counting from 0: the k-th op is handed to cut (k 0: none), each sync to synced, until
    //! Lift.
    static void ArmCut(uint64_t k, CutHandler cut, SyncHandler synced, const fs::path& under = {})
    {
        S().cut.store(cut);
        S().synced.store(synced);
        Start(Mode::Cutting, k, under);
    }
    //! What a power cut's device may hold beyond the syncs: while cutting, before each write of
    //! Berkeley DB or SQLite to a watched file, `written` (its full path, offset and size); before a
    //! watched file loses its name to a removal or a rename over it, `unnamed` (its full path).
    using WriteHandler = void (*)(const std::string& path, uint64_t offset, uint64_t size);
    using UnnameHandler = void (*)(const std::string& path);
    static void FollowWrites(WriteHandler written, UnnameHandler unnamed)
    {
        S().written.store(written);
        S().unnamed.store(unnamed);
    }

private:
    enum class Mode { Off, Counting, Armed, Cutting, Holding };
    enum class Op { Write, Sync, Truncate, Create, Delete };
    struct State {
        std::atomic<Mode> mode{Mode::Off};
        std::atomic<uint64_t> seen{0};
        std::atomic<uint64_t> target{0};
        std::atomic<FaultKind> kind{FaultKind::DiskFull};
        std::atomic<bool> fired{false};
        std::atomic<CutHandler> cut{nullptr};
        std::atomic<SyncHandler> synced{nullptr};
        std::atomic<WriteHandler> written{nullptr};
        std::atomic<UnnameHandler> unnamed{nullptr};
        std::mutex prefix_mutex;
        std::string prefix; // guarded by prefix_mutex
        std::mutex ops_mutex;
        std::map<uint64_t, std::string> ops; // guarded by ops_mutex
        std::map<uint64_t, uint64_t> places;  // guarded by ops_mutex
        sqlite3_vfs vfs{};
        sqlite3_vfs* real{nullptr};
        // Two calls at once.
        std::atomic<bool> one_call{false};
        std::atomic<bool> plan_first{false};
        std::atomic<bool> second_full{false};
        std::atomic<bool> fired_second{false};
        std::mutex hold_mutex;
        std::condition_variable hold_cv;
        // Set under hold_mutex, for its waiters; read anywhere (a WaitFor condition reads
        // them under the mutex).
        std::atomic<bool> held{false};
        std::atomic<bool> released{false};
        std::atomic<uint64_t> seen_second{0};
        std::atomic<uint64_t> target_second{0};
        std::atomic<bool> held_second{false};
        std::atomic<bool> released_second{false};
    };
    static int& ThreadCall()
    {
        thread_local int call{0};
        return call;
    }
    static State& S()
    {
        static State state;
        return state;
    }

    //! The layer's own look-ups (a path resolved, a file looked for, a power cut's copy of
    //! what a sync kept) leave errno as the real call found it: a failing readlink or lstat
    //! there would stand for the cause of the op that failed before.
    class KeepErrno
    {
        const int m_errno{errno};

    public:
        KeepErrno() = default;
        KeepErrno(const KeepErrno&) = delete;
        KeepErrno& operator=(const KeepErrno&) = delete;
        ~KeepErrno() { errno = m_errno; }
    };

    static void Start(Mode mode, uint64_t k, const fs::path& under)
    {
        if (!under.empty()) SetPrefix(under);
        S().mode.store(Mode::Off);
        S().one_call.store(false);
        S().seen.store(0);
        S().seen_second.store(0);
        S().fired.store(false);
        S().target.store(k);
        S().mode.store(mode);
    }
    static void SetPrefix(const fs::path& dir)
    {
        std::string prefix;
        if (!dir.empty()) {
            std::error_code ec;
            const fs::path canonical{fs::weakly_canonical(dir, ec)};
            prefix = fs::PathToString(ec ? dir : canonical);
            if (!prefix.empty() && prefix.back() != '/') prefix += '/';
        }
        std::lock_guard<std::mutex> lock{S().prefix_mutex};
        S().prefix = std::move(prefix);
    }
    static bool Under(const std::string& path)
    {
        std::lock_guard<std::mutex> lock{S().prefix_mutex};
        return path.rfind(S().prefix, 0) == 0;
    }
    static std::string PathOfFd(int fd)
    {
        const KeepErrno keep;
        char target[4096];
        const std::string link{"/proc/self/fd/" + std::to_string(fd)};
        const ssize_t n{readlink(link.c_str(), target, sizeof(target))};
        return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string{};
    }
    static std::string Resolved(const char* path)
    {
        const KeepErrno keep;
        std::error_code ec;
        const fs::path canonical{fs::weakly_canonical(fs::PathFromString(path), ec)};
        return ec ? std::string{path} : fs::PathToString(canonical);
    }

    //! Counts the op on the file at path; the errno it fails with, or 0.
    //! A removal counts, but a full volume still removes: only a failing device refuses one.
    static int Decide(const std::string& path, Op op = Op::Write)
    {
        const KeepErrno keep;
        if (S().mode.load() == Mode::Off || path.empty() || !Under(path)) return 0;
        if (S().one_call.load() && ThreadCall() != 1) {
            // Not the first call's: the second call's counted apart, held at its j-th and
            // meeting its full disk as the plan says; any other thread's uncounted.
            if (ThreadCall() != 2) return 0;
            const uint64_t n{++S().seen_second};
            if (S().mode.load() != Mode::Holding) return 0;
            if (n == S().target_second.load()) {
                std::unique_lock<std::mutex> lock{S().hold_mutex};
                S().held_second = true;
                S().hold_cv.notify_all();
                S().hold_cv.wait(lock, [] { return S().released_second.load(); });
            }
            if (!S().second_full.load() || op == Op::Delete) return 0;
            S().fired_second.store(true);
            return ENOSPC;
        }
        const uint64_t n{++S().seen};
        const Mode mode{S().mode.load()};
        if (mode == Mode::Holding) return Hold(n);
        if (mode == Mode::Cutting) {
            if (n == S().target.load()) {
                S().fired.store(true);
                if (const CutHandler cut{S().cut.load()}) cut();
            }
            return 0;
        }
        if (mode != Mode::Armed) {
            const uint64_t place{op == Op::Sync ? StackDigest() : 0};
            std::lock_guard<std::mutex> lock{S().ops_mutex};
            S().ops[n] = std::string{OpName(op)} + " " + fs::PathToString(fs::PathFromString(path).filename());
            if (place) S().places[n] = place;
            return 0;
        }
        const uint64_t k{S().target.load()};
        const FaultKind kind{S().kind.load()};
        if (op == Op::Delete && kind == FaultKind::DiskFull) return 0;
        if (n == k || (kind == FaultKind::DiskFull && n > k)) {
            S().fired.store(true);
            return kind == FaultKind::DiskFull ? ENOSPC : EIO;
        }
        return 0;
    }
    //! The first call's n-th op under a hold: the k-th waits for Release, then fails as the
    //! plan says; with DiskFull every later one fails too.
    static int Hold(uint64_t n)
    {
        const uint64_t k{S().target.load()};
        if (n == k) {
            {
                std::unique_lock<std::mutex> lock{S().hold_mutex};
                S().held = true;
                S().hold_cv.notify_all();
                S().hold_cv.wait(lock, [] { return S().released.load(); });
            }
            if (!S().plan_first.load()) return 0;
            S().fired.store(true);
            return S().kind.load() == FaultKind::DiskFull ? ENOSPC : EIO;
        }
        if (n > k && S().plan_first.load() && S().kind.load() == FaultKind::DiskFull) return ENOSPC;
        return 0;
    }
    //! The return addresses of the calling thread's stack that lie in the program itself,
    //! hashed (FNV-1a): the storage libraries' own frames left out, which vary with the
    //! library's inner path to a sync (a commit's, a cache's eviction, a checkpoint's) and not
    //! with where the wallet commits.
    static uint64_t StackDigest()
    {
        const KeepErrno keep;
        static const void* const program{[] {
            Dl_info info;
            return dladdr(reinterpret_cast<void*>(&StackDigest), &info) ? info.dli_fbase : nullptr;
        }()};
        void* frames[128];
        const int depth{::backtrace(frames, 128)};
        uint64_t digest{0xcbf29ce484222325};
        for (int i{0}; i < depth; ++i) {
            Dl_info info;
            if (!dladdr(frames[i], &info) || info.dli_fbase != program) continue;
            digest ^= reinterpret_cast<uintptr_t>(frames[i]);
            digest *= 0x100000001b3;
        }
        return digest | 1;
    }
    static const char* OpName(Op op)
    {
        switch (op) {
        case Op::Write: return "write";
        case Op::Sync: return "sync";
        case Op::Truncate: return "truncate";
        case Op::Create: return "create";
        case Op::Delete: return "delete";
        }
        return "write";
    }
    static int DecideFd(int fd, Op op = Op::Write)
    {
        if (S().mode.load() == Mode::Off) return 0;
        return Decide(PathOfFd(fd), op);
    }
    //! A sync of the watched file or folder at path went through: a power cut keeps it.
    static void Synced(const std::string& path)
    {
        const KeepErrno keep;
        if (S().mode.load() != Mode::Cutting || path.empty() || !Under(path + '/')) return;
        if (const SyncHandler synced{S().synced.load()}) synced(path);
    }
    //! A power cut is told of a write that goes on, or a name that goes.
    static void Writing(const std::string& path, uint64_t offset, uint64_t size)
    {
        const KeepErrno keep;
        if (S().mode.load() != Mode::Cutting || path.empty() || !Under(path)) return;
        if (const WriteHandler written{S().written.load()}) written(path, offset, size);
    }
    static void WritingFd(int fd, uint64_t size)
    {
        if (S().mode.load() != Mode::Cutting) return;
        const KeepErrno keep;
        const off_t at{::lseek(fd, 0, SEEK_CUR)};
        if (at >= 0) Writing(PathOfFd(fd), static_cast<uint64_t>(at), size);
    }
    static void Unnaming(const std::string& path)
    {
        const KeepErrno keep;
        if (S().mode.load() != Mode::Cutting || path.empty() || !Under(path)) return;
        if (const UnnameHandler unnamed{S().unnamed.load()}) unnamed(path);
    }
    static bool Exists(const char* path)
    {
        const KeepErrno keep;
        struct stat st;
        return ::lstat(path, &st) == 0;
    }

    // The project's own writes. A sync is asked just before it is made: nothing writes the
    // file between the two.
    static int UtilHook(util::FileOp op, int fd, const char* path)
    {
        if (S().mode.load() == Mode::Off) return 0;
        const std::string resolved{path ? Resolved(path) : PathOfFd(fd)};
        const Op kind{op == util::FileOp::Sync     ? Op::Sync :
                      op == util::FileOp::Truncate ? Op::Truncate :
                      op == util::FileOp::Remove   ? Op::Delete :
                      op == util::FileOp::Create   ? Op::Create :
                                                     Op::Write};
        const int err{Decide(resolved, kind)};
        if (!err && op == util::FileOp::Sync) Synced(resolved);
        if (!err && (op == util::FileOp::Rename || op == util::FileOp::Remove)) Unnaming(resolved);
        return err;
    }

    // Berkeley DB.
    static ssize_t BdbWrite(int fd, const void* data, size_t size)
    {
        if (const int err{DecideFd(fd)}) {
            errno = err;
            return -1;
        }
        WritingFd(fd, size);
        return ::write(fd, data, size);
    }
    static ssize_t BdbPwrite(int fd, const void* data, size_t size, off_t offset)
    {
        if (const int err{DecideFd(fd)}) {
            errno = err;
            return -1;
        }
        if (S().mode.load() == Mode::Cutting && offset >= 0) Writing(PathOfFd(fd), static_cast<uint64_t>(offset), size);
        return ::pwrite(fd, data, size, offset);
    }
    // The library takes what its fsync and ftruncate hooks return as the error itself (a -1
    // would read as an unknown error): they answer with the errno, as it reads it from the
    // system calls it makes without a hook.
    static int BdbFsync(int fd)
    {
        if (const int err{DecideFd(fd, Op::Sync)}) {
            errno = err;
            return err;
        }
        if (::fdatasync(fd) != 0) return errno;
        if (S().mode.load() == Mode::Cutting) Synced(PathOfFd(fd));
        return 0;
    }
    static int BdbFtruncate(int fd, off_t length)
    {
        if (const int err{DecideFd(fd, Op::Truncate)}) {
            errno = err;
            return err;
        }
        return ::ftruncate(fd, length) == 0 ? 0 : errno;
    }
    //! Only an open that creates the file counts; the open itself is the wallet's (a new log's
    //! name synced: a sync of its folder).
    static int BdbOpen(const char* path, int flags, mode_t mode)
    {
        if ((flags & O_CREAT) && S().mode.load() != Mode::Off && !Exists(path)) {
            if (const int err{Decide(Resolved(path), Op::Create)}) {
                errno = err;
                return -1;
            }
        }
        return wallet::BerkeleyOpen(path, flags, mode);
    }
    // The library takes what its rename and unlink hooks return as the error itself, too.
    static int BdbRename(const char* from, const char* to)
    {
        if (S().mode.load() != Mode::Off) {
            if (const int err{Decide(Resolved(to))}) {
                errno = err;
                return err;
            }
            Unnaming(Resolved(to));
        }
        return std::rename(from, to) == 0 ? 0 : errno;
    }
    static int BdbUnlink(const char* path)
    {
        if (S().mode.load() != Mode::Off) {
            if (const int err{Decide(Resolved(path), Op::Delete)}) {
                errno = err;
                return err;
            }
            Unnaming(Resolved(path));
        }
        return ::unlink(path) == 0 ? 0 : errno;
    }

    // SQLite: a file of the wrapping VFS holds the real one behind it, and the path it counts
    // under (a temporary file has none).
    struct File {
        sqlite3_file base;
        sqlite3_file* real;
        char* path;
    };
    static sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }
    static int SqliteFault(sqlite3_file* f, Op op)
    {
        const char* path{reinterpret_cast<File*>(f)->path};
        if (!path) return SQLITE_OK;
        const int err{Decide(path, op)};
        if (!err) return SQLITE_OK;
        // The default VFS's last error is errno: the wallet reads the cause from it.
        errno = err;
        if (err == ENOSPC && (op == Op::Write || op == Op::Truncate)) return SQLITE_FULL;
        switch (op) {
        case Op::Write: return SQLITE_IOERR_WRITE;
        case Op::Sync: return SQLITE_IOERR_FSYNC;
        case Op::Truncate: return SQLITE_IOERR_TRUNCATE;
        case Op::Create: return SQLITE_CANTOPEN;
        case Op::Delete: return SQLITE_IOERR_DELETE;
        }
        return SQLITE_IOERR;
    }
    static int XClose(sqlite3_file* f)
    {
        File* file{reinterpret_cast<File*>(f)};
        const int rc{file->real->pMethods ? file->real->pMethods->xClose(file->real) : SQLITE_OK};
        sqlite3_free(file->path);
        file->path = nullptr;
        return rc;
    }
    static int XRead(sqlite3_file* f, void* data, int n, sqlite3_int64 off) { return Real(f)->pMethods->xRead(Real(f), data, n, off); }
    static int XWrite(sqlite3_file* f, const void* data, int n, sqlite3_int64 off)
    {
        if (const int rc{SqliteFault(f, Op::Write)}) return rc;
        if (const char* path{reinterpret_cast<File*>(f)->path}; path && off >= 0 && n > 0) Writing(path, static_cast<uint64_t>(off), static_cast<uint64_t>(n));
        return Real(f)->pMethods->xWrite(Real(f), data, n, off);
    }
    static int XTruncate(sqlite3_file* f, sqlite3_int64 size)
    {
        if (const int rc{SqliteFault(f, Op::Truncate)}) return rc;
        return Real(f)->pMethods->xTruncate(Real(f), size);
    }
    static int XSync(sqlite3_file* f, int flags)
    {
        if (const int rc{SqliteFault(f, Op::Sync)}) return rc;
        const int rc{Real(f)->pMethods->xSync(Real(f), flags)};
        if (rc == SQLITE_OK && reinterpret_cast<File*>(f)->path) Synced(reinterpret_cast<File*>(f)->path);
        return rc;
    }
    static int XFileSize(sqlite3_file* f, sqlite3_int64* size) { return Real(f)->pMethods->xFileSize(Real(f), size); }
    static int XLock(sqlite3_file* f, int lock) { return Real(f)->pMethods->xLock(Real(f), lock); }
    static int XUnlock(sqlite3_file* f, int lock) { return Real(f)->pMethods->xUnlock(Real(f), lock); }
    static int XCheckReservedLock(sqlite3_file* f, int* out) { return Real(f)->pMethods->xCheckReservedLock(Real(f), out); }
    static int XFileControl(sqlite3_file* f, int op, void* arg)
    {
        // The size hint grows the file ahead of its writes: a write of it.
        if (op == SQLITE_FCNTL_SIZE_HINT) {
            if (const int rc{SqliteFault(f, Op::Truncate)}) return rc;
        }
        return Real(f)->pMethods->xFileControl(Real(f), op, arg);
    }
    static int XSectorSize(sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); }
    static int XDeviceCharacteristics(sqlite3_file* f) { return Real(f)->pMethods->xDeviceCharacteristics(Real(f)); }
    static int XShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out)
    {
        const sqlite3_io_methods* m{Real(f)->pMethods};
        return m->iVersion >= 2 && m->xShmMap ? m->xShmMap(Real(f), region, size, extend, out) : SQLITE_IOERR_SHMMAP;
    }
    static int XShmLock(sqlite3_file* f, int offset, int n, int flags)
    {
        const sqlite3_io_methods* m{Real(f)->pMethods};
        return m->iVersion >= 2 && m->xShmLock ? m->xShmLock(Real(f), offset, n, flags) : SQLITE_IOERR_SHMLOCK;
    }
    static void XShmBarrier(sqlite3_file* f)
    {
        const sqlite3_io_methods* m{Real(f)->pMethods};
        if (m->iVersion >= 2 && m->xShmBarrier) m->xShmBarrier(Real(f));
    }
    static int XShmUnmap(sqlite3_file* f, int del)
    {
        const sqlite3_io_methods* m{Real(f)->pMethods};
        return m->iVersion >= 2 && m->xShmUnmap ? m->xShmUnmap(Real(f), del) : SQLITE_OK;
    }
    static int XFetch(sqlite3_file* f, sqlite3_int64 off, int n, void** out)
    {
        const sqlite3_io_methods* m{Real(f)->pMethods};
        if (m->iVersion >= 3 && m->xFetch) return m->xFetch(Real(f), off, n, out);
        *out = nullptr;
        return SQLITE_OK;
    }
    static int XUnfetch(sqlite3_file* f, sqlite3_int64 off, void* p)
    {
        const sqlite3_io_methods* m{Real(f)->pMethods};
        return m->iVersion >= 3 && m->xUnfetch ? m->xUnfetch(Real(f), off, p) : SQLITE_OK;
    }
    static const sqlite3_io_methods* Methods()
    {
        static const sqlite3_io_methods methods{
            3, XClose, XRead, XWrite, XTruncate, XSync, XFileSize, XLock, XUnlock, XCheckReservedLock, XFileControl,
            XSectorSize, XDeviceCharacteristics, XShmMap, XShmLock, XShmBarrier, XShmUnmap, XFetch, XUnfetch};
        return &methods;
    }
    static int XOpen(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* out_flags)
    {
        File* file{reinterpret_cast<File*>(f)};
        file->real = reinterpret_cast<sqlite3_file*>(file + 1);
        file->real->pMethods = nullptr;
        file->path = nullptr;
        f->pMethods = nullptr;
        sqlite3_vfs* real{S().real};
        if (name && (flags & SQLITE_OPEN_CREATE) && S().mode.load() != Mode::Off) {
            const std::string resolved{Resolved(name)};
            if (!Exists(resolved.c_str())) {
                if (const int err{Decide(resolved, Op::Create)}) {
                    errno = err;
                    return SQLITE_CANTOPEN;
                }
            }
        }
        const int rc{real->xOpen(real, name, file->real, flags, out_flags)};
        if (file->real->pMethods) {
            if (name) {
                const std::string resolved{Resolved(name)};
                file->path = static_cast<char*>(sqlite3_malloc(static_cast<int>(resolved.size() + 1)));
                if (file->path) std::memcpy(file->path, resolved.c_str(), resolved.size() + 1);
            }
            f->pMethods = Methods();
        }
        return rc;
    }
    static int XDelete(sqlite3_vfs*, const char* name, int sync_dir)
    {
        if (S().mode.load() != Mode::Off) {
            if (const int err{Decide(Resolved(name), Op::Delete)}) {
                errno = err;
                return SQLITE_IOERR_DELETE;
            }
            Unnaming(Resolved(name));
        }
        return S().real->xDelete(S().real, name, sync_dir);
    }
    // The default VFS opens a file's folder only to sync it (after a journal's creation, or a
    // deletion that asks it): the sync counts, and a power cut keeps the folder's names.
    using OpenDirectoryCall = int (*)(const char*, int*);
    static OpenDirectoryCall& RealOpenDirectory()
    {
        static OpenDirectoryCall call{nullptr};
        return call;
    }
    static int OpenDirectory(const char* file, int* fd)
    {
        std::string folder{Resolved(file)};
        folder = folder.substr(0, folder.find_last_of('/'));
        if (S().mode.load() != Mode::Off) {
            if (const int err{Decide(folder + '/')}) {
                errno = err;
                return SQLITE_CANTOPEN;
            }
        }
        const int rc{RealOpenDirectory()(file, fd)};
        if (rc == SQLITE_OK) Synced(folder);
        return rc;
    }
    static void InstallSqlite()
    {
        // The wallet configures SQLite before its first database and shuts it down after its
        // last, and each start registers the default VFS anew: a database held for the
        // process's life configures it once and keeps it started, so the wrapper stays the
        // default.
        static const std::unique_ptr<wallet::SQLiteDatabase> keep_started{
            std::make_unique<wallet::SQLiteDatabase>(fs::path{}, fs::PathFromString(":memory:"), wallet::DatabaseOptions{}, /*in_memory=*/true)};
        State& s{S()};
        s.real = sqlite3_vfs_find(nullptr);
        s.vfs = *s.real;
        s.vfs.pNext = nullptr;
        s.vfs.zName = "vk-write-fault";
        // The real file sits behind the wrapper, aligned as SQLite aligns its own.
        s.vfs.szOsFile = static_cast<int>((sizeof(File) + 7) / 8 * 8) + s.real->szOsFile;
        s.vfs.xOpen = XOpen;
        s.vfs.xDelete = XDelete;
        if (s.real->iVersion >= 3 && s.real->xGetSystemCall && s.real->xSetSystemCall) {
            RealOpenDirectory() = reinterpret_cast<OpenDirectoryCall>(s.real->xGetSystemCall(s.real, "openDirectory"));
            if (RealOpenDirectory()) s.real->xSetSystemCall(s.real, "openDirectory", reinterpret_cast<sqlite3_syscall_ptr>(OpenDirectory));
        }
        sqlite3_vfs_register(&s.vfs, /*makeDflt=*/1);
    }
};

} // namespace wallet_test

#endif // VORLENT_TEST_WALLET_UTIL_WRITE_FAULT_H
