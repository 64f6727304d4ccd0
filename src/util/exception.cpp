/*
 * Turns an exception into one text and sends it to the log first and standard error second, then
 * returns normally to the caller.
 */
#include <util/exception.h>

#include <logging.h>
#include <tinyformat.h>

#include <cstdio>
#include <string>
#include <typeinfo>

namespace {
std::string FormatException(const std::exception* pex, std::string_view thread_name)
{
    // Null is tested first because typeid of a dereferenced null pointer itself throws. For a real
    // object, typeid gives the type that was thrown, not std::exception.
    if (pex != nullptr) {
        return strprintf("EXCEPTION: %s       \n%s       \n%s in %s       \n", typeid(*pex).name(), pex->what(),
                         "vorlent", thread_name);
    }
    return strprintf("UNKNOWN EXCEPTION       \n%s in %s       \n", "vorlent", thread_name);
}
} // namespace

void PrintExceptionContinue(const std::exception* pex, std::string_view thread_name)
{
    const std::string message = FormatException(pex, thread_name);
    LogMessage(VLLog::Level::Info, "\n\n************************\n%s\n", message);
    const std::string report = "\n\n************************\n" + message + "\n";
    std::fputs(report.c_str(), stderr);
}
