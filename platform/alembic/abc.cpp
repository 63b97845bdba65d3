/*
 * Implements the parts of the wrappers that need no template: picking a sample, walking from
 * archive to objects to compounds, and opening children by name. A wrapper is a shared reader plus
 * an error policy, and walking on from one wraps the reader it gets back and hands the policy
 * along. Opening by name settles the policy first, then looks the child up, and throws last, so
 * the other policies leave a null reader behind.
 */
#include "platform/alembic/abc.h"

namespace Alembic::Abc {

// A selector made from an index gives that index back untouched, even outside the samples; the
// range check is left to resolveSampleIndex().
index_t ISampleSelector::getIndex(const TimeSamplingPtr& ts, index_t n) const {
    if (!m_byTime) {
        return m_index;
    }
    // Used when ts is null, so a request by time still resolves. It is a named local because the
    // reference below must stay valid until the return.
    TimeSampling fallback;
    const TimeSampling& sampling = ts ? *ts : fallback;
    switch (m_type) {
    case kFloorIndex:
        return sampling.getFloorIndex(m_time, n).first;
    case kCeilIndex:
        return sampling.getCeilIndex(m_time, n).first;
    case kNearIndex:
    default:
        return sampling.getNearIndex(m_time, n).first;
    }
}

index_t resolveSampleIndex(const AbcCoreAbstract::SimplePropertyReader& reader,
                           const TimeSamplingPtr& ts, const ISampleSelector& sel) {
    auto n = static_cast<index_t>(reader.getNumSamples());
    index_t i = sel.getIndex(ts, n);
    // With 3 samples 0, 1 and 2 pass, while -1 and 3 throw. With no samples n is 0 and even the
    // default selector, index 0, throws.
    if (i < 0 || i >= n) {
        fail("sample index " + std::to_string(i) + " out of range of \"" +
             reader.getHeader().getName() + "\" (" + std::to_string(n) + " samples)");
    }
    return i;
}

TimeSamplingPtr propertyTimeSampling(const AbcCoreAbstract::SimplePropertyReader& reader) {
    if (const auto& ts = reader.getHeader().getTimeSampling()) {
        return ts;
    }
    // Callers can rely on a non-null result, as a header without a time sampling gets a default
    // one.
    return std::make_shared<TimeSampling>();
}

namespace {

// Gives the argument's policy if it carries one, else the policy passed in. A matching mode in the
// argument is dropped, since objects and compounds are opened without a type test.
ErrorHandler::Policy policyOf(const Argument& arg, ErrorHandler::Policy policy) {
    SchemaInterpMatching unused = kStrictMatching;
    arg.apply(policy, unused);
    return policy;
}

} // namespace

IObject::IObject(const IObject& parent, const std::string& name, const Argument& arg0) {
    // The policy is stored before the lookup, so an object that ends up invalid still knows how
    // its own failed lookups are to be handled.
    m_policy = policyOf(arg0, parent.valid() ? parent.m_policy : ErrorHandler::kThrowPolicy);
    std::string problem;
    if (!parent.valid()) {
        problem = "child \"" + name + "\" asked of an invalid object";
    } else {
        m_reader = parent.m_reader->getChild(name);
        if (!m_reader) {
            problem = "no child \"" + name + "\" of " + parent.getFullName();
        }
    }
    if (!problem.empty() && m_policy == ErrorHandler::kThrowPolicy) {
        fail(problem);
    }
}

// A null reader is accepted without a throw under any policy; getParent() relies on this for the
// top object.
IObject::IObject(ObjectReaderPtr reader, WrapExistingFlag, const Argument& arg0)
    : m_reader(std::move(reader)), m_policy(policyOf(arg0, ErrorHandler::kThrowPolicy)) {}

const AbcCoreAbstract::ObjectReader& IObject::reader() const {
    if (!m_reader) {
        fail("call on an invalid object");
    }
    return *m_reader;
}

const ObjectHeader& IObject::getHeader() const {
    return reader().getHeader();
}

IArchive IObject::getArchive() const {
    // Called only for its null check, which throws; the request itself goes through m_reader.
    reader();
    return IArchive(m_reader->getArchive(), kWrapExisting, m_policy);
}

IObject IObject::getParent() const {
    reader();
    return IObject(m_reader->getParent(), kWrapExisting, m_policy);
}

size_t IObject::getNumChildren() const {
    reader();
    return m_reader->getNumChildren();
}

const ObjectHeader& IObject::getChildHeader(size_t index) const {
    reader();
    return m_reader->getChildHeader(index);
}

const ObjectHeader* IObject::getChildHeader(const std::string& name) const {
    reader();
    return m_reader->getChildHeader(name);
}

IObject IObject::getChild(size_t index) const {
    reader();
    return IObject(m_reader->getChild(index), kWrapExisting, m_policy);
}

IObject IObject::getChild(const std::string& name) const {
    // Passing m_policy matters when this object is invalid, because the constructor would
    // otherwise fall back to kThrowPolicy. Under a noop policy, a chain of lookups past a missing
    // child thus ends in an invalid object instead of an exception.
    return IObject(*this, name, m_policy);
}

ICompoundProperty IObject::getProperties() const {
    reader();
    return ICompoundProperty(m_reader->getProperties(), kWrapExisting, m_policy);
}

bool IObject::getPropertiesHash(Digest& out) const {
    reader();
    return m_reader->getPropertiesHash(out);
}

std::string IObject::instanceSourcePath() const {
    return reader().getInstanceSource();
}

bool IObject::getChildrenHash(Digest& out) const {
    reader();
    return m_reader->getChildrenHash(out);
}

const AbcCoreAbstract::ArchiveReader& IArchive::reader() const {
    if (!m_reader) {
        // A stored reason for the failed opening makes a better message than the general one.
        fail(m_error.empty() ? "call on an invalid archive" : m_error);
    }
    return *m_reader;
}

const std::string& IArchive::getName() const {
    return reader().getName();
}

IObject IArchive::getTop() const {
    reader();
    return IObject(m_reader->getTop(), kWrapExisting, m_policy);
}

uint32_t IArchive::getNumTimeSamplings() const {
    return static_cast<uint32_t>(reader().getNumTimeSamplings());
}

TimeSamplingPtr IArchive::getTimeSampling(uint32_t index) const {
    return reader().getTimeSampling(index);
}

index_t IArchive::getMaxNumSamplesForTimeSamplingIndex(uint32_t index) const {
    return reader().getMaxNumSamplesForTimeSamplingIndex(index);
}

int32_t IArchive::getLibraryVersion() const {
    return reader().getLibraryVersion();
}

const MetaData& IArchive::getMetaData() const {
    return reader().getMetaData();
}

ICompoundProperty::ICompoundProperty(const ICompoundProperty& parent, const std::string& name,
                                     const Argument& arg0) {
    m_policy = policyOf(arg0, parent.valid() ? parent.m_policy : ErrorHandler::kThrowPolicy);
    std::string problem;
    if (!parent.valid()) {
        problem = "compound \"" + name + "\" asked of an invalid compound";
    } else {
        m_reader = parent.m_reader->getCompoundProperty(name);
        if (!m_reader) {
            problem = "no compound property \"" + name + "\"";
        }
    }
    if (!problem.empty() && m_policy == ErrorHandler::kThrowPolicy) {
        fail(problem);
    }
}

ICompoundProperty::ICompoundProperty(CompoundPropertyReaderPtr reader, WrapExistingFlag,
                                     const Argument& arg0) {
    // Assigned in the body because the members belong to the base class, which a derived
    // constructor cannot initialise member by member.
    m_reader = std::move(reader);
    m_policy = policyOf(arg0, ErrorHandler::kThrowPolicy);
}

IScalarProperty::IScalarProperty(const ICompoundProperty& parent, const std::string& name,
                                 const Argument& arg0) {
    // The null test function means that any data type is accepted; only the name and the kind
    // count.
    open(parent, name, arg0, Argument(), nullptr);
}

IScalarProperty::IScalarProperty(ScalarPropertyReaderPtr reader, WrapExistingFlag,
                                 const Argument& arg0) {
    m_reader = std::move(reader);
    m_policy = policyOf(arg0, ErrorHandler::kThrowPolicy);
}

IArrayProperty::IArrayProperty(const ICompoundProperty& parent, const std::string& name,
                               const Argument& arg0) {
    open(parent, name, arg0, Argument(), nullptr);
}

IArrayProperty::IArrayProperty(ArrayPropertyReaderPtr reader, WrapExistingFlag,
                               const Argument& arg0) {
    m_reader = std::move(reader);
    m_policy = policyOf(arg0, ErrorHandler::kThrowPolicy);
}

} // namespace Alembic::Abc
