#ifndef VORLENT_QT_OPENURIDIALOG_H
#define VORLENT_QT_OPENURIDIALOG_H

#include <QDialog>

class PlatformStyle;
class QValidatedLineEdit;

QT_BEGIN_NAMESPACE
class QDialogButtonBox;
class QLabel;
class QToolButton;
QT_END_NAMESPACE

namespace Ui {
struct OpenURIDialog {
    QLabel* label;
    QValidatedLineEdit* uriEdit;
    QToolButton* pasteButton;
    QDialogButtonBox* buttonBox;

    void setupUi(QDialog* dialog);
    void retranslateUi(QDialog* dialog);
};
} // namespace Ui

/** Takes a typed or pasted "vorlent-kiv:" URI; only a text that parses as one is accepted. */
class OpenURIDialog : public QDialog
{
    Q_OBJECT

public:
    explicit OpenURIDialog(const PlatformStyle* platformStyle, QWidget* parent);
    ~OpenURIDialog() override;

    QString getURI();

    Ui::OpenURIDialog* form() const { return ui; }

protected Q_SLOTS:
    void accept() override;
    void changeEvent(QEvent* e) override;

private:
    Ui::OpenURIDialog* ui;
    const PlatformStyle* m_platform_style;
};

#endif // VORLENT_QT_OPENURIDIALOG_H
