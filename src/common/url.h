#ifndef VORLENT_COMMON_URL_H
#define VORLENT_COMMON_URL_H

#include <string>
#include <string_view>

/**
 * Decodes %XX escapes; a "%" without two hex digits after it stays as it is. "%00" gives a
 * NUL byte and "%2F" a "/", so the result must never be used to build a file path.
 */
std::string UrlDecode(std::string_view url_encoded);

#endif // VORLENT_COMMON_URL_H
