/*
 * Pins the byte layout of transactions and blocks with and without witness data, the identifiers
 * hashed from them, and the error texts of encodings that cannot be read. The hex constants and
 * WitnessTx describe the same transaction by hand and by code, so each checks the other.
 * MixedBlock supplies pseudo-random transactions, which are read once in place from a span and
 * once from a DataStream and must come out alike. The last tests cover output sums, the coinbase
 * shape, debug texts and replaceability signals.
 */
#include <consensus/amount.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <hash.h>
#include <serialize.h>
#include <streams.h>
#include <util/rbf.h>
#include <util/strencodings.h>

#include <test/primitives/tx_hex.h>

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

// Returns the text of the stream failure, or "no error". Bytes left over after the transaction are
// not reported, and other exception types pass through to the test.
std::string ReadError(const std::string& hex, const TransactionSerParams& params)
{
    DataStream ss{ParseHex(hex)};
    try {
        CMutableTransaction tx;
        ss >> params(tx);
    } catch (const std::ios_base::failure& e) {
        return e.what();
    }
    return "no error";
}

// The two inputs spend outputs 7 and 8 of the same txid and mirror each other: the first has a
// scriptSig and no witness, the second a witness and no scriptSig. One of the two witness items is
// empty, so a zero length gets encoded too. IN0, IN1 and OUT0 spell out these fields in hex and
// have to change together with them.
CMutableTransaction WitnessTx()
{
    CMutableTransaction tx;
    tx.version = 1;
    tx.vin.emplace_back(Txid::FromUint256(uint256::ONE), 7, CScript() << OP_1, 0xfffffffe);
    tx.vin.emplace_back(Txid::FromUint256(uint256::ONE), 8);
    tx.vin[1].scriptWitness.stack = {{0xaa, 0xbb}, {}};
    tx.vout.emplace_back(5000, CScript() << OP_RETURN);
    tx.nLockTime = 0x11223344;
    return tx;
}

// Integers are little-endian: index 7 is 07000000 and sequence 0xfffffffe is feffffff. A script
// follows its length, so 0151 is the single byte OP_1.
const std::string IN0 = "0100000000000000000000000000000000000000000000000000000000000000" "07000000" "0151" "feffffff";
const std::string IN1 = "0100000000000000000000000000000000000000000000000000000000000000" "08000000" "00" "ffffffff";
// 5000 is 0x1388, stored in eight bytes as 88 13 and six zeros; 016a is a one-byte script holding
// OP_RETURN.
const std::string OUT0 = "8813000000000000" "016a";

TEST(TransactionTest, SerialisationWithAndWithoutWitness)
{
    CMutableTransaction empty;
    EXPECT_EQ(TxHex(empty, SER_WITH_WITNESS), "02000000000000000000");
    EXPECT_EQ(TxHex(empty, SER_NO_WITNESS), "02000000000000000000");

    const CMutableTransaction tx = WitnessTx();
    const std::string legacy = "01000000" "02" + IN0 + IN1 + "01" + OUT0 + "44332211";
    // Marker 00 and flag 01 come before the input count, and one witness stack per input sits
    // between the outputs and the lock time: 00 for the first input, then 02 02aabb 00 for two
    // items, aabb and an empty one.
    const std::string extended = "01000000" "0001" "02" + IN0 + IN1 + "01" + OUT0 + "00" "0202aabb00" "44332211";
    EXPECT_EQ(TxHex(tx, SER_NO_WITNESS), legacy);
    EXPECT_EQ(TxHex(tx, SER_WITH_WITNESS), extended);

    for (const auto& [hex, params] : {std::pair{legacy, SER_NO_WITNESS}, std::pair{extended, SER_WITH_WITNESS}}) {
        DataStream ss{ParseHex(hex)};
        CMutableTransaction back;
        ss >> params(back);
        EXPECT_TRUE(ss.empty());
        EXPECT_EQ(TxHex(back, params), hex);
    }

    const CTransaction ctx{tx};
    EXPECT_TRUE(ctx.HasWitness());
    // The txid covers the legacy bytes, so a changed witness does not alter it; the wtxid covers
    // the extended bytes.
    EXPECT_EQ(ctx.GetHash().ToUint256(), Hash(ParseHex(legacy)));
    EXPECT_EQ(ctx.GetWitnessHash().ToUint256(), Hash(ParseHex(extended)));
    EXPECT_EQ(ctx.GetHash(), tx.GetHash());
    EXPECT_EQ(ctx.GetTotalSize(), extended.size() / 2);

    // Without witness data both forms are the same bytes and the wtxid is the txid.
    CMutableTransaction plain = tx;
    plain.vin[1].scriptWitness.SetNull();
    EXPECT_EQ(TxHex(plain, SER_WITH_WITNESS), TxHex(plain, SER_NO_WITNESS));
    const CTransaction cplain{std::move(plain)};
    EXPECT_EQ(cplain.GetWitnessHash().ToUint256(), cplain.GetHash().ToUint256());
}

TEST(TransactionTest, IdsHashedFromReadBytesMatchReserialisation)
{
    // A span reader hashes the bytes it read; a data stream hashes a fresh serialisation.
    // Both must agree with hashing each form, for every shape of encoding.
    const std::string legacy = "01000000" "02" + IN0 + IN1 + "01" + OUT0 + "44332211";
    const std::string extended = "01000000" "0001" "02" + IN0 + IN1 + "01" + OUT0 + "00" "0202aabb00" "44332211";
    // A stack with one empty item (01 00) still counts as a witness, so this encoding is accepted,
    // unlike a flag followed by nothing but empty stacks.
    const std::string only_empty_item = "01000000" "0001" "01" + IN1 + "01" + OUT0 + "0100" "00000000";
    // 253 is the first length that needs the three-byte form, fd followed by fd00. The 506
    // characters make 253 bytes of 0xcc, and the transaction has no outputs.
    const std::string big_item = "01000000" "0001" "01" + IN1 + "00" "01fdfd00" + std::string(253 * 2, 'c') + "00000000";
    const std::string marker_no_flags = "02000000" "0000" "00000000"; // empty vin, read as marker with flags 0
    struct Case {
        std::string hex;
        TransactionSerParams params;
        std::string legacy_hex; // the txid's bytes
    };
    const Case cases[] = {
        {legacy, SER_WITH_WITNESS, legacy},
        {legacy, SER_NO_WITNESS, legacy},
        {extended, SER_WITH_WITNESS, legacy},
        {only_empty_item, SER_WITH_WITNESS, "01000000" "01" + IN1 + "01" + OUT0 + "00000000"},
        {big_item, SER_WITH_WITNESS, "01000000" "01" + IN1 + "00" "00000000"},
        {marker_no_flags, SER_WITH_WITNESS, "02000000" "0000" "00000000"},
    };
    for (const auto& c : cases) {
        const auto bytes = ParseHex(c.hex + "ee"); // a trailing byte the transaction must not take
        SpanReader reader{bytes};
        ParamsStream in_place{reader, c.params};
        const CTransaction read(deserialize, in_place);
        EXPECT_EQ(reader.size(), 1u) << c.hex;
        EXPECT_EQ(read.GetHash().ToUint256(), Hash(ParseHex(c.legacy_hex))) << c.hex;
        EXPECT_EQ(read.GetWitnessHash().ToUint256(), Hash(ParseHex(c.hex))) << c.hex;

        DataStream ss{bytes};
        ParamsStream copied{ss, c.params};
        const CTransaction reread(deserialize, copied);
        EXPECT_EQ(reread.GetHash(), read.GetHash()) << c.hex;
        EXPECT_EQ(reread.GetWitnessHash(), read.GetWitnessHash()) << c.hex;
        // A mutable copy works out its hash from the fields, so this checks that the fields match
        // the identifier obtained by the read.
        EXPECT_EQ(CMutableTransaction(read).GetHash(), read.GetHash()) << c.hex;
    }
}

TEST(TransactionTest, BlockRoundTripsAndHashesItsHeader)
{
    CBlock block;
    block.nVersion = 0x20000000;
    block.hashPrevBlock = uint256::ONE;
    block.nTime = 1700000000;
    block.nBits = 0x1d00ffff;
    block.nNonce = 42;
    block.vtx.push_back(MakeTransactionRef(WitnessTx()));
    DataStream ss;
    ss << SER_WITH_WITNESS(block);
    DataStream header_bytes;
    header_bytes << block.GetBlockHeader();
    // Only these 80 bytes (4 + 32 + 32 + 4 + 4 + 4) enter the block hash, not the transactions.
    EXPECT_EQ(header_bytes.size(), 80u);
    EXPECT_EQ(block.GetHash(), Hash(header_bytes));

    CBlock back;
    // Taken before the read, which consumes the stream.
    const std::string before = HexStr(ss);
    ss >> SER_WITH_WITNESS(back);
    ASSERT_EQ(back.vtx.size(), 1u);
    EXPECT_EQ(back.vtx[0]->GetWitnessHash(), block.vtx[0]->GetWitnessHash());
    EXPECT_EQ(back.GetHash(), block.GetHash());
    DataStream again;
    again << SER_WITH_WITNESS(back);
    EXPECT_EQ(HexStr(again), before);
}

/**
 * A block of count transactions of many shapes: legacy and witness ones interleaved irregularly,
 * scripts around the inline size, empty and large witness items, 1 to 3 inputs and outputs.
 */
CBlock MixedBlock(size_t count)
{
    CBlock block;
    // The fixed seed makes every call start the same sequence, so a failing case can be repeated.
    uint32_t seed = 7;
    // A linear congruential step modulo 2^32. The shift drops the low eight bits, which repeat
    // with short periods, and leaves values below 2^24.
    auto next = [&] { seed = seed * 1103515245 + 12345; return seed >> 8; };
    auto bytes = [&](size_t n) { std::vector<unsigned char> v(n); for (auto& b : v) b = next() & 0xff; return v; };
    const size_t script_sizes[] = {0, 1, 27, 28, 29, 75, 107, 300};
    const size_t item_sizes[] = {0, 1, 33, 72, 253, 520};
    for (size_t t = 0; t < count; ++t) {
        CMutableTransaction tx;
        tx.version = 1 + t % 3;
        tx.nLockTime = next();
        const bool witness = next() % 3 != 0;
        // The count is drawn once in the initialiser; drawing it in the condition would move the
        // bound on each pass.
        for (size_t i = 0, n = 1 + next() % 3; i < n; ++i) {
            uint256 prev;
            for (auto& b : prev) b = next() & 0xff;
            const auto sig = bytes(script_sizes[next() % std::size(script_sizes)]);
            // The reference holds only until the next emplace_back, which may move the inputs, so
            // it is used within this pass alone.
            CTxIn& in = tx.vin.emplace_back(Txid::FromUint256(prev), next() % 5, CScript(sig.begin(), sig.end()), next());
            // Some inputs of a witness transaction carry no witness.
            if (witness && (i == 0 || next() % 2)) {
                // The condition k <= items gives one to four items, never none. Input 0 of a
                // witness transaction always gets here, so such a transaction does have a witness,
                // even if its items are empty.
                for (size_t k = 0, items = next() % 4; k <= items; ++k) in.scriptWitness.stack.push_back(bytes(item_sizes[next() % std::size(item_sizes)]));
            }
        }
        for (size_t o = 0, n = 1 + next() % 3; o < n; ++o) {
            const auto script = bytes(script_sizes[next() % std::size(script_sizes)]);
            tx.vout.emplace_back(next(), CScript(script.begin(), script.end()));
        }
        block.vtx.push_back(MakeTransactionRef(std::move(tx)));
    }
    return block;
}

TEST(TransactionTest, BlockReadInPlaceHasTheIdsOfEveryTransaction)
{
    // Counts around the batch sizes of the identifier hashing, odd and even.
    for (size_t count : {0, 1, 2, 3, 127, 128, 129, 300}) {
        SCOPED_TRACE(count);
        const CBlock block = MixedBlock(count);
        for (const auto& params : {SER_WITH_WITNESS, SER_NO_WITNESS}) {
            DataStream ss;
            ss << params(block);
            // A copy kept apart from the stream: it backs the span reader, feeds the second read
            // and is the expected output of the final write.
            const std::vector<std::byte> bytes(ss.begin(), ss.end());

            CBlock in_place;
            SpanReader reader{bytes};
            ParamsStream s{reader, params};
            s >> in_place;
            EXPECT_TRUE(reader.empty());

            CBlock copied;
            DataStream again{bytes};
            again >> params(copied);

            ASSERT_EQ(in_place.vtx.size(), count);
            ASSERT_EQ(copied.vtx.size(), count);
            for (size_t i = 0; i < count; ++i) {
                const CTransaction& original = *block.vtx[i];
                const CTransaction& read = *in_place.vtx[i];
                EXPECT_EQ(read.GetHash(), original.GetHash()) << i;
                EXPECT_EQ(read.GetHash(), copied.vtx[i]->GetHash()) << i;
                EXPECT_EQ(read.GetWitnessHash(), copied.vtx[i]->GetWitnessHash()) << i;
                EXPECT_EQ(read.HasWitness(), copied.vtx[i]->HasWitness()) << i;
                // A block written without witnesses has lost them, so the source's wtxid is
                // comparable only when they were kept; otherwise the wtxid falls back to the txid.
                if (params.witness_allowed) {
                    EXPECT_EQ(read.GetWitnessHash(), original.GetWitnessHash()) << i;
                } else {
                    EXPECT_EQ(read.GetWitnessHash().ToUint256(), read.GetHash().ToUint256()) << i;
                }
            }
            DataStream written;
            written << params(in_place);
            EXPECT_EQ(HexStr(written), HexStr(bytes));
        }
    }
}

/** The error text of reading a block from bytes, in place (a span reader) or from a data stream. */
std::string BlockReadError(const std::vector<unsigned char>& bytes, bool in_place)
{
    try {
        CBlock block;
        if (in_place) {
            SpanReader reader{bytes};
            ParamsStream s{reader, SER_WITH_WITNESS};
            s >> block;
        } else {
            DataStream ss{bytes};
            ss >> SER_WITH_WITNESS(block);
        }
    } catch (const std::ios_base::failure& e) {
        return e.what();
    }
    return "no error";
}

TEST(TransactionTest, BlockReadInPlaceFailsLikeAnyStream)
{
    DataStream good;
    good << SER_WITH_WITNESS(*MixedBlock(2).vtx[1]);
    const std::string tx = HexStr(good);
    // Eighty zero bytes: reading a block parses the header without checking its proof of work.
    const std::string header(160, '0');
    // The flag announces witnesses but the only input has an empty stack, so the encoding is
    // refused: such a transaction belongs in the legacy form.
    const std::string superfluous = "02000000" "0001" "01" + IN1 + "00" "00" "00000000";
    struct Case {
        std::string hex;
        std::string error; // without the stream's name
    };
    // The first row fails in the third transaction, after two good ones; the second lacks the
    // final lock time byte. fdfc00 encodes 252 in three bytes although one is enough, and
    // fe01000002 is 0x02000001, one above the size limit 0x02000000.
    const Case cases[] = {
        {header + "03" + tx + tx + superfluous, "Superfluous witness record"},
        {header + "02" + tx + tx.substr(0, tx.size() - 2), "::read(): end of data"},
        {header + "fdfc00", "non-canonical ReadCompactSize()"},
        {header + "fe01000002", "ReadCompactSize(): size too large"},
    };
    for (const auto& c : cases) {
        const auto bytes = ParseHex(c.hex);
        const std::string in_place = BlockReadError(bytes, true), copied = BlockReadError(bytes, false);
        EXPECT_NE(in_place.find(c.error), std::string::npos) << in_place;
        EXPECT_NE(copied.find(c.error), std::string::npos) << copied;
    }
}

TEST(TransactionTest, MalformedEncodingsFailWithTheirTexts)
{
    struct Case {
        std::string hex;
        bool witness;
        std::string error;
    };
    const std::string in = "01" + IN1;
    // Flag value 1 means witnesses. Value 2 sets only an unknown bit; value 3 has its witness read
    // first, the item aa, and fails on the bit that remains. The truncated row holds 20 of the 32
    // bytes of the previous txid.
    const Case cases[] = {
        {"02000000" "0001" + in + "00" "00" "00000000", true, "Superfluous witness record"},
        {"02000000" "0002" + in + "00" "00000000", true, "Unknown transaction optional data"},
        {"02000000" "0003" + in + "00" "0101aa" "00000000", true, "Unknown transaction optional data"},
        {"02000000" "fe01000002", true, "ReadCompactSize(): size too large"},
        {"02000000" "fdfc00", true, "non-canonical ReadCompactSize()"},
        {"02000000" "01" + IN1.substr(0, 40), true, "DataStream::read(): end of data"},
        {"02000000" "01" "0100000000000000000000000000000000000000000000000000000000000000" "08000000" "fe01000002", false, "ReadCompactSize(): size too large"},
        {"02000000" "0001" + in + "00" "00000000", false, "no error"}, // zero inputs, one output
    };
    // The last row passes with bytes left over: the output takes 01 01 and six zeros as its value,
    // 257, then 00 as an empty script, and four zeros become the lock time.
    for (const auto& c : cases) EXPECT_EQ(ReadError(c.hex, c.witness ? SER_WITH_WITNESS : SER_NO_WITNESS), c.error) << c.hex;

    // Zero inputs and flag 0 under witness permission: no inputs, no outputs, then the lock time.
    DataStream ss{ParseHex("02000000" "00" "00" "78563412")};
    CMutableTransaction tx;
    ss >> SER_WITH_WITNESS(tx);
    EXPECT_TRUE(tx.vin.empty());
    EXPECT_TRUE(tx.vout.empty());
    EXPECT_EQ(tx.nLockTime, 0x12345678u);
    EXPECT_TRUE(ss.empty());

    // Under SER_NO_WITNESS 00 01 reads as zero inputs and one output.
    DataStream legacy{ParseHex("02000000" "00" "01" + OUT0 + "00000000")};
    CMutableTransaction tx2;
    legacy >> SER_NO_WITNESS(tx2);
    EXPECT_TRUE(tx2.vin.empty());
    EXPECT_EQ(tx2.vout.size(), 1u);
}

TEST(TransactionTest, ValueOutAndCoinbaseShape)
{
    auto value_out = [](std::vector<CAmount> values) -> std::string {
        CMutableTransaction tx;
        for (CAmount v : values) tx.vout.emplace_back(v, CScript());
        try {
            return std::to_string(CTransaction(tx).GetValueOut());
        } catch (const std::runtime_error& e) {
            return e.what();
        }
    };
    EXPECT_EQ(value_out({MAX_MONEY}), std::to_string(MAX_MONEY));
    // Each value is in range by itself; only the sum, one above MAX_MONEY, is not.
    EXPECT_EQ(value_out({1, MAX_MONEY}), "GetValueOut: value out of range");
    EXPECT_EQ(value_out({-1}), "GetValueOut: value out of range");
    EXPECT_EQ(value_out({}), "0");

    CMutableTransaction tx;
    tx.vin.emplace_back(COutPoint{});
    // A coinbase has exactly one input, whose outpoint is null: a zero hash with index 0xffffffff,
    // as COutPoint{} gives. The next checks break this with a second input and with index 0.
    EXPECT_TRUE(CTransaction(tx).IsCoinBase());
    tx.vin.emplace_back(COutPoint{});
    EXPECT_FALSE(CTransaction(tx).IsCoinBase());
    CMutableTransaction zero_n;
    zero_n.vin.emplace_back(COutPoint{Txid{}, 0});
    EXPECT_FALSE(CTransaction(zero_n).IsCoinBase());
}

// The sum of a transaction being built: every value and every running sum inside the
// money range, so that no input, however large or negative, can overflow it.
TEST(TransactionTest, CalculateOutputValueChecksEachStep)
{
    constexpr CAmount MAX_INT = std::numeric_limits<CAmount>::max();
    // No outputs give 0, not nullopt. {MAX_INT, MAX_INT, 2} adds up to 2^64, which 64 bits hold as
    // 0, so checking only the final sum would accept it.
    const std::vector<std::pair<std::vector<CAmount>, std::optional<CAmount>>> cases{
        {{}, 0},
        {{MAX_MONEY}, MAX_MONEY},
        {{MAX_MONEY - 1, 1}, MAX_MONEY},
        {{0, 0, 7}, 7},
        {{MAX_MONEY, 1}, std::nullopt},
        {{MAX_MONEY, MAX_MONEY}, std::nullopt},
        {{MAX_INT, 1}, std::nullopt},          // a plain sum would overflow here
        {{MAX_INT, MAX_INT, 2}, std::nullopt}, // or wrap back into range here
        {{-1}, std::nullopt},
        {{-5, 10}, std::nullopt}, // a negative value, later covered, is still refused
        {{10, -5}, std::nullopt},
        {{MAX_MONEY + 1}, std::nullopt},
    };
    for (const auto& [values, sum] : cases) {
        CMutableTransaction tx;
        for (CAmount v : values) tx.vout.emplace_back(v, CScript());
        EXPECT_EQ(CalculateOutputValue(tx), sum) << ::testing::PrintToString(values);
        EXPECT_EQ(CalculateOutputValue(CTransaction(tx)), sum) << ::testing::PrintToString(values);
        // The same bounds as the checked sum of a finished transaction.
        if (sum) {
            EXPECT_EQ(CTransaction(tx).GetValueOut(), *sum);
        } else {
            // Same limits, different report: GetValueOut throws where CalculateOutputValue returns
            // nullopt.
            EXPECT_THROW(CTransaction(tx).GetValueOut(), std::runtime_error) << ::testing::PrintToString(values);
        }
    }
}

TEST(TransactionTest, DebugTexts)
{
    CMutableTransaction tx = WitnessTx();
    // The null outpoint alone makes this input print as coinbase, though with three inputs the
    // transaction is not one.
    tx.vin.emplace_back(COutPoint{}, CScript() << std::vector<unsigned char>(20, 0xcd));
    const CTransaction ctx{tx};
    const std::string id = ctx.GetHash().ToString().substr(0, 10);
    // The outpoint hash shows as zeros because the text starts with the high bytes of a txid whose
    // value is 1. 287454020 is 0x11223344. A sequence of 0xffffffff, the default, is left out.
    const std::string expected =
        "CTransaction(hash=" + id + ", ver=1, vin.size=3, vout.size=1, nLockTime=287454020)\n"
        "    CTxIn(COutPoint(0000000000, 7), scriptSig=51, nSequence=4294967294)\n"
        "    CTxIn(COutPoint(0000000000, 8), scriptSig=)\n"
        "    CTxIn(COutPoint(0000000000, 4294967295), coinbase 14cdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcd)\n"
        "    CScriptWitness()\n"
        "    CScriptWitness(aabb, )\n"
        "    CScriptWitness()\n"
        "    CTxOut(nValue=0.00005000, scriptPubKey=6a)\n";
    EXPECT_EQ(ctx.ToString(), expected);
    EXPECT_EQ(CTxOut(-150000000, CScript()).ToString(), "CTxOut(nValue=-1.-50000000, scriptPubKey=)");
    // Amounts have eight decimals: 123456789012 splits into 1234 and 56789012. The script has 21
    // bytes, or 42 digits, of which 30 are printed.
    EXPECT_EQ(CTxOut(123456789012, CScript() << std::vector<unsigned char>(20, 0xab)).ToString(),
              "CTxOut(nValue=1234.56789012, scriptPubKey=14abababababababababababababab)");
}

TEST(TransactionTest, SignalsOptInReplaceability)
{
    CMutableTransaction tx;
    // New inputs have sequence 0xffffffff. 0xfffffffd is the highest value that signals, and one
    // such input is enough; 0xfffffffe does not signal.
    tx.vin.resize(2);
    EXPECT_FALSE(SignalsOptInRBF(CTransaction(tx)));
    tx.vin[1].nSequence = 0xfffffffe;
    EXPECT_FALSE(SignalsOptInRBF(CTransaction(tx)));
    tx.vin[1].nSequence = 0xfffffffd;
    EXPECT_TRUE(SignalsOptInRBF(CTransaction(tx)));
}

} // namespace
