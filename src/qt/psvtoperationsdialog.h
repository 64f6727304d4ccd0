#ifndef VORLENT_QT_PSVTOPERATIONSDIALOG_H
#define VORLENT_QT_PSVTOPERATIONSDIALOG_H

#include <psvt.h>

#include <QDialog>
#include <QString>

class ClientModel;
class QLabel;
class QPushButton;
class QTextEdit;
class WalletModel;

namespace Ui {
struct PSVTOperationsDialog {
    QLabel* statusBar;
    QTextEdit* transactionDescription;
    QPushButton* signTransactionButton;
    QPushButton* broadcastTransactionButton;
    QPushButton* copyToClipboardButton;
    QPushButton* saveButton;
    QPushButton* closeButton;

    void setupUi(QDialog* dialog);
};
} // namespace Ui

/** Works on one loaded PSVT: shows what it pays and needs, signs it with the wallet, broadcasts
 *  it through the node once complete, and hands it on by clipboard or file. Every outcome is
 *  reported in the status line.
 *
 *  Owned by its parent (the wallet frame opens it application-modal and it deletes itself
 *  when closed). The wallet model and the client model are borrowed; while it is modal a
 *  wallet's removal waits for it. GUI thread only: signing and broadcasting call the wallet
 *  and the node there, and signing may send the wallet model's requireUnlock, answered by
 *  the passphrase dialog before it goes on. Hears its own buttons; sends no signal of its
 *  own. */
class PSVTOperationsDialog : public QDialog
{
    Q_OBJECT

public:
    //! The wallet model may be null: then nothing is signed.
    PSVTOperationsDialog(QWidget* parent, WalletModel* walletModel, ClientModel* clientModel);
    ~PSVTOperationsDialog() override;

    void openWithPSVT(PartiallySignedTransaction psvtx);

    Ui::PSVTOperationsDialog* form() const { return m_ui; }

public Q_SLOTS:
    void signTransaction();
    void broadcastTransaction();
    void copyToClipboard();
    void saveTransaction();

private:
    Ui::PSVTOperationsDialog* m_ui;
    PartiallySignedTransaction m_transaction_data;
    WalletModel* m_wallet_model;
    ClientModel* m_client_model;

    enum class StatusLevel { INFO, WARN, ERR };

    size_t couldSignInputs(const PartiallySignedTransaction& psvtx);
    //! The inputs still to sign whose spent output the wallet can spend.
    size_t ownUnsignedInputs(const PartiallySignedTransaction& psvtx);
    void updateTransactionDisplay();
    QString renderTransaction(const PartiallySignedTransaction& psvtx);
    void showStatus(const QString& msg, StatusLevel level);
    void showTransactionStatus(const PartiallySignedTransaction& psvtx);
};

#endif // VORLENT_QT_PSVTOPERATIONSDIALOG_H
