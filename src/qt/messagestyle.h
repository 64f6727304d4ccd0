#ifndef VORLENT_QT_MESSAGESTYLE_H
#define VORLENT_QT_MESSAGESTYLE_H

/** The style flags a `message` signal carries to the main window's message box: the node's
 *  flag set (icon, buttons, modal), repeated here because the GUI does not include the node. */
namespace MessageStyle {
inline constexpr unsigned int ICON_WARNING = 0x1;
inline constexpr unsigned int ICON_ERROR = 0x2;
inline constexpr unsigned int BUTTON_OK = 0x400;
inline constexpr unsigned int MODAL = 0x10000000;
inline constexpr unsigned int INFORMATION = 0;
inline constexpr unsigned int WARNING = ICON_WARNING | BUTTON_OK | MODAL;
inline constexpr unsigned int ERROR = ICON_ERROR | BUTTON_OK | MODAL;
} // namespace MessageStyle

#endif // VORLENT_QT_MESSAGESTYLE_H
