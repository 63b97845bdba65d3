/*
 * Renders a host scene with the core, frame by frame, and hands back the images, warnings and log.
 * renderHostScene makes a Driver, whose run sorts the scene's nodes once into render objects with
 * their instances, lights, a camera and plain geometry. For each frame it then builds a fresh
 * trace scene with meshes, lights and camera, and runs one render job over it. Begin calls go out
 * before the first frame and end calls after the last. While run works, the render global context
 * it publishes is what getMoblurInterval reads.
 */
#include "platform/krender/krender_driver.h"

#include "platform/host/atmospheric.h"
#include "platform/host/host_core.h"
#include "platform/host/light_desc.h"
#include "platform/host/mtl.h"
#include "platform/host/notify.h"
#include "platform/host/render_classes.h"
#include "platform/host/triobj.h"
#include "platform/kova/render/core_lights.h"
#include "platform/kova/render/core_mesh.h"
#include "platform/kova/render/geometry_registry.h"
#include "platform/kova/render/render_camera.h"
#include "platform/kova/render/sequence_data.h"
#include "platform/kova/render/test_bsdfs.h"
#include "platform/kova/render/thread_data.h"
#include "platform/krender/host_shading_bridge.h"
#include "platform/krender/krender_testing.h"

#include "core/thread_manager.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace KUtils {

namespace {

Vector toVector(const Point3& p) {
    return Vector(p.x, p.y, p.z);
}

// The three upper rows become the linear part; the translation row is kept apart as the offset.
TraceTransform toTransform(const Matrix3& m) {
    TraceTransform t;
    for (int i = 0; i < 3; ++i) {
        t.m.m[i] = toVector(m.GetRow(i));
    }
    Point3 o = m.GetTrans();
    t.offset = DVector{o.x, o.y, o.z};
    return t;
}

// A zero vector comes back unchanged instead of being divided by zero, so a degenerate triangle
// gets a zero normal and adds nothing to a smoothed sum.
Vector unitOf(Vector v) {
    float l = std::sqrt(dot(v, v));
    return l > 0.0f ? v * (1.0f / l) : v;
}

// The host's render-wide context during the driver's frames: Execute(kMotionBlurQuery) answers
// the motion-blur record.
class DriverHostContext final : public ::RenderGlobalContext {
public:
    // The record travels as an integer, so the caller has to cast the answer back to a
    // MotionBlurRecord pointer. Other commands answer 0.
    INT_PTR Execute(int cmd, ULONG_PTR, ULONG_PTR, ULONG_PTR) override {
        return cmd == kMotionBlurQuery ? INT_PTR(record) : 0;
    }
    // Not owned: run points it at its own record and rewrites the shutter times there for each
    // frame.
    MotionBlurRecord* record = nullptr;
};

std::string nameOf(INode* n) {
    return n ? KovaHost::toUtf8(n->GetName()) : std::string();
}

// Per-corner normals of a mesh from its smoothing groups: faces sharing a vertex and a group
// bit average their face normals; a face without groups is faceted. Empty when no face has one.
std::vector<Vector> smoothedNormals(const Mesh& mesh, const std::vector<size_t>& faces) {
    bool any = false;
    for (size_t f : faces) {
        any = any || mesh.faces[f].smGroup != 0;
    }
    if (!any) {
        return {};
    }
    // From here on i and j are positions in the faces list, not face numbers of the mesh; faces[i]
    // leads back to the mesh's own number.
    std::vector<Vector> faceNormal(faces.size());
    for (size_t i = 0; i < faces.size(); ++i) {
        const Face& f = mesh.faces[faces[i]];
        Point3 a = mesh.verts[f.v[0]], b = mesh.verts[f.v[1]], c = mesh.verts[f.v[2]];
        // Each face normal is brought to unit length before averaging, so a large triangle weighs
        // no more in a smoothed corner than a small one.
        faceNormal[i] = unitOf(toVector((b - a) ^ (c - a)));
    }
    // For each vertex, the listed faces that use it. The averaging below then visits only the
    // faces around a corner instead of the whole mesh.
    std::vector<std::vector<size_t>> byVertex(mesh.verts.size());
    for (size_t i = 0; i < faces.size(); ++i) {
        for (int k = 0; k < 3; ++k) {
            byVertex[mesh.faces[faces[i]].v[k]].push_back(i);
        }
    }
    std::vector<Vector> out;
    out.reserve(faces.size() * 3);
    for (size_t i = 0; i < faces.size(); ++i) {
        const Face& f = mesh.faces[faces[i]];
        for (int k = 0; k < 3; ++k) {
            if (f.smGroup == 0) {
                out.push_back(faceNormal[i]);
                continue;
            }
            Vector sum;
            for (size_t j : byVertex[f.v[k]]) {
                // One shared bit is enough: groups 3 and 2 smooth together (3 & 2 = 2), groups 3
                // and 4 do not (3 & 4 = 0). A face with groups matches itself, so its own normal
                // is part of the sum.
                if (mesh.faces[faces[j]].smGroup & f.smGroup) {
                    sum = sum + faceNormal[j];
                }
            }
            out.push_back(unitOf(sum));
        }
    }
    return out;
}

// The render materials of m and its sub-materials (their own, or the render's default ones of
// host materials), each once, in the order first met.
void collectRenderMtls(Mtl* m, KovaCore* core, std::vector<KRenderMtl*>& out, int depth = 0) {
    // The depth limit ends the walk in a material tree that contains itself; the root counts as
    // depth 0, so levels 0 to 64 are visited.
    if (!m || depth > 64) {
        return;
    }
    if (KRenderMtl* r = getKRenderMtl(m, core)) {
        if (std::find(out.begin(), out.end(), r) == out.end()) {
            out.push_back(r);
        }
    }
    for (int i = 0; i < m->NumSubMtls(); ++i) {
        collectRenderMtls(m->GetSubMtl(i), core, out, depth + 1);
    }
}

// The state of one render. settings is held by reference and must outlive the Driver. core points
// at a local of run, so materialOf can be used only while run is at work, and geometry must be
// filled before the exclusion helpers read it.
struct Driver {
    Driver(const HostRenderSettings& s, ProgressCallback* p) : settings(s), progress(p) {}
    const HostRenderSettings& settings;
    ProgressCallback* progress;
    HostRenderResult result;
    KovaHost::HostCore& host = KovaHost::HostCore::instance();
    // One shadeable per host material, kept for the whole render. Meshes hold plain pointers to
    // these, and the unique_ptr keeps each address steady while the map grows.
    std::map<Mtl*, std::unique_ptr<CoreMaterial>> materials;
    // Mid grey for nodes and sub-material slots without a material; run also makes it the
    // renderer's default material.
    LambertMaterial fallback{Color{0.5f, 0.5f, 0.5f}};
    KovaCore* core = nullptr;
    std::vector<std::pair<INode*, Object*>> geometry;

    // The material's render material (its own, or the render's default one of a host
    // material); a material without one shades as Lambert of its diffuse colour.
    Shadeable* materialOf(Mtl* m) {
        if (!m) {
            return &fallback;
        }
        auto it = materials.find(m);
        if (it != materials.end()) {
            return it->second.get();
        }
        std::unique_ptr<CoreMaterial> made;
        if (KRenderMtl* render = getKRenderMtl(m, core)) {
            made = std::make_unique<RenderMtlShadeable>(*render);
        } else {
            ::Color d = m->GetDiffuse();
            made = std::make_unique<LambertMaterial>(KUtils::Color{d.r, d.g, d.b});
        }
        // The plain pointer is taken before the move, since made is empty afterwards.
        Shadeable* s = made.get();
        materials[m] = std::move(made);
        return s;
    }

    // The geometry nodes a light's exclusion list keeps out of its light, by object id.
    std::vector<int> unlitBy(LightObject* light) {
        std::vector<int> out;
        ExclList* list = light->GetExclList();
        if (!list) {
            return out;
        }
        for (const auto& [node, object] : geometry) {
            if (!list->TestIllum(node)) {
                // The handle is also what meshOf stores as objectId, so these ids and the meshes
                // name the same nodes.
                out.push_back(int(node->GetHandle()));
            }
        }
        return out;
    }

    // The geometry nodes whose shadows fall not in a light's: those that cast none at all and
    // those its exclusion list keeps from casting, by object id.
    std::vector<int> shadowlessIn(LightObject* light) {
        std::vector<int> out;
        ExclList* list = light->GetExclList();
        // Unlike in unlitBy, a missing exclusion list does not end the work: nodes that cast no
        // shadows at all must still be found.
        for (const auto& [node, object] : geometry) {
            if (!node->CastShadows() || (list && !list->TestShadow(node))) {
                out.push_back(int(node->GetHandle()));
            }
        }
        return out;
    }

    // The sample times of a node's geometry in ticks for frame f.
    std::vector<TimeValue> sampleTimes(int f) const {
        TimeValue t = f * GetTicksPerFrame();
        // Without motion blur, or with fewer than two samples, the frame's own time is the single
        // sample.
        if (!settings.motionBlur.on || settings.geometrySamples < 2) {
            return {t};
        }
        std::vector<TimeValue> times;
        // At least 2, so that the division by n - 1 below never meets zero; requests above 16 are
        // cut to 16.
        int n = std::clamp(settings.geometrySamples, 2, 16);
        double open = settings.motionBlur.centre - settings.motionBlur.duration / 2.0;
        for (int k = 0; k < n; ++k) {
            // The samples are spread evenly and include both ends of the shutter. With centre 0,
            // duration 0.5 and 3 samples they lie at -0.25, 0 and 0.25 frames, which at 160 ticks
            // a frame is t - 40, t and t + 40.
            double frames = open + settings.motionBlur.duration * double(k) / double(n - 1);
            times.push_back(t + TimeValue(std::lround(frames * GetTicksPerFrame())));
        }
        return times;
    }

    // The node's mesh as a core mesh; null (warned) when nothing is left of it.
    std::unique_ptr<CoreMesh> meshOf(INode* node, Object* object, int f, TraceScene& scene) {
        // Gathers the node's geometry over the shutter. The first sample decides faces, normals,
        // map coordinates and material ids; every sample adds its vertex positions and its
        // transform.
        CoreMeshData data;
        View view;
        view.width = settings.width;
        view.height = settings.height;
        std::vector<size_t> kept;
        for (TimeValue t : sampleTimes(f)) {
            ObjectRenderMesh source(object, node, t, view);
            Mesh* mesh = source.mesh();
            // A node without a mesh at any one of the sample times is left out of the frame.
            if (!mesh) {
                return nullptr;
            }
            // Positions are appended at the end of each pass, so this holds in the first pass
            // only.
            if (data.positions.empty()) {
                // Faces naming a vertex beyond the list are passed over.
                for (size_t i = 0; i < mesh->faces.size(); ++i) {
                    const Face& fc = mesh->faces[i];
                    if (fc.v[0] < mesh->verts.size() && fc.v[1] < mesh->verts.size() &&
                        fc.v[2] < mesh->verts.size()) {
                        // The mesh's own face number is kept, so the map and material lookups
                        // below still hit the right entry after faces have been dropped.
                        kept.push_back(i);
                    }
                }
                if (kept.size() != mesh->faces.size()) {
                    result.warnings.push_back(nameOf(node) + ": " +
                                              std::to_string(mesh->faces.size() - kept.size()) +
                                              " faces name vertices beyond the mesh");
                }
                for (size_t i : kept) {
                    const Face& fc = mesh->faces[i];
                    data.faces.push_back({{fc.v[0], fc.v[1], fc.v[2]}});
                }
                data.normals = smoothedNormals(*mesh, kept);
                auto* em = dynamic_cast<KovaHost::EditableMesh*>(object);
                // Map channel 1 counts only when it has one map face per mesh face; otherwise the
                // kept numbers would not fit its list. Editable meshes take the branch below,
                // which reads their own coordinates.
                if (!em && mesh->mapSupport(1) && mesh->maps[1].tf.size() == mesh->faces.size()) {
                    // Any other mesh's map channel 1.
                    const MeshMap& map = mesh->maps[1];
                    std::vector<Vector> uv;
                    bool ok = true;
                    for (size_t i : kept) {
                        for (int k = 0; k < 3; ++k) {
                            DWORD v = map.tf[i].t[k];
                            // One index beyond the map vertices rejects the whole channel. Once ok
                            // is false it stays false, which also keeps the next line from reading
                            // past the list.
                            ok = ok && v < map.tv.size();
                            uv.push_back(ok ? toVector(map.tv[v]) : Vector());
                        }
                    }
                    if (ok) {
                        data.uvw.push_back({1, uv});
                    }
                }
                if (em) {
                    if (em->uvFaces.size() == mesh->faces.size()) {
                        std::vector<Vector> uv;
                        bool ok = true;
                        for (size_t i : kept) {
                            for (int k = 0; k < 3; ++k) {
                                DWORD v = em->uvFaces[i][size_t(k)];
                                ok = ok && v < em->uvs.size();
                                uv.push_back(ok ? toVector(em->uvs[v]) : Vector());
                            }
                        }
                        if (ok) {
                            data.uvw.push_back({1, uv});
                        }
                    }
                    if (em->materialIds.size() == mesh->faces.size()) {
                        for (size_t i : kept) {
                            // Negative ids are raised to 0, so -1 ends up as material 0. Without
                            // one id per mesh face the list stays empty.
                            data.faceMaterials.push_back(std::max(em->materialIds[i], 0));
                        }
                    }
                }
            }
            std::vector<Vector> p;
            for (const Point3& v : mesh->verts) {
                p.push_back(toVector(v));
            }
            data.positions.push_back(std::move(p));
            // The vertices are stored untransformed beside the node's transform for the same
            // sample time, so movement and deformation stay separate.
            data.transforms.push_back(toTransform(node->GetObjectTM(t)));
        }
        if (data.faces.empty()) {
            return nullptr;
        }
        // One vertex list when the shape does not change over the shutter.
        bool same = true;
        // The comparison is exact, component by component. A node that merely moves ends with one
        // vertex list and a transform per sample; one that deforms keeps a list per sample as
        // well.
        for (const auto& p : data.positions) {
            same =
                same && p.size() == data.positions[0].size() &&
                std::equal(p.begin(), p.end(), data.positions[0].begin(), [](Vector a, Vector b) {
                    return a.x == b.x && a.y == b.y && a.z == b.z;
                });
        }
        if (same) {
            data.positions.resize(1);
        }
        data.objectId = int(node->GetHandle());
        data.renderId = int(node->GetHandle());
        std::string error;
        auto mesh = CoreMesh::build(scene, std::move(data), error);
        if (!mesh) {
            result.warnings.push_back(nameOf(node) + ": " + error);
            return nullptr;
        }
        Mtl* mtl = node->GetMtl();
        // Each sub-material slot gets an entry, an empty slot the grey fallback, so a slot's
        // number stays equal to its position in the list. A material without sub-materials serves
        // the whole mesh.
        if (mtl && mtl->NumSubMtls() > 0) {
            for (int i = 0; i < mtl->NumSubMtls(); ++i) {
                mesh->materials.push_back(materialOf(mtl->GetSubMtl(i)));
            }
        } else {
            mesh->material = materialOf(mtl);
        }
        return mesh;
    }

    // Turns one host light into a core light for time t. A light that cannot be evaluated or is
    // switched off adds nothing.
    void addLight(INode* node, LightObject* light, TimeValue t, CoreLightIntegrator& lights) {
        LightState ls;
        Interval valid = FOREVER;
        if (!light->EvalLightState(t, valid, &ls) || !ls.on) {
            return;
        }
        Matrix3 tm = node->GetObjectTM(t);
        Vector pos = toVector(tm.GetTrans());
        // Lights shine along their negative z axis: with an untransformed node the direction is
        // (0, 0, -1).
        Vector dir = unitOf(toVector(tm.GetRow(2)) * -1.0f);
        KUtils::Color c{ls.color.r * ls.intens, ls.color.g * ls.intens, ls.color.b * ls.intens};
        std::unique_ptr<CoreLight> l;
        switch (ls.type) {
        // Both angles are full cones and are halved here: falloff 60 and hotspot 40 give a half
        // angle of 30 with a soft rim of 10. A hotspot wider than the falloff gives a rim of 0.
        case SPOT_LGT:
            l = std::make_unique<SpotLight>(pos, dir, c, ls.fallsize / 2.0f,
                                            std::max(0.0f, (ls.fallsize - ls.hotsize) / 2.0f));
            break;
        case DIRECT_LGT:
            l = std::make_unique<DirectionalLight>(dir, c);
            break;
        // With an untransformed node the edges are (0, length, 0) and (width, 0, 0), and their
        // cross product is (0, 0, -length * width).
        case AREA_LGT:
            // Edges (length along y, width along x) whose cross product faces -z.
            l = std::make_unique<RectLight>(pos, toVector(tm.GetRow(1)) * ls.length,
                                            toVector(tm.GetRow(0)) * ls.width, c);
            break;
        case DOME_LGT:
            l = std::make_unique<DomeLight>(c);
            break;
        // Every type not named above is rendered as a point light.
        default:
            l = std::make_unique<PointLight>(pos, c);
            break;
        }
        l->castShadows = ls.shadow != 0;
        // The position of the node's name in the settings' list is the number that ties the light
        // to its light-select plane in run. With a repeated name the first one counts; a light
        // that is not listed keeps its default.
        const auto named =
            std::find(settings.lightSelect.begin(), settings.lightSelect.end(), nameOf(node));
        if (named != settings.lightSelect.end()) {
            l->lightSelect = int(named - settings.lightSelect.begin());
        }
        std::vector<int> unlit = unlitBy(light);
        // A light that casts no shadows needs no list of nodes that cast none.
        std::vector<int> shadowless = l->castShadows ? shadowlessIn(light) : std::vector<int>();
        if (!unlit.empty() || !shadowless.empty()) {
            // From here on l is the wrapper, which owns the real light; the shadow switch and the
            // light-select number were therefore set on the real light before this point.
            l = std::make_unique<ExcludingLight>(std::move(l), std::move(unlit),
                                                 std::move(shadowless));
        }
        lights.add(std::move(l));
    }

    // Sets cam up from the node, or from the settings' view when there is no node. On false run
    // skips the render job for the frame.
    bool cameraOf(INode* node, TimeValue t, RenderCamera& cam) {
        std::string error;
        if (!node) {
            const auto& v = settings.view;
            return cam.setUp(v.perspective, {v.eye[0], v.eye[1], v.eye[2]},
                             {v.target[0], v.target[1], v.target[2]}, {v.up[0], v.up[1], v.up[2]},
                             v.fov, v.orthoWidth, settings.width, settings.height, error);
        }
        auto* c = dynamic_cast<CameraObject*>(node->EvalWorldState(t).obj);
        Matrix3 tm = node->GetObjectTM(t);
        // The camera looks along its negative z axis with y up. Both axes are normalized, so a
        // scaled camera node gives the same view.
        Point3 eye = tm.GetTrans(), fwd = Normalize(tm.GetRow(2)) * -1.0f;
        Point3 up = Normalize(tm.GetRow(1));
        Point3 target = eye + fwd;
        // The host's angle is in radians and is turned into degrees, so 0.7854 becomes 45. A node
        // whose object is no camera gets a perspective view of 45 degrees.
        double fov = c ? c->GetFOV(t) * 180.0 / 3.14159265358979 : 45.0;
        bool ortho = c && c->IsOrtho();
        double width = c ? c->GetOrthoWidth(t) : 10.0;
        if (!cam.setUp(!ortho, {eye.x, eye.y, eye.z}, {target.x, target.y, target.z},
                       {up.x, up.y, up.z}, fov, width, settings.width, settings.height, error)) {
            result.warnings.push_back("camera " + nameOf(node) + ": " + error);
            return false;
        }
        return true;
    }

    void run() {
        KUtils::RenderGlobalContext context;
        context.renderer = host.GetProductionRenderer();
        context.settings = &settings;
        ::RendParams params;
        params.width = settings.width;
        params.height = settings.height;
        params.pixelAspect = settings.pixelAspect;
        params.frameDuration = 1.0f;
        context.rendParams = &params;
        MotionBlurRecord blur;
        context.motionBlur = &blur;
        context.progress = progress;
        getKovaProgressCallback()->setAborted(false);
        // Publishes the context. getKRenderMtl and getMoblurInterval find it through
        // getRenderGlobalContext, so this has to precede the node loop and all plug-in calls.
        krenderTesting::RenderContextScope scope(&context);
        BroadcastNotification(kNotifyPreRender, &params);
        // The core counts every thread's data: thread-data indices run over all threads.
        KovaCoreConfig coreConfig = settings.core;
        // Limited per thread first, then multiplied by the limited thread count: 2 per thread with
        // 8 threads makes 16, as long as both are within their limits.
        const int dataPerThread = std::clamp(coreConfig.threadDataCount, 1, int(kMaxThreadData));
        coreConfig.threadDataCount =
            dataPerThread * std::clamp(settings.threads, 1, int(kMaxTraceThreads));
        KovaCore core(coreConfig);
        context.core = &core;
        this->core = &core;
        // The render's sequence data: one thread manager for the render's threads.
        KovaSequenceData sequence = settings.sequence;
        sequence.renderThreads = std::clamp(settings.threads, 1, int(kMaxTraceThreads));
        sequence.threadDataCount = dataPerThread;
        sequence.maxDepth = settings.maxDepth;
        sequence.channels = &core.getRenderHost()->channels;
        // The order of these locals matters, as they are destroyed in reverse: the core first lets
        // go of the sequence data, then the thread manager is deleted, then the sequence data and
        // the core themselves go.
        struct ManagerOwner {
            ThreadManager* manager = createThreadManager();
            ~ManagerOwner() { deleteThreadManager(manager); }
        } managerOwner;
        sequence.threadManager = managerOwner.manager;
        struct SequenceScope {
            KovaCore& core;
            ~SequenceScope() { core.setSequenceData(nullptr); }
        } sequenceScope{core};
        // The core is given the address, and the frame loop later updates the same object in
        // place.
        core.setSequenceData(&sequence);
        setOldBumpRefl(settings.oldBumpReflection);

        // The nodes: render objects' road, geometry, lights and the camera.
        struct Part {
            // Keeps the answer of init, so that a refusing object shared by several nodes is asked
            // once and then passed over.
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
        std::vector<std::pair<INode*, LightObject*>> lightNodes;
        std::vector<std::pair<INode*, KRenderLight*>> moduleLights;
        std::vector<ObjLightDesc*> lightDescs; // the render's, deleted at its end
        std::vector<KRenderMtl*> renderMtls;
        std::vector<INode*> rendered; // whose materials and maps hear RenderBegin and RenderEnd
        INode* camera = settings.camera;
        // Which nodes take part, and as what, is decided at the first frame's time and holds for
        // the whole render.
        const TimeValue start = settings.firstFrame * GetTicksPerFrame();
        for (INode* n : host.nodes()) {
            if (n->IsHidden(0, TRUE) || !n->Renderable()) {
                continue;
            }
            const ObjectState os = n->EvalWorldState(start);
            if (!os.obj) {
                continue;
            }
            if (auto* ro =
                    static_cast<KRenderObject*>(os.obj->GetInterface(kRenderObjectInterfaceId))) {
                // Several nodes can share one render object: init runs for the first of them,
                // while each node gets its own instance.
                auto it = std::find_if(objects.begin(), objects.end(),
                                       [&](const Part& p) { return p.object == ro; });
                if (it == objects.end()) {
                    const int r = ro->init(os, n, &core);
                    if (r == 0) {
                        result.warnings.push_back(nameOf(n) + ": its render object refused");
                    }
                    objects.push_back({ro, r != 0});
                    it = objects.end() - 1;
                }
                if (it->ok) {
                    // The render id is the instance's position in the list; a null answer uses up
                    // no number.
                    if (KRenderInstance* inst =
                            ro->newRenderInstance(n, &core, int(instances.size()))) {
                        instances.push_back({ro, inst, n});
                    }
                }
            } else if (auto* light = dynamic_cast<LightObject*>(os.obj)) {
                lightNodes.emplace_back(n, light);
                context.lightNodes.push_back(n);
                auto* kl =
                    dynamic_cast<KRenderLight*>(os.obj->GetInterface(kRenderLightInterfaceId));
                // A module light may answer through the descriptor it makes for its node.
                if (!kl) {
                    if (ObjLightDesc* d = light->CreateLightDesc(n)) {
                        kl = dynamic_cast<KRenderLight*>(d->GetInterface(kRenderLightInterfaceId));
                        if (kl) {
                            // The light interface was obtained from this descriptor, so the
                            // descriptor has to live until the render's last use of it.
                            lightDescs.push_back(d);
                        } else {
                            d->DeleteThis();
                        }
                    }
                }
                if (kl) {
                    moduleLights.emplace_back(n, kl);
                }
            } else if (dynamic_cast<CameraObject*>(os.obj)) {
                // The first camera met serves only when the settings name none.
                if (!camera) {
                    camera = n;
                }
            } else if (os.obj->SuperClassID() == GEOMOBJECT_CLASS_ID) {
                geometry.emplace_back(n, os.obj);
            }
            // Reached by nodes of every kind that passed the checks above, so the materials of
            // lights, cameras and helpers take part in the begin and end calls too.
            collectRenderMtls(n->GetMtl(), &core, renderMtls);
            rendered.push_back(n);
        }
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
        for (auto& [node, kl] : moduleLights) {
            kl->renderBegin(&core);
        }
        for (KRenderMtl* m : renderMtls) {
            m->renderBegin(start, &core);
        }

        DriverHostContext hostContext;
        hostContext.record = &blur;
        hostContext.devWidth = settings.width;
        hostContext.devHeight = settings.height;
        // The centre of the image in pixels: 640 wide gives 320.
        hostContext.xc = settings.width * 0.5f;
        hostContext.yc = settings.height * 0.5f;
        // An abort is looked at between frames: the aborted frame still gets its frameEnd calls
        // and its entry in the result, and later frames are not started.
        for (int f = settings.firstFrame; f <= settings.lastFrame && !result.aborted; ++f) {
            const TimeValue t = f * GetTicksPerFrame();
            host.SetTime(t);
            core.setFrameTime(f);
            blur.enabled = settings.motionBlur.on ? 1 : 0;
            const double centre = settings.motionBlur.centre,
                         half = settings.motionBlur.duration / 2;
            // The shutter in ticks, the same span that sampleTimes covers. It is written even with
            // motion blur off, so readers have to check enabled first, as getMoblurInterval does.
            blur.open = int32_t(t + std::lround((centre - half) * GetTicksPerFrame()));
            blur.close = int32_t(t + std::lround((centre + half) * GetTicksPerFrame()));
            sequence.frameNumber = f;
            sequence.frameTime = f;
            // Listeners get the address of a copy, so a change they make to it does not move the
            // frame time t.
            TimeValue renderTime = t;
            BroadcastNotification(kNotifyRenderPreEval, &renderTime);
            hostContext.time = t;
            BroadcastNotification(kNotifyPreRenderFrame, &hostContext);
            for (const Part& p : objects) {
                if (p.ok) {
                    p.object->frameBegin(t, &core);
                }
            }
            for (const Inst& i : instances) {
                i.instance->frameBegin(t, &core);
            }
            for (KRenderMtl* m : renderMtls) {
                m->frameBegin(t, &core);
            }
            for (auto& [node, object] : geometry) {
                if (Mtl* m = node->GetMtl()) {
                    Interval valid = FOREVER;
                    // Done before the meshes are built, because materialOf may read a material's
                    // diffuse colour there.
                    m->Update(t, valid);
                }
            }
            // Declared ahead of the renderer, which is handed its address, so that it is destroyed
            // after it.
            AtmosphereVolume atmosphere(updateActiveAtmospherics(t), t);
            TraceScene scene;
            KovaRenderer renderer(scene);
            if (!atmosphere.empty()) {
                renderer.volumes.add(&atmosphere, &atmosphere, true);
            }
            renderer.settings.gi = settings.gi;
            renderer.settings.giDepth = settings.giDepth;
            renderer.settings.maxDepth = settings.maxDepth;
            renderer.settings.maxTransparencyLevels = settings.maxTransparencyLevels;
            renderer.settings.renderThreads = settings.threads;
            renderer.settings.threadDataCount = dataPerThread;
            renderer.defaultMaterial = &fallback;
            renderer.channels = &core.getRenderHost()->channels;
            // The switches the core's settings hold already, as the sequence data shows them.
            sequence.traceReflections = renderer.settings.traceReflectRefract;
            sequence.keepGlossyOnFlag4Rays = renderer.settings.keepGlossyOnFlag4Rays;
            sequence.depthOverride = renderer.settings.depthOverride;
            sequence.overrideDepth = renderer.settings.depthOverrideValue;
            sequence.globalFlags = renderer.channelFlags;
            renderer.sequence = &sequence;
            renderer.log = core.getRenderHost()->getMessageSink();
            GeometryRegistry registry(scene);
            context.kova = &renderer;
            context.geometry = &registry;
            // Owns the frame's meshes; the renderer is given plain pointers, so they must stay
            // alive until the render job is done.
            std::vector<std::unique_ptr<CoreMesh>> meshes;
            for (auto& [node, object] : geometry) {
                if (auto m = meshOf(node, object, f, scene)) {
                    renderer.addCoreMesh(m.get());
                    meshes.push_back(std::move(m));
                }
            }
            CoreLightIntegrator lights;
            for (auto& [node, light] : lightNodes) {
                // Captured by name: clang 14 cannot capture a structured binding.
                if (std::none_of(moduleLights.begin(), moduleLights.end(),
                                 [&n = node](const auto& m) { return m.first == n; })) {
                    addLight(node, light, t, lights);
                }
            }
            for (auto& [node, kl] : moduleLights) {
                lights.addModuleLight(kl->getLightInterface());
            }
            // Plane i carries the name that addLight looks up for a light's number. At most 64
            // planes are made.
            for (size_t i = 0; i < settings.lightSelect.size() && i < 64; ++i) {
                renderer.lightSelectPlanes.emplace_back(settings.lightSelect[i], int(i));
            }
            renderer.lightIntegrator = &lights;
            // Comes after the context has its renderer and registry, so an instance can reach both
            // while it compiles, and before beginFrame, which then finds what was registered here.
            for (const Inst& i : instances) {
                i.instance->compileGeometry(&core);
            }
            registry.beginFrame();
            // Photons are sent out when geometry and lights are complete and before the render job
            // starts. The context is borrowed from td and has to go back to it.
            if (settings.photons) {
                KovaThreadData td(0, 0);
                KovaContext* ctx = td.acquireContext(false);
                ctx->init(&td, &renderer);
                ctx->setTime(0.0f);
                lights.emitPhotons(*ctx, kMaxPhotonsPerLight);
                td.releaseContext(ctx);
            }
            RenderCamera cam;
            auto image = std::make_unique<FrameBuffer>(settings.width, settings.height);
            // Without a usable camera the image stays as it was created, and the frame is still
            // recorded.
            if (cameraOf(camera, t, cam)) {
                RenderJobResult r =
                    RenderJob(renderer, cam)
                        .run(*image, settings.spp, settings.threads, getKovaProgressCallback());
                result.aborted = r.aborted;
            }
            // The frame's end calls run in the opposite order to its begin calls: materials,
            // instances, render objects.
            for (KRenderMtl* m : renderMtls) {
                m->frameEnd(&core);
            }
            for (const Inst& i : instances) {
                i.instance->frameEnd(&core);
            }
            for (const Part& p : objects) {
                if (p.ok) {
                    p.object->frameEnd(&core);
                }
            }
            if (needsClearGeometry(&core)) {
                registry.endFrame();
                // The loop walks a copy of the list, since unregistering changes the registry
                // while it runs.
                for (const auto& g :
                     std::vector<GeometryRegistry::Registered>(registry.generators())) {
                    registry.unregisterGenerator(g.generator);
                }
            }
            // The renderer and the registry die with this pass of the loop, so the context must
            // not keep pointing at them.
            context.kova = nullptr;
            context.geometry = nullptr;
            BroadcastNotification(kNotifyPostRenderFrame, nullptr);
            result.frames.push_back(
                {f, std::move(image), renderer.photons.records(), renderer.photons.dropped()});
        }
        // All instances hear renderEnd before the first one is deleted, and each goes back to the
        // render object that made it. The objects get their own renderEnd only after that.
        for (const Inst& i : instances) {
            i.instance->renderEnd(&core);
        }
        for (const Inst& i : instances) {
            i.object->deleteRenderInstance(i.instance);
        }
        for (const Part& p : objects) {
            if (p.ok) {
                p.object->renderEnd(&core);
            }
        }
        for (KRenderMtl* m : renderMtls) {
            m->renderEnd(&core);
        }
        for (MtlBase* m : mtls) {
            m->RenderEnd(settings.lastFrame * GetTicksPerFrame());
        }
        // Only now, with no more calls to the module lights to come, can the descriptors that
        // answered for them go.
        for (ObjLightDesc* d : lightDescs) {
            d->DeleteThis();
        }
        // Only a recording sink has a log to hand over; with another sink the result's log stays
        // as it was.
        if (auto* sink =
                dynamic_cast<RecordingMessageSink*>(core.getRenderHost()->getMessageSink())) {
            result.log = sink->endRenderLog();
        }
        BroadcastNotification(kNotifyPostRender, nullptr);
    }
};

} // namespace

HostRenderResult renderHostScene(const HostRenderSettings& settings, ProgressCallback* progress) {
    Driver d(settings, progress);
    d.run();
    // The result is a member of d, so it would be copied without the explicit move.
    return std::move(d.result);
}

// Gives the current frame's shutter open and close in ticks. On 0 start and end are left
// untouched. A null core accepts whichever render is in progress, another core than the render's
// answers 0, and the node plays no part.
int getMoblurInterval(INode* node, KovaCore* core, double& start, double& end) {
    KUtils::RenderGlobalContext* ctx = getRenderGlobalContext();
    if (!ctx || !ctx->motionBlur || !ctx->motionBlur->enabled || (core && ctx->core != core)) {
        return 0;
    }
    start = ctx->motionBlur->open;
    end = ctx->motionBlur->close;
    return 1;
}

// With this answer run empties the geometry registry at the end of each frame, so generators have
// to be registered again for the next one.
int needsClearGeometry(KovaCore*) {
    return 1;
}

} // namespace KUtils
