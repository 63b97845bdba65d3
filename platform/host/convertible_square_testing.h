// A test object: a geometric object without a render mesh of its own, whose triangle
// conversion is a square of side 2 in z = 0 with UVs 0..1 in map channel 1. It counts the
// conversions it makes and those freed, so a test sees each conversion freed.
#pragma once

#include "platform/host/triobj.h"

#include <atomic>

namespace KovaHost::testing {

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
