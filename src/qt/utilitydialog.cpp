/*
 * Builds the dialog that presents either the About text or the command-line options, and the
 * notice window displayed while the program shuts down. For the dialog, setupUi creates the
 * widgets of both views, then the constructor fills one view and hides the parts that belong only
 * to the other. Along the way it stores a plain-text version of the same content, so printing
 * works without the dialog ever being shown. The shutdown window refuses close events and stays
 * until code hides or deletes it.
 */
#include <qt/utilitydialog.h>

#include <clientversion.h>
#include <qt/guiutil.h>
#include <qt/scrollroom.h>
#include <util/strencodings.h>

#include <QCloseEvent>
#include <QDialogButtonBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QMargins>
#include <QFontMetrics>
#include <QMainWindow>
#include <QRegularExpression>
#include <QScrollArea>
#include <QSpacerItem>
#include <QTextCursor>
#include <QTextEdit>
#include <QTextTable>
#include <QVBoxLayout>

#include <cstdio>

namespace {
const QString UTILITY_PRODUCT_NAME{QStringLiteral(PACKAGE_NAME)};
} // namespace

// The struct's pointers hold nothing usable until this has run, so it comes first in the dialog's
// constructor. Every widget ends up under the dialog in Qt's parent tree and is deleted with it;
// the struct owns none of them.
void Ui::HelpMessageDialog::setupUi(QDialog* dialog)
{
    dialog->setObjectName("HelpMessageDialog");
    dialog->resize(780, 400);
    auto* horizontalLayout_2 = new QHBoxLayout(dialog);
    horizontalLayout_2->setObjectName("horizontalLayout_2");
    horizontalLayout_2->setSpacing(0);
    horizontalLayout_2->setContentsMargins(12, 12, 12, 12);

    auto* verticalLayoutLogo = new QVBoxLayout();
    verticalLayoutLogo->setObjectName("verticalLayoutLogo");
    aboutLogo = new QLabel(dialog);
    aboutLogo->setObjectName("aboutLogo");
    aboutLogo->setMaximumSize(100, 100);
    aboutLogo->setPixmap(QPixmap(":/icons/vorlent"));
    aboutLogo->setScaledContents(true);
    aboutLogo->setAlignment(Qt::AlignLeading | Qt::AlignLeft | Qt::AlignTop);
    verticalLayoutLogo->addWidget(aboutLogo);
    // The logo stops growing at 100 pixels, so this empty frame takes up the remaining height of
    // the column.
    frame = new QFrame(dialog);
    frame->setObjectName("frame");
    frame->setFrameShape(QFrame::NoFrame);
    verticalLayoutLogo->addWidget(frame);
    horizontalLayout_2->addLayout(verticalLayoutLogo);

    auto* verticalLayout = new QVBoxLayout();
    verticalLayout->setObjectName("verticalLayout");
    helpMessage = new QTextEdit(dialog);
    helpMessage->setObjectName("helpMessage");
    helpMessage->setReadOnly(true);
    verticalLayout->addWidget(helpMessage);
    // At the window's least size the options still read as lines of a few words.
    GUIUtil::KeepLinesReadable(*helpMessage, 40, 5);
    // Each line whole at the window's least width; the text scrolls up and down only.
    scrollArea = new GUIUtil::UpDownScrollArea(dialog);
    scrollArea->setObjectName("scrollArea");
    scrollArea->setFrameShape(QFrame::NoFrame);
    scrollArea->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scrollAreaWidgetContents = new QWidget();
    scrollAreaWidgetContents->setObjectName("scrollAreaWidgetContents");
    auto* verticalLayout_2 = new QVBoxLayout(scrollAreaWidgetContents);
    verticalLayout_2->setObjectName("verticalLayout_2");
    aboutMessage = new QLabel(scrollAreaWidgetContents);
    aboutMessage->setObjectName("aboutMessage");
    aboutMessage->setCursor(Qt::IBeamCursor);
    aboutMessage->setTextFormat(Qt::PlainText);
    aboutMessage->setAlignment(Qt::AlignLeading | Qt::AlignLeft | Qt::AlignTop);
    aboutMessage->setOpenExternalLinks(true);
    aboutMessage->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::TextSelectableByKeyboard | Qt::TextSelectableByMouse);
    verticalLayout_2->addWidget(aboutMessage);
    // The contents widget was made without a parent; the scroll area takes ownership of it here.
    // Its layout has to be in place before this call, or Qt would not show the contents.
    scrollArea->setWidget(scrollAreaWidgetContents);
    verticalLayout->addWidget(scrollArea);
    verticalLayout->addItem(new QSpacerItem(20, 4, QSizePolicy::Minimum, QSizePolicy::Fixed));
    okButton = new QDialogButtonBox(dialog);
    okButton->setObjectName("okButton");
    okButton->setOrientation(Qt::Horizontal);
    okButton->setStandardButtons(QDialogButtonBox::Ok);
    verticalLayout->addWidget(okButton);
    horizontalLayout_2->addLayout(verticalLayout);

    QObject::connect(okButton, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(okButton, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    // Qt pairs slots with children by object name, so on_okButton_accepted is connected only while
    // the button box is named okButton. An OK press therefore runs accept() from the connection
    // above and then close() from that slot.
    QMetaObject::connectSlotsByName(dialog);
}

// With about set, options_help is not used. Both branches must fill text, since printToConsole()
// and printText() read nothing else.
HelpMessageDialog::HelpMessageDialog(QWidget* parent, bool about, const std::string& options_help)
    : QDialog(parent, Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint), ui(new Ui::HelpMessageDialog)
{
    ui->setupUi(this);

    const QString version = UTILITY_PRODUCT_NAME + " " + tr("version") + " " + QString::fromStdString(FormatFullVersion());

    if (about) {
        setWindowTitle(tr("About %1").arg(UTILITY_PRODUCT_NAME));

        std::string licenseInfo = LicenseInfo();
        QString licenseInfoHTML = QString::fromStdString(licenseInfo);
        // Each bracketed address on its own, even two on one line.
        QRegularExpression uri(QStringLiteral("<(.*)>"), QRegularExpression::InvertedGreedinessOption);
        licenseInfoHTML.replace(uri, QStringLiteral("<a href=\"\\1\">\\1</a>"));
        // Line breaks are turned into tags only after the links are made. In the other order the
        // pattern above would take each inserted break tag for a bracketed address and make a link
        // of it.
        licenseInfoHTML.replace("\n", "<br>");

        ui->aboutMessage->setTextFormat(Qt::RichText);
        ui->scrollArea->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        // Built from licenseInfo, which the replacements above leave untouched, so the printed
        // copy contains no HTML.
        text = version + "\n" + QString::fromStdString(FormatParagraph(licenseInfo));
        ui->aboutMessage->setText(version + "<br><br>" + licenseInfoHTML);
        ui->aboutMessage->setWordWrap(true);
        // At the window's least size five whole lines of the text stay in sight, as in the
        // options' view.
        const QMargins inside{ui->scrollAreaWidgetContents->layout()->contentsMargins()};
        // For example, a line spacing of 16, a top margin of 9 and a frame width of 0 give 5 * 16
        // + 9 + 0 = 89 pixels. The frame counts twice, for its top and bottom edges.
        ui->scrollArea->setMinimumHeight(5 * QFontMetrics(ui->aboutMessage->font()).lineSpacing() + inside.top() + 2 * ui->scrollArea->frameWidth());
        ui->helpMessage->setVisible(false);
    } else {
        setWindowTitle(tr("Command-line options"));
        const QString header = "Usage: vorlentkiv-qt [command-line options] [URI]\n\n"
                               "Optional URI is a Vorlent address in VIP21 URI format.\n";
        QTextCursor cursor(ui->helpMessage->document());
        cursor.insertText(version);
        cursor.insertBlock();
        cursor.insertText(header);
        cursor.insertBlock();

        const QString coreOptions = QString::fromStdString(options_help);
        text = version + "\n\n" + header + "\n" + coreOptions;

        QTextTableFormat tf;
        tf.setBorderStyle(QTextFrameFormat::BorderStyle_None);
        tf.setCellPadding(2);
        QVector<QTextLength> widths;
        widths << QTextLength(QTextLength::PercentageLength, 35);
        widths << QTextLength(QTextLength::PercentageLength, 65);
        tf.setColumnWidthConstraints(widths);

        QTextCharFormat bold;
        bold.setFontWeight(QFont::Bold);

        // The indentation decides what a line is: two spaces and a dash start an option, three
        // spaces continue its description, and other non-empty text is a group heading. Empty
        // lines are dropped. A heading has to precede the first option, because it creates the
        // table that the option rows are appended to.
        for (const QString& line : coreOptions.split("\n")) {
            if (line.startsWith("  -")) {
                // In a new table of one row the cursor stands in the first cell. The first option
                // appends a second row, NextRow moves to its left cell for the option's name, and
                // NextCell leaves the cursor in the right cell, ready for the description.
                cursor.currentTable()->appendRows(1);
                cursor.movePosition(QTextCursor::PreviousCell);
                cursor.movePosition(QTextCursor::NextRow);
                cursor.insertText(line.trimmed());
                cursor.movePosition(QTextCursor::NextCell);
            } else if (line.startsWith("   ")) {
                // The added space keeps words apart when a description spans several lines: "
                // first" and "   second" become "first second " in one cell.
                cursor.insertText(line.trimmed() + ' ');
            } else if (line.size() > 0) {
                // A group heading: a bold line, then a table of its options.
                if (cursor.currentTable()) cursor.currentTable()->appendRows(1);
                cursor.movePosition(QTextCursor::Down);
                cursor.insertText(line.trimmed(), bold);
                cursor.insertTable(1, 2, tf);
            }
        }

        ui->helpMessage->moveCursor(QTextCursor::Start);
        ui->scrollArea->setVisible(false);
        ui->aboutLogo->setVisible(false);
    }

    GUIUtil::handleCloseWindowShortcut(this);
}

// Frees only the struct of pointers; the widgets themselves go with the dialog, their ancestor.
HelpMessageDialog::~HelpMessageDialog()
{
    delete ui;
}

void HelpMessageDialog::printToConsole()
{
    std::fputs(text.toLocal8Bit().constData(), stdout);
    // Standard output may be buffered, so the flush makes the text appear now rather than at exit.
    std::fflush(stdout);
}

// Prints on every call and opens no window.
void HelpMessageDialog::showOrPrint()
{
    printToConsole();
}

void HelpMessageDialog::on_okButton_accepted()
{
    close();
}

ShutdownWindow::ShutdownWindow(QWidget* parent, Qt::WindowFlags f) : QWidget(parent, f)
{
    auto* layout = new QVBoxLayout();
    auto* label = new QLabel(tr("%1 is shutting down…").arg(UTILITY_PRODUCT_NAME) + "<br /><br />" +
                             tr("Do not shut down the computer until this window disappears."));
    label->setTextFormat(Qt::RichText);
    layout->addWidget(label);
    setLayout(layout);

    GUIUtil::handleCloseWindowShortcut(this);
}

// The main window must not be null. The new window gets no parent, so it stays up when the main
// window is hidden or destroyed.
QWidget* ShutdownWindow::showShutdownWindow(QMainWindow* window)
{
    assert(window != nullptr);

    QWidget* shutdownWindow = new ShutdownWindow();
    shutdownWindow->setWindowTitle(window->windowTitle());
    // Its own size, not the default one of a widget never laid out, or it is not centred.
    shutdownWindow->adjustSize();

    const QPoint global = window->mapToGlobal(window->rect().center());
    // move() sets the top left corner, hence half the size is taken off the centre: a 300 by 100
    // window centred on (500, 400) goes to (350, 350).
    shutdownWindow->move(global.x() - shutdownWindow->width() / 2, global.y() - shutdownWindow->height() / 2);
    shutdownWindow->show();
    return shutdownWindow;
}

// Ignoring the event makes close() fail and keeps the window visible; hide() and deletion do not
// pass through here and still work.
void ShutdownWindow::closeEvent(QCloseEvent* event)
{
    event->ignore();
}
