/*
 * Opens OpenEXR files through the core streams and turns the exceptions of a failed read into
 * error codes, or into 0 for the hash. Each entry point calls ensureOpenEXRInit first, because the
 * readers are then opened with OpenEXR's global thread count. Channel choice and pixel reading are
 * left to getEXRImageLayout and readEXRPixels; the code here adds the tiling, level table, value
 * range and identifying text of the header.
 */
#include "core/image/exr/exr_loader.h"

#include "core/image/exr/exr_file_internal.h"
#include "core/image/sha1_text.h"
#include "core/module_startup.h"

#include <OpenEXR/ImfFloatAttribute.h>
#include <OpenEXR/ImfStringAttribute.h>
#include <OpenEXR/ImfThreading.h>
#include <OpenEXR/ImfVecAttribute.h>

#include <algorithm>
#include <exception>

namespace KUtils {

namespace {

ErrorCode openEXRError(const char* function, const std::exception& e) {
    const char* what = e.what();
    return makeErrorCode(function, IMG_READ_ERROR, "OpenEXR error: %s", what ? what : "NULL");
}

// Cuts to outSize - 1 bytes, as std::string::copy adds no final zero: 44 characters into 41 bytes
// leave the first 40. A cut text still answers 1.
int copyText(const std::string& text, char* out, int outSize) {
    const size_t n = std::min(text.size(), size_t(outSize - 1));
    text.copy(out, n);
    out[n] = 0;
    return 1;
}

// The scalars fill all four entries before the vectors are looked up, and this order lets a vector
// win. An attribute that is absent or of another type leaves the entries as they were.
void readValueRange(const Imf::Header& header, MipMapTileLoaderParams& params) {
    if (auto* a = header.findTypedAttribute<Imf::FloatAttribute>("minValue")) {
        std::fill(params.minValues, params.minValues + 4, a->value());
    }
    if (auto* a = header.findTypedAttribute<Imf::FloatAttribute>("maxValue")) {
        std::fill(params.maxValues, params.maxValues + 4, a->value());
    }
    if (auto* a = header.findTypedAttribute<Imf::V3fAttribute>("minValueVec")) {
        const Imath::V3f& v = a->value();
        params.minValues[0] = v.x;
        params.minValues[1] = v.y;
        params.minValues[2] = v.z;
        // The fourth entry takes the smallest component: (0.5, -2, 1) gives 0.5, -2, 1, -2.
        params.minValues[3] = std::min({v.x, v.y, v.z});
    }
    if (auto* a = header.findTypedAttribute<Imf::V3fAttribute>("maxValueVec")) {
        const Imath::V3f& v = a->value();
        params.maxValues[0] = v.x;
        params.maxValues[1] = v.y;
        params.maxValues[2] = v.z;
        params.maxValues[3] = std::max({v.x, v.y, v.z});
    }
}

} // namespace

ErrorCode LoadEXRFile(const char* path, ImgBuffer* sink, IMGINFO* info) {
    try {
        ensureOpenEXRInit();
        EXRInputFile file(path, Imf::globalThreadCount());
        return readEXRPixels(file, *sink, info);
    } catch (const std::exception& e) {
        return openEXRError("LoadEXRFile", e);
    }
}

ErrorCode LoadEXRHeader(const char* path, IMGINFO* info) {
    // Cleared before the file is opened, so a failed read leaves zeros and no values of an earlier
    // image.
    if (info) {
        info->setAllZero();
    }
    try {
        ensureOpenEXRInit();
        EXRInputFile file(path, Imf::globalThreadCount());
        getEXRImageLayout(file.header(), info, nullptr);
    } catch (const std::exception& e) {
        return openEXRError("LoadEXRHeader", e);
    }
    return ErrorCode();
}

ErrorCode LoadEXRHeaderEx(const char* path, MipMapTileLoaderParams* params) {
    ErrorCode result;
    try {
        ensureOpenEXRInit();
        EXRInputFile file(path, Imf::globalThreadCount());
        const Imf::Header& header = file.header();
        CharString grey;
        getEXRImageLayout(header, params, &grey);
        auto* exr = dynamic_cast<EXRTileLoaderParams*>(params);
        if (exr && exr->fileData) {
            // Stored even when empty, so a colour file wipes the grey name of a file read before.
            exr->fileData->greyChannel = grey;
        }
        params->tiled = 0;
        if (header.hasTileDescription()) {
            const Imf::TileDescription& tiles = header.tileDescription();
            if (tiles.mode == Imf::MIPMAP_LEVELS) {
                params->tileWidth = int32_t(tiles.xSize);
                params->tileHeight = int32_t(tiles.ySize);
                params->roundUp = tiles.roundingMode == Imf::ROUND_UP ? 1 : 0;
                params->tiled = 1;
            }
        }
        readValueRange(header, *params);
    } catch (const std::exception& e) {
        result = openEXRError("LoadEXRHeaderEx", e);
    }
    // The level sizes come from a tiled reader, so the file is opened a second time. The error
    // check is needed because tiled may already be set, or still hold an old value, when the first
    // pass throws.
    if (params->tiled && result.getCode(0) == 0) {
        try {
            EXRTiledInputFile file(path, 0);
            const int n = file.numLevels();
            params->setLevelCount(n);
            for (int i = 0; i < n; ++i) {
                params->levels[i] = TileLevel{file.numXTiles(i), file.numYTiles(i),
                                              file.levelWidth(i), file.levelHeight(i)};
            }
        } catch (const std::exception& e) {
            result = openEXRError("LoadEXRHeaderEx", e);
        }
    }
    return result;
}

int getEXRImageHash(const char* path, char* out, int outSize) {
    // 41 bytes hold the 40 hex digits of a SHA-1 and the final zero.
    if (!path || !out || outSize < 41) {
        return 0;
    }
    try {
        ensureOpenEXRInit();
        EXRInputFile file(path, Imf::globalThreadCount());
        const Imf::Header& header = file.header();
        if (auto* comments = header.findTypedAttribute<Imf::StringAttribute>("comments")) {
            // A "comments" string decides alone: when no text can be extracted from it the answer
            // is 0, and the later sources are not tried.
            return extractSHA1Text(comments->value().c_str(), out) ? 1 : 0;
        }
        if (auto* sha1 = header.findTypedAttribute<Imf::StringAttribute>("oiio:SHA-1")) {
            return copyText(sha1->value(), out, outSize);
        }
        for (const CharString& name : exrHashAttributes()) {
            if (name.isEmpty()) {
                continue;
            }
            if (auto* a = header.findTypedAttribute<Imf::StringAttribute>(name.ptr())) {
                return copyText(a->value(), out, outSize);
            }
        }
    } catch (const std::exception&) {
        return 0;
    }
    return 0;
}

} // namespace KUtils
