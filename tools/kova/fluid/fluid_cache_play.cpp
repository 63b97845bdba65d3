// kova fluid cache play, pattern, range, expand, shortest: the frame list and playback over a
// cache sequence, and the cache path functions.
#include "fluid/cache/cache_paths.h"
#include "fluid/cache/channel_mappings.h"
#include "fluid/cache/frame_import.h"
#include "fluid/cache/frame_list.h"
#include "fluid/cache/grid_smooth.h"
#include "tools/kova/command.h"
#include "tools/kova/common/png_writer.h"
#include "tools/kova/fluid/fluid_commands.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace kovatool {
namespace {

// Plays scene times through a FramePlayback, prints the results of the cache path functions and
// smooths one channel of a single frame into a picture. In play, one playback object lives through
// the whole list of times, so what is printed for a time can depend on the times before it. The
// path commands only hand their arguments to one function and print the string it returns. The
// smooth command imports a frame, changes the channel in place and reports its range on both sides
// of that step. Both play and smooth bind the cache importers before they touch a frame.
struct PlayArgs {
    std::string pattern;
    std::vector<int> times;
    int ticks = 160;
    int mode = 0;
    float speed = 1.0f;
    int offset = 0;
    int at = 0;
    int length = 0;
    float index = 0.0f;
    bool nearest = false;
    int joint = 0;
    int blend = 0;
    bool header = false;
    std::string mapping;
};

int play(const PlayArgs& a) {
    // Refused before any time is mapped, as a scene frame has to span at least one tick.
    if (a.ticks <= 0) {
        return fluidFailure("--ticks-per-frame must be positive");
    }
    bindCacheImporters();
    PlaybackParams params;
    params.animMode = a.mode;
    params.playSpeed = a.speed;
    params.inputOffset = a.offset;
    params.playAt = a.at;
    params.inputLength = a.length;
    params.frameIndex = a.index;
    // The nearest choice is used twice: here for the time mapping, and inverted as an argument of
    // loadFrame below.
    params.loadNearest = a.nearest ? 1 : 0;
    params.loopJoint = a.joint;
    {
        FramePlayback playback;
        // Times run in the order given and share the playback's current frame, so repeating or
        // reordering them can change the load codes printed.
        for (int time : a.times) {
            // The mapping writes the loop weight and partner straight into the playback, so it
            // comes before loadFrame for the same time. With 160 ticks per frame, time 320 is
            // scene frame 2.
            const int32_t cacheTime = mapTimeToCacheFrame(
                time, a.ticks, true, params, &playback.loopBlendWeight, &playback.loopPartnerFrame);
            FrameLoadResult r;
            const float zero[3] = {0, 0, 0};
            playback.loadFrame(r, cacheTime, a.pattern.c_str(), a.blend, a.ticks, zero, 1.0f, true,
                               false, !a.nearest, a.joint, a.header ? 3 : 0, a.mapping.c_str());
            // There may be no current frame after a load. The line then shows INT_MIN as the frame
            // number, which cannot be mistaken for an ordinary frame 0, along with 0 references
            // and an empty path.
            const TorvaneFrameData* f = playback.currentFrame;
            std::printf(
                "time %d: cache time %d, weight %g, partner %d, code %d, frame %d, refs %d, "
                "path \"%s\"\n",
                time, cacheTime, double(playback.loopBlendWeight), playback.loopPartnerFrame,
                r.code, f ? f->frameNumber : INT_MIN, f ? f->refCount : 0,
                f ? f->filePath.c_str() : "");
            if (!r.message.empty()) {
                std::printf("  message \"%s\"\n", r.message.c_str());
            }
        }
        // Read inside the block, while the playback still exists. After the closing brace its
        // destructor has run, and the count could be a different one.
        std::printf("frames listed %d\n", FrameDataArray::listed());
    }
    return 0;
}

const Command<PlayArgs> kPlay{
    "fluid cache play", "play a cache sequence through the frame list",
    "Maps each scene time (ticks) to a cache time with the playback parameters and loads the\n"
    "frame for it, printing the mapped time, the loop weight and partner, the load code, the\n"
    "current frame's number, reference count and file, then the number of listed frames.\n"
    "Codes: 0 no frame, 1 unchanged, 2 not blended, 3-5 blended with a note, 6 new frame,\n"
    "7 damaged file.\n",
    [](CLI::App& app, PlayArgs& a) {
        app.add_option("PATTERN", a.pattern, "the cache template (fire_####.ixt)")->required();
        // Each --time takes exactly one value and repeats are collected, as in --time 0 --time
        // 160. Without the limit of one, a PATTERN written after the option could be taken for
        // another time.
        app.add_option("--time", a.times, "a scene time in ticks")
            ->expected(1)
            ->take_all()
            ->required();
        app.add_option("--ticks-per-frame", a.ticks, "ticks per scene frame (160)");
        app.add_option("--mode", a.mode, "0 play, 1 fixed index, 2 loop");
        app.add_option("--speed", a.speed, "cache frames per scene frame");
        app.add_option("--offset", a.offset, "the cache frame shown at the start");
        app.add_option("--at", a.at, "the scene frame where playback starts");
        app.add_option("--length", a.length, "scene frames played (0: unlimited)");
        app.add_option("--index", a.index, "the cache frame of mode 1");
        app.add_flag("--nearest", a.nearest, "show the nearest frame or file");
        app.add_option("--joint", a.joint, "loop joint length in scene frames");
        app.add_option("--blend", a.blend, "the frame-blend mode word");
        app.add_flag("--header", a.header, "header-only requests");
        app.add_option("--mapping", a.mapping, "a channel mapping (ID,NAME;...)")
            ->type_name("TEXT");
    },
    play};

struct PatternArgs {
    std::string path;
    int mode = 0;
};

const Command<PatternArgs> kPattern{
    "fluid cache pattern", "the frame pattern of a frame file's name",
    "Prints PATH with its frame number replaced: mode 0 '#', mode 1 a <frame> tag, other modes\n"
    "removed.\n",
    [](CLI::App& app, PatternArgs& a) {
        app.add_option("PATH", a.path, "a frame file's name")->required();
        app.add_option("--mode", a.mode, "0, 1 or other");
    },
    [](const PatternArgs& a) {
        std::printf("%s\n", makeFramePattern(a.path.c_str(), a.mode).c_str());
        return 0;
    }};

// Shared by range and expand, which both take a single path.
struct PathArgs {
    std::string path;
};

const Command<PathArgs> kRange{
    "fluid cache range", "the sequence pattern of a frame file",
    "Prints the '#' pattern of PATH when its files carry two frame numbers or more, else PATH.\n",
    [](CLI::App& app, PathArgs& a) { app.add_option("PATH", a.path, "a frame file")->required(); },
    [](const PathArgs& a) {
        std::printf("%s\n", findCacheFrameRange(a.path.c_str()).c_str());
        return 0;
    }};

const Command<PathArgs> kExpand{
    "fluid cache expand", "expand the environment macros of a path",
    "Prints PATH with every $env(NAME) replaced by the variable's value.\n",
    [](CLI::App& app, PathArgs& a) { app.add_option("PATH", a.path, "the path")->required(); },
    [](const PathArgs& a) {
        std::printf("%s\n", expandEnvironmentMacros(a.path.c_str()).c_str());
        return 0;
    }};

struct ShortestArgs {
    std::string folder;
    std::string extension;
};

const Command<ShortestArgs> kShortest{
    "fluid cache shortest", "the shortest sequence of a folder",
    "Prints the shortest '#' pattern among the files FOLDER*.EXT (empty line when none).\n",
    [](CLI::App& app, ShortestArgs& a) {
        app.add_option("FOLDER", a.folder, "the folder, with its final '/'")->required();
        app.add_option("EXT", a.extension, "the extension")->required();
    },
    [](const ShortestArgs& a) {
        std::printf("%s\n",
                    findShortestFileWithExtension(a.folder.c_str(), a.extension.c_str()).c_str());
        return 0;
    }};

struct SmoothArgs {
    std::string file;
    int channel = 2;
    float threshold = 0.0f;
    float aux = 0.5f;
    float noise = 0.1f;
    std::string output;
};

int smooth(const SmoothArgs& a) {
    // Checked before the id is used to fetch a slot. The bounds match the 26 entries of a native
    // channel map.
    if (a.channel < 0 || a.channel > 25) {
        return fluidFailure("--channel must be 0 .. 25");
    }
    bindCacheImporters();
    TorvaneFrameData frame;
    TRNUtils::TrnString mapping;
    // The import needs a channel mapping, so the default one for this very file is asked for and
    // passed on.
    CacheIO::getCacheChannelList(mapping, a.file.c_str());
    const int32_t r =
        importFrameByExtension(&frame, a.file.c_str(), mapping.c_str(), 0.0, true, false, false);
    // Zero is the only result taken as success; any other value is shown to the user as it is.
    if (r != 0) {
        return fluidFailure(a.file + ": result " + std::to_string(r));
    }
    ChannelSlot* slot = frame.getChannel(a.channel);
    // Both tests are needed before going on, because the slice below reads through slot->data.
    if (!slot->present || !slot->data) {
        return fluidFailure(a.file + ": channel " + std::to_string(a.channel) + " is absent");
    }
    float lo = 0, hi = 0;
    frame.channelDisplayInfo(a.channel, lo, hi);
    std::printf("before: range %.9g %.9g\n", double(lo), double(hi));
    // As the playback smooths a loaded frame: object space from the grid, three passes.
    float toObject[12];
    // The inverse of the frame's grid transform goes to the smoothing job as 12 floats.
    inverseGridTransform(frame.gridTransform, toObject);
    MTSmooth job;
    job.run(slot, frame.gridSize, toObject, a.threshold, a.aux, a.noise, 3);
    // The smoothing has changed the slot's values, so the range is asked for again. The new lo and
    // hi also set the grey scale of the picture, which therefore spans the smoothed values, not
    // the original ones.
    frame.channelDisplayInfo(a.channel, lo, hi);
    std::printf("after: range %.9g %.9g\n", double(lo), double(hi));
    // Integer halving picks the slice: a depth of 64 gives slice 32, and a depth of 1 gives slice
    // 0, the only one there is.
    const int w = frame.gridSize[0], h = frame.gridSize[1], k = frame.gridSize[2] / 2;
    std::vector<uint8_t> pixels(size_t(w) * size_t(h), 0);
    for (int row = 0; row < h; ++row)
        for (int col = 0; col < w; ++col) {
            const int y = h - 1 - row; // up is up
            // Values lie with x running fastest, then y, then z. For w = 4, h = 3, k = 1, the
            // pixel at row 0, col 2 has y = 2 and index (1 * 3 + 2) * 4 + 2 = 22. The cast makes
            // the whole product 64-bit, so a large grid does not overflow int.
            const double v = slot->data->valueAt((int64_t(k) * h + y) * w + col);
            // A constant channel has hi equal to lo; it is drawn black, which avoids dividing by
            // zero.
            double t = hi > lo ? (v - lo) / (hi - lo) : 0.0;
            // NaN is replaced before clamping, because std::clamp lets it through and rounding it
            // gives no defined grey value.
            t = std::isnan(t) ? 0.0 : std::clamp(t, 0.0, 1.0);
            // Rounded, not cut off: t = 0.5 gives 127.5 and so 128.
            pixels[size_t(row) * size_t(w) + size_t(col)] = uint8_t(std::lround(255.0 * t));
        }
    // The writer answers with an error text, and an empty one means that the file was written.
    const std::string problem = writePngBytes(a.output.c_str(), w, h, 1, pixels.data());
    if (!problem.empty()) {
        return fluidFailure(a.output + ": " + problem);
    }
    std::printf("slice %dx%d\n", w, h);
    return 0;
}

const Command<SmoothArgs> kSmooth{
    "fluid cache smooth", "smooth a grid channel of a cache frame",
    "Reads FILE, smooths the channel as the playback does for smoothed channels (noise, then\n"
    "three thresholded 3x3x3 passes), prints its range before and after and writes the middle\n"
    "z slice as an 8-bit grey PNG.\n",
    [](CLI::App& app, SmoothArgs& a) {
        app.add_option("FILE", a.file, "the cache frame")->required();
        app.add_option("--channel", a.channel, "the channel id")->required();
        app.add_option("--threshold", a.threshold, "the gradient threshold (0: smooth all)");
        app.add_option("--aux", a.aux, "the second smoothing value");
        app.add_option("--noise", a.noise, "the noise amount");
        app.add_option("-o", a.output, "the PNG to write")->type_name("OUT.png")->required();
    },
    smooth};

} // namespace
} // namespace kovatool
