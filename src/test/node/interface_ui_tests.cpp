#include <node/connection_types.h>
#include <node/interface_ui.h>
#include <node/noui.h>
#include <test/util/log_capture.h>
#include <util/translation.h>

#include <boost/signals2/connection.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(UiSignals, CombinersAndOrder)
{
    EXPECT_FALSE(uiInterface.ThreadSafeMessageBox(Untranslated("x"), "", CClientUIInterface::MSG_ERROR));
    EXPECT_FALSE(uiInterface.ThreadSafeQuestion(Untranslated("x"), "x", "", 0));
    uiInterface.BannedListChanged(); // nothing connected: nothing happens

    std::vector<std::string> calls;
    boost::signals2::scoped_connection first{uiInterface.ThreadSafeMessageBox_connect(
        [&](const bilingual_str& m, const std::string&, unsigned int) { calls.push_back("1" + m.original); return true; })};
    boost::signals2::scoped_connection second{uiInterface.ThreadSafeMessageBox_connect(
        [&](const bilingual_str& m, const std::string&, unsigned int) { calls.push_back("2" + m.original); return false; })};
    EXPECT_FALSE(uiInterface.ThreadSafeMessageBox(Untranslated("a"), "", 0)); // the later handler answers
    second.disconnect();
    EXPECT_TRUE(uiInterface.ThreadSafeMessageBox(Untranslated("b"), "", 0));
    EXPECT_FALSE(InitError(Untranslated("c"))); // false whatever the handlers say
    EXPECT_EQ(calls, (std::vector<std::string>{"1a", "2a", "1b", "1c"}));

    calls.clear();
    EXPECT_FALSE(InitError(bilingual_str{"msg", "tr"}, {"a", "b"}));
    EXPECT_EQ(calls, std::vector<std::string>{"1msg:\n- a\n- b"});

    unsigned int style = 0;
    boost::signals2::scoped_connection warn{uiInterface.ThreadSafeMessageBox_connect(
        [&](const bilingual_str&, const std::string&, unsigned int s) { style = s; return false; })};
    InitWarning(Untranslated("w"));
    EXPECT_EQ(style, 0x10000401u);
    InitError(Untranslated("e"));
    EXPECT_EQ(style, 0x10000402u);
    EXPECT_EQ(CClientUIInterface::BUTTON_MASK, 0x7fd4400u);
}

TEST(UiSignals, ConsoleHandlers)
{
    struct Row {
        unsigned int style;
        std::string caption;
        std::string err;
        std::string logged; //!< the logged text with its level tag; empty: nothing logged
    };
    const Row rows[]{
        {CClientUIInterface::MSG_ERROR, "", "Error: text\n", "[error] text"},
        {CClientUIInterface::MSG_WARNING, "", "Warning: text\n", "[warning] text"},
        {CClientUIInterface::MSG_INFORMATION, "", "Information: text\n", "text"},
        {CClientUIInterface::MSG_ERROR | CClientUIInterface::SECURE, "", "Error: text\n", ""},
        // Not one of the named styles: the caption as given, at info level.
        {CClientUIInterface::MSG_ERROR | CClientUIInterface::BUTTON_ABORT, "Cap", "Cap: text\n", "Cap: text"},
        {CClientUIInterface::MSG_ERROR | CClientUIInterface::BUTTON_ABORT, "", ": text\n", ": text"},
    };
    for (const auto& row : rows) {
        LogCapture log;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(noui_ThreadSafeMessageBox(Untranslated("text"), row.caption, row.style));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), row.err);
        const auto lines = log.Matching("text");
        ASSERT_EQ(lines.size(), row.logged.empty() ? 0u : 1u) << row.err;
        if (lines.empty()) continue;
        EXPECT_NE(lines[0].find(row.logged), std::string::npos) << lines[0];
        if (row.logged[0] != '[') {
            EXPECT_EQ(lines[0].find("[error]"), std::string::npos) << lines[0];
            EXPECT_EQ(lines[0].find("[warning]"), std::string::npos) << lines[0];
        }
    }
    testing::internal::CaptureStderr();
    EXPECT_FALSE(noui_ThreadSafeQuestion(Untranslated("interactive"), "plain", "", CClientUIInterface::MSG_ERROR));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: plain\n");
    LogCapture log;
    noui_InitMessage("step");
    EXPECT_EQ(log.Matching("init message: step").size(), 1u);
}

TEST(ConnectionTypes, Texts)
{
    const std::pair<ConnectionType, const char*> kinds[]{
        {ConnectionType::INBOUND, "inbound"},          {ConnectionType::OUTBOUND_FULL_RELAY, "outbound-full-relay"},
        {ConnectionType::MANUAL, "manual"},            {ConnectionType::FEELER, "feeler"},
        {ConnectionType::BLOCK_RELAY, "block-relay-only"}, {ConnectionType::ADDR_FETCH, "addr-fetch"},
    };
    for (size_t i = 0; i < std::size(kinds); ++i) {
        EXPECT_EQ(static_cast<size_t>(kinds[i].first), i);
        EXPECT_EQ(ConnectionTypeAsString(kinds[i].first), kinds[i].second);
    }
    EXPECT_EQ(TransportTypeAsString(TransportProtocolType::DETECTING), "detecting");
    EXPECT_EQ(TransportTypeAsString(TransportProtocolType::V1), "v1");
    EXPECT_EQ(TransportTypeAsString(TransportProtocolType::V2), "v2");
}

} // namespace
