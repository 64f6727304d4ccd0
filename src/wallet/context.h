#ifndef VORLENT_WALLET_CONTEXT_H
#define VORLENT_WALLET_CONTEXT_H

#include <sync.h>
#include <util/translation.h>

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class ArgsManager;
class CScheduler;
namespace interfaces {
class Chain;
class Wallet;
} // namespace interfaces

namespace wallet {
class CWallet;
using LoadWalletFn = std::function<void(std::unique_ptr<interfaces::Wallet> wallet)>;

/** What each loaded wallet that needs its user says, gathered into the node's one warning
 *  about wallets. Shared by the context and its wallets, which may outlive it. */
class WalletConditions
{
public:
    /** Sets the wallet's text (none: the wallet needs nothing), then hands the chain the
     *  message of every wallet's text, in the order of their names. */
    void Update(interfaces::Chain& chain, const std::string& wallet_name, const std::optional<bilingual_str>& text);

private:
    // Held while the chain is told, so that the last update is the message that stays.
    Mutex m_mutex;
    std::map<std::string, bilingual_str> m_texts GUARDED_BY(m_mutex);
};

/** State shared by wallet loading, the RPC commands and the GUI's wallet interfaces. The
 *  pointers are not owned; chain and args are set when the context is set up, scheduler when
 *  the wallets start, and all three are read without the mutex. */
struct WalletContext {
    interfaces::Chain* chain{nullptr};
    CScheduler* scheduler{nullptr};
    ArgsManager* args{nullptr};
    /** Held while the load callbacks run, and taken to drop one, so that a dropped callback
     *  is not running once its handler is gone. Taken before loaded_wallets_mutex, which is
     *  not held during the calls: a callback may wait for a thread that lists the wallets. */
    Mutex load_wallet_calls_mutex ACQUIRED_BEFORE(loaded_wallets_mutex);
    Mutex loaded_wallets_mutex;
    std::vector<std::shared_ptr<CWallet>> loaded_wallets GUARDED_BY(loaded_wallets_mutex);
    std::list<LoadWalletFn> load_wallet_callbacks GUARDED_BY(loaded_wallets_mutex);
    const std::shared_ptr<WalletConditions> conditions{std::make_shared<WalletConditions>()};

    WalletContext();
    ~WalletContext();
    WalletContext(const WalletContext&) = delete;
    WalletContext& operator=(const WalletContext&) = delete;
};
} // namespace wallet

#endif // VORLENT_WALLET_CONTEXT_H
