// Miniscript policies spent for real: a descriptor gives the output and what the signer
// needs, ProduceSignature builds the witness, and the interpreter judges it.
#include <crypto/ripemd160.h>
#include <crypto/sha256.h>
#include <hash.h>
#include <script/descriptor.h>
#include <script/interpreter.h>
#include <script/miniscript.h>
#include <script/sign.h>
#include <script/sign_miniscript_contexts.h>
#include <script/signingprovider.h>
#include <test/script/descriptor_fixture.h>
#include <test/script/sign_fixture.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <set>
#include <string>
#include <vector>

using namespace descriptor_test;

namespace {

// The length matters: each hash fragment's script first checks that its input is 32 bytes long, so
// a preimage of another size could satisfy none of them.
const std::vector<unsigned char> MSS_PREIMAGE(32, 0x42);

/** The preimage's hash under each of the four hash fragments, by fragment name. */
const std::map<std::string, std::vector<unsigned char>>& MssHashes()
{
    // The lambda runs once, on the first call, and the map then lives until the program ends, so
    // Fill and Spend read the same hashes and can hold references into it.
    static const std::map<std::string, std::vector<unsigned char>> hashes = [] {
        std::vector<unsigned char> sha(CSHA256::OUTPUT_SIZE), ripemd(CRIPEMD160::OUTPUT_SIZE);
        CSHA256().Write(MSS_PREIMAGE.data(), MSS_PREIMAGE.size()).Finalize(sha.data());
        CRIPEMD160().Write(MSS_PREIMAGE.data(), MSS_PREIMAGE.size()).Finalize(ripemd.data());
        // Hash is SHA256 applied twice and Hash160 is RIPEMD160 over SHA256, so the four entries
        // differ although they share one preimage: two are 32 bytes long and two are 20.
        const uint256 h256 = Hash(MSS_PREIMAGE);
        const uint160 h160 = Hash160(MSS_PREIMAGE);
        return std::map<std::string, std::vector<unsigned char>>{
            {"sha256", sha}, {"ripemd160", ripemd}, {"hash256", {h256.begin(), h256.end()}}, {"hash160", {h160.begin(), h160.end()}}};
    }();
    return hashes;
}

/** The witness, without the script (and control block) on top, as one letter per element:
 *  S a signature, 0 an empty element, 1 the element 0x01, P the preimage, K a key. */
std::string MssShape(const std::vector<std::vector<unsigned char>>& stack, size_t trailing)
{
    std::string out;
    // Elements are read from the bottom of the stack up, so the last letter is what the script
    // consumes first. Adding trailing to i, rather than subtracting it from the unsigned size,
    // means a stack shorter than trailing gives an empty string instead of wrapping round.
    for (size_t i = 0; i + trailing < stack.size(); ++i) {
        const auto& e = stack[i];
        // The order of these tests matters: the preimage is as long as an x-only key, so it has to
        // be compared by value before the length test that yields K.
        if (e.empty()) {
            out += '0';
        } else if (e == std::vector<unsigned char>{1}) {
            out += '1';
        } else if (e == MSS_PREIMAGE) {
            out += 'P';
        } else if (e.size() == 32 || e.size() == 33) {
            out += 'K';
        } else if (e.size() == 64 || (e.size() >= 70 && e.size() <= 73)) {
            // 64 bytes is a Schnorr signature with the default sighash type; 70 to 73 bytes is a
            // DER-encoded ECDSA signature with its sighash byte.
            out += 'S';
        } else {
            // No expected shape contains a question mark, so an element of unforeseen form makes
            // the comparison fail and shows up in the message.
            out += '?';
        }
    }
    return out;
}

// One spend: what the output demands, what the signer is given and the witness that must result.
// Signers, preimage and locks vary separately, so one policy can appear both as satisfiable and as
// not.
struct MssRow {
    std::string policy; //!< keys as A, B, C; H is the preimage's hash under the fragment around it
    // Chooses a tr() leaf over a wsh() script, and with it the key encoding and the number of
    // trailing witness elements that are stripped.
    bool tap;
    std::set<char> signers;
    bool preimage;
    // Becomes the transaction's nLockTime, which after() is compared with; the sequence below goes
    // on the input, for older().
    uint32_t lock_time;
    uint32_t sequence;
    std::string shape; //!< empty: the input must stay incomplete
};

} // namespace

// Outside the anonymous namespace: the tests derive from it.
class MiniscriptSpendTest : public DescriptorFixture
{
protected:
    // Maps A to 1, B to 2 and C to 3. Spend derives the secrets with the same formula, and the two
    // must stay in step or the signer would hold keys that the script does not name.
    static std::string KeyText(char name, bool tap)
    {
        const unsigned char n = static_cast<unsigned char>(name - 'A' + 1);
        return tap ? XHex(n) : PubHex(n);
    }

    static std::string Fill(const std::string& policy, bool tap)
    {
        std::string out;
        for (size_t i = 0; i < policy.size(); ++i) {
            const char c = policy[i];
            // A letter is a placeholder only when no letter or digit touches it. The casts are
            // needed because isalnum is undefined for negative char values.
            const bool alone = (i == 0 || !std::isalnum(static_cast<unsigned char>(policy[i - 1]))) &&
                               (i + 1 == policy.size() || !std::isalnum(static_cast<unsigned char>(policy[i + 1])));
            if (alone && c >= 'A' && c <= 'C') {
                out += KeyText(c, tap);
            } else if (alone && c == 'H') {
                // H must directly follow its fragment's opening parenthesis. With out ending in
                // ",sha256(", the search starts just before that parenthesis and stops at the
                // comma, leaving "sha256" as the map key. If H's fragment opens the policy,
                // nothing is found and npos + 1 wraps to 0, which still yields the whole name. An
                // unknown name makes at() throw.
                const size_t open = out.find_last_of(",(:", out.size() - 2);
                out += HexStr(MssHashes().at(out.substr(open + 1, out.size() - open - 2)));
            } else {
                out += c;
            }
        }
        return out;
    }

    /** Signs the single input spending the row's output; returns whether it completed, and checks it verifies. */
    void Spend(const MssRow& row)
    {
        SCOPED_TRACE(row.policy + (row.tap ? " in tr()" : " in wsh()"));
        // No signer letter maps to 20, so no secret is added for the internal key and a tr()
        // output has to be spent through its leaves.
        const std::string text = row.tap ? "tr(" + XHex(20) + "," + Fill(row.policy, true) + ")" : "wsh(" + Fill(row.policy, false) + ")";
        auto desc = MustParse(text);
        // A failed ASSERT returns from Spend only, so the caller still goes on to the next row.
        ASSERT_TRUE(desc);
        FlatSigningProvider provider;
        const auto scripts = ExpandAt(*desc, 0, &provider);
        ASSERT_EQ(scripts.size(), 1u);
        for (char signer : row.signers) {
            const CKey key = Secret(static_cast<unsigned char>(signer - 'A' + 1));
            provider.keys.emplace(key.GetPubKey().GetID(), key);
        }

        sign_test::SpendingTx s({CTxOut(5000, scripts[0])});
        s.tx.nLockTime = row.lock_time;
        s.tx.vin[0].nSequence = row.sequence;
        // The cached hashes cover the input's sequence, so they are computed again, in a fresh
        // object, after the locks are set. Init is given a copy of the spent outputs so that
        // s.spent stays intact, and force makes it precompute although the input has no witness
        // yet.
        s.txdata = PrecomputedTransactionData();
        s.txdata.Init(s.tx, std::vector<CTxOut>(s.spent), /*force=*/true);

        SignatureData sigdata;
        // The preimage is offered under all four hashes; the policy picks out the one it names.
        if (row.preimage) {
            sigdata.sha256_preimages[MssHashes().at("sha256")] = MSS_PREIMAGE;
            sigdata.hash256_preimages[MssHashes().at("hash256")] = MSS_PREIMAGE;
            sigdata.ripemd160_preimages[MssHashes().at("ripemd160")] = MSS_PREIMAGE;
            sigdata.hash160_preimages[MssHashes().at("hash160")] = MSS_PREIMAGE;
        }
        const bool complete = ProduceSignature(provider, s.Creator(0), scripts[0], sigdata);
        // There is no finished witness to compare or verify here, so the refusal itself is the
        // whole check.
        if (row.shape.empty()) {
            EXPECT_FALSE(complete);
            return;
        }
        ASSERT_TRUE(complete);
        // A script path spend ends with the leaf script and the control block, a P2WSH spend with
        // the witness script alone.
        EXPECT_EQ(MssShape(sigdata.scriptWitness.stack, row.tap ? 2 : 1), row.shape);
        ScriptError err;
        EXPECT_TRUE(s.Verify(0, sigdata, &err)) << ScriptErrorString(err);
    }
};

namespace {

// A final sequence makes OP_CHECKLOCKTIMEVERIFY fail, and its top bit turns relative locks off, so
// neither after() nor older() can hold with it.
constexpr uint32_t MSS_FINAL = 0xffffffff;
// One below final lets nLockTime count, which after() needs; the top bit is still set, so older()
// stays unsatisfiable.
constexpr uint32_t MSS_NON_FINAL = 0xfffffffe;

} // namespace

TEST_F(MiniscriptSpendTest, EveryYesVerifiesAndEveryNoStaysIncomplete)
{
    // Shapes read bottom to top. In thresh(2,pk(A),s:pk(B),sln:older(5)) signed by A at sequence
    // 5, "00S" is A's signature on top, then the empty element that dissatisfies B, then the empty
    // selector that leads l: into older(5). Lock rows straddle the limit: older(10) passes at
    // sequence 10 and fails at 9.
    const std::vector<MssRow> rows{
        {"and_v(v:pk(A),pk(B))", false, {'A', 'B'}, false, 0, MSS_FINAL, "SS"},
        {"and_v(v:pk(A),pk(B))", false, {'A'}, false, 0, MSS_FINAL, ""},
        {"or_d(pk(A),pk(B))", false, {'B'}, false, 0, MSS_FINAL, "S0"},
        {"or_d(pk(A),pk(B))", false, {'A', 'B'}, false, 0, MSS_FINAL, "S"},
        {"or_i(pk(A),pk(B))", false, {'A'}, false, 0, MSS_FINAL, "S1"},
        {"and_b(pk(A),s:pk(B))", false, {'A', 'B'}, false, 0, MSS_FINAL, "SS"},
        {"or_b(pk(A),s:pk(B))", false, {'B'}, false, 0, MSS_FINAL, "S0"},
        {"and_v(or_c(pk(A),v:pk(B)),pk(C))", false, {'B', 'C'}, false, 0, MSS_FINAL, "SS0"},
        {"andor(pk(A),pk(B),pk(C))", false, {'C'}, false, 0, MSS_FINAL, "S0"},
        {"andor(pk(A),pk(B),pk(C))", false, {'A', 'B'}, false, 0, MSS_FINAL, "SS"},
        {"and_v(v:pkh(A),older(10))", false, {'A'}, false, 0, 10, "SK"},
        {"and_v(v:pkh(A),older(10))", false, {'A'}, false, 0, 9, ""},
        {"and_v(v:pk(A),after(500))", false, {'A'}, false, 500, MSS_NON_FINAL, "S"},
        {"and_v(v:pk(A),after(500))", false, {'A'}, false, 499, MSS_NON_FINAL, ""},
        {"and_v(v:pk(A),sha256(H))", false, {'A'}, true, 0, MSS_FINAL, "PS"},
        {"and_v(v:pk(A),sha256(H))", false, {'A'}, false, 0, MSS_FINAL, ""},
        {"thresh(2,pk(A),s:pk(B),s:pk(C))", false, {'A', 'C'}, false, 0, MSS_FINAL, "S0S"},
        {"thresh(2,pk(A),s:pk(B),sln:older(5))", false, {'A'}, false, 0, 5, "00S"},
        {"and_v(v:multi(2,A,B,C),older(1))", false, {'A', 'C'}, false, 0, 1, "0SS"},
        {"and_v(v:multi(2,A,B,C),older(1))", false, {'A'}, false, 0, 1, ""},
        {"and_v(v:pk(A),pk(B))", true, {'A', 'B'}, false, 0, MSS_FINAL, "SS"},
        {"pkh(A)", true, {'A'}, false, 0, MSS_FINAL, "SK"},
        {"and_v(v:multi_a(2,A,B,C),older(1))", true, {'A', 'C'}, false, 0, 1, "S0S"},
        {"and_v(v:multi_a(2,A,B,C),older(1))", true, {'B'}, false, 0, 1, ""},
        {"or_d(pk(A),and_v(v:pk(B),after(1000)))", true, {'B'}, false, 1000, MSS_NON_FINAL, "S0"},
        {"or_d(pk(A),and_v(v:pk(B),after(1000)))", true, {'B'}, false, 999, MSS_NON_FINAL, ""},
        {"and_v(v:pk(A),sha256(H))", true, {'A'}, true, 0, MSS_FINAL, "PS"},
        {"and_v(v:pk(A),hash256(H))", false, {'A'}, true, 0, MSS_FINAL, "PS"},
        {"and_v(v:pk(A),hash256(H))", true, {'A'}, false, 0, MSS_FINAL, ""},
        {"and_v(v:pk(A),ripemd160(H))", true, {'A'}, true, 0, MSS_FINAL, "PS"},
        {"and_v(v:pk(A),ripemd160(H))", false, {'A'}, false, 0, MSS_FINAL, ""},
        {"and_v(v:pk(A),hash160(H))", false, {'A'}, true, 0, MSS_FINAL, "PS"},
        {"and_v(v:pk(A),hash160(H))", true, {'A'}, false, 0, MSS_FINAL, ""},
        // B's signature or the preimage: the choice without a signature is taken when it can be.
        {"and_v(v:pk(A),or_d(pk(B),ripemd160(H)))", true, {'A', 'B'}, true, 0, MSS_FINAL, "P0S"},
        {"and_v(v:pk(A),or_d(pk(B),ripemd160(H)))", true, {'A', 'B'}, false, 0, MSS_FINAL, "SS"},
        {"and_n(pk(A),pk(B))", false, {'A', 'B'}, false, 0, MSS_FINAL, "SS"},
        {"and_n(pk(A),pk(B))", true, {'A'}, false, 0, MSS_FINAL, ""},
        {"c:pk_k(A)", false, {'A'}, false, 0, MSS_FINAL, "S"},
        {"c:pk_h(A)", true, {'A'}, false, 0, MSS_FINAL, "SK"},
        {"and_b(pk(A),a:pk(B))", false, {'A', 'B'}, false, 0, MSS_FINAL, "SS"},
        {"and_b(pk(A),a:pk(B))", true, {'A', 'B'}, false, 0, MSS_FINAL, "SS"},
        {"or_b(n:pk(A),s:pk(B))", true, {'B'}, false, 0, MSS_FINAL, "S0"},
        {"or_d(pk(A),j:pk(B))", false, {'B'}, false, 0, MSS_FINAL, "S0"},
        {"or_d(pk(A),j:pk(B))", true, {'A'}, false, 0, MSS_FINAL, "S"},
        {"l:pk(A)", false, {'A'}, false, 0, MSS_FINAL, "S0"},
        {"u:pk(A)", true, {'A'}, false, 0, MSS_FINAL, "S1"},
        {"u:pk(A)", false, {}, false, 0, MSS_FINAL, ""},
        {"tv:pk(A)", true, {'A'}, false, 0, MSS_FINAL, "S"},
        // d: gives u only in tapscript, which thresh needs of its later children.
        {"thresh(2,pk(A),s:pk(B),sdv:older(5))", true, {'A'}, false, 0, 5, "10S"},
        {"thresh(2,pk(A),s:pk(B),sdv:older(5))", true, {'A', 'B'}, false, 0, 4, "0SS"},
        {"thresh(2,pk(A),s:pk(B),sdv:older(5))", true, {'A'}, false, 0, 4, ""},
        // The shortest leaf stack wins.
        {"{pk(A),and_v(v:pk(B),pk(C))}", true, {'A', 'B', 'C'}, false, 0, MSS_FINAL, "S"},
        {"{pk(A),and_v(v:pk(B),pk(C))}", true, {'B', 'C'}, false, 0, MSS_FINAL, "SS"},
    };
    for (const auto& row : rows) Spend(row);
}

// or_d(or_i(pk(A),pk(B)),pk(C)) is valid but not sane: signed by C alone, the or_i must be
// dissatisfied, and both of its dissatisfactions ([0 1] and [0 0]) are valid, so a third
// party can swap one for the other. The signer then finds nothing, while the malleable
// witness exists and verifies; signed by A, the witness is non-malleable and both agree.
TEST_F(MiniscriptSpendTest, OnlyAMalleableWitnessLeavesTheInputIncomplete)
{
    struct Row {
        std::set<char> signers;
        std::string nonmalleable; //!< empty: no non-malleable witness
        std::string malleable;
    };
    const auto key = [](char name) { return ToByteVector(Secret(static_cast<unsigned char>(name - 'A' + 1)).GetPubKey()); };
    // The first line is the or_i and the second wraps it in or_d: OP_IFDUP keeps a true result,
    // and OP_NOTIF runs C's check only when the or_i left false.
    const CScript ws = CScript() << OP_IF << key('A') << OP_CHECKSIG << OP_ELSE << key('B') << OP_CHECKSIG << OP_ENDIF
                                 << OP_IFDUP << OP_NOTIF << key('C') << OP_CHECKSIG << OP_ENDIF;
    // In "S00" the top element selects the OP_ELSE branch, the next is B's empty signature and C's
    // signature lies below. The selector 0x01 would take one byte more than the empty one, so [0
    // 0] is the cheaper dissatisfaction.
    for (const Row& row : {Row{{'C'}, "", "S00"}, Row{{'A'}, "S1", "S1"}}) {
        SCOPED_TRACE(std::string(row.signers.begin(), row.signers.end()));
        FlatSigningProvider provider;
        // The output holds only a hash of the script, so the signer has to find the script itself
        // through the provider.
        provider.scripts.emplace(CScriptID(ws), ws);
        for (char signer : row.signers) {
            const CKey secret = Secret(static_cast<unsigned char>(signer - 'A' + 1));
            provider.keys.emplace(secret.GetPubKey().GetID(), secret);
        }
        sign_test::SpendingTx s({CTxOut(5000, GetScriptForDestination(WitnessV0ScriptHash(ws)))});

        SignatureData signer_data;
        const bool complete = ProduceSignature(provider, s.Creator(0), s.spent[0].scriptPubKey, signer_data);
        EXPECT_EQ(complete, !row.nonmalleable.empty());
        if (complete) EXPECT_EQ(MssShape(signer_data.scriptWitness.stack, 1), row.nonmalleable);

        // A fresh SignatureData keeps the direct Satisfy calls independent of what the signer
        // collected above.
        SignatureData sigdata;
        const auto creator = s.Creator(0);
        const WitnessV0ScriptSatisfier ctx(provider, sigdata, creator, ws);
        const auto node = miniscript::FromScript(ws, ctx);
        ASSERT_TRUE(node);
        EXPECT_FALSE(node->Sane());
        std::vector<std::vector<unsigned char>> stack;
        // The last argument asks for a non-malleable witness; this must agree with the signer's
        // verdict. The next call drops that demand and has to succeed for both rows.
        EXPECT_EQ(node->Satisfy(ctx, stack, true), row.nonmalleable.empty() ? miniscript::Availability::NO : miniscript::Availability::YES);
        ASSERT_EQ(node->Satisfy(ctx, stack, false), miniscript::Availability::YES);
        EXPECT_EQ(MssShape(stack, 0), row.malleable);
        // Satisfy yields only the script's inputs. P2WSH expects the witness script as the last
        // element, so it is added after the shape has been compared.
        stack.emplace_back(ws.begin(), ws.end());
        s.tx.vin[0].scriptWitness.stack = stack;
        ScriptError err;
        EXPECT_TRUE(s.VerifyNow(0, &err)) << ScriptErrorString(err);
    }
}
