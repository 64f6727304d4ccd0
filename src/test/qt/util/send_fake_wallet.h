#ifndef VORLENT_TEST_QT_UTIL_SEND_FAKE_WALLET_H
#define VORLENT_TEST_QT_UTIL_SEND_FAKE_WALLET_H

#include <test/qt/util/fake_wallet.h>
#include <wallet/coincontrol.h>
#include <wallet/recipient.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <optional>
#include <vector>

namespace qt_test {

/** What a SendFakeWallet records and answers for the sending calls; every hook left empty
 *  keeps the plain fake's answer. */
struct SendFakeState {
    //! Makes the transaction (or an error, or throws); called with the recipients in order.
    std::function<util::Result<CTransactionRef>(const std::vector<wallet::CRecipient>&, const wallet::CCoinControl&, bool sign,
                                                int& change_pos, CAmount& fee)>
        create;
    int create_calls{0};
    bool last_sign{false};
    struct Commit {
        CTransactionRef tx;
        interfaces::WalletOrderForm order_form;
    };
    std::vector<Commit> commits;
    //! When set, commits are refused with this text and not recorded.
    std::optional<std::string> commit_refusal;
    //! Locks and unlocks are refused and change nothing, as on a wallet whose file cannot be written.
    bool refuse_locks{false};
    //! What getAvailableBalance answers for a coin control with preselected coins.
    CAmount selected_balance{0};
    std::function<util::Result<void>(const CTxDestination&)> display;
    std::function<bool(std::vector<bilingual_str>&, CAmount&, CAmount&, CMutableTransaction&)> create_bump;
    std::optional<bool> bump_replaceable; // what the last bump's coin control asked
    bool sign_bump{true};
    int sign_bump_calls{0};
    std::function<bool(CMutableTransaction&&, std::vector<bilingual_str>&, uint256&)> commit_bump;
    int commit_bump_calls{0};
    //! fillPSVT: the error it reports, and whether the PSVT comes out complete.
    std::optional<common::PSVTError> fill_error;
    bool fill_complete{false};
    std::function<void(PartiallySignedTransaction&, bool sign)> fill;
    size_t fill_signed{0}; // what fillPSVT reports as signed or signable
    struct Fill {
        bool sign;
        bool derivation_paths;
    };
    std::vector<Fill> fills;
    //! Coin control's view: the coins by destination, locked outpoints.
    interfaces::Wallet::CoinsList coins;
    std::set<COutPoint> locked;
    CAmount required_fee_per_kvb{0};
    //! getMinimumFee: the rate it charges, the reason (FeeReason's value) and target it reports.
    CAmount minimum_fee_per_kvb{1000};
    int minimum_fee_reason{2};
    int minimum_fee_target{6};
    std::optional<bool> last_fee_replaceable; // the coin control's flag at the last fee question
    unsigned int confirm_target{6};
};

class SendFakeWallet : public FakeWallet
{
public:
    SendFakeWallet(std::shared_ptr<FakeWalletState> state, std::shared_ptr<SendFakeState> send)
        : FakeWallet(std::move(state)), m_send(std::move(send)) {}

    util::Result<CTransactionRef> createTransaction(const std::vector<wallet::CRecipient>& recipients, const wallet::CCoinControl& coin_control,
                                                   bool sign, int& change_pos, CAmount& fee) override
    {
        ++m_send->create_calls;
        m_send->last_sign = sign;
        if (!m_send->create) return util::Error{Untranslated("not in the fake")};
        return m_send->create(recipients, coin_control, sign, change_pos, fee);
    }
    util::Result<void> commitTransaction(CTransactionRef tx, interfaces::WalletValueMap, interfaces::WalletOrderForm order_form) override
    {
        if (m_send->commit_refusal) return util::Error{Untranslated(*m_send->commit_refusal)};
        m_send->commits.push_back({tx, order_form});
        return {};
    }
    CAmount getAvailableBalance(const wallet::CCoinControl& coin_control) override
    {
        return coin_control.HasSelected() ? m_send->selected_balance : state().balances.trusted;
    }
    util::Result<void> displayAddress(const CTxDestination& dest) override
    {
        return m_send->display ? m_send->display(dest) : FakeWallet::displayAddress(dest);
    }
    bool createBumpTransaction(const uint256&, const wallet::CCoinControl& coin_control, std::vector<bilingual_str>& errors,
                               CAmount& old_fee, CAmount& new_fee, CMutableTransaction& mtx) override
    {
        m_send->bump_replaceable = coin_control.m_replaceable;
        return m_send->create_bump && m_send->create_bump(errors, old_fee, new_fee, mtx);
    }
    bool signBumpTransaction(CMutableTransaction&) override
    {
        ++m_send->sign_bump_calls;
        return m_send->sign_bump;
    }
    bool commitBumpTransaction(const uint256&, CMutableTransaction&& mtx, std::vector<bilingual_str>& errors, uint256& bumped_txid) override
    {
        ++m_send->commit_bump_calls;
        return m_send->commit_bump && m_send->commit_bump(std::move(mtx), errors, bumped_txid);
    }
    std::optional<common::PSVTError> fillPSVT(int, bool sign, bool derivation_paths, size_t* n_signed, PartiallySignedTransaction& psvtx,
                                              bool& complete) override
    {
        m_send->fills.push_back({sign, derivation_paths});
        if (m_send->fill) m_send->fill(psvtx, sign);
        if (n_signed) *n_signed = m_send->fill_signed;
        complete = m_send->fill_complete;
        return m_send->fill_error;
    }
    CoinsList listCoins() override { return m_send->coins; }
    wallet::IsMineType txoutIsMine(const CTxOut& txout) override
    {
        CTxDestination dest;
        return ExtractDestination(txout.scriptPubKey, dest) && state().IsMine(dest) ? wallet::ISMINE_SPENDABLE : wallet::ISMINE_NO;
    }
    bool getPubKey(const CScript&, const CKeyID& address, CPubKey& pub_key) override
    {
        const auto it = state().keys.find(address);
        if (it == state().keys.end()) return false;
        pub_key = it->second.GetPubKey();
        return true;
    }
    std::vector<interfaces::WalletCoin> getCoins(const std::vector<COutPoint>& outputs) override
    {
        std::map<COutPoint, const interfaces::WalletCoin*> index;
        for (const auto& [dest, list] : m_send->coins) {
            for (const auto& [op, coin] : list) index.emplace(op, &coin);
        }
        std::vector<interfaces::WalletCoin> result;
        for (const auto& out : outputs) {
            const auto it = index.find(out);
            result.push_back(it == index.end() ? interfaces::WalletCoin{} : *it->second);
        }
        return result;
    }
    util::Result<void> lockCoin(const COutPoint& output, bool) override
    {
        if (!m_send->refuse_locks && m_send->locked.insert(output).second) return {};
        return util::Error{Untranslated(Refusal(state().name))};
    }
    util::Result<void> unlockCoin(const COutPoint& output) override
    {
        if (!m_send->refuse_locks && m_send->locked.erase(output) > 0) return {};
        return util::Error{Untranslated(Refusal(state().name))};
    }
    bool isLockedCoin(const COutPoint& output) override { return m_send->locked.count(output) > 0; }
    void listLockedCoins(std::vector<COutPoint>& outputs) override { outputs.assign(m_send->locked.begin(), m_send->locked.end()); }
    CAmount getRequiredFee(unsigned int tx_bytes) override { return m_send->required_fee_per_kvb * tx_bytes / 1000; }
    CAmount getMinimumFee(unsigned int tx_bytes, const wallet::CCoinControl& coin_control, int* returned_target, FeeReason* reason) override
    {
        m_send->last_fee_replaceable = coin_control.m_replaceable;
        if (returned_target) *returned_target = m_send->minimum_fee_target;
        if (reason) *reason = static_cast<FeeReason>(m_send->minimum_fee_reason);
        const CAmount rate = coin_control.m_fee_rate ? coin_control.m_fee_rate->GetFeePerK() : m_send->minimum_fee_per_kvb;
        return rate * tx_bytes / 1000;
    }
    unsigned int getConfirmTarget() override { return m_send->confirm_target; }

private:
    std::shared_ptr<SendFakeState> m_send;
};

} // namespace qt_test

#endif // VORLENT_TEST_QT_UTIL_SEND_FAKE_WALLET_H
