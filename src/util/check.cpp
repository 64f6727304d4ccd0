/*
 * Builds the text of a failed internal check, then either carries it in an exception the caller
 * can catch or prints it and ends the process.
 */
#include <util/check.h>

#include <clientversion.h>
#include <tinyformat.h>

#include <cstdio>
#include <cstdlib>

std::string StrFormatInternalBug(std::string_view msg, std::string_view file, int line, std::string_view func)
{
    return strprintf("Internal bug detected: %s\n%s:%d (%s)\n%s %s\nPlease report this issue here: %s\n",
                     msg, file, line, func, PACKAGE_NAME, FormatFullVersion(), PACKAGE_BUGREPORT);
}

NonFatalCheckError::NonFatalCheckError(std::string_view msg, std::string_view file, int line, std::string_view func)
    : std::runtime_error{StrFormatInternalBug(msg, file, line, func)}
{
}

void assertion_fail(std::string_view file, int line, std::string_view func, std::string_view assertion)
{
    // The condition's source text goes in as an argument, not as part of the format, so a percent
    // sign in it, as in "n % 2", prints unchanged.
    const std::string report = strprintf("%s:%s %s: Assertion `%s' failed.\n", file, line, func, assertion);
    // One write, no logging: the process may be in any state here.
    std::fwrite(report.data(), 1, report.size(), stderr);
    std::abort();
}
