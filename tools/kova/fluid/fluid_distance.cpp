// kova fluid distance: distances from points to an OBJ mesh through the distance-measurer
// library, loaded from the module's folder as the mesher loads it.
#include "fluid/mesher/host/distance_binding.h"
#include "fluid/util/log_message.h"
#include "tools/kova/command.h"
#include "tools/kova/fluid/fluid_commands.h"
#include "tools/kova/fluid/fluid_obj_reader.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kovatool {

namespace {

// The search distance is kept as text, so that an empty string can mean it was not given.
struct DistanceArgs {
    std::string mesh, search;
    std::vector<std::string> points;
};

// Splits X,Y,Z into exactly three floats and reports a usage error for anything else.
std::vector<float> pointOf(const std::string& text) {
    std::vector<float> p;
    size_t start = 0;
    for (int i = 0; i < 3; ++i) {
        const size_t comma = text.find(',', start);
        // The first two numbers must be followed by a comma and the third must not. So 1,2 fails
        // at i = 1, where the comma is missing, and 1,2,3,4 fails at i = 2, where there is one too
        // many.
        if ((i < 2) == (comma == std::string::npos)) {
            usageError("--point '" + text + "' is not X,Y,Z");
        }
        double v = 0;
        // For the last number comma is npos, so the length is larger than what remains and substr
        // stops at the end of the text.
        if (!readNumber(text.substr(start, comma - start), v)) {
            usageError("--point '" + text + "' is not X,Y,Z");
        }
        p.push_back(float(v));
        start = comma + 1;
    }
    return p;
}

// Checks the numbers typed by the user before reading the mesh or loading the library, so a typo
// is reported at once. Once m exists, each way out has to release it.
int distance(const DistanceArgs& a) {
    // A negative distance stands for no limit. The user cannot type one, as the check below
    // refuses it, while 0 is accepted.
    float search = -1.0f;
    if (!a.search.empty()) {
        double d = 0;
        if (!readNumber(a.search, d) || d < 0) {
            usageError("--search '" + a.search + "' is not a distance");
        }
        search = float(d);
    }
    std::vector<std::vector<float>> points;
    for (const std::string& p : a.points) {
        points.push_back(pointOf(p));
    }
    ObjData obj;
    std::string error;
    if (!readObj(a.mesh, obj, error)) {
        return fluidFailure(error);
    }
    MeshDistanceMeasurer* m = newMeshDistanceMeasurer();
    if (!m) {
        return fluidFailure(std::string("the distance-measurer library ") + kDistanceMeasurerFile +
                            " is not in " + distanceMeasurerFolder());
    }
    // Both arrays are flat with three entries per item, so 9 floats in obj.v make 3 vertices. The
    // counts are announced first, then vertices, then faces. The first refusal clears ok, which
    // ends the loops and skips build.
    bool ok = m->begin(int(obj.v.size() / 3), int(obj.f.size() / 3), 0.0f);
    for (size_t i = 0; ok && i < obj.v.size() / 3; ++i) {
        ok = m->setVertex(int(i), &obj.v[i * 3], 1.0f);
    }
    for (size_t i = 0; ok && i < obj.f.size() / 3; ++i) {
        ok = m->setFace(int(i), obj.f[i * 3], obj.f[i * 3 + 1], obj.f[i * 3 + 2]);
    }
    ok = ok && m->build(nullptr);
    if (!ok) {
        releaseMeshDistanceMeasurer(m);
        return fluidFailure(a.mesh + ": the measurer refused the mesh");
    }
    // The inside test does not depend on the search, so a point deep within the mesh can print
    // distance none and still inside 1. The result r is read only when a surface was found.
    for (const auto& p : points) {
        MeshDistanceResult r;
        const bool found = m->nearestSurface(&r, p.data(), search, 0);
        const bool in = m->inside(p.data());
        // Nine significant digits are enough to read a float back exactly.
        std::printf("point %.9g %.9g %.9g: ", double(p[0]), double(p[1]), double(p[2]));
        if (found) {
            std::printf("distance %.9g found 1 inside %d\n", double(r.distance), in ? 1 : 0);
        } else {
            std::printf("distance none found 0 inside %d\n", in ? 1 : 0);
        }
    }
    releaseMeshDistanceMeasurer(m);
    return 0;
}

const kovatool::Command<DistanceArgs> kDistance{
    "fluid distance", "distances to a mesh through the distance-measurer library",
    "Loads MESH.obj into the distance-measurer library (from the tool's folder, as the\n"
    "mesher loads it) and prints for each --point 'point X Y Z: distance D found 0|1\n"
    "inside 0|1' ('distance none' when no surface lies within --search D; default\n"
    "unlimited). Inside is answered for a closed mesh.\n",
    [](CLI::App& app, DistanceArgs& a) {
        app.add_option("MESH", a.mesh, "the mesh (OBJ)")->required();
        app.add_option("--search", a.search, "the search distance")->type_name("D");
        app.add_option("--point", a.points, "a point")->type_name("X,Y,Z")->required();
    },
    distance};

} // namespace
} // namespace kovatool
