#ifndef VORLENT_UTIL_TASK_RUNNER_H
#define VORLENT_UTIL_TASK_RUNNER_H

#include <cstddef>
#include <functional>

namespace util {
/** Runs callbacks one at a time, in the order they were inserted. */
class TaskRunnerInterface
{
public:
    virtual ~TaskRunnerInterface() = default;
    /** Queue a callback; it runs after every callback inserted before it. */
    virtual void insert(std::function<void()> func) = 0;
    /** Run every pending callback on the calling thread. */
    virtual void flush() = 0;
    /** Number of callbacks not yet started. */
    virtual size_t size() = 0;
};
} // namespace util

#endif // VORLENT_UTIL_TASK_RUNNER_H
