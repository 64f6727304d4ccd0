#include <streams.h>
#include <test/util/tempdir.h>
#include <util/strencodings.h>

#include <test/util/thrown_text.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

std::vector<std::byte> Bytes(std::initializer_list<int> values)
{
    std::vector<std::byte> out;
    for (int v : values) out.push_back(std::byte(v));
    return out;
}

std::vector<std::byte> Sequence(std::size_t n, int start = 0)
{
    std::vector<std::byte> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = std::byte(static_cast<unsigned char>(start + i * 7 + i / 256));
    return out;
}


TEST(DataStreamTest, ReadsTheUnreadPartAndEmptiesWhenDone)
{
    DataStream ss{Bytes({1, 2, 3, 4})};
    std::vector<std::byte> five(5);
    EXPECT_EQ(ThrownText<std::ios_base::failure>([&] { ss.read(five); }), "DataStream::read(): end of data");
    EXPECT_EQ(ss.size(), 4u);
    EXPECT_EQ(ThrownText<std::ios_base::failure>([&] { ss.ignore(5); }), "DataStream::ignore(): end of data");
    EXPECT_EQ(ss.size(), 4u);

    std::vector<std::byte> none;
    ss.read(none);
    std::byte first[1];
    ss.read(first);
    EXPECT_EQ(first[0], std::byte{1});
    EXPECT_EQ(ss.size(), 3u);
    EXPECT_EQ(ss[0], std::byte{2});
    EXPECT_EQ(ss.str(), std::string("\x02\x03\x04"));
    ss.ignore(1);
    std::byte rest[2];
    ss.read(rest);
    EXPECT_TRUE(ss.empty());
    EXPECT_EQ(ss.begin(), ss.end());

    // Writing after a full read starts again at the front of the buffer.
    ss << uint8_t{9};
    EXPECT_EQ(ss.size(), 1u);
    EXPECT_EQ(ss.data()[0], std::byte{9});
    ss.clear();
    EXPECT_TRUE(ss.empty());
}

TEST(DataStreamTest, XorCoversOnlyTheUnreadBytesFromKeyByteZero)
{
    DataStream ss{Bytes({0x10, 0x20, 0x30, 0x40, 0x50})};
    ss.ignore(2);
    ss.Xor({std::byte{0x01}, std::byte{0x02}});
    EXPECT_EQ(HexStr(ss), "314251");
    ss.Xor({});
    EXPECT_EQ(HexStr(ss), "314251");
}

TEST(XorTest, EveryByteTakesTheKeyByteOfItsOffset)
{
    // Keys of the word-wise length and others, from every starting offset, over lengths
    // around the word size.
    for (const auto& key : {Sequence(8, 0x5a), Sequence(3, 0x11), Sequence(16, 0x99)}) {
        for (std::size_t offset = 0; offset < 2 * key.size(); ++offset) {
            for (std::size_t len : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 40u}) {
                std::vector<std::byte> data{Sequence(len, 3)};
                util::Xor(data, key, offset);
                const std::vector<std::byte> plain{Sequence(len, 3)};
                for (std::size_t i = 0; i < len; ++i) {
                    ASSERT_EQ(data[i], plain[i] ^ key[(offset + i) % key.size()]) << key.size() << " " << offset << " " << len << " " << i;
                }
            }
        }
    }
}

TEST(SpanReaderTest, ReadsFromTheFrontAndRefusesPastTheEnd)
{
    const auto data = Bytes({1, 2, 3});
    SpanReader reader{data};
    std::vector<std::byte> none;
    reader.read(none);
    std::vector<std::byte> four(4);
    EXPECT_EQ(ThrownText<std::ios_base::failure>([&] { reader.read(four); }), "SpanReader::read(): end of data");
    EXPECT_EQ(reader.size(), 3u);
    uint16_t v;
    reader >> v;
    EXPECT_EQ(v, 0x0201);
    EXPECT_EQ(reader.size(), 1u);
}

TEST(ByteVectorWriterTest, OverwritesThenAppends)
{
    std::vector<unsigned char> vch{0, 1, 2, 3, 4};
    ByteVectorWriter writer{vch, 3};
    writer << uint8_t{0xa} << uint8_t{0xb} << uint8_t{0xc} << uint8_t{0xd};
    EXPECT_EQ(vch, (std::vector<unsigned char>{0, 1, 2, 0xa, 0xb, 0xc, 0xd}));
    writer << uint8_t{0xe};
    EXPECT_EQ(vch.size(), 8u);
    EXPECT_EQ(vch.back(), 0xe);
}

TEST(BitStreamTest, BitsMostSignificantFirst)
{
    DataStream ss;
    {
        BitStreamWriter<DataStream> w{ss};
        w.Write(0b101, 3);
        w.Flush();
    }
    EXPECT_EQ(HexStr(ss), "a0");

    ss.clear();
    const std::pair<uint64_t, int> fields[] = {{1, 1}, {0, 2}, {0x1f, 5}, {0x123, 12}, {0, 0}, {0xdeadbeefcafef00d, 64}, {5, 3}};
    BitStreamWriter<DataStream> writer{ss};
    for (const auto& [value, bits] : fields) writer.Write(value, bits);
    writer.Flush();
    EXPECT_EQ(ss.size(), 11u); // 87 bits
    BitStreamReader<DataStream> reader{ss};
    for (const auto& [value, bits] : fields) EXPECT_EQ(reader.Read(bits), value) << bits;
    EXPECT_EQ(reader.Read(1), 0u); // the zero padding of the last byte

    try {
        reader.Read(65);
        ADD_FAILURE() << "65 bits were read";
    } catch (const std::out_of_range& e) {
        EXPECT_EQ(std::string{e.what()}, "nbits must be between 0 and 64");
    }
    EXPECT_THROW(writer.Write(0, 65), std::out_of_range);
    // Running out of bytes is the underlying stream's error.
    SpanReader empty{Span<const std::byte>{}};
    BitStreamReader<SpanReader> short_reader{empty};
    EXPECT_EQ(ThrownText<std::ios_base::failure>([&] { short_reader.Read(1); }), "SpanReader::read(): end of data");
}

/** A file in a fresh temporary directory of its own, removed with it afterwards. */
class AutoFileTest : public ::testing::Test
{
protected:
    test_util::TempDir m_dir;
    std::filesystem::path m_path{m_dir.path() / "file"};

    std::FILE* Open(const char* mode) { return std::fopen(m_path.c_str(), mode); }

    std::vector<std::byte> RawContents()
    {
        AutoFile f{Open("rb")};
        std::vector<std::byte> out;
        std::byte b[1];
        while (f.detail_fread(b) == 1) out.push_back(b[0]);
        return out;
    }
};

TEST_F(AutoFileTest, KeyAppliesByFileOffsetWhateverTheChunking)
{
    const auto key = Bytes({0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88});
    const auto data = Sequence(9000);
    {
        AutoFile f{Open("wb"), key};
        // Chunks that straddle the key length and the 4096-byte scratch buffer.
        std::size_t done = 0;
        for (const std::size_t chunk : {3u, 7u, 1u, 5000u, 3989u}) {
            f.write(std::span{data}.subspan(done, chunk));
            done += chunk;
        }
        EXPECT_EQ(f.tell(), 9000);
    }
    const auto raw = RawContents();
    ASSERT_EQ(raw.size(), data.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        ASSERT_EQ(raw[i], data[i] ^ key[i % key.size()]) << i;
    }
    EXPECT_EQ(raw[9], data[9] ^ key[1]);

    // Reading back from offset 3 in other chunk sizes gives the bytes as written.
    AutoFile f{Open("rb"), key};
    f.seek(3, SEEK_SET);
    std::vector<std::byte> back(data.size() - 3);
    std::size_t done = 0;
    for (const std::size_t chunk : {std::size_t{6}, std::size_t{2}, std::size_t{4100}, back.size() - 4108}) {
        f.read(std::span{back}.subspan(done, chunk));
        done += chunk;
    }
    EXPECT_EQ(back, std::vector<std::byte>(data.begin() + 3, data.end()));
    std::byte one[1];
    EXPECT_EQ(ThrownText<std::ios_base::failure>([&] { f.read(one); }), "AutoFile::read: end of file");

    // Seeking relative to the current position and to the end keeps the offsets right.
    f.seek(-10, SEEK_END);
    EXPECT_EQ(f.tell(), 8990);
    f.seek(-5, SEEK_CUR);
    EXPECT_EQ(f.tell(), 8985);
    f >> one;
    EXPECT_EQ(one[0], data[8985]);

    // A new key applies from the current position on.
    f.SetXor({});
    f.seek(9, SEEK_SET);
    f >> one;
    EXPECT_EQ(one[0], raw[9]);
}

TEST_F(AutoFileTest, PlainWritesNeedNoPositionButKeyedOnesDo)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::FILE* read_end = fdopen(fds[0], "rb");
    {
        // The offset of a pipe cannot be read.
        AutoFile pipe_file{fdopen(fds[1], "wb")};
        EXPECT_EQ(ThrownText<std::ios_base::failure>([&] { pipe_file.tell(); }), "AutoFile::tell: position unknown");
        pipe_file << uint8_t{0x42};
        pipe_file.SetXor(Bytes({1}));
        EXPECT_EQ(ThrownText<std::ios_base::failure>([&] { pipe_file << uint8_t{0x43}; }), "AutoFile::write: position unknown");
        EXPECT_EQ(ThrownText<std::ios_base::failure>([&] { pipe_file.seek(0, SEEK_SET); }), "AutoFile::seek: fseek failed");
    }
    AutoFile reader{read_end, Bytes({1})};
    std::byte b[1];
    EXPECT_EQ(ThrownText<std::ios_base::failure>([&] { reader.read(b); }), "AutoFile::read: position unknown");
    reader.SetXor({});
    EXPECT_EQ(ThrownText<std::ios_base::failure>([&] { reader.read(b); }), "AutoFile::read: end of file");
}

TEST_F(AutoFileTest, FailedWriteMakesThePositionUnknownUntilASeek)
{
    {
        AutoFile f{Open("wb")};
        f << uint64_t{0x0807060504030201};
    }
    for (const bool keyed : {false, true}) {
        AutoFile f{Open("rb")};
        if (keyed) f.SetXor(Bytes({0xff, 0xff, 0xff}));
        std::byte b[2];
        f.read(b);
        EXPECT_EQ(f.tell(), 2);
        // The handle is read-only, so the write fails; how much reached the file is unknown.
        EXPECT_EQ(ThrownText<std::ios_base::failure>([&] { f << uint8_t{0}; }), keyed ? "XorFile::write: failed" : "AutoFile::write: write failed");
        EXPECT_EQ(ThrownText<std::ios_base::failure>([&] { f.tell(); }), "AutoFile::tell: position unknown");
        f.SetXor(Bytes({0xff}));
        EXPECT_EQ(ThrownText<std::ios_base::failure>([&] { f.read(b); }), "AutoFile::read: position unknown");
        EXPECT_EQ(ThrownText<std::ios_base::failure>([&] { f << uint8_t{0}; }), "AutoFile::write: position unknown");
        f.seek(4, SEEK_SET);
        EXPECT_EQ(f.tell(), 4);
        f.read(b);
        EXPECT_EQ(b[0], std::byte{0x05 ^ 0xff});
        EXPECT_EQ(b[1], std::byte{0x06 ^ 0xff});
    }
}

TEST_F(AutoFileTest, EmptyWritesChangeNothing)
{
    for (const bool keyed : {false, true}) {
        AutoFile f{Open("wb")};
        if (keyed) f.SetXor(Bytes({0xff}));
        f << uint8_t{1};
        f.write(Span<const std::byte>{});
        f.write(Span<const std::byte>{});
        EXPECT_EQ(f.tell(), 1);
        f << uint8_t{2};
        EXPECT_EQ(f.tell(), 2);
    }
}

TEST_F(AutoFileTest, IgnoreCountsWhatItReallyRead)
{
    {
        AutoFile f{Open("wb")};
        f.write(Sequence(5000));
    }
    AutoFile f{Open("rb"), Bytes({1, 2, 3})};
    f.ignore(10);
    EXPECT_EQ(f.tell(), 10);
    EXPECT_EQ(ThrownText<std::ios_base::failure>([&] { f.ignore(10000); }), "AutoFile::ignore: end of file");
    EXPECT_EQ(f.tell(), 5000);
    EXPECT_TRUE(f.feof());
    // The key plays no part in skipping, and the position is exact for the next keyed read.
    f.seek(-1, SEEK_CUR);
    std::byte last[1];
    f.read(last);
    EXPECT_EQ(last[0], Sequence(5000)[4999] ^ std::byte{(4999 % 3) + 1});
}

TEST_F(AutoFileTest, PositionedReadsGiveTheStreamsBytesAndErrorsWithoutMovingIt)
{
    const auto key = Bytes({0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88});
    const auto data = Sequence(9000);
    {
        AutoFile f{Open("wb"), key};
        f.write(data);
    }
    std::FILE* raw = Open("rb");
    AutoFile f{AutoFile::ForPositionedReads(raw, key, 3)};
    EXPECT_EQ(f.tell(), 3);
    std::vector<std::byte> back(5000);
    f.read(std::span{back}.first(7));
    f.read(std::span{back}.subspan(7));
    EXPECT_EQ(back, std::vector<std::byte>(data.begin() + 3, data.begin() + 5003));
    EXPECT_EQ(f.tell(), 5003);

    std::byte one[1];
    const auto byte_at = [&](int64_t offset, int origin) {
        f.seek(offset, origin);
        f >> one;
        return one[0];
    };
    EXPECT_EQ(byte_at(-10, SEEK_END), data[8990]);
    EXPECT_EQ(byte_at(-5, SEEK_CUR), data[8986]);
    EXPECT_EQ(byte_at(9, SEEK_SET), data[9]);
    f.ignore(100);
    EXPECT_EQ(byte_at(0, SEEK_CUR), data[110]);

    // A read many fields long goes through a read-ahead, one positioned read per buffer.
    f.seek(8000, SEEK_SET);
    ReadAheadFile ahead{f, 256};
    uint32_t word;
    ahead >> word;
    EXPECT_EQ(word, uint32_t(data[8000]) | uint32_t(data[8001]) << 8 | uint32_t(data[8002]) << 16 | uint32_t(data[8003]) << 24);
    EXPECT_EQ(f.tell(), 8256);

    // The end, a negative position and writing fail as they do through the stream.
    EXPECT_FALSE(f.feof());
    EXPECT_EQ(ThrownText<std::ios_base::failure>([&] { f.ignore(1000); }), "AutoFile::ignore: end of file");
    EXPECT_EQ(f.tell(), 9000);
    EXPECT_TRUE(f.feof());
    f.seek(50000, SEEK_SET);
    EXPECT_FALSE(f.feof());
    EXPECT_EQ(ThrownText<std::ios_base::failure>([&] { f.read(one); }), "AutoFile::read: end of file");
    EXPECT_TRUE(f.feof());
    EXPECT_FALSE(f.IsError());
    EXPECT_EQ(ThrownText<std::ios_base::failure>([&] { f.seek(-1, SEEK_SET); }), "AutoFile::seek: fseek failed");
    EXPECT_EQ(ThrownText<std::ios_base::failure>([&] { f.seek(-9001, SEEK_END); }), "AutoFile::seek: fseek failed");
    EXPECT_EQ(f.tell(), 50000);
    EXPECT_EQ(ThrownText<std::ios_base::failure>([&] { f << uint8_t{0}; }), "AutoFile::write: file opened for positioned reads");

    // The stream itself was never read or moved.
    EXPECT_EQ(ftello(raw), 0);
    EXPECT_EQ(AutoFile::ForPositionedReads(nullptr, key, 0).IsNull(), true);
}

TEST(AutoFileNullTest, EveryOperationOnANullFileThrows)
{
    AutoFile f{nullptr};
    EXPECT_TRUE(f.IsNull());
    EXPECT_FALSE(f.IsError());
    EXPECT_EQ(f.fclose(), 0);
    std::byte b[1];
    struct Case {
        std::function<void()> run;
        std::string error;
    };
    const Case cases[] = {
        {[&] { f.read(b); }, "AutoFile::read: file handle is nullptr"},
        {[&] { f.detail_fread(b); }, "AutoFile::read: file handle is nullptr"},
        {[&] { f.ignore(1); }, "AutoFile::ignore: file handle is nullptr"},
        {[&] { f.write(b); }, "AutoFile::write: file handle is nullptr"},
        {[&] { f.seek(0, SEEK_SET); }, "AutoFile::seek: file handle is nullptr"},
        {[&] { f.tell(); }, "AutoFile::tell: position unknown"},
    };
    for (const auto& c : cases) EXPECT_EQ(ThrownText<std::ios_base::failure>(c.run), c.error);
}

class BufferedFileTest : public AutoFileTest
{
protected:
    static constexpr std::size_t FILE_SIZE = 200;
    std::vector<std::byte> m_data = Sequence(FILE_SIZE, 1);

    void SetUp() override
    {
        AutoFileTest::SetUp();
        AutoFile f{Open("wb")};
        f.write(m_data);
    }
};

TEST_F(BufferedFileTest, RewindWithinTheLimitAlwaysSucceeds)
{
    AutoFile file{Open("rb")};
    constexpr uint64_t BUF = 25;
    constexpr uint64_t REWIND = 10;
    BufferedFile bf{file, BUF, REWIND};
    uint64_t pos = 0;
    std::size_t step = 1;
    while (pos + step <= FILE_SIZE) {
        std::vector<std::byte> got(step);
        bf.read(got);
        ASSERT_EQ(got, std::vector<std::byte>(m_data.begin() + pos, m_data.begin() + pos + step)) << pos;
        pos += step;
        // The last REWIND bytes can always be read again.
        const uint64_t back = pos >= REWIND ? pos - REWIND : 0;
        ASSERT_TRUE(bf.SetPos(back)) << pos;
        std::vector<std::byte> again(pos - back);
        bf.read(again);
        ASSERT_EQ(again, std::vector<std::byte>(m_data.begin() + back, m_data.begin() + pos));
        EXPECT_EQ(bf.GetPos(), pos);
        step = step % 13 + 1;
    }
}

TEST_F(BufferedFileTest, SetPosAndSetLimitOutsideTheWindow)
{
    AutoFile file{Open("rb")};
    BufferedFile bf{file, 25, 10};
    bf.SkipTo(100);
    EXPECT_EQ(bf.GetPos(), 100u);

    // More than a buffer size behind what was read: as far back as the ring goes.
    EXPECT_FALSE(bf.SetPos(50));
    EXPECT_EQ(bf.GetPos(), 100u - 25u);

    // Past what was read from the file: to the end of the read data.
    EXPECT_FALSE(bf.SetPos(150));
    EXPECT_EQ(bf.GetPos(), 100u);

    // A rewind over the whole ring, more than the rewind limit keeps: every buffered byte is
    // unread then, and reading on through it and past it still gives the file's bytes.
    EXPECT_TRUE(bf.SetPos(75));
    std::byte window[26];
    bf.read(window);
    EXPECT_EQ(std::vector<std::byte>(std::begin(window), std::end(window)),
              std::vector<std::byte>(m_data.begin() + 75, m_data.begin() + 101));

    // A limit behind the read position is refused and the old one kept.
    std::byte b[1];
    EXPECT_TRUE(bf.SetLimit(106));
    EXPECT_FALSE(bf.SetLimit(99));
    std::byte five[5];
    bf.read(five);
    EXPECT_EQ(ThrownText<std::ios_base::failure>([&] { bf.read(b); }), "Attempt to position past buffer limit");
    EXPECT_EQ(bf.GetPos(), 106u);
    EXPECT_TRUE(bf.SetLimit());

    // A search reads on from the file, and stops on the byte itself.
    bf.FindByte(m_data[180]);
    EXPECT_EQ(bf.GetPos(), 180u);
    bf.read(b);
    EXPECT_EQ(b[0], m_data[180]);

    std::byte rest[19];
    bf.read(rest);
    EXPECT_FALSE(bf.eof()); // the file's end-of-file indicator is not yet set
    EXPECT_EQ(ThrownText<std::ios_base::failure>([&] { bf.read(b); }), "BufferedFile::Fill: end of file");
    EXPECT_TRUE(bf.eof());
    EXPECT_EQ(ThrownText<std::ios_base::failure>([&] { bf.FindByte(std::byte{0}); }), "BufferedFile::Fill: end of file");
}

TEST_F(BufferedFileTest, ImporterSizesKeepTheRewindRoomFree)
{
    // The block importer's ring of 8,000,000 bytes keeps 4,000,008 for rewinding, so a
    // fresh reader's first fill takes at most 3,999,992 bytes of the file.
    const std::vector<std::byte> data = Sequence(5'000'000, 3);
    {
        AutoFile f{Open("wb")};
        f.write(data);
    }
    AutoFile file{Open("rb")};
    BufferedFile bf{file, 8'000'000, 4'000'008};
    std::vector<std::byte> first(1);
    bf.read(first);
    EXPECT_EQ(file.tell(), 3'999'992);
    std::vector<std::byte> rest(data.size() - 1);
    bf.read(rest);
    EXPECT_EQ(rest, std::vector<std::byte>(data.begin() + 1, data.end()));
    // A whole block's length back is still buffered.
    EXPECT_TRUE(bf.SetPos(data.size() - 4'000'008));
}

TEST_F(BufferedFileTest, ReadsThroughTheFileKeyAndSerialises)
{
    const auto key = Bytes({0x5a, 0xa5, 0x3c});
    {
        AutoFile f{Open("wb"), key};
        f << uint32_t{0xdeadbeef} << std::string{"block"} << uint16_t{7};
    }
    AutoFile file{Open("rb"), key};
    BufferedFile bf{file, 8, 2};
    uint32_t magic;
    std::string name;
    uint16_t small;
    bf >> magic >> name >> small;
    EXPECT_EQ(magic, 0xdeadbeef);
    EXPECT_EQ(name, "block");
    EXPECT_EQ(small, 7);
}

// Reads shorter than, equal to and longer than the block, across its ends, give the file's
// bytes in order; a read the file cannot fill fails with the file's own message.
TEST_F(BufferedFileTest, ReadAheadGivesTheFileInOrderWhateverTheReadSizes)
{
    constexpr std::size_t BLOCK = 16;
    const std::size_t read_sizes[] = {0, 1, 15, 16, 17, 3, 40, 16, 1};
    AutoFile file{Open("rb")};
    ReadAheadFile reader{file, BLOCK};
    std::vector<std::byte> got;
    for (const std::size_t size : read_sizes) {
        std::vector<std::byte> part(size);
        reader.read(part);
        got.insert(got.end(), part.begin(), part.end());
    }
    uint32_t word;
    reader >> word;
    ASSERT_EQ(got.size(), 109u);
    EXPECT_EQ(got, std::vector<std::byte>(m_data.begin(), m_data.begin() + got.size()));
    const auto* after = reinterpret_cast<const uint8_t*>(m_data.data()) + got.size();
    EXPECT_EQ(word, uint32_t(after[0]) | uint32_t(after[1]) << 8 | uint32_t(after[2]) << 16 | uint32_t(after[3]) << 24);

    struct ShortRead {
        std::size_t head;
        std::size_t tail; // one more than the file holds after head
    };
    // Through a block refill, and past the block straight from the file.
    for (const ShortRead c : {ShortRead{FILE_SIZE - 10, 11}, ShortRead{FILE_SIZE - 70, 71}}) {
        AutoFile again{Open("rb")};
        ReadAheadFile short_reader{again, BLOCK};
        std::vector<std::byte> head(c.head);
        short_reader.read(head);
        std::vector<std::byte> tail(c.tail);
        EXPECT_EQ(ThrownText<std::ios_base::failure>([&] { short_reader.read(tail); }), "AutoFile::read: end of file")
            << c.head;
    }
}

} // namespace
