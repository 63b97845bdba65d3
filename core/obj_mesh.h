// A text mesh for debug dumps: quads and triangles with optional UVs and normals, written as
// Wavefront OBJ text.
#pragma once

#include "core/table.h"
#include "core/trace_types.h"

#include <cstdint>
#include <cstdio>

namespace KUtils {

class ObjMesh {
public:
    struct Triangle {
        int32_t v[3];
    };
    struct Quad {
        int32_t v[4];
    };
    // Tables grow by doubling; the first block holds exactly the first request.
    template <class T>
    using List = Table<T, -1>;

    ObjMesh(bool hasUVs, bool hasNormals)
        : hasUVs(hasUVs ? 1 : 0), hasNormals(hasNormals ? 1 : 0) {}

    // Four new vertices and one quad over them; with UVs or normals, four zero entries of each
    // and their quad.
    void addQuad(const Vector& p0, const Vector& p1, const Vector& p2, const Vector& p3);
    // The six faces of the box (x0, y0, z0)-(x1, y1, z1) as quads, 24 vertices.
    void addBox(float x0, float y0, float z0, float x1, float y1, float z1);
    // The OBJ text to an open stream, which is neither opened nor closed here; write errors are
    // not reported.
    void writeObj(FILE* file) const;

    int32_t hasUVs;
    int32_t hasNormals;
    List<Vector> vertices;
    List<Vector> uvs;
    List<Vector> normals;
    List<Triangle> triangles;
    List<Triangle> triangleUVs;
    List<Triangle> triangleNormals;
    List<Quad> quads;
    List<Quad> quadUVs;
    List<Quad> quadNormals;
};

} // namespace KUtils
