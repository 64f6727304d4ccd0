#ifndef VORLENT_TEST_FUZZ_UTIL_H
#define VORLENT_TEST_FUZZ_UTIL_H

#include <span.h>
#include <streams.h>

#include <cassert>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <cstdint>
#include <cstring>
#include <ios>
#include <optional>
#include <vector>

namespace fuzz {

/** The bytes a value serialises to. */
template <typename T>
std::vector<uint8_t> Serialized(const T& obj)
{
    DataStream ss;
    ss << obj;
    const auto bytes = MakeUCharSpan(ss);
    return {bytes.begin(), bytes.end()};
}

/** Whether bytes is the start of buffer. */
inline bool IsPrefix(const std::vector<uint8_t>& bytes, Span<const uint8_t> buffer)
{
    return bytes.size() <= buffer.size() && (bytes.empty() || std::memcmp(bytes.data(), buffer.data(), bytes.size()) == 0);
}

/**
 * Reads a T from the front of buffer with the stream adaptor make_stream gives a reader
 * (the identity where no parameters are needed); nothing when the bytes do not read.
 * consumed receives the number of bytes taken.
 */
template <typename T, typename Reader>
std::optional<T> ReadFront(Span<const uint8_t> buffer, size_t& consumed, Reader&& read)
{
    DataStream reader{buffer};
    try {
        std::optional<T> out{read(reader)};
        consumed = buffer.size() - reader.size();
        return out;
    } catch (const std::ios_base::failure&) {
        return std::nullopt;
    }
}

/**
 * A file of this process in the temporary directory (harnesses of readers that take a
 * path), holding bytes. The directory is made once and left for the system to clean.
 */
inline std::filesystem::path ScratchFile(const std::string& name, Span<const uint8_t> bytes)
{
    static const std::filesystem::path dir = [] {
        auto d = std::filesystem::temp_directory_path() / ("vk-fuzz-" + std::to_string(getpid()));
        std::filesystem::create_directories(d);
        return d;
    }();
    const auto path = dir / name;
    std::ofstream out{path, std::ios::binary | std::ios::trunc};
    out.write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    out.close();
    assert(out.good());
    return path;
}

} // namespace fuzz

#endif // VORLENT_TEST_FUZZ_UTIL_H
