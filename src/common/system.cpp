#include <common/system.h>

#include <logging.h>
#include <util/string.h>
#include <util/time.h>

#include <cstdlib>
#include <thread>

#include <sys/stat.h>

static const int64_t nStartupTime = GetTime();

int64_t GetStartupTime() { return nStartupTime; }

void SetupEnvironment() { umask(077); }

bool SetupNetworking() { return true; }

std::string ShellEscape(const std::string& arg)
{
    // Inside single quotes nothing is special but the closing quote itself, so each
    // one closes the quoting, adds a double-quoted quote and reopens.
    std::string escaped = arg;
    util::ReplaceAll(escaped, "'", "'\"'\"'");
    return "'" + escaped + "'";
}

void runCommand(const std::string& strCommand)
{
    if (strCommand.empty()) return;
    int nErr = ::system(strCommand.c_str());
    if (nErr) LogMessage(VLLog::Level::Error, "runCommand error: system(%s) returned %d\n", strCommand, nErr);
}

int GetNumCores() { return static_cast<int>(std::thread::hardware_concurrency()); }
