#include <test/qt/util/qt_test_env.h>

#include <QAbstractButton>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <cassert>
#include <memory>

namespace qt_test {

void OnNextModal(std::function<void(QWidget*)> action)
{
    // Polls from the event loop the modal widget runs: a shared timer, stopped once it acted.
    auto* timer = new QTimer(&App());
    timer->setInterval(0);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, action]() {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal) return;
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
                return;
            }
        }
        assert(!"no such button on the modal widget");
    });
}

void FillNextFileDialog(const QString& filter, const QString& file_name)
{
    OnNextModal([filter, file_name](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        assert(dialog);
        if (file_name.isEmpty()) {
            dialog->reject();
            return;
        }
        dialog->selectNameFilter(filter);
        dialog->selectFile(file_name);
        QMetaObject::invokeMethod(dialog, "accept"); // a protected slot
    });
}

} // namespace qt_test
