#include <compressor.h>
#include <key.h>
#include <pubkey.h>
#include <random.h>
#include <script/script.h>
#include <streams.h>
#include <undo.h>
#include <tinyformat.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {
std::string VarIntHex(uint64_t v)
{
    DataStream s;
    s << VARINT(v);
    return HexStr(s);
}

std::string CompressedScriptHex(const CScript& script)
{
    DataStream s;
    s << Using<ScriptCompression>(script);
    return HexStr(s);
}

/** Reads a compressed script from the hex bytes into a copy of start; also returns the bytes left. */
CScript ReadCompressedScript(const std::string& hex, const CScript& start, size_t* left = nullptr)
{
    DataStream s{ParseHex(hex)};
    CScript script = start;
    s >> Using<ScriptCompression>(script);
    if (left) *left = s.size();
    return script;
}

CScript ScriptFromBytes(const std::vector<unsigned char>& bytes) { return CScript(bytes.begin(), bytes.end()); }
} // namespace

// Expected values come from a separate model of the amount rule written in Python; the
// unsigned arithmetic wraps modulo 2^64 there too.
TEST(CompressorTest, AmountsMatchTheModelTable)
{
    struct Row {
        uint64_t amount;
        uint64_t compressed;
        const char* varint;
    };
    const Row rows[] = {
        {0ULL, 0ULL, "00"},
        {1ULL, 1ULL, "01"},
        {9ULL, 81ULL, "51"},
        {10ULL, 2ULL, "02"},
        {546ULL, 4911ULL, "a52f"},
        {12345ULL, 111101ULL, "85e27d"},
        {100000000ULL, 9ULL, "09"},
        {5000000000ULL, 50ULL, "32"},
        {2100000000000000ULL, 21000000ULL, "8980dd40"}, // MAX_MONEY
        // trailing zeros 0 to 12: nine are taken, the rest stay in n
        {7ULL, 61ULL, "3d"},
        {70ULL, 62ULL, "3e"},
        {700ULL, 63ULL, "3f"},
        {7000ULL, 64ULL, "40"},
        {70000ULL, 65ULL, "41"},
        {700000ULL, 66ULL, "42"},
        {7000000ULL, 67ULL, "43"},
        {70000000ULL, 68ULL, "44"},
        {700000000ULL, 69ULL, "45"},
        {7000000000ULL, 70ULL, "46"},
        {70000000000ULL, 700ULL, "843c"},
        {700000000000ULL, 7000ULL, "b558"},
        {7000000000000ULL, 70000ULL, "83a170"},
        {1000000000000ULL, 10000ULL, "cd10"},
        {123000000000ULL, 1230ULL, "884e"},
        // each last digit
        {11ULL, 91ULL, "5b"},
        {12ULL, 101ULL, "65"},
        {13ULL, 111ULL, "6f"},
        {14ULL, 121ULL, "79"},
        {15ULL, 131ULL, "8003"},
        {16ULL, 141ULL, "800d"},
        {17ULL, 151ULL, "8017"},
        {18ULL, 161ULL, "8021"},
        {19ULL, 171ULL, "802b"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.amount);
        EXPECT_EQ(CompressAmount(r.amount), r.compressed);
        EXPECT_EQ(VarIntHex(r.compressed), r.varint);
        EXPECT_EQ(DecompressAmount(r.compressed), r.amount);
    }
    // 2^64 - 1 overflows inside the rule; the model's wrapped value is what is stored.
    EXPECT_EQ(CompressAmount(18446744073709551615ULL), 18446744073709551603ULL);
    EXPECT_EQ(VarIntHex(18446744073709551603ULL), "80fefefefefefefefe73");
}

TEST(CompressorTest, AmountsRoundTrip)
{
    FastRandomContext rng{/*fDeterministic=*/true};
    for (int i = 0; i < 100000; ++i) {
        const uint64_t amount = rng.RandomRange<uint64_t>(2100000000000001ULL);
        ASSERT_EQ(DecompressAmount(CompressAmount(amount)), amount) << amount;
    }
    // Every compressed value up to 10^6 comes from exactly the amount it decompresses to.
    for (uint64_t x = 0; x <= 1000000; ++x) {
        ASSERT_EQ(CompressAmount(DecompressAmount(x)), x) << x;
    }
}

class CompressorScriptTest : public ::testing::Test
{
protected:
    ECC_Context ecc;
};

TEST_F(CompressorScriptTest, SpecialKindsAndNearMisses)
{
    const std::vector<unsigned char> h20(20, 0xab);
    std::vector<unsigned char> p2pkh{0x76, 0xa9, 0x14};
    p2pkh.insert(p2pkh.end(), h20.begin(), h20.end());
    p2pkh.push_back(0x88);
    p2pkh.push_back(0xac);
    std::vector<unsigned char> p2sh{0xa9, 0x14};
    p2sh.insert(p2sh.end(), h20.begin(), h20.end());
    p2sh.push_back(0x87);

    EXPECT_EQ(CompressedScriptHex(ScriptFromBytes(p2pkh)), "00" + HexStr(h20));
    EXPECT_EQ(CompressedScriptHex(ScriptFromBytes(p2sh)), "01" + HexStr(h20));
    EXPECT_EQ(ReadCompressedScript("00" + HexStr(h20), CScript{}), ScriptFromBytes(p2pkh));
    EXPECT_EQ(ReadCompressedScript("01" + HexStr(h20), CScript{}), ScriptFromBytes(p2sh));

    // Real keys give both parities in each form.
    bool seen_kind[6] = {};
    for (int i = 0; i < 64; ++i) {
        const CKey key = GenerateRandomKey(/*compressed=*/i % 2 == 0);
        const CPubKey pub = key.GetPubKey();
        std::vector<unsigned char> script(pub.size() + 2);
        script[0] = static_cast<unsigned char>(pub.size());
        std::copy(pub.begin(), pub.end(), script.begin() + 1);
        script.pop_back();
        script.push_back(0xac);
        const std::string hex = CompressedScriptHex(ScriptFromBytes(script));
        const int kind = pub.IsCompressed() ? pub[0] : 4 + (pub[64] & 1);
        seen_kind[kind] = true;
        ASSERT_EQ(hex.size(), 66U);
        EXPECT_EQ(hex.substr(0, 2), strprintf("%02x", kind));
        EXPECT_EQ(hex.substr(2), HexStr(Span<const unsigned char>{pub.begin() + 1, size_t{32}}));
        EXPECT_EQ(ReadCompressedScript(hex, CScript{}), ScriptFromBytes(script));
    }
    for (int k = 2; k < 6; ++k) {
        EXPECT_TRUE(seen_kind[k]) << k;
    }

    // An x without a point still compresses in the 35-byte form: validity is not tested there.
    std::vector<unsigned char> offcurve{0x21, 0x02};
    offcurve.insert(offcurve.end(), 32, 0x00);
    offcurve.push_back(0xac);
    offcurve[2] = 0x05; // x = 5 * 2^248: no point
    EXPECT_EQ(CompressedScriptHex(ScriptFromBytes(offcurve)).substr(0, 2), "02");
    EXPECT_EQ(ReadCompressedScript(CompressedScriptHex(ScriptFromBytes(offcurve)), CScript{}), ScriptFromBytes(offcurve));

    // An invalid 67-byte key is written raw: VARINT(73) = 0x49.
    std::vector<unsigned char> badkey{0x41, 0x04};
    badkey.insert(badkey.end(), 64, 0x01);
    badkey.push_back(0xac);
    EXPECT_EQ(CompressedScriptHex(ScriptFromBytes(badkey)), "49" + HexStr(badkey));

    // One byte off each shape: raw.
    // One byte off each shape (a byte changed, or one appended): raw.
    struct Miss {
        const std::vector<unsigned char>* base;
        size_t pos; // == size: append
        unsigned char byte;
    };
    const Miss changes[] = {{&p2pkh, 0, 0x75}, {&p2pkh, 24, 0xad}, {&p2pkh, 25, 0x00}, {&p2sh, 22, 0x88},
                            {&p2sh, 1, 0x15},  {&offcurve, 1, 0x04}, {&offcurve, 34, 0xab}};
    std::vector<std::vector<unsigned char>> misses;
    for (const Miss& c : changes) {
        auto m = *c.base;
        if (c.pos == m.size()) {
            m.push_back(c.byte);
        } else {
            m[c.pos] = c.byte;
        }
        misses.push_back(m);
    }
    for (const auto& miss : misses) {
        const std::string hex = CompressedScriptHex(ScriptFromBytes(miss));
        EXPECT_EQ(hex, VarIntHex(miss.size() + 6) + HexStr(miss));
        EXPECT_EQ(ReadCompressedScript(hex, CScript{}), ScriptFromBytes(miss));
    }
}

TEST_F(CompressorScriptTest, RawLengthsAndTruncations)
{
    struct Row {
        size_t len;
        const char* code;
    };
    const Row rows[] = {{0, "06"}, {10, "10"}, {121, "7f"}, {122, "8000"}, {10000, "cd16"}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.len);
        const CScript script = ScriptFromBytes(std::vector<unsigned char>(r.len, 0x51));
        const std::string hex = CompressedScriptHex(script);
        EXPECT_EQ(hex.substr(0, std::string(r.code).size()), r.code);
        EXPECT_EQ(hex.size(), std::string(r.code).size() + 2 * r.len);
        EXPECT_EQ(ReadCompressedScript(hex, CScript{}), script);
    }
    // 10,001 bytes are skipped and read as OP_RETURN, the bytes still consumed.
    const std::string hex10001 = VarIntHex(10001 + 6) + std::string(2 * 10001, '5') + "77";
    size_t left = 0;
    EXPECT_EQ(ReadCompressedScript(hex10001, CScript{}, &left), CScript() << OP_RETURN);
    EXPECT_EQ(left, 1U);

    // Kind 4 with an x that has no point leaves the target alone.
    const CScript before = CScript() << OP_TRUE;
    std::string kind4 = "04" + std::string(62, '0') + "05";
    EXPECT_EQ(ReadCompressedScript(kind4, before), before);

    // Truncated kinds and raw scripts throw the stream's end-of-data error.
    for (const std::string& hex : {std::string("00") + std::string(38, 'a'), std::string("02") + std::string(62, 'a'), std::string("10") + "0102",
                                    std::string("80")}) {
        EXPECT_THROW(ReadCompressedScript(hex, CScript{}), std::ios_base::failure) << hex;
    }
}

TEST(CompressorTest, CoinStoredFormAndUndoCoins)
{
    std::vector<unsigned char> p2pkh{0x76, 0xa9, 0x14};
    p2pkh.insert(p2pkh.end(), 20, 0x11);
    p2pkh.push_back(0x88);
    p2pkh.push_back(0xac);
    const Coin coin{CTxOut{5000000000, CScript(p2pkh.begin(), p2pkh.end())}, 1, true};
    DataStream s;
    s << coin;
    EXPECT_EQ(HexStr(s), "033200" + std::string(40, '1'));
    Coin back;
    s >> back;
    EXPECT_EQ(back.out, coin.out);
    EXPECT_EQ(back.nHeight, 1U);
    EXPECT_TRUE(back.IsCoinBase());

    // Undo coins: the extra VARINT only from height 1 on; any value there is read and dropped.
    const Coin at0{CTxOut{1, CScript(p2pkh.begin(), p2pkh.end())}, 0, true};
    DataStream u;
    u << Using<TxInUndoFormatter>(at0);
    EXPECT_EQ(HexStr(u), "0101" "00" + std::string(40, '1'));
    DataStream u1;
    u1 << Using<TxInUndoFormatter>(coin);
    EXPECT_EQ(HexStr(u1), "03" "00" "3200" + std::string(40, '1'));
    DataStream odd{ParseHex("03" "ff7f" "3200" + std::string(40, '1'))};
    Coin readback;
    odd >> Using<TxInUndoFormatter>(readback);
    EXPECT_TRUE(odd.empty());
    EXPECT_EQ(readback.out, coin.out);
    EXPECT_EQ(readback.nHeight, 1U);

    CBlockUndo undo;
    undo.vtxundo.resize(2);
    undo.vtxundo[1].vprevout.push_back(coin);
    DataStream b;
    b << undo;
    EXPECT_EQ(HexStr(b), "02" "00" "01" "03" "00" "3200" + std::string(40, '1'));
    CBlockUndo undo_back;
    b >> undo_back;
    ASSERT_EQ(undo_back.vtxundo.size(), 2U);
    EXPECT_EQ(undo_back.vtxundo[1].vprevout.at(0).out, coin.out);
}
