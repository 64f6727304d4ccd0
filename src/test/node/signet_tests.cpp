/*
 * Builds small signet blocks and checks how their block solutions are found, parsed, verified and
 * logged. A SignetBlockPlan holds the fields to vary, and its Build method turns them into a
 * two-transaction block, or an empty one on request. SignSignetPlan must run once the fields it
 * covers are final, since it builds the block, signs the derived transaction and writes the
 * signature back into the plan. The tests then pass built blocks to CheckSignetBlockSolution,
 * compare the transactions from SignetTxs::Create with fixed bytes, or save a block and read it
 * back.
 */
#include <signet.h>

#include <consensus/amount.h>
#include <consensus/merkle.h>
#include <consensus/params.h>
#include <crypto/sha256.h>
#include <kernel/chainparams.h>
#include <key.h>
#include <logging.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <pow.h>
#include <pubkey.h>
#include <script/interpreter.h>
#include <script/script.h>
#include <serialize.h>
#include <streams.h>
#include <util/strencodings.h>

#include <test/node/blockfile_fixture.h>
#include <test/util/log_capture.h>
#include <test/util/log_messages.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {
using SignetBytes = std::vector<uint8_t>;

// A push counts as a solution when it starts with these four bytes and has at least one more after
// them.
const SignetBytes SIGNET_TEST_HEADER{0xec, 0xc7, 0xda, 0xa2};
const char* const SIGNET_PARSE_FAILURE{"CheckSignetBlockSolution: Errors in block (block solution parse failure)"};
const char* const SIGNET_INVALID{"CheckSignetBlockSolution: Errors in block (block solution invalid)"};

// Prefixes the tail with the four header bytes. An empty tail gives the header alone, which the
// cases below treat as no solution.
SignetBytes WithSignetHeader(const SignetBytes& tail)
{
    SignetBytes out{SIGNET_TEST_HEADER};
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

/** A serialised solution: the script signature, the witness stack, then any extra bytes. */
SignetBytes EncodeSolution(const CScript& sig, const std::vector<SignetBytes>& witness, const SignetBytes& extra = {})
{
    // Both parts carry compact-size prefixes: the script its length, the witness its item count.
    // An empty script with an empty stack is therefore 00 00, not zero bytes, and anything in
    // `extra` lies beyond a complete solution.
    DataStream s;
    s << sig << witness;
    SignetBytes out(UCharCast(s.data()), UCharCast(s.data()) + s.size());
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
}

CScript ScriptFromHex(const std::string& hex)
{
    const SignetBytes bytes{ParseHex(hex)};
    return CScript(bytes.begin(), bytes.end());
}

/** The fields of a small two-transaction block; the commitment outputs follow the coinbase's first. */
struct SignetBlockPlan {
    int32_t version{0x20000000};
    uint32_t time{1700000000};
    // Bits and nonce enter the block hash but not the signed data, so both may be changed after
    // signing. Changing version, time, the previous hash or a transaction output makes an existing
    // signature invalid.
    uint32_t bits{0x1e0377ae};
    uint32_t nonce{12345};
    uint8_t prev_byte{0x33};
    //! When set, the previous block hash in place of prev_byte repeated.
    std::optional<uint256> prev_hash;
    CAmount second_value{1000};
    //! Each entry is one commitment output: the data pushes after the 36-byte commitment.
    std::vector<std::vector<SignetBytes>> commitments{{}};
    //! When set, the only commitment output, byte for byte.
    std::optional<CScript> raw_commitment;
    bool no_transactions{false};

    // The hex is OP_RETURN, a 36-byte push opcode, the four marker bytes aa21a9ed and 32 bytes of
    // 0x11, 38 bytes in all. The 0x11 bytes are filler, not a hash computed from the block's
    // transactions. Each entry of `pushes` then follows as its own data push.
    static CScript Commitment(const std::vector<SignetBytes>& pushes)
    {
        CScript script{ScriptFromHex("6a24aa21a9ed" + std::string(64, '1'))};
        for (const auto& push : pushes) script << push;
        return script;
    }

    CBlock Build() const
    {
        CBlock block;
        block.nVersion = version;
        std::memset(block.hashPrevBlock.begin(), prev_byte, 32);
        // The full hash overwrites the repeated byte, so it has to come after the memset.
        if (prev_hash) block.hashPrevBlock = *prev_hash;
        block.nTime = time;
        block.nBits = bits;
        block.nNonce = nonce;
        // Leaves vtx empty and the merkle root at its default; the header fields are already set.
        if (no_transactions) return block;

        CMutableTransaction cb;
        cb.version = 1;
        cb.nLockTime = 0;
        // The null outpoint is what makes this transaction a coinbase.
        cb.vin.emplace_back(COutPoint(), ScriptFromHex("032a0000"), 0xffffffff);
        cb.vin[0].scriptWitness.stack = {SignetBytes(32, 0)};
        cb.vout.emplace_back(50 * COIN, CScript() << OP_TRUE);
        if (raw_commitment) {
            // A raw commitment replaces the whole list, so `commitments` is ignored here. Either
            // way the commitment outputs start at index 1.
            cb.vout.emplace_back(0, *raw_commitment);
        } else {
            for (const auto& pushes : commitments) cb.vout.emplace_back(0, Commitment(pushes));
        }

        CMutableTransaction spend;
        spend.version = 2;
        spend.nLockTime = 0;
        uint256 prev;
        std::memset(prev.begin(), 0x22, 32);
        spend.vin.emplace_back(COutPoint(Txid::FromUint256(prev), 1), CScript(), 0xfffffffe);
        spend.vout.emplace_back(second_value, CScript() << OP_TRUE);

        block.vtx = {MakeTransactionRef(cb), MakeTransactionRef(spend)};
        // Must follow the assignment of vtx, as the root is computed from the transactions in it.
        // A signature placed in the coinbase output changes this root and so the block hash.
        block.hashMerkleRoot = BlockMerkleRoot(block);
        return block;
    }
};

// The secret is 31 zero bytes followed by `last`, so equal values give equal keys and `last` must
// not be zero, which is no valid secret. The final argument to Set selects the compressed public
// key.
CKey SignetTestKey(uint8_t last = 7)
{
    SignetBytes secret(32, 0);
    secret[31] = last;
    CKey key;
    key.Set(secret.begin(), secret.end(), true);
    return key;
}

CScript KeyChallenge(const CKey& key)
{
    // A bare public key script: one signature pushed by the solution's script satisfies it, with
    // no witness needed.
    return CScript() << ToByteVector(key.GetPubKey()) << OP_CHECKSIG;
}

/** Puts a signature for the plan's block into push `p` of commitment `c`. The placeholder
 *  solution gives the modified coinbase its final form before the signed data is taken. */
void SignSignetPlan(SignetBlockPlan& plan, const CKey& key, size_t c, size_t p)
{
    // The push at [c][p] must already exist, because at() throws otherwise. That is why callers
    // set up an empty push first.
    plan.commitments.at(c).at(p) = WithSignetHeader(EncodeSolution(CScript(), {}));
    const CScript challenge{KeyChallenge(key)};
    const auto txs{SignetTxs::Create(plan.Build(), challenge)};
    // A failed ASSERT returns from this helper only. The caller goes on with the placeholder still
    // in the plan.
    ASSERT_TRUE(txs);
    // The challenge is spent as a plain script rather than a witness program, hence
    // SigVersion::BASE. Input 0 is the one that carries the solution.
    const uint256 sighash{SignatureHash(challenge, txs->m_to_sign, 0, SIGHASH_ALL, 0, SigVersion::BASE)};
    std::vector<unsigned char> sig;
    ASSERT_TRUE(key.Sign(sighash, sig));
    // The script interpreter reads the last byte of a signature as its hash type, so it has to
    // match the type used for the sighash.
    sig.push_back(SIGHASH_ALL);
    plan.commitments.at(c).at(p) = WithSignetHeader(EncodeSolution(CScript() << sig, {}));
}

Consensus::Params SignetTestParams(const CScript& challenge)
{
    Consensus::Params params;
    params.is_signet = true;
    params.signet_challenge.assign(challenge.begin(), challenge.end());
    // The genesis block passes by its hash alone. This value is not the hash of a block built
    // here, so that exemption cannot hide a failed solution.
    params.hashGenesisBlock = uint256::ONE;
    return params;
}

/** The result and the signet lines logged while checking. */
std::pair<bool, std::vector<std::string>> CheckSignetLogged(const CBlock& block, const Consensus::Params& params)
{
    LogCapture log;
    // The category has to be on before the check runs, so that its debug lines can reach the
    // capture.
    EXPECT_TRUE(LogInstance().EnableCategory("validation"));
    const bool ok{CheckSignetBlockSolution(block, params)};
    return {ok, log.Matching("CheckSignetBlockSolution")};
}

class SignetSolutionTest : public ::testing::Test
{
protected:
    // Declared before the key because members are initialised in order, so the context exists
    // before the key is made and outlives it.
    ECC_Context m_ecc;
    const CKey m_key{SignetTestKey()};
};

TEST_F(SignetSolutionTest, CasesAndTheirLogLines)
{
    const CScript op_true{CScript() << OP_TRUE};
    // A version 0 witness script hash: OP_0 and the single SHA256 of the one-byte script OP_TRUE.
    // The solution must supply that script as the last witness item.
    const CScript witness_true{CScript() << OP_0 << [] {
        SignetBytes h(32);
        const SignetBytes script{OP_TRUE};
        CSHA256().Write(script.data(), script.size()).Finalize(h.data());
        return h;
    }()};
    const CScript key_challenge{KeyChallenge(m_key)};

    struct Row {
        const char* name;
        CScript challenge;
        // Takes the key so that a row can sign its plan and then alter it.
        std::function<SignetBlockPlan(const CKey&)> plan;
        bool ok;
        const char* line; // nullptr: no line
    };
    // A parse failure means that no usable commitment or no well-formed solution was found; an
    // invalid solution was read but fails the challenge. The short commitment has 37 bytes instead
    // of 38. In the cut solution, 05 announces five script bytes but only one follows. In the last
    // row, 00 is an empty script and fe 01 00 00 02 a count of 0x02000001, one above the
    // serialisation limit of 0x02000000.
    const std::vector<Row> rows{
        {"block without transactions", op_true, [](const CKey&) { SignetBlockPlan p; p.no_transactions = true; return p; }, false, SIGNET_PARSE_FAILURE},
        {"coinbase without commitment", op_true, [](const CKey&) { SignetBlockPlan p; p.commitments.clear(); return p; }, false, SIGNET_PARSE_FAILURE},
        {"commitment one byte short", op_true,
         [](const CKey&) { SignetBlockPlan p; p.raw_commitment = ScriptFromHex("6a24aa21a9ed" + std::string(62, '1')); return p; }, false, SIGNET_PARSE_FAILURE},
        {"no header, empty solution meets OP_TRUE", op_true, [](const CKey&) { return SignetBlockPlan{}; }, true, nullptr},
        {"header alone carries no solution", key_challenge,
         [](const CKey&) { SignetBlockPlan p; p.commitments = {{SIGNET_TEST_HEADER}}; return p; }, false, SIGNET_INVALID},
        {"no solution against a key", key_challenge, [](const CKey&) { return SignetBlockPlan{}; }, false, SIGNET_INVALID},
        {"signed", key_challenge,
         [](const CKey& k) { SignetBlockPlan p; p.commitments = {{{}}}; SignSignetPlan(p, k, 0, 0); return p; }, true, nullptr},
        {"signed, then nonce and bits changed", key_challenge,
         [](const CKey& k) { SignetBlockPlan p; p.commitments = {{{}}}; SignSignetPlan(p, k, 0, 0); p.nonce++; p.bits = 0x207fffff; return p; }, true, nullptr},
        {"signed, then time changed", key_challenge,
         [](const CKey& k) { SignetBlockPlan p; p.commitments = {{{}}}; SignSignetPlan(p, k, 0, 0); p.time++; return p; }, false, SIGNET_INVALID},
        {"signed, then a transaction changed", key_challenge,
         [](const CKey& k) { SignetBlockPlan p; p.commitments = {{{}}}; SignSignetPlan(p, k, 0, 0); p.second_value++; return p; }, false, SIGNET_INVALID},
        {"signed in the later of two commitments", key_challenge,
         [](const CKey& k) { SignetBlockPlan p; p.commitments = {{}, {{}}}; SignSignetPlan(p, k, 1, 0); return p; }, true, nullptr},
        {"signed in the earlier of two commitments", key_challenge,
         [](const CKey& k) { SignetBlockPlan p; p.commitments = {{{}}, {}}; SignSignetPlan(p, k, 0, 0); return p; }, false, SIGNET_INVALID},
        {"first qualifying push is taken", key_challenge,
         [](const CKey& k) {
             SignetBlockPlan p;
             // The bare header at index 0 has no data after it and is passed over. Index 1 gets
             // the valid signature, and index 2 holds a well-formed solution that would fail, so
             // success shows that index 1 was used.
             p.commitments = {{SIGNET_TEST_HEADER, {}, WithSignetHeader(EncodeSolution(CScript() << OP_0, {}))}};
             SignSignetPlan(p, k, 0, 1);
             return p;
         },
         true, nullptr},
        {"witness solution of a script hash", witness_true,
         [](const CKey&) { SignetBlockPlan p; p.commitments = {{WithSignetHeader(EncodeSolution(CScript(), {{OP_TRUE}}))}}; return p; }, true, nullptr},
        {"witness solution with the wrong script", witness_true,
         [](const CKey&) { SignetBlockPlan p; p.commitments = {{WithSignetHeader(EncodeSolution(CScript(), {{OP_2}}))}}; return p; }, false, SIGNET_INVALID},
        {"one byte after the witness stack", op_true,
         [](const CKey&) { SignetBlockPlan p; p.commitments = {{WithSignetHeader(EncodeSolution(CScript(), {}, {0x00}))}}; return p; }, false, SIGNET_PARSE_FAILURE},
        {"solution cut inside the script", op_true,
         [](const CKey&) { SignetBlockPlan p; p.commitments = {{WithSignetHeader({0x05, 0x51})}}; return p; }, false, SIGNET_PARSE_FAILURE},
        {"witness count above the size limit", op_true,
         [](const CKey&) { SignetBlockPlan p; p.commitments = {{WithSignetHeader({0x00, 0xfe, 0x01, 0x00, 0x00, 0x02})}}; return p; }, false, SIGNET_PARSE_FAILURE},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const SignetBlockPlan plan{row.plan(m_key)};
        const auto [ok, lines] = CheckSignetLogged(plan.Build(), SignetTestParams(row.challenge));
        EXPECT_EQ(ok, row.ok);
        if (row.line) {
            // Stops the test on a wrong count, since the next line reads lines[0].
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_NE(lines[0].find(row.line), std::string::npos) << lines[0];
        } else {
            EXPECT_TRUE(lines.empty());
        }
    }
}

// Genesis has no solution to verify, so the first check can only pass through the comparison with
// hashGenesisBlock. Raising the nonce changes the hash and nothing else of substance, and the
// block is then refused.
TEST(SignetGenesisTest, PassesByHashAlone)
{
    const auto chain{CChainParams::SigNet({})};
    const CBlock& genesis{chain->GenesisBlock()};
    EXPECT_TRUE(CheckSignetBlockSolution(genesis, chain->GetConsensus()));
    // The same block under another hash has no commitment to carry a solution.
    CBlock other{genesis};
    other.nNonce++;
    EXPECT_FALSE(CheckSignetBlockSolution(other, chain->GetConsensus()));
}

TEST(SignetTxsTest, MatchesAnIndependentModel)
{
    // The commitment output holds a solution push, a three-byte push written with OP_PUSHDATA1,
    // and a later push that also begins with the header.
    SignetBlockPlan plan;
    // The 12-byte push is the header, then 03 and the script 020102, then a witness count of 02
    // with the items 01 aa and 00, the second one empty. Only this push is decoded as the
    // solution; the later one with the header stays ordinary data.
    plan.raw_commitment = ScriptFromHex(
        "6a24aa21a9ed1111111111111111111111111111111111111111111111111111111111111111"
        "0cecc7daa2030201020201aa00"
        "4c03616263"
        "06ecc7daa27a7a");
    const auto txs{SignetTxs::Create(plan.Build(), CScript() << OP_TRUE)};
    ASSERT_TRUE(txs);

    const CTxIn& commit_in{txs->m_to_spend.vin.at(0)};
    // The script is OP_0 and a push of 0x48, or 72, bytes: version (4), previous hash (32),
    // modified merkle root (32) and time (4). Integers are little-endian, so time 1700000000,
    // which is 0x6553f100, appears as 00f15365.
    EXPECT_EQ(HexStr(commit_in.scriptSig),
              "0048" "00000020" "3333333333333333333333333333333333333333333333333333333333333333"
              "305a8983ef9dfc4d873b959a692adee12b28ab6883c8a00b15aa8d43c5a0d589" "00f15365");
    EXPECT_TRUE(commit_in.prevout.IsNull());
    EXPECT_EQ(commit_in.nSequence, 0u);
    // HexStr prints the bytes in memory order, the reverse of the usual display of a transaction
    // hash.
    EXPECT_EQ(HexStr(txs->m_to_spend.GetHash().ToUint256()), "077d8ed916377583eb305d258477345c158a82881d6e335c12f9eca87681dff3");

    const CTxIn& sign_in{txs->m_to_sign.vin.at(0)};
    EXPECT_EQ(sign_in.prevout, COutPoint(txs->m_to_spend.GetHash(), 0));
    EXPECT_EQ(HexStr(sign_in.scriptSig), "020102");
    // Needs its own check, because the transaction hash compared at the end does not cover witness
    // data.
    EXPECT_EQ(sign_in.scriptWitness.stack, (std::vector<SignetBytes>{{0xaa}, {}}));
    ASSERT_EQ(txs->m_to_sign.vout.size(), 1u);
    EXPECT_EQ(txs->m_to_sign.vout[0].scriptPubKey, CScript() << OP_RETURN);
    EXPECT_EQ(txs->m_to_sign.version, 0u);
    EXPECT_EQ(HexStr(txs->m_to_sign.GetHash().ToUint256()), "6d620e9c2105ef6f3e40c3df6c211d1380751992cf3d8b4b309398a9cd967ee9");
}

TEST(SignetTxsTest, SignedDataFollowsTheCommittedFields)
{
    const CScript challenge{CScript() << OP_TRUE};
    SignetBlockPlan base;
    // Create only derives the transactions and does not run the challenge, so an unsigned solution
    // is enough here.
    base.commitments = {{WithSignetHeader(EncodeSolution(CScript() << OP_1, {}))}};
    const auto base_txs{SignetTxs::Create(base.Build(), challenge)};
    ASSERT_TRUE(base_txs);

    struct Row {
        const char* name;
        std::function<void(SignetBlockPlan&)> change;
        bool signed_data_changes;
    };
    const std::vector<Row> rows{
        {"nonce", [](SignetBlockPlan& p) { p.nonce ^= 1; }, false},
        {"bits", [](SignetBlockPlan& p) { p.bits = 0x207fffff; }, false},
        {"solution", [](SignetBlockPlan& p) { p.commitments = {{WithSignetHeader(EncodeSolution(CScript() << OP_2, {{1}}))}}; }, false},
        {"time", [](SignetBlockPlan& p) { p.time ^= 1; }, true},
        {"version", [](SignetBlockPlan& p) { p.version ^= 1; }, true},
        {"previous hash", [](SignetBlockPlan& p) { p.prev_byte ^= 1; }, true},
        {"non-coinbase transaction", [](SignetBlockPlan& p) { p.second_value ^= 1; }, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from a fresh copy, so changes do not add up.
        SignetBlockPlan plan{base};
        row.change(plan);
        const auto txs{SignetTxs::Create(plan.Build(), challenge)};
        ASSERT_TRUE(txs);
        // Compares m_to_spend because it commits to the block fields. The script in m_to_sign
        // carries the solution itself, so that transaction would differ in the solution row too.
        EXPECT_EQ(txs->m_to_spend.GetHash() != base_txs->m_to_spend.GetHash(), row.signed_data_changes);
    }
}

/** A signet block under the key challenge on the genesis block, signed by `signer`, with its
 *  nonce found once against signet's proof-of-work limit (about five million tries). */
CBlock SignetStoredTestBlock(const CChainParams& chain, const CKey& challenge_key, const CKey& signer, uint32_t nonce)
{
    SignetBlockPlan plan;
    plan.prev_hash = chain.GetConsensus().hashGenesisBlock;
    plan.bits = chain.GenesisBlock().nBits;
    plan.commitments = {{{}}};
    // Signing comes before the nonce is set, which works because the nonce is not signed. The
    // reverse does not hold: the signature is part of the block hash, so a change to the plan's
    // defaults, the keys or the signature makes the stored nonces stale.
    SignSignetPlan(plan, signer, 0, 0);
    plan.nonce = nonce;
    CBlock block{plan.Build()};
    // The challenge is the chain's; only the signer differs between the two blocks.
    EXPECT_EQ(KeyChallenge(challenge_key), CScript(chain.GetConsensus().signet_challenge.begin(), chain.GetConsensus().signet_challenge.end()));
    return block;
}
} // namespace

class SignetStoredBlockTest : public blockfile_test::BlockFileFixture
{
protected:
    ECC_Context m_ecc;
};

TEST_F(SignetStoredBlockTest, ReadingChecksTheSolution)
{
    const CKey key{SignetTestKey()};
    const CScript challenge{KeyChallenge(key)};
    // Set before the rows run, since they take the genesis hash, the bits and the challenge from
    // these parameters.
    params = CChainParams::SigNet({.challenge = std::vector<uint8_t>(challenge.begin(), challenge.end())});
    struct Row {
        const char* name;
        uint8_t signer;
        uint32_t nonce;
        std::string line; // empty: reads
    };
    const std::vector<Row> rows{
        {"signed by the challenge's key", 7, 6939927, ""},
        {"signed by another key", 8, 1084844, "ReadBlockFromDisk: Errors in block solution at FlatFilePos(nFile=0, nPos=8)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const CBlock block{SignetStoredTestBlock(*params, key, SignetTestKey(row.signer), row.nonce)};
        // Catches a stale nonce here, before it could make the read fail for a reason other than
        // the solution.
        ASSERT_TRUE(CheckProofOfWork(block.GetHash(), block.nBits, params->GetConsensus()));
        // Each row needs an empty directory, so that its block is the first in file 0. It then
        // starts at position 8, after the four magic bytes and the four-byte size.
        std::filesystem::remove_all(BlocksDir());
        auto m = NewManager(Opts(), /*with_index=*/false);
        std::lock_guard<RecursiveMutex> lock(::cs_main);
        // Saving succeeds for both rows, the wrongly signed block included; the solution is judged
        // on reading.
        ASSERT_EQ(m->SaveBlockToDisk(block, 1), FlatFilePos(0, 8));
        // Starts after the save, so only messages from the read are captured.
        LogCapture log;
        CBlock read;
        EXPECT_EQ(m->ReadBlockFromDisk(read, FlatFilePos(0, 8)), row.line.empty());
        const std::vector<std::string> lines{test_util::MessagesFrom(log, "ReadBlockFromDisk: ")};
        // The whole list must match: no ReadBlockFromDisk message for the good block, and exactly
        // one, with its newline, for the other.
        EXPECT_EQ(lines, row.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.line + "\n"});
    }
}
