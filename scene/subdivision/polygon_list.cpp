#include "scene/subdivision/polygon_list.h"

namespace KUtils {

void PolygonList::clear() {
    m_polygons.reset();
    m_vertexStorage.reset();
    m_triangleStorage.reset();
    m_count = 0;
    m_vertexCount = 0;
    m_triangleCount = 0;
}

void PolygonList::allocate(int count, int vertexEntries, int triangleEntries) {
    clear();
    m_polygons = std::make_unique<Polygon[]>(size_t(count));
    m_vertexStorage = std::make_unique<int[]>(size_t(vertexEntries));
    m_triangleStorage = std::make_unique<int[]>(size_t(triangleEntries));
    m_count = count;
    m_vertexCount = vertexEntries;
    m_triangleCount = triangleEntries;
}

} // namespace KUtils
