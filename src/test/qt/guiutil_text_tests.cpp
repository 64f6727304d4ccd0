/*
 * Pins the exact text that the GUI's formatting helpers return. Fixed inputs go through one table
 * of deferred calls compared with literal strings. Peer ages need a current time, so their test
 * freezes the mock clock first and releases it at the end. Dates and text widths vary with the
 * machine, so they are compared with what Qt itself gives there. The checks are non-fatal, so one
 * mismatch does not hide the ones after it.
 */
#include <qt/guiutil.h>

#include <test/qt/util/qt_test_env.h>
#include <util/time.h>

#include <QDateTime>
#include <QFontMetrics>
#include <QLocale>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>

namespace {
using namespace std::chrono_literals;

// One row of the table: a label for failure output, the call to make and the exact text it must
// return.
struct TextCase {
    const char* what;
    // Held as a callable so that the helper runs inside the checking loop, not while the table is
    // being built.
    std::function<QString()> make;
    QString text;
};

TEST(GuiTextHelpers, Table)
{
    // Inputs sit on either side of unit changes, and the results show truncation rather than
    // rounding: 999999 bytes is "999 kB", and 1999us is "1 ms", with -1999us cut towards zero to
    // "-1 ms". The nice offset stays in minutes at 7199 (7199 / 60 = 119) and turns to hours at
    // 7200. 31556951 seconds is still 52 weeks, and one second more makes a year. In the services
    // row the 1ULL matters, since shifting a 32-bit int by 40 is undefined; bit 40 has no name and
    // prints as its power of two.
    const TextCase cases[] = {
        {"bytes 999", [] { return GUIUtil::formatBytes(999); }, "999 B"},
        {"bytes 1000", [] { return GUIUtil::formatBytes(1000); }, "1 kB"},
        {"bytes 999999", [] { return GUIUtil::formatBytes(999999); }, "999 kB"},
        {"bytes 1e6", [] { return GUIUtil::formatBytes(1000000); }, "1 MB"},
        {"bytes 1e9", [] { return GUIUtil::formatBytes(1000000000); }, "1 GB"},
        {"bytes max", [] { return GUIUtil::formatBytes(std::numeric_limits<uint64_t>::max()); }, "18446744073 GB"},
        {"ping 0", [] { return GUIUtil::formatPingTime(0us); }, "N/A"},
        {"ping max", [] { return GUIUtil::formatPingTime(std::chrono::microseconds::max()); }, "N/A"},
        {"ping 1999", [] { return GUIUtil::formatPingTime(1999us); }, "1 ms"},
        {"ping -1999", [] { return GUIUtil::formatPingTime(-1999us); }, "-1 ms"},
        {"offset -5", [] { return GUIUtil::formatTimeOffset(-5); }, "-5 s"},
        {"duration 0", [] { return GUIUtil::formatDurationStr(0s); }, "0 s"},
        {"duration 60", [] { return GUIUtil::formatDurationStr(60s); }, "1 m"},
        {"duration 3600", [] { return GUIUtil::formatDurationStr(3600s); }, "1 h"},
        {"duration 86400", [] { return GUIUtil::formatDurationStr(86400s); }, "1 d"},
        {"duration 90061", [] { return GUIUtil::formatDurationStr(90061s); }, "1 d 1 h 1 m 1 s"},
        {"duration -90061", [] { return GUIUtil::formatDurationStr(-90061s); }, "-1 d -1 h -1 m -1 s"},
        {"nice 59", [] { return GUIUtil::formatNiceTimeOffset(59); }, "59 second(s)"},
        {"nice -3", [] { return GUIUtil::formatNiceTimeOffset(-3); }, "-3 second(s)"},
        {"nice 7199", [] { return GUIUtil::formatNiceTimeOffset(7199); }, "119 minute(s)"},
        {"nice 7200", [] { return GUIUtil::formatNiceTimeOffset(7200); }, "2 hour(s)"},
        {"nice 172800", [] { return GUIUtil::formatNiceTimeOffset(172800); }, "2 day(s)"},
        {"nice 1209600", [] { return GUIUtil::formatNiceTimeOffset(1209600); }, "2 week(s)"},
        {"nice 31556951", [] { return GUIUtil::formatNiceTimeOffset(31556951); }, "52 week(s)"},
        {"nice 31556952", [] { return GUIUtil::formatNiceTimeOffset(31556952); }, "1 year(s) and 0 week(s)"},
        {"nice 2y3w", [] { return GUIUtil::formatNiceTimeOffset(2 * 31556952 + 3 * 604800 + 5); }, "2 year(s) and 3 week(s)"},
        {"inbound, no direction", [] { return GUIUtil::ConnectionTypeToQString(ConnectionType::INBOUND, false); }, ""},
        {"inbound", [] { return GUIUtil::ConnectionTypeToQString(ConnectionType::INBOUND, true); }, "Inbound"},
        {"block relay", [] { return GUIUtil::ConnectionTypeToQString(ConnectionType::BLOCK_RELAY, true); }, "Outbound Block Relay"},
        {"full relay", [] { return GUIUtil::ConnectionTypeToQString(ConnectionType::OUTBOUND_FULL_RELAY, false); }, "Full Relay"},
        {"manual", [] { return GUIUtil::ConnectionTypeToQString(ConnectionType::MANUAL, true); }, "Outbound Manual"},
        {"feeler", [] { return GUIUtil::ConnectionTypeToQString(ConnectionType::FEELER, false); }, "Feeler"},
        {"fetch", [] { return GUIUtil::ConnectionTypeToQString(ConnectionType::ADDR_FETCH, false); }, "Address Fetch"},
        {"net unroutable", [] { return GUIUtil::NetworkToQString(NET_UNROUTABLE); }, "Unroutable"},
        {"net ipv6", [] { return GUIUtil::NetworkToQString(NET_IPV6); }, "IPv6"},
        {"net cjdns", [] { return GUIUtil::NetworkToQString(NET_CJDNS); }, "CJDNS"},
        {"net internal", [] { return GUIUtil::NetworkToQString(NET_INTERNAL); }, "Internal"},
        {"services 0", [] { return GUIUtil::formatServicesStr(0); }, "None"},
        {"services", [] { return GUIUtil::formatServicesStr((1 << 0) | (1 << 3) | (1ULL << 40)); }, "NETWORK, WITNESS, UNKNOWN[2^40]"},
        {"wallet default", [] { return GUIUtil::WalletDisplayName(QString()); }, "[default wallet]"},
        {"wallet named", [] { return GUIUtil::WalletDisplayName(std::string("savings")); }, "savings"},
        {"html", [] { return GUIUtil::HtmlEscape(QString("a<b>&\"c\"\nd"), true); }, "a&lt;b&gt;&amp;&quot;c&quot;<br>\nd"},
        {"html one line", [] { return GUIUtil::HtmlEscape(std::string("x\ny"), false); }, "x\ny"},
        {"link", [] { return GUIUtil::MakeHtmlLink("see x.invalid or x.invalid", "x.invalid"); },
         "see <a href=\"x.invalid\">x.invalid</a> or <a href=\"x.invalid\">x.invalid</a>"},
        {"link absent", [] { return GUIUtil::MakeHtmlLink("nothing here", "X.invalid"); }, "nothing here"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.make(), c.text) << c.what;
}

// The helper is given a connection time, not an age, so each case subtracts its age from the
// frozen time. Only the largest whole unit is shown: 86399 seconds is 23 h 59 m 59 s and reads "23
// h".
TEST(GuiTextHelpers, PeerAgeAgainstTheMockClock)
{
    const int64_t now = 1700000000;
    // Must come before the loop, or ages would be measured from the running clock.
    SetMockTime(now);
    const struct {
        // In seconds; a negative age puts the connection in the future, so -5 gives now + 5 and
        // reads "-5 s".
        int64_t age;
        QString text;
    } cases[] = {{-5, "-5 s"}, {59, "59 s"}, {60, "1 m"}, {3599, "59 m"}, {3600, "1 h"}, {86399, "23 h"}, {86400, "1 d"}, {10 * 86400 + 5, "10 d"}};
    for (const auto& c : cases) EXPECT_EQ(GUIUtil::FormatPeerAge(std::chrono::seconds{now - c.age}), c.text) << c.age;
    // Zero turns the mock clock off, so tests run later in this process see real time again. The
    // loop's checks do not return early, so a failed row still reaches this.
    SetMockTime(0);
}

TEST(GuiTextHelpers, DatesInTheSystemLocale)
{
    // A leap day, with 59 seconds to show that they are dropped: the time reads 07:05, not 07:06.
    const QDateTime when(QDate(2024, 2, 29), QTime(7, 5, 59));
    // The date half follows the system locale, so it is worked out here; the time half is fixed
    // text.
    EXPECT_EQ(GUIUtil::dateTimeStr(when), QLocale::system().toString(when.date(), QLocale::ShortFormat) + " 07:05");
    // The overload taking epoch seconds must agree with the QDateTime one after the round trip
    // through local time.
    EXPECT_EQ(GUIUtil::dateTimeStr(when.toSecsSinceEpoch()), GUIUtil::dateTimeStr(when));
    EXPECT_EQ(GUIUtil::StartOfDay(QDate(2024, 2, 29)), QDateTime(QDate(2024, 2, 29), QTime(0, 0)));
    // Pixel widths depend on the installed font, so the expected width comes from the same metrics
    // object.
    const QFontMetrics fm(QApplication::font());
    EXPECT_EQ(GUIUtil::TextWidth(fm, "mmmm"), fm.horizontalAdvance("mmmm"));
    // Rules out a font that measures all text as zero, which the equality above would accept.
    EXPECT_GT(GUIUtil::TextWidth(fm, "mmmm"), GUIUtil::TextWidth(fm, "mm"));
}
} // namespace
