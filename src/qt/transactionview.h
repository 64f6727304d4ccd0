#ifndef VORLENT_QT_TRANSACTIONVIEW_H
#define VORLENT_QT_TRANSACTIONVIEW_H

#include <uint256.h>

#include <QKeyEvent>
#include <QList>
#include <QWidget>

class PlatformStyle;
class TransactionDescDialog;
class TransactionFilterProxy;
class WalletModel;

QT_BEGIN_NAMESPACE
class QMenu;
class QModelIndex;
QT_END_NAMESPACE

namespace Ui {
class TransactionView;
} // namespace Ui

/** The history page: the wallet's transactions through a filter proxy in a sortable table,
 *  the filter controls above it, a context menu of actions on the first selected row, and
 *  export of the filtered rows. */
class TransactionView : public QWidget
{
    Q_OBJECT

public:
    explicit TransactionView(const PlatformStyle* platformStyle, QWidget* parent = nullptr);
    ~TransactionView() override;

    void setModel(WalletModel* model);

    enum DateFilter {
        AllDates = 0,
        Today = 1,
        ThisWeek = 2,
        ThisMonth = 3,
        LastMonth = 4,
        ThisYear = 5,
        CustomRange = 6,
    };

    enum ColumnWidths {
        STATUS_COLUMN_WIDTH = 30,
        WATCHONLY_COLUMN_WIDTH = 23,
        DATE_COLUMN_WIDTH = 120,
        TYPE_COLUMN_WIDTH = 113,
        AMOUNT_MINIMUM_COLUMN_WIDTH = 120,
        MINIMUM_COLUMN_WIDTH = 23,
        //! The label column narrows to this for the amount: the direction icon and a few letters.
        ADDRESS_MINIMUM_COLUMN_WIDTH = 60,
    };

protected:
    void changeEvent(QEvent* e) override;
    bool eventFilter(QObject* obj, QEvent* event) override;

private:
    Ui::TransactionView* ui;
    WalletModel* model{nullptr};
    TransactionFilterProxy* transactionProxyModel{nullptr};
    QMenu* contextMenu;
    QAction* abandonAction{nullptr};
    QAction* bumpFeeAction{nullptr};
    QAction* copyAddressAction{nullptr};
    QAction* copyLabelAction{nullptr};

    const PlatformStyle* platformStyle;
    QList<TransactionDescDialog*> m_opened_dialogs;

    //! The watch-only choices' icons in the palette's colours.
    void updateWatchOnlyIcons();
    //! The txid of the first selected row; null without a selection.
    uint256 firstSelectedTxid() const;
    //! How wide the column must be for its title and its widest value in the present font.
    int columnNeed(int column) const;

private Q_SLOTS:
    void contextualMenu(const QPoint&);
    void dateRangeChanged();
    void showDetails();
    void copyAddress();
    void editLabel();
    void copyLabel();
    void copyAmount();
    void copyTxID();
    void copyTxHex();
    void copyTxPlainText();
    void openThirdPartyTxUrl(QString url);
    void updateWatchOnlyColumn(bool fHaveWatchOnly);
    void abandonTx();
    void bumpFee(bool checked);

Q_SIGNALS:
    void doubleClicked(const QModelIndex&);
    //! A message for the user; style holds the message-box flags.
    void message(const QString& title, const QString& message, unsigned int style);
    //! A replacement of higher fee was made; its rows are to be selected.
    void bumpedFee(const uint256& txid);

public Q_SLOTS:
    void chooseDate(int idx);
    void chooseType(int idx);
    void chooseWatchonly(int idx);
    void changedAmount();
    void changedSearch();
    void exportClicked();
    void closeOpenedDialogs();
    void focusTransaction(const QModelIndex&);
    void focusTransaction(const uint256& txid);
};

#endif // VORLENT_QT_TRANSACTIONVIEW_H
