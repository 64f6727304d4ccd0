/*
 * Drives an options model and checks where a changed option ends up: in the Qt settings file, in
 * the node's settings.json, or in neither. Most tests build a node, run Init on a model over it,
 * change options through the model, then read the stores back directly rather than trusting the
 * model's own answer. Tests of migration and start-up values fill the stores before Init, since
 * that is when old Qt values move to the node. A fake node stands in where port mapping would
 * reach the network or a bad settings file must get as far as the model. The default QSettings
 * store and gArgs are shared by the whole process, so some tests tidy them up between cases.
 */
#include <qt/optionsmodel.h>

#include <common/args.h>
#include <qt/guiutil.h>
#include <test/qt/util/fake_node.h>
#include <test/qt/util/qt_test_env.h>
#include <test/qt/util/real_node.h>
#include <util/translation.h>

#include <QAbstractItemModelTester>
#include <QFile>
#include <QSettings>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {
using qt_test::RealNode;
using OM = OptionsModel;

//! The live Qt store read back through a second QSettings on its file.
QVariant QtStored(const QString& key)
{
    // Flushes the live store first, because the second object is opened by path and should see
    // what is on disk. A key that is absent comes back as an invalid QVariant, which the tests use
    // as the sign for "not stored".
    QSettings{}.sync();
    return QSettings(QSettings().fileName(), QSettings::IniFormat).value(key);
}

QStringList QtKeys()
{
    // Sorted so that lists can be compared whole. The sort is case sensitive, so upper case comes
    // first: "SubFeeFromAmount" stands before "enable_psvt_controls".
    QSettings{}.sync();
    QStringList keys = QSettings(QSettings().fileName(), QSettings::IniFormat).allKeys();
    keys.sort();
    return keys;
}

/** A real node's settings under a loaded options model, with Qt's model tester watching. */
struct Loaded {
    // Init runs in the body, once node, model and tester all exist. The check is an EXPECT because
    // the ASSERT macros return from the function and cannot be used in a constructor; a failed
    // Init is therefore reported, but the test goes on.
    explicit Loaded(const std::vector<std::string>& args = {}) : real{args}
    {
        bilingual_str error;
        EXPECT_TRUE(model.Init(error)) << error.original;
    }
    // The order of these three members matters: the model is built from the node and the tester
    // from the model, and destruction runs the other way, so neither outlives what it refers to.
    RealNode real;
    OptionsModel model{real.node(), real.Options()};
    // Fatal mode aborts the test program as soon as the model breaks a rule of Qt's item models,
    // instead of only logging it.
    QAbstractItemModelTester tester{&model, QAbstractItemModelTester::FailureReportingMode::Fatal};
};

/** A node that records its port-mapping calls; the real one would start mapping on the LAN. */
class MappingNode : public qt_test::FakeNode
{
public:
    // One (upnp, natpmp) pair for each call, in call order, so a test can check both the number of
    // calls and their arguments.
    std::vector<std::pair<bool, bool>> map_calls;
    void mapPort(bool upnp, bool natpmp) override { map_calls.emplace_back(upnp, natpmp); }
    // Gives the value as JSON text, which keeps two cases apart: a missing setting is an empty
    // text, while a stored empty string is a pair of quotes.
    std::string Stored(const std::string& name) const
    {
        const auto it = rw_settings.find(name);
        return it == rw_settings.end() ? "" : it->second.write();
    }
    // Joins all settings as name=json; so that one comparison also catches a setting that should
    // not be there. A lone false listen reads "listen=false;".
    std::string StoredAll() const
    {
        std::string text;
        for (const auto& [name, value] : rw_settings) text += name + "=" + value.write() + ";";
        return text;
    }
};

// What one option is expected to do: its value before any change, the value to set, and the store
// that must hold it. When qt_key and node_name are both null, as for StartOnSystemStartup, neither
// store is compared.
struct OptionRow {
    OM::OptionID id;
    QVariant unset;
    QVariant value;
    const char* qt_key;      // or nullptr when stored in the node
    QVariant qt_value;       // what the Qt store holds afterwards
    const char* node_name;   // or nullptr when stored in the Qt store
    const char* node_json;   // settings.json text afterwards
    bool restart;
};

TEST(OptionsModel, EveryOptionReadsItsDefaultAndLandsInItsStore)
{
    // An invalid QVariant that fills the qt_value column of rows without a qt_key; it is not
    // compared there.
    const QVariant none;
    const std::vector<OptionRow> rows{
        {OM::StartOnSystemStartup, false, true, nullptr, none, nullptr, nullptr, false},
        {OM::ShowTrayIcon, true, false, "fHideTrayIcon", true, nullptr, nullptr, false},
        {OM::MinimizeToTray, false, true, "fMinimizeToTray", true, nullptr, nullptr, false},
        {OM::UseUPnP, false, true, nullptr, none, "upnp", "true", false},
        {OM::UseNatpmp, false, true, nullptr, none, "natpmp", "true", false},
        {OM::MinimizeOnClose, false, true, "fMinimizeOnClose", true, nullptr, nullptr, false},
        {OM::UseProxy, false, true, nullptr, none, "proxy", R"("127.0.0.1:9050")", true},
        {OM::ProxyHost, "127.0.0.1", "10.1.2.3", nullptr, none, "proxy-prev", R"("10.1.2.3:9050")", false},
        {OM::ProxyPort, "9050", "9100", nullptr, none, "proxy-prev", R"("127.0.0.1:9100")", false},
        {OM::UseSeparateProxyTor, false, true, nullptr, none, "onion", R"("127.0.0.1:9050")", true},
        {OM::SeparateProxyTorHost, "127.0.0.1", "10.1.2.4", nullptr, none, "onion-prev", R"("10.1.2.4:9050")", false},
        {OM::SeparateProxyTorPort, "9050", "9101", nullptr, none, "onion-prev", R"("127.0.0.1:9101")", false},
        {OM::DisplayUnit, QVariant::fromValue(VorlentUnit::VNT), QVariant::fromValue(VorlentUnit::mVNT), "DisplayVorlentUnit",
         QVariant::fromValue(VorlentUnit::mVNT), nullptr, nullptr, false},
        {OM::ThirdPartyTxUrls, "", "https://explorer.invalid/tx/%s", "strThirdPartyTxUrls", "https://explorer.invalid/tx/%s",
         nullptr, nullptr, true},
        {OM::Language, "", "de", nullptr, none, "lang", R"("de")", true},
        {OM::FontForMoney, QVariant::fromValue(OM::FontChoice{OM::FontChoiceAbstract::EmbeddedFont}),
         QVariant::fromValue(OM::UseBestSystemFont), "FontForMoney", "best_system", nullptr, nullptr, false},
        {OM::CoinControlFeatures, false, true, "fCoinControlFeatures", true, nullptr, nullptr, false},
        {OM::SubFeeFromAmount, false, true, "SubFeeFromAmount", true, nullptr, nullptr, false},
        {OM::ThreadsScriptVerif, qlonglong{0}, qlonglong{3}, nullptr, none, "par", R"("3")", true},
        {OM::Prune, false, true, nullptr, none, "prune", R"("1907")", true},
        // Pruning is off: the size waits in prune-prev (5 GB are 4768 MiB, rounded down).
        {OM::PruneSize, 2, 5, nullptr, none, "prune-prev", R"("4768")", false},
        {OM::DatabaseCache, qlonglong{450}, qlonglong{1000}, nullptr, none, "dbcache", R"("1000")", true},
        {OM::ExternalSignerPath, "", "/opt/signer", nullptr, none, "signer", R"("/opt/signer")", true},
        {OM::SpendZeroConfChange, true, false, nullptr, none, "spendzeroconfchange", "false", true},
        {OM::Listen, true, false, nullptr, none, "listen", "false", true},
        {OM::Server, false, true, nullptr, none, "server", "true", true},
        {OM::EnablePSVTControls, false, true, "enable_psvt_controls", true, nullptr, nullptr, false},
        {OM::MaskValues, false, true, "mask_values", true, nullptr, nullptr, false},
    };
    // A newly added option fails here until it gets a row. Only the count is compared, so a row
    // entered twice could hide a missing one.
    ASSERT_EQ(int(rows.size()), OM::OptionIDRowCount);
    for (const OptionRow& row : rows) {
        SCOPED_TRACE(testing::Message() << "option " << int(row.id));
        // Port mapping is checked over a recording node: the real one would reach the LAN.
        const bool mapping = row.id == OM::UseUPnP || row.id == OM::UseNatpmp;
        // Just one of the two models is built for a row. The fake node is declared before its
        // model so that the model is destroyed first.
        std::optional<Loaded> real;
        MappingNode fake;
        std::optional<OptionsModel> fake_model;
        if (mapping) {
            fake_model.emplace(fake, GuiOptions{});
            bilingual_str error;
            ASSERT_TRUE(fake_model->Init(error));
        } else {
            real.emplace();
        }
        OptionsModel& model = mapping ? *fake_model : real->model;
        // These two lambdas hide which node is in use, so that the checks below read the same for
        // both.
        const auto stored = [&](const std::string& name) { return mapping ? fake.Stored(name) : real->real.Stored(name); };
        const auto stored_all = [&] { return mapping ? fake.StoredAll() : real->real.StoredAll(); };
        // For port-mapping rows this is the only tester; the other rows already have the one
        // inside Loaded.
        QAbstractItemModelTester tester{&model, QAbstractItemModelTester::FailureReportingMode::Fatal};
        ASSERT_EQ(model.rowCount(), 28);
        const QModelIndex index = model.index(int(row.id));
        EXPECT_EQ(model.data(index, Qt::EditRole), row.unset);
        // Values are offered under the edit role only; the display role must give nothing.
        EXPECT_FALSE(model.data(index, Qt::DisplayRole).isValid());
        // Taken before the change, to show further down that an option kept in Qt leaves
        // settings.json as it was.
        const std::string before_json = stored_all();
        // Created after Init, so only signals caused by the calls below are counted.
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
        // Start-on-login is refused by the desktop helpers here.
        EXPECT_EQ(model.setData(index, row.value, Qt::EditRole), row.id != OM::StartOnSystemStartup);
        // The row is announced even when setData refuses the value, so the count is one for
        // StartOnSystemStartup too.
        ASSERT_EQ(changed.size(), 1);
        EXPECT_EQ(changed[0][0].toModelIndex(), index);
        if (row.id != OM::StartOnSystemStartup) {
            EXPECT_EQ(model.getOption(row.id), row.value);
        }
        if (row.qt_key) {
            EXPECT_EQ(QtStored(row.qt_key), row.qt_value);
            EXPECT_EQ(stored_all(), before_json);
        }
        if (row.node_name) {
            EXPECT_EQ(stored(row.node_name), row.node_json);
            const std::string live{row.node_name};
            // The five characters cut off are "-prev": "proxy-prev" gives "proxy". The live
            // setting must still be missing, since editing a host, port or size while the feature
            // is off must not switch it on.
            if (live.ends_with("-prev")) {
                EXPECT_EQ(stored(live.substr(0, live.size() - 5)), "");
            }
        }
        EXPECT_EQ(model.isRestartRequired(), row.restart);
        // Another role changes nothing, answers true and still announces the row.
        EXPECT_TRUE(model.setData(index, row.unset, Qt::DisplayRole));
        EXPECT_EQ(changed.size(), 2);
        if (row.id != OM::StartOnSystemStartup) {
            EXPECT_EQ(model.getOption(row.id), row.value);
        }
        if (mapping) {
            // Still one call after two calls to setData: the one under the display role must not
            // reach the node.
            EXPECT_EQ(fake.map_calls.size(), 1u);
        }
        // The Qt store does not belong to this row's model and is not emptied with it. Without
        // this, values set here could be read as the next row's defaults. A failed ASSERT above
        // leaves the function and skips it.
        QSettings{}.clear();
    }
}

TEST(OptionsModel, AProxySwitchedOffParksItsAddressAndSwitchingOnRestoresIt)
{
    // Both proxies must follow the same rules, so each step runs once with the proxy options and
    // once with the onion ones. The live address sits under the plain name, a parked one under the
    // name with "-prev".
    for (const auto& [use, host, port, name] :
         {std::tuple{OM::UseProxy, OM::ProxyHost, OM::ProxyPort, std::string{"proxy"}},
          std::tuple{OM::UseSeparateProxyTor, OM::SeparateProxyTorHost, OM::SeparateProxyTorPort, std::string{"onion"}}}) {
        SCOPED_TRACE(name);
        Loaded l;
        // Written after Init, so the next line passes only if the model reads the node's present
        // value and not a copy taken at start-up.
        l.real.node().updateRwSetting(name, common::SettingsValue{"10.0.0.7:1080"});
        EXPECT_TRUE(l.model.getOption(use).toBool());
        l.model.setOption(use, false);
        // Switched off is stored as an empty string, not by removing the setting; the address
        // moves to -prev and host and port are read from there.
        EXPECT_EQ(l.real.Stored(name), R"("")");
        EXPECT_EQ(l.real.Stored(name + "-prev"), R"("10.0.0.7:1080")");
        EXPECT_EQ(l.model.getOption(host), "10.0.0.7");
        EXPECT_EQ(l.model.getOption(port), "1080");
        EXPECT_TRUE(l.model.isRestartRequired());

        // While off, a new host waits in -prev and needs no restart.
        l.model.setRestartRequired(false);
        l.model.setOption(host, "10.0.0.8");
        EXPECT_EQ(l.real.Stored(name), R"("")");
        EXPECT_EQ(l.real.Stored(name + "-prev"), R"("10.0.0.8:1080")");
        EXPECT_FALSE(l.model.isRestartRequired());

        l.model.setOption(use, true);
        // Switching on moves the parked address back and removes -prev altogether, so the last
        // check expects a missing setting and not an empty string.
        EXPECT_EQ(l.real.Stored(name), R"("10.0.0.8:1080")");
        EXPECT_EQ(l.real.Stored(name + "-prev"), "");
        // While on, a port change rewrites the live value and asks for a restart.
        l.model.setRestartRequired(false);
        l.model.setOption(port, "1081");
        EXPECT_EQ(l.real.Stored(name), R"("10.0.0.8:1081")");
        EXPECT_TRUE(l.model.isRestartRequired());
    }
}

TEST(OptionsModel, MalformedProxyTextsReadAsSwitchedOff)
{
    for (const char* text : {"10.0.0.7", "fe80::1:9050", "a:b:c", "", ":", "10.0.0.7:"}) {
        SCOPED_TRACE(text);
        Loaded l;
        l.real.node().updateRwSetting("proxy", common::SettingsValue{text});
        EXPECT_FALSE(l.model.getOption(OM::UseProxy).toBool());
        EXPECT_EQ(l.model.getOption(OM::ProxyHost), "127.0.0.1");
        EXPECT_EQ(l.model.getOption(OM::ProxyPort), "9050");
    }
    EXPECT_EQ(DefaultProxyAddress(), "127.0.0.1:9050");
}

TEST(OptionsModel, PruneReadsTurnsOffAndBack)
{
    // The setting holds MiB while the model shows GB of 1000^3 bytes, rounded up. 1907 MiB are
    // 1,999,634,432 bytes and read as 2; 550 MiB are about 0.58 GB and read as 1. Neither "0" nor
    // "1" counts as switched on, and both show the default of 2 GB. The value may be stored as a
    // string or as a number.
    struct Case {
        common::SettingsValue stored;
        bool on;
        int gb;
    };
    // Sizes past 32 bits of MiB, as the options dialog stores from about 2,251,800 GB on; past
    // the largest int of GB they read as that.
    for (const Case& c : {Case{"1907", true, 2}, Case{"1", false, 2}, Case{"0", false, 2}, Case{"550", true, 1},
                          Case{int64_t{953}, true, 1}, Case{"4294967296", true, 4503600},
                          Case{"2047999999046", true, 2147483647}, Case{"9223372036854775807", true, 2147483647}}) {
        SCOPED_TRACE(c.stored.write());
        Loaded l;
        l.real.node().updateRwSetting("prune", c.stored);
        EXPECT_EQ(l.model.getOption(OM::Prune).toBool(), c.on);
        EXPECT_EQ(l.model.getOption(OM::PruneSize).toInt(), c.gb);
    }
    Loaded l;
    // Pruning is parked like a proxy address, except that off is stored as "0" instead of an empty
    // string. The size stays visible while off because it is then read from prune-prev.
    l.real.node().updateRwSetting("prune", common::SettingsValue{"1907"});
    l.model.setOption(OM::Prune, false);
    EXPECT_EQ(l.real.Stored("prune"), R"("0")");
    EXPECT_EQ(l.real.Stored("prune-prev"), R"("1907")");
    EXPECT_EQ(l.model.getOption(OM::PruneSize).toInt(), 2);
    l.model.setOption(OM::Prune, true);
    EXPECT_EQ(l.real.Stored("prune"), R"("1907")");
    EXPECT_EQ(l.real.Stored("prune-prev"), "");
    // With pruning on, a size change rewrites the live value.
    l.model.setRestartRequired(false);
    l.model.setOption(OM::PruneSize, 1);
    // 1 GB is 953.67 MiB and is stored rounded down as 953. Reading rounds up again, so a size in
    // whole GB survives the round trip.
    EXPECT_EQ(l.real.Stored("prune"), R"("953")");
    EXPECT_TRUE(l.model.isRestartRequired());
    // The largest size the dialog offers, turned off and on again.
    l.model.setOption(OM::PruneSize, 2147483647);
    // 2147483647 GB come to 2047999999046.3 MiB, far beyond 32 bits. Parking and restoring must
    // carry the full number, and reading it back must give the same int.
    EXPECT_EQ(l.real.Stored("prune"), R"("2047999999046")");
    l.model.setOption(OM::Prune, false);
    EXPECT_EQ(l.real.Stored("prune-prev"), R"("2047999999046")");
    l.model.setOption(OM::Prune, true);
    EXPECT_EQ(l.real.Stored("prune"), R"("2047999999046")");
    EXPECT_EQ(l.model.getOption(OM::PruneSize).toInt(), 2147483647);
}

TEST(OptionsModel, PruneTargetIsForcedForTheRunAndStoredOnlyOnAChange)
{
    // A target of 0 means off. The forced column is what -prune must say for the current run, and
    // it is filled even when nothing needs to be stored, as in the first case.
    struct Case {
        std::optional<std::string> stored;
        int target;
        std::string prune_after;
        std::string prev_after;
        std::string forced;
    };
    for (const Case& c : {
             Case{std::nullopt, 0, "", "", "0"},
             Case{"1907", 0, R"("0")", R"("1907")", "0"},
             Case{"1907", 2, R"("1907")", "", "1907"}, // same size: only -prev goes
             Case{std::nullopt, 2, R"("1907")", "", "1907"},
             Case{"1907", 5, R"("4768")", "", "4768"},
         }) {
        SCOPED_TRACE(c.stored.value_or("-") + " " + std::to_string(c.target));
        Loaded l;
        if (c.stored) l.real.node().updateRwSetting("prune", common::SettingsValue{*c.stored});
        // A leftover parked size, there in each case to show what happens to it. Storing 1907 and
        // then choosing 0 replaces this 4768 with 1907; choosing 2 or 5 removes it.
        l.real.node().updateRwSetting("prune-prev", common::SettingsValue{"4768"});
        l.model.SetPruneTargetGB(c.target);
        EXPECT_EQ(gArgs.GetArg("-prune", ""), c.forced);
        EXPECT_EQ(l.real.Stored("prune"), c.prune_after);
        // Cases without a stored prune value leave this unchecked, so their prev_after column
        // carries no expectation.
        if (c.stored) {
            EXPECT_EQ(l.real.Stored("prune-prev"), c.prev_after);
        }
        EXPECT_FALSE(l.model.isRestartRequired());
        // The forced value was seen through gArgs, which outlives this case's node, so it is
        // withdrawn before the next case starts.
        l.real.node().forceSetting("prune", {});
    }
}

TEST(OptionsModel, PortMappingIsAppliedAtOnceAndOnlyOnAChange)
{
    MappingNode node;
    OptionsModel model{node, GuiOptions{}};
    // Put straight into the node, so natpmp is already on before the model is asked to change
    // anything.
    node.rw_settings["natpmp"] = true;
    model.setOption(OM::UseUPnP, false);
    EXPECT_TRUE(node.map_calls.empty());
    // Each call hands over both flags, not just the changed one. UPnP on gives (true, true);
    // NAT-PMP on changes nothing and makes no call; NAT-PMP off gives (true, false). Hence two
    // calls for three changes.
    model.setOption(OM::UseUPnP, true);
    model.setOption(OM::UseNatpmp, true);
    model.setOption(OM::UseNatpmp, false);
    EXPECT_EQ(node.map_calls, (std::vector<std::pair<bool, bool>>{{true, true}, {true, false}}));
    EXPECT_FALSE(model.isRestartRequired());
}

TEST(OptionsModel, FontChoicesAndDisplayUnit)
{
    // A stored text and the choice it must be read as. The "custom, " prefix is case sensitive, so
    // "Custom, Sans,..." is not taken as a font description. Unknown texts fall back to the
    // embedded font, and an empty description after the prefix gives a default QFont.
    struct Case {
        const char* text;
        OM::FontChoice choice;
    };
    for (const Case& c : {Case{"best_system", OM::UseBestSystemFont},
                          Case{"embedded", OM::FontChoice{OM::FontChoiceAbstract::EmbeddedFont}},
                          Case{"custom, ", OM::FontChoice{QFont{}}},
                          Case{"Custom, Sans,10,-1,5,50,0,0,0,0,0", OM::FontChoice{OM::FontChoiceAbstract::EmbeddedFont}},
                          Case{"other", OM::FontChoice{OM::FontChoiceAbstract::EmbeddedFont}}}) {
        SCOPED_TRACE(c.text);
        EXPECT_TRUE(OM::FontChoiceFromString(c.text) == c.choice);
    }
    EXPECT_EQ(OM::FontChoiceToString(OM::UseBestSystemFont), "best_system");
    QFont custom{"DejaVu Sans", 13};
    // Writing a custom font as text and reading it back must give an equal choice, otherwise the
    // font would change after a restart.
    EXPECT_TRUE(OM::FontChoiceFromString(OM::FontChoiceToString(custom)) == OM::FontChoice{custom});
    EXPECT_EQ(OM::getFontForChoice(OM::UseBestSystemFont).weight(), QFont::Bold);

    Loaded l;
    QSignalSpy units(&l.model, &OM::displayUnitChanged);
    // Init has already written this key. Removing it makes a needless write visible: neither an
    // invalid value nor the unit already in use may bring it back or send a signal.
    QSettings{}.remove("DisplayVorlentUnit");
    l.model.setDisplayUnit(QVariant{});
    l.model.setDisplayUnit(QVariant::fromValue(VorlentUnit::VNT));
    EXPECT_EQ(units.size(), 0);
    EXPECT_FALSE(QtStored("DisplayVorlentUnit").isValid());
    l.model.setDisplayUnit(QVariant::fromValue(VorlentUnit::KEL));
    ASSERT_EQ(units.size(), 1);
    EXPECT_EQ(units[0][0].value<VorlentUnit>(), VorlentUnit::KEL);
    EXPECT_EQ(l.model.getDisplayUnit(), VorlentUnit::KEL);

    QSignalSpy fonts(&l.model, &OM::fontForMoneyChanged);
    // The embedded font is already the choice, so setting it again must stay silent. The signal
    // after the real change carries the resulting QFont, not the FontChoice.
    l.model.setOption(OM::FontForMoney, QVariant::fromValue(OM::FontChoice{OM::FontChoiceAbstract::EmbeddedFont}));
    EXPECT_EQ(fonts.size(), 0);
    l.model.setOption(OM::FontForMoney, QVariant::fromValue(OM::FontChoice{custom}));
    ASSERT_EQ(fonts.size(), 1);
    EXPECT_EQ(fonts[0][0].value<QFont>(), custom);

    l.model.setRestartRequired(false);
    // The list is empty already. A changed list asks for a restart, but setting the same text must
    // not.
    l.model.setOption(OM::ThirdPartyTxUrls, "");
    EXPECT_FALSE(l.model.isRestartRequired());
}

TEST(OptionsModel, NodeSettingsOfTheWrongTypeThrowAndCommandLineValuesAreNeverWritten)
{
    {
        Loaded l;
        // A number where a boolean is expected. The exception comes from reading the option, not
        // from storing it.
        l.real.node().updateRwSetting("listen", common::SettingsValue{5});
        EXPECT_ANY_THROW(l.model.getOption(OM::Listen));
    }
    {
        // Init reports it with the setting's name. (The real node's own parameter
        // interaction already refuses such a file before the GUI reads it.)
        qt_test::FakeNode node;
        node.rw_settings["listen"] = 5;
        OptionsModel model{node, GuiOptions{}};
        bilingual_str error;
        EXPECT_FALSE(model.Init(error));
        // Only the start of the message is compared; the exception's own text follows it. The
        // whole message is printed on failure.
        EXPECT_TRUE(error.original.starts_with("Could not read setting \"listen\", ")) << error.original;
        EXPECT_FALSE(error.translated.empty());
        // The later steps did not run.
        EXPECT_FALSE(QtStored("strDataDir").isValid());
        QSettings{}.clear();
    }
    // Options kept in the Qt store have no node setting to name, and asking for one is a
    // programming error. The message gives the option's number in the enum, 27 for MaskValues, the
    // last of the 28.
    EXPECT_THROW(NodeSettingName(OM::ShowTrayIcon), std::logic_error);
    try {
        NodeSettingName(OM::MaskValues);
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "GUI option 27 has no corresponding node setting.");
    }
    Loaded l{{"-dbcache=100", "-listen=0"}};
    // Each overridden option is written as -name=value followed by a space, including the last
    // one.
    EXPECT_EQ(l.model.getOverriddenByCommandLine(), "-dbcache=100 -listen=0 ");
    // The model shows what persists, not what the command line forces.
    EXPECT_EQ(l.model.getOption(OM::DatabaseCache), qlonglong{450});
    EXPECT_EQ(l.real.StoredAll(), "");
}

// The signer the send page asks for: read once with the options, it follows the dialog's change
// (the node's own signer calls take it at once) but never over the command line's. The node's
// own reading of the arguments is the reference.
TEST(OptionsModel, TheSignerFollowsTheDialogButNotOverTheCommandLine)
{
    // An empty -signer= on the command line still counts as given: it hides the stored path and
    // keeps a path set in the dialog from taking effect. A null stored or qt_stored means the
    // store is left without that key.
    const struct {
        const char* what;
        std::vector<std::string> command_line;
        const char* stored;    // in settings.json before start-up, or nullptr
        const char* qt_stored; // under the old Qt key, migrated at Init, or nullptr
        bool before;
        const char* set; // in the dialog
        bool after;
    } cases[] = {
        {"none, then one set", {}, nullptr, nullptr, false, "/usr/bin/sign", true},
        {"a stored one cleared", {}, "/stored/sign", nullptr, true, "", false},
        {"an old Qt setting migrated, then changed", {}, nullptr, "/old/sign", true, "/new/sign", true},
        {"the command line's stays when cleared", {"-signer=/cmd/sign"}, nullptr, nullptr, true, "", true},
        {"an empty one on the command line stays empty", {"-signer="}, "/stored/sign", nullptr, false, "/usr/bin/sign", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Built step by step instead of through Loaded, because the stores must be filled before
        // Init reads and migrates them.
        RealNode real{c.command_line};
        if (c.stored) real.node().updateRwSetting("signer", c.stored);
        if (c.qt_stored) QSettings{}.setValue("external_signer_path", c.qt_stored);
        OptionsModel model{real.node(), real.Options()};
        bilingual_str error;
        ASSERT_TRUE(model.Init(error)) << error.original;
        EXPECT_EQ(model.hasSigner(), c.before);
        // The model's answer must match the node's arguments both before and after the change, so
        // the two cannot drift apart.
        EXPECT_EQ(model.hasSigner(), !gArgs.GetArg("-signer", "").empty());
        model.setOption(OM::ExternalSignerPath, QString{c.set});
        EXPECT_EQ(model.hasSigner(), c.after);
        EXPECT_EQ(model.hasSigner(), !gArgs.GetArg("-signer", "").empty());
    }
}

// ---- Persistence: Init, migration and reset on prepared stores.

struct Prepared {
    // Contents for the two stores before Init: Qt keys here, node settings below.
    std::vector<std::pair<QString, QVariant>> qt;
    std::vector<std::pair<std::string, common::SettingsValue>> node;
};

TEST(OptionsModel, AFreshStoreGetsItsDefaultsWritten)
{
    Loaded l;
    // Init writes these keys even when the user has changed nothing. FontForMoney and mask_values
    // also live in the Qt store but are missing here, since they are not written until they
    // change. settings.json stays empty.
    EXPECT_EQ(QtKeys(), (QStringList{"DisplayVorlentUnit", "SubFeeFromAmount", "enable_psvt_controls",
                                     "fCoinControlFeatures", "fHideTrayIcon", "fMinimizeOnClose", "fMinimizeToTray",
                                     "fRestartRequired", "nSettingsVersion", "strDataDir", "strThirdPartyTxUrls"}));
    EXPECT_EQ(QtStored("nSettingsVersion").toInt(), 280303);
    EXPECT_EQ(QtStored("strDataDir").toString(), GUIUtil::getDefaultDataDirectory());
    EXPECT_EQ(QtStored("DisplayVorlentUnit").value<VorlentUnit>(), VorlentUnit::VNT);
    EXPECT_EQ(l.real.StoredAll(), "");
}

TEST(OptionsModel, OldStoresMigrateIntoNodeSettings)
{
    // One old store and what Init must make of it. The check is optional and holds what the json
    // text and the removed keys cannot show.
    struct Case {
        const char* what;
        Prepared before;
        std::string json;           // settings.json afterwards
        QStringList gone;           // Qt keys removed
        std::function<void(OptionsModel&)> check;
    };
    // A cache size is dropped at version 120000 but kept at 130000. An address ending in the
    // placeholder "%2" is dropped, or becomes the default address if the proxy was in use. A proxy
    // that was off is parked under -prev instead of being lost. A value already in the node wins
    // over the Qt one, whose key is still removed.
    const std::vector<Case> cases{
        {"version 120000, cache 100", {{{"nSettingsVersion", 120000}, {"nDatabaseCache", qlonglong{100}}}, {}}, "",
         {"nDatabaseCache"}, {}},
        {"version 130000, cache 100", {{{"nSettingsVersion", 130000}, {"nDatabaseCache", qlonglong{100}}}, {}},
         R"(dbcache="100";)", {"nDatabaseCache"}, {}},
        {"old placeholder proxy", {{{"addrProxy", "127.0.0.1:%2"}}, {}}, "", {"addrProxy"}, {}},
        {"old placeholder proxy in use", {{{"addrProxy", "127.0.0.1:%2"}, {"fUseProxy", true}}, {}},
         R"(proxy="127.0.0.1:9050";)", {"addrProxy", "fUseProxy"}, {}},
        {"proxy off", {{{"addrProxy", "10.0.0.9:1080"}, {"fUseProxy", false}}, {}}, R"(proxy-prev="10.0.0.9:1080";)",
         {"addrProxy", "fUseProxy"}, [](OptionsModel& m) { EXPECT_EQ(m.getOption(OM::ProxyHost), "10.0.0.9"); }},
        {"proxy on", {{{"addrProxy", "10.0.0.9:1080"}, {"fUseProxy", true}}, {}}, R"(proxy="10.0.0.9:1080";)",
         {"addrProxy", "fUseProxy"}, {}},
        {"tor proxy on", {{{"addrSeparateProxyTor", "10.0.0.5:9150"}, {"fUseSeparateProxyTor", true}}, {}},
         R"(onion="10.0.0.5:9150";)", {"addrSeparateProxyTor", "fUseSeparateProxyTor"}, {}},
        {"prune size before its flag", {{{"nPruneSize", 5}, {"bPrune", true}}, {}}, R"(prune="4768";)",
         {"nPruneSize", "bPrune"}, {}},
        {"node value wins", {{{"fListen", false}, {"language", "fr"}}, {{"listen", true}}},
         R"(lang="fr";listen=true;)", {"fListen", "language"}, {}},
        {"embedded font flag false", {{{"UseEmbeddedMonospacedFont", false}}, {}}, "", {}, [](OptionsModel& m) {
             EXPECT_EQ(OM::FontChoiceToString(OM::FontChoiceFromString("best_system")), "best_system");
             EXPECT_TRUE(m.getOption(OM::FontForMoney).value<OM::FontChoice>() == OM::UseBestSystemFont);
             // The old flag still decides the font but is not migrated: it stays in the store and
             // no FontForMoney is written.
             EXPECT_TRUE(QtStored("UseEmbeddedMonospacedFont").isValid());
             EXPECT_FALSE(QtStored("FontForMoney").isValid());
         }},
        {"unknown stored unit", {{{"DisplayVorlentUnit", QVariant{}}}, {}}, "", {}, [](OptionsModel& m) {
             EXPECT_EQ(m.getDisplayUnit(), VorlentUnit::VNT);
             EXPECT_EQ(QtStored("DisplayVorlentUnit").value<VorlentUnit>(), VorlentUnit::VNT);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RealNode real;
        for (const auto& [name, value] : c.before.node) real.node().updateRwSetting(name, value);
        {
            // The inner scope ends this object, which writes its values out, before the model
            // opens the store.
            QSettings settings;
            for (const auto& [key, value] : c.before.qt) settings.setValue(key, value);
        }
        OptionsModel model{real.node(), real.Options()};
        bilingual_str error;
        ASSERT_TRUE(model.Init(error)) << error.original;
        // The whole of settings.json is compared, so a setting migrated by mistake fails too.
        EXPECT_EQ(real.StoredAll(), c.json);
        for (const QString& key : c.gone) EXPECT_FALSE(QtStored(key).isValid()) << key.toStdString();
        EXPECT_EQ(QtStored("nSettingsVersion").toInt(), 280303);
        EXPECT_FALSE(model.isRestartRequired());
        if (c.check) c.check(model);
    }
}

TEST(OptionsModel, AStoredUnitTheStreamDoesNotKnowIsRewrittenAsUnitZero)
{
    RealNode real;
    const QString file = QSettings().fileName();
    {
        // The value must be on disk before the file is edited as plain text, so the QSettings
        // object ends with this scope.
        QSettings settings;
        settings.setValue("DisplayVorlentUnit", QVariant::fromValue(VorlentUnit::KEL));
    }
    // The unit's byte in the streamed value becomes 7, a unit that does not exist.
    QFile f{file};
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    QByteArray text = f.readAll();
    f.close();
    const int at = text.indexOf("DisplayVorlentUnit=");
    ASSERT_GE(at, 0);
    // The streamed value is written in parentheses and the unit is its last byte. The piece cut
    // out stops just before the closing one and so ends with that byte's escape, "\x3" for KEL.
    // Swapping the last character gives "\x7".
    const int end = text.indexOf(')', at);
    ASSERT_GT(end, 0);
    QByteArray line = text.mid(at, end - at);
    ASSERT_TRUE(line.endsWith("\\x3")) << line.toStdString();
    text.replace(line, line.left(line.size() - 1) + "7");
    // Qt keeps the parsed file and reads it again only when its size or modification time
    // changed; one more line makes the size differ even within one tick of the clock.
    text.append('\n');
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
    f.close();

    OptionsModel model{real.node(), real.Options()};
    bilingual_str error;
    ASSERT_TRUE(model.Init(error));
    EXPECT_EQ(model.getDisplayUnit(), VorlentUnit::VNT);
    // Read from the file by path: Init must also have replaced the unknown unit in the store, not
    // just ignored it in memory.
    QSettings reread{file, QSettings::IniFormat};
    EXPECT_EQ(reread.value("DisplayVorlentUnit").value<VorlentUnit>(), VorlentUnit::VNT);
}

TEST(OptionsModel, ResetBacksUpClearsAndResetsTheNode)
{
    Loaded l;
    // One change in each store, so the reset has something to undo in both.
    l.model.setOption(OM::MinimizeOnClose, true);
    l.model.setOption(OM::Listen, false);
    QSettings{}.setValue("strDataDir", "/data/chosen");
    // A key that belongs to no option. The backup must include it and the reset must remove it,
    // while the data directory set above has to survive.
    QSettings{}.setValue("MainWindowGeometry", QByteArray{"\x01\x02"});
    const QStringList before = QtKeys();
    ASSERT_TRUE(l.model.Reset());
    EXPECT_EQ(QtKeys(), (QStringList{"fReset", "strDataDir"}));
    EXPECT_EQ(QtStored("strDataDir"), "/data/chosen");
    EXPECT_EQ(QtStored("fReset").toBool(), true);
    EXPECT_EQ(l.real.StoredAll(), "");
    const QString backup = GUIUtil::PathToQString(l.real.NetDir() / "guisettings.ini.bak");
    {
        // The scope closes the backup before the second reset writes to the same path.
        QSettings saved{backup, QSettings::IniFormat};
        QStringList keys = saved.allKeys();
        keys.sort();
        EXPECT_EQ(keys, before);
        EXPECT_EQ(saved.value("fMinimizeOnClose").toBool(), true);
        EXPECT_EQ(saved.value("MainWindowGeometry").toByteArray(), QByteArray("\x01\x02"));
    }
    // A second reset overwrites the backup with the store as it is now.
    ASSERT_TRUE(l.model.Reset());
    // Only the two keys left by the first reset may be here; any older key would mean the backup
    // was merged instead of replaced.
    QSettings saved{backup, QSettings::IniFormat};
    QStringList keys = saved.allKeys();
    keys.sort();
    EXPECT_EQ(keys, (QStringList{"fReset", "strDataDir"}));
}

TEST(OptionsModel, AResetWhoseBackupCannotBeWrittenResetsNothing)
{
    Loaded l;
    l.model.setOption(OM::MinimizeOnClose, true);
    l.model.setOption(OM::Listen, false);
    // A directory at the backup's path makes writing a file there fail. The reset must notice this
    // before it clears anything, so both stores have to match the copies taken next.
    fs::create_directories(l.real.NetDir() / "guisettings.ini.bak");
    const QStringList before = QtKeys();
    const std::string json = l.real.StoredAll();
    EXPECT_FALSE(l.model.Reset());
    EXPECT_EQ(QtKeys(), before);
    EXPECT_EQ(QtStored("fMinimizeOnClose").toBool(), true);
    EXPECT_EQ(l.real.StoredAll(), json);
    // Makes sure the copy was not empty; otherwise the comparison above would prove nothing about
    // the node's settings.
    EXPECT_EQ(json, "listen=false;");
}
} // namespace
