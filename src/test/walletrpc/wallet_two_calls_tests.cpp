// Two wallet calls at once over one wallets folder: the first held at its k-th write (every k
// in a full run; in CI its first and last, a seeded one, and the first op of each of its
// commits) while the second runs, itself held at its first, its last or a seeded op (every op
// in a full run; in CI all three at the first call's first, last and seeded k, one of them in
// turn at a commit's), with a fault in one of them. Each pair ends as some serial order of the two
// would end, and what a returned call stored is there after a reload. Each pair says whether
// its second call waits for the held first (a lock the first keeps for all its writes) or
// answers while the first is held (refused at once, or running beside it): a bounded wait
// checks it, and the first goes on.

#include <test/walletrpc/power_cut_sweep.h>
#include <test/walletrpc/write_fault_sweep.h>

#include <test/wallet/util/write_fault.h>
#include <univalue/univalue.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

using wallet_test::FaultKind;
using wallet_test::WriteFault;
using walletrpc_test::JsonArgs;
using walletrpc_test::LineDiff;
using walletrpc_test::Loaded;
using walletrpc_test::SweepFixture;
using walletrpc_test::SweepNode;

namespace {

//! How a call ended: its result, or its error object.
struct CallOutcome {
    bool returned{false};
    UniValue value;
    std::string Text() const { return (returned ? "returned " : "refused ") + value.write(); }
};

CallOutcome OutcomeOf(const std::function<UniValue()>& call)
{
    CallOutcome out;
    try {
        out.value = call();
        out.returned = true;
    } catch (const UniValue& error) {
        out.value = error;
    }
    return out;
}

struct PairCtx {
    SweepNode& node;
    //! The fixture's wallet the case loads: "desc" or "leg".
    std::string wallet;
    //! Under the wallets folder: files the calls write there count.
    fs::path scratch;
    //! What the preparation leaves the calls and the check.
    UniValue data{UniValue::VType::Object};
    bool Descriptors() const { return wallet == "desc"; }
};

/** How the second call of a pair meets the first held at an op. */
enum class Second {
    //! It ends, or is held at an op of its own, while the first is held (refused at once, or
    //! running beside it).
    ANSWERS,
    //! It neither ends nor writes while the first is held: it waits for the first.
    WAITS,
    //! Either, as the op the first is held at lies inside a lock the second needs or not.
    EITHER,
};
const char* SecondName(Second second) { return second == Second::ANSWERS ? "answers at once" : second == Second::WAITS ? "waits for the first" : "either"; }

struct Pair {
    std::string name;
    int backends;
    //! Before anything is counted.
    std::function<void(PairCtx&)> prepare;
    //! The first call, held at its k-th op; the second.
    std::function<UniValue(PairCtx&)> first;
    std::function<UniValue(PairCtx&)> second;
    //! The fault beside the hold.
    WriteFault::HoldPlan plan;
    //! After both: the outcome one a serial order of the two gives, and what a returned call
    //! stored there after a reload.
    std::function<void(PairCtx&, const CallOutcome& first, const CallOutcome& second)> check;
    //! Whether the second call waits for the first while the first is held.
    Second meets{Second::ANSWERS};
};

//! Every loaded wallet unloaded, then the named one loaded again: its error, or null.
UniValue Reload(PairCtx& c, const std::string& name)
{
    if (Loaded(c.node, name)) {
        EXPECT_EQ(c.node.Error("unloadwallet", JsonArgs(name)).write(), "null") << name;
    }
    return c.node.Error("loadwallet", JsonArgs(name));
}

//! What a wallet shows, its balances and its name aside.
std::string Shown(PairCtx& c, const std::string& name) { return walletrpc_test::cut_detail::WithoutBalances(walletrpc_test::ShownAs(c.node, name)); }

walletrpc_test::AskedWallet Plain(const PairCtx& c) { return {c.Descriptors(), false, true, false}; }

UniValue Create(PairCtx& c, const std::string& name)
{
    return c.node.Call("createwallet", JsonArgs(name, false, false, UniValue{}, false, c.Descriptors()));
}

//! A wallet a refused creation was making: absent, or refused as unfinished.
void ExpectAbsentOrUnfinished(PairCtx& c, const std::string& name)
{
    const UniValue error{Reload(c, name)};
    if (error.isNull()) {
        walletrpc_test::ExpectAskedKind(c.node, name, Plain(c));
        return;
    }
    const std::string message{error["message"].isStr() ? error["message"].get_str() : error.write()};
    const bool absent{message.find("Path does not exist") != std::string::npos};
    const bool unfinished{message.find("its creation did not finish") != std::string::npos || message.find("Data is not in recognized format") != std::string::npos};
    EXPECT_TRUE(absent || unfinished) << name << ": a refused creation leaves it absent, unfinished, or whole: " << message;
}

//! A returned creation's wallet after a reload: the one asked for, and the address handed out
//! is its own and not handed out again.
void ExpectCreatedWith(PairCtx& c, const std::string& name, const std::string& address)
{
    const UniValue error{Reload(c, name)};
    ASSERT_TRUE(error.isNull()) << name << " was made and does not load again: " << error.write();
    walletrpc_test::ExpectAskedKind(c.node, name, Plain(c));
    if (address.empty()) return;
    const UniValue info{c.node.CallWallet(name, "getaddressinfo", JsonArgs(address))};
    EXPECT_TRUE(info["ismine"].get_bool()) << name << ": the address it handed out is not its own after a reload: " << address;
    EXPECT_NE(c.node.CallWallet(name, "getnewaddress").get_str(), address) << name << ": the address it handed out is handed out again";
}

//! The fixture's wallet after a reload shows what it showed before the pair (data "before"), or
//! what memory showed at the end (data "after").
void ExpectAsBeforeOrAfter(PairCtx& c, const std::string& after)
{
    const UniValue error{Reload(c, c.wallet)};
    ASSERT_TRUE(error.isNull()) << c.wallet << " does not load again: " << error.write();
    const std::string reloaded{Shown(c, c.wallet)};
    const std::string before{c.data["before"].get_str()};
    EXPECT_TRUE(reloaded == before || reloaded == after) << c.wallet << " reloaded is neither as before nor as memory left it; before (-), reloaded (+):\n"
                                                         << LineDiff(before, reloaded) << "memory at the end (-), reloaded (+):\n"
                                                         << LineDiff(after, reloaded);
}

void SaveBefore(PairCtx& c) { c.data.pushKV("before", Shown(c, c.wallet)); }
void SaveBeforeAndUnload(PairCtx& c)
{
    SaveBefore(c);
    c.node.Call("unloadwallet", JsonArgs(c.wallet));
}
UniValue LoadIt(PairCtx& c) { return c.node.Call("loadwallet", JsonArgs(c.wallet)); }

void PrepareRestoreSource(PairCtx& c)
{
    SaveBefore(c);
    c.node.CallWallet(c.wallet, "backupwallet", JsonArgs(fs::PathToString(c.scratch / "source.dat")));
}

UniValue RestoreSame(PairCtx& c) { return c.node.Call("restorewallet", JsonArgs("same", fs::PathToString(c.scratch / "source.dat"))); }

//! A restore and a creation of one name: at most one made the wallet, and the one made is
//! whole after a reload, the restored one as the backup holds it.
void CheckRestoreOrCreation(PairCtx& c, const CallOutcome& a, const CallOutcome& b)
{
    EXPECT_FALSE(a.returned && b.returned) << "both made the wallet of one name: " << a.Text() << "; " << b.Text();
    if (b.returned) {
        ExpectCreatedWith(c, "same", "");
        if (Loaded(c.node, "same")) {
            EXPECT_EQ(c.node.CallWallet("same", "getwalletinfo")["txcount"].getInt<int>(), 0) << "the created wallet holds the restored one's transactions";
        }
    } else if (a.returned) {
        const UniValue error{Reload(c, "same")};
        ASSERT_TRUE(error.isNull()) << "the restored wallet does not load again: " << error.write();
        const std::string restored{Shown(c, "same")};
        EXPECT_TRUE(restored == c.data["before"].get_str()) << "the restored wallet (+) is not the backup's (-):\n" << LineDiff(c.data["before"].get_str(), restored);
    } else {
        ExpectAbsentOrUnfinished(c, "same");
    }
}

UniValue CreateWithAddress(PairCtx& c, const std::string& name)
{
    Create(c, name);
    return c.node.CallWallet(name, "getnewaddress");
}

/** A first call making "a/b/w" (a creation, or a restore of the fixture's wallet) and a
 *  creation of "a/x" beside it: the one that returned is whole after a reload, a refused first
 *  leaves "a/b/w" absent or unfinished, and the folder "a" stays while "a/x" is in it. */
void CheckNested(PairCtx& c, const CallOutcome& a, const CallOutcome& b, bool restored)
{
    if (b.returned) ExpectCreatedWith(c, "a/x", b.value.get_str());
    std::error_code ec;
    if (b.returned) EXPECT_TRUE(fs::is_directory(c.node.WalletDir() / "a", ec)) << "the folder of a/x is gone";
    if (!a.returned) {
        if (!restored) ExpectAbsentOrUnfinished(c, "a/b/w");
        if (restored) {
            const UniValue error{Reload(c, "a/b/w")};
            if (error.isNull()) ADD_FAILURE() << "a refused restore left a wallet that loads";
        }
        return;
    }
    if (!restored) {
        ExpectCreatedWith(c, "a/b/w", "");
        return;
    }
    const UniValue error{Reload(c, "a/b/w")};
    ASSERT_TRUE(error.isNull()) << "the restored wallet does not load again: " << error.write();
    EXPECT_TRUE(Shown(c, "a/b/w") == c.data["before"].get_str()) << "the restored wallet is not the backup's";
}

UniValue EncryptIt(PairCtx& c) { return c.node.CallWallet(c.wallet, "encryptwallet", JsonArgs("pw")); }
UniValue MigrateIt(PairCtx& c) { return c.node.Call("migratewallet", JsonArgs(c.wallet)); }

//! A legacy wallet with a watched address and a script it can solve and not spend: its
//! migration makes the side wallets "<name>_watchonly" and "<name>_solvables" too.
void PrepareSideWallets(PairCtx& c)
{
    c.node.CallWallet(c.wallet, "importaddress", JsonArgs(walletrpc_test::OutsideAddress(0x51), "watched", false));
    const UniValue multisig{c.node.CallWallet(c.wallet, "addmultisigaddress", JsonArgs(1, JsonArgs(HexStr(walletrpc_test::OutsideKey(0x52).GetPubKey())), "multi"))};
    c.data.pushKV("multisig", multisig["address"]);
    c.node.CallWallet(c.wallet, "backupwallet", JsonArgs(fs::PathToString(c.scratch / "source.dat")));
    SaveBefore(c);
}

/** A migration and a call on the name of one of its side wallets: the migration, which holds
 *  that name throughout, returns; the other call is refused; the side wallet is the one the
 *  migration made, with the script it was to take. */
void CheckSideWallet(PairCtx& c, const CallOutcome& a, const CallOutcome& b, const std::string& suffix)
{
    EXPECT_TRUE(a.returned) << "the migration met no fault: " << a.Text();
    EXPECT_FALSE(b.returned) << "a call on a name the migration holds went through: " << b.Text();
    const std::string side{c.wallet + suffix};
    const UniValue error{Reload(c, side)};
    ASSERT_TRUE(error.isNull()) << side << " does not load after the migration: " << error.write();
    const UniValue info{c.node.CallWallet(side, "getwalletinfo")};
    EXPECT_TRUE(info["descriptors"].get_bool() && !info["private_keys_enabled"].get_bool()) << side << " is not the migration's side wallet: " << info.write();
    const std::string address{suffix == "_watchonly" ? walletrpc_test::OutsideAddress(0x51) : c.data["multisig"].get_str()};
    const UniValue held{c.node.CallWallet(side, "getaddressinfo", JsonArgs(address))};
    EXPECT_TRUE(held["iswatchonly"].get_bool() || held["ismine"].get_bool() || held["solvable"].get_bool()) << side << " lacks the script the migration gave it: " << held.write();
    const UniValue migrated{Reload(c, c.wallet)};
    ASSERT_TRUE(migrated.isNull()) << c.wallet << " does not load after its migration: " << migrated.write();
    EXPECT_TRUE(c.node.CallWallet(c.wallet, "getwalletinfo")["descriptors"].get_bool()) << "migrated, and reloaded as a legacy wallet";
}

//! The migration pairs on a side wallet's name: a creation, a restore and a load of it.
std::vector<Pair> SideWalletPairs()
{
    std::vector<Pair> out;
    for (const std::string suffix : {"_watchonly", "_solvables"}) {
        const auto check{[suffix](PairCtx& c, const CallOutcome& a, const CallOutcome& b) { CheckSideWallet(c, a, b, suffix); }};
        out.push_back({"createwallet of the side wallet" + suffix + " during migratewallet", walletrpc_test::SWEEP_LEGACY, PrepareSideWallets, MigrateIt,
                       [suffix](PairCtx& c) { return Create(c, c.wallet + suffix); }, {std::nullopt, false}, check, Second::ANSWERS});
        out.push_back({"restorewallet of the side wallet" + suffix + " during migratewallet", walletrpc_test::SWEEP_LEGACY, PrepareSideWallets, MigrateIt,
                       [suffix](PairCtx& c) { return c.node.Call("restorewallet", JsonArgs(c.wallet + suffix, fs::PathToString(c.scratch / "source.dat"))); },
                       {std::nullopt, false}, check, Second::ANSWERS});
        out.push_back({"loadwallet of the side wallet" + suffix + " during migratewallet", walletrpc_test::SWEEP_LEGACY, PrepareSideWallets, MigrateIt,
                       [suffix](PairCtx& c) { return c.node.Call("loadwallet", JsonArgs(c.wallet + suffix)); }, {std::nullopt, false}, check, Second::ANSWERS});
    }
    return out;
}

const std::vector<Pair>& Pairs()
{
    static const std::vector<Pair> pairs{[] {
    std::vector<Pair> table{
        // The second creation also hands out an address: a refused first one must leave both.
        {"two creations under one new folder", walletrpc_test::SWEEP_DESC | walletrpc_test::SWEEP_LEGACY, {},
         [](PairCtx& c) { return Create(c, "new/a"); },
         [](PairCtx& c) {
             Create(c, "new/b");
             return c.node.CallWallet("new/b", "getnewaddress");
         },
         {FaultKind::DiskFull, false},
         [](PairCtx& c, const CallOutcome& a, const CallOutcome& b) {
             if (b.returned) ExpectCreatedWith(c, "new/b", b.value.get_str());
             if (a.returned) {
                 ExpectCreatedWith(c, "new/a", "");
             } else {
                 ExpectAbsentOrUnfinished(c, "new/a");
             }
         },
         Second::EITHER},
        {"a creation and an unload of another wallet", walletrpc_test::SWEEP_DESC | walletrpc_test::SWEEP_LEGACY, SaveBefore,
         [](PairCtx& c) { return Create(c, "fresh"); }, [](PairCtx& c) { return c.node.Call("unloadwallet", JsonArgs(c.wallet)); }, {std::nullopt, true},
         [](PairCtx& c, const CallOutcome& a, const CallOutcome& b) {
             EXPECT_TRUE(a.returned) << "the creation met no fault: " << a.Text();
             if (a.returned) ExpectCreatedWith(c, "fresh", "");
             EXPECT_EQ(Loaded(c.node, c.wallet), !b.returned) << b.Text();
             ExpectAsBeforeOrAfter(c, c.data["before"].get_str());
         },
         // A legacy creation keeps the lock of the wallets' environments at some of its writes.
         Second::EITHER},
        // A legacy load writes; a descriptor wallet at the tip loads without a write.
        {"a load and an unload of the same name", walletrpc_test::SWEEP_LEGACY,
         SaveBeforeAndUnload, LoadIt, [](PairCtx& c) { return c.node.Call("unloadwallet", JsonArgs(c.wallet)); },
         {FaultKind::DiskFull, false},
         [](PairCtx& c, const CallOutcome& a, const CallOutcome& b) {
             // Serial: the unload after the load, or refused before it (nothing loaded).
             EXPECT_TRUE(!b.returned || a.returned) << "an unload of a wallet no load made answered: " << b.Text();
             EXPECT_EQ(Loaded(c.node, c.wallet), a.returned && !b.returned) << a.Text() << "; " << b.Text();
             ExpectAsBeforeOrAfter(c, c.data["before"].get_str());
         }},
        {"backupwallet during encryptwallet", walletrpc_test::SWEEP_DESC | walletrpc_test::SWEEP_LEGACY, SaveBefore,
         [](PairCtx& c) { return c.node.CallWallet(c.wallet, "encryptwallet", JsonArgs("pw")); },
         [](PairCtx& c) { return c.node.CallWallet(c.wallet, "backupwallet", JsonArgs(fs::PathToString(c.scratch / "backup.dat"))); }, {FaultKind::DiskFull, false},
         [](PairCtx& c, const CallOutcome&, const CallOutcome& b) {
             const std::string after{Shown(c, c.wallet)};
             // The backup holds the wallet as it was before the encryption or after it.
             if (b.returned) {
                 const UniValue restored{c.node.Error("restorewallet", JsonArgs("check", fs::PathToString(c.scratch / "backup.dat")))};
                 EXPECT_TRUE(restored.isNull()) << "the backup does not restore: " << restored.write();
                 if (restored.isNull()) {
                     const std::string copy{Shown(c, "check")};
                     EXPECT_TRUE(copy == c.data["before"].get_str() || copy == after)
                         << "the backup is neither the wallet before (-) nor after the encryption; as restored (+):\n"
                         << LineDiff(c.data["before"].get_str(), copy);
                 }
             }
             ExpectAsBeforeOrAfter(c, after);
         },
         Second::WAITS},
        {"getnewaddress during unloadwallet", walletrpc_test::SWEEP_DESC | walletrpc_test::SWEEP_LEGACY, {},
         [](PairCtx& c) { return c.node.Call("unloadwallet", JsonArgs(c.wallet)); }, [](PairCtx& c) { return c.node.CallWallet(c.wallet, "getnewaddress"); },
         {FaultKind::DiskFull, false},
         [](PairCtx& c, const CallOutcome& a, const CallOutcome& b) {
             EXPECT_EQ(Loaded(c.node, c.wallet), !a.returned) << a.Text();
             const UniValue error{Reload(c, c.wallet)};
             ASSERT_TRUE(error.isNull()) << c.wallet << " does not load again: " << error.write();
             if (!b.returned) return;
             const std::string address{b.value.get_str()};
             const UniValue info{c.node.CallWallet(c.wallet, "getaddressinfo", JsonArgs(address))};
             EXPECT_TRUE(info["ismine"].get_bool()) << "the address handed out during the unload is not the wallet's after a reload: " << address;
             EXPECT_NE(c.node.CallWallet(c.wallet, "getnewaddress").get_str(), address) << "the address handed out during the unload is handed out again";
         }},
        // Refused at its held op, or going on after the creation ran: the restore's copy must
        // neither land over the created wallet nor its clean-up take that wallet's names.
        {"restorewallet and createwallet of one name", walletrpc_test::SWEEP_DESC | walletrpc_test::SWEEP_LEGACY, PrepareRestoreSource, RestoreSame,
         [](PairCtx& c) { return Create(c, "same"); }, {FaultKind::DiskFull, false}, CheckRestoreOrCreation, Second::EITHER},
        {"restorewallet going on after a createwallet of its name", walletrpc_test::SWEEP_DESC | walletrpc_test::SWEEP_LEGACY, PrepareRestoreSource, RestoreSame,
         [](PairCtx& c) { return Create(c, "same"); }, {std::nullopt, false},
         [](PairCtx& c, const CallOutcome& a, const CallOutcome& b) {
             EXPECT_TRUE(a.returned || b.returned) << "neither made the wallet, and neither met a fault: " << a.Text() << "; " << b.Text();
             if (!a.returned) {
                 EXPECT_NE(a.value.write().find("Database already exists"), std::string::npos) << "the restore is refused for another cause: " << a.Text();
             }
             CheckRestoreOrCreation(c, a, b);
         },
         // The creation waits for a restore held inside the name's claim, not for one held past it.
         Second::EITHER},
        // A creation of a name that another one is making is refused, and one after it finds
        // its files: neither refusal's clean-up takes the wallet the other one made.
        {"two createwallet of one name", walletrpc_test::SWEEP_DESC | walletrpc_test::SWEEP_LEGACY, {},
         [](PairCtx& c) { return Create(c, "same"); }, [](PairCtx& c) { return Create(c, "same"); }, {FaultKind::DiskFull, false},
         [](PairCtx& c, const CallOutcome& a, const CallOutcome& b) {
             EXPECT_FALSE(a.returned && b.returned) << "both made the wallet of one name: " << a.Text() << "; " << b.Text();
             if (a.returned || b.returned) {
                 ExpectCreatedWith(c, "same", "");
             } else {
                 ExpectAbsentOrUnfinished(c, "same");
             }
         },
         Second::EITHER},
        // A load of a name a creation is making is refused: a refused creation's clean-up must
        // not take the files of a wallet the load holds.
        {"loadwallet during a createwallet of its name", walletrpc_test::SWEEP_DESC | walletrpc_test::SWEEP_LEGACY, {},
         [](PairCtx& c) { return Create(c, "same"); }, [](PairCtx& c) { return c.node.Call("loadwallet", JsonArgs("same")); }, {FaultKind::DiskFull, false},
         [](PairCtx& c, const CallOutcome& a, const CallOutcome& b) {
             EXPECT_FALSE(b.returned) << "a load of a wallet being created went through: " << b.Text() << "; the creation " << a.Text();
             if (a.returned) {
                 ExpectCreatedWith(c, "same", "");
             } else {
                 ExpectAbsentOrUnfinished(c, "same");
             }
         },
         // Waits while the creation makes its database under the names lock.
         Second::EITHER},
        {"loadwallet during a restorewallet of its name", walletrpc_test::SWEEP_DESC | walletrpc_test::SWEEP_LEGACY, PrepareRestoreSource, RestoreSame,
         [](PairCtx& c) { return c.node.Call("loadwallet", JsonArgs("same")); }, {FaultKind::DiskFull, false},
         [](PairCtx& c, const CallOutcome& a, const CallOutcome& b) {
             EXPECT_FALSE(b.returned) << "a load of a wallet being restored went through: " << b.Text() << "; the restore " << a.Text();
             const UniValue error{Reload(c, "same")};
             if (!a.returned) {
                 if (error.isNull()) ADD_FAILURE() << "a refused restore left a wallet that loads";
                 return;
             }
             ASSERT_TRUE(error.isNull()) << "the restored wallet does not load again: " << error.write();
             const std::string restored{Shown(c, "same")};
             EXPECT_TRUE(restored == c.data["before"].get_str()) << "the restored wallet (+) is not the backup's (-):\n" << LineDiff(c.data["before"].get_str(), restored);
         },
         Second::EITHER},
        // The migration meets a full disk while the load is held.
        {"migratewallet during a load of its name", walletrpc_test::SWEEP_LEGACY,
         SaveBeforeAndUnload, LoadIt, [](PairCtx& c) { return c.node.Call("migratewallet", JsonArgs(c.wallet)); },
         {std::nullopt, true},
         [](PairCtx& c, const CallOutcome& a, const CallOutcome& b) {
             EXPECT_TRUE(a.returned || b.returned) << "the load met no fault: " << a.Text();
             const UniValue error{Reload(c, c.wallet)};
             ASSERT_TRUE(error.isNull()) << c.wallet << " does not load again: " << error.write();
             const std::string reloaded{Shown(c, c.wallet)};
             if (b.returned) {
                 EXPECT_TRUE(c.node.CallWallet(c.wallet, "getwalletinfo")["descriptors"].get_bool()) << "migrated, and reloaded as a legacy wallet";
             } else {
                 EXPECT_TRUE(reloaded == c.data["before"].get_str()) << "a refused migration left the wallet (+) other than it was (-):\n"
                                                                      << LineDiff(c.data["before"].get_str(), reloaded);
             }
         },
         // Refused at once while the name is being loaded; waits for a load held past its listing.
         Second::EITHER},
        // A wallet two new folders down made while another is made in the upper one: a
        // refused first call removes neither that folder nor the other wallet.
        {"createwallet of a/b/w and of a/x", walletrpc_test::SWEEP_DESC | walletrpc_test::SWEEP_LEGACY, {},
         [](PairCtx& c) { return Create(c, "a/b/w"); }, [](PairCtx& c) { return CreateWithAddress(c, "a/x"); }, {FaultKind::DiskFull, false},
         [](PairCtx& c, const CallOutcome& a, const CallOutcome& b) { CheckNested(c, a, b, false); }, Second::EITHER},
        {"restorewallet of a/b/w and createwallet of a/x", walletrpc_test::SWEEP_DESC | walletrpc_test::SWEEP_LEGACY, PrepareRestoreSource,
         [](PairCtx& c) { return c.node.Call("restorewallet", JsonArgs("a/b/w", fs::PathToString(c.scratch / "source.dat"))); },
         [](PairCtx& c) { return CreateWithAddress(c, "a/x"); }, {FaultKind::DiskFull, false},
         [](PairCtx& c, const CallOutcome& a, const CallOutcome& b) { CheckNested(c, a, b, true); }, Second::EITHER},
        // The unload waits for the encryption: the wallet is closed encrypted or as it was, never
        // part-way, and the encryption does not go on writing a closed wallet.
        {"unloadwallet during encryptwallet", walletrpc_test::SWEEP_DESC | walletrpc_test::SWEEP_LEGACY, SaveBefore, EncryptIt,
         [](PairCtx& c) { return c.node.Call("unloadwallet", JsonArgs(c.wallet)); }, {std::nullopt, false},
         [](PairCtx& c, const CallOutcome& a, const CallOutcome& b) {
             EXPECT_TRUE(a.returned) << "the encryption met no fault: " << a.Text();
             EXPECT_TRUE(b.returned) << "the unload is refused: " << b.Text();
             EXPECT_EQ(Loaded(c.node, c.wallet), !b.returned);
             const UniValue error{Reload(c, c.wallet)};
             ASSERT_TRUE(error.isNull()) << c.wallet << " does not load again: " << error.write();
             const bool encrypted{!c.node.CallWallet(c.wallet, "getwalletinfo").find_value("unlocked_until").isNull()};
             EXPECT_EQ(encrypted, a.returned) << "the encryption answered " << a.Text();
             if (encrypted) {
                 EXPECT_EQ(c.node.Error("walletpassphrase", JsonArgs("pw", 60), walletrpc_test::WalletUri(c.wallet)).write(), "null");
             }
         },
         Second::WAITS},
        // A migration holds its wallet's name: a second one is refused at once.
        {"two migratewallet of one wallet", walletrpc_test::SWEEP_LEGACY, SaveBefore, MigrateIt, MigrateIt, {std::nullopt, false},
         [](PairCtx& c, const CallOutcome& a, const CallOutcome& b) {
             EXPECT_TRUE(a.returned) << "the first migration met no fault: " << a.Text();
             EXPECT_FALSE(b.returned) << "both migrations of one wallet returned: " << b.Text();
             const UniValue error{Reload(c, c.wallet)};
             ASSERT_TRUE(error.isNull()) << c.wallet << " does not load again: " << error.write();
             EXPECT_TRUE(c.node.CallWallet(c.wallet, "getwalletinfo")["descriptors"].get_bool()) << "migrated, and reloaded as a legacy wallet";
         },
         Second::ANSWERS},
    };
    for (Pair& pair : SideWalletPairs()) table.push_back(std::move(pair));
    return table;
    }()};
    return pairs;
}

/** Pairs known to fail until a mend of another line of work lands: (pair, back-end), the
 *  mend, and a text of the failure; a run that fails with it is counted as known.
 *  VK_WRITE_FAULT_KNOWN=run runs them as any other. */
struct KnownPair {
    std::string pair;
    std::string backend;
    std::string waits_for;
    std::string shows;
};
// None now: every pair passes as it stands.
const std::vector<KnownPair> KNOWN_PAIR_FAILURES{};

const KnownPair* FindKnownPair(const std::string& pair, const std::string& backend)
{
    static const bool run_known{[] {
        const char* mode{std::getenv("VK_WRITE_FAULT_KNOWN")};
        return mode && std::string{mode} == "run";
    }()};
    if (run_known) return nullptr;
    for (const KnownPair& entry : KNOWN_PAIR_FAILURES) {
        if (entry.pair == pair && entry.backend == backend) return &entry;
    }
    return nullptr;
}

struct PairParam {
    size_t pair;
    std::string backend;
};

void PrintTo(const PairParam& param, std::ostream* os) { *os << Pairs().at(param.pair).name << "/" << param.backend; }

class WalletTwoCalls : public ::testing::TestWithParam<PairParam>
{
protected:
    const Pair& P() const { return Pairs().at(GetParam().pair); }

    /** One run in a child: both calls counted, one after the other (no hold), or the first
     *  held at its k-th op while the second runs, held at its j-th (0: none), then checked. The
     *  dry run's payload: the first call's DryRunLine, then a line of the second call's count. */
    walletrpc_test::ChildResult RunPair(std::optional<std::pair<uint64_t, uint64_t>> hold) const
    {
        const SweepFixture& fixture{SweepFixture::Get()};
        const Pair& pair{P()};
        const std::string backend{GetParam().backend};
        return walletrpc_test::RunInChild([&]() -> std::string {
            SweepNode node{fixture, backend};
            PairCtx ctx{node, backend, node.WalletDir() / "scratch"};
            fs::create_directories(ctx.scratch);
            if (pair.prepare) pair.prepare(ctx);
            node.SyncEvents();
            if (walletrpc_test::ChildFailed()) return "";
            if (!hold) {
                WriteFault::CountCall();
                WriteFault::ForCall(1);
                const CallOutcome alone{OutcomeOf([&] { return pair.first(ctx); })};
                WriteFault::ForCall(2);
                (void)OutcomeOf([&] { return pair.second(ctx); });
                WriteFault::ForCall(0);
                WriteFault::Lift();
                EXPECT_TRUE(alone.returned) << "the first call fails with no fault: " << alone.Text();
                return walletrpc_test::DryRunLine() + "\n" + std::to_string(WriteFault::SeenSecond());
            }
            const auto [k, j]{*hold};
            WriteFault::ArmHold(k, pair.plan, j);
            CallOutcome a, b;
            std::atomic<bool> a_done{false}, b_done{false};
            std::thread first{[&] {
                WriteFault::ForCall(1);
                a = OutcomeOf([&] { return pair.first(ctx); });
                a_done = true;
                WriteFault::Notify();
            }};
            WriteFault::WaitFor([&] { return WriteFault::Held() || a_done.load(); });
            const bool held{!a_done.load()};
            std::thread second{[&] {
                WriteFault::ForCall(2);
                b = OutcomeOf([&] { return pair.second(ctx); });
                b_done = true;
                WriteFault::Notify();
            }};
            // Whether the second call goes on (ends, or reaches its own hold) while the first is
            // held. One that waits is given a short while to show that it does not go on; one
            // that answers is waited for within a bound far past any call's time, so that a
            // loaded machine never reads as a wait.
            const auto went_on{[&] { return b_done.load() || WriteFault::HeldSecond(); }};
            const bool answers{pair.meets == Second::ANSWERS};
            const bool went{WriteFault::WaitFor(went_on, answers ? std::chrono::milliseconds{20000} : std::chrono::milliseconds{200})};
            WriteFault::Release();
            // The first goes on while the second stays held, as long as it need not wait for
            // the second (a short while): another interleaving, which the checks hold for too.
            if (WriteFault::HeldSecond()) WriteFault::WaitFor([&] { return a_done.load(); }, std::chrono::milliseconds{200});
            WriteFault::ReleaseSecond();
            first.join();
            second.join();
            node.SyncEvents();
            const bool fired_first{WriteFault::Fired()}, fired_second{WriteFault::FiredSecond()};
            WriteFault::Lift();
            const std::string account{strprintf("first %s (held %d, fault met %d); second (held at op %llu) %s (went on while the first was held %d, fault met %d)",
                                                a.Text(), held, fired_first, static_cast<unsigned long long>(j), b.Text(), went, fired_second)};
            std::printf("k %llu j %llu: %s\n", static_cast<unsigned long long>(k), static_cast<unsigned long long>(j), account.substr(0, 400).c_str());
            SCOPED_TRACE(account);
            if (held && pair.meets == Second::ANSWERS) EXPECT_TRUE(went) << "the second call waited for the held first one; it is to answer at once";
            if (held && pair.meets == Second::WAITS) EXPECT_FALSE(went) << "the second call went on while the first was held; it is to wait for it";
            pair.check(ctx, a, b);
            EXPECT_TRUE(node.ConnectNextBlock()) << "a wallet does not follow the next block";
            return "";
        });
    }
};

TEST_P(WalletTwoCalls, SecondDuringTheFirstsEachWrite)
{
    const SweepFixture& fixture{SweepFixture::Get()};
    ASSERT_TRUE(fixture.Built()) << fixture.Failures();
    const std::string name{P().name + "/" + GetParam().backend};
    const KnownPair* known{FindKnownPair(P().name, GetParam().backend)};
    if (known && known->shows.empty()) GTEST_SKIP() << name << " waits for " << known->waits_for;
    const walletrpc_test::ChildResult dry{RunPair(std::nullopt)};
    ASSERT_TRUE(dry.passed) << name << " dry run:\n" << dry.failures;
    const size_t line_end{dry.payload.find('\n')};
    ASSERT_NE(line_end, std::string::npos) << name << " dry run: no count of the second call";
    const auto [count, commit_ks, first_ks]{walletrpc_test::ReadDryRunLine(dry.payload.substr(0, line_end))};
    const uint64_t second_count{std::stoull(dry.payload.substr(line_end + 1))};
    ASSERT_GT(count, 0u) << name << ": the first call writes nothing, so no hold tests anything";
    // The first op of each of its commits: a hold there, then a fault, refuses that commit
    // after the second call ran; a refused call's clean-up meets the second call's names only
    // when held past its own.
    const std::vector<uint64_t> ks{walletrpc_test::SweepKs(count, name + "/two calls", 1, first_ks)};
    // The sample's k (the first, the last and a seeded one; every k in a full run) meet each of
    // the second call's three holds; a commit's first op outside it meets one of them, taken in
    // turn from a seeded start, so that a run still meets each hold at the commits (all three at
    // each commit's k made the table cost about three times as much).
    const std::vector<uint64_t> sampled{walletrpc_test::SweepKs(count, name + "/two calls")};
    size_t turn{static_cast<size_t>(walletrpc_test::SweepSeed() % 3)}, runs{0};
    std::printf("%s (its second call %s): %llu ops of the first call, %llu of the second alone, %zu k run\n", name.c_str(), SecondName(P().meets),
                static_cast<unsigned long long>(count), static_cast<unsigned long long>(second_count), ks.size());
    size_t skipped{0};
    for (const uint64_t k : ks) {
        // The second held at its first, its last and a seeded op between (as it counts alone:
        // beside the first it may make fewer), or, where it writes nothing, not held.
        std::vector<uint64_t> js{walletrpc_test::SweepKs(second_count, strprintf("%s/two calls/second at %llu", name, static_cast<unsigned long long>(k)))};
        if (js.empty()) js.push_back(0);
        if (!std::binary_search(sampled.begin(), sampled.end(), k)) js = {js[turn++ % js.size()]};
        for (const uint64_t j : js) {
            ++runs;
            const walletrpc_test::ChildResult run{RunPair(std::pair{k, j})};
            if (known && !run.passed && run.failures.find(known->shows) != std::string::npos && run.failures.find("the process ") == std::string::npos) {
                std::printf("known: %s held at k %llu, j %llu waits for %s\n", name.c_str(), static_cast<unsigned long long>(k), static_cast<unsigned long long>(j),
                            known->waits_for.c_str());
                ++skipped;
                continue;
            }
            EXPECT_TRUE(run.passed) << name << " held at k " << k << " of " << count << ", its second call at " << j << " of " << second_count << ":\n" << run.failures;
        }
    }
    std::printf("%s: %zu runs of the pair\n", name.c_str(), runs);
    if (skipped > 0 && !HasFailure()) GTEST_SKIP() << skipped << " known failures skipped (see above)";
}

INSTANTIATE_TEST_SUITE_P(Pairs, WalletTwoCalls,
                         ::testing::ValuesIn(walletrpc_test::SweepParams<PairParam>(Pairs().size(), [](size_t i) { return Pairs()[i].backends; })),
                         [](const auto& info) { return walletrpc_test::SweepCaseName(Pairs().at(info.param.pair).name, info.param.backend); });

} // namespace
