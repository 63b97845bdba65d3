/*
 * Builds archives in memory from drafts, for tests that need exact content without a file. The
 * builder classes collect objects, properties and raw sample bytes, and check them on the way in.
 * ArchiveBuilder::buildIndex() then hands the drafts to IndexBuilder, which lays the samples out
 * in one blob, computes digests and fills an ArchiveIndex. build() opens that index directly,
 * while registerAs() puts it in a table shared by the whole process, where registeredArchive()
 * finds it by name. Small helpers at the end make transform samples with a single operation.
 */
#include "platform/alembic/archive_index.h"
#include "platform/alembic/murmur3.h"
#include "platform/alembic/testing.h"

#include <mutex>

namespace Alembic::AbcTesting {

using namespace Alembic::AbcCoreAbstract;

// Returns the first and last index at which a sample differs from the one before it. For a, a, b,
// b, c, c that is {2, 4}. {0, 0} means constant, or fewer than two samples; 0 can serve as "none
// yet" because the comparison starts at 1.
std::pair<uint32_t, uint32_t> changedRange(const std::vector<std::vector<uint8_t>>& samples) {
    uint32_t first = 0;
    uint32_t last = 0;
    for (size_t i = 1; i < samples.size(); ++i) {
        if (samples[i] != samples[i - 1]) {
            if (first == 0) {
                first = static_cast<uint32_t>(i);
            }
            last = static_cast<uint32_t>(i);
        }
    }
    return {first, last};
}

// Drafts are held by pointer, so the returned reference stays good when more properties are added
// and the vector grows.
PropertyDraft& CompoundBuilder::add(const std::string& name) {
    for (const auto& p : m_props) {
        if (p->name == name) {
            fail("property \"" + name + "\" added twice");
        }
    }
    m_props.push_back(std::make_unique<PropertyDraft>());
    m_props.back()->name = name;
    return *m_props.back();
}

// The returned builder belongs to the new draft, so calls on it add to the nested compound, not to
// this one.
CompoundBuilder& CompoundBuilder::compound(const std::string& name, const MetaData& md) {
    PropertyDraft& p = add(name);
    p.type = kCompoundProperty;
    p.metaData = md;
    p.compound = std::make_unique<CompoundBuilder>();
    return *p.compound;
}

// Finds compounds only; a scalar or array of that name ends in the failure below.
CompoundBuilder& CompoundBuilder::child(const std::string& name) {
    for (const auto& p : m_props) {
        if (p->name == name && p->compound) {
            return *p->compound;
        }
    }
    fail("no compound \"" + name + "\"");
}

namespace {

bool isString(PlainOldDataType pod) {
    return pod == kStringPOD || pod == kWstringPOD;
}

// The number of NUL-terminated strings in bytes; throws when the last is not terminated.
size_t countStrings(const std::vector<uint8_t>& bytes, PlainOldDataType pod,
                    const std::string& name) {
    // Wide strings are stored with 4 bytes per code unit, so their terminator is four zero bytes
    // on a unit boundary.
    size_t unit = pod == kStringPOD ? 1 : 4;
    if (bytes.size() % unit != 0) {
        fail("property \"" + name + "\": wide-string bytes not whole code units");
    }
    size_t count = 0;
    bool open = false;
    for (size_t i = 0; i < bytes.size(); i += unit) {
        bool zero = true;
        for (size_t b = 0; b < unit; ++b) {
            zero = zero && bytes[i + b] == 0;
        }
        // A terminator closes a string even when nothing came before it, so empty strings count:
        // the bytes a, b, 0, 0 hold two strings. No bytes at all give 0.
        if (zero) {
            ++count;
            open = false;
        } else {
            open = true;
        }
    }
    if (open) {
        fail("property \"" + name + "\": string without its terminator");
    }
    return count;
}

// Used for types other than strings, whose length varies. Three doubles give 8 * 3 = 24. Callers
// refuse extent 0 first, which matters because arrayBytes() divides by this result.
size_t storedBytesPerValue(DataType type) {
    return Util::PODNumBytes(type.getPod()) * type.getExtent();
}

} // namespace

CompoundBuilder& CompoundBuilder::scalarBytes(const std::string& name, DataType type,
                                              std::vector<std::vector<uint8_t>> samples,
                                              uint32_t timeSampling, const MetaData& md) {
    if (type.getPod() >= kNumPlainOldDataTypes || type.getExtent() == 0) {
        fail("property \"" + name + "\": no such data type");
    }
    // The samples are checked before add(), so a bad one leaves no half-filled property behind. A
    // string sample must hold as many terminated strings as the type's extent; other samples must
    // have the exact byte size.
    for (const auto& s : samples) {
        bool ok = isString(type.getPod()) ? countStrings(s, type.getPod(), name) == type.getExtent()
                                          : s.size() == storedBytesPerValue(type);
        if (!ok) {
            fail("property \"" + name + "\": a scalar sample of " + std::to_string(s.size()) +
                 " bytes does not hold one value of its type");
        }
    }
    PropertyDraft& p = add(name);
    p.type = kScalarProperty;
    p.dataType = type;
    p.metaData = md;
    p.timeSampling = timeSampling;
    p.samples = std::move(samples);
    return *this;
}

CompoundBuilder& CompoundBuilder::arrayBytes(const std::string& name, DataType type,
                                             std::vector<std::vector<uint8_t>> samples,
                                             std::vector<Dimensions> dims, uint32_t timeSampling,
                                             const MetaData& md) {
    if (type.getPod() >= kNumPlainOldDataTypes || type.getExtent() == 0) {
        fail("property \"" + name + "\": no such data type");
    }
    if (dims.size() != samples.size()) {
        fail("property \"" + name + "\": " + std::to_string(samples.size()) + " samples but " +
             std::to_string(dims.size()) + " dimensions");
    }
    for (size_t i = 0; i < samples.size(); ++i) {
        // For strings this counts single strings, for other types whole points, which is why only
        // strings are divided by the extent below. 24 bytes of three 4-byte floats make 24 / 12 =
        // 2 points; four strings with extent 2 also make 2.
        uint64_t values = isString(type.getPod()) ? countStrings(samples[i], type.getPod(), name)
                                                  : samples[i].size() / storedBytesPerValue(type);
        bool whole = isString(type.getPod()) ? values % type.getExtent() == 0
                                             : samples[i].size() % storedBytesPerValue(type) == 0;
        uint64_t points = isString(type.getPod()) ? values / type.getExtent() : values;
        // The division above rounds down, so the remainder is tested as well: 25 bytes would
        // otherwise pass as 2 points of 12.
        if (!whole || dims[i].numPoints() != points) {
            fail("property \"" + name + "\": sample " + std::to_string(i) + " has " +
                 std::to_string(samples[i].size()) + " bytes, its dimensions say " +
                 std::to_string(dims[i].numPoints()) + " values");
        }
    }
    PropertyDraft& p = add(name);
    p.type = kArrayProperty;
    p.dataType = type;
    p.metaData = md;
    p.timeSampling = timeSampling;
    p.samples = std::move(samples);
    p.dims = std::move(dims);
    return *this;
}

ObjectBuilder& ObjectBuilder::addChild(const std::string& name, const MetaData& md) {
    // Full names join object names with '/', so a slash inside a name would make paths ambiguous.
    if (name.empty() || name.find('/') != std::string::npos) {
        fail("object name \"" + name + "\" is empty or holds a '/'");
    }
    for (const auto& c : m_children) {
        if (c->name() == name) {
            fail("object \"" + name + "\" added twice");
        }
    }
    // Held by pointer, so references to earlier children survive later calls.
    m_children.push_back(std::make_unique<ObjectBuilder>(name, md));
    return *m_children.back();
}

namespace {

// The second key joins the title and the name of the compound that holds the schema, in the form
// title:.geom.
MetaData schemaMetaData(const char* title, const char* compound) {
    MetaData md;
    md.set("schema", title);
    md.set("schemaObjTitle", std::string(title) + ":" + compound);
    return md;
}

} // namespace

// Writes the transform as flat properties inside ".xform": the operation codes once, and the
// channel values of all operations joined into one row per sample. That works only if the samples
// share one operation stack, so a differing count or code throws. The child is already added by
// then, so a builder that threw here should not be used further.
ObjectBuilder& ObjectBuilder::addXform(const std::string& name,
                                       const std::vector<XformSample>& samples,
                                       uint32_t timeSampling) {
    ObjectBuilder& child = addChild(name, schemaMetaData(IXformSchema::getSchemaTitle(), ".xform"));
    MetaData cmd;
    cmd.set("schema", IXformSchema::getSchemaTitle());
    CompoundBuilder& x = child.m_props.compound(".xform", cmd);
    // Without samples the ".xform" compound stays empty, but the object still carries its schema
    // metadata.
    if (samples.empty()) {
        return child;
    }
    const XformSample& first = samples[0];
    std::vector<uint8_t> codes;
    for (const auto& op : first.getOps()) {
        codes.push_back(op.getOpEncoding());
    }
    std::vector<bool_t> inherits;
    std::vector<std::vector<double>> vals;
    bool notIdentity = false;
    for (const auto& s : samples) {
        if (s.getNumOps() != codes.size()) {
            fail("transform \"" + name + "\": samples with different operation stacks");
        }
        std::vector<double> channels;
        for (size_t i = 0; i < s.getNumOps(); ++i) {
            if (s[i].getOpEncoding() != codes[i]) {
                fail("transform \"" + name + "\": samples with different operation stacks");
            }
            for (size_t c = 0; c < s[i].getNumChannels(); ++c) {
                channels.push_back(s[i].getChannelValue(c));
            }
        }
        inherits.push_back(s.getInheritsXforms() ? 1 : 0);
        // A default M44d is the identity, so one sample that moves anything is enough to set the
        // flag.
        notIdentity = notIdentity || s.getMatrix() != M44d();
        vals.push_back(std::move(channels));
    }
    x.scalar<BooleanTPTraits>(".inherits", inherits, timeSampling);
    // A stack without operations has no codes or values to store; ".inherits" is then the one
    // property written before the identity flag is considered.
    if (!codes.empty()) {
        x.scalarBytes(".ops", DataType(kUint8POD, static_cast<uint8_t>(codes.size())), {codes});
        size_t channels = vals[0].size();
        std::vector<std::vector<uint8_t>> bytes;
        for (const auto& v : vals) {
            bytes.push_back(valueBytes(v.data(), v.size()));
        }
        // The extent of a data type is a single byte, so a row of up to 255 doubles fits in one
        // scalar value. Sixteen matrix operations have 16 * 16 = 256 channels and are written as
        // an array of single doubles instead.
        if (channels <= 255) {
            x.scalarBytes(".vals", DataType(kFloat64POD, static_cast<uint8_t>(channels)),
                          std::move(bytes), timeSampling);
        } else {
            std::vector<Dimensions> dims(bytes.size(), Dimensions(channels));
            x.arrayBytes(".vals", DataType(kFloat64POD, 1), std::move(bytes), std::move(dims),
                         timeSampling);
        }
        // Lists the channels whose value differs from the first sample anywhere. A translation
        // going from (1, 0, 0) to (2, 0, 0) gives {0}. The break keeps a channel from being listed
        // twice.
        std::vector<uint32_t> animated;
        for (size_t c = 0; c < channels; ++c) {
            for (const auto& v : vals) {
                if (v[c] != vals[0][c]) {
                    animated.push_back(static_cast<uint32_t>(c));
                    break;
                }
            }
        }
        if (!animated.empty()) {
            x.array<Uint32TPTraits>(".animChans", {animated});
        }
    }
    // Written only when true, so a transform that is the identity throughout has no such property.
    if (notIdentity) {
        x.scalar<BooleanTPTraits>("isNotConstantIdentity", {1});
    }
    return child;
}

// Turns a list of samples into one list per property, since each property stores its own samples.
// The lists grow together, so sample i of positions, indices, counts and bounds comes from the
// same entry.
ObjectBuilder& ObjectBuilder::addPolyMesh(const std::string& name,
                                          const std::vector<MeshSampleSpec>& samples,
                                          uint32_t timeSampling) {
    const char* title = IPolyMeshSchema::getSchemaTitle();
    ObjectBuilder& child = addChild(name, schemaMetaData(title, ".geom"));
    CompoundBuilder& g = child.geomSchema(title);
    std::vector<std::vector<V3f>> p;
    std::vector<std::vector<V3f>> v;
    std::vector<std::vector<int32_t>> fi;
    std::vector<std::vector<int32_t>> fc;
    std::vector<Box3d> bounds;
    for (const auto& s : samples) {
        p.push_back(s.positions);
        v.push_back(s.velocities);
        fi.push_back(s.faceIndices);
        fc.push_back(s.faceCounts);
        // Starts empty and grows over the positions, so a sample without positions stores an empty
        // box.
        Box3d box;
        for (const V3f& q : s.positions) {
            box.extendBy(V3d(q));
        }
        bounds.push_back(box);
    }
    g.array<P3fTPTraits>("P", p, timeSampling);
    g.array<Int32TPTraits>(".faceIndices", fi, timeSampling);
    g.array<Int32TPTraits>(".faceCounts", fc, timeSampling);
    g.scalar<Box3dTPTraits>(".selfBnds", bounds, timeSampling);
    // The first sample decides for the whole mesh whether velocities are written; once they are, a
    // later sample without them stores an empty array.
    if (!samples.empty() && !samples[0].velocities.empty()) {
        g.array<V3fTPTraits>(".velocities", v, timeSampling);
    }
    return child;
}

// Adds the set below the object it is called on, with the face list as a single sample.
ObjectBuilder& ObjectBuilder::addFaceSet(const std::string& name,
                                         const std::vector<int32_t>& faces) {
    const char* title = IFaceSetSchema::getSchemaTitle();
    ObjectBuilder& child = addChild(name, schemaMetaData(title, ".faceset"));
    MetaData cmd;
    cmd.set("schema", title);
    child.m_props.compound(".faceset", cmd).array<Int32TPTraits>(".faces", {faces});
    return child;
}

// An object that already names a schema, as those from addPolyMesh() do, keeps its metadata. A
// second call on the same object throws, because ".geom" is then added twice.
CompoundBuilder& ObjectBuilder::geomSchema(const char* schemaTitle) {
    if (!m_md.has("schema")) {
        m_md.appendOnlyUnique(schemaMetaData(schemaTitle, ".geom"));
    }
    MetaData cmd;
    cmd.set("schema", schemaTitle);
    return m_props.compound(".geom", cmd);
}

// The property sits beside the schema compound, directly among the object's own properties.
// Setting it twice throws as a duplicate name.
ObjectBuilder& ObjectBuilder::setVisibility(const std::vector<int8_t>& samples,
                                            uint32_t timeSampling) {
    m_props.scalar<Int8TPTraits>("visible", samples, timeSampling);
    return *this;
}

// The given digest takes the place of the computed one when the index is built, so two objects can
// be made to look equal or different whatever their content.
ObjectBuilder& ObjectBuilder::setPropertiesHash(const Digest& d) {
    m_hash = d;
    m_hasHash = true;
    return *this;
}

ObjectBuilder& ObjectBuilder::clearPropertiesHash() {
    m_hash.reset();
    m_hasHash = false;
    return *this;
}

// The path is only stored here. It is looked at in buildIndex() once the tree is complete, so the
// source may be added later than the instance.
ObjectBuilder& ObjectBuilder::setInstanceSource(const std::string& fullPath) {
    m_instanceSource = fullPath;
    return *this;
}

// Time sampling 0 is the default one and is there from the start, so a property may use index 0
// without adding anything.
ArchiveBuilder::ArchiveBuilder()
    : m_top(std::make_unique<ObjectBuilder>("ABC", MetaData())),
      m_timeSamplings{std::make_shared<TimeSampling>()} {}

// Equal samplings share an index: adding a default TimeSampling returns 0, and the first different
// one returns 1.
uint32_t ArchiveBuilder::addTimeSampling(const TimeSampling& ts) {
    for (size_t i = 0; i < m_timeSamplings.size(); ++i) {
        if (*m_timeSamplings[i] == ts) {
            return static_cast<uint32_t>(i);
        }
    }
    m_timeSamplings.push_back(std::make_shared<TimeSampling>(ts));
    return static_cast<uint32_t>(m_timeSamplings.size() - 1);
}

namespace {

// Lays the samples out as datums in one blob and fills the index from the drafts.
class IndexBuilder {
public:
    // One counter per time sampling, sized up front because simple() raises them by index.
    IndexBuilder(const ArchiveBuilder& archive, ArchiveIndex& index)
        : m_archive(archive), m_index(index) {
        m_index.maxSamples.assign(archive.timeSamplings().size(), 0);
    }

    ObjectNodePtr object(const ObjectBuilder& draft, size_t depth) {
        if (depth > 256) {
            fail("objects nested deeper than 256");
        }
        auto node = std::make_shared<ObjectNode>();
        node->name = draft.name();
        node->metaData = draft.metaData();
        node->instanceSource = draft.instanceSource();
        std::vector<uint8_t> digestInput;
        // The digest input grows through the whole property tree of this object, in the order the
        // properties were added, so the same properties in another order give another digest.
        node->properties = compound(PropertyHeader("", kCompoundProperty, MetaData()),
                                    draft.properties(), digestInput, 0);
        std::vector<uint8_t> childInput;
        for (const auto& child : draft.children()) {
            // The child is built first because its two digests go into this object's children
            // digest. Through them a change deep in the tree reaches the top. Object metadata
            // enters neither digest.
            ObjectNodePtr c = object(*child, depth + 1);
            childInput.insert(childInput.end(), c->name.begin(), c->name.end());
            childInput.push_back(0);
            // A child whose digest was cleared still contributes a fixed-size block, so the input
            // keeps its layout.
            Digest none;
            const Digest& ph = c->propertiesHash ? *c->propertiesHash : none;
            const Digest& ch = c->childrenHash ? *c->childrenHash : none;
            childInput.insert(childInput.end(), ph.d.begin(), ph.d.end());
            childInput.insert(childInput.end(), ch.d.begin(), ch.d.end());
            node->children.push_back(std::move(c));
        }
        // Three cases: no digest at all, the one given by the test, or one computed from the
        // properties.
        if (draft.hasPropertiesHash()) {
            node->propertiesHash =
                draft.givenPropertiesHash()
                    ? *draft.givenPropertiesHash()
                    : Util::murmur3_x64_128(digestInput.data(), digestInput.size());
        }
        node->childrenHash = Util::murmur3_x64_128(childInput.data(), childInput.size());
        return node;
    }

    // Call once, after the whole tree is built. The blob is moved into the byte source here, so a
    // datum added later would not be in it; until then the nodes have no source.
    void finish() {
        auto source = std::make_shared<MemoryByteSource>(std::move(m_blob));
        for (PropertyNode* p : m_nodes) {
            p->source = source;
        }
        m_index.keepAlive.push_back(source);
    }

private:
    PropertyNodePtr compound(PropertyHeader header, const CompoundBuilder& draft,
                             std::vector<uint8_t>& digest, size_t depth) {
        if (depth > 256) {
            fail("compound properties nested deeper than 256");
        }
        auto node = std::make_shared<PropertyNode>();
        node->header = std::move(header);
        // Name, type and metadata go in ahead of the content, so two properties with the same
        // samples but different names do not hash alike.
        for (const auto& p : draft.properties()) {
            append(digest, p->name);
            digest.push_back(static_cast<uint8_t>(p->type));
            append(digest, p->metaData.serialize());
            if (p->type == kCompoundProperty) {
                node->children.push_back(
                    compound(PropertyHeader(p->name, kCompoundProperty, p->metaData), *p->compound,
                             digest, depth + 1));
            } else {
                node->children.push_back(simple(*p, digest));
            }
        }
        node->indexChildren();
        m_nodes.push_back(node.get());
        return node;
    }

    PropertyNodePtr simple(const PropertyDraft& p, std::vector<uint8_t>& digest) {
        const auto& samplings = m_archive.timeSamplings();
        // Compounds take no time sampling, so this is the place where a bad index is caught,
        // before it is used on samplings or maxSamples.
        if (p.timeSampling >= samplings.size()) {
            fail("property \"" + p.name + "\": no time sampling " + std::to_string(p.timeSampling));
        }
        auto node = std::make_shared<PropertyNode>();
        node->header =
            PropertyHeader(p.name, p.type, p.metaData, p.dataType, samplings[p.timeSampling]);
        node->timeSamplingIndex = p.timeSampling;
        node->numSamples = static_cast<uint32_t>(p.samples.size());
        // Samples compare by bytes and dimensions.
        std::vector<std::vector<uint8_t>> keyed = p.samples;
        // Appending the extents makes a change of shape count as a change: six values as 2 by 3
        // and then as 3 by 2 have the same bytes. Scalars have no dimensions and skip this.
        for (size_t i = 0; i < p.dims.size(); ++i) {
            for (uint64_t e : p.dims[i].extents()) {
                keyed[i].insert(keyed[i].end(), reinterpret_cast<const uint8_t*>(&e),
                                reinterpret_cast<const uint8_t*>(&e) + 8);
            }
        }
        auto [first, last] = changedRange(keyed);
        node->firstChanged = first;
        node->lastChanged = last;
        // One sample whose dimensions differ from the first clears the flag for good.
        for (size_t i = 1; i < p.dims.size(); ++i) {
            node->homogeneous = node->homogeneous && p.dims[i] == p.dims[0];
        }
        // Stores sample 0 and the range from the first to the last change; the rest are repeats.
        // With ten samples and changes at 3 and 5, samples 0, 3, 4 and 5 are stored: 1 and 2 equal
        // 0, and 6 to 9 equal 5. A constant property stores one sample, an empty one none.
        std::vector<size_t> stored;
        if (!p.samples.empty()) {
            stored.push_back(0);
            if (!(first == 0 && last == 0)) {
                for (uint32_t i = first; i <= last; ++i) {
                    stored.push_back(i);
                }
            }
        }
        for (size_t i : stored) {
            StoredSample s;
            const auto& bytes = p.samples[i];
            Digest key = Util::murmur3_x64_128(bytes.data(), bytes.size());
            // An empty sample gets no datum, so s.data keeps its default; its digest still goes
            // into the object's digest.
            if (!bytes.empty()) {
                s.data = datum(bytes, &key);
            }
            // With rank 1 the one extent equals the point count that arrayBytes() checked against
            // the data, so it need not be stored. Other ranks are written as 64-bit values, low
            // byte first.
            if (p.type == kArrayProperty && p.dims[i].rank() != 1) {
                std::vector<uint8_t> raw;
                for (uint64_t e : p.dims[i].extents()) {
                    for (int b = 0; b < 8; ++b) {
                        raw.push_back(static_cast<uint8_t>(e >> (8 * b)));
                    }
                }
                s.dims = datum(raw, nullptr);
            }
            digest.insert(digest.end(), key.d.begin(), key.d.end());
            node->stored.push_back(s);
        }
        // Keeps the largest sample count among the properties that share this time sampling.
        auto& max = m_index.maxSamples[p.timeSampling];
        max = std::max<index_t>(max, node->numSamples);
        m_nodes.push_back(node.get());
        return node;
    }

    // Appends a block and returns its offset: an 8-byte size, low byte first, then the optional
    // 16-byte key, then the data. The size covers the key but not itself, so 12 bytes with a key
    // give a size of 28 and take up 36 bytes.
    uint64_t datum(const std::vector<uint8_t>& bytes, const Digest* key) {
        uint64_t at = m_blob.size();
        uint64_t size = bytes.size() + (key ? 16 : 0);
        for (int b = 0; b < 8; ++b) {
            m_blob.push_back(static_cast<uint8_t>(size >> (8 * b)));
        }
        if (key) {
            m_blob.insert(m_blob.end(), key->d.begin(), key->d.end());
        }
        m_blob.insert(m_blob.end(), bytes.begin(), bytes.end());
        return at;
    }

    // The closing zero keeps neighbouring strings apart: "ab", "c" and "a", "bc" would otherwise
    // give the same input.
    static void append(std::vector<uint8_t>& out, const std::string& s) {
        out.insert(out.end(), s.begin(), s.end());
        out.push_back(0);
    }

    const ArchiveBuilder& m_archive;
    ArchiveIndex& m_index;
    std::vector<uint8_t> m_blob;
    // Borrowed pointers to the property nodes made so far, so that finish() can give them their
    // source. The object tree owns them and must still be alive then.
    std::vector<PropertyNode*> m_nodes;
};

// Guards the table below; the three functions that use the table take this lock first.
std::mutex& registryMutex() {
    static std::mutex m;
    return m;
}

// Created on first use, so registering works even from the initializer of another static object.
std::map<std::string, ArchiveIndexPtr>& registry() {
    static std::map<std::string, ArchiveIndexPtr> r;
    return r;
}

} // namespace

ArchiveReaderPtr ArchiveBuilder::build(const std::string& name) const {
    return openArchiveIndex(buildIndex(name));
}

// The order matters: object() fills the blob, finish() hands it over to the nodes, and instances
// are resolved when the tree is complete. The builder itself is not changed, so it can be extended
// and built again.
ArchiveIndexPtr ArchiveBuilder::buildIndex(const std::string& name) const {
    auto index = std::make_shared<ArchiveIndex>();
    index->name = name;
    index->metaData = m_md;
    index->timeSamplings = m_timeSamplings;
    IndexBuilder builder(*this, *index);
    index->top = builder.object(*m_top, 0);
    builder.finish();
    resolveInstances(*index);
    return index;
}

void ArchiveBuilder::registerAs(const std::string& name) const {
    // Built before the lock is taken, so a draft that throws leaves the table as it was and other
    // threads do not wait for the build. An earlier archive of the same name is replaced, and
    // later changes to the builder do not reach the registered index.
    ArchiveIndexPtr index = buildIndex(name);
    std::lock_guard lock(registryMutex());
    registry()[name] = std::move(index);
}

// An unknown name is ignored. Whoever already holds the index keeps it, since the table gives up
// only its own share.
void unregisterArchive(const std::string& name) {
    std::lock_guard lock(registryMutex());
    registry().erase(name);
}

// Returns null for an unknown name. The pointer is copied under the lock, so the index stays alive
// even if it is unregistered right after.
ArchiveIndexPtr registeredArchive(const std::string& name) {
    std::lock_guard lock(registryMutex());
    auto found = registry().find(name);
    return found == registry().end() ? nullptr : found->second;
}

// The hint becomes part of the operation itself, next to its type.
XformSample translate(double x, double y, double z, uint8_t hint) {
    XformSample s;
    XformOp op(kTranslateOperation, hint);
    op.setVector(V3d(x, y, z));
    s.addOp(op);
    return s;
}

// The angle is in degrees, about the z axis.
XformSample rotateZ(double degrees) {
    XformSample s;
    XformOp op(kRotateOperation);
    op.setAxisAngle(V3d(0, 0, 1), degrees);
    s.addOp(op);
    return s;
}

XformSample matrix(const M44d& m) {
    XformSample s;
    XformOp op(kMatrixOperation);
    op.setMatrix(m);
    s.addOp(op);
    return s;
}

} // namespace Alembic::AbcTesting
