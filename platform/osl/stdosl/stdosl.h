// The OSL standard header of the kovaosl stand-in: the standard library's constants and the
// prototypes of its functions and closures. The compiler reads it before every shader source;
// a call matches a prototype by its argument types and is emitted as the opcode of its name.
#ifndef KOVAOSL_STDOSL_H
#define KOVAOSL_STDOSL_H

// Gives shaders their numeric constants and the signatures against which calls are checked,
// grouped from component-wise math through geometry, noise, strings and textures to closures. It
// is OSL, not C++: types such as color and point are built in, some overloads differ only in their
// result, and closures carry metadata. No function has a body here, so a changed signature alters
// which calls compile, not how a result is computed. The constants are macros and are substituted
// as plain text.
#define M_PI 3.1415926535897932
#define M_PI_2 1.5707963267948966
#define M_PI_4 0.7853981633974483
// The underscore matters: M_2_PI is 2 divided by pi, about 0.637, while M_2PI is 2 times pi, about
// 6.283.
#define M_2_PI 0.6366197723675813
#define M_2PI 6.2831853071795865
#define M_4PI 12.566370614359173
#define M_2_SQRTPI 1.1283791670955126
#define M_E 2.7182818284590452
#define M_LN2 0.6931471805599453
#define M_LN10 2.3025850929940457
#define M_LOG2E 1.4426950408889634
#define M_LOG10E 0.4342944819032518
#define M_SQRT2 1.4142135623730950
#define M_SQRT1_2 0.7071067811865475

// Math: each of float, color, point, vector and normal.
float sin(float);
// The triple forms work on each component separately and return the argument's own type, so a
// normal stays a normal.
color sin(color);
point sin(point);
vector sin(vector);
normal sin(normal);
float cos(float);
color cos(color);
point cos(point);
vector cos(vector);
normal cos(normal);
float tan(float);
color tan(color);
point tan(point);
vector tan(vector);
normal tan(normal);
float asin(float);
color asin(color);
point asin(point);
vector asin(vector);
normal asin(normal);
float acos(float);
color acos(color);
point acos(point);
vector acos(vector);
normal acos(normal);
float atan(float);
color atan(color);
point atan(point);
vector atan(vector);
normal atan(normal);
float sinh(float);
color sinh(color);
point sinh(point);
vector sinh(vector);
normal sinh(normal);
float cosh(float);
color cosh(color);
point cosh(point);
vector cosh(vector);
normal cosh(normal);
float tanh(float);
color tanh(color);
point tanh(point);
vector tanh(vector);
normal tanh(normal);
float exp(float);
color exp(color);
point exp(point);
vector exp(vector);
normal exp(normal);
float exp2(float);
color exp2(color);
point exp2(point);
vector exp2(vector);
normal exp2(normal);
// Keeps precision near zero: for x = 1e-9 a float exp(x) rounds to 1, and subtracting 1 afterwards
// would give 0.
float expm1(float);
color expm1(color);
point expm1(point);
vector expm1(vector);
normal expm1(normal);
float log(float);
color log(color);
point log(point);
vector log(vector);
normal log(normal);
float log2(float);
color log2(color);
point log2(point);
vector log2(vector);
normal log2(normal);
float log10(float);
color log10(color);
point log10(point);
vector log10(vector);
normal log10(normal);
float logb(float);
color logb(color);
point logb(point);
vector logb(vector);
normal logb(normal);
float sqrt(float);
color sqrt(color);
point sqrt(point);
vector sqrt(vector);
normal sqrt(normal);
float inversesqrt(float);
color inversesqrt(color);
point inversesqrt(point);
vector inversesqrt(vector);
normal inversesqrt(normal);
// Defined for negative input too: cbrt(-8) is -2.
float cbrt(float);
color cbrt(color);
point cbrt(point);
vector cbrt(vector);
normal cbrt(normal);
float abs(float);
color abs(color);
point abs(point);
vector abs(vector);
normal abs(normal);
float fabs(float);
color fabs(color);
point fabs(point);
vector fabs(vector);
normal fabs(normal);
float sign(float);
color sign(color);
point sign(point);
vector sign(vector);
normal sign(normal);
float floor(float);
color floor(color);
point floor(point);
vector floor(vector);
normal floor(normal);
float ceil(float);
color ceil(color);
point ceil(point);
vector ceil(vector);
normal ceil(normal);
float round(float);
color round(color);
point round(point);
vector round(vector);
normal round(normal);
// Rounds toward zero, so it differs from floor below zero: trunc(-1.5) is -1, floor(-1.5) is -2.
float trunc(float);
color trunc(color);
point trunc(point);
vector trunc(vector);
normal trunc(normal);
float radians(float);
color radians(color);
point radians(point);
vector radians(vector);
normal radians(normal);
float degrees(float);
color degrees(color);
point degrees(point);
vector degrees(vector);
normal degrees(normal);
float erf(float);
color erf(color);
point erf(point);
vector erf(vector);
normal erf(normal);
float erfc(float);
color erfc(color);
point erfc(point);
vector erfc(vector);
normal erfc(normal);
// The derivative functions depend on how the argument varies between neighbouring points, not just
// on its value; a constant gives 0.
float Dx(float);
color Dx(color);
point Dx(point);
vector Dx(vector);
normal Dx(normal);
float Dy(float);
color Dy(color);
point Dy(point);
vector Dy(vector);
normal Dy(normal);
float Dz(float);
color Dz(color);
point Dz(point);
vector Dz(vector);
normal Dz(normal);
float filterwidth(float);
color filterwidth(color);
point filterwidth(point);
vector filterwidth(vector);
normal filterwidth(normal);
// The integer forms return int, so whole numbers need not pass through float.
int abs(int);
int sign(int);
int min(int, int);
int max(int, int);
int clamp(int, int, int);
// The first argument is y and the second x, as in C, so the signs of both pick the quadrant.
float atan2(float, float);
color atan2(color, color);
point atan2(point, point);
vector atan2(vector, vector);
normal atan2(normal, normal);
float pow(float, float);
color pow(color, color);
point pow(point, point);
vector pow(vector, vector);
normal pow(normal, normal);
float fmod(float, float);
color fmod(color, color);
point fmod(point, point);
vector fmod(vector, vector);
normal fmod(normal, normal);
float min(float, float);
color min(color, color);
point min(point, point);
vector min(vector, vector);
normal min(normal, normal);
float max(float, float);
color max(color, color);
point max(point, point);
vector max(vector, vector);
normal max(normal, normal);
// The edge comes first: step(0.5, 0.7) is 1 and step(0.7, 0.5) is 0.
float step(float, float);
color step(color, color);
point step(point, point);
vector step(vector, vector);
normal step(normal, normal);
// One exponent serves all three components; the reverse, a float base with a triple exponent, has
// no prototype.
color pow(color, float);
point pow(point, float);
vector pow(vector, float);
normal pow(normal, float);
float clamp(float, float, float);
color clamp(color, color, color);
point clamp(point, point, point);
vector clamp(vector, vector, vector);
normal clamp(normal, normal, normal);
// The weight is last and belongs to the second value: mix(2, 6, 0.25) = 2 * 0.75 + 6 * 0.25 = 3.
// In the all-triple forms each component has its own weight.
float mix(float, float, float);
color mix(color, color, color);
point mix(point, point, point);
vector mix(vector, vector, vector);
normal mix(normal, normal, normal);
// Both edges precede the value: smoothstep(0, 1, 0.25) = 3 * 0.0625 - 2 * 0.015625 = 0.15625.
float smoothstep(float, float, float);
color smoothstep(color, color, color);
point smoothstep(point, point, point);
vector smoothstep(vector, vector, vector);
normal smoothstep(normal, normal, normal);
color mix(color, color, float);
point mix(point, point, float);
vector mix(vector, vector, float);
normal mix(normal, normal, float);
float hypot(float, float);
float hypot(float, float, float);
// OSL has no bool type, so tests return int, 1 or 0.
int isnan(float);
int isinf(float);
int isfinite(float);
// A nonzero condition picks the second value, the reverse of the order in C's ?: operator.
float select(float, float, int);
float linearstep(float, float, float);
float smooth_linearstep(float, float, float, float);
// Geometry
float dot(vector, vector);
vector cross(vector, vector);
float length(vector);
float distance(point, point);
// With three points the result is the distance from the last one to the segment between the first
// two.
float distance(point, point, point);
vector normalize(vector);
normal normalize(normal);
normal faceforward(normal, vector, vector);
// Without the reference normal, the shader global Ng decides whether the result is flipped.
normal faceforward(normal, vector);
vector faceforward(vector, vector, vector);
vector faceforward(vector, vector);
vector reflect(vector, vector);
vector refract(vector, vector, float);
// Has no return value: the reflected and transmitted amounts and then their two directions come
// back through the output arguments.
void fresnel(vector, normal, float, output float, output float, output vector, output vector);
// The axis runs through the two points; in the next form it runs through the origin along the
// vector. Angles are in radians.
point rotate(point, float, point, point);
point rotate(point, float, vector);
// Derived from the derivatives of the position, so it needs a point that varies over the surface.
normal calculatenormal(point);
float area(point);
float luminance(color);
color blackbody(float);
color wavelength_color(float);
color transformc(string, color);
color transformc(string, string, color);
float determinant(matrix);
matrix transpose(matrix);
// Returns 1 on success and 0 when the spaces are not known, so callers can test it before using
// the matrix.
int getmatrix(string, string, output matrix);
// Transformations: the opcode follows the transformed type (transform, transformv, transformn).
point transform(string, point);
// With two names the order is from, to; the single-name form names only the target and starts from
// common space.
point transform(string, string, point);
point transform(matrix, point);
// Translation moves points but not vectors: under a shift of 5 in x, point (1, 0, 0) becomes (6,
// 0, 0) while the vector is unchanged. Passing the wrong type therefore changes the result.
vector transform(string, vector);
vector transform(string, string, vector);
vector transform(matrix, vector);
normal transform(string, normal);
normal transform(string, string, normal);
normal transform(matrix, normal);
float transformu(string, float);
float transformu(string, string, float);
// Noises
float noise(float);
float noise(float, float);
float noise(point);
float noise(point, float);
// Shares its argument list with the float form, so argument types alone cannot tell them apart;
// the type wanted where the result is used has to.
color noise(float);
color noise(float, float);
color noise(point);
color noise(point, float);
vector noise(point);
// The string picks the kind of noise, and the ellipsis admits further coordinates and options that
// the prototype does not check.
float noise(string, float, ...);
float noise(string, point, ...);
float snoise(float);
float snoise(point);
color snoise(point);
vector snoise(point);
// The second argument is the period: with period 4, positions 1.3 and 5.3 give the same noise.
float pnoise(float, float);
float pnoise(point, point);
color pnoise(point, point);
// Constant within each unit cell, so 2.1 and 2.9 give the same value; hashnoise below changes with
// the exact input.
float cellnoise(float);
float cellnoise(point);
color cellnoise(point);
vector cellnoise(point);
float hashnoise(float);
float hashnoise(point);
color hashnoise(point);
// The string names the basis, the float is the position, and the unsized array accepts knot lists
// of different lengths.
float spline(string, float, float[]);
color spline(string, float, color[]);
float splineinverse(string, float, float[]);
// Strings
string concat(string, string);
string concat(string, string, string);
string concat(string, string, string, string);
int strlen(string);
int startswith(string, string);
int endswith(string, string);
int stoi(string);
float stof(string);
string substr(string, int, int);
// Without a length the rest of the string is taken: substr("shader", 2) is "ader", while
// substr("shader", 2, 3) is "ade".
string substr(string, int);
int getchar(string, int);
int hash(string);
int hash(int);
int hash(float);
int hash(point);
int regex_search(string, string);
// The whole string must match, while regex_search accepts a match anywhere: for "shader" and the
// pattern "ad", search gives 1 and match gives 0.
int regex_match(string, string);
// The pieces go into the output array, and the return value tells how many were stored.
int split(string, output string[], string, int);
string format(string, ...);
void printf(string, ...);
void warning(string, ...);
void error(string, ...);
// Textures, rays and the renderer
color texture(string, float, float, ...);
float texture(string, float, float, ...);
// The four extra floats are explicit derivatives of the two coordinates; the shorter form takes
// them from the coordinates themselves.
color texture(string, float, float, float, float, float, float, ...);
float texture(string, float, float, float, float, float, float, ...);
color texture3d(string, point, ...);
float texture3d(string, point, ...);
color environment(string, vector, ...);
float environment(string, vector, ...);
int trace(point, vector, ...);
int raytype(string);
int backfacing();
void exit();
// Closures: the positional parameters, then any "keyword", value pairs (checked when the shader
// runs, against the registered layout).
// OSL metadata, not C++: left as written.
// clang-format off
closure color diffuse(normal N) [[ int builtin = 1 ]];
closure color phong(normal N, float exponent) [[ int builtin = 1 ]];
closure color oren_nayar(normal N, float sigma) [[ int builtin = 1 ]];
closure color ward(normal N, vector T, float ax, float ay) [[ int builtin = 1 ]];
// The four numeric arguments before refract include three floats in a row, so swapped values still
// match the prototype; only their order gives them meaning.
closure color microfacet(string distribution, normal N, vector U, float xalpha, float yalpha,
                         float eta, int refract) [[ int builtin = 1 ]];
closure color reflection(normal N, float eta) [[ int builtin = 1 ]];
closure color refraction(normal N, float eta) [[ int builtin = 1 ]];
closure color transparent() [[ int builtin = 1 ]];
closure color translucent(normal N) [[ int builtin = 1 ]];
// With no parameters, strength and tint can come only from the weight the shader multiplies it by.
closure color emission() [[ int builtin = 1 ]];
closure color background() [[ int builtin = 1 ]];
closure color kova_blinn(normal N, float glossiness, float anisotropy, float rotation)
    [[ int builtin = 1 ]];
closure color kova_cooktorrance(normal N, float roughness) [[ int builtin = 1 ]];
closure color kova_light(int id, int flags) [[ int builtin = 1 ]];
// Colours and floats are interleaved: the secondary colour follows two glossiness floats, so all
// nine arguments must keep exactly this order.
closure color kova_hair(normal N, color diffuse, color primary, color transmission,
                        float primaryGlossiness, float transmissionGlossiness, color secondary,
                        float secondaryGlossiness, float secondaryShift) [[ int builtin = 1 ]];
closure color kova_subsurface(float scale, float ior, color albedo, color mfp)
    [[ int builtin = 1 ]];
// Here eta and k are colours, one value per channel, while microfacet takes a single float eta.
closure color metal(string distribution, normal N, vector U, color eta, color k, float xalpha,
                    float yalpha) [[ int builtin = 1 ]];
// A normal followed by one float corresponds to 12 + 4 = 16 bytes of parameters when packed
// without padding.
closure color sheen(normal N, float roughness) [[ int builtin = 1 ]];
// clang-format on

#endif
