#include <qt/optionsdialog.h>

#include "forms/ui_optionsdialog.h"

#include <clientversion.h>
#include <common/system.h>
#include <interfaces/node.h>
#include <netbase.h>
#include <qt/clientmodel.h>
#include <qt/guiutil.h>
#include <qt/optionsmodel.h>
#include <qt/vorlentunits.h>
#include <util/strencodings.h>

#include <QApplication>
#include <QDataWidgetMapper>
#include <QDir>
#include <QFontDialog>
#include <QFontInfo>
#include <QIntValidator>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTimer>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace {
const QString PACKAGE_NAME_TEXT{QString::fromUtf8(PACKAGE_NAME)};

//! The index of the last item whose font was taken, shared by every dialog; -1 before the first.
int g_font_index{-1};

void FontSelected(QComboBox* cb, QLabel* preview, int index)
{
    const QVariant item_data{cb->itemData(index)};
    QFont font;
    if (item_data.canConvert<OptionsModel::FontChoice>()) {
        font = OptionsModel::getFontForChoice(item_data.value<OptionsModel::FontChoice>());
    } else {
        bool ok;
        font = QFontDialog::getFont(&ok, GUIUtil::fixedPitchFont(false), cb->parentWidget());
        if (!ok) {
            cb->setCurrentIndex(g_font_index);
            return;
        }
        index = setFontChoice(cb, OptionsModel::FontChoice{font});
    }
    if (preview) preview->setFont(font);
    g_font_index = index;
}
} // namespace

int setFontChoice(QComboBox* cb, const OptionsModel::FontChoice& fc)
{
    int i;
    for (i = cb->count(); --i >= 0;) {
        const QVariant item_data{cb->itemData(i)};
        if (!item_data.canConvert<OptionsModel::FontChoice>()) continue;
        if (item_data.value<OptionsModel::FontChoice>() == fc) break;
    }
    if (i == -1) {
        // A font none of the items holds goes on top, named by its family.
        const QSignalBlocker block{cb};
        cb->insertItem(0, QFontInfo(OptionsModel::getFontForChoice(fc)).family(), QVariant::fromValue(fc));
        i = 0;
    }
    cb->setCurrentIndex(i);
    return i;
}

void setupFontOptions(QComboBox* cb, QLabel* preview)
{
    const QFont embedded{GUIUtil::fixedPitchFont(true)};
    const QFont system{GUIUtil::fixedPitchFont(false)};
    cb->addItem(QObject::tr("Embedded \"%1\"").arg(QFontInfo(embedded).family()),
                QVariant::fromValue(OptionsModel::FontChoice{OptionsModel::FontChoiceAbstract::EmbeddedFont}));
    cb->addItem(QObject::tr("Default system font \"%1\"").arg(QFontInfo(system).family()),
                QVariant::fromValue(OptionsModel::FontChoice{OptionsModel::FontChoiceAbstract::BestSystemFont}));
    cb->addItem(QObject::tr("Custom…"));
    QObject::connect(cb, qOverload<int>(&QComboBox::currentIndexChanged), [cb, preview](int index) {
        FontSelected(cb, preview, index);
    });
    FontSelected(cb, preview, cb->currentIndex());
}

ProxyAddressValidator::ProxyAddressValidator(QObject* parent) : QValidator(parent) {}

QValidator::State ProxyAddressValidator::validate(QString& input, int& pos) const
{
    uint16_t port{0};
    std::string hostname;
    // The field takes a bare address: a text with a port (or a socket path, whose colon reads
    // as one) is refused.
    if (!SplitHostPort(input.toStdString(), port, hostname) || port != 0) return QValidator::Invalid;
    const CService serv{LookupNumeric(input.toStdString(), DEFAULT_GUI_PROXY_PORT)};
    return serv.IsValid() ? QValidator::Acceptable : QValidator::Invalid;
}

OptionsDialog::OptionsDialog(QWidget* parent, bool enableWallet)
    : QDialog(parent, Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint),
      m_ui(new Ui::OptionsDialog)
{
    m_ui->setupUi(this);
    m_ui->verticalLayout->setStretchFactor(m_ui->tabWidget, 1);

    m_ui->databaseCache->setMinimum(4);
    m_ui->databaseCache->setMaximum(16384);
    m_ui->threadsScriptVerif->setMinimum(-GetNumCores());
    m_ui->threadsScriptVerif->setMaximum(15);
    m_ui->pruneWarning->setVisible(false);
    m_ui->pruneWarning->setStyleSheet("QLabel { color: red; }");
    m_ui->pruneSize->setEnabled(false);
    connect(m_ui->prune, &QAbstractButton::toggled, m_ui->pruneSize, &QWidget::setEnabled);

    m_ui->proxyIp->setEnabled(false);
    m_ui->proxyPort->setEnabled(false);
    m_ui->proxyPort->setValidator(new QIntValidator(1, 65535, this));
    m_ui->proxyIpTor->setEnabled(false);
    m_ui->proxyPortTor->setEnabled(false);
    m_ui->proxyPortTor->setValidator(new QIntValidator(1, 65535, this));
    connect(m_ui->connectSocks, &QAbstractButton::toggled, m_ui->proxyIp, &QWidget::setEnabled);
    connect(m_ui->connectSocks, &QAbstractButton::toggled, m_ui->proxyPort, &QWidget::setEnabled);
    connect(m_ui->connectSocks, &QAbstractButton::toggled, this, &OptionsDialog::updateProxyValidationState);
    connect(m_ui->connectSocksTor, &QAbstractButton::toggled, m_ui->proxyIpTor, &QWidget::setEnabled);
    connect(m_ui->connectSocksTor, &QAbstractButton::toggled, m_ui->proxyPortTor, &QWidget::setEnabled);
    connect(m_ui->connectSocksTor, &QAbstractButton::toggled, this, &OptionsDialog::updateProxyValidationState);

    // The tray and minimise boxes and start-on-login are not offered here; the hidden
    // start-on-login box stays bound, so OK writes back the value it was loaded with.
    m_ui->tabWidget->removeTab(m_ui->tabWidget->indexOf(m_ui->tabWindow));
    m_ui->vorlentAtStartup->setVisible(false);
    m_ui->verticalLayout_Main->removeWidget(m_ui->vorlentAtStartup);
    m_ui->verticalLayout_Main->removeItem(m_ui->horizontalSpacer_0_Main);
    delete m_ui->horizontalSpacer_0_Main;
    m_ui->horizontalSpacer_0_Main = nullptr;

    if (!enableWallet) {
        m_ui->tabWidget->removeTab(m_ui->tabWidget->indexOf(m_ui->tabWallet));
        m_ui->thirdPartyTxUrlsLabel->setVisible(false);
        m_ui->thirdPartyTxUrls->setVisible(false);
    }

    m_ui->externalSignerPath->setToolTip(m_ui->externalSignerPath->toolTip().arg(PACKAGE_NAME_TEXT));
    m_ui->vorlentAtStartup->setToolTip(m_ui->vorlentAtStartup->toolTip().arg(PACKAGE_NAME_TEXT));
    m_ui->vorlentAtStartup->setText(m_ui->vorlentAtStartup->text().arg(PACKAGE_NAME_TEXT));
    m_ui->openVorlentConfButton->setToolTip(m_ui->openVorlentConfButton->toolTip().arg(PACKAGE_NAME_TEXT));
    m_ui->lang->setToolTip(m_ui->lang->toolTip().arg(PACKAGE_NAME_TEXT));

    // Languages: every catalogue of the resources, by locale name.
    m_ui->lang->addItem(QString("(") + tr("default") + QString(")"), QVariant(""));
    for (const QString& langStr : QDir(":translations").entryList()) {
        const QLocale locale(langStr);
        if (langStr.contains("_")) {
            m_ui->lang->addItem(locale.nativeLanguageName() + QString(" - ") + locale.nativeCountryName() +
                                    QString(" (") + langStr + QString(")"),
                                QVariant(langStr));
        } else {
            m_ui->lang->addItem(locale.nativeLanguageName() + QString(" (") + langStr + QString(")"), QVariant(langStr));
        }
    }
    m_ui->unit->setModel(new VorlentUnits(this));

    m_mapper = new QDataWidgetMapper(this);
    m_mapper->setSubmitPolicy(QDataWidgetMapper::ManualSubmit);
    m_mapper->setOrientation(Qt::Vertical);
    auto* delegate{new GUIUtil::ItemDelegate(m_mapper)};
    connect(delegate, &GUIUtil::ItemDelegate::keyEscapePressed, this, &OptionsDialog::reject);
    m_mapper->setItemDelegate(delegate);

    // Owned by the parent window; a dialog without one owns them itself.
    QObject* validator_owner{parent ? static_cast<QObject*>(parent) : this};
    m_ui->proxyIp->setCheckValidator(new ProxyAddressValidator(validator_owner));
    m_ui->proxyIpTor->setCheckValidator(new ProxyAddressValidator(validator_owner));
    connect(m_ui->proxyIp, &QValidatedLineEdit::validationDidChange, this, &OptionsDialog::updateProxyValidationState);
    connect(m_ui->proxyIpTor, &QValidatedLineEdit::validationDidChange, this, &OptionsDialog::updateProxyValidationState);
    connect(m_ui->proxyPort, &QLineEdit::textChanged, this, &OptionsDialog::updateProxyValidationState);
    connect(m_ui->proxyPortTor, &QLineEdit::textChanged, this, &OptionsDialog::updateProxyValidationState);

    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        m_ui->showTrayIcon->setChecked(false);
        m_ui->showTrayIcon->setEnabled(false);
        m_ui->minimizeToTray->setChecked(false);
        m_ui->minimizeToTray->setEnabled(false);
    }

    setupFontOptions(m_ui->moneyFont, m_ui->moneyFont_preview);

    GUIUtil::handleCloseWindowShortcut(this);
}

OptionsDialog::~OptionsDialog()
{
    delete m_ui;
}

void OptionsDialog::setClientModel(ClientModel* client_model)
{
    m_client_model = client_model;
}

void OptionsDialog::setModel(OptionsModel* _model)
{
    m_model = _model;
    if (_model) {
        if (_model->isRestartRequired()) showRestartWarning(true);

        m_ui->pruneSize->setRange(1, std::numeric_limits<int>::max());

        const QString overridden{_model->getOverriddenByCommandLine()};
        m_ui->overriddenByCommandLineLabel->setText(overridden.isEmpty() ? tr("none") : overridden);

        m_mapper->setModel(_model);
        setMapper();
        m_mapper->toFirst();

        const QVariant font_data{_model->data(_model->index(OptionsModel::FontForMoney, 0), Qt::EditRole)};
        const OptionsModel::FontChoice fc{font_data.canConvert<OptionsModel::FontChoice>()
                                              ? font_data.value<OptionsModel::FontChoice>()
                                              : OptionsModel::FontChoice{OptionsModel::FontChoiceAbstract::EmbeddedFont}};
        setFontChoice(m_ui->moneyFont, fc);

        updateDefaultProxyNets();
    }

    // Wired after the loading: they answer the user's edits only.
    connect(m_ui->prune, &QCheckBox::clicked, this, &OptionsDialog::showRestartWarning);
    connect(m_ui->prune, &QCheckBox::clicked, this, &OptionsDialog::togglePruneWarning);
    connect(m_ui->pruneSize, qOverload<int>(&QSpinBox::valueChanged), [this](int value) { showRestartWarning(value != 0); });
    connect(m_ui->databaseCache, qOverload<int>(&QSpinBox::valueChanged), [this](int value) { showRestartWarning(value != 0); });
    connect(m_ui->externalSignerPath, &QLineEdit::textChanged, [this] { showRestartWarning(); });
    connect(m_ui->threadsScriptVerif, qOverload<int>(&QSpinBox::valueChanged), [this](int value) { showRestartWarning(value != 0); });
    connect(m_ui->spendZeroConfChange, &QCheckBox::clicked, this, &OptionsDialog::showRestartWarning);
    connect(m_ui->allowIncoming, &QCheckBox::clicked, this, &OptionsDialog::showRestartWarning);
    connect(m_ui->enableServer, &QCheckBox::clicked, this, &OptionsDialog::showRestartWarning);
    connect(m_ui->connectSocks, &QCheckBox::clicked, this, &OptionsDialog::showRestartWarning);
    connect(m_ui->connectSocksTor, &QCheckBox::clicked, this, &OptionsDialog::showRestartWarning);
    connect(m_ui->lang, &QValueComboBox::valueChanged, [this] { showRestartWarning(); });
    connect(m_ui->thirdPartyTxUrls, &QLineEdit::textChanged, [this] { showRestartWarning(); });
}

void OptionsDialog::setCurrentTab(OptionsDialog::Tab tab)
{
    QWidget* tab_widget{nullptr};
    if (tab == OptionsDialog::Tab::MainTab) tab_widget = m_ui->tabMain;
    if (tab == OptionsDialog::Tab::NetworkTab) tab_widget = m_ui->tabNetwork;
    if (tab_widget && m_ui->tabWidget->currentWidget() != tab_widget) m_ui->tabWidget->setCurrentWidget(tab_widget);
}

void OptionsDialog::setMapper()
{
    m_mapper->addMapping(m_ui->vorlentAtStartup, OptionsModel::StartOnSystemStartup);
    m_mapper->addMapping(m_ui->threadsScriptVerif, OptionsModel::ThreadsScriptVerif);
    m_mapper->addMapping(m_ui->databaseCache, OptionsModel::DatabaseCache);
    m_mapper->addMapping(m_ui->prune, OptionsModel::Prune);
    m_mapper->addMapping(m_ui->pruneSize, OptionsModel::PruneSize);

    m_mapper->addMapping(m_ui->spendZeroConfChange, OptionsModel::SpendZeroConfChange);
    m_mapper->addMapping(m_ui->coinControlFeatures, OptionsModel::CoinControlFeatures);
    m_mapper->addMapping(m_ui->subFeeFromAmount, OptionsModel::SubFeeFromAmount);
    m_mapper->addMapping(m_ui->externalSignerPath, OptionsModel::ExternalSignerPath);
    m_mapper->addMapping(m_ui->m_enable_psvt_controls, OptionsModel::EnablePSVTControls);

    m_mapper->addMapping(m_ui->mapPortUpnp, OptionsModel::UseUPnP);
    m_mapper->addMapping(m_ui->mapPortNatpmp, OptionsModel::UseNatpmp);
    m_mapper->addMapping(m_ui->allowIncoming, OptionsModel::Listen);
    m_mapper->addMapping(m_ui->enableServer, OptionsModel::Server);

    m_mapper->addMapping(m_ui->connectSocks, OptionsModel::UseProxy);
    m_mapper->addMapping(m_ui->proxyIp, OptionsModel::ProxyHost);
    m_mapper->addMapping(m_ui->proxyPort, OptionsModel::ProxyPort);

    m_mapper->addMapping(m_ui->connectSocksTor, OptionsModel::UseSeparateProxyTor);
    m_mapper->addMapping(m_ui->proxyIpTor, OptionsModel::SeparateProxyTorHost);
    m_mapper->addMapping(m_ui->proxyPortTor, OptionsModel::SeparateProxyTorPort);

    m_mapper->addMapping(m_ui->lang, OptionsModel::Language);
    m_mapper->addMapping(m_ui->unit, OptionsModel::DisplayUnit);
    m_mapper->addMapping(m_ui->thirdPartyTxUrls, OptionsModel::ThirdPartyTxUrls);
}

void OptionsDialog::setOkButtonState(bool fState)
{
    m_ui->okButton->setEnabled(fState);
}

void OptionsDialog::on_resetButton_clicked()
{
    if (!m_model) return;
    const QString text{tr("Client restart required to activate changes.") + "<br><br>" +
                       tr("Current settings will be backed up at \"%1\".").arg(m_client_model ? m_client_model->dataDir() : QString()) +
                       "<br><br>" + tr("Client will be shut down. Do you want to proceed?")};
    const QMessageBox::StandardButton btnRetVal{QMessageBox::question(
        this, tr("Confirm options reset"), text, QMessageBox::Yes | QMessageBox::Cancel, QMessageBox::Cancel)};
    if (btnRetVal == QMessageBox::Cancel) return;

    // Without the backup nothing was reset: the client goes on with the settings it has.
    if (!m_model->Reset()) {
        QMessageBox::critical(this, tr("Error"), tr("Could not back up the GUI settings; nothing was reset."));
        return;
    }
    close();
    Q_EMIT quitOnReset();
}

void OptionsDialog::on_openVorlentConfButton_clicked()
{
    QMessageBox config_msgbox(this);
    config_msgbox.setIcon(QMessageBox::Information);
    config_msgbox.setWindowTitle(tr("Configuration options"));
    config_msgbox.setText(tr("The configuration file is used to specify advanced user options which override GUI settings. "
                             "Additionally, any command-line options will override this configuration file."));
    QPushButton* open_button{config_msgbox.addButton(tr("Continue"), QMessageBox::ActionRole)};
    config_msgbox.addButton(tr("Cancel"), QMessageBox::RejectRole);
    open_button->setDefault(true);
    config_msgbox.exec();
    if (config_msgbox.clickedButton() != open_button) return;

    if (!GUIUtil::openVorlentConf()) {
        QMessageBox::critical(this, tr("Error"), tr("The configuration file could not be opened."));
    }
}

void OptionsDialog::on_okButton_clicked()
{
    m_model->setData(m_model->index(OptionsModel::FontForMoney, 0), m_ui->moneyFont->itemData(m_ui->moneyFont->currentIndex()));
    m_mapper->submit();
    accept();
    updateDefaultProxyNets();
}

void OptionsDialog::on_cancelButton_clicked()
{
    reject();
}

void OptionsDialog::on_showTrayIcon_stateChanged(int state)
{
    if (state == Qt::Checked) {
        m_ui->minimizeToTray->setEnabled(true);
    } else {
        m_ui->minimizeToTray->setChecked(false);
        m_ui->minimizeToTray->setEnabled(false);
    }
}

void OptionsDialog::togglePruneWarning(bool enabled)
{
    // Whether it is hidden, not whether it is on screen: the same while the dialog is not shown.
    m_ui->pruneWarning->setVisible(m_ui->pruneWarning->isHidden());
}

void OptionsDialog::showRestartWarning(bool fPersistent)
{
    m_ui->statusLabel->setStyleSheet("QLabel { color: red; }");
    if (fPersistent) {
        m_ui->statusLabel->setText(tr("Client restart required to activate changes."));
    } else {
        m_ui->statusLabel->setText(tr("This change would require a client restart."));
        // Each call starts its own timer; the label clears 10 seconds after the first.
        auto* timer{new QTimer(this)};
        timer->setSingleShot(true);
        connect(timer, &QTimer::timeout, this, &OptionsDialog::clearStatusLabel);
        connect(timer, &QTimer::timeout, timer, &QObject::deleteLater);
        timer->start(10000);
    }
}

void OptionsDialog::clearStatusLabel()
{
    m_ui->statusLabel->clear();
    if (m_model && m_model->isRestartRequired()) showRestartWarning(true);
}

void OptionsDialog::updateProxyValidationState()
{
    QValidatedLineEdit* otherProxyWidget{m_ui->proxyIpTor};
    if (m_ui->proxyIp->isValid() && (!m_ui->proxyPort->isEnabled() || m_ui->proxyPort->text().toInt() > 0) &&
        (!m_ui->proxyPortTor->isEnabled() || m_ui->proxyPortTor->text().toInt() > 0)) {
        setOkButtonState(otherProxyWidget->isValid());
        clearStatusLabel();
    } else {
        setOkButtonState(false);
        m_ui->statusLabel->setStyleSheet("QLabel { color: red; }");
        m_ui->statusLabel->setText(tr("The supplied proxy address is invalid."));
    }
}

void OptionsDialog::updateDefaultProxyNets()
{
    std::string proxy_text{m_ui->proxyIp->text().toStdString()};
    if (!IsUnixSocketPath(proxy_text)) {
        const std::optional<CNetAddr> addr{LookupHost(proxy_text, /*fAllowLookup=*/false)};
        uint16_t port{0};
        if (!ParseUInt16(m_ui->proxyPort->text().toStdString(), &port)) port = 0;
        proxy_text = CService{addr.value_or(CNetAddr{}), port}.ToStringAddrPort();
    }
    const auto reaches = [&](Network net) {
        Proxy proxy;
        if (!m_model || !m_model->node().getProxy(net, proxy)) return false;
        return (proxy.m_is_unix_socket ? proxy.m_unix_socket_path : proxy.proxy.ToStringAddrPort()) == proxy_text;
    };
    m_ui->proxyReachIPv4->setChecked(reaches(NET_IPV4));
    m_ui->proxyReachIPv6->setChecked(reaches(NET_IPV6));
    m_ui->proxyReachTor->setChecked(reaches(NET_ONION));
}
