#ifndef VORLENT_TEST_UTIL_THROWN_TEXT_H
#define VORLENT_TEST_UTIL_THROWN_TEXT_H

#include <exception>
#include <functional>
#include <string>

/** The text of the E that fn throws, or "no error" when it returns; other exceptions pass. */
template <typename E>
std::string ThrownText(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const E& e) {
        return e.what();
    }
    return "no error";
}

#endif // VORLENT_TEST_UTIL_THROWN_TEXT_H
