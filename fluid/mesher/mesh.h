// TrnModifiableMesh: the editable triangle mesh every mesher stage works on, in grid space.
// Triangles are three vertex indices (A, B, C) whose face normal is (B - A) x (C - A). The
// adjacency pool holds, per vertex, the indices of the triangles that use it.
#pragma once

#include "core/trace_types.h"
#include "fluid/util/trn_array.h"

#include <cstdint>

class TrnModifiableMesh {
public:
    struct Vertex {
        KUtils::Vector position;
        KUtils::Vector normal; // also the smoothing stages' scratch position
        float detailSize = -1.0f;
        int32_t tag = 0;
        int32_t* adjacency = nullptr; // into the pool
        int32_t adjacencyCount = 0;
    };
    struct Triangle {
        int32_t v[3];
    };

    // Releases the vertices, the undisplaced positions and the adjacency pool; the triangles
    // stay (callers release them first when they mean to empty the mesh).
    void clear();
    // The neighbours of v across open border edges (those that occur in only one of v's
    // triangles), listed in out (room for 36); a closed surface gives 0. Vertices with more than
    // 36 distinct neighbours are undercounted.
    int boundaryNeighbours(int v, int32_t out[36]) const;
    // The same with v's triangles followed by `more` (triangles its adjacency does not list yet).
    struct TriangleList {
        const int32_t* triangles = nullptr;
        int32_t count = 0;
    };
    int boundaryNeighbours(int v, int32_t out[36], TriangleList more) const;
    // Rebuilds every vertex's adjacency list. False, with its logged line, when a corner is
    // outside the vertex range or the pool cannot be allocated.
    bool buildAdjacency();

    TRNUtils::TrnArray<Vertex, int64_t> vertices;
    TRNUtils::TrnArray<Triangle, int64_t> triangles;
    TRNUtils::TrnArray<KUtils::Vector, int64_t> undisplaced;
    TRNUtils::TrnArray<int32_t, int64_t> adjacencyPool;
};
