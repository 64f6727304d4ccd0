#ifndef VORLENT_TEST_UTIL_TEMPDIR_H
#define VORLENT_TEST_UTIL_TEMPDIR_H

#include <util/fs.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace test_util {
/** A fresh directory under the system's temporary directory, removed with
 *  everything in it when the object goes. */
class TempDir
{
public:
    TempDir()
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vk_test_XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr) std::abort();
        m_path = fs::path(tmpl);
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

inline void WriteText(const fs::path& p, const std::string& text)
{
    std::ofstream(p, std::ios::binary) << text;
}

/** A file's bytes (empty where it cannot be read). Read in blocks: a character at a time, an
 *  unoptimised build under the sanitizers spent most of a sweep's time reading its files. */
inline std::string ReadText(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::string bytes;
    char block[1 << 16];
    while (in.read(block, sizeof(block)) || in.gcount() > 0) bytes.append(block, static_cast<size_t>(in.gcount()));
    return bytes;
}
} // namespace test_util

#endif // VORLENT_TEST_UTIL_TEMPDIR_H
