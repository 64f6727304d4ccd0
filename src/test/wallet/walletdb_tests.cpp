/*
 * Pins down the bytes wallet records take on disk and what the readers make of them. Most cases
 * write through WalletBatch, then either close the database and compare the file's rows with hex
 * put together by hand, or read the value back through a raw batch of the same database. Where
 * refusals, failed reads, flush counts or update counts matter, the database is wrapped in
 * FaultInjectingDatabase, whose fields the test sets before the call and inspects after it. The
 * expected hex comes from small local helpers and not from the serialisers under test, so a
 * changed layout shows up as a mismatch. Mock time is process-wide, so the cases that set it put
 * it back to 0.
 */
#include <test/wallet/util/fault_injecting_database.h>
#include <test/wallet/util/wallet_test_util.h>

#include <crypto/sha256.h>
#include <key.h>
#include <key_io.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <test/util/log_capture.h>
#include <util/time.h>
#include <wallet/context.h>
#include <wallet/crypter.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

using namespace wallet;
using namespace wallet_test;

namespace {
// Built by a lambda because the constant needs a statement to set its first byte. HexStr prints
// bytes in memory order, so its hex is "01" followed by 38 zeros.
const uint160 ONE160 = [] {
    uint160 one;
    *one.begin() = 1;
    return one;
}();

/** Hex of a serialised string: its CompactSize length (one byte here), then its bytes. */
std::string S(std::string_view text)
{
    // One byte holds a CompactSize length only below 253, so longer texts must not be passed here.
    // S("name") gives "04" and then "6e616d65".
    std::string out = HexStr(std::vector<unsigned char>{static_cast<unsigned char>(text.size())});
    return out + HexStr(MakeByteSpan(text));
}

// Least significant byte first, two digits per byte: 70016 is 0x00011180 and becomes "80110100".
std::string LE32(uint32_t v) { return strprintf("%02x%02x%02x%02x", v & 0xff, (v >> 8) & 0xff, (v >> 16) & 0xff, v >> 24); }
// The low half goes first, so the flag value with bits 34 and 0 set becomes "01000000" followed by
// "04000000".
std::string LE64(uint64_t v) { return LE32(uint32_t(v)) + LE32(uint32_t(v >> 32)); }

/** Double SHA-256, assembled with the plain hasher. */
std::string DoubleSha(const std::string& hex)
{
    // The argument is hex, not raw bytes, so callers can join the hex of several fields and hash
    // the result. The digest is printed in the order the hasher produces it, without the reversal
    // used when hashes are displayed.
    const auto data = ParseHex(hex);
    unsigned char once[32], twice[32];
    CSHA256().Write(data.data(), data.size()).Finalize(once);
    CSHA256().Write(once, 32).Finalize(twice);
    return HexStr(twice);
}

// The prefix is the length of the serialised key: "21" (33 bytes) for a compressed key, "41" (65
// bytes) for an uncompressed one. Both occur below.
std::string PubHex(const CPubKey& pub) { return HexStr(std::vector<unsigned char>{static_cast<unsigned char>(pub.size())}) + HexStr(pub); }

/** The file's records as key hex -> value hex, read by the tool. */
std::map<std::string, std::string> FileRecords(const fs::path& file)
{
    // Comparing whole maps catches an unexpected extra record as well as a missing or altered one.
    // Lower-casing both sides lets the rows match HexStr output whatever case the tool prints.
    std::map<std::string, std::string> out;
    std::istringstream rows(Rows(file));
    for (std::string line; std::getline(rows, line);) {
        // Hex digits cannot contain a bar, so the first one separates key from value.
        const auto bar = line.find('|');
        out[ToLower(line.substr(0, bar))] = ToLower(line.substr(bar + 1));
    }
    return out;
}

// Shared fixture: a fixed key pair and the path of the data file. The fixed key makes the expected
// bytes of key records the same on each run.
class WalletBatchTest : public WalletDirTest
{
protected:
    WalletBatchTest()
    {
        unsigned char secret[32];
        for (int i = 0; i < 32; ++i) secret[i] = static_cast<unsigned char>(i + 1);
        // The last argument asks for a compressed public key, so m_pub serialises to 33 bytes.
        m_key.Set(secret, secret + 32, true);
        m_pub = m_key.GetPubKey();
    }

    // Read by the tool from outside the wallet code, so the tests close their database before they
    // look at it.
    fs::path File() const { return SQLiteDataFile(WalletPath()); }

    // Must come before the keys: members are built in declaration order and before the constructor
    // body, and deriving m_pub there needs the elliptic curve context. It is also destroyed after
    // them.
    ECC_Context m_ecc;
    CKey m_key;
    CPubKey m_pub;
};

CMutableTransaction SomeTransaction()
{
    // One input and one output without witness data. The fixed contents give one fixed txid, so
    // the tests that use it keep writing to the same record key.
    CMutableTransaction mtx;
    mtx.vin.resize(1);
    mtx.vin[0].prevout = COutPoint(Txid::FromUint256(uint256::ONE), 3);
    mtx.vout.resize(1);
    mtx.vout[0].nValue = 5000;
    mtx.vout[0].scriptPubKey = CScript() << OP_TRUE;
    return mtx;
}

std::string TxHex(const CTransactionRef& tx)
{
    DataStream s;
    s << SER_WITH_WITNESS(tx);
    return Hex(s);
}
} // namespace

TEST_F(WalletBatchTest, RecordLayoutsByteForByte)
{
    // Filled next to each write, so a record and its expected bytes stay together; the one
    // comparison after the database is closed covers them all. A new write added here needs its
    // own entry.
    std::map<std::string, std::string> expected;
    const std::string pub = PubHex(m_pub);
    const uint256 desc_id{uint256::ONE};
    const std::string id_hex = HexStr(desc_id);
    const CPrivKey priv = m_key.GetPrivKey();
    const std::string priv_hex = HexStr(priv);
    const CTxDestination dest = PKHash(m_pub);
    const std::string addr = EncodeDestination(dest);
    const CScript script = CScript() << OP_TRUE << OP_DROP;
    const std::string script_hex = HexStr(script);

    auto db = Open(WalletPath());
    {
        WalletBatch batch(*db);

        ASSERT_TRUE(batch.WriteName(addr, "label"));
        expected[S("name") + S(addr)] = S("label");
        ASSERT_TRUE(batch.WritePurpose(addr, "receive"));
        expected[S("purpose") + S(addr)] = S("receive");

        const uint256 h1{uint256::ONE}, h2{uint256::ZERO};
        ASSERT_TRUE(batch.WriteBestBlock(CBlockLocator({h1, h2})));
        // One call writes two records. "bestblock" gets a locator with no hashes (version, then
        // count 00), while the hashes go to "bestblock_nomerkle" after the count 02.
        expected[S("bestblock")] = LE32(70016) + "00";
        expected[S("bestblock_nomerkle")] = LE32(70016) + "02" + HexStr(h1) + HexStr(h2);

        ASSERT_TRUE(batch.WriteOrderPosNext(7));
        expected[S("orderposnext")] = LE64(7);
        ASSERT_TRUE(batch.WriteMinVersion(169900));
        expected[S("minversion")] = LE32(169900);
        ASSERT_TRUE(batch.WriteWalletFlags(WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_AVOID_REUSE));
        expected[S("flags")] = LE64((1ULL << 34) | 1);

        CMasterKey mk;
        mk.vchCryptedKey = {0xc1, 0xc2};
        mk.vchSalt = {1, 2, 3, 4, 5, 6, 7, 8};
        mk.nDeriveIterations = 30000;
        mk.vchOtherDerivationParameters = {0x0f};
        ASSERT_TRUE(batch.WriteMasterKey(3, mk));
        // The id 3 belongs to the key, the rest to the value: the encrypted key with length 02,
        // the salt with length 08, the derivation method 0, the iterations, and the other
        // parameters with length 01.
        expected[S("mkey") + LE32(3)] = "02c1c2" "080102030405060708" + LE32(0) + LE32(30000) + "010f";

        const COutPoint out(Txid::FromUint256(uint256::ONE), 9);
        ASSERT_TRUE(batch.WriteLockedUTXO(out));
        // A bare character '1' (0x31) with no length in front. The "used" record below holds a
        // string instead, so the same digit is stored there as "0131".
        expected[S("lockedutxo") + HexStr(uint256::ONE) + LE32(9)] = "31";

        ASSERT_TRUE(batch.WriteAddressPreviouslySpent(dest, true));
        expected[S("destdata") + S(addr) + S("used")] = S("1");
        ASSERT_TRUE(batch.WriteAddressReceiveRequest(dest, "7", "request text"));
        // The request id is appended to "rr" inside the key, so requests of one address differ in
        // their last key string.
        expected[S("destdata") + S(addr) + S("rr7")] = S("request text");

        // Metadata at each version; an empty origin path is the fingerprint, 00, the flag.
        CKeyMetadata meta(1700000000);
        meta.hdKeypath = "m/0'/1'";
        meta.hd_seed_id = CKeyID(ONE160);
        meta.key_origin.fingerprint[0] = 0xaa;
        meta.has_key_origin = true;
        // Version 12 in full: version, creation time, key path as text, the 20 raw bytes of the
        // seed id, then the origin: fingerprint, empty path and flag.
        const std::string meta12 = LE32(12) + LE64(1700000000) + S("m/0'/1'") + HexStr(ONE160) + "aa000000" "00" "01";
        ASSERT_TRUE(batch.WriteKey(m_pub, priv, meta));
        expected[S("keymeta") + pub] = meta12;
        // The checksum covers public key then private key, both without their length bytes. The
        // single length byte is enough because a compressed key serialises to 214 bytes; an
        // uncompressed one takes 279 and would need a three-byte length.
        expected[S("key") + pub] = HexStr(std::vector<unsigned char>{static_cast<unsigned char>(priv.size())}) + priv_hex +
                                   DoubleSha(HexStr(m_pub) + priv_hex);

        // The copies differ from meta in nVersion alone, so any field absent from their bytes is
        // left out because of the version. Version 10 ends after the seed id, version 1 after the
        // creation time.
        CKeyMetadata meta10 = meta;
        meta10.nVersion = CKeyMetadata::VERSION_WITH_HDDATA;
        CKeyMetadata meta1 = meta;
        meta1.nVersion = CKeyMetadata::VERSION_BASIC;
        const CScript script2 = CScript() << OP_FALSE;
        const CScript script3 = CScript() << OP_1 << OP_1;
        ASSERT_TRUE(batch.WriteWatchOnly(script, meta10));
        expected[S("watchmeta") + "02" + script_hex] = LE32(10) + LE64(1700000000) + S("m/0'/1'") + HexStr(ONE160);
        expected[S("watchs") + "02" + script_hex] = "31";
        ASSERT_TRUE(batch.WriteWatchOnly(script2, meta1));
        expected[S("watchmeta") + "01" + HexStr(script2)] = LE32(1) + LE64(1700000000);
        expected[S("watchs") + "01" + HexStr(script2)] = "31";

        CKey other;
        unsigned char secret2[32] = {};
        secret2[31] = 7;
        // An uncompressed key this time, so the key records made with other_pub also cover the
        // 65-byte form.
        other.Set(secret2, secret2 + 32, false);
        const CPubKey other_pub = other.GetPubKey();
        const std::vector<unsigned char> crypted{0xe1, 0xe2, 0xe3};
        ASSERT_TRUE(batch.WriteCryptedKey(other_pub, crypted, meta));
        expected[S("keymeta") + PubHex(other_pub)] = meta12;
        // Here the checksum covers the encrypted secret alone, without the public key and without
        // the length byte.
        expected[S("ckey") + PubHex(other_pub)] = "03e1e2e3" + DoubleSha("e1e2e3");

        ASSERT_TRUE(batch.WriteCScript(ONE160, script3));
        expected[S("cscript") + HexStr(ONE160)] = "02" + HexStr(script3);

        // Has to come before the pool entry is constructed, since the constructor takes its
        // timestamp from the clock.
        SetMockTime(1234567);
        CKeyPool pool(m_pub, true);
        ASSERT_TRUE(batch.WritePool(5, pool));
        // Version, time, public key, then two flags: internal is set by the constructor argument,
        // pre-split stays off.
        expected[S("pool") + LE64(5)] = LE32(259900) + LE64(1234567) + pub + "01" "00";
        SetMockTime(0);

        CHDChain chain1;
        chain1.nVersion = CHDChain::VERSION_HD_BASE;
        chain1.nExternalChainCounter = 4;
        chain1.seed_id = CKeyID(ONE160);
        ASSERT_TRUE(batch.WriteHDChain(chain1));
        // A version 1 chain ends with the seed id. The internal counter is part of version 2,
        // which the tolerance test further down checks.
        expected[S("hdchain")] = LE32(1) + LE32(4) + HexStr(ONE160);

        ASSERT_TRUE(batch.WriteActiveScriptPubKeyMan(2, desc_id, true));
        // The output type is a single byte in the key, and the flag selects the record name. The
        // value is the bare descriptor id.
        expected[S("activeinternalspk") + "02"] = id_hex;
        ASSERT_TRUE(batch.WriteActiveScriptPubKeyMan(3, desc_id, false));
        expected[S("activeexternalspk") + "03"] = id_hex;

        FlatSigningProvider keys;
        std::string error;
        // The last argument lets the text come without a checksum. The record stores
        // desc->ToString(), not the text that was parsed.
        std::shared_ptr<Descriptor> desc = Parse("pkh(" + HexStr(m_pub) + ")", keys, error, false);
        ASSERT_TRUE(desc) << error;
        const WalletDescriptor wd(desc, 1600000000, 2, 9, 5);
        ASSERT_TRUE(batch.WriteDescriptor(wd.id, wd));
        // The order on disk differs from the constructor's: after the creation time comes the next
        // index 5, then the range start 2 and the range end 9.
        expected[S("walletdescriptor") + HexStr(wd.id)] = S(desc->ToString()) + LE64(1600000000) + LE32(5) + LE32(2) + LE32(9);

        ASSERT_TRUE(batch.WriteDescriptorKey(desc_id, m_pub, priv));
        expected[S("walletdescriptorkey") + id_hex + pub] = HexStr(std::vector<unsigned char>{static_cast<unsigned char>(priv.size())}) + priv_hex +
                                                          DoubleSha(HexStr(m_pub) + priv_hex);
        ASSERT_TRUE(batch.WriteCryptedDescriptorKey(uint256::ZERO, other_pub, crypted));
        // No checksum follows the encrypted secret here, unlike in the "ckey" record above with
        // the same three bytes.
        expected[S("walletdescriptorckey") + HexStr(uint256::ZERO) + PubHex(other_pub)] = "03e1e2e3";

        CExtKey master;
        const std::vector<std::byte> seed(32, std::byte{0x42});
        master.SetSeed(seed);
        const CExtPubKey xpub = master.Neuter();
        unsigned char code[VIP32_EXTKEY_SIZE];
        xpub.Encode(code);
        // 0x4a is 74, the size of an encoded extended public key, so the value is 75 bytes or 150
        // hex digits.
        const std::string xpub_value = "4a" + HexStr(code);
        DescriptorCache cache;
        cache.CacheParentExtPubKey(0, xpub);
        cache.CacheDerivedExtPubKey(0, 7, xpub);
        cache.CacheLastHardenedExtPubKey(1, xpub);
        ASSERT_TRUE(batch.WriteDescriptorCacheItems(desc_id, cache));
        expected[S("walletdescriptorcache") + id_hex + LE32(0)] = xpub_value;
        // A derived key adds its index 7 to the key expression index 0. The parent key stops after
        // the expression index, and the last hardened key uses the same short form under another
        // record name.
        expected[S("walletdescriptorcache") + id_hex + LE32(0) + LE32(7)] = xpub_value;
        expected[S("walletdescriptorlhcache") + id_hex + LE32(1)] = xpub_value;
        EXPECT_EQ(xpub_value.size(), 2u + 2 * 74);
    }
    // The batch has already gone out of scope, as it must before the database it refers to is
    // destroyed. Closing comes before the tool opens the file.
    db.reset();
    EXPECT_EQ(FileRecords(File()), expected);
}

TEST_F(WalletBatchTest, TransactionRecordInEachState)
{
    const CTransactionRef tx = MakeTransactionRef(SomeTransaction());
    const uint256 block{uint256::ONE};
    uint256 other_block;
    *other_block.begin() = 0x77;
    const std::string zero = HexStr(uint256::ZERO), one = HexStr(uint256::ONE), blk = HexStr(other_block);
    // The writer adds an empty "fromaccount" to the map, so a single user entry gives a count of
    // 02. Entries are stored sorted by name.
    const std::string map_plain = "02" + S("comment") + S("hi") + S("fromaccount") + S("");
    // Several states share parts of a pair, and hash and index together tell them apart. A
    // confirmed state stores block hash and position 3, while its height 5 is not written. A block
    // conflict stores the block with index -1. Mempool and plain inactive both become zero hash
    // and index 0, so the difference between them is lost on disk. Abandoned is hash one with
    // index -1.
    const struct {
        WalletTxState state;
        std::string pair; // stored hash, empty list, stored index
    } cases[] = {
        {TxStateConfirmed{other_block, 5, 3}, blk + "00" + LE32(3)},
        {TxStateInMempool{}, zero + "00" + LE32(0)},
        {TxStateBlockConflicted{other_block, 7}, blk + "00" + LE32(0xffffffff)},
        {TxStateInactive{false}, zero + "00" + LE32(0)},
        {TxStateInactive{true}, one + "00" + LE32(0xffffffff)},
        {TxStateUnrecognized{block, 0}, one + "00" + LE32(0)},
    };
    auto db = Open(WalletPath());
    // The record key is the txid, which is the same in each round, so each write replaces the
    // record of the round before.
    for (const auto& c : cases) {
        CWalletTx wtx(tx, c.state);
        wtx.mapValue["comment"] = "hi";
        wtx.vOrderForm.emplace_back("Message", "m");
        wtx.nReceivedTime = 1700000001;
        wtx.fReceivedTimeIsTxTime = 1;
        wtx.fIsFromMe = true;
        WalletBatch batch(*db);
        ASSERT_TRUE(batch.WriteTx(wtx));
        auto raw = db->MakeBatch();
        RawValue v;
        ASSERT_EQ(raw->Read(std::make_pair(DBKeys::TX, tx->GetHash().ToUint256()), v), wallet::DatabaseRead::FOUND);
        // In order: transaction, state pair, a second empty list, map, order form with one entry,
        // the received-time flag as four bytes, the received time, and two one-byte flags, of
        // which the first is set.
        EXPECT_EQ(v.Hex(), TxHex(tx) + c.pair + "00" + map_plain + "01" + S("Message") + S("m") + LE32(1) + LE32(1700000001) + "01" "00")
            << TxStateSerializedIndex(c.state);
        // Read back: no metadata of the writer's own, order position -1, smart time 0.
        CWalletTx back(nullptr, TxStateInactive{});
        ASSERT_EQ(raw->Read(std::make_pair(DBKeys::TX, tx->GetHash().ToUint256()), back), wallet::DatabaseRead::FOUND);
        EXPECT_EQ(back.mapValue, wtx.mapValue);
        EXPECT_EQ(back.nOrderPosition, -1);
        EXPECT_EQ(back.nSmartTime, 0u);
        EXPECT_EQ(back.vOrderForm, wtx.vOrderForm);
        EXPECT_EQ(back.m_tx->GetHash(), tx->GetHash());
    }

    // Order position and smart time travel as "n" and "timesmart" ("%u").
    CWalletTx wtx(tx, TxStateInactive{});
    wtx.nOrderPosition = 12;
    // Above the signed 32-bit maximum of 2147483647; a signed format would store "-294967296"
    // instead.
    wtx.nSmartTime = 4000000000u;
    wtx.mapValue["spent"] = "x";
    {
        WalletBatch batch(*db);
        ASSERT_TRUE(batch.WriteTx(wtx));
    }
    auto raw = db->MakeBatch();
    RawValue v;
    ASSERT_EQ(raw->Read(std::make_pair(DBKeys::TX, tx->GetHash().ToUint256()), v), wallet::DatabaseRead::FOUND);
    // Only the map part is searched for. Its count of 04 covers the added "fromaccount", the two
    // carried fields and "spent", sorted by name.
    EXPECT_NE(v.Hex().find("04" + S("fromaccount") + S("") + S("n") + S("12") + S("spent") + S("x") + S("timesmart") + S("4000000000")), std::string::npos);
    CWalletTx back(nullptr, TxStateInactive{});
    ASSERT_EQ(raw->Read(std::make_pair(DBKeys::TX, tx->GetHash().ToUint256()), back), wallet::DatabaseRead::FOUND);
    EXPECT_EQ(back.nOrderPosition, 12);
    EXPECT_EQ(back.nSmartTime, 4000000000u);
    // The reader also removes "fromaccount", "n" and "timesmart" after using them, so the next
    // write starts from a clean map and does not carry old copies.
    EXPECT_TRUE(back.mapValue.empty()); // "spent" goes on reading
}

TEST_F(WalletBatchTest, StoredStatePairsReadAndWriteBack)
{
    const CTransactionRef tx = MakeTransactionRef(SomeTransaction());
    uint256 blk;
    *blk.begin() = 0x77;
    // Everything after the index, spelled as the writer would produce it, with "fromaccount" as
    // the single map entry. Without that entry the comparison after writing back could not
    // succeed.
    const std::string tail = "00" "01" + S("fromaccount") + S("") + "00" + LE32(0) + LE32(0) + "00" "00";
    // The third column is the position in the state variant: 0 confirmed, 2 block-conflicted, 3
    // inactive, 4 unrecognized. With hash zero, index 0 means inactive and 5 is unrecognized. With
    // hash one, -1 means abandoned and 0 is unrecognized. With a block hash, 0 is a confirmed
    // position, -1 a conflict, and -2 is unrecognized. Unrecognized pairs must survive a rewrite
    // unchanged.
    const struct {
        uint256 hash;
        int32_t index;
        size_t alternative;
        bool abandoned;
    } cases[] = {
        {uint256::ZERO, 5, 4, false},
        {uint256::ONE, -1, 3, true},
        {uint256::ONE, 0, 4, false},
        {blk, -2, 4, false},
        {uint256::ZERO, 0, 3, false},
        {blk, 0, 0, false},
        {blk, -1, 2, false},
    };
    auto db = Open(WalletPath());
    for (const auto& c : cases) {
        const std::string stored = TxHex(tx) + HexStr(c.hash) + "00" + LE32(uint32_t(c.index)) + tail;
        const auto key = std::make_pair(DBKeys::TX, tx->GetHash().ToUint256());
        auto raw = db->MakeBatch();
        ASSERT_TRUE(raw->Write(key, Raw(Bytes(stored))));
        // Starts as in-mempool, position 1, which no row expects, so a read that left the state
        // alone would fail the check.
        CWalletTx wtx(nullptr, TxStateInMempool{});
        ASSERT_EQ(raw->Read(key, wtx), wallet::DatabaseRead::FOUND);
        EXPECT_EQ(wtx.m_state.index(), c.alternative) << c.index;
        if (auto* inactive = std::get_if<TxStateInactive>(&wtx.m_state)) {
            EXPECT_EQ(inactive->abandoned, c.abandoned);
        }
        if (auto* conf = std::get_if<TxStateConfirmed>(&wtx.m_state)) {
            // The height is not part of the record; -1 marks it as unknown until something else
            // supplies it.
            EXPECT_EQ(conf->confirmed_block_height, -1);
        }
        // Removes the hand-made record, so the bytes compared below can come only from WriteTx.
        ASSERT_TRUE(raw->Erase(key));
        WalletBatch batch(*db);
        ASSERT_TRUE(batch.WriteTx(wtx));
        RawValue v;
        ASSERT_EQ(raw->Read(key, v), wallet::DatabaseRead::FOUND);
        EXPECT_EQ(v.Hex(), stored) << c.index;
    }
}

TEST_F(WalletBatchTest, ValueReadersToleranceAndDefaults)
{
    auto db = Open(WalletPath());
    auto raw = db->MakeBatch();
    // A pool entry ending after the key: both flags false, the version skipped.
    ASSERT_TRUE(raw->Write(Raw(Bytes("01")), Raw(Bytes(LE32(12345) + LE64(99) + PubHex(m_pub)))));
    CKeyPool pool;
    // Both flags start as true, so the checks show that reading resets them and does not merely
    // leave defaults in place.
    pool.m_internal = pool.m_pre_split = true;
    ASSERT_EQ(raw->Read(Raw(Bytes("01")), pool), wallet::DatabaseRead::FOUND);
    EXPECT_EQ(pool.m_time, 99);
    EXPECT_EQ(pool.m_pubkey, m_pub);
    EXPECT_FALSE(pool.m_internal);
    EXPECT_FALSE(pool.m_pre_split);

    // A version 2 chain carries its internal counter; version 1 does not.
    CHDChain chain;
    chain.nInternalChainCounter = 9;
    chain.nExternalChainCounter = 4;
    DataStream s;
    s << chain;
    // The default version is 2: external counter 4, an all-zero seed id, then the internal counter
    // 9 at the end.
    EXPECT_EQ(Hex(s), LE32(2) + LE32(4) + HexStr(uint160{}) + LE32(9));
    // The four trailing bytes would read as internal counter 4294967295 if version 1 were treated
    // like version 2. They are ignored, and left-over bytes do not make the read fail.
    ASSERT_TRUE(raw->Write(Raw(Bytes("02")), Raw(Bytes(LE32(1) + LE32(4) + HexStr(ONE160) + "ffffffff"))));
    CHDChain read;
    ASSERT_EQ(raw->Read(Raw(Bytes("02")), read), wallet::DatabaseRead::FOUND);
    EXPECT_EQ(read.nVersion, 1);
    EXPECT_EQ(read.nInternalChainCounter, 0u);
    EXPECT_EQ(read.seed_id, CKeyID(ONE160));

    // A version 1 metadata value leaves the HD and origin fields at their defaults.
    ASSERT_TRUE(raw->Write(Raw(Bytes("03")), Raw(Bytes(LE32(1) + LE64(5)))));
    CKeyMetadata meta;
    // Stale values set on purpose: reading a short record into a used object must clear the fields
    // the record does not carry.
    meta.hdKeypath = "x";
    meta.has_key_origin = true;
    ASSERT_EQ(raw->Read(Raw(Bytes("03")), meta), wallet::DatabaseRead::FOUND);
    EXPECT_EQ(meta.nCreateTime, 5);
    EXPECT_EQ(meta.hdKeypath, "");
    EXPECT_FALSE(meta.has_key_origin);

    // A master key record starts with the derivation defaults.
    const CMasterKey mk;
    EXPECT_EQ(mk.nDerivationMethod, 0u);
    EXPECT_EQ(mk.nDeriveIterations, 25000u);

    // A descriptor text that does not parse is a record that does not decode.
    ASSERT_TRUE(raw->Write(Raw(Bytes("04")), Raw(Bytes(S("pkh(nonsense)") + LE64(0) + LE32(0) + LE32(0) + LE32(0)))));
    WalletDescriptor wd;
    // The record exists and its length is right, so the parse failure is reported apart from both
    // absence and a database failure.
    EXPECT_EQ(raw->Read(Raw(Bytes("04")), wd), wallet::DatabaseRead::UNDECODABLE);
}

TEST_F(WalletBatchTest, CryptedKeyOverARecordWithoutChecksum)
{
    const CPrivKey priv = m_key.GetPrivKey();
    const CKeyMetadata meta(1);
    const std::vector<unsigned char> secret{0xe1, 0xe2, 0xe3};
    // The same key WriteCryptedKey uses, which lets the raw write below plant a value that
    // WriteCryptedKey then finds.
    const auto ckey = std::make_pair(DBKeys::CRYPTED_KEY, m_pub);
    auto db = Open(WalletPath());
    {
        WalletBatch batch(*db);
        ASSERT_TRUE(batch.WriteKey(m_pub, priv, meta));
        // A second plain key for the same public key is refused and changes nothing.
        EXPECT_FALSE(batch.WriteKey(m_pub, priv, CKeyMetadata(2)));
    }
    auto raw = db->MakeBatch();
    ASSERT_TRUE(raw->Write(ckey, secret)); // an old record: the secret alone
    // The batch has to be released before its database is closed.
    raw.reset();
    db.reset();
    const auto before = FileRecords(File());

    // Another secret: refused, both records as they were.
    db = Open(WalletPath());
    {
        WalletBatch batch(*db);
        // With no checksum stored, the secret itself is what can be compared: 01 is not e1e2e3, so
        // the existing record is kept.
        EXPECT_FALSE(batch.WriteCryptedKey(m_pub, {0x01}, meta));
    }
    db.reset();
    EXPECT_EQ(FileRecords(File()), before);

    // The same secret: the checksum added, the plain key gone.
    db = Open(WalletPath());
    {
        WalletBatch batch(*db);
        EXPECT_TRUE(batch.WriteCryptedKey(m_pub, secret, meta));
    }
    db.reset();
    const auto after = FileRecords(File());
    // The value grows from "03e1e2e3" to the same bytes followed by the hash over e1e2e3.
    EXPECT_EQ(after.at(S("ckey") + PubHex(m_pub)), "03e1e2e3" + DoubleSha("e1e2e3"));
    EXPECT_EQ(after.count(S("key") + PubHex(m_pub)), 0u);
}

TEST_F(WalletBatchTest, EncryptionThatCannotEraseThePlainKeyChangesNothing)
{
    const CPrivKey priv = m_key.GetPrivKey();
    const uint256 desc_id{uint256::ONE};
    auto inner = Open(WalletPath());
    FaultInjectingDatabase db(std::move(inner));
    {
        WalletBatch batch(db);
        ASSERT_TRUE(batch.WriteKey(m_pub, priv, CKeyMetadata(1)));
        ASSERT_TRUE(batch.WriteDescriptorKey(desc_id, m_pub, priv));
    }
    // Set only once the plain keys are stored. From here on, erasing either kind of plain key
    // record fails, while writes still go through.
    db.refused_erases = {DBKeys::KEY, DBKeys::WALLETDESCRIPTORKEY};
    {
        // What the wallet's encryption does, in one transaction.
        WalletBatch batch(db);
        ASSERT_TRUE(batch.TxnBegin());
        ASSERT_TRUE(batch.WriteMasterKey(1, CMasterKey{}));
        // Both calls report false because the plain key could not be removed. The caller must then
        // abort: committing could leave a plain key next to its encrypted copy.
        EXPECT_FALSE(batch.WriteCryptedKey(m_pub, {0xe1}, CKeyMetadata(1)));
        EXPECT_FALSE(batch.WriteCryptedDescriptorKey(desc_id, m_pub, {0xe1}));
        ASSERT_TRUE(batch.TxnAbort());
        // The master key record was written successfully inside the transaction, so this shows
        // that the abort took it back too.
        EXPECT_FALSE(batch.IsEncrypted());
    }
    // The database object lives on the stack, so it is closed explicitly before the tool reads the
    // file.
    db.Close();
    const auto records = FileRecords(File());
    EXPECT_EQ(records.size(), 3u); // keymeta, key, walletdescriptorkey
    EXPECT_EQ(records.count(S("key") + PubHex(m_pub)), 1u);
    EXPECT_EQ(records.count(S("ckey") + PubHex(m_pub)), 0u);
    EXPECT_EQ(records.count(S("mkey") + LE32(1)), 0u);
}

TEST_F(WalletBatchTest, CountingFlushingAndBulkErasure)
{
    FaultInjectingDatabase db(Open(WalletPath()));
    {
        WalletBatch batch(db);
        ASSERT_TRUE(batch.TxnBegin());
        // i runs from 0 to 998, which makes 999 changes, one short of the flush. Rewriting the
        // same record counts as a change each time.
        for (int i = 0; i < 999; ++i) ASSERT_TRUE(batch.WriteOrderPosNext(i));
        EXPECT_EQ(db.batch_flushes, 0);
        ASSERT_TRUE(batch.WriteOrderPosNext(999)); // the 1000th change flushes
        EXPECT_EQ(db.batch_flushes, 1);
        ASSERT_TRUE(batch.EraseName("absent")); // the 1001st does not
        EXPECT_EQ(db.batch_flushes, 1);
        // 1000 writes plus one erase. Erasing a name that does not exist still counts as a change.
        EXPECT_EQ(db.UpdateCounter(), 1001u);
        ASSERT_TRUE(batch.TxnCommit());
    }
    const unsigned int before = db.UpdateCounter();

    const CTxDestination dest = PKHash(m_pub);
    const std::string addr = EncodeDestination(dest);
    {
        WalletBatch batch(db);
        db.refused_writes = {DBKeys::NAME};
        EXPECT_FALSE(batch.WriteName(addr, "l"));
        // A refused write leaves the counter alone, so a failed change does not look like new data
        // to flush.
        EXPECT_EQ(db.UpdateCounter() - before, 0u);
        db.refused_writes.clear();

        ASSERT_TRUE(batch.WriteAddressPreviouslySpent(dest, true));
        ASSERT_TRUE(batch.WriteAddressReceiveRequest(dest, "1", "a"));
        ASSERT_TRUE(batch.WriteAddressReceiveRequest(dest, "2", "b"));
        // Erasing a missing "used" record still succeeds, and counts.
        ASSERT_TRUE(batch.WriteAddressPreviouslySpent(PKHash(ONE160), false));
        // Four: the "used" record, two receive requests, and the erase of the missing record.
        EXPECT_EQ(db.UpdateCounter() - before, 4u);
    }
    {
        // A record of an address whose text extends the erased one.
        auto raw = db.MakeBatch();
        // The serialised key holds the address length before the text. With the extra "x" that
        // length is one higher, so this key does not begin with the serialised form of the shorter
        // address and must survive.
        ASSERT_TRUE(raw->Write(std::make_pair(DBKeys::DESTDATA, std::make_pair(addr + "x", std::string("used"))), std::string("1")));
    }
    {
        WalletBatch batch(db);
        ASSERT_TRUE(batch.EraseAddressData(dest));
        // Still four: neither the raw write above nor erasing the address data moves the counter.
        EXPECT_EQ(db.UpdateCounter() - before, 4u);
        auto raw = db.MakeBatch();
        EXPECT_EQ(raw->Exists(std::make_pair(DBKeys::DESTDATA, std::make_pair(addr, std::string("used")))), wallet::DatabaseRead::ABSENT);
        EXPECT_EQ(raw->Exists(std::make_pair(DBKeys::DESTDATA, std::make_pair(addr, std::string("rr1")))), wallet::DatabaseRead::ABSENT);
        EXPECT_EQ(raw->Exists(std::make_pair(DBKeys::DESTDATA, std::make_pair(addr + "x", std::string("used")))), wallet::DatabaseRead::FOUND);
    }

    // Three types; the erase of the one visited second fails, and the first comes back.
    const std::unordered_set<std::string> types{DBKeys::CSCRIPT, DBKeys::HDCHAIN, DBKeys::POOL};
    {
        WalletBatch batch(db);
        ASSERT_TRUE(batch.WriteCScript(ONE160, CScript() << OP_TRUE));
        ASSERT_TRUE(batch.WriteHDChain(CHDChain()));
        ASSERT_TRUE(batch.WritePool(1, CKeyPool()));
        const unsigned int counted = db.UpdateCounter();
        // An unordered set's iteration order does not follow from its contents, so the second type
        // is taken from the very set passed to EraseRecords. One type is then erased before the
        // failure, which the checks below need in order to prove a rollback.
        db.refused_erases = {*std::next(types.begin())};
        EXPECT_FALSE(batch.EraseRecords(types));
        auto raw = db.MakeBatch();
        EXPECT_EQ(raw->Exists(std::make_pair(DBKeys::CSCRIPT, ONE160)), wallet::DatabaseRead::FOUND);
        EXPECT_EQ(raw->Exists(DBKeys::HDCHAIN), wallet::DatabaseRead::FOUND);
        EXPECT_EQ(raw->Exists(std::make_pair(DBKeys::POOL, int64_t{1})), wallet::DatabaseRead::FOUND);
        raw.reset();
        db.refused_erases.clear();
        EXPECT_TRUE(batch.EraseRecords(types));
        EXPECT_TRUE(batch.EraseRecords({}));
        // Bulk erasure does not touch the counter, whether it fails, succeeds or has nothing to
        // do.
        EXPECT_EQ(db.UpdateCounter(), counted);
        CKeyPool pool;
        EXPECT_EQ(batch.ReadPool(1, pool), wallet::DatabaseRead::ABSENT);
    }
}

TEST_F(WalletBatchTest, BestBlockFallbackAndEncryptionTest)
{
    auto db = Open(WalletPath());
    WalletBatch batch(*db);
    CBlockLocator loc;
    EXPECT_EQ(batch.ReadBestBlock(loc), wallet::DatabaseRead::ABSENT);
    EXPECT_FALSE(batch.IsEncrypted());

    const CBlockLocator full({uint256::ONE});
    ASSERT_TRUE(batch.WriteBestBlock(full));
    // WriteBestBlock left "bestblock" without hashes, so this value comes from
    // "bestblock_nomerkle".
    EXPECT_EQ(batch.ReadBestBlock(loc), wallet::DatabaseRead::FOUND);
    EXPECT_EQ(loc.vHave, full.vHave);

    // A "bestblock" holding hashes (older files) is taken first.
    auto raw = db->MakeBatch();
    const CBlockLocator older({uint256::ZERO, uint256::ONE});
    // Written directly, since WriteBestBlock leaves "bestblock" without hashes. The two hashes
    // here differ from the single one in the other record, so the check shows which record was
    // used.
    ASSERT_TRUE(raw->Write(DBKeys::BESTBLOCK, older));
    EXPECT_EQ(batch.ReadBestBlock(loc), wallet::DatabaseRead::FOUND);
    EXPECT_EQ(loc.vHave, older.vHave);

    ASSERT_TRUE(batch.WriteMasterKey(1, CMasterKey{}));
    // The master key record alone is enough; no encrypted key has been written.
    EXPECT_TRUE(batch.IsEncrypted());
}

TEST_F(WalletBatchTest, ReadOutcomesAreToldApart)
{
    FaultInjectingDatabase db(Open(WalletPath()));
    {
        WalletBatch batch(db);
        ASSERT_TRUE(batch.WritePool(1, CKeyPool()));
        ASSERT_TRUE(batch.WriteBestBlock(CBlockLocator({uint256::ONE})));
        ASSERT_TRUE(batch.WriteOrderPosNext(7));
    }
    {
        // A pool entry and a locator cut short: present, but no longer a value of their type.
        auto raw = db.MakeBatch();
        // A single byte, where a pool entry begins with a four-byte version, so decoding runs out
        // of data.
        ASSERT_TRUE(raw->Write(std::make_pair(DBKeys::POOL, int64_t{2}), uint8_t{1}));
        ASSERT_TRUE(raw->Write(DBKeys::BESTBLOCK_NOMERKLE, uint8_t{1}));
    }
    auto raw = db.MakeBatch();
    WalletBatch batch(db);
    CKeyPool pool;
    CBlockLocator loc;
    int64_t next{0};
    // 32 bytes wide against the 8 bytes stored under "orderposnext", which forces the too-short
    // case without damaging the record.
    uint256 wide;
    // One read and the outcome expected of it. The set names the record types whose reads the
    // database is told to fail while the row runs.
    struct Row {
        std::string name;
        std::set<std::string> failed;
        // Stored as a function so the read happens inside the loop, after the failures of its row
        // are in place, and not while the table is being built.
        std::function<DatabaseRead()> read;
        DatabaseRead expected;
    };
    const std::vector<Row> rows{
        {"found", {}, [&] { return raw->Read(DBKeys::ORDERPOSNEXT, next); }, DatabaseRead::FOUND},
        {"absent", {}, [&] { return raw->Read(DBKeys::MINVERSION, next); }, DatabaseRead::ABSENT},
        {"too short for its type", {}, [&] { return raw->Read(DBKeys::ORDERPOSNEXT, wide); }, DatabaseRead::UNDECODABLE},
        {"database failed", {DBKeys::ORDERPOSNEXT}, [&] { return raw->Read(DBKeys::ORDERPOSNEXT, next); }, DatabaseRead::FAILED},
        {"exists", {}, [&] { return raw->Exists(DBKeys::ORDERPOSNEXT); }, DatabaseRead::FOUND},
        {"does not exist", {}, [&] { return raw->Exists(DBKeys::MINVERSION); }, DatabaseRead::ABSENT},
        {"existence unknown", {DBKeys::ORDERPOSNEXT}, [&] { return raw->Exists(DBKeys::ORDERPOSNEXT); }, DatabaseRead::FAILED},
        {"pool entry", {}, [&] { return batch.ReadPool(1, pool); }, DatabaseRead::FOUND},
        {"pool entry missing", {}, [&] { return batch.ReadPool(3, pool); }, DatabaseRead::ABSENT},
        {"pool entry damaged", {}, [&] { return batch.ReadPool(2, pool); }, DatabaseRead::UNDECODABLE},
        {"pool unreadable", {DBKeys::POOL}, [&] { return batch.ReadPool(1, pool); }, DatabaseRead::FAILED},
        // The empty "bestblock" sends the read on to the damaged other record.
        {"best block damaged", {}, [&] { return batch.ReadBestBlock(loc); }, DatabaseRead::UNDECODABLE},
        {"best block unreadable", {DBKeys::BESTBLOCK}, [&] { return batch.ReadBestBlock(loc); }, DatabaseRead::FAILED},
        {"fallback unreadable", {DBKeys::BESTBLOCK_NOMERKLE}, [&] { return batch.ReadBestBlock(loc); }, DatabaseRead::FAILED},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Assigned, not added to, so a failure set for one row does not reach the next.
        db.failed_reads = row.failed;
        EXPECT_EQ(row.read(), row.expected);
    }
    db.failed_reads.clear();
    // The absent and failed rows used the same variable, so a read that finds nothing must leave
    // the caller's value alone.
    EXPECT_EQ(next, 7);

    // Writes have one failure form, whatever the cause: false, and nothing stored.
    db.refused_writes = {DBKeys::ORDERPOSNEXT};
    EXPECT_FALSE(batch.WriteOrderPosNext(8));
    db.refused_writes.clear();
    // The damaged entry 2 is already stored, and without overwrite an existing key is refused,
    // whatever it holds.
    EXPECT_FALSE(raw->Write(std::make_pair(DBKeys::POOL, int64_t{2}), uint8_t{2}, /*overwrite=*/false));
    EXPECT_EQ(raw->Read(DBKeys::ORDERPOSNEXT, next), DatabaseRead::FOUND);
    EXPECT_EQ(next, 7);
}

TEST_F(WalletBatchTest, RunWithinTxnCommitsOrAborts)
{
    auto db = Open(WalletPath());
    // The failure message is logged under this category, so it is switched on before the runs and
    // off again afterwards.
    LogInstance().EnableCategory("walletdb");
    LogCapture log;
    EXPECT_TRUE(RunWithinTxn(*db, "good", [](WalletBatch& b) { return b.WriteOrderPosNext(1); }));
    // The write itself is carried out and only then is false returned. Finding no "minversion"
    // record below therefore proves an abort, not a write that did not happen.
    EXPECT_FALSE(RunWithinTxn(*db, "bad", [](WalletBatch& b) { return b.WriteMinVersion(1) && false; }));
    LogInstance().DisableCategory("walletdb");
    EXPECT_EQ(log.Matching("Error: bad failed\n").size(), 1u);
    WalletBatch batch(*db);
    int64_t next{0};
    auto raw = db->MakeBatch();
    EXPECT_EQ(raw->Read(DBKeys::ORDERPOSNEXT, next), wallet::DatabaseRead::FOUND);
    EXPECT_EQ(next, 1);
    EXPECT_EQ(raw->Exists(DBKeys::MINVERSION), wallet::DatabaseRead::ABSENT);
}

TEST_F(WalletBatchTest, PeriodicFlushOncePerQuietCounterValue)
{
    auto first = std::make_unique<FaultInjectingDatabase>(Open(WalletPath("a")));
    auto second = std::make_unique<FaultInjectingDatabase>(Open(WalletPath("b")));
    // The references are taken before the pointers move into the wallets. Moving a unique_ptr does
    // not move the object, so they stay valid while the context keeps the wallets.
    FaultInjectingDatabase& a = *first;
    FaultInjectingDatabase& b = *second;
    WalletContext context;
    {
        std::lock_guard<Mutex> lock(context.loaded_wallets_mutex);
        context.loaded_wallets.push_back(std::make_shared<CWallet>(nullptr, "a", std::move(first)));
        context.loaded_wallets.push_back(std::make_shared<CWallet>(nullptr, "b", std::move(second)));
    }
    EXPECT_EQ(GetWallets(context).size(), 2u);

    SetMockTime(1000);
    a.IncrementUpdateCounter();
    // The first run that meets a new counter value just notes the value and the time. The flush is
    // due once two seconds pass without a change: not at 1001, but at 1002.
    MaybeCompactWalletDB(context);
    SetMockTime(1001);
    MaybeCompactWalletDB(context);
    EXPECT_EQ(a.periodic_flushes, 0); // changed within the last 2 seconds

    // A run started while this one flushes touches nothing.
    b.IncrementUpdateCounter();
    // A starting value that differs from the expected 0, so the check also fails if the hook does
    // not run at all.
    unsigned int b_seen_inside = 99;
    a.on_periodic_flush = [&] {
        // Called from inside the flush of a. Had this inner run done its work, it would have noted
        // b's counter value 1; it returns without visiting b, so 0 is seen.
        MaybeCompactWalletDB(context);
        b_seen_inside = b.LastSeen();
    };
    SetMockTime(1002);
    MaybeCompactWalletDB(context);
    // Cleared so that later flushes do not start nested runs.
    a.on_periodic_flush = nullptr;
    EXPECT_EQ(a.periodic_flushes, 1);
    EXPECT_EQ(b_seen_inside, 0u);
    // The outer run continued to b after flushing a and noted its new value. The flush of b
    // follows at 1010, when that value has been quiet for eight seconds.
    EXPECT_EQ(b.LastSeen(), 1u);
    EXPECT_EQ(a.LastFlushed(), 1u);

    SetMockTime(1010);
    MaybeCompactWalletDB(context);
    EXPECT_EQ(a.periodic_flushes, 1); // once per counter value
    EXPECT_EQ(b.periodic_flushes, 1);

    // A refused flush is tried again.
    a.IncrementUpdateCounter();
    a.periodic_flush_result = false;
    MaybeCompactWalletDB(context);
    SetMockTime(1012);
    MaybeCompactWalletDB(context);
    // periodic_flushes counts attempts, refused ones included. The refused one is not recorded as
    // flushed, so the next run tries again at once, without another wait.
    EXPECT_EQ(a.periodic_flushes, 2);
    a.periodic_flush_result = true;
    MaybeCompactWalletDB(context);
    EXPECT_EQ(a.periodic_flushes, 3);
    EXPECT_EQ(a.LastFlushed(), 2u);
    SetMockTime(0);
}

TEST(WalletFeatureTest, ClosestFeatureAndSupport)
{
    // The result is the highest known feature version not above the given one, or 0 below the
    // lowest: 169899 falls back to 159900, and 999999 stops at 169900.
    const struct {
        int version;
        int closest;
    } cases[] = {{10499, 0}, {10500, 10500}, {60000, 60000}, {169899, 159900}, {169900, 169900}, {999999, 169900}};
    for (const auto& c : cases) EXPECT_EQ(GetClosestWalletFeature(c.version), c.closest) << c.version;
    // A feature counts as supported from its own version upwards, equality included.
    EXPECT_TRUE(IsFeatureSupported(139900, 139900));
    EXPECT_FALSE(IsFeatureSupported(139899, 139900));
    EXPECT_EQ(WALLET_FLAG_NAMES.size(), 7u);
    EXPECT_EQ(DBKeys::LEGACY_TYPES, (std::unordered_set<std::string>{"ckey", "cscript", "defaultkey", "hdchain", "keymeta", "key", "wkey", "pool", "watchmeta", "watchs"}));
}

TEST_F(WalletBatchTest, GatheredBatchWritesNothingBeforeItsCommit)
{
    auto inner = Open(WalletPath());
    FaultInjectingDatabase db{std::move(inner)};
    // A second key pair, made in place so that the secret buffer stays local to the lambda.
    const CPubKey other{[] {
        CKey key;
        unsigned char secret[32]{};
        secret[31] = 7;
        key.Set(secret, secret + 32, true);
        return key.GetPubKey();
    }()};
    const CKeyMetadata meta{1234};
    // The false forbids overwriting. This record is stored before the gathering batch exists,
    // which the first refusal below relies on.
    ASSERT_TRUE(WalletBatch(db).WriteKeyMetadata(meta, m_pub, false));
    // Opens a fresh batch on each call, so it sees what has reached the database and not what
    // another batch still holds in memory.
    const auto stored = [&](int64_t index) {
        CKeyPool pool;
        return db.MakeBatch()->Read(std::make_pair(DBKeys::POOL, index), pool) == DatabaseRead::FOUND;
    };
    const auto order_pos = [&] {
        // Stays -1 when the read finds nothing, which tells an absent record from any position
        // written here.
        int64_t next{-1};
        (void)db.MakeBatch()->Read(DBKeys::ORDERPOSNEXT, next);
        return next;
    };

    {
        WalletBatch batch(db, WalletBatch::Gathered{});
        ASSERT_TRUE(batch.TxnBegin());
        // A record that must be new is refused when stored, or gathered already.
        EXPECT_FALSE(batch.WriteKeyMetadata(meta, m_pub, false));
        EXPECT_TRUE(batch.WriteKeyMetadata(meta, other, false));
        // Refused although nothing is stored yet: the record gathered one line earlier counts as
        // existing.
        EXPECT_FALSE(batch.WriteKeyMetadata(meta, other, false));
        // Its own reads see what it gathered, other batches nothing.
        EXPECT_TRUE(batch.WritePool(1, CKeyPool{m_pub, false}));
        EXPECT_TRUE(batch.WriteOrderPosNext(7));
        CKeyPool pool;
        EXPECT_EQ(batch.ReadPool(1, pool), DatabaseRead::FOUND);
        EXPECT_EQ(pool.m_pubkey, m_pub);
        EXPECT_FALSE(stored(1));
        EXPECT_EQ(order_pos(), -1);
        // An erase hides the gathered record; a write after it stands.
        EXPECT_TRUE(batch.ErasePool(1));
        EXPECT_EQ(batch.ReadPool(1, pool), DatabaseRead::ABSENT);
        EXPECT_TRUE(batch.WritePool(2, CKeyPool{other, true}));
        EXPECT_TRUE(batch.ErasePool(2));
        // Write, erase, write again on one key: the last operation decides, so entry 2 must be
        // present after the commit, while entry 1 ends with its erase and must not be.
        EXPECT_TRUE(batch.WritePool(2, CKeyPool{other, true}));
        // No pool write has reached the database up to here, the erased ones included; the commit
        // is what sends them.
        EXPECT_EQ(db.Writes("pool"), 0);
        ASSERT_TRUE(batch.TxnCommit());
    }
    EXPECT_FALSE(stored(1));
    EXPECT_TRUE(stored(2));
    EXPECT_EQ(order_pos(), 7);
    EXPECT_EQ(db.MakeBatch()->Exists(std::make_pair(DBKeys::KEYMETA, other)), DatabaseRead::FOUND);

    // An abort, or a commit the database refuses part-way, stores none of it.
    for (const bool refuse : {false, true}) {
        SCOPED_TRACE(refuse);
        // Starts each round without refusals, so the abort round tests the abort alone.
        db.refused_writes = {};
        // The records go in key order: the pool entry is written before the refused one.
        if (refuse) db.refused_writes = {"orderposnext"};
        WalletBatch batch(db, WalletBatch::Gathered{});
        ASSERT_TRUE(batch.TxnBegin());
        EXPECT_TRUE(batch.WriteOrderPosNext(9));
        // Serialised keys begin with the name's length, so "pool" (04) sorts before "orderposnext"
        // (0c) although it was gathered second. It has therefore been written when the refusal
        // comes and must be rolled back.
        EXPECT_TRUE(batch.WritePool(3, CKeyPool{m_pub, false}));
        // An abort succeeds and the refused commit fails, so the result expected in both rounds is
        // the opposite of refuse.
        EXPECT_EQ(refuse ? batch.TxnCommit() : batch.TxnAbort(), !refuse);
        // 7 is what the first commit stored; neither round may replace it with 9.
        EXPECT_EQ(order_pos(), 7);
        EXPECT_FALSE(stored(3));
    }
}
