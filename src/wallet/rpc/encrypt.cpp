// The commands that move a wallet between its encryption states: encrypt, unlock for a time
// (with the job that locks it again), change the passphrase, lock.
#include <wallet/rpc/encrypt.h>

#include <interfaces/chain.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <support/allocators/secure.h>
#include <sync.h>
#include <tinyformat.h>
#include <univalue/univalue.h>
#include <util/time.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>

namespace wallet {
namespace {
// Upper bound on how long one walletpassphrase call can keep the key. Larger timeouts are cut down
// to it, not refused: 200000000 becomes 100000000. The cap also keeps the sum of the current time
// and the timeout far from overflowing int64_t.
constexpr int64_t MAX_UNLOCK_SECONDS{100000000};
//! How soon a relock job that found the wallet busy tries again.
constexpr int64_t RELOCK_RETRY_SECONDS{1};

// Shared start of the refusal. It ends in a space because the caller's text completes the
// sentence, as in "before " + "locking the wallet."
const std::string RESCAN_HOLDS_PASSPHRASE{"Error: the wallet is currently being used to rescan the blockchain for related transactions. Please call `abortrescan` before "};

// Searches the full stored length, so a zero byte in the middle is found where a C string function
// would stop in front of it. The commands ask this after a passphrase has failed, to choose the
// longer error text; a zero byte alone is no reason for refusal.
bool EncryptHasNul(const SecureString& passphrase) { return passphrase.find('\0', 0) != SecureString::npos; }

// Throws when a rescan that was started with the passphrase is in progress; `what` names the
// refused action. Encrypting, changing the passphrase and locking call this before they take any
// lock, so the user gets an immediate answer instead of waiting for the rescan to let go.
// walletpassphrase does without it.
void EncryptRefuseWhileRescanning(const CWallet& wallet, const char* what)
{
    if (wallet.m_scan_started_with_passphrase) throw JSONRPCError(RPC_ERR_WALLET, RESCAN_HOLDS_PASSPHRASE + what);
}

// Declared ahead because the two functions need each other: the scheduled lambda runs the job, and
// the job may schedule itself again.
void RelockJob(std::weak_ptr<CWallet> weak_wallet, int64_t relock_time, bool displaced_maybe);

/** Registers the job under the wallet's name, replacing the pending one. */
void ScheduleRelockJob(CWallet& wallet, const std::weak_ptr<CWallet>& weak_wallet, int64_t relock_time, int64_t seconds, bool displaced_maybe)
{
    // The timer name contains the wallet name, so each wallet name has one pending relock job. The
    // lambda captures by value because it runs after this call has returned. `seconds` is the
    // delay until the next run, while relock_time identifies the unlock the job belongs to; on a
    // retry the delay is 1 and relock_time stays the same.
    wallet.chain().rpcRunLater(
        strprintf("lockwallet(%s)", wallet.GetName()),
        [weak_wallet, relock_time, displaced_maybe] { RelockJob(weak_wallet, relock_time, displaced_maybe); }, seconds);
}

/** The job of the unlock that lasts until relock_time. It runs on the RPC timer's thread, which
 *  also reads every HTTP request: it only tries the locks, and while a rescan (or anything
 *  else) holds them it schedules itself again a second later. That is done under the unlock
 *  mutex, so that no walletpassphrase sits between its new relock time and its own job, which
 *  this one would replace. When even that mutex is taken, the job schedules itself anyway, as
 *  one that may have replaced a newer job (displaced_maybe); such a job, finding a newer relock
 *  time, schedules that time's job again. */
void RelockJob(std::weak_ptr<CWallet> weak_wallet, int64_t relock_time, bool displaced_maybe)
{
    // The job holds a weak pointer, so a pending timer does not keep a wallet alive for up to
    // 100000000 seconds. If the wallet is gone, nothing is left to lock.
    const std::shared_ptr<CWallet> wallet{weak_wallet.lock()};
    if (!wallet) return;
    {
        // Same order as in the commands: the master key hold first, then the wallet mutex. The
        // enclosing block releases both before the unlock mutex is tried below, since
        // walletpassphrase takes that one first.
        CWallet::MasterKeyHold relock{*wallet, std::try_to_lock};
        if (relock.owns_lock()) {
            std::unique_lock<RecursiveMutex> lock{wallet->m_wallet_mutex, std::try_to_lock};
            if (lock.owns_lock()) {
                const int64_t current{wallet->m_relock_time};
                // The relock time tells whether this job is still the current one. Unlock until
                // 1060, then unlock again until 1300: a leftover job for 1060 reads 1300 here and
                // must not lock the wallet early.
                if (current == relock_time) {
                    wallet->Lock();
                    // Zero means that no relock is due. Time and key state change together under
                    // both locks.
                    wallet->m_relock_time = 0;
                    return;
                }
                // A different time means a later unlock with its own job, or 0 after walletlock.
                // Unless this job may have pushed that newer job out of the timer, there is
                // nothing to do.
                if (!displaced_maybe) return;
            }
        }
    }

    // Reached when a lock was busy, or when a possibly displaced newer job has to be restored.
    // Trying instead of waiting keeps the timer thread free.
    CWallet::UnlockCallHold unlock_call{*wallet, std::try_to_lock};
    if (!unlock_call.owns_lock()) {
        ScheduleRelockJob(*wallet, weak_wallet, relock_time, RELOCK_RETRY_SECONDS, /*displaced_maybe=*/true);
        return;
    }
    // Read again, because the time may have changed since the locks above were tried or released.
    // With the unlock mutex held, no walletpassphrase can be between storing its time and
    // registering its job.
    const int64_t current{wallet->m_relock_time};
    if (current == 0) return;
    if (current == relock_time) {
        // The unlock is still this job's own, so no newer job can be lost by registering under the
        // same name, and the flag goes back to false.
        ScheduleRelockJob(*wallet, weak_wallet, relock_time, RELOCK_RETRY_SECONDS, /*displaced_maybe=*/false);
    } else if (displaced_maybe) {
        // Puts back the job of the newer unlock with the time it has left. With current at 1300
        // and the clock at 1290 the delay is 10; at 1305 the difference of -5 becomes 0 and the
        // job is due at once.
        ScheduleRelockJob(*wallet, weak_wallet, current, std::max<int64_t>(current - GetTime(), 0), /*displaced_maybe=*/false);
    }
}
} // namespace

// Refuses wallets without private keys first, then wallets already encrypted, then a running
// passphrase rescan. After that it takes the locks, reads the passphrase and leaves the work to
// EncryptWallet.
RPCHelpMan encryptwallet()
{
    return RPCHelpMan{"encryptwallet",
        "\nEncrypts a wallet that is not encrypted yet with 'passphrase'.\n"
        "Afterwards every call that uses private keys (sending, signing) needs walletpassphrase first;\n"
        "walletlock locks the wallet again. An encrypted wallet changes its passphrase with walletpassphrasechange.\n"
        "Encryption creates new key material (a new HD seed, new active descriptors), so make a new\n"
        "backup of the wallet file with backupwallet afterwards.\n",
        {
            {"passphrase", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "The passphrase to encrypt the wallet with: at least 1 character, better long."},
        },
        RPCResult{RPCResult::Type::STR, "", "A string with further instructions"},
        RPCExamples{"\nEncrypt the wallet\n" + HelpExampleCli("encryptwallet", "\"my pass phrase\"") +
                    "\nUnlock it for a minute, to sign or send\n" + HelpExampleCli("walletpassphrase", "\"my pass phrase\" 60") +
                    "\nLock it again\n" + HelpExampleCli("walletlock", "") + "\nAs a JSON-RPC call\n" +
                    HelpExampleRpc("encryptwallet", "\"my pass phrase\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            CWallet& wallet{*pwallet};

            if (wallet.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
                throw JSONRPCError(RPC_ERR_ENCRYPTION_FAILED, "Error: wallet does not contain private keys, nothing to encrypt.");
            }
            if (wallet.IsCrypted()) {
                throw JSONRPCError(RPC_ERR_WRONG_ENCRYPTION_STATE, "Error: running with an encrypted wallet, but encryptwallet was called.");
            }
            EncryptRefuseWhileRescanning(wallet, "encrypting the wallet.");

            // Waits until other users of the master key are done, then takes the wallet mutex.
            // Taking the two in the opposite order could deadlock with the other commands.
            CWallet::MasterKeyHold relock{wallet};
            std::lock_guard<RecursiveMutex> lock{wallet.m_wallet_mutex};
            // A new passphrase is held to MAX_PASSPHRASE_SIZE; one that opens an existing wallet
            // is held to MAX_OPENING_PASSPHRASE_SIZE.
            const SecureString passphrase{PassphraseFromArgument(request.params[0], MAX_PASSPHRASE_SIZE)};
            if (passphrase.empty()) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "passphrase cannot be empty");
            bilingual_str error;
            bilingual_str warning;
            if (!wallet.EncryptWallet(passphrase, &error, &warning)) {
                // EncryptWallet may fail without giving a reason, hence the general text as
                // fallback.
                throw JSONRPCError(RPC_ERR_ENCRYPTION_FAILED, error.empty() ? "Error: Failed to encrypt the wallet." : error.original);
            }
            const std::string answer{"wallet encrypted; The keypool has been flushed and a new HD seed was generated. You need to make a new backup with the backupwallet RPC."};
            // Only a refused rewrite adds to the fixed answer.
            return warning.empty() ? answer : answer + " " + warning.original;
        }};
}

// Works in two steps under one unlock mutex: unlock and store the relock time with the wallet
// mutex held, then register the job that locks the wallet at that time.
RPCHelpMan walletpassphrase()
{
    return RPCHelpMan{"walletpassphrase",
        "\nKeeps the wallet's decryption key in memory for 'timeout' seconds; calls that use private keys\n"
        "need it. Called while the wallet is unlocked, it replaces the unlock time, shorter or longer.\n",
        {
            {"passphrase", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "The wallet passphrase"},
            {"timeout", RPCArg::Type::NUM, RPCArg::Optional::REQUIRED, "Seconds to keep the decryption key; larger values count as 100000000 (about 3 years)."},
        },
        RPCResult{RPCResult::Type::JSON_NULL, "", ""},
        RPCExamples{"\nUnlock for 60 seconds\n" + HelpExampleCli("walletpassphrase", "\"my pass phrase\" 60") +
                    "\nAs a JSON-RPC call\n" + HelpExampleRpc("walletpassphrase", "\"my pass phrase\", 60")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            CWallet& wallet{*pwallet};

            // Held to the end of the call so that relock time and job stay a pair. Otherwise call
            // A could store 1060, call B store 1300 and register its job, and A then replace that
            // job with its own; A's job would find 1300, return, and the wallet would stay
            // unlocked.
            CWallet::UnlockCallHold unlock_call{wallet};
            int64_t seconds;
            int64_t relock_time;
            {
                std::lock_guard<RecursiveMutex> lock{wallet.m_wallet_mutex};
                if (!wallet.IsCrypted()) {
                    throw JSONRPCError(RPC_ERR_WRONG_ENCRYPTION_STATE, "Error: running with an unencrypted wallet, but walletpassphrase was called.");
                }
                const SecureString passphrase{PassphraseFromArgument(request.params[0], MAX_OPENING_PASSPHRASE_SIZE)};
                const int64_t timeout{request.params[1].getInt<int64_t>()};
                // Zero is accepted: the wallet is unlocked and its relock job is due immediately.
                if (timeout < 0) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Timeout cannot be negative.");
                if (passphrase.empty()) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "passphrase cannot be empty");
                seconds = std::min(timeout, MAX_UNLOCK_SECONDS);

                // A wrong passphrase throws before m_relock_time is touched, so an unlock already
                // running keeps its time and its job.
                if (!wallet.Unlock(passphrase)) {
                    if (!EncryptHasNul(passphrase)) throw JSONRPCError(RPC_ERR_WRONG_PASSPHRASE, "Error: The wallet passphrase entered was incorrect.");
                    throw JSONRPCError(RPC_ERR_WRONG_PASSPHRASE,
                                       "Error: The wallet passphrase entered is incorrect. It contains a null character (ie - a zero byte). "
                                       "If the passphrase was set with an earlier version of this software, please try again with only the characters up to — but not including — "
                                       "the first null character. If this is successful, please set a new passphrase to avoid this issue in the future.");
                }
                try {
                    wallet.TopUpKeyPool();
                } catch (const std::runtime_error& e) {
                    // A pool that cannot be refilled now (a full disk) costs the unlock nothing:
                    // the keys are made at a later top-up.
                    wallet.WalletLogPrintf(VLLog::Level::Warning, "The key pool could not be topped up at the unlock: %s\n", e.what());
                }
                // The clock is read after the top-up, so a slow refill does not shorten the
                // unlock. At 1000 with a timeout of 60, the wallet is due to lock at 1060.
                relock_time = GetTime() + seconds;
                wallet.m_relock_time = relock_time;
            }

            try {
                ScheduleRelockJob(wallet, pwallet, relock_time, seconds, /*displaced_maybe=*/false);
            } catch (...) {
                // No job would ever lock it: an unlock without its relock must not outlive the call.
                CWallet::MasterKeyHold relock{wallet};
                std::lock_guard<RecursiveMutex> lock{wallet.m_wallet_mutex};
                wallet.Lock();
                wallet.m_relock_time = 0;
                // Passed on once the wallet is locked again, so the caller sees an error and not
                // the null of a successful unlock.
                throw;
            }
            return UniValue{};
        }};
}

// Replaces the passphrase without touching m_relock_time or the pending job, so a relock that is
// already scheduled stays due.
RPCHelpMan walletpassphrasechange()
{
    return RPCHelpMan{"walletpassphrasechange", "\nChanges the wallet passphrase from 'oldpassphrase' to 'newpassphrase'.\n",
        {
            {"oldpassphrase", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "The current passphrase"},
            {"newpassphrase", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "The new passphrase"},
        },
        RPCResult{RPCResult::Type::JSON_NULL, "", ""},
        RPCExamples{HelpExampleCli("walletpassphrasechange", "\"old one\" \"new one\"") +
                    HelpExampleRpc("walletpassphrasechange", "\"old one\", \"new one\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            CWallet& wallet{*pwallet};

            if (!wallet.IsCrypted()) {
                throw JSONRPCError(RPC_ERR_WRONG_ENCRYPTION_STATE, "Error: running with an unencrypted wallet, but walletpassphrasechange was called.");
            }
            EncryptRefuseWhileRescanning(wallet, "changing the passphrase.");

            CWallet::MasterKeyHold relock{wallet};
            std::lock_guard<RecursiveMutex> lock{wallet.m_wallet_mutex};
            const SecureString old_passphrase{PassphraseFromArgument(request.params[0], MAX_OPENING_PASSPHRASE_SIZE)};
            const SecureString new_passphrase{PassphraseFromArgument(request.params[1], MAX_PASSPHRASE_SIZE)};
            if (old_passphrase.empty() || new_passphrase.empty()) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "passphrase cannot be empty");

            bilingual_str write_error;
            // Two kinds of failure come back as false: write_error is filled when the new record
            // could not be stored, and empty when the old passphrase did not fit.
            if (!wallet.ChangeWalletPassphrase(old_passphrase, new_passphrase, &write_error)) {
                // The right passphrase whose new record was refused: the write's cause, as other write refusals answer.
                if (!write_error.empty()) throw JSONRPCError(RPC_ERR_WALLET, write_error.original);
                if (!EncryptHasNul(old_passphrase)) throw JSONRPCError(RPC_ERR_WRONG_PASSPHRASE, "Error: The wallet passphrase entered was incorrect.");
                throw JSONRPCError(RPC_ERR_WRONG_PASSPHRASE,
                                   "Error: The old wallet passphrase entered is incorrect. It contains a null character (ie - a zero byte). "
                                   "If the old passphrase was set with an earlier version of this software, please try again with only the characters up to — but not including — "
                                   "the first null character.");
            }
            return UniValue{};
        }};
}

// Locks ahead of time. The pending timer job is not cancelled; it finds the changed relock time
// and gives up.
RPCHelpMan walletlock()
{
    return RPCHelpMan{"walletlock",
        "\nWipes the wallet's decryption key from memory, locking the wallet: calls that need it\n"
        "unlocked need walletpassphrase again.\n",
        {},
        RPCResult{RPCResult::Type::JSON_NULL, "", ""},
        RPCExamples{"\nUnlock for two minutes, send, then lock before the time is up\n" + HelpExampleCli("walletpassphrase", "\"my pass phrase\" 120") +
                    HelpExampleCli("sendtoaddress", "\"" + EXAMPLE_ADDRESS[0] + "\" 1.0") + HelpExampleCli("walletlock", "") +
                    "\nAs a JSON-RPC call\n" + HelpExampleRpc("walletlock", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            CWallet& wallet{*pwallet};

            if (!wallet.IsCrypted()) {
                throw JSONRPCError(RPC_ERR_WRONG_ENCRYPTION_STATE, "Error: running with an unencrypted wallet, but walletlock was called.");
            }
            EncryptRefuseWhileRescanning(wallet, "locking the wallet.");

            CWallet::MasterKeyHold relock{wallet};
            std::lock_guard<RecursiveMutex> lock{wallet.m_wallet_mutex};
            wallet.Lock();
            // Without this reset, the job of the ended unlock would still match its time and run a
            // lock of its own.
            wallet.m_relock_time = 0;
            return UniValue{};
        }};
}
} // namespace wallet
