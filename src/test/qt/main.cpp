// One QApplication on the offscreen platform for the whole process, in a fresh home: the
// settings, temporary and runtime directories are the process's own, there is no session
// bus, and the first xdg-open on PATH only records its arguments, so no test reaches the
// developer's desktop or settings.
#include <chainparams.h>
#include <qt/guiutil.h>
#include <test/qt/util/app_child.h>
#include <test/qt/util/qt_test_env.h>
#include <test/util/tempdir.h>

#include <QStandardPaths>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include <sys/stat.h>

namespace qt_test {
namespace {
TestApplication* g_app{nullptr};
test_util::TempDir* g_home{nullptr};
} // namespace

TestApplication& App()
{
    return *g_app;
}

const fs::path& Home()
{
    return g_home->path();
}

fs::path OpenerLog()
{
    return Home() / "xdg-open.log";
}
} // namespace qt_test

int main(int argc, char** argv)
{
    static test_util::TempDir home;
    qt_test::g_home = &home;
    const std::string h = home.path().string();
    for (const char* dir : {"/config", "/tmp", "/runtime", "/bin"}) fs::create_directories(fs::path(h + dir));
    ::chmod((h + "/runtime").c_str(), 0700);
    {
        std::ofstream opener(h + "/bin/xdg-open");
        opener << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << qt_test::OpenerLog().string() << "'\n";
    }
    ::chmod((h + "/bin/xdg-open").c_str(), 0755);
    std::ofstream(qt_test::OpenerLog().string()).flush(); // watched by tests: it exists from the start
    const char* path = std::getenv("PATH");
    setenv("PATH", (h + "/bin:" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    setenv("HOME", h.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (h + "/config").c_str(), 1);
    setenv("TMPDIR", (h + "/tmp").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (h + "/runtime").c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("LANG", "C.UTF-8", 1);
    // The fonts at 96 DPI, or at the DPI a case of the layout tests gives.
    const char* font_dpi = std::getenv("VK_TEST_QT_FONT_DPI");
    setenv("QT_FONT_DPI", font_dpi ? font_dpi : "96", 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    unsetenv("LC_ALL");

    QStandardPaths::setTestModeEnabled(true);
    Q_INIT_RESOURCE(vorlent);
    Q_INIT_RESOURCE(vorlent_locale);
    SelectParams(ChainType::MAIN);

    // A child of an application test: its routine makes the process's application object.
    if (const char* child = std::getenv("VK_QT_APP_CHILD")) {
        const std::string name{child};
        unsetenv("VK_QT_APP_CHILD");
        return qt_test::RunAppChildRoutine(name.c_str(), argc, argv);
    }

    testing::InitGoogleTest(&argc, argv);
    // Listing the tests needs no application (and leaves nothing for the leak check to see).
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
    int qt_argc = 1;
    static char name[] = "test_qt";
    char* qt_argv[] = {name, nullptr};
    qt_test::TestApplication app(qt_argc, qt_argv);
    qt_test::g_app = &app;
    // As the application does before its first window: a font looked up before it is added
    // stays resolved to its fallback in Qt's font cache for the rest of the process.
    GUIUtil::LoadFont(QStringLiteral(":/fonts/monospace"));
    // As the application has it: message boxes with long texts fit the screen.
    GUIUtil::FitWindowsToScreen(app);
    const int rc = RUN_ALL_TESTS();
    qt_test::g_app = nullptr;
    return rc;
}
