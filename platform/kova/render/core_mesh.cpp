/*
 * Turns triangle data into world-space vertices for a ray scene and answers shading queries about
 * hits on them. build validates the data, transforms the vertices of each motion sample, hands
 * them to the scene, keeps the data and creates Parts last. The objects in Parts refer back to the
 * mesh and forward to its queries, so they share data_ with it. Those queries take face,
 * barycentrics and edges from ctx.hit and the time from ctx.shutterTime, so both must be set
 * beforehand. sampleAt picks the pair of motion samples around a time, for transforms and velocity
 * alike.
 */
#include "platform/kova/render/core_mesh.h"

#include "platform/kova/render/kova_context.h"

#include <algorithm>
#include <cmath>

namespace KUtils {

namespace {

// A zero vector comes back unchanged instead of being divided by zero, so a caller that needs a
// direction still has to test the length, as shadingNormal does.
Vector unit(Vector v) {
    float l = std::sqrt(dot(v, v));
    return l > 0.0f ? v * (1.0f / l) : v;
}

// m[0], m[1] and m[2] are the matrix columns, weighted by the point's coordinates. The offset is
// held in double and narrowed to float here.
Vector applyPoint(const TraceTransform& t, Vector p) {
    return t.m.m[0] * p.x + t.m.m[1] * p.y + t.m.m[2] * p.z +
           Vector(float(t.offset.x), float(t.offset.y), float(t.offset.z));
}

// Leaves the offset out, since moving an object does not turn or stretch its directions.
Vector applyDir(const TraceTransform& t, Vector d) {
    return t.m.m[0] * d.x + t.m.m[1] * d.y + t.m.m[2] * d.z;
}

// The inverse of an affine transform, in double precision; the zero transform when singular.
TraceTransform inverse(const TraceTransform& t) {
    // Columns c0, c1, c2: M = [c0 c1 c2]; M^-1 rows are (c1 x c2, c2 x c0, c0 x c1) / det.
    double c[3][3];
    // The float entries are widened first, so that the cross products and the determinant are
    // formed in double.
    for (int i = 0; i < 3; ++i) {
        for (int k = 0; k < 3; ++k) {
            c[i][k] = t.m.m[i][k];
        }
    }
    auto crossd = [](const double* a, const double* b, double* out) {
        out[0] = a[1] * b[2] - a[2] * b[1];
        out[1] = a[2] * b[0] - a[0] * b[2];
        out[2] = a[0] * b[1] - a[1] * b[0];
    };
    double r[3][3];
    crossd(c[1], c[2], r[0]);
    crossd(c[2], c[0], r[1]);
    crossd(c[0], c[1], r[2]);
    double det = c[0][0] * r[0][0] + c[0][1] * r[0][1] + c[0][2] * r[0][2];
    TraceTransform out{};
    // Only an exactly zero determinant counts as singular. Callers meet it as an all-zero matrix:
    // shadingNormal falls back to the geometric normal and getUVWTransform returns false.
    if (det == 0.0) {
        return out;
    }
    // Row i of the inverse is r[i] / det; column k of the stored matrix holds entries (i, k).
    for (int k = 0; k < 3; ++k) {
        for (int i = 0; i < 3; ++i) {
            out.m.m[k][i] = float(r[i][k] / det);
        }
    }
    double o[3] = {t.offset.x, t.offset.y, t.offset.z};
    // The inverse offset is -(M^-1 o), taken from the unrounded rows in r rather than the floats
    // just stored. A pure shift by (5, 0, 0) gives (-5, 0, 0).
    for (int i = 0; i < 3; ++i) {
        out.offset[i] = -(r[i][0] * o[0] + r[i][1] * o[1] + r[i][2] * o[2]) / det;
    }
    return out;
}

// Blends the matrix entry by entry, without splitting off a rotation. For fixed object-space
// positions this equals moving the transformed vertices in straight lines, so object space stays
// in step with the motion the ray kernel traces.
TraceTransform lerpTransform(const TraceTransform& a, const TraceTransform& b, float t) {
    TraceTransform r;
    for (int i = 0; i < 9; ++i) {
        r.m.entry(i) = a.m.entry(i) + (b.m.entry(i) - a.m.entry(i)) * t;
    }
    for (int k = 0; k < 3; ++k) {
        r.offset[k] = a.offset[k] + (b.offset[k] - a.offset[k]) * t;
    }
    return r;
}

// The sample pair and the fraction for time over n evenly spaced samples.
void sampleAt(float time, int n, int& s0, float& f) {
    // With a single sample these values stand and there is no sample s0 + 1, so callers check the
    // count before they read a pair.
    s0 = 0;
    f = 0.0f;
    if (n > 1) {
        // With n = 3, time 0.75 gives t = 1.5, so s0 = 1 and f = 0.5. Times outside [0, 1] hold
        // the first or last sample.
        float t = std::clamp(time, 0.0f, 1.0f) * float(n - 1);
        // At time 1 with n = 3, int(t) is 2, the last sample. The cap at n - 2 gives s0 = 1 and f
        // = 1 instead, which keeps s0 + 1 a valid index.
        s0 = std::min(int(t), n - 2);
        f = t - float(s0);
    }
}

bool finite(Vector v) {
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

} // namespace

// The interface objects the mesh hands out. They keep references to the mesh, so they are valid
// only while it lives at the same address; CoreMesh can be neither copied nor moved, which keeps
// that true.
struct CoreMesh::Parts {
    struct Defaults final : DefaultKovaShadeData {
        explicit Defaults(CoreMesh& m) : mesh(m) {}
        PluginBase* getPlugin() const override;
        int getObjectId(const KovaContext&) override { return mesh.data_.objectId; }
        int getRenderId(const KovaContext&) override { return mesh.data_.renderId; }
        int getLightSelectIndex(const KovaContext&) override { return mesh.data_.lightSelect; }
        CoreMesh& mesh;
        // Set by Data's constructor to itself, so a caller that holds just this interface can get
        // back to the shade data.
        PluginBase* owner = nullptr;
    };
    struct Mapped final : MappedSurface {
        explicit Mapped(CoreMesh& m) : mesh(m) {}
        PluginBase* getPlugin() const override { return owner; }
        bool getUVWBlock(const KovaContext& ctx, int channel, UVWBlock& out, int) override {
            // Reset before the channel test, so that a false return leaves a default block and not
            // values from an earlier call.
            out = UVWBlock();
            if (!mesh.hasChannel(channel)) {
                return false;
            }
            // True means that the channel exists. A map without UV area still returns true, with
            // zero dP/du and dP/dv and the face normal as third vector.
            mesh.bases(ctx, channel, out.basis);
            out.point = mesh.uvw(ctx, channel);
            return true;
        }
        // Channel -1 is the default channel, 1 (what the GLSL natives ask for a hit's UV).
        Vector getUVW(const KovaContext& ctx, int channel) override {
            return mesh.uvw(ctx, channel == -1 ? 1 : channel);
        }
        CoreMesh& mesh;
        PluginBase* owner = nullptr;
    };
    struct MaterialId final : MaterialIdQuery {
        explicit MaterialId(CoreMesh& m) : mesh(m) {}
        PluginBase* getPlugin() const override { return owner; }
        int getMaterialId(const KovaContext& ctx) override {
            // Faces out of range and meshes without per-face ids answer 0. Data::getMaterialId
            // keeps the same rule, so the two have to change together.
            const int f = ctx.hit.faceIndex;
            return f >= 0 && size_t(f) < mesh.data_.faceMaterials.size()
                       ? mesh.data_.faceMaterials[size_t(f)]
                       : 0;
        }
        CoreMesh& mesh;
        PluginBase* owner = nullptr;
    };
    struct Data final : ShadeData {
        // The attribute provider takes the registry and the attributes from m.data_ here, so data_
        // must be filled before Parts is constructed.
        Data(CoreMesh& m)
            : mesh(m), defaults(m), mapped(m),
              attributes(this, m.data_.attributeRegistry, m.data_.attributes), materialId(m) {
            defaults.owner = this;
            mapped.owner = this;
            materialId.owner = this;
        }
        PluginInterface* getInterface(int64_t id) override {
            if (id == kDefaultShadeDataId) {
                return &defaults;
            }
            if (id == kMappedSurfaceId) {
                return &mapped;
            }
            // Without attributes the id goes on to the base class, so callers get no provider from
            // this mesh.
            if (id == kNodeAttributeProviderId && mesh.data_.attributes) {
                return &attributes;
            }
            if (id == MaterialIdQuery::kId) {
                return &materialId;
            }
            if (id == BSDFInterface::kId) {
                // The material's BSDF: the volume interface of the surface.
                if (auto* b = dynamic_cast<BSDFInterface*>(mesh.material)) {
                    return b;
                }
            }
            return ShadeData::getInterface(id);
        }
        Vector getUVW(const KovaContext& ctx, int channel) override {
            return mesh.uvw(ctx, channel);
        }
        void getUVWDerivs(const KovaContext& ctx, int channel, Vector out[2], int) override {
            mesh.derivatives(ctx, channel, out);
        }
        void getUVWBases(const KovaContext& ctx, int channel, Vector out[3], int) override {
            mesh.bases(ctx, channel, out);
        }
        Vector getBumpNormal(const KovaContext& ctx, int) override { return ctx.shadingNormal; }
        int getMaterialId(const KovaContext& ctx) override {
            int f = ctx.hit.faceIndex;
            return f >= 0 && size_t(f) < mesh.data_.faceMaterials.size()
                       ? mesh.data_.faceMaterials[size_t(f)]
                       : 0;
        }
        CoreMesh& mesh;
        Defaults defaults;
        Mapped mapped;
        ObjectAttributeProvider attributes;
        MaterialId materialId;
    };
    // Each conversion builds its transform afresh for ctx.shutterTime and caches nothing, so a
    // world-to-object call pays for an inversion every time.
    struct Object final : ObjectShadeInstance {
        explicit Object(CoreMesh& m) : mesh(m) {}
        PluginBase* getPlugin() const override { return owner; }
        void worldToObjectDir(Vector& out, const KovaContext& ctx, const Vector& in) override {
            out = applyDir(mesh.worldToObject(ctx.shutterTime), in);
        }
        void worldToObjectPoint(Vector& out, const KovaContext& ctx, const Vector& in) override {
            out = applyPoint(mesh.worldToObject(ctx.shutterTime), in);
        }
        void objectToWorldDir(Vector& out, const KovaContext& ctx, const Vector& in) override {
            out = applyDir(mesh.objectToWorld(ctx.shutterTime), in);
        }
        void objectToWorldPoint(Vector& out, const KovaContext& ctx, const Vector& in) override {
            out = applyPoint(mesh.objectToWorld(ctx.shutterTime), in);
        }
        void getVelocity(Vector& out, const KovaContext& ctx) override { out = mesh.velocity(ctx); }
        void normalToObject(Vector& out, const KovaContext& ctx, const Vector& in) override {
            // Normals go by the transpose of the object-to-world matrix.
            TraceTransform t = mesh.objectToWorld(ctx.shutterTime);
            // Dotting the columns with the normal applies the transpose. A scale in the matrix
            // changes the length, hence the unit call.
            out = unit(Vector(dot(t.m.m[0], in), dot(t.m.m[1], in), dot(t.m.m[2], in)));
        }
        void objectOrigin(Vector& out, const KovaContext& ctx) override {
            out = applyPoint(mesh.objectToWorld(ctx.shutterTime), Vector());
        }
        CoreMesh& mesh;
        PluginBase* owner = nullptr;
    };
    struct DefaultInstance final : DefaultKovaShadeInstance {
        PluginBase* getPlugin() const override { return owner; }
        PluginBase* owner = nullptr;
    };
    struct Instance final : ShadeInstance {
        explicit Instance(CoreMesh& m) : object(m) {
            object.owner = this;
            defaults.owner = this;
        }
        PluginInterface* getInterface(int64_t id) override {
            if (id == kObjectShadeInstanceId) {
                return &object;
            }
            if (id == kDefaultShadeInstanceId) {
                return &defaults;
            }
            return ShadeInstance::getInterface(id);
        }
        Object object;
        DefaultInstance defaults;
    };
    struct UVWGen final : UVWGenInterface {
        explicit UVWGen(CoreMesh& m) : mesh(m) {}
        PluginBase* getPlugin() const override { return nullptr; }
        bool getUVW(const KovaContext& ctx, Vector& out) override {
            out = mesh.uvw(ctx, 1);
            return mesh.hasChannel(1);
        }
        bool getUVWDerivatives(const KovaContext& ctx, Vector out[3], int) override {
            Vector d[2];
            mesh.derivatives(ctx, 1, d);
            out[0] = mesh.uvw(ctx, 1);
            // d is grouped by screen axis but out by coordinate: out[1] is (du/dx, du/dy, 0) and
            // out[2] is (dv/dx, dv/dy, 0).
            out[1] = Vector(d[0].x, d[1].x, 0);
            out[2] = Vector(d[0].y, d[1].y, 0);
            return mesh.hasChannel(1);
        }
        bool getUVWTransform(const KovaContext& ctx, TraceTransform& out, int) override {
            // The two failures leave different results: the identity when the channel or its basis
            // is missing, the zero transform when the basis cannot be inverted.
            out = TraceTransform::identity();
            Vector b[3];
            if (!mesh.hasChannel(1) || !mesh.bases(ctx, 1, b)) {
                return false;
            }
            TraceTransform t{};
            for (int i = 0; i < 3; ++i) {
                // Unit axes drop the map's scale and keep its directions, so the transform does
                // not depend on how large the map lies on the surface.
                t.m.m[i] = unit(b[i]);
            }
            TraceTransform inv = inverse(t);
            // The inverse of a regular matrix has no zero column, so a zero first column marks the
            // singular result of inverse.
            if (inv.m.m[0].x == 0 && inv.m.m[0].y == 0 && inv.m.m[0].z == 0) {
                out = TraceTransform{};
                return false;
            }
            out = inv;
            return true;
        }
        CoreMesh& mesh;
    };

    explicit Parts(CoreMesh& m) : data(m), instance(m), gen(m) {}
    Data data;
    Instance instance;
    UVWGen gen;
};

PluginBase* CoreMesh::Parts::Defaults::getPlugin() const {
    return owner;
}

// The hit queries read normals and UVs at face * 3 + corner and test only the face number
// themselves, so the counts checked here keep those reads in range.
std::string validateCoreMesh(const CoreMeshData& d) {
    if (d.positions.empty() || d.positions[0].empty()) {
        return "no vertices";
    }
    if (d.faces.empty()) {
        return "no faces";
    }
    const size_t verts = d.positions[0].size();
    for (const auto& sample : d.positions) {
        if (sample.size() != verts) {
            return "motion samples with differing vertex counts";
        }
    }
    // Sample k of both lists must mean the same time. Three position samples with one transform
    // pass, three with two do not.
    if (d.positions.size() > 1 && d.transforms.size() > 1 &&
        d.positions.size() != d.transforms.size()) {
        return "motion samples of positions and transforms differ in number";
    }
    const size_t corners = d.faces.size() * 3;
    if (!d.normals.empty() && d.normals.size() != corners) {
        return "normal count does not match the corners";
    }
    for (const auto& [c, values] : d.uvw) {
        if (c < 1 || c > kMaxUVWChannels) {
            return "UV channel outside 1..16";
        }
        if (values.size() != corners) {
            return "UV count of channel " + std::to_string(c) + " does not match the corners";
        }
    }
    if (!d.faceMaterials.empty() && d.faceMaterials.size() != d.faces.size()) {
        return "face material count does not match the faces";
    }
    // There is no upper limit because shadeableFor wraps the id, but a negative one would become a
    // huge index when cast to size_t.
    for (int m : d.faceMaterials) {
        if (m < 0) {
            return "face material id below 0";
        }
    }
    return {};
}

std::unique_ptr<CoreMesh> CoreMesh::build(TraceScene& scene, CoreMeshData data,
                                          std::string& error) {
    error = validateCoreMesh(data);
    if (!error.empty()) {
        return nullptr;
    }
    std::unique_ptr<CoreMesh> mesh(new CoreMesh());
    // The longer list sets the count, with at least 1: one position sample and three transforms
    // make 3 samples.
    size_t samples = std::max(data.positions.size(), std::max<size_t>(data.transforms.size(), 1));
    std::vector<Vector> all;
    for (size_t k = 0; k < samples; ++k) {
        // The clamp repeats the single entry of a shorter list for each sample.
        const auto& p = data.positions[std::min(k, data.positions.size() - 1)];
        TraceTransform t = data.transforms.empty()
                               ? TraceTransform::identity()
                               : data.transforms[std::min(k, data.transforms.size() - 1)];
        std::vector<Vector> w;
        w.reserve(p.size());
        for (const Vector& v : p) {
            w.push_back(applyPoint(t, v));
        }
        // Samples follow one another in one array: vertex i of sample k is at k * p.size() + i,
        // which relies on the equal vertex counts checked before.
        all.insert(all.end(), w.begin(), w.end());
        mesh->world_.push_back(std::move(w));
    }
    // data.faces is read here, so data may be moved into the mesh only after this call.
    mesh->meshId_ = scene.addTriangleMesh(all, data.faces, int(samples));
    if (mesh->meshId_ < 0) {
        error = "the ray kernel refused the mesh";
        return nullptr;
    }
    mesh->data_ = std::move(data);
    mesh->parts_ = std::make_unique<Parts>(*mesh);
    return mesh;
}

// Defined where Parts is complete, because unique_ptr cannot delete the type that the header only
// declares.
CoreMesh::~CoreMesh() = default;

ShadeData* CoreMesh::shadeData() {
    return &parts_->data;
}

ShadeInstance* CoreMesh::shadeInstance() {
    return &parts_->instance;
}

UVWGenInterface* CoreMesh::uvwGen() {
    return &parts_->gen;
}

Shadeable* CoreMesh::shadeableFor(int face) const {
    if (materials.empty() || face < 0 || size_t(face) >= data_.faceMaterials.size()) {
        // A face without a material id takes the first of materials, or material when that list is
        // empty, which may be null.
        return materials.empty() ? material : materials[0];
    }
    // With 3 materials, id 5 picks 5 % 3 = 2.
    return materials[size_t(data_.faceMaterials[size_t(face)]) % materials.size()];
}

TraceTransform CoreMesh::objectToWorld(float time) const {
    const auto& ts = data_.transforms;
    if (ts.empty()) {
        return TraceTransform::identity();
    }
    int s0;
    float f;
    sampleAt(time, int(ts.size()), s0, f);
    return ts.size() == 1 ? ts[0] : lerpTransform(ts[size_t(s0)], ts[size_t(s0) + 1], f);
}

// Inverts the interpolated transform. Interpolating two inverses instead would not undo
// objectToWorld between samples.
TraceTransform CoreMesh::worldToObject(float time) const {
    return inverse(objectToWorld(time));
}

const std::vector<Vector>* CoreMesh::channel(int c) const {
    // If a channel number occurs twice, the first entry answers.
    for (const auto& [n, values] : data_.uvw) {
        if (n == c) {
            return &values;
        }
    }
    return nullptr;
}

bool CoreMesh::hasChannel(int c) const {
    return channel(c) != nullptr;
}

Vector CoreMesh::shadingNormal(const KovaContext& ctx) const {
    int f = ctx.hit.faceIndex;
    if (data_.normals.empty() || f < 0 || size_t(f) >= data_.faces.size()) {
        return ctx.hit.geometricNormal;
    }
    const float* b = ctx.hit.barycentrics;
    Vector n = data_.normals[size_t(f) * 3] * b[0] + data_.normals[size_t(f) * 3 + 1] * b[1] +
               data_.normals[size_t(f) * 3 + 2] * b[2];
    TraceTransform t = worldToObject(ctx.shutterTime);
    // World normal = (M^-1)^T n: the rows of the inverse dotted with n.
    Vector w(t.m.m[0].x * n.x + t.m.m[0].y * n.y + t.m.m[0].z * n.z,
             t.m.m[1].x * n.x + t.m.m[1].y * n.y + t.m.m[1].z * n.z,
             t.m.m[2].x * n.x + t.m.m[2].y * n.y + t.m.m[2].z * n.z);
    w = unit(w);
    // Corner normals that cancel out and a singular transform both end in a zero vector, which
    // must not reach shading as a normal.
    return finite(w) && dot(w, w) > 0.0f ? w : ctx.hit.geometricNormal;
}

// A missing channel gives the same zero as a real UVW of zero; hasChannel tells them apart.
Vector CoreMesh::uvw(const KovaContext& ctx, int c) const {
    const std::vector<Vector>* values = channel(c);
    int f = ctx.hit.faceIndex;
    if (!values || f < 0 || size_t(f) >= data_.faces.size()) {
        return Vector();
    }
    const float* b = ctx.hit.barycentrics;
    return (*values)[size_t(f) * 3] * b[0] + (*values)[size_t(f) * 3 + 1] * b[1] +
           (*values)[size_t(f) * 3 + 2] * b[2];
}

bool CoreMesh::bases(const KovaContext& ctx, int c, Vector out[3]) const {
    // Filled before the checks, so after a false return the tangents are zero and the normal is
    // still usable.
    out[0] = out[1] = Vector();
    out[2] = ctx.hit.geometricNormal;
    const std::vector<Vector>* values = channel(c);
    int f = ctx.hit.faceIndex;
    if (!values || f < 0 || size_t(f) >= data_.faces.size()) {
        return false;
    }
    Vector t0 = (*values)[size_t(f) * 3], t1 = (*values)[size_t(f) * 3 + 1],
           t2 = (*values)[size_t(f) * 3 + 2];
    float du1 = t1.x - t0.x, dv1 = t1.y - t0.y, du2 = t2.x - t0.x, dv2 = t2.y - t0.y;
    float det = du1 * dv2 - du2 * dv1;
    // det is twice the signed UV area. A mirrored map has a negative one and is accepted; NaN and
    // overflow are stopped along with zero.
    if (det == 0.0f || !std::isfinite(det)) {
        return false;
    }
    // e1 = dPdu du1 + dPdv dv1, e2 = dPdu du2 + dPdv dv2.
    const Vector& e1 = ctx.hit.e1;
    const Vector& e2 = ctx.hit.e2;
    // Cramer's rule for the two equations above. With UV edges (1, 0) and (1, 1), e1 = (2, 0, 0)
    // and e2 = (2, 2, 0), det is 1, dP/du is e1 = (2, 0, 0) and dP/dv is e2 - e1 = (0, 2, 0).
    out[0] = (e1 * dv2 - e2 * dv1) * (1.0f / det);
    out[1] = (e2 * du1 - e1 * du2) * (1.0f / det);
    return true;
}

void CoreMesh::derivatives(const KovaContext& ctx, int c, Vector out[2]) const {
    out[0] = out[1] = Vector();
    const std::vector<Vector>* values = channel(c);
    int f = ctx.hit.faceIndex;
    if (!values || f < 0 || size_t(f) >= data_.faces.size()) {
        return;
    }
    // dP = a e1 + b e2 in the triangle's plane, solved by least squares; dUVW = a d1 + b d2.
    const Vector& e1 = ctx.hit.e1;
    const Vector& e2 = ctx.hit.e2;
    float a11 = dot(e1, e1), a12 = dot(e1, e2), a22 = dot(e2, e2);
    float det = a11 * a22 - a12 * a12;
    // Written as a negated test so that a NaN determinant leaves through it too, with zero
    // derivatives.
    if (!(std::fabs(det) > 0.0f)) {
        return;
    }
    Vector t0 = (*values)[size_t(f) * 3];
    Vector d1 = (*values)[size_t(f) * 3 + 1] - t0;
    Vector d2 = (*values)[size_t(f) * 3 + 2] - t0;
    const Vector dp[2] = {ctx.dPdx, ctx.dPdy};
    for (int k = 0; k < 2; ++k) {
        float r1 = dot(dp[k], e1), r2 = dot(dp[k], e2);
        // For e1 = (2, 0, 0), e2 = (2, 2, 0) and dP = (0.5, 0, 0), det is 16 and r1 = r2 = 1, so a
        // = (8 - 4) / 16 = 0.25 and b = 0: a quarter of the first UV edge.
        float a = (a22 * r1 - a12 * r2) / det;
        float b = (a11 * r2 - a12 * r1) / det;
        out[k] = d1 * a + d2 * b;
    }
}

Vector CoreMesh::velocity(const KovaContext& ctx) const {
    int f = ctx.hit.faceIndex;
    int n = int(world_.size());
    if (n < 2 || f < 0 || size_t(f) >= data_.faces.size()) {
        return Vector();
    }
    int s0;
    float fr;
    // Vertices move in straight lines between samples, so the velocity is constant within a pair
    // and depends on the time only through s0.
    sampleAt(ctx.shutterTime, n, s0, fr);
    const TriangleIndices& tri = data_.faces[size_t(f)];
    Vector v;
    for (int k = 0; k < 3; ++k) {
        Vector a = world_[size_t(s0)][tri.v[k]], b = world_[size_t(s0) + 1][tri.v[k]];
        // Neighbouring samples are 1 / (n - 1) of the shutter apart, so the factor n - 1 turns a
        // step into motion per whole shutter: 5 units per step over 3 samples make 10.
        v = v + (b - a) * (ctx.hit.barycentrics[k] * float(n - 1));
    }
    return v;
}

} // namespace KUtils
