// A growable list of items that the list owns until they are handed on: released latest
// first, all of them or those added after a mark. Its memory comes from malloc, so growing it
// fails with a result (the bridge throws no C++ exception).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace vlt {

// For lists of plain values: nothing to give back.
template <class T>
void keepItem(T) {}

// Release gives one item back.
template <class T, void (*Release)(T) = keepItem<T>>
class OwnedList {
public:
    using Mark = size_t;
    OwnedList() = default;
    ~OwnedList()
    {
        releaseAll();
        std::free(items_);
    }
    OwnedList(const OwnedList&) = delete;
    OwnedList& operator=(const OwnedList&) = delete;

    // Room for `capacity` items in all, so that adding up to there cannot fail.
    bool reserve(size_t capacity)
    {
        if (capacity <= capacity_)
            return true;
        void* grown = capacity > SIZE_MAX / sizeof(T) ? nullptr : std::realloc(items_, capacity * sizeof(T));
        if (!grown)
            return false;
        items_ = static_cast<T*>(grown);
        capacity_ = capacity;
        return true;
    }
    // Takes the item over; false when the list cannot grow, and then the item is released.
    bool add(T item)
    {
        if (count_ == capacity_ && !reserve(capacity_ ? (capacity_ > SIZE_MAX / 2 ? SIZE_MAX : capacity_ * 2) : 8)) {
            Release(item);
            return false;
        }
        items_[count_++] = item;
        return true;
    }
    size_t size() const { return count_; }
    T& operator[](size_t i) { return items_[i]; }

    // Hands item i on: the last item takes its place.
    T take(size_t i)
    {
        T item = items_[i];
        items_[i] = items_[--count_];
        return item;
    }

    Mark mark() const { return count_; }
    // The items added after the mark, latest first.
    void releaseSince(Mark mark)
    {
        while (count_ > mark) {
            --count_;
            Release(items_[count_]);
        }
    }
    void releaseAll() { releaseSince(0); }
    // The items belong to someone else now.
    void forget() { count_ = 0; }

private:
    T* items_ = nullptr;
    size_t count_ = 0, capacity_ = 0;
};

} // namespace vlt
