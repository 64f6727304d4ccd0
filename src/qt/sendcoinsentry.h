#ifndef VORLENT_QT_SENDCOINSENTRY_H
#define VORLENT_QT_SENDCOINSENTRY_H

#include <qt/sendcoinsrecipient.h>

#include <QWidget>

class PlatformStyle;
class QCheckBox;
class QFrame;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;
class QValidatedLineEdit;
class VorlentAmountField;
class WalletModel;

namespace interfaces {
class Node;
} // namespace interfaces

namespace Ui {
/** The widgets of one recipient row, by the object names the page and tests find them by. */
struct SendCoinsEntry {
    QLabel* payToLabel;
    QValidatedLineEdit* payTo;
    QToolButton* addressBookButton;
    QToolButton* pasteButton;
    QToolButton* deleteButton;
    QHBoxLayout* payToLayout;
    QLabel* labellLabel;
    QLineEdit* addAsLabel;
    QLabel* amountLabel;
    VorlentAmountField* payAmount;
    QCheckBox* checkboxSubtractFeeFromAmount;
    QPushButton* useAvailableBalanceButton;
    QLabel* messageLabel;
    QLabel* messageTextLabel;
    QFrame* line;

    void setupUi(QWidget* entry);
};
} // namespace Ui

/** One payment row of the send page: address, label, amount, subtract-fee, and the message of
 *  a payment URI. It reports to the page only through its signals. */
class SendCoinsEntry : public QWidget
{
    Q_OBJECT

public:
    explicit SendCoinsEntry(const PlatformStyle* platformStyle, QWidget* parent = nullptr);
    ~SendCoinsEntry() override;

    void setModel(WalletModel* model);
    //! Marks the bad fields; only ever marks them invalid.
    bool validate(interfaces::Node& node);
    SendCoinsRecipient getValue();
    //! Only the address is looked at.
    bool isClear();

    void setValue(const SendCoinsRecipient& value);
    void setAddress(const QString& address);
    void setAmount(const CAmount& amount);

    //! Chains prev, the row's fields and its buttons; returns the last one.
    QWidget* setupTabChain(QWidget* prev);

    void setFocus();

    Ui::SendCoinsEntry* form() const { return ui; }

public Q_SLOTS:
    void clear();
    void checkSubtractFeeFromAmount();

Q_SIGNALS:
    void removeEntry(SendCoinsEntry* entry);
    void useAvailableBalance(SendCoinsEntry* entry);
    void payAmountChanged();
    void subtractFeeFromAmountChanged();

private Q_SLOTS:
    void deleteClicked();
    void useAvailableBalanceClicked();
    void on_payTo_textChanged(const QString& address);
    void on_addressBookButton_clicked();
    void on_pasteButton_clicked();
    void updateDisplayUnit();

protected:
    void changeEvent(QEvent* e) override;

private:
    SendCoinsRecipient recipient;
    Ui::SendCoinsEntry* ui;
    WalletModel* model{nullptr};
    const PlatformStyle* platformStyle;

    void setIcons();
    //! Fills the label from the address book; false when it has none for the address.
    bool updateLabel(const QString& address);
};

#endif // VORLENT_QT_SENDCOINSENTRY_H
