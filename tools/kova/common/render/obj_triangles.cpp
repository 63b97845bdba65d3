/*
 * Reads a mesh from a text file line by line into a vertex list and a triangle list that indexes
 * it. The path is checked before the stream is opened, then each line is split into words and
 * handled by its first word. Faces are resolved against the vertices read up to that point, so a
 * vertex must come before the faces that use it. An error partway returns false and leaves in both
 * vectors what was read before it.
 */
#include "tools/kova/common/render/obj_triangles.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

namespace kovatool {

namespace {

// Faces and vertices beyond these are refused rather than grown into without bound.
constexpr size_t kMaxVertices = size_t(1) << 28;
// A polygon counts once for each triangle it is split into.
constexpr size_t kMaxTriangles = size_t(1) << 28;
constexpr uint64_t kMaxFileBytes = uint64_t(4) << 30;

} // namespace

bool readObjTriangles(const std::string& path, std::vector<KUtils::Vector>& vertices,
                      std::vector<KUtils::TriangleIndices>& triangles, std::string& error) {
    vertices.clear();
    triangles.clear();
    // A scene file names the path: only a regular file of bounded size is read, so a FIFO or a
    // device (an endless /dev/zero) can neither block nor exhaust memory.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = path + ": not a regular file";
        return false;
    }
    if (uint64_t(st.st_size) > kMaxFileBytes) {
        error = path + ": larger than the reader takes";
        return false;
    }
    std::ifstream in(path);
    if (!in) {
        // A failed stream open need not set errno, so ENOENT supplies a message when it is zero.
        error = path + ": " + std::strerror(errno ? errno : ENOENT);
        return false;
    }
    std::string line;
    size_t number = 0;
    auto fail = [&](const std::string& why) {
        error = path + ":" + std::to_string(number) + ": " + why;
        return false;
    };
    std::vector<uint32_t> face;
    while (std::getline(in, line)) {
        ++number;
        std::istringstream words(line);
        std::string kind;
        // Extraction fails on a blank line; when it succeeds kind has at least one character, so
        // kind[0] exists.
        if (!(words >> kind) || kind[0] == '#') {
            continue;
        }
        if (kind == "v") {
            double xyz[3];
            for (double& c : xyz) {
                std::string w;
                if (!(words >> w)) {
                    return fail("a vertex needs three finite numbers");
                }
                char* end = nullptr;
                c = std::strtod(w.c_str(), &end);
                // Text left after the number, as in "1.5x", is refused; isfinite is needed because
                // strtod also accepts "nan" and "inf".
                if (*end || end == w.c_str() || !std::isfinite(c)) {
                    return fail("a vertex needs three finite numbers");
                }
            }
            if (vertices.size() >= kMaxVertices) {
                return fail("more vertices than the reader takes");
            }
            vertices.emplace_back(float(xyz[0]), float(xyz[1]), float(xyz[2]));
        } else if (kind == "f") {
            face.clear();
            std::string w;
            while (words >> w) {
                char* end = nullptr;
                long i = std::strtol(w.c_str(), &end, 10);
                // Parsing stops at the first slash, so "7/2/5" gives 7 and the rest is not looked
                // at, while "7x" is refused.
                if (end == w.c_str() || (*end && *end != '/')) {
                    return fail("a face index is not a number: " + w);
                }
                long count = long(vertices.size());
                // With 4 vertices so far, "1" gives 0, "4" gives 3, "-1" gives 3 and "-4" gives 0;
                // "5" and "-5" fall outside and are refused.
                long index = i > 0 ? i - 1 : count + i;
                if (i == 0 || index < 0 || index >= count) {
                    return fail("face index " + w + " is beyond the " + std::to_string(count) +
                                " vertices so far");
                }
                face.push_back(uint32_t(index));
            }
            if (face.size() < 3) {
                return fail("a face needs three vertices");
            }
            // Each triangle shares the first corner: corners a b c d e give (a,b,c), (a,c,d) and
            // (a,d,e), so n corners make n - 2 triangles.
            for (size_t k = 2; k < face.size(); ++k) {
                if (triangles.size() >= kMaxTriangles) {
                    return fail("more faces than the reader takes");
                }
                triangles.push_back({{face[0], face[k - 1], face[k]}});
            }
        }
    }
    if (triangles.empty()) {
        error = path + ": no face";
        return false;
    }
    return true;
}

} // namespace kovatool
