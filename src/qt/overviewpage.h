#ifndef VORLENT_QT_OVERVIEWPAGE_H
#define VORLENT_QT_OVERVIEWPAGE_H

#include <interfaces/wallet.h>
#include <qt/vorlentunits.h>

#include <QAbstractItemDelegate>
#include <QMap>
#include <QWidget>

#include <memory>

class ClientModel;
class PlatformStyle;
class TransactionFilterProxy;
class TransactionOverviewWidget;
class WalletModel;

QT_BEGIN_NAMESPACE
class QBoxLayout;
class QFrame;
class QGridLayout;
class QLabel;
class QModelIndex;
class QPushButton;
QT_END_NAMESPACE

namespace Ui {
struct OverviewPage {
    QLabel* labelAlerts;
    QLabel* label_5;
    QPushButton* labelWalletStatus;
    QGridLayout* gridLayout;
    QLabel* labelSpendable;
    QLabel* labelWatchonly;
    QLabel* labelBalanceText;
    QLabel* labelBalance;
    QLabel* labelWatchAvailable;
    QLabel* labelPendingText;
    QLabel* labelUnconfirmed;
    QLabel* labelWatchPending;
    QLabel* labelImmatureText;
    QLabel* labelImmature;
    QLabel* labelWatchImmature;
    QFrame* line;
    QFrame* lineWatchBalance;
    QLabel* labelTotalText;
    QLabel* labelTotal;
    QLabel* labelWatchTotal;
    QLabel* label_4;
    QPushButton* labelTransactionsStatus;
    TransactionOverviewWidget* listTransactions;
    //! The balances and the recent transactions: side by side, or one above the other.
    QBoxLayout* columnsLayout;

    void setupUi(QWidget* page);
};
} // namespace Ui

/** Draws one recent transaction: icon, date and amount on the first line, address below. */
class TxViewDelegate : public QAbstractItemDelegate
{
    Q_OBJECT

public:
    explicit TxViewDelegate(const PlatformStyle* platformStyle, QObject* parent = nullptr);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    VorlentUnit unit{VorlentUnit::VNT};

Q_SIGNALS:
    //! The width a row needs has changed.
    void width_changed(const QModelIndex& index) const;

private:
    const PlatformStyle* platform_style;
    //! Row number to the width its texts need; painting grows it.
    mutable QMap<int, int> m_minimum_width;
};

/** The first page of a wallet: balances, the five newest transactions, node warnings. */
class OverviewPage : public QWidget
{
    Q_OBJECT

public:
    explicit OverviewPage(const PlatformStyle* platformStyle, QWidget* parent = nullptr);
    ~OverviewPage() override;

    void setClientModel(ClientModel* clientModel);
    void setWalletModel(WalletModel* walletModel);
    void showOutOfSyncWarning(bool fShow);

    Ui::OverviewPage* form() const { return ui; }
    //! As narrow as the columns one above the other.
    QSize minimumSizeHint() const override;

public Q_SLOTS:
    void setBalance(const interfaces::WalletBalances& balances);
    void setPrivacy(bool privacy);

Q_SIGNALS:
    void transactionClicked(const QModelIndex& index);
    void outOfSyncWarningClicked();

protected:
    void changeEvent(QEvent* e) override;
    //! The columns side by side where the page has the width for both, else one above the other.
    void resizeEvent(QResizeEvent* event) override;
    bool event(QEvent* event) override;

private:
    void arrangeColumns();

    Ui::OverviewPage* ui;
    ClientModel* clientModel{nullptr};
    WalletModel* walletModel{nullptr};
    bool m_privacy{false};
    const PlatformStyle* m_platform_style;
    TxViewDelegate* txdelegate;
    std::unique_ptr<TransactionFilterProxy> filter;

private Q_SLOTS:
    void LimitTransactionRows();
    void updateDisplayUnit();
    void handleTransactionClicked(const QModelIndex& index);
    void updateAlerts(const QString& warnings);
    void updateWatchOnlyLabels(bool showWatchOnly);
    void setMonospacedFont(const QFont&);
};

#endif // VORLENT_QT_OVERVIEWPAGE_H
