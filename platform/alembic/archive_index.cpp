/*
 * Serves the archive, object and property reader interfaces from an ArchiveIndex, a tree of nodes
 * held in memory. resolveInstances has to run on the finished tree before objects are opened,
 * because an object reader picks the node it shows when it is constructed. openArchiveIndex then
 * wraps the index, and object and property readers are made on request, sharing the tree's nodes
 * and holding on to the reader they came from. Sample values stay in a ByteSource until asked for:
 * a sample index maps to a stored slot, the slot gives datum offsets, and a datum is a size word
 * followed by that many bytes.
 */
#include "platform/alembic/archive_index.h"

#include <cstring>
#include <map>
#include <set>

namespace Alembic::AbcCoreAbstract {

using Util::fail;

void MemoryByteSource::read(uint64_t offset, void* into, size_t n) const {
    // Compares n with the bytes left instead of testing offset + n, which could wrap around. The
    // first test keeps the subtraction from underflowing. With 10 bytes, offset 8 and n 3, 3 > 2
    // fails.
    if (offset > m_bytes.size() || n > m_bytes.size() - offset) {
        fail("read past the end of the archive");
    }
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (n > 0) {
        std::memcpy(into, m_bytes.data() + offset, n);
    }
}

// Decodes the 8-byte little-endian size word at the start of a datum. The size counts the bytes
// after the word, not the word itself.
uint64_t readDatumSize(const ByteSource& source, uint64_t offset) {
    uint8_t raw[8];
    source.read(offset, raw, 8);
    uint64_t size = 0;
    for (int i = 7; i >= 0; --i) {
        size = (size << 8) | raw[i];
    }
    // The read above has shown that offset + 8 lies within the source, so this subtraction cannot
    // underflow. Checking here also means readDatum does not allocate a buffer for a size the
    // archive cannot hold.
    if (size > source.size() - offset - 8) {
        fail("a datum runs past the end of the archive");
    }
    return size;
}

std::vector<uint8_t> readDatum(const ByteSource& source, uint64_t offset) {
    uint64_t size = readDatumSize(source, offset);
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    source.read(offset + 8, bytes.data(), bytes.size());
    return bytes;
}

// Builds the name lookup that findChild prefers once indexed is set. It stores positions in
// children, so it has to be run again after children are added, removed or reordered.
void PropertyNode::indexChildren() {
    childIndex.clear();
    childIndex.reserve(children.size());
    for (size_t i = 0; i < children.size(); ++i) {
        childIndex.emplace(children[i]->header.getName(), i); // a later duplicate is not found
    }
    indexed = true;
}

// Uses the map if indexChildren has run, else scans in order; both give the first child of that
// name. The result points into the children vector, so changing that vector can invalidate it.
const PropertyNodePtr* PropertyNode::findChild(const std::string& name) const {
    if (indexed) {
        const auto found = childIndex.find(name);
        return found == childIndex.end() ? nullptr : &children[found->second];
    }
    for (const auto& child : children) {
        if (child->header.getName() == name) {
            return &child;
        }
    }
    return nullptr;
}

// Maps a sample index to its slot in stored, since runs of unchanged samples at either end share
// one slot. With firstChanged 3 and lastChanged 5, samples 0 to 2 use slot 0, sample 3 slot 1,
// sample 4 slot 2, and sample 5 and later slot 3. The pair 0, 0 means that nothing changes, so
// slot 0 serves all samples.
size_t PropertyNode::storedIndex(index_t index) const {
    auto i = static_cast<uint64_t>(index);
    if (i < firstChanged || (firstChanged == 0 && lastChanged == 0)) {
        return 0;
    }
    if (i >= lastChanged) {
        return lastChanged - firstChanged + 1;
    }
    return static_cast<size_t>(i - firstChanged + 1);
}

// Gives the number of slots that storedIndex can ask for, after checking the changed range against
// numSamples. Ten samples changing from 3 to 5 need 4 slots; a constant property needs 1 and one
// without samples 0.
size_t PropertyNode::requiredStored() const {
    if (numSamples == 0) {
        return 0;
    }
    // The pair 0, 0 is exempt because it marks a constant property. Otherwise first may exceed
    // last by one at most, the form that stands for an empty range, and last must be an existing
    // sample.
    if (!(firstChanged == 0 && lastChanged == 0) &&
        (firstChanged > lastChanged + 1 || lastChanged >= numSamples)) {
        fail("property \"" + header.getName() + "\": changed samples outside its sample count");
    }
    if (firstChanged == lastChanged + 1) {
        return 1; // one sample (first 1, last 0): nothing changes
    }
    return storedIndex(numSamples - 1) + 1;
}

// One shared node without children stands in wherever an object has no properties of its own to
// show. Its callers all get the same node, so it must stay unmodified.
PropertyNodePtr emptyCompound() {
    static const PropertyNodePtr empty = std::make_shared<PropertyNode>();
    return empty;
}

namespace {

// Limits how deep the two tree walks below recurse, which bounds stack use. It does not limit the
// length of an instance chain; the seen set in resolveInstances ends those.
constexpr size_t kMaxInstanceChain = 256;

// Maps full paths to nodes by walking real children, without stepping through instances into their
// targets. A path that exists solely by way of an instance is therefore not in the map.
void collectPaths(const ObjectNode& node, const std::string& path,
                  std::map<std::string, const ObjectNode*>& out, size_t depth) {
    if (depth > kMaxInstanceChain) {
        return;
    }
    for (const auto& child : node.children) {
        // The root path already ends in a slash, so it gets no second one: "/" and "a" give "/a",
        // while "/a" and "b" give "/a/b".
        std::string childPath = (path == "/" ? "/" : path + "/") + child->name;
        // Among siblings with the same name, emplace keeps the first.
        out.emplace(childPath, child.get());
        collectPaths(*child, childPath, out, depth + 1);
    }
}

void collectInstances(const ObjectNode& node, std::vector<const ObjectNode*>& out, size_t depth) {
    if (depth > kMaxInstanceChain) {
        return;
    }
    for (const auto& child : node.children) {
        if (!child->instanceSource.empty()) {
            out.push_back(child.get());
        }
        collectInstances(*child, out, depth + 1);
    }
}

} // namespace

// Follows the source paths of each collected instance to the first node that is not itself an
// instance, and records it in instanceTarget. If /a names /b and /b names /c, both get /c. A
// missing path or a loop adds a warning and leaves the target null instead of failing the archive.
// The targets are raw pointers into the tree, so its nodes must outlive their use.
void resolveInstances(ArchiveIndex& index) {
    if (!index.top) {
        return;
    }
    std::vector<const ObjectNode*> instances;
    collectInstances(*index.top, instances, 0);
    // Building the path map costs a full walk with a string per object, so archives without
    // instances skip it.
    if (instances.empty()) {
        return;
    }
    std::map<std::string, const ObjectNode*> paths;
    paths.emplace("/", index.top.get());
    collectPaths(*index.top, "/", paths, 0);
    for (const ObjectNode* instance : instances) {
        const ObjectNode* at = instance;
        // Starting with the instance itself catches a source that names its own object. For /a to
        // /b to /a, the second arrival at /a fails to insert and ends the loop.
        std::set<const ObjectNode*> seen{instance};
        bool ok = true;
        while (!at->instanceSource.empty()) {
            auto found = paths.find(at->instanceSource);
            if (found == paths.end()) {
                index.warnings.push_back("instance source \"" + at->instanceSource +
                                         "\" does not exist");
                ok = false;
                break;
            }
            at = found->second;
            if (!seen.insert(at).second) {
                index.warnings.push_back("instance chain through \"" + instance->instanceSource +
                                         "\" comes back to itself");
                ok = false;
                break;
            }
        }
        instance->instanceTarget = ok ? at : nullptr;
    }
}

namespace {

class IndexedArchive;

// Builds the full name from the parent name passed in, not from the node's place in the tree, so a
// node reached through an instance gets a path below that instance.
ObjectHeader headerOf(const ObjectNode& node, const std::string& parentFullName) {
    std::string full = parentFullName == "/" ? "/" + node.name : parentFullName + "/" + node.name;
    return ObjectHeader(node.name, std::move(full), node.metaData);
}

// The content shown for an instance whose target is null: no children and an empty compound. The
// properties are set because getProperties hands them on to a reader that dereferences them.
const ObjectNode& emptyObject() {
    static const ObjectNode empty = [] {
        ObjectNode n;
        n.properties = emptyCompound();
        return n;
    }();
    return empty;
}

// Readers take shared_from_this, so the archive has to be owned by a shared_ptr, as
// openArchiveIndex arranges. Holding m_index keeps the whole node tree alive.
class IndexedArchive final : public ArchiveReader,
                             public std::enable_shared_from_this<IndexedArchive> {
public:
    explicit IndexedArchive(ArchiveIndexPtr index) : m_index(std::move(index)) {}

    const std::string& getName() const override { return m_index->name; }
    const MetaData& getMetaData() const override { return m_index->metaData; }
    int32_t getLibraryVersion() const override { return m_index->libraryVersion; }
    ObjectReaderPtr getTop() override;
    size_t getNumTimeSamplings() const override { return m_index->timeSamplings.size(); }
    TimeSamplingPtr getTimeSampling(size_t index) const override {
        if (index >= m_index->timeSamplings.size()) {
            fail("time sampling index " + std::to_string(index) + " out of range");
        }
        return m_index->timeSamplings[index];
    }
    // An index beyond maxSamples yields 0, unlike getTimeSampling, which fails on a bad index.
    index_t getMaxNumSamplesForTimeSamplingIndex(size_t index) const override {
        return index < m_index->maxSamples.size() ? m_index->maxSamples[index] : 0;
    }

private:
    ArchiveIndexPtr m_index;
};

// Shows one object, possibly an instance. Name, metadata, instance source and hashes come from the
// object's own node, while children and properties come from m_content, the target for an
// instance. If /b is an instance of /a and /a has a child c, the child is presented here as /b/c.
// Children hold their parent reader but the parent keeps no child readers, so there is no
// ownership cycle.
class IndexedObject final : public ObjectReader,
                            public std::enable_shared_from_this<IndexedObject> {
public:
    IndexedObject(std::shared_ptr<IndexedArchive> archive, ObjectNodePtr node,
                  ObjectReaderPtr parent, ObjectHeader header)
        : m_archive(std::move(archive)), m_node(std::move(node)), m_parent(std::move(parent)),
          m_header(std::move(header)) {
        // Chosen once, here: a target resolved after construction would not be seen by this
        // reader.
        m_content = m_node.get();
        if (!m_node->instanceSource.empty()) {
            m_content = m_node->instanceTarget ? m_node->instanceTarget : &emptyObject();
        }
        // One header per child, in the order of m_content->children, so that one index serves both
        // lists. getChild depends on this.
        m_childHeaders.reserve(m_content->children.size());
        for (const auto& child : m_content->children) {
            m_childHeaders.push_back(headerOf(*child, m_header.getFullName()));
        }
    }

    const ObjectHeader& getHeader() const override { return m_header; }
    ArchiveReaderPtr getArchive() override { return m_archive; }
    ObjectReaderPtr getParent() override { return m_parent; }
    CompoundPropertyReaderPtr getProperties() override;
    size_t getNumChildren() override { return m_childHeaders.size(); }
    const ObjectHeader& getChildHeader(size_t index) override {
        if (index >= m_childHeaders.size()) {
            fail("child index " + std::to_string(index) + " out of range of " +
                 m_header.getFullName());
        }
        return m_childHeaders[index];
    }
    const ObjectHeader* getChildHeader(const std::string& name) override {
        for (const auto& h : m_childHeaders) {
            if (h.getName() == name) {
                return &h;
            }
        }
        return nullptr;
    }
    ObjectReaderPtr getChild(size_t index) override {
        // getChildHeader fails on a bad index, which also guards the children access on the next
        // line.
        const ObjectHeader& h = getChildHeader(index);
        return std::make_shared<IndexedObject>(m_archive, m_content->children[index],
                                               shared_from_this(), h);
    }
    // Returns null for an unknown name, while the overload by index fails. Both make a new reader
    // on each call.
    ObjectReaderPtr getChild(const std::string& name) override {
        for (size_t i = 0; i < m_childHeaders.size(); ++i) {
            if (m_childHeaders[i].getName() == name) {
                return getChild(i);
            }
        }
        return nullptr;
    }
    bool getPropertiesHash(Digest& out) override {
        if (!m_node->propertiesHash) {
            return false;
        }
        out = *m_node->propertiesHash;
        return true;
    }
    std::string getInstanceSource() const override { return m_node->instanceSource; }
    bool getChildrenHash(Digest& out) override {
        if (!m_node->childrenHash) {
            return false;
        }
        out = *m_node->childrenHash;
        return true;
    }

private:
    std::shared_ptr<IndexedArchive> m_archive;
    ObjectNodePtr m_node;
    // Not owning: it points to m_node, to a node in the tree that m_archive keeps alive, or to the
    // static empty object.
    const ObjectNode* m_content = nullptr;
    ObjectReaderPtr m_parent;
    ObjectHeader m_header;
    std::vector<ObjectHeader> m_childHeaders;
};

// The top object has a fixed name and path and no parent. Holding this archive, it stays usable
// after the caller drops the archive pointer.
ObjectReaderPtr IndexedArchive::getTop() {
    return std::make_shared<IndexedObject>(shared_from_this(), m_index->top, nullptr,
                                           ObjectHeader("ABC", "/", m_index->top->metaData));
}

// What the property readers share: the node, the object they belong to.
template <class Base>
class IndexedProperty : public Base {
public:
    IndexedProperty(ObjectReaderPtr object, PropertyNodePtr node)
        : m_object(std::move(object)), m_node(std::move(node)) {}

    const PropertyHeader& getHeader() const override { return m_node->header; }
    ObjectReaderPtr getObject() override { return m_object; }

protected:
    ObjectReaderPtr m_object;
    PropertyNodePtr m_node;
};

// Adds sample lookup to the shared base for scalar and array readers. A read goes through stored
// to find and check the slot, then through values to fetch its bytes. Members need this-> because
// the base class depends on the template parameter.
template <class Base>
class IndexedSimpleProperty : public IndexedProperty<Base> {
public:
    using IndexedProperty<Base>::IndexedProperty;

    size_t getNumSamples() const override { return this->m_node->numSamples; }
    uint32_t getFirstChangedIndex() const override { return this->m_node->firstChanged; }
    uint32_t getLastChangedIndex() const override { return this->m_node->lastChanged; }
    bool isHomogeneous() const override { return this->m_node->homogeneous; }
    uint32_t getTimeSamplingIndex() const override { return this->m_node->timeSamplingIndex; }
    // Reads the 16 key bytes at the front of the datum without loading the values. A sample with
    // no datum, or one too short for a key, yields a default Digest instead of an error.
    void getKey(index_t index, Digest& out) override {
        const StoredSample& s = stored(index);
        out = Digest{};
        if (s.data == kNoDatum) {
            return;
        }
        uint64_t size = readDatumSize(*this->m_node->source, s.data);
        if (size >= 16) {
            this->m_node->source->read(s.data + 8, out.d.data(), 16);
        }
    }

protected:
    const StoredSample& stored(index_t index) const {
        const PropertyNode& n = *this->m_node;
        // The sign is tested first, since a negative index cast to unsigned would become a huge
        // number.
        if (index < 0 || static_cast<uint64_t>(index) >= n.numSamples) {
            fail("sample index " + std::to_string(index) + " out of range of \"" +
                 n.header.getName() + "\" (" + std::to_string(n.numSamples) + " samples)");
        }
        size_t at = n.storedIndex(index);
        // The changed range and the stored list are separate data and may disagree, so the slot is
        // checked before use.
        if (at >= n.stored.size()) {
            fail("property \"" + n.header.getName() + "\" lacks stored sample " +
                 std::to_string(at));
        }
        return n.stored[at];
    }

    // The value bytes of a sample (after its key); empty for a zero-size sample.
    std::vector<uint8_t> values(const StoredSample& s) const {
        if (s.data == kNoDatum) {
            return {};
        }
        std::vector<uint8_t> bytes = readDatum(*this->m_node->source, s.data);
        if (bytes.empty()) {
            return bytes;
        }
        // A datum is either empty or begins with a 16-byte key. A 28-byte datum gives 12 bytes of
        // values, and one of exactly 16 gives none.
        if (bytes.size() < 16) {
            fail("property \"" + this->m_node->header.getName() +
                 "\": sample shorter than its key");
        }
        bytes.erase(bytes.begin(), bytes.begin() + 16);
        return bytes;
    }
};

// Splits NUL-terminated strings (code units of type C) out of raw bytes.
template <class S>
std::vector<S> splitStrings(const std::vector<uint8_t>& bytes, const std::string& name) {
    using C = typename S::value_type;
    // Wide characters take 4 bytes in the archive whatever the size of wchar_t on the platform, so
    // the step does not follow sizeof(C).
    constexpr size_t unit = sizeof(C) == 1 ? 1 : 4;
    if (bytes.size() % unit != 0) {
        fail("property \"" + name + "\": wide-string sample not a whole number of code units");
    }
    std::vector<S> out;
    S current;
    for (size_t i = 0; i < bytes.size(); i += unit) {
        uint32_t c = bytes[i];
        // Narrow strings must not enter this branch: at the last byte, bytes[i + 1] would lie past
        // the end.
        if (unit == 4) {
            c = static_cast<uint32_t>(bytes[i]) | static_cast<uint32_t>(bytes[i + 1]) << 8 |
                static_cast<uint32_t>(bytes[i + 2]) << 16 |
                static_cast<uint32_t>(bytes[i + 3]) << 24;
        }
        // A terminator closes a string even when it is empty. The bytes "a", 0, 0 give two
        // strings, "a" and an empty one, while no bytes at all give no strings.
        if (c == 0) {
            out.push_back(std::move(current));
            // A moved-from string has an unspecified value, so it is cleared before the next one
            // is gathered.
            current.clear();
        } else {
            current.push_back(static_cast<C>(c));
        }
    }
    if (!current.empty()) {
        fail("property \"" + name + "\": string sample without its terminator");
    }
    return out;
}

class IndexedScalar final : public IndexedSimpleProperty<ScalarPropertyReader> {
public:
    using IndexedSimpleProperty::IndexedSimpleProperty;

    // The caller's buffer has to match the data type: extent constructed std::string or
    // std::wstring objects for the string types, since they are assigned to, or getNumBytes() raw
    // bytes otherwise. Sizes are checked before anything is written, so a wrong-sized sample
    // leaves the buffer as it was.
    void getSample(index_t index, void* into) override {
        const PropertyNode& n = *m_node;
        std::vector<uint8_t> bytes = values(stored(index));
        const DataType& type = n.header.getDataType();
        size_t extent = type.getExtent();
        auto wrongSize = [&] {
            fail("property \"" + n.header.getName() + "\": scalar sample of the wrong size");
        };
        if (type.getPod() == Util::kStringPOD) {
            auto strings = splitStrings<std::string>(bytes, n.header.getName());
            if (strings.size() != extent) {
                wrongSize();
            }
            auto* out = static_cast<std::string*>(into);
            for (size_t i = 0; i < extent; ++i) {
                out[i] = std::move(strings[i]);
            }
            return;
        }
        if (type.getPod() == Util::kWstringPOD) {
            auto strings = splitStrings<std::wstring>(bytes, n.header.getName());
            if (strings.size() != extent) {
                wrongSize();
            }
            auto* out = static_cast<std::wstring*>(into);
            for (size_t i = 0; i < extent; ++i) {
                out[i] = std::move(strings[i]);
            }
            return;
        }
        if (bytes.size() != type.getNumBytes()) {
            wrongSize();
        }
        std::memcpy(into, bytes.data(), bytes.size());
    }
};

class IndexedArray final : public IndexedSimpleProperty<ArrayPropertyReader> {
public:
    using IndexedSimpleProperty::IndexedSimpleProperty;

    void getSample(index_t index, ArraySamplePtr& out) override {
        const StoredSample& s = stored(index);
        std::vector<uint8_t> bytes = values(s);
        const PropertyNode& n = *m_node;
        const DataType& type = n.header.getDataType();
        Dimensions stated = readDims(s);
        // An extent of 0 counts as 1, so the modulo and division below cannot divide by zero.
        size_t extent = std::max<size_t>(type.getExtent(), 1);
        if (type.getPod() == Util::kStringPOD || type.getPod() == Util::kWstringPOD) {
            size_t count = 0;
            std::vector<std::string> narrow;
            std::vector<std::wstring> wide;
            if (type.getPod() == Util::kStringPOD) {
                narrow = splitStrings<std::string>(bytes, n.header.getName());
                count = narrow.size();
            } else {
                wide = splitStrings<std::wstring>(bytes, n.header.getName());
                count = wide.size();
            }
            // An element is made of extent strings, so 6 strings with extent 2 are 3 elements, and
            // 7 are an error.
            if (count % extent != 0) {
                fail("property \"" + n.header.getName() +
                     "\": string count not a multiple of the extent");
            }
            Dimensions dims = consistent(stated, count / extent);
            out = type.getPod() == Util::kStringPOD
                      ? std::make_shared<ArraySample>(type, dims, std::move(narrow))
                      : std::make_shared<ArraySample>(type, dims, std::move(wide));
            return;
        }
        size_t element = type.getNumBytes();
        // The zero test has to come first, because it guards the modulo. With 12-byte elements, 36
        // bytes make 3 values.
        if (element == 0 || bytes.size() % element != 0) {
            fail("property \"" + n.header.getName() +
                 "\": sample bytes not a whole number of values");
        }
        Dimensions dims = consistent(stated, bytes.size() / element);
        // Storage in 64-bit words gives the values 8-byte alignment. The count rounds up, so 12
        // bytes take 2 words and the last 4 bytes stay zero. The byte length is not passed on,
        // which is one reason the dimensions must agree with it.
        std::vector<uint64_t> words((bytes.size() + 7) / 8);
        if (!bytes.empty()) {
            std::memcpy(words.data(), bytes.data(), bytes.size());
        }
        out = std::make_shared<ArraySample>(type, std::move(dims), std::move(words));
    }

    // The dimensions are the ones the read sample is given: stated ones hold only when they
    // agree with the bytes, which needs the bytes.
    void getDimensions(index_t index, Dimensions& out) override {
        ArraySamplePtr sample;
        getSample(index, sample);
        out = sample->getDimensions();
    }

private:
    // Decodes the dimensions as little-endian 64-bit words. Unlike values, this datum has no key
    // in front. Without a datum the result is a default Dimensions, and consistent then falls back
    // to the value count.
    Dimensions readDims(const StoredSample& s) const {
        if (s.dims == kNoDatum) {
            return {};
        }
        std::vector<uint8_t> raw = readDatum(*m_node->source, s.dims);
        if (raw.size() % 8 != 0) {
            fail("property \"" + m_node->header.getName() +
                 "\": dimensions not a whole number of 64-bit words");
        }
        std::vector<uint64_t> dims(raw.size() / 8);
        for (size_t i = 0; i < dims.size(); ++i) {
            uint64_t v = 0;
            for (int b = 7; b >= 0; --b) {
                v = (v << 8) | raw[i * 8 + static_cast<size_t>(b)];
            }
            dims[i] = v;
        }
        return Dimensions(std::move(dims));
    }

    // The stated dimensions when their product is the number of values the bytes hold, else
    // one dimension of that number.
    static Dimensions consistent(const Dimensions& stated, uint64_t points) {
        if (stated.rank() > 0) {
            uint64_t product = 1;
            bool overflow = false;
            for (uint64_t e : stated.extents()) {
                // Tests by division before multiplying, so a wrapped product cannot match points
                // by accident. A zero extent is let through without dividing and makes the product
                // 0, which fits an empty sample.
                if (e != 0 && product > std::numeric_limits<uint64_t>::max() / e) {
                    overflow = true;
                    break;
                }
                product *= e;
            }
            if (!overflow && product == points) {
                return stated;
            }
        }
        return Dimensions(points);
    }
};

// Looks up children by name and makes a reader of the kind asked for. An unknown name and a
// property of another kind both give null, so callers can probe without an error; a bad index
// fails.
class IndexedCompound final : public IndexedProperty<CompoundPropertyReader> {
public:
    using IndexedProperty::IndexedProperty;

    size_t getNumProperties() const override { return m_node->children.size(); }
    const PropertyHeader& getPropertyHeader(size_t index) const override {
        if (index >= m_node->children.size()) {
            fail("property index " + std::to_string(index) + " out of range");
        }
        return m_node->children[index]->header;
    }
    // The header pointer refers into the child node, so it stays valid as long as that node does.
    const PropertyHeader* getPropertyHeader(const std::string& name) const override {
        const PropertyNodePtr* found = find(name);
        return found ? &(*found)->header : nullptr;
    }
    ScalarPropertyReaderPtr getScalarProperty(const std::string& name) override {
        const PropertyNodePtr* found = find(name);
        if (!found || !(*found)->header.isScalar()) {
            return nullptr;
        }
        return std::make_shared<IndexedScalar>(m_object, *found);
    }
    ArrayPropertyReaderPtr getArrayProperty(const std::string& name) override {
        const PropertyNodePtr* found = find(name);
        if (!found || !(*found)->header.isArray()) {
            return nullptr;
        }
        return std::make_shared<IndexedArray>(m_object, *found);
    }
    CompoundPropertyReaderPtr getCompoundProperty(const std::string& name) override {
        const PropertyNodePtr* found = find(name);
        if (!found || !(*found)->header.isCompound()) {
            return nullptr;
        }
        return std::make_shared<IndexedCompound>(m_object, *found);
    }

private:
    const PropertyNodePtr* find(const std::string& name) const { return m_node->findChild(name); }
};

// Uses m_content, so an instance shows the properties of its target.
CompoundPropertyReaderPtr IndexedObject::getProperties() {
    return std::make_shared<IndexedCompound>(shared_from_this(), m_content->properties);
}

} // namespace

ArchiveReaderPtr openArchiveIndex(ArchiveIndexPtr index) {
    // Top and its properties are checked once here because getTop and getProperties use them
    // without a null check.
    if (!index || !index->top || !index->top->properties) {
        fail("archive index without a top object");
    }
    return std::make_shared<IndexedArchive>(std::move(index));
}

} // namespace Alembic::AbcCoreAbstract
