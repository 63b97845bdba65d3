// Names of a proxy mesh's parts, kept apart from the geometry:
// - MeshSetsData / DefaultMeshSetsData: the file's name tables (kind 0: map channels, kind 1:
//   further data channels, kind 2: names by id), stored as channel 8 of the preview voxel;
// - MeshSet / MeshSetList: a voxel's set table (channels 12, 36, 37);
// - MeshSetNames: per-set name lists (channel 54);
// - applyPreviewMasks: the face, strand and particle filters of a preview voxel;
// - sortCharStrings: the name sort of the readers.
// All stored words are 32-bit little-endian; names are raw bytes without terminator.
#pragma once

#include "core/bit_array.h"
#include "core/char_string.h"
#include "core/error_code.h"
#include "core/hash_map.h"
#include "core/ptr_array.h"
#include "core/string_hash_map.h"
#include "core/table.h"

#include <cstdint>

namespace KUtils {

class MeshVoxel;
struct MeshChannel;

// Names longer than this are stored (and read back) as their first kMaxStoredName bytes.
constexpr uint32_t kMaxStoredName = 1024;

class MeshSetsData {
public:
    virtual ~MeshSetsData();
    // Kinds 0, 1 and 2; any other kind counts 0 names and ignores setters.
    virtual int getCount(int kind) const = 0;
    virtual void setCount(int kind, int n) = 0;
    // The name's characters, or null.
    virtual const char* getName(int kind, int index) const = 0;
    virtual void setName(int kind, int index, const char* name) = 0;
    // The index of name among kinds 0 and 1 (kind 0 first), or -1.
    virtual int findIndex(const char* name) const = 0;
    virtual int getIndex(int kind, const char* name) const = 0;

    // The channel-8 form. With a null buffer only size is set; with one, size bytes are
    // written. Always succeeds.
    ErrorCode serialize(void* buffer, uint32_t& size) const;
    // Reads the channel-8 form of size bytes through setCount and setName. A count or length
    // that runs past the end stops the reading with an error record; the names read so far
    // stay.
    ErrorCode deserialize(const void* bytes, uint64_t size);
};

class DefaultMeshSetsData : public MeshSetsData {
public:
    DefaultMeshSetsData();

    int getCount(int kind) const override;
    void setCount(int kind, int n) override;
    const char* getName(int kind, int index) const override;
    // Kinds 0 and 1 also record the name for lookup (the lowest index holding a name wins).
    void setName(int kind, int index, const char* name) override;
    int findIndex(const char* name) const override;
    int getIndex(int kind, const char* name) const override;

    // Kind 2: inserts id with a copy of name unless the id is present (the first name stays).
    void addSet(int id, const char* name);
    // Appends "uvmap1" .. "uvmapN" to kind 0.
    void addUVSets(int n);
    // Empties every kind and rebuilds the maps with their starting parameters.
    void clear();
    // Calls f(id, name) for every kind-2 entry.
    template <class F>
    void forEachId(F&& f) const {
        m_ids.forEach(f);
    }

private:
    void relookup(int kind, const CharString& name);

    IntHashMap<CharString> m_ids;
    Table<CharString, 100> m_names[2];
    StringHashMap<int> m_lookup[2];
};

struct MeshSet {
    int32_t id = -1;
    CharString name;
    int32_t vertexCount = 0;
    int32_t elementCount = 0;
    int32_t firstElement = 0;
    int32_t endElement = 0;
    int32_t firstObject = 0;
    int32_t endObject = 0;

    void setRange(int32_t first, int32_t end) {
        firstElement = first;
        endElement = end;
    }
    void setObjectRange(int32_t first, int32_t end) {
        firstObject = first;
        endObject = end;
    }
    void addCounts(int32_t vertices, int32_t elements) {
        vertexCount += vertices;
        elementCount += elements;
    }
};

class MeshSetList {
public:
    // Grows by one and moves set in.
    void append(MeshSet& set);
    MeshSet& getSet(int i) { return m_sets[i]; }
    const MeshSet& getSet(int i) const { return m_sets[i]; }
    // Moves set into slot i.
    void setSet(int i, MeshSet& set);
    void resize(int n) { m_sets.setCount(n, true); }
    int count() const { return m_sets.count(); }
    // Recomputes the totals, then writes (or with a null buffer sizes) the set-table form.
    ErrorCode serialize(void* buffer, uint32_t& size);

    uint32_t totalVertices = 0;
    uint32_t totalElements = 0;
    uint32_t voxelVertices = 0;
    uint32_t voxelElements = 0;
    uint32_t reserved = 0;

private:
    Table<MeshSet, 100> m_sets;
};

class MeshSetNames {
public:
    void resize(int n) { m_lists.setCount(n, true); }
    void set(int j, const PtrArray<CharString>& list) { m_lists[j] = list; }
    int count() const { return m_lists.count(); }
    // Makes channel the owned channel 54 holding the lists.
    void writeChannel(MeshChannel& channel) const;

private:
    Table<PtrArray<CharString>, 100> m_lists;
};

// The face, strand and particle filters, in this order; each keeps the elements whose bit is
// set and does nothing without a voxel, with an empty mask, with a missing (or wrongly laid
// out) channel or with fewer bits than elements.
void applyPreviewMasks(MeshVoxel* voxel, const BitArray& faceMask, const BitArray& strandMask,
                       const BitArray& particleMask);

// Sorts the pointers at positions first..last (both included): missing strings first, then
// byte by byte with bytes as signed values, a prefix before its extensions.
void sortCharStrings(CharString** strings, int first, int last);
// The order of sortCharStrings: negative, 0 or positive.
int compareCharStrings(const CharString* a, const CharString* b);

} // namespace KUtils
