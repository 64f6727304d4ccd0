#ifndef VORLENT_TEST_QT_UTIL_QT_TEST_ENV_H
#define VORLENT_TEST_QT_UTIL_QT_TEST_ENV_H

#include <util/fs.h>

#include <QApplication>
#include <QImage>
#include <QPalette>
#include <QPixmap>
#include <QWidget>
#include <QString>
#include <QStringList>

#include <functional>
#include <string>
#include <ostream>

//! Failures show texts as text.
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace qt_test {

//! The digit group separator of amounts, U+2009 THIN SPACE.
inline const QString THIN_SPACE{QChar(0x2009)};

/** The process's application object: it records what the exception-safe connections hand
 *  to its two slots. */
class TestApplication : public QApplication
{
    Q_OBJECT

public:
    TestApplication(int& argc, char** argv) : QApplication(argc, argv) {}

    QStringList non_fatal;
    QStringList runaway;

public Q_SLOTS:
    void handleNonFatalException(const QString& message) { non_fatal.append(message); }
    void handleRunawayException(const QString& message) { runaway.append(message); }
};

TestApplication& App();

//! The fresh home of the process: HOME, XDG_CONFIG_HOME, TMPDIR and XDG_RUNTIME_DIR are in it.
const fs::path& Home();
//! The file the recording xdg-open on PATH appends each call's arguments to, one line a call.
fs::path OpenerLog();

/** Runs action once the event loop shows the next modal widget: from a single-shot timer
 *  the helper waits for QApplication::activeModalWidget() and hands it to action. Call it
 *  before the code that opens the modal widget. */
void OnNextModal(std::function<void(QWidget*)> action);
//! Presses the button of that text (without "&") on the next modal message box.
void PressOnNextModal(const QString& button_text);
//! Fills the next modal file dialog with the filter and file name and accepts it; an empty
//! file name rejects it. after_accept runs once the dialog has accepted the name, before the
//! code that opened it goes on.
void FillNextFileDialog(const QString& filter, const QString& file_name, std::function<void()> after_accept = {});
/** Whether a grab of top shows something in the area of part (a widget inside it) other than
 *  top's window colour: an icon or text is drawn there, not a blank. */
inline bool DrawnOver(QWidget& top, const QWidget& part)
{
    const QImage shot = top.grab().toImage();
    const QRect area = QRect(part.mapTo(&top, QPoint(0, 0)), part.size()).intersected(shot.rect());
    const QRgb background = top.palette().color(QPalette::Window).rgb();
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            if (shot.pixel(x, y) != background) return true;
        }
    }
    return false;
}

//! The rows read back by Python's csv module from UTF-8, one list of fields per row, as JSON.
std::string ReadCsv(const fs::path& file);

} // namespace qt_test

#endif // VORLENT_TEST_QT_UTIL_QT_TEST_ENV_H
