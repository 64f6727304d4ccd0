#ifndef VORLENT_TEST_WALLETRPC_POWER_CUT_SWEEP_H
#define VORLENT_TEST_WALLETRPC_POWER_CUT_SWEEP_H

// The write-fault sweeps' operations run with the power cut (test/wallet/util/power_cut.h) at
// their k-th op, or right after they returned, on the fixture's files as the device holds them
// and what the wallet's load and the preparation made durable: the files as the device then holds them, under
// each rule (test/wallet/util/power_cut.h), opened in a fresh process. What a call that returned stored is there,
// what the call did not touch is there, and the wallet opens without the wallet tool (or, one
// the call was making, is missing and can be made again, or is refused with a text its row
// lists and holds no more than that text says); a wallet the call made is exactly the one it
// asked for, and a call whose row says it is whole leaves its wallet as it was or as the whole
// call leaves it; the node follows the next block.
//
// The k of an operation of `count` ops run from 1 to count + 1 (the cut after the return); in
// CI mode its last, its first, a seeded one between, and of the dry run's transactions
// (DryRunTransactions), at each change from one kind of transaction to another (once a pair of
// kinds), the op after the device holds the last transaction of the old kind (a call that
// commits in pieces of a kind is cut after its last piece) and the op after it holds the first
// of the new kind, and the sync of a folder that ends data writes made while a name made before
// them waited for it (WritesBeforeANewName). The cuts before a commit and inside it are
// those of the sample and of the whole sweep.

#include <test/util/tempdir.h>
#include <test/wallet/util/power_cut.h>
#include <test/wallet/util/write_fault.h>
#include <test/walletrpc/write_fault_sweep.h>
#include <wallet/walletdb.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace walletrpc_test {

/** A table's operation, as a power cut runs it on a node. */
struct CutSteps {
    //! Before the cut is armed: it is on the device.
    std::function<void()> prepare;
    //! The call; an RPC error is thrown as its error object.
    std::function<UniValue()> call;
    //! After the reopen, of a call that returned: what it stored is there (may be empty).
    std::function<void(const UniValue& result)> stored;
    //! The wallet whose state is checked.
    std::function<std::string()> subject;
    //! What the preparation left that the reopened process's steps need.
    std::function<UniValue()> saved;
    //! Of a call that makes the subject: after the reopen, the subject is exactly the wallet
    //! the call asked for (empty: the row does not say, and a cut that leaves it made fails).
    std::function<void()> made{};
    //! Of a call that makes the subject: the texts one of which a refused reopen of a
    //! half-made subject holds (none: no refusal is allowed); one after WITHOUT_DATA_FILE only
    //! where its folder holds no data file.
    std::vector<std::string> refusals{};
    //! The call leaves its subject as it was or as the whole call leaves it, nothing between.
    bool whole{false};
    //! Of a call that encrypts the subject or rewrites its encrypted keys: the passphrases one
    //! of which unlocks it after. The reopen then loads it, unlocks it, backs it up and reads
    //! every byte its files and that backup hold for the keys it held unencrypted before the
    //! preparation: none is found unless the call's answer said that some may remain.
    std::vector<std::string> passphrases{};
};
//! Before a refusal text of CutSteps: allowed only where the wallet's folder holds no data file.
inline const std::string WITHOUT_DATA_FILE{"without a data file: "};

/** The steps on a node; saved: what the cut process's steps saved (null in that process). */
using CutStepsFor = std::function<CutSteps(SweepNode& node, const UniValue& saved)>;

namespace cut_detail {
//! The lines of a that b lacks (as many times as a has them more), one a line.
inline std::string OnlyIn(const std::string& a, const std::string& b)
{
    std::string only;
    const std::string diff{LineDiff(a, b)};
    for (size_t at{0}; at < diff.size();) {
        const size_t end{diff.find('\n', at)};
        if (diff.compare(at, 4, "  - ") == 0) only += diff.substr(at + 4, end - at - 4) + "\n";
        at = end + 1;
    }
    return only;
}
//! A snapshot's text without its balances.
inline std::string WithoutBalances(const std::string& snapshot)
{
    UniValue state;
    if (snapshot.empty() || !state.read(snapshot)) return snapshot;
    UniValue kept{UniValue::VType::Object};
    for (const std::string& key : state.getKeys()) {
        if (key != "balances") kept.pushKV(key, state[key]);
    }
    return kept.write(1);
}
//! The files and folders under dir: each path below it and a file's content.
inline std::map<std::string, std::optional<std::string>> Tree(const fs::path& dir)
{
    std::map<std::string, std::optional<std::string>> tree;
    std::error_code ec;
    for (fs::recursive_directory_iterator it{dir, ec}, end; !ec && it != end; it.increment(ec)) {
        const std::string rel{fs::PathToString(fs::relative(it->path(), dir))};
        if (it->is_directory(ec)) {
            tree[rel] = std::nullopt;
            continue;
        }
        tree[rel] = test_util::ReadText(it->path());
    }
    return tree;
}
//! What a refused open of a wallet's folder shows of it: each file's size, and the library's
//! own messages (its error file), so that a refusal that does not repeat says why.
inline std::string FolderSeen(const fs::path& dir)
{
    std::string seen;
    for (const auto& [rel, content] : Tree(dir)) {
        seen += content ? strprintf("\n  %s: %u bytes", rel, content->size()) : strprintf("\n  %s/", rel);
        if (content && rel == "db.log" && !content->empty()) seen += ":\n" + content->substr(content->size() > 2000 ? content->size() - 2000 : 0);
    }
    return seen;
}

/** Of each name the ops create, when other files are written before any folder is synced, the
 *  cuts just before that folder sync, and 8 and 16 ops before it where those still follow the
 *  first such write (a run's ops may come a few earlier than the dry run's): the device then
 *  holds data writes made while the new name could still be lost, which only the write-back
 *  rules tell from the others; the latest writes are those most likely to point into the new
 *  file. A folder is a name the ops sync and never write (SQLite's folder syncs have an empty
 *  name). */
inline std::set<uint64_t> WritesBeforeANewName(const std::vector<std::string>& ops)
{
    const auto split = [](const std::string& op) {
        const size_t space{op.find(' ')};
        return std::pair{op.substr(0, space), space == std::string::npos ? std::string{} : op.substr(space + 1)};
    };
    std::set<std::string> written;
    for (const std::string& op : ops) {
        const auto [kind, name] = split(op);
        if (kind == "write" || kind == "truncate") written.insert(name);
    }
    std::set<uint64_t> ks;
    for (size_t i{0}; i < ops.size(); ++i) {
        const auto [kind, made] = split(ops[i]);
        if (kind != "create") continue;
        std::optional<size_t> other_written;
        for (size_t j{i + 1}; j < ops.size(); ++j) {
            const auto [then, name] = split(ops[j]);
            if (name.empty() || (then == "sync" && !written.count(name))) {
                // The op at index j is the (j + 1)-th; the first cut after that write is its index + 2.
                for (const size_t before : {0, 8, 16}) {
                    if (other_written && j + 1 >= *other_written + 2 + before) ks.insert(j + 1 - before);
                }
                break;
            }
            if (then == "write" && name != made && !other_written) other_written = j;
        }
    }
    return ks;
}

//! The record types a refusal of a half-made wallet allows its file to hold: none where the
//! file does not read as a database; else the version, and the flags where the text says the
//! file holds them.
inline std::set<std::string> AllowedRecords(const std::string& refusal)
{
    if (refusal.find("not in recognized format") != std::string::npos) return {};
    std::set<std::string> allowed{wallet::DBKeys::VERSION};
    // The versions come with the flags, and the chain's position follows them: neither holds a key.
    if (refusal.find("holds its flags") != std::string::npos) {
        allowed.insert({wallet::DBKeys::FLAGS, wallet::DBKeys::MINVERSION, wallet::DBKeys::BESTBLOCK, wallet::DBKeys::BESTBLOCK_NOMERKLE});
    }
    // The encryption's transaction marks the rewrite it owes beside its key: a mark, no key.
    if (refusal.find("and its encryption key") != std::string::npos) allowed.insert({wallet::DBKeys::MASTER_KEY, wallet::DBKeys::REWRITE_DUE});
    return allowed;
}

//! The DryRunLine of the cuts (see above), taken after the call.
inline std::string CutLine()
{
    const std::vector<DryRunTransaction> transactions{DryRunTransactions()};
    std::set<uint64_t> ks;
    std::set<std::pair<std::string, std::string>> changes;
    for (size_t i{0}; i < transactions.size(); ++i) {
        const std::string before{i > 0 ? transactions[i - 1].shape : ""};
        if (i > 0 && before == transactions[i].shape) continue;
        if (!changes.insert({before, transactions[i].shape}).second) continue;
        ks.insert(transactions[i].durable + 1);
        if (i > 0) ks.insert(transactions[i - 1].durable + 1);
    }
    ks.merge(WritesBeforeANewName(wallet_test::WriteFault::Ops()));
    return DryRunLine(ks);
}
} // namespace cut_detail

/** What a creation asks for. */
struct AskedWallet {
    bool descriptors{true};
    bool blank{false};
    bool private_keys{true};
    bool encrypted{false};
};

/** A wallet's kind, one fact a line: its file's format, its flags, its encryption, and its
 *  descriptors (each one's type, whether active, which chain) or, for a legacy wallet, whether
 *  it holds an HD seed and keys. */
inline std::string KindOf(SweepNode& node, const std::string& name)
{
    const UniValue info{node.CallWallet(name, "getwalletinfo")};
    std::vector<std::string> lines{
        "format " + info["format"].get_str(),
        strprintf("descriptors %d", info["descriptors"].get_bool()),
        strprintf("private keys %d", info["private_keys_enabled"].get_bool()),
        strprintf("blank %d", info["blank"].get_bool()),
        strprintf("encrypted %d", !info.find_value("unlocked_until").isNull()),
    };
    if (info["descriptors"].get_bool()) {
        const UniValue listed{node.CallWallet(name, "listdescriptors")["descriptors"]};
        for (size_t i = 0; i < listed.size(); ++i) {
            const std::string desc{listed[i]["desc"].get_str()};
            lines.push_back(strprintf("descriptor %s %s %s", desc.substr(0, desc.find_first_of("[")), listed[i]["active"].get_bool() ? "active" : "inactive",
                                      listed[i].find_value("internal").isTrue() ? "internal" : "external"));
        }
    } else {
        const std::shared_ptr<wallet::CWallet> w{node.GetWallet(name)};
        const wallet::LegacyDataSPKM* legacy{w ? w->GetLegacyDataSPKM() : nullptr};
        lines.push_back(strprintf("hd seed %d", !info.find_value("hdseedid").isNull()));
        lines.push_back(strprintf("keys %d", legacy && !legacy->GetKeys().empty()));
    }
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const std::string& line : lines) out += line + "\n";
    return out;
}

/** The kind (KindOf) of the wallet a creation asks for: SQLite holds descriptor wallets only,
 *  Berkeley DB legacy ones; a wallet with private keys that is not blank holds the four types'
 *  active descriptors of both chains, or a legacy HD seed and its keys. */
inline std::string AskedKind(const AskedWallet& asked)
{
    const bool keys{asked.private_keys && !asked.blank};
    std::vector<std::string> lines{
        std::string{"format "} + (asked.descriptors ? "sqlite" : "bdb"),
        strprintf("descriptors %d", asked.descriptors),
        strprintf("private keys %d", asked.private_keys),
        strprintf("blank %d", asked.blank),
        strprintf("encrypted %d", asked.encrypted),
    };
    if (asked.descriptors) {
        for (const char* type : {"pkh(", "sh(wpkh(", "wpkh(", "tr("}) {
            for (const char* chain : {"external", "internal"}) {
                if (keys) lines.push_back(strprintf("descriptor %s active %s", type, chain));
            }
        }
    } else {
        lines.push_back(strprintf("hd seed %d", keys));
        lines.push_back(strprintf("keys %d", keys));
    }
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const std::string& line : lines) out += line + "\n";
    return out;
}

/** The wallet of the name is exactly the one asked for. */
inline void ExpectAskedKind(SweepNode& node, const std::string& name, const AskedWallet& asked)
{
    const std::string kind{KindOf(node, name)}, wanted{AskedKind(asked)};
    EXPECT_TRUE(kind == wanted) << "the wallet " << name << " is not the one asked for (-), it is (+):\n" << LineDiff(wanted, kind);
}

/** The dry run: its DryRunLine and the lines of the subject's snapshot the call changed. */
inline ChildResult CutDryRun(const std::string& backend, const CutStepsFor& steps_for)
{
    const SweepFixture& fixture{SweepFixture::Get()};
    return RunInChild([&]() -> std::string {
        SweepNode node{fixture, backend};
        CutSteps steps{steps_for(node, UniValue{})};
        steps.prepare();
        if (ChildFailed()) return "";
        const std::string subject{steps.subject()};
        const std::string before{Loaded(node, subject) ? Snapshot(node, subject) : ""};
        wallet_test::WriteFault::Count();
        try {
            steps.call();
        } catch (const UniValue& e) {
            ADD_FAILURE() << "it fails with no fault: " << e.write();
        }
        wallet_test::WriteFault::Lift();
        const std::string line{cut_detail::CutLine()};
        const std::string after{Loaded(node, subject) ? Snapshot(node, subject) : ""};
        // The wallet the call made, as the reopen judges it: an unfaulted creation makes exactly
        // what it asks for.
        if (steps.made && Loaded(node, subject)) steps.made();
        UniValue out{UniValue::VType::Object};
        out.pushKV("changed", cut_detail::OnlyIn(before, after));
        out.pushKV("after", cut_detail::WithoutBalances(after));
        return line + "\n" + out.write();
    });
}

/** The process that is cut at its k-th op (count + 1 and beyond: after the return); its payload
 *  the cut's account (a JSON object). */
inline ChildResult CutRun(const std::string& backend, const CutStepsFor& steps_for, uint64_t k, const fs::path& images)
{
    const SweepFixture& fixture{SweepFixture::Get()};
    return RunInChild([&]() -> std::string {
        // The fixture's files are on the device; the load and the preparation are followed.
        SweepNode node{fixture, ""};
        wallet_test::PowerCut::Track(node.WalletDir());
        node.Call("loadwallet", JsonArgs(backend));
        CutSteps steps{steps_for(node, UniValue{})};
        const UniValue secrets{steps.passphrases.empty() ? UniValue{UniValue::VType::Array} : PlainSecrets(*node.GetWallet(backend))};
        steps.prepare();
        if (ChildFailed()) return "";
        UniValue account{UniValue::VType::Object};
        const std::string subject{steps.subject()};
        account.pushKV("subject", subject);
        // A wallet unloaded that the call loads existed: only one the call makes did not.
        std::error_code ec;
        account.pushKV("existed", Loaded(node, subject) || fs::exists(node.WalletDir() / fs::PathFromString(subject), ec));
        account.pushKV("before", Loaded(node, subject) ? Snapshot(node, subject) : "");
        account.pushKV("saved", steps.saved());
        account.pushKV("secrets", secrets);
        account.pushKV("returned", false);
        // Read by the cut's end on whichever thread makes the op; the call's thread waits in it.
        const std::string cut_inside{account.write()};
        const std::string* told{&cut_inside};
        // The end skips every destructor: the node's directory goes first.
        const fs::path data_dir{node.DataDir()};
        wallet_test::PowerCut::Arm(k, images, [&told, &data_dir] {
            std::error_code ec;
            fs::remove_all(data_dir, ec);
            EndChildNow(*told);
        });
        UniValue result;
        try {
            result = steps.call();
        } catch (const UniValue& e) {
            wallet_test::WriteFault::Lift();
            ADD_FAILURE() << "refused with no fault: " << e.write();
            return "";
        }
        // Returned before its k-th op: the device keeps nothing more, and the cut comes now.
        wallet_test::WriteFault::Lift();
        account.pushKV("returned", true);
        account.pushKV("result", result);
        account.pushKV("in_memory", Loaded(node, subject) ? Snapshot(node, subject) : "");
        const std::string cut_after{account.write()};
        told = &cut_after;
        wallet_test::PowerCut::CutNow();
        return cut_after;
    });
}

/** After a reopen of an encrypting call's subject (CutSteps::passphrases): a rewrite the cut
 *  left owed is done by this load or by the unlock, so neither the files nor a backup made now
 *  hold a key the wallet held unencrypted, unless the call answered that they may. */
inline void ExpectKeysGoneAfterCut(SweepNode& node, const std::string& subject, const UniValue& account, const std::vector<std::string>& passphrases)
{
    const std::string answer{account["returned"].get_bool() ? account["result"].getValStr() : ""};
    // Reopened unencrypted (cut before the encryption's commit), it holds its keys as it did.
    if (SaysKeysMayRemain(answer) || node.CallWallet(subject, "getwalletinfo").find_value("unlocked_until").isNull()) return;
    {
        bool unlocked{false};
        for (const std::string& passphrase : passphrases) {
            if (node.Error("walletpassphrase", JsonArgs(passphrase, 600), WalletUri(subject)).isNull()) unlocked = true;
            if (unlocked) break;
        }
        EXPECT_TRUE(unlocked) << "no passphrase of the row unlocks the wallet after the cut";
    }
    const fs::path backup{node.DataDir() / "after-cut.dat"};
    const UniValue backed_up{node.Error("backupwallet", JsonArgs(fs::PathToString(backup)), WalletUri(subject))};
    EXPECT_TRUE(backed_up.isNull()) << "no backup after the cut: " << backed_up.write();
    EXPECT_EQ(node.Error("unloadwallet", JsonArgs(subject)).write(), "null");
    std::vector<fs::path> files{WalletFiles(node.WalletDir() / fs::PathFromString(subject))};
    if (backed_up.isNull()) files.push_back(backup);
    const std::string found{PlainKeysIn(files, account["secrets"], node.DataDir())};
    EXPECT_TRUE(found.empty()) << "after the cut, its reload and an unlock, files still hold keys the wallet held unencrypted, and no answer said so"
                               << (account["returned"].get_bool() ? " (answered: " + answer + ")" : " (cut inside the call)") << ":\n" << found;
}

/** The files the cut left under a rule, opened in a fresh process and checked. `dry` is the
 *  dry run's account: the lines the call changed ("changed") and the subject after it
 *  ("after", balances aside). */
inline ChildResult CutReopen(const UniValue& account, const UniValue& dry, const CutStepsFor& steps_for, const fs::path& image)
{
    const SweepFixture& fixture{SweepFixture::Get()};
    return RunInChild([&]() -> std::string {
        SweepNode node{fixture.Chain(), image, "", fixture.NodeDir()};
        CutSteps steps{steps_for(node, account["saved"])};
        const std::string subject{account["subject"].get_str()};
        const bool returned{account["returned"].get_bool()};
        // An answer that says nothing of earlier keys holds on the device as the cut left it,
        // before any load: a rewrite whose new name or removed log waits for its folder's sync
        // brings the earlier file back, which no later load may be needed to put right.
        if (returned && !account["secrets"].empty() && !SaysKeysMayRemain(account["result"].getValStr())) {
            const std::string found{PlainKeysIn(WalletFiles(node.WalletDir() / fs::PathFromString(subject)), account["secrets"], node.DataDir())};
            EXPECT_TRUE(found.empty()) << "answered with no word of earlier keys (" << account["result"].write()
                                       << "), its files after the cut, before any load, hold keys the wallet held unencrypted:\n" << found;
        }
        const UniValue load_error{node.Error("loadwallet", JsonArgs(subject))};
        const bool making{!returned && !account["existed"].get_bool()};
        if (!load_error.isNull()) {
            // Only a wallet the cut call was making may be missing or refused (a half-made one,
            // whose name then stays taken); one missing can be made again.
            const fs::path wallet_path{node.WalletDir() / fs::PathFromString(subject)};
            EXPECT_TRUE(making) << "the wallet does not open after the cut: " << load_error.write() << "\nits folder:" << cut_detail::FolderSeen(wallet_path);
            std::error_code ec;
            if (making && fs::exists(wallet_path, ec)) {
                // Refused with a text the row lists for a half-made wallet, and the file holds
                // nothing of the creation but what that text says it holds.
                const std::string message{load_error["message"].isStr() ? load_error["message"].get_str() : load_error.write()};
                const bool data_file{fs::exists(wallet_path / "wallet.dat", ec)};
                const auto listed{std::find_if(steps.refusals.begin(), steps.refusals.end(), [&](const std::string& text) {
                    if (text.starts_with(WITHOUT_DATA_FILE)) return !data_file && message.find(text.substr(WITHOUT_DATA_FILE.size())) != std::string::npos;
                    return message.find(text) != std::string::npos;
                })};
                EXPECT_TRUE(listed != steps.refusals.end()) << "a half-made wallet is refused with a text its row does not list" << (data_file ? " (its data file is there)" : "")
                                                            << ": " << message << "\nits folder:" << cut_detail::FolderSeen(wallet_path);
                const std::set<std::string> allowed{cut_detail::AllowedRecords(message)};
                const FileRecords file{ReadFileRecords(wallet_path)};
                std::string held;
                for (const auto& [type, n] : file.record_types) {
                    if (!allowed.count(type)) held += strprintf(" %s (%u)", type, n);
                }
                EXPECT_TRUE(held.empty()) << "a creation cut short left its records" << held << " in a file the load refuses: " << load_error.write();
                EXPECT_TRUE(file.read || !file.opened) << "a creation cut short left a file whose records do not read (" << file.error << "): " << load_error.write();
            }
            if (making && !fs::exists(wallet_path, ec)) {
                try {
                    steps.call();
                } catch (const UniValue& again) {
                    ADD_FAILURE() << "made again after the cut, refused: " << again.write();
                }
            }
        } else {
            // The balances aside: they follow the pool, and the fresh process's is not the cut one's.
            const std::string reopened{cut_detail::WithoutBalances(Snapshot(node, subject))};
            const bool existed{account["existed"].get_bool()};
            if (returned) {
                const std::string held{cut_detail::WithoutBalances(account["in_memory"].get_str().empty() ? account["before"].get_str() : account["in_memory"].get_str())};
                EXPECT_TRUE(held == reopened) << "returned: what memory held (-) differs from the file after the cut (+):\n" << LineDiff(held, reopened);
                if (steps.stored) steps.stored(account["result"]);
            } else if (existed) {
                // Cut inside the call: what it does not change is there.
                const std::string before{cut_detail::WithoutBalances(account["before"].get_str())};
                const std::string lost{cut_detail::OnlyIn(cut_detail::OnlyIn(before, dry["changed"].get_str()), reopened)};
                EXPECT_TRUE(lost.empty()) << "cut inside the call: lost what it does not change:\n" << lost;
                if (steps.whole) {
                    const std::string after{dry["after"].get_str()};
                    EXPECT_TRUE(reopened == before || reopened == after) << "cut inside the call: the wallet is neither as it was nor as the whole call leaves it; "
                                                                            "against before (-) and the reopened (+):\n"
                                                                         << LineDiff(before, reopened) << "against after (-) and the reopened (+):\n"
                                                                         << LineDiff(after, reopened);
                }
            }
            // A wallet the call made, cut inside or after the return: exactly the one asked for.
            // A row that does not say what it makes cannot be judged, and fails.
            if (!existed) {
                EXPECT_TRUE(steps.made) << "the cut call made the wallet, and its row does not say what it asks for: the reopen cannot judge it";
                if (steps.made) steps.made();
            }
        }
        EXPECT_TRUE(node.ConnectNextBlock()) << "a wallet does not follow the next block after the cut";
        if (load_error.isNull() && !account["secrets"].empty()) ExpectKeysGoneAfterCut(node, subject, account, steps.passphrases);
        return "";
    });
}

/** A table case's power cuts: the dry run, then each k (see above) cut and reopened under each
 *  rule; `known` gives a known failure of a k under a rule ("posix", "journal", "write-back",
 *  "torn"). Returns how many reopenings were taken as known. */
inline size_t PowerCutCase(const std::string& name, const std::string& backend, const std::string& file, const CutStepsFor& steps_for,
                           const std::function<const KnownFailure*(const std::string& rule, uint64_t k)>& known)
{
    const SweepFixture& fixture{SweepFixture::Get()};
    EXPECT_TRUE(fixture.Built()) << fixture.Failures();
    if (!fixture.Built()) return 0;
    const ChildResult dry{CutDryRun(backend, steps_for)};
    EXPECT_TRUE(dry.passed) << name << " dry run:\n" << dry.failures;
    if (!dry.passed) return 0;
    const size_t line_end{dry.payload.find('\n')};
    const auto [count, commits, device_ks]{ReadDryRunLine(dry.payload.substr(0, line_end))};
    UniValue dry_account;
    if (line_end == std::string::npos || !dry_account.read(dry.payload.substr(line_end + 1))) {
        ADD_FAILURE() << name << " dry run: no account after its line";
        return 0;
    }
    std::printf("%s: %llu ops, %zu transaction k, power cut\n", name.c_str(), static_cast<unsigned long long>(count), commits.size());
    size_t skipped{0};
    for (const uint64_t k : SweepKs(count + 1, name + "/power cut", 1, commits)) {
        test_util::TempDir images;
        const ChildResult cut{CutRun(backend, steps_for, k, images.path())};
        EXPECT_TRUE(cut.passed) << name << " cut at k " << k << " of " << count << ":\n" << cut.failures;
        if (!cut.passed) continue;
        UniValue account;
        if (!account.read(cut.payload)) {
            ADD_FAILURE() << name << " cut at k " << k << ": no account of the cut";
            continue;
        }
        // Rules that leave the same files (no name change waits for its folder's sync, no write
        // waits for its sync): one reopening answers for them.
        std::vector<std::pair<std::map<std::string, std::optional<std::string>>, ChildResult>> earlier;
        for (const wallet_test::NameRule rule : {wallet_test::NameRule::Posix, wallet_test::NameRule::Journal, wallet_test::NameRule::WriteBack, wallet_test::NameRule::Torn}) {
            const std::string rule_name{wallet_test::PowerCut::RuleName(rule)};
            const fs::path image{wallet_test::PowerCut::Image(images.path(), rule)};
            const KnownFailure* entry{known(rule_name, k)};
            if (entry && entry->shows.empty()) {
                std::printf("skipped: %s power cut at k %llu (%s) waits for %s\n", name.c_str(), static_cast<unsigned long long>(k), rule_name.c_str(), entry->waits_for.c_str());
                ++skipped;
                continue;
            }
            auto tree{cut_detail::Tree(image)};
            const auto same{std::find_if(earlier.begin(), earlier.end(), [&](const auto& e) { return e.first == tree; })};
            const ChildResult reopened{same != earlier.end() ? same->second : CutReopen(account, dry_account, steps_for, image)};
            if (same == earlier.end()) earlier.emplace_back(std::move(tree), reopened);
            if (entry && !reopened.passed && (ShowsKnown(reopened, entry->shows, file) || ShowsKnown(reopened, entry->shows, __FILE__))) {
                std::printf("known: %s power cut at k %llu (%s) waits for %s\n", name.c_str(), static_cast<unsigned long long>(k), rule_name.c_str(), entry->waits_for.c_str());
                ++skipped;
                continue;
            }
            EXPECT_TRUE(reopened.passed) << name << " power cut at k " << k << " of " << count << (account["returned"].get_bool() ? " (after the return)" : "")
                                         << ", " << rule_name << " rule:\n" << reopened.failures;
        }
    }
    return skipped;
}

} // namespace walletrpc_test

#endif // VORLENT_TEST_WALLETRPC_POWER_CUT_SWEEP_H
