// The JSON object of a transaction: members and their order, with and without the coins
// it spent.
#include <addresstype.h>
#include <consensus/amount.h>
#include <consensus/validation.h>
#include <crypto/sha256.h>
#include <core_io.h>
#include <primitives/coin.h>
#include <primitives/transaction.h>
#include <test/script/descriptor_fixture.h>
#include <test/script/varied_tx.h>
#include <undo.h>
#include <univalue/univalue.h>
#include <util/check.h>

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

using namespace descriptor_test;

namespace {

// The expected tree is put together by hand from Head, Inputs and Outputs, whose literals mirror
// the transaction Spend makes, so a change to Spend needs the same change in them. Script objects
// come from ScriptToUniv itself: tests built on them check where a script object stands, not what
// it says.
class TxToUnivTest : public DescriptorFixture
{
protected:
    // m_pkh and m_wpkh are computed from this key, and members are initialised in the order of
    // their declaration, so it has to stay above them.
    const CPubKey m_key = Secret(1).GetPubKey();
    const CScript m_pkh = GetScriptForDestination(PKHash(m_key));
    const CScript m_wpkh = GetScriptForDestination(WitnessV0KeyHash(m_key));

    // The first input has a script, a witness and its own sequence and the second has none of
    // them, so one transaction shows both when a member is written and when it is left out. The
    // outputs add up to 150000001, the sum the fee is reckoned from.
    CTransaction Spend() const
    {
        CMutableTransaction mtx;
        mtx.version = 2;
        mtx.nLockTime = 77;
        CTxIn in{Txid::FromUint256(uint256{0x11}), 3, CScript() << OP_1, 0xfffffffd};
        in.scriptWitness.stack = {{0xaa, 0xbb}, {}};
        mtx.vin.push_back(in);
        mtx.vin.emplace_back(Txid::FromUint256(uint256{0x22}), 0);
        mtx.vout.emplace_back(150000000, m_pkh);
        mtx.vout.emplace_back(1, m_wpkh);
        return CTransaction{mtx};
    }

    static UniValue ScriptObject(const CScript& script)
    {
        UniValue o{UniValue::VType::Object};
        ScriptToUniv(script, o, true, true);
        return o;
    }

    /** The members up to "vin" and the "vout" array, as every verbosity shows them. */
    UniValue Head(const CTransaction& tx) const
    {
        UniValue want{UniValue::VType::Object};
        want.pushKV("txid", tx.GetHash().GetHex());
        want.pushKV("hash", tx.GetWitnessHash().GetHex());
        // A literal, like the lock time below, so Head fits only transactions with version 2 and
        // lock time 77, as Spend makes.
        want.pushKV("version", 2);
        want.pushKV("size", tx.GetTotalSize());
        // Bytes outside the witness count four times and witness bytes once: three times the
        // stripped size plus the full size. Spend gives 158 bytes stripped and 166 in full, so 3 *
        // 158 + 166 = 640.
        const int64_t weight = 3 * ::GetSerializeSize(SER_NO_WITNESS(tx)) + ::GetSerializeSize(SER_WITH_WITNESS(tx));
        // Adding 3 before the division rounds up: 640 gives 160, while 641 would give 161.
        want.pushKV("vsize", (weight + 3) / 4);
        want.pushKV("weight", weight);
        want.pushKV("locktime", 77);
        return want;
    }

    UniValue Outputs() const
    {
        UniValue vout{UniValue::VType::Array};
        UniValue o0{UniValue::VType::Object};
        o0.pushKV("value", ValueFromAmount(150000000));
        o0.pushKV("n", 0);
        o0.pushKV("scriptPubKey", ScriptObject(m_pkh));
        vout.push_back(o0);
        UniValue o1{UniValue::VType::Object};
        o1.pushKV("value", ValueFromAmount(1));
        o1.pushKV("n", 1);
        o1.pushKV("scriptPubKey", ScriptObject(m_wpkh));
        vout.push_back(o1);
        return vout;
    }

    /** The input objects; prevouts, when given, go before "sequence". */
    static UniValue Inputs(const UniValue* prevout0, const UniValue* prevout1)
    {
        UniValue vin{UniValue::VType::Array};
        UniValue i0{UniValue::VType::Object};
        i0.pushKV("txid", uint256{0x11}.GetHex());
        i0.pushKV("vout", 3);
        UniValue sig0{UniValue::VType::Object};
        sig0.pushKV("asm", "1");
        sig0.pushKV("hex", "51");
        i0.pushKV("scriptSig", sig0);
        UniValue wit{UniValue::VType::Array};
        wit.push_back("aabb");
        wit.push_back("");
        i0.pushKV("txinwitness", wit);
        if (prevout0) i0.pushKV("prevout", *prevout0);
        i0.pushKV("sequence", 0xfffffffdU);
        vin.push_back(i0);
        UniValue i1{UniValue::VType::Object};
        i1.pushKV("txid", uint256{0x22}.GetHex());
        i1.pushKV("vout", 0);
        UniValue sig1{UniValue::VType::Object};
        // An empty script still gets its "scriptSig" object with two empty strings, while an input
        // without a witness gets no "txinwitness" at all.
        sig1.pushKV("asm", "");
        sig1.pushKV("hex", "");
        i1.pushKV("scriptSig", sig1);
        if (prevout1) i1.pushKV("prevout", *prevout1);
        i1.pushKV("sequence", 0xffffffffU);
        vin.push_back(i1);
        return vin;
    }
};

// Each case is compared as written text, so a member in the wrong place fails as surely as a wrong
// value.
TEST_F(TxToUnivTest, MembersByVerbosityAndUndoData)
{
    const CTransaction tx = Spend();
    CTxUndo undo;
    // One coin per input, in input order. They differ in height, coinbase mark, amount and script,
    // so two swapped prevouts would show.
    undo.vprevout.emplace_back(CTxOut{100000000, m_wpkh}, 120, true);
    undo.vprevout.emplace_back(CTxOut{60000000, m_pkh}, 7, false);
    const auto prevout = [&](const Coin& coin) {
        UniValue p{UniValue::VType::Object};
        p.pushKV("generated", coin.IsCoinBase());
        p.pushKV("height", static_cast<uint64_t>(coin.nHeight));
        p.pushKV("value", ValueFromAmount(coin.out.nValue));
        p.pushKV("scriptPubKey", ScriptObject(coin.out.scriptPubKey));
        return p;
    };
    const UniValue p0 = prevout(undo.vprevout[0]), p1 = prevout(undo.vprevout[1]);
    const uint256 block{0x33};

    struct Case {
        const char* label;
        const CTxUndo* undo;
        TxVerbosity verbosity;
        bool include_hex;
        uint256 block_hash;
    };
    // Undo data and verbosity vary apart from each other because they decide different members:
    // the fee needs just the undo data, while "prevout" needs both.
    const Case cases[] = {
        {"plain", nullptr, TxVerbosity::SHOW_DETAILS, true, uint256{}},
        {"no hex, in a block", nullptr, TxVerbosity::SHOW_DETAILS, false, block},
        {"undo data, details", &undo, TxVerbosity::SHOW_DETAILS, true, block},
        {"undo data, prevouts", &undo, TxVerbosity::SHOW_DETAILS_AND_PREVOUT, true, uint256{}},
        {"prevouts asked without undo data", nullptr, TxVerbosity::SHOW_DETAILS_AND_PREVOUT, true, uint256{}},
    };
    for (const auto& c : cases) {
        UniValue want = Head(tx);
        // Asking for prevouts without undo data is no error; the output is then the same as for
        // plain details.
        const bool prevouts = c.undo && c.verbosity == TxVerbosity::SHOW_DETAILS_AND_PREVOUT;
        want.pushKV("vin", Inputs(prevouts ? &p0 : nullptr, prevouts ? &p1 : nullptr));
        want.pushKV("vout", Outputs());
        // 160000000 spent less 150000001 paid leaves 9999999, shown at both verbosities whenever
        // undo data is given.
        if (c.undo) want.pushKV("fee", ValueFromAmount(100000000 + 60000000 - 150000001));
        if (!c.block_hash.IsNull()) want.pushKV("blockhash", c.block_hash.GetHex());
        if (c.include_hex) want.pushKV("hex", EncodeHexTx(tx));

        UniValue got{UniValue::VType::Object};
        TxToUniv(tx, c.block_hash, got, c.include_hex, c.undo, c.verbosity);
        EXPECT_EQ(got.write(), want.write()) << c.label;
    }
}

TEST_F(TxToUnivTest, CoinbaseInputHasNoOutpoint)
{
    CMutableTransaction mtx;
    mtx.version = 1;
    // A null outpoint in the single input is what makes this a coinbase. The script is 02f40100 in
    // hex: a two-byte push of 500, low byte first, then OP_0.
    mtx.vin.emplace_back(COutPoint{}, CScript() << 500 << OP_0);
    mtx.vin[0].scriptWitness.stack = {std::vector<unsigned char>(32, 0)};
    mtx.vout.emplace_back(5000000000, m_pkh);
    const CTransaction tx{mtx};
    UniValue got{UniValue::VType::Object};
    TxToUniv(tx, uint256{}, got, false);
    const UniValue& in = got["vin"][0];
    // The whole key list is compared, so "txid", "vout" and "scriptSig" must be absent, and the
    // witness still shows between the script and the sequence.
    EXPECT_EQ(in.getKeys(), (std::vector<std::string>{"coinbase", "txinwitness", "sequence"}));
    EXPECT_EQ(in["coinbase"].get_str(), HexStr(mtx.vin[0].scriptSig));
}

TEST_F(TxToUnivTest, MembersAlreadyPresentAreReplacedInPlace)
{
    // A caller's object that already holds some of the keys: each is replaced where it stands,
    // never repeated, and the caller's other members stay.
    const CTransaction tx = Spend();
    UniValue fresh{UniValue::VType::Object};
    TxToUniv(tx, uint256{}, fresh, false);
    UniValue got{UniValue::VType::Object};
    got.pushKV("mine", 1);
    // "vout" stands before "txid" here, the reverse of the writer's own order, so a member that
    // was removed and added again would be seen to move.
    got.pushKV("vout", "old");
    got.pushKV("txid", "old");
    TxToUniv(tx, uint256{}, got, false);
    // The caller's three keys come first as they stood; the rest follow in the order a fresh
    // object has them.
    std::vector<std::string> keys{"mine", "vout", "txid"};
    for (const std::string& key : fresh.getKeys()) {
        if (key != "vout" && key != "txid") keys.push_back(key);
    }
    EXPECT_EQ(got.getKeys(), keys);
    EXPECT_EQ(got["vout"].write(), fresh["vout"].write());
    EXPECT_EQ(got["txid"].write(), fresh["txid"].write());

    UniValue script{UniValue::VType::Object};
    script.pushKV("type", "old");
    ScriptToUniv(m_wpkh, script, true, true);
    EXPECT_EQ(script.getKeys(), (std::vector<std::string>{"type", "asm", "desc", "hex", "address"}));
    EXPECT_EQ(script["type"].get_str(), "witness_v0_keyhash");
}

TEST_F(TxToUnivTest, InternalFaultsThrow)
{
    const CTransaction tx = Spend();
    UniValue got{UniValue::VType::Object};
    EXPECT_THROW(TxToUniv(tx, uint256{}, got, true, nullptr, TxVerbosity::SHOW_TXID), NonFatalCheckError);
    // Spent coins worth less than the outputs: a negative fee.
    CTxUndo undo;
    // Two coins of 1 against outputs of 150000001 would make the fee -149999999.
    undo.vprevout.emplace_back(CTxOut{1, m_wpkh}, 1, false);
    undo.vprevout.emplace_back(CTxOut{1, m_pkh}, 1, false);
    UniValue again{UniValue::VType::Object};
    EXPECT_THROW(TxToUniv(tx, uint256{}, again, true, &undo, TxVerbosity::SHOW_DETAILS), NonFatalCheckError);
}

/** Transactions over every kind of output script and input that the writers render. */
class TxJsonVarietyTest : public TxToUnivTest
{
protected:
    static std::vector<CScript> OutputScripts() { return tx_variety::OutputScripts(); }

    std::vector<CTransaction> Transactions() const
    {
        std::vector<CTransaction> txs{tx_variety::Coinbase(), tx_variety::Spend()};
        // Decoded from outside, a transaction may pay a negative amount.
        CMutableTransaction odd;
        odd.version = 2;
        odd.vin.emplace_back(Txid::FromUint256(uint256{0x21}), 0);
        odd.vout.emplace_back(-1, m_pkh);
        // The lowest 64-bit value has no positive counterpart, so code that prints a sign and then
        // the negated amount has to treat it with care.
        odd.vout.emplace_back(std::numeric_limits<CAmount>::min(), m_wpkh);
        txs.emplace_back(odd);
        return txs;
    }

    static CTxUndo Undo(const CTransaction& tx) { return tx_variety::SpentCoins(tx); }

    struct Form {
        bool undo;
        TxVerbosity verbosity;
        bool include_hex;
        uint256 block_hash;
    };
    static std::vector<Form> Forms()
    {
        return {
            {false, TxVerbosity::SHOW_DETAILS, true, uint256{}},
            {false, TxVerbosity::SHOW_DETAILS, false, uint256{0x33}},
            {true, TxVerbosity::SHOW_DETAILS, true, uint256{}},
            {true, TxVerbosity::SHOW_DETAILS_AND_PREVOUT, true, uint256{0x34}},
            {true, TxVerbosity::SHOW_DETAILS_AND_PREVOUT, false, uint256{}},
        };
    }

    /** Calls f with each transaction in each form it can take and the tree TxToUniv makes of it. */
    template <typename F>
    void ForEachForm(F&& f) const
    {
        // The coinbase and the negative payer take the two forms without undo data and the
        // ordinary spend takes all five, so f runs nine times.
        for (const CTransaction& tx : Transactions()) {
            // Spent coins that pay less than the outputs are no fee: only the sane transactions get them.
            const bool can_have_undo = !tx.IsCoinBase() && tx.vout[0].nValue >= 0;
            const CTxUndo undo = can_have_undo ? Undo(tx) : CTxUndo{};
            for (const Form& form : Forms()) {
                if (form.undo && !can_have_undo) continue;
                const CTxUndo* const spent = form.undo ? &undo : nullptr;
                // A new tree for each form: TxToUniv keeps members it finds, so a reused one would
                // carry a fee or block hash over to the next form.
                UniValue tree{UniValue::VType::Object};
                TxToUniv(tx, form.block_hash, tree, form.include_hex, spent, form.verbosity);
                f(tx, form, spent, tree);
            }
        }
    }
};

TEST_F(TxJsonVarietyTest, TextIsTheTreeWritten)
{
    ForEachForm([](const CTransaction& tx, const Form& f, const CTxUndo* undo, const UniValue& tree) {
        std::string text;
        JsonWriter out{text};
        // Two in a row: the writer separates them.
        out.BeginArray();
        TxToJson(tx, f.block_hash, out, f.include_hex, undo, f.verbosity);
        TxToJson(tx, f.block_hash, out, f.include_hex, undo, f.verbosity);
        out.EndArray();
        out.Finish();
        EXPECT_EQ(text, "[" + tree.write() + "," + tree.write() + "]") << tx.GetHash().GetHex() << " " << int(f.verbosity);
    });
}

// The text of these transactions as the writers gave it when they built only value trees, so
// that a change to the text of any member (amounts, hex, assembly, descriptors, addresses,
// order) shows; the digest of it all keeps the test short.
TEST_F(TxJsonVarietyTest, TextStaysAsItWas)
{
    std::string all;
    ForEachForm([&](const CTransaction&, const Form&, const CTxUndo*, const UniValue& tree) {
        // The digest rests on the order of transactions and forms as well as on their text, so
        // adding one to either list calls for a new constant.
        all += tree.write();
        all += '\n';
    });
    for (const CScript& script : OutputScripts()) {
        UniValue o{UniValue::VType::Object};
        ScriptToUniv(script, o, /*include_hex=*/false, /*include_address=*/true);
        // Indented by two, so the digest covers the multi-line layout too, besides the compact one
        // above.
        all += o.write(2);
        all += '\n';
    }
    unsigned char digest[CSHA256::OUTPUT_SIZE];
    CSHA256().Write(reinterpret_cast<const unsigned char*>(all.data()), all.size()).Finalize(digest);
    // The full text is printed on a mismatch, since the digest alone can't tell which member
    // changed.
    EXPECT_EQ(HexStr(digest), "f9d3538ea71ed8e0e4d78527cebaccfdd7f11082833785e7507ddf5881ad25dc") << all;
}

} // namespace
