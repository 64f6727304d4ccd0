#include <util/syserror.h>

#include <cstring>

namespace {
// The two strerror_r variants differ in their result; overloads pick the right
// reading for whichever one the C library declares.
[[maybe_unused]] const char* StrerrorResult(int result, const char* buf)
{
    return result == 0 ? buf : nullptr; // XSI: 0 on success, buffer filled
}
[[maybe_unused]] const char* StrerrorResult(const char* result, const char*)
{
    return result; // GNU: the text, possibly static and not in the buffer
}
} // namespace

std::string SysErrorString(int err)
{
    char buf[1024];
    buf[0] = '\0';
    const char* text = StrerrorResult(strerror_r(err, buf, sizeof(buf)), buf);
    if (text != nullptr) {
        return std::string(text) + " (" + std::to_string(err) + ")";
    }
    return "Unknown error (" + std::to_string(err) + ")";
}
