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
    // The newline is added here after the formatted text, so each message ends its own line and
    // the format need not carry one.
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

// Handles each file on its own: make the buffer, load it, print what it reports. A failed load
// sets status to 1 and the loop goes on, so one bad file neither hides the others nor is forgotten
// when a later one succeeds.
int textureInfo(const TextureInfoOptions& options) {
    // The manager is released through its own delete function, not by delete. It and the log are
    // declared before the loop's buffers, so they outlive every buffer made with params, which
    // holds only their addresses.
    std::unique_ptr<KUtils::ThreadManager, void (*)(KUtils::ThreadManager*)> manager(
        KUtils::createThreadManager(), KUtils::deleteThreadManager);
    StdoutLog log;
    KUtils::BitmapBufferParams params;
    params.threadManager = manager.get();
    params.logger = &log;
    int status = 0;
    for (const std::string& file : options.files) {
        std::unique_ptr<KUtils::MipMapBmpFloatBuf> buffer(
            KUtils::createBitmapBuffer(file.c_str(), params));
        // The factory's log line may still sit in stdout's buffer when stdout is a pipe or a file.
        // Flushing puts it ahead of an error written to stderr below.
        std::fflush(stdout);
        // A tiled buffer gets no load call and no details, only what the factory logged, and it
        // leaves the exit status as it was.
        if (buffer->isTiled()) {
            continue; // the file-backed buffers read their files tile by tile
        }
        const KUtils::ErrorCode e =
            buffer->load(file.c_str(), nullptr, nullptr, nullptr, options.dataWindow ? 1 : 0);
        // An error does not end the work on this file: size, range and levels are still printed
        // from the buffer as load left it, and the error comes again in the result line.
        if (e.isError()) {
            std::fprintf(stderr, "kova texture: %s: %s\n", file.c_str(), e.toCharString().c_str());
            status = 1;
        }
        auto* mip = buffer.get();
        std::printf("  size: %d x %d\n", mip->getWidth(), mip->getHeight());
        // The pointer is null for a buffer without window data, and the line is then left out.
        if (const KUtils::TextureWindow* w = KUtils::textureWindowOf(*mip)) {
            std::printf("  windows: display %d %d %d %d, data %d %d %d %d, useWindows %d\n",
                        w->displayX, w->displayY, w->displayWidth, w->displayHeight, w->dataX,
                        w->dataY, w->dataWidth, w->dataHeight, w->useWindows);
        }
        float lo[4], hi[4];
        // The range is taken before buildMipmaps, the level count after it; keep this order, or
        // the printed figures may describe another state of the buffer.
        mip->getMinMax(lo, hi);
        std::printf("  range: %.9g %.9g %.9g %.9g .. %.9g %.9g %.9g %.9g\n", lo[0], lo[1], lo[2],
                    lo[3], hi[0], hi[1], hi[2], hi[3]);
        mip->buildMipmaps(1);
        std::printf("  levels: %d\n", mip->getNumLevels());
        // getInterface is asked by id and its answer is cast without a type check, so the id and
        // the cast must name the same class. On null, the opaque, grey and reduced lines are all
        // skipped.
        if (auto* checks = static_cast<KUtils::BmpFloatBufCheckPixels*>(
                mip->getInterface(KUtils::BmpFloatBufCheckPixels::kInterfaceId))) {
            std::printf("  opaque: %d\n  grey: %d\n", checks->checkOpacity(),
                        checks->checkIfMonochrome());
            // The reduced copy belongs to this scope and is freed before the next file. Null is an
            // expected answer and prints as "none".
            std::unique_ptr<KUtils::MipMapBmpFloatBuf> reduced(mip->createReduced(0));
            if (reduced) {
                char name[64] = {};
                std::printf("  reduced: %s, %lld bytes\n", reduced->getClassName(name, 64),
                            static_cast<long long>(reduced->memUsage()));
            } else {
                std::printf("  reduced: none\n");
            }
        }
        std::printf("  result: %s\n", e.toCharString().c_str());
    }
    return status;
}

namespace {

const Command<TextureInfoOptions> kCommand{
    "texture info", "the texture buffer the factory makes for each file",
    "Prints, for each file, the buffer the buffer factory makes (its class, the kind of\n"
    "mip-mapped file and the pixel format, as the factory's log line), then loads the file\n"
    "into it and prints its size, windows, colour range, level count, whether it is opaque\n"
    "and grey, the reduced copy createReduced makes, and the load's result.\n"
    "The exit status is 1 when a file failed to load.\n",
    [](CLI::App& app, TextureInfoOptions& o) {
        // Because FILE is required, the parser refuses a command line without files before
        // textureInfo runs.
        app.add_option("FILE", o.files, "image files")->required();
        app.add_flag("--data-window", o.dataWindow, "load the files with their data windows");
    },
    textureInfo};

} // namespace

} // namespace kovatool
