#ifndef VORLENT_UTIL_CHECK_H
#define VORLENT_UTIL_CHECK_H

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

/** The "please report" text of an internal bug, naming the place and the running version. */
std::string StrFormatInternalBug(std::string_view msg, std::string_view file, int line, std::string_view func);

/** An internal invariant failed in a way the process survives: the current request fails, the node runs on. */
class NonFatalCheckError : public std::runtime_error
{
public:
    NonFatalCheckError(std::string_view msg, std::string_view file, int line, std::string_view func);
};

/** Writes "file:line func: Assertion `cond' failed." to standard error and aborts. */
[[noreturn]] void assertion_fail(std::string_view file, int line, std::string_view func, std::string_view assertion);


/** Returns the value when it tests true, otherwise throws NonFatalCheckError naming the expression. */
template <typename T>
T&& CheckNonFatal(T&& val, const char* file, int line, const char* func, const char* assertion)
{
    if (!val) throw NonFatalCheckError{assertion, file, line, func};
    return std::forward<T>(val);
}

#define CHECK_NONFATAL(condition) CheckNonFatal((condition), __FILE__, __LINE__, __func__, #condition)

/** Marks code that must not be reached, without ending the process. */
#define NONFATAL_UNREACHABLE() \
    throw NonFatalCheckError("Unreachable code reached (non-fatal)", __FILE__, __LINE__, __func__)

/** Fatal check, always evaluated (also where NDEBUG would be set); returns the value it checked. */
template <typename T>
T&& inline_assertion_check(T&& val, const char* file, int line, const char* func, const char* assertion)
{
    if (!val) assertion_fail(file, line, func, assertion);
    return std::forward<T>(val);
}

#define Assert(val) inline_assertion_check((val), __FILE__, __LINE__, __func__, #val)

#endif // VORLENT_UTIL_CHECK_H
