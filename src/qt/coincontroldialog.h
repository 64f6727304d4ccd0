#ifndef VORLENT_QT_COINCONTROLDIALOG_H
#define VORLENT_QT_COINCONTROLDIALOG_H

#include <consensus/amount.h>

#include <QDialog>
#include <QList>
#include <QTreeWidget>
#include <QTreeWidgetItem>

class PlatformStyle;
class QAbstractButton;
class QAction;
class QDialogButtonBox;
class QLabel;
class QMenu;
class QPushButton;
class QRadioButton;
class WalletModel;

namespace wallet {
class CCoinControl;
} // namespace wallet

/** The list of the wallet's outputs: Space toggles the current row, Escape closes the dialog
 *  it sits in as accepted. */
class CoinControlTreeWidget : public QTreeWidget
{
    Q_OBJECT

public:
    explicit CoinControlTreeWidget(QWidget* parent = nullptr) : QTreeWidget(parent) {}

protected:
    void keyPressEvent(QKeyEvent* event) override;
};

/** One row of the list; amount, date and confirmations sort by their hidden numbers. */
class CCoinControlWidgetItem : public QTreeWidgetItem
{
public:
    explicit CCoinControlWidgetItem(QTreeWidget* parent, int type = Type) : QTreeWidgetItem(parent, type) {}
    explicit CCoinControlWidgetItem(QTreeWidgetItem* parent, int type = Type) : QTreeWidgetItem(parent, type) {}

    bool operator<(const QTreeWidgetItem& other) const override;
};

namespace Ui {
struct CoinControlDialog {
    QLabel* labelCoinControlQuantity;
    QLabel* labelCoinControlBytes;
    QLabel* labelCoinControlAmount;
    QLabel* labelCoinControlFee;
    QLabel* labelCoinControlAfterFee;
    QLabel* labelCoinControlChange;
    QLabel* labelCoinControlChangeText;
    QPushButton* pushButtonSelectAll;
    QRadioButton* radioTreeMode;
    QRadioButton* radioListMode;
    QLabel* labelLocked;
    CoinControlTreeWidget* treeWidget;
    QDialogButtonBox* buttonBox;

    void setupUi(QDialog* dialog);
};
} // namespace Ui

/** Manual choice of the coins a payment spends, locking of coins, and the estimate of the
 *  transaction the chosen coins make. Every tick edits the send page's record at once.
 *
 *  Made by the send page without a parent, application-modal, and deleted when closed; the
 *  page's coin control record and the wallet model are borrowed and must outlive it, which
 *  its modality secures (a wallet's removal waits for a modal dialog to close). Lists the
 *  wallet's coins as they are when it opens and hears no wallet notification. GUI thread
 *  only, as are payAmounts and fSubtractFeeFromAmount, which the page writes before each
 *  estimate. Hears its own widgets; sends only the dialog's own signals. */
class CoinControlDialog : public QDialog
{
    Q_OBJECT

public:
    enum {
        COLUMN_CHECKBOX = 0,
        COLUMN_AMOUNT,
        COLUMN_LABEL,
        COLUMN_ADDRESS,
        COLUMN_DATE,
        COLUMN_CONFIRMATIONS,
    };
    enum {
        TxHashRole = Qt::UserRole,
        VOutRole,
    };

    CoinControlDialog(wallet::CCoinControl& coin_control, WalletModel* model, const PlatformStyle* platformStyle,
                      QWidget* parent = nullptr);
    ~CoinControlDialog() override;

    Ui::CoinControlDialog* form() const { return ui; }

    //! Writes the estimate for the selected coins into the dialog's labels of the known names;
    //! unselects selected coins that were spent meanwhile.
    static void updateLabels(wallet::CCoinControl& m_coin_control, WalletModel*, QDialog*);

    //! The send page's visible recipient amounts and subtract-fee choice, written before each
    //! estimate; they hold the state of the page computed last.
    //! A summary label's text as copied: without the approximation sign, and with cut_at_blank
    //! only the number before the unit.
    static QString copyableSummary(const QString& text, bool cut_at_blank);

    static QList<CAmount> payAmounts;
    static bool fSubtractFeeFromAmount;

protected:
    void changeEvent(QEvent* e) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    Ui::CoinControlDialog* ui;
    wallet::CCoinControl& m_coin_control;
    WalletModel* model;
    int sortColumn;
    Qt::SortOrder sortOrder;
    QMenu* contextMenu;
    QTreeWidgetItem* contextMenuItem{nullptr};
    QAction* copyTransactionOutpointAction;
    QAction* lockAction;
    QAction* unlockAction;
    const PlatformStyle* platformStyle;

    //! The most a label's column takes as the dialog opens.
    static constexpr int LABEL_COLUMN_WIDTH{150};
    //! The least width a column keeps under the user's drags.
    static constexpr int ADDRESS_MINIMUM_COLUMN_WIDTH{60};

    //! How wide a column must be for its title and its cells, and the date column for the widest date.
    int columnNeed(int column) const;
    //! Fits the columns but the address's, which takes the rest, to what they show.
    void fitColumns();
    //! Sizes the window to the columns' widths (only wider when only_grow), within the screen.
    void fitWidthToColumns(bool only_grow);
    //! Where the list is narrower than its columns, the label's gives way first, elided, so that
    //! the amount and the date stay whole; it grows back as the list widens. Neither the label
    //! nor the address is narrowed below its title: where the list is narrower still, the
    //! address keeps its title's width and the list scrolls sideways.
    void fitLabelColumn();
    //! The label column was narrowed for the list's width, not by the user.
    bool m_label_narrowed{false};
    void sortView(int, Qt::SortOrder);
    void updateView();

private Q_SLOTS:
    void showMenu(const QPoint&);
    void copyAmount();
    void copyLabel();
    void copyAddress();
    void copyTransactionOutpoint();
    void lockCoin();
    void unlockCoin();
    void clipboardQuantity();
    void clipboardAmount();
    void clipboardFee();
    void clipboardAfterFee();
    void clipboardBytes();
    void clipboardChange();
    void radioTreeMode(bool);
    void radioListMode(bool);
    void viewItemChanged(QTreeWidgetItem*, int);
    void headerSectionClicked(int);
    void buttonBoxClicked(QAbstractButton*);
    void buttonSelectAllClicked();
    void updateLabelLocked();
};

#endif // VORLENT_QT_COINCONTROLDIALOG_H
