// The coin-lock and multisig commands run through their definitions on wallets over real SQLite
// files behind the fault-injecting database, whose files the sqlite3 tool reads back.

#include <test/walletnode/command_rpc.h>
#include <test/walletnode/track_node.h>
#include <test/wallet/util/write_fault.h>

#include <consensus/amount.h>
#include <key_io.h>
#include <rpc/util.h>
#include <outputtype.h>
#include <key.h>
#include <pubkey.h>
#include <script/descriptor.h>
#include <script/script.h>
#include <univalue/univalue.h>
#include <util/strencodings.h>
#include <util/string.h>
#include <wallet/rpc/addresses.h>
#include <wallet/rpc/coins.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/spend.h>
#include <wallet/walletutil.h>
#include <wallet/walletdb.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace wallet;
using walletnode_test::TrackNode;

namespace {
using CoinsAnswer = walletnode_test::CommandAnswer;
using CoinsRpc = walletnode_test::CommandRpc;

UniValue CoinsOutpointList(const std::vector<COutPoint>& outpoints)
{
    UniValue list(UniValue::VType::Array);
    for (const COutPoint& out : outpoints) {
        UniValue o(UniValue::VType::Object);
        o.pushKV("txid", out.hash.GetHex());
        o.pushKV("vout", static_cast<int64_t>(out.n));
        list.push_back(std::move(o));
    }
    return list;
}

/** The key of an outpoint's lock record, in upper-case hex as the tool prints it. */
std::string CoinsLockKey(const COutPoint& out)
{
    DataStream key;
    key << std::string{"lockedutxo"} << out;
    return ToUpper(HexStr(key));
}

/** The lock records of a wallet file that is still open, read by the tool from a copy. */
std::set<std::string> CoinsStoredLocks(const fs::path& file)
{
    const std::string text{wallet_test::SqlOnCopy(file, "select hex(key) from main where hex(key) like '" + CoinsLockKey(COutPoint{}).substr(0, 22) + "%';")};
    std::set<std::string> keys;
    for (const std::string& line : SplitString(text, '\n')) {
        if (!TrimString(line).empty()) keys.insert(TrimString(line));
    }
    return keys;
}

/** The locks a copy of the wallet's file gives a wallet loaded from it. */
std::set<COutPoint> CoinsLocksAfterReload(TrackNode& node, const std::string& name)
{
    const fs::path dir{node.WalletPath(name + "-reload")};
    fs::create_directories(dir);
    fs::copy_file(node.File(name), SQLiteDataFile(dir), fs::copy_options::overwrite_existing);
    // A refused write can leave the file mid-change with its journal, which the load rolls back.
    const fs::path journal{fs::PathFromString(fs::PathToString(node.File(name)) + "-journal")};
    const fs::path journal_copy{fs::PathFromString(fs::PathToString(SQLiteDataFile(dir)) + "-journal")};
    fs::remove(journal_copy);
    if (fs::exists(journal)) fs::copy_file(journal, journal_copy);
    CWallet reloaded(&node.Chain(), name + "-reload", wallet_test::UnsyncedFileDatabase(dir));
    EXPECT_EQ(reloaded.LoadWallet(), DBErrors::LOADED);
    std::lock_guard<RecursiveMutex> lock(reloaded.m_wallet_mutex);
    std::vector<COutPoint> locked;
    reloaded.ListLockedCoins(locked);
    return {locked.begin(), locked.end()};
}

bool CoinsHas(const UniValue& obj, const std::string& key)
{
    const std::vector<std::string>& keys{obj.getKeys()};
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

std::set<COutPoint> CoinsLockedNow(CWallet& wallet)
{
    std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
    std::vector<COutPoint> locked;
    wallet.ListLockedCoins(locked);
    return {locked.begin(), locked.end()};
}
} // namespace

TEST(WalletRpcCoins, RefusedLockWritesReportTheErrorAndLeaveMemoryAsTheFileHasIt)
{
    TrackNode node;
    CoinsRpc rpc{node};
    rpc.Load(node.m_w);
    const CTransactionRef pay{node.Pay({{node.Receive(), COIN}, {node.Receive(), 2 * COIN}, {node.Receive(), 3 * COIN}})};
    node.Mine({pay});
    const Txid txid{pay->GetHash()};
    const COutPoint a{txid, 0}, b{txid, 1}, c{txid, 2};
    wallet_test::FaultInjectingDatabase& faults{node.Faults()};

    const std::string refused_write{": wallet " + node.m_w->GetDisplayName() + " could not write to its file (the write was refused)"};
    // A persistent lock whose record is refused: the error naming the wallet, neither the lock
    // in memory nor a record.
    faults.refused_writes = {"lockedutxo"};
    CoinsAnswer answer{rpc.Call("t", lockunspent(), {false, CoinsOutpointList({a}), true})};
    EXPECT_EQ(answer.code, -4);
    EXPECT_EQ(answer.message, "Locking coin failed" + refused_write);
    EXPECT_TRUE(CoinsLockedNow(*node.m_w).empty());
    // A lock in memory only writes nothing, so the refusal does not touch it.
    answer = rpc.Call("t", lockunspent(), {false, CoinsOutpointList({b})});
    EXPECT_EQ(answer.code, 0) << answer.message;
    EXPECT_TRUE(answer.result.get_bool());
    // Stops at the failing output: the one before it is locked, the one after it is not.
    faults.refused_writes.clear();
    ASSERT_EQ(rpc.Call("t", lockunspent(), {false, CoinsOutpointList({c}), true}).code, 0);
    EXPECT_EQ(CoinsStoredLocks(node.File()), (std::set<std::string>{CoinsLockKey(c)}));
    EXPECT_EQ(CoinsLocksAfterReload(node, "t"), (std::set<COutPoint>{c}));

    // An unlock whose erasure is refused: the error, the lock kept in memory as in the record.
    faults.refused_erases = {"lockedutxo"};
    answer = rpc.Call("t", lockunspent(), {true, CoinsOutpointList({c})});
    EXPECT_EQ(answer.code, -4);
    EXPECT_EQ(answer.message, "Unlocking coin failed" + refused_write);
    EXPECT_EQ(CoinsLockedNow(*node.m_w), (std::set<COutPoint>{b, c}));
    EXPECT_EQ(CoinsStoredLocks(node.File()), (std::set<std::string>{CoinsLockKey(c)}));
    EXPECT_EQ(CoinsLocksAfterReload(node, "t"), (std::set<COutPoint>{c}));

    // Unlocking everything with the erasures refused: the error with the wallet and the cause,
    // and every lock kept, the stored one in memory as in the record.
    faults.refused_erases.clear();
    ASSERT_EQ(rpc.Call("t", lockunspent(), {false, CoinsOutpointList({c}), true}).code, 0);
    faults.refused_erases = {"lockedutxo"};
    answer = rpc.Call("t", lockunspent(), {true});
    EXPECT_EQ(answer.code, -4);
    EXPECT_EQ(answer.message, "Unlocking coins failed" + refused_write);
    EXPECT_EQ(CoinsLockedNow(*node.m_w), (std::set<COutPoint>{b, c}));
    EXPECT_EQ(rpc.Call("t", listlockunspent()).result.size(), 2u);
    EXPECT_EQ(CoinsStoredLocks(node.File()), (std::set<std::string>{CoinsLockKey(c)}));

    // Without refusals the same call erases it.
    faults.refused_erases.clear();
    ASSERT_EQ(rpc.Call("t", lockunspent(), {false, CoinsOutpointList({c}), true}).code, 0);
    ASSERT_EQ(rpc.Call("t", lockunspent(), {true}).code, 0);
    EXPECT_TRUE(CoinsStoredLocks(node.File()).empty());
    EXPECT_TRUE(CoinsLocksAfterReload(node, "t").empty());
}

// "lockunspent true" on a volume that fills at each of its writes in turn: memory keeps exactly
// the locks whose records the file keeps (and at most the memory-only one whose erasure met the
// full disk), and a refusal names the wallet and the cause.
TEST(WalletRpcCoins, UnlockingEveryCoinOnAFullDiskKeepsTheLocksTheFileKeeps)
{
    TrackNode node;
    // Before the wallet's file opens, so that its writes are seen.
    wallet_test::WriteFault::Install();
    const std::shared_ptr<CWallet> w{node.MakeWallet("locks")};
    CoinsRpc rpc{node};
    rpc.Load(w);
    const CTransactionRef pay{node.Pay({{node.Receive(*w), COIN}, {node.Receive(*w), 2 * COIN}, {node.Receive(*w), 3 * COIN}})};
    node.Mine({pay});
    const Txid txid{pay->GetHash()};
    const COutPoint a{txid, 0}, b{txid, 1}, in_memory{txid, 2};
    const auto lock_all = [&] {
        ASSERT_EQ(rpc.Call("locks", lockunspent(), {true}).code, 0);
        ASSERT_EQ(rpc.Call("locks", lockunspent(), {false, CoinsOutpointList({a, b}), true}).code, 0);
        ASSERT_EQ(rpc.Call("locks", lockunspent(), {false, CoinsOutpointList({in_memory})}).code, 0);
    };
    const fs::path dir{node.WalletPath("locks")};
    lock_all();
    wallet_test::WriteFault::Count(dir);
    ASSERT_EQ(rpc.Call("locks", lockunspent(), {true}).code, 0);
    const uint64_t writes{wallet_test::WriteFault::Seen()};
    wallet_test::WriteFault::Lift();
    ASSERT_GT(writes, 0u);

    bool kept_a_stored_lock{false};
    for (uint64_t k = 1; k <= writes; ++k) {
        SCOPED_TRACE(k);
        lock_all();
        wallet_test::WriteFault::Arm(k, wallet_test::FaultKind::DiskFull, dir);
        const CoinsAnswer answer{rpc.Call("locks", lockunspent(), {true})};
        wallet_test::WriteFault::Lift();
        std::set<COutPoint> memory{CoinsLockedNow(*w)};
        const std::set<COutPoint> file{CoinsLocksAfterReload(node, "locks")};
        kept_a_stored_lock |= !file.empty();
        if (answer.code == 0) {
            EXPECT_TRUE(memory.empty());
        } else {
            EXPECT_EQ(answer.code, -4);
            EXPECT_EQ(answer.message.rfind("Unlocking coins failed: wallet " + w->GetDisplayName() + " could not write to its file (", 0), 0u) << answer.message;
            EXPECT_FALSE(memory.empty());
        }
        memory.erase(in_memory);
        EXPECT_EQ(memory, file);
        EXPECT_EQ(rpc.Call("locks", listlockunspent()).result.size(), CoinsLockedNow(*w).size());
    }
    EXPECT_TRUE(kept_a_stored_lock);
    ASSERT_EQ(rpc.Call("locks", lockunspent(), {true}).code, 0);
    EXPECT_TRUE(CoinsLocksAfterReload(node, "locks").empty());
}

TEST(WalletRpcCoins, ALockedCoinIsLeftOutOfAvailableCoinsUntilUnlocked)
{
    TrackNode node;
    CoinsRpc rpc{node};
    rpc.Load(node.m_w);
    const CTransactionRef pay{node.Pay({{node.Receive(), COIN}, {node.Receive(), 2 * COIN}})};
    node.Mine({pay});
    const COutPoint locked{Txid{pay->GetHash()}, 1}, free{Txid{pay->GetHash()}, 0};

    const auto available = [&](bool skip_locked) {
        std::lock_guard<RecursiveMutex> lock(node.m_w->m_wallet_mutex);
        CoinFilterParams params;
        params.skip_locked = skip_locked;
        std::set<COutPoint> outs;
        for (const COutput& coin : AvailableCoins(*node.m_w, nullptr, std::nullopt, params).All()) outs.insert(coin.outpoint);
        return outs;
    };
    const auto listed = [&] {
        std::set<COutPoint> outs;
        const UniValue list{rpc.Call("t", listunspent()).result};
        for (const UniValue& e : list.getValues()) {
            outs.emplace(Txid::FromUint256(ParseHashV(e["txid"], "txid")), e["vout"].getInt<uint32_t>());
        }
        return outs;
    };
    EXPECT_EQ(available(true), (std::set<COutPoint>{free, locked}));
    ASSERT_EQ(rpc.Call("t", lockunspent(), {false, CoinsOutpointList({locked})}).code, 0);
    EXPECT_EQ(available(true), (std::set<COutPoint>{free}));
    EXPECT_EQ(available(false), (std::set<COutPoint>{free, locked})) << "the filter that lists locked coins too";
    EXPECT_EQ(listed(), (std::set<COutPoint>{free}));
    ASSERT_EQ(rpc.Call("t", lockunspent(), {true, CoinsOutpointList({locked})}).code, 0);
    EXPECT_EQ(available(true), (std::set<COutPoint>{free, locked}));
    EXPECT_EQ(listed(), (std::set<COutPoint>{free, locked}));
}

TEST(WalletRpcCoins, AMultisigScriptWhoseRecordIsRefusedIsAnErrorAndAHeldOneIsNot)
{
    TrackNode node;
    CoinsRpc rpc{node};
    auto legacy = node.MakeWallet("legacy", /*flags=*/0);
    rpc.Load(legacy);
    const auto keys_of = [](const std::vector<CKey>& keys) {
        UniValue list(UniValue::VType::Array);
        for (const CKey& k : keys) list.push_back(HexStr(k.GetPubKey()));
        return list;
    };
    const CKey k1{wallet_test::FixedKey(0x31)}, k2{wallet_test::FixedKey(0x32)}, k3{wallet_test::FixedKey(0x33)};

    // The multisig script and its witness program, both written; the same call again finds
    // them held, which is no error, and gives the same answer.
    const CoinsAnswer first{rpc.Call("legacy", addmultisigaddress(), {2, keys_of({k1, k2}), "m", "p2sh-segwit"})};
    ASSERT_EQ(first.code, 0) << first.message;
    const CoinsAnswer second{rpc.Call("legacy", addmultisigaddress(), {2, keys_of({k1, k2}), "m", "p2sh-segwit"})};
    ASSERT_EQ(second.code, 0) << second.message;
    EXPECT_EQ(first.result.write(), second.result.write());
    const CScript multisig{GetScriptForMultisig(2, {k1.GetPubKey(), k2.GetPubKey()})};
    const CScript program{GetScriptForDestination(WitnessV0ScriptHash(multisig))};
    EXPECT_EQ(first.result["redeemScript"].get_str(), HexStr(multisig));
    EXPECT_EQ(first.result["address"].get_str(), EncodeDestination(ScriptHash(program)));
    const auto stored = [&] { return wallet_test::SqlOnCopy(node.File("legacy"), "select hex(value) from main where hex(key) like '0763736372697074%';"); };
    EXPECT_NE(stored().find(ToUpper(HexStr(multisig))), std::string::npos) << stored();
    EXPECT_NE(stored().find(ToUpper(HexStr(program))), std::string::npos) << stored();

    // A new script whose record is refused fails the call; its address enters no address book,
    // and the wallet does not know the script it could not write.
    const CScript other{GetScriptForMultisig(2, {k1.GetPubKey(), k3.GetPubKey()})};
    const CScript other_program{GetScriptForDestination(WitnessV0ScriptHash(other))};
    const LegacyScriptPubKeyMan& spkm{*legacy->GetLegacyScriptPubKeyMan()};
    node.Faults("legacy").refused_writes = {"cscript"};
    const CoinsAnswer refused{rpc.Call("legacy", addmultisigaddress(), {2, keys_of({k1, k3}), "n", "bech32"})};
    EXPECT_EQ(refused.code, -4);
    EXPECT_EQ(refused.message, "Error importing script into the wallet: wallet " + legacy->GetDisplayName() + " could not write to its file (the write was refused)");
    EXPECT_EQ(rpc.Call("legacy", listlabels()).result.write(), R"(["m"])");
    EXPECT_EQ(stored().find(ToUpper(HexStr(other))), std::string::npos);
    EXPECT_FALSE(spkm.HaveCScript(CScriptID(other)));
    EXPECT_FALSE(spkm.HaveCScript(CScriptID(other_program)));

    // Once the records can be written the same call succeeds, and memory and file agree.
    node.Faults("legacy").refused_writes.clear();
    const CoinsAnswer retried{rpc.Call("legacy", addmultisigaddress(), {2, keys_of({k1, k3}), "n", "bech32"})};
    ASSERT_EQ(retried.code, 0) << retried.message;
    EXPECT_EQ(retried.result["address"].get_str(), EncodeDestination(WitnessV0ScriptHash(other)));
    EXPECT_EQ(rpc.Call("legacy", listlabels()).result.write(), R"(["m","n"])");
    EXPECT_NE(stored().find(ToUpper(HexStr(other))), std::string::npos) << stored();
    EXPECT_TRUE(spkm.HaveCScript(CScriptID(other)));
}

TEST(WalletRpcCoins, ListedCoinsCarryReuseMarksLabelsAndWitnessScripts)
{
    TrackNode node;
    CoinsRpc rpc{node};
    auto w = node.MakeWallet("reuse", WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_AVOID_REUSE);
    rpc.Load(w);
    const CScript reused_script{node.Receive(*w)};
    const CScript change{GetScriptForDestination(*w->GetNewChangeDestination(OutputType::BECH32))};
    // A script-hash descriptor over a key: P2WSH, and the same witness script behind P2SH.
    const CPubKey key{wallet_test::FixedKey(0x41).GetPubKey()};
    const CScript witness_script{GetScriptForRawPubKey(key)};
    {
        std::lock_guard<RecursiveMutex> lock(w->m_wallet_mutex);
        wallet_test::ImportDescriptor(*w, "wsh(pk(" + HexStr(key) + "))");
        wallet_test::ImportDescriptor(*w, "sh(wsh(pk(" + HexStr(key) + ")))");
    }
    const CScript wsh{GetScriptForDestination(WitnessV0ScriptHash(witness_script))};
    const CScript sh_wsh{GetScriptForDestination(ScriptHash(wsh))};

    const CTransactionRef first{node.Pay({{reused_script, COIN}})};
    const CTransactionRef second{node.Pay({{reused_script, 2 * COIN}, {change, 3 * COIN}, {wsh, 4 * COIN}, {sh_wsh, 5 * COIN}})};
    node.Mine({first, second});
    // Spending from the address makes the other coin at it reused.
    const CTransactionRef spend{node.SignedSpend(*w, {COutPoint{Txid{first->GetHash()}, 0}}, {{node.Receive(), COIN - 1000}})};
    node.Mine({spend});

    const UniValue list{rpc.Call("reuse", listunspent()).result};
    std::map<CScript, UniValue> by_script;
    for (const UniValue& e : list.getValues()) {
        const std::vector<unsigned char> bytes{ParseHex(e["scriptPubKey"].get_str())};
        by_script[CScript(bytes.begin(), bytes.end())] = e;
    }
    ASSERT_TRUE(by_script.count(reused_script) && by_script.count(change) && by_script.count(wsh) && by_script.count(sh_wsh)) << list.write();
    for (const auto& [script, e] : by_script) {
        EXPECT_TRUE(CoinsHas(e, "reused")) << "every entry of an avoid-reuse wallet";
        EXPECT_EQ(e["reused"].get_bool(), script == reused_script) << e.write();
    }
    EXPECT_EQ(by_script[reused_script]["label"].get_str(), "");
    EXPECT_FALSE(CoinsHas(by_script[change], "label")) << "change has no label";
    EXPECT_FALSE(CoinsHas(by_script[wsh], "redeemScript"));
    EXPECT_EQ(by_script[wsh]["witnessScript"].get_str(), HexStr(witness_script));
    EXPECT_EQ(by_script[sh_wsh]["redeemScript"].get_str(), HexStr(wsh));
    EXPECT_EQ(by_script[sh_wsh]["witnessScript"].get_str(), HexStr(witness_script));
    // Without the private key the wallet still knows how to spend it.
    EXPECT_TRUE(by_script[wsh]["solvable"].get_bool());
    EXPECT_EQ(by_script[wsh]["desc"].get_str().substr(0, 7), "wsh(pk(");
    EXPECT_EQ(by_script[wsh]["parent_descs"].size(), 1u);
}

TEST(WalletRpcCoins, CoinsOfOneScriptShareItsTextsAndOnlyThose)
{
    // Several coins at each of several scripts, interleaved, and one coin at each of others, of
    // the four address types from the ranged descriptors and from fixed ones (a taproot key with
    // a script leaf among them): each entry's address, label, descriptor and parents are those
    // of its own script, rendered afresh here, in the tree and in the written text alike.
    TrackNode node;
    CoinsRpc rpc{node};
    auto w = node.MakeWallet("shared");
    rpc.Load(w);
    std::vector<CScript> scripts, single;
    {
        std::lock_guard<RecursiveMutex> lock(w->m_wallet_mutex);
        scripts.push_back(GetScriptForDestination(*w->GetNewDestination(OutputType::BECH32, "first")));
        scripts.push_back(GetScriptForDestination(*w->GetNewDestination(OutputType::BECH32M, "second")));
        scripts.push_back(GetScriptForDestination(*w->GetNewDestination(OutputType::LEGACY, "")));
        scripts.push_back(GetScriptForDestination(*w->GetNewChangeDestination(OutputType::P2SH_SEGWIT)));
        for (const OutputType type : {OutputType::BECH32, OutputType::BECH32M, OutputType::LEGACY, OutputType::P2SH_SEGWIT}) {
            single.push_back(GetScriptForDestination(*w->GetNewDestination(type, "one")));
            single.push_back(GetScriptForDestination(*w->GetNewChangeDestination(type)));
        }
        const auto key = [](unsigned char byte) { return wallet_test::FixedKey(byte); };
        const auto xonly = [&](unsigned char byte) { return HexStr(XOnlyPubKey{key(byte).GetPubKey()}); };
        for (const std::string& text : {"wpkh(" + EncodeSecret(key(0x51)) + ")", "pkh(" + EncodeSecret(key(0x52)) + ")",
                                        "sh(wpkh(" + HexStr(key(0x53).GetPubKey()) + "))", "tr(" + xonly(0x54) + ")",
                                        "tr(" + xonly(0x55) + ",pk(" + xonly(0x56) + "))"}) {
            const auto fixed{wallet_test::ImportDescriptor(*w, text).GetScriptPubKeys()};
            ASSERT_EQ(fixed.size(), 1u) << text;
            // The key-only taproot pays several coins, the others one.
            (text.starts_with("tr(") && text.find(',') == std::string::npos ? scripts : single).push_back(*fixed.begin());
        }
    }
    std::vector<std::pair<CScript, CAmount>> pays;
    for (int round = 0; round < 3; ++round) {
        for (size_t i = 0; i < scripts.size(); ++i) pays.emplace_back(scripts[i], COIN + round * 10 + static_cast<CAmount>(i));
    }
    for (size_t i = 0; i < single.size(); ++i) pays.emplace_back(single[i], 2 * COIN + static_cast<CAmount>(i));
    node.Mine({node.Pay(pays)});

    const UniValue list{rpc.Call("shared", listunspent()).result};
    ASSERT_EQ(list.size(), pays.size()) << list.write();
    EXPECT_EQ(rpc.Call("shared", listunspent(), {}, /*write_only=*/true).result.write(), list.write());
    std::lock_guard<RecursiveMutex> lock(w->m_wallet_mutex);
    std::set<std::string> descriptor_kinds;
    for (const UniValue& e : list.getValues()) {
        const std::vector<unsigned char> bytes{ParseHex(e["scriptPubKey"].get_str())};
        const CScript script(bytes.begin(), bytes.end());
        CTxDestination dest;
        ASSERT_TRUE(ExtractDestination(script, dest));
        UniValue expected{UniValue::VType::Object};
        expected.pushKV("txid", e["txid"]);
        expected.pushKV("vout", e["vout"]);
        expected.pushKV("address", EncodeDestination(dest));
        if (const CAddressBookEntry* book{w->FindAddressBookEntry(dest)}; book && book->m_label) expected.pushKV("label", *book->m_label);
        if (CoinsHas(e, "redeemScript")) expected.pushKV("redeemScript", e["redeemScript"]);
        expected.pushKV("scriptPubKey", HexStr(script));
        expected.pushKV("amount", e["amount"]);
        expected.pushKV("confirmations", 1);
        expected.pushKV("spendable", w->IsMine(script) == ISMINE_SPENDABLE);
        expected.pushKV("solvable", true);
        const std::string desc{InferDescriptor(script, *w->GetSolvingProvider(script))->ToString()};
        descriptor_kinds.insert(desc.substr(0, desc.find('(')) + (desc.find(",pk(") != std::string::npos ? "+leaf" : ""));
        expected.pushKV("desc", desc);
        UniValue parents{UniValue::VType::Array};
        for (const WalletDescriptor& desc : w->GetWalletDescriptors(script)) parents.push_back(desc.descriptor->ToString());
        expected.pushKV("parent_descs", std::move(parents));
        expected.pushKV("safe", true);
        EXPECT_EQ(e.write(), expected.write());
    }
    EXPECT_EQ(descriptor_kinds, (std::set<std::string>{"wpkh", "tr", "tr+leaf", "pkh", "sh"}));
}

TEST(WalletRpcCoins, TheCoinWalkKeepsTheDescriptorItSizedEachSolvableScriptWith)
{
    // A listing's walk hands over each solvable script's descriptor text, that of a fresh
    // inference from the wallet's provider, but a native key hash's; an unsolvable script has
    // none, and a walk not asked for texts sizes the coins the same.
    TrackNode node;
    auto w = node.MakeWallet("walk");
    std::vector<std::pair<CScript, CAmount>> pays;
    {
        std::lock_guard<RecursiveMutex> lock(w->m_wallet_mutex);
        for (const OutputType type : {OutputType::BECH32, OutputType::BECH32M, OutputType::LEGACY, OutputType::P2SH_SEGWIT}) {
            pays.emplace_back(GetScriptForDestination(*w->GetNewDestination(type, "")), COIN);
            pays.emplace_back(pays.back());
        }
        // A script hash whose script only the output's payer knows.
        wallet_test::ImportDescriptor(*w, "addr(" + EncodeDestination(ScriptHash(CScript{} << OP_TRUE)) + ")");
    }
    pays.emplace_back(GetScriptForDestination(ScriptHash(CScript{} << OP_TRUE)), COIN);
    node.Mine({node.Pay(pays)});

    std::lock_guard<RecursiveMutex> lock(w->m_wallet_mutex);
    InferredDescriptorTexts texts;
    const CoinsResult with{AvailableCoinsListUnspent(*w, nullptr, {}, &texts)};
    const CoinsResult without{AvailableCoinsListUnspent(*w)};
    ASSERT_EQ(with.Size(), without.Size());
    ASSERT_EQ(with.coins.size(), without.coins.size());
    size_t solvable{0};
    for (const auto& [type, list] : with.coins) {
        const std::vector<COutput>& other{without.coins.at(type)};
        ASSERT_EQ(list.size(), other.size());
        for (size_t i = 0; i < list.size(); ++i) {
            EXPECT_EQ(list[i].outpoint, other[i].outpoint);
            EXPECT_EQ(list[i].input_bytes, other[i].input_bytes);
            const CScript& script{list[i].txout.scriptPubKey};
            std::string text;
            const bool kept{list[i].solvable && !(type == OutputType::BECH32 && script.size() == 22)};
            ASSERT_EQ(texts.Of(type, i, text), kept) << HexStr(script);
            if (!kept) continue;
            ++solvable;
            EXPECT_EQ(text, InferDescriptor(script, *w->GetSolvingProvider(script))->ToString());
        }
        std::string past;
        EXPECT_FALSE(texts.Of(type, list.size(), past));
    }
    EXPECT_EQ(solvable, 6u);
}

TEST(WalletRpcCoins, KeptDescriptorTextsComeBackAsTheyWere)
{
    // Packed hex runs of every length around the packing's limits, upper case (left as it is),
    // texts without a checksum (not kept), and coins of several types and texts interleaved.
    const std::string hex{"0123456789abcdef"};
    const auto digits = [&](size_t n) {
        std::string run;
        for (size_t i = 0; i < n; ++i) run += hex[(i * 7) % 16];
        return run;
    };
    std::vector<std::string> bodies{"wpkh(" + digits(66) + ")", "tr(" + digits(64) + ",pk(" + digits(64) + "))",
                                    "pkh([" + digits(8) + "/44h/1h/0h/0/7]" + digits(66) + ")", "raw(" + digits(7) + ")",
                                    "raw(" + digits(9) + ")", "raw(" + digits(509) + ")", "raw(" + digits(510) + ")",
                                    "raw(" + digits(511) + ")", "raw(" + digits(1200) + ")", "raw(ABCDEF0123456789)", digits(40), "x"};
    InferredDescriptorTexts texts;
    std::vector<std::pair<OutputType, std::string>> coins;
    for (size_t i = 0; i < bodies.size(); ++i) {
        const std::string text{bodies[i] + "#" + GetDescriptorChecksum(bodies[i])};
        const uint32_t number{texts.AddText(text)};
        ASSERT_NE(number, InferredDescriptorTexts::NONE) << text;
        for (const OutputType type : {OutputType::BECH32, i % 2 ? OutputType::LEGACY : OutputType::BECH32M}) {
            texts.AddCoin(type, number);
            coins.emplace_back(type, text);
        }
        texts.AddCoin(OutputType::BECH32, InferredDescriptorTexts::NONE);
        coins.emplace_back(OutputType::BECH32, "");
    }
    EXPECT_EQ(texts.AddText("wpkh(" + digits(66) + ")"), InferredDescriptorTexts::NONE);
    EXPECT_EQ(texts.AddText("#abcdefgh"), InferredDescriptorTexts::NONE);
    texts.Done();
    std::map<OutputType, size_t> positions;
    for (const auto& [type, expected] : coins) {
        std::string text;
        EXPECT_EQ(texts.Of(type, positions[type]++, text), !expected.empty());
        if (!expected.empty()) EXPECT_EQ(text, expected);
    }
}

TEST(WalletRpcCoins, TypeListsInTheHelpNameWhatTheCommandsTakeAndGive)
{
    // The names listed after `intro` up to the full stop, on one help line.
    const auto listed_after = [](const RPCHelpMan& command, const std::string& intro) {
        const std::string help{command.ToString()};
        const size_t at{help.find(intro)};
        EXPECT_NE(at, std::string::npos) << help;
        if (at == std::string::npos) return std::set<std::string>{};
        const size_t begin{at + intro.size()};
        std::set<std::string> names;
        for (std::string name : SplitString(help.substr(begin, help.find('.', begin) - begin), ',')) {
            name = TrimString(name);
            if (name.starts_with("and ")) name = name.substr(4);
            names.insert(name);
        }
        return names;
    };
    // The address types a caller can name.
    const std::set<std::string> address_types{"\"legacy\"", "\"p2sh-segwit\"", "\"bech32\"", "\"bech32m\""};
    EXPECT_EQ(listed_after(getnewaddress(), "Options are "), address_types);
    EXPECT_EQ(listed_after(getrawchangeaddress(), "Options are "), address_types);
    // Every script type getaddressinfo can report under "script", taproot and anchor included.
    EXPECT_EQ(listed_after(getaddressinfo(), "types: "),
              (std::set<std::string>{"nonstandard", "anchor", "pubkey", "pubkeyhash", "scripthash", "multisig", "nulldata",
                                     "witness_v0_scripthash", "witness_v0_keyhash", "witness_v1_taproot", "witness_unknown"}));
}

TEST(WalletRpcCoins, AListingWrittenAheadIsItsTreeWrittenToTheByte)
{
    // What the HTTP server gets (the entries written straight as text) against what the GUI's
    // console gets (the tree), over wallets whose entries take every optional member: labels
    // that need escapes, change, script-hash coins with their scripts, a bare key without an
    // address, reuse marks, several coins of one script, an unconfirmed coin in the pool with
    // its ancestry, an immature coinbase, a legacy wallet, and one long enough for the text's
    // room to be foretold from its first megabyte.
    TrackNode node;
    CoinsRpc rpc{node};
    auto varied = node.MakeWallet("varied", WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_AVOID_REUSE);
    auto legacy = node.MakeWallet("legacy", 0);
    auto many = node.MakeWallet("many");
    for (const auto& w : {varied, legacy, many}) rpc.Load(w);

    const CPubKey key{wallet_test::FixedKey(0x42).GetPubKey()};
    const CScript witness_script{GetScriptForRawPubKey(key)};
    const CScript wsh{GetScriptForDestination(WitnessV0ScriptHash(witness_script))};
    const CScript sh_wsh{GetScriptForDestination(ScriptHash(wsh))};
    std::vector<CScript> scripts;
    std::string shared_address;
    {
        std::lock_guard<RecursiveMutex> lock(varied->m_wallet_mutex);
        wallet_test::ImportDescriptor(*varied, "wsh(pk(" + HexStr(key) + "))");
        wallet_test::ImportDescriptor(*varied, "sh(wsh(pk(" + HexStr(key) + ")))");
        wallet_test::ImportDescriptor(*varied, "pk(" + HexStr(wallet_test::FixedKey(0x43).GetPubKey()) + ")");
        const auto labelled{varied->GetNewDestination(OutputType::BECH32, "quote \" back \\ line \n tab \t del \x7f \xc3\xa9")};
        shared_address = EncodeDestination(*labelled);
        scripts.push_back(GetScriptForDestination(*labelled));
        scripts.push_back(GetScriptForDestination(*varied->GetNewDestination(OutputType::LEGACY, "")));
        scripts.push_back(GetScriptForDestination(*varied->GetNewDestination(OutputType::BECH32M, "m")));
        scripts.push_back(GetScriptForDestination(*varied->GetNewChangeDestination(OutputType::P2SH_SEGWIT)));
    }
    scripts.push_back(wsh);
    scripts.push_back(sh_wsh);
    scripts.push_back(GetScriptForRawPubKey(wallet_test::FixedKey(0x43).GetPubKey()));
    std::vector<std::pair<CScript, CAmount>> pays;
    for (size_t i = 0; i < scripts.size(); ++i) pays.emplace_back(scripts[i], COIN / 10 * static_cast<CAmount>(i + 1));
    // Three coins of the labelled script, one of them spent below: the others become reused.
    pays.emplace_back(scripts[0], COIN / 10 * 7);
    pays.emplace_back(scripts[0], COIN / 10 * 8);
    const CScript legacy_script{node.Receive(*legacy)};
    pays.emplace_back(legacy_script, COIN / 10 * 9);
    pays.emplace_back(legacy_script, COIN / 10 * 10);
    const CTransactionRef paid{node.Pay(pays)};
    node.Mine({paid});
    node.Mine({node.SignedSpend(*varied, {COutPoint{Txid{paid->GetHash()}, 0}}, {{node.Receive(), COIN / 10 - 1000}})});
    test_chain::BlockOptions to_wallet;
    to_wallet.coinbase_script = node.Receive(*varied);
    node.Mine({}, to_wallet);
    ASSERT_TRUE(node.Broadcast(node.Pay({{scripts[1], COIN / 10 * 11}, {node.Receive(*legacy), COIN / 10 * 12}})));

    std::vector<std::pair<CScript, CAmount>> many_pays;
    {
        std::lock_guard<RecursiveMutex> lock(many->m_wallet_mutex);
        for (int i = 0; i < 2500; ++i) {
            const OutputType type{i % 3 == 0 ? OutputType::LEGACY : OutputType::BECH32};
            many_pays.emplace_back(GetScriptForDestination(*many->GetNewDestination(type, i % 2 ? "" : "l" + std::to_string(i))), 1000 + i);
        }
    }
    node.Mine({node.Pay(many_pays)});

    const auto options = [](const std::string& json) {
        UniValue v;
        EXPECT_TRUE(v.read(json)) << json;
        return v;
    };
    UniValue filter{UniValue::VType::Array};
    filter.push_back(shared_address);
    filter.push_back(EncodeDestination(WitnessV0ScriptHash(witness_script)));
    const std::vector<std::vector<UniValue>> queries{
        {},
        {0},
        {0, 1},
        {1, 0},
        {1, 9999999, filter},
        {0, 9999999, UniValue{UniValue::VType::Array}, false},
        {0, 9999999, UniValue{UniValue::VType::Array}, true, options(R"({"minimumAmount": 0.2, "maximumAmount": "0.55"})")},
        {0, 9999999, UniValue{UniValue::VType::Array}, true, options(R"({"maximumCount": 3})")},
        {0, 9999999, UniValue{UniValue::VType::Array}, true, options(R"({"minimumSumAmount": 0.6})")},
        {0, 9999999, UniValue{}, true, options(R"({"include_immature_coinbase": true})")},
    };
    for (const char* name : {"varied", "legacy", "many"}) {
        for (size_t q = 0; q < queries.size(); ++q) {
            const CoinsAnswer tree{rpc.Call(name, listunspent(), queries[q])};
            const CoinsAnswer written{rpc.Call(name, listunspent(), queries[q], /*write_only=*/true)};
            ASSERT_EQ(tree.code, 0) << name << " " << q << " " << tree.message;
            ASSERT_EQ(written.code, 0) << name << " " << q << " " << written.message;
            EXPECT_TRUE(written.result.isWritten()) << name << " " << q;
            EXPECT_EQ(written.result.write(), tree.result.write()) << name << " " << q;
            EXPECT_EQ(written.result.write(4), tree.result.write(4)) << name << " " << q;
            EXPECT_EQ(written.result.Parsed().size(), tree.result.size()) << name << " " << q;
        }
    }

    // The table reaches what it is for: every optional member, the pool, the filters.
    const std::string all{rpc.Call("varied", listunspent(), {0, 9999999, UniValue{}, true, options(R"({"include_immature_coinbase": true})")}).result.write()};
    for (const char* member : {R"("label":"quote \" back \\ line \n tab \t del )", "\"redeemScript\"", "\"witnessScript\"", "\"ancestorfees\"",
                               "\"reused\":true", "\"safe\":false"}) {
        EXPECT_NE(all.find(member), std::string::npos) << member << " in " << all;
    }
    EXPECT_EQ(rpc.Call("varied", listunspent(), queries[4]).result.size(), 3u);
    EXPECT_EQ(rpc.Call("legacy", listunspent()).result[0]["parent_descs"].write(), "[]");
    EXPECT_GT(rpc.Call("many", listunspent(), {}, /*write_only=*/true).result.write().size(), size_t{1} << 20);
}
