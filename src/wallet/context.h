#ifndef VORLENT_WALLET_CONTEXT_H
#define VORLENT_WALLET_CONTEXT_H

#include <sync.h>

#include <functional>
#include <list>
#include <memory>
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

/** State shared by wallet loading, the RPC commands and the GUI's wallet interfaces. The
 *  pointers are not owned; chain and args are set when the context is set up, scheduler when
 *  the wallets start, and all three are read without the mutex. */
struct WalletContext {
    interfaces::Chain* chain{nullptr};
    CScheduler* scheduler{nullptr};
    ArgsManager* args{nullptr};
    Mutex loaded_wallets_mutex;
    std::vector<std::shared_ptr<CWallet>> loaded_wallets GUARDED_BY(loaded_wallets_mutex);
    std::list<LoadWalletFn> load_wallet_callbacks GUARDED_BY(loaded_wallets_mutex);

    WalletContext();
    ~WalletContext();
    WalletContext(const WalletContext&) = delete;
    WalletContext& operator=(const WalletContext&) = delete;
};
} // namespace wallet

#endif // VORLENT_WALLET_CONTEXT_H
