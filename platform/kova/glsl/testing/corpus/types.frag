#version 120
// One uniform of each type code, with initialisers where GLSL 1.20 allows them.
#pragma kova uniform tint color
#pragma kova uniform glow color
#pragma kova uniform gain color
uniform bool uBool = true;
uniform int uInt = -7;
uniform float gain = 0.25;
uniform vec2 uVec2 = vec2(1.0, 2.0);
uniform vec3 tint = vec3(0.5, 0.25, 0.125);
uniform vec4 glow = vec4(1.0, 2.0, 3.0, 4.0);
uniform ivec2 uIvec2 = ivec2(3, -4);
uniform ivec3 uIvec3 = ivec3(5, 6, 7);
uniform ivec4 uIvec4 = ivec4(8, 9, 10, 11);
uniform bvec2 uBvec2 = bvec2(true, false);
uniform bvec3 uBvec3 = bvec3(false, true, true);
uniform bvec4 uBvec4 = bvec4(true, true, false, true);
uniform mat2 uMat2 = mat2(1.0, 2.0, 3.0, 4.0);
uniform mat3 uMat3 = mat3(1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0);
uniform mat4 uMat4 = mat4(1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0, 10.0, 11.0, 12.0,
                          13.0, 14.0, 15.0, 16.0);
uniform sampler1D s1;
uniform sampler2D s2;
uniform sampler3D s3;
uniform samplerCube sCube;
uniform sampler1DShadow s1Shadow;
uniform sampler2DShadow s2Shadow;
uniform sampler2DRect sRect;
uniform sampler2DRectShadow sRectShadow;
uniform float weights[3] = float[3](0.5, 1.5, 2.5);
uniform vec3 points[2];
struct Light {
    vec3 position;
    float power;
};
uniform Light light;
uniform float plain;

void main() {
    vec4 c = texture2D(s2, uVec2) + glow + vec4(tint * gain, plain);
    c += vec4(weights[1] + points[0].x + light.power);
    if (uBool && uBvec2.x && uBvec3.y && uBvec4.w)
        c += vec4(float(uInt + uIvec2.x + uIvec3.y + uIvec4.z));
    c += vec4(uMat2[0], uMat3[1].xy) + uMat4[2];
    gl_FragColor = c;
}
