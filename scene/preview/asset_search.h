// Asset search: how the scene-import module turns the name of an asset (a nested scene file, a
// proxy mesh) into a file it can open. A name is tried against the scene base folder
// (KOVA_SCENE_BASE_PATH), with environment references expanded, and then in every folder of
// the process-wide asset directory list, which is built once from KOVA_ASSETS_PATH.
//
// A name counts as found when it names a regular file (links followed) that opens for reading:
// folders, FIFOs, sockets and devices are never found, and nothing here blocks on them.
#pragma once

#include "core/char_string.h"

#include <memory>

namespace KUtils {

class KovaMessageSink;

// Lets the caller of a resolution decide its outcome; the answer replaces the result.
class AssetCallback {
public:
    virtual bool assetFound(CharString& path, int b) = 0;
    virtual bool assetMissing(CharString& path, int c, int a, int b) = 0;

protected:
    ~AssetCallback() = default;
};

// resolveAsset with a = 0, b = 0 and c = x.
bool findAssetFile(CharString& path, KovaMessageSink* sink, AssetCallback* callback,
                   int abortOnMissing, int x);

// Resolves path in place: the base folder, environment references, the path itself, then the
// asset directory list. Not found leaves path as it was given. A callback's answer becomes the
// result; a result of false with abortOnMissing and a sink sends the sink an error and an
// abort-render with 1.
bool resolveAsset(CharString& path, KovaMessageSink* sink, AssetCallback* callback,
                  int abortOnMissing, int a, int b, int c);

// A relative path becomes KOVA_SCENE_BASE_PATH + "/" + path (one leading separator of the path
// dropped, no second '/' when the base ends in one). An unset or empty base changes nothing.
void applySceneBasePath(CharString& path);

// Tries every entry of list (each ended by ';') with the path's file name, then, unless the
// path is a drive path, with the whole path; the first that is found replaces path. Candidates
// longer than 2,047 characters are not tried.
bool searchAssetDirectories(const char* list, CharString& path);

// The asset directory list, built from KOVA_ASSETS_PATH when it is not built yet: the entries
// that exist, in order, each followed by ';'. An entry whose existence test took more than a
// second is reported to the sink with two information lines.
std::shared_ptr<const CharString> loadAssetsPathList(KovaMessageSink* sink);

// Puts directory + "/;" at the front of KOVA_ASSETS_PATH unless the variable already holds it,
// and discards the list so that the next resolution builds it again. The sink hears the new
// value as a report. Null or empty directories change nothing.
void setAssetsSearchPath(const char* directory, KovaMessageSink* sink);

// True when path names a regular file that opens for reading.
bool isAssetFile(const char* path);

// For a path resolveAsset did not find: true when one of the places it tried (the path after
// the base folder and environment references, the asset directory list's candidates) exists
// but is not a regular file (a folder, FIFO, socket or device). Nothing is opened.
bool findNonRegularAsset(const CharString& path);

} // namespace KUtils
