#include <qt/guiutil.h>
#include <qt/macdockiconhandler.h>
#include <qt/macnotificationhandler.h>
#include <qt/notificator.h>
#include <qt/platformstyle.h>
#include <qt/qvalidatedlineedit.h>
#include <qt/qvaluecombobox.h>
#include <qt/vorlentaddressvalidator.h>
#include <qt/vorlentamountfield.h>
#include <qt/vorlentunits.h>

#include <test/qt/util/qt_test_env.h>

#include <QAbstractSpinBox>
#include <QMetaEnum>
#include <QMetaMethod>
#include <QMetaProperty>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

//! The class's own methods, in order: "signal|public|private name(types)".
std::vector<std::string> OwnMethods(const QMetaObject& mo)
{
    std::vector<std::string> out;
    for (int i = mo.methodOffset(); i < mo.methodCount(); ++i) {
        const QMetaMethod m = mo.method(i);
        std::string kind = m.methodType() == QMetaMethod::Signal ? "signal" : m.access() == QMetaMethod::Public ? "public" : m.access() == QMetaMethod::Private ? "private" : "protected";
        out.push_back(kind + " " + m.methodSignature().toStdString());
    }
    return out;
}

TEST(MetaObjects, SignalsSlotsAndBases)
{
    std::unique_ptr<PlatformStyle> style(PlatformStyle::instantiate("other"));
    QWidget parent;
    VorlentAmountField field(&parent);
    const auto* spin = field.findChild<QAbstractSpinBox*>();
    const struct {
        const QMetaObject* mo;
        const char* name;
        const char* base;
        std::vector<std::string> methods;
    } cases[] = {
        {&VorlentUnits::staticMetaObject, "VorlentUnits", "QAbstractListModel", {}},
        {&VorlentAddressEntryValidator::staticMetaObject, "VorlentAddressEntryValidator", "QValidator", {}},
        {&VorlentAddressCheckValidator::staticMetaObject, "VorlentAddressCheckValidator", "QValidator", {}},
        {&QValidatedLineEdit::staticMetaObject, "QValidatedLineEdit", "QLineEdit",
         {"signal validationDidChange(QValidatedLineEdit*)", "public setText(QString)", "public setValid(bool)", "public setEnabled(bool)",
          "private markValid()", "private checkValidity()"}},
        {&QValueComboBox::staticMetaObject, "QValueComboBox", "QComboBox", {"signal valueChanged()", "private handleSelectionChanged(int)"}},
        {&GUIUtil::ToolTipToRichTextFilter::staticMetaObject, "GUIUtil::ToolTipToRichTextFilter", "QObject", {}},
        {&GUIUtil::LabelOutOfFocusEventFilter::staticMetaObject, "GUIUtil::LabelOutOfFocusEventFilter", "QObject", {}},
        {&GUIUtil::ThemedLabel::staticMetaObject, "GUIUtil::ThemedLabel", "QLabel", {}},
        {&GUIUtil::ClickableLabel::staticMetaObject, "GUIUtil::ClickableLabel", "GUIUtil::ThemedLabel", {"signal clicked(QPoint)"}},
        {&GUIUtil::ClickableProgressBar::staticMetaObject, "GUIUtil::ClickableProgressBar", "QProgressBar", {"signal clicked(QPoint)"}},
        {&GUIUtil::ItemDelegate::staticMetaObject, "GUIUtil::ItemDelegate", "QItemDelegate", {"signal keyEscapePressed()"}},
        {&Notificator::staticMetaObject, "Notificator", "QObject",
         {"public notify(Class,QString,QString,QIcon,int)", "public notify(Class,QString,QString,QIcon)", "public notify(Class,QString,QString)"}},
        {&VorlentAmountField::staticMetaObject, "VorlentAmountField", "QWidget", {"signal valueChanged()", "private unitChanged(int)"}},
        {spin->metaObject(), "AmountSpinBox", "QAbstractSpinBox", {"signal valueChanged()"}},
        {&MacDockIconHandler::staticMetaObject, "MacDockIconHandler", "QObject", {"signal dockIconClicked()"}},
        {&MacNotificationHandler::staticMetaObject, "MacNotificationHandler", "QObject", {}},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(c.mo->className(), c.name);
        EXPECT_STREQ(c.mo->superClass()->className(), c.base) << c.name;
        EXPECT_EQ(OwnMethods(*c.mo), c.methods) << c.name;
        EXPECT_EQ(c.mo->enumeratorCount() - c.mo->enumeratorOffset(), std::string(c.name) == "VorlentUnits" ? 1 : 0) << c.name;
    }
    GUIUtil::ClickableLabel label(style.get());
    EXPECT_EQ(qobject_cast<GUIUtil::ThemedLabel*>(&label), &label);
}

TEST(MetaObjects, UserPropertiesAndTheUnitEnumeration)
{
    VorlentAmountField field;
    QValueComboBox box;
    box.addItem("a", 5);
    const QMetaProperty amount = field.metaObject()->userProperty();
    EXPECT_STREQ(amount.name(), "value");
    EXPECT_STREQ(amount.typeName(), "qlonglong");
    ASSERT_TRUE(amount.write(&field, QVariant(qlonglong(250000000))));
    EXPECT_EQ(field.value(), 250000000);
    EXPECT_EQ(amount.read(&field).toLongLong(), 250000000);
    const QMetaProperty value = box.metaObject()->userProperty();
    EXPECT_STREQ(value.name(), "value");
    EXPECT_STREQ(value.typeName(), "QVariant");
    EXPECT_TRUE(value.write(&box, QVariant(5)));
    EXPECT_EQ(value.read(&box), QVariant(5));

    const QMetaObject& units = VorlentUnits::staticMetaObject;
    const QMetaEnum unit = units.enumerator(units.indexOfEnumerator("Unit"));
    ASSERT_TRUE(unit.isValid());
    EXPECT_TRUE(unit.isScoped());
    EXPECT_STREQ(unit.valueToKey(3), "KEL");
    EXPECT_EQ(unit.keyToValue("KEL"), 3);
    EXPECT_EQ(unit.keyCount(), 4);
    EXPECT_STREQ(unit.valueToKey(0), "VNT");
}
} // namespace
