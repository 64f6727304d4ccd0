/*
 * Shows the wallet's unspent outputs as tickable rows and estimates what spending the ticked ones
 * costs. updateView() builds the rows from the wallet and the current selection; a tick reaches
 * viewItemChanged(), which changes the coin control at once, and updateLabels() works from that
 * coin control and not from the rows. OK therefore has nothing to commit and only closes the
 * dialog. While rows are built or ticked in bulk the tree is disabled, which tells
 * viewItemChanged() to skip the estimate. A separate group of methods shares the list's width
 * among the columns whenever it is resized, refilled or sorted.
 */
#include <qt/coincontroldialog.h>

#include <interfaces/node.h>
#include <key_io.h>
#include <policy/policy.h>
#include <qt/addresstablemodel.h>
#include <qt/guiutil.h>
#include <qt/optionsmodel.h>
#include <qt/platformstyle.h>
#include <qt/scrollroom.h>
#include <qt/vorlentunits.h>
#include <qt/walletmodel.h>
#include <util/strencodings.h>
#include <wallet/coincontrol.h>

#include <QAction>
#include <QCursor>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QStyle>
#include <QSettings>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <optional>
#include <tuple>
#include <vector>

// Static like updateLabels(), which reads both: they have to hold the current payment before it is
// called. An empty list means that no payment amounts are known yet.
QList<CAmount> CoinControlDialog::payAmounts;
bool CoinControlDialog::fSubtractFeeFromAmount = false;

namespace {
constexpr unsigned int COIN_ESTIMATE_OUTPUT_BYTES{34};

//! Virtual bytes of an input spending the script; none for a witness version the estimate
//! cannot size, which is then left out like an unknown coin.
std::optional<unsigned int> CoinEstimateInputBytes(interfaces::Wallet& wallet, const CScript& script, bool& witness)
{
    int version;
    std::vector<unsigned char> program;
    if (script.IsWitnessProgram(version, program)) {
        // Returns before witness is set, so a coin that is left out doesn't add witness overhead
        // to the estimate.
        if (version > 1) return std::nullopt;
        witness = true;
        // Version 0 counts 67 whatever the length of its program.
        return version == 0 ? 67u : 57u;
    }
    CTxDestination dest;
    if (ExtractDestination(script, dest)) {
        if (const auto* pkh = std::get_if<PKHash>(&dest)) {
            CPubKey pubkey;
            // An uncompressed public key has 65 bytes instead of 33, 32 more, hence 180 against
            // 148. Scripts of other kinds, and keys the wallet doesn't know, fall through to 148.
            if (wallet.getPubKey(script, ToKeyID(*pkh), pubkey)) return pubkey.IsCompressed() ? 148u : 180u;
        }
    }
    return 148u;
}
} // namespace

// Recomputes the totals and writes them into the labels of the given dialog, which it finds by
// object name. The dialog must have all the labels looked up here except
// labelCoinControlInsuffFunds, the one tested for null. Besides showing figures it also changes
// m_coin_control: coins spent in the meantime are unselected.
void CoinControlDialog::updateLabels(wallet::CCoinControl& m_coin_control, WalletModel* model, QDialog* dialog)
{
    if (!model) return;

    CAmount nPayAmount = 0;
    for (const CAmount& amount : CoinControlDialog::payAmounts) nPayAmount += amount;

    unsigned int nQuantity = 0;
    unsigned int nBytes = 0;
    unsigned int nBytesInputs = 0;
    CAmount nAmount = 0;
    CAmount nPayFee = 0;
    CAmount nAfterFee = 0;
    CAmount nChange = 0;
    bool fWitness = false;

    const std::vector<COutPoint> vCoinControl{m_coin_control.ListSelected()};
    size_t i = 0;
    for (const auto& out : model->wallet().getCoins(vCoinControl)) {
        // Pairs each answer with the outpoint asked for, so it relies on getCoins() keeping the
        // order of the request. The index moves on before the skips below; otherwise a skipped
        // coin would shift the pairs after it and the wrong outpoint could be unselected.
        const COutPoint& outpoint = vCoinControl[i++];
        if (out.depth < 0) continue; // unknown or conflicted: left out, stays selected
        if (out.spent) {
            m_coin_control.UnSelect(outpoint);
            continue;
        }
        // A witness version the estimate cannot size is left out and stays selected, as an
        // unknown coin is; the wallet judges it when the transaction is built.
        bool witness = false;
        const auto input_bytes = CoinEstimateInputBytes(model->wallet(), out.output.scriptPubKey, witness);
        if (!input_bytes) continue;
        fWitness |= witness;
        ++nQuantity;
        nAmount += out.output.nValue;
        nBytesInputs += *input_bytes;
    }

    if (nQuantity > 0) {
        // One change output is always counted.
        nBytes = nBytesInputs + ((CoinControlDialog::payAmounts.size() > 0 ? CoinControlDialog::payAmounts.size() + 1 : 2) * COIN_ESTIMATE_OUTPUT_BYTES) + 10;
        // Two version 0 witness inputs and one payment: 2 * 67 for the inputs, 2 * 34 for payment
        // and change, and 10 make 212; the 2 + 2 added here give 216. Without payment amounts two
        // outputs are assumed as well.
        if (fWitness) nBytes += 2 + nQuantity; // marker, flag, and one stack count per input
        // Subtracting the fee from exactly the selected amount leaves no change output.
        if (CoinControlDialog::fSubtractFeeFromAmount && nAmount - nPayAmount == 0) nBytes -= COIN_ESTIMATE_OUTPUT_BYTES;

        // The fee is asked for once, at this size. Where nBytes is reduced further down, only the
        // shown byte count and the fee per byte follow.
        nPayFee = model->wallet().getMinimumFee(nBytes, m_coin_control, /*returned_target=*/nullptr, /*reason=*/nullptr);

        if (nPayAmount > 0) {
            // With the fee taken out of the payment, the change is simply selected minus paid.
            // Otherwise the sender bears the fee too: 100,000 selected, 90,000 paid and a fee of
            // 9,900 leave 100. A negative result means that the selection falls short.
            nChange = nAmount - nPayAmount;
            if (!CoinControlDialog::fSubtractFeeFromAmount) nChange -= nPayFee;
            if (nChange > 0) {
                // The real change script isn't known here. Pushing 24 bytes gives a script of 25
                // with the push opcode, as long as a pay-to-pubkey-hash script, and the length is
                // what the dust threshold is worked out from.
                const CTxOut txout(nChange, CScript() << std::vector<unsigned char>(24, 0));
                if (IsDust(txout, model->node().getDustRelayFee())) {
                    // Change too small to be worth an output goes to the fee. If the 100 left over
                    // is dust, a fee of 9,900 becomes 10,000 and the change 0.
                    nPayFee += nChange;
                    nChange = 0;
                    if (CoinControlDialog::fSubtractFeeFromAmount) nBytes -= COIN_ESTIMATE_OUTPUT_BYTES;
                }
            }
            // An estimate without change loses that output's bytes exactly once. With the fee
            // subtracted from the payment, the exact match was handled before the fee and dust
            // just above; this line covers the cases where the sender pays the fee.
            if (nChange == 0 && !CoinControlDialog::fSubtractFeeFromAmount) nBytes -= COIN_ESTIMATE_OUTPUT_BYTES;
        }
        // Held at 0 when the fee is larger than the selected amount.
        nAfterFee = std::max<CAmount>(nAmount - nPayFee, 0);
    }

    const VorlentUnit nDisplayUnit = model->getOptionsModel() ? model->getOptionsModel()->getDisplayUnit() : VorlentUnit::VNT;

    auto* l1 = dialog->findChild<QLabel*>("labelCoinControlQuantity");
    auto* l2 = dialog->findChild<QLabel*>("labelCoinControlAmount");
    auto* l3 = dialog->findChild<QLabel*>("labelCoinControlFee");
    auto* l4 = dialog->findChild<QLabel*>("labelCoinControlAfterFee");
    auto* l5 = dialog->findChild<QLabel*>("labelCoinControlBytes");
    auto* l8 = dialog->findChild<QLabel*>("labelCoinControlChange");

    // Change means nothing without a payment, so its caption and value are greyed out.
    dialog->findChild<QLabel*>("labelCoinControlChangeText")->setEnabled(nPayAmount > 0);
    l8->setEnabled(nPayAmount > 0);

    const auto fmt = [nDisplayUnit](CAmount a) { return VorlentUnits::formatWithUnit(nDisplayUnit, a); };
    // The "almost equal" sign marks estimated figures; copyableSummary() takes it off again when a
    // value is copied.
    const QString approx = QString(QChar(0x2248));
    l1->setText(QString::number(nQuantity));
    l2->setText(fmt(nAmount));
    l3->setText((nPayFee > 0 ? approx : QString()) + fmt(nPayFee));
    l4->setText((nPayFee > 0 ? approx : QString()) + fmt(nAfterFee));
    l5->setText(nBytes > 0 ? approx + QString::number(nBytes) : QString("0"));
    // Change is an estimate only when the fee was deducted from it. With the fee taken from the
    // payment it is exact and carries no sign.
    l8->setText((nPayFee > 0 && nChange > 0 && !CoinControlDialog::fSubtractFeeFromAmount ? approx : QString()) + fmt(nChange));

    // The fee for each estimated byte: 2,160 over 216 bytes gives 10. The test avoids a division
    // by zero when no coin was counted.
    const double dFeeVary = nBytes != 0 ? static_cast<double>(nPayFee) / nBytes : 0;
    const QString toolTip4 = tr("Can vary +/- %1 kelmari(s) per input.").arg(dFeeVary);
    l3->setToolTip(toolTip4);
    l4->setToolTip(toolTip4);
    l8->setToolTip(toolTip4);
    dialog->findChild<QLabel*>("labelCoinControlFeeText")->setToolTip(l3->toolTip());
    dialog->findChild<QLabel*>("labelCoinControlAfterFeeText")->setToolTip(l4->toolTip());
    dialog->findChild<QLabel*>("labelCoinControlBytesText")->setToolTip(l5->toolTip());
    dialog->findChild<QLabel*>("labelCoinControlChangeText")->setToolTip(l8->toolTip());

    // With no coin counted nChange is still 0, so the warning stays hidden until something is
    // selected that doesn't suffice.
    if (auto* label = dialog->findChild<QLabel*>("labelCoinControlInsuffFunds")) label->setVisible(nChange < 0);
}

// Amount, date and confirmations compare by the number kept under Qt::UserRole, as text would put
// "10" before "9". An address row in tree mode has no number for date and confirmations; the
// missing value reads as 0. The other columns use the text comparison of the base class.
bool CCoinControlWidgetItem::operator<(const QTreeWidgetItem& other) const
{
    const int column = treeWidget()->sortColumn();
    if (column == CoinControlDialog::COLUMN_AMOUNT || column == CoinControlDialog::COLUMN_DATE || column == CoinControlDialog::COLUMN_CONFIRMATIONS) {
        return data(column, Qt::UserRole).toLongLong() < other.data(column, Qt::UserRole).toLongLong();
    }
    return QTreeWidgetItem::operator<(other);
}

void CoinControlTreeWidget::keyPressEvent(QKeyEvent* event)
{
    // Space toggles the current row's box whichever column has the focus. A partly ticked address
    // row becomes fully ticked, and a locked coin is unticked again by viewItemChanged().
    if (event->key() == Qt::Key_Space) {
        event->ignore();
        if (currentItem()) {
            const int col = CoinControlDialog::COLUMN_CHECKBOX;
            currentItem()->setCheckState(col, currentItem()->checkState(col) == Qt::Checked ? Qt::Unchecked : Qt::Checked);
        }
    } else if (event->key() == Qt::Key_Escape) {
        event->ignore();
        if (auto* dialog = qobject_cast<QDialog*>(parentWidget())) dialog->done(QDialog::Accepted);
    } else {
        QTreeWidget::keyPressEvent(event);
    }
}

namespace {
// The object name is not decoration: updateLabels() finds the labels by it.
QLabel* CoinDialogLabel(QWidget* parent, const char* name, const QString& text, bool bold = false)
{
    auto* label = new QLabel(text, parent);
    label->setObjectName(name);
    if (bold) {
        QFont font = label->font();
        font.setBold(true);
        label->setFont(font);
    }
    return label;
}
QLabel* CoinDialogValue(QWidget* parent, const char* name, const QString& text)
{
    QLabel* label = CoinDialogLabel(parent, name, text);
    label->setCursor(Qt::IBeamCursor);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // A right click on the value lists the actions attached to the label, which is how the
    // constructor's copy actions appear.
    label->setContextMenuPolicy(Qt::ActionsContextMenu);
    return label;
}
// Tells outputs from address rows. updateView() stores a transaction hash of 64 hex digits on
// outputs only; an address row yields an empty string and fails the length test.
bool CoinDialogIsOutputRow(const QTreeWidgetItem* item)
{
    const QString id = item->data(CoinControlDialog::COLUMN_ADDRESS, CoinControlDialog::TxHashRole).toString();
    return id.size() == 64 && IsHex(id.toStdString());
}
// Reads back what updateView() stored on the row. Call it only for a row that
// CoinDialogIsOutputRow() accepts, since an address row has neither hash nor index.
COutPoint CoinDialogOutPoint(const QTreeWidgetItem* item)
{
    uint256 hash;
    hash.SetHexDeprecated(item->data(CoinControlDialog::COLUMN_ADDRESS, CoinControlDialog::TxHashRole).toString().toStdString());
    return COutPoint{Txid::FromUint256(hash), item->data(CoinControlDialog::COLUMN_ADDRESS, CoinControlDialog::VOutRole).toUInt()};
}
} // namespace

// Creates the widgets and lays them out but connects nothing; the constructor does that
// afterwards. The object names have to match those that updateLabels() looks up.
void Ui::CoinControlDialog::setupUi(QDialog* dialog)
{
    dialog->setObjectName("CoinControlDialog");
    dialog->setWindowTitle(QObject::tr("Coin Selection"));
    // Its width is set once the list is filled: what its columns need, within the screen.
    dialog->resize(dialog->width(), 500);
    auto* top = new QVBoxLayout(dialog);
    auto* summary = new QHBoxLayout;
    const QString zero_amount = "0.00 VNT";
    const auto form = [&](std::initializer_list<std::tuple<const char*, QString, const char*, QString>> rows) {
        auto* layout = new QFormLayout;
        // Whatever the style's spacing, a caption never touches its value.
        layout->setHorizontalSpacing(10);
        // Holds caption and value in turn. For a form of two rows, 1 and 3 are the values and 2 is
        // the second caption, which is how the callers index it.
        std::vector<QLabel*> made;
        for (const auto& [caption_name, caption, value_name, value] : rows) {
            QLabel* c = CoinDialogLabel(dialog, caption_name, caption, true);
            QLabel* v = CoinDialogValue(dialog, value_name, value);
            layout->addRow(c, v);
            made.push_back(c);
            made.push_back(v);
        }
        summary->addLayout(layout);
        return made;
    };
    auto q = form({{"labelCoinControlQuantityText", QObject::tr("Quantity:"), "labelCoinControlQuantity", "0"},
                   {"labelCoinControlBytesText", QObject::tr("Bytes:"), "labelCoinControlBytes", "0"}});
    labelCoinControlQuantity = q[1];
    labelCoinControlBytes = q[3];
    // The amount and the fee share a column: four across made the dialog wider than the
    // main window in larger fonts.
    auto a = form({{"labelCoinControlAmountText", QObject::tr("Amount:"), "labelCoinControlAmount", zero_amount},
                   {"labelCoinControlFeeText", QObject::tr("Fee:"), "labelCoinControlFee", zero_amount}});
    labelCoinControlAmount = a[1];
    labelCoinControlFee = a[3];
    auto ac = form({{"labelCoinControlAfterFeeText", QObject::tr("After Fee:"), "labelCoinControlAfterFee", zero_amount},
                    {"labelCoinControlChangeText", QObject::tr("Change:"), "labelCoinControlChange", zero_amount}});
    labelCoinControlAfterFee = ac[1];
    labelCoinControlChangeText = ac[2];
    labelCoinControlChange = ac[3];
    labelCoinControlChangeText->setEnabled(false);
    labelCoinControlChange->setEnabled(false);
    top->addLayout(summary);
    // Where large fonts leave the screen narrower than the three columns with amounts as long
    // as a wallet shows, After Fee and Change go on a row of their own beneath.
    {
        // The room is measured with long amounts in place, because the zeros shown at first would
        // make the three columns look narrower than they get. The original texts are put back
        // below.
        const QString widest = "00000000.00000000 VKIV";
        std::vector<std::pair<QLabel*, QString>> shown;
        for (QLabel* value : {labelCoinControlAmount, labelCoinControlFee, labelCoinControlAfterFee, labelCoinControlChange}) {
            shown.emplace_back(value, value->text());
            value->setText(widest);
        }
        if (summary->minimumSize().width() > GUIUtil::LayoutRoomOnScreen(*dialog, *top)) {
            // A layout is its own item: taken out, it is handed on, not deleted.
            QLayout* form = summary->takeAt(summary->count() - 1)->layout();
            // Freed from its former parent first, since Qt won't add a layout that still has one.
            form->setParent(nullptr);
            auto* below = new QHBoxLayout;
            below->addLayout(form);
            // The stretch in both rows keeps the forms at the left instead of spreading them over
            // the width.
            summary->addStretch();
            below->addStretch();
            top->addLayout(below);
        }
        for (const auto& [value, text] : shown) value->setText(text);
    }

    auto* panel = new QFrame(dialog);
    panel->setFrameShape(QFrame::StyledPanel);
    panel->setFrameShadow(QFrame::Sunken);
    auto* row = new QHBoxLayout(panel);
    pushButtonSelectAll = new QPushButton(QObject::tr("(un)select all"), panel);
    pushButtonSelectAll->setObjectName("pushButtonSelectAll");
    // A push button in a dialog is an auto-default button, so without this the Enter key could
    // tick or clear the whole list.
    pushButtonSelectAll->setAutoDefault(false);
    radioTreeMode = new QRadioButton(QObject::tr("Tree mode"), panel);
    radioTreeMode->setObjectName("radioTreeMode");
    radioListMode = new QRadioButton(QObject::tr("List mode"), panel);
    radioListMode->setObjectName("radioListMode");
    // Set before the signals are connected, so choosing the default mode doesn't build the list.
    radioListMode->setChecked(true);
    labelLocked = CoinDialogLabel(panel, "labelLocked", QObject::tr("(1 locked)"));
    row->addWidget(pushButtonSelectAll);
    row->addWidget(radioTreeMode);
    row->addWidget(radioListMode);
    row->addWidget(labelLocked);
    row->addStretch();
    top->addWidget(panel);

    treeWidget = new CoinControlTreeWidget(dialog);
    treeWidget->setObjectName("treeWidget");
    treeWidget->setContextMenuPolicy(Qt::CustomContextMenu);
    // The widget's own sorting stays off, and sortView() sorts explicitly. Switched on, it would
    // move rows while updateView() is still filling them in and would answer header clicks without
    // headerSectionClicked(). That is also why the arrow is turned on by hand.
    treeWidget->setSortingEnabled(false);
    treeWidget->setColumnCount(6);
    treeWidget->header()->setSortIndicatorShown(true);
    treeWidget->header()->setStretchLastSection(false);
    // A label or address too long for its column keeps both its ends; the tool tip has it whole.
    treeWidget->setTextElideMode(Qt::ElideMiddle);
    auto* header = treeWidget->headerItem();
    header->setText(0, "");
    header->setText(1, QObject::tr("Amount"));
    header->setText(2, QObject::tr("Received with label"));
    header->setText(3, QObject::tr("Received with address"));
    header->setText(4, QObject::tr("Date"));
    header->setText(5, QObject::tr("Confirmations"));
    header->setToolTip(5, QObject::tr("Confirmed"));
    top->addWidget(treeWidget, 1);

    buttonBox = new QDialogButtonBox(Qt::Horizontal, dialog);
    buttonBox->setObjectName("buttonBox");
    buttonBox->setStandardButtons(QDialogButtonBox::Ok);
    top->addWidget(buttonBox);
    // On a screen too low for the dialog the rest scrolls, OK in sight beneath.
    GUIUtil::ScrollAllBut(*top, 1, "contentArea");
}

// Order matters here: the widgets are created, then connected, and only then are the saved mode
// and sort applied, because restoring the mode works by clicking the button and needs its slot.
// _model is dereferenced without a test, so it must not be null, although its options and address
// table may be missing.
CoinControlDialog::CoinControlDialog(wallet::CCoinControl& coin_control, WalletModel* _model, const PlatformStyle* _platformStyle,
                                     QWidget* parent)
    : QDialog(parent, Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      ui(new Ui::CoinControlDialog),
      m_coin_control(coin_control),
      model(_model),
      platformStyle(_platformStyle)
{
    ui->setupUi(this);

    contextMenu = new QMenu(this);
    contextMenu->addAction(tr("&Copy address"), this, &CoinControlDialog::copyAddress);
    contextMenu->addAction(tr("Copy &label"), this, &CoinControlDialog::copyLabel);
    contextMenu->addAction(tr("Copy &amount"), this, &CoinControlDialog::copyAmount);
    copyTransactionOutpointAction = contextMenu->addAction(tr("Copy transaction &ID and output index"), this, &CoinControlDialog::copyTransactionOutpoint);
    contextMenu->addSeparator();
    lockAction = contextMenu->addAction(tr("L&ock unspent"), this, &CoinControlDialog::lockCoin);
    unlockAction = contextMenu->addAction(tr("&Unlock unspent"), this, &CoinControlDialog::unlockCoin);
    connect(ui->treeWidget, &QWidget::customContextMenuRequested, this, &CoinControlDialog::showMenu);

    // The actions belong to the dialog and are attached to the value labels, each copying the
    // figure it was opened on.
    const std::array<std::tuple<QString, QLabel*, void (CoinControlDialog::*)()>, 6> copies{{
        {tr("Copy quantity"), ui->labelCoinControlQuantity, &CoinControlDialog::clipboardQuantity},
        {tr("Copy amount"), ui->labelCoinControlAmount, &CoinControlDialog::clipboardAmount},
        {tr("Copy fee"), ui->labelCoinControlFee, &CoinControlDialog::clipboardFee},
        {tr("Copy after fee"), ui->labelCoinControlAfterFee, &CoinControlDialog::clipboardAfterFee},
        {tr("Copy bytes"), ui->labelCoinControlBytes, &CoinControlDialog::clipboardBytes},
        {tr("Copy change"), ui->labelCoinControlChange, &CoinControlDialog::clipboardChange},
    }};
    for (const auto& [text, label, slot] : copies) {
        auto* action = new QAction(text, this);
        connect(action, &QAction::triggered, this, slot);
        label->addAction(action);
    }

    GUIUtil::TabToEveryButton({ui->radioTreeMode, ui->radioListMode});
    connect(ui->radioTreeMode, &QRadioButton::toggled, this, &CoinControlDialog::radioTreeMode);
    connect(ui->radioListMode, &QRadioButton::toggled, this, &CoinControlDialog::radioListMode);
    connect(ui->treeWidget, &QTreeWidget::itemChanged, this, &CoinControlDialog::viewItemChanged);
    ui->treeWidget->header()->setSectionsClickable(true);
    connect(ui->treeWidget->header(), &QHeaderView::sectionClicked, this, &CoinControlDialog::headerSectionClicked);
    connect(ui->buttonBox, &QDialogButtonBox::clicked, this, &CoinControlDialog::buttonBoxClicked);
    connect(ui->pushButtonSelectAll, &QPushButton::clicked, this, &CoinControlDialog::buttonSelectAllClicked);

    const int widths[] = {84, 110, 190, 320, 130, 110};
    // Starting widths. fitColumns() replaces them at the end, except for the address column, which
    // stretches.
    for (int i = 0; i < 6; ++i) ui->treeWidget->setColumnWidth(i, widths[i]);
    // The address column takes the room the others leave, so that none lies out of sight.
    ui->treeWidget->header()->setSectionResizeMode(COLUMN_ADDRESS, QHeaderView::Stretch);
    ui->treeWidget->header()->setMinimumSectionSize(ADDRESS_MINIMUM_COLUMN_WIDTH);
    // A title wider than its column ends in an ellipsis, not cut off at the column's edge.
    ui->treeWidget->header()->setTextElideMode(Qt::ElideRight);
    // The address column stretches with the list: each change of the list's width resizes it.
    connect(ui->treeWidget->header(), &QHeaderView::sectionResized, this, [this](int column) {
        // Queued, so that it runs after the header has finished its own resizing; fitLabelColumn()
        // resizes sections itself.
        if (column == COLUMN_ADDRESS) fitLabelColumn();
    }, Qt::QueuedConnection);
    // The default of largest amounts first. It also gives sortColumn and sortOrder their values
    // before updateView() uses them, and a saved choice below overrides it.
    sortView(COLUMN_AMOUNT, Qt::DescendingOrder);

    QSettings settings;
    // True stands for list mode, as the destructor writes it. Nothing needs doing for it, because
    // setupUi() has already checked that button.
    if (settings.contains("nCoinControlMode") && !settings.value("nCoinControlMode").toBool()) ui->radioTreeMode->click();
    if (settings.contains("nCoinControlSortColumn") && settings.contains("nCoinControlSortOrder")) {
        sortView(settings.value("nCoinControlSortColumn").toInt(), static_cast<Qt::SortOrder>(settings.value("nCoinControlSortOrder").toInt()));
    }

    GUIUtil::handleCloseWindowShortcut(this);

    // Without options or an address table the dialog opens with an empty list and zero figures.
    if (_model->getOptionsModel() && _model->getAddressTableModel()) {
        updateView();
        updateLabelLocked();
        CoinControlDialog::updateLabels(m_coin_control, _model, this);
    }
    // The columns come first, since the dialog's width is added up from theirs.
    fitColumns();
    fitWidthToColumns(/*only_grow=*/false);
}

// With only_grow a dialog that is already wide enough, perhaps because the user dragged it wider,
// keeps its size.
void CoinControlDialog::fitWidthToColumns(bool only_grow)
{
    // As wide as the columns need with the address's title whole, which leaves it no wider
    // than the main window, and no larger than the screen leaves it with its frame: the
    // address column has the rest. Where the screen is narrower, the list scrolls sideways.
    QTreeWidget& tree = *ui->treeWidget;
    int columns{GUIUtil::HeaderTitleWidth(*tree.header(), COLUMN_ADDRESS)};
    for (int column = 0; column < tree.columnCount(); ++column) {
        if (column != COLUMN_ADDRESS) columns += tree.columnWidth(column);
    }
    const int scroll_bar{tree.style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, &tree)};
    const QMargins margins{layout()->contentsMargins()};
    // An address title of 150, other columns of 500, margins of 9 on both sides, a frame of 1 and
    // a scroll bar of 16 add up to 150 + 500 + 18 + 2 + 16 = 686. The scroll bar is counted even
    // when it isn't showing, so its arrival doesn't cover a column.
    const int wanted{columns + margins.left() + margins.right() + 2 * tree.frameWidth() + scroll_bar};
    QSize size{std::max(wanted, minimumSizeHint().width()), height()};
    if (only_grow && size.width() <= width()) return;
    if (const QScreen* shown_on = screen()) {
        // Limits both directions, so on a low screen the height may shrink as well.
        size = size.boundedTo(shown_on->availableGeometry().size().shrunkBy(GUIUtil::WindowFrameMargins(*this)));
    }
    resize(size);
}

// The width a column asks for, without regard to the room there is. The label column gets what its
// content needs up to LABEL_COLUMN_WIDTH, but never less than its title, even where the title is
// wider than that limit. The date column is also measured against the widest date text, not just
// the dates listed.
int CoinControlDialog::columnNeed(int column) const
{
    const QTreeWidget& tree = *ui->treeWidget;
    const int need{GUIUtil::ColumnContentWidth(tree, *tree.header(), column)};
    switch (column) {
    case COLUMN_LABEL:
        // A long label is elided: it gives up room for the address and the date.
        return std::max(GUIUtil::HeaderTitleWidth(*tree.header(), column), std::min(need, LABEL_COLUMN_WIDTH));
    case COLUMN_DATE:
        return GUIUtil::ColumnWidthFor(tree, {GUIUtil::WidestDateTimeStr(QFontMetrics(tree.font()))}, need);
    default:
        return need;
    }
}

// The address column is left out on purpose: it takes what the others leave.
void CoinControlDialog::fitColumns()
{
    for (const int column : {COLUMN_CHECKBOX, COLUMN_AMOUNT, COLUMN_LABEL, COLUMN_DATE, COLUMN_CONFIRMATIONS}) {
        ui->treeWidget->setColumnWidth(column, columnNeed(column));
    }
}

// Shares the list's width between label and address. The address keeps its minimum, and the label
// gives way first, down to the width of its title. m_label_narrowed remembers that this method did
// the shrinking, so a column the user dragged narrow isn't widened again. Only when even the
// narrowed label leaves too little does the address stop stretching, and the list then scrolls
// sideways.
void CoinControlDialog::fitLabelColumn()
{
    QTreeWidget& tree = *ui->treeWidget;
    // Before the dialog is shown the viewport has no meaningful width. The constructor gets here
    // through sortView().
    if (!tree.isVisible()) return;
    QHeaderView& header = *tree.header();
    const int address_floor{std::max(ADDRESS_MINIMUM_COLUMN_WIDTH, GUIUtil::HeaderTitleWidth(header, COLUMN_ADDRESS))};
    int others{address_floor};
    for (int column = 0; column < tree.columnCount(); ++column) {
        if (column != COLUMN_LABEL && column != COLUMN_ADDRESS && !tree.isColumnHidden(column)) others += tree.columnWidth(column);
    }
    // In a viewport of 800 with others at 620, the label has room for 180, so a label of 190
    // shrinks to 180. At 815 the room is 195: with a need of 190 the label goes back to 190, and
    // the flag is cleared because 195 is not below 190.
    const int room{std::max(GUIUtil::HeaderTitleWidth(header, COLUMN_LABEL), tree.viewport()->width() - others)};
    const int width{tree.columnWidth(COLUMN_LABEL)};
    if (width > room) {
        tree.setColumnWidth(COLUMN_LABEL, room);
        m_label_narrowed = true;
    } else if (m_label_narrowed && width < room) {
        const int need{columnNeed(COLUMN_LABEL)};
        tree.setColumnWidth(COLUMN_LABEL, std::min(need, room));
        m_label_narrowed = room < need;
    }
    // The header squeezes a stretched section below its title where the others leave less:
    // the address then keeps its title's width, and stretches again once the list has room.
    const bool stretch{tree.viewport()->width() >= others + tree.columnWidth(COLUMN_LABEL)};
    const bool stretched{header.sectionResizeMode(COLUMN_ADDRESS) == QHeaderView::Stretch};
    // Set only on a change of mode, so that a width the user gave the address column in
    // interactive mode isn't disturbed.
    if (stretch != stretched) header.setSectionResizeMode(COLUMN_ADDRESS, stretch ? QHeaderView::Stretch : QHeaderView::Interactive);
    // Its title's width, with the sort arrow where it is sorted by; wider where dragged so.
    if (!stretch && (stretched || header.sectionSize(COLUMN_ADDRESS) < address_floor)) header.resizeSection(COLUMN_ADDRESS, address_floor);
}

void CoinControlDialog::resizeEvent(QResizeEvent* event)
{
    QDialog::resizeEvent(event);
    // A kept-width address section is not resized with the list: the list's new width is
    // looked at once its layout has followed.
    QMetaObject::invokeMethod(this, [this] { fitLabelColumn(); }, Qt::QueuedConnection);
}

// Mode and sort order are saved however the dialog was closed, with OK or without.
CoinControlDialog::~CoinControlDialog()
{
    QSettings settings;
    settings.setValue("nCoinControlMode", ui->radioListMode->isChecked());
    settings.setValue("nCoinControlSortColumn", sortColumn);
    settings.setValue("nCoinControlSortOrder", static_cast<int>(sortOrder));
    delete ui;
}

void CoinControlDialog::buttonBoxClicked(QAbstractButton* button)
{
    if (ui->buttonBox->buttonRole(button) == QDialogButtonBox::AcceptRole) done(QDialog::Accepted);
}

// If anything at all is ticked, the button clears; only a list without ticks is ticked as a whole.
// One ticked row out of three therefore means that the first click unticks it and the second ticks
// all three.
void CoinControlDialog::buttonSelectAllClicked()
{
    Qt::CheckState state = Qt::Checked;
    for (int i = 0; i < ui->treeWidget->topLevelItemCount(); i++) {
        if (ui->treeWidget->topLevelItem(i)->checkState(COLUMN_CHECKBOX) != Qt::Unchecked) {
            state = Qt::Unchecked;
            break;
        }
    }
    // One estimate at the end instead of one per row.
    ui->treeWidget->setEnabled(false);
    for (int i = 0; i < ui->treeWidget->topLevelItemCount(); i++) {
        // In tree mode these are the address rows. Their outputs follow through the automatic
        // tristate and reach viewItemChanged() one by one, which keeps locked coins unticked.
        if (ui->treeWidget->topLevelItem(i)->checkState(COLUMN_CHECKBOX) != state) ui->treeWidget->topLevelItem(i)->setCheckState(COLUMN_CHECKBOX, state);
    }
    ui->treeWidget->setEnabled(true);
    if (state == Qt::Unchecked) m_coin_control.UnSelectAll(); // also what the list does not show
    CoinControlDialog::updateLabels(m_coin_control, model, this);
}

void CoinControlDialog::showMenu(const QPoint& point)
{
    QTreeWidgetItem* item = ui->treeWidget->itemAt(point);
    if (!item) return;
    // The copy and lock slots act on this row. The pointer is good only until updateView() deletes
    // the rows, so it is set anew for each menu.
    contextMenuItem = item;
    if (CoinDialogIsOutputRow(item)) {
        copyTransactionOutpointAction->setEnabled(true);
        // The wallet is asked each time the menu opens, so exactly one of the two lock actions is
        // offered, whatever the row looks like.
        const bool locked = model->wallet().isLockedCoin(CoinDialogOutPoint(item));
        lockAction->setEnabled(!locked);
        unlockAction->setEnabled(locked);
    } else {
        copyTransactionOutpointAction->setEnabled(false);
        lockAction->setEnabled(false);
        unlockAction->setEnabled(false);
    }
    contextMenu->exec(QCursor::pos());
}

void CoinControlDialog::copyAmount()
{
    // Blanks and thin spaces (U+2009) between digit groups are removed, so "1 234.50" is copied as
    // "1234.50" and can be pasted as a number.
    GUIUtil::setClipboard(contextMenuItem->text(COLUMN_AMOUNT).remove(' ').remove(QChar(0x2009)));
}

void CoinControlDialog::copyLabel()
{
    // In tree mode updateView() leaves the label of an output empty when it was paid to the
    // address of its parent row, so the parent's label is copied. A change output has its own text
    // and doesn't come this way.
    if (ui->radioTreeMode->isChecked() && contextMenuItem->text(COLUMN_LABEL).length() == 0 && contextMenuItem->parent()) {
        GUIUtil::setClipboard(contextMenuItem->parent()->text(COLUMN_LABEL));
    } else {
        GUIUtil::setClipboard(contextMenuItem->text(COLUMN_LABEL));
    }
}

void CoinControlDialog::copyAddress()
{
    // The same holds for the address: empty on an output means that it equals the parent row's.
    if (ui->radioTreeMode->isChecked() && contextMenuItem->text(COLUMN_ADDRESS).length() == 0 && contextMenuItem->parent()) {
        GUIUtil::setClipboard(contextMenuItem->parent()->text(COLUMN_ADDRESS));
    } else {
        GUIUtil::setClipboard(contextMenuItem->text(COLUMN_ADDRESS));
    }
}

void CoinControlDialog::copyTransactionOutpoint()
{
    // The usual outpoint notation, hash and output index joined by a colon, as in "<hash>:0".
    const QString address = contextMenuItem->data(COLUMN_ADDRESS, TxHashRole).toString() + ":" +
                            QString::number(contextMenuItem->data(COLUMN_ADDRESS, VOutRole).toUInt());
    GUIUtil::setClipboard(address);
}

void CoinControlDialog::lockCoin()
{
    // A lock the wallet could not store is not held: the row stays as it was.
    if (const util::Result<void> locked{model->wallet().lockCoin(CoinDialogOutPoint(contextMenuItem), /*write_to_db=*/true)}; !locked) {
        GUIUtil::ShowRefusal(this, windowTitle(), tr("The wallet could not store the lock of this coin. The coin stays unlocked."),
                             QString::fromStdString(util::ResultErrorString(locked).translated));
        return;
    }
    // Unticking goes through viewItemChanged(), which takes the coin out of the selection and
    // refreshes the estimate. A disabled row can't be ticked with the mouse afterwards.
    if (contextMenuItem->checkState(COLUMN_CHECKBOX) == Qt::Checked) contextMenuItem->setCheckState(COLUMN_CHECKBOX, Qt::Unchecked);
    contextMenuItem->setDisabled(true);
    if (platformStyle) contextMenuItem->setIcon(COLUMN_CHECKBOX, platformStyle->SingleColorIcon(":/icons/lock_closed"));
    updateLabelLocked();
}

void CoinControlDialog::unlockCoin()
{
    if (const util::Result<void> unlocked{model->wallet().unlockCoin(CoinDialogOutPoint(contextMenuItem))}; !unlocked) {
        GUIUtil::ShowRefusal(this, windowTitle(), tr("The wallet could not store the unlocking of this coin. The coin stays locked."),
                             QString::fromStdString(util::ResultErrorString(unlocked).translated));
        return;
    }
    // The coin can be chosen again but stays unticked; unlocking doesn't bring back an earlier
    // selection.
    contextMenuItem->setDisabled(false);
    contextMenuItem->setIcon(COLUMN_CHECKBOX, QIcon());
    updateLabelLocked();
}

// Cuts a label's text down to what is worth pasting: "≈0.00012 VNT" becomes "≈0.00012" at the
// blank and then "0.00012". Without a blank indexOf() gives -1, for which left() returns the whole
// text.
QString CoinControlDialog::copyableSummary(const QString& text, bool cut_at_blank)
{
    QString result = cut_at_blank ? text.left(text.indexOf(" ")) : text;
    return result.remove(QChar(0x2248));
}

void CoinControlDialog::clipboardQuantity()
{
    GUIUtil::setClipboard(ui->labelCoinControlQuantity->text());
}

void CoinControlDialog::clipboardAmount()
{
    GUIUtil::setClipboard(copyableSummary(ui->labelCoinControlAmount->text(), true));
}

void CoinControlDialog::clipboardFee()
{
    GUIUtil::setClipboard(copyableSummary(ui->labelCoinControlFee->text(), true));
}

void CoinControlDialog::clipboardAfterFee()
{
    GUIUtil::setClipboard(copyableSummary(ui->labelCoinControlAfterFee->text(), true));
}

void CoinControlDialog::clipboardBytes()
{
    // The byte count has no unit behind it, so nothing is cut and only the sign is removed.
    GUIUtil::setClipboard(copyableSummary(ui->labelCoinControlBytes->text(), false));
}

void CoinControlDialog::clipboardChange()
{
    GUIUtil::setClipboard(copyableSummary(ui->labelCoinControlChange->text(), true));
}

// The one place that applies a sort: it records column and order, sorts the rows and moves the
// arrow, so the three can't drift apart. updateView() calls it with the recorded values to sort
// freshly built rows.
void CoinControlDialog::sortView(int column, Qt::SortOrder order)
{
    sortColumn = column;
    sortOrder = order;
    ui->treeWidget->sortItems(column, order);
    ui->treeWidget->header()->setSortIndicator(sortColumn, sortOrder);
    // The sorted column's title has its arrow beside it; the window grows by what it took from
    // the address column, whose title stays whole too.
    if (column != COLUMN_ADDRESS && ui->treeWidget->columnWidth(column) < columnNeed(column)) {
        ui->treeWidget->setColumnWidth(column, columnNeed(column));
        // Before it is shown, the window is sized to all its columns at once.
        if (isVisible()) fitWidthToColumns(/*only_grow=*/true);
    }
    // The arrow moves: a title kept at its width takes it, or gives it back.
    fitLabelColumn();
}

void CoinControlDialog::headerSectionClicked(int logicalIndex)
{
    if (logicalIndex == COLUMN_CHECKBOX) {
        // The header has already moved its arrow to the clicked column by itself. The checkbox
        // column isn't offered for sorting, so the arrow goes back to the column in force.
        ui->treeWidget->header()->setSortIndicator(sortColumn, sortOrder);
        return;
    }
    if (sortColumn == logicalIndex) {
        sortOrder = (sortOrder == Qt::AscendingOrder) ? Qt::DescendingOrder : Qt::AscendingOrder;
    } else {
        sortColumn = logicalIndex;
        // A newly chosen text column starts from A, while amounts, dates and confirmations start
        // with the largest or latest. A second click on the same column turns the order round.
        sortOrder = (sortColumn == COLUMN_LABEL || sortColumn == COLUMN_ADDRESS) ? Qt::AscendingOrder : Qt::DescendingOrder;
    }
    sortView(sortColumn, sortOrder);
}

void CoinControlDialog::radioTreeMode(bool checked)
{
    // Switching modes toggles both radio buttons; only the one being checked rebuilds, so the list
    // is built once.
    if (checked && model) updateView();
}

void CoinControlDialog::radioListMode(bool checked)
{
    if (checked && model) updateView();
}

// Carries a tick over to the coin control. It is called for changes in all columns, hence the
// first test. Address rows are passed over too, because ticking one changes its outputs, and each
// of those arrives here by itself.
void CoinControlDialog::viewItemChanged(QTreeWidgetItem* item, int column)
{
    if (column != COLUMN_CHECKBOX || !CoinDialogIsOutputRow(item)) return;
    const COutPoint outpt = CoinDialogOutPoint(item);
    if (item->checkState(COLUMN_CHECKBOX) == Qt::Unchecked) {
        m_coin_control.UnSelect(outpt);
    } else if (item->isDisabled()) {
        // This comes back into the method with the box unticked, where the coin is also taken out
        // of the selection.
        item->setCheckState(COLUMN_CHECKBOX, Qt::Unchecked); // a locked coin is never left ticked
    } else {
        m_coin_control.Select(outpt);
    }
    // While the tree is disabled (building, select-all) the caller makes the one estimate.
    if (ui->treeWidget->isEnabled()) CoinControlDialog::updateLabels(m_coin_control, model, this);
}

void CoinControlDialog::updateLabelLocked()
{
    std::vector<COutPoint> vOutpts;
    // Counts the locked coins the wallet reports, not the rows shown. With none the label is
    // hidden, so the text set up at first is never seen for zero.
    model->wallet().listLockedCoins(vOutpts);
    if (vOutpts.size() > 0) {
        ui->labelLocked->setText(tr("(%1 locked)").arg(vOutpts.size()));
        ui->labelLocked->setVisible(true);
    } else {
        ui->labelLocked->setVisible(false);
    }
}

void CoinControlDialog::changeEvent(QEvent* e)
{
    if (e->type() == QEvent::PaletteChange) updateView(); // the lock icons follow the palette
    QWidget::changeEvent(e);
}

// Rebuilds all rows from the wallet and ticks those that the coin control has selected. The
// selection outlasts a rebuild, but which address rows were open does not. In tree mode outputs
// hang below the address they are grouped by; in list mode they are all top-level rows. It does
// nothing until the model has both options and an address table.
void CoinControlDialog::updateView()
{
    if (!model || !model->getOptionsModel() || !model->getAddressTableModel()) return;

    const bool treeMode = ui->radioTreeMode->isChecked();
    // Deletes the row items, so pointers to them, contextMenuItem included, are invalid from here
    // on.
    ui->treeWidget->clear();
    ui->treeWidget->setEnabled(false); // the ticks made while building make no estimate
    ui->treeWidget->setAlternatingRowColors(!treeMode);
    const Qt::ItemFlags flgCheckbox = Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemIsUserCheckable;
    // With automatic tristate an address row shows ticked, partly ticked or unticked according to
    // its outputs, and passes a tick of its own on to them.
    const Qt::ItemFlags flgTristate = Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemIsUserCheckable | Qt::ItemIsAutoTristate;
    const VorlentUnit nDisplayUnit = model->getOptionsModel()->getDisplayUnit();

    for (const auto& [dest, coins] : model->wallet().listCoins()) {
        CCoinControlWidgetItem* itemWalletAddress{nullptr};
        const QString sWalletAddress = QString::fromStdString(EncodeDestination(dest));
        QString sWalletLabel = model->getAddressTableModel()->labelForAddress(sWalletAddress);
        if (sWalletLabel.isEmpty()) sWalletLabel = tr("(no label)");

        if (treeMode) {
            itemWalletAddress = new CCoinControlWidgetItem(ui->treeWidget);
            itemWalletAddress->setFlags(flgTristate);
            itemWalletAddress->setCheckState(COLUMN_CHECKBOX, Qt::Unchecked);
            itemWalletAddress->setText(COLUMN_LABEL, sWalletLabel);
            itemWalletAddress->setText(COLUMN_ADDRESS, sWalletAddress);
            itemWalletAddress->setToolTip(COLUMN_ADDRESS, sWalletAddress);
            itemWalletAddress->setToolTip(COLUMN_LABEL, GUIUtil::PlainToolTip(sWalletLabel));
        }

        CAmount nSum = 0;
        int nChildren = 0;
        for (const auto& [output, out] : coins) {
            nSum += out.output.nValue;
            nChildren++;

            CCoinControlWidgetItem* itemOutput = treeMode ? new CCoinControlWidgetItem(itemWalletAddress)
                                                          : new CCoinControlWidgetItem(ui->treeWidget);
            itemOutput->setFlags(flgCheckbox);
            // Done while the row has no transaction hash yet. viewItemChanged() therefore doesn't
            // take it for an output; otherwise this untick would remove a selected coin from the
            // coin control before its selection is looked up below.
            itemOutput->setCheckState(COLUMN_CHECKBOX, Qt::Unchecked);

            QString sAddress;
            CTxDestination outputAddress;
            if (ExtractDestination(out.output.scriptPubKey, outputAddress)) {
                sAddress = QString::fromStdString(EncodeDestination(outputAddress));
                // In tree mode the address is left empty where it only repeats the parent row's;
                // the copy actions rely on that.
                if (!treeMode || !(sAddress == sWalletAddress)) itemOutput->setText(COLUMN_ADDRESS, sAddress);
            }

            // An output whose own address differs from the one it is listed under is shown as
            // change. One without a recognisable address has an empty sAddress and is treated the
            // same way.
            if (!(sAddress == sWalletAddress)) {
                itemOutput->setToolTip(COLUMN_LABEL, GUIUtil::PlainToolTip(tr("change from %1 (%2)").arg(sWalletLabel).arg(sWalletAddress)));
                itemOutput->setText(COLUMN_LABEL, tr("(change)"));
            } else if (!treeMode) {
                QString sLabel = model->getAddressTableModel()->labelForAddress(sAddress);
                if (sLabel.isEmpty()) sLabel = tr("(no label)");
                itemOutput->setText(COLUMN_LABEL, sLabel);
            }

            itemOutput->setText(COLUMN_AMOUNT, VorlentUnits::format(nDisplayUnit, out.output.nValue));
            // The plain number beside the formatted text is what the rows are sorted by; the same
            // goes for date and confirmations.
            itemOutput->setData(COLUMN_AMOUNT, Qt::UserRole, QVariant(qlonglong{out.output.nValue}));
            itemOutput->setText(COLUMN_DATE, GUIUtil::dateTimeStr(out.time));
            itemOutput->setData(COLUMN_DATE, Qt::UserRole, QVariant(qlonglong{out.time}));
            itemOutput->setText(COLUMN_CONFIRMATIONS, QString::number(out.depth));
            itemOutput->setData(COLUMN_CONFIRMATIONS, Qt::UserRole, QVariant(qlonglong{out.depth}));
            itemOutput->setToolTip(COLUMN_ADDRESS, itemOutput->text(COLUMN_ADDRESS));
            if (itemOutput->toolTip(COLUMN_LABEL).isEmpty()) itemOutput->setToolTip(COLUMN_LABEL, GUIUtil::PlainToolTip(itemOutput->text(COLUMN_LABEL)));
            // From here on the row counts as an output and its ticks take effect.
            itemOutput->setData(COLUMN_ADDRESS, TxHashRole, QString::fromStdString(output.hash.GetHex()));
            itemOutput->setData(COLUMN_ADDRESS, VOutRole, output.n);

            if (model->wallet().isLockedCoin(output)) {
                // Unselected before the selection is looked up, so a locked coin is never shown
                // ticked, even if it was chosen before it was locked.
                m_coin_control.UnSelect(output);
                itemOutput->setDisabled(true);
                if (platformStyle) itemOutput->setIcon(COLUMN_CHECKBOX, platformStyle->SingleColorIcon(":/icons/lock_closed"));
            }
            if (m_coin_control.IsSelected(output)) itemOutput->setCheckState(COLUMN_CHECKBOX, Qt::Checked);
        }

        if (treeMode) {
            // The number of outputs in the group, as "(3)". Count and sum include locked coins.
            itemWalletAddress->setText(COLUMN_CHECKBOX, "(" + QString::number(nChildren) + ")");
            itemWalletAddress->setText(COLUMN_AMOUNT, VorlentUnits::format(nDisplayUnit, nSum));
            itemWalletAddress->setData(COLUMN_AMOUNT, Qt::UserRole, QVariant(qlonglong{nSum}));
        }
    }

    if (treeMode) {
        for (int i = 0; i < ui->treeWidget->topLevelItemCount(); i++) {
            // A partly ticked address is opened so that the ticked outputs can be seen. A fully
            // ticked one says enough while closed.
            if (ui->treeWidget->topLevelItem(i)->checkState(COLUMN_CHECKBOX) == Qt::PartiallyChecked) ui->treeWidget->topLevelItem(i)->setExpanded(true);
        }
    }

    // Sorted only when all rows are in place, and the columns are fitted after that, when their
    // texts are final.
    sortView(sortColumn, sortOrder);
    fitColumns();
    // Ticks lead to an estimate again from here on. None is made for the rebuild itself; the
    // constructor asks for its own after this call.
    ui->treeWidget->setEnabled(true);
}
