// A small OBJ reader for the fluid commands that take a triangle mesh.
#pragma once

#include <string>
#include <vector>

namespace kovatool {

struct ObjData {
    std::vector<float> v; // 3 a vertex
    std::vector<int> f;   // 3 a triangle, 0-based
};

// v and f lines (polygons fanned; "i", "i/t", "i/t/n", negative indices from the end); a
// face naming an absent vertex or a coordinate that is not finite is an error.
bool readObj(const std::string& path, ObjData& out, std::string& error);

} // namespace kovatool
