#ifndef VORLENT_UTIL_THREAD_H
#define VORLENT_UTIL_THREAD_H

#include <functional>
#include <string_view>

namespace util {
/** Run thread_func on the calling thread under the given name: renames the
 *  thread, logs its start and exit, and reports an escaping exception before
 *  passing it on unchanged (no exit line then). */
void TraceThread(std::string_view thread_name, std::function<void()> thread_func);
} // namespace util

#endif // VORLENT_UTIL_THREAD_H
