// The raw transaction commands read hostile hex in bounded memory: an announced count reserves
// no more than the bytes back, and the answers for large well-formed input grow with it linearly.
#include <chainparams.h>
#include <psvt.h>
#include <rpc/rawtransaction.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <test/alloc/alloc_counter.h>
#include <test/script/psvt_fixture.h>
#include <util/strencodings.h>
#include <tinyformat.h>
#include <univalue/univalue.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rawtransaction_alloc_test {

const CRPCTable& Table()
{
    static const CRPCTable table{[] {
        SelectParams(ChainType::REGTEST);
        if (RPCIsInWarmup(nullptr)) SetRPCWarmupFinished();
        CRPCTable t;
        RegisterRawTransactionRPCCommands(t);
        return t;
    }()};
    return table;
}

/** The error message of the call (or "ok"), and the heap use of the whole call. */
std::string Call(const std::string& method, UniValue params, test_alloc::AllocStats& stats)
{
    JSONRPCRequest request;
    request.method = method;
    request.params = std::move(params);
    std::string outcome{"ok"};
    const CRPCTable& table{Table()};
    stats = test_alloc::Measure([&] {
        try {
            table.execute(request);
        } catch (const UniValue& error) {
            outcome = error["message"].get_str();
        }
    });
    return outcome;
}

UniValue Params(std::vector<UniValue> values)
{
    UniValue params{UniValue::VType::Array};
    for (UniValue& v : values) params.push_back(std::move(v));
    return params;
}

const std::string INPUT{std::string(64, '1') + "08000000" "00" "ffffffff"};
const std::string PAD(200, 'a');

TEST(RawTransactionAllocTest, AnnouncedCountsReserveNoMoreThanTheData)
{
    const std::vector<std::string> hostile{
        // 33,554,432 inputs, one present.
        "02000000" "fe00000002" + INPUT + PAD,
        // 33,554,432 outputs, after one input.
        "02000000" "01" + INPUT + "fe00000002" "0000000000000000" "00" + PAD,
        // 33,554,432 witness items for the one input.
        "02000000" "0001" "01" + INPUT + "01" "0000000000000000" "00" "fe00000002" "01ab" + PAD,
    };
    for (const std::string& hex : hostile) {
        SCOPED_TRACE(hex.substr(0, 24));
        test_alloc::AllocStats stats;
        EXPECT_EQ(Call("decoderawtransaction", Params({hex}), stats), "TX decode failed");
        EXPECT_LE(stats.largest, 5000000u + 64u);
        EXPECT_EQ(Call("combinerawtransaction", Params({Params({hex})}), stats),
                  "TX decode failed for tx 0. Make sure the tx has at least one input.");
        EXPECT_LE(stats.largest, 5000000u + 64u);
        EXPECT_EQ(Call("signrawtransactionwithkey", Params({hex, UniValue{UniValue::VType::Array}}), stats),
                  "TX decode failed. Make sure the tx has at least one input.");
        EXPECT_LE(stats.largest, 5000000u + 64u);
    }
}

// Upper bounds from the landed encoders (63x and 28x), with room.
TEST(RawTransactionAllocTest, LargeAnswersStayLinear)
{
    // 128 KiB of hex: one input and as many empty outputs as fit. The ratios hold from a few
    // KiB up, so a larger answer would show nothing more.
    const size_t outputs{((size_t{1} << 16) - 60) / 9};
    static_assert(((size_t{1} << 16) - 60) / 9 <= 0xffff);
    std::string tx{"02000000" "01" + INPUT + "fd" + strprintf("%02x%02x", outputs & 0xff, outputs >> 8)};
    tx.reserve(tx.size() + outputs * 18 + 8);
    for (size_t i = 0; i < outputs; ++i) tx += "000000000000000000";
    tx += "00000000";
    test_alloc::AllocStats stats;
    EXPECT_EQ(Call("decoderawtransaction", Params({tx}), stats), "ok");
    EXPECT_LE(stats.peak_live, 80 * tx.size()) << "peak " << stats.peak_live << " for " << tx.size();

    std::string script;
    script.reserve(size_t{1} << 17);
    for (size_t i = 0; i < (size_t{1} << 16); ++i) script += "ad";
    EXPECT_EQ(Call("decodescript", Params({script}), stats), "ok");
    EXPECT_LE(stats.peak_live, 40 * script.size()) << "peak " << stats.peak_live << " for " << script.size();
}

// Hostile PSVTs fail to decode in every command that reads one, before anything else, with no
// reservation beyond one chunk.
TEST(RawTransactionAllocTest, HostilePsvtsInEveryCommand)
{
    using namespace psvt_test;
    constexpr uint64_t LIMIT{33'554'432};
    PsvtBuilder start;
    start.Magic();
    const Bytes global{UnsignedTx(start, SimpleTx(1, 1)).bytes};
    const std::vector<Bytes> hostile{
        Cat({global, CompactSize(LIMIT), Bytes(100, 0x01)}),
        Cat({global, {0x00}, {0x01, 0x08}, CompactSize(LIMIT), CompactSize(LIMIT), Bytes(100, 0x01)}),
        Cat({global, {0x00, 0x00, 0x01, 0x06}, CompactSize(LIMIT), Bytes(100, 0x01)}),
    };
    const std::string good{EncodeBase64(MinimalPsvt())};
    for (const Bytes& bytes : hostile) {
        const std::string text{EncodeBase64(bytes)};
        const std::vector<std::pair<std::string, UniValue>> calls{
            {"decodepsvt", Params({text})},
            {"analyzepsvt", Params({text})},
            {"finalizepsvt", Params({text})},
            {"combinepsvt", Params({Params({good, text})})},
            {"joinpsvts", Params({Params({good, text})})},
            {"utxoupdatepsvt", Params({text})},
            {"descriptorprocesspsvt", Params({text, UniValue{UniValue::VType::Array}})},
        };
        for (const auto& [method, params] : calls) {
            SCOPED_TRACE(method);
            test_alloc::AllocStats stats;
            EXPECT_EQ(Call(method, params, stats).rfind("TX decode failed ", 0), 0u);
            EXPECT_LE(stats.largest, 5000000u + sizeof(std::vector<unsigned char>));
        }
    }
}

// 128 KiB of Base64 of 3-byte leaves, a full tree of depth 15: decodepsvt within 180x the text
// (150x with the landed decoder and encoders); analyzepsvt, combinepsvt and joinpsvts within 4x
// the decoding alone (joinpsvts with a minimal PSVT of another input beside it). The tree must
// be full, 2^15 leaves at depth 15: with fewer leaves the answer is far smaller.
TEST(RawTransactionAllocTest, LargePsvtAnswersStayLinear)
{
    using namespace psvt_test;
    Bytes tree;
    for (size_t i = 0; i < (size_t{1} << 15); ++i) tree.insert(tree.end(), {15, 0xC0, 0x00});
    PsvtBuilder b;
    b.Magic();
    UnsignedTx(b, SimpleTx(1, 1)).Sep().Sep().Record({0x06}, tree).Sep();
    const std::string text{EncodeBase64(b.bytes)};
    test_alloc::AllocStats stats;
    EXPECT_EQ(Call("decodepsvt", Params({text}), stats), "ok");
    EXPECT_LE(stats.peak_live, 180 * text.size()) << "peak " << stats.peak_live << " for " << text.size();

    PartiallySignedTransaction psvt;
    std::string error;
    const test_alloc::AllocStats decode{test_alloc::Measure([&] { EXPECT_TRUE(DecodeBase64PSVT(psvt, text, error)) << error; })};
    EXPECT_EQ(Call("analyzepsvt", Params({text}), stats), "ok");
    EXPECT_LE(stats.peak_live, 4 * decode.peak_live) << "peak " << stats.peak_live << " for " << decode.peak_live;
    EXPECT_EQ(Call("combinepsvt", Params({Params({text, text})}), stats), "ok");
    EXPECT_LE(stats.peak_live, 4 * decode.peak_live) << "peak " << stats.peak_live << " for " << decode.peak_live;
    PsvtBuilder other;
    other.Magic();
    UnsignedTx(other, LegacyTxBytes({TxInBytes(FakeTxid(9), 0)}, {TxOutBytes(5, {0x51})})).Sep().Sep().Sep();
    EXPECT_EQ(Call("joinpsvts", Params({Params({text, EncodeBase64(other.bytes)})}), stats), "ok");
    EXPECT_LE(stats.peak_live, 4 * decode.peak_live) << "peak " << stats.peak_live << " for " << decode.peak_live;
}

// 128 KiB of Base64 of a previous transaction of empty outputs: decodepsvt within 120x the text
// (94x with the landed decoder and encoders).
TEST(PsvtPreviousTransactionAllocTest, LargeAnswerStaysLinear)
{
    using namespace psvt_test;
    constexpr size_t OUTPUTS{(size_t{3} << 15) / 9};
    // Written out here: the fixture's writer copies the growing transaction once per output.
    Bytes prev{Cat({LE32(2), CompactSize(1), TxInBytes(FakeTxid(3), 0), CompactSize(OUTPUTS)})};
    const Bytes empty_output{TxOutBytes(0, {})};
    for (size_t i = 0; i < OUTPUTS; ++i) prev.insert(prev.end(), empty_output.begin(), empty_output.end());
    prev = Cat({prev, LE32(0)});
    PsvtBuilder b;
    b.Magic();
    UnsignedTx(b, LegacyTxBytes({TxInBytes(TxidOf(prev), OUTPUTS - 1)}, {TxOutBytes(0, {0x51})})).Sep();
    b.Record({0x00}, prev).Sep().Sep();
    const std::string text{EncodeBase64(b.bytes)};
    test_alloc::AllocStats stats;
    EXPECT_EQ(Call("decodepsvt", Params({text}), stats), "ok");
    EXPECT_LE(stats.peak_live, 120 * text.size()) << "peak " << stats.peak_live << " for " << text.size();
}

} // namespace rawtransaction_alloc_test
