/*
 * Writes name lists and set tables as length-prefixed bytes, reads the name tables back, drops
 * unmarked elements from voxel channels in place and sorts string pointers. The two serialize
 * methods are called twice, first with a null buffer for the size and then with a buffer of that
 * size; the data must not change in between, since Writer checks no bound. Reading goes through
 * the virtual setCount and setName, so a DefaultMeshSetsData updates its lookup maps as the names
 * arrive. Those maps are kept in step with the name lists by relookup, which runs after a slot has
 * changed or gone.
 */
#include "scene/proxymesh/mesh_sets.h"

#include "scene/proxymesh/mesh_voxel.h"

#include <cstdio>
#include <cstring>
#include <utility>

namespace KUtils {

namespace {

const char kSetsFunction[] = "MeshSetsData::deserialize";

// Both the sizing and the writing pass measure names with this, so the two agree. Null gives 0,
// and a name of 2000 bytes gives 1024.
uint32_t storedLength(const char* name) {
    if (!name) {
        return 0;
    }
    const size_t n = std::strlen(name);
    return n > kMaxStoredName ? kMaxStoredName : uint32_t(n);
}

uint32_t storedLength(const CharString& name) {
    return storedLength(name.ptr());
}

// Appends little-endian words and raw bytes to a caller's buffer.
struct Writer {
    unsigned char* at;
    void word(uint32_t v) {
        // Copied rather than stored through a uint32_t pointer, since a name of odd length leaves
        // the next word unaligned.
        std::memcpy(at, &v, 4);
        at += 4;
    }
    void bytes(const char* p, uint32_t n) {
        // A missing name arrives as a null p with n 0, and memcpy must not be given a null pointer
        // even for 0 bytes.
        if (n) {
            std::memcpy(at, p, n);
        }
        at += n;
    }
};

// Reads words and names without passing the end.
struct Reader {
    const unsigned char* at;
    const unsigned char* end;
    bool word(uint32_t& v) {
        // Compares the distance left instead of at + 4 with end, which would form a pointer past
        // the buffer.
        if (end - at < 4) {
            return false;
        }
        std::memcpy(&v, at, 4);
        at += 4;
        return true;
    }
    uint64_t left() const { return uint64_t(end - at); }
    // A name of length n into buffer (its first kMaxStoredName bytes, terminated).
    bool name(uint32_t n, char* buffer) {
        if (left() < n) {
            return false;
        }
        // The buffer needs kMaxStoredName + 1 bytes. Only the kept bytes are copied, but the
        // position moves by the full n, so the next word is read from its right place: a length of
        // 2000 copies 1024 bytes and skips 2000.
        const uint32_t kept = n > kMaxStoredName ? kMaxStoredName : n;
        std::memcpy(buffer, at, kept);
        buffer[kept] = 0;
        at += n;
        return true;
    }
};

// Guards the indexing of m_names and m_lookup, which have two slots each; kind 2 lives in m_ids
// instead.
bool isListKind(int kind) {
    return kind == 0 || kind == 1;
}

} // namespace

MeshSetsData::~MeshSetsData() = default;

ErrorCode MeshSetsData::serialize(void* buffer, uint32_t& size) const {
    const int kinds[2] = {0, 1};
    // Four words are always there: the counts of kinds 0 and 1, the presence word and the count of
    // ids.
    uint32_t total = 16;
    for (int kind : kinds) {
        for (int i = 0; i < getCount(kind); ++i) {
            total += 4 + storedLength(getName(kind, i));
        }
    }
    const int ids = getCount(2);
    // An id is not stored itself: position i stands for id i, so the form carries ids that run
    // from 0 without gaps. An id that is not found is written as an empty name.
    for (int i = 0; i < ids; ++i) {
        total += 4 + storedLength(getName(2, i));
    }
    // Set in both passes. The value passed in is not read, so the caller must see to it that the
    // buffer has the room.
    size = total;
    if (!buffer) {
        return {};
    }
    Writer w{static_cast<unsigned char*>(buffer)};
    for (int kind : kinds) {
        w.word(uint32_t(getCount(kind)));
        for (int i = 0; i < getCount(kind); ++i) {
            const char* name = getName(kind, i);
            const uint32_t n = storedLength(name);
            w.word(n);
            w.bytes(name, n);
        }
    }
    // The presence word is 1 even without ids, so an empty table is the words 0, 0, 1, 0.
    w.word(1);
    w.word(uint32_t(ids));
    for (int i = 0; i < ids; ++i) {
        const char* name = getName(2, i);
        const uint32_t n = storedLength(name);
        w.word(n);
        w.bytes(name, n);
    }
    return {};
}

ErrorCode MeshSetsData::deserialize(const void* bytes, uint64_t size) {
    // With size 0 the first read fails, and null input ends in an error record instead of a null
    // access.
    if (!bytes) {
        size = 0;
    }
    const auto* p = static_cast<const unsigned char*>(bytes);
    Reader r{p, p + size};
    char buffer[kMaxStoredName + 1];
    for (int kind = 0; kind < 2; ++kind) {
        uint32_t n = 0;
        if (!r.word(n)) {
            return ErrorCode(kSetsFunction, -1, "The name table ends before the count of kind %d",
                             kind);
        }
        // Each name takes at least its 4-byte length, so n names need n * 4 bytes. Checking this
        // before setCount keeps a damaged count from sizing a huge table, and the 64-bit product
        // cannot wrap.
        if (uint64_t(n) * 4 > r.left()) {
            return ErrorCode(kSetsFunction, -1,
                             "A count of %u names of kind %d does not fit the %llu bytes left", n,
                             kind, (unsigned long long)r.left());
        }
        // The slots must exist first, because DefaultMeshSetsData::setName ignores an index at or
        // past the count. After an error further on, the slots not reached stay in the list.
        setCount(kind, int(n));
        for (uint32_t i = 0; i < n; ++i) {
            uint32_t length = 0;
            if (!r.word(length) || !r.name(length, buffer)) {
                return ErrorCode(kSetsFunction, -1, "Name %u of kind %d runs past the end", i,
                                 kind);
            }
            setName(kind, int(i), buffer);
        }
    }
    uint32_t present = 0;
    if (!r.word(present)) {
        return ErrorCode(kSetsFunction, -1, "The name table ends before the id names");
    }
    if (!present) {
        // DefaultMeshSetsData ignores setCount for kind 2, so this call matters only to other
        // implementations.
        setCount(2, 0);
        return {};
    }
    uint32_t n = 0;
    if (!r.word(n)) {
        return ErrorCode(kSetsFunction, -1, "The name table ends before the count of id names");
    }
    if (uint64_t(n) * 4 > r.left()) {
        return ErrorCode(kSetsFunction, -1,
                         "A count of %u id names does not fit the %llu bytes left", n,
                         (unsigned long long)r.left());
    }
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t length = 0;
        if (!r.word(length) || !r.name(length, buffer)) {
            return ErrorCode(kSetsFunction, -1, "Id name %u runs past the end", i);
        }
        setName(2, int(i), buffer);
    }
    return {};
}

// ---------------------------------------------------------------------- DefaultMeshSetsData

DefaultMeshSetsData::DefaultMeshSetsData()
    : m_ids(10, 0.8f, 0.25f), m_lookup{StringHashMap<int>(10, 0.8f, 0.25f),
                                       StringHashMap<int>(10, 0.8f, 0.25f)} {}

int DefaultMeshSetsData::getCount(int kind) const {
    if (isListKind(kind)) {
        return m_names[kind].count();
    }
    return kind == 2 ? int(m_ids.count()) : 0;
}

void DefaultMeshSetsData::setCount(int kind, int n) {
    if (!isListKind(kind)) {
        return;
    }
    const int old = m_names[kind].count();
    if (n < old) {
        // The names of dropped slots may still be held below n.
        Table<CharString, 100> dropped;
        // The names are copied before the slots go, and looked up again only after the shrink, so
        // that relookup scans just the remaining slots. Cutting "a", "b", "a" to one slot leaves
        // "a" at 0 and erases "b".
        for (int i = n < 0 ? 0 : n; i < old; ++i) {
            dropped.append(m_names[kind][i]);
        }
        m_names[kind].setCount(n);
        for (const CharString& name : dropped) {
            relookup(kind, name);
        }
        return;
    }
    m_names[kind].setCount(n);
}

const char* DefaultMeshSetsData::getName(int kind, int index) const {
    if (isListKind(kind)) {
        return index >= 0 && index < m_names[kind].count() ? m_names[kind][index].ptr() : nullptr;
    }
    // For kind 2 the index is the id itself, not a position.
    if (kind == 2) {
        const CharString* name = m_ids.lookup(index);
        return name ? name->ptr() : nullptr;
    }
    return nullptr;
}

void DefaultMeshSetsData::setName(int kind, int index, const char* name) {
    if (kind == 2) {
        addSet(index, name);
        return;
    }
    if (!isListKind(kind) || index < 0 || index >= m_names[kind].count()) {
        return;
    }
    // Kept because two lookup entries can change: the old name may now belong to a higher slot or
    // to none, and the new one may have gained a lower slot. Both are worked out after the slot is
    // written, as relookup reads the slots.
    const CharString old = m_names[kind][index];
    if (name) {
        m_names[kind][index].assign(name);
    } else {
        m_names[kind][index].release();
    }
    relookup(kind, old);
    relookup(kind, m_names[kind][index]);
}

// Points the lookup entry of name at the lowest slot holding it, or drops it.
void DefaultMeshSetsData::relookup(int kind, const CharString& name) {
    const char* text = name.ptr();
    // Missing and empty names never enter the map, which matches getIndex answering -1 for them.
    if (!text || !*text) {
        return;
    }
    StringHashMap<int>& map = m_lookup[kind];
    for (int i = 0; i < m_names[kind].count(); ++i) {
        const char* held = m_names[kind][i].ptr();
        if (held && !std::strcmp(held, text)) {
            // The value is written again through the slot, so the entry ends at i whether the key
            // was new or already there.
            const uint32_t slot = map.insert(text, i);
            map.entry(slot).value = i;
            return;
        }
    }
    map.erase(text);
}

// The answer does not tell which kind matched; a caller that needs to know has to ask getIndex for
// each kind.
int DefaultMeshSetsData::findIndex(const char* name) const {
    if (!name || !*name) {
        return -1;
    }
    const int index = getIndex(0, name);
    return index >= 0 ? index : getIndex(1, name);
}

int DefaultMeshSetsData::getIndex(int kind, const char* name) const {
    if (!name || !*name || !isListKind(kind)) {
        return -1;
    }
    const uint32_t slot = m_lookup[kind].find(name);
    // A slot at or past the capacity means that the name was not found.
    return slot < m_lookup[kind].capacity() ? m_lookup[kind].entry(slot).value : -1;
}

void DefaultMeshSetsData::addSet(int id, const char* name) {
    if (m_ids.lookup(id)) {
        return;
    }
    m_ids.findOrInsert(id, CharString(name));
}

// The numbering starts at 1 on every call, whatever kind 0 already holds. A second call therefore
// appends equal names, and the lookup stays with the first ones. An n of 0 or less adds nothing.
void DefaultMeshSetsData::addUVSets(int n) {
    for (int i = 1; i <= n; ++i) {
        char text[64];
        std::snprintf(text, sizeof text, "uvmap%i", i);
        const int at = m_names[0].count();
        m_names[0].setCount(at + 1);
        setName(0, at, text);
    }
}

// Names and lookup maps are emptied together; no relookup is needed because the maps start afresh.
void DefaultMeshSetsData::clear() {
    m_ids.init(10, 0.8f, 0.25f);
    for (int kind = 0; kind < 2; ++kind) {
        m_names[kind].setCount(0);
        m_lookup[kind].init(10, 0.8f, 0.25f);
    }
}

// ------------------------------------------------------------------------------ set tables

void MeshSetList::append(MeshSet& set) {
    const int at = m_sets.count();
    m_sets.setCount(at + 1);
    setSet(at, set);
}

// Slot i must exist. The source loses its name but keeps its numbers, and it must not be the
// element in slot i itself, or the release would drop the name just assigned.
void MeshSetList::setSet(int i, MeshSet& set) {
    m_sets[i] = set;
    set.name.release();
}

// Not const, because the totals are recomputed on every call, the sizing one included. The voxel
// counts and the reserved word are written as the caller left them.
ErrorCode MeshSetList::serialize(void* buffer, uint32_t& size) {
    totalVertices = 0;
    totalElements = 0;
    // Six header words, then eight words and the name for each set. Two sets, one named "ab" and
    // one unnamed, take 24 + 34 + 32 = 90 bytes.
    uint32_t total = 24;
    for (const MeshSet& s : m_sets) {
        totalVertices += uint32_t(s.vertexCount);
        totalElements += uint32_t(s.elementCount);
        total += 32 + storedLength(s.name);
    }
    size = total;
    if (!buffer) {
        return {};
    }
    Writer w{static_cast<unsigned char*>(buffer)};
    for (uint32_t v : {totalVertices, totalElements, voxelVertices, voxelElements, reserved,
                       uint32_t(m_sets.count())}) {
        w.word(v);
    }
    for (const MeshSet& s : m_sets) {
        const uint32_t n = storedLength(s.name);
        w.word(uint32_t(s.id));
        w.word(n);
        w.bytes(s.name.ptr(), n);
        for (int32_t v : {s.vertexCount, s.elementCount, s.firstElement, s.endElement,
                          s.firstObject, s.endObject}) {
            w.word(uint32_t(v));
        }
    }
    return {};
}

void MeshSetNames::writeChannel(MeshChannel& channel) const {
    // Two words in front, three words for each list and one length word for each name. Names go in
    // at full length here, without the kMaxStoredName cut. The lists {"mat", missing} and {} take
    // 8 + 12 + 7 + 4 + 12 = 43 bytes.
    uint64_t total = 8;
    for (const PtrArray<CharString>& list : m_lists) {
        total += 12;
        for (const CharString& name : list) {
            total += 4 + uint64_t(name.length());
        }
    }
    // The channel gets total elements of one byte, so total has to match exactly what the Writer
    // puts out below.
    channel.init(1, uint32_t(total), kChannelSetNames, 0, kChannelWholeObject, true);
    Writer w{static_cast<unsigned char*>(channel.data)};
    w.word(1);
    w.word(uint32_t(m_lists.count()));
    for (const PtrArray<CharString>& list : m_lists) {
        w.word(1);
        w.word(1);
        w.word(uint32_t(list.count()));
        for (const CharString& name : list) {
            const uint32_t n = uint32_t(name.length());
            w.word(n);
            w.bytes(name.ptr(), n);
        }
    }
}

// ---------------------------------------------------------------------------- preview masks

namespace {

// A channel the filters may rewrite: present and laid out as its id says.
MeshChannel* filterChannel(MeshVoxel& voxel, uint16_t id) {
    if (!voxel.getLaidOutChannel(id)) {
        return nullptr;
    }
    MeshChannel* c = voxel.getChannel(id);
    return c && c->data ? c : nullptr;
}

// Moves the elements whose bit is set to the front; answers how many were kept.
uint32_t keepMarked(MeshChannel& c, uint32_t count, const BitArray& mask) {
    // The order of the kept elements stays, and kept never passes i, so no unread element is
    // overwritten. With bits 1, 0, 1 element 2 moves to place 1 and the answer is 2. The channel's
    // elementCount is left to the caller.
    auto* bytes = static_cast<unsigned char*>(c.data);
    uint32_t kept = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (mask.get(i)) {
            if (kept != i) {
                std::memmove(bytes + size_t(kept) * c.elementSize,
                             bytes + size_t(i) * c.elementSize, c.elementSize);
            }
            ++kept;
        }
    }
    return kept;
}

void filterFaces(MeshVoxel& voxel, const BitArray& mask) {
    MeshChannel* faces = filterChannel(voxel, kChannelFaces);
    if (!faces || mask.bitCount() == 0 || mask.bitCount() < faces->elementCount) {
        return;
    }
    if (MeshChannel* info = filterChannel(voxel, kChannelFaceInfo)) {
        // Runs before the faces are filtered, while their count is still the original one. The
        // smaller count keeps the loop inside both the info data and the mask, which is only known
        // to cover the faces.
        const uint32_t n =
            info->elementCount < faces->elementCount ? info->elementCount : faces->elementCount;
        keepMarked(*info, n, mask); // its count stays as it was
    }
    faces->elementCount = keepMarked(*faces, faces->elementCount, mask);
}

// Strands hold point counts and the points lie end to end, so both channels must shrink together.
// Every check comes before the first write, so a refused voxel keeps its data as it was.
void filterStrands(MeshVoxel& voxel, const BitArray& mask) {
    MeshChannel* vertices = filterChannel(voxel, kChannelHairVertices);
    MeshChannel* strands = filterChannel(voxel, kChannelHairStrands);
    if (!vertices || !strands || mask.bitCount() == 0 || mask.bitCount() < strands->elementCount) {
        return;
    }
    const auto* counts = static_cast<const int32_t*>(strands->data);
    uint64_t sum = 0;
    for (uint32_t i = 0; i < strands->elementCount; ++i) {
        if (counts[i] < 0) {
            return;
        }
        sum += uint64_t(counts[i]);
    }
    // The points are moved by running sums of the counts; a sum above the number of points would
    // lead past their data.
    if (sum != vertices->elementCount) {
        return;
    }
    auto* points = static_cast<unsigned char*>(vertices->data);
    auto* out = static_cast<int32_t*>(strands->data);
    // Both offsets count points, from in the old layout and to in the new. Counts 2, 3, 4 with
    // bits 1, 0, 1 move the last strand from point 5 to point 2, leaving counts 2, 4 and 6 points.
    uint64_t from = 0;
    uint64_t to = 0;
    uint32_t kept = 0;
    for (uint32_t i = 0; i < strands->elementCount; ++i) {
        const int32_t n = out[i];
        if (mask.get(i)) {
            if (to != from) {
                std::memmove(points + to * 12, points + from * 12, size_t(n) * 12);
            }
            to += uint64_t(n);
            // kept is at most i, so this overwrites only counts that have already been read.
            out[kept++] = n;
        }
        from += uint64_t(n);
    }
    strands->elementCount = kept;
    vertices->elementCount = uint32_t(to);
}

void filterParticles(MeshVoxel& voxel, const BitArray& mask) {
    MeshChannel* particles = filterChannel(voxel, kChannelParticles);
    // An empty mask means no filter and keeps everything, while a mask long enough but without set
    // bits leaves 0 particles.
    if (!particles || mask.bitCount() == 0 || mask.bitCount() < particles->elementCount) {
        return;
    }
    particles->elementCount = keepMarked(*particles, particles->elementCount, mask);
}

} // namespace

// Bits are numbered by the elements before filtering, so a mask fits a voxel just once. Applying
// 1, 0, 1 to three elements keeps two; applying it again would drop the second of those.
void applyPreviewMasks(MeshVoxel* voxel, const BitArray& faceMask, const BitArray& strandMask,
                       const BitArray& particleMask) {
    if (!voxel) {
        return;
    }
    filterFaces(*voxel, faceMask);
    filterStrands(*voxel, strandMask);
    filterParticles(*voxel, particleMask);
}

// -------------------------------------------------------------------------- sortCharStrings

int compareCharStrings(const CharString* a, const CharString* b) {
    const char* x = a ? a->ptr() : nullptr;
    const char* y = b ? b->ptr() : nullptr;
    // A missing string ranks 0 and a present one 1: two missing ones are equal, and a missing one
    // comes before an empty one.
    if (!x || !y) {
        return (x ? 1 : 0) - (y ? 1 : 0);
    }
    for (;; ++x, ++y) {
        const signed char cx = static_cast<signed char>(*x);
        const signed char cy = static_cast<signed char>(*y);
        // The end is tested before the bytes are compared. Otherwise "a\x80" would come before
        // "a", as byte 0x80 is -128 here and less than the terminator.
        if (!cx || !cy) {
            return (cx ? 1 : 0) - (cy ? 1 : 0); // a prefix first
        }
        if (cx != cy) {
            return int(cx) - int(cy);
        }
    }
}

void sortCharStrings(CharString** s, int first, int last) {
    auto less = [](const CharString* a, const CharString* b) {
        return compareCharStrings(a, b) < 0;
    };
    // Ranges of 11 or more are partitioned; shorter ones fall through to the selection sort. Equal
    // strings may change their order.
    while (last - first >= 10) {
        const int mid = first + (last - first) / 2;
        // The middle element becomes the pivot, which splits sorted input evenly. It is parked at
        // last, outside the part being scanned.
        std::swap(s[mid], s[last]);
        CharString* pivot = s[last];
        int i = first;
        int j = last - 1;
        for (;;) {
            while (i <= j && less(s[i], pivot)) {
                ++i;
            }
            while (j >= i && !less(s[j], pivot)) {
                --j;
            }
            // Here everything before i is less than the pivot and everything from i to last - 1 is
            // not, so swapping the pivot into i puts it in its final place.
            if (i >= j) {
                break;
            }
            std::swap(s[i], s[j]);
            ++i;
            --j;
        }
        std::swap(s[i], s[last]);
        // Only the smaller part is sorted by recursion and the larger one by the loop, which keeps
        // the depth logarithmic even for bad splits. Leaving out i makes both parts shorter, so
        // equal strings cannot loop forever.
        if (i - first < last - i) {
            sortCharStrings(s, first, i - 1);
            first = i + 1;
        } else {
            sortCharStrings(s, i + 1, last);
            last = i - 1;
        }
    }
    // Does nothing when the range is empty or holds one element, as for a part next to a pivot
    // that landed at its edge.
    for (int i = first; i < last; ++i) {
        int smallest = i;
        for (int k = i + 1; k <= last; ++k) {
            if (less(s[k], s[smallest])) {
                smallest = k;
            }
        }
        std::swap(s[i], s[smallest]);
    }
}

} // namespace KUtils
