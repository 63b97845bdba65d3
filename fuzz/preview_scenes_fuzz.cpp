// libFuzzer harness: nested preview scenes. The input is up to four scene files separated by
// lines "%%" (a.kvscene first, then b, c and d), written to a scratch folder that is the scene
// base folder, so a "KovaScene" node of one file may name another (filepath = "b.kvscene";), a
// file itself, or a file in a loop. The top file is loaded as the preview loads it and its
// totals are walked. Every input must end in a preview, with its messages, in bounded work.
#include "scene/preview/preview_cache.h"
#include "scene/preview/preview_geometry.h"
#include "scene/preview/preview_model.h"

#include <unistd.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace KUtils;
using namespace KUtils::Kvscene::Preview;

namespace {

class QuietLog final : public PreviewLog {
public:
    void printDetail(const char*, ...) override {}
    void printMessage(const char*, ...) override {}
    void printSummary(const char*, ...) override {}
};

const char* const kNames[] = {"a.kvscene", "b.kvscene", "c.kvscene", "d.kvscene"};

struct Folder {
    std::string dir;
    Folder() {
        char pattern[] = "/tmp/kova-preview-fuzz-XXXXXX";
        const char* made = mkdtemp(pattern);
        if (!made) {
            std::abort();
        }
        dir = made;
        setenv("KOVA_SCENE_BASE_PATH", dir.c_str(), 1);
        unsetenv("KOVA_ASSETS_PATH");
    }
    ~Folder() {
        for (const char* name : kNames) {
            unlink((dir + "/" + name).c_str());
        }
        rmdir(dir.c_str());
    }
};

const std::string& folder() {
    static Folder f;
    return f.dir;
}

void write(const std::string& path, std::string_view text) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || (!text.empty() && std::fwrite(text.data(), 1, text.size(), f) != text.size())) {
        std::abort();
    }
    std::fclose(f);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 18)) {
        return 0;
    }
    const std::string& dir = folder();
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    for (int i = 0; i < 4; ++i) {
        const std::string path = dir + "/" + kNames[i];
        const size_t cut = i < 3 ? rest.find("\n%%\n") : std::string_view::npos;
        if (rest.empty() && i > 0) {
            unlink(path.c_str());
            continue;
        }
        write(path, rest.substr(0, cut));
        rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 4);
    }
    QuietLog log;
    KvsceneDesc desc;
    desc.settings.logSink = &log;
    desc.fileStamp = FileStamp(CharString((dir + "/" + kNames[0]).c_str()));
    if (loadSceneFile(&desc, nullptr, nullptr) > 0) {
        getSceneTotals(&desc, 0.0);
        getSceneTotals(&desc, 1.0);
    }
    return 0;
}
