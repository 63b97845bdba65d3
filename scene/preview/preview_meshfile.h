// The preview of "GeomMeshFile" plug-ins: a proxy file's preview voxel (or its mesh voxels up
// to the face limit) and hair voxels up to the strand limit, or a box, shared per file, object
// path and time.
#pragma once

#include "scene/preview/preview_model.h"

namespace KUtils {
class MeshFile;
class MeshVoxel;
} // namespace KUtils

namespace KUtils::Kvscene::Preview {

struct MeshFilePreviewLoader {
    const PreviewSettings* settings = nullptr;
    int32_t* dataType = nullptr;
    PtrArray<Vector>* points = nullptr;
    PtrArray<int>* faces = nullptr;
    PtrArray<Vector>* strandPoints = nullptr;
    PtrArray<int>* strandCounts = nullptr;
    int32_t countOnly = 0;
    int32_t flipAxis = 0;
};

// True when the file was opened and read into the loader's outputs.
bool openMeshFilePreview(MeshFilePreviewLoader& loader, const CharString& file,
                         const CharString& objectPath, double t);
// An empty or infinite box becomes (-1, -1, -1)-(1, 1, 1).
Box fixEmptyBox(const Box& box);
// The 8 corners and 12 triangles of box.
void makeBoxMesh(const Box& box, PtrArray<Vector>& points, PtrArray<int>& faces);
// The matrix after the flip of "flip_axis" 1 or 2; other values leave it.
void applyAxisFlip(int flipAxis, TraceTransform& transform);

} // namespace KUtils::Kvscene::Preview
