// The reading facade of the Alembic stand-in (namespace Alembic::Abc): archives, objects,
// properties and sample selection, written once over the reader model so that it reads every
// back end alike. A call on an invalid object or property, or with a sample index outside
// 0 .. n-1, throws Alembic::Util::Exception; constructors that cannot find what they are asked
// for throw under kThrowPolicy and make an invalid object under the other policies.
#pragma once

#include "platform/alembic/reader_model.h"

#include <string>
#include <type_traits>
#include <vector>

namespace Alembic::Abc {

using namespace Alembic::Util;
using AbcCoreAbstract::ArchiveReaderPtr;
using AbcCoreAbstract::ArrayPropertyReaderPtr;
using AbcCoreAbstract::ArraySample;
using AbcCoreAbstract::ArraySampleKey;
using AbcCoreAbstract::ArraySamplePtr;
using AbcCoreAbstract::CompoundPropertyReaderPtr;
using AbcCoreAbstract::DataType;
using AbcCoreAbstract::kArrayProperty;
using AbcCoreAbstract::kCompoundProperty;
using AbcCoreAbstract::kScalarProperty;
using AbcCoreAbstract::MetaData;
using AbcCoreAbstract::ObjectHeader;
using AbcCoreAbstract::ObjectReaderPtr;
using AbcCoreAbstract::PropertyHeader;
using AbcCoreAbstract::PropertyType;
using AbcCoreAbstract::ScalarPropertyReaderPtr;
using AbcCoreAbstract::TimeSampling;
using AbcCoreAbstract::TimeSamplingPtr;
using AbcCoreAbstract::TimeSamplingType;

using V2f = Imath::V2f;
using V2d = Imath::V2d;
using V3s = Imath::V3s;
using V3i = Imath::V3i;
using V3f = Imath::V3f;
using V3d = Imath::V3d;
using N3f = Imath::V3f;
using C3f = Imath::C3f;
using C4f = Imath::C4f;
using C3h = Imath::Color3<half>;
using C4h = Imath::Color4<half>;
using C3c = Imath::Color3<unsigned char>;
using C4c = Imath::Color4<unsigned char>;
using M44d = Imath::M44d;
using Box3d = Imath::Box3d;

// Governs what a failed opening does. The constructors compare only with kThrowPolicy, so the two
// noop policies act alike there. Calls on an invalid wrapper throw under every policy.
struct ErrorHandler {
    enum Policy { kThrowPolicy, kNoisyNoopPolicy, kQuietNoopPolicy };
};

// A tag that tells the constructors taking a reader already at hand from those that look one up by
// name.
enum WrapExistingFlag { kWrapExisting };

// kStrictMatching: data type and "interpretation" (for schemas the "schema" title);
// kNoMatching: the data type only.
enum SchemaInterpMatching { kStrictMatching, kNoMatching, kSchemaTitleMatching };

// The optional arguments of the constructors, in any order.
class Argument {
public:
    Argument() = default;
    // Left implicit, like the next one, so that callers can pass a bare policy or matching mode
    // where an Argument is expected.
    Argument(ErrorHandler::Policy policy) : m_policy(policy), m_hasPolicy(true) {}
    Argument(SchemaInterpMatching matching) : m_matching(matching), m_hasMatching(true) {}

    // Overwrites only what was given, so callers fill in their defaults first and then apply each
    // argument in turn. Starting from kThrowPolicy and kStrictMatching, an
    // Argument(kQuietNoopPolicy) changes the policy and leaves the matching strict. If two
    // arguments carry the same setting, the one applied later wins.
    void apply(ErrorHandler::Policy& policy, SchemaInterpMatching& matching) const {
        if (m_hasPolicy) {
            policy = m_policy;
        }
        if (m_hasMatching) {
            matching = m_matching;
        }
    }

private:
    ErrorHandler::Policy m_policy = ErrorHandler::kThrowPolicy;
    SchemaInterpMatching m_matching = kStrictMatching;
    // The flags are needed because each enum value is a real choice. Without them an empty
    // Argument would replace a policy inherited from the parent with kThrowPolicy.
    bool m_hasPolicy = false;
    bool m_hasMatching = false;
};

// Which sample to read: by index, or by time with a rule (floor, ceil, nearest).
class ISampleSelector {
public:
    enum TimeIndexType { kFloorIndex, kCeilIndex, kNearIndex };

    // Selects sample 0, which is what the readers below use when no selector is given.
    ISampleSelector() = default;
    // A negative index is out of range of every property.
    ISampleSelector(index_t index) : m_index(index) {}
    ISampleSelector(chrono_t time, TimeIndexType type = kNearIndex)
        : m_index(-1), m_time(time), m_type(type), m_byTime(true) {}

    // The index among n samples of time sampling ts; the time rules clamp to the samples.
    index_t getIndex(const TimeSamplingPtr& ts, index_t n) const;

    // -1 for a request by time.
    index_t getRequestedIndex() const { return m_index; }
    bool isByTime() const { return m_byTime; }
    // Has a meaning only when isByTime() is true; a selector made from an index reports 0.0 here.
    chrono_t getRequestedTime() const { return m_time; }
    TimeIndexType getRequestedTimeIndexType() const { return m_type; }

private:
    index_t m_index = 0;
    chrono_t m_time = 0.0;
    TimeIndexType m_type = kNearIndex;
    // Decides which fields getIndex() looks at: m_index alone when false, m_time and m_type when
    // true.
    bool m_byTime = false;
};

// The property traits: value type, plain type, extent and interpretation.
template <PlainOldDataType POD, class T, uint8_t EXTENT>
struct PropertyTraits {
    using value_type = T;
    static constexpr PlainOldDataType pod_enum = POD;
    static constexpr uint8_t extent = EXTENT;
    // The run-time form of the two constants, compared with a property's header or a sample. For
    // V3fTPTraits it is kFloat32POD with extent 3.
    static DataType dataType() { return DataType(POD, EXTENT); }
};

// Defines one traits struct per line of the table below. The interpretation is what keeps apart
// types of the same layout: V3fTPTraits, P3fTPTraits and N3fTPTraits all hold three 32-bit floats
// and differ only in "vector", "point" and "normal".
#define ALEMBIC_STANDIN_TRAITS(NAME, POD, TYPE, EXTENT, INTERP)                                    \
    struct NAME : PropertyTraits<POD, TYPE, EXTENT> {                                              \
        static const char* interpretation() { return INTERP; }                                     \
        static TYPE defaultValue() { return TYPE{}; }                                              \
    };

// In a new line EXTENT must be the number of plain values in TYPE, such as 6 for Box3d (two
// corners of three) and 16 for M44d (four by four). Array samples check this by size at compile
// time, but scalar reads write straight into a TYPE and have no such check.
ALEMBIC_STANDIN_TRAITS(BooleanTPTraits, kBooleanPOD, bool_t, 1, "")
ALEMBIC_STANDIN_TRAITS(Uint8TPTraits, kUint8POD, uint8_t, 1, "")
ALEMBIC_STANDIN_TRAITS(Int8TPTraits, kInt8POD, int8_t, 1, "")
ALEMBIC_STANDIN_TRAITS(Uint16TPTraits, kUint16POD, uint16_t, 1, "")
ALEMBIC_STANDIN_TRAITS(Int16TPTraits, kInt16POD, int16_t, 1, "")
ALEMBIC_STANDIN_TRAITS(Uint32TPTraits, kUint32POD, uint32_t, 1, "")
ALEMBIC_STANDIN_TRAITS(Int32TPTraits, kInt32POD, int32_t, 1, "")
ALEMBIC_STANDIN_TRAITS(Uint64TPTraits, kUint64POD, uint64_t, 1, "")
ALEMBIC_STANDIN_TRAITS(Int64TPTraits, kInt64POD, int64_t, 1, "")
ALEMBIC_STANDIN_TRAITS(Float16TPTraits, kFloat16POD, half, 1, "")
ALEMBIC_STANDIN_TRAITS(Float32TPTraits, kFloat32POD, float, 1, "")
ALEMBIC_STANDIN_TRAITS(Float64TPTraits, kFloat64POD, double, 1, "")
ALEMBIC_STANDIN_TRAITS(StringTPTraits, kStringPOD, std::string, 1, "")
ALEMBIC_STANDIN_TRAITS(WstringTPTraits, kWstringPOD, std::wstring, 1, "")
ALEMBIC_STANDIN_TRAITS(V2fTPTraits, kFloat32POD, V2f, 2, "vector")
ALEMBIC_STANDIN_TRAITS(V2dTPTraits, kFloat64POD, V2d, 2, "vector")
ALEMBIC_STANDIN_TRAITS(V3sTPTraits, kInt16POD, V3s, 3, "vector")
ALEMBIC_STANDIN_TRAITS(V3iTPTraits, kInt32POD, V3i, 3, "vector")
ALEMBIC_STANDIN_TRAITS(V3fTPTraits, kFloat32POD, V3f, 3, "vector")
ALEMBIC_STANDIN_TRAITS(V3dTPTraits, kFloat64POD, V3d, 3, "vector")
ALEMBIC_STANDIN_TRAITS(P3fTPTraits, kFloat32POD, V3f, 3, "point")
ALEMBIC_STANDIN_TRAITS(N3fTPTraits, kFloat32POD, V3f, 3, "normal")
ALEMBIC_STANDIN_TRAITS(C3fTPTraits, kFloat32POD, C3f, 3, "rgb")
ALEMBIC_STANDIN_TRAITS(C4fTPTraits, kFloat32POD, C4f, 4, "rgba")
ALEMBIC_STANDIN_TRAITS(C3hTPTraits, kFloat16POD, C3h, 3, "rgb")
ALEMBIC_STANDIN_TRAITS(C4hTPTraits, kFloat16POD, C4h, 4, "rgba")
ALEMBIC_STANDIN_TRAITS(C3cTPTraits, kUint8POD, C3c, 3, "rgb")
ALEMBIC_STANDIN_TRAITS(C4cTPTraits, kUint8POD, C4c, 4, "rgba")
ALEMBIC_STANDIN_TRAITS(Box3dTPTraits, kFloat64POD, Box3d, 6, "box")
ALEMBIC_STANDIN_TRAITS(M44dTPTraits, kFloat64POD, M44d, 16, "matrix")
#undef ALEMBIC_STANDIN_TRAITS

// Whether a property header has the traits' data type (and, strictly, its interpretation).
template <class TRAITS>
bool matchesTraits(const PropertyHeader& header, PropertyType kind, SchemaInterpMatching matching) {
    // Kind and data type must agree under every matching mode, because the typed reads treat the
    // stored values as value_type.
    if (header.getPropertyType() != kind || !(header.getDataType() == TRAITS::dataType())) {
        return false;
    }
    // Both other modes skip the interpretation. A header of three 32-bit floats marked "normal" is
    // refused by V3fTPTraits under kStrictMatching and accepted under kNoMatching.
    return matching != kStrictMatching ||
           header.getMetaData().get("interpretation") == TRAITS::interpretation();
}

// Declared ahead because IObject's methods return both by value. Declaring such methods needs only
// the names; the bodies are in the .cpp, where the types are complete.
class IArchive;
class ICompoundProperty;

// A light handle on an object reader: copies share the reader, and each carries its own policy.
// Whatever is reached from it inherits that policy.
class IObject {
public:
    IObject() = default;
    // The child of parent named name.
    IObject(const IObject& parent, const std::string& name, const Argument& arg0 = Argument());
    // Takes the reader as it is, null included. With no parent to inherit from, the policy is
    // kThrowPolicy unless arg0 says otherwise.
    IObject(ObjectReaderPtr reader, WrapExistingFlag, const Argument& arg0 = Argument());

    bool valid() const { return m_reader != nullptr; }
    // Explicit, so that a handle works in a condition but does not turn silently into a number.
    explicit operator bool() const { return valid(); }

    // The reference is passed on from the reader and not copied here, so keep a handle on the
    // object while using it.
    const ObjectHeader& getHeader() const;
    const std::string& getName() const { return getHeader().getName(); }
    const std::string& getFullName() const { return getHeader().getFullName(); }
    const MetaData& getMetaData() const { return getHeader().getMetaData(); }
    IArchive getArchive() const;
    // Invalid for the top object.
    IObject getParent() const;
    size_t getNumChildren() const;
    // The index goes to the reader without a check against getNumChildren().
    const ObjectHeader& getChildHeader(size_t index) const;
    const ObjectHeader* getChildHeader(const std::string& name) const;
    // Wraps whatever the reader returns, so a null reader would give an invalid object. The lookup
    // by name treats a missing child as a failure and follows the policy.
    IObject getChild(size_t index) const;
    IObject getChild(const std::string& name) const;
    ICompoundProperty getProperties() const;
    // False when the archive keeps no digest for the object.
    bool getPropertiesHash(Digest& out) const;
    bool getChildrenHash(Digest& out) const;
    // An instance keeps its own name, full path and digest and answers the properties and
    // children of its source (an empty object when the source is missing or loops back).
    bool isInstanceRoot() const { return !instanceSourcePath().empty(); }
    // An empty path means that the object is not an instance; isInstanceRoot() rests on that.
    std::string instanceSourcePath() const;

    ObjectReaderPtr getPtr() const { return m_reader; }
    ErrorHandler::Policy getErrorHandlerPolicy() const { return m_policy; }
    // Lets go of this handle's share only; copies keep theirs. The policy stays, so later lookups
    // by name still follow it.
    void reset() { m_reader.reset(); }

protected:
    // The checked way to the reader: throws when it is null, whatever the policy.
    const AbcCoreAbstract::ObjectReader& reader() const;

    ObjectReaderPtr m_reader;
    ErrorHandler::Policy m_policy = ErrorHandler::kThrowPolicy;
};

// The entry point for reading: getTop() gives the root object, which inherits the archive's
// policy. Unlike the other handles it can carry a text saying why it is invalid, which then
// becomes the message of the exception thrown by calls on it.
class IArchive {
public:
    IArchive() = default;
    IArchive(ArchiveReaderPtr reader, WrapExistingFlag,
             ErrorHandler::Policy policy = ErrorHandler::kThrowPolicy)
        : m_reader(std::move(reader)), m_policy(policy) {}

    bool valid() const { return m_reader != nullptr; }
    explicit operator bool() const { return valid(); }
    const std::string& getName() const;
    IObject getTop() const;
    uint32_t getNumTimeSamplings() const;
    TimeSamplingPtr getTimeSampling(uint32_t index) const;
    index_t getMaxNumSamplesForTimeSamplingIndex(uint32_t index) const;
    // A fixed value that does not touch the reader, so this call works on an invalid archive too.
    int32_t getArchiveVersion() const { return 0; }
    int32_t getLibraryVersion() const;
    const MetaData& getMetaData() const;
    // Why the archive is invalid (set by the factory), "" when it is valid.
    const std::string& getErrorText() const { return m_error; }
    // Only stores the text. It does not make the archive invalid, as valid() looks at the reader
    // alone.
    void setErrorText(std::string text) { m_error = std::move(text); }

    ArchiveReaderPtr getPtr() const { return m_reader; }
    ErrorHandler::Policy getErrorHandlerPolicy() const { return m_policy; }

private:
    const AbcCoreAbstract::ArchiveReader& reader() const;

    ArchiveReaderPtr m_reader;
    ErrorHandler::Policy m_policy = ErrorHandler::kThrowPolicy;
    std::string m_error;
};

// What every property wrapper shares.
template <class READER>
class IBasePropertyT {
public:
    bool valid() const { return m_reader != nullptr; }
    explicit operator bool() const { return valid(); }
    // The accessors below build on this one, so each of them throws on an invalid property instead
    // of returning an empty value.
    const PropertyHeader& getHeader() const { return reader().getHeader(); }
    const std::string& getName() const { return getHeader().getName(); }
    const MetaData& getMetaData() const { return getHeader().getMetaData(); }
    const DataType& getDataType() const { return getHeader().getDataType(); }
    PropertyType getPropertyType() const { return getHeader().getPropertyType(); }
    bool isScalar() const { return getHeader().isScalar(); }
    bool isArray() const { return getHeader().isArray(); }
    bool isCompound() const { return getHeader().isCompound(); }
    // The body is here in the class, which is why IObject has to be defined before this template.
    IObject getObject() const { return IObject(reader().getObject(), kWrapExisting, m_policy); }
    std::shared_ptr<READER> getPtr() const { return m_reader; }
    ErrorHandler::Policy getErrorHandlerPolicy() const { return m_policy; }
    void reset() { m_reader.reset(); }

protected:
    // A const wrapper still hands out a reader that can be changed: const covers the handle, not
    // what it points to. Throws on a null reader under every policy.
    READER& reader() const {
        if (!m_reader) {
            fail("call on an invalid property");
        }
        return *m_reader;
    }

    std::shared_ptr<READER> m_reader;
    ErrorHandler::Policy m_policy = ErrorHandler::kThrowPolicy;
};

// Derives straight from the common base because a compound has no samples of its own; it only
// lists and leads to other properties.
class ICompoundProperty : public IBasePropertyT<AbcCoreAbstract::CompoundPropertyReader> {
public:
    ICompoundProperty() = default;
    // The compound child of parent named name.
    ICompoundProperty(const ICompoundProperty& parent, const std::string& name,
                      const Argument& arg0 = Argument());
    ICompoundProperty(CompoundPropertyReaderPtr reader, WrapExistingFlag,
                      const Argument& arg0 = Argument());

    size_t getNumProperties() const { return reader().getNumProperties(); }
    const PropertyHeader& getPropertyHeader(size_t index) const {
        return reader().getPropertyHeader(index);
    }
    // Null when there is no such property.
    const PropertyHeader* getPropertyHeader(const std::string& name) const {
        return reader().getPropertyHeader(name);
    }
};

// Resolves a selector against a property's samples, checking the index.
index_t resolveSampleIndex(const AbcCoreAbstract::SimplePropertyReader& reader,
                           const TimeSamplingPtr& ts, const ISampleSelector& sel);
// The time sampling of a property (the archive's, by the property's index).
TimeSamplingPtr propertyTimeSampling(const AbcCoreAbstract::SimplePropertyReader& reader);

template <class READER>
class ISimplePropertyT : public IBasePropertyT<READER> {
public:
    // The base depends on READER, so its members are found only through this->; a bare reader()
    // would not compile here.
    size_t getNumSamples() const { return this->reader().getNumSamples(); }
    bool isConstant() const { return this->reader().isConstant(); }
    uint32_t getFirstChangedIndex() const { return this->reader().getFirstChangedIndex(); }
    uint32_t getLastChangedIndex() const { return this->reader().getLastChangedIndex(); }
    bool isHomogeneous() const { return this->reader().isHomogeneous(); }
    uint32_t getTimeSamplingIndex() const { return this->reader().getTimeSamplingIndex(); }
    TimeSamplingPtr getTimeSampling() const { return propertyTimeSampling(this->reader()); }
    // The selector is resolved before the reader is called, so a bad index throws and leaves out
    // as it was.
    void getKey(ArraySampleKey& out, const ISampleSelector& sel = {}) const {
        this->reader().getKey(index(sel), out);
    }

protected:
    // The common path of the sample reads: the reader is checked, its time sampling fetched, and
    // the selector turned into an index inside 0 .. n-1. New read methods should go through it, so
    // that a reader is not handed an unchecked index.
    index_t index(const ISampleSelector& sel) const {
        return resolveSampleIndex(this->reader(), getTimeSampling(), sel);
    }
    // Opens the simple property name of parent, kind checked; null (or a throw) when absent.
    void open(const ICompoundProperty& parent, const std::string& name, const Argument& arg0,
              const Argument& arg1, bool (*accepts)(const PropertyHeader&, SchemaInterpMatching));
};

class IScalarProperty : public ISimplePropertyT<AbcCoreAbstract::ScalarPropertyReader> {
public:
    IScalarProperty() = default;
    // Opens a scalar property of any data type; ask getDataType() before reading to learn how much
    // room a value needs.
    IScalarProperty(const ICompoundProperty& parent, const std::string& name,
                    const Argument& arg0 = Argument());
    IScalarProperty(ScalarPropertyReaderPtr reader, WrapExistingFlag,
                    const Argument& arg0 = Argument());

    // Writes extent values of the property's plain type into `into`.
    void get(void* into, const ISampleSelector& sel = {}) const {
        // Nothing here knows the size of the buffer, so the caller must provide it: a property of
        // kFloat32POD with extent 3 needs 12 bytes.
        reader().getSample(index(sel), into);
    }
};

class IArrayProperty : public ISimplePropertyT<AbcCoreAbstract::ArrayPropertyReader> {
public:
    IArrayProperty() = default;
    IArrayProperty(const ICompoundProperty& parent, const std::string& name,
                   const Argument& arg0 = Argument());
    IArrayProperty(ArrayPropertyReaderPtr reader, WrapExistingFlag,
                   const Argument& arg0 = Argument());

    void get(ArraySamplePtr& out, const ISampleSelector& sel = {}) const {
        reader().getSample(index(sel), out);
    }
    void getDimensions(Dimensions& out, const ISampleSelector& sel = {}) const {
        // Asks the reader for the dimensions alone, without requesting the array sample here.
        reader().getDimensions(index(sel), out);
    }
};

// A read array sample seen as values of the traits' type.
template <class TRAITS>
class TypedArraySample {
public:
    using value_type = typename TRAITS::value_type;

    explicit TypedArraySample(ArraySamplePtr sample) : m_sample(std::move(sample)) {
        // get() casts an untyped pointer, so this test is what makes the cast valid. A null sample
        // is refused as well.
        if (!m_sample || !(m_sample->getDataType() == TRAITS::dataType())) {
            fail("array sample of another data type");
        }
        // Elements are reached by plain pointer steps, so value_type must be exactly its packed
        // plain values: V3f is 4 * 3 = 12 bytes, C4h is 2 * 4 = 8. Strings are let through because
        // their size has nothing to do with PODSize().
        static_assert(sizeof(value_type) == PODSize() * TRAITS::extent ||
                      TRAITS::pod_enum == kStringPOD || TRAITS::pod_enum == kWstringPOD);
    }

    // The constructor refuses a null sample, so this turns false only once the contents have been
    // moved away.
    bool valid() const { return m_sample != nullptr; }
    size_t size() const { return m_sample->size(); }
    const Dimensions& getDimensions() const { return m_sample->getDimensions(); }
    // The pointer stays good while the sample is held, by this view or by a copy of untyped().
    const value_type* get() const { return static_cast<const value_type*>(m_sample->getData()); }
    const value_type& operator[](size_t i) const { return get()[i]; }
    const value_type& at(size_t i) const {
        // The index is unsigned, so a negative value passed by mistake becomes a huge one and is
        // caught too. operator[] makes no such check.
        if (i >= size()) {
            fail("array sample index " + std::to_string(i) + " out of range");
        }
        return get()[i];
    }
    const DataType& getDataType() const { return m_sample->getDataType(); }
    const ArraySamplePtr& untyped() const { return m_sample; }

private:
    // Bytes in one plain value; constexpr because the static_assert above needs it at compile
    // time.
    static constexpr size_t PODSize() {
        switch (TRAITS::pod_enum) {
        case kBooleanPOD:
        case kUint8POD:
        case kInt8POD:
            return 1;
        case kUint16POD:
        case kInt16POD:
        case kFloat16POD:
            return 2;
        case kUint32POD:
        case kInt32POD:
        case kFloat32POD:
            return 4;
        // Covers the 64-bit types. Strings land here too, but the assertion accepts them before
        // the 8 could matter.
        default:
            return 8;
        }
    }

    ArraySamplePtr m_sample;
};

// A scalar property whose data type was checked on opening, so that values can be read straight
// into a value_type. The check is made once, against the header, and not repeated at each read.
template <class TRAITS>
class ITypedScalarProperty : public IScalarProperty {
public:
    using traits_type = TRAITS;
    using value_type = typename TRAITS::value_type;

    ITypedScalarProperty() = default;
    // Opens the scalar property name of parent when it matches (strictly by default).
    ITypedScalarProperty(const ICompoundProperty& parent, const std::string& name,
                         const Argument& arg0 = Argument(), const Argument& arg1 = Argument()) {
        // The two arguments may hold a policy and a matching mode in either order; open() applies
        // both and then calls acceptsHeader with the resulting mode.
        open(parent, name, arg0, arg1, &acceptsHeader);
    }

    // Static, so that a caller walking through a compound's headers can test one before opening
    // it.
    static bool matches(const PropertyHeader& header,
                        SchemaInterpMatching matching = kStrictMatching) {
        return matchesTraits<TRAITS>(header, kScalarProperty, matching);
    }
    // Metadata says nothing of the data type, so only the interpretation is compared here, and
    // under the other modes everything matches.
    static bool matches(const MetaData& md, SchemaInterpMatching matching = kStrictMatching) {
        return matching != kStrictMatching || md.get("interpretation") == TRAITS::interpretation();
    }

    void get(value_type& out, const ISampleSelector& sel = {}) const {
        // The reader writes extent plain values directly into out, so value_type must be laid out
        // as exactly those, such as 16 doubles for M44d. Declaring get here also hides the untyped
        // one of the base.
        reader().getSample(index(sel), &out);
    }
    value_type getValue(const ISampleSelector& sel = {}) const {
        value_type v = TRAITS::defaultValue();
        get(v, sel);
        return v;
    }

private:
    // Has the exact signature that open() takes as its test function.
    static bool acceptsHeader(const PropertyHeader& h, SchemaInterpMatching m) {
        return matches(h, m);
    }
};

// The array counterpart: a read returns a shared, typed view of the sample, not a copy of its
// elements into a container.
template <class TRAITS>
class ITypedArrayProperty : public IArrayProperty {
public:
    using traits_type = TRAITS;
    using value_type = typename TRAITS::value_type;
    using sample_type = TypedArraySample<TRAITS>;
    using sample_ptr_type = std::shared_ptr<sample_type>;

    ITypedArrayProperty() = default;
    ITypedArrayProperty(const ICompoundProperty& parent, const std::string& name,
                        const Argument& arg0 = Argument(), const Argument& arg1 = Argument()) {
        open(parent, name, arg0, arg1, &acceptsHeader);
    }
    ITypedArrayProperty(ArrayPropertyReaderPtr reader, WrapExistingFlag,
                        const Argument& arg0 = Argument(), const Argument& arg1 = Argument()) {
        // There is no parent to take a policy from, so the defaults are set here before the
        // arguments are applied.
        ErrorHandler::Policy policy = ErrorHandler::kThrowPolicy;
        SchemaInterpMatching matching = kStrictMatching;
        arg0.apply(policy, matching);
        arg1.apply(policy, matching);
        m_policy = policy;
        // Unlike the untyped wrapping constructor, this one refuses a null reader or a wrong type:
        // it throws or, under a noop policy, stays invalid. The header is read before the reader
        // is moved from.
        if (reader && matches(reader->getHeader(), matching)) {
            m_reader = std::move(reader);
        } else if (policy == ErrorHandler::kThrowPolicy) {
            fail("array property of another data type");
        }
    }

    static bool matches(const PropertyHeader& header,
                        SchemaInterpMatching matching = kStrictMatching) {
        return matchesTraits<TRAITS>(header, kArrayProperty, matching);
    }
    static bool matches(const MetaData& md, SchemaInterpMatching matching = kStrictMatching) {
        return matching != kStrictMatching || md.get("interpretation") == TRAITS::interpretation();
    }

    void get(sample_ptr_type& out, const ISampleSelector& sel = {}) const {
        // The untyped sample is fetched first and then wrapped, which checks its data type again.
        // out is assigned last, so a throw on the way leaves the caller's old sample in place.
        ArraySamplePtr raw;
        // The qualifier is needed because this class's own get hides the one of the base.
        IArrayProperty::get(raw, sel);
        out = std::make_shared<sample_type>(std::move(raw));
    }
    sample_ptr_type getValue(const ISampleSelector& sel = {}) const {
        sample_ptr_type out;
        get(out, sel);
        return out;
    }

private:
    static bool acceptsHeader(const PropertyHeader& h, SchemaInterpMatching m) {
        return matches(h, m);
    }
};

// Settles the policy and the matching, tests the header, fetches the reader, and throws only at
// the end. With a parent under kQuietNoopPolicy and arg0 = kNoMatching, the property inherits the
// quiet policy and only its kind and data type are compared.
template <class READER>
void ISimplePropertyT<READER>::open(const ICompoundProperty& parent, const std::string& name,
                                    const Argument& arg0, const Argument& arg1,
                                    bool (*accepts)(const PropertyHeader&, SchemaInterpMatching)) {
    // The policy of an invalid parent is not inherited: opening from one throws unless an argument
    // names another policy.
    ErrorHandler::Policy policy =
        parent.valid() ? parent.getErrorHandlerPolicy() : ErrorHandler::kThrowPolicy;
    SchemaInterpMatching matching = kStrictMatching;
    arg0.apply(policy, matching);
    arg1.apply(policy, matching);
    // Stored before anything can fail, so that a property left invalid still reports the policy it
    // was opened with.
    this->m_policy = policy;
    std::string problem;
    if (!parent.valid()) {
        problem = "property \"" + name + "\" asked of an invalid compound";
    } else {
        // Looking at the header first lets the message tell a missing property from one of the
        // wrong type, before a reader is requested.
        const PropertyHeader* header = parent.getPropertyHeader(name);
        if (!header) {
            problem = "no property \"" + name + "\"";
        } else if (accepts && !accepts(*header, matching)) {
            problem = "property \"" + name + "\" does not match the requested type";
        } else {
            std::shared_ptr<READER> found;
            // Has to be decided at compile time: the two calls return different reader types, and
            // the branch not taken would not fit found.
            if constexpr (std::is_same_v<READER, AbcCoreAbstract::ScalarPropertyReader>) {
                found = parent.getPtr()->getScalarProperty(name);
            } else {
                found = parent.getPtr()->getArrayProperty(name);
            }
            // With no test function this is the only check of the kind, and it relies on a null
            // reader for a property of the other kind. The typed wrappers have already compared
            // the kind in the header.
            if (!found) {
                problem = "property \"" + name + "\" is of another kind";
            }
            this->m_reader = std::move(found);
        }
    }
    // Under the noop policies the text is dropped and the null reader is the only sign of failure,
    // so callers must test valid().
    if (!problem.empty() && policy == ErrorHandler::kThrowPolicy) {
        fail(problem);
    }
}

using IBoolProperty = ITypedScalarProperty<BooleanTPTraits>;
using ICharProperty = ITypedScalarProperty<Int8TPTraits>;
using IUcharProperty = ITypedScalarProperty<Uint8TPTraits>;
using IInt16Property = ITypedScalarProperty<Int16TPTraits>;
using IUInt16Property = ITypedScalarProperty<Uint16TPTraits>;
using IInt32Property = ITypedScalarProperty<Int32TPTraits>;
using IInt64Property = ITypedScalarProperty<Int64TPTraits>;
using IUInt64Property = ITypedScalarProperty<Uint64TPTraits>;
using IHalfProperty = ITypedScalarProperty<Float16TPTraits>;
using IWstringProperty = ITypedScalarProperty<WstringTPTraits>;
using IV3fProperty = ITypedScalarProperty<V3fTPTraits>;
using IV3dProperty = ITypedScalarProperty<V3dTPTraits>;
using IUInt32Property = ITypedScalarProperty<Uint32TPTraits>;
using IFloatProperty = ITypedScalarProperty<Float32TPTraits>;
using IDoubleProperty = ITypedScalarProperty<Float64TPTraits>;
using IStringProperty = ITypedScalarProperty<StringTPTraits>;
using IBox3dProperty = ITypedScalarProperty<Box3dTPTraits>;
using IM44dProperty = ITypedScalarProperty<M44dTPTraits>;

using IBoolArrayProperty = ITypedArrayProperty<BooleanTPTraits>;
using IUcharArrayProperty = ITypedArrayProperty<Uint8TPTraits>;
using IInt32ArrayProperty = ITypedArrayProperty<Int32TPTraits>;
using IUInt32ArrayProperty = ITypedArrayProperty<Uint32TPTraits>;
using IInt64ArrayProperty = ITypedArrayProperty<Int64TPTraits>;
using IUInt64ArrayProperty = ITypedArrayProperty<Uint64TPTraits>;
using IFloatArrayProperty = ITypedArrayProperty<Float32TPTraits>;
using IDoubleArrayProperty = ITypedArrayProperty<Float64TPTraits>;
using IStringArrayProperty = ITypedArrayProperty<StringTPTraits>;
using IV2fArrayProperty = ITypedArrayProperty<V2fTPTraits>;
using IV3fArrayProperty = ITypedArrayProperty<V3fTPTraits>;
using IP3fArrayProperty = ITypedArrayProperty<P3fTPTraits>;
using IN3fArrayProperty = ITypedArrayProperty<N3fTPTraits>;
using IC3fArrayProperty = ITypedArrayProperty<C3fTPTraits>;
using IC4fArrayProperty = ITypedArrayProperty<C4fTPTraits>;

using Int32ArraySamplePtr = std::shared_ptr<TypedArraySample<Int32TPTraits>>;
using UInt32ArraySamplePtr = std::shared_ptr<TypedArraySample<Uint32TPTraits>>;
using UInt64ArraySamplePtr = std::shared_ptr<TypedArraySample<Uint64TPTraits>>;
using FloatArraySamplePtr = std::shared_ptr<TypedArraySample<Float32TPTraits>>;
using P3fArraySamplePtr = std::shared_ptr<TypedArraySample<P3fTPTraits>>;
using V3fArraySamplePtr = std::shared_ptr<TypedArraySample<V3fTPTraits>>;
using N3fArraySamplePtr = std::shared_ptr<TypedArraySample<N3fTPTraits>>;
using V2fArraySamplePtr = std::shared_ptr<TypedArraySample<V2fTPTraits>>;

} // namespace Alembic::Abc
