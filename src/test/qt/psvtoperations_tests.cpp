/*
 * Drives the PSVT dialog through describing, signing, broadcasting, copying and saving, over a
 * fake wallet and a node that records what it is given. PsvtDialogFixture holds both and builds
 * the transaction. The wallet's answers come from state and send, which the tests change through
 * the fixture, and the two keys tie Psvt, Own and Sign together: the same keys lock the inputs,
 * mark them as the wallet's and sign them. What openWithPSVT should see has to be set before that
 * call, since the tests read the description, the status text and the buttons right after it.
 */
#include <qt/psvtoperationsdialog.h>

#include <psvt.h>
#include <qt/guiutil.h>
#include <script/signingprovider.h>
#include <qt/optionsmodel.h>
#include <qt/walletmodel.h>
#include <streams.h>
#include <test/qt/util/screen_fit.h>
#include <test/qt/util/send_fake_wallet.h>
#include <test/qt/util/wallet_fixture.h>
#include <util/strencodings.h>

#include <QClipboard>
#include <QLabel>
#include <QPushButton>
#include <QTextEdit>

#include <gtest/gtest.h>

#include <array>
#include <fstream>

using namespace qt_test;

namespace {
//! A node that records what it is asked to broadcast and answers as set.
class PsvtDialogNode : public FakeNode
{
public:
    node::TransactionError answer{node::TransactionError::OK};
    std::vector<CTransactionRef> broadcast;
    node::TransactionError broadcastTransaction(CTransactionRef tx, CAmount max_tx_fee, std::string& err_string) override
    {
        // Each broadcast must carry the fee limit of 10'000'000, which is 0.1 VKIV. The
        // transaction is recorded whatever the answer, so a refused one can still be counted.
        EXPECT_EQ(max_tx_fee, 10'000'000);
        broadcast.push_back(tx);
        return answer;
    }
};

/** A PSVT dialog over a SendFakeWallet (or none) and a recording node. */
struct PsvtDialogFixture : WalletFixture {
    PsvtDialogNode psvt_node;
    std::unique_ptr<OptionsModel> options;
    std::unique_ptr<ClientModel> psvt_client;
    // The fake wallet built in the constructor shares state and send, so a test can change the
    // wallet's behaviour after the model exists.
    std::shared_ptr<FakeWalletState> state{loader.AddLoaded("w")};
    std::shared_ptr<SendFakeState> send{std::make_shared<SendFakeState>()};
    std::unique_ptr<WalletModel> model;

    explicit PsvtDialogFixture(bool with_wallet = true)
    {
        psvt_node.wallet_loader = &loader;
        options = std::make_unique<OptionsModel>(psvt_node, GuiOptions{});
        bilingual_str error;
        EXPECT_TRUE(options->Init(error));
        psvt_client = std::make_unique<ClientModel>(psvt_node, options.get());
        // Without a wallet the model stays null, and the dialog is then given a null wallet model:
        // that is how the no-wallet cases are made.
        if (with_wallet) model = std::make_unique<WalletModel>(std::make_unique<SendFakeWallet>(state, send), *psvt_client, nullptr);
    }
    ~PsvtDialogFixture()
    {
        // The wallet model was built on the client, and the client on the options and the node, so
        // the model goes first, while all it was built on is alive.
        model.reset();
        psvt_client.reset();
    }
    //! Two P2WPKH inputs of 0.6 and 0.5 VKIV (the second without its spent output when asked)
    //! paying 1 VKIV to a payee and 0.09 VKIV to the wallet: the fee is 0.01 VKIV.
    PartiallySignedTransaction Psvt(bool second_utxo = true, CAmount first_value = 60'000'000)
    {
        CMutableTransaction mtx;
        // Both inputs spend outputs of a made-up transaction, so the amount and script being spent
        // are known only from the witness_utxo set below.
        mtx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), 0});
        mtx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), 1});
        CKey payee;
        payee.MakeNewKey(true);
        mtx.vout.emplace_back(COIN, GetScriptForDestination(WitnessV0KeyHash(payee.GetPubKey())));
        mtx.vout.emplace_back(9'000'000, GetScriptForDestination(state->AddKey()));
        // The constructor makes one entry in psvt.inputs for each input of mtx, so mtx has to be
        // complete here for inputs[0] and inputs[1] to exist in the loop.
        PartiallySignedTransaction psvt(mtx);
        const CAmount values[] = {first_value, 50'000'000};
        for (int i = 0; i < 2; ++i) {
            const CPubKey pub = keys[i].GetPubKey();
            if (i == 0 || second_utxo) psvt.inputs[i].witness_utxo = CTxOut(values[i], GetScriptForDestination(WitnessV0KeyHash(pub)));
            psvt.inputs[i].vip32_derivs[pub] = KeyOriginInfo{}; // the signer knows which key to use
        }
        return psvt;
    }
    //! The wallet holds the keys of the first n inputs.
    void Own(int n)
    {
        for (int i = 0; i < n; ++i) state->own_scripts.emplace_back(WitnessV0KeyHash(keys[i].GetPubKey()));
    }
    //! Signs (and finalises) the inputs whose keys are given, as a signing wallet would.
    void Sign(PartiallySignedTransaction& psvt, std::vector<int> inputs)
    {
        // The provider gets the keys of the listed inputs and no others, so Sign(psvt, {0}) leaves
        // input 1 unsigned. The shared hash data is computed once for the whole transaction,
        // before the first signature.
        FlatSigningProvider provider;
        for (const int i : inputs) {
            provider.keys[keys[i].GetPubKey().GetID()] = keys[i];
            provider.pubkeys[keys[i].GetPubKey().GetID()] = keys[i].GetPubKey();
        }
        const PrecomputedTransactionData txdata = PrecomputePSVTData(psvt);
        for (const int i : inputs) SignPSVTInput(provider, psvt, i, &txdata);
    }
    // One pair of keys per fixture, made before the constructor's body runs. The keys are
    // compressed, as P2WPKH requires.
    std::array<CKey, 2> keys{MadeKey(), MadeKey()};
    static CKey MadeKey()
    {
        CKey k;
        k.MakeNewKey(true);
        return k;
    }
};
} // namespace

TEST(PSVTOperationsDialog, DescriptionNamesOutputsOwnAddressFeeTotalsAndUnsignedInputs)
{
    PsvtDialogFixture f;
    PSVTOperationsDialog dialog(nullptr, f.model.get(), f.psvt_client.get());
    const PartiallySignedTransaction psvt = f.Psvt();
    CTxDestination payee, own;
    ExtractDestination(psvt.tx->vout[0].scriptPubKey, payee);
    ExtractDestination(psvt.tx->vout[1].scriptPubKey, own);
    f.send->fill_signed = 2;
    f.Own(2);
    dialog.openWithPSVT(psvt);
    const QString html = dialog.form()->transactionDescription->toHtml();
    const QString text = dialog.form()->transactionDescription->toPlainText();
    EXPECT_TRUE(text.startsWith("* Sends 1.00000000 VKIV to " + Addr(payee) + "\n* Sends 0.09000000 VKIV to " + Addr(own) + " (own address)\n"))
        << text.toStdString();
    EXPECT_TRUE(text.contains("* Pays transaction fee: 0.01000000 VKIV")) << text.toStdString();
    // The total is the sum of the outputs, 1 + 0.09 = 1.09 VKIV; the fee of 0.6 + 0.5 - 1.09 =
    // 0.01 is not in it.
    EXPECT_TRUE(text.contains("Total Amount: 1.09000000 VKIV")) << text.toStdString();
    EXPECT_TRUE(text.contains(" or ")) << text.toStdString();
    EXPECT_TRUE(text.endsWith("Transaction has 2 unsigned inputs.")) << text.toStdString();
    EXPECT_EQ(dialog.form()->statusBar->text(), "Transaction still needs signature(s).");
    EXPECT_EQ(dialog.form()->statusBar->styleSheet(), "QLabel { background-color : lightgreen }");
    EXPECT_TRUE(dialog.form()->signTransactionButton->isEnabled());
    EXPECT_FALSE(dialog.form()->broadcastTransactionButton->isEnabled());
    dialog.show();
    Screenshot(dialog, "psvt_dialog");
}

TEST(PSVTOperationsDialog, StatusFollowsTheAnalysisAndTheWallet)
{
    struct Case {
        const char* what;
        bool with_wallet;
        bool keys_disabled;
        int own_inputs;
        bool second_utxo;
        CAmount first_value;
        bool final;
        QString expect_status;
        QString expect_style;
        bool expect_sign_enabled;
        bool expect_broadcast_enabled;
    };
    const QString green = "QLabel { background-color : lightgreen }", orange = "QLabel { background-color : orange }",
                  red = "QLabel { background-color : red }";
    // The sign button is expected on where a wallet that may sign holds at least one input's key,
    // even when information is missing or a value is impossible. MAX_MONEY is still a valid
    // amount, so MAX_MONEY + 1 is the smallest that is not. The fully signed row has no wallet,
    // since broadcasting goes through the node.
    const Case cases[] = {
        {"no wallet", false, false, 0, true, 60'000'000, false, "Transaction still needs signature(s). (But no wallet is loaded.)", orange, false, false},
        {"watch-only wallet", true, true, 2, true, 60'000'000, false, "Transaction still needs signature(s). (But this wallet cannot sign transactions.)", orange, false, false},
        {"wallet without the keys", true, false, 0, true, 60'000'000, false, "Transaction still needs signature(s). (But this wallet does not have the right keys.)", orange, false, false},
        {"an input without its spent output", true, false, 1, false, 60'000'000, false, "Transaction is missing some information about inputs.", orange, true, false},
        {"fully signed", false, false, 0, true, 60'000'000, true, "Transaction is fully signed and ready for broadcast.", green, false, true},
        {"an input value above all money", true, false, 1, true, MAX_MONEY + 1, false, "Transaction status is unknown.", red, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PsvtDialogFixture f(c.with_wallet);
        f.state->private_keys_disabled = c.keys_disabled;
        // The pass without signing sizes every input, the wallet's or not.
        f.send->fill_signed = 2;
        // The reported count is 2 even in the case without keys, so that case differs from a
        // signable one only in the scripts added here.
        f.Own(c.own_inputs);
        PartiallySignedTransaction psvt = f.Psvt(c.second_utxo, c.first_value);
        if (c.final) f.Sign(psvt, {0, 1});
        PSVTOperationsDialog dialog(nullptr, f.model.get(), f.psvt_client.get());
        dialog.openWithPSVT(psvt);
        EXPECT_EQ(dialog.form()->statusBar->text(), c.expect_status);
        EXPECT_EQ(dialog.form()->statusBar->styleSheet(), c.expect_style);
        EXPECT_EQ(dialog.form()->signTransactionButton->isEnabled(), c.expect_sign_enabled);
        EXPECT_EQ(dialog.form()->broadcastTransactionButton->isEnabled(), c.expect_broadcast_enabled);
        // The fee is inputs minus outputs, so one unknown input value makes it unknown, and the
        // dialog is to withhold the total as well, although the outputs are known.
        if (!c.second_utxo) {
            EXPECT_TRUE(dialog.form()->transactionDescription->toPlainText().contains("Unable to calculate transaction fee or total transaction amount."));
            EXPECT_FALSE(dialog.form()->transactionDescription->toPlainText().contains("Total Amount"));
        }
    }
}

TEST(PSVTOperationsDialog, SignThenBroadcastThroughTheNode)
{
    const int max_width = MainWindowDefaultWidth();
    struct Case {
        const char* what;
        bool locked;     // the wallet is encrypted and the unlock is refused
        int signs;       // 0: nothing, 1: one of two, 2: all
        std::optional<common::PSVTError> error;
        node::TransactionError answer;
        QString expect_sign_status;
        QString expect_broadcast_status; // empty: no broadcast
    };
    const Case cases[] = {
        {"locked wallet, unlock cancelled", true, 0, std::nullopt, node::TransactionError::OK, "Cannot sign inputs while wallet is locked.", ""},
        {"nothing more to sign", false, 0, std::nullopt, node::TransactionError::OK, "Could not sign any more inputs.", ""},
        {"one of two signed", false, 1, std::nullopt, node::TransactionError::OK, "Signed 1 inputs, but more signatures are still required.", ""},
        {"the wallet's fill fails", false, 0, common::PSVTError::SIGHASH_MISMATCH, node::TransactionError::OK, "Failed to sign transaction: ", ""},
        {"completed and broadcast", false, 2, std::nullopt, node::TransactionError::OK,
         "Signed transaction successfully. Transaction is ready to broadcast.", "Transaction broadcast successfully! Transaction ID: "},
        {"completed, the node refuses the fee", false, 2, std::nullopt, node::TransactionError::MAX_FEE_EXCEEDED,
         "Signed transaction successfully. Transaction is ready to broadcast.",
         "Transaction broadcast failed: Fee exceeds maximum configured by user (e.g. -maxtxfee, maxfeerate)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PsvtDialogFixture f;
        if (c.locked) {
            // Nothing in this test answers a request to unlock, so the wallet is still locked
            // afterwards and signTransaction has to stop before it signs.
            f.state->crypted = f.state->locked = true;
            f.state->passphrase = "pw";
        }
        f.send->fill_signed = 2;
        f.psvt_node.answer = c.answer;
        PSVTOperationsDialog dialog(nullptr, f.model.get(), f.psvt_client.get());
        dialog.openWithPSVT(f.Psvt());
        // The hook goes in after openWithPSVT, so the dialog opens on an unsigned PSVT with both
        // inputs counted. On a signing pass it sets what the fake wallet reports: with signs at 1,
        // one input signed and not complete; with 2, both signed and complete. It holds c and f by
        // reference, and both last through this turn of the loop.
        f.send->fill = [&c, &f](PartiallySignedTransaction& p, bool sign) {
            if (!sign) return;
            f.send->fill_signed = c.signs;
            f.send->fill_error = c.error;
            if (c.signs == 2) f.Sign(p, {0, 1});
            if (c.signs == 1) f.Sign(p, {0});
            f.send->fill_complete = c.signs == 2;
        };
        dialog.signTransaction();
        EXPECT_TRUE(dialog.form()->statusBar->text().startsWith(c.expect_sign_status)) << dialog.form()->statusBar->text().toStdString();
        EXPECT_EQ(f.state->locked, c.locked);
        EXPECT_EQ(dialog.form()->broadcastTransactionButton->isEnabled(), c.signs == 2);
        if (c.expect_broadcast_status.isEmpty()) {
            EXPECT_TRUE(f.psvt_node.broadcast.empty());
            continue;
        }
        // Shown, as the user presses Broadcast: the new status must not widen it.
        dialog.show();
        Settle(dialog);
        dialog.broadcastTransaction();
        // Exactly one transaction reaches the node even when it refuses the fee; the assertion
        // also guards the reads of broadcast[0] below.
        ASSERT_EQ(f.psvt_node.broadcast.size(), 1u);
        const QString status = dialog.form()->statusBar->text();
        EXPECT_TRUE(status.startsWith(c.expect_broadcast_status)) << status.toStdString();
        if (c.answer == node::TransactionError::OK) {
            EXPECT_EQ(status, c.expect_broadcast_status + QString::fromStdString(f.psvt_node.broadcast[0]->GetHash().GetHex()));
            // A finished P2WPKH input carries two stack items, the signature and the public key;
            // an unsigned one would carry none.
            EXPECT_EQ(f.psvt_node.broadcast[0]->vin[0].scriptWitness.stack.size(), 2u); // the finalised witnesses
            // The transaction id, one long word, wraps within the dialog's width.
            EXPECT_EQ(ScreenMisfits(dialog, SMALL_SCREEN, max_width), QStringList{});
            Screenshot(dialog, "psvt_dialog_broadcast");
        }
        EXPECT_TRUE(dialog.form()->broadcastTransactionButton->isEnabled()); // a second press broadcasts again
    }
}

TEST(PSVTOperationsDialog, CopyAndSaveHandOnTheSameBytes)
{
    PsvtDialogFixture f;
    PSVTOperationsDialog dialog(nullptr, f.model.get(), f.psvt_client.get());
    dialog.openWithPSVT(f.Psvt());
    dialog.copyToClipboard();
    EXPECT_EQ(dialog.form()->statusBar->text(), "PSVT copied to clipboard.");
    // The clipboard holds base64 text and the file holds raw bytes, so the text is decoded before
    // the two are compared.
    const auto clip = DecodeBase64(QApplication::clipboard()->text().toStdString());
    ASSERT_TRUE(clip);

    const fs::path dir = Home() / "psvt_dialog";
    fs::create_directories(dir);
    const QString good = GUIUtil::PathToQString(dir / "out.psvt");
    // The file dialog's answer has to be arranged before saveTransaction, since the save is over
    // when that call returns.
    FillNextFileDialog("", good);
    dialog.saveTransaction();
    EXPECT_EQ(dialog.form()->statusBar->text(), "PSVT saved to disk.");
    // Binary mode keeps newline bytes unchanged where the platform would translate them in text
    // mode.
    std::ifstream in(GUIUtil::QStringToPath(good), std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(bytes, std::string(clip->begin(), clip->end()));
    EXPECT_EQ(bytes.substr(0, 5), "psvt\xff");

    FillNextFileDialog("", GUIUtil::PathToQString(dir) + "/missing/x.psvt");
    dialog.saveTransaction();
    EXPECT_TRUE(dialog.form()->statusBar->text().startsWith("Could not save the PSVT to ")) << dialog.form()->statusBar->text().toStdString();
    EXPECT_EQ(dialog.form()->statusBar->styleSheet(), "QLabel { background-color : red }");

    FillNextFileDialog("", ""); // cancelled: nothing changes
    // Copying puts a known text in the status bar in place of the save error, so a change of
    // status by the cancelled save would show.
    dialog.copyToClipboard();
    dialog.saveTransaction();
    EXPECT_EQ(dialog.form()->statusBar->text(), "PSVT copied to clipboard.");
}
