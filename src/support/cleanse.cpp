#include <support/cleanse.h>

#include <cstring>

void memory_cleanse(void* ptr, std::size_t len)
{
    // An empty range may come as a null pointer (the data() of an empty container),
    // and memset must not be handed one even for zero bytes.
    if (len) std::memset(ptr, 0, len);
    // The barrier makes the compiler assume the zeroed bytes are read through ptr,
    // so the memset above cannot be removed; it emits no instruction itself.
    __asm__ __volatile__("" : : "r"(ptr) : "memory");
}
