/*
 * Checks the package rules and the package hash on transactions built in memory, with no chain or
 * mempool behind them. A test wires up a family by choosing what its members spend: outpoints made
 * from a small id stand outside the package, while those made from another member's txid link
 * child to parent. The well-formedness check runs through one helper that turns its outcome into a
 * string, so a test can show which rule speaks first when a package breaks several. The other
 * tests call the order, shape and hash functions directly.
 */
#include <consensus/validation.h>
#include <policy/packages.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <crypto/sha256.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

/** A transaction spending the given outpoints into n outputs, made distinct by tag. */
CTransactionRef PkgTx(std::vector<COutPoint> spends, int outputs = 2, uint8_t tag = 0, size_t witness_bytes = 0)
{
    CMutableTransaction tx;
    tx.version = 2;
    for (const auto& p : spends) tx.vin.emplace_back(p);
    for (int i = 0; i < outputs; ++i) tx.vout.emplace_back(1000 + tag, CScript() << OP_TRUE);
    // Without inputs there is nowhere to put a witness, so witness_bytes is then ignored. The txid
    // leaves witness data out, so changing only this size changes the wtxid and keeps the txid.
    if (witness_bytes > 0 && !tx.vin.empty()) tx.vin[0].scriptWitness.stack.emplace_back(witness_bytes, tag);
    return MakeTransactionRef(std::move(tx));
}

// The id itself becomes the txid, so equal ids name the same coin and spending one creates no link
// inside a package.
COutPoint PkgConfirmed(uint8_t id, uint32_t n = 0) { return COutPoint{Txid::FromUint256(uint256{id}), n}; }
COutPoint PkgOut(const CTransactionRef& tx, uint32_t n) { return COutPoint{tx->GetHash(), n}; }

// Besides giving the reason, this requires the returned bool to agree with the state, and a
// refusal to carry PACKAGE_POLICY with an empty debug message.
std::string PkgReason(const Package& package, bool sorted = true)
{
    PackageValidationState state;
    const bool ok{IsWellFormedPackage(package, state, sorted)};
    EXPECT_EQ(ok, state.IsValid());
    if (ok) return "ok";
    EXPECT_EQ(state.GetResult(), PackageValidationResult::PACKAGE_POLICY);
    EXPECT_EQ(state.GetDebugMessage(), "");
    return state.GetRejectReason();
}

/** A transaction of exactly the given weight, spending one confirmed outpoint. */
CTransactionRef PkgOfWeight(uint8_t id, int32_t weight)
{
    CMutableTransaction tx;
    tx.version = 2;
    tx.vin.emplace_back(PkgConfirmed(id));
    tx.vout.emplace_back(1000, CScript() << OP_TRUE);
    // This first guess needs a weight above 400. For 200000 the item starts at 199600 bytes and
    // the whole weighs 199852: 61 plain bytes at four units, 3 units for marker, flag and stack
    // count, a 5-byte length prefix and the item. The loop then adds 148 bytes and ends.
    tx.vin[0].scriptWitness.stack.emplace_back(weight - 400, id);
    // Witness bytes weigh one unit each; a step may move the length prefix, so repeat.
    for (int32_t w; (w = GetTransactionWeight(CTransaction(tx))) != weight;) {
        auto& item = tx.vin[0].scriptWitness.stack[0];
        item.resize(item.size() + weight - w, id);
    }
    EXPECT_EQ(GetTransactionWeight(CTransaction(tx)), weight);
    return MakeTransactionRef(std::move(tx));
}

TEST(PackagesTest, ReasonsInRuleOrder)
{
    Package many;
    for (uint8_t i = 1; i <= 26; ++i) many.push_back(PkgTx({PkgConfirmed(i)}));
    EXPECT_EQ(PkgReason(Package(many.begin(), many.begin() + 25)), "ok");
    EXPECT_EQ(PkgReason(many), "package-too-many-transactions");
    // 26 duplicates: the count rule comes first.
    EXPECT_EQ(PkgReason(Package(26, many[0])), "package-too-many-transactions");

    const auto heavy_a = PkgOfWeight(1, 200000);
    const auto heavy_b = PkgOfWeight(2, 204000);
    const auto heavy_c = PkgOfWeight(3, 204001);
    // Together exactly 404000 units, which passes; heavy_c adds the one unit that does not.
    EXPECT_EQ(PkgReason({heavy_a, heavy_b}), "ok");
    EXPECT_EQ(PkgReason({heavy_a, heavy_c}), "package-too-large");
    // Heavier than the refused pair, yet accepted: the total weight rule does not bind a package
    // of one.
    EXPECT_EQ(PkgReason({PkgOfWeight(4, 500000)}), "ok");
    // Too large comes before duplicates.
    EXPECT_EQ(PkgReason({heavy_c, heavy_c}), "package-too-large");

    const auto parent = PkgTx({PkgConfirmed(9)});
    const auto child = PkgTx({PkgOut(parent, 0)});
    // The two copies also spend the same outpoint, so the answer shows the duplicate rule running
    // before the conflict rule.
    EXPECT_EQ(PkgReason({parent, parent}), "package-contains-duplicates");
    // Same txid, another witness: still a duplicate.
    const auto witness_a = PkgTx({PkgConfirmed(10)}, 1, 0, 10);
    const auto witness_b = PkgTx({PkgConfirmed(10)}, 1, 0, 11);
    ASSERT_EQ(witness_a->GetHash(), witness_b->GetHash());
    ASSERT_NE(witness_a->GetWitnessHash(), witness_b->GetWitnessHash());
    EXPECT_EQ(PkgReason({witness_a, witness_b}), "package-contains-duplicates");

    EXPECT_EQ(PkgReason({parent, child}), "ok");
    EXPECT_EQ(PkgReason({child, parent}), "package-not-sorted");
    // The same order passes once sorting is not required.
    EXPECT_EQ(PkgReason({child, parent}, false), "ok");

    // Three outputs instead of two give this a txid of its own, so it gets past the duplicate rule
    // and clashes with parent only on the shared outpoint.
    const auto rival = PkgTx({PkgConfirmed(9)}, 3);
    EXPECT_EQ(PkgReason({parent, rival}), "conflict-in-package");
    // A member without inputs is reported as a conflict even when it is alone in the package.
    const auto no_inputs = PkgTx({}, 1);
    EXPECT_EQ(PkgReason({no_inputs}), "conflict-in-package");
    EXPECT_EQ(PkgReason({parent, no_inputs}), "conflict-in-package");
    // One member spending one outpoint twice is not this rule's business.
    EXPECT_EQ(PkgReason({PkgTx({PkgConfirmed(11), PkgConfirmed(11)})}), "ok");
}

TEST(PackagesTest, TopologicalOrderErasesPassedTxids)
{
    const auto parent = PkgTx({PkgConfirmed(1)});
    const auto child = PkgTx({PkgOut(parent, 0)});
    // The set starts with the txids of the whole package. A transaction's txid leaves it once
    // passed, so an input whose txid is still in the set points at a later member.
    std::unordered_set<uint256, SaltedTxidHasher> later{parent->GetHash().ToUint256(), child->GetHash().ToUint256()};
    EXPECT_TRUE(IsTopoSortedPackage({parent, child}, later));
    EXPECT_TRUE(later.empty());
    // Filled again because the first call emptied it; here child comes first, while parent's txid
    // is still in the set.
    later = {parent->GetHash().ToUint256(), child->GetHash().ToUint256()};
    EXPECT_FALSE(IsTopoSortedPackage({child, parent}, later));
}

TEST(PackagesTest, ChildWithParentsShapes)
{
    const auto a = PkgTx({PkgConfirmed(1)});
    const auto b = PkgTx({PkgOut(a, 0)});
    const auto c = PkgTx({PkgOut(a, 1), PkgOut(b, 0)});
    const auto lone = PkgTx({PkgConfirmed(2)});
    const auto d = PkgTx({PkgOut(a, 1), PkgOut(lone, 0)});
    struct Row {
        Package package;
        bool with_parents;
        bool tree;
    };
    // The last transaction is taken as the child, and the ones before it must be its direct
    // parents: {lone, a, b} fails because b does not spend lone. The tree form also forbids a
    // parent spending another parent, which is why {a, b, c} passes only the first check: b spends
    // a.
    const Row rows[] = {
        {{a}, false, false},
        {{a, lone}, false, false},
        {{a, b}, true, true},
        {{a, b, c}, true, false},
        {{a, lone, d}, true, true},
        {{lone, a, b}, false, false},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(IsChildWithParents(rows[i].package), rows[i].with_parents) << i;
        EXPECT_EQ(IsChildWithParentsTree(rows[i].package), rows[i].tree) << i;
    }
}

TEST(PackagesTest, HashIgnoresOrderAndHashesSortedWtxids)
{
    // GetHex prints the bytes from last to first and HexStr in memory order, so these two strings
    // are the same 32 bytes reversed.
    EXPECT_EQ(GetPackageHash({}).GetHex(), "55b852781b9995a44c939b64e441ae2724b96f99c8f4fb9a141cfc9842c4b0e3");
    EXPECT_EQ(HexStr(GetPackageHash({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    const auto a = PkgTx({PkgConfirmed(1)});
    const auto b = PkgTx({PkgConfirmed(2)});
    const auto c = PkgTx({PkgConfirmed(3)});
    const uint256 abc = GetPackageHash({a, b, c});
    EXPECT_EQ(GetPackageHash({c, a, b}), abc);
    EXPECT_EQ(GetPackageHash({b, c, a}), abc);
    EXPECT_NE(GetPackageHash({a, b}), abc);
    // A repeated member is hashed again, not collapsed into one.
    EXPECT_NE(GetPackageHash({a, a, b, c}), abc);
}

TEST(PackagesTest, HashSortsByTheLastByteFirst)
{
    // Two wtxids whose first bytes order one way and last bytes the other.
    std::vector<CTransactionRef> txs;
    for (uint8_t i = 1; i < 40; ++i) txs.push_back(PkgTx({PkgConfirmed(i)}));
    for (size_t i = 0; i + 1 < txs.size(); ++i) {
        const auto& x = txs[i]->GetWitnessHash();
        const auto& y = txs[i + 1]->GetWitnessHash();
        // Skips pairs where first and last bytes answer x < y alike, and pairs whose last bytes
        // tie. With first bytes 0x10 and 0x20 but last bytes 0xf0 and 0x05, the answers are true
        // and false, so the pair is kept and y becomes low.
        if ((x.data()[0] < y.data()[0]) == (x.data()[31] < y.data()[31]) || x.data()[31] == y.data()[31]) continue;
        const auto& low = x.data()[31] < y.data()[31] ? x : y;
        const auto& high = x.data()[31] < y.data()[31] ? y : x;
        // Only the sort looks at the last byte first; the hashed bytes stay in memory order, and
        // SHA-256 is applied once, not twice.
        std::vector<unsigned char> bytes(low.begin(), low.end());
        bytes.insert(bytes.end(), high.begin(), high.end());
        CSHA256 hasher;
        hasher.Write(bytes.data(), bytes.size());
        uint256 expected;
        hasher.Finalize(expected.begin());
        EXPECT_EQ(GetPackageHash({txs[i], txs[i + 1]}), expected);
        return;
    }
    FAIL() << "no pair with crossing byte orders";
}

} // namespace
