// The legacy import and dump commands through their definitions, on legacy wallets that follow
// the node's real chain and sit on real SQLite files behind the fault-injecting database; the
// dump file's time and label texts against their rules.

#include <test/walletnode/command_rpc.h>
#include <test/walletnode/track_node.h>

#include <key.h>
#include <key_io.h>
#include <outputtype.h>
#include <rpc/request.h>
#include <script/script.h>
#include <univalue/univalue.h>
#include <util/fs.h>
#include <util/strencodings.h>
#include <util/time.h>
#include <wallet/context.h>
#include <wallet/rpc/dump.h>
#include <wallet/rpc/import.h>
#include <wallet/rpc/util.h>
#include <wallet/scriptpubkeyman.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace wallet;
using walletnode_test::TrackNode;

namespace {
using ImportRpcAnswer = walletnode_test::CommandAnswer;
using ImportRpc = walletnode_test::CommandRpc;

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
    friend bool operator==(const ImportRpcHeld&, const ImportRpcHeld&) = default;
};

ImportRpcHeld ImportRpcWhatIsHeld(CWallet& wallet, const CPubKey& pubkey, const CScript& script)
{
    std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
    LegacyScriptPubKeyMan& spkm{*wallet.GetLegacyScriptPubKeyMan()};
    CTxDestination dest;
    ExtractDestination(script, dest);
    return {spkm.HaveKey(pubkey.GetID()), spkm.HaveCScript(CScriptID(script)) || spkm.HaveCScript(CScriptID(GetScriptForDestination(WitnessV0KeyHash(pubkey)))),
            spkm.HaveWatchOnly(script), wallet.FindAddressBookEntry(dest) != nullptr};
}
} // namespace

TEST(WalletRpcImport, DumpTimesReadBackOverTheWholeRange)
{
    // Seconds from 1970 to the last second of year 9999, the last four-digit year.
    const int64_t last{253402300799};
    std::vector<int64_t> times{0, 1, 59, 60, 86399, 86400, 951782400 /* 2000-02-29 */, 4107542399 /* 2100-02-28T23:59:59 */,
                               4107542400, 2147483647, 2147483648, last};
    for (int64_t t{0}; t < last; t += 9999991) times.push_back(t);
    for (const int64_t t : times) {
        const std::string text{FormatISO8601DateTime(t)};
        ASSERT_EQ(ParseISO8601DateTime(text), t) << text;
    }
    EXPECT_EQ(FormatISO8601DateTime(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(FormatISO8601DateTime(951782400), "2000-02-29T00:00:00Z");
    // What importwallet meets in hand-edited files: anything but a date and time reads as 0.
    for (const std::string text : {"", "0", "x", "1969-12-31T23:59:59Z", "2021-13-01T00:00:00Z", "2021-02-30T00:00:00Z"}) {
        EXPECT_EQ(ParseISO8601DateTime(text), 0) << text;
    }
}

TEST(WalletRpcImport, DumpLabelsEscapeAndUnescape)
{
    struct Row {
        std::string label;
        std::string escaped;
    };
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

    const CKey key{ImportRpcKey()};
    const CPubKey pubkey{key.GetPubKey()};
    const CScript p2pkh{GetScriptForDestination(PKHash(pubkey))};
    const CScript multisig{CScript() << OP_1 << ToByteVector(pubkey) << OP_1 << OP_CHECKMULTISIG};
    const CKey other_key{ImportRpcKey()};
    const CScript p2wpkh_other{GetScriptForDestination(WitnessV0KeyHash(other_key.GetPubKey()))};

    struct Row {
        std::string refused;
        std::function<ImportRpcAnswer()> call;
        std::string message;
        CPubKey pubkey;
        CScript script;
    };
    const std::vector<Row> rows{
        {"cscript", [&] { return rpc.Call("legacy", importaddress(), {HexStr(multisig), "ms", true, true}); }, "Error adding script to wallet", pubkey, multisig},
        {"cscript", [&] { return rpc.Call("legacy", importprivkey(), {EncodeSecret(key), "k", true}); }, "Error adding script to wallet", pubkey, p2pkh},
        {"watchs", [&] { return rpc.Call("legacy", importaddress(), {EncodeDestination(WitnessV0KeyHash(other_key.GetPubKey())), "a", true}); },
         "Error adding address to wallet", other_key.GetPubKey(), p2wpkh_other},
        {"watchs", [&] { return rpc.Call("legacy", importpubkey(), {HexStr(pubkey), "p", true}); }, "Error adding address to wallet", pubkey, p2pkh},
    };
    const ImportRpcHeld nothing{false, false, false, false};
    for (const Row& row : rows) {
        node.Faults("legacy").refused_writes = {row.refused};
        const ImportRpcAnswer answer{row.call()};
        node.Faults("legacy").refused_writes.clear();
        EXPECT_EQ(answer.code, -4) << row.message;
        EXPECT_EQ(answer.message, row.message);
        // Memory may keep a script whose write failed; the key and the labels never came.
        const ImportRpcHeld held{ImportRpcWhatIsHeld(*legacy, row.pubkey, row.script)};
        EXPECT_FALSE(held.key) << row.refused << " " << row.message;
        EXPECT_FALSE(held.labelled) << row.refused << " " << row.message;
        EXPECT_FALSE(legacy->m_scanning);
    }

    // The file holds none of it either.
    rpc.Unload(legacy);
    legacy->m_chain_handler.reset();
    node.SyncEvents();
    node.m_wallets.erase("legacy");
    node.m_faults.erase("legacy");
    legacy.reset();
    DBErrors result;
    auto reloaded{node.ReloadWallet("legacy", 20, result)};
    ASSERT_EQ(result, DBErrors::LOADED);
    for (const Row& row : rows) EXPECT_EQ(ImportRpcWhatIsHeld(*reloaded, row.pubkey, row.script), nothing) << row.message;

    // The same calls go through once the writes are taken.
    rpc.Load(reloaded);
    EXPECT_EQ(rpc.Call("legacy", importprivkey(), {EncodeSecret(key), "k", false}).code, 0);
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

    const mode_t old_umask{::umask(0)};
    const ImportRpcAnswer made{rpc.Call("legacy", dumpwallet(), {fs::PathToString(dir / "w.dump")})};
    ::umask(old_umask);
    ASSERT_EQ(made.code, 0) << made.message;
    EXPECT_EQ(made.result["filename"].get_str(), fs::PathToString(dir / "w.dump"));
    struct stat st {};
    ASSERT_EQ(::stat(fs::PathToString(dir / "w.dump").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A file, a link to a file, a dangling link and a directory at the path: each refused,
    // what is there untouched, nothing made through a link.
    {
        std::ofstream{dir / "target"} << "keep";
    }
    fs::create_symlink(dir / "target", dir / "link");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    fs::create_directories(dir / "sub");
    for (const std::string name : {"w.dump", "link", "dangling", "sub"}) {
        const std::string path{fs::PathToString(dir / name)};
        const ImportRpcAnswer refused{rpc.Call("legacy", dumpwallet(), {path})};
        EXPECT_EQ(refused.code, -8) << name;
        EXPECT_EQ(refused.message, path + " already exists. If you are sure this is what you want, move it out of the way first");
    }
    std::ifstream target{dir / "target"};
    std::string kept;
    target >> kept;
    EXPECT_EQ(kept, "keep");
    EXPECT_FALSE(fs::exists(dir / "nowhere"));

    EXPECT_EQ(rpc.Call("legacy", dumpwallet(), {fs::PathToString(dir / "missing" / "w.dump")}).message, "Cannot open wallet dump file");
}
