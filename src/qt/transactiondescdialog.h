#ifndef VORLENT_QT_TRANSACTIONDESCDIALOG_H
#define VORLENT_QT_TRANSACTIONDESCDIALOG_H

#include <QDialog>

namespace Ui {
class TransactionDescDialog;
} // namespace Ui

QT_BEGIN_NAMESPACE
class QModelIndex;
QT_END_NAMESPACE

/** Shows the details of one transaction row, as the table model described it when the
 *  dialog was made. */
class TransactionDescDialog : public QDialog
{
    Q_OBJECT

public:
    explicit TransactionDescDialog(const QModelIndex& idx, QWidget* parent = nullptr);
    ~TransactionDescDialog() override;

private:
    Ui::TransactionDescDialog* ui;
};

#endif // VORLENT_QT_TRANSACTIONDESCDIALOG_H
