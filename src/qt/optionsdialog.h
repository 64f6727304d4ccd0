#ifndef VORLENT_QT_OPTIONSDIALOG_H
#define VORLENT_QT_OPTIONSDIALOG_H

#include <qt/optionsmodel.h>

#include <QDialog>
#include <QValidator>

#include <cstdint>

class ClientModel;
class OptionsModel;
class QValidatedLineEdit;

QT_BEGIN_NAMESPACE
class QComboBox;
class QDataWidgetMapper;
class QLabel;
QT_END_NAMESPACE

namespace Ui {
class OptionsDialog;
}

/** Accepts a bare IP address, without a port, that a proxy endpoint could use. */
class ProxyAddressValidator : public QValidator
{
    Q_OBJECT

public:
    explicit ProxyAddressValidator(QObject* parent);

    State validate(QString& input, int& pos) const override;
};

/** The options of the options model, edited in widgets and written back on OK. */
class OptionsDialog : public QDialog
{
    Q_OBJECT

public:
    explicit OptionsDialog(QWidget* parent, bool fWalletEnabled);
    ~OptionsDialog();

    enum Tab {
        MainTab,
        NetworkTab,
    };

    void setClientModel(ClientModel* client_model);
    void setModel(OptionsModel* model);
    void setCurrentTab(OptionsDialog::Tab tab);

private Q_SLOTS:
    void setOkButtonState(bool fState);
    void on_resetButton_clicked();
    void on_openVorlentConfButton_clicked();
    void on_okButton_clicked();
    void on_cancelButton_clicked();

    void on_showTrayIcon_stateChanged(int state);

    void togglePruneWarning(bool enabled);
    void showRestartWarning(bool fPersistent = false);
    void clearStatusLabel();
    void updateProxyValidationState();
    void updateDefaultProxyNets();

Q_SIGNALS:
    void proxyIpChecks(QValidatedLineEdit* pUiProxyIp, uint16_t nProxyPort);
    void quitOnReset();

private:
    //! Binds the controls to their options, in the order OK writes them back.
    void setMapper();

    Ui::OptionsDialog* m_ui;
    ClientModel* m_client_model{nullptr};
    OptionsModel* m_model{nullptr};
    QDataWidgetMapper* m_mapper{nullptr};
};

void setupFontOptions(QComboBox* cb, QLabel* preview);
int setFontChoice(QComboBox* cb, const OptionsModel::FontChoice& fc);

#endif // VORLENT_QT_OPTIONSDIALOG_H
