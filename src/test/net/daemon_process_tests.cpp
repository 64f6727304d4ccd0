// A daemon that did not come up is reported with how it ended and the last lines of its log.

#include <test/net/daemon_process.h>
#include <test/net/scripted_proxies.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using net_test::DaemonProcess;

TEST(DaemonProcessReport, SaysHowItEndedAndWhatItLastLogged)
{
    net_test::TempDir dir;
    const std::string log{dir.Path() + "/daemon.log"};
    const std::string tail{"; the last lines of its log " + log + ":\n"};
    std::string numbers;
    for (int i = 11; i <= 30; ++i) numbers += "    " + std::to_string(i) + "\n";
    const struct {
        const char* name;
        std::vector<std::string> argv;
        std::string report;
    } rows[] = {
        {"an exit status, with both of its streams", {"/bin/sh", "-c", "echo first; echo second >&2; exit 3"},
         "d did not come up: it exited with status 3" + tail + "    first\n    second\n"},
        {"a signal", {"/bin/sh", "-c", "echo going; kill -KILL $$"}, "d did not come up: it was ended by signal 9" + tail + "    going\n"},
        {"no such program", {dir.Path() + "/none"}, "d did not come up: it exited with status 127; its log " + log + " is empty\n"},
        {"only the last twenty lines", {"/usr/bin/seq", "1", "30"}, "d did not come up: it exited with status 0" + tail + numbers},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        DaemonProcess daemon{row.argv, log};
        ASSERT_TRUE(daemon.Started());
        daemon.Wait();
        EXPECT_EQ(daemon.NotUp("d"), row.report);
    }
    // One that still runs (it follows a file that never grows) says so.
    DaemonProcess running{{"/bin/sh", "-c", "echo waiting; exec tail -f /dev/null"}, log};
    EXPECT_TRUE(running.NotUp("d").starts_with("d did not come up: it is still running; "));
}

} // namespace
