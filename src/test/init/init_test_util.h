#ifndef VORLENT_TEST_INIT_INIT_TEST_UTIL_H
#define VORLENT_TEST_INIT_INIT_TEST_UTIL_H

#include <init.h>
#include <test/common/args_fixture.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace init_test {
/** A fresh manager with every option of the node, parsed from tokens. */
struct ServerArgs : test_common::TestArgs {
    explicit ServerArgs(const std::vector<std::string>& tokens = {})
    {
        SetupServerArgs(*this);
        std::string error;
        EXPECT_TRUE(Parse(tokens, error)) << error;
    }
};

/** The lines that contain marker, each cut to start at the marker. */
inline std::vector<std::string> From(const std::vector<std::string>& lines, const std::string& marker)
{
    std::vector<std::string> out;
    for (const std::string& line : lines) {
        if (const size_t at = line.find(marker); at != std::string::npos) out.push_back(line.substr(at));
    }
    return out;
}
} // namespace init_test

#endif // VORLENT_TEST_INIT_INIT_TEST_UTIL_H
