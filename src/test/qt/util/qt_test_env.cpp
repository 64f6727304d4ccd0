/*
 * Operates modal widgets from inside the event loop they run, and reads CSV files back through
 * Python. Code that opens a modal dialog usually blocks until it closes, so the action is armed
 * beforehand; the button and file dialog helpers both build on that one timer.
 */
#include <test/qt/util/qt_test_env.h>

#include <QAbstractButton>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <cassert>
#include <cstdio>
#include <memory>

namespace qt_test {

void OnNextModal(std::function<void(QWidget*)> action)
{
    // Polls from the event loop the modal widget runs: a shared timer, stopped once it acted.
    // The application of the process, also where it is not the tests' own.
    auto* timer = new QTimer(QCoreApplication::instance());
    timer->setInterval(0);
    // The timer is also the context object, so the connection ends with it.
    QObject::connect(timer, &QTimer::timeout, timer, [timer, action]() {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal) return;
        // Stopped before the action, which may run an event loop of its own where the timer would
        // fire again.
        timer->stop();
        timer->deleteLater();
        action(modal);
    });
    timer->start();
}

void PressOnNextModal(const QString& button_text)
{
    OnNextModal([button_text](QWidget* modal) {
        for (QAbstractButton* button : modal->findChildren<QAbstractButton*>()) {
            if (button->text().remove('&') == button_text) {
                button->click();
                // The click may close the dialog, so the loop touches no further button.
                return;
            }
        }
        assert(!"no such button on the modal widget");
    });
}

void FillNextFileDialog(const QString& filter, const QString& file_name, std::function<void()> after_accept)
{
    OnNextModal([filter, file_name, after_accept](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        assert(dialog);
        if (file_name.isEmpty()) {
            dialog->reject();
            return;
        }
        dialog->selectNameFilter(filter);
        dialog->selectFile(file_name);
        QMetaObject::invokeMethod(dialog, "accept"); // a protected slot
        // The dialog's event loop has not returned yet, so its opener is still waiting here.
        if (after_accept) after_accept();
    });
}

std::string ReadCsv(const fs::path& file)
{
    // A row a,"b,c" comes back as [["a", "b,c"]], followed by print's newline.
    const std::string cmd = std::string(VK_PYTHON3) +
                            " -c 'import csv,json,sys; print(json.dumps(list(csv.reader(open(sys.argv[1], encoding=\"utf-8\", newline=\"\")))))' '" +
                            file.string() + "'";
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

} // namespace qt_test
