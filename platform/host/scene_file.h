// The host's saved scene ("KVHS" files, format in platform/host/README.md): the modules and
// classes used, the time settings, every reference target with its own data and its reference
// slots, the nodes, the material library, the render elements and the class data chunks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace KovaHost {

// The current scene as a file; false with the reason when something cannot be saved.
bool saveScene(std::vector<uint8_t>& out, std::string& error);

// Replaces the current scene with the one in bytes, loading its modules by stem from folders.
// On failure the scene is left empty and error names the byte offset and what was wrong.
bool loadScene(const std::vector<uint8_t>& bytes, const std::vector<std::string>& folders,
               std::string& error);

} // namespace KovaHost
