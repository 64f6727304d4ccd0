// The open-URI dialog on its own (which texts it takes, the invalid mark, paste) and through
// the main window's action, whose accepted text goes on as a received URI.
#include <qt/openuridialog.h>

#include <qt/platformstyle.h>
#include <qt/qvalidatedlineedit.h>
#include <qt/vorlentgui.h>
#include <test/qt/util/label_fit.h>
#include <test/qt/util/main_window_fixture.h>

#include <QApplication>
#include <QAction>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QToolButton>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace qt_test;

// Each row gets its own dialog, so the mark left by a refused text cannot reach the next row. The
// text goes into the field, OK is clicked, and the outcome is read from the dialog's result and
// visibility, the field's validity and style sheet, and the application's active modal widget.
TEST(OpenURIDialog, TakesOnlyTextsThatParseAsPaymentUris)
{
    std::unique_ptr<PlatformStyle> style{PlatformStyle::instantiate("other")};
    struct Row {
        const char* what;
        QString text;
        bool accepted;
    };
    const std::vector<Row> rows{
        {"an address alone", "vorlent-kiv:VAnyAddressTextAtAll", true},
        {"with amount and label", "vorlent-kiv:VAddr?amount=1.5&label=Rent", true},
        // The payment server judges the address, not this dialog.
        {"an address not of this chain", "vorlent-kiv:notanaddress", true},
        {"the scheme in capitals", "VORLENT-KIV:VAddr", true},
        {"empty", "", false},
        {"no scheme", "VAddr", false},
        {"another scheme", "mailto:VAddr", false},
        {"a malformed amount", "vorlent-kiv:VAddr?amount=1,5", false},
        {"an unknown required parameter", "vorlent-kiv:VAddr?req-colour=red", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        OpenURIDialog dialog(style.get(), nullptr);
        EXPECT_EQ(dialog.windowTitle(), "Open vorlent URI");
        EXPECT_EQ(dialog.form()->uriEdit->placeholderText(), "vorlent-kiv:");
        dialog.show();
        dialog.form()->uriEdit->setText(row.text);
        // Just one row passes both conditions, the one ending in "label=Rent", so a single
        // screenshot is taken. The events are processed first so that the dialog shown above is
        // laid out and painted with its text.
        if (row.accepted && row.text.contains("label")) {
            QCoreApplication::processEvents();
            qt_test::Screenshot(dialog, "open_uri");
            EXPECT_EQ(qt_test::UnreadableLabels(dialog), QStringList{});
        }
        dialog.form()->buttonBox->button(QDialogButtonBox::Ok)->click();
        if (row.accepted) {
            EXPECT_EQ(dialog.result(), QDialog::Accepted);
            EXPECT_FALSE(dialog.isVisible());
            EXPECT_EQ(dialog.getURI(), row.text);
        } else {
            // Kept open, the field marked, no box.
            EXPECT_TRUE(dialog.isVisible());
            EXPECT_FALSE(dialog.form()->uriEdit->isValid());
            EXPECT_FALSE(dialog.form()->uriEdit->styleSheet().isEmpty());
            // The dialog was opened with show() and does not count as modal here, so a non-null
            // widget would be a message box raised by the refusal.
            EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
            // Typing clears the mark.
            dialog.form()->uriEdit->insert("x");
            EXPECT_TRUE(dialog.form()->uriEdit->isValid());
            EXPECT_TRUE(dialog.form()->uriEdit->styleSheet().isEmpty());
        }
    }
}

TEST(OpenURIDialog, PasteInsertsTheClipboardAtTheCursor)
{
    std::unique_ptr<PlatformStyle> style{PlatformStyle::instantiate("other")};
    OpenURIDialog dialog(style.get(), nullptr);
    EXPECT_EQ(dialog.form()->pasteButton->toolTip(), "Paste address from clipboard");
    EXPECT_TRUE(dialog.form()->pasteButton->text().isEmpty());
    EXPECT_FALSE(dialog.form()->pasteButton->icon().isNull());
    dialog.form()->uriEdit->setText("vorlent-kiv:?amount=2");
    // Position 12 lies between the colon and the question mark: "vorlent-kiv" has 11 characters
    // and the colon is the twelfth. The pasted text must therefore land in the address part, with
    // "?amount=2" kept behind it.
    dialog.form()->uriEdit->setCursorPosition(12);
    QApplication::clipboard()->setText("not an address");
    dialog.form()->pasteButton->click();
    // Inserted as it is, without a check.
    EXPECT_EQ(dialog.getURI(), "vorlent-kiv:not an address?amount=2");
    EXPECT_TRUE(dialog.form()->uriEdit->isValid());
}

TEST(OpenURIDialog, TheWindowsActionPassesTheAcceptedTextOn)
{
    MwFixture f;
    f.loader.AddLoaded("");
    VorlentGUI& w = f.Build();
    w.show();
    f.Attach(1);
    // The spy is connected before either pass and is shared by both, so its count covers the
    // accepted and the cancelled dialog together.
    QSignalSpy received{&w, &VorlentGUI::receivedURI};
    struct Row {
        QString text;
        bool ok; // OK pressed (and accepted); otherwise Cancel after a refused OK
    };
    for (const Row& row : {Row{"vorlent-kiv:VAddr?amount=3", true}, Row{"nonsense", false}}) {
        SCOPED_TRACE(row.text.toStdString());
        // The handler has to be registered before the action is triggered, so that it is already
        // waiting when the dialog opens. It captures the row by copy and thus does not depend on
        // the loop variable's lifetime.
        OnNextModal([row](QWidget* modal) {
            auto* dialog = qobject_cast<OpenURIDialog*>(modal);
            ASSERT_NE(dialog, nullptr);
            dialog->form()->uriEdit->setText(row.text);
            dialog->form()->buttonBox->button(QDialogButtonBox::Ok)->click();
            // A refused OK leaves the dialog open, so this branch must close it with Cancel for
            // the pass to end.
            if (!row.ok) {
                EXPECT_TRUE(dialog->isVisible());
                dialog->form()->buttonBox->button(QDialogButtonBox::Cancel)->click();
            }
        });
        w.action("openAction")->trigger();
    }
    // One signal after two passes shows that the cancelled "nonsense" sent nothing. This is an
    // assertion because the next line reads the first entry.
    ASSERT_EQ(received.count(), 1);
    EXPECT_EQ(received.at(0).at(0).toString(), "vorlent-kiv:VAddr?amount=3");
}
