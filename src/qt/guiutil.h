#ifndef VORLENT_QT_GUIUTIL_H
#define VORLENT_QT_GUIUTIL_H

#include <consensus/amount.h>
#include <netaddress.h>
#include <node/connection_types.h>
#include <util/check.h>
#include <util/fs.h>

#include <QApplication>
#include <QEvent>
#include <QItemDelegate>
#include <QLabel>
#include <QList>
#include <QMessageBox>
#include <QMetaObject>
#include <QModelIndex>
#include <QObject>
#include <QProgressBar>
#include <QScrollArea>
#include <QString>
#include <QStringList>

#include <cassert>
#include <chrono>
#include <functional>
#include <exception>
#include <string>
#include <type_traits>
#include <utility>

class PlatformStyle;
class QValidatedLineEdit;
class SendCoinsRecipient;

namespace interfaces {
class Node;
}

QT_BEGIN_NAMESPACE
class QAbstractButton;
class QAbstractItemView;
class QAction;
class QHeaderView;
class QStyleOptionHeader;
class QMargins;
class QRect;
class QSize;
class QDateTime;
class QDialog;
class QFont;
class QFontMetrics;
class QKeySequence;
class QMenu;
class QPoint;
class QProgressDialog;
class QHideEvent;
class QResizeEvent;
class QShowEvent;
class QTableView;
class QUrl;
class QWidget;
QT_END_NAMESPACE

/** The GUI's free helpers: texts, the payment URI codec, and the desktop and file helpers. */
namespace GUIUtil {
// Dates and times.
QString dateTimeStr(const QDateTime& date);
QString dateTimeStr(qint64 nTime);
QDateTime StartOfDay(const QDate& date);

// Fonts.
void LoadFont(const QString& file_name);
QFont fixedPitchFont(bool use_embedded_font = false);
qreal calculateIdealFontSize(int width, const QString& text, QFont font, qreal minPointSize = 4, qreal startPointSize = 14);

// Address fields.
void setupAddressWidget(QValidatedLineEdit* widget, QWidget* parent);
bool isDust(interfaces::Node& node, const QString& address, const CAmount& amount);

// Payment URIs of the scheme "vorlent-kiv:".
bool parseVorlentURI(const QUrl& uri, SendCoinsRecipient* out);
bool parseVorlentURI(QString uri, SendCoinsRecipient* out);
QString formatVorlentURI(const SendCoinsRecipient& info);

// HTML.
QString HtmlEscape(const QString& str, bool fMultiLine = false);
//! The parts of text between separators, empty ones dropped.
QStringList SplitSkippingEmpty(const QString& text, const char* separator);
QString HtmlEscape(const std::string& str, bool fMultiLine = false);
QString MakeHtmlLink(const QString& source, const QString& link);

// Views and the clipboard.
void copyEntryData(const QAbstractItemView* view, int column, int role = Qt::EditRole);
QList<QModelIndex> getEntryData(const QAbstractItemView* view, int column);
bool hasEntryData(const QAbstractItemView* view, int column, int role);
void setClipboard(const QString& str);

// Shortcuts and windows.
void AddButtonShortcut(QAbstractButton* button, const QKeySequence& shortcut);
void handleCloseWindowShortcut(QWidget* w);
void bringToFront(QWidget* w);
bool isObscured(QWidget* w);
void PolishProgressDialog(QProgressDialog* dialog);
/** Puts second right after first in the keyboard's Tab chain (first null: only puts second's
 *  own widgets together) and returns second. The widgets that hand their focus on to second
 *  (a row to its first field, an amount field to its number) go right before it, and its
 *  children that hand theirs back right after it, so that Tab and Shift+Tab agree: Qt's own
 *  linking of such a widget moves a stretch of the chain with it that need not be its own. */
QWidget* ChainTab(QWidget* first, QWidget* second);
/** Lets Tab stop at every one of exclusive buttons, as at any other control: once one of them
 *  has the focus, Qt leaves the others to the arrow keys alone. */
void TabToEveryButton(const QList<QAbstractButton*>& buttons);
/** Makes every window and dialog of the application open within its screen's available area
 *  (FitWindowToScreen, as each is shown), and every message box, however long its texts, fit
 *  the screen and stay narrower than the main window: a text that would not is shown instead
 *  in a view that breaks a long word anywhere and scrolls past a few lines. Installed once per
 *  application. */
void FitWindowsToScreen(QApplication& app);
/** Names the part [from, to) of a box's rich text that holds the values a person decides on
 *  (amounts, addresses, a fee, a total). Where the box's text does not fit the screen, the
 *  values stay together in sight in a view of their own ("qt_msgbox_label_values") beneath
 *  the rest of the text, which scrolls first; where even the values have no room, their view
 *  scrolls and the box's child "qt_msgbox_label_values_note", if it has one, is shown beneath. */
void KeepMessageBoxValuesInSight(QMessageBox& box, int from, int to);
/** The margins of a window's frame around its client area: the window system's once it has
 *  framed the window, else a title bar's height above and a border's on the other sides, as
 *  the style draws them, so that a window not yet shown leaves its frame room on the screen. */
QMargins WindowFrameMargins(const QWidget& window);
/** The client area of a window that wants size on a screen's available area: no larger than
 *  leaves its frame inside the area, and centred there with its frame. */
QRect WindowPlacement(const QSize& size, const QMargins& frame, const QRect& available);
/** Fits a window to a screen's available area: its RoomScrollAreas get the room the rest of
 *  the window leaves them, and the window is made no larger than leaves its frame inside the
 *  area, then moved inside it where it lies partly outside. A window not placed yet is
 *  centred first: a dialog over its parent's window, another window on the area. */
void FitWindowToScreen(QWidget& window, const QRect& available);
void PopupMenu(QMenu* menu, const QPoint& point, QAction* at_action = nullptr);
/** A box's text and informative text shown as typed: a name, label, address, path or cause in
 *  them never reads as markup. */
void ShowTextsAsTyped(QMessageBox& box);
/** A modal box whose texts show as typed (ShowTextsAsTyped); the button it was closed with, as
 *  QMessageBox's own static boxes answer. */
QMessageBox::StandardButton ShowPlainMessage(QMessageBox::Icon icon, QWidget* parent, const QString& title, const QString& text,
                                             QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                             QMessageBox::StandardButton default_button = QMessageBox::NoButton);
/** A tool tip that shows the text as typed: Qt takes a tip that looks like markup for rich
 *  text, so such a one is escaped into rich text that reads as the text; any other stays. */
QString PlainToolTip(const QString& text);
/** A refusal's box: the GUI's words first, the wallet's text of the cause (if any) beneath them,
 *  both as typed. */
void ShowRefusal(QWidget* parent, const QString& title, const QString& text, const QString& cause);
/** A box's title for an action taken in from: the window title of the window the person acts
 *  in, or, on a page that has none of its own, the action's name. */
QString BoxTitle(const QWidget& from, const QString& action);
void ShowModalDialogAsynchronously(QDialog* dialog);
Qt::ConnectionType blockingGUIThreadConnection();

// Labels.
bool HasPixmap(const QLabel* label);
QImage GetImage(const QLabel* label);

// Files and paths.
QString PathToQString(const fs::path& path);
fs::path QStringToPath(const QString& path);
QString getDefaultDataDirectory();
QString ExtractFirstSuffixFromFilter(const QString& filter);
QString getSaveFileName(QWidget* parent, const QString& caption, const QString& dir, const QString& filter, QString* selectedSuffixOut);
QString getOpenFileName(QWidget* parent, const QString& caption, const QString& dir, const QString& filter, QString* selectedSuffixOut);
//! Opens data_dir's debug.log, if there is one.
void openDebugLogfile(const fs::path& data_dir);
//! Opens the configuration file, created empty (for the owner alone) when missing.
bool openVorlentConf(const fs::path& config_file);
bool GetStartOnSystemStartup();
bool SetStartOnSystemStartup(bool fAutoStart);

// Durations, sizes and network texts.
QString formatDurationStr(std::chrono::seconds dur);
QString FormatPeerAge(std::chrono::seconds time_connected);
QString formatServicesStr(quint64 mask);
QString formatPingTime(std::chrono::microseconds ping_time);
QString formatTimeOffset(int64_t time_offset);
QString formatNiceTimeOffset(qint64 secs);
QString formatBytes(uint64_t bytes);
QString NetworkToQString(Network net);
QString ConnectionTypeToQString(ConnectionType conn_type, bool prepend_direction);
QString WalletDisplayName(const QString& name);
QString WalletDisplayName(const std::string& name);
int TextWidth(const QFontMetrics& fm, const QString& text);

// Table columns that stay readable.
//! The widest date and time dateTimeStr gives in this locale and font: the longest month, two-digit day and hour.
QString WidestDateTimeStr(const QFontMetrics& metrics);
//! How wide a header's section must be for its title, and for the sort arrow only where the header shows it now.
int HeaderTitleWidth(const QHeaderView& header, int logical);
//! The width a header elides a section's title to, the section's rect and sort arrow as given.
int HeaderElisionRoom(const QHeaderView& header, const QStyleOptionHeader& section);
//! How wide a column of the view must be for its header's title and the cells shown now, as the view's delegate measures them.
int ColumnContentWidth(const QAbstractItemView& view, const QHeaderView& header, int column);
//! How wide a column of the view must be to show each of the texts whole in its font, and never less than width.
int ColumnWidthFor(const QAbstractItemView& view, const QStringList& texts, int width = 0);
/** Keeps the stretching last column of a table at least as wide as need() says: whenever the
 *  view leaves it less, the givers narrow for it in their order, none below floor. A wide
 *  column saved by an earlier run or dragged by the user would otherwise push it out of sight. */
void KeepLastColumnReadable(QTableView* view, std::function<int()> need, QList<int> givers, int floor);

// Start-up lines about Qt and the screens.
void LogQtInfo();

/** Long plain tool tips become wrapped rich text. */
class ToolTipToRichTextFilter : public QObject
{
    Q_OBJECT

public:
    explicit ToolTipToRichTextFilter(int size_threshold, QObject* parent = nullptr);

protected:
    bool eventFilter(QObject* obj, QEvent* evt) override;

private:
    int size_threshold;
};

/** Clears a label's text selection when it loses focus (not to a pop-up). */
class LabelOutOfFocusEventFilter : public QObject
{
    Q_OBJECT

public:
    explicit LabelOutOfFocusEventFilter(QObject* parent);
    bool eventFilter(QObject* watched, QEvent* event) override;
};

/** A label whose single-colour pixmap follows the palette. */
class ThemedLabel : public QLabel
{
    Q_OBJECT

public:
    explicit ThemedLabel(const PlatformStyle* platform_style, QWidget* parent = nullptr);
    void setThemedPixmap(const QString& image_filename, int width, int height);

protected:
    void changeEvent(QEvent* e) override;

private:
    const PlatformStyle* m_platform_style;
    QString m_image_filename;
    int m_pixmap_width;
    int m_pixmap_height;
    void updateThemedPixmap();
};

/** A word-wrapping label that asks its layout for the height of its text at the width it was
 *  given. A window's minimum size leaves a label's height for its width out, and so does a
 *  page of a tab widget: a text that wraps onto more lines than a label's usual minimum
 *  allows had its last lines cut where the window was not high enough. While hidden (on a tab
 *  not shown, say) it asks for no more than a label does, its width being an old one. */
class WrappingLabel : public QLabel
{
    Q_OBJECT

public:
    explicit WrappingLabel(QWidget* parent = nullptr);
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
};

class ClickableLabel : public ThemedLabel
{
    Q_OBJECT

public:
    explicit ClickableLabel(const PlatformStyle* platform_style, QWidget* parent = nullptr);

Q_SIGNALS:
    void clicked(const QPoint& point);

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
};

/** A scroll area whose size hints follow its contents: a contents widget that asks for another
 *  size (an entry grown, another font) makes the area's hints be asked again. */
class ContentsHintScrollArea : public QScrollArea
{
public:
    explicit ContentsHintScrollArea(QWidget* parent) : QScrollArea(parent) {}

protected:
    bool eventFilter(QObject* o, QEvent* e) override
    {
        if (o == widget() && e->type() == QEvent::LayoutRequest) updateGeometry();
        return QScrollArea::eventFilter(o, e);
    }
};

/** A scroll area that scrolls up and down only: at least as wide as its contents' least width
 *  (its scroll bar beside), so that a window made as narrow as it lets shows each line whole. */
class UpDownScrollArea : public ContentsHintScrollArea
{
public:
    explicit UpDownScrollArea(QWidget* parent);
    QSize minimumSizeHint() const override;
};

/** A scroll area whose size hint and least size are its widget's, bounded by a room (set by
 *  FitWindowToScreen): within the room its window keeps the content whole, beyond it the
 *  content scrolls, so that a window holding it fits a small screen. */
class RoomScrollArea : public ContentsHintScrollArea
{
public:
    explicit RoomScrollArea(QWidget* parent);
    void setRoom(const QSize& room);
    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* e) override;

private:
    QSize m_room{QWIDGETSIZE_MAX, QWIDGETSIZE_MAX};
};

class ClickableProgressBar : public QProgressBar
{
    Q_OBJECT

Q_SIGNALS:
    void clicked(const QPoint& point);

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
};

class ItemDelegate : public QItemDelegate
{
    Q_OBJECT

public:
    ItemDelegate(QObject* parent) : QItemDelegate(parent) {}

Q_SIGNALS:
    void keyEscapePressed();

private:
    bool eventFilter(QObject* object, QEvent* event) override;
};

/** Writes an exception that escaped a slot to the debug log; a null exception is of unknown type. */
void PrintSlotException(const std::exception* exception, const QObject* sender, const QObject* receiver);

/** Connects a signal to a member slot through a wrapper that hands an exception escaping
 *  the slot to the application object's handleNonFatalException or handleRunawayException. */
template <typename Sender, typename Signal, typename Receiver, typename Slot>
auto ExceptionSafeConnect(Sender sender, Signal signal, Receiver receiver, Slot method,
                          Qt::ConnectionType type = Qt::AutoConnection)
{
    return QObject::connect(
        sender, signal, receiver,
        [sender, receiver, method](auto&&... args) {
            bool ok{true};
            try {
                (receiver->*method)(std::forward<decltype(args)>(args)...);
            } catch (const NonFatalCheckError& e) {
                PrintSlotException(&e, sender, receiver);
                ok = QMetaObject::invokeMethod(qApp, "handleNonFatalException", blockingGUIThreadConnection(),
                                               Q_ARG(QString, QString::fromStdString(e.what())));
            } catch (const std::exception& e) {
                PrintSlotException(&e, sender, receiver);
                ok = QMetaObject::invokeMethod(qApp, "handleRunawayException", blockingGUIThreadConnection(),
                                               Q_ARG(QString, QString::fromStdString(e.what())));
            } catch (...) {
                PrintSlotException(nullptr, sender, receiver);
                ok = QMetaObject::invokeMethod(qApp, "handleRunawayException", blockingGUIThreadConnection(),
                                               Q_ARG(QString, "Unknown failure occurred."));
            }
            assert(ok);
        },
        type);
}
} // namespace GUIUtil

#endif // VORLENT_QT_GUIUTIL_H
