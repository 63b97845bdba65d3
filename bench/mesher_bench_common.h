// What the mesher's benchmarks share: "all jobs", a mesh's checksum, and OpenVDB's volumeToMesh
// of a dense grid as the field's anchor for a mesh build.
#pragma once

#include "fluid/mesher/mesh.h"

#include <benchmark/benchmark.h>
#include <openvdb/openvdb.h>
#include <openvdb/tools/VolumeToMesh.h>

#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

namespace meshBench {

// One job a core this process may run on (a taskset narrows them).
inline int allJobs() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        return std::max(1, CPU_COUNT(&set));
    }
    return std::max(1, int(std::thread::hardware_concurrency()));
}

// FNV-1a over the positions, normals and triangles: a faster build must give the same mesh.
inline uint32_t checksumOf(const TrnModifiableMesh& mesh) {
    uint32_t h = 2166136261u;
    auto mix = [&h](const void* p, size_t n) {
        const unsigned char* c = static_cast<const unsigned char*>(p);
        for (size_t i = 0; i < n; ++i) {
            h = (h ^ c[i]) * 16777619u;
        }
    };
    for (int64_t i = 0; i < mesh.vertices.count; ++i) {
        mix(&mesh.vertices.data[i].position, sizeof(KUtils::Vector));
        mix(&mesh.vertices.data[i].normal, sizeof(KUtils::Vector));
    }
    mix(mesh.triangles.data, size_t(mesh.triangles.count) * sizeof(mesh.triangles.data[0]));
    return h;
}

// volumeToMesh at the iso value of nx x ny x nz values (x fastest), timed per call; counts
// the triangles, quads as two.
inline void volumeToMeshLoop(benchmark::State& state, const float* values, int nx, int ny, int nz,
                             float background, double iso) {
    openvdb::initialize();
    openvdb::FloatGrid::Ptr grid = openvdb::FloatGrid::create(background);
    auto acc = grid->getAccessor();
    size_t i = 0;
    for (int z = 0; z < nz; ++z)
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x) {
                acc.setValue(openvdb::Coord(x, y, z), values[i++]);
            }
    size_t triangles = 0;
    for (auto _ : state) {
        std::vector<openvdb::Vec3s> points;
        std::vector<openvdb::Vec3I> tris;
        std::vector<openvdb::Vec4I> quads;
        openvdb::tools::volumeToMesh(*grid, points, tris, quads, iso, 0.0);
        triangles = tris.size() + 2 * quads.size();
        benchmark::DoNotOptimize(points.data());
    }
    state.counters["triangles"] = double(triangles);
}

} // namespace meshBench
