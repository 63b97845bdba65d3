/*
 * Turns the curve and point objects of an Alembic archive into voxels, which are lists of channels
 * holding positions, radii, displacements over a motion interval and material ids. Both source
 * classes lean on the free functions below, which sample a property, compare its count with the
 * points and fill a channel. A build writes the transform and instance channels first, then reads
 * positions, and later per-point data has to match their count. readPositions() leaves that count
 * in vertexCount, which radii() and the hair's velocityDisplacement() size themselves by, so it
 * must run before them. Bounds come from the archive's stored box or from those same reads.
 */
#include "scene/alembic/alembic_hair.h"

#include "scene/alembic/alembic_samplers.h"
#include "scene/alembic/build_helpers.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace KUtils {

using namespace Alembic::AbcGeom;
using buildDetail::applyTransform;
using buildDetail::Chan;
using buildDetail::ChannelList;
using buildDetail::extendBox;
using buildDetail::readArray;

namespace {

// One below the largest int32_t, so an accepted count still fits the signed vertexCount and
// strandCount.
constexpr uint32_t kMaxCount = 0x7ffffffe;
// The tests look channels up by number, for example 16 for the hair radii and 53 for the material
// paths, so an id changed here has to change there too.
constexpr uint16_t kChannelSetIndex = 52;
constexpr uint16_t kChannelMaterialPaths = 53;
constexpr uint16_t kChannelHairRadii = 16;
constexpr uint16_t kChannelHairObjectId = 20;
constexpr uint16_t kChannelHairMaterials = 21;
constexpr uint16_t kChannelParticleRadii = 31;
constexpr uint16_t kChannelParticleObjectId = 34;
constexpr uint16_t kChannelParticleMaterials = 35;

// One NaN or infinite component is enough to rule out the whole vector.
bool finite(Vector v) {
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

// The width parameter: the schema's, else ".radius", else "pscale" among params.
IFloatGeomParam findWidth(const IFloatGeomParam& own, const ICompoundProperty& params,
                          int32_t& diameters, bool pscaleIsDiameter) {
    // The schema's own widths are diameters, which radiiFrom() halves. A width property without
    // samples is passed over as if it were absent, and the search goes on among params.
    diameters = 1;
    if (own.valid() && own.getNumSamples() > 0) {
        return own;
    }
    diameters = 0;
    if (!params.valid()) {
        return IFloatGeomParam();
    }
    // The quiet policy turns a missing property into an invalid param instead of an exception,
    // which is what lets the lookup fall through to the next name.
    IFloatGeomParam radius(params, ".radius", ErrorHandler::kQuietNoopPolicy, kNoMatching);
    if (radius.valid()) {
        return radius;
    }
    // The meaning of pscale depends on the caller: hair reads it as a diameter, particles as a
    // radius. With a multiplier of 2, a hair pscale of 0.2 gives radius 0.2; read as a radius it
    // would give 0.4. When pscale is missing too, the invalid param is returned and radiiFrom()
    // falls back to the multiplier.
    IFloatGeomParam pscale(params, "pscale", ErrorHandler::kQuietNoopPolicy, kNoMatching);
    if (pscale.valid() && pscaleIsDiameter) {
        diameters = 1;
    }
    return pscale;
}

// Radii from the width parameter when it has one value per point.
bool radiiFrom(const IFloatGeomParam& width, int32_t timeMode, double time, bool interp,
               uint32_t points, float multiplier, bool diameters, std::vector<float>& out) {
    // Filled before the checks, so that out has a usable radius for every point even when false is
    // returned. Callers that build a channel rely on this and ignore the result.
    out.assign(points, multiplier);
    if (!width.valid() || width.getNumSamples() == 0) {
        return false;
    }
    AbcScalarSampler<Float32TPTraits> sampler;
    // The value array is sampled without looking at an index property, so what counts below is the
    // number of stored values.
    sampler.init(timeMode, time, width.getValueProperty(), interp);
    // Per-curve and constant widths end here unless their count happens to equal the points. Two
    // widths for four vertices and a multiplier of 2 leave the radii at 2, 2, 2, 2.
    if (sampler.count() != points) {
        return false;
    }
    for (uint32_t i = 0; i < points; ++i) {
        out[i] = sampler.sample(i) * multiplier;
        if (diameters) {
            out[i] *= 0.5f;
        }
    }
    return true;
}

// Samples the positions into a new channel of three floats (12 bytes) per point. An empty or
// oversized sample returns false before out is initialised, so a failed call leaves nothing in it.
bool positionsAt(int32_t timeMode, double time, bool interp, const IP3fArrayProperty& p,
                 uint16_t id, uint16_t related, uint32_t flags, MeshChannel& out) {
    CountedPtr<VectorSampler> sampler;
    wrapPropertySampler(timeMode, time, p, interp, sampler);
    const uint32_t n = sampler->count();
    if (n < 1 || n > kMaxCount) {
        return false;
    }
    out.init(12, n, id, related, flags, true);
    sampleAll(*sampler, static_cast<Vector*>(out.data));
    return true;
}

// Velocities times interval, one per point; non-finite ones become zero when asked.
bool velocitiesTimes(int32_t timeMode, double time, bool interp, const IV3fArrayProperty& vel,
                     uint32_t points, float interval, float multiplier, bool zeroNonFinite,
                     uint16_t id, uint16_t related, uint32_t flags, MeshChannel& out) {
    if (!vel.valid() || vel.getNumSamples() == 0) {
        return false;
    }
    AbcVectorSampler<V3fTPTraits> sampler;
    sampler.init(timeMode, time, vel, interp);
    // A velocity is matched to its point by index alone, so a sample of another length can't be
    // used. The zero test also covers a caller whose readPositions() failed and left vertexCount
    // at 0.
    if (sampler.count() != points || points == 0) {
        return false;
    }
    out.init(12, points, id, related, flags, true);
    auto* v = static_cast<Vector*>(out.data);
    for (uint32_t i = 0; i < points; ++i) {
        v[i] = sampler.sample(i) * interval;
        // The whole vector is dropped, not just the bad component. This comes before the
        // multiplier, so the point simply stays where it is during the interval.
        if (zeroNonFinite && !finite(v[i])) {
            v[i] = Vector();
        }
        if (multiplier != 1.0f) {
            v[i] = v[i] * multiplier;
        }
    }
    return true;
}

// Adds a channel with a single integer that holds for the object as a whole, not per point or
// strand.
void wholeInt(ChannelList& channels, uint16_t id, int32_t value) {
    Chan c;
    c.c.init(4, 1, id, 0, kChannelWholeObject, true);
    std::memcpy(c.c.data, &value, 4);
    channels.add(c);
}

// Moves the collected channels into a new voxel, which the caller then owns through the raw
// pointer. The unique_ptr keeps the voxel from leaking if a step before release() throws.
MeshVoxel* finish(ChannelList& channels, int32_t voxelIndex, void* userData) {
    auto voxel = std::make_unique<MeshVoxel>();
    voxel->voxelIndex = voxelIndex;
    voxel->replaceChannels(channels.take(), false);
    // Channels arrive in build order, which is not the order of their ids: the transform's 47 goes
    // in before the hair radii's 16.
    voxel->sortChannels();
    voxel->setUserData(userData);
    return voxel.release();
}

// Channels 47, 52 (when set), 50, then 48 for an instance (true: nothing more) or 49.
bool startVoxel(const AlembicVoxel& source, ChannelList& channels, double time, float interval,
                int32_t voxelIndex, bool withSetIndex) {
    {
        Chan c;
        source.addTransformChannel(c.c, time, interval);
        channels.add(c);
    }
    // A setIndex of -1 means none was given. Particles pass false for withSetIndex and so don't
    // write this channel, whatever their setIndex.
    if (withSetIndex && source.setIndex != -1) {
        wholeInt(channels, kChannelSetIndex, source.setIndex);
    }
    {
        Chan c;
        addVoxelIndexChannel(c.c, voxelIndex);
        channels.add(c);
    }
    Chan c;
    // An instance carries a reference to its source in place of geometry. Returning true makes the
    // caller finish the voxel at once, without reading a single position.
    if (source.instanceSource != -1) {
        addInstanceRefChannel(source, c.c);
        channels.add(c);
        return true;
    }
    if (addInstanceListChannel(source, c.c)) {
        channels.add(c);
    }
    return false;
}

// Asks the source for each of its user map channels in turn. One that it can't produce is left
// out, and the remaining ones keep their own index j.
void addUserChannels(AlembicVoxel& source, ChannelList& channels, const ICompoundProperty& params,
                     double time) {
    for (int32_t j = 0; j < source.getNumUserMapChannels(); ++j) {
        Chan c;
        if (source.addUserMapChannel(c.c, params, time, j, nullptr, nullptr)) {
            channels.add(c);
        }
    }
}

} // namespace

// ---------------------------------------------------------------------------------------- hair

AlembicHair::AlembicHair(AlembicFileRecord* file, const ICurves& object)
    : AlembicVoxel(file), m_object(object), m_schema(object.getSchema()) {
    // A single sample can't move, so the build skips the lookup of positions at the end of the
    // interval.
    positionsStatic = m_schema.getPositionsProperty().getNumSamples() < 2 ? 1 : 0;
    // Blending two samples needs vertex i to be the same vertex in both, which homogeneous
    // topology grants. Otherwise one sample is read as it is, and buildVoxel() moves its points
    // along the displacement to the requested time.
    interpolate = m_schema.getTopologyVariance() == kHomogenousTopology ? 1 : 0;
    hasVelocities = m_schema.getVelocitiesProperty().valid() ? 1 : 0;
    const ICompoundProperty params = m_schema.getArbGeomParams();
    m_width = findWidth(m_schema.getWidthsParam(), params, widthsAreDiameters, true);
    collectAttributeNames(params);
    collectUVSetNames(m_schema, params);
    collectMaterialPaths(params);
}

AlembicHair::~AlembicHair() = default;

// Counts strands, not vertices: two strands of two vertices give 2. A missing sample gives 0, and
// the result is capped at what int32_t holds.
int32_t AlembicHair::getNumFaces(double time) {
    const SampleSelection sel = selectSamplesFor(timeMode, time, interpolate != 0, m_schema);
    const auto counts = readArray(m_schema.getNumVerticesProperty(), sel.first);
    if (!counts) {
        return 0;
    }
    return int32_t(std::min<uint64_t>(counts->getDimensions().numPoints(), INT32_MAX));
}

// Also records the number of points in vertexCount, which radii() and velocityDisplacement() take
// as the length they must match. A failure resets it to 0, so no count from an earlier time
// survives.
bool AlembicHair::readPositions(MeshChannel& out, double time) {
    if (!positionsAt(timeMode, time, interpolate != 0, m_schema.getPositionsProperty(),
                     kChannelHairVertices, kChannelHairStrands, kChannelPerVertex, out)) {
        vertexCount = 0;
        return false;
    }
    vertexCount = int32_t(out.elementCount);
    return true;
}

bool AlembicHair::radii(double time, std::vector<float>& out) {
    return radiiFrom(m_width, timeMode, time, interpolate != 0, uint32_t(vertexCount),
                     m_file->settings.hairWidthMultiplier, widthsAreDiameters != 0, out);
}

// Needs vertexCount from readPositions() at the same time. Non-finite velocities become zero here,
// unlike in the particles' version.
bool AlembicHair::velocityDisplacement(MeshChannel& out, double time, float interval) {
    return velocitiesTimes(timeMode, time, interpolate != 0, m_schema.getVelocitiesProperty(),
                           uint32_t(vertexCount), interval, m_file->settings.velocityMultiplier,
                           true, kChannelHairVelocities, kChannelHairStrands, kChannelPerVertex,
                           out);
}

// Builds the voxel for one moment and the interval after it, or returns null when the positions or
// strand counts are unusable. Strand counts are checked before anything is sized by them, and the
// position channel is revisited once the displacement is known. The caller owns the result.
MeshVoxel* AlembicHair::buildVoxel(int32_t voxelIndex, double time, float interval) {
    const AlembicFileSettings& settings = m_file->settings;
    const bool interp = interpolate != 0;
    ChannelList channels;
    if (startVoxel(*this, channels, time, interval, voxelIndex, true)) {
        return finish(channels, voxelIndex, m_file->voxelUserData);
    }
    // sel.first is the sample used for the integer data, strand counts and path indices, which
    // can't be blended. sel.weight is needed further down to shift uninterpolated points.
    const SampleSelection sel = selectSamplesFor(timeMode, time, interp, m_schema);
    Chan positions;
    if (!readPositions(positions.c, time)) {
        return nullptr;
    }
    const auto counts = readArray(m_schema.getNumVerticesProperty(), sel.first);
    if (!counts || counts->size() == 0 || counts->size() > kMaxCount) {
        return nullptr;
    }
    uint64_t sum = 0;
    for (size_t i = 0; i < counts->size(); ++i) {
        // A negative count has to be caught before the cast, where it would wrap: with {3, -1} the
        // unsigned sum would come to 2 and pass for four points.
        if ((*counts)[i] < 0) {
            return nullptr;
        }
        sum += uint64_t((*counts)[i]);
        // Tested after each strand, so {5, -1} fails at 5 although it adds up to 4. Strands may
        // cover fewer vertices than there are, as {2, 1} does for four points, but not more.
        if (sum > uint64_t(vertexCount)) {
            return nullptr;
        }
    }
    strandCount = int32_t(counts->size());
    // The place of the positions in the list, kept because the points are read again for the
    // displacement and may still be moved after other channels have been added.
    const size_t positionsAt = channels.list.size();
    channels.add(positions);
    {
        Chan strands;
        strands.c.init(4, uint32_t(strandCount), kChannelHairStrands, 0, kChannelHairData2, true);
        std::memcpy(strands.c.data, counts->get(), size_t(strandCount) * 4);
        channels.add(strands);
    }
    // A preview stops with positions and strand counts. Radii, motion, materials and UVs are left
    // out.
    if (settings.previewBuild != 0) {
        return finish(channels, voxelIndex, m_file->voxelUserData);
    }
    const uint32_t n = uint32_t(vertexCount);
    {
        std::vector<float> r;
        radii(time, r);
        Chan c;
        c.c.init(4, n, kChannelHairRadii, kChannelHairStrands, kChannelPerVertex, true);
        std::memcpy(c.c.data, r.data(), size_t(n) * 4);
        channels.add(c);
    }
    Chan displacement;
    bool made = false;
    // The preferred displacement is the difference between the points at the end of the interval
    // and those at its start. It needs vertex i to stay the same vertex, hence no heterogeneous
    // topology, and an equal count at the later time.
    if (m_schema.getTopologyVariance() != kHeterogenousTopology && positionsStatic == 0) {
        CountedPtr<VectorSampler> next;
        wrapPropertySampler(timeMode, time + double(interval), m_schema.getPositionsProperty(),
                            interp, next);
        if (next->count() == n) {
            displacement.c.init(12, n, kChannelHairVelocities, kChannelHairStrands,
                                kChannelPerVertex, true);
            auto* v = static_cast<Vector*>(displacement.c.data);
            const auto* p = static_cast<const Vector*>(channels.list[positionsAt].data);
            for (uint32_t i = 0; i < n; ++i) {
                v[i] = next->sample(i) - p[i];
                if (!finite(v[i])) {
                    v[i] = Vector();
                }
                if (settings.velocityMultiplier != 1.0f) {
                    v[i] = v[i] * settings.velocityMultiplier;
                }
            }
            made = true;
        }
    }
    // Reached with a changing topology, static positions or a differing point count. The file's
    // velocities then give the displacement, and without them the voxel has no velocity channel.
    if (!made) {
        made = velocityDisplacement(displacement.c, time, interval);
    }
    if (made) {
        if (!interp && interval != 0.0f) {
            // Without interpolation the points are those of the chosen sample, and weight is the
            // time from that sample to the requested one. The displacement already spans the
            // interval, so the share is weight / interval. For sample 1 read at 0.75 with an
            // interval of 0.5, f is -0.25 / 0.5 = -0.5, and a point at 10 with displacement 0.5
            // moves to 9.75.
            const float f = float(sel.weight / double(interval));
            auto* p = static_cast<Vector*>(channels.list[positionsAt].data);
            const auto* v = static_cast<const Vector*>(displacement.c.data);
            for (uint32_t i = 0; i < n; ++i) {
                p[i] = p[i] + v[i] * f;
            }
        }
        // Released only now, because the shift above still reads the displacement through its
        // Chan. The plain copy then serves both the list and the alias.
        const MeshChannel velocity = displacement.release();
        channels.add(velocity);
        Chan alias;
        if (addVelocityAlias(alias.c, velocity)) {
            channels.add(alias);
        }
    }
    wholeInt(channels, kChannelHairObjectId, defaultObjectId);
    {
        Chan c;
        c.c.init(4, uint32_t(strandCount), kChannelHairMaterials, 0, kChannelHairData1, true);
        // Every strand starts out with the same default material id; paths from the file go into a
        // separate channel below.
        std::fill_n(static_cast<int32_t*>(c.c.data), strandCount, defaultMaterialId);
        channels.add(c);
    }
    const ICompoundProperty params = m_schema.getArbGeomParams();
    // Only paths given per strand are used. With another scope, or an empty sample, the voxel gets
    // no path channel and the default ids stand alone.
    if (m_materialPaths && !m_materialPaths->empty()) {
        CountedPtr<StringSampler> paths;
        IUInt32ArrayProperty pathIndices;
        GeometryScope scope = kUnknownScope;
        if (createStringSampler(timeMode, time, params, "shop_materialpath", paths,
                                SamplerOuts{&pathIndices, &scope, nullptr}) &&
            scope == kUniformScope && paths->count() > 0) {
            const auto index = readArray(pathIndices, sel.first);
            Chan c;
            c.c.init(4, uint32_t(strandCount), kChannelMaterialPaths, 0, kChannelWholeObject, true);
            auto* out = static_cast<int32_t*>(c.c.data);
            // The limit is the length of m_materialPaths, the list that the written numbers index,
            // and not the count of the current sample.
            const size_t known = m_materialPaths->size();
            for (int32_t i = 0; i < strandCount; ++i) {
                // A strand past a short index sample, or an index naming no path, takes the
                // first path.
                uint64_t value = uint64_t(i);
                if (index && index->size() > 0) {
                    value = size_t(i) < index->size() ? (*index)[size_t(i)] : 0;
                }
                out[i] = value < known ? int32_t(value) : 0;
            }
            channels.add(c);
        }
    }
    // The channel id follows the position of the set's name, so a set that is skipped leaves a gap
    // and the ids after it don't shift.
    for (int32_t j = 0; j < uvSetNames.count() && j < kMaxMapChannels; ++j) {
        CountedPtr<Vector2Sampler> uv;
        GeometryScope scope = kUnknownScope;
        const SamplerOuts outs{nullptr, &scope, nullptr};
        const char* name = uvSetNames[j].c_str();
        // The schema's own UV property is tried first, then the extra parameters in single
        // precision and last in double. A name that none of them answers to is skipped.
        if (!makeSampler<V2fTPTraits, AbcVector2Sampler<V2fTPTraits>>(timeMode, time, m_schema,
                                                                      name, interp, uv, outs) &&
            !makeSampler<V2fTPTraits, AbcVector2Sampler<V2fTPTraits>>(timeMode, time, params, name,
                                                                      interp, uv, outs) &&
            !makeSampler<V2dTPTraits, AbcVector2Sampler<V2dTPTraits>>(timeMode, time, params, name,
                                                                      interp, uv, outs)) {
            continue;
        }
        const bool uniform = scope == kUniformScope;
        // A uniform set needs one value per strand, any other scope one per vertex. Three values
        // for two strands of four vertices fit neither way and drop the set.
        if (uv->count() != (uniform ? uint32_t(strandCount) : n)) {
            continue;
        }
        Chan c;
        c.c.init(12, n, uint16_t(kChannelMapVerticesFirst + j), kChannelHairStrands,
                 kChannelPerVertex, true);
        auto* out = static_cast<Vector*>(c.c.data);
        // The strands may end before the vertices do. With counts {2, 1} and four points, a
        // uniform set writes three vertices, and the fourth keeps this zero.
        std::fill_n(out, n, Vector());
        if (uniform) {
            uint32_t at = 0;
            for (int32_t s = 0; s < strandCount && at < n; ++s) {
                const Vector2f e = uv->sample(uint32_t(s));
                // Repeats the strand's value over its vertices; at runs on across strands, since
                // vertices are stored strand after strand.
                for (int32_t k = 0; k < (*counts)[size_t(s)] && at < n; ++k) {
                    out[at++] = Vector(e.u, e.v, 0.0f);
                }
            }
        } else {
            for (uint32_t i = 0; i < n; ++i) {
                const Vector2f e = uv->sample(i);
                out[i] = Vector(e.u, e.v, 0.0f);
            }
        }
        channels.add(c);
    }
    addUserChannels(*this, channels, params, time);
    return finish(channels, voxelIndex, m_file->voxelUserData);
}

// Encloses the points at both ends of the interval, each end under its own world transform, then
// grows the box by the largest radius. Returns an empty box when the positions can't be read.
Box AlembicHair::preciseBounds(double time, float interval) {
    Box box;
    const TraceTransform w0 = getWorldTransform(time);
    const TraceTransform w1 = getWorldTransform(time + double(interval));
    Chan positions;
    if (!readPositions(positions.c, time)) {
        return box;
    }
    const uint32_t n = positions.c.elementCount;
    const auto* p = static_cast<const Vector*>(positions.c.data);
    Chan displacement;
    if (velocityDisplacement(displacement.c, time, interval)) {
        const auto* v = static_cast<const Vector*>(displacement.c.data);
        float f = 0.0f;
        if (interpolate == 0) {
            const SampleSelection sel = selectSamplesFor(timeMode, time, false, m_schema);
            f = float(sel.weight) / interval;
        }
        for (uint32_t i = 0; i < n; ++i) {
            // A NaN would spoil the box, so such a point is left out. The displacement needs no
            // test, because velocityDisplacement() has already zeroed bad values.
            if (!finite(p[i])) {
                continue;
            }
            const Vector q = interpolate != 0 ? p[i] : p[i] + v[i] * f;
            extendBox(box, applyTransform(w0, q));
            extendBox(box, applyTransform(w1, q + v[i]));
        }
    } else {
        CountedPtr<VectorSampler> next;
        bool useNext = false;
        if (m_schema.getTopologyVariance() == kHomogenousTopology && positionsStatic == 0) {
            wrapPropertySampler(timeMode, time + double(interval), m_schema.getPositionsProperty(),
                                interpolate != 0, next);
            // A later sample of another length can't be matched up, so the points are then taken
            // to stay put and only the transform moves them.
            useNext = next->count() == n;
        }
        for (uint32_t i = 0; i < n; ++i) {
            if (finite(p[i])) {
                extendBox(box, applyTransform(w0, p[i]));
            }
            const Vector end = useNext ? next->sample(i) : p[i];
            // Start and end are judged separately, so a point that is bad at one end still counts
            // at the other.
            if (finite(end)) {
                extendBox(box, applyTransform(w1, end));
            }
        }
    }
    std::vector<float> r;
    // Without a radius per vertex the multiplier itself is the radius, as in the built channel.
    float margin = m_file->settings.hairWidthMultiplier;
    if (radii(time, r)) {
        margin = 0.0f;
        for (float x : r) {
            margin = std::max(margin, x);
        }
    }
    if (!box.isEmpty()) {
        // Negative widths must not shrink the box, so the margin is held at zero or above.
        buildDetail::growBox(box, std::max(margin, 0.0f));
    }
    return box;
}

// Goes through cachedBounds(), with the lambda working the box out. The points are walked when the
// interval flag asks for it. They are also walked, unless the stored box is to be trusted, when
// the file has no widths or a multiplier other than 1, since the stored box can't account for that
// multiplier.
void AlembicHair::getBBox(Box& out, double time, float interval) {
    out = cachedBounds(time, interval, [&](Box& box) {
        const AlembicFileSettings& s = m_file->settings;
        const bool precise = (s.boundsMode & kBoundsOverInterval) != 0 ||
                             ((s.boundsMode & kBoundsTrustStored) == 0 &&
                              (!widthUsable() || s.hairWidthMultiplier != 1.0f));
        if (precise) {
            box = preciseBounds(time, interval);
        } else {
            const bool interp = interpolate != 0;
            const SampleSelection sel = selectSamplesFor(timeMode, time, interp, m_schema);
            box = buildDetail::storedBounds(m_schema.getSelfBoundsProperty(), sel, interp,
                                            getWorldTransform(time));
        }
        // Grows each side by five percent of that axis's extent, whichever way the box was found.
        // An extent of 10 adds 0.5 at both ends.
        if (s.hairMargin != 0 && !box.isEmpty()) {
            for (int k = 0; k < 3; ++k) {
                const float grow = 0.05f * (box.max[k] - box.min[k]);
                box.min[k] -= grow;
                box.max[k] += grow;
            }
        }
    });
}

// ----------------------------------------------------------------------------------- particles

AlembicParticle::AlembicParticle(AlembicFileRecord* file, const IPoints& object)
    : AlembicVoxel(file), m_object(object), m_schema(object.getSchema()) {
    const size_t positions = m_schema.getPositionsProperty().getNumSamples();
    const IUInt64ArrayProperty& ids = m_schema.getIdsProperty();
    const size_t idSamples = ids.valid() ? ids.getNumSamples() : 0;
    // Positions and ids may have different sample counts. The larger one is used for selecting, so
    // a change in either is seen.
    m_samples = std::max(positions, idSamples);
    positionsStatic = m_samples < 2 ? 1 : 0;
    hasVelocities = m_schema.getVelocitiesProperty().valid() ? 1 : 0;
    const ICompoundProperty params = m_schema.getArbGeomParams();
    m_width = findWidth(m_schema.getWidthsParam(), params, widthsAreDiameters, false);
    collectAttributeNames(params);
    // With constant ids and moving positions, index i stays the same particle, so samples may be
    // blended and subtracted. If the ids change, particles may appear or trade places, and
    // velocities have to carry the motion.
    stableOrder =
        ids.valid() && ids.isConstant() && !m_schema.getPositionsProperty().isConstant() ? 1 : 0;
    interpolate = stableOrder;
}

AlembicParticle::~AlembicParticle() = default;

// Selects by m_samples, the larger of the two counts, on the schema's time sampling.
SampleSelection AlembicParticle::select(double time, bool interp) const {
    return selectSamples(timeMode, time, interp, *m_schema.getTimeSampling(), int64_t(m_samples));
}

int32_t AlembicParticle::getNumFaces(double time) {
    const SampleSelection sel = select(time, stableOrder != 0);
    const auto p = readArray(m_schema.getPositionsProperty(), sel.first);
    return p ? int32_t(std::min<uint64_t>(p->getDimensions().numPoints(), INT32_MAX)) : 0;
}

// Stores the count in vertexCount for radii(), which therefore has to be called afterwards; 0
// after a failure.
bool AlembicParticle::readPositions(MeshChannel& out, double time) {
    if (!positionsAt(timeMode, time, stableOrder != 0, m_schema.getPositionsProperty(),
                     kChannelParticles, 0, kChannelParticleData, out)) {
        vertexCount = 0;
        return false;
    }
    vertexCount = int32_t(out.elementCount);
    return true;
}

bool AlembicParticle::radii(double time, std::vector<float>& out) {
    return radiiFrom(m_width, timeMode, time, stableOrder != 0, uint32_t(vertexCount),
                     m_file->settings.particleWidthMultiplier, widthsAreDiameters != 0, out);
}

// Takes the difference to the end of the interval while the order is stable and the counts agree,
// and the file's velocities otherwise. Moving 10 per second over 0.5 s gives 5. The positions must
// be those read for the same time, before any shift.
bool AlembicParticle::displacement(MeshChannel& out, const MeshChannel& positions, double time,
                                   float interval) {
    const float multiplier = m_file->settings.velocityMultiplier;
    const uint32_t n = positions.elementCount;
    if (stableOrder != 0) {
        CountedPtr<VectorSampler> next;
        wrapPropertySampler(timeMode, time + double(interval), m_schema.getPositionsProperty(),
                            true, next);
        if (next->count() == n) {
            out.init(12, n, kChannelParticleVelocities, 0, kChannelParticleData, true);
            auto* v = static_cast<Vector*>(out.data);
            const auto* p = static_cast<const Vector*>(positions.data);
            for (uint32_t i = 0; i < n; ++i) {
                v[i] = next->sample(i) - p[i];
                if (multiplier != 1.0f) {
                    v[i] = v[i] * multiplier;
                }
            }
            return true;
        }
    }
    return velocitiesTimes(timeMode, time, stableOrder != 0, m_schema.getVelocitiesProperty(), n,
                           interval, multiplier, false, kChannelParticleVelocities, 0,
                           kChannelParticleData, out);
}

// Follows the same path as the hair build without strands, path indices or UV sets. Returns null
// when there are no positions; otherwise the caller owns the voxel.
MeshVoxel* AlembicParticle::buildVoxel(int32_t voxelIndex, double time, float interval) {
    ChannelList channels;
    if (startVoxel(*this, channels, time, interval, voxelIndex, false)) {
        return finish(channels, voxelIndex, m_file->voxelUserData);
    }
    const SampleSelection sel = select(time, stableOrder != 0);
    Chan positions;
    if (!readPositions(positions.c, time)) {
        return nullptr;
    }
    const uint32_t n = positions.c.elementCount;
    const size_t positionsAt = channels.list.size();
    channels.add(positions);
    {
        std::vector<float> r;
        radii(time, r);
        Chan c;
        c.c.init(4, n, kChannelParticleRadii, 0, kChannelParticleData, true);
        std::memcpy(c.c.data, r.data(), size_t(n) * 4);
        channels.add(c);
    }
    // Unlike a hair preview, a particle preview keeps its radii, which are already in the list
    // here.
    if (m_file->settings.previewBuild != 0) {
        return finish(channels, voxelIndex, m_file->voxelUserData);
    }
    Chan d;
    if (displacement(d.c, channels.list[positionsAt], time, interval)) {
        // Stable particles were interpolated to the requested time already and must not move
        // twice. The others sit at their sample: read 0.25 s early with a displacement of 1 over
        // 0.5 s, they move by -0.5.
        if (stableOrder == 0 && !weightIsZero(sel.weight) && interval != 0.0f) {
            const float f = float(sel.weight / double(interval));
            auto* p = static_cast<Vector*>(channels.list[positionsAt].data);
            const auto* v = static_cast<const Vector*>(d.c.data);
            for (uint32_t i = 0; i < n; ++i) {
                p[i] = p[i] + v[i] * f;
            }
        }
        const MeshChannel velocity = d.release();
        channels.add(velocity);
        Chan alias;
        if (addVelocityAlias(alias.c, velocity)) {
            channels.add(alias);
        }
    }
    wholeInt(channels, kChannelParticleObjectId, defaultObjectId);
    {
        Chan c;
        c.c.init(4, n, kChannelParticleMaterials, 0, kChannelParticleData, true);
        std::fill_n(static_cast<int32_t*>(c.c.data), n, defaultMaterialId);
        channels.add(c);
    }
    addUserChannels(*this, channels, m_schema.getArbGeomParams(), time);
    return finish(channels, voxelIndex, m_file->voxelUserData);
}

Box AlembicParticle::preciseBounds(double time, float interval) {
    Box box;
    const TraceTransform w0 = getWorldTransform(time);
    const TraceTransform w1 = getWorldTransform(time + double(interval));
    Chan positions;
    if (!readPositions(positions.c, time)) {
        return box;
    }
    const uint32_t n = positions.c.elementCount;
    auto* p = static_cast<Vector*>(positions.c.data);
    Chan d;
    if (displacement(d.c, positions.c, time, interval)) {
        const auto* v = static_cast<const Vector*>(d.c.data);
        const SampleSelection sel = select(time, stableOrder != 0);
        // The same condition and factor as in buildVoxel(), so that the box encloses the points
        // where the build puts them.
        const bool move = stableOrder == 0 && !weightIsZero(sel.weight) && interval != 0.0f;
        const float f = move ? float(sel.weight / double(interval)) : 0.0f;
        for (uint32_t i = 0; i < n; ++i) {
            const Vector q = move ? p[i] + v[i] * f : p[i];
            extendBox(box, applyTransform(w0, q));
            extendBox(box, applyTransform(w1, q + v[i]));
        }
    } else {
        for (uint32_t i = 0; i < n; ++i) {
            extendBox(box, applyTransform(w0, p[i]));
        }
        if (positionsStatic == 0) {
            CountedPtr<VectorSampler> next;
            wrapPropertySampler(timeMode, time + double(interval), m_schema.getPositionsProperty(),
                                stableOrder != 0, next);
            // Runs over the later sample's own count, because particles may have been born or lost
            // since the start. No pairing by index is needed to enclose them.
            for (uint32_t i = 0; i < next->count(); ++i) {
                extendBox(box, applyTransform(w1, next->sample(i)));
            }
        } else {
            for (uint32_t i = 0; i < n; ++i) {
                extendBox(box, applyTransform(w1, p[i]));
            }
        }
    }
    std::vector<float> r;
    float margin = m_file->settings.particleWidthMultiplier;
    if (radii(time, r)) {
        margin = 0.0f;
        for (float x : r) {
            margin = std::max(margin, x);
        }
    }
    if (!box.isEmpty()) {
        buildDetail::growBox(box, std::max(margin, 0.0f));
    }
    return box;
}

void AlembicParticle::getBBox(Box& out, double time, float interval) {
    out = cachedBounds(time, interval, [&](Box& box) {
        const AlembicFileSettings& s = m_file->settings;
        const bool precise = (s.boundsMode & kBoundsOverInterval) != 0 ||
                             ((s.boundsMode & kBoundsTrustStored) == 0 &&
                              (!widthUsable() || s.particleWidthMultiplier != 1.0f));
        // Precise bounds cover both ends of the interval already, so the stored boxes below are
        // skipped.
        if (precise) {
            box = preciseBounds(time, interval);
            return;
        }
        const IBox3dProperty& bounds = m_schema.getSelfBoundsProperty();
        box = buildDetail::storedBounds(bounds, select(time, stableOrder != 0), true,
                                        getWorldTransform(time));
        // A stored box describes one moment, so the box at the end of the interval is added under
        // the transform of that time. For something static the first box is enough.
        if (!isStatic()) {
            const double end = time + double(interval);
            box.add(buildDetail::storedBounds(bounds, select(end, stableOrder != 0), true,
                                              getWorldTransform(end)));
        }
    });
}

} // namespace KUtils
