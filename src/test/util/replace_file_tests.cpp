#include <streams.h>
#include <test/util/file_size_limit.h>
#include <test/util/tempdir.h>
#include <util/fs.h>
#include <util/replace_file.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
using test_util::TempDir;
using test_util::WriteText;

/** Exit code of a child that could not set up its case here (no capability, no mount). */
constexpr int UNAVAILABLE{77};

/** Every file under dir with its content, directories as names ending in '/'. */
std::map<std::string, std::string> Snapshot(const fs::path& dir)
{
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        const std::string name = std::filesystem::relative(e.path(), dir).string();
        if (e.is_directory()) {
            out[name + "/"] = "";
        } else {
            std::ifstream in(e.path(), std::ios::binary);
            out[name] = std::string(std::istreambuf_iterator<char>(in), {});
        }
    }
    return out;
}

/** As root, give up the capabilities that pass over permission bits, so that a read-only or
 *  unreadable directory fails for root too. Nothing to do for anyone else. */
bool DropPermissionOverride()
{
    if (geteuid() != 0) return true;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    const uint32_t override = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER);
    for (auto& d : data) d.effective &= ~override;
    return syscall(SYS_capset, &header, data) == 0;
}

// Each failing step of a replace, brought about for real in a forked child: the error names
// the step, the cause and the path, the old file is intact and no temporary file is left.
TEST(ReplaceFileTest, EachFailingStep)
{
    struct Row {
        const char* name;
        std::function<void(const fs::path& dir)> prepare; // what the directory holds
        std::function<bool(const fs::path& dir)> enter;   // in the child; false: not possible here
        util::ReplaceStep step;
        int error;
        bool replaced; // the rename happened before the failure
    };
    const std::string data(128 << 10, 'n');
    const std::vector<Row> rows{
        {"a directory in the way of the rename",
         [](const fs::path& dir) {
             fs::remove(dir / "target");
             fs::create_directories(dir / "target" / "inside");
             WriteText(dir / "target" / "inside" / "file", "old");
         },
         [](const fs::path&) { return true; },
         util::ReplaceStep::Rename, EISDIR, false},
        {"a read-only directory", [](const fs::path&) {},
         [](const fs::path& dir) { return DropPermissionOverride() && chmod(dir.c_str(), 0555) == 0; },
         util::ReplaceStep::Open, EACCES, false},
        {"a file size limit", [](const fs::path&) {},
         [](const fs::path&) { return test_util::LimitFileSize(16); },
         util::ReplaceStep::Write, EFBIG, false},
        {"a full volume", [](const fs::path&) {},
         [](const fs::path& dir) {
             if (!test_util::MountPrivateTmpfs(dir, 64 << 10)) return false;
             WriteText(dir / "target", "old");
             return true;
         },
         util::ReplaceStep::Write, ENOSPC, false},
        {"a directory that cannot be opened to sync it", [](const fs::path&) {},
         [](const fs::path& dir) { return DropPermissionOverride() && chmod(dir.c_str(), 0300) == 0; },
         util::ReplaceStep::SyncDirectory, EACCES, true},
    };
    std::vector<std::string> unavailable;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const TempDir tmp;
        const fs::path dir = tmp.path() / "d";
        fs::create_directories(dir);
        WriteText(dir / "target", "old");
        row.prepare(dir);
        auto expected = Snapshot(dir);
        if (row.replaced) expected["target"] = data;
        const fs::path target = dir / "target";
        const fs::path temporary = dir / "target.new";

        std::fflush(nullptr);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (!row.enter(dir)) _exit(UNAVAILABLE);
            const auto error = util::ReplaceFile(target, temporary, MakeByteSpan(data));
            if (!error) _exit(10);
            if (error->step != row.step) _exit(11);
            if (error->error != row.error) _exit(12);
            const fs::path named = row.step == util::ReplaceStep::SyncDirectory ? dir : temporary;
            if (error->message.find(fs::PathToString(named)) == std::string::npos) _exit(13);
            // Lift the limits that would hide what is left.
            chmod(dir.c_str(), 0755);
            test_util::LiftFileSizeLimit();
            try {
                _exit(Snapshot(dir) == expected ? 0 : 14);
            } catch (...) {
                _exit(15);
            }
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        chmod(dir.c_str(), 0755);
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == UNAVAILABLE) {
            unavailable.emplace_back(row.name);
            continue;
        }
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    // The full volume needs a private mount (root): elsewhere that row is reported as skipped.
    if (!unavailable.empty()) {
        std::string names;
        for (const auto& n : unavailable) names += (names.empty() ? "" : ", ") + n;
        GTEST_SKIP() << "not possible here: " << names;
    }
}

TEST(ReplaceFileTest, ReplacesWholeWithTheSteps)
{
    const TempDir tmp;
    const fs::path target = tmp.path() / "target";
    WriteText(target, "old");
    std::vector<util::ReplaceStep> seen;
    util::g_replace_file_hook = [&](util::ReplaceStep step, const fs::path& temporary) {
        seen.push_back(step);
        EXPECT_EQ(temporary, tmp.path() / "target.tmp");
    };
    EXPECT_FALSE(util::ReplaceFile(target, tmp.path() / "target.tmp", [](AutoFile& file) { file << uint8_t{7}; }));
    util::g_replace_file_hook = nullptr;
    using S = util::ReplaceStep;
    EXPECT_EQ(seen, (std::vector<S>{S::Open, S::Write, S::Sync, S::Close, S::Rename, S::SyncDirectory}));
    EXPECT_EQ(Snapshot(tmp.path()), (std::map<std::string, std::string>{{"target", "\x07"}}));

    // A writer that throws: the old file stays, the temporary goes.
    const auto error = util::ReplaceFile(target, tmp.path() / "target.tmp", [](AutoFile&) { throw std::runtime_error("no"); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->step, util::ReplaceStep::Write);
    EXPECT_EQ(Snapshot(tmp.path()), (std::map<std::string, std::string>{{"target", "\x07"}}));

    // An exclusive open keeps off a name someone holds, and leaves it as it was.
    WriteText(tmp.path() / "held", "other");
    util::ReplaceOptions exclusive;
    exclusive.exclusive = true;
    const std::string x{"x"};
    const auto held = util::ReplaceFile(target, tmp.path() / "held", MakeByteSpan(x), exclusive);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->step, util::ReplaceStep::Open);
    EXPECT_EQ(held->error, EEXIST);
    EXPECT_EQ(Snapshot(tmp.path()), (std::map<std::string, std::string>{{"held", "other"}, {"target", "\x07"}}));
}
} // namespace
