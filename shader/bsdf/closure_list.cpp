/*
 * Combines several BSDF members into one sampler and supplies the lists and members from
 * per-thread pools. After BSDFPoolSet::init, a shading call takes a list with newList, fills it
 * through the add methods, and picks a side with getBRDF; only then do the list's queries see
 * members, because they skip entries whose brdf is null. Colours are summed over the members,
 * while what lies behind is dimmed by the running transparencyProduct. giveBack finally returns
 * the members and the list to the free lists of the given thread.
 */
#include "shader/bsdf/closure_list.h"

#include "core/ray_channel_data.h"
#include "platform/kova/render/thread_data.h"
#include "shader/bsdf/shading_normal.h"

#include <algorithm>
#include <memory>

namespace KUtils {

namespace {

Color mul(const Color& a, const Color& b) {
    return {a.r * b.r, a.g * b.g, a.b * b.b};
}
Color plus(const Color& a, const Color& b) {
    return {a.r + b.r, a.g + b.g, a.b + b.b};
}
// Clamped at 0, so a transparency of 1.5 gives opacity 0 and not -0.5. It serves in both
// directions, from transparency to opacity and back.
Color oneMinus(const Color& t) {
    return {std::max(1.0f - t.r, 0.0f), std::max(1.0f - t.g, 0.0f), std::max(1.0f - t.b, 0.0f)};
}
float sum(const Color& c) {
    return c.r + c.g + c.b;
}
float largest(const Color& c) {
    return std::max({c.r, c.g, c.b});
}

void writeResult(KovaContext& ctx, const Color& colour, const Color& t, const Color& o,
                 float alphaT) {
    ctx.resultColor = colour;
    ctx.resultTransparency = t;
    ctx.resultOpacity = o;
    ctx.resultAlphaTransparency = alphaT;
}

} // namespace

// Keeps the member pointer without owning it; BSDFPoolSet::giveBack later returns it to its pool,
// which it finds from type.
void GLSLBSDFList::add(int type, BSDFSampler* member, const Color& color, const Vector& normal,
                       const Color& transparency, const Color& weight) {
    const int count = entryCount + 1;
    if (count > entryCapacity) {
        // Rounds up to the next multiple of kGrowth strictly above count, so growth leaves at
        // least one spare slot. The array outlives a trip through the pool, and a reused list
        // starts with the capacity it had reached.
        const int capacity = count + kGrowth - count % kGrowth;
        auto* grown = new Entry[size_t(capacity)];
        std::copy(entries, entries + entryCount, grown);
        delete[] entries;
        entries = grown;
        entryCapacity = capacity;
    }
    Entry& e = entries[entryCount];
    // brdf stays null until getBRDF chooses a side, so a member added after that call is ignored
    // by eval and the other queries until getBRDF runs again.
    e = Entry{type, member, nullptr, color, transparency, oneMinus(transparency), normal, weight};
    entryCount = count;
    // Type 4 is the glass entry; traceForward uses the flag to return early on side 1.
    if (type == 4) {
        hasRefraction = 1;
    }
    // Two members of transparency 0.5 leave 0.25 of what is behind them. The product relies on
    // newList having started it at 1.
    transparencyProduct = mul(transparencyProduct, transparency);
    ++memberCount;
}

// Replaces the product gathered so far. A later add would still multiply its own transparency into
// the colour set here, so call this after the members are in. A nonzero mode makes getTransparency
// return the colour as it is; mode 0 combines it with the members' coverage.
void GLSLBSDFList::setTransparency(const Color& colour, int mode) {
    transparencyProduct = colour;
    explicitTransparency = 1;
    transparencyMode = mode;
}

// The list is its own BRDF for the chosen side, so it returns itself. Calling again with another
// side replaces each entry's brdf; an entry without a bsdf gets null.
BRDFSampler* GLSLBSDFList::getBRDF(int s) {
    side = s;
    for (int i = 0; i < entryCount; ++i) {
        entries[i].brdf = entries[i].bsdf ? entries[i].bsdf->getBRDF(s) : nullptr;
    }
    return this;
}

// l and u are both input and output: each member receives its own copy of the incoming values, so
// the order of the members does not affect what they are given.
Color GLSLBSDFList::eval(const KovaContext& ctx, const Vector& dir, Color& l, Color& u, float prob,
                         int flags) {
    Color result, ls, us;
    for (int i = 0; i < entryCount; ++i) {
        if (BRDFSampler* b = entries[i].brdf) {
            Color lc = l, uc = u;
            result = plus(result, b->eval(ctx, dir, lc, uc, prob, flags));
            ls = plus(ls, lc);
            us = plus(us, uc);
        }
    }
    // The incoming value is dimmed once by the whole product and the members' outputs are added on
    // top. With l = 1, a product of 0.25 and one member that leaves 0.5 in lc, l becomes 0.25 +
    // 0.5 = 0.75.
    l = plus(mul(transparencyProduct, l), ls);
    u = plus(mul(transparencyProduct, u), us);
    return result;
}

// Treats w as eval treats l and u: a copy for each member, then the incoming w times the product
// plus the sum of the copies.
Color GLSLBSDFList::getDiffuseColor(Color& w) {
    Color result, ws;
    for (int i = 0; i < entryCount; ++i) {
        if (BRDFSampler* b = entries[i].brdf) {
            Color wc = w;
            result = plus(result, b->getDiffuseColor(wc));
            ws = plus(ws, wc);
        }
    }
    w = plus(mul(transparencyProduct, w), ws);
    return result;
}

Color GLSLBSDFList::getLightMult(Color& w) {
    Color result, ws;
    for (int i = 0; i < entryCount; ++i) {
        if (BRDFSampler* b = entries[i].brdf) {
            Color wc = w;
            result = plus(result, b->getLightMult(wc));
            ws = plus(ws, wc);
        }
    }
    w = plus(mul(transparencyProduct, w), ws);
    return result;
}

// Averages the entries' normals weighted by their largest colour component, so black entries have
// no say. It reads no brdf and therefore works before getBRDF.
Vector GLSLBSDFList::getDiffuseNormal(const KovaContext& ctx) {
    Vector n;
    for (int i = 0; i < entryCount; ++i) {
        const float m = largest(entries[i].color);
        if (m > 0.0f) {
            n = n + entries[i].normal * m;
        }
    }
    const Vector unit = safeNormalise(n);
    const float len = std::sqrt(dot(n, n));
    const float big = std::max({std::fabs(n.x), std::fabs(n.y), std::fabs(n.z)});
    // Falls back to the context's shading normal when the sum has no usable length. Two opposite
    // normals of equal weight cancel to zero, where big and len are both 0 and the test holds.
    return big >= 1e18f * len ? safeNormalise(ctx.shadingNormal) : unit;
}

Color GLSLBSDFList::getSelfIllumination(const KovaContext& ctx) {
    Color s;
    for (int i = 0; i < entryCount; ++i) {
        if (BRDFSampler* b = entries[i].brdf) {
            s = plus(s, b->getSelfIllumination(ctx));
        }
    }
    return s;
}

Color GLSLBSDFList::getTransparency(const KovaContext& ctx) {
    if (explicitTransparency && transparencyMode) {
        return transparencyProduct;
    }
    // The part of the weight that no entry claims counts as opaque. One member with weight 0.6 and
    // transparency 0.5 covers 0.3, the unclaimed 0.4 is added, and the 0.7 coverage gives
    // transparency 0.3.
    Color covered, weights;
    for (int i = 0; i < entryCount; ++i) {
        weights = plus(weights, entries[i].weight);
        if (BRDFSampler* b = entries[i].brdf) {
            covered = plus(covered, mul(entries[i].weight, oneMinus(b->getTransparency(ctx))));
        }
    }
    Color c = plus(covered, oneMinus(weights));
    if (explicitTransparency) {
        // Mode 0 scales the coverage by the explicit opacity: coverage 0.7 with an explicit
        // transparency of 0.5 becomes 0.35, so the answer is 0.65.
        c = mul(c, oneMinus(transparencyProduct));
    }
    return oneMinus(c);
}

// Asks from the last entry to the first, the opposite direction to setupContext, and the first
// member to return a context wins. Entries with next to no opacity are not asked.
KovaContext* GLSLBSDFList::getNewContext(KovaContext& ctx, int& id, int kind) {
    for (int i = std::min(memberCount, entryCount) - 1; i >= 0; --i) {
        Entry& e = entries[i];
        if (e.brdf && sum(e.opacity) > 1e-6f) {
            if (KovaContext* nc = e.brdf->getNewContext(ctx, id, kind)) {
                return nc;
            }
        }
    }
    return nullptr;
}

// Picks one member at random by walking the entries with a single number u, which is rescaled at
// each step so that it can be used again. w carries the weight that has passed the entries already
// walked. Returns the chosen member's answer, or 0 when none took the sample.
float GLSLBSDFList::setupContext(const KovaContext& ctx, KovaContext& nc, float u, int kind) {
    Color w{1, 1, 1};
    const int n = std::min(memberCount, entryCount);
    for (int i = 0; i < n; ++i) {
        Entry& e = entries[i];
        if (!e.brdf || sum(e.opacity) < 1e-6f) {
            continue;
        }
        const Color a = mul(e.opacity, oneMinus(e.brdf->getTransparency(ctx)));
        const Color r = oneMinus(a);
        // The chance of stopping here is this entry's share of covered against passed light. The
        // divisor cannot be 0, because r is at least 1 - a in each component. With opacity 1 and
        // transparency 0.75, a is 0.25, r is 0.75 and p is 0.25.
        const float p = largest(a) / (largest(a) + largest(r));
        if (u < p) {
            // Below p, u / p spreads over 0 to 1 again: with p = 0.25, u = 0.1 reaches the member
            // as 0.4.
            const float answer = e.brdf->setupContext(ctx, nc, u / p, kind);
            if (answer == 0.0f) {
                continue;
            }
            // Dividing by p makes up for how seldom the entry is chosen, which keeps the average
            // over many samples right. It multiplies the spawnWeight already in nc, so it must
            // follow the member's setupContext.
            const Color f = mul(w, e.opacity);
            nc.spawnWeight = {nc.spawnWeight.r * f.r / p, nc.spawnWeight.g * f.g / p,
                              nc.spawnWeight.b * f.b / p};
            return answer;
        }
        w = mul(w, r);
        // Passing on had probability 1 - p, so u is stretched and w divided by it. With p = 0.25,
        // u = 0.7 becomes 0.6, and r = 0.75 leaves w unchanged. At p = 1 nothing is left over and
        // the division would be by zero.
        if (p != 1.0f) {
            u = (u - p) / (1.0f - p);
            w = {w.r / (1.0f - p), w.g / (1.0f - p), w.b / (1.0f - p)};
        }
    }
    return 0.0f;
}

// Runs each member's traceForward on the same context, adds up their colours, and then writes one
// combined result over the fields the last member left.
void GLSLBSDFList::traceForward(KovaContext& ctx, bool doLighting) {
    // A list with glass yields a black, fully transparent result on side 1, and no member is
    // traced.
    if (hasRefraction && side == 1) {
        writeResult(ctx, Color(), {1, 1, 1}, Color(), 1.0f);
        return;
    }
    auto* kept = static_cast<RayChannelData*>(ctx.channelData);
    const bool channels = kept && kept->layout;
    // Members write into a temporary store with the same layout, so what one puts in a channel
    // cannot overwrite what an earlier one left in the real store.
    RayChannelData temporary{};
    std::unique_ptr<unsigned char[]> block;
    if (channels) {
        block.reset(new unsigned char[size_t(std::max(kept->layout->blockSize, 1))]);
        temporary.layout = kept->layout;
        temporary.values = block.get();
        ctx.channelData = &temporary;
    }
    Color c;
    for (int i = 0; i < entryCount; ++i) {
        BRDFSampler* b = entries[i].brdf;
        if (!b) {
            continue;
        }
        // Clears the result before each member, so one that writes nothing adds black and not its
        // predecessor's colour again.
        writeResult(ctx, Color(), {1, 1, 1}, Color(), 1.0f);
        if (channels) {
            // The block comes from new without being initialised and is used again for each
            // member, so it has to be reset before every trace.
            temporary.reset(1);
        }
        b->traceForward(ctx, doLighting);
        if (channels) {
            LightingResults::addScaled(*kept, temporary, Color{1, 1, 1}, 0);
        }
        c = plus(c, ctx.resultColor);
    }
    // temporary and its block die with this call, so the context must point at the real store
    // again before returning.
    ctx.channelData = kept;
    if (channels && resultChannels) {
        const float v[3] = {c.r, c.g, c.b};
        for (int k = 0; k < resultChannels->count; ++k) {
            // Passes the bits of the three summed floats through an int pointer; no value is
            // converted to an integer.
            kept->setIntChannel(resultChannels->indices[k], reinterpret_cast<const int*>(v));
        }
    }
    const Color& p = transparencyProduct;
    // Transparency and opacity come from the product alone; those the members wrote are dropped.
    writeResult(ctx, c, p, oneMinus(p), (p.r + p.g + p.b) / 3.0f);
}

// The lists go last, after the pools of the members they point to. Each pool's own destructor
// calls free again and then finds no records.
BSDFPoolSet::~BSDFPoolSet() {
    sss.free();
    ggx.free();
    light.free();
    cookTorrance.free();
    mirror.free();
    glass.free();
    ward.free();
    blinn.free();
    phong.free();
    hair.free();
    diffuse.free();
    lists.free();
}

// Call before any list is taken and again when the thread count changes: each pool drops its old
// objects first, so pointers handed out earlier become invalid. With threads at or below 0 there
// are no records, and newList returns null.
void BSDFPoolSet::init(int threads, int depth, const ResultChannels* channels) {
    maxDepth = depth;
    resultChannels = channels;
    try {
        lists.init(threads);
        diffuse.init(threads);
        phong.init(threads);
        blinn.init(threads);
        ward.init(threads);
        glass.init(threads);
        mirror.init(threads);
        cookTorrance.init(threads);
        light.init(threads);
        ggx.init(threads);
        hair.init(threads);
        sss.init(threads);
        volumes.reset(threads > 0 ? new ThreadVolumes[size_t(threads)] : nullptr);
        volumeCount = threads > 0 ? threads : 0;
    } catch (...) {
        // A pool that cannot get its array throws after others have been filled. Everything is
        // released, so the set is left empty and not half built, and the caller still sees the
        // exception.
        freeAll();
        throw;
    }
}

void BSDFPoolSet::freeAll() {
    lists.free();
    diffuse.free();
    phong.free();
    blinn.free();
    ward.free();
    glass.free();
    mirror.free();
    cookTorrance.free();
    light.free();
    ggx.free();
    hair.free();
    sss.free();
    volumes.reset();
    volumeCount = 0;
}

// Takes a list from the calling thread's pool, or returns null without thread data or a record for
// the thread. The pool hands objects back uncleared, so the state of the last use is reset here;
// the entries array and its capacity are kept.
GLSLBSDFList* BSDFPoolSet::newList(const KovaContext& ctx) {
    KovaThreadData* td = ctx.getThreadData();
    GLSLBSDFList* list = td ? lists.take(td->threadIndex()) : nullptr;
    if (!list) {
        return nullptr;
    }
    list->entryCount = 0;
    list->explicitTransparency = 0;
    // White is the neutral start for the product that add builds up.
    list->transparencyProduct = {1, 1, 1};
    list->hasRefraction = 0;
    list->memberCount = 0;
    list->transparencyMode = 1;
    list->resultChannels = resultChannels;
    // The volume records belong to the thread and not to the list, so lists on one thread share
    // them. The two has flags stay 0 until addSSS or addGlass fills a record.
    ThreadVolumes* v = volumesOf(td->threadIndex());
    list->sssVolume = v ? &v->sss : nullptr;
    list->glassVolume = v ? &v->glass : nullptr;
    list->hasSSSVolume = 0;
    list->hasGlassVolume = 0;
    return list;
}

// Returns the members first, then the list. entryCount is not reset here, so the list must not be
// given back twice: its members would enter the free lists a second time.
void BSDFPoolSet::giveBack(GLSLBSDFList* list, uint32_t threadIndex) {
    if (!list) {
        return;
    }
    for (int i = 0; i < list->entryCount; ++i) {
        const GLSLBSDFList::Entry& e = list->entries[i];
        if (!e.bsdf) {
            continue;
        }
        // The type number decides both the cast and the pool, so these cases must match the
        // numbers the add methods pass; a mismatch would cast to the wrong class.
        switch (e.type) {
        case 0:
            diffuse.giveBack(static_cast<MyDiffuseBRDF*>(e.bsdf), threadIndex);
            break;
        case 1:
            phong.giveBack(static_cast<PhongBSDF*>(e.bsdf), threadIndex);
            break;
        case 2:
            blinn.giveBack(static_cast<BlinnBSDF*>(e.bsdf), threadIndex);
            break;
        case 3:
            ward.giveBack(static_cast<WardBSDF*>(e.bsdf), threadIndex);
            break;
        case 4:
            glass.giveBack(static_cast<GlossyGlassBRDF*>(e.bsdf), threadIndex);
            break;
        case 5:
            mirror.giveBack(static_cast<MirrorBRDF*>(e.bsdf), threadIndex);
            break;
        case 6:
            cookTorrance.giveBack(static_cast<CookTorranceBSDF*>(e.bsdf), threadIndex);
            break;
        case 7:
            light.giveBack(static_cast<LightBSDF*>(e.bsdf), threadIndex);
            break;
        case 8:
            ggx.giveBack(static_cast<GGXBSDF*>(e.bsdf), threadIndex);
            break;
        case 9:
            hair.giveBack(static_cast<HairBSDF*>(e.bsdf), threadIndex);
            break;
        case 10:
            sss.giveBack(static_cast<GLSLFastSSS2BSDF*>(e.bsdf), threadIndex);
            break;
        default:
            break;
        }
    }
    lists.giveBack(list, threadIndex);
}

bool BSDFPoolSet::addDiffuse(ClosureArgs& args, float roughness, const Color& weight) {
    KovaThreadData* td = args.context.getThreadData();
    // The list is checked before taking, because an object taken without a list to hold it would
    // never be given back.
    MyDiffuseBRDF* d = td && args.list ? diffuse.take(td->threadIndex()) : nullptr;
    if (!d) {
        return false;
    }
    // init sees the closure's own normal as the context's shading normal; the old one is put back
    // so the next closure and the caller find it unchanged.
    const Vector saved = args.context.shadingNormal;
    args.context.shadingNormal = args.normal;
    d->init(args.color, args.transparency, args.context, args.doubleSided, roughness, 1);
    args.context.shadingNormal = saved;
    args.list->add(0, d, args.color, args.normal, args.transparency, weight);
    return true;
}

namespace {

constexpr float kTwoPi = 6.28318530718f;

// The set-up values the adders pass (the common table).
GlossyLayerArgs glossyArgs(const ClosureArgs& args, int maxDepth, int variant) {
    GlossyLayerArgs a;
    a.colour = args.color;
    a.transparency = args.transparency;
    a.depthLimitColor = Color();
    a.highlightGlossiness = args.highlightGlossiness;
    a.reflectionGlossiness = args.reflectionGlossiness;
    a.subdivs = args.subdivs;
    a.cutoff = 0.001f;
    // A closure that is not double sided blocks its back side: doubleSided 0 gives 1, any other
    // value gives 0.
    a.backSideBlocked = args.doubleSided == 0 ? 1 : 0;
    a.anisotropy = args.anisotropy;
    a.uvwSource = args.uvwSource;
    a.tangent = args.tangent;
    // The rotation arrives as a fraction of a turn and leaves in radians: 0.25 becomes about
    // 1.571.
    a.rotation = args.anisoRotation * kTwoPi;
    a.doubleSided = args.doubleSided;
    a.traceMode = args.traceReflections;
    a.samplerId = 1;
    a.softenEdge = args.softenEdge;
    a.spawnFlagMode = 1;
    a.maxDepth = maxDepth;
    a.dimming = nullptr;
    a.samplingVariant = variant;
    a.elementIndex = -1;
    a.inheritMode = 0;
    return a;
}

// Takes from pool, sets up with args.normal as the context's shading normal and appends.
template <class T, class Setup>
bool addMember(PerThreadPoolArray<T>& pool, ClosureArgs& args, int type, const Color& weight,
               Setup setup) {
    // Fails without side effects when there is no thread data, list or record. setup runs before
    // the entry is appended, so the list never holds a member that is not set up.
    KovaThreadData* td = args.context.getThreadData();
    T* b = td && args.list ? pool.take(td->threadIndex()) : nullptr;
    if (!b) {
        return false;
    }
    const Vector saved = args.context.shadingNormal;
    args.context.shadingNormal = args.normal;
    setup(*b);
    args.context.shadingNormal = saved;
    args.list->add(type, b, args.color, args.normal, args.transparency, weight);
    return true;
}

} // namespace

bool BSDFPoolSet::addPhong(ClosureArgs& args, const Color& weight) {
    const GlossyLayerArgs a = glossyArgs(args, maxDepth, 1);
    return addMember(phong, args, 1, weight, [&](PhongBSDF& b) { b.init(args.context, a); });
}

bool BSDFPoolSet::addBlinn(ClosureArgs& args, const Color& weight) {
    const GlossyLayerArgs a = glossyArgs(args, maxDepth, 1);
    return addMember(blinn, args, 2, weight,
                     [&](BlinnBSDF& b) { b.initGlossyLayer(args.context, a); });
}

bool BSDFPoolSet::addWard(ClosureArgs& args, const Color& weight) {
    const GlossyLayerArgs a = glossyArgs(args, maxDepth, 1);
    return addMember(ward, args, 3, weight,
                     [&](WardBSDF& b) { b.initGlossyLayer(args.context, a); });
}

bool BSDFPoolSet::addMirror(ClosureArgs& args, const Color& weight) {
    GlossyLayerArgs a = glossyArgs(args, maxDepth, 1);
    // The mirror ignores args.traceReflections and sets its trace mode to 1.
    a.traceMode = 1;
    return addMember(mirror, args, 5, weight, [&](MirrorBRDF& b) { b.init(args.context, a); });
}

bool BSDFPoolSet::addCookTorrance(ClosureArgs& args, const Color& weight) {
    const GlossyLayerArgs a = glossyArgs(args, maxDepth, 1);
    return addMember(cookTorrance, args, 6, weight,
                     [&](CookTorranceBSDF& b) { b.initGlossyLayer(args.context, a); });
}

bool BSDFPoolSet::addGGX(ClosureArgs& args, const Color& weight) {
    // GGX is the one glossy layer here that passes sampling variant 2, and it takes gtrGamma as an
    // extra argument.
    const GlossyLayerArgs a = glossyArgs(args, maxDepth, 2);
    return addMember(ggx, args, 8, weight,
                     [&](GGXBSDF& b) { b.init(args.context, a, args.gtrGamma); });
}

bool BSDFPoolSet::addHair(ClosureArgs& args, const HairRecord& hairRecord,
                          const HairLobeRecord& lobes, const Color& weight) {
    return addMember(hair, args, 9, weight,
                     [&](HairBSDF& h) { h.init(args.context, hairRecord, lobes); });
}

namespace {

// Limits to 0..1: 1.7 becomes 1 and -0.2 becomes 0. A NaN fails the comparison and also becomes 0.
float clampUnit(float v) {
    return v > 0.0f ? std::min(v, 1.0f) : 0.0f;
}
// Only the lower end is limited, so a scatter colour of 3.5 stays 3.5.
float clampBelow(float v) {
    return v > 0.0f ? v : 0.0f;
}

} // namespace

bool BSDFPoolSet::addSSS(ClosureArgs& args, float ior, float phaseG, const Color& scatterColour,
                         const Color& diffuseColour, int coefficientMode, int scatterMode,
                         int scatterGI, const Color& weight) {
    KovaThreadData* td = args.context.getThreadData();
    GLSLFastSSS2BSDF* b = td && args.list ? sss.take(td->threadIndex()) : nullptr;
    if (!b) {
        return false;
    }
    FastSSS2Params& p = b->params;
    p.ior = ior;
    // Keeps phaseG within -0.99..0.99, so 1 becomes 0.99 and -1 becomes -0.99. A NaN fails both
    // comparisons and ends as 0.
    p.phaseG = phaseG > -0.99f ? std::min(phaseG, 0.99f) : (phaseG <= -0.99f ? -0.99f : 0.0f);
    p.scatterMode = scatterMode;
    p.multipleScatterMethod = 2;
    // A nonzero scatterGI wins; 0 means 1 from scatterMode 4 up and 0 below that.
    p.scatterGI = scatterGI != 0 ? scatterGI : (scatterMode >= 4 ? 1 : 0);
    precomputeDiffusion(p, false);
    const Color d{clampUnit(diffuseColour.r), clampUnit(diffuseColour.g),
                  clampUnit(diffuseColour.b)};
    const Color s{clampBelow(scatterColour.r), clampBelow(scatterColour.g),
                  clampBelow(scatterColour.b)};
    ThreadVolumes* v = scatterMode >= 3 ? volumesOf(td->threadIndex()) : nullptr;
    const Vector saved = args.context.shadingNormal;
    args.context.shadingNormal = args.normal;
    b->setup(args.context, p, d, s, 1.0f, 0, coefficientMode, v ? &v->sss : nullptr);
    args.context.shadingNormal = saved;
    // scatterMode 4 renders nothing: a zero transparency would make the list's product, which
    // replaces its members' transparency, turn the closure opaque black.
    const Color t = scatterMode >= 4 ? Color{1, 1, 1} : Color();
    // From mode 3 up the weight is zero, so the member adds to neither of the sums in
    // getTransparency.
    args.list->add(10, b, diffuseColour, args.normal, t, scatterMode < 3 ? weight : Color());
    if (v) {
        // The thread's record gets the same clamped colours and parameters as the member. There is
        // one per thread, so a second closure of this kind sets the same record again.
        v->sss.set(p, d, s, 1.0f, coefficientMode);
        args.list->sssVolume = &v->sss;
        args.list->hasSSSVolume = 1;
    }
    return true;
}

bool BSDFPoolSet::addGlass(ClosureArgs& args, float glossiness, float ior, int subdivs,
                           const Color& weight) {
    KovaThreadData* td = args.context.getThreadData();
    ThreadVolumes* v = td ? volumesOf(td->threadIndex()) : nullptr;
    GlassParams p;
    p.ior = ior;
    p.cutoff = 0.001f;
    p.parentDensity = 1;
    p.depthLimit = maxDepth;
    // The member gets a pointer to the thread's glass record, which therefore has to outlive it;
    // init and freeAll replace or release both.
    p.volume = v ? &v->glass : nullptr;
    const bool added = addMember(glass, args, 4, weight, [&](GlossyGlassBRDF& b) {
        b.init(args.context, args.color, args.transparency, p);
        b.setGlossy(glossiness, subdivs);
    });
    // The record and the list's flag change only once the member is in the list, so a failed add
    // leaves them as they were.
    if (added && v) {
        v->glass.ior = ior;
        args.list->glassVolume = &v->glass;
        args.list->hasGlassVolume = 1;
    }
    return added;
}

bool BSDFPoolSet::addLight(ClosureArgs& args, int emitBack, int visibleToFlag4Rays,
                           const Color& weight) {
    // The light goes through addMember like the reflecting layers, so its transparency also enters
    // the list's product.
    return addMember(light, args, 7, weight, [&](LightBSDF& b) {
        b.init(args.context, args.color, args.transparency, args.doubleSided, emitBack,
               visibleToFlag4Rays);
    });
}

} // namespace KUtils
