/*
 * Pins down how a UniValue holds data in memory: a kind, a text for scalars, and keys and values
 * for containers. Each test builds values through constructors, setters or push calls, then reads
 * them back through getValStr, the typed accessors, lookups or write, so both the stored text and
 * its meaning are checked. Refusals are compared by exact message through the two helpers at the
 * top, which also keep kind errors (type_error) apart from errors about a value's content (plain
 * runtime_error). Tests share no mutable state and can run in any order.
 */
#include <univalue/univalue.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

using VType = UniValue::VType;

namespace {

// Runs f, expecting exactly the exception type E with exactly the message.
template <typename E, typename F>
void ExpectThrowMessage(F&& f, const std::string& message)
{
    // Handlers are tried in order, so the one for E must stand before the general std::exception
    // one, which would otherwise take every standard exception and report it as the wrong type.
    try {
        f();
        ADD_FAILURE() << "no exception, expected: " << message;
    } catch (const E& e) {
        EXPECT_EQ(std::string{e.what()}, message);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "wrong exception type: " << e.what();
    }
}

// Exactly std::runtime_error, not its type_error subclass.
template <typename F>
void ExpectRuntimeError(F&& f, const std::string& message)
{
    // type_error derives from std::runtime_error, so it has to be caught first; with the handlers
    // swapped, a kind error would pass as a plain runtime_error whenever its message matched.
    // Exceptions of other types leave the helper and are left to the test framework.
    try {
        f();
        ADD_FAILURE() << "no exception, expected: " << message;
    } catch (const UniValue::type_error& e) {
        ADD_FAILURE() << "type_error instead of runtime_error: " << e.what();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string{e.what()}, message);
    }
}

// Uses the unchecked constructor, so a test can store texts that setNumStr refuses, such as
// "00012" or " 1", and see what the accessors make of them.
UniValue Num(std::string text) { return UniValue(VType::Number, std::move(text)); }

// Yields {"a":1,"b":2,"a":3}. It has to use pushKVEnd, which appends without looking for the key;
// pushKV would replace the first "a" and leave only two members.
UniValue ObjectWithRepeatedKey()
{
    UniValue o(VType::Object);
    o.pushKVEnd("a", 1);
    o.pushKVEnd("b", 2);
    o.pushKVEnd("a", 3);
    return o;
}

} // namespace

TEST(UniValueValue, DefaultIsNullAndNullUniValueIsShared)
{
    const UniValue v;
    EXPECT_TRUE(v.isNull());
    EXPECT_EQ(v.getType(), VType::Null);
    EXPECT_EQ(v.size(), 0u);
    EXPECT_TRUE(v.empty());
    EXPECT_EQ(v.getValStr(), "");
    EXPECT_EQ(v.write(), "null");
    EXPECT_TRUE(NullUniValue.isNull());
    // Addresses are compared because a failed lookup hands out a reference to the one shared null,
    // not merely to some value that is null.
    EXPECT_EQ(&v["x"], &NullUniValue);
}

TEST(UniValueValue, Booleans)
{
    UniValue t(true), f(false);
    // A boolean is kept as text: "1" for true and the empty text for false.
    EXPECT_EQ(t.getValStr(), "1");
    EXPECT_TRUE(t.isTrue());
    EXPECT_FALSE(t.isFalse());
    EXPECT_TRUE(t.get_bool());
    EXPECT_EQ(f.getValStr(), "");
    EXPECT_TRUE(f.isFalse());
    EXPECT_FALSE(f.isTrue());
    EXPECT_FALSE(f.get_bool());
    // Anything but "1" is false, both when read and when written.
    const UniValue odd(VType::Bool, "true");
    EXPECT_TRUE(odd.isFalse());
    EXPECT_FALSE(odd.get_bool());
    EXPECT_EQ(odd.write(), "false");
    // Not-booleans are neither true nor false.
    EXPECT_FALSE(Num("1").isTrue());
    EXPECT_FALSE(UniValue().isFalse());
}

TEST(UniValueValue, SetNumStrTakesExactlyOneNumberToken)
{
    // The text is kept as given, without normalising: "1E+2" does not become "100", and the
    // thirty-digit integer keeps all its digits although no built-in integer type could hold it.
    for (const std::string ok : {"0", "-0", "12", "-12.25", "1.5e3", "1E+2", "1e-7", "0.0", "123456789012345678901234567890"}) {
        UniValue v;
        v.setNumStr(ok);
        EXPECT_TRUE(v.isNum()) << ok;
        EXPECT_EQ(v.getValStr(), ok);
    }
    // Text around the token is refused too, not just ignored: a number text
    // must not smuggle anything into the written document.
    for (const std::string bad : {"1abc", " 12", "1 ", "1,\"x\":1", "\t1", "1\n", "abc", "01", "-01", "1.", ".5", "-", "+1",
                                  "1e", "1e+", "", "0x10", "1.5.3", "inf", "nan", "\"1\""}) {
        // Starting from a string rather than a null lets the checks below show that a refusal
        // changes neither the kind nor the text.
        UniValue v("keep");
        ExpectRuntimeError([&] { v.setNumStr(bad); }, "The string '" + bad + "' is not a valid JSON number");
        EXPECT_TRUE(v.isStr()) << bad;
        EXPECT_EQ(v.getValStr(), "keep") << "unchanged after a refused text: " << bad;
    }
}

TEST(UniValueValue, IntegersFormatInPlainDecimal)
{
    // The rows sit at the edges where a wrong conversion would show. The largest uint64_t would
    // turn into -1 if it passed through int64_t, and the int8_t and unsigned char rows would come
    // out as single characters if they were formatted as char types.
    const std::vector<std::pair<UniValue, std::string>> cases{
        {UniValue(int64_t{0}), "0"},
        {UniValue(int64_t{-1}), "-1"},
        {UniValue(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
        {UniValue(std::numeric_limits<int64_t>::max()), "9223372036854775807"},
        {UniValue(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
        {UniValue(int8_t{-128}), "-128"},
        {UniValue(uint16_t{65535}), "65535"},
        {UniValue(-7), "-7"},
        {UniValue(4000000000u), "4000000000"},
        {UniValue(static_cast<unsigned char>(200)), "200"},
    };
    for (const auto& [v, text] : cases) {
        EXPECT_TRUE(v.isNum()) << text;
        EXPECT_EQ(v.getValStr(), text);
    }
    // Begins as a string, so setInt has to change the kind as well as the text.
    UniValue v("x");
    v.setInt(42);
    EXPECT_EQ(v.getValStr(), "42");
    v.setInt(uint32_t{7});
    EXPECT_EQ(v.getValStr(), "7");
}

TEST(UniValueValue, RealsFormatWithSixteenSignificantDigits)
{
    // The sixteen digits count both sides of the point: 100.0 / 3 gives 2 + 14 of them. 1e15 has
    // exactly sixteen digits and stays plain, while 1e16 needs seventeen and switches to an
    // exponent. At the small end 0.0001 is still plain and 0.00001 is not. Negative zero keeps its
    // sign.
    const std::vector<std::pair<double, std::string>> cases{
        {0.1, "0.1"},
        {1.0, "1"},
        {100.0 / 3, "33.33333333333334"},
        {1e15, "1000000000000000"},
        {1e16, "1e+16"},
        {0.00001, "1e-05"},
        {0.0001, "0.0001"},
        {-0.0, "-0"},
        {1e300, "1e+300"},
        {-2.5e-300, "-2.5e-300"},
        {123456789.123456789, "123456789.1234568"},
    };
    for (const auto& [d, text] : cases) {
        const UniValue v(d);
        EXPECT_TRUE(v.isNum()) << text;
        EXPECT_EQ(v.getValStr(), text);
    }
    // JSON has no spelling for infinities or NaN, so setFloat refuses them with the same message
    // as setNumStr, quoting the formatted text. The value stays null throughout.
    const double inf = std::numeric_limits<double>::infinity();
    UniValue v;
    ExpectRuntimeError([&] { v.setFloat(inf); }, "The string 'inf' is not a valid JSON number");
    ExpectRuntimeError([&] { v.setFloat(-inf); }, "The string '-inf' is not a valid JSON number");
    ExpectRuntimeError([&] { v.setFloat(std::numeric_limits<double>::quiet_NaN()); },
                       "The string 'nan' is not a valid JSON number");
    EXPECT_TRUE(v.isNull());
}

TEST(UniValueValue, ConstructorsPickTheKind)
{
    // The char array and pointer rows matter because a pointer converts to bool implicitly; they
    // would show a text being taken for a Bool holding "1".
    const std::string s = "text";
    std::string moved = "moved";
    const char array[] = "array";
    const char* pointer = "pointer";
    const std::vector<std::pair<UniValue, std::pair<VType, std::string>>> cases{
        {UniValue(), {VType::Null, ""}},
        {UniValue(s), {VType::String, "text"}},
        {UniValue(std::move(moved)), {VType::String, "moved"}},
        {UniValue(array), {VType::String, "array"}},
        {UniValue("lit"), {VType::String, "lit"}},
        {UniValue(pointer), {VType::String, "pointer"}},
        {UniValue(std::string_view{"view"}), {VType::String, "view"}},
        {UniValue(true), {VType::Bool, "1"}},
        {UniValue(2.5), {VType::Number, "2.5"}},
        {UniValue(2.5f), {VType::Number, "2.5"}},
        {UniValue(VType::Array), {VType::Array, ""}},
        {UniValue(VType::Object), {VType::Object, ""}},
        // The unchecked constructor keeps whatever text it is given.
        {UniValue(VType::Number, "1.50000000"), {VType::Number, "1.50000000"}},
        {UniValue(VType::Number, "not a number"), {VType::Number, "not a number"}},
    };
    for (const auto& [v, expected] : cases) {
        EXPECT_EQ(v.getType(), expected.first) << expected.second;
        EXPECT_EQ(v.getValStr(), expected.second);
        // Size counts members, so it is zero for scalars whatever the length of their text, and
        // for new containers.
        EXPECT_EQ(v.size(), 0u);
    }
}

TEST(UniValueValue, SettersLeaveNothingOfTheEarlierKind)
{
    // Starts with three members, so any keys or values that survive the switch to a string would
    // show in size().
    UniValue v = ObjectWithRepeatedKey();
    v.setStr("s");
    EXPECT_TRUE(v.isStr());
    EXPECT_EQ(v.size(), 0u);
    ExpectThrowMessage<UniValue::type_error>([&] { v.getKeys(); }, "JSON value of type string is not of expected type object");
    v.setArray();
    EXPECT_TRUE(v.isArray());
    EXPECT_EQ(v.getValStr(), "");
    // Gives the array an element, so that the zero size after setObject proves it was dropped and
    // not carried over into the object.
    v.push_back(1);
    v.setObject();
    EXPECT_TRUE(v.isObject());
    EXPECT_EQ(v.size(), 0u);
    // Leaves the text "1" behind for setNull to remove; without this step the empty text checked
    // below would prove nothing.
    v.setBool(true);
    v.setNull();
    EXPECT_TRUE(v.isNull());
    EXPECT_EQ(v.getValStr(), "");
    v = ObjectWithRepeatedKey();
    // clear goes back to null, not to an empty object.
    v.clear();
    EXPECT_TRUE(v.isNull());
    EXPECT_EQ(v.write(), "null");
}

TEST(UniValueValue, CopyIsDeepAndMoveEmptiesTheSource)
{
    UniValue inner(VType::Array);
    inner.push_back("x");
    UniValue outer(VType::Object);
    outer.pushKV("list", inner);

    // The copy owns its members: replacing "list" in it must not reach outer, which is written
    // again to check.
    UniValue copy = outer;
    copy.pushKV("list", "replaced");
    EXPECT_EQ(outer.write(), R"({"list":["x"]})");
    EXPECT_EQ(copy.write(), R"({"list":"replaced"})");

    UniValue taken = std::move(outer);
    EXPECT_EQ(taken.write(), R"({"list":["x"]})");
    // Reading a moved-from value is deliberate here. It stays a usable object with no members, and
    // keys and values are emptied together so that they keep matching.
    EXPECT_TRUE(outer.isObject()); // keeps its kind
    EXPECT_EQ(outer.size(), 0u);
    EXPECT_TRUE(outer.getKeys().empty());

    // Twenty-six characters are more than common standard libraries store inside the string
    // object, so the move passes on a heap buffer. The standard promises only a valid, unspecified
    // state for a moved-from std::string; this test asks for an empty one.
    UniValue str("abcdefghijklmnopqrstuvwxyz");
    const UniValue got = std::move(str);
    EXPECT_EQ(got.get_str(), "abcdefghijklmnopqrstuvwxyz");
    EXPECT_TRUE(str.isStr());
    EXPECT_EQ(str.getValStr(), "");
}

TEST(UniValueValue, BuildingObjectsAndRepeatedKeys)
{
    UniValue o(VType::Object);
    o.pushKVEnd("a", 1);
    o.pushKVEnd("a", 2);
    o.pushKV("a", 3); // replaces the first "a" in its place
    EXPECT_EQ(o.write(), R"({"a":3,"a":2})");
    o.pushKVEnd("a", 4);
    EXPECT_EQ(o.write(), R"({"a":3,"a":2,"a":4})");
    o.pushKV("b", "new"); // absent: appended
    EXPECT_EQ(o.write(), R"({"a":3,"a":2,"a":4,"b":"new"})");

    // Its "a" is already present three times in o, yet pushKVs adds a fourth at the end. Lookups
    // therefore still give 3, from the first "a", and not 5.
    UniValue extra(VType::Object);
    extra.pushKV("a", 5);
    extra.pushKV("c", true);
    o.pushKVs(extra); // appends, replaces nothing
    EXPECT_EQ(o.write(), R"({"a":3,"a":2,"a":4,"b":"new","a":5,"c":true})");
    EXPECT_EQ(o.getKeys(), (std::vector<std::string>{"a", "a", "a", "b", "a", "c"}));
    EXPECT_EQ(o["a"].getValStr(), "3");

    UniValue arr(VType::Array);
    arr.push_back(UniValue());
    // Each element of the vector becomes an element of the array; the vector is not nested as one
    // array, so the size goes from 1 to 4. An empty vector adds nothing.
    arr.push_backV({UniValue(1), UniValue("two"), UniValue(VType::Array)});
    EXPECT_EQ(arr.write(), R"([null,1,"two",[]])");
    arr.push_backV({});
    EXPECT_EQ(arr.size(), 4u);
}

TEST(UniValueValue, BuildingOnTheWrongKindThrowsTypeError)
{
    // The lambdas capture nothing, which lets them convert to plain function pointers; each one
    // builds its own temporary receiver, so the cases cannot affect one another.
    struct Case {
        const char* what;
        void (*op)();
        const char* message;
    };
    const std::vector<Case> cases{
        {"push_back on object", [] { UniValue(VType::Object).push_back(1); },
         "JSON value of type object is not of expected type array"},
        {"push_backV on null", [] { UniValue().push_backV({UniValue(1)}); },
         "JSON value of type null is not of expected type array"},
        {"pushKV on array", [] { UniValue(VType::Array).pushKV("k", 1); },
         "JSON value of type array is not of expected type object"},
        {"pushKVEnd on string", [] { UniValue("s").pushKVEnd("k", 1); },
         "JSON value of type string is not of expected type object"},
        {"pushKVs with array argument", [] { UniValue(VType::Object).pushKVs(UniValue(VType::Array)); },
         "JSON value of type array is not of expected type object"},
        {"pushKVs on number, receiver checked first", [] { UniValue(1).pushKVs(UniValue(VType::Array)); },
         "JSON value of type number is not of expected type object"},
        {"reserve on null", [] { UniValue().reserve(4); }, "JSON value of type null has no members"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ExpectThrowMessage<UniValue::type_error>(c.op, c.message);
    }
    // A failed build leaves the receiver as it was, and room made ahead changes nothing.
    UniValue o = ObjectWithRepeatedKey();
    // The argument is of the wrong kind here, not the receiver, so the members written out below
    // must be the original three.
    EXPECT_THROW(o.pushKVs(UniValue(3)), UniValue::type_error);
    // Asks for less room than the three members already take, which must not drop any of them.
    o.reserve(1);
    o.reserve(10);
    EXPECT_EQ(o.write(), R"({"a":1,"b":2,"a":3})");
}

TEST(UniValueValue, LookupsYieldNullUniValueWhenNothingMatches)
{
    UniValue arr(VType::Array);
    arr.push_back("first");
    arr.push_back("second");
    arr.push_back("third");
    const UniValue obj = ObjectWithRepeatedKey();
    const UniValue str("x");

    // A lookup of the wrong sort, such as a key on an array or an index on a string, gives null
    // instead of throwing. Reading differs in this from building, where the wrong kind throws
    // type_error.
    EXPECT_EQ(&arr["x"], &NullUniValue);
    EXPECT_EQ(&arr[5], &NullUniValue);
    // Index 3 is one past the last of three elements, the nearest index that must miss.
    EXPECT_EQ(&arr[3], &NullUniValue);
    EXPECT_EQ(arr[2].get_str(), "third");
    EXPECT_EQ(&str.find_value("x"), &NullUniValue);
    EXPECT_EQ(&str[0], &NullUniValue);
    EXPECT_EQ(&str["x"], &NullUniValue);
    EXPECT_EQ(&obj["missing"], &NullUniValue);
    EXPECT_EQ(&obj.find_value("missing"), &NullUniValue);
    EXPECT_EQ(&obj.find_value(""), &NullUniValue);

    // The first of repeated keys answers every lookup; index lookups see all members.
    EXPECT_EQ(obj["a"].get_int(), 1);
    EXPECT_EQ(obj.find_value("a").get_int(), 1);
    EXPECT_EQ(obj[0].get_int(), 1);
    EXPECT_EQ(obj[2].get_int(), 3);
    // Keys match by length and bytes.
    UniValue nul(VType::Object);
    // The length is passed explicitly because a constructor from a plain char pointer would stop
    // at the zero byte and make the key "k". If keys were compared as C strings, the second pushKV
    // would replace this member and both lookups would give 2.
    nul.pushKV(std::string("k\0x", 3), 1);
    nul.pushKV("k", 2);
    EXPECT_EQ(nul.find_value("k").get_int(), 2);
    EXPECT_EQ(nul.find_value(std::string_view("k\0x", 3)).get_int(), 1);
}

TEST(UniValueValue, GetObjMapKeepsTheFirstOfRepeatedKeys)
{
    // The stale entry shows that the map is replaced and not merged into: only "a" and "b" remain
    // afterwards.
    std::map<std::string, UniValue> kv{{"stale", UniValue(0)}};
    ObjectWithRepeatedKey().getObjMap(kv);
    ASSERT_EQ(kv.size(), 2u);
    // Agrees with find_value: a request cannot be checked by one member and run by another.
    EXPECT_EQ(kv.at("a").get_int(), 1);
    EXPECT_EQ(kv.at("b").get_int(), 2);

    // A value that is not an object leaves the map alone, so a caller can't tell from the map that
    // nothing was read. An empty object does clear it, as the end of this test shows.
    std::map<std::string, UniValue> untouched{{"keep", UniValue(0)}};
    UniValue(VType::Array).getObjMap(untouched);
    UniValue("s").getObjMap(untouched);
    ASSERT_EQ(untouched.size(), 1u);
    EXPECT_EQ(untouched.count("keep"), 1u);

    UniValue(VType::Object).getObjMap(untouched);
    EXPECT_TRUE(untouched.empty());
}

TEST(UniValueValue, TypedAccessorsCheckTheKind)
{
    const UniValue obj = ObjectWithRepeatedKey();
    UniValue arr(VType::Array);
    arr.push_back(1);
    // Comparing addresses shows that these accessors return the value itself and not a copy.
    EXPECT_EQ(&obj.get_obj(), &obj);
    EXPECT_EQ(&arr.get_array(), &arr);
    EXPECT_EQ(obj.getValues().size(), 3u);
    EXPECT_EQ(arr.getValues().size(), 1u);
    EXPECT_EQ(UniValue("s").get_str(), "s");

    // An empty message marks the case that must not throw. The messages name the actual kind first
    // and the expected one second.
    struct Case {
        void (*op)();
        const char* message;
    };
    const std::vector<Case> cases{
        {[] { UniValue(1).get_str(); }, "JSON value of type number is not of expected type string"},
        {[] { UniValue().get_str(); }, "JSON value of type null is not of expected type string"},
        {[] { UniValue("1").get_int(); }, "JSON value of type string is not of expected type number"},
        {[] { UniValue(true).get_real(); }, "JSON value of type bool is not of expected type number"},
        {[] { UniValue(1).get_bool(); }, "JSON value of type number is not of expected type bool"},
        {[] { UniValue(VType::Array).get_obj(); }, "JSON value of type array is not of expected type object"},
        {[] { UniValue(VType::Object).get_array(); }, "JSON value of type object is not of expected type array"},
        {[] { UniValue(VType::Array).getKeys(); }, "JSON value of type array is not of expected type object"},
        {[] { UniValue(VType::Object).getInt<uint64_t>(); }, "JSON value of type object is not of expected type number"},
        {[] { UniValue().checkType(VType::Null); }, ""},
    };
    for (const auto& c : cases) {
        if (*c.message == '\0') {
            EXPECT_NO_THROW(c.op());
        } else {
            ExpectThrowMessage<UniValue::type_error>(c.op, c.message);
        }
    }
    // type_error is a runtime_error to callers that catch those.
    EXPECT_THROW(UniValue().get_str(), std::runtime_error);

    // Two kinds would be acceptable to getValues, so its message names both, and the exception is
    // a plain runtime_error rather than the type_error of the accessors above.
    for (const UniValue& scalar : {UniValue(), UniValue(1), UniValue("s"), UniValue(false)}) {
        ExpectRuntimeError([&] { scalar.getValues(); }, "JSON value is not an object or array as expected");
    }
}

TEST(UniValueValue, GetRealConvertsWholeTextsOnly)
{
    // Takes more than the JSON grammar does: "00012", "1.", ".5" and "+1" convert here although
    // setNumStr refuses texts of these forms. 1e-310 lies below the normal range of a double but
    // is still representable as a subnormal, so it is accepted.
    const std::vector<std::pair<std::string, double>> ok{
        {"1.5", 1.5},      {"0", 0.0},        {"1E+2", 100.0},   {"1e-7", 1e-7},  {"-12.25", -12.25},
        {"1e308", 1e308},  {"1e-310", 1e-310}, {"00012", 12.0},  {"1.", 1.0},     {".5", 0.5},
        {"+1", 1.0},       {"0.12345678", 0.12345678},
    };
    for (const auto& [text, d] : ok) EXPECT_EQ(Num(text).get_real(), d) << text;
    const double negzero = Num("-0").get_real();
    EXPECT_EQ(negzero, 0.0);
    // Negative zero compares equal to 0.0, so only the sign bit can show that the minus survived.
    EXPECT_TRUE(std::signbit(negzero));

    // Results that would overflow to infinity or vanish to zero are refused. 2e-324 is less than
    // half the smallest subnormal, about 4.9e-324, so it would round to zero. The last text has an
    // explicit length of 2 so that its zero byte counts as trailing text. Malformed texts get the
    // same message as those out of range.
    for (const std::string& bad : std::vector<std::string>{"1e400", "-1e400", "1e-400", "2e-324", "0x10", " 1", "1 ", "\t1", "1\r", "", "inf", "-inf",
                                  "nan", "infinity", "1e", "1e+", "1.5x", "-", "+", "+-1", "--1", std::string("1\0", 2)}) {
        ExpectRuntimeError([&] { Num(bad).get_real(); }, "JSON double out of range");
    }
}

TEST(UniValueValue, GetIntConvertsWholeTextsInRange)
{
    EXPECT_EQ(Num("007").get_int(), 7);
    EXPECT_EQ(Num("-2147483648").get_int(), std::numeric_limits<int>::min());
    EXPECT_EQ(Num("2147483647").get_int(), std::numeric_limits<int>::max());
    // Signed types accept "-0" as zero; the refused cases below show that an unsigned type does
    // not take the minus sign even then.
    EXPECT_EQ(Num("-0").get_int(), 0);
    EXPECT_EQ(Num("-9223372036854775808").getInt<int64_t>(), std::numeric_limits<int64_t>::min());
    EXPECT_EQ(Num("4294967295").getInt<uint32_t>(), std::numeric_limits<uint32_t>::max());
    EXPECT_EQ(Num("65535").getInt<uint16_t>(), 65535);
    EXPECT_EQ(Num("18446744073709551615").getInt<uint64_t>(), std::numeric_limits<uint64_t>::max());

    struct Case {
        std::string text;
        int (*as)(const UniValue&);
    };
    // The casts to int only give all the accessors one signature for the table. Their results are
    // never looked at, since every call is expected to throw before returning.
    const auto as_int = [](const UniValue& v) { return v.get_int(); };
    const auto as_u32 = [](const UniValue& v) { return static_cast<int>(v.getInt<uint32_t>()); };
    const auto as_u16 = [](const UniValue& v) { return static_cast<int>(v.getInt<uint16_t>()); };
    const auto as_i64 = [](const UniValue& v) { return static_cast<int>(v.getInt<int64_t>()); };
    const auto as_u64 = [](const UniValue& v) { return static_cast<int>(v.getInt<uint64_t>()); };
    // Several rows are exactly one past a limit, such as 65536 for uint16_t, and must not wrap
    // around to 0. "1.0" and "1e3" have whole values but are not integer texts, and "+1" is
    // refused although get_real takes it.
    const std::vector<Case> bad{
        {"2147483648", as_int}, {"-2147483649", as_int}, {"1.0", as_int},  {"1e3", as_int},
        {"+1", as_int},         {"", as_int},            {" 1", as_int},   {"1 ", as_int},
        {"0x10", as_int},       {"-", as_int},           {"-0", as_u32},   {"4294967296", as_u32},
        {"-1", as_u64},         {"65536", as_u16},       {"9223372036854775808", as_i64},
        {"18446744073709551616", as_u64},
    };
    for (const auto& c : bad) {
        ExpectRuntimeError([&] { c.as(Num(c.text)); }, "JSON integer out of range");
    }
}

TEST(UniValueValue, TypeNames)
{
    const std::vector<std::pair<VType, std::string>> names{
        {VType::Null, "null"},     {VType::Object, "object"}, {VType::Array, "array"},
        {VType::String, "string"}, {VType::Number, "number"}, {VType::Bool, "bool"},
    };
    for (const auto& [t, name] : names) EXPECT_EQ(uvTypeName(t), name);
    // A value outside the named kinds gives a null pointer rather than a placeholder text, so a
    // caller with an unchecked kind has to test the result before using it as a string.
    EXPECT_EQ(uvTypeName(static_cast<VType>(6)), nullptr);
    EXPECT_EQ(uvTypeName(static_cast<VType>(-1)), nullptr);
}
