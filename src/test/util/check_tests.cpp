/*
 * Tests the check macros: a failed non-fatal check throws NonFatalCheckError with the expression
 * and place in its text, while a failed Assert aborts the process.
 */
#include <clientversion.h>
#include <util/check.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

TEST(CheckTest, NonFatalErrorTextNamesPlaceVersionAndTracker)
{
    const NonFatalCheckError err{"x", "f", 7, "g"};
    EXPECT_EQ(std::string{err.what()},
              "Internal bug detected: x\n"
              "f:7 (g)\n"
              "Vorlent-Kiv Zuve v28.3.3\n"
              "Please report this issue here: " PACKAGE_BUGREPORT "\n");
    EXPECT_EQ(StrFormatInternalBug("x", "f", 7, "g"), err.what());
}

TEST(CheckTest, CheckNonFatalPassesValuesAndThrowsExpressionText)
{
    auto p = std::make_unique<int>(5);
    EXPECT_EQ(*CHECK_NONFATAL(p), 5);
    EXPECT_EQ(CHECK_NONFATAL(3 + 4), 7);

    // Returns a fixed text when nothing is thrown, so a check that does not throw shows up as a
    // mismatch.
    const auto message_of = [](auto&& fn) -> std::string {
        try {
            fn();
        } catch (const NonFatalCheckError& e) {
            return e.what();
        }
        return "no error";
    };
    const std::string failed = message_of([] { CHECK_NONFATAL(1 + 1 == 3); });
    // Only the first line is compared; the next one holds this file's own path and line.
    EXPECT_EQ(failed.substr(0, failed.find('\n')), "Internal bug detected: 1 + 1 == 3");
    const std::string unreachable = message_of([] { NONFATAL_UNREACHABLE(); });
    EXPECT_EQ(unreachable.substr(0, unreachable.find('\n')), "Internal bug detected: Unreachable code reached (non-fatal)");
    // Still a runtime_error for handlers that catch the standard type.
    EXPECT_THROW(CHECK_NONFATAL(false), std::runtime_error);
}

TEST(CheckDeathTest, AssertReportsDecimalLineAndAborts)
{
    int value = 4;
    EXPECT_EQ(Assert(value), 4);
    // Runs in a child process, so the abort does not end the test. The anchors allow nothing else
    // on standard error, and 1234 must print without a digit separator.
    EXPECT_DEATH(assertion_fail("src/f.cpp", 1234, "func", "a == b"), "^src/f.cpp:1234 func: Assertion `a == b' failed.\n$");
    EXPECT_DEATH(Assert(value == 5), "Assertion `value == 5' failed");
}

} // namespace
