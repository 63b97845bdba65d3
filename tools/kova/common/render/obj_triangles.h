// OBJ meshes as the render commands take them: v lines and f lines (polygons fanned into
// triangles; vt, vn and the other lines skipped). Indices may be negative (relative); an index
// beyond the vertices, a malformed number or a file without faces is an error naming the line;
// a path that is not a regular file, or a file above 4 GiB, is refused before it is opened.
#pragma once

#include "platform/kova/render/trace_scene.h"

#include <string>
#include <vector>

namespace kovatool {

// False with error "FILE:LINE: reason" (or "FILE: reason").
bool readObjTriangles(const std::string& path, std::vector<KUtils::Vector>& vertices,
                      std::vector<KUtils::TriangleIndices>& triangles, std::string& error);

} // namespace kovatool
