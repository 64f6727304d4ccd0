/*
 * Drives a wallet model over a scripted fake wallet through preparing and sending payments,
 * reading balances, showing an address and bumping fees, then runs the send confirmation dialog on
 * its own. The fixture builds the options, client and wallet models around two shared state
 * objects. A test sets balances and callbacks in those objects, calls the model, then reads back
 * the counters and records the fake kept there. A modal dialog holds up the call that opened it,
 * so its answer has to be arranged before that call. Option settings and the clipboard outlive a
 * single fixture, so the code sets them to a known value before relying on them.
 */
#include <qt/walletmodel.h>

#include <qt/guiutil.h>
#include <qt/messagestyle.h>
#include <qt/optionsmodel.h>
#include <qt/sendconfirmationdialog.h>
#include <qt/walletmodeltransaction.h>
#include <streams.h>
#include <test/qt/util/send_fake_wallet.h>
#include <test/qt/util/wallet_fixture.h>
#include <util/strencodings.h>

#include <QAbstractButton>
#include <QPushButton>
#include <QClipboard>
#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace qt_test;

namespace {
// Gives the same destination on every call, for tests that need some payee but no key behind it.
WitnessV0KeyHash SendModelKeyHash()
{
    uint160 h;
    h.data()[0] = 1;
    return WitnessV0KeyHash(h);
}

//! A fresh P2WPKH payee address of the test chain.
QString SendModelPayee()
{
    CKey key;
    // The key is compressed, as a P2WPKH output requires. A new key per call means two payees
    // never share an address.
    key.MakeNewKey(true);
    return QString::fromStdString(EncodeDestination(WitnessV0KeyHash(key.GetPubKey())));
}

//! A signed-looking transaction with one witness input, one output per recipient amount in order
//! and, at change_pos, one change output.
CTransactionRef SendModelTx(const std::vector<wallet::CRecipient>& recipients, int change_pos, CAmount fee_each = 0)
{
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), 0});
    // Two stack items of 72 and 33 bytes, the usual lengths of a signature and a compressed public
    // key, so the sizes are realistic although nothing here would verify.
    mtx.vin[0].scriptWitness.stack = {std::vector<unsigned char>(72, 1), std::vector<unsigned char>(33, 2)};
    for (const auto& r : recipients) {
        // The number of outputs so far is the index of the next one, so change goes in just before
        // the recipient that would take its place. With change_pos 0 and two recipients, change is
        // output 0 and the recipients are outputs 1 and 2. A position of -1 never matches.
        if (static_cast<int>(mtx.vout.size()) == change_pos) mtx.vout.emplace_back(7'000, CScript() << OP_TRUE);
        // Each recipient that pays the fee is charged fee_each in full, it is not split between
        // them: 50'000 with a fee of 400 becomes an output of 49'600.
        mtx.vout.emplace_back(r.amount - (r.subtract_fee_from_amount ? fee_each : 0), GetScriptForDestination(r.destination));
    }
    // Covers change after the last recipient, such as change_pos 2 with two recipients, which the
    // loop ends too early to place.
    if (static_cast<int>(mtx.vout.size()) == change_pos) mtx.vout.emplace_back(7'000, CScript() << OP_TRUE);
    return MakeTransactionRef(std::move(mtx));
}

/** A wallet model over a SendFakeWallet with a spendable balance. */
struct SendModelFixture : WalletFixture {
    std::unique_ptr<OptionsModel> options;
    // Shared with the fake wallet inside the model, so a test can still change the wallet's
    // answers after the model has taken ownership of that wallet.
    std::shared_ptr<FakeWalletState> state{loader.AddLoaded("w")};
    // The sending side of the fake: the callbacks a test installs, and the calls and arguments
    // recorded for it to check.
    std::shared_ptr<SendFakeState> send{std::make_shared<SendFakeState>()};
    std::unique_ptr<WalletModel> model;

    // The order matters: the client model takes a pointer to the options, and the wallet model a
    // reference to the client, so each must exist before the next is built.
    explicit SendModelFixture(CAmount balance = 100'000)
    {
        // The wallet model's dialogs read the display unit and the GUI's options.
        options = std::make_unique<OptionsModel>(node, GuiOptions{});
        bilingual_str error;
        EXPECT_TRUE(options->Init(error));
        options->setOption(OptionsModel::CoinControlFeatures, false); // other tests may have left them on
        options->setOption(OptionsModel::EnablePSVTControls, false);
        client = std::make_unique<ClientModel>(node, options.get());
        state->balances.trusted = balance;
        state->last_block_hash = uint256::ONE;
        model = std::make_unique<WalletModel>(std::make_unique<SendFakeWallet>(state, send), *client, nullptr);
        state->balances.trusted = balance;
        // Marks the balance as due for a check, then polls directly, so that no test has to wait
        // for the timer.
        model->updateTransaction();
        model->pollBalanceChanged(); // the model's cached balance is the fake's
    }
    // The client is a member of the base class and would by default be destroyed after options,
    // leaving it with a dangling pointer for a while. Resetting the wallet model first and the
    // client second undoes the construction order.
    ~SendModelFixture()
    {
        model.reset();
        client.reset(); // before the options model it points to
    }
};

// One scripted wallet answer and what the model must make of it. The amounts are weighed against
// the fixture's default balance of 100'000.
struct SendModelPrepareCase {
    const char* what;
    std::vector<std::tuple<QString, CAmount, bool>> recipients; // address, amount, subtract fee
    bool preselect;
    int change_pos;        // where the fake's wallet puts change (-1 none)
    CAmount fee;           // the fee the wallet charges
    bool create_fails;     // the wallet returns an error
    bool create_throws;
    WalletModel::StatusCode expect;
    int expect_create_calls;
    bool expect_message;
    // When filled, it needs two entries, because the check of the total adds the first and the
    // second.
    std::vector<CAmount> expect_amounts; // recipients' amounts afterwards (empty: unchanged)
};
} // namespace

// What the model does with the wallet's answers that a real wallet does not give on demand
// (a fee beside a failure, a chosen change position, an absurd fee, a throw, a preselected
// figure above the balance); the checks before the wallet is asked run over a real wallet.
TEST(WalletModelSend, PrepareTransactionKeepsWhatTheWalletMade)
{
    // Taken before the payees are made, since deriving their public keys needs the elliptic curve
    // context and no fixture exists yet.
    const auto ecc = rpc_test::SharedEcc();
    const QString a = SendModelPayee();
    const QString b = SendModelPayee();
    // In the first row 100'000 alone fits the balance, but 100'000 + 300 does not, so the failure
    // is reported as the fee's fault. In the second the fee comes out of the amount, the total
    // stays at 100'000, and the wallet's own error is shown instead. In the third 150'000 is above
    // the balance but below the 200'000 reported for selected coins.
    const SendModelPrepareCase cases[] = {
        {"total equal to the balance, fee on top", {{a, 100'000, false}}, false, -1, 300, true, false, WalletModel::AmountWithFeeExceedsBalance, 1, false, {}},
        {"subtract-fee never reports the fee as exceeding", {{a, 100'000, true}}, false, -1, 300, true, false, WalletModel::TransactionCreationFailed, 1, true, {}},
        {"preselected coins: the wallet's figure for them decides", {{a, 150'000, false}}, true, -1, 300, false, false, WalletModel::OK, 1, false, {}},
        {"subtract fee, change at 0: amounts re-read from outputs 1 and 2", {{a, 50'000, true}, {b, 20'000, false}}, false, 0, 400, false, false, WalletModel::OK, 1, false, {49'600, 20'000}},
        {"subtract fee, change last", {{a, 50'000, false}, {b, 20'000, true}}, false, 2, 400, false, false, WalletModel::OK, 1, false, {50'000, 19'600}},
        {"absurd fee: refused, transaction kept", {{a, 1000, false}}, false, -1, 10'000'001, false, false, WalletModel::AbsurdFee, 1, false, {}},
        {"creation throws: shown, creation failed", {{a, 1000, false}}, false, -1, 0, false, true, WalletModel::TransactionCreationFailed, 1, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new fixture for each case starts the call counters at zero.
        SendModelFixture f;
        f.send->selected_balance = 200'000;
        f.send->create = [&](const std::vector<wallet::CRecipient>& rs, const wallet::CCoinControl&, bool, int& change_pos,
                             CAmount& fee) -> util::Result<CTransactionRef> {
            if (c.create_throws) throw std::runtime_error("database gone");
            // Set before the failure is returned, because the model needs the fee to tell an
            // amount that is too high from one that is too high only with the fee added.
            fee = c.fee;
            if (c.create_fails) return util::Error{Untranslated("Insufficient funds")};
            // Tells the model which output is change, so that it can skip it when it reads the
            // recipients' amounts back.
            change_pos = c.change_pos;
            return SendModelTx(rs, c.change_pos, c.fee);
        };
        QList<SendCoinsRecipient> list;
        for (const auto& [addr, amount, sub] : c.recipients) {
            SendCoinsRecipient r(addr, "", amount, "");
            r.fSubtractFeeFromAmount = sub;
            list.append(r);
        }
        WalletModelTransaction tx(list);
        // A transaction and a fee that no case produces. If prepareTransaction left either
        // untouched, the checks below would find the old value: a failed creation has to replace
        // this non-null transaction with null.
        const auto sentinel = SendModelTx({}, -1);
        tx.setWtx(sentinel);
        tx.setTransactionFee(-5);
        wallet::CCoinControl control;
        // Any outpoint will do. Having a selection makes the model ask the wallet for the selected
        // balance, which is fixed at 200'000 above.
        if (c.preselect) control.Select(COutPoint{Txid::FromUint256(uint256::ONE), 3});
        QSignalSpy messages(f.model.get(), &WalletModel::message);

        const auto ret = f.model->prepareTransaction(tx, control);

        EXPECT_EQ(ret.status, c.expect);
        EXPECT_TRUE(ret.reasonCommitFailed.isEmpty());
        EXPECT_EQ(f.send->create_calls, c.expect_create_calls);
        EXPECT_EQ(f.send->last_sign, c.expect_create_calls > 0); // a wallet with keys signs
        ASSERT_EQ(messages.size(), c.expect_message ? 1 : 0);
        if (c.expect_message) {
            EXPECT_EQ(messages[0][0].toString(), "Send Coins");
            EXPECT_EQ(messages[0][1].toString(), c.create_throws ? "database gone" : "Insufficient funds");
            EXPECT_EQ(messages[0][2].toUInt(), 0x10000402u);
        }
        // Skipped after a throw, because the callback threw before it set a fee or returned a
        // transaction.
        if (!c.create_throws) {
            EXPECT_EQ(tx.getTransactionFee(), c.fee);
            EXPECT_EQ(tx.getWtx() != nullptr, !c.create_fails);
        }
        if (!c.expect_amounts.empty()) {
            const auto rs = tx.getRecipients();
            ASSERT_EQ(rs.size(), static_cast<int>(c.expect_amounts.size()));
            // With change at 0 the outputs are 7'000, 49'600 and 20'000. Reading them without
            // skipping the change would give the first recipient 7'000.
            for (int i = 0; i < rs.size(); ++i) EXPECT_EQ(rs[i].amount, c.expect_amounts[i]) << i;
            EXPECT_EQ(tx.getTotalTransactionAmount(), c.expect_amounts[0] + c.expect_amounts[1]);
        }
    }
}

// The size is worked out here from the serialised bytes, independently of the model's own
// calculation.
TEST(WalletModelSend, TransactionSizeIsTheVirtualSizeOfTheCreatedBytes)
{
    WalletModelTransaction tx({});
    EXPECT_EQ(tx.getTransactionSize(), 0u);
    // One recipient at output 0 and change at output 1.
    const auto made = SendModelTx({{SendModelKeyHash(), 1000, false}}, 1);
    tx.setWtx(made);
    // Weight from the two serialisations, rounded up to whole virtual bytes.
    DataStream with, without;
    with << SER_WITH_WITNESS(*made);
    without << SER_NO_WITNESS(*made);
    // Bytes outside the witness count four times and witness bytes once. The stripped form is in
    // both serialisations, so three times its size plus the full size gives that. Here 92 bytes
    // without and 202 with the witness make 92 * 3 + 202 = 478.
    const size_t weight = without.size() * 3 + with.size();
    // Adding 3 before the integer division rounds up: (478 + 3) / 4 = 120, where 478 / 4 alone
    // would give 119.
    EXPECT_EQ(tx.getTransactionSize(), (weight + 3) / 4);
    // Makes sure the transaction really carries a witness; without one, a size that ignored the
    // witness discount would pass too.
    EXPECT_NE(with.size(), without.size());
}

TEST(WalletModelSend, SendCoinsCommitsWithTheMessagesAndFilesTheRecipients)
{
    SendModelFixture f;
    const CTxDestination fresh = SendModelKeyHash();
    CKey k1, k2;
    k1.MakeNewKey(true);
    k2.MakeNewKey(true);
    const CTxDestination renamed = PKHash(k1.GetPubKey());
    const CTxDestination same = PKHash(k2.GetPubKey());
    // The three recipients cover the three states of the address book: fresh has no entry, renamed
    // has another label, and same already has the label being sent.
    f.state->address_book[renamed] = {"old", wallet::AddressPurpose::RECEIVE};
    f.state->address_book[same] = {"same", std::nullopt};
    // The middle recipient has no message, so the order form must come out with two entries and
    // not three.
    QList<SendCoinsRecipient> list{SendCoinsRecipient(Addr(fresh), "new one", 1000, "for the pie"),
                                   SendCoinsRecipient(Addr(renamed), "renamed", 2000, ""),
                                   SendCoinsRecipient(Addr(same), "same", 3000, "thanks")};
    WalletModelTransaction tx(list);
    std::vector<wallet::CRecipient> rs;
    for (const auto& r : list) rs.push_back({DecodeDestination(r.address.toStdString()), r.amount, false});
    tx.setWtx(SendModelTx(rs, -1));
    std::vector<std::pair<SendCoinsRecipient, QByteArray>> sent;
    QObject::connect(f.model.get(), &WalletModel::coinsSent, [&](WalletModel*, SendCoinsRecipient r, QByteArray b) { sent.emplace_back(r, b); });
    QSignalSpy balance(f.model.get(), &WalletModel::balanceChanged);
    // 100'000 less the 1000 + 2000 + 3000 sent. It is changed before sendCoins so that the balance
    // check made during the send finds a difference to announce.
    f.state->balances.trusted = 94'000;
    // Taken as a baseline, so that only the writes made by sendCoins are counted.
    const int book_calls = f.state->set_address_book_calls;

    f.model->sendCoins(tx);

    ASSERT_EQ(f.send->commits.size(), 1u);
    EXPECT_EQ(f.send->commits[0].tx, tx.getWtx());
    EXPECT_EQ(f.send->commits[0].order_form,
              (interfaces::WalletOrderForm{{"Message", "for the pie"}, {"Message", "thanks"}}));
    EXPECT_EQ(f.state->address_book[fresh].label, "new one");
    EXPECT_EQ(f.state->address_book[fresh].purpose, wallet::AddressPurpose::SEND);
    EXPECT_EQ(f.state->address_book[renamed].label, "renamed");
    // Only the label is replaced. A receiving address that is also paid to stays a receiving
    // address.
    EXPECT_EQ(f.state->address_book[renamed].purpose, wallet::AddressPurpose::RECEIVE);
    EXPECT_EQ(f.state->set_address_book_calls, book_calls + 2); // the unchanged label is not written
    // One signal per recipient, in list order, each with the same bytes: the whole transaction
    // including its witness.
    ASSERT_EQ(sent.size(), 3u);
    DataStream expect;
    expect << SER_WITH_WITNESS(*tx.getWtx());
    const QByteArray bytes = sent[0].second;
    EXPECT_EQ(bytes, QByteArray(reinterpret_cast<const char*>(expect.data()), expect.size()));
    EXPECT_EQ(sent[1].first.label, "renamed");
    EXPECT_EQ(sent[2].second, bytes);
    ASSERT_EQ(balance.size(), 1); // at once, without the poll
    EXPECT_EQ(balance[0][0].value<interfaces::WalletBalances>().trusted, 94'000);
}

// Each round publishes a new balance through the poll, then asks for it in three ways: with no
// coin control, with one that selects nothing, and with one that selects a coin.
TEST(WalletModelSend, AvailableBalanceAddsWatchOnlyOnlyWithoutPrivateKeys)
{
    for (const bool keys_disabled : {false, true}) {
        SendModelFixture f;
        f.state->private_keys_disabled = keys_disabled;
        f.state->balances.watch_only_trusted = 5;
        f.model->updateWatchOnlyFlag(true);
        f.model->updateTransaction();
        f.state->balances.trusted = 100'001; // a change, so the poll publishes
        f.model->pollBalanceChanged();
        // 100'001 + 5 = 100'006 when private keys are disabled; otherwise the watch-only 5 is left
        // out.
        EXPECT_EQ(f.model->getAvailableBalance(nullptr), keys_disabled ? 100'006 : 100'001);
        wallet::CCoinControl control;
        EXPECT_EQ(f.model->getAvailableBalance(&control), keys_disabled ? 100'006 : 100'001);
        control.Select(COutPoint{Txid::FromUint256(uint256::ONE), 1});
        f.send->selected_balance = 77;
        // With a coin selected, the wallet's figure for the selection replaces the cached balance
        // altogether.
        EXPECT_EQ(f.model->getAvailableBalance(&control), 77);
    }
}

TEST(WalletModelSend, DisplayAddressShowsSignerFailuresInABox)
{
    SendModelFixture f;
    const QString addr = SendModelPayee();
    // Stays empty until the wallet is asked, so the comparison below also proves that the call
    // arrived.
    std::optional<CTxDestination> asked;
    // Read by reference in the callback: 0 succeeds, 1 returns an error, 2 throws. Assigning it
    // later changes the next answer.
    int mode = 0;
    f.send->display = [&](const CTxDestination& d) -> util::Result<void> {
        asked = d;
        if (mode == 1) return util::Error{Untranslated("Device not connected")};
        if (mode == 2) throw std::runtime_error("signer not found");
        return {};
    };
    auto log = std::make_shared<std::vector<Box>>();
    f.model->displayAddress(addr.toStdString());
    EXPECT_EQ(asked, DecodeDestination(addr.toStdString()));
    // Gives a box that was only queued the chance to appear before the log is found empty.
    QCoreApplication::processEvents();
    EXPECT_TRUE(log->empty());

    mode = 1;
    // Arranged before the call, because the box keeps displayAddress from returning until it is
    // answered.
    AnswerBoxes(log, {"OK"});
    f.model->displayAddress(addr.toStdString());
    mode = 2;
    AnswerBoxes(log, {"OK"});
    f.model->displayAddress(addr.toStdString());
    ASSERT_EQ(log->size(), 2u);
    EXPECT_EQ((*log)[0].title, "Signer error");
    EXPECT_EQ((*log)[0].text, "Device not connected");
    // An error the wallet returns is shown as a warning, while an exception is shown as critical
    // and under another title.
    EXPECT_EQ((*log)[0].icon, QMessageBox::Warning);
    EXPECT_EQ((*log)[1].title, "Can't display address");
    EXPECT_EQ((*log)[1].text, "signer not found");
    EXPECT_EQ((*log)[1].icon, QMessageBox::Critical);
}

namespace {
//! Answers the next confirmation dialog: runs its countdown to the end, records its texts and
//! presses the button (Yes, Save or Cancel; -1 closes it with Escape).
void SendModelAnswerConfirmation(std::shared_ptr<QStringList> seen, int button)
{
    // Only registers the answer, so it must be called before the code that opens the dialog. The
    // lambda holds its own share of the list, as it runs later.
    OnNextModalOf<SendConfirmationDialog>([seen, button](SendConfirmationDialog* dialog) {
        seen->append(dialog->windowTitle());
        seen->append(dialog->text());
        // Calls the slot by name once for each second of the delay instead of waiting for the
        // timer. Until the count reaches zero the button would be disabled and the click would do
        // nothing.
        for (int i = 0; i < SEND_CONFIRMATION_DELAY; ++i) QMetaObject::invokeMethod(dialog, "countDown");
        if (button == -1) {
            // This path records only the title and the text. A button press adds a third entry,
            // the button's state.
            dialog->reject();
            return;
        }
        QAbstractButton* b = dialog->button(static_cast<QMessageBox::StandardButton>(button));
        ASSERT_TRUE(b);
        seen->append(b->isEnabled() ? "enabled" : "disabled");
        b->click();
    });
}
} // namespace

// Each case takes bumpFee along one path: refused at creation, cancelled, committed, or turned
// into an unsigned PSVT. The checks cover what was shown as well as what the wallet was asked to
// do.
TEST(WalletModelSend, BumpFeeAsksThenCommitsOrDraftsOrStops)
{
    const CTransactionRef original = SendModelTx({{SendModelKeyHash(), 1000, false}}, 1);
    const uint256 replacement_id = uint256::ONE;
    struct Case {
        const char* what;
        bool bump_fails;
        // 0 where creation fails, since the confirmation is then not reached.
        int answer; // the confirmation's button
        bool keys_disabled;
        bool fill_complete;
        bool commit_fails;
        bool expect_result;
        std::vector<QString> expect_boxes; // title: text
    };
    const Case cases[] = {
        {"bump refused with no error text", true, 0, false, false, false, false, {"Fee bump error: Increasing transaction fee failed<br />()"}},
        {"cancel asks nothing more", false, QMessageBox::Cancel, false, false, false, false, {}},
        {"escape is a cancel", false, -1, false, false, false, false, {}},
        {"confirmed: signed and committed", false, QMessageBox::Yes, false, false, false, true, {}},
        {"confirmed, commit fails with no error text", false, QMessageBox::Yes, false, false, true, false, {"Fee bump error: Could not commit transaction<br />()"}},
        {"create unsigned: PSVT on the clipboard", false, QMessageBox::Save, true, false, false, true, {}},
        {"create unsigned that came out complete", false, QMessageBox::Save, true, true, false, false, {"Fee bump error: Can't draft transaction."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SendModelFixture f;
        f.state->private_keys_disabled = c.keys_disabled;
        f.send->create_bump = [&](std::vector<bilingual_str>&, CAmount& old_fee, CAmount& new_fee, CMutableTransaction& mtx) {
            // The error list is left empty, which is why the expected box text ends in empty
            // brackets.
            if (c.bump_fails) return false;
            old_fee = 1410;
            new_fee = 2820;
            mtx = CMutableTransaction(*original);
            // The replacement is the original without its witnesses. A txid does not cover the
            // witness, so the PSVT can be recognised below by the original's hash.
            for (auto& in : mtx.vin) in.scriptWitness.SetNull();
            return true;
        };
        f.send->commit_bump = [&](CMutableTransaction&&, std::vector<bilingual_str>&, uint256& id) {
            if (c.commit_fails) return false;
            id = replacement_id;
            return true;
        };
        f.send->fill_complete = c.fill_complete;
        QSignalSpy unlock(f.model.get(), &WalletModel::requireUnlock);
        QSignalSpy messages(f.model.get(), &WalletModel::message);
        // A marker for noticing writes: the clipboard is shared by all cases and would otherwise
        // still hold an earlier case's PSVT.
        GUIUtil::setClipboard("before");
        auto seen = std::make_shared<QStringList>();
        auto boxes = std::make_shared<std::vector<Box>>();
        if (!c.bump_fails) SendModelAnswerConfirmation(seen, c.answer);
        if (!c.expect_boxes.empty()) AnswerBoxes(boxes, {"OK"});
        uint256 new_hash;

        EXPECT_EQ(f.model->bumpFee(original->GetHash().ToUint256(), new_hash), c.expect_result);

        EXPECT_EQ(f.send->bump_replaceable, std::optional<bool>{true});
        std::vector<QString> shown;
        for (const auto& box : *boxes) shown.push_back(box.title + ": " + box.text);
        EXPECT_EQ(shown, c.expect_boxes);
        EXPECT_EQ(unlock.size(), 0); // an unencrypted wallet needs no passphrase
        // Only a committed bump sets the hash. A drafted PSVT also returns true but leaves it
        // null.
        EXPECT_EQ(new_hash, c.expect_result && c.answer == QMessageBox::Yes ? replacement_id : uint256());
        // Counts the attempt, so a commit that fails is included.
        EXPECT_EQ(f.send->commit_bump_calls, c.answer == QMessageBox::Yes ? 1 : 0);
        if (!c.bump_fails) {
            ASSERT_GE(seen->size(), 2);
            EXPECT_EQ((*seen)[0], "Confirm fee bump");
            const auto amount = [](const char* n) { return QString("<span style='white-space: nowrap;'>%1 VKIV</span>").arg(n); };
            const QString cell = "<td style=\"padding-right: 10px;\">";
            // The increase is 2820 - 1410 = 1410, the same figure as the current fee, and the new
            // fee is their sum.
            EXPECT_EQ((*seen)[1], "Do you want to increase the fee?<br /><table style=\"text-align: left;\"><tr>" + cell + "Current fee:</td><td style=\"white-space: nowrap;\">" +
                                      amount("0.00001410") + "</td></tr><tr>" + cell + "Increase:</td><td style=\"white-space: nowrap;\">" + amount("0.00001410") +
                                      "</td></tr><tr>" + cell + "New fee:</td><td style=\"white-space: nowrap;\">" + amount("0.00002820") + "</td></tr></table>");
            // Read only where a button was pressed, because the escape case has no third entry.
            if (c.answer == QMessageBox::Save || c.answer == QMessageBox::Yes) EXPECT_EQ((*seen)[2], "enabled");
        }
        if (c.answer == QMessageBox::Save && c.expect_result) {
            // The clipboard holds the Base64 of the serialised, unsigned replacement PSVT.
            PartiallySignedTransaction psvt;
            std::string error;
            ASSERT_TRUE(DecodeBase64PSVT(psvt, QApplication::clipboard()->text().toStdString(), error)) << error;
            EXPECT_EQ(psvt.tx->GetHash(), original->GetHash()); // witness stripped: same txid
            ASSERT_EQ(f.send->fills.size(), 1u);
            // The PSVT is filled in with derivation paths but not signed, so that a signer
            // elsewhere can find its keys.
            EXPECT_FALSE(f.send->fills[0].sign);
            EXPECT_TRUE(f.send->fills[0].derivation_paths);
            ASSERT_EQ(messages.size(), 1);
            EXPECT_EQ(messages[0][0].toString(), "PSVT copied");
            EXPECT_EQ(messages[0][1].toString(), "Fee-bump PSVT copied to clipboard");
            EXPECT_EQ(messages[0][2].toUInt(), 0x10000000u);
        } else {
            EXPECT_EQ(QApplication::clipboard()->text(), "before");
        }
        EXPECT_EQ(f.send->sign_bump_calls, c.answer == QMessageBox::Yes ? 1 : 0);
    }
}

TEST(WalletModelSend, BumpFeeOnALockedWalletUnlocksForTheCommitAndLocksAgain)
{
    SendModelFixture f;
    f.state->crypted = true;
    f.state->locked = true;
    f.state->passphrase = "pw";
    f.send->create_bump = [](std::vector<bilingual_str>&, CAmount& o, CAmount& n, CMutableTransaction&) {
        o = 1;
        n = 2;
        return true;
    };
    // Starts as true, so it can only turn false if the commit ran while the wallet was unlocked.
    bool locked_at_commit = true;
    f.send->commit_bump = [&](CMutableTransaction&&, std::vector<bilingual_str>&, uint256& id) {
        locked_at_commit = f.state->locked;
        id = uint256::ONE;
        return true;
    };
    // Takes the place of the passphrase dialog. The connection is direct, so the wallet is already
    // unlocked when the signal returns to the model and the unlock attempt is judged.
    QObject::connect(f.model.get(), &WalletModel::requireUnlock, [&] { f.model->setWalletLocked(false, "pw"); });
    auto seen = std::make_shared<QStringList>();
    SendModelAnswerConfirmation(seen, QMessageBox::Yes);
    uint256 id;
    EXPECT_TRUE(f.model->bumpFee(uint256::ONE, id));
    EXPECT_FALSE(locked_at_commit);
    // The unlock lasts only as long as bumpFee, and the wallet is locked again by the time it
    // returns.
    EXPECT_TRUE(f.state->locked);
}

TEST(WalletModelSend, BumpFeeWarnsOfPrivacyWithCoinControlFeatures)
{
    SendModelFixture f;
    // Has to follow the fixture's constructor, which switches the option off.
    f.options->setOption(OptionsModel::CoinControlFeatures, true);
    f.send->create_bump = [](std::vector<bilingual_str>&, CAmount& o, CAmount& n, CMutableTransaction&) { return true; };
    auto seen = std::make_shared<QStringList>();
    SendModelAnswerConfirmation(seen, QMessageBox::Cancel);
    uint256 id;
    EXPECT_FALSE(f.model->bumpFee(uint256::ONE, id));
    ASSERT_GE(seen->size(), 2);
    // The warning comes after the fee table, so only the end of the text is compared.
    EXPECT_TRUE((*seen)[1].endsWith("</table><br><br>Warning: This may pay the additional fee by reducing change outputs or adding inputs, when "
                                    "necessary. It may add a new change output if one does not already exist. These changes may potentially "
                                    "leak privacy."));
    f.options->setOption(OptionsModel::CoinControlFeatures, false);
}

TEST(SendConfirmationDialog, CountsDownThenEnablesWhatMayBeUsed)
{
    struct Case {
        bool send_enabled;
        bool offer_unsigned;
        bool expect_unsigned_button;
        QString yes_during; // the Yes text at 2 seconds left
    };
    // In the last row unsigned creation is not offered, yet the button is expected: when sending
    // is disabled, it is the only way to go on.
    const Case cases[] = {
        {true, false, false, "Send (2)"},
        {true, true, true, "Send (2)"},
        {false, false, true, "Send"}, // no counter on a button that never enables
    };
    for (const auto& c : cases) {
        SendConfirmationDialog d("Confirm send coins", "q", "", "", SEND_CONFIRMATION_DELAY, c.send_enabled, c.offer_unsigned);
        QAbstractButton* yes = d.button(QMessageBox::Yes);
        QAbstractButton* save = d.button(QMessageBox::Save);
        ASSERT_EQ(save != nullptr, c.expect_unsigned_button);
        // Cancel is the default button, so pressing Enter by reflex does not send.
        EXPECT_EQ(static_cast<QAbstractButton*>(d.defaultButton()), d.button(QMessageBox::Cancel));
        EXPECT_FALSE(yes->isEnabled());
        EXPECT_EQ(yes->text(), c.send_enabled ? "Send (3)" : "Send");
        if (save) EXPECT_EQ(save->text(), "Create Unsigned (3)");
        // The first tick takes the count from 3 to 2, and the two ticks further down bring it to
        // 0.
        QMetaObject::invokeMethod(&d, "countDown");
        EXPECT_EQ(yes->text(), c.yes_during);
        if (save) EXPECT_FALSE(save->isEnabled());
        QMetaObject::invokeMethod(&d, "countDown");
        QMetaObject::invokeMethod(&d, "countDown");
        EXPECT_EQ(yes->text(), "Send");
        // The end of the countdown enables Yes only if sending is allowed, while the unsigned
        // button is enabled wherever it exists.
        EXPECT_EQ(yes->isEnabled(), c.send_enabled);
        if (save) {
            EXPECT_TRUE(save->isEnabled());
            EXPECT_EQ(save->text(), "Create Unsigned");
        }
    }
}
