#ifndef VORLENT_TEST_FUZZ_FUZZ_H
#define VORLENT_TEST_FUZZ_FUZZ_H

#include <span.h>

#include <cassert>

#include <cstdint>
#include <string_view>

// A harness takes one input of bytes and returns normally, or fails an assertion (or a
// sanitizer check) when the input shows a fault. Harnesses must not keep state from one
// input to the next beyond what their init function sets up, so that every finding
// replays alone.
using FuzzBufferType = Span<const uint8_t>;
using FuzzTargetFn = void (*)(FuzzBufferType);
using FuzzInitFn = void (*)();

struct FuzzTargetRegistration {
    FuzzTargetRegistration(std::string_view name, FuzzTargetFn fn, FuzzInitFn init);
};

#define VK_FUZZ_CONCAT2(a, b) a##b
#define VK_FUZZ_CONCAT(a, b) VK_FUZZ_CONCAT2(a, b)

/** FUZZ_TARGET(name) { ... buffer ... } defines and registers the harness "name". */
#define FUZZ_TARGET(name) FUZZ_TARGET_INIT(name, nullptr)

/** As FUZZ_TARGET, with a function run once before the first input. */
#define FUZZ_TARGET_INIT(name, init_fn)                                                            \
    static void VK_FUZZ_CONCAT(fuzz_target_, name)(FuzzBufferType buffer);                          \
    static const FuzzTargetRegistration VK_FUZZ_CONCAT(fuzz_registration_, name){                   \
        #name, VK_FUZZ_CONCAT(fuzz_target_, name), init_fn};                                        \
    static void VK_FUZZ_CONCAT(fuzz_target_, name)(FuzzBufferType buffer)

#endif // VORLENT_TEST_FUZZ_FUZZ_H
