// Every wallet command that writes, run with its k-th write failing for every k (sampled in CI):
// the process lives, the call succeeds or refuses naming the wallet and the cause, memory
// reads as a reload shows it, what a returned call stored is there after a reload, and the
// node connects the next block.

#include <test/walletrpc/write_fault_sweep.h>
#include <test/walletrpc/power_cut_sweep.h>

#include <core_io.h>
#include <key.h>
#include <key_io.h>
#include <merkleblock.h>
#include <rpc/server.h>
#include <script/descriptor.h>
#include <streams.h>
#include <test/wallet/util/write_fault.h>
#include <txmempool.h>
#include <univalue/univalue.h>
#include <util/strencodings.h>
#include <util/string.h>
#include <wallet/rpc/wallet.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <limits>
#include <ostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

using wallet_test::FaultKind;
using wallet_test::WriteFault;
using walletrpc_test::ChildResult;
using walletrpc_test::JsonArgs;
using walletrpc_test::LineDiff;
using walletrpc_test::Loaded;
using walletrpc_test::NamesTheCause;
using walletrpc_test::NamesWallet;
using walletrpc_test::OutsideAddress;
using walletrpc_test::OutsideKey;
using walletrpc_test::RunInChild;
using walletrpc_test::SweepFixture;
using walletrpc_test::Snapshot;
using walletrpc_test::SweepNode;

namespace {

enum Backends { DESC = walletrpc_test::SWEEP_DESC, LEGACY = walletrpc_test::SWEEP_LEGACY, BOTH = DESC | LEGACY };
enum Sweeps { WRITE_FAULT = 1, POWER_CUT = 2 };

struct Ctx {
    SweepNode& node;
    //! The fixture's wallet the case loads: "desc" or "leg".
    std::string wallet;
    //! The wallet whose state is checked: the loaded one unless the operation makes another.
    std::string subject;
    //! Under the wallets directory, so that the files a command writes there count.
    fs::path scratch;
    //! What the preparation hands the call.
    UniValue data;

    UniValue Call(const std::string& method, UniValue params = UniValue{UniValue::VType::Array}) { return node.CallWallet(wallet, method, std::move(params)); }
};

struct Operation {
    std::string name;
    //! The wallet command it drives (the RPC table check reads it).
    std::string command;
    int backends;
    //! Before the fault is armed: nothing it writes counts.
    std::function<void(Ctx&)> prepare;
    //! The call; an RPC error is thrown as its error object.
    std::function<UniValue(Ctx&)> call;
    //! After a reload of a call that returned: what it stored is there.
    std::function<void(Ctx&, const UniValue&)> stored;
    //! The back-ends on which the call writes nothing (its dry run must count 0 there).
    int writes_nothing{0};
    //! Of a call that makes its subject: the subject is exactly the wallet it asked for.
    std::function<void(Ctx&)> made{};
    //! Of a call that makes its subject: the texts a load of a half-made one may be refused with.
    std::vector<std::string> refusals{};
    //! The call leaves its subject as it was or as the whole call leaves it.
    bool whole{false};
    //! The sweeps that run it in CI mode (both in full mode).
    int ci_sweeps{WRITE_FAULT | POWER_CUT};
    //! Only the power cut runs it: what it adds shows only there.
    bool cut_only{false};
};

using walletrpc_test::KnownFailure;

const std::vector<KnownFailure> KNOWN_FAILURES{};

const KnownFailure* Known(const std::string& operation, const std::string& backend, uint64_t k)
{
    return walletrpc_test::FindKnown(KNOWN_FAILURES, operation, backend, k);
}

void ExpectMine(Ctx& ctx, const std::string& address, const std::optional<std::string>& label = std::nullopt)
{
    const UniValue info{ctx.node.CallWallet(ctx.subject, "getaddressinfo", JsonArgs(address))};
    EXPECT_TRUE(info["ismine"].get_bool() || info["iswatchonly"].get_bool()) << address;
    if (label) EXPECT_EQ(info["labels"].write(), "[\"" + *label + "\"]") << address;
}
void ExpectTransaction(Ctx& ctx, const std::string& txid)
{
    EXPECT_EQ(ctx.node.Error("gettransaction", JsonArgs(txid), walletrpc_test::WalletUri(ctx.subject)).write(), "null") << txid;
}

//! A returned address is not handed out again after the reload: the next one of the same
//! method differs.
void ExpectNotHandedOutAgain(Ctx& ctx, const std::string& method, const std::string& returned)
{
    const std::string next{ctx.node.CallWallet(ctx.subject, method).get_str()};
    EXPECT_NE(next, returned) << "the address " << method << " returned is handed out again after the reload";
}

//! The keys of each receiving label and the balances: what a dump carries. A label is told by
//! its address's key (its script for a key-less one): the import labels a key's P2PKH address,
//! whatever type of address the wallet had labelled.
std::string DumpedPart(SweepNode& node, const std::string& name)
{
    std::string out{node.CallWallet(name, "getbalances")["mine"].write() + "\n"};
    const UniValue labels{node.CallWallet(name, "listlabels", JsonArgs("receive"))};
    for (size_t i = 0; i < labels.size(); ++i) {
        const UniValue addresses{node.CallWallet(name, "getaddressesbylabel", JsonArgs(labels[i].get_str()))};
        std::vector<std::string> keys;
        for (const std::string& address : addresses.getKeys()) {
            const UniValue info{node.CallWallet(name, "getaddressinfo", JsonArgs(address))};
            keys.push_back(info["pubkey"].isStr() ? "key " + info["pubkey"].get_str() : "address " + address);
        }
        std::sort(keys.begin(), keys.end());
        for (const std::string& key : keys) out += labels[i].get_str() + " " + key + "\n";
    }
    return out;
}

//! A dump imported into a fresh blank wallet gives its keys, labels and coins.
void ExpectDumpImportsAs(Ctx& ctx, const fs::path& dump)
{
    ctx.node.Call("createwallet", JsonArgs("check", false, true, UniValue{}, false, false));
    const UniValue imported{ctx.node.Error("importwallet", JsonArgs(fs::PathToString(dump)), walletrpc_test::WalletUri("check"))};
    ASSERT_TRUE(imported.isNull()) << "the dump does not import: " << imported.write();
    const std::string original{DumpedPart(ctx.node, ctx.subject)};
    // The import gives the empty label to a key the dump writes with no flag that clears it
    // (the HD seed's "hdseed=1"): such a key is no difference.
    std::string copy;
    for (const std::string& line : SplitString(DumpedPart(ctx.node, "check"), '\n')) {
        if (line.empty() || (line.starts_with(" key ") && original.find("\n" + line + "\n") == std::string::npos)) continue;
        copy += line + "\n";
    }
    EXPECT_TRUE(original == copy) << "the wallet (-) differs from its dump imported (+):\n" << LineDiff(original, copy);
}

//! Writes one record into an unloaded wallet's file, outside any fault.
void WriteIntoFile(const fs::path& wallet_path, const std::function<bool(wallet::WalletBatch&)>& write)
{
    wallet::DatabaseOptions options;
    options.must_exist = true;
    wallet::DatabaseStatus status;
    bilingual_str error;
    std::unique_ptr<wallet::WalletDatabase> db{wallet::MakeDatabase(wallet_path, options, status, error)};
    ASSERT_TRUE(db) << error.original;
    {
        wallet::WalletBatch batch{*db};
        EXPECT_TRUE(write(batch));
    }
    db->Close();
}

//! Two of the wallet's coins locked in its file: what an unlock has to erase.
void LockTwoCoins(Ctx& ctx)
{
    const UniValue coins{ctx.Call("listunspent")};
    ASSERT_GE(coins.size(), 2u);
    UniValue outs{UniValue::VType::Array};
    for (size_t i = 0; i < 2; ++i) {
        UniValue out{UniValue::VType::Object};
        out.pushKV("txid", coins[i]["txid"]);
        out.pushKV("vout", coins[i]["vout"]);
        outs.push_back(out);
    }
    ctx.Call("lockunspent", JsonArgs(false, outs, true));
    ctx.data = outs;
}

//! A send the pool holds, replaceable.
void PrepareSend(Ctx& ctx)
{
    ctx.data = ctx.Call("sendtoaddress", JsonArgs(OutsideAddress(0x21), 1));
}

//! The fixture's funding transaction of the wallets, and its proof in its block.
std::pair<std::string, std::string> FundingAndProof(Ctx& ctx)
{
    const auto blocks{ctx.node.m_chain_builder.ChainTo(ctx.node.m_chain_builder.TipHash())};
    const CBlock& block{*blocks.at(service_test::MATURE_HEIGHT)};
    const CTransactionRef& tx{block.vtx.at(1)};
    DataStream proof;
    proof << CMerkleBlock{block, std::set<Txid>{tx->GetHash()}};
    return {EncodeHexTx(*tx), HexStr(proof)};
}

std::string OutsideDescriptor(unsigned char byte)
{
    const std::string desc{"wpkh(" + EncodeSecret(OutsideKey(byte)) + ")"};
    return desc + "#" + GetDescriptorChecksum(desc);
}

//! An HD key no wallet of the fixture holds.
CExtKey OutsideHDKey(unsigned char byte)
{
    CExtKey key;
    const std::vector<std::byte> seed(32, std::byte{byte});
    key.SetSeed(seed);
    return key;
}

//! The texts a load of a wallet whose creation was cut short answers: its records are not a
//! whole wallet, or its file is empty, each with its way out; that no data is there in a known
//! format only where the cut left the folder without a data file. A file in no format, as
//! another program's is, is never what a cut creation leaves.
const std::vector<std::string> UNFINISHED{"its creation did not finish", "is empty: a creation cut short before its first write",
                                          walletrpc_test::WITHOUT_DATA_FILE + "Data is not in recognized format"};

//! A createwallet row: the wallet `wallet` ("fresh") of the case's back-end as asked.
Operation CreateRow(const std::string& name, bool blank, bool private_keys, const std::string& passphrase, int ci_sweeps, int backends = BOTH,
                    const std::string& wallet = "fresh")
{
    const auto asked{[=](const Ctx& c) { return walletrpc_test::AskedWallet{c.wallet == "desc", blank, private_keys, !passphrase.empty()}; }};
    return {name, "createwallet", backends, [=](Ctx& c) { c.subject = wallet; },
            [=](Ctx& c) {
                return c.node.Call("createwallet", JsonArgs(wallet, !private_keys, blank, passphrase.empty() ? UniValue{} : UniValue{passphrase}, false, c.wallet == "desc"));
            },
            [=](Ctx& c, const UniValue&) {
                walletrpc_test::ExpectAskedKind(c.node, c.subject, asked(c));
                if (!passphrase.empty()) {
                    EXPECT_EQ(c.node.Error("walletpassphrase", JsonArgs(passphrase, 60), walletrpc_test::WalletUri(c.subject)).write(), "null");
                }
            },
            0, [=](Ctx& c) { walletrpc_test::ExpectAskedKind(c.node, c.subject, asked(c)); }, UNFINISHED, false, ci_sweeps};
}

//! Top-ups of ten positions a descriptor and ten keys a legacy wallet a transaction: a refill
//! of 25 positions (15 keys of each chain) past the pool spans three slices or more.
void SmallSlices(Ctx&)
{
    wallet::g_top_up_slice = 10;
    wallet::g_legacy_top_up_slice = 10;
}
int SlicedRefill(Ctx& c)
{
    const std::shared_ptr<wallet::CWallet> w{c.node.GetWallet(c.wallet)};
    const walletrpc_test::KeyPositions positions{walletrpc_test::Positions(*w)};
    int ahead{0};
    for (const auto& [id, range] : positions.descriptors) ahead = std::max(ahead, range.first - range.second);
    if (const wallet::LegacyDataSPKM* legacy{w->GetLegacyDataSPKM()}) {
        std::lock_guard<RecursiveMutex> lock(legacy->cs_KeyMaps);
        ahead = std::max(ahead, int(legacy->setExternalKeyPool.size()));
    }
    return ahead + (c.wallet == "desc" ? 25 : 15);
}

//! The address at a position of a descriptor.
std::string AddressAt(const std::string& descriptor, int position)
{
    FlatSigningProvider keys, out;
    std::string error;
    const auto parsed{Parse(descriptor, keys, error, /*require_checksum=*/false)};
    EXPECT_TRUE(parsed) << error;
    std::vector<CScript> scripts;
    if (!parsed || !parsed->Expand(position, keys, scripts, out) || scripts.empty()) return "";
    CTxDestination dest;
    EXPECT_TRUE(ExtractDestination(scripts.at(0), dest));
    return EncodeDestination(dest);
}

//! The wallet pays the address, and a block holding the payment is connected.
void PayInABlock(Ctx& c, const std::string& address)
{
    const std::string txid{c.Call("sendtoaddress", JsonArgs(address, 1)).get_str()};
    std::vector<CTransactionRef> txs;
    for (const auto& entry : c.node.Pool().infoAll()) txs.push_back(entry.tx);
    test_chain::BlockOptions opts;
    opts.time = static_cast<uint32_t>(std::max<int64_t>(GetTime(), c.node.Tip()->GetBlockTime() + 1));
    EXPECT_TRUE(c.node.Submit(c.node.m_chain_builder.Mine(txs, opts))) << txid;
    c.node.SyncEvents();
    c.node.GetWallet(c.wallet)->BlockUntilSyncedToCurrentChain();
}

//! A ranged descriptor no wallet holds, paid at positions 9 and 15 in two blocks: imported with
//! ten positions, its rescan finds the first payment, and the scan's group tops it up past its
//! end, where the second lies.
std::string ScannedDescriptor()
{
    const std::string desc{"wpkh(" + EncodeExtKey(OutsideHDKey(0x4b)) + "/0/*)"};
    return desc + "#" + GetDescriptorChecksum(desc);
}

//! A backup of the fixture's wallet restored as "a/b/w": two new folders made by the preparation.
void RestoreTwoDown(Ctx& c)
{
    c.Call("backupwallet", JsonArgs(fs::PathToString(c.scratch / "source.dat")));
    c.node.Call("restorewallet", JsonArgs("a/b/w", fs::PathToString(c.scratch / "source.dat")));
    c.subject = "a/b/w";
}

//! A batch import's first entry: its refusal thrown as the call's.
UniValue FirstImport(const UniValue& result)
{
    if (!result[0]["success"].get_bool()) throw result[0]["error"];
    return result;
}

const std::vector<Operation>& Operations()
{
    static const std::vector<Operation> operations{
        {"getnewaddress", "getnewaddress", BOTH, {}, [](Ctx& c) { return c.Call("getnewaddress", JsonArgs("swept")); },
         [](Ctx& c, const UniValue& r) {
             ExpectMine(c, r.get_str(), "swept");
             ExpectNotHandedOutAgain(c, "getnewaddress", r.get_str());
         }},
        {"getrawchangeaddress", "getrawchangeaddress", BOTH, {}, [](Ctx& c) { return c.Call("getrawchangeaddress"); },
         [](Ctx& c, const UniValue& r) {
             ExpectMine(c, r.get_str());
             ExpectNotHandedOutAgain(c, "getrawchangeaddress", r.get_str());
         }},
        {"setlabel", "setlabel", BOTH, [](Ctx& c) { c.data = c.Call("getaddressesbylabel", JsonArgs(SweepFixture::LABEL)).getKeys().at(0); },
         [](Ctx& c) { return c.Call("setlabel", JsonArgs(c.data.get_str(), "renamed")); },
         [](Ctx& c, const UniValue&) { ExpectMine(c, c.data.get_str(), "renamed"); }},
        {"keypoolrefill", "keypoolrefill", BOTH, {}, [](Ctx& c) { return c.Call("keypoolrefill", JsonArgs(40)); }, {}},
        // Enough keys for Berkeley DB to begin new log files and write pages out of its cache
        // meanwhile: a power cut may find such a page on the device and not the log's name.
        {"keypoolrefill past a log file", "keypoolrefill", LEGACY, {}, [](Ctx& c) { return c.Call("keypoolrefill", JsonArgs(1000)); }, {}, 0, {}, {}, false, WRITE_FAULT | POWER_CUT, true},
        {"newkeypool", "newkeypool", LEGACY, {}, [](Ctx& c) { return c.Call("newkeypool"); }, {}},
        {"sendtoaddress", "sendtoaddress", BOTH, {}, [](Ctx& c) { return c.Call("sendtoaddress", JsonArgs(OutsideAddress(0x31), 1)); },
         [](Ctx& c, const UniValue& r) { ExpectTransaction(c, r.get_str()); }},
        {"sendmany", "sendmany", BOTH, {},
         [](Ctx& c) {
             UniValue amounts{UniValue::VType::Object};
             amounts.pushKV(OutsideAddress(0x32), 1);
             amounts.pushKV(OutsideAddress(0x33), 2);
             return c.Call("sendmany", JsonArgs("", amounts));
         },
         [](Ctx& c, const UniValue& r) { ExpectTransaction(c, r.get_str()); }},
        {"send", "send", BOTH, {},
         [](Ctx& c) {
             UniValue output{UniValue::VType::Object};
             output.pushKV(OutsideAddress(0x34), 1);
             return c.Call("send", JsonArgs(JsonArgs(output)));
         },
         [](Ctx& c, const UniValue& r) { ExpectTransaction(c, r["txid"].get_str()); }},
        {"sendall", "sendall", BOTH, {}, [](Ctx& c) { return c.Call("sendall", JsonArgs(JsonArgs(OutsideAddress(0x35)))); },
         [](Ctx& c, const UniValue& r) { ExpectTransaction(c, r["txid"].get_str()); }},
        {"walletcreatefundedpsvt", "walletcreatefundedpsvt", BOTH, {},
         [](Ctx& c) {
             UniValue output{UniValue::VType::Object};
             output.pushKV(OutsideAddress(0x36), 1);
             return c.Call("walletcreatefundedpsvt", JsonArgs(UniValue{UniValue::VType::Array}, JsonArgs(output)));
         },
         {}},
        {"fundrawtransaction", "fundrawtransaction", BOTH, {},
         [](Ctx& c) {
             CMutableTransaction tx;
             tx.vout.emplace_back(COIN, GetScriptForDestination(DecodeDestination(OutsideAddress(0x37))));
             return c.Call("fundrawtransaction", JsonArgs(EncodeHexTx(CTransaction{tx})));
         },
         {}},
        {"bumpfee", "bumpfee", BOTH, PrepareSend, [](Ctx& c) { return c.Call("bumpfee", JsonArgs(c.data.get_str())); },
         [](Ctx& c, const UniValue& r) { ExpectTransaction(c, r["txid"].get_str()); }},
        // A PSVT of the replacement is made, not stored: nothing to write.
        {"psvtbumpfee", "psvtbumpfee", BOTH, PrepareSend, [](Ctx& c) { return c.Call("psvtbumpfee", JsonArgs(c.data.get_str())); }, {}, BOTH},
        {"abandontransaction", "abandontransaction", BOTH,
         [](Ctx& c) {
             PrepareSend(c);
             uint256 txid;
             txid.SetHexDeprecated(c.data.get_str());
             walletrpc_test::TakeOutOfPool(c.node, txid);
         },
         [](Ctx& c) { return c.Call("abandontransaction", JsonArgs(c.data.get_str())); }, {}},
        {"lockunspent persistent", "lockunspent", BOTH,
         [](Ctx& c) {
             const UniValue coin{c.Call("listunspent")[0]};
             UniValue out{UniValue::VType::Object};
             out.pushKV("txid", coin["txid"]);
             out.pushKV("vout", coin["vout"]);
             c.data = JsonArgs(out);
         },
         [](Ctx& c) { return c.Call("lockunspent", JsonArgs(false, c.data, true)); },
         [](Ctx& c, const UniValue&) { EXPECT_EQ(c.node.CallWallet(c.subject, "listlockunspent").size(), 1u); }},
        {"lockunspent unlock one", "lockunspent", BOTH, LockTwoCoins, [](Ctx& c) { return c.Call("lockunspent", JsonArgs(true, JsonArgs(c.data[0]))); },
         [](Ctx& c, const UniValue&) {
             const UniValue locked{c.node.CallWallet(c.subject, "listlockunspent")};
             ASSERT_EQ(locked.size(), 1u) << locked.write();
             EXPECT_EQ(locked[0].write(), c.data[1].write());
         }},
        {"lockunspent unlock all", "lockunspent", BOTH, LockTwoCoins, [](Ctx& c) { return c.Call("lockunspent", JsonArgs(true)); },
         [](Ctx& c, const UniValue&) { EXPECT_EQ(c.node.CallWallet(c.subject, "listlockunspent").size(), 0u); }},
        {"encryptwallet", "encryptwallet", BOTH, {}, [](Ctx& c) { return c.Call("encryptwallet", JsonArgs("pw")); },
         [](Ctx& c, const UniValue&) { EXPECT_EQ(c.node.Error("walletpassphrase", JsonArgs("pw", 60), walletrpc_test::WalletUri(c.subject)).write(), "null"); }},
        {"walletpassphrase", "walletpassphrase", BOTH,
         [](Ctx& c) {
             c.Call("encryptwallet", JsonArgs("pw"));
             // Addresses taken while locked leave the pool short: the unlock tops it up.
             for (int i = 0; i < 3; ++i) c.Call("getnewaddress");
         },
         [](Ctx& c) { return c.Call("walletpassphrase", JsonArgs("pw", 600)); }, {}},
        {"walletpassphrasechange", "walletpassphrasechange", BOTH, [](Ctx& c) { c.Call("encryptwallet", JsonArgs("pw")); },
         [](Ctx& c) { return c.Call("walletpassphrasechange", JsonArgs("pw", "pw2")); },
         [](Ctx& c, const UniValue&) { EXPECT_EQ(c.node.Error("walletpassphrase", JsonArgs("pw2", 60), walletrpc_test::WalletUri(c.subject)).write(), "null"); }},
        {"importprivkey", "importprivkey", LEGACY, {}, [](Ctx& c) { return c.Call("importprivkey", JsonArgs(EncodeSecret(OutsideKey(0x41)), "imported", false)); },
         [](Ctx& c, const UniValue&) { ExpectMine(c, OutsideAddress(0x41), "imported"); }},
        {"importprivkey rescan", "importprivkey", LEGACY, {}, [](Ctx& c) { return c.Call("importprivkey", JsonArgs(EncodeSecret(OutsideKey(0x42)), "imported", true)); },
         [](Ctx& c, const UniValue&) { ExpectMine(c, OutsideAddress(0x42), "imported"); }},
        {"importaddress", "importaddress", LEGACY, {}, [](Ctx& c) { return c.Call("importaddress", JsonArgs(OutsideAddress(0x43), "watched", false)); },
         [](Ctx& c, const UniValue&) { ExpectMine(c, OutsideAddress(0x43), "watched"); }},
        {"importpubkey rescan", "importpubkey", LEGACY, {}, [](Ctx& c) { return c.Call("importpubkey", JsonArgs(HexStr(OutsideKey(0x44).GetPubKey()), "watched", true)); },
         [](Ctx& c, const UniValue&) { ExpectMine(c, OutsideAddress(0x44), "watched"); }},
        {"importmulti", "importmulti", LEGACY, {},
         [](Ctx& c) {
             UniValue request{UniValue::VType::Object};
             UniValue script{UniValue::VType::Object};
             script.pushKV("address", OutsideAddress(0x45));
             request.pushKV("scriptPubKey", script);
             request.pushKV("timestamp", "now");
             request.pushKV("watchonly", true);
             return FirstImport(c.Call("importmulti", JsonArgs(JsonArgs(request))));
         },
         [](Ctx& c, const UniValue&) { ExpectMine(c, OutsideAddress(0x45)); }},
        {"importdescriptors", "importdescriptors", DESC, {},
         [](Ctx& c) {
             UniValue request{UniValue::VType::Object};
             request.pushKV("desc", OutsideDescriptor(0x46));
             request.pushKV("timestamp", "now");
             request.pushKV("label", "described");
             return FirstImport(c.Call("importdescriptors", JsonArgs(JsonArgs(request))));
         },
         [](Ctx& c, const UniValue&) { ExpectMine(c, OutsideAddress(0x46), "described"); }},
        {"importdescriptors rescan", "importdescriptors", DESC, {},
         [](Ctx& c) {
             UniValue request{UniValue::VType::Object};
             request.pushKV("desc", OutsideDescriptor(0x47));
             request.pushKV("timestamp", 0);
             return FirstImport(c.Call("importdescriptors", JsonArgs(JsonArgs(request))));
         },
         [](Ctx& c, const UniValue&) { ExpectMine(c, OutsideAddress(0x47)); }},
        {"createwalletdescriptor", "createwalletdescriptor", DESC,
         [](Ctx& c) {
             // The fixture's own HD key has every type: the new descriptors come from another the
             // wallet holds the private key of.
             UniValue request{UniValue::VType::Object};
             const std::string desc{"pkh(" + EncodeExtKey(OutsideHDKey(0x49)) + "/0/*)"};
             request.pushKV("desc", desc + "#" + GetDescriptorChecksum(desc));
             request.pushKV("timestamp", "now");
             FirstImport(c.Call("importdescriptors", JsonArgs(JsonArgs(request))));
         },
         [](Ctx& c) {
             UniValue options{UniValue::VType::Object};
             options.pushKV("hdkey", EncodeExtPubKey(OutsideHDKey(0x49).Neuter()));
             return c.Call("createwalletdescriptor", JsonArgs("bech32", options));
         },
         [](Ctx& c, const UniValue& r) {
             std::set<std::string> listed;
             const UniValue listing{c.node.CallWallet(c.subject, "listdescriptors")["descriptors"]};
             for (size_t i = 0; i < listing.size(); ++i) listed.insert(listing[i]["desc"].get_str());
             ASSERT_EQ(r["descs"].size(), 2u) << r.write();
             for (size_t i = 0; i < r["descs"].size(); ++i) EXPECT_TRUE(listed.count(r["descs"][i].get_str())) << r["descs"][i].get_str();
         }},
        {"addmultisigaddress", "addmultisigaddress", LEGACY, {},
         [](Ctx& c) { return c.Call("addmultisigaddress", JsonArgs(1, JsonArgs(HexStr(OutsideKey(0x48).GetPubKey())), "multi")); },
         [](Ctx& c, const UniValue& r) {
             // Its one key is another's: the stored script makes the address solvable, not the wallet's own.
             const UniValue info{c.node.CallWallet(c.subject, "getaddressinfo", JsonArgs(r["address"].get_str()))};
             EXPECT_TRUE(info["solvable"].get_bool()) << info.write();
             EXPECT_EQ(info["labels"].write(), "[\"multi\"]") << info.write();
         }},
        {"dumpwallet", "dumpwallet", LEGACY, {}, [](Ctx& c) { return c.Call("dumpwallet", JsonArgs(fs::PathToString(c.scratch / "dump.txt"))); },
         [](Ctx& c, const UniValue&) { ExpectDumpImportsAs(c, c.scratch / "dump.txt"); }},
        {"importwallet", "importwallet", LEGACY,
         [](Ctx& c) {
             // Another wallet's keys, so that the import has something to store.
             c.node.Call("createwallet", JsonArgs("donor", false, false, UniValue{}, false, false));
             c.node.CallWallet("donor", "getnewaddress", JsonArgs("donated"));
             c.node.CallWallet("donor", "dumpwallet", JsonArgs(fs::PathToString(c.scratch / "donor.txt")));
             c.node.Call("unloadwallet", JsonArgs("donor"));
         },
         [](Ctx& c) { return c.Call("importwallet", JsonArgs(fs::PathToString(c.scratch / "donor.txt"))); },
         [](Ctx& c, const UniValue&) { EXPECT_EQ(c.node.CallWallet(c.subject, "getaddressesbylabel", JsonArgs("donated")).size(), 1u); }},
        {"importprunedfunds", "importprunedfunds", BOTH,
         [](Ctx& c) {
             const auto [raw, proof] = FundingAndProof(c);
             CMutableTransaction tx;
             EXPECT_TRUE(DecodeHexTx(tx, raw));
             c.Call("removeprunedfunds", JsonArgs(CTransaction{tx}.GetHash().GetHex()));
             c.data = JsonArgs(raw, proof);
         },
         [](Ctx& c) { return c.Call("importprunedfunds", c.data); }, {}},
        {"removeprunedfunds", "removeprunedfunds", BOTH,
         [](Ctx& c) {
             CMutableTransaction tx;
             EXPECT_TRUE(DecodeHexTx(tx, FundingAndProof(c).first));
             c.data = CTransaction{tx}.GetHash().GetHex();
         },
         [](Ctx& c) { return c.Call("removeprunedfunds", JsonArgs(c.data.get_str())); }, {}},
        {"rescanblockchain", "rescanblockchain", BOTH, {}, [](Ctx& c) { return c.Call("rescanblockchain", JsonArgs(service_test::MATURE_HEIGHT)); }, {}},
        {"backupwallet", "backupwallet", BOTH, {}, [](Ctx& c) { return c.Call("backupwallet", JsonArgs(fs::PathToString(c.scratch / "backup.dat"))); },
         [](Ctx& c, const UniValue&) { walletrpc_test::ExpectRestoresAs(c.node, c.subject, c.scratch / "backup.dat"); }},
        {"restorewallet", "restorewallet", BOTH,
         [](Ctx& c) {
             c.Call("backupwallet", JsonArgs(fs::PathToString(c.scratch / "source.dat")));
             c.subject = "restored";
         },
         [](Ctx& c) { return c.node.Call("restorewallet", JsonArgs("restored", fs::PathToString(c.scratch / "source.dat"))); }, {}, 0,
         // The wallet the backup holds: the one it was taken of.
         [](Ctx& c) {
             if (!Loaded(c.node, c.wallet)) c.node.Call("loadwallet", JsonArgs(c.wallet));
             EXPECT_EQ(walletrpc_test::KindOf(c.node, c.subject), walletrpc_test::KindOf(c.node, c.wallet));
             const std::string original{walletrpc_test::cut_detail::WithoutBalances(walletrpc_test::ShownAs(c.node, c.wallet))};
             const std::string restored{walletrpc_test::cut_detail::WithoutBalances(walletrpc_test::ShownAs(c.node, c.subject))};
             EXPECT_TRUE(original == restored) << "the restored wallet (+) is not the backup's (-):\n" << LineDiff(original, restored);
         },
         // A copy cut before its first sync holds nothing.
         {"Data is not in recognized format"}},
        {"migratewallet", "migratewallet", LEGACY, {}, [](Ctx& c) { return c.node.Call("migratewallet", JsonArgs(c.wallet)); },
         [](Ctx& c, const UniValue&) { EXPECT_TRUE(c.node.CallWallet(c.subject, "getwalletinfo")["descriptors"].get_bool()); }, 0, {}, {}, /*whole=*/true},
        {"unloadwallet", "unloadwallet", BOTH, {}, [](Ctx& c) { return c.node.Call("unloadwallet", JsonArgs(c.wallet)); }, {}},
        // A descriptor wallet at the tip loads without a write (the chain table's catch-up writes).
        {"loadwallet", "loadwallet", BOTH, [](Ctx& c) { c.node.Call("unloadwallet", JsonArgs(c.wallet)); },
         [](Ctx& c) { return c.node.Call("loadwallet", JsonArgs(c.wallet)); }, {}, DESC},
        CreateRow("createwallet", false, true, "", WRITE_FAULT | POWER_CUT),
        // The other kinds of creation: their write faults are those of the plain one's steps,
        // left to the full mode; CI cuts their power.
        CreateRow("createwallet blank", true, true, "", POWER_CUT),
        CreateRow("createwallet without private keys", false, false, "", POWER_CUT),
        CreateRow("createwallet with a passphrase", false, true, "pw", POWER_CUT, DESC),
        // A legacy one is the legacy creation and the legacy encryption, each cut in CI by its
        // own row; its many commits cost more than those two together.
        CreateRow("createwallet with a passphrase", false, true, "pw", 0, LEGACY),
        {"sethdseed", "sethdseed", LEGACY, {}, [](Ctx& c) { return c.Call("sethdseed"); }, {}},
        // A top-up of three slices (SLICED_ROWS): a refusal at a later slice's commit leaves
        // memory as the file holds it.
        {"keypoolrefill of three slices", "keypoolrefill", BOTH, SmallSlices, [](Ctx& c) { return c.Call("keypoolrefill", JsonArgs(SlicedRefill(c))); }, {}, 0, {}, {},
         false, WRITE_FAULT},
        {"importdescriptors rescan past its range", "importdescriptors", DESC,
         [](Ctx& c) {
             PayInABlock(c, AddressAt(ScannedDescriptor(), 9));
             PayInABlock(c, AddressAt(ScannedDescriptor(), 15));
         },
         [](Ctx& c) {
             UniValue request{UniValue::VType::Object};
             request.pushKV("desc", ScannedDescriptor());
             request.pushKV("timestamp", 0);
             request.pushKV("range", JsonArgs(0, 9));
             return FirstImport(c.Call("importdescriptors", JsonArgs(JsonArgs(request))));
         },
         [](Ctx& c, const UniValue&) {
             ExpectMine(c, AddressAt(ScannedDescriptor(), 15));
             EXPECT_EQ(c.node.CallWallet(c.subject, "getreceivedbyaddress", JsonArgs(AddressAt(ScannedDescriptor(), 15))).write(), "1.00000000");
         }},
        // Two new folders above the wallet: a refusal removes no folder it did not make.
        CreateRow("createwallet two folders down", false, true, "", WRITE_FAULT | POWER_CUT, BOTH, "a/b/w"),
        {"restorewallet two folders down", "restorewallet", BOTH,
         [](Ctx& c) {
             c.Call("backupwallet", JsonArgs(fs::PathToString(c.scratch / "source.dat")));
             c.subject = "a/b/w";
         },
         [](Ctx& c) { return c.node.Call("restorewallet", JsonArgs("a/b/w", fs::PathToString(c.scratch / "source.dat"))); }, {}, 0,
         [](Ctx& c) {
             if (!Loaded(c.node, c.wallet)) c.node.Call("loadwallet", JsonArgs(c.wallet));
             EXPECT_EQ(walletrpc_test::KindOf(c.node, c.subject), walletrpc_test::KindOf(c.node, c.wallet));
         },
         {"Data is not in recognized format"}},
        {"migratewallet two folders down", "migratewallet", LEGACY, RestoreTwoDown, [](Ctx& c) { return c.node.Call("migratewallet", JsonArgs(c.subject)); },
         [](Ctx& c, const UniValue&) { EXPECT_TRUE(c.node.CallWallet(c.subject, "getwalletinfo")["descriptors"].get_bool()); }, 0, {}, {}, /*whole=*/true},
        // A legacy wallet of an older version (the chain split, before the pre-split pool) is
        // upgraded; a descriptor wallet has nothing to upgrade.
        {"upgradewallet", "upgradewallet", BOTH,
         [](Ctx& c) {
             if (c.wallet != "leg") return;
             c.node.Call("unloadwallet", JsonArgs(c.wallet));
             WriteIntoFile(c.node.WalletDir() / c.wallet, [](wallet::WalletBatch& batch) { return batch.WriteMinVersion(wallet::FEATURE_HD_SPLIT); });
             c.node.Call("loadwallet", JsonArgs(c.wallet));
         },
         [](Ctx& c) {
             // A refusal comes back in the answer's "error": thrown as the call's.
             const UniValue answer{c.Call("upgradewallet")};
             if (!answer.find_value("error").isNull()) {
                 UniValue refusal{UniValue::VType::Object};
                 refusal.pushKV("message", answer["error"]);
                 throw refusal;
             }
             return answer;
         },
         [](Ctx& c, const UniValue&) {
             if (c.wallet == "leg") {
                 EXPECT_EQ(c.node.CallWallet(c.subject, "getwalletinfo")["walletversion"].getInt<int>(), wallet::FEATURE_LATEST);
             }
         },
         DESC},
        {"setwalletflag", "setwalletflag", BOTH, {}, [](Ctx& c) { return c.Call("setwalletflag", JsonArgs("avoid_reuse", true)); },
         [](Ctx& c, const UniValue&) { EXPECT_TRUE(c.node.CallWallet(c.subject, "getwalletinfo")["avoid_reuse"].get_bool()); }},
    };
    return operations;
}

/** The rows of a top-up in slices: CI meets the commits of its first three slices too. */
const std::set<std::string> SLICED_ROWS{"keypoolrefill of three slices"};

//! The folders under dir.
std::set<fs::path> Folders(const fs::path& dir)
{
    std::set<fs::path> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it{dir, ec}, end; !ec && it != end; it.increment(ec)) {
        if (it->is_directory(ec)) out.insert(it->path());
    }
    return out;
}

/** The rows whose calls encrypt their wallet's keys or rewrite them encrypted, with the
 *  passphrases one of which unlocks the wallet after: the bytes of its files are read for the
 *  keys it held unencrypted before the preparation. */
const std::map<std::string, std::vector<std::string>> ENCRYPTING_ROWS{
    {"encryptwallet", {"pw"}},
    {"walletpassphrase", {"pw"}},
    {"walletpassphrasechange", {"pw2", "pw"}},
};
std::vector<std::string> PassphrasesOf(const Operation& op)
{
    const auto it{ENCRYPTING_ROWS.find(op.name)};
    return it == ENCRYPTING_ROWS.end() ? std::vector<std::string>{} : it->second;
}

/** Of an encrypting row (ENCRYPTING_ROWS) whose wallet is encrypted now (`encrypted`: its file
 *  holds an encryption key), the subject's files hold none of the keys of `secrets`
 *  (walletrpc_test::PlainSecrets, read before the call) unless the answer said that they may.
 *  Read with the file closed: where they are found, the text that fails. */
std::string KeysLeft(Ctx& ctx, const UniValue& secrets, const std::string& answer)
{
    if (secrets.empty() || walletrpc_test::SaysKeysMayRemain(answer)) return "";
    return walletrpc_test::PlainKeysIn(walletrpc_test::WalletFiles(ctx.node.WalletDir() / fs::PathFromString(ctx.subject)), secrets, ctx.node.WalletDir());
}
void ExpectBackupWithoutKeys(Ctx& ctx, const UniValue& secrets, const std::string& answer)
{
    if (secrets.empty() || walletrpc_test::SaysKeysMayRemain(answer) || !Loaded(ctx.node, ctx.subject)) return;
    const fs::path backup{ctx.node.DataDir() / "after-the-answer.dat"};
    const UniValue backed_up{ctx.node.Error("backupwallet", JsonArgs(fs::PathToString(backup)), walletrpc_test::WalletUri(ctx.subject))};
    ASSERT_TRUE(backed_up.isNull()) << "no backup after the answer: " << backed_up.write();
    const std::string found{walletrpc_test::PlainKeysIn({backup}, secrets, ctx.node.DataDir())};
    EXPECT_TRUE(found.empty()) << "a backup made after the answer holds keys the wallet held unencrypted (" << answer << "):\n" << found;
    fs::remove(backup);
}

/** The wallet commands that store nothing: their answers come from memory (or the chain). */
const std::set<std::string> WRITE_NOTHING{
    "abortrescan", "dumpprivkey", "getaddressesbylabel", "getaddressinfo", "getbalance", "getbalances", "gethdkeys",
    "getreceivedbyaddress", "getreceivedbylabel", "gettransaction", "getunconfirmedbalance", "getwalletinfo",
    "listaddressgroupings", "listdescriptors", "listlabels", "listlockunspent", "listreceivedbyaddress",
    "listreceivedbylabel", "listsinceblock", "listtransactions", "listunspent", "listwalletdir", "listwallets",
    "settxfee", "signmessage", "signrawtransactionwithwallet", "simulaterawtransaction", "walletdisplayaddress",
    "walletlock", "walletprocesspsvt",
};
/** Commands that write but are not in the sweep yet, with the reason. */
const std::map<std::string, std::string> NOT_YET_SWEPT{};

TEST(WalletWriteFaultSweepTable, EveryWalletCommandIsSweptOrWritesNothing)
{
    std::set<std::string> swept;
    for (const Operation& op : Operations()) swept.insert(op.command);
    std::set<std::string> table;
    for (const CRPCCommand& command : wallet::GetWalletRPCCommands()) {
        table.insert(command.name);
        const int places{int(swept.count(command.name)) + int(WRITE_NOTHING.count(command.name)) + int(NOT_YET_SWEPT.count(command.name))};
        EXPECT_EQ(places, 1) << command.name << ": in the sweep, in the commands that write nothing, or not yet swept: exactly one";
    }
    for (const std::string& name : swept) EXPECT_TRUE(table.count(name)) << name << " is no wallet command";
    for (const std::string& name : WRITE_NOTHING) EXPECT_TRUE(table.count(name)) << name << " is no wallet command";
    for (const auto& [name, reason] : NOT_YET_SWEPT) EXPECT_TRUE(table.count(name)) << name << " is no wallet command";
}

struct SweepParam {
    size_t operation;
    std::string backend; // the fixture's wallet: "desc" or "leg"
};

void PrintTo(const SweepParam& param, std::ostream* os) { *os << Operations().at(param.operation).name << "/" << param.backend; }

class WalletWriteFaultSweep : public ::testing::TestWithParam<SweepParam>
{
protected:
    const Operation& Op() const { return Operations().at(GetParam().operation); }
    std::string Name() const { return Op().name + "/" + GetParam().backend; }

    /** One run of the operation in a child: armed at k (none: counted), then checked. The dry
     *  run's payload: DryRunLine, then the scripts the call added (`watch` of the other runs),
     *  then the next indexes it left (`unfaulted_next`). */
    ChildResult Run(std::optional<std::pair<uint64_t, FaultKind>> fault, const walletrpc_test::WatchList& watch, const std::string& unfaulted_next = {}) const
    {
        const SweepFixture& fixture{SweepFixture::Get()};
        const Operation& op{Op()};
        const std::string backend{GetParam().backend};
        return RunInChild([&]() -> std::string {
            SweepNode node{fixture, backend};
            Ctx ctx{node, backend, backend, node.WalletDir() / "scratch", {}};
            fs::create_directories(ctx.scratch);
            const UniValue secrets{PassphrasesOf(op).empty() ? UniValue{UniValue::VType::Array} : walletrpc_test::PlainSecrets(*node.GetWallet(backend))};
            if (op.prepare) op.prepare(ctx);
            if (walletrpc_test::ChildFailed()) return "";
            // What the preparation queued (a payment's arrival in the pool tops a range up)
            // is done before the count: the call's writes alone are counted and failed.
            node.SyncEvents();
            const bool subject_existed{Loaded(node, ctx.subject)};
            const std::optional<std::string> before{subject_existed ? std::optional{Snapshot(node, ctx.subject)} : std::nullopt};
            const walletrpc_test::KeyPositions positions{subject_existed ? walletrpc_test::Positions(*node.GetWallet(ctx.subject)) : walletrpc_test::KeyPositions{}};
            const std::set<fs::path> folders_before{Folders(node.WalletDir())};
            if (fault) {
                WriteFault::Arm(fault->first, fault->second);
            } else {
                WriteFault::Count();
            }
            UniValue result;
            std::optional<UniValue> error;
            try {
                result = op.call(ctx);
            } catch (const UniValue& e) {
                error = e;
            }
            // The notifications the call queued write under the same fault, before memory and
            // the file are read: done later, they would change memory after its read.
            node.SyncEvents();
            const bool fired{WriteFault::Fired()};
            WriteFault::Lift();
            const std::string answer{error ? ((*error)["message"].isStr() ? (*error)["message"].get_str() : error->write()) : result.getValStr()};
            if (!error) ExpectBackupWithoutKeys(ctx, secrets, answer);
            if (!fault) {
                EXPECT_FALSE(error) << "it fails with no fault: " << error->write();
                walletrpc_test::WatchList added;
                if (subject_existed && Loaded(node, ctx.subject)) added = walletrpc_test::AddedScripts(*node.GetWallet(ctx.subject), positions, result);
                // The next indexes the unfaulted call leaves, on a line of their own (';' between).
                std::string next;
                if (subject_existed && Loaded(node, ctx.subject)) next = walletrpc_test::NextIndexes(walletrpc_test::KeyState(*node.GetWallet(ctx.subject)));
                std::replace(next.begin(), next.end(), '\n', ';');
                return (SLICED_ROWS.count(op.name) ? walletrpc_test::DryRunLineWithSlices(3) : walletrpc_test::DryRunLine()) + "\n" + walletrpc_test::EncodeWatchList(added) +
                       "\n" + next;
            }
            if (error) {
                const std::string message{(*error)["message"].isStr() ? (*error)["message"].get_str() : error->write()};
                EXPECT_TRUE(fired) << "refused with no fault met: " << message;
                EXPECT_TRUE(NamesWallet(message, ctx.subject, node.WalletDir())) << "the refusal does not name the wallet [" << ctx.subject << "]: " << message;
                EXPECT_TRUE(NamesTheCause(message, fault->second)) << "the refusal does not carry the system's reason (" << walletrpc_test::SystemReason(fault->second) << "): " << message;
                // A refusal's clean-up removes only what its own call made.
                std::error_code ec;
                for (const fs::path& folder : folders_before) {
                    EXPECT_TRUE(fs::is_directory(folder, ec)) << "the refusal removed the folder " << fs::PathToString(fs::relative(folder, node.WalletDir(), ec)) << ", which it did not make";
                }
            }
            // Memory against the file: what the wallet shows now is what a reload shows; the
            // keys it holds and hands out are those the file's records hold.
            std::optional<std::string> in_memory;
            std::optional<std::string> memory_keys;
            std::vector<bool> memory_answers;
            std::optional<uint256> memory_block;
            if (Loaded(node, ctx.subject)) {
                in_memory = Snapshot(node, ctx.subject);
                {
                    const std::shared_ptr<wallet::CWallet> w{node.GetWallet(ctx.subject)};
                    memory_keys = walletrpc_test::KeyState(*w);
                    {
                        std::lock_guard<RecursiveMutex> lock{w->m_wallet_mutex};
                        memory_block = w->m_last_block_processed_hash;
                    }
                    memory_answers = walletrpc_test::WalletAnswers(*w, watch);
                }
                EXPECT_EQ(node.Error("unloadwallet", JsonArgs(ctx.subject)).write(), "null");
            }
            const fs::path wallet_path{node.WalletDir() / fs::PathFromString(ctx.subject)};
            const std::string keys_left{KeysLeft(ctx, secrets, answer)};
            std::optional<walletrpc_test::FileRecords> file;
            if (fs::exists(wallet_path)) file = walletrpc_test::ReadFileRecords(wallet_path);
            const std::string outcome{error ? "refused: " + error->write() : "returned"};
            if (file && file->record_types.count(wallet::DBKeys::MASTER_KEY)) {
                EXPECT_TRUE(keys_left.empty()) << outcome << ", the encrypted wallet's files hold keys it held unencrypted, and its answer did not say so:\n" << keys_left;
            }
            if (error && answer.find("stays unencrypted") != std::string::npos && file) {
                EXPECT_EQ(file->record_types.count(wallet::DBKeys::MASTER_KEY), 0u) << "refused as unencrypted, and the file holds an encryption key: " << answer;
            }
            if (file && memory_keys) {
                const std::string file_keys{walletrpc_test::FileKeyState(*file)};
                EXPECT_TRUE(*memory_keys == file_keys) << "memory's keys (-) differ from the file's records (+), " << outcome << ":\n" << LineDiff(*memory_keys, file_keys);
                walletrpc_test::ExpectAnswers(memory_answers, walletrpc_test::FileAnswers(*file, watch), watch, /*exact=*/true, "memory, " + outcome + ",");
            }
            const UniValue load_error{node.Error("loadwallet", JsonArgs(ctx.subject))};
            if (!load_error.isNull()) {
                // Only a wallet that a refused call was to make may be missing.
                EXPECT_TRUE(error && !subject_existed) << "the wallet does not load again: " << load_error.write();
                if (error && !subject_existed) {
                    // A refused creation loses nothing: it can be made again.
                    try {
                        op.call(ctx);
                    } catch (const UniValue& again) {
                        ADD_FAILURE() << "made again with room, refused: " << again.write();
                    }
                }
            } else {
                const std::string reloaded{Snapshot(node, ctx.subject)};
                if (in_memory) {
                    EXPECT_TRUE(*in_memory == reloaded) << "memory (-) differs from the file (+), " << outcome << ":\n" << LineDiff(*in_memory, reloaded);
                } else if (before) {
                    EXPECT_TRUE(*before == reloaded) << "the wallet unloaded by the call (-) differs from its reload (+), " << outcome << ":\n" << LineDiff(*before, reloaded);
                }
                if (file && file->read) {
                    const std::shared_ptr<wallet::CWallet> w{node.GetWallet(ctx.subject)};
                    const std::string file_next{walletrpc_test::NextIndexes(walletrpc_test::FileKeyState(*file))};
                    const std::string reloaded_next{walletrpc_test::NextIndexes(walletrpc_test::KeyState(*w))};
                    const bool scan_owed{memory_block && file->best_block != memory_block};
                    const std::string expected_next{walletrpc_test::ExpectedReloadNext(file_next, reloaded_next, scan_owed, unfaulted_next)};
                    EXPECT_TRUE(expected_next == reloaded_next) << "the reload's next indexes (+) are not the file's (-)" << (scan_owed ? " nor the unfaulted call's" : "")
                                                                << ", " << outcome << ":\n" << LineDiff(expected_next, reloaded_next);
                    walletrpc_test::ExpectAnswers(walletrpc_test::WalletAnswers(*w, watch), walletrpc_test::FileAnswers(*file, watch), watch, /*exact=*/false,
                                                  "the reload, " + outcome + ",");
                }
                if (!error && op.stored) op.stored(ctx, result);
            }
            EXPECT_TRUE(node.ConnectNextBlock()) << "a wallet does not follow the next block";
            return "";
        });
    }
};

TEST_P(WalletWriteFaultSweep, EveryWriteFails)
{
    std::string added;
    walletrpc_test::WatchList watch;
    std::string unfaulted_next;
    bool decoded{false};
    const walletrpc_test::SweepCaseOptions options{.writes_nothing = (Op().writes_nothing & (GetParam().backend == "desc" ? DESC : LEGACY)) != 0};
    const size_t skipped{walletrpc_test::SweepCase(
        Name(), __FILE__, [&](uint64_t k) { return Known(Op().name, GetParam().backend, k); },
        [&](auto fault) {
            if (fault && !decoded) {
                // The dry run's rest: the watch list, then the next indexes.
                decoded = true;
                const size_t end{added.find('\n')};
                watch = walletrpc_test::DecodeWatchList(added.substr(0, end));
                if (end != std::string::npos) unfaulted_next = added.substr(end + 1);
                std::replace(unfaulted_next.begin(), unfaulted_next.end(), ';', '\n');
            }
            return Run(fault, watch, unfaulted_next);
        },
        &added, options)};
    if (skipped > 0 && !HasFailure()) GTEST_SKIP() << skipped << " known failures skipped (see above)";
}

//! The back-ends of the operation in the sweep: none where CI mode leaves it to the full mode.
int SweptBackends(size_t i, int sweep)
{
    const Operation& op{Operations()[i]};
    if (op.cut_only && sweep == WRITE_FAULT) return 0;
    // Its preparation mines blocks, which the reopen after a cut, on the fixture's chain, lacks.
    if (sweep == POWER_CUT && op.name == "importdescriptors rescan past its range") return 0;
    return walletrpc_test::FullSweep() || (op.ci_sweeps & sweep) ? op.backends : 0;
}

/** The cases of a sweep in one of `shards` suites (one CTest case each, run side by side), so
 *  that no one case runs for long under a sanitizer: each case goes, the heaviest first, to the
 *  suite with the least weight so far. A case's weight is a rough guess of its cost, read from
 *  the sweeps' timings: a legacy wallet's cases cost about three times a descriptor wallet's, a
 *  creation's, an encryption's, a passphrase's or a migration's about four times another call's. */
std::vector<SweepParam> Shard(int sweep, size_t shards, size_t shard)
{
    const std::vector<SweepParam> all{walletrpc_test::SweepParams<SweepParam>(Operations().size(), [sweep](size_t i) { return SweptBackends(i, sweep); })};
    const auto weight{[](const SweepParam& p) {
        const std::string& command{Operations().at(p.operation).command};
        const bool heavy{command == "createwallet" || command == "encryptwallet" || command == "walletpassphrasechange" || command == "migratewallet" ||
                         command == "keypoolrefill"};
        return (p.backend == "leg" ? 3 : 1) * (heavy ? 4 : 1);
    }};
    std::vector<size_t> order(all.size());
    for (size_t i{0}; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return weight(all[a]) > weight(all[b]); });
    std::vector<int> load(shards, 0);
    std::vector<SweepParam> out;
    for (const size_t i : order) {
        const size_t lightest{size_t(std::min_element(load.begin(), load.end()) - load.begin())};
        load[lightest] += weight(all[i]);
        if (lightest == shard) out.push_back(all[i]);
    }
    return out;
}
const auto SWEEP_CASE_NAME{[](const ::testing::TestParamInfo<SweepParam>& info) {
    return walletrpc_test::SweepCaseName(Operations().at(info.param.operation).name, info.param.backend);
}};

// Two cases: the table as one took about 350 s under AddressSanitizer on two cores.
constexpr size_t WRITE_FAULT_SHARDS{2};
INSTANTIATE_TEST_SUITE_P(Commands1, WalletWriteFaultSweep, ::testing::ValuesIn(Shard(WRITE_FAULT, WRITE_FAULT_SHARDS, 0)), SWEEP_CASE_NAME);
INSTANTIATE_TEST_SUITE_P(Commands2, WalletWriteFaultSweep, ::testing::ValuesIn(Shard(WRITE_FAULT, WRITE_FAULT_SHARDS, 1)), SWEEP_CASE_NAME);

/** Power cuts the mends of other lines of work answer: (operation, back-end and rule, k range)
 *  and the mend. */
const std::vector<KnownFailure> KNOWN_CUT_FAILURES{
};

/** The same operations with the power cut at each k (test/walletrpc/power_cut_sweep.h). */
class WalletPowerCutSweep : public ::testing::TestWithParam<SweepParam>
{
protected:
    const Operation& Op() const { return Operations().at(GetParam().operation); }
    walletrpc_test::CutStepsFor Steps() const
    {
        const Operation& op{Op()};
        const std::string backend{GetParam().backend};
        return [&op, backend](SweepNode& node, const UniValue& saved) {
            auto ctx{std::make_shared<Ctx>(Ctx{node, backend, backend, node.WalletDir() / "scratch", {}})};
            if (!saved.isNull()) {
                ctx->subject = saved["subject"].get_str();
                ctx->data = saved["data"];
            }
            return walletrpc_test::CutSteps{
                [ctx, &op] {
                    // Its name made durable: what a command writes there is the command's.
                    fs::create_directories(ctx->scratch);
                    EXPECT_TRUE(DirectoryCommit(ctx->scratch.parent_path()));
                    if (op.prepare) op.prepare(*ctx);
                },
                [ctx, &op] { return op.call(*ctx); },
                [ctx, &op](const UniValue& r) {
                    if (op.stored) op.stored(*ctx, r);
                },
                [ctx] { return ctx->subject; },
                [ctx] {
                    UniValue s{UniValue::VType::Object};
                    s.pushKV("subject", ctx->subject);
                    s.pushKV("data", ctx->data);
                    return s;
                },
                op.made ? std::function<void()>{[ctx, &op] { op.made(*ctx); }} : std::function<void()>{},
                op.refusals,
                op.whole,
                PassphrasesOf(op)};
        };
    }
};

TEST_P(WalletPowerCutSweep, EveryOpCut)
{
    const std::string backend{GetParam().backend};
    const size_t skipped{walletrpc_test::PowerCutCase(Op().name + "/" + backend, backend, __FILE__, Steps(), [&](const std::string& rule, uint64_t k) {
        return walletrpc_test::FindKnown(KNOWN_CUT_FAILURES, Op().name, backend + " " + rule, k);
    })};
    if (skipped > 0 && !HasFailure()) GTEST_SKIP() << skipped << " known failures skipped (see above)";
}

//! The power cut's cases in four suites (see Shard).
constexpr size_t CUT_SHARDS{4};
INSTANTIATE_TEST_SUITE_P(Commands1, WalletPowerCutSweep, ::testing::ValuesIn(Shard(POWER_CUT, CUT_SHARDS, 0)), SWEEP_CASE_NAME);
INSTANTIATE_TEST_SUITE_P(Commands2, WalletPowerCutSweep, ::testing::ValuesIn(Shard(POWER_CUT, CUT_SHARDS, 1)), SWEEP_CASE_NAME);
INSTANTIATE_TEST_SUITE_P(Commands3, WalletPowerCutSweep, ::testing::ValuesIn(Shard(POWER_CUT, CUT_SHARDS, 2)), SWEEP_CASE_NAME);
INSTANTIATE_TEST_SUITE_P(Commands4, WalletPowerCutSweep, ::testing::ValuesIn(Shard(POWER_CUT, CUT_SHARDS, 3)), SWEEP_CASE_NAME);

} // namespace
