/*
 * Builds the window for one payment request and fills it. The constructor lays out the widgets
 * through the Ui class; setModel then supplies the wallet and its display unit, and setInfo copies
 * the request, fills the rows and hides those without a value. That copy stays the source for what
 * comes later: a changed display unit formats the amount again from it, and the copy and verify
 * buttons read it when clicked rather than the text on screen.
 */
#include <qt/receiverequestdialog.h>

#include <interfaces/wallet.h>
#include <qt/guiutil.h>
#include <qt/scrollroom.h>
#include <qt/optionsmodel.h>
#include <qt/qrimagewidget.h>
#include <qt/vorlentunits.h>
#include <qt/walletmodel.h>
#include <qt/wrappingtextview.h>

#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace Ui {
// Holds plain pointers that are unset until setupUi has run. The widgets belong to the dialog
// through Qt's parent chain, so deleting this object frees none of them.
class ReceiveRequestDialog
{
public:
    GUIUtil::RoomScrollArea* contentArea;
    QGridLayout* gridLayout;
    QRImageWidget* qr_code;
    QLabel* payment_header;
    QLabel* uri_tag;
    WrappingTextView* uri_content;
    QLabel* address_tag;
    WrappingTextView* address_content;
    QLabel* amount_tag;
    QLabel* amount_content;
    QLabel* label_tag;
    WrappingTextView* label_content;
    QLabel* message_tag;
    WrappingTextView* message_content;
    QLabel* wallet_tag;
    WrappingTextView* wallet_content;
    QHBoxLayout* horizontalLayout;
    QPushButton* btnCopyURI;
    QPushButton* btnCopyAddress;
    QPushButton* btnVerify;
    QPushButton* btnSaveAs;
    QDialogButtonBox* buttonBox;

    // Runs once per dialog, in a fixed order: widgets and object names first, then the texts, then
    // the width test that depends on the texts, and last the connections that depend on the names.
    void setupUi(QDialog* dialog)
    {
        // This class is no QObject and has no tr of its own. The context names the dialog class,
        // so these texts are looked up where ReceiveRequestDialog's own tr calls look.
        auto tr = [](const char* text) { return QCoreApplication::translate("ReceiveRequestDialog", text); };
        dialog->setObjectName("ReceiveRequestDialog");
        // Only a starting size: the fixed-size constraint set below makes the layout decide, so
        // hiding rows in setInfo also shrinks the dialog.
        dialog->resize(413, 229);
        // The dialog takes exactly the size its contents need, up to what the screen leaves
        // it (GUIUtil::FitWindowToScreen): beyond that the rows scroll, the buttons below
        // them stay in sight.
        auto* column = new QVBoxLayout(dialog);
        column->setObjectName("verticalLayout");
        column->setSizeConstraint(QLayout::SetFixedSize);
        contentArea = new GUIUtil::RoomScrollArea(dialog);
        contentArea->setObjectName("contentArea");
        contentArea->setFrameShape(QFrame::NoFrame);
        contentArea->setFocusPolicy(Qt::NoFocus);
        contentArea->setWidgetResizable(true);
        auto* rows = new QWidget(contentArea);
        rows->setObjectName("contentWidget");
        contentArea->setWidget(rows);
        column->addWidget(contentArea);
        gridLayout = new QGridLayout(rows);
        gridLayout->setObjectName("gridLayout");
        gridLayout->setContentsMargins(0, 0, 0, 0);
        gridLayout->setColumnStretch(1, 1);

        auto bold = [](QLabel* label) {
            QFont f = label->font();
            f.setBold(true);
            label->setFont(f);
        };
        // Makes a bold tag for column 0; content and wrapped put the value beside it in column 1,
        // so a pair must be given the same row number.
        auto tag = [&](const char* name, int row) {
            auto* l = new QLabel(rows);
            l->setObjectName(name);
            bold(l);
            l->setAlignment(Qt::AlignRight | Qt::AlignTop);
            l->setTextInteractionFlags(Qt::NoTextInteraction);
            gridLayout->addWidget(l, row, 0);
            return l;
        };
        auto content = [&](const char* name, int row) {
            auto* l = new QLabel(rows);
            l->setObjectName(name);
            l->setTextFormat(Qt::PlainText);
            l->setAlignment(Qt::AlignLeading | Qt::AlignLeft | Qt::AlignTop);
            l->setTextInteractionFlags(Qt::TextSelectableByMouse);
            gridLayout->addWidget(l, row, 1);
            return l;
        };
        // The rows that wrap: a URI, or a label or message without blanks, is one long word.
        // A few lines each at most, the rest scrolled: long texts never make the dialog taller
        // than the screen.
        auto wrapped = [&](const char* name, int row, int lines) {
            auto* t = new WrappingTextView(rows);
            t->setObjectName(name);
            t->setMaximumLines(lines);
            gridLayout->addWidget(t, row, 1);
            return t;
        };

        qr_code = new QRImageWidget(rows);
        qr_code->setObjectName("qr_code");
        qr_code->setAlignment(Qt::AlignCenter);
        qr_code->setTextInteractionFlags(Qt::NoTextInteraction);
        gridLayout->addWidget(qr_code, 0, 0, 1, 2, Qt::AlignHCenter);

        payment_header = new QLabel(rows);
        payment_header->setObjectName("payment_header");
        bold(payment_header);
        payment_header->setTextInteractionFlags(Qt::NoTextInteraction);
        gridLayout->addWidget(payment_header, 1, 0, 1, 2);

        uri_tag = tag("uri_tag", 2);
        uri_tag->setTextFormat(Qt::PlainText);
        uri_content = wrapped("uri_content", 2, 9);
        address_tag = tag("address_tag", 3);
        // An address is one word: wider than a small screen leaves it in large fonts.
        address_content = wrapped("address_content", 3, 2);
        amount_tag = tag("amount_tag", 4);
        amount_content = content("amount_content", 4);
        label_tag = tag("label_tag", 5);
        label_content = wrapped("label_content", 5, 5);
        message_tag = tag("message_tag", 6);
        message_content = wrapped("message_content", 6, 5);
        wallet_tag = tag("wallet_tag", 7);
        wallet_content = wrapped("wallet_content", 7, 2);

        horizontalLayout = new QHBoxLayout();
        horizontalLayout->setObjectName("horizontalLayout");
        auto push = [&](const char* name) {
            auto* b = new QPushButton(dialog);
            b->setObjectName(name);
            // Push buttons in a QDialog are auto-default unless told otherwise, and Enter would
            // then press whichever has the focus. Switched off here, Enter is left to OK.
            b->setAutoDefault(false);
            horizontalLayout->addWidget(b);
            return b;
        };
        btnCopyURI = push("btnCopyURI");
        btnCopyAddress = push("btnCopyAddress");
        btnVerify = push("btnVerify");
        btnSaveAs = push("btnSaveAs");
        horizontalLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
        buttonBox = new QDialogButtonBox(dialog);
        buttonBox->setObjectName("buttonBox");
        buttonBox->setStandardButtons(QDialogButtonBox::Ok);
        buttonBox->button(QDialogButtonBox::Ok)->setFocusPolicy(Qt::StrongFocus);
        horizontalLayout->addWidget(buttonBox);
        column->addLayout(horizontalLayout);

        QWidget::setTabOrder(buttonBox, btnCopyURI);
        QWidget::setTabOrder(btnCopyURI, btnCopyAddress);
        QWidget::setTabOrder(btnCopyAddress, btnSaveAs);

        // A placeholder title until setInfo names the label or address. The button texts below
        // must be set before the width test, since a button's minimum width comes from its text.
        dialog->setWindowTitle(tr("Request payment to …"));
        payment_header->setText(tr("Payment information"));
        uri_tag->setText("URI:");
        address_tag->setText(tr("Address:"));
        amount_tag->setText(tr("Amount:"));
        label_tag->setText(tr("Label:"));
        message_tag->setText(tr("Message:"));
        wallet_tag->setText(tr("Wallet:"));
        btnCopyURI->setText(tr("Copy &URI"));
        btnCopyAddress->setText(tr("Copy &Address"));
        btnVerify->setText(tr("&Verify"));
        btnVerify->setToolTip(tr("Verify this address on e.g. a hardware wallet screen"));
        btnSaveAs->setText(tr("&Save Image…"));

        // OK on a row of its own beneath the others where the screen is narrower than the row
        // (large fonts on a small screen).
        if (horizontalLayout->minimumSize().width() > GUIUtil::LayoutRoomOnScreen(*dialog, *column)) {
            horizontalLayout->removeWidget(buttonBox);
            column->addWidget(buttonBox, 0, Qt::AlignRight);
        }

        QObject::connect(buttonBox, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
        // Connects on_btnCopyURI_clicked and on_btnCopyAddress_clicked by matching the object
        // names given above. Renaming a button there without its slot leaves the button dead, with
        // no compile error.
        QMetaObject::connectSlotsByName(dialog);
    }
};
} // namespace Ui

ReceiveRequestDialog::ReceiveRequestDialog(QWidget* parent)
    : QDialog(parent, Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint), ui(new Ui::ReceiveRequestDialog)
{
    ui->setupUi(this);
    GUIUtil::handleCloseWindowShortcut(this);
}

ReceiveRequestDialog::~ReceiveRequestDialog()
{
    delete ui;
}

void ReceiveRequestDialog::setModel(WalletModel* _model)
{
    model = _model;
    if (_model && _model->getOptionsModel()) {
        connect(_model->getOptionsModel(), &OptionsModel::displayUnitChanged, this, &ReceiveRequestDialog::updateDisplayUnit);
    }
    update();
}

void ReceiveRequestDialog::setInfo(const SendCoinsRecipient& _info)
{
    // Stored before anything else, because updateDisplayUnit below and the button handlers read
    // the member, not the argument.
    info = _info;
    // With the label "Rent" the title ends in Rent; without a label it ends in the address.
    setWindowTitle(tr("Request payment to %1").arg(info.label.isEmpty() ? info.address : info.label));
    const QString uri = GUIUtil::formatVorlentURI(info);

    // The same URI string goes to the QR widget and into the link below. Saving is wired up only
    // when setQR reports success; otherwise the button stays visible but disabled.
    if (ui->qr_code->setQR(uri, info.address)) {
        connect(ui->btnSaveAs, &QPushButton::clicked, ui->qr_code, &QRImageWidget::saveImage);
    } else {
        ui->btnSaveAs->setEnabled(false);
    }

    // The address may come from a stored value: escaped in the attribute too, which the link
    // reads back as the same URI.
    ui->uri_content->setHtml("<a href=\"" + GUIUtil::HtmlEscape(uri) + "\">" + GUIUtil::HtmlEscape(uri) + "</a>");
    ui->address_content->setPlainText(info.address);

    // Zero means that no amount was requested. updateDisplayUnit still writes a text afterwards,
    // but into a hidden label.
    if (!info.amount) {
        ui->amount_tag->hide();
        ui->amount_content->hide();
    }
    updateDisplayUnit();

    if (!info.label.isEmpty()) {
        // Set as plain text, so angle brackets in a label are shown and not read as markup.
        ui->label_content->setPlainText(info.label);
    } else {
        ui->label_tag->hide();
        ui->label_content->hide();
    }

    if (!info.message.isEmpty()) {
        ui->message_content->setPlainText(info.message);
    } else {
        ui->message_tag->hide();
        ui->message_content->hide();
    }

    if (!model->getWalletName().isEmpty()) {
        ui->wallet_content->setPlainText(model->getWalletName());
    } else {
        ui->wallet_tag->hide();
        ui->wallet_content->hide();
    }

    // Offered only when the wallet has an external signer. The handler reads info at the click, so
    // it sends the address held then.
    ui->btnVerify->setVisible(model->wallet().hasExternalSigner());
    connect(ui->btnVerify, &QPushButton::clicked, [this] { model->displayAddress(info.address.toStdString()); });
}

// Called by setInfo and on each displayUnitChanged signal. It formats the amount from info, never
// from the shown text, so switching units back and forth loses no digits.
void ReceiveRequestDialog::updateDisplayUnit()
{
    if (!model || !model->getOptionsModel()) return;
    ui->amount_content->setText(VorlentUnits::formatWithUnit(model->getOptionsModel()->getDisplayUnit(), info.amount, false,
                                                             VorlentUnits::SeparatorStyle::Standard));
}

// Builds the URI again with the function setInfo used, so the clipboard gets the raw URI and not
// the HTML-escaped form put into the link.
void ReceiveRequestDialog::on_btnCopyURI_clicked()
{
    GUIUtil::setClipboard(GUIUtil::formatVorlentURI(info));
}

void ReceiveRequestDialog::on_btnCopyAddress_clicked()
{
    GUIUtil::setClipboard(info.address);
}
