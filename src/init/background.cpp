#include <init/background.h>

#include <tinyformat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace init {
namespace {

/** The write end of the status pipe in a waited-for child; -1 elsewhere and once reported. */
int g_status_fd{-1};

/** Standard input, and standard output and errors, onto /dev/null as asked. */
void StreamsToNull(bool input, bool output)
{
    const int null_fd{open("/dev/null", O_RDWR)};
    if (null_fd < 0) return;
    if (input) dup2(null_fd, STDIN_FILENO);
    if (output) {
        dup2(null_fd, STDOUT_FILENO);
        dup2(null_fd, STDERR_FILENO);
    }
    if (null_fd > STDERR_FILENO) close(null_fd);
}

} // namespace

std::optional<int> Daemonize(bool wait_for_start, std::string& error)
{
    int status_pipe[2]{-1, -1};
    // Close-on-exec: the notify commands the node runs must not hold the pipe open.
    if (wait_for_start && pipe2(status_pipe, O_CLOEXEC) != 0) {
        error = strprintf("Cannot run in the background: pipe failed (%s)", std::strerror(errno));
        return EXIT_FAILURE;
    }
    const pid_t pid{fork()};
    if (pid < 0) {
        error = strprintf("Cannot run in the background: fork failed (%s)", std::strerror(errno));
        if (wait_for_start) {
            close(status_pipe[0]);
            close(status_pipe[1]);
        }
        return EXIT_FAILURE;
    }
    if (pid > 0) {
        if (!wait_for_start) return EXIT_SUCCESS;
        close(status_pipe[1]);
        unsigned char status{EXIT_FAILURE};
        ssize_t got;
        do {
            got = read(status_pipe[0], &status, 1);
        } while (got < 0 && errno == EINTR);
        close(status_pipe[0]);
        // No byte: the child ended (or closed the pipe) before start-up was done.
        if (got != 1) return EXIT_FAILURE;
        return status == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
    }
    // The child: a session of its own, so that the terminal's hang-up and signals miss it.
    setsid();
    if (wait_for_start) {
        close(status_pipe[0]);
        g_status_fd = status_pipe[1];
    }
    StreamsToNull(/*input=*/true, /*output=*/!wait_for_start);
    return std::nullopt;
}

void ReportStartup(bool success)
{
    if (g_status_fd < 0) return;
    const unsigned char status = success ? 0 : 1;
    ssize_t wrote;
    do {
        wrote = write(g_status_fd, &status, 1);
    } while (wrote < 0 && errno == EINTR);
    close(g_status_fd);
    g_status_fd = -1;
    StreamsToNull(/*input=*/false, /*output=*/true);
}

} // namespace init
