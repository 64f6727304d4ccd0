/*
 * Runs FatalError on states that are valid, invalid or already in error, and checks what it
 * reports and what it leaves behind. In each case it returns false, sends the message once and
 * turns the state into an error, while a reject reason set earlier wins over the new text.
 */
#include <kernel/fatal_error.h>

#include <consensus/validation.h>
#include <kernel/notifications_interface.h>
#include <util/translation.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
// Keeps the two kinds of notification apart, so a test can show that a fatal error is not also
// reported as a flush error.
struct FatalErrorRecorder : kernel::Notifications {
    std::vector<bilingual_str> fatal;
    std::vector<bilingual_str> flush;
    void fatalError(const bilingual_str& message) override { fatal.push_back(message); }
    void flushError(const bilingual_str& message) override { flush.push_back(message); }
};

TEST(FatalErrorTest, NotifiesAndMarksTheStateAnError)
{
    const bilingual_str message{"Failed to write undo data.", "Undo-Daten nicht geschrieben."};
    struct Row {
        const char* name;
        // A plain function pointer is enough because the lambdas in the rows capture nothing.
        void (*prepare)(BlockValidationState&);
        std::string reason;
    };
    const std::vector<Row> rows{
        {"valid state takes the untranslated text", [](BlockValidationState&) {}, "Failed to write undo data."},
        {"an earlier invalid reason stays", [](BlockValidationState& s) { s.MarkInvalid(BlockValidationResult::BLOCK_CONSENSUS_FAILURE, "bad-txns"); }, "bad-txns"},
        {"an earlier error reason stays", [](BlockValidationState& s) { s.MarkError("disk"); }, "disk"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FatalErrorRecorder notifications;
        BlockValidationState state;
        row.prepare(state);
        EXPECT_FALSE(FatalError(notifications, state, message));
        EXPECT_TRUE(state.IsError());
        EXPECT_EQ(state.GetRejectReason(), row.reason);
        ASSERT_EQ(notifications.fatal.size(), 1u);
        EXPECT_EQ(notifications.fatal[0], message);
        EXPECT_TRUE(notifications.flush.empty());
    }
}
} // namespace
