/*
 * Builds a small dialog around one URI field and closes it as accepted when the field's text
 * parses. setupUi creates the widgets and wires the buttons; OK ends in the overridden accept,
 * which either closes the dialog or marks the field invalid and leaves it open. The text is then
 * available from getURI.
 */
#include <qt/openuridialog.h>

#include <qt/guiutil.h>
#include <qt/platformstyle.h>
#include <qt/qvalidatedlineedit.h>
#include <qt/sendcoinsrecipient.h>

#include <QAbstractButton>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSpacerItem>
#include <QToolButton>
#include <QVBoxLayout>

void Ui::OpenURIDialog::setupUi(QDialog* dialog)
{
    dialog->setObjectName("OpenURIDialog");
    dialog->resize(564, 109);
    auto* verticalLayout = new QVBoxLayout(dialog);
    verticalLayout->setObjectName("verticalLayout");
    auto* horizontalLayout = new QHBoxLayout();
    horizontalLayout->setObjectName("horizontalLayout");
    label = new QLabel(dialog);
    label->setObjectName("label");
    horizontalLayout->addWidget(label);
    uriEdit = new QValidatedLineEdit(dialog);
    uriEdit->setObjectName("uriEdit");
    uriEdit->setPlaceholderText(QStringLiteral("vorlent-kiv:"));
    horizontalLayout->addWidget(uriEdit);
    pasteButton = new QToolButton(dialog);
    pasteButton->setObjectName("pasteButton");
    pasteButton->setIcon(QIcon(":/icons/editpaste"));
    pasteButton->setIconSize(QSize(22, 22));
    pasteButton->setToolButtonStyle(Qt::ToolButtonIconOnly);
    horizontalLayout->addWidget(pasteButton);
    verticalLayout->addLayout(horizontalLayout);
    verticalLayout->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
    buttonBox = new QDialogButtonBox(dialog);
    buttonBox->setObjectName("buttonBox");
    buttonBox->setOrientation(Qt::Horizontal);
    buttonBox->setStandardButtons(QDialogButtonBox::Cancel | QDialogButtonBox::Ok);
    verticalLayout->addWidget(buttonBox);

    // The texts go in after the widgets exist, since retranslateUi writes through label and
    // pasteButton.
    retranslateUi(dialog);
    // accept is virtual, so this connection made through QDialog::accept still runs
    // OpenURIDialog::accept with its check.
    QObject::connect(buttonBox, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttonBox, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    QMetaObject::connectSlotsByName(dialog);
}

void Ui::OpenURIDialog::retranslateUi(QDialog* dialog)
{
    dialog->setWindowTitle(QCoreApplication::translate("OpenURIDialog", "Open vorlent URI"));
    label->setText(QCoreApplication::translate("OpenURIDialog", "URI:"));
    pasteButton->setToolTip(QCoreApplication::translate("OpenURIDialog", "Paste address from clipboard"));
    pasteButton->setText(QString());
}

OpenURIDialog::OpenURIDialog(const PlatformStyle* platformStyle, QWidget* parent)
    : QDialog(parent, Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      ui(new Ui::OpenURIDialog), m_platform_style(platformStyle)
{
    ui->setupUi(this);
    // Replaces the plain icon set in setupUi; changeEvent makes it again when the palette changes.
    ui->pasteButton->setIcon(m_platform_style->SingleColorIcon(":/icons/editpaste"));
    connect(ui->pasteButton, &QToolButton::clicked, ui->uriEdit, &QLineEdit::paste);

    GUIUtil::handleCloseWindowShortcut(this);
}

OpenURIDialog::~OpenURIDialog()
{
    // Frees the struct of pointers. The widgets are children of the dialog, and Qt deletes them
    // with it.
    delete ui;
}

QString OpenURIDialog::getURI()
{
    return ui->uriEdit->text();
}

void OpenURIDialog::accept()
{
    // Only whether the text parses counts here; the parsed fields are dropped with rcp.
    SendCoinsRecipient rcp;
    if (GUIUtil::parseVorlentURI(getURI(), &rcp)) {
        // Whether the address is valid is the payment server's to say.
        QDialog::accept();
    } else {
        // QDialog::accept is not called on this path, so the dialog stays open with the text ready
        // to be corrected.
        ui->uriEdit->setValid(false);
    }
}

void OpenURIDialog::changeEvent(QEvent* e)
{
    if (e->type() == QEvent::PaletteChange) {
        ui->pasteButton->setIcon(m_platform_style->SingleColorIcon(":/icons/editpaste"));
    }
    QDialog::changeEvent(e);
}
