/*
 * Provides a vector-like container that avoids heap allocation for short contents. Storage moves
 * between the object and the heap only in change_capacity, and element access goes through
 * item_ptr, which picks the current place. Methods that add elements make room first, then write
 * through a freshly fetched pointer and adjust _size by a difference, which works in both modes
 * because the heap offset stays in the field. The object owns its heap block: the destructor and
 * move assignment free it, and a moved-from object is reset to inline and empty.
 */
#ifndef VORLENT_PREVECTOR_H
#define VORLENT_PREVECTOR_H

#include <util/check.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <type_traits>

/**
 * A vector of trivially copyable T that keeps up to N elements inside the object and
 * moves to one heap block beyond that. The size field holds the count while inline and
 * count + N + 1 on the heap, so the object is the inline bytes plus 4 bytes. Growing sets
 * the capacity to the new size plus half of it; shrinking to N or below moves back inline.
 */
template <unsigned int N, typename T, typename Size = uint32_t, typename Diff = int32_t>
class prevector
{
    // Elements are relocated with memcpy, memmove and realloc and dropped without a destructor
    // call, which is valid only for such types.
    static_assert(std::is_trivially_copyable_v<T>);

public:
    typedef Size size_type;
    typedef Diff difference_type;
    typedef T value_type;
    typedef value_type& reference;
    typedef const value_type& const_reference;
    typedef value_type* pointer;
    typedef const value_type* const_pointer;
    typedef T* iterator;
    typedef const T* const_iterator;
    typedef std::reverse_iterator<iterator> reverse_iterator;
    typedef std::reverse_iterator<const_iterator> const_reverse_iterator;

private:
#pragma pack(push, 1)
    // The inline elements and the heap pointer share the same bytes, so writing one destroys the
    // other. Packing keeps the union from being padded beyond its larger member.
    union direct_or_indirect {
        char direct[sizeof(T) * N];
        struct {
            char* indirect;
            size_type capacity;
        } indirect_contents;
    };
#pragma pack(pop)
    alignas(char*) direct_or_indirect _union = {};
    size_type _size = 0;

    static_assert(alignof(char*) % alignof(size_type) == 0 && sizeof(char*) % alignof(size_type) == 0,
                  "size field aligned after the pointer");

    T* direct_ptr(difference_type pos) { return reinterpret_cast<T*>(_union.direct) + pos; }
    const T* direct_ptr(difference_type pos) const { return reinterpret_cast<const T*>(_union.direct) + pos; }
    T* indirect_ptr(difference_type pos) { return reinterpret_cast<T*>(_union.indirect_contents.indirect) + pos; }
    const T* indirect_ptr(difference_type pos) const { return reinterpret_cast<const T*>(_union.indirect_contents.indirect) + pos; }
    // _size alone tells which union member is live. An inline count must therefore never pass N,
    // or element bytes would be read as a pointer.
    bool is_direct() const { return _size <= N; }

    // The new capacity must be at least size(), since all current elements are copied. A request
    // of N or less while already inline does nothing.
    void change_capacity(size_type new_capacity)
    {
        if (new_capacity <= N) {
            if (!is_direct()) {
                // The pointer is saved before the copy because the inline bytes written next
                // overlie it.
                T* indirect = indirect_ptr(0);
                T* src = indirect;
                T* dst = direct_ptr(0);
                memcpy(dst, src, size() * sizeof(T));
                free(indirect);
                // With N = 4, a heap vector of 3 elements stores 8; taking off 5 leaves the plain
                // count 3, which reads as inline.
                _size -= N + 1;
            }
        } else {
            if (!is_direct()) {
                // realloc keeps the contents; a failure is fatal like any allocation failure here.
                _union.indirect_contents.indirect = static_cast<char*>(realloc(_union.indirect_contents.indirect, ((size_t)sizeof(T)) * new_capacity));
                Assert(_union.indirect_contents.indirect);
                _union.indirect_contents.capacity = new_capacity;
            } else {
                char* new_indirect = static_cast<char*>(malloc(((size_t)sizeof(T)) * new_capacity));
                Assert(new_indirect);
                T* src = direct_ptr(0);
                T* dst = reinterpret_cast<T*>(new_indirect);
                // The elements must leave the inline bytes before the pointer and capacity are
                // stored over them, and _size switches mode last, since size() and direct_ptr are
                // used on the old state.
                memcpy(dst, src, size() * sizeof(T));
                _union.indirect_contents.indirect = new_indirect;
                _union.indirect_contents.capacity = new_capacity;
                _size += N + 1;
            }
        }
    }

    // The result goes stale when storage moves, so methods that may grow keep an index and call
    // this again.
    T* item_ptr(difference_type pos) { return is_direct() ? direct_ptr(pos) : indirect_ptr(pos); }
    const T* item_ptr(difference_type pos) const { return is_direct() ? direct_ptr(pos) : indirect_ptr(pos); }

    void fill(T* dst, ptrdiff_t count, const T& value = T{})
    {
        std::fill_n(dst, count, value);
    }
    template <typename InputIterator>
    void fill(T* dst, InputIterator first, InputIterator last)
    {
        while (first != last) {
            // Placement new is used because the target may be raw memory that holds no T yet.
            new (static_cast<void*>(dst)) T(*first);
            ++dst;
            ++first;
        }
    }
    void grow_to(size_type new_size)
    {
        // The extra half spares repeated appends a reallocation each time. With N = 4, growing to
        // 5 sets the capacity to 5 + 2 = 7, so the next two appends need none.
        if (capacity() < new_size) change_capacity(new_size + (new_size >> 1));
    }

public:
    void assign(size_type n, const T& val)
    {
        // Emptying first means that growing has no old elements to copy. The count is then zero in
        // either mode, so adding n gives the right field value.
        clear();
        grow_to(n);
        _size += n;
        fill(item_ptr(0), n, val);
    }
    template <std::input_iterator InputIterator>
    void assign(InputIterator first, InputIterator last)
    {
        size_type n = std::distance(first, last);
        clear();
        grow_to(n);
        _size += n;
        fill(item_ptr(0), first, last);
    }

    prevector() = default;
    explicit prevector(size_type n) { resize(n); }
    explicit prevector(size_type n, const T& val)
    {
        // Allocates exactly n elements, without the slack of grow_to; for n up to N the vector
        // stays inline.
        change_capacity(n);
        _size += n;
        fill(item_ptr(0), n, val);
    }
    template <std::input_iterator InputIterator>
    prevector(InputIterator first, InputIterator last)
    {
        size_type n = std::distance(first, last);
        change_capacity(n);
        _size += n;
        fill(item_ptr(0), first, last);
    }
    prevector(const prevector& other)
    {
        size_type n = other.size();
        // Capacity follows the other vector's count, so its spare room is not copied.
        change_capacity(n);
        _size += n;
        fill(item_ptr(0), other.begin(), other.end());
    }
    // Copying the union takes over the heap block, if there is one. Zeroing the other's size marks
    // it inline, so its destructor does not free the same block.
    prevector(prevector&& other) noexcept : _union(std::move(other._union)), _size(other._size) { other._size = 0; }

    prevector& operator=(const prevector& other)
    {
        // assign clears this vector before it reads the range, so self-assignment would lose the
        // contents.
        if (&other == this) return *this;
        assign(other.begin(), other.end());
        return *this;
    }
    prevector& operator=(prevector&& other) noexcept
    {
        // The old block must be freed before the union is overwritten, as its only pointer is in
        // there.
        if (!is_direct()) free(_union.indirect_contents.indirect);
        _union = std::move(other._union);
        _size = other._size;
        other._size = 0;
        return *this;
    }

    // With N = 4, a stored 3 is an inline count of 3, while a stored 11 means 11 - 4 - 1 = 6
    // elements on the heap.
    size_type size() const { return is_direct() ? _size : _size - N - 1; }
    bool empty() const { return size() == 0; }

    iterator begin() { return item_ptr(0); }
    const_iterator begin() const { return item_ptr(0); }
    iterator end() { return item_ptr(size()); }
    const_iterator end() const { return item_ptr(size()); }
    reverse_iterator rbegin() { return reverse_iterator(end()); }
    const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
    reverse_iterator rend() { return reverse_iterator(begin()); }
    const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }

    size_t capacity() const { return is_direct() ? N : _union.indirect_contents.capacity; }

    T& operator[](size_type pos) { return *item_ptr(pos); }
    const T& operator[](size_type pos) const { return *item_ptr(pos); }

    void resize(size_type new_size)
    {
        size_type cur_size = size();
        if (cur_size == new_size) return;
        if (cur_size > new_size) {
            // Shrinking goes through erase so that a small enough remainder moves back inline.
            erase(item_ptr(new_size), end());
            return;
        }
        // Growth here is exact, unlike an append. New elements are set to T{}.
        if (new_size > capacity()) change_capacity(new_size);
        ptrdiff_t increase = new_size - cur_size;
        fill(item_ptr(cur_size), increase);
        _size += increase;
    }

    void reserve(size_type new_capacity)
    {
        // Only ever enlarges. A vector may thus be on the heap with N or fewer elements, so the
        // count alone does not show the mode.
        if (new_capacity > capacity()) change_capacity(new_capacity);
    }
    void shrink_to_fit() { change_capacity(size()); }
    /** Empties the vector and releases a heap block. */
    void clear() { resize(0); }

    iterator insert(iterator pos, const T& value)
    {
        // The position is kept as an index because growing may move the elements and leave pos
        // dangling.
        size_type p = pos - begin();
        size_type new_size = size() + 1;
        grow_to(new_size);
        T* ptr = item_ptr(p);
        // The ranges overlap, hence memmove. size() is still the old count here, so just the tail
        // from p on is shifted.
        memmove(ptr + 1, ptr, (size() - p) * sizeof(T));
        _size++;
        new (static_cast<void*>(ptr)) T(value);
        return iterator(ptr);
    }
    void insert(iterator pos, size_type count, const T& value)
    {
        size_type p = pos - begin();
        size_type new_size = size() + count;
        grow_to(new_size);
        T* ptr = item_ptr(p);
        memmove(ptr + count, ptr, (size() - p) * sizeof(T));
        _size += count;
        fill(item_ptr(p), count, value);
    }
    template <std::input_iterator InputIterator>
    void insert(iterator pos, InputIterator first, InputIterator last)
    {
        size_type p = pos - begin();
        // Subtraction needs random-access iterators, whereas assign accepts others through
        // std::distance.
        difference_type count = last - first;
        size_type new_size = size() + count;
        grow_to(new_size);
        T* ptr = item_ptr(p);
        memmove(ptr + count, ptr, (size() - p) * sizeof(T));
        _size += count;
        fill(ptr, first, last);
    }

    iterator erase(iterator pos) { return erase(pos, pos + 1); }
    iterator erase(iterator first, iterator last)
    {
        iterator p = first;
        // The old end is taken before _size changes, because end() is computed from it and the
        // tail length needs the old value.
        char* endp = (char*)&(*end());
        _size -= last - p;
        memmove(&(*first), &(*last), endp - ((char*)(&(*last))));
        // Dropping to inline size moves the bytes back and frees the block.
        if (size() <= N && capacity() > N) change_capacity(N);
        return first;
    }

    template <typename... Args>
    void emplace_back(Args&&... args)
    {
        size_type new_size = size() + 1;
        grow_to(new_size);
        // The slot just past the last element is inside the capacity after grow_to; the count
        // rises only once it is filled.
        new (item_ptr(size())) T(std::forward<Args>(args)...);
        _size++;
    }
    void push_back(const T& value) { emplace_back(value); }
    void pop_back() { erase(end() - 1, end()); }

    T& front() { return *item_ptr(0); }
    const T& front() const { return *item_ptr(0); }
    T& back() { return *item_ptr(size() - 1); }
    const T& back() const { return *item_ptr(size() - 1); }

    void swap(prevector<N, T, Size, Diff>& other) noexcept
    {
        // Both fields must be exchanged together, since _size says how the union is to be read.
        // Inline elements are swapped as bytes, heap blocks by pointer.
        std::swap(_union, other._union);
        std::swap(_size, other._size);
    }

    ~prevector()
    {
        if (!is_direct()) {
            free(_union.indirect_contents.indirect);
            _union.indirect_contents.indirect = nullptr;
        }
    }

    bool operator==(const prevector<N, T, Size, Diff>& other) const
    {
        // Equal sizes are checked first so that std::equal cannot read past the other's end.
        // Capacity and storage mode do not affect equality.
        if (other.size() != size()) return false;
        return std::equal(begin(), end(), other.begin());
    }
    bool operator<(const prevector<N, T, Size, Diff>& other) const
    {
        // The first differing element decides; a vector that is a prefix of the other sorts before
        // it.
        return std::lexicographical_compare(begin(), end(), other.begin(), other.end());
    }

    // Counts heap bytes by capacity, including unused room: 4-byte elements with capacity 7 give
    // 28, whatever the count.
    size_t allocated_memory() const { return is_direct() ? 0 : ((size_t)(sizeof(T))) * _union.indirect_contents.capacity; }

    value_type* data() { return item_ptr(0); }
    const value_type* data() const { return item_ptr(0); }
};

#endif // VORLENT_PREVECTOR_H
