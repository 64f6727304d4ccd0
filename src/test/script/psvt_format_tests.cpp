// The PSVT byte format: every record read and written back byte for byte, and every
// malformed form refused with its message.
#include <key.h>
#include <psvt.h>
#include <pubkey.h>
#include <uint256.h>
#include <util/strencodings.h>

#include <test/script/psvt_fixture.h>
#include <test/script/sign_fixture.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace psvt_format_test {

using namespace psvt_test;
using sign_test::FixedKey;

// Serializes the public key of fixed test key n. The result is 33 bytes, a header byte and the
// 32-byte X coordinate, and the tables rely on that size: type 02 followed by these bytes makes
// the 34-byte key that a partial signature record needs.
Bytes PubBytes(unsigned char n) { return sign_test::SignBytes(FixedKey(n).GetPubKey()); }

// Drops the header byte of the compressed key, which leaves the 32-byte X coordinate that the
// Taproot records use as a key.
Bytes XOnlyBytes(unsigned char n)
{
    const Bytes pub = PubBytes(n);
    return Bytes(pub.begin() + 1, pub.end());
}

// The parentheses in Bytes(n, c) matter: they ask for n copies of c, where braces would build a
// two-element list holding n and c.
Bytes Filled(size_t n, unsigned char c) { return Bytes(n, c); }

/** Fingerprint aa bb cc dd and the given steps. */
Bytes OriginValue(const std::vector<uint32_t>& path)
{
    // The four fingerprint bytes are present even with no steps, so OriginValue({}) is 4 bytes
    // long and OriginValue({1, 2}) is 12. A well-formed origin is therefore a non-zero multiple of
    // four bytes, which is the rule that the malformed rows with 0, 3, 5, 6 and 7 bytes break.
    Bytes v{0xAA, 0xBB, 0xCC, 0xDD};
    for (uint32_t step : path) v = Cat({v, LE32(step)});
    return v;
}

/** An extended public key with version: main-kiv's version, depth 1, parent fingerprint, child 5, chain code, key. */
Bytes XpubBytes(unsigned char key_n, unsigned char chain_byte)
{
    // The parts add up to 4 + 1 + 4 + 4 + 32 + 33 = 78 bytes, so a global record key, with its
    // type byte in front, is 79 bytes. The child number is written big-endian here, unlike the
    // little-endian steps of OriginValue.
    return Cat({{0x04, 0x88, 0xB3, 0x1F}, {0x01}, {0x11, 0x22, 0x33, 0x44}, {0x00, 0x00, 0x00, 0x05}, Filled(32, chain_byte), PubBytes(key_n)});
}

/** A key-value record as bytes. */
Bytes Rec(const Bytes& key, const Bytes& value) { return Cat({Field(key), Field(value)}); }

// These five bytes open the serialized form. They carry no length prefix, so they are joined on
// directly and not through Field.
Bytes Magic() { return {'p', 's', 'v', 't', 0xFF}; }

/** Magic, the unsigned transaction, then the maps given whole (each with its separator). */
Bytes Psvt(const Bytes& tx, const Bytes& global_records, const std::vector<Bytes>& maps)
{
    // The transaction is a record like the others: key length 01, key 00, then the value's length
    // and bytes. The last 00 is a zero key length, which is how a map ends. global_records goes in
    // untouched, so a caller can pass records in any order, repeated or broken.
    Bytes out = Cat({Magic(), Rec({0x00}, tx), global_records, {0x00}});
    // No separator is added here. Maps are told apart by position alone, the inputs first and then
    // the outputs, so a caller must pass one per input and output, with {0x00} standing for an
    // empty map, unless a missing map is the point of the case.
    for (const Bytes& m : maps) out = Cat({out, m});
    return out;
}

// Joins the records in the order given and closes the map with its zero byte. An empty list gives
// the single byte 00, which is a valid empty map.
Bytes Map(const std::vector<Bytes>& records)
{
    Bytes out;
    for (const Bytes& r : records) out = Cat({out, r});
    return Cat({out, {0x00}});
}

// Takes the list by value, so reversing it leaves the caller's records alone. With the canonical
// tables as input it yields the same map content in the order furthest from the writer's.
Bytes Reversed(std::vector<Bytes> records)
{
    std::reverse(records.begin(), records.end());
    return Map(records);
}

/** A previous transaction (legacy form) paying to two outputs. */
Bytes PrevTx() { return LegacyTxBytes({TxInBytes(FakeTxid(9), 3)}, {TxOutBytes(5000, {0x51}), TxOutBytes(6000, {0x00, 0x14, 0x01, 0x02})}); }

/** The same transaction with one witness item on its input. */
Bytes PrevTxWithWitness()
{
    // After the version come the 00 01 marker and flag of the witness form, and after the outputs
    // the stack of the one input: 01 item, holding AB CD. Inputs, outputs, version and lock time
    // must stay equal to those in PrevTx. A txid leaves the witness out, so both forms then share
    // one txid and SpendingPrevTx can spend either.
    return Cat({LE32(2), {0x00, 0x01}, CompactSize(1), TxInBytes(FakeTxid(9), 3), CompactSize(2), TxOutBytes(5000, {0x51}), TxOutBytes(6000, {0x00, 0x14, 0x01, 0x02}),
                {0x01}, Field({0xAB, 0xCD}), LE32(0)});
}

/** The unsigned transaction spending output 1 of PrevTx. */
Bytes SpendingPrevTx() { return LegacyTxBytes({TxInBytes(TxidOf(PrevTx()), 1)}, {TxOutBytes(4000, {0x51})}); }

/** Two byte strings in bytewise order. */
std::pair<Bytes, Bytes> Sorted(Bytes a, Bytes b)
{
    // Both arguments are copies, so the swap does not touch the caller's values. The keys are
    // derived, so their order is worked out here and not assumed from the key numbers.
    if (b < a) std::swap(a, b);
    return {a, b};
}

// One case for the round trip test. Leave expected empty when the input is already in the writer's
// order; fill it when records are reordered, dropped or rewritten on the way through.
struct RoundTripRow {
    std::string name;
    Bytes input;
    Bytes expected; //!< the writer's bytes; the input itself when empty
};

// Holds the record tables as static functions so that the round trip test and the field test draw
// on the same bytes. A change to a record here usually needs a matching change to the values
// checked in FieldsHoldWhatTheRecordsSaid.
class PsvtFormatTest : public sign_test::SignTestBase
{
protected:
    // Gives the global records that follow the unsigned transaction, in the order the writer puts
    // them: extended keys grouped by origin, then proprietary records, then unknown ones by key.
    // There is no separator, since Psvt adds it.
    static Bytes GlobalRecordsCanonical()
    {
        // Two extended keys under the shorter origin, one under the longer; within an origin by key.
        const auto [x1, x2] = Sorted(XpubBytes(3, 0x31), XpubBytes(4, 0x32));
        // A proprietary key is FC, the identifier's length, the identifier, a subtype and free key
        // data, so FC 03 'v' 'k' 'z' 01 'x' means identifier vkz, subtype 1 and data x. The last
        // two records have types the reader does not know. FD 00 01 is a three-byte compact size
        // for type 256, and it sorts after 0A 01 because keys are compared bytewise.
        return Cat({Rec(Cat({{0x01}, x1}), OriginValue({0x8000002C})), Rec(Cat({{0x01}, x2}), OriginValue({0x8000002C})),
                    Rec(Cat({{0x01}, XpubBytes(5, 0x33)}), OriginValue({0x8000002C, 0})),
                    Rec({0xFC, 0x03, 'v', 'k', 'z', 0x01, 'x'}, {'p', 'v'}),
                    Rec({0x0A, 0x01}, {0x01}), Rec({0xFD, 0x00, 0x01}, {0x02})});
    }

    // Lists input records in the writer's order: known types ascending, then the proprietary
    // record, then unknown ones, which is why type 09 stands near the end. Record 00 carries
    // PrevTx, so the list has to go with an unsigned transaction that spends it, such as
    // SpendingPrevTx. With SimpleTx the reader refuses it for a wrong outpoint hash.
    static std::vector<Bytes> InputRecordsCanonical()
    {
        // Sizes here are those the reader accepts. Hash keys are 20 bytes for types 0A and 0C and
        // 32 for 0B and 0D. A type 14 key is an X-only key plus a 32-byte hash. Control blocks are
        // 33 bytes plus a multiple of 32, here 33 and 65. The value of type 15 ends with the leaf
        // version, so 51 C0 is script 51 with version C0. The value of type 16 is a hash count,
        // that many 32-byte hashes and an origin.
        return {
            Rec({0x00}, PrevTx()),
            Rec({0x01}, TxOutBytes(6000, {0x00, 0x14, 0x01, 0x02})),
            Rec(Cat({{0x02}, PubBytes(1)}), {0x30, 0x01, 0x02}),
            Rec({0x03}, LE32(0x81)),
            Rec({0x04}, {0x00, 0x14, 0x07}),
            Rec({0x05}, {0x51, 0x52}),
            Rec(Cat({{0x06}, PubBytes(2)}), OriginValue({1, 2})),
            Rec(Cat({{0x0A}, Filled(20, 0x0A)}), {'r'}),
            Rec(Cat({{0x0B}, Filled(32, 0x0B)}), {'s'}),
            Rec(Cat({{0x0C}, Filled(20, 0x0C)}), {'h'}),
            Rec(Cat({{0x0D}, Filled(32, 0x0D)}), {'d'}),
            Rec({0x13}, Filled(64, 0x13)),
            Rec(Cat({{0x14}, XOnlyBytes(6), Filled(32, 0x14)}), Filled(65, 0x14)),
            // One leaf with two control blocks: the shorter is written first.
            Rec(Cat({{0x15}, Filled(33, 0xC0)}), {0x51, 0xC0}),
            Rec(Cat({{0x15}, Filled(65, 0xC1)}), {0x51, 0xC0}),
            Rec(Cat({{0x16}, XOnlyBytes(7)}), Cat({{0x01}, Filled(32, 0x16), OriginValue({3})})),
            Rec({0x17}, XOnlyBytes(8)),
            Rec({0x18}, Filled(32, 0x18)),
            Rec({0xFC, 0x02, 'a', 'b', 0x00}, {'p'}),
            Rec({0x09}, {'u'}),
            Rec({0xFD, 0x00, 0x01}, {'w'}),
        };
    }

    // Lists output records in the writer's order, which differs from the input side: the
    // proprietary record comes after type 02 and before the Taproot types 05 to 07. Types 03 and
    // 04 have a meaning for inputs but are unknown for outputs, so they come last.
    static std::vector<Bytes> OutputRecordsCanonical()
    {
        // The type 06 value is a run of leaves, each a depth, a leaf version, a script length and
        // the script. Here 01 C0 01 51 and 01 C0 01 52 are two leaves at depth 1, which together
        // fill the tree. The type 07 value has a hash count of 00 and then a bare fingerprint, the
        // shortest origin allowed.
        return {
            Rec({0x00}, {0x00, 0x14, 0x09}),
            Rec({0x01}, {0x52}),
            Rec(Cat({{0x02}, PubBytes(10)}), OriginValue({7})),
            Rec({0xFC, 0x01, 'o', 0x02}, {'q'}),
            Rec({0x05}, XOnlyBytes(11)),
            Rec({0x06}, {0x01, 0xC0, 0x01, 0x51, 0x01, 0xC0, 0x01, 0x52}),
            Rec(Cat({{0x07}, XOnlyBytes(12)}), Cat({{0x00}, OriginValue({})})),
            Rec({0x03}, {'a'}),
            Rec({0x04}, {'b'}),
        };
    }

    // Builds the cases in pairs where it can: a map in the writer's order must come back
    // unchanged, and the same records in another order must come back as that first map. This
    // shows that the reader takes records in any order while the writer has one fixed order.
    static std::vector<RoundTripRow> RoundTripRows()
    {
        std::vector<RoundTripRow> rows;
        const Bytes global = GlobalRecordsCanonical();
        rows.push_back({"minimal", MinimalPsvt(), {}});
        // With no inputs and outputs the unsigned transaction is ten bytes: version, two zero
        // counts and lock time. No map follows, so the PSVT ends with the separator of the global
        // map.
        rows.push_back({"no inputs or outputs", MinimalPsvt(0, 0), {}});
        rows.push_back({"global records", Psvt(SimpleTx(1, 1), global, {{0x00}, {0x00}}), {}});
        {
            // Shuffled: the longer origin first, unknown records backwards, a version 0 record
            // that is not written back.
            const auto [x1, x2] = Sorted(XpubBytes(3, 0x31), XpubBytes(4, 0x32));
            // Here x2 comes before x1 and FD 00 01 before 0A 01, so sorting by origin, by key
            // within an origin and by unknown key are all put to the test. Sorted gets the same
            // two keys as in GlobalRecordsCanonical; if they differ, the expected bytes no longer
            // describe the same records.
            const Bytes shuffled = Cat({Rec({0xFD, 0x00, 0x01}, {0x02}), Rec({0xFB}, LE32(0)), Rec(Cat({{0x01}, XpubBytes(5, 0x33)}), OriginValue({0x8000002C, 0})),
                                        Rec(Cat({{0x01}, x2}), OriginValue({0x8000002C})), Rec({0x0A, 0x01}, {0x01}),
                                        Rec({0xFC, 0x03, 'v', 'k', 'z', 0x01, 'x'}, {'p', 'v'}), Rec(Cat({{0x01}, x1}), OriginValue({0x8000002C}))});
            rows.push_back({"global records shuffled", Psvt(SimpleTx(1, 1), shuffled, {{0x00}, {0x00}}), Psvt(SimpleTx(1, 1), global, {{0x00}, {0x00}})});
        }
        // Kept in a variable because it is the input of one row and the expected result of the
        // next.
        const Bytes input_map = Map(InputRecordsCanonical());
        // SpendingPrevTx has one input and one output, so exactly two maps follow: the full input
        // map and an empty output map.
        rows.push_back({"every input record", Psvt(SpendingPrevTx(), {}, {input_map, {0x00}}), {}});
        rows.push_back({"every input record shuffled", Psvt(SpendingPrevTx(), {}, {Reversed(InputRecordsCanonical()), {0x00}}), Psvt(SpendingPrevTx(), {}, {input_map, {0x00}})});
        {
            const Bytes witness_utxo = Rec({0x01}, TxOutBytes(6000, {0x00, 0x14, 0x01, 0x02}));
            const Bytes final_sig = Rec({0x07}, {0x01, 0x07});
            // The value is a serialized witness stack: 02 items, the first of length 01 holding
            // AA, the second of length 00. An empty item counts and has to survive the round trip.
            const Bytes final_witness = Rec({0x08}, {0x02, 0x01, 0xAA, 0x00});
            const Bytes prop = Rec({0xFC, 0x01, 'f', 0x00}, {'p'});
            const Bytes unknown = Rec({0x09}, {'u'});
            // The partial signature, the redeem script and the Taproot key signature are read but
            // not written back, because the input already has its final scripts. The one-byte
            // signature value 30 is enough, as the reader does not check the signature's encoding
            // for type 02.
            const Bytes full = Map({witness_utxo, Rec(Cat({{0x02}, PubBytes(1)}), {0x30}), Rec({0x04}, {0x51}), Rec({0x13}, Filled(64, 1)), final_sig, final_witness, prop, unknown});
            // This is what remains of a finalised input: the UTXO, both final fields, and the
            // proprietary and unknown records, which the writer keeps in either state.
            const Bytes kept = Map({witness_utxo, final_sig, final_witness, prop, unknown});
            rows.push_back({"finalised input", Psvt(SimpleTx(1, 1), {}, {full, {0x00}}), Psvt(SimpleTx(1, 1), {}, {kept, {0x00}})});
        }
        // The reader accepts the witness form, but the writer emits the previous transaction
        // without its witness. The outpoint check passes because the txid is the same for both
        // forms.
        rows.push_back({"previous transaction with witness",
                        Psvt(SpendingPrevTx(), {}, {Map({Rec({0x00}, PrevTxWithWitness())}), {0x00}}),
                        Psvt(SpendingPrevTx(), {}, {Map({Rec({0x00}, PrevTx())}), {0x00}})});
        // Output maps need no special previous transaction, so these rows use SimpleTx with an
        // empty input map in front.
        const Bytes output_map = Map(OutputRecordsCanonical());
        rows.push_back({"every output record", Psvt(SimpleTx(1, 1), {}, {{0x00}, output_map}), {}});
        rows.push_back({"every output record shuffled", Psvt(SimpleTx(1, 1), {}, {{0x00}, Reversed(OutputRecordsCanonical())}), Psvt(SimpleTx(1, 1), {}, {{0x00}, output_map})});
        // Four maps follow in the order input 0, input 1, output 0, output 1. Records in the first
        // and last map alone would show a map read into the wrong slot. The record in the last map
        // also has an empty value, which must be kept as a record.
        rows.push_back({"two inputs, two outputs", Psvt(SimpleTx(2, 2), {}, {Map({Rec({0x09}, {1})}), {0x00}, {0x00}, Map({Rec({0x03}, {})})}), {}});
        return rows;
    }
};

TEST_F(PsvtFormatTest, RecordsComeBackInTheWritersOrder)
{
    for (const RoundTripRow& row : RoundTripRows()) {
        SCOPED_TRACE(row.name);
        PartiallySignedTransaction psvt;
        std::string error;
        // A failed ASSERT leaves the whole test and not just this row, since the checks below have
        // no decoded PSVT to work on.
        ASSERT_TRUE(DecodeRawPSVT(psvt, AsBytes(row.input), error)) << error;
        const Bytes written = WritePsvt(psvt);
        // Comparing hex text makes a mismatch readable in the test output. An empty expected field
        // falls back to the row's input, which claims that the input was already in the writer's
        // form.
        EXPECT_EQ(HexStr(written), HexStr(row.expected.empty() ? row.input : row.expected));

        // The writer's bytes read back to themselves, and so does their Base64 text.
        PartiallySignedTransaction again;
        ASSERT_TRUE(DecodeBase64PSVT(again, EncodeBase64(written), error)) << error;
        EXPECT_EQ(HexStr(WritePsvt(again)), HexStr(written));
    }
}

// The round trip alone would also pass if records were stored under the wrong field and written
// back from there, so this test looks at the decoded members themselves.
TEST_F(PsvtFormatTest, FieldsHoldWhatTheRecordsSaid)
{
    PartiallySignedTransaction psvt;
    std::string error;
    // One PSVT carries all three canonical tables. The input map decodes because the unsigned
    // transaction is SpendingPrevTx, whose outpoint names the txid of PrevTx.
    ASSERT_TRUE(DecodeRawPSVT(psvt, AsBytes(Psvt(SpendingPrevTx(), GlobalRecordsCanonical(), {Map(InputRecordsCanonical()), Map(OutputRecordsCanonical())})), error)) << error;

    // Three extended key records give two entries, since the map is keyed by origin and holds a
    // set of keys for each. The first entry is the origin with the shorter path and has two keys.
    ASSERT_EQ(psvt.global_xpubs.size(), 2u);
    EXPECT_EQ(psvt.global_xpubs.begin()->second.size(), 2u);
    EXPECT_EQ(psvt.global_xpubs.begin()->first.path, (std::vector<uint32_t>{0x8000002C}));
    // The canonical table has no FB record, and the reader leaves the version unset and does not
    // fill in 0.
    EXPECT_FALSE(psvt.psvt_version.has_value());
    ASSERT_EQ(psvt.proprietary.size(), 1u);
    EXPECT_EQ(psvt.proprietary.begin()->subtype, 1u);
    EXPECT_EQ(psvt.proprietary.begin()->identifier, (Bytes{'v', 'k', 'z'}));
    // The unknown records are those with keys 0A 01 and FD 00 01.
    EXPECT_EQ(psvt.unknown.size(), 2u);

    const PSVTInput& in = psvt.inputs.at(0);
    // Has to be an ASSERT, because the next check dereferences the pointer.
    ASSERT_TRUE(in.non_witness_utxo);
    EXPECT_EQ(in.non_witness_utxo->GetHash().ToUint256(), TxidOf(PrevTx()));
    EXPECT_EQ(in.witness_utxo.nValue, 6000);
    // The record holds 81 00 00 00, so this also checks the little-endian reading.
    EXPECT_EQ(in.sighash, 0x81);
    ASSERT_EQ(in.partial_signatures.size(), 1u);
    // Signatures are keyed by the hash of the public key and not by the key itself, hence GetID().
    EXPECT_EQ(in.partial_signatures.begin()->first, FixedKey(1).GetPubKey().GetID());
    ASSERT_EQ(in.vip32_derivs.size(), 1u);
    EXPECT_EQ(in.vip32_derivs.begin()->second.path, (std::vector<uint32_t>{1, 2}));
    // The two type 15 records have the same script and leaf version, so they share one entry keyed
    // by that pair, and its value collects both control blocks.
    ASSERT_EQ(in.taproot_scripts.size(), 1u);
    EXPECT_EQ(in.taproot_scripts.begin()->first.second, 0xC0);
    EXPECT_EQ(in.taproot_scripts.begin()->second.size(), 2u);
    ASSERT_EQ(in.taproot_vip32_derivs.size(), 1u);
    // The value is a pair: the set of leaf hashes first, then the key origin. The record names one
    // hash.
    EXPECT_EQ(in.taproot_vip32_derivs.begin()->second.first.size(), 1u);
    EXPECT_EQ(in.unknown.size(), 2u);

    const PSVTOutput& out = psvt.outputs.at(0);
    ASSERT_EQ(out.taproot_tree.size(), 2u);
    // The size check above is an ASSERT, so stepping to the second leaf stays in range. Leaves
    // keep the order of the record, so this is the one with script 52.
    const auto second = *std::next(out.taproot_tree.begin());
    EXPECT_EQ(second.depth, 1);
    EXPECT_EQ(second.leaf_version, 0xC0);
    EXPECT_EQ(Bytes(second.script.begin(), second.script.end()), (Bytes{0x52}));
    ASSERT_EQ(out.taproot_vip32_derivs.size(), 1u);
    // The record's origin is a fingerprint with no steps, which is valid and gives an empty path.
    EXPECT_TRUE(out.taproot_vip32_derivs.begin()->second.second.path.empty());
    EXPECT_EQ(out.unknown.size(), 2u);
}

// Made by tools/gen_psvt_base64.py from the same record tables.
struct Base64Row {
    const char* hex;
    const char* base64;
};
// Row order must match the list assembled in the test below, since rows are paired by index. The
// PSVTs are 72, 19 and 136 bytes long, so the first needs no Base64 padding, while the other two
// leave one byte over and end in two padding signs.
const Base64Row PSVT_BASE64_TABLE[] = {
    {"70737674ff01003d02000000010102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f200000000000ffffffff01e803000000000000015100000000000000",
     "cHN2dP8BAD0CAAAAAQECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gAAAAAAD/////AegDAAAAAAAAAVEAAAAAAAAA"},
    {"70737674ff01000a0200000000000000000000",
     "cHN2dP8BAAoCAAAAAAAAAAAAAA=="},
    {"70737674ff01007a02000000020102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f200000000000ffffffff02030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20210100000000ffffffff03e8030000000000000151e9030000000000000151ea03000000000000015100000000000000000000",
     "cHN2dP8BAHoCAAAAAgECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gAAAAAAD/////AgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4fICEBAAAAAP////8D6AMAAAAAAAABUekDAAAAAAAAAVHqAwAAAAAAAAFRAAAAAAAAAAAAAA=="},
};

TEST_F(PsvtFormatTest, Base64TextMatchesAnIndependentEncoder)
{
    // One input and one output by default, then none of either, then two inputs and three outputs:
    // the same shapes as the table's rows, in the same order.
    const std::vector<Bytes> assembled{MinimalPsvt(), MinimalPsvt(0, 0), MinimalPsvt(2, 3)};
    // Stops the test if a row was added on one side only; without this the loop could index past
    // the end of the table.
    ASSERT_EQ(std::size(PSVT_BASE64_TABLE), assembled.size());
    for (size_t i = 0; i < assembled.size(); ++i) {
        SCOPED_TRACE(i);
        const Bytes bytes = ParseHex(PSVT_BASE64_TABLE[i].hex);
        // Ties the fixture's byte assembly to the table, so an error in the helpers shows up here
        // and not as a fault of the encoder checked next.
        EXPECT_EQ(bytes, assembled[i]);
        EXPECT_EQ(EncodeBase64(bytes), PSVT_BASE64_TABLE[i].base64);
        PartiallySignedTransaction psvt;
        std::string error;
        ASSERT_TRUE(DecodeBase64PSVT(psvt, PSVT_BASE64_TABLE[i].base64, error)) << error;
        EXPECT_EQ(WritePsvt(psvt), bytes);
    }
}

// The reader refuses a derivation record with an invalid key, so this state cannot come from
// decoding. The test decodes a good PSVT and then puts the bad key into the struct by hand.
TEST_F(PsvtFormatTest, InvalidPublicKeyInADerivationFailsTheWrite)
{
    PartiallySignedTransaction psvt;
    std::string error;
    ASSERT_TRUE(DecodeRawPSVT(psvt, AsBytes(MinimalPsvt()), error)) << error;
    CPubKey invalid; // header 0xFF
    psvt.outputs[0].vip32_derivs.emplace(invalid, KeyOriginInfo{});
    DataStream s;
    try {
        s << psvt;
        // Reached if the write raised no exception. FAIL records the failure and returns from the
        // test.
        FAIL() << "written";
    } catch (const std::ios_base::failure& e) {
        // Searching backwards from position 0 can match at index 0 alone, so this is a prefix
        // test. The standard library may add its own text after the message in what().
        EXPECT_EQ(std::string(e.what()).rfind("Invalid CPubKey being serialized", 0), 0u) << e.what();
    }
}

// One case for the refusal test: the complete serialized bytes, including magic, and the error
// they must give. The name appears in the trace when a row fails.
struct MalformedRow {
    std::string name;
    Bytes bytes;
    std::string message; //!< the leading text of the error
};

/** The PSVT with one input map and one output map made of these records. */
Bytes WithInput(const std::vector<Bytes>& records) { return Psvt(SimpleTx(1, 1), {}, {Map(records), {0x00}}); }
// The input map is empty, so an error must come from the output records.
Bytes WithOutput(const std::vector<Bytes>& records) { return Psvt(SimpleTx(1, 1), {}, {{0x00}, Map(records)}); }
// Psvt has already written the unsigned transaction, so a type 00 record passed here is the second
// one. Cases that need no transaction, a bad one or a missing separator cannot use this helper and
// join their bytes from Magic() themselves.
Bytes WithGlobal(const std::vector<Bytes>& records)
{
    Bytes g;
    for (const Bytes& r : records) g = Cat({g, r});
    return Psvt(SimpleTx(1, 1), g, {{0x00}, {0x00}});
}

// Derives from PsvtFormatTest for its fixture setup. The tests of the base fixture are not run
// again under this name.
class PsvtMalformedTest : public PsvtFormatTest
{
protected:
    // Builds the refused inputs. Some rows break two rules at once and so fix which check comes
    // first. For a second version record with a longer key, the duplicate is reported; for a
    // second type 13 record with a longer key, the key length is. Reordering the reader's checks
    // would change these messages even though the input is still refused.
    static std::vector<MalformedRow> Rows()
    {
        const Bytes tx = SimpleTx(1, 1);
        const Bytes pub = PubBytes(1);
        const Bytes xpub = Cat({{0x01}, XpubBytes(3, 0x31)});
        Bytes bad_xpub = xpub;
        std::fill(bad_xpub.end() - 32, bad_xpub.end(), 0xFF); // x beyond the field: no point
        // The input is put together by hand: 32 bytes of previous txid, the output index, a script
        // length of 01 with script 51, and the sequence. That one-byte scriptSig is what makes it
        // unfit as an unsigned transaction.
        const Bytes scriptsig_tx = LegacyTxBytes({Cat({Bytes(32, 0x01), LE32(0), {0x01, 0x51}, LE32(0xFFFFFFFF)})}, {TxOutBytes(1, {0x51})});
        Bytes xpub_deeper = xpub;
        // Index 0 is the record type and 1 to 4 are the version bytes, which puts the depth at
        // index 5.
        xpub_deeper[5] = 0x02; // the depth: the same key and chain code still make a repeat
        const Bytes origin = OriginValue({1});
        const Bytes x32 = XOnlyBytes(6);

        // Rows built with Cat in place of Rec state a length that does not fit the value. Type 08
        // states 4 bytes while its stack, 01 01 AA, takes 3. Type 17 states 1F, or 31, in front of
        // 32 bytes. Compact sizes have two failures: FD 10 00 spends three bytes on 16, which fits
        // in one, and FE 01 00 00 02 is 0x02000001, one above the limit of 0x02000000. In the tree
        // rows, a single leaf at depth 1 lacks its sibling, and a second leaf at depth 0 has no
        // place left.
        std::vector<MalformedRow> rows = {
            // Framing and the global map.
            {"wrong magic", {'p', 's', 'v', 't', 0xFE}, "Invalid PSVT magic bytes"},
            {"magic and empty global map", Cat({Magic(), {0x00}}), "No unsigned transaction was provided"},
            {"global map without separator", Cat({Magic(), Rec({0x00}, tx)}), "Separator is missing at the end of the global map"},
            {"record cut short", Cat({Magic(), {0x05, 0x00, 0x01}}), "DataStream::read(): end of data"},
            {"two unsigned transactions", WithGlobal({Rec({0x00}, tx)}), "Duplicate Key, unsigned tx already provided"},
            {"unsigned tx key of two bytes", Cat({Magic(), Rec({0x00, 0x01}, tx)}), "Global unsigned tx key is more than one byte type"},
            {"unsigned tx with a scriptSig", Cat({Magic(), Rec({0x00}, scriptsig_tx), {0x00}}), "Unsigned tx does not have empty scriptSigs and scriptWitnesses."},
            {"unsigned tx value one byte longer", Cat({Magic(), {0x01, 0x00}, CompactSize(tx.size() + 1), tx, {0x00, 0x00, 0x00}}), "Size of value was not the stated size"},
            {"version 1", WithGlobal({Rec({0xFB}, LE32(1))}), "Unsupported version number"},
            {"version twice", WithGlobal({Rec({0xFB}, LE32(0)), Rec({0xFB}, LE32(0))}), "Duplicate Key, version already provided"},
            {"version twice, second key longer", WithGlobal({Rec({0xFB}, LE32(0)), Rec({0xFB, 0x00}, LE32(0))}), "Duplicate Key, version already provided"},
            {"version key of two bytes", WithGlobal({Rec({0xFB, 0x00}, LE32(0))}), "Global version key is more than one byte type"},
            {"version value of length 2", WithGlobal({Rec({0xFB}, {0x00, 0x00}), Rec({0x09}, {0x01})}), "Size of value was not the stated size"},
            {"xpub key of 78 bytes", WithGlobal({Rec(Bytes(xpub.begin(), xpub.end() - 1), origin)}), "Size of key was not the expected size for the type global xpub"},
            {"xpub with an invalid key", WithGlobal({Rec(bad_xpub, origin)}), "Invalid pubkey"},
            {"xpub twice under different origins", WithGlobal({Rec(xpub, origin), Rec(xpub, OriginValue({2}))}), "Duplicate key, global xpub already provided"},
            {"xpub repeated at another depth", WithGlobal({Rec(xpub, origin), Rec(xpub_deeper, origin)}), "Duplicate key, global xpub already provided"},
            {"origin of 6 bytes", WithGlobal({Rec(xpub, {1, 2, 3, 4, 5, 6})}), "Invalid length for HD key path"},
            {"origin of 0 bytes", WithGlobal({Rec(xpub, {})}), "Invalid length for HD key path"},
            {"unknown key twice", WithGlobal({Rec({0x0A}, {1}), Rec({0x0A}, {2})}), "Duplicate Key, key for unknown value already provided"},
            {"proprietary key alone", WithGlobal({Rec({0xFC}, {1})}), "SpanReader::read(): end of data"},
            {"proprietary subtype missing", WithGlobal({Rec({0xFC, 0x01, 'a'}, {1})}), "SpanReader::read(): end of data"},
            {"proprietary key twice", WithGlobal({Rec({0xFC, 0x01, 'a', 0x00}, {1}), Rec({0xFC, 0x01, 'a', 0x00}, {2})}), "Duplicate Key, proprietary key already found"},
            {"type 16 in three bytes", WithGlobal({Rec({0xFD, 0x10, 0x00}, {1})}), "non-canonical ReadCompactSize()"},
            {"key length non-canonical", Cat({Magic(), {0xFD, 0x01, 0x00}}), "non-canonical ReadCompactSize()"},
            {"key length above the limit", Cat({Magic(), {0xFE, 0x01, 0x00, 0x00, 0x02}, Filled(100, 0)}), "ReadCompactSize(): size too large"},
            {"value length above the limit", Cat({Magic(), {0x01, 0x0A, 0xFE, 0x01, 0x00, 0x00, 0x02}, Filled(100, 0)}), "ReadCompactSize(): size too large"},
            {"inputs missing", Psvt(SimpleTx(2, 1), {}, {{0x00}}), "Inputs provided does not match the number of inputs in transaction."},
            {"outputs missing", Psvt(SimpleTx(1, 2), {}, {{0x00}, {0x00}}), "Outputs provided does not match the number of outputs in transaction."},
            {"extra byte", Cat({MinimalPsvt(), {0x00}}), "extra data after PSVT"},
            {"previous tx of another txid", Psvt(SimpleTx(1, 1), {}, {Map({Rec({0x00}, PrevTx())}), {0x00}}), "Non-witness UTXO does not match outpoint hash"},
            {"previous tx without the output", Psvt(LegacyTxBytes({TxInBytes(TxidOf(PrevTx()), 2)}, {TxOutBytes(1, {0x51})}), {}, {Map({Rec({0x00}, PrevTx())}), {0x00}}),
             "Input specifies output index that does not exist"},

            // Input records.
            {"input map without separator", Cat({Magic(), Rec({0x00}, tx), {0x00}, Rec({0x09}, {1})}), "Separator is missing at the end of an input map"},
            {"in 00 twice", WithInput({Rec({0x00}, PrevTx()), Rec({0x00}, PrevTx())}), "Duplicate Key, input non-witness utxo already provided"},
            {"in 00 key of two bytes", WithInput({Rec({0x00, 0x00}, PrevTx())}), "Non-witness utxo key is more than one byte type"},
            {"in 01 twice", WithInput({Rec({0x01}, TxOutBytes(1, {})), Rec({0x01}, TxOutBytes(1, {}))}), "Duplicate Key, input witness utxo already provided"},
            {"in 01 key of two bytes", WithInput({Rec({0x01, 0x00}, TxOutBytes(1, {}))}), "Witness utxo key is more than one byte type"},
            {"in 01 value longer than stated", WithInput({Cat({{0x01, 0x01, 0x08}, TxOutBytes(1, {})})}), "Size of value was not the stated size"},
            {"in 02 key of 33 bytes", WithInput({Rec(Cat({{0x02}, Bytes(pub.begin(), pub.end() - 1)}), {1})}), "Size of key was not the expected size for the type partial signature pubkey"},
            {"in 02 uncompressed header in 34 bytes", WithInput({Rec(Cat({{0x02, 0x04}, Bytes(pub.begin() + 1, pub.end())}), {1})}), "Invalid pubkey"},
            {"in 02 same key twice", WithInput({Rec(Cat({{0x02}, pub}), {1}), Rec(Cat({{0x02}, pub, {}}), {2}), Rec({0x09}, {})}), "Duplicate Key, input partial signature for pubkey already provided"},
            {"in 03 twice", WithInput({Rec({0x03}, LE32(1)), Rec({0x03}, LE32(1))}), "Duplicate Key, input sighash type already provided"},
            {"in 03 key of two bytes", WithInput({Rec({0x03, 0x00}, LE32(1))}), "Sighash type key is more than one byte type"},
            {"in 03 value of 5 bytes", WithInput({Rec({0x03}, Cat({LE32(1), {0}}))}), "Size of value was not the stated size"},
            {"in 04 twice", WithInput({Rec({0x04}, {1}), Rec({0x04}, {1})}), "Duplicate Key, input redeemScript already provided"},
            {"in 04 key of two bytes", WithInput({Rec({0x04, 0x00}, {1})}), "Input redeemScript key is more than one byte type"},
            {"in 05 twice", WithInput({Rec({0x05}, {1}), Rec({0x05}, {1})}), "Duplicate Key, input witnessScript already provided"},
            {"in 05 key of two bytes", WithInput({Rec({0x05, 0x00}, {1})}), "Input witnessScript key is more than one byte type"},
            {"in 06 key of 2 bytes", WithInput({Rec({0x06, 0x02}, origin)}), "Size of key was not the expected size for the type VIP32 keypath"},
            {"in 06 invalid key", WithInput({Rec(Cat({{0x06, 0x05}, Filled(32, 1)}), origin)}), "Invalid pubkey"},
            {"in 06 same key twice", WithInput({Rec(Cat({{0x06}, pub}), origin), Rec(Cat({{0x06}, pub}), origin)}), "Duplicate Key, pubkey derivation path already provided"},
            {"in 06 origin of 5 bytes", WithInput({Rec(Cat({{0x06}, pub}), {1, 2, 3, 4, 5})}), "Invalid length for HD key path"},
            {"in 07 twice", WithInput({Rec({0x07}, {1}), Rec({0x07}, {1})}), "Duplicate Key, input final scriptSig already provided"},
            {"in 07 key of two bytes", WithInput({Rec({0x07, 0x00}, {1})}), "Final scriptSig key is more than one byte type"},
            {"in 08 twice", WithInput({Rec({0x08}, {0}), Rec({0x08}, {0})}), "Duplicate Key, input final scriptWitness already provided"},
            {"in 08 key of two bytes", WithInput({Rec({0x08, 0x00}, {0})}), "Final scriptWitness key is more than one byte type"},
            {"in 08 stated length beyond the stack", WithInput({Cat({{0x01, 0x08, 0x04, 0x01, 0x01, 0xAA}}), Rec({0x09}, {1})}), "Size of value was not the stated size"},
            {"in 0A key of 20 bytes", WithInput({Rec(Cat({{0x0A}, Filled(19, 1)}), {1})}), "Size of key was not the expected size for the type ripemd160 preimage"},
            {"in 0A twice", WithInput({Rec(Cat({{0x0A}, Filled(20, 1)}), {1}), Rec(Cat({{0x0A}, Filled(20, 1)}), {2})}), "Duplicate Key, input ripemd160 preimage already provided"},
            {"in 0B key of 32 bytes", WithInput({Rec(Cat({{0x0B}, Filled(31, 1)}), {1})}), "Size of key was not the expected size for the type sha256 preimage"},
            {"in 0B twice", WithInput({Rec(Cat({{0x0B}, Filled(32, 1)}), {1}), Rec(Cat({{0x0B}, Filled(32, 1)}), {2})}), "Duplicate Key, input sha256 preimage already provided"},
            {"in 0C key of 22 bytes", WithInput({Rec(Cat({{0x0C}, Filled(21, 1)}), {1})}), "Size of key was not the expected size for the type hash160 preimage"},
            {"in 0C twice", WithInput({Rec(Cat({{0x0C}, Filled(20, 1)}), {1}), Rec(Cat({{0x0C}, Filled(20, 1)}), {2})}), "Duplicate Key, input hash160 preimage already provided"},
            {"in 0D key of 34 bytes", WithInput({Rec(Cat({{0x0D}, Filled(33, 1)}), {1})}), "Size of key was not the expected size for the type hash256 preimage"},
            {"in 0D twice", WithInput({Rec(Cat({{0x0D}, Filled(32, 1)}), {1}), Rec(Cat({{0x0D}, Filled(32, 1)}), {2})}), "Duplicate Key, input hash256 preimage already provided"},
            {"in 13 twice", WithInput({Rec({0x13}, Filled(64, 1)), Rec({0x13}, Filled(64, 1))}), "Duplicate Key, input Taproot key signature already provided"},
            {"in 13 twice, second key longer", WithInput({Rec({0x13}, Filled(64, 1)), Rec({0x13, 0x00}, Filled(64, 1))}), "Input Taproot key signature key is more than one byte type"},
            {"in 13 of 63 bytes", WithInput({Rec({0x13}, Filled(63, 1))}), "Input Taproot key path signature is shorter than 64 bytes"},
            {"in 13 of 66 bytes", WithInput({Rec({0x13}, Filled(66, 1))}), "Input Taproot key path signature is longer than 65 bytes"},
            {"in 14 twice", WithInput({Rec(Cat({{0x14}, x32, Filled(32, 2)}), Filled(64, 1)), Rec(Cat({{0x14}, x32, Filled(32, 2)}), Filled(64, 1))}), "Duplicate Key, input Taproot script signature already provided"},
            {"in 14 key of 64 bytes", WithInput({Rec(Cat({{0x14}, x32, Filled(31, 2)}), Filled(64, 1))}), "Input Taproot script signature key is not 65 bytes"},
            {"in 14 of 63 bytes", WithInput({Rec(Cat({{0x14}, x32, Filled(32, 2)}), Filled(63, 1))}), "Input Taproot script path signature is shorter than 64 bytes"},
            {"in 14 of 66 bytes", WithInput({Rec(Cat({{0x14}, x32, Filled(32, 2)}), Filled(66, 1))}), "Input Taproot script path signature is longer than 65 bytes"},
            {"in 15 twice", WithInput({Rec(Cat({{0x15}, Filled(33, 1)}), {0x51, 0xC0}), Rec(Cat({{0x15}, Filled(33, 1)}), {0x52, 0xC0})}), "Duplicate Key, input Taproot leaf script already provided"},
            {"in 15 key of 33 bytes", WithInput({Rec(Cat({{0x15}, Filled(32, 1)}), {0x51, 0xC0})}), "Taproot leaf script key is not at least 34 bytes"},
            {"in 15 key of 35 bytes", WithInput({Rec(Cat({{0x15}, Filled(34, 1)}), {0x51, 0xC0})}), "Input Taproot leaf script key's control block size is not valid"},
            {"in 15 empty value", WithInput({Rec(Cat({{0x15}, Filled(33, 1)}), {})}), "Input Taproot leaf script must be at least 1 byte"},
            {"in 16 twice", WithInput({Rec(Cat({{0x16}, x32}), Cat({{0x00}, origin})), Rec(Cat({{0x16}, x32}), Cat({{0x00}, origin}))}), "Duplicate Key, input Taproot VIP32 keypath already provided"},
            {"in 16 key of 32 bytes", WithInput({Rec(Cat({{0x16}, Bytes(x32.begin(), x32.end() - 1)}), Cat({{0x00}, origin}))}), "Input Taproot VIP32 keypath key is not at 33 bytes"},
            {"in 16 hashes beyond the value", WithInput({Cat({Field(Cat({{0x16}, x32})), {0x04, 0x01}, Filled(32, 7), Rec({0x09}, {1})})}), "Input Taproot VIP32 keypath has an invalid length"},
            {"in 16 origin of 3 bytes", WithInput({Rec(Cat({{0x16}, x32}), {0x00, 1, 2, 3})}), "Invalid length for HD key path"},
            {"in 17 twice", WithInput({Rec({0x17}, x32), Rec({0x17}, x32)}), "Duplicate Key, input Taproot internal key already provided"},
            {"in 17 key of two bytes", WithInput({Rec({0x17, 0x00}, x32)}), "Input Taproot internal key key is more than one byte type"},
            {"in 17 value of 31 bytes", WithInput({Cat({{0x01, 0x17, 0x1F}, x32})}), "Size of value was not the stated size"},
            {"in 18 twice", WithInput({Rec({0x18}, x32), Rec({0x18}, x32)}), "Duplicate Key, input Taproot merkle root already provided"},
            {"in 18 key of two bytes", WithInput({Rec({0x18, 0x00}, x32)}), "Input Taproot merkle root key is more than one byte type"},
            {"in 18 value of 33 bytes", WithInput({Rec({0x18}, Cat({x32, {0}}))}), "Size of value was not the stated size"},
            {"in FC key alone", WithInput({Rec({0xFC}, {1})}), "SpanReader::read(): end of data"},
            {"in FC twice", WithInput({Rec({0xFC, 0x00, 0x00}, {1}), Rec({0xFC, 0x00, 0x00}, {1})}), "Duplicate Key, proprietary key already found"},
            {"in unknown twice", WithInput({Rec({0x09}, {1}), Rec({0x09}, {2})}), "Duplicate Key, key for unknown value already provided"},

            // Output records.
            {"output map without separator", Cat({Magic(), Rec({0x00}, tx), {0x00}, {0x00}, Rec({0x03}, {1})}), "Separator is missing at the end of an output map"},
            {"out 00 twice", WithOutput({Rec({0x00}, {1}), Rec({0x00}, {1})}), "Duplicate Key, output redeemScript already provided"},
            {"out 00 key of two bytes", WithOutput({Rec({0x00, 0x00}, {1})}), "Output redeemScript key is more than one byte type"},
            {"out 01 twice", WithOutput({Rec({0x01}, {1}), Rec({0x01}, {1})}), "Duplicate Key, output witnessScript already provided"},
            {"out 01 key of two bytes", WithOutput({Rec({0x01, 0x00}, {1})}), "Output witnessScript key is more than one byte type"},
            {"out 02 key of 2 bytes", WithOutput({Rec({0x02, 0x02}, origin)}), "Size of key was not the expected size for the type VIP32 keypath"},
            {"out 02 invalid key", WithOutput({Rec(Cat({{0x02, 0x02}, Filled(32, 0xFF)}), origin)}), "Invalid pubkey"},
            {"out 02 same key twice", WithOutput({Rec(Cat({{0x02}, pub}), origin), Rec(Cat({{0x02}, pub}), OriginValue({}))}), "Duplicate Key, pubkey derivation path already provided"},
            {"out 02 origin of 7 bytes", WithOutput({Rec(Cat({{0x02}, pub}), Filled(7, 1))}), "Invalid length for HD key path"},
            {"out 05 twice", WithOutput({Rec({0x05}, x32), Rec({0x05}, x32)}), "Duplicate Key, output Taproot internal key already provided"},
            {"out 05 key of two bytes", WithOutput({Rec({0x05, 0x00}, x32)}), "Output Taproot internal key key is more than one byte type"},
            {"out 05 value of 33 bytes", WithOutput({Rec({0x05}, Cat({x32, {0}}))}), "Size of value was not the stated size"},
            {"out 06 twice", WithOutput({Rec({0x06}, {0x00, 0xC0, 0x00}), Rec({0x06}, {0x00, 0xC0, 0x00})}), "Duplicate Key, output Taproot tree already provided"},
            {"out 06 key of two bytes", WithOutput({Rec({0x06, 0x00}, {0x00, 0xC0, 0x00})}), "Output Taproot tree key is more than one byte type"},
            {"out 06 empty", WithOutput({Rec({0x06}, {})}), "Output Taproot tree must not be empty"},
            {"out 06 leaf at depth 129", WithOutput({Rec({0x06}, {129, 0xC0, 0x00})}), "Output Taproot tree has as leaf greater than Taproot maximum depth"},
            {"out 06 leaf at depth 128 alone", WithOutput({Rec({0x06}, {128, 0xC0, 0x00})}), "Output Taproot tree is malformed"},
            {"out 06 leaf version C1", WithOutput({Rec({0x06}, {0x00, 0xC1, 0x00})}), "Output Taproot tree has a leaf with an invalid leaf version"},
            {"out 06 ends after a depth", WithOutput({Rec({0x06}, {0x01, 0xC0, 0x00, 0x01})}), "SpanReader::read(): end of data"},
            {"out 06 script longer than the value", WithOutput({Rec({0x06}, {0x00, 0xC0, 0x02, 0x51})}), "SpanReader::read(): end of data"},
            {"out 06 one leaf at depth 1", WithOutput({Rec({0x06}, {0x01, 0xC0, 0x00})}), "Output Taproot tree is malformed"},
            {"out 06 two roots", WithOutput({Rec({0x06}, {0x00, 0xC0, 0x00, 0x00, 0xC0, 0x00})}), "Output Taproot tree is malformed"},
            {"out 07 twice", WithOutput({Rec(Cat({{0x07}, x32}), Cat({{0x00}, origin})), Rec(Cat({{0x07}, x32}), Cat({{0x00}, origin}))}), "Duplicate Key, output Taproot VIP32 keypath already provided"},
            {"out 07 key of 34 bytes", WithOutput({Rec(Cat({{0x07}, x32, {0}}), Cat({{0x00}, origin}))}), "Output Taproot VIP32 keypath key is not at 33 bytes"},
            {"out 07 hashes beyond the value", WithOutput({Cat({Field(Cat({{0x07}, x32})), {0x04, 0x01}, Filled(32, 7), Rec({0x03}, {1})})}), "Output Taproot VIP32 keypath has an invalid length"},
            {"out 07 no origin", WithOutput({Rec(Cat({{0x07}, x32}), {0x00})}), "Invalid length for HD key path"},
            {"out FC twice", WithOutput({Rec({0xFC, 0x00, 0x01}, {1}), Rec({0xFC, 0x00, 0x01}, {2})}), "Duplicate Key, proprietary key already found"},
            {"out unknown twice", WithOutput({Rec({0x03}, {1}), Rec({0x03}, {2})}), "Duplicate Key, key for unknown value already provided"},
        };
        return rows;
    }
};

TEST_F(PsvtMalformedTest, EveryBrokenRuleHasItsMessage)
{
    // A reused target: a failed read leaves what it held.
    const Bytes held = MinimalPsvt(2, 1);
    // Each row starts with a fresh PSVT that is first filled from held, so one row cannot
    // influence the next.
    for (const MalformedRow& row : Rows()) {
        SCOPED_TRACE(row.name);
        PartiallySignedTransaction psvt;
        std::string error;
        ASSERT_TRUE(DecodeRawPSVT(psvt, AsBytes(held), error)) << error;
        EXPECT_FALSE(DecodeRawPSVT(psvt, AsBytes(row.bytes), error));
        // The platform may append to a stream failure's text: the message is its leading text.
        EXPECT_EQ(error.substr(0, row.message.size()), row.message) << error;
        // Works as a check for leftovers because held is already in the writer's form and has two
        // inputs, a different shape from most rows. Fields taken over from a failed read would
        // change the written bytes.
        EXPECT_EQ(WritePsvt(psvt), held);
    }
}

// The accepting side of the limits tested above: a row here sits next to a refused one, such as 64
// and 65 signature bytes against 63 and 66. A check that became too strict would pass the refusal
// test but fail here.
TEST_F(PsvtMalformedTest, BordersThatAreAccepted)
{
    const Bytes x32 = XOnlyBytes(6);
    // A type 15 key of 66 bytes is the type byte plus a 65-byte control block, that is 33 + 32. A
    // type 15 value of C0 alone is an empty script with its leaf version. In the type 16 row with
    // count 02, the same hash is given twice, and the reader takes the repeat without an error.
    const std::vector<std::pair<std::string, Bytes>> rows = {
        {"in 13 of 64 bytes", WithInput({Rec({0x13}, Filled(64, 1))})},
        {"in 13 of 65 bytes", WithInput({Rec({0x13}, Filled(65, 1))})},
        {"in 15 key of 66 bytes", WithInput({Rec(Cat({{0x15}, Filled(65, 1)}), {0x51, 0xC0})})},
        {"in 15 value of one byte", WithInput({Rec(Cat({{0x15}, Filled(33, 1)}), {0xC0})})},
        {"in 16 fingerprint only", WithInput({Rec(Cat({{0x16}, x32}), Cat({{0x00}, OriginValue({})}))})},
        {"in 16 repeated leaf hashes collapse", WithInput({Rec(Cat({{0x16}, x32}), Cat({{0x02}, Filled(32, 3), Filled(32, 3), OriginValue({})}))})},
        {"out 06 one leaf at depth 0", WithOutput({Rec({0x06}, {0x00, 0xC0, 0x03, 0x01, 0x02, 0x03})})},
        {"out 06 two leaves at depth 1", WithOutput({Rec({0x06}, {0x01, 0xC0, 0x00, 0x01, 0xC0, 0x00})})},
        {"type 256 unknown", WithGlobal({Rec({0xFD, 0x00, 0x01}, {})})},
        {"version 0", WithGlobal({Rec({0xFB}, LE32(0))})},
    };
    for (const auto& [name, bytes] : rows) {
        PartiallySignedTransaction psvt;
        std::string error;
        // EXPECT lets the remaining rows run after a failure. The check covers acceptance alone,
        // not what was stored.
        EXPECT_TRUE(DecodeRawPSVT(psvt, AsBytes(bytes), error)) << name << ": " << error;
    }
}

// Takes one valid text and spoils it in two ways, then adds a text that was never valid, to show
// that the text is refused before any PSVT parsing begins.
TEST_F(PsvtMalformedTest, Base64TextMustBeCanonical)
{
    const std::string good = EncodeBase64(MinimalPsvt());
    // The good text is 96 characters for 72 bytes, with no padding. Cutting one leaves 95, which
    // is not a multiple of four. The trailing space shows that whitespace is not skipped, and the
    // exclamation marks have a fitting length but lie outside the alphabet.
    for (const std::string& text : {good.substr(0, good.size() - 1), good + " ", std::string("!!!!")}) {
        PartiallySignedTransaction psvt;
        std::string error;
        EXPECT_FALSE(DecodeBase64PSVT(psvt, text, error)) << text;
        // The whole message is compared here and not just its start, since this error does not
        // come from a stream exception.
        EXPECT_EQ(error, "invalid base64") << text;
    }
}

} // namespace psvt_format_test
