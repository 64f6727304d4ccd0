#ifndef VORLENT_QT_UTILITYDIALOG_H
#define VORLENT_QT_UTILITYDIALOG_H

#include <QDialog>
#include <QWidget>

#include <string>

QT_BEGIN_NAMESPACE
class QDialogButtonBox;
class QFrame;
class QLabel;
class QMainWindow;
class QScrollArea;
class QTextEdit;
QT_END_NAMESPACE

namespace Ui {
struct HelpMessageDialog {
    QLabel* aboutLogo;
    QFrame* frame;
    QTextEdit* helpMessage;
    QScrollArea* scrollArea;
    QWidget* scrollAreaWidgetContents;
    QLabel* aboutMessage;
    QDialogButtonBox* okButton;

    void setupUi(QDialog* dialog);
};
} // namespace Ui

/** The About text or the command-line options, shown or printed to standard output. */
class HelpMessageDialog : public QDialog
{
    Q_OBJECT

public:
    //! The About box, or the command-line options with options_help as their list.
    HelpMessageDialog(QWidget* parent, bool about, const std::string& options_help = {});
    ~HelpMessageDialog() override;

    void printToConsole();
    void showOrPrint();

    Ui::HelpMessageDialog* form() const { return ui; }
    const QString& printText() const { return text; }

private:
    Ui::HelpMessageDialog* ui;
    QString text;

private Q_SLOTS:
    void on_okButton_accepted();
};

/** "Do not shut down the computer": shown while the node stops; the user cannot close it. */
class ShutdownWindow : public QWidget
{
    Q_OBJECT

public:
    explicit ShutdownWindow(QWidget* parent = nullptr, Qt::WindowFlags f = Qt::Widget);
    //! A new window centred on the main window, shown; the caller owns it.
    static QWidget* showShutdownWindow(QMainWindow* window);

protected:
    void closeEvent(QCloseEvent* event) override;
};

#endif // VORLENT_QT_UTILITYDIALOG_H
