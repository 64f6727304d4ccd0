// Reading descriptor text: the cursor helpers, the checksum, key expressions and every
// error a user can get back.
#include <script/descriptor.h>
#include <script/parsing.h>
#include <test/script/descriptor_fixture.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace descriptor_test;

namespace {

// The worked example of the checksum: a main-chain extended public key at depth 3.
const std::string CHECKSUM_EXAMPLE_PAYLOAD =
    "wpkh([d34db33f/84h/0h/0h]xpvDteC45brDJ2k7qNubiuP9w5CkyLqctwzfWsaHuQ97WEJVpGWGR39F52Gi2GFgZaHbSLSdzNHcbcvizerAbxpjgfoCXaNnXVXe1ta94GnsG26/0/*)";

std::string SpanString(Span<const char> sp) { return std::string(sp.begin(), sp.end()); }

// Not every field counts in every row: Const and Func check result and ignore returned, while Expr
// ignores name and result and checks returned.
struct CursorCase {
    const char* fn;
    std::string name;
    std::string text;
    bool result;
    std::string rest; //!< the span afterwards
    std::string returned; //!< what Expr returns
};

TEST(DescriptorCursor, ConstFuncAndExprNarrowAsDocumented)
{
    // Func wants the name, an opening parenthesis and a closing one as the very last character; it
    // does not match pairs, so pk(A)x) yields A)x. Expr stops at a comma or closing bracket
    // outside any open one and leaves it in the span. It counts parentheses and braces together,
    // so a(b} is taken whole.
    const std::vector<CursorCase> cases{
        {"Const", "pk", "pkh(A)", true, "h(A)", ""},
        {"Const", "pkh", "pk", false, "pk", ""},
        {"Const", "", "abc", true, "abc", ""},
        {"Const", "PK", "pk(A)", false, "pk(A)", ""},
        {"Func", "pk", "pk(A)", true, "A", ""},
        {"Func", "pk", "pk()", true, "", ""},
        {"Func", "pk", "pkh(A)", false, "pkh(A)", ""},
        {"Func", "pk", "pk(A", false, "pk(A", ""},
        {"Func", "pk", "pk(A)x)", true, "A)x", ""},
        {"Func", "pk", "pk(", false, "pk(", ""},
        {"Expr", "", "a(b,c),d", true, ",d", "a(b,c)"},
        {"Expr", "", "a)b", true, ")b", "a"},
        {"Expr", "", "{x,y},z", true, ",z", "{x,y}"},
        {"Expr", "", "a(b}", true, "", "a(b}"},
        {"Expr", "", "", true, "", ""},
        {"Expr", "", "}x", true, "}x", ""},
    };
    for (const auto& c : cases) {
        Span<const char> sp{c.text};
        // Copied into a string because comparing the char pointer with a literal would compare
        // addresses, not text.
        const std::string fn{c.fn};
        if (fn == "Const") {
            EXPECT_EQ(script::Const(c.name, sp), c.result) << c.text;
        } else if (fn == "Func") {
            EXPECT_EQ(script::Func(c.name, sp), c.result) << c.text;
        } else {
            EXPECT_EQ(SpanString(script::Expr(sp)), c.returned) << c.text;
        }
        // Checked after the call, which changes the span in place. For a failed Const or Func the
        // expected rest is the full text: a mismatch must consume nothing, so that a parser can
        // try the next name on the same span.
        EXPECT_EQ(SpanString(sp), c.rest) << fn << " " << c.text;
    }
}

struct ChecksumCase {
    std::string text;
    bool require;
    std::string error; //!< empty: passes
};

// Several rows hold two faults to fix the order of the checks. A tab in the payload with a
// checksum of 7 characters reports the length, so length comes before characters; two # signs are
// reported before the empty checksum between or after them. Payload characters are checked even
// when no checksum was given.
TEST(DescriptorChecksumCheck, ReportsEachFaultInItsOrder)
{
    const std::string& p = CHECKSUM_EXAMPLE_PAYLOAD;
    const std::vector<ChecksumCase> cases{
        {p + "#zu5wkala", true, ""},
        {p + "#zu5wkala", false, ""},
        {p, false, ""},
        {"", false, ""},
        {"", true, "Missing checksum"},
        {p, true, "Missing checksum"},
        {p + "#zu5wkala#zu5wkala", false, "Multiple '#' symbols"},
        {p + "##", true, "Multiple '#' symbols"},
        {p + "#", false, "Expected 8 character checksum, not 0 characters"},
        {p + "#zu5wkalaa", false, "Expected 8 character checksum, not 9 characters"},
        {"pkh(\t)#zu5wkal", false, "Expected 8 character checksum, not 7 characters"},
        {"pkh(\t)", false, "Invalid characters in payload"},
        {"pk\n", false, "Invalid characters in payload"},
        {std::string("pk\x80"), false, "Invalid characters in payload"},
        {std::string("a\0b", 3), false, "Invalid characters in payload"},
        {p + "#ZU5WKALA", false, "Provided checksum 'ZU5WKALA' does not match computed checksum 'zu5wkala'"},
        {p + "#zu5wkalq", true, "Provided checksum 'zu5wkalq' does not match computed checksum 'zu5wkala'"},
    };
    for (const auto& c : cases) {
        Span<const char> sp{c.text};
        // Marker values show whether the call wrote to its outputs: success must leave error
        // alone, and failure must leave checksum alone.
        std::string error = "untouched";
        std::string checksum = "untouched";
        const bool ok = CheckChecksum(sp, c.require, error, &checksum);
        EXPECT_EQ(ok, c.error.empty()) << c.text;
        if (ok) {
            // Without a # find() returns npos and substr() keeps the whole text, so this line fits
            // both the rows with a checksum and those without.
            EXPECT_EQ(SpanString(sp), c.text.substr(0, c.text.find('#'))) << c.text;
            // The computed checksum is handed back even if the text had none, which lets a caller
            // add it.
            EXPECT_EQ(checksum, DescriptorChecksum(sp)) << c.text;
            EXPECT_EQ(error, "untouched");
        } else {
            EXPECT_EQ(error, c.error) << c.text;
            EXPECT_EQ(SpanString(sp), c.text) << "a failure must not narrow the text";
            EXPECT_EQ(checksum, "untouched");
        }
    }
}

// DescriptorChecksum works on a bare payload. GetDescriptorChecksum also accepts a text that
// already ends in a checksum, and verifies it: a wrong one or a forbidden character gives an empty
// string. An empty payload is not such a failure and still has 8 checksum characters.
TEST(DescriptorChecksumCheck, WorkedExampleAndGetDescriptorChecksum)
{
    EXPECT_EQ(DescriptorChecksum(CHECKSUM_EXAMPLE_PAYLOAD), "zu5wkala");
    EXPECT_EQ(GetDescriptorChecksum(CHECKSUM_EXAMPLE_PAYLOAD), "zu5wkala");
    EXPECT_EQ(GetDescriptorChecksum(CHECKSUM_EXAMPLE_PAYLOAD + "#zu5wkala"), "zu5wkala");
    EXPECT_EQ(GetDescriptorChecksum(CHECKSUM_EXAMPLE_PAYLOAD + "#zu5wkalq"), "");
    EXPECT_EQ(GetDescriptorChecksum("raw(\t)"), "");
    EXPECT_EQ(DescriptorChecksum(std::string()), GetDescriptorChecksum(""));
    EXPECT_EQ(GetDescriptorChecksum("").size(), 8u);
}

class DescriptorKeyTest : public DescriptorFixture
{
protected:
    /** The key text of a one-key descriptor as printed, or "!" and the error. */
    std::string Outcome(const std::string& text)
    {
        std::string error;
        // A provider of its own takes the private keys, so one call cannot affect the next through
        // m_keys.
        FlatSigningProvider out;
        auto desc = Parse(text, out, error);
        if (!desc) return "!" + error;
        // ToString prints the public form, which is why WIF keys and xprvs come back as public
        // keys and xpubs.
        return Payload(desc->ToString());
    }
};

struct KeyFormRow {
    std::string label;
    std::string key;
    // Outcome in each context: the printed key, or "!" and the message without prefix.
    std::string top, p2sh, p2wpkh, p2wsh, p2tr;
};

// Runs each key form through five contexts. Uncompressed keys pass only at top level and directly
// in sh(), x-only keys only in tr(), and hybrid keys nowhere. In the contexts that refuse a key,
// the exact message is checked too.
TEST_F(DescriptorKeyTest, KeyFormsByContext)
{
    const std::string c = PubHex(1);
    const std::string u = PubHex(2, false);
    std::string hybrid = u;
    // The last byte of the uncompressed key is the low byte of y, so its lowest bit picks 07 for
    // odd or 06 for even. The prefix is thus consistent with the key, and the refusal is about the
    // hybrid form itself.
    hybrid[1] = (ParseHex(u).back() & 1) ? '7' : '6';
    const std::string x = XHex(3);
    const std::string off_x = OffCurveXHex();
    // Length and prefix are those of a compressed key, so only the curve check can refuse it.
    const std::string off_c = "02" + off_x;
    const std::string wc = Wif(4);
    const std::string wu = Wif(5, false);
    const std::string wc_x = XHex(4);
    const std::string wc_pub = PubHex(4);
    const std::string wu_pub = PubHex(5, false);
    const std::string xp = Xpub(6) + "/0/*";
    const std::string xv = Xprv(6) + "/0/*";
    const std::string uncompressed = "!Uncompressed keys are not allowed";
    const std::string hybrid_msg = "!Hybrid public keys are not allowed";
    // Two messages separate two kinds of bad key. Text that is hex but no usable key, such as
    // 0211, gives the Pubkey message; text that is not hex at all, such as notakey or a hex key
    // followed by /0, gives the other. In tr() a compressed hex key keeps its 33 bytes when
    // printed, while a WIF key prints as x-only.
    const std::vector<KeyFormRow> rows{
        {"compressed hex", c, c, c, c, c, c},
        {"uncompressed hex", u, u, u, uncompressed, uncompressed, uncompressed},
        {"hybrid hex", hybrid, hybrid_msg, hybrid_msg, hybrid_msg, hybrid_msg, hybrid_msg},
        {"x-only hex", x, "!Pubkey '" + x + "' is invalid", "!Pubkey '" + x + "' is invalid", "!Pubkey '" + x + "' is invalid",
         "!Pubkey '" + x + "' is invalid", x},
        {"x-only off the curve", off_x, "!Pubkey '" + off_x + "' is invalid", "!Pubkey '" + off_x + "' is invalid",
         "!Pubkey '" + off_x + "' is invalid", "!Pubkey '" + off_x + "' is invalid", "!Pubkey '" + off_x + "' is invalid"},
        {"compressed off the curve", off_c, "!Pubkey '" + off_c + "' is invalid", "!Pubkey '" + off_c + "' is invalid",
         "!Pubkey '" + off_c + "' is invalid", "!Pubkey '" + off_c + "' is invalid", "!Pubkey '" + off_c + "' is invalid"},
        {"short hex", "0211", "!Pubkey '0211' is invalid", "!Pubkey '0211' is invalid", "!Pubkey '0211' is invalid",
         "!Pubkey '0211' is invalid", "!Pubkey '0211' is invalid"},
        {"compressed WIF", wc, wc_pub, wc_pub, wc_pub, wc_pub, wc_x},
        {"uncompressed WIF", wu, wu_pub, wu_pub, uncompressed, uncompressed, uncompressed},
        {"xpub", xp, xp, xp, xp, xp, xp},
        {"xprv", xv, xp, xp, xp, xp, xp},
        {"not a key", "notakey", "!key 'notakey' is not valid", "!key 'notakey' is not valid", "!key 'notakey' is not valid",
         "!key 'notakey' is not valid", "!key 'notakey' is not valid"},
        {"hex with a path", c + "/0", "!key '" + c + "' is not valid", "!key '" + c + "' is not valid", "!key '" + c + "' is not valid",
         "!key '" + c + "' is not valid", "!key '" + c + "' is not valid"},
    };
    struct Ctx {
        const char* open;
        const char* close;
        // Errors name the function directly around the key, so a key in sh(pk()) is reported under
        // pk() and not under sh().
        const char* prefix;
    };
    // The order must match the pointers in want below, since one index walks both.
    const Ctx ctxs[] = {{"pk(", ")", "pk(): "}, {"sh(pk(", "))", "pk(): "}, {"wpkh(", ")", "wpkh(): "}, {"wsh(pk(", "))", "pk(): "}, {"tr(", ")", "tr(): "}};
    for (const auto& row : rows) {
        const std::string* want[] = {&row.top, &row.p2sh, &row.p2wpkh, &row.p2wsh, &row.p2tr};
        for (size_t i = 0; i < 5; ++i) {
            const std::string text = ctxs[i].open + row.key + ctxs[i].close;
            // An expected error gets the context's prefix after its mark: an uncompressed key in
            // wpkh() becomes "!wpkh(): Uncompressed keys are not allowed". Otherwise the printed
            // key is put back between the same opening and closing text.
            const std::string expected = (*want[i])[0] == '!' ? "!" + std::string(ctxs[i].prefix) + want[i]->substr(1)
                                                               : ctxs[i].open + *want[i] + ctxs[i].close;
            EXPECT_EQ(Outcome(text), expected) << row.label << " in " << text;
        }
    }
}

TEST_F(DescriptorKeyTest, XOnlyKeysExpandToTheirEvenKey)
{
    // Whatever the parity of the written key, an x-only key stands for the even one.
    const CPubKey key = Secret(3).GetPubKey();
    // XHex drops the first byte of the key, so the parity is already gone from the text that is
    // parsed.
    auto desc = MustParse("rawtr(" + XHex(key) + ")");
    ASSERT_TRUE(desc);
    std::set<CPubKey> pubkeys;
    std::set<CExtPubKey> xpubs;
    desc->GetPubKeys(pubkeys, xpubs);
    ASSERT_EQ(pubkeys.size(), 1u);
    EXPECT_EQ(PubHex(*pubkeys.begin()), "02" + XHex(key));
    // A plain key must be reported as a public key only, not as an extended one as well.
    EXPECT_TRUE(xpubs.empty());
}

TEST_F(DescriptorKeyTest, OriginsFingerprintsAndMarkerStyle)
{
    const std::string k = PubHex(1);
    const std::string xp = Xpub(2);
    // A step may be at most 2147483647, because the next bit marks hardening: 2147483648 is a
    // readable number but out of range, while 4294967296 no longer fits 32 bits and gets the other
    // message. Only one marker is stripped, so 1hh leaves 1h, which is no number. A * is accepted
    // only as the last step, and a leading + is read but not printed.
    const std::vector<std::pair<std::string, std::string>> cases{
        // Printed form: the last hardened marker read decides for the whole expression.
        {"[d34db33f/44'/0h]" + k, "[d34db33f/44h/0h]" + k},
        {"[d34db33f/44h/0']" + k, "[d34db33f/44'/0']" + k},
        {"[D34DB33F/1]" + k, "[d34db33f/1]" + k},
        {"[d34db33f]" + k, "[d34db33f]" + k},
        {"[d34db33f/1']" + xp + "/2h/*'", "[d34db33f/1h]" + xp + "/2h/*h"},
        {"[d34db33f/1h]" + xp + "/2/*'", "[d34db33f/1']" + xp + "/2/*'"},
        {"[d34db33f/1']" + xp + "/2/*h", "[d34db33f/1h]" + xp + "/2/*h"},
        {"[d34db33f/1']" + xp + "/2/*", "[d34db33f/1']" + xp + "/2/*"},
        {xp + "/0'/1h/*", xp + "/0h/1h/*"},
        {xp + "/+5", xp + "/5"},
        {xp + "/2147483647h", xp + "/2147483647h"},
        // Errors.
        {"[d34db33f/]" + k, "!Key path value '' is not a valid uint32"},
        {"]" + k, "!Key origin start '[ character expected but not found, got ']' instead"},
        {k + "]", "!Key origin start '[ character expected but not found, got '" + k.substr(0, 1) + "' instead"},
        {"[d34db33f]", "!No key provided"},
        {"[]" + k, "!Fingerprint is not 4 bytes (0 characters instead of 8 characters)"},
        {"[d34db33]" + k, "!Fingerprint is not 4 bytes (7 characters instead of 8 characters)"},
        {"[d34db33f0]" + k, "!Fingerprint is not 4 bytes (9 characters instead of 8 characters)"},
        {"[d34db33g]" + k, "!Fingerprint 'd34db33g' is not hex"},
        {"[d34db33f]]" + k, "!Multiple ']' characters found for a single pubkey"},
        {"[d34db33f/2147483648]" + k, "!Key path value 2147483648 is out of range"},
        {xp + "/2147483648", "!Key path value 2147483648 is out of range"},
        {xp + "/2147483648h", "!Key path value 2147483648 is out of range"},
        {xp + "/4294967296", "!Key path value '4294967296' is not a valid uint32"},
        {xp + "/-5", "!Key path value '-5' is not a valid uint32"},
        {xp + "/ 5", "!Key path value ' 5' is not a valid uint32"},
        {xp + "/5 ", "!Key path value '5 ' is not a valid uint32"},
        {xp + "/*/0", "!Key path value '*' is not a valid uint32"},
        {xp + "/<0;1>/*", "!Key path value '<0;1>' is not a valid uint32"},
        {xp + "/1hh", "!Key path value '1h' is not a valid uint32"},
        {xp + "/", "!Key path value '' is not a valid uint32"},
    };
    for (const auto& [key, want] : cases) {
        const std::string outcome = Outcome("pkh(" + key + ")");
        if (want[0] == '!') {
            // The table leaves out the pkh() prefix, so it is inserted behind the mark here.
            EXPECT_EQ(outcome, "!pkh(): " + want.substr(1)) << key;
        } else {
            EXPECT_EQ(outcome, "pkh(" + want + ")") << key;
        }
    }
}

// The compat form changes the markers in the origin, the path and the final wildcard alike, and
// leaves the parsed descriptor as it was: the default form printed afterwards still uses h.
TEST_F(DescriptorKeyTest, CompatFormWritesApostrophesOnly)
{
    const std::string xp = Xpub(2);
    auto desc = MustParse("pkh([d34db33f/1h]" + xp + "/2h/*h)");
    ASSERT_TRUE(desc);
    EXPECT_EQ(Payload(desc->ToString(true)), "pkh([d34db33f/1']" + xp + "/2'/*')");
    EXPECT_EQ(Payload(desc->ToString(false)), "pkh([d34db33f/1h]" + xp + "/2h/*h)");
    // The checksum covers the text as written, so the apostrophe form needs its own.
    // GetDescriptorChecksum verifies the one at the end and would return an empty string if it
    // belonged to the h form.
    EXPECT_EQ(GetDescriptorChecksum(desc->ToString(true)), desc->ToString(true).substr(desc->ToString(true).size() - 8));
}

TEST_F(DescriptorKeyTest, LargestStepKeepsItsValueInTheOrigin)
{
    // This public form has to be expanded before the private one is parsed below. MustParse puts
    // the master key into m_keys, and with it there the hardened step could be derived after all.
    auto desc = MustParse("pkh(" + Xpub(2) + "/2147483647h/2147483647)");
    ASSERT_TRUE(desc);
    std::vector<CScript> scripts;
    FlatSigningProvider out;
    // A hardened step needs the private key.
    EXPECT_FALSE(desc->Expand(0, m_keys, scripts, out));
    auto priv = MustParse("pkh(" + Xprv(2) + "/2147483647h/2147483647)");
    ASSERT_TRUE(priv);
    ASSERT_TRUE(priv->Expand(0, m_keys, scripts, out));
    // The same provider was passed to the failed expansion above, so a count of one also shows
    // that the failure recorded no origin.
    ASSERT_EQ(out.origins.size(), 1u);
    // The first step is 0x7fffffff with the hardened bit 0x80000000 added, which gives 0xffffffff;
    // the second stays 0x7fffffff. Both ends of the range survive without overflowing into each
    // other.
    EXPECT_EQ(out.origins.begin()->second.second.path, (std::vector<uint32_t>{0xffffffff, 0x7fffffff}));
}

TEST_F(DescriptorKeyTest, KeyPositionsFollowTheText)
{
    // Each key expression caches under its position; the parent key of an unranged-step
    // key is its root, so the map shows which root got which position.
    const std::vector<std::pair<std::string, std::vector<unsigned char>>> cases{
        {"sh(wsh(multi(2," + Xpub(11) + "/*," + Xpub(12) + "/*," + Xpub(13) + "/*)))", {11, 12, 13}},
        {"tr(" + Xpub(10) + "/*,{pk(" + Xpub(11) + "/*),multi_a(1," + Xpub(12) + "/*," + Xpub(13) + "/*)})", {10, 11, 12, 13}},
    };
    for (const auto& [text, seeds] : cases) {
        auto desc = MustParse(text);
        ASSERT_TRUE(desc);
        DescriptorCache cache;
        FlatSigningProvider out;
        // Called for its effect on the cache; the scripts it returns are not needed.
        ExpandAt(*desc, 0, &out, &cache);
        const ExtPubKeyMap parents = cache.GetCachedParentExtPubKeys();
        // Equal sizes plus a hit for every position from 0 up leave no room for gaps or extra
        // entries.
        ASSERT_EQ(parents.size(), seeds.size()) << text;
        for (uint32_t pos = 0; pos < seeds.size(); ++pos) {
            ASSERT_TRUE(parents.count(pos)) << text;
            EXPECT_EQ(parents.at(pos), Master(seeds[pos]).Neuter()) << text << " position " << pos;
        }
    }
}

class DescriptorParseErrorTest : public DescriptorFixture
{
};

TEST_F(DescriptorParseErrorTest, EveryMessage)
{
    const std::string k = PubHex(1), k1 = PubHex(2), k2 = PubHex(3), k3 = PubHex(4);
    const std::string x = XHex(5), x1 = XHex(6), x2 = XHex(7), x3 = XHex(8);
    // Gives a list with a leading comma, ready to follow the threshold. The secrets start at 20
    // and rise by one, so the keys are distinct, and 21 of them end at 40, well inside one byte.
    const auto keys = [](int n, bool compressed) {
        std::string s;
        for (int i = 0; i < n; ++i) s += "," + PubHex(static_cast<unsigned char>(20 + i), compressed);
        return s;
    };
    std::string xonly_keys;
    // The same key 1000 times is enough, since this row is about the count: one more than the 999
    // that multi_a() takes.
    for (int i = 0; i < 1000; ++i) xonly_keys += "," + x;
    // 129 opening braces are one more than the 128 levels allowed. The depth is reported while the
    // braces are being opened, before the missing commas of this tree could be noticed.
    const std::string deep = "tr(" + x + "," + std::string(129, '{') + "pk(" + x1 + ")" + std::string(129, '}') + ")";
    // A 1-of-16 multisig has 3 opcodes and 16 pushes of 34 bytes, 547 in all; with 8 uncompressed
    // keys it is 3 + 8 x 66 = 531. In sh(pkh(K), sh() takes the only closing parenthesis, so what
    // is left inside is no complete function. For multi(0) the key count is reported, because it
    // is checked before the threshold.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"pk()", "pk(): No key provided"},
        {"pkh(zz)", "pkh(): key 'zz' is not valid"},
        {"combo(zz)", "combo(): key 'zz' is not valid"},
        {"wpkh(" + PubHex(9, false) + ")", "wpkh(): Uncompressed keys are not allowed"},
        {"tr(zz)", "tr(): key 'zz' is not valid"},
        {"multi(1,zz)", "Multi: key 'zz' is not valid"},
        {"rawtr(zz)", "key 'zz' is not valid"},
        {"sh(pkh(zz))", "pkh(): key 'zz' is not valid"},
        {"sh(wsh(pk(zz)))", "pk(): key 'zz' is not valid"},
        {"tr(" + x + ",pk(zz))", "pk(): key 'zz' is not valid"},
        // Where a function may stand.
        {"sh(combo(" + k + "))", "Can only have combo() at top level"},
        {"tr(" + x + ",multi(1," + x1 + "))", "Can only have multi/sortedmulti at top level, in sh(), or in wsh()"},
        {"tr(" + x + ",sortedmulti(1," + x1 + "))", "Can only have multi/sortedmulti at top level, in sh(), or in wsh()"},
        {"multi_a(1," + k + ")", "Can only have multi_a/sortedmulti_a inside tr()"},
        {"wsh(sortedmulti_a(1," + k + "))", "Can only have multi_a/sortedmulti_a inside tr()"},
        {"wsh(wpkh(" + k + "))", "Can only have wpkh() at top level or inside sh()"},
        {"sh(sh(pk(" + k + ")))", "Can only have sh() at top level"},
        {"wsh(sh(pk(" + k + ")))", "Can only have sh() at top level"},
        {"sh(wsh(wsh(pk(" + k + "))))", "Can only have wsh() at top level or inside sh()"},
        {"tr(" + x + ",wsh(pk(" + k + ")))", "Can only have wsh() at top level or inside sh()"},
        {"sh(addr(zz))", "Can only have addr() at top level"},
        {"sh(tr(" + x + "))", "Can only have tr at top level"},
        {"tr(" + x + ",tr(" + x1 + "))", "Can only have tr at top level"},
        {"sh(rawtr(" + x + "))", "Can only have rawtr at top level"},
        {"sh(raw(00))", "Can only have raw() at top level"},
        {"sh(pkh(" + k + ")", "A function is needed within P2SH"},
        {"sh(foo(" + k + "))", "A function is needed within P2SH"},
        {"wsh(foo(" + k + "))", "A function is needed within P2WSH"},
        {"foo(" + k + ")", "'foo(" + k + ")' is not a valid descriptor function"},
        {"PK(" + k + ")", "'PK(" + k + ")' is not a valid descriptor function"},
        {"", "'' is not a valid descriptor function"},
        // Multisig.
        {"multi()", "Multi threshold '' is not valid"},
        {"multi(x," + k + ")", "Multi threshold 'x' is not valid"},
        {"multi(-1," + k + ")", "Multi threshold '-1' is not valid"},
        {"multi(1)", "Cannot have 0 keys in multisig; must have between 1 and 20 keys, inclusive"},
        {"multi(0)", "Cannot have 0 keys in multisig; must have between 1 and 20 keys, inclusive"},
        {"wsh(multi(1" + keys(21, true) + "))", "Cannot have 21 keys in multisig; must have between 1 and 20 keys, inclusive"},
        {"tr(" + x + ",multi_a(1))", "Cannot have 0 keys in multi_a; must have between 1 and 999 keys, inclusive"},
        {"tr(" + x + ",multi_a(1" + xonly_keys + "))", "Cannot have 1000 keys in multi_a; must have between 1 and 999 keys, inclusive"},
        {"multi(0," + k + ")", "Multisig threshold cannot be 0, must be at least 1"},
        {"multi(3," + k + "," + k1 + ")", "Multisig threshold cannot be larger than the number of keys; threshold is 3 but only 2 keys specified"},
        {"multi(1," + k + "," + k1 + "," + k2 + "," + k3 + ")", "Cannot have 4 pubkeys in bare multisig; only at most 3 pubkeys"},
        {"multi(1," + k + ")x(" + k1 + ")", "Multi: expected ',', got ')'"},
        {"sh(multi(1" + keys(16, true) + "))", "P2SH script is too large, 547 bytes is larger than 520 bytes"},
        {"sh(multi(1" + keys(8, false) + "))", "P2SH script is too large, 531 bytes is larger than 520 bytes"},
        // Taproot trees.
        {"tr(" + x + ")y(z)", "tr: expected ',', got ')'"},
        {"tr(" + x + ",{pk(" + x1 + ")})", "tr(): expected ',' after script expression"},
        {"tr(" + x + ",{pk(" + x1 + "),pk(" + x2 + "),pk(" + x3 + ")})", "tr(): expected '}' after script expression"},
        {"tr(" + x + ",pk(" + x1 + "),pk(" + x2 + "))", "tr(): expected ')' after script expression"},
        {deep, "tr() supports at most 128 nesting levels"},
        {"rawtr(" + x + "," + x1 + ")", "rawtr(): only one key expected."},
        {"addr(zz)", "Address is not valid"},
        {"raw()", "Raw script is not hex"},
        {"raw(0)", "Raw script is not hex"},
        {"raw(zz)", "Raw script is not hex"},
        // Text left over after a complete expression.
        {"pkh(" + k + "),pkh(" + k1 + ")", "Expected the end of the descriptor, got ','"},
        {"pkh(" + k + "))", "Expected the end of the descriptor, got ')'"},
        {"pkh(" + k + ")}", "Expected the end of the descriptor, got '}'"},
        {"sh(pk(" + k + "),pk(" + k1 + "))", "sh(): expected ')' after script expression"},
        {"wsh(pk(" + k + "),pk(" + k1 + "))", "wsh(): expected ')' after script expression"},
        {"sh(wsh(pk(" + k + "),pk(" + k1 + ")))", "wsh(): expected ')' after script expression"},
        // The checksum is checked first.
        {"pkh(" + k + ")#", "Expected 8 character checksum, not 0 characters"},
        {"pkh(" + k + ")#aaaaaaaa", "Provided checksum 'aaaaaaaa' does not match computed checksum '" + GetDescriptorChecksum("pkh(" + k + ")") + "'"},
    };
    for (const auto& [text, message] : cases) {
        // Starts with old text to show that each failure replaces the message rather than adding
        // to it or leaving it.
        std::string error = "stale message";
        FlatSigningProvider out;
        EXPECT_FALSE(Parse(text, out, error)) << text;
        EXPECT_EQ(error, message) << text;
    }
    std::string error = "stale message";
    FlatSigningProvider out;
    // The same text parses when the checksum is optional, so the flag alone causes this failure.
    EXPECT_FALSE(Parse("pkh(" + k + ")", out, error, /*require_checksum=*/true));
    EXPECT_EQ(error, "Missing checksum");
}

TEST_F(DescriptorParseErrorTest, LimitsThatStillPass)
{
    const auto keys = [](int n, bool compressed) {
        std::string s;
        for (int i = 0; i < n; ++i) s += "," + PubHex(static_cast<unsigned char>(20 + i), compressed);
        return s;
    };
    const std::string k = PubHex(1), k1 = PubHex(2), k2 = PubHex(3), k3 = PubHex(4);
    std::string xonly_keys;
    for (int i = 0; i < 999; ++i) xonly_keys += "," + XHex(5);
    // Counterparts of the rejected texts, at or just under each limit. The limit of 3 keys holds
    // for bare multisig only, so 4 keys pass in wsh(). The 520 bytes apply to the script directly
    // inside sh(): with wsh() in between that is a 34-byte program, so even 20 keys fit.
    for (const std::string& text : {
             "sh(multi(1" + keys(15, true) + "))",  // 513 bytes
             "sh(multi(1" + keys(7, false) + "))",  // 465 bytes
             "wsh(multi(1," + k + "," + k1 + "," + k2 + "," + k3 + "))",
             "sh(wsh(multi(20" + keys(20, true) + ")))",
             "multi(+1," + k + ")",
             "multi(3," + k + "," + k1 + "," + k2 + ")",
             "tr(" + XHex(5) + ",multi_a(999" + xonly_keys + "))",
             "sh(wsh(pkh(" + k + ")))",
             "pk(" + k + ")#" + GetDescriptorChecksum("pk(" + k + ")"),
         }) {
        std::string error;
        FlatSigningProvider out;
        // The multi_a() text with 999 keys runs to tens of thousands of characters, so only its
        // start is printed.
        EXPECT_TRUE(Parse(text, out, error)) << text.substr(0, 80) << ": " << error;
    }
}

// Private keys read on the way must reach the caller's provider only if the whole text parses.
// Otherwise a rejected descriptor could leave signing keys in a wallet's or test's provider.
TEST_F(DescriptorParseErrorTest, FailedTextLeavesNoKeysBehind)
{
    const std::string w1 = Wif(1), w2 = Wif(2), w3 = Wif(3), w4 = Wif(4);
    const std::string xv = Xprv(5);
    // The texts hold valid private keys ahead of their fault, and the faults come at different
    // stages: a bad later key, text after a complete expression, too many bare keys once all four
    // are read, and a bad leaf deep in a tree.
    const std::vector<std::string> failing{
        "multi(1," + w1 + "," + xv + "/0,zz)",
        "pkh(" + w1 + "),pkh(" + w2 + ")",
        "sh(wpkh(" + w1 + "),pk(" + w2 + "))",
        "multi(1," + w1 + "," + w2 + "," + w3 + "," + w4 + ")",
        "tr(" + w1 + ",{pk(" + xv + "/0/*),pk(zz)})",
        "wsh(multi(2," + w1 + "," + xv + "/*)),x",
    };
    for (const auto& text : failing) {
        FlatSigningProvider out;
        std::string error;
        EXPECT_FALSE(Parse(text, out, error)) << text;
        EXPECT_FALSE(error.empty()) << text;
        // All five maps are checked, not only the private keys, since parsing could fill any of
        // them.
        EXPECT_TRUE(out.keys.empty()) << text;
        EXPECT_TRUE(out.pubkeys.empty()) << text;
        EXPECT_TRUE(out.scripts.empty()) << text;
        EXPECT_TRUE(out.origins.empty()) << text;
        EXPECT_TRUE(out.tr_trees.empty()) << text;
    }

    // A text that parses adds its keys and keeps what the caller had.
    FlatSigningProvider out;
    // Secret 9 occurs in none of the texts, so finding it afterwards proves that Parse added to
    // the provider instead of replacing its contents.
    const CKey kept = Secret(9);
    out.keys.emplace(kept.GetPubKey().GetID(), kept);
    std::string error;
    ASSERT_TRUE(Parse("multi(1," + w1 + "," + xv + "/0)", out, error)) << error;
    // Three keys: the one kept from before, the WIF key and the one behind the xprv.
    EXPECT_EQ(out.keys.size(), 3u);
    EXPECT_TRUE(out.keys.count(kept.GetPubKey().GetID()));
    EXPECT_TRUE(out.keys.count(Secret(1).GetPubKey().GetID()));
    // The xprv is stored under the ID of its master key, not of the child at /0, because expansion
    // starts from the root and derives the child from there.
    EXPECT_TRUE(out.keys.count(Master(5).Neuter().pubkey.GetID()));
}

} // namespace
