#ifndef VK_BENCH_BDB_FILE_H
#define VK_BENCH_BDB_FILE_H

#include <util/fs.h>

#include <cstdio>
#include <cstdlib>
#include <string>

/** A Berkeley DB file of n wallet-shaped records (33-byte key-pool keys, 100-byte values),
 *  made by the library's load tool. */
inline void MakeLoadToolFile(const fs::path& file, size_t n)
{
    const fs::path input = fs::PathFromString(fs::PathToString(file) + ".txt");
    FILE* f = std::fopen(fs::PathToString(input).c_str(), "w");
    std::fputs("VERSION=3\nformat=bytevalue\ndatabase=main\ntype=btree\nHEADER=END\n", f);
    for (size_t i = 0; i < n; ++i) {
        std::fprintf(f, " 04706f6f6c%056zx\n %0200zx\n", i * 2654435761u, i);
    }
    std::fputs("DATA=END\n", f);
    std::fclose(f);
    const std::string cmd = "db5.3_load -f '" + fs::PathToString(input) + "' '" + fs::PathToString(file) + "'";
    if (std::system(cmd.c_str()) != 0) std::abort();
    std::remove(fs::PathToString(input).c_str());
}

#endif // VK_BENCH_BDB_FILE_H
