/*
 * Declares the dialog that lists a wallet's addresses of one kind. Mode and tab are fixed at
 * construction, setModel supplies the entries afterwards, and getChosenAddress() gives what done()
 * took from the selection.
 */
#ifndef VORLENT_QT_ADDRESSBOOKPAGE_H
#define VORLENT_QT_ADDRESSBOOKPAGE_H

#include <QDialog>

class AddressBookSortFilterProxyModel;
class AddressTableModel;
class PlatformStyle;

namespace Ui {
class AddressBookPage;
} // namespace Ui

QT_BEGIN_NAMESPACE
class QItemSelection;
class QMenu;
class QModelIndex;
QT_END_NAMESPACE

/** One wallet's sending or receiving addresses: a modal chooser, or a window to manage them. */
class AddressBookPage : public QDialog
{
    Q_OBJECT

public:
    enum Tabs {
        SendingList = 0,
        ReceivingList = 1,
    };

    enum Mode {
        ChooseAddress = 0,
        ManageAddresses = 1,
    };

    explicit AddressBookPage(const PlatformStyle* platformStyle, Mode mode, Tabs tab, QWidget* parent = nullptr);
    ~AddressBookPage() override;

    void setModel(AddressTableModel* model);
    // Refers to a member of the page, so a caller that needs it longer must copy it before the
    // page is destroyed.
    const QString& getChosenAddress() const { return returnValue; }

Q_SIGNALS:
    void sendCoins(QString addr);

public Q_SLOTS:
    void done(int retval) override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    Ui::AddressBookPage* ui;
    AddressTableModel* model{nullptr};
    Mode mode;
    Tabs tab;
    QString returnValue;
    // Made in setModel with the page as its parent; null until then.
    AddressBookSortFilterProxyModel* proxyModel{nullptr};
    QMenu* contextMenu;
    // Address from an accepted new-entry dialog, kept until selectNewAddress finds its row and
    // clears it.
    QString newAddressToSelect;
    void updateWindowsTitleWithWalletName();
    void keepLabelsReadable();

private Q_SLOTS:
    void on_deleteAddress_clicked();
    void on_newAddress_clicked();
    void on_copyAddress_clicked();
    void onCopyLabelAction();
    void onEditAction();
    void on_exportButton_clicked();
    void selectionChanged();
    void contextualMenu(const QPoint& point);
    void selectNewAddress(const QModelIndex& parent, int begin, int end);
};

#endif // VORLENT_QT_ADDRESSBOOKPAGE_H
