/*
 * Builds the options window, fills its widgets from an OptionsModel and writes them back on OK.
 * The Ui class creates the named widgets tab by tab, the constructor adds ranges, validators and
 * connections, and setModel loads the values through a QDataWidgetMapper that submits only by
 * hand, so Cancel writes nothing. The money font bypasses the mapper and goes through the font
 * helpers and their shared index. Proxy edits run updateProxyValidationState, which decides
 * whether OK is enabled; edits that need a restart put a notice in the status label.
 */
#include <qt/optionsdialog.h>

#include <clientversion.h>
#include <common/system.h>
#include <interfaces/node.h>
#include <netbase.h>
#include <qt/clientmodel.h>
#include <qt/guiutil.h>
#include <qt/scrollroom.h>
#include <qt/optionsmodel.h>
#include <qt/qvalidatedlineedit.h>
#include <qt/qvaluecombobox.h>
#include <qt/vorlentunits.h>
#include <qt/wheelguard.h>
#include <util/strencodings.h>

#include <QApplication>
#include <QBoxLayout>
#include <QCheckBox>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDataWidgetMapper>
#include <QDir>
#include <QFont>
#include <QFontDialog>
#include <QDialogButtonBox>
#include <QFontInfo>
#include <QFrame>
#include <QGroupBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QSpacerItem>
#include <QSpinBox>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace {
const QString PACKAGE_NAME_TEXT{QString::fromUtf8(PACKAGE_NAME)};

//! The index of the last item whose font was taken, shared by every dialog; -1 before the first.
int g_font_index{-1};

//! The font box never narrower than its font names: on a small screen the tab scrolls instead.
void KeepFontNamesWhole(QComboBox* cb)
{
    // The policy comes first because sizeHint depends on it: with AdjustToContents it is measured
    // over the items. The minimum is a fixed number afterwards, so this has to run again when an
    // item is added, as setFontChoice does.
    cb->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    cb->setMinimumWidth(cb->sizeHint().width());
}

/** Qt's font dialog, its lists and sample in a scroll area with OK and Cancel kept below, so
 *  that on a small screen with large fonts it fits the screen (FitWindowToScreen gives the
 *  area its room) with its buttons in sight. Returns whether OK chose a font. */
bool ChooseFont(QFont& font, const QFont& initial, QWidget* parent)
{
    QFontDialog dialog(parent);
    dialog.setObjectName("fontDialog");
    // A native dialog has no Qt layout or button box to take apart, so the rearrangement below
    // needs Qt's own widgets.
    dialog.setOption(QFontDialog::DontUseNativeDialog);
    dialog.setCurrentFont(initial);
    auto* buttons = dialog.findChild<QDialogButtonBox*>();
    if (QLayout* grid = dialog.layout(); grid && buttons) {
        // The buttons leave the grid first. Left in it, they would move into the content widget
        // and scroll away with the lists.
        grid->removeWidget(buttons);
        // Set on another widget, the layout moves there with the widgets it holds.
        auto* content = new QWidget(&dialog);
        content->setLayout(grid);
        // This works only after the grid has moved: a widget holds one layout, and Qt refuses a
        // second while the first is installed.
        auto* column = new QVBoxLayout(&dialog);
        // The outer column takes over the grid's margins before they are zeroed, so the dialog
        // keeps its border and the scrolled content gets no second one.
        column->setContentsMargins(grid->contentsMargins());
        grid->setContentsMargins(0, 0, 0, 0);
        column->addWidget(content);
        column->addWidget(buttons);
        GUIUtil::ScrollAllBut(*column, 1, "fontDialogArea");
    }
    if (dialog.exec() != QDialog::Accepted) return false;
    font = dialog.selectedFont();
    return true;
}

// Runs for each change of the current item. An item that holds a FontChoice supplies its font
// directly; the one without, Custom…, opens the font dialog. It can re-enter itself, since
// setCurrentIndex on cb emits the signal that setupFontOptions connects to it.
void FontSelected(QComboBox* cb, QLabel* preview, int index)
{
    const QVariant item_data{cb->itemData(index)};
    QFont font;
    if (item_data.canConvert<OptionsModel::FontChoice>()) {
        font = OptionsModel::getFontForChoice(item_data.value<OptionsModel::FontChoice>());
    } else {
        const bool ok{ChooseFont(font, GUIUtil::fixedPitchFont(false), cb->parentWidget())};
        if (!ok) {
            // After a cancel the box still stands on Custom…, so it goes back to the last item
            // whose font was taken. The nested call this causes finds a FontChoice there, so no
            // second dialog opens.
            cb->setCurrentIndex(g_font_index);
            return;
        }
        // From here on index means the font's own item, not Custom…; for a newly added font it is
        // 0. It has to be a real font item, because a later cancel returns to it.
        index = setFontChoice(cb, OptionsModel::FontChoice{font});
    }
    if (preview) preview->setFont(font);
    g_font_index = index;
}
} // namespace

// Selects the item that holds fc, adding one if there is none, and returns its index. Items are
// compared by value, so choosing a listed font again adds no second entry.
int setFontChoice(QComboBox* cb, const OptionsModel::FontChoice& fc)
{
    int i;
    // Counts down from the last item and leaves i at -1 when nothing matches: with three items it
    // tries 2, 1 and 0, then stops. Custom… holds no FontChoice and is skipped.
    for (i = cb->count(); --i >= 0;) {
        const QVariant item_data{cb->itemData(i)};
        if (!item_data.canConvert<OptionsModel::FontChoice>()) continue;
        if (item_data.value<OptionsModel::FontChoice>() == fc) break;
    }
    if (i == -1) {
        // A font none of the items holds goes on top, named by its family.
        const QSignalBlocker block{cb};
        // Inserting at 0 shifts the current item down, from 2 to 3 if Custom… is current, and the
        // box reports that as an index change. Without the blocker FontSelected would take it for
        // a new choice of Custom… and open the dialog again.
        cb->insertItem(0, QFontInfo(OptionsModel::getFontForChoice(fc)).family(), QVariant::fromValue(fc));
        KeepFontNamesWhole(cb);
        i = 0;
    }
    // The blocker's scope has ended, so this does emit, and FontSelected updates the preview and
    // the remembered index. If i is already current, nothing is emitted.
    cb->setCurrentIndex(i);
    return i;
}

// Fills the box and ties it to the preview, which may be null. Otherwise the preview has to live
// as long as the box can change, because the lambda keeps the bare pointer.
void setupFontOptions(QComboBox* cb, QLabel* preview)
{
    const QFont embedded{GUIUtil::fixedPitchFont(true)};
    const QFont system{GUIUtil::fixedPitchFont(false)};
    cb->addItem(QObject::tr("Embedded \"%1\"").arg(QFontInfo(embedded).family()),
                QVariant::fromValue(OptionsModel::FontChoice{OptionsModel::FontChoiceAbstract::EmbeddedFont}));
    cb->addItem(QObject::tr("Default system font \"%1\"").arg(QFontInfo(system).family()),
                QVariant::fromValue(OptionsModel::FontChoice{OptionsModel::FontChoiceAbstract::BestSystemFont}));
    // The missing item data is what marks this entry: FontSelected opens the dialog for it and
    // setFontChoice passes over it.
    cb->addItem(QObject::tr("Custom…"));
    KeepFontNamesWhole(cb);
    QObject::connect(cb, qOverload<int>(&QComboBox::currentIndexChanged), [cb, preview](int index) {
        FontSelected(cb, preview, index);
    });
    // The first item became current when it was added, before the signal was connected, so the
    // preview and the remembered index are set here by a direct call.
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

namespace {

// Looks the text up in the context OptionsDialog, the one the dialog's own tr() uses, because the
// Ui class is no QObject and has no tr(). A %1 stays in the result for the constructor to fill.
QString OptionText(const char* text)
{
    return QCoreApplication::translate("OptionsDialog", text);
}

// The page starts without a parent; addTab, at the end of each tab's setup method, takes it over.
// Its column is handed back through the reference for the caller to fill.
QWidget* OptionTab(const char* name, const char* layout_name, QVBoxLayout*& column)
{
    auto* tab = new QWidget();
    tab->setObjectName(name);
    column = new QVBoxLayout(tab);
    column->setObjectName(layout_name);
    return tab;
}

//! Its text wraps where the tab is narrower than it, as large fonts on a small screen have it.
QCheckBox* OptionBox(QWidget* parent, QBoxLayout* layout, const char* name, const char* text, const char* tip)
{
    auto* box = new GUIUtil::WrappingCheckBox(parent);
    box->setObjectName(name);
    box->setText(OptionText(text));
    box->setToolTip(OptionText(tip));
    layout->addWidget(box);
    return box;
}

QLabel* OptionLabel(QWidget* parent, const char* name, const char* text, Qt::TextFormat format = Qt::PlainText)
{
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    label->setText(OptionText(text));
    label->setTextFormat(format);
    return label;
}

QHBoxLayout* OptionRow(const char* name)
{
    auto* row = new QHBoxLayout();
    row->setObjectName(name);
    return row;
}

QSpinBox* OptionSpinBox(QWidget* parent, const char* name)
{
    auto* spin = new QSpinBox(parent);
    spin->setObjectName(name);
    return spin;
}

QSpacerItem* RowEnd(int height = 20)
{
    return new QSpacerItem(40, height, QSizePolicy::Expanding, QSizePolicy::Minimum);
}
QSpacerItem* TabEnd()
{
    return new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding);
}

//! A field after its label, which names it, takes its shortcut and may explain it.
template <typename Field>
Field* LabelledField(QWidget* parent, QHBoxLayout* row, const char* label_name, const char* text, const char* name,
                     const char* label_tip = nullptr, Qt::TextFormat format = Qt::PlainText)
{
    QLabel* label = OptionLabel(parent, label_name, text, format);
    if (label_tip) label->setToolTip(OptionText(label_tip));
    row->addWidget(label);
    auto* field = new Field(parent);
    field->setObjectName(name);
    row->addWidget(field);
    // Without a buddy the & in the label's text would not work as a shortcut to the field.
    label->setBuddy(field);
    return field;
}

//! One proxy's address and port, each a fixed width after its label.
void ProxyRow(QWidget* tab, QVBoxLayout* column, const char* row_name, const char* ip_label_name, const char* ip_name,
              QValidatedLineEdit*& ip, const char* port_label_name, const char* port_name, QLineEdit*& port)
{
    // ip and port are references to the dialog's members, so they are set here for the constructor
    // to use. Equal minimum and maximum widths pin the fields at 140 and 55 pixels, while the
    // height stays free to follow the font.
    QHBoxLayout* row = OptionRow(row_name);
    ip = LabelledField<QValidatedLineEdit>(tab, row, ip_label_name, "Proxy &IP:", ip_name);
    ip->setMinimumSize(QSize(140, 0));
    ip->setMaximumSize(QSize(140, QWIDGETSIZE_MAX));
    ip->setToolTip(OptionText("IP address of the proxy (e.g. IPv4: 127.0.0.1 / IPv6: ::1)"));
    port = LabelledField<QLineEdit>(tab, row, port_label_name, "&Port:", port_name);
    port->setMinimumSize(QSize(55, 0));
    port->setMaximumSize(QSize(55, QWIDGETSIZE_MAX));
    port->setToolTip(OptionText("Port of the proxy (e.g. 9050)"));
    row->addItem(RowEnd());
    column->addLayout(row);
}

//! Shows, not edits, whether the default proxy reaches one kind of network.
QCheckBox* ReachBox(QWidget* tab, QHBoxLayout* row, const char* name, const char* label_name, const char* network)
{
    auto* box = new QCheckBox(tab);
    box->setObjectName(name);
    box->setEnabled(false);
    box->setToolTip(OptionText("Shows if the supplied default SOCKS5 proxy is used to reach peers via this network type."));
    row->addWidget(box);
    row->addWidget(OptionLabel(tab, label_name, network));
    return box;
}

QPushButton* DialogButton(QWidget* parent, const char* name, const char* text)
{
    auto* button = new QPushButton(parent);
    button->setObjectName(name);
    // Buttons in a QDialog are auto-default unless told otherwise, and Enter would press the one
    // that has the focus. With this off, Enter goes to the single default button, okButton.
    button->setAutoDefault(false);
    button->setText(OptionText(text));
    return button;
}

} // namespace

namespace Ui {
// Holds plain pointers to the widgets the dialog works with later. The widgets belong to the Qt
// parent tree, so deleting this object frees none of them, and the pointers stay usable for pages
// that are removed from the tab bar.
class OptionsDialog
{
public:
    QVBoxLayout* verticalLayout;
    QTabWidget* tabWidget;
    QScrollArea* tabsArea;
    QWidget* tabMain;
    QVBoxLayout* verticalLayout_Main;
    QCheckBox* vorlentAtStartup;
    // Kept as a member so that the constructor can take it out of the layout and delete it; null
    // from then on.
    QSpacerItem* horizontalSpacer_0_Main;
    QCheckBox* prune;
    QSpinBox* pruneSize;
    QLabel* pruneWarning;
    QSpinBox* databaseCache;
    QSpinBox* threadsScriptVerif;
    QCheckBox* enableServer;
    QWidget* tabWallet;
    QCheckBox* subFeeFromAmount;
    QCheckBox* coinControlFeatures;
    QCheckBox* spendZeroConfChange;
    QCheckBox* m_enable_psvt_controls;
    QLineEdit* externalSignerPath;
    QWidget* tabNetwork;
    QCheckBox* mapPortUpnp;
    QCheckBox* mapPortNatpmp;
    QCheckBox* allowIncoming;
    QCheckBox* connectSocks;
    QValidatedLineEdit* proxyIp;
    QLineEdit* proxyPort;
    QCheckBox* proxyReachIPv4;
    QCheckBox* proxyReachIPv6;
    QCheckBox* proxyReachTor;
    QCheckBox* connectSocksTor;
    QValidatedLineEdit* proxyIpTor;
    QLineEdit* proxyPortTor;
    QWidget* tabWindow;
    QCheckBox* showTrayIcon;
    QCheckBox* minimizeToTray;
    QValueComboBox* lang;
    QValueComboBox* unit;
    QLabel* thirdPartyTxUrlsLabel;
    QLineEdit* thirdPartyTxUrls;
    QComboBox* moneyFont;
    QLabel* moneyFont_preview;
    QLabel* overriddenByCommandLineLabel;
    QPushButton* openVorlentConfButton;
    QLabel* statusLabel;
    QPushButton* okButton;

    void setupUi(QDialog* dialog)
    {
        dialog->setObjectName("OptionsDialog");
        dialog->resize(560, 440);
        dialog->setModal(true);
        dialog->setWindowTitle(OptionText("Options"));
        verticalLayout = new QVBoxLayout(dialog);
        verticalLayout->setObjectName("verticalLayout");
        tabWidget = new QTabWidget(dialog);
        tabWidget->setObjectName("tabWidget");
        // Each of these calls ends in addTab, so their order is the order of the tabs: Main 0,
        // Wallet 1, Network 2, Window 3, Display 4.
        setupMainTab();
        setupWalletTab();
        setupNetworkTab();
        setupWindowTab();
        setupDisplayTab();
        verticalLayout->addWidget(tabWidget, 1);
        setupOverridden(dialog);
        // Appends two items to verticalLayout, the status label and the button row. The 2 passed
        // to ScrollAllBut is that count, so a further item added there has to raise it.
        setupButtons(dialog);
        // On a screen too small for the tabs and the options the command line sets, they
        // scroll; the outcome and the buttons below stay in sight.
        tabsArea = GUIUtil::ScrollAllBut(*verticalLayout, 2, "tabsArea");

        tabWidget->setCurrentIndex(0);
        okButton->setDefault(true);
        // Connects slots such as on_resetButton_clicked to the child with that object name. It has
        // to run when the widgets exist and have their names; renaming an object or a slot breaks
        // the link without a compile error.
        QMetaObject::connectSlotsByName(dialog);
    }

private:
    void setupMainTab()
    {
        tabMain = OptionTab("tabMain", "verticalLayout_Main", verticalLayout_Main);
        vorlentAtStartup = OptionBox(tabMain, verticalLayout_Main, "vorlentAtStartup", "&Start %1 on system login",
                                     "Automatically start %1 after logging in to the system.");
        horizontalSpacer_0_Main = new QSpacerItem(40, 5, QSizePolicy::Expanding, QSizePolicy::Minimum);
        verticalLayout_Main->addItem(horizontalSpacer_0_Main);

        QHBoxLayout* prune_row = OptionRow("horizontalLayout_Main_Prune");
        prune = OptionBox(tabMain, prune_row, "prune", "Prune &block storage to",
                          "Enabling pruning significantly reduces the disk space required to store transactions. All blocks are "
                          "still fully validated. Reverting this setting requires re-downloading the entire blockchain.");
        pruneSize = OptionSpinBox(tabMain, "pruneSize");
        prune_row->addWidget(pruneSize);
        prune_row->addWidget(OptionLabel(tabMain, "pruneSizeUnitLabel", "GB"));
        prune_row->addItem(RowEnd());
        verticalLayout_Main->addLayout(prune_row);
        pruneWarning = new GUIUtil::WrappingLabel(tabMain);
        pruneWarning->setObjectName("pruneWarning");
        pruneWarning->setText(OptionText("Reverting this setting requires re-downloading the entire blockchain."));
        pruneWarning->setTextFormat(Qt::PlainText);
        verticalLayout_Main->addWidget(pruneWarning);

        QHBoxLayout* cache_row = OptionRow("horizontalLayout_2_Main");
        databaseCache =
            LabelledField<QSpinBox>(tabMain, cache_row, "databaseCacheLabel", "Size of database cac&he", "databaseCache",
                                    "Maximum database cache size. A larger cache can contribute to faster sync, after which the "
                                    "benefit is less pronounced for most use cases. Lowering the cache size will reduce memory "
                                    "usage. Unused mempool memory is shared for this cache.");
        cache_row->addWidget(OptionLabel(tabMain, "databaseCacheUnitLabel", "MiB"));
        cache_row->addItem(RowEnd());
        verticalLayout_Main->addLayout(cache_row);

        QHBoxLayout* threads_row = OptionRow("horizontalLayout_Main_VerifyLabel");
        threadsScriptVerif = LabelledField<QSpinBox>(tabMain, threads_row, "threadsScriptVerifLabel",
                                                     "Number of script &verification threads", "threadsScriptVerif",
                                                     "Set the number of script verification threads. Negative values correspond "
                                                     "to the number of cores you want to leave free to the system.");
        threadsScriptVerif->setToolTip(OptionText("(0 = auto, <0 = leave that many cores free)"));
        threads_row->addItem(RowEnd(40));
        verticalLayout_Main->addLayout(threads_row);

        enableServer = OptionBox(
            tabMain, verticalLayout_Main, "enableServer", "Enable R&PC server",
            "This allows you or a third party tool to communicate with the node through command-line and JSON-RPC commands.");
        verticalLayout_Main->addItem(TabEnd());
        tabWidget->addTab(tabMain, OptionText("&Main"));
    }

    void setupWalletTab()
    {
        QVBoxLayout* column;
        // The page is built even when the wallet is disabled; the constructor then takes it off
        // the tab bar. The widgets exist either way, so setMapper can map them without a test.
        tabWallet = OptionTab("tabWallet", "verticalLayout_Wallet", column);
        subFeeFromAmount = OptionBox(tabWallet, column, "subFeeFromAmount", "Subtract &fee from amount by default",
                                     "Whether to set subtract fee from amount as default or not.");

        auto* expert = new QGroupBox(tabWallet);
        expert->setObjectName("groupBox");
        expert->setTitle(OptionText("Expert"));
        auto* expert_column = new QVBoxLayout(expert);
        expert_column->setObjectName("verticalLayout_2");
        coinControlFeatures = OptionBox(expert, expert_column, "coinControlFeatures", "Enable coin con&trol features",
                                        "Whether to show coin control features or not.");
        spendZeroConfChange =
            OptionBox(expert, expert_column, "spendZeroConfChange", "&Spend unconfirmed change",
                      "If you disable the spending of unconfirmed change, the change from a transaction cannot be used until "
                      "that transaction has at least one confirmation. This also affects how your balance is computed.");
        m_enable_psvt_controls =
            OptionBox(expert, expert_column, "m_enable_psvt_controls", "Enable &PSVT controls", "Whether to show PSVT controls.");
        column->addWidget(expert);

        auto* signer = new QGroupBox(tabWallet);
        signer->setObjectName("groupBoxHww");
        signer->setTitle(OptionText("External Signer (e.g. hardware wallet)"));
        auto* signer_column = new QVBoxLayout(signer);
        signer_column->setObjectName("verticalLayoutHww");
        QHBoxLayout* signer_row = OptionRow("horizontalLayoutHww");
        externalSignerPath =
            LabelledField<QLineEdit>(signer, signer_row, "externalSignerPathLabel", "&External signer script path",
                                     "externalSignerPath", nullptr, Qt::AutoText);
        externalSignerPath->setToolTip(OptionText("Full path to a %1 compatible script (e.g. C:\\Downloads\\qorbit.exe or "
                                                  "/Users/you/Downloads/qorbit.py). Beware: malware can steal your coins!"));
        signer_column->addLayout(signer_row);
        column->addWidget(signer);
        column->addItem(TabEnd());
        tabWidget->addTab(tabWallet, OptionText("W&allet"));
    }

    void setupNetworkTab()
    {
        QVBoxLayout* column;
        tabNetwork = OptionTab("tabNetwork", "verticalLayout_Network", column);
        mapPortUpnp = OptionBox(tabNetwork, column, "mapPortUpnp", "Map port using &UPnP",
                                "Automatically open the Vorlent client port on the router. This only works when your router "
                                "supports UPnP and it is enabled.");
        mapPortNatpmp = OptionBox(tabNetwork, column, "mapPortNatpmp", "Map port using NA&T-PMP",
                                  "Automatically open the Vorlent client port on the router. This only works when your router "
                                  "supports NAT-PMP and it is enabled. The external port could be random.");
        allowIncoming =
            OptionBox(tabNetwork, column, "allowIncoming", "Allow incomin&g connections", "Accept connections from outside.");

        connectSocks =
            OptionBox(tabNetwork, column, "connectSocks",
                      "Connect through &SOCKS5 proxy (default proxy):", "Connect to the Vorlent network through a SOCKS5 proxy.");
        ProxyRow(tabNetwork, column, "horizontalLayout_1_Network", "proxyIpLabel", "proxyIp", proxyIp, "proxyPortLabel",
                 "proxyPort", proxyPort);
        // The networks beside their caption, or beneath it where the tab is narrower than the row.
        auto* reach_form = new QFormLayout();
        reach_form->setObjectName("formLayout_Network");
        reach_form->setRowWrapPolicy(QFormLayout::WrapLongRows);
        reach_form->setContentsMargins(0, 0, 0, 0);
        QHBoxLayout* reach_row = OptionRow("horizontalLayout_2_Network");
        proxyReachIPv4 = ReachBox(tabNetwork, reach_row, "proxyReachIPv4", "proxyReachIPv4Label", "IPv4");
        proxyReachIPv6 = ReachBox(tabNetwork, reach_row, "proxyReachIPv6", "proxyReachIPv6Label", "IPv6");
        proxyReachTor = ReachBox(tabNetwork, reach_row, "proxyReachTor", "proxyReachTorLabel", "Tor");
        reach_row->addItem(RowEnd());
        reach_form->addRow(OptionLabel(tabNetwork, "proxyActiveNets", "Used for reaching peers via:"), reach_row);
        column->addLayout(reach_form);

        connectSocksTor =
            OptionBox(tabNetwork, column, "connectSocksTor", "Use separate SOCKS&5 proxy to reach peers via Tor onion services:",
                      "Connect to the Vorlent network through a separate SOCKS5 proxy for Tor onion services.");
        ProxyRow(tabNetwork, column, "horizontalLayout_3_Network", "proxyIpTorLabel", "proxyIpTor", proxyIpTor,
                 "proxyPortTorLabel", "proxyPortTor", proxyPortTor);
        column->addItem(TabEnd());
        tabWidget->addTab(tabNetwork, OptionText("&Network"));
    }

    void setupWindowTab()
    {
        QVBoxLayout* column;
        tabWindow = OptionTab("tabWindow", "verticalLayout_Window", column);
        showTrayIcon = OptionBox(tabWindow, column, "showTrayIcon", "&Show tray icon", "Show the icon in the system tray.");
        // Ticked before connectSlotsByName runs, so on_showTrayIcon_stateChanged is not called
        // here. It would use minimizeToTray, which is created only on the next line.
        showTrayIcon->setChecked(true);
        minimizeToTray = OptionBox(tabWindow, column, "minimizeToTray", "&Minimize to the tray instead of the taskbar",
                                   "Show only a tray icon after minimizing the window.");
        OptionBox(tabWindow, column, "minimizeOnClose", "M&inimize on close",
                  "Minimize instead of exit the application when the window is closed. When this option is enabled, the "
                  "application will be closed only after selecting Exit in the menu.");
        column->addItem(TabEnd());
        tabWidget->addTab(tabWindow, OptionText("&Window"));
    }

    void setupDisplayTab()
    {
        QVBoxLayout* column;
        QWidget* tab = OptionTab("tabDisplay", "verticalLayout_Display", column);
        // Each field beside its label, or beneath it where the tab is narrower than the row (large
        // fonts on a small screen); the font's preview beneath its choice.
        auto* rows = new QFormLayout();
        rows->setObjectName("formLayout_Display");
        rows->setRowWrapPolicy(QFormLayout::WrapLongRows);
        rows->setFieldGrowthPolicy(QFormLayout::ExpandingFieldsGrow);
        rows->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        rows->setFormAlignment(Qt::AlignLeft | Qt::AlignTop);
        // Makes the label for a widget that already exists, ties the two as buddies and adds them
        // as one form row. The label is returned for a caller that has to reach it later, as the
        // URL field does for its tip and for hiding it.
        const auto field = [&](auto* made, const char* label_name, const char* text, Qt::TextFormat format = Qt::PlainText) {
            QLabel* label = OptionLabel(tab, label_name, text, format);
            label->setBuddy(made);
            rows->addRow(label, made);
            return label;
        };
        lang = new QValueComboBox(tab);
        lang->setObjectName("lang");
        field(lang, "langLabel", "User Interface &language:");
        lang->setToolTip(
            OptionText("The user interface language can be set here. This setting will take effect after restarting %1."));
        unit = new QValueComboBox(tab);
        unit->setObjectName("unit");
        field(unit, "unitLabel", "&Unit to show amounts in:");
        unit->setToolTip(OptionText("Choose the default subdivision unit to show in the interface and when sending coins."));

        const char* const urls_tip{
            "Third-party URLs (e.g. a block explorer) that appear in the transactions tab as context menu items. %s in the URL "
            "is replaced by transaction hash. Multiple URLs are separated by vertical bar |."};
        thirdPartyTxUrls = new QLineEdit(tab);
        thirdPartyTxUrls->setObjectName("thirdPartyTxUrls");
        thirdPartyTxUrls->setToolTip(OptionText(urls_tip));
        thirdPartyTxUrls->setPlaceholderText(QStringLiteral("https://explorer.example/tx/%s"));
        thirdPartyTxUrlsLabel = field(thirdPartyTxUrls, "thirdPartyTxUrlsLabel", "&Third-party transaction URLs", Qt::AutoText);
        thirdPartyTxUrlsLabel->setToolTip(OptionText(urls_tip));

        moneyFont = new QComboBox(tab);
        moneyFont->setObjectName("moneyFont");
        field(moneyFont, "moneyFontLabel", "Font in the Overview tab: ", Qt::AutoText);
        moneyFont_preview = new QLabel(tab);
        moneyFont_preview->setObjectName("moneyFont_preview");
        // Fixed text, whatever the display unit: it shows the font, so it names the base unit.
        moneyFont_preview->setText(QStringLiteral("111.11111111 VKIV\n909.09090909 VKIV"));
        // rowCount() is the number of rows so far, so this opens a new row with an empty label
        // column, which puts the preview right under the font box.
        rows->setWidget(rows->rowCount(), QFormLayout::FieldRole, moneyFont_preview);
        column->addLayout(rows);
        column->addItem(TabEnd());
        tabWidget->addTab(tab, OptionText("&Display"));
    }

    //! Below the tabs: the options the command line sets, which this dialog cannot change.
    void setupOverridden(QDialog* dialog)
    {
        auto* frame = new QFrame(dialog);
        frame->setObjectName("frame");
        auto* column = new QVBoxLayout(frame);
        column->setObjectName("verticalLayout_Bottom");
        QHBoxLayout* row = OptionRow("horizontalLayout_Bottom");
        // Wrapped where the window is narrower than the line, as on a small screen with large fonts.
        auto* info = new GUIUtil::WrappingLabel(frame);
        info->setObjectName("overriddenByCommandLineInfoLabel");
        info->setText(OptionText("Options set in this dialog are overridden by the command line:"));
        info->setTextFormat(Qt::PlainText);
        row->addWidget(info);
        row->addItem(RowEnd());
        column->addLayout(row);
        overriddenByCommandLineLabel = new QLabel(frame);
        overriddenByCommandLineLabel->setObjectName("overriddenByCommandLineLabel");
        overriddenByCommandLineLabel->setTextFormat(Qt::PlainText);
        overriddenByCommandLineLabel->setWordWrap(true);
        column->addWidget(overriddenByCommandLineLabel);
        verticalLayout->addWidget(frame);
    }

    void setupButtons(QDialog* dialog)
    {
        QHBoxLayout* row = OptionRow("horizontalLayout_Buttons");
        auto* left = new QVBoxLayout();
        left->setObjectName("verticalLayout_Buttons");
        openVorlentConfButton = DialogButton(dialog, "openVorlentConfButton", "Open Configuration File");
        openVorlentConfButton->setToolTip(OptionText("Open the %1 configuration file from the working directory."));
        left->addWidget(openVorlentConfButton);
        // Neither this button nor the cancel button has a member; their object names are what link
        // them to on_resetButton_clicked and on_cancelButton_clicked.
        QPushButton* reset = DialogButton(dialog, "resetButton", "&Reset Options");
        reset->setToolTip(OptionText("Reset all client options to default."));
        left->addWidget(reset);
        row->addLayout(left);
        row->addItem(RowEnd(48));

        // On a line of its own above the buttons: beside them it left OK and Cancel no room on a
        // small screen with large fonts.
        statusLabel = new QLabel(dialog);
        statusLabel->setObjectName("statusLabel");
        statusLabel->setMinimumSize(QSize(200, 0));
        QFont bold;
        bold.setBold(true);
        statusLabel->setFont(bold);
        statusLabel->setTextFormat(Qt::PlainText);
        statusLabel->setWordWrap(true);
        verticalLayout->addWidget(statusLabel);

        auto* right = new QVBoxLayout();
        right->setObjectName("verticalLayout_4");
        right->addItem(TabEnd());
        QHBoxLayout* buttons = OptionRow("horizontalLayout");
        okButton = DialogButton(dialog, "okButton", "&OK");
        buttons->addWidget(okButton);
        buttons->addWidget(DialogButton(dialog, "cancelButton", "&Cancel"));
        right->addLayout(buttons);
        row->addLayout(right);
        verticalLayout->addLayout(row);
    }
};
} // namespace Ui

OptionsDialog::OptionsDialog(QWidget* parent, bool enableWallet)
    : QDialog(parent, Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint),
      m_ui(new Ui::OptionsDialog)
{
    m_ui->setupUi(this);
    // Its tabs scroll on a small screen: turning the wheel over them changes no value.
    for (QAbstractSpinBox* spin : findChildren<QAbstractSpinBox*>()) GUIUtil::TakeWheelOnlyWhenChosen(spin);
    for (QComboBox* combo : findChildren<QComboBox*>()) GUIUtil::TakeWheelOnlyWhenChosen(combo);

    // The range has to be in place before setModel loads the value. A spin box clamps to its
    // range, and Qt's default is 0 to 99, so a stored 450 would otherwise appear, and on OK be
    // written back, as 99.
    m_ui->databaseCache->setMinimum(4);
    m_ui->databaseCache->setMaximum(16384);
    // With 8 cores the range is -8 to 15, where a negative value leaves that many cores free and 0
    // means auto.
    m_ui->threadsScriptVerif->setMinimum(-GetNumCores());
    m_ui->threadsScriptVerif->setMaximum(15);
    m_ui->pruneWarning->setVisible(false);
    m_ui->pruneWarning->setStyleSheet("QLabel { color: red; }");
    // Matches the unticked box. Loading a ticked one emits toggled, which enables the field;
    // loading an unticked one emits nothing, so the disabled state has to be set here. The proxy
    // fields below follow the same pattern.
    m_ui->pruneSize->setEnabled(false);
    connect(m_ui->prune, &QAbstractButton::toggled, m_ui->pruneSize, &QWidget::setEnabled);

    m_ui->proxyIp->setEnabled(false);
    m_ui->proxyPort->setEnabled(false);
    // The validator refuses numbers above 65535 but lets the field stand empty or at 0 while it is
    // edited. The test for a port above 0 in updateProxyValidationState covers those two cases.
    m_ui->proxyPort->setValidator(new QIntValidator(1, 65535, this));
    m_ui->proxyIpTor->setEnabled(false);
    m_ui->proxyPortTor->setEnabled(false);
    m_ui->proxyPortTor->setValidator(new QIntValidator(1, 65535, this));
    // Qt calls the slots of a signal in the order they were connected. updateProxyValidationState
    // reads isEnabled() of the port fields, so it has to be connected after setEnabled. The other
    // way round, ticking the box with an empty port would be judged by the old, disabled state,
    // and OK could stay enabled.
    connect(m_ui->connectSocks, &QAbstractButton::toggled, m_ui->proxyIp, &QWidget::setEnabled);
    connect(m_ui->connectSocks, &QAbstractButton::toggled, m_ui->proxyPort, &QWidget::setEnabled);
    connect(m_ui->connectSocks, &QAbstractButton::toggled, this, &OptionsDialog::updateProxyValidationState);
    connect(m_ui->connectSocksTor, &QAbstractButton::toggled, m_ui->proxyIpTor, &QWidget::setEnabled);
    connect(m_ui->connectSocksTor, &QAbstractButton::toggled, m_ui->proxyPortTor, &QWidget::setEnabled);
    connect(m_ui->connectSocksTor, &QAbstractButton::toggled, this, &OptionsDialog::updateProxyValidationState);

    // The tray and minimise boxes and start-on-login are not offered here; the hidden
    // start-on-login box stays bound, so OK writes back the value it was loaded with.
    m_ui->tabWidget->removeTab(m_ui->tabWidget->indexOf(m_ui->tabWindow));
    // Hidden and taken out of the layout, the box is still a child of its page, so the pointer
    // stays valid for setMapper.
    m_ui->vorlentAtStartup->setVisible(false);
    m_ui->verticalLayout_Main->removeWidget(m_ui->vorlentAtStartup);
    // removeItem hands the spacer back to the caller, which then has to delete it. Deleted while
    // still in the layout, it would leave a dangling pointer there.
    m_ui->verticalLayout_Main->removeItem(m_ui->horizontalSpacer_0_Main);
    delete m_ui->horizontalSpacer_0_Main;
    m_ui->horizontalSpacer_0_Main = nullptr;

    if (!enableWallet) {
        // removeTab does not delete the page, so its widgets stay mapped and OK writes back the
        // values loaded into them. The index is looked up because positions shift when a tab is
        // removed.
        m_ui->tabWidget->removeTab(m_ui->tabWidget->indexOf(m_ui->tabWallet));
        m_ui->thirdPartyTxUrlsLabel->setVisible(false);
        m_ui->thirdPartyTxUrls->setVisible(false);
    }

    // Fills the %1 that OptionText left in these texts, so it has to follow setupUi. Each text has
    // one %1 and is filled once.
    m_ui->externalSignerPath->setToolTip(m_ui->externalSignerPath->toolTip().arg(PACKAGE_NAME_TEXT));
    m_ui->vorlentAtStartup->setToolTip(m_ui->vorlentAtStartup->toolTip().arg(PACKAGE_NAME_TEXT));
    m_ui->vorlentAtStartup->setText(m_ui->vorlentAtStartup->text().arg(PACKAGE_NAME_TEXT));
    m_ui->openVorlentConfButton->setToolTip(m_ui->openVorlentConfButton->toolTip().arg(PACKAGE_NAME_TEXT));
    m_ui->lang->setToolTip(m_ui->lang->toolTip().arg(PACKAGE_NAME_TEXT));

    // Languages: every catalogue of the resources, by locale name.
    m_ui->lang->addItem(QString("(") + tr("default") + QString(")"), QVariant(""));
    // The locale name is kept as the item's data and the visible text is built from QLocale. A
    // name without an underscore, such as de, gives Deutsch (de); one with an underscore, such as
    // pt_BR, also gets the country after a dash.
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
    // Edits stay in the widgets until on_okButton_clicked calls submit(); leaving the dialog
    // another way does not write them to the model.
    m_mapper->setSubmitPolicy(QDataWidgetMapper::ManualSubmit);
    // Each option is a row of the model, so the widgets are mapped to rows and the mapper's
    // current index is a column. This comes before the mappings, since changing the orientation
    // clears them.
    m_mapper->setOrientation(Qt::Vertical);
    // The mapper installs its delegate as an event filter on the widgets it maps, so Escape in a
    // field reaches the delegate before the dialog; the signal passes it on to reject. The
    // delegate has to be set before setMapper runs, because addMapping installs the one in force
    // at that moment.
    auto* delegate{new GUIUtil::ItemDelegate(m_mapper)};
    connect(delegate, &GUIUtil::ItemDelegate::keyEscapePressed, this, &OptionsDialog::reject);
    m_mapper->setItemDelegate(delegate);

    // Owned by the parent window; a dialog without one owns them itself.
    QObject* validator_owner{parent ? static_cast<QObject*>(parent) : this};
    m_ui->proxyIp->setCheckValidator(new ProxyAddressValidator(validator_owner));
    m_ui->proxyIpTor->setCheckValidator(new ProxyAddressValidator(validator_owner));
    // The address fields report when their verdict changes, the ports at each change of text,
    // because whether a port is usable is worked out in the slot itself.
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

// The client model supplies the backup directory named in the reset question; while it is null,
// that path is left empty.
void OptionsDialog::setClientModel(ClientModel* client_model)
{
    m_client_model = client_model;
}

// Loads the model into the widgets, then connects the signals that report edits. Call it once for
// a dialog, since each call adds another set of connections. A null model skips the loading but
// still makes them.
void OptionsDialog::setModel(OptionsModel* _model)
{
    m_model = _model;
    if (_model) {
        if (_model->isRestartRequired()) showRestartWarning(true);

        // Has to come before toFirst: with Qt's default upper limit of 99, a stored size of 550
        // would be loaded as 99.
        m_ui->pruneSize->setRange(1, std::numeric_limits<int>::max());

        const QString overridden{_model->getOverriddenByCommandLine()};
        m_ui->overriddenByCommandLineLabel->setText(overridden.isEmpty() ? tr("none") : overridden);

        // The model goes first, since replacing one clears the mappings; then come the mappings,
        // and then toFirst, which copies the values into the widgets.
        m_mapper->setModel(_model);
        setMapper();
        m_mapper->toFirst();

        // The font has no mapping, so it is read by hand here and written by hand in
        // on_okButton_clicked. A value that is no FontChoice falls back to the embedded font.
        const QVariant font_data{_model->data(_model->index(OptionsModel::FontForMoney, 0), Qt::EditRole)};
        const OptionsModel::FontChoice fc{font_data.canConvert<OptionsModel::FontChoice>()
                                              ? font_data.value<OptionsModel::FontChoice>()
                                              : OptionsModel::FontChoice{OptionsModel::FontChoiceAbstract::EmbeddedFont}};
        setFontChoice(m_ui->moneyFont, fc);

        // Needs the proxy address and port that toFirst has put into the fields.
        updateDefaultProxyNets();
    }

    // Wired after the loading: they answer the user's edits only.
    connect(m_ui->prune, &QCheckBox::clicked, this, &OptionsDialog::showRestartWarning);
    // Unlike toggled, clicked is not emitted when code sets the box, so each call stands for one
    // click by the user. The flip in togglePruneWarning depends on that.
    connect(m_ui->prune, &QCheckBox::clicked, this, &OptionsDialog::togglePruneWarning);
    // This range starts at 1 and that of the cache at 4, so value != 0 holds for both and they
    // show the lasting notice.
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

// Switches to the main or the network tab; another value leaves the current tab as it is.
void OptionsDialog::setCurrentTab(OptionsDialog::Tab tab)
{
    QWidget* tab_widget{nullptr};
    if (tab == OptionsDialog::Tab::MainTab) tab_widget = m_ui->tabMain;
    if (tab == OptionsDialog::Tab::NetworkTab) tab_widget = m_ui->tabNetwork;
    if (tab_widget && m_ui->tabWidget->currentWidget() != tab_widget) m_ui->tabWidget->setCurrentWidget(tab_widget);
}

// Ties each widget to its row of the model. A widget left out is neither loaded by toFirst nor
// saved by submit(), so a new option needs a line here or handling of its own, as the money font
// has.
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

    // Loading a ticked box emits toggled, which enables the address and port fields and runs the
    // proxy check while they are still being filled; their own changes run it again.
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

// Asks first, with Cancel as the default answer, then lets the model back up and reset. The dialog
// closes and quitOnReset is emitted only after that has succeeded; the shutdown the text announces
// is left to the receiver of the signal.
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
    // Enter picks Continue, the default. Escape triggers the one button with the reject role, so
    // it counts as Cancel.
    QPushButton* open_button{config_msgbox.addButton(tr("Continue"), QMessageBox::ActionRole)};
    config_msgbox.addButton(tr("Cancel"), QMessageBox::RejectRole);
    open_button->setDefault(true);
    config_msgbox.exec();
    if (config_msgbox.clickedButton() != open_button) return;

    // Without a model there is no path to open, and the || stops before the model is read; the
    // user gets the same message as for a failed open.
    if (!m_model || !GUIUtil::openVorlentConf(m_model->guiOptions().config_file)) {
        QMessageBox::critical(this, tr("Error"), tr("The configuration file could not be opened."));
    }
}

// Needs a model to be set. The font is written first, by hand, then submit() writes the mapped
// widgets and the dialog closes. The boxes for reached networks are refreshed last, when the new
// values are in the model.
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

// The second box depends on the first: without a tray icon it is both unticked and locked, so it
// cannot keep a tick the user is unable to remove.
void OptionsDialog::on_showTrayIcon_stateChanged(int state)
{
    if (state == Qt::Checked) {
        m_ui->minimizeToTray->setEnabled(true);
    } else {
        m_ui->minimizeToTray->setChecked(false);
        m_ui->minimizeToTray->setEnabled(false);
    }
}

// The argument is not used. The label starts hidden and flips at each click, so it shows while the
// box differs from its loaded state: loaded ticked, the first click unticks the box and shows the
// label, the second hides it again.
void OptionsDialog::togglePruneWarning(bool enabled)
{
    // Whether it is hidden, not whether it is on screen: the same while the dialog is not shown.
    m_ui->pruneWarning->setVisible(m_ui->pruneWarning->isHidden());
}

// Shows one of two notices. Connected to clicked, it gets the box's new state as fPersistent:
// ticking gives the lasting text, unticking the one that clears after 10 seconds.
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
        // Each timer deletes itself once it has fired; the dialog as parent takes care of one
        // still running when the dialog goes.
        connect(timer, &QTimer::timeout, timer, &QObject::deleteLater);
        timer->start(10000);
    }
}

// Empties the label, then puts the lasting notice back if the model still waits for a restart.
// That call takes the branch without a timer, so nothing clears it again by itself.
void OptionsDialog::clearStatusLabel()
{
    m_ui->statusLabel->clear();
    if (m_model && m_model->isRestartRequired()) showRestartWarning(true);
}

// Decides whether OK is enabled: both addresses have to be valid, and each port field that is
// enabled needs a number above 0. toInt() gives 0 for empty text, so a ticked proxy without a port
// disables OK, while the port of an unticked one is not looked at.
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
        // No name lookup is allowed, so this does not wait for DNS in the GUI thread. A text that
        // is no address becomes an empty CNetAddr and an unreadable port becomes 0, so there is a
        // string to compare in each case.
        const std::optional<CNetAddr> addr{LookupHost(proxy_text, /*fAllowLookup=*/false)};
        uint16_t port{0};
        if (!ParseUInt16(m_ui->proxyPort->text().toStdString(), &port)) port = 0;
        proxy_text = CService{addr.value_or(CNetAddr{}), port}.ToStringAddrPort();
    }
    const auto reaches = [&](Network net) {
        Proxy proxy;
        // Having no model and having no proxy for the network both leave the box unticked.
        if (!m_model || !m_model->node().getProxy(net, proxy)) return false;
        return (proxy.m_is_unix_socket ? proxy.m_unix_socket_path : proxy.proxy.ToStringAddrPort()) == proxy_text;
    };
    m_ui->proxyReachIPv4->setChecked(reaches(NET_IPV4));
    m_ui->proxyReachIPv6->setChecked(reaches(NET_IPV6));
    m_ui->proxyReachTor->setChecked(reaches(NET_ONION));
}
