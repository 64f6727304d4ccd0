#ifndef VORLENT_TEST_UTIL_DB_DAMAGE_H
#define VORLENT_TEST_UTIL_DB_DAMAGE_H

#include <util/fs.h>

#include <array>
#include <filesystem>
#include <fstream>

namespace test_util {
/** A way a LevelDB directory loses the file that says where its records are. */
struct CurrentFileDamage {
    const char* name;
    void (*apply)(const fs::path& db);
};

/** CURRENT removed, and CURRENT naming a manifest that is not there. */
inline const std::array<CurrentFileDamage, 2>& CurrentFileDamages()
{
    static const std::array<CurrentFileDamage, 2> damages{{
        {"CURRENT removed", [](const fs::path& db) { std::filesystem::remove(db / "CURRENT"); }},
        {"CURRENT names a missing manifest", [](const fs::path& db) { std::ofstream{db / "CURRENT", std::ios::trunc} << "MANIFEST-999999\n"; }},
    }};
    return damages;
}
} // namespace test_util

#endif // VORLENT_TEST_UTIL_DB_DAMAGE_H
