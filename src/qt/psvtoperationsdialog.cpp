/*
 * Shows a partially signed transaction and lets the user sign, broadcast, copy or save it. The
 * actions share one member, m_transaction_data: openWithPSVT sets it, the wallet's fillPSVT works
 * on it in place, and the other actions serialise or extract it as it stands.
 * updateTransactionDisplay renders the text and then sets a status from the analysis, so an action
 * with its own message has to show it afterwards. The wallet model may be null, which rules out
 * signing; the client model is expected to be there.
 */
#include <qt/psvtoperationsdialog.h>

#include <common/messages.h>
#include <interfaces/node.h>
#include <key_io.h>
#include <node/psvt.h>
#include <qt/clientmodel.h>
#include <qt/guiutil.h>
#include <qt/optionsmodel.h>
#include <qt/psvtfile.h>
#include <qt/sendconfirmationdialog.h>
#include <qt/vorlentunits.h>
#include <qt/walletmodel.h>
#include <script/interpreter.h>
#include <streams.h>
#include <util/strencodings.h>

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

#include <optional>
#include <string>

// Builds the widgets by hand. Each has the dialog as its parent, which deletes it; this struct
// only keeps the pointers.
void Ui::PSVTOperationsDialog::setupUi(QDialog* dialog)
{
    dialog->setObjectName("PSVTOperationsDialog");
    dialog->resize(585, 327);
    dialog->setWindowTitle(QObject::tr("PSVT Operations"));
    auto* outer = new QVBoxLayout(dialog);
    outer->setSpacing(12);
    outer->setContentsMargins(-1, -1, -1, 12);
    auto* inner = new QVBoxLayout;
    inner->setSpacing(5);
    inner->setContentsMargins(-1, 0, -1, 0);
    statusBar = new QLabel(dialog);
    statusBar->setObjectName("statusBar");
    // A status holds the wallet's or the system's text: shown as typed.
    statusBar->setTextFormat(Qt::PlainText);
    QFont bold = statusBar->font();
    bold.setBold(true);
    statusBar->setFont(bold);
    statusBar->setAutoFillBackground(false);
    // Wrapped: a transaction id on one line with its sentence made the dialog wider than the main window.
    statusBar->setWordWrap(true);
    transactionDescription = new QTextEdit(dialog);
    transactionDescription->setObjectName("transactionDescription");
    transactionDescription->setReadOnly(true);
    transactionDescription->setUndoRedoEnabled(false);
    const auto button = [dialog](const char* name, const QString& text) {
        auto* b = new QPushButton(text, dialog);
        b->setObjectName(name);
        // Push buttons in a dialog are auto-default unless told otherwise, and Enter could then
        // sign or broadcast without a click.
        b->setAutoDefault(false);
        return b;
    };
    signTransactionButton = button("signTransactionButton", QObject::tr("Sign Tx"));
    broadcastTransactionButton = button("broadcastTransactionButton", QObject::tr("Broadcast Tx"));
    copyToClipboardButton = button("copyToClipboardButton", QObject::tr("Copy to Clipboard"));
    saveButton = button("saveButton", QObject::tr("Save…"));
    closeButton = button("closeButton", QObject::tr("Close"));
    auto* row = new QHBoxLayout;
    row->setSpacing(5);
    row->addWidget(signTransactionButton);
    row->addWidget(broadcastTransactionButton);
    row->addStretch();
    row->addWidget(copyToClipboardButton);
    row->addWidget(saveButton);
    row->addWidget(closeButton);
    inner->addWidget(statusBar);
    inner->addWidget(transactionDescription);
    inner->addLayout(row);
    outer->addLayout(inner);
}

PSVTOperationsDialog::PSVTOperationsDialog(QWidget* parent, WalletModel* wallet_model, ClientModel* client_model)
    : QDialog(parent, Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      m_ui(new Ui::PSVTOperationsDialog),
      m_wallet_model(wallet_model),
      m_client_model(client_model)
{
    m_ui->setupUi(this);
    connect(m_ui->signTransactionButton, &QPushButton::clicked, this, &PSVTOperationsDialog::signTransaction);
    connect(m_ui->broadcastTransactionButton, &QPushButton::clicked, this, &PSVTOperationsDialog::broadcastTransaction);
    connect(m_ui->copyToClipboardButton, &QPushButton::clicked, this, &PSVTOperationsDialog::copyToClipboard);
    connect(m_ui->saveButton, &QPushButton::clicked, this, &PSVTOperationsDialog::saveTransaction);
    connect(m_ui->closeButton, &QPushButton::clicked, this, &PSVTOperationsDialog::close);
    // Nothing can be signed or sent until openWithPSVT has examined a transaction and decided on
    // both buttons.
    m_ui->signTransactionButton->setEnabled(false);
    m_ui->broadcastTransactionButton->setEnabled(false);
}

PSVTOperationsDialog::~PSVTOperationsDialog()
{
    // Frees only the struct of pointers; the widgets are children of the dialog and go with it.
    delete m_ui;
}

void PSVTOperationsDialog::openWithPSVT(PartiallySignedTransaction psvtx)
{
    // The member keeps the transaction as it was handed over. The finalising below works on the
    // local copy, so it tells whether the signatures suffice without changing what is later copied
    // or saved.
    m_transaction_data = psvtx;

    bool complete = FinalizePSVT(psvtx); // the signatures already present
    if (m_wallet_model) {
        // The wallet's verdict replaces the value of complete from the finalising above, which
        // stands only when there is no wallet.
        const auto err{m_wallet_model->wallet().fillPSVT(SIGHASH_ALL, /*sign=*/false, /*derivation_paths=*/true, /*n_signed=*/nullptr,
                                                           m_transaction_data, complete)};
        if (err) {
            showStatus(tr("Failed to load transaction: %1").arg(QString::fromStdString(common::PSVTErrorString(*err).translated)), StatusLevel::ERR);
            // Leaving here keeps the error on show; the display update below would overwrite it
            // with a status of its own.
            return;
        }
        // A pass without signing counts every input it can size, the wallet's or not: the
        // button waits for an input the wallet can spend.
        m_ui->signTransactionButton->setEnabled(!complete && !m_wallet_model->wallet().privateKeysDisabled() &&
                                                 ownUnsignedInputs(m_transaction_data) > 0);
    } else {
        m_ui->signTransactionButton->setEnabled(false);
    }
    m_ui->broadcastTransactionButton->setEnabled(complete);
    updateTransactionDisplay();
}

// Signs what the wallet can and reports one outcome. It needs a wallet model: the button that
// leads here is enabled only by openWithPSVT, and only when there is one.
void PSVTOperationsDialog::signTransaction()
{
    bool complete;
    size_t n_signed;
    // Held to the end of the method, so it spans both the signing and the isValid check below. The
    // fill runs even after a refused unlock, and the refusal is reported only if the transaction
    // is still incomplete.
    WalletModel::UnlockContext ctx(m_wallet_model->requestUnlock());
    const auto err{m_wallet_model->wallet().fillPSVT(SIGHASH_ALL, /*sign=*/true, /*derivation_paths=*/true, &n_signed, m_transaction_data, complete)};
    if (err) {
        showStatus(tr("Failed to sign transaction: %1").arg(QString::fromStdString(common::PSVTErrorString(*err).translated)), StatusLevel::ERR);
        return;
    }

    // The redraw comes first because it writes its own status; the other way round, the outcome of
    // the signing would be lost at once.
    updateTransactionDisplay();
    if (complete) {
        showStatus(tr("Signed transaction successfully. Transaction is ready to broadcast."), StatusLevel::INFO);
        m_ui->broadcastTransactionButton->setEnabled(true);
    } else if (!ctx.isValid()) {
        showStatus(tr("Cannot sign inputs while wallet is locked."), StatusLevel::WARN);
    } else if (n_signed > 0) {
        showStatus(tr("Signed %1 inputs, but more signatures are still required.").arg(n_signed), StatusLevel::INFO);
    } else {
        showStatus(tr("Could not sign any more inputs."), StatusLevel::WARN);
    }
}

void PSVTOperationsDialog::broadcastTransaction()
{
    CMutableTransaction mtx;
    // Extracts from m_transaction_data as it stands; a transaction that cannot be finalised ends
    // here, before the node is asked.
    if (!FinalizeAndExtractPSVT(m_transaction_data, mtx)) {
        showStatus(tr("Unknown error processing transaction."), StatusLevel::ERR);
        return;
    }
    const CTransactionRef tx = MakeTransactionRef(mtx);
    std::string err_string;
    const node::TransactionError error{m_client_model->node().broadcastTransaction(tx, /*max_tx_fee=*/10'000'000, err_string)};
    if (error == node::TransactionError::OK) {
        showStatus(tr("Transaction broadcast successfully! Transaction ID: %1").arg(QString::fromStdString(tx->GetHash().GetHex())),
                   StatusLevel::INFO);
    } else {
        showStatus(tr("Transaction broadcast failed: %1").arg(QString::fromStdString(common::TransactionErrorString(error).translated)),
                   StatusLevel::ERR);
    }
}

void PSVTOperationsDialog::copyToClipboard()
{
    DataStream ssTx{}; // wiped when released
    ssTx << m_transaction_data;
    // Base64 turns the binary serialisation into text for the clipboard; saveTransaction writes
    // the same serialisation raw.
    GUIUtil::setClipboard(QString::fromStdString(EncodeBase64(Span<const unsigned char>{UCharCast(ssTx.data()), ssTx.size()})));
    showStatus(tr("PSVT copied to clipboard."), StatusLevel::INFO);
}

void PSVTOperationsDialog::saveTransaction()
{
    DataStream ssTx{}; // wiped when released
    // Serialised before the file dialog opens, so the file holds the transaction as it was when
    // saving began.
    ssTx << m_transaction_data;

    QString filename_suggestion;
    bool first = true;
    // The suggested name joins each output's address and amount with dashes: outputs to A and B
    // give A-amountA-B-amountB.psvt. Amounts are in the display unit, so the name depends on that
    // option.
    for (const CTxOut& out : m_transaction_data.tx->vout) {
        if (!first) filename_suggestion.append("-");
        CTxDestination address;
        ExtractDestination(out.scriptPubKey, address);
        const QString amount = VorlentUnits::format(m_client_model->getOptionsModel()->getDisplayUnit(), out.nValue);
        const QString address_str = QString::fromStdString(EncodeDestination(address));
        filename_suggestion.append(address_str + "-" + amount);
        first = false;
    }
    filename_suggestion.append(".psvt");
    const QString filename = GUIUtil::getSaveFileName(this, tr("Save Transaction Data"), filename_suggestion,
                                                      tr("Partially Signed Transaction (Binary)") + QLatin1String(" (*.psvt)"), nullptr);
    // An empty name means the user cancelled, which is no failure: the status stays as it was.
    if (filename.isEmpty()) return;
    if (!WritePSVTFile(filename, ssTx)) {
        showStatus(tr("Could not save the PSVT to %1.").arg(filename), StatusLevel::ERR);
        return;
    }
    showStatus(tr("PSVT saved to disk."), StatusLevel::INFO);
}

void PSVTOperationsDialog::updateTransactionDisplay()
{
    m_ui->transactionDescription->setText(renderTransaction(m_transaction_data));
    showTransactionStatus(m_transaction_data);
}

// Builds HTML for the text pane: a line for each output, then the fee and the total, then the
// number of unsigned inputs if there are some. Outputs and fee are given in VNT, whereas the total
// is passed on with the display unit.
QString PSVTOperationsDialog::renderTransaction(const PartiallySignedTransaction& psvtx)
{
    QString tx_description;
    CAmount totalAmount = 0;
    for (const CTxOut& out : psvtx.tx->vout) {
        CTxDestination address;
        ExtractDestination(out.scriptPubKey, address);
        // Sums the outputs alone, those to the wallet's own addresses included: outputs of 3 and 2
        // give 5 whatever the fee, which has its own line.
        totalAmount += out.nValue;
        tx_description.append(tr(" * Sends %1 to %2")
                                  .arg(VorlentUnits::formatWithUnit(VorlentUnit::VNT, out.nValue))
                                  .arg(QString::fromStdString(EncodeDestination(address))));
        // Any ownership counts: spendable and watch-only outputs are both the wallet's.
        if (m_wallet_model && m_wallet_model->wallet().txoutIsMine(out) != wallet::ISMINE_NO) {
            tx_description.append(" (" + tr("own address") + ")");
        }
        tx_description.append("<br>");
    }

    const node::PSVTAnalysis analysis = node::AnalyzePSVT(psvtx);
    tx_description.append(" * ");
    if (!analysis.fee) {
        tx_description.append(tr("Unable to calculate transaction fee or total transaction amount."));
    } else {
        tx_description.append(tr("Pays transaction fee: "));
        tx_description.append(VorlentUnits::formatWithUnit(VorlentUnit::VNT, *analysis.fee));
        tx_description.append("<hr />");
        tx_description.append(TotalAmountHtml(m_client_model->getOptionsModel()->getDisplayUnit(), totalAmount));
    }

    // Counts the unsigned inputs of all signers, where ownUnsignedInputs counts only those the
    // wallet can spend.
    const size_t num_unsigned = CountPSVTUnsignedInputs(psvtx);
    if (num_unsigned > 0) {
        tx_description.append("<br><br>");
        tx_description.append(tr("Transaction has %1 unsigned inputs.").arg(QString::number(num_unsigned)));
    }
    return tx_description;
}

void PSVTOperationsDialog::showStatus(const QString& msg, StatusLevel level)
{
    m_ui->statusBar->setText(msg);
    switch (level) {
    case StatusLevel::INFO:
        m_ui->statusBar->setStyleSheet("QLabel { background-color : lightgreen }");
        break;
    case StatusLevel::WARN:
        m_ui->statusBar->setStyleSheet("QLabel { background-color : orange }");
        break;
    case StatusLevel::ERR:
        m_ui->statusBar->setStyleSheet("QLabel { background-color : red }");
        break;
    }
    m_ui->statusBar->show();
}

// Runs a fill without signing, which works on m_transaction_data itself, and counts there. A
// failed fill gives 0, which showTransactionStatus words as the wallet lacking the right keys.
size_t PSVTOperationsDialog::couldSignInputs(const PartiallySignedTransaction& psvtx)
{
    if (!m_wallet_model) return 0;
    bool complete;
    const auto err{m_wallet_model->wallet().fillPSVT(SIGHASH_ALL, /*sign=*/false, /*derivation_paths=*/false, /*n_signed=*/nullptr, m_transaction_data, complete)};
    return err ? 0 : ownUnsignedInputs(m_transaction_data);
}

// Counts the inputs that still need a signature and spend an output the wallet can spend. Of three
// inputs, one signed, one whose spent output is unknown and one unsigned that spends the wallet's
// own coin, only the last counts, so the result is 1.
size_t PSVTOperationsDialog::ownUnsignedInputs(const PartiallySignedTransaction& psvtx)
{
    if (!m_wallet_model) return 0;
    size_t own = 0;
    for (size_t i = 0; i < psvtx.inputs.size(); ++i) {
        CTxOut spent;
        if (PSVTInputSigned(psvtx.inputs[i]) || !psvtx.GetInputUTXO(spent, static_cast<int>(i))) continue;
        // A test of one flag, not of ownership in general: a watch-only output is marked as the
        // wallet's own in renderTransaction but does not count here.
        if (m_wallet_model->wallet().txoutIsMine(spent) & wallet::ISMINE_SPENDABLE) ++own;
    }
    return own;
}

void PSVTOperationsDialog::showTransactionStatus(const PartiallySignedTransaction& psvtx)
{
    const node::PSVTAnalysis analysis = node::AnalyzePSVT(psvtx);
    const size_t n_could_sign = couldSignInputs(psvtx);

    switch (analysis.next) {
    case PSVTRole::UPDATER:
        showStatus(tr("Transaction is missing some information about inputs."), StatusLevel::WARN);
        break;
    case PSVTRole::SIGNER: {
        QString need_sig_text = tr("Transaction still needs signature(s).");
        StatusLevel level = StatusLevel::INFO;
        // The null check has to come first, since the next branch dereferences the wallet model.
        // Each branch adds the reason why this wallet cannot help and raises the level from
        // information to warning.
        if (!m_wallet_model) {
            need_sig_text += " " + tr("(But no wallet is loaded.)");
            level = StatusLevel::WARN;
        } else if (m_wallet_model->wallet().privateKeysDisabled()) {
            need_sig_text += " " + tr("(But this wallet cannot sign transactions.)");
            level = StatusLevel::WARN;
        } else if (n_could_sign < 1) {
            need_sig_text += " " + tr("(But this wallet does not have the right keys.)");
            level = StatusLevel::WARN;
        }
        showStatus(need_sig_text, level);
        break;
    }
    // Neither role waits for a signature; the finalising and extracting that remain are done by
    // broadcastTransaction.
    case PSVTRole::FINALIZER:
    case PSVTRole::EXTRACTOR:
        showStatus(tr("Transaction is fully signed and ready for broadcast."), StatusLevel::INFO);
        break;
    default:
        showStatus(tr("Transaction status is unknown."), StatusLevel::ERR);
        break;
    }
}
