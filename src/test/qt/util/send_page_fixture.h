#ifndef VORLENT_TEST_QT_UTIL_SEND_PAGE_FIXTURE_H
#define VORLENT_TEST_QT_UTIL_SEND_PAGE_FIXTURE_H

#include <key.h>
#include <key_io.h>
#include <primitives/transaction.h>
#include <qt/optionsmodel.h>
#include <qt/platformstyle.h>
#include <qt/qvalidatedlineedit.h>
#include <qt/sendcoinsdialog.h>
#include <qt/sendcoinsentry.h>
#include <qt/walletmodel.h>
#include <test/qt/util/send_fake_wallet.h>
#include <test/qt/util/wallet_fixture.h>
#include <wallet/coincontrol.h>

#include <QCheckBox>
#include <QCoreApplication>
#include <QLineEdit>
#include <QSettings>
#include <QVBoxLayout>

#include <functional>
#include <memory>
#include <vector>

namespace qt_test {

//! A new witness address of no wallet's.
inline QString SendPagePayee()
{
    CKey key;
    key.MakeNewKey(true);
    return QString::fromStdString(EncodeDestination(WitnessV0KeyHash(key.GetPubKey())));
}

//! What the fake wallet creates: one input (signed-looking when asked to sign: a P2SH-wrapped
//! input script and a witness), one output per recipient, change last.
inline CTransactionRef SendPageTx(const std::vector<wallet::CRecipient>& recipients, bool sign, CAmount fee, int& change_pos)
{
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), 0});
    if (sign) {
        mtx.vin[0].scriptSig = CScript() << std::vector<unsigned char>(22, 0);
        mtx.vin[0].scriptWitness.stack = {std::vector<unsigned char>(72, 1), std::vector<unsigned char>(33, 2)};
    }
    size_t subtracting = 0;
    for (const auto& r : recipients) subtracting += r.subtract_fee_from_amount;
    for (const auto& r : recipients) {
        mtx.vout.emplace_back(r.amount - (r.subtract_fee_from_amount ? fee / static_cast<CAmount>(subtracting) : 0),
                              GetScriptForDestination(r.destination));
    }
    change_pos = mtx.vout.size();
    mtx.vout.emplace_back(5'000, CScript() << OP_TRUE);
    return MakeTransactionRef(std::move(mtx));
}

/** A send page over a SendFakeWallet with an options model, ready to be filled. */
struct SendPageFixture : WalletFixture {
    std::unique_ptr<PlatformStyle> style{PlatformStyle::instantiate("other")};
    std::unique_ptr<OptionsModel> options;
    std::shared_ptr<FakeWalletState> state{loader.AddLoaded("w")};
    std::shared_ptr<SendFakeState> send{std::make_shared<SendFakeState>()};
    std::unique_ptr<WalletModel> model;
    std::unique_ptr<SendCoinsDialog> page;
    CAmount fee{1410};
    std::vector<wallet::CCoinControl> created_with;

    explicit SendPageFixture(bool coin_control_features = false, std::function<void(FakeWalletState&)> setup = {})
    {
        QSettings().clear();
        options = std::make_unique<OptionsModel>(node, GuiOptions{});
        bilingual_str error;
        EXPECT_TRUE(options->Init(error));
        options->setOption(OptionsModel::CoinControlFeatures, coin_control_features);
        options->setOption(OptionsModel::EnablePSVTControls, false);
        client = std::make_unique<ClientModel>(node, options.get());
        state->balances.trusted = 10 * COIN;
        state->last_block_hash = uint256::ONE;
        if (setup) setup(*state);
        send->create = [this](const std::vector<wallet::CRecipient>& rs, const wallet::CCoinControl& cc, bool sign, int& change_pos,
                              CAmount& f) -> util::Result<CTransactionRef> {
            created_with.push_back(cc);
            f = fee;
            return SendPageTx(rs, sign, fee, change_pos);
        };
        model = std::make_unique<WalletModel>(std::make_unique<SendFakeWallet>(state, send), *client, style.get());
        model->updateTransaction();
        model->pollBalanceChanged();
        page = std::make_unique<SendCoinsDialog>(style.get());
        page->setModel(model.get());
    }
    ~SendPageFixture()
    {
        page.reset();
        options->setOption(OptionsModel::CoinControlFeatures, false);
        options->setOption(OptionsModel::EnablePSVTControls, false);
        model.reset();
        client.reset();
    }

    std::vector<SendCoinsEntry*> Entries() const
    {
        std::vector<SendCoinsEntry*> result;
        for (int i = 0; i < page->form()->entries->count(); ++i) {
            if (auto* e = qobject_cast<SendCoinsEntry*>(page->form()->entries->itemAt(i)->widget())) result.push_back(e);
        }
        return result;
    }
    SendCoinsEntry* Fill(SendCoinsEntry* entry, const QString& address, CAmount amount, const QString& label = "", bool subtract = false)
    {
        entry->form()->payTo->setText(address);
        entry->form()->addAsLabel->setText(label);
        entry->setAmount(amount);
        entry->form()->checkboxSubtractFeeFromAmount->setChecked(subtract);
        return entry;
    }
    void Settle()
    {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
};

} // namespace qt_test

#endif // VORLENT_TEST_QT_UTIL_SEND_PAGE_FIXTURE_H
