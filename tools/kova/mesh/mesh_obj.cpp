/*
 * Converts between OBJ text and mesh voxels. readObj parses a file line by line into an ObjMesh
 * and resolves its indices there, so the building code subscripts without further checks.
 * buildVoxels groups the polygons by object, has buildMeshVoxel triangulate and renumber each
 * group, adds a set table and ends the list with one preview voxel. writeObj goes the other way,
 * from voxel channels to text. VoxelListSource serves finished voxels by index and keeps owning
 * them.
 */
#include "tools/kova/mesh/mesh_obj.h"

#include "scene/proxymesh/mesh_sets.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <strings.h>

namespace kovatool {

using namespace KUtils;

namespace {

// Only the last extension goes: "dir/a.b.obj" gives "a.b". A dot in first place does not count as
// an extension, so ".obj" stays whole.
std::string stemOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = name.find_last_of('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// The whole token has to be a number: "1.5x" leaves end at the x and fails, and a value out of
// float range fails through errno. out is written even on failure.
bool parseNumber(const std::string& token, float& out) {
    char* end = nullptr;
    // strtof sets errno on a range error but does not clear it on success, so a leftover value
    // would reject a good number.
    errno = 0;
    out = std::strtof(token.c_str(), &end);
    return !token.empty() && *end == 0 && errno == 0;
}

// An OBJ index (1-based, negative from the end) into 0-based, checked against count.
bool resolveIndex(const std::string& text, size_t count, int& out) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    // The empty test is needed because strtol on "" leaves end at the terminator, which looks like
    // a full parse. Zero is refused since OBJ counts from 1.
    if (text.empty() || *end || errno || v == 0) {
        return false;
    }
    // With count 8, 3 becomes 2, -1 becomes 7 and -8 becomes 0; -9 becomes -1 and 9 becomes 8,
    // which the range check below both refuses.
    const long index = v > 0 ? v - 1 : long(count) + v;
    if (index < 0 || size_t(index) >= count) {
        return false;
    }
    out = int(index);
    return true;
}

// data must hold size * count bytes, laid out exactly as the channel stores them, because they are
// copied raw.
void addChannel(MeshVoxel& v, uint16_t id, uint16_t related, uint32_t flags, uint32_t size,
                uint32_t count, const void* data) {
    MeshChannel c;
    c.init(size, count, id, related, flags, true);
    // An empty channel is still added, but without the copy, as data() of an empty vector may be
    // null.
    if (c.dataSize()) {
        std::memcpy(c.data, data, size_t(c.dataSize()));
    }
    v.addChannel(c);
}

// The triangles of polygons (fans), with their visibility bits.
struct Fan {
    // Three parallel lists with three values per triangle, so triangle t starts at 3 * t in each
    // of them.
    std::vector<int32_t> faces, uvFaces, info;
    bool uvs = false;
};

// A polygon of n corners gives n - 2 triangles that all start at its first corner: the quad 4 5 6
// 7 becomes 4 5 6 and 4 6 7. The polygons' order is kept.
Fan fanOf(const ObjMesh& mesh, const std::vector<int>& polygons) {
    Fan fan;
    fan.uvs = !mesh.uvs.empty();
    for (int p : polygons) {
        const ObjPolygon& poly = mesh.polygons[size_t(p)];
        const size_t n = poly.vertices.size();
        for (size_t k = 0; k + 2 < n; ++k) {
            const size_t corners[3] = {0, k + 1, k + 2};
            for (size_t c : corners) {
                fan.faces.push_back(poly.vertices[c]);
                // A polygon without texture coordinates points at entry 0, which keeps uvFaces
                // parallel to faces. When the mesh has no texture coordinates at all, uvs is false
                // and buildMeshVoxel leaves these zeros unused.
                fan.uvFaces.push_back(poly.uvs.empty() ? 0 : poly.uvs[c]);
            }
            // Edge 0 is outer only on the first triangle, edge 2 only on the last.
            const int32_t bits = (k == 0 ? 1 : 0) | 2 | (k + 3 == n ? 4 : 0);
            // For a quad the bits are 1 | 2 = 3 and then 2 | 4 = 6, which hides the diagonal in
            // both triangles; a lone triangle gets 7. The bits go second in the triple and the
            // material third.
            fan.info.insert(fan.info.end(), {0, bits, poly.material});
        }
    }
    return fan;
}

// Renumbers indices into a compact list of the used entries of values.
std::vector<Vector> compact(std::vector<int32_t>& indices, const std::vector<Vector>& values) {
    std::map<int32_t, int32_t> local;
    std::vector<Vector> used;
    for (int32_t& i : indices) {
        // The candidate number is the size of used before the push. For an index seen before,
        // emplace changes nothing and the earlier number is reused: 7 2 7 5 becomes 0 1 0 2, and
        // used holds entries 7, 2 and 5. The caller's indices are rewritten in place.
        auto [it, inserted] = local.emplace(i, int32_t(used.size()));
        if (inserted) {
            used.push_back(values[size_t(i)]);
        }
        i = it->second;
    }
    return used;
}

// Without points the result is a default Box.
Box boxOf(const std::vector<Vector>& points) {
    Box b;
    for (const Vector& p : points) {
        for (int k = 0; k < 3; ++k) {
            b.min[k] = std::min(b.min[k], p[k]);
            b.max[k] = std::max(b.max[k], p[k]);
        }
    }
    return b;
}

// The table holds a single set that spans all the voxel's triangles. Its id is the object's index
// in mesh.objects, the same id that the preview's name table uses.
void addSetTable(MeshVoxel& v, const ObjMesh& mesh, int object, uint32_t vertices,
                 uint32_t triangles) {
    MeshSetList list;
    list.voxelVertices = vertices;
    list.voxelElements = triangles;
    MeshSet set;
    set.id = object;
    set.name = CharString(mesh.objects[size_t(object)].c_str());
    set.addCounts(int32_t(vertices), int32_t(triangles));
    set.setRange(0, int32_t(triangles));
    set.setObjectRange(object, object + 1);
    list.append(set);
    // Serializing takes two passes: with a null buffer it only yields the size, then it fills a
    // buffer of that size. The list must not change in between.
    uint32_t size = 0;
    list.serialize(nullptr, size);
    std::vector<unsigned char> bytes(size);
    list.serialize(bytes.data(), size);
    addChannel(v, kChannelMeshSets, 0, kChannelWholeObject, size, 1, bytes.data());
}

} // namespace

// The length test keeps the pointer arithmetic inside the string and also refuses a bare ".obj",
// which has no name.
bool isObjPath(const std::string& path) {
    return path.size() > 4 && !strcasecmp(path.c_str() + path.size() - 4, ".obj");
}

// The mesh is emptied first, and after a failure it holds what came before the bad line. Face
// indices are resolved against the counts read so far, so a face has to follow the vertices it
// uses.
bool readObj(const std::string& path, ObjMesh& mesh, std::string& error) {
    mesh = ObjMesh();
    std::ifstream in(path);
    if (!in) {
        error = path + ":0: cannot open the file";
        return false;
    }
    std::string objectName = stemOf(path);
    // -1 means that the current name has no id yet. The id is assigned at the first face, so a
    // name without faces makes no object.
    int object = -1;
    int material = 0;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        // Returns false so that a parse error can leave readObj in one statement, with the current
        // line number in the message.
        auto fail = [&](const std::string& message) {
            error = path + ":" + std::to_string(number) + ": " + message;
            return false;
        };
        // getline leaves the carriage return of a CRLF line in place, and it would otherwise
        // become part of object and material names.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        std::istringstream words(line);
        std::string key;
        if (!(words >> key) || key[0] == '#') {
            continue;
        }
        // Keys without a branch here, such as vn or s, are skipped without an error.
        if (key == "v" || key == "vt") {
            float xyz[3] = {0, 0, 0};
            std::string token;
            int n = 0;
            // At most three numbers are read and anything after them is ignored. Missing texture
            // values stay 0, so "vt 0.5" gives 0.5, 0, 0; a third one must parse but is then
            // replaced by 0.
            while (n < 3 && words >> token) {
                if (!parseNumber(token, xyz[n])) {
                    return fail("'" + token + "' is not a number");
                }
                ++n;
            }
            if (key == "v" && n < 3) {
                return fail("a vertex needs three numbers");
            }
            if (key == "vt" && n < 1) {
                return fail("a texture vertex needs a number");
            }
            (key == "v" ? mesh.vertices : mesh.uvs)
                .push_back({xyz[0], xyz[1], key == "v" ? xyz[2] : 0});
        } else if (key == "f") {
            ObjPolygon poly;
            poly.material = material;
            std::string token;
            bool withUvs = true;
            while (words >> token) {
                // A corner may be "3", "3/7", "3/7/2" or "3//2". Without a slash, substr(0, npos)
                // takes the whole token.
                const size_t slash = token.find('/');
                int v = 0;
                if (!resolveIndex(token.substr(0, slash), mesh.vertices.size(), v)) {
                    return fail("face index '" + token + "' is outside the " +
                                std::to_string(mesh.vertices.size()) + " vertices read so far");
                }
                poly.vertices.push_back(v);
                // Takes the text between the first and second slash: "3/7/2" gives "7", "3//2"
                // gives nothing, and "3/7" runs to the end because the length computed from npos
                // is larger than the rest. A normal index after the second slash is not looked at.
                const std::string uvText =
                    slash == std::string::npos
                        ? ""
                        : token.substr(slash + 1, token.find('/', slash + 1) - slash - 1);
                int uv = 0;
                if (uvText.empty()) {
                    withUvs = false;
                } else if (!resolveIndex(uvText, mesh.uvs.size(), uv)) {
                    return fail("texture index '" + token + "' is outside the " +
                                std::to_string(mesh.uvs.size()) + " texture vertices read so far");
                } else {
                    poly.uvs.push_back(uv);
                }
            }
            // fanOf and the triangle counting in buildVoxels rely on this minimum: n - 2 on
            // unsigned sizes would wrap for fewer corners.
            if (poly.vertices.size() < 3) {
                return fail("a face needs at least three vertices");
            }
            // One corner without a texture index drops those of the whole polygon, so uvs is
            // either empty or exactly parallel to vertices.
            if (!withUvs) {
                poly.uvs.clear();
            }
            // A name that comes back gets its old id: faces under a, b and a again belong to
            // objects 0, 1 and 0.
            if (object < 0) {
                auto it = std::find(mesh.objects.begin(), mesh.objects.end(), objectName);
                object = int(it - mesh.objects.begin());
                if (it == mesh.objects.end()) {
                    mesh.objects.push_back(objectName);
                }
            }
            poly.object = object;
            mesh.polygons.push_back(std::move(poly));
        } else if (key == "o" || key == "g") {
            std::string rest;
            // Takes the rest of the line, so names may contain spaces. A bare "o" or "g" leaves
            // the current object as it is.
            std::getline(words >> std::ws, rest);
            if (!rest.empty()) {
                objectName = rest;
                object = -1;
            }
        } else if (key == "usemtl") {
            std::string name;
            std::getline(words >> std::ws, name);
            auto it = std::find(mesh.materials.begin(), mesh.materials.end(), name);
            // The index is taken before the push_back, which may invalidate the iterator. For a
            // new name it equals the old size, which is the place the name then gets.
            material = int(it - mesh.materials.begin());
            if (it == mesh.materials.end()) {
                mesh.materials.push_back(name);
            }
        }
    }
    return true;
}

// The order of polygons decides the order of triangles and vertices in the voxel. An empty list
// stands for the whole mesh, so a caller with nothing to build must not call this.
BuiltVoxel buildMeshVoxel(const ObjMesh& mesh, const std::vector<int>& polygons) {
    std::vector<int> all;
    if (polygons.empty()) {
        for (size_t p = 0; p < mesh.polygons.size(); ++p) {
            all.push_back(int(p));
        }
    }
    Fan fan = fanOf(mesh, polygons.empty() ? all : polygons);
    // Rewrites fan.faces to the voxel's own numbering, so it has to run before the face channel is
    // copied below.
    const std::vector<Vector> vertices = compact(fan.faces, mesh.vertices);
    const uint32_t triangles = uint32_t(fan.faces.size() / 3);
    BuiltVoxel out;
    out.voxel = std::make_unique<MeshVoxel>();
    MeshVoxel& v = *out.voxel;
    // Each element is 12 bytes: three floats here, three 32-bit integers in the face channels.
    // Vector therefore has to be three packed floats.
    addChannel(v, kChannelVertices, kChannelFaces, kChannelPerVertex, 12, uint32_t(vertices.size()),
               vertices.data());
    addChannel(v, kChannelFaces, 0, kChannelIndexList, 12, triangles, fan.faces.data());
    addChannel(v, kChannelFaceInfo, 0, kChannelPerFace, 12, triangles, fan.info.data());
    if (fan.uvs) {
        // Texture coordinates are renumbered on their own, so their count may differ from that of
        // the vertices, while the map faces still match the triangles one to one.
        const std::vector<Vector> uvs = compact(fan.uvFaces, mesh.uvs);
        addChannel(v, kChannelMapVerticesFirst, kChannelMapFacesFirst, kChannelPerVertex, 12,
                   uint32_t(uvs.size()), uvs.data());
        addChannel(v, kChannelMapFacesFirst, 0, kChannelIndexList, 12, triangles,
                   fan.uvFaces.data());
    }
    out.box = boxOf(vertices);
    return out;
}

std::vector<BuiltVoxel> buildVoxels(const ObjMesh& mesh, int voxelFaces, int previewFaces) {
    std::vector<BuiltVoxel> voxels;
    for (size_t object = 0; object < mesh.objects.size(); ++object) {
        std::vector<int> chunk;
        size_t chunkTriangles = 0;
        auto flush = [&] {
            // This guard is essential: buildMeshVoxel reads an empty list as all polygons. It is
            // reached when the last polygon of an object has just filled a chunk.
            if (chunk.empty()) {
                return;
            }
            BuiltVoxel b = buildMeshVoxel(mesh, chunk);
            addSetTable(*b.voxel, mesh, int(object), b.voxel->getChannel(0)->elementCount,
                        b.voxel->getNumFaces());
            b.voxel->sortChannels();
            voxels.push_back(std::move(b));
            chunk.clear();
            chunkTriangles = 0;
        };
        // Scans all polygons for each object, so faces of one object may be scattered over the
        // file and still end up together in file order.
        for (size_t p = 0; p < mesh.polygons.size(); ++p) {
            if (mesh.polygons[p].object != int(object)) {
                continue;
            }
            chunk.push_back(int(p));
            chunkTriangles += mesh.polygons[p].vertices.size() - 2;
            // A polygon is not split, so a voxel can exceed the limit: with voxelFaces 4 and
            // pentagons of 3 triangles each, the count goes 3, 6 and the chunk closes at 6. With 0
            // or less the object stays in one voxel.
            if (voxelFaces > 0 && chunkTriangles >= size_t(voxelFaces)) {
                flush();
            }
        }
        flush();
    }

    // The preview: every k-th triangle of all objects, and the file's name tables.
    Fan all;
    {
        std::vector<int> every(mesh.polygons.size());
        for (size_t p = 0; p < every.size(); ++p) {
            every[p] = int(p);
        }
        all = fanOf(mesh, every);
    }
    const size_t triangles = all.faces.size() / 3;
    // At least 1, as the budget is a divisor below.
    const size_t budget = size_t(std::max(previewFaces, 1));
    // Division rounded up: 10 triangles with a budget of 4 give k = 13 / 4 = 3, and triangles 0,
    // 3, 6 and 9 are kept.
    const size_t k = triangles <= budget ? 1 : (triangles + budget - 1) / budget;
    std::vector<int32_t> faces;
    for (size_t t = 0; t < triangles; t += k) {
        faces.insert(faces.end(), all.faces.begin() + long(3 * t),
                     all.faces.begin() + long(3 * t + 3));
    }
    // Compacted after the thinning, so the preview carries only vertices that its remaining
    // triangles use.
    const std::vector<Vector> vertices = compact(faces, mesh.vertices);
    BuiltVoxel preview;
    preview.voxel = std::make_unique<MeshVoxel>();
    preview.flags = kVoxelPreview;
    addChannel(*preview.voxel, kChannelVertices, kChannelFaces, kChannelPerVertex, 12,
               uint32_t(vertices.size()), vertices.data());
    addChannel(*preview.voxel, kChannelFaces, 0, kChannelIndexList, 12, uint32_t(faces.size() / 3),
               faces.data());
    // The ids must equal those written by addSetTable, since they link a voxel's set to its name.
    DefaultMeshSetsData names;
    names.addUVSets(mesh.uvs.empty() ? 0 : 1);
    for (size_t object = 0; object < mesh.objects.size(); ++object) {
        names.addSet(int(object), mesh.objects[object].c_str());
    }
    uint32_t size = 0;
    names.serialize(nullptr, size);
    std::vector<unsigned char> bytes(size);
    names.serialize(bytes.data(), size);
    addChannel(*preview.voxel, kChannelNameTable, 0, kChannelNameTables, size, 1, bytes.data());
    preview.voxel->sortChannels();
    preview.box = boxOf(vertices);
    voxels.push_back(std::move(preview));
    return voxels;
}

// The text is completed in memory before the file is opened, so a bad index returns false without
// touching what is already at path.
bool writeObj(const std::string& path, const std::vector<const MeshVoxel*>& voxels,
              const std::vector<std::string>& names, std::string& error) {
    std::string text = "# written by kova mesh convert\n";
    // OBJ numbers vertices from 1 through the whole file, so each voxel's indices are shifted by
    // the totals before it. After a first voxel of 8 vertices the base is 9, and index 0 of the
    // next is written as 9.
    size_t vertexBase = 1;
    size_t uvBase = 1;
    for (size_t i = 0; i < voxels.size(); ++i) {
        const MeshVoxel& v = *voxels[i];
        const MeshChannel* points = v.getLaidOutChannel(kChannelVertices);
        const MeshChannel* faces = v.getLaidOutChannel(kChannelFaces);
        // A skipped voxel writes nothing, but i still advances, so the remaining names stay with
        // their voxels.
        if (!points || !faces) {
            continue;
        }
        const MeshChannel* uvs = v.getLaidOutChannel(kChannelMapVerticesFirst);
        const MeshChannel* uvFaces = v.getLaidOutChannel(kChannelMapFacesFirst);
        // The map faces are read with the triangle's own index, so they are used only when their
        // count matches; otherwise the voxel is written without texture coordinates.
        if (!uvs || !uvFaces || uvFaces->elementCount != faces->elementCount) {
            uvs = uvFaces = nullptr;
        }
        text += "o " + (i < names.size() ? names[i] : "voxel " + std::to_string(i)) + "\n";
        const auto* p = static_cast<const Vector*>(points->data);
        char buffer[160];
        for (uint32_t k = 0; k < points->elementCount; ++k) {
            // Nine significant digits are enough to read the same float back.
            std::snprintf(buffer, sizeof buffer, "v %.9g %.9g %.9g\n", p[k].x, p[k].y, p[k].z);
            text += buffer;
        }
        if (uvs) {
            const auto* t = static_cast<const Vector*>(uvs->data);
            for (uint32_t k = 0; k < uvs->elementCount; ++k) {
                std::snprintf(buffer, sizeof buffer, "vt %.9g %.9g\n", t[k].x, t[k].y);
                text += buffer;
            }
        }
        const auto* f = static_cast<const int32_t*>(faces->data);
        const auto* g = uvs ? static_cast<const int32_t*>(uvFaces->data) : nullptr;
        for (uint32_t t = 0; t < faces->elementCount; ++t) {
            text += "f";
            for (int c = 0; c < 3; ++c) {
                const int32_t a = f[3 * t + c];
                if (a < 0 || uint32_t(a) >= points->elementCount ||
                    (g && (g[3 * t + c] < 0 || uint32_t(g[3 * t + c]) >= uvs->elementCount))) {
                    error = "voxel " + std::to_string(i) + ": triangle " + std::to_string(t) +
                            " has an index outside its vertices";
                    return false;
                }
                text += " " + std::to_string(vertexBase + size_t(a));
                if (g) {
                    text += "/" + std::to_string(uvBase + size_t(g[3 * t + c]));
                }
            }
            text += "\n";
        }
        vertexBase += points->elementCount;
        uvBase += uvs ? uvs->elementCount : 0;
    }
    FILE* out = std::fopen(path.c_str(), "w");
    if (!out || std::fwrite(text.data(), 1, text.size(), out) != text.size() ||
        std::fclose(out) != 0) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

// An index out of range gives a default Box, both in out and as the result.
Box VoxelListSource::getVoxelBBox(Box& out, int index) {
    out = index >= 0 && index < getNumVoxels() ? m_voxels[size_t(index)].box : Box();
    return out;
}

uint32_t VoxelListSource::getVoxelFlags(int index) {
    return index >= 0 && index < getNumVoxels() ? m_voxels[size_t(index)].flags : 0;
}

// The source keeps ownership: the pointer is valid only as long as the voxel stays in the list,
// and releaseVoxel frees nothing. The memory answer is 0.
MeshVoxel* VoxelListSource::getVoxelByIndex(int index, uint64_t* memory) {
    if (memory) {
        *memory = 0;
    }
    return index >= 0 && index < getNumVoxels() ? m_voxels[size_t(index)].voxel.get() : nullptr;
}

void VoxelListSource::releaseVoxel(MeshVoxel*, uint64_t* memory) {
    if (memory) {
        *memory = 0;
    }
}

} // namespace kovatool
