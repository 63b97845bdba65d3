/*
 * Keeps the GLSL declarations as one string literal, and beside it a hand-written table of the
 * uniform names that the literal declares. One accessor hands out the text and the other looks a
 * name up in the table. Both read compile-time constants, so there is no setup, no call order and
 * no mutable state. The table is not derived from the text: a uniform added to or removed from the
 * literal needs the same edit in the table, and one left out of it is reported as not belonging to
 * the preamble.
 */
#include "platform/kova/glsl/glsl_preamble.h"

#include <algorithm>
#include <array>

namespace KUtils {

namespace {

// Kept in step with README.md, which lists the same declarations for shader writers.
constexpr std::string_view kPreamble = R"(#extension GL_ARB_texture_rectangle : enable
struct kv_FrameDataRecord {
    int frameInt;
    float times[3];
    int orthographic;
    float viewValue0;
    float viewFloat;
    float pixelAspect;
    vec2 viewValues12;
    vec2 viewPair;
    ivec2 resolution;
    ivec4 region;
};
struct kv_LightResult {
    vec3 unused0;
    vec3 direction;
    float unused1;
    float cosine;
    vec3 color;
};
struct kv_IntersectionData {
    float t;
    vec3 position;
    vec3 normal;
    vec2 uv;
};
uniform int kv_NumLights;
uniform int kv_TotalRayDepth;
uniform int kv_DiffuseRayDepth;
uniform int kv_RayFlags;
uniform int kv_NumSuperSamples;
uniform int kv_SuperSampleIndex;
uniform mat4 kv_CameraToWorld;
uniform mat4 kv_WorldToCamera;
uniform mat4 kv_CameraToObject;
uniform mat4 kv_ObjectToCamera;
uniform vec3 kv_Position;
uniform vec3 kv_Normal;
uniform vec3 kv_TexTangent;
uniform vec3 kv_TexBinormal;
uniform vec3 kv_Direction;
uniform vec3 kv_Velocity;
uniform vec3 kv_Origin;
uniform vec3 kv_GeomNormal;
uniform vec3 kv_TextureDu[16];
uniform vec3 kv_TextureDv[16];
uniform vec3 kv_VertexData[3];
uniform float kv_FoV;
uniform float kv_MetersScale;
uniform kv_FrameDataRecord kv_FrameData;
vec4 kv_trace(int rayType, vec3 normal);
vec4 kv_trace_ext(int rayType, vec3 normal, float ior);
vec4 kv_trace_new(int rayType, int mode, vec4 weight, float ior, vec3 direction, vec3 normal);
void kv_evalLight(int lightIndex, vec3 position, vec3 normal, out kv_LightResult result);
vec3 kv_irradiance(vec3 normal, float weight);
vec4 kv_randomSample(int sampleIndex, int dimensionScale);
float kv_occlusion(vec3 normal, float radius, float distribution, float falloff, int subdivisions);
int kv_intersect(vec3 direction, out kv_IntersectionData result);
float textureSize1(sampler1D s);
float textureSize1(sampler2D s);
float textureSize1(sampler3D s);
float textureSize1(samplerCube s);
float textureSize1(sampler1DShadow s);
float textureSize1(sampler2DShadow s);
float textureSize1(sampler2DRect s);
float textureSize1(sampler2DRectShadow s);
vec2 textureSize2(sampler1D s);
vec2 textureSize2(sampler2D s);
vec2 textureSize2(sampler3D s);
vec2 textureSize2(samplerCube s);
vec2 textureSize2(sampler1DShadow s);
vec2 textureSize2(sampler2DShadow s);
vec2 textureSize2(sampler2DRect s);
vec2 textureSize2(sampler2DRectShadow s);
void brdf_kv_diffuse(vec3 color, vec3 normal, float roughness, vec3 secondColor);
void brdf_kv_blinn(vec3 color, vec3 normal, float p1, float p2, int k1, float anisotropy, int k2, vec3 secondColor, float p5, float anisotropyRotation, vec3 anisotropyDirection);
void brdf_kv_phong(vec3 color, vec3 normal, float p1, float p2, int k1, float unused, int k2, vec3 secondColor, float p5);
void brdf_kv_ward(vec3 color, vec3 normal, float p1, float p2, int k1, float anisotropy, int k2, vec3 secondColor, float p5, float anisotropyRotation, vec3 anisotropyDirection);
void brdf_kv_cooktorrance(vec3 color, vec3 normal, float p1, float p2, int k1, float anisotropy, int k2, vec3 secondColor, float p5, float anisotropyRotation, vec3 anisotropyDirection);
void brdf_kv_ggx(vec3 color, vec3 normal, float p1, float p2, int k1, float anisotropy, int k2, vec3 secondColor, float p5, float anisotropyRotation, vec3 anisotropyDirection);
void brdf_kv_mirror(vec3 color, vec3 normal, vec3 secondColor);
void brdf_kv_glass(vec3 color, vec3 normal, float f1, float f2, int i1, vec3 secondColor);
void brdf_kv_light(vec3 color, vec3 secondColor, int flag, int i1);
void brdf_kv_sss(float f1, float f2, vec3 c1, vec3 c2);
void brdf_kv_hair(vec3 colorA, vec3 normal, vec3 colorB, vec3 colorC, vec3 colorD, float g1, float g2, vec3 colorE, float g3, float g4, vec3 colorF, int opaqueForShadows, int opaqueForGI, int k3, int k4, float multiplier, vec3 direction);
)";

// Sorted, for the binary search below.
constexpr std::array<std::string_view, 24> kVariables = {
    "kv_CameraToObject",
    "kv_CameraToWorld",
    "kv_DiffuseRayDepth",
    "kv_Direction",
    "kv_FoV",
    "kv_FrameData",
    "kv_GeomNormal",
    "kv_MetersScale",
    "kv_Normal",
    "kv_NumLights",
    "kv_NumSuperSamples",
    "kv_ObjectToCamera",
    "kv_Origin",
    "kv_Position",
    "kv_RayFlags",
    "kv_SuperSampleIndex",
    "kv_TexBinormal",
    "kv_TexTangent",
    "kv_TextureDu",
    "kv_TextureDv",
    "kv_TotalRayDepth",
    "kv_Velocity",
    "kv_VertexData",
    "kv_WorldToCamera",
};

// Binary search gives wrong answers on unsorted data, so a misplaced name stops the build here.
// Order is by character code, which puts capitals before small letters: kv_TexTangent comes before
// kv_TextureDu because 'T' is less than 't'. Removing a name without lowering the array size also
// fails, since the empty view left at the end sorts before kv_WorldToCamera. A duplicate, or a
// uniform missing from the table, passes unnoticed.
static_assert(std::is_sorted(kVariables.begin(), kVariables.end()));

} // namespace

// The view points at the literal itself, so it stays valid for the whole run and nobody frees it.
// The text ends in a newline, so a shader body can be appended directly; a #version line has to go
// ahead of it, as GLSL wants that first. The reflection test finds prototypes here by pattern and
// expects 35 of them, each called by a corpus shader.
std::string_view glslPreamble() {
    return kPreamble;
}

// Matches the whole name, case included, rather than the kv_ prefix: kv_FrameData gives true,
// while kv_FrameData.region, the function kv_trace and an empty name give false.
bool isGlslPreambleVariable(std::string_view name) {
    return std::binary_search(kVariables.begin(), kVariables.end(), name);
}

} // namespace KUtils
