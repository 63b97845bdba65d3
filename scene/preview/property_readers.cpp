/*
 * Reads properties by name, once or through a node's stores, and thins hair strands. The one-shot
 * list and string readers run a callback on a local result and return it. The stored readers all
 * go through readStored, which settles the time by the animation mode, evaluates if the store
 * lacks that time, and then answers from the store. Thinning finds how many strands fit the
 * points, sizes the output in one pass and fills it in a second with the same selection test.
 */
#include "scene/preview/property_readers.h"

#include "scene/lang/parser.h"
#include "scene/lang/value.h"
#include "scene/preview/preview_model.h"
#include "scene/preview/property_callbacks.h"

#include <algorithm>
#include <cstdint>

namespace KUtils::Kvscene::Preview {

template <class T>
PtrArray<T> readPropertyList(Object* plugin, const char* name, double t, bool* found) {
    PtrArray<T> result;
    CbEnumProperty<PtrArray<T>> callback(t, name, &result);
    runPropertyCallback(plugin, callback);
    if (found) {
        *found = callback.count > 0;
    }
    return result;
}

template PtrArray<int> readPropertyList(Object*, const char*, double, bool*);
template PtrArray<float> readPropertyList(Object*, const char*, double, bool*);
template PtrArray<CharString> readPropertyList(Object*, const char*, double, bool*);
template PtrArray<Value> readPropertyList(Object*, const char*, double, bool*);
template PtrArray<Vector> readPropertyList(Object*, const char*, double, bool*);

CharString readPropertyString(Object* plugin, const char* name, double t, bool* found) {
    CharString result;
    CbEnumProperty<CharString> callback(t, name, &result);
    runPropertyCallback(plugin, callback);
    if (found) {
        *found = callback.count > 0;
    }
    return result;
}

bool propertyToBool(Property* property, double t, bool defaultValue) {
    Value value;
    if (!property || !property->evaluate(value, t, 0)) {
        return defaultValue;
    }
    return value.getNumber() != 0.0;
}

float propertyToFloat(Property* property, double t, float defaultValue) {
    Value value;
    if (!property || !property->evaluate(value, t, 0)) {
        return defaultValue;
    }
    float out = 0.0f;
    value.getFloat(out);
    return out;
}

// --- stored readers ---

namespace {

// The store has two levels: a time maps to a key and the key to a value, so times with equal
// values share one entry. With 24 times alternating between 1 and 2 it holds 24 times and 2
// values.
template <class T>
T readStored(KvsceneNodeBase& node, TimeStore<T>& store, const char* name, double t,
             const T& defaultValue, Object* plugin) {
    const int mode = node.options ? node.options->animationMode : 0;
    // Mode 0 folds every time onto 0, so the first read decides for later ones. Mode 1 empties the
    // store, so each read evaluates again. Any other mode keeps the times it meets.
    if (mode == 0) {
        t = 0.0;
    } else if (mode == 1) {
        store.clear();
    }
    if (!store.hasTime(t)) {
        // A missing or failing property stores the default as if it had been read: outside mode 1,
        // after a read with default 7, a read at the same time with default 9 still gives 7.
        T value = defaultValue;
        CbEnumProperty<T> callback(t, name, &value);
        runPropertyCallback(plugin ? plugin : node.plugin, callback);
        const int32_t key = store.valueKey(value);
        if (!store.hasValue(key)) {
            store.putValue(key, value);
        }
        store.mapTime(t, key);
    }
    return store.valueAt(t);
}

} // namespace

int KvsceneNodeBase::readIntProperty(IntStore& store, const char* name, double t, int defaultValue,
                                     Object* source) {
    return readStored<int32_t>(*this, store, name, t, defaultValue, source);
}

float KvsceneNodeBase::readFloatProperty(FloatStore& store, const char* name, double t,
                                         float defaultValue, Object* source) {
    return readStored<float>(*this, store, name, t, defaultValue, source);
}

TraceTransform KvsceneNodeBase::readTransformProperty(TransformStore& store, const char* name,
                                                      double t, const TraceTransform& defaultValue,
                                                      Object* source) {
    return readStored<TraceTransform>(*this, store, name, t, defaultValue, source);
}

// --- strand thinning ---

void selectStrandsEvenly(const Vector* points, int pointCount, const int* counts, int count, int n,
                         PtrArray<Vector>& outPoints, PtrArray<int>& outCounts) {
    if (!points) {
        pointCount = 0;
    }
    if (!counts || count < 0) {
        count = 0;
    }
    n = std::max(n, 0);
    // The strands that lie within the points; the first inconsistent one ends the walk.
    int usable = 0;
    // 64 bits, so position + c cannot overflow int before it is compared.
    int64_t position = 0;
    while (usable < count) {
        const int c = counts[usable];
        if (c < 0 || position + c > pointCount) {
            break;
        }
        position += c;
        ++usable;
    }
    // Strand j is taken when the scaled index steps up. For count 10 and n 3, j = 3 goes from 9/10
    // = 0 to 12/10 = 1, and 6 and 9 follow. With n at or above count each strand steps. count is
    // not 0 here, as the loops run for j < usable <= count.
    const auto selected = [&](int j) {
        return (int64_t(j) * n) / count != (int64_t(j + 1) * n) / count;
    };
    int64_t totalPoints = 0;
    int strands = 0;
    for (int j = 0; j < usable && strands < n; ++j) {
        if (selected(j)) {
            totalPoints += counts[j];
            ++strands;
        }
    }
    PtrArray<Vector> newPoints = PtrArray<Vector>::make(int(totalPoints));
    PtrArray<int> newCounts = PtrArray<int>::make(strands);
    if (newPoints.count() != int(totalPoints) || newCounts.count() != strands) {
        reportAllocationFailure(size_t(totalPoints) * sizeof(Vector));
    }
    int written = 0;
    int64_t target = 0;
    int64_t source = 0;
    for (int j = 0; j < usable && written < strands; ++j) {
        const int c = counts[j];
        if (selected(j)) {
            newCounts[written++] = c;
            std::copy(points + source, points + source + c, newPoints.data() + target);
            target += c;
        }
        // source moves past skipped strands too, or the next copy would start at the wrong vertex.
        source += c;
    }
    outPoints = std::move(newPoints);
    outCounts = std::move(newCounts);
}

void selectStrandsEvenlyInPlace(PtrArray<Vector>& points, PtrArray<int>& counts, int count, int n,
                                PtrArray<Vector>& outPoints, PtrArray<int>& outCounts) {
    // Holding the inputs in locals lets the caller pass the same arrays as inputs and outputs; the
    // results are assigned after the release, so it does not empty them.
    const PtrArray<Vector> heldPoints = std::move(points);
    const PtrArray<int> heldCounts = std::move(counts);
    points.release();
    counts.release();
    PtrArray<Vector> newPoints;
    PtrArray<int> newCounts;
    selectStrandsEvenly(heldPoints.data(), heldPoints.count(), heldCounts.data(),
                        std::min(count, heldCounts.count()), n, newPoints, newCounts);
    outPoints = std::move(newPoints);
    outCounts = std::move(newCounts);
}

} // namespace KUtils::Kvscene::Preview
