/*
 * Pins down what Qt's object model says about the GUI classes, so that a renamed, reordered or
 * retyped signal, slot or property shows up as a test failure. A hand-written catalogue gives the
 * expected class name, base and own methods of each listed class, and the first test compares it
 * with the live meta objects through two helpers that strip inherited members. The other tests
 * follow the places where text stands in for code: calls invoked by member name, types looked up
 * by registered name, slots connected by their on_child_signal name, and the user properties and
 * unit enumeration. Tests that look types up by name first call RegisterGuiMetaTypes, since such a
 * lookup finds only what has been registered. The form test swaps in a process-wide Qt message
 * handler around each constructor and collects the messages in a global list under a mutex.
 */
#include <qt/addressbookpage.h>
#include <qt/addresstablemodel.h>
#include <qt/askpassphrasedialog.h>
#include <qt/bantablemodel.h>
#include <qt/clientmodel.h>
#include <qt/coincontroldialog.h>
#include <qt/createwalletdialog.h>
#include <qt/csvmodelwriter.h>
#include <qt/editaddressdialog.h>
#include <qt/guiutil.h>
#include <qt/initexecutor.h>
#include <qt/intro.h>
#include <qt/macdockiconhandler.h>
#include <qt/macnotificationhandler.h>
#include <qt/modaloverlay.h>
#include <qt/notificator.h>
#include <qt/openuridialog.h>
#include <qt/optionsdialog.h>
#include <qt/optionsmodel.h>
#include <qt/overviewpage.h>
#include <qt/paymentserver.h>
#include <qt/peertablemodel.h>
#include <qt/peertablesortproxy.h>
#include <qt/platformstyle.h>
#include <qt/psvtoperationsdialog.h>
#include <qt/qrimagewidget.h>
#include <qt/qvalidatedlineedit.h>
#include <qt/qvaluecombobox.h>
#include <qt/receivecoinsdialog.h>
#include <qt/receiverequestdialog.h>
#include <qt/recentrequeststablemodel.h>
#include <qt/rpcconsole.h>
#include <qt/sendcoinsdialog.h>
#include <qt/sendcoinsentry.h>
#include <qt/sendconfirmationdialog.h>
#include <qt/signverifymessagedialog.h>
#include <qt/splashscreen.h>
#include <qt/trafficgraphwidget.h>
#include <qt/transactiondesc.h>
#include <qt/transactiondescdialog.h>
#include <qt/transactionfilterproxy.h>
#include <qt/transactionoverviewwidget.h>
#include <qt/transactiontablemodel.h>
#include <qt/transactionview.h>
#include <qt/utilitydialog.h>
#include <qt/vorlent.h>
#include <qt/vorlentaddressvalidator.h>
#include <qt/vorlentamountfield.h>
#include <qt/vorlentgui.h>
#include <qt/vorlentunits.h>
#include <qt/walletcontroller.h>
#include <qt/walletframe.h>
#include <qt/walletmodel.h>
#include <qt/walletview.h>
#include <wallet/coincontrol.h>

#include <test/qt/util/fake_wallet.h>
#include <test/qt/util/wallet_fixture.h>
#include <test/qt/util/qt_test_env.h>

#include <QAbstractSpinBox>
#include <QDataStream>
#include <QMetaEnum>
#include <QMetaMethod>
#include <QMetaProperty>
#include <QMessageBox>
#include <QMetaType>
#include <QMutex>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

//! The class's own methods, in order: "signal|public|private name(types)".
std::vector<std::string> OwnMethods(const QMetaObject& mo)
{
    // Qt numbers methods through the whole inheritance chain, base classes first. methodOffset()
    // is the index of the first one this class adds, so the range up to methodCount() leaves out
    // inherited members. A class that adds nothing has offset and count equal and gives an empty
    // list.
    std::vector<std::string> out;
    for (int i = mo.methodOffset(); i < mo.methodCount(); ++i) {
        const QMetaMethod m = mo.method(i);
        // The signal test comes first because a signal has an access level too, and would
        // otherwise be labelled by that. Methods that are not signals are labelled by access
        // alone, so "public" does not tell a slot from another invokable method. Whatever is
        // neither public nor private falls through to "protected".
        std::string kind = m.methodType() == QMetaMethod::Signal ? "signal" : m.access() == QMetaMethod::Public ? "public" : m.access() == QMetaMethod::Private ? "private" : "protected";
        // methodSignature() is the normalized form: no return type, no parameter names, and const
        // references reduced to the plain type. A parameter declared as const QString& therefore
        // appears as QString, and the catalogue has to be written the same way.
        out.push_back(kind + " " + m.methodSignature().toStdString());
    }
    return out;
}

//! The class's own properties by name.
std::vector<std::string> OwnProperties(const QMetaObject& mo)
{
    std::vector<std::string> out;
    // Works like OwnMethods: indices below propertyOffset() belong to base classes. Without the
    // offset, a widget would also report the many properties of QWidget and QObject.
    for (int i = mo.propertyOffset(); i < mo.propertyCount(); ++i) out.push_back(mo.property(i).name());
    return out;
}

// The expected facts for one class, compared field by field in SignalsSlotsAndBases.
struct CatalogueEntry {
    // Not owned. It points at a static meta object, which lives as long as the program, so entries
    // may outlast the widget that was used to find it.
    const QMetaObject* mo;
    // The full name as className() reports it, with its namespace, as in GUIUtil::ClickableLabel.
    const char* name;
    // Name of the nearest ancestor that has a meta object of its own. A base class declared
    // without Q_OBJECT would be skipped, and the next one up would be reported.
    const char* base;
    // The order counts, because the vectors are compared as a whole. Moving a slot in its header
    // means moving it here. An empty list states that the class adds no signals, slots or
    // invokable methods.
    std::vector<std::string> methods;
};

//! Every class of the GUI that takes part in the object model, with its base and its own
//! members in declaration order: signals first, then slots by access. A default argument
//! gives one shorter entry per argument that may be left out.
std::vector<CatalogueEntry> Catalogue(const QMetaObject* amount_spin_box)
{
    // Shared by VorlentGUI, WalletFrame and WalletView, so these navigation slots have to stay in
    // the same order in all three classes. gotoSendCoinsPage and the two message tab slots each
    // appear twice, with and without their QString, because that argument has a default.
    const std::vector<std::string> goto_pages{
        "public gotoOverviewPage()", "public gotoHistoryPage()", "public gotoReceiveCoinsPage()",
        "public gotoSendCoinsPage(QString)", "public gotoSendCoinsPage()", "public gotoSignMessageTab(QString)", "public gotoSignMessageTab()",
        "public gotoVerifyMessageTab(QString)", "public gotoVerifyMessageTab()"};
    // Shared by WalletFrame and WalletView. The main window's entry has no such slots.
    const std::vector<std::string> wallet_actions{
        "public encryptWallet()", "public backupWallet()", "public changePassphrase()", "public unlockWallet()",
        "public usedSendingAddresses()", "public usedReceivingAddresses()"};
    // Concatenates the parts in the order given, so that shared runs can sit in the middle of a
    // class's list. For WalletFrame the parts hold 3 signals, 9 page slots, 2 PSVT slots and 6
    // wallet actions, which makes a list of 20 entries.
    auto join = [](std::initializer_list<std::vector<std::string>> parts) {
        std::vector<std::string> out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    // Types are spelled as the class declares them, since the meta object stores their text:
    // aliases such as CAmount, VorlentUnit and uint16_t are not resolved to what they stand for.
    // For default arguments, Notificator's notify takes five parameters of which the last two may
    // be left out, so it fills three entries with five, four and three types. Where a header
    // alternates between access sections, as RPCConsole does with private, public and private
    // again, the entries follow the header and are not grouped.
    return {
        // Utilities and options.
        {&VorlentUnits::staticMetaObject, "VorlentUnits", "QAbstractListModel", {}},
        {&VorlentAddressEntryValidator::staticMetaObject, "VorlentAddressEntryValidator", "QValidator", {}},
        {&VorlentAddressCheckValidator::staticMetaObject, "VorlentAddressCheckValidator", "QValidator", {}},
        {&QValidatedLineEdit::staticMetaObject, "QValidatedLineEdit", "QLineEdit",
         {"signal validationDidChange(QValidatedLineEdit*)", "public setText(QString)", "public setValid(bool)", "public setEnabled(bool)",
          "private markValid()", "private checkValidity()"}},
        {&QValueComboBox::staticMetaObject, "QValueComboBox", "QComboBox", {"signal valueChanged()", "private handleSelectionChanged(int)"}},
        {&GUIUtil::ToolTipToRichTextFilter::staticMetaObject, "GUIUtil::ToolTipToRichTextFilter", "QObject", {}},
        {&GUIUtil::LabelOutOfFocusEventFilter::staticMetaObject, "GUIUtil::LabelOutOfFocusEventFilter", "QObject", {}},
        {&GUIUtil::ThemedLabel::staticMetaObject, "GUIUtil::ThemedLabel", "QLabel", {}},
        {&GUIUtil::ClickableLabel::staticMetaObject, "GUIUtil::ClickableLabel", "GUIUtil::ThemedLabel", {"signal clicked(QPoint)"}},
        {&GUIUtil::ClickableProgressBar::staticMetaObject, "GUIUtil::ClickableProgressBar", "QProgressBar", {"signal clicked(QPoint)"}},
        {&GUIUtil::ItemDelegate::staticMetaObject, "GUIUtil::ItemDelegate", "QItemDelegate", {"signal keyEscapePressed()"}},
        {&Notificator::staticMetaObject, "Notificator", "QObject",
         {"public notify(Class,QString,QString,QIcon,int)", "public notify(Class,QString,QString,QIcon)", "public notify(Class,QString,QString)"}},
        {&OptionsDialog::staticMetaObject, "OptionsDialog", "QDialog",
         {"signal proxyIpChecks(QValidatedLineEdit*,uint16_t)", "signal quitOnReset()", "private setOkButtonState(bool)",
          "private on_resetButton_clicked()", "private on_openVorlentConfButton_clicked()", "private on_okButton_clicked()",
          "private on_cancelButton_clicked()", "private on_showTrayIcon_stateChanged(int)", "private togglePruneWarning(bool)",
          "private showRestartWarning(bool)", "private showRestartWarning()", "private clearStatusLabel()",
          "private updateProxyValidationState()", "private updateDefaultProxyNets()"}},
        {&ProxyAddressValidator::staticMetaObject, "ProxyAddressValidator", "QValidator", {}},
        {&OptionsModel::staticMetaObject, "OptionsModel", "QAbstractListModel",
         {"signal displayUnitChanged(VorlentUnit)", "signal coinControlFeaturesChanged(bool)", "signal showTrayIconChanged(bool)",
          "signal fontForMoneyChanged(QFont)"}},
        // Main window and node views.
        {&VorlentGUI::staticMetaObject, "VorlentGUI", "QMainWindow",
         join({{"signal quitRequested()", "signal receivedURI(QString)", "signal consoleShown(RPCConsole*)", "signal setPrivacy(bool)",
                "public setNumConnections(int)", "public setNetworkActive(bool)",
                "public setNumBlocks(int,QDateTime,double,SyncType,SynchronizationState)", "public createWallet()",
                "public message(QString,QString,uint,bool*,QString)", "public message(QString,QString,uint,bool*)",
                "public message(QString,QString,uint)", "public setCurrentWallet(WalletModel*)", "public setCurrentWalletBySelectorIndex(int)",
                "public updateWalletStatus()", "public handlePaymentRequest(SendCoinsRecipient)",
                "public incomingTransaction(QString,VorlentUnit,CAmount,QString,QString,QString,QString)"},
               goto_pages,
               {"public gotoLoadPSVT(bool)", "public gotoLoadPSVT()", "public enableHistoryAction(bool)", "public openClicked()",
                "public optionsClicked()", "public aboutClicked()", "public showDebugWindow()", "public showDebugWindowActivateConsole()",
                "public showHelpMessageClicked()", "public showNormalIfMinimized()", "public showNormalIfMinimized(bool)",
                "public toggleHidden()", "public detectShutdown()", "public showProgress(QString,int)", "public showModalOverlay()"}})},
        {&UnitDisplayStatusBarControl::staticMetaObject, "UnitDisplayStatusBarControl", "QLabel",
         {"private updateDisplayUnit(VorlentUnit)", "private onMenuSelection(QAction*)"}},
        {&ClientModel::staticMetaObject, "ClientModel", "QObject",
         {"signal numConnectionsChanged(int)", "signal numBlocksChanged(int,QDateTime,double,SyncType,SynchronizationState)",
          "signal mempoolSizeChanged(long,size_t,size_t)", "signal networkActiveChanged(bool)", "signal alertsChanged(QString)",
          "signal bytesChanged(qulonglong,qulonglong)", "signal message(QString,QString,uint)", "signal showProgress(QString,int)"}},
        {&PeerTableModel::staticMetaObject, "PeerTableModel", "QAbstractTableModel", {"public refresh()"}},
        {&PeerTableSortProxy::staticMetaObject, "PeerTableSortProxy", "QSortFilterProxyModel", {}},
        {&BanTableModel::staticMetaObject, "BanTableModel", "QAbstractTableModel", {"public refresh()"}},
        {&RPCConsole::staticMetaObject, "RPCConsole", "QWidget",
         {"private on_lineEdit_returnPressed()", "private on_tabWidget_currentChanged(int)", "private on_openDebugLogfileButton_clicked()",
          "private on_sldGraphRange_valueChanged(int)", "private updateTrafficStats(qulonglong,qulonglong)", "private resizeEvent(QResizeEvent*)",
          "private showEvent(QShowEvent*)", "private hideEvent(QHideEvent*)", "private showPeersTableContextMenu(QPoint)",
          "private showBanTableContextMenu(QPoint)", "private showOrHideBanTableIfRequired()", "private clearSelectedNode()",
          "private updateDetailWidget()", "public clear(bool)", "public clear()", "public fontBigger()", "public fontSmaller()",
          "public setFontSize(int)", "public message(int,QString)", "public message(int,QString,bool)", "public setNumConnections(int)",
          "public setNetworkActive(bool)", "public setNumBlocks(int,QDateTime,double,SyncType)", "public setMempoolSize(long,size_t,size_t)",
          "public browseHistory(int)", "public scrollToEnd()", "public disconnectSelectedNode()", "public banSelectedNode(int)",
          "public unbanSelectedNode()", "public setTabFocus(TabTypes)", "public setCurrentWallet(WalletModel*const)",
          "private updateAlerts(QString)"}},
        {&RPCExecutor::staticMetaObject, "RPCExecutor", "QObject", {"signal reply(int,QString)", "public request(QString,std::optional<std::string>)"}},
        {&QtRPCTimerBase::staticMetaObject, "QtRPCTimerBase", "QObject", {}},
        {&PeerIdViewDelegate::staticMetaObject, "PeerIdViewDelegate", "QStyledItemDelegate", {}},
        {&TrafficGraphWidget::staticMetaObject, "TrafficGraphWidget", "QWidget",
         {"public updateRates()", "public setGraphRange(std::chrono::minutes)", "public clear()"}},
        // Wallet management.
        {&WalletController::staticMetaObject, "WalletController", "QObject",
         {"signal walletAdded(WalletModel*)", "signal walletRemoved(WalletModel*)", "signal coinsSent(WalletModel*,SendCoinsRecipient,QByteArray)"}},
        {&WalletControllerActivity::staticMetaObject, "WalletControllerActivity", "QObject", {"signal finished()"}},
        {&CreateWalletActivity::staticMetaObject, "CreateWalletActivity", "WalletControllerActivity", {"signal created(WalletModel*)"}},
        {&OpenWalletActivity::staticMetaObject, "OpenWalletActivity", "WalletControllerActivity", {"signal opened(WalletModel*)"}},
        {&LoadWalletsActivity::staticMetaObject, "LoadWalletsActivity", "WalletControllerActivity", {}},
        {&RestoreWalletActivity::staticMetaObject, "RestoreWalletActivity", "WalletControllerActivity", {"signal restored(WalletModel*)"}},
        {&MigrateWalletActivity::staticMetaObject, "MigrateWalletActivity", "WalletControllerActivity", {"signal migrated(WalletModel*)"}},
        {&WalletFrame::staticMetaObject, "WalletFrame", "QFrame",
         join({{"signal createWalletButtonClicked()", "signal message(QString,QString,uint)", "signal currentWalletSet()"},
               goto_pages, {"public gotoLoadPSVT(bool)", "public gotoLoadPSVT()"}, wallet_actions})},
        {&WalletView::staticMetaObject, "WalletView", "QStackedWidget",
         join({{"signal setPrivacy(bool)", "signal transactionClicked()", "signal coinsSent()", "signal message(QString,QString,uint)",
                "signal encryptionStatusChanged()", "signal incomingTransaction(QString,VorlentUnit,CAmount,QString,QString,QString,QString)",
                "signal outOfSyncWarningClicked()"},
               goto_pages, {"public processNewTransaction(QModelIndex,int,int)"}, wallet_actions,
               {"public showProgress(QString,int)", "private disableTransactionView(bool)"}})},
        {&WalletModel::staticMetaObject, "WalletModel", "QObject",
         {"signal balanceChanged(interfaces::WalletBalances)", "signal encryptionStatusChanged()", "signal requireUnlock()",
          "signal message(QString,QString,uint)", "signal coinsSent(WalletModel*,SendCoinsRecipient,QByteArray)",
          "signal showProgress(QString,int)", "signal notifyWatchonlyChanged(bool)", "signal unload()", "signal canGetAddressesChanged()",
          "signal timerTimeout()", "public startPollBalance()", "public updateStatus()", "public updateTransaction()",
          "public updateAddressBook(QString,QString,bool,wallet::AddressPurpose,int)", "public updateWatchOnlyFlag(bool)",
          "public pollBalanceChanged()"}},
        {&OverviewPage::staticMetaObject, "OverviewPage", "QWidget",
         {"signal transactionClicked(QModelIndex)", "signal outOfSyncWarningClicked()", "public setBalance(interfaces::WalletBalances)",
          "public setPrivacy(bool)", "private LimitTransactionRows()", "private updateDisplayUnit()", "private handleTransactionClicked(QModelIndex)",
          "private updateAlerts(QString)", "private updateWatchOnlyLabels(bool)", "private setMonospacedFont(QFont)"}},
        {&TxViewDelegate::staticMetaObject, "TxViewDelegate", "QAbstractItemDelegate", {"signal width_changed(QModelIndex)"}},
        {&TransactionOverviewWidget::staticMetaObject, "TransactionOverviewWidget", "QListView", {}},
        {&TransactionFilterProxy::staticMetaObject, "TransactionFilterProxy", "QSortFilterProxyModel", {}},
        {&AddressBookPage::staticMetaObject, "AddressBookPage", "QDialog",
         {"signal sendCoins(QString)", "public done(int)", "private on_deleteAddress_clicked()", "private on_newAddress_clicked()",
          "private on_copyAddress_clicked()", "private onCopyLabelAction()", "private onEditAction()", "private on_exportButton_clicked()",
          "private selectionChanged()", "private contextualMenu(QPoint)", "private selectNewAddress(QModelIndex,int,int)"}},
        {&AddressTableModel::staticMetaObject, "AddressTableModel", "QAbstractTableModel",
         {"public updateEntry(QString,QString,bool,wallet::AddressPurpose,int)"}},
        {&EditAddressDialog::staticMetaObject, "EditAddressDialog", "QDialog", {"public accept()"}},
        {&CSVModelWriter::staticMetaObject, "CSVModelWriter", "QObject", {}},
        {&AskPassphraseDialog::staticMetaObject, "AskPassphraseDialog", "QDialog",
         {"private textChanged()", "private secureClearPassFields()", "private toggleShowPassword(bool)"}},
        {&CreateWalletDialog::staticMetaObject, "CreateWalletDialog", "QDialog", {}},
        {&SignVerifyMessageDialog::staticMetaObject, "SignVerifyMessageDialog", "QDialog",
         {"private on_addressBookButton_SM_clicked()", "private on_pasteButton_SM_clicked()", "private on_signMessageButton_SM_clicked()",
          "private on_copySignatureButton_SM_clicked()", "private on_clearButton_SM_clicked()", "private on_addressBookButton_VM_clicked()",
          "private on_verifyMessageButton_VM_clicked()", "private on_clearButton_VM_clicked()"}},
        // History and receiving.
        {&TransactionTableModel::staticMetaObject, "TransactionTableModel", "QAbstractTableModel",
         {"public updateTransaction(QString,int,bool)", "public updateConfirmations()", "public updateDisplayUnit()",
          "public updateAmountColumnTitle()", "public setProcessingQueuedTransactions(bool)"}},
        {&TransactionView::staticMetaObject, "TransactionView", "QWidget",
         {"signal doubleClicked(QModelIndex)", "signal message(QString,QString,uint)", "signal bumpedFee(uint256)",
          "private contextualMenu(QPoint)", "private dateRangeChanged()", "private showDetails()", "private copyAddress()", "private editLabel()",
          "private copyLabel()", "private copyAmount()", "private copyTxID()", "private copyTxHex()", "private copyTxPlainText()",
          "private openThirdPartyTxUrl(QString)", "private updateWatchOnlyColumn(bool)", "private abandonTx()", "private bumpFee(bool)",
          "public chooseDate(int)", "public chooseType(int)", "public chooseWatchonly(int)", "public changedAmount()", "public changedSearch()",
          "public exportClicked()", "public closeOpenedDialogs()", "public focusTransaction(QModelIndex)", "public focusTransaction(uint256)"}},
        {&TransactionDesc::staticMetaObject, "TransactionDesc", "QObject", {}},
        {&TransactionDescDialog::staticMetaObject, "TransactionDescDialog", "QDialog", {}},
        {&ReceiveCoinsDialog::staticMetaObject, "ReceiveCoinsDialog", "QDialog",
         {"public clear()", "public reject()", "public accept()", "private on_receiveButton_clicked()", "private on_showRequestButton_clicked()",
          "private on_removeRequestButton_clicked()", "private on_recentRequestsView_doubleClicked(QModelIndex)",
          "private recentRequestsView_selectionChanged(QItemSelection,QItemSelection)", "private updateDisplayUnit()", "private showMenu(QPoint)",
          "private copyURI()", "private copyAddress()", "private copyLabel()", "private copyMessage()", "private copyAmount()"}},
        {&ReceiveRequestDialog::staticMetaObject, "ReceiveRequestDialog", "QDialog",
         {"private on_btnCopyURI_clicked()", "private on_btnCopyAddress_clicked()", "private updateDisplayUnit()"}},
        {&RecentRequestsTableModel::staticMetaObject, "RecentRequestsTableModel", "QAbstractTableModel", {"public updateDisplayUnit()"}},
        {&QRImageWidget::staticMetaObject, "QRImageWidget", "QLabel", {"public saveImage()", "public copyImage()"}},
        // Sending and PSVT.
        {&VorlentAmountField::staticMetaObject, "VorlentAmountField", "QWidget", {"signal valueChanged()", "private unitChanged(int)"}},
        {amount_spin_box, "AmountSpinBox", "QAbstractSpinBox", {"signal valueChanged()"}},
        {&SendCoinsEntry::staticMetaObject, "SendCoinsEntry", "QWidget",
         {"signal removeEntry(SendCoinsEntry*)", "signal useAvailableBalance(SendCoinsEntry*)", "signal payAmountChanged()",
          "signal subtractFeeFromAmountChanged()", "public clear()", "public checkSubtractFeeFromAmount()", "private deleteClicked()",
          "private useAvailableBalanceClicked()", "private on_payTo_textChanged(QString)", "private on_addressBookButton_clicked()",
          "private on_pasteButton_clicked()", "private updateDisplayUnit()"}},
        {&CoinControlDialog::staticMetaObject, "CoinControlDialog", "QDialog",
         {"private showMenu(QPoint)", "private copyAmount()", "private copyLabel()", "private copyAddress()", "private copyTransactionOutpoint()",
          "private lockCoin()", "private unlockCoin()", "private clipboardQuantity()", "private clipboardAmount()", "private clipboardFee()",
          "private clipboardAfterFee()", "private clipboardBytes()", "private clipboardChange()", "private radioTreeMode(bool)",
          "private radioListMode(bool)", "private viewItemChanged(QTreeWidgetItem*,int)", "private headerSectionClicked(int)",
          "private buttonBoxClicked(QAbstractButton*)", "private buttonSelectAllClicked()", "private updateLabelLocked()"}},
        {&CoinControlTreeWidget::staticMetaObject, "CoinControlTreeWidget", "QTreeWidget", {}},
        {&SendCoinsDialog::staticMetaObject, "SendCoinsDialog", "QDialog",
         {"signal coinsSent(uint256)", "signal message(QString,QString,uint)", "public clear()", "public reject()", "public accept()",
          "public addEntry()", "public updateTabsAndLabels()", "public setBalance(interfaces::WalletBalances)", "private sendButtonClicked(bool)",
          "private on_buttonChooseFee_clicked()", "private on_buttonMinimizeFee_clicked()", "private removeEntry(SendCoinsEntry*)",
          "private useAvailableBalance(SendCoinsEntry*)", "private refreshBalance()", "private coinControlFeatureChanged(bool)",
          "private coinControlButtonClicked()", "private coinControlChangeChecked(int)", "private coinControlChangeEdited(QString)",
          "private coinControlUpdateLabels()", "private coinControlClipboardQuantity()", "private coinControlClipboardAmount()",
          "private coinControlClipboardFee()", "private coinControlClipboardAfterFee()", "private coinControlClipboardBytes()",
          "private coinControlClipboardChange()", "private updateFeeSectionControls()",
          "private updateNumberOfBlocks(int,QDateTime,double,SyncType,SynchronizationState)", "private updateSmartFeeLabel()"}},
        {&SendConfirmationDialog::staticMetaObject, "SendConfirmationDialog", "QMessageBox", {"private countDown()", "private updateButtons()"}},
        {&PSVTOperationsDialog::staticMetaObject, "PSVTOperationsDialog", "QDialog",
         {"public signTransaction()", "public broadcastTransaction()", "public copyToClipboard()", "public saveTransaction()"}},
        // Application shell and start-up.
        {&VorlentApplication::staticMetaObject, "VorlentApplication", "QApplication",
         {"signal requestedInitialize()", "signal requestedShutdown()", "signal windowShown(VorlentGUI*)",
          "public initializeResult(bool,interfaces::BlockAndHeaderTipInfo)", "public requestShutdown()", "public handleRunawayException(QString)",
          "public handleNonFatalException(QString)"}},
        {&InitExecutor::staticMetaObject, "InitExecutor", "QObject",
         {"signal initializeResult(bool,interfaces::BlockAndHeaderTipInfo)", "signal shutdownResult()", "signal runawayException(QString)",
          "public initialize()", "public shutdown()"}},
        {&Intro::staticMetaObject, "Intro", "QDialog",
         {"signal requestCheck()", "public setStatus(int,QString,qulonglong)", "private on_dataDirectory_textChanged(QString)",
          "private on_ellipsisButton_clicked()", "private on_dataDirDefault_clicked()", "private on_dataDirCustom_clicked()"}},
        {&FreespaceChecker::staticMetaObject, "FreespaceChecker", "QObject", {"signal reply(int,QString,qulonglong)", "public check()"}},
        {&SplashScreen::staticMetaObject, "SplashScreen", "QWidget", {"public showMessage(QString,int,QColor)", "public handleLoadWallet()"}},
        {&ModalOverlay::staticMetaObject, "ModalOverlay", "QWidget", {"signal triggered(bool)", "public toggleVisibility()", "public closeClicked()"}},
        {&PaymentServer::staticMetaObject, "PaymentServer", "QObject",
         {"signal receivedPaymentRequest(SendCoinsRecipient)", "signal message(QString,QString,uint)", "public uiReady()",
          "public handleURIOrFile(QString)", "private handleURIConnection()"}},
        {&OpenURIDialog::staticMetaObject, "OpenURIDialog", "QDialog", {"protected accept()", "protected changeEvent(QEvent*)"}},
        {&HelpMessageDialog::staticMetaObject, "HelpMessageDialog", "QDialog", {"private on_okButton_accepted()"}},
        {&ShutdownWindow::staticMetaObject, "ShutdownWindow", "QWidget", {}},
        {&MacDockIconHandler::staticMetaObject, "MacDockIconHandler", "QObject", {"signal dockIconClicked()"}},
        {&MacNotificationHandler::staticMetaObject, "MacNotificationHandler", "QObject", {}},
    };
}

// Compares each catalogue entry with the live meta object, then adds checks that the catalogue
// cannot express: the return types of two slots and casts along the inheritance chain. The checks
// in the loop are EXPECTs that carry the class name, so one run reports every class that differs.
TEST(MetaObjects, SignalsSlotsAndBases)
{
    // Needed by the label near the end of the test. It is declared first so that it is destroyed
    // after the label that was given the raw pointer.
    std::unique_ptr<PlatformStyle> style(PlatformStyle::instantiate("other"));
    // The parent must be declared before the field. Locals are destroyed in reverse order, so the
    // field goes first and detaches itself; the other way round, the parent would delete a child
    // that lives on the stack.
    QWidget parent;
    VorlentAmountField field(&parent);
    // The amount spin box is reached through a live instance, not by naming its class. The search
    // uses the base type QAbstractSpinBox and goes through all levels of children. The field must
    // contain such a child, as the pointer is used right away.
    const auto* spin = field.findChild<QAbstractSpinBox*>();
    // metaObject() is virtual, so although the pointer has the base type it returns the meta
    // object of the actual class, which the catalogue expects to be called AmountSpinBox. The
    // returned vector stays alive for the whole loop.
    for (const auto& c : Catalogue(spin->metaObject())) {
        EXPECT_STREQ(c.mo->className(), c.name);
        EXPECT_STREQ(c.mo->superClass()->className(), c.base) << c.name;
        // Equality of the whole vectors catches a missing, an extra, a renamed and a moved method
        // alike, and on failure both lists are printed.
        EXPECT_EQ(OwnMethods(*c.mo), c.methods) << c.name;
        const std::string name{c.name};
        // Count minus offset gives the number of enumerations the class itself declares to Qt.
        // Only VorlentUnits is expected to have one; UserPropertiesAndTheUnitEnumeration looks
        // inside it. Any other class that gains a Q_ENUM has to be added to this condition.
        EXPECT_EQ(c.mo->enumeratorCount() - c.mo->enumeratorOffset(), name == "VorlentUnits" ? 1 : 0) << c.name;
        // The two input widgets each expose a single property, "value", and the rest of the
        // catalogue none. Its type and its role as user property are checked in
        // UserPropertiesAndTheUnitEnumeration.
        EXPECT_EQ(OwnProperties(*c.mo), name == "VorlentAmountField" || name == "QValueComboBox" ? std::vector<std::string>{"value"} : std::vector<std::string>{})
            << c.name;
        EXPECT_EQ(c.mo->classInfoCount() - c.mo->classInfoOffset(), 0) << c.name;
        // No offset is subtracted here, because constructors are not inherited and the count
        // covers this class alone. It counts constructors marked invokable, not ordinary ones.
        EXPECT_EQ(c.mo->constructorCount(), 0) << c.name;
    }
    // The one slot with a result.
    const QMetaObject& gui = VorlentGUI::staticMetaObject;
    // A return type is not part of a method signature, so the catalogue comparison cannot notice a
    // change to it. The lookup needs the normalized signature, without const or reference signs.
    EXPECT_STREQ(gui.method(gui.indexOfSlot("handlePaymentRequest(SendCoinsRecipient)")).typeName(), "bool");
    const QMetaObject& send = SendCoinsDialog::staticMetaObject;
    // The returned pointer type is compared as text too, including the asterisk.
    EXPECT_STREQ(send.method(send.indexOfSlot("addEntry()")).typeName(), "SendCoinsEntry*");

    GUIUtil::ClickableLabel label(style.get());
    // qobject_cast follows the chain of meta objects, so this shows that ThemedLabel is a link of
    // its own between ClickableLabel and QLabel. The result must be the same address as the label,
    // not merely non-null.
    EXPECT_EQ(qobject_cast<GUIUtil::ThemedLabel*>(&label), &label);
    for (const QMetaObject* activity : {&CreateWalletActivity::staticMetaObject, &OpenWalletActivity::staticMetaObject, &LoadWalletsActivity::staticMetaObject,
                                        &RestoreWalletActivity::staticMetaObject, &MigrateWalletActivity::staticMetaObject}) {
        // inherits() walks up through any number of base classes. Unlike the exact base name in
        // the catalogue, this would still hold if another class were put between an activity and
        // WalletControllerActivity.
        EXPECT_TRUE(activity->inherits(&WalletControllerActivity::staticMetaObject)) << activity->className();
    }
}

// Guards calls that name their target in a string. The compiler does not check such a call, so a
// renamed member or a changed parameter would show itself only at run time, when the invocation
// finds no match. Each case is checked twice: the member must exist with these types, and each
// type must be known to the meta type system.
TEST(MetaObjects, MembersInvokedByNameAndTheirArgumentTypes)
{
    // Has to come before the loop, since the lookups by type name at its end depend on the
    // registrations made here.
    RegisterGuiMetaTypes();
    const struct {
        const QMetaObject* mo;
        // The bare name, without parentheses or types. It may be a signal as well as a slot:
        // unload, showProgress and canGetAddressesChanged are signals of WalletModel.
        const char* member;
        // One name per argument, in order, spelled as the caller would write the type and not
        // necessarily in Qt's normalized form. An empty list means a call without arguments.
        std::vector<const char*> types;
    } cases[] = {
        {&VorlentGUI::staticMetaObject, "message", {"QString", "QString", "unsigned int", "bool*", "QString"}},
        {&VorlentApplication::staticMetaObject, "handleNonFatalException", {"QString"}},
        {&VorlentApplication::staticMetaObject, "handleRunawayException", {"QString"}},
        {&SplashScreen::staticMetaObject, "showMessage", {"QString", "int", "QColor"}},
        {&WalletModel::staticMetaObject, "startPollBalance", {}},
        {&WalletModel::staticMetaObject, "unload", {}},
        {&WalletModel::staticMetaObject, "updateStatus", {}},
        {&WalletModel::staticMetaObject, "updateAddressBook", {"QString", "QString", "bool", "wallet::AddressPurpose", "int"}},
        {&WalletModel::staticMetaObject, "updateTransaction", {}},
        {&WalletModel::staticMetaObject, "showProgress", {"QString", "int"}},
        {&WalletModel::staticMetaObject, "updateWatchOnlyFlag", {"bool"}},
        {&WalletModel::staticMetaObject, "canGetAddressesChanged", {}},
        {&TransactionTableModel::staticMetaObject, "updateTransaction", {"QString", "int", "bool"}},
        {&TransactionTableModel::staticMetaObject, "setProcessingQueuedTransactions", {"bool"}},
    };
    for (const auto& c : cases) {
        // Built as the invocation builds it from the type names of its arguments.
        QByteArray signature = QByteArray(c.member) + "(";
        // The comma goes before each type except the first. For updateTransaction of the
        // transaction table the loop gives "updateTransaction(QString,int,bool", closed by the
        // next statement; with no types at all the result is simply "startPollBalance()".
        for (size_t i = 0; i < c.types.size(); ++i) signature += QByteArray(i ? "," : "") + c.types[i];
        signature += ")";
        // Meta objects store normalized signatures, so the text must be normalized before it is
        // looked up. This turns "message(QString,QString,unsigned int,bool*,QString)" into
        // "message(QString,QString,uint,bool*,QString)", which is the form listed for VorlentGUI
        // in the catalogue.
        const QByteArray normal = QMetaObject::normalizedSignature(signature.constData());
        // indexOfMethod() covers signals, slots and inherited members, and returns -1 when nothing
        // matches. Zero is a valid index, hence the comparison with 0 and not a test for truth.
        EXPECT_GE(c.mo->indexOfMethod(normal.constData()), 0) << c.mo->className() << "::" << normal.constData();
        // A queued call copies its arguments: each type is known by that name.
        for (const char* type : c.types) EXPECT_NE(QMetaType::type(type), QMetaType::UnknownType) << type;
    }
}

// Checks that each name leads to the right type, that the two names of the display unit share one
// id, and that a unit survives a trip through QDataStream. An id is an ordinary number handed out
// by Qt, so a name registered for the wrong type would still resolve; the id and size comparisons
// are there to notice that.
TEST(MetaObjects, RegisteredTypeNames)
{
    RegisterGuiMetaTypes();
    // Types Qt knows by declaration are compared by id, the others by their size.
    const struct {
        // Looked up exactly as spelled, so an alias needs a registration of its own. CAmount and
        // size_t are expected to resolve to the ids of Qt's built-in 64-bit integers.
        const char* name;
        // Zero can serve as the marker because it is the value of QMetaType::UnknownType and never
        // the id of a real type. qMetaTypeId<T>() compiles only for types that have been declared
        // to Qt, which is why the other rows cannot give an id.
        int id; // 0: not declared to Qt
        // Compared for each row, also when the id is known. The size_t row asks for both the id of
        // ULongLong and the size of size_t, so it can hold only where size_t is eight bytes wide.
        size_t size;
    } cases[] = {
        {"bool*", 0, sizeof(bool*)},
        {"SynchronizationState", 0, sizeof(SynchronizationState)},
        {"SyncType", 0, sizeof(SyncType)},
        {"WalletModel*", qMetaTypeId<WalletModel*>(), sizeof(WalletModel*)},
        {"wallet::AddressPurpose", qMetaTypeId<wallet::AddressPurpose>(), sizeof(wallet::AddressPurpose)},
        {"CAmount", QMetaType::LongLong, sizeof(CAmount)},
        {"size_t", QMetaType::ULongLong, sizeof(size_t)},
        {"std::function<void()>", 0, sizeof(std::function<void()>)},
        {"QMessageBox::Icon", qMetaTypeId<QMessageBox::Icon>(), sizeof(QMessageBox::Icon)},
        {"interfaces::BlockAndHeaderTipInfo", 0, sizeof(interfaces::BlockAndHeaderTipInfo)},
        {"VorlentUnits::Unit", qMetaTypeId<VorlentUnits::Unit>(), sizeof(VorlentUnits::Unit)},
        {"VorlentUnit", qMetaTypeId<VorlentUnits::Unit>(), sizeof(VorlentUnits::Unit)},
    };
    for (const auto& c : cases) {
        const int id = QMetaType::type(c.name);
        // An ASSERT, because the id and size checks below mean nothing for an unknown type. It
        // ends the whole test, so later rows are not examined after a failure.
        ASSERT_NE(id, int(QMetaType::UnknownType)) << c.name;
        if (c.id) EXPECT_EQ(id, c.id) << c.name;
        // sizeOf() returns an int; the cast avoids comparing signed with unsigned.
        EXPECT_EQ(size_t(QMetaType::sizeOf(id)), c.size) << c.name;
    }
    // One id for both names means that a value stored under one is accepted where the other is
    // asked for, and that stream operators registered for the type serve both.
    EXPECT_EQ(QMetaType::type("VorlentUnit"), QMetaType::type("VorlentUnits::Unit"));
    // The display unit streams as one signed byte of its number, and back.
    for (const auto unit : {VorlentUnits::Unit::VNT, VorlentUnits::Unit::mVNT, VorlentUnits::Unit::uVNT, VorlentUnits::Unit::KEL}) {
        QByteArray bytes;
        {
            // The block ends the writing stream before the bytes are inspected and read back.
            QDataStream out(&bytes, QIODevice::WriteOnly);
            // save() works on an untyped pointer and relies on the id to find the stream
            // operators. It returns false when none are registered for the type, so this also
            // checks that registration.
            ASSERT_TRUE(QMetaType::save(out, QMetaType::type("VorlentUnit"), &unit));
        }
        // QByteArray(1, c) is an array of length one, so this fixes both the width and the value.
        // KEL has the number 3 and must give a single byte of value 3, where an enumeration
        // streamed as a 32-bit integer would take four.
        EXPECT_EQ(bytes, QByteArray(1, char(static_cast<int>(unit))));
        QDataStream in(bytes);
        // Starts as VNT, so for the other three units the equality below can come only from what
        // load() wrote.
        VorlentUnits::Unit back{VorlentUnits::Unit::VNT};
        ASSERT_TRUE(QMetaType::load(in, QMetaType::type("VorlentUnit"), &back));
        EXPECT_EQ(back, unit);
    }
}

//! Qt's warnings while a form is set up, kept by a message handler of the test.
QMutex g_catalogue_warnings_mutex;
// Global because a Qt message handler is a plain function pointer and cannot capture a local list.
// Use it only while holding g_catalogue_warnings_mutex.
QStringList g_catalogue_warnings;

// Installed for the duration of one constructor call in FormsConnectTheirSlotsByName. It replaces
// the previous handler and does not call it, so messages are kept, not printed, during that time.
// Severity and source position are dropped; the reader picks out what it needs from the text.
void CatalogueMessages(QtMsgType, const QMessageLogContext&, const QString& msg)
{
    // Qt calls the handler on whichever thread logs the message, and a form may have threads of
    // its own, so the list cannot be appended to without the lock.
    QMutexLocker lock(&g_catalogue_warnings_mutex);
    g_catalogue_warnings.append(msg);
}

// Builds each form and checks the automatic connections made by QMetaObject::connectSlotsByName,
// which ties a slot named on_child_signal to the child with that object name. When it finds no
// match it merely logs a warning, and the button then does nothing. The test therefore looks for
// that warning, and for the listed forms also checks child, signal and slot one by one. Forms
// without a row in the table are still covered by the warning check.
TEST(MetaObjects, FormsConnectTheirSlotsByName)
{
    // The style, the wallet model and the coin control object are handed to the forms by pointer
    // or reference, so they are declared outside the loop and outlive each form built in it.
    std::unique_ptr<PlatformStyle> style(PlatformStyle::instantiate("other"));
    qt_test::WalletFixture wallets;
    // Declared after the fixture it comes from, so it is destroyed before it.
    std::unique_ptr<WalletModel> wallet_model{wallets.Model(wallets.loader.AddLoaded("w"))};
    wallet::CCoinControl coin_control;
    // Factories and not finished widgets, because the connections are made inside the constructors
    // and each one has to run while the message handler is in place. The lambdas capture by
    // reference, so they may be called only while the locals above exist. Each form is created
    // without a parent widget, which leaves the caller as its owner.
    const std::vector<std::function<QWidget*()>> forms{
        [&]() -> QWidget* { return new Intro(nullptr, 1, 1, IntroOptions{}); },
        [&]() -> QWidget* { return new ModalOverlay(true, nullptr); },
        [&]() -> QWidget* { return new OptionsDialog(nullptr, true); },
        [&]() -> QWidget* { return new RPCConsole(wallets.node, style.get(), GuiOptions{}, nullptr); },
        [&]() -> QWidget* { return new HelpMessageDialog(nullptr, true); },
        [&]() -> QWidget* { return new OpenURIDialog(style.get(), nullptr); },
        [&]() -> QWidget* { return new CreateWalletDialog(nullptr); },
        [&]() -> QWidget* { return new AskPassphraseDialog(AskPassphraseDialog::Encrypt, nullptr); },
        [&]() -> QWidget* { return new OverviewPage(style.get(), nullptr); },
        [&]() -> QWidget* { return new PSVTOperationsDialog(nullptr, nullptr, nullptr); },
        [&]() -> QWidget* { return new EditAddressDialog(EditAddressDialog::AddSendingAddress, nullptr); },
        [&]() -> QWidget* { return new AddressBookPage(style.get(), AddressBookPage::ManageAddresses, AddressBookPage::SendingList, nullptr); },
        [&]() -> QWidget* { return new SendCoinsEntry(style.get(), nullptr); },
        [&]() -> QWidget* { return new CoinControlDialog(coin_control, wallet_model.get(), style.get(), nullptr); },
        [&]() -> QWidget* { return new SendCoinsDialog(style.get(), nullptr); },
        [&]() -> QWidget* { return new TransactionDescDialog(QModelIndex(), nullptr); },
        [&]() -> QWidget* { return new ReceiveRequestDialog(nullptr); },
        [&]() -> QWidget* { return new ReceiveCoinsDialog(style.get(), nullptr); },
        [&]() -> QWidget* { return new SignVerifyMessageDialog(style.get(), nullptr); },
    };
    // Each slot named for a child's signal, and the child of that name with that signal.
    const struct {
        // Matched against the class name of the finished form. A form may have several rows, one
        // for each signal.
        const char* form;
        // Object names of child widgets, which form the middle part of the slot name. A renamed
        // child breaks the connection even though the code still compiles.
        std::vector<const char*> children;
        // The normalized signature, with the parameter types. It serves both to find the signal on
        // the child and to build the name of the slot.
        const char* signal;
    } by_name[] = {
        {"Intro", {"dataDirectory"}, "textChanged(QString)"},
        {"Intro", {"ellipsisButton", "dataDirDefault", "dataDirCustom"}, "clicked()"},
        {"OptionsDialog", {"resetButton", "openVorlentConfButton", "okButton", "cancelButton"}, "clicked()"},
        {"OptionsDialog", {"showTrayIcon"}, "stateChanged(int)"},
        {"RPCConsole", {"lineEdit"}, "returnPressed()"},
        {"RPCConsole", {"tabWidget"}, "currentChanged(int)"},
        {"RPCConsole", {"openDebugLogfileButton"}, "clicked()"},
        {"RPCConsole", {"sldGraphRange"}, "valueChanged(int)"},
        {"HelpMessageDialog", {"okButton"}, "accepted()"},
        {"AddressBookPage", {"deleteAddress", "newAddress", "copyAddress", "exportButton"}, "clicked()"},
        {"SignVerifyMessageDialog", {"addressBookButton_SM", "pasteButton_SM", "signMessageButton_SM", "copySignatureButton_SM", "clearButton_SM",
                                     "addressBookButton_VM", "verifyMessageButton_VM", "clearButton_VM"}, "clicked()"},
        {"ReceiveCoinsDialog", {"receiveButton", "showRequestButton", "removeRequestButton"}, "clicked()"},
        {"ReceiveCoinsDialog", {"recentRequestsView"}, "doubleClicked(QModelIndex)"},
        {"ReceiveRequestDialog", {"btnCopyURI", "btnCopyAddress"}, "clicked()"},
        {"SendCoinsEntry", {"payTo"}, "textChanged(QString)"},
        {"SendCoinsEntry", {"addressBookButton", "pasteButton"}, "clicked()"},
        {"SendCoinsDialog", {"buttonChooseFee", "buttonMinimizeFee"}, "clicked()"},
    };
    for (const auto& make : forms) {
        {
            // The lock is confined to this block. The handler takes the same mutex, which is not
            // recursive, so holding it while the form is being built would deadlock on the first
            // message.
            QMutexLocker lock(&g_catalogue_warnings_mutex);
            g_catalogue_warnings.clear();
        }
        // The handler is global to the process and installing one returns the one before. That has
        // to be kept and put back right after construction, so that messages from the checks and
        // from other tests go where they normally go.
        const QtMessageHandler previous = qInstallMessageHandler(CatalogueMessages);
        std::unique_ptr<QWidget> form(make());
        qInstallMessageHandler(previous);
        // The pointer has type QWidget, but metaObject() is virtual, so this is the name of the
        // concrete form, such as "Intro".
        const QString name = form->metaObject()->className();
        {
            // The lock is still needed after the old handler is back, as another thread may have
            // entered CatalogueMessages just before the switch.
            QMutexLocker lock(&g_catalogue_warnings_mutex);
            for (const QString& warning : g_catalogue_warnings) {
                // Other messages collected during construction are ignored; only those that
                // mention connectSlotsByName count as failures.
                EXPECT_FALSE(warning.contains("connectSlotsByName")) << name.toStdString() << ": " << warning.toStdString();
            }
        }
        for (const auto& row : by_name) {
            // QString compares the characters here, not the pointer, so equal text in a different
            // literal matches.
            if (name != row.form) continue;
            const QByteArray signal = row.signal;
            // Splits the signal at its parenthesis. In "textChanged(QString)" it is at index 11,
            // so mid(11) gives "(QString)", and left(11) further down gives "textChanged".
            const QByteArray args = signal.mid(signal.indexOf('('));
            for (const char* child_name : row.children) {
                // Searches all levels below the form, since children usually sit inside layouts,
                // tabs or group boxes. The type is plain QObject because the names belong to
                // different kinds of widgets.
                QObject* child = form->findChild<QObject*>(child_name);
                // Must stop the test here, as the pointer is used in the next statement.
                ASSERT_TRUE(child) << row.form << " has no " << child_name;
                // Inherited signals are found as well, which matters for push buttons, whose
                // clicked() is declared in QAbstractButton.
                EXPECT_GE(child->metaObject()->indexOfSignal(signal.constData()), 0) << child_name << "." << row.signal;
                // Rebuilds the name that the automatic connection looks for. The child
                // dataDirectory and the signal textChanged(QString) give
                // "on_dataDirectory_textChanged(QString)", the slot that the catalogue lists for
                // Intro.
                const QByteArray slot = "on_" + QByteArray(child_name) + "_" + signal.left(signal.indexOf('(')) + args;
                // Catches a case that causes no warning: if the slot was removed or no longer
                // follows the naming pattern, nothing is left for connectSlotsByName to complain
                // about.
                EXPECT_GE(form->metaObject()->indexOfSlot(slot.constData()), 0) << row.form << "::" << slot.constData();
            }
        }
    }
}

// The user property is the one Qt picks by itself when it moves data between a widget and a model,
// for example in QDataWidgetMapper. Both input widgets must offer "value" in that role, and it has
// to work through the untyped property interface as well as by direct calls. The second half fixes
// the names and numbers of the display units.
TEST(MetaObjects, UserPropertiesAndTheUnitEnumeration)
{
    VorlentAmountField field;
    QValueComboBox box;
    // The 5 is the item's data and "a" only its visible text. The property below is written and
    // read with the data.
    box.addItem("a", 5);
    const QMetaProperty amount = field.metaObject()->userProperty();
    EXPECT_STREQ(amount.name(), "value");
    // The name of the property's type, which decides how a variant is converted on writing.
    // Amounts are 64-bit integers here, in line with RegisteredTypeNames, where CAmount resolves
    // to LongLong.
    EXPECT_STREQ(amount.typeName(), "qlonglong");
    // write() goes through the setter by way of the meta object and returns false if the property
    // cannot be written or the variant cannot be converted. The value is then read twice, once
    // with the class's own accessor and once through the property, so both must agree on
    // 250000000.
    ASSERT_TRUE(amount.write(&field, QVariant(qlonglong(250000000))));
    EXPECT_EQ(field.value(), 250000000);
    EXPECT_EQ(amount.read(&field).toLongLong(), 250000000);
    const QMetaProperty value = box.metaObject()->userProperty();
    EXPECT_STREQ(value.name(), "value");
    // With QVariant as the declared type, the combo box can hold data of any kind, and the variant
    // is passed on without conversion to a fixed type.
    EXPECT_STREQ(value.typeName(), "QVariant");
    EXPECT_TRUE(value.write(&box, QVariant(5)));
    EXPECT_EQ(value.read(&box), QVariant(5));

    const QMetaObject& units = VorlentUnits::staticMetaObject;
    // The enumeration is looked up by its short name, without the class in front. An unknown name
    // gives index -1 and an invalid QMetaEnum, which the next check stops at before any key is
    // read.
    const QMetaEnum unit = units.enumerator(units.indexOfEnumerator("Unit"));
    ASSERT_TRUE(unit.isValid());
    // Holds for an enum class, whose keys must be written with the enumeration's name in front.
    EXPECT_TRUE(unit.isScoped());
    // Name and number are checked in both directions. This number is also the byte that
    // RegisteredTypeNames expects in the stream, so renumbering the units would change the meaning
    // of bytes written earlier.
    EXPECT_STREQ(unit.valueToKey(3), "KEL");
    EXPECT_EQ(unit.keyToValue("KEL"), 3);
    // Together with VNT at 0 and KEL at 3, a count of four leaves room for just two more keys, the
    // mVNT and uVNT used in the stream test. Adding a unit means changing this number and
    // extending the list there.
    EXPECT_EQ(unit.keyCount(), 4);
    EXPECT_STREQ(unit.valueToKey(0), "VNT");
}
} // namespace
