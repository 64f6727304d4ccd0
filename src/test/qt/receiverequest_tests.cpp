/*
 * Checks the QR code widget and the payment request dialog by what comes out of them: saved
 * pictures are decoded again by the external zbarimg tool, canvas pixels are compared with the
 * code's modules, and the dialog's texts, visibility and layout are read from its child widgets.
 * RequestDialogFixture opens a wallet model when first needed and shows a new dialog for each
 * request. Helpers that answer a popup menu, file dialog or message box are set up just before the
 * action that opens it, because that action does not return until it is closed. The URI length
 * limit runs through both halves: above it there is a reason to read and no picture.
 */
#include <qt/qrimagewidget.h>
#include <qt/receiverequestdialog.h>

#include <qt/guiutil.h>
#include <qt/vorlentunits.h>
#include <test/qt/util/label_fit.h>
#include <test/qt/util/receive_fixture.h>
#include <test/qt/util/screen_fit.h>
#include <test/util/command_output.h>
#include <test/util/tempdir.h>

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollBar>
#include <QScreen>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>

#include <gtest/gtest.h>

#include <memory>

using namespace qt_test;

namespace {
//! What zbarimg reads from the PNG file, without its final newline.
std::string QrDecoded(const fs::path& file, const std::string& options = "")
{
    // The options go into the command unquoted, directly before the file name, so a non-empty
    // value has to end in a space. If the command yields no output value, the text "(no zbarimg)"
    // takes its place and shows up in the failed comparison.
    std::string out = test_util::CommandOutput("zbarimg --raw -q " + options + "'" + fs::PathToString(file) + "' 2>/dev/null").value_or("(no zbarimg)");
    // One newline is removed, the one zbarimg adds; a newline that is part of the data stays.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

bool IsWhite(QRgb pixel)
{
    // Drops the alpha byte, so 0xffffffff and 0x00ffffff are both white. Any shade of grey counts
    // as ink.
    return (pixel & 0xffffff) == 0xffffff;
}

//! The link target and the shown text of the one anchor in the rich text.
std::pair<QString, QString> QrAnchor(const QString& html)
{
    // Qt's own parser reads the HTML, so the escapes are resolved as they would be on screen and
    // the result can be compared with a plain URI.
    QTextDocument doc;
    doc.setHtml(html);
    for (QTextBlock block = doc.begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            // A fragment is a run of text in one format, so a link with mixed formatting would
            // return just its first run.
            if (it.fragment().charFormat().isAnchor()) return {it.fragment().charFormat().anchorHref(), it.fragment().text()};
        }
    }
    // Without a link both strings are null, which does not equal the pair of URIs the tests
    // expect.
    return {};
}

//! The texts of the next popup menu, which is then closed.
void QrCloseNextPopup(std::shared_ptr<QStringList> seen)
{
    // Call it before the menu is opened. The callback holds its own share of the list, which
    // therefore lives until the menu has come and gone.
    OnNextPopupMenu([seen](QMenu* menu) {
        for (QAction* a : menu->actions()) seen->append(a->text());
        menu->close();
    });
}

// The dialog has no parent and belongs to this struct alone. As a member of the derived struct it
// is destroyed before the model in ReceiveFixture.
struct RequestDialogFixture : ReceiveFixture {
    test_util::TempDir dir;
    std::unique_ptr<ReceiveRequestDialog> dialog;
    // Each call replaces the dialog, so a reference from an earlier call is dead afterwards, while
    // Child() and Qr() look in the newest one. The wallet is opened on the first call and kept.
    ReceiveRequestDialog& Show(const SendCoinsRecipient& info)
    {
        if (!model) Open();
        dialog = std::make_unique<ReceiveRequestDialog>();
        dialog->setModel(model.get());
        dialog->setInfo(info);
        dialog->show();
        return *dialog;
    }
    template <typename T>
    T* Child(const char* name)
    {
        return dialog->findChild<T*>(name);
    }
    QRImageWidget& Qr() { return *Child<QRImageWidget>("qr_code"); }
};
} // namespace

TEST(QRImageWidget, SavedImagesDecodeToTheirUri)
{
    RequestDialogFixture f;
    const QString address = Addr(f.state->AddKey(OutputType::BECH32));
    auto uri = [&](CAmount amount, const QString& label, const QString& message) {
        return GUIUtil::formatVorlentURI(SendCoinsRecipient(address, label, amount, message));
    };
    const QString base = uri(0, "", "");
    QString at_limit = uri(0, "", "m");
    // The URI with a one-letter message gives the fixed part plus 1, and each further "m" adds one
    // character as it needs no escaping. If that URI were 80 long, 255 - 80 + 1 = 176 letters
    // would give 79 + 176 = 255.
    at_limit = uri(0, "", QString(MAX_URI_LENGTH - at_limit.length() + 1, 'm'));
    ASSERT_EQ(at_limit.length(), MAX_URI_LENGTH);
    struct Case {
        const char* what;
        QString data;
        std::string zbar_options;
    };
    const Case cases[] = {
        {"address only", base, ""},
        {"with amount", uri(123'456'789, "", ""), ""},
        {"label and message with spaces, & = # and non-ASCII", uri(5, "Rent & bills = #3 für März", "Grüße, 東京 & co"), ""},
        {"exactly 255 characters", at_limit, ""},
        // Data that is not a URI of ours: its UTF-8 bytes as they are (zbar would guess a charset).
        {"raw UTF-8 data", QString::fromUtf8("vorlent-kiv:x?label=Grüße"), "-Sbinary "},
    };
    // One widget serves all cases, so each setQR() also has to replace the previous code
    // completely.
    QRImageWidget widget;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(widget.setQR(c.data, address));
        EXPECT_TRUE(widget.text().isEmpty());
        const fs::path file = f.dir.path() / "qr.png";
        // The picture is taken from the widget and read back from a file, so scaling, margins and
        // PNG writing are part of what is tested.
        ASSERT_TRUE(GUIUtil::GetImage(&widget).save(GUIUtil::PathToQString(file)));
        EXPECT_EQ(QrDecoded(file, c.zbar_options), c.data.toStdString());
    }

    // Without a text the largest code still has its whole quiet zone.
    ASSERT_TRUE(widget.setQR(at_limit, ""));
    const fs::path bare = f.dir.path() / "bare.png";
    ASSERT_TRUE(GUIUtil::GetImage(&widget).save(GUIUtil::PathToQString(bare)));
    EXPECT_EQ(GUIUtil::GetImage(&widget).size(), QSize(300, 300));
    EXPECT_EQ(QrDecoded(bare), at_limit.toStdString());

    // One character more and there is no code, only the reason.
    EXPECT_FALSE(widget.setQR(at_limit + "m", address));
    EXPECT_FALSE(GUIUtil::HasPixmap(&widget));
    EXPECT_EQ(widget.text(), "Resulting URI too long, try to reduce the text for label / message.");
    // A valid code first clears the reason and sets a picture, so the next checks show that empty
    // data removes the picture and, unlike a long URI, gives no reason.
    EXPECT_TRUE(widget.setQR(base, address));
    EXPECT_FALSE(widget.setQR("", address));
    EXPECT_FALSE(GUIUtil::HasPixmap(&widget));
    EXPECT_TRUE(widget.text().isEmpty());
}

TEST(QRImageWidget, CanvasHoldsTheScaledCodeAndTheText)
{
    const QString data = "vorlent-kiv:1BvBMSEYstWetqTFn5Au4m4GFg7xJaNVN2?amount=1";
    // One pixel per module, including a quiet zone of 4 modules on each side.
    const QImage modules = QRImageWidget::EncodeModules(data);
    ASSERT_FALSE(modules.isNull());
    const int side = modules.width();
    // The 8 is the quiet zone on both sides. A version 4 symbol has 17 + 16 = 33 modules, so side
    // is 41 and 41 - 25 = 16 divides by 4.
    EXPECT_EQ((side - 8 - 17) % 4, 0); // a symbol is 17 + 4 * version modules wide
    // Walks the full length of the four edges, 4 modules deep, and expects white everywhere in
    // that border.
    for (int i = 0; i < side; ++i) {
        for (int q = 0; q < 4; ++q) {
            EXPECT_TRUE(IsWhite(modules.pixel(i, q)) && IsWhite(modules.pixel(q, i)) && IsWhite(modules.pixel(i, side - 1 - q)) &&
                        IsWhite(modules.pixel(side - 1 - q, i)));
        }
    }

    struct Case {
        QString text;
        int width, height, x0;
        bool text_pixels;
    };
    // With a text the canvas is 340 wide, the code's 300 plus 20 on either side, so the code
    // starts at column 20. Without one it is the bare 300 square. The code starts at row 0 in
    // both.
    for (const Case& c : {Case{"1BvBMSEYstWetqTFn5Au4m4GFg7xJaNVN2", 340, 340, 20, true}, Case{"", 300, 300, 0, false}}) {
        SCOPED_TRACE(c.text.toStdString());
        QRImageWidget widget;
        ASSERT_TRUE(widget.setQR(data, c.text));
        const QImage img = GUIUtil::GetImage(&widget).convertToFormat(QImage::Format_RGB32);
        ASSERT_EQ(img.width(), c.width);
        ASSERT_EQ(img.height(), c.height);
        // Each module's centre on the canvas has the module's colour, but where the text
        // reaches into the bottom quiet zone.
        for (int my = 0; my < side - 4; ++my) {
            for (int mx = 0; mx < side; ++mx) {
                // The centre (mx + 1/2) * 300 / side in whole numbers. With side 41 a module is
                // about 7.3 pixels wide, and modules 0 and 1 are sampled at columns 3 and 10 of
                // the code. Centres keep clear of the rounding at module edges.
                const int x = c.x0 + (2 * mx + 1) * 300 / (2 * side);
                const int y = (2 * my + 1) * 300 / (2 * side);
                ASSERT_EQ(IsWhite(img.pixel(x, y)), IsWhite(modules.pixel(mx, my))) << mx << "," << my;
            }
        }
        // White beside the code and under the text line, which ends at row 310.
        bool outside_white = true, below_ink = false;
        for (int y = 0; y < c.height; ++y) {
            for (int x = 0; x < c.width; ++x) {
                const bool white = IsWhite(img.pixel(x, y));
                // The side margins are checked down to row 279; from there to row 311 the text may
                // spread into them, and from 312 on the canvas must be white again.
                if ((y < 280 && (x < c.x0 || x >= c.x0 + 300)) || y >= 312) outside_white &= white;
                // Ink from row 300 down can come just from the text. The canvas without a text
                // ends at row 299, so the flag stays false there.
                if (y >= 300) below_ink |= !white;
            }
        }
        EXPECT_TRUE(outside_white);
        EXPECT_EQ(below_ink, c.text_pixels);
    }
}

TEST(QRImageWidget, SaveCopyAndMenu)
{
    RequestDialogFixture f;
    QRImageWidget widget;
    auto seen = std::make_shared<QStringList>();

    // Without a picture: no menu, no drag, and the actions do nothing.
    QContextMenuEvent menu_event(QContextMenuEvent::Mouse, QPoint(5, 5), QPoint(5, 5));
    // Nothing is set up to close a menu here, so one that opened would keep the test waiting.
    QApplication::sendEvent(&widget, &menu_event);
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    // Qt creates events as accepted. Clearing the flag first means a true value afterwards could
    // come from the widget alone.
    press.setAccepted(false);
    QApplication::sendEvent(&widget, &press);
    EXPECT_FALSE(press.isAccepted());
    // An image left on the clipboard by another test would otherwise look like a copy made here.
    QApplication::clipboard()->clear();
    widget.copyImage();
    EXPECT_TRUE(QApplication::clipboard()->image().isNull());
    widget.saveImage(); // would block in a file dialog if it asked

    const QString data = "vorlent-kiv:1BvBMSEYstWetqTFn5Au4m4GFg7xJaNVN2?label=save";
    ASSERT_TRUE(widget.setQR(data, "text"));
    QrCloseNextPopup(seen);
    QApplication::sendEvent(&widget, &menu_event);
    EXPECT_EQ(*seen, (QStringList{"&Save Image…", "&Copy Image"}));

    widget.copyImage();
    // Images in different pixel formats compare as unequal even with the same picture, and the
    // clipboard may hand back another format, so both sides are converted.
    EXPECT_EQ(QApplication::clipboard()->image().convertToFormat(QImage::Format_RGB32),
              GUIUtil::GetImage(&widget).convertToFormat(QImage::Format_RGB32));

    // A name without a suffix is saved as PNG with ".png" added.
    const fs::path stem = f.dir.path() / "request";
    FillNextFileDialog("PNG Image (*.png)", GUIUtil::PathToQString(stem));
    widget.saveImage();
    const fs::path saved = f.dir.path() / "request.png";
    ASSERT_TRUE(fs::exists(saved));
    EXPECT_FALSE(fs::exists(stem));
    EXPECT_EQ(QImage(GUIUtil::PathToQString(saved)).format() != QImage::Format_Invalid, true);
    // Reads the first eight bytes from the file itself, so the check of the format does not rest
    // on the added suffix. The spaces and line break that od prints are removed to leave one hex
    // string.
    EXPECT_EQ(test_util::CommandOutput("head -c 8 '" + fs::PathToString(saved) + "' | od -An -tx1 | tr -d ' \\n'").value_or(""),
              "89504e470d0a1a0a");
    EXPECT_EQ(QrDecoded(saved), data.toStdString());

    // A file that cannot be written is said so, and nothing else changes.
    auto boxes = std::make_shared<std::vector<Box>>();
    // Ordinary files cannot be created under /proc, not even by root, so the write fails whoever
    // runs the test.
    FillNextFileDialog("PNG Image (*.png)", "/proc/vk-qr-unwritable.png");
    AnswerBoxes(boxes, {"OK"});
    widget.saveImage();
    ASSERT_EQ(boxes->size(), 1u);
    EXPECT_EQ(boxes->at(0).text, "Could not save the QR code to /proc/vk-qr-unwritable.png.");
    EXPECT_EQ(boxes->at(0).icon, QMessageBox::Warning);
    // The failed save leaves the code on display, so the user can try another place.
    EXPECT_TRUE(GUIUtil::HasPixmap(&widget));
    EXPECT_FALSE(fs::exists("/proc/vk-qr-unwritable.png"));
}

TEST(ReceiveRequestDialog, ShowsOnlyTheFieldsTheRequestHas)
{
    struct Case {
        const char* what;
        CAmount amount;
        QString label, message, wallet;
        QString title_part; // empty: the address
        std::vector<const char*> shown;
    };
    const Case cases[] = {
        {"bare request, unnamed wallet", 0, "", "", "", "", {"uri", "address"}},
        {"everything", 250'000'000, "rent", "March & April", "savings", "rent", {"uri", "address", "amount", "label", "message", "wallet"}},
        {"message only", 0, "", "just a note", "w", "", {"uri", "address", "message", "wallet"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RequestDialogFixture f;
        // Set before Show(), which opens the wallet.
        f.state->name = c.wallet.toStdString();
        const QString address = Addr(f.state->AddKey(OutputType::BECH32));
        const SendCoinsRecipient info(address, c.label, c.amount, c.message);
        auto& d = f.Show(info);
        EXPECT_EQ(d.windowTitle(), "Request payment to " + (c.title_part.isEmpty() ? address : c.title_part));
        EXPECT_TRUE(GUIUtil::HasPixmap(&f.Qr()));
        EXPECT_TRUE(f.Child<QLabel>("payment_header")->isVisible());
        for (const char* row : {"uri", "address", "amount", "label", "message", "wallet"}) {
            // The names are compared as strings, since two char pointers would compare by address.
            const bool expect = std::find_if(c.shown.begin(), c.shown.end(), [&](const char* s) { return std::string(s) == row; }) != c.shown.end();
            // A field's caption and its content share a name with the endings "_tag" and
            // "_content", and have to appear or disappear together.
            EXPECT_EQ(f.Child<QLabel>((std::string(row) + "_tag").c_str())->isVisible(), expect) << row;
            EXPECT_EQ(f.Child<QWidget>((std::string(row) + "_content").c_str())->isVisible(), expect) << row;
        }
        const QString uri = GUIUtil::formatVorlentURI(info);
        // The link has to show the same URI that it points to.
        EXPECT_EQ(QrAnchor(f.Child<QTextEdit>("uri_content")->toHtml()), std::make_pair(uri, uri));
        EXPECT_EQ(f.Child<QTextEdit>("address_content")->toPlainText(), address);
        // Even a hidden amount holds the formatted zero.
        EXPECT_EQ(f.Child<QLabel>("amount_content")->text(), VorlentUnits::formatWithUnit(VorlentUnit::VNT, c.amount));
        EXPECT_FALSE(f.Child<QPushButton>("btnVerify")->isVisible());
        EXPECT_TRUE(f.Child<QPushButton>("btnSaveAs")->isEnabled());
        if (c.amount) {
            // The dialog is already open here: its amount has to follow the new unit without
            // another setInfo().
            f.options.setDisplayUnit(QVariant::fromValue(VorlentUnit::mVNT));
            EXPECT_EQ(f.Child<QLabel>("amount_content")->text(), "2500.00000 mVKIV");
        }
        if (std::string(c.what) == "everything") Screenshot(d, "receive_request_dialog");
    }
}

TEST(ReceiveRequestDialog, LongTextsScrollInADialogThatFitsTheScreen)
{
    const int max_width = MainWindowDefaultWidth();
    // 2000 times 5 characters, 10000 in total, the same length as the unbroken case.
    const QString words = QString("word ").repeated(2000);
    struct Case {
        const char* what;
        QString label, message;
    };
    const Case cases[] = {
        {"unbroken", QString(10000, 'l'), QString(10000, 'm')},
        {"words", words, words.trimmed()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RequestDialogFixture f;
        const QString address = Addr(f.state->AddKey(OutputType::BECH32));
        auto& d = f.Show(SendCoinsRecipient(address, c.label, 1000, c.message));
        // Lets the pending show and layout events run, so that the sizes measured next are the
        // final ones.
        QCoreApplication::processEvents();
        EXPECT_EQ(ScreenMisfits(d, SMALL_SCREEN, max_width), QStringList{});
        // The whole texts, reached by scrolling.
        for (const auto& [name, text] : {std::pair{"label_content", c.label}, std::pair{"message_content", c.message}}) {
            auto* view = f.Child<QTextEdit>(name);
            EXPECT_EQ(view->toPlainText(), text) << name;
            // A maximum above 0 means the text is taller than its view, so the rest is reached by
            // scrolling and not by a larger dialog.
            EXPECT_GT(view->verticalScrollBar()->maximum(), 0) << name;
            EXPECT_LE(view->geometry().right(), d.width()) << name;
        }
        Screenshot(d, "receive_request_dialog_long_texts");
    }
}

TEST(ReceiveRequestDialog, CopySaveAndVerify)
{
    RequestDialogFixture f;
    const QString address = Addr(f.state->AddKey(OutputType::LEGACY));
    // Long enough together to push the URI past the limit.
    const SendCoinsRecipient info(address, QString(120, 'l'), 1000, QString(120, 'm'));
    auto& d = f.Show(info);
    const QString uri = GUIUtil::formatVorlentURI(info);
    ASSERT_GT(uri.length(), MAX_URI_LENGTH);
    EXPECT_FALSE(GUIUtil::HasPixmap(&f.Qr()));
    EXPECT_EQ(f.Qr().text(), "Resulting URI too long, try to reduce the text for label / message.");
    // There is no picture to save in this state, while the texts and the copy buttons go on
    // working.
    EXPECT_FALSE(f.Child<QPushButton>("btnSaveAs")->isEnabled());
    EXPECT_TRUE(f.Child<QWidget>("label_content")->isVisible());
    // Unbroken text breaks its lines: the dialog keeps about the width of the code and the
    // address, and every text is shown whole.
    EXPECT_LE(d.width(), QR_IMAGE_SIZE + 2 * QR_IMAGE_MARGIN + 240);
    EXPECT_EQ(UnreadableLabels(d), QStringList{});
    for (const char* name : {"uri_content", "label_content", "message_content"}) {
        auto* view = f.Child<QTextEdit>(name);
        // The whole document fits its viewport in both directions, so texts of this length need no
        // scrolling, unlike the 10000 characters in the test before.
        EXPECT_LE(view->document()->size().width(), view->viewport()->width()) << name;
        EXPECT_LE(view->document()->size().height(), view->viewport()->height()) << name;
        EXPECT_LE(view->geometry().right(), d.width()) << name;
    }
    EXPECT_EQ(f.Child<QTextEdit>("uri_content")->toPlainText(), uri);
    f.Child<QPushButton>("btnCopyURI")->click();
    EXPECT_EQ(QApplication::clipboard()->text(), uri);
    f.Child<QPushButton>("btnCopyAddress")->click();
    EXPECT_EQ(QApplication::clipboard()->text(), address);
    Screenshot(d, "receive_request_dialog_too_long");

    // A stored address is escaped in the link's attribute as in its text.
    SendCoinsRecipient odd("x\"><b>bold</b>", "", 0, "");
    // This destroys the dialog that d refers to; from here on use Child(), which looks in the new
    // one.
    f.Show(odd);
    const QString odd_uri = GUIUtil::formatVorlentURI(odd);
    EXPECT_EQ(QrAnchor(f.Child<QTextEdit>("uri_content")->toHtml()), std::make_pair(odd_uri, odd_uri));

    // The save button saves the code shown.
    f.Show(SendCoinsRecipient(address, "short", 0, ""));
    const fs::path file = f.dir.path() / "button.png";
    FillNextFileDialog("PNG Image (*.png)", GUIUtil::PathToQString(file));
    f.Child<QPushButton>("btnSaveAs")->click();
    EXPECT_EQ(QrDecoded(file), GUIUtil::formatVorlentURI(SendCoinsRecipient(address, "short", 0, "")).toStdString());

    // With a signer the button shows; the signer's failure ends in the warning box.
    f.state->external_signer = true;
    f.Show(info);
    auto* verify = f.Child<QPushButton>("btnVerify");
    ASSERT_TRUE(verify->isVisible());
    EXPECT_EQ(verify->toolTip(), "Verify this address on e.g. a hardware wallet screen");
    auto boxes = std::make_shared<std::vector<Box>>();
    // As with the file dialog, the answer has to be waiting before the click, because the warning
    // opens and closes within it.
    AnswerBoxes(boxes, {"OK"});
    verify->click();
    ASSERT_EQ(boxes->size(), 1u);
    EXPECT_EQ(boxes->at(0).title, "Signer error");
    EXPECT_EQ(boxes->at(0).icon, QMessageBox::Warning);
}
