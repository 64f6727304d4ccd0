/*
 * Builds a window around one read-only text pane and fills it once, in the constructor, from two
 * roles of the index it is given: the transaction id for the title and the details HTML for the
 * body. The index is not kept, so later changes of the row do not reach an open dialog. setupUi()
 * has to run first, since it makes the pane that the constructor then fills.
 */
#include <qt/transactiondescdialog.h>

#include <qt/guiutil.h>
#include <qt/scrollroom.h>
#include <qt/transactiontablemodel.h>

#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QModelIndex>
#include <QTextEdit>
#include <QVBoxLayout>

namespace Ui {
class TransactionDescDialog
{
public:
    QVBoxLayout* verticalLayout;
    QTextEdit* detailText;
    QDialogButtonBox* buttonBox;

    void setupUi(QDialog* dialog)
    {
        if (dialog->objectName().isEmpty()) dialog->setObjectName("TransactionDescDialog");
        dialog->resize(620, 250);
        verticalLayout = new QVBoxLayout(dialog);
        verticalLayout->setObjectName("verticalLayout");
        detailText = new QTextEdit(dialog);
        detailText->setObjectName("detailText");
        detailText->setReadOnly(true);
        verticalLayout->addWidget(detailText);
        // At the window's least size the details still read as lines of a few words.
        GUIUtil::KeepLinesReadable(*detailText, 40, 5);
        buttonBox = new QDialogButtonBox(dialog);
        buttonBox->setObjectName("buttonBox");
        buttonBox->setOrientation(Qt::Horizontal);
        buttonBox->setStandardButtons(QDialogButtonBox::Close);
        verticalLayout->addWidget(buttonBox);
        dialog->setWindowTitle("Transaction details");
        detailText->setToolTip(QCoreApplication::translate("TransactionDescDialog", "This pane shows a detailed description of the transaction"));
        QObject::connect(buttonBox, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
        // A Close button has the reject role, so it ends the dialog through this connection.
        QObject::connect(buttonBox, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
        QMetaObject::connectSlotsByName(dialog);
    }
};
} // namespace Ui

TransactionDescDialog::TransactionDescDialog(const QModelIndex& idx, QWidget* parent)
    : QDialog(parent, Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      ui(new Ui::TransactionDescDialog)
{
    ui->setupUi(this);
    setWindowTitle(tr("Details for %1").arg(idx.data(TransactionTableModel::TxIdRole).toString()));
    ui->detailText->setHtml(idx.data(TransactionTableModel::DetailsHtmlRole).toString());
    GUIUtil::handleCloseWindowShortcut(this);
}

TransactionDescDialog::~TransactionDescDialog()
{
    // Frees just the struct of pointers: it is no QObject, so Qt would not delete it, while the
    // widgets it points to are children of the dialog.
    delete ui;
}
