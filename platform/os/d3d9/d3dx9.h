// The D3DX9 utilities the previews call: the shader assembler and the matrix and vector
// functions, computed with D3DX's documented formulas (row vectors: a point times the matrix).
#pragma once

#include "platform/os/d3d9/d3d9.h"

namespace KovaOS {

// A block of bytes the assembler answers: the code, or the error lines as a NUL-terminated text.
class ID3DXBuffer : public IUnknown {
public:
    virtual void* GetBufferPointer() = 0;
    virtual DWORD GetBufferSize() = 0;
};

struct D3DXMACRO {
    const char* Name;
    const char* Definition;
};
class ID3DXInclude; // never implemented: the include argument must be null

// Assembles a ps_3_0 text of length bytes (README.md lists the subset). defines and include must
// be null. On success *shader holds the token stream for CreatePixelShader; otherwise
// D3DXERR_INVALIDDATA and *errors (when errors is given) holds one "(LINE): error: TEXT" line
// per error.
HRESULT D3DXAssembleShader(const char* text, UINT length, const D3DXMACRO* defines,
                           ID3DXInclude* include, DWORD flags, ID3DXBuffer** shader,
                           ID3DXBuffer** errors);

struct D3DXVECTOR3 {
    float x, y, z;
};
struct D3DXMATRIX : D3DMATRIX {};

D3DXMATRIX* D3DXMatrixIdentity(D3DXMATRIX* out);
D3DXMATRIX* D3DXMatrixMultiply(D3DXMATRIX* out, const D3DXMATRIX* a, const D3DXMATRIX* b);
// Null (and *out untouched) for a singular matrix; determinant, when given, receives it.
D3DXMATRIX* D3DXMatrixInverse(D3DXMATRIX* out, float* determinant, const D3DXMATRIX* m);
D3DXMATRIX* D3DXMatrixLookAtLH(D3DXMATRIX* out, const D3DXVECTOR3* eye, const D3DXVECTOR3* at,
                               const D3DXVECTOR3* up);
D3DXMATRIX* D3DXMatrixLookAtRH(D3DXMATRIX* out, const D3DXVECTOR3* eye, const D3DXVECTOR3* at,
                               const D3DXVECTOR3* up);
D3DXMATRIX* D3DXMatrixPerspectiveFovLH(D3DXMATRIX* out, float fovY, float aspect, float zn,
                                       float zf);
D3DXMATRIX* D3DXMatrixPerspectiveFovRH(D3DXMATRIX* out, float fovY, float aspect, float zn,
                                       float zf);
D3DXMATRIX* D3DXMatrixOrthoLH(D3DXMATRIX* out, float w, float h, float zn, float zf);
D3DXMATRIX* D3DXMatrixOrthoRH(D3DXMATRIX* out, float w, float h, float zn, float zf);
// A zero vector stays zero.
D3DXVECTOR3* D3DXVec3Normalize(D3DXVECTOR3* out, const D3DXVECTOR3* v);
// (x, y, z, 1) times m, divided by the resulting w.
D3DXVECTOR3* D3DXVec3TransformCoord(D3DXVECTOR3* out, const D3DXVECTOR3* v, const D3DXMATRIX* m);

} // namespace KovaOS
