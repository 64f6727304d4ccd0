/*
 * Pins the wording of messages shown to users: fee reasons, fee estimate modes, transaction and
 * PSVT errors, and bad option values. Codes without a text are treated in two ways: a fee reason
 * falls back to "Unknown", while an error code ends the process.
 */
#include <common/messages.h>

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(MessagesTest, FeeReasonTexts)
{
    // Plain integers are cast to the enum so that values just outside the table, 9 and -1, can be
    // passed as well.
    const std::pair<int, std::string> cases[] = {
        {0, "None"},
        {1, "Half Target 60% Threshold"},
        {4, "Conservative Double Target longer horizon"},
        {8, "Minimum Required Fee"},
        {9, "Unknown"},
        {-1, "Unknown"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(common::StringForFeeReason(static_cast<FeeReason>(value)), text) << value;
    }
}

TEST(MessagesTest, FeeModes)
{
    EXPECT_EQ(common::FeeModes(", "), "unset, economical, conservative");
    EXPECT_EQ(common::InvalidEstimateModeErrorMessage(),
              "Invalid estimate_mode parameter, must be one of: \"unset\", \"economical\", \"conservative\"");
    const std::string detail = common::FeeModesDetail("economical");
    // Searching backwards from position 0 can match just at the start, so this tests the beginning
    // of the text.
    EXPECT_EQ(detail.rfind("unset, economical, conservative \n", 0), 0u);
    EXPECT_NE(detail.find("unset means no mode set (economical). \n"), std::string::npos);
    EXPECT_NE(detail.find("conservative estimates use a longer time horizon, making them\nless responsive"), std::string::npos);

    const std::pair<std::string, int> accepted[] = {{"ECONOMICAL", 1}, {"Conservative", 2}, {"unset", 0}};
    for (const auto& [text, mode] : accepted) {
        // 7 is none of the expected modes, which shows whether the function wrote to its output. A
        // refused text must leave it alone.
        FeeEstimateMode out = static_cast<FeeEstimateMode>(7);
        EXPECT_TRUE(common::FeeModeFromString(text, out)) << text;
        EXPECT_EQ(static_cast<int>(out), mode) << text;
    }
    // Letter case is ignored, but the whole text has to match: no shortened names and no
    // surrounding spaces.
    for (const std::string text : {"economic", " unset", "", "unset "}) {
        FeeEstimateMode out = static_cast<FeeEstimateMode>(7);
        EXPECT_FALSE(common::FeeModeFromString(text, out)) << text;
        EXPECT_EQ(static_cast<int>(out), 7) << text;
    }
}

TEST(MessagesTest, ErrorTexts)
{
    EXPECT_EQ(common::TransactionErrorString(node::TransactionError::OK), (bilingual_str{"No error", "No error"}));
    EXPECT_EQ(common::TransactionErrorString(node::TransactionError::INVALID_PACKAGE).original, "Transaction rejected due to invalid package");
    EXPECT_EQ(common::TransactionErrorString(node::TransactionError::MAX_FEE_EXCEEDED).translated,
              "Fee exceeds maximum configured by user (e.g. -maxtxfee, maxfeerate)");
    EXPECT_EQ(common::PSVTErrorString(common::PSVTError::SIGHASH_MISMATCH).original,
              "Specified sighash value does not match value stored in PSVT");
    EXPECT_EQ(common::PSVTErrorString(common::PSVTError::UNSUPPORTED).translated, "Signer does not support PSVT");

    // Option names are given without the dash in this call and the next, and the message adds it.
    // The two calls after those pass the dash themselves.
    EXPECT_EQ(common::AmountErrMsg("maxtxfee", "abc").original, "Invalid amount for -maxtxfee=<amount>: 'abc'");
    EXPECT_EQ(common::ResolveErrMsg("bind", "x:1").original, "Cannot resolve -bind address: 'x:1'");
    // The value looks like a format specifier and must come out unchanged.
    EXPECT_EQ(common::InvalidPortErrMsg("-port", "%s").translated, "Invalid port specified in -port: '%s'");
    EXPECT_EQ(common::AmountHighWarn("-maxtxfee").original, "-maxtxfee is set very high!");
}

TEST(MessagesDeathTest, CodeOutsideTable)
{
    // The pattern matches the text the failed assertion prints before the child process ends.
    EXPECT_DEATH(common::PSVTErrorString(static_cast<common::PSVTError>(5)), "false");
    EXPECT_DEATH(common::TransactionErrorString(static_cast<node::TransactionError>(8)), "false");
}

} // namespace
