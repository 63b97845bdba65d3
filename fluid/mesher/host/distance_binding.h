// The binding of the distance-measurer library (distance_measurer_kova), which ships next to
// this module and is loaded on first use. While it cannot be loaded, every use tries again and
// logs its error line.
#pragma once

#include "platform/distmeasure/distance_measurer.h"

#include <string>

// Loads the library from this module's folder unless it is loaded already.
void loadDistanceMeasurer();
// A new measurer, or null when the library or its export is missing.
MeshDistanceMeasurer* newMeshDistanceMeasurer();
// Destroys the measurer through the library: the export's answer, 0 without the library.
int releaseMeshDistanceMeasurer(MeshDistanceMeasurer* measurer);
// Fills an empty slot from the library, then resets the measurer to an empty mesh (begin 0, 0)
// and builds it with the global thread manager.
void acquireMeshDistanceMeasurer(MeshDistanceMeasurer*& slot);

// The folder the library is looked for in: this module's file's folder, without trailing
// separators; empty when it cannot be found or its path is longer than 1024 characters.
std::string distanceMeasurerFolder();
// The library's file name on this system.
constexpr const char* kDistanceMeasurerFile = "libdistance_measurer_kova.so";

// For tests: forgets a loaded library (the next use loads again).
void unloadDistanceMeasurerForTesting();
