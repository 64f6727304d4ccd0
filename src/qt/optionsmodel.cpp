/*
 * Backs the options dialog with a list model whose row number is the option id, so data() and
 * setData() do little more than forward to getOption() and setOption(). GUI-only options live in
 * QSettings, most with a member as cache, while options the node shares live in the node's
 * persistent settings under the names NodeSettingName() gives. One stored value can hold several
 * options: a proxy switch, host and port are one string, and the prune switch and size are one
 * number. Switching such a group off erases its details, so they are kept under the same name with
 * "-prev" added and come back when it is switched on. Init() has to run before the members are
 * used: it moves old QSettings keys to the node, loads the members and checks that the node
 * settings can be read.
 */
#include <qt/optionsmodel.h>

#include <common/args.h>
#include <interfaces/node.h>
#include <qt/guiutil.h>
#include <tinyformat.h>
#include <util/translation.h>

#include <QDebug>
#include <QLatin1String>
#include <QSettings>
#include <QStringList>

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <limits>
#include <stdexcept>

const char* DEFAULT_GUI_PROXY_HOST = "127.0.0.1";

namespace {
// Written to "nSettingsVersion"; a store with a lower number gets the version-dependent fixes in
// checkAndMigrate() once.
constexpr int SETTINGS_VERSION{280303};
constexpr int64_t DEFAULT_DB_CACHE_MIB{450};
// Shown when pruning is off and no earlier size is kept under "prune-prev".
constexpr int DEFAULT_PRUNE_GB{2};

// Registered with its comparison, so that QVariants holding font choices compare by value.
const bool g_font_choice_registered{
    qRegisterMetaType<OptionsModel::FontChoice>("OptionsModel::FontChoice") >= 0 &&
    QMetaType::registerEqualsComparator<OptionsModel::FontChoice>()};

// Switched off, yet with an address filled in, so that the host and port options have something to
// show before a proxy was ever set.
ProxyValue DefaultProxy()
{
    return {false, QString{DEFAULT_GUI_PROXY_HOST}, QString::number(DEFAULT_GUI_PROXY_PORT)};
}

//! GB of a stored "prune" MiB value, rounded up; a value below 2 (off) counts as the default.
//! Past the MiB of the largest size an int holds it reads as that size: cut to 32 bits, a
//! size the options dialog takes came back as 0 GB or less, which no prune setting may have.
int PruneSizeGB(const common::SettingsValue& prune)
{
    // A missing setting reads as 0 and so ends up as the default size, like any other value that
    // means off.
    const int64_t mib = SettingToInt(prune, 0);
    if (mib < 2) return DEFAULT_PRUNE_GB;
    // This is the MiB value PruneSetting() gives for the largest int, so the two functions agree
    // at the limit. Below it the byte count in the last line stays under about 2.15e18, which fits
    // in 64 bits.
    constexpr int64_t max_mib{int64_t{std::numeric_limits<int>::max()} * 1'000'000'000 / (1024 * 1024)};
    if (mib >= max_mib) return std::numeric_limits<int>::max();
    // Rounding up undoes the rounding down in PruneSetting(): 2 GB is stored as 1907 MiB, which is
    // 1,999,634,432 bytes, and reads as 2 again. Rounding down here would show 1 and shrink the
    // size by one at each save. A hand-set 550 MiB, 576,716,800 bytes, shows as 1 GB.
    return int((mib * 1024 * 1024 + 999'999'999) / 1'000'000'000);
}

// Both 0 and 1 count as off, as does a missing setting. PruneSizeGB() uses the same limit of 2,
// and the two have to stay in step.
bool PruneEnabled(const common::SettingsValue& prune)
{
    return SettingToInt(prune, 0) >= 2;
}

// The three option ids that share one stored "host:port" string; changing one means reading the
// other two to rebuild the string.
struct ProxyOptions {
    OptionsModel::OptionID use;
    OptionsModel::OptionID host;
    OptionsModel::OptionID port;
};

ProxyOptions ProxyOptionsOf(OptionsModel::OptionID option)
{
    // The range test relies on the three Tor ids standing next to each other in the enum, with the
    // switch first and the port last. Any other id gets the main proxy's set, so callers pass
    // proxy ids only.
    if (option >= OptionsModel::UseSeparateProxyTor && option <= OptionsModel::SeparateProxyTorPort) {
        return {OptionsModel::UseSeparateProxyTor, OptionsModel::SeparateProxyTorHost, OptionsModel::SeparateProxyTorPort};
    }
    return {OptionsModel::UseProxy, OptionsModel::ProxyHost, OptionsModel::ProxyPort};
}

//! Copies every key of src into a fresh ini file; false when the file could not be written.
bool BackupSettings(const fs::path& filename, const QSettings& src)
{
    qInfo() << "Backing up GUI settings to" << GUIUtil::PathToQString(filename);
    QSettings dst(GUIUtil::PathToQString(filename), QSettings::IniFormat);
    // Drops the keys of an earlier backup at the same path, which would otherwise mix with the new
    // ones.
    dst.clear();
    for (const QString& key : src.allKeys()) dst.setValue(key, src.value(key));
    // QSettings writes lazily, so a failed write shows in status() only after this call.
    dst.sync();
    return dst.status() == QSettings::NoError;
}
} // namespace

// Reads the stored form of a proxy, where the text is both switch and address. "myproxy:9050"
// gives an enabled proxy, while an empty text gives the default address, switched off.
ProxyValue ParseProxyValue(const QString& text)
{
    if (text.isEmpty()) return DefaultProxy();
    // Empty parts are skipped, so "myproxy:" and ":9050" have one part each and fall back to the
    // switched-off default instead of giving an enabled proxy with half an address.
    const QStringList parts = text.split(QLatin1Char(':'), Qt::SkipEmptyParts);
    if (parts.size() != 2) return DefaultProxy();
    return {true, parts[0], parts[1]};
}

ProxyValue ParseProxyValue(const std::string& text)
{
    return ParseProxyValue(QString::fromStdString(text));
}

// Inverse of ParseProxyValue(). A disabled proxy becomes an empty string and its address is lost,
// which is why setOption() saves it under "-prev" first.
std::string FormatProxyValue(bool enabled, const QString& host, const QString& port)
{
    if (!enabled) return "";
    return (host + QLatin1Char(':') + port).toStdString();
}

QString DefaultProxyAddress()
{
    return QString("%1:%2").arg(DEFAULT_GUI_PROXY_HOST).arg(DEFAULT_GUI_PROXY_PORT);
}

// Turns whole GB (10^9 bytes) into the MiB the node setting counts in, rounded down: 1 GB gives
// 953. With pruning off the size is ignored and the result is 0; with pruning on, the size must be
// at least 1.
common::SettingsValue PruneSetting(bool prune_enabled, int prune_size_gb)
{
    assert(!prune_enabled || prune_size_gb >= 1);
    // Widened before the multiplication, since 3 GB in bytes already exceeds a 32-bit int.
    return prune_enabled ? int64_t{prune_size_gb} * 1'000'000'000 / (1024 * 1024) : 0;
}

//! The node settings the model shows, in the order Init reads them.
constexpr OptionsModel::OptionID SHOWN_NODE_SETTINGS[]{
    // Each node setting name occurs once. Host, port and prune size are left out because they are
    // parsed from the same stored value as their switch. An option missing here is neither checked
    // by Init() nor listed as overridden.
    OptionsModel::DatabaseCache, OptionsModel::ThreadsScriptVerif, OptionsModel::SpendZeroConfChange,
    OptionsModel::ExternalSignerPath, OptionsModel::UseUPnP, OptionsModel::UseNatpmp, OptionsModel::Listen,
    OptionsModel::Server, OptionsModel::Prune, OptionsModel::UseProxy, OptionsModel::UseSeparateProxyTor,
    OptionsModel::Language};

// Options that share a stored value map to the same name. An option kept on the GUI side throws,
// so a wrong call shows up at once instead of writing a stray node setting.
std::string NodeSettingName(OptionsModel::OptionID option)
{
    switch (option) {
    case OptionsModel::UseUPnP: return "upnp";
    case OptionsModel::UseNatpmp: return "natpmp";
    case OptionsModel::UseProxy:
    case OptionsModel::ProxyHost:
    case OptionsModel::ProxyPort: return "proxy";
    case OptionsModel::UseSeparateProxyTor:
    case OptionsModel::SeparateProxyTorHost:
    case OptionsModel::SeparateProxyTorPort: return "onion";
    case OptionsModel::Language: return "lang";
    case OptionsModel::ThreadsScriptVerif: return "par";
    case OptionsModel::Prune:
    case OptionsModel::PruneSize: return "prune";
    case OptionsModel::DatabaseCache: return "dbcache";
    case OptionsModel::ExternalSignerPath: return "signer";
    case OptionsModel::SpendZeroConfChange: return "spendzeroconfchange";
    case OptionsModel::Listen: return "listen";
    case OptionsModel::Server: return "server";
    default: throw std::logic_error(strprintf("GUI option %i has no corresponding node setting.", int(option)));
    }
}

// argumentValue() reads m_gui_options, so that member has to be declared before m_signer. The node
// is held by reference and must outlive the model.
OptionsModel::OptionsModel(interfaces::Node& node, GuiOptions options, QObject* parent)
    : QAbstractListModel(parent), m_node{node}, m_gui_options{std::move(options)}, m_signer{argumentValue("signer")} {}

std::vector<std::string> OptionsModel::NodeSettingNames()
{
    std::vector<std::string> names;
    for (const OptionID option : SHOWN_NODE_SETTINGS) names.push_back(NodeSettingName(option));
    return names;
}

// Gives an empty string for a name that has no entry, so a missing value and an empty one look
// alike to callers.
std::string OptionsModel::argumentValue(const std::string& name) const
{
    const auto it = m_gui_options.node_settings.find(name);
    return it == m_gui_options.node_settings.end() ? std::string{} : it->second;
}

// Appends one entry with a trailing space, such as "-dbcache=300 ", so the entries build up into
// one line of text.
void OptionsModel::addOverriddenOption(const std::string& name)
{
    m_overridden_by_command_line += QString::fromStdString("-" + name) + "=" + QString::fromStdString(argumentValue(name)) + " ";
}

// Returns false with error filled in when a node setting cannot be read. The members loaded after
// that check, such as the money font, then keep their initial values.
bool OptionsModel::Init(bilingual_str& error)
{
    checkAndMigrate();
    // Has to follow the migration: moving an old key goes through setOption(), which may raise the
    // restart flag although the value is already in place for this start.
    setRestartRequired(false);

    QSettings settings;
    if (!settings.contains("fHideTrayIcon")) settings.setValue("fHideTrayIcon", false);
    // The key stores "hide" while the member holds "show", so the value is inverted here and again
    // in setOption().
    m_show_tray_icon = !settings.value("fHideTrayIcon").toBool();
    Q_EMIT showTrayIconChanged(m_show_tray_icon);

    if (!settings.contains("fMinimizeToTray")) settings.setValue("fMinimizeToTray", false);
    // Without a tray icon there is nothing to minimize to, so the option reads as off. The stored
    // choice is left alone and counts again at the next start with the icon shown.
    m_minimize_to_tray = settings.value("fMinimizeToTray").toBool() && m_show_tray_icon;

    if (!settings.contains("fMinimizeOnClose")) settings.setValue("fMinimizeOnClose", false);
    m_minimize_on_close = settings.value("fMinimizeOnClose").toBool();

    if (!settings.contains("DisplayVorlentUnit")) {
        settings.setValue("DisplayVorlentUnit", QVariant::fromValue(VorlentUnit::VNT));
    }
    const QVariant unit = settings.value("DisplayVorlentUnit");
    // A stored unit the stream does not know loads as an invalid or out-of-range value.
    if (unit.canConvert<VorlentUnit>() && VorlentUnits::availableUnits().contains(unit.value<VorlentUnit>())) {
        m_display_unit = unit.value<VorlentUnit>();
    } else {
        m_display_unit = VorlentUnit::VNT;
        settings.setValue("DisplayVorlentUnit", QVariant::fromValue(m_display_unit));
    }

    if (!settings.contains("strThirdPartyTxUrls")) settings.setValue("strThirdPartyTxUrls", "");
    m_third_party_tx_urls = settings.value("strThirdPartyTxUrls", "").toString();

    if (!settings.contains("fCoinControlFeatures")) settings.setValue("fCoinControlFeatures", false);
    m_coin_control_features = settings.value("fCoinControlFeatures", false).toBool();

    if (!settings.contains("enable_psvt_controls")) settings.setValue("enable_psvt_controls", false);
    m_enable_psvt_controls = settings.value("enable_psvt_controls", false).toBool();

    for (const OptionID option : SHOWN_NODE_SETTINGS) {
        const std::string name = NodeSettingName(option);
        if (m_node.isSettingIgnored(name)) addOverriddenOption(name);
        try {
            // Called for its exception; the result is dropped. A stored value of the wrong type is
            // reported here with the setting's name, rather than later from a view asking for
            // data.
            getOption(option);
        } catch (const std::exception& e) {
            error.original = strprintf("Could not read setting \"%s\", %s.", name, e.what());
            error.translated = tr("Could not read setting \"%1\", %2.")
                                   .arg(QString::fromStdString(name), QString::fromStdString(e.what()))
                                   .toStdString();
            return false;
        }
    }

    if (!settings.contains("strDataDir")) settings.setValue("strDataDir", GUIUtil::getDefaultDataDirectory());

    if (!settings.contains("SubFeeFromAmount")) settings.setValue("SubFeeFromAmount", false);
    m_sub_fee_from_amount = settings.value("SubFeeFromAmount", false).toBool();

    // The newer key wins. The boolean key is consulted only while no font choice has been saved,
    // and with neither key the member keeps its initial value.
    if (settings.contains("FontForMoney")) {
        m_font_money = FontChoiceFromString(settings.value("FontForMoney").toString());
    } else if (settings.contains("UseEmbeddedMonospacedFont")) {
        m_font_money = settings.value("UseEmbeddedMonospacedFont").toBool() ? FontChoiceAbstract::EmbeddedFont
                                                                             : FontChoiceAbstract::BestSystemFont;
    }
    Q_EMIT fontForMoneyChanged(getFontForMoney());

    m_mask_values = settings.value("mask_values", false).toBool();
    return true;
}

// Clears the stored settings but leaves the members as they are, so the running model goes on
// showing the old values until a model is initialized again.
bool OptionsModel::Reset()
{
    // The backup comes first: when it cannot be written, clearing the store would lose
    // every GUI setting, so nothing is reset at all.
    QSettings settings;
    const fs::path backup = m_gui_options.data_dir / "guisettings.ini.bak";
    if (!BackupSettings(backup, settings)) {
        qWarning() << "Could not back up the GUI settings to" << GUIUtil::PathToQString(backup);
        return false;
    }
    m_node.resetSettings();

    // Read before the clear and written back after it, so the reset keeps the user's data
    // directory.
    const QString data_dir = settings.value("strDataDir", GUIUtil::getDefaultDataDirectory()).toString();
    settings.clear();
    settings.setValue("strDataDir", data_dir);
    settings.setValue("fReset", true);

    // Autostart is registered with the system, not in QSettings, so clearing the store does not
    // switch it off.
    if (GUIUtil::GetStartOnSystemStartup()) GUIUtil::SetStartOnSystemStartup(false);
    return true;
}

int OptionsModel::rowCount(const QModelIndex& parent) const
{
    // A row has no children: views that walk the tree would otherwise never end.
    return parent.isValid() ? 0 : OptionIDRowCount;
}

// Answers the edit role alone; for display and other roles a view gets an invalid QVariant.
QVariant OptionsModel::data(const QModelIndex& index, int role) const
{
    if (role != Qt::EditRole) return {};
    return getOption(OptionID(index.row()));
}

bool OptionsModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    bool ok{true};
    if (role == Qt::EditRole) ok = setOption(OptionID(index.row()), value);
    // Sent even when storing failed, so that a view reads back the value that really holds. Of the
    // options, only StartOnSystemStartup can report failure.
    Q_EMIT dataChanged(index, index);
    return ok;
}

// The suffix is empty for the live setting or "-prev" for the remembered one. GUI-side options
// ignore it. May throw when a node setting has an unusable type.
QVariant OptionsModel::getOption(OptionID option, const std::string& suffix) const
{
    const auto setting = [&] { return m_node.getPersistentSetting(NodeSettingName(option) + suffix); };
    QSettings settings;
    switch (option) {
    case StartOnSystemStartup: return GUIUtil::GetStartOnSystemStartup();
    case ShowTrayIcon: return m_show_tray_icon;
    case MinimizeToTray: return m_minimize_to_tray;
    case MinimizeOnClose: return m_minimize_on_close;
    case ThirdPartyTxUrls: return m_third_party_tx_urls;
    case CoinControlFeatures: return m_coin_control_features;
    case SubFeeFromAmount: return m_sub_fee_from_amount;
    case MaskValues: return m_mask_values;
    case DisplayUnit: return QVariant::fromValue(m_display_unit);
    case FontForMoney: return QVariant::fromValue(m_font_money);
    case EnablePSVTControls: return settings.value("enable_psvt_controls");
    case UseUPnP:
    case UseNatpmp:
    case Server: return SettingToBool(setting(), false);
    case SpendZeroConfChange:
    case Listen: return SettingToBool(setting(), true);
    case Language:
    case ExternalSignerPath: return QString::fromStdString(SettingToString(setting(), ""));
    case ThreadsScriptVerif: return qlonglong(SettingToInt(setting(), 0));
    case DatabaseCache: return qlonglong(SettingToInt(setting(), DEFAULT_DB_CACHE_MIB));
    case UseProxy:
    case UseSeparateProxyTor: return ParseProxyValue(SettingToString(setting(), "")).enabled;
    case ProxyHost:
    case ProxyPort:
    case SeparateProxyTorHost:
    case SeparateProxyTorPort: {
        const bool is_host = option == ProxyHost || option == SeparateProxyTorHost;
        const ProxyValue proxy = ParseProxyValue(SettingToString(setting(), ""));
        if (proxy.enabled) return is_host ? proxy.host : proxy.port;
        // A switched-off proxy shows the address that was last in use.
        if (suffix.empty()) return getOption(option, "-prev");
        const ProxyValue fallback = DefaultProxy();
        return is_host ? fallback.host : fallback.port;
    }
    case Prune: return PruneEnabled(setting());
    case PruneSize: {
        const common::SettingsValue value = setting();
        if (PruneEnabled(value)) return PruneSizeGB(value);
        // Same fallback as for the proxies: the live size, then the remembered one, then the
        // default.
        return suffix.empty() ? getOption(option, "-prev") : QVariant{DEFAULT_PRUNE_GB};
    }
    default: return {};
    }
}

QFont OptionsModel::getFontForChoice(const FontChoice& fc)
{
    if (std::holds_alternative<QFont>(fc)) return std::get<QFont>(fc);
    // Bold and the fixed pitch apply to the two built-in choices; a font the user picked is
    // returned unchanged above.
    QFont f = GUIUtil::fixedPitchFont(/*use_embedded_font=*/fc != UseBestSystemFont);
    f.setWeight(QFont::Bold);
    return f;
}

QFont OptionsModel::getFontForMoney() const
{
    return getFontForChoice(m_font_money);
}

// The stored text must stay readable by FontChoiceFromString(), which matches the same three
// spellings.
QString OptionsModel::FontChoiceToString(const FontChoice& fc)
{
    if (std::holds_alternative<QFont>(fc)) return QStringLiteral("custom, ") + std::get<QFont>(fc).toString();
    return std::get<FontChoiceAbstract>(fc) == FontChoiceAbstract::BestSystemFont ? QStringLiteral("best_system")
                                                                                : QStringLiteral("embedded");
}

OptionsModel::FontChoice OptionsModel::FontChoiceFromString(const QString& s)
{
    if (s == QLatin1String("best_system")) return FontChoiceAbstract::BestSystemFont;
    if (s == QLatin1String("embedded")) return FontChoiceAbstract::EmbeddedFont;
    if (s.startsWith(QLatin1String("custom, "))) {
        QFont f;
        // Skips the 8 characters of "custom, ", the space included; a changed prefix needs a
        // changed number.
        f.fromString(s.mid(8));
        return f;
    }
    // Text in none of the known forms falls back to the embedded font rather than failing.
    return FontChoiceAbstract::EmbeddedFont;
}

void OptionsModel::UpdateNodeSetting(OptionID option, const std::string& suffix, const common::SettingsValue& value)
{
    const bool numeric_as_text = option == ThreadsScriptVerif || option == Prune || option == PruneSize ||
                                 option == DatabaseCache;
    // Numbers of these options are stored as strings. Other values pass through as they are,
    // including the null value that setOption() uses to clear a "-prev" entry.
    if (numeric_as_text && value.isNum()) {
        m_node.updateRwSetting(NodeSettingName(option) + suffix, common::SettingsValue{value.getValStr()});
    } else {
        m_node.updateRwSetting(NodeSettingName(option) + suffix, value);
    }
}

// Pairs a member with its QSettings key for flags that need no signal and no restart, so
// setOption() can handle them in one branch.
std::pair<bool OptionsModel::*, const char*> OptionsModel::QtFlag(OptionID option)
{
    switch (option) {
    case MinimizeToTray: return {&OptionsModel::m_minimize_to_tray, "fMinimizeToTray"};
    case MinimizeOnClose: return {&OptionsModel::m_minimize_on_close, "fMinimizeOnClose"};
    case SubFeeFromAmount: return {&OptionsModel::m_sub_fee_from_amount, "SubFeeFromAmount"};
    case EnablePSVTControls: return {&OptionsModel::m_enable_psvt_controls, "enable_psvt_controls"};
    // Stands for MaskValues, but would also catch any other id and change the mask flag. A new
    // flag needs its own case here as well as in setOption().
    default: return {&OptionsModel::m_mask_values, "mask_values"};
    }
}

// Stores a value and, for live settings that need it, raises the restart flag. Calls itself with
// "-prev" to remember the details of a group that is off. Ids without a case are ignored and still
// return true.
bool OptionsModel::setOption(OptionID option, const QVariant& value, const std::string& suffix)
{
    // Compares with the value under the same suffix. An invalid QVariant counts as no change, and
    // an equal value neither rewrites the setting nor asks for a restart.
    const auto changed = [&] { return value.isValid() && value != getOption(option, suffix); };
    const auto update = [&](const common::SettingsValue& v) { UpdateNodeSetting(option, suffix, v); };
    QSettings settings;
    switch (option) {
    case StartOnSystemStartup:
        // The system's own autostart entry is the only store, so its result is passed straight
        // back.
        return GUIUtil::SetStartOnSystemStartup(value.toBool());
    case ShowTrayIcon:
        m_show_tray_icon = value.toBool();
        settings.setValue("fHideTrayIcon", !m_show_tray_icon);
        Q_EMIT showTrayIconChanged(m_show_tray_icon);
        break;
    case MinimizeToTray:
    case MinimizeOnClose:
    case SubFeeFromAmount:
    case EnablePSVTControls:
    case MaskValues: {
        const auto [member, key] = QtFlag(option);
        this->*member = value.toBool();
        settings.setValue(key, this->*member);
        break;
    }
    case CoinControlFeatures:
        m_coin_control_features = value.toBool();
        settings.setValue("fCoinControlFeatures", m_coin_control_features);
        Q_EMIT coinControlFeaturesChanged(m_coin_control_features);
        break;
    case UseUPnP:
        if (changed()) {
            update(value.toBool());
            // Port mapping is changed at once, without a restart. The call takes both switches, so
            // the other one is read from its setting.
            m_node.mapPort(value.toBool(), getOption(UseNatpmp).toBool());
        }
        break;
    case UseNatpmp:
        if (changed()) {
            update(value.toBool());
            m_node.mapPort(getOption(UseUPnP).toBool(), value.toBool());
        }
        break;
    case UseProxy:
    case UseSeparateProxyTor:
        if (changed()) {
            const ProxyOptions p = ProxyOptionsOf(option);
            // Must run before the live value is emptied: while the proxy is still on, the host and
            // port read below are the live ones, and they are copied to "-prev".
            if (suffix.empty() && !value.toBool()) setOption(option, true, "-prev");
            update(FormatProxyValue(value.toBool(), getOption(p.host).toString(), getOption(p.port).toString()));
            // Comes after the update, which takes the address from "-prev" when switching on.
            // Leaving the entry would make the next switch-off find "-prev" already enabled and
            // keep the old address there instead of the current one.
            if (suffix.empty() && value.toBool()) UpdateNodeSetting(option, "-prev", {});
            if (suffix.empty()) setRestartRequired(true);
        }
        break;
    case ProxyHost:
    case ProxyPort:
    case SeparateProxyTorHost:
    case SeparateProxyTorPort:
        if (changed()) {
            const ProxyOptions p = ProxyOptionsOf(option);
            if (suffix.empty() && !getOption(p.use).toBool()) {
                // The address waits in "-prev"; the live setting stays off.
                setOption(option, value, "-prev");
            } else if (option == p.host) {
                // The other half of the address is read without a suffix. With the proxy off that
                // read falls back to "-prev", so writing a host there keeps the port already
                // waiting, and the other way round.
                update(FormatProxyValue(true, value.toString(), getOption(p.port).toString()));
            } else {
                update(FormatProxyValue(true, getOption(p.host).toString(), value.toString()));
            }
            // An address that merely waits in "-prev" changes nothing for the node, so no restart
            // is asked for.
            if (suffix.empty() && getOption(p.use).toBool()) setRestartRequired(true);
        }
        break;
    case DisplayUnit:
        setDisplayUnit(value);
        break;
    case ThirdPartyTxUrls:
        if (m_third_party_tx_urls != value.toString()) {
            m_third_party_tx_urls = value.toString();
            settings.setValue("strThirdPartyTxUrls", m_third_party_tx_urls);
            setRestartRequired(true);
        }
        break;
    case Language:
    case ExternalSignerPath:
        if (changed()) {
            update(value.toString().toStdString());
            setRestartRequired(true);
            // The node's signer calls take a new command at once; one the command line gives stays.
            if (option == ExternalSignerPath && suffix.empty() && !m_node.isSettingIgnored("signer")) {
                m_signer = value.toString().toStdString();
            }
        }
        break;
    case FontForMoney: {
        const FontChoice fc = value.value<FontChoice>();
        if (m_font_money != fc) {
            settings.setValue("FontForMoney", FontChoiceToString(fc));
            m_font_money = fc;
            Q_EMIT fontForMoneyChanged(getFontForMoney());
        }
        break;
    }
    case ThreadsScriptVerif:
    case DatabaseCache:
        if (changed()) {
            update(int64_t{value.toLongLong()});
            setRestartRequired(true);
        }
        break;
    case Prune:
        if (changed()) {
            // Same order as for the proxies: save the size while it is still live, then write the
            // new state, then clear "-prev" after switching on.
            if (suffix.empty() && !value.toBool()) setOption(option, true, "-prev");
            update(PruneSetting(value.toBool(), getOption(PruneSize).toInt()));
            if (suffix.empty() && value.toBool()) UpdateNodeSetting(option, "-prev", {});
            if (suffix.empty()) setRestartRequired(true);
        }
        break;
    case PruneSize:
        if (changed()) {
            if (suffix.empty() && !getOption(Prune).toBool()) {
                setOption(option, value, "-prev");
            } else {
                // PruneSetting() asserts a size of at least 1, so 0 or a negative number is stored
                // as 1 GB, that is 953 MiB. The value is written as enabled because this branch is
                // reached for "-prev" or with pruning on.
                update(PruneSetting(true, std::max(1, value.toInt())));
            }
            if (suffix.empty() && getOption(Prune).toBool()) setRestartRequired(true);
        }
        break;
    case SpendZeroConfChange:
    case Listen:
    case Server:
        if (changed()) {
            update(value.toBool());
            setRestartRequired(true);
        }
        break;
    default:
        break;
    }
    return true;
}

// A null value is ignored, and one that cannot be converted selects VNT. An unchanged unit is
// neither stored nor signalled.
void OptionsModel::setDisplayUnit(const QVariant& new_unit)
{
    if (new_unit.isNull()) return;
    const VorlentUnit unit = new_unit.canConvert<VorlentUnit>() ? new_unit.value<VorlentUnit>() : VorlentUnit::VNT;
    if (unit == m_display_unit) return;
    m_display_unit = unit;
    QSettings settings;
    settings.setValue("DisplayVorlentUnit", QVariant::fromValue(m_display_unit));
    Q_EMIT displayUnitChanged(m_display_unit);
}

// Kept in QSettings rather than in a member, so the flag outlives this object; Init() clears it.
void OptionsModel::setRestartRequired(bool fRequired)
{
    QSettings settings;
    settings.setValue("fRestartRequired", fRequired);
}

bool OptionsModel::isRestartRequired() const
{
    QSettings settings;
    return settings.value("fRestartRequired", false).toBool();
}

// Follows m_signer, which starts from the constructor's node settings and changes with the option
// unless the node ignores the stored value.
bool OptionsModel::hasSigner()
{
    return !m_signer.empty();
}

// A target of 0 or less switches pruning off. Unlike setOption(), this does not raise the restart
// flag.
void OptionsModel::SetPruneTargetGB(int prune_target_gb)
{
    const common::SettingsValue cur = m_node.getPersistentSetting("prune");
    const common::SettingsValue next = PruneSetting(prune_target_gb > 0, prune_target_gb);
    m_node.forceSetting("prune", next);
    // Compares whole GB, so an equivalent hand-set value survives: 1900 MiB reads as 2 GB, and a
    // target of 2 leaves it as it is.
    if (PruneEnabled(cur) != PruneEnabled(next) || PruneSizeGB(cur) != PruneSizeGB(next)) {
        UpdateNodeSetting(Prune, "", next);
    }
    // If pruning was on and is now off, the old value is remembered; if it stays on, "-prev" is
    // cleared. If it was off before, "-prev" is left alone.
    if (PruneEnabled(cur)) UpdateNodeSetting(Prune, "-prev", PruneEnabled(next) ? common::SettingsValue{} : cur);
}

// The moves below depend on the old keys being there, not on the version number, so they can run
// at each start and do nothing once the keys are gone.
void OptionsModel::checkAndMigrate()
{
    QSettings settings;
    const int version = settings.value("nSettingsVersion", 0).toInt();
    if (version < SETTINGS_VERSION) {
        if (version < 130000 && settings.contains("nDatabaseCache") &&
            settings.value("nDatabaseCache").toLongLong() == 100) {
            settings.setValue("nDatabaseCache", qint64{DEFAULT_DB_CACHE_MIB});
        }
        settings.setValue("nSettingsVersion", SETTINGS_VERSION);
    }
    for (const char* key : {"addrProxy", "addrSeparateProxyTor"}) {
        if (settings.contains(key) && settings.value(key).toString().endsWith("%2")) {
            settings.setValue(key, DefaultProxyAddress());
        }
    }
    MigrateQtSetting(DatabaseCache, "nDatabaseCache");
    MigrateQtSetting(ThreadsScriptVerif, "nThreadsScriptVerif");
    MigrateQtSetting(SpendZeroConfChange, "bSpendZeroConfChange");
    MigrateQtSetting(ExternalSignerPath, "external_signer_path");
    MigrateQtSetting(UseUPnP, "fUseUPnP");
    MigrateQtSetting(UseNatpmp, "fUseNatpmp");
    MigrateQtSetting(Listen, "fListen");
    MigrateQtSetting(Server, "server");
    // Size before switch, and below each address before its switch. With the group still off, the
    // details go to "-prev" and the live setting stays null, so the switch can still be moved and
    // picks them up. In the reverse order a switched-on group would make the live setting
    // non-null, and its old details would be dropped.
    MigrateQtSetting(PruneSize, "nPruneSize");
    MigrateQtSetting(Prune, "bPrune");
    MigrateQtSetting(ProxyHost, "addrProxy");
    MigrateQtSetting(UseProxy, "fUseProxy");
    MigrateQtSetting(SeparateProxyTorHost, "addrSeparateProxyTor");
    MigrateQtSetting(UseSeparateProxyTor, "fUseSeparateProxyTor");
    MigrateQtSetting(Language, "language");
    // Runs after the moves, so that it works with the migrated settings.
    m_node.initParameterInteraction();
}

// Moves one old key to the node. A value the node already has wins, and the old key is removed
// either way, so it cannot come back at a later start.
void OptionsModel::MigrateQtSetting(OptionID option, const QString& qt_name)
{
    QSettings settings;
    if (!settings.contains(qt_name)) return;
    const QVariant value = settings.value(qt_name);
    if (m_node.getPersistentSetting(NodeSettingName(option)).isNull()) {
        if (option == ProxyHost || option == SeparateProxyTorHost) {
            const ProxyValue parsed = ParseProxyValue(value.toString());
            setOption(option, parsed.host);
            // Relies on each port id directly following its host id in the enum. For
            // "myproxy:9150" the first call stores the host with the port known so far, and this
            // one puts 9150 in its place.
            setOption(OptionID(option + 1), parsed.port);
        } else {
            setOption(option, value);
        }
    }
    settings.remove(qt_name);
}
