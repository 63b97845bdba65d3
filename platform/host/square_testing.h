// Test squares of side 2 centred at the origin, UVs 0..1 over them: as an editable mesh in the
// scene, and as an object that has only a triangle conversion.
#pragma once

#include "platform/host/host_core.h"
#include "platform/host/render_classes.h"
#include "platform/host/triobj.h"

#include <atomic>

namespace KovaHost::testing {

// A node of an editable mesh square in z = height, its UVs in the mesh's own channel.
inline INode* squareNode(float height) {
    auto* m = new EditableMesh;
    m->mesh.setNumVerts(4);
    m->mesh.setVert(0, -1, -1, height);
    m->mesh.setVert(1, 1, -1, height);
    m->mesh.setVert(2, 1, 1, height);
    m->mesh.setVert(3, -1, 1, height);
    m->mesh.setNumFaces(2);
    m->mesh.faces[0].setVerts(0, 1, 2);
    m->mesh.faces[1].setVerts(0, 2, 3);
    m->uvs = {Point3(0, 0, 0), Point3(1, 0, 0), Point3(1, 1, 0), Point3(0, 1, 0)};
    m->uvFaces = {{0, 1, 2}, {0, 2, 3}};
    return HostCore::instance().CreateObjectNode(m);
}

// Without a render mesh of its own: its triangle conversion is the square in z = 0 with UVs in
// map channel 1. It counts the conversions it makes and those freed, so a test sees each
// conversion freed.

struct ConvertibleSquare : GeomObject {
    static inline std::atomic<int> made{0};
    static inline std::atomic<int> freed{0};

    struct CountedTri : TriObject {
        ~CountedTri() override { ++freed; }
    };

    Class_ID ClassID() override { return Class_ID(0x4B56DD03, 3); }
    int CanConvertToType(Class_ID id) override { return id == triObjectClassID; }
    Object* ConvertToType(TimeValue, Class_ID id) override {
        if (id != triObjectClassID) {
            return nullptr;
        }
        ++made;
        auto* tri = new CountedTri;
        Mesh& m = tri->GetMesh();
        m.verts = {{-1, -1, 0}, {1, -1, 0}, {1, 1, 0}, {-1, 1, 0}};
        m.faces.resize(2);
        m.faces[0].setVerts(0, 1, 2);
        m.faces[1].setVerts(0, 2, 3);
        m.setNumMaps(2);
        m.setMapSupport(1);
        m.maps[1].tv = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
        m.maps[1].tf.resize(2);
        m.maps[1].tf[0].setTVerts(0, 1, 2);
        m.maps[1].tf[1].setTVerts(0, 2, 3);
        return tri;
    }
};

} // namespace KovaHost::testing
