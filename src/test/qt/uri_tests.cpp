/*
 * Checks that GUIUtil::parseVorlentURI and GUIUtil::formatVorlentURI agree on the text of a
 * payment URI. Tables of cases pin down each direction on its own, then the round-trip tests
 * format a recipient, parse the result and compare the records. Those tests lean on awkward text:
 * percent signs, delimiters, surrogate pairs, noncharacters and bytes that are not UTF-8. The
 * selected chain is state shared by the whole process and decides which addresses are written in
 * upper case, so a test that switches it has to switch back to main.
 */
#include <qt/guiutil.h>
#include <qt/sendcoinsrecipient.h>

#include <chainparams.h>
#include <test/qt/util/qt_test_env.h>
#include <test/util/seeded_random.h>

#include <QUrl>

#include <gtest/gtest.h>

namespace {

// Uses EXPECT rather than ASSERT so that one call reports every field that differs. It does not
// stop the calling test; a caller that wants to stop must look at HasFailure itself.
void ExpectSame(const SendCoinsRecipient& a, const SendCoinsRecipient& b)
{
    EXPECT_EQ(a.address, b.address);
    EXPECT_EQ(a.label, b.label);
    EXPECT_EQ(a.amount, b.amount);
    EXPECT_EQ(a.message, b.message);
    EXPECT_EQ(a.sPaymentRequest, b.sPaymentRequest);
    EXPECT_EQ(a.authenticatedMerchant, b.authenticatedMerchant);
    EXPECT_EQ(a.fSubtractFeeFromAmount, b.fSubtractFeeFromAmount);
    EXPECT_EQ(a.nVersion, b.nVersion);
}

const QString ADDR = "1BvBMSEYstWetqTFn5Au4m4GFg7xJaNVN2";

TEST(PaymentUriParse, Table)
{
    // Rows with ok false leave out the remaining fields, because a refused URI is compared with
    // the record as it was before the call.
    struct Case {
        QString uri;
        bool ok;
        QString address{};
        CAmount amount{0};
        QString label{};
        QString message{};
    };
    // Amounts are counted in units of 1/100000000, so 1.5 reads as 150000000, while 0.000000001 is
    // finer than one unit and is refused. For a repeated key the last value wins, yet one bad
    // value refuses the whole URI. Keys are case-sensitive: "Label" is skipped as unknown, and
    // "req-Label" is refused because an unknown key marked as required may not be skipped.
    const Case cases[] = {
        {"vorlent-kiv:" + ADDR, true, ADDR, 0, "", ""},
        {"vorlent-kiv:" + ADDR + "/", true, ADDR, 0, "", ""},
        {"vorlent-kiv:a/b/", true, "a/b", 0, "", ""},
        {"vorlent-kiv:" + ADDR + "?amount=", true, ADDR, 0, "", ""},
        {"vorlent-kiv:" + ADDR + "?amount=1.5", true, ADDR, 150000000, "", ""},
        {"vorlent-kiv:" + ADDR + "?amount=1.5x", false},
        {"vorlent-kiv:" + ADDR + "?amount=0.000000001", false},
        {"vorlent-kiv:" + ADDR + "?req-somethingnew=1", false},
        {"vorlent-kiv:" + ADDR + "?somethingnew=1&label=x", true, ADDR, 0, "x", ""},
        {"vorlent-kiv:" + ADDR + "?req-label=L&req-message=M&req-amount=2", true, ADDR, 200000000, "L", "M"},
        {"vorlent-kiv:" + ADDR + "?label=one&label=two&amount=1&amount=3", true, ADDR, 300000000, "two", ""},
        {"vorlent-kiv:" + ADDR + "?amount=1&amount=bad", false},
        {"vorlent-kiv:" + ADDR + "?Label=x", true, ADDR, 0, "", ""},
        {"vorlent-kiv:" + ADDR + "?req-Label=x", false},
        {"vorlent-kiv:" + ADDR + "?message=Hello%20there&label=a%20b", true, ADDR, 0, "a b", "Hello there"},
        // Encoded delimiters in a value are the value's own characters.
        {"vorlent-kiv:" + ADDR + "?label=Tom%20%26%20Jerry%3D%25", true, ADDR, 0, "Tom & Jerry=%", ""},
        {"Vorlent-Kiv:" + ADDR, true, ADDR, 0, "", ""}, // QUrl folds the scheme to lower case
        {"vorlent:" + ADDR, false},
        {"vorlent-kiv-x:" + ADDR, false},
        {"http://example.invalid/", false},
        {"vorlent-kiv://[::1", false}, // not a valid URI
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri.toStdString());
        // Filled with values no row expects, so a partial write shows. If "?amount=1&amount=bad"
        // stored its first amount before failing, out would hold 100000000 instead of 7.
        SendCoinsRecipient before("kept", "kept", 7, "kept");
        SendCoinsRecipient out = before;
        ASSERT_EQ(GUIUtil::parseVorlentURI(c.uri, &out), c.ok);
        // A null output asks only whether the URI is valid, and the answer must match the one
        // given when a record is filled in.
        EXPECT_EQ(GUIUtil::parseVorlentURI(c.uri, nullptr), c.ok);
        EXPECT_EQ(GUIUtil::parseVorlentURI(QUrl(c.uri, QUrl::TolerantMode), nullptr), c.ok);
        if (!c.ok) {
            ExpectSame(out, before);
            continue;
        }
        // Built from scratch, so fields a URI cannot set are expected at their defaults and
        // nothing of "kept" may remain.
        SendCoinsRecipient expected(c.address, c.label, c.amount, c.message);
        ExpectSame(out, expected);
    }
}

TEST(PaymentUriParse, ReplacesTheWholeRecord)
{
    SendCoinsRecipient out("x", "y", 5, "z");
    // The constructor does not take these four, so they are set by hand to values that a parse
    // merely assigning address, label, amount and message would leave behind.
    out.sPaymentRequest = "request";
    out.authenticatedMerchant = "merchant";
    out.fSubtractFeeFromAmount = true;
    out.nVersion = 9;
    ASSERT_TRUE(GUIUtil::parseVorlentURI("vorlent-kiv:" + ADDR, &out));
    ExpectSame(out, SendCoinsRecipient(ADDR, "", 0, ""));
}

TEST(PaymentUriFormat, Table)
{
    struct Case {
        SendCoinsRecipient r;
        QString uri;
    };
    // A zero amount and empty texts are left out, and an amount is written with eight decimals:
    // 123456789012345 becomes 1234567.89012345. The label "%1" with message "%2" would come out
    // garbled if the URI were built by QString::arg over text already inserted. Only the address
    // prefix of the selected chain is upper-cased, so tt1qabc stays as it is.
    const Case cases[] = {
        {SendCoinsRecipient(ADDR, "", 0, ""), "vorlent-kiv:" + ADDR},
        {SendCoinsRecipient("vk1qabc", "", 0, ""), "vorlent-kiv:VK1QABC"},
        {SendCoinsRecipient("VK1QABC", "", 0, ""), "vorlent-kiv:VK1QABC"},
        {SendCoinsRecipient("tt1qabc", "", 0, ""), "vorlent-kiv:tt1qabc"},
        {SendCoinsRecipient(ADDR, "", 100000000, ""), "vorlent-kiv:" + ADDR + "?amount=1.00000000"},
        {SendCoinsRecipient(ADDR, "", 123456789012345, ""), "vorlent-kiv:" + ADDR + "?amount=1234567.89012345"},
        {SendCoinsRecipient(ADDR, "", 0, "hi"), "vorlent-kiv:" + ADDR + "?message=hi"},
        {SendCoinsRecipient(ADDR, "a b", 0, ""), "vorlent-kiv:" + ADDR + "?label=a%20b"},
        {SendCoinsRecipient(ADDR, "%1", 0, "%2"), "vorlent-kiv:" + ADDR + "?label=%251&message=%252"},
        {SendCoinsRecipient(ADDR, "l", 1, "m"), "vorlent-kiv:" + ADDR + "?amount=0.00000001&label=l&message=m"},
    };
    for (const auto& c : cases) EXPECT_EQ(GUIUtil::formatVorlentURI(c.r), c.uri);

    // On regtest the roles swap: vkrt1 is upper-cased and vk1 is left alone. The checks below are
    // EXPECTs, so a failure still reaches the line that restores main.
    SelectParams(ChainType::REGTEST);
    EXPECT_EQ(GUIUtil::formatVorlentURI(SendCoinsRecipient("vkrt1qabc", "", 0, "")), "vorlent-kiv:VKRT1QABC");
    EXPECT_EQ(GUIUtil::formatVorlentURI(SendCoinsRecipient("vk1qabc", "", 0, "")), "vorlent-kiv:vk1qabc");
    SelectParams(ChainType::MAIN);
}

TEST(PaymentUriFormat, EveryLabelCharacterBareExactlyWhenUnreserved)
{
    // Spelled out as ASCII ranges because a locale-aware letter test could also accept characters
    // above 127, which must be encoded.
    const auto unreserved = [](int c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    };
    const QString prefix = "vorlent-kiv:" + ADDR + "?label=";
    for (int c = 0; c < 256; ++c) {
        const QString label = QString(QChar(c));
        QString expected;
        if (unreserved(c)) {
            expected = label;
        } else {
            // "%%1" keeps its first percent sign and replaces "%1" with two zero-padded hex
            // digits, so a line feed gives %0A. Characters from 128 up take two UTF-8 bytes: 0xE9
            // gives %C3%A9. The cast to uint8_t keeps such bytes from turning negative where char
            // is signed.
            for (const char byte : label.toUtf8()) expected += QString("%%1").arg(uint8_t(byte), 2, 16, QChar('0')).toUpper();
        }
        const QString uri = GUIUtil::formatVorlentURI(SendCoinsRecipient(ADDR, label, 0, ""));
        ASSERT_EQ(uri, prefix + expected) << c;
        SendCoinsRecipient back;
        ASSERT_TRUE(GUIUtil::parseVorlentURI(uri, &back)) << c;
        EXPECT_EQ(back.label, label) << c;
    }
}

TEST(PaymentUriRoundTrip, SeededRecipients)
{
    test_util::SeededRandom rng;
    const QString alphabet = QString::fromUtf8(" aZ9-._~&=?#%+/:;@!$'()*,[]\\\"<>{}|^`\t\n\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80");
    // Draws 0 to max characters, both ends included, so empty texts occur too. A surrogate pair
    // counts as one character but adds two QChars.
    const auto text = [&](int max) {
        QString s;
        const int n = int(rng.Next() % (max + 1));
        for (int i = 0; i < n; ++i) {
            const int pick = int(rng.Next() % uint64_t(alphabet.size()));
            // A surrogate pair is one character of the text.
            if (alphabet[pick].isLowSurrogate()) {
                // The pick fell on the second half, so the copy starts one unit earlier. A lone
                // half has no UTF-8 form and could not survive the round trip.
                s += alphabet.mid(pick - 1, 2);
            } else if (alphabet[pick].isHighSurrogate()) {
                s += alphabet.mid(pick, 2);
            } else {
                s += alphabet[pick];
            }
        }
        return s;
    };
    const QString addresses[] = {ADDR, "vk1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t4", "3J98t1WpEZ73CNmQviecrnyiWrnqRhWNLy"};
    for (int i = 0; i < 500; ++i) {
        // The odd modulus makes the upper bound itself reachable: amounts run from 0 to
        // 2100000000000000, which is written as 21000000.00000000.
        SendCoinsRecipient r(addresses[i % 3], text(12), CAmount(rng.Next() % uint64_t(2100000000000001)), text(20));
        const QString uri = GUIUtil::formatVorlentURI(r);
        SendCoinsRecipient back;
        ASSERT_TRUE(GUIUtil::parseVorlentURI(uri, &back)) << uri.toStdString();
        // The formatter writes these addresses in upper case and the parser returns them that way,
        // so the expected record has to follow.
        if (r.address.startsWith("vk1")) r.address = r.address.toUpper();
        ExpectSame(back, r);
        // ExpectSame only records failures; this stops at the first bad recipient and adds the URI
        // that shows it.
        if (::testing::Test::HasFailure()) {
            ADD_FAILURE() << uri.toStdString();
            return;
        }
    }
}

TEST(PaymentUriRoundTrip, NonAsciiLabelIsUtf8)
{
    const QString label = QString::fromUtf8("Caf\xC3\xA9 \xE2\x82\xAC");
    const QString uri = GUIUtil::formatVorlentURI(SendCoinsRecipient(ADDR, label, 0, ""));
    EXPECT_EQ(uri, "vorlent-kiv:" + ADDR + "?label=Caf%C3%A9%20%E2%82%AC");
    SendCoinsRecipient back;
    ASSERT_TRUE(GUIUtil::parseVorlentURI(uri, &back));
    EXPECT_EQ(back.label, label);
}

TEST(PaymentUriRoundTrip, NoncharactersReadTheSameRawOrEncoded)
{
    // U+FFFF, U+FFFE, the ends of U+FDD0..U+FDEF, and the last two of planes 1 and 16.
    const char32_t noncharacters[] = {0xFFFF, 0xFFFE, 0xFDD0, 0xFDEF, 0x1FFFE, 0x10FFFF};
    for (const char32_t c : noncharacters) {
        // The letters on both sides reveal a text cut short at the noncharacter as well as one
        // that lost it. Values above 0xFFFF become a surrogate pair here.
        const QString text = "a" + QString::fromUcs4(&c, 1) + "b";
        SCOPED_TRACE(text.toUtf8().toHex().toStdString());
        const QString raw = "vorlent-kiv:" + ADDR + "?label=" + text + "&message=" + text;
        // Encodes the UTF-8 bytes, so U+FFFF is spelled %EF%BF%BF.
        const QString encoded = "vorlent-kiv:" + ADDR + "?label=" + QString(QUrl::toPercentEncoding(text)) +
                                "&message=" + QString(QUrl::toPercentEncoding(text));
        for (const QString& uri : {raw, encoded}) {
            SendCoinsRecipient read;
            ASSERT_TRUE(GUIUtil::parseVorlentURI(uri, &read));
            EXPECT_EQ(read.label, text);
            EXPECT_EQ(read.message, text);
        }
        const SendCoinsRecipient r(ADDR, text, 5, text);
        SendCoinsRecipient back;
        ASSERT_TRUE(GUIUtil::parseVorlentURI(GUIUtil::formatVorlentURI(r), &back));
        ExpectSame(back, r);
    }
}

TEST(PaymentUriRoundTrip, BytesThatAreNoUtf8ReadAsReplacementsThatStay)
{
    // A stray continuation byte, a lead byte without its tail, an overlong form and an encoded
    // surrogate: each reads as replacement characters, and what was read comes back unchanged.
    const char* values[] = {"%80", "x%C3", "%C0%AF", "%ED%A0%80y", "%FF%FE"};
    for (const char* value : values) {
        SCOPED_TRACE(value);
        SendCoinsRecipient read;
        ASSERT_TRUE(GUIUtil::parseVorlentURI("vorlent-kiv:" + ADDR + "?label=" + value, &read));
        EXPECT_TRUE(read.label.contains(QChar(0xFFFD)));
        SendCoinsRecipient back;
        // Only the first read loses information. The replacement character is itself valid text,
        // written as %EF%BF%BD, so the second read is compared with the first and not with the
        // original bytes.
        ASSERT_TRUE(GUIUtil::parseVorlentURI(GUIUtil::formatVorlentURI(read), &back));
        EXPECT_EQ(back.label, read.label);
    }
}
} // namespace
