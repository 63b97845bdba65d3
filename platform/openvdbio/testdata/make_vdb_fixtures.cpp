// Writes the OpenVDB importer's test fixtures with OpenVDB's own API into OUT_DIR:
//   fixtures.vdb  "density" (a fog sphere), "temperature", "vel" (a linear Vec3 field) and
//                 "surface" (a level set), all on one transform of voxel size 0.1;
//   placed.vdb    "density" with voxel size 0.5 and a translation of (1, 2, 3);
//   mixed.vdb     "density" at voxel size 0.1 and "temperature" at 0.2 (resampled on import);
//   frustum.vdb   "density" on a frustum transform (not affine).
//
//     make_vdb_fixtures OUT_DIR
#include <openvdb/openvdb.h>
#include <openvdb/tools/LevelSetSphere.h>
#include <openvdb/tools/LevelSetUtil.h>

#include <cstdio>
#include <string>

using namespace openvdb;

namespace {

FloatGrid::Ptr fogSphere(float radius, const Vec3f& centre, float voxel) {
    FloatGrid::Ptr g = tools::createLevelSetSphere<FloatGrid>(radius, centre, voxel, 3.0f);
    tools::sdfToFogVolume(*g);
    g->setName("density");
    return g;
}

void write(const std::string& path, const GridPtrVec& grids) {
    io::File f(path);
    f.write(grids);
    f.close();
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_vdb_fixtures OUT_DIR\n");
        return 2;
    }
    initialize();
    const std::string out = argv[1];

    FloatGrid::Ptr density = fogSphere(1.0f, Vec3f(0.2f, -0.1f, 0.3f), 0.1f);
    FloatGrid::Ptr temperature = FloatGrid::create(0.0f);
    temperature->setName("temperature");
    temperature->setTransform(density->transform().copy());
    Vec3SGrid::Ptr vel = Vec3SGrid::create(Vec3s(0.0f));
    vel->setName("vel");
    vel->setTransform(density->transform().copy());
    {
        auto t = temperature->getAccessor();
        auto v = vel->getAccessor();
        for (auto it = density->cbeginValueOn(); it; ++it) {
            const Coord c = it.getCoord();
            t.setValue(c, 300.0f + 700.0f * *it);
            v.setValue(c, Vec3s(0.5f * c.x(), -0.25f * c.y() + 1.0f, 0.1f * c.z()));
        }
    }
    FloatGrid::Ptr surface = tools::createLevelSetSphere<FloatGrid>(0.8f, Vec3f(0.0f), 0.1f, 3.0f);
    surface->setName("surface");
    write(out + "/fixtures.vdb", {density, temperature, vel, surface});

    FloatGrid::Ptr placed = FloatGrid::create(0.0f);
    placed->setName("density");
    math::Transform::Ptr xf = math::Transform::createLinearTransform(0.5);
    xf->postTranslate(Vec3d(1.0, 2.0, 3.0));
    placed->setTransform(xf);
    {
        auto a = placed->getAccessor();
        for (int z = -2; z <= 1; ++z)
            for (int y = 3; y <= 5; ++y)
                for (int x = 0; x <= 6; ++x)
                    a.setValue(Coord(x, y, z), 0.1f * float(x + 10 * y + 100 * z));
    }
    write(out + "/placed.vdb", {placed});

    FloatGrid::Ptr coarse = FloatGrid::create(0.0f);
    coarse->setName("temperature");
    coarse->setTransform(math::Transform::createLinearTransform(0.2));
    {
        auto a = coarse->getAccessor();
        for (int z = -8; z <= 8; ++z)
            for (int y = -8; y <= 8; ++y)
                for (int x = -8; x <= 8; ++x)
                    a.setValue(Coord(x, y, z), 2.0f * float(x) + float(z));
    }
    write(out + "/mixed.vdb", {fogSphere(1.0f, Vec3f(0.0f), 0.1f), coarse});

    FloatGrid::Ptr frustum = FloatGrid::create(0.0f);
    frustum->setName("density");
    frustum->setTransform(
        math::Transform::createFrustumTransform(BBoxd(Vec3d(0.0), Vec3d(10.0)), 0.5, 2.0, 0.1));
    frustum->getAccessor().setValue(Coord(1, 1, 1), 1.0f);
    write(out + "/frustum.vdb", {frustum});
    return 0;
}
