#ifndef VORLENT_TEST_WALLET_UTIL_BDB_IMAGE_H
#define VORLENT_TEST_WALLET_UTIL_BDB_IMAGE_H

#include <test/util/command_output.h>
#include <util/fs.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace wallet_test {
using Records = std::map<std::string, std::string>; // hex key → hex value

/** A line of the dump tool's printable form (printable bytes as they are, "\\" for a
 *  backslash, "\hh" for any other byte) in hex. */
inline std::string PrintableToHex(const std::string& line)
{
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string hex;
    for (size_t i = 0; i < line.size(); ++i) {
        unsigned char byte = static_cast<unsigned char>(line[i]);
        if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '\\') {
            ++i;
        } else if (line[i] == '\\' && i + 2 < line.size()) {
            byte = static_cast<unsigned char>(std::stoi(line.substr(i + 1, 2), nullptr, 16));
            i += 2;
        }
        hex += DIGITS[byte >> 4];
        hex += DIGITS[byte & 15];
    }
    return hex;
}

/** The pairs of the subdatabase "main" through the library's dump tool, in hex; with printable
 *  read from its printable form (-p). */
inline Records DumpTool(const fs::path& file, bool printable = false)
{
    const auto out = test_util::CommandOutput(std::string{"db5.3_dump "} + (printable ? "-p " : "") + "-s main '" + fs::PathToString(file) + "' 2>&1");
    Records r;
    if (!out) return r;
    std::vector<std::string> data;
    bool in_data = false;
    size_t start = 0;
    while (start < out->size()) {
        size_t end = out->find('\n', start);
        if (end == std::string::npos) end = out->size();
        const std::string line = out->substr(start, end - start);
        start = end + 1;
        if (line == "HEADER=END") {
            in_data = true;
        } else if (line == "DATA=END") {
            in_data = false;
        } else if (in_data && !line.empty() && line[0] == ' ') {
            data.push_back(printable ? PrintableToHex(line.substr(1)) : line.substr(1));
        }
    }
    for (size_t i = 0; i + 1 < data.size(); i += 2) r[data[i]] = data[i + 1];
    return r;
}

/** Whether the library's verify tool accepts the file. */
inline bool VerifyTool(const fs::path& file)
{
    return test_util::CommandOutput("db5.3_verify -q '" + fs::PathToString(file) + "' >/dev/null 2>&1; echo $?").value_or("") == "0\n";
}

inline void Put16(std::string& b, size_t at, uint16_t v)
{
    b[at] = char(v);
    b[at + 1] = char(v >> 8);
}

inline void Put32(std::string& b, size_t at, uint32_t v, bool be = false)
{
    for (int i = 0; i < 4; ++i) b[at + i] = char(v >> (be ? 8 * (3 - i) : 8 * i));
}

inline uint16_t Get16(const std::string& b, size_t at) { return uint16_t(uint8_t(b[at]) | uint8_t(b[at + 1]) << 8); }

inline uint32_t Get32(const std::string& b, size_t at, bool be)
{
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t(uint8_t(b[at + i])) << (be ? 8 * (3 - i) : 8 * i);
    return v;
}

/** The smallest little-endian wallet file, assembled from the page layouts: 0 the outer meta
 *  page (last page 3, root 1), 1 the outer root leaf naming "main" at page 2, 2 the inner meta
 *  page (root 3), 3 a leaf of one record; pages 0 to 2 carry the reset LSN (0, 1). */
inline std::string MinimalBdbFile(uint32_t page_size, const std::string& key, const std::string& value)
{
    std::string b(4 * size_t{page_size}, '\0');
    for (uint32_t meta : {0u, 2u}) {
        const size_t at = meta * size_t{page_size};
        Put32(b, at + 4, 1);
        Put32(b, at + 8, meta);
        Put32(b, at + 12, 0x00053162);
        Put32(b, at + 16, 9);
        Put32(b, at + 20, page_size);
        b[at + 25] = 9;
        Put32(b, at + 32, 3);
        Put32(b, at + 48, 0x20);
        Put32(b, at + 88, meta == 0 ? 1 : 3);
    }
    auto leaf = [&](uint32_t p, const std::vector<std::string>& items) {
        const size_t at = p * size_t{page_size};
        Put32(b, at + 4, p == 3 ? 0 : 1);
        Put32(b, at + 8, p);
        Put16(b, at + 20, items.size());
        b[at + 24] = 1;
        b[at + 25] = 5;
        size_t pos = page_size;
        for (size_t i = 0; i < items.size(); ++i) {
            pos -= 3 + items[i].size();
            Put16(b, at + 26 + 2 * i, pos);
            Put16(b, at + pos, items[i].size());
            b[at + pos + 2] = 1;
            b.replace(at + pos + 3, items[i].size(), items[i]);
        }
        Put16(b, at + 22, pos);
    };
    leaf(1, {"main", std::string("\0\0\0\x02", 4)});
    leaf(3, {key, value});
    return b;
}

/** The file with its one leaf's index naming one item entries times, of the given length at
 *  item_at: each inside the page, together far more than it. */
inline std::string OverlappingItemsFile(uint32_t page_size, uint16_t entries, uint16_t item_at, uint16_t length)
{
    std::string b = MinimalBdbFile(page_size, "k", "v");
    const size_t leaf = 3 * size_t{page_size};
    Put16(b, leaf + 20, entries);
    for (size_t i = 0; i < entries; ++i) Put16(b, leaf + 26 + 2 * i, item_at);
    Put16(b, leaf + item_at, length);
    b[leaf + item_at + 2] = 1;
    return b;
}
} // namespace wallet_test

#endif // VORLENT_TEST_WALLET_UTIL_BDB_IMAGE_H
