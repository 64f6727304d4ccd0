#include <qt/guiutil.h>
#include <qt/platformstyle.h>
#include <qt/qvalidatedlineedit.h>
#include <qt/qvaluecombobox.h>
#include <qt/vorlentaddressvalidator.h>

#include <addresstype.h>
#include <key_io.h>
#include <test/qt/util/label_fit.h>
#include <test/qt/util/qt_test_env.h>

#include <QFocusEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace {
const QString INVALID_STYLE = "QValidatedLineEdit { border: 3px solid #FF8080}";

QString MainAddress()
{
    return QString::fromStdString(EncodeDestination(WitnessV0KeyHash(uint160(std::vector<unsigned char>(20, 0x42)))));
}

TEST(AddressEntryValidator, Table)
{
    VorlentAddressEntryValidator v(nullptr);
    const QString addr = MainAddress();
    const struct {
        QString input;
        QValidator::State state;
        QString cleaned;
    } cases[] = {
        {"", QValidator::Intermediate, ""},
        {" " + addr.left(10) + QChar(0x200B) + addr.mid(10) + "\n", QValidator::Acceptable, addr},
        {QString("\t\r\v\f ") + QChar(0x85) + QChar(0xA0) + QChar(0x2009) + QChar(0xFEFF), QValidator::Acceptable, ""},
        {"abcO", QValidator::Invalid, "abcO"},
        {"abcI", QValidator::Invalid, "abcI"},
        {"oil0123456789XYZ", QValidator::Acceptable, "oil0123456789XYZ"},
        {"vorlent-kiv:abc", QValidator::Invalid, "vorlent-kiv:abc"},
        {QString::fromUtf8("\xC3\xA4"), QValidator::Invalid, QString::fromUtf8("\xC3\xA4")},
    };
    for (const auto& c : cases) {
        QString input = c.input;
        int pos = 3;
        EXPECT_EQ(v.validate(input, pos), c.state) << c.input.toStdString();
        EXPECT_EQ(input, c.cleaned);
    }
    VorlentAddressCheckValidator check(nullptr);
    QString good = addr, bad = addr.left(addr.size() - 1) + (addr.endsWith('q') ? "p" : "q"), empty;
    int pos = 0;
    EXPECT_EQ(check.validate(good, pos), QValidator::Acceptable);
    EXPECT_EQ(check.validate(bad, pos), QValidator::Invalid);
    EXPECT_EQ(check.validate(empty, pos), QValidator::Invalid);
}

struct AddressField : ::testing::Test {
    QWidget window;
    QValidatedLineEdit* edit{new QValidatedLineEdit(&window)};
    QLineEdit* other{new QLineEdit(&window)};
    AddressField()
    {
        auto* layout = new QVBoxLayout(&window);
        layout->addWidget(edit);
        layout->addWidget(other);
        window.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    }
    bool Red() const { return edit->styleSheet() == INVALID_STYLE; }
};

TEST_F(AddressField, VerdictShowsWhenLeavingAndNeverWhileTyping)
{
    GUIUtil::setupAddressWidget(edit, &window);
    EXPECT_EQ(window.focusProxy(), edit);
    EXPECT_TRUE(edit->placeholderText().startsWith("Enter a Vorlent-KIV address (e.g. vk1p"));
    QSignalSpy changed(edit, &QValidatedLineEdit::validationDidChange);

    edit->setFocus();
    QTest::keyClicks(edit, "vk1qqq:");
    EXPECT_EQ(edit->text(), "vk1qqq"); // the colon is refused
    EXPECT_FALSE(Red());
    other->setFocus();
    EXPECT_TRUE(Red());
    EXPECT_FALSE(edit->isValid());
    EXPECT_EQ(changed.count(), 1);
    if (const char* dir = std::getenv("VK_GUI_SCREENSHOTS")) window.grab().save(QString(dir) + "/address_field_invalid.png");
    edit->setFocus();
    EXPECT_FALSE(Red()); // editing again clears the mark

    edit->setText(MainAddress());
    EXPECT_FALSE(Red());
    EXPECT_TRUE(edit->isValid());
    edit->clear();
    changed.clear();
    other->setFocus();
    EXPECT_FALSE(Red()); // empty is valid, and still announced
    EXPECT_EQ(changed.count(), 1);
}

TEST_F(AddressField, CheckValidatorAndEnabling)
{
    edit->setText("notanaddress");
    EXPECT_FALSE(Red());
    VorlentAddressCheckValidator check(nullptr);
    edit->setCheckValidator(&check);
    EXPECT_TRUE(Red());
    edit->setFocus(); // disabling the focused field moves the focus, which checks it once more
    edit->setEnabled(false);
    EXPECT_FALSE(Red());
    EXPECT_TRUE(edit->isValid()); // content the check refuses: the stored state decides
    edit->setEnabled(true);
    EXPECT_TRUE(Red());
    edit->setValid(true);
    EXPECT_FALSE(Red());
    QTest::keyClick(edit, Qt::Key_Backspace);
    EXPECT_FALSE(Red());
}

TEST(ValueComboBox, ValuesAndSelection)
{
    QValueComboBox box;
    box.addItem("one", 1);
    box.addItem("two", QString("2"));
    box.addItem("three", 3);
    QSignalSpy changed(&box, &QValueComboBox::valueChanged);
    box.setValue(3);
    EXPECT_EQ(box.currentIndex(), 2);
    EXPECT_EQ(box.value(), QVariant(3));
    EXPECT_EQ(changed.count(), 1);
    box.setValue(QString("2"));
    EXPECT_EQ(box.currentIndex(), 1);
    box.setValue(42);
    EXPECT_EQ(box.currentIndex(), -1);
    EXPECT_FALSE(box.value().isValid());
    EXPECT_EQ(changed.count(), 3);
    EXPECT_EQ(box.property("value"), QVariant());
    EXPECT_EQ(box.metaObject()->userProperty().name(), QByteArray("value"));
}

TEST(ToolTipFilter, LongPlainTipsBecomeRichText)
{
    GUIUtil::ToolTipToRichTextFilter filter(80);
    QLabel label;
    label.installEventFilter(&filter);
    const QString eighty(80, 'x');
    const struct {
        QString tip;
        QString after;
    } cases[] = {
        {eighty, eighty},
        {eighty + "y", "<qt>" + eighty + "y</qt>"},
        {eighty + "<&>\nz", "<qt>" + eighty + "&lt;&amp;&gt;<br>\nz</qt>"},
        {"<qt>" + eighty + "</qt>", "<qt>" + eighty + "</qt>"},
        {"<b>bold</b>" + eighty, "<b>bold</b>" + eighty},
    };
    for (const auto& c : cases) {
        label.setToolTip(c.tip);
        EXPECT_EQ(label.toolTip(), c.after);
    }
}

TEST(LabelFocusFilter, SelectionClearedUnlessByPopup)
{
    GUIUtil::LabelOutOfFocusEventFilter filter(nullptr);
    QLabel label("some selectable text");
    label.setTextInteractionFlags(Qt::TextSelectableByMouse);
    label.installEventFilter(&filter);
    label.setSelection(0, 4);
    ASSERT_TRUE(label.hasSelectedText());
    QFocusEvent popup(QEvent::FocusOut, Qt::PopupFocusReason);
    QApplication::sendEvent(&label, &popup);
    EXPECT_TRUE(label.hasSelectedText());
    QFocusEvent tab(QEvent::FocusOut, Qt::TabFocusReason);
    QApplication::sendEvent(&label, &tab);
    EXPECT_FALSE(label.hasSelectedText());
    EXPECT_EQ(label.textInteractionFlags(), Qt::TextSelectableByMouse);
}

TEST(ClickableWidgets, ReportClicksInTheirOwnCoordinates)
{
    std::unique_ptr<PlatformStyle> style(PlatformStyle::instantiate("other"));
    GUIUtil::ClickableLabel label(style.get());
    label.resize(50, 20);
    GUIUtil::ClickableProgressBar bar;
    bar.resize(50, 20);
    QSignalSpy label_clicks(&label, &GUIUtil::ClickableLabel::clicked);
    QSignalSpy bar_clicks(&bar, &GUIUtil::ClickableProgressBar::clicked);
    QTest::mouseClick(&label, Qt::LeftButton, {}, QPoint(7, 9));
    QTest::mouseClick(&bar, Qt::LeftButton, {}, QPoint(11, 3));
    ASSERT_EQ(label_clicks.count(), 1);
    EXPECT_EQ(label_clicks[0][0].toPoint(), QPoint(7, 9));
    ASSERT_EQ(bar_clicks.count(), 1);
    EXPECT_EQ(bar_clicks[0][0].toPoint(), QPoint(11, 3));

    label.setThemedPixmap(":/icons/warning", 16, 16);
    ASSERT_TRUE(GUIUtil::HasPixmap(&label));
    EXPECT_EQ(GUIUtil::GetImage(&label).size(), QSize(16, 16));
    QLabel plain;
    EXPECT_FALSE(GUIUtil::HasPixmap(&plain));
    EXPECT_TRUE(GUIUtil::GetImage(&plain).isNull());
}

TEST(ThemedLabel, FollowsThePalette)
{
    std::unique_ptr<PlatformStyle> style(PlatformStyle::instantiate("other"));
    GUIUtil::ThemedLabel label(style.get());
    label.setThemedPixmap(":/icons/warning", 32, 32);
    const QColor before = GUIUtil::GetImage(&label).pixelColor(16, 40 * 32 / 100);
    const QPalette saved = QApplication::palette();
    QPalette green = saved;
    green.setColor(QPalette::Highlight, QColor(0, 200, 0));
    green.setColor(QPalette::HighlightedText, QColor(0, 200, 0));
    QApplication::setPalette(green);
    const QImage after = GUIUtil::GetImage(&label);
    QApplication::setPalette(saved);
    bool green_seen = false;
    for (int y = 0; y < after.height(); ++y) {
        for (int x = 0; x < after.width(); ++x) {
            // Opaque pixels only: a pixmap keeps premultiplied colours, which round the others.
            const QColor c = after.pixelColor(x, y);
            if (c.alpha() == 255) {
                EXPECT_EQ(c.rgb(), QColor(0, 200, 0).rgb());
                green_seen = true;
            }
        }
    }
    EXPECT_TRUE(green_seen);
    EXPECT_NE(before.rgb(), QColor(0, 200, 0).rgb());
}

// On a tab page, where a plain wrapping label is cut at the window's smallest size, the
// window makes room for every line of the page shown; the page not shown, whose labels keep
// the width of their last showing, asks for no more than a plain label would.
TEST(WrappingLabel, TheWindowMakesRoomForTheLinesOfTheTabShown)
{
    const QString text{QString{"An explanation long enough to wrap. "}.repeated(10)};
    const auto make = [&](bool wrapping) {
        auto window = std::make_unique<QWidget>();
        window->setAttribute(Qt::WA_ShowWithoutActivating);
        auto* tabs = new QTabWidget(window.get());
        tabs->setObjectName("tabs");
        (new QVBoxLayout(window.get()))->addWidget(tabs);
        for (int page = 0; page < 2; ++page) {
            auto* widget = new QWidget();
            auto* layout = new QVBoxLayout(widget);
            QLabel* label = wrapping ? new GUIUtil::WrappingLabel(widget) : new QLabel(widget);
            label->setWordWrap(true);
            label->setText(text.repeated(page + 1)); // the second page's is longer
            layout->addWidget(label);
            layout->addWidget(new QPlainTextEdit(widget));
            tabs->addTab(widget, "Page");
        }
        window->resize(400, 200);
        window->show();
        return window;
    };

    const auto plain = make(false);
    ASSERT_TRUE(qt_test::SettleAt(*plain, {0, 0}));
    EXPECT_NE(qt_test::UnreadableLabels(*plain), QStringList{}); // what the label is for

    const auto window = make(true);
    auto* tabs = window->findChild<QTabWidget*>("tabs");
    int first_page_height{0};
    for (const int page : {0, 1, 0}) {
        SCOPED_TRACE(page);
        tabs->setCurrentIndex(page);
        for (const QSize size : {QSize{0, 0}, QSize{400, 200}}) {
            ASSERT_TRUE(qt_test::SettleAt(*window, size));
            EXPECT_EQ(qt_test::UnreadableLabels(*window), QStringList{}) << window->width() << "x" << window->height();
        }
        // Back on the first page after the second, at the same width: the same minimum.
        if (page == 0 && first_page_height) EXPECT_EQ(window->minimumHeight(), first_page_height);
        if (page == 0) first_page_height = window->minimumHeight();
        if (page == 1) EXPECT_GT(window->minimumHeight(), first_page_height);
    }
}

TEST(ItemDelegate, EscapeIsReported)
{
    GUIUtil::ItemDelegate delegate(nullptr);
    QLineEdit editor;
    editor.installEventFilter(&delegate);
    QSignalSpy escapes(&delegate, &GUIUtil::ItemDelegate::keyEscapePressed);
    QTest::keyClick(&editor, Qt::Key_A);
    EXPECT_EQ(escapes.count(), 0);
    QTest::keyClick(&editor, Qt::Key_Escape);
    EXPECT_EQ(escapes.count(), 1);
}
} // namespace
