// The geometry layer of the Alembic stand-in (namespace Alembic::AbcGeom): geometry parameters,
// visibility, and the schemas of transforms, polygon meshes, subdivision surfaces, curves,
// points and face sets, with the property names that files written by the public library use.
#pragma once

#include "platform/alembic/abc.h"

#include <optional>

namespace Alembic::AbcGeom {

using namespace Alembic::Abc;

// How many values of a geometry parameter there are per element of the geometry.
enum GeometryScope {
    // On a cube of 6 quads, constant means 1 value, uniform 6 (one per face), varying and vertex
    // 8, and facevarying 24 (one per face corner).
    kConstantScope = 0,
    kUniformScope = 1,
    kVaryingScope = 2,
    kVertexScope = 3,
    kFacevaryingScope = 4,
    // Set apart from the run 0 to 4. It is also the scope of a parameter sample that has not been
    // filled.
    kUnknownScope = 127
};

// From the metadata key "geoScope": "con", "uni", "var", "vtx", "fvr"; anything else unknown.
GeometryScope GetGeometryScope(const MetaData& md);

// How far a shape's connectivity changes over time. Constant means at most one sample of
// positions, homogenous means points move while counts and indices stay fixed, and heterogenous
// means a count or index array varies, so connectivity must be read again for each sample.
enum MeshTopologyVariance {
    kConstantTopology = 0,
    kHomogenousTopology = 1,
    kHeterogenousTopology = 2
};

// A geometry parameter: either a plain array property, or a compound of that name (metadata
// "isGeomParam=true", "podName", "podExtent") holding ".vals" and the uint32 ".indices".
template <class TRAITS>
class ITypedGeomParam {
public:
    using value_type = typename TRAITS::value_type;
    using prop_type = ITypedArrayProperty<TRAITS>;
    using samp_type = TypedArraySample<TRAITS>;
    using samp_ptr_type = std::shared_ptr<samp_type>;

    // One reading of the parameter. The values are shared pointers, so they outlive the parameter
    // and a later reset of this sample for as long as someone holds them.
    class Sample {
    public:
        const samp_ptr_type& getVals() const { return m_vals; }
        const UInt32ArraySamplePtr& getIndices() const { return m_indices; }
        GeometryScope getScope() const { return m_scope; }
        // Null indices mean one stored value per element in order. Otherwise element i takes the
        // value at position indices[i]: values {a, b} with indices {0, 1, 1} stand for a, b, b.
        bool isIndexed() const { return m_indices != nullptr; }
        bool valid() const { return m_vals != nullptr; }
        // Assigning a new sample drops both pointers and puts the scope back to unknown.
        void reset() { *this = Sample(); }

    private:
        friend class ITypedGeomParam;
        samp_ptr_type m_vals;
        UInt32ArraySamplePtr m_indices;
        GeometryScope m_scope = kUnknownScope;
    };

    ITypedGeomParam() = default;
    // Finds the header by name, checks it against the traits, then opens either the compound with
    // its two children or the plain array. The two optional arguments may carry an error policy or
    // a matching mode, in either position.
    ITypedGeomParam(const ICompoundProperty& parent, const std::string& name,
                    const Argument& arg0 = Argument(), const Argument& arg1 = Argument()) {
        // Defaults first, then the arguments in order, so arg1 wins if both set the same thing.
        ErrorHandler::Policy policy =
            parent.valid() ? parent.getErrorHandlerPolicy() : ErrorHandler::kThrowPolicy;
        SchemaInterpMatching matching = kStrictMatching;
        arg0.apply(policy, matching);
        arg1.apply(policy, matching);
        const PropertyHeader* header = parent.valid() ? parent.getPropertyHeader(name) : nullptr;
        // An invalid parent, a missing property and one of another type all end here: an error
        // under the throwing policy, otherwise a parameter that reports itself invalid.
        if (!header || !matches(*header, matching)) {
            if (policy == ErrorHandler::kThrowPolicy) {
                fail("no geometry parameter \"" + name + "\" of the requested type");
            }
            return;
        }
        // Kept as a copy, so that name, metadata and scope can be asked for without going back to
        // the parent.
        m_header = *header;
        if (header->isCompound()) {
            m_compound = ICompoundProperty(parent, name, policy);
            // The children are opened with kNoMatching, because the compound's own metadata has
            // already been matched above and carries the interpretation.
            m_vals = prop_type(m_compound, ".vals", policy, kNoMatching);
            m_indices = IUInt32ArrayProperty(m_compound, ".indices", policy, kNoMatching);
            m_isIndexed = true;
        } else {
            m_vals = prop_type(parent, name, policy, kNoMatching);
        }
    }

    // An array of the traits' data type, or a geometry-parameter compound naming it.
    static bool matches(const PropertyHeader& header,
                        SchemaInterpMatching matching = kStrictMatching) {
        const MetaData& md = header.getMetaData();
        if (header.isCompound()) {
            // The extent is compared as text, since metadata holds strings: a two-component type
            // looks for "2". Interpretation counts only under strict matching, so kNoMatching
            // accepts any parameter with the right base type and extent.
            return md.get("isGeomParam") == "true" &&
                   md.get("podName") == PODName(TRAITS::pod_enum) &&
                   md.get("podExtent") == std::to_string(TRAITS::extent) &&
                   (matching != kStrictMatching ||
                    md.get("interpretation") == TRAITS::interpretation());
        }
        return prop_type::matches(header, matching);
    }

    // An indexed parameter needs both children, because values without their indices cannot be
    // assigned to elements.
    bool valid() const { return m_vals.valid() && (!m_isIndexed || m_indices.valid()); }
    explicit operator bool() const { return valid(); }
    bool isIndexed() const { return m_isIndexed; }
    const PropertyHeader& getHeader() const { return m_header; }
    const std::string& getName() const { return m_header.getName(); }
    const MetaData& getMetaData() const { return m_header.getMetaData(); }
    GeometryScope getScope() const { return GetGeometryScope(m_header.getMetaData()); }
    // Counts samples of the values alone. For an indexed parameter the indices are a property of
    // their own, which is why isConstant asks both.
    size_t getNumSamples() const { return m_vals.getNumSamples(); }
    bool isConstant() const {
        return m_vals.isConstant() && (!m_isIndexed || m_indices.isConstant());
    }
    TimeSamplingPtr getTimeSampling() const { return m_vals.getTimeSampling(); }
    const prop_type& getValueProperty() const { return m_vals; }
    const IUInt32ArrayProperty& getIndexProperty() const { return m_indices; }

    // The values and, for an indexed parameter, the indices as stored.
    void getIndexed(Sample& out, const ISampleSelector& sel = {}) const {
        // Starts from an empty sample so that nothing of an earlier reading remains, in particular
        // old indices when the parameter is not indexed.
        out = Sample();
        m_vals.get(out.m_vals, sel);
        if (m_isIndexed) {
            // The same selector goes to values and indices, so the two arrays belong to the same
            // request.
            m_indices.get(out.m_indices, sel);
        }
        out.m_scope = getScope();
    }
    Sample getIndexedValue(const ISampleSelector& sel = {}) const {
        Sample s;
        getIndexed(s, sel);
        return s;
    }

private:
    PropertyHeader m_header;
    ICompoundProperty m_compound;
    prop_type m_vals;
    IUInt32ArrayProperty m_indices;
    // Records which form was opened. It is set for a compound even if its children did not open,
    // and valid() then reports the failure.
    bool m_isIndexed = false;
};

using IFloatGeomParam = ITypedGeomParam<Float32TPTraits>;
using IDoubleGeomParam = ITypedGeomParam<Float64TPTraits>;
using IInt32GeomParam = ITypedGeomParam<Int32TPTraits>;
using IUInt32GeomParam = ITypedGeomParam<Uint32TPTraits>;
using IStringGeomParam = ITypedGeomParam<StringTPTraits>;
using IV2fGeomParam = ITypedGeomParam<V2fTPTraits>;
using IV3fGeomParam = ITypedGeomParam<V3fTPTraits>;
using IN3fGeomParam = ITypedGeomParam<N3fTPTraits>;
using IP3fGeomParam = ITypedGeomParam<P3fTPTraits>;
using IC3fGeomParam = ITypedGeomParam<C3fTPTraits>;
using IC4fGeomParam = ITypedGeomParam<C4fTPTraits>;

// Visibility: the scalar int8 property "visible" of an object's top compound.
enum ObjectVisibility { kVisibilityDeferred = -1, kVisibilityHidden = 0, kVisibilityVisible = 1 };
using IVisibilityProperty = ICharProperty;
// Invalid when the object has no "visible" property of that type.
IVisibilityProperty GetVisibilityProperty(const IObject& object);
// The stored value at sel, deferred when there is none.
ObjectVisibility GetVisibility(const IObject& object, const ISampleSelector& sel = {});

// The schema compound of an object (".geom", ".xform", ".faceset") and what all schemas share.
class ISchemaBase : public ICompoundProperty {
public:
    // An invalid schema with zero samples, as left behind by a quiet failure to open.
    ISchemaBase() = default;

    size_t getNumSamples() const { return m_numSamples; }
    // Not null even for a schema that never opened, since the member starts with a default
    // TimeSampling.
    TimeSamplingPtr getTimeSampling() const { return m_timeSampling; }
    // Zero samples count as constant too, so check getNumSamples before reading the first one.
    bool isConstant() const { return m_numSamples <= 1; }
    // Invalid when the schema has none.
    ICompoundProperty getArbGeomParams() const { return optionalCompound(".arbGeomParams"); }
    ICompoundProperty getUserProperties() const { return optionalCompound(".userProperties"); }

protected:
    // Opens the compound name of object's properties; invalid (or a throw) when absent.
    void openSchema(const IObject& object, const char* name, const Argument& arg0);
    // Looks up a child compound of the schema. Absence, or a property of that name which is no
    // compound, gives an invalid result under any policy.
    ICompoundProperty optionalCompound(const char* name) const;
    // The time sampling and sample count of the property that defines the schema's samples.
    template <class P>
    void takeSamplingOf(const P& property) {
        // An invalid property leaves count and sampling as they were, so a schema without its
        // defining property reports zero samples.
        if (property.valid()) {
            m_numSamples = property.getNumSamples();
            m_timeSampling = property.getTimeSampling();
        }
    }
    // A sample index for a property of n samples at sel (index selectors are clamped to the
    // property's samples: a constant property has one sample where the schema has many).
    static ISampleSelector clampFor(size_t n, const ISampleSelector& sel);

    size_t m_numSamples = 0;
    TimeSamplingPtr m_timeSampling = std::make_shared<TimeSampling>();
};

// The numbers are part of the stored format: they form the high four bits of an operation byte.
// The XformOp constructor also relies on them running from scale to rotate z without gaps, so new
// values cannot be slipped in between.
enum XformOperationType {
    kScaleOperation = 0,
    kTranslateOperation = 1,
    kRotateOperation = 2,
    kMatrixOperation = 3,
    kRotateXOperation = 4,
    kRotateYOperation = 5,
    kRotateZOperation = 6
};

// Stored in the low four bits of an operation byte. Hints tell what a translation is for, such as
// one half of a pivot; they are carried along and do not affect the computed matrix.
enum TranslateHint {
    kTranslateHint = 0,
    kScalePivotTranslationHint = 1,
    kScalePivotPointHint = 2,
    kRotatePivotTranslationHint = 3,
    kRotatePivotPointHint = 4
};

// One operation of a transform stack: type, hint and channels (scale 3, translate 3, rotate
// axis 3 then degrees, matrix 16 row by row, rotate x/y/z 1).
class XformOp {
public:
    // A translation by zero, which is the identity.
    XformOp() : XformOp(kTranslateOperation, 0) {}
    // Starts with channels that leave points unchanged, whatever the type, so an operation without
    // stored values has no effect. Throws for a type outside the enumeration.
    XformOp(XformOperationType type, uint8_t hint = 0);
    // From the stored byte: type * 16 + hint. Throws for an unknown type.
    static XformOp fromEncoded(uint8_t encoded);
    // The reverse of fromEncoded: rotate with hint 3 gives 2 * 16 + 3 = 35. The mask keeps a hint
    // above 15 from spilling into the type bits.
    uint8_t getOpEncoding() const { return static_cast<uint8_t>(m_type << 4 | (m_hint & 0xF)); }

    XformOperationType getType() const { return m_type; }
    uint8_t getHint() const { return m_hint; }
    size_t getNumChannels() const { return m_channels.size(); }
    // at() checks the index, so one beyond the operation's channel count throws std::out_of_range;
    // the setter below does the same.
    double getChannelValue(size_t i) const { return m_channels.at(i); }
    void setChannelValue(size_t i, double v) { m_channels.at(i) = v; }
    bool isTranslateOp() const { return m_type == kTranslateOperation; }
    bool isScaleOp() const { return m_type == kScaleOperation; }
    bool isMatrixOp() const { return m_type == kMatrixOperation; }

    // These setters check the operation's shape before writing and fail on a mismatch, so the
    // number of channels stays the one its type calls for.
    void setVector(const V3d& v);
    void setAxisAngle(const V3d& axis, double degrees);
    void setMatrix(const M44d& m);
    void setAngle(double degrees); // rotate x, y, z
    // The operation's own matrix (row vectors: p' = p * M).
    M44d getMatrix() const;

private:
    XformOperationType m_type;
    uint8_t m_hint;
    // The length is fixed by the type at construction and kept by all setters. IXformSchema::get
    // relies on this when it deals out the stored values. Angles are in degrees.
    std::vector<double> m_channels;
};

// One evaluated transform: the operations with their values at a time, plus whether the parent's
// transform applies. It holds copies, so changing it does not touch the schema it was read from.
class XformSample {
public:
    // The order of the calls matters, since getMatrix multiplies in that order.
    void addOp(const XformOp& op) { m_ops.push_back(op); }
    size_t getNumOps() const { return m_ops.size(); }
    // The sum over all operations, which is the number of values one stored sample needs: scale
    // and rotate x make 3 + 1 = 4.
    size_t getNumOpChannels() const;
    const XformOp& getOp(size_t i) const { return m_ops.at(i); }
    const XformOp& operator[](size_t i) const { return m_ops.at(i); }
    XformOp& operator[](size_t i) { return m_ops.at(i); }
    const std::vector<XformOp>& getOps() const { return m_ops; }
    bool getInheritsXforms() const { return m_inherits; }
    void setInheritsXforms(bool inherits) { m_inherits = inherits; }
    // The ops multiplied in order, each on the left of what went before: M = op_k ... op_0.
    M44d getMatrix() const;
    void reset() { *this = XformSample(); }

private:
    std::vector<XformOp> m_ops;
    // True by default, as a transform normally applies on top of its parent.
    bool m_inherits = true;
};

// Splits a transform into what is fixed and what may vary. The constructor decodes the operation
// codes once, and get combines them with the values found at the selector, so that repeated reads
// do not decode again.
class IXformSchema : public ISchemaBase {
public:
    static const char* getSchemaTitle() { return "AbcGeom_Xform_v3"; }
    static const char* getDefaultSchemaName() { return ".xform"; }

    IXformSchema() = default;
    IXformSchema(const IObject& object, const Argument& arg0 = Argument());

    // Replaces the contents of out. Throws on an invalid schema and when the stored values do not
    // fit the operations.
    void get(XformSample& out, const ISampleSelector& sel = {}) const;
    XformSample getValue(const ISampleSelector& sel = {}) const {
        XformSample s;
        get(s, sel);
        return s;
    }
    // Can be asked without reading the values. True when nothing is stored.
    bool getInheritsXforms(const ISampleSelector& sel = {}) const;
    size_t getNumOps() const { return m_ops.size(); }
    // No sample differs from the identity ("isNotConstantIdentity" absent).
    bool isConstantIdentity() const { return !m_notIdentity.valid(); }
    const IBox3dProperty& getChildBoundsProperty() const { return m_childBounds; }

private:
    IBoolProperty m_inherits;
    std::vector<XformOp> m_ops; // the stack with default channels
    // At most one of these two is valid, depending on whether ".vals" is stored as a scalar or an
    // array. If neither is, the operations keep their default channels.
    IScalarProperty m_valsScalar;
    IDoubleArrayProperty m_valsArray;
    IBoolProperty m_notIdentity;
    IBox3dProperty m_childBounds;
};

// What polygon meshes, subdivision surfaces, curves and points share: positions, velocities,
// self bounds, uvs and the face sets below the object.
class IGeomBaseSchema : public ISchemaBase {
public:
    const IP3fArrayProperty& getPositionsProperty() const { return m_positions; }
    const IV3fArrayProperty& getVelocitiesProperty() const { return m_velocities; }
    const IBox3dProperty& getSelfBoundsProperty() const { return m_selfBounds; }
    // Not part of the samples that get returns; like normals and widths, it is read separately
    // through its parameter, with its own sample count.
    const IV2fGeomParam& getUVsParam() const { return m_uvs; }

protected:
    // Must run before a derived constructor opens its own properties, because those live in the
    // compound opened here.
    void openGeom(const IObject& object, const Argument& arg0);

    IObject m_object;
    // Sets the sample count and time sampling of the whole shape.
    IP3fArrayProperty m_positions;
    IV3fArrayProperty m_velocities;
    IBox3dProperty m_selfBounds;
    IV2fGeomParam m_uvs;
};

// A named subset of a mesh's faces, stored as a list of face numbers in a child object of the
// mesh.
class IFaceSetSchema : public ISchemaBase {
public:
    static const char* getSchemaTitle() { return "AbcGeom_FaceSet_v1"; }
    static const char* getDefaultSchemaName() { return ".faceset"; }

    class Sample {
    public:
        const Int32ArraySamplePtr& getFaces() const { return m_faces; }
        // False until a face array has been read. An empty array still counts as valid, as the
        // pointer is then set.
        bool valid() const { return m_faces != nullptr; }

    private:
        friend class IFaceSetSchema;
        Int32ArraySamplePtr m_faces;
    };

    IFaceSetSchema() = default;
    IFaceSetSchema(const IObject& object, const Argument& arg0 = Argument());
    // Replaces out, then reads the face list at the selector without clamping, since ".faces"
    // itself defines the samples.
    void get(Sample& out, const ISampleSelector& sel = {}) const;
    Sample getValue(const ISampleSelector& sel = {}) const {
        Sample s;
        get(s, sel);
        return s;
    }
    const IInt32ArrayProperty& getFacesProperty() const { return m_faces; }

private:
    IInt32ArrayProperty m_faces;
};

// An object wrapped in its schema. matches() compares the metadata "schema" with the schema's
// title under kStrictMatching; kNoMatching accepts any object.
template <class SCHEMA>
class ISchemaObject : public IObject {
public:
    using schema_type = SCHEMA;

    ISchemaObject() = default;
    // Wraps an object that is already open. An invalid one leaves the schema default-constructed
    // instead of calling its constructor, which would fail under the throwing policy.
    ISchemaObject(const IObject& object, WrapExistingFlag, const Argument& arg0 = Argument())
        : IObject(object) {
        if (object.valid()) {
            m_schema = SCHEMA(object, arg0);
        }
    }
    // Opens the child by name, then hands over to the wrapping constructor. The same argument
    // governs both steps, so a quiet policy covers a missing child as well as a missing schema.
    ISchemaObject(const IObject& parent, const std::string& name, const Argument& arg0 = Argument())
        : ISchemaObject(IObject(parent, name, arg0), kWrapExisting, arg0) {}

    // Needs only metadata, so a child can be tested by its header before it is opened.
    static bool matches(const MetaData& md, SchemaInterpMatching matching = kStrictMatching) {
        return matching == kNoMatching || md.get("schema") == SCHEMA::getSchemaTitle();
    }
    static bool matches(const ObjectHeader& header,
                        SchemaInterpMatching matching = kStrictMatching) {
        return matches(header.getMetaData(), matching);
    }

    // Hides IObject::valid and asks for more: the object may be fine while its schema compound is
    // missing.
    bool valid() const { return IObject::valid() && m_schema.valid(); }
    explicit operator bool() const { return valid(); }
    const SCHEMA& getSchema() const { return m_schema; }
    SCHEMA& getSchema() { return m_schema; }

private:
    SCHEMA m_schema;
};

using IXform = ISchemaObject<IXformSchema>;
using IFaceSet = ISchemaObject<IFaceSetSchema>;

// Meshes and subdivision surfaces: face sets are child objects of the face-set schema.
class IFaceSetHolder {
public:
    void getFaceSetNames(std::vector<std::string>& out) const;
    // False also for a child that has this name but another schema.
    bool hasFaceSet(const std::string& name) const;
    // Throws (or is invalid under a quiet policy) when there is no such face set.
    IFaceSet getFaceSet(const std::string& name) const;

protected:
    // Set by the mesh and subdivision constructors. While it is invalid there are no names to list
    // and hasFaceSet answers false.
    IObject m_holder;
};

// Combines the shared geometry with face sets. Connectivity is stored flat: the counts say how
// many entries of the index array each face takes, so counts {4, 3} split seven indices into a
// quad and a triangle.
class IPolyMeshSchema : public IGeomBaseSchema, public IFaceSetHolder {
public:
    static const char* getSchemaTitle() { return "AbcGeom_PolyMesh_v1"; }
    // openGeom uses this same name as a literal, so the two must be changed together.
    static const char* getDefaultSchemaName() { return ".geom"; }

    class Sample {
    public:
        const P3fArraySamplePtr& getPositions() const { return m_positions; }
        const V3fArraySamplePtr& getVelocities() const { return m_velocities; }
        const Int32ArraySamplePtr& getFaceIndices() const { return m_indices; }
        const Int32ArraySamplePtr& getFaceCounts() const { return m_counts; }
        const Box3d& getSelfBounds() const { return m_selfBounds; }
        // Positions, indices and counts are the least a mesh needs. Velocities and bounds may be
        // missing from a valid sample.
        bool valid() const { return m_positions && m_indices && m_counts; }
        void reset() { *this = Sample(); }

    private:
        friend class IPolyMeshSchema;
        P3fArraySamplePtr m_positions;
        V3fArraySamplePtr m_velocities;
        Int32ArraySamplePtr m_indices;
        Int32ArraySamplePtr m_counts;
        // Keeps its default value when the file stores no bounds; valid() does not tell.
        Box3d m_selfBounds;
    };

    IPolyMeshSchema() = default;
    IPolyMeshSchema(const IObject& object, const Argument& arg0 = Argument());

    // Judged from the positions' sample count and the two connectivity arrays, without reading any
    // sample data.
    MeshTopologyVariance getTopologyVariance() const;
    // Positions are read at the selector as given. The other arrays clamp an index to their last
    // sample, so connectivity stored once serves all frames.
    void get(Sample& out, const ISampleSelector& sel = {}) const;
    Sample getValue(const ISampleSelector& sel = {}) const {
        Sample s;
        get(s, sel);
        return s;
    }
    const IInt32ArrayProperty& getFaceIndicesProperty() const { return m_indices; }
    const IInt32ArrayProperty& getFaceCountsProperty() const { return m_counts; }
    const IN3fGeomParam& getNormalsParam() const { return m_normals; }

private:
    IInt32ArrayProperty m_indices;
    IInt32ArrayProperty m_counts;
    // Read through getNormalsParam, because normals can be indexed and have a scope of their own
    // that the plain sample has no place for.
    IN3fGeomParam m_normals;
};

// A polygon cage with the same flat connectivity as a polygon mesh, plus the creases, corners,
// holes and boundary options that steer its subdivision.
class ISubDSchema : public IGeomBaseSchema, public IFaceSetHolder {
public:
    static const char* getSchemaTitle() { return "AbcGeom_SubD_v1"; }
    static const char* getDefaultSchemaName() { return ".geom"; }

    class Sample {
    public:
        const P3fArraySamplePtr& getPositions() const { return m_positions; }
        const V3fArraySamplePtr& getVelocities() const { return m_velocities; }
        const Int32ArraySamplePtr& getFaceIndices() const { return m_indices; }
        const Int32ArraySamplePtr& getFaceCounts() const { return m_counts; }
        // Creases are stored flat as well: lengths {3, 2} take five indices, the first three for
        // one crease and the last two for the next, with one sharpness per crease.
        const Int32ArraySamplePtr& getCreaseIndices() const { return m_creaseIndices; }
        const Int32ArraySamplePtr& getCreaseLengths() const { return m_creaseLengths; }
        const FloatArraySamplePtr& getCreaseSharpnesses() const { return m_creaseSharpnesses; }
        // Corners pair up by position: each vertex number here goes with the sharpness at the same
        // place in the corner sharpness array.
        const Int32ArraySamplePtr& getCornerIndices() const { return m_cornerIndices; }
        const FloatArraySamplePtr& getCornerSharpnesses() const { return m_cornerSharpnesses; }
        // Numbers of the faces that are to be left out of the surface.
        const Int32ArraySamplePtr& getHoles() const { return m_holes; }
        const std::string& getSubdivisionScheme() const { return m_scheme; }
        int32_t getInterpolateBoundary() const { return m_interpolateBoundary; }
        int32_t getFaceVaryingInterpolateBoundary() const { return m_fvInterpolateBoundary; }
        int32_t getFaceVaryingPropagateCorners() const { return m_fvPropagateCorners; }
        const Box3d& getSelfBounds() const { return m_selfBounds; }
        // The same minimum as for polygon meshes. Missing creases, corners or holes are null
        // pointers, so test them before use.
        bool valid() const { return m_positions && m_indices && m_counts; }
        void reset() { *this = Sample(); }

    private:
        friend class ISubDSchema;
        P3fArraySamplePtr m_positions;
        V3fArraySamplePtr m_velocities;
        Int32ArraySamplePtr m_indices;
        Int32ArraySamplePtr m_counts;
        Int32ArraySamplePtr m_creaseIndices;
        Int32ArraySamplePtr m_creaseLengths;
        FloatArraySamplePtr m_creaseSharpnesses;
        Int32ArraySamplePtr m_cornerIndices;
        FloatArraySamplePtr m_cornerSharpnesses;
        Int32ArraySamplePtr m_holes;
        // Applies when the file names no scheme, as do the zeros below for options that are
        // absent.
        std::string m_scheme = "catmull-clark";
        int32_t m_interpolateBoundary = 0;
        int32_t m_fvInterpolateBoundary = 0;
        int32_t m_fvPropagateCorners = 0;
        Box3d m_selfBounds;
    };

    ISubDSchema() = default;
    ISubDSchema(const IObject& object, const Argument& arg0 = Argument());

    MeshTopologyVariance getTopologyVariance() const;
    // Fills all of Sample in one call. An optional property with fewer samples than the positions
    // gives its last one for a higher index.
    void get(Sample& out, const ISampleSelector& sel = {}) const;
    Sample getValue(const ISampleSelector& sel = {}) const {
        Sample s;
        get(s, sel);
        return s;
    }
    const IInt32ArrayProperty& getFaceIndicesProperty() const { return m_indices; }
    const IInt32ArrayProperty& getFaceCountsProperty() const { return m_counts; }
    const IInt32ArrayProperty& getCreaseIndicesProperty() const { return m_creaseIndices; }
    const IInt32ArrayProperty& getCreaseLengthsProperty() const { return m_creaseLengths; }
    const IFloatArrayProperty& getCreaseSharpnessesProperty() const { return m_creaseSharpnesses; }
    const IInt32ArrayProperty& getCornerIndicesProperty() const { return m_cornerIndices; }
    const IFloatArrayProperty& getCornerSharpnessesProperty() const { return m_cornerSharpnesses; }
    const IInt32ArrayProperty& getHolesProperty() const { return m_holes; }

private:
    // Opened once by the constructor and read on each get. Those missing from the file stay
    // invalid and are skipped.
    IInt32ArrayProperty m_indices;
    IInt32ArrayProperty m_counts;
    IInt32ArrayProperty m_creaseIndices;
    IInt32ArrayProperty m_creaseLengths;
    IFloatArrayProperty m_creaseSharpnesses;
    IInt32ArrayProperty m_cornerIndices;
    IFloatArrayProperty m_cornerSharpnesses;
    IInt32ArrayProperty m_holes;
    IStringProperty m_scheme;
    IInt32Property m_interpolateBoundary;
    IInt32Property m_fvInterpolateBoundary;
    IInt32Property m_fvPropagateCorners;
};

// This enumeration and the two below are cast straight from stored bytes, so their numeric values
// must not change.
enum CurveType { kCubic = 0, kLinear = 1, kVariableOrder = 2 };
enum CurvePeriodicity { kNonPeriodic = 0, kPeriodic = 1 };
// Only the first value is written out; the rest count up from it, Bezier being 1 and power 5.
// Reordering them would change how files are read.
enum BasisType {
    kNoBasis = 0,
    kBezierBasis,
    kBsplineBasis,
    kCatmullromBasis,
    kHermiteBasis,
    kPowerBasis
};

// A batch of curves sharing one position array. The vertex counts cut it up in order: counts {4,
// 5} give the first curve points 0 to 3 and the second 4 to 8.
class ICurvesSchema : public IGeomBaseSchema {
public:
    static const char* getSchemaTitle() { return "AbcGeom_Curve_v2"; }
    static const char* getDefaultSchemaName() { return ".geom"; }

    class Sample {
    public:
        const P3fArraySamplePtr& getPositions() const { return m_positions; }
        const V3fArraySamplePtr& getVelocities() const { return m_velocities; }
        const Int32ArraySamplePtr& getCurvesNumVertices() const { return m_numVertices; }
        // One count is stored per curve, so the array's length is the number of curves. Without
        // the array the answer is 0, even if positions exist.
        size_t getNumCurves() const { return m_numVertices ? m_numVertices->size() : 0; }
        const FloatArraySamplePtr& getPositionWeights() const { return m_weights; }
        // Orders, like knots and weights, may be null when the file stores none.
        const std::shared_ptr<TypedArraySample<Uint8TPTraits>>& getOrders() const {
            return m_orders;
        }
        const FloatArraySamplePtr& getKnots() const { return m_knots; }
        CurveType getType() const { return m_type; }
        CurvePeriodicity getWrap() const { return m_wrap; }
        BasisType getBasis() const { return m_basis; }
        const Box3d& getSelfBounds() const { return m_selfBounds; }
        // Asks for positions only, so test the vertex counts separately before splitting the
        // points into curves.
        bool valid() const { return m_positions != nullptr; }
        void reset() { *this = Sample(); }

    private:
        friend class ICurvesSchema;
        P3fArraySamplePtr m_positions;
        V3fArraySamplePtr m_velocities;
        Int32ArraySamplePtr m_numVertices;
        FloatArraySamplePtr m_weights;
        std::shared_ptr<TypedArraySample<Uint8TPTraits>> m_orders;
        FloatArraySamplePtr m_knots;
        CurveType m_type = kCubic;
        CurvePeriodicity m_wrap = kNonPeriodic;
        BasisType m_basis = kNoBasis;
        Box3d m_selfBounds;
    };

    ICurvesSchema() = default;
    ICurvesSchema(const IObject& object, const Argument& arg0 = Argument());

    // Depends on the vertex counts alone, since curves have no index array.
    MeshTopologyVariance getTopologyVariance() const;
    void get(Sample& out, const ISampleSelector& sel = {}) const;
    Sample getValue(const ISampleSelector& sel = {}) const {
        Sample s;
        get(s, sel);
        return s;
    }
    const IInt32ArrayProperty& getNumVerticesProperty() const { return m_numVertices; }
    // "width" as the public library writes it, else ".widths".
    const IFloatGeomParam& getWidthsParam() const { return m_widths; }
    const IN3fGeomParam& getNormalsParam() const { return m_normals; }
    const IFloatArrayProperty& getPositionWeightsProperty() const { return m_weights; }
    const IUcharArrayProperty& getOrdersProperty() const { return m_orders; }
    const IFloatArrayProperty& getKnotsProperty() const { return m_knots; }

private:
    IInt32ArrayProperty m_numVertices;
    // Type, wrap and basis packed into one scalar of four bytes. It stays invalid if the file
    // stores another layout, and samples then keep their defaults.
    IScalarProperty m_basisAndTypeRaw;
    // Opened under whichever of the two names was found, so callers need not know which one the
    // file uses.
    IFloatGeomParam m_widths;
    IN3fGeomParam m_normals;
    IFloatArrayProperty m_weights;
    IUcharArrayProperty m_orders;
    IFloatArrayProperty m_knots;
};

// Separate particles, with no connectivity to describe and therefore no topology variance. Ids let
// a particle be followed between samples even when the number or order of points changes.
class IPointsSchema : public IGeomBaseSchema {
public:
    static const char* getSchemaTitle() { return "AbcGeom_Points_v1"; }
    static const char* getDefaultSchemaName() { return ".geom"; }

    class Sample {
    public:
        const P3fArraySamplePtr& getPositions() const { return m_positions; }
        const V3fArraySamplePtr& getVelocities() const { return m_velocities; }
        const UInt64ArraySamplePtr& getIds() const { return m_ids; }
        const Box3d& getSelfBounds() const { return m_selfBounds; }
        // Ids are not required here, so getIds may return null on a valid sample.
        bool valid() const { return m_positions != nullptr; }
        void reset() { *this = Sample(); }

    private:
        friend class IPointsSchema;
        P3fArraySamplePtr m_positions;
        V3fArraySamplePtr m_velocities;
        UInt64ArraySamplePtr m_ids;
        Box3d m_selfBounds;
    };

    IPointsSchema() = default;
    IPointsSchema(const IObject& object, const Argument& arg0 = Argument());

    // Reads positions at the selector as given and clamps the index for velocities, ids and
    // bounds.
    void get(Sample& out, const ISampleSelector& sel = {}) const;
    Sample getValue(const ISampleSelector& sel = {}) const {
        Sample s;
        get(s, sel);
        return s;
    }
    const IUInt64ArrayProperty& getIdsProperty() const { return m_ids; }
    const IFloatGeomParam& getWidthsParam() const { return m_widths; }

private:
    IUInt64ArrayProperty m_ids;
    // Has its own samples and scope: one value may serve all points, or each point may have its
    // own.
    IFloatGeomParam m_widths;
};

using IPolyMesh = ISchemaObject<IPolyMeshSchema>;
using ISubD = ISchemaObject<ISubDSchema>;
using ICurves = ISchemaObject<ICurvesSchema>;
using IPoints = ISchemaObject<IPointsSchema>;

} // namespace Alembic::AbcGeom
