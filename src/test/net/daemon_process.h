#ifndef VORLENT_TEST_NET_DAEMON_PROCESS_H
#define VORLENT_TEST_NET_DAEMON_PROCESS_H

// A daemon a test starts in a process group of its own (microsocks, tor, i2pd, socat), with
// bounded polls for its socket, a stop that takes the whole group down, and, for one that did
// not come up, why: how it ended and the last lines of its log.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <fstream>
#include <string>
#include <vector>

namespace net_test {

/** Whether an executable is installed at path. */
inline bool HaveExecutable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

class DaemonProcess
{
public:
    /** Starts argv[0] (a full path) with its output sent to log_path. */
    DaemonProcess(const std::vector<std::string>& argv, const std::string& log_path) : m_log_path{log_path}
    {
        m_pid = fork();
        if (m_pid == 0) {
            setpgid(0, 0);
            const int out = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (out >= 0) {
                dup2(out, STDOUT_FILENO);
                dup2(out, STDERR_FILENO);
            }
            const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (in >= 0) dup2(in, STDIN_FILENO);
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        if (m_pid > 0) setpgid(m_pid, m_pid);
    }
    ~DaemonProcess() { Stop(); }
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    bool Started() const { return m_pid > 0; }

    /** Whether the process has ended by now (it is reaped then). */
    bool Exited()
    {
        if (m_pid <= 0) return true;
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            m_status = status;
            return true;
        }
        return false;
    }

    /** Waits for the process to end, however long it takes, and reaps it. */
    void Wait()
    {
        if (m_pid <= 0) return;
        int status = 0;
        if (waitpid(m_pid, &status, 0) == m_pid) m_status = status;
        m_pid = -1;
    }

    /** "<name> did not come up: " how it ended (or that it still runs), then the last lines
     *  of its log, for a test's failure. */
    std::string NotUp(const std::string& name, size_t lines = 20)
    {
        std::string text{name + " did not come up: "};
        if (!Exited()) {
            text += "it is still running";
        } else if (m_status < 0) {
            text += "it could not be started";
        } else if (WIFEXITED(m_status)) {
            text += "it exited with status " + std::to_string(WEXITSTATUS(m_status));
        } else if (WIFSIGNALED(m_status)) {
            text += "it was ended by signal " + std::to_string(WTERMSIG(m_status));
        } else {
            text += "it ended with wait status " + std::to_string(m_status);
        }
        std::deque<std::string> tail;
        std::ifstream log{m_log_path};
        for (std::string line; std::getline(log, line);) {
            tail.push_back(line);
            if (tail.size() > lines) tail.pop_front();
        }
        text += tail.empty() ? "; its log " + m_log_path + " is empty\n" : "; the last lines of its log " + m_log_path + ":\n";
        for (const std::string& line : tail) text += "    " + line + "\n";
        return text;
    }

    /** SIGTERM to the group, up to grace_polls pauses of waiting, then SIGKILL. */
    void Stop(int grace_polls = 400)
    {
        if (m_pid <= 0) return;
        kill(-m_pid, SIGTERM);
        for (int i = 0; i < grace_polls && !Exited(); ++i) PollPause();
        if (m_pid > 0) {
            kill(-m_pid, SIGKILL);
            int status = 0;
            waitpid(m_pid, &status, 0);
            m_pid = -1;
            m_status = status;
        }
    }

    /** The pause between two looks at something a daemon has yet to do. */
    static void PollPause()
    {
        const timespec pause{0, 5'000'000};
        nanosleep(&pause, nullptr);
    }

private:
    pid_t m_pid{-1};
    std::string m_log_path;
    //! The wait status once reaped; -1 while it runs, or when the fork failed.
    int m_status{-1};
};

/** Whether a TCP connection to 127.0.0.1:port is accepted, polling up to tries times. */
inline bool PollTcpPort(uint16_t port, int tries, DaemonProcess* daemon = nullptr)
{
    for (int i = 0; i < tries; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
        close(fd);
        if (ok) return true;
        if (daemon && daemon->Exited()) return false;
        DaemonProcess::PollPause();
    }
    return false;
}

/** Whether a file exists at path, polling up to tries times. */
inline bool PollPath(const std::string& path, int tries, DaemonProcess* daemon = nullptr)
{
    for (int i = 0; i < tries; ++i) {
        if (access(path.c_str(), F_OK) == 0) return true;
        if (daemon && daemon->Exited()) return false;
        DaemonProcess::PollPause();
    }
    return false;
}

/** A port free on 127.0.0.1 at this moment (bound once, then released). */
inline uint16_t FreeLoopbackPort()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        port = ntohs(a.sin_port);
    }
    close(fd);
    return port;
}

} // namespace net_test

#endif // VORLENT_TEST_NET_DAEMON_PROCESS_H
