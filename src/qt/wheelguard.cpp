#include <qt/wheelguard.h>

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QObject>
#include <QPointer>
#include <QWidget>

namespace GUIUtil {
namespace {
//! Set on a guarded field; true while it is chosen.
constexpr const char* CHOSEN{"vk_wheel_chosen"};

//! The guarded field that object is, or lies inside (its line edit).
QWidget* GuardedField(QObject* object)
{
    for (auto* widget = qobject_cast<QWidget*>(object); widget; widget = widget->parentWidget()) {
        if (widget->property(CHOSEN).isValid()) return widget;
        if (widget->isWindow()) break;
    }
    return nullptr;
}

//! Keys that work the field's value rather than type into it.
bool StepsOrMoves(int key)
{
    switch (key) {
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Alt:
    case Qt::Key_Meta:
        return true;
    default:
        return false;
    }
}

class WheelGuard : public QObject
{
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* object, QEvent* event) override
    {
        QWidget* field{nullptr};
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
        case QEvent::FocusIn:
        case QEvent::FocusOut:
        case QEvent::KeyPress:
        case QEvent::Wheel:
            field = GuardedField(object);
            break;
        default:
            break;
        }
        if (!field) return QObject::eventFilter(object, event);
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
            field->setProperty(CHOSEN, true);
            break;
        case QEvent::FocusIn: {
            const Qt::FocusReason reason{static_cast<QFocusEvent*>(event)->reason()};
            if (reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason) field->setProperty(CHOSEN, true);
            break;
        }
        case QEvent::FocusOut: {
            // A popup (a combo box's own list) or another window taking the focus for a while
            // leaves the field chosen.
            const Qt::FocusReason reason{static_cast<QFocusEvent*>(event)->reason()};
            if (reason != Qt::PopupFocusReason && reason != Qt::ActiveWindowFocusReason && !QApplication::activePopupWidget()) {
                field->setProperty(CHOSEN, false);
            }
            break;
        }
        case QEvent::KeyPress:
            if (!StepsOrMoves(static_cast<QKeyEvent*>(event)->key())) field->setProperty(CHOSEN, false);
            break;
        case QEvent::Wheel:
            if (!field->property(CHOSEN).toBool()) {
                // Left unaccepted, the wheel goes on to the field's parents: the page scrolls.
                event->ignore();
                return true;
            }
            break;
        default:
            break;
        }
        return QObject::eventFilter(object, event);
    }
};

QObject* TheGuard()
{
    static QPointer<QObject> guard;
    if (!guard) guard = new WheelGuard(QCoreApplication::instance());
    return guard;
}
} // namespace

void TakeWheelOnlyWhenChosen(QWidget* field)
{
    if (!field || field->property(CHOSEN).isValid()) return;
    field->setProperty(CHOSEN, false);
    // The wheel must not move the focus into the field either.
    if (field->focusPolicy() == Qt::WheelFocus) field->setFocusPolicy(Qt::StrongFocus);
    QObject* guard{TheGuard()};
    field->installEventFilter(guard);
    for (QLineEdit* edit : field->findChildren<QLineEdit*>()) edit->installEventFilter(guard);
}

bool TakesWheel(const QWidget* field)
{
    return field && field->property(CHOSEN).toBool();
}
} // namespace GUIUtil
