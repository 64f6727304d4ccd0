#ifndef VORLENT_QT_WHEELGUARD_H
#define VORLENT_QT_WHEELGUARD_H

class QWidget;

namespace GUIUtil {
/** Lets a value field (spin box, combo box) take the mouse wheel only once the person has
 *  chosen it: by a click on it, or by moving the keyboard focus to it with Tab or Shift+Tab.
 *  Typing into it, or its losing the focus, ends that choice. Otherwise the wheel passes to
 *  what holds the field, so that turning it over a page scrolls the page and changes no value.
 *  Keys step the field as before. */
void TakeWheelOnlyWhenChosen(QWidget* field);
//! Whether the field takes the wheel now.
bool TakesWheel(const QWidget* field);
} // namespace GUIUtil

#endif // VORLENT_QT_WHEELGUARD_H
