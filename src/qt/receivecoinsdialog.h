#ifndef VORLENT_QT_RECEIVECOINSDIALOG_H
#define VORLENT_QT_RECEIVECOINSDIALOG_H

#include <QDialog>
#include <QItemSelection>
#include <QModelIndex>
#include <QPoint>

class PlatformStyle;
class QAction;
class QMenu;
class WalletModel;

namespace Ui {
class ReceiveCoinsDialog;
} // namespace Ui

/** The receive page of one wallet: a form that asks for a new receiving address with an
 *  optional label, amount and message, and the history of the requests made so far. The page
 *  never closes itself: accept and reject only clear the form. */
class ReceiveCoinsDialog : public QDialog
{
    Q_OBJECT

public:
    explicit ReceiveCoinsDialog(const PlatformStyle* platformStyle, QWidget* parent = nullptr);
    ~ReceiveCoinsDialog() override;

    void setModel(WalletModel* model);

public Q_SLOTS:
    void clear();
    void reject() override;
    void accept() override;

private:
    Ui::ReceiveCoinsDialog* ui;
    WalletModel* model{nullptr};
    QMenu* contextMenu;
    QAction* copyLabelAction;
    QAction* copyMessageAction;
    QAction* copyAmountAction;
    const PlatformStyle* platformStyle;

    QModelIndex selectedRow();
    void copyColumnToClipboard(int column);
    //! How wide the amount column must be for its title, its values and an amount of eight decimals.
    int amountColumnNeed() const;
    //! Keeps the requests table wide enough for the date; the other columns scroll within it.
    void keepRoomForColumns();

private Q_SLOTS:
    void on_receiveButton_clicked();
    void on_showRequestButton_clicked();
    void on_removeRequestButton_clicked();
    void on_recentRequestsView_doubleClicked(const QModelIndex& index);
    void recentRequestsView_selectionChanged(const QItemSelection& selected, const QItemSelection& deselected);
    void updateDisplayUnit();
    void showMenu(const QPoint& point);
    void copyURI();
    void copyAddress();
    void copyLabel();
    void copyMessage();
    void copyAmount();
};

#endif // VORLENT_QT_RECEIVECOINSDIALOG_H
