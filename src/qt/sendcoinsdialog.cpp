/*
 * Runs the wallet's send page: it builds the page's widgets, keeps a list of recipient entries,
 * and turns them into a transaction that is confirmed, then broadcast or handed out as a PSVT. The
 * choices for coins, fee and change collect in m_coin_control, which updateCoinControlState
 * refreshes from the widgets; coinControlUpdateLabels and updateSmartFeeLabel show the results.
 * The constructor comes first, then setModel, without which several updates return early. A send
 * runs from sendButtonClicked through PrepareSendText, the confirmation dialog and, where needed,
 * the external signer, and ends by clearing the form.
 */
#include <qt/sendcoinsdialog.h>

#include <chainparams.h>
#include <clientversion.h>
#include <interfaces/node.h>
#include <key_io.h>
#include <psvt.h>
#include <qt/addresstablemodel.h>
#include <qt/clientmodel.h>
#include <qt/coincontroldialog.h>
#include <qt/guiutil.h>
#include <qt/messagestyle.h>
#include <qt/optionsmodel.h>
#include <qt/platformstyle.h>
#include <qt/psvtfile.h>
#include <qt/qvalidatedlineedit.h>
#include <qt/scrollroom.h>
#include <qt/sendcoinsentry.h>
#include <qt/sendconfirmationdialog.h>
#include <qt/vorlentamountfield.h>
#include <qt/vorlentunits.h>
#include <qt/walletmodeltransaction.h>
#include <script/interpreter.h>
#include <streams.h>
#include <util/strencodings.h>
#include <wallet/coincontrol.h>

#include <QAction>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QFrame>
#include <QGuiApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QScreen>
#include <QScrollBar>
#include <QSettings>
#include <QSpacerItem>
#include <QVBoxLayout>

#include <algorithm>
#include <cassert>
#include <iostream>
#include <stdexcept>

// Clamps the index, so a combo box without a selection (-1) gives the first target and an index
// past the end gives the last. The size is cast to int, so that -1 is compared as a signed number
// and reaches the second test.
int getConfTargetForIndex(int index)
{
    if (index + 1 > static_cast<int>(confTargetBlocks.size())) return confTargetBlocks.back();
    if (index < 0) return confTargetBlocks[0];
    return confTargetBlocks[index];
}

// Finds the first target not below the wanted one, which relies on the list ascending. In a list
// of 2, 4, 6 a target of 3 gives index 1 and so 4 blocks, and a target of 10 gives the last index.
int getIndexForConfTarget(int target)
{
    for (unsigned int i = 0; i < confTargetBlocks.size(); i++) {
        if (confTargetBlocks[i] >= target) return i;
    }
    return confTargetBlocks.size() - 1;
}

namespace {
QLabel* SendPageLabel(QWidget* parent, const char* name, const QString& text = QString())
{
    auto* label = new QLabel(text, parent);
    label->setObjectName(name);
    return label;
}
QPushButton* SendPageButton(QWidget* parent, const char* name, const QString& text, const QString& tip = QString())
{
    auto* button = new QPushButton(text, parent);
    button->setObjectName(name);
    button->setToolTip(tip);
    // In a dialog a push button is auto-default unless told otherwise, and Enter in one of the
    // page's fields could press it.
    button->setAutoDefault(false);
    button->setDefault(false);
    return button;
}
//! A coin-control value label: selectable, with the context menu of its copy action.
QLabel* SendPageValueLabel(QWidget* parent, const char* name)
{
    QLabel* label = SendPageLabel(parent, name);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    label->setCursor(Qt::IBeamCursor);
    // The menu shows the label's own actions, which the constructor adds as the copy actions.
    label->setContextMenuPolicy(Qt::ActionsContextMenu);
    return label;
}
/** The recipients' scroll area: it never gets less height than its first entry takes, so
 *  that one recipient is whole on the page; only further entries scroll. */
class RecipientsScrollArea : public GUIUtil::ContentsHintScrollArea
{
public:
    explicit RecipientsScrollArea(QWidget* parent) : ContentsHintScrollArea(parent) {}
    QSize minimumSizeHint() const override
    {
        // Follows the structure setupRecipients builds: the first item of the contents' layout is
        // the entries layout, and that one's first item is the first recipient. Where a link is
        // missing, as before the first entry is added, the plain hint stands.
        QSize hint{QScrollArea::minimumSizeHint()};
        const QWidget* contents{widget()};
        const QLayout* layout{contents ? contents->layout() : nullptr};
        QLayoutItem* entries{layout && layout->count() > 0 ? layout->itemAt(0) : nullptr};
        QLayoutItem* first{entries && entries->layout() && entries->layout()->count() > 0 ? entries->layout()->itemAt(0) : nullptr};
        if (first && first->widget()) {
            const QMargins m{layout->contentsMargins()};
            // An entry asking for 120 with margins of 9 above and below and a frame of 1 gives 120
            // + 9 + 9 + 2 = 140, unless the plain hint is higher.
            hint.setHeight(std::max(hint.height(), first->widget()->sizeHint().height() + m.top() + m.bottom() + 2 * frameWidth()));
        }
        return hint;
    }

protected:
    void showEvent(QShowEvent* e) override
    {
        // An entry that grew while the page was hidden told no one.
        QScrollArea::showEvent(e);
        updateGeometry();
    }
};
} // namespace

// Builds the page from top to bottom; the order of the calls is the order of the sections on the
// page. The widgets belong to the page through their parents, and this object just keeps pointers
// to them.
void Ui::SendCoinsDialog::setupUi(QDialog* page)
{
    page->setObjectName("SendCoinsDialog");
    page->setWindowTitle(QObject::tr("Send Coins"));
    auto* top = new QVBoxLayout(page);
    setupCoinControl(page, top);
    setupRecipients(page, top);
    setupFeeSection(page, top);
    setupButtons(page, top);
}

// Builds a heading row and, below it, the block of values. coinControlFeatureChanged shows or
// hides the whole frame, while coinControlUpdateLabels shows the block only when coins are chosen
// by hand.
void Ui::SendCoinsDialog::setupCoinControl(QDialog* page, QVBoxLayout* top)
{
    frameCoinControl = new QFrame(page);
    frameCoinControl->setObjectName("frameCoinControl");
    frameCoinControl->setFrameShape(QFrame::StyledPanel);
    frameCoinControl->setFrameShadow(QFrame::Sunken);
    auto* cc = new QVBoxLayout(frameCoinControl);
    auto* ccHead = new QHBoxLayout;
    labelCoinControlFeatures = SendPageLabel(frameCoinControl, "labelCoinControlFeatures", QObject::tr("Coin Control Features"));
    labelCoinControlFeatures->setStyleSheet("font-weight:bold;");
    pushButtonCoinControl = SendPageButton(frameCoinControl, "pushButtonCoinControl", QObject::tr("Inputs…"));
    labelCoinControlAutomaticallySelected =
        SendPageLabel(frameCoinControl, "labelCoinControlAutomaticallySelected", QObject::tr("automatically selected"));
    labelCoinControlInsuffFunds = SendPageLabel(frameCoinControl, "labelCoinControlInsuffFunds", QObject::tr("Insufficient funds!"));
    labelCoinControlInsuffFunds->setStyleSheet("color:red;font-weight:bold;");
    ccHead->addWidget(labelCoinControlFeatures);
    ccHead->addWidget(pushButtonCoinControl);
    ccHead->addWidget(labelCoinControlAutomaticallySelected);
    ccHead->addWidget(labelCoinControlInsuffFunds);
    ccHead->addStretch();
    cc->addLayout(ccHead);
    setupCoinControlValues();
    cc->addWidget(widgetCoinControl);
    top->addWidget(frameCoinControl);
}

void Ui::SendCoinsDialog::setupCoinControlValues()
{
    widgetCoinControl = new QWidget(frameCoinControl);
    widgetCoinControl->setObjectName("widgetCoinControl");
    auto* ccGrid = new QGridLayout(widgetCoinControl);
    // Puts a caption and its value side by side. col counts such pairs, not grid columns: pair 1
    // takes grid columns 2 and 3, pair 2 columns 4 and 5. Column 6 takes the spare width, and the
    // change row spans all 7.
    const auto pair = [&](int row, int col, const char* caption_name, const QString& caption, const char* value_name) {
        QLabel* c = SendPageLabel(widgetCoinControl, caption_name, caption);
        QLabel* v = SendPageValueLabel(widgetCoinControl, value_name);
        ccGrid->addWidget(c, row, col * 2);
        ccGrid->addWidget(v, row, col * 2 + 1);
        return std::pair{c, v};
    };
    labelCoinControlQuantity = pair(0, 0, "labelCoinControlQuantityText", QObject::tr("Quantity:"), "labelCoinControlQuantity").second;
    labelCoinControlBytes = pair(1, 0, "labelCoinControlBytesText", QObject::tr("Bytes:"), "labelCoinControlBytes").second;
    labelCoinControlAmount = pair(0, 1, "labelCoinControlAmountText", QObject::tr("Amount:"), "labelCoinControlAmount").second;
    labelCoinControlFee = pair(0, 2, "labelCoinControlFeeText", QObject::tr("Fee:"), "labelCoinControlFee").second;
    labelCoinControlAfterFee = pair(1, 2, "labelCoinControlAfterFeeText", QObject::tr("After Fee:"), "labelCoinControlAfterFee").second;
    std::tie(labelCoinControlChangeText, labelCoinControlChange) =
        pair(1, 1, "labelCoinControlChangeText", QObject::tr("Change:"), "labelCoinControlChange");
    ccGrid->setColumnStretch(6, 1);
    // Whatever the style's spacing, a caption never touches its value.
    ccGrid->setHorizontalSpacing(10);
    auto* ccChange = new QHBoxLayout;
    checkBoxCoinControlChange = new QCheckBox(QObject::tr("Custom change address"), widgetCoinControl);
    checkBoxCoinControlChange->setObjectName("checkBoxCoinControlChange");
    checkBoxCoinControlChange->setToolTip(
        QObject::tr("If this is activated, but the change address is empty or invalid, change will be sent to a newly generated address."));
    lineEditCoinControlChange = new QValidatedLineEdit(widgetCoinControl);
    lineEditCoinControlChange->setObjectName("lineEditCoinControlChange");
    lineEditCoinControlChange->setEnabled(false);
    labelCoinControlChangeLabel = SendPageLabel(widgetCoinControl, "labelCoinControlChangeLabel");
    ccChange->addWidget(checkBoxCoinControlChange);
    ccChange->addWidget(lineEditCoinControlChange, 1);
    ccChange->addWidget(labelCoinControlChangeLabel);
    ccGrid->addLayout(ccChange, 2, 0, 1, 7);
}

void Ui::SendCoinsDialog::setupRecipients(QDialog* page, QVBoxLayout* top)
{
    scrollArea = new RecipientsScrollArea(page);
    scrollArea->setObjectName("scrollArea");
    scrollArea->setWidgetResizable(true);
    // The entries are the stops; the area itself draws no focus and scrolls to theirs.
    scrollArea->setFocusPolicy(Qt::NoFocus);
    scrollAreaWidgetContents = new QWidget;
    scrollAreaWidgetContents->setObjectName("scrollAreaWidgetContents");
    auto* contents = new QVBoxLayout(scrollAreaWidgetContents);
    entries = new QVBoxLayout;
    entries->setObjectName("entries");
    entries->setSpacing(6);
    // Must stay the first item of the contents' layout, where RecipientsScrollArea looks for the
    // first entry. The stretch after it keeps a short list at the top.
    contents->addLayout(entries);
    contents->addStretch();
    scrollArea->setWidget(scrollAreaWidgetContents);
    scrollAreaWidgetContents->installEventFilter(scrollArea);
    top->addWidget(scrollArea, 1);
}

// Builds a heading row that stays in sight and, below it, frameFeeSelection with the actual
// controls, which minimizeFeeSection shows or hides. labelFeeMinimized sums up the chosen fee in
// the heading while the controls are hidden.
void Ui::SendCoinsDialog::setupFeeSection(QDialog* page, QVBoxLayout* top)
{
    frameFee = new QFrame(page);
    frameFee->setObjectName("frameFee");
    frameFee->setFrameShape(QFrame::StyledPanel);
    frameFee->setFrameShadow(QFrame::Sunken);
    auto* fee = new QVBoxLayout(frameFee);
    horizontalLayoutSmartFee = new QHBoxLayout;
    horizontalLayoutSmartFee->setObjectName("horizontalLayoutSmartFee");
    labelFeeHeadline = SendPageLabel(frameFee, "labelFeeHeadline", QObject::tr("Transaction Fee:"));
    labelFeeHeadline->setStyleSheet("font-weight:bold;");
    // On two lines only where large fonts leave a small screen too narrow for the fee's row.
    labelFeeMinimized = new GUIUtil::LineFirstLabel(frameFee);
    labelFeeMinimized->setObjectName("labelFeeMinimized");
    buttonChooseFee = SendPageButton(frameFee, "buttonChooseFee", QObject::tr("Choose…"));
    horizontalLayoutSmartFee->addWidget(labelFeeHeadline);
    horizontalLayoutSmartFee->addWidget(labelFeeMinimized);
    horizontalLayoutSmartFee->addWidget(buttonChooseFee);
    fallbackFeeWarningLabel = new GUIUtil::LineFirstLabel(frameFee);
    fallbackFeeWarningLabel->setObjectName("fallbackFeeWarningLabel");
    fallbackFeeWarningLabel->setText(QObject::tr("Warning: Fee estimation is currently not possible."));
    fallbackFeeWarningLabel->setToolTip(
        QObject::tr("Using the fallbackfee can result in sending a transaction that will take several hours or days (or never) to confirm. "
                    "Consider choosing your fee manually or wait until you have validated the complete chain."));
    QFont bold = fallbackFeeWarningLabel->font();
    bold.setBold(true);
    fallbackFeeWarningLabel->setFont(bold);
    // Wrapped where the window is narrow (a small screen, a large scale): on one line it set the
    // width of the whole page and so of the window.
    buttonMinimizeFee = SendPageButton(frameFee, "buttonMinimizeFee", QObject::tr("Hide"), QObject::tr("Hide transaction fee settings"));
    auto* feeNote = new QHBoxLayout;
    feeNote->addWidget(fallbackFeeWarningLabel, 1);
    feeNote->addWidget(buttonMinimizeFee);
    // The warning (and Hide) go beneath the fee where the page is too narrow for one line.
    auto* feeHead = new GUIUtil::TwoPartRow(horizontalLayoutSmartFee, feeNote);
    feeHead->setSpacing(fee->spacing());
    fee->addLayout(feeHead);

    frameFeeSelection = new QFrame(frameFee);
    frameFeeSelection->setObjectName("frameFeeSelection");
    auto* sel = new QGridLayout(frameFeeSelection);
    // The radio buttons join this group in the constructor, with the ids 0 and 1 that the
    // nFeeRadio setting stores.
    groupFee = new QButtonGroup(page);
    groupFee->setObjectName("groupFee");
    setupSmartFeeRow(sel);
    setupCustomFeeRows(sel);
    sel->setColumnStretch(1, 1);
    fee->addWidget(frameFeeSelection);
    top->addWidget(frameFee);
}

// Fills row 0 of the grid. labelSmartFee holds the rate; beside it labelSmartFee2 or below it
// labelFeeEstimation explains it, depending on whether updateSmartFeeLabel got an estimate. The
// selector stays empty until setModel adds the confirmation targets.
void Ui::SendCoinsDialog::setupSmartFeeRow(QGridLayout* sel)
{
    radioSmartFee = new QRadioButton(QObject::tr("Recommended:"), frameFeeSelection);
    radioSmartFee->setObjectName("radioSmartFee");
    radioSmartFee->setChecked(true);
    labelSmartFee = SendPageLabel(frameFeeSelection, "labelSmartFee");
    labelFeeEstimation = SendPageLabel(frameFeeSelection, "labelFeeEstimation");
    // Wrapped: on one line the estimate made the fee section wider than a small screen.
    labelFeeEstimation->setWordWrap(true);
    labelSmartFee2 = SendPageLabel(frameFeeSelection, "labelSmartFee2",
                                   QObject::tr("(Smart fee not initialized yet. This usually takes a few blocks…)"));
    labelSmartFee2->setWordWrap(true);
    labelSmartFee3 = SendPageLabel(frameFeeSelection, "labelSmartFee3", QObject::tr("Confirmation time target:"));
    confTargetSelector = new QComboBox(frameFeeSelection);
    confTargetSelector->setObjectName("confTargetSelector");
    auto* smart = new QVBoxLayout;
    auto* smartRow = new QHBoxLayout;
    smartRow->addWidget(labelSmartFee);
    smartRow->addWidget(labelSmartFee2);
    smartRow->addStretch();
    smart->addLayout(smartRow);
    smart->addWidget(labelFeeEstimation);
    auto* targetRow = new QHBoxLayout;
    targetRow->addWidget(labelSmartFee3);
    targetRow->addWidget(confTargetSelector);
    targetRow->addStretch();
    smart->addLayout(targetRow);
    sel->addWidget(radioSmartFee, 0, 0, Qt::AlignTop);
    sel->addLayout(smart, 0, 1);
}

// Fills rows 1 to 3 below the recommended fee. The Replace-By-Fee box spans both columns, as it
// applies to either kind of fee.
void Ui::SendCoinsDialog::setupCustomFeeRows(QGridLayout* sel)
{
    radioCustomFee = new QRadioButton(QObject::tr("Custom:"), frameFeeSelection);
    radioCustomFee->setObjectName("radioCustomFee");
    labelCustomPerKilobyte = SendPageLabel(frameFeeSelection, "labelCustomPerKilobyte", QObject::tr("per kilobyte"));
    labelCustomPerKilobyte->setToolTip(
        QObject::tr("Specify a custom fee per kB (1,000 bytes) of the transaction's virtual size.\n\nNote:  Since the fee is calculated on a "
                    "per-byte basis, a fee rate of \"100 kelmaris per kvB\" for a transaction size of 500 virtual bytes (half of 1 kvB) "
                    "would ultimately yield a fee of only 50 kelmaris."));
    customFee = new VorlentAmountField(frameFeeSelection);
    customFee->setObjectName("customFee");
    labelCustomFeeWarning = SendPageLabel(frameFeeSelection, "labelCustomFeeWarning",
                                          QObject::tr("A too low fee might result in a never confirming transaction (read the tooltip)"));
    labelCustomFeeWarning->setToolTip(
        QObject::tr("When there is less transaction volume than space in the blocks, miners as well as relaying nodes may enforce a minimum "
                    "fee. Paying only this minimum fee is just fine, but be aware that this can result in a never confirming transaction "
                    "once there is more demand for vorlent transactions than the network can process."));
    // On two lines where the window is narrow: the fee's row was wider than a small screen.
    labelCustomPerKilobyte->setWordWrap(true);
    auto* customRow = new QHBoxLayout;
    customRow->addWidget(customFee);
    customRow->addWidget(labelCustomPerKilobyte);
    customRow->addStretch();
    sel->addWidget(radioCustomFee, 1, 0);
    sel->addLayout(customRow, 1, 1);
    // Below the fee, wrapped: beside it the warning made the page wider than an 800-pixel window.
    labelCustomFeeWarning->setWordWrap(true);
    sel->addWidget(labelCustomFeeWarning, 2, 1);
    optInRBF = new QCheckBox(QObject::tr("Enable Replace-By-Fee"), frameFeeSelection);
    optInRBF->setObjectName("optInRBF");
    optInRBF->setToolTip(QObject::tr("With Replace-By-Fee (VIP-125) you can increase a transaction's fee after it is sent. Without this, a "
                                     "higher fee may be recommended to compensate for increased transaction delay risk."));
    sel->addWidget(optInRBF, 3, 0, 1, 2);
}

// Builds the bottom row. The Send button's text and tooltip are the ones for a wallet that signs
// by itself; setModel replaces them for an external signer or a wallet without private keys. The
// balance's caption can change in setBalance.
void Ui::SendCoinsDialog::setupButtons(QDialog* page, QVBoxLayout* top)
{
    auto* bottom = new QHBoxLayout;
    sendButton = SendPageButton(page, "sendButton", QObject::tr("S&end"), QObject::tr("Confirm the send action"));
    sendButton->setMinimumWidth(150);
    clearButton = SendPageButton(page, "clearButton", QObject::tr("Clear &All"), QObject::tr("Clear all fields of the form."));
    addButton = SendPageButton(page, "addButton", QObject::tr("Add &Recipient"), QObject::tr("Send to multiple recipients at once"));
    labelBalanceName = SendPageLabel(page, "labelBalanceName", QObject::tr("Balance:"));
    labelBalance = SendPageLabel(page, "labelBalance");
    labelBalance->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    bottom->addWidget(sendButton);
    bottom->addWidget(clearButton);
    bottom->addWidget(addButton);
    auto* balance = new QHBoxLayout;
    balance->addWidget(labelBalanceName);
    balance->addWidget(labelBalance);
    // The balance goes beneath the buttons where the page is too narrow for both on one line.
    auto* row = new GUIUtil::TwoPartRow(bottom, balance);
    row->setSpacing(top->spacing());
    top->addLayout(row);
}

SendCoinsDialog::SendCoinsDialog(const PlatformStyle* _platformStyle, QWidget* parent)
    : QDialog(parent, Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      ui(new Ui::SendCoinsDialog),
      m_coin_control(new wallet::CCoinControl),
      platformStyle(_platformStyle)
{
    ui->setupUi(this);

    if (platformStyle && platformStyle->getButtonImages()) {
        ui->addButton->setIcon(platformStyle->SingleColorIcon(":/icons/add"));
        ui->clearButton->setIcon(platformStyle->SingleColorIcon(":/icons/remove"));
        ui->sendButton->setIcon(platformStyle->SingleColorIcon(":/icons/send"));
    } else {
        ui->addButton->setIcon(QIcon());
        ui->clearButton->setIcon(QIcon());
        ui->sendButton->setIcon(QIcon());
    }

    GUIUtil::setupAddressWidget(ui->lineEditCoinControlChange, this);
    // The page hands no focus on: as a stop of the Tab chain it would send the focus to the
    // change field, hidden or disabled as it mostly is, from wherever the page stands in it.
    setFocusProxy(nullptr);

    // Comes before setModel, which therefore passes the model on to entries that already exist.
    addEntry();

    connect(ui->addButton, &QPushButton::clicked, this, &SendCoinsDialog::addEntry);
    connect(ui->clearButton, &QPushButton::clicked, this, &SendCoinsDialog::clear);
    connect(ui->pushButtonCoinControl, &QPushButton::clicked, this, &SendCoinsDialog::coinControlButtonClicked);
    connect(ui->checkBoxCoinControlChange, &QCheckBox::stateChanged, this, &SendCoinsDialog::coinControlChangeChecked);
    connect(ui->lineEditCoinControlChange, &QValidatedLineEdit::textEdited, this, &SendCoinsDialog::coinControlChangeEdited);
    connect(ui->buttonChooseFee, &QPushButton::clicked, this, &SendCoinsDialog::on_buttonChooseFee_clicked);
    connect(ui->buttonMinimizeFee, &QPushButton::clicked, this, &SendCoinsDialog::on_buttonMinimizeFee_clicked);

    const std::array<std::pair<QString, QLabel*>, 6> copies{{
        {tr("Copy quantity"), ui->labelCoinControlQuantity},
        {tr("Copy amount"), ui->labelCoinControlAmount},
        {tr("Copy fee"), ui->labelCoinControlFee},
        {tr("Copy after fee"), ui->labelCoinControlAfterFee},
        {tr("Copy bytes"), ui->labelCoinControlBytes},
        {tr("Copy change"), ui->labelCoinControlChange},
    }};
    // Matched to copies by index: the two lists must keep the same order, or a menu item would
    // copy another label's value.
    const std::array<void (SendCoinsDialog::*)(), 6> copy_slots{{
        &SendCoinsDialog::coinControlClipboardQuantity, &SendCoinsDialog::coinControlClipboardAmount,
        &SendCoinsDialog::coinControlClipboardFee, &SendCoinsDialog::coinControlClipboardAfterFee,
        &SendCoinsDialog::coinControlClipboardBytes, &SendCoinsDialog::coinControlClipboardChange,
    }};
    for (size_t i = 0; i < copies.size(); ++i) {
        m_copy_actions[i] = new QAction(copies[i].first, this);
        connect(m_copy_actions[i], &QAction::triggered, this, copy_slots[i]);
        copies[i].second->addAction(m_copy_actions[i]);
    }

    // The fee section as it was left.
    QSettings settings;
    if (!settings.contains("fFeeSectionMinimized")) settings.setValue("fFeeSectionMinimized", true);
    // Has to run before the default for nFeeRadio is written, which would hide that the setting
    // was missing. A stored nTransactionFee of 5000 without an nFeeRadio thus selects Custom,
    // while a stored 0 falls through to the recommended fee.
    if (!settings.contains("nFeeRadio") && settings.contains("nTransactionFee") && settings.value("nTransactionFee").toLongLong() > 0) {
        settings.setValue("nFeeRadio", 1); // a custom fee of an older version
    }
    if (!settings.contains("nFeeRadio")) settings.setValue("nFeeRadio", 0);
    if (!settings.contains("nSmartFeeSliderPosition")) settings.setValue("nSmartFeeSliderPosition", 0);
    if (!settings.contains("nTransactionFee")) settings.setValue("nTransactionFee", qint64{0});
    ui->groupFee->addButton(ui->radioSmartFee, 0);
    ui->groupFee->addButton(ui->radioCustomFee, 1);
    GUIUtil::TabToEveryButton(ui->groupFee->buttons());
    // The stored id is clamped to the two buttons: -1, which checkedId gives when nothing is
    // checked, becomes 0, and 5 becomes 1. The ids must be assigned first, as button() looks them
    // up.
    ui->groupFee->button(std::max(0, std::min(1, settings.value("nFeeRadio").toInt())))->setChecked(true);
    ui->customFee->SetAllowEmpty(false);
    ui->customFee->setValue(settings.value("nTransactionFee").toLongLong());
    minimizeFeeSection(settings.value("fFeeSectionMinimized").toBool());

    GUIUtil::ExceptionSafeConnect(ui->sendButton, &QPushButton::clicked, this, &SendCoinsDialog::sendButtonClicked);
}

void SendCoinsDialog::setClientModel(ClientModel* _clientModel)
{
    this->clientModel = _clientModel;
    if (_clientModel) connect(_clientModel, &ClientModel::numBlocksChanged, this, &SendCoinsDialog::updateNumberOfBlocks);
}

// Attaches the page to a wallet: passes the model on, connects its signals, fills the fee controls
// and adapts the Send button. Meant for one call per page with a model, since another would
// connect everything again and append the confirmation targets a second time. A null model, or one
// without options, is stored and the rest is skipped.
void SendCoinsDialog::setModel(WalletModel* _model)
{
    this->model = _model;
    if (!_model || !_model->getOptionsModel()) return;

    for (int i = 0; i < ui->entries->count(); ++i) {
        if (auto* entry = qobject_cast<SendCoinsEntry*>(ui->entries->itemAt(i)->widget())) entry->setModel(_model);
    }

    connect(_model, &WalletModel::balanceChanged, this, &SendCoinsDialog::setBalance);
    connect(_model->getOptionsModel(), &OptionsModel::displayUnitChanged, this, &SendCoinsDialog::refreshBalance);
    refreshBalance();

    connect(_model->getOptionsModel(), &OptionsModel::displayUnitChanged, this, &SendCoinsDialog::coinControlUpdateLabels);
    connect(_model->getOptionsModel(), &OptionsModel::coinControlFeaturesChanged, this, &SendCoinsDialog::coinControlFeatureChanged);
    ui->frameCoinControl->setVisible(_model->getOptionsModel()->getCoinControlFeatures());
    coinControlUpdateLabels();

    // Fee section.
    for (const int n : confTargetBlocks) {
        ui->confTargetSelector->addItem(
            tr("%1 (%2 blocks)").arg(GUIUtil::formatNiceTimeOffset(n * Params().GetConsensus().target_spacing)).arg(n));
    }
    // Slots run in the order they were connected. updateSmartFeeLabel drops a custom rate from
    // m_coin_control to show the estimate, and coinControlUpdateLabels then puts it back, so the
    // second must stay after the first.
    connect(ui->confTargetSelector, qOverload<int>(&QComboBox::currentIndexChanged), this, &SendCoinsDialog::updateSmartFeeLabel);
    connect(ui->confTargetSelector, qOverload<int>(&QComboBox::currentIndexChanged), this, &SendCoinsDialog::coinControlUpdateLabels);
    connect(ui->groupFee, &QButtonGroup::idClicked, this, &SendCoinsDialog::updateFeeSectionControls);
    connect(ui->groupFee, &QButtonGroup::idClicked, this, &SendCoinsDialog::coinControlUpdateLabels);
    connect(ui->customFee, &VorlentAmountField::valueChanged, this, &SendCoinsDialog::coinControlUpdateLabels);
    connect(ui->optInRBF, &QCheckBox::stateChanged, this, &SendCoinsDialog::updateSmartFeeLabel);
    connect(ui->optInRBF, &QCheckBox::stateChanged, this, &SendCoinsDialog::coinControlUpdateLabels);
    // The fee for 1000 virtual bytes is the rate per kvB, the unit of the custom field. It serves
    // as the field's minimum and as its step, and a lower stored value is raised to it.
    const CAmount requiredFee = _model->wallet().getRequiredFee(1000);
    ui->customFee->SetMinValue(requiredFee);
    if (ui->customFee->value() < requiredFee) ui->customFee->setValue(requiredFee);
    ui->customFee->setSingleStep(requiredFee);
    updateFeeSectionControls();
    updateSmartFeeLabel();

    // A page starts with Replace-By-Fee on; the destructor does not store the choice.
    ui->optInRBF->setCheckState(Qt::Checked);

    // The signer is tested first, so a wallet that has a signer and also no private keys of its
    // own gets the signing button, not Create Unsigned. sendButtonClicked makes the same
    // distinction in enable_send.
    if (_model->wallet().hasExternalSigner()) {
        ui->sendButton->setText(tr("Sign on device"));
        if (_model->getOptionsModel()->hasSigner()) {
            ui->sendButton->setEnabled(true);
            ui->sendButton->setToolTip(tr("Connect your hardware wallet first."));
        } else {
            ui->sendButton->setEnabled(false);
            ui->sendButton->setToolTip(tr("Set external signer script path in Options -> Wallet"));
        }
    } else if (_model->wallet().privateKeysDisabled()) {
        ui->sendButton->setText(tr("Cr&eate Unsigned"));
        ui->sendButton->setToolTip(tr("Creates a Partially Signed Vorlent Transaction (PSVT) for use with e.g. an offline %1 wallet, or a "
                                      "PSVT-compatible hardware wallet.")
                                       .arg(QString::fromUtf8(PACKAGE_NAME)));
    }

    QSettings settings;
    // Carried over once: a slider position of 19 becomes a target of 25 - 19 = 6 blocks in
    // nConfTarget, and the old key is removed. Position 0, the default the constructor writes,
    // means there is nothing to carry over.
    if (settings.value("nSmartFeeSliderPosition").toInt() != 0) {
        // The slider of older versions counted down from 25 blocks.
        const int nConfirmTarget = 25 - settings.value("nSmartFeeSliderPosition").toInt();
        settings.setValue("nConfTarget", nConfirmTarget);
        settings.remove("nSmartFeeSliderPosition");
    }
    // A missing setting also reads as 0, and then the wallet's own target is used. A target that
    // is not in the list goes to the next longer one, or the last.
    if (settings.value("nConfTarget").toInt() == 0) {
        ui->confTargetSelector->setCurrentIndex(getIndexForConfTarget(_model->wallet().getConfirmTarget()));
    } else {
        ui->confTargetSelector->setCurrentIndex(getIndexForConfTarget(settings.value("nConfTarget").toInt()));
    }
}

// Stores the fee section for the next page. The keys carry no wallet name, so all pages share them
// and the page destroyed last decides. The values are read through ui, hence it is deleted at the
// end.
SendCoinsDialog::~SendCoinsDialog()
{
    QSettings settings;
    settings.setValue("fFeeSectionMinimized", fFeeMinimized);
    settings.setValue("nFeeRadio", ui->groupFee->checkedId());
    settings.setValue("nConfTarget", getConfTargetForIndex(ui->confTargetSelector->currentIndex()));
    settings.setValue("nTransactionFee", static_cast<qint64>(ui->customFee->value()));
    delete ui;
}

// Validates the entries, has the wallet prepare a transaction from them and writes the question
// for the confirmation dialog. On true m_current_transaction holds the prepared transaction,
// question_string is rich text, values_from marks where recipients, fee and total begin, and
// m_new_recipients_allowed is still false, for the caller to set again. On false there is nothing
// to confirm.
bool SendCoinsDialog::PrepareSendText(QString& question_string, int& values_from)
{
    QList<SendCoinsRecipient> recipients;
    bool valid = true;
    for (int i = 0; i < ui->entries->count(); ++i) {
        auto* entry = qobject_cast<SendCoinsEntry*>(ui->entries->itemAt(i)->widget());
        if (!entry) continue;
        // Every entry is validated, so that each marks its own bad fields.
        if (entry->validate(model->node())) {
            recipients.append(entry->getValue());
        } else if (valid) {
            // The first bad entry is the one scrolled to; valid turns false here and keeps later
            // ones from moving the view.
            ui->scrollArea->ensureWidgetVisible(entry);
            valid = false;
        }
    }
    if (!valid || recipients.isEmpty()) return false;

    // From here pasteEntry ignores new recipients, as the dialogs to come run event loops in which
    // a payment request could change the form behind the transaction. Every way out has to set the
    // flag again, here or in sendButtonClicked.
    m_new_recipients_allowed = false;
    WalletModel::UnlockContext ctx(model->requestUnlock());
    if (!ctx.isValid()) {
        m_new_recipients_allowed = true;
        return false;
    }

    m_current_transaction = std::make_unique<WalletModelTransaction>(recipients);
    // Brings m_coin_control in line with the widgets before it is copied, since
    // updateSmartFeeLabel may have left it without the custom rate.
    updateCoinControlState();
    // A copy, so that the flag set next applies to this send and the page's own choices stay as
    // they are.
    wallet::CCoinControl coin_control = *m_coin_control;
    coin_control.m_add_other_inputs = !coin_control.HasSelected(); // manually chosen coins are all that is spent
    const WalletModel::SendCoinsReturn prepareStatus = model->prepareTransaction(*m_current_transaction, coin_control);

    const auto unit = model->getOptionsModel()->getDisplayUnit();
    // Called for success too, when it says nothing. The formatted fee fills the message for a
    // total that exceeds the balance only with the fee.
    processSendCoinsReturn(prepareStatus, VorlentUnits::formatWithUnit(unit, m_current_transaction->getTransactionFee()));
    if (prepareStatus.status != WalletModel::OK) {
        m_new_recipients_allowed = true;
        return false;
    }

    const CAmount txFee = m_current_transaction->getTransactionFee();
    QStringList formatted;
    for (const SendCoinsRecipient& rcp : m_current_transaction->getRecipients()) {
        QString amount = VorlentUnits::formatWithUnit(unit, rcp.amount);
        // The question is rich text, so names a person typed are escaped; a label with angle
        // brackets would otherwise act as markup. With several wallets a line reads: amount from
        // wallet 'Savings' to 'Shop' (address).
        if (model->isMultiwallet()) amount = tr("%1 from wallet '%2'").arg(amount, GUIUtil::HtmlEscape(model->getWalletName()));
        QString recipientElement;
        if (!rcp.label.isEmpty()) {
            recipientElement.append(tr("%1 to '%2'").arg(amount, GUIUtil::HtmlEscape(rcp.label)));
            recipientElement.append(QString(" (%1)").arg(rcp.address));
        } else {
            recipientElement.append(tr("%1 to %2").arg(amount, rcp.address));
        }
        formatted.append(recipientElement);
    }

    question_string.append(tr("Do you want to create this transaction?"));
    question_string.append("<br /><span style='font-size:10pt;'>");
    // The same test, turned round, gives enable_send in sendButtonClicked, so the text matches
    // what can be done: a wallet that can neither sign nor ask a signer is told that it gets a
    // PSVT.
    if (model->wallet().privateKeysDisabled() && !model->wallet().hasExternalSigner()) {
        question_string.append(tr("Please, review your transaction proposal. This will produce a Partially Signed Vorlent Transaction (PSVT) "
                                  "which you can save or copy and then sign with e.g. an offline %1 wallet, or a PSVT-compatible hardware "
                                  "wallet.")
                                   .arg(QString::fromUtf8(PACKAGE_NAME)));
    } else if (model->getOptionsModel()->getEnablePSVTControls()) {
        question_string.append(tr("Please, review your transaction. You can create and send this transaction or create a Partially Signed "
                                  "Vorlent Transaction (PSVT), which you can save or copy and then sign with, e.g., an offline %1 wallet, or "
                                  "a PSVT-compatible hardware wallet.")
                                   .arg(QString::fromUtf8(PACKAGE_NAME)));
    } else {
        question_string.append(tr("Please, review your transaction."));
    }
    question_string.append("</span>");
    // The recipients, the fee and the total: what a person decides on, kept in sight together.
    values_from = question_string.size();
    // A place marker, filled with the recipients' lines at the end. arg() does not look for
    // markers in the text it inserts, so a label containing one is shown as typed. values_from
    // stays right, because nothing before the marker changes. Any text appended until then must
    // have its own markers filled already.
    question_string.append("%1");

    if (txFee > 0) {
        question_string.append("<hr /><b>");
        question_string.append(tr("Transaction fee"));
        question_string.append("</b>");
        // A size of 1234 is shown as 1.23 kvB, as three significant digits are kept.
        question_string.append(" (" + tr("%1 kvB", "PSVT transaction creation").arg(m_current_transaction->getTransactionSize() / 1000.0, 0, 'g', 3) + "): ");
        question_string.append("<span style='color:#aa0000; font-weight:bold;'>");
        question_string.append(VorlentUnits::formatHtmlWithUnit(unit, txFee));
        question_string.append("</span><br />");
        question_string.append("<span style='font-size:10pt; font-weight:normal;'>");
        if (ui->optInRBF->isChecked()) {
            question_string.append(tr("You can increase the fee later (signals Replace-By-Fee, VIP-125)."));
        } else {
            question_string.append(tr("Not signalling Replace-By-Fee, VIP-125."));
        }
        question_string.append("</span>");
    }

    question_string.append("<hr />");
    const CAmount totalAmount = m_current_transaction->getTotalTransactionAmount() + txFee;
    question_string.append(TotalAmountHtml(unit, totalAmount));

    // Two or more recipients stand in the question too, one a line, so that every amount and
    // address is in sight with the fee and the total before Send. No Show Details repeats
    // them: its pane would take a small screen's room from the list.
    question_string = question_string.arg("<br /><br />" + formatted.join("<br />"));
    return true;
}

// Turns the prepared transaction into a PSVT for others to sign. mtx receives the same transaction
// without signatures; a signer's result may replace it later. Needs m_current_transaction to be
// set.
PartiallySignedTransaction SendCoinsDialog::unsignedPSVT(CMutableTransaction& mtx)
{
    mtx = CMutableTransaction{*m_current_transaction->getWtx()};
    // A wallet with keys created the transaction signed; the PSVT holds it unsigned.
    for (CTxIn& in : mtx.vin) {
        in.scriptSig.clear();
        in.scriptWitness.SetNull();
    }
    PartiallySignedTransaction psvtx(mtx);
    bool complete = false;
    // Adds what a signer needs to know, such as the derivation paths, without signing. As all
    // signatures were removed above, the result is not expected to be complete, which the
    // assertion below checks.
    const auto err{model->wallet().fillPSVT(SIGHASH_ALL, /*sign=*/false, /*derivation_paths=*/true, /*n_signed=*/nullptr, psvtx, complete)};
    assert(!complete);
    assert(!err);
    return psvtx;
}

// Takes a click on Send through preparing, confirming, and then sending or handing out a PSVT. The
// form is cleared after a success and kept after a refusal or a failure, so the person can try
// again.
void SendCoinsDialog::sendButtonClicked([[maybe_unused]] bool checked)
{
    if (!model || !model->getOptionsModel()) return;

    QString question_string;
    int values_from{0};
    if (!PrepareSendText(question_string, values_from)) return;
    assert(m_current_transaction);

    const QString confirmation = tr("Confirm send coins");
    // False leaves just the PSVT as an outcome; the assertion further down relies on the dialog
    // then not answering Yes.
    const bool enable_send{!model->wallet().privateKeysDisabled() || model->wallet().hasExternalSigner()};
    const bool always_show_unsigned{model->getOptionsModel()->getEnablePSVTControls()};
    auto confirmationDialog = new SendConfirmationDialog(confirmation, question_string, "", "",
                                                         SEND_CONFIRMATION_DELAY, enable_send, always_show_unsigned, this);
    confirmationDialog->keepValuesInSight(values_from, question_string.size());
    confirmationDialog->setAttribute(Qt::WA_DeleteOnClose);
    // The dialog deletes itself when its modal run ends.
    const auto retval = static_cast<QMessageBox::StandardButton>(confirmationDialog->exec());

    // Any other answer is a cancel. The form is left alone, and the prepared transaction stays in
    // m_current_transaction until the next try replaces it or clear() drops it.
    if (retval != QMessageBox::Yes && retval != QMessageBox::Save) {
        m_new_recipients_allowed = true;
        return;
    }

    bool send_failure = false;
    // Choosing the PSVT counts as done: nothing is broadcast, send_failure stays false and the
    // form is cleared below.
    if (retval == QMessageBox::Save) {
        CMutableTransaction mtx;
        PartiallySignedTransaction psvtx = unsignedPSVT(mtx);
        presentPSVT(psvtx);
    } else {
        assert(enable_send);
        bool broadcast = true;
        if (model->wallet().hasExternalSigner()) {
            CMutableTransaction mtx;
            PartiallySignedTransaction psvtx = unsignedPSVT(mtx);
            bool complete = false;
            const bool ok = signWithExternalSigner(psvtx, mtx, complete);
            send_failure = !ok;
            // Three outcomes: signed completely, the transaction goes on to be broadcast; signed
            // in part, the PSVT is handed out instead and the form is cleared; failed, the form
            // stays. In the last two nothing is sent.
            broadcast = complete && ok;
            if (ok) {
                if (complete) {
                    // sendCoins is given m_current_transaction, so the signed transaction has to
                    // replace the unsigned one in it first.
                    m_current_transaction->setWtx(MakeTransactionRef(std::move(mtx)));
                } else {
                    presentPSVT(psvtx); // more signatures are needed, as in a multisig wallet
                }
            }
        }
        if (broadcast) {
            const WalletModel::SendCoinsReturn sent{model->sendCoins(*m_current_transaction)};
            if (sent.status == WalletModel::OK) {
                // Emitted before accept(), whose clear() releases m_current_transaction and with
                // it the source of the hash.
                Q_EMIT coinsSent(m_current_transaction->getWtx()->GetHash().ToUint256());
            } else {
                // Not stored, not broadcast: the form stays for another try.
                processSendCoinsReturn(sent);
                send_failure = true;
            }
        }
    }
    if (!send_failure) {
        accept();
        m_coin_control->UnSelectAll();
        coinControlUpdateLabels();
    }
    m_new_recipients_allowed = true;
    m_current_transaction.reset();
}

// Has the external signer sign psvtx and tries to finish it. False means signing failed and was
// reported. True with complete set means mtx now holds the final transaction; true without it
// means signatures are still missing and mtx is not to be sent.
bool SendCoinsDialog::signWithExternalSigner(PartiallySignedTransaction& psvtx, CMutableTransaction& mtx, bool& complete)
{
    std::optional<common::PSVTError> err;
    try {
        err = model->wallet().fillPSVT(SIGHASH_ALL, /*sign=*/true, /*derivation_paths=*/true, /*n_signed=*/nullptr, psvtx, complete);
    } catch (const std::runtime_error& e) {
        GUIUtil::ShowPlainMessage(QMessageBox::Critical, nullptr, tr("Sign failed"), e.what());
        return false;
    }
    if (err == common::PSVTError::EXTERNAL_SIGNER_NOT_FOUND) {
        QMessageBox::critical(nullptr, tr("External signer not found"), tr("External signer not found"));
        return false;
    }
    if (err == common::PSVTError::EXTERNAL_SIGNER_FAILED) {
        QMessageBox::critical(nullptr, tr("External signer failure"), tr("External signer failure"));
        return false;
    }
    if (err) {
        std::cerr << "Failed to sign PSVT";
        processSendCoinsReturn(WalletModel::TransactionCreationFailed);
        return false;
    }
    // Finalizing decides complete, whatever fillPSVT put there. Without all signatures it returns
    // false, which is no error, as a multisig wallet may need other signers.
    complete = FinalizeAndExtractPSVT(psvtx, mtx);
    return true;
}

// Copies the PSVT to the clipboard as base64 and offers to save it as a binary file. Needs
// m_current_transaction, whose recipients give the file name.
void SendCoinsDialog::presentPSVT(PartiallySignedTransaction& psvtx)
{
    DataStream ssTx{}; // wiped when released
    ssTx << psvtx;
    // Encodes a view of the stream's bytes without reading them out, so the whole PSVT is still
    // there for WritePSVTFile.
    GUIUtil::setClipboard(QString::fromStdString(EncodeBase64(Span<const unsigned char>{UCharCast(ssTx.data()), ssTx.size()})));
    QMessageBox msgBox(this);
    msgBox.setText(tr("Unsigned Transaction", "PSVT copied"));
    msgBox.setInformativeText(tr("The PSVT has been copied to the clipboard. You can also save it."));
    msgBox.setStandardButtons(QMessageBox::Save | QMessageBox::Discard);
    msgBox.setDefaultButton(QMessageBox::Discard);
    msgBox.setObjectName("psvt_copied_message");
    // The box takes the width of its short text, too narrow for its title in a title bar: make
    // room for the informative text on one line and for the title beside the bar's icon and
    // buttons (about eight lines' height), within the screen.
    const QFontMetrics fm(msgBox.font());
    const QString title = msgBox.windowTitle().isEmpty() ? QGuiApplication::applicationDisplayName() : msgBox.windowTitle();
    // With an informative text of 420 pixels, a title of 110 and a font height of 16, the larger
    // of 420 and 110 + 128 is 420; a screen 600 pixels wide limits it to 400.
    int wanted = std::max(fm.horizontalAdvance(msgBox.informativeText()), fm.horizontalAdvance(title) + 8 * fm.height());
    if (const QScreen* shown_on = msgBox.screen()) wanted = std::min(wanted, shown_on->availableGeometry().width() * 2 / 3);
    auto* grid = qobject_cast<QGridLayout*>(msgBox.layout());
    auto* informative = msgBox.findChild<QLabel*>("qt_msgbox_informativelabel");
    // Relies on how Qt builds a message box, a grid with a label of that name. If either is not
    // found the box keeps its own width.
    if (grid && informative && grid->indexOf(informative) >= 0) {
        int row, column, rows, columns;
        grid->getItemPosition(grid->indexOf(informative), &row, &column, &rows, &columns);
        // A spacer without height in a new last row, over the same columns as the label, widens
        // them without moving the rows above.
        grid->addItem(new QSpacerItem(wanted, 0, QSizePolicy::Minimum, QSizePolicy::Minimum), grid->rowCount(), column, 1, columns);
    }
    if (msgBox.exec() != QMessageBox::Save) return;

    QString selectedFilter;
    QString fileNameSuggestion;
    bool first = true;
    for (const SendCoinsRecipient& rcp : m_current_transaction->getRecipients()) {
        if (!first) fileNameSuggestion.append(" - ");
        const QString labelOrAddress = rcp.label.isEmpty() ? rcp.address : rcp.label;
        const QString amount = VorlentUnits::formatWithUnit(model->getOptionsModel()->getDisplayUnit(), rcp.amount);
        fileNameSuggestion.append(labelOrAddress + "-" + amount);
        first = false;
    }
    fileNameSuggestion.append(".psvt");
    const QString filename = GUIUtil::getSaveFileName(this, tr("Save Transaction Data"), fileNameSuggestion,
                                                      tr("Partially Signed Transaction (Binary)") + QLatin1String(" (*.psvt)"), &selectedFilter);
    if (filename.isEmpty()) return;
    if (!WritePSVTFile(filename, ssTx)) {
        Q_EMIT message(tr("Send Coins"), tr("Could not save the PSVT to %1.").arg(filename), MessageStyle::ERROR);
        return;
    }
    Q_EMIT message(tr("PSVT saved"), tr("PSVT saved to disk"), MessageStyle::INFORMATION);
}

// Puts the page back to one empty entry and no coin or change choice. Serves the Clear All button
// and, through accept() and reject(), a finished send and the Escape key. The fee settings stay.
void SendCoinsDialog::clear()
{
    m_current_transaction.reset();

    m_coin_control->UnSelectAll();
    // Unticking runs coinControlChangeChecked, which drops the change address from m_coin_control.
    // Clearing the field alone would not, as textEdited comes only from edits by the user.
    ui->checkBoxCoinControlChange->setChecked(false);
    ui->lineEditCoinControlChange->clear();
    coinControlUpdateLabels();

    // Taking an item passes its ownership here, so the wrapper is deleted at once. The entry
    // widget goes with deleteLater, as it may still be handling an event; out of the layout, it no
    // longer counts for the loops over the entries.
    while (QLayoutItem* item = ui->entries->takeAt(0)) {
        item->widget()->deleteLater();
        delete item;
    }
    addEntry();
    updateTabsAndLabels();
}

// QDialog's own version would close the dialog, for example on Escape; as a page it has to stay,
// so the form is cleared instead.
void SendCoinsDialog::reject()
{
    clear();
}

void SendCoinsDialog::accept()
{
    clear();
}

// Adds an empty recipient at the end, wires its signals to the page, gives it the focus and
// scrolls to it. Runs for the Add Recipient button and wherever the page needs a free entry.
SendCoinsEntry* SendCoinsDialog::addEntry()
{
    auto* entry = new SendCoinsEntry(platformStyle, this);
    entry->setModel(model);
    ui->entries->addWidget(entry);
    connect(entry, &SendCoinsEntry::removeEntry, this, &SendCoinsDialog::removeEntry);
    connect(entry, &SendCoinsEntry::useAvailableBalance, this, &SendCoinsDialog::useAvailableBalance);
    connect(entry, &SendCoinsEntry::payAmountChanged, this, &SendCoinsDialog::coinControlUpdateLabels);
    connect(entry, &SendCoinsEntry::subtractFeeFromAmountChanged, this, &SendCoinsDialog::coinControlUpdateLabels);

    entry->clear();
    entry->setFocus();
    ui->scrollAreaWidgetContents->resize(ui->scrollAreaWidgetContents->sizeHint());

    // Once the layout has settled, the new entry is scrolled into view.
    QMetaObject::invokeMethod(ui->scrollArea, [this] {
        // The scroll area is the call's context object, so Qt drops the queued call if the area is
        // destroyed before it runs.
        if (ui->scrollArea->verticalScrollBar()) ui->scrollArea->verticalScrollBar()->setValue(ui->scrollArea->verticalScrollBar()->maximum());
    }, Qt::QueuedConnection);

    updateTabsAndLabels();
    return entry;
}

// Has to run after a change to the entries: the focus chain is rebuilt as a whole, and the amounts
// are counted again. last carries the end of the chain from one link to the next, so a new control
// goes in as one more link.
void SendCoinsDialog::updateTabsAndLabels()
{
    // The whole page in one chain, from the top: the coin-control frame, the entries with
    // the buttons, then the fee section above them; after it Tab leaves the page for the
    // window's other controls and comes back at the top.
    GUIUtil::ChainTab(nullptr, ui->pushButtonCoinControl);
    GUIUtil::ChainTab(ui->pushButtonCoinControl, ui->checkBoxCoinControlChange);
    QWidget* last = setupTabChain(GUIUtil::ChainTab(ui->checkBoxCoinControlChange, ui->lineEditCoinControlChange));
    for (QWidget* w : std::initializer_list<QWidget*>{ui->buttonChooseFee, ui->buttonMinimizeFee, ui->radioSmartFee, ui->confTargetSelector, ui->radioCustomFee}) {
        last = GUIUtil::ChainTab(last, w);
    }
    GUIUtil::ChainTab(ui->customFee->setupTabChain(last), ui->optInRBF);
    coinControlUpdateLabels();
}

void SendCoinsDialog::removeEntry(SendCoinsEntry* entry)
{
    // The entry stays in the layout until its deferred deletion. Hidden, it is passed over by
    // useAvailableBalance and coinControlUpdateLabels, so its amount stops counting now.
    entry->hide();
    if (ui->entries->count() == 1) addEntry(); // the page always keeps one entry
    entry->deleteLater();
    updateTabsAndLabels();
}

// Chains the entries from top to bottom and then the buttons, starting after prev. Returns the end
// of the chain, from which updateTabsAndLabels goes on with the fee section.
QWidget* SendCoinsDialog::setupTabChain(QWidget* prev)
{
    for (int i = 0; i < ui->entries->count(); ++i) {
        if (auto* entry = qobject_cast<SendCoinsEntry*>(ui->entries->itemAt(i)->widget())) prev = entry->setupTabChain(prev);
    }
    GUIUtil::ChainTab(prev, ui->sendButton);
    GUIUtil::ChainTab(ui->sendButton, ui->clearButton);
    return GUIUtil::ChainTab(ui->clearButton, ui->addButton);
}

// Uses the sole entry if it is still empty, as on a fresh page, and otherwise adds a new one, so
// no typed data is overwritten.
void SendCoinsDialog::setAddress(const QString& address)
{
    SendCoinsEntry* entry = nullptr;
    if (ui->entries->count() == 1) {
        auto* first = qobject_cast<SendCoinsEntry*>(ui->entries->itemAt(0)->widget());
        if (first && first->isClear()) entry = first;
    }
    if (!entry) entry = addEntry();
    entry->setAddress(address);
}

// Fills a recipient into the page, reusing a sole empty entry as setAddress does. While a send is
// being prepared or confirmed the recipient is ignored without a message.
void SendCoinsDialog::pasteEntry(const SendCoinsRecipient& rv)
{
    if (!m_new_recipients_allowed) return;
    SendCoinsEntry* entry = nullptr;
    if (ui->entries->count() == 1) {
        auto* first = qobject_cast<SendCoinsEntry*>(ui->entries->itemAt(0)->widget());
        if (first && first->isClear()) entry = first;
    }
    if (!entry) entry = addEntry();
    entry->setValue(rv);
    updateTabsAndLabels();
}

bool SendCoinsDialog::handlePaymentRequest(const SendCoinsRecipient& rv)
{
    pasteEntry(rv);
    return true;
}

// Shows the trusted balance, except in a legacy wallet without private keys, where the watch-only
// balance takes its place. With a signer the amount stays the trusted one under another caption.
// In the remaining case the caption from setupButtons stands.
void SendCoinsDialog::setBalance(const interfaces::WalletBalances& balances)
{
    if (!model || !model->getOptionsModel()) return;
    CAmount balance = balances.trusted;
    if (model->wallet().hasExternalSigner()) {
        ui->labelBalanceName->setText(tr("External balance:"));
    } else if (model->wallet().isLegacy() && model->wallet().privateKeysDisabled()) {
        balance = balances.watch_only_trusted;
        ui->labelBalanceName->setText(tr("Watch-only balance:"));
    }
    ui->labelBalance->setText(VorlentUnits::formatWithUnit(model->getOptionsModel()->getDisplayUnit(), balance));
}

// Expects the model and its options to be set; setModel connects and calls it after its own
// checks. Also runs when the display unit changes, so the balance, the custom fee and the estimate
// switch together.
void SendCoinsDialog::refreshBalance()
{
    setBalance(model->getCachedBalance());
    ui->customFee->setDisplayUnit(model->getOptionsModel()->getDisplayUnit());
    updateSmartFeeLabel();
}

// Turns a wallet result into the page's message signal, as an error where the transaction could
// not be created or committed and as a warning otherwise. OK and a status not listed send nothing,
// so callers can pass a result without testing it first. msgArg is used for the fee in
// AmountWithFeeExceedsBalance alone.
void SendCoinsDialog::processSendCoinsReturn(const WalletModel::SendCoinsReturn& sendCoinsReturn, const QString& msgArg)
{
    QString text;
    unsigned int style = MessageStyle::WARNING;
    switch (sendCoinsReturn.status) {
    case WalletModel::InvalidAddress:
        text = tr("The recipient address is not valid. Please recheck.");
        break;
    case WalletModel::InvalidAmount:
        text = tr("The amount to pay must be larger than 0.");
        break;
    case WalletModel::AmountExceedsBalance:
        text = tr("The amount exceeds your balance.");
        break;
    case WalletModel::AmountWithFeeExceedsBalance:
        text = tr("The total exceeds your balance when the %1 transaction fee is included.").arg(msgArg);
        break;
    case WalletModel::DuplicateAddress:
        text = tr("Duplicate address found: addresses should only be used once each.");
        break;
    case WalletModel::TransactionCreationFailed:
        text = tr("Transaction creation failed!");
        style = MessageStyle::ERROR;
        break;
    case WalletModel::TransactionCommitFailed:
        text = sendCoinsReturn.reasonCommitFailed;
        style = MessageStyle::ERROR;
        break;
    case WalletModel::AbsurdFee:
        text = tr("A fee higher than %1 is considered an absurdly high fee.")
                   .arg(VorlentUnits::formatWithUnit(model->getOptionsModel()->getDisplayUnit(), model->wallet().getDefaultMaxTxFee()));
        break;
    case WalletModel::OK:
    default:
        return;
    }
    Q_EMIT message(tr("Send Coins"), text, style);
}

void SendCoinsDialog::minimizeFeeSection(bool fMinimize)
{
    QPushButton* shown = fMinimize ? ui->buttonChooseFee : ui->buttonMinimizeFee;
    QPushButton* hidden = fMinimize ? ui->buttonMinimizeFee : ui->buttonChooseFee;
    // Pressed by the keyboard, the toggle that goes hands its focus to the one in its place.
    const bool had_focus = hidden->hasFocus();
    ui->labelFeeMinimized->setVisible(fMinimize);
    shown->setVisible(true);
    hidden->setVisible(false);
    ui->frameFeeSelection->setVisible(!fMinimize);
    ui->horizontalLayoutSmartFee->setContentsMargins(0, (fMinimize ? 0 : 6), 0, 0);
    fFeeMinimized = fMinimize;
    if (had_focus) shown->setFocus(Qt::OtherFocusReason);
}

void SendCoinsDialog::on_buttonChooseFee_clicked()
{
    minimizeFeeSection(false);
}

void SendCoinsDialog::on_buttonMinimizeFee_clicked()
{
    // Needed before the summary appears: a change of the radio buttons or the custom amount does
    // not update its text by itself.
    updateFeeMinimizedLabel();
    minimizeFeeSection(true);
}

// Gives entry everything the wallet can spend less the amounts in the other visible entries. With
// 100 available and 30 and 20 elsewhere it gets 50; with 100 or more elsewhere it gets 0.
void SendCoinsDialog::useAvailableBalance(SendCoinsEntry* entry)
{
    // Watch-only coins count for a wallet that has nothing but them.
    m_coin_control->m_include_watch_only = model->wallet().privateKeysDisabled() && !model->wallet().hasExternalSigner();
    wallet::CCoinControl coin_control = *m_coin_control;
    coin_control.m_add_other_inputs = !coin_control.HasSelected();
    CAmount amount = model->getAvailableBalance(&coin_control);

    for (int i = 0; i < ui->entries->count(); ++i) {
        auto* e = qobject_cast<SendCoinsEntry*>(ui->entries->itemAt(i)->widget());
        if (e && !e->isHidden() && e != entry) amount -= e->getValue().amount;
    }
    if (amount > 0) {
        // The amount uses up what is left, so the fee has to come out of it.
        entry->checkSubtractFeeFromAmount();
        entry->setAmount(amount);
    } else {
        entry->setAmount(0);
    }
}

// Enables the controls of the chosen fee kind and greys out the others. The group's idClicked
// comes from clicks alone, not from setChecked, so setModel calls this once for the stored choice.
void SendCoinsDialog::updateFeeSectionControls()
{
    const bool smart = ui->radioSmartFee->isChecked();
    ui->confTargetSelector->setEnabled(smart);
    ui->labelSmartFee->setEnabled(smart);
    ui->labelSmartFee2->setEnabled(smart);
    ui->labelSmartFee3->setEnabled(smart);
    ui->labelFeeEstimation->setEnabled(smart);
    ui->labelCustomFeeWarning->setEnabled(!smart);
    ui->labelCustomPerKilobyte->setEnabled(!smart);
    ui->customFee->setEnabled(!smart);
}

// Takes the estimate from the text of labelSmartFee, so updateSmartFeeLabel sets that text before
// it calls this.
void SendCoinsDialog::updateFeeMinimizedLabel()
{
    if (!model || !model->getOptionsModel()) return;
    if (ui->radioSmartFee->isChecked()) {
        ui->labelFeeMinimized->setText(ui->labelSmartFee->text());
    } else {
        ui->labelFeeMinimized->setText(tr("%1/kvB").arg(VorlentUnits::formatWithUnit(model->getOptionsModel()->getDisplayUnit(), ui->customFee->value())));
    }
}

// Copies the fee, target, Replace-By-Fee and watch-only settings into m_coin_control; chosen coins
// and the change address are left as they are. Callers must have checked the model. An unset
// m_fee_rate leaves the rate to the wallet, which is given m_conf_target.
void SendCoinsDialog::updateCoinControlState()
{
    if (ui->radioCustomFee->isChecked()) {
        m_coin_control->m_fee_rate = CFeeRate(ui->customFee->value());
    } else {
        m_coin_control->m_fee_rate.reset();
    }
    m_coin_control->m_conf_target = getConfTargetForIndex(ui->confTargetSelector->currentIndex());
    m_coin_control->m_replaceable = ui->optInRBF->isChecked();
    m_coin_control->m_include_watch_only = model->wallet().privateKeysDisabled() && !model->wallet().hasExternalSigner();
}

void SendCoinsDialog::updateNumberOfBlocks(int, const QDateTime&, double, SyncType, SynchronizationState sync_state)
{
    if (static_cast<int>(sync_state) == 2) updateSmartFeeLabel(); // after the initial synchronisation
}

// Asks the wallet for the estimate at the selected target and shows it, with a hint on when to
// expect confirmation or a warning if it is the fallback. It changes the shared m_coin_control, so
// code that needs the custom rate has to call updateCoinControlState afterwards, as
// PrepareSendText and coinControlUpdateLabels do.
void SendCoinsDialog::updateSmartFeeLabel()
{
    if (!model || !model->getOptionsModel()) return;
    updateCoinControlState();
    m_coin_control->m_fee_rate.reset(); // the label shows the estimate also while Custom is chosen
    int returned_target{0};
    FeeReason reason{};
    // A fee for 1000 virtual bytes is a rate per kvB. returned_target comes back from the wallet,
    // and the label below shows it rather than the selected target.
    const CFeeRate feeRate{model->wallet().getMinimumFee(1000, *m_coin_control, &returned_target, &reason)};

    ui->labelSmartFee->setText(tr("%1/kvB").arg(VorlentUnits::formatWithUnit(model->getOptionsModel()->getDisplayUnit(), feeRate.GetFeePerK())));

    constexpr int FALLBACK_FEE_REASON{7};
    if (static_cast<int>(reason) == FALLBACK_FEE_REASON) {
        ui->labelSmartFee2->show();
        ui->labelFeeEstimation->setText("");
        ui->fallbackFeeWarningLabel->setVisible(true);
        // Fits the orange to the theme by the lightness of the label's text colour. A lightness of
        // 0 gives 255, 176, 48, and one of 255 gives the darker 204, 91, 30.
        const int lightness = ui->fallbackFeeWarningLabel->palette().color(QPalette::WindowText).lightness();
        const QColor warning_colour(255 - (lightness / 5), 176 - (lightness / 3), 48 - (lightness / 14));
        ui->fallbackFeeWarningLabel->setStyleSheet("QLabel { color: " + warning_colour.name() + "; }");
        ui->fallbackFeeWarningLabel->setIndent(GUIUtil::TextWidth(QFontMetrics(ui->fallbackFeeWarningLabel->font()), "x"));
    } else {
        ui->labelSmartFee2->hide();
        ui->labelFeeEstimation->setText(tr("Estimated to begin confirmation within %n block(s).", "", returned_target));
        ui->fallbackFeeWarningLabel->setVisible(false);
    }
    updateFeeMinimizedLabel();
}

// Copied as it stands, while the labels below go through copyableSummary first. Its flag is true
// for amounts and false for bytes.
void SendCoinsDialog::coinControlClipboardQuantity()
{
    GUIUtil::setClipboard(ui->labelCoinControlQuantity->text());
}

void SendCoinsDialog::coinControlClipboardAmount()
{
    GUIUtil::setClipboard(CoinControlDialog::copyableSummary(ui->labelCoinControlAmount->text(), true));
}

void SendCoinsDialog::coinControlClipboardFee()
{
    GUIUtil::setClipboard(CoinControlDialog::copyableSummary(ui->labelCoinControlFee->text(), true));
}

void SendCoinsDialog::coinControlClipboardAfterFee()
{
    GUIUtil::setClipboard(CoinControlDialog::copyableSummary(ui->labelCoinControlAfterFee->text(), true));
}

void SendCoinsDialog::coinControlClipboardBytes()
{
    GUIUtil::setClipboard(CoinControlDialog::copyableSummary(ui->labelCoinControlBytes->text(), false));
}

void SendCoinsDialog::coinControlClipboardChange()
{
    GUIUtil::setClipboard(CoinControlDialog::copyableSummary(ui->labelCoinControlChange->text(), true));
}

// Hiding the frame also drops the coins and change address chosen in it, which would otherwise
// affect a send unseen. The update at the end fills the fee settings into the new object again.
void SendCoinsDialog::coinControlFeatureChanged(bool checked)
{
    ui->frameCoinControl->setVisible(checked);
    if (!checked && model) m_coin_control = std::make_unique<wallet::CCoinControl>(); // forget every choice
    coinControlUpdateLabels();
}

void SendCoinsDialog::coinControlButtonClicked()
{
    // The coin control dialog edits the page's choices in place.
    auto dlg = new CoinControlDialog(*m_coin_control, model, platformStyle);
    connect(dlg, &QDialog::finished, this, &SendCoinsDialog::coinControlUpdateLabels);
    GUIUtil::ShowModalDialogAsynchronously(dlg);
}

// Unticking drops the change address but leaves the text in the field; ticking again checks that
// text as if it had just been typed.
void SendCoinsDialog::coinControlChangeChecked(int state)
{
    if (state == Qt::Unchecked) {
        m_coin_control->m_change_dest = CNoDestination();
        ui->labelCoinControlChangeLabel->clear();
    } else {
        coinControlChangeEdited(ui->lineEditCoinControlChange->text());
    }
    ui->lineEditCoinControlChange->setEnabled((state == Qt::Checked));
}

// Checks the typed change address and keeps it only if the wallet can spend from it or the person
// agrees to a foreign one. m_change_dest is emptied first, so an unfinished or refused address
// leaves none set.
void SendCoinsDialog::coinControlChangeEdited(const QString& text)
{
    if (!model || !model->getAddressTableModel()) return;
    m_coin_control->m_change_dest = CNoDestination();
    ui->labelCoinControlChangeLabel->setStyleSheet("QLabel{color:red;}");

    const CTxDestination dest = DecodeDestination(text.toStdString());
    if (text.isEmpty()) {
        ui->labelCoinControlChangeLabel->setText("");
    } else if (!IsValidDestination(dest)) {
        ui->labelCoinControlChangeLabel->setText(tr("Warning: Invalid Vorlent address"));
    } else if (!model->wallet().isSpendable(dest)) {
        ui->labelCoinControlChangeLabel->setText(tr("Warning: Unknown change address"));
        const QMessageBox::StandardButton btnRetVal = QMessageBox::question(
            this, tr("Confirm custom change address"),
            tr("The address you selected for change is not part of this wallet. Any or all funds in your wallet may be sent to this address. "
               "Are you sure?"),
            QMessageBox::Yes | QMessageBox::Cancel, QMessageBox::Cancel);
        if (btnRetVal == QMessageBox::Yes) {
            m_coin_control->m_change_dest = dest;
        } else {
            // setText does not emit textEdited, so this does not call the slot again.
            ui->lineEditCoinControlChange->setText("");
            ui->labelCoinControlChangeLabel->setStyleSheet("QLabel{color:black;}");
            ui->labelCoinControlChangeLabel->setText("");
        }
    } else {
        ui->labelCoinControlChangeLabel->setStyleSheet("QLabel{color:black;}");
        const QString associatedLabel = model->getAddressTableModel()->labelForAddress(text);
        ui->labelCoinControlChangeLabel->setText(!associatedLabel.isEmpty() ? associatedLabel : tr("(no label)"));
        m_coin_control->m_change_dest = dest;
    }
}

// Brings the coin-control frame up to date after a change to entries, fee or coins. It gathers
// what the page wants to pay and, where coins are chosen, leaves the values to
// CoinControlDialog::updateLabels. Without a model it does nothing.
void SendCoinsDialog::coinControlUpdateLabels()
{
    if (!model || !model->getOptionsModel()) return;
    updateCoinControlState();

    // These are static members shared with the coin control dialog and with other send pages, so
    // they are filled anew on each run and hold the amounts of the page that ran last.
    CoinControlDialog::payAmounts.clear();
    CoinControlDialog::fSubtractFeeFromAmount = false;
    for (int i = 0; i < ui->entries->count(); ++i) {
        auto* entry = qobject_cast<SendCoinsEntry*>(ui->entries->itemAt(i)->widget());
        if (entry && !entry->isHidden()) {
            const SendCoinsRecipient rcp = entry->getValue();
            CoinControlDialog::payAmounts.append(rcp.amount);
            // One entry that pays the fee from its amount sets the flag for the whole transaction.
            if (rcp.fSubtractFeeFromAmount) CoinControlDialog::fSubtractFeeFromAmount = true;
        }
    }

    if (m_coin_control->HasSelected()) {
        CoinControlDialog::updateLabels(*m_coin_control, model, this);
        ui->labelCoinControlAutomaticallySelected->hide();
        ui->widgetCoinControl->show();
    } else {
        ui->labelCoinControlAutomaticallySelected->show();
        ui->widgetCoinControl->hide();
        // Stands in the heading row outside widgetCoinControl, so hiding the block does not hide
        // it.
        ui->labelCoinControlInsuffFunds->hide();
    }
}
