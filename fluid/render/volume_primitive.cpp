/*
 * Lets a ray tracer hit a fluid grid, either as an isosurface that a cutter mesh may trim or as a
 * volume marched one segment per query. What a ray has to remember between queries is a RayData,
 * kept in a store chosen by thread index, then by thread-data index and ray depth. intersect picks
 * the store, intersectRay resumes or starts the record and writes it back, and fillHitRecord and
 * velocityAt read it for the reported hit. allocateStores has to run before the queries, because a
 * record that cannot be stored turns a hit into a miss.
 */
#include "fluid/render/volume_primitive.h"

#include "fluid/util/fluid_alloc.h"
#include "fluid/util/log_message.h"
#include "fluid/volume/volume_flags.h"
#include "platform/kova/render/thread_data.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace TrnRender {

using KUtils::KovaContext;
using KUtils::RaycastQuery;
using TrnVolume::cross;
using TrnVolume::dot;
using TrnVolume::GridRay;
using TrnVolume::length;
using namespace TrnVolume;

namespace {

// The walk starts at the context itself, so a marker on the ray or on one of its ancestors is
// enough. All three words have to match.
bool hasNoVolumeMarker(const KovaContext* c) {
    for (; c; c = c->parentContext) {
        if (c->marker[0] == KUtils::kNoVolumeMarker[0] &&
            c->marker[1] == KUtils::kNoVolumeMarker[1] &&
            c->marker[2] == KUtils::kNoVolumeMarker[2]) {
            return true;
        }
    }
    return false;
}

uint32_t threadDataIndexOf(const KovaContext& ctx) {
    const KUtils::KovaThreadData* td = ctx.getThreadData();
    return td ? td->threadDataIndex() : 0;
}

// A zero or non-finite vector comes back unchanged instead of being divided by its length; the
// cutter code relies on zero staying zero.
Vector normalised(Vector v) {
    const float len = length(v);
    return len > 0.0f && std::isfinite(len) ? v * (1.0f / len) : v;
}

// A normal of a degenerate or non-finite length becomes (1, 0, 0).
Vector unitNormalOrX(Vector v) {
    const float len = length(v);
    if (!(len > 0.0f) || !std::isfinite(len)) {
        return {1.0f, 0.0f, 0.0f};
    }
    return v * (1.0f / len);
}

// Bits other than the two sides are dropped, and a record with both sides set keeps both.
void swapSides(RayData& rd) {
    rd.side =
        ((rd.side & kSideInside) ? kSideOutside : 0) | ((rd.side & kSideOutside) ? kSideInside : 0);
}

// The slab test of a grid-space ray against the box; false when it misses.
bool slabs(const GridRay& r, const Vector& lo, const Vector& hi, float tMin, float tMax,
           float& entry, float& exit) {
    // Starting from the ray's own limits makes entry equal tMin when the ray begins inside the
    // box.
    entry = tMin;
    exit = tMax;
    for (int a = 0; a < 3; ++a) {
        float t0 = (lo[a] - r.origin[a]) * r.invDir[a];
        float t1 = (hi[a] - r.origin[a]) * r.invDir[a];
        if (t0 > t1) {
            std::swap(t0, t1);
        }
        // NaN (0 x inf on a face) counts as no limit.
        if (t0 > entry) {
            entry = t0;
        }
        if (t1 < exit) {
            exit = t1;
        }
    }
    // The small factor keeps rays that graze an edge, where rounding can put entry just past exit.
    return !(entry > exit * 1.000001f) && std::isfinite(entry);
}

// The cutter traversal's side filter.
class SideFilter : public TRNUtils::TrnKDTree::TraverseControl {
public:
    explicit SideFilter(int side, float after) : want(side), after(after) {}
    // A hit passes only with the wanted side code and a distance beyond after. The negated
    // comparison also rejects a NaN distance.
    bool reject(int, float t, int code) override { return code != want || !(t > after); }
    int want;
    float after; // hits at or before this distance were taken already
};

// Treats v as a row vector: the rows of m are the images of the three axes.
Vector rowApply(const Matrix3& m, const Vector& v) {
    return v.x * m.row[0] + v.y * m.row[1] + v.z * m.row[2];
}

} // namespace

// Inverts the linear part by cofactors, in double precision, and derives the translation from it.
// A singular or non-finite matrix gives an all-zero transform, so callers get zeros rather than
// infinities.
GridTM invertOrZero(const GridTM& m) {
    const double a[3][3] = {{m.axis[0].x, m.axis[0].y, m.axis[0].z},
                            {m.axis[1].x, m.axis[1].y, m.axis[1].z},
                            {m.axis[2].x, m.axis[2].y, m.axis[2].z}};
    const double det = a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
                       a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
                       a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
    GridTM out;
    if (det == 0.0 || !std::isfinite(det)) {
        out.axis[0] = out.axis[1] = out.axis[2] = {0, 0, 0};
        out.t = {0, 0, 0};
        return out;
    }
    double inv[3][3];
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            // Taking the indices cyclically builds the cofactor's sign into the order of the
            // factors. For r = 0, c = 1 the line gives a21 x a02 - a22 x a01, which is already the
            // negated minor.
            const int r1 = (c + 1) % 3, r2 = (c + 2) % 3, c1 = (r + 1) % 3, c2 = (r + 2) % 3;
            inv[r][c] = (a[r1][c1] * a[r2][c2] - a[r1][c2] * a[r2][c1]) / det;
        }
    }
    for (int r = 0; r < 3; ++r) {
        out.axis[r] = {float(inv[r][0]), float(inv[r][1]), float(inv[r][2])};
    }
    const double t[3] = {m.t.x, m.t.y, m.t.z};
    double nt[3];
    for (int c = 0; c < 3; ++c) {
        // The old translation goes through the inverse and is negated. With a scale of 2 and a
        // translation of 4, the inverse has 0.5 and -2, so 4 maps back to 0.
        nt[c] = -(t[0] * inv[0][c] + t[1] * inv[1][c] + t[2] * inv[2][c]);
    }
    out.t = {float(nt[0]), float(nt[1]), float(nt[2])};
    return out;
}

// ---------------------------------------------------------------------------------------------
// Stores

const RayData* findRayData(const RayDataStore& store, const KovaContext& ctx) {
    // The returned pointer points into the list and lasts only until storeRayData grows that list
    // or freeStores runs, so copy the record before storing.
    const uint32_t list = threadDataIndexOf(ctx);
    if (!store.lists || list >= uint32_t(store.listCount)) {
        return nullptr;
    }
    const RayDataList& l = store.lists[list];
    const int depth = ctx.rayDepth;
    if (depth < 0 || depth >= l.count) {
        return nullptr;
    }
    const RayDataEntry& e = l.entries[depth];
    // A non-zero id has to match, which keeps a ray from resuming what another ray left at the
    // same depth. A context with id 0 accepts whichever record is there.
    if (ctx.rayId != 0 && ctx.rayId != e.rayId) {
        return nullptr;
    }
    return &e.data;
}

// On failure out keeps its old contents, so a caller's default RayData stays usable.
bool loadRayData(const RayDataStore& store, const KovaContext& ctx, RayData& out) {
    const RayData* found = findRayData(store, ctx);
    if (!found) {
        return false;
    }
    out = *found;
    return true;
}

// Writes the record for the context's depth and grows the list when needed. data must not lie
// inside the same list, because growing destroys the old entries before data is copied. A false
// return means that nothing was stored.
bool storeRayData(RayDataStore& store, const KovaContext& ctx, const RayData& data) {
    const uint32_t listIndex = threadDataIndexOf(ctx);
    const int depth = ctx.rayDepth;
    // A depth of INT32_MAX is refused because the count, depth + 1, would not fit in an int32_t.
    if (!store.lists || listIndex >= uint32_t(store.listCount) || depth < 0 || depth == INT32_MAX) {
        return false;
    }
    RayDataList& l = store.lists[listIndex];
    if (depth >= l.count) {
        const int64_t need = int64_t(depth) + 1;
        int64_t capacity = l.capacity;
        if (need > capacity) {
            if (l.growthStep >= 1) {
                // Rounds up to a multiple of the step: a need of 9 with a step of 8 gives (9 + 7)
                // / 8 x 8 = 16. Without a step the first block fits exactly and later ones double.
                capacity = (need + l.growthStep - 1) / l.growthStep * l.growthStep;
            } else if (capacity == 0) {
                capacity = need;
            } else {
                while (capacity < need) {
                    capacity *= 2;
                }
            }
            if (capacity > INT32_MAX) {
                return false;
            }
            auto* grown = static_cast<RayDataEntry*>(
                TRNUtils::allocArrayBytes(size_t(capacity), sizeof(RayDataEntry)));
            // The old block has not been touched yet, so a failed allocation leaves the list as it
            // was.
            if (!grown) {
                return false;
            }
            // The new block is raw memory, so each entry is constructed in place and its old copy
            // destroyed before the old block is freed.
            for (int i = 0; i < l.count; ++i) {
                new (&grown[i]) RayDataEntry(l.entries[i]);
                l.entries[i].~RayDataEntry();
            }
            TRNUtils::freeArrayBytes(l.entries);
            l.entries = grown;
            l.capacity = int32_t(capacity);
        }
        // Depths that were skipped get default entries too. Everything below count is therefore a
        // constructed object, which freeStores relies on when it runs the destructors.
        for (int i = l.count; i < need; ++i) {
            new (&l.entries[i]) RayDataEntry();
        }
        l.count = int32_t(need);
    }
    l.entries[depth].rayId = ctx.rayId;
    l.entries[depth].data = data;
    return true;
}

// ---------------------------------------------------------------------------------------------
// The primitive

int VolumeShaderKova::KVGeomGenerator::buildChildren(KUtils::PrimitiveManager& manager,
                                                     int threadIndex) {
    // The conversion picks the box-primitive base of the volume; releaseChildren makes the same
    // conversion, so both calls pass the same pointer.
    KUtils::DynamicPrimitive<KUtils::StaticBox>* box = &volume;
    return manager.registerChild(threadIndex, box, this, generatorId);
}

int VolumeShaderKova::KVGeomGenerator::releaseChildren(KUtils::PrimitiveManager& manager) {
    KUtils::DynamicPrimitive<KUtils::StaticBox>* box = &volume;
    manager.unregisterChild(0, box);
    return 0;
}

VolumeShaderKova::VolumeShaderKova() {
    setOwnerData(&generator, 0);
}

VolumeShaderKova::~VolumeShaderKova() {
    freeStores();
    freeBsdfPools();
}

// Puts the shade instance back to identity, so the transforms have to be set again through
// setNodeTransforms before the next render.
void VolumeShaderKova::releaseRenderData() {
    shadeInst.setIdentity();
    VolumeShaderBase::releaseRenderData();
}

// ---- the shade instance ----

VolumeShaderKova::ShadeInst::ShadeInst(VolumeShaderKova& owner) : volume(owner) {}

// The interfaces are members of this instance, so the returned pointers live as long as it does.
// Other ids go to the base class.
KUtils::PluginInterface* VolumeShaderKova::ShadeInst::getInterface(int64_t id) {
    switch (id) {
    case KUtils::kDefaultShadeInstanceId:
        return &m_defaults;
    case KUtils::kObjectShadeInstanceId:
        return &m_object;
    case KUtils::kReferencedSurfaceId:
        return &m_referenced;
    default:
        return ShadeInstance::getInterface(id);
    }
}

// Inverts the four transforms once here, so that shading calls only have to apply them. The
// instance keeps copies: a later change to a node or grid transform needs another call.
void VolumeShaderKova::ShadeInst::setTransforms(const GridTM& open, const GridTM& close,
                                                const GridTM& grid0, const GridTM& grid1) {
    nodeOpen = open;
    nodeClose = close;
    nodeOpenInverse = invertOrZero(open);
    nodeCloseInverse = invertOrZero(close);
    gridToWorld0 = grid0;
    gridToWorld1 = grid1;
    worldToGrid0 = invertOrZero(grid0);
    worldToGrid1 = invertOrZero(grid1);
}

void VolumeShaderKova::ShadeInst::setIdentity() {
    nodeOpen = nodeClose = nodeOpenInverse = nodeCloseInverse = GridTM::identity();
    gridToWorld0 = gridToWorld1 = worldToGrid0 = worldToGrid1 = GridTM::identity();
}

Vector VolumeShaderKova::ShadeInst::worldPointToGrid(const Vector& p, float t) const {
    if (t == 0.0f) {
        return worldToGrid0.apply(p);
    }
    // Blends the two stored inverses; it does not invert a blended grid-to-world transform.
    return lerpGridTM(worldToGrid0, worldToGrid1, t).apply(p);
}

void VolumeShaderKova::ShadeInst::Object::worldToObjectDir(Vector& out, const KovaContext&,
                                                           const Vector& in) {
    out = inst.worldVectorToGrid(in);
}

void VolumeShaderKova::ShadeInst::Object::worldToObjectPoint(Vector& out, const KovaContext& ctx,
                                                             const Vector& in) {
    out = inst.worldPointToGrid(in, ctx.shutterTime);
}

void VolumeShaderKova::ShadeInst::Object::objectToWorldDir(Vector& out, const KovaContext&,
                                                           const Vector& in) {
    out = inst.gridVectorToWorld(in);
}

void VolumeShaderKova::ShadeInst::Object::objectToWorldPoint(Vector& out, const KovaContext&,
                                                             const Vector& in) {
    out = inst.gridPointToWorld(in);
}

void VolumeShaderKova::ShadeInst::Object::getVelocity(Vector& out, const KovaContext& ctx) {
    out = inst.velocity(ctx);
}

void VolumeShaderKova::ShadeInst::Object::normalToObject(Vector& out, const KovaContext&,
                                                         const Vector& in) {
    // Normals go by the transpose of grid-to-world's linear part.
    const GridTM& g = inst.gridToWorld0;
    // With the grid's x axis stretched by 2, the world normal direction (1, 1, 0) becomes (2, 1,
    // 0) before it is scaled to unit length.
    out = unitNormalOrX({dot(g.axis[0], in), dot(g.axis[1], in), dot(g.axis[2], in)});
}

void VolumeShaderKova::ShadeInst::Object::objectOrigin(Vector& out, const KovaContext&) {
    out = inst.gridToWorld0.t;
}

// Drops the old records, then gives each store one list per thread-data index. A count of zero
// succeeds and leaves the stores empty; a negative count fails. A growthStep below 1 makes the
// lists double instead.
bool VolumeShaderKova::allocateStores(int threadDataCount, int growthStep) {
    freeStores();
    if (threadDataCount <= 0) {
        return threadDataCount == 0;
    }
    for (RayDataStore& s : m_stores) {
        s.lists = static_cast<RayDataList*>(
            TRNUtils::allocArrayBytes(size_t(threadDataCount), sizeof(RayDataList)));
        if (!s.lists) {
            // Stores filled earlier in the loop have their listCount set and this one still has
            // zero, so freeStores can undo a half-finished allocation.
            freeStores();
            return false;
        }
        for (int i = 0; i < threadDataCount; ++i) {
            new (&s.lists[i]) RayDataList();
            s.lists[i].growthStep = growthStep;
        }
        s.listCount = threadDataCount;
    }
    return true;
}

// Keeps entries and memory but makes old records unfindable for rays with a non-zero id. Contexts
// with id 0 still match them.
void VolumeShaderKova::clearStoreIds() {
    for (RayDataStore& s : m_stores) {
        for (int i = 0; i < s.listCount; ++i) {
            for (int d = 0; d < s.lists[i].count; ++d) {
                s.lists[i].entries[d].rayId = 0;
            }
        }
    }
}

// Destroys the constructed entries before freeing their block. Resetting the pointer and count
// lets it run again, as it does from allocateStores and then the destructor.
void VolumeShaderKova::freeStores() {
    for (RayDataStore& s : m_stores) {
        for (int i = 0; i < s.listCount; ++i) {
            RayDataList& l = s.lists[i];
            for (int d = 0; d < l.count; ++d) {
                l.entries[d].~RayDataEntry();
            }
            TRNUtils::freeArrayBytes(l.entries);
        }
        TRNUtils::freeArrayBytes(s.lists);
        s.lists = nullptr;
        s.listCount = 0;
    }
}

// Sends the query to the store of the calling thread, with thread 0 standing in when the context
// has no thread data. An index beyond the stores is a miss.
int VolumeShaderKova::intersect(RaycastQuery& query) {
    const auto* ctx = static_cast<const KovaContext*>(query.context);
    if (!ctx) {
        return 0;
    }
    const KUtils::KovaThreadData* td = ctx->getThreadData();
    const uint32_t thread = td ? td->threadIndex() : 0;
    if (thread >= uint32_t(kStoreCount)) {
        // The counter is shared with the check in intersectRay, so a bad index is logged once and
        // not for every ray.
        if (m_badIndexReports.fetch_add(1) == 0) {
            TRNUtils::logMessage("[ERROR] VolumeShaderKova::intersect: thread index %u has no "
                                 "store\n",
                                 thread);
        }
        return 0;
    }
    return intersectRay(query, m_stores[thread]);
}

// The comparison is strict: a value equal to the surface level is outside.
bool VolumeShaderKova::sampleInside(const Vector& p, float time) const {
    SampleResult r;
    sample(p, r, kReqSurface, nullptr, time, -1);
    return r.values[3] > params.surfLevel;
}

// Points outside the grid box count as outside without being sampled.
bool VolumeShaderKova::fluidInside(const Vector& p, float time) const {
    Vector lo, hi;
    box(lo, hi);
    const bool inBox =
        p.x >= lo.x && p.y >= lo.y && p.z >= lo.z && p.x <= hi.x && p.y <= hi.y && p.z <= hi.z;
    return inBox && sampleInside(p, time);
}

// Gives false without a cutter, so a caller that compares the result with the invert flag has to
// check for a cutter first.
bool VolumeShaderKova::insideCutter(const Vector& gridPoint) const {
    return cutter && cutter->hitsSegment(cutterInverse.apply(gridPoint), 0);
}

// Works on a copy of the ray: a miss leaves rd unchanged, and a hit writes only tEnd and the
// normal. The ray, side and step in rd have to be set before the call.
bool VolumeShaderKova::surfaceCrossing(RayData& rd, float tMin, float tMax, float time) const {
    GridRay ray = rd.march.ray;
    ray.tmin = tMin;
    ray.tmax = tMax;
    float n[3] = {0, 0, 0};
    if (!intersectIsosurface(ray, n, uint32_t(rd.side & 3), rd.step, time, nullptr)) {
        return false;
    }
    rd.tEnd() = ray.tmax;
    rd.normal = {n[0], n[1], n[2]};
    return true;
}

// Returns 0 for a miss, 1 for an isosurface hit and 2 for a marched volume segment. The query is
// written only at the very end, so a miss leaves the closest hit found so far in place.
int VolumeShaderKova::intersectRay(RaycastQuery& query, RayDataStore& store) {
    const auto* ctx = static_cast<const KovaContext*>(query.context);
    if (!ctx || !(VolumeShader::flags & kVolFlagGridSet)) {
        return 0;
    }
    const bool surface = (VolumeShader::flags & kVolFlagIsosurface) != 0;
    // The marker suppresses only volume marching; an isosurface is still hit.
    if (!surface && hasNoVolumeMarker(ctx)) {
        return 0;
    }
    const uint64_t type = ctx->rayFlags;
    const uint32_t vis = rayVisibility;
    const bool shadow = (type & KUtils::kRayShadow) != 0;
    // A set bit hides the object from that kind of ray. Camera rays are tested at depth 0 only.
    if ((shadow && (vis & 0x4)) ||
        ((type & KUtils::kRayCamera) && ctx->rayDepth == 0 && (vis & 0x20)) ||
        ((type & KUtils::kRayReflect) && (vis & 0x40)) ||
        ((type & KUtils::kRayRefract) && (vis & 0x80)) ||
        ((type & KUtils::kRayGI) && (vis & 0x100))) {
        return 0;
    }
    if (store.lists && threadDataIndexOf(*ctx) >= uint32_t(store.listCount)) {
        if (m_badIndexReports.fetch_add(1) == 0) {
            TRNUtils::logMessage("[ERROR] VolumeShaderKova::intersect: thread-data index %u has "
                                 "no store\n",
                                 threadDataIndexOf(*ctx));
        }
        return 0;
    }
    const float time = ctx->shutterTime;
    // Hits beyond the nearest one found so far are of no use, so the search stops there.
    const float tMax = std::min(query.hitDistance, query.tMax);
    const float tMin = query.tMin;
    const float step = stepFraction(true);
    // The stored record copied out, else a fresh one: the store keeps its record until this
    // query stores the advanced one.
    const RayData* stored = findRayData(store, *ctx);
    RayData rd = stored ? RayData(*stored) : RayData();
    float hit = 0.0f;
    const KUtils::GeometryGenerator* self = static_cast<const KUtils::StaticPrimitive*>(this);

    if (stored) {
        // The copied record may come from an earlier query, so its illuminator is bound to the
        // present context before a march uses it.
        rd.illuminator.bind(ctx, this, self);
        if (surface) {
            rd.t() = tMin;
            rd.tEnd() = tMax;
            const bool found = surfaceCrossing(rd, tMin, tMax, time);
            // With a cutter, a missed surface is not the end, since the ray can still meet a cut
            // face.
            if (!found && !cutter) {
                return 0;
            }
            rd.cutterHit = 0;
            if (cutter && !processIsosurfaceCutter(rd, query, found,
                                                   fluidInside(rd.march.ray.at(tMin), time))) {
                return 0;
            }
            // A shadow ray stores the opposite side, so its next query looks for the crossing the
            // other way.
            if (shadow) {
                swapSides(rd);
            }
            if (!storeRayData(store, *ctx, rd)) {
                return 0;
            }
            hit = rd.tEnd();
        } else {
            // The ray is finished once it reaches the box exit. The negated comparisons also stop
            // on NaN.
            if (!(double(rd.t()) < rd.segmentExit) || !(rd.march.dirLength > 0.0f)) {
                return 0;
            }
            // Never beyond the grid's exit: the march does not clip to the box itself.
            rd.tEnd() = std::min(tMax - 0.01f * step / rd.march.dirLength, float(rd.segmentExit));
            // Marches on only when the query has reached the stored position. If that position is
            // still ahead of tMin, the segment marched earlier is reported again without new work.
            if (!(rd.t() > tMin)) {
                ++rd.segmentCount;
                if (!marchRay(rd.march, &rd.illuminator, time, false, nullptr)) {
                    return 0;
                }
                for (int c = 0; c < 4; ++c) {
                    // Opacities multiply up over the segments: 0.25 and then 0.5 leave 0.75 x 0.5
                    // = 0.375. The clamp keeps an opacity above 1 from making it negative.
                    rd.illuminator.transmittance[c] *= std::max(1.0f - rd.march.opacity[c], 0.0f);
                }
            }
            const float* e = rd.march.emission;
            const float* o = rd.march.opacity;
            // A segment with almost no emission and no opacity is a miss. Written with negations,
            // the test treats NaN as empty too.
            if (!(e[0] + e[1] + e[2] + e[3] >= 1e-6f) && !(o[0] + o[1] + o[2] + o[3] >= 1e-6f)) {
                return 0;
            }
            if (!storeRayData(store, *ctx, rd)) {
                return 0;
            }
            hit = rd.t();
        }
    } else {
        GridTM w2g;
        worldToGridTMAt(time, w2g);
        const Vector o = w2g.apply(query.origin);
        // The direction is not normalised after the transform, so a distance t means the same
        // point in world and grid space. scale is then the grid length covered per unit of t.
        const Vector d = w2g.applyVector(query.direction);
        const float scale = length(d);
        if (!(scale > 0.0f) || !std::isfinite(scale)) {
            return 0;
        }
        const GridRay gr = GridRay::make(o, d, tMin, tMax);
        Vector lo, hi;
        box(lo, hi);
        if (surface) {
            rd.march.ray = gr;
            rd.march.shader = this;
            rd.march.dirLength = scale;
            rd.march.invDirLength = 1.0f / scale;
            // Turns a step in grid units into ray distance: a step of 0.5 at a scale of 2 is 0.25.
            rd.step = step / scale;
            rd.side = kSideInside | kSideOutside;
            bool startsInFluid = fluidInside(gr.at(tMin), time);
            const KovaContext* entered = ctx->parentContext;
            const KUtils::GeometryGenerator* self =
                static_cast<const KUtils::StaticPrimitive*>(this);
            // Finds the nearest ancestor that hit this same primitive, in which case the side
            // follows from that hit and the start needs no sampling.
            while (entered && entered->hit.primitive != self) {
                entered = entered->parentContext;
            }
            if (entered && entered->parentContext) {
                // An ancestor that travelled along the normal was leaving the fluid, so this ray
                // is outside; otherwise it was entering.
                rd.side =
                    dot(entered->rayDir, entered->geomNormal) > 0.0f ? kSideOutside : kSideInside;
                rd.entered = 1;
            } else {
                const Vector start = gr.at(tMin);
                bool inside = fluidInside(start, time);
                startsInFluid = inside;
                // A start in the part the cutter removes counts as outside, while startsInFluid
                // keeps the answer without the cutter for processIsosurfaceCutter.
                if (inside && cutter) {
                    inside =
                        insideCutter(start) != ((VolumeShader::flags & kVolFlagInvertCutter) != 0);
                }
                rd.side = inside ? kSideInside : kSideOutside;
            }
            const bool found = surfaceCrossing(rd, tMin, tMax, time);
            if (!found && !cutter) {
                return 0;
            }
            // Turns the normal to point along the ray when it starts inside and against it when it
            // starts outside.
            if ((dot(rd.normal, d) > 0.0f) != ((rd.side & kSideInside) != 0)) {
                rd.normal = -rd.normal;
            }
            rd.cutterHit = 0;
            rd.march.samplePoint[0] = time;
            if (cutter && !processIsosurfaceCutter(rd, query, found, startsInFluid)) {
                return 0;
            }
            if (shadow) {
                swapSides(rd);
            }
            if (!storeRayData(store, *ctx, rd)) {
                return 0;
            }
            hit = rd.tEnd();
        } else {
            float entry, exit;
            if (!slabs(gr, lo, hi, tMin, tMax, entry, exit)) {
                return 0;
            }
            bool first = true;
            // With heat haze the parent's record is carried on, so the march does not count as the
            // first one and the random state is kept.
            if ((VolumeShader::flags & kVolFlagHeatHaze) && ctx->parentContext &&
                loadRayData(store, *ctx->parentContext, rd)) {
                first = false;
            }
            GridRay seg = gr;
            seg.tmin = entry;
            seg.tmax = exit;
            initMarchState(rd.march, seg, this, first);
            rd.illuminator.bind(ctx, this, self);
            // The render elements this ray writes at its shade, so the march fills their slots.
            rd.illuminator.prepareRenderElements(!(VolumeShader::flags & kVolFlagVolumetric),
                                                 (VolumeShader::flags & kVolFlagLightCache) != 0);
            if (!shadow) {
                rd.march.flags |= kRayNotShadow;
            }
            // World length per grid unit: with cells 0.1 wide, a unit direction has a scale of 10
            // and this is 0.1.
            rd.worldLength = length(query.direction) / scale;
            if ((VolumeShader::flags & kVolFlagHeatHaze) && !shadow) {
                const float stepGrid = step;
                // A segment shorter than one step is trimmed by 1% of a step and dropped when less
                // than 2% remains. For a step of 0.5 that is 0.005 off and a limit of 0.01.
                if ((rd.tEnd() - rd.t()) * scale < stepGrid) {
                    rd.tEnd() -= 0.01f * stepGrid / scale;
                    if ((rd.tEnd() - rd.t()) * scale < 0.02f * stepGrid) {
                        return 0;
                    }
                }
            }
            float boxEntry, boxExit;
            // Tests again with very wide limits to get the exit of the whole box. The first test
            // was cut at this query's tMax, and later queries may continue beyond that.
            if (!slabs(gr, lo, hi, -1e18f, 1e18f, boxEntry, boxExit)) {
                return 0;
            }
            rd.segmentExit = std::min(boxExit, 1e18f);
            // Set after the parent's record was loaded, so a continued ray also starts with full
            // transmittance.
            rd.illuminator.transmittance[0] = rd.illuminator.transmittance[1] =
                rd.illuminator.transmittance[2] = rd.illuminator.transmittance[3] = 1.0f;
            rd.illuminator.threadIndex =
                ctx->getThreadData() ? int(ctx->getThreadData()->threadIndex()) : 0;
            if (first) {
                // Seeding from the pixel and sample index gives the same random sequence when the
                // same sample is rendered again.
                rd.illuminator.randomState = uint32_t(ctx->pixel[0]) * 73856093u ^
                                             uint32_t(ctx->pixel[1]) * 19349663u ^
                                             uint32_t(ctx->sampleIndex) * 83492791u;
            }
            ++rd.segmentCount;
            if (!marchRay(rd.march, &rd.illuminator, time, first, nullptr)) {
                return 0;
            }
            // Stored before the hit is reported, because fillHitRecord and the next query read the
            // record back.
            if (!storeRayData(store, *ctx, rd)) {
                return 0;
            }
            hit = rd.t();
        }
    }
    query.hitDistance = hit;
    query.hitPrimitive = static_cast<KUtils::StaticPrimitive*>(this);
    query.hitShadeable = static_cast<KUtils::Shadeable*>(this);
    return surface ? 1 : 2;
}

// Decides where a ray meets the trimmed isosurface: at the crossing already found, or at a cut
// face where the cutter opens the fluid. It returns 1 with tEnd set to the hit, or 0 for a miss.
// insideState says whether the ray started in fluid, ignoring the cutter.
int VolumeShaderKova::processIsosurfaceCutter(RayData& rd, const RaycastQuery& query,
                                              bool surfaceHit, int insideState) {
    if (!cutter) {
        return surfaceHit ? 1 : 0;
    }
    const bool invert = (VolumeShader::flags & kVolFlagInvertCutter) != 0;
    const auto* ctx = static_cast<const KovaContext*>(query.context);
    const float tMax = std::min(query.hitDistance, query.tMax);
    const GridRay& g = rd.march.ray;
    const Vector gd{g.dir[0], g.dir[1], g.dir[2]};
    const Vector co = cutterInverse.apply({g.origin[0], g.origin[1], g.origin[2]});
    const Vector cd = cutterInverse.applyVector(gd);
    const float gridLen = length(gd);
    if (!(gridLen > 0.0f)) {
        return 0;
    }
    // 0.01 grid units as ray distance: a direction 4 grid units long gives 0.0025.
    const float eps = 0.01f / gridLen;
    const float time = ctx ? ctx->shutterTime : 0.0f;
    int restarts = 0;
    float lastCutterHit = -3.4e38f;
    for (;;) {
        const bool inside = (rd.side & kSideInside) != 0;
        int traversalSide = (rd.side & kSideInside) ? 1 : 2;
        if (!invert) {
            traversalSide = traversalSide == 1 ? 2 : 1;
        }
        if (surfaceHit) {
            // Without the invert flag the surface is kept where insideCutter is true, and with the
            // flag where it is false.
            if (insideCutter(g.at(rd.tEnd())) != invert) {
                return 1;
            }
        }
        // A ray that starts outside the fluid and crosses no surface stays outside, so no cut face
        // can show.
        if (!surfaceHit && !insideState) {
            return 0;
        }
        // From inside, the range moves back by eps so that a face right at the start is still
        // found.
        const float start = inside ? rd.t() - eps : rd.t();
        const float end = inside ? tMax - eps : tMax + eps;
        TRNUtils::TrnKDTree::Ray ray{};
        ray.tmin = start;
        ray.tmax = std::min(end, tMax);
        for (int i = 0; i < 3; ++i) {
            ray.origin[i] = co[i];
            ray.dir[i] = cd[i];
            // A zero component gets a large finite inverse, which keeps infinities and the NaN of
            // 0 x inf out of the traversal.
            const float inv = cd[i] != 0.0f ? 1.0f / cd[i] : 1e18f;
            ray.invDir[i] = std::clamp(inv, -1e18f, 1e18f);
        }
        SideFilter filter(traversalSide, lastCutterHit);
        int code = 0;
        const int prim = cutter->intersect(ray, &filter, 0, &code);
        if (prim < 0) {
            return 0;
        }
        const float th = std::min(ray.tmax, tMax);
        // From inside, the first face found is the hit. From outside, a face counts only where
        // there is fluid at that point.
        const bool accept = inside || sampleInside(g.at(th), time);
        if (!accept) {
            if (!(tMax - th >= eps * 0.5f)) {
                return 0;
            }
            // Bounds the retries: the 101st rejected face ends the search as a miss.
            if (++restarts > 100) {
                TRNUtils::logMessage("[ERROR] Isosurface Cutter infinite loop!!!\n");
                return 0;
            }
            // The next traversal starts behind this hit, not on it again.
            lastCutterHit = th;
            rd.t() = th;
            rd.tEnd() = tMax;
            // Looks for the surface again from the rejected face onward, so the next round weighs
            // a fresh crossing against the next face.
            surfaceHit = surfaceCrossing(rd, th, tMax, time);
            continue;
        }
        // The cut face.
        Vector n = cutter->getNormal(prim, ray);
        const Vector u = normalised(cd);
        const float along = dot(n, u);
        // A normal that leans the wrong way for its side is flattened until it is perpendicular to
        // the ray, with a tilt of 1e-5 along it. If it was parallel to the ray, the flattened part
        // is zero and the result is the ray direction itself.
        if ((along > 0.0f && traversalSide != 2) || (along < 0.0f && traversalSide == 2)) {
            n = normalised(normalised(n - u * along) + u * 1e-5f);
        }
        if (invert) {
            n = -n;
        }
        // The normal is still in cutter space; this flag tells fillHitRecord to apply
        // cutterNormalTM to it.
        rd.cutterHit = 1;
        rd.normal = n;
        const float tMinRay = query.tMin;
        float at;
        if (inside) {
            // The hit is placed two eps past the face, kept below tMax. With eps 0.01, th 4.99 and
            // tMax 5, 5.01 is too far and 4.99 is used; the midpoint serves when even that lies
            // before tMin.
            at = th + 2.0f * eps;
            if (!(at < tMax)) {
                at = tMax - eps;
                if (at < tMinRay) {
                    at = 0.5f * (tMinRay + tMax);
                }
            }
        } else {
            // The mirror case puts the hit two eps before the face, but not at or before tMin.
            at = th - 2.0f * eps;
            if (!(at > tMinRay)) {
                at = tMinRay + eps;
                if (at > tMax) {
                    at = 0.5f * (tMinRay + tMax);
                }
            }
        }
        rd.tEnd() = at;
        return 1;
    }
}

// Describes the hit for shading from the record that intersectRay stored. It has to run with the
// same context, before another query overwrites that depth.
void VolumeShaderKova::KVGeomGenerator::fillHitRecord(const RaycastQuery& query,
                                                      KUtils::HitRecord& record) {
    VolumeShaderKova& v = volume;
    record.primitive = query.hitPrimitive;
    record.shadeable = &v;
    record.shadeInstance = &v.shadeInst;
    record.shadeData = v.shadeData;
    record.generatorId = generatorId;
    record.faceIndex = 0;
    record.threadIndex = query.threadIndex;
    record.hitDistance = query.hitDistance;
    record.point = query.pointAt(query.hitDistance);
    const auto* ctx = static_cast<const KovaContext*>(query.context);
    RayData rd;
    bool have = false;
    if (ctx) {
        const KUtils::KovaThreadData* td = ctx->getThreadData();
        const uint32_t thread = td ? td->threadIndex() : 0;
        have = thread < uint32_t(kStoreCount) && loadRayData(v.m_stores[thread], *ctx, rd);
    }
    const float time = ctx ? ctx->shutterTime : query.time;
    // The normal faces back along the ray unless the record supplies a better one.
    Vector n = -query.direction;
    if (have && (v.VolumeShader::flags & kVolFlagIsosurface)) {
        GridTM w2g;
        v.worldToGridTMAt(time, w2g);
        const Vector g = rd.cutterHit ? rowApply(v.cutterNormalTM, rd.normal) : rd.normal;
        // A grid-space normal reaches world space through the transpose of the linear part
        // of world-to-grid (the cofactor of grid-to-world, up to its determinant).
        n = {dot(w2g.axis[0], g), dot(w2g.axis[1], g), dot(w2g.axis[2], g)};
    } else if (have) {
        const AColor& s = rd.illuminator.results[12];
        const Vector g{s.r, s.g, s.b};
        // The marched normal is used only when it was requested and is not close to zero, as it
        // can be in uniform fluid.
        if ((rd.illuminator.requestMask & kIllumNormal) && length(g) > 1e-8f) {
            n = g;
        }
    }
    n = unitNormalOrX(n);
    record.geometricNormal = n;
    record.shadingNormal = n;
}

// Shifts the hit point against the shading normal by params.bias, measured in grid units: a bias
// of 0.5 with cells 0.1 wide moves it 0.05 in world space. A negligible bias or normal leaves the
// point as it is.
Vector VolumeShaderKova::surfacePoint(const KovaContext& ctx) const {
    const float bias = params.bias;
    if (!(std::fabs(bias) > 1e-6f) || !(length(ctx.shadingNormal) > 1e-6f)) {
        return ctx.hitPoint;
    }
    GridTM w2g, g2w;
    worldToGridTMAt(ctx.shutterTime, w2g);
    gridToWorldTMAt(ctx.shutterTime, g2w);
    const Vector n = ctx.shadingNormal;
    // The normal enters grid space through the transpose of grid-to-world, so it stays
    // perpendicular to the surface under uneven scaling.
    const Vector ng = normalised({dot(g2w.axis[0], n), dot(g2w.axis[1], n), dot(g2w.axis[2], n)});
    const Vector pg = w2g.apply(ctx.hitPoint) - ng * bias;
    return g2w.apply(pg);
}

// Takes the velocity from the ray's record or samples the grid at the hit point, depending on
// velocityFromRecord.
Vector VolumeShaderKova::velocityAt(const KovaContext& ctx) const {
    if (velocityFromRecord) {
        const KUtils::KovaThreadData* td = ctx.getThreadData();
        const uint32_t thread = td ? td->threadIndex() : 0;
        RayData rd;
        if (thread < uint32_t(kStoreCount) && loadRayData(m_stores[thread], ctx, rd) &&
            (rd.march.flags & kRayVelocityStored)) {
            return rd.velocity;
        }
        // Without a matching record, or with one that holds no velocity, the result is zero rather
        // than a grid sample.
        return {};
    }
    GridTM w2g, g2w;
    worldToGridTMAt(ctx.shutterTime, w2g);
    gridToWorldTMAt(ctx.shutterTime, g2w);
    Vector vg;
    const_cast<VolumeShaderKova*>(this)->VolumeShader::velocityAt(vg, w2g.apply(ctx.hitPoint));
    // applyVector leaves the translation out, since a velocity has no position.
    const Vector vw = g2w.applyVector(vg) * params.frameSeconds;
    const Vector p = ctx.hitPoint;
    // The object's own motion is added as a displacement, so an object at rest needs a zero matrix
    // here, not an identity.
    const Vector motion = rowApply(motionRotation, p) + motionTranslation;
    return vw + motion;
}

// Only copies worldBox, so computeWorldBounds has to run first and again after a transform or grid
// size changes.
KUtils::StaticBox VolumeShaderKova::computeBounds() {
    KUtils::StaticBox b;
    for (int a = 0; a < 3; ++a) {
        b.min[a] = worldBox[a];
        b.max[a] = worldBox[a + 3];
    }
    return b;
}

void VolumeShaderKova::computeWorldBounds(bool motionBlur) {
    // The box starts inside out, so the first corner sets both its limits.
    float box[6] = {1e20f, 1e20f, 1e20f, -1e20f, -1e20f, -1e20f};
    // With motion blur, the corners at both ends of the shutter go into one box.
    for (int k = 0; k < (motionBlur ? 2 : 1); ++k) {
        GridTM g2w;
        gridToWorldTMAt(float(k), g2w);
        for (int c = 0; c < 8; ++c) {
            // The bits of c choose the corner: c = 5 sets bits 0 and 2 and gives (size x, 0, size
            // z).
            const Vector corner{(c & 1) ? float(gridSize[0]) : 0.0f,
                                (c & 2) ? float(gridSize[1]) : 0.0f,
                                (c & 4) ? float(gridSize[2]) : 0.0f};
            const Vector w = g2w.apply(corner);
            for (int a = 0; a < 3; ++a) {
                box[a] = std::min(box[a], w[a]);
                box[a + 3] = std::max(box[a + 3], w[a]);
            }
        }
    }
    std::copy(box, box + 6, worldBox);
}

// Samples the grid transform at shutter times 0 and 1, so the grid transforms have to be up to
// date before this call.
void VolumeShaderKova::setNodeTransforms(const GridTM& open, const GridTM& close) {
    GridTM grid0, grid1;
    gridToWorldTMAt(0.0f, grid0);
    gridToWorldTMAt(1.0f, grid1);
    shadeInst.setTransforms(open, close, grid0, grid1);
}

} // namespace TrnRender
