/*
 * Runs a registered routine in a second process of the same test binary and brings its results
 * back. RunAppChild starts the binary with the routine's name in the environment; in the child,
 * RunAppChildRoutine looks that name up and Report writes lines that the parent splits into
 * values.
 */
#include <test/qt/util/app_child.h>

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>

#include <unistd.h>

namespace qt_test {
namespace {
// Registration happens while globals of other source files are initialised, in no fixed order
// between files, so the map is created on first use.
std::map<std::string, AppChildRoutine>& AppChildRoutines()
{
    static std::map<std::string, AppChildRoutine> routines;
    return routines;
}
} // namespace

bool RegisterAppChild(const char* name, AppChildRoutine routine)
{
    // emplace keeps the first routine under a name; a duplicate is ignored and gives false.
    return AppChildRoutines().emplace(name, routine).second;
}

int RunAppChildRoutine(const char* name, int argc, char** argv)
{
    const auto it = AppChildRoutines().find(name);
    if (it == AppChildRoutines().end()) {
        std::fprintf(stderr, "no child routine %s\n", name);
        return 99;
    }
    return it->second(std::vector<std::string>(argv + 1, argv + argc));
}

void Report(const std::string& key, const std::string& value)
{
    std::string line = key + "=";
    // A line break would split the report, so "a\nb" is sent as "a|b".
    for (const char c : value) line += c == '\n' ? '|' : c;
    line += '\n';
    // Straight to the descriptor: a child that ends by _Exit flushes no stdio buffer.
    [[maybe_unused]] const auto written = ::write(STDOUT_FILENO, line.data(), line.size());
}

AppChildResult RunAppChild(const std::string& name, const std::vector<std::string>& args)
{
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("VK_QT_APP_CHILD", QString::fromStdString(name));
    child.setProcessEnvironment(env);
    QStringList arguments;
    for (const auto& a : args) arguments.append(QString::fromStdString(a));
    child.start(QCoreApplication::applicationFilePath(), arguments);
    AppChildResult result;
    // The limit is four minutes. After it the result keeps exited false and status -1.
    if (!child.waitForFinished(240'000)) {
        child.kill();
        child.waitForFinished();
        result.err = "the child did not end: " + child.readAllStandardError().toStdString();
        return result;
    }
    result.exited = child.exitStatus() == QProcess::NormalExit;
    result.status = child.exitCode();
    result.out = child.readAllStandardOutput().toStdString();
    result.err = child.readAllStandardError().toStdString();
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
        const auto eq = line.find('=');
        // Splits at the first '=', so "k=a=b" gives k the value "a=b". A repeated key keeps its
        // last value.
        if (eq != std::string::npos) result.values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return result;
}

} // namespace qt_test
