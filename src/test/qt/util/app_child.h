#ifndef VORLENT_TEST_QT_UTIL_APP_CHILD_H
#define VORLENT_TEST_QT_UTIL_APP_CHILD_H

// The application object is the process's one QApplication, so a test of it runs in a child
// test_qt of its own: main() sees VK_QT_APP_CHILD and runs the routine of that name instead of
// the tests and their TestApplication. The routine makes its VorlentApplication, drives it and
// writes what it saw as "key=value" lines on its standard output; its result is the child's
// exit status. The test in the parent reads both.
//
//     QT_APP_CHILD(Quits) { VorlentApplication app; ...; qt_test::Report("shown", "1"); return app.exec(); }
//     const auto run{qt_test::RunAppChild("Quits", {"-regtest"})};   // in a TEST
//     EXPECT_EQ(run.status, 0); EXPECT_EQ(run.Value("shown"), "1");

#include <map>
#include <string>
#include <vector>

namespace qt_test {

using AppChildRoutine = int (*)(const std::vector<std::string>& args);

bool RegisterAppChild(const char* name, AppChildRoutine routine);
//! In the child: runs the routine of that name over the arguments after argv[0].
int RunAppChildRoutine(const char* name, int argc, char** argv);
//! A line of the child's report, written at once (the process may end without a flush).
void Report(const std::string& key, const std::string& value);

struct AppChildResult {
    bool exited{false}; //!< ended by exit, not by a signal
    int status{-1};
    std::string out, err;
    std::map<std::string, std::string> values;
    std::string Value(const std::string& key) const
    {
        const auto it = values.find(key);
        return it == values.end() ? "(none)" : it->second;
    }
};

//! Runs this binary as the named child and waits for its end (bounded).
AppChildResult RunAppChild(const std::string& name, const std::vector<std::string>& args);

} // namespace qt_test

#define QT_APP_CHILD(name)                                                                    \
    int AppChild_##name(const std::vector<std::string>& args);                                \
    [[maybe_unused]] const bool g_app_child_##name{qt_test::RegisterAppChild(#name, AppChild_##name)}; \
    int AppChild_##name([[maybe_unused]] const std::vector<std::string>& args)

#endif // VORLENT_TEST_QT_UTIL_APP_CHILD_H
