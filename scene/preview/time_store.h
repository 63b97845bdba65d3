// Per-time stores of the preview: one store per property or array of a preview object maps a
// time key to a value key and a value key to the value, so that every distinct value is kept
// once however many times share it. Integer and float values are their own keys; transforms
// and arrays are keyed by the lookup3 hash of their bytes, and a key whose stored value
// differs is passed over to the next one, so different values never share an entry.
//
// Every operation takes the module-wide re-entrant lock of its value kind for its own
// duration; a sequence of operations is not atomic as a whole. Arrays are handed out shared.
#pragma once

#include "core/critical_section_lock.h"
#include "core/hash_map.h"
#include "core/ptr_array.h"
#include "scene/lang/trace_transform.h"

#include <cstdint>

namespace KUtils::Kvscene::Preview {

// floor(t × 10000 + 0.5); INT_MIN for NaN and outside the 32-bit range.
int32_t timeKey(double t);

// The number-to-integer rule of the preview: truncation toward zero, INT_MIN for NaN and
// outside the 32-bit range.
int32_t toInt32(double value);

// The lock of a value kind, shared by every store of that kind.
template <class T>
CriticalSection& storeLock();
template <>
CriticalSection& storeLock<int32_t>();
template <>
CriticalSection& storeLock<float>();
template <>
CriticalSection& storeLock<TraceTransform>();
template <>
CriticalSection& storeLock<PtrArray<int>>();
template <>
CriticalSection& storeLock<PtrArray<float>>();
template <>
CriticalSection& storeLock<PtrArray<Vector>>();

// The byte key of a value (before the search for a free key) and the byte comparison of two
// values of one kind.
uint32_t storeHash(int32_t value);
uint32_t storeHash(float value);
uint32_t storeHash(const TraceTransform& value);
template <class E>
uint32_t storeHash(const PtrArray<E>& value);
extern template uint32_t storeHash(const PtrArray<int>&);
extern template uint32_t storeHash(const PtrArray<float>&);
extern template uint32_t storeHash(const PtrArray<Vector>&);
bool storeEqual(int32_t a, int32_t b);
bool storeEqual(float a, float b);
bool storeEqual(const TraceTransform& a, const TraceTransform& b);
template <class E>
bool storeEqual(const PtrArray<E>& a, const PtrArray<E>& b);
extern template bool storeEqual(const PtrArray<int>&, const PtrArray<int>&);
extern template bool storeEqual(const PtrArray<float>&, const PtrArray<float>&);
extern template bool storeEqual(const PtrArray<Vector>&, const PtrArray<Vector>&);

template <class T>
class TimeStore {
public:
    // animationMode: the word of the description's settings that the readers consult (may be
    // null for a store used on its own).
    explicit TimeStore(const int32_t* animationMode = nullptr) : m_animationMode(animationMode) {}
    TimeStore(const TimeStore&) = delete;
    TimeStore& operator=(const TimeStore&) = delete;
    ~TimeStore() { clear(); }

    bool hasTime(double t) const {
        CriticalSectionLock hold(storeLock<T>());
        return m_times.lookup(timeKey(t)) != nullptr;
    }
    bool hasValue(int32_t key) const {
        CriticalSectionLock hold(storeLock<T>());
        return m_values.lookup(key) != nullptr;
    }
    // A key already present keeps its value.
    void putValue(int32_t key, const T& value) {
        CriticalSectionLock hold(storeLock<T>());
        m_values.findOrInsert(key, value);
    }
    void mapTime(double t, int32_t key) {
        CriticalSectionLock hold(storeLock<T>());
        m_times[timeKey(t)] = key;
    }
    // The value of t; a time never mapped reads the empty value, which is then mapped to it.
    T valueAt(double t) {
        CriticalSectionLock hold(storeLock<T>());
        const int32_t time = timeKey(t);
        if (const int32_t* key = m_times.lookup(time)) {
            if (const T* value = m_values.lookup(*key)) {
                return *value;
            }
            return T();
        }
        const T empty{};
        const int32_t key = valueKey(empty);
        m_values.findOrInsert(key, empty);
        m_times[time] = key;
        return empty;
    }
    // Empties both maps and releases the values.
    void clear() {
        CriticalSectionLock hold(storeLock<T>());
        m_times.clear();
        m_values.clear();
    }
    // The key an equal stored value has, or the first free key from the value's hash on.
    int32_t valueKey(const T& value) const {
        CriticalSectionLock hold(storeLock<T>());
        uint32_t key = storeHash(value);
        for (;;) {
            const T* stored = m_values.lookup(int32_t(key));
            if (!stored || storeEqual(*stored, value)) {
                return int32_t(key);
            }
            ++key;
        }
    }

    uint32_t timeCount() const {
        CriticalSectionLock hold(storeLock<T>());
        return m_times.count();
    }
    uint32_t valueCount() const {
        CriticalSectionLock hold(storeLock<T>());
        return m_values.count();
    }
    const int32_t* animationMode() const { return m_animationMode; }

private:
    IntHashMap<int32_t> m_times;
    IntHashMap<T> m_values;
    const int32_t* m_animationMode;
};

using IntStore = TimeStore<int32_t>;
using FloatStore = TimeStore<float>;
using TransformStore = TimeStore<TraceTransform>;
using IntListStore = TimeStore<PtrArray<int>>;
using FloatListStore = TimeStore<PtrArray<float>>;
using VectorListStore = TimeStore<PtrArray<Vector>>;

// Maps t to an array, sharing the stored one when an equal array is there already.
template <class E>
void storeArray(TimeStore<PtrArray<E>>& store, double t, const PtrArray<E>& array) {
    const int32_t key = store.valueKey(array);
    if (!store.hasValue(key)) {
        store.putValue(key, array);
    }
    store.mapTime(t, key);
}

} // namespace KUtils::Kvscene::Preview
