// The GUI's settings store as a file on disk, as an older version or a damaged disk may have
// left it, read as the program reads it: checked first, then loaded. The check keeps the file
// as it was in its backup whenever it drops a value, and what it leaves holds nothing more to
// drop. Loading the options model from it never fails (the node's settings start empty, and
// only the migration writes them, in forms the model reads), leaves an available display unit
// and no key of an older layout, and is a fixed point: loading the same store again changes
// neither the store nor the node's settings.
#include <test/fuzz/fuzz.h>

#include <qt/optionsmodel.h>
#include <qt/settingscheck.h>
#include <qt/vorlent.h>
#include <qt/vorlentunits.h>
#include <test/qt/util/fake_node.h>
#include <util/translation.h>

#include <QFile>
#include <QGuiApplication>
#include <QSettings>
#include <QVariant>

#include <cassert>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

namespace {
const char* const ORGANIZATION{"VorlentKiv"};
const char* const OLD_KEYS[] = {
    "nDatabaseCache", "nThreadsScriptVerif", "bSpendZeroConfChange", "external_signer_path", "fUseUPnP",
    "fUseNatpmp", "fListen", "server", "nPruneSize", "bPrune", "addrProxy", "fUseProxy",
    "addrSeparateProxyTor", "fUseSeparateProxyTor", "language",
};
std::filesystem::path g_dir;
unsigned g_inputs{0};

void InitOptionsStore()
{
    // Every load writes the store's file several times, each synced to disk: a TMPDIR on a
    // memory file system makes the fuzzing several times faster.
    std::string dir{(std::filesystem::temp_directory_path() / "vk_fuzz_options_XXXXXX").string()};
    if (!mkdtemp(dir.data())) std::abort();
    g_dir = dir;
    std::filesystem::create_directories(g_dir / ORGANIZATION);
    std::atexit([] { std::filesystem::remove_all(g_dir); });
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("HOME", dir.c_str(), 1);
    static int argc{1};
    static char name[] = "fuzz_qt";
    static char* argv[] = {name, nullptr};
    // The money font is resolved on loading, which needs the GUI application.
    static QGuiApplication app{argc, argv};
    RegisterGuiMetaTypes();
    QCoreApplication::setOrganizationName(ORGANIZATION);
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(g_dir.string()));
}

std::string FileText(const QString& path)
{
    QFile file{path};
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll().toStdString();
}

std::string NodeSettings(const qt_test::FakeNode& node)
{
    std::string text;
    for (const auto& [name, value] : node.rw_settings) text += name + "=" + value.write() + ";";
    return text;
}

//! A value Qt's reader makes without its data stream, or a display unit: all the check leaves
//! for the stream.
bool UnstreamedOrUnit(const QVariant& value)
{
    switch (value.userType()) {
    case QMetaType::UnknownType:
    case QMetaType::QString:
    case QMetaType::QStringList:
    case QMetaType::QByteArray:
    case QMetaType::QRect:
    case QMetaType::QSize:
    case QMetaType::QPoint:
        return true;
    case QMetaType::QVariantList:
        for (const QVariant& item : value.toList()) {
            if (!UnstreamedOrUnit(item)) return false;
        }
        return true;
    default:
        return value.userType() == qMetaTypeId<VorlentUnit>();
    }
}

void Load(interfaces::Node& node)
{
    OptionsModel model{node, GuiOptions{}};
    bilingual_str error;
    assert(model.Init(error));
    assert(VorlentUnits::availableUnits().contains(model.getDisplayUnit()));
}
} // namespace

FUZZ_TARGET_INIT(options_store, InitOptionsStore)
{
    // A store of its own for every input: Qt keeps what it read of a file under its path, and
    // a file rewritten within the same instant at the same size would not be read again.
    const QString app_name = QStringLiteral("VorlentKiv-Qt-fuzz%1").arg(++g_inputs);
    const std::filesystem::path file = g_dir / ORGANIZATION / (app_name.toStdString() + ".conf");
    const QByteArray input(reinterpret_cast<const char*>(buffer.data()), int(buffer.size()));
    {
        QFile out{QString::fromStdString(file.string())};
        if (!out.open(QIODevice::WriteOnly)) std::abort();
        out.write(input);
    }
    std::vector<DroppedSetting> dropped;
    DropDamagedValues(input, dropped);
    SelectSettingsStore(app_name);
    assert(QSettings().fileName().toStdString() == file.string());
    const QString backup = QString::fromStdString(file.string() + ".bak");
    assert(QFile::exists(backup) == !dropped.empty());
    if (!dropped.empty()) {
        assert(FileText(backup) == input.toStdString());
        std::vector<DroppedSetting> again;
        DropDamagedValues(QByteArray::fromStdString(FileText(QSettings().fileName())), again);
        assert(again.empty());
        QFile::remove(backup);
    }
    {
        const QSettings settings;
        for (const QString& key : settings.allKeys()) assert(UnstreamedOrUnit(settings.value(key)));
    }

    qt_test::FakeNode node;
    Load(node);
    {
        const QSettings settings;
        for (const char* key : OLD_KEYS) assert(!settings.contains(key));
        assert(settings.value("nSettingsVersion").toInt() >= 280303);
    }
    QSettings{}.sync();
    const std::string store{FileText(QSettings().fileName())};
    const std::string node_settings{NodeSettings(node)};

    Load(node);
    QSettings{}.sync();
    assert(FileText(QSettings().fileName()) == store);
    assert(NodeSettings(node) == node_settings);

    std::filesystem::remove(file);
}
