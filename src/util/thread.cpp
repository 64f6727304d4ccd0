/*
 * Names the calling thread before its first log line, then runs the function between a start and
 * an exit line.
 */
#include <util/thread.h>

#include <logging.h>
#include <util/exception.h>
#include <util/threadnames.h>

#include <exception>
#include <string>

void util::TraceThread(std::string_view thread_name, std::function<void()> thread_func)
{
    util::ThreadRename(std::string{thread_name});
    try {
        LogMessage(VLLog::Level::Info, "%s thread start\n", thread_name);
        thread_func();
        LogMessage(VLLog::Level::Info, "%s thread exit\n", thread_name);
    } catch (const std::exception& e) {
        PrintExceptionContinue(&e, thread_name);
        // A bare throw keeps the exception's dynamic type; throwing e would slice it.
        throw;
    } catch (...) {
        PrintExceptionContinue(nullptr, thread_name);
        throw;
    }
}
