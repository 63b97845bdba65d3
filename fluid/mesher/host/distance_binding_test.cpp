/*
 * Walks the binding through its whole life in one test: library absent, copied into place, used,
 * and unloaded again. The order matters, because the failing uses must come before the copy, and
 * both measurers must be released before the final unload. Captured log lines show when a load was
 * tried.
 */
#include "fluid/mesher/host/distance_binding.h"

#include "fluid/mesher/mesher_params.h"
#include "fluid/util/testing/log_capture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

namespace {

namespace fs = std::filesystem;

TEST(DistanceBinding, MissingThenCopiedIntoTheFolder) {
    const std::string folder = distanceMeasurerFolder();
    ASSERT_FALSE(folder.empty());
    EXPECT_NE(folder.back(), '/');
    const fs::path target = fs::path(folder) / kDistanceMeasurerFile;
    std::error_code ec;
    // The error_code overload keeps an already absent file from throwing.
    fs::remove(target, ec);
    // Forgets a library loaded earlier in the process, otherwise the next call would succeed
    // without looking for the file.
    unloadDistanceMeasurerForTesting();
    fluidTesting::LogCapture log;
    const std::string error = "\n[ERROR] Could not load " + target.string() + "\n";
    EXPECT_EQ(newMeshDistanceMeasurer(), nullptr);
    EXPECT_EQ(log.occurrences(error), 1);
    EXPECT_EQ(releaseMeshDistanceMeasurer(nullptr), 0);
    // The count is cumulative: one line from the creation and one from the release, which tries to
    // load even for a null measurer.
    EXPECT_EQ(log.occurrences(error), 2) << "every use tries again";

    fs::copy_file(KOVA_DISTMEASURE_LIBRARY, target, fs::copy_options::overwrite_existing, ec);
    ASSERT_FALSE(ec) << ec.message();
    MeshDistanceMeasurer* m = newMeshDistanceMeasurer();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(log.occurrences("\n[INFO] Loaded " + target.string() + "\n"), 1);

    // Acquire resets to an empty mesh and builds it: nothing is found.
    MeshDistanceMeasurer* slot = nullptr;
    acquireMeshDistanceMeasurer(slot);
    ASSERT_NE(slot, nullptr);
    const float p[3] = {0, 0, 0};
    MeshDistanceResult r;
    EXPECT_FALSE(slot->nearestSurface(&r, p, -1.0f, 0));
    EXPECT_EQ(releaseMeshDistanceMeasurer(slot), 1);

    // The fade record gives its measurer back through the binding.
    DisplacementFade fade;
    // Uses the measurer made first, still alive because acquire filled its own slot with another
    // one.
    fade.distanceMeasurer = m;
    DisplacementFade::releaseDistanceMeasurer(&fade);
    EXPECT_EQ(fade.distanceMeasurer, nullptr);
    unloadDistanceMeasurerForTesting();
    fs::remove(target, ec);
}

} // namespace
