// A growable list of items that the list owns until they are handed on: released latest
// first, all of them or those added after a mark. The first `Inline` items live in the list
// itself; beyond them its memory comes from malloc, so growing it fails with a result (the
// bridge throws no C++ exception). Items are plain data, moved byte-wise.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace vlt {

// For lists of plain values: nothing to give back.
template <class T>
void keepItem(T) {}

// Release gives one item back.
template <class T, void (*Release)(T) = keepItem<T>, size_t Inline = 0>
class OwnedList {
public:
    using Mark = size_t;
    OwnedList() = default;
    ~OwnedList()
    {
        releaseAll();
        if (items_ && items_ != inline_)
            std::free(items_);
    }
    OwnedList(const OwnedList&) = delete;
    OwnedList& operator=(const OwnedList&) = delete;

    // Room for `capacity` items in all, so that adding up to there cannot fail.
    bool reserve(size_t capacity)
    {
        if (capacity <= capacity_)
            return true;
        void* grown = capacity > SIZE_MAX / sizeof(T) ? nullptr : std::malloc(capacity * sizeof(T));
        if (!grown)
            return false;
        if (count_)
            std::memcpy(grown, items_, count_ * sizeof(T));
        if (items_ && items_ != inline_)
            std::free(items_);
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
    T inline_[Inline ? Inline : 1];
    T* items_ = Inline ? inline_ : nullptr;
    size_t count_ = 0, capacity_ = Inline;
};

} // namespace vlt
