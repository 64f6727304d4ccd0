#ifndef VORLENT_TEST_ALLOC_ALLOC_COUNTER_H
#define VORLENT_TEST_ALLOC_ALLOC_COUNTER_H

#include <cstddef>

namespace test_alloc {

/** What the heap saw from one thread while counting. */
struct AllocStats {
    size_t count{0};   //!< malloc, calloc and realloc calls, operator new included
    size_t largest{0}; //!< the largest single request in bytes
    /** The most bytes held at once through operator new, counted from the start (blocks of
     *  the allocator's own size, so a little above the requests). */
    size_t peak_live{0};
};

void StartCounting();
AllocStats StopCounting();
/** While counting: the bytes held now through operator new, counted from the start (negative
 *  when more was freed than taken). */
long long LiveBytes();

/** The heap allocations that f makes on the calling thread; other threads are not counted. */
template <typename F>
AllocStats Measure(F&& f)
{
    StartCounting();
    f();
    return StopCounting();
}

} // namespace test_alloc

#endif // VORLENT_TEST_ALLOC_ALLOC_COUNTER_H
