// kova texture info FILE...: the buffer factory's choice for each file, as the factory's own
// log line.
#include "tools/kova/texture_info.h"

#include "core/thread_manager.h"
#include "platform/kova/texcache/render_log.h"
#include "texture/buffers/bitmap_buffer_factory.h"
#include "tools/kova/command.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

namespace kovatool {

namespace {

// The renderer's log as the tool plays it: one line on stdout per message.
class StdoutLog : public KUtils::RenderLog {
public:
    void message(const char* format, ...) override {
        va_list args;
        va_start(args, format);
        std::vprintf(format, args);
        va_end(args);
        std::printf("\n");
    }
    void done(int) override {}
};

} // namespace

int textureInfo(const TextureInfoOptions& options) {
    std::unique_ptr<KUtils::ThreadManager, void (*)(KUtils::ThreadManager*)> manager(
        KUtils::createThreadManager(), KUtils::deleteThreadManager);
    StdoutLog log;
    KUtils::BitmapBufferParams params;
    params.threadManager = manager.get();
    params.logger = &log;
    for (const std::string& file : options.files) {
        std::unique_ptr<KUtils::MipMapBmpFloatBuf> buffer(
            KUtils::createBitmapBuffer(file.c_str(), params));
    }
    return 0;
}

int runTextureInfo(int argc, char** argv) {
    TextureInfoOptions options;
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] == '-' && argv[i][1] == '-') {
            return usageError("texture", (std::string("unknown option '") + argv[i] + "'").c_str());
        }
        options.files.push_back(argv[i]);
    }
    if (options.files.empty()) {
        return usageError("texture", "info expects FILE...");
    }
    return textureInfo(options);
}

} // namespace kovatool
