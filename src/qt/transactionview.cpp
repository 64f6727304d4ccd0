#include <qt/transactionview.h>

#include <qt/addresstablemodel.h>
#include <qt/csvmodelwriter.h>
#include <qt/editaddressdialog.h>
#include <qt/guiutil.h>
#include <qt/optionsmodel.h>
#include <qt/platformstyle.h>
#include <qt/transactiondescdialog.h>
#include <qt/transactionfilterproxy.h>
#include <qt/transactionrecord.h>
#include <qt/transactiontablemodel.h>
#include <qt/vorlentunits.h>
#include <qt/walletmodel.h>

#include <interfaces/wallet.h>

#include <QApplication>
#include <QComboBox>
#include <QDateTime>
#include <QDateTimeEdit>
#include <QDesktopServices>
#include <QDoubleValidator>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QScrollBar>
#include <QSettings>
#include <QStyle>
#include <QTableView>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <optional>

namespace {
//! An error the user must acknowledge: error icon, OK button, modal.
constexpr unsigned int VIEW_MSG_ERROR{0x10000402};
constexpr int VIEW_TYPING_DELAY_MS{200};
} // namespace

TransactionView::TransactionView(const PlatformStyle* _platformStyle, QWidget* parent)
    : QWidget(parent), platformStyle(_platformStyle)
{
    setContentsMargins(0, 0, 0, 0);

    QHBoxLayout* hlayout = new QHBoxLayout();
    hlayout->setContentsMargins(0, 0, 0, 0);
    const bool extra = platformStyle && platformStyle->getExtraSpacing();
    if (extra) {
        hlayout->setSpacing(5);
        hlayout->addSpacing(26);
    } else {
        hlayout->setSpacing(0);
        hlayout->addSpacing(23);
    }
    auto icon = [this](const char* path) { return platformStyle ? platformStyle->SingleColorIcon(path) : QIcon(path); };

    watchOnlyWidget = new QComboBox(this);
    watchOnlyWidget->setFixedWidth(24);
    watchOnlyWidget->addItem("", TransactionFilterProxy::ShowAll);
    watchOnlyWidget->addItem(icon(":/icons/eye_plus"), "", TransactionFilterProxy::OnlyWatchOnly);
    watchOnlyWidget->addItem(icon(":/icons/eye_minus"), "", TransactionFilterProxy::HideWatchOnly);
    hlayout->addWidget(watchOnlyWidget);

    dateWidget = new QComboBox(this);
    dateWidget->setFixedWidth(extra ? 121 : 120);
    dateWidget->addItem(tr("All"), AllDates);
    dateWidget->addItem(tr("Today"), Today);
    dateWidget->addItem(tr("This week"), ThisWeek);
    dateWidget->addItem(tr("This month"), ThisMonth);
    dateWidget->addItem(tr("Last month"), LastMonth);
    dateWidget->addItem(tr("This year"), ThisYear);
    dateWidget->addItem(tr("Range…"), CustomRange);
    hlayout->addWidget(dateWidget);

    typeWidget = new QComboBox(this);
    typeWidget->setFixedWidth(extra ? 121 : 120);
    typeWidget->addItem(tr("All"), TransactionFilterProxy::AllTypes);
    typeWidget->addItem(tr("Received with"), TransactionFilterProxy::typeBit(TransactionRecord::ReceivedWithAddress) |
                                                 TransactionFilterProxy::typeBit(TransactionRecord::ReceivedFromOther));
    typeWidget->addItem(tr("Sent to"), TransactionFilterProxy::typeBit(TransactionRecord::SentToAddress) |
                                           TransactionFilterProxy::typeBit(TransactionRecord::SentToOther));
    typeWidget->addItem(tr("Mined"), TransactionFilterProxy::typeBit(TransactionRecord::Mined));
    typeWidget->addItem(tr("Other"), TransactionFilterProxy::typeBit(TransactionRecord::Other));
    hlayout->addWidget(typeWidget);

    search_widget = new QLineEdit(this);
    search_widget->setObjectName("searchEdit");
    search_widget->setPlaceholderText(tr("Enter address, transaction id, or label to search"));
    hlayout->addWidget(search_widget);

    amountWidget = new QLineEdit(this);
    amountWidget->setObjectName("minAmountEdit");
    amountWidget->setPlaceholderText(tr("Min amount"));
    amountWidget->setFixedWidth(extra ? 97 : 100);
    QDoubleValidator* amountValidator = new QDoubleValidator(0, 1e20, 8, this);
    QLocale amountLocale(QLocale::c());
    amountLocale.setNumberOptions(QLocale::RejectGroupSeparator);
    amountValidator->setLocale(amountLocale);
    amountWidget->setValidator(amountValidator);
    hlayout->addWidget(amountWidget);

    // The text filters apply once typing pauses, not on every keystroke.
    QTimer* amount_typing_delay = new QTimer(this);
    amount_typing_delay->setObjectName("amountTypingTimer");
    amount_typing_delay->setSingleShot(true);
    amount_typing_delay->setInterval(VIEW_TYPING_DELAY_MS);

    QTimer* prefix_typing_delay = new QTimer(this);
    prefix_typing_delay->setObjectName("searchTypingTimer");
    prefix_typing_delay->setSingleShot(true);
    prefix_typing_delay->setInterval(VIEW_TYPING_DELAY_MS);

    QVBoxLayout* vlayout = new QVBoxLayout(this);
    vlayout->setContentsMargins(0, 0, 0, 0);
    vlayout->setSpacing(0);

    transactionView = new QTableView(this);
    transactionView->setObjectName("transactionView");
    vlayout->addLayout(hlayout);
    vlayout->addWidget(createDateRangeWidget());
    vlayout->addWidget(transactionView);
    vlayout->setSpacing(0);
    const int width = transactionView->verticalScrollBar()->sizeHint().width();
    hlayout->addSpacing(extra ? width + 2 : width);

    transactionView->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    transactionView->setTabKeyNavigation(false);
    transactionView->setContextMenuPolicy(Qt::CustomContextMenu);
    transactionView->installEventFilter(this);
    transactionView->setAlternatingRowColors(true);
    transactionView->setSelectionBehavior(QAbstractItemView::SelectRows);
    transactionView->setSelectionMode(QAbstractItemView::ExtendedSelection);
    transactionView->setSortingEnabled(true);
    transactionView->verticalHeader()->hide();

    contextMenu = new QMenu(this);
    contextMenu->setObjectName("contextMenu");
    copyAddressAction = contextMenu->addAction(tr("&Copy address"), this, &TransactionView::copyAddress);
    copyLabelAction = contextMenu->addAction(tr("Copy &label"), this, &TransactionView::copyLabel);
    contextMenu->addAction(tr("Copy &amount"), this, &TransactionView::copyAmount);
    contextMenu->addAction(tr("Copy transaction &ID"), this, &TransactionView::copyTxID);
    contextMenu->addAction(tr("Copy &raw transaction"), this, &TransactionView::copyTxHex);
    contextMenu->addAction(tr("Copy full transaction &details"), this, &TransactionView::copyTxPlainText);
    contextMenu->addAction(tr("&Show transaction details"), this, &TransactionView::showDetails);
    contextMenu->addSeparator();
    bumpFeeAction = contextMenu->addAction(tr("Increase transaction &fee"));
    GUIUtil::ExceptionSafeConnect(bumpFeeAction, &QAction::triggered, this, &TransactionView::bumpFee);
    bumpFeeAction->setObjectName("bumpFeeAction");
    abandonAction = contextMenu->addAction(tr("A&bandon transaction"), this, &TransactionView::abandonTx);
    contextMenu->addAction(tr("&Edit address label"), this, &TransactionView::editLabel);

    connect(dateWidget, qOverload<int>(&QComboBox::activated), this, &TransactionView::chooseDate);
    connect(typeWidget, qOverload<int>(&QComboBox::activated), this, &TransactionView::chooseType);
    connect(watchOnlyWidget, qOverload<int>(&QComboBox::activated), this, &TransactionView::chooseWatchonly);
    connect(amountWidget, &QLineEdit::textChanged, amount_typing_delay, qOverload<>(&QTimer::start));
    connect(amount_typing_delay, &QTimer::timeout, this, &TransactionView::changedAmount);
    connect(search_widget, &QLineEdit::textChanged, prefix_typing_delay, qOverload<>(&QTimer::start));
    connect(prefix_typing_delay, &QTimer::timeout, this, &TransactionView::changedSearch);

    connect(transactionView, &QTableView::doubleClicked, this, &TransactionView::doubleClicked);
    connect(transactionView, &QTableView::customContextMenuRequested, this, &TransactionView::contextualMenu);
    connect(this, &TransactionView::doubleClicked, this, &TransactionView::showDetails);
    // Selects the replacement's rows once a fee bump made it.
    connect(this, &TransactionView::bumpedFee, this, qOverload<const uint256&>(&TransactionView::focusTransaction), Qt::DirectConnection);
}

TransactionView::~TransactionView()
{
    QSettings settings;
    settings.setValue("TransactionViewHeaderState", transactionView->horizontalHeader()->saveState());
}

void TransactionView::setModel(WalletModel* _model)
{
    model = _model;
    if (!_model) return;

    transactionProxyModel = new TransactionFilterProxy(this);
    transactionProxyModel->setSourceModel(_model->getTransactionTableModel());
    transactionProxyModel->setDynamicSortFilter(true);
    transactionProxyModel->setSortCaseSensitivity(Qt::CaseInsensitive);
    transactionProxyModel->setFilterCaseSensitivity(Qt::CaseInsensitive);
    transactionProxyModel->setSortRole(Qt::EditRole);
    transactionView->setModel(transactionProxyModel);
    transactionView->sortByColumn(TransactionTableModel::DateColumn, Qt::DescendingOrder);
    // A header without sections keeps neither widths nor a restored state: both wait for the
    // model's columns.
    QSettings settings;
    if (!transactionView->horizontalHeader()->restoreState(settings.value("TransactionViewHeaderState").toByteArray())) {
        // The minimum first: the style's own would widen the two narrow columns.
        transactionView->horizontalHeader()->setMinimumSectionSize(MINIMUM_COLUMN_WIDTH);
        transactionView->setColumnWidth(TransactionTableModel::StatusColumn, STATUS_COLUMN_WIDTH);
        transactionView->setColumnWidth(TransactionTableModel::WatchOnlyColumn, WATCHONLY_COLUMN_WIDTH);
        // The widths suit a small font; in a larger one the date, the type and an unlabelled
        // row's address would be cut off, and "Received with" read as "Received from".
        const QFontMetrics metrics{transactionView->font()};
        const int padding{2 * metrics.averageCharWidth()};
        const auto fitting = [&](int width, const QStringList& texts, int extra = 0) {
            for (const QString& text : texts) width = std::max(width, GUIUtil::TextWidth(metrics, text) + padding + extra);
            return width;
        };
        const auto type_text = [](const char* text) { return QCoreApplication::translate("TransactionTableModel", text); };
        transactionView->setColumnWidth(TransactionTableModel::DateColumn,
                                        fitting(DATE_COLUMN_WIDTH, {GUIUtil::dateTimeStr(QDateTime(QDate(2000, 12, 28), QTime(23, 58)))}));
        transactionView->setColumnWidth(TransactionTableModel::TypeColumn,
                                        fitting(TYPE_COLUMN_WIDTH, {type_text("Received with"), type_text("Received from"), type_text("Sent to"), type_text("Mined")}));
        // An unlabelled row shows its address in brackets beside the direction icon.
        const int address_width{fitting(0, {" ()"}, ADDRESS_SAMPLE_LENGTH * metrics.averageCharWidth() + transactionView->style()->pixelMetric(QStyle::PM_SmallIconSize) + padding)};
        // An average letter is an estimate: an address of wide letters among the rows there
        // already needs a few pixels more and gets them, up to a quarter more, so that a long
        // label does not take the page's width.
        const int rows_width{static_cast<QAbstractItemView*>(transactionView)->sizeHintForColumn(TransactionTableModel::AddressColumn)};
        transactionView->setColumnWidth(TransactionTableModel::AddressColumn, std::clamp(rows_width, address_width, address_width * 5 / 4));
        transactionView->setColumnWidth(TransactionTableModel::AmountColumn, AMOUNT_MINIMUM_COLUMN_WIDTH);
        transactionView->horizontalHeader()->setStretchLastSection(true);
    }

    if (_model->getOptionsModel()) {
        // Explorer actions: only entries that parse as URLs with a host; "%s" is the txid.
        const QStringList listUrls = GUIUtil::SplitSkippingEmpty(_model->getOptionsModel()->getThirdPartyTxUrls(), "|");
        bool actions_added = false;
        for (const QString& part : listUrls) {
            const QString url = part.trimmed();
            const QString host = QUrl(url, QUrl::StrictMode).host(QUrl::FullyDecoded);
            if (host.isEmpty()) continue;
            if (!actions_added) {
                contextMenu->addSeparator();
                actions_added = true;
            }
            QAction* thirdPartyTxUrlAction = contextMenu->addAction(tr("Show in %1").arg(host));
            connect(thirdPartyTxUrlAction, &QAction::triggered, thirdPartyTxUrlAction, [this, url] { openThirdPartyTxUrl(url); }, Qt::DirectConnection);
        }
    }

    updateWatchOnlyColumn(_model->wallet().haveWatchOnly());
    connect(_model, &WalletModel::notifyWatchonlyChanged, this, &TransactionView::updateWatchOnlyColumn);
}

void TransactionView::changeEvent(QEvent* e)
{
    if (e->type() == QEvent::PaletteChange && platformStyle) {
        watchOnlyWidget->setItemIcon(TransactionFilterProxy::OnlyWatchOnly, platformStyle->SingleColorIcon(":/icons/eye_plus"));
        watchOnlyWidget->setItemIcon(TransactionFilterProxy::HideWatchOnly, platformStyle->SingleColorIcon(":/icons/eye_minus"));
    }
    QWidget::changeEvent(e);
}

void TransactionView::chooseDate(int idx)
{
    if (!transactionProxyModel) return;
    const QDate current = QDate::currentDate();
    dateRangeWidget->setVisible(false);
    switch (dateWidget->itemData(idx).toInt()) {
    case AllDates:
        transactionProxyModel->setDateRange(std::nullopt, std::nullopt);
        break;
    case Today:
        transactionProxyModel->setDateRange(GUIUtil::StartOfDay(current), std::nullopt);
        break;
    case ThisWeek: {
        const QDate startOfWeek = current.addDays(-(current.dayOfWeek() - 1));
        transactionProxyModel->setDateRange(GUIUtil::StartOfDay(startOfWeek), std::nullopt);
        break;
    }
    case ThisMonth:
        transactionProxyModel->setDateRange(GUIUtil::StartOfDay(QDate(current.year(), current.month(), 1)), std::nullopt);
        break;
    case LastMonth:
        transactionProxyModel->setDateRange(GUIUtil::StartOfDay(QDate(current.year(), current.month(), 1).addMonths(-1)),
                                            GUIUtil::StartOfDay(QDate(current.year(), current.month(), 1)));
        break;
    case ThisYear:
        transactionProxyModel->setDateRange(GUIUtil::StartOfDay(QDate(current.year(), 1, 1)), std::nullopt);
        break;
    case CustomRange:
        dateRangeWidget->setVisible(true);
        dateRangeChanged();
        break;
    }
}

void TransactionView::chooseType(int idx)
{
    if (!transactionProxyModel) return;
    transactionProxyModel->setTypeFilter(typeWidget->itemData(idx).toUInt());
}

void TransactionView::chooseWatchonly(int idx)
{
    if (!transactionProxyModel) return;
    transactionProxyModel->setWatchOnlyFilter(static_cast<TransactionFilterProxy::WatchOnlyFilter>(watchOnlyWidget->itemData(idx).toInt()));
}

void TransactionView::changedSearch()
{
    if (!transactionProxyModel) return;
    transactionProxyModel->setSearchString(search_widget->text());
}

void TransactionView::changedAmount()
{
    if (!transactionProxyModel) return;
    CAmount amount_parsed = 0;
    const VorlentUnit unit = model->getOptionsModel() ? model->getOptionsModel()->getDisplayUnit() : VorlentUnits::Unit::VNT;
    if (VorlentUnits::parse(unit, amountWidget->text(), &amount_parsed)) {
        transactionProxyModel->setMinAmount(amount_parsed);
    } else {
        transactionProxyModel->setMinAmount(0);
    }
}

void TransactionView::exportClicked()
{
    if (!model || !model->getOptionsModel()) return;

    const QString filename = GUIUtil::getSaveFileName(this, tr("Export Transaction History"), QString(),
                                                      //: Expanded name of the CSV file format.
                                                      tr("Comma separated file") + QLatin1String(" (*.csv)"), nullptr);
    if (filename.isNull()) return;

    CSVModelWriter writer(filename);
    writer.setModel(transactionProxyModel);
    writer.addColumn(tr("Confirmed"), 0, TransactionTableModel::ConfirmedRole);
    if (model->wallet().haveWatchOnly()) writer.addColumn(tr("Watch-only"), TransactionTableModel::WatchOnlyColumn);
    writer.addColumn(tr("Date"), 0, TransactionTableModel::DateRole);
    writer.addColumn(tr("Type"), TransactionTableModel::TypeColumn, Qt::EditRole);
    writer.addColumn(tr("Label"), 0, TransactionTableModel::LabelRole);
    writer.addColumn(tr("Address"), 0, TransactionTableModel::AddressRole);
    writer.addColumn(VorlentUnits::getAmountColumnTitle(model->getOptionsModel()->getDisplayUnit()), 0, TransactionTableModel::AmountTextRole);
    writer.addColumn(tr("ID"), 0, TransactionTableModel::TxIdRole);

    if (!writer.write()) {
        Q_EMIT message(tr("Exporting Failed"), tr("There was an error trying to save the transaction history to %1.").arg(filename), VIEW_MSG_ERROR);
    } else {
        Q_EMIT message(tr("Exporting Successful"), tr("The transaction history was successfully saved to %1.").arg(filename), 0);
    }
}

void TransactionView::contextualMenu(const QPoint& point)
{
    const QModelIndex index = transactionView->indexAt(point);
    const QModelIndexList selection = transactionView->selectionModel() ? transactionView->selectionModel()->selectedRows(0) : QModelIndexList();
    if (selection.empty()) return;

    uint256 hash;
    hash.SetHexDeprecated(selection.at(0).data(TransactionTableModel::TxIdRole).toString().toStdString());
    abandonAction->setEnabled(model->wallet().transactionCanBeAbandoned(hash));
    bumpFeeAction->setEnabled(model->wallet().transactionCanBeBumped(hash));
    copyAddressAction->setEnabled(GUIUtil::hasEntryData(transactionView, 0, TransactionTableModel::AddressRole));
    copyLabelAction->setEnabled(GUIUtil::hasEntryData(transactionView, 0, TransactionTableModel::LabelRole));

    if (index.isValid()) GUIUtil::PopupMenu(contextMenu, transactionView->viewport()->mapToGlobal(point));
}

uint256 TransactionView::firstSelectedTxid() const
{
    uint256 txid;
    if (!transactionView || !transactionView->selectionModel()) return txid;
    const QModelIndexList selection = transactionView->selectionModel()->selectedRows(0);
    if (selection.isEmpty()) return txid;
    txid.SetHexDeprecated(selection.at(0).data(TransactionTableModel::TxIdRole).toString().toStdString());
    return txid;
}

void TransactionView::abandonTx()
{
    const uint256 txid = firstSelectedTxid();
    if (txid.IsNull()) return;
    // The rows change when the wallet reports the change.
    model->wallet().abandonTransaction(txid);
}

void TransactionView::bumpFee([[maybe_unused]] bool checked)
{
    if (!transactionView || !transactionView->selectionModel()) return;
    const QModelIndexList selection = transactionView->selectionModel()->selectedRows(0);
    if (selection.isEmpty()) return;
    const QString hashQStr = selection.at(0).data(TransactionTableModel::TxIdRole).toString();
    uint256 hash;
    hash.SetHexDeprecated(hashQStr.toStdString());

    // The wallet model asks the user and reports a refusal itself.
    uint256 newHash;
    if (!model->bumpFee(hash, newHash)) return;
    transactionView->selectionModel()->clearSelection();
    model->getTransactionTableModel()->updateTransaction(hashQStr, CT_UPDATED, true);
    // The replacement's notification is already posted: let it make its rows first.
    qApp->processEvents();
    Q_EMIT bumpedFee(newHash);
}

void TransactionView::copyAddress()
{
    GUIUtil::copyEntryData(transactionView, 0, TransactionTableModel::AddressRole);
}

void TransactionView::copyLabel()
{
    GUIUtil::copyEntryData(transactionView, 0, TransactionTableModel::LabelRole);
}

void TransactionView::copyAmount()
{
    GUIUtil::copyEntryData(transactionView, 0, TransactionTableModel::AmountTextRole);
}

void TransactionView::copyTxID()
{
    GUIUtil::copyEntryData(transactionView, 0, TransactionTableModel::TxIdRole);
}

void TransactionView::copyTxHex()
{
    GUIUtil::copyEntryData(transactionView, 0, TransactionTableModel::RawTxHexRole);
}

void TransactionView::copyTxPlainText()
{
    GUIUtil::copyEntryData(transactionView, 0, TransactionTableModel::SummaryTextRole);
}

void TransactionView::editLabel()
{
    if (!transactionView->selectionModel() || !model) return;
    const QModelIndexList selection = transactionView->selectionModel()->selectedRows();
    if (selection.isEmpty()) return;
    AddressTableModel* addressBook = model->getAddressTableModel();
    if (!addressBook) return;
    const QString address = selection.at(0).data(TransactionTableModel::AddressRole).toString();
    if (address.isEmpty()) return;

    // An address outside the address book is added as a sending entry; an entry's label is edited.
    const int idx = addressBook->lookupAddress(address);
    EditAddressDialog* dlg;
    if (idx != -1) {
        const QModelIndex modelIdx = addressBook->index(idx, 0, QModelIndex());
        const QString type = modelIdx.data(AddressTableModel::KindRole).toString();
        dlg = new EditAddressDialog(type == AddressTableModel::Receive ? EditAddressDialog::ChangeReceivingAddress : EditAddressDialog::ChangeSendingAddress, this);
        dlg->setModel(addressBook);
        dlg->loadRow(idx);
    } else {
        dlg = new EditAddressDialog(EditAddressDialog::AddSendingAddress, this);
        dlg->setModel(addressBook);
        dlg->setAddress(address);
    }
    GUIUtil::ShowModalDialogAsynchronously(dlg);
}

void TransactionView::showDetails()
{
    if (!transactionView->selectionModel()) return;
    const QModelIndexList selection = transactionView->selectionModel()->selectedRows();
    if (selection.isEmpty()) return;
    TransactionDescDialog* dlg = new TransactionDescDialog(selection.at(0));
    dlg->setAttribute(Qt::WA_DeleteOnClose);
    m_opened_dialogs.append(dlg);
    connect(dlg, &QObject::destroyed, dlg, [this, dlg] { m_opened_dialogs.removeOne(dlg); }, Qt::DirectConnection);
    dlg->show();
}

void TransactionView::openThirdPartyTxUrl(QString url)
{
    if (!transactionView || !transactionView->selectionModel()) return;
    const QModelIndexList selection = transactionView->selectionModel()->selectedRows(0);
    if (selection.isEmpty()) return;
    QDesktopServices::openUrl(QUrl::fromUserInput(url.replace("%s", selection.at(0).data(TransactionTableModel::TxIdRole).toString())));
}

QWidget* TransactionView::createDateRangeWidget()
{
    dateRangeWidget = new QFrame();
    dateRangeWidget->setFrameShape(QFrame::Panel);
    dateRangeWidget->setFrameShadow(QFrame::Raised);
    dateRangeWidget->setContentsMargins(1, 1, 1, 1);
    QHBoxLayout* layout = new QHBoxLayout(dateRangeWidget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addSpacing(23);
    layout->addWidget(new QLabel(tr("Range:")));

    dateFrom = new QDateTimeEdit(this);
    dateFrom->setDisplayFormat("dd/MM/yy");
    dateFrom->setCalendarPopup(true);
    dateFrom->setMinimumWidth(100);
    dateFrom->setDate(QDate::currentDate().addDays(-7));
    layout->addWidget(dateFrom);
    layout->addWidget(new QLabel(tr("to")));

    dateTo = new QDateTimeEdit(this);
    dateTo->setDisplayFormat("dd/MM/yy");
    dateTo->setCalendarPopup(true);
    dateTo->setMinimumWidth(100);
    dateTo->setDate(QDate::currentDate());
    layout->addWidget(dateTo);
    layout->addStretch();

    dateRangeWidget->setVisible(false);

    connect(dateFrom, &QDateTimeEdit::dateChanged, this, &TransactionView::dateRangeChanged);
    connect(dateTo, &QDateTimeEdit::dateChanged, this, &TransactionView::dateRangeChanged);
    return dateRangeWidget;
}

void TransactionView::dateRangeChanged()
{
    if (!transactionProxyModel) return;
    // The last day counts whole: up to the start of the next.
    transactionProxyModel->setDateRange(GUIUtil::StartOfDay(dateFrom->date()), GUIUtil::StartOfDay(dateTo->date()).addDays(1));
}

void TransactionView::focusTransaction(const QModelIndex& idx)
{
    if (!transactionProxyModel) return;
    const QModelIndex targetIdx = transactionProxyModel->mapFromSource(idx);
    transactionView->scrollTo(targetIdx);
    transactionView->setCurrentIndex(targetIdx);
    transactionView->setFocus(Qt::OtherFocusReason);
}

void TransactionView::focusTransaction(const uint256& txid)
{
    if (!transactionProxyModel) return;
    const QModelIndexList results = model->getTransactionTableModel()->match(model->getTransactionTableModel()->index(0, 0), TransactionTableModel::TxIdRole,
                                                                             QString::fromStdString(txid.ToString()), -1, Qt::MatchStartsWith | Qt::MatchWrap);
    transactionView->setFocus(Qt::OtherFocusReason);
    transactionView->selectionModel()->clearSelection();
    for (const QModelIndex& index : results) {
        const QModelIndex targetIndex = transactionProxyModel->mapFromSource(index);
        transactionView->selectionModel()->select(targetIndex, QItemSelectionModel::Rows | QItemSelectionModel::Select);
        transactionView->scrollTo(targetIndex);
        if (index == results[0]) transactionView->scrollTo(targetIndex); // twice for the first row
    }
}

bool TransactionView::eventFilter(QObject* obj, QEvent* event)
{
    if (event->type() == QEvent::KeyPress) {
        QKeyEvent* ke = static_cast<QKeyEvent*>(event);
        if (ke->key() == Qt::Key_C && ke->modifiers().testFlag(Qt::ControlModifier)) {
            GUIUtil::copyEntryData(transactionView, 0, TransactionTableModel::SummaryTextRole);
            return true;
        }
    }
    if (event->type() == QEvent::EnabledChange && !isEnabled()) closeOpenedDialogs();
    return QWidget::eventFilter(obj, event);
}

void TransactionView::closeOpenedDialogs()
{
    // Each closed dialog deletes itself later; the list forgets them now.
    const QList<TransactionDescDialog*> dialogs = m_opened_dialogs;
    for (TransactionDescDialog* dlg : dialogs) dlg->close();
    m_opened_dialogs.clear();
}

void TransactionView::updateWatchOnlyColumn(bool fHaveWatchOnly)
{
    watchOnlyWidget->setVisible(fHaveWatchOnly);
    transactionView->setColumnHidden(TransactionTableModel::WatchOnlyColumn, !fHaveWatchOnly);
}
