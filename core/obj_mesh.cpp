/*
 * Builds box and quad geometry in index-based tables and prints it as OBJ text. Each added quad
 * brings its own four vertices, so corners are not shared between faces. The UV and normal face
 * lists run parallel to the face lists, and the writer reads all of them with the same face
 * number.
 */
#include "core/obj_mesh.h"

namespace KUtils {

namespace {

void writeVectors(FILE* file, const char* header, const char* tag,
                  const ObjMesh::List<Vector>& list) {
    std::fputs(header, file);
    for (const Vector& v : list) {
        std::fprintf(file, "%s %f %f %f\n", tag, v.x, v.y, v.z);
    }
}

// One face: each corner as " v", then "/t" with UVs, then "/n" (or "//n" without UVs).
template <int N, class Face>
void writeFaces(FILE* file, const ObjMesh& mesh, const ObjMesh::List<Face>& faces,
                const ObjMesh::List<Face>& uvFaces, const ObjMesh::List<Face>& normalFaces) {
    // When a flag is set, the matching UV or normal list needs an entry for each face, as it is
    // indexed without a check.
    for (int f = 0; f < faces.count(); ++f) {
        std::fputs("f", file);
        for (int c = 0; c < N; ++c) {
            // Stored indices start at 0, OBJ indices at 1.
            std::fprintf(file, " %d", faces[f].v[c] + 1);
            if (mesh.hasUVs) {
                std::fprintf(file, "/%d", uvFaces[f].v[c] + 1);
            }
            if (mesh.hasNormals) {
                std::fprintf(file, mesh.hasUVs ? "/%d" : "//%d", normalFaces[f].v[c] + 1);
            }
        }
        std::fputs("\n", file);
    }
}

} // namespace

void ObjMesh::addQuad(const Vector& p0, const Vector& p1, const Vector& p2, const Vector& p3) {
    // Taken before the appends, so it is the index of the first new vertex.
    const int32_t v = vertices.count();
    vertices.append(p0);
    vertices.append(p1);
    vertices.append(p2);
    vertices.append(p3);
    quads.append(Quad{{v, v + 1, v + 2, v + 3}});
    if (hasUVs) {
        const int32_t u = uvs.count();
        for (int i = 0; i < 4; ++i) {
            uvs.append(Vector());
        }
        quadUVs.append(Quad{{u, u + 1, u + 2, u + 3}});
    }
    if (hasNormals) {
        const int32_t n = normals.count();
        for (int i = 0; i < 4; ++i) {
            normals.append(Vector());
        }
        quadNormals.append(Quad{{n, n + 1, n + 2, n + 3}});
    }
}

void ObjMesh::addBox(float x0, float y0, float z0, float x1, float y1, float z1) {
    // The far corner as the origin plus the extent, as the dumps have always computed it.
    x1 = x0 + (x1 - x0);
    // Rounding can make this differ from the y1 passed in: with y0 = 1e8 and y1 = 1 the difference
    // rounds to -1e8 and the sum is 0.
    y1 = y0 + (y1 - y0);
    z1 = z0 + (z1 - z0);
    // a to d lie at x0 and e to h at x1.
    const Vector a(x0, y0, z0), b(x0, y0, z1), c(x0, y1, z0), d(x0, y1, z1);
    const Vector e(x1, y0, z0), f(x1, y0, z1), g(x1, y1, z0), h(x1, y1, z1);
    // The faces follow in the order y0, x1, y1, x0, z1, z0. With x0 < x1, y0 < y1 and z0 < z1,
    // their corners run counter-clockwise seen from outside, so a changed corner order would turn
    // a face inwards.
    addQuad(a, e, f, b);
    addQuad(e, g, h, f);
    addQuad(g, c, d, h);
    addQuad(c, a, b, d);
    addQuad(b, f, h, d);
    addQuad(a, c, g, e);
}

void ObjMesh::writeObj(FILE* file) const {
    writeVectors(file, "# Vertices\n", "v", vertices);
    if (hasUVs) {
        writeVectors(file, "# UVs\n", "vt", uvs);
    }
    if (hasNormals) {
        writeVectors(file, "# Normals\n", "vn", normals);
    }
    std::fputs("# Faces\n", file);
    writeFaces<3>(file, *this, triangles, triangleUVs, triangleNormals);
    std::fputs("# Quad Faces\n", file);
    writeFaces<4>(file, *this, quads, quadUVs, quadNormals);
}

} // namespace KUtils
