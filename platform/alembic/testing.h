// Building archives in memory for tests and tools: objects, metadata, typed properties with
// samples on any time sampling, digests, visibility and transform stacks. The built archive is
// read through the same index as files, so the facade sees no difference.
//
//     ArchiveBuilder b;
//     auto& outer = b.top().addXform("outer", {translate(1, 2, 3)});
//     outer.addXform("inner", {rotateZ(90)}).addPolyMesh("mesh", {quad});
//     Abc::IArchive archive = b.archive();
#pragma once

#include "platform/alembic/abc_geom.h"
#include "platform/alembic/archive_index.h"

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace Alembic::AbcTesting {

using namespace Alembic::AbcGeom;
using AbcCoreAbstract::ArchiveReaderPtr;
using AbcCoreAbstract::PropertyType;

// The first and last changed sample of a run of samples (compared by their bytes): samples
// before first equal sample 0, samples after last equal sample last; (0, 0) when all are equal.
std::pair<uint32_t, uint32_t> changedRange(const std::vector<std::vector<uint8_t>>& samples);

class CompoundBuilder;

// One property as built: its header and every sample's value bytes (strings NUL-terminated).
struct PropertyDraft {
    std::string name;
    PropertyType type = AbcCoreAbstract::kCompoundProperty;
    MetaData metaData;
    DataType dataType;
    uint32_t timeSampling = 0;
    std::vector<std::vector<uint8_t>> samples;
    std::vector<Dimensions> dims; // arrays: one per sample
    std::unique_ptr<CompoundBuilder> compound;
};

class CompoundBuilder {
public:
    CompoundBuilder() = default;

    // A child compound (returned for filling); metadata as given.
    CompoundBuilder& compound(const std::string& name, const MetaData& md = {});
    // The child compound already added under name (".geom" of a mesh); throws when absent.
    CompoundBuilder& child(const std::string& name);

    // A scalar property of the traits, one value per sample; "interpretation" is set from the
    // traits unless md has one.
    template <class TRAITS>
    CompoundBuilder& scalar(const std::string& name,
                            const std::vector<typename TRAITS::value_type>& samples,
                            uint32_t timeSampling = 0, MetaData md = {});
    // An array property of the traits, one value list per sample.
    template <class TRAITS>
    CompoundBuilder& array(const std::string& name,
                           const std::vector<std::vector<typename TRAITS::value_type>>& samples,
                           uint32_t timeSampling = 0, MetaData md = {});
    // A geometry parameter: a plain array, or with index samples a compound of ".vals" and
    // ".indices"; the scope goes into "geoScope".
    template <class TRAITS>
    CompoundBuilder& geomParam(const std::string& name,
                               const std::vector<std::vector<typename TRAITS::value_type>>& vals,
                               const std::vector<std::vector<uint32_t>>& indices,
                               GeometryScope scope, uint32_t timeSampling = 0);

    // Raw forms: value bytes per sample. Throws when a sample's size does not suit the type
    // (or, for arrays, its dimensions).
    CompoundBuilder& scalarBytes(const std::string& name, DataType type,
                                 std::vector<std::vector<uint8_t>> samples,
                                 uint32_t timeSampling = 0, const MetaData& md = {});
    CompoundBuilder& arrayBytes(const std::string& name, DataType type,
                                std::vector<std::vector<uint8_t>> samples,
                                std::vector<Dimensions> dims, uint32_t timeSampling = 0,
                                const MetaData& md = {});

    const std::vector<std::unique_ptr<PropertyDraft>>& properties() const { return m_props; }

private:
    PropertyDraft& add(const std::string& name);

    std::vector<std::unique_ptr<PropertyDraft>> m_props;
};

// The channels of one sample of a mesh (positions, faces, optional velocities).
struct MeshSampleSpec {
    std::vector<V3f> positions;
    std::vector<int32_t> faceIndices;
    std::vector<int32_t> faceCounts;
    std::vector<V3f> velocities;
};

class ObjectBuilder {
public:
    ObjectBuilder(std::string name, MetaData md) : m_name(std::move(name)), m_md(std::move(md)) {}

    ObjectBuilder& addChild(const std::string& name, const MetaData& md = {});
    // A transform: ".xform" with ".inherits", ".ops", ".vals" (and "isNotConstantIdentity"),
    // one XformSample per sample; every sample has the same operation types and hints.
    ObjectBuilder& addXform(const std::string& name, const std::vector<XformSample>& samples,
                            uint32_t timeSampling = 0);
    // A polygon mesh: ".geom" with "P", ".faceIndices", ".faceCounts", ".selfBnds" and
    // ".velocities" when the first sample has them.
    ObjectBuilder& addPolyMesh(const std::string& name, const std::vector<MeshSampleSpec>& samples,
                               uint32_t timeSampling = 0);
    // A face set child of this mesh: ".faceset" with ".faces".
    ObjectBuilder& addFaceSet(const std::string& name, const std::vector<int32_t>& faces);
    // The schema compound (".geom") of a schema object made by hand; sets the object's "schema".
    CompoundBuilder& geomSchema(const char* schemaTitle);
    // The scalar int8 "visible" property.
    ObjectBuilder& setVisibility(const std::vector<int8_t>& samples, uint32_t timeSampling = 0);

    CompoundBuilder& properties() { return m_props; }
    const CompoundBuilder& properties() const { return m_props; }
    MetaData& metaData() { return m_md; }
    const MetaData& metaData() const { return m_md; }
    const std::string& name() const { return m_name; }
    const std::vector<std::unique_ptr<ObjectBuilder>>& children() const { return m_children; }

    // Digests: computed from the sample keys unless given or removed.
    ObjectBuilder& setPropertiesHash(const Digest& d);
    ObjectBuilder& clearPropertiesHash();
    const std::optional<Digest>& givenPropertiesHash() const { return m_hash; }
    bool hasPropertiesHash() const { return m_hasHash; }
    // Makes the object an instance of the object at a full path.
    ObjectBuilder& setInstanceSource(const std::string& fullPath);
    const std::string& instanceSource() const { return m_instanceSource; }

private:
    std::string m_name;
    MetaData m_md;
    CompoundBuilder m_props;
    std::vector<std::unique_ptr<ObjectBuilder>> m_children;
    std::optional<Digest> m_hash;
    bool m_hasHash = true;
    std::string m_instanceSource;
};

class ArchiveBuilder {
public:
    ArchiveBuilder();

    ObjectBuilder& top() { return *m_top; }
    const ObjectBuilder& top() const { return *m_top; }
    MetaData& metaData() { return m_md; }
    // Adds a time sampling and returns its index (0 is the default uniform sampling); an equal
    // one already there is reused.
    uint32_t addTimeSampling(const TimeSampling& ts);
    const std::vector<TimeSamplingPtr>& timeSamplings() const { return m_timeSamplings; }

    // The index, reader model and facade views of what was built so far (a snapshot).
    AbcCoreAbstract::ArchiveIndexPtr buildIndex(const std::string& name = "memory.abc") const;
    ArchiveReaderPtr build(const std::string& name = "memory.abc") const;
    IArchive archive(const std::string& name = "memory.abc") const {
        return IArchive(build(name), kWrapExisting, ErrorHandler::kThrowPolicy);
    }
    // Lets IFactory::getArchive open the archive under name (until unregistered).
    void registerAs(const std::string& name) const;

private:
    std::unique_ptr<ObjectBuilder> m_top;
    MetaData m_md;
    std::vector<TimeSamplingPtr> m_timeSamplings;
};

void unregisterArchive(const std::string& name);
// The registered archive of name, null when there is none.
AbcCoreAbstract::ArchiveIndexPtr registeredArchive(const std::string& name);

// Bytes of typed values as stored: numeric values packed, strings each followed by a NUL.
template <class T>
std::vector<uint8_t> valueBytes(const T* values, size_t n) {
    std::vector<uint8_t> out;
    if constexpr (std::is_same_v<T, std::string>) {
        for (size_t i = 0; i < n; ++i) {
            out.insert(out.end(), values[i].begin(), values[i].end());
            out.push_back(0);
        }
    } else if constexpr (std::is_same_v<T, std::wstring>) {
        for (size_t i = 0; i < n; ++i) {
            for (wchar_t c : values[i]) {
                for (int b = 0; b < 4; ++b) {
                    out.push_back(static_cast<uint8_t>(static_cast<uint32_t>(c) >> (8 * b)));
                }
            }
            out.insert(out.end(), 4, 0);
        }
    } else {
        out.resize(sizeof(T) * n);
        if (n > 0) {
            std::memcpy(out.data(), values, out.size());
        }
    }
    return out;
}

template <class TRAITS>
MetaData withInterpretation(MetaData md) {
    if (!md.has("interpretation") && *TRAITS::interpretation()) {
        md.set("interpretation", TRAITS::interpretation());
    }
    return md;
}

template <class TRAITS>
CompoundBuilder& CompoundBuilder::scalar(const std::string& name,
                                         const std::vector<typename TRAITS::value_type>& samples,
                                         uint32_t timeSampling, MetaData md) {
    std::vector<std::vector<uint8_t>> bytes;
    for (const auto& v : samples) {
        bytes.push_back(valueBytes(&v, 1));
    }
    return scalarBytes(name, TRAITS::dataType(), std::move(bytes), timeSampling,
                       withInterpretation<TRAITS>(std::move(md)));
}

template <class TRAITS>
CompoundBuilder&
CompoundBuilder::array(const std::string& name,
                       const std::vector<std::vector<typename TRAITS::value_type>>& samples,
                       uint32_t timeSampling, MetaData md) {
    std::vector<std::vector<uint8_t>> bytes;
    std::vector<Dimensions> dims;
    for (const auto& s : samples) {
        bytes.push_back(valueBytes(s.data(), s.size()));
        dims.emplace_back(s.size());
    }
    return arrayBytes(name, TRAITS::dataType(), std::move(bytes), std::move(dims), timeSampling,
                      withInterpretation<TRAITS>(std::move(md)));
}

template <class TRAITS>
CompoundBuilder& CompoundBuilder::geomParam(
    const std::string& name, const std::vector<std::vector<typename TRAITS::value_type>>& vals,
    const std::vector<std::vector<uint32_t>>& indices, GeometryScope scope, uint32_t timeSampling) {
    static const char* const scopes[] = {"con", "uni", "var", "vtx", "fvr"};
    MetaData md;
    if (scope <= kFacevaryingScope) {
        md.set("geoScope", scopes[scope]);
    }
    if (indices.empty()) {
        return array<TRAITS>(name, vals, timeSampling, md);
    }
    MetaData cmd = md;
    cmd.set("isGeomParam", "true");
    cmd.set("podName", PODName(TRAITS::pod_enum));
    cmd.set("podExtent", std::to_string(TRAITS::extent));
    cmd = withInterpretation<TRAITS>(cmd);
    CompoundBuilder& c = compound(name, cmd);
    c.array<TRAITS>(".vals", vals, timeSampling, md);
    c.array<Uint32TPTraits>(".indices", indices, timeSampling);
    return *this;
}

// Transform operations for tests: one op each.
XformSample translate(double x, double y, double z, uint8_t hint = kTranslateHint);
XformSample rotateZ(double degrees);
XformSample matrix(const M44d& m);

} // namespace Alembic::AbcTesting
