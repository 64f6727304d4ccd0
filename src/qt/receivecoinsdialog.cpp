/*
 * Creates receiving addresses with an optional label, amount and message, and lists the payment
 * requests made so far. The page is built without a wallet and comes to life in setModel, which
 * fills the address types and ties the table to the wallet's recent requests. The create button
 * sends the form through the address table model; a new address then goes to a request dialog and
 * into the history, and the form is emptied. The table's selection drives the show and remove
 * buttons and the context menu, whose handlers look up the selected row afresh each time.
 */
#include <qt/receivecoinsdialog.h>

#include <interfaces/wallet.h>
#include <outputtype.h>
#include <qt/addresstablemodel.h>
#include <qt/guiutil.h>
#include <qt/optionsmodel.h>
#include <qt/platformstyle.h>
#include <qt/receiverequestdialog.h>
#include <qt/recentrequeststablemodel.h>
#include <qt/scrollroom.h>
#include <qt/vorlentamountfield.h>
#include <qt/vorlentunits.h>
#include <qt/walletmodel.h>

#include <QAction>
#include <QComboBox>
#include <QCoreApplication>
#include <QCursor>
#include <QDateTime>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QStyle>
#include <QTableView>
#include <QVBoxLayout>

#include <algorithm>
#include <cassert>

namespace Ui {
// The page's widgets and layouts, made in code. The widgets are children of the dialog or of its
// frames, so Qt deletes them with the dialog; deleting this object frees only the pointers to
// them.
class ReceiveCoinsDialog
{
public:
    QVBoxLayout* verticalLayout;
    QFrame* frame2;
    QVBoxLayout* verticalLayout_3;
    QGridLayout* gridLayout;
    QLabel* label_5;
    QLabel* label_2;
    QLineEdit* reqLabel;
    QLabel* label;
    QHBoxLayout* horizontalLayout_6;
    VorlentAmountField* reqAmount;
    QComboBox* addressType;
    QLabel* label_3;
    QLineEdit* reqMessage;
    QLabel* label_7;
    QHBoxLayout* horizontalLayout;
    QPushButton* receiveButton;
    QPushButton* clearButton;
    QFrame* frame;
    QVBoxLayout* verticalLayout_2;
    QLabel* label_6;
    QTableView* recentRequestsView;
    QHBoxLayout* horizontalLayout_2;
    QPushButton* showRequestButton;
    QPushButton* removeRequestButton;

    // The order counts: the form, the spacer and the history go into verticalLayout from top to
    // bottom, and buddies, tab order and texts need the widgets of both frames to exist.
    void setupUi(QDialog* dialog)
    {
        dialog->setObjectName("ReceiveCoinsDialog");
        dialog->resize(776, 396);
        verticalLayout = new QVBoxLayout(dialog);
        verticalLayout->setObjectName("verticalLayout");
        setupRequestForm(dialog);
        verticalLayout->addItem(new QSpacerItem(20, 10, QSizePolicy::Minimum, QSizePolicy::Expanding));
        setupHistory(dialog);
        setupBuddiesAndTabOrder();
        setupTexts();
        // Ties slots named on_<object>_<signal> to the children with those object names, such as
        // on_receiveButton_clicked to receiveButton. It runs last because it looks for children
        // that exist already, and a changed object name would cut its slot off without a build
        // error.
        QMetaObject::connectSlotsByName(dialog);
    }

private:
    // A push button in a QDialog is auto-default, so it would become the one that Enter presses
    // when it gets the focus. With that off, Enter in a form field stays with the default button
    // set in the constructor.
    static QPushButton* push(QWidget* parent, const char* name)
    {
        auto* b = new QPushButton(parent);
        b->setObjectName(name);
        b->setAutoDefault(false);
        return b;
    }

    // Puts a right-aligned label into the first column of the given grid row. gridLayout must
    // exist by then; the fields go into column 2 of the same row.
    QLabel* formLabel(QWidget* parent, const char* name, int row)
    {
        auto* l = new QLabel(parent);
        l->setObjectName(name);
        l->setAlignment(Qt::AlignRight | Qt::AlignTrailing | Qt::AlignVCenter);
        gridLayout->addWidget(l, row, 0);
        return l;
    }

    /** The form that asks for a new address: label, amount with address type, message, and
     *  its buttons. */
    void setupRequestForm(QDialog* dialog)
    {
        frame2 = new QFrame(dialog);
        frame2->setObjectName("frame2");
        frame2->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
        frame2->setFrameShape(QFrame::StyledPanel);
        frame2->setFrameShadow(QFrame::Sunken);
        verticalLayout_3 = new QVBoxLayout(frame2);
        verticalLayout_3->setObjectName("verticalLayout_3");
        gridLayout = new QGridLayout();
        gridLayout->setObjectName("gridLayout");

        // Across the form's columns, on one line where the page has the room and in lines where
        // it has not (large fonts on a small screen).
        label_5 = new GUIUtil::LineFirstPageLabel(frame2);
        label_5->setObjectName("label_5");
        // One row, three columns wide.
        gridLayout->addWidget(label_5, 2, 0, 1, 3);

        label_2 = formLabel(frame2, "label_2", 4);
        reqLabel = new QLineEdit(frame2);
        reqLabel->setObjectName("reqLabel");
        gridLayout->addWidget(reqLabel, 4, 2);

        label = formLabel(frame2, "label", 5);
        // Uses frame2 and gridLayout, so it can't be called before both are made; the same holds
        // for setupFormButtons below.
        setupAmountRow();

        label_3 = formLabel(frame2, "label_3", 6);
        reqMessage = new QLineEdit(frame2);
        reqMessage->setObjectName("reqMessage");
        gridLayout->addWidget(reqMessage, 6, 2);

        label_7 = new QLabel(frame2);
        label_7->setObjectName("label_7");
        gridLayout->addWidget(label_7, 7, 0);
        setupFormButtons();
        verticalLayout_3->addLayout(gridLayout);
        verticalLayout->addWidget(frame2);
    }

    // The amount and the address type share one grid cell through a nested row. Both have a fixed
    // size policy, and the expanding spacer at the end takes the rest of the width, which keeps
    // them at the left.
    void setupAmountRow()
    {
        horizontalLayout_6 = new QHBoxLayout();
        horizontalLayout_6->setObjectName("horizontalLayout_6");
        reqAmount = new VorlentAmountField(frame2);
        reqAmount->setObjectName("reqAmount");
        reqAmount->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        reqAmount->setMinimumWidth(80);
        reqAmount->setMaximumSize(1000, 100);
        horizontalLayout_6->addWidget(reqAmount);
        addressType = new QComboBox(frame2);
        addressType->setObjectName("addressType");
        addressType->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        addressType->setMaximumWidth(1000);
        // Focus comes by Tab or click but not by the mouse wheel.
        addressType->setFocusPolicy(Qt::StrongFocus);
        horizontalLayout_6->addWidget(addressType);
        horizontalLayout_6->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
        gridLayout->addLayout(horizontalLayout_6, 5, 2);
    }

    void setupFormButtons()
    {
        horizontalLayout = new QHBoxLayout();
        horizontalLayout->setObjectName("horizontalLayout");
        receiveButton = push(frame2, "receiveButton");
        receiveButton->setMinimumWidth(150);
        // A first icon that the constructor replaces with a tinted one or takes away, as it does
        // for the page's other button icons.
        receiveButton->setIcon(QIcon(":/icons/receiving_addresses"));
        horizontalLayout->addWidget(receiveButton);
        clearButton = push(frame2, "clearButton");
        clearButton->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
        clearButton->setIcon(QIcon(":/icons/remove"));
        horizontalLayout->addWidget(clearButton);
        horizontalLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
        gridLayout->addLayout(horizontalLayout, 7, 2);
    }

    /** The requests made so far, with the buttons that show or remove the selected ones. */
    void setupHistory(QDialog* dialog)
    {
        frame = new QFrame(dialog);
        frame->setObjectName("frame");
        frame->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
        frame->setFrameShape(QFrame::StyledPanel);
        frame->setFrameShadow(QFrame::Raised);
        verticalLayout_2 = new QVBoxLayout(frame);
        verticalLayout_2->setObjectName("verticalLayout_2");
        label_6 = new QLabel(frame);
        label_6->setObjectName("label_6");
        QFont bold = label_6->font();
        bold.setBold(true);
        label_6->setFont(bold);
        verticalLayout_2->addWidget(label_6);
        recentRequestsView = new QTableView(frame);
        recentRequestsView->setObjectName("recentRequestsView");
        // Makes the view emit customContextMenuRequested instead of handling the menu event
        // itself; the constructor connects that signal to showMenu.
        recentRequestsView->setContextMenuPolicy(Qt::CustomContextMenu);
        // Tab leaves the table for the buttons below instead of walking from cell to cell, which
        // the tab order set up later relies on.
        recentRequestsView->setTabKeyNavigation(false);
        recentRequestsView->setSortingEnabled(true);
        verticalLayout_2->addWidget(recentRequestsView);
        horizontalLayout_2 = new QHBoxLayout();
        horizontalLayout_2->setObjectName("horizontalLayout_2");
        showRequestButton = push(frame, "showRequestButton");
        // Nothing is selected yet; recentRequestsView_selectionChanged switches this button and
        // the remove button from then on.
        showRequestButton->setEnabled(false);
        showRequestButton->setIcon(QIcon(":/icons/eye"));
        horizontalLayout_2->addWidget(showRequestButton);
        removeRequestButton = push(frame, "removeRequestButton");
        removeRequestButton->setEnabled(false);
        removeRequestButton->setIcon(QIcon(":/icons/remove"));
        horizontalLayout_2->addWidget(removeRequestButton);
        horizontalLayout_2->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
        verticalLayout_2->addLayout(horizontalLayout_2);
        // With a stretch of 1 against 0 for the form and the spacer, spare height goes to the
        // history.
        verticalLayout->addWidget(frame, 1);
    }

    // A buddy receives the focus when the shortcut of its label is pressed, so the & in the label
    // texts works for the field beside it.
    void setupBuddiesAndTabOrder()
    {
        label_2->setBuddy(reqLabel);
        label->setBuddy(reqAmount);
        label_3->setBuddy(reqMessage);
        // Each call places its second widget right after its first, so the pairs form one chain
        // only if each starts where the one before ended.
        QWidget::setTabOrder(reqLabel, reqAmount);
        QWidget::setTabOrder(reqAmount, addressType);
        QWidget::setTabOrder(addressType, reqMessage);
        QWidget::setTabOrder(reqMessage, receiveButton);
        QWidget::setTabOrder(receiveButton, clearButton);
        QWidget::setTabOrder(clearButton, recentRequestsView);
        QWidget::setTabOrder(recentRequestsView, showRequestButton);
        QWidget::setTabOrder(showRequestButton, removeRequestButton);
    }

    void setupTexts()
    {
        // This class is no QObject and has no tr of its own. The context has to be the dialog's
        // class name for these texts to be found with the dialog's other translations.
        auto tr = [](const char* text) { return QCoreApplication::translate("ReceiveCoinsDialog", text); };
        const QString amount_tip = tr("An optional amount to request. Leave this empty or zero to not request a specific amount.");
        label_5->setText(tr("Use this form to request payments. All fields are <b>optional</b>."));
        label_2->setText(tr("&Label:"));
        label_2->setToolTip(tr("An optional label to associate with the new receiving address."));
        reqLabel->setToolTip(tr("An optional label to associate with the new receiving address (used by you to identify an invoice).  It is also attached to the payment request."));
        label->setText(tr("&Amount:"));
        label->setToolTip(amount_tip);
        reqAmount->setToolTip(amount_tip);
        label_3->setText(tr("&Message:"));
        label_3->setToolTip(tr("An optional message to attach to the payment request, which will be displayed when the request is opened. Note: The message will not be sent with the payment over the Vorlent network."));
        reqMessage->setToolTip(tr("An optional message that is attached to the payment request and may be displayed to the sender."));
        receiveButton->setText(tr("&Create new receiving address"));
        clearButton->setText(tr("Clear"));
        clearButton->setToolTip(tr("Clear all fields of the form."));
        label_6->setText(tr("Requested payments history"));
        showRequestButton->setText(tr("Show"));
        showRequestButton->setToolTip(tr("Show the selected request (does the same as double clicking an entry)"));
        removeRequestButton->setText(tr("Remove"));
        removeRequestButton->setToolTip(tr("Remove the selected entries from the list"));
    }
};
} // namespace Ui

// Builds the page without a wallet. The style may be null, which counts the same as one without
// button images.
ReceiveCoinsDialog::ReceiveCoinsDialog(const PlatformStyle* _platformStyle, QWidget* parent)
    : QDialog(parent, Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      ui(new Ui::ReceiveCoinsDialog),
      platformStyle(_platformStyle)
{
    ui->setupUi(this);
    // Enter in the label or message field then asks for the address.
    ui->receiveButton->setDefault(true);

    if (platformStyle && platformStyle->getButtonImages()) {
        ui->clearButton->setIcon(platformStyle->SingleColorIcon(":/icons/remove"));
        ui->receiveButton->setIcon(platformStyle->SingleColorIcon(":/icons/receiving_addresses"));
        ui->showRequestButton->setIcon(platformStyle->SingleColorIcon(":/icons/eye"));
        ui->removeRequestButton->setIcon(platformStyle->SingleColorIcon(":/icons/remove"));
    } else {
        // A style without button images gets plain text buttons, so the icons from setupUi are
        // taken off again.
        ui->clearButton->setIcon(QIcon());
        ui->receiveButton->setIcon(QIcon());
        ui->showRequestButton->setIcon(QIcon());
        ui->removeRequestButton->setIcon(QIcon());
    }

    contextMenu = new QMenu(this);
    contextMenu->addAction(tr("Copy &URI"), this, &ReceiveCoinsDialog::copyURI);
    contextMenu->addAction(tr("&Copy address"), this, &ReceiveCoinsDialog::copyAddress);
    // This action and the next two are kept as members because showMenu switches them by what the
    // record holds. The URI and the address can be copied from any record, so their actions need
    // no switching.
    copyLabelAction = contextMenu->addAction(tr("Copy &label"), this, &ReceiveCoinsDialog::copyLabel);
    copyMessageAction = contextMenu->addAction(tr("Copy &message"), this, &ReceiveCoinsDialog::copyMessage);
    copyAmountAction = contextMenu->addAction(tr("Copy &amount"), this, &ReceiveCoinsDialog::copyAmount);
    connect(ui->recentRequestsView, &QWidget::customContextMenuRequested, this, &ReceiveCoinsDialog::showMenu);
    connect(ui->clearButton, &QPushButton::clicked, this, &ReceiveCoinsDialog::clear);

    QTableView* tableView = ui->recentRequestsView;
    tableView->verticalHeader()->hide();
    tableView->setAlternatingRowColors(true);
    tableView->setSelectionBehavior(QAbstractItemView::SelectRows);
    // Removal depends on this mode: it passes the first selected row and a count, which would hit
    // wrong rows if the selection could have gaps.
    tableView->setSelectionMode(QAbstractItemView::ContiguousSelection);
}

// Keeps the table's column layout for the next page, which setModel restores under the same key.
// The header has to be read while the widgets live; they go later, in the base class destructor.
ReceiveCoinsDialog::~ReceiveCoinsDialog()
{
    QSettings settings;
    settings.setValue("RecentRequestsViewHeaderState", ui->recentRequestsView->horizontalHeader()->saveState());
    delete ui;
}

// The width the amount column needs: that of its present content, widened for a sample amount of
// twelve digits in base units, written in the display unit, and for the text shown without an
// amount. It is worked out at each call, so it follows a change of unit; without a model the unit
// is VNT.
int ReceiveCoinsDialog::amountColumnNeed() const
{
    const QTableView& table = *ui->recentRequestsView;
    const int column{RecentRequestsTableModel::Amount};
    const int need{GUIUtil::ColumnContentWidth(table, *table.horizontalHeader(), column)};
    const VorlentUnit unit{model && model->getOptionsModel() ? model->getOptionsModel()->getDisplayUnit() : VorlentUnit::VNT};
    return GUIUtil::ColumnWidthFor(table, {VorlentUnits::format(unit, 9'999'99999999), QCoreApplication::translate("RecentRequestsTableModel", "(no amount requested)")}, need);
}

void ReceiveCoinsDialog::keepRoomForColumns()
{
    // The date as it stands, with the room of a scroll bar beside; the other columns keep their
    // least widths and, where the page has less room than they need, the table scrolls them
    // sideways by its own scroll bar, so that the page itself and the form above stay in place.
    QTableView* table = ui->recentRequestsView;
    const QHeaderView* header = table->horizontalHeader();
    // With a date column of 130 pixels, a frame of 1 and a scroll bar of 16, the least width is
    // 130 + 2 + 16 = 148. The date column must have its final width before this is called.
    table->setMinimumWidth(header->sectionSize(RecentRequestsTableModel::Date) + 2 * table->frameWidth() +
                           table->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, table));
}

// Ties the page to a wallet. Call it once with a model: connections and address types are added to
// what is there, not put in its place. A null model, or one without options, is stored but sets up
// nothing more, and the slots test for that themselves.
void ReceiveCoinsDialog::setModel(WalletModel* _model)
{
    model = _model;
    if (!_model || !_model->getOptionsModel()) return;

    _model->getRecentRequestsTableModel()->sort(RecentRequestsTableModel::Date, Qt::DescendingOrder);
    connect(_model->getOptionsModel(), &OptionsModel::displayUnitChanged, this, &ReceiveCoinsDialog::updateDisplayUnit);
    // The signal tells of later changes only, so the present unit is fetched here.
    updateDisplayUnit();

    QTableView* tableView = ui->recentRequestsView;
    tableView->setModel(_model->getRecentRequestsTableModel());
    tableView->sortByColumn(RecentRequestsTableModel::Date, Qt::DescendingOrder);
    // The view gets its selection model together with its model, so this connection can't be made
    // before setModel on the view.
    connect(tableView->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &ReceiveCoinsDialog::recentRequestsView_selectionChanged);
    // A header without sections keeps no widths: the saved layout or the defaults once the
    // table has the model's columns.
    QHeaderView* header = tableView->horizontalHeader();
    QSettings settings;
    // Fails on an empty or unreadable state, as on a first start; the default widths serve then.
    if (!header->restoreState(settings.value("RecentRequestsViewHeaderState").toByteArray())) {
        tableView->setColumnWidth(RecentRequestsTableModel::Date, 130);
        tableView->setColumnWidth(RecentRequestsTableModel::Label, 120);
        tableView->setColumnWidth(RecentRequestsTableModel::Amount, 180);
        header->setMinimumSectionSize(130);
        header->setStretchLastSection(true);
    }
    // Saved or default, the date's width suits the font it was made in: at least the date and
    // time whole in the present one, which 130 pixels or a smaller font's width cut short.
    const int date_need{GUIUtil::ColumnWidthFor(*tableView, {GUIUtil::WidestDateTimeStr(QFontMetrics(tableView->font()))},
                                                std::max(header->sectionSizeHint(RecentRequestsTableModel::Date),
                                                         static_cast<QAbstractItemView*>(tableView)->sizeHintForColumn(RecentRequestsTableModel::Date)))};
    // The width only grows: with a need of 150 pixels, a column of 130 becomes 150 and one of 200
    // that the user has dragged wide stays.
    if (header->sectionSize(RecentRequestsTableModel::Date) < date_need) header->resizeSection(RecentRequestsTableModel::Date, date_need);
    // The amount, the last column, takes room from the message and then the label when a
    // saved layout leaves it too little.
    GUIUtil::KeepLastColumnReadable(
        tableView, [this] { return amountColumnNeed(); },
        {RecentRequestsTableModel::Message, RecentRequestsTableModel::Label}, tableView->horizontalHeader()->minimumSectionSize());
    // Comes after the date column has been widened, since the table's least width is taken from
    // it.
    keepRoomForColumns();

    // One entry of the address type list. The texts are only marked for translation in the table
    // below; the loop translates them when it adds the entry.
    struct Choice {
        OutputType type;
        const char* text;
        const char* tip;
    };
    const Choice choices[] = {
        {OutputType::LEGACY, QT_TR_NOOP("Base58 (Legacy)"), QT_TR_NOOP("Not recommended due to higher fees and less protection against typos.")},
        {OutputType::P2SH_SEGWIT, QT_TR_NOOP("Base58 (P2SH-SegWit)"), QT_TR_NOOP("Generates an address compatible with older wallets.")},
        {OutputType::BECH32, QT_TR_NOOP("Bech32 (SegWit)"), QT_TR_NOOP("Generates a native segwit address (VIP-173). Some old wallets don't support it.")},
        {OutputType::BECH32M, QT_TR_NOOP("Bech32m (Taproot)"), QT_TR_NOOP("Bech32m (VIP-350) is an upgrade to Bech32, wallet support is still limited.")},
    };
    const bool taproot = _model->wallet().taprootEnabled();
    const OutputType default_type = _model->wallet().getDefaultAddressType();
    for (const Choice& choice : choices) {
        // The Taproot entry is left out for a wallet that can't make such addresses. It is the
        // last choice, so the indexes of the others don't move.
        if (choice.type == OutputType::BECH32M && !taproot) continue;
        const int index = ui->addressType->count();
        // The type travels as an int in the item's user data, and on_receiveButton_clicked casts
        // it back. Entries are thus recognised by their type, not by their position or text.
        ui->addressType->addItem(tr(choice.text), static_cast<int>(choice.type));
        ui->addressType->setItemData(index, tr(choice.tip), Qt::ToolTipRole);
        // For a Bech32 default the third pass finds two entries, so index 2 is chosen. Should no
        // entry match the default, the first stays chosen, because a combo box selects the first
        // item it is given.
        if (choice.type == default_type) ui->addressType->setCurrentIndex(index);
    }

    // The wallet model emits this on the GUI thread, so the button follows at once.
    ui->receiveButton->setEnabled(_model->wallet().canGetAddresses());
    // The signal reports a change without the new state, so the wallet is asked again. With this
    // page as the context object, the connection ends when either the page or the wallet model is
    // destroyed.
    connect(_model, &WalletModel::canGetAddressesChanged, this,
            [this, _model] { ui->receiveButton->setEnabled(_model->wallet().canGetAddresses()); }, Qt::DirectConnection);
}

// Empties the form and puts the amount field back to the unit from the options. The chosen address
// type stays, so several addresses of one type can be made in a row.
void ReceiveCoinsDialog::clear()
{
    ui->reqAmount->clear();
    ui->reqLabel->setText("");
    ui->reqMessage->setText("");
    updateDisplayUnit();
}

// Escape ends up here. The base class would hide the dialog, and this one is a page that has to
// stay in view, so only the form is emptied.
void ReceiveCoinsDialog::reject()
{
    clear();
}

// Empties the form without closing the page, for the same reason as reject.
void ReceiveCoinsDialog::accept()
{
    clear();
}

void ReceiveCoinsDialog::updateDisplayUnit()
{
    // The clear button is connected before any model is set, so this can be reached without one.
    if (!model || !model->getOptionsModel()) return;
    ui->reqAmount->setDisplayUnit(model->getOptionsModel()->getDisplayUnit());
}

// Makes the address first and looks at the outcome after: the model returns the address and keeps
// the result of the edit for the switch below. The form is emptied at the end whether or not it
// worked.
void ReceiveCoinsDialog::on_receiveButton_clicked()
{
    if (!model || !model->getOptionsModel() || !model->getAddressTableModel() || !model->getRecentRequestsTableModel()) return;

    const QString label = ui->reqLabel->text();
    const auto address_type = static_cast<OutputType>(ui->addressType->currentData().toInt());
    // The wallet may have to be unlocked for this. The address is of use only if the edit result
    // is EditOk.
    const QString address = model->getAddressTableModel()->addRow(AddressTableModel::Receive, label, "", address_type);
    // The page has no window title of its own: its boxes are titled by the action.
    const QString box_title{GUIUtil::BoxTitle(*this, tr("Create new receiving address"))};

    switch (model->getAddressTableModel()->getEditResult()) {
    case AddressTableModel::EditOk: {
        // The amount and the message go into the request alone; the address table got just the
        // label and the type. An amount of 0 stands for no amount requested.
        SendCoinsRecipient info(address, label, ui->reqAmount->value(), ui->reqMessage->text());
        auto* dialog = new ReceiveRequestDialog(this);
        // The dialog is shown without blocking and the page keeps no pointer to it, so it must
        // delete itself when closed. Several can be open at once.
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setModel(model);
        dialog->setInfo(info);
        // Shown before the request goes into the history, so the user sees the new address even
        // when storing the request fails.
        dialog->show();
        // The address is the wallet's already: a request it could not keep is only missing from the history.
        if (const util::Result<void> kept{model->getRecentRequestsTableModel()->addNewRequest(info)}; !kept) {
            GUIUtil::ShowRefusal(this, box_title,
                                 tr("The wallet could not keep this payment request: it is not in the requested payments history. The address %1 is kept.").arg(address),
                                 QString::fromStdString(util::ResultErrorString(kept).translated));
        }
        break;
    }
    case AddressTableModel::EditUnlockFailed:
        QMessageBox::critical(this, box_title, tr("Could not unlock wallet."), QMessageBox::Ok, QMessageBox::Ok);
        break;
    case AddressTableModel::EditKeyGenerationFailed:
        // The reason kept by the model goes along with the general text.
        GUIUtil::ShowRefusal(this, box_title, tr("Could not generate new %1 address").arg(QString::fromStdString(FormatOutputType(address_type))),
                             model->getAddressTableModel()->getEditError());
        break;
    case AddressTableModel::EditNoChanges:
    case AddressTableModel::EditInvalidAddress:
    case AddressTableModel::EditDuplicateAddress:
    case AddressTableModel::EditStoreFailed:
        assert(false); // a new receiving address never ends this way
    }
    // Reached after refusals too. The label and message were read before this, and the dialog has
    // its own request data, so nothing still depends on the fields.
    clear();
}

// Also called by on_showRequestButton_clicked for each selected row. The table shows the requests
// model directly, with no proxy between, so the row of the index is the row of the record even
// after sorting.
void ReceiveCoinsDialog::on_recentRequestsView_doubleClicked(const QModelIndex& index)
{
    const RecentRequestsTableModel* submodel = model->getRecentRequestsTableModel();
    auto* dialog = new ReceiveRequestDialog(this);
    dialog->setModel(model);
    dialog->setInfo(submodel->record(index.row()).recipient);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->show();
}

// The two arguments hold only the difference from the selection before. Whether anything is still
// selected has to be read from the selection model.
void ReceiveCoinsDialog::recentRequestsView_selectionChanged(const QItemSelection& selected, const QItemSelection& deselected)
{
    const bool enable = !ui->recentRequestsView->selectionModel()->selectedRows().isEmpty();
    ui->showRequestButton->setEnabled(enable);
    ui->removeRequestButton->setEnabled(enable);
}

void ReceiveCoinsDialog::on_showRequestButton_clicked()
{
    // The view has no selection model until it has been given a model, so that is tested as well.
    if (!model || !model->getRecentRequestsTableModel() || !ui->recentRequestsView->selectionModel()) return;
    const QModelIndexList selection = ui->recentRequestsView->selectionModel()->selectedRows();
    // Opens one dialog per selected row; three rows give three dialogs.
    for (const QModelIndex& index : selection) on_recentRequestsView_doubleClicked(index);
}

void ReceiveCoinsDialog::on_removeRequestButton_clicked()
{
    if (!model || !model->getRecentRequestsTableModel() || !ui->recentRequestsView->selectionModel()) return;
    const QModelIndexList selection = ui->recentRequestsView->selectionModel()->selectedRows();
    // An empty list has no first element to take below.
    if (selection.empty()) return;
    // The selection is one contiguous range of rows.
    const QModelIndex first = selection.at(0);
    // With rows 2 to 4 selected this removes three rows starting at row 2.
    model->getRecentRequestsTableModel()->removeRows(first.row(), selection.length(), first.parent());
}

// The first selected row, or an invalid index when there is no model or no selection. The callers
// test just isValid before they use the model, so the null checks here cover them too.
QModelIndex ReceiveCoinsDialog::selectedRow()
{
    if (!model || !model->getRecentRequestsTableModel() || !ui->recentRequestsView->selectionModel()) return QModelIndex();
    const QModelIndexList selection = ui->recentRequestsView->selectionModel()->selectedRows();
    if (selection.empty()) return QModelIndex();
    return selection.at(0);
}

// Copies one cell of the first selected row; without a selection the clipboard stays as it is. The
// edit role is asked for, so the cell's value is copied and not the text made for display.
void ReceiveCoinsDialog::copyColumnToClipboard(int column)
{
    const QModelIndex first = selectedRow();
    if (!first.isValid()) return;
    GUIUtil::setClipboard(model->getRecentRequestsTableModel()->index(first.row(), column).data(Qt::EditRole).toString());
}

void ReceiveCoinsDialog::showMenu(const QPoint& point)
{
    const QModelIndex sel = selectedRow();
    // A right click with nothing selected opens no menu.
    if (!sel.isValid()) return;
    const RecentRequestRecord& rec = model->getRecentRequestsTableModel()->record(sel.row());
    copyLabelAction->setEnabled(!rec.recipient.label.isEmpty());
    copyMessageAction->setEnabled(!rec.recipient.message.isEmpty());
    // A zero amount means none was requested, so there is nothing to copy. Empty labels and
    // messages are treated the same way above.
    copyAmountAction->setEnabled(rec.recipient.amount != 0);
    // The menu opens at the mouse pointer and the position passed in isn't used. It runs an event
    // loop of its own, so the record is read before it and not after.
    contextMenu->exec(QCursor::pos());
}

void ReceiveCoinsDialog::copyURI()
{
    const QModelIndex sel = selectedRow();
    if (!sel.isValid()) return;
    // The URI is built from the whole stored recipient, not from the cells of the table.
    GUIUtil::setClipboard(GUIUtil::formatVorlentURI(model->getRecentRequestsTableModel()->record(sel.row()).recipient));
}

void ReceiveCoinsDialog::copyAddress()
{
    const QModelIndex sel = selectedRow();
    if (!sel.isValid()) return;
    // Read from the record, not through a column as the label, message and amount are.
    GUIUtil::setClipboard(model->getRecentRequestsTableModel()->record(sel.row()).recipient.address);
}

void ReceiveCoinsDialog::copyLabel()
{
    copyColumnToClipboard(RecentRequestsTableModel::Label);
}

void ReceiveCoinsDialog::copyMessage()
{
    copyColumnToClipboard(RecentRequestsTableModel::Message);
}

// The menu offers this only for a nonzero amount.
void ReceiveCoinsDialog::copyAmount()
{
    copyColumnToClipboard(RecentRequestsTableModel::Amount);
}
