// The legacy import and dump commands through their definitions, on legacy wallets that follow
// the node's real chain and sit on real SQLite files behind the fault-injecting database; the
// dump file's time and label texts against their rules.

#include <test/walletnode/command_rpc.h>
#include <test/walletnode/forward_chain.h>
#include <test/walletnode/track_node.h>
#include <test/wallet/util/fault_injecting_database.h>

#include <chainparams.h>
#include <key.h>
#include <key_io.h>
#include <outputtype.h>
#include <primitives/block.h>
#include <rpc/request.h>
#include <script/descriptor.h>
#include <script/script.h>
#include <script/signingprovider.h>
#include <tinyformat.h>
#include <univalue/univalue.h>
#include <util/fs.h>
#include <util/strencodings.h>
#include <util/string.h>
#include <util/time.h>
#include <wallet/context.h>
#include <wallet/rpc/descriptors.h>
#include <wallet/rpc/dump.h>
#include <wallet/rpc/import.h>
#include <wallet/rpc/util.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace wallet;
using walletnode_test::TrackNode;

namespace {
using ImportRpcAnswer = walletnode_test::CommandAnswer;
using ImportRpc = walletnode_test::CommandRpc;

// Makes a fresh random compressed key on each call, so two calls give two unrelated keys and no
// test may rely on a key's value or on the order of key ids. Deriving its public key needs a live
// ECC context: tests without a TrackNode have to set one up first, as the scriptPubKey test below
// does.
CKey ImportRpcKey()
{
    CKey key;
    key.MakeNewKey(/*fCompressed=*/true);
    return key;
}

/** What a wallet holds of the key and its scripts, in memory. */
struct ImportRpcHeld {
    bool key;
    bool redeem_script;
    bool watched;
    bool labelled;
    // Compares the four flags at once, so one EXPECT_EQ against an expected ImportRpcHeld also
    // notices a part that is held though it should not be.
    friend bool operator==(const ImportRpcHeld&, const ImportRpcHeld&) = default;
};

// Reads the key store, the script store, the watch-only set and the address book under one hold of
// the wallet lock, so the four answers belong to the same moment. A bare multisig has no address
// of its own; ExtractDestination then returns false, and its result is not checked here because
// the other three answers still count.
ImportRpcHeld ImportRpcWhatIsHeld(CWallet& wallet, const CPubKey& pubkey, const CScript& script)
{
    std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
    LegacyScriptPubKeyMan& spkm{*wallet.GetLegacyScriptPubKeyMan()};
    CTxDestination dest;
    ExtractDestination(script, dest);
    // The second script lookup asks for the P2WPKH script of the key, not for the script passed
    // in. That is why the final check of the refused-writes test, made with a P2PKH script, still
    // expects redeem_script to be true after a private key import.
    return {spkm.HaveKey(pubkey.GetID()), spkm.HaveCScript(CScriptID(script)) || spkm.HaveCScript(CScriptID(GetScriptForDestination(WitnessV0KeyHash(pubkey)))),
            spkm.HaveWatchOnly(script), wallet.FindAddressBookEntry(dest) != nullptr};
}
} // namespace

// Checks the two time functions against each other: a time is written as text, read back and must
// come out as the same second. Hand-picked edges cover the calendar turns and a coarse walk covers
// the range between them.
TEST(WalletRpcImport, DumpTimesReadBackOverTheWholeRange)
{
    // Seconds from 1970 to the last second of year 9999, the last four-digit year.
    const int64_t last{253402300799};
    // The edges are the turn of a minute (59, 60), of a day (86399, 86400), the leap day of 2000,
    // and the last second of February 2100 with the one after it, where a rule of "every fourth
    // year" would wrongly add a day. 2147483647 and 2147483648 lie on both sides of the signed
    // 32-bit limit and show up any narrowing.
    std::vector<int64_t> times{0, 1, 59, 60, 86399, 86400, 951782400 /* 2000-02-29 */, 4107542399 /* 2100-02-28T23:59:59 */,
                               4107542400, 2147483647, 2147483648, last};
    // The step is 115 days and 63,991 seconds (17:46:31) and shares no factor with 86,400, so the
    // time of day shifts at each sample instead of repeating. It adds 25,341 times, few enough to
    // run at once, and `last` itself is already in the list above.
    for (int64_t t{0}; t < last; t += 9999991) times.push_back(t);
    for (const int64_t t : times) {
        const std::string text{FormatISO8601DateTime(t)};
        ASSERT_EQ(ParseISO8601DateTime(text), t) << text;
    }
    // A round trip alone would also pass if both functions were wrong in the same way; these two
    // fixed texts pin the format itself.
    EXPECT_EQ(FormatISO8601DateTime(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(FormatISO8601DateTime(951782400), "2000-02-29T00:00:00Z");
    // What importwallet meets in hand-edited files: anything but a date and time reads as 0.
    for (const std::string text : {"", "0", "x", "1969-12-31T23:59:59Z", "2021-13-01T00:00:00Z", "2021-02-30T00:00:00Z"}) {
        // The texts fail for different reasons: empty or too short, before 1970, a month 13, a
        // 30th of February. Zero is also the correct value of "1970-01-01T00:00:00Z", so a caller
        // can't tell a bad time from the first second of 1970 by the result.
        EXPECT_EQ(ParseISO8601DateTime(text), 0) << text;
    }
}

// Checks the label escaping of the dump file in both directions with the same rows, then the
// reader alone on texts the writer would not produce.
TEST(WalletRpcImport, DumpLabelsEscapeAndUnescape)
{
    struct Row {
        std::string label;
        std::string escaped;
    };
    // The rows show which bytes are escaped: those up to and including the space, those from 0x80
    // on, and '%' itself, written in lower-case hex. 0x7f, '=' and '#' stay as they are. Escaping
    // the space matters because dump fields are split at spaces, and escaping '%' keeps the
    // reverse step unambiguous: "a b%c" becomes "a%20b%25c". The fifth label is built with an
    // explicit length of 8, since it begins with a zero byte that would otherwise end it.
    const std::vector<Row> rows{
        {"", ""},
        {"plain", "plain"},
        {"a b%c", "a%20b%25c"},
        {"\xc3\xa9", "%c3%a9"},
        {std::string{"\0\x1f\x20\x21\x7e\x7f\x80\xff", 8}, "%00%1f%20!~\x7f%80%ff"},
        {"label=x#y", "label=x#y"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(EscapeDumpLabel(row.label), row.escaped) << row.escaped;
        EXPECT_EQ(UnescapeDumpLabel(row.escaped), row.label) << row.escaped;
    }
    // The reader takes any two characters after '%' and leaves a short tail alone.
    const std::vector<Row> unescapes{{"%C3%A9", "\xc3\xa9"}, {"ab%4", "ab%4"}, {"ab%", "ab%"}, {"%%41", "T1"}, {"%4a%4A", "JJ"}, {"%g0", std::string{"\0", 1}}};
    // In these rows the columns swap roles: `label` holds the text to read and `escaped` the
    // expected result. In "%%41" the first '%' takes "%4" as its pair and gives 'T', and the '1'
    // stays as plain text. A pair that is not hex, as in "%g0", still gives one byte instead of an
    // error.
    for (const Row& row : unescapes) EXPECT_EQ(UnescapeDumpLabel(row.label), row.escaped) << row.label;
}

// Each refused write fails its command with the batch form's text; nothing of the import is left
// in memory or in the file, and no rescan holds the wallet afterwards.
TEST(WalletRpcImport, RefusedWritesFailTheSingleImports)
{
    TrackNode node;
    ImportRpc rpc{node};
    auto legacy = node.MakeWallet("legacy", /*flags=*/0);
    rpc.Load(legacy);

    // One key serves three of the four rows through different scripts: the multisig that contains
    // it and its P2PKH script. The address row uses `other_key`, so that its script is touched by
    // no other row.
    const CKey key{ImportRpcKey()};
    const CPubKey pubkey{key.GetPubKey()};
    const CScript p2pkh{GetScriptForDestination(PKHash(pubkey))};
    const CScript multisig{CScript() << OP_1 << ToByteVector(pubkey) << OP_1 << OP_CHECKMULTISIG};
    const CKey other_key{ImportRpcKey()};
    const CScript p2wpkh_other{GetScriptForDestination(WitnessV0KeyHash(other_key.GetPubKey()))};

    // One import call and the write it must stumble over. `refused` is the record type the
    // database turns away, `message` the start of the expected error, and `pubkey` and `script`
    // say what to look for in the wallet afterwards. The call is kept as a function because it
    // must run only once the refusal is set.
    struct Row {
        std::string refused;
        std::function<ImportRpcAnswer()> call;
        std::string message;
        CPubKey pubkey;
        CScript script;
    };
    // The lambdas capture by reference, so the keys and scripts above must outlive the table. In
    // the importprivkey row the refused record is the script, not the key; the check for held.key
    // below therefore also requires that the key is not put in before the script write has
    // succeeded.
    const std::vector<Row> rows{
        {"cscript", [&] { return rpc.Call("legacy", importaddress(), {HexStr(multisig), "ms", true, true}); }, "Error adding script to wallet", pubkey, multisig},
        {"cscript", [&] { return rpc.Call("legacy", importprivkey(), {EncodeSecret(key), "k", true}); }, "Error adding script to wallet", pubkey, p2pkh},
        {"watchs", [&] { return rpc.Call("legacy", importaddress(), {EncodeDestination(WitnessV0KeyHash(other_key.GetPubKey())), "a", true}); },
         "Error adding address to wallet", other_key.GetPubKey(), p2wpkh_other},
        {"watchs", [&] { return rpc.Call("legacy", importpubkey(), {HexStr(pubkey), "p", true}); }, "Error adding address to wallet", pubkey, p2pkh},
    };
    const ImportRpcHeld nothing{false, false, false, false};
    for (const Row& row : rows) {
        // The refusal covers this one call. It is lifted before anything is checked, so each row
        // starts with just its own record type refused and the lookups below run on an undisturbed
        // database.
        node.Faults("legacy").refused_writes = {row.refused};
        const ImportRpcAnswer answer{row.call()};
        node.Faults("legacy").refused_writes.clear();
        EXPECT_EQ(answer.code, -4) << row.message;
        EXPECT_EQ(answer.message, row.message + ": wallet " + legacy->GetDisplayName() + " could not write to its file (the write was refused)");
        // Memory may keep a script whose write failed; the key and the labels never came.
        const ImportRpcHeld held{ImportRpcWhatIsHeld(*legacy, row.pubkey, row.script)};
        EXPECT_FALSE(held.key) << row.refused << " " << row.message;
        EXPECT_FALSE(held.labelled) << row.refused << " " << row.message;
        // The rows ask for a rescan, so the call reserves the wallet before it writes. If a failed
        // write kept that reservation, the next row would be answered with the "currently
        // rescanning" error instead of its own.
        EXPECT_FALSE(legacy->m_scanning);
    }

    // The file holds none of it either.
    rpc.Unload(legacy);
    // The same file is opened again below, so the wallet object has to be gone first. The order
    // counts: the chain handler is dropped so that no new events come in, SyncEvents lets the
    // queued ones finish while the wallet still exists, then the node's own references go, and the
    // local pointer goes last.
    legacy->m_chain_handler.reset();
    node.SyncEvents();
    node.m_wallets.erase("legacy");
    node.m_faults.erase("legacy");
    legacy.reset();
    DBErrors result;
    auto reloaded{node.ReloadWallet("legacy", 20, result)};
    ASSERT_EQ(result, DBErrors::LOADED);
    // Stricter than the check in the loop, which tolerates a script left in memory after its write
    // failed. A wallet read back from the file must hold none of the four parts for any row.
    for (const Row& row : rows) EXPECT_EQ(ImportRpcWhatIsHeld(*reloaded, row.pubkey, row.script), nothing) << row.message;

    // The same calls go through once the writes are taken.
    rpc.Load(reloaded);
    EXPECT_EQ(rpc.Call("legacy", importprivkey(), {EncodeSecret(key), "k", false}).code, 0);
    // Expected are the key, its witness script and the label, but no watch-only entry: an output
    // whose private key is held is not listed as watched.
    EXPECT_EQ(ImportRpcWhatIsHeld(*reloaded, pubkey, p2pkh), (ImportRpcHeld{true, true, false, true}));
}

TEST(WalletRpcImport, DumpFileIsNewAndPrivate)
{
    TrackNode node;
    ImportRpc rpc{node};
    auto legacy = node.MakeWallet("legacy", /*flags=*/0);
    rpc.Load(legacy);
    const fs::path dir{node.DataDir() / "dumps"};
    fs::create_directories(dir);

    // With a umask of 0 the permissions found on the file are exactly those the dump asked for.
    // Under a umask of 077 a file requested with 0666 would also end up as 0600 and the check
    // would prove nothing. The umask belongs to the whole process, so it is put back right after
    // the call, before an ASSERT can leave the test.
    const mode_t old_umask{::umask(0)};
    const ImportRpcAnswer made{rpc.Call("legacy", dumpwallet(), {fs::PathToString(dir / "w.dump")})};
    ::umask(old_umask);
    ASSERT_EQ(made.code, 0) << made.message;
    EXPECT_EQ(made.result["filename"].get_str(), fs::PathToString(dir / "w.dump"));
    struct stat st {};
    ASSERT_EQ(::stat(fs::PathToString(dir / "w.dump").c_str(), &st), 0);
    // The mask keeps the permission bits and drops the file type, which st_mode also carries. What
    // remains must be read and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A file, a link to a file, a dangling link and a directory at the path: each refused,
    // what is there untouched, nothing made through a link.
    {
        std::ofstream{dir / "target"} << "keep";
    }
    fs::create_symlink(dir / "target", dir / "link");
    // The link points at a name that does not exist. A check that follows links would find nothing
    // there and let the dump go on, and opening the path would then create "nowhere" through the
    // link. The last exists check below looks for exactly that.
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    fs::create_directories(dir / "sub");
    // "w.dump" is the file the successful dump above just made, so the first round also shows that
    // a second dump does not overwrite an earlier one.
    for (const std::string name : {"w.dump", "link", "dangling", "sub"}) {
        const std::string path{fs::PathToString(dir / name)};
        const ImportRpcAnswer refused{rpc.Call("legacy", dumpwallet(), {path})};
        EXPECT_EQ(refused.code, -8) << name;
        EXPECT_EQ(refused.message, path + " already exists. If you are sure this is what you want, move it out of the way first");
    }
    std::ifstream target{dir / "target"};
    std::string kept;
    target >> kept;
    // The text written before the refused calls must still be there. A dump that opened the link
    // with truncation before refusing would leave the target empty and `kept` with it.
    EXPECT_EQ(kept, "keep");
    EXPECT_FALSE(fs::exists(dir / "nowhere"));

    // The parent directory does not exist and the dump does not create it; this fails at opening
    // the file, with a message different from the "already exists" refusal.
    EXPECT_EQ(rpc.Call("legacy", dumpwallet(), {fs::PathToString(dir / "missing" / "w.dump")}).message, "Cannot open wallet dump file");
}

// Dumps larger than one block of locked memory: the default key pool (1,000 keys a chain, 2,000
// pool keys) and 10,000 pool keys. The file read back holds every private key of the store
// exactly once, the pool's keys marked as reserve. (Most of the time goes to making the keys.)
TEST(WalletRpcImport, DumpOfALargeKeyPoolHoldsEveryKeyOnce)
{
    TrackNode node;
    ImportRpc rpc{node};
    const fs::path dir{node.DataDir() / "dumps"};
    fs::create_directories(dir);
    for (const unsigned int pool : {1000u, 5000u}) {
        SCOPED_TRACE(pool);
        const std::string name{"pool" + std::to_string(pool)};
        auto legacy = node.MakeWallet(name, /*flags=*/0);
        LegacyScriptPubKeyMan& spkm{*legacy->GetLegacyScriptPubKeyMan()};
        // The size counts for each of the two chains, receiving and change. 1,000 therefore gives
        // 2,000 reserve lines and 5,000 gives 10,000, which is what the check on `reserve` at the
        // end of the round expects.
        ASSERT_TRUE(legacy->TopUpKeyPool(pool));
        rpc.Load(legacy);
        const fs::path path{dir / (name + ".dump")};
        const ImportRpcAnswer made{rpc.Call(name, dumpwallet(), {fs::PathToString(path)})};
        ASSERT_EQ(made.code, 0) << made.message;

        std::map<CKeyID, int> seen;
        size_t reserve{0};
        std::vector<std::string> lines{walletnode_test::FileLines(path)};
        ASSERT_FALSE(lines.empty());
        // The closing line is written last, so finding it there shows that the file was not cut
        // short. The counts below could not tell a missing tail from missing keys as clearly.
        EXPECT_EQ(lines.back(), "# End of dump");
        for (const std::string& line : lines) {
            if (line.empty() || line[0] == '#') continue;
            const std::vector<std::string> fields{SplitString(line, ' ')};
            // A line with content has at least three fields separated by spaces: the key or
            // script, its time, and a word for its kind. The check comes before fields[0] and
            // fields[2] are used, so a malformed line stops the test with its text.
            ASSERT_GE(fields.size(), 3u) << line;
            const CKey key{DecodeSecret(fields[0])};
            // Script lines have hex in the first field, which does not decode to a private key.
            // They are passed over here, and only key lines are counted.
            if (!key.IsValid()) continue;
            ++seen[key.GetPubKey().GetID()];
            // The comparison adds 0 or 1. It needs the exact third field, so a key dumped as a
            // label or change key does not count as reserve.
            reserve += fields[2] == "reserve=1";
        }
        std::set<CKeyID> held;
        {
            std::lock_guard<RecursiveMutex> lock(legacy->m_wallet_mutex);
            held = spkm.GetKeys();
        }
        EXPECT_EQ(held.size(), seen.size());
        // `seen[id]` enters an id that was not in the dump with a count of 0, which fails here and
        // also makes the map grow. Each held key seen exactly once, together with equal sizes,
        // means that the dump holds the wallet's keys and no others.
        for (const CKeyID& id : held) EXPECT_EQ(seen[id], 1) << HexStr(id);
        EXPECT_EQ(seen.size(), held.size());
        EXPECT_EQ(reserve, 2 * size_t{pool});
        rpc.Unload(legacy);
    }
}

namespace {
const std::string IMPORT_MISSING{"Some private keys are missing, outputs will be considered watchonly. If this is intentional, specify the watchonly flag."};
const std::string IMPORT_ALL{"All private keys are provided, outputs will be considered spendable. If this is intentional, do not specify the watchonly flag."};

// Wraps a reason in the fixed sentence of a request that is imported as watch-only without solving
// data. The rows below then name just the reason, such as "missing redeemscript".
std::string ImportNonSolvable(const std::string& why)
{
    return "Importing as non-solvable: " + why + ". If this is intentional, don't provide any keys, pubkeys, witnessscript, or redeemscript.";
}

// Turns JSON text into the value a command receives. It uses EXPECT because ASSERT can't be used
// in a function that returns a value; text that does not parse marks the test as failed and prints
// the text.
UniValue ImportRequestOf(const std::string& json)
{
    UniValue request;
    EXPECT_TRUE(request.read(json)) << json;
    return request;
}
} // namespace

// The scriptPubKey form of an import request, nesting walk included: what each request is turned
// into, or the error that ends it.
TEST(WalletRpcImport, ScriptPubKeyRequestsAndTheirNesting)
{
    // This test runs without a node, so it sets up by itself what a TrackNode would bring: the ECC
    // context for the public keys and the chain parameters. Both must come first, because
    // addresses and encoded private keys carry prefixes that depend on the chosen chain.
    const ECC_Context ecc;
    SelectParams(ChainType::REGTEST);
    const CKey k1{ImportRpcKey()}, k2{ImportRpcKey()}, k3{ImportRpcKey()};
    const CPubKey p1{k1.GetPubKey()}, p2{k2.GetPubKey()}, p3{k3.GetPubKey()};
    const auto address{[](const CScript& script) {
        CTxDestination dest;
        ExtractDestination(script, dest);
        return EncodeDestination(dest);
    }};
    const CScript p2pkh{GetScriptForDestination(PKHash(p1))};
    const CScript p2wpkh{GetScriptForDestination(WitnessV0KeyHash(p1))};
    const CScript multisig{CScript() << OP_2 << ToByteVector(p1) << ToByteVector(p2) << ToByteVector(p3) << OP_3 << OP_CHECKMULTISIG};
    const CScript p2wsh_multisig{GetScriptForDestination(WitnessV0ScriptHash(multisig))};
    // The names read from the outside in: p2sh_p2wsh is a P2SH output whose redeem script is the
    // P2WSH program of the multisig. p2sh_p2wsh_p2sh further down has three layers, and its
    // request supplies the scripts of the two inner ones.
    const CScript p2sh_p2wsh{GetScriptForDestination(ScriptHash(p2wsh_multisig))};
    const CScript p2sh_multisig{GetScriptForDestination(ScriptHash(multisig))};
    const CScript p2sh_p2sh{GetScriptForDestination(ScriptHash(p2sh_multisig))};
    const CScript p2wsh_p2wpkh{GetScriptForDestination(WitnessV0ScriptHash(p2wpkh))};
    const CScript p2wsh_p2wsh{GetScriptForDestination(WitnessV0ScriptHash(p2wsh_multisig))};
    const CScript p2wsh_p2sh{GetScriptForDestination(WitnessV0ScriptHash(p2sh_multisig))};
    const CScript p2sh_p2wsh_p2sh{GetScriptForDestination(ScriptHash(p2wsh_p2sh))};
    const CScript op_return{CScript() << OP_RETURN << std::vector<unsigned char>(4, 7)};
    const std::string wif1{EncodeSecret(k1)}, wif2{EncodeSecret(k2)};
    const std::string hex1{HexStr(p1)}, hex2{HexStr(p2)}, hex3{HexStr(p3)};
    const auto addr_of{[&](const CScript& s) { return "{\"address\":\"" + address(s) + "\"}"; }};
    const auto ignored_pubkey{[](const CPubKey& p) { return "Ignoring public key \"" + HexStr(p.GetID()) + "\" as it doesn't appear inside P2PKH or P2WPKH."; }};

    // The missing-keys warning, then each public key in key-id order.
    std::map<CKeyID, CPubKey> by_id{{p1.GetID(), p1}, {p2.GetID(), p2}, {p3.GetID(), p3}};
    std::vector<std::string> multisig_warnings{IMPORT_MISSING};
    // The keys are random, so the order of their ids is known only at run time. Passing them
    // through a map sorted by id gives the expected warnings the order in which the command
    // reports them.
    for (const auto& [id, p] : by_id) multisig_warnings.push_back(ignored_pubkey(p));

    // One request and its outcome. With a nonzero `code` just the code and the error are compared.
    // Otherwise `warnings` must match in order, `scripts_to_import`, `pubkeys` and `privkeys`
    // describe what is left to import, and `solving` says whether the wallet will know how to
    // spend the output.
    struct Row {
        std::string what;
        std::string request;
        int code;
        std::string error;
        std::vector<std::string> warnings;
        size_t scripts_to_import;
        std::set<CKeyID> pubkeys;
        std::set<CKeyID> privkeys;
        bool solving;
    };
    // For the P2SH-P2WSH row the two supplied scripts are imported, while the three public keys
    // are reported as ignored: the multisig carries them already, so the set of keys to import
    // stays empty. In the P2WPKH row with its public key, the one script counted is the witness
    // program itself, not the unused "51". Without that key, the next row is no longer solvable
    // and the count falls back to 0. A request that can't be solved is therefore no error: it gets
    // a warning and loses its solving data.
    std::vector<Row> rows{
        {"address alone", "{\"scriptPubKey\":" + addr_of(p2pkh) + "}", 0, "", {}, 0, {}, {}, false},
        {"P2PKH with its public key", "{\"scriptPubKey\":" + addr_of(p2pkh) + ",\"pubkeys\":[\"" + hex1 + "\"]}", 0, "", {IMPORT_MISSING}, 0, {p1.GetID()}, {}, true},
        {"P2PKH with its private key", "{\"scriptPubKey\":" + addr_of(p2pkh) + ",\"keys\":[\"" + wif1 + "\"]}", 0, "", {}, 0, {}, {p1.GetID()}, true},
        {"P2PKH, all keys, watchonly", "{\"scriptPubKey\":" + addr_of(p2pkh) + ",\"keys\":[\"" + wif1 + "\"],\"watchonly\":true}", 0, "", {IMPORT_ALL}, 0, {}, {p1.GetID()}, true},
        {"P2SH without its redeem script", "{\"scriptPubKey\":" + addr_of(p2sh_multisig) + ",\"pubkeys\":[\"" + hex1 + "\"]}", 0, "", {ImportNonSolvable("missing redeemscript")}, 0, {}, {}, false},
        {"P2SH-P2WSH 2-of-3 with both scripts and the keys", "{\"scriptPubKey\":" + addr_of(p2sh_p2wsh) + ",\"redeemscript\":\"" + HexStr(p2wsh_multisig) + "\",\"witnessscript\":\"" + HexStr(multisig) + "\",\"pubkeys\":[\"" + hex1 + "\",\"" + hex2 + "\",\"" + hex3 + "\"]}",
         0, "", multisig_warnings, 2, {}, {}, true},
        {"P2WPKH with an unused redeem script", "{\"scriptPubKey\":" + addr_of(p2wpkh) + ",\"pubkeys\":[\"" + hex1 + "\"],\"redeemscript\":\"51\"}", 0, "", {IMPORT_MISSING, "Ignoring redeemscript as this is not a P2SH script."}, 1, {p1.GetID()}, {}, true},
        {"P2WPKH with a redeem script alone", "{\"scriptPubKey\":" + addr_of(p2wpkh) + ",\"redeemscript\":\"51\"}", 0, "", {IMPORT_MISSING, ImportNonSolvable("some required keys are missing")}, 0, {}, {}, false},
        {"P2PKH, its public key and another private key", "{\"scriptPubKey\":" + addr_of(p2pkh) + ",\"pubkeys\":[\"" + hex1 + "\"],\"keys\":[\"" + wif2 + "\"]}", 0, "", {IMPORT_MISSING, "Ignoring irrelevant private key."}, 0, {p1.GetID()}, {}, true},
        {"P2PKH and another private key alone", "{\"scriptPubKey\":" + addr_of(p2pkh) + ",\"keys\":[\"" + wif2 + "\"]}", 0, "", {IMPORT_MISSING, ImportNonSolvable("some required keys are missing")}, 0, {}, {}, false},
        {"P2SH inside P2SH", "{\"scriptPubKey\":" + addr_of(p2sh_p2sh) + ",\"redeemscript\":\"" + HexStr(p2sh_multisig) + "\"}", -5, "Trying to nest P2SH inside another P2SH", {}, 0, {}, {}, false},
        {"P2WPKH inside P2WSH", "{\"scriptPubKey\":" + addr_of(p2wsh_p2wpkh) + ",\"witnessscript\":\"" + HexStr(p2wpkh) + "\"}", -5, "Trying to nest P2WPKH inside P2WSH", {}, 0, {}, {}, false},
        {"P2WSH inside P2WSH", "{\"scriptPubKey\":" + addr_of(p2wsh_p2wsh) + ",\"witnessscript\":\"" + HexStr(p2wsh_multisig) + "\"}", -5, "Trying to nest P2WSH inside another P2WSH", {}, 0, {}, {}, false},
        {"P2SH inside P2WSH inside P2SH", "{\"scriptPubKey\":" + addr_of(p2sh_p2wsh_p2sh) + ",\"redeemscript\":\"" + HexStr(p2wsh_p2sh) + "\",\"witnessscript\":\"" + HexStr(p2sh_multisig) + "\"}",
         -5, "Trying to nest P2SH inside a P2WSH", {}, 0, {}, {}, false},
        {"witness script of another program", "{\"scriptPubKey\":" + addr_of(p2wsh_multisig) + ",\"witnessscript\":\"" + HexStr(p2wpkh) + "\"}", 0, "",
         {ImportNonSolvable("witnessScript does not match the scriptPubKey or redeemScript")}, 0, {}, {}, false},
        {"redeem script of another hash", "{\"scriptPubKey\":" + addr_of(p2sh_multisig) + ",\"redeemscript\":\"" + HexStr(p2wpkh) + "\"}", 0, "",
         {ImportNonSolvable("redeemScript does not match the scriptPubKey")}, 0, {}, {}, false},
        {"empty redeem script counts as none", "{\"scriptPubKey\":" + addr_of(p2pkh) + ",\"redeemscript\":\"\"}", 0, "", {}, 0, {}, {}, false},
        {"public key twice", "{\"scriptPubKey\":" + addr_of(p2pkh) + ",\"pubkeys\":[\"" + hex1 + "\",\"" + hex1 + "\"]}", 0, "", {IMPORT_MISSING}, 0, {p1.GetID()}, {}, true},
        {"bare multisig keys are not required", "{\"scriptPubKey\":\"" + HexStr(multisig) + "\",\"internal\":true,\"pubkeys\":[\"" + hex1 + "\"]}", 0, "",
         {IMPORT_MISSING, ignored_pubkey(p1)}, 0, {}, {}, true},
        {"data carrier with a key", "{\"scriptPubKey\":\"" + HexStr(op_return) + "\",\"internal\":true,\"keys\":[\"" + wif1 + "\"]}", 0, "", {ImportNonSolvable("unspendable script")}, 0, {}, {}, false},
        {"bare multisig needs internal", "{\"scriptPubKey\":\"" + HexStr(multisig) + "\"}", -8, "Internal must be set to true for nonstandard scriptPubKey imports.", {}, 0, {}, {}, false},
        {"empty script", "{\"scriptPubKey\":\"\"}", -5, "Invalid scriptPubKey \"\"", {}, 0, {}, {}, false},
        {"script not hex", "{\"scriptPubKey\":\"zz\"}", -5, "Invalid scriptPubKey \"zz\"", {}, 0, {}, {}, false},
        {"neither a script nor an address", "{\"scriptPubKey\":5}", -8, "scriptPubKey must be string with script or JSON with address string", {}, 0, {}, {}, false},
        {"object without address", "{\"scriptPubKey\":{\"addr\":\"x\"}}", -8, "scriptPubKey must be string with script or JSON with address string", {}, 0, {}, {}, false},
        {"bad address", "{\"scriptPubKey\":{\"address\":\"x\"}}", -5, "Invalid address \"x\"", {}, 0, {}, {}, false},
        {"taproot address", "{\"scriptPubKey\":" + addr_of(GetScriptForDestination(WitnessV1Taproot(XOnlyPubKey(p1)))) + "}", -5, "Bech32m addresses cannot be imported into legacy wallets", {}, 0, {}, {}, false},
        {"range", "{\"scriptPubKey\":" + addr_of(p2pkh) + ",\"range\":2}", -8, "Range should not be specified for a non-descriptor import", {}, 0, {}, {}, false},
        {"redeem script not hex", "{\"scriptPubKey\":" + addr_of(p2pkh) + ",\"redeemscript\":\"zz\"}", -5, "Invalid redeem script \"zz\": must be hex string", {}, 0, {}, {}, false},
        {"witness script not hex", "{\"scriptPubKey\":" + addr_of(p2pkh) + ",\"witnessscript\":\"0\"}", -5, "Invalid witness script \"0\": must be hex string", {}, 0, {}, {}, false},
        {"bad public key", "{\"scriptPubKey\":" + addr_of(p2pkh) + ",\"pubkeys\":[\"0201\"]}", -5, "Pubkey \"0201\" must have a length of either 33 or 65 bytes", {}, 0, {}, {}, false},
        {"bad private key", "{\"scriptPubKey\":" + addr_of(p2pkh) + ",\"keys\":[\"x\"]}", -5, "Invalid private key encoding", {}, 0, {}, {}, false},
    };
    for (const Row& row : rows) {
        // Each row gets new collections; anything left from an earlier request would change the
        // counts and key sets compared below.
        ImportCollections out;
        int code{0};
        std::string error;
        UniValue warnings;
        try {
            // A request that can't be accepted at all is thrown as a JSON error object with a code
            // and a message, while a doubtful one returns warnings. The two ways out exclude each
            // other, so `code` stays 0 exactly when warnings were returned.
            warnings = GatherScriptPubKeyRequest(ImportRequestOf(row.request), out);
        } catch (const UniValue& e) {
            code = e["code"].getInt<int>();
            error = e["message"].get_str();
        }
        EXPECT_EQ(code, row.code) << row.what;
        EXPECT_EQ(error, row.error) << row.what;
        if (code != 0) continue;
        std::vector<std::string> got;
        for (const UniValue& w : warnings.getValues()) got.push_back(w.get_str());
        EXPECT_EQ(got, row.warnings) << row.what;
        EXPECT_EQ(out.bundle.import_scripts.size(), row.scripts_to_import) << row.what;
        std::set<CKeyID> pubkeys, privkeys;
        for (const auto& [id, p] : out.pubkey_map) pubkeys.insert(id);
        for (const auto& [id, k] : out.privkey_map) privkeys.insert(id);
        EXPECT_EQ(pubkeys, row.pubkeys) << row.what;
        EXPECT_EQ(privkeys, row.privkeys) << row.what;
        EXPECT_EQ(out.have_solving_data, row.solving) << row.what;
        // The output script itself is kept in each accepted case, solvable or not. With an address
        // alone, this one script is all that is imported and it can merely be watched.
        EXPECT_EQ(out.script_pub_keys.size(), 1u) << row.what;
    }

    // What the P2SH-P2WSH walk keeps: both scripts, and the keys the multisig carries itself.
    ImportBundle bundle;
    bundle.redeem_script = p2wsh_multisig;
    bundle.witness_script = multisig;
    // An empty string means the walk succeeded; otherwise it would hold the reason the script
    // can't be solved. The walk starts at the output, finds the redeem script by its hash, then
    // the witness script inside that, and ends at the multisig.
    EXPECT_EQ(RecurseImportData(p2sh_p2wsh, bundle, ScriptContext::TOP), "");
    EXPECT_EQ(bundle.import_scripts, (std::set<CScript>{p2wsh_multisig, multisig}));
    // The value says whether the key must be supplied from outside. A multisig contains its public
    // keys in full, so each is entered with false. A P2PKH or P2WPKH script contains just the hash
    // of the key, so its key is entered with true, as the next bundle shows.
    EXPECT_EQ(bundle.used_keys, (std::map<CKeyID, bool>{{p1.GetID(), false}, {p2.GetID(), false}, {p3.GetID(), false}}));
    // Each script is taken out of the bundle when the walk uses it, so what remains is what the
    // request supplied for nothing. The "Ignoring redeemscript" warning in the table above is the
    // case where one is left over.
    EXPECT_FALSE(bundle.redeem_script || bundle.witness_script);
    // A native P2WPKH output is itself a script to import; a P2PKH one is not.
    ImportBundle native;
    EXPECT_EQ(RecurseImportData(p2wpkh, native, ScriptContext::TOP), "");
    EXPECT_EQ(native.import_scripts, (std::set<CScript>{p2wpkh}));
    EXPECT_EQ(native.used_keys, (std::map<CKeyID, bool>{{p1.GetID(), true}}));
    // A key the script carries, then needed by a hash: required.
    ImportBundle both;
    // The same bundle goes through two walks. The first enters the key with false, because the
    // script holds it in full; the second needs it by its hash and must change that entry to true.
    // An insert that keeps an existing entry would leave false here.
    RecurseImportData(GetScriptForRawPubKey(p1), both, ScriptContext::TOP);
    RecurseImportData(p2pkh, both, ScriptContext::TOP);
    EXPECT_EQ(both.used_keys, (std::map<CKeyID, bool>{{p1.GetID(), true}}));
}

// importwallet imports each entry alone: a refused key write fails that key and the call at its
// end, while the other entries go in; a refused label write leaves the keys imported and fails
// the call too.
TEST(WalletRpcImport, ImportWalletGoesOnAfterARefusedEntry)
{
    TrackNode node;
    ImportRpc rpc{node};
    // The wallet starts without keys, so the key write that is refused below can only come from
    // the file being imported.
    auto legacy = node.MakeWallet("legacy", /*flags=*/WALLET_FLAG_BLANK_WALLET);
    rpc.Load(legacy);
    const CKey k1{ImportRpcKey()}, k2{ImportRpcKey()};
    const CScript script{CScript() << OP_1 << ToByteVector(k1.GetPubKey()) << OP_1 << OP_CHECKMULTISIG};
    const fs::path file{node.DataDir() / "hand.dump"};
    {
        std::ofstream out{file};
        // The lines cover the reader's cases: a comment, an empty line, a key with one label, a
        // key with both a change mark and an escaped label, a script with time 0, a line with too
        // few fields, and one whose first field is neither a key nor hex. The last two are passed
        // over without failing the call, since the import further down, with the writes accepted,
        // returns 0 for this same file.
        out << "# a file written by hand\n\n"
            << EncodeSecret(k1) << " 2020-01-01T00:00:00Z label=one # addr=x\n"
            << EncodeSecret(k2) << " 2020-01-01T00:00:00Z change=1 label=t%20wo\n"
            << HexStr(script) << " 0 script=1 # addr=y\n"
            << "too-few\n"
            << "nonsense fields here\n";
    }
    const auto held{[&](const CKey& key) {
        std::lock_guard<RecursiveMutex> lock(legacy->m_wallet_mutex);
        return legacy->GetLegacyScriptPubKeyMan()->HaveKey(key.GetPubKey().GetID());
    }};
    // Returns no value when there is no address book entry, which keeps "no label was stored"
    // apart from an entry with an empty label.
    const auto label_of{[&](const CKey& key) -> std::optional<std::string> {
        std::lock_guard<RecursiveMutex> lock(legacy->m_wallet_mutex);
        const CAddressBookEntry* entry{legacy->FindAddressBookEntry(PKHash(key.GetPubKey()))};
        if (!entry) return std::nullopt;
        return entry->GetLabel();
    }};

    // The refusal hits both keys of the file but not its script, which is of another record type.
    // That the script is found afterwards shows the import went on past the two failures.
    node.Faults("legacy").refused_writes = {"key"};
    const ImportRpcAnswer refused{rpc.Call("legacy", importwallet(), {fs::PathToString(file)})};
    node.Faults("legacy").refused_writes.clear();
    // Both refused imports give this one text, for a refused key and for a refused label alike.
    // What did go in can therefore be learned from the wallet only, which is why the lookups
    // follow each call.
    const std::string refusal{"Error adding some keys/scripts to wallet: wallet " + legacy->GetDisplayName() + " could not write to its file (the write was refused)"};
    EXPECT_EQ(refused.code, -4);
    EXPECT_EQ(refused.message, refusal);
    {
        std::lock_guard<RecursiveMutex> lock(legacy->m_wallet_mutex);
        EXPECT_TRUE(legacy->GetLegacyScriptPubKeyMan()->HaveCScript(CScriptID(script)));
    }
    EXPECT_FALSE(label_of(k1)) << "no label for a key that did not go in";
    EXPECT_FALSE(legacy->m_scanning);

    // A refused label is an entry not wholly imported: the keys go in, the refusal says so.
    node.Faults("legacy").refused_writes = {"name"};
    // The same file is read a second time. The keys refused before go in now, so a failed import
    // can be repeated with the same dump.
    const ImportRpcAnswer unlabelled{rpc.Call("legacy", importwallet(), {fs::PathToString(file)})};
    node.Faults("legacy").refused_writes.clear();
    EXPECT_EQ(unlabelled.code, -4);
    EXPECT_EQ(unlabelled.message, refusal);
    EXPECT_TRUE(held(k1) && held(k2));
    EXPECT_FALSE(label_of(k1));

    // Read again with the writes taken: the last label field wins over "change=1".
    EXPECT_EQ(rpc.Call("legacy", importwallet(), {fs::PathToString(file)}).code, 0);
    EXPECT_EQ(label_of(k1), "one");
    // The key has been in the wallet since the second import and still gets its label in the
    // third, so a key already held is not skipped as a whole. "t%20wo" comes back as "t wo".
    EXPECT_EQ(label_of(k2), "t wo");

    EXPECT_EQ(rpc.Call("legacy", importwallet(), {fs::PathToString(node.DataDir() / "missing")}).message, "Cannot open wallet dump file");
}

// A locked wallet: what needs private keys is refused before anything is written, watching is not.
TEST(WalletRpcImport, LockedWalletRefusesOnlyWhatNeedsItsKeys)
{
    TrackNode node;
    ImportRpc rpc{node};
    auto legacy = node.MakeWallet("legacy", /*flags=*/0);
    rpc.Load(legacy);
    // Encryption turns the stored private keys into ciphertext, and with the wallet locked a new
    // private key could not be encrypted either. The explicit Lock and the assertion make sure the
    // rows below meet that state.
    ASSERT_TRUE(legacy->EncryptWallet(SecureString{"pass"}));
    legacy->Lock();
    ASSERT_TRUE(legacy->IsLocked());

    const CKey key{ImportRpcKey()};
    const std::string address{EncodeDestination(PKHash(key.GetPubKey()))};
    const std::string watched{EncodeDestination(WitnessV0KeyHash(ImportRpcKey().GetPubKey()))};
    // Builds a batch with one request for an address; `rest` is appended inside the object and
    // must start with a comma when it is not empty.
    const auto request{[](const std::string& addr, const std::string& rest) {
        return ImportRequestOf("[{\"scriptPubKey\":{\"address\":\"" + addr + "\"},\"timestamp\":\"now\"" + rest + "}]");
    }};
    const std::string locked{"Error: Please enter the wallet passphrase with walletpassphrase first."};
    struct Row {
        std::string what;
        std::function<ImportRpcAnswer()> call;
        int code;
    };
    // Two rows also fix the order of the checks. dumpprivkey asks for an address whose key the
    // wallet does not have, and importwallet names a file that does not exist because the dump
    // before it was refused. Both still get the passphrase error, so the lock is checked before
    // the key lookup and before the file is opened.
    const std::vector<Row> rows{
        {"importprivkey", [&] { return rpc.Call("legacy", importprivkey(), {EncodeSecret(key), "", false}); }, -13},
        {"dumpprivkey", [&] { return rpc.Call("legacy", dumpprivkey(), {address}); }, -13},
        {"dumpwallet", [&] { return rpc.Call("legacy", dumpwallet(), {fs::PathToString(node.DataDir() / "locked.dump")}); }, -13},
        {"importwallet", [&] { return rpc.Call("legacy", importwallet(), {fs::PathToString(node.DataDir() / "locked.dump")}); }, -13},
        {"importmulti, one request not watch-only", [&] { return rpc.Call("legacy", importmulti(), {request(address, ",\"keys\":[\"" + EncodeSecret(key) + "\"]"), ImportRequestOf("{\"rescan\":false}")}); }, -13},
        {"importaddress", [&] { return rpc.Call("legacy", importaddress(), {watched, "w", false}); }, 0},
        {"importpubkey", [&] { return rpc.Call("legacy", importpubkey(), {HexStr(key.GetPubKey()), "p", false}); }, 0},
        {"importmulti, watch-only alone", [&] { return rpc.Call("legacy", importmulti(), {request(watched, ",\"watchonly\":true"), ImportRequestOf("{\"rescan\":false}")}); }, 0},
    };
    for (const Row& row : rows) {
        const ImportRpcAnswer answer{row.call()};
        EXPECT_EQ(answer.code, row.code) << row.what << ": " << answer.message;
        if (row.code == -13) EXPECT_EQ(answer.message, locked) << row.what;
    }
    // The refused dump must not leave an empty file behind: since a dump refuses an existing path,
    // a leftover would block the next attempt after unlocking.
    EXPECT_FALSE(fs::exists(node.DataDir() / "locked.dump"));
    std::lock_guard<RecursiveMutex> lock(legacy->m_wallet_mutex);
    // importpubkey was given the public half of this same key and succeeded, so the wallet now
    // watches it. The private key must still be absent, because the calls that carried it were
    // refused.
    EXPECT_FALSE(legacy->GetLegacyScriptPubKeyMan()->HaveKey(key.GetPubKey().GetID()));
    EXPECT_NE(legacy->IsMine(DecodeDestination(watched)), ISMINE_NO);
}

namespace {
/** The node's chain as a node that pruned its blocks sees it; with `missing`, no block data is
 *  left at all. */
class ImportPrunedChain : public walletnode_test::ForwardChain
{
public:
    using ForwardChain::ForwardChain;
    // Reports pruning whether or not blocks are gone, which keeps apart the two questions an
    // import can ask: whether the node prunes at all, and whether it still has the blocks needed.
    // The second is answered by hasBlocks.
    bool havePruned() override { return true; }
    bool hasBlocks(const uint256& block_hash, int min_height, std::optional<int> max_height) override
    {
        return !missing && ForwardChain::hasBlocks(block_hash, min_height, max_height);
    }
    bool missing{false};
};
} // namespace

// On a node that pruned blocks a rescan is refused before the text to import is even read; the
// imports without one go through, and importwallet wants the blocks from its earliest key on.
TEST(WalletRpcImport, PrunedNodeRefusesTheRescansOnly)
{
    TrackNode node;
    // The wrapper stands between the wallet and the node's chain. It is declared before the
    // wallet, which holds a plain pointer to it, so it is destroyed after the wallet.
    ImportPrunedChain chain{node.Chain()};
    ImportRpc rpc{static_cast<interfaces::Chain&>(chain)};
    // The wallet is built by hand because the chain it is given must be the wrapper. The steps
    // below then do by hand what is needed: legacy key storage and a last processed block at the
    // tip, so that the wallet counts as up to date.
    auto wallet = std::make_shared<CWallet>(&chain, "pruned", wallet_test::UnsyncedFileDatabase(node.WalletPath("pruned")));
    {
        wallet->InitWalletFlags(WALLET_FLAG_BLANK_WALLET);
        std::lock_guard<RecursiveMutex> lock(wallet->m_wallet_mutex);
        wallet->SetMinVersion(FEATURE_LATEST);
        wallet->SetupLegacyScriptPubKeyMan();
        const int height{*chain.getHeight()};
        wallet->m_last_block_processed_height = height;
        wallet->m_last_block_processed_hash = chain.getBlockHash(height);
    }
    rpc.Load(wallet);

    const CKey key{ImportRpcKey()};
    const std::string pruned{"Rescan is disabled when blocks are pruned"};
    struct Row {
        std::string what;
        std::function<ImportRpcAnswer()> call;
        int code;
        std::string message;
    };
    // "not an address" and "zz" would each give an error about the text. Getting the pruning error
    // instead shows that the rescan is decided first. The two rows without a rescan use valid
    // input and must pass on the same chain.
    const std::vector<Row> rows{
        {"importprivkey, rescan", [&] { return rpc.Call("pruned", importprivkey(), {EncodeSecret(key)}); }, -4, pruned},
        {"importaddress, rescan, text never read", [&] { return rpc.Call("pruned", importaddress(), {"not an address"}); }, -4, pruned},
        {"importpubkey, rescan, text never read", [&] { return rpc.Call("pruned", importpubkey(), {"zz"}); }, -4, pruned},
        {"importaddress, no rescan", [&] { return rpc.Call("pruned", importaddress(), {EncodeDestination(WitnessV0KeyHash(key.GetPubKey())), "", false}); }, 0, ""},
        {"importprivkey, no rescan", [&] { return rpc.Call("pruned", importprivkey(), {EncodeSecret(key), "", false}); }, 0, ""},
    };
    for (const Row& row : rows) {
        const ImportRpcAnswer answer{row.call()};
        EXPECT_EQ(answer.code, row.code) << row.what << ": " << answer.message;
        EXPECT_EQ(answer.message, row.message) << row.what;
    }

    // A dump whose key is as old as the chain's first block: the blocks from there are needed.
    const fs::path file{node.DataDir() / "pruned.dump"};
    {
        // The time reads as 0, which puts the key before any block, so the import needs the chain
        // from height 0 on. The temporary stream is closed at the end of the statement, and the
        // file is complete before the import opens it.
        std::ofstream{file} << EncodeSecret(ImportRpcKey()) << " 1970-01-01T00:00:00Z label=x\n";
    }
    EXPECT_EQ(rpc.Call("pruned", importwallet(), {fs::PathToString(file)}).code, 0) << "the blocks are all there";
    // From here on hasBlocks answers false, while the file, the wallet and the pruning answer stay
    // the same. The refusal that follows therefore comes from the missing blocks alone.
    chain.missing = true;
    const ImportRpcAnswer refused{rpc.Call("pruned", importwallet(), {fs::PathToString(file)})};
    EXPECT_EQ(refused.code, -4);
    EXPECT_EQ(refused.message, "Pruned blocks from height 0 required to import keys. Use RPC call getblockchaininfo to determine your pruned height.");
    EXPECT_FALSE(wallet->m_scanning);
}

// While another scan holds the wallet, every import that would rescan is refused at once (an empty
// batch too); those without a rescan take no reservation and go through.
TEST(WalletRpcImport, HeldRescanRefusesOnlyTheImportsThatRescan)
{
    TrackNode node;
    ImportRpc rpc{node};
    auto legacy = node.MakeWallet("legacy", /*flags=*/WALLET_FLAG_BLANK_WALLET);
    rpc.Load(legacy);
    const CKey key{ImportRpcKey()};
    const std::string address{EncodeDestination(WitnessV0KeyHash(key.GetPubKey()))};
    const fs::path file{node.DataDir() / "held.dump"};
    {
        std::ofstream{file} << "# nothing\n";
    }
    const std::string busy{"Wallet is currently rescanning. Abort existing rescan or wait."};

    // Takes the wallet's scan reservation as another rescan would and keeps it to the end of the
    // test, where its destructor gives it back. It refers to the wallet and is declared after it,
    // so it is gone first.
    WalletRescanReserver other{*legacy};
    ASSERT_TRUE(other.reserve());
    struct Row {
        std::string what;
        std::function<ImportRpcAnswer()> call;
        int code;
    };
    // The rows that are refused include an empty batch and a dump without entries, so the
    // reservation is asked for before looking at whether there is anything to import. The two rows
    // with the rescan turned off do the same kind of work and return 0.
    const std::vector<Row> rows{
        {"importmulti, empty", [&] { return rpc.Call("legacy", importmulti(), {UniValue{UniValue::VType::Array}}); }, -4},
        {"importprivkey", [&] { return rpc.Call("legacy", importprivkey(), {EncodeSecret(key)}); }, -4},
        {"importaddress", [&] { return rpc.Call("legacy", importaddress(), {address}); }, -4},
        {"importpubkey", [&] { return rpc.Call("legacy", importpubkey(), {HexStr(key.GetPubKey())}); }, -4},
        {"importwallet", [&] { return rpc.Call("legacy", importwallet(), {fs::PathToString(file)}); }, -4},
        {"importaddress, no rescan", [&] { return rpc.Call("legacy", importaddress(), {address, "", false}); }, 0},
        {"importmulti, no rescan", [&] { return rpc.Call("legacy", importmulti(), {UniValue{UniValue::VType::Array}, ImportRequestOf("{\"rescan\":false}")}); }, 0},
    };
    for (const Row& row : rows) {
        const ImportRpcAnswer answer{row.call()};
        EXPECT_EQ(answer.code, row.code) << row.what << ": " << answer.message;
        if (row.code == -4) EXPECT_EQ(answer.message, busy) << row.what;
        // The flag belongs to the reservation above. An import that was refused, or that took no
        // reservation, must not clear it on its way out, or a second scan could start beside the
        // first.
        EXPECT_TRUE(legacy->m_scanning) << "the other scan's hold is kept: " << row.what;
    }
}

namespace {
/** The node's chain, whose shutdown request answers true from call `fire_after` + 1 on, once set. */
class ShutdownAfterChain : public walletnode_test::ForwardChain
{
public:
    using ForwardChain::ForwardChain;
    // Counts calls only while `fire_after` holds a value; the test is for a value being present,
    // so 0 is a valid setting and makes the very first call answer true. With 5, calls one to five
    // answer false and the sixth and later ones true. A test must set `asked` back to 0 before
    // each run, since it is not reset here.
    bool shutdownRequested() override { return fire_after && ++asked > *fire_after; }
    std::optional<int> fire_after;
    int asked{0};
};

/** A wallet on that chain, at its tip: legacy and blank, or descriptors without private keys. */
//! database: the wallet's own (none: a file of its name).
std::shared_ptr<CWallet> ShutdownTestWallet(TrackNode& node, interfaces::Chain& chain, const std::string& name, bool descriptors,
                                            std::unique_ptr<WalletDatabase> database = nullptr)
{
    // A database passed in is moved into the wallet, which owns it from then on. This is how the
    // last test slips in one that can refuse writes while the other callers get a plain file.
    auto wallet = std::make_shared<CWallet>(&chain, name, database ? std::move(database) : wallet_test::UnsyncedFileDatabase(node.WalletPath(name)));
    wallet->InitWalletFlags(descriptors ? WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_DISABLE_PRIVATE_KEYS | WALLET_FLAG_BLANK_WALLET : WALLET_FLAG_BLANK_WALLET);
    std::lock_guard<RecursiveMutex> lock(wallet->m_wallet_mutex);
    // Only a legacy wallet gets its key storage here. The descriptor wallet stays without any, so
    // that what it later owns must have come from the imports.
    if (!descriptors) {
        wallet->SetMinVersion(FEATURE_LATEST);
        wallet->SetupLegacyScriptPubKeyMan();
    }
    const int height{*chain.getHeight()};
    wallet->m_last_block_processed_height = height;
    wallet->m_last_block_processed_hash = chain.getBlockHash(height);
    return wallet;
}

//! stored_part: what of the request the shutdown met was stored; empty: nothing.
std::string ShutdownTail(size_t before, size_t stored, size_t requests, const std::string& stored_part = {})
{
    // Builds the end of the error text. With one request stored before it out of two, it reads "of
    // the 1 requests before it, 1 were stored; request 1 (counted from 0) and the 0 after it were
    // not". `before` is the index of the request met and must be less than `requests`, or the
    // unsigned subtraction would wrap around.
    const std::string met{stored_part.empty() ? "" : " was stored in part (" + stored_part + "),"};
    return strprintf("; of the %d requests before it, %d were stored; request %d (counted from 0)%s and the %d after it were not", before, stored, before,
                     met, requests - before - 1);
}
} // namespace

// A shutdown ends importmulti and importdescriptors at the request it meets, between requests,
// inside a range or between the slices of its writes, with the call's error: the cause, how
// many requests before it were stored and the first one that was not, or that the one it met
// was stored in part, and how far. Exactly those before it are in the wallet, nothing of a
// range whose reading was interrupted, and the slices written of one whose writes were.
TEST(WalletRpcImport, ShutdownEndsTheImportsAndSaysWhatWasStored)
{
    TrackNode node;
    ShutdownAfterChain chain{node.Chain()};
    ImportRpc rpc{static_cast<interfaces::Chain&>(chain)};
    const auto legacy{ShutdownTestWallet(node, chain, "legacy", /*descriptors=*/false)};
    const auto desc{ShutdownTestWallet(node, chain, "desc", /*descriptors=*/true)};
    rpc.Load(legacy);
    rpc.Load(desc);
    const auto held{[](CWallet& wallet, const CScript& script) {
        std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
        return wallet.IsMine(script) != ISMINE_NO;
    }};
    const size_t count{12};
    std::vector<CScript> scripts;
    for (size_t i{0}; i < count; ++i) scripts.push_back(GetScriptForDestination(WitnessV0KeyHash(ImportRpcKey().GetPubKey())));
    // Counts how many scripts from the start of the list the wallet owns and expects none of the
    // later ones to be there. Storing must follow the order of the requests without gaps,
    // otherwise a single number in the error could not describe what was stored.
    const auto stored_prefix{[&](CWallet& wallet) {
        size_t stored{0};
        while (stored < count && held(wallet, scripts[stored])) ++stored;
        for (size_t i{stored}; i < count; ++i) EXPECT_FALSE(held(wallet, scripts[i])) << i;
        return stored;
    }};

    // importmulti of many requests: the shutdown is seen between two of them.
    UniValue multi{UniValue::VType::Array};
    for (const CScript& script : scripts) {
        multi.push_back(ImportRequestOf("{\"scriptPubKey\":\"" + HexStr(script) + "\",\"timestamp\":\"now\",\"watchonly\":true}"));
    }
    chain.asked = 0;
    // The test does not fix how many looks a request takes. It only requires that the shutdown
    // falls after the first stored request and before the last, then takes the real count from the
    // wallet and demands the same count in the message.
    chain.fire_after = 5;
    const ImportRpcAnswer multi_answer{rpc.Call("legacy", importmulti(), {multi, ImportRequestOf("{\"rescan\":false}")})};
    chain.fire_after.reset();
    const size_t multi_stored{stored_prefix(*legacy)};
    EXPECT_GT(multi_stored, 0u);
    EXPECT_LT(multi_stored, count);
    EXPECT_EQ(multi_answer.code, -1);
    EXPECT_EQ(multi_answer.message, "Shutting down: the import was interrupted" + ShutdownTail(multi_stored, multi_stored, count));

    // importmulti of a watch-only range after one plain request: the shutdown is seen inside the
    // range's reading, before anything of it is written.
    CExtKey master;
    // A fixed seed gives the same extended key in each run. The descriptors use its public half,
    // so the import can be watch-only.
    master.SetSeed(std::vector<std::byte>(16, std::byte{9}));
    const std::string xpub{EncodeExtPubKey(master.Neuter())};
    const std::string ranged{"wpkh(" + xpub + "/0/*)"};
    const std::unique_ptr<Descriptor> parsed{[&] {
        FlatSigningProvider keys;
        std::string error;
        return Parse(ranged, keys, error, /*require_checksum=*/false);
    }()};
    // Derives the output script at one position with the parsed descriptor, independently of the
    // import, so the wallet can be asked about single positions of the range.
    const auto position{[&](int i) {
        FlatSigningProvider keys, out;
        std::vector<CScript> found;
        EXPECT_TRUE(parsed->Expand(i, keys, found, out));
        return found.at(0);
    }};
    const CScript plain{GetScriptForDestination(WitnessV0KeyHash(ImportRpcKey().GetPubKey()))};
    UniValue range_requests{UniValue::VType::Array};
    range_requests.push_back(ImportRequestOf("{\"scriptPubKey\":\"" + HexStr(plain) + "\",\"timestamp\":\"now\",\"watchonly\":true}"));
    range_requests.push_back(ImportRequestOf("{\"desc\":\"" + ranged + "#" + GetDescriptorChecksum(ranged) +
                                             "\",\"range\":[0,999],\"timestamp\":\"now\",\"watchonly\":true}"));
    chain.asked = 0;
    // Sixty looks are enough to get past the plain request and far fewer than the 1,000 positions
    // of the range, so the shutdown falls while the range is still being read. The plain request
    // must stay stored.
    chain.fire_after = 60;
    const ImportRpcAnswer range_answer{rpc.Call("legacy", importmulti(), {range_requests, ImportRequestOf("{\"rescan\":false}")})};
    chain.fire_after.reset();
    EXPECT_EQ(range_answer.code, -1);
    EXPECT_EQ(range_answer.message, "Shutting down: the import of descriptor " + parsed->ToString() + " was interrupted, and nothing of it was stored" +
                                        ShutdownTail(1, 1, 2));
    EXPECT_TRUE(held(*legacy, plain));
    // Samples the start of the range, a place near where the reading stopped, and its end. Even
    // the positions already read must be absent, because writing starts only after the whole range
    // has been read.
    for (const int i : {0, 1, 58, 999}) EXPECT_FALSE(held(*legacy, position(i))) << i;

    // A range read whole before the shutdown: its writes, in slices of 100 records, end at a
    // look between two slices (after the look before the request and one at each of the 2,500
    // positions; 24 between the origins' slices, 24 between the keys'), the part stored kept and
    // named, each row on a branch of its own.
    const struct {
        const char* branch;
        int looks_between_slices;
        std::string stored_part;
        int held;
    } written_rows[] = {
        {"1", 24 + 24 + 1, "its 2500 key origins, its 2500 public keys and 100 of its 2500 output scripts", 100},
        {"2", 6, "600 of its 2500 key origins", 0},
    };
    for (const auto& row : written_rows) {
        SCOPED_TRACE(row.stored_part);
        // The branch in the path gives each row its own keys and scripts, so the records the first
        // row left in the wallet can't be counted in the second.
        const std::string written{"wpkh(" + xpub + "/" + row.branch + "/*)"};
        const std::unique_ptr<Descriptor> written_parsed{[&] {
            FlatSigningProvider keys;
            std::string error;
            return Parse(written, keys, error, /*require_checksum=*/false);
        }()};
        UniValue written_request{UniValue::VType::Array};
        written_request.push_back(ImportRequestOf("{\"desc\":\"" + written + "#" + GetDescriptorChecksum(written) +
                                                  "\",\"range\":[0,2499],\"timestamp\":\"now\",\"watchonly\":true}"));
        chain.asked = 0;
        // Places the shutdown on an exact look. 2,500 records in slices of 100 make 25 slices with
        // 24 looks between them. In the first row the value is 1 + 2500 + 49 - 1 = 2549, so look
        // 2,550 answers true: the 49th of the writes, after the origins, the keys and one slice of
        // scripts. In the second it is 2506, and the sixth look of the writes comes after 600
        // origins.
        chain.fire_after = 1 + 2500 + row.looks_between_slices - 1;
        const ImportRpcAnswer written_answer{rpc.Call("legacy", importmulti(), {written_request, ImportRequestOf("{\"rescan\":false}")})};
        chain.fire_after.reset();
        EXPECT_EQ(written_answer.code, -1);
        EXPECT_EQ(written_answer.message, "Shutting down: the writes of the request were interrupted, and only part of it was stored" +
                                              ShutdownTail(0, 0, 1, row.stored_part));
        int written_held{0};
        for (int i{0}; i < 2500; ++i) {
            FlatSigningProvider keys, out;
            std::vector<CScript> found;
            ASSERT_TRUE(written_parsed->Expand(i, keys, found, out));
            // Adds one for each position the wallet counts as its own. Stored origins or public
            // keys alone do not make an output its own, which is why the second row expects 0
            // although 600 records were written.
            written_held += held(*legacy, found.at(0));
        }
        EXPECT_EQ(written_held, row.held);
    }

    // importdescriptors of many requests: the shutdown is seen in the top-up of one of them.
    UniValue descs{UniValue::VType::Array};
    std::vector<std::string> raws;
    for (const CScript& script : scripts) {
        // The same output scripts as in the importmulti part, now as raw descriptors, so that the
        // same prefix check works for the descriptor wallet.
        const std::string raw{"raw(" + HexStr(script) + ")"};
        raws.push_back(raw + "#" + GetDescriptorChecksum(raw));
        descs.push_back(ImportRequestOf("{\"desc\":\"" + raws.back() + "\",\"timestamp\":\"now\"}"));
    }
    chain.asked = 0;
    chain.fire_after = 5;
    const ImportRpcAnswer desc_answer{rpc.Call("desc", importdescriptors(), {descs})};
    chain.fire_after.reset();
    const size_t desc_stored{stored_prefix(*desc)};
    EXPECT_GT(desc_stored, 0u);
    EXPECT_LT(desc_stored, count);
    EXPECT_EQ(desc_answer.code, -1);
    // The descriptor named must be the one the shutdown met. As requests are stored in order, it
    // is the one at the index equal to the number stored.
    EXPECT_EQ(desc_answer.message, "Shutting down: the import of descriptor " + raws.at(desc_stored) + " was interrupted, and nothing of it was stored" +
                                       ShutdownTail(desc_stored, desc_stored, count));
    // The file keeps the block before the scan's start as its best block, so that the next load
    // scans for what the stored requests were paid.
    EXPECT_TRUE(desc->m_scan_holds_best_block);
    CBlockLocator best;
    ASSERT_EQ(WalletBatch{desc->GetDatabase()}.ReadBestBlock(best), DatabaseRead::FOUND);
    // The first hash of a block locator is its newest block. It must not be the tip: a wallet
    // whose file already names the tip would have nothing left to scan at its next load, and
    // payments to the stored descriptors would stay unseen.
    EXPECT_TRUE(best.IsNull() || best.vHave.front() != chain.getBlockHash(*chain.getHeight()));
}

// A shutdown ends importwallet at the entry it meets, the read of the dump as before with
// nothing imported: the answer counts what was stored, exactly the entries before it in the
// file's order are in the wallet and in its file, and the next load scans for them.
TEST(WalletRpcImport, ShutdownEndsImportWalletAndSaysWhatWasStored)
{
    TrackNode node;
    ShutdownAfterChain chain{node.Chain()};
    ImportRpc rpc{static_cast<interfaces::Chain&>(chain)};
    std::vector<CKey> keys;
    for (int i{0}; i < 5; ++i) keys.push_back(ImportRpcKey());
    std::vector<CScript> scripts;
    for (int i{0}; i < 2; ++i) scripts.push_back(CScript() << OP_1 << ToByteVector(ImportRpcKey().GetPubKey()) << OP_1 << OP_CHECKMULTISIG);
    // Five keys and two scripts, seven entries, written in that order. A stored count of 6
    // therefore means the five keys and the first script, a relation the checks below use
    // throughout.
    const size_t entries{keys.size() + scripts.size()};
    const fs::path file{node.DataDir() / "interrupted.dump"};
    {
        std::ofstream out{file};
        out << "# a dump\n";
        for (const CKey& key : keys) out << EncodeSecret(key) << " 2020-01-01T00:00:00Z label=k\n";
        for (const CScript& script : scripts) out << HexStr(script) << " 0 script=1\n";
    }
    // Looks up the entries in the order of the file and returns how many are held before the first
    // missing one, or 7 when none is missing. An entry held after a gap fails the test, as the
    // answer promises an unbroken run from the start.
    const auto stored_prefix{[&](CWallet& wallet) {
        std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
        const LegacyScriptPubKeyMan& spk_man{*wallet.GetLegacyScriptPubKeyMan()};
        std::vector<bool> held;
        for (const CKey& key : keys) held.push_back(spk_man.HaveKey(key.GetPubKey().GetID()));
        for (const CScript& script : scripts) held.push_back(spk_man.HaveCScript(CScriptID(script)));
        const size_t prefix{static_cast<size_t>(std::find(held.begin(), held.end(), false) - held.begin())};
        for (size_t i{prefix}; i < held.size(); ++i) EXPECT_FALSE(held[i]) << "entry " << i << " after the first one missing";
        return prefix;
    }};
    // Counts the records of one type in the wallet's database, so the file is checked and not just
    // memory. The type is serialized with its length in front, so the prefix for "key" does not
    // match a longer type name that begins with the same letters.
    const auto records{[](CWallet& wallet, const std::string& type) {
        DataStream prefix;
        prefix << type;
        const auto batch{wallet.GetDatabase().MakeBatch()};
        const auto cursor{batch->GetNewPrefixCursor(prefix)};
        size_t count{0};
        DataStream key, value;
        while (cursor->Next(key, value) == DatabaseCursor::Status::MORE) ++count;
        return count;
    }};

    std::set<size_t> met;
    bool read_interrupted{false};
    std::optional<int> one_stored;
    // Moves the shutdown one look later in each round, with a new wallet each time, until the
    // import finishes without meeting it. This covers each place where the import looks for a
    // shutdown without the test having to know how many there are.
    for (int fire_after{0};; ++fire_after) {
        SCOPED_TRACE(fire_after);
        const auto legacy{ShutdownTestWallet(node, chain, "legacy" + std::to_string(fire_after), /*descriptors=*/false)};
        rpc.Load(legacy);
        chain.asked = 0;
        chain.fire_after = fire_after;
        const ImportRpcAnswer answer{rpc.Call(legacy->GetName(), importwallet(), {fs::PathToString(file)})};
        chain.fire_after.reset();
        const size_t stored{stored_prefix(*legacy)};
        // Memory and file must agree at each stopping point. With 3 entries stored the file has 3
        // key records and no script; with 6 it has 5 and 1.
        EXPECT_EQ(records(*legacy, "key"), std::min(stored, keys.size()));
        EXPECT_EQ(records(*legacy, "cscript"), stored > keys.size() ? stored - keys.size() : 0);
        if (answer.code == 0) {
            EXPECT_EQ(stored, entries);
            break;
        }
        ASSERT_EQ(answer.code, -1) << answer.message;
        if (answer.message.starts_with("Shutting down: the wallet dump file")) {
            // Once a round has reached the import itself, a later look can't fall back into the
            // reading. If it did, entries would be imported before the dump had been read to its
            // end.
            EXPECT_TRUE(met.empty()) << "the read comes before the import";
            EXPECT_EQ(stored, 0u);
            read_interrupted = true;
            continue;
        }
        const size_t stored_keys{std::min(stored, keys.size())};
        EXPECT_EQ(answer.message, strprintf("Shutting down: the import was interrupted after %d of the dump's %d entries (%d keys, %d scripts): %d keys and %d scripts "
                                            "were stored and 0 refused, the %d after them were not imported%s",
                                            stored, entries, keys.size(), scripts.size(), stored_keys, stored - stored_keys, entries - stored,
                                            stored > 0 ? ", and the blocks are scanned for them at the wallet's next load" : ""));
        // The hold makes the next load scan for payments to what was stored. With nothing stored
        // there is nothing to scan for, and neither the message nor the flag may claim a scan. The
        // reservation of the interrupted call is given back in both cases.
        EXPECT_EQ(legacy->m_scan_holds_best_block, stored > 0);
        EXPECT_FALSE(legacy->m_scanning);
        // Remembers a setting that stops after exactly one entry; the last part of the test uses
        // it to reach the same point with a database that refuses a write.
        if (stored == 1) one_stored = fire_after;
        // A set, because several looks may fall at the same entry. What counts is which entries
        // were met, not how often.
        met.insert(stored);
    }
    EXPECT_TRUE(read_interrupted);
    // The shutdown was met before each entry.
    std::set<size_t> every;
    for (size_t i{0}; i < entries; ++i) every.insert(i);
    // The expected set runs from 0 to 6. A missing number would be an entry during which a
    // shutdown goes unnoticed until the next one.
    EXPECT_EQ(met, every);

    // The file refuses the best block the next load would scan from: the answer does not
    // promise that scan, and names the refusal; memory holds no hold.
    ASSERT_TRUE(one_stored);
    auto db{std::make_unique<wallet_test::FaultInjectingDatabase>(wallet_test::UnsyncedFileDatabase(node.WalletPath("unheld")))};
    // The reference is taken before the database is moved into the wallet and stays usable as long
    // as the wallet lives. It is how the test reaches the faults once the wallet owns the
    // database.
    wallet_test::FaultInjectingDatabase& faults{*db};
    const auto unheld{ShutdownTestWallet(node, chain, "unheld", /*descriptors=*/false, std::move(db))};
    rpc.Load(unheld);
    // Set after the wallet has been created and loaded, so those steps can write their records
    // freely and the refusal meets the import alone.
    faults.refused_writes = {"bestblock"};
    chain.asked = 0;
    // The file and the kind of wallet are the same as in the loop, so the same number of looks
    // ends the import after its first key again.
    chain.fire_after = *one_stored;
    const ImportRpcAnswer answer{rpc.Call(unheld->GetName(), importwallet(), {fs::PathToString(file)})};
    chain.fire_after.reset();
    faults.refused_writes.clear();
    // The key stays stored although the best block could not be written: the refusal changes what
    // the answer says about the next load, not what was imported before the shutdown.
    EXPECT_EQ(stored_prefix(*unheld), 1u);
    EXPECT_EQ(answer.code, -1);
    EXPECT_EQ(answer.message, strprintf("Shutting down: the import was interrupted after 1 of the dump's %d entries (%d keys, %d scripts): 1 keys and 0 scripts were "
                                        "stored and 0 refused, the %d after them were not imported, and the blocks could not be kept for a scan at the "
                                        "wallet's next load: DB error adding transaction to wallet [unheld], write failed (the write was refused)",
                                        entries, keys.size(), scripts.size(), entries - 1));
    // Memory must match the file. A hold kept here without its record on disk would suggest a scan
    // that the next load, reading the file, would not make.
    EXPECT_FALSE(unheld->m_scan_holds_best_block);
}
