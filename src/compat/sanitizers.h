#ifndef VORLENT_COMPAT_SANITIZERS_H
#define VORLENT_COMPAT_SANITIZERS_H

// Which sanitizer instruments this source. GCC names it with __SANITIZE_*__, clang answers
// __has_feature; sanitizer builds can compile the test code with clang.
#if defined(__SANITIZE_ADDRESS__)
#define VK_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VK_ADDRESS_SANITIZER 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define VK_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VK_THREAD_SANITIZER 1
#endif
#endif

#endif // VORLENT_COMPAT_SANITIZERS_H
