/*
 * Pins the byte encoding of the serialization layer and its behaviour on bad input. The usual
 * check writes a value to a DataStream, compares the hex and reads the value back; malformed input
 * goes through ErrorOf, which turns a thrown stream error into text that a table can list beside
 * the expected value. Small local structs exercise the field macros, formatters and stream
 * parameters, and RecordingReader takes the stream's place where the size of a read request
 * matters. The hex strings are the contract: a change that alters one of them changes the
 * encoding.
 */
#include <serialize.h>
#include <streams.h>
#include <uint256.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

std::vector<std::byte> FromHex(std::string_view hex) { return ParseHex<std::byte>(hex); }

/** Writes v, checks the bytes and the computed size, reads it back and checks nothing is left. */
template <typename T>
void ExpectRoundTrip(const T& v, std::string_view hex)
{
    DataStream ss;
    ss << v;
    EXPECT_EQ(HexStr(ss), hex);
    // Two hex digits stand for one byte. The size is computed without looking at ss, so it can
    // disagree with what was written.
    EXPECT_EQ(GetSerializeSize(v), hex.size() / 2) << hex;
    T got{};
    ss >> got;
    EXPECT_EQ(got, v) << hex;
    EXPECT_TRUE(ss.empty()) << hex;
}

/** The text of the StreamError that fn throws, or "no error". */
std::string ErrorOf(const std::function<void()>& fn)
{
    // Other exception types are not caught here and reach the calling test. The type check is
    // non-fatal, so the text is still returned for comparison.
    try {
        fn();
    } catch (const std::ios_base::failure& e) {
        // One type for all decoding errors, and its text is exact.
        EXPECT_NE(dynamic_cast<const StreamError*>(&e), nullptr);
        return e.what();
    }
    return "no error";
}

struct Shared {
    int32_t x{0};
    std::string s;
    Shared() = default;
    Shared(int32_t x_in, std::string s_in) : x{x_in}, s{std::move(s_in)} {}
    // Builds the object straight from a stream, which suits a const object that cannot be filled
    // in later. It has to read x and s in the order in which SERIALIZE_METHODS lists them.
    template <typename Stream>
    Shared(deserialize_type, Stream& st)
    {
        st >> x >> s;
    }
    SERIALIZE_METHODS(Shared, obj) { READWRITE(obj.x, obj.s); }
    friend bool operator==(const Shared&, const Shared&) = default;
};

TEST(SerializeTest, BasicTypesRoundTripInLittleEndian)
{
    ExpectRoundTrip<int8_t>(-1, "ff");
    ExpectRoundTrip<uint8_t>(200, "c8");
    ExpectRoundTrip<char>('a', "61");
    ExpectRoundTrip<std::byte>(std::byte{0x7f}, "7f");
    ExpectRoundTrip<int16_t>(-2, "feff");
    ExpectRoundTrip<uint16_t>(0x1234, "3412");
    // The lowest byte comes first, so 0x80000000 ends in 80.
    ExpectRoundTrip<int32_t>(std::numeric_limits<int32_t>::min(), "00000080");
    ExpectRoundTrip<uint32_t>(0x12345678, "78563412");
    ExpectRoundTrip<int64_t>(-2, "feffffffffffffff");
    ExpectRoundTrip<uint64_t>(0x0102030405060708, "0807060504030201");
    ExpectRoundTrip<bool>(true, "01");
    ExpectRoundTrip<bool>(false, "00");
    ExpectRoundTrip(std::array<unsigned char, 3>{1, 2, 3}, "010203");
    ExpectRoundTrip(uint256{1}, "0100000000000000000000000000000000000000000000000000000000000000");
    ExpectRoundTrip(std::string{"abc"}, "03616263");
    ExpectRoundTrip(std::string{}, "00");
    ExpectRoundTrip(std::vector<unsigned char>{1, 2}, "020102");
    ExpectRoundTrip(std::vector<char>{'x'}, "0178");
    // A vector starts with its element count: 02, then 0100 for 1 and 0302 for 0x203.
    ExpectRoundTrip(std::vector<uint16_t>{1, 0x203}, "0201000302");
    ExpectRoundTrip(std::vector<std::string>{"a", ""}, "02016100");
    // Each bool takes a whole byte after the count; nothing is packed into bits.
    ExpectRoundTrip(std::vector<bool>{true, false, true}, "03010001");
    ExpectRoundTrip(std::pair<int32_t, std::string>{7, "z"}, "07000000017a");
    // The map is written in key order, not in the order of the initializer: count 02, then 01 "a",
    // then 02 "b".
    ExpectRoundTrip(std::map<uint8_t, std::string>{{2, "b"}, {1, "a"}}, "02010161020162");
    ExpectRoundTrip(Shared{5, "q"}, "050000000171");

    // Raw byte arrays and spans carry no length.
    DataStream ss;
    const unsigned char raw[2] = {0xaa, 0xbb};
    ss << raw << Span<const unsigned char>{raw};
    EXPECT_EQ(HexStr(ss), "aabbaabb");
    unsigned char back[4];
    // The array's own size, four, decides how much is read, since the stream holds no count.
    ss >> back;
    EXPECT_EQ(HexStr(back), "aabbaabb");

    // A shared immutable object is written as the object and read as a new one.
    auto p = std::make_shared<const Shared>(9, "obj");
    ss << p;
    EXPECT_EQ(HexStr(ss), "09000000036f626a");
    std::shared_ptr<const Shared> q = std::make_shared<const Shared>(1, "old");
    // The pointers are compared below as well as the objects: q must hold equal content at a
    // different address, with "old" gone.
    ss >> q;
    EXPECT_EQ(*q, *p);
    EXPECT_NE(q, p);
}

TEST(SerializeTest, BoolReadsAnyNonZeroByteAsTrue)
{
    DataStream ss{FromHex("0200ff")};
    // Each variable starts as the opposite of what it should become, so a read that left it
    // untouched would fail.
    bool a = false, b = true, c = false;
    ss >> a >> b >> c;
    EXPECT_TRUE(a);
    EXPECT_FALSE(b);
    EXPECT_TRUE(c);
}

TEST(SerializeTest, CompactSizeAtEachBoundary)
{
    struct Case {
        uint64_t value;
        std::string hex;
    };
    // Values up to 252 are their own single byte. Above that a marker tells the width that
    // follows: fd for two bytes, fe for four, ff for eight, lowest byte first. So 253 is fd fd00
    // and 65536 is fe 00000100.
    const Case cases[] = {
        {0, "00"},
        {252, "fc"},
        {253, "fdfd00"},
        {65535, "fdffff"},
        {65536, "fe00000100"},
        {MAX_SIZE, "fe00000002"},
        {4294967295, "feffffffff"},
        {4294967296, "ff0000000001000000"},
        {std::numeric_limits<uint64_t>::max(), "ffffffffffffffffff"},
    };
    for (const auto& c : cases) {
        DataStream ss;
        AppendCompactSize(ss, c.value);
        EXPECT_EQ(HexStr(ss), c.hex);
        EXPECT_EQ(GetSizeOfCompactSize(c.value), c.hex.size() / 2);
        // Counts the bytes without storing them, so the stream writer is checked against the same
        // length as AppendCompactSize.
        SizeComputer sc;
        WriteCompactSize(sc, c.value);
        EXPECT_EQ(sc.size(), c.hex.size() / 2);
        // The range check is off because the table goes beyond MAX_SIZE, up to the largest
        // uint64_t.
        EXPECT_EQ(ReadCompactSize(ss, /*range_check=*/false), c.value);
        EXPECT_TRUE(ss.empty());
    }
}

TEST(SerializeTest, CompactSizeRefusesNonCanonicalAndOversizeForms)
{
    struct Case {
        std::string hex;
        bool range_check;
        std::string error; // empty: the value is read
        uint64_t value;
    };
    const std::string non_canonical = "non-canonical ReadCompactSize()";
    const std::string too_large = "ReadCompactSize(): size too large";
    // A value must use its shortest form, whatever range_check says: fdfc00 holds 252, which fits
    // one byte, and feffff0000 holds 65535, which fits the fd form. The flag matters only above
    // 33554432: that value passes, and 33554433 passes only with the check off. The last three
    // inputs stop before the marker or inside the number.
    const Case cases[] = {
        {"fdfc00", true, non_canonical, 0},
        {"fdfc00", false, non_canonical, 0},
        {"fdfd00", true, "", 253},
        {"feffff0000", true, non_canonical, 0},
        {"fe00000100", true, "", 65536},
        {"ffffffffff00000000", true, non_canonical, 0},
        {"ffffffffff00000000", false, non_canonical, 0},
        {"fe00000002", true, "", 33554432},
        {"fe01000002", true, too_large, 0},
        {"fe01000002", false, "", 33554433},
        {"ff0000000001000000", true, too_large, 0},
        {"ff0000000001000000", false, "", 4294967296},
        {"", true, "DataStream::read(): end of data", 0},
        {"fd00", true, "DataStream::read(): end of data", 0},
        {"fe000001", true, "DataStream::read(): end of data", 0},
    };
    for (const auto& c : cases) {
        DataStream ss{FromHex(c.hex)};
        uint64_t got = 0;
        const std::string err = ErrorOf([&] { got = ReadCompactSize(ss, c.range_check); });
        if (c.error.empty()) {
            EXPECT_EQ(err, "no error") << c.hex;
            EXPECT_EQ(got, c.value) << c.hex;
        } else {
            EXPECT_EQ(err, c.error) << c.hex;
        }
    }
}

TEST(SerializeTest, VarIntEncodingsAndLimits)
{
    // Seven bits a byte, highest group first, with the top bit set on all but the last byte. One
    // is added after each continued byte, so no value has two encodings: 8000 is (0 + 1) * 128 + 0
    // = 128, and 8100 is (1 + 1) * 128 + 0 = 256.
    const std::pair<uint64_t, std::string> encodings[] = {
        {0, "00"}, {127, "7f"}, {128, "8000"}, {255, "807f"}, {256, "8100"}, {16383, "fe7f"},
        {16384, "ff00"}, {16511, "ff7f"}, {16512, "808000"}, {65535, "82fe7f"}, {4294967295, "8efefefe7f"},
        {std::numeric_limits<uint64_t>::max(), "80fefefefefefefefe7f"},
    };
    for (const auto& [value, hex] : encodings) {
        DataStream ss;
        ss << VARINT(value);
        EXPECT_EQ(HexStr(ss), hex);
        uint64_t back = 0;
        ss >> VARINT(back);
        EXPECT_EQ(back, value);
        EXPECT_EQ(GetSerializeSize(VARINT(value)), hex.size() / 2);
    }

    const std::string too_large = "ReadVarInt(): size too large";
    struct Case {
        std::string hex;
        std::function<uint64_t(DataStream&)> read;
        std::string error;
        uint64_t value;
    };
    // The result is widened to uint64_t so that one table can hold all three readers; the limit
    // under test is that of the type given to ReadVarInt.
    const auto signed32 = [](DataStream& s) { return uint64_t(ReadVarInt<DataStream, VarIntMode::NONNEGATIVE_SIGNED, int32_t>(s)); };
    const auto unsigned32 = [](DataStream& s) { return uint64_t(ReadVarInt<DataStream, VarIntMode::DEFAULT, uint32_t>(s)); };
    const auto unsigned64 = [](DataStream& s) { return ReadVarInt<DataStream, VarIntMode::DEFAULT, uint64_t>(s); };
    // The pairs sit on either side of a type's maximum. Moving from 86fefefe7f to 86fefeff00 adds
    // one, taking 2147483647 to 2147483648, which int32_t cannot hold. The lone 80 promises
    // another byte that never comes.
    const Case cases[] = {
        {"8080808000", signed32, "", 270549120},
        {"808080808000", signed32, too_large, 0},
        {"86fefefe7f", signed32, "", 2147483647},
        {"86fefeff00", signed32, too_large, 0},
        {"8efefefe7f", unsigned32, "", 4294967295},
        {"8efefeff00", unsigned32, too_large, 0},
        {"80fefefefefefefefe7f", unsigned64, "", std::numeric_limits<uint64_t>::max()},
        {"80fefefefefefefeff00", unsigned64, too_large, 0},
        {"80", unsigned32, "DataStream::read(): end of data", 0},
    };
    for (const auto& c : cases) {
        DataStream ss{FromHex(c.hex)};
        uint64_t got = 0;
        const std::string err = ErrorOf([&] { got = c.read(ss); });
        EXPECT_EQ(err, c.error.empty() ? "no error" : c.error) << c.hex;
        if (c.error.empty()) {
            EXPECT_EQ(got, c.value) << c.hex;
        }
    }

    // Needs more than 32 bits, so it takes the signed mode past what the int32_t rows above can
    // reach.
    int64_t nonneg = 1234567890123;
    DataStream ss;
    ss << VARINT_MODE(nonneg, VarIntMode::NONNEGATIVE_SIGNED);
    int64_t back = 0;
    ss >> VARINT_MODE(back, VarIntMode::NONNEGATIVE_SIGNED);
    EXPECT_EQ(back, nonneg);
}

/** Reads like a SpanReader and records the size of every read request. */
class RecordingReader
{
public:
    // data is a view, so the buffer behind it must outlive the reader.
    explicit RecordingReader(Span<const std::byte> data) : m_reader{data} {}
    void read(Span<std::byte> dst)
    {
        // Recorded before the read, so that a request that throws is listed too; the container
        // test depends on seeing that last one.
        requests.push_back(dst.size());
        m_reader.read(dst);
    }
    std::vector<std::size_t> requests;

private:
    SpanReader m_reader;
};

TEST(SerializeTest, ContainerReadsReserveLittleAheadOfTheData)
{
    // 33,554,432 bytes announced, 10 present: the first chunk asked for is 5,000,000 bytes.
    std::vector<std::byte> input = FromHex("fe00000002");
    input.resize(input.size() + 10, std::byte{7});
    RecordingReader reader{input};
    std::vector<unsigned char> bytes;
    EXPECT_EQ(ErrorOf([&] { Unserialize(reader, bytes); }), "SpanReader::read(): end of data");
    ASSERT_EQ(reader.requests.size(), 3u); // marker, length, first chunk
    EXPECT_EQ(reader.requests[2], MAX_VECTOR_ALLOCATE);
    // The announced length must not drive the allocation: a few bytes of input would otherwise
    // reserve 32 MiB.
    EXPECT_LE(bytes.capacity(), MAX_VECTOR_ALLOCATE);

    // One million 32-byte hashes announced, two present: one step of 156,250 elements reserved.
    DataStream ss;
    WriteCompactSize(ss, 1000000);
    ss << uint256{1} << uint256{2};
    // A failed read is not rolled back. The size afterwards counts the elements created, not those
    // completely read, so the content is of no use to a caller that catches the error.
    std::vector<uint256> hashes;
    EXPECT_EQ(ErrorOf([&] { ss >> hashes; }), "DataStream::read(): end of data");
    EXPECT_EQ(hashes.capacity(), MAX_VECTOR_ALLOCATE / sizeof(uint256));
    EXPECT_EQ(hashes.size(), 3u); // two read, the third left half-filled

    // A byte vector longer than one chunk still reads in full.
    std::vector<unsigned char> big(MAX_VECTOR_ALLOCATE + 3, 0x5a);
    DataStream bs;
    bs << big;
    // Starts non-empty to show that reading replaces the content instead of appending to it. The
    // three bytes beyond MAX_VECTOR_ALLOCATE force a second step.
    std::vector<unsigned char> back{1, 2, 3};
    bs >> back;
    EXPECT_EQ(back, big);

    // A longer string read into a shorter one leaves no earlier content.
    DataStream strs;
    strs << std::string{"ab"};
    std::string s = "previous content";
    strs >> s;
    EXPECT_EQ(s, "ab");
}

TEST(SerializeTest, MapKeepsTheFirstOfEqualKeys)
{
    DataStream ss;
    // The count covers entries, not distinct keys: three are read and two remain.
    WriteCompactSize(ss, 3);
    ss << uint8_t{1} << std::string{"first"} << uint8_t{2} << std::string{"b"} << uint8_t{1} << std::string{"second"};
    // Key 9 is not in the stream and must be gone afterwards, so the read has to clear the map
    // first.
    std::map<uint8_t, std::string> m{{9, "stale"}};
    ss >> m;
    EXPECT_EQ(m, (std::map<uint8_t, std::string>{{1, "first"}, {2, "b"}}));
}

// Gives each member a different formatter. The member type may be wider than its encoding, as with
// port, a uint64_t written in two bytes, so the formatter has to check the range.
struct Fields {
    uint16_t small{0};
    uint64_t port{0};
    uint64_t shortid{0};
    std::string name;
    std::vector<uint32_t> list;
    SERIALIZE_METHODS(Fields, obj)
    {
        READWRITE(Using<CompactSizeFormatter<true>>(obj.small), Using<BigEndianFormatter<2>>(obj.port),
                  Using<CustomUintFormatter<6>>(obj.shortid), LIMITED_STRING(obj.name, 4),
                  Using<VectorFormatter<VarIntFormatter<VarIntMode::DEFAULT>>>(obj.list));
    }
    friend bool operator==(const Fields&, const Fields&) = default;
};

TEST(SerializeTest, FormattersEncodeAndCheckTheirFields)
{
    const Fields f{300, 8343, 0x010203040506, "abcd", {1, 300}};
    DataStream ss;
    ss << f;
    // The literals are split by part: 300 as a CompactSize, 8343 (0x2097) with the high byte
    // first, six bytes with the low byte first, length and text, then the list as a count and two
    // VarInts. 812c is (1 + 1) * 128 + 44 = 300.
    EXPECT_EQ(HexStr(ss), "fd2c01" "2097" "060504030201" "0461626364" "02" "01" "812c");
    EXPECT_EQ(GetSerializeSize(f), ss.size());
    Fields back;
    ss >> back;
    EXPECT_EQ(back, f);

    struct Case {
        const char* name;
        std::function<void()> run;
        std::string error;
    };
    const Case cases[] = {
        {"16-bit CompactSize field holding 65536",
         [] {
             // A valid CompactSize in its shortest form, so the refusal can come only from the
             // 16-bit target.
             DataStream s{FromHex("fe00000100")};
             uint16_t v;
             s >> COMPACTSIZE(v);
         },
         "CompactSize exceeds limit of type"},
        {"limited string one past its limit, bytes never read",
         [] {
             DataStream s;
             // Only the length is written. Getting the limit error and not "end of data" shows
             // that the length is checked before any content is read.
             WriteCompactSize(s, 257);
             std::string v;
             s >> LIMITED_STRING(v, 256);
         },
         "String length limit exceeded"},
        {"limited string at its limit but truncated",
         [] {
             DataStream s;
             // 256 is still allowed, so this read passes the limit check and fails on the missing
             // content instead.
             WriteCompactSize(s, 256);
             std::string v;
             s >> LIMITED_STRING(v, 256);
         },
         "DataStream::read(): end of data"},
        {"6-byte value out of range on writing",
         [] {
             DataStream s;
             // Six bytes hold at most 2^48 - 1, so this is the first value that does not fit.
             uint64_t v = uint64_t{1} << 48;
             s << Using<CustomUintFormatter<6>>(v);
         },
         "CustomUintFormatter value out of range"},
        {"2-byte value out of range on sizing",
         [] {
             uint32_t v = 65536;
             // Sizing runs the formatter too, so a value that cannot be written cannot be sized
             // either.
             GetSerializeSize(Using<BigEndianFormatter<2>>(v));
         },
         "CustomUintFormatter value out of range"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ErrorOf(c.run), c.error) << c.name;
    }
}

// The writer appends a fixed "w" and the reader stores that string in note, so the writer's own
// note is ignored and version never enters the stream. Both directions must cover the same bytes,
// or whatever follows would be read from the wrong place.
struct Versioned {
    int version{0};
    uint32_t value{0};
    std::string note;
    SERIALIZE_METHODS(Versioned, obj)
    {
        READWRITE(obj.value);
        // Extra data only in one direction.
        SER_WRITE(obj, s << std::string{"w"});
        SER_READ(obj, s >> obj.note);
    }
};

// Has the same content as InnerParams, since lookup goes by type. SER_PARAMS_OPFUNC lets an object
// be called on a value to bind itself to it, as outer(pd) does below.
struct OuterParams {
    int tag;
    SER_PARAMS_OPFUNC
};
struct InnerParams {
    int tag;
};

// Writes the tags it finds in the stream's parameters, not its own members, so the bytes show
// which parameters were reached.
struct ParamDependent {
    int32_t seen_outer{0};
    int32_t seen_inner{0};
    template <typename Stream>
    void Serialize(Stream& s) const
    {
        s << int32_t(s.template GetParams<OuterParams>().tag) << int32_t(s.template GetParams<InnerParams>().tag);
    }
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        s >> seen_outer >> seen_inner;
        // Mixes in the tag present while reading, to tell it from the one stored while writing: 1
        // stored plus 1000 * 1 gives 1001.
        seen_outer += 1000 * s.template GetParams<OuterParams>().tag;
    }
};

TEST(SerializeTest, OneDirectionCodeAndParameterLookup)
{
    DataStream ss;
    ss << Versioned{0, 7, ""};
    // 07000000 is the value, 01 77 the length and text of "w".
    EXPECT_EQ(HexStr(ss), "070000000177");
    Versioned v;
    ss >> v;
    EXPECT_EQ(v.value, 7u);
    EXPECT_EQ(v.note, "w");

    // Nested adaptors: each answers for its own parameter type and asks the stream it wraps otherwise.
    const InnerParams inner{2};
    const OuterParams outer{1};
    DataStream base;
    ParamsStream inner_stream{base, inner};
    ParamsStream outer_stream{inner_stream, outer};
    // The outer tag comes from outer_stream itself, and the request for InnerParams is passed down
    // to inner_stream. The bytes end up in base.
    outer_stream << ParamDependent{};
    EXPECT_EQ(HexStr(base), "0100000002000000");
    const ParamDependent pd;
    auto bound = outer(pd);
    // No stream is at hand to carry parameters when sizing, so both sets come from wrappers, one
    // around the other. Two int32_t make eight bytes.
    EXPECT_EQ(GetSerializeSize(ParamsWrapper{inner, bound}), 8u);

    // A bound value wraps the stream by itself.
    ParamDependent read_back;
    // base still holds the eight bytes written above, and this read uses them up.
    ParamsStream{base, inner} >> outer(read_back);
    EXPECT_EQ(read_back.seen_outer, 1001);
    EXPECT_EQ(read_back.seen_inner, 2);
    EXPECT_TRUE(base.empty());
}

} // namespace
