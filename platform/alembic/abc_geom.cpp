/*
 * Reads geometry, transforms and visibility out of Alembic objects through typed properties. Each
 * schema constructor opens one named compound below an object and then opens the properties inside
 * it quietly, so that an absent one stays invalid instead of raising an error. One property sets
 * the schema's sample count and time sampling: ".inherits" for transforms, ".faces" for face sets
 * and "P" for the other geometry. The get methods clear the caller's sample and fill in what is
 * stored at the chosen time or index, clamping an index for optional properties that hold fewer
 * samples. Transforms decode their operation stack once, at construction, and get supplies only
 * the channel values.
 */
#include "platform/alembic/abc_geom.h"

#include <cmath>

namespace Alembic::AbcGeom {

GeometryScope GetGeometryScope(const MetaData& md) {
    std::string s = md.get("geoScope");
    if (s == "con") {
        return kConstantScope;
    }
    if (s == "uni") {
        return kUniformScope;
    }
    if (s == "var") {
        return kVaryingScope;
    }
    if (s == "vtx") {
        return kVertexScope;
    }
    if (s == "fvr") {
        return kFacevaryingScope;
    }
    // Reached for any spelling other than the five above; the comparison is exact and
    // case-sensitive.
    return kUnknownScope;
}

IVisibilityProperty GetVisibilityProperty(const IObject& object) {
    ICompoundProperty props = object.getProperties();
    const PropertyHeader* header = props.getPropertyHeader("visible");
    // The header is checked before opening, so an object without the property, or with one of
    // another type, gives an invalid result and no error. kNoMatching leaves the interpretation
    // metadata out of the comparison.
    if (!header || !IVisibilityProperty::matches(*header, kNoMatching)) {
        return {};
    }
    return IVisibilityProperty(props, "visible", ErrorHandler::kQuietNoopPolicy, kNoMatching);
}

ObjectVisibility GetVisibility(const IObject& object, const ISampleSelector& sel) {
    IVisibilityProperty p = GetVisibilityProperty(object);
    // An object with no stored visibility is reported as deferred, the same answer as a stored
    // negative value, so callers cannot tell the two apart.
    if (!p.valid() || p.getNumSamples() == 0) {
        return kVisibilityDeferred;
    }
    int8_t v = p.getValue(sel);
    // Only the sign matters: -1 gives deferred, 0 hidden, and 1 or 5 both visible.
    return v < 0 ? kVisibilityDeferred : (v == 0 ? kVisibilityHidden : kVisibilityVisible);
}

void ISchemaBase::openSchema(const IObject& object, const char* name, const Argument& arg0) {
    // The policy starts as the object's own, or as throwing when there is no object to ask, and
    // arg0 may then replace it. The order matters, since apply overwrites what is already in the
    // variable.
    ErrorHandler::Policy policy =
        object.valid() ? object.getErrorHandlerPolicy() : ErrorHandler::kThrowPolicy;
    // apply needs a matching mode to write to, but the compound is opened by name alone, so the
    // value is dropped.
    SchemaInterpMatching unused = kStrictMatching;
    arg0.apply(policy, unused);
    if (!object.valid()) {
        if (policy == ErrorHandler::kThrowPolicy) {
            fail(std::string("schema ") + name + " asked of an invalid object");
        }
        // Under a quiet policy the schema stays default-constructed, which is why the derived
        // constructors test valid() before opening anything further.
        return;
    }
    ICompoundProperty props = object.getProperties();
    // Assigns only the ICompoundProperty part of this object. The sample count and time sampling
    // keep their defaults until takeSamplingOf is called.
    static_cast<ICompoundProperty&>(*this) = ICompoundProperty(props, name, policy);
}

ICompoundProperty ISchemaBase::optionalCompound(const char* name) const {
    if (!valid()) {
        return {};
    }
    const PropertyHeader* h = getPropertyHeader(name);
    // Looking at the header first makes absence an ordinary invalid result, even for a schema
    // whose policy is to throw.
    if (!h || !h->isCompound()) {
        return {};
    }
    return ICompoundProperty(*this, name, getErrorHandlerPolicy());
}

// With n = 1 and index 7 the result is index 0, so a constant property answers for each sample of
// an animated schema. Selection by time, negative indices and n = 0 pass through unchanged; the n
// > 0 test also keeps n - 1 from wrapping around.
ISampleSelector ISchemaBase::clampFor(size_t n, const ISampleSelector& sel) {
    if (!sel.isByTime() && sel.getRequestedIndex() >= 0 && n > 0 &&
        static_cast<size_t>(sel.getRequestedIndex()) >= n) {
        return ISampleSelector(static_cast<index_t>(n - 1));
    }
    return sel;
}

// ---- transforms

namespace {

// Gives the fixed channel count that sizes an operation's storage and decides how many stored
// values it consumes. The default case serves the single-axis rotations; it also covers
// out-of-range types, which the XformOp constructor rejects once its members are initialised.
size_t channelsOf(XformOperationType type) {
    switch (type) {
    case kScaleOperation:
    case kTranslateOperation:
        return 3;
    case kRotateOperation:
        return 4;
    case kMatrixOperation:
        return 16;
    default:
        return 1;
    }
}

constexpr double kPi = 3.14159265358979323846;

} // namespace

XformOp::XformOp(XformOperationType type, uint8_t hint)
    : m_type(type), m_hint(hint), m_channels(channelsOf(type), 0.0) {
    if (type < kScaleOperation || type > kRotateZOperation) {
        fail("unknown transform operation type " + std::to_string(static_cast<int>(type)));
    }
    // The zero-filled channels already mean "no change" for translation and single-axis rotation.
    // Scale needs ones, rotate needs a usable axis (z, with angle 0), and matrix needs a diagonal.
    if (type == kScaleOperation) {
        m_channels = {1.0, 1.0, 1.0};
    } else if (type == kRotateOperation) {
        m_channels = {0.0, 0.0, 1.0, 0.0};
    } else if (type == kMatrixOperation) {
        for (int i = 0; i < 4; ++i) {
            // The diagonal of a 4 by 4 matrix stored row by row sits at 0, 5, 10 and 15, hence the
            // step of 5.
            m_channels[static_cast<size_t>(i * 5)] = 1.0;
        }
    }
}

// The high four bits are the type and the low four the hint: 0x23 gives type 2, rotate, with hint
// 3. Types 7 to 15 fit in the byte but have no enumerator, so they are refused before the cast.
XformOp XformOp::fromEncoded(uint8_t encoded) {
    int type = encoded >> 4;
    if (type > kRotateZOperation) {
        fail("unknown transform operation type " + std::to_string(type));
    }
    return XformOp(static_cast<XformOperationType>(type), encoded & 0xF);
}

// Overwrites the first three channels only. On a rotate operation that replaces the axis and keeps
// the angle in channel 3.
void XformOp::setVector(const V3d& v) {
    if (m_channels.size() < 3) {
        fail("a vector set on a one-channel transform operation");
    }
    for (size_t i = 0; i < 3; ++i) {
        m_channels[i] = v[static_cast<int>(i)];
    }
}

void XformOp::setAxisAngle(const V3d& axis, double degrees) {
    if (m_type != kRotateOperation) {
        fail("an axis and angle set on an operation other than rotate");
    }
    // The axis is stored as given, without normalising; getMatrix does that when it needs a unit
    // vector.
    m_channels = {axis.x, axis.y, axis.z, degrees};
}

void XformOp::setMatrix(const M44d& m) {
    if (m_type != kMatrixOperation) {
        fail("a matrix set on an operation other than matrix");
    }
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            m_channels[static_cast<size_t>(r * 4 + c)] = m[r][c];
        }
    }
}

void XformOp::setAngle(double degrees) {
    if (m_channels.size() != 1) {
        fail("an angle set on an operation other than rotate x, y or z");
    }
    m_channels[0] = degrees;
}

// Builds the matrix from the channels on each call, so a changed channel shows up at once. The
// hint plays no part in it.
M44d XformOp::getMatrix() const {
    M44d m; // identity
    const auto& c = m_channels;
    switch (m_type) {
    case kScaleOperation:
        m.setScale(V3d(c[0], c[1], c[2]));
        break;
    case kTranslateOperation:
        m.setTranslation(V3d(c[0], c[1], c[2]));
        break;
    case kRotateOperation: {
        V3d axis(c[0], c[1], c[2]);
        // A zero-length axis has no direction to normalise, so such a rotation leaves the identity
        // in place.
        if (axis.length() > 0.0) {
            // Channels hold degrees and setAxisAngle is given radians: 90 becomes 90 * pi / 180,
            // about 1.5708.
            m.setAxisAngle(axis.normalized(), c[3] * kPi / 180.0);
        }
        break;
    }
    case kMatrixOperation:
        for (int r = 0; r < 4; ++r) {
            for (int k = 0; k < 4; ++k) {
                m[r][k] = c[static_cast<size_t>(r * 4 + k)];
            }
        }
        break;
    case kRotateXOperation:
        m.setAxisAngle(V3d(1, 0, 0), c[0] * kPi / 180.0);
        break;
    case kRotateYOperation:
        m.setAxisAngle(V3d(0, 1, 0), c[0] * kPi / 180.0);
        break;
    case kRotateZOperation:
        m.setAxisAngle(V3d(0, 0, 1), c[0] * kPi / 180.0);
        break;
    }
    return m;
}

size_t XformSample::getNumOpChannels() const {
    size_t n = 0;
    for (const auto& op : m_ops) {
        n += op.getNumChannels();
    }
    return n;
}

// Since points are row vectors, the operation added last acts on the point first. With translate
// (5,0,0) added before scale 2, the point (1,0,0) is scaled to (2,0,0) and then moved to (7,0,0).
// An empty stack gives the identity.
M44d XformSample::getMatrix() const {
    M44d ret;
    for (const auto& op : m_ops) {
        ret = op.getMatrix() * ret;
    }
    return ret;
}

IXformSchema::IXformSchema(const IObject& object, const Argument& arg0) {
    openSchema(object, getDefaultSchemaName(), arg0);
    if (!valid()) {
        return;
    }
    auto quiet = ErrorHandler::kQuietNoopPolicy;
    m_inherits = IBoolProperty(*this, ".inherits", quiet, kNoMatching);
    // ".inherits" stands for the whole schema here: its sample count and times are what
    // getNumSamples and getTimeSampling report, whatever ".vals" holds.
    takeSamplingOf(m_inherits);
    if (!m_inherits.valid()) {
        m_numSamples = 0;
    }
    m_notIdentity = IBoolProperty(*this, "isNotConstantIdentity", quiet, kNoMatching);
    m_childBounds = IBox3dProperty(*this, ".childBnds", quiet, kNoMatching);
    if (const PropertyHeader* h = getPropertyHeader(".ops")) {
        // The codes are one scalar sample of bytes whose extent is the number of operations. The
        // pod check must come before the read below, which writes straight into a byte buffer.
        if (!h->isScalar() || h->getDataType().getPod() != kUint8POD) {
            fail("transform operations of another data type");
        }
        IScalarProperty ops(*this, ".ops", quiet);
        if (ops.getNumSamples() > 0) {
            std::vector<uint8_t> codes(h->getDataType().getExtent());
            // Only sample 0 is read, so the types and order of the operations are the same at all
            // times and only their values can vary.
            ops.get(codes.data(), ISampleSelector(index_t{0}));
            for (uint8_t code : codes) {
                m_ops.push_back(XformOp::fromEncoded(code));
            }
        }
    }
    if (const PropertyHeader* h = getPropertyHeader(".vals")) {
        if (h->getDataType().getPod() != kFloat64POD) {
            fail("transform values of another data type");
        }
        // The values may be stored as a wide scalar or as an array. One of the two members is
        // opened to match, and get uses whichever is valid.
        if (h->isScalar()) {
            m_valsScalar = IScalarProperty(*this, ".vals", quiet);
        } else if (h->isArray()) {
            m_valsArray = IDoubleArrayProperty(*this, ".vals", quiet, kNoMatching);
        }
    }
}

bool IXformSchema::getInheritsXforms(const ISampleSelector& sel) const {
    // A transform that stores no flag inherits from its parent, matching the default in
    // XformSample.
    if (!m_inherits.valid() || m_inherits.getNumSamples() == 0) {
        return true;
    }
    return m_inherits.getValue(clampFor(m_inherits.getNumSamples(), sel)) != 0;
}

void IXformSchema::get(XformSample& out, const ISampleSelector& sel) const {
    // Cleared before the validity check, so a failed call leaves an empty sample rather than the
    // previous one.
    out.reset();
    if (!valid()) {
        fail("call on an invalid transform schema");
    }
    // Works on a copy, because this method is const and the member must keep its default channels
    // for the next call.
    std::vector<XformOp> ops = m_ops;
    size_t channels = 0;
    for (const auto& op : ops) {
        channels += op.getNumChannels();
    }
    std::vector<double> vals;
    if (m_valsScalar.valid() && m_valsScalar.getNumSamples() > 0) {
        vals.resize(m_valsScalar.getDataType().getExtent());
        m_valsScalar.get(vals.data(), clampFor(m_valsScalar.getNumSamples(), sel));
    } else if (m_valsArray.valid() && m_valsArray.getNumSamples() > 0) {
        auto s = m_valsArray.getValue(clampFor(m_valsArray.getNumSamples(), sel));
        vals.assign(s->get(), s->get() + s->size());
    }
    // Values must cover the channels exactly, or they would be dealt out to the wrong operations.
    // Translate, rotate and scale need 3 + 4 + 3 = 10. Having no values at all is allowed and
    // leaves the default channels.
    if (!vals.empty() && vals.size() != channels) {
        fail("transform values (" + std::to_string(vals.size()) + ") do not match its " +
             std::to_string(channels) + " operation channels");
    }
    size_t at = 0;
    for (auto& op : ops) {
        for (size_t c = 0; c < op.getNumChannels() && !vals.empty(); ++c) {
            // The position runs on across operations: in the stack of 10, translate takes values 0
            // to 2, rotate 3 to 6 and scale 7 to 9.
            op.setChannelValue(c, vals[at++]);
        }
        out.addOp(op);
    }
    out.setInheritsXforms(getInheritsXforms(sel));
}

// ---- shared geometry

void IGeomBaseSchema::openGeom(const IObject& object, const Argument& arg0) {
    openSchema(object, ".geom", arg0);
    m_object = object;
    if (!valid()) {
        return;
    }
    auto quiet = ErrorHandler::kQuietNoopPolicy;
    m_positions = IP3fArrayProperty(*this, "P", quiet, kNoMatching);
    m_velocities = IV3fArrayProperty(*this, ".velocities", quiet, kNoMatching);
    m_selfBounds = IBox3dProperty(*this, ".selfBnds", quiet, kNoMatching);
    m_uvs = IV2fGeomParam(*this, "uv", quiet, kNoMatching);
    // Positions define what a sample of the shape is, so an animated "uv" or velocity array does
    // not raise the reported sample count.
    takeSamplingOf(m_positions);
}

void IFaceSetHolder::getFaceSetNames(std::vector<std::string>& out) const {
    out.clear();
    if (!m_holder.valid()) {
        return;
    }
    for (size_t i = 0; i < m_holder.getNumChildren(); ++i) {
        // Other kinds of children may sit beside the face sets, so each header is tested by its
        // schema title. Names come out in child order.
        const ObjectHeader& h = m_holder.getChildHeader(i);
        if (IFaceSet::matches(h)) {
            out.push_back(h.getName());
        }
    }
}

bool IFaceSetHolder::hasFaceSet(const std::string& name) const {
    if (!m_holder.valid()) {
        return false;
    }
    const ObjectHeader* h = m_holder.getChildHeader(name);
    return h && IFaceSet::matches(*h);
}

IFaceSet IFaceSetHolder::getFaceSet(const std::string& name) const {
    if (!hasFaceSet(name)) {
        // An invalid holder has no policy of its own to consult, so that case goes to fail as
        // well.
        if (m_holder.valid() && m_holder.getErrorHandlerPolicy() != ErrorHandler::kThrowPolicy) {
            return {};
        }
        fail("no face set \"" + name + "\"");
    }
    // Opens the child by name and wraps it without repeating the schema check, which hasFaceSet
    // has just made.
    return IFaceSet(IObject(m_holder, name), kWrapExisting);
}

IFaceSetSchema::IFaceSetSchema(const IObject& object, const Argument& arg0) {
    openSchema(object, getDefaultSchemaName(), arg0);
    if (!valid()) {
        return;
    }
    m_faces = IInt32ArrayProperty(*this, ".faces", ErrorHandler::kQuietNoopPolicy, kNoMatching);
    takeSamplingOf(m_faces);
}

void IFaceSetSchema::get(Sample& out, const ISampleSelector& sel) const {
    out = Sample();
    m_faces.get(out.m_faces, sel);
}

namespace {

// Leaves out untouched when the property is absent or has no samples, so the caller's freshly
// reset defaults survive. The index clamp is repeated here because clampFor is a protected member
// that a free function cannot call.
template <class P, class S>
void readOptional(const P& property, S& out, const ISampleSelector& sel) {
    if (property.valid() && property.getNumSamples() > 0) {
        index_t n = static_cast<index_t>(property.getNumSamples());
        if (!sel.isByTime() && sel.getRequestedIndex() >= n) {
            property.get(out, ISampleSelector(n - 1));
        } else {
            property.get(out, sel);
        }
    }
}

// The counterpart of readOptional for single values, which are returned by getValue rather than
// filled in through a reference.
template <class P, class T>
void readScalarOptional(const P& property, T& out, const ISampleSelector& sel) {
    if (property.valid() && property.getNumSamples() > 0) {
        index_t n = static_cast<index_t>(property.getNumSamples());
        out = property.getValue(
            !sel.isByTime() && sel.getRequestedIndex() >= n ? ISampleSelector(n - 1) : sel);
    }
}

// Static with at most one sample of positions; homogeneous while the face or vertex counts and
// indices stay constant (the files' homogeneity bit of "P" is not set by the public writer even
// when every sample has the same size, so it cannot decide).
MeshTopologyVariance variance(const IP3fArrayProperty& positions,
                              std::initializer_list<const IInt32ArrayProperty*> topology) {
    if (!positions.valid() || positions.getNumSamples() <= 1) {
        return kConstantTopology;
    }
    for (const IInt32ArrayProperty* p : topology) {
        // An absent topology property is skipped rather than counted as changing. One that varies
        // is enough for the heterogenous answer; the arrays themselves are not compared.
        if (p->valid() && !p->isConstant()) {
            return kHeterogenousTopology;
        }
    }
    return kHomogenousTopology;
}

} // namespace

// ---- polygon meshes

IPolyMeshSchema::IPolyMeshSchema(const IObject& object, const Argument& arg0) {
    openGeom(object, arg0);
    // Face sets are children of the mesh object, not of its ".geom" compound, so the holder needs
    // the object itself.
    m_holder = object;
    if (!valid()) {
        return;
    }
    auto quiet = ErrorHandler::kQuietNoopPolicy;
    m_indices = IInt32ArrayProperty(*this, ".faceIndices", quiet, kNoMatching);
    m_counts = IInt32ArrayProperty(*this, ".faceCounts", quiet, kNoMatching);
    m_normals = IN3fGeomParam(*this, "N", quiet, kNoMatching);
}

MeshTopologyVariance IPolyMeshSchema::getTopologyVariance() const {
    return variance(m_positions, {&m_indices, &m_counts});
}

void IPolyMeshSchema::get(Sample& out, const ISampleSelector& sel) const {
    out.reset();
    if (!valid()) {
        fail("call on an invalid polygon-mesh schema");
    }
    // Positions define the schema's samples, so the selector goes to them as given. The properties
    // below may have fewer samples and are read with clamping.
    m_positions.get(out.m_positions, sel);
    readOptional(m_velocities, out.m_velocities, sel);
    readOptional(m_indices, out.m_indices, sel);
    readOptional(m_counts, out.m_counts, sel);
    readScalarOptional(m_selfBounds, out.m_selfBounds, sel);
}

// ---- subdivision surfaces

ISubDSchema::ISubDSchema(const IObject& object, const Argument& arg0) {
    openGeom(object, arg0);
    m_holder = object;
    if (!valid()) {
        return;
    }
    auto quiet = ErrorHandler::kQuietNoopPolicy;
    m_indices = IInt32ArrayProperty(*this, ".faceIndices", quiet, kNoMatching);
    m_counts = IInt32ArrayProperty(*this, ".faceCounts", quiet, kNoMatching);
    m_creaseIndices = IInt32ArrayProperty(*this, ".creaseIndices", quiet, kNoMatching);
    m_creaseLengths = IInt32ArrayProperty(*this, ".creaseLengths", quiet, kNoMatching);
    m_creaseSharpnesses = IFloatArrayProperty(*this, ".creaseSharpnesses", quiet, kNoMatching);
    m_cornerIndices = IInt32ArrayProperty(*this, ".cornerIndices", quiet, kNoMatching);
    m_cornerSharpnesses = IFloatArrayProperty(*this, ".cornerSharpnesses", quiet, kNoMatching);
    m_holes = IInt32ArrayProperty(*this, ".holes", quiet, kNoMatching);
    m_scheme = IStringProperty(*this, ".scheme", quiet, kNoMatching);
    m_interpolateBoundary = IInt32Property(*this, ".interpolateBoundary", quiet, kNoMatching);
    m_fvInterpolateBoundary =
        IInt32Property(*this, ".faceVaryingInterpolateBoundary", quiet, kNoMatching);
    m_fvPropagateCorners =
        IInt32Property(*this, ".faceVaryingPropagateCorners", quiet, kNoMatching);
}

MeshTopologyVariance ISubDSchema::getTopologyVariance() const {
    return variance(m_positions, {&m_indices, &m_counts});
}

void ISubDSchema::get(Sample& out, const ISampleSelector& sel) const {
    out.reset();
    if (!valid()) {
        fail("call on an invalid subdivision-surface schema");
    }
    // Positions come first and without clamping, as for polygon meshes. Creases, corners, holes
    // and the options are frequently absent and then keep the values that reset gave them.
    m_positions.get(out.m_positions, sel);
    readOptional(m_velocities, out.m_velocities, sel);
    readOptional(m_indices, out.m_indices, sel);
    readOptional(m_counts, out.m_counts, sel);
    readOptional(m_creaseIndices, out.m_creaseIndices, sel);
    readOptional(m_creaseLengths, out.m_creaseLengths, sel);
    readOptional(m_creaseSharpnesses, out.m_creaseSharpnesses, sel);
    readOptional(m_cornerIndices, out.m_cornerIndices, sel);
    readOptional(m_cornerSharpnesses, out.m_cornerSharpnesses, sel);
    readOptional(m_holes, out.m_holes, sel);
    readScalarOptional(m_scheme, out.m_scheme, sel);
    readScalarOptional(m_interpolateBoundary, out.m_interpolateBoundary, sel);
    readScalarOptional(m_fvInterpolateBoundary, out.m_fvInterpolateBoundary, sel);
    readScalarOptional(m_fvPropagateCorners, out.m_fvPropagateCorners, sel);
    readScalarOptional(m_selfBounds, out.m_selfBounds, sel);
}

// ---- curves

ICurvesSchema::ICurvesSchema(const IObject& object, const Argument& arg0) {
    openGeom(object, arg0);
    if (!valid()) {
        return;
    }
    auto quiet = ErrorHandler::kQuietNoopPolicy;
    m_numVertices = IInt32ArrayProperty(*this, "nVertices", quiet, kNoMatching);
    if (const PropertyHeader* h = getPropertyHeader("curveBasisAndType")) {
        // Only a scalar of exactly four bytes is accepted, because get reads it into a four-byte
        // buffer.
        if (h->isScalar() && h->getDataType() == DataType(kUint8POD, 4)) {
            m_basisAndTypeRaw = IScalarProperty(*this, "curveBasisAndType", quiet);
        }
    }
    m_widths = IFloatGeomParam(*this, "width", quiet, kNoMatching);
    // The second name is tried only if the first did not open, so "width" wins when both exist.
    if (!m_widths.valid()) {
        m_widths = IFloatGeomParam(*this, ".widths", quiet, kNoMatching);
    }
    m_normals = IN3fGeomParam(*this, "N", quiet, kNoMatching);
    m_weights = IFloatArrayProperty(*this, "w", quiet, kNoMatching);
    m_orders = IUcharArrayProperty(*this, ".orders", quiet, kNoMatching);
    m_knots = IFloatArrayProperty(*this, ".knots", quiet, kNoMatching);
}

MeshTopologyVariance ICurvesSchema::getTopologyVariance() const {
    return variance(m_positions, {&m_numVertices});
}

void ICurvesSchema::get(Sample& out, const ISampleSelector& sel) const {
    out.reset();
    if (!valid()) {
        fail("call on an invalid curves schema");
    }
    m_positions.get(out.m_positions, sel);
    readOptional(m_velocities, out.m_velocities, sel);
    readOptional(m_numVertices, out.m_numVertices, sel);
    readOptional(m_weights, out.m_weights, sel);
    readOptional(m_orders, out.m_orders, sel);
    readOptional(m_knots, out.m_knots, sel);
    readScalarOptional(m_selfBounds, out.m_selfBounds, sel);
    // Without this property the sample keeps its defaults: cubic, non-periodic, no basis.
    if (m_basisAndTypeRaw.valid() && m_basisAndTypeRaw.getNumSamples() > 0) {
        uint8_t b[4] = {};
        auto n = static_cast<index_t>(m_basisAndTypeRaw.getNumSamples());
        m_basisAndTypeRaw.get(
            b, !sel.isByTime() && sel.getRequestedIndex() >= n ? ISampleSelector(n - 1) : sel);
        // Bytes 0, 1 and 2 are type, wrap and basis, so 0, 1, 2 reads as cubic, periodic,
        // B-spline. The fourth byte is not used.
        out.m_type = static_cast<CurveType>(b[0]);
        out.m_wrap = static_cast<CurvePeriodicity>(b[1]);
        out.m_basis = static_cast<BasisType>(b[2]);
    }
}

// ---- points

IPointsSchema::IPointsSchema(const IObject& object, const Argument& arg0) {
    openGeom(object, arg0);
    if (!valid()) {
        return;
    }
    auto quiet = ErrorHandler::kQuietNoopPolicy;
    m_ids = IUInt64ArrayProperty(*this, ".pointIds", quiet, kNoMatching);
    // Widths are opened as a parameter of their own and are not copied into the sample by get.
    m_widths = IFloatGeomParam(*this, ".widths", quiet, kNoMatching);
}

void IPointsSchema::get(Sample& out, const ISampleSelector& sel) const {
    out.reset();
    if (!valid()) {
        fail("call on an invalid points schema");
    }
    m_positions.get(out.m_positions, sel);
    readOptional(m_velocities, out.m_velocities, sel);
    readOptional(m_ids, out.m_ids, sel);
    readScalarOptional(m_selfBounds, out.m_selfBounds, sel);
}

} // namespace Alembic::AbcGeom
