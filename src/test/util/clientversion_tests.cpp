#include <clientversion.h>
#include <consensus/amount.h>
#include <util/translation.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(ClientVersionTest, UserAgentAndFullVersion)
{
    EXPECT_EQ(CLIENT_VERSION, 280303);
    EXPECT_EQ(CLIENT_NAME, "Kelmari");
    EXPECT_EQ(FormatFullVersion(), "v28.3.3");
    struct Case {
        std::string name;
        int version;
        std::vector<std::string> comments;
        std::string expected;
    };
    // The number holds two decimal digits for each of the last two parts: 10203 is 1.2.3 and
    // 280303 is 28.3.3. Without comments the brackets are left out as well.
    const Case cases[] = {
        {CLIENT_NAME, CLIENT_VERSION, {}, "/Kelmari:28.3.3/"},
        {"Kelmari", 280303, {"a", "b"}, "/Kelmari:28.3.3(a; b)/"},
        {"x", 10203, {"only"}, "/x:1.2.3(only)/"},
        {"x", 0, {}, "/x:0.0.0/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatSubVersion(c.name, c.version, c.comments), c.expected);
    }
}

TEST(ClientVersionTest, FullVersionIsTheSameFromEveryThread)
{
    std::vector<std::string> seen(4);
    std::vector<std::thread> threads;
    // Each thread writes its own element of a vector already at full size, so no lock is needed;
    // the joins come before the read.
    for (auto& s : seen) threads.emplace_back([&s] { s = FormatFullVersion(); });
    for (auto& t : threads) t.join();
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](const std::string& s) { return s == "v28.3.3"; }));
}

class TranslationFixture : public ::testing::Test
{
protected:
    // Runs after a failed assertion too, so a hook does not leak into later tests.
    void TearDown() override { G_TRANSLATION_FUN = nullptr; }
};

TEST_F(TranslationFixture, CopyrightKeepsTheNetworkCreditWhenATranslationDropsIt)
{
    const auto lines = [](const std::string& s) { return std::count(s.begin(), s.end(), '\n') + 1; };
    // Taken before the hook is set, as the text to compare the translated one with.
    const std::string plain = CopyrightHolders("(C) ");
    EXPECT_EQ(plain.rfind("(C) The Vorlent developers\n", 0), 0u) << plain;

    G_TRANSLATION_FUN = [](const char* s) -> std::string {
        return std::string{s} == "The %s developers" ? "Die Entwickler%.0s" : s;
    };
    EXPECT_EQ(TranslatedText("The %s developers").original, "The %s developers");
    EXPECT_EQ(TranslatedText("The %s developers").translated, "Die Entwickler%.0s");
    const std::string translated = CopyrightHolders("(C) ");
    EXPECT_EQ(lines(translated), lines(plain) + 1);
    EXPECT_EQ(translated.rfind("(C) Die Entwickler\n(C) The Vorlent developers\n", 0), 0u) << translated;
    // The licence text is built from the translated sentences.
    EXPECT_NE(LicenseInfo().find("Die Entwickler"), std::string::npos);
}

TEST(TranslationTest, BilingualBasics)
{
    const bilingual_str a = Untranslated("a");
    EXPECT_EQ(a.original, "a");
    EXPECT_EQ(a.translated, "a");
    EXPECT_EQ(UntranslatedText("b"), (bilingual_str{"b", "b"}));
    const bilingual_str sum = bilingual_str{"x", "X"} + bilingual_str{"y", "Y"};
    EXPECT_EQ(sum, (bilingual_str{"xy", "XY"}));
    EXPECT_TRUE(bilingual_str{}.empty());
    EXPECT_FALSE(sum.empty());
}

TEST(AmountTest, MoneyRangeBounds)
{
    // 21,000,000 coins of 100,000,000 units each. Both ends of the range, 0 and MAX_MONEY, are
    // inside.
    EXPECT_EQ(MAX_MONEY, 2100000000000000);
    EXPECT_EQ(COIN, 100000000);
    EXPECT_TRUE(MoneyRange(0));
    EXPECT_TRUE(MoneyRange(MAX_MONEY));
    EXPECT_FALSE(MoneyRange(-1));
    EXPECT_FALSE(MoneyRange(MAX_MONEY + 1));
}

} // namespace
