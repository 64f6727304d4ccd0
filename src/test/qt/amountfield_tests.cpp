/*
 * Drives an amount field with simulated keys, clicks, wheel turns and focus changes, then reads
 * back its text, value, unit and signals. Most tests share a fixture that builds a fresh window
 * per test and reaches the spin box, its line edit and the unit selector through findChild. Typing
 * goes through Type() and ends with Leave(), because formatting and clamping happen when focus is
 * lost, not at each key. The wheel test builds its own window for each case, so that no earlier
 * focus or click counts.
 */
#include <qt/qvaluecombobox.h>
#include <qt/vorlentamountfield.h>
#include <qt/vorlentunits.h>

#include <test/qt/util/qt_test_env.h>
#include <test/qt/util/wheel.h>

#include <QAbstractSpinBox>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <string>

namespace {
using qt_test::THIN_SPACE;

//! The steps the spin box offers, as its buttons and keys see them.
struct StepPeek : QAbstractSpinBox {
    using QAbstractSpinBox::stepEnabled;
};
QAbstractSpinBox::StepEnabled Steps(const QAbstractSpinBox* spin)
{
    // The using-declaration makes the protected member nameable, yet the pointer still has the
    // base class's type. It therefore applies to any QAbstractSpinBox without a cast, and the call
    // stays virtual.
    return (spin->*(&StepPeek::stepEnabled))();
}

/** An amount field in a shown window beside another field that takes the focus away. */
struct AmountField : ::testing::Test {
    // Declared first: the widgets below are its children, so it must be built before them, and it
    // deletes them when it is destroyed. The pointers that follow depend on one another in the
    // same way, so their order matters.
    QWidget window;
    VorlentAmountField* field{new VorlentAmountField(&window)};
    QLineEdit* other{new QLineEdit(&window)};
    QAbstractSpinBox* spin{field->findChild<QAbstractSpinBox*>()};
    QLineEdit* edit{spin->findChild<QLineEdit*>()};
    QValueComboBox* units{field->findChild<QValueComboBox*>()};
    QSignalSpy changed{field, &VorlentAmountField::valueChanged};

    AmountField()
    {
        auto* layout = new QVBoxLayout(&window);
        layout->addWidget(field);
        layout->addWidget(other);
        window.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    }
    // Takes the focus first, so that a later Leave() is a real loss of focus.
    void Type(const QString& keys)
    {
        spin->setFocus();
        QTest::keyClicks(spin, keys);
    }
    void Leave() { other->setFocus(); }
    QString Text() const { return edit->text(); }
    bool Red() const { return spin->styleSheet() == "border: 3px solid #FF8080"; }
};

TEST_F(AmountField, StartsEmptyWithTheMinimumAsPlaceholder)
{
    EXPECT_EQ(Text(), "");
    EXPECT_EQ(edit->placeholderText(), "0.00000000");
    // Starts as true, so the false below shows that value() wrote it: an empty field reads as 0
    // but is not valid.
    bool valid = true;
    EXPECT_EQ(field->value(&valid), 0);
    EXPECT_FALSE(valid);
    EXPECT_EQ(units->count(), 4);
    EXPECT_EQ(units->currentText(), "VKIV");
    EXPECT_EQ(units->toolTip(), "Vorlents (VKIV)");
    EXPECT_EQ(field->setupTabChain(other), units);
    EXPECT_EQ(field->metaObject()->userProperty().name(), QByteArray("value"));
}

TEST_F(AmountField, TypedCommaIsThePointAndLeavingFormats)
{
    Type("1,5");
    EXPECT_EQ(Text(), "1.5");
    EXPECT_EQ(field->value(), 150000000);
    // One signal for each key, the comma included, although "1." is the same amount as "1".
    EXPECT_EQ(changed.count(), 3);
    Leave();
    EXPECT_EQ(Text(), "1.50000000");
    EXPECT_EQ(changed.count(), 3); // the rewrite on leaving is silent
    EXPECT_EQ(field->property("value").toLongLong(), 150000000);
}

TEST_F(AmountField, RefusesWhatIsNoAmountWhileTyping)
{
    // Each refused key leaves the text as it was and later keys still count: in "1.2.3" the second
    // point is dropped and the 3 lands after the 2. "21000001" loses its last digit, which would
    // pass the maximum of 21000000.
    const struct {
        QString keys;
        QString text;
    } cases[] = {
        {"0.123456789", "0.12345678"},
        {"-1", "-"}, // a lone minus reads as 0; the negative amount is refused
        {"21000001", "2100000"},
        {"21000000", "21000000"},
        {"1a2", "12"},
        {"1.2.3", "1.23"},
    };
    for (const auto& c : cases) {
        field->clear();
        Type(c.keys);
        EXPECT_EQ(Text(), c.text) << c.keys.toStdString();
    }
    field->clear();
    Type("1000");
    Leave();
    // The thousands separator appears on leaving; the cases above, read while typing, have none.
    EXPECT_EQ(Text(), "1" + THIN_SPACE + "000.00000000");
}

TEST_F(AmountField, UnitChangesKeepTheAmount)
{
    Type("1.5");
    changed.clear();
    field->setDisplayUnit(VorlentUnit::mVNT);
    EXPECT_EQ(Text(), "1" + THIN_SPACE + "500.00000");
    // Signalled although the amount is the same: 150000000 base units read 1.5 before and 1
    // 500.00000 now, with five decimals.
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(edit->placeholderText(), "0.00000");
    EXPECT_EQ(units->toolTip(), VorlentUnits::description(VorlentUnit::mVNT));
    field->setDisplayUnit(VorlentUnit::mVNT);
    EXPECT_EQ(changed.count(), 1); // the same unit changes nothing

    // The user picks the unit in the selector.
    units->setCurrentIndex(3);
    EXPECT_EQ(Text(), "150" + THIN_SPACE + "000" + THIN_SPACE + "000");
    EXPECT_EQ(field->value(), 150000000);

    field->clear();
    EXPECT_EQ(Text(), "");
    // Clearing also puts the selector back to its first unit.
    EXPECT_EQ(units->currentIndex(), 0);
    changed.clear();
    field->setDisplayUnit(VorlentUnit::uVNT);
    EXPECT_EQ(Text(), "");
    EXPECT_EQ(changed.count(), 0);
}

TEST_F(AmountField, EmptyFieldOnLeaving)
{
    Type("x");
    Leave();
    EXPECT_EQ(Text(), "");
    field->SetAllowEmpty(false);
    field->SetMinValue(2000);
    // The focus has to come back first, or the next Leave() would take nothing away. Empty is no
    // longer allowed, so leaving fills in the minimum of 2000 base units.
    spin->setFocus();
    Leave();
    EXPECT_EQ(Text(), "0.00002000");
    field->clear();
    field->SetMinValue(300000000);
    // 1 is 100000000 base units, below the minimum of 300000000. It is accepted while typing and
    // raised only on leaving.
    Type("1");
    Leave();
    EXPECT_EQ(Text(), "3.00000000"); // clamped to the minimum
}

TEST_F(AmountField, Stepping)
{
    spin->setFocus();
    // Masked, so for an empty field only the upward step is checked. Up then counts from 0 by the
    // default step of 100000 base units.
    EXPECT_EQ(Steps(spin) & QAbstractSpinBox::StepUpEnabled, QAbstractSpinBox::StepUpEnabled);
    QTest::keyClick(spin, Qt::Key_Up);
    EXPECT_EQ(Text(), "0.00100000");
    EXPECT_EQ(changed.count(), 1);
    QTest::keyClick(spin, Qt::Key_Down);
    EXPECT_EQ(Text(), "0.00000000");
    EXPECT_EQ(Steps(spin), QAbstractSpinBox::StepUpEnabled);
    QTest::keyClick(spin, Qt::Key_Down);
    EXPECT_EQ(Text(), "0.00000000");

    field->setValue(VorlentUnits::maxMoney());
    EXPECT_EQ(Steps(spin), QAbstractSpinBox::StepDownEnabled);
    // A step of 1000000 whole coins: Up at the maximum stays there, and Down goes from 21000000 to
    // 20000000.
    field->setSingleStep(100000000000000);
    QTest::keyClick(spin, Qt::Key_Up);
    EXPECT_EQ(field->value(), VorlentUnits::maxMoney());
    QTest::keyClick(spin, Qt::Key_Down);
    EXPECT_EQ(field->value(), VorlentUnits::maxMoney() - 100000000000000);
    EXPECT_EQ(Text(), "20" + THIN_SPACE + "000" + THIN_SPACE + "000.00000000");
    spin->setReadOnly(true);
    EXPECT_EQ(Steps(spin), QAbstractSpinBox::StepNone);
}

// The wheel turned over an amount field, as over a page that scrolls: the field leaves the
// turn to the page and its amount stays, unless the person chose the field (a click, or Tab
// to it) and has not typed into it or left it since; keys step it as always.
TEST(AmountFieldWheel, StepsOnlyAFieldThePersonChose)
{
    enum class Choice { None, Program, Click, Tab, ClickThenType, TabThenType, ClickThenLeave };
    const struct Case {
        const char* what;
        Choice choice;
        bool steps;
    } cases[] = {
        {"untouched", Choice::None, false},
        {"focused by the program", Choice::Program, false},
        {"clicked", Choice::Click, true},
        {"reached by Tab", Choice::Tab, true},
        {"clicked, then typed into", Choice::ClickThenType, false},
        {"reached by Tab, then typed into", Choice::TabThenType, false},
        {"clicked, then left", Choice::ClickThenLeave, false},
    };
    for (const Case& c : cases) {
        for (const bool unit : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (unit ? ", unit" : ", amount"));
            QWidget window;
            auto* column = new QVBoxLayout(&window);
            auto* before = new QLineEdit(&window);
            column->addWidget(before);
            auto* field = new VorlentAmountField(&window);
            column->addWidget(field);
            window.show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
            QAbstractSpinBox* spin{field->findChild<QAbstractSpinBox*>()};
            QLineEdit* edit{spin->findChild<QLineEdit*>()};
            auto* units{field->findChild<QValueComboBox*>()};
            QWidget& target{unit ? static_cast<QWidget&>(*units) : *spin};
            // Above zero, so that a step down has room to show; at 0 the amount would stay put
            // either way.
            field->setValue(COIN);
            const auto click = [&] {
                // The click goes to the line edit inside the spin box, or to the selector, whose
                // popup is then closed again.
                QWidget& under{unit ? static_cast<QWidget&>(*units) : *edit};
                QTest::mouseClick(&under, Qt::LeftButton, Qt::NoModifier, under.rect().center());
                units->hidePopup();
            };
            const auto tab = [&] {
                // The amount's spin box follows the line edit before it; the unit, the spin box.
                before->setFocus();
                // A real Tab key, since setFocus() alone is the "focused by the program" case.
                QTest::keyClick(before, Qt::Key_Tab);
                if (unit) QTest::keyClick(spin, Qt::Key_Tab);
                ASSERT_EQ(QApplication::focusWidget(), &target);
            };
            switch (c.choice) {
            case Choice::None: break;
            case Choice::Program: target.setFocus(); break;
            case Choice::Click: click(); break;
            case Choice::Tab: tab(); break;
            case Choice::ClickThenType: click(); QTest::keyClicks(&target, "5"); break;
            case Choice::TabThenType: tab(); QTest::keyClicks(&target, "5"); break;
            case Choice::ClickThenLeave: click(); before->setFocus(); break;
            }
            // Taken after the choice, because typing the 5 may itself change the amount; what
            // differs below is the wheel's doing.
            const CAmount amount{field->value()};
            const int unit_index{units->currentIndex()};
            EXPECT_EQ(qt_test::TurnWheelDown(target), c.steps);
            // Both are compared, as a change of unit keeps the amount and shows only in the index.
            EXPECT_EQ(field->value() != amount || units->currentIndex() != unit_index, c.steps);
            if (!unit) {
                // The keys step the amount however the field was reached.
                spin->setFocus();
                // Read again, since the wheel may have moved the amount.
                const CAmount at_keys{field->value()};
                QTest::keyClick(spin, Qt::Key_Up);
                EXPECT_GT(field->value(), at_keys);
            }
        }
    }
}

TEST_F(AmountField, InvalidMarkAndFocus)
{
    Leave();
    EXPECT_FALSE(field->validate());
    EXPECT_TRUE(Red());
    // Gaining focus removes the mark, though the field is still empty.
    spin->setFocus();
    EXPECT_FALSE(Red());
    Type("2");
    EXPECT_TRUE(field->validate());
    EXPECT_FALSE(Red());
    field->setValid(false);
    EXPECT_TRUE(Red());
    // Disables the two inner widgets only; the field itself still reports enabled.
    field->setEnabled(false);
    EXPECT_FALSE(spin->isEnabled());
    EXPECT_FALSE(units->isEnabled());
    EXPECT_TRUE(field->isEnabled());
}

TEST_F(AmountField, WideEnoughForTheLargestAmount)
{
    const QString widest = VorlentUnits::format(VorlentUnit::VNT, VorlentUnits::maxMoney(), false, VorlentUnits::SeparatorStyle::Always);
    EXPECT_GE(spin->minimumSizeHint().width(), spin->fontMetrics().horizontalAdvance(widest) + 2);
    // Asked twice: a repeated call must give the same hint.
    EXPECT_EQ(spin->minimumSizeHint(), spin->minimumSizeHint());
    field->setValue(VorlentUnits::maxMoney());
    window.resize(window.minimumSizeHint());
    // A picture at the window's smallest size, saved only when the variable names a directory.
    if (const char* dir = std::getenv("VK_GUI_SCREENSHOTS")) window.grab().save(QString(dir) + "/amount_field.png");
}
} // namespace
