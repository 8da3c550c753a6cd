// An append-only array whose slices readers can keep without copying it.
//
// The writer appends to a GrowArray in place; `view` hands out an ArrayView of a slice that
// shares the array's storage. What a view shows never changes: the array writes only past the
// end of every slice it handed out, and when it must change a slot a held view may show (a
// rewrite or a truncation followed by appends) it first moves to storage of its own. Growth
// past the capacity also moves to new storage, and held views keep the old one alive. A base
// and a delta can so show a million document lengths at the cost of a reference each.
//
// One writer thread uses the GrowArray; any number of threads may read views of it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

#include "core/util/cow.h"

namespace quelvarn {

template <class T>
class GrowArray;

// A read-only slice of a GrowArray that keeps the storage alive.
template <class T>
class ArrayView {
public:
    ArrayView() = default;

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const T& operator[](size_t i) const { return data_[i]; }
    const T* begin() const { return data_; }
    const T* end() const { return data_ + size_; }
    std::span<const T> span() const { return {data_, size_}; }
    std::vector<T> to_vector() const { return {begin(), end()}; }

private:
    friend class GrowArray<T>;
    ArrayView(std::shared_ptr<const T[]> keep, const T* data, size_t size)
        : keep_(std::move(keep)), data_(data), size_(size) {}

    std::shared_ptr<const T[]> keep_;
    const T* data_ = nullptr;
    size_t size_ = 0;
};

template <class T>
class GrowArray {
    static_assert(std::is_trivially_copyable_v<T>, "slots are copied bytewise when storage moves");

public:
    GrowArray() = default;
    // A copy has storage of its own: two arrays appending into one storage would overwrite
    // each other.
    GrowArray(const GrowArray& o) { assign(o.begin(), o.end()); }
    GrowArray& operator=(const GrowArray& o) {
        if (this != &o) assign(o.begin(), o.end());
        return *this;
    }
    GrowArray(GrowArray&& o) noexcept { take(o); }
    GrowArray& operator=(GrowArray&& o) noexcept {
        if (this != &o) take(o);
        return *this;
    }
    GrowArray& operator=(const std::vector<T>& v) {
        assign(v.data(), v.data() + v.size());
        return *this;
    }

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    size_t capacity() const { return cap_; }
    const T& operator[](size_t i) const { return data_[i]; }
    const T& back() const { return data_[size_ - 1]; }
    const T* begin() const { return data_; }
    const T* end() const { return data_ + size_; }
    std::vector<T> to_vector() const { return {begin(), end()}; }

    void reserve(size_t n) {
        if (n > cap_) move_to(n);
    }
    void push_back(const T& v) {
        make_room(size_ + 1);
        data_[size_++] = v;
    }
    // Grows with `fill` or shrinks to `n` slots.
    void resize(size_t n, const T& fill = T{}) {
        if (n > size_) {
            make_room(n);
            std::fill(data_ + size_, data_ + n, fill);
        }
        size_ = n;
    }
    void set(size_t i, const T& v) {
        own_from(i);
        data_[i] = v;
    }
    void pop_back() { --size_; }
    void clear() { size_ = 0; }

    // Slots [from, to) as they are now, clamped to the size; they will not change under the view.
    // Only the writer may take views (it records how far they reach).
    ArrayView<T> view(size_t from, size_t to) {
        to = std::min(to, size_);
        from = std::min(from, to);
        shown_ = std::max(shown_, to);
        return ArrayView<T>(buf_, data_ + from, to - from);
    }

    friend bool operator==(const GrowArray& a, const std::vector<T>& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }

private:
    // Before a write at slot `i` or after it (appends included): if a slice handed out may
    // show slot `i` and a view is still held, the writes go to a copy of the storage.
    void own_from(size_t i) {
        if (i >= shown_) return;
        if (sole_owner(buf_)) {
            shown_ = 0;  // every view is gone
        } else {
            move_to(cap_);
        }
    }
    void make_room(size_t n) {
        if (n > cap_) {
            move_to(std::max(n, cap_ + cap_ / 2 + 8));
        } else {
            own_from(size_);
        }
    }
    void move_to(size_t cap) {
        std::shared_ptr<T[]> fresh = std::make_shared_for_overwrite<T[]>(cap);
        std::copy(data_, data_ + size_, fresh.get());
        buf_ = std::move(fresh);
        data_ = buf_.get();
        cap_ = cap;
        shown_ = 0;
    }
    void assign(const T* first, const T* last) {
        const auto n = static_cast<size_t>(last - first);
        size_ = 0;
        if (n > cap_ || (buf_ && !sole_owner(buf_))) {
            buf_.reset();
            data_ = nullptr;
            cap_ = 0;
            move_to(n);
        }
        std::copy(first, last, data_);
        size_ = n;
        shown_ = 0;
    }
    void take(GrowArray& o) {
        buf_ = std::move(o.buf_);
        data_ = o.data_;
        size_ = o.size_;
        cap_ = o.cap_;
        shown_ = o.shown_;
        o.data_ = nullptr;
        o.size_ = o.cap_ = o.shown_ = 0;
    }

    std::shared_ptr<T[]> buf_;
    T* data_ = nullptr;
    size_t size_ = 0;
    size_t cap_ = 0;
    size_t shown_ = 0;  // no view handed out shows a slot at or past this
};

}  // namespace quelvarn
