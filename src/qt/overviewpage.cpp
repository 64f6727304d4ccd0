/*
 * Draws a wallet's start page: the balance grid on one side and the latest transactions on the
 * other. The constructor builds the widgets, setClientModel brings in alerts and the money font,
 * and setWalletModel brings in balances and a sorted proxy over the transaction table. From then
 * on model signals drive the page: setBalance rewrites the labels, LimitTransactionRows keeps the
 * list short, and TxViewDelegate paints the rows. The delegate learns a row's width only while
 * painting, so painting can trigger a new layout, and arrangeColumns then chooses between columns
 * side by side and stacked.
 */
#include <qt/overviewpage.h>

#include <qt/clientmodel.h>
#include <qt/guiutil.h>
#include <qt/optionsmodel.h>
#include <qt/platformstyle.h>
#include <qt/transactionfilterproxy.h>
#include <qt/transactionoverviewwidget.h>
#include <qt/transactiontablemodel.h>
#include <qt/walletmodel.h>

#include <QApplication>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMargins>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
#include <QSpacerItem>
#include <QStatusTipEvent>
#include <QVBoxLayout>

#include <algorithm>

namespace {
constexpr int DECORATION_SIZE = 54;
// Text starts 54 + 8 = 62 pixels from the row's left edge. TxViewDelegate::sizeHint adds the same
// 8 by hand, so a change here has to be made there too.
constexpr int TEXT_LEFT = DECORATION_SIZE + 8;
constexpr int VERTICAL_MARGIN = 6;
// Rows left visible by LimitTransactionRows; the constructor also sizes the list's minimum height
// from it.
constexpr int NUM_ITEMS = 5;

// The macro only marks the text for the translation tools and leaves the plain literal. The lookup
// happens at run time in OverviewWarningButton, under the same "OverviewPage" context.
const char* const OUT_OF_SYNC_TIP = QT_TRANSLATE_NOOP("OverviewPage",
    "The displayed information may be out of date. Your wallet automatically synchronizes with the Vorlent network "
    "after a connection is established, but this process has not completed yet.");

// Makes a right-aligned amount that can be selected and copied. The text is shown as given, while
// the tip is source text that is looked up in the translations here.
QLabel* OverviewAmountLabel(QWidget* parent, const char* name, const QString& text, const char* tip)
{
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    label->setCursor(Qt::IBeamCursor);
    label->setText(text);
    label->setAlignment(Qt::AlignRight | Qt::AlignTrailing | Qt::AlignVCenter);
    label->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::TextSelectableByKeyboard | Qt::TextSelectableByMouse);
    label->setToolTip(QCoreApplication::translate("OverviewPage", tip));
    return label;
}

QLabel* OverviewTextLabel(QWidget* parent, const char* name, const char* text)
{
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    label->setText(QCoreApplication::translate("OverviewPage", text));
    return label;
}

QPushButton* OverviewWarningButton(QWidget* parent, const char* name)
{
    auto* button = new QPushButton(parent);
    button->setObjectName(name);
    button->setMaximumWidth(45);
    QIcon icon;
    icon.addFile(":/icons/warning", QSize(), QIcon::Normal, QIcon::Off);
    // The same picture is given for the disabled state, so Qt does not derive a greyed one. The
    // page's constructor later replaces the whole icon with one coloured for the platform.
    icon.addFile(":/icons/warning", QSize(), QIcon::Disabled, QIcon::Off);
    button->setIcon(icon);
    button->setIconSize(QSize(24, 24));
    button->setToolTip(QCoreApplication::translate("OverviewPage", OUT_OF_SYNC_TIP));
    return button;
}

QFrame* OverviewLine(QWidget* parent, const char* name)
{
    auto* line = new QFrame(parent);
    line->setObjectName(name);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

QLabel* BoldLabel(QWidget* parent, const char* name, const char* text)
{
    QLabel* label = OverviewTextLabel(parent, name, text);
    // font() gives a read-only reference, so the change is made on a copy and set back; family and
    // size stay as inherited.
    QFont font = label->font();
    font.setBold(true);
    label->setFont(font);
    return label;
}
} // namespace

// Creates the widgets and fills the pointers that the rest of the page uses, so it has to run
// before any of them is touched. The widgets are children of the page or of one of its frames and
// are freed with it; the struct owns none of them.
void Ui::OverviewPage::setupUi(QWidget* page)
{
    page->setObjectName("OverviewPage");
    page->resize(798, 318);
    page->setWindowTitle(QCoreApplication::translate("OverviewPage", "Form"));
    auto* topLayout = new QVBoxLayout(page);
    topLayout->setObjectName("topLayout");

    labelAlerts = new QLabel(page);
    labelAlerts->setObjectName("labelAlerts");
    // Hidden until updateAlerts receives a text that is not empty, so that no empty coloured bar
    // is shown.
    labelAlerts->setVisible(false);
    labelAlerts->setStyleSheet("QLabel { background-color: qlineargradient(x1: 0, y1: 0, x2: 1, y2: 0, stop:0 #F0D0A0, stop:1 #F8D488); color:#000000; }");
    labelAlerts->setWordWrap(true);
    labelAlerts->setMargin(3);
    labelAlerts->setTextInteractionFlags(Qt::TextSelectableByMouse);
    topLayout->addWidget(labelAlerts);

    auto* horizontalLayout = new QHBoxLayout();
    horizontalLayout->setObjectName("horizontalLayout");
    // Kept because arrangeColumns later turns this layout from left-to-right to top-to-bottom.
    // Both columns are added with stretch 1, so they share spare space equally.
    columnsLayout = horizontalLayout;

    // Left column: the balances.
    auto* verticalLayout_2 = new QVBoxLayout();
    verticalLayout_2->setObjectName("verticalLayout_2");
    auto* frame = new QFrame(page);
    frame->setObjectName("frame");
    frame->setFrameShape(QFrame::StyledPanel);
    frame->setFrameShadow(QFrame::Raised);
    auto* verticalLayout_4 = new QVBoxLayout(frame);
    verticalLayout_4->setObjectName("verticalLayout_4");
    auto* horizontalLayout_4 = new QHBoxLayout();
    horizontalLayout_4->setObjectName("horizontalLayout_4");
    label_5 = BoldLabel(frame, "label_5", "Balances");
    horizontalLayout_4->addWidget(label_5);
    labelWalletStatus = OverviewWarningButton(frame, "labelWalletStatus");
    horizontalLayout_4->addWidget(labelWalletStatus);
    horizontalLayout_4->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    verticalLayout_4->addLayout(horizontalLayout_4);

    // Grid columns are captions (0), the wallet's main amounts (1) and watch-only amounts (2). Row
    // 0 holds the headings, rows 1 to 3 the parts, row 4 the rules and row 5 the totals.
    gridLayout = new QGridLayout();
    gridLayout->setObjectName("gridLayout");
    gridLayout->setSpacing(12);
    // Sample texts that stand in the labels until setBalance writes real amounts.
    const QString big_amount = QStringLiteral("21 000 000.00000000 VNT");
    const QString zero_amount = QStringLiteral("0.00000000 VNT");
    labelSpendable = OverviewTextLabel(frame, "labelSpendable", "Spendable:");
    labelSpendable->setAlignment(Qt::AlignRight | Qt::AlignTrailing | Qt::AlignVCenter);
    labelWatchonly = OverviewTextLabel(frame, "labelWatchonly", "Watch-only:");
    labelWatchonly->setAlignment(Qt::AlignRight | Qt::AlignTrailing | Qt::AlignVCenter);
    labelBalanceText = OverviewTextLabel(frame, "labelBalanceText", "Available:");
    labelBalance = OverviewAmountLabel(frame, "labelBalance", big_amount, "Your current spendable balance");
    labelWatchAvailable = OverviewAmountLabel(frame, "labelWatchAvailable", big_amount, "Your current balance in watch-only addresses");
    labelPendingText = OverviewTextLabel(frame, "labelPendingText", "Pending:");
    labelUnconfirmed = OverviewAmountLabel(frame, "labelUnconfirmed", zero_amount,
        "Total of transactions that have yet to be confirmed, and do not yet count toward the spendable balance");
    labelWatchPending = OverviewAmountLabel(frame, "labelWatchPending", zero_amount, "Unconfirmed transactions to watch-only addresses");
    labelImmatureText = OverviewTextLabel(frame, "labelImmatureText", "Immature:");
    labelImmature = OverviewAmountLabel(frame, "labelImmature", zero_amount, "Mined balance that has not yet matured");
    labelWatchImmature = OverviewAmountLabel(frame, "labelWatchImmature", zero_amount, "Mined balance in watch-only addresses that has not yet matured");
    line = OverviewLine(frame, "line");
    // A rule of its own for the watch-only column, so that updateWatchOnlyLabels can hide it while
    // the rule over the main total stays.
    lineWatchBalance = OverviewLine(frame, "lineWatchBalance");
    lineWatchBalance->setMinimumWidth(140);
    lineWatchBalance->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    labelTotalText = OverviewTextLabel(frame, "labelTotalText", "Total:");
    labelTotal = OverviewAmountLabel(frame, "labelTotal", big_amount, "Your current total balance");
    labelWatchTotal = OverviewAmountLabel(frame, "labelWatchTotal", big_amount, "Current total balance in watch-only addresses");
    gridLayout->addWidget(labelSpendable, 0, 1);
    gridLayout->addWidget(labelWatchonly, 0, 2);
    gridLayout->addWidget(labelBalanceText, 1, 0);
    gridLayout->addWidget(labelBalance, 1, 1);
    gridLayout->addWidget(labelWatchAvailable, 1, 2);
    gridLayout->addWidget(labelPendingText, 2, 0);
    gridLayout->addWidget(labelUnconfirmed, 2, 1);
    gridLayout->addWidget(labelWatchPending, 2, 2);
    // The extra fourth column takes up spare width, which keeps the amounts close to their
    // captions.
    gridLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum), 2, 3);
    gridLayout->addWidget(labelImmatureText, 3, 0);
    gridLayout->addWidget(labelImmature, 3, 1);
    gridLayout->addWidget(labelWatchImmature, 3, 2);
    gridLayout->addWidget(line, 4, 0, 1, 2);
    gridLayout->addWidget(lineWatchBalance, 4, 2);
    gridLayout->addWidget(labelTotalText, 5, 0);
    gridLayout->addWidget(labelTotal, 5, 1);
    gridLayout->addWidget(labelWatchTotal, 5, 2);
    verticalLayout_4->addLayout(gridLayout);
    verticalLayout_2->addWidget(frame);
    verticalLayout_2->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
    horizontalLayout->addLayout(verticalLayout_2, 1);

    // Right column: the recent transactions.
    auto* verticalLayout_3 = new QVBoxLayout();
    verticalLayout_3->setObjectName("verticalLayout_3");
    auto* frame_2 = new QFrame(page);
    frame_2->setObjectName("frame_2");
    frame_2->setFrameShape(QFrame::StyledPanel);
    frame_2->setFrameShadow(QFrame::Raised);
    auto* verticalLayout = new QVBoxLayout(frame_2);
    verticalLayout->setObjectName("verticalLayout");
    auto* horizontalLayout_2 = new QHBoxLayout();
    horizontalLayout_2->setObjectName("horizontalLayout_2");
    label_4 = BoldLabel(frame_2, "label_4", "Recent transactions");
    horizontalLayout_2->addWidget(label_4);
    labelTransactionsStatus = OverviewWarningButton(frame_2, "labelTransactionsStatus");
    horizontalLayout_2->addWidget(labelTransactionsStatus);
    horizontalLayout_2->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    verticalLayout->addLayout(horizontalLayout_2);
    listTransactions = new TransactionOverviewWidget(frame_2);
    listTransactions->setObjectName("listTransactions");
    listTransactions->setStyleSheet("QListView { background: transparent; }");
    listTransactions->setFrameShape(QFrame::NoFrame);
    // The list is not meant to scroll: rows past the limit are hidden, and the minimum height set
    // in the constructor leaves room for the rest.
    listTransactions->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    listTransactions->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    listTransactions->setSizeAdjustPolicy(QAbstractScrollArea::AdjustToContents);
    // Rows cannot be selected, but the view still sends clicked, which is what opens a
    // transaction.
    listTransactions->setSelectionMode(QAbstractItemView::NoSelection);
    listTransactions->setUniformItemSizes(true);
    verticalLayout->addWidget(listTransactions);
    verticalLayout_3->addWidget(frame_2);
    verticalLayout_3->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
    horizontalLayout->addLayout(verticalLayout_3, 1);

    topLayout->addLayout(horizontalLayout);
    // The page's least width is its own (minimumSizeHint), not the side-by-side layout's.
    topLayout->setSizeConstraint(QLayout::SetNoConstraint);
}

TxViewDelegate::TxViewDelegate(const PlatformStyle* platformStyle, QObject* parent)
    : QAbstractItemDelegate(parent), platform_style(platformStyle)
{
    // The view listens to sizeHintChanged and lays its rows out again. Chaining the signals lets
    // paint report a new width through width_changed and have sizeHint asked once more.
    connect(this, &TxViewDelegate::width_changed, this, &TxViewDelegate::sizeHintChanged);
}

// Paints the icon at the left, the date and amount on the upper line and the address on the lower
// one. For a row 54 high, each line gets (54 - 2 * 6) / 2 = 21 pixels: the upper starts 6 below
// the row's top and the lower 27 below it.
void TxViewDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    painter->save();

    QIcon icon = qvariant_cast<QIcon>(index.data(TransactionTableModel::PlainIconRole));
    QRect mainRect = option.rect;
    QRect decorationRect(mainRect.topLeft(), QSize(DECORATION_SIZE, DECORATION_SIZE));
    const int xspace = TEXT_LEFT;
    const int ypad = VERTICAL_MARGIN;
    const int halfheight = (mainRect.height() - 2 * ypad) / 2;
    QRect amountRect(mainRect.left() + xspace, mainRect.top() + ypad, mainRect.width() - xspace, halfheight);
    QRect addressRect(mainRect.left() + xspace, mainRect.top() + ypad + halfheight, mainRect.width() - xspace, halfheight);
    icon = platform_style->SingleColorIcon(icon);
    icon.paint(painter, decorationRect);

    QDateTime date = index.data(TransactionTableModel::DateRole).toDateTime();
    QString address = index.data(Qt::DisplayRole).toString();
    qint64 amount = index.data(TransactionTableModel::AmountRole).toLongLong();
    bool confirmed = index.data(TransactionTableModel::ConfirmedRole).toBool();
    QVariant value = index.data(Qt::ForegroundRole);
    // The model's own colour, when it supplies a brush, applies to the address line only; the
    // amount's colour is chosen separately further down.
    QColor foreground = option.palette.color(QPalette::Text);
    if (value.canConvert<QBrush>()) {
        QBrush brush = qvariant_cast<QBrush>(value);
        foreground = brush.color();
    }

    if (index.data(TransactionTableModel::WatchOnlyRole).toBool()) {
        QIcon iconWatchonly = qvariant_cast<QIcon>(index.data(TransactionTableModel::WatchOnlyIconRole));
        QRect watchonlyRect(addressRect.left(), addressRect.top(), 16, addressRect.height());
        iconWatchonly = platform_style->TextColorIcon(iconWatchonly);
        iconWatchonly.paint(painter, watchonlyRect);
        // setLeft moves the left edge and keeps the right one, so the address starts 16 + 5 = 21
        // pixels later and its rectangle shrinks by as much. This must come before the text is
        // elided, which measures against the reduced width.
        addressRect.setLeft(addressRect.left() + watchonlyRect.width() + 5);
    }

    painter->setPen(foreground);
    // A long label or address ends in an ellipsis at the row's edge rather than being cut there.
    const QString shown_address = painter->fontMetrics().elidedText(address, Qt::ElideRight, addressRect.width());
    painter->drawText(addressRect, Qt::AlignLeft | Qt::AlignVCenter, shown_address);

    // The sign is tested first, so an unconfirmed outgoing amount is red, not grey. The square
    // brackets added below still mark it as unconfirmed.
    if (amount < 0) {
        foreground = QColor(255, 0, 0);
    } else if (!confirmed) {
        foreground = QColor(128, 128, 128);
    } else {
        foreground = option.palette.color(QPalette::Text);
    }
    painter->setPen(foreground);
    QString amountText = VorlentUnits::formatWithUnit(unit, amount, true, VorlentUnits::SeparatorStyle::Always);
    if (!confirmed) amountText = QString("[") + amountText + QString("]");
    QRect amount_bounding_rect;
    // Date and amount share one rectangle, aligned to opposite ends. drawText also reports the
    // space each text really took, from which the row's minimum width is worked out.
    painter->drawText(amountRect, Qt::AlignRight | Qt::AlignVCenter, amountText, &amount_bounding_rect);

    painter->setPen(option.palette.color(QPalette::Text));
    QRect date_bounding_rect;
    painter->drawText(amountRect, Qt::AlignLeft | Qt::AlignVCenter, GUIUtil::dateTimeStr(date), &date_bounding_rect);

    // The date column stretches by 40 % so that the amount never runs into it.
    const int minimum_width = 1.4 * date_bounding_rect.width() + amount_bounding_rect.width();
    // With a date 100 wide and an amount 150 wide, the row needs 1.4 * 100 + 150 = 290 pixels. The
    // signal is sent only when that differs from the stored width: it leads to a new layout and
    // another paint, so sending it every time would never settle. Widths are kept by row number,
    // so a different transaction arriving in a row overwrites the old entry.
    const auto search = m_minimum_width.find(index.row());
    if (search == m_minimum_width.end() || search.value() != minimum_width) {
        m_minimum_width[index.row()] = minimum_width;
        Q_EMIT width_changed(index);
    }

    painter->restore();
}

// A row that has not been painted yet has no stored width and asks for 54 + 8 = 62 pixels. Once
// paint has stored 290, the answer becomes 352; the height is 54 either way.
QSize TxViewDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const auto search = m_minimum_width.find(index.row());
    const int minimum_text_width = search == m_minimum_width.end() ? 0 : search.value();
    return {DECORATION_SIZE + 8 + minimum_text_width, DECORATION_SIZE};
}

// The delegate is a child of the page and goes with it, while ui is a plain pointer that the
// destructor deletes.
OverviewPage::OverviewPage(const PlatformStyle* platformStyle, QWidget* parent)
    : QWidget(parent), ui(new Ui::OverviewPage), m_platform_style(platformStyle), txdelegate(new TxViewDelegate(platformStyle, this))
{
    ui->setupUi(this);

    QIcon icon = m_platform_style->SingleColorIcon(QStringLiteral(":/icons/warning"));
    ui->labelTransactionsStatus->setIcon(icon);
    ui->labelWalletStatus->setIcon(icon);

    ui->listTransactions->setItemDelegate(txdelegate);
    ui->listTransactions->setIconSize(QSize(DECORATION_SIZE, DECORATION_SIZE));
    // Room for five rows of 54 pixels with 2 to spare on each: 5 * 56 = 280.
    ui->listTransactions->setMinimumHeight(NUM_ITEMS * (DECORATION_SIZE + 2));
    ui->listTransactions->setAttribute(Qt::WA_MacShowFocusRect, false);

    connect(ui->listTransactions, &TransactionOverviewWidget::clicked, this, &OverviewPage::handleTransactionClicked);

    // The page starts out as not synchronized; the warnings stay until a caller passes false.
    showOutOfSyncWarning(true);
    // Signal joined to signal: a click on either warning is passed on as the page's own
    // outOfSyncWarningClicked.
    connect(ui->labelWalletStatus, &QPushButton::clicked, this, &OverviewPage::outOfSyncWarningClicked);
    connect(ui->labelTransactionsStatus, &QPushButton::clicked, this, &OverviewPage::outOfSyncWarningClicked);
}

OverviewPage::~OverviewPage()
{
    // Frees only the struct of pointers; the widgets are deleted afterwards by the QWidget base as
    // its children.
    delete ui;
}

void OverviewPage::handleTransactionClicked(const QModelIndex& index)
{
    // The clicked index counts rows of the sorted proxy, so row 0 may be row 37 of the transaction
    // table. Receivers get the table's index. There is no proxy before a wallet model is set, and
    // then the click is dropped.
    if (filter) Q_EMIT transactionClicked(filter->mapToSource(index));
}

// Needs both the client model and the wallet model to be set. The flag is stored before the
// balances are redrawn, because setBalance reads it to decide whether to mask the amounts.
void OverviewPage::setPrivacy(bool privacy)
{
    m_privacy = privacy;
    clientModel->getOptionsModel()->setOption(OptionsModel::OptionID::MaskValues, privacy);
    const auto& balances = walletModel->getCachedBalance();
    // A trusted balance of -1 is treated as nothing to show yet, and the labels keep their text.
    if (balances.trusted != -1) setBalance(balances);

    // The delegate prints amounts without masking, so the list is hidden as a whole instead.
    ui->listTransactions->setVisible(!m_privacy);

    const QString status_tip = m_privacy ? tr("Privacy mode activated for the Overview tab. To unmask the values, uncheck Settings->Mask values.") : "";
    setStatusTip(status_tip);
    // setStatusTip alone would take effect only when the pointer next enters the page. Sending the
    // event updates the status bar at once, and an empty text clears it.
    QStatusTipEvent event(status_tip);
    QApplication::sendEvent(this, &event);
}

// Writes the amounts in the current display unit, masked in privacy mode. A total is the sum of
// its three parts: 5 trusted, 2 pending and 1 immature give 8. The unit is read again on each
// call, so calling this with the cached balances is enough to apply a new unit or privacy setting.
void OverviewPage::setBalance(const interfaces::WalletBalances& balances)
{
    const VorlentUnit unit = walletModel->getOptionsModel()->getDisplayUnit();
    const auto fmt = [&](CAmount amount) {
        return VorlentUnits::formatWithPrivacy(unit, amount, VorlentUnits::SeparatorStyle::Always, m_privacy);
    };
    if (walletModel->wallet().isLegacy()) {
        // A legacy wallet without private keys has only watch-only funds to report. They go into
        // the main column, since setWalletModel keeps the watch-only column hidden for such a
        // wallet.
        if (walletModel->wallet().privateKeysDisabled()) {
            ui->labelBalance->setText(fmt(balances.watch_only_trusted));
            ui->labelUnconfirmed->setText(fmt(balances.watch_only_untrusted_pending));
            ui->labelImmature->setText(fmt(balances.watch_only_immature));
            ui->labelTotal->setText(fmt(balances.watch_only_trusted + balances.watch_only_untrusted_pending + balances.watch_only_immature));
        } else {
            ui->labelBalance->setText(fmt(balances.trusted));
            ui->labelUnconfirmed->setText(fmt(balances.untrusted_pending));
            ui->labelImmature->setText(fmt(balances.immature));
            ui->labelTotal->setText(fmt(balances.trusted + balances.untrusted_pending + balances.immature));
            ui->labelWatchAvailable->setText(fmt(balances.watch_only_trusted));
            ui->labelWatchPending->setText(fmt(balances.watch_only_untrusted_pending));
            ui->labelWatchImmature->setText(fmt(balances.watch_only_immature));
            ui->labelWatchTotal->setText(fmt(balances.watch_only_trusted + balances.watch_only_untrusted_pending + balances.watch_only_immature));
        }
    } else {
        // Other wallets fill the main column only; the watch-only labels are left as they are.
        ui->labelBalance->setText(fmt(balances.trusted));
        ui->labelUnconfirmed->setText(fmt(balances.untrusted_pending));
        ui->labelImmature->setText(fmt(balances.immature));
        ui->labelTotal->setText(fmt(balances.trusted + balances.untrusted_pending + balances.immature));
    }
    // Immature rows only matter to miners: hide them while there is nothing immature.
    const bool showImmature = balances.immature != 0;
    const bool showWatchOnlyImmature = balances.watch_only_immature != 0;
    // The caption and main amount appear if either kind is immature, so the row stays whole. With
    // 0 immature and 3 watch-only immature, a legacy wallet with private keys shows 0 in the main
    // column beside the 3.
    ui->labelImmature->setVisible(showImmature || showWatchOnlyImmature);
    ui->labelImmatureText->setVisible(showImmature || showWatchOnlyImmature);
    ui->labelWatchImmature->setVisible(!walletModel->wallet().privateKeysDisabled() && showWatchOnlyImmature);
}

void OverviewPage::updateWatchOnlyLabels(bool showWatchOnly)
{
    ui->labelSpendable->setVisible(showWatchOnly);
    ui->labelWatchonly->setVisible(showWatchOnly);
    ui->lineWatchBalance->setVisible(showWatchOnly);
    ui->labelWatchAvailable->setVisible(showWatchOnly);
    ui->labelWatchPending->setVisible(showWatchOnly);
    ui->labelWatchTotal->setVisible(showWatchOnly);
    // This label is only ever hidden here. Whether it is shown depends on the amount as well, and
    // setBalance decides that.
    if (!showWatchOnly) ui->labelWatchImmature->hide();
}

// A connection delivers only what is signalled after it is made, so each one is paired with a
// direct call that applies the present alerts or font.
void OverviewPage::setClientModel(ClientModel* model)
{
    this->clientModel = model;
    if (model) {
        connect(model, &ClientModel::alertsChanged, this, &OverviewPage::updateAlerts);
        updateAlerts(model->getStatusBarWarnings());
        connect(model->getOptionsModel(), &OptionsModel::fontForMoneyChanged, this, &OverviewPage::setMonospacedFont);
        setMonospacedFont(model->getOptionsModel()->getFontForMoney());
    }
}

// Builds a new proxy for the wallet, and replacing the old one deletes it. Sorting and filtering
// are set up before the view gets the proxy, so it starts with the newest transaction on top.
void OverviewPage::setWalletModel(WalletModel* model)
{
    this->walletModel = model;
    if (model && model->getOptionsModel()) {
        filter.reset(new TransactionFilterProxy());
        filter->setSourceModel(model->getTransactionTableModel());
        filter->setDynamicSortFilter(true);
        filter->setSortRole(Qt::EditRole);
        filter->setShowInactive(false);
        filter->sort(TransactionTableModel::DateColumn, Qt::DescendingOrder);

        ui->listTransactions->setModel(filter.get());
        // The list shows one column, so the delegate's DisplayRole text is the address; the date,
        // amount and state of the same transaction come through the model's other roles.
        ui->listTransactions->setModelColumn(TransactionTableModel::AddressColumn);

        // Hiding belongs to a position in the view, not to a transaction, so it has to be redone
        // when rows shift. A new transaction at the top pushes the fifth to index 5, where it must
        // be hidden; a removal brings the sixth back into view.
        connect(filter.get(), &TransactionFilterProxy::rowsInserted, this, &OverviewPage::LimitTransactionRows);
        connect(filter.get(), &TransactionFilterProxy::rowsRemoved, this, &OverviewPage::LimitTransactionRows);
        connect(filter.get(), &TransactionFilterProxy::rowsMoved, this, &OverviewPage::LimitTransactionRows);
        LimitTransactionRows();

        setBalance(model->getCachedBalance());
        connect(model, &WalletModel::balanceChanged, this, &OverviewPage::setBalance);

        connect(model->getOptionsModel(), &OptionsModel::displayUnitChanged, this, &OverviewPage::updateDisplayUnit);

        interfaces::Wallet& wallet = model->wallet();
        // Runs after setBalance on purpose: that call may show the immature watch-only amount, and
        // this one hides it again when the watch-only column is not wanted.
        updateWatchOnlyLabels(wallet.haveWatchOnly() && !wallet.privateKeysDisabled());
        connect(model, &WalletModel::notifyWatchonlyChanged, this, [this](bool showWatchOnly) {
            updateWatchOnlyLabels(showWatchOnly && !walletModel->wallet().privateKeysDisabled());
        });
    }

    // Also called for a null model, which updateDisplayUnit checks for itself. For a real one,
    // this gives the delegate its first unit.
    updateDisplayUnit();
}

void OverviewPage::LimitTransactionRows()
{
    // The row numbers come from the proxy and are applied to the view, so both must be the same
    // model. Each row is set either way, not just hidden, so that one moving up into indexes 0 to
    // 4 becomes visible again.
    if (filter && ui->listTransactions && ui->listTransactions->model() && filter.get() == ui->listTransactions->model()) {
        for (int i = 0; i < filter->rowCount(); ++i) {
            ui->listTransactions->setRowHidden(i, i >= NUM_ITEMS);
        }
    }
}

namespace {
//! The least width of the page's columns, side by side or one above the other.
int ColumnsWidth(const QBoxLayout& columns, bool side_by_side)
{
    // Two columns at least 300 and 340 wide with a spacing of 6 need 300 + 340 + 6 = 646 side by
    // side, but only the wider one's 340 when stacked.
    int width{0};
    int shown{0};
    for (int i = 0; i < columns.count(); ++i) {
        const int item{columns.itemAt(i)->minimumSize().width()};
        width = side_by_side ? width + item : std::max(width, item);
        ++shown;
    }
    // Gaps lie between columns, hence one fewer than the columns. A negative spacing counts as
    // none.
    if (side_by_side && shown > 1) width += (shown - 1) * std::max(0, columns.spacing());
    return width;
}

int HorizontalMargins(const QLayout& layout)
{
    const QMargins margins{layout.contentsMargins()};
    return margins.left() + margins.right();
}
} // namespace

// Reports the stacked width even while the columns stand side by side. With the side-by-side width
// as the minimum, the page could never be made narrow enough for arrangeColumns to stack them.
QSize OverviewPage::minimumSizeHint() const
{
    const QSize laid_out{QWidget::minimumSizeHint()};
    if (!layout()) return laid_out;
    return {HorizontalMargins(*layout()) + ColumnsWidth(*ui->columnsLayout, /*side_by_side=*/false), laid_out.height()};
}

void OverviewPage::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    arrangeColumns();
}

bool OverviewPage::event(QEvent* event)
{
    // The base class handles the event first and its answer is returned unchanged; the page only
    // looks on.
    const bool handled{QWidget::event(event)};
    // A recent row's width is learnt when it is painted: the columns may no longer fit.
    if (event->type() == QEvent::LayoutRequest) arrangeColumns();
    return handled;
}

void OverviewPage::arrangeColumns()
{
    if (!layout()) return;
    // With margins of 9 on both sides and columns needing 646, the limit is 664: a page 700 wide
    // keeps them side by side, one 660 wide stacks them, and exactly 664 still counts as fitting.
    const bool side_by_side{width() >= HorizontalMargins(*layout()) + ColumnsWidth(*ui->columnsLayout, /*side_by_side=*/true)};
    const QBoxLayout::Direction direction{side_by_side ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom};
    // Turning the layout asks for another layout pass, which comes back here through event().
    // Acting only on a real change ends that round.
    if (ui->columnsLayout->direction() != direction) {
        ui->columnsLayout->setDirection(direction);
        // The page's height changes with the direction: the frame around it asks again.
        updateGeometry();
    }
}

void OverviewPage::changeEvent(QEvent* e)
{
    // The icons were coloured from the earlier palette and do not follow it by themselves, so they
    // are made again.
    if (e->type() == QEvent::PaletteChange) {
        QIcon icon = m_platform_style->SingleColorIcon(QStringLiteral(":/icons/warning"));
        ui->labelTransactionsStatus->setIcon(icon);
        ui->labelWalletStatus->setIcon(icon);
    }
    QWidget::changeEvent(e);
}

void OverviewPage::updateDisplayUnit()
{
    if (walletModel && walletModel->getOptionsModel()) {
        const auto& balances = walletModel->getCachedBalance();
        if (balances.trusted != -1) setBalance(balances);
        // The delegate's unit is a plain field that notifies nobody, so the list has to be asked
        // to repaint after it is set.
        txdelegate->unit = walletModel->getOptionsModel()->getDisplayUnit();
        ui->listTransactions->update();
    }
}

void OverviewPage::updateAlerts(const QString& warnings)
{
    this->ui->labelAlerts->setVisible(!warnings.isEmpty());
    this->ui->labelAlerts->setText(warnings);
}

// Both warnings switch together, as the balances and the transaction list go out of date for the
// same reason.
void OverviewPage::showOutOfSyncWarning(bool fShow)
{
    ui->labelWalletStatus->setVisible(fShow);
    ui->labelTransactionsStatus->setVisible(fShow);
}

// Takes whatever font the money option yields, so it need not be monospaced. Only the amount
// labels get it; captions, headings and the painted transaction rows keep theirs.
void OverviewPage::setMonospacedFont(const QFont& f)
{
    ui->labelBalance->setFont(f);
    ui->labelUnconfirmed->setFont(f);
    ui->labelImmature->setFont(f);
    ui->labelTotal->setFont(f);
    ui->labelWatchAvailable->setFont(f);
    ui->labelWatchPending->setFont(f);
    ui->labelWatchImmature->setFont(f);
    ui->labelWatchTotal->setFont(f);
}
