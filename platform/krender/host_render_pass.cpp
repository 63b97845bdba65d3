/*
 * Renders one frame of the host's scene with the host's own materials, lights and atmospherics.
 * The set-up runs on one thread: nodes are evaluated at the frame's time, meshes go to the trace
 * scene in world space, and camera, lights and materials are made ready in that order. After the
 * scene is committed, worker threads take rows from a shared counter. Each pixel follows its
 * camera ray from surface to surface, front to back, adding colour weighted by what the layers in
 * front let through.
 */
#include "platform/krender/host_render_pass.h"

#include "platform/host/atmospheric.h"
#include "platform/host/host_core.h"
#include "platform/host/host_shade_context.h"
#include "platform/host/light_desc.h"
#include "platform/host/mtl.h"
#include "platform/host/notify.h"
#include "platform/host/render_classes.h"
#include "platform/host/triobj.h"
#include "platform/kova/render/render_camera.h"
#include "platform/kova/render/trace_scene.h"
#include "platform/krender/host_shading_bridge.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <thread>

namespace KUtils {

namespace {

constexpr int kMaxLayers = 16;      // transparent surfaces a camera ray passes
constexpr float kBackground = 1e6f; // where a background segment ends

Point3 toPoint(Vector v) {
    return Point3(v.x, v.y, v.z);
}
Vector toVector(const Point3& p) {
    return Vector(p.x, p.y, p.z);
}

// One mesh of the trace scene: its node, material and what shading needs of its faces.
struct PassMesh {
    // Null marks a slot that no mesh filled; the list is indexed by the trace scene's mesh id.
    INode* node = nullptr;
    Mtl* mtl = nullptr;
    Matrix3 objToWorld;
    // In object space, unlike the vertices below, because it is handed to the shade context
    // together with the object's matrix.
    Box3 box;
    std::vector<Point3> world;          // vertices in world space
    // Same order as the faces given to the trace scene, so a hit's face number indexes this list
    // and, times three, the UVs.
    std::vector<TriangleIndices> faces; // the kept faces
    std::vector<Point3> uvs;            // per corner of a kept face (channel 1), or none
    std::vector<int> materialIds;       // per kept face, or none
};

// Opaque shadows through the pass's scene; casters the light's list excludes (or that cast no
// shadows at all) let the light through.
class PassShadows final : public ShadowQuery {
public:
    // Keeps references to the scene and the meshes, so it must not outlive them; a worker makes
    // its own with its own thread number.
    PassShadows(TraceScene& scene, const std::vector<PassMesh>& meshes, uint32_t thread)
        : scene_(scene), meshes_(meshes), thread_(thread) {}
    // Follows the line from hit to hit until a surface really blocks it, so the answer is 0 or 1
    // and nothing between.
    float Transmission(const Point3& from, const Point3& to, const ExclList* casters) override {
        Point3 d = to - from;
        const float length = d.Length();
        // Written as a negation so that a NaN length also ends here, before the division.
        if (!(length > 1e-6f)) {
            return 1.0f;
        }
        d = d / length;
        // Skips the surface the ray leaves. The offset grows with the distance from the origin,
        // where floats are coarser: 0.0001 near it, 0.1 at 1000.
        float start = 1e-4f * std::max(1.0f, from.Length());
        // The bound keeps a long stack of ignored surfaces from holding the thread; after 64 of
        // them the light counts as unblocked.
        for (int i = 0; i < 64; ++i) {
            RaycastQuery q;
            // Ends just short of the far point, so a surface lying exactly there does not shadow
            // it.
            q.setRay(toVector(from), toVector(d), start, length * (1.0f - 1e-5f));
            q.threadIndex = thread_;
            if (!scene_.intersect(q) || q.hitMesh < 0 || size_t(q.hitMesh) >= meshes_.size()) {
                return 1.0f;
            }
            INode* n = meshes_[size_t(q.hitMesh)].node;
            if (n && n->CastShadows() && (!casters || casters->TestShadow(n))) {
                return 0.0f;
            }
            // The origin stays, and the search resumes slightly past the ignored hit: after one at
            // distance 100, at about 100.001. Without the step the same surface could be found
            // again.
            start = q.hitDistance * (1.0f + 1e-5f) + 1e-5f;
        }
        return 1.0f;
    }

private:
    TraceScene& scene_;
    const std::vector<PassMesh>& meshes_;
    uint32_t thread_;
};

// State of one render. The settings are held by reference and must outlive it; set-up fills the
// rest, and the workers then share it.
struct Pass {
    const HostRenderSettings& settings;
    HostPassResult result;
    KovaHost::HostCore& host = KovaHost::HostCore::instance();
    TimeValue t = 0;
    TraceScene scene;
    std::vector<PassMesh> meshes;
    std::vector<ObjLightDesc*> lights;
    std::vector<Atmospheric*> atmospherics;
    ::RenderGlobalContext rgc;
    RenderCamera camera;
    Matrix3 camToWorld;
    // Shades surfaces whose node has no material or whose chosen sub-material is null.
    KovaHost::HostMaterial fallback;
    // Atomic because the workers count into it at the same time.
    std::atomic<long long> segments{0};

    explicit Pass(const HostRenderSettings& s) : settings(s) {}

    ~Pass() {
        // The descriptors belong to this pass, so they go here on either way out of run, also when
        // the camera could not be set up.
        for (ObjLightDesc* d : lights) {
            d->DeleteThis();
        }
    }

    void addMesh(INode* node, Object* object) {
        View view;
        view.width = settings.width;
        view.height = settings.height;
        ObjectRenderMesh source(object, node, t, view);
        Mesh* mesh = source.mesh();
        if (!mesh) {
            return;
        }
        PassMesh pm;
        pm.node = node;
        pm.mtl = node->GetMtl();
        pm.objToWorld = node->GetObjectTM(t);
        for (const Point3& v : mesh->verts) {
            pm.world.push_back(v * pm.objToWorld);
            // Grows the box by the untransformed vertex, which keeps it in object space.
            pm.box += v;
        }
        auto* em = dynamic_cast<KovaHost::EditableMesh*>(object);
        // UV faces and material ids are read by the mesh's face number, so they are used when
        // their count matches the faces exactly and ignored otherwise.
        const bool uv = em && em->uvFaces.size() == mesh->faces.size();
        const bool ids = em && em->materialIds.size() == mesh->faces.size();
        // Any other mesh's UVs are its map channel 1.
        const MeshMap* map =
            !em && mesh->mapSupport(1) && mesh->maps[1].tf.size() == mesh->faces.size()
                ? &mesh->maps[1]
                : nullptr;
        for (size_t i = 0; i < mesh->faces.size(); ++i) {
            const Face& f = mesh->faces[i];
            // A face with a vertex index out of range is dropped before its UVs and id are stored,
            // so these lists stay in step with the kept faces.
            if (f.v[0] >= mesh->verts.size() || f.v[1] >= mesh->verts.size() ||
                f.v[2] >= mesh->verts.size()) {
                continue;
            }
            pm.faces.push_back({{f.v[0], f.v[1], f.v[2]}});
            if (uv) {
                for (int k = 0; k < 3; ++k) {
                    const DWORD tv = em->uvFaces[i][size_t(k)];
                    // A bad UV index gives a zero coordinate instead of no entry, because the
                    // lookup counts on three per face.
                    pm.uvs.push_back(tv < em->uvs.size() ? em->uvs[tv] : Point3());
                }
            }
            if (map) {
                for (int k = 0; k < 3; ++k) {
                    const DWORD tv = map->tf[i].t[k];
                    pm.uvs.push_back(tv < map->tv.size() ? map->tv[tv] : Point3());
                }
            }
            if (ids) {
                // Negative ids become 0; the remainder in materialOf would otherwise be a negative
                // index.
                pm.materialIds.push_back(std::max(em->materialIds[i], 0));
            }
        }
        if (pm.faces.empty()) {
            return;
        }
        std::vector<Vector> verts;
        for (const Point3& p : pm.world) {
            verts.push_back(toVector(p));
        }
        const int id = scene.addTriangleMesh(verts, pm.faces);
        // A mesh the scene refuses costs a warning, not the render.
        if (id < 0) {
            result.warnings.push_back(KovaHost::toUtf8(node->GetName()) + ": no mesh for the pass");
            return;
        }
        // The returned id is the index a hit reports, so the list grows to fit it; slots skipped
        // on the way keep a null node.
        if (size_t(id) >= meshes.size()) {
            meshes.resize(size_t(id) + 1);
        }
        meshes[size_t(id)] = std::move(pm);
    }

    // The camera's frame: x right, y up, z towards the eye.
    void setFrame(const Point3& eye, const Point3& target, const Point3& up) {
        // Seen from (0, 0, 10) towards the origin with up (0, 1, 0), f is (0, 0, -1), r is (1, 0,
        // 0) and u is (0, 1, 0), so the matrix keeps the world axes and just moves to the eye.
        const Point3 f = Normalize(target - eye), r = Normalize(f ^ up), u = r ^ f;
        camToWorld = Matrix3(r, u, -f, eye);
    }

    // Sets the host-side matrix and the ray camera from the same eye, target and up, so that
    // shading space and rays agree. Without a node the view in the settings is used.
    bool setUpCamera(INode* node) {
        std::string error;
        bool ok;
        if (!node) {
            const auto& v = settings.view;
            setFrame(Point3(v.eye[0], v.eye[1], v.eye[2]),
                     Point3(v.target[0], v.target[1], v.target[2]),
                     Point3(v.up[0], v.up[1], v.up[2]));
            ok = camera.setUp(v.perspective, {v.eye[0], v.eye[1], v.eye[2]},
                              {v.target[0], v.target[1], v.target[2]}, {v.up[0], v.up[1], v.up[2]},
                              v.fov, v.orthoWidth, settings.width, settings.height, error);
        } else {
            auto* c = dynamic_cast<CameraObject*>(node->EvalWorldState(t).obj);
            const Matrix3 tm = node->GetObjectTM(t);
            // A camera node looks down its own -z, so the target is one unit along the negated
            // third row.
            const Point3 eye = tm.GetTrans(), target = eye - Normalize(tm.GetRow(2));
            const Point3 up = Normalize(tm.GetRow(1));
            setFrame(eye, target, up);
            // A node whose object is no camera still gives a view: perspective, 45 degrees. The
            // field of view comes in radians and is turned into degrees here.
            ok = camera.setUp(
                !(c && c->IsOrtho()), {eye.x, eye.y, eye.z}, {target.x, target.y, target.z},
                {up.x, up.y, up.z}, c ? c->GetFOV(t) * 180.0 / 3.14159265358979 : 45.0,
                c ? c->GetOrthoWidth(t) : 10.0, settings.width, settings.height, error);
        }
        if (!ok) {
            result.warnings.push_back("camera: " + error);
        }
        return ok;
    }

    // The material of face f of mesh m (a multi-material picks by the face's id).
    Mtl* materialOf(const PassMesh& m, int face) {
        Mtl* mtl = m.mtl;
        if (mtl && mtl->NumSubMtls() > 0) {
            // The remainder wraps ids past the last sub-material: id 5 with three of them picks
            // number 2. A mesh without ids uses the first.
            const int id = m.materialIds.empty() ? 0 : m.materialIds[size_t(face)];
            mtl = mtl->GetSubMtl(id % mtl->NumSubMtls());
        }
        return mtl ? mtl : &fallback;
    }

    // Calls every active atmospheric over the segment; emission and transmission come back
    // for the colour composited in front.
    void atmosphere(KovaHost::HostShadeContext& sc, const Point3& a, const Point3& b, bool bg,
                    ::Color& sum, ::Color& through) {
        // The atmospherics get both ends in the context's own space, so the world points are
        // converted once for all of them.
        const Point3 ca = sc.PointFrom(a, REF_WORLD), cb = sc.PointFrom(b, REF_WORLD);
        for (Atmospheric* atmos : atmospherics) {
            ::Color c, tr(1, 1, 1);
            atmos->Shade(sc, ca, cb, c, tr, bg ? TRUE : FALSE);
            ++segments;
            // The emission is weighted before this atmospheric dims what lies behind it. Two that
            // each emit 0.2 and pass 0.5 give 0.2 + 0.5 * 0.2 = 0.3 and leave 0.25.
            sum += through * c;
            through = through * tr;
        }
    }

    void shadePixel(int x, int y, KovaHost::HostShadeContext& sc, uint32_t thread,
                    FrameBuffer& image) {
        // The half steps aim the ray through the middle of the pixel.
        const CameraRay ray = camera.screenRay(x + 0.5, y + 0.5);
        const Point3 dir = Normalize(toPoint(ray.dir));
        Point3 from = toPoint(ray.origin);
        ::Color sum, through(1, 1, 1);
        sc.screen = IPoint2(x, y);
        sc.screenUV =
            Point2((x + 0.5f) / float(settings.width), (y + 0.5f) / float(settings.height));
        float start = 0.0f;
        // A surface hidden from the camera uses up a layer too. Light still passing after the last
        // layer counts as reaching the background.
        for (int layer = 0; layer < kMaxLayers; ++layer) {
            RaycastQuery q;
            q.setRay(toVector(from), toVector(dir), start, 1e18f);
            q.threadIndex = thread;
            if (!scene.intersect(q) || q.hitMesh < 0 || size_t(q.hitMesh) >= meshes.size() ||
                !meshes[size_t(q.hitMesh)].node) {
                break;
            }
            const PassMesh& m = meshes[size_t(q.hitMesh)];
            if (!m.node->GetPrimaryVisibility()) {
                // Steps past the surface but leaves the segment's start alone, so the next
                // atmosphere segment runs through the hidden surface unbroken.
                start = q.hitDistance * (1.0f + 1e-5f) + 1e-5f;
                continue;
            }
            const TriangleIndices& f = m.faces[size_t(q.hitFace)];
            const Point3 a = m.world[f.v[0]], b = m.world[f.v[1]], c = m.world[f.v[2]];
            // The hit's two numbers weight the second and third corner; the first gets the rest,
            // so the weights sum to 1.
            const float w1 = q.hitU, w2 = q.hitV, w0 = 1.0f - w1 - w2;
            const Point3 p = a * w0 + b * w1 + c * w2;
            Point3 gn = Normalize((b - a) ^ (c - a));
            // The shading normal is turned towards the viewer, while the geometric one keeps the
            // side given by the corner order.
            sc.setHit(p, DotProd(gn, dir) > 0 ? -gn : gn, gn, dir, m.node, t);
            sc.setObject(m.objToWorld, m.box);
            sc.face = q.hitFace;
            sc.bary = Point3(w0, w1, w2);
            sc.mtlNum = m.materialIds.empty() ? 0 : m.materialIds[size_t(q.hitFace)];
            if (!m.uvs.empty()) {
                // Three UVs are stored per kept face, so face 7 starts at entry 21.
                const size_t k = size_t(q.hitFace) * 3;
                auto& ch = sc.addChannel(1);
                ch.uvw = m.uvs[k] * w0 + m.uvs[k + 1] * w1 + m.uvs[k + 2] * w2;
            }
            // The air in front of the surface comes first, because it dims the surface's colour
            // added below.
            atmosphere(sc, from, p, false, sum, through);
            // The context is reused from pixel to pixel, so the last result must be cleared before
            // the material writes its own.
            sc.out.Reset();
            materialOf(m, q.hitFace)->Shade(sc);
            const ::Color tr = sc.out.t;
            // The colour counts by the share the surface does not let through: a transparency of
            // 0.25 adds 0.75 of it and leaves a quarter of the light for what lies behind.
            const ::Color op(1 - tr.r, 1 - tr.g, 1 - tr.b);
            sum += through * op * sc.out.c;
            through = through * tr;
            if (through.r + through.g + through.b < 1e-4f) {
                // Rounding the small rest down to zero makes alpha exactly 1 and skips the
                // background segment.
                through = ::Color();
                from = p;
                break;
            }
            from = p;
            // The next ray starts at this hit, so the offset is measured afresh from here and not
            // from the camera.
            start = 1e-4f * std::max(1.0f, p.Length());
        }
        // Whatever still passes gets the atmosphere from the last shaded surface, or from the
        // ray's origin if there was none, out to the background distance.
        if (through.r + through.g + through.b > 0.0f && !atmospherics.empty()) {
            sc.setHit(from, -dir, -dir, dir, nullptr, t);
            atmosphere(sc, from, from + dir * kBackground, true, sum, through);
        }
        // One minus the mean of the three channels: 0.5 left in each gives alpha 0.5. The colour
        // is already weighted by coverage and is not divided by it.
        const float alpha = 1.0f - (through.r + through.g + through.b) / 3.0f;
        image.setPixel(x, y, KUtils::Color{sum.r, sum.g, sum.b}, std::clamp(alpha, 0.0f, 1.0f));
    }

    void run() {
        t = settings.firstFrame * GetTicksPerFrame();
        // The host's time is set before the notifications and before any node is evaluated, so
        // they all work at the frame's time.
        host.SetTime(t);
        ::RendParams params;
        params.width = settings.width;
        params.height = settings.height;
        params.pixelAspect = settings.pixelAspect;
        BroadcastNotification(kNotifyPreRender, &params);
        TimeValue evalTime = t;
        BroadcastNotification(kNotifyRenderPreEval, &evalTime);

        INode* cameraNode = settings.camera;
        std::vector<Mtl*> materials;
        for (INode* n : host.nodes()) {
            if (n->IsHidden(0, TRUE) || !n->Renderable()) {
                continue;
            }
            Object* obj = n->EvalWorldState(t).obj;
            if (!obj) {
                continue;
            }
            if (auto* light = dynamic_cast<LightObject*>(obj)) {
                // Asked once per render; the descriptor is kept until the render ends.
                if (ObjLightDesc* d = light->CreateLightDesc(n)) {
                    lights.push_back(d);
                }
            } else if (dynamic_cast<CameraObject*>(obj)) {
                // A camera named in the settings wins; otherwise the first visible, renderable
                // camera node is taken.
                cameraNode = cameraNode ? cameraNode : n;
            } else if (obj->SuperClassID() == GEOMOBJECT_CLASS_ID) {
                addMesh(n, obj);
                // A material shared by several nodes is listed once, so it is updated once below.
                if (Mtl* m = n->GetMtl();
                    m && std::find(materials.begin(), materials.end(), m) == materials.end()) {
                    materials.push_back(m);
                }
            }
        }
        if (!setUpCamera(cameraNode)) {
            // Listeners were told that the render began, so they are told of its end on this way
            // out as well.
            BroadcastNotification(kNotifyPostRender, nullptr);
            return;
        }
        // The host's render-wide context: camera space looks down its -z.
        const RenderView v = camera.view();
        rgc.time = t;
        rgc.camToWorld = camToWorld;
        rgc.worldToCam = Inverse(camToWorld);
        rgc.projType = v.projection;
        // Projection 1 fills the zoom, any other the field of view; the other field keeps its
        // initial value.
        if (v.projection == 1) {
            rgc.orthoZoom =
                float(std::tan(v.fov * 0.5) * 2.0 * v.orthoScale[0] * v.orthoScale[1] / 200.0);
        } else {
            rgc.fov = float(v.fov);
        }
        rgc.devWidth = settings.width;
        rgc.devHeight = settings.height;
        rgc.xc = settings.width * 0.5f;
        rgc.yc = settings.height * 0.5f;
        RendContext rc;
        for (ObjLightDesc* d : lights) {
            // The lights receive the render-wide context, so they are updated after its camera and
            // size fields are filled.
            d->Update(t, rc, &rgc, TRUE, TRUE);
            rgc.lights.push_back(d);
        }
        for (Mtl* m : materials) {
            // The call needs an interval to narrow, but one frame is rendered, so the result is
            // not read.
            Interval valid = FOREVER;
            m->Update(t, valid);
            for (int i = 0; i < m->NumSubMtls(); ++i) {
                // Direct sub-materials are updated as well, because materialOf hands them out for
                // shading without going through their parent.
                if (Mtl* s = m->GetSubMtl(i)) {
                    s->Update(t, valid);
                }
            }
        }
        atmospherics = updateActiveAtmospherics(t);
        // Comes after the last mesh is added and before the first ray is traced.
        scene.commit();
        result.image = std::make_unique<FrameBuffer>(settings.width, settings.height);
        // At least one thread, and no more than the scene has thread numbers for: a setting of 0
        // renders with 1.
        const int threads = std::clamp(settings.threads, 1, int(kMaxTraceThreads));
        std::atomic<int> nextRow{0};
        std::vector<LightDesc*> lightList(rgc.lights.begin(), rgc.lights.end());
        // The counter gives a row to exactly one worker, so pixels are written without a lock, and
        // a slow row does not hold up the others. The shade context is local because shading a
        // pixel rewrites it.
        auto work = [&](uint32_t index) {
            KovaHost::HostShadeContext sc;
            PassShadows shadows(scene, meshes, index);
            sc.setCamera(camToWorld, v.projection);
            sc.globContext = &rgc;
            sc.shadowQuery = &shadows;
            sc.setLights(lightList.data(), int(lightList.size()));
            for (int y = nextRow++; y < settings.height; y = nextRow++) {
                for (int x = 0; x < settings.width; ++x) {
                    shadePixel(x, y, sc, index, *result.image);
                }
            }
        };
        std::vector<std::thread> pool;
        // Starts at 1 because the calling thread works as number 0: four threads mean three new
        // ones.
        for (int i = 1; i < threads; ++i) {
            pool.emplace_back(work, uint32_t(i));
        }
        work(0);
        for (auto& th : pool) {
            // The workers use locals of this function by reference, and the image and the count
            // are complete only when all have ended.
            th.join();
        }
        result.atmosphereSegments = segments;
        result.ok = true;
        BroadcastNotification(kNotifyPostRender, nullptr);
    }
};

} // namespace

HostPassResult renderHostPass(const HostRenderSettings& settings) {
    Pass pass(settings);
    pass.run();
    // Moves the result out, image included, before the pass is destroyed and deletes its light
    // descriptors.
    return std::move(pass.result);
}

} // namespace KUtils
