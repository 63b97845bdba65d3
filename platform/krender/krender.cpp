/*
 * Ties render objects, instances and materials to the render in progress, and can drive a whole
 * recorded render. One pointer to the current render context links the parts: progress forwarding,
 * default materials and extra shading data all go through it and have a fallback when it is null.
 * runRecordingRender sets that pointer, takes objects, instances and materials through their
 * begin, frame and end calls, and prints what the core recorded. Export lookup and tag resolution
 * stand apart and go through replaceable resolvers.
 */
#include "platform/krender/krender.h"

#include "platform/krender/krender_driver.h"
#include "platform/krender/krender_testing.h"

#include "platform/host/host_core.h"
#include "platform/host/mtl.h"
#include "platform/krender/host_shading_bridge.h"
#include "platform/krender/kova_interface.h"

#include "platform/kova/valloc.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace KUtils {

namespace {
// Not owned. Set by runRecordingRender and RenderContextScope; null means that no render is
// running.
RenderGlobalContext* current = nullptr;
krenderTesting::TagResolver tagResolver = nullptr;

std::string nodeName(INode* n) {
    std::string label = "\"";
    label += KovaHost::toUtf8(n->GetName());
    label += '"';
    return label;
}
} // namespace

KRenderObject::KRenderObject() = default;
KRenderObject::~KRenderObject() = default;

// A result of 0 means failure: runRecordingRender then leaves out the object and the nodes that
// use it.
int KRenderObject::init(const ObjectState& objectState, INode* node, KovaCore* core) {
    node_ = node;
    return 1;
}

// The base makes no instance. The driver records the null and carries on without one for that
// node.
KRenderInstance* KRenderObject::newRenderInstance(INode* node, KovaCore* core, int renderId) {
    return nullptr;
}

// Counterpart of newRenderInstance: a subclass that gets its instances other than by new must
// override this too.
void KRenderObject::deleteRenderInstance(KRenderInstance* instance) {
    delete instance;
}

KRenderInstance::KRenderInstance() = default;
KRenderInstance::~KRenderInstance() = default;

int KRenderInstance::init(KRenderObject* ro, INode* n, KovaCore* core, int renderId) {
    renderObject = ro;
    node = n;
    return 1;
}

// There is one context whatever the server type, so the argument has no effect.
RenderGlobalContext* getRenderGlobalContext(int serverType) {
    return current;
}

RenderGlobalContext* getRenderGlobalContext2(int serverType) {
    return getRenderGlobalContext(serverType);
}

KRenderLight::~KRenderLight() = default;

// Fills an instance from its node at the host's current time. Returns 0 for a null argument,
// before anything is touched, or when the light array cannot be allocated, by which point the
// other fields are already set.
int RenderGlobalContext::registerInstance(KRenderInstance* instance, INode* n) {
    if (!instance || !n) {
        return 0;
    }
    instance->node = n;
    instance->objectName = KovaHost::toUtf8(n->GetName());
    const TimeValue t = KovaHost::HostCore::instance().GetTime();
    // Without motion blur both times equal t, so the opening and closing matrices are the same.
    TimeValue open = t, close = t;
    if (motionBlur && motionBlur->enabled) {
        open = motionBlur->open;
        close = motionBlur->close;
    }
    instance->objToWorld = n->GetObjectTM(open);
    instance->objToWorldClose = n->GetObjectTM(close);
    // The camera is the render's, not known here: camera space is world space.
    instance->objToCam = instance->objToWorld;
    instance->objToCamClose = instance->objToWorldClose;
    // A node without an object keeps this freshly initialised box.
    instance->box.Init();
    const ObjectState os = n->EvalWorldState(t);
    if (os.obj) {
        os.obj->GetDeformBBox(t, instance->box, nullptr);
    }
    // Any visibility above zero counts as visible, so 0.3 becomes 1.
    instance->visibility = n->GetVisibility(t) > 0.0f ? 1 : 0;
    instance->objectId = int(n->GetHandle());
    // The light list: every light of the render (exclusion lists come with the lights' shading).
    if (instance->lights.array) {
        vfree(instance->lights.array);
        instance->lights = {};
    }
    if (!lightNodes.empty()) {
        // Must come from vmalloc, because a later registration releases it with vfree. It holds
        // pointers only; the nodes are not copied.
        auto* array = static_cast<INode**>(vmalloc(sizeof(INode*) * lightNodes.size()));
        if (!array) {
            return 0;
        }
        std::copy(lightNodes.begin(), lightNodes.end(), array);
        instance->lights = {int(lightNodes.size()), array};
    }
    return 1;
}

namespace {

// The plug-in's one progress callback; see getKovaProgressCallback.
class KovaProgress final : public ProgressCallback {
public:
    // Looked up on each call, so forwarding follows whichever render is current. It is null
    // outside a render and also when the context has no callback.
    ProgressCallback* outer() const {
        RenderGlobalContext* c = getRenderGlobalContext();
        return c ? c->progress : nullptr;
    }
    int32_t setTotal(int32_t n) override {
        ProgressCallback* o = outer();
        return o ? o->setTotal(n) : ProgressCallback::setTotal(n);
    }
    void reportProgress(int32_t items) override {
        // Stored before forwarding, so getValue answers even when there is no outer callback.
        value_.store(items);
        if (ProgressCallback* o = outer()) {
            o->reportProgress(items);
        }
    }
    int32_t getValue() override { return value_.load(); }
    void setText(const char* text) override {
        if (ProgressCallback* o = outer()) {
            o->setText(text);
        }
    }
    bool isAborted() override {
        ProgressCallback* o = outer();
        // Either side can abort. The local flag is not passed on to the outer callback, and it
        // stays set across renders until setAborted(false).
        return aborted_.load() || (o && o->isAborted());
    }
    int32_t pollAbort() override { return isAborted() ? 1 : 0; }
    void setAborted(bool aborted) override { aborted_.store(aborted); }
    void messageV(int a, int level, const char* format, va_list args) override {
        if (ProgressCallback* o = outer()) {
            o->messageV(a, level, format, args);
            return;
        }
        // Outside a render the host keeps the line for its own log.
        char text[4096];
        va_list copy;
        // Formatting uses up an argument list, so it works on a copy and leaves the caller's as it
        // was.
        va_copy(copy, args);
        const int n = std::vsnprintf(text, sizeof text, format ? format : "", copy);
        va_end(copy);
        std::lock_guard<std::mutex> lock(logLock_);
        // A negative n is a formatting error and is dropped. Text longer than 4095 characters is
        // cut but still logged, and a null format logs an empty line. Once the log is full, new
        // lines are dropped until takeLog empties it.
        if (n >= 0 && log_.size() < kMaxProgressLogLines) {
            log_.push_back({level, text});
        }
    }
    std::vector<ProgressLogLine> takeLog() {
        std::lock_guard<std::mutex> lock(logLock_);
        // Lines are taken and the log emptied under one lock, so a line logged at the same moment
        // lands in this batch or the next, never in both.
        return std::exchange(log_, {});
    }

private:
    std::mutex logLock_;
    std::vector<ProgressLogLine> log_;
    // Both values are read without the log's lock, hence the atomics.
    std::atomic<bool> aborted_{false};
    std::atomic<int32_t> value_{0};
};

KovaProgress& kovaProgress() {
    // Built on first use and kept to the end of the process, so the pointer from
    // getKovaProgressCallback does not change between renders.
    static KovaProgress p;
    return p;
}

ExportResolver exportResolver = nullptr;

// Finds a symbol only in modules that are already loaded: RTLD_NOLOAD makes dlopen return null
// instead of loading one. A null argument, an absent module and an unknown symbol all give null.
void* dlsymResolver(const char* module, const char* symbol) {
    if (!module || !symbol) {
        return nullptr;
    }
    std::string name = module;
    void* handle = nullptr;
    // These names mean the library holding this very function, whatever its file is called on
    // disk. dladdr gives the path it was loaded from, and that path is what gets opened.
    if (name == "krender2020.dlr" || name == "krender2020" || name == "krender2020.so") {
        Dl_info self{};
        if (dladdr(reinterpret_cast<void*>(&dlsymResolver), &self) && self.dli_fname) {
            handle = dlopen(self.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
        }
    } else {
        handle = dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    }
    if (!handle) {
        return nullptr;
    }
    void* address = dlsym(handle, symbol);
    dlclose(handle); // drops the count NOLOAD took; the library stays loaded
    return address;
}

} // namespace

namespace {
std::vector<ParamBlockDesc2*>& pblockDescs() {
    // A function-local static is built on the first call, so a registration made during static
    // initialisation finds the list ready.
    static std::vector<ParamBlockDesc2*> descs;
    return descs;
}
} // namespace

void initPBlockDesc(ParamBlockDesc2* desc) {
    // Only the pointer is kept, in call order and without a check for duplicates, so the
    // descriptor must outlive its use through this list.
    pblockDescs().push_back(desc);
}

const std::vector<ParamBlockDesc2*>& krenderTesting::initPBlockDescCalls() {
    return pblockDescs();
}

std::vector<ProgressLogLine> takeProgressLog() {
    return kovaProgress().takeLog();
}

ProgressCallback* getKovaProgressCallback() {
    return &kovaProgress();
}

void* resolveExport(const char* module, const char* symbol) {
    // A resolver that has been set replaces the dlsym lookup altogether; setting null brings the
    // lookup back.
    return (exportResolver ? exportResolver : dlsymResolver)(module, symbol);
}

void setExportResolver(ExportResolver resolver) {
    exportResolver = resolver;
}

CharString MeshProxy::resolveTags(const CharString& path, INode* node) {
    // Without a resolver the path comes back unchanged.
    return tagResolver ? tagResolver(path, node) : path;
}

namespace krenderTesting {

void setTagResolver(TagResolver resolver) {
    tagResolver = resolver;
}

// The earlier context is remembered and restored on destruction, so scopes can nest as long as
// they end in reverse order.
RenderContextScope::RenderContextScope(RenderGlobalContext* context) : previous_(current) {
    current = context;
}

RenderContextScope::~RenderContextScope() {
    current = previous_;
}

} // namespace krenderTesting

KRenderMtl::~KRenderMtl() = default;

// ctx is the core part of ki itself, so what the shading writes there can be copied straight to
// the host's output record. Colour and transparency are cleared first so that nothing from an
// earlier shade remains; opacity and alpha transparency are not reset here.
void KRenderMtl::shade(KovaInterface& ki, int gbufId) {
    KovaContext& ctx = ki;
    ctx.resultColor = Color();
    ctx.resultTransparency = Color();
    RenderMtlShadeable(*this).shade(ctx);
    ki.out.c = ::Color(ctx.resultColor.r, ctx.resultColor.g, ctx.resultColor.b);
    ki.out.t =
        ::Color(ctx.resultTransparency.r, ctx.resultTransparency.g, ctx.resultTransparency.b);
    ki.SetGBufferID(gbufId);
}

namespace {

// The render material the render side makes for a host material: Lambert of its diffuse
// colour, or of its diffuse map at the hit at the frame's time.
class HostDefaultRenderMtl final : public KRenderMtl {
public:
    explicit HostDefaultRenderMtl(KovaHost::HostMaterial& m) : material_(m) {}
    // newBSDF evaluates the diffuse map at this time, so frameBegin has to run for each frame
    // first; until then the time is 0.
    void frameBegin(TimeValue t, KovaCore*) override { time_ = t; }
    BSDFSampler* newBSDF(const KovaContext& ctx, int flags) override {
        if (material_.diffuseMap) {
            // A diffuse map takes precedence over the plain colour. The map material is a
            // temporary, while the sampler it makes lives until deleteBSDF.
            return HostMapMaterial(material_.diffuseMap, time_).newBSDF(ctx, flags);
        }
        const ::Color d = material_.diffuse;
        return LambertMaterial(Color{d.r, d.g, d.b}).newBSDF(ctx, flags);
    }
    void deleteBSDF(const KovaContext&, BSDFSampler* bsdf) override { delete bsdf; }

private:
    // Held by reference, so the host material must outlive this object, which the render context
    // keeps in defaultMaterials.
    KovaHost::HostMaterial& material_;
    TimeValue time_ = 0;
};

} // namespace

BRDFWrapper::BRDFWrapper() = default;

// Answering this id is what marks a plug-in as a wrapper: of() asks for it and follows the
// finder's wrapper field back to the object.
PluginInterface* BRDFWrapper::getInterface(int64_t id) {
    return id == kBRDFWrapperInterfaceId ? &finder_ : PluginBase::getInterface(id);
}

BRDFWrapper* BRDFWrapper::of(PluginBase* plugin) {
    auto* f =
        plugin ? static_cast<Finder*>(plugin->getInterface(kBRDFWrapperInterfaceId)) : nullptr;
    return f ? f->wrapper : nullptr;
}

void BRDFWrapper::setMaxMtl(PluginBase* plugin, Mtl* m, KRenderMtl* rm,
                            KVSceneExtraShadingData* extra) {
    // A null plug-in, or one that is not a wrapper, is left alone without any report.
    if (BRDFWrapper* w = of(plugin)) {
        w->material = m;
        w->renderMaterial = rm;
        w->extraShadingData = extra;
    }
}

namespace {
PluginBase* makeWrapper() {
    return new BRDFWrapper;
}
} // namespace

const PluginDesc wrapperMaterialDesc{kBRDFWrapperType, "material wrapper", makeWrapper};

// A material that offers its own render material is asked first. Otherwise a default is made, but
// only for a host material with renderMaterial set, while a render with the same core is current.
// That default belongs to the render context and goes away with it.
KRenderMtl* getKRenderMtl(Mtl* material, KovaCore* core) {
    if (!material) {
        return nullptr;
    }
    if (auto* own = static_cast<KRenderMtl*>(material->GetInterface(kRenderMtlInterfaceId))) {
        return own;
    }
    // The order matters: the class id is checked before the cast to HostMaterial, and current
    // before its core is read.
    if (material->ClassID() != KovaHost::HOST_MATERIAL_CLASS_ID || !current ||
        current->core != core || !static_cast<KovaHost::HostMaterial*>(material)->renderMaterial) {
        return nullptr;
    }
    // Matching by address gives repeated calls for one material the same render material.
    for (auto& [m, rm] : current->defaultMaterials) {
        if (m == material) {
            return rm.get();
        }
    }
    current->defaultMaterials.emplace_back(
        material,
        std::make_unique<HostDefaultRenderMtl>(*static_cast<KovaHost::HostMaterial*>(material)));
    // The list holds unique_ptrs, so pointers handed out earlier stay valid when it grows.
    return current->defaultMaterials.back().second.get();
}

KVSceneExtraShadingData* newExtraShadingData(INode* node, int value) {
    if (!current) {
        return nullptr;
    }
    // The context owns the new object; callers get a plain pointer that is good for as long as the
    // context is.
    current->extraShadingData.push_back(std::make_unique<KVSceneExtraShadingData>(node, value));
    return current->extraShadingData.back().get();
}

// Runs a render from start to finish and writes the core's record to out. Objects are initialised
// and instances made first, then come the begin calls for materials, objects and instances, the
// frames, and the end calls. Instances are ended and deleted before their objects end, and the
// materials end last. The frame range is inclusive: frames 0 to 2 make three passes, and a last
// frame below the first makes none, though the begin and end calls still run.
void runRecordingRender(const RecordingRenderOptions& options, FILE* out) {
    KovaHost::HostCore& host = KovaHost::HostCore::instance();
    std::vector<std::string> driver;
    {
        // Declared before the context that points to it, so the core is destroyed after the
        // context.
        KovaCore core(options.core);
        RenderGlobalContext context;
        context.renderer = host.GetProductionRenderer();
        context.core = &core;
        current = &context;
        struct Part {
            KRenderObject* object;
            bool ok;
        };
        std::vector<Part> objects;
        struct Inst {
            KRenderObject* object;
            KRenderInstance* instance;
            INode* node;
        };
        std::vector<Inst> instances;
        const TimeValue start = options.firstFrame * GetTicksPerFrame();
        for (INode* n : host.nodes()) {
            const ObjectState os = n->EvalWorldState(start);
            if (!os.obj) {
                continue;
            }
            auto* ro = static_cast<KRenderObject*>(os.obj->GetInterface(kRenderObjectInterfaceId));
            if (!ro) {
                continue;
            }
            // Several nodes can share one render object. It is initialised once, with the first
            // such node, and then asked for an instance per node.
            auto it = std::find_if(objects.begin(), objects.end(),
                                   [&](const Part& p) { return p.object == ro; });
            if (it == objects.end()) {
                const int r = ro->init(os, n, &core);
                core.record("driver init " + nodeName(n) + " -> " + std::to_string(r));
                // A failed object is kept in the list too, so a later node sharing it is skipped
                // without another init.
                objects.push_back({ro, r != 0});
                // push_back may have moved the elements, so the iterator is taken afresh.
                it = objects.end() - 1;
            }
            if (!it->ok) {
                continue;
            }
            // The render id is the instance's index in the list. A null result uses up no id: if
            // the second node gives null, the third gets id 1.
            KRenderInstance* inst = ro->newRenderInstance(n, &core, int(instances.size()));
            core.record("driver instance " + nodeName(n) + " -> " + (inst ? "ok" : "null"));
            if (inst) {
                instances.push_back({ro, inst, n});
            }
        }
        std::vector<INode*> rendered;
        for (const Inst& i : instances) {
            rendered.push_back(i.node);
        }
        // Only nodes that got an instance count, so materials used solely by skipped nodes get no
        // RenderBegin.
        const std::vector<MtlBase*> mtls = KovaHost::materialsAndMapsOf(rendered);
        for (MtlBase* m : mtls) {
            m->RenderBegin(start, 0);
        }
        for (const Part& p : objects) {
            if (p.ok) {
                p.object->renderBegin(start, &core);
            }
        }
        for (const Inst& i : instances) {
            i.instance->renderBegin(start, &core);
        }
        for (int f = options.firstFrame; f <= options.lastFrame; ++f) {
            const TimeValue t = f * GetTicksPerFrame();
            // registerInstance takes its time from the host, so the clock has to move before the
            // frameBegin calls.
            host.SetTime(t);
            core.setFrameTime(f);
            for (const Part& p : objects) {
                if (p.ok) {
                    p.object->frameBegin(t, &core);
                }
            }
            for (const Inst& i : instances) {
                i.instance->frameBegin(t, &core);
            }
            // The frame is read after all begin calls for it, and geometry is compiled only after
            // that.
            core.readFrame(f);
            for (const Inst& i : instances) {
                i.instance->compileGeometry(&core);
                i.instance->frameEnd(&core);
            }
            for (const Part& p : objects) {
                if (p.ok) {
                    p.object->frameEnd(&core);
                }
            }
        }
        for (const Inst& i : instances) {
            i.instance->renderEnd(&core);
        }
        for (const Inst& i : instances) {
            // Recorded before the deletion. The instance goes back to the object that made it,
            // since deleteRenderInstance can be overridden.
            core.record("driver delete " + nodeName(i.node));
            i.object->deleteRenderInstance(i.instance);
        }
        for (const Part& p : objects) {
            if (p.ok) {
                p.object->renderEnd(&core);
            }
        }
        for (MtlBase* m : mtls) {
            m->RenderEnd(options.lastFrame * GetTicksPerFrame());
        }
        core.record("driver end");
        for (const auto& [number, plugin] : core.plugins()) {
            // Plug-ins that are not wrappers give null here and are not listed.
            if (BRDFWrapper* w = BRDFWrapper::of(plugin)) {
                // A wrapper without a material prints a bare dash, which the quotes around real
                // names keep distinct from a material named \"-\".
                std::string material = "-";
                if (w->material) {
                    material = "\"";
                    material += KovaHost::toUtf8(w->material->GetName());
                    material += '"';
                }
                char line[512];
                // A line longer than 511 characters, for instance from a long material name, is
                // cut.
                std::snprintf(line, sizeof line,
                              "final plugin %d wrapper material %s render-material %s override "
                              "value %.9g id %d active %d",
                              number, material.c_str(), w->renderMaterial ? "yes" : "no",
                              w->overrideValue, w->overrideId, w->overrideActive);
                core.record(line);
            }
        }
        // Nothing reaches out before this point; the whole record is written in one go.
        for (const std::string& line : core.recordLines()) {
            std::fprintf(out, "%s\n", line.c_str());
        }
        // The context is about to go out of scope, so code that runs while the core is destroyed
        // must find no current render.
        current = nullptr;
    } // the core frees what it owns here, while the modules are still loaded
}

} // namespace KUtils
