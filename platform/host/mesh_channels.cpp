// The mesh's map channels, barycentric weights, channel copies and render normals.
#include "platform/host/mesh.h"

#include <cmath>

void Mesh::setNumMaps(int n, BOOL keep) {
    if (!keep) {
        maps.clear();
    }
    maps.resize(n > 0 ? size_t(n) : 0);
}

void Mesh::setMapSupport(int mp, BOOL support) {
    if (mp < 0) {
        return;
    }
    // Grows the list to reach mp: channel 3 on an empty list makes four entries, with 0 to 2 left
    // unsupported.
    if (mp >= int(maps.size())) {
        maps.resize(size_t(mp) + 1);
    }
    MeshMap& m = maps[size_t(mp)];
    m.flag = support != FALSE;
    if (m.flag) {
        // Map faces already there are kept, and tv is untouched, so enabling an enabled channel
        // loses nothing.
        m.tf.resize(faces.size());
    } else {
        m.tv.clear();
        m.tf.clear();
    }
}

int Mesh::getNumMapVerts(int mp) const {
    return mapSupport(mp) ? int(maps[size_t(mp)].tv.size()) : 0;
}

void Mesh::setNumMapVerts(int mp, int n, BOOL keep) {
    // The channel must be supported first; otherwise the request is ignored.
    if (!mapSupport(mp)) {
        return;
    }
    MeshMap& m = maps[size_t(mp)];
    if (!keep) {
        m.tv.clear();
    }
    m.tv.resize(n > 0 ? size_t(n) : 0);
}

// The pointer leads into the vector's storage, so fetch it again after resizing the channel's
// vertices.
UVVert* Mesh::mapVerts(int mp) {
    return mapSupport(mp) ? maps[size_t(mp)].tv.data() : nullptr;
}

TVFace* Mesh::mapFaces(int mp) {
    return mapSupport(mp) ? maps[size_t(mp)].tf.data() : nullptr;
}

Point3 Mesh::BaryCoords(DWORD face, const Point3& p) const {
    const Point3 third(1.0f / 3.0f, 1.0f / 3.0f, 1.0f / 3.0f);
    if (face >= faces.size() || !validFace(faces[face])) {
        return third;
    }
    const Face& f = faces[face];
    const Point3 a = verts[f.v[0]], b = verts[f.v[1]], c = verts[f.v[2]];
    // Weights from the sub-triangle areas, signed along the face normal so a point outside the
    // triangle gets a negative weight.
    const Point3 n = CrossProd(b - a, c - a);
    const double nn = double(DotProd(n, n));
    // Written as a negation so that a NaN area also takes the fallback.
    if (!(nn > 0.0)) {
        return third;
    }
    // For a = (0,0,0), b = (1,0,0), c = (1,1,0) and p = (0.75,0.25,0), n is (0,0,1) and nn is 1,
    // giving wa = 0.25, wb = 0.5 and a remainder of 0.25 for c.
    const double wa = double(DotProd(CrossProd(b - p, c - p), n)) / nn;
    const double wb = double(DotProd(CrossProd(c - p, a - p), n)) / nn;
    return Point3(float(wa), float(wb), float(1.0 - wa - wb));
}

void Mesh::DeepCopy(const Mesh* from, DWORD channels) {
    if (!from || from == this) {
        return;
    }
    if (channels & GEOM_CHANNEL) {
        verts = from->verts;
    }
    if (channels & TOPO_CHANNEL) {
        faces = from->faces;
    }
    const size_t n = from->maps.size();
    if (channels & (TEXMAP_CHANNEL | VERTCOLOR_CHANNEL)) {
        // Only grows: channels beyond the source's count keep their own data.
        if (maps.size() < n) {
            maps.resize(n);
        }
        for (size_t mp = 0; mp < n; ++mp) {
            const bool wanted =
                mp == 0 ? (channels & VERTCOLOR_CHANNEL) != 0 : (channels & TEXMAP_CHANNEL) != 0;
            if (wanted) {
                // The flag is copied too, so an unsupported source channel makes this one
                // unsupported.
                maps[mp] = from->maps[mp];
            }
        }
    }
    // Render normals depend on vertices and faces, so buildRenderNormals has to run again before
    // getRVert is used.
    rVerts.clear();
    InvalidateGeomCache();
}

Point3 Mesh::faceNormal(int face) const {
    const Face& f = faces[size_t(face)];
    if (!validFace(f)) {
        return Point3(0, 0, 0);
    }
    return Normalize(CrossProd(verts[f.v[1]] - verts[f.v[0]], verts[f.v[2]] - verts[f.v[0]]));
}

void Mesh::buildRenderNormals() {
    rVerts.assign(verts.size(), RVertex());
    // Per vertex, the normals so far: a face joins the first whose groups share a bit with its
    // own (widening its groups); groups that come to overlap later are merged at the end.
    std::vector<std::vector<RNormal>> sets(verts.size());
    for (size_t fi = 0; fi < faces.size(); ++fi) {
        const Face& f = faces[fi];
        if (!validFace(f)) {
            continue;
        }
        // The normal has unit length, so each face weighs the same in the sum, whatever its area.
        const Point3 n = faceNormal(int(fi));
        for (int k = 0; k < 3; ++k) {
            std::vector<RNormal>& list = sets[f.v[k]];
            RNormal* target = nullptr;
            if (f.smGroup != 0) {
                for (RNormal& r : list) {
                    if (r.smGroup & f.smGroup) {
                        target = &r;
                        break;
                    }
                }
            }
            if (target) {
                target->normal += n;
                target->smGroup |= f.smGroup;
            } else {
                list.push_back(RNormal{n, f.smGroup});
            }
        }
    }
    for (size_t v = 0; v < sets.size(); ++v) {
        std::vector<RNormal>& list = sets[v];
        for (size_t i = 0; i < list.size(); ++i) {
            for (size_t j = i + 1; j < list.size();) {
                // Groups 1 and 2 start as separate entries; a later face with group 3 joins the
                // first and widens it to 3, which now overlaps the second, so the two merge here.
                if (list[i].smGroup & list[j].smGroup) {
                    list[i].normal += list[j].normal;
                    list[i].smGroup |= list[j].smGroup;
                    list.erase(list.begin() + long(j));
                    // The widened groups may overlap an entry that was already passed, so the scan
                    // starts over.
                    j = i + 1;
                } else {
                    ++j;
                }
            }
        }
        for (RNormal& r : list) {
            r.normal = Normalize(r.normal);
        }
        RVertex& rv = rVerts[v];
        // A vertex without valid faces keeps the default RVertex, whose normalCount() is still 1.
        if (list.size() == 1) {
            rv.rn = list[0];
        } else if (list.size() > 1) {
            rv.ern = list;
        }
    }
}
