#include <univalue/univalue.h>

#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

using VType = UniValue::VType;

namespace {

// {"a":1,"b":[true,null]}
UniValue SmallObject()
{
    UniValue b(VType::Array);
    b.push_back(true);
    b.push_back(UniValue());
    UniValue o(VType::Object);
    o.pushKV("a", 1);
    o.pushKV("b", b);
    return o;
}

} // namespace

TEST(UniValueWrite, CompactAndIndentedForms)
{
    const UniValue o = SmallObject();
    EXPECT_EQ(o.write(), R"({"a":1,"b":[true,null]})");
    EXPECT_EQ(o.write(4), "{\n"
                         "    \"a\": 1,\n"
                         "    \"b\": [\n"
                         "        true,\n"
                         "        null\n"
                         "    ]\n"
                         "}");
    EXPECT_EQ(o.write(1), "{\n \"a\": 1,\n \"b\": [\n  true,\n  null\n ]\n}");
    // Level 0 and level 1 both mean the outermost level.
    EXPECT_EQ(o.write(4, 1), o.write(4));
    // A value written as if it stood one level deep, for splicing into an outer document.
    EXPECT_EQ(o.write(2, 2), "{\n    \"a\": 1,\n    \"b\": [\n      true,\n      null\n    ]\n  }");
    // The indent level means nothing to the compact form.
    EXPECT_EQ(o.write(0, 3), o.write());
}

TEST(UniValueWrite, EmptyContainers)
{
    const UniValue obj(VType::Object), arr(VType::Array);
    EXPECT_EQ(obj.write(), "{}");
    EXPECT_EQ(obj.write(4), "{\n}");
    EXPECT_EQ(arr.write(), "[]");
    EXPECT_EQ(arr.write(2), "[\n]");
    UniValue holder(VType::Object);
    holder.pushKV("list", arr);
    EXPECT_EQ(holder.write(), R"({"list":[]})");
    EXPECT_EQ(holder.write(3), "{\n   \"list\": [\n   ]\n}");
}

TEST(UniValueWrite, Scalars)
{
    const std::vector<std::pair<UniValue, std::string>> cases{
        {UniValue(), "null"},
        {UniValue(true), "true"},
        {UniValue(false), "false"},
        {UniValue(VType::Bool, "yes"), "false"},
        {UniValue(-12), "-12"},
        {UniValue(0.1), "0.1"},
        {UniValue(VType::Number, "1.00000000"), "1.00000000"},
        // A number text stored unchecked is written unchecked.
        {UniValue(VType::Number, "12abc"), "12abc"},
        {UniValue(""), "\"\""},
        {UniValue("plain / text"), "\"plain / text\""},
        {UniValue(std::string("\0\"\\\x7F", 4)), R"("\u0000\"\\\u007f")"},
        {UniValue("caf\xC3\xA9 \xFF"), "\"caf\xC3\xA9 \xFF\""},
    };
    for (const auto& [v, text] : cases) {
        EXPECT_EQ(v.write(), text);
        EXPECT_EQ(v.write(4), text) << "a scalar has no indented form";
    }
}

TEST(UniValueWrite, EscapeTable)
{
    const std::map<unsigned char, std::string> escaped{
        {0x00, "\\u0000"}, {0x01, "\\u0001"}, {0x02, "\\u0002"}, {0x03, "\\u0003"}, {0x04, "\\u0004"},
        {0x05, "\\u0005"}, {0x06, "\\u0006"}, {0x07, "\\u0007"}, {0x08, "\\b"},     {0x09, "\\t"},
        {0x0A, "\\n"},     {0x0B, "\\u000b"}, {0x0C, "\\f"},     {0x0D, "\\r"},     {0x0E, "\\u000e"},
        {0x0F, "\\u000f"}, {0x10, "\\u0010"}, {0x11, "\\u0011"}, {0x12, "\\u0012"}, {0x13, "\\u0013"},
        {0x14, "\\u0014"}, {0x15, "\\u0015"}, {0x16, "\\u0016"}, {0x17, "\\u0017"}, {0x18, "\\u0018"},
        {0x19, "\\u0019"}, {0x1A, "\\u001a"}, {0x1B, "\\u001b"}, {0x1C, "\\u001c"}, {0x1D, "\\u001d"},
        {0x1E, "\\u001e"}, {0x1F, "\\u001f"}, {0x22, "\\\""},    {0x5C, "\\\\"},    {0x7F, "\\u007f"},
    };
    for (int b = 0; b < 256; ++b) {
        const unsigned char c = static_cast<unsigned char>(b);
        const auto it = escaped.find(c);
        const std::string inner = it != escaped.end() ? it->second : std::string(1, static_cast<char>(c));
        const std::string text(1, static_cast<char>(c));
        EXPECT_EQ(UniValue(text).write(), "\"" + inner + "\"") << b;
        // Keys are escaped the same way.
        UniValue o(VType::Object);
        o.pushKV(text, 0);
        EXPECT_EQ(o.write(), "{\"" + inner + "\":0}") << b;
    }
    // Escapes between runs of plain bytes.
    EXPECT_EQ(UniValue("ab\"cd\\\nef").write(), R"("ab\"cd\\\nef")");
}

TEST(UniValueWrite, WrittenTextReadsBackToTheSameValue)
{
    UniValue doc(VType::Object);
    doc.pushKV("small", SmallObject());
    std::string all;
    for (int b = 0; b < 128; ++b) all.push_back(static_cast<char>(b));
    all += "\xC3\xA9\xF0\x9F\x98\x80";
    doc.pushKV(all, all);
    UniValue nested(VType::Array);
    nested.push_back(UniValue(VType::Array));
    nested.push_back(UniValue(VType::Object));
    nested.push_back(UniValue(VType::Number, "-1.25E+300"));
    doc.pushKV("nested", nested);
    doc.pushKVEnd("small", "again");

    for (const unsigned int indent : {0u, 1u, 4u}) {
        const std::string text = doc.write(indent);
        UniValue back;
        ASSERT_TRUE(back.read(text)) << text;
        EXPECT_EQ(back.write(), doc.write());
        EXPECT_EQ(back.write(indent), text);
    }
}

namespace {

// The JSON text of s as a string value, escaped by hand for the bytes used below.
std::string Quoted(const std::string& s)
{
    std::string out = "\"";
    for (const char c : s) {
        if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Text that lands on piece boundaries at many offsets: lengths vary and every
// seventh byte needs an escape.
std::string Filler(size_t i, size_t length)
{
    std::string s;
    for (size_t k = 0; k < length; ++k) s += (k % 7 == 3) ? (k % 2 ? '"' : '\n') : static_cast<char>('a' + (i + k) % 26);
    return s;
}

} // namespace

TEST(UniValueWrite, LongRepliesMatchTheirPartsWrittenAlone)
{
    // A wide array of objects with strings of every length up to a few
    // hundred bytes, one string far longer than anything written at once,
    // and indentation wider than the writer's blocks of spaces.
    UniValue list(VType::Array);
    std::string compact = "[", indented = "[\n";
    const std::string pad(70, ' '), pad2(140, ' ');
    for (size_t i = 0; i < 3000; ++i) {
        const std::string text = Filler(i, i % 311);
        UniValue item(VType::Object);
        item.pushKV("k", text);
        list.push_back(std::move(item));
        const std::string sep = i + 1 < 3000 ? "," : "";
        compact += "{\"k\":" + Quoted(text) + "}" + sep;
        indented += pad + "{\n" + pad2 + "\"k\": " + Quoted(text) + "\n" + pad + "}" + sep + "\n";
    }
    // One with an escape every few bytes, one copied in a single run.
    const std::string huge = Filler(5, 300000), plain(200000, 'x');
    list.push_back(huge);
    list.push_back(plain);
    compact += "," + Quoted(huge) + "," + Quoted(plain) + "]";
    indented.insert(indented.size() - 1, ",");
    indented += pad + Quoted(huge) + ",\n" + pad + Quoted(plain) + "\n]";

    EXPECT_EQ(list.write(), compact);
    EXPECT_EQ(list.write(70), indented);
    // Again on this thread, which now has spare memory from the first replies,
    // and on a thread of its own.
    EXPECT_EQ(list.write(), compact);
    std::string other;
    std::thread([&] { other = list.write(70); }).join();
    EXPECT_EQ(other, indented);
}

TEST(UniValueWrite, WideAndDeepTreesReadBack)
{
    // Wide containers nested in wide containers, subtrees deeper than the
    // writer looks ahead, and every kind of value among them.
    UniValue root(VType::Object);
    for (int i = 0; i < 100; ++i) {
        UniValue deep = UniValue(VType::Number, std::to_string(i));
        for (int level = 0; level < 12; ++level) {
            UniValue wrap(level % 2 ? VType::Array : VType::Object);
            if (level % 2) {
                wrap.push_back(std::move(deep));
                wrap.push_back(UniValue());
            } else {
                wrap.pushKV("d" + std::to_string(level), std::move(deep));
                wrap.pushKV("t", i % 2 == 0);
                wrap.pushKV("e", UniValue(VType::Array));
            }
            deep = std::move(wrap);
        }
        UniValue row(VType::Array);
        for (int j = 0; j < 80; ++j) row.push_back(j % 3 ? UniValue(Filler(j, j * 5)) : UniValue(j));
        row.push_back(std::move(deep));
        root.pushKV("row" + std::to_string(i), std::move(row));
    }
    for (const unsigned int indent : {0u, 3u}) {
        const std::string text = root.write(indent);
        UniValue back;
        ASSERT_TRUE(back.read(text));
        EXPECT_EQ(back.write(indent), text);
        EXPECT_EQ(back["row42"][80][0]["d10"][0]["d8"][0]["d6"][0]["d4"][0]["d2"][0]["d0"].getValStr(), "42");
        EXPECT_EQ(back["row99"][79].get_str(), Filler(79, 395));
    }
}

TEST(UniValueWrite, KeepsNoMemoryBetweenReplies)
{
    // A node has many threads that write replies; what a writer keeps for its
    // thread after a reply of megabytes is multiplied by all of them.
    const auto in_use = [] {
        const struct mallinfo2 m = mallinfo2();
        return m.uordblks + m.hblkhd;
    };
    UniValue list(VType::Array);
    for (size_t i = 0; i < 4000; ++i) list.push_back(std::string(1000, static_cast<char>('a' + i % 26)));
    // On a thread of its own, so that no earlier reply on this thread counts.
    std::thread([&] {
        const size_t before = in_use();
        for (const unsigned int indent : {0u, 2u}) EXPECT_GT(list.write(indent).size(), 4000000u);
        EXPECT_LE(in_use(), before + 64 * 1024);
    }).join();
}

// A writer that knows its members writes the text the tree of the same values would.
TEST(UniValueWrite, JsonWriterMatchesTheTree)
{
    std::string text;
    JsonWriter w{text};
    UniValue tree(VType::Object);

    w.BeginObject();
    w.Key("a\"b\n");
    w.String("tab\there \x01 \\ /");
    tree.pushKV("a\"b\n", "tab\there \x01 \\ /");
    w.Key("n");
    w.BeginArray();
    w.Int(-9223372036854775807LL - 1);
    w.Uint(18446744073709551615ULL);
    w.Number("1.50000000");
    w.Bool(true);
    w.Bool(false);
    w.BeginArray();
    w.EndArray();
    w.BeginObject();
    w.EndObject();
    w.BeginRawString();
    w.Raw("00");
    std::memcpy(w.RawSpace(2), "ff", 2);
    w.EndRawString();
    w.EndArray();
    UniValue n(VType::Array);
    n.push_back(int64_t{-9223372036854775807LL - 1});
    n.push_back(uint64_t{18446744073709551615ULL});
    n.push_back(UniValue{VType::Number, "1.50000000"});
    n.push_back(true);
    n.push_back(false);
    n.push_back(UniValue(VType::Array));
    n.push_back(UniValue(VType::Object));
    n.push_back("00ff");
    tree.pushKV("n", n);
    w.Key("");
    w.String("");
    tree.pushKV("", "");
    // Keys of the program's own, after a member and as the first one.
    w.FixedKey("fixed");
    w.BeginObject();
    w.FixedKey("first");
    w.Uint(1);
    w.FixedKey("second");
    w.Bool(false);
    w.EndObject();
    UniValue fixed(VType::Object);
    fixed.pushKV("first", 1);
    fixed.pushKV("second", false);
    tree.pushKV("fixed", fixed);
    w.EndObject();
    w.Finish();

    EXPECT_EQ(text, tree.write());
    UniValue back;
    ASSERT_TRUE(back.read(text));
    EXPECT_EQ(back.write(), text);
}

// A container written ahead stands in its parent as its tree would, in every form.
TEST(UniValueWrite, WrittenContainerWritesAsItsTree)
{
    UniValue inner = SmallObject();
    UniValue list(VType::Array);
    list.push_back(inner);
    list.push_back("x");
    // Longer than one piece of the writer's text.
    UniValue long_list(VType::Array);
    for (int i = 0; i < 20000; ++i) long_list.push_back(std::to_string(i));
    const struct {
        const char* label;
        UniValue tree;
    } cases[] = {{"object", inner}, {"array", list}, {"empty array", UniValue(VType::Array)}, {"long array", long_list}};
    for (const auto& c : cases) {
        const UniValue written = UniValue::Written(c.tree.getType(), c.tree.write());
        EXPECT_TRUE(written.isWritten()) << c.label;
        EXPECT_FALSE(c.tree.isWritten()) << c.label;
        EXPECT_EQ(written.getType(), c.tree.getType()) << c.label;
        EXPECT_EQ(written.Parsed().write(), c.tree.write()) << c.label;
        UniValue holder(VType::Object), tree_holder(VType::Object);
        holder.pushKV("a", "before");
        holder.pushKV("k", written);
        holder.pushKV("z", 1);
        holder.pushKV("k2", written);
        tree_holder.pushKV("a", "before");
        tree_holder.pushKV("k", c.tree);
        tree_holder.pushKV("z", 1);
        tree_holder.pushKV("k2", c.tree);
        for (const auto& [indent, level] : {std::pair{0u, 0u}, {4u, 0u}, {1u, 1u}, {2u, 3u}}) {
            EXPECT_EQ(holder.write(indent, level), tree_holder.write(indent, level)) << c.label << " " << indent << " " << level;
            EXPECT_EQ(written.write(indent, level), c.tree.write(indent, level)) << c.label << " " << indent << " " << level;
        }
    }
    // Only a container is written ahead, and never as no text at all.
    EXPECT_THROW(UniValue::Written(VType::String, "\"a\""), UniValue::type_error);
    EXPECT_THROW(UniValue::Written(VType::Number, "1"), UniValue::type_error);
    EXPECT_THROW(UniValue::Written(VType::Array, ""), UniValue::type_error);
    // Text of another kind than the one it claims is a fault that its reading shows.
    EXPECT_THROW(UniValue::Written(VType::Array, "{}").Parsed(), std::runtime_error);
    EXPECT_THROW(UniValue::Written(VType::Object, "{").Parsed(), std::runtime_error);
}

// The pieces of a value are its text in order; a long container written ahead is a piece of its
// own, the very buffer it was written into, and the text between such pieces comes joined.
TEST(UniValueWrite, PiecesAreTheTextWithLongWrittenContainersTakenAsTheyStand)
{
    UniValue long_list(VType::Array);
    for (int i = 0; i < 20000; ++i) long_list.push_back(std::to_string(i));
    const std::string long_text = long_list.write();
    // Where each long written container of the value last made was written.
    std::vector<const char*> buffers;
    const auto written_long = [&] {
        std::string text = long_text;
        buffers.push_back(text.data());
        return UniValue::Written(VType::Array, std::move(text));
    };
    // An object of one member before the value and one after it.
    const auto between = [](UniValue v) {
        UniValue o(VType::Object);
        o.pushKV("a", "before");
        o.pushKV("k", std::move(v));
        o.pushKV("z", 1);
        return o;
    };
    const auto pair_of = [](UniValue a, UniValue b) {
        UniValue list(VType::Array);
        list.push_back(std::move(a));
        list.push_back(std::move(b));
        return list;
    };
    UniValue big_tree(VType::Array);
    for (int i = 0; i < 4000; ++i) big_tree.push_back(std::string(1000, static_cast<char>('a' + i % 26)));
    const struct {
        const char* label;
        std::function<UniValue()> make;
        size_t pieces;
        //! Whether the value ends with a taken text, after which a line end is a piece of its own.
        bool ends_taken;
    } cases[] = {
        {"small tree", [] { return SmallObject(); }, 1, false},
        {"tree of many pieces of text", [&] { return big_tree; }, 1, false},
        {"short written", [&] { return between(UniValue::Written(VType::Object, SmallObject().write())); }, 1, false},
        {"long written alone", written_long, 1, true},
        {"long written in an object", [&] { return between(written_long()); }, 3, false},
        {"two long written side by side", [&] { return pair_of(written_long(), written_long()); }, 5, false},
        {"long written deep inside", [&] { return pair_of(between(written_long()), UniValue{}); }, 3, false},
    };
    for (const auto& c : cases) {
        const std::string text = c.make().write();
        for (const std::string_view end : {std::string_view{}, std::string_view{"\n"}}) {
            buffers.clear();
            const std::vector<std::string> pieces = c.make().writePieces(end);
            std::string joined;
            size_t taken = 0;
            for (const std::string& piece : pieces) {
                EXPECT_FALSE(piece.empty()) << c.label;
                // (In either order: a call's arguments are made in an order of the compiler's choice.)
                if (std::find(buffers.begin(), buffers.end(), piece.data()) != buffers.end()) {
                    EXPECT_EQ(piece, long_text) << c.label;
                    ++taken;
                }
                joined += piece;
            }
            EXPECT_EQ(joined, text + std::string{end}) << c.label;
            EXPECT_EQ(pieces.size(), c.pieces + (c.ends_taken && !end.empty())) << c.label << " " << end.size();
            EXPECT_EQ(taken, buffers.size()) << c.label;
        }
    }
}

namespace {
/** A string as JSON spells it, byte by byte from the rules: control bytes and DEL as \u00xx
 *  (or their short forms), a quote and a backslash behind a backslash, all else as it is. */
std::string ReferenceQuoted(std::string_view s)
{
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out{"\""};
    for (const char c : s) {
        const auto b = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (b < 0x20 || b == 0x7f) {
                out += "\\u00";
                out += HEX[b >> 4];
                out += HEX[b & 15];
            } else {
                out += c;
            }
        }
    }
    return out + "\"";
}
} // namespace

// A long string value is a piece of its own: a plain one the very buffer the value held (moved,
// not copied), one with escapes its escaped text in one piece; a short one joins the text around
// it. The bytes are the same as the value's text in every case and match a reference spelling,
// for lengths on both sides of each bound, escapes at either end and inside, and strings nested
// in arrays and objects.
TEST(UniValueWrite, LongStringsArePiecesOfTheirOwn)
{
    constexpr size_t KIB = 1024;
    struct Shape {
        const char* label;
        std::string (*text)(size_t);
    };
    const Shape shapes[] = {
        {"plain", [](size_t n) {
             std::string s(n, 'A');
             for (size_t i = 0; i < n; ++i) s[i] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[i % 64];
             return s;
         }},
        {"escape first", [](size_t n) { std::string s(n, 'x'); if (n) s[0] = '"'; return s; }},
        {"escape last", [](size_t n) { std::string s(n, 'x'); if (n) s[n - 1] = '\x7f'; return s; }},
        {"escapes throughout", [](size_t n) {
             std::string s(n, 'y');
             for (size_t i = 0; i < n; i += 97) s[i] = "\\\n\x01\t\"\x1f\xc3"[i % 7];
             return s;
         }},
        {"high bytes only", [](size_t n) { return std::string(n, '\xe2'); }},
    };
    const size_t lengths[] = {0, 1, 16 * KIB - 1, 16 * KIB, 64 * KIB - 1, 64 * KIB, 64 * KIB + 1, 1024 * KIB + 3};
    // Where the string sits: its text around it from the reference, the value from the string.
    struct Place {
        const char* label;
        std::string (*text)(const std::string& quoted);
        UniValue (*make)(std::string s);
    };
    const Place places[] = {
        {"alone", [](const std::string& q) { return q; }, [](std::string s) { return UniValue{std::move(s)}; }},
        {"in an array", [](const std::string& q) { return "[1," + q + ",\"z\"]"; },
         [](std::string s) {
             UniValue a(VType::Array);
             a.push_back(1);
             a.push_back(std::move(s));
             a.push_back("z");
             return a;
         }},
        {"deep in an object", [](const std::string& q) { return "{\"a\":[{\"psvt\":" + q + ",\"fee\":1}],\"b\":" + q + "}"; },
         [](std::string s) {
             UniValue inner(VType::Object);
             inner.pushKV("psvt", s);
             inner.pushKV("fee", 1);
             UniValue list(VType::Array);
             list.push_back(std::move(inner));
             UniValue o(VType::Object);
             o.pushKV("a", std::move(list));
             o.pushKV("b", std::move(s));
             return o;
         }},
    };
    for (const Shape& shape : shapes) {
        for (const size_t n : lengths) {
            const std::string s = shape.text(n);
            const std::string quoted = ReferenceQuoted(s);
            const std::string escaped = quoted.substr(1, quoted.size() - 2);
            const bool plain = escaped == s;
            const bool own_piece = n >= 16 * KIB;
            for (const Place& place : places) {
                const std::string label = std::string{shape.label} + " " + std::to_string(n) + " " + place.label;
                const std::string expected = place.text(quoted);
                const UniValue value = place.make(s);
                EXPECT_EQ(value.write(), expected) << label;
                UniValue taken = place.make(s);
                // The buffer of the last copy of the string in the value (for "alone" the only one).
                const char* const buffer = [&]() -> const char* {
                    const UniValue* v = &taken;
                    if (v->isArray()) v = &v->getValues()[1];
                    if (v->isObject()) v = &v->getValues()[1];
                    return v->getValStr().data();
                }();
                const std::vector<std::string> pieces = std::move(taken).writePieces("\n");
                std::string joined;
                size_t own = 0;
                bool moved = false;
                for (const std::string& piece : pieces) {
                    joined += piece;
                    if (piece == escaped && own_piece) ++own;
                    moved |= piece.data() == buffer;
                }
                EXPECT_EQ(joined, expected + "\n") << label;
                const size_t copies = std::string_view{place.label} == "deep in an object" ? 2 : 1;
                EXPECT_EQ(own, own_piece ? copies : 0) << label;
                // Only a plain long string is sent from the value's own buffer.
                EXPECT_EQ(moved, own_piece && plain) << label;
                if (!own_piece) EXPECT_EQ(pieces.size(), 1u) << label;
            }
        }
    }
}
