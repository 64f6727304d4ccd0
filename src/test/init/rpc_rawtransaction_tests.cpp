// The raw transaction commands on a node over the reference chain, with -rpcdoccheck on: the
// table, decoding of transactions and scripts, construction, retrieval from the pool, the index
// and named blocks, and combining and signing with given keys, judged by the script interpreter
// and the pool.
#include <test/index/index_fixture.h>
#include <test/init/rpc_raw_test_util.h>
#include <test/init/rpc_test_node.h>

#include <core_io.h>
#include <crypto/sha256.h>
#include <hash.h>
#include <index/txindex.h>
#include <interfaces/chain.h>
#include <base58.h>
#include <key_io.h>
#include <policy/policy.h>
#include <rpc/protocol.h>
#include <rpc/rawtransaction.h>
#include <rpc/rawtransaction_util.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <script/interpreter.h>
#include <script/script.h>
#include <script/signingprovider.h>
#include <script/solver.h>
#include <streams.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace rpc_rawtransaction_tests {
using rpc_test::RpcNodeOptions;
using rpc_test::RpcTestNode;
using test_chain::OutputKind;
using namespace rpc_raw_test;

// Gives the raw JSON text of a string answer, for comparison with what Answer() returns. It adds
// the quotes and escapes nothing, so it suits hex and other text without quotes or backslashes.
std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// The names the registration function must add, no more and no fewer. Their order here is free, as
// the listing test sorts a copy before comparing; a command added to or dropped from the category
// has to be changed here too.
const std::vector<std::string> kCommands{"getrawtransaction", "createrawtransaction", "decoderawtransaction", "decodescript",
                                         "combinerawtransaction", "signrawtransactionwithkey", "decodepsvt", "combinepsvt",
                                         "finalizepsvt", "createpsvt", "converttopsvt", "utxoupdatepsvt",
                                         "descriptorprocesspsvt", "joinpsvts", "analyzepsvt"};

// --- The table --------------------------------------------------------------------------

// The fifteen commands fill the category's section of the listing, none hidden; the help shows the
// documented order (type before address) where the answer emits address before type.
TEST(RpcRawTransactionTable, ListingAndDocumentedOrder)
{
    const RpcTestNode node{RpcNodeOptions::Genesis(/*with_pool=*/false)};
    // A fresh table filled by this one registration function, so listCommands() cannot pick up
    // commands that other categories register in the global table.
    CRPCTable table;
    RegisterRawTransactionRPCCommands(table);
    std::vector<std::string> sorted{kCommands};
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(table.listCommands(), sorted);

    // The section holds these among the category's other commands (the pool's submissions).
    const std::string listing{node.Call("help").get_str()};
    // The section runs from its heading to the first blank line. The substr drops the line break
    // that ends the last command, and one is added back so that each command line stands between
    // two line breaks. Were this the last section, find() would give npos and the length, still
    // far larger than the text, would take the rest.
    const size_t begin{listing.find("== Rawtransactions ==\n")};
    ASSERT_NE(begin, std::string::npos) << listing;
    const std::string section{listing.substr(begin, listing.find("\n\n", begin) - begin) + "\n"};
    for (const std::string& name : sorted) {
        const std::string help{node.Call("help", Params({name})).get_str()};
        // The first line of a command's own help is its usage line. Searching for it with a line
        // break on both sides demands a whole line, so a name that merely begins another command's
        // line does not count.
        EXPECT_NE(section.find("\n" + help.substr(0, help.find('\n')) + "\n"), std::string::npos) << name;
    }

    const std::string help{node.Call("help", Params({"decodescript"})).get_str()};
    EXPECT_LT(help.find("\"type\""), help.find("\"address\""));
    // The hex is a pay-to-pubkey-hash script: DUP, HASH160, a push of 0x14 = 20 bytes (40 digits),
    // EQUALVERIFY, CHECKSIG. It is a kind that yields both "p2sh" and "segwit", so every member is
    // there for the order check; getKeys() compares order as well as names.
    const UniValue answer{node.Call("decodescript", Params({"76a914" + std::string(40, '1') + "88ac"}))};
    EXPECT_EQ(answer.getKeys(), (std::vector<std::string>{"asm", "desc", "address", "type", "p2sh", "segwit"}));
    EXPECT_EQ(answer["segwit"].getKeys(), (std::vector<std::string>{"asm", "desc", "hex", "address", "type", "p2sh-segwit"}));
}


// --- decoderawtransaction ---------------------------------------------------------------

std::string TxHex(const CMutableTransaction& tx, bool witness = true)
{
    // The two forms differ only for a transaction that carries a witness. Without one the extended
    // form is not used and both give the same bytes, which is why such a transaction has equal
    // txid and hash.
    DataStream s;
    if (witness) {
        s << SER_WITH_WITNESS(CTransaction{tx});
    } else {
        s << SER_NO_WITNESS(CTransaction{tx});
    }
    return HexStr(s);
}

/** An amount as the answer writes it, made from the Kelmari count without the encoder. */
std::string AmountText(CAmount kel) { return strprintf("%s%d.%08d", kel < 0 ? "-" : "", std::abs(kel) / COIN, std::abs(kel) % COIN); }

/** The sizes, ids and per-field values a reader of the bytes gets, against the answer. */
void ExpectDecodedFields(const CTransaction& tx, const UniValue& got)
{
    // Both serializations are made here, so ids and sizes are computed independently of the
    // answer. The txid hashes the stripped bytes and "hash" the full ones.
    DataStream full, stripped;
    full << SER_WITH_WITNESS(tx);
    stripped << SER_NO_WITNESS(tx);
    EXPECT_EQ(got["txid"].get_str(), Hash(stripped).GetHex());
    EXPECT_EQ(got["hash"].get_str(), Hash(full).GetHex());
    EXPECT_EQ(got["size"].getInt<int64_t>(), static_cast<int64_t>(full.size()));
    // Stripped bytes count four times and witness bytes once: with 100 stripped and 150 full bytes
    // the weight is 3 * 100 + 150 = 450. The virtual size rounds up, (450 + 3) / 4 = 113, where
    // plain division would give 112.
    const int64_t weight{3 * static_cast<int64_t>(stripped.size()) + static_cast<int64_t>(full.size())};
    EXPECT_EQ(got["weight"].getInt<int64_t>(), weight);
    EXPECT_EQ(got["vsize"].getInt<int64_t>(), (weight + 3) / 4);
    // The step through uint32_t matters: a version of -1 must read as 4294967295, and a direct
    // cast to int64_t would keep the minus sign.
    EXPECT_EQ(got["version"].getInt<int64_t>(), static_cast<int64_t>(static_cast<uint32_t>(tx.version)));
    EXPECT_EQ(got["locktime"].getInt<int64_t>(), static_cast<int64_t>(tx.nLockTime));
    // An assertion and not an expectation, so the loop cannot index past the answer. It leaves
    // this helper only; the calling test goes on.
    ASSERT_EQ(got["vin"].size(), tx.vin.size());
    for (size_t i = 0; i < tx.vin.size(); ++i) {
        const UniValue& in{got["vin"][i]};
        const CTxIn& txin{tx.vin[i]};
        // Collects the member names in the order the answer must emit them. The comparison after
        // the loop body then catches a missing, an extra and a moved member alike, and shows that
        // a coinbase input has no txid, vout or scriptSig.
        std::vector<std::string> keys;
        if (tx.IsCoinBase()) {
            keys = {"coinbase"};
            EXPECT_EQ(in["coinbase"].get_str(), HexStr(txin.scriptSig));
        } else {
            keys = {"txid", "vout", "scriptSig"};
            EXPECT_EQ(in["txid"].get_str(), txin.prevout.hash.GetHex());
            EXPECT_EQ(in["vout"].getInt<int64_t>(), txin.prevout.n);
            EXPECT_EQ(in["scriptSig"]["hex"].get_str(), HexStr(txin.scriptSig));
        }
        // Null means a stack with no items. A stack holding one empty item is not null and must
        // appear, with "" for that item.
        if (!txin.scriptWitness.IsNull()) {
            keys.push_back("txinwitness");
            ASSERT_EQ(in["txinwitness"].size(), txin.scriptWitness.stack.size());
            for (size_t k = 0; k < txin.scriptWitness.stack.size(); ++k) {
                EXPECT_EQ(in["txinwitness"][k].get_str(), HexStr(txin.scriptWitness.stack[k]));
            }
        }
        keys.push_back("sequence");
        EXPECT_EQ(in.getKeys(), keys);
        EXPECT_EQ(in["sequence"].getInt<int64_t>(), txin.nSequence);
    }
    ASSERT_EQ(got["vout"].size(), tx.vout.size());
    for (size_t n = 0; n < tx.vout.size(); ++n) {
        const UniValue& out{got["vout"][n]};
        // Compared as written text, not as a number, so the eight decimals are part of the check:
        // one unit must be 0.00000001 and nothing shorter or in exponent form.
        EXPECT_EQ(out["value"].write(), AmountText(tx.vout[n].nValue));
        EXPECT_EQ(out["n"].getInt<int64_t>(), static_cast<int64_t>(n));
        EXPECT_EQ(out["scriptPubKey"]["hex"].get_str(), HexStr(tx.vout[n].scriptPubKey));
    }
}

/** The type name and whether an address is shown, per output kind of the builder. */
struct KindRow {
    OutputKind kind;
    const char* type;
    // False for the four P2PK kinds, bare multisig and OP_RETURN, whose outputs have no address
    // form; true for the others, the anchor included.
    bool address;
};

// Every transaction of a fan-out block, its child and a coinbase: each field as the bytes
// give it, and each output's type and address presence by its kind.
TEST(RpcDecodeRawTransaction, FieldsOfTheBuildersTransactions)
{
    const RpcTestNode node;
    const std::vector<KindRow> kinds{
        {OutputKind::P2PK_COMPRESSED_EVEN, "pubkey", false}, {OutputKind::P2PK_COMPRESSED_ODD, "pubkey", false},
        {OutputKind::P2PK_UNCOMPRESSED_EVEN, "pubkey", false}, {OutputKind::P2PK_UNCOMPRESSED_ODD, "pubkey", false},
        {OutputKind::P2PKH, "pubkeyhash", true}, {OutputKind::BARE_MULTISIG, "multisig", false},
        {OutputKind::P2SH_MULTISIG, "scripthash", true}, {OutputKind::P2SH_P2WPKH, "scripthash", true},
        {OutputKind::P2WPKH, "witness_v0_keyhash", true}, {OutputKind::P2WSH, "witness_v0_scripthash", true},
        {OutputKind::TAPROOT_KEY, "witness_v1_taproot", true}, {OutputKind::ANCHOR, "anchor", true},
        {OutputKind::CLTV, "scripthash", true}, {OutputKind::CSV, "witness_v0_scripthash", true},
        {OutputKind::OP_RETURN, "nulldata", false},
    };
    // Finds a row from the script hex in an answer. The values point into kinds, which is const
    // and outlives the map, so they stay valid.
    std::map<std::string, const KindRow*> by_script;
    for (const KindRow& row : kinds) by_script[HexStr(test_chain::ScriptFor(row.kind, row.kind == OutputKind::CSV ? 10 : 0))] = &row;

    int witness_txs{0}, legacy_txs{0};
    // Holds row pointers, so a kind met in many outputs counts once. Of the 15 rows, 13 must turn
    // up by the end, which keeps a wrong script in the table from passing unnoticed as a skipped
    // output.
    std::set<const KindRow*> types_seen;
    const auto& blocks{rpc_test::ReferenceChain::Get().blocks};
    for (const auto& block : {blocks.at(150), blocks.at(151)}) {
        for (const CTransactionRef& tx : block->vtx) {
            const std::string hex{EncodeHexTx(*tx)};
            const UniValue got{node.Call("decoderawtransaction", Params({hex}))};
            ExpectDecodedFields(*tx, got);
            // The HTTP server's form, written without a tree, is the same text.
            JSONRPCRequest write_only{node.Request("decoderawtransaction", Params({hex}))};
            write_only.write_only = true;
            const UniValue written{tableRPC.execute(write_only)};
            // Shows that the direct writing path was really taken. Without this the equal text
            // below could come from an ordinary tree and prove nothing about that path.
            EXPECT_TRUE(written.isWritten());
            EXPECT_EQ(written.write(), got.write());
            EXPECT_FALSE(Has(got, "hex"));
            (tx->HasWitness() ? witness_txs : legacy_txs) += 1;
            for (size_t n = 0; n < tx->vout.size(); ++n) {
                const UniValue& spk{got["vout"][n]["scriptPubKey"]};
                const auto it{by_script.find(spk["hex"].get_str())};
                // Outputs with a script outside the table, such as those with per-block values,
                // are passed over here; their fields were already checked by ExpectDecodedFields.
                if (it == by_script.end()) continue;
                types_seen.insert(it->second);
                EXPECT_EQ(spk["type"].get_str(), it->second->type) << spk.write();
                EXPECT_EQ(Has(spk, "address"), it->second->address) << spk.write();
            }
            // A witness transaction read only as legacy leaves bytes over.
            if (tx->HasWitness()) {
                EXPECT_EQ(Answer(node, "decoderawtransaction", Params({hex, false})), Err(-22, "TX decode failed"));
                EXPECT_EQ(node.Call("decoderawtransaction", Params({hex, true})).write(), got.write());
            }
        }
    }
    // The loops above would pass on blocks without the wanted transactions, so the counts make
    // sure that a witness transaction and more than two transactions in all were really decoded.
    EXPECT_GT(witness_txs, 0);
    EXPECT_GT(legacy_txs + witness_txs, 2);
    // Only the CLTV and OP_RETURN outputs carry per-block values.
    EXPECT_EQ(types_seen.size(), kinds.size() - 2);
}

// Shapes the builder does not make: no inputs, no outputs, version 0xffffffff, one Kelmari,
// zero, an empty witness; and the texts that are no transaction.
TEST(RpcDecodeRawTransaction, HandMadeShapesAndFailures)
{
    const RpcTestNode node{RpcNodeOptions::Genesis(/*with_pool=*/false)};
    CMutableTransaction tx;
    // Stored as a signed -1. The answer has to show the same 32 bits unsigned, 4294967295.
    tx.version = static_cast<int32_t>(0xffffffff);
    tx.nLockTime = 500;
    tx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), 7}, CScript{} << OP_1, 5);
    tx.vout.emplace_back(1, CScript{} << OP_RETURN);
    tx.vout.emplace_back(0, CScript{} << OP_TRUE);
    const UniValue got{node.Call("decoderawtransaction", Params({TxHex(tx)}))};
    ExpectDecodedFields(CTransaction{tx}, got);
    EXPECT_EQ(got["version"].write(), "4294967295");
    EXPECT_EQ(got["vout"][0]["value"].write(), "0.00000001");
    EXPECT_EQ(got["vout"][1]["value"].write(), "0.00000000");
    EXPECT_EQ(got["txid"].get_str(), got["hash"].get_str());
    // Without a witness the stripped and full sizes are equal, so the weight is 3 * size + size,
    // exactly four times the size.
    EXPECT_EQ(got["weight"].getInt<int>(), 4 * got["size"].getInt<int>());

    // Without inputs the extended form cannot be told from the legacy one: the legacy reading wins.
    CMutableTransaction no_inputs;
    no_inputs.vout.emplace_back(5, CScript{} << OP_TRUE);
    // The zero input count is followed by an output count of one, so the bytes after the version
    // are 00 01, which are also the marker and flag that open the extended form.
    const std::string no_inputs_hex{TxHex(no_inputs, /*witness=*/false)};
    ExpectDecodedFields(CTransaction{no_inputs}, node.Call("decoderawtransaction", Params({no_inputs_hex})));
    ExpectDecodedFields(CTransaction{no_inputs}, node.Call("decoderawtransaction", Params({no_inputs_hex, false})));
    // Passing true allows the extended reading only. It takes 00 01 for marker and flag and cannot
    // make a transaction of the rest, so there is no falling back to the legacy reading.
    EXPECT_EQ(Answer(node, "decoderawtransaction", Params({no_inputs_hex, true})), Err(-22, "TX decode failed"));

    CMutableTransaction no_outputs{tx};
    no_outputs.vout.clear();
    // An empty item followed by one byte must come back as "" and "ab". The witness also makes the
    // hash differ from the txid, which the transaction above cannot show.
    no_outputs.vin[0].scriptWitness.stack = {{}, {0xab}};
    ExpectDecodedFields(CTransaction{no_outputs}, node.Call("decoderawtransaction", Params({TxHex(no_outputs), true})));

    // In order: no text, half a byte, digits that are not hex, one byte too many, and one byte too
    // few (two hex digits cut off). All get the same error; a transaction followed by further
    // bytes is not accepted in part.
    for (const std::string& bad : {std::string{}, std::string{"0"}, std::string{"zz"}, TxHex(tx) + "00", TxHex(tx).substr(0, TxHex(tx).size() - 2)}) {
        EXPECT_EQ(Answer(node, "decoderawtransaction", Params({bad})), Err(-22, "TX decode failed")) << bad;
    }
    // A number in place of the string fails the type check before any decoding. Only the code is
    // compared here.
    EXPECT_EQ(Json(Answer(node, "decoderawtransaction", Params({1})))["code"].getInt<int>(), -3);
}

// --- decodescript -----------------------------------------------------------------------

std::string P2shAddress(const CScript& script) { return EncodeDestination(ScriptHash(script)); }

// One script with the wrapping expected of it. P2SH wrapping and witness wrapping are separate
// fields because a witness output may go behind P2SH but not into another witness output.
struct ScriptRow {
    const char* name;
    CScript script;
    //! "" when no "p2sh" is expected; otherwise "wpkh" (with this key hash) or "wsh".
    bool p2sh;
    // Empty when no "segwit" member is expected. "wpkh" expects a P2WPKH output built from
    // key_hash, and "wsh" a P2WSH output of the script's SHA256.
    const char* segwit;
    // Read in the "wpkh" rows alone, where it is the 20-byte hash: taken from the script itself
    // for P2PKH, and the Hash160 of the public key for P2PK.
    std::vector<unsigned char> key_hash{};
};

// Each kind: whether it is offered for wrapping, the P2WPKH or P2WSH output the answer names
// (computed here from the script bytes), and the P2SH addresses of both.
TEST(RpcDecodeScript, WrappingTable)
{
    const RpcTestNode node{RpcNodeOptions::Genesis(/*with_pool=*/false)};
    // Keys derived from fixed texts, so each run sees the same scripts. The uncompressed one is
    // there because witness scripts accept compressed keys only: a script holding it may be
    // offered for P2SH but gets no "segwit" member.
    const CPubKey compressed{test_chain::KeyFromText("decodescript/a").GetPubKey()};
    const CPubKey uncompressed{test_chain::KeyFromText("decodescript/b", /*compressed=*/false).GetPubKey()};
    const std::vector<unsigned char> c(compressed.begin(), compressed.end());
    const std::vector<unsigned char> u(uncompressed.begin(), uncompressed.end());
    const uint160 key_id{Hash160(c)};
    const std::vector<unsigned char> c_hash(key_id.begin(), key_id.end());
    const std::vector<unsigned char> h20(20, 0x11);
    const std::vector<unsigned char> h32(32, 0x22);
    // The two sides of the push limit: a 520-byte push still leaves a script that can be wrapped,
    // a 521-byte one does not.
    const std::vector<unsigned char> push520(520, 0x01);
    const std::vector<unsigned char> push521(521, 0x01);
    // Each OP_NOP adds one byte, so the loop stops at the first size above the limit, 10,001
    // bytes, and the row fails on its length alone.
    CScript big;
    while (big.size() <= MAX_SCRIPT_SIZE) big << OP_NOP;
    // The refusals come from different causes: the script is itself P2SH, a data carrier or a
    // newer witness output, or it holds an opcode or push that cannot run. In "truncated push" the
    // raw byte 0x05 announces five bytes and only one follows. "multisig uncompressed" has one
    // compressed and one uncompressed key, so a single uncompressed key is enough to lose
    // "segwit".
    const std::vector<ScriptRow> rows{
        {"empty", CScript{}, true, "wsh"},
        {"p2pkh", CScript{} << OP_DUP << OP_HASH160 << h20 << OP_EQUALVERIFY << OP_CHECKSIG, true, "wpkh", h20},
        {"p2pk compressed", CScript{} << c << OP_CHECKSIG, true, "wpkh", c_hash},
        {"p2pk uncompressed", CScript{} << u << OP_CHECKSIG, true, ""},
        {"multisig compressed", CScript{} << OP_1 << c << c << OP_2 << OP_CHECKMULTISIG, true, "wsh"},
        {"multisig uncompressed", CScript{} << OP_1 << c << u << OP_2 << OP_CHECKMULTISIG, true, ""},
        {"p2wpkh", CScript{} << OP_0 << h20, true, ""},
        {"p2wsh", CScript{} << OP_0 << h32, true, ""},
        {"nonstandard", CScript{} << OP_1 << OP_ADD << push520, true, "wsh"},
        {"p2sh", CScript{} << OP_HASH160 << h20 << OP_EQUAL, false, ""},
        {"nulldata", CScript{} << OP_RETURN << h20, false, ""},
        {"taproot", CScript{} << OP_1 << h32, false, ""},
        {"anchor", CScript{} << OP_1 << std::vector<unsigned char>{0x4e, 0x73}, false, ""},
        {"witness v2", CScript{} << OP_2 << h32, false, ""},
        {"checksigadd", CScript{} << OP_1 << OP_CHECKSIGADD, false, ""},
        {"op_success", CScript{} << OP_1 << static_cast<opcodetype>(0x50), false, ""},
        {"above nop10", CScript{} << OP_1 << static_cast<opcodetype>(0xba + 1), false, ""},
        {"truncated push", CScript{} << OP_1 << static_cast<opcodetype>(0x05) << static_cast<opcodetype>(0x01), false, ""},
        {"521-byte push", CScript{} << OP_1 << push521, false, ""},
        {"leading op_return", CScript{} << OP_RETURN << OP_ADD, false, ""},
        {"10,001 bytes", big, false, ""},
    };
    for (const ScriptRow& row : rows) {
        SCOPED_TRACE(row.name);
        const UniValue got{node.Call("decodescript", Params({HexStr(row.script)}))};
        std::vector<std::string> keys{"asm", "desc"};
        // The address is taken as the answer has it, so for this member the row checks its place
        // among the others and not whether it should be there.
        if (Has(got, "address")) keys.push_back("address");
        keys.push_back("type");
        EXPECT_EQ(Has(got, "p2sh"), row.p2sh);
        if (row.p2sh) {
            keys.push_back("p2sh");
            EXPECT_EQ(got["p2sh"].get_str(), P2shAddress(row.script));
        }
        const std::string segwit{row.segwit};
        EXPECT_EQ(Has(got, "segwit"), !segwit.empty());
        if (!segwit.empty()) {
            keys.push_back("segwit");
            CScript want;
            if (segwit == "wpkh") {
                want << OP_0 << row.key_hash;
            } else {
                uint256 h;
                // A P2WSH program is a single SHA256 of the script, 32 bytes, unlike the Hash160
                // behind a P2SH address. It is computed here from the bytes so that the answer is
                // not compared with the code that made it.
                CSHA256().Write(row.script.data(), row.script.size()).Finalize(h.begin());
                want << OP_0 << std::vector<unsigned char>(h.begin(), h.end());
            }
            const UniValue& sw{got["segwit"]};
            EXPECT_EQ(sw["hex"].get_str(), HexStr(want));
            // OP_0 and the push length: 0x14 = 20 bytes for a key hash, 0x20 = 32 bytes for a
            // script hash.
            EXPECT_EQ(sw["hex"].get_str().substr(0, 4), segwit == "wpkh" ? "0014" : "0020");
            EXPECT_EQ(sw["type"].get_str(), segwit == "wpkh" ? "witness_v0_keyhash" : "witness_v0_scripthash");
            // Hashes the witness output script, not the script given. For a P2PKH row this is
            // therefore another address than the outer "p2sh".
            EXPECT_EQ(sw["p2sh-segwit"].get_str(), P2shAddress(want));
            EXPECT_TRUE(Has(sw, "address"));
        }
        EXPECT_EQ(got.getKeys(), keys);
    }
    // The empty string is a valid, empty script, while "abc" with its odd number of digits is not
    // hex.
    const UniValue empty{node.Call("decodescript", Params({""}))};
    EXPECT_EQ(empty["asm"].get_str(), "");
    EXPECT_EQ(empty["type"].get_str(), "nonstandard");
    EXPECT_EQ(Answer(node, "decodescript", Params({"abc"})), Err(-8, "argument must be hexadecimal string (not 'abc')"));
    EXPECT_EQ(Answer(node, "decodescript", Params({"zz"})), Err(-8, "argument must be hexadecimal string (not 'zz')"));
}

// --- createrawtransaction ---------------------------------------------------------------

struct CreateRow {
    const char* name;
    // The whole params array as JSON text, which lets a row state numbers and nulls just as a
    // caller would type them.
    std::string params;
    //! The expected transaction; unused when error is set.
    std::function<void(CMutableTransaction&)> build;
    // When this is empty and build is unset, the row expects error code -3 without fixing the
    // message.
    std::string error{};
};

// Each row's answer equals the bytes assembled here from its arguments, or its error.
TEST(RpcCreateRawTransaction, ArgumentTable)
{
    const RpcTestNode node{RpcNodeOptions::Genesis(/*with_pool=*/false)};
    const CKey key{test_chain::KeyFromText("createrawtransaction/a")};
    const CTxDestination dest{WitnessV0KeyHash(key.GetPubKey())};
    const std::string addr{EncodeDestination(dest)};
    // Bech32 text may be all upper case, so this names the same destination as addr. A check for
    // duplicates that compared texts would let the pair through.
    std::string addr_upper{addr};
    std::transform(addr_upper.begin(), addr_upper.end(), addr_upper.begin(), ::toupper);
    const std::string addr2{EncodeDestination(PKHash(key.GetPubKey()))};
    const CScript spk{GetScriptForDestination(dest)};
    const CScript spk2{GetScriptForDestination(PKHash(key.GetPubKey()))};
    const std::string t(64, 'a');
    // All 32 bytes are alike, so the id reads the same in display order and in byte order and
    // needs no reversal to match the text.
    const Txid txid{Txid::FromUint256(uint256{std::vector<unsigned char>(32, 0xaa)})};
    const std::string in0{"{\"txid\":\"" + t + "\",\"vout\":0}"};
    // An input with output index 3 and further members, so that rows giving a sequence can be told
    // from those using in0 with index 0.
    const auto in = [&](const std::string& extra) { return "{\"txid\":\"" + t + "\",\"vout\":3," + extra + "}"; };
    const auto input = [&](uint32_t n, uint32_t seq) { return CTxIn{COutPoint{txid, n}, CScript{}, seq}; };
    const auto pay = [&](CAmount v) { return CTxOut{v, spk}; };
    const auto data = [](std::vector<unsigned char> d) { return CTxOut{0, CScript{} << OP_RETURN << d}; };
    // The three defaults the rows distinguish. With replaceable absent or true an input gets RBF;
    // with false it gets NONFINAL when a lock time is set, since a final sequence on every input
    // would switch the lock time off, and FINAL when the lock time is 0.
    constexpr uint32_t RBF{0xfffffffd}, NONFINAL{0xfffffffe}, FINAL{0xffffffff};

    // Each row sets build or an error. Some pairs fix an order or a limit: replaceable with a
    // final sequence is a contradiction only while no input signals, so adding a default input
    // makes it pass; a bad amount is reported before the bad address it belongs to; 2147483648 is
    // one above the largest signed 32-bit index; the number 12 as data becomes the byte 0x12, its
    // digits being read as hex.
    const std::vector<CreateRow> rows{
        {"object outputs", "[[" + in0 + "],{\"" + addr + "\":1,\"data\":\"00\"}]",
         [&](CMutableTransaction& tx) { tx.vin = {input(0, RBF)}; tx.vout = {pay(COIN), data({0x00})}; }},
        {"array outputs", "[[" + in0 + "],[{\"" + addr + "\":1},{\"data\":\"00\"}]]",
         [&](CMutableTransaction& tx) { tx.vin = {input(0, RBF)}; tx.vout = {pay(COIN), data({0x00})}; }},
        {"two destinations and a string amount", "[[],{\"" + addr + "\":\"0.00000001\",\"" + addr2 + "\":21000000}]",
         [&](CMutableTransaction& tx) { tx.vout = {pay(1), CTxOut{MAX_MONEY, spk2}}; }},
        {"data as a number", "[[],{\"data\":12}]", [&](CMutableTransaction& tx) { tx.vout = {data({0x12})}; }},
        {"no outputs", "[[" + in0 + "],{}]", [&](CMutableTransaction& tx) { tx.vin = {input(0, RBF)}; }},
        {"no outputs as an array", "[[" + in0 + "],[]]", [&](CMutableTransaction& tx) { tx.vin = {input(0, RBF)}; }},
        {"no inputs, replaceable", "[[],{},0,true]", [](CMutableTransaction&) {}},
        {"duplicate inputs", "[[" + in0 + "," + in0 + "],{}]",
         [&](CMutableTransaction& tx) { tx.vin = {input(0, RBF), input(0, RBF)}; }},
        {"replaceable true", "[[" + in0 + "],{},0,true]", [&](CMutableTransaction& tx) { tx.vin = {input(0, RBF)}; }},
        {"not replaceable, lock time 0", "[[" + in0 + "],{},0,false]", [&](CMutableTransaction& tx) { tx.vin = {input(0, FINAL)}; }},
        {"not replaceable, lock time 1", "[[" + in0 + "],{},1,false]",
         [&](CMutableTransaction& tx) { tx.vin = {input(0, NONFINAL)}; tx.nLockTime = 1; }},
        {"lock time without replaceable", "[[" + in0 + "],{},4294967295]",
         [&](CMutableTransaction& tx) { tx.vin = {input(0, RBF)}; tx.nLockTime = 0xffffffff; }},
        {"final sequence, replaceable absent", "[[" + in("\"sequence\":4294967295") + "],{}]",
         [&](CMutableTransaction& tx) { tx.vin = {input(3, FINAL)}; }},
        {"final sequence and a default one, replaceable", "[[" + in("\"sequence\":4294967295") + "," + in0 + "],{},0,true]",
         [&](CMutableTransaction& tx) { tx.vin = {input(3, FINAL), input(0, RBF)}; }},
        {"string sequence ignored", "[[" + in("\"sequence\":\"5\"") + "],{},0,false]",
         [&](CMutableTransaction& tx) { tx.vin = {input(3, FINAL)}; }},
        {"sequence 0", "[[" + in("\"sequence\":0") + "],{}]", [&](CMutableTransaction& tx) { tx.vin = {input(3, 0)}; }},

        {"contradiction", "[[" + in("\"sequence\":4294967295") + "],{},0,true]", {},
         Err(-8, "Invalid parameter combination: Sequence number(s) contradict replaceable option")},
        {"sequence too high", "[[" + in("\"sequence\":4294967296") + "],{}]", {}, Err(-8, "Invalid parameter, sequence number is out of range")},
        {"sequence negative", "[[" + in("\"sequence\":-1") + "],{}]", {}, Err(-8, "Invalid parameter, sequence number is out of range")},
        {"lock time too high", "[[],{},4294967296]", {}, Err(-8, "Invalid parameter, locktime out of range")},
        {"lock time negative", "[[],{},-1]", {}, Err(-8, "Invalid parameter, locktime out of range")},
        {"vout as a string", "[[{\"txid\":\"" + t + "\",\"vout\":\"0\"}],{}]", {}, Err(-8, "Invalid parameter, missing vout key")},
        {"vout missing", "[[{\"txid\":\"" + t + "\"}],{}]", {}, Err(-8, "Invalid parameter, missing vout key")},
        {"vout negative", "[[{\"txid\":\"" + t + "\",\"vout\":-1}],{}]", {}, Err(-8, "Invalid parameter, vout cannot be negative")},
        {"vout beyond 32 bits", "[[{\"txid\":\"" + t + "\",\"vout\":2147483648}],{}]", {}, Err(-1, "JSON integer out of range")},
        {"bad txid", "[[{\"txid\":\"ab\",\"vout\":0}],{}]", {}, Err(-8, "txid must be of length 64 (not 2, for 'ab')")},
        {"input not an object", "[[5],{}]", {}, Err(-3, "JSON value of type number is not of expected type object")},
        {"outputs null", "[[],null]", {}, Err(-8, "Invalid parameter, output argument must be non-null")},
        {"outputs a string", "[[],\"x\"]", {}, Err(-3, "JSON value of type string is not of expected type array")},
        {"pair not an object", "[[],[5]]", {}, Err(-8, "Invalid parameter, key-value pair not an object as expected")},
        {"pair of two keys", "[[],[{\"" + addr + "\":1,\"data\":\"00\"}]]", {}, Err(-8, "Invalid parameter, key-value pair must contain exactly one key")},
        {"duplicate data", "[[],[{\"data\":\"00\"},{\"data\":\"01\"}]]", {}, Err(-8, "Invalid parameter, duplicate key: data")},
        {"empty data", "[[],{\"data\":\"\"}]", {}, Err(-8, "Data must be hexadecimal string (not '')")},
        {"odd data", "[[],{\"data\":\"abc\"}]", {}, Err(-8, "Data must be hexadecimal string (not 'abc')")},
        {"duplicate address", "[[],[{\"" + addr + "\":1},{\"" + addr + "\":2}]]", {}, Err(-8, "Invalid parameter, duplicated address: " + addr)},
        {"same destination, other text", "[[],{\"" + addr + "\":1,\"" + addr_upper + "\":2}]", {},
         Err(-8, "Invalid parameter, duplicated address: " + addr_upper)},
        {"invalid address", "[[],{\"nonsense\":1}]", {}, Err(-5, "Invalid Vorlent address: nonsense")},
        {"bad amount under a bad address", "[[],{\"nonsense\":-1}]", {}, Err(-3, "Amount out of range")},
        {"amount not a number", "[[],{\"" + addr + "\":true}]", {}, Err(-3, "Amount is not a number or string")},
        {"inputs null", "[null,{}]", {}, ""},
    };
    for (const CreateRow& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string got{Answer(node, "createrawtransaction", row.params)};
        // A row given {} for build has an empty function, which tests false here and leads to the
        // error branches.
        if (row.build) {
            // The builder fills in just what its row is about. The version is set explicitly, so
            // the comparison does not rest on the default of the type.
            CMutableTransaction want;
            want.version = 2;
            row.build(want);
            EXPECT_EQ(got, Quoted(TxHex(want)));
            // Decoding both texts compares what a caller would read back, not just the bytes. The
            // size test skips an empty string answer, which has nothing to decode.
            if (got.size() > 2) EXPECT_EQ(node.Call("decoderawtransaction", Params({Json(got)})).write(),
                                          node.Call("decoderawtransaction", Params({TxHex(want)})).write());
        } else if (!row.error.empty()) {
            EXPECT_EQ(got, row.error);
        } else {
            EXPECT_EQ(Json(got)["code"].getInt<int>(), -3) << got;
        }
    }
}

// --- getrawtransaction ------------------------------------------------------------------

/** A transaction index over the node, set as the global one while alive. */
class GlobalTxIndex
{
public:
    GlobalTxIndex(RpcTestNode& node, bool sync)
    {
        // Takes the place of the global pointer the command consults, so two of these must not be
        // alive at once, and the node must outlive this object because the index works on its
        // context.
        g_txindex = std::make_unique<TxIndex>(interfaces::MakeChain(node.m_context), 1 << 20, /*f_memory=*/true);
        EXPECT_TRUE(g_txindex->Init());
        // Without syncing, the index exists but has not caught up, the state in which the command
        // reports that indexing is still in progress.
        if (sync) {
            index_test::SyncToEnd(*g_txindex);
            EXPECT_TRUE(g_txindex->BlockUntilSyncedToCurrentChain());
        }
    }
    ~GlobalTxIndex()
    {
        // The index is interrupted and stopped before it is destroyed, so nothing still runs on
        // it. The reset leaves the global null, and later calls see a node without an index again.
        g_txindex->Interrupt();
        g_txindex->Stop();
        g_txindex.reset();
    }
};

// The ending shared by the texts for a transaction that was not found. Errors about the genesis
// coinbase or an unknown block do not carry it.
const std::string kWallet{". Use gettransaction for wallet transactions."};

// A pool transaction, a confirmed one found by the index and by its block (on the active chain
// and on a fork), the detail levels, the fee and spent outputs against the builder's model, and
// every not-found text.
TEST(RpcGetRawTransaction, SourcesLevelsAndContext)
{
    RpcTestNode node;
    test_chain::TestChainBuilder& b{node.m_builder};
    // The tip before anything is added. Both the fork and the active branch are built relative to
    // it, and the fork must leave it in place.
    const CBlockIndex* base{node.Tip()};

    // A fork block first, one of equal work: the node keeps its own tip.
    b.BuildOn(base->pprev->GetBlockHash());
    const CTransactionRef fork_tx{b.SpendTo({b.UnspentOfKind(OutputKind::P2PKH).at(0)}, {OutputKind::P2WPKH}, 1000)};
    const auto fork_block{b.Mine({fork_tx})};
    ASSERT_TRUE(node.Submit(fork_block));
    ASSERT_EQ(node.Tip(), base);

    // A confirmed transaction of two inputs, at the new tip.
    b.BuildOn(base->GetBlockHash());
    const std::vector<COutPoint> spent{b.UnspentOfKind(OutputKind::P2WPKH).at(0), b.UnspentOfKind(OutputKind::P2PKH).at(0)};
    std::vector<test_chain::ModelCoin> model;
    // The coins are copied before the spending block is mined, so height, coinbase flag and output
    // stay available for comparison with the spent outputs at level 2.
    for (const COutPoint& p : spent) model.push_back(*b.FindModelCoin(p));
    const CTransactionRef tx{b.SpendTo(spent, {OutputKind::P2WPKH, OutputKind::TAPROOT_KEY}, 3000)};
    node.Mine(1, {tx});
    const uint256 tip_hash{node.Tip()->GetBlockHash()};
    // One in the pool.
    const CTransactionRef pool_tx{b.SpendTo({b.UnspentOfKind(OutputKind::P2SH_P2WPKH).at(0)}, {OutputKind::P2WPKH}, 2000)};
    std::string reason;
    ASSERT_TRUE(node.AcceptToPool(pool_tx, &reason)) << reason;

    const std::string id{tx->GetHash().GetHex()};
    const std::string pool_id{pool_tx->GetHash().GetHex()};
    const std::string genesis_id{node.Params().GenesisBlock().vtx[0]->GetHash().GetHex()};

    EXPECT_EQ(Answer(node, "getrawtransaction", Params({pool_id})), Quoted(EncodeHexTx(*pool_tx)));
    const UniValue pool1{node.Call("getrawtransaction", Params({pool_id, 1}))};
    EXPECT_EQ(pool1.getKeys().front(), "txid");
    // These members describe a block or need its undo data, so a pool transaction at level 1 must
    // have none of them, not even as null.
    for (const char* key : {"in_active_chain", "blockhash", "confirmations", "time", "blocktime", "fee"}) EXPECT_FALSE(Has(pool1, key)) << key;
    const UniValue pool2{node.Call("getrawtransaction", Params({pool_id, 2}))};
    // Level 2 is accepted for a pool transaction but adds nothing here: the fee and spent outputs
    // come from undo data, which exists only once a block has been connected.
    EXPECT_FALSE(Has(pool2, "fee"));
    EXPECT_FALSE(Has(pool2["vin"][0], "prevout"));

    // Without an index, a confirmed transaction is only found in its block.
    const std::string no_index{Err(-5, "No such mempool transaction. Use -txindex or provide a block hash to enable blockchain transaction queries" + kWallet)};
    EXPECT_EQ(Answer(node, "getrawtransaction", Params({id})), no_index);
    const UniValue in_block{node.Call("getrawtransaction", Params({id, true, tip_hash.GetHex()}))};
    // This member opens the answer, and it is there because a block hash was given. The index part
    // below relies on its being first.
    EXPECT_EQ(in_block.getKeys().front(), "in_active_chain");
    EXPECT_TRUE(in_block["in_active_chain"].get_bool());
    EXPECT_EQ(in_block["blockhash"].get_str(), tip_hash.GetHex());
    // The block is the tip, so the transaction has exactly one confirmation.
    EXPECT_EQ(in_block["confirmations"].getInt<int>(), 1);
    EXPECT_EQ(in_block["time"].getInt<int64_t>(), node.Tip()->GetBlockTime());
    EXPECT_EQ(in_block["blocktime"].getInt<int64_t>(), node.Tip()->GetBlockTime());
    EXPECT_EQ(in_block["hex"].get_str(), EncodeHexTx(*tx));
    // With a block hash only that block is searched: the transaction is in the pool at this moment
    // and is still not found.
    EXPECT_EQ(Answer(node, "getrawtransaction", Params({pool_id, 0, tip_hash.GetHex()})),
              Err(-5, "No such transaction found in the provided block" + kWallet));

    const UniValue on_fork{node.Call("getrawtransaction", Params({fork_tx->GetHash().GetHex(), 1, fork_block->GetHash().GetHex()}))};
    EXPECT_FALSE(on_fork["in_active_chain"].get_bool());
    // A block off the active chain counts zero confirmations, and the two times are left out
    // instead of being given as the fork block's.
    EXPECT_EQ(on_fork["confirmations"].getInt<int>(), 0);
    EXPECT_FALSE(Has(on_fork, "time"));
    EXPECT_FALSE(Has(on_fork, "blocktime"));

    // Levels: booleans, above 2, below 0, and a string.
    const std::string hash_param{tip_hash.GetHex()};
    // The levels are clamped and booleans are numbers: false and -1 both give the plain hex, true
    // is 1, and 3 is treated as 2. A string is refused by its type and 1.5 by its range.
    EXPECT_EQ(Answer(node, "getrawtransaction", Params({id, false, hash_param})), Quoted(EncodeHexTx(*tx)));
    EXPECT_EQ(Answer(node, "getrawtransaction", Params({id, -1, hash_param})), Quoted(EncodeHexTx(*tx)));
    EXPECT_EQ(Answer(node, "getrawtransaction", Params({id, 1, hash_param})), in_block.write());
    const UniValue level2{node.Call("getrawtransaction", Params({id, 2, hash_param}))};
    EXPECT_EQ(Answer(node, "getrawtransaction", Params({id, 3, hash_param})), level2.write());
    EXPECT_EQ(Answer(node, "getrawtransaction", Params({id, "1", hash_param})),
              Err(-3, "JSON value of type string is not of expected type number"));
    EXPECT_EQ(Answer(node, "getrawtransaction", Params({id, 1.5, hash_param})), Err(-1, "JSON integer out of range"));

    // Level 2: the fee and each spent output as the builder's model has them.
    CAmount in_value{0}, out_value{0};
    for (const auto& m : model) in_value += m.coin.out.nValue;
    for (const CTxOut& out : tx->vout) out_value += out.nValue;
    // The fee is worked out from the model's input coins less the outputs, so an error in reading
    // the undo data shows here.
    EXPECT_EQ(level2["fee"].write(), AmountText(in_value - out_value));
    ASSERT_EQ(level2["vin"].size(), model.size());
    for (size_t i = 0; i < model.size(); ++i) {
        const UniValue& prevout{level2["vin"][i]["prevout"]};
        EXPECT_EQ(prevout.getKeys(), (std::vector<std::string>{"generated", "height", "value", "scriptPubKey"}));
        EXPECT_EQ(prevout["generated"].get_bool(), model[i].coin.fCoinBase);
        EXPECT_EQ(prevout["height"].getInt<int64_t>(), model[i].coin.nHeight);
        EXPECT_EQ(prevout["value"].write(), AmountText(model[i].coin.out.nValue));
        EXPECT_EQ(prevout["scriptPubKey"]["hex"].get_str(), HexStr(model[i].coin.out.scriptPubKey));
    }
    // A coinbase has neither.
    const UniValue coinbase2{node.Call("getrawtransaction", Params({rpc_test::ReferenceChain::Get().blocks.back()->vtx[0]->GetHash().GetHex(), 2,
                                                                   node.Tip()->pprev->GetBlockHash().GetHex()}))};
    // This coinbase sits in the reference chain's last block, now one below the tip, hence the
    // pprev hash in the call. A coinbase spends no coin, so level 2 has nothing to add.
    EXPECT_FALSE(Has(coinbase2, "fee"));
    EXPECT_EQ(coinbase2["vin"][0].getKeys().front(), "coinbase");
    EXPECT_FALSE(Has(coinbase2["vin"][0], "prevout"));

    // The genesis coinbase comes before every other check.
    const std::string genesis_error{Err(-5, "The genesis block coinbase is not considered an ordinary transaction and cannot be retrieved")};
    EXPECT_EQ(Answer(node, "getrawtransaction", Params({genesis_id})), genesis_error);
    // Both "x" as a level and an unknown block hash would fail by themselves; the genesis text
    // shows that neither has been looked at yet.
    EXPECT_EQ(Answer(node, "getrawtransaction", Params({genesis_id, "x", std::string(64, '0')})), genesis_error);
    EXPECT_EQ(Answer(node, "getrawtransaction", Params({id, 1, std::string(64, '0')})), Err(-5, "Block hash not found"));
    // The message names the position of the bad argument, counted from one: 1 for the transaction
    // id, 3 for the block hash.
    EXPECT_EQ(Answer(node, "getrawtransaction", Params({"ab"})), Err(-8, "parameter 1 must be of length 64 (not 2, for 'ab')"));
    EXPECT_EQ(Answer(node, "getrawtransaction", Params({id, 0, "ab"})), Err(-8, "parameter 3 must be of length 64 (not 2, for 'ab')"));

    // A block known by its header only.
    b.BuildOn(tip_hash);
    // Built but never submitted. Only its header is given to the node below, so the hash is known
    // while there is no block to read.
    const auto header_only{b.Mine()};
    {
        BlockValidationState state;
        ASSERT_TRUE(node.Chainman().ProcessNewBlockHeaders({header_only->GetBlockHeader()}, true, state)) << state.ToString();
    }
    EXPECT_EQ(Answer(node, "getrawtransaction", Params({id, 0, header_only->GetHash().GetHex()})), Err(-1, "Block not available"));

    {
        // The same call gives another text than without an index: the caller is told that indexing
        // is still going on, not to switch it on.
        const GlobalTxIndex index{node, /*sync=*/false};
        EXPECT_EQ(Answer(node, "getrawtransaction", Params({id})),
                  Err(-5, "No such mempool transaction. Blockchain transactions are still in the process of being indexed" + kWallet));
    }
    {
        const GlobalTxIndex index{node, /*sync=*/true};
        const UniValue found{node.Call("getrawtransaction", Params({id, 2}))};
        EXPECT_FALSE(Has(found, "in_active_chain"));
        UniValue without_flag{UniValue::VType::Object};
        // Starts at 1 to leave out in_active_chain. A transaction found by the index must answer
        // with the same members, in the same order, as one looked up in its block.
        for (size_t i = 1; i < in_block.size(); ++i) without_flag.pushKV(in_block.getKeys()[i], in_block[i]);
        EXPECT_EQ(node.Call("getrawtransaction", Params({id, 1})).write(), without_flag.write());
        EXPECT_EQ(found["fee"].write(), level2["fee"].write());
        EXPECT_EQ(Answer(node, "getrawtransaction", Params({std::string(64, '1')})), Err(-5, "No such mempool or blockchain transaction" + kWallet));
    }

    // Undo data cut short: level 2 answers level 1's content.
    FlatFilePos undo_pos;
    {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        // Everything is flushed first so that the undo record is in the file before it is cut, and
        // the position is read under the same lock.
        node.ActiveChainstate().ForceFlushStateToDisk();
        undo_pos = node.Tip()->GetUndoDataPos();
    }
    const fs::path rev{node.DataDir() / "blocks" / strprintf("rev%05u.dat", undo_pos.nFile)};
    // Leaves two bytes after the start of the tip's undo record, too few to read it. The damage
    // stays for the rest of the test, so this has to come after every check that needs level 2 to
    // work.
    std::filesystem::resize_file(rev, undo_pos.nPos + 2);
    EXPECT_EQ(Answer(node, "getrawtransaction", Params({id, 2, hash_param})), in_block.write());
}

// --- signrawtransactionwithkey and combinerawtransaction --------------------------------

/** The builder's key of a text, found as its parity search finds it. */
CKey KeyWithParity(const std::string& base, bool compressed, bool odd)
{
    // Tries base/0, base/1 and so on until the parity fits. The loop has no bound, but about half
    // of all keys match, so it ends after a few tries. The numbering must stay the builder's, or
    // the key found would not open the builder's coins.
    for (int i = 0;; ++i) {
        CKey key{test_chain::KeyFromText(base + "/" + std::to_string(i), compressed)};
        const CPubKey pub{key.GetPubKey()};
        // A compressed key states the parity in its first byte, 0x02 for even and 0x03 for odd. An
        // uncompressed one has 65 bytes and ends with Y, so the lowest bit of byte 64 is the
        // parity.
        if ((compressed ? pub[0] == 0x03 : (pub[64] & 1) != 0) == odd) return key;
    }
}

std::string Wif(const CKey& key) { return EncodeSecret(key); }

// The text must match the builder's, for the coins of the multisig kinds are locked to these keys.
CKey MultisigKey(int i) { return test_chain::KeyFromText("test-chain/multisig/" + std::to_string(i)); }

// The 2-of-3 script over keys 0, 1 and 2. Their order is part of the script and so of its hashes,
// and it is also the order in which signatures have to appear when the script runs.
CScript MultisigScript()
{
    return GetScriptForMultisig(2, {MultisigKey(0).GetPubKey(), MultisigKey(1).GetPubKey(), MultisigKey(2).GetPubKey()});
}

/** An input spending `out`, with a prevtxs entry when the node cannot know how to sign it. */
struct Spend {
    COutPoint out;
    // The coin being spent. Unsigned() sums its value and the tests verify against it, so it must
    // be the true output even when prevtx says something else.
    CTxOut spent;
    // Null when the node finds the coin itself and needs no script for it; PrevTxs() leaves such
    // entries out.
    UniValue prevtx{};
};

// Builds one prevtxs entry. An empty member adds no script, and an absent amount leaves "amount"
// out altogether, which differs from giving zero: a segwit input cannot be signed without it.
UniValue PrevTx(const COutPoint& out, const CScript& spk, const std::string& member = "", const CScript& script = {},
                std::optional<CAmount> amount = std::nullopt)
{
    UniValue o{UniValue::VType::Object};
    o.pushKV("txid", out.hash.GetHex());
    o.pushKV("vout", static_cast<uint64_t>(out.n));
    o.pushKV("scriptPubKey", HexStr(spk));
    if (!member.empty()) o.pushKV(member, HexStr(script));
    if (amount) o.pushKV("amount", ValueFromAmount(*amount));
    return o;
}

/** An unsigned transaction of the spends paying everything less fee to one P2WPKH output. */
CMutableTransaction Unsigned(const std::vector<Spend>& spends, CAmount fee)
{
    CMutableTransaction tx;
    tx.version = 2;
    CAmount total{0};
    for (const Spend& s : spends) {
        // The sequence signals replacement and is not the default, so the tests can recognise it
        // in the per-input error entries.
        tx.vin.emplace_back(s.out, CScript{}, 0xfffffffd);
        total += s.spent.nValue;
    }
    // With one spend of 5000 and a fee of 1000 the output is worth 4000. Nothing here guards
    // against a fee above the total.
    tx.vout.emplace_back(total - fee, test_chain::ScriptFor(OutputKind::P2WPKH));
    return tx;
}

UniValue PrevTxs(const std::vector<Spend>& spends)
{
    UniValue a{UniValue::VType::Array};
    for (const Spend& s : spends) {
        if (!s.prevtx.isNull()) a.push_back(s.prevtx);
    }
    return a;
}

// One transaction spends a coin of each kind the keys alone can sign, a pool parent's output
// and two outputs known only from prevtxs; signed with the builder's keys it verifies input by
// input and the pool accepts it.
TEST(RpcSignRawTransactionWithKey, EveryKindSignsAndThePoolAccepts)
{
    RpcTestNode node;
    test_chain::TestChainBuilder& b{node.m_builder};
    const CKey p2wpkh{test_chain::KeyFromText("test-chain/p2wpkh")};
    const CKey p2sh_p2wpkh{test_chain::KeyFromText("test-chain/p2sh-p2wpkh")};
    const CKey p2wsh{test_chain::KeyFromText("test-chain/p2wsh")};
    const std::vector<CKey> keys{
        KeyWithParity("test-chain/p2pk-compressed-even", true, false), KeyWithParity("test-chain/p2pk-compressed-odd", true, true),
        KeyWithParity("test-chain/p2pk-uncompressed-even", false, false), KeyWithParity("test-chain/p2pk-uncompressed-odd", false, true),
        test_chain::KeyFromText("test-chain/p2pkh"), p2sh_p2wpkh, p2wpkh, p2wsh, MultisigKey(0), MultisigKey(2),
    };
    // Must be the very script behind the builder's P2WSH coins. It is handed over as
    // "witnessScript", and a script whose hash does not match the output is refused.
    const CScript p2wsh_script{CScript{} << ToByteVector(p2wsh.GetPubKey()) << OP_CHECKSIG};

    std::vector<Spend> spends;
    // Adds the first unspent coin of a kind to the spends. The prevtxs entry is made only when a
    // script has to be supplied; otherwise the node's own coin must be enough.
    const auto coin_of = [&](OutputKind kind, const std::string& member = "", const CScript& script = {}) {
        const COutPoint out{b.UnspentOfKind(kind).at(0)};
        const CTxOut spent{b.FindModelCoin(out)->coin.out};
        Spend s{out, spent};
        if (!member.empty()) s.prevtx = PrevTx(out, spent.scriptPubKey, member, script, spent.nValue);
        spends.push_back(std::move(s));
    };
    for (OutputKind kind : {OutputKind::P2PK_COMPRESSED_EVEN, OutputKind::P2PK_COMPRESSED_ODD, OutputKind::P2PK_UNCOMPRESSED_EVEN,
                            OutputKind::P2PK_UNCOMPRESSED_ODD, OutputKind::P2PKH, OutputKind::BARE_MULTISIG, OutputKind::P2WPKH,
                            OutputKind::ANCHOR}) {
        // These kinds need nothing but the keys: P2PK and bare multisig show their keys in the
        // output, and for the key hash kinds the hash is matched with the given keys. The anchor
        // needs no key at all.
        coin_of(kind);
    }
    coin_of(OutputKind::P2SH_MULTISIG, "redeemScript", MultisigScript());
    coin_of(OutputKind::P2SH_P2WPKH, "redeemScript", GetScriptForDestination(WitnessV0KeyHash(p2sh_p2wpkh.GetPubKey())));
    coin_of(OutputKind::P2WSH, "witnessScript", p2wsh_script);

    // A pool parent, and an unannounced one paying a P2WSH and a P2SH-P2WSH output of a 2-of-3.
    const CTransactionRef pool_parent{b.SpendTo({b.UnspentOfKind(OutputKind::P2WPKH).at(1)}, {OutputKind::P2WPKH}, 1000)};
    std::string reason;
    ASSERT_TRUE(node.AcceptToPool(pool_parent, &reason)) << reason;
    // No prevtxs entry, although the output is unconfirmed: the command has to find the coin in
    // the pool.
    spends.push_back({COutPoint{pool_parent->GetHash(), 0}, pool_parent->vout[0]});

    const CScript ms{MultisigScript()};
    const CScript wsh{GetScriptForDestination(WitnessV0ScriptHash(ms))};
    const CScript sh_wsh{GetScriptForDestination(ScriptHash(wsh))};
    // The fee of 0 makes the single output worth the whole coin. That value is then halved into
    // the two outputs below, and the 2000 taken off the second one is the fee, plus one unit if
    // the coin's value is odd.
    CMutableTransaction hidden{Unsigned({{b.UnspentOfKind(OutputKind::P2WPKH).at(2), b.FindModelCoin(b.UnspentOfKind(OutputKind::P2WPKH).at(2))->coin.out}}, 0)};
    const CAmount half{hidden.vout[0].nValue / 2};
    hidden.vout = {CTxOut{half, wsh}, CTxOut{half - 2000, sh_wsh}};
    const UniValue hidden_signed{node.Call("signrawtransactionwithkey", Params({TxHex(hidden), Params({Wif(p2wpkh)})}))};
    ASSERT_TRUE(hidden_signed["complete"].get_bool()) << hidden_signed.write();
    const CTransactionRef hidden_parent{DecodeTx(hidden_signed["hex"].get_str())};
    // This parent is not in the pool while its child is signed, so script, witness script and
    // amount must all come from the caller.
    spends.push_back({COutPoint{hidden_parent->GetHash(), 0}, hidden_parent->vout[0],
                      PrevTx({hidden_parent->GetHash(), 0}, wsh, "witnessScript", ms, half)});
    // The output is P2SH around P2WSH, yet the witness script alone is given; the redeem script in
    // between can be derived from it.
    spends.push_back({COutPoint{hidden_parent->GetHash(), 1}, hidden_parent->vout[1],
                      PrevTx({hidden_parent->GetHash(), 1}, sh_wsh, "witnessScript", ms, half - 2000)});

    UniValue wifs{UniValue::VType::Array};
    for (const CKey& key : keys) wifs.push_back(Wif(key));
    const CMutableTransaction unsigned_tx{Unsigned(spends, 50000)};
    const UniValue result{node.Call("signrawtransactionwithkey", Params({TxHex(unsigned_tx), wifs, PrevTxs(spends)}))};
    EXPECT_EQ(result.getKeys(), (std::vector<std::string>{"hex", "complete"})) << result.write();
    EXPECT_TRUE(result["complete"].get_bool());
    const CTransactionRef signed_tx{DecodeTx(result["hex"].get_str())};
    std::vector<CTxOut> spent;
    for (const Spend& s : spends) spent.push_back(s.spent);
    ExpectVerifies(*signed_tx, spent);
    // The hidden parent has to enter the pool before the child is tested, otherwise the child's
    // last two inputs would spend unknown coins.
    ASSERT_TRUE(node.AcceptToPool(hidden_parent, &reason)) << reason;
    EXPECT_EQ(TestAccept(node, signed_tx), "");

    // DEFAULT and none alike, and ALL too for these non-taproot inputs.
    for (const UniValue& type : {UniValue{"DEFAULT"}, UniValue{"ALL"}}) {
        // The whole answers are equal, signatures included, because signing the same message with
        // the same key gives the same signature.
        EXPECT_EQ(node.Call("signrawtransactionwithkey", Params({TxHex(unsigned_tx), wifs, PrevTxs(spends), type})).write(), result.write());
    }
    // Without keys nothing new is signed: every input is listed, in input order.
    const UniValue bare{node.Call("signrawtransactionwithkey", Params({TxHex(unsigned_tx), UniValue{UniValue::VType::Array}, PrevTxs(spends)}))};
    EXPECT_FALSE(bare["complete"].get_bool());
    ASSERT_EQ(bare["errors"].size(), spends.size() - 1) << bare.write();  // the anchor needs no signature
    // Starts below every index, so an error for input 0 passes the first comparison. Each
    // following position must be strictly greater, which rules out both a wrong order and a
    // repeated input.
    int last{-1};
    for (const UniValue& e : bare["errors"].getValues()) {
        EXPECT_EQ(e.getKeys(), (std::vector<std::string>{"txid", "vout", "witness", "scriptSig", "sequence", "error"}));
        // Entries name the spent output, not the input's position, so the position is found again
        // by looking up the outpoint in the unsigned transaction.
        const auto it{std::find_if(unsigned_tx.vin.begin(), unsigned_tx.vin.end(), [&](const CTxIn& in) {
            return in.prevout.hash.GetHex() == e["txid"].get_str() && in.prevout.n == e["vout"].getInt<uint32_t>();
        })};
        ASSERT_NE(it, unsigned_tx.vin.end());
        EXPECT_GT(it - unsigned_tx.vin.begin(), last);
        last = static_cast<int>(it - unsigned_tx.vin.begin());
        EXPECT_EQ(e["sequence"].getInt<int64_t>(), 0xfffffffd);
    }
}

// The call's own failures, in the order they can occur, and the per-input error texts.
TEST(RpcSignRawTransactionWithKey, ErrorRows)
{
    RpcTestNode node;
    test_chain::TestChainBuilder& b{node.m_builder};
    const CKey p2wpkh{test_chain::KeyFromText("test-chain/p2wpkh")};
    const CKey p2pkh{test_chain::KeyFromText("test-chain/p2pkh")};
    const COutPoint wout{b.UnspentOfKind(OutputKind::P2WPKH).at(0)};
    const CTxOut wcoin{b.FindModelCoin(wout)->coin.out};
    const COutPoint lout{b.UnspentOfKind(OutputKind::P2PKH).at(0)};
    const CTxOut lcoin{b.FindModelCoin(lout)->coin.out};
    const std::string w_hex{TxHex(Unsigned({{wout, wcoin}}, 1000))};
    const std::string l_hex{TxHex(Unsigned({{lout, lcoin}}, 1000))};
    const UniValue wkeys{Params({Wif(p2wpkh)})};

    // A segwit entry without an amount replaces the node's coin and fails the call.
    EXPECT_EQ(Answer(node, "signrawtransactionwithkey", Params({w_hex, wkeys, Params({PrevTx(wout, wcoin.scriptPubKey)})})),
              Err(-3, "Missing amount for CTxOut(nValue=21000000.00000000, scriptPubKey=" + HexStr(wcoin.scriptPubKey).substr(0, 30) + ")"));
    // A legacy one signs.
    EXPECT_TRUE(node.Call("signrawtransactionwithkey", Params({l_hex, Params({Wif(p2pkh)}), Params({PrevTx(lout, lcoin.scriptPubKey)})}))["complete"].get_bool());

    // The same key under another version byte.
    std::vector<unsigned char> raw;
    // A private key text holds 34 bytes for a compressed key: version, 32 key bytes and the
    // compression flag. Changing a bit of the first byte and encoding again gives a correct
    // checksum, so the refusal is due to the version alone.
    ASSERT_TRUE(DecodeBase58Check(Wif(p2wpkh), raw, 34));
    raw[0] ^= 0x01;
    const std::string foreign{EncodeBase58Check(raw)};
    const CScript other{CScript{} << OP_TRUE};
    struct Row {
        const char* name;
        UniValue params;
        std::string error;
    };
    // Each row spoils one argument and leaves the others valid, so the error can come from that
    // argument only. The two P2SH rows use an outpoint unknown to the node; otherwise the script
    // mismatch with its own coin would be reported instead.
    const std::vector<Row> rows{
        {"not hex", Params({"zz", wkeys}), Err(-22, "TX decode failed. Make sure the tx has at least one input.")},
        {"key not a string", Params({w_hex, Params({1})}), Err(-3, "JSON value of type number is not of expected type string")},
        {"other chain's key", Params({w_hex, Params({foreign})}), Err(-5, "Invalid private key")},
        {"prevtx not an object", Params({w_hex, wkeys, Params({"x"})}), Err(-22, "expected object with {\"txid'\",\"vout\",\"scriptPubKey\"}")},
        {"script mismatch", Params({w_hex, wkeys, Params({PrevTx(wout, other, "", {}, 1)})}),
         Err(-22, "Previous output scriptPubKey mismatch:\n" + ScriptToAsmStr(wcoin.scriptPubKey) + "\nvs:\n" + ScriptToAsmStr(other))},
        {"p2sh without scripts", Params({w_hex, wkeys, Params({PrevTx(COutPoint{Txid::FromUint256(uint256::ONE), 0}, GetScriptForDestination(ScriptHash(other)))})}),
         Err(-8, "Missing redeemScript/witnessScript")},
        {"p2sh of another script", Params({w_hex, wkeys, Params({PrevTx(COutPoint{Txid::FromUint256(uint256::ONE), 0}, GetScriptForDestination(ScriptHash(other)), "redeemScript", CScript{} << OP_2)})}),
         Err(-8, "redeemScript/witnessScript does not match scriptPubKey")},
        {"bad sighash", Params({w_hex, wkeys, UniValue{}, "ALLL"}), Err(-8, "'ALLL' is not a valid sighash parameter.")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Answer(node, "signrawtransactionwithkey", row.params), row.error);
    }
    UniValue negative{PrevTx(wout, wcoin.scriptPubKey)};
    // Replaces the index already in the object, as pushKV overwrites an existing key, so the entry
    // is otherwise well formed.
    negative.pushKV("vout", -1);
    EXPECT_EQ(Answer(node, "signrawtransactionwithkey", Params({w_hex, wkeys, Params({negative})})), Err(-22, "vout cannot be negative"));

    // Per input: unknown coin, missing key, and SINGLE without a matching output.
    CMutableTransaction two{Unsigned({{wout, wcoin}, {lout, lcoin}}, 1000)};
    two.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), 9});
    const UniValue per_input{node.Call("signrawtransactionwithkey", Params({TxHex(two), wkeys}))};
    EXPECT_FALSE(per_input["complete"].get_bool());
    // Input 0 signs with the one key given and is not listed. Input 1 has a coin but no key, and
    // input 2 has no coin, which gives the two different texts.
    ASSERT_EQ(per_input["errors"].size(), 2u) << per_input.write();
    EXPECT_EQ(per_input["errors"][0]["vout"].getInt<uint32_t>(), lout.n);
    EXPECT_EQ(per_input["errors"][0]["error"].get_str(), "Unable to sign input, invalid stack size (possibly missing key)");
    EXPECT_EQ(per_input["errors"][1]["error"].get_str(), "Input not found or already spent");

    CMutableTransaction single{Unsigned({{wout, wcoin}, {lout, lcoin}}, 1000)};
    const UniValue single_signed{node.Call("signrawtransactionwithkey", Params({TxHex(single), Params({Wif(p2wpkh), Wif(p2pkh)}), UniValue{}, "SINGLE"}))};
    ASSERT_EQ(single_signed["errors"].size(), 1u) << single_signed.write();
    // There are two inputs and one output. Input 0 commits to output 0, but input 1 has no output
    // at its own index and stays unsigned though its key was given.
    EXPECT_EQ(single_signed["errors"][0]["vout"].getInt<uint32_t>(), lout.n);
}

// The previous-output rows: how given scripts are matched with the output script, entries that
// replace the node's coin or go unused, a taproot output signed by its own key under each hash
// type, and per-input errors in input order.
TEST(RpcSignRawTransactionWithKey, PreviousOutputRows)
{
    RpcTestNode node;
    test_chain::TestChainBuilder& b{node.m_builder};
    const CKey p2wpkh{test_chain::KeyFromText("test-chain/p2wpkh")};
    const COutPoint wout{b.UnspentOfKind(OutputKind::P2WPKH).at(0)};
    const CTxOut wcoin{b.FindModelCoin(wout)->coin.out};
    const COutPoint lout{b.UnspentOfKind(OutputKind::P2PKH).at(0)};
    const CTxOut lcoin{b.FindModelCoin(lout)->coin.out};
    const COutPoint msout{b.UnspentOfKind(OutputKind::P2SH_MULTISIG).at(0)};
    const CTxOut mscoin{b.FindModelCoin(msout)->coin.out};
    const UniValue wkeys{Params({Wif(p2wpkh)})};
    const std::string w_hex{TxHex(Unsigned({{wout, wcoin}}, 1000))};
    // The reference answer for the rows below: an argument that should have no effect must
    // reproduce this text exactly.
    const UniValue plain{node.Call("signrawtransactionwithkey", Params({w_hex, wkeys}))};
    ASSERT_TRUE(plain["complete"].get_bool());

    // null prevtxs, and an entry for an outpoint the transaction does not spend, change nothing.
    const COutPoint elsewhere{Txid::FromUint256(uint256::ONE), 4};
    EXPECT_EQ(node.Call("signrawtransactionwithkey", Params({w_hex, wkeys, UniValue{}})).write(), plain.write());
    EXPECT_EQ(node.Call("signrawtransactionwithkey", Params({w_hex, wkeys, Params({PrevTx(elsewhere, CScript{} << OP_TRUE, "", {}, 5)})})).write(),
              plain.write());
    // The node's coin with the same script and another amount: the entry's amount is signed.
    const UniValue other_amount{node.Call("signrawtransactionwithkey", Params({w_hex, wkeys, Params({PrevTx(wout, wcoin.scriptPubKey, "", {}, wcoin.nValue - 1)})}))};
    EXPECT_TRUE(other_amount["complete"].get_bool());
    // The signature hash of a segwit input covers the amount, so one unit less gives another
    // signature. The result still counts as complete because it is checked against the amount the
    // caller gave.
    EXPECT_NE(other_amount["hex"].get_str(), plain["hex"].get_str());

    // A P2SH-P2WSH output with its witness script: as "witnessScript", as "redeemScript", as
    // both in one text; a different redeem script beside it fails the correspondence check.
    const CScript ms{MultisigScript()};
    const CScript sh_wsh{GetScriptForDestination(ScriptHash(GetScriptForDestination(WitnessV0ScriptHash(ms))))};
    // One entry for the unknown outpoint with the given script members added. The amount of 5000
    // is the value used for the transaction below.
    const auto with_members = [&](std::vector<std::pair<std::string, std::string>> members) {
        UniValue o{PrevTx(elsewhere, sh_wsh, "", {}, 5000)};
        for (const auto& [k, v] : members) o.pushKV(k, v);
        return Params({o});
    };
    const CMutableTransaction spends_elsewhere{Unsigned({{elsewhere, CTxOut{5000, sh_wsh}}}, 1000)};
    const std::string e_hex{TxHex(spends_elsewhere)};
    for (const auto& members : std::vector<std::vector<std::pair<std::string, std::string>>>{
             {{"witnessScript", HexStr(ms)}}, {{"redeemScript", HexStr(ms)}}, {{"redeemScript", HexStr(ms)}, {"witnessScript", HexStr(ms)}}}) {
        const UniValue r{node.Call("signrawtransactionwithkey", Params({e_hex, Params({Wif(MultisigKey(0)), Wif(MultisigKey(1))}), with_members(members)}))};
        EXPECT_TRUE(r["complete"].get_bool()) << r.write();
    }
    // The hex 52 is the one-byte script OP_2. It is neither the witness script nor the P2WSH
    // output made from it, so the two members contradict each other.
    EXPECT_EQ(Answer(node, "signrawtransactionwithkey", Params({e_hex, wkeys, with_members({{"redeemScript", "52"}, {"witnessScript", HexStr(ms)}})})),
              Err(-8, "redeemScript does not correspond to witnessScript"));
    EXPECT_EQ(Answer(node, "signrawtransactionwithkey", Params({e_hex, wkeys, with_members({{"redeemScript", "zz"}})})),
              Err(-8, "redeemScript must be hexadecimal string (not 'zz')"));
    UniValue vout_text{PrevTx(wout, wcoin.scriptPubKey)};
    vout_text.pushKV("vout", "0");
    const UniValue vout_error{Json(Answer(node, "signrawtransactionwithkey", Params({w_hex, wkeys, Params({vout_text})})))};
    EXPECT_EQ(vout_error["code"].getInt<int>(), -3);
    // The wording is left open; what counts is that the message names the member at fault.
    EXPECT_NE(vout_error["message"].get_str().find("vout"), std::string::npos) << vout_error.write();

    // A taproot output of a key itself, untweaked, signs with the key alone: DEFAULT and none
    // alike make 64-byte signatures, ALL a 65-byte one; ALL leaves the P2WPKH input as it was.
    const CKey tr_key{test_chain::KeyFromText("rawtransaction/taproot-output-key")};
    // The key's x coordinate is used directly as the output key. The signer must therefore
    // recognise the key as it stands, without expecting a tweak for a script tree.
    const CScript tr_spk{CScript{} << OP_1 << ToByteVector(XOnlyPubKey{tr_key.GetPubKey()})};
    const COutPoint tr_out{Txid::FromUint256(uint256::ONE), 7};
    const std::vector<Spend> tr_spends{{tr_out, CTxOut{9000, tr_spk}, PrevTx(tr_out, tr_spk, "", {}, 9000)}, {wout, wcoin}};
    const std::string tr_hex{TxHex(Unsigned(tr_spends, 1000))};
    std::string wpkh_witness;
    // A taproot signature has 64 bytes and, for any type but the default, one more byte naming the
    // type: 64 for none and DEFAULT, 65 with ALL at the end.
    for (const auto& [type, size] : std::vector<std::pair<UniValue, size_t>>{{UniValue{}, 64}, {UniValue{"DEFAULT"}, 64}, {UniValue{"ALL"}, 65}}) {
        const UniValue r{node.Call("signrawtransactionwithkey", Params({tr_hex, Params({Wif(tr_key), Wif(p2wpkh)}), PrevTxs(tr_spends), type}))};
        ASSERT_TRUE(r["complete"].get_bool()) << r.write();
        const CTransactionRef t{DecodeTx(r["hex"].get_str())};
        ASSERT_EQ(t->vin[0].scriptWitness.stack.size(), 1u);
        EXPECT_EQ(t->vin[0].scriptWitness.stack[0].size(), size) << type.write();
        if (size == 65) EXPECT_EQ(t->vin[0].scriptWitness.stack[0].back(), SIGHASH_ALL);
        ExpectVerifies(*t, {CTxOut{9000, tr_spk}, wcoin});
        const std::string w{HexStr(t->vin[1].scriptWitness.stack.at(0))};
        // The first pass stores the signature of the P2WPKH input and the later passes must repeat
        // it. For such an input the default already means ALL.
        if (wpkh_witness.empty()) wpkh_witness = w;
        EXPECT_EQ(w, wpkh_witness) << type.write();
    }

    // One signature of a 2-of-3 fails its check with a non-empty signature.
    const UniValue one_of_two{node.Call("signrawtransactionwithkey", Params({TxHex(Unsigned({{msout, mscoin}}, 1000)), Params({Wif(MultisigKey(0))}),
                                                                             Params({PrevTx(msout, mscoin.scriptPubKey, "redeemScript", ms, mscoin.nValue)})}))};
    ASSERT_EQ(one_of_two["errors"].size(), 1u) << one_of_two.write();
    EXPECT_EQ(one_of_two["errors"][0]["error"].get_str(), "CHECK(MULTI)SIG failing with non-zero signature (possibly need more signatures)");

    // Inputs 0 and 2 fail, input 1 signs: the errors list input 0 first; "complete" goes with them.
    CMutableTransaction three{Unsigned({{elsewhere, CTxOut{1, CScript{} << OP_TRUE}}, {wout, wcoin}, {lout, lcoin}}, 0)};
    // Any positive value does here, as this transaction is only signed and never offered to the
    // pool.
    three.vout[0].nValue = 1000;
    const UniValue r3{node.Call("signrawtransactionwithkey", Params({TxHex(three), wkeys}))};
    EXPECT_FALSE(r3["complete"].get_bool());
    ASSERT_EQ(r3["errors"].size(), 2u) << r3.write();
    EXPECT_EQ(r3["errors"][0]["vout"].getInt<uint32_t>(), elsewhere.n);
    EXPECT_EQ(r3["errors"][1]["vout"].getInt<uint32_t>(), lout.n);
    EXPECT_EQ(r3.getKeys(), (std::vector<std::string>{"hex", "complete", "errors"}));
}

// Two versions of a 2-of-3 spend behind P2SH and behind P2WSH, each with one signature: the
// combination holds both in key order and verifies; the rows of the argument and the coins.
TEST(RpcCombineRawTransaction, MergesSignaturesByPosition)
{
    RpcTestNode node;
    test_chain::TestChainBuilder& b{node.m_builder};
    const CScript ms{MultisigScript()};
    const CScript wsh{GetScriptForDestination(WitnessV0ScriptHash(ms))};
    // A pool parent paying the P2WSH 2-of-3.
    const COutPoint fund{b.UnspentOfKind(OutputKind::P2WPKH).at(0)};
    CMutableTransaction parent_tx{Unsigned({{fund, b.FindModelCoin(fund)->coin.out}}, 1000)};
    // The script is changed before signing, since the signature covers the outputs and would not
    // survive a later change.
    parent_tx.vout[0].scriptPubKey = wsh;
    const CTransactionRef parent{DecodeTx(node.Call("signrawtransactionwithkey", Params({TxHex(parent_tx),
                                           Params({Wif(test_chain::KeyFromText("test-chain/p2wpkh"))})}))["hex"].get_str())};
    std::string reason;
    ASSERT_TRUE(node.AcceptToPool(parent, &reason)) << reason;

    const COutPoint sh_out{b.UnspentOfKind(OutputKind::P2SH_MULTISIG).at(0)};
    const CTxOut sh_coin{b.FindModelCoin(sh_out)->coin.out};
    // One input of each form, so that signatures are merged once in a scriptSig and once in a
    // witness stack.
    const std::vector<Spend> spends{{sh_out, sh_coin, PrevTx(sh_out, sh_coin.scriptPubKey, "redeemScript", ms, sh_coin.nValue)},
                                    {COutPoint{parent->GetHash(), 0}, parent->vout[0],
                                     PrevTx({parent->GetHash(), 0}, wsh, "witnessScript", ms, parent->vout[0].nValue)}};
    const std::string unsigned_hex{TxHex(Unsigned(spends, 5000))};
    // Signs both inputs with a single multisig key. One signature of the two needed must leave the
    // answer incomplete, which is checked here for each version.
    const auto sign_with = [&](int key) {
        const UniValue r{node.Call("signrawtransactionwithkey", Params({unsigned_hex, Params({Wif(MultisigKey(key))}), PrevTxs(spends)}))};
        EXPECT_FALSE(r["complete"].get_bool());
        return r["hex"].get_str();
    };
    // The version of key 2 comes first in the call below, the reverse of the key order, so
    // signatures put together in argument order would fail to verify.
    const std::string with2{sign_with(2)}, with0{sign_with(0)};
    const CTransactionRef combined{DecodeTx(node.Call("combinerawtransaction", Params({Params({with2, with0})})).get_str())};
    std::vector<CTxOut> spent{sh_coin, parent->vout[0]};
    ExpectVerifies(*combined, spent);
    EXPECT_EQ(TestAccept(node, combined), "");
    // Key 0's signature first in both.
    const CTransactionRef only0{DecodeTx(with0)}, only2{DecodeTx(with2)};
    std::vector<std::vector<unsigned char>> sh_pushes;
    {
        CScript::const_iterator it{combined->vin[0].scriptSig.begin()};
        opcodetype op;
        std::vector<unsigned char> data;
        while (combined->vin[0].scriptSig.GetOp(it, op, data)) sh_pushes.push_back(data);
    }
    // An empty item for CHECKMULTISIG, the signatures of keys 0 and 2, and the redeem script. The
    // witness stack of the other input has the same four parts.
    ASSERT_EQ(sh_pushes.size(), 4u);
    // Cuts the signature out of the partly signed scriptSig: byte 0 is the OP_0 item, byte 1 the
    // length of the push, and the signature starts at byte 2. With a length of 71 these are bytes
    // 2 to 72.
    const std::vector<unsigned char> sig0{only0->vin[0].scriptSig.begin() + 2, only0->vin[0].scriptSig.begin() + 2 + only0->vin[0].scriptSig[1]};
    EXPECT_EQ(sh_pushes[1], sig0);
    ASSERT_EQ(combined->vin[1].scriptWitness.stack.size(), 4u);
    EXPECT_EQ(combined->vin[1].scriptWitness.stack[1], only0->vin[1].scriptWitness.stack[1]);
    // In each single version the one signature stands at index 1, right after the empty item. In
    // the combination key 2's moves to index 2, behind key 0's.
    EXPECT_EQ(combined->vin[1].scriptWitness.stack[2], only2->vin[1].scriptWitness.stack[1]);

    // A complete version wins unchanged. Versions with fewer or more inputs sign another
    // transaction, so they lend nothing, and their missing or extra positions do no harm.
    const std::string complete_hex{EncodeHexTx(*combined)};
    EXPECT_EQ(node.Call("combinerawtransaction", Params({Params({complete_hex, with2})})).get_str(), complete_hex);
    // The complete version is given first in one call and last in the other, so its place in the
    // list does not decide.
    EXPECT_EQ(node.Call("combinerawtransaction", Params({Params({with2, complete_hex})})).get_str(), complete_hex);
    const std::string alone{node.Call("combinerawtransaction", Params({Params({with2})})).get_str()};
    EXPECT_EQ(alone, with2);
    CMutableTransaction shorter{*DecodeTx(with0)}, longer{*DecodeTx(with0)};
    // Both variants keep key 0's signature, but it covers the full list of inputs and is no longer
    // valid once an input is removed or added. The result therefore has to equal that of the first
    // version alone.
    shorter.vin.resize(1);
    longer.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), 0});
    for (const CMutableTransaction& other : {shorter, longer}) {
        EXPECT_EQ(node.Call("combinerawtransaction", Params({Params({with2, EncodeHexTx(CTransaction{other})})})).get_str(), alone);
    }
    EXPECT_EQ(Answer(node, "combinerawtransaction", Json("[[]]")), Err(-22, "Missing transactions"));
    // Positions in this message count from zero: the bad text is the second element and is called
    // tx 1.
    EXPECT_EQ(Answer(node, "combinerawtransaction", Params({Params({with2, "zz"})})),
              Err(-22, "TX decode failed for tx 1. Make sure the tx has at least one input."));
    EXPECT_EQ(Answer(node, "combinerawtransaction", Params({Params({1})})), Err(-3, "JSON value of type number is not of expected type string"));
    // A spent input fails even with complete signatures, behind P2SH and behind P2WSH alike.
    const std::vector<Spend> wsh_only{spends[1]};
    const UniValue wsh_signed{node.Call("signrawtransactionwithkey", Params({TxHex(Unsigned(wsh_only, 4000)),
                                        Params({Wif(MultisigKey(0)), Wif(MultisigKey(2))}), PrevTxs(wsh_only)}))};
    ASSERT_TRUE(wsh_signed["complete"].get_bool()) << wsh_signed.write();
    const std::string wsh_hex{wsh_signed["hex"].get_str()};
    // The same text is accepted while the coin is unspent. This shows that the failure after
    // mining comes from the spent input and not from the transaction itself.
    EXPECT_EQ(node.Call("combinerawtransaction", Params({Params({wsh_hex})})).get_str(), wsh_hex);
    ASSERT_TRUE(node.AcceptToPool(combined, &reason)) << reason;
    // The parent goes into the block before the transaction that spends it, as a block needs.
    // Afterwards the inputs of both texts are spent, in the chain as well as in the pool.
    node.Mine(1, {parent, combined});
    EXPECT_EQ(Answer(node, "combinerawtransaction", Params({Params({complete_hex})})), Err(-25, "Input not found or already spent"));
    EXPECT_EQ(Answer(node, "combinerawtransaction", Params({Params({wsh_hex})})), Err(-25, "Input not found or already spent"));
}

} // namespace rpc_rawtransaction_tests
