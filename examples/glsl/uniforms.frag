#version 120
// A shader with one uniform of each kind, most with defaults: kova glsl uniforms lists them.
#pragma kova uniform baseColor color
#pragma kova uniform glow color
uniform bool useTexture = true;
uniform int layers = 3;
uniform float roughness = 0.35;
uniform vec2 tiling = vec2(4.0, 2.0);
uniform vec3 baseColor = vec3(0.8, 0.3, 0.1);
uniform vec4 glow = vec4(1.0, 0.9, 0.6, 0.25);
uniform ivec3 steps = ivec3(1, 2, 4);
uniform bvec2 mirror = bvec2(false, true);
uniform mat2 rotation = mat2(0.0, 1.0, -1.0, 0.0);
uniform mat3 frame = mat3(1.0);
uniform sampler2D diffuseMap;
uniform samplerCube environment;
uniform float weights[3] = float[3](0.25, 0.5, 0.25);
struct Rim {
    vec3 color;
    float width;
};
uniform Rim rim;

void main() {
    vec2 uv = rotation * (kv_VertexData[0].xy * tiling);
    vec3 color = baseColor;
    if (useTexture)
        color *= texture2D(diffuseMap, uv).rgb;
    color += textureCube(environment, frame * kv_Normal).rgb * glow.a * weights[1];
    float rimTerm = pow(1.0 - abs(dot(kv_Normal, kv_Direction)), rim.width);
    color += rim.color * rimTerm * float(layers + steps.x) * (mirror.y ? 1.0 : 0.5);
    brdf_kv_diffuse(color, kv_Normal, roughness, vec3(0.0));
    brdf_kv_ggx(glow.rgb, kv_Normal, roughness, roughness, 0, 0.0, 0, vec3(0.0), 1.0, 0.0,
                vec3(0.0));
}
