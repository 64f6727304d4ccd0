#include <test/node/util/built_once.h>

#include <test/util/tempdir.h>
#include <tinyformat.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace test_chain {
namespace {

/** The running binary's identity: any relink gives another. */
std::string BinaryKey()
{
    struct stat st{};
    if (stat("/proc/self/exe", &st) != 0) throw std::runtime_error("cannot stat the test binary");
    return strprintf("%x-%x-%x-%x.%09d", uint64_t(st.st_dev), uint64_t(st.st_ino), uint64_t(st.st_size),
                     int64_t(st.st_mtim.tv_sec), st.st_mtim.tv_nsec);
}

/**
 * The binary's name and the digest of the sources it was built from, which the build writes;
 * without that digest, the binary's identity. Two binaries may make different files of one
 * name, unless the file is made for every binary; two builds of the same sources make the same
 * data, whatever their sanitizers.
 */
std::string DataKey(MadeFor made_for)
{
    std::string digest;
#ifdef VK_TEST_SOURCE_KEY
    std::ifstream in{VK_TEST_SOURCE_KEY};
    std::getline(in, digest);
#endif
    if (digest.size() != 64) return BinaryKey();
    if (made_for == MadeFor::EVERY_BINARY) return digest;
    return fs::PathToString(std::filesystem::read_symlink("/proc/self/exe").filename()) + "-" + digest;
}

/** The build tree's test cache, or a directory of this process where that cannot be made. */
const fs::path& CacheDir()
{
    static const fs::path dir = [] {
#ifdef VK_TEST_CACHE_DIR
        const fs::path cache = fs::PathFromString(VK_TEST_CACHE_DIR);
        std::error_code ec;
        fs::create_directories(cache, ec);
        if (access(VK_TEST_CACHE_DIR, W_OK) == 0) return cache;
#endif
        static const test_util::TempDir own;
        return own.path();
    }();
    return dir;
}

/** An exclusive lock on a file, held while the object lives. */
class HeldLock
{
public:
    explicit HeldLock(const fs::path& path) : m_fd{open(fs::PathToString(path).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)}
    {
        if (m_fd < 0) throw std::runtime_error("cannot open " + fs::PathToString(path));
        while (flock(m_fd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                close(m_fd);
                throw std::runtime_error("cannot lock " + fs::PathToString(path));
            }
        }
    }
    ~HeldLock() { close(m_fd); }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

private:
    int m_fd;
};

} // namespace

fs::path BuiltOnce(const std::string& name, const std::function<void(AutoFile&)>& write, MadeFor made_for)
{
    const fs::path& dir = CacheDir();
    const std::string prefix = name + "-";
    const fs::path file = dir / fs::PathFromString(prefix + DataKey(made_for));
    const HeldLock lock{dir / fs::PathFromString(name + ".lock")};
    if (fs::exists(file)) return file;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string other = fs::PathToString(entry.path().filename());
        if (other.rfind(prefix, 0) == 0) fs::remove(entry.path());
    }
    const fs::path part = dir / fs::PathFromString(name + ".part");
    {
        AutoFile out{fsbridge::fopen(part, "wb")};
        if (out.IsNull()) throw std::runtime_error("cannot write " + fs::PathToString(part));
        write(out);
        if (out.fclose() != 0) throw std::runtime_error("cannot write " + fs::PathToString(part));
    }
    fs::rename(part, file);
    return file;
}

void WriteBlocks(AutoFile& file, const std::vector<std::shared_ptr<const CBlock>>& blocks)
{
    file << static_cast<uint32_t>(blocks.size());
    for (const auto& block : blocks) file << SER_WITH_WITNESS(*block);
}

std::vector<std::shared_ptr<const CBlock>> ReadBlocks(AutoFile& file)
{
    uint32_t count{0};
    file >> count;
    std::vector<std::shared_ptr<const CBlock>> blocks;
    for (uint32_t i = 0; i < count; ++i) {
        auto block = std::make_shared<CBlock>();
        file >> SER_WITH_WITNESS(*block);
        blocks.push_back(std::move(block));
    }
    return blocks;
}

} // namespace test_chain
