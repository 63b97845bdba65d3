// The reader model of the Alembic stand-in (namespace Alembic::AbcCoreAbstract): what a back end
// (an in-memory archive, an Ogawa file, a layered archive) answers, and what the facade of abc.h
// is written against. Readers are immutable once the archive is open and are shared through
// std::shared_ptr; every call may come from many threads at once. A reader keeps what it needs
// of its archive alive (a child keeps its parent).
#pragma once

#include "platform/alembic/util.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Alembic::AbcCoreAbstract {

using Util::chrono_t;
using Util::Digest;
using Util::Dimensions;
using Util::index_t;
using Util::PlainOldDataType;

// key=value pairs in their stored order. Parsing keeps the first of a repeated key.
class MetaData {
public:
    MetaData() = default;

    // "key=value;key=value"; the empty string is empty metadata, a pair without '=' a key with
    // an empty value.
    static MetaData parse(const std::string& text);
    std::string serialize() const;

    // The value of key, "" when absent.
    std::string get(const std::string& key) const;
    bool has(const std::string& key) const;
    // Replaces the value of an existing key or appends the pair.
    void set(const std::string& key, const std::string& value);
    // Appends the pair only when the key is absent (merging keeps the first value).
    void setUnique(const std::string& key, const std::string& value);
    void appendOnlyUnique(const MetaData& other);

    size_t size() const { return m_pairs.size(); }
    bool empty() const { return m_pairs.empty(); }
    const std::vector<std::pair<std::string, std::string>>& pairs() const { return m_pairs; }
    bool operator==(const MetaData&) const = default;

private:
    std::vector<std::pair<std::string, std::string>> m_pairs;
};

// The type of one value of a property: its plain type and how many of them (extent) make a value.
class DataType {
public:
    DataType() = default;
    DataType(PlainOldDataType pod, uint8_t extent = 1) : m_pod(pod), m_extent(extent) {}

    PlainOldDataType getPod() const { return m_pod; }
    uint8_t getExtent() const { return m_extent; }
    // Bytes of one value (extent x plain size); strings count their in-memory objects.
    size_t getNumBytes() const { return Util::PODNumBytes(m_pod) * m_extent; }
    bool operator==(const DataType&) const = default;

private:
    PlainOldDataType m_pod = Util::kUnknownPOD;
    uint8_t m_extent = 0;
};

// The time of each sample of a property or schema.
//   uniform: time i = t0 + i * tpc
//   cyclic, N stored times: time i = times[i mod N] + tpc * floor(i / N)
//   acyclic (tpc = the largest double / 32): times[i]
class TimeSamplingType {
public:
    enum Kind { kUniform, kCyclic, kAcyclic };

    TimeSamplingType() = default; // uniform, step 1
    explicit TimeSamplingType(chrono_t timePerCycle) : m_samplesPerCycle(1), m_tpc(timePerCycle) {}
    TimeSamplingType(uint32_t samplesPerCycle, chrono_t timePerCycle);
    static TimeSamplingType acyclic() { return TimeSamplingType(0, AcyclicTimePerCycle()); }

    static chrono_t AcyclicTimePerCycle();

    Kind kind() const;
    bool isUniform() const { return kind() == kUniform; }
    bool isCyclic() const { return kind() == kCyclic; }
    bool isAcyclic() const { return kind() == kAcyclic; }
    uint32_t getNumSamplesPerCycle() const { return m_samplesPerCycle; }
    chrono_t getTimePerCycle() const { return m_tpc; }

private:
    uint32_t m_samplesPerCycle = 1;
    chrono_t m_tpc = 1.0;
};

class TimeSampling {
public:
    // Uniform from 0, step 1 (time sampling 0 of every archive).
    TimeSampling();
    // Throws when the stored times do not suit the type (none, or a uniform type with more than
    // one, or a cyclic type whose count differs from the stored times).
    TimeSampling(const TimeSamplingType& type, std::vector<chrono_t> storedTimes);
    TimeSampling(chrono_t timePerCycle, chrono_t startTime);

    const TimeSamplingType& getTimeSamplingType() const { return m_type; }
    const std::vector<chrono_t>& getStoredTimes() const { return m_times; }
    size_t getNumStoredTimes() const { return m_times.size(); }

    chrono_t getSampleTime(index_t index) const;
    // (index, its time) of the last sample at or before t among n samples, a sample within 1e-5
    // of t counting as at t; (0, 0) when n < 1; clamped to the first and last sample.
    std::pair<index_t, chrono_t> getFloorIndex(chrono_t t, index_t n) const;
    // The first sample at or after t (same tolerance and clamps).
    std::pair<index_t, chrono_t> getCeilIndex(chrono_t t, index_t n) const;
    // The nearer of floor and ceil; a tie goes to the earlier sample.
    std::pair<index_t, chrono_t> getNearIndex(chrono_t t, index_t n) const;

    bool operator==(const TimeSampling& other) const;

private:
    TimeSamplingType m_type;
    std::vector<chrono_t> m_times;
};
using TimeSamplingPtr = std::shared_ptr<const TimeSampling>;

enum PropertyType { kCompoundProperty = 0, kScalarProperty = 1, kArrayProperty = 2 };

class PropertyHeader {
public:
    PropertyHeader() = default;
    PropertyHeader(std::string name, PropertyType type, MetaData metaData, DataType dataType = {},
                   TimeSamplingPtr timeSampling = nullptr)
        : m_name(std::move(name)), m_type(type), m_metaData(std::move(metaData)),
          m_dataType(dataType), m_timeSampling(std::move(timeSampling)) {}

    const std::string& getName() const { return m_name; }
    PropertyType getPropertyType() const { return m_type; }
    const MetaData& getMetaData() const { return m_metaData; }
    // Meaningful for scalar and array properties only.
    const DataType& getDataType() const { return m_dataType; }
    const TimeSamplingPtr& getTimeSampling() const { return m_timeSampling; }
    bool isCompound() const { return m_type == kCompoundProperty; }
    bool isScalar() const { return m_type == kScalarProperty; }
    bool isArray() const { return m_type == kArrayProperty; }
    bool isSimple() const { return !isCompound(); }

private:
    std::string m_name;
    PropertyType m_type = kCompoundProperty;
    MetaData m_metaData;
    DataType m_dataType;
    TimeSamplingPtr m_timeSampling;
};

class ObjectHeader {
public:
    ObjectHeader() = default;
    ObjectHeader(std::string name, std::string fullName, MetaData metaData)
        : m_name(std::move(name)), m_fullName(std::move(fullName)),
          m_metaData(std::move(metaData)) {}

    const std::string& getName() const { return m_name; }
    const std::string& getFullName() const { return m_fullName; }
    const MetaData& getMetaData() const { return m_metaData; }

private:
    std::string m_name;
    std::string m_fullName;
    MetaData m_metaData;
};

// One read array sample: its values (contiguous, aligned for any plain type; strings as
// std::string or std::wstring objects), type and dimensions. Immutable and shared.
class ArraySample {
public:
    ArraySample(DataType dataType, Dimensions dims, std::vector<uint64_t> words)
        : m_dataType(dataType), m_dims(std::move(dims)), m_words(std::move(words)) {}
    ArraySample(DataType dataType, Dimensions dims, std::vector<std::string> strings)
        : m_dataType(dataType), m_dims(std::move(dims)), m_strings(std::move(strings)) {}
    ArraySample(DataType dataType, Dimensions dims, std::vector<std::wstring> strings)
        : m_dataType(dataType), m_dims(std::move(dims)), m_wstrings(std::move(strings)) {}

    const DataType& getDataType() const { return m_dataType; }
    const Dimensions& getDimensions() const { return m_dims; }
    // Number of values (points) the sample holds: its element count divided by the extent.
    size_t size() const;
    const void* getData() const;

private:
    DataType m_dataType;
    Dimensions m_dims;
    std::vector<uint64_t> m_words;
    std::vector<std::string> m_strings;
    std::vector<std::wstring> m_wstrings;
};
using ArraySamplePtr = std::shared_ptr<const ArraySample>;
using ArraySampleKey = Digest;

class ArchiveReader;
class ObjectReader;
class CompoundPropertyReader;
class ScalarPropertyReader;
class ArrayPropertyReader;
using ArchiveReaderPtr = std::shared_ptr<ArchiveReader>;
using ObjectReaderPtr = std::shared_ptr<ObjectReader>;
using CompoundPropertyReaderPtr = std::shared_ptr<CompoundPropertyReader>;
using ScalarPropertyReaderPtr = std::shared_ptr<ScalarPropertyReader>;
using ArrayPropertyReaderPtr = std::shared_ptr<ArrayPropertyReader>;

class ArchiveReader {
public:
    virtual ~ArchiveReader() = default;
    virtual const std::string& getName() const = 0;
    virtual const MetaData& getMetaData() const = 0;
    // The writing library's version (e.g. 10801), 0 when unknown.
    virtual int32_t getLibraryVersion() const = 0;
    virtual ObjectReaderPtr getTop() = 0;
    virtual size_t getNumTimeSamplings() const = 0;
    // Throws for an index past the count.
    virtual TimeSamplingPtr getTimeSampling(size_t index) const = 0;
    // The largest sample count any property of time sampling index holds (as stored).
    virtual index_t getMaxNumSamplesForTimeSamplingIndex(size_t index) const = 0;
};

class ObjectReader {
public:
    virtual ~ObjectReader() = default;
    virtual const ObjectHeader& getHeader() const = 0;
    virtual ArchiveReaderPtr getArchive() = 0;
    // Null for the top object.
    virtual ObjectReaderPtr getParent() = 0;
    virtual CompoundPropertyReaderPtr getProperties() = 0;
    virtual size_t getNumChildren() = 0;
    // Throws for an index past the count.
    virtual const ObjectHeader& getChildHeader(size_t index) = 0;
    // Null when there is no child of that name.
    virtual const ObjectHeader* getChildHeader(const std::string& name) = 0;
    virtual ObjectReaderPtr getChild(size_t index) = 0;
    virtual ObjectReaderPtr getChild(const std::string& name) = 0; // null when absent
    // False when the archive keeps no such digest for the object.
    virtual bool getPropertiesHash(Digest& out) = 0;
    virtual bool getChildrenHash(Digest& out) = 0;
    // The full path of the object this one is an instance of, "" when it is none.
    virtual std::string getInstanceSource() const { return {}; }
};

class BasePropertyReader {
public:
    virtual ~BasePropertyReader() = default;
    virtual const PropertyHeader& getHeader() const = 0;
    virtual ObjectReaderPtr getObject() = 0;
};

// What scalar and array properties share.
class SimplePropertyReader : public BasePropertyReader {
public:
    virtual size_t getNumSamples() const = 0;
    // Samples before this index equal sample 0; "constant" when it is 0.
    virtual uint32_t getFirstChangedIndex() const = 0;
    // Samples after this index equal it.
    virtual uint32_t getLastChangedIndex() const = 0;
    virtual bool isConstant() const { return getFirstChangedIndex() == 0; }
    // Every sample has the same dimensions.
    virtual bool isHomogeneous() const = 0;
    virtual uint32_t getTimeSamplingIndex() const = 0;
    // The stored 16-byte key of sample index; throws for an index past the count.
    virtual void getKey(index_t index, Digest& out) = 0;
};

class ScalarPropertyReader : public SimplePropertyReader {
public:
    // Writes extent values of the plain type into `into` (std::string / std::wstring objects
    // for strings). Throws for a bad index or a stored value of the wrong size.
    virtual void getSample(index_t index, void* into) = 0;
};

class ArrayPropertyReader : public SimplePropertyReader {
public:
    virtual void getSample(index_t index, ArraySamplePtr& out) = 0;
    virtual void getDimensions(index_t index, Dimensions& out) = 0;
};

class CompoundPropertyReader : public BasePropertyReader {
public:
    virtual size_t getNumProperties() const = 0;
    // Throws for an index past the count.
    virtual const PropertyHeader& getPropertyHeader(size_t index) const = 0;
    // Null when there is no property of that name.
    virtual const PropertyHeader* getPropertyHeader(const std::string& name) const = 0;
    // Null when the name is absent or names another kind of property.
    virtual ScalarPropertyReaderPtr getScalarProperty(const std::string& name) = 0;
    virtual ArrayPropertyReaderPtr getArrayProperty(const std::string& name) = 0;
    virtual CompoundPropertyReaderPtr getCompoundProperty(const std::string& name) = 0;
};

} // namespace Alembic::AbcCoreAbstract
