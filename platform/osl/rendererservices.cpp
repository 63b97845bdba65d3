/*
 * Supplies fallback answers for a renderer's services to shaders: matrix, attribute, texture,
 * point cloud, trace and message queries report failure, null or zero. Two paths do more than
 * return a constant. The inverse matrix methods call the matching get_matrix overload and invert
 * what it yields, and the texture, texture3d and environment lookups clear the caller's result
 * before failing. The short overload of each lookup forwards to the long one, so both behave
 * alike.
 */
#include "OSL/rendererservices.h"

#include <cmath>

namespace OSL {

namespace {

// Inverts m in place and leaves it untouched on failure. The determinant is computed in float, so
// extreme scales are refused too: a uniform scale of 1e-16 gives 1e-48, which rounds to 0, and one
// of 1e13 gives 1e39, which overflows to infinity.
bool invert(Matrix44& m) {
    const float det = m.determinant();
    if (det == 0.0f || !std::isfinite(det)) {
        return false;
    }
    // The false argument asks for no exception on a singular matrix, so failure is reported
    // through the return value alone.
    const Matrix44 inverse = m.inverse(false);
    // A finite, nonzero determinant does not prove that each element of the inverse is finite, so
    // all 16 are checked before m is overwritten.
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            if (!std::isfinite(inverse[r][c])) {
                return false;
            }
        }
    }
    m = inverse;
    return true;
}

// Clears result[0] to result[nchannels - 1], so the caller's buffer must hold at least nchannels
// floats; with 3 channels, indices 0 to 2 are written. A null result is accepted, and a count of
// zero or less writes nothing.
void zero(float* result, int nchannels) {
    if (result == nullptr) {
        return;
    }
    for (int i = 0; i < nchannels; ++i) {
        result[i] = 0.0f;
    }
}

} // namespace

RendererServices::RendererServices(TextureSystem* texsys) : m_texturesys(texsys) {}

RendererServices::~RendererServices() = default;

int RendererServices::supports(string_view) const {
    return 0;
}

// Returns false without writing the matrix, so a caller must test the return value before reading
// it. The three overloads below keep the same rule.
bool RendererServices::get_matrix(ShaderGlobals*, Matrix44&, ustring) {
    return false;
}

bool RendererServices::get_matrix(ShaderGlobals*, Matrix44&, ustring, float) {
    return false;
}

bool RendererServices::get_matrix(ShaderGlobals*, Matrix44&, TransformationPtr) {
    return false;
}

bool RendererServices::get_matrix(ShaderGlobals*, Matrix44&, TransformationPtr, float) {
    return false;
}

// Works in a local matrix so that result changes only when both the lookup and the inversion
// succeed. The short circuit matters: after a failed get_matrix, m holds nothing worth inverting.
// With the get_matrix defined above, this returns false before invert runs.
bool RendererServices::get_inverse_matrix(ShaderGlobals* sg, Matrix44& result, ustring to) {
    Matrix44 m;
    if (!get_matrix(sg, m, to) || !invert(m)) {
        return false;
    }
    result = m;
    return true;
}

// Passes time on to get_matrix, so the inverse belongs to the same moment as the forward matrix.
bool RendererServices::get_inverse_matrix(ShaderGlobals* sg, Matrix44& result, ustring to,
                                          float time) {
    Matrix44 m;
    if (!get_matrix(sg, m, to, time) || !invert(m)) {
        return false;
    }
    result = m;
    return true;
}

bool RendererServices::get_inverse_matrix(ShaderGlobals* sg, Matrix44& result,
                                          TransformationPtr xform) {
    Matrix44 m;
    if (!get_matrix(sg, m, xform) || !invert(m)) {
        return false;
    }
    result = m;
    return true;
}

bool RendererServices::get_inverse_matrix(ShaderGlobals* sg, Matrix44& result,
                                          TransformationPtr xform, float time) {
    Matrix44 m;
    if (!get_matrix(sg, m, xform, time) || !invert(m)) {
        return false;
    }
    result = m;
    return true;
}

// The output points are not written, so a false return leaves the caller to do the transformation
// or treat it as unavailable.
bool RendererServices::transform_points(ShaderGlobals*, ustring, ustring, float, const Vec3*, Vec3*,
                                        int, TypeDesc::VECSEMANTICS) {
    return false;
}

bool RendererServices::get_attribute(ShaderGlobals*, bool, ustring, TypeDesc, ustring, void*) {
    return false;
}

bool RendererServices::get_array_attribute(ShaderGlobals*, bool, ustring, TypeDesc, ustring, int,
                                           void*) {
    return false;
}

bool RendererServices::get_userdata(bool, ustring, TypeDesc, ShaderGlobals*, void*) {
    return false;
}

RendererServices::TextureHandle* RendererServices::get_texture_handle(ustring) {
    return nullptr;
}

// Tests only for null, so the handle that get_texture_handle returns above counts as not good.
bool RendererServices::good(TextureHandle* texture_handle) {
    return texture_handle != nullptr;
}

RendererServices::TexturePerthread* RendererServices::get_texture_perthread(ShadingContext*) {
    return nullptr;
}

// The extra nullptr is the error message pointer. It also makes the argument count 16 instead of
// 15, which selects the longer overload rather than calling this one again.
bool RendererServices::texture(ustring filename, TextureHandle* texture_handle,
                               TexturePerthread* texture_thread_info, TextureOpt& options,
                               ShaderGlobals* sg, float s, float t, float dsdx, float dtdx,
                               float dsdy, float dtdy, int nchannels, float* result,
                               float* dresultds, float* dresultdt) {
    return texture(filename, texture_handle, texture_thread_info, options, sg, s, t, dsdx, dtdx,
                   dsdy, dtdy, nchannels, result, dresultds, dresultdt, nullptr);
}

bool RendererServices::texture(ustring, TextureHandle*, TexturePerthread*, TextureOpt&,
                               ShaderGlobals*, float, float, float, float, float, float,
                               int nchannels, float* result, float*, float*, ustring*) {
    // The lookup fails, yet result is set to black first, so a caller that ignores the return
    // value does not read uninitialised channels.
    zero(result, nchannels);
    return false;
}

bool RendererServices::texture3d(ustring filename, TextureHandle* texture_handle,
                                 TexturePerthread* texture_thread_info, TextureOpt& options,
                                 ShaderGlobals* sg, const Vec3& P, const Vec3& dPdx,
                                 const Vec3& dPdy, const Vec3& dPdz, int nchannels, float* result,
                                 float* dresultds, float* dresultdt, float* dresultdr) {
    return texture3d(filename, texture_handle, texture_thread_info, options, sg, P, dPdx, dPdy,
                     dPdz, nchannels, result, dresultds, dresultdt, dresultdr, nullptr);
}

bool RendererServices::texture3d(ustring, TextureHandle*, TexturePerthread*, TextureOpt&,
                                 ShaderGlobals*, const Vec3&, const Vec3&, const Vec3&, const Vec3&,
                                 int nchannels, float* result, float*, float*, float*, ustring*) {
    // Clears nchannels floats, as in texture, before reporting failure.
    zero(result, nchannels);
    return false;
}

bool RendererServices::environment(ustring filename, TextureHandle* texture_handle,
                                   TexturePerthread* texture_thread_info, TextureOpt& options,
                                   ShaderGlobals* sg, const Vec3& R, const Vec3& dRdx,
                                   const Vec3& dRdy, int nchannels, float* result, float* dresultds,
                                   float* dresultdt) {
    return environment(filename, texture_handle, texture_thread_info, options, sg, R, dRdx, dRdy,
                       nchannels, result, dresultds, dresultdt, nullptr);
}

bool RendererServices::environment(ustring, TextureHandle*, TexturePerthread*, TextureOpt&,
                                   ShaderGlobals*, const Vec3&, const Vec3&, const Vec3&,
                                   int nchannels, float* result, float*, float*, ustring*) {
    zero(result, nchannels);
    return false;
}

bool RendererServices::get_texture_info(ShaderGlobals*, ustring, TextureHandle*, int, ustring,
                                        TypeDesc, void*) {
    return false;
}

// Zero means no points found; the index and distance arrays are left unwritten, so a caller must
// not read beyond the returned count.
int RendererServices::pointcloud_search(ShaderGlobals*, ustring, const Vec3&, float, int, bool,
                                        size_t*, float*, int) {
    return 0;
}

int RendererServices::pointcloud_get(ShaderGlobals*, ustring, size_t*, int, ustring, TypeDesc,
                                     void*) {
    return 0;
}

bool RendererServices::pointcloud_write(ShaderGlobals*, ustring, const Vec3&, int, const ustring*,
                                        const TypeDesc*, const void**) {
    return false;
}

bool RendererServices::trace(TraceOpt&, ShaderGlobals*, const Vec3&, const Vec3&, const Vec3&,
                             const Vec3&, const Vec3&, const Vec3&) {
    return false;
}

bool RendererServices::getmessage(ShaderGlobals*, ustring, ustring, TypeDesc, void*, bool) {
    return false;
}

TextureSystem* RendererServices::texturesys() const {
    return nullptr;
}

// Reports success although neither string is stored.
bool RendererServices::register_string(const std::string&, const std::string&) {
    return true;
}

} // namespace OSL
