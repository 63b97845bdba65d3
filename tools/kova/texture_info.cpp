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

namespace {

const Command<TextureInfoOptions> kCommand{
    "texture info", "the texture buffer the factory makes for each file",
    "Prints, for each file, the buffer the buffer factory makes: its class, the kind of\n"
    "mip-mapped file and the pixel format, as the factory's log line.\n",
    [](CLI::App& app, TextureInfoOptions& o) {
        app.add_option("FILE", o.files, "image files")->required();
    },
    textureInfo};

} // namespace

} // namespace kovatool
