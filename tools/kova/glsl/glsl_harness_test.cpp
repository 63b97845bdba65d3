// GLSL sources compiled to interpreter images by the core and run on the system's interpreter,
// each against a C++ reference of the same computation at several inputs.
#include "tools/kova/glsl/glsl_harness.h"

#include "shader/glsl/glvm/verify.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace kovatool::glsl {
namespace {

using Color = std::array<float, 4>;
using Reference = std::function<Color(float u, float v)>;

// The caller owns the returned program and normally passes it to a Harness, which releases it. On
// failure the answer is null, and error, when given, holds the reason.
KUtils::GlslProgram* compile(const std::string& source, KUtils::GlslResult* error = nullptr) {
    KUtils::GlslCore* core = KUtils::queryGlslCore();
    KUtils::GlslCompileOptions options;
    options.backendKind = KUtils::kGlslInterpreter;
    KUtils::GlslCompileResult r = core->compileFromSource(source, options);
    core->release();
    if (error)
        *error = r.error;
    return r.success ? r.program : nullptr;
}

// Pairs a shader with a C++ function that works out the same four lanes. The reference computes
// only what reaches gl_FragColor.
struct Case {
    const char* name;
    const char* source; // gl_TexCoord[0].st is (u, v)
    Reference reference;
};

float smooth(float e0, float e1, float x) {
    // With edges 0.2 and 0.6, x = 0.3 gives t = 0.25 and the result 0.0625 * 2.5 = 0.15625.
    const float t = std::clamp((x - e0) / (e1 - e0), 0.0f, 1.0f);
    return t * t * (3.0f - 2.0f * t);
}
float gmod(float x, float y) {
    // GLSL's mod rounds the quotient down, unlike std::fmod, which truncates. For x = -0.7 and y =
    // 3 the floor is -1 and the result 2.3, where fmod would give -0.7.
    return x - y * std::floor(x / y);
}

const Case kCases[] = {
    {"float arithmetic and vector-scalar forms",
     "void main() { float u = gl_TexCoord[0].s; float v = gl_TexCoord[0].t;\n"
     "  vec3 a = vec3(u, v, 1.0); vec3 b = a * 2.0 + 1.0; vec3 c = 1.0 - a / 4.0;\n"
     "  gl_FragColor = vec4(b.x - c.y, (b / c).z, -a.y, 3.0 / (u + 1.0)); }",
     [](float u, float v) {
         // With a = (u, v, 1), only the components the shader reads are worked out. The second
         // lane is constant: 3 / 0.75 = 4.
         const float bx = u * 2 + 1, cy = 1 - v / 4, bz = 3, cz = 1 - 0.25f;
         return Color{bx - cy, bz / cz, -v, 3.0f / (u + 1)};
     }},
    {"ints, conversions and constructors",
     "void main() { int i = int(gl_TexCoord[0].s * 10.0); int j = i * 3 - 7 / 2;\n"
     "  ivec2 k = ivec2(i, j) + ivec2(1); bool b = bool(i);\n"
     "  gl_FragColor = vec4(float(j), vec2(k), float(b)); }",
     [](float u, float) {
         // 7 / 2 is an integer division giving 3, hence the - 3. For u = 0.55, i is 5 and j is 12,
         // so the colour is (12, 6, 13, 1).
         const int i = int(u * 10.0f), j = i * 3 - 3;
         return Color{float(j), float(i + 1), float(j + 1), i != 0 ? 1.0f : 0.0f};
     }},
    {"swizzles read and written, constant and dynamic components",
     "void main() { vec4 c = vec4(gl_TexCoord[0].st, 0.25, 0.5);\n"
     "  c.wx = c.xw; c.y = c.z + c[1]; int k = int(gl_TexCoord[0].s * 3.99);\n"
     "  vec3 w = vec3(10.0, 20.0, 30.0); w[k > 2 ? 2 : k] += 1.0;\n"
     "  gl_FragColor = vec4(c.xy, c.w + w[k > 2 ? 2 : k], c.zyx.z); }",
     [](float u, float v) {
         // The swizzle assignment must read both sources before writing: w becomes u and x becomes
         // 0.5. Writing w first and then reading it for x would give u instead. The last lane
         // reads x back through c.zyx.z.
         int k = int(u * 3.99f);
         k = k > 2 ? 2 : k;
         const float w = 10.0f * float(k + 1) + 1.0f;
         return Color{0.5f, 0.25f + v, u + w, 0.5f};
     }},
    {"matrix products both ways, columns and matrixCompMult",
     "void main() { float u = gl_TexCoord[0].s; mat2 m = mat2(1.0, 2.0, 3.0, u);\n"
     "  vec2 x = vec2(1.0, 2.0); vec2 a = m * x; vec2 b = x * m; mat2 p = m * m;\n"
     "  mat2 q = matrixCompMult(m, m); int k = int(u * 1.99);\n"
     "  gl_FragColor = vec4(a.y, b.y, p[1][1] + m[k].x, q[1].y); }",
     [](float u, float) {
         // columns (1,2) and (3,u)
         const float ay = 2 * 1 + u * 2, by = 3 * 1 + u * 2, p11 = 2 * 3 + u * u;
         // m[k] picks a column, so its x is 1 for k = 0 and 3 for k = 1. The factor 1.99 keeps k
         // below 2 for u up to 1.
         const int k = int(u * 1.99f);
         return Color{ay, by, p11 + (k ? 3.0f : 1.0f), u * u};
     }},
    {"nested loops with break and continue",
     "void main() { float s = 0.0; int n = int(gl_TexCoord[0].s * 8.0);\n"
     "  for (int i = 0; i < 10; i++) { if (i == n) break; if (i == 2) continue;\n"
     "    int j = 0; while (true) { if (j >= i) break; s += 1.0; j++; } }\n"
     "  float t = 0.0; int k = 0; do { t += 0.5; k++; } while (k < 3);\n"
     "  gl_FragColor = vec4(s, t, float(n), 1.0); }",
     [](float u, float) {
         const int n = int(u * 8.0f);
         float s = 0;
         // The inner while adds 1 exactly i times, so each outer pass adds i, except for the
         // skipped 2. For u = 0.8, n is 6 and s is 0 + 1 + 3 + 4 + 5 = 13. The do loop runs three
         // times and gives 1.5.
         for (int i = 0; i < 10 && i != n; i++)
             if (i != 2)
                 s += float(i);
         return Color{s, 1.5f, float(n), 1.0f};
     }},
    {"short circuit and ?: evaluate one side",
     "float g = 0.0;\n"
     "bool bump(bool r) { g += 1.0; return r; }\n"
     "void main() { bool a = gl_TexCoord[0].s > 0.5;\n"
     "  bool x = a && bump(true); bool y = a || bump(false); float z = a ? 1.0 : g * 10.0;\n"
     "  gl_FragColor = vec4(float(x), float(y), g, z); }",
     [](float u, float) {
         const bool a = u > 0.5f;
         const float g = a ? 1.0f : 1.0f; // a: && bumps; !a: || bumps
         // Evaluating an operand that should be skipped would raise g to 2. When a is false, z
         // also shows the count, as 10.
         return Color{a ? 1.0f : 0.0f, a ? 1.0f : 0.0f, g, a ? 1.0f : g * 10.0f};
     }},
    {"early return and calls with in parameters",
     "float f(float x, float y) { if (x > y) return x - y; return y * 2.0; }\n"
     "vec2 g(vec2 p) { return p.yx * f(p.x, p.y); }\n"
     "void main() { vec2 p = gl_TexCoord[0].st;\n"
     "  gl_FragColor = vec4(g(p), f(1.0, 0.25), 1.0); }",
     [](float u, float v) {
         // For (0.3, 0.9) the comparison fails and f is 1.8, so the swapped product is (1.62,
         // 0.54). The separate call f(1.0, 0.25) takes the early return and gives 0.75.
         const float f = u > v ? u - v : v * 2;
         return Color{v * f, u * f, 0.75f, 1.0f};
     }},
    {"out and inout parameters are inlined",
     "void split(in float x, out float whole, inout float acc) { whole = floor(x);\n"
     "  acc += x - whole; }\n"
     "float twice(inout vec2 p) { p *= 2.0; return p.x + p.y; }\n"
     "void main() { float w; float acc = 0.5; split(gl_TexCoord[0].s * 5.0, w, acc);\n"
     "  vec2 q = gl_TexCoord[0].st; float t = twice(q);\n"
     "  gl_FragColor = vec4(w, acc, t, q.y); }",
     [](float u, float v) {
         // For u = 0.55, x is 2.75, so whole is 2 and acc grows from 0.5 to 1.25. The last lane is
         // 2v only if the doubled q is copied back to the caller.
         const float x = u * 5.0f, w = std::floor(x);
         return Color{w, 0.5f + (x - w), 2 * u + 2 * v, 2 * v};
     }},
    {"common functions and their edges",
     "void main() { float u = gl_TexCoord[0].s; float v = gl_TexCoord[0].t;\n"
     "  gl_FragColor = vec4(mod(-u * 7.0, 3.0), smoothstep(0.2, 0.6, u),\n"
     "    clamp(vec2(u * 3.0 - 1.0), 0.0, 1.0).x + step(0.5, v), mix(1.0, 3.0, v)); }",
     [](float u, float v) {
         // The inputs reach both ends of the clamp and its middle: u = 0.1 gives -0.7 and clamps
         // to 0, 0.55 gives 0.65, and 0.8 gives 1.4 and clamps to 1. mix(1, 3, v) is 1 + 2v.
         return Color{gmod(-u * 7.0f, 3.0f), smooth(0.2f, 0.6f, u),
                      std::clamp(u * 3 - 1, 0.0f, 1.0f) + (v < 0.5f ? 0.0f : 1.0f),
                      1.0f + 2.0f * v};
     }},
    {"geometric functions and refract's total internal reflection",
     "void main() { vec3 n = normalize(vec3(gl_TexCoord[0].st, 1.0));\n"
     "  vec3 i = normalize(vec3(1.0, 0.0, -0.2)); vec3 t = refract(i, vec3(0.0, 0.0, 1.0), 1.5);\n"
     "  gl_FragColor = vec4(length(n), dot(n, vec3(0.0, 0.0, 1.0)), length(t),\n"
     "    cross(vec3(1.0, 0.0, 0.0), vec3(0.0, 1.0, 0.0)).z + reflect(i, vec3(0.0, 0.0, 1.0)).z); "
     "}",
     [](float u, float v) {
         const float len = std::sqrt(u * u + v * v + 1);
         // The z of the normalised i is about -0.196. With a ratio of 1.5, refract's term 1 - 2.25
         // * (1 - 0.038) is about -1.16; being negative, it makes refract answer the zero vector,
         // hence length 0. reflect flips z, and the cross product adds 1.
         const float iz = -0.2f / std::sqrt(1.04f);
         return Color{1.0f, 1.0f / len, 0.0f, 1.0f - iz};
     }},
    {"relational vector functions",
     "void main() { vec2 p = gl_TexCoord[0].st; bvec2 b = lessThan(p, vec2(0.5));\n"
     "  gl_FragColor = vec4(float(any(b)), float(all(b)), float(not(b).x),\n"
     "    float(p == p) + float(equal(p, p).y)); }",
     [](float u, float v) {
         // The inputs cover both components below 0.5, just one, and neither. The constant 2 adds
         // the single bool of p == p to one component of equal.
         const bool a = u < 0.5f, b = v < 0.5f;
         return Color{a || b ? 1.0f : 0.0f, a && b ? 1.0f : 0.0f, a ? 0.0f : 1.0f, 2.0f};
     }},
    {"lookups answer their coordinates; gl_TexCoord[1] is zero",
     "uniform sampler2D map; uniform samplerCube cube;\n"
     "void main() { vec4 a = texture2D(map, gl_TexCoord[0].st * 2.0);\n"
     "  vec4 b = textureCube(cube, vec3(0.0, 0.0, 3.0)); vec4 c = texture2DProj(map, vec3(1.0));\n"
     "  gl_FragColor = vec4(a.y, b.z + gl_TexCoord[1].x, c.w, a.w); }",
     [](float, float v) {
         // Follows from the harness's lookup, which answers the coordinates with a last lane of 1.
         // The doubled coordinate therefore comes back as 2v, and the cube lookup returns its z of
         // 3.
         return Color{2 * v, 3.0f, 1.0f, 1.0f};
     }},
    {"dynamic index stores, ^^ and the values of ++ and --",
     "void main() { vec4 v = vec4(0.0); int k = int(gl_TexCoord[0].s * 3.99); v[k] = 5.0;\n"
     "  mat2 m = mat2(0.0); m[1][k > 1 ? 1 : 0] = 2.0; int i = 1; int a = i++; int b = ++i;\n"
     "  int c = i--; bool x = (gl_TexCoord[0].t > 0.5) ^^ true;\n"
     "  gl_FragColor = vec4(dot(v, vec4(1.0, 2.0, 3.0, 4.0)), m[1][0] + 2.0 * m[1][1],\n"
     "    float(a * 100 + b * 10 + c + i * 1000), float(x)); }",
     [](float u, float v) {
         const int k = int(u * 3.99f);
         // The dot product turns the stored position into 5 * (k + 1). The matrix lane is 4 if row
         // 1 was written and 2 if row 0 was. For the integers, a = 1, b = 3, c = 3 and i ends at
         // 2, so 100 + 30 + 3 + 2000 = 2133.
         return Color{5.0f * float(k + 1), k > 1 ? 4.0f : 2.0f, 2133.0f, v > 0.5f ? 0.0f : 1.0f};
     }},
    {"constructors convert their arguments",
     "#version 120\nvoid main() { ivec2 iv = ivec2(gl_TexCoord[0].st * 10.0);\n"
     "  vec3 c = vec3(iv, true);\n"
     "  bvec2 bb = bvec2(iv); float u = gl_TexCoord[0].s;\n"
     "  mat2 n = mat2(mat3(u, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0)); mat3 m = mat3(u);\n"
     "  gl_FragColor = vec4(c.x + 10.0 * c.y + 100.0 * c.z, float(bb.x) + float(bb.y) * 2.0,\n"
     "    n[1][0] * 10.0 + n[1][1] + n[0][0], m[1][1] + m[0][1]); }",
     [](float u, float v) {
         const int ix = int(u * 10.0f), iy = int(v * 10.0f);
         // true converts to 1 and adds the 100. The mat2 keeps the upper left of the mat3, whose
         // second column starts 4, 5, so 40 + 5 + u. mat3(u) fills only the diagonal, so m[0][1]
         // adds 0.
         return Color{float(ix) + 10.0f * float(iy) + 100.0f,
                      (ix != 0 ? 1.0f : 0.0f) + (iy != 0 ? 2.0f : 0.0f), 45.0f + u, u};
     }},
    {"bias and one-coordinate lookups, derivatives, noise and a uniform array",
     "#version 120\nuniform sampler2D map; uniform sampler1D line;\n"
     "uniform float w[3] = float[3](1.0, 2.0, 4.0);\n"
     "void main() { float u = gl_TexCoord[0].s; vec4 a = texture2D(map, vec2(u, 0.5), 2.0);\n"
     "  vec4 b = texture1D(line, u * 3.0); float n = noise1(vec2(u, 0.5));\n"
     "  int k = int(u * 2.99);\n"
     "  gl_FragColor = vec4(a.x + a.y, b.x + b.y, dFdx(u) + fwidth(u) + w[k],\n"
     "    float(abs(n) <= 1.0)); }",
     [](float u, float) {
         const int k = int(u * 2.99f);
         // 1 << k matches the array's defaults 1, 2, 4 for k = 0, 1, 2. The bias leaves the
         // looked-up coordinates unchanged, both derivatives count as 0, and the noise is checked
         // only for its range.
         return Color{u + 0.5f, 3.0f * u, float(1 << k), 1.0f};
     }},
    {"stores through a global's swizzle and component",
     "void main() { gl_FragColor = vec4(0.0); gl_FragColor.bg = gl_TexCoord[0].st;\n"
     "  gl_FragColor.a = 1.0; gl_FragColor[0] += 0.5; }",
     [](float u, float v) {
         // The swizzle bg takes (u, v) in that order, so blue is u and green is v. Red starts at 0
         // and gains 0.5.
         return Color{0.5f, v, u, 1.0f};
     }},
    {"samplers as parameters of called and inlined functions",
     "uniform sampler2D map; uniform samplerCube cube;\n"
     "vec4 look(sampler2D s, vec2 at) { return texture2D(s, at); }\n"
     "vec4 twice(sampler2D s, vec2 at) { return look(s, at) + look(s, at * 2.0); }\n"
     "void both(in samplerCube c, in sampler2D s, out vec4 r) {\n"
     "  r = textureCube(c, vec3(1.0, 2.0, 3.0)) + texture2D(s, vec2(0.25)); }\n"
     "void main() { vec4 r; both(cube, map, r); vec4 a = twice(map, gl_TexCoord[0].st);\n"
     "  gl_FragColor = vec4(a.x, a.y, r.x + r.y, r.z); }",
     [](float u, float v) {
         // The nested calls add lookups at (u, v) and (2u, 2v), giving three times each
         // coordinate. r.x + r.y is 1.25 + 2.25.
         return Color{3 * u, 3 * v, 3.5f, 3.0f}; // r = (1, 2, 3) + (0.25, 0.25, 0, 1)
     }},
    {"gl_FragCoord is the fragment's position", "void main() { gl_FragColor = gl_FragCoord; }",
     [](float, float) {
         // The test loop passes (0.5, 0.5) as the position; the harness's native supplies z = 0
         // and w = 1.
         return Color{0.5f, 0.5f, 0.0f, 1.0f};
     }},
};

TEST(GlslImages, RunOnTheInterpreterAsTheirReferences) {
    // The points lie on both sides of 0.5 in u and in v, and on both sides of u = v, so the
    // branches in the shaders are taken both ways.
    const float inputs[][2] = {
        {0.1f, 0.2f}, {0.3f, 0.9f}, {0.55f, 0.45f}, {0.8f, 0.6f}, {0.95f, 0.05f}};
    for (const Case& c : kCases) {
        KUtils::GlslResult error;
        KUtils::GlslProgram* p = compile(c.source, &error);
        ASSERT_NE(p, nullptr) << c.name << ": " << error.what();
        // The interpreter's own check of what it takes from the compiler agrees.
        EXPECT_EQ(
            glvm_detail::verifyImage(static_cast<const glvm_detail::ProgramImage*>(p->image())), "")
            << c.name;
        // The harness takes the program over from here and releases it, so the test must not.
        Harness h(p);
        ASSERT_TRUE(h.ok());
        for (const auto& in : inputs) {
            const RunResult r = h.run({in[0], in[1], 0.0f, 1.0f}, {0.5f, 0.5f});
            // A bad status ends the whole test, because the colour would mean nothing; a wrong
            // lane below is reported and the loop goes on.
            ASSERT_EQ(r.status, 0u) << c.name;
            const Color want = c.reference(in[0], in[1]);
            for (int k = 0; k < 4; ++k)
                EXPECT_NEAR(r.color[k], want[k], 1e-5f * std::max(1.0f, std::fabs(want[k])))
                    << c.name << " at (" << in[0] << ", " << in[1] << ") lane " << k;
        }
    }
}

TEST(GlslImages, DiscardEndsWith13AndKeepsTheStartColour) {
    Harness h(compile("void main() { if (gl_TexCoord[0].s > 0.5) discard; "
                      "gl_FragColor = vec4(0.25); }"));
    // s = 0.9 takes the discard before gl_FragColor is written, so the colour is still the one
    // RunResult starts with.
    const RunResult kept = h.run({0.9f, 0, 0, 1}, {0.5f, 0.5f});
    EXPECT_EQ(kept.status, 13u);
    EXPECT_EQ(kept.color, (Color{0, 0, 0, 1}));
    // The same harness runs again on the other branch, which shows that a discard does not carry
    // over. 0.25 is exact in binary, so plain equality works.
    EXPECT_EQ(h.run({0.1f, 0, 0, 1}, {0.5f, 0.5f}).color, (Color{0.25f, 0.25f, 0.25f, 0.25f}));
}

TEST(GlslImages, WithoutGlFragColorTheStartColourStaysWithStatus14) {
    // Writing an ordinary global is not an output, so the run ends with its own status instead of
    // 0.
    Harness h(compile("float g; void main() { g = 1.0; }"));
    const RunResult r = h.run({}, {0.5f, 0.5f});
    EXPECT_EQ(r.status, 14u);
    EXPECT_EQ(r.color, (Color{0, 0, 0, 1}));
}

// One point's writes must not leak into the next: every mutable global is reset.
TEST(GlslImages, MutableGlobalsAreResetBeforeEveryRunAndUniformsKeepTheirValue) {
    Harness h(compile("#version 120\nfloat acc = 1.0; vec3 sum; uniform float gain = 2.0;\n"
                      "void main() { acc += 1.0; sum += vec3(1.0);\n"
                      "  gl_FragColor = vec4(acc, sum.x, gain, 1.0); }"));
    const Color first = h.run({}, {0.5f, 0.5f}).color;
    EXPECT_EQ(first, (Color{2.0f, 1.0f, 2.0f, 1.0f}));
    // Values kept from the first run would give acc = 3 and sum.x = 2 here. Losing the uniform's
    // default would change the third lane.
    EXPECT_EQ(h.run({}, {0.5f, 0.5f}).color, first);
}

TEST(GlslImages, AUniformSetThroughTheDataPointerReachesTheNextRun) {
    Harness h(compile("uniform vec3 tint; uniform int n; uniform bool on;\n"
                      "void main() { gl_FragColor = vec4(tint * float(n), float(on)); }"));
    ASSERT_EQ(h.set("tint", "1,0.5,0.25"), "");
    ASSERT_EQ(h.set("n", "2"), "");
    // on has not been set and has no initialiser, so its lane is 0. The values are exact in
    // binary, which allows plain equality.
    EXPECT_EQ(h.run({}, {0.5f, 0.5f}).color, (Color{2.0f, 1.0f, 0.5f, 0.0f}));
    ASSERT_EQ(h.set("n", "4"), "");
    ASSERT_EQ(h.set("on", "1"), "");
    // tint is not set again: it must survive the earlier runs while n and on change.
    EXPECT_EQ(h.run({}, {0.5f, 0.5f}).color, (Color{4.0f, 2.0f, 1.0f, 1.0f}));
    // The messages are compared word for word, so rewording them in Harness::set means changing
    // these lines too.
    EXPECT_EQ(h.set("tint", "1,2"), "uniform 'tint' takes 3 values, not 2");
    EXPECT_EQ(h.set("nothing", "1"), "no uniform 'nothing'");
    EXPECT_EQ(h.set("n", "x"), "'x' is not a value for uniform 'n'");
}

// Names the renderer's natives serve compile and stop the run with 17 until they are lowered.
TEST(GlslImages, TheRenderersSurfaceStopsWithNotImplemented) {
    // Each source uses a different part of that surface: a varying, an output array, a BRDF call
    // and a light call. All must get through the compiler and fail only when run.
    for (const char* source : {
             "void main() { gl_FragColor = vec4(kv_Normal, 1.0); }",
             "void main() { gl_FragData[0] = vec4(1.0); }",
             "void main() { brdf_kv_mirror(vec3(1.0), vec3(0.0, 0.0, 1.0), vec3(0.0)); }",
             "void main() { kv_LightResult r; kv_evalLight(0, vec3(0.0), vec3(1.0), r);\n"
             "  gl_FragColor = vec4(r.color, 1.0); }",
         }) {
        KUtils::GlslResult error;
        KUtils::GlslProgram* p = compile(source, &error);
        ASSERT_NE(p, nullptr) << source << ": " << error.what();
        Harness h(p);
        const RunResult r = h.run({}, {0.5f, 0.5f});
        // 17 is not among the statuses endedByProgram accepts, so such a run does not count as
        // ended by the program. No colour is written before the stop.
        EXPECT_EQ(r.status, 17u) << source;
        EXPECT_EQ(r.color, (Color{0, 0, 0, 1})) << source;
    }
}

} // namespace
} // namespace kovatool::glsl
