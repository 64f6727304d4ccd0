#ifndef VORLENT_TEST_INIT_INIT_TEST_UTIL_H
#define VORLENT_TEST_INIT_INIT_TEST_UTIL_H

#include <init/init.h>
#include <node/interface_ui.h>
#include <test/common/args_fixture.h>
#include <util/translation.h>

#include <boost/signals2/connection.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace init_test {
/** A fresh manager with every option of the node, parsed from tokens. */
struct ServerArgs : test_common::TestArgs {
    explicit ServerArgs(const std::vector<std::string>& tokens = {})
    {
        SetupServerArgs(*this);
        std::string error;
        EXPECT_TRUE(Parse(tokens, error)) << error;
    }
};

/** The error texts start-up shows, while alive. */
class ErrorLog
{
public:
    ErrorLog()
        : m_connection{uiInterface.ThreadSafeMessageBox_connect([this](const bilingual_str& message, const std::string&, unsigned int) {
              m_errors.push_back(message.original);
              return false;
          })}
    {
    }
    ~ErrorLog() { m_connection.disconnect(); }
    std::vector<std::string> m_errors;

private:
    boost::signals2::connection m_connection;
};

/** The lines that contain marker, each cut to start at the marker. */
inline std::vector<std::string> From(const std::vector<std::string>& lines, const std::string& marker)
{
    std::vector<std::string> out;
    for (const std::string& line : lines) {
        if (const size_t at = line.find(marker); at != std::string::npos) out.push_back(line.substr(at));
    }
    return out;
}
/** How a forked child ended, and what it wrote to its report pipe. */
struct ChildResult {
    bool exited{false}; //!< by _exit, with code; otherwise killed by signal
    int code{-1};
    int signal{0};
    std::string report;
};

/** Runs body in a forked child that writes its returned text to the report pipe and ends
 *  with _exit(0); body may also end the process itself. For what only a process shows:
 *  signal dispositions, resource limits, process-wide globals set once. */
inline ChildResult RunInChild(const std::function<std::string(int report_fd)>& body)
{
    int fds[2];
    if (pipe(fds) != 0) return {};
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return {};
    if (pid == 0) {
        close(fds[0]);
        const std::string text = body(fds[1]);
        for (size_t done = 0; done < text.size();) {
            const ssize_t n = write(fds[1], text.data() + done, text.size() - done);
            if (n <= 0) break;
            done += size_t(n);
        }
        _exit(0);
    }
    close(fds[1]);
    ChildResult result;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fds[0], buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        result.report.append(buf, size_t(n));
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exited = WIFEXITED(status);
    result.code = result.exited ? WEXITSTATUS(status) : -1;
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return result;
}
} // namespace init_test

#endif // VORLENT_TEST_INIT_INIT_TEST_UTIL_H
