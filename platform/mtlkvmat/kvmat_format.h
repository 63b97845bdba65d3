// The material-library file format the outside reader kova_mtlkvmat.so and the renderer core's
// material-library plug-in read alike (README.md states it): one reader for .kvmat, .kvsmat and
// .kvscene files. A file with any fault yields no materials.
#pragma once

#include "core/char_string.h"
#include "core/trace_types.h"

#include <cstdint>
#include <vector>

namespace KUtils {

constexpr uint64_t kKvmatMaxFileBytes = 16u << 20; // also the largest thumbnail read
constexpr int kKvmatMaxLineBytes = 64 << 10;
constexpr int kKvmatMaxMaterials = 65536;
constexpr int kKvmatMaxNameBytes = 255;

struct KvmatMaterial {
    CharString name;
    Color diffuse;
    Color emission;       // black unless given
    CharString thumbnail; // resolved against the file's folder; empty for none
};

struct KvmatLibrary {
    std::vector<KvmatMaterial> materials; // in file order
};

// Reads the library at path into out (emptied first). False with error "FILE:LINE: TEXT"
// naming the first fault (line 0 for the file as a whole), out then empty.
bool readKvmatLibrary(const char* path, KvmatLibrary& out, CharString& error);

} // namespace KUtils
