// The immutable index every back end fills when it opens an archive (object tree, property
// headers, where each stored sample lies), and the one reader-model implementation over it.
// Sample bytes stay in a ByteSource (an in-memory blob, a file) until a sample is read; a stored
// sample is a datum there: a 64-bit little-endian size followed by that many bytes, the first 16
// the sample's key.
#pragma once

#include "platform/alembic/reader_model.h"

#include <limits>
#include <string>
#include <unordered_map>

namespace Alembic::AbcCoreAbstract {

class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual uint64_t size() const = 0;
    // Reads n bytes at offset; throws when the range is not inside the source. Thread-safe.
    virtual void read(uint64_t offset, void* into, size_t n) const = 0;
};
using ByteSourcePtr = std::shared_ptr<const ByteSource>;

class MemoryByteSource final : public ByteSource {
public:
    explicit MemoryByteSource(std::vector<uint8_t> bytes) : m_bytes(std::move(bytes)) {}
    uint64_t size() const override { return m_bytes.size(); }
    void read(uint64_t offset, void* into, size_t n) const override;

private:
    std::vector<uint8_t> m_bytes;
};

// Reads the datum at offset (its size field): the bytes after the size. Throws when the size
// runs past the source.
std::vector<uint8_t> readDatum(const ByteSource& source, uint64_t offset);
uint64_t readDatumSize(const ByteSource& source, uint64_t offset);

inline constexpr uint64_t kNoDatum = std::numeric_limits<uint64_t>::max();

struct StoredSample {
    uint64_t data = kNoDatum; // kNoDatum: an empty datum
    uint64_t dims = kNoDatum; // arrays only; kNoDatum: the dimensions follow from the bytes
};

struct PropertyNode {
    PropertyHeader header;
    uint32_t timeSamplingIndex = 0;
    uint32_t numSamples = 0;
    uint32_t firstChanged = 0;
    uint32_t lastChanged = 0;
    bool homogeneous = true;
    std::vector<StoredSample> stored;
    std::vector<std::shared_ptr<const PropertyNode>> children; // compounds
    ByteSourcePtr source;
    // Child name -> position of its first child of that name, filled by indexChildren once
    // the children are all there: a compound can hold many thousands of attributes.
    std::unordered_map<std::string, size_t> childIndex;
    bool indexed = false;

    void indexChildren();
    // The first child named name, null when there is none.
    const std::shared_ptr<const PropertyNode>* findChild(const std::string& name) const;

    // The stored sample that holds sample index (which must be below numSamples).
    size_t storedIndex(index_t index) const;
    // How many stored samples numSamples, firstChanged and lastChanged need; throws when they
    // contradict each other.
    size_t requiredStored() const;
};
using PropertyNodePtr = std::shared_ptr<const PropertyNode>;

struct ObjectNode {
    std::string name;
    MetaData metaData;
    PropertyNodePtr properties; // a compound, never null
    std::vector<std::shared_ptr<const ObjectNode>> children;
    std::optional<Digest> propertiesHash;
    std::optional<Digest> childrenHash;
    // An instance answers the properties and children of the object at this full path.
    std::string instanceSource;
    mutable const ObjectNode* instanceTarget = nullptr; // set by resolveInstances; null: empty
};
using ObjectNodePtr = std::shared_ptr<const ObjectNode>;

struct ArchiveIndex {
    std::string name;
    MetaData metaData;
    int32_t libraryVersion = 0;
    std::vector<TimeSamplingPtr> timeSamplings;
    std::vector<index_t> maxSamples;
    ObjectNodePtr top;
    std::vector<std::shared_ptr<const void>> keepAlive; // what raw pointers of the tree rest on
    std::vector<std::string> warnings;
};
using ArchiveIndexPtr = std::shared_ptr<const ArchiveIndex>;

// An empty compound (the properties of an object that has none).
PropertyNodePtr emptyCompound();

// Points every instance of the tree at its source (a full path); an instance whose source is
// missing, or whose chain of instances comes back to itself, stays empty with a warning.
void resolveInstances(ArchiveIndex& index);

ArchiveReaderPtr openArchiveIndex(ArchiveIndexPtr index);

} // namespace Alembic::AbcCoreAbstract
