// The block record an index or wallet gets, and the role names of a chainstate.
#include <interfaces/chain.h>
#include <kernel/chain.h>

#include <gtest/gtest.h>

#include <sstream>
#include <utility>

// Checks the block record made from two null pointers, which comes out with a zero hash, null
// links and -1 for height and file number. Then streams 0 to 3 as roles: the first three print
// names, 3 prints nothing and leaves the stream failed.
TEST(BlockInfoTest, WithoutAnEntryAndRoleTexts)
{
    const interfaces::BlockInfo info = kernel::MakeBlockInfo(nullptr, nullptr);
    EXPECT_EQ(info.hash, uint256{});
    EXPECT_EQ(info.prev_hash, nullptr);
    EXPECT_EQ(info.height, -1);
    EXPECT_EQ(info.file_number, -1);
    EXPECT_EQ(info.data_pos, 0u);
    EXPECT_EQ(info.undo_data, nullptr);
    EXPECT_EQ(info.max_chain_time, 0u);
    const std::pair<int, const char*> roles[] = {{0, "normal"}, {1, "background"}, {2, "assumedvalid"}, {3, ""}};
    for (const auto& [value, text] : roles) {
        std::ostringstream os;
        os << static_cast<ChainstateRole>(value);
        EXPECT_EQ(os.str(), text);
        EXPECT_EQ(os.fail(), value == 3);
    }
}
