#ifndef VORLENT_UTIL_SYSERROR_H
#define VORLENT_UTIL_SYSERROR_H

#include <string>

/** The text of an operating-system error number, "<text> (<err>)", or
 *  "Unknown error (<err>)" when the system has no text for it. Thread-safe. */
std::string SysErrorString(int err);

#endif // VORLENT_UTIL_SYSERROR_H
