// The callbacks through which a running shader asks the renderer for matrices, attributes,
// textures and traced rays. The base answers are the stand-in's: nothing is known, lookups fail.
#pragma once

#include "OSL/oslconfig.h"
#include "OSL/shaderglobals.h"

#include <OpenImageIO/texture.h>

#include <string>

namespace OSL {

using OIIO::TextureOpt;
using OIIO::TextureSystem;

// The options of one traced ray.
struct TraceOpt {
    // The defaults accept hits from the origin out to a distance that is unlimited in practice.
    float mindist = 0.0f;
    float maxdist = 1.0e30f;
    bool shade = false;
    ustring traceset;
};

// A renderer derives from this class and overrides the lookups it can answer; the others keep the
// base's failing answers. Overriding one overload of a name hides its siblings for calls made
// through the derived type, unless a using declaration brings them back.
class RendererServices {
public:
    using TextureHandle = TextureSystem::TextureHandle;
    using TexturePerthread = TextureSystem::Perthread;

    explicit RendererServices(TextureSystem* texsys = nullptr);

    // The virtual slots, in this order.
    virtual ~RendererServices();
    // The declaration order fixes the vtable layout. Inserting or moving a virtual shifts the
    // later slots, so code built against the old order would call the wrong function until it is
    // rebuilt.
    virtual int supports(string_view feature) const;
    // Four forms: the space is given by name or by transformation pointer, each with or without a
    // shutter time. The matrix goes to result, and the return value tells whether it may be used.
    virtual bool get_matrix(ShaderGlobals* sg, Matrix44& result, ustring from);
    virtual bool get_matrix(ShaderGlobals* sg, Matrix44& result, ustring from, float time);
    virtual bool get_matrix(ShaderGlobals* sg, Matrix44& result, TransformationPtr xform);
    virtual bool get_matrix(ShaderGlobals* sg, Matrix44& result, TransformationPtr xform,
                            float time);
    // The inverse of what the matching get_matrix answers; false when that fails or is singular.
    virtual bool get_inverse_matrix(ShaderGlobals* sg, Matrix44& result, ustring to);
    // Each inverse form pairs with the get_matrix form taking the same kind of arguments, so an
    // override of one must stay consistent with the other. A matrix that scales an axis by 0, for
    // example, has no inverse.
    virtual bool get_inverse_matrix(ShaderGlobals* sg, Matrix44& result, ustring to, float time);
    virtual bool get_inverse_matrix(ShaderGlobals* sg, Matrix44& result, TransformationPtr xform);
    virtual bool get_inverse_matrix(ShaderGlobals* sg, Matrix44& result, TransformationPtr xform,
                                    float time);
    // vectype matters because the kinds transform differently: a translation by (5,0,0) moves the
    // point (1,0,0) to (6,0,0) but leaves a vector as it is. Pin and Pout each span npoints
    // elements.
    virtual bool transform_points(ShaderGlobals* sg, ustring from, ustring to, float time,
                                  const Vec3* Pin, Vec3* Pout, int npoints,
                                  TypeDesc::VECSEMANTICS vectype);
    // val is untyped storage whose size follows from type. By OSL's convention, asking for
    // derivatives means the value is followed by its x and y derivatives, so a float then needs
    // three floats, 12 bytes.
    virtual bool get_attribute(ShaderGlobals* sg, bool derivatives, ustring object, TypeDesc type,
                               ustring name, void* val);
    virtual bool get_array_attribute(ShaderGlobals* sg, bool derivatives, ustring object,
                                     TypeDesc type, ustring name, int index, void* val);
    // The argument order differs from get_attribute: derivatives comes first and sg comes after
    // the type.
    virtual bool get_userdata(bool derivatives, ustring name, TypeDesc type, ShaderGlobals* sg,
                              void* val);
    // A handle spares repeated lookups by file name. The texture calls below take both the name
    // and the handle.
    virtual TextureHandle* get_texture_handle(ustring filename);
    virtual bool good(TextureHandle* texture_handle);
    virtual TexturePerthread* get_texture_perthread(ShadingContext* context = nullptr);
    // The texture, texture3d and environment forms zero their first nchannels results and
    // answer false.
    virtual bool texture(ustring filename, TextureHandle* texture_handle,
                         TexturePerthread* texture_thread_info, TextureOpt& options,
                         ShaderGlobals* sg, float s, float t, float dsdx, float dtdx, float dsdy,
                         float dtdy, int nchannels, float* result, float* dresultds,
                         float* dresultdt);
    // Differs from the form above just by the trailing errormessage, but it is a slot of its own:
    // overriding one leaves the other at the base version. The four coordinate derivatives are
    // grouped by screen axis, dsdx and dtdx before dsdy and dtdy; all are floats, so a swapped
    // pair still compiles.
    virtual bool texture(ustring filename, TextureHandle* texture_handle,
                         TexturePerthread* texture_thread_info, TextureOpt& options,
                         ShaderGlobals* sg, float s, float t, float dsdx, float dtdx, float dsdy,
                         float dtdy, int nchannels, float* result, float* dresultds,
                         float* dresultdt, ustring* errormessage);
    // The volume form takes a third position derivative, dPdz, and has a matching third result
    // derivative, dresultdr.
    virtual bool texture3d(ustring filename, TextureHandle* texture_handle,
                           TexturePerthread* texture_thread_info, TextureOpt& options,
                           ShaderGlobals* sg, const Vec3& P, const Vec3& dPdx, const Vec3& dPdy,
                           const Vec3& dPdz, int nchannels, float* result, float* dresultds,
                           float* dresultdt, float* dresultdr);
    virtual bool texture3d(ustring filename, TextureHandle* texture_handle,
                           TexturePerthread* texture_thread_info, TextureOpt& options,
                           ShaderGlobals* sg, const Vec3& P, const Vec3& dPdx, const Vec3& dPdy,
                           const Vec3& dPdz, int nchannels, float* result, float* dresultds,
                           float* dresultdt, float* dresultdr, ustring* errormessage);
    // Looks up by direction R instead of by coordinates, with two derivatives of that direction.
    virtual bool environment(ustring filename, TextureHandle* texture_handle,
                             TexturePerthread* texture_thread_info, TextureOpt& options,
                             ShaderGlobals* sg, const Vec3& R, const Vec3& dRdx, const Vec3& dRdy,
                             int nchannels, float* result, float* dresultds, float* dresultdt);
    virtual bool environment(ustring filename, TextureHandle* texture_handle,
                             TexturePerthread* texture_thread_info, TextureOpt& options,
                             ShaderGlobals* sg, const Vec3& R, const Vec3& dRdx, const Vec3& dRdy,
                             int nchannels, float* result, float* dresultds, float* dresultdt,
                             ustring* errormessage);
    virtual bool get_texture_info(ShaderGlobals* sg, ustring filename,
                                  TextureHandle* texture_handle, int subimage, ustring dataname,
                                  TypeDesc datatype, void* data);
    // Answers a count instead of a bool, so 0 means nothing was found. The output arrays need room
    // for max_points entries.
    virtual int pointcloud_search(ShaderGlobals* sg, ustring filename, const Vec3& center,
                                  float radius, int max_points, bool sort, size_t* out_indices,
                                  float* out_distances, int derivs_offset);
    // Reads one attribute for count points whose indices come from a search. Four points of a
    // three-float colour need 4 * 12 = 48 bytes in out_data.
    virtual int pointcloud_get(ShaderGlobals* sg, ustring filename, size_t* indices, int count,
                               ustring attr_name, TypeDesc attr_type, void* out_data);
    // names, types and data are parallel arrays of nattribs entries.
    virtual bool pointcloud_write(ShaderGlobals* sg, ustring filename, const Vec3& pos,
                                  int nattribs, const ustring* names, const TypeDesc* types,
                                  const void** data);
    virtual bool trace(TraceOpt& options, ShaderGlobals* sg, const Vec3& P, const Vec3& dPdx,
                       const Vec3& dPdy, const Vec3& R, const Vec3& dRdx, const Vec3& dRdy);
    // In OSL a shader reads the outcome of a trace through getmessage with the source "trace", so
    // a renderer that overrides trace usually needs this one as well.
    virtual bool getmessage(ShaderGlobals* sg, ustring source, ustring name, TypeDesc type,
                            void* val, bool derivatives);
    virtual TextureSystem* texturesys() const;
    virtual bool register_string(const std::string& str, const std::string& var_name);

protected:
    TextureSystem* m_texturesys; // never used by the stand-in; texturesys() answers null
};

} // namespace OSL
