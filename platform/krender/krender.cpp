#include "platform/krender/krender.h"

#include "platform/krender/krender_testing.h"

#include "platform/host/host_core.h"
#include "platform/host/mtl.h"

#include <algorithm>

namespace KUtils {

namespace {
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

int KRenderObject::init(const ObjectState& objectState, INode* node, KovaCore* core) {
    node_ = node;
    return 1;
}

KRenderInstance* KRenderObject::newRenderInstance(INode* node, KovaCore* core, int renderId) {
    return nullptr;
}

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

RenderGlobalContext* getRenderGlobalContext(int serverType) {
    return current;
}

CharString MeshProxy::resolveTags(const CharString& path, INode* node) {
    return tagResolver ? tagResolver(path, node) : path;
}

namespace krenderTesting {

void setTagResolver(TagResolver resolver) {
    tagResolver = resolver;
}

RenderContextScope::RenderContextScope(RenderGlobalContext* context) : previous_(current) {
    current = context;
}

RenderContextScope::~RenderContextScope() {
    current = previous_;
}

} // namespace krenderTesting

KRenderMtl::~KRenderMtl() = default;

BRDFWrapper::BRDFWrapper() = default;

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

KRenderMtl* getKRenderMtl(Mtl* material, KovaCore* core) {
    if (!material) {
        return nullptr;
    }
    if (auto* own = static_cast<KRenderMtl*>(material->GetInterface(kRenderMtlInterfaceId))) {
        return own;
    }
    if (material->ClassID() != KovaHost::HOST_MATERIAL_CLASS_ID || !current ||
        current->core != core || !static_cast<KovaHost::HostMaterial*>(material)->renderMaterial) {
        return nullptr;
    }
    for (auto& [m, rm] : current->defaultMaterials) {
        if (m == material) {
            return rm.get();
        }
    }
    current->defaultMaterials.emplace_back(material, std::make_unique<KRenderMtl>());
    return current->defaultMaterials.back().second.get();
}

KVSceneExtraShadingData* newExtraShadingData(INode* node, int value) {
    if (!current) {
        return nullptr;
    }
    current->extraShadingData.push_back(std::make_unique<KVSceneExtraShadingData>(node, value));
    return current->extraShadingData.back().get();
}

void runRecordingRender(const RecordingRenderOptions& options, FILE* out) {
    KovaHost::HostCore& host = KovaHost::HostCore::instance();
    std::vector<std::string> driver;
    {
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
            auto it = std::find_if(objects.begin(), objects.end(),
                                   [&](const Part& p) { return p.object == ro; });
            if (it == objects.end()) {
                const int r = ro->init(os, n, &core);
                core.record("driver init " + nodeName(n) + " -> " + std::to_string(r));
                objects.push_back({ro, r != 0});
                it = objects.end() - 1;
            }
            if (!it->ok) {
                continue;
            }
            KRenderInstance* inst = ro->newRenderInstance(n, &core, int(instances.size()));
            core.record("driver instance " + nodeName(n) + " -> " + (inst ? "ok" : "null"));
            if (inst) {
                instances.push_back({ro, inst, n});
            }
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
            core.record("driver delete " + nodeName(i.node));
            i.object->deleteRenderInstance(i.instance);
        }
        for (const Part& p : objects) {
            if (p.ok) {
                p.object->renderEnd(&core);
            }
        }
        core.record("driver end");
        for (const auto& [number, plugin] : core.plugins()) {
            if (BRDFWrapper* w = BRDFWrapper::of(plugin)) {
                std::string material = "-";
                if (w->material) {
                    material = "\"";
                    material += KovaHost::toUtf8(w->material->GetName());
                    material += '"';
                }
                char line[512];
                std::snprintf(line, sizeof line,
                              "final plugin %d wrapper material %s render-material %s override "
                              "value %.9g id %d active %d",
                              number, material.c_str(), w->renderMaterial ? "yes" : "no",
                              w->overrideValue, w->overrideId, w->overrideActive);
                core.record(line);
            }
        }
        for (const std::string& line : core.recordLines()) {
            std::fprintf(out, "%s\n", line.c_str());
        }
        current = nullptr;
    } // the core frees what it owns here, while the modules are still loaded
}

} // namespace KUtils
