/*
 * Supplies the parts of the per-time stores that depend on the value kind: the locks, the time and
 * number conversions, and the hash and equality pairs. TimeStore::valueKey starts at storeHash and
 * steps on until storeEqual accepts an entry or a key is free. Both functions of a pair must
 * therefore look at the same bytes.
 */
#include "scene/preview/time_store.h"

#include "core/lookup3.h"

#include <cmath>
#include <cstring>

namespace KUtils::Kvscene::Preview {

namespace {

// One lock per value kind, so stores of different kinds do not block each other.
ModuleLock g_intLock;
ModuleLock g_floatLock;
ModuleLock g_transformLock;
ModuleLock g_intListLock;
ModuleLock g_floatListLock;
ModuleLock g_vectorListLock;

// The 36 matrix bytes and the 24 offset bytes, without the padding between them.
struct TransformBytes {
    unsigned char bytes[sizeof(Matrix) + sizeof(DVector)];
    explicit TransformBytes(const TraceTransform& t) {
        std::memcpy(bytes, &t.m, sizeof(Matrix));
        std::memcpy(bytes + sizeof(Matrix), &t.offset, sizeof(DVector));
    }
};

// Pins the sizes that make the packed copy 60 bytes; a changed member layout stops the build here.
static_assert(sizeof(Matrix) == 36 && sizeof(DVector) == 24);

} // namespace

int32_t toInt32(double value) {
    // Tested before the cast, since converting an out-of-range double is undefined. NaN fails both
    // comparisons, while -2147483648.9 passes and truncates to -2147483648.
    if (value > -2147483649.0 && value < 2147483648.0) {
        return int32_t(value);
    }
    return INT32_MIN;
}

int32_t timeKey(double t) {
    // floor keeps the rounding direction the same below zero: -0.00012 gives -1.2 + 0.5 = -0.7 and
    // so key -1.
    const double key = std::floor(t * 10000.0 + 0.5);
    return toInt32(key);
}

template <>
CriticalSection& storeLock<int32_t>() {
    return g_intLock;
}
template <>
CriticalSection& storeLock<float>() {
    return g_floatLock;
}
template <>
CriticalSection& storeLock<TraceTransform>() {
    return g_transformLock;
}
template <>
CriticalSection& storeLock<PtrArray<int>>() {
    return g_intListLock;
}
template <>
CriticalSection& storeLock<PtrArray<float>>() {
    return g_floatListLock;
}
template <>
CriticalSection& storeLock<PtrArray<Vector>>() {
    return g_vectorListLock;
}

uint32_t storeHash(int32_t value) {
    return uint32_t(value);
}

uint32_t storeHash(float value) {
    uint32_t bits;
    // Takes the bit pattern, so 0.0 and -0.0 have different keys.
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

uint32_t storeHash(const TraceTransform& value) {
    const TransformBytes b(value);
    return hashLookup3(b.bytes, int(sizeof b.bytes));
}

template <class E>
uint32_t storeHash(const PtrArray<E>& value) {
    return hashlittle(value.data(), value.byteSize(), 0);
}

bool storeEqual(int32_t a, int32_t b) {
    return a == b;
}

bool storeEqual(float a, float b) {
    // Compares bits, not numbers: with ==, a stored NaN would not match itself and valueKey would
    // move on to a new key for every write.
    return storeHash(a) == storeHash(b);
}

bool storeEqual(const TraceTransform& a, const TraceTransform& b) {
    const TransformBytes x(a);
    const TransformBytes y(b);
    return std::memcmp(x.bytes, y.bytes, sizeof x.bytes) == 0;
}

template <class E>
bool storeEqual(const PtrArray<E>& a, const PtrArray<E>& b) {
    if (a.count() != b.count()) {
        return false;
    }
    // Shared data and empty arrays are settled before memcmp, which must not be given a null
    // pointer even for zero bytes.
    return a.data() == b.data() || a.count() == 0 ||
           std::memcmp(a.data(), b.data(), a.byteSize()) == 0;
}

// The template bodies are visible only here, so a further element type needs its lines both here
// and among the header's extern declarations.
template uint32_t storeHash(const PtrArray<int>&);
template uint32_t storeHash(const PtrArray<float>&);
template uint32_t storeHash(const PtrArray<Vector>&);
template bool storeEqual(const PtrArray<int>&, const PtrArray<int>&);
template bool storeEqual(const PtrArray<float>&, const PtrArray<float>&);
template bool storeEqual(const PtrArray<Vector>&, const PtrArray<Vector>&);

} // namespace KUtils::Kvscene::Preview
