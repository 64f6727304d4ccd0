#ifndef VORLENT_QT_OPTIONSMODEL_H
#define VORLENT_QT_OPTIONSMODEL_H

#include <common/settings.h>
#include <qt/guioptions.h>
#include <qt/vorlentunits.h>

#include <QAbstractListModel>
#include <QFont>
#include <QString>
#include <QVariant>

#include <string>
#include <utility>
#include <variant>
#include <vector>

struct bilingual_str;
namespace interfaces {
class Node;
}

extern const char* DEFAULT_GUI_PROXY_HOST;
static constexpr uint16_t DEFAULT_GUI_PROXY_PORT = 9050;

/** Proxy address parsed from a "proxy" or "onion" node setting. */
struct ProxyValue {
    bool enabled;
    QString host;
    QString port;
};
ProxyValue ParseProxyValue(const QString& text);
ProxyValue ParseProxyValue(const std::string& text);
std::string FormatProxyValue(bool enabled, const QString& host, const QString& port);
QString DefaultProxyAddress();

//! The node's "prune" value: MiB when enabled, 0 when not.
common::SettingsValue PruneSetting(bool prune_enabled, int prune_size_gb);

/** Every user option of the GUI, as the rows of a one-column list model. Options only the
 *  GUI knows live in the Qt settings store, the others are node settings in settings.json
 *  reached through interfaces::Node.
 *
 *  Owns the cached values of the options the GUI reads often (the members below) and a copy of
 *  the options the arguments gave at start-up; the node is borrowed. GUI thread only. Hears
 *  nothing: every change comes through setOption or setData. Sends displayUnitChanged,
 *  coinControlFeaturesChanged, showTrayIconChanged and fontForMoneyChanged from setOption;
 *  Init sends the last two once with the stored values; setData sends dataChanged for its
 *  row, whether or not the value was taken. */
class OptionsModel : public QAbstractListModel
{
    Q_OBJECT

public:
    OptionsModel(interfaces::Node& node, GuiOptions options, QObject* parent = nullptr);

    //! The bare names of the node settings the model shows ("dbcache", "signer", ...).
    static std::vector<std::string> NodeSettingNames();

    enum OptionID {
        StartOnSystemStartup,
        ShowTrayIcon,
        MinimizeToTray,
        UseUPnP,
        UseNatpmp,
        MinimizeOnClose,
        UseProxy,
        ProxyHost,
        ProxyPort,
        UseSeparateProxyTor,
        SeparateProxyTorHost,
        SeparateProxyTorPort,
        DisplayUnit,
        ThirdPartyTxUrls,
        Language,
        FontForMoney,
        CoinControlFeatures,
        SubFeeFromAmount,
        ThreadsScriptVerif,
        Prune,
        PruneSize,
        DatabaseCache,
        ExternalSignerPath,
        SpendZeroConfChange,
        Listen,
        Server,
        EnablePSVTControls,
        MaskValues,
        OptionIDRowCount,
    };

    enum class FontChoiceAbstract {
        EmbeddedFont,
        BestSystemFont,
    };
    typedef std::variant<FontChoiceAbstract, QFont> FontChoice;
    static inline const FontChoice UseBestSystemFont{FontChoiceAbstract::BestSystemFont};
    static QFont getFontForChoice(const FontChoice& fc);

    interfaces::Node& node() const { return m_node; }
    //! The options of the arguments, as read at start-up.
    const GuiOptions& guiOptions() const { return m_gui_options; }
    bool Init(bilingual_str& error);
    //! Backs the store up to "guisettings.ini.bak" and clears it, with the node's own
    //! settings. False (and nothing reset) when the backup could not be written.
    bool Reset();

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
    QVariant getOption(OptionID option, const std::string& suffix = "") const;
    bool setOption(OptionID option, const QVariant& value, const std::string& suffix = "");
    void setDisplayUnit(const QVariant& new_unit);

    bool getShowTrayIcon() const { return m_show_tray_icon; }
    bool getMinimizeToTray() const { return m_minimize_to_tray; }
    bool getMinimizeOnClose() const { return m_minimize_on_close; }
    VorlentUnit getDisplayUnit() const { return m_display_unit; }
    QString getThirdPartyTxUrls() const { return m_third_party_tx_urls; }
    QFont getFontForMoney() const;
    bool getCoinControlFeatures() const { return m_coin_control_features; }
    bool getSubFeeFromAmount() const { return m_sub_fee_from_amount; }
    bool getEnablePSVTControls() const { return m_enable_psvt_controls; }
    const QString& getOverriddenByCommandLine() const { return m_overridden_by_command_line; }

    static QString FontChoiceToString(const FontChoice& fc);
    static FontChoice FontChoiceFromString(const QString& s);

    void setRestartRequired(bool fRequired);
    bool isRestartRequired() const;
    //! Whether a signer command is set: as the arguments gave it, or as the dialog changed it since.
    bool hasSigner();
    //! Stores the chosen prune target in settings.json and forces it for this run.
    void SetPruneTargetGB(int prune_target_gb);

Q_SIGNALS:
    void displayUnitChanged(VorlentUnit unit);
    void coinControlFeaturesChanged(bool);
    void showTrayIconChanged(bool);
    void fontForMoneyChanged(const QFont&);

private:
    interfaces::Node& m_node;
    const GuiOptions m_gui_options;
    //! The signer command the node uses now.
    std::string m_signer;
    bool m_show_tray_icon{false};
    bool m_minimize_to_tray{false};
    bool m_minimize_on_close{false};
    VorlentUnit m_display_unit{VorlentUnit::VNT};
    QString m_third_party_tx_urls;
    FontChoice m_font_money{FontChoiceAbstract::EmbeddedFont};
    bool m_coin_control_features{false};
    bool m_sub_fee_from_amount{false};
    bool m_enable_psvt_controls{false};
    bool m_mask_values{false};
    QString m_overridden_by_command_line;

    //! The member and Qt key of an option that is a plain flag in the Qt store.
    static std::pair<bool OptionsModel::*, const char*> QtFlag(OptionID option);
    //! The value the arguments gave a node setting at start-up; empty for one the model does not show.
    std::string argumentValue(const std::string& name) const;
    void addOverriddenOption(const std::string& name);
    void checkAndMigrate();
    void MigrateQtSetting(OptionID option, const QString& qt_name);
    void UpdateNodeSetting(OptionID option, const std::string& suffix, const common::SettingsValue& value);
};

//! The node setting an option is stored in; throws std::logic_error for a GUI-only option.
std::string NodeSettingName(OptionsModel::OptionID option);

Q_DECLARE_METATYPE(OptionsModel::FontChoice)

#endif // VORLENT_QT_OPTIONSMODEL_H
