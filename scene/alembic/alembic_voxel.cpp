/*
 * Turns the ancestor chain and the user attributes of one Alembic object into world transforms and
 * mesh channels. The collect functions come first: they store the xforms nearest first and sort
 * parameter names into vector, scalar and UV-set lists, whose order fixes the numbering of user
 * map channels. addUserMapChannel needs those lists and also a number registered for the name in
 * the shared file record. World transforms are composed from the nearest xform outwards, blending
 * two selected samples through TraceTransform::interpolate when their operations match and entry
 * by entry otherwise.
 */
#include "scene/alembic/alembic_voxel.h"

#include "scene/alembic/alembic_samplers.h"
#include "scene/alembic/sample_selection.h"

#include "core/debug_print.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace KUtils {

using namespace Alembic::AbcGeom;

namespace {

// The value offered for a new name is the current length of names, and the append that follows
// puts the name at that index. Both steps must stay together, so that names[number] is the name of
// that number. A name already in the map keeps its first number and adds nothing.
int32_t registerName(StringHashMap<int32_t>& map, Table<CharString, 100>& names, const char* name) {
    bool inserted = false;
    const uint32_t slot = map.insert(name, names.count(), &inserted);
    if (inserted) {
        names.append(CharString(name ? name : ""));
    }
    return map.entry(slot).value;
}

// The element's component count when it is one of the vector sampler's types.
bool isVectorType(const DataType& type) {
    const uint8_t n = type.getExtent();
    switch (type.getPod()) {
    case Alembic::Util::kInt16POD:
    case Alembic::Util::kInt32POD:
    // The types down to here qualify with exactly 3 components; those of the next group may also
    // have 4.
    case Alembic::Util::kFloat64POD:
        return n == 3;
    case Alembic::Util::kFloat32POD:
    case Alembic::Util::kFloat16POD:
    case Alembic::Util::kUint8POD:
        return n == 3 || n == 4;
    default:
        return false;
    }
}

bool isScalarType(const DataType& type) {
    if (type.getExtent() != 1) {
        return false;
    }
    switch (type.getPod()) {
    case Alembic::Util::kFloat32POD:
    case Alembic::Util::kFloat64POD:
    case Alembic::Util::kFloat16POD:
    case Alembic::Util::kInt32POD:
    case Alembic::Util::kUint32POD:
    case Alembic::Util::kInt8POD:
    case Alembic::Util::kUint8POD:
    case Alembic::Util::kInt16POD:
    case Alembic::Util::kUint16POD:
    case Alembic::Util::kInt64POD:
    case Alembic::Util::kUint64POD:
        return true;
    default:
        return false;
    }
}

bool isTwoComponentType(const DataType& type) {
    return type.getExtent() == 2 && (type.getPod() == Alembic::Util::kFloat32POD ||
                                     type.getPod() == Alembic::Util::kFloat64POD);
}

// The element type of a parameter: an array's own, a geometry-parameter compound's named one.
bool parameterType(const PropertyHeader& header, DataType& out) {
    if (header.isArray()) {
        out = header.getDataType();
        return true;
    }
    // A geometry parameter can also be a compound, in which case its element type is spelled out
    // in the metadata as a type name and a component count.
    if (!header.isCompound() || header.getMetaData().get("isGeomParam") != "true") {
        return false;
    }
    const std::string pod = header.getMetaData().get("podName");
    const std::string extent = header.getMetaData().get("podExtent");
    for (int p = 0; p < Alembic::Util::kNumPlainOldDataTypes; ++p) {
        const auto type = static_cast<Alembic::Util::PlainOldDataType>(p);
        if (pod == Alembic::Util::PODName(type)) {
            // The length and digit checks come before std::stoi because it throws on text that is
            // not a number or is too large. The range check then keeps the count within uint8_t:
            // "3" passes, "0" and "256" do not.
            if (extent.empty() || extent.size() > 3 ||
                !std::all_of(extent.begin(), extent.end(),
                             [](char c) { return c >= '0' && c <= '9'; })) {
                return false;
            }
            const int n = std::stoi(extent);
            if (n < 1 || n > 255) {
                return false;
            }
            out = DataType(type, uint8_t(n));
            return true;
        }
    }
    return false;
}

// Null names first, then bytes compared as signed values.
bool nameBefore(const CharString& a, const CharString& b) {
    if (!a.ptr() || !b.ptr()) {
        return !a.ptr() && b.ptr();
    }
    // The signed comparison puts bytes from 0x80 up before ASCII: 0xC3 reads as -61 and sorts
    // ahead of 'A' at 65. Equal names give false both ways, as a sort predicate must.
    const signed char* x = reinterpret_cast<const signed char*>(a.c_str());
    const signed char* y = reinterpret_cast<const signed char*>(b.c_str());
    while (*x && *x == *y) {
        ++x;
        ++y;
    }
    return *x < *y;
}

// Compared with squared distances, so it corresponds to a distance of about 0.001.
constexpr double kSquaredTolerance = 9.999999974752427e-7;

double squaredDistance(const double* a, const double* b) {
    double s = 0.0;
    for (int k = 0; k < 3; ++k) {
        s += (a[k] - b[k]) * (a[k] - b[k]);
    }
    return s;
}

// Normalises v in place; false for a degenerate row (its largest component at least 1e18
// times its length, which is a zero or underflowing row).
bool normalizeRow(double* v) {
    const double length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    const double largest = std::max({std::fabs(v[0]), std::fabs(v[1]), std::fabs(v[2])});
    // For a zero row both sides are 0, so it is the equality in >= that returns before the
    // division.
    if (largest >= 1e18 * length) {
        return false;
    }
    for (int k = 0; k < 3; ++k) {
        v[k] /= length;
    }
    return true;
}

// Gram-Schmidt on the rows of the 3 x 3 part of m, right-handed.
bool orthonormalRows(const M44d& m, double rows[3][3]) {
    for (int i = 0; i < 3; ++i) {
        for (int k = 0; k < 3; ++k) {
            rows[i][k] = m[i][k];
        }
    }
    for (int i = 0; i < 3; ++i) {
        // Rows before i already have unit length, so the plain dot product is the length of the
        // projection to subtract.
        for (int j = 0; j < i; ++j) {
            const double d =
                rows[i][0] * rows[j][0] + rows[i][1] * rows[j][1] + rows[i][2] * rows[j][2];
            for (int k = 0; k < 3; ++k) {
                rows[i][k] -= d * rows[j][k];
            }
        }
        if (!normalizeRow(rows[i])) {
            return false;
        }
    }
    const double* a = rows[0];
    const double* b = rows[1];
    const double cross[3] = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2],
                             a[0] * b[1] - a[1] * b[0]};
    // A negative triple product means the rows are left-handed. Flipping the third row makes a
    // mirrored matrix comparable with an unmirrored one.
    if (cross[0] * rows[2][0] + cross[1] * rows[2][1] + cross[2] * rows[2][2] < 0.0) {
        for (int k = 0; k < 3; ++k) {
            rows[2][k] = -rows[2][k];
        }
    }
    return true;
}

bool matricesCompatible(const XformOp& a, const XformOp& b) {
    const M44d ma = a.getMatrix();
    const M44d mb = b.getMatrix();
    const double ta[3] = {ma[3][0], ma[3][1], ma[3][2]};
    const double tb[3] = {mb[3][0], mb[3][1], mb[3][2]};
    // Translations within the tolerance settle the question at once; the rotations matter only
    // when the translation moves between the samples.
    if (!(squaredDistance(ta, tb) > kSquaredTolerance)) {
        return true;
    }
    double ra[3][3], rb[3][3];
    if (!orthonormalRows(ma, ra) || !orthonormalRows(mb, rb)) {
        return false;
    }
    for (int i = 0; i < 3; ++i) {
        // Written as a negated <= so that a NaN distance counts as a disagreement.
        if (!(squaredDistance(ra[i], rb[i]) <= kSquaredTolerance)) {
            return false;
        }
    }
    return true;
}

// W followed by L: p -> (p W + T_W) L + T_L.
TraceTransform compose(const TraceTransform& w, const TraceTransform& l) {
    TraceTransform out;
    for (int i = 0; i < 3; ++i) {
        out.m.m[i] = l.m.m[0] * w.m.m[i].x + l.m.m[1] * w.m.m[i].y + l.m.m[2] * w.m.m[i].z;
    }
    for (int k = 0; k < 3; ++k) {
        out.offset[k] = w.offset.x * double(l.m.m[0][k]) + w.offset.y * double(l.m.m[1][k]) +
                        w.offset.z * double(l.m.m[2][k]) + l.offset[k];
    }
    return out;
}

// Blends each number on its own, with w = 0 giving a and w = 1 giving b. The result need not be a
// rotation even when both inputs are: the identity and a half turn about z, blended at 0.5, cancel
// to zero in the x and y rows.
TraceTransform blendEntries(const TraceTransform& a, const TraceTransform& b, double w) {
    TraceTransform out;
    for (int i = 0; i < 9; ++i) {
        out.m.entry(i) = float((1.0 - w) * a.m.entry(i) + w * b.m.entry(i));
    }
    for (int k = 0; k < 3; ++k) {
        out.offset[k] = (1.0 - w) * a.offset[k] + w * b.offset[k];
    }
    return out;
}

} // namespace

int32_t AlembicFileRecord::registerMapChannel(const char* name) {
    // A full table still resolves names it already holds; only new ones are refused. The numbers
    // given out are therefore 0 to 998.
    if (mapChannelNames.count() >= kMaxMapChannels && findMapChannel(name) < 0) {
        return -1;
    }
    return registerName(mapChannels, mapChannelNames, name);
}

int32_t AlembicFileRecord::registerUVSet(const char* name) {
    return registerName(uvSets, uvSetNames, name);
}

int32_t AlembicFileRecord::findMapChannel(const char* name) const {
    // A slot at or beyond the capacity means the name was not found, and entry() must not be
    // called with it.
    const uint32_t slot = mapChannels.find(name);
    return slot < mapChannels.capacity() ? mapChannels.entry(slot).value : -1;
}

// The record is not owned and is read at once, so it must be non-null and outlive the source. The
// time mode is copied here, and a later change to the settings does not reach this copy.
AlembicVoxel::AlembicVoxel(AlembicFileRecord* file) : m_file(file) {
    timeMode = file->settings.timeMode;
}

AlembicVoxel::~AlembicVoxel() = default;

void AlembicVoxel::collectTransforms(const std::vector<IObject>& stack, double& start,
                                     double& end) {
    m_transforms.clear();
    m_transforms.reserve(stack.size());
    // Walks the stack from its end, since composeWorldTransform needs the nearest xform first.
    for (size_t k = stack.size(); k-- > 0;) {
        const IObject& entry = stack[k];
        if (!entry.valid() || !IXform::matches(entry.getMetaData(), kStrictMatching)) {
            continue;
        }
        IXform xform(entry, kWrapExisting);
        const IXformSchema& schema = xform.getSchema();
        const size_t d = schema.getNumSamples();
        if (d > 0) {
            m_transforms.push_back(xform);
            // The flag is only ever cleared here, so its starting value has to be set before the
            // call.
            if (d > 1) {
                transformStatic = 0;
            }
            const TimeSamplingPtr ts = schema.getTimeSampling();
            start = std::min(start, ts->getSampleTime(0));
            end = std::max(end, ts->getSampleTime(index_t(d - 1)));
        }
        // Visibility is read even from an xform without samples: it widens the time range but
        // leaves transformStatic alone.
        const IVisibilityProperty visible = GetVisibilityProperty(entry);
        if (visible.valid() && visible.getNumSamples() >= 1) {
            const TimeSamplingPtr ts = visible.getTimeSampling();
            start = std::min(start, ts->getSampleTime(0));
            end = std::max(end, ts->getSampleTime(index_t(visible.getNumSamples() - 1)));
        }
    }
}

void AlembicVoxel::collectAttributeNames(const ICompoundProperty& params) {
    if (params.valid()) {
        for (size_t i = 0; i < params.getNumProperties(); ++i) {
            const PropertyHeader& header = params.getPropertyHeader(i);
            DataType type;
            if (!parameterType(header, type)) {
                continue;
            }
            // An array extent above 1 makes a name a vector whatever its element type.
            // addUserMapChannel can then read it as consecutive scalars.
            if (isVectorType(type) || getArrayExtent(header) > 1) {
                vectorNames.append(CharString(header.getName().c_str()));
            } else if (isScalarType(type) && !isTwoComponentType(type)) {
                scalarNames.append(CharString(header.getName().c_str()));
            }
        }
    }
    // Added even when params is invalid, because this name stands for the source's velocities and
    // not for a parameter.
    if (hasVelocities) {
        vectorNames.append(CharString(kVelocityChannelName));
    }
}

void AlembicVoxel::collectUVSetNames(const ICompoundProperty& schema,
                                     const ICompoundProperty& params) {
    if (schema.valid()) {
        // Only the schema names added by this call are sorted. Names already in the table keep
        // their places, and the parameters that follow stay in property order.
        const int first = uvSetNames.count();
        for (size_t i = 0; i < schema.getNumProperties(); ++i) {
            const std::string& name = schema.getPropertyHeader(i).getName();
            if (name.compare(0, 2, "uv") == 0) {
                uvSetNames.append(CharString(name.c_str()));
            }
        }
        std::stable_sort(uvSetNames.begin() + first, uvSetNames.end(), nameBefore);
    }
    if (params.valid()) {
        for (size_t i = 0; i < params.getNumProperties(); ++i) {
            const PropertyHeader& header = params.getPropertyHeader(i);
            DataType type;
            if (parameterType(header, type) && isTwoComponentType(type)) {
                uvSetNames.append(CharString(header.getName().c_str()));
            }
        }
    }
}

void AlembicVoxel::collectMaterialPaths(const ICompoundProperty& params) {
    if (!params.valid()) {
        return;
    }
    CountedPtr<StringSampler> sampler;
    if (!createStringSampler(timeMode, 0.0, params, "shop_materialpath", sampler) ||
        !sampler.get()) {
        return;
    }
    const uint32_t c = sampler->count();
    if (c == 0) {
        return;
    }
    // The list is filled first and then replaces the pointer, so holders of an earlier list keep
    // it unchanged. Each early return above leaves the previous paths in place.
    auto paths = std::make_shared<std::vector<CharString>>();
    paths->reserve(c);
    for (uint32_t i = 0; i < c; ++i) {
        paths->push_back(sampler->sample(i));
    }
    m_materialPaths = std::move(paths);
}

int32_t AlembicVoxel::getNumUserMapChannels() const {
    return KUtils::getNumUserMapChannels(*this, m_file->settings.timeMode);
}

CharString AlembicVoxel::getUserMapChannelName(int32_t i) const {
    return KUtils::getUserMapChannelName(*this, i, m_file->settings.timeMode);
}

bool AlembicVoxel::addVelocityAlias(MeshChannel& out, const MeshChannel& velocity) const {
    return KUtils::addVelocityAlias(*this, velocity, m_file->mapChannels, out);
}

// The index i selects a name from the collected lists, the name selects the registered number m,
// and m gives the channel id. The property is then read in one of three ways, by list and time
// mode. The channel is initialised only after the element count has been accepted, so a false
// result leaves out untouched, though indices and scope may already have been handed to a sampler.
bool AlembicVoxel::addUserMapChannel(MeshChannel& out, const ICompoundProperty& params, double time,
                                     int32_t i, IUInt32ArrayProperty* indices,
                                     GeometryScope* scope) {
    if (!params.valid()) {
        return false;
    }
    const CharString name = getUserMapChannelName(i);
    if (hasVelocities && std::strcmp(name.c_str(), kVelocityChannelName) == 0) {
        return false;
    }
    const int32_t m = m_file->findMapChannel(name.c_str());
    if (m < 0) {
        return false;
    }
    // registerMapChannel stays below this limit, but the tables are public, so m is checked again
    // before it becomes part of a 16-bit id.
    if (m >= AlembicFileRecord::kMaxMapChannels) {
        KUtils::debugPrintf("Alembic: map channel %d (\"%s\") refused: at most %d map channels\n",
                            int(m), name.c_str(), int(AlembicFileRecord::kMaxMapChannels));
        return false;
    }
    const uint32_t kind = getKindFlags();
    const bool mesh = (kind & kSourceMesh) != 0;
    const uint32_t flags =
        (kind & kSourceParticles) != 0 ? kChannelParticleData : kChannelPerVertex;
    const uint16_t id = uint16_t(kChannelMapVerticesFirst + m);
    const bool interp = interpolate != 0;
    // A negative count is raised to 0 first, as the cast alone would turn it into a huge number.
    const uint32_t vertices = uint32_t(std::max(vertexCount, 0));
    // The element count a source of this kind takes.
    auto countFits = [&](uint32_t n) { return mesh ? n >= 1 && n <= 0x7ffffffeu : n == vertices; };
    const SamplerOuts outs{indices, scope, nullptr};
    const int32_t v = vectorNames.count();

    if (i < v) {
        CountedPtr<VectorSampler> vectors;
        if (createVectorSampler(timeMode, time, params, name.c_str(), interp, vectors, outs)) {
            const uint32_t n = vectors->count();
            if (!countFits(n)) {
                return false;
            }
            out.init(12, n, id, 0, flags, true);
            auto* data = static_cast<Vector*>(out.data);
            for (uint32_t k = 0; k < n; ++k) {
                data[k] = vectors->sample(k);
            }
            return true;
        }
        // When the vector sampler fails, the attribute is read as a flat run of scalars, with
        // extent of them to an element. With extent 3, 24 scalars make 8 vectors, and element 2
        // takes scalars 6, 7 and 8. Extent 2 sets z to 0, and extent 4 drops the fourth value.
        int32_t extent = 0;
        CountedPtr<ScalarSampler> scalars;
        const SamplerOuts withExtent{indices, scope, &extent};
        if (!createScalarSampler(timeMode, time, params, name.c_str(), interp, scalars,
                                 withExtent) ||
            extent < 2 || extent > 4) {
            return false;
        }
        const uint32_t n = scalars->count() / uint32_t(extent);
        if (!countFits(n)) {
            return false;
        }
        out.init(12, n, id, 0, flags, true);
        auto* data = static_cast<Vector*>(out.data);
        for (uint32_t k = 0; k < n; ++k) {
            const uint32_t e = k * uint32_t(extent);
            data[k] = Vector(scalars->sample(e), scalars->sample(e + 1),
                             extent > 2 ? scalars->sample(e + 2) : 0.0f);
        }
        return true;
    }

    const int32_t j = i - v;
    // Tests the settings' mode because getUserMapChannelName numbers the scalars by that same
    // mode. Take two vectors and scalars a to e: in a nonzero mode i = 3 is b alone, copied to x,
    // y and z, while in mode 0 i = 2 packs a, b, c and i = 3 packs d and e.
    if (m_file->settings.timeMode != 0) {
        if (j >= scalarNames.count()) {
            return false;
        }
        CountedPtr<ScalarSampler> scalars;
        if (!createScalarSampler(timeMode, time, params, scalarNames[j].c_str(), interp, scalars,
                                 outs)) {
            return false;
        }
        const uint32_t n = scalars->count();
        if (mesh ? n == 0 || n > 0x7ffffffeu : n != vertices) {
            return false;
        }
        out.init(12, n, id, 0, flags, true);
        auto* data = static_cast<Vector*>(out.data);
        for (uint32_t k = 0; k < n; ++k) {
            const float s = scalars->sample(k);
            data[k] = Vector(s, s, s);
        }
        return true;
    }

    // Up to three scalars fill x, y and z of one channel.
    CountedPtr<ScalarSampler> parts[3];
    // A mesh takes its count from the first usable scalar; other sources know theirs beforehand.
    uint32_t n = mesh ? 0 : vertices;
    bool any = false;
    for (int c = 0; c < 3 && 3 * j + c < scalarNames.count(); ++c) {
        // The three components share one index property and scope, so the later ones must not
        // overwrite them. For a mesh they come from the first scalar accepted, otherwise from
        // component 0 only.
        const bool firstOuts = mesh ? !any : c == 0;
        CountedPtr<ScalarSampler> s;
        if (!createScalarSampler(timeMode, time, params, scalarNames[3 * j + c].c_str(), interp, s,
                                 firstOuts ? outs : SamplerOuts{})) {
            continue;
        }
        const uint32_t count = s->count();
        if (count == 0 || count > 0x7ffffffeu) {
            continue;
        }
        // A scalar whose count differs from n is left out instead of failing the channel. Mesh
        // counts of 24, 8 and 24 fill x and z, and y keeps its fill value.
        if (mesh && !any) {
            n = count;
        } else if (count != n) {
            continue;
        }
        parts[c] = s;
        any = true;
    }
    if (!any || n == 0) {
        return false;
    }
    out.init(12, n, id, 0, flags, true);
    auto* data = static_cast<Vector*>(out.data);
    // Comes before the copy because components without a sampler are not written below.
    std::fill(data, data + n, Vector());
    for (int c = 0; c < 3; ++c) {
        if (!parts[c].get()) {
            continue;
        }
        for (uint32_t k = 0; k < n; ++k) {
            data[k][c] = parts[c]->sample(k);
        }
    }
    return true;
}

bool xformSamplesCompatible(const XformSample& a, const XformSample& b) {
    if (a.getNumOps() != b.getNumOps()) {
        return false;
    }
    // The rank of the latest operation, which may repeat or rise but not fall. Translate, rotate,
    // scale runs 1, 2, 3 and passes; scale followed by rotate drops from 3 to 2 and fails.
    int highest = 0;
    for (size_t k = 0; k < a.getNumOps(); ++k) {
        const XformOp& x = a[k];
        const XformOp& y = b[k];
        if (x.getType() != y.getType()) {
            return false;
        }
        int category = 0;
        switch (x.getType()) {
        case kTranslateOperation:
            // A pivot hint in either sample is enough to refuse the pair.
            if ((x.getHint() >= 1 && x.getHint() <= 4) || (y.getHint() >= 1 && y.getHint() <= 4)) {
                return false;
            }
            category = 1;
            break;
        case kRotateOperation:
        case kRotateXOperation:
        case kRotateYOperation:
        case kRotateZOperation:
            category = 2;
            break;
        case kScaleOperation:
            category = 3;
            break;
        case kMatrixOperation:
            // Only translates may precede a matrix. As it raises the rank to 4, nothing can follow
            // it, not even a second matrix.
            if (highest > 1) {
                return false;
            }
            category = 4;
            if (!matricesCompatible(x, y)) {
                return false;
            }
            break;
        default:
            return false;
        }
        if (category < highest) {
            return false;
        }
        highest = category;
    }
    return true;
}

// An empty list, or one whose xforms have no samples, gives the identity.
TraceTransform composeWorldTransform(const std::vector<IXform>& xforms, int32_t timeMode,
                                     double time, std::vector<TransformStep>* steps) {
    TraceTransform world = TraceTransform::identity();
    for (const IXform& xform : xforms) {
        const IXformSchema& schema = xform.getSchema();
        const size_t n = schema.getNumSamples();
        if (n == 0) {
            continue;
        }
        const SampleSelection sel =
            selectSamples(timeMode, time, true, *schema.getTimeSampling(), int64_t(n));
        XformSample first;
        schema.get(first, sel.first);
        TraceTransform local;
        toTraceTransform(first.getMatrix(), local);
        bool inherits = first.getInheritsXforms();
        bool blended = false;
        // The second sample is read only when it would contribute, that is with a non-zero weight
        // and a different index.
        if (!weightIsZero(sel.weight) &&
            sel.first.getRequestedIndex() != sel.second.getRequestedIndex()) {
            XformSample second;
            schema.get(second, sel.second);
            TraceTransform other;
            toTraceTransform(second.getMatrix(), other);
            local = xformSamplesCompatible(first, second)
                        ? TraceTransform::interpolate(local, other, sel.weight)
                        : blendEntries(local, other, sel.weight);
            // The walk goes on to the parents if either blended sample inherits; it stops only
            // when both do not.
            inherits = inherits || second.getInheritsXforms();
            blended = true;
        }
        // The local transform goes second because points pass through the nearest xform first. A
        // child offset of (1,0,0) under a parent scaling by 2 ends at (2,0,0).
        world = compose(world, local);
        if (steps) {
            steps->push_back({xform.getFullName(), inherits, blended});
        }
        // Tested after composing, so an xform that does not inherit still applies its own
        // transform and only cuts off its ancestors.
        if (!inherits) {
            break;
        }
    }
    return world;
}

TraceTransform AlembicVoxel::getWorldTransform(double time) const {
    return composeWorldTransform(m_transforms, timeMode, time);
}

bool AlembicVoxel::addTransformChannel(MeshChannel& out, double time, float interval) const {
    // Each end of the interval gets its own full walk, so the two may blend different samples or
    // stop at different ancestors.
    KUtils::addTransformChannel(out, getWorldTransform(time),
                                getWorldTransform(time + double(interval)));
    return true;
}

} // namespace KUtils
