/*
 * Shows a wallet's transactions in a sortable table with filters above it, a context menu, a CSV
 * export and detail dialogs. Records flow from the wallet's table model through a filter proxy
 * into the table, while the filter widgets push their choices into that proxy, which decides what
 * is shown and exported. The constructor builds widgets, timers and connections without a model;
 * setModel then creates the proxy, and until that has happened the filter slots return at once.
 * Actions on a transaction start from the table's selection and read the row's data by role.
 * Column widths depend on the model's columns and the font, so they too are settled in setModel.
 */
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
#include <QCoreApplication>
#include <QDateTime>
#include <QDateTimeEdit>
#include <QDesktopServices>
#include <QDoubleValidator>
#include <QFrame>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QScrollBar>
#include <QSettings>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QTimer>
#include <QTextDocumentFragment>
#include <QToolTip>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <optional>

namespace {
//! An error the user must acknowledge: error icon, OK button, modal.
constexpr unsigned int VIEW_MSG_ERROR{0x10000402};
// Shared by the search and minimum amount timers, in milliseconds.
constexpr int VIEW_TYPING_DELAY_MS{200};

/** The label column's cells show their tool tip with the cell's whole text beside: an address
 *  elided in the middle is read there (a mined row's tool tip names no address). */
class WholeTextToolTipDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    // Builds the tip from two roles of the same cell: the model's tool tip, then the displayed
    // text if the tip does not contain it yet. Returning true tells the view that the event is
    // dealt with.
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option, const QModelIndex& index) override
    {
        if (!event || event->type() != QEvent::ToolTip || !index.isValid()) return QStyledItemDelegate::helpEvent(event, view, option, index);
        // The tip as it reads, a label in it as typed.
        const QString given{index.data(Qt::ToolTipRole).toString()};
        // Rich text is turned into plain text before the comparison below; otherwise markup or
        // escaped characters could hide a match, and the text would be appended a second time.
        QString tip{given.startsWith("<qt>") ? QTextDocumentFragment::fromHtml(given).toPlainText() : given};
        const QString shown{index.data(Qt::DisplayRole).toString().trimmed()};
        // With the tip "Confirmed" and the cell "Savings" the result is "Confirmed", a line break,
        // "Savings". An empty tip gets no leading line break, and an empty cell adds nothing.
        if (!shown.isEmpty() && !tip.contains(shown)) tip += (tip.isEmpty() ? "" : "\n") + shown;
        // Passing the cell's rectangle makes Qt hide the tip once the mouse leaves that cell.
        QToolTip::showText(event->globalPos(), GUIUtil::PlainToolTip(tip), view->viewport(), option.rect);
        return true;
    }

protected:
    // The table elides in the middle, as set in setupTable; this override changes that for
    // labelled rows alone, so it has to leave the option as it is for the others.
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override
    {
        QStyledItemDelegate::initStyleOption(option, index);
        // A label reads from its start; a bare address keeps both its ends.
        if (!index.data(TransactionTableModel::LabelRole).toString().isEmpty()) option->textElideMode = Qt::ElideRight;
    }
};
} // namespace

namespace Ui {
// Plain pointers to the view's widgets, not initialised until setupUi has run. The widgets belong
// to their Qt parents, so deleting this object frees none of them.
class TransactionView
{
public:
    QVBoxLayout* verticalLayout;
    QHBoxLayout* filterLayout;
    QComboBox* watchOnlyCombo;
    QComboBox* dateCombo;
    QComboBox* typeCombo;
    QLineEdit* searchEdit;
    QLineEdit* minAmountEdit;
    QFrame* dateRangeFrame;
    QHBoxLayout* rangeLayout;
    QLabel* rangeLabel;
    QDateTimeEdit* dateFromEdit;
    QLabel* rangeToLabel;
    QDateTimeEdit* dateToEdit;
    QTableView* transactionView;

    //! extra_spacing: the platform style's wider gaps between the filters.
    void setupUi(QWidget* view, bool extra_spacing)
    {
        view->setObjectName("TransactionView");
        view->setContentsMargins(0, 0, 0, 0);
        verticalLayout = new QVBoxLayout(view);
        verticalLayout->setObjectName("verticalLayout");
        verticalLayout->setContentsMargins(0, 0, 0, 0);
        verticalLayout->setSpacing(0);
        // These three calls fix the order from top to bottom, since each appends its part to
        // verticalLayout. The table has to exist before the scroll bar's width can be read, and
        // every widget before the tab order is chained.
        setupFilters(view, extra_spacing);
        setupRangeRow(view);
        setupTable(view);
        // The filters end where the table's scroll bar starts.
        const int width = transactionView->verticalScrollBar()->sizeHint().width();
        filterLayout->addSpacing(extra_spacing ? width + 2 : width);
        setupTabOrder();
        setupTexts();
    }

private:
    void setupFilters(QWidget* view, bool extra_spacing)
    {
        filterLayout = new QHBoxLayout();
        filterLayout->setObjectName("filterLayout");
        filterLayout->setContentsMargins(0, 0, 0, 0);
        filterLayout->setSpacing(extra_spacing ? 5 : 0);
        filterLayout->addSpacing(extra_spacing ? 26 : 23);

        watchOnlyCombo = new QComboBox(view);
        watchOnlyCombo->setObjectName("watchOnlyCombo");
        watchOnlyCombo->setFixedWidth(24);
        filterLayout->addWidget(watchOnlyCombo);
        dateCombo = new QComboBox(view);
        dateCombo->setObjectName("dateCombo");
        dateCombo->setFixedWidth(extra_spacing ? 121 : 120);
        filterLayout->addWidget(dateCombo);
        typeCombo = new QComboBox(view);
        typeCombo->setObjectName("typeCombo");
        typeCombo->setFixedWidth(extra_spacing ? 121 : 120);
        filterLayout->addWidget(typeCombo);
        searchEdit = new QLineEdit(view);
        searchEdit->setObjectName("searchEdit");
        filterLayout->addWidget(searchEdit);

        minAmountEdit = new QLineEdit(view);
        minAmountEdit->setObjectName("minAmountEdit");
        minAmountEdit->setFixedWidth(extra_spacing ? 97 : 100);
        // Allows up to eight decimals, so "0.12345678" can be typed and a ninth digit is refused.
        // Text that is still incomplete also passes while typing, which is why changedAmount has
        // to cope with input that does not parse.
        auto* validator = new QDoubleValidator(0, 1e20, 8, view);
        // The C locale makes the point the decimal sign whatever the user's language, and with
        // group separators rejected "1,000" cannot be entered and mistaken for another amount.
        QLocale amount_locale(QLocale::c());
        amount_locale.setNumberOptions(QLocale::RejectGroupSeparator);
        validator->setLocale(amount_locale);
        minAmountEdit->setValidator(validator);
        filterLayout->addWidget(minAmountEdit);
        verticalLayout->addLayout(filterLayout);
    }

    //! The custom date range, shown only for that choice of the date filter.
    void setupRangeRow(QWidget* view)
    {
        dateRangeFrame = new QFrame(view);
        dateRangeFrame->setObjectName("dateRangeFrame");
        dateRangeFrame->setFrameShape(QFrame::Panel);
        dateRangeFrame->setFrameShadow(QFrame::Raised);
        dateRangeFrame->setContentsMargins(1, 1, 1, 1);
        rangeLayout = new QHBoxLayout(dateRangeFrame);
        rangeLayout->setObjectName("rangeLayout");
        rangeLayout->setContentsMargins(0, 0, 0, 0);
        rangeLayout->addSpacing(23);
        rangeLabel = new QLabel(dateRangeFrame);
        rangeLabel->setObjectName("rangeLabel");
        rangeLayout->addWidget(rangeLabel);
        // dateEdit appends its field to the row by itself, so the order of calls here is the order
        // from left to right: first date, "to", last date. The preset range runs from seven days
        // ago to today.
        dateFromEdit = dateEdit("dateFromEdit", QDate::currentDate().addDays(-7));
        rangeToLabel = new QLabel(dateRangeFrame);
        rangeToLabel->setObjectName("rangeToLabel");
        rangeLayout->addWidget(rangeToLabel);
        dateToEdit = dateEdit("dateToEdit", QDate::currentDate());
        rangeLayout->addStretch();
        // Stays hidden until chooseDate meets CustomRange.
        dateRangeFrame->setVisible(false);
        verticalLayout->addWidget(dateRangeFrame);
    }

    // Needs dateRangeFrame and rangeLayout to exist already: the first becomes the field's parent,
    // the second receives it at its end.
    QDateTimeEdit* dateEdit(const char* name, QDate date)
    {
        auto* edit = new QDateTimeEdit(dateRangeFrame);
        edit->setObjectName(name);
        edit->setDisplayFormat("dd/MM/yy");
        edit->setCalendarPopup(true);
        edit->setMinimumWidth(100);
        edit->setDate(date);
        rangeLayout->addWidget(edit);
        return edit;
    }

    void setupTable(QWidget* view)
    {
        transactionView = new QTableView(view);
        transactionView->setObjectName("transactionView");
        transactionView->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        // Tab then leaves the table instead of moving from cell to cell, which lets the order from
        // setupTabOrder go on to the date fields.
        transactionView->setTabKeyNavigation(false);
        // With this policy the table emits customContextMenuRequested, the signal that
        // contextualMenu is connected to; under the default policy it would not be emitted.
        transactionView->setContextMenuPolicy(Qt::CustomContextMenu);
        transactionView->setAlternatingRowColors(true);
        transactionView->setSelectionBehavior(QAbstractItemView::SelectRows);
        // Several rows can be selected at a time, yet actions such as abandoning, fee bumping and
        // label editing take the first selected row.
        transactionView->setSelectionMode(QAbstractItemView::ExtendedSelection);
        transactionView->setSortingEnabled(true);
        transactionView->verticalHeader()->hide();
        // An address too long for its column keeps both its ends. Wrapped at its blanks, a text
        // would be elided line by line, its first line alone shown with a second ellipsis.
        transactionView->setTextElideMode(Qt::ElideMiddle);
        transactionView->setWordWrap(false);
        // A view does not take ownership of its delegates, so the table is given as parent to free
        // this one.
        transactionView->setItemDelegateForColumn(TransactionTableModel::AddressColumn, new WholeTextToolTipDelegate(transactionView));
        verticalLayout->addWidget(transactionView);
    }

    //! The filters, the table, then the range row's dates.
    void setupTabOrder()
    {
        QWidget* const order[]{watchOnlyCombo, dateCombo, typeCombo, searchEdit, minAmountEdit, transactionView, dateFromEdit, dateToEdit};
        for (size_t i = 1; i < std::size(order); ++i) QWidget::setTabOrder(order[i - 1], order[i]);
    }

    void setupTexts()
    {
        // This class is no QObject and has no tr of its own. The context has to be the name of the
        // outer view class, so that these texts are looked up together with that class's own.
        auto tr = [](const char* text) { return QCoreApplication::translate("TransactionView", text); };
        // updateWatchOnlyIcons uses the filter values OnlyWatchOnly and HideWatchOnly as item
        // positions, so the order of these three entries has to agree with those values.
        watchOnlyCombo->addItem("", TransactionFilterProxy::ShowAll);
        watchOnlyCombo->addItem(QIcon(":/icons/eye_plus"), "", TransactionFilterProxy::OnlyWatchOnly);
        watchOnlyCombo->addItem(QIcon(":/icons/eye_minus"), "", TransactionFilterProxy::HideWatchOnly);
        // The enum value travels as item data and chooseDate switches on it, so entries can be
        // reordered or translated freely. The leading :: is needed because the plain name means
        // the Ui class here.
        dateCombo->addItem(tr("All"), ::TransactionView::AllDates);
        dateCombo->addItem(tr("Today"), ::TransactionView::Today);
        dateCombo->addItem(tr("This week"), ::TransactionView::ThisWeek);
        dateCombo->addItem(tr("This month"), ::TransactionView::ThisMonth);
        dateCombo->addItem(tr("Last month"), ::TransactionView::LastMonth);
        dateCombo->addItem(tr("This year"), ::TransactionView::ThisYear);
        dateCombo->addItem(tr("Range…"), ::TransactionView::CustomRange);
        typeCombo->addItem(tr("All"), TransactionFilterProxy::AllTypes);
        // The item data is a bit mask that chooseType hands to the proxy. Joining two bits lets
        // one entry cover two record types; a record type without a bit in any entry but "All"
        // shows up under "All" alone.
        typeCombo->addItem(tr("Received with"), TransactionFilterProxy::typeBit(TransactionRecord::ReceivedWithAddress) |
                                                    TransactionFilterProxy::typeBit(TransactionRecord::ReceivedFromOther));
        typeCombo->addItem(tr("Sent to"), TransactionFilterProxy::typeBit(TransactionRecord::SentToAddress) |
                                              TransactionFilterProxy::typeBit(TransactionRecord::SentToOther));
        typeCombo->addItem(tr("Mined"), TransactionFilterProxy::typeBit(TransactionRecord::Mined));
        typeCombo->addItem(tr("Other"), TransactionFilterProxy::typeBit(TransactionRecord::Other));
        searchEdit->setPlaceholderText(tr("Enter address, transaction id, or label to search"));
        minAmountEdit->setPlaceholderText(tr("Min amount"));
        rangeLabel->setText(tr("Range:"));
        rangeToLabel->setText(tr("to"));
    }
};
} // namespace Ui

TransactionView::TransactionView(const PlatformStyle* _platformStyle, QWidget* parent)
    : QWidget(parent), ui(new Ui::TransactionView), platformStyle(_platformStyle)
{
    // The platform style may be null; the narrower spacing is used then, and updateWatchOnlyIcons
    // leaves the plain icons in place.
    ui->setupUi(this, platformStyle && platformStyle->getExtraSpacing());
    updateWatchOnlyIcons();
    // Lets eventFilter see the table's key presses before the table handles them, and its enabled
    // changes as well.
    ui->transactionView->installEventFilter(this);

    // The text filters apply once typing pauses, not on every keystroke.
    QTimer* amount_typing_delay = new QTimer(this);
    amount_typing_delay->setObjectName("amountTypingTimer");
    // Starting a running timer restarts it. Keystrokes at 0, 100 and 150 ms therefore lead to one
    // timeout, at about 350 ms, and the proxy filters once instead of three times.
    amount_typing_delay->setSingleShot(true);
    amount_typing_delay->setInterval(VIEW_TYPING_DELAY_MS);

    QTimer* prefix_typing_delay = new QTimer(this);
    prefix_typing_delay->setObjectName("searchTypingTimer");
    prefix_typing_delay->setSingleShot(true);
    prefix_typing_delay->setInterval(VIEW_TYPING_DELAY_MS);

    contextMenu = new QMenu(this);
    contextMenu->setObjectName("contextMenu");
    // This action and the label, fee and abandon actions are kept in members because
    // contextualMenu enables or disables them each time; the others need no such handle.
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

    // The activated signal comes from a user's choice, even of the entry already shown. Picking
    // "Today" again after midnight thus computes the new day, which a signal for changed indexes
    // would miss.
    connect(ui->dateCombo, qOverload<int>(&QComboBox::activated), this, &TransactionView::chooseDate);
    connect(ui->typeCombo, qOverload<int>(&QComboBox::activated), this, &TransactionView::chooseType);
    connect(ui->watchOnlyCombo, qOverload<int>(&QComboBox::activated), this, &TransactionView::chooseWatchonly);
    connect(ui->minAmountEdit, &QLineEdit::textChanged, amount_typing_delay, qOverload<>(&QTimer::start));
    connect(amount_typing_delay, &QTimer::timeout, this, &TransactionView::changedAmount);
    connect(ui->searchEdit, &QLineEdit::textChanged, prefix_typing_delay, qOverload<>(&QTimer::start));
    connect(prefix_typing_delay, &QTimer::timeout, this, &TransactionView::changedSearch);
    connect(ui->dateFromEdit, &QDateTimeEdit::dateChanged, this, &TransactionView::dateRangeChanged);
    connect(ui->dateToEdit, &QDateTimeEdit::dateChanged, this, &TransactionView::dateRangeChanged);

    connect(ui->transactionView, &QTableView::doubleClicked, this, &TransactionView::doubleClicked);
    connect(ui->transactionView, &QTableView::customContextMenuRequested, this, &TransactionView::contextualMenu);
    // The table's double click is first passed on as this view's own signal, and that signal opens
    // the details. Other objects can listen to the same signal, and emitting it has the same
    // effect as a click.
    connect(this, &TransactionView::doubleClicked, this, &TransactionView::showDetails);
    // Selects the replacement's rows once a fee bump made it.
    connect(this, &TransactionView::bumpedFee, this, qOverload<const uint256&>(&TransactionView::focusTransaction), Qt::DirectConnection);
}

// The child widgets are still alive here, as the QWidget base destroys them after this body, so
// the header can still be read. The settings key has to match the one setModel restores from.
TransactionView::~TransactionView()
{
    QSettings settings;
    settings.setValue("TransactionViewHeaderState", ui->transactionView->horizontalHeader()->saveState());
    delete ui;
}

// Each call with a model creates a proxy and adds connections and explorer entries to whatever is
// there already, so the code is laid out for one model per view.
void TransactionView::setModel(WalletModel* _model)
{
    model = _model;
    if (!_model) return;

    transactionProxyModel = new TransactionFilterProxy(this);
    transactionProxyModel->setSourceModel(_model->getTransactionTableModel());
    // Makes the proxy sort and filter again when source rows change, so a new or updated
    // transaction moves to its place without a call from here.
    transactionProxyModel->setDynamicSortFilter(true);
    transactionProxyModel->setSortCaseSensitivity(Qt::CaseInsensitive);
    transactionProxyModel->setFilterCaseSensitivity(Qt::CaseInsensitive);
    // Sorting compares the model's edit values instead of the displayed texts; compared as text,
    // "10.00" would come before "9.00".
    transactionProxyModel->setSortRole(Qt::EditRole);
    ui->transactionView->setModel(transactionProxyModel);
    // Newest first is the starting order. A header state restored below brings its own sort column
    // and direction and replaces it.
    ui->transactionView->sortByColumn(TransactionTableModel::DateColumn, Qt::DescendingOrder);
    // A header without sections keeps neither widths nor a restored state: both wait for the
    // model's columns.
    QHeaderView* header = ui->transactionView->horizontalHeader();
    QSettings settings;
    // With nothing saved yet the byte array is empty, restoreState returns false and the default
    // widths apply.
    if (!header->restoreState(settings.value("TransactionViewHeaderState").toByteArray())) {
        // The minimum first: the style's own would widen the two narrow columns.
        header->setMinimumSectionSize(MINIMUM_COLUMN_WIDTH);
        ui->transactionView->setColumnWidth(TransactionTableModel::StatusColumn, STATUS_COLUMN_WIDTH);
        ui->transactionView->setColumnWidth(TransactionTableModel::WatchOnlyColumn, WATCHONLY_COLUMN_WIDTH);
        ui->transactionView->setColumnWidth(TransactionTableModel::DateColumn, DATE_COLUMN_WIDTH);
        ui->transactionView->setColumnWidth(TransactionTableModel::TypeColumn, TYPE_COLUMN_WIDTH);
        ui->transactionView->setColumnWidth(TransactionTableModel::AmountColumn, AMOUNT_MINIMUM_COLUMN_WIDTH);
        header->setStretchLastSection(true);
    }
    const int label_floor{std::max<int>(ADDRESS_MINIMUM_COLUMN_WIDTH, GUIUtil::HeaderTitleWidth(*header, TransactionTableModel::AddressColumn))};
    // Saved or default, the widths suit the font they were made in; in a larger one the date
    // and the type would be cut off, "Received with" read as "Received from", and a label
    // column saved at its least would cut its own title.
    for (const int column : {int(TransactionTableModel::DateColumn), int(TransactionTableModel::TypeColumn), int(TransactionTableModel::AmountColumn)}) {
        // A stretched last column takes whatever width remains, so setting its size here would be
        // pointless. The defaults above turn stretching on; a restored state can have it off, and
        // then the amount is checked like the others.
        if (column == TransactionTableModel::AmountColumn && header->stretchLastSection()) continue;
        const int need{columnNeed(column)};
        // Widths grow here and never shrink: with a need of 140, a saved 120 becomes 140, while a
        // saved 200 stays as the user left it.
        if (header->sectionSize(column) < need) header->resizeSection(column, need);
    }
    if (header->sectionSize(TransactionTableModel::AddressColumn) < label_floor) header->resizeSection(TransactionTableModel::AddressColumn, label_floor);
    // The amount is what a person reads here: the label column, whose unlabelled addresses are
    // elided in the middle and whole in their tool tips, narrows for it.
    // Where the window is narrower than the default widths need, the label column departs from
    // its default on purpose: the date and the amount stay whole, the label is elided.
    GUIUtil::KeepLastColumnReadable(
        ui->transactionView, [this] { return columnNeed(TransactionTableModel::AmountColumn); },
        {TransactionTableModel::AddressColumn}, label_floor);
    // The table asks for the width its columns need with the label at its least, so that only a
    // window narrower than that makes the page scroll sideways.
    const auto least_width = [this, header, label_floor] {
        QTableView& table = *ui->transactionView;
        // Example: label floor 120, amount 150, status 30, date 120 and type 110 make 530; a
        // scroll bar of 15 and a frame of 1 on both sides bring the table's minimum to 547.
        int width{label_floor + columnNeed(TransactionTableModel::AmountColumn)};
        for (int column = 0; column < header->count(); ++column) {
            // The label and the amount are already counted at their least widths, so their present
            // sizes must not be added too. A hidden watch-only column takes no room.
            if (column == TransactionTableModel::AddressColumn || column == TransactionTableModel::AmountColumn || header->isSectionHidden(column)) continue;
            width += header->sectionSize(column);
        }
        table.setMinimumWidth(width + table.verticalScrollBar()->sizeHint().width() + 2 * table.frameWidth());
    };
    // Widening the date or type column raises the table's minimum with it. The direct call that
    // follows is needed because the signal reports later changes, not the widths already set.
    connect(header, &QHeaderView::sectionResized, this, least_width);
    least_width();

    if (_model->getOptionsModel()) {
        // Explorer actions: only entries that parse as URLs with a host; "%s" is the txid.
        const QStringList listUrls = GUIUtil::SplitSkippingEmpty(_model->getOptionsModel()->getThirdPartyTxUrls(), "|");
        bool actions_added = false;
        for (const QString& part : listUrls) {
            const QString url = part.trimmed();
            const QString host = QUrl(url, QUrl::StrictMode).host(QUrl::FullyDecoded);
            if (host.isEmpty()) continue;
            // The separator comes with the first usable entry, so a list that is empty or holds
            // nothing with a host leaves the menu without a stray line at its end.
            if (!actions_added) {
                contextMenu->addSeparator();
                actions_added = true;
            }
            QAction* thirdPartyTxUrlAction = contextMenu->addAction(tr("Show in %1").arg(host));
            // The lambda keeps its own copy of the URL, as the loop variable is gone by the time
            // the action is triggered. With the action as context object, the connection ends when
            // the action does.
            connect(thirdPartyTxUrlAction, &QAction::triggered, thirdPartyTxUrlAction, [this, url] { openThirdPartyTxUrl(url); }, Qt::DirectConnection);
        }
    }

    // The present state is applied by hand first, because the signal connected next tells of
    // changes only.
    updateWatchOnlyColumn(_model->wallet().haveWatchOnly());
    connect(_model, &WalletModel::notifyWatchonlyChanged, this, &TransactionView::updateWatchOnlyColumn);
}

// Sample texts are considered beside the cells shown now. Measured cells alone would give too
// little while the table is empty or scrolled to short entries, and the column would be cut off
// when longer ones arrive.
int TransactionView::columnNeed(int column) const
{
    const QTableView& table = *ui->transactionView;
    // The cells shown now, as the view's delegate measures them, and the header's title.
    const int need{GUIUtil::ColumnContentWidth(table, *table.horizontalHeader(), column)};
    // Uses the table model's translation context, so that the samples are measured in the words
    // its type column is translated to.
    const auto type_text = [](const char* text) { return QCoreApplication::translate("TransactionTableModel", text); };
    switch (column) {
    case TransactionTableModel::DateColumn:
        return GUIUtil::ColumnWidthFor(table, {GUIUtil::WidestDateTimeStr(QFontMetrics(table.font()))}, need);
    case TransactionTableModel::TypeColumn:
        return GUIUtil::ColumnWidthFor(table, {type_text("Received with"), type_text("Received from"), type_text("Sent to"), type_text("Mined")}, need);
    case TransactionTableModel::AmountColumn: {
        // A sent amount of four digits and eight decimals, in brackets while unconfirmed.
        const VorlentUnit unit{model && model->getOptionsModel() ? model->getOptionsModel()->getDisplayUnit() : VorlentUnit::VNT};
        // The display unit is read at each call, so a need computed after the user changes the
        // unit is measured in the new one.
        const QString sample{VorlentUnits::format(unit, -9'999'99999999, false, VorlentUnits::SeparatorStyle::Always)};
        return GUIUtil::ColumnWidthFor(table, {"[" + sample + "]"}, need);
    }
    default:
        return need;
    }
}

void TransactionView::changeEvent(QEvent* e)
{
    // The icons are requested anew when the palette changes, so that they can follow the new
    // colours.
    if (e->type() == QEvent::PaletteChange) updateWatchOnlyIcons();
    QWidget::changeEvent(e);
}

void TransactionView::updateWatchOnlyIcons()
{
    if (!platformStyle) return;
    ui->watchOnlyCombo->setItemIcon(TransactionFilterProxy::OnlyWatchOnly, platformStyle->SingleColorIcon(":/icons/eye_plus"));
    ui->watchOnlyCombo->setItemIcon(TransactionFilterProxy::HideWatchOnly, platformStyle->SingleColorIcon(":/icons/eye_minus"));
}

void TransactionView::chooseDate(int idx)
{
    if (!transactionProxyModel) return;
    // The bounds are computed at the moment of choosing and then stay fixed in the proxy until the
    // next choice. A missing bound, nullopt, leaves that side open.
    const QDate current = QDate::currentDate();
    ui->dateRangeFrame->setVisible(false);
    switch (ui->dateCombo->itemData(idx).toInt()) {
    case AllDates:
        transactionProxyModel->setDateRange(std::nullopt, std::nullopt);
        break;
    case Today:
        transactionProxyModel->setDateRange(GUIUtil::StartOfDay(current), std::nullopt);
        break;
    case ThisWeek: {
        // Qt counts days from Monday as 1 to Sunday as 7. On a Wednesday, 3, this goes back two
        // days to Monday; on a Monday it goes back none.
        const QDate startOfWeek = current.addDays(-(current.dayOfWeek() - 1));
        transactionProxyModel->setDateRange(GUIUtil::StartOfDay(startOfWeek), std::nullopt);
        break;
    }
    case ThisMonth:
        transactionProxyModel->setDateRange(GUIUtil::StartOfDay(QDate(current.year(), current.month(), 1)), std::nullopt);
        break;
    case LastMonth:
        // Taking the first of the month before stepping back means the resulting day exists in
        // every month and the year rolls over: in January the range runs from 1 December of the
        // previous year to 1 January.
        transactionProxyModel->setDateRange(GUIUtil::StartOfDay(QDate(current.year(), current.month(), 1).addMonths(-1)),
                                            GUIUtil::StartOfDay(QDate(current.year(), current.month(), 1)));
        break;
    case ThisYear:
        transactionProxyModel->setDateRange(GUIUtil::StartOfDay(QDate(current.year(), 1, 1)), std::nullopt);
        break;
    case CustomRange:
        ui->dateRangeFrame->setVisible(true);
        // Showing the row emits no dateChanged, so the dates already in the fields have to be
        // applied by this call.
        dateRangeChanged();
        break;
    }
}

void TransactionView::chooseType(int idx)
{
    if (!transactionProxyModel) return;
    transactionProxyModel->setTypeFilter(ui->typeCombo->itemData(idx).toUInt());
}

void TransactionView::chooseWatchonly(int idx)
{
    if (!transactionProxyModel) return;
    transactionProxyModel->setWatchOnlyFilter(static_cast<TransactionFilterProxy::WatchOnlyFilter>(ui->watchOnlyCombo->itemData(idx).toInt()));
}

void TransactionView::changedSearch()
{
    if (!transactionProxyModel) return;
    transactionProxyModel->setSearchString(ui->searchEdit->text());
}

void TransactionView::changedAmount()
{
    if (!transactionProxyModel) return;
    CAmount amount_parsed = 0;
    const VorlentUnit unit = model->getOptionsModel() ? model->getOptionsModel()->getDisplayUnit() : VorlentUnits::Unit::VNT;
    if (VorlentUnits::parse(unit, ui->minAmountEdit->text(), &amount_parsed)) {
        transactionProxyModel->setMinAmount(amount_parsed);
    } else {
        // Empty or unparsable text resets the minimum to 0; without this branch the previous
        // minimum would stay in force after the field was cleared.
        transactionProxyModel->setMinAmount(0);
    }
}

void TransactionView::exportClicked()
{
    if (!model || !model->getOptionsModel()) return;

    const QString filename = GUIUtil::getSaveFileName(this, tr("Export Transaction History"), QString(),
                                                      //: Expanded name of the CSV file format.
                                                      tr("Comma separated file") + QLatin1String(" (*.csv)"), nullptr);
    // A null name means that the user cancelled the dialog, which ends the export without a
    // message.
    if (filename.isNull()) return;

    CSVModelWriter writer(filename);
    // The writer reads the proxy, not the wallet's table model, so the file holds the rows that
    // pass the current filters, in the current sort order.
    writer.setModel(transactionProxyModel);
    // Values fetched by a custom role belong to the whole row, so column 0 serves as its handle.
    // The type is read from its own column, as the standard edit role depends on the column.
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
    const QModelIndex index = ui->transactionView->indexAt(point);
    const QModelIndexList selection = ui->transactionView->selectionModel() ? ui->transactionView->selectionModel()->selectedRows(0) : QModelIndexList();
    if (selection.empty()) return;

    uint256 hash;
    hash.SetHexDeprecated(selection.at(0).data(TransactionTableModel::TxIdRole).toString().toStdString());
    // Abandoning and fee bumping are judged by the first selected row, the same one that abandonTx
    // and bumpFee act on later.
    abandonAction->setEnabled(model->wallet().transactionCanBeAbandoned(hash));
    bumpFeeAction->setEnabled(model->wallet().transactionCanBeBumped(hash));
    copyAddressAction->setEnabled(GUIUtil::hasEntryData(ui->transactionView, 0, TransactionTableModel::AddressRole));
    copyLabelAction->setEnabled(GUIUtil::hasEntryData(ui->transactionView, 0, TransactionTableModel::LabelRole));

    // The menu opens only for a click on a row; a click on the empty area below the rows leaves an
    // existing selection without a menu.
    if (index.isValid()) GUIUtil::PopupMenu(contextMenu, ui->transactionView->viewport()->mapToGlobal(point));
}

// Returns a null id when there is no selection model or nothing is selected; callers have to test
// for it with IsNull.
uint256 TransactionView::firstSelectedTxid() const
{
    uint256 txid;
    if (!ui->transactionView->selectionModel()) return txid;
    const QModelIndexList selection = ui->transactionView->selectionModel()->selectedRows(0);
    if (selection.isEmpty()) return txid;
    txid.SetHexDeprecated(selection.at(0).data(TransactionTableModel::TxIdRole).toString().toStdString());
    return txid;
}

void TransactionView::abandonTx()
{
    const uint256 txid = firstSelectedTxid();
    if (txid.IsNull()) return;
    // The rows change when the wallet reports the change; a refusal changed nothing.
    if (const util::Result<void> abandoned{model->wallet().abandonTransaction(txid)}; !abandoned) {
        GUIUtil::ShowRefusal(this, tr("Abandon transaction"), tr("The wallet could not abandon this transaction. It stays as it was."),
                             QString::fromStdString(util::ResultErrorString(abandoned).translated));
    }
}

void TransactionView::bumpFee([[maybe_unused]] bool checked)
{
    if (!ui->transactionView->selectionModel()) return;
    const QModelIndexList selection = ui->transactionView->selectionModel()->selectedRows(0);
    if (selection.isEmpty()) return;
    // The id is copied out before the bump, because rows may change while it runs and the indexes
    // in the selection list are not meant to outlast such changes.
    const QString hashQStr = selection.at(0).data(TransactionTableModel::TxIdRole).toString();
    uint256 hash;
    hash.SetHexDeprecated(hashQStr.toStdString());

    // The wallet model asks the user and reports a refusal itself.
    uint256 newHash;
    if (!model->bumpFee(hash, newHash)) return;
    ui->transactionView->selectionModel()->clearSelection();
    // Refreshes the replaced transaction's rows by a direct call instead of waiting for its queued
    // notification.
    model->getTransactionTableModel()->updateTransaction(hashQStr, CT_UPDATED, true);
    // The replacement's notification is already posted: let it make its rows first.
    qApp->processEvents();
    // The connection made in the constructor is direct, so the replacement's rows are looked up
    // and selected within this call; they have to be in the model by now.
    Q_EMIT bumpedFee(newHash);
}

// This and the copy slots that follow differ in the role alone, each reading from column 0 as the
// row's handle.
void TransactionView::copyAddress()
{
    GUIUtil::copyEntryData(ui->transactionView, 0, TransactionTableModel::AddressRole);
}

void TransactionView::copyLabel()
{
    GUIUtil::copyEntryData(ui->transactionView, 0, TransactionTableModel::LabelRole);
}

void TransactionView::copyAmount()
{
    GUIUtil::copyEntryData(ui->transactionView, 0, TransactionTableModel::AmountTextRole);
}

void TransactionView::copyTxID()
{
    GUIUtil::copyEntryData(ui->transactionView, 0, TransactionTableModel::TxIdRole);
}

void TransactionView::copyTxHex()
{
    GUIUtil::copyEntryData(ui->transactionView, 0, TransactionTableModel::RawTxHexRole);
}

void TransactionView::copyTxPlainText()
{
    GUIUtil::copyEntryData(ui->transactionView, 0, TransactionTableModel::SummaryTextRole);
}

void TransactionView::editLabel()
{
    if (!ui->transactionView->selectionModel() || !model) return;
    const QModelIndexList selection = ui->transactionView->selectionModel()->selectedRows();
    if (selection.isEmpty()) return;
    AddressTableModel* addressBook = model->getAddressTableModel();
    if (!addressBook) return;
    const QString address = selection.at(0).data(TransactionTableModel::AddressRole).toString();
    // A row without an address has nothing a label could be attached to.
    if (address.isEmpty()) return;

    // An address outside the address book is added as a sending entry; an entry's label is edited.
    const int idx = addressBook->lookupAddress(address);
    EditAddressDialog* dlg;
    if (idx != -1) {
        const QModelIndex modelIdx = addressBook->index(idx, 0, QModelIndex());
        const QString type = modelIdx.data(AddressTableModel::KindRole).toString();
        // The entry's own kind selects the dialog mode, so a receiving address is edited as one
        // even if the chosen row is a payment sent to it.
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
    if (!ui->transactionView->selectionModel()) return;
    const QModelIndexList selection = ui->transactionView->selectionModel()->selectedRows();
    if (selection.isEmpty()) return;
    // The dialog gets no parent and is not modal, so several can be open together.
    // m_opened_dialogs is what lets closeOpenedDialogs find them.
    TransactionDescDialog* dlg = new TransactionDescDialog(selection.at(0));
    dlg->setAttribute(Qt::WA_DeleteOnClose);
    m_opened_dialogs.append(dlg);
    // By the time destroyed is emitted the dialog is mostly gone, so its pointer is merely
    // compared and never followed. If closeOpenedDialogs has already emptied the list, removeOne
    // finds nothing.
    connect(dlg, &QObject::destroyed, dlg, [this, dlg] { m_opened_dialogs.removeOne(dlg); }, Qt::DirectConnection);
    dlg->show();
}

void TransactionView::openThirdPartyTxUrl(QString url)
{
    if (!ui->transactionView->selectionModel()) return;
    const QModelIndexList selection = ui->transactionView->selectionModel()->selectedRows(0);
    if (selection.isEmpty()) return;
    // replace changes the string in place. The parameter is taken by value, so the menu action's
    // stored URL keeps its "%s" for the next transaction.
    QDesktopServices::openUrl(QUrl::fromUserInput(url.replace("%s", selection.at(0).data(TransactionTableModel::TxIdRole).toString())));
}

void TransactionView::dateRangeChanged()
{
    if (!transactionProxyModel) return;
    // The last day counts whole: up to the start of the next.
    transactionProxyModel->setDateRange(GUIUtil::StartOfDay(ui->dateFromEdit->date()), GUIUtil::StartOfDay(ui->dateToEdit->date()).addDays(1));
}

void TransactionView::focusTransaction(const QModelIndex& idx)
{
    if (!transactionProxyModel) return;
    // The index comes from the wallet's table model and has to be translated for the table. A row
    // that the filters hide maps to an invalid index, which leaves nothing to scroll to.
    const QModelIndex targetIdx = transactionProxyModel->mapFromSource(idx);
    ui->transactionView->scrollTo(targetIdx);
    ui->transactionView->setCurrentIndex(targetIdx);
    ui->transactionView->setFocus(Qt::OtherFocusReason);
}

void TransactionView::focusTransaction(const uint256& txid)
{
    if (!transactionProxyModel) return;
    // One transaction can fill several rows, so -1 asks for all matches instead of the first.
    const QModelIndexList results = model->getTransactionTableModel()->match(model->getTransactionTableModel()->index(0, 0), TransactionTableModel::TxIdRole,
                                                                             QString::fromStdString(txid.ToString()), -1, Qt::MatchStartsWith | Qt::MatchWrap);
    ui->transactionView->setFocus(Qt::OtherFocusReason);
    ui->transactionView->selectionModel()->clearSelection();
    for (const QModelIndex& index : results) {
        const QModelIndex targetIndex = transactionProxyModel->mapFromSource(index);
        // The Select flag adds to the selection, which keeps the transaction's earlier rows
        // selected; clearing beforehand removes rows of other transactions.
        ui->transactionView->selectionModel()->select(targetIndex, QItemSelectionModel::Rows | QItemSelectionModel::Select);
        ui->transactionView->scrollTo(targetIndex);
        if (index == results[0]) ui->transactionView->scrollTo(targetIndex); // twice for the first row
    }
}

bool TransactionView::eventFilter(QObject* obj, QEvent* event)
{
    if (event->type() == QEvent::KeyPress) {
        QKeyEvent* ke = static_cast<QKeyEvent*>(event);
        if (ke->key() == Qt::Key_C && ke->modifiers().testFlag(Qt::ControlModifier)) {
            GUIUtil::copyEntryData(ui->transactionView, 0, TransactionTableModel::SummaryTextRole);
            // Returning true stops the event here. Otherwise the table would run its own copy
            // handling, which puts the current cell's text on the clipboard in place of the
            // summary.
            return true;
        }
    }
    // Disabling the view disables the table inside it, and the table's event arrives through the
    // filter; isEnabled asks about the view itself, so being enabled again closes nothing.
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

// The filter and the column go together: without watch-only entries neither has anything to tell,
// and the hidden column drops out of the table's least width.
void TransactionView::updateWatchOnlyColumn(bool fHaveWatchOnly)
{
    ui->watchOnlyCombo->setVisible(fHaveWatchOnly);
    ui->transactionView->setColumnHidden(TransactionTableModel::WatchOnlyColumn, !fHaveWatchOnly);
}
