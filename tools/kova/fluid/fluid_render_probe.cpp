// kova fluid render-probe: a grid as a volume primitive in the renderer core's scene, rendered
// with one camera ray per pixel and a probe shade: the volume's coverage or its isosurface
// normals, as a PNG.
#include "tools/kova/command.h"
#include "tools/kova/common/png_writer.h"
#include "tools/kova/fluid/fluid_grid_input.h"

#include "fluid/cache/channel_slot.h"
#include "fluid/cache/native_reader.h"
#include "fluid/render/mesh_tree.h"
#include "fluid/render/synthetic_volume.h"
#include "fluid/render/volume_primitive.h"
#include "fluid/volume/grid_light_cache.h"
#include "fluid/volume/volume_flags.h"
#include "platform/kova/render/core_lights.h"
#include "platform/kova/render/kova_context.h"
#include "platform/kova/render/module_channels.h"
#include "platform/kova/render/render_channel_list.h"
#include "platform/kova/render/renderer.h"
#include "platform/kova/render/thread_data.h"
#include "platform/kova/render/trace_scene.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace kovatool {

namespace {

using namespace TrnRender;
using KUtils::Vector;

// The option values as parsed, with their defaults. An empty cutter means no cut, and element 0
// means the shaded colour is pictured.
struct Args {
    std::string cache;
    std::string synthetic;
    std::string mode = "volumetric";
    std::string size = "128,128";
    std::string cutter;
    int channel = 2;
    bool shade = false;
    std::string lightCache = "off";
    int element = 0; // a render element's channel alias to picture instead of the colour
    int spp = 1;     // camera rays a pixel
    std::string out;
};

// The render elements of the volume that a module channel of the renderer core can hold (the
// core writes 105, 108, 110, 112 and 113 itself).
constexpr int kPictureElements[] = {101, 104, 107, 111, 115, 129, 130};

// Flushes stdout first so that earlier output comes before the error line. Returns 1, so that run
// can end with "return failure(...)".
int failure(const std::string& message) {
    std::fflush(stdout);
    std::fprintf(stderr, "kova fluid render-probe: %s\n", message.c_str());
    return 1;
}

// A vector of zero length comes back unchanged instead of being divided by zero.
Vector unit(Vector v) {
    const float l = std::sqrt(KUtils::dot(v, v));
    return l > 0.0f ? v * (1.0f / l) : v;
}

// The order of the arguments sets the sign: x cross y gives +z, y cross x gives -z.
Vector cross(Vector a, Vector b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// Checks the options, binds a grid to the volume primitive, commits it to a scene, then traces the
// picture on this one thread and writes it. The order matters: the grid must be bound before the
// cutter and the light cache, which take their sizes from gridSize, and the scene must be
// committed before the camera reads worldBox and any ray is traced.
int run(const Args& args) {
    logToStderr();
    // The two are equal when both are empty or both are given, so this one test turns down both
    // cases.
    if (args.cache.empty() == args.synthetic.empty()) {
        usageError("give a CACHE file or --synthetic sphere:N, not both");
    }
    if (args.mode != "volumetric" && args.mode != "surface") {
        usageError("--mode '" + args.mode + "' must be volumetric or surface");
    }
    if (args.lightCache != "on" && args.lightCache != "off") {
        usageError("--light-cache '" + args.lightCache + "' must be on or off");
    }
    if (args.spp < 1 || args.spp > 1024) {
        usageError("--spp must be from 1 to 1024");
    }
    const int spp = args.spp;
    // As --element needs --shade and --shade needs the volumetric mode, the surface branch never
    // has to deal with elements.
    if (args.shade && args.mode != "volumetric") {
        usageError("--shade lights the volumetric mode only");
    }
    if (args.element != 0) {
        if (!args.shade) {
            usageError("--element pictures a shaded render element: give --shade");
        }
        if (std::find(std::begin(kPictureElements), std::end(kPictureElements), args.element) ==
            std::end(kPictureElements)) {
            usageError("--element " + std::to_string(args.element) +
                       " must be one of 101, 104, 107, 111, 115, 129, 130");
        }
    }
    if (!args.cutter.empty() && args.cutter != "box") {
        usageError("--cutter '" + args.cutter + "' must be box");
    }
    std::vector<float> wh;
    // The order of the tests counts: the values are read only if two were parsed, and they are
    // converted to int only after the range test. A fraction such as 128.5 fails because its int
    // is 128.
    if (!parseFloatList(args.size, wh, 2) || wh[0] < 1 || wh[1] < 1 || wh[0] > 4096 ||
        wh[1] > 4096 || wh[0] != float(int(wh[0])) || wh[1] != float(int(wh[1]))) {
        usageError("--size '" + args.size + "' must be W,H, whole numbers from 1 to 4096");
    }
    const int W = int(wh[0]), H = int(wh[1]);
    const bool surface = args.mode == "surface";

    VolumeShaderKova volume;
    SyntheticSphere sphere;
    TorvaneFrameData frame;
    if (!args.synthetic.empty()) {
        // smoke:N is the same sphere, named for what a lit picture shows.
        const std::string kind = args.synthetic.substr(0, args.synthetic.find(':') + 1);
        // end stays null when the prefix is neither word, which the test below turns down. Without
        // a colon, find gives npos, npos + 1 wraps to 0 and kind is empty, so that case ends the
        // same way. "sphere:12x" leaves end on the x, and "sphere:" alone gives n = 0, below the
        // minimum.
        char* end = nullptr;
        const long n = (kind == "sphere:" || kind == "smoke:")
                           ? std::strtol(args.synthetic.c_str() + kind.size(), &end, 10)
                           : 0;
        if (!end || *end || n < 2 || n > 512) {
            usageError("--synthetic '" + args.synthetic +
                       "' must be sphere:N or smoke:N, N from 2 to 512");
        }
        if (!sphere.build(volume, int(n), 2.0f, surface)) {
            return failure("cannot build the sphere grid");
        }
    } else {
        if (args.channel < 1 || args.channel > 31) {
            usageError("--channel must be a grid channel id from 1 to 31");
        }
        const int32_t r =
            readIxtaCacheFile(args.cache.c_str(), &frame, true, false, false, nullptr);
        if (r != 0) {
            return failure(args.cache + ": cannot read the frame (result " + std::to_string(r) +
                           ")");
        }
        float range[2];
        frame.channelRange(args.channel, range);
        // The frame in a world box of size 2 around the origin, the surface halfway up the
        // channel's range.
        int32_t size[3];
        frame.getGridSize(size);
        // The 1 in the list keeps the scale above zero for a grid without cells.
        const float longest = float(std::max({size[0], size[1], size[2], 1}));
        TrnVolume::GridTM w2g;
        // The transform takes world to grid, grid = s * world + t. For a grid of 100 x 50 x 50, s
        // is 50 and t is (50, 25, 25): world x from -1 to 1 covers cells 0 to 100, and world y
        // from -0.5 to 0.5 covers 0 to 50. The cells stay cubes because the longest side sets the
        // scale for all three axes.
        const float s = longest / 2.0f;
        w2g.axis[0] = {s, 0, 0};
        w2g.axis[1] = {0, s, 0};
        w2g.axis[2] = {0, 0, s};
        w2g.t = {0.5f * float(size[0]), 0.5f * float(size[1]), 0.5f * float(size[2])};
        if (!bindProbeVolume(volume, frame, args.channel, w2g, surface,
                             range[0] + 0.5f * range[1])) {
            return failure(args.cache + ": no grid channel " + std::to_string(args.channel));
        }
    }
    TriangleMeshTree cutterTree;
    if (args.cutter == "box") {
        // Keeps the half of the grid below its middle along x, and a little beyond in y.
        const float nx = float(volume.gridSize[0]), ny = float(volume.gridSize[1]),
                    nz = float(volume.gridSize[2]);
        // The box is in grid cells. It reaches one cell past the grid at the low sides and at the
        // top of z, so that only its x and y end faces pass through the grid: for 100 cells a
        // side, at 55 and at 80.
        cutterTree.setBox({-1, -1, -1}, {0.55f * nx, 0.8f * ny, nz + 1});
        if (!cutterTree.buildTree()) {
            return failure("cannot build the cutter");
        }
        volume.cutter = &cutterTree;
    }
    // One store is enough because the whole picture is traced on one thread, and the coverage
    // branch reads its segments back from store 0.
    if (!volume.allocateStores(1)) {
        return failure("out of memory for the ray stores");
    }
    KUtils::TraceScene scene;
    if (!scene.addPrimitive(&volume) || !scene.commit()) {
        return failure("the volume has no usable bounds");
    }
    // One point light above and to the side for the lit picture.
    KUtils::KovaRenderer core(scene);
    KUtils::CoreLightIntegrator lights;
    lights.add(std::make_unique<KUtils::PointLight>(KUtils::Vector{2.5f, 3.0f, -2.0f},
                                                    KUtils::Color{30, 30, 30}));
    core.lightIntegrator = &lights;
    core.settings.gi = false;
    volume.renderer = &core;
    // The element's channel: each segment's shade writes it into a store of its own, composited
    // front to back through the transmittance of the segments before it.
    KUtils::RenderChannelTable channelList;
    // Without --element the list stays empty and the core is given no channels, so the shade runs
    // for its colour and opacity alone.
    if (args.element != 0) {
        channelList.add("element", args.element);
        core.channels = &channelList;
    }
    const KUtils::ModuleChannels elementChannels(&channelList);
    std::unique_ptr<unsigned char[]> elementBlock;
    KUtils::RayChannelData elementStore = elementChannels.newStore(elementBlock);
    if (args.shade && args.lightCache == "on") {
        volume.VolumeShader::flags |= TrnVolume::kVolFlagLightCache;
        // Any cache the volume already has is released before its pointer is replaced. The new one
        // is allocated with gridSize, so the grid has to be bound by now.
        delete volume.lightCache;
        volume.lightCache = volume.newGridLightCache();
        if (!volume.lightCache ||
            !volume.lightCache->allocateGridLightCache(volume, volume.gridSize)) {
            return failure("out of memory for the light cache");
        }
    }

    // A camera in front of the box, a little above and to the side, looking at its centre.
    const Vector lo{volume.worldBox[0], volume.worldBox[1], volume.worldBox[2]};
    const Vector hi{volume.worldBox[3], volume.worldBox[4], volume.worldBox[5]};
    const Vector centre = (lo + hi) * 0.5f;
    // radius is half the box's diagonal. For a cube of side 2 it is 1.73, which puts the eye 3.64
    // from the centre. With the 45 degree field of view the picture then reaches 1.51 above and
    // below the centre, past the cube's half side of 1.
    const float radius = 0.5f * std::sqrt(KUtils::dot(hi - lo, hi - lo));
    const Vector eye = centre + unit({0.45f, 0.35f, -1.0f}) * (radius * 2.1f);
    const Vector forward = unit(centre - eye);
    // The eye's fixed offset has a part across y, so forward is never parallel to (0, 1, 0) and
    // this cross product does not vanish for a box of some size.
    const Vector right = unit(cross({0, 1, 0}, forward));
    // Needs no unit(), since forward and right are already perpendicular and of length one.
    const Vector up = cross(forward, right);
    const float tanHalf = std::tan(0.5f * 45.0f * 3.14159265f / 180.0f);
    const float aspect = float(W) / float(H);

    KUtils::KovaThreadData thread(0, 0);
    std::vector<float> rgb(size_t(W) * size_t(H) * 3, 0.0f);
    int hits = 0;
    // One camera ray through (x + fx, y + fy) of pixel (x, y): its colour into px, true when it
    // met the volume.
    auto sample = [&](int x, int y, float fx, float fy, int index, float* px) -> bool {
        {
            // Maps the pixel to -1..1 across the picture, then to the plane at distance 1 from the
            // eye. The middle of pixel 0 of 128 lies at -0.992. sy is flipped because rows count
            // downwards, and aspect widens x so that pixels stay square.
            const float sx = (2.0f * (float(x) + fx) / float(W) - 1.0f) * tanHalf * aspect;
            const float sy = (1.0f - 2.0f * (float(y) + fy) / float(H)) * tanHalf;
            const Vector dir = unit(forward + right * sx + up * sy);
            KUtils::KovaContext ctx;
            ctx.threadData = &thread;
            ctx.renderer = &core;
            ctx.rayFlags = KUtils::kRayCamera;
            ctx.rayId = uint32_t((y * W + x) * spp + index + 1);
            ctx.pixel[0] = x;
            ctx.pixel[1] = y;
            ctx.origin = eye;
            ctx.rayDir = dir;
            KUtils::RaycastQuery q;
            q.setRay(eye, dir, 0.0f, 1e18f);
            q.context = &ctx;
            if (surface) {
                // On a miss px is left alone, so the caller's zeros make the background black. On
                // a hit, a normal of (0, 0, -1) becomes the colour (0.5, 0.5, 0).
                if (scene.intersect(q) == 0) {
                    return false;
                }
                KUtils::HitRecord record;
                scene.fillHitRecord(q, record);
                const Vector n = record.shadingNormal;
                px[0] = 0.5f + 0.5f * n.x;
                px[1] = 0.5f + 0.5f * n.y;
                px[2] = 0.5f + 0.5f * n.z;
                return true;
            }
            // Coverage: the opacity of every segment, composited front to back; with --shade
            // the shaded colour of every segment too.
            float transmittance = 1.0f;
            float lit[3] = {0, 0, 0};
            float from = 0.0f;
            bool any = false;
            float element[3] = {0, 0, 0};
            // Walks the ray from segment to segment. It stops when no more than a thousandth of
            // the light still gets through, when the scene reports no further segment, or at the
            // fixed cap, which bounds the loop even if the distance stops growing.
            for (int segment = 0; segment < 100000 && transmittance > 1e-3f; ++segment) {
                q.setRay(eye, dir, from, 1e18f);
                q.context = &ctx;
                if (scene.intersect(q) != 2) {
                    break;
                }
                any = true;
                // The next query starts at this distance. The same value places the point at which
                // this segment is shaded.
                from = q.hitDistance;
                float opacity = 0.0f;
                if (args.shade) {
                    ctx.hitPoint = q.pointAt(from);
                    if (args.element != 0) {
                        // Cleared before each shade, so that the value read back belongs to this
                        // segment alone and earlier ones are not counted twice.
                        elementStore.reset(0);
                        ctx.channelData = ctx.channelData2 = &elementStore;
                    }
                    volume.shade(ctx);
                    if (args.element != 0) {
                        const float* v = elementChannels.value(elementStore, 0);
                        for (int k = 0; k < 3; ++k) {
                            element[k] += transmittance * v[k];
                        }
                    }
                    // Weighted by the transmittance in front of the segment, so this must come
                    // before transmittance is updated below. The colour is added as it is, without
                    // a factor for its own opacity. Two segments of opacity 0.5 weigh 1 and 0.5,
                    // and leave 0.25 for the background.
                    lit[0] += transmittance * ctx.resultColor.r;
                    lit[1] += transmittance * ctx.resultColor.g;
                    lit[2] += transmittance * ctx.resultColor.b;
                    // One transmittance serves all three colours, taken from the red opacity.
                    opacity = ctx.resultOpacity.r;
                    // The context is used again for the next query, which must not carry the
                    // element store along.
                    ctx.channelData = ctx.channelData2 = nullptr;
                } else {
                    // Without shading, the segment that intersect has just marched is read back
                    // from the ray store, so this has to happen before the next query.
                    RayData rd;
                    loadRayData(volume.store(0), ctx, rd);
                    opacity = rd.march.opacity[0];
                }
                // The clamp keeps an opacity outside 0 to 1 from turning the transmittance
                // negative or making it grow.
                transmittance *= std::clamp(1.0f - opacity, 0.0f, 1.0f);
            }
            if (args.element != 0) {
                // An element is pictured over black, with no background mixed in, so that the mean
                // printed at the end is that of the element alone.
                std::copy(element, element + 3, px);
                return any;
            }
            if (args.shade) {
                // Lit smoke over a dark blue background.
                for (int k = 0; k < 3; ++k) {
                    px[k] = lit[k] + transmittance * (k == 2 ? 0.08f : 0.02f);
                }
                return any;
            }
            // Coverage runs from a near black blue to a warm white: c = 0 gives (0, 0, 0.05), c =
            // 1 gives (0.95, 0.9, 0.8).
            const float c = 1.0f - transmittance;
            px[0] = c * 0.95f;
            px[1] = c * 0.9f;
            px[2] = c * 0.8f + 0.05f * (1.0f - c);
            return any;
        }
    };
    // spp samples a pixel: the centre alone, else jittered in spp strata of the pixel's rows,
    // from a fixed sequence so that a picture is the same each run.
    uint32_t state = 0x9E3779B9u;
    // A 32-bit xorshift step, which never reaches zero from a start other than zero. The top 24
    // bits fit a float exactly, so the result lies in [0, 1) and is never 1. All pixels draw from
    // the one state, so the picture depends on the order of the loops below.
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return float(state >> 8) * (1.0f / 16777216.0f);
    };
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            float* px = &rgb[(size_t(y) * size_t(W) + size_t(x)) * 3];
            bool hit = false;
            for (int i = 0; i < spp; ++i) {
                const float fx = spp == 1 ? 0.5f : next();
                // Row stratum i of the pixel: with spp 4, sample 2 falls in [0.5, 0.75). fx is
                // free over the whole width.
                const float fy = spp == 1 ? 0.5f : (float(i) + next()) / float(spp);
                float c[3] = {0, 0, 0};
                // sample must stand on the left of ||. The other way round, it would be skipped
                // once the pixel had a hit, and the remaining samples would be lost.
                hit = sample(x, y, fx, fy, i, c) || hit;
                for (int k = 0; k < 3; ++k) {
                    px[k] += c[k] / float(spp);
                }
            }
            // Counts pixels, not samples: one sample that meets the volume is enough.
            hits += hit ? 1 : 0;
        }
    }
    std::vector<uint8_t> bytes(rgb.size());
    for (size_t i = 0; i < rgb.size(); ++i) {
        const float v = std::clamp(rgb[i], 0.0f, 1.0f);
        // Encodes with a plain 2.2 power, not the piecewise curve of toSrgb8: 0.5 becomes 186. The
        // clamp before it keeps pow away from negative values.
        bytes[i] = uint8_t(std::lround(std::pow(v, 1.0f / 2.2f) * 255.0f));
    }
    const std::string failed = writePngBytes(args.out.c_str(), W, H, 3, bytes.data());
    if (!failed.empty()) {
        return failure(args.out + ": " + failed);
    }
    std::printf("wrote %s: %d x %d, hit %d of %d pixels\n", args.out.c_str(), W, H, hits, W * H);
    if (args.element != 0) {
        double mean[3] = {0, 0, 0};
        for (size_t i = 0; i < rgb.size(); ++i) {
            // Takes the values as rendered, before the clamp and the gamma. Pixels that miss the
            // volume count as zero, so the mean depends on how much of the picture the volume
            // fills.
            mean[i % 3] += rgb[i];
        }
        const double n = double(W) * double(H);
        std::printf("element %d: mean %.4f %.4f %.4f\n", args.element, mean[0] / n, mean[1] / n,
                    mean[2] / n);
    }
    return 0;
}

// Ties the help text, the options and run together. The parser itself insists only on -o; ranges,
// allowed words and rules between options are checked in run, so a new option needs its check
// there.
const Command<Args> kCommand{
    "fluid render-probe", "a grid rendered as a volume primitive of the renderer core",
    "Puts a cache frame's channel (or a synthetic sphere of N^3 cells) into the renderer\n"
    "core's scene as a volume primitive and renders it with one camera ray per pixel: in the\n"
    "volumetric mode the coverage of the smoke (every segment of each ray composited), in the\n"
    "surface mode the isosurface's normals as colours. --cutter box keeps the part of the grid\n"
    "inside a box that cuts away one side. --shade shades every segment through the volume's\n"
    "own shade and lights it with one point light (--light-cache on: through the grid light\n"
    "cache). --element ALIAS pictures one render element of the shade instead of its colour\n"
    "(101 diffuse colour, 104 self-illumination, 107, 111, 129, 130 lighting parts, 115 the\n"
    "element colour), each segment's composited through the segments in front of it.\n",
    [](CLI::App& app, Args& args) {
        app.add_option("CACHE", args.cache, "a native cache frame")->type_name("FILE");
        app.add_option("--synthetic", args.synthetic, "a sphere grid built in memory")
            ->type_name("sphere:N");
        app.add_option("--channel", args.channel, "the cache frame's channel (default 2, smoke)")
            ->type_name("ID");
        app.add_option("--mode", args.mode, "volumetric or surface")->type_name("MODE");
        app.add_option("--size", args.size, "the picture's width and height")->type_name("W,H");
        app.add_option("--cutter", args.cutter, "box: cut the grid with a box")->type_name("KIND");
        app.add_flag("--shade", args.shade, "light the smoke with a point light (volumetric)");
        app.add_option("--light-cache", args.lightCache, "on or off: light through the cache")
            ->type_name("on|off");
        app.add_option("--element", args.element, "picture this render element (with --shade)")
            ->type_name("ALIAS");
        app.add_option("--spp", args.spp, "camera rays a pixel, jittered (default 1, the centre)")
            ->type_name("N");
        app.add_option("-o", args.out, "the PNG file")->type_name("FILE.png")->required();
    },
    run};

} // namespace

} // namespace kovatool
