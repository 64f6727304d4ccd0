/*
 * Lets the user enter an amount of money as text beside a selectable unit. The spin box turns text
 * into an amount and back under its current unit, while the outer widget joins it to the unit box
 * and forwards calls and change signals. A new choice in the unit box reaches the spin box through
 * unitChanged, which rewrites the text so that the amount stays the same. Range limits act when
 * editing finishes or the value is stepped, whereas parsing itself only enforces 0 to the maximum
 * money.
 */
#include <qt/vorlentamountfield.h>

#include <qt/guiutil.h>
#include <qt/qvaluecombobox.h>
#include <qt/vorlentunits.h>
#include <qt/wheelguard.h>

#include <QAbstractSpinBox>
#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QStyle>
#include <QStyleOptionSpinBox>

#include <algorithm>

/** The spin box of the amount field: all parsing, formatting and stepping. The amount lives
 *  only in the text; every read parses it. */
class AmountSpinBox : public QAbstractSpinBox
{
    Q_OBJECT

public:
    explicit AmountSpinBox(QWidget* parent) : QAbstractSpinBox(parent)
    {
        setAlignment(Qt::AlignRight);
        // textEdited fires for the user's edits only, not for setText, so code that sets the text
        // has to emit valueChanged itself.
        connect(lineEdit(), &QLineEdit::textEdited, this, &AmountSpinBox::valueChanged);
    }

    QValidator::State validate(QString& text, int& pos) const override
    {
        if (text.isEmpty()) return QValidator::Intermediate;
        bool valid = false;
        parse(text, &valid);
        // Never Acceptable: Qt then passes every text through fixup when editing finishes.
        return valid ? QValidator::Intermediate : QValidator::Invalid;
    }

    void fixup(QString& input) const override
    {
        bool valid;
        CAmount val;
        // An emptied field falls back to the minimum only where empty is not allowed.
        if (input.isEmpty() && !m_allow_empty) {
            valid = true;
            val = m_min_amount;
        } else {
            valid = false;
            val = parse(input, &valid);
        }
        if (valid) {
            // With a minimum of 1000, a typed amount of 5 becomes 1000 here. Text that does not
            // parse skips this block and stays as typed.
            val = qBound(m_min_amount, val, m_max_amount);
            input = VorlentUnits::format(currentUnit, val, false, VorlentUnits::SeparatorStyle::Always);
            lineEdit()->setText(input);
        }
    }

    CAmount value(bool* valid_out = nullptr) const
    {
        return parse(text(), valid_out);
    }

    // Writes the amount as given, without applying the minimum or maximum; stepBy therefore bounds
    // its result before calling this.
    void setValue(const CAmount& value)
    {
        lineEdit()->setText(VorlentUnits::format(currentUnit, value, false, VorlentUnits::SeparatorStyle::Always));
        Q_EMIT valueChanged();
    }

    void SetAllowEmpty(bool allow) { m_allow_empty = allow; }
    void SetMinValue(const CAmount& value) { m_min_amount = value; }

    void stepBy(int steps) override
    {
        bool valid = false;
        // Text that does not parse reads as 0, so stepping starts from there. With the default
        // step and minimum, one step up from 0 gives 100000, and one step down from 50000 gives
        // -50000, which is bounded to 0.
        CAmount val = value(&valid);
        val = val + steps * singleStep;
        val = qBound(m_min_amount, val, m_max_amount);
        setValue(val);
    }

    void setDisplayUnit(VorlentUnit unit)
    {
        bool valid = false;
        // The amount must be read before currentUnit changes: afterwards the same digits would be
        // parsed as a different amount.
        const CAmount val = value(&valid);

        currentUnit = unit;
        lineEdit()->setPlaceholderText(VorlentUnits::format(currentUnit, m_min_amount, false, VorlentUnits::SeparatorStyle::Always));
        if (valid) {
            setValue(val);
        } else {
            clear();
        }
    }

    void setSingleStep(const CAmount& step) { singleStep = step; }

    QSize minimumSizeHint() const override
    {
        // Computed once and then reused, which works across unit changes because the width is
        // measured for the maximum money in one fixed unit.
        if (cachedMinimumSizeHint.width() >= 1 && cachedMinimumSizeHint.height() >= 1) return cachedMinimumSizeHint;
        ensurePolished();

        const QFontMetrics fm(fontMetrics());
        const int h = lineEdit()->minimumSizeHint().height();
        int w = GUIUtil::TextWidth(fm, VorlentUnits::format(VorlentUnit::VNT, VorlentUnits::maxMoney(), false, VorlentUnits::SeparatorStyle::Always));
        w += 2; // cursor blinking space

        QStyleOptionSpinBox opt;
        initStyleOption(&opt);
        QSize hint(w, h);
        // A first guess at the room the frame and buttons take, corrected below by what the style
        // really leaves for the text. If 200 pixels are wanted, the box is tried at 235; should
        // the style then leave 210 for the edit field, extra shrinks from 35 to 25.
        QSize extra(35, 6);
        opt.rect.setSize(hint + extra);
        extra += hint - style()->subControlRect(QStyle::CC_SpinBox, &opt, QStyle::SC_SpinBoxEditField, this).size();
        // A second pass: some styles' frames depend on the first answer.
        opt.rect.setSize(hint + extra);
        extra += hint - style()->subControlRect(QStyle::CC_SpinBox, &opt, QStyle::SC_SpinBoxEditField, this).size();
        hint += extra;
        // Only the width keeps the measured extra; the height goes back to the line edit's before
        // the style adds its own margins.
        hint.setHeight(h);

        opt.rect = rect();
        cachedMinimumSizeHint = style()->sizeFromContents(QStyle::CT_SpinBox, &opt, hint, this);
        return cachedMinimumSizeHint;
    }

private:
    VorlentUnit currentUnit{VorlentUnit::VNT};
    CAmount singleStep{CAmount(100000)}; // 0.001 VKIV
    mutable QSize cachedMinimumSizeHint;
    bool m_allow_empty{true};
    // Applied by fixup and stepping, not by parse: a smaller amount still counts as valid while it
    // is being typed.
    CAmount m_min_amount{CAmount(0)};
    CAmount m_max_amount{VorlentUnits::maxMoney()};

    //! Valid when the unit parser takes the text and the amount is within 0 and the maximum money.
    CAmount parse(const QString& text, bool* valid_out = nullptr) const
    {
        CAmount val = 0;
        bool valid = VorlentUnits::parse(currentUnit, text, &val);
        if (valid) {
            if (val < 0 || val > VorlentUnits::maxMoney()) valid = false;
        }
        if (valid_out) *valid_out = valid;
        // Invalid text and a real zero both return 0, so a caller that must tell them apart has to
        // pass valid_out.
        return valid ? val : 0;
    }

protected:
    bool event(QEvent* event) override
    {
        // Press and release are both translated, so the spin box sees a matching pair for the
        // period key.
        if (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease) {
            QKeyEvent* keyEvent = static_cast<QKeyEvent*>(event);
            if (keyEvent->key() == Qt::Key_Comma) {
                // A typed comma is the decimal point.
                QKeyEvent periodKeyEvent(event->type(), Qt::Key_Period, keyEvent->modifiers(), ".",
                                         keyEvent->isAutoRepeat(), keyEvent->count());
                return QAbstractSpinBox::event(&periodKeyEvent);
            }
        }
        return QAbstractSpinBox::event(event);
    }

    StepEnabled stepEnabled() const override
    {
        if (isReadOnly()) return StepNone;
        // An empty field counts as 0 for stepBy, so only the way up is offered.
        if (text().isEmpty()) return StepUpEnabled;

        StepEnabled rv = StepNone;
        bool valid = false;
        const CAmount val = value(&valid);
        if (valid) {
            if (val > m_min_amount) rv |= StepDownEnabled;
            if (val < m_max_amount) rv |= StepUpEnabled;
        }
        return rv;
    }

Q_SIGNALS:
    // Carries no amount; listeners read it through value().
    void valueChanged();
};

#include "vorlentamountfield.moc"

namespace {
//! "mVKIV", the longest short name.
constexpr int MIN_UNIT_CHARS{5};
} // namespace

VorlentAmountField::VorlentAmountField(QWidget* parent) : QWidget(parent)
{
    amount = new AmountSpinBox(this);
    amount->setLocale(QLocale::c());
    // Lets eventFilter see the spin box gain focus, which this widget's own events would not show.
    amount->installEventFilter(this);
    amount->setMaximumWidth(240);

    QHBoxLayout* layout = new QHBoxLayout(this);
    layout->addWidget(amount);
    unit = new QValueComboBox(this);
    unit->setModel(new VorlentUnits(this));
    // As wide as a unit's short name: sized to the longest long name, every amount row was
    // wider than a small screen. A longer name is elided in the box, whole in its list.
    unit->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    unit->setMinimumContentsLength(MIN_UNIT_CHARS);
    layout->addWidget(unit);
    layout->addStretch(1);
    GUIUtil::TakeWheelOnlyWhenChosen(amount);
    GUIUtil::TakeWheelOnlyWhenChosen(unit);
    layout->setContentsMargins(0, 0, 0, 0);

    setLayout(layout);

    setFocusPolicy(Qt::TabFocus);
    // Focus given to the whole widget lands in the amount text.
    setFocusProxy(amount);

    connect(amount, &AmountSpinBox::valueChanged, this, &VorlentAmountField::valueChanged);
    // Connected after the model is set, so a row selected by setModel itself goes unheard; the
    // direct call below covers it.
    connect(unit, qOverload<int>(&QComboBox::currentIndexChanged), this, &VorlentAmountField::unitChanged);

    // The unit, placeholder and tool tip from the start.
    unitChanged(unit->currentIndex());
}

void VorlentAmountField::clear()
{
    // The text goes first, so that a switch back to the first unit finds no old amount to convert.
    amount->clear();
    unit->setCurrentIndex(0);
}

void VorlentAmountField::setEnabled(bool fEnabled)
{
    amount->setEnabled(fEnabled);
    unit->setEnabled(fEnabled);
}

// Unlike value(), this also updates the red border. An amount below the minimum passes, since only
// the parser's verdict counts.
bool VorlentAmountField::validate()
{
    bool valid = false;
    value(&valid);
    setValid(valid);
    return valid;
}

void VorlentAmountField::setValid(bool valid)
{
    if (valid) {
        amount->setStyleSheet("");
    } else {
        amount->setStyleSheet("border: 3px solid #FF8080");
    }
}

bool VorlentAmountField::eventFilter(QObject* object, QEvent* event)
{
    if (event->type() == QEvent::FocusIn) {
        // Clear the invalid mark when the user starts editing again.
        setValid(true);
    }
    // The event is only observed; the base class's answer lets it go on to the spin box.
    return QWidget::eventFilter(object, event);
}

QWidget* VorlentAmountField::setupTabChain(QWidget* prev)
{
    GUIUtil::ChainTab(prev, amount);
    return GUIUtil::ChainTab(amount, unit);
}

CAmount VorlentAmountField::value(bool* valid_out) const
{
    return amount->value(valid_out);
}

void VorlentAmountField::setValue(const CAmount& value)
{
    amount->setValue(value);
}

void VorlentAmountField::SetAllowEmpty(bool allow)
{
    amount->SetAllowEmpty(allow);
}

void VorlentAmountField::SetMinValue(const CAmount& value)
{
    amount->SetMinValue(value);
}

void VorlentAmountField::setSingleStep(const CAmount& step)
{
    amount->setSingleStep(step);
}

void VorlentAmountField::unitChanged(int idx)
{
    // The tool tip is the unit's description.
    unit->setToolTip(unit->itemData(idx, Qt::ToolTipRole).toString());
    // The model must supply a unit under this role for the selected row; without one the assertion
    // below ends the program.
    const QVariant new_unit = unit->currentData(VorlentUnits::UnitIdRole);
    assert(new_unit.isValid());
    amount->setDisplayUnit(new_unit.value<VorlentUnit>());
}

// Goes through the unit box rather than straight to the spin box, so that the shown unit and the
// one used for parsing change together via unitChanged.
void VorlentAmountField::setDisplayUnit(VorlentUnit new_unit)
{
    unit->setValue(QVariant::fromValue(new_unit));
}
