// The per-file preview cache: one preview scene per scene-file path, exactly as the caller
// spells it, rebuilt when the file's stamp (resolved path, modification time at full
// resolution, size) changes, and reloaded in place when the preview settings change.
//
// The cache is an object its owner makes (the module at load, the kova tool); deleting it
// deletes every cached description. Nested scene files are parsed into the same description;
// a nested reference to a file of its own nesting chain is refused, and nesting is bounded to
// kMaxNestingDepth levels and kMaxNestedWalks walks per preview scene.
#pragma once

#include "core/char_string.h"
#include "core/string_hash_map.h"
#include "scene/preview/preview_model.h"

namespace KUtils::Kvscene::Preview {

constexpr int kMaxNestingDepth = 32;
constexpr int kMaxNestedWalks = 65536;

class KvscenePreviewCache {
public:
    explicit KvscenePreviewCache(PreviewLog* sink = nullptr) : m_sink(sink) {}
    virtual ~KvscenePreviewCache();
    KvscenePreviewCache(const KvscenePreviewCache&) = delete;
    KvscenePreviewCache& operator=(const KvscenePreviewCache&) = delete;

    // The preview scene of path, or null (an empty path, or a file that gives no preview).
    // The cache keeps it; it stays valid until a later request for the path finds the file
    // changed.
    KvsceneDesc* getPreviewScene(const CharString& path, const PreviewSettings* settings);

    void setSink(PreviewLog* sink) { m_sink = sink; }
    PreviewLog* sink() const { return m_sink; }
    // The loads run for path since the cache was made (reloads in place not counted).
    int loadCount(const char* path) const;
    uint32_t count() const { return m_scenes.count(); }

private:
    StringHashMap<KvsceneDesc*> m_scenes;
    StringHashMap<int> m_loads;
    PreviewLog* m_sink;
};

// True when an integer field differs (the desc is then cleared and reloaded); the whole record,
// logSink included, is copied in any case.
bool updatePreviewOptions(KvsceneDesc* desc, const PreviewSettings& settings);

// Parses the stamp's file and fills the desc; the number of objects the object walk visited,
// 0 for failure.
int loadSceneFile(KvsceneDesc* desc, const PreviewSettings* settings, PreviewLog* importerSink);

// The parser of path for desc (owned by it), or null. nested: refuses a file of the current
// nesting chain and a reference past the nesting bounds; resolved receives the file's resolved
// path and identity.
Parser* getSceneParser(KvsceneDesc* desc, const char* path, bool nested,
                       KvsceneDesc::NestedFile* resolved = nullptr);

} // namespace KUtils::Kvscene::Preview
