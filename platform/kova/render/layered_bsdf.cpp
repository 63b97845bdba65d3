/*
 * Blends a stack of BSDF layers, each with a colour, into one BSDF that also serves as its own
 * BRDF. The caller sets the layer count, then the layers, then asks getBRDF for a side; prepare()
 * turns colours and transparencies into one weight per layer and a transparency for the whole
 * stack. Shading answers are sums of the layers' answers times those weights, with values that are
 * not finite left out and counted. For a single spawned ray, getNewContext picks one layer and
 * keeps it in chosen_ for setupContext and getDimmedColor. Calls in which a layer may draw samples
 * run under a shifted dimension base, so nested stacks do not share dimensions.
 */
#include "platform/kova/render/layered_bsdf.h"

#include "core/ray_channel_data.h"
#include "platform/kova/render/renderer.h"
#include "platform/kova/render/thread_data.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <vector>

namespace KUtils {

namespace {

Color mul(Color a, Color b) {
    return {a.r * b.r, a.g * b.g, a.b * b.b};
}
Color add(Color a, Color b) {
    return {a.r + b.r, a.g + b.g, a.b + b.b};
}
Color scale(Color a, float s) {
    return {a.r * s, a.g * s, a.b * s};
}
float mean(Color c) {
    return (c.r + c.g + c.b) / 3.0f;
}
// NaN goes to 0 as well (both comparisons fail).
inline float clamp01(float v) {
    return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;
}
inline Color clamp01(Color c) {
    return {clamp01(c.r), clamp01(c.g), clamp01(c.b)};
}
// One bad channel is enough to reject the colour.
bool finite(Color c) {
    return std::isfinite(c.r) && std::isfinite(c.g) && std::isfinite(c.b);
}
// An exact test: a tiny weight still counts, and so does NaN.
bool isBlack(Color c) {
    return c.r == 0.0f && c.g == 0.0f && c.b == 0.0f;
}

// How many stack traceForward calls handing out scratch stores a thread is inside (stacks
// nested in stacks, and stacks met by rays that layers spawned), and the scratch channel stores
// of each such level and layer: grown as deeper levels are first met, then kept for the
// thread's life.
thread_local int gLevel = 0;
// Raw room for one layer's channel values, size in bytes. It is replaced only by a larger block
// and keeps old contents between uses.
struct ScratchStore {
    std::unique_ptr<unsigned char[]> values;
    int size = 0;
};
// Layer i of level n sits at n * kMaxLayers + i.
thread_local std::vector<ScratchStore> gScratch;

// One report of bad set-up per render (per renderer).
std::atomic<const void*> gReported{nullptr};

// A layer's value that cannot be used: dropped and counted (the core's rule for BSDF answers).
void dropped(const KovaContext* ctx) {
    // Without a context or renderer there is nowhere to count, and the value is dropped silently.
    if (ctx && ctx->renderer) {
        ctx->renderer->countDroppedShading();
    }
}

// Layer i's dimension base at nesting level: 64 (i + 1) times a radix of 10 per level (digit
// 9 the stack's own choice), so layers of different stacks and levels never share dimensions
// within kMaxNesting levels.
int baseAt(int level, int layer) {
    // Layer 2 gives 64 * 3 = 192 at level 0 and 1920 at level 1. Capping the exponent keeps the
    // product small for deeper levels, which then share a radix.
    int radix = 1;
    for (int k = 0; k < std::min(level, LayeredBSDF::kMaxNesting - 1); ++k) {
        radix *= LayeredBSDF::kMaxLayers + 2;
    }
    return 64 * (layer + 1) * radix;
}

// The nesting level of the stack asked at ctx: the layer levels its dimension base holds
// (one decimal digit of base / 64 each).
int levelOf(const KovaContext& ctx) {
    // Layer digits run from 1 to 8, so no level leaves a zero and the number of digits is the
    // depth. A base of 192 holds 3, level 1; 192 + 1920 = 2112 holds 33, level 2. Base 0 is the
    // outermost stack.
    int level = 0;
    for (int b = ctx.dimensionBase / 64; b > 0 && level < LayeredBSDF::kMaxNesting; b /= 10) {
        ++level;
    }
    return level;
}

// Sets ctx's dimension base for a call into a layer that may draw; restores it.
class IntoLayer {
public:
    // The base is added to the saved one, not put in its place, so the digits of the outer levels
    // survive. The const_cast is needed because several callers hold the context as const.
    IntoLayer(const KovaContext& ctx, int base) : ctx_(const_cast<KovaContext&>(ctx)) {
        saved_ = ctx_.dimensionBase;
        ctx_.dimensionBase = saved_ + base;
    }
    // Puts back the stack's own base, so that the next layer starts from it and not from its
    // neighbour's.
    ~IntoLayer() { ctx_.dimensionBase = saved_; }
    IntoLayer(const IntoLayer&) = delete;
    IntoLayer& operator=(const IntoLayer&) = delete;

private:
    KovaContext& ctx_;
    int saved_;
};

} // namespace

void LayeredBSDF::reportOnce(const char* what, int value) const {
    // The context comes from ctx_, so nothing can be reported before setNumBSDFs or prepare has
    // set it.
    KovaRenderer* r = ctx_ ? ctx_->renderer : nullptr;
    if (!r || !r->sink) {
        return;
    }
    // Threads may get here together: the exchange lets one of them store its renderer and print,
    // and the others return without a message.
    const void* expected = gReported.load();
    if (expected == r || !gReported.compare_exchange_strong(expected, r)) {
        return;
    }
    r->sink->error("layered BSDF: %s (%d); the stack or the layer is left empty", what, value);
}

void LayeredBSDF::setNumBSDFs(const KovaContext& ctx, int count, int) {
    // Only the address is kept, and later calls read through it, so the context must stay alive
    // while the stack is in use.
    ctx_ = &ctx;
    // Clears up to the larger of the old and new counts, so no stale layer stays behind: going
    // from 5 layers to 2 resets slots 0 to 4.
    for (int i = 0; i < kMaxLayers && i < std::max(count, count_); ++i) {
        layers_[i] = Layer();
    }
    prepared_ = false;
    nesting_ = 1;
    chosen_ = -1;
    lightSum_ = highlightSum_ = Color();
    // A bad count empties the stack instead of being clamped; 9 layers asked for leaves none.
    if (count < 0 || count > kMaxLayers) {
        reportOnce("a layer count outside 0 .. 8", count);
        count_ = 0;
        return;
    }
    count_ = count;
}

void LayeredBSDF::setBSDF(int index, BSDFSampler* bsdf, const Color& colour, int) {
    if (index < 0 || index >= count_) {
        reportOnce("a layer index outside the stack", index);
        return;
    }
    Layer& l = layers_[index];
    // Emptied before the checks, so a refused BSDF leaves an empty layer and not the previous one.
    l = Layer();
    if (!bsdf) {
        reportOnce("a null BSDF for layer", index);
        return;
    }
    int depth = 1;
    // A stack of plain layers has nesting 1, so one placed inside another gives depth 2. The inner
    // nesting is read now, so the inner stack should be filled before it is set here.
    if (const auto* inner = dynamic_cast<const LayeredBSDF*>(bsdf)) {
        depth = inner->nesting() + 1;
    }
    if (depth > kMaxNesting) {
        reportOnce("stacks nested deeper than 4 at layer", index);
        return;
    }
    nesting_ = std::max(nesting_, depth);
    l.bsdf = bsdf;
    // With colours held to 0..1, 1 - c in prepare cannot go negative. The layer takes part in
    // shading only once getBRDF has fetched its BRDF.
    l.colour = clamp01(colour);
    prepared_ = false;
}

void LayeredBSDF::setRenderChannels(const Table<int, 100>& channels) {
    // Capped at the size of the table. The slot numbers are copied as they come and checked
    // against the layout where they are used.
    channelCount_ = std::min(channels.count(), 100);
    for (int i = 0; i < channelCount_; ++i) {
        channels_[i] = channels[i];
    }
}

BRDFSampler* LayeredBSDF::getBRDF(int side) {
    bool any = false;
    for (int i = 0; i < count_; ++i) {
        Layer& l = layers_[i];
        // A layer may have nothing for this side; its null BRDF makes the later loops pass over
        // it.
        l.brdf = l.bsdf ? l.bsdf->getBRDF(side) : nullptr;
        any = any || l.brdf;
    }
    // Another side can bring other BRDFs, so the weights, the chosen layer and the highlight sums
    // of the last one no longer hold.
    prepared_ = false;
    chosen_ = -1;
    lightSum_ = highlightSum_ = Color();
    if (!any) {
        return nullptr;
    }
    prepare(ctx_);
    return this;
}

void LayeredBSDF::prepare(const KovaContext* ctx) {
    // Weights hold for one context address; another context, or a changed stack, means working
    // them out again.
    if (prepared_ && ctx == ctx_) {
        return;
    }
    const Color ts = clamp01(stackTransparency_);
    const Color open{1.0f - ts.r, 1.0f - ts.g, 1.0f - ts.b};
    // p is the share of light that gets past the layers handled so far, with layer 0 on top.
    Color p{1, 1, 1};
    for (int i = 0; i < count_; ++i) {
        Layer& l = layers_[i];
        if (!l.brdf) {
            l.weight = Color(); // c = 1: passes everything, adds nothing
            continue;
        }
        Color tau;
        // Without a context the layers cannot be asked, so tau stays zero and only the colours let
        // light through.
        if (ctx) {
            tau = l.brdf->getTransparency(*ctx);
            if (!finite(tau)) {
                dropped(ctx);
                tau = Color();
            }
        }
        tau = clamp01(tau);
        const Color c = l.colour;
        // A layer's colour is the part that passes it by. With no stack transparency, layer 0 of
        // colour 0 and tau 0.25 gets weight 1 and leaves p = 0.25; layer 1 of colour 0.5 and tau 0
        // then gets 0.25 * 0.5 = 0.125 and leaves p = 0.125.
        l.weight = clamp01(mul(mul(open, p), Color{1.0f - c.r, 1.0f - c.g, 1.0f - c.b}));
        p = clamp01(mul(p, Color{c.r + (1.0f - c.r) * tau.r, c.g + (1.0f - c.g) * tau.g,
                                 c.b + (1.0f - c.b) * tau.b}));
    }
    // Light gets through either by the stack's own transparency or, for the remaining share, past
    // every layer: in the example above 0 + 1 * 0.125.
    transparency_ = clamp01(add(ts, mul(open, p)));
    // A compact list of the layers that can contribute, so that eval skips the others without
    // testing them.
    activeCount_ = 0;
    for (int i = 0; i < count_; ++i) {
        if (layers_[i].brdf && !isBlack(layers_[i].weight)) {
            active_[activeCount_++] = i;
        }
    }
    // Weights made without a context are provisional; leaving the flag false has them redone once
    // a real one arrives.
    prepared_ = ctx != nullptr;
    if (ctx) {
        ctx_ = ctx;
    }
}

int LayeredBSDF::dimensionBaseOf(const KovaContext& ctx, int layer) const {
    return baseAt(levelOf(ctx), layer);
}

Color LayeredBSDF::layerWeight(int index) const {
    return index >= 0 && index < count_ ? layers_[index].weight : Color();
}

KovaVolume* LayeredBSDF::getVolume(const KovaContext& ctx) {
    // Searches from the bottom up. The lowest layer with a BSDF decides, even if its answer is
    // null.
    for (int i = count_ - 1; i >= 0; --i) {
        if (layers_[i].bsdf) {
            return layers_[i].bsdf->getVolume(ctx);
        }
    }
    return nullptr;
}

Color LayeredBSDF::getDiffuseColor(Color& lightColor) {
    Color sum;
    for (int i = 0; i < count_; ++i) {
        if (BRDFSampler* b = layers_[i].brdf) {
            // A layer may change the light colour it is given, so each gets a copy. The caller's
            // value is scaled once, after the loop, by the transparency of the whole stack.
            Color w = lightColor;
            const Color d = b->getDiffuseColor(w);
            if (finite(d)) {
                sum = add(sum, mul(layers_[i].weight, d));
            } else {
                dropped(ctx_);
            }
        }
    }
    lightColor = mul(lightColor, transparency_);
    return sum;
}

Color LayeredBSDF::getLightMult(Color& lightColor) {
    Color sum;
    for (int i = 0; i < count_; ++i) {
        if (BRDFSampler* b = layers_[i].brdf) {
            // A fresh copy per layer, as in getDiffuseColor, keeps one layer's change from
            // reaching the next.
            Color w = lightColor;
            const Color d = b->getLightMult(w);
            if (finite(d)) {
                sum = add(sum, mul(layers_[i].weight, d));
            } else {
                dropped(ctx_);
            }
        }
    }
    lightColor = mul(lightColor, transparency_);
    return sum;
}

Vector LayeredBSDF::getDiffuseNormal(const KovaContext& ctx) {
    prepare(&ctx);
    int best = -1;
    float bestWeight = 0.0f;
    for (int i = 0; i < count_; ++i) {
        if (BRDFSampler* b = layers_[i].brdf) {
            Color white{1, 1, 1};
            const float m = mean(layers_[i].weight);
            // Only layers with a diffuse part compete. The strict comparison gives a tie to the
            // upper layer and keeps a zero weight from winning.
            if (!isBlack(b->getDiffuseColor(white)) && m > bestWeight) {
                best = i;
                bestWeight = m;
            }
        }
    }
    if (best < 0) {
        return ctx.baseNormal;
    }
    return layers_[best].brdf->getDiffuseNormal(ctx);
}

Color LayeredBSDF::eval(const KovaContext& ctx, const Vector& dir, Color& lightColor,
                        Color& unscaledLightColor, float probLight, int flags) {
    if (!prepared_ || &ctx != ctx_) {
        prepare(&ctx);
    }
    float sum[3] = {0, 0, 0};
    float answers[kMaxLayers][3]; // written before read: no clearing per call
    for (int k = 0; k < activeCount_; ++k) {
        const Layer& l = layers_[active_[k]];
        // Both light colours are copied per layer; the caller's are scaled by the stack's
        // transparency only at the end.
        Color c = lightColor, u = unscaledLightColor;
        // Evaluation draws no sampler values: no dimension base to move.
        const Color e = l.brdf->eval(ctx, dir, c, u, probLight, flags);
        answers[k][0] = e.r;
        answers[k][1] = e.g;
        answers[k][2] = e.b;
        sum[0] += l.weight.r * e.r;
        sum[1] += l.weight.g * e.g;
        sum[2] += l.weight.b * e.b;
    }
    // One test on the three sums catches NaN or infinity in any channel. The kept answers let the
    // sum be redone without evaluating the layers again.
    if (!std::isfinite(sum[0] + sum[1] + sum[2])) {
        // The rare case: the layers that answered finite values, the rest counted.
        sum[0] = sum[1] = sum[2] = 0.0f;
        for (int k = 0; k < activeCount_; ++k) {
            const Layer& l = layers_[active_[k]];
            const Color e{answers[k][0], answers[k][1], answers[k][2]};
            if (finite(e)) {
                sum[0] += l.weight.r * e.r;
                sum[1] += l.weight.g * e.g;
                sum[2] += l.weight.b * e.b;
            } else {
                dropped(&ctx);
            }
        }
    }
    const Color total{sum[0], sum[1], sum[2]};
    lightColor = mul(lightColor, transparency_);
    unscaledLightColor = mul(unscaledLightColor, transparency_);
    // Only a call with exactly this flag value feeds the highlight sum that multiplyLight and
    // lightFinished go on with.
    if (flags == kEvalHighlight) {
        lightSum_ = add(lightSum_, total);
    }
    return total;
}

void LayeredBSDF::multiplyLight(const KovaContext& ctx, const Vector& dir, const Color& light) {
    for (int i = 0; i < count_; ++i) {
        if (BRDFSampler* b = layers_[i].brdf) {
            b->multiplyLight(ctx, dir, light);
        }
    }
    // The stack's own running sum gets the same factor as the layers. This has to happen before
    // lightFinished folds the sum away.
    lightSum_ = mul(lightSum_, light);
}

void LayeredBSDF::lightFinished(const KovaContext& ctx, bool final) {
    for (int i = 0; i < count_; ++i) {
        if (BRDFSampler* b = layers_[i].brdf) {
            b->lightFinished(ctx, final);
        }
    }
    // Closes the current light: its sum moves into the total, and the next light starts from zero.
    highlightSum_ = add(highlightSum_, lightSum_);
    lightSum_ = Color();
    if (!final) {
        return;
    }
    // The highlight pass into the stack's channels as well.
    auto* store = static_cast<RayChannelData*>(ctx.channelData);
    // A highlight sum that is not finite is left out, so it cannot spoil values already in the
    // channels.
    if (store && store->layout && finite(highlightSum_)) {
        for (int k = 0; k < channelCount_; ++k) {
            const int slot = channels_[k];
            // Slots outside the layout, or too small for three floats, are passed over.
            if (slot < 0 || slot >= store->layout->slotCount ||
                store->layout->slots[slot].size < int(3 * sizeof(float))) {
                continue;
            }
            float value[4] = {0, 0, 0, 0};
            // Reads the present value, adds the highlight and writes it back, so what the channel
            // already holds is kept. The setter takes ints, hence the cast of the float bits.
            store->copyChannelValue(slot, value);
            value[0] += highlightSum_.r;
            value[1] += highlightSum_.g;
            value[2] += highlightSum_.b;
            value[3] = 0.0f;
            store->setIntChannel(slot, reinterpret_cast<const int*>(value));
        }
    }
    // Cleared even when nothing was written, so one shading point's highlights do not leak into
    // the next.
    highlightSum_ = Color();
}

int LayeredBSDF::getBRDFFlags(const KovaContext& ctx) {
    int flags = 0;
    for (int i = 0; i < count_; ++i) {
        if (BRDFSampler* b = layers_[i].brdf) {
            // Layers of zero weight count here too, so a flag may be set by a layer that adds no
            // light.
            flags |= b->getBRDFFlags(ctx);
        }
    }
    return flags;
}

Color LayeredBSDF::getTransparency(const KovaContext& ctx) {
    prepare(&ctx);
    // An outer stack that holds this one as a layer reads this value as its tau in prepare.
    return transparency_;
}

Color LayeredBSDF::getSelfIllumination(const KovaContext& ctx) {
    prepare(&ctx);
    Color sum;
    for (int i = 0; i < count_; ++i) {
        if (BRDFSampler* b = layers_[i].brdf) {
            const Color e = b->getSelfIllumination(ctx);
            if (finite(e)) {
                sum = add(sum, mul(layers_[i].weight, e));
            } else {
                dropped(&ctx);
            }
        }
    }
    return sum;
}

void LayeredBSDF::traceForward(KovaContext& ctx, bool doLighting) {
    prepare(&ctx);
    auto* store = static_cast<RayChannelData*>(ctx.channelData);
    // Separate channel stores are used only if the caller has a usable one; otherwise the layers
    // run without any redirection.
    const bool channels = store && store->layout && store->values && store->layout->blockSize > 0;
    // The thread's scratch stores of this level (counted only where a store is handed out).
    struct Level {
        size_t index = 0;
        bool held = false;
        ~Level() {
            if (held) {
                --gLevel;
            }
        }
    } level;
    if (channels) {
        // The outermost stack takes index 0. The destructor of level lowers the count on the way
        // out, also if a layer throws.
        level.index = size_t(gLevel++);
        level.held = true;
        // Room for every layer of this level is made before the loop takes references into the
        // vector.
        if (gScratch.size() < (level.index + 1) * kMaxLayers) {
            gScratch.resize((level.index + 1) * kMaxLayers);
        }
    }
    Color sum;
    for (int i = 0; i < count_; ++i) {
        const Layer& l = layers_[i];
        // Layers whose mean weight is below the threshold are not traced, which saves their rays
        // at the cost of their small share.
        if (!l.brdf || mean(l.weight) < kMinWeight) {
            continue;
        }
        // Cleared per layer, so one that writes no result adds nothing instead of repeating its
        // predecessor's.
        ctx.resultColor = Color();
        ctx.resultTransparency = Color();
        ctx.resultOpacity = Color();
        ctx.resultAlphaTransparency = 0.0f;
        const Color rayWeight = ctx.rayWeight;
        // Rays spawned by the layer see only its share of the weight; the full value returns after
        // the call.
        ctx.rayWeight = mul(rayWeight, l.weight);
        // The layer writes channels of its own, over the same layout.
        RayChannelData scratch{};
        void* const savedStore = ctx.channelData;
        void* const savedStore2 = ctx.channelData2;
        if (channels) {
            // A deeper stack may grow gScratch during the trace, which moves this entry but not
            // the block it owns. scratch.values therefore stays valid, while room must not be used
            // after the call.
            ScratchStore& room = gScratch[level.index * kMaxLayers + size_t(i)];
            if (room.size < store->layout->blockSize) {
                room.values.reset(new unsigned char[size_t(store->layout->blockSize)]);
                room.size = store->layout->blockSize;
            }
            scratch.layout = store->layout;
            scratch.values = room.values.get();
            // The block is fresh and unset or still holds an earlier trace, so it is reset before
            // the layer writes to it.
            scratch.reset(0);
            ctx.channelData = &scratch;
            // The second pointer follows only if it named the same store; a separate one stays in
            // place.
            ctx.channelData2 = savedStore2 == savedStore ? &scratch : savedStore2;
        }
        // And lighting results of its own.
        float* const savedResults = ctx.lightingResults;
        const uint64_t savedWritten = ctx.writtenChannelMask;
        // With no results and an empty mask, whatever is there after the call was written by this
        // layer alone.
        ctx.lightingResults = nullptr;
        ctx.writtenChannelMask = 0;
        {
            // The block ends the shifted dimension base right after the call, before the results
            // are gathered.
            IntoLayer into(ctx, dimensionBaseOf(ctx, i));
            l.brdf->traceForward(ctx, doLighting);
        }
        ctx.rayWeight = rayWeight;
        ctx.channelData = savedStore;
        ctx.channelData2 = savedStore2;
        if (finite(ctx.resultColor)) {
            sum = add(sum, mul(l.weight, ctx.resultColor));
        } else {
            dropped(&ctx);
        }
        // The layer's channels go into the caller's store with the same weight as its colour.
        if (channels) {
            LightingResults::addScaled(*store, scratch, l.weight, 0);
        }
        float* const layerResults = ctx.lightingResults;
        const uint64_t layerWritten = ctx.writtenChannelMask;
        ctx.lightingResults = savedResults;
        ctx.writtenChannelMask = savedWritten;
        if (layerResults) {
            const float w[3] = {l.weight.r, l.weight.g, l.weight.b};
            // Bit e of the mask marks entry e, which takes four floats: channel 1 of entry 2 is at
            // 2 * 4 + 1 = 9.
            for (int e = 0; e < 64; ++e) {
                const uint64_t bit = uint64_t(1) << e;
                if (!(layerWritten & bit)) {
                    continue;
                }
                // The stack's own results are allocated on the first entry that needs them, so
                // layers without lighting results cost nothing.
                if (!ctx.lightingResults && ctx.lightAllocator) {
                    ctx.lightingResults = ctx.lightAllocator->newLightingResults();
                }
                if (!ctx.lightingResults) {
                    break;
                }
                // An entry not yet marked holds no meaningful value, so the first layer to write
                // it replaces it and later ones add.
                const bool had = (ctx.writtenChannelMask & bit) != 0;
                for (int c = 0; c < 3; ++c) {
                    const float v = w[c] * layerResults[e * 4 + c];
                    float& out = ctx.lightingResults[e * 4 + c];
                    out = had ? out + v : v;
                }
                ctx.writtenChannelMask |= bit;
            }
            if (ctx.lightAllocator) {
                // The layer's results have been merged by now, and their memory goes back to the
                // allocator.
                ctx.lightAllocator->deleteLightingResult(layerResults);
            }
        }
    }
    const Color t = transparency_;
    // Written after the loop, because the layers used the same fields for their own results.
    ctx.resultColor = sum;
    ctx.resultTransparency = t;
    ctx.resultAlphaTransparency = mean(t);
    ctx.resultOpacity = getCoverage(ctx, Color{1, 1, 1});
    if (channels) {
        // The combined colour with the opacity as fourth value. These slots are set outright, not
        // added to as in lightFinished.
        const float value[4] = {sum.r, sum.g, sum.b, 1.0f - mean(t)};
        for (int k = 0; k < channelCount_; ++k) {
            const int slot = channels_[k];
            if (slot >= 0 && slot < store->layout->slotCount &&
                store->layout->slots[slot].size >= int(3 * sizeof(float))) {
                store->setIntChannel(slot, reinterpret_cast<const int*>(value));
            }
        }
    }
}

KovaContext* LayeredBSDF::getNewContext(KovaContext& ctx, int& id, int kind) {
    prepare(&ctx);
    chosen_ = -1;
    chosenProb_ = 0.0f;
    // Every layer with weight is asked; the choice is among those that offer a context.
    KovaContext* offered[kMaxLayers] = {};
    int ids[kMaxLayers] = {};
    float total = 0.0f;
    for (int i = 0; i < count_; ++i) {
        const Layer& l = layers_[i];
        // Written as a negated comparison so that a NaN weight is skipped as well.
        if (!l.brdf || !(mean(l.weight) > 0.0f)) {
            continue;
        }
        // Each layer works on its own copy of the id; the caller's changes only when a layer has
        // been chosen.
        ids[i] = id;
        IntoLayer into(ctx, dimensionBaseOf(ctx, i));
        offered[i] = l.brdf->getNewContext(ctx, ids[i], kind);
        if (offered[i]) {
            // Only layers that offered a context count, so the probabilities of the choice add up
            // to 1.
            total += mean(l.weight);
        }
    }
    if (!(total > 0.0f)) {
        return nullptr;
    }
    // A dimension of the stack's own, apart from every layer's.
    const float u = ctx.getDMCParam(baseAt(levelOf(ctx), kMaxLayers) + 2);
    // With weights 0.6 and 0.2 the total is 0.8: u = 0.5 gives target 0.4 and the first layer, u =
    // 0.9 gives 0.72 and the second.
    float target = u * total, run = 0.0f;
    int last = -1;
    for (int i = 0; i < count_; ++i) {
        if (!offered[i]) {
            continue;
        }
        last = i;
        run += mean(layers_[i].weight);
        if (chosen_ < 0 && target < run) {
            chosen_ = i;
        }
    }
    // Rounding can leave the target at or above the last running sum; the last layer that offered
    // is taken then.
    if (chosen_ < 0) {
        chosen_ = last;
    }
    chosenProb_ = mean(layers_[chosen_].weight) / total;
    // The contexts not chosen go back to the caller's context; the chosen one passes to the
    // caller.
    for (int i = 0; i < count_; ++i) {
        if (offered[i] && i != chosen_) {
            ctx.releaseContext(offered[i]);
        }
    }
    id = ids[chosen_];
    return offered[chosen_];
}

float LayeredBSDF::setupContext(const KovaContext& ctx, KovaContext& nc, float u, int kind) {
    // Needs a successful getNewContext first; without a chosen layer the answer is 0 and nc is
    // left alone.
    if (chosen_ < 0 || chosen_ >= count_ || !layers_[chosen_].brdf || !(chosenProb_ > 0.0f)) {
        return 0.0f;
    }
    const Layer& l = layers_[chosen_];
    float w;
    {
        IntoLayer into(ctx, dimensionBaseOf(ctx, chosen_));
        w = l.brdf->setupContext(ctx, nc, u, kind);
    }
    // Dividing by the probability makes up for the layers not traced. For grey weights 0.6 and 0.2
    // the factor is 0.6 / 0.75 or 0.2 / 0.25, so 0.8 either way.
    nc.spawnWeight = mul(nc.spawnWeight, scale(l.weight, 1.0f / chosenProb_));
    return w;
}

Color LayeredBSDF::getDimmedColor(const KovaContext& ctx, const Color& traced) {
    // With no layer chosen the traced colour passes through unchanged.
    if (chosen_ < 0 || chosen_ >= count_ || !layers_[chosen_].brdf) {
        return traced;
    }
    return layers_[chosen_].brdf->getDimmedColor(ctx, traced);
}

BRDFSampler* LayeredBSDF::getSubBRDF(const KovaContext&, int index) {
    return index >= 0 && index < count_ ? layers_[index].brdf : nullptr;
}

BRDFSampler* LayeredBSDF::chooseRandomSubBRDF(const KovaContext& ctx, float u, Color& weight) {
    prepare(&ctx);
    // Set to zero first, so the caller gets a defined weight even when null is returned.
    weight = Color();
    float total = 0.0f;
    for (int i = 0; i < count_; ++i) {
        if (layers_[i].brdf) {
            total += std::max(mean(layers_[i].weight), 0.0f);
        }
    }
    if (!(total > 0.0f)) {
        return nullptr;
    }
    // u is held to 0..1, and NaN becomes 0. Unlike getNewContext, this choice leaves chosen_
    // alone.
    const float target = clamp01(u) * total;
    float run = 0.0f;
    int pick = -1;
    for (int i = 0; i < count_; ++i) {
        if (!layers_[i].brdf || !(mean(layers_[i].weight) > 0.0f)) {
            continue;
        }
        // Set before the test, so that u = 1, where the target equals the total, still ends on the
        // last layer with weight. A positive total means there is at least one.
        pick = i;
        run += mean(layers_[i].weight);
        if (target < run) {
            break;
        }
    }
    const float prob = mean(layers_[pick].weight) / total;
    // The weight is divided by the chance of the pick, as in setupContext, so repeated picks
    // average out to the full stack.
    weight = scale(layers_[pick].weight, 1.0f / prob);
    return layers_[pick].brdf;
}

BRDFSampler* LayeredBSDF::chooseRandomSubBRDF(const KovaContext& ctx, float u) {
    Color weight;
    return chooseRandomSubBRDF(ctx, u, weight);
}

} // namespace KUtils
