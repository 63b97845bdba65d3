/*
 * Evaluates the mesher's displacement map at grid points and at vertices. Each call fills a
 * sampler, the shade context that the map reads, with texture coordinates taken from the frame's
 * channels or, without them, from the position relative to the grid. The grid-point path returns
 * the plain colour, while the vertex path adds fading, filtering for ocean maps and the turn from
 * world axes into grid space. Samplers are local to a call and must be set up before the map is
 * evaluated.
 */
#include "fluid/mesher/host/mesher_params_max.h"

#include "fluid/cache/frame_data.h"
#include "fluid/mesher/mesher.h"
#include "platform/host/inode.h"

#include <cmath>

using KUtils::Vector;

namespace {

Point3 toPoint(const Vector& v) {
    return Point3(v.x, v.y, v.z);
}

} // namespace

TextureSampler::TextureSampler() = default;
TextureSampler::~TextureSampler() = default;

void TextureSampler::setup(const Vector& uvwIn, const Vector& pointIn, int mode,
                           const KUtils::ColumnTransform* pointTm,
                           const KUtils::ColumnTransform* objectTm, const float* boxIn) {
    uvw = uvwIn;
    point = pointIn;
    sampleMode = mode;
    // The transforms and the box are copied, so the arguments need not outlive the call. A null
    // pointer leaves the matching member as it was.
    if (pointTm) {
        pointTransform = *pointTm;
        hasPointTransform = true;
    }
    if (objectTm) {
        objectTransform = *objectTm;
        hasObjectTransform = true;
    }
    if (boxIn) {
        for (int k = 0; k < 6; ++k) {
            box[k] = boxIn[k];
        }
    }
}

int TextureSampler::NodeID() {
    // Keeps the low 16 bits of the handle, so handle 65537 gives 1; -1 means no node.
    return node ? int(node->GetHandle() & 0xffffu) : -1;
}

Point3 TextureSampler::P() {
    return toPoint(hasPointTransform ? pointTransform.point(point) : point);
}

Point3 TextureSampler::PObj() {
    return toPoint(hasObjectTransform ? objectTransform.point(point) : point);
}

Point3 TextureSampler::PObjRelBox() {
    Vector d(point.x - box[0], point.y - box[1], point.z - box[2]);
    Vector e(box[3] - box[0], box[4] - box[1], box[5] - box[2]);
    if (hasObjectTransform) {
        // d and e are differences of points, so they are turned as directions, without the
        // translation.
        d = objectTransform.direction(d);
        e = objectTransform.direction(e);
    }
    Point3 r;
    for (int k = 0; k < 3; ++k) {
        // Maps the box to -1..1 on each axis: for a side from 0 to 100, a point at 75 gives 75 * 2
        // / 100 - 1 = 0.5.
        r[k] = d[k] * 2.0f / e[k] - 1.0f;
    }
    return r;
}

Point3 TextureSampler::UVW(int channel) {
    // Without a mesh face uvw holds the coordinates themselves; with one it holds the barycentric
    // weights of the face's corners.
    if (!mesh || faceIndex < 0) {
        return toPoint(uvw);
    }
    if (!mesh->mapSupport(channel) || faceIndex >= int(mesh->maps[size_t(channel)].tf.size())) {
        return Point3(0, 0, 0);
    }
    const MeshMap& m = mesh->maps[size_t(channel)];
    const TVFace& f = m.tf[size_t(faceIndex)];
    Point3 sum(0, 0, 0);
    for (int k = 0; k < 3; ++k) {
        if (f.t[k] >= m.tv.size()) {
            return Point3(0, 0, 0);
        }
        sum += m.tv[f.t[k]] * uvw[k];
    }
    return sum;
}

Vector MesherParamsMax::textureCoordinates(const Vector& p) const {
    if (frameData && frameData->hasChannel(23)) {
        const float gp[3] = {p.x, p.y, p.z};
        float out[3] = {0, 0, 0};
        frameData->sampleChannels(gp, 23, 3, out);
        return {out[0], out[1], out[2]};
    }
    Vector r;
    for (int k = 0; k < 3; ++k) {
        // A position of 50 on an axis of 200 cells gives 0.25; an axis with no cells gives 0
        // instead of a division by zero.
        r[k] = gridResolution[k] != 0 ? p[k] / float(gridResolution[k]) : 0.0f;
    }
    return r;
}

void evalTexmapAtContext(float out[3], ShadeContext& sc, Texmap* map) {
    if (map) {
        const AColor c = map->EvalColor(sc);
        out[0] = c.r;
        out[1] = c.g;
        out[2] = c.b;
        return;
    }
    // Without a map the context's own point in world space serves as the coordinates, which covers
    // an ocean map with no sub-map.
    const Point3 p = sc.PointTo(sc.P(), REF_WORLD);
    out[0] = p.x;
    out[1] = p.y;
    out[2] = p.z;
}

Texmap* oceanCoordinateSource(Texmap* ocean) {
    return ocean && ocean->NumSubTexmaps() > 0 ? ocean->GetSubTexmap(0) : nullptr;
}

void MesherParamsMax::displacementAtGridPoint(Vector& out, const Vector& p) {
    out = {};
    if (!displacementMap) {
        return;
    }
    TextureSampler sc;
    // With no transforms passed, P and PObj both return the grid point unchanged.
    sc.setup(textureCoordinates(p), p, 0, nullptr, nullptr, nullptr);
    const AColor c = displacementMap->EvalColor(sc);
    out = {c.r, c.g, c.b};
}

void MesherParamsMax::displacementAtVertex(Vector& out, int worldUpAxisIndex, const Vector& vertex,
                                           float detailSize, int) {
    out = {};
    if (!displacementOn || !displacementMap) {
        return;
    }
    const Vector w = gridToWorld.point(vertex);
    float fade = displacementMultiplier;
    if (displacementFade) {
        fade *= displacementFadeFactor(*displacementFade, w, displacementFade->geometryFade, 0.0f);
    }
    // A fade near zero skips the map and leaves out at zero; the negated test makes NaN do the
    // same.
    if (!(std::fabs(fade) >= 1e-6f)) {
        return;
    }
    const float box[6] = {
        0, 0, 0, float(gridResolution[0]), float(gridResolution[1]), float(gridResolution[2])};
    const Vector uvw = textureCoordinates(vertex);
    OceanTextureSampler ocean;
    TextureSampler plain;
    TextureSampler* sc = &plain;
    if (detailSize > 0.0f && displacementMap->ClassID() == KovaHost::OCEAN_MAP_CLASS_ID) {
        // The filter width is how far the map's coordinates move over one pixel at the vertex,
        // as its coordinate source gives them.
        TextureSampler a, b;
        // The two contexts lie detailSize apart along grid x, with texture coordinates 0.01 of
        // that apart: a detailSize of 2 gives 0.02.
        a.setup({0, 0, 0}, {0, 0, 0}, 0, &gridToWorld, &gridToObject, box);
        b.setup({detailSize * 0.01f, 0, 0}, {detailSize, 0, 0}, 0, &gridToWorld, &gridToObject,
                box);
        Texmap* source = oceanCoordinateSource(displacementMap);
        float pa[3], pb[3];
        evalTexmapAtContext(pa, a, source);
        evalTexmapAtContext(pb, b, source);
        ocean.filterWidth =
            Length(Point3(pb[0] - pa[0], pb[1] - pa[1], pb[2] - pa[2])) * footprintScale;
        sc = &ocean;
    }
    sc->setup(uvw, vertex, 0, &gridToWorld, &gridToObject, box);
    if (scalarDisplacement) {
        // One value goes to all three components, with neither centring nor rotation.
        const float d = displacementMap->EvalMono(*sc) * fade;
        out = {d, d, d};
        return;
    }
    const AColor c = displacementMap->EvalColor(*sc);
    // Red and green are centred, so 0.5 means no shift and 0.75 gives 0.5.
    const float a = 2.0f * (c.r - 0.5f);
    float b, v;
    // Blue is the part along the up axis and is not centred. It goes to y when the index is 1 and
    // to z otherwise, and green takes the remaining axis.
    if (worldUpAxisIndex == 1) {
        b = c.b;
        v = 2.0f * (c.g - 0.5f);
    } else {
        b = 2.0f * (c.g - 0.5f);
        v = c.b;
    }
    // Rows of worldToGrid's rotation: the grid images of the world axes.
    const Vector& r0 = worldToGrid.c[0];
    const Vector& r1 = worldToGrid.c[1];
    const Vector& r2 = worldToGrid.c[2];
    // With z up and a fade of 1, the colour (0.75, 0.5, 0.2) gives r0 * 0.5 + r2 * 0.2.
    out = (r0 * a + r1 * b + r2 * v) * fade;
}
