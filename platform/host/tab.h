// Tab<T>: the host's growable array of plain values.
#pragma once

#include <vector>

template <class T>
class Tab {
public:
    int Count() const { return int(items_.size()); }
    void SetCount(int n) { items_.resize(n > 0 ? size_t(n) : 0); }
    void ZeroCount() { items_.clear(); }
    // Appends n items and answers the index of the first.
    int Append(int n, const T* items) {
        const int at = Count();
        // Grown, then filled: GCC 12 takes a range insert into an empty vector for an
        // overflow once inlined (-Wstringop-overflow).
        if (n > 0 && items) {
            items_.resize(size_t(at) + size_t(n));
            for (int i = 0; i < n; ++i) {
                items_[size_t(at) + size_t(i)] = items[i];
            }
        }
        return at;
    }
    int Insert(int at, int n, const T* items) {
        if (n > 0 && items) {
            items_.insert(items_.begin() + at, items, items + size_t(n));
        }
        return at;
    }
    int Delete(int at, int n) {
        items_.erase(items_.begin() + at, items_.begin() + at + n);
        return Count();
    }
    T& operator[](int i) { return items_[size_t(i)]; }
    const T& operator[](int i) const { return items_[size_t(i)]; }
    T* Addr(int i) { return items_.data() + i; }

private:
    std::vector<T> items_;
};
