/*
 * Shows the entries of one kind from a wallet's address book in a searchable, sortable table,
 * either to choose an address or to manage the list. Entries come from AddressTableModel through a
 * proxy that filters by kind and search text; edits and deletions go back the same way, and a row
 * changes once the wallet has reported the change to the model. The view counts rows as the proxy
 * does, so they are mapped wherever the source model is addressed directly. The constructor sets
 * up what depends on mode and tab, setModel then connects the data, and done() reads the selected
 * address for getChosenAddress().
 */
#include <qt/addressbookpage.h>

#include <qt/addresstablemodel.h>
#include <qt/csvmodelwriter.h>
#include <qt/editaddressdialog.h>
#include <qt/guiutil.h>
#include <qt/platformstyle.h>
#include <qt/scrollroom.h>

#include <QCursor>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QScrollBar>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QResizeEvent>
#include <QSortFilterProxyModel>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QVBoxLayout>

/** The rows of one kind, filtered by the search text in address or label. */
class AddressBookSortFilterProxyModel final : public QSortFilterProxyModel
{
    const QString m_type;

public:
    AddressBookSortFilterProxyModel(const QString& type, QObject* parent) : QSortFilterProxyModel(parent), m_type(type)
    {
        setDynamicSortFilter(true);
        setFilterCaseSensitivity(Qt::CaseInsensitive);
        setSortCaseSensitivity(Qt::CaseInsensitive);
    }

protected:
    bool filterAcceptsRow(int row, const QModelIndex& parent) const override
    {
        auto model = sourceModel();
        auto label = model->index(row, AddressTableModel::LabelColumn, parent);
        // The kind decides before any text is looked at. A hidden entry gives an empty value here,
        // which equals neither type, so no search can bring it up.
        if (model->data(label, AddressTableModel::KindRole).toString() != m_type) return false;
        auto address = model->index(row, AddressTableModel::AddressColumn, parent);
        const auto pattern = filterRegularExpression();
        // Both texts are read in the display role, so a row without a label is also found by the
        // placeholder the model shows in its place.
        return model->data(address).toString().contains(pattern) || model->data(label).toString().contains(pattern);
    }
};

/** The table's own editor: an edit the wallet refuses to store is told in the same box as the
 *  edit dialog's, after the editor has closed; the row goes on showing what the wallet holds. */
class AddressBookEditDelegate final : public QStyledItemDelegate
{
    QWidget* const m_page;

public:
    explicit AddressBookEditDelegate(QWidget* page) : QStyledItemDelegate(page), m_page(page) {}

    // The base class passes the edit to setData but gives no result back, so the outcome is read
    // from the source model behind the proxy. With any other model the edit goes through without a
    // box.
    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override
    {
        auto* proxy = qobject_cast<QSortFilterProxyModel*>(model);
        auto* table = proxy ? qobject_cast<AddressTableModel*>(proxy->sourceModel()) : nullptr;
        // Called for its effect alone: a refusal left by an earlier write, such as one from
        // addRow, must not be taken for this edit's.
        if (table) table->takeStoreRefused();
        QStyledItemDelegate::setModelData(editor, model, index);
        if (!table || !table->takeStoreRefused()) return;
        // Queued: a box opened while the editor commits would take its focus and commit again.
        QMetaObject::invokeMethod(
            m_page, [page = m_page, cause = table->getEditError()] {
                // The cause was copied when the call was queued, because a later write may replace
                // the model's error text before the box opens. Qt drops the call if the page is
                // destroyed first.
                GUIUtil::ShowRefusal(page, page->windowTitle(), EditAddressDialog::tr("The wallet could not store the address book entry. Nothing was changed."), cause);
            },
            Qt::QueuedConnection);
    }
};

namespace Ui {
// Pointers to the page's widgets, filled by setupUi. The widgets are children of the dialog and go
// with it; deleting this object frees only the pointers.
class AddressBookPage
{
public:
    QVBoxLayout* verticalLayout;
    QLabel* labelExplanation;
    QLineEdit* searchLineEdit;
    QTableView* tableView;
    QHBoxLayout* horizontalLayout;
    QPushButton* newAddress;
    QPushButton* copyAddress;
    QPushButton* deleteAddress;
    QPushButton* exportButton;
    QPushButton* closeButton;

    void setupUi(QDialog* dialog)
    {
        dialog->setObjectName("AddressBookPage");
        dialog->resize(760, 380);
        verticalLayout = new QVBoxLayout(dialog);
        // Whole at the window's least size too: its lines ask for their height at each width.
        labelExplanation = new GUIUtil::WrappingLabel(dialog);
        labelExplanation->setObjectName("labelExplanation");
        labelExplanation->setTextFormat(Qt::PlainText);
        verticalLayout->addWidget(labelExplanation);
        searchLineEdit = new QLineEdit(dialog);
        searchLineEdit->setObjectName("searchLineEdit");
        verticalLayout->addWidget(searchLineEdit);
        tableView = new QTableView(dialog);
        tableView->setObjectName("tableView");
        tableView->setContextMenuPolicy(Qt::CustomContextMenu);
        tableView->setAlternatingRowColors(true);
        tableView->setSelectionMode(QAbstractItemView::SingleSelection);
        tableView->setSelectionBehavior(QAbstractItemView::SelectRows);
        tableView->setSortingEnabled(true);
        tableView->verticalHeader()->setVisible(false);
        verticalLayout->addWidget(tableView);
        horizontalLayout = new QHBoxLayout();
        auto button = [&](const char* name) {
            auto* b = new QPushButton(dialog);
            // The name is part of the wiring: QMetaObject::connectSlotsByName joins the child
            // called newAddress to the slot on_newAddress_clicked. A name and its slot must change
            // together, or the button does nothing and the compiler does not notice.
            b->setObjectName(name);
            // Push buttons in a dialog are otherwise auto-default, and Enter in the search field
            // could press one of them.
            b->setAutoDefault(false);
            horizontalLayout->addWidget(b);
            return b;
        };
        newAddress = button("newAddress");
        copyAddress = button("copyAddress");
        deleteAddress = button("deleteAddress");
        horizontalLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
        exportButton = button("exportButton");
        closeButton = button("closeButton");
        closeButton->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Minimum);
        verticalLayout->addLayout(horizontalLayout);
        // On a screen too low for the explanation and the table they scroll; the buttons stay
        // in sight.
        GUIUtil::ScrollAllBut(*verticalLayout, 1, "contentArea");
        auto tr = [](const char* text) { return QCoreApplication::translate("AddressBookPage", text); };
        searchLineEdit->setPlaceholderText(tr("Enter address or label to search"));
        tableView->setToolTip(tr("Right-click to edit address or label"));
        newAddress->setToolTip(tr("Create a new address"));
        newAddress->setText(tr("&New"));
        copyAddress->setToolTip(tr("Copy the currently selected address to the system clipboard"));
        copyAddress->setText(tr("&Copy"));
        deleteAddress->setToolTip(tr("Delete the currently selected address from the list"));
        deleteAddress->setText(tr("&Delete"));
        exportButton->setToolTip(tr("Export the data in the current tab to a file"));
        exportButton->setText(tr("&Export"));
        closeButton->setText(tr("C&lose"));
    }
};
} // namespace Ui

AddressBookPage::AddressBookPage(const PlatformStyle* platformStyle, Mode _mode, Tabs _tab, QWidget* parent)
    : QDialog(parent, Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      ui(new Ui::AddressBookPage),
      mode(_mode),
      tab(_tab)
{
    ui->setupUi(this);
    // Must follow setupUi, which creates the named children this looks for.
    QMetaObject::connectSlotsByName(this);

    if (platformStyle && platformStyle->getButtonImages()) {
        ui->newAddress->setIcon(platformStyle->SingleColorIcon(":/icons/add"));
        ui->copyAddress->setIcon(platformStyle->SingleColorIcon(":/icons/editcopy"));
        ui->deleteAddress->setIcon(platformStyle->SingleColorIcon(":/icons/remove"));
        ui->exportButton->setIcon(platformStyle->SingleColorIcon(":/icons/export"));
    } else {
        ui->newAddress->setIcon(QIcon());
        ui->copyAddress->setIcon(QIcon());
        ui->deleteAddress->setIcon(QIcon());
        ui->exportButton->setIcon(QIcon());
    }

    if (mode == ChooseAddress) {
        switch (tab) {
        case SendingList: setWindowTitle(tr("Choose the address to send coins to")); break;
        case ReceivingList: setWindowTitle(tr("Choose the address to receive coins with")); break;
        }
        // accept() ends in done(), which picks up the selected row. The same double click must not
        // open an editor, hence no edit triggers.
        connect(ui->tableView, &QTableView::doubleClicked, this, &QDialog::accept);
        ui->tableView->setEditTriggers(QAbstractItemView::NoEditTriggers);
        ui->tableView->setFocus();
        ui->closeButton->setText(tr("C&hoose"));
        ui->exportButton->hide();
    } else {
        // The view does not take ownership of a delegate; the page owns it as its parent.
        ui->tableView->setItemDelegate(new AddressBookEditDelegate(this));
    }
    switch (tab) {
    case SendingList:
        ui->labelExplanation->setText(tr("These are your Vorlent addresses for sending payments. Always check the amount and the receiving address before sending coins."));
        ui->deleteAddress->setVisible(true);
        ui->newAddress->setVisible(true);
        break;
    case ReceivingList:
        ui->labelExplanation->setText(tr("These are your Vorlent addresses for receiving payments. Use the 'Create new receiving address' button in the receive tab to create new addresses.\nSigning is only possible with addresses of the type 'legacy'."));
        // removeRows refuses receiving entries, so this tab offers no way to delete, neither here
        // nor in the context menu.
        ui->deleteAddress->setVisible(false);
        ui->newAddress->setVisible(false);
        break;
    }

    QAction* copyAddressAction = new QAction(tr("&Copy Address"), this);
    QAction* copyLabelAction = new QAction(tr("Copy &Label"), this);
    QAction* editAction = new QAction(tr("&Edit"), this);
    contextMenu = new QMenu(this);
    contextMenu->addAction(copyAddressAction);
    contextMenu->addAction(copyLabelAction);
    contextMenu->addAction(editAction);
    connect(copyAddressAction, &QAction::triggered, this, &AddressBookPage::on_copyAddress_clicked);
    connect(copyLabelAction, &QAction::triggered, this, &AddressBookPage::onCopyLabelAction);
    connect(editAction, &QAction::triggered, this, &AddressBookPage::onEditAction);
    if (tab == SendingList) {
        QAction* deleteAction = new QAction(tr("&Delete"), this);
        contextMenu->addAction(deleteAction);
        connect(deleteAction, &QAction::triggered, this, &AddressBookPage::on_deleteAddress_clicked);
    }

    connect(ui->tableView, &QWidget::customContextMenuRequested, this, &AddressBookPage::contextualMenu);
    // Close and Choose are the same button. Both accept, and done() turns that into a rejection
    // when it has no address to return.
    connect(ui->closeButton, &QPushButton::clicked, this, &QDialog::accept);

    GUIUtil::handleCloseWindowShortcut(this);
}

AddressBookPage::~AddressBookPage()
{
    delete ui;
}

void AddressBookPage::setModel(AddressTableModel* _model)
{
    this->model = _model;
    if (!_model) return;

    proxyModel = new AddressBookSortFilterProxyModel(tab == ReceivingList ? AddressTableModel::Receive : AddressTableModel::Send, this);
    // Done before the page connects to rowsInserted below: slots run in the order of connection,
    // so the proxy has taken in a new row by the time selectNewAddress asks for its place.
    proxyModel->setSourceModel(_model);

    connect(ui->searchLineEdit, &QLineEdit::textChanged, proxyModel, [this](const QString& text) {
        // The conversion ties the pattern to the whole text with \A and \z; both are replaced so
        // that a part of the text is enough. For bob it makes \A(?:bob)\z, of which (?:bob)
        // remains, and that matches Bobby too. The characters * and ? keep their wildcard meaning.
        proxyModel->setFilterRegularExpression(QRegularExpression(QRegularExpression::wildcardToRegularExpression(text).replace("\\A", "").replace("\\z", ""),
                                                                  QRegularExpression::CaseInsensitiveOption));
    });

    // Comes before the header and selection calls below: the header has no sections to configure
    // without a model, and the view makes a new selection model whenever it is given a model.
    ui->tableView->setModel(proxyModel);
    ui->tableView->sortByColumn(0, Qt::AscendingOrder);
    ui->tableView->horizontalHeader()->setSectionResizeMode(AddressTableModel::LabelColumn, QHeaderView::Stretch);
    ui->tableView->horizontalHeader()->setSectionResizeMode(AddressTableModel::AddressColumn, QHeaderView::ResizeToContents);
    // At the window's least size, one whole row beneath the header (whose height its titles
    // give), a sideways scroll bar beside.
    QTableView& table{*ui->tableView};
    // The vertical header is hidden, yet its default section size is still the height of a row.
    // With a frame of 1, a header of 24, a row of 30 and a scroll bar of 16, the least height is 2
    // + 24 + 30 + 16 = 72.
    table.setMinimumHeight(2 * table.frameWidth() + table.horizontalHeader()->sizeHint().height() + table.verticalHeader()->defaultSectionSize() +
                           table.horizontalScrollBar()->sizeHint().height());
    // The label column's least width follows the labels it shows; a person adding, renaming
    // or searching changes them.
    for (const auto signal : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved}) {
        connect(proxyModel, signal, this, &AddressBookPage::keepLabelsReadable);
    }
    connect(proxyModel, &QAbstractItemModel::dataChanged, this, &AddressBookPage::keepLabelsReadable);
    connect(proxyModel, &QAbstractItemModel::layoutChanged, this, &AddressBookPage::keepLabelsReadable);
    connect(proxyModel, &QAbstractItemModel::modelReset, this, &AddressBookPage::keepLabelsReadable);
    keepLabelsReadable();

    connect(ui->tableView->selectionModel(), &QItemSelectionModel::selectionChanged, this, &AddressBookPage::selectionChanged);
    connect(_model, &AddressTableModel::rowsInserted, this, &AddressBookPage::selectNewAddress);

    selectionChanged();
    this->updateWindowsTitleWithWalletName();
}

void AddressBookPage::on_copyAddress_clicked()
{
    GUIUtil::copyEntryData(ui->tableView, AddressTableModel::AddressColumn);
}

void AddressBookPage::onCopyLabelAction()
{
    GUIUtil::copyEntryData(ui->tableView, AddressTableModel::LabelColumn);
}

void AddressBookPage::onEditAction()
{
    if (!model) return;
    if (!ui->tableView->selectionModel()) return;
    QModelIndexList indexes = ui->tableView->selectionModel()->selectedRows();
    if (indexes.isEmpty()) return;

    // Shown without waiting, so the dialog must outlive this method and is made on the heap;
    // on_newAddress_clicked waits in exec() and keeps its dialog on the stack.
    auto dlg = new EditAddressDialog(tab == SendingList ? EditAddressDialog::ChangeSendingAddress : EditAddressDialog::ChangeReceivingAddress, this);
    dlg->setModel(model);
    // The view counts rows in sorted and filtered order, the dialog in the model's. With labels C,
    // A, B in source rows 0 to 2, the top row shown is A and maps to source row 1.
    QModelIndex origIndex = proxyModel->mapToSource(indexes.at(0));
    dlg->loadRow(origIndex.row());
    GUIUtil::ShowModalDialogAsynchronously(dlg);
}

void AddressBookPage::on_newAddress_clicked()
{
    if (!model) return;
    if (tab == ReceivingList) return;

    EditAddressDialog dlg(EditAddressDialog::AddSendingAddress, this);
    dlg.setModel(model);
    if (dlg.exec()) newAddressToSelect = dlg.getAddress();
}

void AddressBookPage::on_deleteAddress_clicked()
{
    QTableView* table = ui->tableView;
    if (!table->selectionModel()) return;
    QModelIndexList indexes = table->selectionModel()->selectedRows();
    // The proxy hands this on to AddressTableModel::removeRows. True means the wallet took the
    // deletion, and its report then removes the row. False leaves the entry in place, and the box
    // below adds the error text stored there, if any.
    if (indexes.isEmpty() || table->model()->removeRow(indexes.at(0).row())) return;
    GUIUtil::ShowRefusal(this, windowTitle(), tr("The wallet could not delete the address book entry. The entry is kept."), model->getEditError());
}

void AddressBookPage::selectionChanged()
{
    QTableView* table = ui->tableView;
    if (!table->selectionModel()) return;

    if (table->selectionModel()->hasSelection()) {
        switch (tab) {
        case SendingList:
            ui->deleteAddress->setEnabled(true);
            ui->deleteAddress->setVisible(true);
            break;
        case ReceivingList:
            ui->deleteAddress->setEnabled(false);
            ui->deleteAddress->setVisible(false);
            break;
        }
        ui->copyAddress->setEnabled(true);
    } else {
        ui->deleteAddress->setEnabled(false);
        ui->copyAddress->setEnabled(false);
    }
}

// A resize can come before setModel has run; keepLabelsReadable then finds no model and leaves the
// header alone.
void AddressBookPage::resizeEvent(QResizeEvent* event)
{
    QDialog::resizeEvent(event);
    keepLabelsReadable();
}

void AddressBookPage::keepLabelsReadable()
{
    // The stretching label column would otherwise give all the width a narrow window lacks,
    // down to a few letters of its title and labels, while every address stays whole. It keeps
    // its title and its labels whole, a long label up to half the table (elided beyond); an
    // address then wider than the rest is reached by the table's scroll bar.
    if (!ui->tableView->model()) return;
    QHeaderView& header = *ui->tableView->horizontalHeader();
    const int title{GUIUtil::HeaderTitleWidth(header, AddressTableModel::LabelColumn)};
    // In a viewport 600 wide with a title of 50, labels of 400 count as 300, labels of 120 stay
    // 120, and labels of 20 give way to the title: the least width is 300, 120 or 50.
    const int labels{std::min(GUIUtil::ColumnContentWidth(*ui->tableView, header, AddressTableModel::LabelColumn), ui->tableView->viewport()->width() / 2)};
    const int least{std::max(title, labels)};
    // The minimum holds for the whole header, so the address column gets it too. It is written
    // only when it differs, as this runs on every resize and row change.
    if (header.minimumSectionSize() != least) header.setMinimumSectionSize(least);
}

// accept() and reject() both end here, so the selected address is noted whichever way the dialog
// closes. With no address an acceptance becomes a rejection: a caller that sees Accepted gets a
// non-empty getChosenAddress().
void AddressBookPage::done(int retval)
{
    QTableView* table = ui->tableView;
    if (!table->selectionModel() || !table->model()) return;

    for (const QModelIndex& index : table->selectionModel()->selectedRows(AddressTableModel::AddressColumn)) {
        returnValue = table->model()->data(index).toString();
    }
    if (returnValue.isEmpty()) retval = Rejected;
    QDialog::done(retval);
}

void AddressBookPage::on_exportButton_clicked()
{
    QString filename = GUIUtil::getSaveFileName(this, tr("Export Address List"), QString(),
                                                //: Expanded name of the CSV file format.
                                                tr("Comma separated file") + QLatin1String(" (*.csv)"), nullptr);
    if (filename.isNull()) return;

    CSVModelWriter writer(filename);
    // The proxy rather than the source: the file gets the rows of this tab that pass the current
    // search.
    writer.setModel(proxyModel);
    // The edit role gives an empty label as it is; the display role would put the placeholder into
    // the file.
    writer.addColumn("Label", AddressTableModel::LabelColumn, Qt::EditRole);
    writer.addColumn("Address", AddressTableModel::AddressColumn, Qt::EditRole);

    if (!writer.write()) {
        GUIUtil::ShowPlainMessage(QMessageBox::Critical, this, tr("Exporting Failed"),
                              //: An error message. %1 is a stand-in argument for the name of the file we attempted to save to.
                              tr("There was an error trying to save the address list to %1. Please try again.").arg(filename));
    }
}

void AddressBookPage::contextualMenu(const QPoint& point)
{
    QModelIndex index = ui->tableView->indexAt(point);
    // No menu over empty space. Edit and Delete then work on the selected row, not on the index
    // found here.
    if (index.isValid()) contextMenu->exec(QCursor::pos());
}

// Runs for every insertion into the source model, also for a row of another kind or one the search
// hides; the proxy has no place for these and idx is invalid. Looking at begin alone is enough
// because the model inserts one row at a time.
void AddressBookPage::selectNewAddress(const QModelIndex& parent, int begin, int /*end*/)
{
    QModelIndex idx = proxyModel->mapFromSource(model->index(begin, AddressTableModel::AddressColumn, parent));
    if (idx.isValid() && (idx.data(Qt::EditRole).toString() == newAddressToSelect)) {
        ui->tableView->setFocus();
        ui->tableView->selectRow(idx.row());
        // Forgotten once found, so that later insertions leave the selection alone.
        newAddressToSelect.clear();
    }
}

void AddressBookPage::updateWindowsTitleWithWalletName()
{
    const QString walletName = this->model->GetWalletDisplayName();
    if (mode == ChooseAddress) return;
    if (tab == SendingList) {
        setWindowTitle(tr("Sending VKIV-addresses - %1").arg(walletName));
    } else if (tab == ReceivingList) {
        setWindowTitle(tr("Receiving VKIV-addresses - %1").arg(walletName));
    }
}
