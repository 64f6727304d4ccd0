// The send page, the PSVT dialog and the fee bump over a real descriptor wallet of an
// in-process regtest node: what the page shows is checked against the transaction the node's
// pool then holds (decoded here from its bytes), against the node's decodepsvt and
// analyzepsvt of the PSVTs the GUI hands out, and against the node's own fee estimates; a
// signing device signs through the wallet's signer command with keys derived here.

#include <qt/sendcoinsdialog.h>

#include <core_io.h>
#include <rpc/util.h>
#include <key_io.h>
#include <policy/feerate.h>
#include <policy/fees.h>
#include <psvt.h>
#include <qt/addresstablemodel.h>
#include <qt/coincontroldialog.h>
#include <qt/optionsmodel.h>
#include <qt/platformstyle.h>
#include <qt/psvtoperationsdialog.h>
#include <qt/qvalidatedlineedit.h>
#include <qt/sendcoinsentry.h>
#include <qt/sendconfirmationdialog.h>
#include <qt/vorlentamountfield.h>
#include <qt/vorlentunits.h>
#include <qt/walletmodeltransaction.h>
#include <test/qt/util/label_fit.h>
#include <test/qt/util/real_pages.h>
#include <test/qt/util/real_wallet.h>
#include <test/qt/util/wallet_fixture.h>
#include <test/util/tempdir.h>
#include <script/signingprovider.h>
#include <util/strencodings.h>
#include <wallet/coincontrol.h>
#include <wallet/wallet.h>

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QSignalSpy>
#include <QTextEdit>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace qt_test;

namespace {
//! A bech32 address of a key nobody here holds.
QString RealSendForeign()
{
    CKey key;
    key.MakeNewKey(true);
    return QString::fromStdString(EncodeDestination(WitnessV0KeyHash(key.GetPubKey())));
}

/** A send page over a real wallet "w" holding one mature coinbase (and 100 immature ones),
 *  with a custom fee rate and the panel and PSVT controls as asked. */
struct RealSendFixture {
    RealWallets real{{.args = {{"-fallbackfee", "0.0002"}}}};
    std::unique_ptr<PlatformStyle> style{PlatformStyle::instantiate("other")};
    WalletModel* model{nullptr};
    std::unique_ptr<SendCoinsDialog> page;

    explicit RealSendFixture(bool psvt_controls = false, bool coin_control_features = false)
    {
        RealPagesNodeCommands();
        real.options().setOption(OptionsModel::CoinControlFeatures, coin_control_features);
        real.options().setOption(OptionsModel::EnablePSVTControls, psvt_controls);
        model = real.Create("w");
        EXPECT_TRUE(model);
        if (!model) return;
        real.rpc().MineTo("w", 101);
        QCoreApplication::processEvents(); // the new tip and the wallet's notifications
        model->pollBalanceChanged();
        page = std::make_unique<SendCoinsDialog>(style.get());
        page->setModel(model);
    }
    ~RealSendFixture()
    {
        page.reset();
        real.options().setOption(OptionsModel::CoinControlFeatures, false);
        real.options().setOption(OptionsModel::EnablePSVTControls, false);
    }

    std::vector<SendCoinsEntry*> Entries() const
    {
        std::vector<SendCoinsEntry*> result;
        for (int i = 0; i < page->form()->entries->count(); ++i) {
            if (auto* e = qobject_cast<SendCoinsEntry*>(page->form()->entries->itemAt(i)->widget())) result.push_back(e);
        }
        return result;
    }
    void Fill(SendCoinsEntry* entry, const QString& address, CAmount amount, const QString& label = "", bool subtract = false)
    {
        entry->form()->payTo->setText(address);
        entry->form()->addAsLabel->setText(label);
        entry->setAmount(amount);
        entry->form()->checkboxSubtractFeeFromAmount->setChecked(subtract);
    }
    void CustomFee(CAmount per_kvb, bool rbf)
    {
        page->form()->radioCustomFee->setChecked(true);
        page->form()->customFee->setValue(per_kvb);
        page->form()->optInRBF->setChecked(rbf);
    }
    CAmount Spendable() { return model->wallet().getBalances().trusted; }
    UniValue Rpc(const std::string& method, UniValue params) { return real.rpc().Call(method, std::move(params)); }
    void Settle()
    {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
};

/** A send page over a wallet "device" whose keys are on the signing device behind the signer
 *  command, paid by that many blocks' coinbases. */
struct RealSendDevicePage {
    RealWallets real;
    std::unique_ptr<PlatformStyle> style{PlatformStyle::instantiate("other")};
    WalletModel* model{nullptr};
    std::unique_ptr<SendCoinsDialog> page;

    RealSendDevicePage(RealPagesDevice& device, const std::string& signer, int blocks)
        : real{{.args = {{"-signer", signer}, {"-fallbackfee", "0.0002"}}}}
    {
        device.Setup();
        model = real.Create("device", "", REAL_PAGES_DEVICE_FLAGS);
        EXPECT_TRUE(model);
        if (!model) return;
        real.rpc().MineTo("device", blocks);
        QCoreApplication::processEvents();
        model->pollBalanceChanged();
        page = std::make_unique<SendCoinsDialog>(style.get());
        page->setModel(model);
    }
    //! The entries of the page, in order.
    std::vector<SendCoinsEntry*> Entries() const
    {
        std::vector<SendCoinsEntry*> entries;
        for (int i = 0; i < page->form()->entries->count(); ++i) {
            if (auto* e = qobject_cast<SendCoinsEntry*>(page->form()->entries->itemAt(i)->widget())) entries.push_back(e);
        }
        return entries;
    }
    //! 3 VKIV to the payee in the first entry, at a custom fee of 1,000 Kelmari per kvB.
    SendCoinsEntry* Fill(const QString& payee)
    {
        SendCoinsEntry* entry{Entries().at(0)};
        entry->form()->payTo->setText(payee);
        entry->setAmount(3 * COIN);
        page->form()->radioCustomFee->setChecked(true);
        page->form()->customFee->setValue(1'000);
        return entry;
    }
};

struct RealSendSeen {
    QString title, text, informative, detailed;
    bool shown{false};
    bool yes_enabled{false}; // once the countdown has run
    bool has_save{false};
    QStringList unreadable; // the dialog's labels a user cannot read whole
};

//! Answers the next confirmation: fires its countdown and presses button; -1 is Escape,
//! -2 closes the window.
void RealSendAnswer(std::shared_ptr<RealSendSeen> seen, int button, const char* shot = nullptr)
{
    OnNextModalOf<SendConfirmationDialog>([seen, button, shot](SendConfirmationDialog* d) {
        seen->shown = true;
        seen->title = d->windowTitle();
        seen->text = d->text();
        seen->informative = d->informativeText();
        seen->detailed = d->detailedText();
        seen->unreadable = UnreadableLabels(*d);
        if (shot) Screenshot(*d, shot);
        for (int i = 0; i < SEND_CONFIRMATION_DELAY; ++i) QMetaObject::invokeMethod(d, "countDown");
        seen->yes_enabled = d->button(QMessageBox::Yes)->isEnabled();
        seen->has_save = d->button(QMessageBox::Save) != nullptr;
        if (button == -1) {
            d->reject();
        } else if (button == -2) {
            d->close();
        } else {
            d->button(static_cast<QMessageBox::StandardButton>(button))->click();
        }
    });
}

//! Answers the next "PSVT copied" box with Discard.
void RealSendDiscardPsvtBox()
{
    OnNextModalOf<QMessageBox>([](QMessageBox* box) {
        if (box->objectName() == "psvt_copied_message") box->button(QMessageBox::Discard)->click();
    });
}

//! The amounts of the recipient lines "<amount> VKIV to ..." of a confirmation, in order.
std::vector<CAmount> RealSendShownAmounts(const QString& text)
{
    std::vector<CAmount> amounts;
    const QRegularExpression line("(?:^|\\n|<br />)([0-9]+\\.[0-9]{8}) VKIV to ");
    for (auto it = line.globalMatch(text); it.hasNext();) {
        CAmount value{0};
        EXPECT_TRUE(ParseFixedPoint(it.next().captured(1).toStdString(), 8, &value));
        amounts.push_back(value);
    }
    return amounts;
}

/** The vsize the wallet paid for: a signature it signed shorter than the 72 bytes its size
 *  estimate allows counts at 72. */
int64_t RealSendEstimatedVsize(const CTransaction& tx)
{
    int64_t weight = GetTransactionWeight(tx);
    for (const CTxIn& in : tx.vin) {
        if (!in.scriptWitness.stack.empty() && in.scriptWitness.stack[0].size() < 72) weight += 72 - in.scriptWitness.stack[0].size();
    }
    return (weight + 3) / 4;
}

//! The output of the script's destination text, or null.
const CTxOut* RealSendOutputTo(const CTransaction& tx, const QString& address)
{
    const CScript script{GetScriptForDestination(DecodeDestination(address.toStdString()))};
    for (const CTxOut& out : tx.vout) {
        if (out.scriptPubKey == script) return &out;
    }
    return nullptr;
}

/**
 * A device that signs. The wallet's -signer command is a wrapper that hands each "signtx"
 * request to the test through a named pipe and prints the reply it reads from another; every
 * other request goes on to the device script. The test answers on a thread of its own, since the
 * GUI thread is inside the send while the wallet waits for the command.
 */
struct RealSendSigningRelay {
    test_util::TempDir dir;
    std::thread answering;
    std::atomic<int> asked{0};

    explicit RealSendSigningRelay(const test_util::SignerScript& device)
    {
        EXPECT_EQ(::mkfifo(fs::PathToString(dir.path() / "request").c_str(), 0600), 0);
        EXPECT_EQ(::mkfifo(fs::PathToString(dir.path() / "reply").c_str(), 0600), 0);
        test_util::WriteText(program(), "#!/usr/bin/python3 -S\n"
                                        "import os, sys\n"
                                        "here = os.path.dirname(os.path.abspath(__file__))\n"
                                        "if '--stdin' in sys.argv:\n"
                                        "    data = sys.stdin.buffer.read()\n"
                                        "    with open(os.path.join(here, 'request'), 'wb') as f:\n"
                                        "        f.write(data)\n"
                                        "    with open(os.path.join(here, 'reply'), 'rb') as f:\n"
                                        "        sys.stdout.buffer.write(f.read())\n"
                                        "    sys.exit(0)\n"
                                        "os.execv('" + device.command() + "', ['" + device.command() + "'] + sys.argv[1:])\n");
        std::filesystem::permissions(program(), std::filesystem::perms::owner_all);
    }
    ~RealSendSigningRelay() { Finish(); }
    fs::path program() const { return dir.path() / "relay.py"; }
    std::string command() const { return fs::PathToString(program()); }

    /** Each request's PSVT (Base64) goes to answer and its result is the reply, until
     *  Finish(); the wallet asks once for each of its key managers that still has inputs to sign. */
    void Answer(std::function<std::string(const std::string&)> answer)
    {
        asked = 0;
        answering = std::thread([this, answer] {
            const std::string prefix{"signtx "};
            while (true) {
                const std::string request{test_util::ReadText(dir.path() / "request")};
                const bool sign{request.compare(0, prefix.size(), prefix) == 0};
                test_util::WriteText(dir.path() / "reply", sign ? answer(request.substr(prefix.size())) : "{}");
                if (!sign) return;
                ++asked;
            }
        });
    }
    //! Ends the answering with an empty request and joins the thread.
    void Finish()
    {
        if (!answering.joinable()) return;
        test_util::WriteText(dir.path() / "request", "");
        test_util::ReadText(dir.path() / "reply");
        answering.join();
    }
};

//! The PSVT of a Base64 text (a test failure when it does not decode).
PartiallySignedTransaction RealSendDecode(const std::string& base64)
{
    PartiallySignedTransaction psvt;
    std::string error;
    EXPECT_TRUE(DecodeBase64PSVT(psvt, base64, error)) << error;
    return psvt;
}

std::string RealSendBase64(const PartiallySignedTransaction& psvt)
{
    DataStream stream;
    stream << psvt;
    return EncodeBase64(MakeUCharSpan(stream));
}
} // namespace

TEST(SendRealWallet, ConfirmedSendReachesThePoolPayingWhatTheQuestionShowed)
{
    // One wallet for both sends: the first one's block matures a coinbase for the second.
    RealSendFixture f;
    ASSERT_TRUE(f.model);
    for (const bool coin_control_features : {false, true}) {
        SCOPED_TRACE(coin_control_features ? "coin control panel on" : "coin control panel off");
        f.real.options().setOption(OptionsModel::CoinControlFeatures, coin_control_features);
        EXPECT_EQ(f.page->form()->frameCoinControl->isHidden(), !coin_control_features);
        const QString alice = RealSendForeign();
        const QString bob = RealSendForeign();
        ASSERT_TRUE(f.model->wallet().setAddressBook(DecodeDestination(bob.toStdString()), "Bob", wallet::AddressPurpose::SEND));
        QCoreApplication::processEvents();

        // A payment request (with its message) and a second recipient paying the fee.
        ASSERT_TRUE(f.page->handlePaymentRequest(SendCoinsRecipient(alice, "Alice", 1 * COIN, "invoice 12")));
        f.Fill(f.page->addEntry(), bob, 50'000'000, "Bob <renamed>", /*subtract=*/true);
        f.CustomFee(3'333, /*rbf=*/true);
        std::optional<uint256> sent;
        QObject::connect(f.page.get(), &SendCoinsDialog::coinsSent, [&](const uint256& id) { sent = id; });
        auto seen = std::make_shared<RealSendSeen>();
        RealSendAnswer(seen, QMessageBox::Yes, coin_control_features ? "send_confirmation" : nullptr);
        if (coin_control_features) {
            // The page inside a main window of 800 pixels: the entries fit without scrolling sideways.
            f.page->resize(760, 620);
            f.page->show();
            f.page->form()->buttonChooseFee->click();
            QCoreApplication::processEvents();
            EXPECT_FALSE(f.page->form()->scrollArea->horizontalScrollBar()->isVisible());
            EXPECT_EQ(UnreadableLabels(*f.page->form()->frameCoinControl), QStringList{});
            Screenshot(*f.page, "send_page_coin_control");
            EXPECT_LE(f.Entries()[0]->minimumSizeHint().width(), f.page->form()->scrollArea->viewport()->width());
            Screenshot(*f.page, "send_page");
        }
        f.page->form()->sendButton->click();
        ASSERT_TRUE(seen->shown);
        ASSERT_TRUE(sent);

        EXPECT_EQ(seen->title, "Confirm send coins");
        EXPECT_TRUE(seen->yes_enabled);
        EXPECT_FALSE(seen->has_save); // keys present, PSVT controls off
        EXPECT_TRUE(seen->text.startsWith("Do you want to create this transaction?<br /><span style='font-size:10pt;'>Please, review your "
                                          "transaction.</span><br /><br />"))
            << seen->text.toStdString();
        EXPECT_TRUE(seen->text.contains("You can increase the fee later (signals Replace-By-Fee, VIP-125)."));
        // Total: what the recipients get plus the fee, which Bob's amount pays.
        EXPECT_TRUE(seen->text.contains("<b>Total Amount</b>: <b><span style='white-space: nowrap;'>1.50000000 VKIV</span></b>"))
            << seen->text.toStdString();

        // The pool holds the transaction; its outputs pay what the question showed.
        const CTransactionRef tx{f.real.rpc().Pool().get(*sent)};
        ASSERT_TRUE(tx);
        const std::vector<CAmount> shown{RealSendShownAmounts(seen->text)};
        ASSERT_EQ(shown.size(), 2u) << seen->text.toStdString();
        const CTxOut* to_alice = RealSendOutputTo(*tx, alice);
        const CTxOut* to_bob = RealSendOutputTo(*tx, bob);
        ASSERT_TRUE(to_alice && to_bob);
        EXPECT_EQ(to_alice->nValue, shown[0]);
        EXPECT_EQ(to_alice->nValue, 1 * COIN);
        EXPECT_EQ(to_bob->nValue, shown[1]);
        // Two recipients: the lines stand in the question, one a line, before the fee; the label escaped.
        EXPECT_TRUE(seen->informative.isEmpty());
        EXPECT_TRUE(seen->detailed.isEmpty());
        EXPECT_TRUE(seen->text.contains("</span><br /><br />1.00000000 VKIV to 'Alice' (" + alice + ")<br />" +
                                        VorlentUnits::formatWithUnit(VorlentUnits::Unit::VNT, to_bob->nValue) + " to 'Bob &lt;renamed&gt;' (" + bob +
                                        ")<hr /><b>Transaction fee</b> ("))
            << seen->text.toStdString();
        // The fee: the rate on the size the wallet estimated, taken from Bob's amount.
        const TxMempoolInfo entry{f.real.rpc().Pool().info(GenTxid::Txid(*sent))};
        const CAmount fee{entry.fee};
        EXPECT_EQ(fee, CFeeRate(3'333).GetFee(RealSendEstimatedVsize(*tx)));
        EXPECT_EQ(to_bob->nValue, 50'000'000 - fee);
        EXPECT_EQ(int64_t(entry.vsize), RealPagesVsize(*tx));
        EXPECT_TRUE(seen->text.contains(VorlentUnits::formatHtmlWithUnit(VorlentUnits::Unit::VNT, fee))) << seen->text.toStdString();
        for (const CTxIn& in : tx->vin) EXPECT_EQ(in.nSequence, 0xfffffffdu);

        // The order form keeps the request's message; the book gained Alice and renamed Bob.
        interfaces::WalletTxStatus status;
        interfaces::WalletOrderForm order_form;
        bool in_mempool{false};
        int blocks{0};
        f.model->wallet().getWalletTxDetails(*sent, status, order_form, in_mempool, blocks);
        EXPECT_TRUE(in_mempool);
        EXPECT_EQ(order_form, (interfaces::WalletOrderForm{{"Message", "invoice 12"}}));
        for (const auto& [label, address] : {std::pair{"Alice", alice}, std::pair{"Bob <renamed>", bob}}) {
            const UniValue by_label{f.real.rpc().CallWallet("w", "getaddressesbylabel", walletrpc_test::JsonArgs(label))};
            ASSERT_TRUE(by_label[address.toStdString()].isObject()) << label << ": " << by_label.write();
            EXPECT_EQ(by_label[address.toStdString()]["purpose"].get_str(), "send");
        }
        EXPECT_TRUE(f.real.rpc().Error("getaddressesbylabel", walletrpc_test::JsonArgs("Bob"), walletrpc_test::WalletUri("w")).isObject());

        // The page is empty again.
        f.Settle();
        ASSERT_EQ(f.Entries().size(), 1u);
        EXPECT_TRUE(f.Entries()[0]->isClear());
        RealPagesMinePool(f.real.rpc());
        QCoreApplication::processEvents();
        f.model->pollBalanceChanged();
    }
}

TEST(SendRealWallet, CancelEscapeAndClosingSendNothingAndKeepThePage)
{
    RealSendFixture f;
    ASSERT_TRUE(f.model);
    const CAmount before{f.Spendable()};
    const QString payee = RealSendForeign();
    for (const int answer : {int(QMessageBox::Cancel), -1, -2}) {
        SCOPED_TRACE(answer);
        f.Fill(f.Entries()[0], payee, 2 * COIN, "Carol");
        auto seen = std::make_shared<RealSendSeen>();
        RealSendAnswer(seen, answer);
        f.page->form()->sendButton->click();
        EXPECT_TRUE(seen->shown);
        EXPECT_EQ(seen->title, "Confirm send coins");
        f.Settle();
        EXPECT_EQ(f.real.rpc().Pool().size(), 0u);
        EXPECT_EQ(f.Spendable(), before);
        ASSERT_EQ(f.Entries().size(), 1u);
        EXPECT_EQ(f.Entries()[0]->getValue().address, payee); // the page as it was
        EXPECT_EQ(f.model->getAddressTableModel()->labelForAddress(payee), "");
        // A payment request arriving now is taken again.
        f.page->pasteEntry(SendCoinsRecipient(RealSendForeign(), "", 1, ""));
        EXPECT_EQ(f.Entries().size(), 2u);
        f.page->clear();
        f.Settle();
    }
}

TEST(SendRealWallet, TransactionSizeIsTheSignedTransactionsVsize)
{
    RealSendFixture f;
    ASSERT_TRUE(f.model);
    // Two recipients, change at either place: the size is that of the bytes the wallet signed.
    for (const bool subtract : {false, true}) {
        SCOPED_TRACE(subtract);
        QList<SendCoinsRecipient> recipients{SendCoinsRecipient(RealSendForeign(), "", 3 * COIN, ""),
                                             SendCoinsRecipient(RealSendForeign(), "", 4 * COIN, "")};
        recipients[1].fSubtractFeeFromAmount = subtract;
        WalletModelTransaction tx(recipients);
        wallet::CCoinControl control;
        control.m_fee_rate = CFeeRate(1'000);
        ASSERT_EQ(f.model->prepareTransaction(tx, control).status, WalletModel::OK);
        EXPECT_EQ(tx.getTransactionSize(), RealPagesVsize(*tx.getWtx()));
        EXPECT_EQ(tx.getTransactionFee(), CFeeRate(1'000).GetFee(RealSendEstimatedVsize(*tx.getWtx())));
        // The amounts are those of the outputs, the fee taken from the second when asked.
        for (const SendCoinsRecipient& r : tx.getRecipients()) {
            const CTxOut* out = RealSendOutputTo(*tx.getWtx(), r.address);
            ASSERT_TRUE(out);
            EXPECT_EQ(out->nValue, r.amount);
        }
        EXPECT_EQ(tx.getRecipients()[1].amount, 4 * COIN - (subtract ? tx.getTransactionFee() : 0));
    }
}

TEST(SendRealWallet, CreateUnsignedGivesAPsvtTheNodeAcceptsAndTheDialogSignsAndBroadcasts)
{
    RealSendFixture f(/*psvt_controls=*/true);
    ASSERT_TRUE(f.model);
    // A P2SH-wrapped coin beside the native segwit coinbase, both spent by sending everything.
    const std::string wrapped{f.real.rpc().CallWallet("w", "getnewaddress", walletrpc_test::JsonArgs("", "p2sh-segwit")).get_str()};
    f.real.rpc().CallWallet("w", "sendtoaddress", walletrpc_test::JsonArgs(wrapped, "7"));
    RealPagesMinePool(f.real.rpc());
    QCoreApplication::processEvents();
    f.model->pollBalanceChanged();
    const QString payee = RealSendForeign();
    f.Fill(f.Entries()[0], payee, f.Spendable(), "", /*subtract=*/true);
    f.CustomFee(2'000, /*rbf=*/false);
    auto seen = std::make_shared<RealSendSeen>();
    RealSendAnswer(seen, QMessageBox::Save);
    RealSendDiscardPsvtBox();
    bool sent{false};
    QObject::connect(f.page.get(), &SendCoinsDialog::coinsSent, [&] { sent = true; });
    f.page->form()->sendButton->click();
    ASSERT_TRUE(seen->shown);
    EXPECT_FALSE(sent);
    EXPECT_EQ(f.real.rpc().Pool().size(), 0u);

    // The node reads the clipboard's PSVT: every input unsigned, the next role the signer's.
    const std::string base64{QApplication::clipboard()->text().toStdString()};
    const UniValue decoded{f.Rpc("decodepsvt", walletrpc_test::JsonArgs(base64))};
    // The coinbase, the wrapped coin and that payment's change (of the payee's type).
    ASSERT_EQ(decoded["inputs"].size(), 3u) << decoded.write();
    std::set<std::string> kinds;
    for (size_t i = 0; i < decoded["inputs"].size(); ++i) {
        const UniValue& in{decoded["inputs"][i]};
        EXPECT_TRUE(in["final_scriptSig"].isNull() && in["final_scriptwitness"].isNull()) << in.write();
        EXPECT_TRUE(in["witness_utxo"].isObject()) << in.write();
        kinds.insert(in["witness_utxo"]["scriptPubKey"]["type"].get_str());
        EXPECT_TRUE(decoded["tx"]["vin"][i]["scriptSig"]["hex"].get_str().empty());
    }
    EXPECT_EQ(kinds, (std::set<std::string>{"scripthash", "witness_v0_keyhash"}));
    const UniValue analysis{f.Rpc("analyzepsvt", walletrpc_test::JsonArgs(base64))};
    EXPECT_EQ(analysis["next"].get_str(), "signer") << analysis.write();

    // A PSVT spending another wallet's coin: the wallet's pass without signing sizes its input
    // all the same, but the key is not here; the dialog says so and offers no signing.
    {
        CKey other;
        other.MakeNewKey(true);
        CMutableTransaction foreign;
        foreign.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), 0});
        foreign.vout.emplace_back(COIN, GetScriptForDestination(DecodeDestination(RealSendForeign().toStdString())));
        PartiallySignedTransaction theirs(foreign);
        theirs.inputs[0].witness_utxo = CTxOut(2 * COIN, GetScriptForDestination(WitnessV0KeyHash(other.GetPubKey())));
        theirs.inputs[0].vip32_derivs[other.GetPubKey()] = KeyOriginInfo{}; // the key its signer uses
        PSVTOperationsDialog other_dialog(nullptr, f.model, &f.real.client());
        other_dialog.openWithPSVT(theirs);
        EXPECT_EQ(other_dialog.form()->statusBar->text(), "Transaction still needs signature(s). (But this wallet does not have the right keys.)");
        EXPECT_FALSE(other_dialog.form()->signTransactionButton->isEnabled());
    }

    // The PSVT dialog signs it with the wallet and broadcasts it through the node.
    PartiallySignedTransaction psvt;
    std::string error;
    ASSERT_TRUE(DecodeBase64PSVT(psvt, base64, error)) << error;
    PSVTOperationsDialog dialog(nullptr, f.model, &f.real.client());
    dialog.openWithPSVT(psvt);
    EXPECT_TRUE(dialog.form()->signTransactionButton->isEnabled());
    EXPECT_FALSE(dialog.form()->broadcastTransactionButton->isEnabled());
    dialog.form()->signTransactionButton->click();
    EXPECT_EQ(dialog.form()->statusBar->text(), "Signed transaction successfully. Transaction is ready to broadcast.");
    ASSERT_TRUE(dialog.form()->broadcastTransactionButton->isEnabled());
    dialog.form()->broadcastTransactionButton->click();
    // The wrapped inputs' scripts are part of the id: the broadcast one is the signed one's.
    const QString done_prefix{"Transaction broadcast successfully! Transaction ID: "};
    const QString status_text{dialog.form()->statusBar->text()};
    ASSERT_TRUE(status_text.startsWith(done_prefix)) << status_text.toStdString();
    uint256 txid;
    txid.SetHexDeprecated(status_text.mid(done_prefix.size()).toStdString());
    const CTransactionRef pooled{f.real.rpc().Pool().get(txid)};
    ASSERT_TRUE(pooled);
    ASSERT_EQ(pooled->vin.size(), psvt.tx->vin.size());
    for (size_t i = 0; i < pooled->vin.size(); ++i) EXPECT_EQ(pooled->vin[i].prevout, psvt.tx->vin[i].prevout);
    const CTxOut* out = RealSendOutputTo(*pooled, payee);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->nValue, psvt.tx->vout[0].nValue);
    EXPECT_EQ(pooled->vout.size(), 1u); // everything went, no change

    // Once it is in a block, the same PSVT signed again is refused by the node, and the dialog
    // says so.
    RealPagesMinePool(f.real.rpc());
    PSVTOperationsDialog again(nullptr, f.model, &f.real.client());
    again.openWithPSVT(psvt);
    again.form()->signTransactionButton->click();
    ASSERT_TRUE(again.form()->broadcastTransactionButton->isEnabled()) << again.form()->statusBar->text().toStdString();
    again.form()->broadcastTransactionButton->click();
    EXPECT_TRUE(again.form()->statusBar->text().startsWith("Transaction broadcast failed: ")) << again.form()->statusBar->text().toStdString();
    EXPECT_EQ(f.real.rpc().Pool().size(), 0u);
}

TEST(SendRealWallet, FeeBumpReplacesThePoolTransactionWithTheFeeShown)
{
    RealSendFixture f;
    ASSERT_TRUE(f.model);
    f.Fill(f.Entries()[0], RealSendForeign(), 5 * COIN);
    f.CustomFee(1'000, /*rbf=*/true);
    std::optional<uint256> sent;
    QObject::connect(f.page.get(), &SendCoinsDialog::coinsSent, [&](const uint256& id) { sent = id; });
    auto seen = std::make_shared<RealSendSeen>();
    RealSendAnswer(seen, QMessageBox::Yes);
    f.page->form()->sendButton->click();
    ASSERT_TRUE(sent);
    const CAmount old_fee{f.real.rpc().Pool().info(GenTxid::Txid(*sent)).fee};

    // Cancel: nothing changes.
    auto declined = std::make_shared<RealSendSeen>();
    RealSendAnswer(declined, QMessageBox::Cancel);
    uint256 replacement;
    EXPECT_FALSE(f.model->bumpFee(*sent, replacement));
    EXPECT_TRUE(declined->shown);
    EXPECT_TRUE(f.real.rpc().Pool().exists(GenTxid::Txid(*sent)));

    // Save (with the PSVT controls on): the unsigned replacement on the clipboard, as the node
    // reads it; the pool keeps the original.
    f.real.options().setOption(OptionsModel::EnablePSVTControls, true);
    auto saved = std::make_shared<RealSendSeen>();
    RealSendAnswer(saved, QMessageBox::Save);
    EXPECT_TRUE(f.model->bumpFee(*sent, replacement));
    const std::string base64{QApplication::clipboard()->text().toStdString()};
    const UniValue decoded{f.Rpc("decodepsvt", walletrpc_test::JsonArgs(base64))};
    const CTransactionRef original{f.real.rpc().Pool().get(*sent)};
    ASSERT_TRUE(original);
    ASSERT_EQ(decoded["tx"]["vin"].size(), original->vin.size()) << decoded.write();
    for (size_t i = 0; i < original->vin.size(); ++i) {
        EXPECT_EQ(decoded["tx"]["vin"][i]["txid"].get_str(), original->vin[i].prevout.hash.GetHex());
        EXPECT_TRUE(decoded["inputs"][i]["final_scriptwitness"].isNull());
    }
    EXPECT_GT(AmountFromValue(decoded["fee"]), old_fee);
    EXPECT_EQ(f.Rpc("analyzepsvt", walletrpc_test::JsonArgs(base64))["next"].get_str(), "signer");
    EXPECT_TRUE(f.real.rpc().Pool().exists(GenTxid::Txid(*sent)));
    f.real.options().setOption(OptionsModel::EnablePSVTControls, false);

    // Yes: the replacement is in the pool paying the fee the question showed; the original gone.
    auto bumped = std::make_shared<RealSendSeen>();
    RealSendAnswer(bumped, QMessageBox::Yes, "fee_bump_confirmation");
    ASSERT_TRUE(f.model->bumpFee(*sent, replacement));
    EXPECT_EQ(bumped->unreadable, QStringList{});
    EXPECT_FALSE(f.real.rpc().Pool().exists(GenTxid::Txid(*sent)));
    ASSERT_TRUE(f.real.rpc().Pool().exists(GenTxid::Txid(replacement)));
    const CAmount new_fee{f.real.rpc().Pool().info(GenTxid::Txid(replacement)).fee};
    EXPECT_GT(new_fee, old_fee);
    const auto fmt = [](CAmount amount) {
        return VorlentUnits::formatHtmlWithUnit(VorlentUnits::Unit::VNT, amount, false, VorlentUnits::SeparatorStyle::Standard);
    };
    const QString shown_new{fmt(new_fee)};
    EXPECT_TRUE(bumped->text.contains(shown_new)) << bumped->text.toStdString() << " / " << shown_new.toStdString();
    const QString shown_increase{fmt(new_fee - old_fee)};
    EXPECT_TRUE(bumped->text.contains(shown_increase)) << bumped->text.toStdString();
}

TEST(SendRealWallet, DeviceFailuresShowOneBoxAndKeepThePage)
{
    RealPagesDevice device;
    RealSendDevicePage d{device, device.script.command(), 101};
    ASSERT_TRUE(d.model);
    RealWallets& real{d.real};
    SendCoinsDialog& page{*d.page};
    const QString payee{RealSendForeign()};
    struct Case {
        const char* what;
        std::string enumerate; // empty: the device's own reply
        std::string signtx;
        QString title, text;
    };
    const Case cases[] = {
        {"the device refuses", "", R"({"error": "refused on the device"})", "External signer failure", "External signer failure"},
        {"no device connected", "[]", "", "Sign failed", "GetExternalSigner: No external signers found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.enumerate.empty()) device.script.Reply("enumerate", c.enumerate);
        device.script.Reply("signtx", c.signtx);
        SendCoinsEntry* entry{d.Fill(payee)};
        auto seen = std::make_shared<RealSendSeen>();
        RealSendAnswer(seen, QMessageBox::Yes);
        auto boxes = std::make_shared<std::vector<Box>>();
        AnswerBoxes(boxes, {"OK"});
        bool sent{false};
        QObject::connect(&page, &SendCoinsDialog::coinsSent, [&] { sent = true; });
        page.form()->sendButton->click();
        ASSERT_TRUE(seen->shown);
        EXPECT_EQ(page.form()->sendButton->text(), "Sign on device");
        EXPECT_TRUE(seen->yes_enabled);
        ASSERT_EQ(boxes->size(), 1u);
        EXPECT_EQ((*boxes)[0].title, c.title);
        EXPECT_EQ((*boxes)[0].text, c.text);
        EXPECT_FALSE(sent);
        EXPECT_EQ(real.rpc().Pool().size(), 0u);
        // The page keeps what the user entered.
        EXPECT_EQ(entry->getValue().address, payee);
        EXPECT_EQ(entry->getValue().amount, 3 * COIN);
        CleanUpWalletGui();
    }
    const std::vector<std::string> calls{device.script.Calls()};
    ASSERT_FALSE(calls.empty());
    EXPECT_NE(calls.back().find("enumerate"), std::string::npos) << calls.back();
}

TEST(SendRealWallet, CoinControlEstimateAgreesWithTheTransactionBuiltFromTheSameCoins)
{
    RealSendFixture f;
    ASSERT_TRUE(f.model);
    f.real.rpc().MineTo("w", 2); // three mature coinbases
    QCoreApplication::processEvents();
    std::vector<COutPoint> mature;
    CAmount selected{0};
    for (const auto& [dest, coins] : f.model->wallet().listCoins()) {
        for (const auto& [outpoint, coin] : coins) {
            if (coin.depth > 100 && mature.size() < 2) {
                mature.push_back(outpoint);
                selected += coin.output.nValue;
            }
        }
    }
    ASSERT_EQ(mature.size(), 2u);
    struct Case {
        const char* what;
        CAmount pay;
        bool subtract;
    };
    const Case cases[] = {
        {"change left over", 30 * COIN, false},
        {"everything to the payee, the fee taken from it", selected, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        wallet::CCoinControl control;
        control.m_fee_rate = CFeeRate(1'000);
        for (const COutPoint& out : mature) control.Select(out);
        CoinControlDialog::payAmounts = {c.pay};
        CoinControlDialog::fSubtractFeeFromAmount = c.subtract;
        QDialog labels;
        std::map<std::string, QLabel*> shown;
        for (const char* name : {"labelCoinControlQuantity", "labelCoinControlAmount", "labelCoinControlFee", "labelCoinControlAfterFee",
                                 "labelCoinControlBytes", "labelCoinControlChange", "labelCoinControlFeeText", "labelCoinControlAfterFeeText",
                                 "labelCoinControlBytesText", "labelCoinControlChangeText", "labelCoinControlInsuffFunds"}) {
            shown[name] = new QLabel(&labels);
            shown[name]->setObjectName(name);
        }
        CoinControlDialog::updateLabels(control, f.model, &labels);

        // The wallet builds the payment from exactly those coins.
        QList<SendCoinsRecipient> recipients{SendCoinsRecipient(RealSendForeign(), "", c.pay, "")};
        recipients[0].fSubtractFeeFromAmount = c.subtract;
        WalletModelTransaction tx(recipients);
        wallet::CCoinControl build{control};
        build.m_add_other_inputs = false;
        ASSERT_EQ(f.model->prepareTransaction(tx, build).status, WalletModel::OK);
        const CTransaction& built{*tx.getWtx()};
        CAmount change{0};
        for (const CTxOut& out : built.vout) {
            if (out.scriptPubKey != GetScriptForDestination(DecodeDestination(recipients[0].address.toStdString()))) change += out.nValue;
        }
        const QString approx{QChar(0x2248)};
        const auto money = [](CAmount v) { return VorlentUnits::formatWithUnit(VorlentUnits::Unit::VNT, v); };
        EXPECT_EQ(shown["labelCoinControlQuantity"]->text(), QString::number(built.vin.size()));
        EXPECT_EQ(shown["labelCoinControlAmount"]->text(), money(selected));
        // The estimate is a conservative one (whole bytes for the witness marker, flag and
        // stack counts, 34 bytes an output): never below what the wallet then pays, and its
        // fee, after-fee amount and change follow from its own size.
        QString bytes_text{shown["labelCoinControlBytes"]->text()};
        ASSERT_TRUE(bytes_text.startsWith(approx)) << bytes_text.toStdString();
        const int64_t estimated{bytes_text.mid(1).toLongLong()};
        EXPECT_GE(estimated, RealPagesVsize(built));
        EXPECT_LE(estimated, RealPagesVsize(built) + 2 + int64_t(built.vin.size()) + 3 * int64_t(built.vout.size()));
        const CAmount estimated_fee{CFeeRate(1'000).GetFee(estimated)};
        EXPECT_GE(estimated_fee, tx.getTransactionFee());
        EXPECT_EQ(shown["labelCoinControlFee"]->text(), approx + money(estimated_fee));
        EXPECT_EQ(shown["labelCoinControlAfterFee"]->text(), approx + money(selected - estimated_fee));
        if (c.subtract) {
            EXPECT_EQ(change, 0);
            EXPECT_EQ(shown["labelCoinControlChange"]->text(), money(0));
        } else {
            EXPECT_EQ(change, selected - c.pay - tx.getTransactionFee());
            EXPECT_EQ(shown["labelCoinControlChange"]->text(), approx + money(selected - c.pay - estimated_fee));
        }
    }
    CoinControlDialog::payAmounts.clear();
    CoinControlDialog::fSubtractFeeFromAmount = false;
}

TEST(SendRealWallet, PreparationChecksAgainstTheWalletsBalance)
{
    RealSendFixture f;
    ASSERT_TRUE(f.model);
    const CAmount balance{f.Spendable()};
    ASSERT_EQ(f.model->getCachedBalance().trusted, balance);
    std::vector<COutPoint> coins;
    for (const auto& [dest, list] : f.model->wallet().listCoins()) {
        for (const auto& [outpoint, coin] : list) {
            if (coin.depth > 100) coins.push_back(outpoint);
        }
    }
    ASSERT_EQ(coins.size(), 1u); // the balance is that one coin
    const QString a{RealSendForeign()};
    const QString b{RealSendForeign()};
    struct Case {
        const char* what;
        std::vector<std::tuple<QString, CAmount, bool>> recipients;
        bool preselect;
        WalletModel::StatusCode expect;
        bool early; // decided before the wallet is asked: the transaction and fee stay as they were
    };
    const Case cases[] = {
        {"no recipients: OK without asking the wallet", {}, false, WalletModel::OK, true},
        {"invalid address before the zero amount", {{"nonsense", 0, false}}, false, WalletModel::InvalidAddress, true},
        {"an invalid first recipient stops before later ones", {{"x", 10, false}, {a, -1, false}}, false, WalletModel::InvalidAddress, true},
        {"zero amount", {{a, 0, false}}, false, WalletModel::InvalidAmount, true},
        {"the same text twice", {{a, COIN, false}, {a, 2 * COIN, false}}, false, WalletModel::DuplicateAddress, true},
        {"the same address in upper case is no duplicate", {{a, COIN, false}, {a.toUpper(), 2 * COIN, false}}, false, WalletModel::OK, false},
        {"one Kelmari above the balance", {{a, balance - COIN, false}, {b, COIN + 1, false}}, false, WalletModel::AmountExceedsBalance, true},
        // The wallet reports no fee for a payment it cannot make: its own reason is shown.
        {"the whole balance leaves nothing for the fee", {{a, balance, false}}, false, WalletModel::TransactionCreationFailed, false},
        {"the whole balance with the fee taken from it", {{a, balance, true}}, false, WalletModel::OK, false},
        {"the preselected coin's value decides", {{a, balance + 1, false}}, true, WalletModel::AmountExceedsBalance, true},
        {"within the preselected coin", {{a, balance / 2, false}}, true, WalletModel::OK, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QList<SendCoinsRecipient> list;
        for (const auto& [address, amount, subtract] : c.recipients) {
            SendCoinsRecipient r(address, "", amount, "");
            r.fSubtractFeeFromAmount = subtract;
            list.append(r);
        }
        WalletModelTransaction tx(list);
        const CTransactionRef sentinel{MakeTransactionRef(CMutableTransaction{})};
        tx.setWtx(sentinel);
        tx.setTransactionFee(-5);
        wallet::CCoinControl control;
        control.m_fee_rate = CFeeRate(1'000);
        if (c.preselect) control.Select(coins[0]);
        QSignalSpy messages(f.model, &WalletModel::message);
        const WalletModel::SendCoinsReturn ret{f.model->prepareTransaction(tx, control)};
        EXPECT_EQ(ret.status, c.expect);
        EXPECT_TRUE(ret.reasonCommitFailed.isEmpty());
        if (c.early) {
            EXPECT_EQ(tx.getWtx(), sentinel);
            EXPECT_EQ(tx.getTransactionFee(), -5);
        } else {
            EXPECT_NE(tx.getWtx(), sentinel);
        }
        ASSERT_EQ(messages.size(), c.expect == WalletModel::TransactionCreationFailed ? 1 : 0);
        if (!messages.empty()) {
            EXPECT_EQ(messages[0][0].toString(), "Send Coins");
            EXPECT_EQ(messages[0][1].toString(), "Insufficient funds");
            EXPECT_EQ(messages[0][2].toUInt(), 0x10000402u);
        }
        if (c.expect != WalletModel::OK || c.early) continue;
        // What the wallet made pays each recipient what the transaction now says.
        const CTransaction& made{*tx.getWtx()};
        CAmount paid{0};
        std::map<CScript, CAmount> asked, got;
        for (const SendCoinsRecipient& r : tx.getRecipients()) {
            asked[GetScriptForDestination(DecodeDestination(r.address.toStdString()))] += r.amount;
            paid += r.amount;
        }
        for (const CTxOut& out : made.vout) {
            if (asked.count(out.scriptPubKey)) got[out.scriptPubKey] += out.nValue;
        }
        EXPECT_EQ(got, asked);
        EXPECT_EQ(tx.getTotalTransactionAmount(), paid);
        if (std::get<2>(c.recipients[0])) EXPECT_EQ(paid, balance - tx.getTransactionFee());
    }
    EXPECT_EQ(f.real.rpc().Pool().size(), 0u); // preparing sends nothing
}

TEST(SendRealWallet, FreshRegtestHasNoEstimatesAndShowsTheFallbackFee)
{
    RealSendFixture f;
    ASSERT_TRUE(f.model);
    auto* ui = f.page->form();
    // The first run: nothing stored, the recommended fee for 6 blocks, the section collapsed.
    EXPECT_FALSE(ui->radioCustomFee->isChecked());
    EXPECT_EQ(ui->customFee->value(), f.model->wallet().getRequiredFee(1000));
    EXPECT_EQ(getConfTargetForIndex(ui->confTargetSelector->currentIndex()), 6);
    EXPECT_EQ(ui->confTargetSelector->count(), 9);
    EXPECT_FALSE(ui->labelFeeMinimized->isHidden());
    ui->radioSmartFee->setChecked(true);
    QMetaObject::invokeMethod(f.page.get(), "updateSmartFeeLabel");
    // -fallbackfee=0.0002 VKIV per kvB, the estimator having seen nothing.
    EXPECT_EQ(ui->labelSmartFee->text(), "0.00020000 VKIV/kvB");
    EXPECT_FALSE(ui->fallbackFeeWarningLabel->isHidden());
    EXPECT_TRUE(ui->fallbackFeeWarningLabel->styleSheet().startsWith("QLabel { color: #"));
    EXPECT_EQ(ui->labelFeeEstimation->text(), "");

    // A stored custom fee below what the node requires is raised to it.
    f.page.reset();
    EXPECT_EQ(QSettings().value("nConfTarget").toInt(), 6);
    QSettings().setValue("nFeeRadio", 1);
    QSettings().setValue("nTransactionFee", qint64{500});
    f.page = std::make_unique<SendCoinsDialog>(f.style.get());
    f.page->setModel(f.model);
    EXPECT_TRUE(f.page->form()->radioCustomFee->isChecked());
    EXPECT_EQ(f.page->form()->customFee->value(), f.model->wallet().getRequiredFee(1000));
    EXPECT_EQ(f.model->wallet().getRequiredFee(1000), 1'000);
    EXPECT_EQ(getConfTargetForIndex(f.page->form()->confTargetSelector->currentIndex()), 6);
    EXPECT_EQ(f.page->form()->confTargetSelector->count(), 9);
    EXPECT_FALSE(f.page->form()->labelFeeMinimized->isHidden());
    f.page.reset();
    EXPECT_EQ(QSettings().value("nConfTarget").toInt(), 6);
}

TEST(SendRealWallet, DeviceSignatureIsBroadcastAndAPartialOnePresentsThePsvt)
{
    RealPagesNodeCommands();
    RealPagesDevice device;
    RealSendSigningRelay relay{device.script};
    RealSendDevicePage d{device, relay.command(), 102};
    ASSERT_TRUE(d.model);
    RealWallets& real{d.real};
    SendCoinsDialog& page{*d.page};
    EXPECT_EQ(page.form()->sendButton->text(), "Sign on device");

    // The device signs every input with the keys its origins name, derived here from its seed.
    const auto device_signs = [&](const std::string& base64) {
        PartiallySignedTransaction psvt{RealSendDecode(base64)};
        FlatSigningProvider keys;
        for (const PSVTInput& in : psvt.inputs) {
            for (const auto& [pubkey, origin] : in.vip32_derivs) {
                EXPECT_EQ(HexStr(Span<const unsigned char>{origin.fingerprint, 4}), device.fingerprint);
                const CKey key{device.Derive(origin.path).key};
                EXPECT_EQ(key.GetPubKey(), pubkey);
                keys.keys[pubkey.GetID()] = key;
                keys.pubkeys[pubkey.GetID()] = pubkey;
            }
        }
        const PrecomputedTransactionData txdata{PrecomputePSVTData(psvt)};
        for (size_t i = 0; i < psvt.inputs.size(); ++i) {
            EXPECT_TRUE(psvt.inputs[i].partial_signatures.empty() && psvt.inputs[i].final_script_witness.IsNull()); // asked unsigned
            SignPSVTInput(keys, psvt, int(i), &txdata, SIGHASH_ALL, nullptr, /*finalize=*/false);
            EXPECT_FALSE(psvt.inputs[i].partial_signatures.empty());
        }
        return "{\"psvt\": \"" + RealSendBase64(psvt) + "\"}";
    };
    const auto device_returns_it = [](const std::string& base64) { return "{\"psvt\": \"" + base64 + "\"}"; };
    struct Case {
        const char* what;
        std::function<std::string(const std::string&)> device;
        bool expect_broadcast;
    };
    const Case cases[] = {
        {"the device signs: broadcast", device_signs, true},
        {"the device adds nothing: the PSVT is presented", device_returns_it, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString payee{RealSendForeign()};
        d.Fill(payee);
        relay.Answer(c.device);
        auto seen = std::make_shared<RealSendSeen>();
        RealSendAnswer(seen, QMessageBox::Yes);
        auto psvt_boxes = std::make_shared<int>(0);
        if (!c.expect_broadcast) {
            OnNextModalOf<QMessageBox>([psvt_boxes](QMessageBox* box) {
                if (box->objectName() != "psvt_copied_message") return;
                ++*psvt_boxes;
                box->button(QMessageBox::Discard)->click();
            });
        }
        std::optional<uint256> sent;
        const auto connection = QObject::connect(&page, &SendCoinsDialog::coinsSent, [&](const uint256& id) { sent = id; });
        page.form()->sendButton->click();
        QObject::disconnect(connection);
        relay.Finish();
        ASSERT_TRUE(seen->shown);
        EXPECT_GE(relay.asked, 1);
        EXPECT_EQ(*psvt_boxes, c.expect_broadcast ? 0 : 1);
        if (c.expect_broadcast) {
            // The pool took the device's signatures; the payment is what the question showed.
            ASSERT_TRUE(sent);
            const CTransactionRef tx{real.rpc().Pool().get(*sent)};
            ASSERT_TRUE(tx);
            const CTxOut* out = RealSendOutputTo(*tx, payee);
            ASSERT_TRUE(out);
            EXPECT_EQ(out->nValue, 3 * COIN);
            EXPECT_EQ(RealSendShownAmounts(seen->text), std::vector<CAmount>{3 * COIN}) << seen->text.toStdString();
            for (const CTxIn& in : tx->vin) EXPECT_EQ(in.scriptWitness.stack.size(), 2u);
            RealPagesMinePool(real.rpc());
        } else {
            // Nothing broadcast; the clipboard holds the PSVT the node reads as still to sign.
            EXPECT_FALSE(sent);
            EXPECT_EQ(real.rpc().Pool().size(), 0u);
            const std::string base64{QApplication::clipboard()->text().toStdString()};
            EXPECT_EQ(real.rpc().Call("analyzepsvt", walletrpc_test::JsonArgs(base64))["next"].get_str(), "signer");
            const PartiallySignedTransaction presented{RealSendDecode(base64)};
            ASSERT_TRUE(presented.tx);
            const CTransaction unsigned_tx{*presented.tx};
            const CTxOut* out = RealSendOutputTo(unsigned_tx, payee);
            ASSERT_TRUE(out);
            EXPECT_EQ(out->nValue, 3 * COIN);
        }
        // Either way the page was sent and is empty again.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        const std::vector<SendCoinsEntry*> entries{d.Entries()};
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_TRUE(entries[0]->isClear());
        CleanUpWalletGui();
    }
}

TEST(SendRealWallet, CustomChangeAddressReceivesTheChangeOnlyWhenValidAndOwnOrConfirmed)
{
    RealSendFixture f(/*psvt_controls=*/false, /*coin_control_features=*/true);
    ASSERT_TRUE(f.model);
    f.real.rpc().MineTo("w", 3); // coins for each case, whatever the last change paid
    QCoreApplication::processEvents();
    f.model->pollBalanceChanged();
    auto* ui = f.page->form();
    const QString own{QString::fromStdString(f.real.rpc().CallWallet("w", "getnewaddress", walletrpc_test::JsonArgs("", "bech32")).get_str())};
    const QString foreign{RealSendForeign()};
    struct Case {
        const char* what;
        QString typed;
        QString answer; // the question's button; empty when none is asked
        bool expect_used;
        QString expect_label;
        QString expect_line;
    };
    const Case cases[] = {
        {"an own address", own, "", true, "(no label)", own},
        {"a foreign one, confirmed", foreign, "Yes", true, "Warning: Unknown change address", foreign},
        {"a foreign one, cancelled", foreign, "Cancel", false, "", ""},
        {"no address", "nonsense", "", false, "Warning: Invalid Vorlent address", "nonsense"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ui->checkBoxCoinControlChange->setChecked(true);
        auto boxes = std::make_shared<std::vector<Box>>();
        if (!c.answer.isEmpty()) AnswerBoxes(boxes, {c.answer});
        ui->lineEditCoinControlChange->setText(c.typed);
        Q_EMIT ui->lineEditCoinControlChange->textEdited(c.typed);
        EXPECT_EQ(boxes->size(), c.answer.isEmpty() ? 0u : 1u);
        if (!boxes->empty()) EXPECT_EQ((*boxes)[0].title, "Confirm custom change address");
        const CTxDestination& chosen{f.page->pageCoinControl().m_change_dest};
        EXPECT_EQ(IsValidDestination(chosen), c.expect_used);
        if (c.expect_used) EXPECT_EQ(Addr(chosen), c.typed);
        EXPECT_EQ(ui->labelCoinControlChangeLabel->text(), c.expect_label);
        EXPECT_EQ(ui->lineEditCoinControlChange->text(), c.expect_line);

        const QString payee{RealSendForeign()};
        f.Fill(f.Entries()[0], payee, 2 * COIN);
        f.CustomFee(1'000, /*rbf=*/false);
        std::optional<uint256> sent;
        const auto connection = QObject::connect(f.page.get(), &SendCoinsDialog::coinsSent, [&](const uint256& id) { sent = id; });
        auto seen = std::make_shared<RealSendSeen>();
        RealSendAnswer(seen, QMessageBox::Yes);
        ui->sendButton->click();
        QObject::disconnect(connection);
        ASSERT_TRUE(sent);
        const CTransactionRef tx{f.real.rpc().Pool().get(*sent)};
        ASSERT_TRUE(tx);
        // One output besides the payment: the change, at the typed address exactly when used.
        ASSERT_EQ(tx->vout.size(), 2u);
        const CScript paid{GetScriptForDestination(DecodeDestination(payee.toStdString()))};
        const CTxOut& change{tx->vout[0].scriptPubKey == paid ? tx->vout[1] : tx->vout[0]};
        CTxDestination to;
        ASSERT_TRUE(ExtractDestination(change.scriptPubKey, to));
        const std::string change_address{EncodeDestination(to)};
        EXPECT_EQ(change_address == c.typed.toStdString(), c.expect_used) << change_address;
        if (!c.expect_used) {
            EXPECT_TRUE(f.model->wallet().isSpendable(to)); // the wallet's own change
        }
        RealPagesMinePool(f.real.rpc());
        QCoreApplication::processEvents();
        f.model->pollBalanceChanged();
        f.Settle();
    }
    // Unticking forgets it at once; the change goes where the wallet's own change goes.
    ui->checkBoxCoinControlChange->setChecked(true);
    ui->lineEditCoinControlChange->setText(own);
    Q_EMIT ui->lineEditCoinControlChange->textEdited(own);
    ASSERT_TRUE(IsValidDestination(f.page->pageCoinControl().m_change_dest));
    ui->checkBoxCoinControlChange->setChecked(false);
    EXPECT_FALSE(IsValidDestination(f.page->pageCoinControl().m_change_dest));
    EXPECT_FALSE(ui->lineEditCoinControlChange->isEnabled());
}

TEST(SendRealWallet, FeeEstimatesFedByMinedBlocksFillTheTargetTable)
{
    RealSendFixture f;
    ASSERT_TRUE(f.model);
    walletrpc_test::WalletRpcNode& node{f.real.rpc()};
    // The node's estimator, which hears of the pool and the blocks as the node's own does.
    struct Estimator {
        walletrpc_test::WalletRpcNode& node;
        explicit Estimator(walletrpc_test::WalletRpcNode& n) : node{n}
        {
            node.m_context.fee_estimator = std::make_unique<CBlockPolicyEstimator>(node.DataDir() / "fee_estimates.dat", false);
            node.m_context.validation_signals->RegisterValidationInterface(node.m_context.fee_estimator.get());
        }
        ~Estimator()
        {
            node.m_context.validation_signals->UnregisterValidationInterface(node.m_context.fee_estimator.get());
            node.SyncEvents();
            node.m_context.fee_estimator.reset();
        }
    } estimator{node};
    // Confirmed coins for every payment below, so that each enters the pool without parents.
    node.MineTo("w", 4);
    UniValue split{UniValue::VType::Object};
    for (int i = 0; i < 48; ++i) split.pushKV(node.CallWallet("w", "getnewaddress").get_str(), "0.5");
    node.CallWallet("w", "sendmany", walletrpc_test::JsonArgs("", split));
    RealPagesMinePool(node);
    // Six blocks of eight payments at 25 Kelmari a vbyte, each confirmed in the next block.
    node.CallWallet("w", "settxfee", walletrpc_test::JsonArgs("0.00025"));
    for (int block = 0; block < 6; ++block) {
        for (int i = 0; i < 8; ++i) node.CallWallet("w", "sendtoaddress", walletrpc_test::JsonArgs(RealSendForeign().toStdString(), "0.1"));
        node.SyncEvents();
        ASSERT_EQ(node.Pool().size(), 8u);
        RealPagesMinePool(node);
    }
    node.CallWallet("w", "settxfee", walletrpc_test::JsonArgs("0"));
    node.SyncEvents();
    QCoreApplication::processEvents();

    // Each target the page offers against the node's own estimate for it.
    auto* ui = f.page->form();
    ui->radioSmartFee->setChecked(true);
    Q_EMIT ui->groupFee->idClicked(ui->groupFee->checkedId());
    ASSERT_TRUE(ui->optInRBF->isChecked()); // replaceable: the economical estimate
    for (const int target : {2, 6, 1008}) {
        SCOPED_TRACE(target);
        ui->confTargetSelector->setCurrentIndex(getIndexForConfTarget(target));
        QMetaObject::invokeMethod(f.page.get(), "updateSmartFeeLabel");
        const UniValue estimate{f.Rpc("estimatesmartfee", walletrpc_test::JsonArgs(target, "economical"))};
        ASSERT_TRUE(estimate["feerate"].isNum()) << estimate.write();
        const CAmount per_kvb{AmountFromValue(estimate["feerate"])};
        EXPECT_GE(per_kvb, 25'000);
        EXPECT_EQ(ui->labelSmartFee->text(), VorlentUnits::formatWithUnit(VorlentUnits::Unit::VNT, per_kvb) + "/kvB");
        EXPECT_EQ(ui->labelFeeEstimation->text(),
                  QString("Estimated to begin confirmation within %1 block(s).").arg(estimate["blocks"].getInt<int>()));
        EXPECT_TRUE(ui->fallbackFeeWarningLabel->isHidden());
    }
}

TEST(SendRealWallet, WatchOnlyTwinOffersOnlyAnUnsignedPsvtWhichTheKeysThenSign)
{
    RealSendFixture f;
    ASSERT_TRUE(f.model);
    walletrpc_test::WalletRpcNode& node{f.real.rpc()};
    // A twin of "w" without private keys: its public descriptors, scanned from the chain's start.
    WalletModel* watch{f.real.Create("watch", "", wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS)};
    ASSERT_TRUE(watch);
    UniValue requests{UniValue::VType::Array};
    const UniValue listed{node.CallWallet("w", "listdescriptors")};
    for (const UniValue& d : listed["descriptors"].getValues()) {
        UniValue request{UniValue::VType::Object};
        request.pushKV("desc", d["desc"]);
        request.pushKV("timestamp", 0);
        request.pushKV("active", d["active"]);
        if (!d["internal"].isNull()) request.pushKV("internal", d["internal"]);
        if (!d["range"].isNull()) request.pushKV("range", d["range"]);
        if (!d["next"].isNull()) request.pushKV("next_index", d["next"]);
        requests.push_back(request);
    }
    const UniValue imported{node.CallWallet("watch", "importdescriptors", walletrpc_test::JsonArgs(requests))};
    for (const UniValue& result : imported.getValues()) {
        ASSERT_TRUE(result["success"].get_bool()) << result.write();
    }
    QCoreApplication::processEvents();
    watch->pollBalanceChanged();
    ASSERT_EQ(watch->wallet().getBalances().watch_only_trusted + watch->wallet().getBalances().trusted, f.Spendable());

    SendCoinsDialog page(f.style.get());
    page.setModel(watch);
    EXPECT_EQ(page.form()->sendButton->text(), "Cr&eate Unsigned");
    const QString payee{RealSendForeign()};
    auto* entry = qobject_cast<SendCoinsEntry*>(page.form()->entries->itemAt(0)->widget());
    ASSERT_TRUE(entry);
    entry->form()->payTo->setText(payee);
    entry->setAmount(4 * COIN);
    page.form()->radioCustomFee->setChecked(true);
    page.form()->customFee->setValue(1'000);
    auto seen = std::make_shared<RealSendSeen>();
    RealSendAnswer(seen, QMessageBox::Save);
    RealSendDiscardPsvtBox();
    bool sent{false};
    QObject::connect(&page, &SendCoinsDialog::coinsSent, [&] { sent = true; });
    page.form()->sendButton->click();
    ASSERT_TRUE(seen->shown);
    EXPECT_FALSE(seen->yes_enabled); // no keys, no signer: only the PSVT
    EXPECT_TRUE(seen->has_save);
    EXPECT_FALSE(sent);
    EXPECT_EQ(node.Pool().size(), 0u);

    // The node reads it as still to sign; the wallet with the keys signs it and the node takes it.
    const std::string base64{QApplication::clipboard()->text().toStdString()};
    EXPECT_EQ(f.Rpc("analyzepsvt", walletrpc_test::JsonArgs(base64))["next"].get_str(), "signer");
    const UniValue processed{node.CallWallet("w", "walletprocesspsvt", walletrpc_test::JsonArgs(base64))};
    ASSERT_TRUE(processed["complete"].get_bool()) << processed.write();
    const UniValue final_tx{f.Rpc("finalizepsvt", walletrpc_test::JsonArgs(processed["psvt"].get_str()))};
    ASSERT_TRUE(final_tx["complete"].get_bool()) << final_tx.write();
    uint256 txid;
    txid.SetHexDeprecated(f.Rpc("sendrawtransaction", walletrpc_test::JsonArgs(final_tx["hex"].get_str())).get_str());
    const CTransactionRef pooled{node.Pool().get(txid)};
    ASSERT_TRUE(pooled);
    const CTxOut* out = RealSendOutputTo(*pooled, payee);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->nValue, 4 * COIN);
    // The question showed the size of the signed transaction, which its fee was paid for, not
    // that of the unsigned one the watch-only wallet made.
    const int64_t signed_vsize{RealSendEstimatedVsize(*pooled)};
    EXPECT_EQ(node.Pool().info(GenTxid::Txid(txid)).fee, CFeeRate(1'000).GetFee(signed_vsize));
    const QString size_shown{" (" + QString("%1 kvB").arg(signed_vsize / 1000.0, 0, 'g', 3) + "): "};
    EXPECT_TRUE(seen->text.contains(size_shown)) << seen->text.toStdString() << " / " << size_shown.toStdString();
}

TEST(SendRealWallet, CoinControlLocksAndUnlocksThroughTheWallet)
{
    RealSendFixture f;
    ASSERT_TRUE(f.model);
    f.real.rpc().MineTo("w", 2); // three mature coinbases
    QCoreApplication::processEvents();
    const auto outpoint_of = [](const UniValue& entry) {
        uint256 id;
        id.SetHexDeprecated(entry["txid"].get_str());
        return COutPoint{Txid::FromUint256(id), entry["vout"].getInt<uint32_t>()};
    };
    const auto locked_by_node = [&] {
        std::set<COutPoint> locked;
        const UniValue listed{f.real.rpc().CallWallet("w", "listlockunspent")};
        for (const UniValue& entry : listed.getValues()) {
            locked.insert(outpoint_of(entry));
        }
        return locked;
    };
    // One coin locked behind the page's back is shown locked and never ticked.
    const UniValue unspent{f.real.rpc().CallWallet("w", "listunspent")};
    ASSERT_GE(unspent.size(), 3u);
    const COutPoint first{outpoint_of(unspent[0])};
    UniValue lock{UniValue::VType::Array};
    UniValue coin{UniValue::VType::Object};
    coin.pushKV("txid", first.hash.GetHex());
    coin.pushKV("vout", int(first.n));
    lock.push_back(coin);
    ASSERT_TRUE(f.real.rpc().CallWallet("w", "lockunspent", walletrpc_test::JsonArgs(false, lock)).get_bool());

    wallet::CCoinControl control;
    control.Select(first);
    CoinControlDialog dialog(control, f.model, f.style.get());
    dialog.show();
    EXPECT_FALSE(control.IsSelected(first));
    EXPECT_EQ(dialog.form()->labelLocked->text(), "(1 locked)");
    QTreeWidget* tree{dialog.form()->treeWidget};
    const auto row_of = [&](const COutPoint& out) -> QTreeWidgetItem* {
        for (int i = 0; i < tree->topLevelItemCount(); ++i) {
            QTreeWidgetItem* item{tree->topLevelItem(i)};
            if (item->data(CoinControlDialog::COLUMN_ADDRESS, CoinControlDialog::TxHashRole).toString().toStdString() == out.hash.GetHex() &&
                item->data(CoinControlDialog::COLUMN_ADDRESS, CoinControlDialog::VOutRole).toUInt() == out.n) {
                return item;
            }
        }
        return nullptr;
    };
    QTreeWidgetItem* locked_row{row_of(first)};
    ASSERT_TRUE(locked_row);
    EXPECT_TRUE(locked_row->isDisabled());

    // The menu locks another coin in the wallet, as the node lists it, and unlocks it again.
    const COutPoint second{outpoint_of(unspent[1])};
    QTreeWidgetItem* row{row_of(second)};
    ASSERT_TRUE(row);
    const QPoint at{tree->visualItemRect(row).center()};
    ChooseInNextPopupMenu("L&ock unspent");
    QMetaObject::invokeMethod(&dialog, "showMenu", Qt::DirectConnection, Q_ARG(QPoint, at));
    EXPECT_EQ(locked_by_node(), (std::set<COutPoint>{first, second}));
    EXPECT_EQ(dialog.form()->labelLocked->text(), "(2 locked)");
    ChooseInNextPopupMenu("&Unlock unspent");
    QMetaObject::invokeMethod(&dialog, "showMenu", Qt::DirectConnection, Q_ARG(QPoint, at));
    EXPECT_EQ(locked_by_node(), std::set<COutPoint>{first});
    EXPECT_FALSE(row->isDisabled());
}
