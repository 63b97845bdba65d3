// The OSL standard header of the kovaosl stand-in: the standard library's constants. The
// compiler reads it before every shader source; the prototypes of the standard functions come
// with the compiler of shader bodies.
#ifndef KOVAOSL_STDOSL_H
#define KOVAOSL_STDOSL_H

#define M_PI 3.1415926535897932
#define M_PI_2 1.5707963267948966
#define M_PI_4 0.7853981633974483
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

#endif
