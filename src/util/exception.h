#ifndef VORLENT_UTIL_EXCEPTION_H
#define VORLENT_UTIL_EXCEPTION_H

#include <exception>
#include <string_view>

/** Report an exception that reached the top of a thread: to the debug log
 *  (when it has any output) and always to standard error. pex is null for an
 *  exception of unknown type. The caller decides whether to go on. */
void PrintExceptionContinue(const std::exception* pex, std::string_view thread_name);

#endif // VORLENT_UTIL_EXCEPTION_H
