// The loaded wallets of a context, the load callbacks, and the node's "wallet" setting that
// lists the wallets to load at start-up.
#include <wallet/wallet.h>

#include <interfaces/chain.h>
#include <interfaces/handler.h>
#include <interfaces/wallet.h>
#include <univalue/univalue.h>
#include <util/translation.h>
#include <wallet/context.h>

#include <algorithm>
#include <cassert>
#include <list>

namespace wallet {
namespace {
const std::string WALLET_SETTING{"wallet"};
} // namespace

bool AddWalletSetting(interfaces::Chain& chain, const std::string& wallet_name)
{
    const auto update = [&](common::SettingsValue& setting_value) -> std::optional<interfaces::SettingsAction> {
        if (!setting_value.isArray()) setting_value.setArray();
        for (const UniValue& value : setting_value.getValues()) {
            if (value.isStr() && value.get_str() == wallet_name) return interfaces::SettingsAction::SKIP_WRITE;
        }
        setting_value.push_back(wallet_name);
        return interfaces::SettingsAction::WRITE;
    };
    return chain.updateRwSetting(WALLET_SETTING, update);
}

bool RemoveWalletSetting(interfaces::Chain& chain, const std::string& wallet_name)
{
    const auto update = [&](common::SettingsValue& setting_value) -> std::optional<interfaces::SettingsAction> {
        if (!setting_value.isArray()) return interfaces::SettingsAction::SKIP_WRITE;
        UniValue kept{UniValue::VType::Array};
        for (const UniValue& value : setting_value.getValues()) {
            if (!value.isStr() || value.get_str() != wallet_name) kept.push_back(value);
        }
        if (kept.size() == setting_value.size()) return interfaces::SettingsAction::SKIP_WRITE;
        setting_value = std::move(kept);
        return interfaces::SettingsAction::WRITE;
    };
    return chain.updateRwSetting(WALLET_SETTING, update);
}

void UpdateLoadOnStartupSetting(interfaces::Chain& chain, const std::string& wallet_name, std::optional<bool> load_on_start,
                                std::vector<bilingual_str>& warnings)
{
    if (!load_on_start) return;
    if (*load_on_start && !AddWalletSetting(chain, wallet_name)) {
        warnings.emplace_back(Untranslated("Wallet load on startup setting could not be updated, so wallet may not be loaded next node startup."));
    } else if (!*load_on_start && !RemoveWalletSetting(chain, wallet_name)) {
        warnings.emplace_back(Untranslated("Wallet load on startup setting could not be updated, so wallet may still be loaded next node startup."));
    }
}

bool AddWallet(WalletContext& context, const std::shared_ptr<CWallet>& wallet)
{
    assert(wallet);
    std::lock_guard<Mutex> lock(context.loaded_wallets_mutex);
    auto& wallets = context.loaded_wallets;
    if (std::find(wallets.begin(), wallets.end(), wallet) != wallets.end()) return false;
    wallets.push_back(wallet);
    wallet->ConnectScriptPubKeyManNotifiers();
    wallet->NotifyCanGetAddressesChanged();
    return true;
}

bool RemoveWallet(WalletContext& context, const std::shared_ptr<CWallet>& wallet, std::optional<bool> load_on_start, std::vector<bilingual_str>& warnings)
{
    assert(wallet);
    interfaces::Chain& chain{wallet->chain()};
    const std::string name{wallet->GetName()};

    // Out of the list first: no call reaches it any more while it waits below.
    bool listed;
    {
        std::lock_guard<Mutex> lock(context.loaded_wallets_mutex);
        auto& wallets = context.loaded_wallets;
        const auto it = std::find(wallets.begin(), wallets.end(), wallet);
        listed = it != wallets.end();
        if (listed) wallets.erase(it);
    }
    {
        // An encryption under way ends first, as it would for a backup: cut short by the mark
        // below, it would leave its new keys unstored and the earlier keys in the file's free
        // pages. One that has not begun yet finds the mark and refuses.
        CWallet::MasterKeyHold encryption{*wallet};
        // Told before the handler's release: a top-up holds the wallet's lock across its slices,
        // a chain event waiting for that lock holds up the release below, and only this lets the
        // top-up end early.
        wallet->m_closing = true;
    }
    // No chain event reaches the wallet from here on, registered or not, and no catch-up runs.
    wallet->m_chain_handler.reset();
    wallet->StopCatchingUp();
    // One never registered still gives up its chain registration, and nothing is told.
    if (!listed) return false;
    wallet->NotifyUnload();
    // The node's warnings speak of loaded wallets only.
    context.conditions->Update(chain, name, std::nullopt);
    UpdateLoadOnStartupSetting(chain, name, load_on_start, warnings);
    return true;
}

bool RemoveWallet(WalletContext& context, const std::shared_ptr<CWallet>& wallet, std::optional<bool> load_on_start)
{
    std::vector<bilingual_str> warnings;
    return RemoveWallet(context, wallet, load_on_start, warnings);
}

std::shared_ptr<CWallet> GetDefaultWallet(WalletContext& context, size_t& count)
{
    std::lock_guard<Mutex> lock(context.loaded_wallets_mutex);
    count = context.loaded_wallets.size();
    return count == 1 ? context.loaded_wallets[0] : nullptr;
}

std::shared_ptr<CWallet> GetWallet(WalletContext& context, const std::string& name)
{
    std::lock_guard<Mutex> lock(context.loaded_wallets_mutex);
    for (const std::shared_ptr<CWallet>& wallet : context.loaded_wallets) {
        if (wallet->GetName() == name) return wallet;
    }
    return nullptr;
}

std::unique_ptr<interfaces::Handler> HandleLoadWallet(WalletContext& context, LoadWalletFn load_wallet)
{
    std::lock_guard<Mutex> lock(context.loaded_wallets_mutex);
    auto& callbacks = context.load_wallet_callbacks;
    const auto it = callbacks.emplace(callbacks.end(), std::move(load_wallet));
    return interfaces::MakeCleanupHandler([&context, it] {
        // Waits for a notification in flight, which may still call this one from its copy.
        std::lock_guard<Mutex> calls(context.load_wallet_calls_mutex);
        std::lock_guard<Mutex> lock(context.loaded_wallets_mutex);
        context.load_wallet_callbacks.erase(it);
    });
}

void NotifyWalletLoaded(WalletContext& context, const std::shared_ptr<CWallet>& wallet)
{
    std::lock_guard<Mutex> calls(context.load_wallet_calls_mutex);
    std::list<LoadWalletFn> callbacks;
    {
        std::lock_guard<Mutex> lock(context.loaded_wallets_mutex);
        callbacks = context.load_wallet_callbacks;
    }
    for (const LoadWalletFn& load_wallet : callbacks) {
        load_wallet(interfaces::MakeWallet(context, wallet));
    }
}

void WaitForDeleteWallet(std::shared_ptr<CWallet>&& wallet, std::vector<bilingual_str>* warnings)
{
    const std::string name{wallet->GetName()};
    {
        // Several threads may wait for the same wallet.
        std::lock_guard<Mutex> lock(g_wallet_unload_mutex);
        g_wallets_unloading.insert(name);
    }
    wallet.reset();
    std::unique_lock<Mutex> lock(g_wallet_unload_mutex);
    while (g_wallets_unloading.contains(name)) g_wallet_unload_cv.wait(lock);
    const auto it{g_wallet_close_warnings.find(name)};
    if (it == g_wallet_close_warnings.end()) return;
    if (warnings) warnings->push_back(it->second);
    g_wallet_close_warnings.erase(it);
}

void ExpectWalletRelease(const std::string& name)
{
    std::lock_guard<Mutex> lock(g_wallet_unload_mutex);
    g_wallets_unloading.insert(name);
    // A warning left by an earlier wallet of the name that nobody took is not this one's.
    g_wallet_close_warnings.erase(name);
}

std::vector<bilingual_str> WaitForWalletRelease(const std::string& name)
{
    std::vector<bilingual_str> warnings;
    std::unique_lock<Mutex> lock(g_wallet_unload_mutex);
    while (g_wallets_unloading.contains(name)) g_wallet_unload_cv.wait(lock);
    const auto it{g_wallet_close_warnings.find(name)};
    if (it == g_wallet_close_warnings.end()) return warnings;
    warnings.push_back(it->second);
    g_wallet_close_warnings.erase(it);
    return warnings;
}

void MaybeResendWalletTxs(WalletContext& context)
{
    for (const std::shared_ptr<CWallet>& wallet : GetWallets(context)) {
        if (!wallet->m_broadcast_transactions) continue;
        if (!wallet->chain().isReadyToBroadcast()) continue;
        if (NodeClock::now() < wallet->m_next_resubmit_time) continue;
        wallet->ResubmitWalletTransactions(/*relay=*/true, /*force=*/false);
        wallet->m_next_resubmit_time = NextResubmitTime();
    }
}

void MaybeCatchUpWallets(WalletContext& context)
{
    for (const std::shared_ptr<CWallet>& wallet : GetWallets(context)) wallet->MaybeCatchUpWithChain();
}
} // namespace wallet
