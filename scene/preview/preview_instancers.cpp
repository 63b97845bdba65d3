// The instancers of the preview: the "instances" lists of "Instancer" and "Instancer2", the
// transforms and nested objects of "GeomRayserverInstancer", their boxes and instance records
// per time, thinned by the scene's mesh count and capped per time.
#include "scene/lang/value.h"
#include "scene/preview/preview_geometry.h"
#include "scene/preview/property_callbacks.h"
#include "scene/preview/property_readers.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace KUtils::Kvscene::Preview {

namespace {

// Settings of an instancer plugin at one time. The initial values stand when a property is missing
// or the plugin is null, and a null instances list makes collectInstances return an empty box.
struct InstancerParams {
    Property* instances = nullptr;
    int visible = 1;
    int shadingNeedsIds = 0;
    int useAdditionalParams = 0;
    int useVisibility = 0;
    int useTimeInstancing = 0;
};

InstancerParams EnumInstancerParams(Object* plugin, double t) {
    InstancerParams params;
    if (!plugin) {
        return params;
    }
    const auto flag = [&](const char* name, int& out) {
        if (Property* p = plugin->findProperty(name)) {
            out = propertyToBool(p, t, true) ? 1 : 0;
        }
    };
    flag("visible", params.visible);
    flag("shading_needs_ids", params.shadingNeedsIds);
    flag("use_additional_params", params.useAdditionalParams);
    flag("use_visibility", params.useVisibility);
    flag("use_time_instancing", params.useTimeInstancing);
    params.instances = plugin->findProperty("instances");
    return params;
}

// One "instances" entry read by its layout; ok is false for an entry that is not a list or ends
// before a position the layout reads.
struct Entry {
    bool ok = false;
    int32_t id = 0;
    TraceTransform transform = TraceTransform::identity();
    CharString userAttributes;
    Object* material = nullptr;
    double visibility = 1.0;
    int firstObject = 0;
};

// Walks an entry from the front with next as the cursor, and hands the whole list back in elements
// so that the caller can go through the objects from firstObject on. With additional parameters
// and visibility on, {id, transform, x, 40, a, m, v, object} starts at next = 3; 40 has bits 0x08
// and 0x20 set, so a is the attribute text and m the material, v at position 6 is the visibility,
// and firstObject is 7.
Entry readEntry(const Value& value, const InstancerParams& params, PtrArray<Value>& elements) {
    Entry entry;
    if (value.getType() != ValueType::LIST) {
        return entry;
    }
    elements = value.getList();
    const int n = elements.count();
    // Positions between the transform and p are stepped over unread: position 2 alone, or 2 to 4
    // with time instancing.
    const int p = params.useTimeInstancing ? 5 : 3;
    if (n < p) {
        return entry;
    }
    entry.id = toInt32(elements[0].getNumber());
    entry.transform = elements[1].getTransform();
    int next = p;
    if (params.useAdditionalParams) {
        if (next >= n) {
            return entry;
        }
        const double word = elements[next].getNumber();
        // Converting a double outside the uint32_t range is undefined behaviour, so such a word
        // counts as no flags; NaN fails the comparison and becomes 0 too.
        const uint32_t flags = word >= 0 && word < 4294967296.0 ? uint32_t(word) : 0u;
        ++next;
        const int values = std::popcount(flags);
        // Checked for all the values at once, so the loop below can read elements[at++] without a
        // test of its own.
        if (next + values > n) {
            return entry;
        }
        // One value per set bit, lowest bit first.
        int at = next;
        for (uint32_t bit = 1; bit != 0; bit <<= 1) {
            if (!(flags & bit)) {
                continue;
            }
            const Value& v = elements[at++];
            // A value of another type is ignored, but at has already moved past it, so the values
            // of higher bits still line up.
            if (bit == 0x08 && v.getType() == ValueType::STRING) {
                entry.userAttributes = v.getString();
            } else if (bit == 0x20 && v.getType() == ValueType::OBJECT) {
                entry.material = v.getObject();
            }
            if (bit == 0x80000000u) {
                break;
            }
        }
        next += values;
    }
    if (params.useVisibility) {
        if (next >= n) {
            return entry;
        }
        entry.visibility = elements[next].getNumber();
        ++next;
    }
    entry.firstObject = next;
    entry.ok = true;
    return entry;
}

KvsceneObjectBase* previewObjectOf(KvsceneDesc* desc, const Value& value) {
    if (value.getType() != ValueType::OBJECT || !value.getObject()) {
        return nullptr;
    }
    KvsceneObjectBase** found = desc->objectMap.lookup(value.getObject()->getName());
    return found ? *found : nullptr;
}

// Estimates the records left after thinning: n = 10 and k = 4 add 10 / 4 = 2 to the current count.
// It is only a hint, since an entry with several objects appends a record for each; the cap keeps
// a huge n from reserving more than kMaxInstanceRecords further records.
void reserveRecords(InstanceList& list, int64_t n, int k) {
    const int64_t wanted =
        std::min<int64_t>(list.count() + n / std::max(k, 1), list.count() + kMaxInstanceRecords);
    if (list.capacity() < wanted) {
        list.reserve(int(std::min<int64_t>(wanted, INT32_MAX)), true);
    }
}

} // namespace

// --- shared instancer behaviour ---

Box KvsceneInstancer::collectGuarded(double t, InstanceList& list) {
    // The key in m_collecting marks a collection in progress for this time, so a call that comes
    // back here through nested instancers gets an empty box and appends nothing instead of
    // recursing without end.
    const int32_t key = timeKey(t);
    bool fresh = false;
    m_collecting.findOrInsert(key, 1, &fresh);
    if (!fresh) {
        return Box::empty();
    }
    if (!enterInstancerLevel(desc, plugin ? plugin->getName() : nullptr)) {
        // Each way out after the insertion must erase the key; one left behind would make every
        // later call for this time look like recursion and return empty.
        m_collecting.erase(key);
        return Box::empty();
    }
    Box box;
    try {
        const InstancerLevel level(desc);
        box = collectInstances(t, list);
    } catch (...) {
        m_collecting.erase(key);
        throw;
    }
    m_collecting.erase(key);
    return box;
}

Box KvsceneInstancer::getBoundingBox(double t) {
    const int32_t key = timeKey(t);
    if (const Box* box = boundingBoxes.lookup(key)) {
        return *box;
    }
    // Returning before collectGuarded also keeps this empty box out of boundingBoxes, where the
    // lookup above would later serve it as the finished answer.
    if (m_collecting.lookup(key)) {
        // Asked for inside its own collection: an instancer that instances itself.
        return Box::empty();
    }
    InstanceList list;
    const Box box = collectGuarded(t, list);
    boundingBoxes.findOrInsert(key, box);
    const int mode = options ? options->animationMode : 0;
    if (mode == 2) {
        if (!instanceLists.lookup(key)) {
            instanceLists.clear();
            instanceLists.findOrInsert(key, list);
        }
    } else {
        instanceLists.findOrInsert(key, list);
    }
    return box;
}

// Appends to what the caller already has in list. Mode 1 collects anew on each call and stores
// only the box; the other modes copy a stored list when there is one, and otherwise collect and
// store.
void KvsceneInstancer::getInstances(InstanceList& list, double t) {
    const int32_t key = timeKey(t);
    const int mode = options ? options->animationMode : 0;
    if (mode == 1) {
        const Box box = collectGuarded(t, list);
        boundingBoxes.findOrInsert(key, box);
        return;
    }
    if (const InstanceList* cached = instanceLists.lookup(key)) {
        list.reserve(list.count() + cached->count(), true);
        for (const InstanceRecord& record : *cached) {
            list.append(record);
        }
        return;
    }
    if (mode == 0) {
        instanceLists.clear();
    }
    // Only what this call adds may go into the stored list: with 5 records present and 3
    // collected, start is 5 and records 5 to 7 are copied.
    const int start = list.count();
    const Box box = collectGuarded(t, list);
    boundingBoxes.findOrInsert(key, box);
    InstanceList copy;
    copy.reserve(list.count() - start, true);
    for (int i = start; i < list.count(); ++i) {
        copy.append(list[i]);
    }
    instanceLists.findOrInsert(key, copy);
}

// --- "Instancer" and "Instancer2" ---

Box KvsceneObjectInstancer::getBoundingBox(double t) {
    // The instances' box, in world space for an instancer of a nested file.
    const Box own = KvsceneInstancer::getBoundingBox(t);
    // The stored box is the untransformed one, and the world transform is applied to the returned
    // copy on each call, so it is never applied twice.
    if (!KvsceneObjectBase::parent) {
        return own;
    }
    return transformBox(getWorldTransform(static_cast<KvsceneObjectBase*>(this), t), own);
}

Box KvsceneObjectInstancer::buildPreview(double t) {
    return KvsceneInstancer::getBoundingBox(t);
}

void KvsceneObjectInstancer::countInstances(double t, PointerHashMap<int>& counts) {
    KvsceneDesc* owner = KvsceneInstancer::desc;
    const InstancerParams params = EnumInstancerParams(KvsceneInstancer::plugin, t);
    const PtrArray<Value> list = getInstancesAtTime(params.instances, t);
    // Element 0 of the list is not treated as an entry, here and in collectInstances.
    for (int d = 1; d < list.count(); ++d) {
        PtrArray<Value> elements;
        const Entry entry = readEntry(list[d], params, elements);
        if (!entry.ok || entry.visibility == 0.0) {
            continue;
        }
        for (int i = entry.firstObject; i < elements.count(); ++i) {
            if (KvsceneObjectBase* object = previewObjectOf(owner, elements[i])) {
                // The key is the address as a KvsceneNodeBase, the same base that
                // KvsceneRayserverInstancer uses; with several base classes, a pointer to another
                // base could have a different address and miss the count.
                int& n = counts[uint64_t(
                    reinterpret_cast<uintptr_t>(static_cast<KvsceneNodeBase*>(object)))];
                if (n < INT32_MAX) {
                    ++n;
                }
            }
        }
    }
}

// Builds the box and the records in one pass. The box takes in the objects of all visible entries
// while records come from each k-th entry only, so thinning does not shrink the box: with n = 10
// and k = 4, records come from entries 4 and 8.
Box KvsceneObjectInstancer::collectInstances(double t, InstanceList& list) {
    KvsceneDesc* owner = KvsceneInstancer::desc;
    const PreviewSettings& s = *KvsceneInstancer::options;
    Box box;
    const InstancerParams params = EnumInstancerParams(KvsceneInstancer::plugin, t);
    if (!params.instances) {
        return box;
    }
    const PtrArray<Value> entries = getInstancesAtTime(params.instances, t);
    if (entries.isEmpty()) {
        return box;
    }
    const int64_t n = entries.count() - 1;
    const int k = instanceStep(static_cast<KvsceneInstancer*>(this), n, t);
    reserveRecords(list, n, k);
    for (int64_t d = 1; d <= n; ++d) {
        PtrArray<Value> elements;
        const Entry entry = readEntry(entries[int(d)], params, elements);
        if (!entry.ok || entry.visibility == 0.0) {
            continue;
        }
        KvsceneObjectMaterial* material =
            entry.material ? resolvePreviewMaterial(owner, entry.material) : nullptr;
        for (int i = entry.firstObject; i < elements.count(); ++i) {
            KvsceneObjectBase* object = previewObjectOf(owner, elements[i]);
            if (!object) {
                continue;
            }
            box.add(transformBox(entry.transform, object->getBoundingBox(t)));
            // Tests the entry number and not a running record count, so the objects of one entry
            // are kept or dropped together.
            if (d % k == 0) {
                InstanceRecord& record = list.append(InstanceRecord());
                record.object = object;
                record.transform = entry.transform;
                record.material = material;
                record.id = entry.id;
                if (s.keepUserAttributes && entry.userAttributes.ptr()) {
                    record.userAttributes = entry.userAttributes;
                }
            }
        }
    }
    return box;
}

// --- "GeomRayserverInstancer" ---

Box KvsceneRayserverInstancer::buildPreview(double t) {
    return getBoundingBox(t);
}

namespace {

// Reads four vectors per transform, three for the matrix and one for the offset. An empty list
// gives one identity, so the source appears once in place; leftover vectors are ignored, so 9
// vectors give 2 transforms and 3 give none.
std::vector<TraceTransform> readTransforms(Object* plugin, double t) {
    const PtrArray<Vector> vectors = readPropertyList<Vector>(plugin, "transforms_vector", t);
    std::vector<TraceTransform> transforms;
    if (vectors.isEmpty()) {
        transforms.push_back(TraceTransform::identity());
        return transforms;
    }
    const int count = vectors.count() / 4;
    transforms.reserve(size_t(count));
    for (int g = 0; g < count; ++g) {
        TraceTransform m;
        m.m.m[0] = vectors[4 * g];
        m.m.m[1] = vectors[4 * g + 1];
        m.m.m[2] = vectors[4 * g + 2];
        const Vector& o = vectors[4 * g + 3];
        m.offset = DVector{o.x, o.y, o.z};
        transforms.push_back(m);
    }
    return transforms;
}

Object* sourceGeometry(Object* plugin, double t) {
    Object* source = nullptr;
    CbEnumProperty<Object*> callback(t, "source_geometry", &source);
    runPropertyCallback(plugin, callback);
    return source;
}

} // namespace

// A visible nested object appears once per transform, so its count is the number of transforms.
// Nested objects take precedence over "source_geometry", the same choice collectInstances makes.
void KvsceneRayserverInstancer::countInstances(double t, PointerHashMap<int>& counts) {
    int elements = -1;
    CbGetPropCount callback(t, "transforms_vector", &elements);
    runPropertyCallback(plugin, callback);
    const int transforms = elements >= 0 ? elements / 4 : 1;
    if (!containedObjects.isEmpty()) {
        for (KvsceneNodeBase* object : containedObjects) {
            if (isVisible(object, t)) {
                counts[uint64_t(reinterpret_cast<uintptr_t>(object))] = transforms;
            }
        }
        return;
    }
    if (Object* source = sourceGeometry(plugin, t)) {
        if (KvsceneObjectBase** found = desc->objectMap.lookup(source->getName())) {
            counts[uint64_t(reinterpret_cast<uintptr_t>(static_cast<KvsceneNodeBase*>(*found)))] =
                transforms;
        }
    }
}

Box KvsceneRayserverInstancer::collectInstances(double t, InstanceList& list) {
    Box box;
    const std::vector<TraceTransform> transforms = readTransforms(plugin, t);
    std::vector<KvsceneNodeBase*> used;
    Box source;
    if (containedObjects.isEmpty()) {
        Object* plugged = sourceGeometry(plugin, t);
        KvsceneObjectBase** found = plugged ? desc->objectMap.lookup(plugged->getName()) : nullptr;
        if (!found) {
            return box;
        }
        used.push_back(*found);
        source = (*found)->getBoundingBox(t);
    } else {
        for (KvsceneNodeBase* object : containedObjects) {
            if (isVisible(object, t)) {
                used.push_back(object);
                // A nested node that is not a KvsceneObjectBase adds nothing to the box but can
                // still get records.
                if (auto* base = dynamic_cast<KvsceneObjectBase*>(object)) {
                    source.add(base->getBoundingBox(t));
                }
            }
        }
    }
    if (used.empty()) {
        return box;
    }
    const int64_t count = int64_t(transforms.size());
    const PtrArray<CharString> attributes =
        readPropertyList<CharString>(plugin, "user_attributes_ascii", t);
    const PtrArray<Value> shaders = readPropertyList<Value>(plugin, "shaders", t);
    const PtrArray<int> shaderIndexes = readPropertyList<int>(plugin, "shader_indexes", t);
    std::vector<KvsceneObjectMaterial*> materials;
    // Indexes are used only when there is exactly one per transform; 3 indexes for 4 transforms
    // leave all records without a material.
    const bool withMaterials = shaderIndexes.count() == count;
    if (withMaterials) {
        for (const Value& shader : shaders) {
            materials.push_back(shader.getType() == ValueType::OBJECT
                                    ? resolvePreviewMaterial(desc, shader.getObject())
                                    : nullptr);
        }
    }
    const int64_t e = int64_t(used.size()) * count;
    // Pairs are numbered g * used.size() + j: 2 objects and 3 transforms make 6 pairs, and k = 4
    // keeps pairs 0 and 4, the first object under transforms 0 and 2.
    const int k = instanceStep(this, e, t);
    reserveRecords(list, e, k);
    // The boxes of the used objects are in world space already: only g moves them.
    std::vector<TraceTransform> worlds;
    worlds.reserve(used.size());
    for (KvsceneNodeBase* object : used) {
        worlds.push_back(getWorldTransform(object, t));
    }
    int64_t pair = 0;
    for (int64_t g = 0; g < count; ++g) {
        InstanceRecord base;
        // Kept whatever keepUserAttributes says: the record shares the list's text, so keeping
        // it costs no copy.
        if (g < attributes.count()) {
            base.userAttributes = attributes[int(g)];
        }
        if (withMaterials) {
            const int index = shaderIndexes[int(g)];
            if (index >= 0 && index < int(materials.size())) {
                base.material = materials[size_t(index)];
            }
        }
        // Taken once per transform, so all its records share the id. Without thinning, 2 objects
        // per transform and an empty list give ids 0, 2, 4.
        base.id = list.count() > INT32_MAX ? INT32_MAX : int32_t(list.count());
        const TraceTransform& m = transforms[size_t(g)];
        box.add(transformBox(m, source));
        for (size_t j = 0; j < used.size(); ++j, ++pair) {
            if (pair % k != 0) {
                continue;
            }
            InstanceRecord& record = list.append(base);
            record.object = used[j];
            record.transform = composeTransforms(m, worlds[j]);
        }
    }
    return box;
}

} // namespace KUtils::Kvscene::Preview
